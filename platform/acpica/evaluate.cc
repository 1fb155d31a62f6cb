// The interface the kernel evaluates through: loading definition blocks, evaluating objects
// and converting their values to and from the kernel's acpi_object form, device identification,
// notify handlers, the _OSI interface list and status names. Takes aml_lock around all access
// to the namespace; nothing here is called with it held.
#include "aml.h"
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/kernel.h>

void aml_firmware_bug(const char *fmt, ...)
{
	// Longer messages are cut at 191 characters. No newline is added here, so callers end their
	// format with one.
	char buf[192];
	va_list args;

	va_start(args, fmt);
	vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	printk(KERN_ERR "ACPI Error: [Firmware Bug]: %s", buf);
}

// ---- tables ---------------------------------------------------------------------------------

// Loaded definition blocks, by owner id (index + 1). Their bytes stay while methods may run.
static u8 *aml_tables[AML_MAX_TABLES];

acpi_status acpi_load_table(const struct acpi_table_header *table)
{
	u32 len, slot;
	u8 sum = 0, *copy;
	acpi_status s;

	if (!table)
		return AE_BAD_PARAMETER;
	len = table->length;
	// The other header fields may be read only once the length is known to cover a whole header.
	if (len < sizeof(*table))
		return AE_INVALID_TABLE_LENGTH;
	if (memcmp(table->signature, "DSDT", 4) && memcmp(table->signature, "SSDT", 4) &&
	    memcmp(table->signature, "PSDT", 4))
		return AE_BAD_SIGNATURE;
	// The byte sum, modulo 256 because `sum` is a u8, must come out as 0. If all other bytes add
	// up to 0xF0, the checksum byte has to be 0x10.
	for (u32 i = 0; i < len; i++)
		sum += ((const u8 *)table)[i];
	if (sum) {
		aml_firmware_bug("table [%.4s] checksum is wrong\n", table->signature);
		return AE_BAD_CHECKSUM;
	}
	s = acpi_initialize_subsystem();
	if (s)
		return s;
	// Methods point into the table's bytes instead of copying them, so the block is kept in memory
	// of our own, independent of the caller's.
	copy = (u8 *)kmemdup(table, len, GFP_KERNEL);
	if (!copy)
		return AE_NO_MEMORY;
	mutex_lock(&aml_lock);
	// Takes the first free slot, so the owner id of an unloaded table is used again by a later
	// one.
	for (slot = 0; slot < AML_MAX_TABLES && aml_tables[slot]; slot++)
		;
	if (slot == AML_MAX_TABLES) {
		s = AE_OWNER_ID_LIMIT;
		kfree(copy);
		goto out;
	}
	aml_tables[slot] = copy;
	// Runs the bytes after the header. The names created carry slot + 1 as their owner, by which
	// they can be deleted as a group; the last argument marks tables of a revision below 2.
	s = aml_run_table(copy + sizeof(*table), len - sizeof(*table), (u16)(slot + 1),
			  table->revision < 2);
	if (s) {
		// Nothing of a table that failed stays: a half-made namespace would mislead.
		aml_delete_owner((u16)(slot + 1));
		// The nodes were deleted first because their methods point into `copy`; only then can the
		// slot and the bytes go.
		aml_tables[slot] = NULL;
		kfree(copy);
		aml_firmware_bug("table [%.4s] not loaded (%s)\n", table->signature,
				 acpi_format_exception(s));
	}
out:
	mutex_unlock(&aml_lock);
	return s;
}

acpi_status acpi_unload_parent_table(acpi_handle object)
{
	struct aml_node *n = aml_node_from_handle(object);
	u16 owner;

	if (!n)
		return AE_BAD_PARAMETER;
	mutex_lock(&aml_lock);
	// Names without a table of their own, or whose id has no loaded table behind it, cannot be
	// unloaded and give AE_TYPE.
	owner = n->owner;
	if (owner == AML_OWNER_NONE || owner > AML_MAX_TABLES || !aml_tables[owner - 1]) {
		mutex_unlock(&aml_lock);
		return AE_TYPE;
	}
	// Nodes go before the bytes their methods point into. `object` has the same owner, so its
	// handle must not be used after a successful call.
	aml_delete_owner(owner);
	kfree(aml_tables[owner - 1]);
	aml_tables[owner - 1] = NULL;
	mutex_unlock(&aml_lock);
	return AE_OK;
}

// ---- values in and out ----------------------------------------------------------------------

#define AML_MAX_EXTERNAL_DEPTH 16

static acpi_status from_external(const union acpi_object *e, u32 depth, struct aml_obj **out)
{
	struct aml_obj *o = NULL;

	// Bounds the recursion for nested packages: the outermost value is depth 0, so values down to
	// depth 16 are converted and one at 17 is refused.
	if (depth > AML_MAX_EXTERNAL_DEPTH)
		return AE_AML_PACKAGE_LIMIT;
	switch (e->type) {
	case ACPI_TYPE_INTEGER:
		o = aml_int_new(e->integer.value);
		break;
	case ACPI_TYPE_STRING:
		o = aml_str_new(e->string.pointer, e->string.length);
		break;
	case ACPI_TYPE_BUFFER:
		o = aml_buf_new(e->buffer.pointer, e->buffer.length);
		break;
	case ACPI_TYPE_PACKAGE:
		o = aml_pkg_new(e->package.count);
		// `o &&` skips the loop when the package could not be allocated; the shared check at the
		// end then reports it.
		for (u32 i = 0; o && i < e->package.count; i++) {
			acpi_status s = from_external(&e->package.elements[i], depth + 1,
						      &o->pkg.elems[i]);
			if (s) {
				// Putting the package also releases the elements already converted.
				aml_put(o);
				return s;
			}
		}
		break;
	case ACPI_TYPE_LOCAL_REFERENCE: {
		// A handle that stands for no node is the caller's mistake, so it gets a different status
		// from a failed allocation.
		struct aml_node *n = aml_node_from_handle(e->reference.handle);
		if (!n)
			return AE_BAD_PARAMETER;
		o = aml_obj_new(ACPI_TYPE_LOCAL_REFERENCE);
		if (o) {
			o->ref.kind = AML_REF_NODE;
			o->ref.node = n;
		}
		break;
	}
	default:
		return AE_BAD_PARAMETER;
	}
	*out = o;
	// One test covers the allocations of all cases; on success the caller owns the new reference.
	return o ? AE_OK : AE_NO_MEMORY;
}

