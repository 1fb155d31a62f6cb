// Named objects and data objects of AML: the definitions a table's top level and method bodies
// make (names, scopes, devices, methods, regions and their fields, mutexes and events) and the
// strings, buffers and packages they hold. Every length comes from firmware and is checked
// against the enclosing package before it is used (see exec.cc).
#include "exec.h"
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/kernel.h>

// ---- named objects --------------------------------------------------------------------------

static acpi_status define(struct aml_frame *f, const u8 *name, u32 len, u8 type,
			  struct aml_obj *obj, struct aml_node **out)
{
	// The caller's reference to `obj` passes to this function: the node keeps it on success and a
	// failure drops it, so callers must not put `obj` after the call. `obj` is NULL for kinds that
	// carry no data, such as devices.
	struct aml_node *n;
	acpi_status s = aml_create(f->scope, name, len, type, f->owner, &n);

	if (s) {
		aml_put(obj);
		if (s == AE_ALREADY_EXISTS)
			return aml_bad(f, name, s, "name defined twice");
		return aml_bad(f, name, s, "name cannot be made");
	}
	n->obj = obj;
	// A name made while a table loads belongs to the table's owner and stays. One made by a
	// running method goes to the head of the frame's list, so walking `temps` meets the newest
	// name first.
	if (!f->loading) {
		n->flags |= AML_NODE_TEMPORARY;
		n->next_temp = f->temps;
		f->temps = n;
	}
	// Regions keep a link back to their node, which exists only from this point on.
	if (obj && obj->type == ACPI_TYPE_REGION)
		obj->region.node = n;
	if (out)
		*out = n;
	return AE_OK;
}

noinline acpi_status aml_def_name(struct aml_frame *f, struct aml_cursor *c)
{
	// The name is parsed first but defined last, once its value is complete; a value that fails to
	// evaluate therefore leaves no half-made node.
	const u8 *name;
	u32 len;
	struct aml_obj *v;
	acpi_status s = aml_name_string(f, c, &name, &len);

	if (!s)
		s = aml_arg_obj(f, c, &v);
	if (s)
		return s;
	// Data types have the lowest type numbers, up to packages, so one comparison admits integers,
	// strings, buffers and packages. References lie above that range and need their own test.
	if (v->type > ACPI_TYPE_PACKAGE && v->type != ACPI_TYPE_LOCAL_REFERENCE) {
		aml_put(v);
		return aml_bad(f, name, AE_AML_OPERAND_TYPE, "Name of no data object");
	}
	// The value must be the name's own, not shared with wherever it came from.
	struct aml_obj *own = v->refs > 1 ? aml_copy(v) : aml_get(v);
	// The operand is copied only when somebody else holds it too; a fresh value with one reference
	// is taken over as it is. NULL can therefore only come from the copy, and aml_copy_error gives
	// the status for it.
	if (!own) {
		s = aml_copy_error(v);
		aml_put(v);
		return s;
	}
	// Drops the operand's reference. In the uncopied case aml_get had raised the count from 1 to
	// 2, and this brings it back to the single one define() takes over.
	aml_put(v);
	return define(f, name, len, own->type, own, NULL);
}

// The start shared by definitions with a package length and a name: `body` runs from after
// the name to the package's end, and the cursor moves past the package.
static acpi_status named_package(struct aml_frame *f, struct aml_cursor *c, struct aml_cursor *body,
				 const u8 **name, u32 *len)
{
	const u8 *end;
	acpi_status s = aml_pkg_length(f, c, &end);

	if (s)
		return s;
	body->p = c->p;
	body->end = end;
	// The name is read through `body`, so its limit is the end of this package and not that of the
	// enclosing list.
	s = aml_name_string(f, body, name, len);
	if (s)
		return s;
	// Moved only on success; on an error the caller's cursor stays just behind the package length.
	c->p = end;
	return AE_OK;
}

