// The generic /proc/sys value handlers: integer and unsigned-long vectors (plain, bounded, in
// jiffies shown as seconds, clock ticks or milliseconds), strings and large bitmaps, with the rule
// for writes at a non-zero file position.
//
// The buffer a handler gets is the caller's, in user space: this file is the trust boundary.
// Written text is copied once into a private page (at most a page less one byte, NUL-terminated)
// and parsed there; read text goes out piece by piece through the user accessors. A fault in
// either direction is -EFAULT and never an oops.
//
// Handlers keep no state between calls except the one-time warning; they take no lock of their
// own (a single aligned word is read and written whole; consistency across several elements is
// the owner's concern).
#include <norvo/sysctl.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/ctype.h>
#include <norvo/kstrtox.h>
#include <norvo/bitmap.h>
#include <norvo/jiffies.h>
#include <norvo/gfp.h>
#include <norvo/err.h>
#include <norvo/uaccess.h>
#include <asm/page.h>
#include <norvo/sched.h>

int sysctl_writes_strict = SYSCTL_WRITES_WARN;

// The clock-tick unit user space counts in.
static constexpr u64 user_hz = 100;

// The name of the program that wrote.
static const char *sysctl_writer_comm(void)
{
	return current->comm;
}

static void warn_sysctl_write(const struct ctl_table *table)
{
	static bool warned;

	if (warned)
		return;
	warned = true;
	pr_warn("%s wrote to %s when file position was not 0!\n"
		"This will not be supported in the future. To silence this\n"
		"warning, set kernel.sysctl_writes_strict = -1\n",
		sysctl_writer_comm(), table->procname);
}

// A write that does not start at the beginning of the file: refused, warned about or allowed.
static bool sysctl_write_at_offset_allowed(const struct ctl_table *table)
{
	switch (sysctl_writes_strict) {
	case SYSCTL_WRITES_STRICT:
		return false;
	case SYSCTL_WRITES_WARN:
		warn_sysctl_write(table);
		return true;
	default:
		return true;
	}
}

// Numbers are separated by these; NUL is not one of them.
static const char proc_wspace_sep[] = { ' ', '\t', '\n' };

static bool is_blank(char c)
{
	return c == ' ' || c == '\t' || c == '\n';
}

static void proc_skip_spaces(const char **buf, size_t *size)
{
	while (*size && is_blank(**buf)) {
		(*buf)++;
		(*size)--;
	}
}

static void proc_skip_char(const char **buf, size_t *size, char c)
{
	while (*size && **buf == c) {
		(*buf)++;
		(*size)--;
	}
}

// The caller's text, at most *size bytes of it and never more than a page less one, copied into
// a new page and NUL-terminated; *size becomes the length copied. Free with free_page.
static char *proc_copy_in(const void __user *buffer, size_t *size)
{
	char *kbuf;

	if (*size > PAGE_SIZE - 1)
		*size = PAGE_SIZE - 1;
	kbuf = (char *)__get_free_page(GFP_KERNEL);
	if (!kbuf)
		return (char *)ERR_PTR(-ENOMEM);
	if (copy_from_user(kbuf, buffer, *size)) {
		free_page((unsigned long)kbuf);
		return (char *)ERR_PTR(-EFAULT);
	}
	kbuf[*size] = '\0';
	return kbuf;
}

// A number that fills the whole scratch buffer may continue beyond it: where it ends is
// unknown, so it is refused.
#define TMPBUFLEN 22

// Parses one number (optionally negative, automatic base) from text of *size bytes. The value
// is parsed 64 bits wide and refused when it does not fit even that: the caller range-checks it.
// When text follows, its next character must be one of perm_tr; it is stored in *tr when given.
static int proc_get_ull(const char **buf, size_t *size, u64 *val, bool *neg, const char *perm_tr,
			unsigned int perm_tr_len, char *tr)
{
	char tmp[TMPBUFLEN];
	const char *p;
	size_t len;

	if (!*size)
		return -EINVAL;
	len = min(*size, (size_t)TMPBUFLEN - 1);
	memcpy(tmp, *buf, len);
	tmp[len] = '\0';
	p = tmp;
	*neg = false;
	if (*p == '-' && *size > 1) {
		*neg = true;
		p++;
	}
	if (!isdigit(*p))
		return -EINVAL;

	unsigned int base = 0;
	p = _parse_integer_fixup_radix(p, &base);
	unsigned int rv = _parse_integer(p, base, val);
	if (rv & KSTRTOX_OVERFLOW)
		return -EINVAL;
	p += rv;
	len = p - tmp;
	if (len == TMPBUFLEN - 1)
		return -EINVAL;
	if (len < *size && perm_tr_len && !memchr(perm_tr, *p, perm_tr_len))
		return -EINVAL;
	if (tr && len < *size)
		*tr = *p;
	*buf += len;
	*size -= len;
	return 0;
}

