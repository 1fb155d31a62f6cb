// The AML executor: a recursive-descent interpreter that runs a table's top level and method
// bodies straight from their bytes, without a parse tree. Runs under aml_lock.
//
// Trust boundary: every byte here is firmware's. Nothing is read past the end of the enclosing
// package (each cursor carries its end), every length is checked against that end before use,
// and the nesting of terms, the depth of calls and the iterations of loops are bounded
// (AML_MAX_*), so that a malformed table or method fails with a status and a "[Firmware Bug]"
// line rather than crashing or hanging the kernel.
#include "exec.h"
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/kernel.h>
#include <norvo/sched.h>

// Walks AML bytes with a cursor and carries out each term as it is met. eval guards nesting and
// stack room, eval_inner picks the handler by opcode, and handlers call back through aml_arg_obj
// for their operands, so these must be taken in byte order. A result travels through an out
// pointer as a reference the receiver must drop. Return, Break and Continue travel as non-zero
// statuses that stop each term list on the way up, until op_while, aml_call or aml_run_table
// absorbs them. Frames hold one body's locals, arguments and return value, while the thread's
// counters span nested calls.
static acpi_status eval(struct aml_frame *f, struct aml_cursor *c, struct aml_obj **out);

// Returns s unchanged, so a caller can report and fail in one statement. The offset counts from
// f->base, which is the start of the body for a method and the start of the table header for a
// table.
acpi_status aml_bad(struct aml_frame *f, const u8 *at, acpi_status s, const char *what)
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

// Integers are 32 bits wide under rev1, so 0x100000001 becomes 1 there and stays whole otherwise.
// Results made here need no masking by the operator.
struct aml_obj *aml_mk_int(struct aml_frame *f, u64 v)
{
	return aml_int_new(f->rev1 ? (v & 0xFFFFFFFFull) : v);
}

u64 aml_ones(struct aml_frame *f)
{
	return f->rev1 ? 0xFFFFFFFFull : ACPI_UINT64_MAX;
}

// Hands a new result to the caller, or drops it when none is wanted.
static acpi_status give(struct aml_obj *o, struct aml_obj **out)
{
	// A null object counts as a failed allocation, which lets the opcode cases pass on what
	// aml_mk_int returned without checking it.
	if (!o)
		return AE_NO_MEMORY;
	if (out)
		*out = o;
	else
		aml_put(o);
	return AE_OK;
}

bool aml_is_name_lead(u8 op)
{
	// A zero byte is left out although it can encode an empty name: where a term is expected it is
	// the constant Zero.
	return (op >= 'A' && op <= 'Z') || op == '_' || op == '\\' || op == '^' || op == 0x2e ||
	       op == 0x2f;
}

// ---- encodings ------------------------------------------------------------------------------

acpi_status aml_pkg_length(struct aml_frame *f, struct aml_cursor *c, const u8 **end)
{
	const u8 *start = c->p;
	u32 n, len;

	if (start >= c->end)
		return aml_bad(f, start, AE_AML_BAD_OPCODE, "package length cut off");
	// The top two bits of the lead byte tell how many length bytes follow, 0 to 3.
	n = start[0] >> 6;
	if ((u32)(c->end - start) < 1 + n)
		return aml_bad(f, start, AE_AML_BAD_OPCODE, "package length cut off");
	// Alone, the lead byte gives six bits of length; with more bytes it gives only the low four,
	// and each further byte adds eight above them. The bytes 0x45 0x12 give n = 1 and 5 | 0x12 <<
	// 4 = 0x125. The largest length has 28 bits and fits a u32.
	len = n ? (start[0] & 0x0f) : (start[0] & 0x3f);
	for (u32 i = 1; i <= n; i++)
		len |= (u32)start[i] << (4 + 8 * (i - 1));
	// The length counts its own encoding, so one shorter than 1 + n would put the end before the
	// contents.
	if (len < 1 + n || len > (u32)(c->end - start))
		return aml_bad(f, start, AE_AML_PACKAGE_LIMIT, "package runs past its end");
	// The cursor moves just past the encoding, while the end is measured from the lead byte.
	c->p = start + 1 + n;
	*end = start + len;
	return AE_OK;
}

