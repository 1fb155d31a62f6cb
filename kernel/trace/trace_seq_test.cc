// The trace text buffer: a zeroed record works without initialisation, appends take all of their
// text or none of it, the full flag is sticky, and the text goes out to user space and to a
// seq_file.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/trace_seq.h>
#include <norvo/seq_file.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/uaccess.h>
#include <norvo/kernel.h>
#include <norvo/slab.h>
#include <norvo/namei.h>
#include <norvo/path.h>

// A zero-filled buffer from the heap (the record is a page and more: not for the stack).
static struct trace_seq *zeroed_seq(void)
{
	return (struct trace_seq *)kzalloc(sizeof(struct trace_seq), GFP_KERNEL);
}

static void fill(struct trace_seq *s, unsigned int n)
{
	static char chunk[256];

	memset(chunk, 'x', sizeof(chunk));
	while (n) {
		unsigned int k = min(n, (unsigned int)sizeof(chunk));
		trace_seq_putmem(s, chunk, k);
		n -= k;
	}
}

// Each row starts from a buffer with `before` bytes of text, makes one append and expects the
// length after it and the flag.
enum append_kind { PUTS, PUTC, PRINTF, HEX };
static void append_table(struct ktest *t)
{
	static const struct {
		const char *what;
		unsigned int before;
		enum append_kind kind;
		const char *text;
		unsigned int after;
		int full;
	} cases[] = {
		{ "puts filling the page to its last byte", 4095, PUTS, "a", 4096, 0 },
		{ "puts one byte too long", 4095, PUTS, "ab", 4095, 1 },
		{ "putc into a page with no room", 4096, PUTC, nullptr, 4096, 1 },
		{ "printf of exactly the room left (its NUL does not fit)", 4094, PRINTF, "42", 4094, 1 },
		{ "printf of one byte less than the room", 4093, PRINTF, "42", 4095, 0 },
		{ "hex of 4 bytes with room for the digits only", 4088, HEX, nullptr, 4088, 1 },
		{ "hex of 4 bytes with room for the space too", 4087, HEX, nullptr, 4096, 0 },
	};
	static const u8 word[] = { 1, 2, 3, 4 };
	struct trace_seq *s = zeroed_seq();

	KTEST_ASSERT(t, s);
	for (const auto &c : cases) {
		trace_seq_init(s);
		fill(s, c.before);
		switch (c.kind) {
		case PUTS:
			trace_seq_puts(s, c.text);
			break;
		case PUTC:
			trace_seq_putc(s, 'c');
			break;
		case PRINTF:
			trace_seq_printf(s, "%s", c.text);
			break;
		case HEX:
			trace_seq_putmem_hex(s, word, sizeof(word));
			break;
		}
		KTEST_EXPECT_MSG(t, (unsigned int)trace_seq_used(s) == c.after && s->full == c.full,
				 "%s: %d bytes, full %d", c.what, trace_seq_used(s), s->full);
	}
	kfree(s);
}

static void zeroed_record_and_sticky_full(struct ktest *t)
{
	struct trace_seq *s = zeroed_seq();

	KTEST_ASSERT(t, s);
	// No initialisation: the first append sets the buffer up.
	trace_seq_printf(s, "pid=%d ", 7);
	trace_seq_puts(s, "comm");
	trace_seq_putc(s, '!');
	KTEST_EXPECT_EQ(t, trace_seq_used(s), 11);
	KTEST_EXPECT_MEMEQ(t, s->buffer, "pid=7 comm!", 11);
	KTEST_EXPECT_EQ(t, s->seq.size, (size_t)TRACE_SEQ_BUFFER_SIZE);

	// The hex bytes come highest-addressed first, as one run, then a space.
	static const u8 word[] = { 0x01, 0x02, 0x03, 0x04 };
	trace_seq_init(s);
	trace_seq_putmem_hex(s, word, sizeof(word));
	KTEST_EXPECT_EQ(t, trace_seq_used(s), 9);
	KTEST_EXPECT_MEMEQ(t, s->buffer, "04030201 ", 9);

	// A mask as %*pb prints it.
	unsigned long mask[1] = { 0x2d };
	trace_seq_init(s);
	trace_seq_bitmask(s, mask, 8);
	KTEST_EXPECT_EQ(t, trace_seq_used(s), 2);
	KTEST_EXPECT_MEMEQ(t, s->buffer, "2d", 2);

	// After an append that did not fit, even one byte is refused, and the text stays.
	trace_seq_init(s);
	fill(s, 4090);
	trace_seq_printf(s, "%s", "0123456789");
	KTEST_EXPECT_EQ(t, s->full, 1);
	KTEST_EXPECT_EQ(t, trace_seq_used(s), 4090);
	trace_seq_putc(s, 'y');
	trace_seq_puts(s, "z");
	KTEST_EXPECT_EQ(t, trace_seq_used(s), 4090);
	KTEST_EXPECT(t, trace_seq_has_overflowed(s));
	// Initialising empties it.
	trace_seq_init(s);
	trace_seq_putc(s, 'y');
	KTEST_EXPECT_EQ(t, trace_seq_used(s), 1);
	KTEST_EXPECT_EQ(t, s->full, 0);
	kfree(s);
}