acpi_status aml_external_to_obj(const union acpi_object *ext, struct aml_obj **out)
{
	return from_external(ext, 0, out);
}

// The node a reference in a result names, NULL for the kinds that name no node.
static struct aml_node *ref_node(struct aml_obj *o)
{
	if (o->ref.kind == AML_REF_NODE)
		return o->ref.node;
	// A stored path is looked up now, from the node recorded with it, so it also finds names
	// defined after the package was built. An unknown path gives NULL as well. The lookup reads
	// the namespace, so aml_lock must be held.
	if (o->ref.kind == AML_REF_NAMEPATH)
		return aml_lookup(o->ref.node, (const u8 *)o->ref.target->str.ptr,
				  o->ref.target->str.len);
	return NULL;
}

// Size of the flat form: one acpi_object per value, then the data of strings and buffers.
static acpi_status external_size(struct aml_obj *o, u32 depth, u32 *size)
{
	// This also bounds external_fill, which has no depth check of its own and runs only after this
	// pass has succeeded. The two must count alike: a type that gains data in one needs the same
	// amount in the other, or the fill runs past the buffer.
	if (depth > AML_MAX_EXTERNAL_DEPTH)
		return AE_AML_PACKAGE_LIMIT;
	*size += sizeof(union acpi_object);
	// An empty package element still takes up a slot in the element array.
	if (!o)
		return AE_OK;
	switch (o->type) {
	case ACPI_TYPE_STRING:
		*size += ALIGN(o->str.len + 1, 8);
		// The terminator is counted and the sum rounded up to 8, so that what follows stays
		// aligned: 7 characters take 8 bytes, 8 characters take 16.
		break;
	case ACPI_TYPE_BUFFER:
		*size += ALIGN(o->buf.len, 8);
		break;
	case ACPI_TYPE_PACKAGE:
		for (u32 i = 0; i < o->pkg.count; i++) {
			acpi_status s = external_size(o->pkg.elems[i], depth + 1, size);
			if (s)
				return s;
		}
		break;
	}
	return AE_OK;
}

// Fills `e`; packages put their element array at *space and their elements' data after it.
static void external_fill(struct aml_obj *o, union acpi_object *e, u8 **space)
{
	memset(e, 0, sizeof(*e));
	// An unset package element is passed on as an object of type ANY, so the indexes of the
	// elements after it do not shift.
	if (!o) {
		e->type = ACPI_TYPE_ANY;
		return;
	}
	switch (o->type) {
	case ACPI_TYPE_INTEGER:
		e->integer.type = ACPI_TYPE_INTEGER;
		e->integer.value = o->integer;
		break;
	case ACPI_TYPE_STRING:
		e->string.type = ACPI_TYPE_STRING;
		e->string.length = o->str.len;
		e->string.pointer = (char *)*space;
		// The length reported excludes the terminator, but the terminator is copied too, so the
		// pointer can be used as a C string.
		memcpy(*space, o->str.ptr, o->str.len + 1);
		*space += ALIGN(o->str.len + 1, 8);
		break;
	case ACPI_TYPE_BUFFER:
		e->buffer.type = ACPI_TYPE_BUFFER;
		e->buffer.length = o->buf.len;
		e->buffer.pointer = *space;
		memcpy(*space, o->buf.ptr, o->buf.len);
		*space += ALIGN(o->buf.len, 8);
		break;
	case ACPI_TYPE_PACKAGE: {
		// The whole element array is reserved before any element is filled, because the elements
		// put their own strings, buffers and nested arrays at *space.
		union acpi_object *elems = (union acpi_object *)*space;
		e->package.type = ACPI_TYPE_PACKAGE;
		e->package.count = o->pkg.count;
		e->package.elements = elems;
		*space += o->pkg.count * sizeof(union acpi_object);
		for (u32 i = 0; i < o->pkg.count; i++)
			external_fill(o->pkg.elems[i], &elems[i], space);
		break;
	}
	case ACPI_TYPE_LOCAL_REFERENCE: {
		struct aml_node *n = ref_node(o);
		// A reference that names no node, or whose path is still unknown, becomes an empty object
		// instead of failing the whole conversion.
		if (!n) {
			e->type = ACPI_TYPE_ANY;
			break;
		}
		e->reference.type = ACPI_TYPE_LOCAL_REFERENCE;
		e->reference.actual_type = aml_object_type(n);
		e->reference.handle = n;
		break;
	}
	case ACPI_TYPE_PROCESSOR:
		e->processor.type = ACPI_TYPE_PROCESSOR;
		e->processor.proc_id = o->proc.proc_id;
		e->processor.pblk_address = o->proc.pblk_address;
		e->processor.pblk_length = o->proc.pblk_length;
		break;
	case ACPI_TYPE_POWER:
		e->power_resource.type = ACPI_TYPE_POWER;
		e->power_resource.system_level = o->power.system_level;
		e->power_resource.resource_order = o->power.resource_order;
		break;
	// Other types have no external form; external_size counted just the bare object for them.
	default:
		e->type = ACPI_TYPE_ANY;
	}
}

