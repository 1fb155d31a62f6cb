// ACPI hot-plug slots over a fake PCI root bus whose companion is the suite's namespace
// (tools/aml_vectors.py, table "hotplug"): which objects become slots and registrations and by
// which names, the slot status, and what a device check, bus check and eject request do to the
// bus's devices, including slots and bridges on their way out.
#include "acpiphp.h"
#include <acpi/acpi_drivers.h>
#include "../pci_fixture.h"
#include "../../acpi/acpi_test.h"
#include "../../../platform/acpica/aml_kit.h"
#include <norvo/ktest.h>
#include <norvo/mutex.h>
#include <norvo/delay.h>
#include <norvo/reboot.h>
#include <norvo/string.h>

AML_TEST_TABLE(hotplug);

#define VENDOR 0x1b36
#define FN(dev, fn) PCI_DEVFN(dev, fn)

static struct fake_pci *fp;
static struct acpi_device *nvh0;

static bool php_fixture(struct ktest *t)
{
	if (fp)
		return true;
	if (acpi_scan_init() == -ENODEV)
		return false;
	acpi_handle h;
	if (acpi_get_handle(NULL, "\\NVH0", &h) != AE_OK) {
		EXPECT_OR_FALSE(t, aml_kit_load(t, (const u8 *)aml_hotplug));
		EXPECT_OR_FALSE(t, acpi_get_handle(NULL, "\\NVH0", &h) == AE_OK);
	}
	acpi_scan_lock_acquire();
	KTEST_EXPECT_EQ(t, acpi_bus_scan(h), 0);
	acpi_scan_lock_release();
	nvh0 = acpi_test_adev("\\NVH0");
	EXPECT_OR_FALSE(t, nvh0);

	fp = fake_pci_new();
	EXPECT_OR_FALSE(t, fp);
	fake_pci_add(fp, 0, FN(3, 0), VENDOR, 0x0003, 0x020000, 0x80);
	fake_pci_add(fp, 0, FN(3, 1), VENDOR, 0x0031, 0x020000, 0);
	fake_pci_add(fp, 0, FN(7, 0), VENDOR, 0x0007, 0x020000, 0);
	if (!fake_pci_scan(fp)) {
		KTEST_EXPECT(t, fp->root);
		fake_pci_free(fp);
		fp = NULL;
		return false;
	}
	ACPI_COMPANION_SET(fp->root->bridge, nvh0);
	return true;
}

static struct acpiphp_slot *slot_of(const char *path)
{
	struct acpi_device *adev = acpi_test_adev(path);

	if (!adev || !adev->hp)
		return NULL;
	return to_acpiphp_context(adev->hp)->func.slot;
}

static struct acpiphp_func *func_of(const char *path)
{
	struct acpi_device *adev = acpi_test_adev(path);

	return adev && adev->hp ? &to_acpiphp_context(adev->hp)->func : NULL;
}

static u64 ej_count(void)
{
	struct acpi_buffer b = { ACPI_ALLOCATE_BUFFER, NULL };
	u64 v = ~0ull;

	if (!acpi_evaluate_object(NULL, "\\NVH0.EJC", NULL, &b) && b.pointer)
		v = ((union acpi_object *)b.pointer)->integer.value;
	kfree(b.pointer);
	return v;
}

static void notify(const char *path, u32 event)
{
	acpi_handle h;

	if (acpi_get_handle(NULL, path, &h) == AE_OK)
		acpi_device_hotplug(acpi_bus_get_acpi_device(h), event);
}

static bool has_dev(u8 devfn)
{
	struct pci_dev *dev = pci_get_slot(fp->root, devfn);

	pci_dev_put(dev);
	return dev != NULL;
}

// A new function in the fake with one memory BAR of that size; NULL when the fake is full.
static struct fake_fn *card(u8 devfn, u64 bar_size)
{
	struct fake_fn *fn = fake_pci_add(fp, 0, devfn, VENDOR, devfn, 0x020000, 0);

	if (fn)
		fake_pci_bar(fn, 0, bar_size, 0, 0);
	return fn;
}

// Another hot-plug driver's slot 7, there before the ACPI slots.
static struct hotplug_slot_info other_info;
static struct hotplug_slot_ops other_ops;
static struct hotplug_slot other = { .ops = &other_ops, .info = &other_info,
				     .release = [](struct hotplug_slot *) {} };

