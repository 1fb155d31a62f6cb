// Bounded text buffers: what fits, how overflow is marked, and reading out.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/seq_buf.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/uaccess.h>

static void puts_and_printf_limits(struct ktest *t)
{
	char buf[10];
	struct seq_buf s;

	// Puts needs no room for a NUL: 9 + 1 fill all ten bytes.
	seq_buf_init(&s, buf, sizeof(buf));
	KTEST_EXPECT_EQ(t, seq_buf_puts(&s, "123456789"), 0);
	KTEST_EXPECT_EQ(t, seq_buf_putc(&s, '0'), 0);
	KTEST_EXPECT_EQ(t, s.len, 10);
	KTEST_EXPECT(t, !seq_buf_has_overflowed(&s));
	KTEST_EXPECT_MEMEQ(t, buf, "1234567890", 10);
	KTEST_EXPECT_EQ(t, seq_buf_putc(&s, 'x'), -1);
	KTEST_EXPECT_EQ(t, s.len, 11);
	KTEST_EXPECT(t, seq_buf_has_overflowed(&s));
	KTEST_EXPECT_EQ(t, seq_buf_used(&s), 10);

	// Printf needs room for its NUL: nine characters fit, ten do not.
	seq_buf_init(&s, buf, sizeof(buf));
	KTEST_EXPECT_EQ(t, seq_buf_printf(&s, "%s", "abcdefghi"), 0);
	KTEST_EXPECT_EQ(t, s.len, 9);
	KTEST_EXPECT_STREQ(t, buf, "abcdefghi");
	seq_buf_init(&s, buf, sizeof(buf));
	KTEST_EXPECT_EQ(t, seq_buf_printf(&s, "%d%s", 1, "234567890"), -1);
	KTEST_EXPECT_EQ(t, s.len, s.size + 1);

	// A put that does not fit takes nothing, and every later write fails.
	seq_buf_init(&s, buf, sizeof(buf));
	KTEST_EXPECT_EQ(t, seq_buf_puts(&s, "abc"), 0);
	KTEST_EXPECT_EQ(t, seq_buf_putmem(&s, "12345678", 8), -1);
	KTEST_EXPECT_MEMEQ(t, buf, "abc", 3);
	KTEST_EXPECT_EQ(t, seq_buf_puts(&s, "d"), -1);
	KTEST_EXPECT_EQ(t, seq_buf_printf(&s, "e"), -1);
	KTEST_EXPECT_EQ(t, s.len, 11);
	KTEST_EXPECT_EQ(t, seq_buf_buffer_left(&s), 0);
}

static void hex_groups(struct ktest *t)
{
	char buf[64];
	struct seq_buf s;
	static const u8 data[] = { 1, 2, 3, 4, 5, 6, 7, 8, 9 };

	seq_buf_init(&s, buf, sizeof(buf));
	KTEST_EXPECT_EQ(t, seq_buf_putmem_hex(&s, data, sizeof(data)), 0);
	KTEST_EXPECT_EQ(t, s.len, 20);
	KTEST_EXPECT_MEMEQ(t, buf, "0807060504030201 09 ", 20);

	// The second group does not fit: marked overflowed, -1.
	seq_buf_init(&s, buf, 18);
	KTEST_EXPECT_EQ(t, seq_buf_putmem_hex(&s, data, sizeof(data)), -1);
	KTEST_EXPECT(t, seq_buf_has_overflowed(&s));
	KTEST_EXPECT_MEMEQ(t, buf, "0807060504030201 ", 17);
}

// A stand-in for the user copy: copies up to the fault limit, returns what it could not copy.
static unsigned long copy_limit;
static unsigned long limited_copy(void *to, const void *from, unsigned long n)
{
	unsigned long done = n < copy_limit ? n : copy_limit;

	memcpy(to, from, done);
	copy_limit -= done;
	return n - done;
}

