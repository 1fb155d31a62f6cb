// Test helper: the kernel log lines written since a mark, for suites that check messages.
#pragma once
#include <norvo/kmsg_dump.h>
#include <norvo/string.h>
#include <norvo/kernel.h>

struct ktest_log_mark {
	struct kmsg_dumper d;
};

// Marks the end of the log as it is now.
static inline void ktest_log_mark(struct ktest_log_mark *m)
{
	memset(&m->d, 0, sizeof(m->d));
	m->d.active = true;
	kmsg_dump_rewind(&m->d);
	while (kmsg_dump_get_line(&m->d, false, NULL, 0, NULL))
		continue;
}

// The number of lines since the mark that contain text; the first of them is copied to out when
// out is given (cut to size).
static inline int ktest_log_count(const struct ktest_log_mark *m, const char *text,
				  char *out = NULL, size_t size = 0)
{
	struct kmsg_dumper d = m->d;
	char line[256];
	size_t len;
	int n = 0;

	while (kmsg_dump_get_line(&d, false, line, sizeof(line), &len)) {
		line[min(len, sizeof(line) - 1)] = 0;
		if (!strstr(line, text))
			continue;
		if (!n && out)
			strlcpy(out, line, size);
		n++;
	}
	return n;
}
