// Operation regions and the fields over them: every access is checked against the region's
// length before it reaches a handler, and goes to the nearest address-space handler installed
// on the region's scope or above, else to the OS services for memory, I/O and PCI
// configuration space. Runs under aml_lock; an installed handler is called with it dropped,
// as it may evaluate AML itself.
#include "aml.h"
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/kernel.h>

// Walks from the region's own node towards the root and returns the first handler for the space,
// so one on an inner scope hides one installed further out. NULL sends aml_region_access to the OS
// services.
static struct aml_space_handler *find_handler(struct aml_node *n, u8 space)
{
	for (; n; n = n->parent)
		for (struct aml_space_handler *h = n->handlers; h; h = h->next)
			if (h->space == space)
				return h;
	return NULL;
}

// The PCI address of a configuration region: _ADR of the device holding it, the bus from the
// nearest _BBN above, the segment from the nearest _SEG above.
static void pci_id_of(struct aml_node *region, struct acpi_pci_id *id)
{
	struct aml_thread th = {};
	struct aml_obj *v;
	struct aml_node *n;
	bool got_bus = false, got_seg = false;

	memset(id, 0, sizeof(*id));
	for (n = region->parent; n; n = n->parent) {
		struct aml_node *adr = aml_child(n, 0x5244415f /* _ADR */);
		// The first ancestor whose _ADR evaluates ends the search, even if the value is not an
		// integer; device and function then stay 0. The high half is the device: 0x001f0003 is
		// device 31, function 3.
		if (adr && !aml_node_value(&th, adr, &v)) {
			if (v->type == ACPI_TYPE_INTEGER) {
				id->device = (v->integer >> 16) & 0xffff;
				id->function = v->integer & 0xffff;
			}
			aml_put(v);
			break;
		}
	}
	for (n = region->parent; n && !(got_bus && got_seg); n = n->parent) {
		struct aml_node *bbn = aml_child(n, 0x4e42425f /* _BBN */);
		struct aml_node *seg = aml_child(n, 0x4745535f /* _SEG */);
		if (!got_bus && bbn && !aml_node_value(&th, bbn, &v)) {
			if (v->type == ACPI_TYPE_INTEGER)
				id->bus = v->integer & 0xff;
			aml_put(v);
			got_bus = true;
		}
		if (!got_seg && seg && !aml_node_value(&th, seg, &v)) {
			if (v->type == ACPI_TYPE_INTEGER)
				id->segment = v->integer & 0xffff;
			aml_put(v);
			got_seg = true;
		}
	}
	aml_thread_end(&th);
}

