// ACPI host bridges and interrupt links on the suite's namespace (tools/aml_vectors.py, table
// "pci_acpi"): bus ranges from _CRS and _BBN, the PCI _OSC exchange against firmware whose
// answers shrink, grow or never settle, _ADR values naming no function, link IRQs from _PRS and
// _CRS far outside the penalty table, and the shapes of _PRT entries.
#include "../../platform/acpica/aml_kit.h"
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/pci.h>
#include <norvo/slab.h>
#include <norvo/pci-acpi.h>
#include <acpi/acpi_bus.h>
#include <acpi/acpixf.h>

AML_TEST_TABLE(pci_acpi);

static struct acpi_device *adev_of(const char *path)
{
	struct acpi_device *adev = NULL;
	acpi_handle h;

	if (acpi_get_handle(NULL, path, &h) || acpi_bus_get_device(h, &adev))
		return NULL;
	return adev;
}

static acpi_handle handle_of(const char *path)
{
	acpi_handle h;

	return acpi_get_handle(NULL, path, &h) ? NULL : h;
}

static u64 eval_int(const char *path, u64 arg, u32 nargs)
{
	union acpi_object *o = NULL;
	u64 v = ~0ull;

	if (!aml_kit_eval(path, &arg, nargs, &o) && o && o->type == ACPI_TYPE_INTEGER)
		v = o->integer.value;
	kfree(o);
	return v;
}

// Loads the table and scans it: its bridges and links are claimed as the firmware's would be.
static bool load(struct ktest *t)
{
	if (!aml_kit_load(t, aml_pci_acpi))
		return false;
	acpi_scan_lock_acquire();
	KTEST_EXPECT_EQ(t, acpi_bus_scan(handle_of("\\NPC")), 0);
	acpi_scan_lock_release();
	return true;
}

static void unload(struct ktest *t)
{
	struct acpi_device *top = adev_of("\\NPC");

	acpi_scan_lock_acquire();
	if (top)
		acpi_bus_trim(top);
	acpi_scan_lock_release();
	aml_kit_unload(t, "\\NPC");
	acpi_scan_flush_removals();
}

// ---- bridges -----------------------------------------------------------------------------------

static void bus_ranges(struct ktest *t)
{
	static const struct {
		const char *path;
		resource_size_t start, end;
		bool warned;
	} cases[] = {
		// _CRS wins over _BBN and says where the range ends.
		{ "\\NPC.RB1", 0xE0, 0xE0, false },
		{ "\\NPC.RB2", 0xE1, 0xFF, true },
		// Bus 0x1E0 is no bus: the range is ignored, not cut to eight bits.
		{ "\\NPC.RB3", 0xE3, 0xFF, true },
	};
	struct ktest_log log;
	int warnings = 0;

	ktest_log_start(&log);
	if (!load(t))
		return;
	warnings = ktest_log_count(&log, "[Firmware Bug]: no secondary bus range in _CRS");
	for (const auto &c : cases) {
		struct acpi_pci_root *root = acpi_pci_find_root(handle_of(c.path));

		KTEST_ASSERT(t, root);
		KTEST_EXPECT_MSG(t, root->secondary.start == c.start && root->secondary.end == c.end,
				 "%s: %pR", c.path, &root->secondary);
		KTEST_EXPECT_MSG(t, root->bus && root->bus->number == c.start, "%s: no root bus",
				 c.path);
		// The bridge drives natively exactly what the firmware granted.
		struct pci_host_bridge *host = root->bus ? pci_find_host_bridge(root->bus) : NULL;
		KTEST_EXPECT(t, host &&
				host->native_pcie_hotplug == !!(root->osc_control_set & 0x01) &&
				host->native_pme == !!(root->osc_control_set & 0x04) &&
				host->native_aer == !!(root->osc_control_set & 0x08));
		KTEST_EXPECT_STREQ(t, acpi_device_class(root->device), "pci_bridge");
	}
	KTEST_EXPECT_EQ(t, warnings, 2);
	KTEST_EXPECT(t, acpi_is_root_bridge(handle_of("\\NPC.RB2")));
	KTEST_EXPECT(t, !acpi_is_root_bridge(handle_of("\\NPC.LK1")));
	KTEST_EXPECT(t, acpi_pci_find_root(handle_of("\\NPC.LK1")) == NULL);
	unload(t);
	KTEST_EXPECT(t, pci_find_bus(0, 0xE0) == NULL && pci_find_bus(0, 0xE1) == NULL);
}

