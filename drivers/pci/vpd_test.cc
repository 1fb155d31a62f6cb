// Vital product data through a fake VPD capability that answers like hardware: an address write
// starts an access, and the flag bit flips some polls later (or never, on a broken device).
// Checked: the bytes and dword accesses of unaligned reads, the write rules, the time-out and
// the unfinished access the next call waits for, function 0's store shared by the others, and
// the length limit of Broadcom's chips.
#include <norvo/ktest.h>
#include <norvo/errno.h>
#include <norvo/string.h>
#include <norvo/jiffies.h>
#include <norvo/ktest_file.h>
#include "pci_fixture.h"
#include "pci.h"

#define VPD_CAP 0x50

struct vpd_hw {
	struct fake_fn *fn;
	u8 store[256];        // addresses wrap at 256 bytes
	bool stuck;           // never finishes an access
	int delay;            // polls of the address register before an access finishes
	int pending;          // polls left for the access in flight, -1 when none
	bool pending_write;
	unsigned int addr_writes;
};

static struct vpd_hw vpd_hws[2];
static struct pci_ops vpd_ops;

static struct vpd_hw *vpd_hw_of(struct pci_bus *bus, unsigned int devfn)
{
	for (auto &hw : vpd_hws)
		if (hw.fn && hw.fn->bus == bus->number && hw.fn->devfn == devfn)
			return &hw;
	return NULL;
}

static void vpd_finish(struct vpd_hw *hw)
{
	u16 addr = (u16)fake_pci_get(hw->fn, VPD_CAP + 2, 2);
	unsigned int a = addr & 0xfc;

	if (hw->pending_write) {
		u32 v = fake_pci_get(hw->fn, VPD_CAP + 4, 4);
		memcpy(&hw->store[a], &v, 4);
		fake_pci_set(hw->fn, VPD_CAP + 2, 2, addr & 0x7fff);
	} else {
		u32 v;
		memcpy(&v, &hw->store[a], 4);
		fake_pci_set(hw->fn, VPD_CAP + 4, 4, v);
		fake_pci_set(hw->fn, VPD_CAP + 2, 2, addr | 0x8000);
	}
	hw->pending = -1;
}

static int vpd_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
	struct vpd_hw *hw = vpd_hw_of(bus, devfn);

	if (hw && where == VPD_CAP + 2 && hw->pending >= 0 && !hw->stuck && hw->pending-- == 0)
		vpd_finish(hw);
	return fake_pci_ops.read(bus, devfn, where, size, val);
}

static int vpd_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
	struct vpd_hw *hw = vpd_hw_of(bus, devfn);
	int ret = fake_pci_ops.write(bus, devfn, where, size, val);

	if (hw && where == VPD_CAP + 2) {
		hw->addr_writes++;
		hw->pending_write = val & 0x8000;
		hw->pending = hw->delay;
	}
	return ret;
}

// A fake with the given functions of one slot, each with a VPD capability whose store holds
// its function number in the high nibble and the address in the low bits.
static struct fake_pci *vpd_fake(u16 vendor, u16 dev0, u16 dev1, int nfns, u32 class_)
{
	struct fake_pci *fp = fake_pci_new();

	if (!fp)
		return NULL;
	memset(vpd_hws, 0, sizeof(vpd_hws));
	for (int f = 0; f < nfns; f++) {
		struct vpd_hw *hw = &vpd_hws[f];

		hw->fn = fake_pci_add(fp, 0, PCI_DEVFN(3, f), vendor, f ? dev1 : dev0, class_, 0x80);
		fake_pci_cap(hw->fn, VPD_CAP, PCI_CAP_ID_VPD, 0);
		for (int i = 0; i < 256; i++)
			hw->store[i] = (u8)(f << 7 | i);
		hw->delay = 3;
		hw->pending = -1;
	}
	if (!fake_pci_scan(fp)) {
		fake_pci_free(fp);
		return NULL;
	}
	vpd_ops = fake_pci_ops;
	vpd_ops.read = vpd_read;
	vpd_ops.write = vpd_write;
	pci_bus_set_ops(fp->root, &vpd_ops);
	return fp;
}

static void vpd_fake_free(struct fake_pci *fp)
{
	pci_bus_set_ops(fp->root, &fake_pci_ops);
	fake_pci_free(fp);
	memset(vpd_hws, 0, sizeof(vpd_hws));
}

