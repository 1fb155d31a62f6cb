// PCI slots on the fake bus: unique names for repeated ones, a firmware slot taken over by one
// hot-plug driver and refused to a second, the address and speed files as sysfs shows them, and
// the devices that point at a slot while it lives (those found later too).
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/pci_hotplug.h>
#include "pci_fixture.h"

#define MNT "/kt-slot"

// The text of a slot file, or "" when it cannot be read.
static const char *slot_file(const char *slot, const char *file)
{
	static char path[96], buf[64];

	snprintf(path, sizeof(path), MNT "/bus/pci/slots/%s/%s", slot, file);
	if (ktest_read_file(path, buf, sizeof(buf)) < 0)
		buf[0] = '\0';
	return buf;
}

static void slot_unique_names(struct ktest *t)
{
	// The first, then the suffixes 1 to 11: the eleventh duplicate needs a two-digit suffix.
	static const char *const want[] = { "1", "1-1", "1-2", "1-3", "1-4", "1-5", "1-6",
					    "1-7", "1-8", "1-9", "1-10", "1-11" };
	struct pci_slot *slots[ARRAY_SIZE(want)] = {};
	struct fake_pci *fp = fake_pci_new();

	KTEST_ASSERT(t, fp);
	KTEST_ASSERT(t, ktest_sysfs_at(t, MNT));
	struct pci_bus *root = fake_pci_scan(fp);
	KTEST_ASSERT(t, root);
	for (unsigned int i = 0; i < ARRAY_SIZE(want); i++) {
		slots[i] = pci_create_slot(root, (int)i + 1, "1", NULL);
		if (IS_ERR(slots[i])) {
			KTEST_EXPECT_MSG(t, false, "slot %u: error %ld", i + 1, PTR_ERR(slots[i]));
			slots[i] = NULL;
			continue;
		}
		KTEST_EXPECT_STREQ(t, pci_slot_name(slots[i]), want[i]);
	}
	// Each directory shows its own slot's address.
	KTEST_EXPECT_STREQ(t, slot_file("1", "address"), "007e:00:01\n");
	KTEST_EXPECT_STREQ(t, slot_file("1-10", "address"), "007e:00:0b\n");
	// Asking again for a number without an owner returns that slot, another reference.
	struct pci_slot *again = pci_create_slot(root, 3, "other", NULL);
	KTEST_EXPECT(t, again == slots[2]);
	if (!IS_ERR(again))
		pci_destroy_slot(again);
	KTEST_EXPECT_STREQ(t, slot_file("1-2", "address"), "007e:00:03\n");
	for (auto *s : slots) {
		if (s)
			pci_destroy_slot(s);
	}
	// The last reference gone, the directory goes and the name is free again.
	KTEST_EXPECT_STREQ(t, slot_file("1", "address"), "");
	KTEST_EXPECT(t, list_empty(&root->slots));
	fake_pci_free(fp);
}

static void slot_taken_over_by_hotplug(struct ktest *t)
{
	struct hotplug_slot first = {}, second = {};
	struct fake_pci *fp = fake_pci_new();

	KTEST_ASSERT(t, fp);
	KTEST_ASSERT(t, ktest_sysfs_at(t, MNT));
	struct pci_bus *root = fake_pci_scan(fp);
	KTEST_ASSERT(t, root);
	struct pci_slot *fw = pci_create_slot(root, 4, "fw4", NULL);
	KTEST_ASSERT(t, !IS_ERR(fw));
	// A hot-plug driver for the same number gets the same slot under its own name.
	struct pci_slot *hp = pci_create_slot(root, 4, "hp4", &first);
	KTEST_EXPECT(t, hp == fw);
	KTEST_EXPECT_STREQ(t, pci_slot_name(fw), "hp4");
	KTEST_EXPECT_STREQ(t, slot_file("hp4", "address"), "007e:00:04\n");
	KTEST_EXPECT_STREQ(t, slot_file("fw4", "address"), "");
	if (!IS_ERR(hp)) {
		hp->hotplug = &first;
		// A second driver for an owned slot is refused and takes no reference.
		struct pci_slot *busy = pci_create_slot(root, 4, "again", &second);
		KTEST_EXPECT_EQ(t, PTR_ERR(busy), -EBUSY);
		KTEST_EXPECT_STREQ(t, pci_slot_name(fw), "hp4");
		hp->hotplug = NULL;
		pci_destroy_slot(hp);
	}
	KTEST_EXPECT_STREQ(t, slot_file("hp4", "address"), "007e:00:04\n");
	pci_destroy_slot(fw);
	KTEST_EXPECT(t, list_empty(&root->slots));
	fake_pci_free(fp);
}