static void osc_negotiation(struct ktest *t)
{
	static const struct {
		const char *what;
		u64 mode;
		u32 mask, req;
		acpi_status status;
		u32 granted; // the control set afterwards
		u64 max_calls;
	} cases[] = {
		{ "withholds hot-plug", 1, 0x17, 0x10, AE_OK, 0x14, 3 },
		{ "never settles", 2, 0x15, 0x10, AE_SUPPORT, 0, 1 },
		{ "no capability control", 3, 0x15, 0x10, AE_SUPPORT, 0, 2 },
		{ "grants unasked bits", 4, 0x15, 0x10, AE_OK, 0x15, 2 },
		{ "shrinks every time", 5, 0x15, 0x10, AE_SUPPORT, 0, 3 },
		{ "shrinks, nothing required", 5, 0x15, 0, AE_OK, 0, 4 },
	};
	acpi_handle rb1;
	struct acpi_pci_root *root;
	u32 mask;

	if (!load(t))
		return;
	rb1 = handle_of("\\NPC.RB1");
	root = acpi_pci_find_root(rb1);
	KTEST_ASSERT(t, root);
	for (const auto &c : cases) {
		root->osc_control_set = 0;
		eval_int("\\NPC.SETM", c.mode, 1);
		mask = c.mask;
		acpi_status s = acpi_pci_osc_control_set(rb1, &mask, c.req);
		u64 calls = eval_int("\\NPC.CNT", 0, 0);

		KTEST_EXPECT_MSG(t, s == c.status, "%s: %s", c.what, acpi_format_exception(s));
		KTEST_EXPECT_MSG(t, root->osc_control_set == c.granted, "%s: granted 0x%x", c.what,
				 root->osc_control_set);
		KTEST_EXPECT_MSG(t, calls >= 1 && calls <= c.max_calls, "%s: %llu _OSC runs", c.what,
				 (unsigned long long)calls);
		if (s == AE_OK)
			KTEST_EXPECT_MSG(t, mask == c.granted, "%s: mask 0x%x", c.what, mask);
	}

	// What was granted once is not asked again.
	root->osc_control_set = 0x14;
	eval_int("\\NPC.SETM", 1, 1);
	mask = 0x14;
	KTEST_EXPECT_EQ(t, acpi_pci_osc_control_set(rb1, &mask, 0x10), AE_OK);
	KTEST_EXPECT_EQ(t, eval_int("\\NPC.CNT", 0, 0), 0ull);
	KTEST_EXPECT_EQ(t, mask, 0x14u);

	KTEST_EXPECT_EQ(t, acpi_pci_osc_control_set(rb1, NULL, 0), AE_BAD_PARAMETER);
	mask = 0x05;
	KTEST_EXPECT_EQ(t, acpi_pci_osc_control_set(rb1, &mask, 0x10), AE_TYPE);
	mask = 0x15;
	KTEST_EXPECT_EQ(t, acpi_pci_osc_control_set(handle_of("\\NPC.LK1"), &mask, 0x10),
			AE_NOT_EXIST);
	unload(t);
}

static void adr_bounds(struct ktest *t)
{
	static const struct {
		u64 adr;
		bool ok;
		unsigned int devfn;
	} cases[] = {
		{ 0x00000000, true, PCI_DEVFN(0, 0) },
		{ 0x001F0007, true, PCI_DEVFN(31, 7) },
		{ 0x00200000, false, 0 },
		{ 0x00000008, false, 0 },
		{ 0xFFFF0000, false, 0 },
		{ 0x0001FFFF, false, 0 },
	};
	struct pci_dev *pdev;

	for (const auto &c : cases) {
		unsigned int devfn = ~0u;
		bool ok = acpi_pci_adr_devfn(c.adr, &devfn);

		KTEST_EXPECT_MSG(t, ok == c.ok && (!ok || devfn == c.devfn), "_ADR 0x%llx",
				 (unsigned long long)c.adr);
	}
	if (!aml_kit_load(t, aml_pci_acpi))
		return;
	// Masked to five and three bits, both would name the host bridge at 00:00.0.
	pdev = acpi_get_pci_dev(handle_of("\\_SB.PCI0.NAD0"));
	KTEST_EXPECT(t, pdev && pdev->devfn == 0 && pdev->bus->number == 0);
	pci_dev_put(pdev);
	KTEST_EXPECT(t, acpi_get_pci_dev(handle_of("\\_SB.PCI0.NAD1")) == NULL);
	KTEST_EXPECT(t, acpi_get_pci_dev(handle_of("\\_SB.PCI0.NAD2")) == NULL);
	aml_kit_unload(t, "\\NPC");
}

