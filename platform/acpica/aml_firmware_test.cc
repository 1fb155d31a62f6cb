// The firmware's own definition blocks as start-up loaded them: the devices every PC of this
// kind has are found and evaluated.
#include "aml_kit.h"
#include <acpi/acrestyp.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/cpumask.h>
#include <asm/io.h>
#include "../acpi/poweroff.h"
#include <norvo/acpi.h>

// Walks the namespace, tallies what it finds in one struct found and compares the tallies with
// what a PC of this kind should have. The walk's callback passes devices and processors to visit,
// which counts them and evaluates the resources of those present. The walk has to come first,
// because the later check of the serial port's resources uses the handle saved in com1. The sleep
// package and the interrupt routing are then evaluated by path, each into a buffer allocated by
// the call and freed here.
struct found {
	int processors;
	int pci_roots;
	int com;
	int rtc;
	int keyboard;
	int present;
	int crs_ok;
	int failures;
	acpi_handle com1;
};

// A match on a compatible ID counts too: a PCI Express root with _HID PNP0A08 and _CID PNP0A03 is
// still found as PNP0A03.
static bool hid_is(const struct acpi_device_info *info, const char *id)
{
	if ((info->valid & ACPI_VALID_HID) && !strcmp(info->hardware_id.string, id))
		return true;
	for (u32 i = 0; i < info->compatible_id_list.count; i++)
		if (!strcmp(info->compatible_id_list.ids[i].string, id))
			return true;
	return false;
}

// Every device and processor: identified, its _STA read and, when present, its _CRS.
static acpi_status visit(acpi_handle h, u32, void *ctx, void **)
{
	struct found *f = (struct found *)ctx;
	struct acpi_device_info *info;
	struct acpi_buffer b = { ACPI_ALLOCATE_BUFFER, NULL };
	acpi_handle crs;

	// An error is counted and AE_OK returned, so one bad object does not end the walk.
	if (acpi_get_object_info(h, &info)) {
		f->failures++;
		return AE_OK;
	}
	if (info->type == ACPI_TYPE_PROCESSOR || hid_is(info, "ACPI0007"))
		f->processors++;
	if (hid_is(info, "PNP0A03"))
		f->pci_roots++;
	// The post-increment runs only on a match and gives the old count, so com1 is set at 0, for
	// the first port met, and later ports only raise the count.
	if (hid_is(info, "PNP0501") && !f->com++)
		f->com1 = h;
	if (hid_is(info, "PNP0B00"))
		f->rtc++;
	if (hid_is(info, "PNP0303"))
		f->keyboard++;
	// Read out before info is freed, so that one kfree serves both the absent and the present
	// path.
	bool present = info->current_status & ACPI_STA_DEVICE_PRESENT;
	kfree(info);
	if (!present)
		return AE_OK;
	f->present++;
	// A device without _CRS counts neither as a success nor as a failure.
	if (acpi_get_handle(h, "_CRS", &crs) == AE_OK) {
		// The end tag is 0x79 and a checksum byte, so the tag sits second from last: index 8 of a
		// 10-byte template.
		acpi_status s = acpi_evaluate_object(h, "_CRS", NULL, &b);
		const union acpi_object *o = (const union acpi_object *)b.pointer;
		// A resource template ends with its end tag.
		if (!s && o && o->type == ACPI_TYPE_BUFFER && o->buffer.length >= 2 &&
		    o->buffer.pointer[o->buffer.length - 2] == 0x79)
			f->crs_ok++;
		else
			f->failures++;
		kfree(b.pointer);
	}
	return AE_OK;
}

