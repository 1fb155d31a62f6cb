// Resource templates (_CRS, _PRS): the byte descriptors decoded into acpi_resource records, one
// at a time, for acpi_walk_resources, and records encoded back into a template for _SRS.
// Trust boundary: the template is firmware's; a descriptor is decoded only once its whole
// length is known to lie inside the buffer and to be as long as its type needs, and a
// template must end with an end tag. Records to encode are the kernel's, but each is still
// checked to lie inside its buffer and to hold values its descriptor can carry.
#include "aml.h"
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/kernel.h>

#define RES_END_TAG 0x0f       // small item names
#define RES_LARGE 0x80
#define RES_MAX_RECORD 2048    // a decoded record, extended interrupt list and source included
#define RES_MAX_BODY 0xffff    // a large descriptor's length field

static u16 le16(const u8 *p) { return (u16)(p[0] | p[1] << 8); }
static u32 le32(const u8 *p) { return (u32)le16(p) | (u32)le16(p + 2) << 16; }
static u64 le64(const u8 *p) { return (u64)le32(p) | (u64)le32(p + 4) << 32; }

// The optional source (index and name) at the end of address and extended interrupt
// descriptors; the string goes at *tail inside the record.
static void resource_source(const u8 *p, const u8 *end, struct acpi_resource_source *src,
			    char **tail, const char *limit)
{
	u32 n = 0;

	memset(src, 0, sizeof(*src));
	if (p >= end)
		return;
	src->index = *p++;
	while (p + n < end && p[n] && *tail + n + 1 < limit)
		n++;
	memcpy(*tail, p, n);
	(*tail)[n] = 0;
	src->string_ptr = *tail;
	src->string_length = (u16)(n + 1);
	*tail += n + 1;
}

static void address_flags(struct acpi_resource_address *a, const u8 *d)
{
	a->resource_type = d[0];
	a->producer_consumer = d[1] & 1 ? ACPI_CONSUMER : ACPI_PRODUCER;
	a->decode = (d[1] >> 1) & 1;
	a->min_address_fixed = (d[1] >> 2) & 1;
	a->max_address_fixed = (d[1] >> 3) & 1;
	if (d[0] == ACPI_MEMORY_RANGE) {
		a->info.mem.write_protect = d[2] & 1;
		a->info.mem.caching = (d[2] >> 1) & 3;
		a->info.mem.range_type = (d[2] >> 3) & 3;
		a->info.mem.translation = (d[2] >> 5) & 1;
	} else if (d[0] == ACPI_IO_RANGE) {
		a->info.io.range_type = d[2] & 3;
		a->info.io.translation = (d[2] >> 4) & 1;
		a->info.io.translation_type = (d[2] >> 5) & 1;
	} else {
		a->info.type_specific = d[2];
	}
}

// The minimum body length of each item: small items by name (bits 6-3 of the tag), large
// items by name (bits 6-0).
static const u8 small_min[16] = {
	0, 0, 0, 0, 2 /* IRQ */, 2 /* DMA */, 0, 0, 7 /* IO */, 3 /* fixed IO */, 0, 0, 0, 0,
	1 /* vendor */, 1 /* end tag */,
};
static const u8 large_min[16] = {
	0, 9 /* memory24 */, 12 /* register */, 0, 0, 17 /* memory32 */, 9 /* fixed memory32 */,
	23 /* DWord address */, 13 /* Word address */, 6 /* extended IRQ */, 43 /* QWord address */,
	53 /* extended address */, 0, 0, 0, 0,
};

// Vendor data, short or long, whole: its bytes follow inside the record, which grows with them.
static bool vendor(const u8 *d, u32 len, struct acpi_resource *r)
{
	r->type = ACPI_RESOURCE_TYPE_VENDOR;
	r->data.vendor.byte_length = (u16)len;
	memcpy(r->data.vendor.byte_data, d, len);
	r->length = (u32)ALIGN(max(offsetof(struct acpi_resource, data.vendor.byte_data) + len,
				   sizeof(*r)), 8);
	return true;
}

