// The trace text buffer: one page of text built by appends that either take their whole text or,
// when it does not fit, leave the text as it was and set the sticky full flag, after which every
// append is ignored until the buffer is initialised again. A zero-filled record is a valid empty
// buffer. One owner at a time: no lock.
#pragma once
#include <norvo/types.h>
#include <norvo/seq_buf.h>
#include <norvo/compiler.h>

struct path;
struct seq_file;

#define TRACE_SEQ_BUFFER_SIZE 4096

struct trace_seq {
	unsigned char buffer[TRACE_SEQ_BUFFER_SIZE];
	struct seq_buf seq;
	int full;
};

static inline void trace_seq_init(struct trace_seq *s)
{
	seq_buf_init(&s->seq, (char *)s->buffer, TRACE_SEQ_BUFFER_SIZE);
	s->full = 0;
}

// Bytes of text; the space left (0 once the text overflowed); where the next byte goes.
static inline int trace_seq_used(struct trace_seq *s)
{
	return (int)seq_buf_used(&s->seq);
}
static inline unsigned int trace_seq_left(struct trace_seq *s)
{
	return seq_buf_buffer_left(&s->seq);
}
static inline unsigned char *trace_seq_buffer_ptr(struct trace_seq *s)
{
	return s->buffer + seq_buf_used(&s->seq);
}
static inline bool trace_seq_has_overflowed(struct trace_seq *s)
{
	return s->full || seq_buf_has_overflowed(&s->seq);
}

extern "C" {
void trace_seq_printf(struct trace_seq *s, const char *fmt, ...) __printf(2, 3);
void trace_seq_vprintf(struct trace_seq *s, const char *fmt, va_list args);
void trace_seq_bprintf(struct trace_seq *s, const char *fmt, const u32 *binary);
void trace_seq_bitmask(struct trace_seq *s, const unsigned long *maskp, int nmaskbits);
void trace_seq_puts(struct trace_seq *s, const char *str);
void trace_seq_putc(struct trace_seq *s, unsigned char c);
void trace_seq_putmem(struct trace_seq *s, const void *mem, unsigned int len);
void trace_seq_putmem_hex(struct trace_seq *s, const void *mem, unsigned int len);
int trace_seq_path(struct trace_seq *s, const struct path *path);
int trace_seq_to_user(struct trace_seq *s, char __user *ubuf, int cnt);
int trace_print_seq(struct seq_file *m, struct trace_seq *s);
}