static void vpd_reads(struct ktest *t)
{
	static const struct {
		int pos;
		size_t count;
		ssize_t want;
		unsigned int addr_writes;
	} cases[] = {
		{ 5, 3, 3, 1 },             // one dword, its last three bytes
		{ 0, 8, 8, 2 },
		{ 6, 4, 4, 2 },             // across a dword boundary
		{ 0, 0, 0, 0 },
		{ 32768, 0, 0, 0 },         // at the end, nothing
		{ 32766, 4, -EINVAL, 0 },   // past the end
		{ -1, 1, -EINVAL, 0 },
	};
	struct fake_pci *fp = vpd_fake(0x1234, 0x0001, 0, 1, 0xff0000);

	KTEST_ASSERT(t, fp);
	struct pci_dev *dev = fake_pci_dev(fp, 0, PCI_DEVFN(3, 0));
	KTEST_ASSERT(t, dev && dev->vpd);
	KTEST_EXPECT_EQ(t, dev->vpd->len, 32768u);
	for (const auto &c : cases) {
		u8 buf[8];

		memset(buf, 0xee, sizeof(buf));
		vpd_hws[0].addr_writes = 0;
		ssize_t got = pci_read_vpd(dev, c.pos, c.count, buf);
		KTEST_EXPECT_MSG(t, got == c.want && vpd_hws[0].addr_writes == c.addr_writes,
				 "read %zu at %d: %ld, %u address writes", c.count, c.pos, (long)got,
				 vpd_hws[0].addr_writes);
		for (size_t i = 0; got > 0 && i < c.count; i++)
			KTEST_EXPECT_EQ(t, buf[i], (u8)(c.pos + (int)i));
		KTEST_EXPECT_EQ(t, buf[c.count < 8 ? c.count : 7], c.count < 8 ? 0xee : (u8)(c.pos + 7));
	}
	vpd_fake_free(fp);
}

static void vpd_writes(struct ktest *t)
{
	static const struct {
		int pos;
		size_t count;
		ssize_t want;
	} cases[] = {
		{ 8, 8, 8 },
		{ 2, 4, -EINVAL },          // unaligned offset
		{ 0, 3, -EINVAL },          // not whole dwords
		{ 32764, 8, -EINVAL },      // past the end
		{ 32764, 4, 4 },            // the last dword (wraps to the store's 0xfc here)
	};
	struct fake_pci *fp = vpd_fake(0x1234, 0x0001, 0, 1, 0xff0000);

	KTEST_ASSERT(t, fp);
	struct pci_dev *dev = fake_pci_dev(fp, 0, PCI_DEVFN(3, 0));
	KTEST_ASSERT(t, dev && dev->vpd);
	for (const auto &c : cases) {
		static const u8 data[8] = { 0xa0, 0xa1, 0xa2, 0xa3, 0xb0, 0xb1, 0xb2, 0xb3 };
		u8 before[256];

		memcpy(before, vpd_hws[0].store, sizeof(before));
		ssize_t got = pci_write_vpd(dev, c.pos, c.count, data);
		KTEST_EXPECT_MSG(t, got == c.want, "write %zu at %d: %ld", c.count, c.pos, (long)got);
		if (got < 0) {
			KTEST_EXPECT(t, !memcmp(before, vpd_hws[0].store, sizeof(before)));
			continue;
		}
		KTEST_EXPECT(t, !memcmp(&vpd_hws[0].store[c.pos & 0xff], data, c.count));
		// Read back through the capability.
		u8 back[8];
		KTEST_EXPECT_EQ(t, pci_read_vpd(dev, c.pos, c.count, back), (ssize_t)c.count);
		KTEST_EXPECT(t, !memcmp(back, data, c.count));
	}
	vpd_fake_free(fp);
}

