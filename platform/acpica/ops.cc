// AML's operators (arithmetic, logic, conversions, strings, buffers and packages, references)
// and its synchronisation (mutexes with their sync levels, events, notify). Operands come
// through the executor's cursor (see exec.cc); every index and length is checked here.
#include "exec.h"
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/kernel.h>

// ---- operators ------------------------------------------------------------------------------

noinline acpi_status aml_op_binary(struct aml_frame *f, struct aml_cursor *c, u8 op,
			     struct aml_obj **out)
{
	u64 a, b, r;
	const u8 *at = c->p - 1;
	acpi_status s = aml_arg_int(f, c, &a);

	if (!s)
		s = aml_arg_int(f, c, &b);
	if (s)
		return s;
	switch (op) {
	case 0x72: r = a + b; break;
	case 0x74: r = a - b; break;
	case 0x77: r = a * b; break;
	case 0x79: r = b >= 64 ? 0 : a << b; break;
	case 0x7a: r = b >= 64 ? 0 : a >> b; break;
	case 0x7b: r = a & b; break;
	case 0x7c: r = ~(a & b); break;
	case 0x7d: r = a | b; break;
	case 0x7e: r = ~(a | b); break;
	case 0x7f: r = a ^ b; break;
	case 0x85:
		if (!b)
			return aml_bad(f, at, AE_AML_DIVIDE_BY_ZERO, "Mod by zero");
		r = a % b;
		break;
	default:
		return AE_AML_INTERNAL;
	}
	return aml_finish(f, c, aml_mk_int(f, r), out);
}

noinline acpi_status aml_op_divide(struct aml_frame *f, struct aml_cursor *c, struct aml_obj **out)
{
	u64 a, b;
	const u8 *at = c->p - 1;
	struct aml_obj *rem;
	acpi_status s = aml_arg_int(f, c, &a);

	if (!s)
		s = aml_arg_int(f, c, &b);
	if (s)
		return s;
	if (!b)
		return aml_bad(f, at, AE_AML_DIVIDE_BY_ZERO, "Divide by zero");
	s = aml_finish(f, c, aml_mk_int(f, a % b), &rem);
	aml_put(rem);
	if (s)
		return s;
	return aml_finish(f, c, aml_mk_int(f, a / b), out);
}

noinline acpi_status aml_op_unary(struct aml_frame *f, struct aml_cursor *c, u8 op,
			    struct aml_obj **out)
{
	u64 a, r = 0;
	acpi_status s = aml_arg_int(f, c, &a);
	u32 width = f->rev1 ? 32 : 64;

	if (s)
		return s;
	switch (op) {
	case 0x80: r = ~a; break;
	case 0x81: // FindSetLeftBit: one-based, 0 when no bit is set
		for (u32 i = width; i > 0; i--)
			if (a & (1ull << (i - 1))) {
				r = i;
				break;
			}
		break;
	case 0x82:
		for (u32 i = 0; i < width; i++)
			if (a & (1ull << i)) {
				r = i + 1;
				break;
			}
		break;
	case 0x28: // FromBCD
		for (u64 m = 1; a; a >>= 4, m *= 10)
			r += (a & 0xf) * m;
		break;
	case 0x29: // ToBCD
		for (u32 sh = 0; a && sh < width; a /= 10, sh += 4)
			r |= (a % 10) << sh;
		break;
	}
	return aml_finish(f, c, aml_mk_int(f, r), out);
}

// Compares by the first operand's type: the second is converted to it. Returns <0, 0, >0.
static acpi_status compare(struct aml_frame *f, struct aml_obj *a, struct aml_obj *b, int *res)
{
	struct aml_obj *cb;
	acpi_status s;

	if (a->type == ACPI_TYPE_INTEGER) {
		u64 x, y;
		aml_to_integer(a, f->rev1, &x, false);
		s = aml_to_integer(b, f->rev1, &y, false);
		if (s)
			return s;
		*res = x < y ? -1 : x > y;
		return AE_OK;
	}
	if (a->type != ACPI_TYPE_STRING && a->type != ACPI_TYPE_BUFFER)
		return AE_AML_OPERAND_TYPE;
	s = aml_convert(b, a->type, f->rev1, &cb);
	if (s)
		return s;
	const u8 *pa = a->type == ACPI_TYPE_STRING ? (const u8 *)a->str.ptr : a->buf.ptr;
	const u8 *pb = a->type == ACPI_TYPE_STRING ? (const u8 *)cb->str.ptr : cb->buf.ptr;
	u32 la = a->type == ACPI_TYPE_STRING ? a->str.len : a->buf.len;
	u32 lb = a->type == ACPI_TYPE_STRING ? cb->str.len : cb->buf.len;
	int r = memcmp(pa, pb, min(la, lb));
	*res = r ? r : (la < lb ? -1 : la > lb);
	aml_put(cb);
	return AE_OK;
}

