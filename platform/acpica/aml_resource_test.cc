// Resource templates decoded: every descriptor kind the PC's firmware writes, their flags and
// values, and templates that are cut short, too short or of an unknown kind.
#include "aml_kit.h"
#include "aml.h"
#include <norvo/string.h>

struct res_log {
	int n;
	u32 types[16];
	struct acpi_resource copies[16];
	char source[8];
	u32 ext_irq;
	int stop_after; // AE_CTRL_TERMINATE after this many, 0: never
};

static acpi_status log_resource(struct acpi_resource *r, void *ctx)
{
	struct res_log *l = (struct res_log *)ctx;

	if (l->n < 16) {
		l->types[l->n] = r->type;
		memcpy(&l->copies[l->n], r, sizeof(*r));
		l->n++;
	}
	if (r->type == ACPI_RESOURCE_TYPE_EXTENDED_IRQ) {
		l->ext_irq = r->data.extended_irq.interrupts[0];
		if (r->data.extended_irq.resource_source.string_ptr)
			strlcpy(l->source, r->data.extended_irq.resource_source.string_ptr,
				sizeof(l->source));
	}
	return l->stop_after && l->n == l->stop_after ? AE_CTRL_TERMINATE : AE_OK;
}

static const u8 every_kind[] = {
	0x47, 0x01, 0xf8, 0x03, 0xf8, 0x03, 0x01, 0x08,       // IO 0x3f8, 8 ports, 16-bit decode
	0x23, 0x10, 0x00, 0x19,                               // IRQ 4: edge, active low, shared
	0x22, 0x01, 0x00,                                     // IRQNoFlags 0
	0x2a, 0x04, 0x06,                                     // DMA 2, bus master
	0x4b, 0x60, 0x00, 0x01,                               // FixedIO 0x60
	0x86, 0x09, 0x00, 0x01, 0x00, 0x00, 0xd0, 0xfe, 0x00, 0x04, 0x00, 0x00, // Memory32Fixed
	0x87, 0x17, 0x00, 0x00, 0x0c, 0x03,                   // DWordMemory, fixed, cacheable RW
	0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0xff, 0xff, 0xbf, 0xfe,
	0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xc0, 0xf6,
	0x88, 0x0d, 0x00, 0x02, 0x0c, 0x00,                   // WordBusNumber 0-0xff
	0x00, 0x00, 0x00, 0x00, 0xff, 0x00, 0x00, 0x00, 0x00, 0x01,
	0x8a, 0x2b, 0x00, 0x00, 0x0c, 0x03,                   // QWordMemory above 4 GB
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 1, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,
	0x89, 0x0b, 0x00, 0x0b, 0x01, 0x05, 0x00, 0x00, 0x00, 0x00, 'L', 'N', 'K', 0x00, // ExtIRQ 5
	0x79, 0x00,                                           // end tag
};

