// Human-readable sizes and the escape/unescape pair.
#include <norvo/ktest.h>
#include <norvo/string_helpers.h>
#include <norvo/string.h>
#include <norvo/kernel.h>

static void human_sizes(struct ktest *t)
{
	static const struct {
		u64 size, blk;
		enum string_size_units units;
		const char *out;
	} cases[] = {
		{ 0, 512, STRING_UNITS_2, "0 B" },
		{ 0, 1, STRING_UNITS_10, "0 B" },
		{ 999, 1, STRING_UNITS_10, "999 B" },
		{ 1023, 1, STRING_UNITS_2, "1023 B" },
		{ 1024, 1, STRING_UNITS_2, "1.00 KiB" },
		{ 1536, 1, STRING_UNITS_2, "1.50 KiB" },
		{ 1536, 1, STRING_UNITS_10, "1.53 kB" },   // truncated, not rounded to 1.54
		{ 4096, 512, STRING_UNITS_2, "2.00 MiB" },
		{ 1999, 1, STRING_UNITS_10, "1.99 kB" },
		{ 12345, 1, STRING_UNITS_10, "12.3 kB" },
		{ 123456, 1, STRING_UNITS_10, "123 kB" },
		{ 3, 4096, STRING_UNITS_10, "12.2 kB" },
		{ 1, 1000000, STRING_UNITS_10, "1.00 MB" },
		{ 8192, 4096, STRING_UNITS_2, "32.0 MiB" },
		{ 1ULL << 40, 1, STRING_UNITS_2, "1.00 TiB" },
		{ ULLONG_MAX, 1, STRING_UNITS_2, "15.9 EiB" },
		{ ULLONG_MAX, 1000, STRING_UNITS_10, "18.4 ZB" },
		{ ULLONG_MAX, 1ULL << 40, STRING_UNITS_2, "UNK" },
		{ 100, 0, STRING_UNITS_2, "0 B" },           // no block size: nothing to count
	};
	for (const auto &c : cases) {
		char buf[24];
		memset(buf, 'z', sizeof(buf));
		string_get_size(c.size, c.blk, c.units, buf, sizeof(buf));
		if (!strcmp(c.out, "UNK")) {
			size_t n = strlen(buf);
			KTEST_EXPECT(t, n > 4 && !strcmp(buf + n - 4, " UNK"));
		} else
			KTEST_EXPECT_STREQ(t, buf, c.out);
	}
	// The caller's length bounds the text.
	char small[5];
	string_get_size(1536, 1, STRING_UNITS_2, small, sizeof(small));
	KTEST_EXPECT_STREQ(t, small, "1.50");
}

// Products below one unit stay in bytes, whatever the block size: rounding the unit check down
// once gave "0.97 KiB" with no end to the digit count. The block's own remainder counts too.
static void human_sizes_small_products(struct ktest *t)
{
	static const struct {
		u64 size, blk;
		enum string_size_units units;
		const char *out;
	} cases[] = {
		{ 1, 1000, STRING_UNITS_2, "1000 B" },
		{ 1, 512, STRING_UNITS_10, "512 B" },
		{ 1, 1023, STRING_UNITS_2, "1023 B" },
		{ 1, 999, STRING_UNITS_10, "999 B" },
		{ 1, 1024, STRING_UNITS_2, "1.00 KiB" },
		{ 1, 1000, STRING_UNITS_10, "1.00 kB" },
		{ 2, 512, STRING_UNITS_10, "1.02 kB" },
		{ 2, 1000, STRING_UNITS_2, "1.95 KiB" },
		{ 3, 341, STRING_UNITS_2, "1023 B" },
		{ 1, 1536, STRING_UNITS_2, "1.50 KiB" },
		{ 1024, 1536, STRING_UNITS_2, "1.50 MiB" },      // not 1.00: the block's half counts
		{ 1000, 1500000, STRING_UNITS_10, "1.50 GB" },
		{ 1, (1ULL << 20) + (1ULL << 19), STRING_UNITS_2, "1.50 MiB" },
		{ 3, 1ULL << 62, STRING_UNITS_2, "12.0 EiB" },
		{ 0, 0, STRING_UNITS_10, "0 B" },
		{ 0, ULLONG_MAX, STRING_UNITS_2, "0 B" },
	};
	for (const auto &c : cases) {
		char buf[24];
		string_get_size(c.size, c.blk, c.units, buf, sizeof(buf));
		KTEST_EXPECT_STREQ(t, buf, c.out);
	}

	// Around every unit boundary and the block sizes that straddle half a unit: the integer part
	// lies in 1..divisor-1 (0 only for nothing), with at most three significant digits.
	static const u64 blocks[] = { 1, 2, 3, 500, 511, 512, 513, 999, 1000, 1001, 1023, 1024,
				      1025, 1536, 4096, 1000000, 1ULL << 30, 1ULL << 40, ULLONG_MAX };
	static const u64 sizes[] = { 0, 1, 2, 3, 9, 10, 99, 100, 511, 512, 999, 1000, 1023, 1024,
				     1025, 999999, 1ULL << 32, ULLONG_MAX };
	static const enum string_size_units all_units[] = { STRING_UNITS_10, STRING_UNITS_2 };
	for (enum string_size_units units : all_units) {
		const unsigned int d = units == STRING_UNITS_2 ? 1024 : 1000;
		for (u64 blk : blocks) {
			for (u64 size : sizes) {
				char buf[24];
				unsigned int whole = 0, digits = 0;
				const char *p = buf;

				string_get_size(size, blk, units, buf, sizeof(buf));
				for (; *p >= '0' && *p <= '9'; p++, digits++)
					whole = whole * 10 + (*p - '0');
				if (*p == '.')
					for (p++; *p >= '0' && *p <= '9'; p++)
						digits++;
				KTEST_EXPECT_EQ(t, *p, ' ');
				if (size == 0)
					KTEST_EXPECT_EQ(t, whole, 0);
				else {
					KTEST_EXPECT_GE(t, whole, 1);
					KTEST_EXPECT_LT(t, whole, d);
					KTEST_EXPECT_LE(t, digits, whole >= 1000 ? 4 : 3);
				}
			}
		}
	}
}

