// Text search: a registry of search algorithms with one interface for contiguous or segmented
// text. A search is prepared once (textsearch_prepare) and run over text that a block supplier
// hands out piece by piece; the state records how far the search got.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/slab.h>

struct module;
struct ts_config;

#define TS_AUTOLOAD 1	// load the algorithm's module on demand
#define TS_IGNORECASE 2 // passed through to the algorithm

// Progress of one search; cb is scratch for the block supplier.
struct ts_state {
	unsigned int offset;
	char cb[40];
};

struct ts_ops {
	const char *name;
	struct ts_config *(*init)(const void *pattern, unsigned int len, gfp_t gfp, int flags);
	// Position of the next match, or UINT_MAX when there is none.
	unsigned int (*find)(struct ts_config *conf, struct ts_state *state);
	void (*destroy)(struct ts_config *conf);
	void *(*get_pattern)(struct ts_config *conf);
	unsigned int (*get_pattern_len)(struct ts_config *conf);
	struct module *owner;
	struct list_head list;
};

// One prepared search; the algorithm's private data follows it in the same allocation.
struct ts_config {
	struct ts_ops *ops;
	int flags;
	// Length of the next block of text at *dst (0 at the end), consumed bytes having been used.
	unsigned int (*get_next_block)(unsigned int consumed, const u8 **dst, struct ts_config *conf,
				       struct ts_state *state);
	void (*finish)(struct ts_config *conf, struct ts_state *state);
};

extern "C" {
int textsearch_register(struct ts_ops *ops);
int textsearch_unregister(struct ts_ops *ops);
struct ts_config *textsearch_prepare(const char *algo, const void *pattern, unsigned int len,
				     gfp_t gfp, int flags);
unsigned int textsearch_find_continuous(struct ts_config *conf, struct ts_state *state,
					const void *data, unsigned int len);
// Calls the algorithm's destroy, drops the reference on its module and frees the configuration.
void textsearch_destroy(struct ts_config *conf);
}

// Continues a search after the last match.
static inline unsigned int textsearch_next(struct ts_config *conf, struct ts_state *state)
{
	unsigned int ret = conf->ops->find(conf, state);

	if (conf->finish)
		conf->finish(conf, state);
	return ret;
}

static inline unsigned int textsearch_find(struct ts_config *conf, struct ts_state *state)
{
	state->offset = 0;
	return textsearch_next(conf, state);
}

static inline void *textsearch_get_pattern(struct ts_config *conf)
{
	return conf->ops->get_pattern(conf);
}

static inline unsigned int textsearch_get_pattern_len(struct ts_config *conf)
{
	return conf->ops->get_pattern_len(conf);
}

#define TS_PRIV_ALIGNTO 8
#define TS_PRIV_ALIGN(len) (((len) + TS_PRIV_ALIGNTO - 1) & ~(TS_PRIV_ALIGNTO - 1))

static inline void *ts_config_priv(struct ts_config *conf)
{
	return (u8 *)conf + TS_PRIV_ALIGN(sizeof(struct ts_config));
}

// For an algorithm's init: a zeroed configuration with `payload` bytes of private data after it,
// in one block that textsearch_destroy frees.
static inline struct ts_config *alloc_ts_config(size_t payload, gfp_t gfp)
{
	struct ts_config *conf =
		(struct ts_config *)kzalloc(TS_PRIV_ALIGN(sizeof(struct ts_config)) + payload, gfp);

	if (!conf)
		return (struct ts_config *)ERR_PTR(-ENOMEM);
	return conf;
}