static void firmware_tables_load_and_evaluate(struct ktest *t)
{
	struct found f = {};
	acpi_handle h;

	// Start-up loaded the firmware's DSDT (and SSDTs) into the namespace the kernel uses.
	KTEST_ASSERT(t, !acpi_disabled && acpi_gbl_namespace_loaded);
	KTEST_EXPECT(t, acpi_get_handle(NULL, "\\_SB.PCI0", &h) == AE_OK);
	// One type argument cannot select both devices and processors, so the walk takes every type
	// and the callback filters.
	KTEST_EXPECT_EQ(t, acpi_walk_namespace(ACPI_TYPE_ANY, ACPI_ROOT_OBJECT, ACPI_UINT32_MAX,
					       [](acpi_handle h, u32 l, void *c, void **r) {
						       acpi_object_type type;
						       if (acpi_get_type(h, &type) ||
							   (type != ACPI_TYPE_DEVICE &&
							    type != ACPI_TYPE_PROCESSOR))
							       return (acpi_status)AE_OK;
						       return visit(h, l, c, r);
					       },
					       NULL, &f, NULL),
			AE_OK);
	printk("aml_firmware: %d processors, %d PCI roots, %d serial, %d RTC, %d keyboard, %d present, %d _CRS\n",
	       f.processors, f.pci_roots, f.com, f.rtc, f.keyboard, f.present, f.crs_ok);
	KTEST_EXPECT_EQ(t, f.failures, 0);
	KTEST_EXPECT_GE(t, f.processors, (int)num_possible_cpus());
	KTEST_EXPECT_EQ(t, f.pci_roots, 1);
	KTEST_EXPECT_GE(t, f.com, 1);
	KTEST_EXPECT_EQ(t, f.rtc, 1);
	KTEST_EXPECT_EQ(t, f.keyboard, 1);
	KTEST_EXPECT_GE(t, f.crs_ok, 4);
	// The first serial port's resources, decoded: its ports and its interrupt.
	struct com_res {
		u32 io, io_len, irq, end;
	} com = {};
	KTEST_EXPECT_EQ(t, acpi_walk_resources(f.com1, "_CRS",
					       [](struct acpi_resource *r, void *ctx) {
						       struct com_res *c = (struct com_res *)ctx;
						       if (r->type == ACPI_RESOURCE_TYPE_IO) {
							       c->io = r->data.io.minimum;
							       c->io_len = r->data.io.address_length;
						       } else if (r->type == ACPI_RESOURCE_TYPE_IRQ &&
								  r->data.irq.interrupt_count) {
							       c->irq = r->data.irq.interrupts[0];
						       } else if (r->type == ACPI_RESOURCE_TYPE_END_TAG) {
							       c->end++;
						       }
						       return (acpi_status)AE_OK;
					       },
					       &com),
			AE_OK);
	// The standard PC assignment of the first serial port; end == 1 also shows that the walk
	// reached the end tag, and just once.
	KTEST_EXPECT(t, com.io == 0x3f8 && com.io_len == 8 && com.irq == 4 && com.end == 1);
	// The sleep package the power-off code reads, now through the interpreter.
	struct acpi_buffer b = { ACPI_ALLOCATE_BUFFER, NULL };
	KTEST_EXPECT_EQ(t, acpi_evaluate_object_typed(NULL, "\\_S5", NULL, &b, ACPI_TYPE_PACKAGE),
			AE_OK);
	const union acpi_object *s5 = (const union acpi_object *)b.pointer;
	KTEST_EXPECT(t, s5 && s5->package.count >= 1 &&
			       s5->package.elements[0].integer.value == acpi_s5_state.typ_a);
	kfree(b.pointer);

	// The PCI root's interrupt routing: four-element entries whose source names a link device
	// (or is 0 for a global interrupt).
	b = { ACPI_ALLOCATE_BUFFER, NULL };
	// b was set up afresh because the previous evaluation left its own length and a freed pointer
	// there.
	KTEST_EXPECT_EQ(t, acpi_evaluate_object_typed(NULL, "\\_SB.PCI0._PRT", NULL, &b,
						      ACPI_TYPE_PACKAGE),
			AE_OK);
	const union acpi_object *prt = (const union acpi_object *)b.pointer;
	int links = 0, bad = 0;
	for (u32 i = 0; prt && i < prt->package.count; i++) {
		const union acpi_object *e = &prt->package.elements[i];
		acpi_object_type type;
		if (e->type != ACPI_TYPE_PACKAGE || e->package.count != 4) {
			bad++;
			continue;
		}
		// An entry holds address, pin, source and source index, in that order. A reference to
		// anything but a device falls through to bad.
		const union acpi_object *src = &e->package.elements[2];
		if (src->type == ACPI_TYPE_LOCAL_REFERENCE && !acpi_get_type(src->reference.handle, &type) &&
		    type == ACPI_TYPE_DEVICE)
			links++;
		else if (src->type != ACPI_TYPE_INTEGER)
			bad++;
	}
	// With a NULL prt the loop is skipped and bad stays 0, so this check has to catch it.
	KTEST_EXPECT(t, prt && prt->package.count >= 4);
	KTEST_EXPECT_EQ(t, bad, 0);
	KTEST_EXPECT_GE(t, links, 4);
	kfree(b.pointer);
}

KTEST_SUITE(aml_firmware, KTEST_CASE(firmware_tables_load_and_evaluate));