noinline acpi_status aml_op_logical(struct aml_frame *f, struct aml_cursor *c, u8 op, bool negate,
			      struct aml_obj **out)
{
	struct aml_obj *a, *b;
	const u8 *at = c->p - 1;
	acpi_status s;
	u64 x, y;
	bool r;
	int cmp;

	if (op == 0x92) { // LNot
		s = aml_arg_int(f, c, &x);
		if (s)
			return s;
		*out = aml_mk_int(f, x ? 0 : aml_ones(f));
		return *out ? AE_OK : AE_NO_MEMORY;
	}
	if (op == 0x90 || op == 0x91) {
		s = aml_arg_int(f, c, &x);
		if (!s)
			s = aml_arg_int(f, c, &y);
		if (s)
			return s;
		r = op == 0x90 ? (x && y) : (x || y);
	} else {
		s = aml_arg_obj(f, c, &a);
		if (s)
			return s;
		s = aml_arg_obj(f, c, &b);
		if (!s) {
			s = compare(f, a, b, &cmp);
			aml_put(b);
		}
		aml_put(a);
		if (s)
			return aml_bad(f, at, s, "operands cannot be compared");
		r = op == 0x93 ? cmp == 0 : op == 0x94 ? cmp > 0 : cmp < 0;
	}
	if (negate)
		r = !r;
	*out = aml_mk_int(f, r ? aml_ones(f) : 0);
	return *out ? AE_OK : AE_NO_MEMORY;
}

static struct aml_obj *concat_bytes(u8 type, const void *a, u32 la, const void *b, u32 lb)
{
	struct aml_obj *r;

	if (la + lb > AML_MAX_BUFFER)
		return NULL;
	r = type == ACPI_TYPE_STRING ? aml_str_new(NULL, la + lb) : aml_buf_new(NULL, la + lb);
	if (!r)
		return NULL;
	u8 *p = type == ACPI_TYPE_STRING ? (u8 *)r->str.ptr : r->buf.ptr;
	memcpy(p, a, la);
	memcpy(p + la, b, lb);
	return r;
}

noinline acpi_status aml_op_concat(struct aml_frame *f, struct aml_cursor *c, bool res_template,
			     struct aml_obj **out)
{
	struct aml_obj *a, *b, *ca = NULL, *cb = NULL, *r = NULL;
	const u8 *at = c->p - 1;
	acpi_status s = aml_arg_obj(f, c, &a);

