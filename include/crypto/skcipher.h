// Block-cipher modes as their users and implementers see them: the synchronous descriptor, the
// asynchronous and IV-generating requests, the two handles, the scatterlist walks that mode
// implementations use, and the building blocks of IV-generator templates.
//
// A handle carries no lock; its user serialises key setting against use. A walk lives on its
// caller's stack (or in its request) and belongs to one request.
#pragma once
#include <norvo/crypto.h>
#include <norvo/list.h>
#include <norvo/err.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <crypto/algapi.h>
#include <crypto/scatterwalk.h>

// Gives block-cipher modes a synchronous and an asynchronous interface over the same crypto_tfm. A
// synchronous caller passes a blkcipher_desc to the encrypt or decrypt helpers; an asynchronous
// one allocates a request, sets its callback and buffers, submits it and hears the result through
// base.complete. IV-generating requests embed an asynchronous request and add the place for the
// generated IV and a sequence number. The helpers dispatch through function pointers in the
// handle's crt_u, and mode implementations step through the scatterlists with a walk that is
// initialised, started and then advanced by its done function.
struct page;

// Limit on the IV size of every mode and wrapper.
#define CRYPTO_MAX_IV_SIZE 512

// Parameters of a synchronous call. The caller sets tfm and flags; info points to the IV, which
// the plain encrypt and decrypt helpers overwrite and the _iv helpers take as they find it.
struct blkcipher_desc {
	struct crypto_blkcipher *tfm;
	void *info;
	u32 flags;
};

struct ablkcipher_request {
	struct crypto_async_request base;
	unsigned int nbytes;
	void *info;
	struct scatterlist *src;
	struct scatterlist *dst;
	// Per-request working space whose size is the handle's reqsize. It has to stay the last
	// member, because ablkcipher_request_alloc adds those bytes directly behind the structure.
	void *__ctx[] CRYPTO_MINALIGN_ATTR;
};

struct skcipher_givcrypt_request {
	u64 seq;
	u8 *giv;
	// Has to stay last: the __ctx at its end runs on beyond this structure, so a member placed
	// after it would share memory with the context.
	struct ablkcipher_request creq;
};

// base has to stay the first member, because handles are converted to and from crypto_tfm by plain
// casts.
struct crypto_ablkcipher {
	struct crypto_tfm base;
};

struct crypto_blkcipher {
	struct crypto_tfm base;
};

struct skcipher_givcrypt_request;

// ---- Scatterlist walks ----

// Walk flags; the names are ours, the values what implementers test.
#define BLKCIPHER_WALK_PHYS 1
// The flags are single bits and can be combined: SLOW together with DIFF is 2 | 8 = 10, so test
// them with a mask and not by equality.
#define BLKCIPHER_WALK_SLOW 2
#define BLKCIPHER_WALK_COPY 4
#define BLKCIPHER_WALK_DIFF 8

struct blkcipher_walk {
	// The two forms share storage, so only the one last written may be read: page is a struct page
	// pointer under phys but a byte pointer under virt.
	union {
		struct {
			struct page *page;
			unsigned long offset;
		} phys;
		struct {
			u8 *page;
			u8 *addr;
		} virt;
	} src, dst;
	struct scatter_walk in;
	struct scatter_walk out;
	unsigned int nbytes;
	unsigned int total;
	void *page;
	u8 *buffer;
	u8 *iv;
	unsigned int ivsize;
	int flags;
	unsigned int walk_blocksize;
	unsigned int cipher_blocksize;
	unsigned int alignmask;
};

#define ABLKCIPHER_WALK_SLOW 1

struct ablkcipher_walk {
	struct {
		struct page *page;
		unsigned int offset;
	} src, dst;
	struct scatter_walk in;
	struct scatter_walk out;
	unsigned int nbytes;
	unsigned int total;
	struct list_head buffers;
	u8 *iv_buffer;
	u8 *iv;
	int flags;
	unsigned int blocksize;
};

// A bounced block waiting for the end of the walk: data holds len bytes and dst is the cursor for
// the place they belong. Entries hang on the walk's buffers list.
struct ablkcipher_buffer {
	struct list_head entry;
	struct scatter_walk dst;
	unsigned int len;
	void *data;
};

