// The AML executor: a recursive-descent interpreter that runs a table's top level and method
// bodies straight from their bytes, without a parse tree. Runs under aml_lock.
//
// Trust boundary: every byte here is firmware's. Nothing is read past the end of the enclosing
// package (each cursor carries its end), every length is checked against that end before use,
// and the nesting of terms, the depth of calls and the iterations of loops are bounded
// (AML_MAX_*), so that a malformed table or method fails with a status and a "[Firmware Bug]"
// line rather than crashing or hanging the kernel.
#include "aml.h"
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/kernel.h>
#include <norvo/sched.h>

enum aml_target_kind : u8 { T_NONE, T_LOCAL, T_ARG, T_NODE, T_DEBUG, T_REF };

struct aml_target {
	u8 kind;
	u8 n;
	struct aml_node *node;
	struct aml_obj *ref; // T_REF: a reference object the target holds a count of
};

static acpi_status eval(struct aml_frame *f, struct aml_cursor *c, struct aml_obj **out);
static acpi_status term_list(struct aml_frame *f, const u8 *p, const u8 *end);

static acpi_status bad(struct aml_frame *f, const u8 *at, acpi_status s, const char *what)
{
	char path[64];

	if (f->method)
		aml_node_path(f->method, path, sizeof(path));
	else
		strlcpy(path, "table", sizeof(path));
	aml_firmware_bug("%s at offset 0x%x of [%s] (%s)\n", what, (u32)(at - f->base), path,
			 acpi_format_exception(s));
	return s;
}

static struct aml_obj *mk_int(struct aml_frame *f, u64 v)
{
	return aml_int_new(f->rev1 ? (v & 0xFFFFFFFFull) : v);
}

static u64 ones(struct aml_frame *f)
{
	return f->rev1 ? 0xFFFFFFFFull : ACPI_UINT64_MAX;
}

// Hands a new result to the caller, or drops it when none is wanted.
static acpi_status give(struct aml_obj *o, struct aml_obj **out)
{
	if (!o)
		return AE_NO_MEMORY;
	if (out)
		*out = o;
	else
		aml_put(o);
	return AE_OK;
}

static bool is_name_lead(u8 op)
{
	return (op >= 'A' && op <= 'Z') || op == '_' || op == '\\' || op == '^' || op == 0x2e ||
	       op == 0x2f;
}

// ---- encodings ------------------------------------------------------------------------------

static acpi_status pkg_length(struct aml_frame *f, struct aml_cursor *c, const u8 **end)
{
	const u8 *start = c->p;
	u32 n, len;

	if (start >= c->end)
		return bad(f, start, AE_AML_BAD_OPCODE, "package length cut off");
	n = start[0] >> 6;
	if ((u32)(c->end - start) < 1 + n)
		return bad(f, start, AE_AML_BAD_OPCODE, "package length cut off");
	len = n ? (start[0] & 0x0f) : (start[0] & 0x3f);
	for (u32 i = 1; i <= n; i++)
		len |= (u32)start[i] << (4 + 8 * (i - 1));
	if (len < 1 + n || len > (u32)(c->end - start))
		return bad(f, start, AE_AML_PACKAGE_LIMIT, "package runs past its end");
	c->p = start + 1 + n;
	*end = start + len;
	return AE_OK;
}

static acpi_status name_string(struct aml_frame *f, struct aml_cursor *c, const u8 **s, u32 *len)
{
	const u8 *p = c->p;
	u32 segs;

	if (p < c->end && *p == '\\')
		p++;
	else
		while (p < c->end && *p == '^')
			p++;
	if (p >= c->end)
		return bad(f, c->p, AE_AML_BAD_NAME, "name cut off");
	if (*p == 0x00) {
		p++;
		segs = 0;
	} else if (*p == 0x2e) {
		p++;
		segs = 2;
	} else if (*p == 0x2f) {
		if (p + 1 >= c->end)
			return bad(f, c->p, AE_AML_BAD_NAME, "name cut off");
		segs = p[1];
		p += 2;
	} else {
		segs = 1;
	}
	if ((u32)(c->end - p) < 4 * segs)
		return bad(f, c->p, AE_AML_BAD_NAME, "name cut off");
	p += 4 * segs;
	*s = c->p;
	*len = (u32)(p - c->p);
	c->p = p;
	return AE_OK;
}

static acpi_status read_bytes(struct aml_frame *f, struct aml_cursor *c, u32 n, u64 *v)
{
	if ((u32)(c->end - c->p) < n)
		return bad(f, c->p, AE_AML_BAD_OPCODE, "constant cut off");
	*v = 0;
	for (u32 i = 0; i < n; i++)
		*v |= (u64)c->p[i] << (8 * i);
	c->p += n;
	return AE_OK;
}

// ---- operands -------------------------------------------------------------------------------

static acpi_status arg_obj(struct aml_frame *f, struct aml_cursor *c, struct aml_obj **o)
{
	const u8 *at = c->p;
	acpi_status s;

	*o = NULL;
	if (at >= c->end)
		return bad(f, at, AE_AML_NO_OPERAND, "operand missing");
	s = eval(f, c, o);
	if (!s && !*o)
		return bad(f, at, AE_AML_NO_OPERAND, "operand has no value");
	return s;
}

static acpi_status arg_int(struct aml_frame *f, struct aml_cursor *c, u64 *v)
{
	struct aml_obj *o;
	const u8 *at = c->p;
	acpi_status s = arg_obj(f, c, &o);

	if (s)
		return s;
	s = aml_to_integer(o, f->rev1, v, false);
	aml_put(o);
	if (s)
		return bad(f, at, s, "operand is no integer");
	return AE_OK;
}

static acpi_status deref(struct aml_frame *f, struct aml_obj *ref, struct aml_obj **out);

acpi_status aml_node_value(struct aml_thread *th, struct aml_node *n, struct aml_obj **out)
{
	struct aml_obj *o = n->obj;

	*out = NULL;
	switch (n->type) {
	case ACPI_TYPE_INTEGER:
	case ACPI_TYPE_STRING:
	case ACPI_TYPE_BUFFER:
	case ACPI_TYPE_PACKAGE:
		if (!o)
			return AE_AML_UNINITIALIZED_ELEMENT;
		*out = aml_get(o);
		return AE_OK;
	case ACPI_TYPE_LOCAL_REGION_FIELD:
	case ACPI_TYPE_LOCAL_INDEX_FIELD:
	case ACPI_TYPE_LOCAL_BANK_FIELD:
	case ACPI_TYPE_BUFFER_FIELD:
		return aml_field_read(th, o, o->flags & 1, out);
	case ACPI_TYPE_METHOD:
		return aml_call(th, n, NULL, 0, out);
	default:
		// Devices, mutexes and the like stand for themselves: a reference to the node.
		*out = aml_obj_new(ACPI_TYPE_LOCAL_REFERENCE);
		if (!*out)
			return AE_NO_MEMORY;
		(*out)->ref.kind = AML_REF_NODE;
		(*out)->ref.node = n;
		return AE_OK;
	}
}

static acpi_status parse_target(struct aml_frame *f, struct aml_cursor *c, struct aml_target *t,
				bool may_miss)
{
	const u8 *at = c->p, *name;
	u32 len;
	acpi_status s;

	t->kind = T_NONE;
	t->ref = NULL;
	t->node = NULL;
	if (at >= c->end)
		return bad(f, at, AE_AML_NO_OPERAND, "target missing");
	if (*at == 0x00) {
		c->p++;
		return AE_OK;
	}
	if (*at >= 0x60 && *at <= 0x67) {
		t->kind = T_LOCAL;
		t->n = *at - 0x60;
		c->p++;
		return AE_OK;
	}
	if (*at >= 0x68 && *at <= 0x6e) {
		t->kind = T_ARG;
		t->n = *at - 0x68;
		c->p++;
		return AE_OK;
	}
	if (*at == 0x5b && at + 1 < c->end && at[1] == 0x31) {
		t->kind = T_DEBUG;
		c->p += 2;
		return AE_OK;
	}
	if (is_name_lead(*at)) {
		s = name_string(f, c, &name, &len);
		if (s)
			return s;
		t->kind = T_NODE;
		t->node = aml_lookup(f->scope, name, len);
		if (!t->node && !may_miss)
			return bad(f, at, AE_NOT_FOUND, "name not found");
		return AE_OK;
	}
	// Index, DerefOf, RefOf or a method returning a reference.
	struct aml_obj *o;
	s = arg_obj(f, c, &o);
	if (s)
		return s;
	if (o->type != ACPI_TYPE_LOCAL_REFERENCE) {
		aml_put(o);
		return bad(f, at, AE_AML_OPERAND_TYPE, "target is no reference");
	}
	t->kind = T_REF;
	t->ref = o;
	return AE_OK;
}

