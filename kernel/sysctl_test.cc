// The /proc/sys value handlers, called as the file system calls them: the caller's buffer, its
// length and the file position, for reads and writes. The boot thread runs with the kernel limit,
// so kernel buffers pass for user ones; faults come from an unmapped address and the page above
// the edge fixture.
#include <norvo/ktest.h>
#include <norvo/sysctl.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/uaccess.h>
#include <norvo/ktest_mem.h>
#include <asm/uaccess_edge.h>

static char io[256];

// One write of text at position pos; returns the handler's result, the consumed length in *len.
static int do_write(proc_handler *h, struct ctl_table *tbl, const char *text, loff_t pos,
		    size_t *len)
{
	size_t n = strlen(text);
	memcpy(io, text, n);
	*len = n;
	return h(tbl, 1, ktest_user_ptr(io), len, &pos);
}

// One read at position 0 into room bytes; the text read, NUL-terminated.
static const char *do_read(proc_handler *h, struct ctl_table *tbl, size_t room, size_t *len)
{
	loff_t pos = 0;
	memset(io, 0, sizeof(io));
	*len = room;
	int rc = h(tbl, 0, ktest_user_ptr(io), len, &pos);
	if (rc || pos != (loff_t)*len)
		return "(error)";
	io[*len] = '\0';
	return io;
}

struct int_case {
	const char *text;
	int rc;
	size_t consumed;
	int v0, v1;
};

static void int_vectors(struct ktest *t)
{
	static int v[2];
	struct ctl_table tbl = { .procname = "pair", .data = v, .maxlen = sizeof(v), .mode = 0644,
				 .proc_handler = proc_dointvec };
	static const struct int_case cases[] = {
		{ "10 20", 0, 5, 10, 20 },
		{ " 7\t-8\n", 0, 6, 7, -8 },
		{ "0x10 010", 0, 8, 16, 8 },
		{ "12a", -EINVAL, 0, 1, 2 },
		{ "2147483648", -EINVAL, 0, 1, 2 },
		{ "-2147483648 2147483647", 0, 22, -2147483647 - 1, 2147483647 },
		{ "-2147483649", -EINVAL, 0, 1, 2 },
		// Values beyond 32 and 64 bits are refused, never wrapped into range.
		{ "4294967297", -EINVAL, 0, 1, 2 },
		{ "18446744073709551621", -EINVAL, 0, 1, 2 },
		// The second value fails: the first one stays set.
		{ "5 x", -EINVAL, 2, 5, 2 },
		{ "   ", -EINVAL, 0, 1, 2 },
		{ "3 4 5", 0, 4, 3, 4 },
		{ "-", -EINVAL, 0, 1, 2 },
		{ "123456789012345678901", -EINVAL, 0, 1, 2 },
	};

	for (const struct int_case &c : cases) {
		size_t len;
		v[0] = 1;
		v[1] = 2;
		printk("ktest:     write \"%s\"\n", c.text);
		KTEST_EXPECT_EQ(t, do_write(proc_dointvec, &tbl, c.text, 0, &len), c.rc);
		if (!c.rc || c.consumed)
			KTEST_EXPECT_EQ(t, len, c.consumed);
		KTEST_EXPECT_EQ(t, v[0], c.v0);
		KTEST_EXPECT_EQ(t, v[1], c.v1);
	}

	size_t len;
	v[0] = 10;
	v[1] = -20;
	KTEST_EXPECT_STREQ(t, do_read(proc_dointvec, &tbl, 64, &len), "10\t-20\n");
	KTEST_EXPECT_EQ(t, len, 7);
	// Each piece is cut to the room left.
	KTEST_EXPECT_STREQ(t, do_read(proc_dointvec, &tbl, 4, &len), "10\t-");
	// A read at a later position gives nothing.
	loff_t pos = 7;
	len = 64;
	KTEST_EXPECT_EQ(t, proc_dointvec(&tbl, 0, ktest_user_ptr(io), &len, &pos), 0);
	KTEST_EXPECT_EQ(t, len, 0);
}