static void reading_out(struct ktest *t)
{
	char buf[10], out[16];
	struct seq_buf s;

	seq_buf_init(&s, buf, sizeof(buf));
	seq_buf_puts(&s, "abcdef");
	copy_limit = ~0UL;
	KTEST_EXPECT_EQ(t, seq_buf_copy_out(&s, out, 0, limited_copy), 0);
	KTEST_EXPECT_EQ(t, seq_buf_copy_out(&s, out, 4, limited_copy), 4);
	KTEST_EXPECT_MEMEQ(t, out, "abcd", 4);
	KTEST_EXPECT_EQ(t, seq_buf_copy_out(&s, out, 16, limited_copy), 2); // goes on where it stopped
	KTEST_EXPECT_MEMEQ(t, out, "ef", 2);
	KTEST_EXPECT_EQ(t, seq_buf_copy_out(&s, out, 16, limited_copy), -EBUSY);

	// A copy that faults part-way counts what got through; one that faults at once is -EFAULT.
	seq_buf_init(&s, buf, sizeof(buf));
	seq_buf_puts(&s, "abcdef");
	copy_limit = 3;
	KTEST_EXPECT_EQ(t, seq_buf_copy_out(&s, out, 16, limited_copy), 3);
	KTEST_EXPECT_EQ(t, seq_buf_copy_out(&s, out, 16, limited_copy), -EFAULT);
	KTEST_EXPECT_EQ(t, s.readpos, 3);
	copy_limit = ~0UL;
	KTEST_EXPECT_EQ(t, seq_buf_copy_out(&s, out, 16, limited_copy), 3);
	KTEST_EXPECT_MEMEQ(t, out, "def", 3);

	// After an overflow only the kept bytes come out, and then the reader hears "nothing left"
	// instead of a zero-length read that looks like success.
	seq_buf_init(&s, buf, sizeof(buf));
	seq_buf_puts(&s, "0123456789");
	seq_buf_puts(&s, "lost");
	KTEST_ASSERT(t, seq_buf_has_overflowed(&s));
	KTEST_EXPECT_EQ(t, seq_buf_copy_out(&s, out, 16, limited_copy), 10);
	KTEST_EXPECT_MEMEQ(t, out, "0123456789", 10);
	KTEST_EXPECT_EQ(t, seq_buf_copy_out(&s, out, 16, limited_copy), -EBUSY);
}

static void empty_buffer_warns(struct ktest *t)
{
	struct seq_buf s;
	char c;

	seq_buf_init(&s, &c, 0);
	KTEST_FAULT_BEGIN(t);
	KTEST_EXPECT_EQ(t, seq_buf_putc(&s, 'x'), -1);
	KTEST_FAULT_END(t);
	KTEST_EXPECT(t, seq_buf_has_overflowed(&s));
}

// Reading out to user memory: a fault that lets nothing through is -EFAULT and leaves readpos;
// after an overflow the kept bytes come out and then -EBUSY, never a zero-length success.
static void to_user(struct ktest *t)
{
	static char out[16];
	char buf[10];
	struct seq_buf s;
	mm_segment_t old = get_fs();

	set_fs(KERNEL_DS);
	seq_buf_init(&s, buf, sizeof(buf));
	seq_buf_puts(&s, "0123456789");
	seq_buf_puts(&s, "lost");
	KTEST_ASSERT(t, seq_buf_has_overflowed(&s));
	KTEST_EXPECT_EQ(t, seq_buf_to_user(&s, (char __user *)0x1000, 4), -EFAULT);
	KTEST_EXPECT_EQ(t, s.readpos, 0);
	KTEST_EXPECT_EQ(t, seq_buf_to_user(&s, ktest_user_ptr(out), 0), 0);
	KTEST_EXPECT_EQ(t, seq_buf_to_user(&s, ktest_user_ptr(out), 4), 4);
	KTEST_EXPECT_MEMEQ(t, out, "0123", 4);
	KTEST_EXPECT_EQ(t, seq_buf_to_user(&s, ktest_user_ptr(out), 16), 6);
	KTEST_EXPECT_MEMEQ(t, out, "456789", 6);
	KTEST_EXPECT_EQ(t, seq_buf_to_user(&s, ktest_user_ptr(out), 16), -EBUSY);

	// A destination above the user limit is refused like a fault.
	seq_buf_init(&s, buf, sizeof(buf));
	seq_buf_puts(&s, "abc");
	set_fs(USER_DS);
	KTEST_EXPECT_EQ(t, seq_buf_to_user(&s, ktest_user_ptr(out), 16), -EFAULT);
	set_fs(old);
}

KTEST_SUITE(seq_buf, KTEST_CASE(puts_and_printf_limits), KTEST_CASE(hex_groups), KTEST_CASE(reading_out),
	    KTEST_CASE(empty_buffer_warns), KTEST_CASE(to_user));