static void vpd_timeout(struct ktest *t)
{
	struct fake_pci *fp = vpd_fake(0x1234, 0x0001, 0, 1, 0xff0000);
	u8 buf[4];

	KTEST_ASSERT(t, fp);
	struct pci_dev *dev = fake_pci_dev(fp, 0, PCI_DEVFN(3, 0));
	KTEST_ASSERT(t, dev && dev->vpd);
	vpd_hws[0].stuck = true;
	unsigned long start = jiffies;
	KTEST_EXPECT_EQ(t, pci_read_vpd(dev, 0, 4, buf), -ETIMEDOUT);
	unsigned long took = jiffies - start;
	// 1/20 s and two ticks, and at most a tick more to see it.
	KTEST_EXPECT_MSG(t, took >= HZ / 20 + 2 && took <= HZ / 20 + 4, "%lu ticks", took);
	KTEST_EXPECT_EQ(t, vpd_hws[0].addr_writes, 1u);

	// The next access waits for the unfinished one first, and starts none of its own while the
	// device still has not finished it.
	KTEST_EXPECT_EQ(t, pci_write_vpd(dev, 4, 4, buf), -ETIMEDOUT);
	KTEST_EXPECT_EQ(t, vpd_hws[0].addr_writes, 1u);

	// Once the device finishes the old read, the next read goes through.
	vpd_hws[0].stuck = false;
	vpd_hws[0].pending_write = false;
	vpd_finish(&vpd_hws[0]);
	KTEST_EXPECT_EQ(t, pci_read_vpd(dev, 8, 4, buf), 4);
	KTEST_EXPECT_EQ(t, vpd_hws[0].addr_writes, 2u);
	KTEST_EXPECT_EQ(t, buf[0], 8);
	KTEST_EXPECT_EQ(t, buf[3], 11);
	vpd_fake_free(fp);
}

// Function 1 of an Intel NIC reads function 0's store only when both are the same chip.
static void vpd_function0_store(struct ktest *t)
{
	static const struct {
		u16 vendor, dev1;
		u32 class_;
		bool linked;
	} cases[] = {
		{ 0x8086, 0x10fb, 0x020000, true },
		{ 0x8086, 0x10fc, 0x020000, false }, // another device ID
		{ 0x8086, 0x10fb, 0x028000, false }, // another network sub-class
		{ 0x1234, 0x10fb, 0x020000, false }, // not Intel's
	};

	for (const auto &c : cases) {
		struct fake_pci *fp = vpd_fake(c.vendor, 0x10fb, c.dev1, 2, c.class_);
		u8 buf[4];

		KTEST_ASSERT(t, fp);
		struct pci_dev *f1 = fake_pci_dev(fp, 0, PCI_DEVFN(3, 1));
		KTEST_ASSERT(t, f1 && f1->vpd);
		KTEST_EXPECT_EQ(t, !!(f1->dev_flags & PCI_DEV_FLAGS_VPD_REF_F0), c.linked);
		KTEST_EXPECT_EQ(t, pci_read_vpd(f1, 4, 4, buf), 4);
		// Function 0's store holds 0x04.., function 1's 0x84..
		KTEST_EXPECT_MSG(t, buf[0] == (c.linked ? 0x04 : 0x84), "%04x:%04x: %#x", c.vendor,
				 c.dev1, buf[0]);
		KTEST_EXPECT_EQ(t, vpd_hws[c.linked ? 1 : 0].addr_writes, 0u);
		vpd_fake_free(fp);
	}
}

static void vpd_absent(struct ktest *t)
{
	struct fake_pci *fp = fake_pci_new();
	u8 buf[4];

	KTEST_ASSERT(t, fp);
	fake_pci_add(fp, 0, PCI_DEVFN(1, 0), 0x1234, 0x0001, 0xff0000, 0);
	KTEST_ASSERT(t, fake_pci_scan(fp));
	struct pci_dev *dev = fake_pci_dev(fp, 0, PCI_DEVFN(1, 0));
	KTEST_ASSERT(t, dev);
	KTEST_EXPECT(t, dev->vpd == NULL);
	KTEST_EXPECT_EQ(t, pci_read_vpd(dev, 0, 4, buf), -ENODEV);
	KTEST_EXPECT_EQ(t, pci_write_vpd(dev, 0, 4, buf), -ENODEV);
	fake_pci_free(fp);
}

static void vpd_broadcom_length(struct ktest *t)
{
	static const struct {
		u16 device;
		u8 revision;
		unsigned int want;
	} cases[] = {
		{ 0x164a, 0x00, 0x80 }, { 0x16ac, 0x00, 0x80 }, { 0x1639, 0x0f, 0x80 },
		{ 0x1639, 0x10, 32768 }, { 0x163a, 0x00, 32768 },
	};

	for (const auto &c : cases) {
		struct fake_pci *fp = fake_pci_new();
		u8 buf[4];

		KTEST_ASSERT(t, fp);
		struct fake_fn *fn = fake_pci_add(fp, 0, PCI_DEVFN(1, 0), 0x14e4, c.device, 0x020000, 0);
		fake_pci_set(fn, PCI_CLASS_REVISION, 1, c.revision);
		fake_pci_cap(fn, VPD_CAP, PCI_CAP_ID_VPD, 0);
		KTEST_ASSERT(t, fake_pci_scan(fp));
		struct pci_dev *dev = fake_pci_dev(fp, 0, PCI_DEVFN(1, 0));
		KTEST_ASSERT(t, dev && dev->vpd);
		pci_fixup_device(pci_fixup_final, dev);
		KTEST_EXPECT_MSG(t, dev->vpd->len == c.want, "14e4:%04x rev %#x: %u", c.device,
				 c.revision, dev->vpd->len);
		if (c.want == 0x80)
			KTEST_EXPECT_EQ(t, pci_read_vpd(dev, 0x7e, 4, buf), -EINVAL);
		fake_pci_free(fp);
	}
}