// The firmware's slot names without hot-plug: one slot per device number with a _SUN.
static void named_slots(struct ktest *t)
{
	KTEST_ASSERT(t, php_fixture(t));
	acpi_pci_slot_enumerate(fp->root);

	static const struct {
		unsigned char number;
		const char *name;
	} want[] = { { 3, "112" }, { 6, "106" }, { 7, "107" }, { 8, "108" } };
	struct pci_slot *slot;
	size_t found = 0;
	list_for_each_entry(slot, &fp->root->slots, list) {
		bool known = false;

		for (const auto &w : want)
			if (slot->number == w.number) {
				KTEST_EXPECT_STREQ(t, pci_slot_name(slot), w.name);
				KTEST_EXPECT(t, !slot->hotplug);
				known = true;
			}
		// None for the objects without _SUN, nor for the one whose _ADR is no device number.
		KTEST_EXPECT_MSG(t, known, "slot %u (%s)", slot->number, pci_slot_name(slot));
		found++;
	}
	KTEST_EXPECT_EQ(t, found, ARRAY_SIZE(want));
	// The card in slot 3 is told where it sits.
	struct pci_dev *dev = pci_get_slot(fp->root, FN(3, 1));
	KTEST_ASSERT(t, dev);
	pci_dev_assign_slot(dev);
	KTEST_EXPECT(t, dev->slot && dev->slot->number == 3);
	pci_dev_put(dev);

	acpi_pci_slot_remove(fp->root);
	KTEST_EXPECT(t, list_empty(&fp->root->slots));
}

static void slots_from_the_namespace(struct ktest *t)
{
	KTEST_ASSERT(t, php_fixture(t));
	KTEST_ASSERT(t, __pci_hp_register(&other, fp->root, 7, "nvo-other", NULL, "other") == 0);
	acpiphp_enumerate_slots(fp->root);

	// Registered slots, the number each is known by, and whether all its functions answered.
	static const struct {
		const char *path;
		bool registered;
		unsigned int sun;
		bool enabled;
	} cases[] = {
		{ "\\NVH0.S03", true, 112, true },
		// Only _RMV, no _SUN: named by the count of the bridge's registered slots.
		{ "\\NVH0.S04", true, 2, false },
		{ "\\NVH0.S05", false, 0, false },
		{ "\\NVH0.S06", true, 106, false },
		// The other driver's: no registration, the slot is still there.
		{ "\\NVH0.S07", false, 0, true },
		{ "\\NVH0.S08", true, 108, false },
	};
	for (const auto &c : cases) {
		struct acpiphp_slot *slot = slot_of(c.path);

		KTEST_EXPECT_MSG(t, slot, "%s has no slot", c.path);
		if (!slot)
			continue;
		KTEST_EXPECT_MSG(t, !!slot->slot == c.registered, "%s registered %d", c.path,
				 !!slot->slot);
		if (slot->slot && c.registered)
			KTEST_EXPECT_MSG(t, slot->slot->sun == c.sun, "%s: sun %u", c.path,
					 slot->slot->sun);
		KTEST_EXPECT_MSG(t, !!(slot->flags & SLOT_ENABLED) == c.enabled, "%s flags %#x",
				 c.path, slot->flags);
	}
	// Two functions of one card share one slot, named by its _SUN.
	struct acpiphp_slot *s3 = slot_of("\\NVH0.S03");
	KTEST_ASSERT(t, s3 && s3 == slot_of("\\NVH0.S31") && s3->slot);
	KTEST_EXPECT_STREQ(t, slot_name(s3->slot), "112");
	KTEST_EXPECT_EQ(t, s3->device, 3);
	KTEST_EXPECT_EQ(t, func_of("\\NVH0.S03")->flags, (u32)(FUNC_HAS_STA | FUNC_HAS_EJ0));
	KTEST_EXPECT_EQ(t, func_of("\\NVH0.S31")->flags, 0u);
	KTEST_EXPECT_EQ(t, func_of("\\NVH0.S31")->function, 1);
	KTEST_EXPECT(t, other.pci_slot && other.pci_slot->hotplug == &other);
	// An _ADR whose device number no bus has gets nothing.
	KTEST_EXPECT(t, !func_of("\\NVH0.SBAD"));
	// The root bus holds a root context, not a function's.
	KTEST_EXPECT(t, nvh0->hp && nvh0->hp->self == nvh0 && !nvh0->hp->notify);

	// The ejectable-slot helpers: _EJ0 or a non-zero _RMV, directly below the bus's bridge.
	acpi_handle h4, h5, h3;
	KTEST_ASSERT(t, !acpi_get_handle(NULL, "\\NVH0.S04", &h4) &&
				!acpi_get_handle(NULL, "\\NVH0.S05", &h5) &&
				!acpi_get_handle(NULL, "\\NVH0.S03", &h3));
	KTEST_EXPECT(t, acpi_pci_check_ejectable(fp->root, h4));
	KTEST_EXPECT(t, acpi_pci_check_ejectable(fp->root, h3));
	KTEST_EXPECT(t, !acpi_pci_check_ejectable(fp->root, h5));
	KTEST_EXPECT(t, acpi_pci_detect_ejectable(nvh0->handle));
	KTEST_EXPECT(t, !acpi_pci_detect_ejectable(h5));
	KTEST_EXPECT(t, !acpi_pci_detect_ejectable(NULL));
}