acpi_status aml_region_access(struct aml_node *node, u32 function, u64 offset, u32 bits,
			      u64 *value)
{
	struct aml_obj *r = node ? node->obj : NULL;
	struct aml_space_handler *h;
	acpi_status s;
	u64 addr;

	if (!r || r->type != ACPI_TYPE_REGION)
		return AE_AML_OPERAND_TYPE;
	// The length test subtracts so that a large offset cannot wrap a sum. In a 4-byte region at
	// offset 3, 8 bits pass (1 > 1 is false) and 16 bits are refused (2 > 1).
	if (offset >= r->region.length || bits / 8 > r->region.length - offset) {
		aml_firmware_bug("access at 0x%llx, %u bits, past the end of region [%.4s] (0x%llx bytes)\n",
				 (unsigned long long)offset, bits, (const char *)&node->name,
				 (unsigned long long)r->region.length);
		return AE_AML_REGION_LIMIT;
	}
	addr = r->region.address + offset;
	if (function == ACPI_READ)
		*value = 0;
	h = find_handler(node, r->region.space);
	if (h) {
		acpi_adr_space_handler fn = h->handler;
		void *ctx = h->context;

		// A region is set up on its first access through this handler, and again when a different
		// handler becomes the nearest. active is set only after setup succeeds, so a failed setup
		// is tried again on the next access.
		if (r->region.active != h) {
			r->region.context = NULL;
			if (h->setup) {
				s = h->setup(node, ACPI_REGION_ACTIVATE, ctx, &r->region.context);
				if (s)
					return s;
			}
			r->region.active = h;
		}
		// The extra reference keeps the region object alive while aml_lock is dropped, when
		// another thread may change the namespace. The lock is taken again before returning, as
		// the callers still count on it.
		aml_get(r);
		mutex_unlock(&aml_lock);
		s = fn(function, addr, bits, value, ctx, r->region.context);
		mutex_lock(&aml_lock);
		aml_put(r);
		return s;
	}
	switch (r->region.space) {
	case ACPI_ADR_SPACE_SYSTEM_MEMORY:
		if (function == ACPI_READ)
			return acpi_os_read_memory(addr, value, bits);
		return acpi_os_write_memory(addr, *value, bits);
	case ACPI_ADR_SPACE_SYSTEM_IO:
		if (bits > 32)
			return AE_AML_OPERAND_VALUE;
		// The port services cast the address to 16 bits, so without this test 0x10070 would reach
		// port 0x70.
		if (addr > 0xffff)
			return AE_AML_ILLEGAL_ADDRESS;
		if (function == ACPI_READ) {
			u32 v32;
			s = acpi_os_read_port(addr, &v32, bits);
			*value = v32;
			return s;
		}
		return acpi_os_write_port(addr, (u32)*value, bits);
	case ACPI_ADR_SPACE_PCI_CONFIG: {
		struct acpi_pci_id id;

		if (addr > 0xfff)
			return AE_AML_ILLEGAL_ADDRESS;
		pci_id_of(node, &id);
		if (function == ACPI_READ)
			return acpi_os_read_pci_configuration(&id, (u32)addr, value, bits);
		return acpi_os_write_pci_configuration(&id, (u32)addr, *value, bits);
	}
	default:
		aml_firmware_bug("no handler for region [%.4s] in space %u\n",
				 (const char *)&node->name, r->region.space);
		return AE_NOT_EXIST;
	}
}

// ---- fields ---------------------------------------------------------------------------------

static void copy_bits(u8 *dst, u32 dst_bit, const u8 *src, u32 src_bit, u32 n)
{
	// Bit k lives in byte k / 8 at position k % 8, lowest bit first. Only n bits of dst change,
	// which aml_field_write relies on to keep the rest of a unit. From bytes 0x80, 0x01, two bits
	// taken at source bit 7 and put at bit 0 give 3.
	for (u32 i = 0; i < n; i++) {
		u32 sb = src_bit + i, db = dst_bit + i;
		u8 bit = (src[sb / 8] >> (sb % 8)) & 1;
		dst[db / 8] = (u8)((dst[db / 8] & ~(1u << (db % 8))) | (bit << (db % 8)));
	}
}

static acpi_status unit_access(struct aml_thread *th, struct aml_obj *fld, u32 function,
			       u32 byte_off, u64 *value);

static void u64_to_bytes(u64 v, u8 *b)
{
	for (int i = 0; i < 8; i++)
		b[i] = (u8)(v >> (8 * i));
}

static u64 bytes_to_u64(const u8 *b)
{
	u64 v = 0;

	for (int i = 0; i < 8; i++)
		v |= (u64)b[i] << (8 * i);
	return v;
}

// The access units a field covers, in order: `bit` (set to the field's first bit to start)
// walks through the field; each step gives the unit's byte offset in its container, where the
// field's part starts in it, how many bits that part has, and where they go in the value.
struct field_unit {
	u32 bit;
	u32 byte, in_unit, n, field_bit;
};

static bool next_unit(const struct aml_obj *fld, struct field_unit *u)
{
	u32 ubits = fld->field.access * 8, end = fld->field.bit_offset + fld->field.bit_length;
	u32 start;

	if (u->bit >= end)
		return false;
	// With 2-byte access, a 10-bit field at bit 12 ends at bit 22. The first step gives byte 0,
	// in_unit 12, n 4, field_bit 0; the second gives byte 2, in_unit 0, n 6, field_bit 4; then bit
	// is 22 and the walk ends.
	start = u->bit / ubits * ubits;
	u->byte = start / 8;
	u->in_unit = u->bit - start;
	u->n = min(ubits - u->in_unit, end - u->bit);
	u->field_bit = u->bit - fld->field.bit_offset;
	u->bit += u->n;
	return true;
}

