// Evaluation helpers: the typed evaluations drivers use (integers, reference lists, _OST, _EJ0,
// _LCK, _DSM, _OSC), the conversion of a package into a packed record, and messages that name
// the namespace node they are about. Every result is the firmware's: its type and size are
// checked before anything is read out of it.
#include <norvo/acpi.h>
#include <acpi/acpixf.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/slab.h>
#include <norvo/ctype.h>
#include <norvo/hardirq.h>
#include <norvo/hexdump.h>

// ---- messages -------------------------------------------------------------------------------

static void acpi_handle_vprintk(const char *level, acpi_handle handle, const char *fmt,
				va_list args)
{
	struct acpi_buffer path = { ACPI_ALLOCATE_BUFFER, NULL };
	struct va_format vaf = { fmt, &args };
	const char *name = "<n/a>";

	// The path lookup takes the interpreter's lock: never from an interrupt.
	if (!in_interrupt() && handle && !acpi_get_name(handle, ACPI_FULL_PATHNAME, &path))
		name = (const char *)path.pointer;
	printk("%sACPI: %s: %pV", level, name, &vaf);
	kfree(path.pointer);
}

void acpi_handle_printk(const char *level, acpi_handle handle, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	acpi_handle_vprintk(level, handle, fmt, args);
	va_end(args);
}

void __acpi_handle_debug(acpi_handle handle, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	acpi_handle_vprintk(KERN_DEBUG, handle, fmt, args);
	va_end(args);
}

// ---- typed evaluations ----------------------------------------------------------------------

acpi_status acpi_evaluate_integer(acpi_handle handle, const char *pathname,
				  struct acpi_object_list *arguments, u64 *data)
{
	// Whatever the firmware returned is taken whole: a string must come back as "not an
	// integer", not as a buffer too small for it.
	struct acpi_buffer buffer = { ACPI_ALLOCATE_BUFFER, NULL };
	union acpi_object *element;
	acpi_status s;

	if (!data)
		return AE_BAD_PARAMETER;
	s = acpi_evaluate_object(handle, pathname, arguments, &buffer);
	if (s)
		return s;
	element = (union acpi_object *)buffer.pointer;
	if (!buffer.length || !element || element->type != ACPI_TYPE_INTEGER) {
		kfree(buffer.pointer);
		return AE_BAD_DATA;
	}
	*data = element->integer.value;
	kfree(buffer.pointer);
	return AE_OK;
}

acpi_status acpi_evaluate_reference(acpi_handle handle, const char *pathname,
				    struct acpi_object_list *arguments,
				    struct acpi_handle_list *list)
{
	struct acpi_buffer buffer = { ACPI_ALLOCATE_BUFFER, NULL };
	union acpi_object *package;
	acpi_status s;

	if (!list)
		return AE_BAD_PARAMETER;
	list->count = 0;
	s = acpi_evaluate_object(handle, pathname, arguments, &buffer);
	if (s)
		goto end;
	package = (union acpi_object *)buffer.pointer;
	if (!package || package->type != ACPI_TYPE_PACKAGE || !package->package.count) {
		s = AE_BAD_DATA;
		goto end;
	}
	if (package->package.count > ACPI_MAX_HANDLES) {
		s = AE_NO_MEMORY;
		goto end;
	}
	for (u32 i = 0; i < package->package.count; i++) {
		union acpi_object *e = &package->package.elements[i];

		if (e->type != ACPI_TYPE_LOCAL_REFERENCE) {
			s = AE_BAD_DATA;
			break;
		}
		if (!e->reference.handle) {
			s = AE_NULL_ENTRY;
			break;
		}
		list->handles[i] = e->reference.handle;
	}
	if (!s)
		list->count = package->package.count;
end:
	kfree(buffer.pointer);
	return s;
}

acpi_status acpi_execute_simple_method(acpi_handle handle, const char *method, u64 arg)
{
	union acpi_object obj = {};
	struct acpi_object_list args = { 1, &obj };

	obj.integer.type = ACPI_TYPE_INTEGER;
	obj.integer.value = arg;
	return acpi_evaluate_object(handle, method, &args, NULL);
}

acpi_status acpi_evaluate_ost(acpi_handle handle, u32 source_event, u32 status_code,
			      struct acpi_buffer *status_buf)
{
	union acpi_object params[3] = {};
	struct acpi_object_list args = { 3, params };

	params[0].integer.type = ACPI_TYPE_INTEGER;
	params[0].integer.value = source_event;
	params[1].integer.type = ACPI_TYPE_INTEGER;
	params[1].integer.value = status_code;
	params[2].buffer.type = ACPI_TYPE_BUFFER;
	if (status_buf) {
		params[2].buffer.pointer = (u8 *)status_buf->pointer;
		params[2].buffer.length = status_buf->length;
	}
	return acpi_evaluate_object(handle, "_OST", &args, NULL);
}

