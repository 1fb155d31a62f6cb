// Resource conversion beyond what the device-object suite's templates show: extended address
// descriptors, interrupts of the short form under the MADT's overrides, and the filter by
// resource class; then a template with them all through the interpreter (table "res").
#include "internal.h"
#include "../../platform/acpica/aml_kit.h"
#include <asm/acpi.h>
#include <norvo/errno.h>
#include <norvo/ioport.h>
#include <norvo/ktest.h>
#include <norvo/string.h>

AML_TEST_TABLE(res);

#define DISABLED 0x10000000UL
#define WINDOW 0x00200000UL
#define BUS 0x00001000UL

static struct acpi_resource ext_address(u8 rtype, u8 producer, u64 min, u64 max, u64 len,
					u64 offset)
{
	struct acpi_resource r = {};

	r.type = ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64;
	r.data.ext_address64.resource_type = rtype;
	r.data.ext_address64.producer_consumer = producer;
	r.data.ext_address64.min_address_fixed = 1;
	r.data.ext_address64.max_address_fixed = 1;
	r.data.ext_address64.info.mem.write_protect = 1;
	r.data.ext_address64.address.minimum = min;
	r.data.ext_address64.address.maximum = max;
	r.data.ext_address64.address.address_length = len;
	r.data.ext_address64.address.translation_offset = offset;
	return r;
}

static void extended_address_spaces(struct ktest *t)
{
	static const struct {
		u8 rtype, producer;
		u64 min, max, len, offset;
		bool ok;
		resource_size_t start, end;
		unsigned long flags;
		u64 win_offset;
	} cases[] = {
		// A consumer's memory: writeable, its offset ignored.
		{ ACPI_MEMORY_RANGE, ACPI_CONSUMER, 0xFED60000, 0xFED60FFF, 0x1000, 0x100, true,
		  0xFED60000, 0xFED60FFF, RES_FLAG_MEM | 0x1, 0 },
		// A bridge's port window, moved by its offset.
		{ ACPI_IO_RANGE, ACPI_PRODUCER, 0x1000, 0x10FF, 0x100, 0x2000, true, 0x3000, 0x30FF,
		  RES_FLAG_IO | 0x1 | WINDOW, 0x2000 },
		{ ACPI_BUS_NUMBER_RANGE, ACPI_CONSUMER, 0, 0xFF, 0x100, 0, true, 0, 0xFF, BUS, 0 },
		// Empty memory: kept out as disabled; a type no resource has: not converted.
		{ ACPI_MEMORY_RANGE, ACPI_CONSUMER, 0x1000, 0xFFF, 0, 0, false, 0x1000, 0xFFF,
		  RES_FLAG_MEM | 0x1 | DISABLED | RES_FLAG_UNSET, 0 },
		{ 0xC0, ACPI_CONSUMER, 0, 0xFF, 0x100, 0, false, 0, 0, 0, 0 },
	};

	for (const auto &c : cases) {
		struct acpi_resource r = ext_address(c.rtype, c.producer, c.min, c.max, c.len, c.offset);
		struct resource_win win = {};
		bool ok = acpi_dev_resource_ext_address_space(&r, &win);

		KTEST_EXPECT_MSG(t, ok == c.ok && (!c.flags || (win.res.start == c.start &&
								  win.res.end == c.end &&
								  win.res.flags == c.flags &&
								  win.offset == c.win_offset)),
				 "type %u: %d [%#llx-%#llx] %#lx +%#llx", c.rtype, ok,
				 (unsigned long long)win.res.start, (unsigned long long)win.res.end,
				 win.res.flags, (unsigned long long)win.offset);
	}
	// Each converter takes only its own descriptors.
	struct acpi_resource ext = ext_address(ACPI_MEMORY_RANGE, ACPI_CONSUMER, 0, 0xFFF, 0x1000, 0);
	struct resource_win win = {};
	KTEST_EXPECT(t, !acpi_dev_resource_address_space(&ext, &win));
	struct acpi_resource a32 = {};
	a32.type = ACPI_RESOURCE_TYPE_ADDRESS32;
	a32.data.address.address.maximum = 0xFFF;
	a32.data.address.address.address_length = 0x1000;
	KTEST_EXPECT(t, !acpi_dev_resource_ext_address_space(&a32, &win));
	KTEST_EXPECT(t, acpi_dev_resource_address_space(&a32, &win));
}