struct crypto_aead;

struct crypto_skcipher_spawn {
	struct crypto_spawn base;
};

extern "C" {

extern const struct crypto_type crypto_blkcipher_type;
extern const struct crypto_type crypto_ablkcipher_type;
extern const struct crypto_type crypto_givcipher_type;

struct crypto_ablkcipher *crypto_alloc_ablkcipher(const char *alg_name, u32 type, u32 mask);
int crypto_grab_skcipher(struct crypto_skcipher_spawn *spawn, const char *name, u32 type,
			 u32 mask);
struct crypto_alg *crypto_lookup_skcipher(const char *name, u32 type, u32 mask);
const char *crypto_default_geniv(const struct crypto_alg *alg);

struct crypto_instance *skcipher_geniv_alloc(struct crypto_template *tmpl, struct rtattr **tb,
					     u32 type, u32 mask);
void skcipher_geniv_free(struct crypto_instance *inst);
int skcipher_geniv_init(struct crypto_tfm *tfm);
void skcipher_geniv_exit(struct crypto_tfm *tfm);

// The IV-generating operations of a mode without an IV: plain encryption and decryption.
int skcipher_null_givencrypt(struct skcipher_givcrypt_request *req);
int skcipher_null_givdecrypt(struct skcipher_givcrypt_request *req);

int blkcipher_walk_done(struct blkcipher_desc *desc, struct blkcipher_walk *walk, int err);
int blkcipher_walk_virt(struct blkcipher_desc *desc, struct blkcipher_walk *walk);
int blkcipher_walk_phys(struct blkcipher_desc *desc, struct blkcipher_walk *walk);
int blkcipher_walk_virt_block(struct blkcipher_desc *desc, struct blkcipher_walk *walk,
			      unsigned int blocksize);
int blkcipher_aead_walk_virt_block(struct blkcipher_desc *desc, struct blkcipher_walk *walk,
				   struct crypto_aead *aead, unsigned int blocksize);

int ablkcipher_walk_done(struct ablkcipher_request *req, struct ablkcipher_walk *walk, int err);
int ablkcipher_walk_phys(struct ablkcipher_request *req, struct ablkcipher_walk *walk);
// The end of a request's walk: its bounced blocks are written to where they belong (the latter
// form only when there are any).
void __ablkcipher_walk_complete(struct ablkcipher_walk *walk);
void ablkcipher_walk_complete(struct ablkcipher_walk *walk);

}

// ---- Spawns of block-cipher modes ----

static inline void crypto_set_skcipher_spawn(struct crypto_skcipher_spawn *spawn,
					     struct crypto_instance *inst)
{
	spawn->base.inst = inst;
}

static inline void crypto_drop_skcipher(struct crypto_skcipher_spawn *spawn)
{
	crypto_drop_spawn(&spawn->base);
}

static inline struct crypto_alg *crypto_skcipher_spawn_alg(struct crypto_skcipher_spawn *spawn)
{
	return spawn->base.alg;
}

static inline struct crypto_ablkcipher *crypto_spawn_skcipher(struct crypto_skcipher_spawn *spawn)
{
	// The cast relies on base being first in crypto_ablkcipher. The handle is a new one that its
	// owner releases with crypto_free_ablkcipher.
	return (struct crypto_ablkcipher *)crypto_spawn_tfm(&spawn->base, CRYPTO_T_BLKCIPHER, 0x0c);
}

// The type decides which arm of the cra_u union is read. Any type other than CRYPTO_T_BLKCIPHER is
// read as ablkcipher, so pass only block-cipher algorithms.
static inline const char *skcipher_geniv_name(struct crypto_alg *alg)
{
	return (alg->cra_flags & CRYPTO_F_TYPE_MASK) == CRYPTO_T_BLKCIPHER ?
		       alg->cra_u.blkcipher.geniv :
		       alg->cra_u.ablkcipher.geniv;
}

// ---- Walk helpers ----