static void target_done(struct aml_target *t)
{
	aml_put(t->ref);
	t->ref = NULL;
}

// The object a target holds (SizeOf, ObjectType, Increment): a reference in a Local or Arg is
// followed once.
static acpi_status read_target(struct aml_frame *f, struct aml_target *t, struct aml_obj **out)
{
	struct aml_obj *o;

	*out = NULL;
	switch (t->kind) {
	case T_LOCAL:
	case T_ARG:
		o = t->kind == T_LOCAL ? f->locals[t->n] : f->args[t->n];
		if (!o)
			return t->kind == T_LOCAL ? AE_AML_UNINITIALIZED_LOCAL
						  : AE_AML_UNINITIALIZED_ARG;
		if (o->type == ACPI_TYPE_LOCAL_REFERENCE)
			return deref(f, o, out);
		*out = aml_get(o);
		return AE_OK;
	case T_NODE:
		return aml_node_value(f->th, t->node, out);
	case T_REF:
		return deref(f, t->ref, out);
	default:
		return AE_AML_OPERAND_TYPE;
	}
}

static acpi_status deref(struct aml_frame *f, struct aml_obj *ref, struct aml_obj **out)
{
	struct aml_node *n;

	*out = NULL;
	if (ref->type != ACPI_TYPE_LOCAL_REFERENCE)
		return AE_AML_OPERAND_TYPE;
	switch (ref->ref.kind) {
	case AML_REF_NODE:
		return aml_node_value(f->th, ref->ref.node, out);
	case AML_REF_PKG:
		*out = aml_get(ref->ref.target->pkg.elems[ref->ref.index]);
		return *out ? AE_OK : AE_AML_UNINITIALIZED_ELEMENT;
	case AML_REF_BUF:
		*out = mk_int(f, ref->ref.target->type == ACPI_TYPE_BUFFER
					 ? ref->ref.target->buf.ptr[ref->ref.index]
					 : (u8)ref->ref.target->str.ptr[ref->ref.index]);
		return *out ? AE_OK : AE_NO_MEMORY;
	case AML_REF_NAMEPATH:
		n = aml_lookup(ref->ref.node, (const u8 *)ref->ref.target->str.ptr,
			       ref->ref.target->str.len);
		if (!n)
			return AE_NOT_FOUND;
		return aml_node_value(f->th, n, out);
	default:
		return AE_AML_OPERAND_TYPE;
	}
}

// ---- stores ---------------------------------------------------------------------------------

// Why aml_copy gave nothing: a package nested too deep (it has said so), else memory.
static acpi_status copy_error(struct aml_obj *o)
{
	return o && o->type == ACPI_TYPE_PACKAGE ? AE_AML_PACKAGE_LIMIT : AE_NO_MEMORY;
}

static void set_node_obj(struct aml_node *n, struct aml_obj *o)
{
	aml_put(n->obj);
	n->obj = o;
}

// A store into a named object keeps the object's type: the value is converted to it (a buffer
// keeps its length, truncating or padding with zeros). Fields write through to their region.
static acpi_status store_node(struct aml_frame *f, struct aml_node *n, struct aml_obj *val)
{
	struct aml_obj *conv;
	acpi_status s;

	switch (n->type) {
	case ACPI_TYPE_INTEGER:
	case ACPI_TYPE_STRING:
		s = aml_convert(val, n->type, f->rev1, &conv);
		if (s)
			return s;
		if (conv == val) {
			aml_put(conv);
			conv = aml_copy(val);
			if (!conv)
				return copy_error(val);
		}
		set_node_obj(n, conv);
		return AE_OK;
	case ACPI_TYPE_BUFFER: {
		struct aml_obj *nb;
		u32 len = n->obj ? n->obj->buf.len : 0;

		s = aml_to_buffer(val, f->rev1, &conv);
		if (s)
			return s;
		nb = aml_buf_new(NULL, len ? len : conv->buf.len);
		if (!nb) {
			aml_put(conv);
			return AE_NO_MEMORY;
		}
		memcpy(nb->buf.ptr, conv->buf.ptr, min(nb->buf.len, conv->buf.len));
		aml_put(conv);
		set_node_obj(n, nb);
		return AE_OK;
	}
	case ACPI_TYPE_LOCAL_REGION_FIELD:
	case ACPI_TYPE_LOCAL_INDEX_FIELD:
	case ACPI_TYPE_LOCAL_BANK_FIELD:
	case ACPI_TYPE_BUFFER_FIELD:
		return aml_field_write(f->th, n->obj, val, f->rev1);
	case ACPI_TYPE_PACKAGE:
	case ACPI_TYPE_ANY:
		if (val->type > ACPI_TYPE_PACKAGE)
			return AE_AML_OPERAND_TYPE;
		conv = aml_copy(val);
		if (!conv)
			return copy_error(val);
		set_node_obj(n, conv);
		n->type = conv->type;
		return AE_OK;
	default:
		return AE_AML_OPERAND_TYPE;
	}
}

static acpi_status store_ref(struct aml_frame *f, struct aml_obj *ref, struct aml_obj *val)
{
	struct aml_obj *t = ref->ref.target, *copy;
	acpi_status s;
	u64 v;

	switch (ref->ref.kind) {
	case AML_REF_NODE:
		return store_node(f, ref->ref.node, val);
	case AML_REF_PKG:
		copy = aml_copy(val);
		if (!copy)
			return copy_error(val);
		aml_put(t->pkg.elems[ref->ref.index]);
		t->pkg.elems[ref->ref.index] = copy;
		return AE_OK;
	case AML_REF_BUF:
		s = aml_to_integer(val, f->rev1, &v, false);
		if (s)
			return s;
		if (t->type == ACPI_TYPE_BUFFER)
			t->buf.ptr[ref->ref.index] = (u8)v;
		else
			t->str.ptr[ref->ref.index] = (char)v;
		return AE_OK;
	default:
		return AE_AML_OPERAND_TYPE;
	}
}

static void debug_print(struct aml_obj *v)
{
	switch (v->type) {
	case ACPI_TYPE_INTEGER:
		printk(KERN_DEBUG "ACPI Debug:  0x%llx\n", (unsigned long long)v->integer);
		break;
	case ACPI_TYPE_STRING:
		printk(KERN_DEBUG "ACPI Debug:  \"%s\"\n", v->str.ptr);
		break;
	default:
		printk(KERN_DEBUG "ACPI Debug:  object of type %u\n", v->type);
	}
}

static acpi_status store(struct aml_frame *f, struct aml_target *t, struct aml_obj *val)
{
	struct aml_obj **slot, *copy;

	switch (t->kind) {
	case T_NONE:
		return AE_OK;
	case T_DEBUG:
		debug_print(val);
		return AE_OK;
	case T_ARG:
		// An argument that holds a reference is written through.
		if (f->args[t->n] && f->args[t->n]->type == ACPI_TYPE_LOCAL_REFERENCE &&
		    f->args[t->n]->ref.kind != AML_REF_NAMEPATH)
			return store_ref(f, f->args[t->n], val);
		[[fallthrough]];
	case T_LOCAL:
		slot = t->kind == T_LOCAL ? &f->locals[t->n] : &f->args[t->n];
		copy = aml_copy(val);
		if (!copy)
			return copy_error(val);
		aml_put(*slot);
		*slot = copy;
		return AE_OK;
	case T_NODE:
		return store_node(f, t->node, val);
	case T_REF:
		return store_ref(f, t->ref, val);
	}
	return AE_AML_INTERNAL;
}