// Scope, Device, ThermalZone, Processor, PowerResource: a scope with a term list.
noinline acpi_status aml_def_scope(struct aml_frame *f, struct aml_cursor *c, u8 op)
{
	const u8 *end, *name;
	u32 len;
	struct aml_node *n, *saved;
	struct aml_obj *obj = NULL;
	struct aml_cursor body;
	u64 v;
	acpi_status s = named_package(f, c, &body, &name, &len);

	if (s)
		return s;
	end = body.end;
	// Scope (0x10) reopens a name that must already exist. The other opcodes create their node,
	// whose type follows from the opcode.
	if (op == 0x10) {
		n = aml_lookup(f->scope, name, len);
		if (!n)
			return aml_bad(f, name, AE_NOT_FOUND, "Scope of an unknown name");
	} else {
		u8 type = op == 0x82 ? ACPI_TYPE_DEVICE
			  : op == 0x85 ? ACPI_TYPE_THERMAL
			  : op == 0x83 ? ACPI_TYPE_PROCESSOR
				       : ACPI_TYPE_POWER;
		// Processor and PowerResource have fixed fields between the name and the term list: 1, 4
		// and 1 bytes for a processor, 1 and 2 for a power resource. Devices and thermal zones
		// have none, and their node gets no object.
		if (op == 0x83 || op == 0x84) {
			obj = aml_obj_new(type);
			if (!obj)
				return AE_NO_MEMORY;
			if (op == 0x83) {
				s = aml_read_bytes(f, &body, 1, &v);
				obj->proc.proc_id = (u32)v;
				if (!s)
					s = aml_read_bytes(f, &body, 4, &v);
				obj->proc.pblk_address = (u32)v;
				if (!s)
					s = aml_read_bytes(f, &body, 1, &v);
				obj->proc.pblk_length = (u32)v;
			} else {
				s = aml_read_bytes(f, &body, 1, &v);
				obj->power.system_level = (u32)v;
				if (!s)
					s = aml_read_bytes(f, &body, 2, &v);
				obj->power.resource_order = (u32)v;
			}
			// define() has not taken the object yet, so it is released here. Reading the fields
			// before defining also means that cut-off fields leave no node behind.
			if (s) {
				aml_put(obj);
				return s;
			}
		}
		s = define(f, name, len, type, obj, &n);
		if (s)
			return s;
	}
	// Names in the body resolve from and are created under the new node. The old scope is put back
	// before the status is looked at, so an error inside the list does not leave the frame in the
	// wrong scope.
	saved = f->scope;
	f->scope = n;
	s = aml_term_list(f, body.p, end);
	f->scope = saved;
	c->p = end;
	return s;
}

noinline acpi_status aml_def_method(struct aml_frame *f, struct aml_cursor *c)
{
	const u8 *end, *name;
	u32 len;
	struct aml_obj *m;
	struct aml_cursor body;
	acpi_status s = named_package(f, c, &body, &name, &len);

	if (s)
		return s;
	end = body.end;
	// The flags byte must lie inside the package; this also keeps the length computed below from
	// going negative, since at least one byte is left.
	if (body.p >= end)
		return aml_bad(f, body.p, AE_AML_BAD_OPCODE, "method flags cut off");
	m = aml_obj_new(ACPI_TYPE_METHOD);
	if (!m)
		return AE_NO_MEMORY;
	// Bits 0-2 are the argument count, bit 3 serialization and bits 4-7 the sync level. Flags of
	// 0x2B give 3 arguments, serialized, level 2.
	m->method.argc = *body.p & 7;
	m->method.serialized = (*body.p >> 3) & 1;
	m->method.sync_level = *body.p >> 4;
	// The body is neither parsed nor copied here: `aml` points into the table's bytes, which
	// therefore have to stay in memory as long as the method does.
	m->method.aml = body.p + 1;
	m->method.len = (u32)(end - body.p - 1);
	m->method.rev1 = f->rev1;
	m->method.owner = f->owner;
	c->p = end;
	return define(f, name, len, ACPI_TYPE_METHOD, m, NULL);
}

acpi_status aml_new_sem(struct aml_obj *o, u32 max, u32 initial)
{
	// Any type but a mutex is taken for an event, so callers pass nothing but these two.
	acpi_semaphore *sem = o->type == ACPI_TYPE_MUTEX ? &o->mutex.sem : &o->event.sem;

	return acpi_os_create_semaphore(max, initial, sem);
}