static void escaping(struct ktest *t)
{
	static const struct {
		const char *in;
		size_t len;
		unsigned int flags;
		const char *esc;
		const char *out;
	} cases[] = {
		{ "a\tb\x01", 4, ESCAPE_SPACE | ESCAPE_OCTAL, NULL, "\\141\\t\\142\\001" },
		{ "a\tb\x01", 4, ESCAPE_SPACE | ESCAPE_OCTAL | ESCAPE_NP, NULL, "a\\tb\\001" },
		{ "\\\a\e\n", 4, ESCAPE_SPECIAL, NULL, "\\\\\\a\\e\n" },
		{ "x\0y", 3, ESCAPE_NULL, NULL, "x\\0y" },
		{ "x\0y", 3, ESCAPE_ANY_NP, NULL, "x\\0y" },
		{ "\x7f\xff", 2, ESCAPE_HEX, NULL, "\\x7f\\xff" },
		{ "\x7f\t", 2, ESCAPE_HEX | ESCAPE_SPACE, NULL, "\\x7f\\t" },
		{ "\x7f", 1, ESCAPE_OCTAL | ESCAPE_HEX, NULL, "\\177" },  // octal is tried first
		{ "\x01\n", 2, 0, NULL, "\x01\n" },                       // no rule: copied
		{ "a b\tc", 5, ESCAPE_ANY | ESCAPE_HEX, " ", "a\\040b\tc" }, // only bytes in esc
		{ "\xe9", 1, ESCAPE_OCTAL | ESCAPE_NP, NULL, "\xe9" },     // Latin-1 letters print
		{ "\x85", 1, ESCAPE_OCTAL | ESCAPE_NP, NULL, "\\205" },
	};
	for (const auto &c : cases) {
		char out[64];
		memset(out, 0, sizeof(out));
		int n = string_escape_mem(c.in, c.len, out, sizeof(out), c.flags, c.esc);
		KTEST_EXPECT_EQ(t, n, strlen(c.out));
		KTEST_EXPECT_STREQ(t, out, c.out);
	}

	// A short output is filled as far as it goes, with no NUL, and the full need is returned.
	char out[5];
	memset(out, '#', sizeof(out));
	KTEST_EXPECT_EQ(t, string_escape_mem("\t\t\t", 3, out, 4, ESCAPE_SPACE, NULL), 6);
	KTEST_EXPECT_MEMEQ(t, out, "\\t\\t#", 5);
	KTEST_EXPECT_EQ(t, string_escape_mem("abc", 3, NULL, 0, ESCAPE_OCTAL, NULL), 12);
}