static void int_bounds(struct ktest *t)
{
	static int v, lo = -5, hi = 100;
	struct ctl_table tbl = { .procname = "bounded", .data = &v, .maxlen = sizeof(v), .mode = 0644,
				 .proc_handler = proc_dointvec_minmax, .extra1 = &lo, .extra2 = &hi };
	static const struct {
		const char *text;
		int rc, v;
	} cases[] = {
		{ "100", 0, 100 }, { "101", -EINVAL, 7 }, { "-5", 0, -5 }, { "-6", -EINVAL, 7 },
		// Wrapping 2^32 + 50 to 50 would pass the bounds: it must be refused.
		{ "4294967346", -EINVAL, 7 },
	};

	for (const auto &c : cases) {
		size_t len;
		v = 7;
		KTEST_EXPECT_EQ(t, do_write(proc_dointvec_minmax, &tbl, c.text, 0, &len), c.rc);
		KTEST_EXPECT_EQ(t, v, c.v);
	}
	// Unbounded at the top.
	tbl.extra2 = NULL;
	size_t len;
	KTEST_EXPECT_EQ(t, do_write(proc_dointvec_minmax, &tbl, "2147483647", 0, &len), 0);
	KTEST_EXPECT_EQ(t, v, 2147483647);
}

static void jiffies_units(struct ktest *t)
{
	static int v;
	struct ctl_table tbl = { .procname = "j", .data = &v, .maxlen = sizeof(v), .mode = 0644 };
	static const struct {
		proc_handler *h;
		const char *text;
		int rc, stored;
		const char *read;
	} cases[] = {
		{ proc_dointvec_jiffies, "5", 0, 1250, "5\n" },
		{ proc_dointvec_jiffies, "-2", 0, -500, "-2\n" },
		{ proc_dointvec_jiffies, "8589934", 0, 2147483500, "8589934\n" },
		{ proc_dointvec_jiffies, "8589935", -EINVAL, 0, NULL },
		{ proc_dointvec_userhz_jiffies, "100", 0, 250, "100\n" },
		{ proc_dointvec_userhz_jiffies, "-3", 0, -7, "-2\n" },
		{ proc_dointvec_userhz_jiffies, "858993401", -EINVAL, 0, NULL },
		{ proc_dointvec_ms_jiffies, "1000", 0, 250, "1000\n" },
		{ proc_dointvec_ms_jiffies, "3", 0, 1, "4\n" },
		{ proc_dointvec_ms_jiffies, "8589934592", -EINVAL, 0, NULL },
	};

	for (const auto &c : cases) {
		size_t len;
		v = 0;
		KTEST_EXPECT_EQ(t, do_write(c.h, &tbl, c.text, 0, &len), c.rc);
		KTEST_EXPECT_EQ(t, v, c.stored);
		if (c.read)
			KTEST_EXPECT_STREQ(t, do_read(c.h, &tbl, 64, &len), c.read);
	}

	// Milliseconds of a large jiffies count do not fit 32 bits: the reading must not wrap.
	size_t len;
	v = 0x7fffffff;
	KTEST_EXPECT_STREQ(t, do_read(proc_dointvec_ms_jiffies, &tbl, 64, &len), "8589934588\n");
	v = -0x7fffffff - 1;
	KTEST_EXPECT_STREQ(t, do_read(proc_dointvec_ms_jiffies, &tbl, 64, &len), "-8589934592\n");
}