// Parses the target that follows an operator's operands and stores its result there; the
// result is handed on to the caller (or dropped).
static acpi_status finish(struct aml_frame *f, struct aml_cursor *c, struct aml_obj *res,
			  struct aml_obj **out)
{
	struct aml_target t;
	acpi_status s;

	if (!res)
		return AE_NO_MEMORY;
	s = parse_target(f, c, &t, false);
	if (!s)
		s = store(f, &t, res);
	target_done(&t);
	if (!s && out)
		*out = res;
	else
		aml_put(res);
	return s;
}

// ---- named objects --------------------------------------------------------------------------

static acpi_status define(struct aml_frame *f, const u8 *name, u32 len, u8 type,
			  struct aml_obj *obj, struct aml_node **out)
{
	struct aml_node *n;
	acpi_status s = aml_create(f->scope, name, len, type, f->owner, &n);

	if (s) {
		aml_put(obj);
		if (s == AE_ALREADY_EXISTS)
			return bad(f, name, s, "name defined twice");
		return bad(f, name, s, "name cannot be made");
	}
	n->obj = obj;
	if (!f->loading) {
		n->flags |= AML_NODE_TEMPORARY;
		n->next_temp = f->temps;
		f->temps = n;
	}
	if (obj && obj->type == ACPI_TYPE_REGION)
		obj->region.node = n;
	if (out)
		*out = n;
	return AE_OK;
}

static noinline acpi_status def_name(struct aml_frame *f, struct aml_cursor *c)
{
	const u8 *name;
	u32 len;
	struct aml_obj *v;
	acpi_status s = name_string(f, c, &name, &len);

	if (!s)
		s = arg_obj(f, c, &v);
	if (s)
		return s;
	if (v->type > ACPI_TYPE_PACKAGE && v->type != ACPI_TYPE_LOCAL_REFERENCE) {
		aml_put(v);
		return bad(f, name, AE_AML_OPERAND_TYPE, "Name of no data object");
	}
	// The value must be the name's own, not shared with wherever it came from.
	struct aml_obj *own = v->refs > 1 ? aml_copy(v) : aml_get(v);
	if (!own) {
		s = copy_error(v);
		aml_put(v);
		return s;
	}
	aml_put(v);
	return define(f, name, len, own->type, own, NULL);
}

// Scope, Device, ThermalZone, Processor, PowerResource: a scope with a term list.
static noinline acpi_status def_scope(struct aml_frame *f, struct aml_cursor *c, u8 op)
{
	const u8 *end, *name;
	u32 len;
	struct aml_node *n, *saved;
	struct aml_obj *obj = NULL;
	acpi_status s = pkg_length(f, c, &end);
	struct aml_cursor body;
	u64 v;

	if (s)
		return s;
	body.p = c->p;
	body.end = end;
	s = name_string(f, &body, &name, &len);
	if (s)
		return s;
	if (op == 0x10) {
		n = aml_lookup(f->scope, name, len);
		if (!n)
			return bad(f, name, AE_NOT_FOUND, "Scope of an unknown name");
	} else {
		u8 type = op == 0x82 ? ACPI_TYPE_DEVICE
			  : op == 0x85 ? ACPI_TYPE_THERMAL
			  : op == 0x83 ? ACPI_TYPE_PROCESSOR
				       : ACPI_TYPE_POWER;
		if (op == 0x83 || op == 0x84) {
			obj = aml_obj_new(type);
			if (!obj)
				return AE_NO_MEMORY;
			if (op == 0x83) {
				s = read_bytes(f, &body, 1, &v);
				obj->proc.proc_id = (u32)v;
				if (!s)
					s = read_bytes(f, &body, 4, &v);
				obj->proc.pblk_address = (u32)v;
				if (!s)
					s = read_bytes(f, &body, 1, &v);
				obj->proc.pblk_length = (u32)v;
			} else {
				s = read_bytes(f, &body, 1, &v);
				obj->power.system_level = (u32)v;
				if (!s)
					s = read_bytes(f, &body, 2, &v);
				obj->power.resource_order = (u32)v;
			}
			if (s) {
				aml_put(obj);
				return s;
			}
		}
		s = define(f, name, len, type, obj, &n);
		if (s)
			return s;
	}
	saved = f->scope;
	f->scope = n;
	s = term_list(f, body.p, end);
	f->scope = saved;
	c->p = end;
	return s;
}

static noinline acpi_status def_method(struct aml_frame *f, struct aml_cursor *c)
{
	const u8 *end, *name;
	u32 len;
	struct aml_obj *m;
	struct aml_cursor body;
	acpi_status s = pkg_length(f, c, &end);

	if (s)
		return s;
	body.p = c->p;
	body.end = end;
	s = name_string(f, &body, &name, &len);
	if (s)
		return s;
	if (body.p >= end)
		return bad(f, body.p, AE_AML_BAD_OPCODE, "method flags cut off");
	m = aml_obj_new(ACPI_TYPE_METHOD);
	if (!m)
		return AE_NO_MEMORY;
	m->method.argc = *body.p & 7;
	m->method.serialized = (*body.p >> 3) & 1;
	m->method.sync_level = *body.p >> 4;
	m->method.aml = body.p + 1;
	m->method.len = (u32)(end - body.p - 1);
	m->method.rev1 = f->rev1;
	m->method.owner = f->owner;
	c->p = end;
	return define(f, name, len, ACPI_TYPE_METHOD, m, NULL);
}

static acpi_status new_sem(struct aml_obj *o, u32 max, u32 initial)
{
	acpi_semaphore *sem = o->type == ACPI_TYPE_MUTEX ? &o->mutex.sem : &o->event.sem;

	return acpi_os_create_semaphore(max, initial, sem);
}

static noinline acpi_status def_sync(struct aml_frame *f, struct aml_cursor *c, bool mutex)
{
	const u8 *name;
	u32 len;
	u64 flags = 0;
	struct aml_obj *o;
	acpi_status s = name_string(f, c, &name, &len);

	if (!s && mutex)
		s = read_bytes(f, c, 1, &flags);
	if (s)
		return s;
	o = aml_obj_new(mutex ? ACPI_TYPE_MUTEX : ACPI_TYPE_EVENT);
	if (!o)
		return AE_NO_MEMORY;
	if (mutex)
		o->mutex.sync_level = flags & 0xf;
	// Events count signals; a mutex is a one-unit semaphore plus its owner.
	if (new_sem(o, mutex ? 1 : 0xFFFF, mutex ? 1 : 0)) {
		kfree(o);
		return AE_NO_MEMORY;
	}
	return define(f, name, len, o->type, o, NULL);
}

static noinline acpi_status def_alias(struct aml_frame *f, struct aml_cursor *c)
{
	const u8 *src, *name;
	u32 slen, len;
	struct aml_node *target;
	struct aml_obj *o;
	acpi_status s = name_string(f, c, &src, &slen);

	if (!s)
		s = name_string(f, c, &name, &len);
	if (s)
		return s;
	target = aml_lookup(f->scope, src, slen);
	if (!target)
		return bad(f, src, AE_NOT_FOUND, "Alias of an unknown name");
	o = aml_obj_new(ACPI_TYPE_LOCAL_ALIAS);
	if (!o)
		return AE_NO_MEMORY;
	o->alias.target = target;
	return define(f, name, len, ACPI_TYPE_LOCAL_ALIAS, o, NULL);
}