acpi_status aml_obj_to_external(struct aml_obj *o, struct acpi_buffer *buf)
{
	u32 size = 0;
	void *p;
	u8 *space;
	// Measure first, then fill one block, so that a single free releases the result. With S the
	// size of an acpi_object, the package { "AB", 5 } needs 3S + 8: the package at 0, its elements
	// at S and 2S, the string at 3S.
	acpi_status s = external_size(o, 0, &size);

	if (s)
		return s;
	s = aml_fill_buffer(buf, size, &p);
	if (s)
		return s;
	// The top-level object sits at the start, and everything it points to begins right after it.
	space = (u8 *)p + sizeof(union acpi_object);
	external_fill(o, (union acpi_object *)p, &space);
	return AE_OK;
}

// ---- evaluation -----------------------------------------------------------------------------

// The value of `n` under aml_lock: methods run with `args`, data objects and fields read.
static acpi_status evaluate_node(struct aml_thread *th, struct aml_node *n,
				 struct acpi_object_list *params, struct aml_obj **ret)
{
	// Starts out all NULL, so an argument that fails to convert leaves a NULL slot for the release
	// loop.
	struct aml_obj *args[7] = {};
	u32 argc = 0;
	acpi_status s = AE_OK;

	*ret = NULL;
	switch (n->type) {
	case ACPI_TYPE_METHOD:
		if (params) {
			// Checked before anything is converted, so there is nothing to release on this return.
			if (params->count > 7)
				return AE_LIMIT;
			// The count also moves past an argument that failed: if the third one does, argc is 3
			// and args[2] is NULL. The method is then not called, and the loop below releases the
			// first two.
			for (; argc < params->count && !s; argc++)
				s = aml_external_to_obj(&params->pointer[argc], &args[argc]);
		}
		if (!s)
			s = aml_call(th, n, args, argc, ret);
		for (u32 i = 0; i < argc; i++)
			aml_put(args[i]);
		return s;
	case ACPI_TYPE_PROCESSOR:
	case ACPI_TYPE_POWER:
		*ret = aml_get(n->obj);
		// The caller gets a reference of its own and puts it like any other result.
		return *ret ? AE_OK : AE_NOT_EXIST;
	// These kinds have no value to read, so asking for one is a type error.
	case ACPI_TYPE_DEVICE:
	case ACPI_TYPE_THERMAL:
	case ACPI_TYPE_MUTEX:
	case ACPI_TYPE_EVENT:
	case ACPI_TYPE_REGION:
	case ACPI_TYPE_LOCAL_SCOPE:
	case ACPI_TYPE_ANY:
		return AE_TYPE;
	// Data objects and fields end up here; reading them may itself need the thread `th`.
	default:
		return aml_node_value(th, n, ret);
	}
}

acpi_status acpi_evaluate_object(acpi_handle object, const char *pathname,
				 struct acpi_object_list *params, struct acpi_buffer *ret_buf)
{
	// Each evaluation from the kernel is an AML thread of its own; what it still holds is settled
	// by aml_thread_end below.
	struct aml_thread th = {};
	struct aml_node *n;
	struct aml_obj *ret = NULL;
	acpi_status s;

	// Without a starting object the path has to be absolute.
	if (!object && (!pathname || pathname[0] != '\\'))
		return AE_BAD_PARAMETER;
	if (object && !aml_node_from_handle(object))
		return AE_BAD_PARAMETER;
	if (params && params->count && !params->pointer)
		return AE_BAD_PARAMETER;
	if (!aml_root)
		return AE_NO_NAMESPACE;
	mutex_lock(&aml_lock);
	n = aml_find(object, pathname);
	if (!n) {
		s = AE_NOT_FOUND;
		goto out;
	}
	s = evaluate_node(&th, n, params, &ret);
	// A caller may pass no buffer and ignore the value. If there is a buffer but the method
	// returned nothing, length 0 says so; acpi_evaluate_object_typed relies on that.
	if (!s && ret_buf) {
		if (ret)
			s = aml_obj_to_external(ret, ret_buf);
		else
			ret_buf->length = 0;
	}
out:
	// Reached on success and failure alike. The value was already copied out, so its reference can
	// go, and the thread is ended while aml_lock is still held.
	aml_put(ret);
	aml_thread_end(&th);
	mutex_unlock(&aml_lock);
	return s;
}

static const char *type_name(u32 type)
{
	static const char *const names[] = {
		"Untyped", "Integer", "String", "Buffer", "Package", "FieldUnit", "Device",
		"Event", "Method", "Mutex", "OpRegion", "Power", "Processor", "Thermal",
		"BufferField", "DdbHandle", "DebugObject",
	};
	// The table is indexed by type number: 4 gives "Package", while 17 and above, the types
	// internal to the interpreter, give "Internal".
	return type < ARRAY_SIZE(names) ? names[type] : "Internal";
}

acpi_status acpi_evaluate_object_typed(acpi_handle object, const char *pathname,
				       struct acpi_object_list *params, struct acpi_buffer *ret,
				       acpi_object_type type)
{
	acpi_status s;
	union acpi_object *o;

	if (!ret)
		return AE_BAD_PARAMETER;
	// Has to be noted before the evaluation, which replaces the request in `length` with the
	// actual size.
	bool allocated = ret->length == ACPI_ALLOCATE_BUFFER ||
			 ret->length == ACPI_ALLOCATE_LOCAL_BUFFER;
	s = acpi_evaluate_object(object, pathname, params, ret);
	if (s)
		return s;
	// ANY accepts every result, including none at all.
	if (type == ACPI_TYPE_ANY)
		return AE_OK;
	if (!ret->length) {
		pr_err("ACPI Error: No object was returned from [%s]\n", pathname ? pathname : "");
		return AE_NULL_OBJECT;
	}
	o = (union acpi_object *)ret->pointer;
	if (o->type == type)
		return AE_OK;
	pr_err("ACPI Error: Incorrect return type [%s] requested [%s]\n", type_name(o->type),
	       type_name(type));
	// Only a buffer the evaluation allocated is freed; memory the caller supplied stays the
	// caller's. Length 0 then marks the result as absent in both cases.
	if (allocated) {
		kfree(ret->pointer);
		ret->pointer = NULL;
	}
	ret->length = 0;
	return AE_TYPE;
}

