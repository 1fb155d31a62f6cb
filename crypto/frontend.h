// What the front ends of block-cipher modes (blkcipher.cc, ablkcipher.cc) and of AEADs (aead.cc)
// share: the bouncing of misaligned keys, the pieces of the two scatterlist walks that are the
// same, and the scheme by which a lookup wraps an algorithm in its default IV generator, with
// the constructor steps of IV-generator instances (frontend.cc).
#pragma once
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/sched.h>
#include <norvo/bug.h>
#include <crypto/algapi.h>
#include <crypto/scatterwalk.h>

// Runs setkey on a copy of the key at an address aligned to alignmask + 1, in an atomic
// allocation of keylen + alignmask bytes that is zeroed before it is freed.
template <typename Tfm>
static __always_inline int crypto_setkey_bounced(Tfm *tfm, int (*setkey)(Tfm *, const u8 *, unsigned int),
					const u8 *key, unsigned int keylen,
					unsigned long alignmask)
{
	unsigned long absize = keylen + alignmask;
	u8 *buffer, *alignbuffer;
	int ret;

	buffer = (u8 *)kmalloc(absize, GFP_ATOMIC);
	if (!buffer)
		return -ENOMEM;

	alignbuffer = (u8 *)ALIGN((unsigned long)buffer, alignmask + 1);
	memcpy(alignbuffer, key, keylen);
	ret = setkey(tfm, alignbuffer, keylen);
	memzero_explicit(buffer, absize);
	kfree(buffer);
	return ret;
}

// ---- The walks ----

// Every bounce region is placed so that it never crosses a page: at its natural start, or at the
// last page boundary inside it when it would.
static inline u8 *skcipher_get_spot(u8 *start, unsigned int len)
{
	u8 *end_page = (u8 *)(((unsigned long)(start + len - 1)) & PAGE_MASK);

	return start > end_page ? start : end_page;
}

// Moves the walk's IV to an aligned copy in a new atomic allocation (*buffer), laid out after
// two block-sized bounce spots, so that no region crosses a page. -ENOMEM leaves the IV as it
// was.
static inline int skcipher_walk_copy_iv(u8 **buffer, u8 **iv, unsigned int bs,
					unsigned int ivsize, unsigned int alignmask)
{
	unsigned int aligned_bs = ALIGN(bs, alignmask + 1);
	unsigned int size = aligned_bs * 2 + ivsize + max(aligned_bs, ivsize) - (alignmask + 1);
	u8 *p;

	size += alignmask & ~(CRYPTO_MINALIGN - 1);
	*buffer = (u8 *)kmalloc(size, GFP_ATOMIC);
	if (!*buffer)
		return -ENOMEM;

	p = (u8 *)ALIGN((unsigned long)*buffer, alignmask + 1);
	p = skcipher_get_spot(p, bs) + aligned_bs;
	p = skcipher_get_spot(p, bs) + aligned_bs;
	p = skcipher_get_spot(p, ivsize);

	*iv = (u8 *)memcpy(p, *iv, ivsize);
	return 0;
}

// The end of one chunk of a walk, after the mode processed it and left err bytes of it (or
// failed with err < 0): the cursors move past what was done, and the next chunk is mapped, or the
// walk is finished. A walk type supplies done_fast and done_slow (the end of a direct and of a
// bounced chunk), next_chunk and finish_walk (the IV handed back, buffers freed); slow is its
// flag of a bounced chunk, req_flags the request's flags.
template <typename Req, typename Walk, unsigned int (*done_fast)(Walk *, unsigned int),
	  unsigned int (*done_slow)(Walk *, unsigned int), int (*next_chunk)(Req *, Walk *),
	  void (*finish_walk)(Req *, Walk *)>
static __always_inline int skcipher_walk_done(Req *req, Walk *walk, int err, int slow, u32 req_flags)
{
	unsigned int n;

	if (unlikely(err < 0))
		goto err;

	// err is the number of chunk bytes the mode left unprocessed.
	if (WARN_ON_ONCE((unsigned int)err > walk->nbytes)) {
		err = -EINVAL;
		goto err;
	}
	n = walk->nbytes - (unsigned int)err;

	if (likely(!(walk->flags & slow))) {
		n = done_fast(walk, n);
	} else if (WARN_ON(err)) {
		// A slow chunk is one bounced block; leaving part of it is the mode's bug.
		err = -EINVAL;
		goto err;
	} else {
		n = done_slow(walk, n);
	}
	walk->total -= n;

	scatterwalk_done(&walk->in, 0, walk->total);
	scatterwalk_done(&walk->out, 1, walk->total);

	if (walk->total) {
		if (req_flags & CRYPTO_TFM_MAY_SLEEP)
			cond_resched();
		return next_chunk(req, walk);
	}
	err = 0;
	walk->nbytes = 0;
	goto finish;

err:
	walk->total = 0;
	walk->nbytes = 0;
	scatterwalk_done(&walk->in, 0, 0);
	scatterwalk_done(&walk->out, 1, 0);
finish:
	finish_walk(req, walk);
	return err;
}

