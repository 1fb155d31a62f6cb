// Strict integer parsing: bases and prefixes, signs, range, and what may follow the digits.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/kstrtox.h>
#include <norvo/kernel.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/uaccess.h>

static void unsigned_64(struct ktest *t)
{
	static const struct {
		const char *s;
		unsigned int base;
		int ret;
		unsigned long long val;
	} cases[] = {
		{ "0", 0, 0, 0 },
		{ "010", 0, 0, 8 },
		{ "0x10", 0, 0, 16 },
		{ "0X1f", 0, 0, 31 },
		{ "0x", 0, -EINVAL, 0 },   // "0x" without a hex digit: octal 0, then garbage
		{ "0x", 16, -EINVAL, 0 },  // the prefix is skipped and no digit is left
		{ "0x10", 16, 0, 16 },
		{ "10", 16, 0, 16 },
		{ "0x10", 10, -EINVAL, 0 },
		{ "019", 0, -EINVAL, 0 },  // 9 is no octal digit
		{ "777", 8, 0, 0777 },
		{ "101", 2, 0, 5 },
		{ "zz", 36, -EINVAL, 0 }, // letters beyond f are never digits
		{ "+5", 10, 0, 5 },
		{ "++5", 10, -EINVAL, 0 },
		{ "-5", 10, -EINVAL, 0 },
		{ "12\n", 10, 0, 12 },
		{ "12\n\n", 10, -EINVAL, 0 },
		{ "12 ", 10, -EINVAL, 0 },
		{ " 12", 10, -EINVAL, 0 },
		{ "12a", 10, -EINVAL, 0 },
		{ "", 10, -EINVAL, 0 },
		{ "\n", 10, -EINVAL, 0 },
		{ "18446744073709551615", 10, 0, ULLONG_MAX },
		{ "18446744073709551616", 10, -ERANGE, 0 },
		{ "0xffffffffffffffff", 0, 0, ULLONG_MAX },
		{ "0x10000000000000000", 0, -ERANGE, 0 },
		{ "1777777777777777777777", 8, 0, ULLONG_MAX },
		{ "2000000000000000000000", 8, -ERANGE, 0 },
		{ "99999999999999999999999", 10, -ERANGE, 0 },
	};
	for (const auto &c : cases) {
		unsigned long long v = 0x5a5a;
		int ret = kstrtoull(c.s, c.base, &v);
		KTEST_EXPECT_EQ(t, ret, c.ret);
		if (ret != c.ret)
			printk("ktest:     input \"%s\" base %u\n", c.s, c.base);
		// Nothing is stored unless the parse succeeded.
		KTEST_EXPECT_EQ(t, v, c.ret ? 0x5a5aULL : c.val);
	}
}

static void signed_64(struct ktest *t)
{
	static const struct {
		const char *s;
		int ret;
		long long val;
	} cases[] = {
		{ "-0", 0, 0 },
		{ "-1", 0, -1 },
		{ "+7", 0, 7 },
		{ "-+5", -EINVAL, 0 },
		{ "--5", -EINVAL, 0 },
		{ "-", -EINVAL, 0 },
		{ "9223372036854775807", 0, LLONG_MAX },
		{ "9223372036854775808", -ERANGE, 0 },
		{ "-9223372036854775808", 0, LLONG_MIN },
		{ "-9223372036854775809", -ERANGE, 0 },
		{ "-18446744073709551615", -ERANGE, 0 },
		{ "-18446744073709551616", -ERANGE, 0 },
		{ "-0x10", 0, -16 },
		{ "-12\n", 0, -12 },
	};
	for (const auto &c : cases) {
		long long v = 0x5a5a;
		int ret = kstrtoll(c.s, 0, &v);
		KTEST_EXPECT_EQ(t, ret, c.ret);
		if (ret != c.ret)
			printk("ktest:     input \"%s\"\n", c.s);
		KTEST_EXPECT_EQ(t, v, c.ret ? 0x5a5a : c.val);
	}
}

