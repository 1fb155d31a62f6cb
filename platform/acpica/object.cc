// Interpreter objects: allocation, reference counts, copies and the conversions between
// integers, strings and buffers that AML operators apply. Objects are reached under aml_lock.
#include "aml.h"
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/kernel.h>

struct aml_obj *aml_obj_new(u8 type)
{
	struct aml_obj *o = (struct aml_obj *)kzalloc(sizeof(*o), GFP_KERNEL);

	if (o) {
		o->type = type;
		o->refs = 1;
	}
	return o;
}

struct aml_obj *aml_int_new(u64 v)
{
	struct aml_obj *o = aml_obj_new(ACPI_TYPE_INTEGER);

	if (o)
		o->integer = v;
	return o;
}

struct aml_obj *aml_str_new(const char *s, u32 len)
{
	struct aml_obj *o;

	if (len > AML_MAX_BUFFER)
		return NULL;
	o = aml_obj_new(ACPI_TYPE_STRING);
	if (!o)
		return NULL;
	o->str.ptr = (char *)kzalloc(len + 1, GFP_KERNEL);
	if (!o->str.ptr) {
		kfree(o);
		return NULL;
	}
	if (s)
		memcpy(o->str.ptr, s, len);
	o->str.len = len;
	return o;
}

struct aml_obj *aml_buf_new(const u8 *b, u32 len)
{
	struct aml_obj *o;

	if (len > AML_MAX_BUFFER)
		return NULL;
	o = aml_obj_new(ACPI_TYPE_BUFFER);
	if (!o)
		return NULL;
	// One spare byte, so that an empty buffer still has a pointer of its own.
	o->buf.ptr = (u8 *)kzalloc(len + 1, GFP_KERNEL);
	if (!o->buf.ptr) {
		kfree(o);
		return NULL;
	}
	if (b)
		memcpy(o->buf.ptr, b, len);
	o->buf.len = len;
	return o;
}

struct aml_obj *aml_pkg_new(u32 count)
{
	struct aml_obj *o;

	if (count > AML_MAX_PACKAGE)
		return NULL;
	o = aml_obj_new(ACPI_TYPE_PACKAGE);
	if (!o)
		return NULL;
	o->pkg.elems = (struct aml_obj **)kcalloc(count + 1, sizeof(*o->pkg.elems), GFP_KERNEL);
	if (!o->pkg.elems) {
		kfree(o);
		return NULL;
	}
	o->pkg.count = count;
	return o;
}

void aml_put(struct aml_obj *o)
{
	if (!o || --o->refs)
		return;
	switch (o->type) {
	case ACPI_TYPE_STRING:
		kfree(o->str.ptr);
		break;
	case ACPI_TYPE_BUFFER:
		kfree(o->buf.ptr);
		break;
	case ACPI_TYPE_PACKAGE:
		for (u32 i = 0; i < o->pkg.count; i++)
			aml_put(o->pkg.elems[i]);
		kfree(o->pkg.elems);
		break;
	case ACPI_TYPE_BUFFER_FIELD:
		aml_put(o->bfield.buffer);
		break;
	case ACPI_TYPE_LOCAL_REFERENCE:
		if (o->ref.kind == AML_REF_PKG || o->ref.kind == AML_REF_BUF ||
		    o->ref.kind == AML_REF_NAMEPATH)
			aml_put(o->ref.target);
		break;
	case ACPI_TYPE_METHOD:
		aml_put(o->method.mutex);
		break;
	case ACPI_TYPE_MUTEX:
		acpi_os_delete_semaphore(o->mutex.sem);
		break;
	case ACPI_TYPE_EVENT:
		acpi_os_delete_semaphore(o->event.sem);
		break;
	}
	kfree(o);
}

// Stores copy packages into packages, so a loop could nest them without end: copies stop at
// a depth, which then bounds every package (and every recursion over one).
static struct aml_obj *copy_nested(struct aml_obj *o, u32 depth)
{
	struct aml_obj *c;