// ---- Default IV generators and IV-generator instances (frontend.cc) ----

// The set-up of a wrapper's transform: its inner transform, made through the instance's spawn,
// does the work (crt->base), and the wrapper's requests embed the inner ones (crt->reqsize).
template <typename Crt, typename Handle, typename Spawn>
static __always_inline int crypto_geniv_init_tfm(struct crypto_tfm *tfm, Crt *crt,
						 Handle *(*spawn_tfm)(Spawn *),
						 unsigned int (*reqsize)(Handle *))
{
	Handle *inner = spawn_tfm((Spawn *)crypto_instance_ctx(crypto_tfm_alg_instance(tfm)));

	if (IS_ERR(inner))
		return (int)PTR_ERR(inner);

	crt->base = inner;
	crt->reqsize += reqsize(inner);
	return 0;
}

// How a lookup tells the kinds of one type apart: is_wrapper, an algorithm whose IVs are
// generated (an IV generator or a mode that needs none); ivsize, the IV size of another;
// make_default, the build of its default wrapper (-EAGAIN when it was built).
struct crypto_geniv_kind {
	bool (*is_wrapper)(const struct crypto_alg *alg);
	unsigned int (*ivsize)(const struct crypto_alg *alg);
	int (*make_default)(struct crypto_alg *alg, u32 type, u32 mask);
};

extern "C" {
// The first lines of an asynchronous front end's /proc/crypto entry: type, async, blocksize.
void crypto_show_async_head(struct seq_file *m, const struct crypto_alg *alg, const char *type);
// The lookup that answers a mode with an IV through its wrapper: alg itself when it needs no
// wrapper, the wrapper when one exists (in the tested state the caller asked for), otherwise the
// result of building one (-EAGAIN on success, so that the caller looks again).
struct crypto_alg *crypto_lookup_geniv(const char *name, u32 type, u32 mask,
				       const struct crypto_geniv_kind *kind);
// Builds the default wrapper of alg with the template geniv (-ENOENT without one), under a
// larval of larval_type and larval_mask for alg's driver name; drops alg. -EAGAIN when the
// wrapper was registered or somebody else's already exists.
int crypto_geniv_default(struct crypto_alg *alg, const char *geniv, u32 larval_type,
			 u32 larval_mask, u32 type, u32 mask);
// The allocation loop of a front end: lookup, then a transform; -EAGAIN looks again unless a
// signal is pending (-EINTR).
struct crypto_tfm *crypto_alloc_geniv_tfm(const char *alg_name, u32 type, u32 mask,
					  struct crypto_alg *(*lookup)(const char *, u32, u32));
// Attaches spawn to what a lookup answered (an error is handed on) and drops the lookup's
// reference.
int crypto_grab_looked_up(struct crypto_spawn *spawn, struct crypto_alg *alg, u32 mask);
// The first steps of an IV-generator instance: the type record (*algt) must match want (a type
// code with CRYPTO_F_GENIV) in the bits of its mask, entry 1 names the algorithm; a zeroed
// instance whose context is one spawn (spawn_size bytes, a struct crypto_spawn first), attached
// by grab to the named algorithm, with CRYPTO_F_ASYNC added to mask when the user requires a
// synchronous algorithm. The instance's free function undoes it.
struct crypto_instance *crypto_geniv_instance_alloc(
	struct rtattr **tb, u32 want, unsigned int spawn_size, u32 type, u32 mask,
	int (*grab)(struct crypto_spawn *spawn, const char *name, u32 type, u32 mask),
	struct crypto_attr_type **algt);
// Drops the spawn of an instance made by crypto_geniv_instance_alloc and frees it.
void crypto_geniv_instance_free(struct crypto_instance *inst);
// Names an instance built on alg (the default wrapper takes alg's own names, any other
// "tmpl(alg)": -ENAMETOOLONG when that does not fit) and gives it the flags (type code, the
// generator bit, alg's CRYPTO_F_ASYNC), priority, block size and alignmask, and front end.
int crypto_geniv_instance_init(struct crypto_instance *inst, const struct crypto_template *tmpl,
			       const struct crypto_alg *alg, bool is_default, u32 type,
			       const struct crypto_type *frontend);
}
