// Message digests and keyed hashes for their users: the synchronous interface over flat
// buffers (crypto_shash with a caller-owned shash_desc) and the asynchronous interface over
// scatterlists (crypto_ahash with a caller-owned ahash_request).
//
// Handles and descriptors carry no locks: a descriptor belongs to one operation, and a handle's
// key must not change while other operations use it.
#pragma once
#include <norvo/crypto.h>

struct scatterlist;

// Digest, state and descriptor sizes are each at most this.
#define HASH_MAX_SIZE 512

struct crypto_shash;
struct crypto_ahash;

struct shash_desc {
	// The caller sets this before the first call: init, export and import all find the algorithm
	// through it.
	struct crypto_shash *tfm;
	u32 flags;
	// Holds the algorithm's running state. The caller provides the room, so a descriptor takes
	// sizeof(struct shash_desc) plus crypto_shash_descsize() bytes.
	void *__ctx[] CRYPTO_MINALIGN_ATTR;
};

struct shash_alg {
	int (*init)(struct shash_desc *desc);
	int (*update)(struct shash_desc *desc, const u8 *data, unsigned int len);
	int (*final)(struct shash_desc *desc, u8 *out);
	int (*finup)(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out);
	int (*digest)(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out);
	int (*export_)(struct shash_desc *desc, void *out);
	int (*import)(struct shash_desc *desc, const void *in);
	int (*setkey)(struct crypto_shash *tfm, const u8 *key, unsigned int keylen);
	unsigned int descsize;
	// A field added between here and base would break the layout shared with hash_alg_common,
	// unless that struct gets the same one; the assertions further down then stop the build.
	unsigned int digestsize;
	unsigned int statesize;
	struct crypto_alg base;
};

struct crypto_shash {
	// The handle's own figure, which is what crypto_shash_descsize reports. It is separate from
	// the algorithm's descsize, so a handle can ask for more state than its algorithm declares.
	unsigned int descsize;
	struct crypto_tfm base;
};

struct ahash_request {
	// Generic part of the request; its tfm member is how crypto_ahash_reqtfm gets back to the
	// handle.
	struct crypto_async_request base;
	unsigned int nbytes;
	struct scatterlist *src;
	u8 *result;
	void *priv;
	// Per-request working space of the implementation, sized by the handle's reqsize and not
	// counted in sizeof.
	void *__ctx[] CRYPTO_MINALIGN_ATTR;
};

struct hash_alg_common {
	unsigned int digestsize;
	unsigned int statesize;
	struct crypto_alg base;
};

struct ahash_alg {
	int (*init)(struct ahash_request *req);
	int (*update)(struct ahash_request *req);
	int (*final)(struct ahash_request *req);
	int (*finup)(struct ahash_request *req);
	int (*digest)(struct ahash_request *req);
	int (*export_)(struct ahash_request *req, void *out);
	int (*import)(struct ahash_request *req, const void *in);
	int (*setkey)(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen);
	// Keeps the sizes and the generic algorithm together, so code that has only a crypto_alg can
	// read them without knowing which kind of hash it belongs to.
	struct hash_alg_common halg;
};

// Unlike crypto_shash, this handle carries its own operation pointers and the wrappers call those,
// not the algorithm's. That lets a handle over a synchronous hash, which has no ahash_alg behind
// it, offer the same calls.
struct crypto_ahash {
	int (*init)(struct ahash_request *req);
	int (*update)(struct ahash_request *req);
	int (*final)(struct ahash_request *req);
	int (*finup)(struct ahash_request *req);
	int (*digest)(struct ahash_request *req);
	int (*export_)(struct ahash_request *req, void *out);
	int (*import)(struct ahash_request *req, const void *in);
	int (*setkey)(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen);
	// Has to be settled before requests are allocated for the handle, since it decides how much
	// room follows each of them.
	unsigned int reqsize;
	struct crypto_tfm base;
};

extern "C" {

extern const struct crypto_type crypto_shash_type;
extern const struct crypto_type crypto_ahash_type;

struct crypto_shash *crypto_alloc_shash(const char *alg_name, u32 type, u32 mask);
int crypto_shash_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen);
int crypto_shash_update(struct shash_desc *desc, const u8 *data, unsigned int len);
int crypto_shash_final(struct shash_desc *desc, u8 *out);
int crypto_shash_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out);
int crypto_shash_digest(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out);

struct crypto_ahash *crypto_alloc_ahash(const char *alg_name, u32 type, u32 mask);
int crypto_ahash_setkey(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen);
int crypto_ahash_final(struct ahash_request *req);
int crypto_ahash_finup(struct ahash_request *req);
int crypto_ahash_digest(struct ahash_request *req);

}

