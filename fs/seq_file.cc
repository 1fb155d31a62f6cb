// Sequential files: the output primitives that a text file's owner writes its records with. Each
// keeps one byte of the buffer free, and marks an overflow by count = size.
#include <norvo/seq_file.h>
#include <norvo/kernel.h>
#include <norvo/string.h>

static void seq_set_overflow(struct seq_file *m)
{
	m->count = m->size;
}

int seq_putc(struct seq_file *m, char c)
{
	if (m->count < m->size) {
		m->buf[m->count++] = c;
		return 0;
	}
	return -1;
}

int seq_write(struct seq_file *m, const void *data, size_t len)
{
	if (m->count + len < m->size) {
		memcpy(m->buf + m->count, data, len);
		m->count += len;
		return 0;
	}
	seq_set_overflow(m);
	return -1;
}

int seq_puts(struct seq_file *m, const char *s)
{
	return seq_write(m, s, strlen(s));
}

int seq_vprintf(struct seq_file *m, const char *fmt, va_list args)
{
	if (m->count < m->size) {
		int len = vsnprintf(m->buf + m->count, m->size - m->count, fmt, args);
		if (len >= 0 && m->count + (size_t)len < m->size) {
			m->count += (size_t)len;
			return 0;
		}
	}
	seq_set_overflow(m);
	return -1;
}

int seq_printf(struct seq_file *m, const char *fmt, ...)
{
	va_list args;
	int ret;

	va_start(args, fmt);
	ret = seq_vprintf(m, fmt, args);
	va_end(args);
	return ret;
}
