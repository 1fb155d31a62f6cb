// Tests of the printf family. Every expected text is checked at every buffer size from 0 to
// beyond its length, so each conversion is also checked for truncation, the terminating NUL, the
// would-be length it returns and that nothing is stored past the given size.
#include <norvo/ktest.h>
#include <norvo/string_helpers.h>
#include <norvo/kernel.h>
#include <norvo/err.h>
#include <norvo/ioport.h>
#include <norvo/sched.h>
#include <norvo/cred.h>
#include <norvo/capability.h>
#include <norvo/kthread.h>
#include <norvo/completion.h>
#include <norvo/irq_work.h>
#include "vsprintf.h"


// Checks formatted text, return values and decoded fields against tables and single calls. A row
// usually goes through EXPECT_FMT into expect_fmt and expect_va, which formats it again and again
// into the shared buffer out; tests that need an odd size, a zero byte or a single decoding step
// call the functions directly. The pointer-hiding tests change the global kptr_restrict and put
// the saved value back at their end. Both out and kptr_restrict are shared without a lock, so two
// of these tests running at once would spoil each other's results.
#define OUT_LEN 512
// Must stay below 0x80: out is plain char and is compared with this value without a cast. Where
// char is signed, a byte such as 0xaa would read back as a negative number and never compare
// equal.
#define CANARY 0x5a

static char out[OUT_LEN];

// Counts up to the first NUL, so an expected text cannot itself contain a zero byte. That is why
// the output of "%c" with 0 is checked byte by byte in family_return_values and not through
// expect_va.
static size_t test_strlen(const char *s)
{
	size_t n = 0;
	while (s[n])
		n++;
	return n;
}

// The byte is a parameter because the tests also build NUL-filled buffers and runs of digits with
// it. A count of 0 writes nothing, which long_long_conversions needs for one-digit numbers.
static void fill(char *p, size_t n, char c)
{
	for (size_t i = 0; i < n; i++)
		p[i] = c;
}

// Formats the same arguments at each size from 0 to two more than the length, first with vsnprintf
// and then with vscnprintf. For "hello" that is sizes 0 to 7. The first mismatch ends the row, so
// one bad row gives one report.
static void expect_va(struct ktest *t, int line, const char *expect, const char *fmt, va_list args)
{
	const size_t len = test_strlen(expect);

	// The largest size tried is len + 2, and at least one canary byte must remain behind it for
	// the overrun check. With 512 bytes the longest text that can be tested is therefore 509
	// characters.
	if (len + 3 > OUT_LEN) {
		ktest_fail(t, __FILE__, line, "expected text too long for the test buffer");
		return;
	}
	for (size_t size = 0; size <= len + 2; size++) {
		// The number of characters expected before the NUL. For "hello", size 4 keeps 3 and size 7
		// keeps min(6, 5) = 5. Size 0 needs its own branch because size - 1 would wrap to the
		// largest size_t and give 5.
		const size_t kept = size ? min(size - 1, len) : 0;
		va_list ap;
		int ret;

		// Refilled for each size: otherwise the text left by the previous, smaller size could hide
		// characters that this call failed to store, and a longer earlier row would look like an
		// overrun.
		fill(out, OUT_LEN, CANARY);
		// A va_list is used up by the call it is passed to, so each call gets its own copy and
		// args stays at the first argument for the next one. A three-letter text already needs
		// twelve passes over the arguments.
		va_copy(ap, args);
		ret = vsnprintf(out, size, fmt, ap);
		va_end(ap);
		t->checks++;
		// vsnprintf returns the length of the whole text whatever the size, so the expected value
		// is len in each round. The cast is harmless because len was limited above.
		if (ret != (int)len) {
			ktest_fail(t, __FILE__, line, "\"%s\" size %zu: returned %d, expected %zu", fmt, size, ret, len);
			return;
		}
		// At size 0 there is neither text nor terminator to look at, and only the canary loop
		// below applies. Otherwise kept is less than size, so out[kept] lies inside the space the
		// formatter was given.
		if (size && (ktest_memcmp(out, expect, kept) || out[kept] != '\0')) {
			// The missing terminator may be the very failure being reported, so one is forced at
			// the end of the buffer to bound the "%s" of the message. The function returns right
			// afterwards, so the changed byte disturbs no later check.
			out[OUT_LEN - 1] = '\0';
			ktest_fail(t, __FILE__, line, "\"%s\" size %zu: got \"%s\", expected \"%s\"", fmt, size, out,
				   expect);
			return;
		}
		// For size 0 this loop covers the whole buffer, which proves that nothing at all was
		// stored.
		for (size_t i = size; i < OUT_LEN; i++) {
			if (out[i] != CANARY) {
				ktest_fail(t, __FILE__, line, "\"%s\" size %zu: byte %zu written", fmt, size, i);
				return;
			}
		}

		// Only the return value is checked here, so out is not refilled. It must be the number of
		// characters stored without the NUL: 3 for "hello" at size 4, and 0 at sizes 0 and 1.
		va_copy(ap, args);
		ret = vscnprintf(out, size, fmt, ap);
		va_end(ap);
		t->checks++;
		if (ret != (int)kept) {
			ktest_fail(t, __FILE__, line, "\"%s\" size %zu: vscnprintf returned %d, expected %zu", fmt,
				   size, ret, kept);
			return;
		}
	}
}

// Turns the variable arguments into a va_list for expect_va. The line is the one where EXPECT_FMT
// stands, so all rows of a table loop report the same line and the quoted format in the message is
// what tells them apart.
static void expect_fmt(struct ktest *t, int line, const char *expect, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	expect_va(t, line, expect, fmt, args);
	va_end(args);
}

// One row of a table: the expected text, the format, then its arguments.
#define EXPECT_FMT(t, expect, ...) expect_fmt(t, __LINE__, expect, __VA_ARGS__)

// ---- the family and truncation ------------------------------------------------------------------

static void family_return_values(struct ktest *t)
{
	char buf[8];
	// Both functions see the same sizes but return different things: snprintf gives the full
	// length 5 each time, scnprintf what fitted. A null stored text marks the size at which the
	// buffer must stay untouched.
	static const struct {
		size_t size;
		int snprintf_ret, scnprintf_ret;
		const char *stored;
	} cases[] = {
		{ 0, 5, 0, nullptr }, { 1, 5, 0, "" },	     { 4, 5, 3, "hel" },
		{ 5, 5, 4, "hell" },  { 6, 5, 5, "hello" }, { 8, 5, 5, "hello" },
	};

	for (const auto &c : cases) {
		fill(buf, sizeof(buf), CANARY);
		KTEST_EXPECT_EQ(t, snprintf(buf, c.size, "%s", "hello"), c.snprintf_ret);
		// With size 0 the buffer holds eight canaries and no NUL, so comparing it as a string
		// would run off its end. The first byte is checked instead.
		if (c.stored)
			KTEST_EXPECT_STREQ(t, buf, c.stored);
		else
			KTEST_EXPECT_EQ(t, buf[0], CANARY);
		fill(buf, sizeof(buf), CANARY);
		KTEST_EXPECT_EQ(t, scnprintf(buf, c.size, "%s", "hello"), c.scnprintf_ret);
		if (c.stored)
			KTEST_EXPECT_STREQ(t, buf, c.stored);
	}

	// Size 0 touches nothing, so a NULL buffer is a way to measure.
	KTEST_EXPECT_EQ(t, snprintf(nullptr, 0, "%d-%s", 123, "ab"), 6);
	// scnprintf counts stored characters only, so it returns 0 here although the text has three,
	// and it cannot be used to measure.
	KTEST_EXPECT_EQ(t, scnprintf(nullptr, 0, "%d", 123), 0);

	fill(out, OUT_LEN, CANARY);
	KTEST_EXPECT_EQ(t, sprintf(out, "%s=%d", "x", -7), 4);
	KTEST_EXPECT_STREQ(t, out, "x=-7");

	// A width far beyond the buffer is counted in full but stored only up to the end.
	fill(out, OUT_LEN, CANARY);
	// 1000 columns, the bar and four letters make 1005. The digit would land at index 999, so with
	// size 16 the bytes 0 to 14 are all padding and byte 15 is the terminator.
	KTEST_EXPECT_EQ(t, snprintf(out, 16, "%1000d|%s", 1, "tail"), 1005);
	KTEST_EXPECT_EQ(t, out[14], ' ');
	KTEST_EXPECT_EQ(t, out[15], '\0');
	KTEST_EXPECT_EQ(t, out[16], CANARY);

	// "%c" of a NUL stores the byte and counts it.
	fill(out, OUT_LEN, CANARY);
	KTEST_EXPECT_EQ(t, snprintf(out, 8, "a%cb", 0), 3);
	// A string comparison would stop at this embedded zero and miss the rest, so the bytes are
	// checked one at a time.
	KTEST_EXPECT_EQ(t, out[1], '\0');
	KTEST_EXPECT_EQ(t, out[2], 'b');
	KTEST_EXPECT_EQ(t, out[3], '\0');
}

