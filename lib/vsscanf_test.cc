// Tests of formatted input and the lenient number parsers. Values are preset to a sentinel so a
// conversion that must not store is caught storing, and "%n" at the end of a format shows exactly
// how much input a conversion consumed.
#include <norvo/ktest.h>
#include <norvo/kernel.h>

#define SENTINEL 0x5a5a5a5a
#define CANARY 0xaa

// Not declared __scanf: the tables mix conversions and target types on purpose.
static int scan(const char *buf, const char *fmt, ...)
{
	va_list args;
	int n;

	va_start(args, fmt);
	n = vsscanf(buf, fmt, args);
	va_end(args);
	return n;
}

static void fill(void *p, size_t n)
{
	for (size_t i = 0; i < n; i++)
		((u8 *)p)[i] = CANARY;
}

// One int-sized conversion followed by "%n".
static void integer_conversions(struct ktest *t)
{
	static const struct {
		const char *in, *fmt;
		int ret, val, consumed; // consumed -1: "%n" not reached
	} cases[] = {
		{ "12abc", "%d%n", 1, 12, 2 },
		{ "0x1f", "%i%n", 1, 31, 4 },
		{ "12345", "%3d%n", 1, 123, 3 },
		{ "abc", "%d%n", 0, SENTINEL, -1 },
		{ "-42", "%d%n", 1, -42, 3 },
		{ "   7", "%d%n", 1, 7, 4 },
		// A sign other than "-" is not part of a number, and never for unsigned conversions.
		{ "+5", "%d%n", 0, SENTINEL, -1 },
		{ "-5", "%u%n", 0, SENTINEL, -1 },
		{ "-", "%d%n", 0, SENTINEL, -1 },
		{ "4294967295", "%u%n", 1, -1, 10 },
		{ "017", "%i%n", 1, 15, 3 },
		{ "08", "%i%n", 1, 0, 1 },
		{ "-0x10", "%i%n", 1, -16, 5 },
		{ "0", "%i%n", 1, 0, 1 },
		{ "ff", "%x%n", 1, 255, 2 },
		{ "0xFFz", "%X%n", 1, 255, 4 },
		{ "g1", "%x%n", 0, SENTINEL, -1 },
		{ "777", "%o%n", 1, 511, 3 },
		{ "8", "%o%n", 0, SENTINEL, -1 },
		// A width cuts the number: the dropped digits are divided off in its base and left unread.
		{ "-1234", "%3d%n", 1, -12, 3 },
		{ "0x1234", "%4x%n", 1, 0x12, 4 },
		{ "0x1234", "%4i%n", 1, 0x12, 4 },
		{ "-0777", "%4i%n", 1, -63, 4 },
		{ "12", "%5d%n", 1, 12, 2 },
		// The cut applies to the value read, not to one already wrapped to 32 bits.
		{ "99999999999", "%5u%n", 1, 99999, 5 },
		{ "5", "%0d%n", 0, SENTINEL, -1 },
	};

	for (const auto &c : cases) {
		int val = SENTINEL, consumed = -1;
		const int ret = scan(c.in, c.fmt, &val, &consumed);

		if (ret != c.ret || val != c.val || consumed != c.consumed)
			ktest_fail(t, __FILE__, __LINE__, "\"%s\" with \"%s\": %d, %d, %d; expected %d, %d, %d", c.in,
				   c.fmt, ret, val, consumed, c.ret, c.val, c.consumed);
		t->checks++;
	}
}