static void every_descriptor_kind(struct ktest *t)
{
	static const u32 want[] = {
		ACPI_RESOURCE_TYPE_IO, ACPI_RESOURCE_TYPE_IRQ, ACPI_RESOURCE_TYPE_IRQ,
		ACPI_RESOURCE_TYPE_DMA, ACPI_RESOURCE_TYPE_FIXED_IO,
		ACPI_RESOURCE_TYPE_FIXED_MEMORY32, ACPI_RESOURCE_TYPE_ADDRESS32,
		ACPI_RESOURCE_TYPE_ADDRESS16, ACPI_RESOURCE_TYPE_ADDRESS64,
		ACPI_RESOURCE_TYPE_EXTENDED_IRQ, ACPI_RESOURCE_TYPE_END_TAG,
	};
	static struct res_log l;

	memset(&l, 0, sizeof(l));
	KTEST_EXPECT_EQ(t, aml_walk_template(every_kind, sizeof(every_kind), log_resource, &l), AE_OK);
	KTEST_ASSERT(t, l.n == (int)ARRAY_SIZE(want));
	KTEST_EXPECT_MEMEQ(t, l.types, want, sizeof(want));
	const union acpi_resource_data *d = &l.copies[0].data;
	KTEST_EXPECT(t, d->io.io_decode == 1 && d->io.minimum == 0x3f8 && d->io.maximum == 0x3f8 &&
			       d->io.alignment == 1 && d->io.address_length == 8);
	d = &l.copies[1].data;
	KTEST_EXPECT(t, d->irq.interrupt_count == 1 && d->irq.interrupts[0] == 4 &&
			       d->irq.triggering == ACPI_EDGE_SENSITIVE &&
			       d->irq.polarity == ACPI_ACTIVE_LOW && d->irq.sharable == ACPI_SHARED);
	d = &l.copies[2].data;
	KTEST_EXPECT(t, d->irq.interrupt_count == 1 && d->irq.interrupts[0] == 0 &&
			       d->irq.triggering == ACPI_EDGE_SENSITIVE &&
			       d->irq.polarity == ACPI_ACTIVE_HIGH);
	d = &l.copies[3].data;
	KTEST_EXPECT(t, d->dma.channel_count == 1 && d->dma.channels[0] == 2 &&
			       d->dma.bus_master == 1 && d->dma.transfer == 2);
	d = &l.copies[4].data;
	KTEST_EXPECT(t, d->fixed_io.address == 0x60 && d->fixed_io.address_length == 1);
	d = &l.copies[5].data;
	KTEST_EXPECT(t, d->fixed_memory32.write_protect == 1 &&
			       d->fixed_memory32.address == 0xfed00000 &&
			       d->fixed_memory32.address_length == 0x400);
	d = &l.copies[6].data;
	KTEST_EXPECT(t, d->address.resource_type == ACPI_MEMORY_RANGE &&
			       d->address.producer_consumer == ACPI_PRODUCER &&
			       d->address.min_address_fixed && d->address.max_address_fixed &&
			       d->address.info.mem.write_protect == 1 && d->address.info.mem.caching == 1 &&
			       d->address.address.minimum == 0x08000000 &&
			       d->address.address.maximum == 0xfebfffff &&
			       d->address.address.address_length == 0xf6c00000);
	d = &l.copies[7].data;
	KTEST_EXPECT(t, d->address.resource_type == ACPI_BUS_NUMBER_RANGE &&
			       d->address.address.minimum == 0 && d->address.address.maximum == 0xff &&
			       d->address.address.address_length == 0x100);
	d = &l.copies[8].data;
	KTEST_EXPECT(t, d->address.address.minimum == 0x100000000ull &&
			       d->address.address.maximum == 0x1ffffffffull &&
			       d->address.address.address_length == 0x100000000ull);
	KTEST_EXPECT_EQ(t, l.ext_irq, 5);
	KTEST_EXPECT_STREQ(t, l.source, "LNK");
	d = &l.copies[9].data;
	KTEST_EXPECT(t, d->extended_irq.producer_consumer == ACPI_CONSUMER &&
			       d->extended_irq.triggering == ACPI_EDGE_SENSITIVE &&
			       d->extended_irq.polarity == ACPI_ACTIVE_HIGH &&
			       d->extended_irq.sharable == ACPI_SHARED);
	for (int i = 0; i < l.n; i++)
		KTEST_EXPECT_MSG(t, l.copies[i].length >= sizeof(struct acpi_resource) &&
					    l.copies[i].length % 8 == 0,
				 "record %d: length %u", i, l.copies[i].length);
	// The callback may end the walk early.
	memset(&l, 0, sizeof(l));
	l.stop_after = 2;
	KTEST_EXPECT_EQ(t, aml_walk_template(every_kind, sizeof(every_kind), log_resource, &l), AE_OK);
	KTEST_EXPECT_EQ(t, l.n, 2);
}

static void malformed_templates(struct ktest *t)
{
	static const struct {
		const char *what;
		const char *bytes;
		u32 len;
		acpi_status status;
	} cases[] = {
		{ "no end tag", "\x47\x01\xf8\x03\xf8\x03\x01\x08", 8, AE_AML_NO_RESOURCE_END_TAG },
		{ "past the end", "\x87\x17\x00\x00\x0c", 5, AE_AML_BAD_RESOURCE_LENGTH },
		{ "large header cut", "\x86", 1, AE_AML_BAD_RESOURCE_LENGTH },
		{ "IO too short", "\x45\x01\xf8\x03\xf8\x03\x79\x00", 8, AE_AML_BAD_RESOURCE_LENGTH },
		{ "interrupt list too long", "\x89\x06\x00\x01\x05\x00\x00\x00\x00\x79\x00", 11,
		  AE_AML_BAD_RESOURCE_LENGTH },
		{ "unknown kind", "\x8c\x02\x00\x00\x00\x79\x00", 7, AE_AML_INVALID_RESOURCE_TYPE },
		{ "empty", "", 0, AE_AML_NO_RESOURCE_END_TAG },
	};
	static struct res_log l;

	for (const auto &c : cases) {
		memset(&l, 0, sizeof(l));
		acpi_status s = aml_walk_template((const u8 *)c.bytes, c.len, log_resource, &l);
		KTEST_EXPECT_MSG(t, s == c.status, "%s: %s", c.what, acpi_format_exception(s));
	}
}

KTEST_SUITE(aml_resources, KTEST_CASE(every_descriptor_kind), KTEST_CASE(malformed_templates));
