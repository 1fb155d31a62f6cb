// Glob matching over a table of patterns and strings.
#include <norvo/ktest.h>
#include <norvo/glob.h>

// Each row holds a pattern, a string and the result expected of glob_match, and one loop runs
// them, so a new case needs only a new row. C++ escaping applies before the matcher sees a
// pattern: "\\*" is a backslash and a star.
static void glob_table(struct ktest *t)
{
	// "*aab" on "aaab" needs the retry: the first try fails at the third "a", then the star takes
	// one character and the rest matches. "[c-a]" is an empty range, since no character is both >=
	// "c" and <= "a".
	static const struct {
		const char *pat, *str;
		bool match;
	} cases[] = {
		{ "a*b", "ab", true },          { "a*b", "axxb", true },       { "a*b", "a/b", true },
		{ "a*b", "abc", false },        { "a*b", "ba", false },        { "a*", "a", true },
		{ "*", "", true },              { "", "", true },              { "", "a", false },
		{ "?", "", false },             { "??", "ab", true },          { "a?c", "abc", true },
		{ "a?c", "ac", false },         { "[!a-c]x", "dx", true },     { "[!a-c]x", "bx", false },
		{ "[a-c]x", "bx", true },       { "[a-c]x", "dx", false },     { "[c-a]", "b", false },
		{ "[]]", "]", true },           { "[]a]", "a", true },         { "[!]]", "]", false },
		{ "[a-]", "-", true },          { "[a-]", "b", false },        { "[]", "[]", true },
		{ "[]", "]", false },           { "[ab", "[ab", true },        { "[!a]", "", false },
		{ "[a-c", "[a-c", true },       { "\\*", "*", true },          { "\\*", "x", false },
		{ "a\\?", "a?", true },         { "a\\", "a\\", true },        { "*.c", "main.c", true },
		{ "*.c", "main.cc", false },    { "*a*b*c", "xaybzc", true },  { "*ab", "aab", true },
		{ "*aab", "aaab", true },       { "a*a*a", "aaaa", true },     { "a*a*a", "aa", false },
		{ "*[0-9]", "abc5", true },     { "*[0-9]", "abc", false },    { "f*o?", "fo", false },
	};
	for (const auto &c : cases) {
		bool got = glob_match(c.pat, c.str);
		KTEST_EXPECT_EQ(t, got, c.match);
		// The check compares two booleans, so the row is printed to identify it.
		if (got != c.match)
			printk("ktest:     pattern \"%s\" string \"%s\"\n", c.pat, c.str);
	}
}

KTEST_SUITE(glob, KTEST_CASE(glob_table));