static noinline acpi_status def_region(struct aml_frame *f, struct aml_cursor *c)
{
	const u8 *name;
	u32 len;
	u64 space, addr, length;
	struct aml_obj *o;
	acpi_status s = name_string(f, c, &name, &len);

	if (!s)
		s = read_bytes(f, c, 1, &space);
	if (!s)
		s = arg_int(f, c, &addr);
	if (!s)
		s = arg_int(f, c, &length);
	if (s)
		return s;
	if (space >= ACPI_NUM_PREDEFINED_REGIONS && space < 0x80)
		return bad(f, name, AE_AML_INVALID_SPACE_ID, "region in an unknown space");
	o = aml_obj_new(ACPI_TYPE_REGION);
	if (!o)
		return AE_NO_MEMORY;
	o->region.space = (u8)space;
	o->region.address = addr;
	o->region.length = length;
	return define(f, name, len, ACPI_TYPE_REGION, o, NULL);
}

static const u8 access_bytes[] = { 1, 1, 2, 4, 8, 1 };

// The field list shared by Field, IndexField and BankField; `proto` has everything but the
// offset, length and name of each unit.
static noinline acpi_status field_list(struct aml_frame *f, struct aml_cursor *c, struct aml_obj *proto,
			      u8 type)
{
	u32 bit = 0;
	acpi_status s;

	while (c->p < c->end) {
		const u8 *at = c->p;
		u32 n, width;

		if (*at == 0x01 || *at == 0x03) { // AccessField, ExtendedAccessField
			u32 skip = *at == 0x03 ? 4 : 3;
			if ((u32)(c->end - at) < skip)
				return bad(f, at, AE_AML_BAD_OPCODE, "access field cut off");
			if ((at[1] & 0xf) > 5)
				return bad(f, at, AE_AML_OPERAND_VALUE, "access type unknown");
			proto->field.access = access_bytes[at[1] & 0xf];
			c->p += skip;
			continue;
		}
		if (*at == 0x02)
			return bad(f, at, AE_SUPPORT, "connection fields not supported");
		if (*at == 0x00) {
			c->p++;
		} else {
			if ((u32)(c->end - at) < 5)
				return bad(f, at, AE_AML_BAD_NAME, "field name cut off");
			c->p += 4;
		}
		// The unit's bit length, in package-length encoding.
		if (c->p >= c->end)
			return bad(f, at, AE_AML_BAD_OPCODE, "field length cut off");
		n = *c->p >> 6;
		if ((u32)(c->end - c->p) < 1 + n)
			return bad(f, at, AE_AML_BAD_OPCODE, "field length cut off");
		width = n ? (*c->p & 0x0f) : (*c->p & 0x3f);
		for (u32 i = 1; i <= n; i++)
			width |= (u32)c->p[i] << (4 + 8 * (i - 1));
		c->p += 1 + n;
		if (*at != 0x00) {
			struct aml_obj *o = aml_obj_new(type);
			if (!o)
				return AE_NO_MEMORY;
			o->field = proto->field;
			o->flags = f->rev1;
			o->field.bit_offset = bit;
			o->field.bit_length = width;
			s = define(f, at, 4, type, o, NULL);
			if (s)
				return s;
		}
		if (bit + width < bit)
			return bad(f, at, AE_AML_REGION_LIMIT, "field list too long");
		bit += width;
	}
	return AE_OK;
}

static noinline acpi_status def_field(struct aml_frame *f, struct aml_cursor *c, u8 op)
{
	const u8 *end, *n1, *n2 = NULL;
	u32 l1, l2 = 0;
	struct aml_cursor body;
	struct aml_obj proto;
	u8 type;
	u64 flags, bank = 0;
	acpi_status s = pkg_length(f, c, &end);

	if (s)
		return s;
	body.p = c->p;
	body.end = end;
	c->p = end;
	memset(&proto, 0, sizeof(proto));
	s = name_string(f, &body, &n1, &l1);
	if (!s && op != 0x81)
		s = name_string(f, &body, &n2, &l2);
	if (!s && op == 0x87)
		s = arg_int(f, &body, &bank);
	if (!s)
		s = read_bytes(f, &body, 1, &flags);
	if (s)
		return s;
	if ((flags & 0xf) > 5)
		return bad(f, body.p - 1, AE_AML_OPERAND_VALUE, "access type unknown");
	proto.field.access = access_bytes[flags & 0xf];
	proto.field.lock = (flags >> 4) & 1;
	proto.field.update = (flags >> 5) & 3;
	if (op == 0x86) {
		type = ACPI_TYPE_LOCAL_INDEX_FIELD;
		proto.field.kind = AML_FIELD_INDEX;
		proto.field.index = aml_lookup(f->scope, n1, l1);
		proto.field.data = aml_lookup(f->scope, n2, l2);
		if (!proto.field.index || !proto.field.data)
			return bad(f, n1, AE_NOT_FOUND, "index field registers unknown");
	} else {
		type = op == 0x81 ? ACPI_TYPE_LOCAL_REGION_FIELD : ACPI_TYPE_LOCAL_BANK_FIELD;
		proto.field.kind = op == 0x81 ? AML_FIELD_REGION : AML_FIELD_BANK;
		proto.field.region = aml_lookup(f->scope, n1, l1);
		if (!proto.field.region || proto.field.region->type != ACPI_TYPE_REGION)
			return bad(f, n1, AE_NOT_FOUND, "field of an unknown region");
		if (op == 0x87) {
			proto.field.bank = aml_lookup(f->scope, n2, l2);
			proto.field.bank_value = bank;
			if (!proto.field.bank)
				return bad(f, n2, AE_NOT_FOUND, "bank register unknown");
		}
	}
	return field_list(f, &body, &proto, type);
}

static noinline acpi_status def_create_field(struct aml_frame *f, struct aml_cursor *c, u8 op, bool ext)
{
	struct aml_obj *src, *o;
	u64 index, bits;
	const u8 *name, *at = c->p;
	u32 len;
	acpi_status s = arg_obj(f, c, &src);

	if (s)
		return s;
	s = arg_int(f, c, &index);
	if (!s && ext)
		s = arg_int(f, c, &bits);
	if (!s)
		s = name_string(f, c, &name, &len);
	if (s)
		goto out;
	if (src->type != ACPI_TYPE_BUFFER) {
		s = bad(f, at, AE_AML_OPERAND_TYPE, "field of no buffer");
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
		if (op != 0x8d)
			index *= 8;
	}
	if (!bits || index > (u64)src->buf.len * 8 || bits > (u64)src->buf.len * 8 - index) {
		s = bad(f, at, AE_AML_BUFFER_LIMIT, "field past the end of its buffer");
		goto out;
	}
	o = aml_obj_new(ACPI_TYPE_BUFFER_FIELD);
	if (!o) {
		s = AE_NO_MEMORY;
		goto out;
	}
	o->flags = f->rev1;
	o->bfield.buffer = aml_get(src);
	o->bfield.bit_offset = (u32)index;
	o->bfield.bit_length = (u32)bits;
	s = define(f, name, len, ACPI_TYPE_BUFFER_FIELD, o, NULL);
out:
	aml_put(src);
	return s;
}

static noinline acpi_status skip_external(struct aml_frame *f, struct aml_cursor *c)
{
	const u8 *name;
	u32 len;
	acpi_status s = name_string(f, c, &name, &len);

	if (s)
		return s;
	if ((u32)(c->end - c->p) < 2)
		return bad(f, c->p, AE_AML_BAD_OPCODE, "External cut off");
	c->p += 2;
	return AE_OK;
}

// ---- data objects ---------------------------------------------------------------------------

static noinline acpi_status data_string(struct aml_frame *f, struct aml_cursor *c, struct aml_obj **out)
{
	const u8 *s = c->p, *z = s;

	while (z < c->end && *z)
		z++;
	if (z >= c->end)
		return bad(f, s, AE_AML_STRING_LIMIT, "string without its end");
	if (z - s > AML_MAX_BUFFER)
		return bad(f, s, AE_AML_STRING_LIMIT, "string too long");
	*out = aml_str_new((const char *)s, (u32)(z - s));
	c->p = z + 1;
	return *out ? AE_OK : AE_NO_MEMORY;
}