// Output pieces go straight to the caller's buffer, each cut to the room left; -EFAULT when the
// buffer cannot be written.
static int proc_put_ull(char __user **buf, size_t *size, u64 val, bool neg)
{
	char tmp[TMPBUFLEN];
	size_t len = scnprintf(tmp, sizeof(tmp), "%s%llu", neg ? "-" : "", (unsigned long long)val);

	if (len > *size)
		len = *size;
	if (copy_to_user(*buf, tmp, len))
		return -EFAULT;
	*size -= len;
	*buf += len;
	return 0;
}

static int proc_put_char(char __user **buf, size_t *size, char c)
{
	if (*size) {
		if (put_user(c, *buf))
			return -EFAULT;
		(*buf)++;
		(*size)--;
	}
	return 0;
}

// Conversions between an int variable and the (sign, magnitude) of its text. Magnitudes are
// 64-bit: a written one that does not fit the int is refused, never wrapped, and a read one in a
// finer unit than the variable's (milliseconds of jiffies) cannot overflow.
typedef int (*intvec_conv)(bool *negp, u64 *lvalp, int *valp, int write, void *data);

static int int_from_magnitude(bool neg, u64 mag, int *valp)
{
	if (neg ? mag > (u64)INT_MAX + 1 : mag > (u64)INT_MAX)
		return -EINVAL;
	*valp = neg ? (int)-(s64)mag : (int)mag;
	return 0;
}

static void int_to_magnitude(int val, bool *negp, u64 *lvalp)
{
	*negp = val < 0;
	*lvalp = val < 0 ? -(s64)val : (s64)val;
}

static int do_proc_dointvec_conv(bool *negp, u64 *lvalp, int *valp, int write, void *)
{
	if (write)
		return int_from_magnitude(*negp, *lvalp, valp);
	int_to_magnitude(*valp, negp, lvalp);
	return 0;
}

struct do_proc_dointvec_minmax_conv_param {
	int *min;
	int *max;
};

static int do_proc_dointvec_minmax_conv(bool *negp, u64 *lvalp, int *valp, int write, void *data)
{
	const struct do_proc_dointvec_minmax_conv_param *param =
		(const struct do_proc_dointvec_minmax_conv_param *)data;

	if (write) {
		int val;
		if (int_from_magnitude(*negp, *lvalp, &val))
			return -EINVAL;
		if ((param->min && *param->min > val) || (param->max && *param->max < val))
			return -EINVAL;
		*valp = val;
		return 0;
	}
	int_to_magnitude(*valp, negp, lvalp);
	return 0;
}

static int do_proc_dointvec_jiffies_conv(bool *negp, u64 *lvalp, int *valp, int write, void *)
{
	if (write) {
		// The largest number of seconds whose jiffies still fit an int.
		if (*lvalp > (u64)INT_MAX / HZ)
			return -EINVAL;
		*valp = *negp ? -(int)(*lvalp * HZ) : (int)(*lvalp * HZ);
		return 0;
	}
	int_to_magnitude(*valp, negp, lvalp);
	*lvalp /= HZ;
	return 0;
}

static int do_proc_dointvec_userhz_jiffies_conv(bool *negp, u64 *lvalp, int *valp, int write,
						void *)
{
	if (write) {
		if (*lvalp > (u64)INT_MAX / HZ * user_hz)
			return -EINVAL;
		return int_from_magnitude(*negp, *lvalp * HZ / user_hz, valp);
	}
	int_to_magnitude(*valp, negp, lvalp);
	*lvalp = *lvalp * user_hz / HZ;
	return 0;
}

