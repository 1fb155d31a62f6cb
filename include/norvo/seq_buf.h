// Fixed-size text buffers that record, instead of hiding, that something did not fit.
//
// An overflowed buffer has len == size + 1; the bytes in use are then all size of them. The owner
// serialises use (no locking here).
#pragma once
#include <norvo/types.h>

struct path;

struct seq_buf {
	char *buffer;
	size_t size;
	size_t len;
	loff_t readpos;
};

static inline void seq_buf_clear(struct seq_buf *s)
{
	s->len = 0;
	s->readpos = 0;
}

static inline void seq_buf_init(struct seq_buf *s, char *buf, unsigned int size)
{
	s->buffer = buf;
	s->size = size;
	seq_buf_clear(s);
}

static inline bool seq_buf_has_overflowed(struct seq_buf *s) { return s->len > s->size; }
static inline void seq_buf_set_overflow(struct seq_buf *s) { s->len = s->size + 1; }
static inline unsigned int seq_buf_used(struct seq_buf *s) { return s->len < s->size ? s->len : s->size; }
static inline unsigned int seq_buf_buffer_left(struct seq_buf *s)
{
	return seq_buf_has_overflowed(s) ? 0 : s->size - s->len;
}

extern "C" {
int seq_buf_printf(struct seq_buf *s, const char *fmt, ...) __printf(2, 3);
int seq_buf_vprintf(struct seq_buf *s, const char *fmt, va_list args);
int seq_buf_puts(struct seq_buf *s, const char *str);
int seq_buf_putc(struct seq_buf *s, unsigned char c);
int seq_buf_putmem(struct seq_buf *s, const void *mem, unsigned int len);
int seq_buf_putmem_hex(struct seq_buf *s, const void *mem, unsigned int len);
int seq_buf_bprintf(struct seq_buf *s, const char *fmt, const u32 *binary);
int seq_buf_path(struct seq_buf *s, const struct path *path, const char *esc);

// Copies the unread part out through copy (which returns the bytes it could not copy, as the user
// copies do): the reader side of seq_buf_to_user, usable with any destination.
int seq_buf_copy_out(struct seq_buf *s, void *dst, int cnt,
		     unsigned long (*copy)(void *to, const void *from, unsigned long n));
// Copies the unread part to user memory: bytes copied, -EBUSY once everything has been read
// (an overflowed buffer included), -EFAULT when nothing could be copied.
int seq_buf_to_user(struct seq_buf *s, char __user *ubuf, int cnt);
}
