// Argument vectors: the words of a text over a copy of it, blank runs of every kind, the empty
// text, and argv_free giving back both blocks.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/cmdline.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/gfp.h>
#include <norvo/vmstat.h>
#include <asm/page.h>

static void words_of_a_text(struct ktest *t)
{
	static const struct {
		const char *text;
		int argc;
		const char *words[4];
	} cases[] = {
		{ "  ls   -l  ", 2, { "ls", "-l" } },
		{ "", 0, {} },
		{ " \t\n ", 0, {} },
		{ "one", 1, { "one" } },
		{ "a\tb\nc\vd", 4, { "a", "b", "c", "d" } },
		// The hard space of Latin-1 is a blank too.
		{ "x\xa0y", 2, { "x", "y" } },
	};

	for (const auto &c : cases) {
		int argc = -1;
		char **argv = argv_split(GFP_KERNEL, c.text, &argc);

		KTEST_ASSERT(t, argv != NULL);
		KTEST_EXPECT_EQ(t, argc, c.argc);
		for (int i = 0; i < c.argc; i++) {
			KTEST_EXPECT_STREQ(t, argv[i], c.words[i]);
			// The words live in a copy; the caller's text is left as it was.
			KTEST_EXPECT(t, argv[i] < c.text || argv[i] > c.text + strlen(c.text));
		}
		KTEST_EXPECT(t, argv[c.argc] == NULL);
		argv_free(argv);
	}

	// The count is optional.
	char **argv = argv_split(GFP_KERNEL, "p q", NULL);
	KTEST_ASSERT(t, argv != NULL);
	KTEST_EXPECT_STREQ(t, argv[1], "q");
	KTEST_EXPECT(t, argv[2] == NULL);
	argv_free(argv);
}

// 500 words: a copy of about 1 KiB and a vector of about 2 KiB per split. Kept, either block
// would cost hundreds of pages over the loop.
static void free_gives_back_both_blocks(struct ktest *t)
{
	enum { WORDS = 500, ROUNDS = 2048 };
	static char text[2 * WORDS + 1];

	for (int i = 0; i < WORDS; i++) {
		text[2 * i] = 'w';
		text[2 * i + 1] = ' ';
	}
	text[2 * WORDS] = '\0';

	unsigned long before = ktest_free_pages();
	for (int i = 0; i < ROUNDS; i++) {
		int argc;
		char **argv = argv_split(GFP_KERNEL, text, &argc);
		KTEST_ASSERT(t, argv != NULL);
		if (i == 0) {
			KTEST_EXPECT_EQ(t, argc, WORDS);
			KTEST_EXPECT_STREQ(t, argv[WORDS - 1], "w");
		}
		argv_free(argv);
	}
	unsigned long after = ktest_free_pages();
	KTEST_EXPECT_LT(t, (long)before - (long)after, 128);
}

KTEST_SUITE(argv_split, KTEST_CASE(words_of_a_text), KTEST_CASE(free_gives_back_both_blocks));