static void ulong_vectors(struct ktest *t)
{
	static unsigned long v[2];
	static unsigned long lo = 10, hi = 1000;
	struct ctl_table tbl = { .procname = "ul", .data = v, .maxlen = sizeof(v), .mode = 0644,
				 .proc_handler = proc_doulongvec_minmax };
	static const struct {
		const char *text;
		bool bounded;
		int rc;
		unsigned long v0, v1;
	} cases[] = {
		{ "5\n", false, 0, 5, 2 },
		{ "4294967295 0", false, 0, 4294967295UL, 0 },
		{ "4294967296", false, -EINVAL, 1, 2 },
		{ "-1", false, -EINVAL, 1, 2 },
		// A value the bounds refuse is an error, not a silent skip.
		{ "5", true, -EINVAL, 1, 2 },
		{ "20 2000", true, -EINVAL, 20, 2 },
		{ "20 30", true, 0, 20, 30 },
	};

	for (const auto &c : cases) {
		size_t len;
		v[0] = 1;
		v[1] = 2;
		tbl.extra1 = c.bounded ? &lo : NULL;
		tbl.extra2 = c.bounded ? &hi : NULL;
		printk("ktest:     write \"%s\"\n", c.text);
		KTEST_EXPECT_EQ(t, do_write(proc_doulongvec_minmax, &tbl, c.text, 0, &len), c.rc);
		KTEST_EXPECT_EQ(t, v[0], c.v0);
		KTEST_EXPECT_EQ(t, v[1], c.v1);
	}
	size_t len;
	v[0] = 4294967295UL;
	v[1] = 0;
	KTEST_EXPECT_STREQ(t, do_read(proc_doulongvec_minmax, &tbl, 64, &len), "4294967295\t0\n");

	// Milliseconds: written 1000 ms is 250 jiffies; read back without overflow.
	tbl.extra1 = tbl.extra2 = NULL;
	KTEST_EXPECT_EQ(t, do_write(proc_doulongvec_ms_jiffies_minmax, &tbl, "1000 17179869180", 0, &len), 0);
	KTEST_EXPECT_EQ(t, v[0], 250);
	KTEST_EXPECT_EQ(t, v[1], 4294967295UL);
	KTEST_EXPECT_STREQ(t, do_read(proc_doulongvec_ms_jiffies_minmax, &tbl, 64, &len),
			   "1000\t17179869180\n");
	KTEST_EXPECT_EQ(t, do_write(proc_doulongvec_ms_jiffies_minmax, &tbl, "17179869184", 0, &len), -EINVAL);
}

static void writes_at_a_position(struct ktest *t)
{
	static int v;
	struct ctl_table tbl = { .procname = "pos", .data = &v, .maxlen = sizeof(v), .mode = 0644,
				 .proc_handler = proc_dointvec };
	int saved = sysctl_writes_strict;
	size_t len = 3;
	loff_t pos;

	// Strict: a second write of the same open file is ignored and reported as written.
	sysctl_writes_strict = SYSCTL_WRITES_STRICT;
	v = 1;
	memcpy(io, "42\n", 3);
	pos = 3;
	KTEST_EXPECT_EQ(t, proc_dointvec(&tbl, 1, ktest_user_ptr(io), &len, &pos), 0);
	KTEST_EXPECT_EQ(t, len, 3);
	KTEST_EXPECT_EQ(t, pos, 6);
	KTEST_EXPECT_EQ(t, v, 1);

	// Legacy: taken as if at position 0.
	sysctl_writes_strict = SYSCTL_WRITES_LEGACY;
	pos = 3;
	len = 3;
	KTEST_EXPECT_EQ(t, proc_dointvec(&tbl, 1, ktest_user_ptr(io), &len, &pos), 0);
	KTEST_EXPECT_EQ(t, v, 42);
	KTEST_EXPECT_EQ(t, pos, 6);

	// Warn: the same, with a warning (once).
	sysctl_writes_strict = SYSCTL_WRITES_WARN;
	v = 1;
	pos = 3;
	len = 3;
	KTEST_EXPECT_EQ(t, proc_dointvec(&tbl, 1, ktest_user_ptr(io), &len, &pos), 0);
	KTEST_EXPECT_EQ(t, v, 42);
	sysctl_writes_strict = saved;
}