	if (s)
		return s;
	s = aml_arg_obj(f, c, &b);
	if (s) {
		aml_put(a);
		return s;
	}
	if (res_template) {
		// Two resource templates: the first's end tag goes, the result gets one of its own.
		s = aml_to_buffer(a, f->rev1, &ca);
		if (!s)
			s = aml_to_buffer(b, f->rev1, &cb);
		if (!s) {
			u32 la = ca->buf.len >= 2 ? ca->buf.len - 2 : 0;
			u32 lb = cb->buf.len >= 2 ? cb->buf.len - 2 : 0;
			r = concat_bytes(ACPI_TYPE_BUFFER, ca->buf.ptr, la, cb->buf.ptr, lb + 2);
			if (r) {
				r->buf.ptr[la + lb] = 0x79;
				r->buf.ptr[la + lb + 1] = 0;
			}
		}
	} else if (a->type == ACPI_TYPE_INTEGER) {
		s = aml_to_buffer(a, f->rev1, &ca);
		if (!s) {
			u64 v;
			s = aml_to_integer(b, f->rev1, &v, false);
			if (!s) {
				struct aml_obj *iv = aml_int_new(v);
				s = iv ? aml_to_buffer(iv, f->rev1, &cb) : AE_NO_MEMORY;
				aml_put(iv);
			}
		}
		if (!s)
			r = concat_bytes(ACPI_TYPE_BUFFER, ca->buf.ptr, ca->buf.len, cb->buf.ptr,
					 cb->buf.len);
	} else if (a->type == ACPI_TYPE_STRING || a->type == ACPI_TYPE_BUFFER) {
		s = aml_convert(b, a->type, f->rev1, &cb);
		if (!s && a->type == ACPI_TYPE_STRING)
			r = concat_bytes(a->type, a->str.ptr, a->str.len, cb->str.ptr, cb->str.len);
		else if (!s)
			r = concat_bytes(a->type, a->buf.ptr, a->buf.len, cb->buf.ptr, cb->buf.len);
	} else {
		s = AE_AML_OPERAND_TYPE;
	}
	aml_put(ca);
	aml_put(cb);
	aml_put(a);
	aml_put(b);
	if (s)
		return aml_bad(f, at, s, "operands cannot be concatenated");
	if (!r)
		return aml_bad(f, at, AE_AML_BUFFER_LIMIT, "concatenation too long");
	return aml_finish(f, c, r, out);
}

noinline acpi_status aml_op_mid(struct aml_frame *f, struct aml_cursor *c, struct aml_obj **out)
{
	struct aml_obj *src, *r;
	u64 index, len;
	const u8 *at = c->p - 1;
	acpi_status s = aml_arg_obj(f, c, &src);

	if (s)
		return s;
	s = aml_arg_int(f, c, &index);
	if (!s)
		s = aml_arg_int(f, c, &len);
	if (!s && src->type != ACPI_TYPE_STRING && src->type != ACPI_TYPE_BUFFER)
		s = aml_bad(f, at, AE_AML_OPERAND_TYPE, "Mid of no string or buffer");
	if (s) {
		aml_put(src);
		return s;
	}
	u32 have = src->type == ACPI_TYPE_STRING ? src->str.len : src->buf.len;
	if (index > have)
		index = have;
	if (len > have - index)
		len = have - index;
	if (src->type == ACPI_TYPE_STRING)
		r = aml_str_new(src->str.ptr + index, (u32)len);
	else
		r = aml_buf_new(src->buf.ptr + index, (u32)len);
	aml_put(src);
	return aml_finish(f, c, r, out);
}

noinline acpi_status aml_op_convert(struct aml_frame *f, struct aml_cursor *c, u8 op,
			      struct aml_obj **out)
{
	struct aml_obj *src, *r = NULL;
	const u8 *at = c->p - 1;
	u64 v, len = ACPI_UINT64_MAX;
	acpi_status s = aml_arg_obj(f, c, &src);

	if (s)
		return s;
	switch (op) {
	case 0x96:
		s = aml_to_buffer(src, f->rev1, &r);
		break;
	case 0x97:
		s = aml_to_decstring(src, f->rev1, &r);
		break;
	case 0x98:
		s = aml_to_hexstring(src, f->rev1, &r);
		break;
	case 0x99:
		s = aml_to_integer(src, f->rev1, &v, true);
		if (!s) {
			r = aml_mk_int(f, v);
			s = r ? AE_OK : AE_NO_MEMORY;
		}
		break;
	case 0x9c: // ToString: a buffer's bytes up to a NUL or the length given
		s = aml_arg_int(f, c, &len);
		if (!s && src->type != ACPI_TYPE_BUFFER)
			s = AE_AML_OPERAND_TYPE;
		if (!s) {
			u32 n = 0;
			while (n < src->buf.len && n < len && src->buf.ptr[n])
				n++;
			r = aml_str_new((const char *)src->buf.ptr, n);
			s = r ? AE_OK : AE_NO_MEMORY;
		}
		break;
	}
	aml_put(src);
	if (s)
		return aml_bad(f, at, s, "operand cannot be converted");
	return aml_finish(f, c, r, out);
}

