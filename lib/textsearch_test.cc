// The text-search registry and the contiguous search, with a small algorithm of the test's own
// whose configuration lives in static storage.
#include <norvo/ktest.h>
#include <norvo/textsearch.h>
#include <norvo/errno.h>
#include <norvo/string.h>

struct naive_conf {
	struct ts_config conf;
	unsigned int len;
	u8 pattern[16];
};
static naive_conf naive_storage;
static int naive_finishes;

static struct ts_config *naive_init(const void *pattern, unsigned int len, gfp_t, int)
{
	if (len > sizeof(naive_storage.pattern))
		return (struct ts_config *)ERR_PTR(-E2BIG);
	memset(&naive_storage, 0, sizeof(naive_storage));
	memcpy(naive_storage.pattern, pattern, len);
	naive_storage.len = len;
	return &naive_storage.conf;
}

// Scans the block at state->offset; a match moves the offset just past its start.
static unsigned int naive_find(struct ts_config *conf, struct ts_state *state)
{
	naive_conf *nc = container_of(conf, naive_conf, conf);
	const u8 *text;
	unsigned int consumed = state->offset;
	unsigned int len = conf->get_next_block(consumed, &text, conf, state);

	for (unsigned int i = 0; i + nc->len <= len; i++)
		if (!memcmp(text + i, nc->pattern, nc->len)) {
			state->offset = consumed + i + 1;
			return consumed + i;
		}
	return UINT_MAX;
}

static void naive_finish(struct ts_config *, struct ts_state *)
{
	naive_finishes++;
}

static void *naive_get_pattern(struct ts_config *conf)
{
	return container_of(conf, naive_conf, conf)->pattern;
}

static unsigned int naive_get_pattern_len(struct ts_config *conf)
{
	return container_of(conf, naive_conf, conf)->len;
}

static struct ts_ops naive_ops = {
	.name = "naive",
	.init = naive_init,
	.find = naive_find,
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
	KTEST_EXPECT_EQ(t, PTR_ERR(textsearch_prepare("naive", "ab", 0, 0, 0)), -EINVAL);
	KTEST_EXPECT_EQ(t, PTR_ERR(textsearch_prepare("kmp", "ab", 2, 0, 0)), -ENOENT);
	KTEST_EXPECT_EQ(t, PTR_ERR(textsearch_prepare("kmp", "ab", 2, 0, TS_AUTOLOAD)), -ENOENT);
	// The algorithm's own error comes back as it is.
	KTEST_EXPECT_EQ(t, PTR_ERR(textsearch_prepare("naive", "0123456789abcdefg", 17, 0, 0)), -E2BIG);
	textsearch_unregister(&naive_ops);
	KTEST_EXPECT_EQ(t, PTR_ERR(textsearch_prepare("naive", "ab", 2, 0, 0)), -ENOENT);
}

static void textsearch_contiguous(struct ktest *t)
{
	static const char text[] = "xxabyyab";
	struct ts_state state;

	KTEST_EXPECT_EQ(t, textsearch_register(&naive_ops), 0);
	struct ts_config *conf = textsearch_prepare("naive", "ab", 2, 0, TS_IGNORECASE);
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
	textsearch_unregister(&naive_ops);
}

KTEST_SUITE(textsearch, KTEST_CASE(textsearch_registry), KTEST_CASE(textsearch_prepare_errors),
	    KTEST_CASE(textsearch_contiguous));