// ---- device identification ------------------------------------------------------------------

// A compressed EISA id ("PNP0A03"): three letters of five bits, four hex digits, stored
// byte-swapped.
static void eisa_id(u32 v, char *out)
{
	static const char hex[] = "0123456789ABCDEF";
	// Undoes the byte swap, after which the letters lie in bits 30-16 and the digits below.
	// 0x030AD041 becomes 0x41D00A03: the letter fields are 16, 14 and 16, which counted from '@'
	// spell "PNP", and the low half reads "0A03".
	u32 sw = (v >> 24) | ((v >> 8) & 0xff00) | ((v << 8) & 0xff0000) | (v << 24);

	out[0] = (char)('@' + ((sw >> 26) & 0x1f));
	out[1] = (char)('@' + ((sw >> 21) & 0x1f));
	out[2] = (char)('@' + ((sw >> 16) & 0x1f));
	out[3] = hex[(sw >> 12) & 0xf];
	out[4] = hex[(sw >> 8) & 0xf];
	out[5] = hex[(sw >> 4) & 0xf];
	out[6] = hex[sw & 0xf];
	// Eight bytes are written in all, so `out` must have room for that many.
	out[7] = 0;
}

// An identification value as text: strings as they are, integers as EISA ids (or, for _UID,
// in decimal). Returns the length, 0 when the value is of neither kind.
static u32 id_text(struct aml_obj *v, bool decimal, char *buf, u32 size)
{
	if (!v)
		return 0;
	// The length is taken from the copy, so a string that was cut to fit counts with its shortened
	// length. An empty string gives 0 and is treated like a missing id.
	if (v->type == ACPI_TYPE_STRING) {
		strlcpy(buf, v->str.ptr, size);
		return strlen(buf);
	}
	if (v->type != ACPI_TYPE_INTEGER)
		return 0;
	if (decimal)
		return snprintf(buf, size, "%llu", (unsigned long long)v->integer);
	// EISA ids have 32 bits; the upper half of a 64-bit integer is ignored.
	eisa_id((u32)v->integer, buf);
	return 7;
}

static struct aml_obj *child_value(struct aml_thread *th, struct aml_node *n, const char *name)
{
	struct aml_node *c = aml_find(n, name);
	struct aml_obj *v;

	// A missing name and a failed evaluation look the same to callers, which treat both as "not
	// provided". A non-NULL result is a reference the caller has to put. aml_lock must be held, as
	// the child may be a method that runs now.
	if (!c || evaluate_node(th, c, NULL, &v))
		return NULL;
	return v;
}

#define AML_MAX_CIDS 16
#define AML_ID_LEN 64

acpi_status acpi_get_object_info(acpi_handle object, struct acpi_device_info **return_buffer)
{
	struct aml_node *n = aml_node_from_handle(object);
	struct aml_thread th = {};
	struct acpi_device_info *info;
	struct aml_obj *hid = NULL, *uid = NULL, *cid = NULL, *v;
	// Slot 0 is the hardware id, slot 1 the unique id and the rest are compatible ids. A length of
	// 0 means the id is absent.
	char ids[2 + AML_MAX_CIDS][AML_ID_LEN];
	u32 lens[2 + AML_MAX_CIDS] = {}, ncid = 0, size;
	u16 valid = 0;
	u64 adr = 0;
	u32 sta = ACPI_STA_DEFAULT;
	u8 sxd[4], sxw[5];
	char *strings;

	if (!n || !return_buffer)
		return AE_BAD_PARAMETER;
	// 0xff stands for "no such object" in each power state entry.
	memset(sxd, 0xff, sizeof(sxd));
	memset(sxw, 0xff, sizeof(sxw));
	mutex_lock(&aml_lock);
	if (n->type == ACPI_TYPE_DEVICE || n->type == ACPI_TYPE_PROCESSOR) {
		hid = child_value(&th, n, "_HID");
		lens[0] = id_text(hid, false, ids[0], AML_ID_LEN);
		if (lens[0])
			valid |= ACPI_VALID_HID;
		uid = child_value(&th, n, "_UID");
		lens[1] = id_text(uid, true, ids[1], AML_ID_LEN);
		if (lens[1])
			valid |= ACPI_VALID_UID;
		cid = child_value(&th, n, "_CID");
		if (cid && cid->type == ACPI_TYPE_PACKAGE) {
			// An element without usable text does not advance `ncid`, so the next one overwrites
			// its slot and the list has no holes. Ids beyond the sixteenth are dropped.
			for (u32 i = 0; i < cid->pkg.count && ncid < AML_MAX_CIDS; i++) {
				lens[2 + ncid] = id_text(cid->pkg.elems[i], false, ids[2 + ncid],
							 AML_ID_LEN);
				if (lens[2 + ncid])
					ncid++;
			}
		} else if ((lens[2] = id_text(cid, false, ids[2], AML_ID_LEN))) {
			// _CID may also be a single value instead of a package.
			ncid = 1;
		}
		if (ncid)
			valid |= ACPI_VALID_CID;
	}
	if (n->type == ACPI_TYPE_DEVICE || n->type == ACPI_TYPE_PROCESSOR ||
	    n->type == ACPI_TYPE_THERMAL) {
		// aml_to_integer returns 0 on success, so the flag is set only if the value exists and
		// converts.
		v = child_value(&th, n, "_ADR");
		if (v && !aml_to_integer(v, false, &adr, false))
			valid |= ACPI_VALID_ADR;
		aml_put(v);
		// Without a usable _STA the default status stays in force. The status is therefore flagged
		// valid either way.
		v = child_value(&th, n, "_STA");
		if (v) {
			u64 x;
			if (!aml_to_integer(v, false, &x, false))
				sta = (u32)x;
			aml_put(v);
		}
		valid |= ACPI_VALID_STA;
		for (int i = 0; i < 4; i++) {
			// Builds _S1D to _S4D, stored at index 0 to 3. One flag covers the whole array, so
			// readers have to look for 0xff in the single entries.
			char name[5] = { '_', 'S', (char)('1' + i), 'D', 0 };
			u64 x;
			v = child_value(&th, n, name);
			if (v && !aml_to_integer(v, false, &x, false)) {
				sxd[i] = (u8)x;
				valid |= ACPI_VALID_SXDS;
			}
			aml_put(v);
		}
		for (int i = 0; i < 5; i++) {
			// _S0W to _S4W; unlike the array above, this one starts at state 0.
			char name[5] = { '_', 'S', (char)('0' + i), 'W', 0 };
			u64 x;
			v = child_value(&th, n, name);
			if (v && !aml_to_integer(v, false, &x, false)) {
				sxw[i] = (u8)x;
				valid |= ACPI_VALID_SXWS;
			}
			aml_put(v);
		}
	}
	// One block holds the structure, the compatible id array and then the texts with their
	// terminators, so callers free it with one kfree. A hardware id and one compatible id of 7
	// characters each add 16 bytes of text.
	size = sizeof(*info) + ncid * sizeof(struct acpi_pnp_device_id);
	for (u32 i = 0; i < 2 + ncid; i++)
		size += lens[i] ? lens[i] + 1 : 0;
	info = (struct acpi_device_info *)kzalloc(size, GFP_KERNEL);
	if (!info)
		goto out;
	info->info_size = size;
	info->name = n->name;
	info->type = aml_object_type(n);
	info->param_count = n->type == ACPI_TYPE_METHOD && n->obj ? n->obj->method.argc : 0;
	info->valid = valid;
	info->current_status = sta;
	info->address = adr;
	memcpy(info->highest_dstates, sxd, sizeof(sxd));
	memcpy(info->lowest_dstates, sxw, sizeof(sxw));
	// The texts start right behind the last compatible id in use.
	strings = (char *)&info->compatible_id_list.ids[ncid];
	for (u32 i = 0; i < 2 + ncid; i++) {
		struct acpi_pnp_device_id *id = i == 0 ? &info->hardware_id
					       : i == 1 ? &info->unique_id
							: &info->compatible_id_list.ids[i - 2];
		// An absent id keeps the NULL string and zero length that kzalloc gave it.
		if (!lens[i])
			continue;
		memcpy(strings, ids[i], lens[i] + 1);
		id->string = strings;
		// Lengths in the result include the terminator.
		id->length = lens[i] + 1;
		strings += lens[i] + 1;
	}
	info->compatible_id_list.count = ncid;
	info->compatible_id_list.list_size =
		sizeof(struct acpi_pnp_device_id_list) + ncid * sizeof(struct acpi_pnp_device_id);
out:
	// The texts were copied into `ids`, so the values are not needed any more. This runs for a
	// failed allocation as well.
	aml_put(hid);
	aml_put(uid);
	aml_put(cid);
	aml_thread_end(&th);
	mutex_unlock(&aml_lock);
	// By this point a NULL `info` can only mean that the allocation failed.
	if (!info)
		return AE_NO_MEMORY;
	*return_buffer = info;
	return AE_OK;
}