	if (!o)
		return NULL;
	if (depth > AML_MAX_PACKAGE_DEPTH) {
		aml_firmware_bug("package nested more than %u deep\n", AML_MAX_PACKAGE_DEPTH);
		return NULL;
	}
	switch (o->type) {
	case ACPI_TYPE_INTEGER:
		return aml_int_new(o->integer);
	case ACPI_TYPE_STRING:
		return aml_str_new(o->str.ptr, o->str.len);
	case ACPI_TYPE_BUFFER:
		return aml_buf_new(o->buf.ptr, o->buf.len);
	case ACPI_TYPE_PACKAGE:
		c = aml_pkg_new(o->pkg.count);
		if (!c)
			return NULL;
		for (u32 i = 0; i < o->pkg.count; i++) {
			if (!o->pkg.elems[i])
				continue;
			c->pkg.elems[i] = copy_nested(o->pkg.elems[i], depth + 1);
			if (!c->pkg.elems[i]) {
				aml_put(c);
				return NULL;
			}
		}
		return c;
	default:
		return aml_get(o);
	}
}

struct aml_obj *aml_copy(struct aml_obj *o)
{
	return copy_nested(o, 0);
}

static int hex_digit(char ch)
{
	if (ch >= '0' && ch <= '9')
		return ch - '0';
	if (ch >= 'a' && ch <= 'f')
		return ch - 'a' + 10;
	if (ch >= 'A' && ch <= 'F')
		return ch - 'A' + 10;
	return -1;
}

// A string as an integer: implicit conversion reads hexadecimal; ToInteger reads a "0x" prefix
// as hexadecimal and decimal otherwise. Conversion stops at the first character that is no
// digit; an integer that does not fit is an error for the explicit form.
static acpi_status string_to_integer(const char *s, u32 len, bool rev1, bool explicit_conv,
				     u64 *v)
{
	u32 base = explicit_conv ? 10 : 16, i = 0;
	u64 limit = rev1 ? 0xFFFFFFFFull : ACPI_UINT64_MAX, r = 0;

	while (i < len && (s[i] == ' ' || s[i] == '\t'))
		i++;
	if (i + 1 < len && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
		base = 16;
		i += 2;
	}
	for (; i < len; i++) {
		int d = hex_digit(s[i]);

		if (d < 0 || (u32)d >= base)
			break;
		if (r > (limit - (u64)d) / base) {
			if (explicit_conv)
				return AE_AML_NUMERIC_OVERFLOW;
			break;
		}
		r = r * base + (u64)d;
	}
	*v = r;
	return AE_OK;
}

acpi_status aml_to_integer(struct aml_obj *o, bool rev1, u64 *v, bool explicit_conv)
{
	if (!o)
		return AE_AML_NO_OPERAND;
	switch (o->type) {
	case ACPI_TYPE_INTEGER:
		*v = rev1 ? (o->integer & 0xFFFFFFFFull) : o->integer;
		return AE_OK;
	case ACPI_TYPE_STRING:
		return string_to_integer(o->str.ptr, o->str.len, rev1, explicit_conv, v);
	case ACPI_TYPE_BUFFER: {
		u32 n = min(o->buf.len, rev1 ? 4u : 8u);
		u64 r = 0;

		for (u32 i = 0; i < n; i++)
			r |= (u64)o->buf.ptr[i] << (8 * i);
		*v = r;
		return AE_OK;
	}
	default:
		return AE_AML_OPERAND_TYPE;
	}
}

acpi_status aml_to_buffer(struct aml_obj *o, bool rev1, struct aml_obj **out)
{
	if (!o)
		return AE_AML_NO_OPERAND;
	switch (o->type) {
	case ACPI_TYPE_INTEGER: {
		u8 b[8];
		u32 n = rev1 ? 4 : 8;

		for (u32 i = 0; i < 8; i++)
			b[i] = (u8)(o->integer >> (8 * i));
		*out = aml_buf_new(b, n);
		break;
	}
	case ACPI_TYPE_STRING:
		// The terminator goes with it, unless the string is empty.
		*out = aml_buf_new((const u8 *)o->str.ptr, o->str.len ? o->str.len + 1 : 0);
		break;
	case ACPI_TYPE_BUFFER:
		*out = aml_get(o);
		return AE_OK;
	default:
		return AE_AML_OPERAND_TYPE;
	}
	return *out ? AE_OK : AE_NO_MEMORY;
}

static const char hex_upper[] = "0123456789ABCDEF";