// Decodes the descriptor at d (body of `len` bytes) into r, which has room for `room` bytes;
// false for a type not decoded here.
static bool decode(bool large, u8 name, const u8 *d, u32 len, struct acpi_resource *r, u32 room)
{
	char *tail = (char *)r + sizeof(*r);
	const char *limit = (const char *)r + room;
	union acpi_resource_data *x = &r->data;
	const u8 *end = d + len;

	memset(r, 0, sizeof(*r));
	if (!large) {
		switch (name) {
		case 0x04: { // IRQ: a mask, and flags when three bytes long
			u16 mask = le16(d);
			r->type = ACPI_RESOURCE_TYPE_IRQ;
			x->irq.descriptor_length = (u8)len;
			x->irq.triggering = len > 2 ? (d[2] & 1) : ACPI_EDGE_SENSITIVE;
			x->irq.polarity = len > 2 ? (d[2] >> 3) & 1 : ACPI_ACTIVE_HIGH;
			x->irq.sharable = len > 2 ? (d[2] >> 4) & 1 : ACPI_EXCLUSIVE;
			x->irq.wake_capable = len > 2 ? (d[2] >> 5) & 1 : 0;
			for (u8 i = 0; i < 16; i++)
				if (mask & (1u << i))
					x->irq.interrupts[x->irq.interrupt_count++] = i;
			return true;
		}
		case 0x05:
			r->type = ACPI_RESOURCE_TYPE_DMA;
			for (u8 i = 0; i < 8; i++)
				if (d[0] & (1u << i))
					x->dma.channels[x->dma.channel_count++] = i;
			x->dma.transfer = d[1] & 3;
			x->dma.bus_master = (d[1] >> 2) & 1;
			x->dma.type = (d[1] >> 5) & 3;
			return true;
		case 0x06:
			r->type = ACPI_RESOURCE_TYPE_START_DEPENDENT;
			x->start_dpf.descriptor_length = (u8)len;
			x->start_dpf.compatibility_priority = len ? d[0] & 3 : 1;
			x->start_dpf.performance_robustness = len ? (d[0] >> 2) & 3 : 1;
			return true;
		case 0x07:
			r->type = ACPI_RESOURCE_TYPE_END_DEPENDENT;
			return true;
		case 0x08:
			r->type = ACPI_RESOURCE_TYPE_IO;
			x->io.io_decode = d[0] & 1;
			x->io.minimum = le16(d + 1);
			x->io.maximum = le16(d + 3);
			x->io.alignment = d[5];
			x->io.address_length = d[6];
			return true;
		case 0x09:
			r->type = ACPI_RESOURCE_TYPE_FIXED_IO;
			x->fixed_io.address = le16(d) & 0x3ff;
			x->fixed_io.address_length = d[2];
			return true;
		case 0x0e:
			return vendor(d, len, r);
		case RES_END_TAG:
			r->type = ACPI_RESOURCE_TYPE_END_TAG;
			x->end_tag.checksum = d[0];
			return true;
		}
		return false;
	}
	switch (name) {
	case 0x01:
		r->type = ACPI_RESOURCE_TYPE_MEMORY24;
		x->memory24.write_protect = d[0] & 1;
		x->memory24.minimum = le16(d + 1);
		x->memory24.maximum = le16(d + 3);
		x->memory24.alignment = le16(d + 5);
		x->memory24.address_length = le16(d + 7);
		return true;
	case 0x02:
		r->type = ACPI_RESOURCE_TYPE_GENERIC_REGISTER;
		x->generic_reg.space_id = d[0];
		x->generic_reg.bit_width = d[1];
		x->generic_reg.bit_offset = d[2];
		x->generic_reg.access_size = d[3];
		x->generic_reg.address = le64(d + 4);
		return true;
	case 0x04:
		return vendor(d, len, r);
	case 0x05:
		r->type = ACPI_RESOURCE_TYPE_MEMORY32;
		x->memory32.write_protect = d[0] & 1;
		x->memory32.minimum = le32(d + 1);
		x->memory32.maximum = le32(d + 5);
		x->memory32.alignment = le32(d + 9);
		x->memory32.address_length = le32(d + 13);
		return true;
	case 0x06:
		r->type = ACPI_RESOURCE_TYPE_FIXED_MEMORY32;
		x->fixed_memory32.write_protect = d[0] & 1;
		x->fixed_memory32.address = le32(d + 1);
		x->fixed_memory32.address_length = le32(d + 5);
		return true;
	case 0x07: case 0x08: case 0x0a: { // DWord, Word and QWord address spaces
		struct acpi_address64_attribute *a = &x->address.address;
		u32 w = name == 0x08 ? 2 : name == 0x07 ? 4 : 8;
		const u8 *v = d + 3;
		u64 vals[5];

		r->type = name == 0x08 ? ACPI_RESOURCE_TYPE_ADDRESS16
			  : name == 0x07 ? ACPI_RESOURCE_TYPE_ADDRESS32
					 : ACPI_RESOURCE_TYPE_ADDRESS64;
		address_flags(&x->address, d);
		for (int i = 0; i < 5; i++, v += w)
			vals[i] = w == 2 ? le16(v) : w == 4 ? le32(v) : le64(v);
		a->granularity = vals[0];
		a->minimum = vals[1];
		a->maximum = vals[2];
		a->translation_offset = vals[3];
		a->address_length = vals[4];
		resource_source(v, end, &x->address.resource_source, &tail, limit);
		return true;
	}
	case 0x0b: { // extended address space: 64-bit values and a type-specific attribute
		struct acpi_resource_extended_address64 *e = &x->ext_address64;
		struct acpi_resource_address flags = {};

		r->type = ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64;
		address_flags(&flags, d);
		e->resource_type = flags.resource_type;
		e->producer_consumer = flags.producer_consumer;
		e->decode = flags.decode;
		e->min_address_fixed = flags.min_address_fixed;
		e->max_address_fixed = flags.max_address_fixed;
		e->info = flags.info;
		e->revision_id = d[3];
		e->address.granularity = le64(d + 5);
		e->address.minimum = le64(d + 13);
		e->address.maximum = le64(d + 21);
		e->address.translation_offset = le64(d + 29);
		e->address.address_length = le64(d + 37);
		e->type_specific = le64(d + 45);
		return true;
	}
	case 0x09: {
		struct acpi_resource_extended_irq *e = &x->extended_irq;
		u32 count = d[1];

		r->type = ACPI_RESOURCE_TYPE_EXTENDED_IRQ;
		e->producer_consumer = d[0] & 1 ? ACPI_CONSUMER : ACPI_PRODUCER;
		e->triggering = (d[0] >> 1) & 1;
		e->polarity = (d[0] >> 2) & 1;
		e->sharable = (d[0] >> 3) & 1;
		e->wake_capable = (d[0] >> 4) & 1;
		e->interrupt_count = (u8)count;
		for (u32 i = 0; i < count; i++)
			e->interrupts[i] = le32(d + 2 + 4 * i);
		tail = (char *)&e->interrupts[count];
		resource_source(d + 2 + 4 * count, end, &e->resource_source, &tail, limit);
		r->length = (u32)ALIGN(max((size_t)(tail - (char *)r), sizeof(*r)), 8);
		return true;
	}
	}
	return false;
}