// Carries the caller's filter and callback through the single context pointer of the namespace
// walk.
struct get_devices_walk {
	const char *hid;
	acpi_walk_callback fn;
	void *context;
};

static acpi_status get_devices_one(acpi_handle h, u32 level, void *ctx, void **ret)
{
	struct get_devices_walk *w = (struct get_devices_walk *)ctx;
	struct acpi_device_info *info;
	bool match;

	// A device whose details cannot be read is skipped without ending the walk. The call takes
	// aml_lock itself, so this callback must run without it.
	if (acpi_get_object_info(h, &info))
		return AE_OK;
	// A NULL hid matches every device. The valid flag is tested first because the string is NULL
	// when the device has no hardware id.
	match = !w->hid || ((info->valid & ACPI_VALID_HID) && !strcmp(info->hardware_id.string, w->hid));
	for (u32 i = 0; w->hid && !match && i < info->compatible_id_list.count; i++)
		match = !strcmp(info->compatible_id_list.ids[i].string, w->hid);
	// Saved before `info` is freed, as the status is needed after the match test.
	u32 sta = info->current_status;
	kfree(info);
	// AE_OK lets the walk go on, so children of a device that does not match are still visited.
	if (!match)
		return AE_OK;
	// A device neither present nor functioning hides its children too.
	if (!(sta & (ACPI_STA_DEVICE_PRESENT | ACPI_STA_DEVICE_FUNCTIONING)))
		return AE_CTRL_DEPTH;
	return w->fn(h, level, w->context, ret);
}

acpi_status acpi_get_devices(const char *hid, acpi_walk_callback user_function, void *context,
			     void **return_value)
{
	// The filter lives on this stack frame, which outlasts the walk that uses it.
	struct get_devices_walk w = { hid, user_function, context };

	if (!user_function)
		return AE_BAD_PARAMETER;
	if (!aml_root)
		return AE_NO_NAMESPACE;
	return acpi_walk_namespace(ACPI_TYPE_DEVICE, ACPI_ROOT_OBJECT, ACPI_UINT32_MAX,
				   get_devices_one, NULL, &w, return_value);
}

// ---- notify ---------------------------------------------------------------------------------

struct aml_notify_work {
	// A copy of all that the call needs, so the queued work does not depend on the handler's list
	// entry, which may be freed before it runs.
	acpi_notify_handler handler;
	acpi_handle node;
	u32 value;
	void *context;
};

static void notify_work(void *arg)
{
	struct aml_notify_work *w = (struct aml_notify_work *)arg;

	w->handler(w->node, w->value, w->context);
	// The work item belongs to the queued call, which frees it once the handler has returned.
	kfree(w);
}