// The qualifier decides how many bytes are stored; the bytes beyond stay untouched.
static void stored_sizes(struct ktest *t)
{
	static const struct {
		const char *in, *fmt;
		size_t bytes;
		u64 val; // the stored bytes, little-endian
	} cases[] = {
		{ "-1", "%hhd", 1, 0xff },
		{ "300", "%hhu", 1, 300 & 0xff },
		{ "-2", "%hd", 2, 0xfffe },
		{ "70000", "%hx", 2, 0x0000 },
		{ "70000", "%hu", 2, 70000 & 0xffff },
		{ "-3", "%d", 4, 0xfffffffd },
		{ "4294967296", "%u", 4, 0 },
		{ "-4", "%ld", 4, 0xfffffffc },
		{ "fffffffff", "%lx", 4, 0xffffffff },
		{ "7", "%zu", 4, 7 },
		{ "-7", "%zd", 4, 0xfffffff9 },
		{ "4294967296", "%llu", 8, 1ULL << 32 },
		{ "18446744073709551615", "%llu", 8, ~0ULL },
		{ "-9223372036854775808", "%lld", 8, 1ULL << 63 },
		{ "0x123456789", "%Li", 8, 0x123456789ULL },
		{ "-0x123456789", "%lli", 8, -0x123456789ULL },
	};

	for (const auto &c : cases) {
		u8 out[12];
		u64 got = 0;
		size_t written = 0;

		fill(out, sizeof(out));
		KTEST_EXPECT_EQ(t, scan(c.in, c.fmt, out), 1);
		for (size_t i = 0; i < sizeof(out); i++)
			if (out[i] != CANARY)
				written = i + 1;
		for (size_t i = c.bytes; i-- > 0;)
			got = got << 8 | out[i];
		if (written > c.bytes || got != c.val)
			ktest_fail(t, __FILE__, __LINE__, "\"%s\" with \"%s\": %zu bytes, %#llx; expected %zu, %#llx",
				   c.in, c.fmt, written, (unsigned long long)got, c.bytes, (unsigned long long)c.val);
		t->checks++;
	}
}

static void strings_and_chars(struct ktest *t)
{
	// Each argument is checked for its first len bytes (the text, then its NUL if len says so);
	// the byte after them must be untouched.
	struct stored {
		const char *text;
		size_t len;
	};
	static const struct {
		const char *in, *fmt;
		int ret;
		struct stored first, second;
		int consumed;
	} cases[] = {
		// "%d%s": the first argument is the int, not checked here.
		{ "12abc", "%d%s%n", 2, {}, { "abc", 4 }, 5 },
		{ "  hello world", "%s%n", 1, { "hello", 6 }, {}, 7 },
		{ "abcdef", "%3s%s%n", 2, { "abc", 4 }, { "def", 4 }, 6 },
		{ "ab cd", "%s %s%n", 2, { "ab", 3 }, { "cd", 3 }, 5 },
		{ "ab\tcd", "%s%s%n", 2, { "ab", 3 }, { "cd", 3 }, 5 },
		// Input that is all white space still yields an empty string.
		{ "   ", "%s%n", 1, { "", 1 }, {}, 3 },
		// "%c" copies exactly, white space included, and adds no NUL.
		{ "xyz", "%c%n", 1, { "x", 1 }, {}, 1 },
		{ " xy", "%c%c%n", 2, { " ", 1 }, { "x", 1 }, 2 },
		{ "abcdef", "%3c%n", 1, { "abc", 3 }, {}, 3 },
		{ "ab", "%5c%n", 1, { "ab", 2 }, {}, 2 },
		{ "", "%c%n", 0, { "", 0 }, {}, -1 },
		{ "", "%s%n", 0, { "", 0 }, {}, -1 },
	};

	for (const auto &c : cases) {
		char a[16], b[16];
		int consumed = -1;
		int nconv = 0;

		for (const char *f = c.fmt; *f; f++)
			nconv += f[0] == '%' && f[1] != 'n';
		fill(a, sizeof(a));
		fill(b, sizeof(b));
		// "%n" takes the argument after the last conversion.
		KTEST_EXPECT_EQ(t, scan(c.in, c.fmt, a, nconv == 1 ? (void *)&consumed : (void *)b, &consumed), c.ret);
		KTEST_EXPECT_EQ(t, consumed, c.consumed);
		if (c.first.text) {
			KTEST_EXPECT_MEMEQ(t, a, c.first.text, c.first.len);
			KTEST_EXPECT_EQ(t, (u8)a[c.first.len], CANARY);
		}
		if (c.second.text) {
			KTEST_EXPECT_MEMEQ(t, b, c.second.text, c.second.len);
			KTEST_EXPECT_EQ(t, (u8)b[c.second.len], CANARY);
		} else {
			KTEST_EXPECT_EQ(t, (u8)b[0], CANARY);
		}
	}

	// The wrapper, with types the compiler checks.
	int n = 0;
	char word[8];
	KTEST_EXPECT_EQ(t, sscanf("12abc", "%d%s", &n, word), 2);
	KTEST_EXPECT_EQ(t, n, 12);
	KTEST_EXPECT_STREQ(t, word, "abc");
}