// Index, data and bank registers must be plain region fields: a register that is itself an
// index or bank field would let a table chain accesses without end.
static bool plain_register(struct aml_node *n)
{
	return n && n->obj && n->type == ACPI_TYPE_LOCAL_REGION_FIELD;
}

static acpi_status write_register(struct aml_thread *th, struct aml_node *n, u64 v, bool rev1)
{
	struct aml_obj *o;
	acpi_status s;

	// The register is written through aml_field_write, which comes back into unit_access; this
	// check keeps that nesting from going deeper.
	if (!plain_register(n))
		return AE_AML_OPERAND_TYPE;
	o = aml_int_new(v);
	if (!o)
		return AE_NO_MEMORY;
	s = aml_field_write(th, n->obj, o, rev1);
	aml_put(o);
	return s;
}

// One access unit of a field: `byte_off` is relative to the field's container.
static acpi_status unit_access(struct aml_thread *th, struct aml_obj *fld, u32 function,
			       u32 byte_off, u64 *value)
{
	u32 bits = fld->field.access * 8;
	bool rev1 = fld->flags & 1;
	acpi_status s;

	switch (fld->field.kind) {
	case AML_FIELD_BANK:
		// The bank is selected again for each unit, since another field behind the same bank
		// register may have changed it. After that the access is the same as for a plain region
		// field.
		s = write_register(th, fld->field.bank, fld->field.bank_value, rev1);
		if (s)
			return s;
		[[fallthrough]];
	case AML_FIELD_REGION:
		return aml_region_access(fld->field.region, function, byte_off, bits, value);
	case AML_FIELD_INDEX: {
		struct aml_obj *o;

		// The index register receives the unit's byte offset, not a unit number: with 4-byte
		// access the second unit of a field at bit 0 selects 4. The data register is then read or
		// written as a field of its own.
		s = write_register(th, fld->field.index, byte_off, rev1);
		if (s)
			return s;
		if (!plain_register(fld->field.data))
			return AE_AML_OPERAND_TYPE;
		if (function == ACPI_WRITE) {
			o = aml_int_new(*value);
			if (!o)
				return AE_NO_MEMORY;
			s = aml_field_write(th, fld->field.data->obj, o, rev1);
			aml_put(o);
			return s;
		}
		s = aml_field_read(th, fld->field.data->obj, rev1, &o);
		if (s)
			return s;
		s = aml_to_integer(o, false, value, false);
		aml_put(o);
		return s;
	}
	}
	return AE_AML_INTERNAL;
}

static acpi_status check_region_span(struct aml_obj *fld)
{
	struct aml_node *rn = fld->field.region;
	u32 unit = fld->field.access;
	u64 end_byte;

	if (fld->field.kind == AML_FIELD_INDEX)
		return AE_OK;
	if (!rn || !rn->obj)
		return AE_NOT_EXIST;
	// The field's end is rounded up to whole units, because units are accessed whole. For 8 bits
	// at bit 4, 1-byte access needs (4 + 8 + 7) / 8 = 2 bytes, and 4-byte access needs 43 / 32 * 4
	// = 4. The u64 cast keeps the sum from wrapping.
	end_byte = ((u64)fld->field.bit_offset + fld->field.bit_length + unit * 8 - 1) / (unit * 8) * unit;
	if (end_byte > rn->obj->region.length) {
		aml_firmware_bug("field at bit offset/length %u/%u exceeds the size of region [%.4s] (0x%llx bytes)\n",
				 fld->field.bit_offset, fld->field.bit_length,
				 (const char *)&rn->name,
				 (unsigned long long)rn->obj->region.length);
		return AE_AML_REGION_LIMIT;
	}
	return AE_OK;
}