// Queues one call per matching handler: the node's own, then the global ones on the root.
void aml_queue_notify(struct aml_node *n, u32 value)
{
	// 0x7f still counts as a system notification, 0x80 is the first device one.
	u32 type = value <= ACPI_MAX_SYS_NOTIFY ? ACPI_SYSTEM_NOTIFY : ACPI_DEVICE_NOTIFY;
	// When the root itself is notified the second place is NULL, so its handlers are not queued
	// twice. The lists are read without taking a lock here: the caller must hold aml_lock, under
	// which they are changed.
	struct aml_node *where[2] = { n, n == aml_root ? NULL : aml_root };

	for (int k = 0; k < 2; k++) {
		for (struct aml_notify *h = where[k] ? where[k]->notify : NULL; h; h = h->next) {
			struct aml_notify_work *w;

			if (!(h->type & type))
				continue;
			w = (struct aml_notify_work *)kzalloc(sizeof(*w), GFP_KERNEL);
			// Out of memory loses this one call; the remaining handlers are still tried.
			if (!w)
				continue;
			w->handler = h->handler;
			// Global handlers, too, are told the node that was notified, not the root they are
			// installed on.
			w->node = n;
			w->value = value;
			w->context = h->context;
			// If queueing fails, notify_work will not run, so the item is freed here.
			if (acpi_os_execute(OSL_NOTIFY_HANDLER, notify_work, w))
				kfree(w);
		}
	}
}

acpi_status acpi_install_notify_handler(acpi_handle device, u32 handler_type,
					acpi_notify_handler handler, void *context)
{
	struct aml_node *n = aml_node_from_handle(device);
	struct aml_notify *h;
	acpi_status s = AE_OK;

	// The type is a bit mask that may ask for system notifications, device ones or both.
	if (!n || !handler || !handler_type || handler_type > ACPI_ALL_NOTIFY)
		return AE_BAD_PARAMETER;
	if (n != aml_root && n->type != ACPI_TYPE_DEVICE && n->type != ACPI_TYPE_PROCESSOR &&
	    n->type != ACPI_TYPE_THERMAL)
		return AE_TYPE;
	mutex_lock(&aml_lock);
	// A clash needs the same function and an overlapping type; the context does not count. A
	// handler installed for system notifications is refused for both kinds but accepted for device
	// ones, as a second entry.
	for (h = n->notify; h; h = h->next)
		if (h->handler == handler && (h->type & handler_type))
			break;
	if (h) {
		s = AE_ALREADY_EXISTS;
	} else {
		h = (struct aml_notify *)kzalloc(sizeof(*h), GFP_KERNEL);
		if (!h) {
			s = AE_NO_MEMORY;
		} else {
			h->type = handler_type;
			h->handler = handler;
			h->context = context;
			// Appended at the end, so handlers are queued in the order they were installed.
			struct aml_notify **tail = &n->notify;
			while (*tail)
				tail = &(*tail)->next;
			*tail = h;
		}
	}
	mutex_unlock(&aml_lock);
	return s;
}

acpi_status acpi_remove_notify_handler(acpi_handle device, u32 handler_type,
				       acpi_notify_handler handler)
{
	struct aml_node *n = aml_node_from_handle(device);
	acpi_status s = AE_NOT_EXIST;

	if (!n || !handler || !handler_type || handler_type > ACPI_ALL_NOTIFY)
		return AE_BAD_PARAMETER;
	mutex_lock(&aml_lock);
	// Walks by the address of each link, so unlinking the first entry needs no special case.
	for (struct aml_notify **pp = &n->notify; *pp;) {
		struct aml_notify *h = *pp;
		if (h->handler == handler && (h->type & handler_type)) {
			// An entry for both kinds loses just the bits being removed and lives on for the other
			// kind. It is unlinked once no bits are left.
			h->type &= ~handler_type;
			s = AE_OK;
			if (!h->type) {
				*pp = h->next;
				kfree(h);
				// *pp already points to the following entry; stepping on would skip it.
				continue;
			}
		}
		pp = &h->next;
	}
	// The lock has to be dropped before waiting, because a queued handler may evaluate objects and
	// needs aml_lock for that.
	mutex_unlock(&aml_lock);
	// Calls already queued still hold the handler: they run before removal returns.
	if (!s)
		acpi_os_wait_events_complete();
	return s;
}

// ---- _OSI -----------------------------------------------------------------------------------

#define OSI_FEATURE 0x01
#define OSI_INVALID 0x02 // listed but not answered (disabled)
#define OSI_DYNAMIC 0x04 // added at run time

struct osi_entry {
	// A literal in the static list, an allocated copy in the dynamic one, where NULL marks a free
	// slot.
	const char *name;
	u8 flags;
	u8 value; // the Windows version it stands for
};

// The list _OSI answers from; the optional features start disabled until the OS adds them.
static struct osi_entry osi_static[] = {
	{ "Windows 2000", 0, 1 },
	{ "Windows 2001", 0, 2 },
	{ "Windows 2001 SP1", 0, 3 },
	{ "Windows 2001.1", 0, 4 },
	{ "Windows 2001 SP2", 0, 5 },
	{ "Windows 2001.1 SP1", 0, 6 },
	{ "Windows 2006", 0, 7 },
	{ "Windows 2006.1", 0, 8 },
	{ "Windows 2006 SP1", 0, 9 },
	{ "Windows 2006 SP2", 0, 10 },
	{ "Windows 2009", 0, 11 },
	{ "Windows 2012", 0, 12 },
	{ "Windows 2013", 0, 12 },
	{ "Windows 2015", 0, 13 },
	{ "Module Device", OSI_FEATURE | OSI_INVALID, 0 },
	{ "Processor Device", OSI_FEATURE | OSI_INVALID, 0 },
	{ "3.0 Thermal Model", OSI_FEATURE, 0 },
	{ "3.0 _SCP Extensions", OSI_FEATURE | OSI_INVALID, 0 },
	{ "Processor Aggregator Device", OSI_FEATURE | OSI_INVALID, 0 },
	{ "Extended Address Space Descriptor", OSI_FEATURE, 0 },
};