// QEMU's MADT overrides IRQ 5, 9, 10 and 11 to level, active high (on both chipsets); the
// short IRQ form cannot say so and takes the override, the extended form is believed.
static void interrupt_overrides(struct ktest *t)
{
	bool ioapic = acpi_irq_model == ACPI_IRQ_MODEL_IOAPIC;
	struct acpi_resource irq = {};
	struct resource res;

	irq.type = ACPI_RESOURCE_TYPE_IRQ;
	irq.data.irq.triggering = ACPI_EDGE_SENSITIVE;
	irq.data.irq.polarity = ACPI_ACTIVE_HIGH;
	irq.data.irq.interrupt_count = 3;
	irq.data.irq.interrupts[0] = 9;
	irq.data.irq.interrupts[1] = 7;
	irq.data.irq.interrupts[2] = 2;

	KTEST_EXPECT(t, acpi_dev_resource_interrupt(&irq, 0, &res));
	KTEST_EXPECT_EQ(t, res.start, 9u);
	KTEST_EXPECT_EQ(t, res.flags, RES_FLAG_IRQ | (ioapic ? 0x4UL : 0x1UL));
	// No override for 7: the template's edge stands.
	KTEST_EXPECT(t, acpi_dev_resource_interrupt(&irq, 1, &res));
	KTEST_EXPECT_EQ(t, res.start, 7u);
	KTEST_EXPECT_EQ(t, res.flags, RES_FLAG_IRQ | 0x1UL);
	// The cascade is never registered; an index past the list gives nothing.
	KTEST_EXPECT(t, acpi_dev_resource_interrupt(&irq, 2, &res));
	KTEST_EXPECT_EQ(t, res.flags, RES_FLAG_IRQ | DISABLED | RES_FLAG_UNSET);
	KTEST_EXPECT(t, !acpi_dev_resource_interrupt(&irq, 3, &res));
	KTEST_EXPECT_EQ(t, res.flags, RES_FLAG_IRQ | DISABLED | RES_FLAG_UNSET);

	u8 buf[sizeof(struct acpi_resource) + 8] = {};
	struct acpi_resource *ext = (struct acpi_resource *)buf;
	ext->type = ACPI_RESOURCE_TYPE_EXTENDED_IRQ;
	ext->data.extended_irq.triggering = ACPI_LEVEL_SENSITIVE;
	ext->data.extended_irq.polarity = ACPI_ACTIVE_HIGH;
	ext->data.extended_irq.sharable = ACPI_SHARED;
	ext->data.extended_irq.interrupt_count = 1;
	ext->data.extended_irq.interrupts[0] = 9;
	KTEST_EXPECT(t, acpi_dev_resource_interrupt(ext, 0, &res));
	KTEST_EXPECT_EQ(t, res.start, 9u);
	KTEST_EXPECT_EQ(t, res.flags, RES_FLAG_IRQ | 0x4UL | 0x10UL);
	// The extended form is taken at its word even against the override: the IO-APIC pin,
	// already level for the SCI, refuses an edge, and the interrupt is kept out.
	ext->data.extended_irq.triggering = ACPI_EDGE_SENSITIVE;
	KTEST_EXPECT(t, acpi_dev_resource_interrupt(ext, 0, &res));
	KTEST_EXPECT_EQ(t, res.start, 9u);
	if (ioapic)
		KTEST_EXPECT_EQ(t, res.flags, RES_FLAG_IRQ | DISABLED | RES_FLAG_UNSET);
	else
		KTEST_EXPECT_EQ(t, res.flags, RES_FLAG_IRQ | 0x1UL | 0x10UL);
}