acpi_status aml_walk_template(const u8 *buf, u32 len, acpi_walk_resource_callback callback,
			      void *context)
{
	// Vendor data is copied whole: no descriptor's body is longer than its template or than
	// its length field can say.
	u32 room = (u32)max((size_t)RES_MAX_RECORD,
			    ALIGN(sizeof(struct acpi_resource) + min(len, (u32)RES_MAX_BODY), 8));
	struct acpi_resource *r = (struct acpi_resource *)kmalloc(room, GFP_KERNEL);
	acpi_status s = AE_AML_NO_RESOURCE_END_TAG;
	u32 off = 0;

	if (!r)
		return AE_NO_MEMORY;
	while (off < len) {
		bool large = buf[off] & RES_LARGE;
		u8 name = large ? buf[off] & 0x7f : (buf[off] >> 3) & 0x0f;
		u32 head = large ? 3 : 1, body;

		if (large && len - off < 3) {
			s = AE_AML_BAD_RESOURCE_LENGTH;
			break;
		}
		body = large ? le16(buf + off + 1) : buf[off] & 7;
		if (body > len - off - head) {
			aml_firmware_bug("resource descriptor at offset %u runs past its template (%u bytes)\n",
					 off, len);
			s = AE_AML_BAD_RESOURCE_LENGTH;
			break;
		}
		u32 need = name < 16 ? (large ? large_min[name] : small_min[name]) : 0;
		if (large && name == 0x09 && body >= 2)
			need = 2 + 4 * buf[off + head + 1]; // the interrupt list's own length
		if (body < need) {
			aml_firmware_bug("resource descriptor 0x%02x at offset %u too short (%u bytes)\n",
					 buf[off], off, body);
			s = AE_AML_BAD_RESOURCE_LENGTH;
			break;
		}
		if (!decode(large, name, buf + off + head, body, r, room)) {
			aml_firmware_bug("resource descriptor 0x%02x at offset %u not known\n",
					 buf[off], off);
			s = AE_AML_INVALID_RESOURCE_TYPE;
			break;
		}
		if (!r->length)
			r->length = (u32)ALIGN(sizeof(*r) + (r->type >= ACPI_RESOURCE_TYPE_ADDRESS16 &&
							     r->type <= ACPI_RESOURCE_TYPE_ADDRESS64
						     ? r->data.address.resource_source.string_length
						     : 0),
					       8);
		s = callback(r, context);
		if (s == AE_CTRL_TERMINATE || (!s && r->type == ACPI_RESOURCE_TYPE_END_TAG)) {
			s = AE_OK;
			break;
		}
		if (s)
			break;
		s = AE_AML_NO_RESOURCE_END_TAG;
		off += head + body;
	}
	if (s == AE_AML_NO_RESOURCE_END_TAG)
		aml_firmware_bug("resource template of %u bytes without its end tag\n", len);
	kfree(r);
	return s;
}