static void vpd_parsers(struct ktest *t)
{
	// An identifier string (large tag 0x82, 3 bytes), read-only fields (large tag 0x90) with
	// two keywords, then the end tag.
	static const u8 image[] = {
		0x82, 0x03, 0x00, 'N', 'I', 'C',
		0x90, 0x0a, 0x00, 'P', 'N', 0x02, '1', '2', 'S', 'N', 0x02, 'A', 'B',
		0x78,
	};
	static const struct {
		u8 rdt;
		unsigned int len;
		int want;
	} tags[] = {
		{ 0x82, sizeof(image), 0 },
		{ 0x90, sizeof(image), 6 },
		{ 0x78, sizeof(image), 19 },
		{ 0x91, sizeof(image), -ENOENT },
		{ 0x90, 8, -ENOENT }, // the header would run past the image
	};

	for (const auto &c : tags)
		KTEST_EXPECT_MSG(t, pci_vpd_find_tag(image, 0, c.len, c.rdt) == c.want,
				 "tag %#x in %u bytes: %d", c.rdt, c.len,
				 pci_vpd_find_tag(image, 0, c.len, c.rdt));
	KTEST_EXPECT_EQ(t, pci_vpd_find_info_keyword(image, 9, 10, "PN"), 9);
	KTEST_EXPECT_EQ(t, pci_vpd_find_info_keyword(image, 9, 10, "SN"), 14);
	KTEST_EXPECT_EQ(t, pci_vpd_find_info_keyword(image, 9, 10, "V0"), -ENOENT);
	// A field whose header would not fit in the range is not looked at.
	KTEST_EXPECT_EQ(t, pci_vpd_find_info_keyword(image, 9, 7, "SN"), -ENOENT);
}

// The "vpd" file: its mode and size, reads clipped to the store, writes passed through.
static void vpd_sysfs_file(struct ktest *t)
{
	static const char file[] = "/ktsys-vpd/bus/pci/devices/007e:00:03.0/vpd";
	struct fake_pci *fp = vpd_fake(0x1234, 0x0001, 0, 1, 0xff0000);
	static struct stat64 st;
	char buf[17];

	KTEST_ASSERT(t, fp);
	KTEST_ASSERT(t, ktest_sysfs_at(t, "/ktsys-vpd"));
	pci_bus_add_devices(fp->root);
	KTEST_ASSERT(t, sys_stat64(ktest_user_str(file), ktest_user_ptr(&st)) == 0);
	KTEST_EXPECT_EQ(t, st.st_mode & 07777, 0600u);
	KTEST_EXPECT_EQ(t, st.st_size, 32768);
	KTEST_EXPECT_EQ(t, ktest_read_file(file, buf, sizeof(buf)), 16);
	for (int i = 0; i < 16; i++)
		KTEST_EXPECT_EQ(t, (u8)buf[i], i);
	KTEST_EXPECT_EQ(t, ktest_write_file(file, "ABCD", 4), 4);
	KTEST_EXPECT(t, !memcmp(vpd_hws[0].store, "ABCD", 4));
	// Not whole dwords: refused by the capability's rules.
	KTEST_EXPECT_EQ(t, ktest_write_file(file, "ABC", 3), (long)-EINVAL);
	vpd_fake_free(fp);
	KTEST_EXPECT_EQ(t, ktest_mode_of(file), 0u);
}

KTEST_SUITE(pci_vpd, KTEST_CASE(vpd_reads), KTEST_CASE(vpd_writes), KTEST_CASE(vpd_timeout),
	    KTEST_CASE(vpd_function0_store), KTEST_CASE(vpd_absent),
	    KTEST_CASE(vpd_broadcom_length), KTEST_CASE(vpd_parsers), KTEST_CASE(vpd_sysfs_file));