noinline acpi_status aml_def_sync(struct aml_frame *f, struct aml_cursor *c, bool mutex)
{
	const u8 *name;
	u32 len;
	u64 flags = 0;
	struct aml_obj *o;
	acpi_status s = aml_name_string(f, c, &name, &len);

	// Only Mutex has a flags byte after its name, with the sync level (0 to 15) in the low four
	// bits; Event ends with the name.
	if (!s && mutex)
		s = aml_read_bytes(f, c, 1, &flags);
	if (s)
		return s;
	o = aml_obj_new(mutex ? ACPI_TYPE_MUTEX : ACPI_TYPE_EVENT);
	if (!o)
		return AE_NO_MEMORY;
	if (mutex)
		o->mutex.sync_level = flags & 0xf;
	// Events count signals; a mutex is a one-unit semaphore plus its owner.
	if (aml_new_sem(o, mutex ? 1 : 0xFFFF, mutex ? 1 : 0)) {
		// No node refers to the object yet and it has no semaphore, so its memory is simply freed.
		kfree(o);
		return AE_NO_MEMORY;
	}
	return define(f, name, len, o->type, o, NULL);
}

noinline acpi_status aml_def_alias(struct aml_frame *f, struct aml_cursor *c)
{
	const u8 *src, *name;
	u32 slen, len;
	struct aml_node *target;
	struct aml_obj *o;
	acpi_status s = aml_name_string(f, c, &src, &slen);

	if (!s)
		s = aml_name_string(f, c, &name, &len);
	if (s)
		return s;
	// The target is resolved now, before the alias itself exists, so it must have been defined
	// earlier. The alias stores the target's node rather than its value.
	target = aml_lookup(f->scope, src, slen);
	if (!target)
		return aml_bad(f, src, AE_NOT_FOUND, "Alias of an unknown name");
	o = aml_obj_new(ACPI_TYPE_LOCAL_ALIAS);
	if (!o)
		return AE_NO_MEMORY;
	o->alias.target = target;
	return define(f, name, len, ACPI_TYPE_LOCAL_ALIAS, o, NULL);
}

noinline acpi_status aml_def_region(struct aml_frame *f, struct aml_cursor *c)
{
	const u8 *name;
	u32 len;
	u64 space, addr, length;
	struct aml_obj *o;
	acpi_status s = aml_name_string(f, c, &name, &len);

	// Operands come in AML order: a byte for the space, then two expressions for address and
	// length. Both expressions are evaluated once, here; later changes to what they were computed
	// from do not move the region.
	if (!s)
		s = aml_read_bytes(f, c, 1, &space);
	if (!s)
		s = aml_arg_int(f, c, &addr);
	if (!s)
		s = aml_arg_int(f, c, &length);
	if (s)
		return s;
	// Numbers between the predefined spaces and 0x80 are reserved; from 0x80 on they are
	// vendor-defined and accepted.
	if (space >= ACPI_NUM_PREDEFINED_REGIONS && space < 0x80)
		return aml_bad(f, name, AE_AML_INVALID_SPACE_ID, "region in an unknown space");
	o = aml_obj_new(ACPI_TYPE_REGION);
	if (!o)
		return AE_NO_MEMORY;
	o->region.space = (u8)space;
	o->region.address = addr;
	o->region.length = length;
	return define(f, name, len, ACPI_TYPE_REGION, o, NULL);
}

// Access width in bytes by access type: any, byte, word, dword, qword, buffer. It has six entries,
// so an index must be checked to be at most 5 first.
static const u8 access_bytes[] = { 1, 1, 2, 4, 8, 1 };