// Passes the size on unchanged, which lets a test give sizes far larger than the real buffer.
// expect_va never goes beyond the buffer it owns.
static int call_vsnprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	int n;

	va_start(args, fmt);
	n = vsnprintf(buf, size, fmt, args);
	va_end(args);
	return n;
}

// vsprintf takes no size, so the caller must supply a buffer that holds the whole text and its
// NUL.
static int call_vsprintf(char *buf, const char *fmt, ...)
{
	va_list args;
	int n;

	va_start(args, fmt);
	n = vsprintf(buf, fmt, args);
	va_end(args);
	return n;
}

static void oversized_buffer_refused(struct ktest *t)
{
	fill(out, OUT_LEN, CANARY);
	KTEST_EXPECT_EQ(t, call_vsprintf(out, "%d%s", 12, "ab"), 4);
	KTEST_EXPECT_STREQ(t, out, "12ab");

	// A negative length converted to size_t is refused with a warning, and nothing is written.
	fill(out, OUT_LEN, CANARY);
	// The results are kept in locals and judged after the closing macro, so only the two calls
	// that are meant to warn stand inside the bracket.
	KTEST_FAULT_BEGIN(t);
	// The cast comes before the addition because INT_MAX + 1 in int arithmetic would overflow.
	// This is the smallest size above INT_MAX, and the next call uses the largest size_t, so both
	// ends of the refused range are tried.
	const int ret = call_vsnprintf(out, (size_t)INT_MAX + 1, "abc");
	const int ret2 = call_vsnprintf(out, (size_t)-1, "abc");
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, ret, 0);
	KTEST_EXPECT_EQ(t, ret2, 0);
	KTEST_EXPECT_EQ(t, out[0], CANARY);
}

// ---- decoding -----------------------------------------------------------------------------------

static void decode_one_conversion(struct ktest *t)
{
	// consumed is how far one call advances. "abc%d" stops after the 3 literal characters, and
	// "%pI4" stops after 2, leaving the extension letters unread. An invalid conversion stops
	// before the unknown letter: "%5y" takes 2, and the "y" is then printed as ordinary text, as
	// the "%y5" rows of int_conversions show.
	static const struct {
		const char *fmt;
		int consumed;
		u8 type, flags, qualifier;
		// -1 means that none was given, which differs from an explicit 0 as in "%.0s". In 16 bits
		// 70000 becomes 4464, and a precision of 40000 becomes -25536, which is negative and so
		// ends up as 0.
		s16 width, precision;
	} cases[] = {
		{ "abc%d", 3, FORMAT_TYPE_NONE, 0, 0, 0, 0 },
		{ "%d", 2, FORMAT_TYPE_INT, FMT_SIGNED, FMT_QUALIFIER_NONE, -1, -1 },
		{ "%-+ #012.5lx", 12, FORMAT_TYPE_ULONG, FMT_LEFT | FMT_PLUS | FMT_SPACE | FMT_ALT | FMT_ZEROPAD | FMT_LOWER,
		  'l', 12, 5 },
		{ "%hhd", 4, FORMAT_TYPE_BYTE, FMT_SIGNED, 'H', -1, -1 },
		{ "%hu", 3, FORMAT_TYPE_USHORT, 0, 'h', -1, -1 },
		{ "%lli", 4, FORMAT_TYPE_LONG_LONG, FMT_SIGNED, 'L', -1, -1 },
		{ "%Lu", 3, FORMAT_TYPE_LONG_LONG, 0, 'L', -1, -1 },
		{ "%ld", 3, FORMAT_TYPE_LONG, FMT_SIGNED, 'l', -1, -1 },
		{ "%zu", 3, FORMAT_TYPE_SIZE_T, 0, 'z', -1, -1 },
		{ "%Zd", 3, FORMAT_TYPE_SIZE_T, FMT_SIGNED, 'Z', -1, -1 },
		{ "%tx", 3, FORMAT_TYPE_PTRDIFF, FMT_LOWER, 't', -1, -1 },
		{ "%o", 2, FORMAT_TYPE_UINT, 0, FMT_QUALIFIER_NONE, -1, -1 },
		{ "%5.c", 4, FORMAT_TYPE_CHAR, 0, FMT_QUALIFIER_NONE, 5, -1 },
		{ "%.0s", 4, FORMAT_TYPE_STR, 0, FMT_QUALIFIER_NONE, -1, 0 },
		{ "%pI4", 2, FORMAT_TYPE_PTR, 0, FMT_QUALIFIER_NONE, -1, -1 },
		{ "%%", 2, FORMAT_TYPE_PERCENT_CHAR, 0, FMT_QUALIFIER_NONE, -1, -1 },
		{ "%jd", 1, FORMAT_TYPE_INVALID, 0, FMT_QUALIFIER_NONE, -1, -1 },
		{ "%5y", 2, FORMAT_TYPE_INVALID, 0, FMT_QUALIFIER_NONE, 5, -1 },
		{ "%", 1, FORMAT_TYPE_INVALID, 0, FMT_QUALIFIER_NONE, -1, -1 },
		{ "%*d", 2, FORMAT_TYPE_WIDTH, 0, 0, -1, 0 },
		// Widths are kept in 16 bits without an overflow check.
		{ "%70000d", 7, FORMAT_TYPE_INT, FMT_SIGNED, FMT_QUALIFIER_NONE, 70000 - 65536, -1 },
		{ "%.40000d", 8, FORMAT_TYPE_INT, FMT_SIGNED, FMT_QUALIFIER_NONE, -1, 0 },
	};

	for (const auto &c : cases) {
		// A spec carries state from one call to the next, as the "*" steps below show, so each row
		// needs a freshly zeroed one. A leftover type could make the decoder resume in the middle
		// of a conversion.
		struct printf_spec spec = {};
		const int consumed = format_decode(c.fmt, &spec);
		KTEST_EXPECT_EQ(t, consumed, c.consumed);
		KTEST_EXPECT_EQ(t, spec.type, c.type);
		// For literal text and for a width still to be fetched, only the type and the consumed
		// count are compared. The other columns of those rows are not read.
		if (c.type == FORMAT_TYPE_NONE || c.type == FORMAT_TYPE_WIDTH)
			continue;
		KTEST_EXPECT_EQ(t, spec.flags, c.flags);
		KTEST_EXPECT_EQ(t, spec.qualifier, c.qualifier);
		KTEST_EXPECT_EQ(t, spec.field_width, c.width);
		KTEST_EXPECT_EQ(t, spec.precision, c.precision);
		// The base is checked only for types from FORMAT_TYPE_LONG_LONG upwards, so the test
		// depends on the order of the type values. The expected base is derived from the row:
		// FMT_LOWER gives 16, a last consumed letter "o" gives 8, and anything else 10.
		if (c.type >= FORMAT_TYPE_LONG_LONG)
			KTEST_EXPECT_EQ(t, spec.base, c.flags & FMT_LOWER ? 16 : (c.fmt[consumed - 1] == 'o' ? 8 : 10));
	}

	// A "*" hands the width back to the caller; a negative one turns into left justification,
	// and a negative "*" precision becomes 0 rather than absent.
	struct printf_spec spec = {};
	// Decoded in three steps that share one spec: "%-*" takes 3 characters, ".*" takes 2 and "hd"
	// takes 2, which gives the total of 7 checked at the end.
	const char *fmt = "%-*.*hd";
	int n = format_decode(fmt, &spec);
	KTEST_EXPECT_EQ(t, spec.type, FORMAT_TYPE_WIDTH);
	// The test plays the caller's part and stores the fetched argument in the spec. The following
	// format_decode call is what turns -7 into width 7, so the field is checked only after that
	// call.
	spec.field_width = -7;
	n += format_decode(fmt + n, &spec);
	KTEST_EXPECT_EQ(t, spec.type, FORMAT_TYPE_PRECISION);
	KTEST_EXPECT_EQ(t, spec.field_width, 7);
	KTEST_EXPECT_EQ(t, spec.flags, FMT_LEFT);
	// The same handover for the precision: -3 is stored raw, and the last call changes it to 0
	// while decoding "hd".
	spec.precision = -3;
	n += format_decode(fmt + n, &spec);
	KTEST_EXPECT_EQ(t, n, 7);
	KTEST_EXPECT_EQ(t, spec.type, FORMAT_TYPE_SHORT);
	KTEST_EXPECT_EQ(t, spec.precision, 0);
}

