// Option-word matching against pattern tables, wildcard patterns, and the conversions and
// copies of captured text.
#include <norvo/ktest.h>
#include <norvo/parser.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/slab.h>

// Feeds table-driven words to the matcher and checks both the token returned and the text of its
// captures, then drives the wildcard matcher and the capture helpers directly. Captures are
// half-open ranges into a caller's buffer, so the conversion and copy cases build them by hand
// without running a match. Words to be matched sit in writable arrays because match_token takes a
// non-const pointer.
enum { Opt_uid, Opt_mode, Opt_name, Opt_short, Opt_hex, Opt_pct, Opt_neg, Opt_flag, Opt_err };

// Entries are tried in order and the first match wins. The NULL pattern matches any word, which is
// what ends the scan, so it has to stay last.
static const match_table_t tokens = {
	{ Opt_uid, "uid=%u" },	 { Opt_mode, "mode=%o" }, { Opt_short, "tag=%3s" },
	{ Opt_name, "name=%s" }, { Opt_hex, "mask=%x" },  { Opt_pct, "100%%=%d" },
	{ Opt_neg, "off=%d,%d" }, { Opt_flag, "noatime" }, { Opt_err, NULL },
};

static void tokens_and_captures(struct ktest *t)
{
	// A NULL cap0 or cap1 means that capture is not checked. "mode=8" fails because the octal
	// parser stops before the 8 and so reads no digit.
	static const struct {
		const char *word;
		int token;
		const char *cap0, *cap1;
	} cases[] = {
		{ "uid=1000", Opt_uid, "1000", NULL },
		{ "uid=", Opt_err, NULL, NULL },
		{ "uid=x", Opt_err, NULL, NULL },
		{ "mode=0755", Opt_mode, "0755", NULL },
		{ "mode=8", Opt_err, NULL, NULL },
		{ "name=a b", Opt_name, "a b", NULL },
		{ "name=", Opt_err, NULL, NULL },
		{ "tag=ab", Opt_short, "ab", NULL },
		{ "mask=ff", Opt_hex, "ff", NULL },
		{ "100%=-4", Opt_pct, "-4", NULL },
		{ "off=-1,0x10", Opt_neg, "-1", "0x10" },
		// A sign alone is no number.
		{ "off=-,1", Opt_err, NULL, NULL },
		{ "noatime", Opt_flag, NULL, NULL },
		{ "noatimex", Opt_err, NULL, NULL },
	};
	static char word[32];
	char cap[16];

	for (const auto &c : cases) {
		substring_t args[MAX_OPT_ARGS];
		// Captures point into word, so they must be compared before the next round overwrites it.
		strlcpy(word, c.word, sizeof(word));
		KTEST_EXPECT_EQ(t, match_token(word, tokens, args), c.token);
		if (c.cap0) {
			match_strlcpy(cap, &args[0], sizeof(cap));
			KTEST_EXPECT_STREQ(t, cap, c.cap0);
		}
		if (c.cap1) {
			match_strlcpy(cap, &args[1], sizeof(cap));
			KTEST_EXPECT_STREQ(t, cap, c.cap1);
		}
	}
}

static void width_and_copy_limits(struct ktest *t)
{
	// The width caps the first capture at "ab"; the plain %s then takes the remaining "cdef".
	static const match_table_t fixed = { { 1, "id=%2s%s" }, { 0, NULL } };
	static char word[] = "id=abcdef";
	substring_t args[MAX_OPT_ARGS];
	char small[4];

	KTEST_EXPECT_EQ(t, match_token(word, fixed, args), 1);
	KTEST_EXPECT_EQ(t, match_strlcpy(small, &args[0], sizeof(small)), 2);
	KTEST_EXPECT_STREQ(t, small, "ab");
	// The copy is cut to the room; the capture's full length is returned.
	KTEST_EXPECT_EQ(t, match_strlcpy(small, &args[1], sizeof(small)), 4);
	KTEST_EXPECT_STREQ(t, small, "cde");
	// With size 0 not even the terminator is written, so the marker must survive.
	small[0] = 'q';
	KTEST_EXPECT_EQ(t, match_strlcpy(small, &args[1], 0), 4);
	KTEST_EXPECT_EQ(t, small[0], 'q');

	// More placeholders than captures is no match.
	static const match_table_t four = { { 1, "%d.%d.%d.%d" }, { 0, NULL } };
	static char quad[] = "1.2.3.4";
	// The extra placeholder is refused before its slot in args is touched, and the scan falls
	// through to the NULL entry's token 0.
	KTEST_EXPECT_EQ(t, match_token(quad, four, args), 0);
}