static noinline acpi_status data_buffer(struct aml_frame *f, struct aml_cursor *c, struct aml_obj **out)
{
	const u8 *end, *at = c->p;
	struct aml_cursor body;
	u64 size;
	u32 init;
	acpi_status s = pkg_length(f, c, &end);

	if (s)
		return s;
	body.p = c->p;
	body.end = end;
	s = arg_int(f, &body, &size);
	if (s)
		return s;
	init = (u32)(end - body.p);
	if (size > AML_MAX_BUFFER)
		return bad(f, at, AE_AML_BUFFER_LIMIT, "buffer too large");
	// An initialiser longer than the size given makes the buffer that long.
	*out = aml_buf_new(NULL, max((u32)size, init));
	if (!*out)
		return AE_NO_MEMORY;
	memcpy((*out)->buf.ptr, body.p, init);
	c->p = end;
	return AE_OK;
}

static noinline acpi_status data_package(struct aml_frame *f, struct aml_cursor *c, bool var,
				struct aml_obj **out)
{
	const u8 *end, *at = c->p;
	struct aml_cursor body;
	struct aml_obj *pkg;
	u64 count;
	u32 i = 0;
	acpi_status s = pkg_length(f, c, &end);

	if (s)
		return s;
	body.p = c->p;
	body.end = end;
	s = var ? arg_int(f, &body, &count) : read_bytes(f, &body, 1, &count);
	if (s)
		return s;
	if (count > AML_MAX_PACKAGE)
		return bad(f, at, AE_AML_PACKAGE_LIMIT, "package too large");
	pkg = aml_pkg_new((u32)count);
	if (!pkg)
		return AE_NO_MEMORY;
	for (; body.p < end && i < count; i++) {
		struct aml_obj *e = NULL;

		if (is_name_lead(*body.p)) {
			const u8 *name;
			u32 len;
			struct aml_node *n;

			s = name_string(f, &body, &name, &len);
			if (s)
				break;
			n = f->loading ? NULL : aml_lookup(f->scope, name, len);
			e = aml_obj_new(ACPI_TYPE_LOCAL_REFERENCE);
			if (e && n) {
				e->ref.kind = AML_REF_NODE;
				e->ref.node = n;
			} else if (e) {
				// Resolved when read: the name may be defined later in the table.
				e->ref.kind = AML_REF_NAMEPATH;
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
			s = arg_obj(f, &body, &e);
		}
		if (s)
			break;
		pkg->pkg.elems[i] = e;
	}
	if (s) {
		aml_put(pkg);
		return s;
	}
	c->p = end;
	*out = pkg;
	return AE_OK;
}

// ---- operators ------------------------------------------------------------------------------

static noinline acpi_status op_binary(struct aml_frame *f, struct aml_cursor *c, u8 op,
			     struct aml_obj **out)
{
	u64 a, b, r;
	const u8 *at = c->p - 1;
	acpi_status s = arg_int(f, c, &a);

	if (!s)
		s = arg_int(f, c, &b);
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
			return bad(f, at, AE_AML_DIVIDE_BY_ZERO, "Mod by zero");
		r = a % b;
		break;
	default:
		return AE_AML_INTERNAL;
	}
	return finish(f, c, mk_int(f, r), out);
}

static noinline acpi_status op_divide(struct aml_frame *f, struct aml_cursor *c, struct aml_obj **out)
{
	u64 a, b;
	const u8 *at = c->p - 1;
	struct aml_obj *rem;
	acpi_status s = arg_int(f, c, &a);

	if (!s)
		s = arg_int(f, c, &b);
	if (s)
		return s;
	if (!b)
		return bad(f, at, AE_AML_DIVIDE_BY_ZERO, "Divide by zero");
	s = finish(f, c, mk_int(f, a % b), &rem);
	aml_put(rem);
	if (s)
		return s;
	return finish(f, c, mk_int(f, a / b), out);
}

static noinline acpi_status op_unary(struct aml_frame *f, struct aml_cursor *c, u8 op,
			    struct aml_obj **out)
{
	u64 a, r = 0;
	acpi_status s = arg_int(f, c, &a);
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
	return finish(f, c, mk_int(f, r), out);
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

static noinline acpi_status op_logical(struct aml_frame *f, struct aml_cursor *c, u8 op, bool negate,
			      struct aml_obj **out)
{
	struct aml_obj *a, *b;
	const u8 *at = c->p - 1;
	acpi_status s;
	u64 x, y;
	bool r;
	int cmp;

	if (op == 0x92) { // LNot
		s = arg_int(f, c, &x);
		if (s)
			return s;
		*out = mk_int(f, x ? 0 : ones(f));
		return *out ? AE_OK : AE_NO_MEMORY;
	}
	if (op == 0x90 || op == 0x91) {
		s = arg_int(f, c, &x);
		if (!s)
			s = arg_int(f, c, &y);
		if (s)
			return s;
		r = op == 0x90 ? (x && y) : (x || y);
	} else {
		s = arg_obj(f, c, &a);
		if (s)
			return s;
		s = arg_obj(f, c, &b);
		if (!s) {
			s = compare(f, a, b, &cmp);
			aml_put(b);
		}
		aml_put(a);
		if (s)
			return bad(f, at, s, "operands cannot be compared");
		r = op == 0x93 ? cmp == 0 : op == 0x94 ? cmp > 0 : cmp < 0;
	}
	if (negate)
		r = !r;
	*out = mk_int(f, r ? ones(f) : 0);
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

static noinline acpi_status op_concat(struct aml_frame *f, struct aml_cursor *c, bool res_template,
			     struct aml_obj **out)
{
	struct aml_obj *a, *b, *ca = NULL, *cb = NULL, *r = NULL;
	const u8 *at = c->p - 1;
	acpi_status s = arg_obj(f, c, &a);

