// Resource templates decoded: every descriptor kind the PC's firmware writes, their flags and
// values, and templates that are cut short, too short or of an unknown kind. Records encoded
// back: every kind gives its template again, and records that do not fit their descriptor or
// their buffer are refused.
#include "aml_kit.h"
#include "aml.h"
#include <norvo/string.h>
#include <norvo/slab.h>

// Decodes resource templates into records and encodes records into templates, checking each way
// alone and then one against the other. aml_walk_template hands each record to a callback:
// log_resource keeps a summary in res_log for the field checks, while copy_resource packs whole
// records into res_copy, the form aml_encode_template takes. The refusal and interrupt cases build
// such records by hand. The logs are static and keep their contents between runs, so they are
// cleared before each walk.
struct res_log {
	int n;
	u32 types[16];
	// Only the fixed part of each record. What follows it is not copied, so the interrupt number
	// and the source name are saved separately below.
	struct acpi_resource copies[16];
	char source[8];
	u32 ext_irq;
	int stop_after; // AE_CTRL_TERMINATE after this many, 0: never
};

// Stores up to 16 records; later ones are not kept and n stays at 16. The fixed-size copy needs
// each record to be at least a struct acpi_resource long, which every_descriptor_kind checks.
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
	// Compared after counting, so a stop_after of 2 ends the walk with two records logged.
	return l->stop_after && l->n == l->stop_after ? AE_CTRL_TERMINATE : AE_OK;
}

// Used in both directions: every_descriptor_kind expects one entry in want per descriptor, in this
// order, and templates_round_trip expects the encoder to give back the same bytes. A descriptor
// added here needs an entry there and has to be in the form the encoder chooses.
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
	// The checks below pick records by position, so a wrong count has to end the case here.
	KTEST_ASSERT(t, l.n == (int)ARRAY_SIZE(want));
	KTEST_EXPECT_MEMEQ(t, l.types, want, sizeof(want));
	const union acpi_resource_data *d = &l.copies[0].data;
	KTEST_EXPECT(t, d->io.io_decode == 1 && d->io.minimum == 0x3f8 && d->io.maximum == 0x3f8 &&
			       d->io.alignment == 1 && d->io.address_length == 8);
	d = &l.copies[1].data;
	KTEST_EXPECT(t, d->irq.interrupt_count == 1 && d->irq.interrupts[0] == 4 &&
			       d->irq.triggering == ACPI_EDGE_SENSITIVE &&
			       d->irq.polarity == ACPI_ACTIVE_LOW && d->irq.sharable == ACPI_SHARED);
	// This form carries no flags, so the decoder has to fill in edge and active high by itself.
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
	// Length and limits agree: 0xfebfffff - 0x08000000 + 1 is 0xf6c00000.
	d = &l.copies[6].data;
	KTEST_EXPECT(t, d->address.resource_type == ACPI_MEMORY_RANGE &&
			       d->address.producer_consumer == ACPI_PRODUCER &&
			       d->address.min_address_fixed && d->address.max_address_fixed &&
			       d->address.info.mem.write_protect == 1 && d->address.info.mem.caching == 1 &&
			       d->address.address.minimum == 0x08000000 &&
			       d->address.address.maximum == 0xfebfffff &&
			       d->address.address.address_length == 0xf6c00000);
	d = &l.copies[7].data;
	// Both ends count, so 0 to 0xff is 0x100 buses.
	KTEST_EXPECT(t, d->address.resource_type == ACPI_BUS_NUMBER_RANGE &&
			       d->address.address.minimum == 0 && d->address.address.maximum == 0xff &&
			       d->address.address.address_length == 0x100);
	d = &l.copies[8].data;
	// None of the three values fits into 32 bits, so a decoder that dropped the upper half would
	// fail here.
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
	// Records are placed one after the other, so each length is also the step to the next one, and
	// a multiple of 8 keeps that one aligned.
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