static void strings(struct ktest *t)
{
	static char s[8];
	struct ctl_table tbl = { .procname = "str", .data = s, .maxlen = sizeof(s), .mode = 0644,
				 .proc_handler = proc_dostring };
	int saved = sysctl_writes_strict;
	size_t len;

	// 20 bytes into 8: the first 7 are kept.
	KTEST_EXPECT_EQ(t, do_write(proc_dostring, &tbl, "abcdefghijklmnopqrst", 0, &len), 0);
	KTEST_EXPECT_STREQ(t, s, "abcdefg");
	KTEST_EXPECT_EQ(t, len, 20);
	KTEST_EXPECT_EQ(t, do_write(proc_dostring, &tbl, "hi\nthere", 0, &len), 0);
	KTEST_EXPECT_STREQ(t, s, "hi");
	KTEST_EXPECT_STREQ(t, do_read(proc_dostring, &tbl, 64, &len), "hi\n");
	KTEST_EXPECT_STREQ(t, do_read(proc_dostring, &tbl, 2, &len), "hi");

	// Read from a position: the rest of the string.
	loff_t pos = 1;
	len = 64;
	KTEST_EXPECT_EQ(t, proc_dostring(&tbl, 0, ktest_user_ptr(io), &len, &pos), 0);
	KTEST_EXPECT_EQ(t, len, 2);
	KTEST_EXPECT_MEMEQ(t, io, "i\n", 2);

	// Strict writes continue at the position, but not beyond the string's end.
	sysctl_writes_strict = SYSCTL_WRITES_STRICT;
	KTEST_EXPECT_EQ(t, do_write(proc_dostring, &tbl, "ya", 2, &len), 0);
	KTEST_EXPECT_STREQ(t, s, "hiya");
	KTEST_EXPECT_EQ(t, do_write(proc_dostring, &tbl, "zz", 6, &len), 0);
	KTEST_EXPECT_STREQ(t, s, "hiya");
	sysctl_writes_strict = saved;
	KTEST_EXPECT_EQ(t, do_write(proc_dostring, &tbl, "new", 2, &len), 0);
	KTEST_EXPECT_STREQ(t, s, "new");
}

static void large_bitmaps(struct ktest *t)
{
	static unsigned long bits[3]; // 96 bits, 70 of them in use
	static unsigned long *bitmap = bits;
	struct ctl_table tbl = { .procname = "bm", .data = &bitmap, .maxlen = 70, .mode = 0644,
				 .proc_handler = proc_do_large_bitmap };
	size_t len;

	KTEST_EXPECT_EQ(t, do_write(proc_do_large_bitmap, &tbl, "1-3,7\n", 0, &len), 0);
	KTEST_EXPECT_EQ(t, bits[0], 0x8eUL);
	KTEST_EXPECT_STREQ(t, do_read(proc_do_large_bitmap, &tbl, 64, &len), "1-3,7\n");

	// Further on, written ranges add to the bitmap.
	KTEST_EXPECT_EQ(t, do_write(proc_do_large_bitmap, &tbl, "32-33,69", 6, &len), 0);
	KTEST_EXPECT_EQ(t, bits[1], 0x3UL);
	KTEST_EXPECT_STREQ(t, do_read(proc_do_large_bitmap, &tbl, 64, &len), "1-3,7,32-33,69\n");

	// Errors leave the bitmap as it was: a bit past the end, a range downwards, garbage.
	static const char *bad[] = { "70", "5-3", "1,2x", "-1", "3-70" };
	for (const char *b : bad) {
		KTEST_EXPECT_EQ(t, do_write(proc_do_large_bitmap, &tbl, b, 0, &len), -EINVAL);
		KTEST_EXPECT_EQ(t, bits[0], 0x8eUL);
	}
	// At position 0 the written ranges replace the bitmap.
	KTEST_EXPECT_EQ(t, do_write(proc_do_large_bitmap, &tbl, "0", 0, &len), 0);
	KTEST_EXPECT_STREQ(t, do_read(proc_do_large_bitmap, &tbl, 64, &len), "0\n");
	KTEST_EXPECT_EQ(t, bits[1], 0);
}