acpi_status acpi_walk_resources(acpi_handle device, const char *name,
				acpi_walk_resource_callback callback, void *context)
{
	struct acpi_buffer b = { ACPI_ALLOCATE_BUFFER, NULL };
	const union acpi_object *o;
	acpi_status s;

	if (!device || !name || !callback ||
	    (strcmp(name, "_CRS") && strcmp(name, "_PRS") && strcmp(name, "_AEI")))
		return AE_BAD_PARAMETER;
	s = acpi_evaluate_object_typed(device, name, NULL, &b, ACPI_TYPE_BUFFER);
	if (s)
		return s;
	o = (const union acpi_object *)b.pointer;
	s = aml_walk_template(o->buffer.pointer, o->buffer.length, callback, context);
	kfree(b.pointer);
	return s;
}

// ---- encoding records for _SRS ---------------------------------------------------------------

// Where encoded bytes go; without a buffer they are only counted.
struct res_out {
	u8 *buf;
	u32 len;
};

static void put8(struct res_out *o, u64 v)
{
	if (o->buf)
		o->buf[o->len] = (u8)v;
	o->len++;
}

static void put_le(struct res_out *o, u64 v, u32 width)
{
	for (u32 i = 0; i < width; i++)
		put8(o, v >> (8 * i));
}

static void put_bytes(struct res_out *o, const void *p, u32 n)
{
	if (o->buf)
		memcpy(o->buf + o->len, p, n);
	o->len += n;
}