// ---- integers -----------------------------------------------------------------------------------

static void int_conversions(struct ktest *t)
{
	// One int serves the "l" rows too because int and long are both 32 bits wide here. Narrowing
	// keeps the low bits: 0x12345 as "%hu" is 0x2345, or 9029. Some results differ from ISO C on
	// purpose of the table: "%08.3d" still pads with zeros, "%.0d" of 0 prints a digit, and "%#x"
	// of 0 keeps its prefix.
	static const struct {
		const char *fmt;
		int v;
		const char *expect;
	} cases[] = {
		{ "%d", 0, "0" },
		{ "%d", INT_MAX, "2147483647" },
		{ "%d", INT_MIN, "-2147483648" },
		{ "%i", -5, "-5" },
		{ "%u", -1, "4294967295" },
		{ "%u", 10000, "10000" },
		{ "%x", -1, "ffffffff" },
		{ "%X", 0xabc, "ABC" },
		{ "%o", 8, "10" },
		{ "%o", -1, "37777777777" },
		// flags and width
		{ "%-5d|", 42, "42   |" },
		{ "%5d", 42, "   42" },
		{ "%05d", -42, "-0042" },
		{ "%-05d|", -42, "-42  |" },
		{ "%+d", 0, "+0" },
		{ "%+d", -3, "-3" },
		{ "% d", 7, " 7" },
		{ "%+ d", 7, "+7" },
		{ "% 5d", -7, "   -7" },
		{ "%+u", 7, "7" },
		{ "%2d", 100, "100" },
		{ "%#o", 8, "010" },
		{ "%#o", 0, "0" },
		{ "%#5o", 8, "  010" },
		{ "%#x", 255, "0xff" },
		{ "%#X", 255, "0XFF" },
		{ "%#08x", 1, "0x000001" },
		{ "%#x", 0, "0x0" },
		{ "%#d", 5, "5" },
		{ "%-#8x|", 255, "0xff    |" },
		// precision
		{ "%.0d", 0, "0" },
		{ "%.d", 0, "0" },
		{ "%.5d", -42, "-00042" },
		{ "%8.5d", 42, "   00042" },
		{ "%-8.3x|", 10, "00a     |" },
		{ "%08.3d", 5, "00000005" },
		{ "%#.4x", 0x1f, "0x001f" },
		// qualifiers narrow the argument
		{ "%hhd", 255, "-1" },
		{ "%hhd", 0x17f, "127" },
		{ "%hhu", 0x107, "7" },
		{ "%hhx", -1, "ff" },
		{ "%hd", 0x18000, "-32768" },
		{ "%hu", 0x12345, "9029" },
		{ "%hx", -1, "ffff" },
		{ "%ld", INT_MIN, "-2147483648" },
		{ "%lu", -1, "4294967295" },
		{ "%lx", -2, "fffffffe" },
		// unknown conversions print literally and consume no argument
		{ "%y%d", 5, "%y5" },
		{ "%5y%d", 5, "%y5" },
		{ "%jd%d", 5, "%jd5" },
		{ "%qd%d", 5, "%qd5" },
		{ "%d%%", 5, "5%" },
		{ "%d%", 5, "5%" },
		{ "%d%-%", 5, "5%" },
		// %c
		{ "%c", 'A', "A" },
		{ "%3c", 'A', "  A" },
		{ "%-3c|", 'A', "A  |" },
		{ "%c", 0x141, "A" },
	};

	for (const auto &c : cases)
		EXPECT_FMT(t, c.expect, c.fmt, c.v);
}

