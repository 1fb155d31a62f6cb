// The hash interface for implementers and templates: registration, instances and spawns of
// synchronous and asynchronous hashes, the scatterlist walk, and the adapters that run a
// synchronous hash under an asynchronous request.
#pragma once
#include <crypto/algapi.h>
#include <crypto/hash.h>

// Iterator over a request's scatterlist, on the caller's stack. Each piece lies within one page;
// with the atomic mapping the caller must not sleep between first/done calls.
struct crypto_hash_walk {
	char *data;
	unsigned int offset;
	unsigned int alignmask;
	struct page *pg;
	unsigned int entrylen;
	unsigned int total;
	struct scatterlist *sg;
	unsigned int flags;
};

// The saved request while an asynchronous result is bounced through an aligned buffer.
struct ahash_request_priv {
	crypto_completion_t complete;
	void *data;
	u8 *result;
	void *ubuf[] CRYPTO_MINALIGN_ATTR;
};

struct crypto_shash_spawn {
	struct crypto_spawn base;
};

struct crypto_ahash_spawn {
	struct crypto_spawn base;
};

extern "C" {

int crypto_register_shash(struct shash_alg *alg);
int crypto_unregister_shash(struct shash_alg *alg);
int crypto_register_shashes(struct shash_alg *algs, int count);
int crypto_unregister_shashes(struct shash_alg *algs, int count);
int shash_register_instance(struct crypto_template *tmpl, struct crypto_instance *inst);
void shash_free_instance(struct crypto_instance *inst);
int crypto_init_shash_spawn(struct crypto_shash_spawn *spawn, struct shash_alg *alg,
			    struct crypto_instance *inst);
struct shash_alg *shash_attr_alg(struct rtattr *rta, u32 type, u32 mask);

int crypto_register_ahash(struct ahash_alg *alg);
int crypto_unregister_ahash(struct ahash_alg *alg);
int ahash_register_instance(struct crypto_template *tmpl, struct crypto_instance *inst);
void ahash_free_instance(struct crypto_instance *inst);
int crypto_init_ahash_spawn(struct crypto_ahash_spawn *spawn, struct hash_alg_common *alg,
			    struct crypto_instance *inst);
struct hash_alg_common *ahash_attr_alg(struct rtattr *rta, u32 type, u32 mask);

int crypto_hash_walk_done(struct crypto_hash_walk *walk, int err);
int crypto_hash_walk_first(struct ahash_request *req, struct crypto_hash_walk *walk);
int crypto_ahash_walk_first(struct ahash_request *req, struct crypto_hash_walk *walk);
int crypto_hash_walk_first_compat(struct hash_desc *hdesc, struct crypto_hash_walk *walk,
				  struct scatterlist *sg, unsigned int len);

int shash_ahash_update(struct ahash_request *req, struct shash_desc *desc);
int shash_ahash_finup(struct ahash_request *req, struct shash_desc *desc);
int shash_ahash_digest(struct ahash_request *req, struct shash_desc *desc);

// The legacy transforms over a synchronous hash: context size and set-up.
unsigned int crypto_shash_ctxsize(struct crypto_alg *alg, u32 type, u32 mask);
int crypto_init_shash_ops(struct crypto_tfm *tfm, u32 type, u32 mask);
// Sets up an asynchronous handle over a synchronous hash.
int crypto_init_shash_ops_async(struct crypto_tfm *tfm);

}

static inline struct crypto_shash *crypto_spawn_shash(struct crypto_shash_spawn *spawn)
{
	return (struct crypto_shash *)crypto_spawn_tfm2(&spawn->base);
}

static inline void crypto_drop_shash(struct crypto_shash_spawn *spawn)
{
	crypto_drop_spawn(&spawn->base);
}

static inline struct crypto_ahash *crypto_spawn_ahash(struct crypto_ahash_spawn *spawn)
{
	return (struct crypto_ahash *)crypto_spawn_tfm2(&spawn->base);
}

static inline void crypto_drop_ahash(struct crypto_ahash_spawn *spawn)
{
	crypto_drop_spawn(&spawn->base);
}

static inline int crypto_hash_walk_last(struct crypto_hash_walk *walk)
{
	return !(walk->entrylen | walk->total);
}

static inline struct ahash_alg *__crypto_ahash_alg(struct crypto_alg *alg)
{
	return container_of(__crypto_hash_alg_common(alg), struct ahash_alg, halg);
}

// Hash instances are allocated as a whole shash_alg or ahash_alg (crypto_alloc_instance2 with
// head = offsetof(struct shash_alg, base), or offsetof(struct ahash_alg, halg.base)), so that
// the instance's algorithm is the hash algorithm's base.
static inline struct shash_alg *shash_instance_alg(struct crypto_instance *inst)
{
	return container_of(&inst->alg, struct shash_alg, base);
}

static inline struct ahash_alg *ahash_instance_alg(struct crypto_instance *inst)
{
	return __crypto_ahash_alg(&inst->alg);
}
