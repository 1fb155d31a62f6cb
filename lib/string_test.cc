// The generic string routines and the character classes.
#include <norvo/ktest.h>
#include <norvo/string.h>
#include <norvo/ctype.h>
#include <norvo/errno.h>

static void ctype_latin1_classes(struct ktest *t)
{
	static const struct {
		int c;
		bool space, upper, lower, digit, xdigit, print, cntrl;
	} cases[] = {
		{ '\t', true, false, false, false, false, false, true },
		{ '\r', true, false, false, false, false, false, true },
		{ ' ', true, false, false, false, false, true, false },
		{ 0xa0, true, false, false, false, false, true, false }, // hard space
		{ 'A', false, true, false, false, true, true, false },
		{ 'G', false, true, false, false, false, true, false },
		{ 'f', false, false, true, false, true, true, false },
		{ '7', false, false, false, true, true, true, false },
		{ '~', false, false, false, false, false, true, false },
		{ 0x7f, false, false, false, false, false, false, true },
		{ 0x85, false, false, false, false, false, false, false }, // C1: no class
		{ 0xc0, false, true, false, false, false, true, false },
		{ 0xd7, false, false, false, false, false, true, false }, // not a letter
		{ 0xde, false, true, false, false, false, true, false },
		{ 0xdf, false, false, true, false, false, true, false },
		{ 0xf7, false, false, false, false, false, true, false },
		{ 0xff, false, false, true, false, false, true, false },
	};
	for (const auto &c : cases) {
		KTEST_EXPECT_EQ(t, isspace(c.c), c.space);
		KTEST_EXPECT_EQ(t, isupper(c.c), c.upper);
		KTEST_EXPECT_EQ(t, islower(c.c), c.lower);
		KTEST_EXPECT_EQ(t, isdigit(c.c), c.digit);
		KTEST_EXPECT_EQ(t, isxdigit(c.c), c.xdigit);
		KTEST_EXPECT_EQ(t, isprint(c.c), c.print);
		KTEST_EXPECT_EQ(t, iscntrl(c.c), c.cntrl);
	}
	KTEST_EXPECT_EQ(t, tolower('Q'), 'q');
	KTEST_EXPECT_EQ(t, tolower(0xc9), 0xe9);
	KTEST_EXPECT_EQ(t, tolower(0xd7), 0xd7);
	KTEST_EXPECT_EQ(t, tolower('5'), '5');
}

static int sign(int v) { return v < 0 ? -1 : v > 0; }

static void case_insensitive_compare(struct ktest *t)
{
	static const struct {
		const char *a, *b;
		size_t n;
		int cmp, ncmp;
	} cases[] = {
		{ "Hello", "hELLO", 5, 0, 0 },
		{ "abc", "abd", 2, -1, 0 },
		{ "abc", "ab", 3, 1, 1 },
		{ "", "", 4, 0, 0 },
		{ "x", "Y", 0, -1, 0 }, // len 0 compares nothing
		{ "\xc9t\xc9", "\xe9T\xe9", 3, 0, 0 }, // Latin-1 letters fold too
	};
	for (const auto &c : cases) {
		KTEST_EXPECT_EQ(t, sign(strcasecmp(c.a, c.b)), c.cmp);
		KTEST_EXPECT_EQ(t, sign(strncasecmp(c.a, c.b, c.n)), c.ncmp);
	}
	// The result is the difference of the folded characters, not just its sign.
	KTEST_EXPECT_EQ(t, strcasecmp("aB", "Ad"), 'b' - 'd');
	KTEST_EXPECT_EQ(t, strncasecmp("ab", "a", 5), 'b');
}