static void long_long_conversions(struct ktest *t)
{
	// v is signed, so values above LLONG_MAX are written as unsigned constants and cast; "%llu"
	// then prints the same 64 bits as unsigned. The rows include both sides of 2^32 and of 2^48
	// (281474976710656). In the "%025lld" row the sign takes one of the 25 columns, leaving eleven
	// zeros before the thirteen digits.
	static const struct {
		const char *fmt;
		long long v;
		const char *expect;
	} cases[] = {
		{ "%lld", -1, "-1" },
		{ "%lld", LLONG_MIN, "-9223372036854775808" },
		{ "%lld", LLONG_MAX, "9223372036854775807" },
		{ "%llu", -1, "18446744073709551615" },
		{ "%Lu", -1, "18446744073709551615" },
		{ "%llx", 0x123456789abcdef0LL, "123456789abcdef0" },
		{ "%llX", 0x123456789abcdef0LL, "123456789ABCDEF0" },
		{ "%llo", -1, "1777777777777777777777" },
		{ "%#llx", 1LL << 40, "0x10000000000" },
		{ "%+lld", 1LL << 40, "+1099511627776" },
		{ "%025lld", -(1LL << 40), "-000000000001099511627776" },
		// the decimal writer's boundaries: pairs, its 10^8 split and 16-bit regrouping
		{ "%llu", 9, "9" },
		{ "%llu", 10, "10" },
		{ "%llu", 99, "99" },
		{ "%llu", 100, "100" },
		{ "%llu", 99999999, "99999999" },
		{ "%llu", 100000000, "100000000" },
		{ "%llu", 4294967295LL, "4294967295" },
		{ "%llu", 4294967296LL, "4294967296" },
		{ "%llu", 1000000000000LL, "1000000000000" },
		{ "%llu", 10000000000000001LL, "10000000000000001" },
		{ "%llu", 281474976710655LL, "281474976710655" },
		{ "%llu", 281474976710656LL, "281474976710656" },
		{ "%llu", 1000000000000000000LL, "1000000000000000000" },
		{ "%llu", (long long)10000000000000000000ULL, "10000000000000000000" },
		{ "%llu", (long long)12345678901234567890ULL, "12345678901234567890" },
		{ "%llu", (long long)18446744073709551606ULL, "18446744073709551606" },
	};

	for (const auto &c : cases)
		EXPECT_FMT(t, c.expect, c.fmt, c.v);

	// Every power of ten, and its neighbours, through the whole 64-bit range.
	char expect[24];
	// Unsigned because the last value, 10^19, is above LLONG_MAX but still fits in 64 unsigned
	// bits.
	unsigned long long p = 1;
	for (int digits = 1; digits <= 20; digits++) {
		// Zeroing the whole array first supplies the terminator for any length. The longest text
		// has 20 digits, so 24 bytes are enough.
		fill(expect, sizeof(expect), 0);
		expect[0] = '1';
		fill(expect + 1, digits - 1, '0');
		EXPECT_FMT(t, expect, "%llu", p);
		// Turns the power of ten into the number below it: for three digits "100" becomes two
		// nines and a NUL at index 2, "99".
		fill(expect, digits - 1, '9');
		expect[digits - 1] = '\0';
		// With one digit the number below is 0, but the text built above would be empty, so that
		// round is skipped.
		if (digits > 1)
			EXPECT_FMT(t, expect, "%llu", p - 1);
		// No step follows the twentieth digit, since 10^20 does not fit in 64 bits.
		if (digits < 20)
			p *= 10;
	}
}

static void size_and_star_arguments(struct ktest *t)
{
	// Each argument is cast to the type its conversion reads, because variable arguments are not
	// converted to match the format.
	EXPECT_FMT(t, "4294967295", "%zu", (size_t)-1);
	EXPECT_FMT(t, "-1", "%zd", (ssize_t)-1);
	EXPECT_FMT(t, "ffffffff", "%Zx", (size_t)-1);
	EXPECT_FMT(t, "-5", "%td", (ptrdiff_t)-5);
	// An unsigned conversion of a negative 32-bit difference stays 32-bit.
	EXPECT_FMT(t, "ffffffff", "%tx", (ptrdiff_t)-1);
	EXPECT_FMT(t, "4294967295", "%tu", (ptrdiff_t)-1);
	EXPECT_FMT(t, "-2147483648", "%ld", LONG_MIN);

	// A negative "*" width means left justification in its absolute value: -6 gives "42" and four
	// spaces.
	EXPECT_FMT(t, "42    |", "%*d|", -6, 42);
	EXPECT_FMT(t, "    42", "%*d", 6, 42);
	EXPECT_FMT(t, "42    |", "%-*d|", 6, 42);
	// Left justification taken from the argument also cancels the "0" flag, so the padding is
	// spaces on the right. The next row, with a positive 5, pads with zeros after the sign.
	EXPECT_FMT(t, "-42  |", "%0*d|", -5, -42);
	EXPECT_FMT(t, "-0042", "%0*d", 5, -42);
	// The negative precision becomes 0, and a zero value still prints one digit.
	EXPECT_FMT(t, "0", "%.*d", -1, 0);
	EXPECT_FMT(t, "00042", "%.*d", 5, 42);
	EXPECT_FMT(t, "  00042", "%*.*d", 7, 5, 42);
	EXPECT_FMT(t, "x  |", "%*c|", -3, 'x');
	// A negative precision from "*" is 0, not "absent": it prints none of the string.
	EXPECT_FMT(t, "||", "|%.*s|", -1, "abc");
	EXPECT_FMT(t, "ab", "%.*s", 2, "abc");
	EXPECT_FMT(t, "ab   |", "%*s|", -5, "ab");
	EXPECT_FMT(t, "   ab", "%*s", 5, "ab");
	// The conversions after a "*" keep taking their own arguments in order.
	EXPECT_FMT(t, "  7-x-  9", "%*d-%c-%*u", 3, 7, 'x', 3, 9);
}

// ---- strings ------------------------------------------------------------------------------------

static void string_conversions(struct ktest *t)
{
	// Precision cuts the text before width pads it: "%5.2s" of "abc" keeps "ab" and adds three
	// spaces. The replacement "(null)" obeys the same rules, so "%.3s" gives "(nu". Address 4095
	// is printed like NULL and must not be read.
	static const struct {
		const char *fmt;
		const char *s;
		const char *expect;
	} cases[] = {
		{ "%s", "hello", "hello" },
		{ "%s", "", "" },
		{ "%8s", nullptr, "  (null)" },
		{ "%s", nullptr, "(null)" },
		{ "%s", (const char *)4095, "(null)" },
		{ "%.3s", nullptr, "(nu" },
		{ "%-8s|", "ab", "ab      |" },
		{ "%.3s", "abcdef", "abc" },
		{ "%.10s", "abc", "abc" },
		{ "%5.2s", "abc", "   ab" },
		{ "%-5.2s|", "abc", "ab   |" },
		{ "%.0s|", "abc", "|" },
		{ "%2s", "abcdef", "abcdef" },
	};

	for (const auto &c : cases)
		EXPECT_FMT(t, c.expect, c.fmt, c.s);
	// A bare nullptr passed through the variable arguments arrives as a null void pointer, so "%s"
	// reads one whole pointer and the arguments stay in step.
	EXPECT_FMT(t, "[a][(null)]", "[%s][%s]", "a", nullptr);

	// The precision alone bounds an unterminated array.
	static const char unterminated[4] = { 'w', 'x', 'y', 'z' };
	// The array has no NUL, so a formatter that searched for the end before applying the precision
	// would read past its four bytes. The bar shows that formatting goes on normally afterwards.
	EXPECT_FMT(t, "wxyz|", "%.4s|", unterminated);
}

// ---- plain pointers and the pointer-hiding policy ------------------------------------------------

static void pointer_plain(struct ktest *t)
{
	// Without a width the field is 8 columns, or 10 with "#", filled with zeros for an address and
	// with spaces for "(null)". An explicit width replaces this default and its zero padding, so
	// "%12p" of 0x1234 has eight leading spaces. The addresses are only printed, never read, so
	// they need not exist.
	static const struct {
		const char *fmt;
		const void *p;
		const char *expect;
	} cases[] = {
		{ "%p", (void *)0x1234, "00001234" },
		{ "%#p", (void *)0x1234, "0x00001234" },
		{ "%p", nullptr, "  (null)" },
		{ "%#p", nullptr, "    (null)" },
		{ "%3p", nullptr, "(null)" },
		{ "%pM", nullptr, "  (null)" },
		{ "%p", (void *)0xc1000000, "c1000000" },
		{ "%12p", (void *)0x1234, "        1234" },
		{ "%-12p|", (void *)0x1234, "1234        |" },
		{ "%p", ERR_PTR(-22), "ffffffea" },
		// Every letter or digit after "p" is an extension letter, known or not.
		{ "%pZ|", (void *)0x1234, "00001234|" },
		{ "%pZZ9x|", (void *)0x1234, "00001234|" },
		{ "%p-x", (void *)0x1234, "00001234-x" },
		{ "%pNx", (void *)0x1234, "00001234" },
		// Symbol forms; 0xc0123456 lies below the image, so no symbol covers it.
		{ "%pS", (void *)0xc0123456, "0xc0123456" },
		{ "%ps", (void *)0xc0123456, "0xc0123456" },
		{ "%pF", (void *)0xc0123456, "0xc0123456" },
		{ "%pSR", (void *)0xc0123456, "0xc0123456" },
		{ "%12pS|", (void *)0xc0123456, "  0xc0123456|" },
		{ "%pS", nullptr, "  (null)" },
		{ "%pC", nullptr, "  (null)" },
	};

	for (const auto &c : cases)
		EXPECT_FMT(t, c.expect, c.fmt, c.p);
}