static void unescaping(struct ktest *t)
{
	static const struct {
		const char *in;
		unsigned int flags;
		const char *out;
		int len;
	} cases[] = {
		{ "a\\tb\\n", UNESCAPE_SPACE, "a\tb\n", 4 },
		{ "\\777", UNESCAPE_OCTAL, "\x3f" "7", 2 },   // the value stops growing at 32
		{ "\\0101", UNESCAPE_OCTAL, "\x08" "1", 2 },  // at most three digits
		{ "\\1x", UNESCAPE_OCTAL, "\x01x", 2 },
		{ "\\x41\\x4g\\xq", UNESCAPE_HEX, "A\x04g\\xq", 6 },
		{ "\\\"\\\\\\a\\e", UNESCAPE_SPECIAL, "\"\\\a\e", 4 },
		{ "\\t\\101\\x41\\a", UNESCAPE_ANY, "\tAA\a", 4 },
		{ "\\t\\101", UNESCAPE_HEX, "\\t\\101", 6 },    // disabled rules keep the backslash
		{ "end\\", UNESCAPE_ANY, "end\\", 4 },          // a lone trailing backslash
		{ "\\q", UNESCAPE_ANY, "\\q", 2 },
	};
	for (const auto &c : cases) {
		char out[32];
		memset(out, 'z', sizeof(out));
		KTEST_EXPECT_EQ(t, string_unescape((char *)c.in, out, sizeof(out), c.flags), c.len);
		KTEST_EXPECT_MEMEQ(t, out, c.out, c.len + 1);
	}

	// In place, with no size limit.
	char buf[] = "x\\ty\\101";
	KTEST_EXPECT_EQ(t, string_unescape_inplace(buf, UNESCAPE_ANY), 4);
	KTEST_EXPECT_STREQ(t, buf, "x\tyA");

	// The size counts the NUL: three bytes hold two characters.
	char out[8];
	memset(out, 'z', sizeof(out));
	KTEST_EXPECT_EQ(t, string_unescape((char *)"abcdef", out, 3, 0), 2);
	KTEST_EXPECT_MEMEQ(t, out, "ab\0z", 4);
	// An escape needs room for both of its characters; otherwise it stops there.
	memset(out, 'z', sizeof(out));
	KTEST_EXPECT_EQ(t, string_unescape((char *)"a\\tb", out, 3, UNESCAPE_SPACE), 2);
	KTEST_EXPECT_MEMEQ(t, out, "a\\\0", 3);
}

// Whatever escaping with octal produces, octal unescaping restores byte for byte.
static void escape_round_trip(struct ktest *t)
{
	char in[256], esc[1024 + 1], back[256 + 1];

	for (int i = 0; i < 256; i++)
		in[i] = (char)(255 - i);
	static const struct {
		unsigned int esc, unesc;
	} pairs[] = {
		{ ESCAPE_OCTAL, UNESCAPE_OCTAL },
		{ ESCAPE_HEX, UNESCAPE_HEX },
		{ ESCAPE_SPACE | ESCAPE_OCTAL, UNESCAPE_SPACE | UNESCAPE_OCTAL },
		{ ESCAPE_ANY, UNESCAPE_ANY },
	};
	for (const auto &p : pairs) {
		int n = string_escape_mem(in, sizeof(in), esc, sizeof(esc) - 1, p.esc, NULL);
		KTEST_ASSERT(t, n > 0 && n < (int)sizeof(esc));
		esc[n] = '\0';
		memset(back, 'z', sizeof(back));
		KTEST_EXPECT_EQ(t, string_unescape(esc, back, 0, p.unesc), 256);
		KTEST_EXPECT_MEMEQ(t, back, in, 256);
	}
	// With the NP bit the printable bytes stay; a text with no backslash comes back unchanged.
	const char *mixed = "line\tone\x01\x7f end";
	int n = string_escape_mem(mixed, strlen(mixed), esc, sizeof(esc) - 1, ESCAPE_ANY_NP, NULL);
	esc[n] = '\0';
	KTEST_EXPECT_STREQ(t, esc, "line\\tone\\001\\177 end");
	KTEST_EXPECT_EQ(t, string_unescape_inplace(esc, UNESCAPE_ANY), strlen(mixed));
	KTEST_EXPECT_STREQ(t, esc, mixed);
}

KTEST_SUITE(string_helpers, KTEST_CASE(human_sizes), KTEST_CASE(human_sizes_small_products), KTEST_CASE(escaping), KTEST_CASE(unescaping),
	    KTEST_CASE(escape_round_trip));
