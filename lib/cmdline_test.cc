// Option text helpers: one integer, integer lists with ranges (never written past their room),
// sizes with binary suffixes, and words of a comma-separated list.
#include <norvo/ktest.h>
#include <norvo/cmdline.h>
#include <norvo/string.h>

static void one_option(struct ktest *t)
{
	static const struct {
		const char *text;
		int rc, value;
		const char *rest;
	} cases[] = {
		{ "0x10,5", 2, 16, "5" },
		{ "-3", 1, -3, "" },
		{ "7-9", 3, 7, "-9" },
		{ "010 x", 1, 8, " x" },
		{ "abc", 0, 0, "abc" },
		{ "", 0, 99, "" },
	};
	static char buf[16];

	for (const auto &c : cases) {
		strlcpy(buf, c.text, sizeof(buf));
		char *p = buf;
		int v = 99;
		KTEST_EXPECT_EQ(t, get_option(&p, &v), c.rc);
		KTEST_EXPECT_EQ(t, v, c.value);
		KTEST_EXPECT_STREQ(t, p, c.rest);
	}
	char *none = NULL;
	int v;
	KTEST_EXPECT_EQ(t, get_option(&none, &v), 0);
}

static void option_lists(struct ktest *t)
{
	static const struct {
		const char *text;
		int nints;
		int count;
		int values[8];
	} cases[] = {
		{ "1-4,7", 10, 5, { 1, 2, 3, 4, 7 } },
		{ "5,6,7", 3, 2, { 5, 6 } },
		{ "3-3,9", 10, 2, { 3, 9 } },
		// A range longer than the room fills the room and stops there.
		{ "1-100", 5, 4, { 1, 2, 3, 4 } },
		{ "1,2-100", 4, 3, { 1, 2, 3 } },
		// A range downwards ends the list before it.
		{ "8,6-2,1", 10, 1, { 8 } },
		{ "x", 4, 0, {} },
	};

	for (const auto &c : cases) {
		int ints[12];
		for (int &i : ints)
			i = 0x5a5a;
		get_options(c.text, c.nints, ints);
		KTEST_EXPECT_EQ(t, ints[0], c.count);
		KTEST_EXPECT_EQ(t, ktest_memcmp(ints + 1, c.values, c.count * sizeof(int)), 0);
		for (int i = c.nints; i < 12; i++)
			KTEST_EXPECT_EQ(t, ints[i], 0x5a5a);
	}
}

static void sizes(struct ktest *t)
{
	static const struct {
		const char *text;
		unsigned long long value;
		size_t used;
	} cases[] = {
		{ "64K", 65536, 3 },	   { "1g", 1ULL << 30, 2 }, { "5", 5, 1 },
		{ "0x10M@1M", 16ULL << 20, 5 }, { "2t", 2ULL << 40, 2 }, { "1P", 1ULL << 50, 2 },
		{ "3e", 3ULL << 60, 2 },    { "12x", 12, 2 },
	};

	for (const auto &c : cases) {
		char *end;
		KTEST_EXPECT_EQ(t, memparse(c.text, &end), c.value);
		KTEST_EXPECT_EQ(t, (size_t)(end - c.text), c.used);
	}
	KTEST_EXPECT_EQ(t, memparse("8M", NULL), 8ULL << 20);
}

static void list_words(struct ktest *t)
{
	KTEST_EXPECT(t, parse_option_str("nosmp,quiet", "quiet"));
	KTEST_EXPECT(t, parse_option_str("nosmp,quiet", "nosmp"));
	KTEST_EXPECT(t, !parse_option_str("nosmp,quiet", "qui"));
	KTEST_EXPECT(t, !parse_option_str("nosmp,quiet", "quiet,"));
	KTEST_EXPECT(t, !parse_option_str("", "a"));
}

KTEST_SUITE(cmdline, KTEST_CASE(one_option), KTEST_CASE(option_lists), KTEST_CASE(sizes),
	    KTEST_CASE(list_words));
