// A reader of the kernel log for the in-kernel tests (test image only): it sees the records added
// since it started, one at a time, without level or time stamp, so that a suite can check what
// the code under test reported.
#pragma once
#include <norvo/kmsg_dump.h>
#include <norvo/types.h>

// An unregistered dumper used only as a cursor into the log.
struct ktest_log {
	struct kmsg_dumper dumper;
};

extern "C" {
// Puts the cursor at the end of the log.
void ktest_log_start(struct ktest_log *r);
// Puts the cursor at the oldest record the log still holds, for checks of start-up messages.
void ktest_log_rewind(struct ktest_log *r);
// The next record since the start: its text without level, time stamp or newline (cut to size),
// and its level (-1 when it has none) when level is non-NULL; false when there is none.
bool ktest_log_next(struct ktest_log *r, char *line, size_t size, int *level = NULL);
// Counts the new records that contain want; the cursor moves to the end of the log.
int ktest_log_count(struct ktest_log *r, const char *want);
// The same for each of n texts at once, into counts[].
void ktest_log_counts(struct ktest_log *r, const char *const *wants, int *counts, int n);
}

// Counts the records since the cursor that contain want, leaving the cursor where it is: for
// several checks against one starting point.
static inline int ktest_log_count_from(const struct ktest_log *r, const char *want)
{
	struct ktest_log copy = *r;

	return ktest_log_count(&copy, want);
}