// ---- hot-plug settings ------------------------------------------------------------------------

static void hotplug_params(struct ktest *t)
{
	static const struct {
		const char *path;
		int result;
		u32 cache_line, latency, serr, perr; // of t0; cache_line 0: no t0
		bool t2;
		const char *warning;
	} cases[] = {
		{ "\\NPC.HP1", 0, 16, 0x20, 1, 0, true, NULL },
		// The type 3 record spoils _HPX; the object's _HPP still counts.
		{ "\\NPC.HP2", 0, 4, 0x30, 0, 1, false, "acpi_run_hpx: Type 3 record not supported" },
		// Neither a revision 2 nor a short record counts, and nothing above has settings.
		{ "\\NPC.HP3", -ENODEV, 0, 0, 0, 0, false,
		  "decode_type0_hpx_record: Type 0 Revision 2 record not supported" },
		{ "\\NPC.HP4", -ENODEV, 0, 0, 0, 0, false, NULL },
		// Nothing at the device's bridge: its parent's _HPP.
		{ "\\NPC.HP5.KID", 0, 2, 0x10, 1, 1, false, NULL },
	};
	struct ktest_log log;

	if (!load(t))
		return;
	for (const auto &c : cases) {
		struct acpi_device *adev = adev_of(c.path);
		// A function on a bus whose bridge has the fixture object as its companion.
		struct fake {
			struct device bridge;
			struct pci_bus bus;
			struct pci_dev dev;
		} *f = (struct fake *)kzalloc(sizeof(struct fake), GFP_KERNEL);
		struct hotplug_params hpp;

		KTEST_ASSERT(t, adev && f);
		ACPI_COMPANION_SET(&f->bridge, adev);
		f->bus.bridge = &f->bridge;
		f->dev.bus = &f->bus;
		ktest_log_start(&log);
		int r = pci_get_hp_params(&f->dev, &hpp);

		kfree(f);

		KTEST_EXPECT_MSG(t, r == c.result, "%s: %d", c.path, r);
		if (c.warning)
			KTEST_EXPECT_MSG(t, ktest_log_count(&log, c.warning) == 1, "%s: no warning",
					 c.path);
		if (r)
			continue;
		KTEST_EXPECT_MSG(t, !!hpp.t0 == !!c.cache_line && !!hpp.t2 == c.t2 && !hpp.t1,
				 "%s: records", c.path);
		if (hpp.t0)
			KTEST_EXPECT_MSG(t, hpp.t0->revision == 1 &&
						    hpp.t0->cache_line_size == c.cache_line &&
						    hpp.t0->latency_timer == c.latency &&
						    hpp.t0->enable_serr == c.serr &&
						    hpp.t0->enable_perr == c.perr,
					 "%s: type 0 record", c.path);
		if (hpp.t2)
			// The sixteen masks in their order.
			KTEST_EXPECT_MSG(t, hpp.t2->unc_err_mask_and == 0x100 &&
						    hpp.t2->pci_exp_devctl_and == 0x108 &&
						    hpp.t2->sec_unc_err_mask_or == 0x10F,
					 "%s: type 2 record", c.path);
	}
	unload(t);
}

// ---- links and routes --------------------------------------------------------------------------