static void slot_status(struct ktest *t)
{
	KTEST_ASSERT(t, php_fixture(t));
	struct acpiphp_slot *s3 = slot_of("\\NVH0.S03"), *s6 = slot_of("\\NVH0.S06"),
			    *s7 = slot_of("\\NVH0.S07");
	KTEST_ASSERT(t, s3 && s6 && s7);

	static const struct {
		u64 sta;
		u8 adapter, latch;
	} stas[] = {
		{ 0x0F, 1, 0 },
		{ 0x0B, 1, 1 },
		// Zero from _STA: the other function's vendor-ID read answers, as a full status.
		{ 0x00, 1, 0 },
	};
	for (const auto &c : stas) {
		acpi_execute_simple_method(NULL, "\\NVH0.S03.SSTA", c.sta);
		KTEST_EXPECT_MSG(t, acpiphp_get_adapter_status(s3) == c.adapter &&
					    acpiphp_get_latch_status(s3) == c.latch,
				 "_STA %#llx: adapter %u latch %u", (unsigned long long)c.sta,
				 acpiphp_get_adapter_status(s3), acpiphp_get_latch_status(s3));
	}
	acpi_execute_simple_method(NULL, "\\NVH0.S03.SSTA", 0x0F);
	// Without _STA the vendor ID answers: an empty slot, and one with a card.
	KTEST_EXPECT_EQ(t, acpiphp_get_adapter_status(s6), 0);
	KTEST_EXPECT_EQ(t, acpiphp_get_adapter_status(s7), 1);
	KTEST_EXPECT_EQ(t, acpiphp_get_power_status(s3), 1);
	KTEST_EXPECT_EQ(t, acpiphp_get_power_status(s6), 0);

	// No attention-indicator provider: setting is "no device", reading is refused.
	struct hotplug_slot *hs = s3->slot->hotplug_slot;
	u8 v = 0;
	KTEST_EXPECT_EQ(t, hs->ops->set_attention_status(hs, 1), -ENODEV);
	KTEST_EXPECT_EQ(t, hs->ops->get_attention_status(hs, &v), -EINVAL);
	struct acpiphp_attention_info half = { NULL, NULL, NULL };
	KTEST_EXPECT_EQ(t, acpiphp_register_attention(&half), -EINVAL);
	KTEST_EXPECT_EQ(t, acpiphp_register_attention(NULL), -EINVAL);
	KTEST_EXPECT_EQ(t, acpiphp_unregister_attention(&half), -EINVAL);
	KTEST_EXPECT(t, hs->ops->get_power_status(hs, &v) == 0 && v == 1);

	// Firmware control: only the SHPC bit may be asked for; this bus's firmware has neither
	// _OSC nor OSHP to give it.
	struct pci_dev *dev = pci_get_slot(fp->root, FN(3, 0));
	KTEST_ASSERT(t, dev);
	KTEST_EXPECT_EQ(t, acpi_get_hp_hw_control_from_firmware(dev, 0x1), -EINVAL);
	KTEST_EXPECT_EQ(t, acpi_get_hp_hw_control_from_firmware(dev, 0x2), -ENODEV);
	pci_dev_put(dev);
}