static void pointer_restricted(struct ktest *t)
{
	// A hidden pointer is printed as the value 0 in the usual format, so "%12pK" gives eleven
	// spaces and one zero. "%pK" of NULL prints zeros rather than "(null)", and plain "%p" is not
	// affected by the policy.
	static const struct {
		int policy;
		const char *fmt;
		const void *p;
		const char *expect;
	} cases[] = {
		{ 0, "%pK", (void *)0xc1234567, "c1234567" },
		{ 0, "%pK", nullptr, "00000000" },
		{ 0, "%#pK", (void *)0xc1234567, "0xc1234567" },
		{ 2, "%pK", (void *)0xc1234567, "00000000" },
		{ 2, "%12pK|", (void *)0xc1234567, "           0|" },
		{ 3, "%pK", (void *)0xc1234567, "00000000" },
		{ 2, "%p", (void *)0xc1234567, "c1234567" },
	};
	// The policy is global and affects each "%pK" in the system while the loop runs, so the old
	// value is put back after the table.
	const int saved = kptr_restrict;

	for (const auto &c : cases) {
		kptr_restrict = c.policy;
		EXPECT_FMT(t, c.expect, c.fmt, c.p);
	}
	kptr_restrict = saved;
}

// Policy 1 reads the formatting task's own credentials: each case runs in a thread of its own
// whose credentials it changes first.
enum kptr_reader { KPTR_ROOT, KPTR_NO_SYSLOG, KPTR_SETUID, KPTR_SETGID };

// Shared between the test and one thread at a time. The test sets reader before it starts the
// thread; the thread writes text before it signals done, and the test reads text only after
// waiting for done.
struct kptr_probe {
	enum kptr_reader reader;
	char text[16];
	struct completion done;
};

static int kptr_probe_fn(void *data)
{
	struct kptr_probe *p = (struct kptr_probe *)data;
	struct cred *new_cred = prepare_creds();

	// Without credentials the thread leaves a text that matches no expected value, so the row
	// fails. It must still signal done, or the test would wait forever.
	if (!new_cred) {
		snprintf(p->text, sizeof(p->text), "no creds");
		complete(&p->done);
		return 0;
	}
	// Starts from a state in which the policy shows the address: real and effective ids are root
	// and CAP_SYSLOG is effective. Each case below then takes away one condition, so a failing row
	// points to a single rule.
	new_cred->uid = new_cred->euid = GLOBAL_ROOT_UID;
	new_cred->gid = new_cred->egid = GLOBAL_ROOT_GID;
	cap_raise(new_cred->cap_effective, CAP_SYSLOG);
	switch (p->reader) {
	case KPTR_ROOT:
		break;
	case KPTR_NO_SYSLOG:
		cap_lower(new_cred->cap_effective, CAP_SYSLOG);
		break;
	case KPTR_SETUID:
		// Only the effective id changes and the real one stays root. The two then differ, as in a
		// set-user-id program, and the address must be hidden although the capability is still
		// there.
		new_cred->euid = KUIDT_INIT(1000);
		break;
	case KPTR_SETGID:
		new_cred->egid = KGIDT_INIT(1000);
		break;
	}
	// Must come before the snprintf, which looks at the credentials of the running task. The
	// change ends with this thread, so the thread running the test keeps its own.
	commit_creds(new_cred);
	snprintf(p->text, sizeof(p->text), "%pK", (void *)0xc1234567);
	// The last use of the probe: once done is signalled, the test may read the text and set the
	// probe up for the next case.
	complete(&p->done);
	return 0;
}

static void pointer_restricted_by_credentials(struct ktest *t)
{
	static const struct {
		enum kptr_reader reader;
		const char *expect;
	} cases[] = {
		{ KPTR_ROOT, "c1234567" },
		{ KPTR_NO_SYSLOG, "00000000" },
		{ KPTR_SETUID, "00000000" },
		{ KPTR_SETGID, "00000000" },
	};
	static struct kptr_probe probe;
	const int saved = kptr_restrict;

	kptr_restrict = 1;
	for (const auto &c : cases) {
		probe.reader = c.reader;
		// Emptied so that the text of the previous case cannot pass for the result of this one.
		probe.text[0] = 0;
		// The completion is set up again for each thread and before it starts, so the wait below
		// can be ended only by that thread.
		init_completion(&probe.done);
		struct task_struct *k = kthread_run(kptr_probe_fn, &probe, "ktest_kptr");
		KTEST_ASSERT(t, !IS_ERR(k));
		wait_for_completion(&probe.done);
		KTEST_EXPECT_STREQ(t, probe.text, c.expect);
	}
	kptr_restrict = saved;
}

// From a hard interrupt a restrictive policy prints the error text instead of any address.
static char kptr_irq_text[16];

// Runs from irq_work, in hard interrupt context. It leaves its result in a static buffer because
// the test can read it only after the callback has finished.
static void kptr_irq_fn(struct irq_work *)
{
	snprintf(kptr_irq_text, sizeof(kptr_irq_text), "%pK", (void *)0xc1234567);
}

static void pointer_restricted_in_interrupt(struct ktest *t)
{
	static struct irq_work work;
	static const int policies[] = { 1, 2 };
	const int saved = kptr_restrict;

	init_irq_work(&work, kptr_irq_fn);
	for (int policy : policies) {
		kptr_restrict = policy;
		// Both policies expect the same text, so without this reset the result of the first round
		// could hide a callback that stored nothing in the second.
		kptr_irq_text[0] = 0;
		KTEST_ASSERT(t, irq_work_queue(&work));
		// Waits until the callback has finished, so that the text is complete and the same work
		// item can be queued again.
		irq_work_sync(&work);
		KTEST_EXPECT_STREQ(t, kptr_irq_text, "pK-error");
	}
	// The same callback prints the address under policy 0, which shows that the error text comes
	// from policy and context together and not from the interrupt alone.
	kptr_restrict = 0;
	KTEST_ASSERT(t, irq_work_queue(&work));
	irq_work_sync(&work);
	KTEST_EXPECT_STREQ(t, kptr_irq_text, "c1234567");
	kptr_restrict = saved;
}

// ---- resources ----------------------------------------------------------------------------------