// The field list shared by Field, IndexField and BankField; `proto` has everything but the
// offset, length and name of each unit.
static noinline acpi_status field_list(struct aml_frame *f, struct aml_cursor *c, struct aml_obj *proto,
			      u8 type)
{
	// Running offset in bits from the start of the list. Unnamed gaps advance it as well: an 8-bit
	// unit, a gap of 8 and another unit put the last one at bit 16.
	u32 bit = 0;
	acpi_status s;

	while (c->p < c->end) {
		const u8 *at = c->p;
		u32 n, width;

		if (*at == 0x01 || *at == 0x03) { // AccessField, ExtendedAccessField
			// Opcode, access type and attribute, plus a length byte in the extended form.
			u32 skip = *at == 0x03 ? 4 : 3;
			if ((u32)(c->end - at) < skip)
				return aml_bad(f, at, AE_AML_BAD_OPCODE, "access field cut off");
			if ((at[1] & 0xf) > 5)
				return aml_bad(f, at, AE_AML_OPERAND_VALUE, "access type unknown");
			// Changes the prototype, so the new width holds for all units that follow until
			// another access entry; units already defined keep theirs.
			proto->field.access = access_bytes[at[1] & 0xf];
			c->p += skip;
			continue;
		}
		if (*at == 0x02)
			return aml_bad(f, at, AE_SUPPORT, "connection fields not supported");
		// A zero byte starts an unnamed gap, which has a length but no name. Everything else is a
		// unit that starts with its four name characters.
		if (*at == 0x00) {
			c->p++;
		} else {
			// Four name bytes and at least one length byte.
			if ((u32)(c->end - at) < 5)
				return aml_bad(f, at, AE_AML_BAD_NAME, "field name cut off");
			c->p += 4;
		}
		// The unit's bit length, in package-length encoding.
		if (c->p >= c->end)
			return aml_bad(f, at, AE_AML_BAD_OPCODE, "field length cut off");
		// The top two bits count the extra length bytes. With none, the low six bits are the
		// width; otherwise the low four bits are its lowest part and each extra byte adds eight
		// bits above. Bytes 0x48 0x02 give 8 | 0x02 << 4 = 40 bits.
		n = *c->p >> 6;
		if ((u32)(c->end - c->p) < 1 + n)
			return aml_bad(f, at, AE_AML_BAD_OPCODE, "field length cut off");
		width = n ? (*c->p & 0x0f) : (*c->p & 0x3f);
		for (u32 i = 1; i <= n; i++)
			width |= (u32)c->p[i] << (4 + 8 * (i - 1));
		c->p += 1 + n;
		if (*at != 0x00) {
			struct aml_obj *o = aml_obj_new(type);
			if (!o)
				return AE_NO_MEMORY;
			// Takes over access, lock, update rule and registers from the prototype; offset and
			// length are the unit's own.
			o->field = proto->field;
			o->flags = f->rev1;
			o->field.bit_offset = bit;
			o->field.bit_length = width;
			s = define(f, at, 4, type, o, NULL);
			if (s)
				return s;
		}
		// Unsigned wrap-around shows as a smaller sum. A width has at most 28 bits, so a single
		// addition cannot wrap past the old value unnoticed.
		if (bit + width < bit)
			return aml_bad(f, at, AE_AML_REGION_LIMIT, "field list too long");
		bit += width;
	}
	return AE_OK;
}

noinline acpi_status aml_def_field(struct aml_frame *f, struct aml_cursor *c, u8 op)
{
	const u8 *end, *n1, *n2 = NULL;
	u32 l1, l2 = 0;
	struct aml_cursor body;
	struct aml_obj proto;
	u8 type;
	u64 flags, bank = 0;
	acpi_status s = aml_pkg_length(f, c, &end);

	if (s)
		return s;
	body.p = c->p;
	body.end = end;
	c->p = end;
	// The prototype is only a template on the stack: field_list copies its `field` part into each
	// unit and it never becomes a node's object.
	memset(&proto, 0, sizeof(proto));
	s = aml_name_string(f, &body, &n1, &l1);
	// Field (0x81) names one region. IndexField (0x86) names the index and data registers, and
	// BankField (0x87) a region and a bank register, followed by the bank's value.
	if (!s && op != 0x81)
		s = aml_name_string(f, &body, &n2, &l2);
	if (!s && op == 0x87)
		s = aml_arg_int(f, &body, &bank);
	if (!s)
		s = aml_read_bytes(f, &body, 1, &flags);
	if (s)
		return s;
	// body.p has moved past the flags byte, hence the - 1 in the report's position. The check has
	// to precede the table lookup below.
	if ((flags & 0xf) > 5)
		return aml_bad(f, body.p - 1, AE_AML_OPERAND_VALUE, "access type unknown");
	proto.field.access = access_bytes[flags & 0xf];
	// Bit 4 asks for the lock and bits 5-6 hold the update rule. Flags of 0x31 give byte access,
	// lock set, update rule 1.
	proto.field.lock = (flags >> 4) & 1;
	proto.field.update = (flags >> 5) & 3;
	if (op == 0x86) {
		type = ACPI_TYPE_LOCAL_INDEX_FIELD;
		proto.field.kind = AML_FIELD_INDEX;
		// All registers are resolved at definition, so they have to exist before the field list
		// that uses them.
		proto.field.index = aml_lookup(f->scope, n1, l1);
		proto.field.data = aml_lookup(f->scope, n2, l2);
		if (!proto.field.index || !proto.field.data)
			return aml_bad(f, n1, AE_NOT_FOUND, "index field registers unknown");
	} else {
		type = op == 0x81 ? ACPI_TYPE_LOCAL_REGION_FIELD : ACPI_TYPE_LOCAL_BANK_FIELD;
		proto.field.kind = op == 0x81 ? AML_FIELD_REGION : AML_FIELD_BANK;
		proto.field.region = aml_lookup(f->scope, n1, l1);
		if (!proto.field.region || proto.field.region->type != ACPI_TYPE_REGION)
			return aml_bad(f, n1, AE_NOT_FOUND, "field of an unknown region");
		if (op == 0x87) {
			proto.field.bank = aml_lookup(f->scope, n2, l2);
			proto.field.bank_value = bank;
			if (!proto.field.bank)
				return aml_bad(f, n2, AE_NOT_FOUND, "bank register unknown");
		}
	}
	return field_list(f, &body, &proto, type);
}