static void wildcards(struct ktest *t)
{
	// "a.b.txt" needs the retry: the first dot matches, 'b' differs from 't', and the star grows
	// until it reaches the second dot.
	static const struct {
		const char *pattern, *str;
		bool match;
	} cases[] = {
		{ "a*c?e", "abbcde", true }, { "a*c?e", "abce", false }, { "*", "", true },
		{ "abc*", "abc", true },     { "a?c", "ac", false },	  { "*b*", "aaab", true },
		{ "*.txt", "a.txt.bak", false }, { "*.txt", "a.b.txt", true }, { "", "", true },
		{ "x", "", false },
	};

	for (const auto &c : cases)
		KTEST_EXPECT_EQ(t, match_wildcard(c.pattern, c.str), c.match);
}

// Captures are cut out of a longer text, so a conversion that ran past `to` would show.
static void capture_conversions(struct ktest *t)
{
	enum { INT, OCT, HEX };
	// len sets where the capture ends, so "12345" with 2 gives 12. Trailing text inside the
	// capture is tolerated: "12abc" also gives 12.
	static const struct {
		const char *text;
		int len;
		int kind;
		int rc, value;
	} cases[] = {
		{ "1000", 4, INT, 0, 1000 },
		{ "-12", 3, INT, 0, -12 },
		{ "0x1f", 4, INT, 0, 31 },
		{ "017", 3, INT, 0, 15 },
		{ "12345", 2, INT, 0, 12 },
		{ "12abc", 5, INT, 0, 12 },
		{ "2147483647", 10, INT, 0, 2147483647 },
		{ "17", 2, OCT, 0, 15 },
		{ "0x10", 4, HEX, 0, 16 },
		{ "ffz", 3, HEX, 0, 255 },
		{ "", 0, INT, -EINVAL, 0 },
		{ "-", 1, INT, -EINVAL, 0 },
		{ "x1", 2, HEX, -EINVAL, 0 },
		{ "9", 1, OCT, -EINVAL, 0 },
		{ "123", 0, INT, -EINVAL, 0 },
	};
	static char text[16];

	for (const auto &c : cases) {
		strlcpy(text, c.text, sizeof(text));
		substring_t s = { text, text + c.len };
		// A failed conversion leaves the result untouched, so 77 must still be there.
		int v = 77;
		int rc = c.kind == INT ? match_int(&s, &v) : c.kind == OCT ? match_octal(&s, &v) :
									   match_hex(&s, &v);
		KTEST_EXPECT_EQ(t, rc, c.rc);
		KTEST_EXPECT_EQ(t, v, c.rc ? 77 : c.value);
	}
}

static void capture_copies(struct ktest *t)
{
	static char text[] = "[abc]";
	substring_t s = { text + 1, text + 4 };

	char *p = match_strdup(&s);
	KTEST_ASSERT(t, p != NULL);
	KTEST_EXPECT_STREQ(t, p, "abc");
	kfree(p);

	// An empty capture still yields an allocated string holding just the terminator, which has to
	// be freed.
	s.to = s.from;
	p = match_strdup(&s);
	KTEST_ASSERT(t, p != NULL);
	KTEST_EXPECT_STREQ(t, p, "");
	kfree(p);

	// A capture longer than any block the allocator gives: no copy, so no number. The copy
	// never reads the capture when the allocation fails.
	s.to = s.from + KMALLOC_MAX_SIZE + 1;
	int v = 5;
	KTEST_FAULT_BEGIN(t);
	p = match_strdup(&s);
	int rc = match_int(&s, &v);
	KTEST_FAULT_END(t);
	KTEST_EXPECT(t, p == NULL);
	// match_int makes its own copy first, so it returns before parsing or storing anything.
	KTEST_EXPECT_EQ(t, rc, -ENOMEM);
	KTEST_EXPECT_EQ(t, v, 5);
}

KTEST_SUITE(parser, KTEST_CASE(tokens_and_captures), KTEST_CASE(width_and_copy_limits),
	    KTEST_CASE(wildcards), KTEST_CASE(capture_conversions), KTEST_CASE(capture_copies));