static void resources(struct ktest *t)
{
	// "%pR" puts flags into words and "%pr" prints them as a number; the resource's name appears
	// in neither. Memory addresses have at least 8 digits and ports at least 4, and equal start
	// and end print once. An unset range shows its size, end - start + 1, so 0 to 0xfff gives
	// 0x1000.
	static const struct {
		const char *fmt;
		struct resource res;
		const char *expect;
	} cases[] = {
		{ "%pR", { 0xfed00000, 0xfed00fff, "hpet", RES_FLAG_MEM }, "[mem 0xfed00000-0xfed00fff]" },
		{ "%pr", { 0xfed00000, 0xfed00fff, "hpet", RES_FLAG_MEM }, "[mem 0xfed00000-0xfed00fff flags 0x200]" },
		{ "%pR", { 0x3f8, 0x3ff, "serial", RES_FLAG_IO }, "[io  0x03f8-0x03ff]" },
		{ "%pR", { 0x80, 0x80, "dma page", RES_FLAG_IO }, "[io  0x0080]" },
		{ "%pR", { 0x10000, 0x1ffff, "big", RES_FLAG_IO }, "[io  0x10000-0x1ffff]" },
		{ "%pR", { 4, 4, "irq", 0x400 }, "[irq 4]" },
		{ "%pR", { 2, 3, "dma", 0x800 }, "[dma 2-3]" },
		{ "%pR", { 0, 0xff, "bus", 0x1000 }, "[bus 00-ff]" },
		{ "%pR", { 0x100000000ULL, 0x1ffffffffULL, "high", RES_FLAG_MEM }, "[mem 0x100000000-0x1ffffffff]" },
		{ "%pR",
		  { 0xe0000000, 0xefffffff, "window", RES_FLAG_MEM | 0x10000000 | 0x200000 | 0x2000 | 0x100000 },
		  "[mem 0xe0000000-0xefffffff 64bit pref window disabled]" },
		{ "%pR", { 0x1000, 0x1fff, "pref", RES_FLAG_MEM | 0x2000 }, "[mem 0x00001000-0x00001fff pref]" },
		{ "%pR", { 0, 0xfff, "unset", RES_FLAG_MEM | RES_FLAG_UNSET }, "[mem size 0x00001000]" },
		{ "%pr", { 0, 0xfff, "unset", RES_FLAG_MEM | RES_FLAG_UNSET },
		  "[mem 0x00000000-0x00000fff flags 0x20000200]" },
		// Without a known type the raw form is printed even for "%pR".
		{ "%pR", { 0x1000, 0x1fff, "odd", 0 }, "[??? 0x00001000-0x00001fff flags 0x0]" },
		{ "%pR", { 0x1000, 0x1fff, "odd", 0x2000 }, "[??? 0x00001000-0x00001fff flags 0x2000]" },
		// The whole text is one string for width and precision.
		{ "%-22pR|", { 0x3f8, 0x3ff, "serial", RES_FLAG_IO }, "[io  0x03f8-0x03ff]   |" },
		{ "%22pR", { 0x3f8, 0x3ff, "serial", RES_FLAG_IO }, "   [io  0x03f8-0x03ff]" },
		{ "%.6pR", { 0x3f8, 0x3ff, "serial", RES_FLAG_IO }, "[io  0" },
	};

	for (const auto &c : cases)
		EXPECT_FMT(t, c.expect, c.fmt, &c.res);
}

// ---- network addresses --------------------------------------------------------------------------

static void mac_and_ipv4(struct ktest *t)
{
	static const u8 mac[6] = { 0x00, 0x1b, 0x21, 0xab, 0xcd, 0xef };
	static const u8 ip[4] = { 192, 168, 0, 1 };
	static const u8 zero[4] = { 0, 0, 0, 0 };
	// Has octets of two and three digits on both sides of 100, where a digit writer changes its
	// length. "%pI4" prints them as they are and "%pi4" fills each to three digits.
	static const u8 wide[4] = { 10, 99, 100, 255 };
	static const struct {
		const char *fmt;
		const u8 *p;
		const char *expect;
	} cases[] = {
		{ "%pM", mac, "00:1b:21:ab:cd:ef" },
		{ "%pMF", mac, "00-1b-21-ab-cd-ef" },
		{ "%pMR", mac, "ef:cd:ab:21:1b:00" },
		{ "%pm", mac, "001b21abcdef" },
		{ "%pmR", mac, "efcdab211b00" },
		{ "%19pM", mac, "  00:1b:21:ab:cd:ef" },
		{ "%.5pM", mac, "00:1b" },
		{ "%pI4", ip, "192.168.0.1" },
		{ "%pi4", ip, "192.168.000.001" },
		{ "%pI4h", ip, "1.0.168.192" },
		{ "%pI4l", ip, "1.0.168.192" },
		{ "%pi4h", ip, "001.000.168.192" },
		{ "%pI4n", ip, "192.168.0.1" },
		{ "%pI4b", ip, "192.168.0.1" },
		{ "%pI4", zero, "0.0.0.0" },
		{ "%pI4", wide, "10.99.100.255" },
		{ "%pi4", wide, "010.099.100.255" },
		{ "%-13pI4|", ip, "192.168.0.1  |" },
	};

	for (const auto &c : cases)
		EXPECT_FMT(t, c.expect, c.fmt, c.p);

	// "I" without a known address kind shows the pointer.
	char expect[12];
	// The address of ip is known only at run time, so the expected text is built here, with
	// "%08lx" matching the zero-filled plain pointer form.
	snprintf(expect, sizeof(expect), "%08lx", (unsigned long)ip);
	EXPECT_FMT(t, expect, "%pIx", ip);
}

// Wraps the array in a struct so that in6_words can return it by value and constant tables can
// hold it.
struct in6_bytes {
	u8 b[16];
};

static constexpr in6_bytes in6_words(u16 w0, u16 w1, u16 w2, u16 w3, u16 w4, u16 w5, u16 w6, u16 w7)
{
	const u16 w[8] = { w0, w1, w2, w3, w4, w5, w6, w7 };
	in6_bytes a{};
	for (int i = 0; i < 8; i++) {
		// High byte first, as addresses are stored on the wire: 0x2001 becomes 0x20, 0x01. Storing
		// single bytes makes the result independent of the machine's byte order.
		a.b[2 * i] = (u8)(w[i] >> 8);
		a.b[2 * i + 1] = (u8)w[i];
	}
	return a;
}

static void ipv6(struct ktest *t)
{
	static constexpr in6_bytes doc = in6_words(0x2001, 0xdb8, 0, 0, 0, 0, 0, 1);
	// The words 0xc000, 0x0201 are the bytes 192, 0, 2, 1. They print dotted only after the mapped
	// or ISATAP prefix; the row starting 2001:1:2 has neither and ends in "c000:201". Leading
	// zeros of a group are dropped there too.
	static const struct {
		in6_bytes a;
		const char *compressed;
	} cases[] = {
		{ in6_words(0, 0, 0, 0, 0, 0, 0, 1), "::1" },
		{ in6_words(0, 0, 0, 0, 0, 0, 0, 0), "::" },
		{ in6_words(1, 0, 0, 0, 0, 0, 0, 0), "1::" },
		{ in6_words(0x2001, 0xdb8, 0, 0, 0, 0, 0, 1), "2001:db8::1" },
		// a single zero group stays
		{ in6_words(1, 0, 1, 1, 1, 1, 1, 1), "1:0:1:1:1:1:1:1" },
		// the longest run wins, and the first of equal runs
		{ in6_words(1, 0, 0, 1, 0, 0, 0, 1), "1:0:0:1::1" },
		{ in6_words(1, 0, 0, 1, 1, 0, 0, 1), "1::1:1:0:0:1" },
		{ in6_words(0xfe80, 0, 0, 0, 0xa, 0xbc, 0xdef, 0xf00d), "fe80::a:bc:def:f00d" },
		// IPv4-mapped and ISATAP addresses keep their dotted tail
		{ in6_words(0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201), "::ffff:192.0.2.1" },
		{ in6_words(0, 0, 0, 0, 0, 0xffff, 0, 0), "::ffff:0.0.0.0" },
		{ in6_words(0xfe80, 0, 0, 0, 0, 0x5efe, 0xc000, 0x0201), "fe80::5efe:192.0.2.1" },
		{ in6_words(0xfe80, 0, 0, 0, 0x200, 0x5efe, 0xc000, 0x0201), "fe80::200:5efe:192.0.2.1" },
		{ in6_words(0x2001, 1, 2, 3, 4, 5, 0xc000, 0x0201), "2001:1:2:3:4:5:c000:201" },
		// an IPv4-compatible address is not mapped
		{ in6_words(0, 0, 0, 0, 0, 0, 0x102, 0x304), "::102:304" },
	};

	for (const auto &c : cases)
		EXPECT_FMT(t, c.compressed, "%pI6c", &c.a);

	EXPECT_FMT(t, "2001:0db8:0000:0000:0000:0000:0000:0001", "%pI6", &doc);
	EXPECT_FMT(t, "20010db8000000000000000000000001", "%pi6", &doc);
	// Without colons there is nothing to shorten, so "c" changes nothing after "%pi6".
	EXPECT_FMT(t, "20010db8000000000000000000000001", "%pi6c", &doc);
	EXPECT_FMT(t, "   2001:db8::1|", "%14pI6c|", &doc);
}