static inline void blkcipher_walk_init(struct blkcipher_walk *walk, struct scatterlist *dst,
				       struct scatterlist *src, unsigned int nbytes)
{
	// Only the two list entries and the length are set. The cursor offsets, flags and sizes stay
	// undefined for a walk on the stack, so one of the starting functions must run before anything
	// else in it is read.
	walk->in.sg = src;
	walk->out.sg = dst;
	walk->total = nbytes;
}

static inline void ablkcipher_walk_init(struct ablkcipher_walk *walk, struct scatterlist *dst,
					struct scatterlist *src, unsigned int nbytes)
{
	walk->in.sg = src;
	walk->out.sg = dst;
	walk->total = nbytes;
	// An empty list has to be valid from the start, since completion looks at it even when no
	// block was bounced.
	INIT_LIST_HEAD(&walk->buffers);
}

// ---- Synchronous handles ----

static inline struct crypto_tfm *crypto_blkcipher_tfm(struct crypto_blkcipher *tfm)
{
	return &tfm->base;
}

static inline struct crypto_blkcipher *__crypto_blkcipher_cast(struct crypto_tfm *tfm)
{
	return (struct crypto_blkcipher *)tfm;
}

static inline struct crypto_blkcipher *crypto_alloc_blkcipher(const char *alg_name, u32 type,
							      u32 mask)
{
	// Type bits passed by the caller are discarded while its other flags are kept. Putting the
	// full type field in the mask makes the lookup insist on exactly CRYPTO_T_BLKCIPHER.
	type &= ~CRYPTO_F_TYPE_MASK;
	type |= CRYPTO_T_BLKCIPHER;
	mask |= CRYPTO_F_TYPE_MASK;
	return __crypto_blkcipher_cast(crypto_alloc_base(alg_name, type, mask));
}

static inline void crypto_free_blkcipher(struct crypto_blkcipher *tfm)
{
	crypto_free_tfm(crypto_blkcipher_tfm(tfm));
}

static inline struct blkcipher_tfm *crypto_blkcipher_crt(struct crypto_blkcipher *tfm)
{
	return &crypto_blkcipher_tfm(tfm)->crt_u.blkcipher;
}

static inline struct blkcipher_alg *crypto_blkcipher_alg(struct crypto_blkcipher *tfm)
{
	return &crypto_blkcipher_tfm(tfm)->__crt_alg->cra_u.blkcipher;
}

// Read from the algorithm, so it is the same for all handles of that algorithm; the asynchronous
// counterpart reads a value kept in the handle.
static inline unsigned int crypto_blkcipher_ivsize(struct crypto_blkcipher *tfm)
{
	return crypto_blkcipher_alg(tfm)->ivsize;
}

static inline unsigned int crypto_blkcipher_blocksize(struct crypto_blkcipher *tfm)
{
	return crypto_tfm_alg_blocksize(crypto_blkcipher_tfm(tfm));
}

static inline unsigned int crypto_blkcipher_alignmask(struct crypto_blkcipher *tfm)
{
	return crypto_tfm_alg_alignmask(crypto_blkcipher_tfm(tfm));
}

static inline void *crypto_blkcipher_ctx(struct crypto_blkcipher *tfm)
{
	return crypto_tfm_ctx(&tfm->base);
}

// May differ from the address crypto_blkcipher_ctx gives, so an implementation must use the same
// accessor when setting the key and when using it.
static inline void *crypto_blkcipher_ctx_aligned(struct crypto_blkcipher *tfm)
{
	return crypto_tfm_ctx_aligned(&tfm->base);
}

static inline u32 crypto_blkcipher_get_flags(struct crypto_blkcipher *tfm)
{
	return crypto_tfm_get_flags(crypto_blkcipher_tfm(tfm));
}

static inline void crypto_blkcipher_set_flags(struct crypto_blkcipher *tfm, u32 flags)
{
	crypto_tfm_set_flags(crypto_blkcipher_tfm(tfm), flags);
}

static inline void crypto_blkcipher_clear_flags(struct crypto_blkcipher *tfm, u32 flags)
{
	crypto_tfm_clear_flags(crypto_blkcipher_tfm(tfm), flags);
}