// Each narrow type at both edges of its range and just beyond them.
static void narrow_types(struct ktest *t)
{
	static const struct {
		char type;
		const char *s;
		int ret;
		long long val;
	} cases[] = {
		{ 'I', "4294967295", 0, 4294967295LL }, { 'I', "4294967296", -ERANGE, 0 },
		{ 'I', "-1", -EINVAL, 0 },
		{ 'i', "2147483647", 0, 2147483647 },    { 'i', "2147483648", -ERANGE, 0 },
		{ 'i', "-2147483648", 0, INT_MIN },      { 'i', "-2147483649", -ERANGE, 0 },
		{ 'H', "65535", 0, 65535 },              { 'H', "65536", -ERANGE, 0 },
		{ 'h', "-32768", 0, -32768 },            { 'h', "32768", -ERANGE, 0 },
		{ 'h', "-32769", -ERANGE, 0 },
		{ 'B', "255", 0, 255 },                  { 'B', "0x100", -ERANGE, 0 },
		{ 'b', "-128", 0, -128 },                { 'b', "127", 0, 127 },
		{ 'b', "-129", -ERANGE, 0 },             { 'b', "128", -ERANGE, 0 },
		{ 'L', "0xffffffff", 0, 0xffffffffLL },  { 'L', "0x100000000", -ERANGE, 0 },
		{ 'l', "-2147483648", 0, LONG_MIN },     { 'l', "2147483648", -ERANGE, 0 },
		{ 'B', "7x", -EINVAL, 0 },               { 'h', "12\n", 0, 12 },
	};
	for (const auto &c : cases) {
		long long got = 0x5a;
		int ret;
		switch (c.type) {
		case 'I': { unsigned int v = 0x5a; ret = kstrtouint(c.s, 0, &v); got = v; break; }
		case 'i': { int v = 0x5a; ret = kstrtoint(c.s, 0, &v); got = v; break; }
		case 'H': { u16 v = 0x5a; ret = kstrtou16(c.s, 0, &v); got = v; break; }
		case 'h': { s16 v = 0x5a; ret = kstrtos16(c.s, 0, &v); got = v; break; }
		case 'B': { u8 v = 0x5a; ret = kstrtou8(c.s, 0, &v); got = v; break; }
		case 'b': { s8 v = 0x5a; ret = kstrtos8(c.s, 0, &v); got = v; break; }
		case 'L': { unsigned long v = 0x5a; ret = kstrtoul(c.s, 0, &v); got = v; break; }
		default: { long v = 0x5a; ret = kstrtol(c.s, 0, &v); got = v; break; }
		}
		KTEST_EXPECT_EQ(t, ret, c.ret);
		KTEST_EXPECT_EQ(t, got, c.ret ? 0x5a : c.val);
		if (ret != c.ret || (!ret && got != c.val))
			printk("ktest:     type %c input \"%s\"\n", c.type, c.s);
	}
}

static void parse_core(struct ktest *t)
{
	unsigned int base = 0;
	unsigned long long v;
	const char *s = "0x1fz";

	const char *p = _parse_integer_fixup_radix(s, &base);
	KTEST_EXPECT_EQ(t, base, 16);
	KTEST_EXPECT(t, p == s + 2);
	KTEST_EXPECT_EQ(t, _parse_integer(p, base, &v), 2);
	KTEST_EXPECT_EQ(t, v, 0x1f);

	base = 0;
	KTEST_EXPECT(t, _parse_integer_fixup_radix("0777", &base) != NULL && base == 8);
	base = 0;
	KTEST_EXPECT(t, _parse_integer_fixup_radix("0xg", &base) != NULL && base == 8);
	base = 0;
	KTEST_EXPECT(t, _parse_integer_fixup_radix("77", &base) != NULL && base == 10);

	// Overflow is flagged in bit 31, and the digits are still all consumed.
	unsigned int rv = _parse_integer("123456789012345678901234", 10, &v);
	KTEST_EXPECT_EQ(t, rv, KSTRTOX_OVERFLOW | 24);
	rv = _parse_integer("18446744073709551615!", 10, &v);
	KTEST_EXPECT_EQ(t, rv, 20);
	KTEST_EXPECT_EQ(t, v, ULLONG_MAX);
}

// The copy behind the _from_user parsers: text of up to sign + every binary digit + newline fits
// each type's buffer; anything longer is refused rather than parsed as a shorter number.
static void user_text_is_bounded(struct ktest *t)
{
	static const unsigned int widths[] = { 8, 16, 32, 64 };
	char text[80], buf[KSTRTOX_TEXT_MAX(64) + 1];

	for (unsigned int bits : widths) {
		size_t max = KSTRTOX_TEXT_MAX(bits);
		size_t size = max + 1;

		// The longest valid text of the type: "+", every digit a one, and a newline.
		text[0] = '+';
		memset(text + 1, '1', bits);
		text[bits + 1] = '\n';
		memset(buf, 'z', sizeof(buf));
		KTEST_ASSERT(t, kstrtox_fetch(buf, size, ktest_user_ptr(text), max) == 0);
		unsigned long long v;
		KTEST_EXPECT_EQ(t, kstrtoull(buf, 2, &v), 0);
		KTEST_EXPECT_EQ(t, v, bits == 64 ? ULLONG_MAX : (1ULL << bits) - 1);

		// Zero-padded 42 with its newline, exactly as long as allowed, then one byte longer:
		// the longer text must be refused whole (its first bytes alone would read as 4).
		memset(text, '0', max);
		memcpy(text + max - 3, "42\n", 3);
		KTEST_ASSERT(t, kstrtox_fetch(buf, size, ktest_user_ptr(text), max) == 0);
		KTEST_EXPECT_EQ(t, kstrtoull(buf, 10, &v), 0);
		KTEST_EXPECT_EQ(t, v, 42);
		memset(text, '0', max + 1);
		memcpy(text + max - 2, "42\n", 3);
		memset(buf, 'z', sizeof(buf));
		KTEST_EXPECT_EQ(t, kstrtox_fetch(buf, size, ktest_user_ptr(text), max + 1), -EINVAL);
	}
	// Short text is copied as it is and terminated.
	memset(buf, 'z', sizeof(buf));
	KTEST_EXPECT_EQ(t, kstrtox_fetch(buf, KSTRTOX_TEXT_MAX(8) + 1, ktest_user_ptr("42\nzz"), 3), 0);
	KTEST_EXPECT_STREQ(t, buf, "42\n");
	KTEST_EXPECT_EQ(t, KSTRTOX_TEXT_MAX(64), 66);
	KTEST_EXPECT_EQ(t, KSTRTOX_TEXT_MAX(8), 10);
}