// ---- Synchronous handles ----

static inline struct crypto_tfm *crypto_shash_tfm(struct crypto_shash *tfm)
{
	return &tfm->base;
}

static inline struct crypto_shash *__crypto_shash_cast(struct crypto_tfm *tfm)
{
	// base comes after descsize, so the handle starts before the crypto_tfm and a plain cast would
	// give a wrong address. For the same reason an error pointer must be tested before it gets
	// here.
	return container_of(tfm, struct crypto_shash, base);
}

static inline void crypto_free_shash(struct crypto_shash *tfm)
{
	// The two arguments are different addresses here, because base is not at the start of the
	// handle.
	crypto_destroy_tfm(tfm, crypto_shash_tfm(tfm));
}

static inline struct shash_alg *__crypto_shash_alg(struct crypto_alg *alg)
{
	return container_of(alg, struct shash_alg, base);
}

static inline struct shash_alg *crypto_shash_alg(struct crypto_shash *tfm)
{
	return __crypto_shash_alg(crypto_shash_tfm(tfm)->__crt_alg);
}

static inline unsigned int crypto_shash_digestsize(struct crypto_shash *tfm)
{
	// The number of bytes a digest output buffer has to hold.
	return crypto_shash_alg(tfm)->digestsize;
}

static inline unsigned int crypto_shash_statesize(struct crypto_shash *tfm)
{
	return crypto_shash_alg(tfm)->statesize;
}

static inline unsigned int crypto_shash_blocksize(struct crypto_shash *tfm)
{
	return crypto_tfm_alg_blocksize(crypto_shash_tfm(tfm));
}

static inline unsigned int crypto_shash_alignmask(struct crypto_shash *tfm)
{
	return crypto_tfm_alg_alignmask(crypto_shash_tfm(tfm));
}

static inline unsigned int crypto_shash_descsize(struct crypto_shash *tfm)
{
	// Read from the handle, not from the algorithm, whose own descsize may differ.
	return tfm->descsize;
}

static inline void *crypto_shash_ctx(struct crypto_shash *tfm)
{
	return crypto_tfm_ctx(&tfm->base);
}

static inline u32 crypto_shash_get_flags(struct crypto_shash *tfm)
{
	return crypto_tfm_get_flags(crypto_shash_tfm(tfm));
}

static inline void crypto_shash_clear_flags(struct crypto_shash *tfm, u32 flags)
{
	// Clears only the bits given in flags; the rest stay set.
	crypto_tfm_clear_flags(crypto_shash_tfm(tfm), flags);
}

static inline void *shash_desc_ctx(struct shash_desc *desc)
{
	// The state is part of the descriptor's memory, so the pointer is good only as long as the
	// descriptor is.
	return desc->__ctx;
}

static inline int crypto_shash_init(struct shash_desc *desc)
{
	return crypto_shash_alg(desc->tfm)->init(desc);
}

static inline int crypto_shash_export(struct shash_desc *desc, void *out)
{
	// No length is passed along: out must have room for crypto_shash_statesize() bytes.
	return crypto_shash_alg(desc->tfm)->export_(desc, out);
}

static inline int crypto_shash_import(struct shash_desc *desc, const void *in)
{
	// Takes the place of init when resuming from an exported state. desc->tfm must already be set,
	// and in must hold a complete state in the layout this algorithm expects, since no size is
	// passed to check it against.
	return crypto_shash_alg(desc->tfm)->import(desc, in);
}

// ---- Asynchronous handles and requests ----

static inline struct crypto_tfm *crypto_ahash_tfm(struct crypto_ahash *tfm)
{
	return &tfm->base;
}

static inline struct crypto_ahash *__crypto_ahash_cast(struct crypto_tfm *tfm)
{
	return container_of(tfm, struct crypto_ahash, base);
}

static inline void crypto_free_ahash(struct crypto_ahash *tfm)
{
	crypto_destroy_tfm(tfm, crypto_ahash_tfm(tfm));
}

static inline struct hash_alg_common *__crypto_hash_alg_common(struct crypto_alg *alg)
{
	// Works for an algorithm inside either an ahash_alg or a shash_alg, thanks to the matching
	// layout asserted below; for other algorithm types the result is meaningless.
	return container_of(alg, struct hash_alg_common, base);
}

static inline struct hash_alg_common *crypto_hash_alg_common(struct crypto_ahash *tfm)
{
	return __crypto_hash_alg_common(crypto_ahash_tfm(tfm)->__crt_alg);
}