static void link_irqs(struct ktest *t)
{
	struct ktest_log log;
	int trig = -1, pol = -1;
	char *name = NULL;

	ktest_log_start(&log);
	if (!load(t))
		return;
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "ACPI: Invalid _PRS IRQ 5000"), 1);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "ACPI: PCI Interrupt Link [LK3] (IRQs 44)"),
			1);
	KTEST_EXPECT_EQ(t,
			ktest_log_count(&log, "ACPI: PCI Interrupt Link [LK4] (IRQs 46) *70000"),
			1);

	// Equal penalties: the last listed wins, and then costs more than the others.
	int before = acpi_irq_get_penalty(42);
	KTEST_EXPECT_EQ(t, acpi_pci_link_allocate_irq(handle_of("\\NPC.LK1"), 0, &trig, &pol, &name),
			42);
	KTEST_EXPECT_EQ(t, acpi_irq_get_penalty(42), before + 0x1000);
	KTEST_EXPECT(t, name && !strcmp(name, "LK1"));
	KTEST_EXPECT(t, trig == ACPI_LEVEL_SENSITIVE && pol == ACPI_ACTIVE_LOW);
	KTEST_EXPECT_EQ(t, acpi_pci_link_allocate_irq(handle_of("\\NPC.LK2"), 0, NULL, NULL, NULL),
			41);
	// Only the valid entry of _PRS is offered.
	KTEST_EXPECT_EQ(t, acpi_pci_link_allocate_irq(handle_of("\\NPC.LK3"), 0, NULL, NULL, NULL),
			44);
	// A current IRQ of 70000 is not among the possible ones and is forgotten.
	KTEST_EXPECT_EQ(t, acpi_pci_link_allocate_irq(handle_of("\\NPC.LK4"), 0, NULL, NULL, NULL),
			46);
	// A failed _SRS leaves the link for the next user to try again.
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, acpi_pci_link_allocate_irq(handle_of("\\NPC.LK5"), 0, NULL, NULL, NULL),
			-1);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "ACPI: Unable to set IRQ for PCI Interrupt Link "
						 "[LK5]"),
			1);
	KTEST_EXPECT_EQ(t, acpi_pci_link_free_irq(handle_of("\\NPC.LK5")), -1);
	KTEST_EXPECT_EQ(t, acpi_pci_link_allocate_irq(handle_of("\\NPC.LK5"), 0, NULL, NULL, NULL),
			47);
	// The short descriptor names its IRQ by a mask bit, and reads back what it was given.
	ktest_log_start(&log);
	int irq6 = acpi_pci_link_allocate_irq(handle_of("\\NPC.LK6"), 0, NULL, NULL, NULL);
	KTEST_EXPECT_MSG(t, irq6 == 3 || irq6 == 4, "LK6 at %d", irq6);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "BIOS reported IRQ"), 0);

	KTEST_EXPECT_EQ(t, acpi_pci_link_allocate_irq(handle_of("\\NPC.LK1"), 1, NULL, NULL, NULL),
			-1);
	KTEST_EXPECT_EQ(t, acpi_pci_link_allocate_irq(handle_of("\\NPC.RB1"), 0, NULL, NULL, NULL),
			-1);
	KTEST_EXPECT_EQ(t, acpi_pci_link_free_irq(handle_of("\\NPC.LK1")), 42);
	// Numbers past the table cost the most and are never charged.
	int last = acpi_irq_get_penalty(255);
	acpi_penalize_isa_irq(256, 1);
	acpi_penalize_isa_irq(70000, 1);
	acpi_penalize_sci_irq(1000, 12, 3);
	KTEST_EXPECT_EQ(t, acpi_irq_get_penalty(255), last);
	KTEST_EXPECT_EQ(t, acpi_irq_get_penalty(256), INT_MAX);
	KTEST_EXPECT_EQ(t, acpi_irq_get_penalty(70000), INT_MAX);
	unload(t);
}

static void prt_entries(struct ktest *t)
{
	static const struct {
		u8 slot, pin;
		int result;
		const char *link; // NULL: a fixed GSI
		u32 index;
	} cases[] = {
		{ 1, 1, 0, "\\NPC.LK1", 0 },
		{ 1, 2, 0, NULL, 33 },
		// A source given as a string names its link just the same.
		{ 2, 1, 0, "\\NPC.LK2", 0 },
		{ 3, 1, -ENODEV, NULL, 0 }, // the name resolves to nothing
		{ 1, 3, -ENODEV, NULL, 0 },
		{ 5, 1, -ENODEV, NULL, 0 },
		{ 6, 1, -ENODEV, NULL, 0 }, // three elements is no entry
		{ 7, 4, 0, NULL, 5000 },
	};
	acpi_handle rb1;

	if (!aml_kit_load(t, aml_pci_acpi))
		return;
	rb1 = handle_of("\\NPC.RB1");
	for (const auto &c : cases) {
		struct acpi_prt_entry e = {};
		int r = acpi_pci_irq_find_prt_entry(rb1, 0, 0xE0, c.slot, c.pin, &e);

		KTEST_EXPECT_MSG(t, r == c.result, "slot %u pin %u: %d", c.slot, c.pin, r);
		if (r || c.result)
			continue;
		KTEST_EXPECT_MSG(t, e.link == (c.link ? handle_of(c.link) : NULL) &&
					    e.index == c.index && e.pin == c.pin && e.id.device == c.slot &&
					    e.id.bus == 0xE0,
				 "slot %u pin %u: link %p index %u", c.slot, c.pin, e.link, e.index);
	}
	aml_kit_unload(t, "\\NPC");
}