noinline acpi_status aml_op_index(struct aml_frame *f, struct aml_cursor *c, struct aml_obj **out)
{
	struct aml_obj *src, *r;
	const u8 *at = c->p - 1;
	u64 index;
	u32 have;
	acpi_status s = aml_arg_obj(f, c, &src);

	if (s)
		return s;
	s = aml_arg_int(f, c, &index);
	if (s) {
		aml_put(src);
		return s;
	}
	switch (src->type) {
	case ACPI_TYPE_PACKAGE: have = src->pkg.count; break;
	case ACPI_TYPE_BUFFER: have = src->buf.len; break;
	case ACPI_TYPE_STRING: have = src->str.len; break;
	default:
		aml_put(src);
		return aml_bad(f, at, AE_AML_OPERAND_TYPE, "Index of no package, buffer or string");
	}
	if (index >= have) {
		aml_put(src);
		return aml_bad(f, at, src->type == ACPI_TYPE_PACKAGE ? AE_AML_PACKAGE_LIMIT
								 : AE_AML_BUFFER_LIMIT,
			   "Index past the end");
	}
	r = aml_obj_new(ACPI_TYPE_LOCAL_REFERENCE);
	if (!r) {
		aml_put(src);
		return AE_NO_MEMORY;
	}
	r->ref.kind = src->type == ACPI_TYPE_PACKAGE ? AML_REF_PKG : AML_REF_BUF;
	r->ref.target = src;
	r->ref.index = (u32)index;
	return aml_finish(f, c, r, out);
}

static bool match_one(struct aml_frame *f, u64 op, struct aml_obj *e, struct aml_obj *v)
{
	int cmp;

	if (op == 0)
		return true;
	if (compare(f, e, v, &cmp))
		return false;
	switch (op) {
	case 1: return cmp == 0;
	case 2: return cmp <= 0;
	case 3: return cmp < 0;
	case 4: return cmp >= 0;
	case 5: return cmp > 0;
	}
	return false;
}

noinline acpi_status aml_op_match(struct aml_frame *f, struct aml_cursor *c, struct aml_obj **out)
{
	struct aml_obj *pkg, *v1 = NULL, *v2 = NULL;
	u64 op1, op2, start, r = aml_ones(f);
	const u8 *at = c->p - 1;
	acpi_status s = aml_arg_obj(f, c, &pkg);

	if (s)
		return s;
	s = aml_read_bytes(f, c, 1, &op1);
	if (!s)
		s = aml_arg_obj(f, c, &v1);
	if (!s)
		s = aml_read_bytes(f, c, 1, &op2);
	if (!s)
		s = aml_arg_obj(f, c, &v2);
	if (!s)
		s = aml_arg_int(f, c, &start);
	if (!s && (pkg->type != ACPI_TYPE_PACKAGE || op1 > 5 || op2 > 5))
		s = aml_bad(f, at, AE_AML_OPERAND_VALUE, "Match operands invalid");
	for (u64 i = start; !s && i < pkg->pkg.count; i++) {
		struct aml_obj *e = pkg->pkg.elems[i];
		if (!e || e->type > ACPI_TYPE_BUFFER)
			continue;
		if (match_one(f, op1, e, v1) && match_one(f, op2, e, v2)) {
			r = i;
			break;
		}
	}
	aml_put(pkg);
	aml_put(v1);
	aml_put(v2);
	if (s)
		return s;
	*out = aml_mk_int(f, r);
	return *out ? AE_OK : AE_NO_MEMORY;
}

static u8 external_type(u8 t)
{
	switch (t) {
	case ACPI_TYPE_LOCAL_REGION_FIELD:
	case ACPI_TYPE_LOCAL_BANK_FIELD:
	case ACPI_TYPE_LOCAL_INDEX_FIELD:
		return ACPI_TYPE_FIELD_UNIT;
	case ACPI_TYPE_LOCAL_SCOPE:
		return ACPI_TYPE_ANY;
	default:
		return t <= ACPI_TYPE_EXTERNAL_MAX ? t : ACPI_TYPE_ANY;
	}
}

u8 aml_object_type(struct aml_node *n)
{
	return external_type(n->type);
}

