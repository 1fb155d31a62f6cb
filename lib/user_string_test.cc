// Tests of the user-string readers on kernel buffers under the kernel limit, with faults from the
// page above the edge fixture and limits placed inside the buffers.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/kernel.h>
#include <norvo/string.h>
#include <norvo/uaccess.h>
#include <norvo/ktest_log.h>
#include <asm/uaccess_edge.h>

struct copy_case {
	const char *text; // placed 4-byte aligned plus `off`
	unsigned int off;
	long count;
	long ret;
	unsigned int copied; // bytes of dst written (terminator included when found)
};

static void strncpy_results(struct ktest *t)
{
	static const struct copy_case cases[] = {
		{ "abc", 0, 10, 3, 4 },
		{ "abcdefghij", 0, 4, 4, 4 },   // count reached: not terminated
		{ "abcdefghij", 1, 7, 7, 7 },   // unaligned, count inside a word
		{ "abcdefghij", 3, 20, 10, 11 },
		{ "", 0, 5, 0, 1 },
		{ "abc", 0, 0, 0, 0 },
		{ "abc", 0, -1, 0, 0 },
	};
	static char src[32] __aligned(4);
	char dst[32];
	mm_segment_t old = get_fs();

	set_fs(KERNEL_DS);
	for (const struct copy_case &c : cases) {
		memset(src, 'Q', sizeof(src));
		strcpy(src + c.off, c.text);
		memset(dst, 'z', sizeof(dst));
		KTEST_EXPECT_EQ(t, strncpy_from_user(dst, ktest_user_ptr(src + c.off), c.count), c.ret);
		KTEST_EXPECT_MEMEQ(t, dst, src + c.off, c.copied);
		// Word stores may run past the terminator, never past count.
		if (c.count >= 0)
			KTEST_EXPECT_EQ(t, dst[c.count], 'z');
	}
	set_fs(old);
}

// The limit ends the copy like a fault: -EFAULT unless count bytes were copied first. A source
// at or above the limit is refused before anything is read.
static void strncpy_limits_and_faults(struct ktest *t)
{
	static char src[16] __aligned(4) = "abcdefghij";
	char dst[16];
	mm_segment_t old = get_fs();
	struct uaccess_edge e;

	set_fs(MAKE_MM_SEG((unsigned long)src + 6));
	KTEST_EXPECT_EQ(t, strncpy_from_user(dst, ktest_user_ptr(src), 10), -EFAULT);
	KTEST_EXPECT_EQ(t, strncpy_from_user(dst, ktest_user_ptr(src), 6), 6);
	KTEST_EXPECT_EQ(t, strncpy_from_user(dst, ktest_user_ptr(src + 6), 6), -EFAULT);
	set_fs(USER_DS);
	KTEST_EXPECT_EQ(t, strncpy_from_user(dst, ktest_user_ptr(src), 10), -EFAULT);

	// A string whose zero byte would lie on the missing page: the word loop stops at the edge and
	// the byte loop reports the fault. One that ends just below the edge is fine.
	KTEST_ASSERT(t, uaccess_edge_map(&e));
	set_fs(KERNEL_DS);
	memcpy(e.edge - 6, "abcdef", 6);
	memset(dst, 'z', sizeof(dst));
	KTEST_EXPECT_EQ(t, strncpy_from_user(dst, ktest_user_ptr(e.edge - 6), 10), -EFAULT);
	KTEST_EXPECT_MEMEQ(t, dst, "abcdef", 6);
	KTEST_EXPECT_EQ(t, strncpy_from_user(dst, ktest_user_ptr(e.edge - 6), 6), 6);
	memcpy(e.edge - 5, "abcd", 5);
	KTEST_EXPECT_EQ(t, strncpy_from_user(dst, ktest_user_ptr(e.edge - 5), 10), 4);
	KTEST_EXPECT_STREQ(t, dst, "abcd");
	KTEST_EXPECT_EQ(t, strncpy_from_user(dst, (const char __user *)0x1000, 10), -EFAULT);
	uaccess_edge_unmap(&e);
	set_fs(old);
}