// Formats of several int conversions: literals, white space, skipped fields, where scanning stops.
static void matching_and_stops(struct ktest *t)
{
	static const struct {
		const char *in, *fmt;
		int ret;
		int v[3];
	} cases[] = {
		{ "1 2 3", "%d %d %d", 3, { 1, 2, 3 } },
		{ "1   \n 2", "%d %d", 2, { 1, 2 , SENTINEL } },
		{ "1 2", "%d%d", 2, { 1, 2, SENTINEL } },
		{ "12", "%d %d", 1, { 12, SENTINEL, SENTINEL } },
		{ "a=1,b=2", "a=%d,b=%d", 2, { 1, 2, SENTINEL } },
		{ "a=1;b=2", "a=%d,b=%d", 1, { 1, SENTINEL, SENTINEL } },
		{ "x1", "a%d", 0, { SENTINEL, SENTINEL, SENTINEL } },
		{ "1", "%dx", 1, { 1, SENTINEL, SENTINEL } },
		// Skipped fields are neither stored nor counted.
		{ "1 2 3", "%d %*d %d", 2, { 1, 3, SENTINEL } },
		{ "1x 2", "%*d%d", 1, { 2, SENTINEL, SENTINEL } },
		{ "1 abc 2", "%d %*s %d", 2, { 1, 2, SENTINEL } },
		{ "", "%*d%d", 0, { SENTINEL, SENTINEL, SENTINEL } },
		{ "", "%d", 0, { SENTINEL, SENTINEL, SENTINEL } },
		{ "5%6", "%d%%%d", 2, { 5, 6, SENTINEL } },
		{ "5x6", "%d%%%d", 1, { 5, SENTINEL, SENTINEL } },
		// Conversions the scanner does not know end it.
		{ "1 2", "%d %f %d", 1, { 1, SENTINEL, SENTINEL } },
		{ "1 2", "%d %q %d", 1, { 1, SENTINEL, SENTINEL } },
		{ "1 z", "%d %d", 1, { 1, SENTINEL, SENTINEL } },
		{ "7", "%d%", 1, { 7, SENTINEL, SENTINEL } },
	};

	for (const auto &c : cases) {
		int v[3] = { SENTINEL, SENTINEL, SENTINEL };
		const int ret = scan(c.in, c.fmt, &v[0], &v[1], &v[2]);

		if (ret != c.ret || v[0] != c.v[0] || v[1] != c.v[1] || v[2] != c.v[2])
			ktest_fail(t, __FILE__, __LINE__, "\"%s\" with \"%s\": %d (%d %d %d); expected %d (%d %d %d)",
				   c.in, c.fmt, ret, v[0], v[1], v[2], c.ret, c.v[0], c.v[1], c.v[2]);
		t->checks++;
	}

	// "%n" counts what was consumed, is not itself counted, and works on exhausted input.
	int a = SENTINEL, n1 = -1, n2 = -1;
	KTEST_EXPECT_EQ(t, scan("ab  12", "ab %n%d%n", &n1, &a, &n2), 1);
	KTEST_EXPECT_EQ(t, n1, 4);
	KTEST_EXPECT_EQ(t, a, 12);
	KTEST_EXPECT_EQ(t, n2, 6);
	n1 = -1;
	KTEST_EXPECT_EQ(t, scan("", "%n", &n1), 0);
	KTEST_EXPECT_EQ(t, n1, 0);
}

// ---- simple_strto* and num_to_str ---------------------------------------------------------------

enum strto_kind { ULL, UL, LL, L };