// SizeOf, ObjectType, RefOf, CondRefOf, DerefOf: operators on a SuperName.
noinline acpi_status aml_op_ref(struct aml_frame *f, struct aml_cursor *c, u8 op, struct aml_obj **out)
{
	struct aml_target t;
	struct aml_obj *o = NULL, *r = NULL;
	const u8 *at = c->p - 1;
	acpi_status s = aml_parse_target(f, c, &t, op == 0x12);
	u64 v = 0;

	if (s)
		return s;
	switch (op) {
	case 0x87: // SizeOf
		s = aml_read_target(f, &t, &o);
		if (s)
			break;
		if (o->type == ACPI_TYPE_STRING)
			v = o->str.len;
		else if (o->type == ACPI_TYPE_BUFFER)
			v = o->buf.len;
		else if (o->type == ACPI_TYPE_PACKAGE)
			v = o->pkg.count;
		else
			s = AE_AML_OPERAND_TYPE;
		r = aml_mk_int(f, v);
		break;
	case 0x8e: // ObjectType
		if (t.kind == T_NODE)
			v = external_type(t.node->type);
		else if (t.kind == T_DEBUG)
			v = ACPI_TYPE_DEBUG_OBJECT;
		else if (!aml_read_target(f, &t, &o))
			v = o->type == ACPI_TYPE_LOCAL_REFERENCE && o->ref.kind == AML_REF_NODE
				    ? external_type(o->ref.node->type)
				    : external_type(o->type);
		r = aml_mk_int(f, v);
		break;
	case 0x71: // RefOf
	case 0x12: // CondRefOf
		if (t.kind == T_NODE && t.node) {
			r = aml_obj_new(ACPI_TYPE_LOCAL_REFERENCE);
			if (r) {
				r->ref.kind = AML_REF_NODE;
				r->ref.node = t.node;
			}
		} else if (t.kind == T_REF) {
			r = aml_get(t.ref);
		} else if (t.kind == T_LOCAL || t.kind == T_ARG) {
			// A reference to a Local would outlive its frame once stored elsewhere.
			s = aml_bad(f, at, AE_SUPPORT, "reference to a Local or Arg");
			break;
		} else if (op == 0x71) {
			s = AE_AML_OPERAND_TYPE;
			break;
		}
		if (op == 0x12) {
			bool found = r != NULL;
			s = AE_OK;
			if (found) {
				struct aml_target dst;
				s = aml_parse_target(f, c, &dst, false);
				if (!s)
					s = aml_store(f, &dst, r);
				aml_target_done(&dst);
			} else {
				struct aml_target dst;
				s = aml_parse_target(f, c, &dst, true);
				aml_target_done(&dst);
			}
			aml_put(r);
			r = aml_mk_int(f, found ? aml_ones(f) : 0);
		}
		break;
	}
	aml_target_done(&t);
	aml_put(o);
	if (s) {
		aml_put(r);
		return s == AE_SUPPORT ? s : aml_bad(f, at, s, "operand of the wrong type");
	}
	if (!r)
		return AE_NO_MEMORY;
	*out = r;
	return AE_OK;
}

noinline acpi_status aml_op_derefof(struct aml_frame *f, struct aml_cursor *c, struct aml_obj **out)
{
	struct aml_obj *ref;
	const u8 *at = c->p - 1;
	acpi_status s = aml_arg_obj(f, c, &ref);

	if (s)
		return s;
	if (ref->type == ACPI_TYPE_STRING) {
		// A string is a path to look up.
		struct aml_node *n = aml_find(f->scope, ref->str.ptr);
		aml_put(ref);
		if (!n)
			return aml_bad(f, at, AE_NOT_FOUND, "DerefOf an unknown name");
		return aml_node_value(f->th, n, out);
	}
	s = aml_deref(f, ref, out);
	aml_put(ref);
	if (s)
		return aml_bad(f, at, s, "DerefOf no reference");
	return AE_OK;
}

noinline acpi_status aml_op_incdec(struct aml_frame *f, struct aml_cursor *c, bool inc,
			     struct aml_obj **out)
{
	struct aml_target t;
	struct aml_obj *o, *r;
	u64 v;
	acpi_status s = aml_parse_target(f, c, &t, false);