// The socket-address layouts as user space builds them.
struct test_sockaddr_in {
	u16 family;
	// The port is held as two bytes, high byte first, while family is an ordinary number in the
	// machine's own order. 0x1f, 0x90 is 0x1f90, or 8080.
	u8 port[2];
	u8 addr[4];
	u8 zero[8];
};
static_assert(sizeof(test_sockaddr_in) == 16);

struct test_sockaddr_in6 {
	u16 family;
	u8 port[2];
	u8 flowinfo[4];
	in6_bytes addr;
	u32 scope_id;
};
// 2 + 2 + 4 + 16 + 4 = 28, so there is no padding. The formatter gets only a pointer to these
// bytes, so a gap would shift the address or the scope it reads.
static_assert(sizeof(test_sockaddr_in6) == 28);

static void socket_addresses(struct ktest *t)
{
	static const test_sockaddr_in sin = { 2, { 0x1f, 0x90 }, { 10, 0, 0, 2 }, {} };
	// Port 0x01bb is 443. Only the low 28 bits of flowinfo are the flow label, so the bytes f2 34
	// 56 78 must print as 0x02345678, or 36984440; the top digit is set to show that it is
	// dropped.
	static const test_sockaddr_in6 sin6 = { 10, { 0x01, 0xbb }, { 0xf2, 0x34, 0x56, 0x78 },
						in6_words(0x2001, 0xdb8, 0, 0, 0, 0, 0, 1), 5 };
	static const test_sockaddr_in6 mapped = { 10, { 0, 80 }, {}, in6_words(0, 0, 0, 0, 0, 0xffff, 0x0a00, 1), 0 };
	static const test_sockaddr_in other = { 1, {}, {}, {} };
	// Port, flow and scope print in a fixed order after the address, and with any of them a
	// compressed IPv6 address gets brackets. "h" reverses the IPv4 bytes but not the port. A width
	// applies to each part by itself: "%6pISp" leaves the eight-character address alone and pads
	// 8080 to six columns.
	static const struct {
		const char *fmt;
		const void *sa;
		const char *expect;
	} cases[] = {
		{ "%pIS", &sin, "10.0.0.2" },
		{ "%pISp", &sin, "10.0.0.2:8080" },
		{ "%piS", &sin, "010.000.000.002" },
		{ "%piSp", &sin, "010.000.000.002:8080" },
		{ "%pISph", &sin, "2.0.0.10:8080" },
		{ "%pIS", &sin6, "2001:0db8:0000:0000:0000:0000:0000:0001" },
		{ "%piS", &sin6, "20010db8000000000000000000000001" },
		{ "%pISc", &sin6, "2001:db8::1" },
		{ "%pISpc", &sin6, "[2001:db8::1]:443" },
		{ "%pISsc", &sin6, "[2001:db8::1]%5" },
		{ "%pISfc", &sin6, "[2001:db8::1]/36984440" },
		{ "%pISpfsc", &sin6, "[2001:db8::1]:443/36984440%5" },
		{ "%pISpc", &mapped, "[::ffff:10.0.0.1]:80" },
		{ "%pIS", &other, "(invalid address)" },
		{ "%20pIS|", &sin, "            10.0.0.2|" },
		// the numbers take the conversion's own spec too
		{ "%6pISp", &sin, "10.0.0.2:  8080" },
		{ "%-6pISp|", &sin, "10.0.0.2:8080  |" },
	};

	for (const auto &c : cases)
		EXPECT_FMT(t, c.expect, c.fmt, c.sa);
}

// ---- byte buffers, UUIDs, bitmaps ---------------------------------------------------------------

static void hex_buffers(struct ktest *t)
{
	// The array holds 70 bytes, with zeros after the first five, so the width of 70 used at the
	// end stays inside it.
	static const u8 bytes[70] = { 0x00, 0x01, 0xab, 0xff, 0x7e };
	// len is passed as the "*" width, which "%*ph" takes as a byte count and not as padding. A
	// negative count loses its sign, so -2 shows two bytes, and 0 shows none.
	static const struct {
		const char *fmt;
		int len;
		const void *p;
		const char *expect;
	} cases[] = {
		{ "%*ph", 4, bytes, "00 01 ab ff" },
		{ "%*phC", 4, bytes, "00:01:ab:ff" },
		{ "%*phD", 4, bytes, "00-01-ab-ff" },
		{ "%*phN", 4, bytes, "0001abff" },
		{ "%*ph", -2, bytes, "00 01" },
		{ "[%*ph]", 0, bytes, "[]" },
		{ "%*ph", 2, (void *)16, "(null)" },
		{ "%*ph", 2, nullptr, "(null)" },
		{ "%*phN", 1, bytes + 4, "7e" },
	};

	for (const auto &c : cases)
		EXPECT_FMT(t, c.expect, c.fmt, c.len, c.p);
	EXPECT_FMT(t, "00|", "%ph|", bytes);

	// At most 64 bytes are shown, whatever the width asks for.
	char expect[64 * 3];
	// Each byte takes two digits and a separator, and the last separator is the NUL, so 64 bytes
	// fill exactly 192 characters.
	char *p = expect;
	for (int i = 0; i < 64; i++) {
		p = hex_byte_pack(p, bytes[i]);
		*p++ = i == 63 ? '\0' : ' ';
	}
	EXPECT_FMT(t, expect, "%*ph", 70, bytes);
}

static void escaped_buffers(struct ktest *t)
{
	// Five bytes: a letter, a tab, a letter, the byte 1 and a backslash. With plain "%*pE" the
	// final backslash comes out once, unchanged. "h" and "o" turn each byte into hex or octal,
	// even the printable "a", which becomes \x61 or \141.
	static const char text[] = "a\tb\001\\";

	EXPECT_FMT(t, "[]", "[%*pE]", 0, text);
	EXPECT_FMT(t, "(null)", "%*pE", 3, (void *)16);
	// By default only what is not printable is escaped, the backslash included.
	EXPECT_FMT(t, "a\\tb\\001\\", "%*pE", 5, text);
	// Without a width one byte is taken, just as with "%ph".
	EXPECT_FMT(t, "a", "%pE", text);
	EXPECT_FMT(t, "\\x61\\x09", "%*pEh", 2, text);
	EXPECT_FMT(t, "a\\tb", "%*pEs", 3, text);
	EXPECT_FMT(t, "\\141\\011\\142\\001\\134", "%*pEo", 5, text);
}