static void filter_by_class(struct ktest *t)
{
	static const struct {
		u32 type;
		u8 space; // address descriptors
		unsigned long keep_with;
	} cases[] = {
		{ ACPI_RESOURCE_TYPE_MEMORY24, 0, RES_FLAG_MEM },
		{ ACPI_RESOURCE_TYPE_FIXED_MEMORY32, 0, RES_FLAG_MEM },
		{ ACPI_RESOURCE_TYPE_FIXED_IO, 0, RES_FLAG_IO },
		{ ACPI_RESOURCE_TYPE_EXTENDED_IRQ, 0, RES_FLAG_IRQ },
		{ ACPI_RESOURCE_TYPE_FIXED_DMA, 0, 0x800 },
		{ ACPI_RESOURCE_TYPE_ADDRESS16, ACPI_IO_RANGE, RES_FLAG_IO },
		{ ACPI_RESOURCE_TYPE_ADDRESS64, ACPI_BUS_NUMBER_RANGE, BUS },
		{ ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64, ACPI_MEMORY_RANGE, RES_FLAG_MEM },
	};
	static const unsigned long classes[] = { RES_FLAG_MEM, RES_FLAG_IO, RES_FLAG_IRQ, 0x800, BUS };

	for (const auto &c : cases) {
		struct acpi_resource r = {};

		r.type = c.type;
		if (c.type == ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64)
			r.data.ext_address64.resource_type = c.space;
		else
			r.data.address.resource_type = c.space;
		for (unsigned long cls : classes)
			KTEST_EXPECT_MSG(t, acpi_dev_filter_resource_type(&r, cls) ==
						    (cls == c.keep_with ? 0 : 1),
					 "type %u space %u class %#lx", c.type, c.space, cls);
	}
	// A register is a port or memory; an address space of no known kind and a descriptor of
	// no class are skipped whatever is asked for.
	struct acpi_resource r = {};
	r.type = ACPI_RESOURCE_TYPE_GENERIC_REGISTER;
	KTEST_EXPECT_EQ(t, acpi_dev_filter_resource_type(&r, RES_FLAG_MEM), 0);
	KTEST_EXPECT_EQ(t, acpi_dev_filter_resource_type(&r, RES_FLAG_IRQ), 1);
	r.type = ACPI_RESOURCE_TYPE_ADDRESS32;
	r.data.address.resource_type = 0xC0;
	KTEST_EXPECT_EQ(t, acpi_dev_filter_resource_type(&r, ~0UL), 1);
	r.type = ACPI_RESOURCE_TYPE_END_TAG;
	KTEST_EXPECT_EQ(t, acpi_dev_filter_resource_type(&r, ~0UL), 1);
}

// The filter as a driver uses it, over a template the interpreter decodes.
static int only_memory(struct acpi_resource *ares, void *)
{
	return acpi_dev_filter_resource_type(ares, RES_FLAG_MEM);
}

static void template_through_the_interpreter(struct ktest *t)
{
	acpi_handle h;
	struct acpi_device *adev;

	if (acpi_scan_init() == -EBUSY)
		KTEST_EXPECT_EQ(t, acpi_sysfs_init(), 0);
	KTEST_ASSERT(t, aml_kit_load(t, aml_res));
	KTEST_ASSERT(t, acpi_get_handle(NULL, "\\NVR0", &h) == AE_OK);
	acpi_scan_lock_acquire();
	KTEST_EXPECT_EQ(t, acpi_bus_scan(h), 0);
	acpi_scan_lock_release();
	KTEST_ASSERT(t, acpi_get_handle(NULL, "\\NVR0.XCRS", &h) == AE_OK);
	KTEST_ASSERT(t, !acpi_bus_get_device(h, &adev));

	bool ioapic = acpi_irq_model == ACPI_IRQ_MODEL_IOAPIC;
	static const struct {
		resource_size_t start, end;
		unsigned long flags;
		resource_size_t offset;
	} want[] = {
		{ 0xFED60000, 0xFED60FFF, RES_FLAG_MEM | 0x1, 0 },
		{ 0x30, 0x3F, BUS | WINDOW, 0x20 },
		{ 9, 9, RES_FLAG_IRQ, 0 }, // edge, high in the template; the override's when there is one
	};
	LIST_HEAD(list);
	int n = acpi_dev_get_resources(adev, &list, NULL, NULL);
	KTEST_EXPECT_EQ(t, n, (int)ARRAY_SIZE(want));
	size_t i = 0;
	struct resource_entry *e;
	list_for_each_entry(e, &list, node) {
		if (i >= ARRAY_SIZE(want))
			break;
		unsigned long flags = want[i].flags;
		if (flags == RES_FLAG_IRQ)
			flags |= ioapic ? 0x4 : 0x1;
		KTEST_EXPECT_MSG(t, e->res->start == want[i].start && e->res->end == want[i].end &&
					    e->res->flags == flags && e->offset == want[i].offset,
				 "entry %u: [%#llx-%#llx] %#lx +%#llx", (unsigned int)i,
				 (unsigned long long)e->res->start, (unsigned long long)e->res->end,
				 e->res->flags, (unsigned long long)e->offset);
		i++;
	}
	acpi_dev_free_resource_list(&list);
	INIT_LIST_HEAD(&list);
	KTEST_EXPECT_EQ(t, acpi_dev_get_resources(adev, &list, only_memory, NULL), 1);
	acpi_dev_free_resource_list(&list);
	KTEST_EXPECT(t, !acpi_unload_parent_table(h));
	acpi_scan_flush_removals();
}

KTEST_SUITE(acpi_resource, KTEST_CASE(extended_address_spaces), KTEST_CASE(interrupt_overrides),
	    KTEST_CASE(filter_by_class), KTEST_CASE(template_through_the_interpreter));
