// Trace events: the objects every named event is made of (its class, its call, one file per trace
// array, the subsystem records) and the descriptors of its record fields, which the event filter,
// the format files and the probe events all read.
//
// A field descriptor is written once, when its event's fields are defined, and never changes; the
// lists are read without a lock after that. event_mutex serialises every change of the registry,
// the event files and their filters. Probes read the file and call flags and the filter pointers
// on any CPU without a lock: file flags change by atomic bit operations, a filter is replaced by
// one pointer store and freed only after an RCU-sched grace period.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/mutex.h>
#include <norvo/compiler.h>
#include <norvo/tracepoint.h>
#include <norvo/trace.h>

struct dentry;
struct module;
struct perf_event;
struct bpf_prog;
struct hlist_head;
struct trace_array;
struct event_filter;
struct ring_buffer;
struct ring_buffer_event;
struct trace_iterator;
struct trace_event;

// How the filter reads a field: as a number, or as text held in the record (a fixed array), at a
// location the record gives (a 32-bit word: offset in its low half, length in its high half), or
// behind a pointer; function addresses only for the function event.
enum {
	FILTER_OTHER = 0,
	FILTER_STATIC_STRING = 1,
	FILTER_DYN_STRING = 2,
	FILTER_PTR_STRING = 3,
	FILTER_TRACE_FN = 4,
};

// One field of an event's record. `name` and `type` are referenced, not copied: they live as long
// as the event that defined them.
struct ftrace_event_field {
	struct list_head link;
	const char *name;
	const char *type;
	int filter_type;
	int offset;
	int size;
	int is_signed;
};

enum trace_reg {
	TRACE_REG_REGISTER = 0,
	TRACE_REG_UNREGISTER = 1,
	TRACE_REG_PERF_REGISTER = 2,
	TRACE_REG_PERF_UNREGISTER = 3,
	TRACE_REG_PERF_OPEN = 4,
	TRACE_REG_PERF_CLOSE = 5,
	TRACE_REG_PERF_ADD = 6,
	TRACE_REG_PERF_DEL = 7,
};

struct ftrace_event_call;

// Shared by the events of one class; static for the image's events.
struct ftrace_event_class {
	const char *system;
	void *probe;
	void *perf_probe;
	int (*reg)(struct ftrace_event_call *call, enum trace_reg type, void *data);
	int (*define_fields)(struct ftrace_event_call *call);
	struct list_head *(*get_fields)(struct ftrace_event_call *call);
	struct list_head fields;
	int (*raw_init)(struct ftrace_event_call *call);
};

enum {
	TRACE_EVENT_FL_FILTERED_BIT = 0,
	TRACE_EVENT_FL_CAP_ANY_BIT = 1,
	TRACE_EVENT_FL_NO_SET_FILTER_BIT = 2,
	TRACE_EVENT_FL_IGNORE_ENABLE_BIT = 3,
	TRACE_EVENT_FL_WAS_ENABLED_BIT = 4,
	TRACE_EVENT_FL_USE_CALL_FILTER_BIT = 5,
	TRACE_EVENT_FL_TRACEPOINT_BIT = 6,
	TRACE_EVENT_FL_KPROBE_BIT = 7,
};

enum {
	TRACE_EVENT_FL_FILTERED = 1 << TRACE_EVENT_FL_FILTERED_BIT,
	TRACE_EVENT_FL_CAP_ANY = 1 << TRACE_EVENT_FL_CAP_ANY_BIT,
	TRACE_EVENT_FL_NO_SET_FILTER = 1 << TRACE_EVENT_FL_NO_SET_FILTER_BIT,
	TRACE_EVENT_FL_IGNORE_ENABLE = 1 << TRACE_EVENT_FL_IGNORE_ENABLE_BIT,
	TRACE_EVENT_FL_WAS_ENABLED = 1 << TRACE_EVENT_FL_WAS_ENABLED_BIT,
	TRACE_EVENT_FL_USE_CALL_FILTER = 1 << TRACE_EVENT_FL_USE_CALL_FILTER_BIT,
	TRACE_EVENT_FL_TRACEPOINT = 1 << TRACE_EVENT_FL_TRACEPOINT_BIT,
	TRACE_EVENT_FL_KPROBE = 1 << TRACE_EVENT_FL_KPROBE_BIT,
};

