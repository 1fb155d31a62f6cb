// Resource templates (_CRS, _PRS): the byte descriptors decoded into acpi_resource records, one
// at a time, for acpi_walk_resources. Trust boundary: the template is firmware's; a descriptor
// is decoded only once its whole length is known to lie inside the buffer and to be as long
// as its type needs, and a template must end with an end tag.
#include "aml.h"
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/kernel.h>

#define RES_END_TAG 0x0f       // small item names
#define RES_LARGE 0x80
#define RES_MAX_RECORD 2048    // a decoded record, extended interrupt list and source included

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

// Vendor data, short or long: its length and the first bytes.
static bool vendor(const u8 *d, u32 len, struct acpi_resource *r)
{
	r->type = ACPI_RESOURCE_TYPE_VENDOR;
	r->data.vendor.byte_length = (u16)len;
	memcpy(r->data.vendor.byte_data, d, min(len, 8u));
	return true;
}

// Decodes the descriptor at d (body of `len` bytes) into r; false for a type not decoded here.
static bool decode(bool large, u8 name, const u8 *d, u32 len, struct acpi_resource *r)
{
	char *tail = (char *)r + sizeof(*r);
	const char *limit = (const char *)r + RES_MAX_RECORD;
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
	struct acpi_resource *r = (struct acpi_resource *)kmalloc(RES_MAX_RECORD, GFP_KERNEL);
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
		if (!decode(large, name, buf + off + head, body, r)) {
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