	if (s)
		return s;
	s = arg_obj(f, c, &b);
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
		return bad(f, at, s, "operands cannot be concatenated");
	if (!r)
		return bad(f, at, AE_AML_BUFFER_LIMIT, "concatenation too long");
	return finish(f, c, r, out);
}

static noinline acpi_status op_mid(struct aml_frame *f, struct aml_cursor *c, struct aml_obj **out)
{
	struct aml_obj *src, *r;
	u64 index, len;
	const u8 *at = c->p - 1;
	acpi_status s = arg_obj(f, c, &src);

	if (s)
		return s;
	s = arg_int(f, c, &index);
	if (!s)
		s = arg_int(f, c, &len);
	if (!s && src->type != ACPI_TYPE_STRING && src->type != ACPI_TYPE_BUFFER)
		s = bad(f, at, AE_AML_OPERAND_TYPE, "Mid of no string or buffer");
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
	return finish(f, c, r, out);
}

static noinline acpi_status op_convert(struct aml_frame *f, struct aml_cursor *c, u8 op,
			      struct aml_obj **out)
{
	struct aml_obj *src, *r = NULL;
	const u8 *at = c->p - 1;
	u64 v, len = ACPI_UINT64_MAX;
	acpi_status s = arg_obj(f, c, &src);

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
			r = mk_int(f, v);
			s = r ? AE_OK : AE_NO_MEMORY;
		}
		break;
	case 0x9c: // ToString: a buffer's bytes up to a NUL or the length given
		s = arg_int(f, c, &len);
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
		return bad(f, at, s, "operand cannot be converted");
	return finish(f, c, r, out);
}

static noinline acpi_status op_index(struct aml_frame *f, struct aml_cursor *c, struct aml_obj **out)
{
	struct aml_obj *src, *r;
	const u8 *at = c->p - 1;
	u64 index;
	u32 have;
	acpi_status s = arg_obj(f, c, &src);

	if (s)
		return s;
	s = arg_int(f, c, &index);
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
		return bad(f, at, AE_AML_OPERAND_TYPE, "Index of no package, buffer or string");
	}
	if (index >= have) {
		aml_put(src);
		return bad(f, at, src->type == ACPI_TYPE_PACKAGE ? AE_AML_PACKAGE_LIMIT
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
	return finish(f, c, r, out);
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

static noinline acpi_status op_match(struct aml_frame *f, struct aml_cursor *c, struct aml_obj **out)
{
	struct aml_obj *pkg, *v1 = NULL, *v2 = NULL;
	u64 op1, op2, start, r = ones(f);
	const u8 *at = c->p - 1;
	acpi_status s = arg_obj(f, c, &pkg);

	if (s)
		return s;
	s = read_bytes(f, c, 1, &op1);
	if (!s)
		s = arg_obj(f, c, &v1);
	if (!s)
		s = read_bytes(f, c, 1, &op2);
	if (!s)
		s = arg_obj(f, c, &v2);
	if (!s)
		s = arg_int(f, c, &start);
	if (!s && (pkg->type != ACPI_TYPE_PACKAGE || op1 > 5 || op2 > 5))
		s = bad(f, at, AE_AML_OPERAND_VALUE, "Match operands invalid");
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
	*out = mk_int(f, r);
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
static noinline acpi_status op_ref(struct aml_frame *f, struct aml_cursor *c, u8 op, struct aml_obj **out)
{
	struct aml_target t;
	struct aml_obj *o = NULL, *r = NULL;
	const u8 *at = c->p - 1;
	acpi_status s = parse_target(f, c, &t, op == 0x12);
	u64 v = 0;

	if (s)
		return s;
	switch (op) {
	case 0x87: // SizeOf
		s = read_target(f, &t, &o);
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
		r = mk_int(f, v);
		break;
	case 0x8e: // ObjectType
		if (t.kind == T_NODE)
			v = external_type(t.node->type);
		else if (t.kind == T_DEBUG)
			v = ACPI_TYPE_DEBUG_OBJECT;
		else if (!read_target(f, &t, &o))
			v = o->type == ACPI_TYPE_LOCAL_REFERENCE && o->ref.kind == AML_REF_NODE
				    ? external_type(o->ref.node->type)
				    : external_type(o->type);
		r = mk_int(f, v);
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
			s = bad(f, at, AE_SUPPORT, "reference to a Local or Arg");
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
				s = parse_target(f, c, &dst, false);
				if (!s)
					s = store(f, &dst, r);
				target_done(&dst);
			} else {
				struct aml_target dst;
				s = parse_target(f, c, &dst, true);
				target_done(&dst);
			}
			aml_put(r);
			r = mk_int(f, found ? ones(f) : 0);
		}
		break;
	}
	target_done(&t);
	aml_put(o);
	if (s) {
		aml_put(r);
		return s == AE_SUPPORT ? s : bad(f, at, s, "operand of the wrong type");
	}
	if (!r)
		return AE_NO_MEMORY;
	*out = r;
	return AE_OK;
}

static noinline acpi_status op_derefof(struct aml_frame *f, struct aml_cursor *c, struct aml_obj **out)
{
	struct aml_obj *ref;
	const u8 *at = c->p - 1;
	acpi_status s = arg_obj(f, c, &ref);

	if (s)
		return s;
	if (ref->type == ACPI_TYPE_STRING) {
		// A string is a path to look up.
		struct aml_node *n = aml_find(f->scope, ref->str.ptr);
		aml_put(ref);
		if (!n)
			return bad(f, at, AE_NOT_FOUND, "DerefOf an unknown name");
		return aml_node_value(f->th, n, out);
	}
	s = deref(f, ref, out);
	aml_put(ref);
	if (s)
		return bad(f, at, s, "DerefOf no reference");
	return AE_OK;
}

static noinline acpi_status op_incdec(struct aml_frame *f, struct aml_cursor *c, bool inc,
			     struct aml_obj **out)
{
	struct aml_target t;
	struct aml_obj *o, *r;
	u64 v;
	acpi_status s = parse_target(f, c, &t, false);

	if (s)
		return s;
	s = read_target(f, &t, &o);
	if (!s) {
		s = aml_to_integer(o, f->rev1, &v, false);
		aml_put(o);
	}
	if (!s) {
		r = mk_int(f, inc ? v + 1 : v - 1);
		s = r ? store(f, &t, r) : AE_NO_MEMORY;
		if (!s && out)
			*out = r;
		else
			aml_put(r);
	}
	target_done(&t);
	return s;
}

// ---- synchronisation ------------------------------------------------------------------------

static acpi_status mutex_acquire(struct aml_thread *th, struct aml_obj *m, u16 timeout,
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
	m->mutex.owner = th;
	m->mutex.depth = 1;
	m->mutex.saved_sync = th->sync_level;
	th->sync_level = m->mutex.sync_level;
	m->mutex.next_held = th->held;
	th->held = m; // the count taken above is the held list's
	return AE_OK;
}

static acpi_status mutex_release(struct aml_thread *th, struct aml_obj *m, const char *name)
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
		mutex_release(th, m, "----");
	}
}

static acpi_status sync_node(struct aml_frame *f, struct aml_cursor *c, u8 type,
			     struct aml_node **n)
{
	struct aml_target t;
	const u8 *at = c->p;
	acpi_status s = parse_target(f, c, &t, false);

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
	target_done(&t);
	if (!*n || (*n)->type != type || !(*n)->obj)
		return bad(f, at, AE_AML_OPERAND_TYPE, "operand of the wrong type");
	return AE_OK;
}

static noinline acpi_status op_sync(struct aml_frame *f, struct aml_cursor *c, u8 op, struct aml_obj **out)
{
	struct aml_node *n;
	u64 timeout = 0;
	bool timed_out = false;
	acpi_status s = sync_node(f, c, op == 0x23 || op == 0x27 ? ACPI_TYPE_MUTEX : ACPI_TYPE_EVENT,
				  &n);

	if (s)
		return s;
	if (op == 0x23 || op == 0x25) {
		s = op == 0x23 ? read_bytes(f, c, 2, &timeout) : arg_int(f, c, &timeout);
		if (s)
			return s;
		timeout = min(timeout, (u64)ACPI_WAIT_FOREVER);
	}
	switch (op) {
	case 0x23: // Acquire: True when it timed out
		s = mutex_acquire(f->th, n->obj, (u16)timeout, (const char *)&n->name, &timed_out);
		break;
	case 0x27:
		return mutex_release(f->th, n->obj, (const char *)&n->name);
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
		*out = mk_int(f, timed_out ? ones(f) : 0);
		return *out ? AE_OK : AE_NO_MEMORY;
	}
	return AE_OK;
}

static noinline acpi_status op_notify(struct aml_frame *f, struct aml_cursor *c)
{
	struct aml_target t;
	const u8 *at = c->p - 1;
	u64 value;
	struct aml_node *n = NULL;
	acpi_status s = parse_target(f, c, &t, false);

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
	target_done(&t);
	s = arg_int(f, c, &value);
	if (s)
		return s;
	if (!n || (n->type != ACPI_TYPE_DEVICE && n->type != ACPI_TYPE_PROCESSOR &&
		   n->type != ACPI_TYPE_THERMAL))
		return bad(f, at, AE_AML_OPERAND_TYPE, "Notify of no device");
	aml_queue_notify(n, (u32)value);
	return AE_OK;
}

// ---- control --------------------------------------------------------------------------------

static noinline acpi_status op_if(struct aml_frame *f, struct aml_cursor *c)
{
	const u8 *end, *else_end = NULL;
	struct aml_cursor body;
	u64 pred;
	acpi_status s = pkg_length(f, c, &end);

	if (s)
		return s;
	body.p = c->p;
	body.end = end;
	s = arg_int(f, &body, &pred);
	if (s)
		return s;
	c->p = end;
	const u8 *else_body = NULL;
	if (c->p < c->end && *c->p == 0xa1) {
		c->p++;
		s = pkg_length(f, c, &else_end);
		if (s)
			return s;
		else_body = c->p;
		c->p = else_end;
	}
	if (pred)
		return term_list(f, body.p, end);
	if (else_body)
		return term_list(f, else_body, else_end);
	return AE_OK;
}