noinline acpi_status aml_def_create_field(struct aml_frame *f, struct aml_cursor *c, u8 op, bool ext)
{
	struct aml_obj *src, *o;
	u64 index, bits;
	const u8 *name, *at = c->p;
	u32 len;
	acpi_status s = aml_arg_obj(f, c, &src);

	if (s)
		return s;
	// CreateField alone (`ext`) has a bit count between index and name; the other opcodes imply
	// their width.
	s = aml_arg_int(f, c, &index);
	if (!s && ext)
		s = aml_arg_int(f, c, &bits);
	if (!s)
		s = aml_name_string(f, c, &name, &len);
	if (s)
		goto out;
	if (src->type != ACPI_TYPE_BUFFER) {
		s = aml_bad(f, at, AE_AML_OPERAND_TYPE, "field of no buffer");
		goto out;
	}
	if (!ext) {
		switch (op) {
		case 0x8d: bits = 1; break;  // CreateBitField: a bit index
		case 0x8c: bits = 8; break;
		case 0x8b: bits = 16; break;
		case 0x8a: bits = 32; break;
		default: bits = 64; break;
		}
		// Apart from CreateBitField and CreateField, the index counts bytes: CreateDWordField at
		// index 4 covers bits 32 to 63.
		if (op != 0x8d)
			index *= 8;
	}
	// Comparing with the bits left after `index` avoids an addition that could overflow, and the
	// index test before it keeps the subtraction from wrapping. In an 8-byte buffer, 32 bits at
	// bit 40 fail because only 24 are left.
	if (!bits || index > (u64)src->buf.len * 8 || bits > (u64)src->buf.len * 8 - index) {
		s = aml_bad(f, at, AE_AML_BUFFER_LIMIT, "field past the end of its buffer");
		goto out;
	}
	o = aml_obj_new(ACPI_TYPE_BUFFER_FIELD);
	if (!o) {
		s = AE_NO_MEMORY;
		goto out;
	}
	o->flags = f->rev1;
	// The field holds its own reference, so the buffer stays alive after the operand's reference
	// is dropped at `out`.
	o->bfield.buffer = aml_get(src);
	o->bfield.bit_offset = (u32)index;
	o->bfield.bit_length = (u32)bits;
	s = define(f, name, len, ACPI_TYPE_BUFFER_FIELD, o, NULL);
out:
	aml_put(src);
	return s;
}

noinline acpi_status aml_skip_external(struct aml_frame *f, struct aml_cursor *c)
{
	const u8 *name;
	u32 len;
	acpi_status s = aml_name_string(f, c, &name, &len);

	if (s)
		return s;
	// An object type and an argument count follow the name. External only declares, so they are
	// skipped and no node is made.
	if ((u32)(c->end - c->p) < 2)
		return aml_bad(f, c->p, AE_AML_BAD_OPCODE, "External cut off");
	c->p += 2;
	return AE_OK;
}

// ---- data objects ---------------------------------------------------------------------------