// One event. (e) event_mutex.
struct ftrace_event_call {
	struct list_head list; // (e)
	struct ftrace_event_class *class_; // "class" is a C++ keyword
	// The tracepoint when TRACE_EVENT_FL_TRACEPOINT is set, else the name itself.
	union {
		char *name;
		struct tracepoint *tp;
	};
	struct trace_event event; // event.type is the event's id
	char *print_fmt;
	struct event_filter *filter; // (e) written; read by probes under RCU-sched
	struct module *mod;
	void *data;
	int flags; // (e) written; read by probes without a lock
	int perf_refcount;
	struct hlist_head __percpu *perf_events;
	struct bpf_prog *prog;
	int (*perf_perm)(struct ftrace_event_call *call, struct perf_event *p_event);
};

enum {
	FTRACE_EVENT_FL_ENABLED_BIT = 0,
	FTRACE_EVENT_FL_RECORDED_CMD_BIT = 1,
	FTRACE_EVENT_FL_FILTERED_BIT = 2,
	FTRACE_EVENT_FL_NO_SET_FILTER_BIT = 3,
	FTRACE_EVENT_FL_SOFT_MODE_BIT = 4,
	FTRACE_EVENT_FL_SOFT_DISABLED_BIT = 5,
	FTRACE_EVENT_FL_TRIGGER_MODE_BIT = 6,
	FTRACE_EVENT_FL_TRIGGER_COND_BIT = 7,
};

enum {
	FTRACE_EVENT_FL_ENABLED = 1 << FTRACE_EVENT_FL_ENABLED_BIT,
	FTRACE_EVENT_FL_RECORDED_CMD = 1 << FTRACE_EVENT_FL_RECORDED_CMD_BIT,
	FTRACE_EVENT_FL_FILTERED = 1 << FTRACE_EVENT_FL_FILTERED_BIT,
	FTRACE_EVENT_FL_NO_SET_FILTER = 1 << FTRACE_EVENT_FL_NO_SET_FILTER_BIT,
	FTRACE_EVENT_FL_SOFT_MODE = 1 << FTRACE_EVENT_FL_SOFT_MODE_BIT,
	FTRACE_EVENT_FL_SOFT_DISABLED = 1 << FTRACE_EVENT_FL_SOFT_DISABLED_BIT,
	FTRACE_EVENT_FL_TRIGGER_MODE = 1 << FTRACE_EVENT_FL_TRIGGER_MODE_BIT,
	FTRACE_EVENT_FL_TRIGGER_COND = 1 << FTRACE_EVENT_FL_TRIGGER_COND_BIT,
};

struct event_subsystem {
	struct list_head list;
	const char *name;
	struct event_filter *filter; // (e) only the error text of the last subsystem filter
	int ref_count;
};

struct ftrace_subsystem_dir {
	struct list_head list;
	struct event_subsystem *subsystem;
	struct trace_array *tr;
	struct dentry *entry;
	int ref_count;
	int nr_events; // (e)
};

// One event in one trace array. (e) event_mutex.
struct ftrace_event_file {
	struct list_head list; // (e) in the trace array's events
	struct ftrace_event_call *event_call;
	struct event_filter *filter; // (e) written; read by probes under RCU-sched
	struct dentry *dir;
	struct trace_array *tr;
	struct ftrace_subsystem_dir *system;
	struct list_head triggers;
	unsigned long flags; // atomic bit operations only
	atomic_t sm_ref;
	atomic_t tm_ref;
};

// An enum name in a print format and the value that replaces it; `system` is compared by address
// with the event class's own system text.
struct trace_enum_map {
	const char *system;
	const char *enum_string;
	unsigned long enum_value;
};