// The list has a lock of its own: _OSI runs inside the executor with aml_lock held, and the
// kernel's interface handler it calls may change the list (a query for Darwin does).
static DEFINE_MUTEX(osi_lock);

#define OSI_MAX_DYNAMIC 16
static struct osi_entry osi_dynamic[OSI_MAX_DYNAMIC];
static acpi_interface_handler osi_handler;
// The newest Windows version firmware asked about.
u8 acpi_gbl_osi_data;

static struct osi_entry *osi_find(const char *name)
{
	// Finds disabled entries as well, so callers test OSI_INVALID themselves. osi_lock must be
	// held, also for as long as the returned entry is used.
	for (auto &e : osi_static)
		if (!strcmp(e.name, name))
			return &e;
	for (auto &e : osi_dynamic)
		if (e.name && !strcmp(e.name, name))
			return &e;
	return NULL;
}

acpi_status aml_osi_method(struct aml_obj **args, struct aml_obj **ret)
{
	struct osi_entry *e;
	u32 supported;

	if (!args || !args[0] || args[0]->type != ACPI_TYPE_STRING)
		return AE_TYPE;
	mutex_lock(&osi_lock);
	e = osi_find(args[0]->str.ptr);
	// A disabled string is answered exactly like an unknown one.
	supported = e && !(e->flags & OSI_INVALID) ? ACPI_UINT32_MAX : 0;
	// Only ever raised: a query for "Windows 2009" (11) followed by "Windows 2001" (2) leaves 11.
	// Disabled strings do not count.
	if (supported && e->value > acpi_gbl_osi_data)
		acpi_gbl_osi_data = e->value;
	// The pointer is copied under the lock and called without it, since a handler that installs or
	// removes a string takes osi_lock itself.
	acpi_interface_handler handler = osi_handler;
	mutex_unlock(&osi_lock);
	// The handler sees the list's answer and has the last word; it can turn it either way.
	if (handler)
		supported = handler(args[0]->str.ptr, supported);
	if (ret) {
		*ret = aml_int_new(supported ? ACPI_UINT64_MAX : 0);
		// The caller may pass no `ret` if it does not need the answer; otherwise it receives all
		// ones or zero as a new integer.
		if (!*ret)
			return AE_NO_MEMORY;
	}
	return AE_OK;
}

acpi_status acpi_install_interface(const char *name)
{
	struct osi_entry *e;
	acpi_status s = AE_OK;

	if (!name || !*name)
		return AE_BAD_PARAMETER;
	mutex_lock(&osi_lock);
	e = osi_find(name);
	// Adding a string that is listed but disabled just enables it again; that is how the optional
	// features are switched on.
	if (e && (e->flags & OSI_INVALID)) {
		e->flags &= ~OSI_INVALID;
	} else if (e) {
		s = AE_ALREADY_EXISTS;
	} else {
		// Stands for both a full list and a failed copy of the name; only a stored name replaces
		// it.
		s = AE_NO_MEMORY;
		for (auto &d : osi_dynamic) {
			if (d.name)
				continue;
			d.name = kstrdup(name, GFP_KERNEL);
			if (d.name) {
				d.flags = OSI_DYNAMIC;
				s = AE_OK;
			}
			// Ends after the first free slot, whether or not the name could be copied.
			break;
		}
	}
	mutex_unlock(&osi_lock);
	return s;
}

acpi_status acpi_remove_interface(const char *name)
{
	struct osi_entry *e;
	acpi_status s = AE_OK;

	if (!name || !*name)
		return AE_BAD_PARAMETER;
	mutex_lock(&osi_lock);
	e = osi_find(name);
	// A disabled string counts as not there, so removing the same string twice gives AE_NOT_EXIST
	// the second time.
	if (!e || (e->flags & OSI_INVALID)) {
		s = AE_NOT_EXIST;
	} else if (e->flags & OSI_DYNAMIC) {
		// A string added at run time gives its slot back, while a built-in one is merely disabled
		// and can be installed again later.
		kfree(e->name);
		e->name = NULL;
		e->flags = 0;
	} else {
		e->flags |= OSI_INVALID;
	}
	mutex_unlock(&osi_lock);
	return s;
}

static void osi_set(struct osi_entry *e, bool disable)
{
	if (disable)
		e->flags |= OSI_INVALID;
	else
		e->flags &= ~OSI_INVALID;
}

acpi_status acpi_update_interfaces(u8 action)
{
	// Without the disable bit the same call enables the chosen groups.
	bool disable = action & ACPI_DISABLE_INTERFACES;

	mutex_lock(&osi_lock);
	for (auto &e : osi_static) {
		// Each built-in string belongs to one of two groups. Disabling vendor strings turns off
		// the Windows entries and leaves the features as they were.
		u8 group = e.flags & OSI_FEATURE ? ACPI_FEATURE_STRINGS : ACPI_VENDOR_STRINGS;
		if (action & group)
			osi_set(&e, disable);
	}
	// Strings the OS added count as vendor strings.
	for (auto &e : osi_dynamic)
		if (e.name && (action & ACPI_VENDOR_STRINGS))
			osi_set(&e, disable);
	mutex_unlock(&osi_lock);
	return AE_OK;
}

acpi_status acpi_install_interface_handler(acpi_interface_handler handler)
{
	acpi_status s = AE_OK;

	mutex_lock(&osi_lock);
	// One handler at a time: a second is refused until the first is cleared by passing NULL, which
	// succeeds even if none was set.
	if (handler && osi_handler)
		s = AE_ALREADY_EXISTS;
	else
		osi_handler = handler;
	mutex_unlock(&osi_lock);
	return s;
}

// ---- status names ---------------------------------------------------------------------------

