// The trace text buffer over seq_buf: an append that does not fit changes nothing and sets the
// sticky full flag (include/norvo/trace_seq.h). A record whose seq_buf has no size yet is a
// zero-filled one and is initialised on first use.
#include <norvo/trace_seq.h>
#include <norvo/seq_file.h>
#include <norvo/string.h>
#include <norvo/kernel.h>
#include <norvo/errno.h>

static inline void __trace_seq_init(struct trace_seq *s)
{
	if (unlikely(!s->seq.size))
		trace_seq_init(s);
}

// Whether an append may go ahead: the record is initialised on first use, and a full one takes
// nothing more.
static bool trace_seq_open(struct trace_seq *s)
{
	__trace_seq_init(s);
	return !s->full;
}

// An append the seq_buf refused leaves the length as it was: all or nothing.
static void trace_seq_settle(struct trace_seq *s, size_t save_len)
{
	if (unlikely(seq_buf_has_overflowed(&s->seq))) {
		s->seq.len = save_len;
		s->full = 1;
	}
}

void trace_seq_vprintf(struct trace_seq *s, const char *fmt, va_list args)
{
	if (!trace_seq_open(s))
		return;
	size_t save_len = s->seq.len;
	seq_buf_vprintf(&s->seq, fmt, args);
	trace_seq_settle(s, save_len);
}

void trace_seq_printf(struct trace_seq *s, const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	trace_seq_vprintf(s, fmt, ap);
	va_end(ap);
}

void trace_seq_bprintf(struct trace_seq *s, const char *fmt, const u32 *binary)
{
	if (!trace_seq_open(s))
		return;
	size_t save_len = s->seq.len;
	seq_buf_bprintf(&s->seq, fmt, binary);
	trace_seq_settle(s, save_len);
}

void trace_seq_bitmask(struct trace_seq *s, const unsigned long *maskp, int nmaskbits)
{
	if (!trace_seq_open(s))
		return;
	size_t save_len = s->seq.len;
	seq_buf_printf(&s->seq, "%*pb", nmaskbits, maskp);
	trace_seq_settle(s, save_len);
}

// Raw appends may fill the page to its last byte.
void trace_seq_putmem(struct trace_seq *s, const void *mem, unsigned int len)
{
	if (!trace_seq_open(s))
		return;
	if (len > trace_seq_left(s)) {
		s->full = 1;
		return;
	}
	seq_buf_putmem(&s->seq, mem, len);
}

void trace_seq_puts(struct trace_seq *s, const char *str)
{
	trace_seq_putmem(s, str, (unsigned int)strlen(str));
}

void trace_seq_putc(struct trace_seq *s, unsigned char c)
{
	trace_seq_putmem(s, &c, 1);
}

// Callers give at most 8 bytes: one run of digits, highest-addressed byte first, then a space.
void trace_seq_putmem_hex(struct trace_seq *s, const void *mem, unsigned int len)
{
	if (!trace_seq_open(s))
		return;
	if (trace_seq_left(s) < len * 2) {
		s->full = 1;
		return;
	}
	size_t save_len = s->seq.len;
	seq_buf_putmem_hex(&s->seq, mem, len);
	trace_seq_settle(s, save_len);
}

// 1 when the name was added, 0 when nothing was.
int trace_seq_path(struct trace_seq *s, const struct path *path)
{
	if (!trace_seq_open(s))
		return 0;
	if (trace_seq_left(s) < 1) {
		s->full = 1;
		return 0;
	}
	size_t save_len = s->seq.len;
	seq_buf_path(&s->seq, path, "\n");
	trace_seq_settle(s, save_len);
	return !s->full;
}

int trace_seq_to_user(struct trace_seq *s, char __user *ubuf, int cnt)
{
	__trace_seq_init(s);
	return seq_buf_to_user(&s->seq, ubuf, cnt);
}

// The text is kept when the seq_file did not take it, so that it can be offered again.
int trace_print_seq(struct seq_file *m, struct trace_seq *s)
{
	__trace_seq_init(s);
	int ret = seq_write(m, s->buffer, seq_buf_used(&s->seq));
	if (!ret)
		trace_seq_init(s);
	return ret;
}