	if (s)
		return s;
	s = aml_read_target(f, &t, &o);
	if (!s) {
		s = aml_to_integer(o, f->rev1, &v, false);
		aml_put(o);
	}
	if (!s) {
		r = aml_mk_int(f, inc ? v + 1 : v - 1);
		s = r ? aml_store(f, &t, r) : AE_NO_MEMORY;
		if (!s && out)
			*out = r;
		else
			aml_put(r);
	}
	aml_target_done(&t);
	return s;
}

// ---- synchronisation ------------------------------------------------------------------------

acpi_status aml_mutex_acquire(struct aml_thread *th, struct aml_obj *m, u16 timeout,
				 const char *name, bool *timed_out)
{
	acpi_status s;

	*timed_out = false;
	if (m->mutex.owner == th) {
		if (m->mutex.depth == 0xFFFF)
			return AE_AML_MUTEX_ORDER;
		m->mutex.depth++;
		return AE_OK;
	}
	if (m->mutex.sync_level < th->sync_level) {
		aml_firmware_bug("Cannot acquire Mutex [%.4s], current SyncLevel is too large (%u)\n",
				 name, th->sync_level);
		return AE_AML_MUTEX_ORDER;
	}
	aml_get(m);
	if (timeout == 0) {
		s = acpi_os_wait_semaphore(m->mutex.sem, 1, 0);
	} else {
		mutex_unlock(&aml_lock);
		s = acpi_os_wait_semaphore(m->mutex.sem, 1, timeout);
		mutex_lock(&aml_lock);
	}
	if (s == AE_TIME) {
		aml_put(m);
		*timed_out = true;
		return AE_OK;
	}
	if (s) {
		aml_put(m);
		return s;
	}
	if (m == aml_global_lock) {
		if (timeout)
			mutex_unlock(&aml_lock);
		s = aml_hw_global_lock_acquire(timeout);
		if (timeout)
			mutex_lock(&aml_lock);
		if (s) {
			acpi_os_signal_semaphore(m->mutex.sem, 1);
			aml_put(m);
			*timed_out = s == AE_TIME;
			return s == AE_TIME ? AE_OK : s;
		}
	}
	m->mutex.owner = th;
	m->mutex.depth = 1;
	m->mutex.saved_sync = th->sync_level;
	th->sync_level = m->mutex.sync_level;
	m->mutex.next_held = th->held;
	th->held = m; // the count taken above is the held list's
	return AE_OK;
}

acpi_status aml_mutex_release(struct aml_thread *th, struct aml_obj *m, const char *name)
{
	if (m->mutex.owner != th) {
		aml_firmware_bug("Cannot release Mutex [%.4s], not acquired\n", name);
		return AE_AML_MUTEX_NOT_ACQUIRED;
	}
	if (m->mutex.sync_level < th->sync_level) {
		aml_firmware_bug("Cannot release Mutex [%.4s], SyncLevel mismatch: mutex %u current %u\n",
				 name, m->mutex.sync_level, th->sync_level);
		return AE_AML_MUTEX_ORDER;
	}
	if (--m->mutex.depth)
		return AE_OK;
	for (struct aml_obj **pp = &th->held; *pp; pp = &(*pp)->mutex.next_held) {
		if (*pp == m) {
			*pp = m->mutex.next_held;
			break;
		}
	}
	th->sync_level = m->mutex.saved_sync;
	m->mutex.owner = NULL;
	if (m == aml_global_lock)
		aml_hw_global_lock_release();
	acpi_os_signal_semaphore(m->mutex.sem, 1);
	aml_put(m);
	return AE_OK;
}

void aml_thread_end(struct aml_thread *th)
{
	// Mutexes firmware left acquired are given back, most recent first.
	while (th->held) {
		struct aml_obj *m = th->held;
		m->mutex.depth = 1;
		th->sync_level = m->mutex.sync_level;
		aml_mutex_release(th, m, "----");
	}
}

static acpi_status sync_node(struct aml_frame *f, struct aml_cursor *c, u8 type,
			     struct aml_node **n)
{
	struct aml_target t;
	const u8 *at = c->p;
	acpi_status s = aml_parse_target(f, c, &t, false);