bool acpi_has_method(acpi_handle handle, const char *name)
{
	acpi_handle tmp;

	return !acpi_get_handle(handle, name, &tmp);
}

acpi_status acpi_evaluate_ej0(acpi_handle handle)
{
	acpi_status s = acpi_execute_simple_method(handle, "_EJ0", 1);

	if (s == AE_NOT_FOUND)
		acpi_handle_warn(handle, "No _EJ0 support for device\n");
	else if (s)
		acpi_handle_warn(handle, "Eject failed (0x%x)\n", s);
	return s;
}

acpi_status acpi_evaluate_lck(acpi_handle handle, int lock)
{
	acpi_status s = acpi_execute_simple_method(handle, "_LCK", lock ? 1 : 0);

	if (s && s != AE_NOT_FOUND) {
		if (lock)
			acpi_handle_warn(handle, "Locking device failed (0x%x)\n", s);
		else
			acpi_handle_warn(handle, "Unlocking device failed (0x%x)\n", s);
	}
	return s;
}

union acpi_object *acpi_evaluate_dsm(acpi_handle handle, const u8 *uuid, int rev, int func,
				     union acpi_object *argv4)
{
	union acpi_object params[4] = {};
	struct acpi_object_list input = { 4, params };
	struct acpi_buffer buf = { ACPI_ALLOCATE_BUFFER, NULL };
	acpi_status s;

	params[0].buffer.type = ACPI_TYPE_BUFFER;
	params[0].buffer.length = 16;
	params[0].buffer.pointer = (u8 *)uuid;
	params[1].integer.type = ACPI_TYPE_INTEGER;
	params[1].integer.value = (u64)rev;
	params[2].integer.type = ACPI_TYPE_INTEGER;
	params[2].integer.value = (u64)func;
	if (argv4) {
		params[3] = *argv4;
	} else {
		params[3].package.type = ACPI_TYPE_PACKAGE;
		params[3].package.count = 0;
		params[3].package.elements = NULL;
	}
	s = acpi_evaluate_object(handle, "_DSM", &input, &buf);
	if (!s)
		return (union acpi_object *)buf.pointer;
	if (s != AE_NOT_FOUND)
		acpi_handle_warn(handle, "failed to evaluate _DSM (0x%x)\n", s);
	return NULL;
}

bool acpi_check_dsm(acpi_handle handle, const u8 *uuid, int rev, u64 funcs)
{
	union acpi_object *obj;
	u64 mask = 0;

	if (!funcs)
		return false;
	obj = acpi_evaluate_dsm(handle, uuid, rev, 0, NULL);
	if (!obj)
		return false;
	if (obj->type == ACPI_TYPE_INTEGER) {
		mask = obj->integer.value;
	} else if (obj->type == ACPI_TYPE_BUFFER) {
		for (u32 i = 0; i < obj->buffer.length && i < 8; i++)
			mask |= (u64)obj->buffer.pointer[i] << (i * 8);
	}
	kfree(obj);
	// Bit 0 says that the function mask means anything at all.
	if ((mask & 0x1) && (mask & funcs) == funcs)
		return true;
	return false;
}

acpi_status acpi_get_physical_device_location(acpi_handle handle, struct acpi_pld_info **pld)
{
	struct acpi_buffer buffer = { ACPI_ALLOCATE_BUFFER, NULL };
	union acpi_object *output;
	acpi_status s;

	s = acpi_evaluate_object(handle, "_PLD", NULL, &buffer);
	if (s)
		return s;
	output = (union acpi_object *)buffer.pointer;
	if (!output || output->type != ACPI_TYPE_PACKAGE || !output->package.count ||
	    output->package.elements[0].type != ACPI_TYPE_BUFFER ||
	    output->package.elements[0].buffer.length < 16) {
		s = AE_TYPE;
		goto out;
	}
	s = acpi_decode_pld_buffer(output->package.elements[0].buffer.pointer,
				   output->package.elements[0].buffer.length, pld);
out:
	kfree(buffer.pointer);
	return s;
}

// ---- UUIDs and _OSC -------------------------------------------------------------------------