// Bits, so that one firing can report several kinds together.
enum event_trigger_type {
	ETT_NONE = 0,
	ETT_TRACE_ONOFF = 1,
	ETT_SNAPSHOT = 2,
	ETT_STACKTRACE = 4,
	ETT_EVENT_ENABLE = 8,
};

static inline enum event_trigger_type operator|(enum event_trigger_type a, enum event_trigger_type b)
{
	return (enum event_trigger_type)((int)a | (int)b);
}

// A record being written between ftrace_event_buffer_reserve and ftrace_event_buffer_commit.
struct ftrace_event_buffer {
	struct ring_buffer *buffer;
	struct ring_buffer_event *event;
	struct ftrace_event_file *ftrace_file;
	void *entry;
	unsigned long flags;
	int pc;
};

extern "C" {
extern struct mutex event_mutex;
extern struct list_head ftrace_events;
extern struct ftrace_event_call *__start_ftrace_events[];
extern struct ftrace_event_call *__stop_ftrace_events[];

// The record header's fields, which every event's filter and format know.
extern struct list_head ftrace_common_fields;

int trace_define_field(struct ftrace_event_call *call, const char *type, const char *name,
		       int offset, int size, int is_signed, int filter_type);
int trace_define_common_fields(void);
struct ftrace_event_field *trace_find_event_field(struct ftrace_event_call *call, const char *name);
void trace_destroy_fields(struct ftrace_event_call *call);
int filter_assign_type(const char *type);

int ftrace_event_reg(struct ftrace_event_call *call, enum trace_reg type, void *data);
int trace_event_raw_init(struct ftrace_event_call *call);
void *ftrace_event_buffer_reserve(struct ftrace_event_buffer *fbuffer,
				  struct ftrace_event_file *ftrace_file, unsigned long len);
void ftrace_event_buffer_commit(struct ftrace_event_buffer *fbuffer);
// Triggers (kernel/trace/trace_events_trigger.cc): the record is none when they run before it is
// built.
enum event_trigger_type event_triggers_call(struct ftrace_event_file *file, void *rec);
void event_triggers_post_call(struct ftrace_event_file *file, enum event_trigger_type tt);
int ftrace_raw_output_prep(struct trace_iterator *iter, struct trace_event *trace_event);

int trace_add_event_call(struct ftrace_event_call *call);
int trace_remove_event_call(struct ftrace_event_call *call);
int trace_set_clr_event(const char *system, const char *event, int set);
int trace_event_enable_disable(struct ftrace_event_file *file, int enable, int soft_disable);
struct ftrace_event_file *find_event_file(struct trace_array *tr, const char *system,
					  const char *event);
int ftrace_set_clr_event(struct trace_array *tr, char *buf, int set);
void trace_event_enable_cmd_record(bool enable);
void trace_event_enum_update(struct trace_enum_map **map, int len);
int event_trace_add_tracer(struct dentry *parent, struct trace_array *tr);
int event_trace_del_tracer(struct trace_array *tr);
void trace_event_init(void);
}

// The recording probe's first step, on flags read once: triggers without a condition run before
// any record is built, and a soft-disabled event stops there.
static inline bool ftrace_trigger_soft_disabled(struct ftrace_event_file *file)
{
	unsigned long eflags = READ_ONCE(file->flags);

	if (!(eflags & FTRACE_EVENT_FL_TRIGGER_COND)) {
		if (eflags & FTRACE_EVENT_FL_TRIGGER_MODE)
			event_triggers_call(file, nullptr);
		if (eflags & FTRACE_EVENT_FL_SOFT_DISABLED)
			return true;
	}
	return false;
}

// The event name: a tracepoint-backed call is named after its tracepoint.
static inline const char *ftrace_event_name(struct ftrace_event_call *call)
{
	if (call->flags & TRACE_EVENT_FL_TRACEPOINT)
		return call->tp->name;
	return call->name;
}

static inline struct list_head *trace_get_fields(struct ftrace_event_call *event_call)
{
	if (!event_call->class_->get_fields)
		return &event_call->class_->fields;
	return event_call->class_->get_fields(event_call);
}