static const char *const ae_env[] = {
	"AE_OK", "AE_ERROR", "AE_NO_ACPI_TABLES", "AE_NO_NAMESPACE", "AE_NO_MEMORY",
	"AE_NOT_FOUND", "AE_NOT_EXIST", "AE_ALREADY_EXISTS", "AE_TYPE", "AE_NULL_OBJECT",
	"AE_NULL_ENTRY", "AE_BUFFER_OVERFLOW", "AE_STACK_OVERFLOW", "AE_STACK_UNDERFLOW",
	"AE_NOT_IMPLEMENTED", "AE_SUPPORT", "AE_LIMIT", "AE_TIME", "AE_ACQUIRE_DEADLOCK",
	"AE_RELEASE_DEADLOCK", "AE_NOT_ACQUIRED", "AE_ALREADY_ACQUIRED",
	"AE_NO_HARDWARE_RESPONSE", "AE_NO_GLOBAL_LOCK", "AE_ABORT_METHOD", "AE_SAME_HANDLER",
	"AE_NO_HANDLER", "AE_OWNER_ID_LIMIT", "AE_NOT_CONFIGURED", "AE_ACCESS", "AE_IO_ERROR",
};
// Indexed by the status code within its class, so the order must follow the numbering. Codes
// outside the environmental class begin at 1, hence the NULL in front.
static const char *const ae_pgm[] = {
	NULL, "AE_BAD_PARAMETER", "AE_BAD_CHARACTER", "AE_BAD_PATHNAME", "AE_BAD_DATA",
	"AE_BAD_HEX_CONSTANT", "AE_BAD_OCTAL_CONSTANT", "AE_BAD_DECIMAL_CONSTANT",
	"AE_MISSING_ARGUMENTS", "AE_BAD_ADDRESS",
};
static const char *const ae_tbl[] = {
	NULL, "AE_BAD_SIGNATURE", "AE_BAD_HEADER", "AE_BAD_CHECKSUM", "AE_BAD_VALUE",
	"AE_INVALID_TABLE_LENGTH",
};
static const char *const ae_aml[] = {
	NULL, "AE_AML_BAD_OPCODE", "AE_AML_NO_OPERAND", "AE_AML_OPERAND_TYPE",
	"AE_AML_OPERAND_VALUE", "AE_AML_UNINITIALIZED_LOCAL", "AE_AML_UNINITIALIZED_ARG",
	"AE_AML_UNINITIALIZED_ELEMENT", "AE_AML_NUMERIC_OVERFLOW", "AE_AML_REGION_LIMIT",
	"AE_AML_BUFFER_LIMIT", "AE_AML_PACKAGE_LIMIT", "AE_AML_DIVIDE_BY_ZERO", "AE_AML_BAD_NAME",
	"AE_AML_NAME_NOT_FOUND", "AE_AML_INTERNAL", "AE_AML_INVALID_SPACE_ID",
	"AE_AML_STRING_LIMIT", "AE_AML_NO_RETURN_VALUE", "AE_AML_METHOD_LIMIT",
	"AE_AML_NOT_OWNER", "AE_AML_MUTEX_ORDER", "AE_AML_MUTEX_NOT_ACQUIRED",
	"AE_AML_INVALID_RESOURCE_TYPE", "AE_AML_INVALID_INDEX", "AE_AML_REGISTER_LIMIT",
	"AE_AML_NO_WHILE", "AE_AML_ALIGNMENT", "AE_AML_NO_RESOURCE_END_TAG",
	"AE_AML_BAD_RESOURCE_VALUE", "AE_AML_CIRCULAR_REFERENCE", "AE_AML_BAD_RESOURCE_LENGTH",
	"AE_AML_ILLEGAL_ADDRESS", "AE_AML_INFINITE_LOOP",
};
static const char *const ae_ctrl[] = {
	NULL, "AE_CTRL_RETURN_VALUE", "AE_CTRL_PENDING", "AE_CTRL_TERMINATE", "AE_CTRL_TRUE",
	"AE_CTRL_FALSE", "AE_CTRL_DEPTH", "AE_CTRL_END", "AE_CTRL_TRANSFER", "AE_CTRL_BREAK",
	"AE_CTRL_CONTINUE", "AE_CTRL_SKIP", "AE_CTRL_PARSE_CONTINUE", "AE_CTRL_PARSE_PENDING",
};

const char *acpi_format_exception(acpi_status exception)
{
	const char *const *table;
	u32 n, code = exception & ~AE_CODE_MASK;

	// The class bits pick the table and the rest is the index into it: code 3 of the AML class is
	// "AE_AML_OPERAND_TYPE".
	switch (exception & AE_CODE_MASK) {
	case AE_CODE_ENVIRONMENTAL: table = ae_env; n = ARRAY_SIZE(ae_env); break;
	case AE_CODE_PROGRAMMER: table = ae_pgm; n = ARRAY_SIZE(ae_pgm); break;
	case AE_CODE_ACPI_TABLES: table = ae_tbl; n = ARRAY_SIZE(ae_tbl); break;
	case AE_CODE_AML: table = ae_aml; n = ARRAY_SIZE(ae_aml); break;
	case AE_CODE_CONTROL: table = ae_ctrl; n = ARRAY_SIZE(ae_ctrl); break;
	default: return "UNKNOWN_STATUS_CODE";
	}
	// Codes past the table's end and the unused index 0 get the fallback text, so the result is
	// never NULL and can be printed directly.
	if (exception > 0xFFFF || code >= n || !table[code])
		return "UNKNOWN_STATUS_CODE";
	return table[code];
}

void acpi_exception(const char *module_name, u32 line_number, acpi_status status,
		    const char *format, ...)
{
	// The caller's text is cut at 191 characters. Unlike aml_firmware_bug this adds the newline
	// itself, after the module and line, so formats passed here should not end in one.
	char buf[192];
	va_list args;

	va_start(args, format);
	vsnprintf(buf, sizeof(buf), format, args);
	va_end(args);
	printk(KERN_ERR "ACPI Exception: %s, %s (%s-%u)\n", acpi_format_exception(status), buf,
	       module_name, line_number);
}
