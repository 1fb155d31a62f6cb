// Tests of the two-halves formatter: the packed layout byte by byte (padding is never written, so
// a canary shows every alignment gap), dropping of items that do not fit, and that rendering the
// packed arguments gives exactly what vsnprintf gives for the same arguments at every size.
#include <norvo/ktest.h>
#include <norvo/kernel.h>
#include <norvo/err.h>

#define CANARY 0xaa
#define BIN_WORDS 32
#define TEXT_LEN 256

static u32 bin[BIN_WORDS];
static char text[TEXT_LEN];
static char expect_text[TEXT_LEN];

static void fill(void *p, size_t n)
{
	for (size_t i = 0; i < n; i++)
		((u8 *)p)[i] = CANARY;
}

// Not declared __printf: the tables pass invalid conversions on purpose.
static int pack(u32 *buf, size_t words, const char *fmt, ...)
{
	va_list args;
	int n;

	va_start(args, fmt);
	n = vbin_printf(buf, words, fmt, args);
	va_end(args);
	return n;
}

// The bytes of the packed buffer, CANARY standing for a byte that must stay unwritten.
struct packed {
	int words;
	size_t len;
	u8 bytes[24];
};

static void expect_packed(struct ktest *t, int line, const struct packed *want, const char *fmt, va_list args)
{
	va_list ap;
	int words;

	fill(bin, sizeof(bin));
	va_copy(ap, args);
	words = vbin_printf(bin, BIN_WORDS, fmt, ap);
	va_end(ap);
	t->checks++;
	if (words != want->words) {
		ktest_fail(t, __FILE__, line, "\"%s\": %d words, expected %d", fmt, words, want->words);
		return;
	}
	for (size_t i = 0; i < sizeof(bin); i++) {
		const u8 expect = i < want->len ? want->bytes[i] : CANARY;

		if (((u8 *)bin)[i] != expect) {
			ktest_fail(t, __FILE__, line, "\"%s\": byte %zu is %#x, expected %#x", fmt, i,
				   ((u8 *)bin)[i], expect);
			return;
		}
	}
}

static void expect_packed_row(struct ktest *t, int line, const struct packed *want, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	expect_packed(t, line, want, fmt, args);
	va_end(args);
}

#define X CANARY
// One row: the word count, the expected bytes as B(...), then the format and its arguments.
#define EXPECT_PACKED(t, nwords, layout, ...)                                                        \
	do {                                                                                         \
		const struct packed __p = { nwords, sizeof((const u8[]){ 0, layout }) - 1, { layout } }; \
		expect_packed_row(t, __LINE__, &__p, __VA_ARGS__);                                   \
	} while (0)
#define B(...) __VA_ARGS__

static void packing_layout(struct ktest *t)
{
	static const u8 ip[4] = { 10, 0, 0, 1 };
	// An error pointer must not be read as a string any more than NULL.
	const char *err_str = (const char *)ERR_PTR(-22);

	// Literal text, "%%" and invalid conversions take no argument and store nothing.
	EXPECT_PACKED(t, 0, B(), "text only");
	EXPECT_PACKED(t, 1, B(3, 0, 0, 0), "100%% %y %d", 3);

	// 32-bit items at 4-byte alignment whatever precedes them; bytes unaligned.
	EXPECT_PACKED(t, 2, B('A', X, X, X, 5, 0, 0, 0), "%c%d", 'A', 5);
	EXPECT_PACKED(t, 1, B('a', 'b', 'c', X), "%c%c%c", 'a', 'b', 'c');
	EXPECT_PACKED(t, 3, B(0xfb, X, X, X, 1, 0, 0, 0, 0xfe, 0xff, 0xff, 0xff), "%hhd%zu%ld", -5, (size_t)1, -2L);
	EXPECT_PACKED(t, 3, B(2, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 9, 0, 0, 0), "%lu%tx%u", 2UL, (ptrdiff_t)-1, 9U);

	// 16-bit items at 2-byte alignment.
	EXPECT_PACKED(t, 2, B(0xff, X, 0xfe, 0xff, 0xfd, 0xff, 0xff, 0xff), "%hhd%hd%d", -1, -2, -3);
	EXPECT_PACKED(t, 1, B('x', X, 7, 0), "%c%hu", 'x', 7);

	// A 64-bit item: low word first, aligned to 4 only.
	EXPECT_PACKED(t, 3, B('a', X, X, X, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11), "%c%llx", 'a',
		      0x1122334455667788ULL);

	// Strings: their bytes and the NUL, unaligned; unreadable pointers store "(null)".
	EXPECT_PACKED(t, 1, B('a', 'b', 0, 'z'), "%s%c", "ab", 'z');
	EXPECT_PACKED(t, 3, B('(', 'n', 'u', 'l', 'l', ')', 0, X, 1, 0, 0, 0), "%s%d", (const char *)nullptr, 1);
	EXPECT_PACKED(t, 2, B('(', 'n', 'u', 'l', 'l', ')', 0, X), "%s", err_str);
	EXPECT_PACKED(t, 1, B(0, X, X, X), "%s", "");

	// "*" arguments are stored like ints; precision does not shorten the stored string.
	EXPECT_PACKED(t, 3, B(5, 0, 0, 0, 2, 0, 0, 0, 'a', 'b', 'c', 0), "%-*.*s", 5, 2, "abc");
	EXPECT_PACKED(t, 2, B(0xfd, 0xff, 0xff, 0xff, 42, 0, 0, 0), "%*d", -3, 42);

	// Pointers: one aligned word, whatever extension letters follow.
	const u32 ipv = (u32)(unsigned long)ip;
	EXPECT_PACKED(t, 3,
		      B('c', X, X, X, (u8)ipv, (u8)(ipv >> 8), (u8)(ipv >> 16), (u8)(ipv >> 24), 0x10, 0, 0, 0),
		      "%c%pI4h %x", 'c', ip, 0x10);
}

