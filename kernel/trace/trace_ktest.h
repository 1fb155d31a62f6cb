// Fixtures that the tracing core's in-kernel tests share (test image only).
#pragma once
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/trace.h>
#include <norvo/trace_events.h>
#include <norvo/ring_buffer.h>
#include <norvo/slab.h>
#include <norvo/kernel.h>
#include <norvo/syscalls.h>
#include <norvo/string.h>
#include <norvo/preempt.h>
#include <norvo/irqflags.h>
#include "trace_entries.h"

// Tracefs mounted at dir, once per suite (*mounted remembers it): whether it is there.
static inline bool trace_ktest_mount(struct ktest *t, const char *dir, bool *mounted)
{
	if (*mounted)
		return true;
	sys_mkdir(ktest_user_str(dir), 0755);
	long err = sys_mount(ktest_user_str("nodev"), ktest_user_str(dir), ktest_user_str("tracefs"),
			     0, nullptr);
	KTEST_EXPECT_EQ(t, err, 0L);
	*mounted = err == 0;
	return *mounted;
}

// One print record with text on this CPU's part of buffer: whether there was room.
static inline bool trace_ktest_print(struct ring_buffer *buffer, const char *text)
{
	size_t len = strlen(text) + 1;
	unsigned long flags;

	local_save_flags(flags);
	struct ring_buffer_event *event = trace_buffer_lock_reserve(
		buffer, TRACE_PRINT, sizeof(struct print_entry) + len, flags, preempt_count());
	if (!event)
		return false;
	auto *entry = (struct print_entry *)ring_buffer_event_data(event);
	entry->ip = 0;
	memcpy(entry->buf, text, len);
	__buffer_unlock_commit(buffer, event);
	return true;
}

// The instance of that name, or null.
static inline struct trace_array *trace_ktest_instance(const char *name)
{
	struct trace_array *tr, *found = nullptr;

	mutex_lock(&trace_types_lock);
	list_for_each_entry(tr, &ftrace_trace_arrays, list) {
		if (tr->name && !strcmp(tr->name, name))
			found = tr;
	}
	mutex_unlock(&trace_types_lock);
	return found;
}

// The format files' lines of the record header, which every event's format starts with.
#define TRACE_KTEST_COMMON_FIELDS                                                            \
	"\tfield:unsigned short common_type;\toffset:0;\tsize:2;\tsigned:0;\n"                \
	"\tfield:unsigned char common_flags;\toffset:2;\tsize:1;\tsigned:0;\n"                \
	"\tfield:unsigned char common_preempt_count;\toffset:3;\tsize:1;\tsigned:0;\n"        \
	"\tfield:int common_pid;\toffset:4;\tsize:4;\tsigned:1;\n"                            \
	"\n"

// The first record of buffer, any CPU, taken out of it: copied into rec (at most size bytes),
// its length returned; 0 when the buffer is empty.
static inline unsigned trace_ktest_consume(struct ring_buffer *buffer, void *rec, unsigned size)
{
	int cpu;

	for_each_online_cpu(cpu) {
		u64 ts;
		unsigned long lost;
		struct ring_buffer_event *ev = ring_buffer_consume(buffer, cpu, &ts, &lost);

		if (ev) {
			unsigned len = ring_buffer_event_length(ev);
			memcpy(rec, ring_buffer_event_data(ev), min(len, size));
			return len;
		}
	}
	return 0;
}

// A record and an iterator to print it with.
struct trace_ktest_out {
	struct trace_iterator iter;
	union {
		u8 bytes[256];
		struct trace_entry ent;
	} rec;
};

// The iterator's two text buffers are a page each: one fixture per case, freed with the next.
static inline struct trace_ktest_out *trace_ktest_out_new(void)
{
	static struct trace_ktest_out *last;

	kfree(last);
	last = (struct trace_ktest_out *)kzalloc(sizeof(struct trace_ktest_out), GFP_KERNEL);
	return last;
}

// The text line the event's output function makes of the record; NUL-ended, in the fixture.
static inline const char *trace_ktest_line(struct trace_ktest_out *o)
{
	trace_seq_init(&o->iter.seq);
	trace_seq_init(&o->iter.tmp_seq);
	o->iter.ent = &o->rec.ent;
	trace_event_read_lock();
	struct trace_event *ev = ftrace_find_event(o->rec.ent.type);
	if (ev)
		ev->funcs->trace(&o->iter, 0, ev);
	trace_event_read_unlock();
	trace_seq_putc(&o->iter.seq, 0);
	return (const char *)o->iter.seq.buffer;
}

// The registered event of that name (the last one when names repeat), or null.
static inline struct ftrace_event_call *trace_ktest_call(const char *name)
{
	struct ftrace_event_call *call = nullptr, *it;

	mutex_lock(&event_mutex);
	list_for_each_entry(it, &ftrace_events, list) {
		if (!strcmp(ftrace_event_name(it), name))
			call = it;
	}
	mutex_unlock(&event_mutex);
	return call;
}