// Gives back a slice of the table's own bytes, prefixes included, for aml_lookup to interpret;
// nothing is copied. The cursor moves only on success.
acpi_status aml_name_string(struct aml_frame *f, struct aml_cursor *c, const u8 **s, u32 *len)
{
	const u8 *p = c->p;
	u32 segs;

	// A name starts with either one root prefix or any number of parent prefixes, not a mix of
	// both.
	if (p < c->end && *p == '\\')
		p++;
	else
		while (p < c->end && *p == '^')
			p++;
	if (p >= c->end)
		return aml_bad(f, c->p, AE_AML_BAD_NAME, "name cut off");
	// An empty name may follow a prefix: a backslash and a zero byte name the root, with a length
	// of 2.
	if (*p == 0x00) {
		p++;
		segs = 0;
	} else if (*p == 0x2e) {
		p++;
		segs = 2;
	} else if (*p == 0x2f) {
		// The count byte is itself checked before it is read. For 0x2f 0x03 the name has three
		// segments, 12 bytes, and a total length of 14.
		if (p + 1 >= c->end)
			return aml_bad(f, c->p, AE_AML_BAD_NAME, "name cut off");
		segs = p[1];
		p += 2;
	} else {
		segs = 1;
	}
	if ((u32)(c->end - p) < 4 * segs)
		return aml_bad(f, c->p, AE_AML_BAD_NAME, "name cut off");
	p += 4 * segs;
	*s = c->p;
	*len = (u32)(p - c->p);
	c->p = p;
	return AE_OK;
}

acpi_status aml_read_bytes(struct aml_frame *f, struct aml_cursor *c, u32 n, u64 *v)
{
	if ((u32)(c->end - c->p) < n)
		return aml_bad(f, c->p, AE_AML_BAD_OPCODE, "constant cut off");
	*v = 0;
	// The lowest byte comes first: 0x34 0x12 with n = 2 gives 0x1234. The value has room for n up
	// to 8.
	for (u32 i = 0; i < n; i++)
		*v |= (u64)c->p[i] << (8 * i);
	c->p += n;
	return AE_OK;
}

// ---- operands -------------------------------------------------------------------------------

acpi_status aml_arg_obj(struct aml_frame *f, struct aml_cursor *c, struct aml_obj **o)
{
	const u8 *at = c->p;
	acpi_status s;

	*o = NULL;
	if (at >= c->end)
		return aml_bad(f, at, AE_AML_NO_OPERAND, "operand missing");
	s = eval(f, c, o);
	// A term such as Noop or If succeeds without giving a value. That is fine for a statement but
	// not for an operand, so callers can rely on a non-null object after AE_OK.
	if (!s && !*o)
		return aml_bad(f, at, AE_AML_NO_OPERAND, "operand has no value");
	return s;
}

acpi_status aml_arg_int(struct aml_frame *f, struct aml_cursor *c, u64 *v)
{
	struct aml_obj *o;
	const u8 *at = c->p;
	acpi_status s = aml_arg_obj(f, c, &o);

	if (s)
		return s;
	s = aml_to_integer(o, f->rev1, v, false);
	aml_put(o);
	// The report uses the saved start of the operand, because the cursor already stands behind it.
	if (s)
		return aml_bad(f, at, s, "operand is no integer");
	return AE_OK;
}


// Gives the value behind a node as a new reference: data objects are shared, fields are read at
// this moment, and methods are run.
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
		// No arguments are passed here; a method named directly in the byte stream is taken by
		// eval_name instead, which collects its arguments first.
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