// The key goes into the handle and not into a descriptor, so it affects every descriptor that
// points at this handle.
static inline int crypto_blkcipher_setkey(struct crypto_blkcipher *tfm, const u8 *key,
					  unsigned int keylen)
{
	return crypto_blkcipher_crt(tfm)->setkey(crypto_blkcipher_tfm(tfm), key, keylen);
}

static inline int crypto_blkcipher_encrypt(struct blkcipher_desc *desc, struct scatterlist *dst,
					   struct scatterlist *src, unsigned int nbytes)
{
	// Points the descriptor at the IV stored in the handle, replacing whatever info held. Calls
	// that run in parallel on one handle therefore share that IV; use crypto_blkcipher_encrypt_iv
	// to give each its own.
	desc->info = crypto_blkcipher_crt(desc->tfm)->iv;
	return crypto_blkcipher_crt(desc->tfm)->encrypt(desc, dst, src, nbytes);
}

// The caller must have set desc->info, because it is passed on untouched.
static inline int crypto_blkcipher_encrypt_iv(struct blkcipher_desc *desc,
					      struct scatterlist *dst, struct scatterlist *src,
					      unsigned int nbytes)
{
	return crypto_blkcipher_crt(desc->tfm)->encrypt(desc, dst, src, nbytes);
}

static inline int crypto_blkcipher_decrypt(struct blkcipher_desc *desc, struct scatterlist *dst,
					   struct scatterlist *src, unsigned int nbytes)
{
	// As in encryption, the handle's own IV replaces the caller's info pointer.
	desc->info = crypto_blkcipher_crt(desc->tfm)->iv;
	return crypto_blkcipher_crt(desc->tfm)->decrypt(desc, dst, src, nbytes);
}

static inline int crypto_blkcipher_decrypt_iv(struct blkcipher_desc *desc,
					      struct scatterlist *dst, struct scatterlist *src,
					      unsigned int nbytes)
{
	return crypto_blkcipher_crt(desc->tfm)->decrypt(desc, dst, src, nbytes);
}

// ---- Asynchronous handles ----

static inline struct crypto_tfm *crypto_ablkcipher_tfm(struct crypto_ablkcipher *tfm)
{
	return &tfm->base;
}

static inline struct crypto_ablkcipher *__crypto_ablkcipher_cast(struct crypto_tfm *tfm)
{
	return (struct crypto_ablkcipher *)tfm;
}

static inline void crypto_free_ablkcipher(struct crypto_ablkcipher *tfm)
{
	crypto_free_tfm(crypto_ablkcipher_tfm(tfm));
}

static inline struct ablkcipher_tfm *crypto_ablkcipher_crt(struct crypto_ablkcipher *tfm)
{
	return &crypto_ablkcipher_tfm(tfm)->crt_u.ablkcipher;
}

// Taken from the handle and not the algorithm, so a wrapper can report an IV size of its own.
static inline unsigned int crypto_ablkcipher_ivsize(struct crypto_ablkcipher *tfm)
{
	return crypto_ablkcipher_crt(tfm)->ivsize;
}

static inline unsigned int crypto_ablkcipher_blocksize(struct crypto_ablkcipher *tfm)
{
	return crypto_tfm_alg_blocksize(crypto_ablkcipher_tfm(tfm));
}

static inline unsigned int crypto_ablkcipher_alignmask(struct crypto_ablkcipher *tfm)
{
	return crypto_tfm_alg_alignmask(crypto_ablkcipher_tfm(tfm));
}

// Bytes of context a request needs behind the structure. Whoever embeds a request or allocates one
// by hand must add this amount to its size.
static inline unsigned int crypto_ablkcipher_reqsize(struct crypto_ablkcipher *tfm)
{
	return crypto_ablkcipher_crt(tfm)->reqsize;
}

static inline void *crypto_ablkcipher_ctx(struct crypto_ablkcipher *tfm)
{
	return crypto_tfm_ctx(&tfm->base);
}