// The user-memory parsers: only count bytes are read (no terminator needed), text longer than the
// type's buffer is refused whole, a fault is -EFAULT, and the result is stored only on success.
static void from_user(struct ktest *t)
{
	enum kind { U8, S8, U16, S16, UINT, INT, UL, L, ULL, LL };
	static const struct {
		enum kind kind;
		const char *text;
		size_t count;
		int ret;
		long long val;
	} cases[] = {
		{ U8, "255\n", 4, 0, 255 },
		{ U8, "256", 3, -ERANGE, 0 },
		{ U8, "000000017\n", 10, 0, 017 },     // the longest text that fits
		{ U8, "0000000017\n", 11, -EINVAL, 0 }, // one more: not cut down to "000000001"
		{ S8, "-128", 4, 0, -128 },
		{ U16, "0x1234zz", 6, 0, 0x1234 },     // only count bytes are parsed
		{ S16, "-32769", 6, -ERANGE, 0 },
		{ UINT, "4294967295\n", 11, 0, 4294967295LL },
		{ INT, "-2147483648", 11, 0, -2147483648LL },
		{ INT, "12 ", 3, -EINVAL, 0 },
		{ UL, "0777", 4, 0, 0777 },
		{ L, "-1", 2, 0, -1 },
		{ ULL, "18446744073709551615", 20, 0, -1 },
		{ LL, "-9223372036854775808\n", 21, 0, (long long)(1ULL << 63) },
		{ LL, "", 0, -EINVAL, 0 },
	};
	static char text[80];
	const char __user *utext = ktest_user_ptr(text);
	mm_segment_t old = get_fs();

	set_fs(KERNEL_DS);
	for (const auto &c : cases) {
		long long got = 0x55;
		int ret = -1;

		memset(text, 0, sizeof(text));
		memcpy(text, c.text, strlen(c.text));
		switch (c.kind) {
		case U8: { u8 v = 0x55; ret = kstrtou8_from_user(utext, c.count, 0, &v); got = v; break; }
		case S8: { s8 v = 0x55; ret = kstrtos8_from_user(utext, c.count, 0, &v); got = v; break; }
		case U16: { u16 v = 0x55; ret = kstrtou16_from_user(utext, c.count, 0, &v); got = v; break; }
		case S16: { s16 v = 0x55; ret = kstrtos16_from_user(utext, c.count, 0, &v); got = v; break; }
		case UINT: { unsigned int v = 0x55; ret = kstrtouint_from_user(utext, c.count, 0, &v); got = v; break; }
		case INT: { int v = 0x55; ret = kstrtoint_from_user(utext, c.count, 0, &v); got = v; break; }
		case UL: { unsigned long v = 0x55; ret = kstrtoul_from_user(utext, c.count, 0, &v); got = (long long)v; break; }
		case L: { long v = 0x55; ret = kstrtol_from_user(utext, c.count, 0, &v); got = v; break; }
		case ULL: { unsigned long long v = 0x55; ret = kstrtoull_from_user(utext, c.count, 0, &v); got = (long long)v; break; }
		case LL: { long long v = 0x55; ret = kstrtoll_from_user(utext, c.count, 0, &v); got = v; break; }
		}
		KTEST_EXPECT_EQ(t, ret, c.ret);
		KTEST_EXPECT_EQ(t, got, c.ret ? 0x55 : c.val);
	}

	// The copy itself failing: an unmapped address, and kernel text under the user limit.
	unsigned int v = 7;
	KTEST_EXPECT_EQ(t, kstrtouint_from_user((const char __user *)0x1000, 3, 10, &v), -EFAULT);
	set_fs(USER_DS);
	memcpy(text, "42", 3);
	KTEST_EXPECT_EQ(t, kstrtouint_from_user(utext, 2, 10, &v), -EFAULT);
	KTEST_EXPECT_EQ(t, v, 7U);
	set_fs(old);
}

KTEST_SUITE(kstrtox, KTEST_CASE(unsigned_64), KTEST_CASE(signed_64), KTEST_CASE(narrow_types),
	    KTEST_CASE(parse_core), KTEST_CASE(user_text_is_bounded), KTEST_CASE(from_user));