acpi_status aml_parse_target(struct aml_frame *f, struct aml_cursor *c, struct aml_target *t,
				bool may_miss)
{
	const u8 *at = c->p, *name;
	u32 len;
	acpi_status s;

	// The fields are set before anything can fail, because callers run aml_target_done even after
	// an error.
	t->kind = T_NONE;
	t->ref = NULL;
	t->node = NULL;
	if (at >= c->end)
		return aml_bad(f, at, AE_AML_NO_OPERAND, "target missing");
	// A zero byte means that no target is wanted; aml_store then succeeds without storing.
	if (*at == 0x00) {
		c->p++;
		return AE_OK;
	}
	if (*at >= 0x60 && *at <= 0x67) {
		t->kind = T_LOCAL;
		// The opcode itself holds the index: 0x62 is Local2, and 0x69 below is Arg1.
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
	// Only the two-byte Debug opcode is taken here; other extended opcodes go on to be evaluated
	// as expressions.
	if (*at == 0x5b && at + 1 < c->end && at[1] == 0x31) {
		t->kind = T_DEBUG;
		c->p += 2;
		return AE_OK;
	}
	if (aml_is_name_lead(*at)) {
		s = aml_name_string(f, c, &name, &len);
		if (s)
			return s;
		t->kind = T_NODE;
		t->node = aml_lookup(f->scope, name, len);
		// The name is looked up but not evaluated, so a method's name yields its node without a
		// call. With may_miss, success can come with a null node, which the caller must test for.
		if (!t->node && !may_miss)
			return aml_bad(f, at, AE_NOT_FOUND, "name not found");
		return AE_OK;
	}
	// Index, DerefOf, RefOf or a method returning a reference.
	struct aml_obj *o;
	s = aml_arg_obj(f, c, &o);
	if (s)
		return s;
	if (o->type != ACPI_TYPE_LOCAL_REFERENCE) {
		aml_put(o);
		return aml_bad(f, at, AE_AML_OPERAND_TYPE, "target is no reference");
	}
	// The operand's reference moves into the target and stays there until aml_target_done.
	t->kind = T_REF;
	t->ref = o;
	return AE_OK;
}

void aml_target_done(struct aml_target *t)
{
	aml_put(t->ref);
	// Cleared so that a second call does not drop the same reference twice.
	t->ref = NULL;
}

// The object a target holds (SizeOf, ObjectType, Increment): a reference in a Local or Arg is
// followed once.
acpi_status aml_read_target(struct aml_frame *f, struct aml_target *t, struct aml_obj **out)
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
			return aml_deref(f, o, out);
		*out = aml_get(o);
		return AE_OK;
	case T_NODE:
		return aml_node_value(f->th, t->node, out);
	case T_REF:
		return aml_deref(f, t->ref, out);
	// Neither a missing target nor Debug holds an object that could be read.
	default:
		return AE_AML_OPERAND_TYPE;
	}
}