// Implicit conversion to a string: an integer as 16 (revision 1: 8) hexadecimal digits, a
// buffer as its bytes in hexadecimal separated by blanks.
acpi_status aml_to_string(struct aml_obj *o, bool rev1, struct aml_obj **out)
{
	char tmp[17];

	if (!o)
		return AE_AML_NO_OPERAND;
	switch (o->type) {
	case ACPI_TYPE_INTEGER: {
		u32 n = rev1 ? 8 : 16;

		for (u32 i = 0; i < n; i++)
			tmp[i] = hex_upper[(o->integer >> (4 * (n - 1 - i))) & 0xf];
		*out = aml_str_new(tmp, n);
		break;
	}
	case ACPI_TYPE_STRING:
		*out = aml_get(o);
		return AE_OK;
	case ACPI_TYPE_BUFFER: {
		u32 n = o->buf.len ? o->buf.len * 3 - 1 : 0;

		if (n > AML_MAX_BUFFER)
			return AE_AML_STRING_LIMIT;
		*out = aml_str_new(NULL, n);
		if (!*out)
			return AE_NO_MEMORY;
		for (u32 i = 0; i < o->buf.len; i++) {
			(*out)->str.ptr[3 * i] = hex_upper[o->buf.ptr[i] >> 4];
			(*out)->str.ptr[3 * i + 1] = hex_upper[o->buf.ptr[i] & 0xf];
			if (i + 1 < o->buf.len)
				(*out)->str.ptr[3 * i + 2] = ' ';
		}
		return AE_OK;
	}
	default:
		return AE_AML_OPERAND_TYPE;
	}
	return *out ? AE_OK : AE_NO_MEMORY;
}

// Buffers as "0x0A,0x1B", or "10,27" for the decimal form; integers as plain digits.
static acpi_status buffer_to_list(struct aml_obj *o, bool decimal, struct aml_obj **out)
{
	u32 n = 0, len = o->buf.len;
	char *s;

	if (len * 5 > AML_MAX_BUFFER)
		return AE_AML_STRING_LIMIT;
	*out = aml_str_new(NULL, len * 5);
	if (!*out)
		return AE_NO_MEMORY;
	s = (*out)->str.ptr;
	for (u32 i = 0; i < len; i++) {
		if (i)
			s[n++] = ',';
		if (decimal)
			n += snprintf(s + n, 4, "%u", o->buf.ptr[i]);
		else
			n += snprintf(s + n, 5, "0x%02X", o->buf.ptr[i]);
	}
	s[n] = 0;
	(*out)->str.len = n;
	return AE_OK;
}

acpi_status aml_to_hexstring(struct aml_obj *o, bool rev1, struct aml_obj **out)
{
	if (o && o->type == ACPI_TYPE_BUFFER)
		return buffer_to_list(o, false, out);
	return aml_to_string(o, rev1, out);
}

acpi_status aml_to_decstring(struct aml_obj *o, bool rev1, struct aml_obj **out)
{
	char tmp[24];

	if (!o)
		return AE_AML_NO_OPERAND;
	if (o->type == ACPI_TYPE_BUFFER)
		return buffer_to_list(o, true, out);
	if (o->type == ACPI_TYPE_INTEGER) {
		u64 v = rev1 ? (o->integer & 0xFFFFFFFFull) : o->integer;
		u32 n = snprintf(tmp, sizeof(tmp), "%llu", (unsigned long long)v);

		*out = aml_str_new(tmp, n);
		return *out ? AE_OK : AE_NO_MEMORY;
	}
	return aml_to_string(o, rev1, out);
}

acpi_status aml_convert(struct aml_obj *o, u8 type, bool rev1, struct aml_obj **out)
{
	acpi_status s;
	u64 v;

	switch (type) {
	case ACPI_TYPE_INTEGER:
		s = aml_to_integer(o, rev1, &v, false);
		if (s)
			return s;
		*out = aml_int_new(v);
		return *out ? AE_OK : AE_NO_MEMORY;
	case ACPI_TYPE_STRING:
		return aml_to_string(o, rev1, out);
	case ACPI_TYPE_BUFFER:
		return aml_to_buffer(o, rev1, out);
	default:
		return AE_AML_OPERAND_TYPE;
	}
}
