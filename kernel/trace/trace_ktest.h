// Fixtures that the tracing core's in-kernel tests share (test image only).
#pragma once
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/trace.h>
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