acpi_status acpi_str_to_uuid(const char *str, u8 *uuid)
{
	static const u8 opc_map_to_uuid[16] = { 6, 4, 2, 0, 11, 9, 16, 14,
						19, 21, 24, 26, 28, 30, 32, 34 };
	u32 i;

	if (!str || !uuid || strlen(str) != 36)
		return AE_BAD_PARAMETER;
	for (i = 0; i < 36; i++) {
		if (i == 8 || i == 13 || i == 18 || i == 23) {
			if (str[i] != '-')
				return AE_BAD_PARAMETER;
		} else if (!isxdigit(str[i])) {
			return AE_BAD_PARAMETER;
		}
	}
	for (i = 0; i < 16; i++) {
		uuid[i] = (u8)(hex_to_bin(str[opc_map_to_uuid[i]]) << 4);
		uuid[i] |= (u8)hex_to_bin(str[opc_map_to_uuid[i] + 1]);
	}
	return AE_OK;
}

static void acpi_print_osc_error(acpi_handle handle, struct acpi_osc_context *context,
				 const char *error)
{
	struct acpi_buffer buffer = { ACPI_ALLOCATE_BUFFER, NULL };
	u32 *words = (u32 *)context->cap.pointer;

	if (acpi_get_name(handle, ACPI_FULL_PATHNAME, &buffer))
		printk(KERN_DEBUG "%s\n", error);
	else
		printk(KERN_DEBUG "%s:%s\n", (const char *)buffer.pointer, error);
	kfree(buffer.pointer);
	printk(KERN_DEBUG "_OSC request data:");
	for (u32 i = 0; i < context->cap.length / sizeof(u32); i++)
		pr_cont(" %x", words[i]);
	pr_cont("\n");
}

acpi_status acpi_run_osc(acpi_handle handle, struct acpi_osc_context *context)
{
	union acpi_object in_params[4] = {};
	struct acpi_object_list input = { 4, in_params };
	struct acpi_buffer output = { ACPI_ALLOCATE_BUFFER, NULL };
	union acpi_object *out_obj;
	u8 uuid[16];
	u32 errors;
	acpi_status s;

	if (!context)
		return AE_ERROR;
	if (acpi_str_to_uuid(context->uuid_str, uuid))
		return AE_ERROR;
	context->ret.length = 0;
	context->ret.pointer = NULL;

	in_params[0].buffer.type = ACPI_TYPE_BUFFER;
	in_params[0].buffer.length = 16;
	in_params[0].buffer.pointer = uuid;
	in_params[1].integer.type = ACPI_TYPE_INTEGER;
	in_params[1].integer.value = (u64)context->rev;
	in_params[2].integer.type = ACPI_TYPE_INTEGER;
	in_params[2].integer.value = context->cap.length / sizeof(u32);
	in_params[3].buffer.type = ACPI_TYPE_BUFFER;
	in_params[3].buffer.length = context->cap.length;
	in_params[3].buffer.pointer = (u8 *)context->cap.pointer;

	s = acpi_evaluate_object(handle, "_OSC", &input, &output);
	if (s)
		return s;
	if (!output.length || !output.pointer)
		return AE_NULL_OBJECT;
	out_obj = (union acpi_object *)output.pointer;
	if (out_obj->type != ACPI_TYPE_BUFFER || out_obj->buffer.length != context->cap.length) {
		acpi_print_osc_error(handle, context, "_OSC evaluation returned wrong type");
		s = AE_TYPE;
		goto out;
	}
	// The first word's bit 0 is the query bit the firmware echoes; the rest report errors.
	errors = *(u32 *)out_obj->buffer.pointer & ~OSC_QUERY_ENABLE;
	if (errors) {
		if (errors & OSC_REQUEST_ERROR)
			acpi_print_osc_error(handle, context, "_OSC request failed");
		if (errors & OSC_INVALID_UUID_ERROR)
			acpi_print_osc_error(handle, context, "_OSC invalid UUID");
		if (errors & OSC_INVALID_REVISION_ERROR)
			acpi_print_osc_error(handle, context, "_OSC invalid revision");
		if (errors & OSC_CAPABILITIES_MASK_ERROR) {
			if (((u32 *)context->cap.pointer)[OSC_QUERY_DWORD] & OSC_QUERY_ENABLE)
				goto out_success;
			s = AE_SUPPORT;
			goto out;
		}
		s = AE_ERROR;
		goto out;
	}
out_success:
	context->ret.length = out_obj->buffer.length;
	context->ret.pointer = kmemdup(out_obj->buffer.pointer, context->ret.length, GFP_KERNEL);
	if (!context->ret.pointer) {
		context->ret.length = 0;
		s = AE_NO_MEMORY;
		goto out;
	}
	s = AE_OK;
out:
	kfree(output.pointer);
	return s;
}

// ---- packages into records ------------------------------------------------------------------

acpi_status acpi_extract_package(union acpi_object *package, struct acpi_buffer *format,
				 struct acpi_buffer *buffer)
{
	u32 size_required = 0, tail_offset = 0;
	const char *fmt;
	u32 count;
	u8 *head, *tail;