static int do_proc_dointvec_ms_jiffies_conv(bool *negp, u64 *lvalp, int *valp, int write, void *)
{
	const u64 ms_per_jiffy = MSEC_PER_SEC / HZ;

	if (write) {
		// A part of a jiffy counts as a whole one; the largest magnitude that can still fit
		// is checked before the rounding could overflow.
		if (*lvalp > (u64)INT_MAX * ms_per_jiffy + ms_per_jiffy)
			return -EINVAL;
		return int_from_magnitude(*negp, (*lvalp + ms_per_jiffy - 1) / ms_per_jiffy, valp);
	}
	int_to_magnitude(*valp, negp, lvalp);
	*lvalp *= ms_per_jiffy;
	return 0;
}

static int __do_proc_dointvec(void *tbl_data, struct ctl_table *table, int write,
			      void __user *buffer, size_t *lenp, loff_t *ppos, intvec_conv conv,
			      void *data)
{
	int *i = (int *)tbl_data;
	int vleft, first = 1, err = 0;
	size_t left = *lenp;
	char *kbuf = NULL;
	const char *in = NULL;
	char __user *out = (char __user *)buffer;

	if (!tbl_data || !table->maxlen || !*lenp || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}
	vleft = table->maxlen / sizeof(*i);
	if (!conv)
		conv = do_proc_dointvec_conv;

	if (write) {
		if (*ppos && !sysctl_write_at_offset_allowed(table))
			goto out;
		kbuf = proc_copy_in(buffer, &left);
		if (IS_ERR(kbuf))
			return PTR_ERR(kbuf);
		in = kbuf;
	}

	for (; left && vleft--; i++, first = 0) {
		u64 lval;
		bool neg;

		if (write) {
			proc_skip_spaces(&in, &left);
			if (!left)
				break;
			err = proc_get_ull(&in, &left, &lval, &neg, proc_wspace_sep,
					   sizeof(proc_wspace_sep), NULL);
			if (err)
				break;
			if (conv(&neg, &lval, i, 1, data)) {
				err = -EINVAL;
				break;
			}
		} else {
			if (conv(&neg, &lval, i, 0, data)) {
				err = -EINVAL;
				break;
			}
			if (!first)
				err = proc_put_char(&out, &left, '\t');
			if (!err)
				err = proc_put_ull(&out, &left, lval, neg);
			if (err)
				break;
		}
	}

	if (!write && !first && left && !err)
		err = proc_put_char(&out, &left, '\n');
	if (write && !err && left)
		proc_skip_spaces(&in, &left);
	if (write && first) {
		if (!err)
			err = -EINVAL;
		goto out_free;
	}
	*lenp -= left;
out:
	*ppos += *lenp;
out_free:
	if (kbuf)
		free_page((unsigned long)kbuf);
	return err;
}

int proc_dointvec(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
		  loff_t *ppos)
{
	return __do_proc_dointvec(table->data, table, write, buffer, lenp, ppos, NULL, NULL);
}

int proc_dointvec_minmax(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
			 loff_t *ppos)
{
	struct do_proc_dointvec_minmax_conv_param param = {
		.min = (int *)table->extra1,
		.max = (int *)table->extra2,
	};
	return __do_proc_dointvec(table->data, table, write, buffer, lenp, ppos,
				  do_proc_dointvec_minmax_conv, &param);
}

int proc_dointvec_jiffies(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
			  loff_t *ppos)
{
	return __do_proc_dointvec(table->data, table, write, buffer, lenp, ppos,
				  do_proc_dointvec_jiffies_conv, NULL);
}

int proc_dointvec_userhz_jiffies(struct ctl_table *table, int write, void __user *buffer,
				 size_t *lenp, loff_t *ppos)
{
	return __do_proc_dointvec(table->data, table, write, buffer, lenp, ppos,
				  do_proc_dointvec_userhz_jiffies_conv, NULL);
}

int proc_dointvec_ms_jiffies(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
			     loff_t *ppos)
{
	return __do_proc_dointvec(table->data, table, write, buffer, lenp, ppos,
				  do_proc_dointvec_ms_jiffies_conv, NULL);
}