static void check_and_eject(struct ktest *t)
{
	KTEST_ASSERT(t, php_fixture(t));
	struct acpiphp_slot *s6 = slot_of("\\NVH0.S06"), *s7 = slot_of("\\NVH0.S07"),
			    *s8 = slot_of("\\NVH0.S08");
	KTEST_ASSERT(t, s6 && s7 && s8);
	u64 ejc = ej_count();

	// A device check on an empty slot finds nothing and changes nothing.
	notify("\\NVH0.S06", ACPI_NOTIFY_DEVICE_CHECK);
	KTEST_EXPECT(t, !has_dev(FN(6, 0)) && !(s6->flags & SLOT_ENABLED));

	// A card arrives: the device check scans it, places its BAR and adds it.
	struct fake_fn *fn = card(FN(6, 0), 0x1000);
	KTEST_ASSERT(t, fn);
	notify("\\NVH0.S06", ACPI_NOTIFY_DEVICE_CHECK);
	struct pci_dev *dev = pci_get_slot(fp->root, FN(6, 0));
	KTEST_ASSERT(t, dev);
	KTEST_EXPECT(t, dev->is_added && dev->resource[0].start >= fp->mem.start &&
				dev->resource[0].end <= fp->mem.end && dev->resource[0].start);
	KTEST_EXPECT(t, s6->flags & SLOT_ENABLED);
	pci_dev_put(dev);

	// The eject request removes it and then runs the slot's _EJ0.
	notify("\\NVH0.S06", ACPI_NOTIFY_EJECT_REQUEST);
	KTEST_EXPECT(t, !has_dev(FN(6, 0)) && !(s6->flags & SLOT_ENABLED));
	KTEST_EXPECT_EQ(t, ej_count(), ejc + 1);
	fn->present = false;

	// The slot another driver registered still follows the firmware.
	notify("\\NVH0.S07", ACPI_NOTIFY_EJECT_REQUEST);
	KTEST_EXPECT(t, !has_dev(FN(7, 0)));
	KTEST_EXPECT_EQ(t, ej_count(), ejc + 2);
	notify("\\NVH0.S07", ACPI_NOTIFY_BUS_CHECK);
	KTEST_EXPECT(t, has_dev(FN(7, 0)) && (s7->flags & SLOT_ENABLED));

	// One function of two appears: it is added, the slot is not all there.
	fn = card(FN(8, 0), 0x1000);
	KTEST_ASSERT(t, fn);
	notify("\\NVH0.S08", ACPI_NOTIFY_BUS_CHECK);
	KTEST_EXPECT(t, has_dev(FN(8, 0)) && !has_dev(FN(8, 1)));
	KTEST_EXPECT(t, !(s8->flags & SLOT_ENABLED));

	// A card pulled without an eject: the next device check of a slot that found something
	// checks the whole bridge, and the stale device goes.
	fn->present = false;
	fn = card(FN(6, 0), 0x1000);
	KTEST_ASSERT(t, fn);
	notify("\\NVH0.S06", ACPI_NOTIFY_DEVICE_CHECK);
	KTEST_EXPECT(t, has_dev(FN(6, 0)) && !has_dev(FN(8, 0)));
	fn->present = false;
	notify("\\NVH0.S06", ACPI_NOTIFY_EJECT_REQUEST);
	KTEST_EXPECT(t, !has_dev(FN(6, 0)));

	// A card whose BAR is larger than the bus's window: it is taken out again, not added.
	fn = card(FN(6, 0), 0x20000000);
	KTEST_ASSERT(t, fn);
	notify("\\NVH0.S06", ACPI_NOTIFY_DEVICE_CHECK);
	KTEST_EXPECT(t, !has_dev(FN(6, 0)) && !(s6->flags & SLOT_ENABLED));
	KTEST_EXPECT(t, has_dev(FN(7, 0)));
	fn->present = false;
}