static void simple_strto(struct ktest *t)
{
	static const struct {
		const char *in;
		unsigned int base;
		enum strto_kind kind;
		u64 val;
		int end;
	} cases[] = {
		{ "0x10", 0, UL, 16, 4 },
		{ "0X1aZ", 0, ULL, 26, 4 },
		{ "0x1A", 16, UL, 26, 4 },
		{ "1A", 16, UL, 26, 2 },
		{ "0xg", 0, UL, 0, 1 },
		{ "012", 0, UL, 10, 3 },
		{ "089", 0, UL, 0, 1 },
		{ "89", 0, UL, 89, 2 },
		{ "0x12", 10, UL, 0, 1 },
		{ "777", 8, UL, 511, 3 },
		{ "8", 8, UL, 0, 0 },
		{ "101102", 2, UL, 22, 5 },
		{ "123abc", 10, UL, 123, 3 },
		{ " 12", 10, UL, 0, 0 },
		{ "", 10, UL, 0, 0 },
		// No overflow detection: the value wraps and every digit is consumed.
		{ "99999999999", 10, UL, 99999999999ULL & 0xffffffff, 11 },
		{ "99999999999", 10, ULL, 99999999999ULL, 11 },
		{ "18446744073709551617", 10, ULL, 1, 20 },
		{ "4294967295", 10, L, (u64)-1L, 10 },
		{ "-5", 10, L, (u64)-5L, 2 },
		{ "-0x10", 0, LL, (u64)-16LL, 5 },
		{ "-9223372036854775808", 10, LL, 1ULL << 63, 20 },
		{ "-4294967295", 10, L, 1, 11 },
		// The sign is recognised only directly at the start.
		{ " -5", 10, L, 0, 0 },
		{ "+5", 10, L, 0, 0 },
		{ "-5", 10, UL, 0, 0 },
	};

	for (const auto &c : cases) {
		char *end = nullptr;
		u64 val;

		switch (c.kind) {
		case ULL:
			val = simple_strtoull(c.in, &end, c.base);
			break;
		case UL:
			val = simple_strtoul(c.in, &end, c.base);
			break;
		case LL:
			val = simple_strtoll(c.in, &end, c.base);
			break;
		default:
			val = (u64)(s64)simple_strtol(c.in, &end, c.base);
			break;
		}
		if (val != c.val || end != c.in + c.end)
			ktest_fail(t, __FILE__, __LINE__, "\"%s\" base %u kind %d: %#llx end %d; expected %#llx end %d",
				   c.in, c.base, c.kind, (unsigned long long)val, end ? (int)(end - c.in) : -1,
				   (unsigned long long)c.val, c.end);
		t->checks++;
	}

	// The end pointer is optional.
	KTEST_EXPECT_EQ(t, simple_strtoul("42", nullptr, 10), 42u);
	KTEST_EXPECT_EQ(t, simple_strtol("-42", nullptr, 10), -42);
}

static void num_to_str_fits(struct ktest *t)
{
	static const struct {
		u64 num;
		int size;
		const char *digits; // empty: nothing fits
	} cases[] = {
		{ 123, 2, "" },
		{ 123, 3, "123" },
		{ 123, 10, "123" },
		{ 0, 1, "0" },
		{ 0, 0, "" },
		{ 7, -1, "" },
		{ 1000000, 7, "1000000" },
		{ 4294967296ULL, 10, "4294967296" },
		{ ~0ULL, 20, "18446744073709551615" },
		{ ~0ULL, 19, "" },
	};

	for (const auto &c : cases) {
		char buf[24];
		int len = 0;

		while (c.digits[len])
			len++;
		fill(buf, sizeof(buf));
		KTEST_EXPECT_EQ(t, num_to_str(buf, c.size, c.num), len);
		KTEST_EXPECT_MEMEQ(t, buf, c.digits, len);
		// No NUL, and nothing at all when the digits do not fit.
		KTEST_EXPECT_EQ(t, (u8)buf[len], CANARY);
	}
}

KTEST_SUITE(vsscanf,
	    KTEST_CASE(integer_conversions),
	    KTEST_CASE(stored_sizes),
	    KTEST_CASE(strings_and_chars),
	    KTEST_CASE(matching_and_stops),
	    KTEST_CASE(simple_strto),
	    KTEST_CASE(num_to_str_fits));