noinline acpi_status aml_data_string(struct aml_frame *f, struct aml_cursor *c, struct aml_obj **out)
{
	const u8 *s = c->p, *z = s;

	while (z < c->end && *z)
		z++;
	// The terminator must be found before the cursor's end, or the string would run into whatever
	// follows its package.
	if (z >= c->end)
		return aml_bad(f, s, AE_AML_STRING_LIMIT, "string without its end");
	if (z - s > AML_MAX_BUFFER)
		return aml_bad(f, s, AE_AML_STRING_LIMIT, "string too long");
	*out = aml_str_new((const char *)s, (u32)(z - s));
	c->p = z + 1;
	return *out ? AE_OK : AE_NO_MEMORY;
}

noinline acpi_status aml_data_buffer(struct aml_frame *f, struct aml_cursor *c, struct aml_obj **out)
{
	const u8 *end, *at = c->p;
	struct aml_cursor body;
	u64 size;
	u32 init;
	acpi_status s = aml_pkg_length(f, c, &end);

	if (s)
		return s;
	body.p = c->p;
	body.end = end;
	s = aml_arg_int(f, &body, &size);
	if (s)
		return s;
	// All bytes after the size expression are initialiser. A size of 4 with 6 bytes gives a buffer
	// of 6; a size of 8 with 2 bytes gives 8, of which the copy below fills the first 2.
	init = (u32)(end - body.p);
	if (size > AML_MAX_BUFFER)
		return aml_bad(f, at, AE_AML_BUFFER_LIMIT, "buffer too large");
	// An initialiser longer than the size given makes the buffer that long.
	*out = aml_buf_new(NULL, max((u32)size, init));
	if (!*out)
		return AE_NO_MEMORY;
	memcpy((*out)->buf.ptr, body.p, init);
	c->p = end;
	return AE_OK;
}

noinline acpi_status aml_data_package(struct aml_frame *f, struct aml_cursor *c, bool var,
				struct aml_obj **out)
{
	const u8 *end, *at = c->p;
	struct aml_cursor body;
	struct aml_obj *pkg;
	u64 count;
	u32 i = 0;
	acpi_status s = aml_pkg_length(f, c, &end);

	if (s)
		return s;
	body.p = c->p;
	body.end = end;
	// VarPackage computes its count with an expression, while Package stores it in one byte.
	s = var ? aml_arg_int(f, &body, &count) : aml_read_bytes(f, &body, 1, &count);
	if (s)
		return s;
	if (count > AML_MAX_PACKAGE)
		return aml_bad(f, at, AE_AML_PACKAGE_LIMIT, "package too large");
	pkg = aml_pkg_new((u32)count);
	if (!pkg)
		return AE_NO_MEMORY;
	// Stops at whichever ends first, so surplus initialisers are ignored. A count of 4 with two
	// initialisers leaves elements 2 and 3 as aml_pkg_new made them.
	for (; body.p < end && i < count; i++) {
		struct aml_obj *e = NULL;

		if (aml_is_name_lead(*body.p)) {
			const u8 *name;
			u32 len;
			struct aml_node *n;

			s = aml_name_string(f, &body, &name, &len);
			if (s)
				break;
			// Names are not looked up while a table loads. In a method a name that exists is bound
			// to its node at once, and an unknown one falls back to the path form below.
			n = f->loading ? NULL : aml_lookup(f->scope, name, len);
			e = aml_obj_new(ACPI_TYPE_LOCAL_REFERENCE);
			if (e && n) {
				e->ref.kind = AML_REF_NODE;
				e->ref.node = n;
			} else if (e) {
				// Resolved when read: the name may be defined later in the table.
				e->ref.kind = AML_REF_NAMEPATH;
				// The node from which the stored path will be looked up.
				e->ref.node = f->loading ? f->scope : f->method;
				e->ref.target = aml_str_new((const char *)name, len);
				if (!e->ref.target) {
					aml_put(e);
					e = NULL;
				}
			}
			if (!e)
				s = AE_NO_MEMORY;
		} else {
			s = aml_arg_obj(f, &body, &e);
		}
		if (s)
			break;
		pkg->pkg.elems[i] = e;
	}
	if (s) {
		// Releases the elements stored so far together with the package; an element that failed
		// was not stored.
		aml_put(pkg);
		return s;
	}
	c->p = end;
	*out = pkg;
	return AE_OK;
}