static void put_large(struct res_out *o, u8 name, u32 body)
{
	put8(o, RES_LARGE | name);
	put_le(o, body, 2);
}

// The optional source behind address and extended interrupt descriptors: its index and name,
// or nothing when the record names none.
static u32 source_len(const struct acpi_resource_source *src)
{
	if (!src->string_ptr || !src->string_length)
		return 0;
	return 1 + (u32)strnlen(src->string_ptr, src->string_length) + 1;
}

static void put_source(struct res_out *o, const struct acpi_resource_source *src)
{
	u32 n = source_len(src);

	if (!n)
		return;
	put8(o, src->index);
	put_bytes(o, src->string_ptr, n - 2);
	put8(o, 0);
}

static u8 address_general_flags(u8 producer_consumer, u8 decode, u8 min_fixed, u8 max_fixed)
{
	return (u8)((producer_consumer == ACPI_CONSUMER ? 1 : 0) | (decode & 1) << 1 |
		    (min_fixed & 1) << 2 | (max_fixed & 1) << 3);
}

static u8 address_type_flags(u8 type, const union acpi_resource_attribute *info)
{
	if (type == ACPI_MEMORY_RANGE)
		return (u8)((info->mem.write_protect & 1) | (info->mem.caching & 3) << 1 |
			    (info->mem.range_type & 3) << 3 | (info->mem.translation & 1) << 5);
	if (type == ACPI_IO_RANGE)
		return (u8)((info->io.range_type & 3) | (info->io.translation & 1) << 4 |
			    (info->io.translation_type & 1) << 5);
	return info->type_specific;
}

// The 24-bit and 32-bit memory range descriptors: the flags, then four values as wide as the
// record's.
template <typename M>
static void put_mem_range(struct res_out *o, u8 name, const M *m)
{
	u32 w = sizeof(m->minimum);

	put_large(o, name, 1 + 4 * w);
	put8(o, m->write_protect & 1);
	put_le(o, m->minimum, w);
	put_le(o, m->maximum, w);
	put_le(o, m->alignment, w);
	put_le(o, m->address_length, w);
}

