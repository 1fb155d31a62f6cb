// Bounded text buffers. Writers either take their whole text or mark the buffer overflowed; the
// reader hands out what was kept, from readpos on.
#include <norvo/seq_buf.h>
#include <norvo/kernel.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/bug.h>
#include <norvo/hexdump.h>
#include <norvo/uaccess.h>
#include <norvo/err.h>
#include <norvo/dcache.h>
#include <norvo/seq_file.h>

static bool seq_buf_can_fit(struct seq_buf *s, size_t len)
{
	return s->len + len <= s->size;
}

int seq_buf_vprintf(struct seq_buf *s, const char *fmt, va_list args)
{
	WARN_ON(s->size == 0);
	if (s->len < s->size) {
		int len = vsnprintf(s->buffer + s->len, s->size - s->len, fmt, args);
		// The text counts only together with its NUL.
		if (s->len + len < s->size) {
			s->len += len;
			return 0;
		}
	}
	seq_buf_set_overflow(s);
	return -1;
}

int seq_buf_printf(struct seq_buf *s, const char *fmt, ...)
{
	va_list ap;
	int ret;

	va_start(ap, fmt);
	ret = seq_buf_vprintf(s, fmt, ap);
	va_end(ap);
	return ret;
}

// The arguments stored in binary form by vbin_printf, formatted as vprintf would have them.
int seq_buf_bprintf(struct seq_buf *s, const char *fmt, const u32 *binary)
{
	WARN_ON(s->size == 0);
	if (s->len < s->size) {
		int len = bstr_printf(s->buffer + s->len, s->size - s->len, fmt, binary);
		if (s->len + len < s->size) {
			s->len += len;
			return 0;
		}
	}
	seq_buf_set_overflow(s);
	return -1;
}

// The path's name, with the characters of esc written as octal escapes; the bytes added, or -1
// with the buffer overflowed when the name did not fit.
int seq_buf_path(struct seq_buf *s, const struct path *path, const char *esc)
{
	WARN_ON(s->size == 0);
	if (s->len < s->size) {
		char *buf = s->buffer + s->len;
		char *p = d_path(path, buf, (int)(s->size - s->len));
		if (!IS_ERR(p)) {
			char *end = mangle_path(buf, p, esc);
			if (end) {
				s->len += end - buf;
				return (int)(end - buf);
			}
		}
	}
	seq_buf_set_overflow(s);
	return -1;
}

int seq_buf_putmem(struct seq_buf *s, const void *mem, unsigned int len)
{
	WARN_ON(s->size == 0);
	if (seq_buf_can_fit(s, len)) {
		memcpy(s->buffer + s->len, mem, len);
		s->len += len;
		return 0;
	}
	seq_buf_set_overflow(s);
	return -1;
}

int seq_buf_puts(struct seq_buf *s, const char *str)
{
	return seq_buf_putmem(s, str, strlen(str));
}

int seq_buf_putc(struct seq_buf *s, unsigned char c)
{
	return seq_buf_putmem(s, &c, 1);
}

#define MAX_MEMHEX_BYTES 8
#define HEX_CHARS (MAX_MEMHEX_BYTES * 2 + 1)

// Groups of up to 8 bytes, each written last byte first so it reads as a little-endian number.
int seq_buf_putmem_hex(struct seq_buf *s, const void *mem, unsigned int len)
{
	const u8 *data = (const u8 *)mem;
	char hex[HEX_CHARS];

	WARN_ON(s->size == 0);
	while (len) {
		unsigned int start_len = min(len, (unsigned int)MAX_MEMHEX_BYTES);
		unsigned int i, j;

		for (i = 0, j = 0; i < start_len; i++)
			j = hex_byte_pack(hex + j, data[start_len - i - 1]) - hex;
		if (WARN_ON_ONCE(j == 0))
			return 0;
		hex[j++] = ' ';
		seq_buf_putmem(s, hex, j);
		if (seq_buf_has_overflowed(s))
			return -1;
		len -= start_len;
		data += start_len;
	}
	return 0;
}

int seq_buf_copy_out(struct seq_buf *s, void *dst, int cnt,
		     unsigned long (*copy)(void *to, const void *from, unsigned long n))
{
	// Against the bytes kept, not len: after an overflow len is one past them, and a reader that
	// has taken everything must hear "nothing left", not a zero-length read.
	unsigned int used = seq_buf_used(s);
	unsigned long len, left;

	if (!cnt)
		return 0;
	if (s->readpos >= used)
		return -EBUSY;
	len = min((unsigned long)cnt, (unsigned long)(used - s->readpos));
	left = copy(dst, s->buffer + s->readpos, len);
	if (left == len)
		return -EFAULT;
	len -= left;
	s->readpos += len;
	return (int)len;
}

// The copy step of seq_buf_copy_out toward user memory: its destination is the caller's user
// buffer, carried through the any-destination interface.
static unsigned long seq_buf_copy_to_user(void *to, const void *from, unsigned long n)
{
	return copy_to_user((__force void __user *)to, from, n);
}

int seq_buf_to_user(struct seq_buf *s, char __user *ubuf, int cnt)
{
	return seq_buf_copy_out(s, (__force void *)ubuf, cnt, seq_buf_copy_to_user);
}
