// Tests of the bare-word command-line search: word boundaries, positions, and the limit on how
// much of the line is examined.
#include <norvo/ktest.h>
#include <norvo/init.h>
#include <asm/cmdline.h>

static void finds_bare_words(struct ktest *t)
{
	static const struct {
		const char *line, *option;
		int pos;
	} cases[] = {
		{ "quiet nosmp", "nosmp", 7 },
		{ "quiet nosmpx", "nosmp", 0 },
		{ "nosmp", "nosmp", 1 },
		{ "nosmp quiet", "nosmp", 1 },
		{ "   nosmp", "nosmp", 4 },
		{ "quiet\tnosmp\n", "nosmp", 7 },
		{ "xnosmp nosmp", "nosmp", 8 },
		{ "nosmp=1 nosmp", "nosmp", 9 },
		{ "nosmp=1", "nosmp", 0 },
		{ "nos", "nosmp", 0 },
		{ "nosm nosmp", "nosmp", 6 },
		{ "NOSMP", "nosmp", 0 },
		{ "", "nosmp", 0 },
		{ "   ", "nosmp", 0 },
		{ "quiet", "", 0 },
		{ "a\x80" "b nosmp", "nosmp", 5 },
	};

	for (size_t i = 0; i < ARRAY_SIZE(cases); i++)
		KTEST_EXPECT_EQ(t, cmdline_find_option_bool(cases[i].line, cases[i].option), cases[i].pos);
	KTEST_EXPECT_EQ(t, cmdline_find_option_bool(NULL, "nosmp"), -1);
}

// Only the first COMMAND_LINE_SIZE characters count, terminated or not; a word cut by that limit
// matches when everything up to the limit matched.
static void stops_at_line_size(struct ktest *t)
{
	static char line[COMMAND_LINE_SIZE + 16];
	static const struct {
		int start;		// 1-based position of "nosmp"
		char next;		// the character after it
		int pos;
	} cases[] = {
		{ COMMAND_LINE_SIZE - 10, ' ', COMMAND_LINE_SIZE - 10 },
		{ COMMAND_LINE_SIZE - 10, 'x', 0 },
		{ COMMAND_LINE_SIZE - 4, 'x', COMMAND_LINE_SIZE - 4 },	// ends exactly at the limit
		{ COMMAND_LINE_SIZE - 3, ' ', 0 },			// cut short by the limit
		{ COMMAND_LINE_SIZE + 1, ' ', 0 },
	};

	for (size_t i = 0; i < ARRAY_SIZE(cases); i++) {
		// Blanks, "nosmp", one more character, blanks, and no terminator in reach.
		for (size_t j = 0; j < sizeof(line); j++)
			line[j] = ' ';
		const char *w = "nosmp";
		for (int j = 0; j < 5; j++)
			line[cases[i].start - 1 + j] = w[j];
		line[cases[i].start - 1 + 5] = cases[i].next;
		KTEST_EXPECT_EQ(t, cmdline_find_option_bool(line, "nosmp"), cases[i].pos);
	}
}

KTEST_SUITE(cmdline_x86,
	    KTEST_CASE(finds_bare_words),
	    KTEST_CASE(stops_at_line_size));