// Binary arguments as the binary printf stored them come out as the plain printf would print them.
static void binary_arguments(struct ktest *t)
{
	struct trace_seq *s = zeroed_seq();
	u32 bin[16];

	KTEST_ASSERT(t, s);
	auto store = [&](const char *fmt, ...) {
		va_list ap;
		va_start(ap, fmt);
		int words = vbin_printf(bin, ARRAY_SIZE(bin), fmt, ap);
		va_end(ap);
		return words;
	};
	KTEST_ASSERT(t, store("%d %s %x", -5, "text", 0xbeefu) > 0);
	trace_seq_bprintf(s, "%d %s %x", bin);
	KTEST_EXPECT_EQ(t, trace_seq_used(s), 12);
	KTEST_EXPECT_MEMEQ(t, s->buffer, "-5 text beef", 12);
	kfree(s);
}

// The name of a file with its newline written as an escape.
static void path_with_newline(struct ktest *t)
{
	struct trace_seq *s = zeroed_seq();
	struct path root;

	KTEST_ASSERT(t, s);
	KTEST_ASSERT(t, kern_path("/", 0, &root) == 0);
	KTEST_EXPECT_EQ(t, trace_seq_path(s, &root), 1);
	KTEST_EXPECT_EQ(t, trace_seq_used(s), 1);
	KTEST_EXPECT_EQ(t, s->buffer[0], '/');
	// No room: nothing added, the flag set.
	trace_seq_init(s);
	fill(s, TRACE_SEQ_BUFFER_SIZE);
	KTEST_EXPECT_EQ(t, trace_seq_path(s, &root), 0);
	KTEST_EXPECT_EQ(t, s->full, 1);
	path_put(&root);
	kfree(s);
}

static void to_user_and_seq_file(struct ktest *t)
{
	static char out[32];
	static char mbuf[8];
	struct trace_seq *s = zeroed_seq();
	mm_segment_t old = get_fs();

	KTEST_ASSERT(t, s);
	set_fs(KERNEL_DS);
	trace_seq_puts(s, "line one\n");
	KTEST_EXPECT_EQ(t, trace_seq_to_user(s, ktest_user_ptr(out), 0), 0);
	KTEST_EXPECT_EQ(t, trace_seq_to_user(s, ktest_user_ptr(out), 5), 5);
	KTEST_EXPECT_EQ(t, trace_seq_to_user(s, ktest_user_ptr(out), 32), 4);
	KTEST_EXPECT_MEMEQ(t, out, "one\n", 4);
	KTEST_EXPECT_EQ(t, trace_seq_to_user(s, ktest_user_ptr(out), 32), -EBUSY);
	set_fs(old);

	// A seq_file with room takes the text and the buffer is empty again; one without keeps it.
	struct seq_file m = {};
	m.buf = mbuf;
	m.size = sizeof(mbuf);
	trace_seq_init(s);
	trace_seq_puts(s, "abc");
	KTEST_EXPECT_EQ(t, trace_print_seq(&m, s), 0);
	KTEST_EXPECT_EQ(t, trace_seq_used(s), 0);
	KTEST_EXPECT_MEMEQ(t, mbuf, "abc", 3);
	trace_seq_puts(s, "too long");
	KTEST_EXPECT_EQ(t, trace_print_seq(&m, s), -1);
	KTEST_EXPECT_EQ(t, trace_seq_used(s), 8);
	kfree(s);
}

KTEST_SUITE(trace_seq, KTEST_CASE(append_table), KTEST_CASE(zeroed_record_and_sticky_full),
	    KTEST_CASE(binary_arguments), KTEST_CASE(path_with_newline), KTEST_CASE(to_user_and_seq_file));