static void uuids(struct ktest *t)
{
	// Each byte equals its own index, so the printed text shows directly which byte went where.
	// The "l" forms reverse the first three groups, of 4, 2 and 2 bytes, and leave the last eight
	// bytes in order; a capital letter selects upper-case digits.
	static const u8 id[16] = { 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
				   0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f };
	static const struct {
		const char *fmt;
		const char *expect;
	} cases[] = {
		{ "%pU", "00010203-0405-0607-0809-0a0b0c0d0e0f" },
		{ "%pUb", "00010203-0405-0607-0809-0a0b0c0d0e0f" },
		{ "%pUB", "00010203-0405-0607-0809-0A0B0C0D0E0F" },
		{ "%pUl", "03020100-0504-0706-0809-0a0b0c0d0e0f" },
		{ "%pUL", "03020100-0504-0706-0809-0A0B0C0D0E0F" },
		{ "%38pU|", "  00010203-0405-0607-0809-0a0b0c0d0e0f|" },
		{ "%.8pUl", "03020100" },
	};

	for (const auto &c : cases)
		EXPECT_FMT(t, c.expect, c.fmt, id);
}

static void bitmaps(struct ktest *t)
{
	// bits 0-3 and 8; second word: bits 31, 32, 35, 63 and 5-6 in the third
	static const unsigned long small[1] = { 0x10f };
	// Bit 31 of the first word and bit 0 of the second are neighbours, so the list form must join
	// them across the word boundary into "31-32".
	static const unsigned long big[3] = { 0x8000010f, 0x80000009, 0x60 };
	static const unsigned long none[2] = { 0, 0 };
	// bits limits what is read and sets the digits of the top group. With 70 bits the third word
	// supplies 6 bits, so 0x60 is masked to 0x20 and printed as two digits; with 36 bits the
	// second word supplies 4, giving "9".
	static const struct {
		const char *fmt;
		int bits;
		const unsigned long *map;
		const char *expect;
	} cases[] = {
		{ "%*pbl", 12, small, "0-3,8" },
		{ "%*pb", 40, small, "00,0000010f" },
		{ "%*pb", 32, small, "0000010f" },
		{ "%*pb", 4, small, "f" },
		{ "%*pb", 9, small, "10f" },
		{ "%*pbl", 4, small, "0-3" },
		{ "%*pbl", 8, small, "0-3" },
		{ "%*pbl", 9, small, "0-3,8" },
		{ "[%*pbl]", 0, small, "[]" },
		{ "[%*pb]", 0, small, "[]" },
		{ "%*pbl", 96, big, "0-3,8,31-32,35,63,69-70" },
		{ "%*pb", 96, big, "00000060,80000009,8000010f" },
		{ "%*pb", 70, big, "20,80000009,8000010f" },
		{ "%*pb", 64, big, "80000009,8000010f" },
		{ "%*pb", 36, big, "9,8000010f" },
		{ "%*pbl", 64, none, "" },
		{ "%*pb", 64, none, "00000000,00000000" },
		// The width is the bit count and does not pad.
		{ "%*pbl|", -12, small, "0-3,8|" },
	};

	for (const auto &c : cases)
		EXPECT_FMT(t, c.expect, c.fmt, c.bits, c.map);
}

// ---- nested formats and 64-bit values by reference ----------------------------------------------

static void expect_nested(struct ktest *t, int line, const char *expect, const char *outer_fmt, int after,
			  const char *fmt, ...)
{
	va_list args;
	struct va_format vaf;

	va_start(args, fmt);
	vaf.fmt = fmt;
	// The structure holds a pointer to args, not a copy. expect_va formats the same vaf many
	// times, so the formatter must work on a copy of the list, or the second round would read the
	// wrong arguments.
	vaf.va = &args;
	// after is printed behind the nested text, which shows that the outer arguments continue
	// correctly once "%pV" has taken its single pointer.
	expect_fmt(t, line, expect, outer_fmt, &vaf, after);
	va_end(args);
}

static void nested_format(struct ktest *t)
{
	// The nested text is cut by the space left, and counted in full.
	expect_nested(t, __LINE__, "<inner 42 x> 7", "<%pV> %d", 7, "inner %d %s", 42, "x");
	// "(null)" has six characters, so the width of 9 adds three spaces before "ab": width and NULL
	// handling work inside the nested format as well.
	expect_nested(t, __LINE__, "<(null)   ab> 1", "<%pV> %d", 1, "%-9s%s", nullptr, "ab");
	expect_nested(t, __LINE__, "<> 3", "<%pV> %d", 3, "");
	EXPECT_FMT(t, "  (null)", "%pV", nullptr);
}

static void addresses_by_reference(struct ktest *t)
{
	static const phys_addr_t phys = 0x12345678;
	// Needs 36 bits, more than a 32-bit pointer can carry, which is why "%pad" takes the address
	// of the value.
	static const dma_addr_t dma = 0xfffffffffULL;
	static const u64 features = 0x1234;

	EXPECT_FMT(t, "0x0000000012345678", "%pa", &phys);
	EXPECT_FMT(t, "0x0000000012345678", "%pap", &phys);
	EXPECT_FMT(t, "0x0000000fffffffff", "%pad", &dma);
	// "%pa" uses 18 columns, "0x" and sixteen digits, and ignores the width and the "-" given
	// here.
	EXPECT_FMT(t, "0x0000000012345678|", "%-30pa|", &phys);
	EXPECT_FMT(t, "0x0000000000001234", "%pNF", &features);
	// "%pNF" does use the width, and fills with zeros after the prefix: 20 columns are "0x" and
	// eighteen digits.
	EXPECT_FMT(t, "0x000000000000001234", "%20pNF", &features);
}

// ---- the refused "%n" -----------------------------------------------------------------------------

static void percent_n_refused(struct ktest *t)
{
	int target = 99;

	KTEST_FAULT_BEGIN(t);
	// "%n" prints as text and takes no argument, so the 5 goes to "%d". This row must stay first
	// and inside the bracket, because the warning is expected here and not for the later use.
	EXPECT_FMT(t, "%n|5", "%n|%d", 5);
	KTEST_FAULT_END(t);
	// Later uses print the same and stay quiet.
	EXPECT_FMT(t, "a%nb", "a%nb", &target);
	// The row above passed a valid address, so a formatter that carried out "%n" would have stored
	// a count over the 99.
	KTEST_EXPECT_EQ(t, target, 99);
}

KTEST_SUITE(vsprintf,
	    KTEST_CASE(family_return_values),
	    KTEST_CASE(oversized_buffer_refused),
	    KTEST_CASE(decode_one_conversion),
	    KTEST_CASE(int_conversions),
	    KTEST_CASE(long_long_conversions),
	    KTEST_CASE(size_and_star_arguments),
	    KTEST_CASE(string_conversions),
	    KTEST_CASE(pointer_plain),
	    KTEST_CASE(pointer_restricted), KTEST_CASE(pointer_restricted_by_credentials),
	    KTEST_CASE(pointer_restricted_in_interrupt),
	    KTEST_CASE(resources),
	    KTEST_CASE(mac_and_ipv4),
	    KTEST_CASE(ipv6),
	    KTEST_CASE(socket_addresses),
	    KTEST_CASE(hex_buffers),
	    KTEST_CASE(escaped_buffers),
	    KTEST_CASE(uuids),
	    KTEST_CASE(bitmaps),
	    KTEST_CASE(nested_format),
	    KTEST_CASE(addresses_by_reference),
	    KTEST_CASE(percent_n_refused));