// Functions behind a bridge without entries of their own: the pin turns by the device number
// at each bridge on the way up to the host bridge's table; a CardBus card takes its bridge's pin.
static void swizzled_routes(struct ktest *t)
{
	static const struct {
		unsigned int bridge_slot, bridge_class;
		u8 bridge_pin;
		unsigned int slot;
		u8 pin;
		int result;
		u32 index;     // of a fixed entry
		bool link;     // LK1
	} cases[] = {
		{ 1, PCI_CLASS_BRIDGE_PCI, 0, 1, 1, 0, 33, false },  // INTA of slot 1 is the bridge's INTB
		{ 1, PCI_CLASS_BRIDGE_PCI, 0, 0, 2, 0, 33, false },
		{ 1, PCI_CLASS_BRIDGE_PCI, 0, 0, 1, 0, 0, true },
		{ 1, PCI_CLASS_BRIDGE_PCI, 0, 1, 4, 0, 0, true },    // INTD of slot 1 wraps to INTA
		{ 1, PCI_CLASS_BRIDGE_PCI, 0, 2, 4, 0, 33, false },
		{ 7, PCI_CLASS_BRIDGE_CARDBUS, 4, 0, 1, 0, 5000, false },
		{ 7, PCI_CLASS_BRIDGE_CARDBUS, 0, 0, 1, -ENODEV, 0, false },
		{ 5, PCI_CLASS_BRIDGE_PCI, 0, 2, 1, -ENODEV, 0, false },
	};
	struct fake {
		struct device host;
		struct pci_bus root, child;
		struct pci_dev bridge, dev;
	};
	struct acpi_device *rb1;

	if (!load(t))
		return;
	rb1 = adev_of("\\NPC.RB1");
	KTEST_ASSERT(t, rb1);
	for (const auto &c : cases) {
		struct fake *f = (struct fake *)kzalloc(sizeof(*f), GFP_KERNEL);
		struct acpi_prt_entry e = {};

		KTEST_ASSERT(t, f);
		ACPI_COMPANION_SET(&f->host, rb1);
		f->root.bridge = &f->host;
		f->root.number = 0xE0;
		f->bridge.bus = &f->root;
		f->bridge.devfn = PCI_DEVFN(c.bridge_slot, 0);
		f->bridge.class_ = c.bridge_class << 8;
		f->bridge.pin = c.bridge_pin;
		f->bridge.dev.init_name = "fake-bridge";
		f->child.self = &f->bridge;
		f->child.parent = &f->root;
		f->child.bridge = &f->bridge.dev;
		f->child.number = 0xE5;
		f->dev.bus = &f->child;
		f->dev.devfn = PCI_DEVFN(c.slot, 0);
		f->dev.pin = c.pin;
		f->dev.dev.init_name = "fake-function";
		int r = acpi_pci_irq_lookup(&f->dev, c.pin, &e);

		KTEST_EXPECT_MSG(t, r == c.result, "slot %u INT%c behind %u: %d", c.slot,
				 'A' + c.pin - 1, c.bridge_slot, r);
		if (!r && !c.result)
			KTEST_EXPECT_MSG(t, e.id.device == c.bridge_slot && e.id.bus == 0xE0 &&
						    (c.link ? e.link == handle_of("\\NPC.LK1")
							    : !e.link && e.index == c.index),
					 "slot %u INT%c behind %u: slot %u link %p index %u", c.slot,
					 'A' + c.pin - 1, c.bridge_slot, e.id.device, e.link, e.index);
		kfree(f);
	}
	unload(t);
}

KTEST_SUITE(acpi_pci_root, KTEST_CASE(bus_ranges), KTEST_CASE(osc_negotiation),
	    KTEST_CASE(adr_bounds), KTEST_CASE(hotplug_params));
KTEST_SUITE(acpi_pci_link, KTEST_CASE(link_irqs), KTEST_CASE(prt_entries),
	    KTEST_CASE(swizzled_routes));