// One record into its descriptor; the record is `room` bytes long.
static acpi_status encode(const struct acpi_resource *r, u32 room, struct res_out *o)
{
	const union acpi_resource_data *x = &r->data;

	switch (r->type) {
	case ACPI_RESOURCE_TYPE_IRQ: {
		const struct acpi_resource_irq *q = &x->irq;
		u32 mask = 0;

		if (q->interrupt_count > ARRAY_SIZE(q->interrupts))
			return AE_AML_BAD_RESOURCE_VALUE;
		for (u32 i = 0; i < q->interrupt_count; i++) {
			if (q->interrupts[i] >= 16)
				return AE_AML_BAD_RESOURCE_VALUE;
			mask |= 1u << q->interrupts[i];
		}
		// The two-byte form means edge, active-high and exclusive: it is kept only when
		// the record came from one and still says so.
		bool short_form = q->descriptor_length == 2 && q->triggering == ACPI_EDGE_SENSITIVE &&
				  q->polarity == ACPI_ACTIVE_HIGH && q->sharable == ACPI_EXCLUSIVE &&
				  !q->wake_capable;
		put8(o, 0x04 << 3 | (short_form ? 2 : 3));
		put_le(o, mask, 2);
		if (!short_form)
			put8(o, (q->triggering & 1) | (q->polarity & 1) << 3 | (q->sharable & 1) << 4 |
					(q->wake_capable & 1) << 5);
		return AE_OK;
	}
	case ACPI_RESOURCE_TYPE_DMA: {
		u32 mask = 0;

		if (x->dma.channel_count > ARRAY_SIZE(x->dma.channels))
			return AE_AML_BAD_RESOURCE_VALUE;
		for (u32 i = 0; i < x->dma.channel_count; i++) {
			if (x->dma.channels[i] >= 8)
				return AE_AML_BAD_RESOURCE_VALUE;
			mask |= 1u << x->dma.channels[i];
		}
		put8(o, 0x05 << 3 | 2);
		put8(o, mask);
		put8(o, (x->dma.transfer & 3) | (x->dma.bus_master & 1) << 2 | (x->dma.type & 3) << 5);
		return AE_OK;
	}
	case ACPI_RESOURCE_TYPE_START_DEPENDENT:
		if (!x->start_dpf.descriptor_length) {
			put8(o, 0x06 << 3);
			return AE_OK;
		}
		put8(o, 0x06 << 3 | 1);
		put8(o, (x->start_dpf.compatibility_priority & 3) |
				(x->start_dpf.performance_robustness & 3) << 2);
		return AE_OK;
	case ACPI_RESOURCE_TYPE_END_DEPENDENT:
		put8(o, 0x07 << 3);
		return AE_OK;
	case ACPI_RESOURCE_TYPE_IO:
		put8(o, 0x08 << 3 | 7);
		put8(o, x->io.io_decode & 1);
		put_le(o, x->io.minimum, 2);
		put_le(o, x->io.maximum, 2);
		put8(o, x->io.alignment);
		put8(o, x->io.address_length);
		return AE_OK;
	case ACPI_RESOURCE_TYPE_FIXED_IO:
		// The descriptor decodes ten address bits.
		if (x->fixed_io.address > 0x3ff)
			return AE_AML_BAD_RESOURCE_VALUE;
		put8(o, 0x09 << 3 | 3);
		put_le(o, x->fixed_io.address, 2);
		put8(o, x->fixed_io.address_length);
		return AE_OK;
	case ACPI_RESOURCE_TYPE_VENDOR: {
		u32 n = x->vendor.byte_length;

		if (offsetof(struct acpi_resource, data.vendor.byte_data) + n > room)
			return AE_AML_BAD_RESOURCE_LENGTH;
		if (n && n < 8)
			put8(o, 0x0e << 3 | n);
		else
			put_large(o, 0x04, n);
		put_bytes(o, x->vendor.byte_data, n);
		return AE_OK;
	}
	case ACPI_RESOURCE_TYPE_END_TAG:
		// A zero checksum stands for a template whose sum is not checked.
		put8(o, RES_END_TAG << 3 | 1);
		put8(o, 0);
		return AE_OK;
	case ACPI_RESOURCE_TYPE_MEMORY24:
		put_mem_range(o, 0x01, &x->memory24);
		return AE_OK;
	case ACPI_RESOURCE_TYPE_GENERIC_REGISTER:
		put_large(o, 0x02, 12);
		put8(o, x->generic_reg.space_id);
		put8(o, x->generic_reg.bit_width);
		put8(o, x->generic_reg.bit_offset);
		put8(o, x->generic_reg.access_size);
		put_le(o, x->generic_reg.address, 8);
		return AE_OK;
	case ACPI_RESOURCE_TYPE_MEMORY32:
		put_mem_range(o, 0x05, &x->memory32);
		return AE_OK;
	case ACPI_RESOURCE_TYPE_FIXED_MEMORY32:
		put_large(o, 0x06, 9);
		put8(o, x->fixed_memory32.write_protect & 1);
		put_le(o, x->fixed_memory32.address, 4);
		put_le(o, x->fixed_memory32.address_length, 4);
		return AE_OK;
	case ACPI_RESOURCE_TYPE_ADDRESS16:
	case ACPI_RESOURCE_TYPE_ADDRESS32:
	case ACPI_RESOURCE_TYPE_ADDRESS64: {
		const struct acpi_resource_address *a = &x->address;
		const struct acpi_address64_attribute *v = &a->address;
		u32 w = r->type == ACPI_RESOURCE_TYPE_ADDRESS16 ? 2
			: r->type == ACPI_RESOURCE_TYPE_ADDRESS32 ? 4 : 8;
		const u64 vals[5] = { v->granularity, v->minimum, v->maximum, v->translation_offset,
				      v->address_length };
		u32 src = source_len(&a->resource_source);

		// The decoded form is 64 bits wide for every width: a value the descriptor cannot
		// hold is refused rather than cut.
		for (u64 val : vals)
			if (w < 8 && val >> (8 * w))
				return AE_AML_BAD_RESOURCE_VALUE;
		if (3 + 5 * w + src > RES_MAX_BODY)
			return AE_AML_BAD_RESOURCE_LENGTH;
		put_large(o, w == 2 ? 0x08 : w == 4 ? 0x07 : 0x0a, 3 + 5 * w + src);
		put8(o, a->resource_type);
		put8(o, address_general_flags(a->producer_consumer, a->decode, a->min_address_fixed,
					      a->max_address_fixed));
		put8(o, address_type_flags(a->resource_type, &a->info));
		for (u64 val : vals)
			put_le(o, val, w);
		put_source(o, &a->resource_source);
		return AE_OK;
	}
	case ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64: {
		const struct acpi_resource_extended_address64 *e = &x->ext_address64;

		put_large(o, 0x0b, 53);
		put8(o, e->resource_type);
		put8(o, address_general_flags(e->producer_consumer, e->decode, e->min_address_fixed,
					      e->max_address_fixed));
		put8(o, address_type_flags(e->resource_type, &e->info));
		put8(o, e->revision_id);
		put8(o, 0);
		put_le(o, e->address.granularity, 8);
		put_le(o, e->address.minimum, 8);
		put_le(o, e->address.maximum, 8);
		put_le(o, e->address.translation_offset, 8);
		put_le(o, e->address.address_length, 8);
		put_le(o, e->type_specific, 8);
		return AE_OK;
	}
	case ACPI_RESOURCE_TYPE_EXTENDED_IRQ: {
		const struct acpi_resource_extended_irq *e = &x->extended_irq;
		u32 src = source_len(&e->resource_source);

		// The numbers follow the record and must lie inside it.
		if (offsetof(struct acpi_resource, data.extended_irq.interrupts) +
			    sizeof(u32) * e->interrupt_count > room ||
		    2 + 4 * e->interrupt_count + src > RES_MAX_BODY)
			return AE_AML_BAD_RESOURCE_LENGTH;
		put_large(o, 0x09, 2 + 4 * e->interrupt_count + src);
		put8(o, (e->producer_consumer == ACPI_CONSUMER ? 1 : 0) | (e->triggering & 1) << 1 |
				(e->polarity & 1) << 2 | (e->sharable & 1) << 3 |
				(e->wake_capable & 1) << 4);
		put8(o, e->interrupt_count);
		for (u32 i = 0; i < e->interrupt_count; i++)
			put_le(o, e->interrupts[i], 4);
		put_source(o, &e->resource_source);
		return AE_OK;
	}
	}
	return AE_AML_INVALID_RESOURCE_TYPE;
}