static struct aml_obj *field_result(u8 *bytes, u32 bit_length, bool rev1)
{
	// With rev1 set integers hold 32 bits, otherwise 64, so a 40-bit field becomes a 5-byte buffer
	// under rev1 and an integer without it.
	if (bit_length <= (rev1 ? 32u : 64u)) {
		u64 v = 0;
		for (u32 i = 0; i < (bit_length + 7) / 8; i++)
			v |= (u64)bytes[i] << (8 * i);
		return aml_int_new(v);
	}
	return aml_buf_new(bytes, (bit_length + 7) / 8);
}

acpi_status aml_field_read(struct aml_thread *th, struct aml_obj *fld, bool rev1,
			   struct aml_obj **out)
{
	u32 len, bytes;
	u8 *tmp;
	acpi_status s = AE_OK;

	*out = NULL;
	if (fld->type == ACPI_TYPE_BUFFER_FIELD) {
		len = fld->bfield.bit_length;
		tmp = (u8 *)kzalloc((len + 7) / 8 + 1, GFP_KERNEL);
		if (!tmp)
			return AE_NO_MEMORY;
		copy_bits(tmp, 0, fld->bfield.buffer->buf.ptr, fld->bfield.bit_offset, len);
		*out = field_result(tmp, len, rev1);
		kfree(tmp);
		return *out ? AE_OK : AE_NO_MEMORY;
	}
	len = fld->field.bit_length;
	if (len > AML_MAX_BUFFER * 8)
		return AE_AML_BUFFER_LIMIT;
	s = check_region_span(fld);
	if (s)
		return s;
	bytes = (len + 7) / 8;
	tmp = (u8 *)kzalloc(bytes + 8, GFP_KERNEL);
	if (!tmp)
		return AE_NO_MEMORY;
	// A handler may run with aml_lock dropped during any unit, so the field is pinned across the
	// whole loop.
	aml_get(fld);
	for (struct field_unit u = { fld->field.bit_offset }; !s && next_unit(fld, &u);) {
		u64 v = 0;
		u8 vb[8];

		s = unit_access(th, fld, ACPI_READ, u.byte, &v);
		u64_to_bytes(v, vb);
		copy_bits(tmp, u.field_bit, vb, u.in_unit, u.n);
	}
	if (!s) {
		*out = field_result(tmp, len, rev1);
		s = *out ? AE_OK : AE_NO_MEMORY;
	}
	aml_put(fld);
	kfree(tmp);
	return s;
}

acpi_status aml_field_write(struct aml_thread *th, struct aml_obj *fld, struct aml_obj *value,
			    bool rev1)
{
	struct aml_obj *src;
	u8 *data;
	u32 len, have;
	acpi_status s;

	s = aml_to_buffer(value, rev1, &src);
	if (s)
		return s;
	have = src->buf.len;
	if (fld->type == ACPI_TYPE_BUFFER_FIELD)
		len = fld->bfield.bit_length;
	else
		len = fld->field.bit_length;
	if (len > AML_MAX_BUFFER * 8) {
		aml_put(src);
		return AE_AML_BUFFER_LIMIT;
	}
	// The source padded with zeros (or cut) to the field's length.
	data = (u8 *)kzalloc((len + 7) / 8 + 8, GFP_KERNEL);
	if (!data) {
		aml_put(src);
		return AE_NO_MEMORY;
	}
	// A 12-bit field takes two bytes: a 4-byte source loses its upper two, and a 1-byte source
	// leaves the field's top four bits zero.
	memcpy(data, src->buf.ptr, min(have, (len + 7) / 8));
	aml_put(src);
	if (fld->type == ACPI_TYPE_BUFFER_FIELD) {
		copy_bits(fld->bfield.buffer->buf.ptr, fld->bfield.bit_offset, data, 0, len);
		kfree(data);
		return AE_OK;
	}
	s = check_region_span(fld);
	aml_get(fld);
	for (struct field_unit u = { fld->field.bit_offset }; !s && next_unit(fld, &u);) {
		u32 ubits = fld->field.access * 8;
		u64 v = 0;
		u8 vb[8];

		// Take two bits at in_unit 2 of a 1-byte unit that reads 0xa5, with new bits binary 10.
		// Rule 0 reads the unit first and writes 0xa9, rule 1 writes 0xfb, and any other rule
		// starts from zero and writes 0x08. A unit covered whole is not read.
		if (u.n < ubits) {
			// A part of a unit: the rest as the update rule says.
			if (fld->field.update == 0)
				s = unit_access(th, fld, ACPI_READ, u.byte, &v);
			else if (fld->field.update == 1)
				v = ACPI_UINT64_MAX;
		}
		u64_to_bytes(v, vb);
		copy_bits(vb, u.in_unit, data, u.field_bit, u.n);
		v = bytes_to_u64(vb);
		// Rule 1 starts from 64 ones, so a narrower unit is cut to its width. 64-bit units skip
		// this, because shifting a 64-bit value by 64 is undefined.
		if (ubits < 64)
			v &= (1ull << ubits) - 1;
		// After a failed preserving read the unit must not be written, as its other bits are not
		// known.
		if (!s)
			s = unit_access(th, fld, ACPI_WRITE, u.byte, &v);
	}
	aml_put(fld);
	kfree(data);
	return s;
}