// Unsigned-long vectors: element = text × convmul ÷ convdiv when written, the inverse when read.
// A value that is negative or outside [extra1, extra2] is refused like a malformed one: the
// elements before it stay set, and the write reports the error.
static int __do_proc_doulongvec_minmax(void *data, struct ctl_table *table, int write,
				       void __user *buffer, size_t *lenp, loff_t *ppos,
				       unsigned long convmul, unsigned long convdiv)
{
	unsigned long *i = (unsigned long *)data;
	const unsigned long *min = (const unsigned long *)table->extra1;
	const unsigned long *max = (const unsigned long *)table->extra2;
	int vleft, first = 1, err = 0;
	size_t left = *lenp;
	char *kbuf = NULL;
	const char *in = NULL;
	char __user *out = (char __user *)buffer;

	if (!data || !table->maxlen || !*lenp || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}
	vleft = table->maxlen / sizeof(unsigned long);

	if (write) {
		if (*ppos && !sysctl_write_at_offset_allowed(table))
			goto out;
		kbuf = proc_copy_in(buffer, &left);
		if (IS_ERR(kbuf))
			return PTR_ERR(kbuf);
		in = kbuf;
	}

	for (; left && vleft--; i++, first = 0) {
		u64 val;

		if (write) {
			bool neg;

			proc_skip_spaces(&in, &left);
			if (!left)
				break;
			err = proc_get_ull(&in, &left, &val, &neg, proc_wspace_sep,
					   sizeof(proc_wspace_sep), NULL);
			if (err)
				break;
			if (neg || val > ~0ULL / convmul) {
				err = -EINVAL;
				break;
			}
			val = val * convmul / convdiv;
			if (val > ULONG_MAX || (min && val < *min) || (max && val > *max)) {
				err = -EINVAL;
				break;
			}
			*i = (unsigned long)val;
		} else {
			val = (u64)convdiv * *i / convmul;
			if (!first)
				err = proc_put_char(&out, &left, '\t');
			if (!err)
				err = proc_put_ull(&out, &left, val, false);
			if (err)
				break;
		}
	}

	if (!write && !first && left && !err)
		err = proc_put_char(&out, &left, '\n');
	if (write && !err)
		proc_skip_spaces(&in, &left);
	if (write && first) {
		if (!err)
			err = -EINVAL;
		goto out_free;
	}
	*lenp -= left;
out:
	*ppos += *lenp;
out_free:
	if (kbuf)
		free_page((unsigned long)kbuf);
	return err;
}

int proc_doulongvec_minmax(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
			   loff_t *ppos)
{
	return __do_proc_doulongvec_minmax(table->data, table, write, buffer, lenp, ppos, 1, 1);
}

int proc_doulongvec_ms_jiffies_minmax(struct ctl_table *table, int write, void __user *buffer,
				      size_t *lenp, loff_t *ppos)
{
	return __do_proc_doulongvec_minmax(table->data, table, write, buffer, lenp, ppos, HZ,
					   MSEC_PER_SEC);
}

// A write takes the caller's text up to its first NUL or newline, as much as fits; only the
// bytes that can be stored are copied in, and the string changes only once all of them arrived.
static int _proc_do_string(char *data, int maxlen, int write, char __user *buffer, size_t *lenp,
			   loff_t *ppos)
{
	size_t len;

	if (!data || !maxlen || !*lenp) {
		*lenp = 0;
		return 0;
	}

	if (write) {
		size_t n;
		char *kbuf;

		if (sysctl_writes_strict == SYSCTL_WRITES_STRICT) {
			// Continue where the previous write stopped, never past the string's end.
			len = strnlen(data, maxlen);
			if (len > (size_t)maxlen - 1)
				len = maxlen - 1;
			if (*ppos > (loff_t)len)
				return 0;
			len = *ppos;
		} else {
			len = 0;
		}
		n = min(*lenp, (size_t)maxlen - 1 - len);
		kbuf = proc_copy_in(buffer, &n);
		if (IS_ERR(kbuf))
			return PTR_ERR(kbuf);
		for (const char *p = kbuf; p < kbuf + n && *p != '\0' && *p != '\n'; p++)
			data[len++] = *p;
		data[len] = '\0';
		free_page((unsigned long)kbuf);
		*ppos += *lenp;
	} else {
		len = strnlen(data, maxlen);
		if (*ppos > (loff_t)len) {
			*lenp = 0;
			return 0;
		}
		data += *ppos;
		len -= *ppos;
		if (len > *lenp)
			len = *lenp;
		if (copy_to_user(buffer, data, len))
			return -EFAULT;
		if (len < *lenp) {
			if (put_user('\n', buffer + len))
				return -EFAULT;
			len++;
		}
		*lenp = len;
		*ppos += len;
	}
	return 0;
}