struct len_case {
	const char *text;
	unsigned int off;
	long count;
	long ret;
};

static void strnlen_results(struct ktest *t)
{
	static const struct len_case cases[] = {
		{ "abc", 0, 10, 4 },
		{ "abc", 0, 3, 4 },       // zero byte in the first word read: its true length
		{ "abc", 0, 2, 4 },
		{ "abcdefgh", 0, 4, 5 },  // count + 1
		{ "abcdefgh", 0, 9, 9 },
		{ "abc", 3, 10, 4 },      // the bytes before the start are not part of it
		{ "abcdefgh", 3, 10, 9 },
		{ "abcdefgh", 1, 5, 6 },
		{ "", 2, 1, 1 },
		{ "abc", 0, 0, 0 },
		{ "abc", 0, -5, 0 },
	};
	static char src[32] __aligned(4);
	mm_segment_t old = get_fs();

	set_fs(KERNEL_DS);
	for (const struct len_case &c : cases) {
		// Zero bytes in front of the string must not end it.
		memset(src, 0, sizeof(src));
		strcpy(src + c.off, c.text);
		KTEST_EXPECT_EQ(t, strnlen_user(ktest_user_ptr(src + c.off), c.count), c.ret);
	}
	strcpy(src, "hello");
	KTEST_EXPECT_EQ(t, strlen_user(ktest_user_ptr(src)), 6);
	set_fs(old);
}

static void strnlen_limits_and_faults(struct ktest *t)
{
	static char src[16] __aligned(4) = "abcdefghij";
	mm_segment_t old = get_fs();
	struct uaccess_edge e;

	set_fs(MAKE_MM_SEG((unsigned long)src + 6));
	KTEST_EXPECT_EQ(t, strnlen_user(ktest_user_ptr(src), 20), 0); // the limit ends it before count
	KTEST_EXPECT_EQ(t, strnlen_user(ktest_user_ptr(src), 4), 5);
	KTEST_EXPECT_EQ(t, strnlen_user(ktest_user_ptr(src + 6), 4), 0); // at the limit
	KTEST_EXPECT_EQ(t, strlen_user(ktest_user_ptr(src)), 0);
	set_fs(USER_DS);
	KTEST_EXPECT_EQ(t, strnlen_user(ktest_user_ptr(src), 20), 0);

	KTEST_ASSERT(t, uaccess_edge_map(&e));
	set_fs(KERNEL_DS);
	memcpy(e.edge - 6, "abcdef", 6);
	KTEST_EXPECT_EQ(t, strnlen_user(ktest_user_ptr(e.edge - 6), 100), 0);
	KTEST_EXPECT_EQ(t, strnlen_user(ktest_user_ptr(e.edge - 6), 3), 4);
	memcpy(e.edge - 6, "abcde", 6);
	KTEST_EXPECT_EQ(t, strnlen_user(ktest_user_ptr(e.edge - 6), 100), 6);
	KTEST_EXPECT_EQ(t, strnlen_user((const char __user *)0x1000, 100), 0);
	uaccess_edge_unmap(&e);
	set_fs(old);
}

// The size check's report: the text and a warning report with its trace, and the kernel carries
// on.
static void overflow_warning(struct ktest *t)
{
	struct ktest_log r;

	ktest_log_start(&r);
	KTEST_FAULT_BEGIN(t);
	copy_from_user_overflow();
	KTEST_FAULT_END(t);
	static const char *const wants[] = { "WARNING: CPU: ", "Buffer overflow detected!",
					     "Call Trace:" };
	int counts[3];
	ktest_log_counts(&r, wants, counts, 3);
	for (int k = 0; k < 3; k++)
		KTEST_EXPECT_MSG(t, counts[k] == 1, "\"%s\" %d times", wants[k], counts[k]);
}

KTEST_SUITE(user_string, KTEST_CASE(strncpy_results), KTEST_CASE(strncpy_limits_and_faults),
	    KTEST_CASE(strnlen_results), KTEST_CASE(strnlen_limits_and_faults),
	    KTEST_CASE(overflow_warning));