// Gives the object a reference leads to, as a new reference of the caller's own. The kind decides
// whether that is a node's value, a package element, one byte, or a path still to be looked up.
acpi_status aml_deref(struct aml_frame *f, struct aml_obj *ref, struct aml_obj **out)
{
	struct aml_node *n;

	*out = NULL;
	if (ref->type != ACPI_TYPE_LOCAL_REFERENCE)
		return AE_AML_OPERAND_TYPE;
	switch (ref->ref.kind) {
	case AML_REF_NODE:
		return aml_node_value(f->th, ref->ref.node, out);
	case AML_REF_PKG: {
		struct aml_obj *e = ref->ref.target->pkg.elems[ref->ref.index];

		// A name among a package's elements stands for the object it names, as firmware
		// that builds {BSEL, ASUN} and reads them back with DerefOf(Index()) expects.
		if (e && e->type == ACPI_TYPE_LOCAL_REFERENCE &&
		    (e->ref.kind == AML_REF_NODE || e->ref.kind == AML_REF_NAMEPATH))
			return aml_deref(f, e, out);
		*out = aml_get(e);
		// An element that was never set is an error, not a success with a null object.
		return *out ? AE_OK : AE_AML_UNINITIALIZED_ELEMENT;
	}
	// A buffer or string element reads as an integer. The cast keeps a string byte such as 0x80 at
	// 128 where char is signed.
	case AML_REF_BUF:
		*out = aml_mk_int(f, ref->ref.target->type == ACPI_TYPE_BUFFER
					 ? ref->ref.target->buf.ptr[ref->ref.index]
					 : (u8)ref->ref.target->str.ptr[ref->ref.index]);
		return *out ? AE_OK : AE_NO_MEMORY;
	case AML_REF_NAMEPATH:
		// The path is resolved at each dereference, starting from the scope kept in the reference,
		// so it can name an object defined after the package was built.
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
acpi_status aml_copy_error(struct aml_obj *o)
{
	return o && o->type == ACPI_TYPE_PACKAGE ? AE_AML_PACKAGE_LIMIT : AE_NO_MEMORY;
}

// Takes over the caller's reference to o and drops the one the node held, so o must be an object
// the node can keep as its own.
static void set_node_obj(struct aml_node *n, struct aml_obj *o)
{
	aml_put(n->obj);
	n->obj = o;
}

// A aml_store into a named object keeps the object's type: the value is converted to it (a buffer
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
		// No conversion was needed and conv is the source itself. The node gets a copy, since
		// sharing the object would let a later write through an Index into one change the other.
		if (conv == val) {
			aml_put(conv);
			conv = aml_copy(val);
			if (!conv)
				return aml_copy_error(val);
		}
		set_node_obj(n, conv);
		return AE_OK;
	case ACPI_TYPE_BUFFER: {
		struct aml_obj *nb;
		// A node with no buffer, or an empty one, has no length to keep and takes that of the
		// value.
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
		// Only plain data up to Package may be stored here; references and other object types are
		// refused.
		if (val->type > ACPI_TYPE_PACKAGE)
			return AE_AML_OPERAND_TYPE;
		conv = aml_copy(val);
		if (!conv)
			return aml_copy_error(val);
		set_node_obj(n, conv);
		// The node takes the type of what it now holds: a string stored into an untyped node makes
		// later stores convert to String.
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
		// The copy is made before the old element is dropped, so a failed copy leaves the package
		// as it was.
		copy = aml_copy(val);
		if (!copy)
			return aml_copy_error(val);
		aml_put(t->pkg.elems[ref->ref.index]);
		t->pkg.elems[ref->ref.index] = copy;
		return AE_OK;
	case AML_REF_BUF:
		s = aml_to_integer(val, f->rev1, &v, false);
		if (s)
			return s;
		// One byte is stored, the low eight bits of the value: 0x1ff writes 0xff.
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

// Stores a copy or a conversion of val and leaves the caller's reference alone, so the caller
// still has to drop or hand on val.
acpi_status aml_store(struct aml_frame *f, struct aml_target *t, struct aml_obj *val)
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
		// An argument without such a reference behaves like a Local: its slot is replaced, and the
		// caller's object stays unchanged.
		[[fallthrough]];
	case T_LOCAL:
		slot = t->kind == T_LOCAL ? &f->locals[t->n] : &f->args[t->n];
		// Unlike an argument, a Local that holds a reference is overwritten, not written through.
		// The old value goes only after the copy has succeeded.
		copy = aml_copy(val);
		if (!copy)
			return aml_copy_error(val);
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
acpi_status aml_finish(struct aml_frame *f, struct aml_cursor *c, struct aml_obj *res,
			  struct aml_obj **out)
{
	struct aml_target t;
	acpi_status s;

	// Operators may pass a new object unchecked, as null is taken for a failed allocation. The
	// reference to res is used up on every path, so they must not drop it afterwards.
	if (!res)
		return AE_NO_MEMORY;
	s = aml_parse_target(f, c, &t, false);
	if (!s)
		s = aml_store(f, &t, res);
	aml_target_done(&t);
	if (!s && out)
		*out = res;
	else
		aml_put(res);
	return s;
}

// ---- control --------------------------------------------------------------------------------

static noinline acpi_status op_if(struct aml_frame *f, struct aml_cursor *c)
{
	const u8 *end, *else_end = NULL;
	struct aml_cursor body;
	u64 pred;
	acpi_status s = aml_pkg_length(f, c, &end);

	if (s)
		return s;
	body.p = c->p;
	body.end = end;
	// The predicate is read through a cursor bounded by the If, which leaves body.p at the first
	// statement.
	s = aml_arg_int(f, &body, &pred);
	if (s)
		return s;
	c->p = end;
	const u8 *else_body = NULL;
	// The Else is consumed whether or not it will run. Left in the stream, it would reach
	// eval_inner, which rejects an Else standing alone.
	if (c->p < c->end && *c->p == 0xa1) {
		c->p++;
		s = aml_pkg_length(f, c, &else_end);
		if (s)
			return s;
		else_body = c->p;
		c->p = else_end;
	}
	// The chosen body runs last, when the outer cursor is already past both packages; its status,
	// Return and Break included, goes straight up.
	if (pred)
		return aml_term_list(f, body.p, end);
	if (else_body)
		return aml_term_list(f, else_body, else_end);
	return AE_OK;
}

static noinline acpi_status op_while(struct aml_frame *f, struct aml_cursor *c)
{
	const u8 *end, *at = c->p - 1;
	acpi_status s = aml_pkg_length(f, c, &end);
	const u8 *start = c->p;

	if (s)
		return s;
	// The outer cursor moves past the loop at once, so each way out below can simply return.
	c->p = end;
	for (u32 n = 0;; n++) {
		// Each pass starts again at the predicate, which is evaluated anew from the same bytes.
		struct aml_cursor body = { start, end };
		u64 pred;

		// Two limits apply: n bounds this loop, and the thread's count adds up the passes of all
		// loops, so that nested loops and called methods cannot multiply the first limit.
		if (n >= AML_MAX_WHILE_LOOPS || f->th->loops >= AML_MAX_LOOPS_TOTAL)
			return aml_bad(f, at, AE_AML_INFINITE_LOOP, "While loop did not end");
		f->th->loops++;
		s = aml_arg_int(f, &body, &pred);
		if (s || !pred)
			return s;
		s = aml_term_list(f, body.p, end);
		// Break and Continue end here, at the innermost loop. A Return or an error leaves the loop
		// with its status intact.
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

	// With no bytes left in the enclosing package, the Return has no operand and the method gives
	// no value.
	if (c->p < c->end) {
		s = aml_arg_obj(f, c, &v);
		if (s)
			return s;
	}
	aml_put(f->ret);
	f->ret = v;
	// This is no failure: the non-zero status stops each enclosing term list until aml_call turns
	// it into AE_OK.
	return AE_CTRL_RETURN_VALUE;
}

static noinline acpi_status call_from_aml(struct aml_frame *f, struct aml_cursor *c, struct aml_node *n,
				 struct aml_obj **out)
{
	// Starting out null lets the cleanup loop run over all argc slots even if evaluation stopped
	// halfway.
	struct aml_obj *args[7] = {};
	struct aml_obj *r = NULL;
	u32 argc = n->obj->method.argc;
	acpi_status s = AE_OK;

	// The byte stream does not say how many arguments follow. The count comes from the method, so
	// the name must resolve before the bytes behind it can be parsed.
	for (u32 i = 0; i < argc && !s; i++)
		s = aml_arg_obj(f, c, &args[i]);
	if (!s)
		s = aml_call(f->th, n, args, argc, &r);
	for (u32 i = 0; i < argc; i++)
		aml_put(args[i]);
	// A method that returned nothing leaves r null with AE_OK; aml_arg_obj reports this if a value
	// was required.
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
	acpi_status s = aml_name_string(f, c, &name, &len);

	if (s)
		return s;
	n = aml_lookup(f->scope, name, len);
	if (!n)
		return aml_bad(f, at, AE_NOT_FOUND, "name not found");
	if (n->type == ACPI_TYPE_METHOD && n->obj)
		return call_from_aml(f, c, n, out);
	if (!out)
		return AE_OK;
	s = aml_node_value(f->th, n, out);
	if (s)
		return aml_bad(f, at, s, "name has no value");
	return AE_OK;
}

static noinline acpi_status eval_ext(struct aml_frame *f, struct aml_cursor *c, struct aml_obj **out)
{
	// The cursor is already past the 0x5b prefix, so reports step back to it.
	const u8 *at = c->p - 1;
	u64 v, type, code;
	struct aml_obj *o;
	acpi_status s;

	if (c->p >= c->end)
		return aml_bad(f, at, AE_AML_BAD_OPCODE, "opcode cut off");
	u8 op = *c->p++;
	switch (op) {
	case 0x01: return aml_def_sync(f, c, true);
	case 0x02: return aml_def_sync(f, c, false);
	case 0x12: return aml_op_ref(f, c, op, out);
	case 0x13: return aml_def_create_field(f, c, op, true);
	case 0x1f: case 0x20: case 0x2a:
		return aml_bad(f, at, AE_SUPPORT, "Load, LoadTable and Unload are not supported");
	case 0x21: // Stall: a busy wait, which firmware must keep short
		s = aml_arg_int(f, c, &v);
		if (s)
			return s;
		if (v > 255)
			return aml_bad(f, at, AE_AML_OPERAND_VALUE, "Stall longer than 255 us");
		acpi_os_stall((u32)v);
		return AE_OK;
	case 0x22: // Sleep: a longer one is cut, so that firmware cannot stall its caller for days
		s = aml_arg_int(f, c, &v);
		if (s)
			return s;
		if (v > AML_MAX_SLEEP_MS) {
			// AE_OK makes this a report only; the Sleep still takes place, with the shorter time.
			aml_bad(f, at, AE_OK, "Sleep cut to the longest allowed");
			v = AML_MAX_SLEEP_MS;
		}
		// The lock is given up for the wait so that other AML can run. Whatever it protects may
		// have changed by the time this method goes on.
		mutex_unlock(&aml_lock);
		acpi_os_sleep(v);
		mutex_lock(&aml_lock);
		return AE_OK;
	case 0x23: case 0x24: case 0x25: case 0x26: case 0x27:
		return aml_op_sync(f, c, op, out);
	case 0x28: case 0x29:
		return aml_op_unary(f, c, op, out);
	case 0x30:
		o = aml_mk_int(f, ACPI_CA_VERSION);
		break;
	case 0x31:
		return aml_bad(f, at, AE_AML_OPERAND_TYPE, "Debug read");
	case 0x32: // Fatal: reported, and the method goes on
		// The operands must be read even though the signal carries none of them, or the cursor
		// would stop in the middle of the term.
		s = aml_read_bytes(f, c, 1, &type);
		if (!s)
			s = aml_read_bytes(f, c, 4, &code);
		if (!s)
			s = aml_arg_int(f, c, &v);
		if (!s)
			acpi_os_signal(ACPI_SIGNAL_FATAL, NULL);
		return s;
	case 0x33:
		o = aml_mk_int(f, acpi_os_get_timer());
		break;
	case 0x80: return aml_def_region(f, c);
	case 0x81: case 0x86: case 0x87: return aml_def_field(f, c, op);
	case 0x82: case 0x83: case 0x84: case 0x85: return aml_def_scope(f, c, op);
	case 0x88: return aml_bad(f, at, AE_SUPPORT, "DataTableRegion not supported");
	default:
		return aml_bad(f, at, AE_AML_BAD_OPCODE, "unknown opcode");
	}
	// Only the cases that break out with an object get here; the others have returned their own
	// status.
	return give(o, out);
}

static acpi_status eval_inner(struct aml_frame *f, struct aml_cursor *c, struct aml_obj **out)
{
	const u8 *at = c->p;
	struct aml_obj *o = NULL;
	acpi_status s;
	u64 v;
	// There must be a byte to read here: aml_term_list and aml_arg_obj check for one before they
	// call eval.
	u8 op = *c->p;

	// Names are tested before the cursor moves, because their lead byte belongs to the name.
	if (aml_is_name_lead(op))
		return eval_name(f, c, out);
	c->p++;
	if (op >= 0x60 && op <= 0x6e) {
		o = op <= 0x67 ? f->locals[op - 0x60] : f->args[op - 0x68];
		if (!o)
			return aml_bad(f, at, op <= 0x67 ? AE_AML_UNINITIALIZED_LOCAL
						     : AE_AML_UNINITIALIZED_ARG,
				   "read of an unset Local or Arg");
		// The object is shared, not copied; aml_store makes the copy when the value is put
		// somewhere else.
		if (out)
			*out = aml_get(o);
		return AE_OK;
	}
	switch (op) {
	case 0x00: o = aml_mk_int(f, 0); break;
	case 0x01: o = aml_mk_int(f, 1); break;
	case 0xff: o = aml_mk_int(f, aml_ones(f)); break;
	case 0x0a: case 0x0b: case 0x0c: case 0x0e:
		s = aml_read_bytes(f, c, op == 0x0a ? 1 : op == 0x0b ? 2 : op == 0x0c ? 4 : 8, &v);
		if (s)
			return s;
		o = aml_mk_int(f, v);
		break;
	case 0x0d: s = aml_data_string(f, c, &o); if (s) return s; break;
	case 0x11: s = aml_data_buffer(f, c, &o); if (s) return s; break;
	case 0x12: case 0x13: s = aml_data_package(f, c, op == 0x13, &o); if (s) return s; break;
	case 0x06: return aml_def_alias(f, c);
	case 0x08: return aml_def_name(f, c);
	case 0x10: return aml_def_scope(f, c, op);
	case 0x14: return aml_def_method(f, c);
	case 0x15: return aml_skip_external(f, c);
	case 0x5b: return eval_ext(f, c, out);
	case 0x70: { // Store
		struct aml_target t;
		s = aml_arg_obj(f, c, &o);
		if (s)
			return s;
		// The source comes before the target in the stream. The value of the Store is the source
		// itself, not what it was converted to for the target.
		s = aml_parse_target(f, c, &t, false);
		if (!s)
			s = aml_store(f, &t, o);
		aml_target_done(&t);
		if (s) {
			aml_put(o);
			// Running out of memory is not firmware's doing, so it is passed up without a firmware
			// report.
			return s == AE_NO_MEMORY ? s : aml_bad(f, at, s, "Store failed");
		}
		break;
	}
	case 0x9d: { // CopyObject: the target takes the value's type
		struct aml_target t;
		s = aml_arg_obj(f, c, &o);
		if (!s)
			s = aml_parse_target(f, c, &t, false);
		if (s) {
			aml_put(o);
			return s;
		}
		// A named target takes the copy and its type without conversion, so a String copied to an
		// Integer name makes it a String. Other targets go through aml_store.
		if (t.kind == T_NODE && o->type <= ACPI_TYPE_PACKAGE) {
			struct aml_obj *copy = aml_copy(o);
			s = copy ? AE_OK : aml_copy_error(o);
			if (copy) {
				set_node_obj(t.node, copy);
				t.node->type = copy->type;
			}
		} else {
			s = aml_store(f, &t, o);
		}
		aml_target_done(&t);
		if (s) {
			aml_put(o);
			return s;
		}
		break;
	}
	case 0x71: case 0x87: case 0x8e: return aml_op_ref(f, c, op, out);
	case 0x72: case 0x74: case 0x77: case 0x79: case 0x7a: case 0x7b: case 0x7c: case 0x7d:
	case 0x7e: case 0x7f: case 0x85:
		return aml_op_binary(f, c, op, out);
	case 0x73: return aml_op_concat(f, c, false, out);
	case 0x84: return aml_op_concat(f, c, true, out);
	case 0x75: case 0x76: return aml_op_incdec(f, c, op == 0x75, out);
	case 0x78: return aml_op_divide(f, c, out);
	case 0x80: case 0x81: case 0x82: return aml_op_unary(f, c, op, out);
	case 0x83: return aml_op_derefof(f, c, out);
	case 0x86: return aml_op_notify(f, c);
	case 0x88: return aml_op_index(f, c, out);
	case 0x89: return aml_op_match(f, c, out);
	case 0x8a: case 0x8b: case 0x8c: case 0x8d: case 0x8f:
		return aml_def_create_field(f, c, op, false);
	case 0x90: case 0x91: case 0x93: case 0x94: case 0x95:
		return aml_op_logical(f, c, op, false, out);
	case 0x92:
		// LNotEqual, LLessEqual and LGreaterEqual are LNot before LEqual, LGreater, LLess.
		if (c->p < c->end && (*c->p == 0x93 || *c->p == 0x94 || *c->p == 0x95)) {
			u8 inner = *c->p++;
			return aml_op_logical(f, c, inner, true, out);
		}
		return aml_op_logical(f, c, op, false, out);
	case 0x96: case 0x97: case 0x98: case 0x99: case 0x9c: return aml_op_convert(f, c, op, out);
	case 0x9e: return aml_op_mid(f, c, out);
	// Continue, like Break below, is only a status here; op_while acts on it.
	case 0x9f: return AE_CTRL_CONTINUE;
	case 0xa0: return op_if(f, c);
	case 0xa1: return aml_bad(f, at, AE_AML_BAD_OPCODE, "Else without If");
	case 0xa2: return op_while(f, c);
	case 0xa3: case 0xcc: return AE_OK;
	case 0xa4: return op_return(f, c);
	case 0xa5: return AE_CTRL_BREAK;
	default:
		return aml_bad(f, at, AE_AML_BAD_OPCODE, "unknown opcode");
	}
	return give(o, out);
}

static acpi_status eval(struct aml_frame *f, struct aml_cursor *c, struct aml_obj **out)
{
	// The frame's address stands in for the stack pointer; its distance from the end of the stack
	// is the room left.
	unsigned long sp = (unsigned long)__builtin_frame_address(0);
	acpi_status s;

	// Terms and calls nest on the kernel stack: the count bounds well-formed tables, the room
	// left on the stack every table.
	if (f->th->nesting >= AML_MAX_NESTING ||
	    sp - (unsigned long)end_of_stack(current) < AML_STACK_RESERVE)
		return aml_bad(f, c->p, AE_AML_METHOD_LIMIT, "terms nested too deep");
	// Operators always get somewhere to put their result: a statement's is dropped here.
	struct aml_obj *dropped = NULL;
	// The count goes up and down around a single call with no return in between, so it stays
	// balanced on errors too.
	f->th->nesting++;
	s = eval_inner(f, c, out ? out : &dropped);
	f->th->nesting--;
	aml_put(dropped);
	return s;
}

acpi_status aml_term_list(struct aml_frame *f, const u8 *p, const u8 *end)
{
	struct aml_cursor c = { p, end };

	while (c.p < c.end) {
		// Any non-zero status ends the list, control statuses as well as errors, so statements
		// after a Return or Break are not run.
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
		// The link is followed while the node still exists, before it is deleted.
		f->temps = n->next_temp;
		aml_delete_node(n);
	}
	for (int i = 0; i < 7; i++)
		aml_put(f->args[i]);
	for (int i = 0; i < 8; i++)
		aml_put(f->locals[i]);
	// Already null when aml_call has handed the value on; otherwise an unwanted return value is
	// dropped here.
	aml_put(f->ret);
	kfree(f);
}

// Reports out of line: the path buffer stays off the stack of every call level.
static noinline void call_failed(struct aml_node *node, u32 depth, acpi_status s)
{
	char path[64];

	aml_node_path(node, path, sizeof(path));
	// Only the refused call passes a depth. The callers it fails through pass 0 and get the
	// general message, although the status is the same.
	if (s == AE_AML_METHOD_LIMIT && depth)
		aml_firmware_bug("method [%s] called %u deep\n", path, depth);
	else
		pr_err("ACPI Error: Method parse/execution failed [%s], %s\n", path,
		       acpi_format_exception(s));
}

// The arguments stay the caller's, as the frame takes references of its own. On success *ret may
// still be null, for a method that returns nothing.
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
	// Native methods run without a frame and do not count towards the call depth.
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
	// The method's own node is the scope, so its names are looked up from there.
	f->scope = node;
	f->method = node;
	f->base = m->method.aml;
	f->owner = m->method.owner;
	f->rev1 = m->method.rev1;
	// Slots beyond argc stay null, and reading one fails as an unset Arg.
	for (u32 i = 0; i < argc && i < 7; i++)
		f->args[i] = aml_get(args[i]);
	aml_get(m); // the method may be redefined while it runs
	if (m->method.serialized) {
		// The mutex is made at the first call and kept in the method object, so that later calls
		// contend for the same one.
		if (!m->method.mutex) {
			m->method.mutex = aml_obj_new(ACPI_TYPE_MUTEX);
			if (!m->method.mutex || aml_new_sem(m->method.mutex, 1, 1)) {
				kfree(m->method.mutex);
				m->method.mutex = NULL;
				s = AE_NO_MEMORY;
				goto out;
			}
			m->method.mutex->mutex.sync_level = m->method.sync_level;
		}
		s = aml_mutex_acquire(th, m->method.mutex, ACPI_WAIT_FOREVER, (const char *)&node->name,
				  &timed_out);
		if (s)
			goto out;
	}
	// Each body counts its own nesting; the stack check bounds what the calls add up to.
	nesting = th->nesting;
	th->nesting = 0;
	th->calls++;
	s = aml_term_list(f, m->method.aml, m->method.aml + m->method.len);
	th->calls--;
	th->nesting = nesting;
	// Return has done its work at this boundary. Break or Continue must not pass it either, or it
	// would act on a loop in the calling method.
	if (s == AE_CTRL_RETURN_VALUE)
		s = AE_OK;
	else if (s == AE_CTRL_BREAK || s == AE_CTRL_CONTINUE)
		s = aml_bad(f, f->base, AE_AML_NO_WHILE, "Break or Continue outside While");
	if (!s && ret) {
		*ret = f->ret;
		// The reference now belongs to the caller; clearing it keeps frame_end from dropping it.
		f->ret = NULL;
	}
	// Reached after a failed body as well, so an error does not leave the mutex held. A failed
	// acquire jumps past it.
	if (m->method.serialized)
		aml_mutex_release(th, m->method.mutex, (const char *)&node->name);
out:
	frame_end(f);
	// Dropped last, once neither the frame nor the mutex release needs the method object any more.
	aml_put(m);
	// Each level reports as the error passes through, so a failure in nested methods prints the
	// innermost first.
	if (s)
		call_failed(node, 0, s);
	return s;
}

acpi_status aml_run_table(const u8 *aml, u32 len, u16 owner, bool rev1)
{
	// A table starts with counters of its own, shared by the methods that its top level calls.
	struct aml_thread th = {};
	struct aml_frame *f = (struct aml_frame *)kzalloc(sizeof(*f), GFP_KERNEL);
	acpi_status s;

	if (!f)
		return AE_NO_MEMORY;
	f->th = &th;
	f->scope = aml_root;
	// aml points just past the table header. Stepping back over its 36 bytes makes reported
	// offsets count from the table's start, the first AML byte being at 0x24.
	f->base = aml - sizeof(struct acpi_table_header);
	f->owner = owner;
	f->rev1 = rev1;
	f->loading = true;
	s = aml_term_list(f, aml, aml + len);
	// There is no method or loop left to take these statuses, so they become an error and do not
	// reach the caller.
	if (s == AE_CTRL_RETURN_VALUE || s == AE_CTRL_BREAK || s == AE_CTRL_CONTINUE)
		s = aml_bad(f, aml, AE_AML_BAD_OPCODE, "Return, Break or Continue at a table's top");
	frame_end(f);
	aml_thread_end(&th);
	return s;
}