// Every item that ends within the given size is stored, the rest are not, and the count is the
// full need at every size: the caller learns how large the buffer should be.
static void truncation(struct ktest *t)
{
	static const char fmt[] = "%d%hd%c%lld%s";
	// Where each item ends: int, short, char, 64-bit at the next multiple of 4, then "xyz" and NUL.
	static const size_t ends[] = { 4, 6, 7, 16, 20 };
	static u32 ref[BIN_WORDS];

	fill(ref, sizeof(ref));
	KTEST_ASSERT(t, pack(ref, BIN_WORDS, fmt, -1, 2, 'c', 3LL, "xyz") == 5);

	for (size_t words = 0; words <= 5; words++) {
		size_t stored = 0;

		for (size_t end : ends)
			if (end <= words * 4)
				stored = end;
		fill(bin, sizeof(bin));
		KTEST_EXPECT_EQ(t, pack(bin, words, fmt, -1, 2, 'c', 3LL, "xyz"), 5);
		KTEST_EXPECT_MEMEQ(t, bin, ref, stored);
		for (size_t i = stored; i < sizeof(bin); i++) {
			if (((u8 *)bin)[i] != CANARY) {
				ktest_fail(t, __FILE__, __LINE__, "size %zu words: byte %zu written", words, i);
				break;
			}
		}
	}

	// The caller's size is the bound, not the buffer it happens to point into: size 0 with no
	// buffer at all measures.
	KTEST_EXPECT_EQ(t, pack(nullptr, 0, "%s%d", "a long string", 1), 5);
	// A string that would straddle the end is dropped whole, not cut.
	fill(bin, sizeof(bin));
	KTEST_EXPECT_EQ(t, pack(bin, 2, "%d%s", 7, "abcdef"), 3);
	KTEST_EXPECT_EQ(t, bin[0], 7u);
	KTEST_EXPECT_EQ(t, bin[1], 0xaaaaaaaau);
}

// ---- rendering ----------------------------------------------------------------------------------

static void expect_same_va(struct ktest *t, int line, const char *fmt, va_list args)
{
	va_list ap;
	int words, len;

	fill(bin, sizeof(bin));
	va_copy(ap, args);
	words = vbin_printf(bin, BIN_WORDS, fmt, ap);
	va_end(ap);
	if (words > BIN_WORDS) {
		ktest_fail(t, __FILE__, line, "\"%s\": %d words do not fit the test buffer", fmt, words);
		return;
	}
	va_copy(ap, args);
	len = vsnprintf(expect_text, TEXT_LEN, fmt, ap);
	va_end(ap);
	if (len + 2 > TEXT_LEN) {
		ktest_fail(t, __FILE__, line, "\"%s\": output too long for the test buffer", fmt);
		return;
	}

	// At every size from nothing to room to spare: same count, same bytes, nothing past size.
	for (size_t size = 0; size <= (size_t)len + 2; size++) {
		const size_t kept = size ? min(size - 1, (size_t)len) : 0;
		int ret;

		fill(text, TEXT_LEN);
		ret = bstr_printf(text, size, fmt, bin);
		t->checks++;
		if (ret != len) {
			ktest_fail(t, __FILE__, line, "\"%s\" size %zu: returned %d, vsnprintf %d", fmt, size, ret, len);
			return;
		}
		if (size && (ktest_memcmp(text, expect_text, kept) || text[kept] != '\0')) {
			text[TEXT_LEN - 1] = '\0';
			ktest_fail(t, __FILE__, line, "\"%s\" size %zu: \"%s\", vsnprintf \"%s\"", fmt, size, text,
				   expect_text);
			return;
		}
		for (size_t i = size; i < TEXT_LEN; i++) {
			if ((u8)text[i] != CANARY) {
				ktest_fail(t, __FILE__, line, "\"%s\" size %zu: byte %zu written", fmt, size, i);
				return;
			}
		}
	}
}