// Every record up to the end tag, each checked to lie inside the buffer.
static acpi_status encode_all(const u8 *records, u32 len, struct res_out *o)
{
	u32 off = 0;

	while (off < len) {
		const struct acpi_resource *r = (const struct acpi_resource *)(records + off);
		acpi_status s;

		if (len - off < sizeof(*r) || r->length < sizeof(*r) || r->length > len - off)
			return AE_AML_BAD_RESOURCE_LENGTH;
		s = encode(r, r->length, o);
		if (s)
			return s;
		if (r->type == ACPI_RESOURCE_TYPE_END_TAG)
			return AE_OK;
		off += r->length;
	}
	return AE_AML_NO_RESOURCE_END_TAG;
}

acpi_status aml_encode_template(const void *records, u32 len, u8 **out, u32 *out_len)
{
	struct res_out o = { NULL, 0 };
	acpi_status s;

	if (!records || !out || !out_len)
		return AE_BAD_PARAMETER;
	s = encode_all((const u8 *)records, len, &o);
	if (s)
		return s;
	o.buf = (u8 *)kmalloc(o.len, GFP_KERNEL);
	if (!o.buf)
		return AE_NO_MEMORY;
	*out_len = o.len;
	o.len = 0;
	encode_all((const u8 *)records, len, &o);
	*out = o.buf;
	return AE_OK;
}