// A synchronous algorithm seen through an asynchronous handle: its digestsize and statesize
// lie right before base exactly as in hash_alg_common, so one accessor serves both.
static_assert(__builtin_offsetof(struct shash_alg, base) -
		      __builtin_offsetof(struct shash_alg, digestsize) ==
	      __builtin_offsetof(struct hash_alg_common, base) -
		      __builtin_offsetof(struct hash_alg_common, digestsize));
// Each field is checked on its own, so swapping the two equally sized members in just one struct
// fails to compile instead of reporting a state size as a digest size.
static_assert(__builtin_offsetof(struct shash_alg, base) -
		      __builtin_offsetof(struct shash_alg, statesize) ==
	      __builtin_offsetof(struct hash_alg_common, base) -
		      __builtin_offsetof(struct hash_alg_common, statesize));

static inline unsigned int crypto_ahash_digestsize(struct crypto_ahash *tfm)
{
	return crypto_hash_alg_common(tfm)->digestsize;
}

static inline unsigned int crypto_ahash_statesize(struct crypto_ahash *tfm)
{
	return crypto_hash_alg_common(tfm)->statesize;
}

static inline unsigned int crypto_ahash_alignmask(struct crypto_ahash *tfm)
{
	return crypto_tfm_alg_alignmask(crypto_ahash_tfm(tfm));
}

static inline unsigned int crypto_ahash_reqsize(struct crypto_ahash *tfm)
{
	return tfm->reqsize;
}

static inline void *crypto_ahash_ctx(struct crypto_ahash *tfm)
{
	return crypto_tfm_ctx(crypto_ahash_tfm(tfm));
}

static inline u32 crypto_ahash_get_flags(struct crypto_ahash *tfm)
{
	return crypto_tfm_get_flags(crypto_ahash_tfm(tfm));
}

static inline void crypto_ahash_clear_flags(struct crypto_ahash *tfm, u32 flags)
{
	crypto_tfm_clear_flags(crypto_ahash_tfm(tfm), flags);
}

static inline struct crypto_ahash *crypto_ahash_reqtfm(struct ahash_request *req)
{
	// The request must have its handle set first. The stored pointer is to the crypto_tfm inside
	// the handle, so the cast has to step back to the start.
	return __crypto_ahash_cast(req->base.tfm);
}

static inline void *ahash_request_ctx(struct ahash_request *req)
{
	return req->__ctx;
}

static inline int crypto_ahash_init(struct ahash_request *req)
{
	// Goes through the handle's pointer, so the call is the same whether the hash underneath is
	// synchronous or asynchronous.
	return crypto_ahash_reqtfm(req)->init(req);
}

static inline int crypto_ahash_update(struct ahash_request *req)
{
	return crypto_ahash_reqtfm(req)->update(req);
}

static inline int crypto_ahash_export(struct ahash_request *req, void *out)
{
	// out needs room for crypto_ahash_statesize() bytes.
	return crypto_ahash_reqtfm(req)->export_(req, out);
}

static inline int crypto_ahash_import(struct ahash_request *req, const void *in)
{
	return crypto_ahash_reqtfm(req)->import(req, in);
}

static inline void ahash_request_set_tfm(struct ahash_request *req, struct crypto_ahash *tfm)
{
	// Stores the embedded crypto_tfm, the only form the generic request knows. When a request is
	// moved to another handle, that handle's reqsize must not exceed the one the request was
	// allocated for, as nothing here enlarges it.
	req->base.tfm = crypto_ahash_tfm(tfm);
}

extern "C" {
// Allocates the request with room for the handle's per-request context.
struct ahash_request *ahash_request_alloc(struct crypto_ahash *tfm, gfp_t gfp);
void ahash_request_free(struct ahash_request *req);
}

static inline void ahash_request_set_callback(struct ahash_request *req, u32 flags,
					      crypto_completion_t complete, void *data)
{
	req->base.complete = complete;
	req->base.data = data;
	// Replaces the whole flag word, so flags set earlier on the request are lost unless they are
	// passed again.
	req->base.flags = flags;
}

static inline void ahash_request_set_crypt(struct ahash_request *req, struct scatterlist *src,
					   u8 *result, unsigned int nbytes)
{
	// Only the pointers are kept, nothing is copied: the scatterlist, its pages and the result
	// buffer must stay valid until the operation has completed. For operations that produce a
	// digest, result needs crypto_ahash_digestsize() bytes.
	req->src = src;
	req->nbytes = nbytes;
	req->result = result;
}