static void character_search(struct ktest *t)
{
	const char *s = "a/b/c";

	KTEST_EXPECT_EQ(t, strchrnul(s, '/') - s, 1);
	KTEST_EXPECT_EQ(t, strchrnul(s, 'x') - s, 5);
	KTEST_EXPECT_EQ(t, strrchr(s, '/') - s, 3);
	KTEST_EXPECT_EQ(t, strrchr(s, '\0') - s, 5);
	KTEST_EXPECT(t, strrchr(s, 'x') == NULL);
	KTEST_EXPECT_EQ(t, strnchr(s, 3, 'b') - s, 2);
	KTEST_EXPECT(t, strnchr(s, 2, 'b') == NULL);
	KTEST_EXPECT(t, strnchr(s, 99, 'x') == NULL); // stops at the NUL, not at count
	KTEST_EXPECT_EQ(t, strspn("aabxa", "ab"), 3);
	KTEST_EXPECT_EQ(t, strcspn("abc,d", ",;"), 3);
	KTEST_EXPECT_EQ(t, strcspn("abc", ",;"), 3);
	KTEST_EXPECT_EQ(t, strpbrk("key=val;x", ";=") - "key=val;x" , 3);
	KTEST_EXPECT(t, strpbrk("abc", "xyz") == NULL);
}

static void strsep_splits(struct ktest *t)
{
	char buf[] = "a,b;;c";
	char *p = buf;

	KTEST_EXPECT_STREQ(t, strsep(&p, ",;"), "a");
	KTEST_EXPECT_STREQ(t, strsep(&p, ",;"), "b");
	KTEST_EXPECT_STREQ(t, strsep(&p, ",;"), "");
	KTEST_EXPECT_STREQ(t, strsep(&p, ",;"), "c");
	KTEST_EXPECT(t, p == NULL);
	KTEST_EXPECT(t, strsep(&p, ",;") == NULL);
}

static void spaces_and_trimming(struct ktest *t)
{
	static const struct {
		const char *in, *out;
	} cases[] = {
		{ "  \t x y \n", "x y" },
		{ "abc", "abc" },
		{ "   ", "" },
		{ "", "" },
	};
	for (const auto &c : cases) {
		char buf[32];
		strcpy(buf, c.in);
		KTEST_EXPECT_STREQ(t, strim(buf), c.out);
	}
	KTEST_EXPECT_STREQ(t, skip_spaces("\n\t x "), "x ");
}

static void bounded_substring(struct ktest *t)
{
	const char *s = "hello world";

	KTEST_EXPECT_EQ(t, strnstr(s, "world", 11) - s, 6);
	KTEST_EXPECT(t, strnstr(s, "world", 10) == NULL); // must lie wholly inside len
	KTEST_EXPECT(t, strnstr(s, "", 0) == s);
	KTEST_EXPECT(t, strnstr(s, "lo", 5) == s + 3);
	// A len beyond the string: the search ends at its NUL (the bytes after it are never read).
	char buf[8] = { 'a', 'b', '\0', 'c', 'd' };
	KTEST_EXPECT(t, strnstr(buf, "cd", sizeof(buf)) == NULL);
}

static void sysfs_values(struct ktest *t)
{
	static const struct {
		const char *a, *b;
		bool eq;
	} cases[] = {
		{ "on", "on", true },     { "on", "on\n", true },  { "on\n", "on", true },
		{ "on", "on\n\n", false }, { "on", "off", false }, { "on\n", "on\n", true },
		{ "o", "on", false },     { "", "\n", true },
	};
	for (const auto &c : cases)
		KTEST_EXPECT_EQ(t, sysfs_streq(c.a, c.b), c.eq);

	static const struct {
		const char *s;
		int ret;
		bool val;
	} bools[] = {
		{ "yes", 0, true }, { "Y", 0, true }, { "1", 0, true }, { "no", 0, false },
		{ "N", 0, false },  { "0", 0, false }, { "", -EINVAL, true }, { "true", -EINVAL, true },
	};
	for (const auto &c : bools) {
		bool v = true;
		KTEST_EXPECT_EQ(t, strtobool(c.s, &v), c.ret);
		KTEST_EXPECT_EQ(t, v, c.val); // untouched on failure
	}
}