static noinline acpi_status op_while(struct aml_frame *f, struct aml_cursor *c)
{
	const u8 *end, *at = c->p - 1;
	acpi_status s = pkg_length(f, c, &end);
	const u8 *start = c->p;

	if (s)
		return s;
	c->p = end;
	for (u32 n = 0;; n++) {
		struct aml_cursor body = { start, end };
		u64 pred;

		if (n >= AML_MAX_WHILE_LOOPS || f->th->loops >= AML_MAX_LOOPS_TOTAL)
			return bad(f, at, AE_AML_INFINITE_LOOP, "While loop did not end");
		f->th->loops++;
		s = arg_int(f, &body, &pred);
		if (s || !pred)
			return s;
		s = term_list(f, body.p, end);
		if (s == AE_CTRL_BREAK)
			return AE_OK;
		if (s && s != AE_CTRL_CONTINUE)
			return s;
	}
}

static noinline acpi_status op_return(struct aml_frame *f, struct aml_cursor *c)
{
	struct aml_obj *v = NULL;
	acpi_status s;

	if (c->p < c->end) {
		s = arg_obj(f, c, &v);
		if (s)
			return s;
	}
	aml_put(f->ret);
	f->ret = v;
	return AE_CTRL_RETURN_VALUE;
}

static noinline acpi_status call_from_aml(struct aml_frame *f, struct aml_cursor *c, struct aml_node *n,
				 struct aml_obj **out)
{
	struct aml_obj *args[7] = {};
	struct aml_obj *r = NULL;
	u32 argc = n->obj->method.argc;
	acpi_status s = AE_OK;

	for (u32 i = 0; i < argc && !s; i++)
		s = arg_obj(f, c, &args[i]);
	if (!s)
		s = aml_call(f->th, n, args, argc, &r);
	for (u32 i = 0; i < argc; i++)
		aml_put(args[i]);
	if (!s && out)
		*out = r;
	else
		aml_put(r);
	return s;
}

static noinline acpi_status eval_name(struct aml_frame *f, struct aml_cursor *c, struct aml_obj **out)
{
	const u8 *name, *at = c->p;
	u32 len;
	struct aml_node *n;
	acpi_status s = name_string(f, c, &name, &len);

	if (s)
		return s;
	n = aml_lookup(f->scope, name, len);
	if (!n)
		return bad(f, at, AE_NOT_FOUND, "name not found");
	if (n->type == ACPI_TYPE_METHOD && n->obj)
		return call_from_aml(f, c, n, out);
	if (!out)
		return AE_OK;
	s = aml_node_value(f->th, n, out);
	if (s)
		return bad(f, at, s, "name has no value");
	return AE_OK;
}

static noinline acpi_status eval_ext(struct aml_frame *f, struct aml_cursor *c, struct aml_obj **out)
{
	const u8 *at = c->p - 1;
	u64 v, type, code;
	struct aml_obj *o;
	acpi_status s;

	if (c->p >= c->end)
		return bad(f, at, AE_AML_BAD_OPCODE, "opcode cut off");
	u8 op = *c->p++;
	switch (op) {
	case 0x01: return def_sync(f, c, true);
	case 0x02: return def_sync(f, c, false);
	case 0x12: return op_ref(f, c, op, out);
	case 0x13: return def_create_field(f, c, op, true);
	case 0x1f: case 0x20: case 0x2a:
		return bad(f, at, AE_SUPPORT, "Load, LoadTable and Unload are not supported");
	case 0x21: // Stall: a busy wait, which firmware must keep short
		s = arg_int(f, c, &v);
		if (s)
			return s;
		if (v > 255)
			return bad(f, at, AE_AML_OPERAND_VALUE, "Stall longer than 255 us");
		acpi_os_stall((u32)v);
		return AE_OK;
	case 0x22: // Sleep: a longer one is cut, so that firmware cannot stall its caller for days
		s = arg_int(f, c, &v);
		if (s)
			return s;
		if (v > AML_MAX_SLEEP_MS) {
			bad(f, at, AE_OK, "Sleep cut to the longest allowed");
			v = AML_MAX_SLEEP_MS;
		}
		mutex_unlock(&aml_lock);
		acpi_os_sleep(v);
		mutex_lock(&aml_lock);
		return AE_OK;
	case 0x23: case 0x24: case 0x25: case 0x26: case 0x27:
		return op_sync(f, c, op, out);
	case 0x28: case 0x29:
		return op_unary(f, c, op, out);
	case 0x30:
		o = mk_int(f, ACPI_CA_VERSION);
		break;
	case 0x31:
		return bad(f, at, AE_AML_OPERAND_TYPE, "Debug read");
	case 0x32: // Fatal: reported, and the method goes on
		s = read_bytes(f, c, 1, &type);
		if (!s)
			s = read_bytes(f, c, 4, &code);
		if (!s)
			s = arg_int(f, c, &v);
		if (!s)
			acpi_os_signal(ACPI_SIGNAL_FATAL, NULL);
		return s;
	case 0x33:
		o = mk_int(f, acpi_os_get_timer());
		break;
	case 0x80: return def_region(f, c);
	case 0x81: case 0x86: case 0x87: return def_field(f, c, op);
	case 0x82: case 0x83: case 0x84: case 0x85: return def_scope(f, c, op);
	case 0x88: return bad(f, at, AE_SUPPORT, "DataTableRegion not supported");
	default:
		return bad(f, at, AE_AML_BAD_OPCODE, "unknown opcode");
	}
	return give(o, out);
}

static acpi_status eval_inner(struct aml_frame *f, struct aml_cursor *c, struct aml_obj **out)
{
	const u8 *at = c->p;
	struct aml_obj *o = NULL;
	acpi_status s;
	u64 v;
	u8 op = *c->p;

	if (is_name_lead(op))
		return eval_name(f, c, out);
	c->p++;
	if (op >= 0x60 && op <= 0x6e) {
		o = op <= 0x67 ? f->locals[op - 0x60] : f->args[op - 0x68];
		if (!o)
			return bad(f, at, op <= 0x67 ? AE_AML_UNINITIALIZED_LOCAL
						     : AE_AML_UNINITIALIZED_ARG,
				   "read of an unset Local or Arg");
		if (out)
			*out = aml_get(o);
		return AE_OK;
	}
	switch (op) {
	case 0x00: o = mk_int(f, 0); break;
	case 0x01: o = mk_int(f, 1); break;
	case 0xff: o = mk_int(f, ones(f)); break;
	case 0x0a: case 0x0b: case 0x0c: case 0x0e:
		s = read_bytes(f, c, op == 0x0a ? 1 : op == 0x0b ? 2 : op == 0x0c ? 4 : 8, &v);
		if (s)
			return s;
		o = mk_int(f, v);
		break;
	case 0x0d: s = data_string(f, c, &o); if (s) return s; break;
	case 0x11: s = data_buffer(f, c, &o); if (s) return s; break;
	case 0x12: case 0x13: s = data_package(f, c, op == 0x13, &o); if (s) return s; break;
	case 0x06: return def_alias(f, c);
	case 0x08: return def_name(f, c);
	case 0x10: return def_scope(f, c, op);
	case 0x14: return def_method(f, c);
	case 0x15: return skip_external(f, c);
	case 0x5b: return eval_ext(f, c, out);
	case 0x70: { // Store
		struct aml_target t;
		s = arg_obj(f, c, &o);
		if (s)
			return s;
		s = parse_target(f, c, &t, false);
		if (!s)
			s = store(f, &t, o);
		target_done(&t);
		if (s) {
			aml_put(o);
			return s == AE_NO_MEMORY ? s : bad(f, at, s, "Store failed");
		}
		break;
	}
	case 0x9d: { // CopyObject: the target takes the value's type
		struct aml_target t;
		s = arg_obj(f, c, &o);
		if (!s)
			s = parse_target(f, c, &t, false);
		if (s) {
			aml_put(o);
			return s;
		}
		if (t.kind == T_NODE && o->type <= ACPI_TYPE_PACKAGE) {
			struct aml_obj *copy = aml_copy(o);
			s = copy ? AE_OK : copy_error(o);
			if (copy) {
				set_node_obj(t.node, copy);
				t.node->type = copy->type;
			}
		} else {
			s = store(f, &t, o);
		}
		target_done(&t);
		if (s) {
			aml_put(o);
			return s;
		}
		break;
	}
	case 0x71: case 0x87: case 0x8e: return op_ref(f, c, op, out);
	case 0x72: case 0x74: case 0x77: case 0x79: case 0x7a: case 0x7b: case 0x7c: case 0x7d:
	case 0x7e: case 0x7f: case 0x85:
		return op_binary(f, c, op, out);
	case 0x73: return op_concat(f, c, false, out);
	case 0x84: return op_concat(f, c, true, out);
	case 0x75: case 0x76: return op_incdec(f, c, op == 0x75, out);
	case 0x78: return op_divide(f, c, out);
	case 0x80: case 0x81: case 0x82: return op_unary(f, c, op, out);
	case 0x83: return op_derefof(f, c, out);
	case 0x86: return op_notify(f, c);
	case 0x88: return op_index(f, c, out);
	case 0x89: return op_match(f, c, out);
	case 0x8a: case 0x8b: case 0x8c: case 0x8d: case 0x8f:
		return def_create_field(f, c, op, false);
	case 0x90: case 0x91: case 0x93: case 0x94: case 0x95:
		return op_logical(f, c, op, false, out);
	case 0x92:
		// LNotEqual, LLessEqual and LGreaterEqual are LNot before LEqual, LGreater, LLess.
		if (c->p < c->end && (*c->p == 0x93 || *c->p == 0x94 || *c->p == 0x95)) {
			u8 inner = *c->p++;
			return op_logical(f, c, inner, true, out);
		}
		return op_logical(f, c, op, false, out);
	case 0x96: case 0x97: case 0x98: case 0x99: case 0x9c: return op_convert(f, c, op, out);
	case 0x9e: return op_mid(f, c, out);
	case 0x9f: return AE_CTRL_CONTINUE;
	case 0xa0: return op_if(f, c);
	case 0xa1: return bad(f, at, AE_AML_BAD_OPCODE, "Else without If");
	case 0xa2: return op_while(f, c);
	case 0xa3: case 0xcc: return AE_OK;
	case 0xa4: return op_return(f, c);
	case 0xa5: return AE_CTRL_BREAK;
	default:
		return bad(f, at, AE_AML_BAD_OPCODE, "unknown opcode");
	}
	return give(o, out);
}