static void slot_address_and_speeds(struct ktest *t)
{
	static const struct {
		unsigned char speed;
		const char *want;
	} speeds[] = {
		{ 0x00, "33 MHz PCI\n" },
		{ 0x04, "133 MHz PCI-X\n" },
		{ 0x05, "Unknown\n" },          // unassigned codes
		{ 0x09, "66 MHz PCI-X 266\n" },
		{ 0x10, "8x AGP\n" },
		{ 0x14, "2.5 GT/s PCIe\n" },
		{ 0x16, "8.0 GT/s PCIe\n" },
		{ 0x17, "Unknown\n" },          // past the table
		{ PCI_SPEED_UNKNOWN, "Unknown\n" },
	};
	struct fake_pci *fp = fake_pci_new();

	KTEST_ASSERT(t, fp);
	KTEST_ASSERT(t, ktest_sysfs_at(t, MNT));
	struct pci_bus *root = fake_pci_scan(fp);
	KTEST_ASSERT(t, root);
	struct pci_slot *slot = pci_create_slot(root, 0x1f, "speed", NULL);
	struct pci_slot *ph = pci_create_slot(root, -1, "placeholder", NULL);
	KTEST_ASSERT(t, !IS_ERR(slot) && !IS_ERR(ph));
	KTEST_EXPECT_EQ(t, ph->number, PCI_SLOT_PLACEHOLDER);
	KTEST_EXPECT_STREQ(t, slot_file("speed", "address"), "007e:00:1f\n");
	// A placeholder has no device number to show.
	KTEST_EXPECT_STREQ(t, slot_file("placeholder", "address"), "007e:00\n");
	unsigned char max = root->max_bus_speed, cur = root->cur_bus_speed;
	for (const auto &c : speeds) {
		root->max_bus_speed = c.speed;
		root->cur_bus_speed = c.speed == 0x14 ? 0x15 : c.speed;
		KTEST_EXPECT_STREQ(t, slot_file("speed", "max_bus_speed"), c.want);
		KTEST_EXPECT_STREQ(t, slot_file("speed", "cur_bus_speed"),
				   c.speed == 0x14 ? "5.0 GT/s PCIe\n" : c.want);
	}
	root->max_bus_speed = max;
	root->cur_bus_speed = cur;
	// The files are read-only.
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/bus/pci/slots/speed/address") & 0777, 0444u);
	KTEST_EXPECT(t, ktest_write_file(MNT "/bus/pci/slots/speed/address", "1", 1) < 0);
	pci_destroy_slot(ph);
	pci_destroy_slot(slot);
	fake_pci_free(fp);
}

static void slot_devices_point_at_it(struct ktest *t)
{
	struct fake_pci *fp = fake_pci_new();

	KTEST_ASSERT(t, fp);
	fake_pci_add(fp, 0, PCI_DEVFN(5, 0), 0x1234, 0x0030, 0xff0000, 0x80);
	fake_pci_add(fp, 0, PCI_DEVFN(5, 1), 0x1234, 0x0031, 0xff0000, 0);
	fake_pci_add(fp, 0, PCI_DEVFN(6, 0), 0x1234, 0x0032, 0xff0000, 0);
	struct pci_bus *root = fake_pci_scan(fp);
	KTEST_ASSERT(t, root);
	struct pci_slot *slot = pci_create_slot(root, 5, "five", NULL);
	KTEST_ASSERT(t, !IS_ERR(slot));
	KTEST_EXPECT(t, fake_pci_dev(fp, 0, PCI_DEVFN(5, 0))->slot == slot);
	KTEST_EXPECT(t, fake_pci_dev(fp, 0, PCI_DEVFN(5, 1))->slot == slot);
	KTEST_EXPECT(t, fake_pci_dev(fp, 0, PCI_DEVFN(6, 0))->slot == NULL);
	// A function found after the slot was made points at it from its enumeration on.
	fake_pci_add(fp, 0, PCI_DEVFN(5, 2), 0x1234, 0x0033, 0xff0000, 0);
	KTEST_EXPECT(t, pci_scan_single_device(root, PCI_DEVFN(5, 2)) != NULL);
	KTEST_EXPECT(t, fake_pci_dev(fp, 0, PCI_DEVFN(5, 2))->slot == slot);
	pci_destroy_slot(slot);
	KTEST_EXPECT(t, fake_pci_dev(fp, 0, PCI_DEVFN(5, 0))->slot == NULL);
	KTEST_EXPECT(t, fake_pci_dev(fp, 0, PCI_DEVFN(5, 2))->slot == NULL);
	fake_pci_free(fp);
}

KTEST_SUITE(pci_slot, KTEST_CASE(slot_unique_names), KTEST_CASE(slot_taken_over_by_hotplug),
	    KTEST_CASE(slot_address_and_speeds), KTEST_CASE(slot_devices_point_at_it));