static inline void *crypto_ablkcipher_ctx_aligned(struct crypto_ablkcipher *tfm)
{
	return crypto_tfm_ctx_aligned(&tfm->base);
}

static inline u32 crypto_ablkcipher_get_flags(struct crypto_ablkcipher *tfm)
{
	return crypto_tfm_get_flags(crypto_ablkcipher_tfm(tfm));
}

static inline void crypto_ablkcipher_set_flags(struct crypto_ablkcipher *tfm, u32 flags)
{
	crypto_tfm_set_flags(crypto_ablkcipher_tfm(tfm), flags);
}

static inline void crypto_ablkcipher_clear_flags(struct crypto_ablkcipher *tfm, u32 flags)
{
	crypto_tfm_clear_flags(crypto_ablkcipher_tfm(tfm), flags);
}

static inline int crypto_ablkcipher_setkey(struct crypto_ablkcipher *tfm, const u8 *key,
					   unsigned int keylen)
{
	struct ablkcipher_tfm *crt = crypto_ablkcipher_crt(tfm);

	// The key is given to crt->base, which for a wrapper can be a different handle from tfm, so
	// the setkey pointer must be one that accepts that handle.
	return crt->setkey(crt->base, key, keylen);
}

// Returns the handle stored in the request. After ablkcipher_request_set_tfm that is crt->base,
// which need not be the handle the caller passed in.
static inline struct crypto_ablkcipher *crypto_ablkcipher_reqtfm(struct ablkcipher_request *req)
{
	return __crypto_ablkcipher_cast(req->base.tfm);
}

// Dispatches on the handle in the request, so the request must already have its handle, callback
// and buffers. The result is the implementation's return value, passed back unchanged.
static inline int crypto_ablkcipher_encrypt(struct ablkcipher_request *req)
{
	return crypto_ablkcipher_crt(crypto_ablkcipher_reqtfm(req))->encrypt(req);
}

static inline int crypto_ablkcipher_decrypt(struct ablkcipher_request *req)
{
	return crypto_ablkcipher_crt(crypto_ablkcipher_reqtfm(req))->decrypt(req);
}

static inline void *ablkcipher_request_ctx(struct ablkcipher_request *req)
{
	return req->__ctx;
}

static inline void ablkcipher_request_set_tfm(struct ablkcipher_request *req,
					      struct crypto_ablkcipher *tfm)
{
	// Binds the request to the handle's crt->base. For an IV generator, ordinary requests thus go
	// to the cipher beneath it, whereas skcipher_givcrypt_set_tfm binds to the generator itself.
	req->base.tfm = crypto_ablkcipher_tfm(crypto_ablkcipher_crt(tfm)->base);
}

static inline struct ablkcipher_request *ablkcipher_request_alloc(struct crypto_ablkcipher *tfm,
								   gfp_t gfp)
{
	// Sized by the reqsize of the handle passed in, although the request is then bound to
	// crt->base, so that reqsize must also cover what the base handle needs. The memory is not
	// zeroed: callback and buffers have to be set before use.
	struct ablkcipher_request *req = (struct ablkcipher_request *)kmalloc(
		sizeof(struct ablkcipher_request) + crypto_ablkcipher_reqsize(tfm), gfp);

	// On allocation failure NULL is returned as it is, and the caller must check for it.
	if (likely(req))
		ablkcipher_request_set_tfm(req, tfm);
	return req;
}

// Requests may carry key-derived state in their context: wiped before they are freed.
static inline void ablkcipher_request_free(struct ablkcipher_request *req)
{
	kzfree(req);
}

static inline void ablkcipher_request_set_callback(struct ablkcipher_request *req, u32 flags,
						   crypto_completion_t complete_fn, void *data)
{
	req->base.complete = complete_fn;
	req->base.data = data;
	// Replaces the flags instead of adding to them, so set any extra flag after this call or
	// include it here.
	req->base.flags = flags;
}

static inline void ablkcipher_request_set_crypt(struct ablkcipher_request *req,
						struct scatterlist *src, struct scatterlist *dst,
						unsigned int nbytes, void *iv)
{
	// Only pointers are stored. The lists, their data and the IV must stay valid until the request
	// has completed, which may be after the submitting call has returned.
	req->src = src;
	req->dst = dst;
	req->nbytes = nbytes;
	req->info = iv;
}