static void expect_same_row(struct ktest *t, int line, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	expect_same_va(t, line, fmt, args);
	va_end(args);
}

#define EXPECT_SAME(t, ...) expect_same_row(t, __LINE__, __VA_ARGS__)

static void renders_as_vsnprintf(struct ktest *t)
{
	static const u8 ip[4] = { 192, 168, 0, 1 };
	static const u8 mac[6] = { 0, 1, 0x22, 0xab, 0xcd, 0xef };

	EXPECT_SAME(t, "%s %d %c %llx %hd", "abc", -17, 'q', 0xfedcba9876543210ULL, -300);
	EXPECT_SAME(t, "%lld %llu %lld", -1LL, ~0ULL, LLONG_MIN);
	// Narrow types are narrowed when packed and sign-extended or not when read back.
	EXPECT_SAME(t, "%hhd %hhu %hhx %hd %hu %hx", -1, -1, 0x1ff, -2, -2, 0x12345);
	EXPECT_SAME(t, "%ld %lu %lx %d %u %i", LONG_MIN, -1UL, -2L, INT_MIN, -1U, -7);
	EXPECT_SAME(t, "%zd %zu %zx %td %tx", (ssize_t)-5, (size_t)-1, (size_t)0xabc, (ptrdiff_t)-9, (ptrdiff_t)-1);
	EXPECT_SAME(t, "[%5.2s|%-6s|%.0s|%s]", "abcdef", "xy", "gone", (const char *)nullptr);
	EXPECT_SAME(t, "[%3c|%-3c|%c]", 'a', 'b', 'c');
	EXPECT_SAME(t, "[%*d|%-*d|%.*d|%*.*x]", 6, 42, 4, 7, 5, -3, -8, 3, 0xb);
	EXPECT_SAME(t, "[%+d|% d|%05d|%-5d|%#o|%#x|%#X|%o]", 3, 4, -5, 6, 8, 255, 255, 0);
	EXPECT_SAME(t, "%c%c%d%c", 'x', 0, 1234567, 'y');
	EXPECT_SAME(t, "%pI4 %pM %pi4 %*ph|%p", ip, mac, ip, 3, mac, (void *)0xc0ffee);
	EXPECT_SAME(t, "%hhd%lld%hd%s%c%llu", 1, 2LL, 3, "s", 'c', 5ULL);
	EXPECT_SAME(t, "100%% %y %d %", 3);
	EXPECT_SAME(t, "literal only");
}

// The text is taken when packing: a string changed afterwards still renders as it was.
static void strings_copied_when_packed(struct ktest *t)
{
	char name[8] = "before";

	fill(bin, sizeof(bin));
	KTEST_EXPECT_EQ(t, bprintf(bin, BIN_WORDS, "%s=%d", name, 5), 3);
	name[0] = 'X';
	name[1] = '\0';
	fill(text, TEXT_LEN);
	KTEST_EXPECT_EQ(t, bstr_printf(text, TEXT_LEN, "%s=%d", bin), 8);
	KTEST_EXPECT_STREQ(t, text, "before=5");
}

static void oversized_buffer_refused(struct ktest *t)
{
	fill(bin, sizeof(bin));
	KTEST_ASSERT(t, bprintf(bin, BIN_WORDS, "%d", 1) == 1);

	// A negative length converted to size_t is refused with a warning, and nothing is written.
	fill(text, TEXT_LEN);
	KTEST_FAULT_BEGIN(t);
	const int ret = bstr_printf(text, (size_t)INT_MAX + 1, "%d", bin);
	const int ret2 = bstr_printf(text, (size_t)-1, "%d", bin);
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, ret, 0);
	KTEST_EXPECT_EQ(t, ret2, 0);
	KTEST_EXPECT_EQ(t, (u8)text[0], CANARY);

	// INT_MAX itself is a valid size.
	KTEST_EXPECT_EQ(t, bstr_printf(text, INT_MAX, "%d", bin), 1);
	KTEST_EXPECT_STREQ(t, text, "1");
}

KTEST_SUITE(bprintf,
	    KTEST_CASE(packing_layout),
	    KTEST_CASE(truncation),
	    KTEST_CASE(renders_as_vsnprintf),
	    KTEST_CASE(strings_copied_when_packed),
	    KTEST_CASE(oversized_buffer_refused));