static void memory_compare_and_scan(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, memcmp("ab\x80", "ab\x01", 3), 0x80 - 0x01); // bytes are unsigned
	KTEST_EXPECT_EQ(t, memcmp("abc", "abd", 2), 0);
	KTEST_EXPECT_LT(t, memcmp("abc", "abd", 3), 0);

	// One differing byte at every position of lengths around the word steps, at every
	// alignment of either side: the result is that byte pair's difference, and a length that
	// stops short of it compares equal. The later bytes differ the other way, so a compare that
	// settled on a later word or byte would give the wrong sign.
	static u8 left[48] __aligned(8), right[48] __aligned(8);
	static const size_t word_lens[] = { 1, 3, 4, 5, 8, 13, 32, 37 };
	for (size_t len : word_lens) {
		for (size_t la = 0; la < 4; la++) {
			for (size_t ra = 0; ra < 4; ra++) {
				for (size_t pos = 0; pos < len; pos++) {
					memset(left, 0x40, sizeof(left));
					memset(right, 0x40, sizeof(right));
					left[la + pos] = 0x41;
					for (size_t k = pos + 1; k < len; k++)
						right[ra + k] = 0x7f;
					int r = memcmp(left + la, right + ra, len);
					int before = memcmp(left + la, right + ra, pos);
					KTEST_EXPECT_MSG(t, r == 1 && before == 0,
							 "len %zu, offsets %zu/%zu, byte %zu: %d, %d", len, la,
							 ra, pos, r, before);
					if (r != 1 || before != 0)
						return;
				}
			}
		}
	}

	// Sizes on both sides of the 16-byte and 8-byte steps, misaligned starts, and a stray byte at
	// each interesting position.
	static u8 area[80] __aligned(8);
	static const size_t lens[] = { 0, 1, 16, 17, 40, 71 };
	for (size_t len : lens) {
		for (size_t off = 0; off < 8 && off + len <= sizeof(area); off += 3) {
			memset(area, 0xa5, sizeof(area));
			KTEST_EXPECT(t, memchr_inv(area + off, 0xa5, len) == NULL);
			for (size_t bad = 0; bad < len; bad += (len > 20 ? 7 : 1)) {
				memset(area, 0xa5, sizeof(area));
				area[off + bad] = 0;
				KTEST_EXPECT(t, memchr_inv(area + off, 0xa5, len) == area + off + bad);
				area[off + len - 1] = 0;
				KTEST_EXPECT(t, memchr_inv(area + off, 0xa5, len) == area + off + bad);
			}
		}
	}
	// A byte just past the area does not count.
	memset(area, 0, sizeof(area));
	area[40] = 1;
	KTEST_EXPECT(t, memchr_inv(area, 0, 40) == NULL);

	char secret[12];
	memset(secret, 'x', sizeof(secret));
	memzero_explicit(secret, 8);
	KTEST_EXPECT_MEMEQ(t, secret, "\0\0\0\0\0\0\0\0xxxx", 12);
}

static void bounded_copy_and_append(struct ktest *t)
{
	char buf[8];

	memset(buf, 'z', sizeof(buf));
	KTEST_EXPECT_EQ(t, strlcpy(buf, "abcdefghij", sizeof(buf)), 10);
	KTEST_EXPECT_STREQ(t, buf, "abcdefg");
	KTEST_EXPECT_EQ(t, strlcpy(buf, "hi", sizeof(buf)), 2);
	KTEST_EXPECT_STREQ(t, buf, "hi");
	memset(buf, 'z', sizeof(buf));
	KTEST_EXPECT_EQ(t, strlcpy(buf, "hi", 0), 2);
	KTEST_EXPECT_EQ(t, buf[0], 'z');

	strcpy(buf, "ab");
	KTEST_EXPECT_EQ(t, strlcat(buf, "cd", sizeof(buf)), 4);
	KTEST_EXPECT_STREQ(t, buf, "abcd");
	KTEST_EXPECT_EQ(t, strlcat(buf, "efghij", sizeof(buf)), 10);
	KTEST_EXPECT_STREQ(t, buf, "abcdefg");
	KTEST_EXPECT_EQ(t, strlcat(buf, "", sizeof(buf)), 7);
}

KTEST_SUITE(string, KTEST_CASE(ctype_latin1_classes), KTEST_CASE(case_insensitive_compare),
	    KTEST_CASE(character_search), KTEST_CASE(strsep_splits), KTEST_CASE(spaces_and_trimming),
	    KTEST_CASE(bounded_substring), KTEST_CASE(sysfs_values), KTEST_CASE(memory_compare_and_scan),
	    KTEST_CASE(bounded_copy_and_append));