	if (s)
		return s;
	*n = NULL;
	if (t.kind == T_NODE)
		*n = t.node;
	else if ((t.kind == T_LOCAL || t.kind == T_ARG) &&
		 (t.kind == T_LOCAL ? f->locals[t.n] : f->args[t.n]))
	{
		struct aml_obj *o = t.kind == T_LOCAL ? f->locals[t.n] : f->args[t.n];
		if (o->type == ACPI_TYPE_LOCAL_REFERENCE && o->ref.kind == AML_REF_NODE)
			*n = o->ref.node;
	}
	aml_target_done(&t);
	if (!*n || (*n)->type != type || !(*n)->obj)
		return aml_bad(f, at, AE_AML_OPERAND_TYPE, "operand of the wrong type");
	return AE_OK;
}

noinline acpi_status aml_op_sync(struct aml_frame *f, struct aml_cursor *c, u8 op, struct aml_obj **out)
{
	struct aml_node *n;
	u64 timeout = 0;
	bool timed_out = false;
	acpi_status s = sync_node(f, c, op == 0x23 || op == 0x27 ? ACPI_TYPE_MUTEX : ACPI_TYPE_EVENT,
				  &n);

	if (s)
		return s;
	if (op == 0x23 || op == 0x25) {
		s = op == 0x23 ? aml_read_bytes(f, c, 2, &timeout) : aml_arg_int(f, c, &timeout);
		if (s)
			return s;
		timeout = min(timeout, (u64)ACPI_WAIT_FOREVER);
	}
	switch (op) {
	case 0x23: // Acquire: True when it timed out
		s = aml_mutex_acquire(f->th, n->obj, (u16)timeout, (const char *)&n->name, &timed_out);
		break;
	case 0x27:
		return aml_mutex_release(f->th, n->obj, (const char *)&n->name);
	case 0x24:
		return acpi_os_signal_semaphore(n->obj->event.sem, 1);
	case 0x25: { // Wait: True when it timed out
		struct aml_obj *ev = aml_get(n->obj);
		mutex_unlock(&aml_lock);
		s = acpi_os_wait_semaphore(ev->event.sem, 1, (u16)timeout);
		mutex_lock(&aml_lock);
		aml_put(ev);
		timed_out = s == AE_TIME;
		s = timed_out ? AE_OK : s;
		break;
	}
	case 0x26: // Reset: drop what was signalled; the bound is the event's count
		for (u32 i = 0; i < 0x10000; i++)
			if (acpi_os_wait_semaphore(n->obj->event.sem, 1, 0))
				break;
		return AE_OK;
	}
	if (s)
		return s;
	if (out) {
		*out = aml_mk_int(f, timed_out ? aml_ones(f) : 0);
		return *out ? AE_OK : AE_NO_MEMORY;
	}
	return AE_OK;
}

noinline acpi_status aml_op_notify(struct aml_frame *f, struct aml_cursor *c)
{
	struct aml_target t;
	const u8 *at = c->p - 1;
	u64 value;
	struct aml_node *n = NULL;
	acpi_status s = aml_parse_target(f, c, &t, false);

	if (s)
		return s;
	if (t.kind == T_NODE)
		n = t.node;
	else if (t.kind == T_REF && t.ref->ref.kind == AML_REF_NODE)
		n = t.ref->ref.node;
	else if ((t.kind == T_LOCAL || t.kind == T_ARG)) {
		struct aml_obj *o = t.kind == T_LOCAL ? f->locals[t.n] : f->args[t.n];
		if (o && o->type == ACPI_TYPE_LOCAL_REFERENCE && o->ref.kind == AML_REF_NODE)
			n = o->ref.node;
	}
	aml_target_done(&t);
	s = aml_arg_int(f, c, &value);
	if (s)
		return s;
	if (!n || (n->type != ACPI_TYPE_DEVICE && n->type != ACPI_TYPE_PROCESSOR &&
		   n->type != ACPI_TYPE_THERMAL))
		return aml_bad(f, at, AE_AML_OPERAND_TYPE, "Notify of no device");
	aml_queue_notify(n, (u32)value);
	return AE_OK;
}