int proc_dostring(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
		  loff_t *ppos)
{
	if (write && *ppos && sysctl_writes_strict == SYSCTL_WRITES_WARN)
		warn_sysctl_write(table);
	return _proc_do_string((char *)table->data, table->maxlen, write, (char __user *)buffer,
			       lenp, ppos);
}

// Parses "a[-b][,...]" ranges of bits below bitmap_len. With map NULL it only checks the text;
// otherwise it sets the bits. The text is parsed twice, checked first and applied only when it
// holds no error, so that a bad write leaves the bitmap as it was.
static int large_bitmap_parse(const char *kbuf, size_t left, unsigned long bitmap_len,
			      unsigned long *map)
{
	static const char tr_a[] = { '-', ',', '\n' }, tr_b[] = { ',', '\n', 0 };
	int err = 0;

	proc_skip_char(&kbuf, &left, '\n');
	while (!err && left) {
		u64 val_a, val_b;
		bool neg;
		char c = 0;

		err = proc_get_ull(&kbuf, &left, &val_a, &neg, tr_a, sizeof(tr_a), &c);
		if (err)
			break;
		if (val_a >= bitmap_len || neg) {
			err = -EINVAL;
			break;
		}
		val_b = val_a;
		if (left) {
			kbuf++;
			left--;
		}
		if (c == '-') {
			c = 0;
			err = proc_get_ull(&kbuf, &left, &val_b, &neg, tr_b, sizeof(tr_b), &c);
			if (err)
				break;
			if (val_b >= bitmap_len || neg || val_a > val_b) {
				err = -EINVAL;
				break;
			}
			if (left) {
				kbuf++;
				left--;
			}
		}
		if (map)
			bitmap_set(map, val_a, val_b - val_a + 1);
		proc_skip_char(&kbuf, &left, '\n');
	}
	return err;
}

int proc_do_large_bitmap(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
			 loff_t *ppos)
{
	unsigned long bitmap_len = table->maxlen;
	unsigned long *bitmap = table->data ? *(unsigned long **)table->data : NULL;
	size_t left = *lenp;
	int err = 0;

	if (!bitmap || !bitmap_len || !left || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}

	if (write) {
		char *kbuf = proc_copy_in(buffer, &left);

		if (IS_ERR(kbuf))
			return PTR_ERR(kbuf);
		err = large_bitmap_parse(kbuf, left, bitmap_len, NULL);
		if (!err) {
			// At position 0 the written ranges replace the bitmap; further on they add
			// to it.
			if (!*ppos)
				bitmap_zero(bitmap, bitmap_len);
			large_bitmap_parse(kbuf, left, bitmap_len, bitmap);
		}
		free_page((unsigned long)kbuf);
		if (err)
			return err;
		left = 0;
	} else {
		char __user *out = (char __user *)buffer;
		unsigned long bit_b = 0;
		bool first = true;

		while (left && !err) {
			unsigned long bit_a = find_next_bit(bitmap, bitmap_len, bit_b);
			if (bit_a >= bitmap_len)
				break;
			bit_b = find_next_zero_bit(bitmap, bitmap_len, bit_a + 1) - 1;
			if (!first)
				err = proc_put_char(&out, &left, ',');
			if (!err)
				err = proc_put_ull(&out, &left, bit_a, false);
			if (!err && bit_a != bit_b) {
				err = proc_put_char(&out, &left, '-');
				if (!err)
					err = proc_put_ull(&out, &left, bit_b, false);
			}
			first = false;
			bit_b++;
		}
		if (!err)
			err = proc_put_char(&out, &left, '\n');
		if (err)
			return err;
	}
	*lenp -= left;
	*ppos += *lenp;
	return 0;
}