	if (!package || package->type != ACPI_TYPE_PACKAGE || package->package.count < 1) {
		pr_warn("ACPI: Invalid package argument\n");
		return AE_BAD_PARAMETER;
	}
	if (!format || !format->pointer || format->length < 1) {
		pr_warn("ACPI: Invalid format argument\n");
		return AE_BAD_PARAMETER;
	}
	if (!buffer) {
		pr_warn("ACPI: Invalid buffer argument\n");
		return AE_BAD_PARAMETER;
	}
	fmt = (const char *)format->pointer;
	count = (u32)strnlen(fmt, format->length);
	if (!count) {
		pr_warn("ACPI: Invalid format argument\n");
		return AE_BAD_PARAMETER;
	}
	if (count > package->package.count) {
		pr_warn("ACPI: Format specifies more objects [%d] than exist in package [%d].\n",
			count, package->package.count);
		return AE_BAD_DATA;
	}

	// First pass: how large the record is, and whether every element fits its letter.
	for (u32 i = 0; i < count; i++) {
		union acpi_object *e = &package->package.elements[i];

		switch (e->type) {
		case ACPI_TYPE_INTEGER:
			switch (fmt[i]) {
			case 'N':
				size_required += sizeof(u64);
				tail_offset += sizeof(u64);
				break;
			case 'S':
				size_required += sizeof(char *) + sizeof(u64) + sizeof(char);
				tail_offset += sizeof(char *);
				break;
			default:
				pr_warn("ACPI: Invalid package element [%d]: got number, expecting [%c]\n",
					i, fmt[i]);
				return AE_BAD_DATA;
			}
			break;
		case ACPI_TYPE_STRING:
		case ACPI_TYPE_BUFFER: {
			u32 len = e->type == ACPI_TYPE_STRING ? e->string.length : e->buffer.length;

			switch (fmt[i]) {
			case 'S':
				size_required += sizeof(char *) + len + sizeof(char);
				tail_offset += sizeof(char *);
				break;
			case 'B':
				size_required += sizeof(u8 *) + len;
				tail_offset += sizeof(u8 *);
				break;
			default:
				pr_warn("ACPI: Invalid package element [%d] got string/buffer, expecting [%c]\n",
					i, fmt[i]);
				return AE_BAD_DATA;
			}
			break;
		}
		case ACPI_TYPE_LOCAL_REFERENCE:
			if (fmt[i] != 'R') {
				pr_warn("ACPI: Invalid package element [%d] got reference, expecting [%c]\n",
					i, fmt[i]);
				return AE_BAD_DATA;
			}
			size_required += sizeof(void *);
			tail_offset += sizeof(void *);
			break;
		default:
			return AE_SUPPORT;
		}
	}

	if (buffer->length == ACPI_ALLOCATE_BUFFER) {
		buffer->pointer = kzalloc(size_required, irqs_disabled() ? GFP_ATOMIC : GFP_KERNEL);
		if (!buffer->pointer)
			return AE_NO_MEMORY;
		buffer->length = size_required;
	} else {
		if (buffer->length < size_required) {
			buffer->length = size_required;
			return AE_BUFFER_OVERFLOW;
		}
		if (buffer->length != size_required || !buffer->pointer)
			return AE_BAD_PARAMETER;
	}

	// Second pass: fixed-size fields in element order, variable data in the tail after them.
	head = (u8 *)buffer->pointer;
	tail = (u8 *)buffer->pointer + tail_offset;
	for (u32 i = 0; i < count; i++) {
		union acpi_object *e = &package->package.elements[i];

		switch (e->type) {
		case ACPI_TYPE_INTEGER:
			if (fmt[i] == 'N') {
				memcpy(head, &e->integer.value, sizeof(u64));
				head += sizeof(u64);
			} else {
				// The integer's raw bytes, terminated: no decimal text.
				*(u8 **)head = tail;
				memcpy(tail, &e->integer.value, sizeof(u64));
				head += sizeof(char *);
				tail += sizeof(u64);
				*tail++ = 0;
			}
			break;
		case ACPI_TYPE_STRING:
		case ACPI_TYPE_BUFFER: {
			const u8 *src = e->type == ACPI_TYPE_STRING ? (const u8 *)e->string.pointer :
								      e->buffer.pointer;
			u32 len = e->type == ACPI_TYPE_STRING ? e->string.length : e->buffer.length;

			*(u8 **)head = tail;
			memcpy(tail, src, len);
			head += sizeof(u8 *);
			tail += len;
			if (fmt[i] == 'S')
				*tail++ = 0;
			break;
		}
		case ACPI_TYPE_LOCAL_REFERENCE:
			*(void **)head = e->reference.handle;
			head += sizeof(void *);
			break;
		}
	}
	return AE_OK;
}