// ---- handlers -------------------------------------------------------------------------------

static void run_reg(struct aml_node *scope, u8 space, u32 connect, u32 budget)
{
	for (struct aml_node *c = scope->child; c; c = c->peer) {
		if (c->type == ACPI_TYPE_REGION && c->obj && c->obj->region.space == space) {
			// _REG is looked up beside the region, in the scope being walked, not under the region
			// node. Its result is ignored, so a failing _REG stops neither the walk nor the
			// installation.
			struct aml_node *reg = aml_child(scope, 0x4745525f /* _REG */);
			if (reg && reg->type == ACPI_TYPE_METHOD) {
				struct aml_thread th = {};
				struct aml_obj *args[2] = { aml_int_new(space), aml_int_new(connect) };
				if (args[0] && args[1])
					aml_call(&th, reg, args, 2, NULL);
				aml_put(args[0]);
				aml_put(args[1]);
				aml_thread_end(&th);
			}
		}
		// Namespaces nest only as deep as their tables did; the budget still bounds it.
		if (c->child && budget)
			run_reg(c, space, connect, budget - 1);
	}
}

void aml_region_run_reg(struct aml_node *device, u8 space, u32 connect)
{
	run_reg(device, space, connect, 64);
}

static void forget_handler(struct aml_node *scope, struct aml_space_handler *h, u32 budget)
{
	for (struct aml_node *c = scope->child; c; c = c->peer) {
		// Regions bound to another handler are left alone. active must be cleared before h is
		// freed: a later handler allocated at the same address would compare equal in
		// aml_region_access and miss its setup.
		if (c->type == ACPI_TYPE_REGION && c->obj && c->obj->region.active == h) {
			if (h->setup)
				h->setup(c, ACPI_REGION_DEACTIVATE, h->context, &c->obj->region.context);
			c->obj->region.active = NULL;
		}
		if (c->child && budget)
			forget_handler(c, h, budget - 1);
	}
}

acpi_status acpi_install_address_space_handler(acpi_handle device, acpi_adr_space_type space_id,
					       acpi_adr_space_handler handler,
					       acpi_adr_space_setup setup, void *context)
{
	struct aml_node *n = aml_node_from_handle(device);
	struct aml_space_handler *h;
	acpi_status s = AE_OK;

	if (!n || !handler)
		return AE_BAD_PARAMETER;
	if (n != aml_root && n->type != ACPI_TYPE_DEVICE && n->type != ACPI_TYPE_PROCESSOR &&
	    n->type != ACPI_TYPE_THERMAL)
		return AE_BAD_PARAMETER;
	mutex_lock(&aml_lock);
	for (h = n->handlers; h; h = h->next)
		if (h->space == space_id)
			break;
	// A scope holds one handler per space. The two codes let a caller tell a repeated installation
	// from a clash with a different function.
	if (h) {
		s = h->handler == handler ? AE_SAME_HANDLER : AE_ALREADY_EXISTS;
		goto out;
	}
	h = (struct aml_space_handler *)kzalloc(sizeof(*h), GFP_KERNEL);
	if (!h) {
		s = AE_NO_MEMORY;
		goto out;
	}
	h->space = space_id;
	h->handler = handler;
	h->setup = setup;
	h->context = context;
	h->next = n->handlers;
	n->handlers = h;
	// A _REG method may access the very regions being announced, so the handler is linked first,
	// where find_handler can see it.
	aml_region_run_reg(n, space_id, ACPI_REG_CONNECT);
out:
	mutex_unlock(&aml_lock);
	return s;
}