static void going_away(struct ktest *t)
{
	KTEST_ASSERT(t, php_fixture(t));
	struct acpiphp_slot *s6 = slot_of("\\NVH0.S06");
	struct acpiphp_func *f6 = func_of("\\NVH0.S06");
	struct acpi_device *a6 = acpi_test_adev("\\NVH0.S06");
	KTEST_ASSERT(t, s6 && f6 && a6);
	u64 ejc = ej_count();

	// A slot on its way out: no enable, no rescan, no eject; the rescan lock is left free.
	struct fake_fn *fn = card(FN(6, 0), 0x1000);
	KTEST_ASSERT(t, fn);
	s6->flags |= SLOT_IS_GOING_AWAY;
	KTEST_EXPECT_EQ(t, acpiphp_enable_slot(s6), -ENODEV);
	// (A lock left held would hang here.)
	pci_lock_rescan_remove();
	pci_unlock_rescan_remove();
	notify("\\NVH0.S06", ACPI_NOTIFY_DEVICE_CHECK);
	KTEST_EXPECT(t, !has_dev(FN(6, 0)));
	KTEST_EXPECT_EQ(t, acpiphp_disable_slot(s6), -ENODEV);
	KTEST_EXPECT_EQ(t, ej_count(), ejc);
	s6->flags &= ~SLOT_IS_GOING_AWAY;
	fn->present = false;

	// A bridge on its way out: the notification gives up and keeps no reference.
	struct acpiphp_bridge *bridge = f6->parent;
	unsigned int refs = to_acpiphp_context(a6->hp)->refcount;
	unsigned int bridge_refs = atomic_read(&bridge->ref.refcount);
	bridge->is_going_away = true;
	KTEST_EXPECT_EQ(t, acpiphp_hotplug_notify(a6, ACPI_NOTIFY_EJECT_REQUEST), -ENODATA);
	KTEST_EXPECT_EQ(t, to_acpiphp_context(a6->hp)->refcount, refs);
	KTEST_EXPECT_EQ(t, atomic_read(&bridge->ref.refcount), bridge_refs);
	bridge->is_going_away = false;
	acpi_scan_lock_acquire();
	KTEST_EXPECT_EQ(t, acpiphp_hotplug_notify(a6, ACPI_NOTIFY_BUS_CHECK), 0);
	acpi_scan_lock_release();
	KTEST_EXPECT_EQ(t, atomic_read(&bridge->ref.refcount), bridge_refs);

	// The bus goes: every registration with it, every context, and the root's.
	acpiphp_remove_slots(fp->root);
	KTEST_EXPECT(t, !a6->hp && !nvh0->hp);
	KTEST_EXPECT(t, !acpi_test_adev("\\NVH0.S03")->hp);
	KTEST_EXPECT(t, !pci_hp_deregister(&other));
	fake_pci_free(fp);
	fp = NULL;
}

// A card added and removed from the host's monitor (device_add, device_del): the firmware's
// notification brings it into its ACPI slot, and its eject request takes it out again through
// _EJ0, after which the machine no longer has it.
#define EDU_VENDOR 0x1234
#define EDU_DEVICE 0x11e8

static struct pci_dev *find_card(void)
{
	return pci_get_device(EDU_VENDOR, EDU_DEVICE, NULL);
}

static bool card_gone(void)
{
	struct pci_dev *dev = find_card();

	pci_dev_put(dev);
	return !dev;
}

static void card_comes_and_goes(struct ktest *t)
{
	struct pci_dev *dev = find_card();

	pci_dev_put(dev);
	KTEST_ASSERT(t, !dev);
	printk("acpiphp: add a card\n");
	KTEST_WAIT_FOR_HOST((dev = find_card()));
	KTEST_ASSERT(t, dev);
	KTEST_EXPECT(t, dev->is_added && dev->resource[0].parent && dev->resource[0].start);
	KTEST_EXPECT(t, dev->slot && dev->slot->hotplug && dev->slot->hotplug->ops &&
				dev->slot->hotplug->ops->mod_name &&
				!strcmp(dev->slot->hotplug->ops->mod_name, "acpiphp"));
	struct pci_bus *bus = dev->bus;
	unsigned int devfn = dev->devfn;
	if (dev->slot)
		printk("acpiphp: card %s in slot %s\n", pci_name(dev), pci_slot_name(dev->slot));
	pci_dev_put(dev);
	if (t->failed)
		return;

	printk("acpiphp: remove the card\n");
	KTEST_WAIT_FOR_HOST(card_gone());
	// _EJ0 reached the machine: the slot reads empty.
	u32 id = 0;
	for (int i = 0; i < 50; i++) {
		pci_bus_read_config_dword(bus, devfn, PCI_VENDOR_ID, &id);
		if (id == 0xffffffff)
			break;
		msleep(20);
	}
	KTEST_EXPECT_EQ(t, id, 0xffffffffu);
	if (t->failed)
		return;
	printk("acpiphp: the card came and went\n");
	kernel_power_off();
}

KTEST_SUITE(crash_acpiphp_hot_plug, KTEST_CASE(card_comes_and_goes));

KTEST_SUITE(acpiphp, KTEST_CASE(named_slots), KTEST_CASE(slots_from_the_namespace), KTEST_CASE(slot_status),
	    KTEST_CASE(check_and_eject), KTEST_CASE(going_away));