// Every handler copies the caller's text in, and its output out, through the user accessors: an
// unmapped buffer, text running onto a missing page, a reply that does not fit before it, or a
// kernel buffer under the user limit give -EFAULT and leave the variable as it was.
static void user_buffer_faults(struct ktest *t)
{
	static int ints[2];
	static unsigned long ulongs[2];
	static char str[8];
	static unsigned long bits[1];
	static unsigned long *bitmap = bits;
	static const struct {
		proc_handler *h;
		void *data;
		int maxlen;
		const char *text; // a valid write
	} handlers[] = {
		{ proc_dointvec, ints, sizeof(ints), "7 8" },
		{ proc_dointvec_minmax, ints, sizeof(ints), "7 8" },
		{ proc_dointvec_jiffies, ints, sizeof(ints), "7 8" },
		{ proc_dointvec_userhz_jiffies, ints, sizeof(ints), "7 8" },
		{ proc_dointvec_ms_jiffies, ints, sizeof(ints), "7 8" },
		{ proc_doulongvec_minmax, ulongs, sizeof(ulongs), "7 8" },
		{ proc_doulongvec_ms_jiffies_minmax, ulongs, sizeof(ulongs), "7 8" },
		{ proc_dostring, str, sizeof(str), "seven" },
		{ proc_do_large_bitmap, &bitmap, 32, "7-8" },
	};
	char __user *const unmapped = (char __user *)0x1000;
	mm_segment_t old = get_fs();
	struct uaccess_edge e;

	KTEST_ASSERT(t, uaccess_edge_map(&e));
	set_fs(KERNEL_DS);
	for (const auto &c : handlers) {
		struct ctl_table tbl = { .procname = "fault", .data = c.data, .maxlen = c.maxlen,
					 .mode = 0644, .proc_handler = c.h };
		// The variable itself: the large bitmap's data points at its pointer.
		void *var = c.h == proc_do_large_bitmap ? (void *)bits : c.data;
		size_t n = strlen(c.text), len;
		loff_t pos;
		char saved[8];

		printk("ktest:     handler %d\n", (int)(&c - handlers));
		memset(ints, 0x11, sizeof(ints));
		memset(ulongs, 0x11, sizeof(ulongs));
		memset(str, 0x11, sizeof(str) - 1);
		str[sizeof(str) - 1] = '\0';
		bits[0] = 0x11;
		memcpy(saved, var, sizeof(saved));

		// Writes: nothing readable, or the last byte on the missing page.
		len = 8;
		pos = 0;
		KTEST_EXPECT_EQ(t, c.h(&tbl, 1, unmapped, &len, &pos), -EFAULT);
		memcpy(e.edge - n, c.text, n);
		len = n + 1;
		pos = 0;
		KTEST_EXPECT_EQ(t, c.h(&tbl, 1, ktest_user_ptr(e.edge - n), &len, &pos), -EFAULT);
		KTEST_EXPECT_MEMEQ(t, var, saved, sizeof(saved));
		// Text that ends right at the edge is taken whole.
		len = n;
		pos = 0;
		KTEST_EXPECT_EQ(t, c.h(&tbl, 1, ktest_user_ptr(e.edge - n), &len, &pos), 0);
		KTEST_EXPECT_EQ(t, len, n);

		// Reads: into nothing, or into room that runs onto the missing page.
		len = 8;
		pos = 0;
		KTEST_EXPECT_EQ(t, c.h(&tbl, 0, unmapped, &len, &pos), -EFAULT);
		len = 16;
		pos = 0;
		KTEST_EXPECT_EQ(t, c.h(&tbl, 0, ktest_user_ptr(e.edge - 2), &len, &pos), -EFAULT);

		// Under the user limit a kernel buffer is no caller's buffer.
		set_fs(USER_DS);
		memcpy(io, c.text, n);
		len = n;
		pos = 0;
		KTEST_EXPECT_EQ(t, c.h(&tbl, 1, ktest_user_ptr(io), &len, &pos), -EFAULT);
		len = sizeof(io);
		pos = 0;
		KTEST_EXPECT_EQ(t, c.h(&tbl, 0, ktest_user_ptr(io), &len, &pos), -EFAULT);
		set_fs(KERNEL_DS);
	}
	uaccess_edge_unmap(&e);
	set_fs(old);
}

KTEST_SUITE(sysctl, KTEST_CASE(int_vectors), KTEST_CASE(int_bounds), KTEST_CASE(jiffies_units),
	    KTEST_CASE(ulong_vectors), KTEST_CASE(writes_at_a_position), KTEST_CASE(strings),
	    KTEST_CASE(large_bitmaps), KTEST_CASE(user_buffer_faults));
