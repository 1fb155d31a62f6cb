// The text-search registry, the contiguous search and giving a configuration back, with a small
// algorithm of the test's own.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/textsearch.h>
#include <norvo/errno.h>
#include <norvo/string.h>
#include <norvo/gfp.h>
#include <norvo/vmstat.h>

// The per-byte table stands for the tables real algorithms keep; it makes a configuration large
// enough that one kept after destroy shows in the free pages.
struct naive_priv {
	unsigned int len;
	u8 pattern[16];
	u32 table[256];
};

static struct ts_config *naive_init(const void *pattern, unsigned int len, gfp_t gfp, int)
{
	struct ts_config *conf;
	struct naive_priv *np;

	if (len > sizeof(np->pattern))
		return (struct ts_config *)ERR_PTR(-E2BIG);
	conf = alloc_ts_config(sizeof(*np), gfp);
	if (IS_ERR(conf))
		return conf;
	np = (struct naive_priv *)ts_config_priv(conf);
	memcpy(np->pattern, pattern, len);
	np->len = len;
	return conf;
}

static struct naive_priv *naive(struct ts_config *conf)
{
	return (struct naive_priv *)ts_config_priv(conf);
}

// Scans the block at state->offset; a match moves the offset just past its start.
static unsigned int naive_find(struct ts_config *conf, struct ts_state *state)
{
	struct naive_priv *np = naive(conf);
	const u8 *text;
	unsigned int consumed = state->offset;
	unsigned int len = conf->get_next_block(consumed, &text, conf, state);

	for (unsigned int i = 0; i + np->len <= len; i++)
		if (!memcmp(text + i, np->pattern, np->len)) {
			state->offset = consumed + i + 1;
			return consumed + i;
		}
	return UINT_MAX;
}

static int naive_finishes;

static void naive_finish(struct ts_config *, struct ts_state *)
{
	naive_finishes++;
}

static void *naive_get_pattern(struct ts_config *conf)
{
	return naive(conf)->pattern;
}

static unsigned int naive_get_pattern_len(struct ts_config *conf)
{
	return naive(conf)->len;
}

// What destroy saw: how often it ran, and the pattern length it read from the private data.
static int naive_destroys;
static unsigned int naive_destroyed_len;

static void naive_destroy(struct ts_config *conf)
{
	naive_destroys++;
	naive_destroyed_len = naive(conf)->len;
}

static struct ts_ops naive_ops = {
	.name = "naive",
	.init = naive_init,
	.find = naive_find,
	.get_pattern = naive_get_pattern,
	.get_pattern_len = naive_get_pattern_len,
};

static struct ts_ops naive_destroying_ops = {
	.name = "naive-d",
	.init = naive_init,
	.find = naive_find,
	.destroy = naive_destroy,
	.get_pattern = naive_get_pattern,
	.get_pattern_len = naive_get_pattern_len,
};

static void textsearch_registry(struct ktest *t)
{
	static struct ts_ops broken[5];
	static struct ts_ops twin = naive_ops;

	// Each of name, find, init, get_pattern and get_pattern_len is required.
	for (int i = 0; i < 5; i++) {
		broken[i] = naive_ops;
		switch (i) {
		case 0: broken[i].name = NULL; break;
		case 1: broken[i].find = NULL; break;
		case 2: broken[i].init = NULL; break;
		case 3: broken[i].get_pattern = NULL; break;
		default: broken[i].get_pattern_len = NULL; break;
		}
		KTEST_EXPECT_EQ(t, textsearch_register(&broken[i]), -EINVAL);
	}
	KTEST_EXPECT_EQ(t, textsearch_register(&naive_ops), 0);
	KTEST_EXPECT_EQ(t, textsearch_register(&twin), -EEXIST);
	KTEST_EXPECT_EQ(t, textsearch_unregister(&twin), -ENOENT);
	KTEST_EXPECT_EQ(t, textsearch_unregister(&naive_ops), 0);
	KTEST_EXPECT_EQ(t, textsearch_unregister(&naive_ops), -ENOENT);
}

