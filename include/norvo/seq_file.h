// Sequential files: the record a text file's iterator writes into, and the output primitives the
// owners use. A writer that would pass `size` sets count = size (the overflow mark) and gets -1.
#pragma once
#include <norvo/types.h>
#include <norvo/compiler.h>
#include <stdarg.h>

struct seq_operations;
struct user_namespace;

struct seq_file {
	char *buf;
	size_t size;
	size_t from;
	size_t count;
	size_t pad_until;
	loff_t index;
	loff_t read_pos;
	u64 version;
	const struct seq_operations *op;
	int poll_event;
	struct user_namespace *user_ns;
	void *private_;
};

extern "C" {
int seq_putc(struct seq_file *m, char c);
int seq_puts(struct seq_file *m, const char *s);
int seq_write(struct seq_file *m, const void *data, size_t len);
int seq_vprintf(struct seq_file *m, const char *fmt, va_list args);
int seq_printf(struct seq_file *m, const char *fmt, ...) __printf(2, 3);
}

static inline bool seq_has_overflowed(struct seq_file *m)
{
	return m->count == m->size;
}