acpi_status acpi_remove_address_space_handler(acpi_handle device, acpi_adr_space_type space_id,
					      acpi_adr_space_handler handler)
{
	struct aml_node *n = aml_node_from_handle(device);
	acpi_status s = AE_NOT_EXIST;

	if (!n || !handler)
		return AE_BAD_PARAMETER;
	mutex_lock(&aml_lock);
	for (struct aml_space_handler **pp = &n->handlers; *pp; pp = &(*pp)->next) {
		struct aml_space_handler *h = *pp;
		if (h->space != space_id || h->handler != handler)
			continue;
		// The order matters: _REG runs while the handler can still answer accesses, then the
		// regions let go of it, and only then is it unlinked and freed.
		aml_region_run_reg(n, space_id, ACPI_REG_DISCONNECT);
		forget_handler(n, h, 64);
		*pp = h->next;
		kfree(h);
		s = AE_OK;
		break;
	}
	mutex_unlock(&aml_lock);
	return s;
}

// ---- address-range checks -------------------------------------------------------------------

struct range_check {
	u8 space;
	u64 start, end; // inclusive
	bool warn;
	u32 overlaps;
};

static acpi_status range_one(acpi_handle h, u32, void *ctx, void **)
{
	struct range_check *c = (struct range_check *)ctx;
	struct aml_node *n = aml_node_from_handle(h);
	u64 start, end;

	mutex_lock(&aml_lock);
	// Zero-length regions are skipped because their inclusive end would fall below the start or,
	// at address 0, wrap to the maximum.
	if (!n || !n->obj || n->obj->region.space != c->space || !n->obj->region.length) {
		mutex_unlock(&aml_lock);
		return AE_OK;
	}
	start = n->obj->region.address;
	end = start + n->obj->region.length - 1;
	mutex_unlock(&aml_lock);
	// Both ends are inclusive: 0x400-0x40f overlaps a region starting at 0x40f but not one
	// starting at 0x410. A region whose end wraps is ignored.
	if (end < start || start > c->end || end < c->start)
		return AE_OK;
	c->overlaps++;
	if (c->warn) {
		char path[128];
		struct acpi_buffer b = { sizeof(path), path };

		if (acpi_get_name(h, ACPI_FULL_PATHNAME, &b))
			strcpy(path, "?");
		pr_warn("ACPI Warning: 0x%016llX-0x%016llX %s conflicts with OpRegion 0x%016llX-0x%016llX (%s)\n",
			(unsigned long long)c->start, (unsigned long long)c->end,
			c->space == ACPI_ADR_SPACE_SYSTEM_IO ? "SystemIO" : "SystemMemory",
			(unsigned long long)start, (unsigned long long)end, path);
	}
	return AE_OK;
}

u32 acpi_check_address_range(acpi_adr_space_type space_id, acpi_physical_address address,
			     acpi_size length, u8 warn)
{
	struct range_check c = { space_id, address, address + length - 1, warn != 0, 0 };

	// Zero length needs its own test: at address 0 the computed end wraps to the maximum and would
	// pass the order check. A result of 0 therefore covers unusable input as well as a range
	// without conflicts.
	if (!length || !aml_root || c.end < c.start)
		return 0;
	acpi_walk_namespace(ACPI_TYPE_REGION, ACPI_ROOT_OBJECT, ACPI_UINT32_MAX, range_one, NULL, &c,
			    NULL);
	return c.overlaps;
}