static void textsearch_prepare_errors(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, textsearch_register(&naive_ops), 0);
	KTEST_EXPECT_EQ(t, PTR_ERR(textsearch_prepare("naive", "ab", 0, GFP_NOWAIT, 0)), -EINVAL);
	KTEST_EXPECT_EQ(t, PTR_ERR(textsearch_prepare("kmp", "ab", 2, GFP_NOWAIT, 0)), -ENOENT);
	KTEST_EXPECT_EQ(t, PTR_ERR(textsearch_prepare("kmp", "ab", 2, GFP_NOWAIT, TS_AUTOLOAD)), -ENOENT);
	// The algorithm's own error comes back as it is.
	KTEST_EXPECT_EQ(t, PTR_ERR(textsearch_prepare("naive", "0123456789abcdefg", 17, GFP_NOWAIT, 0)), -E2BIG);
	textsearch_unregister(&naive_ops);
	KTEST_EXPECT_EQ(t, PTR_ERR(textsearch_prepare("naive", "ab", 2, GFP_NOWAIT, 0)), -ENOENT);
}

static void textsearch_contiguous(struct ktest *t)
{
	static const char text[] = "xxabyyab";
	struct ts_state state;

	KTEST_EXPECT_EQ(t, textsearch_register(&naive_ops), 0);
	struct ts_config *conf = textsearch_prepare("naive", "ab", 2, GFP_KERNEL, TS_IGNORECASE);
	KTEST_ASSERT(t, !IS_ERR(conf));
	KTEST_EXPECT_EQ(t, conf->ops, &naive_ops);
	KTEST_EXPECT_EQ(t, textsearch_get_pattern_len(conf), 2u);
	KTEST_EXPECT_EQ(t, memcmp(textsearch_get_pattern(conf), "ab", 2), 0);

	conf->finish = naive_finish;
	naive_finishes = 0;
	state.offset = 1234;
	KTEST_EXPECT_EQ(t, textsearch_find_continuous(conf, &state, text, 8), 2u);
	KTEST_EXPECT_EQ(t, textsearch_next(conf, &state), 6u);
	KTEST_EXPECT_EQ(t, textsearch_next(conf, &state), UINT_MAX);
	KTEST_EXPECT_EQ(t, naive_finishes, 3);
	// A fresh search starts from the beginning again; text shorter than the pattern never matches.
	KTEST_EXPECT_EQ(t, textsearch_find_continuous(conf, &state, text + 2, 6), 0u);
	KTEST_EXPECT_EQ(t, textsearch_find_continuous(conf, &state, text, 1), UINT_MAX);
	textsearch_destroy(conf);
	textsearch_unregister(&naive_ops);
}

// The algorithm's destroy runs once, while its private data is still there; the configuration is
// freed with or without one. Kept configurations would cost hundreds of pages over the loop.
static void textsearch_destroy_frees(struct ktest *t)
{
	enum { ROUNDS = 1024 };
	struct ts_config *conf;

	KTEST_EXPECT_EQ(t, textsearch_register(&naive_ops), 0);
	KTEST_EXPECT_EQ(t, textsearch_register(&naive_destroying_ops), 0);

	naive_destroys = 0;
	conf = textsearch_prepare("naive-d", "abc", 3, GFP_KERNEL, 0);
	KTEST_ASSERT(t, !IS_ERR(conf));
	textsearch_destroy(conf);
	KTEST_EXPECT_EQ(t, naive_destroys, 1);
	KTEST_EXPECT_EQ(t, naive_destroyed_len, 3u);

	static const char *const algos[] = { "naive", "naive-d" };
	for (const char *algo : algos) {
		unsigned long before = ktest_free_pages();
		for (int i = 0; i < ROUNDS; i++) {
			conf = textsearch_prepare(algo, "abc", 3, GFP_KERNEL, 0);
			KTEST_ASSERT(t, !IS_ERR(conf));
			textsearch_destroy(conf);
		}
		unsigned long after = ktest_free_pages();
		KTEST_EXPECT_LT(t, (long)before - (long)after, 64);
	}
	KTEST_EXPECT_EQ(t, naive_destroys, 1 + ROUNDS);

	textsearch_unregister(&naive_destroying_ops);
	textsearch_unregister(&naive_ops);
}

KTEST_SUITE(textsearch, KTEST_CASE(textsearch_registry), KTEST_CASE(textsearch_prepare_errors),
	    KTEST_CASE(textsearch_contiguous), KTEST_CASE(textsearch_destroy_frees));