static inline void ablkcipher_request_complete(struct ablkcipher_request *req, int err)
{
	// Called without a test for NULL, so a callback must have been set. It receives the embedded
	// base, from which ablkcipher_request_cast gets back to the request.
	req->base.complete(&req->base, err);
}

static inline struct ablkcipher_request *ablkcipher_request_cast(struct crypto_async_request *req)
{
	return container_of(req, struct ablkcipher_request, base);
}

// ---- IV-generating requests and wrappers ----

static inline struct crypto_ablkcipher *skcipher_givcrypt_reqtfm(struct skcipher_givcrypt_request *req)
{
	return crypto_ablkcipher_reqtfm(&req->creq);
}

// Uses the generator's own givencrypt pointer, so the request must have been bound with
// skcipher_givcrypt_set_tfm; binding the inner creq with ablkcipher_request_set_tfm would select
// the handle beneath.
static inline int crypto_skcipher_givencrypt(struct skcipher_givcrypt_request *req)
{
	struct ablkcipher_tfm *crt = crypto_ablkcipher_crt(skcipher_givcrypt_reqtfm(req));

	return crt->givencrypt(req);
}

static inline int crypto_skcipher_givdecrypt(struct skcipher_givcrypt_request *req)
{
	struct ablkcipher_tfm *crt = crypto_ablkcipher_crt(skcipher_givcrypt_reqtfm(req));

	return crt->givdecrypt(req);
}

static inline void skcipher_givcrypt_set_tfm(struct skcipher_givcrypt_request *req,
					     struct crypto_ablkcipher *tfm)
{
	// Stores the handle itself and not its crt->base, so that the dispatch in
	// crypto_skcipher_givencrypt and crypto_skcipher_givdecrypt reaches the generator.
	req->creq.base.tfm = crypto_ablkcipher_tfm(tfm);
}

static inline void skcipher_givcrypt_set_callback(struct skcipher_givcrypt_request *req,
						  u32 flags, crypto_completion_t complete_fn, void *data)
{
	ablkcipher_request_set_callback(&req->creq, flags, complete_fn, data);
}

static inline void skcipher_givcrypt_set_crypt(struct skcipher_givcrypt_request *req,
					       struct scatterlist *src, struct scatterlist *dst,
					       unsigned int nbytes, void *iv)
{
	ablkcipher_request_set_crypt(&req->creq, src, dst, nbytes, iv);
}

static inline void skcipher_givcrypt_set_giv(struct skcipher_givcrypt_request *req, u8 *giv,
					     u64 seq)
{
	// giv is a separate buffer from the iv given to skcipher_givcrypt_set_crypt. It is kept by
	// pointer, so it must remain valid until completion and have room for the handle's IV size.
	req->giv = giv;
	req->seq = seq;
}

// This is the context at the end of creq, so a generator that also builds an inner request there
// must count that request in its reqsize.
static inline void *skcipher_givcrypt_reqctx(struct skcipher_givcrypt_request *req)
{
	return ablkcipher_request_ctx(&req->creq);
}

// Ends the request through the callback in creq, which therefore receives the base inside creq and
// not the outer request.
static inline void skcipher_givcrypt_complete(struct skcipher_givcrypt_request *req, int err)
{
	ablkcipher_request_complete(&req->creq, err);
}

static inline struct crypto_ablkcipher *skcipher_geniv_cipher(struct crypto_ablkcipher *geniv)
{
	// The cipher beneath a generator, the same field that ablkcipher_request_set_tfm follows. The
	// pointer is borrowed from the generator and must not be freed through this result.
	return crypto_ablkcipher_crt(geniv)->base;
}

static inline struct ablkcipher_request *skcipher_givcrypt_cast(struct crypto_async_request *req)
{
	// Yields the embedded cipher request, not the outer structure; reaching giv or seq takes a
	// further container_of over creq.
	return container_of(req, struct ablkcipher_request, base);
}