acpi_status acpi_set_current_resources(acpi_handle device, struct acpi_buffer *in)
{
	union acpi_object arg;
	struct acpi_object_list args = { 1, &arg };
	acpi_status s;
	u8 *bytes;
	u32 n;

	if (!device || !in || !in->pointer || !in->length)
		return AE_BAD_PARAMETER;
	s = aml_encode_template(in->pointer, in->length, &bytes, &n);
	if (s)
		return s;
	arg.buffer.type = ACPI_TYPE_BUFFER;
	arg.buffer.length = n;
	arg.buffer.pointer = bytes;
	s = acpi_evaluate_object(device, "_SRS", &args, NULL);
	kfree(bytes);
	return s;
}

// ---- physical location ----------------------------------------------------------------------

static u32 pld_bits(u32 word, u32 shift, u32 width)
{
	return (word >> shift) & ((1u << width) - 1);
}

acpi_status acpi_decode_pld_buffer(const u8 *in, acpi_size length, struct acpi_pld_info **out)
{
	struct acpi_pld_info *p;
	u32 w[5] = {};

	if (!in || !out || length < 16)
		return AE_BAD_PARAMETER;
	p = (struct acpi_pld_info *)kzalloc(sizeof(*p), GFP_KERNEL);
	if (!p)
		return AE_NO_MEMORY;
	for (u32 i = 0; i < 5 && (i + 1) * 4 <= length; i++)
		w[i] = (u32)in[i * 4] | (u32)in[i * 4 + 1] << 8 | (u32)in[i * 4 + 2] << 16 |
		       (u32)in[i * 4 + 3] << 24;
	p->revision = (u8)pld_bits(w[0], 0, 7);
	p->ignore_color = (u8)pld_bits(w[0], 7, 1);
	p->red = (u8)pld_bits(w[0], 8, 8);
	p->green = (u8)pld_bits(w[0], 16, 8);
	p->blue = (u8)pld_bits(w[0], 24, 8);
	p->width = (u16)pld_bits(w[1], 0, 16);
	p->height = (u16)pld_bits(w[1], 16, 16);
	p->user_visible = (u8)pld_bits(w[2], 0, 1);
	p->dock = (u8)pld_bits(w[2], 1, 1);
	p->lid = (u8)pld_bits(w[2], 2, 1);
	p->panel = (u8)pld_bits(w[2], 3, 3);
	p->vertical_position = (u8)pld_bits(w[2], 6, 2);
	p->horizontal_position = (u8)pld_bits(w[2], 8, 2);
	p->shape = (u8)pld_bits(w[2], 10, 4);
	p->group_orientation = (u8)pld_bits(w[2], 14, 1);
	p->group_token = (u8)pld_bits(w[2], 15, 8);
	p->group_position = (u8)pld_bits(w[2], 23, 8);
	p->bay = (u8)pld_bits(w[2], 31, 1);
	p->ejectable = (u8)pld_bits(w[3], 0, 1);
	p->ospm_eject_required = (u8)pld_bits(w[3], 1, 1);
	p->cabinet_number = (u8)pld_bits(w[3], 2, 8);
	p->card_cage_number = (u8)pld_bits(w[3], 10, 8);
	p->reference = (u8)pld_bits(w[3], 18, 1);
	p->rotation = (u8)pld_bits(w[3], 19, 4);
	p->order = (u8)pld_bits(w[3], 23, 5);
	// The offsets are in the fifth word, which revision 1 buffers do not have.
	if (p->revision >= 2 && length >= 20) {
		p->vertical_offset = (u16)pld_bits(w[4], 0, 16);
		p->horizontal_offset = (u16)pld_bits(w[4], 16, 16);
	}
	*out = p;
	return AE_OK;
}