static acpi_status eval(struct aml_frame *f, struct aml_cursor *c, struct aml_obj **out)
{
	unsigned long sp = (unsigned long)__builtin_frame_address(0);
	acpi_status s;

	// Terms and calls nest on the kernel stack: the count bounds well-formed tables, the room
	// left on the stack every table.
	if (f->th->nesting >= AML_MAX_NESTING ||
	    sp - (unsigned long)end_of_stack(current) < AML_STACK_RESERVE)
		return bad(f, c->p, AE_AML_METHOD_LIMIT, "terms nested too deep");
	// Operators always get somewhere to put their result: a statement's is dropped here.
	struct aml_obj *dropped = NULL;
	f->th->nesting++;
	s = eval_inner(f, c, out ? out : &dropped);
	f->th->nesting--;
	aml_put(dropped);
	return s;
}

static acpi_status term_list(struct aml_frame *f, const u8 *p, const u8 *end)
{
	struct aml_cursor c = { p, end };

	while (c.p < c.end) {
		acpi_status s = eval(f, &c, NULL);
		if (s)
			return s;
	}
	return AE_OK;
}

// ---- entry points ---------------------------------------------------------------------------

static void frame_end(struct aml_frame *f)
{
	// Most recent first: a temporary node made inside another goes before it.
	while (f->temps) {
		struct aml_node *n = f->temps;
		f->temps = n->next_temp;
		aml_delete_node(n);
	}
	for (int i = 0; i < 7; i++)
		aml_put(f->args[i]);
	for (int i = 0; i < 8; i++)
		aml_put(f->locals[i]);
	aml_put(f->ret);
	kfree(f);
}

// Reports out of line: the path buffer stays off the stack of every call level.
static noinline void call_failed(struct aml_node *node, u32 depth, acpi_status s)
{
	char path[64];

	aml_node_path(node, path, sizeof(path));
	if (s == AE_AML_METHOD_LIMIT && depth)
		aml_firmware_bug("method [%s] called %u deep\n", path, depth);
	else
		pr_err("ACPI Error: Method parse/execution failed [%s], %s\n", path,
		       acpi_format_exception(s));
}

acpi_status aml_call(struct aml_thread *th, struct aml_node *node, struct aml_obj **args,
		     u32 argc, struct aml_obj **ret)
{
	struct aml_obj *m = node->obj;
	struct aml_frame *f;
	bool timed_out;
	acpi_status s;
	u32 nesting;

	if (ret)
		*ret = NULL;
	if (m->method.native)
		return m->method.native(args, ret);
	if (th->calls >= AML_MAX_CALL_DEPTH) {
		call_failed(node, th->calls, AE_AML_METHOD_LIMIT);
		return AE_AML_METHOD_LIMIT;
	}
	f = (struct aml_frame *)kzalloc(sizeof(*f), GFP_KERNEL);
	if (!f)
		return AE_NO_MEMORY;
	f->th = th;
	f->scope = node;
	f->method = node;
	f->base = m->method.aml;
	f->owner = m->method.owner;
	f->rev1 = m->method.rev1;
	for (u32 i = 0; i < argc && i < 7; i++)
		f->args[i] = aml_get(args[i]);
	aml_get(m); // the method may be redefined while it runs
	if (m->method.serialized) {
		if (!m->method.mutex) {
			m->method.mutex = aml_obj_new(ACPI_TYPE_MUTEX);
			if (!m->method.mutex || new_sem(m->method.mutex, 1, 1)) {
				kfree(m->method.mutex);
				m->method.mutex = NULL;
				s = AE_NO_MEMORY;
				goto out;
			}
			m->method.mutex->mutex.sync_level = m->method.sync_level;
		}
		s = mutex_acquire(th, m->method.mutex, ACPI_WAIT_FOREVER, (const char *)&node->name,
				  &timed_out);
		if (s)
			goto out;
	}
	// Each body counts its own nesting; the stack check bounds what the calls add up to.
	nesting = th->nesting;
	th->nesting = 0;
	th->calls++;
	s = term_list(f, m->method.aml, m->method.aml + m->method.len);
	th->calls--;
	th->nesting = nesting;
	if (s == AE_CTRL_RETURN_VALUE)
		s = AE_OK;
	else if (s == AE_CTRL_BREAK || s == AE_CTRL_CONTINUE)
		s = bad(f, f->base, AE_AML_NO_WHILE, "Break or Continue outside While");
	if (!s && ret) {
		*ret = f->ret;
		f->ret = NULL;
	}
	if (m->method.serialized)
		mutex_release(th, m->method.mutex, (const char *)&node->name);
out:
	frame_end(f);
	aml_put(m);
	if (s)
		call_failed(node, 0, s);
	return s;
}

acpi_status aml_run_table(const u8 *aml, u32 len, u16 owner, bool rev1)
{
	struct aml_thread th = {};
	struct aml_frame *f = (struct aml_frame *)kzalloc(sizeof(*f), GFP_KERNEL);
	acpi_status s;

	if (!f)
		return AE_NO_MEMORY;
	f->th = &th;
	f->scope = aml_root;
	f->base = aml - sizeof(struct acpi_table_header);
	f->owner = owner;
	f->rev1 = rev1;
	f->loading = true;
	s = term_list(f, aml, aml + len);
	if (s == AE_CTRL_RETURN_VALUE || s == AE_CTRL_BREAK || s == AE_CTRL_CONTINUE)
		s = bad(f, aml, AE_AML_BAD_OPCODE, "Return, Break or Continue at a table's top");
	frame_end(f);
	aml_thread_end(&th);
	return s;
}