// The first case is the I/O descriptor of every_kind on its own: the input ends between two
// descriptors, so what is missing is the end tag. Input that ends inside a descriptor is a length
// error instead. Empty input counts as the former.
static void malformed_templates(struct ktest *t)
{
	static const struct {
		const char *what;
		const char *bytes;
		// Given separately because the bytes contain zeros, at which strlen would stop.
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

// ---- encoding ----

// The decoded records of a walk, whole and one after the other, as _SRS's caller hands them.
struct res_copy {
	u8 buf[2048];
	u32 len;
	// Needed because stopping the walk makes it return AE_OK: without the flag a shortened copy
	// would look complete.
	bool overflow;
};

static acpi_status copy_resource(struct acpi_resource *r, void *ctx)
{
	struct res_copy *c = (struct res_copy *)ctx;

	// Written as a subtraction from the space left, which cannot go below zero while len stays
	// within buf.
	if (r->length > sizeof(c->buf) - c->len) {
		c->overflow = true;
		return AE_CTRL_TERMINATE;
	}
	struct acpi_resource *copy = (struct acpi_resource *)(c->buf + c->len);
	// Extended interrupts and the address kinds are the ones with a source here. The range test
	// relies on the three address types being numbered in sequence.
	struct acpi_resource_source *src =
		r->type == ACPI_RESOURCE_TYPE_EXTENDED_IRQ ? &copy->data.extended_irq.resource_source
		: r->type >= ACPI_RESOURCE_TYPE_ADDRESS16 && r->type <= ACPI_RESOURCE_TYPE_ADDRESS64
			? &copy->data.address.resource_source
			: NULL;

	// The full length, unlike the copy in log_resource, since the encoder also needs what follows
	// the fixed part.
	memcpy(copy, r, r->length);
	// A source's name lies inside the record: the copy's pointer must name the copy's.
	if (src && src->string_ptr)
		src->string_ptr = (char *)copy + (src->string_ptr - (char *)r);
	c->len += r->length;
	return AE_OK;
}

// The kinds every_kind leaves out, vendor data of both lengths among them (the long one HP's
// CCSR range: the identifier, a start and a length).
static const u8 other_kinds[] = {
	0x30,                                                 // StartDependentFnNoPri
	0x31, 0x06,                                           // StartDependentFn(2, 1)
	0x81, 0x09, 0x00, 0x01, 0x00, 0x0c, 0x00, 0x0f, 0x00, 0x01, 0x00, 0x04, // Memory24
	0x38,                                                 // EndDependentFn
	0x85, 0x11, 0x00, 0x00, 0x00, 0x00, 0x0e, 0x00, 0x00, 0xff, 0x0f, 0x00, 0x00, 0x01, 0x00,
	0x00, 0x00, 0x00, 0x10, 0x00,                         // Memory32
	0x82, 0x0c, 0x00, 0x01, 0x08, 0x00, 0x01, 0xb2, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
	0x00,                                                 // Register (I/O 0xb2)
	0x72, 0xaa, 0x55,                                     // VendorShort, 2 bytes
	0x84, 0x21, 0x00, 0x02, 0xf9, 0xad, 0xe9, 0x69, 0x4f, 0x92, 0x5f, 0xab, 0xf6, 0x4a, 0x24,
	0xd2, 0x01, 0x37, 0x0e, 0xad, 0x00, 0x00, 0x00, 0xfe, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
	0x10, 0x00, 0x00, 0x00, 0x00, 0x00,                   // VendorLong, 33 bytes
	0x8b, 0x35, 0x00, 0x01, 0x0d, 0x21, 0x01, 0x00,       // ExtendedIO, revision 1
	0, 0, 0, 0, 0, 0, 0, 0,  0x00, 0x10, 0, 0, 0, 0, 0, 0,  0xff, 0x1f, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0,  0x00, 0x10, 0, 0, 0, 0, 0, 0,  0x07, 0, 0, 0, 0, 0, 0, 0,
	0x79, 0x00,
};

// Decodes a template, encodes the records and compares the bytes. A mistake made alike in both
// directions would pass, which is why the field checks above are needed too.
static void templates_round_trip(struct ktest *t)
{
	static const struct {
		const char *what;
		const u8 *bytes;
		u32 len;
	} cases[] = {
		{ "every kind", every_kind, sizeof(every_kind) },
		{ "other kinds", other_kinds, sizeof(other_kinds) },
	};
	static struct res_copy c;

	for (const auto &k : cases) {
		// Starts as NULL so that the checks and the kfree below hold when encoding fails and sets
		// nothing.
		u8 *out = NULL;
		u32 n = 0;

		memset(&c, 0, sizeof(c));
		KTEST_EXPECT_EQ(t, aml_walk_template(k.bytes, k.len, copy_resource, &c), AE_OK);
		KTEST_EXPECT(t, !c.overflow);
		KTEST_EXPECT_EQ(t, aml_encode_template(c.buf, c.len, &out, &n), AE_OK);
		// The length is checked before the bytes, so that the comparison does not run past the
		// shorter of the two.
		KTEST_EXPECT_MSG(t, out && n == k.len, "%s: %u bytes", k.what, n);
		if (out && n == k.len)
			KTEST_EXPECT_MSG(t, !memcmp(out, k.bytes, n), "%s", k.what);
		kfree(out);
	}
	// The long vendor record is decoded whole (c holds other_kinds' records).
	const struct acpi_resource *v = NULL;
	// Each record's own length leads to the next.
	for (u32 off = 0; off < c.len; off += ((const struct acpi_resource *)(c.buf + off))->length) {
		const struct acpi_resource *r = (const struct acpi_resource *)(c.buf + off);

		// More than 8 bytes picks the long record; the short one has 2.
		if (r->type == ACPI_RESOURCE_TYPE_VENDOR && r->data.vendor.byte_length > 8)
			v = r;
	}
	KTEST_ASSERT(t, v);
	KTEST_EXPECT_EQ(t, v->data.vendor.byte_length, 33);
	// The descriptors before it take 1 + 2 + 12 + 1 + 20 + 15 + 3 = 54 bytes and its own header 3,
	// so the data starts at 57. A change to anything ahead of it in other_kinds moves this offset.
	KTEST_EXPECT_MEMEQ(t, v->data.vendor.byte_data, other_kinds + 57, 33);
}

// Starts each case from a valid pair, one record and an end tag, and spoils a single thing, so
// that the status can only be due to that. The values lie just past the limit where there is one.
static void encoding_refusals(struct ktest *t)
{
	// Selects the change made in the switch, as the record cannot be written as a constant in the
	// table.
	enum { IRQ16, DMA8, WORD_WIDE, DWORD_WIDE, FIXED_IO_WIDE, EXT_IRQ_OUTSIDE, VENDOR_OUTSIDE,
	       UNKNOWN, SHORT_RECORD, NO_END_TAG };
	static const struct {
		const char *what;
		int kind;
		acpi_status status;
	} cases[] = {
		{ "IRQ 16 in the short form", IRQ16, AE_AML_BAD_RESOURCE_VALUE },
		{ "DMA channel 8", DMA8, AE_AML_BAD_RESOURCE_VALUE },
		{ "word range above 16 bits", WORD_WIDE, AE_AML_BAD_RESOURCE_VALUE },
		{ "dword length above 32 bits", DWORD_WIDE, AE_AML_BAD_RESOURCE_VALUE },
		{ "fixed I/O above 10 bits", FIXED_IO_WIDE, AE_AML_BAD_RESOURCE_VALUE },
		{ "interrupt numbers past the record", EXT_IRQ_OUTSIDE, AE_AML_BAD_RESOURCE_LENGTH },
		{ "vendor bytes past the record", VENDOR_OUTSIDE, AE_AML_BAD_RESOURCE_LENGTH },
		{ "serial bus", UNKNOWN, AE_AML_INVALID_RESOURCE_TYPE },
		{ "record shorter than its header", SHORT_RECORD, AE_AML_BAD_RESOURCE_LENGTH },
		{ "no end tag", NO_END_TAG, AE_AML_NO_RESOURCE_END_TAG },
	};
	// One record and the end tag, sized as the PnP layer's templates are.
	static struct acpi_resource b[2];

	for (const auto &c : cases) {
		struct acpi_resource *r = &b[0];
		u32 len = sizeof(b);
		u8 *out = NULL;
		u32 n;

		// Clears what the case before had set; otherwise its fault would be carried over.
		memset(b, 0, sizeof(b));
		r->length = sizeof(*r);
		b[1].type = ACPI_RESOURCE_TYPE_END_TAG;
		b[1].length = sizeof(b[1]);
		switch (c.kind) {
		case IRQ16:
			r->type = ACPI_RESOURCE_TYPE_IRQ;
			r->data.irq.interrupt_count = 1;
			// The short form has one bit for each of the interrupts 0 to 15, so 16 is the first
			// without a bit.
			r->data.irq.interrupts[0] = 16;
			break;
		case DMA8:
			r->type = ACPI_RESOURCE_TYPE_DMA;
			r->data.dma.channel_count = 1;
			// Likewise a mask of eight bits, for channels 0 to 7.
			r->data.dma.channels[0] = 8;
			break;
		case WORD_WIDE:
			r->type = ACPI_RESOURCE_TYPE_ADDRESS16;
			// One above 0xffff. Cut to 16 bits it would become 0 and the range would be silently
			// wrong.
			r->data.address.address.maximum = 0x10000;
			break;
		case DWORD_WIDE:
			r->type = ACPI_RESOURCE_TYPE_ADDRESS32;
			// One above 0xffffffff, and again 0 if it were cut.
			r->data.address.address.address_length = 0x100000000ull;
			break;
		case FIXED_IO_WIDE:
			r->type = ACPI_RESOURCE_TYPE_FIXED_IO;
			// Ten bits end at 0x3ff.
			r->data.fixed_io.address = 0x400;
			break;
		case EXT_IRQ_OUTSIDE:
			r->type = ACPI_RESOURCE_TYPE_EXTENDED_IRQ;
			// The record is no longer than one struct acpi_resource, so a count of 200 points far
			// beyond it and must be checked against the length before the numbers are read.
			r->data.extended_irq.interrupt_count = 200;
			break;
		case VENDOR_OUTSIDE:
			r->type = ACPI_RESOURCE_TYPE_VENDOR;
			// As many data bytes as the whole record has, so with the header in front of them they
			// end past it.
			r->data.vendor.byte_length = sizeof(*r);
			break;
		case UNKNOWN:
			r->type = ACPI_RESOURCE_TYPE_SERIAL_BUS;
			break;
		case SHORT_RECORD:
			r->type = ACPI_RESOURCE_TYPE_IO;
			r->length = 8; // would loop on itself, or step into its own data
			break;
		case NO_END_TAG:
			r->type = ACPI_RESOURCE_TYPE_IO;
			// The end tag is still in b but outside the length passed, and the encoder must not
			// look there for it.
			len = sizeof(b[0]);
			break;
		}
		acpi_status s = aml_encode_template(b, len, &out, &n);
		KTEST_EXPECT_MSG(t, s == c.status, "%s: %s", c.what, acpi_format_exception(s));
		// A refusal gives out no buffer, so there is nothing to free on this path.
		KTEST_EXPECT(t, !out);
	}
}

// The two-byte interrupt descriptor says edge, active-high and exclusive: a record decoded from
// one keeps it only while its flags still say so.
static void interrupt_forms(struct ktest *t)
{
	// The interrupt is 5 in each case, hence the mask 0x20. The flag byte adds 0x01 for edge, 0x08
	// for active low and 0x10 for shared: edge and shared give 0x11, level, low and shared give
	// 0x18.
	static const struct {
		u8 triggering, polarity, sharable;
		u8 bytes[4];
		u32 len;
	} cases[] = {
		{ ACPI_EDGE_SENSITIVE, ACPI_ACTIVE_HIGH, ACPI_EXCLUSIVE, { 0x22, 0x20, 0x00 }, 3 },
		{ ACPI_EDGE_SENSITIVE, ACPI_ACTIVE_HIGH, ACPI_SHARED, { 0x23, 0x20, 0x00, 0x11 }, 4 },
		{ ACPI_LEVEL_SENSITIVE, ACPI_ACTIVE_LOW, ACPI_SHARED, { 0x23, 0x20, 0x00, 0x18 }, 4 },
		{ ACPI_EDGE_SENSITIVE, ACPI_ACTIVE_LOW, ACPI_EXCLUSIVE, { 0x23, 0x20, 0x00, 0x09 }, 4 },
	};
	// One record and the end tag, sized as the PnP layer's templates are.
	static struct acpi_resource b[2];

	for (const auto &c : cases) {
		u8 *out = NULL;
		u32 n = 0;

		memset(b, 0, sizeof(b));
		b[0].type = ACPI_RESOURCE_TYPE_IRQ;
		b[0].length = sizeof(b[0]);
		// Marks the record as decoded from the two-byte form. Only the first case may keep it; the
		// others need a third byte for their flags and must grow in spite of this value.
		b[0].data.irq.descriptor_length = 2;
		b[0].data.irq.triggering = c.triggering;
		b[0].data.irq.polarity = c.polarity;
		b[0].data.irq.sharable = c.sharable;
		b[0].data.irq.interrupt_count = 1;
		b[0].data.irq.interrupts[0] = 5;
		b[1].type = ACPI_RESOURCE_TYPE_END_TAG;
		b[1].length = sizeof(b[1]);
		KTEST_EXPECT_EQ(t, aml_encode_template(b, sizeof(b), &out, &n), AE_OK);
		// The 2 is the end tag, whose bytes are not compared below.
		KTEST_EXPECT_EQ(t, n, c.len + 2);
		if (out && n == c.len + 2)
			KTEST_EXPECT_MEMEQ(t, out, c.bytes, c.len);
		kfree(out);
	}
}

KTEST_SUITE(aml_resources, KTEST_CASE(every_descriptor_kind), KTEST_CASE(malformed_templates),
	    KTEST_CASE(templates_round_trip), KTEST_CASE(encoding_refusals),
	    KTEST_CASE(interrupt_forms));
