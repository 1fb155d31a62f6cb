// The field descriptors of trace events: the common fields of the record header, each event's own
// fields, and the lookup the event filter and the format files use.
//
// A field list grows only while its event's fields are defined (at start-up, when a module's
// events arrive, or when a probe event is made), under event_mutex, and shrinks only when the event
// goes; readers walk it without a lock once the event is visible. event_mutex itself is the event
// registry's lock, defined here with the first of its objects.
#include <norvo/trace_events.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/bug.h>
#include <norvo/init.h>

DEFINE_MUTEX(event_mutex);
LIST_HEAD(ftrace_common_fields);

static struct kmem_cache *field_cachep;

// Strings carried in the record are recognised from the declared type: a location word naming
// char data, or a char array.
int filter_assign_type(const char *type)
{
	if (strstr(type, "__data_loc") && strstr(type, "char"))
		return FILTER_DYN_STRING;
	if (strchr(type, '[') && strstr(type, "char"))
		return FILTER_STATIC_STRING;
	return FILTER_OTHER;
}

static int __trace_define_field(struct list_head *head, const char *type, const char *name,
				int offset, int size, int is_signed, int filter_type)
{
	struct ftrace_event_field *field;

	field = (struct ftrace_event_field *)kmem_cache_alloc(field_cachep, GFP_KERNEL);
	if (!field)
		return -ENOMEM;
	field->name = name;
	field->type = type;
	field->filter_type = filter_type == FILTER_OTHER ? filter_assign_type(type) : filter_type;
	field->offset = offset;
	field->size = size;
	field->is_signed = is_signed;
	list_add(&field->link, head);
	return 0;
}

int trace_define_field(struct ftrace_event_call *call, const char *type, const char *name,
		       int offset, int size, int is_signed, int filter_type)
{
	if (WARN_ON(!call->class_))
		return 0;
	return __trace_define_field(trace_get_fields(call), type, name, offset, size, is_signed,
				    filter_type);
}

// The record header every event starts with: a 16-bit type, the flags and preemption-count
// bytes, then the 32-bit process id.
int trace_define_common_fields(void)
{
	static const struct {
		const char *type;
		const char *name;
		int offset;
		int size;
		int is_signed;
	} common[] = {
		{ "unsigned short", "common_type", 0, 2, 0 },
		{ "unsigned char", "common_flags", 2, 1, 0 },
		{ "unsigned char", "common_preempt_count", 3, 1, 0 },
		{ "int", "common_pid", 4, 4, 1 },
	};
	int ret;

	for (const auto &c : common) {
		ret = __trace_define_field(&ftrace_common_fields, c.type, c.name, c.offset, c.size,
					   c.is_signed, FILTER_OTHER);
		if (ret)
			return ret;
	}
	return 0;
}

static struct ftrace_event_field *__find_event_field(struct list_head *head, const char *name)
{
	struct ftrace_event_field *field;

	list_for_each_entry(field, head, link) {
		if (!strcmp(field->name, name))
			return field;
	}
	return nullptr;
}

struct ftrace_event_field *trace_find_event_field(struct ftrace_event_call *call, const char *name)
{
	struct ftrace_event_field *field;

	field = __find_event_field(&ftrace_common_fields, name);
	if (field)
		return field;
	return __find_event_field(trace_get_fields(call), name);
}

void trace_destroy_fields(struct ftrace_event_call *call)
{
	struct ftrace_event_field *field, *next;
	struct list_head *head = trace_get_fields(call);

	list_for_each_entry_safe(field, next, head, link) {
		list_del(&field->link);
		kmem_cache_free(field_cachep, field);
	}
}

// Events' fields are first defined by the file-system initcalls and by modules, both later.
static int __init trace_event_fields_init(void)
{
	field_cachep = kmem_cache_create("ftrace_event_field", sizeof(struct ftrace_event_field), 0,
					 SLAB_PANIC, nullptr);
	return 0;
}
core_initcall(trace_event_fields_init);
