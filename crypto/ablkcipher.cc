// Asynchronous block-cipher modes and IV-generator wrappers: the physical scatterlist walk whose
// bounced blocks are written back when the request completes, the asynchronous and givcipher
// front ends, and the lookup that wraps a mode in its default IV generator on demand (the scheme
// itself is frontend.cc's).
//
// A walk belongs to one request.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/sched.h>
#include <norvo/signal.h>
#include <norvo/seq_file.h>
#include <norvo/preempt.h>
#include <norvo/module.h>
#include <norvo/bug.h>
#include <crypto/skcipher.h>
#include <crypto/cryptouser.h>
#include "internal.h"
#include "frontend.h"

// ---- The asynchronous walk ----

void __ablkcipher_walk_complete(struct ablkcipher_walk *walk)
{
	struct ablkcipher_buffer *p, *tmp;

	// The _safe form is needed because each p is freed inside the loop. Blocks are written in the
	// order they were queued, each at the position saved in p->dst, so walk->out plays no part
	// here.
	list_for_each_entry_safe(p, tmp, &walk->buffers, entry) {
		// The final 1 copies out to the scatterlist; ablkcipher_next_slow passes 0 to copy in.
		scatterwalk_copychunks(p->data, &p->dst, p->len, 1);
		list_del(&p->entry);
		kfree(p);
	}
}

void ablkcipher_walk_complete(struct ablkcipher_walk *walk)
{
	// A walk made only of fast chunks has an empty list. If blocks were bounced, this must run
	// after the cipher has finished with them: earlier it would write unfinished data, and without
	// it the destination lacks those bytes and the buffers are never freed.
	if (unlikely(!list_empty(&walk->buffers)))
		__ablkcipher_walk_complete(walk);
}

static inline void ablkcipher_queue_write(struct ablkcipher_walk *walk,
					  struct ablkcipher_buffer *p)
{
	// The cursor is saved by value before ablkcipher_done_slow moves walk->out, so the block later
	// lands at its own start.
	p->dst = walk->out;
	list_add_tail(&p->entry, &walk->buffers);
}

// The output of a bounced block is written when the request completes; the cursor moves past
// the bytes it will land on now, across page and entry ends.
static inline unsigned int ablkcipher_done_slow(struct ablkcipher_walk *walk, unsigned int bsize)
{
	// Only the output cursor moves here; the input cursor already advanced when
	// ablkcipher_next_slow copied the block in.
	unsigned int n = bsize;

	// With bsize 16 and 5 bytes left in the entry, the first round advances 5, the second finds
	// len 0 and enters the next entry, and the third advances the remaining 11.
	while (n) {
		unsigned int len = scatterwalk_pagelen(&walk->out);

		// At an entry's end the block continues in the next entry; a page boundary inside
		// an entry needs nothing, the offset already names the next page.
		if (!len) {
			scatterwalk_start(&walk->out, sg_next(walk->out.sg));
			continue;
		}
		if (len > n)
			len = n;
		scatterwalk_advance(&walk->out, len);
		n -= len;
	}
	return bsize;
}

static inline unsigned int ablkcipher_done_fast(struct ablkcipher_walk *walk, unsigned int n)
{
	// The cipher worked directly on the pages, so both cursors move and nothing is copied.
	scatterwalk_advance(&walk->in, n);
	scatterwalk_advance(&walk->out, n);
	return n;
}

// Declared ahead because ablkcipher_walk_done names it as a template argument, while its own body
// calls ablkcipher_walk_done on errors.
static int ablkcipher_walk_next(struct ablkcipher_request *req, struct ablkcipher_walk *walk);

static void ablkcipher_walk_finish(struct ablkcipher_request *req, struct ablkcipher_walk *walk)
{
	// A difference means the cipher updated an aligned copy of the IV. The result goes back to the
	// request before the buffer holding that copy is freed.
	if (walk->iv != req->info)
		memcpy(req->info, walk->iv, req->base.tfm->crt_u.ablkcipher.ivsize);
	kfree(walk->iv_buffer);
	// Cleared so that a repeated finish would free nothing.
	walk->iv_buffer = NULL;
}

int ablkcipher_walk_done(struct ablkcipher_request *req, struct ablkcipher_walk *walk, int err)
{
	// The shared walk logic receives this walk's own steps as template arguments, and
	// ABLKCIPHER_WALK_SLOW as the flag that marks a bounced chunk.
	return skcipher_walk_done<struct ablkcipher_request, struct ablkcipher_walk,
				  ablkcipher_done_fast, ablkcipher_done_slow, ablkcipher_walk_next,
				  ablkcipher_walk_finish>(req, walk, err, ABLKCIPHER_WALK_SLOW,
							  req->base.flags);
}

static inline int ablkcipher_next_slow(struct ablkcipher_request *req,
				       struct ablkcipher_walk *walk, unsigned int bsize,
				       unsigned int alignmask, void **src_p, void **dst_p)
{
	unsigned int aligned_bsize = ALIGN(bsize, alignmask + 1);
	struct ablkcipher_buffer *p;
	void *src, *dst, *base;
	unsigned int n;

	// One allocation holds the header, the padding to reach alignment and the room in which the
	// block is placed. With bsize 16, alignmask 15 and a CRYPTO_MINALIGN of 8, the part after the
	// header is 48 - 16 + 8 = 40 bytes.
	n = ALIGN(sizeof(struct ablkcipher_buffer), alignmask + 1);
	n += (aligned_bsize * 3 - (alignmask + 1) + (alignmask & ~(CRYPTO_MINALIGN - 1)));

	// GFP_ATOMIC keeps the walk from sleeping. Once queued, the buffer is owned by walk->buffers
	// and outlives this step, until __ablkcipher_walk_complete frees it.
	p = (struct ablkcipher_buffer *)kmalloc(n, GFP_ATOMIC);
	if (!p)
		return ablkcipher_walk_done(req, walk, -ENOMEM);

	base = p + 1;
	dst = (u8 *)ALIGN((unsigned long)base, alignmask + 1);
	// Source and destination are the same spot, so the cipher runs in place and p->data holds its
	// output for the later write. The spot is handed out as one page and an offset, so it has to
	// lie within a single page.
	src = dst = skcipher_get_spot((u8 *)dst, bsize);

	p->len = bsize;
	p->data = dst;

	scatterwalk_copychunks(src, &walk->in, bsize, 0);
	// Queued while walk->out still stands at the start of this block.
	ablkcipher_queue_write(walk, p);

	walk->nbytes = bsize;
	walk->flags |= ABLKCIPHER_WALK_SLOW;

	*src_p = src;
	*dst_p = dst;
	return 0;
}

static inline int ablkcipher_next_fast(struct ablkcipher_request *req,
				       struct ablkcipher_walk *walk)
{
	(void)req;
	// The cursor's offset may run past the first page of an entry. With 4096-byte pages, an entry
	// that starts its first page and an offset of 5000 give the second page and offset 904.
	walk->src.page = scatterwalk_page(&walk->in);
	walk->src.offset = offset_in_page(walk->in.offset);
	walk->dst.page = scatterwalk_page(&walk->out);
	walk->dst.offset = offset_in_page(walk->out.offset);
	return 0;
}

static int ablkcipher_walk_next(struct ablkcipher_request *req, struct ablkcipher_walk *walk)
{
	struct crypto_tfm *tfm = req->base.tfm;
	unsigned int alignmask, bsize, n;
	void *src, *dst;
	int err;

	alignmask = crypto_tfm_alg_alignmask(tfm);
	n = walk->total;
	// A remainder shorter than one block cannot be processed, whether it is the whole request or
	// the tail of a longer one. The request flag tells the caller why it failed.
	if (unlikely(n < crypto_tfm_alg_blocksize(tfm))) {
		req->base.flags |= CRYPTO_TFM_BAD_BLOCK_LEN;
		return ablkcipher_walk_done(req, walk, -EINVAL);
	}

	// The flag describes the current chunk only, so a bounced block must not mark the fast chunk
	// after it.
	walk->flags &= ~ABLKCIPHER_WALK_SLOW;
	src = dst = NULL;

	bsize = min(walk->blocksize, n);
	// After both clamps n is what input and output can each supply in one piece. With 32 bytes
	// left but only 5 in the current input entry, n is 5, less than a block of 16, so one whole
	// block is bounced.
	n = scatterwalk_clamp(&walk->in, n);
	n = scatterwalk_clamp(&walk->out, n);

	if (n < bsize || !scatterwalk_aligned(&walk->in, alignmask) ||
	    !scatterwalk_aligned(&walk->out, alignmask)) {
		err = ablkcipher_next_slow(req, walk, bsize, alignmask, &src, &dst);
		if (err)
			return err;
		// The bounce spot is presented in physical form, as every chunk of this walk.
		walk->src.page = virt_to_page(src);
		walk->dst.page = virt_to_page(dst);
		walk->src.offset = offset_in_page(src);
		walk->dst.offset = offset_in_page(dst);
		return 0;
	}

	// A fast chunk can span several blocks and is not rounded: 20 contiguous bytes with a block of
	// 16 give nbytes 20.
	walk->nbytes = n;
	return ablkcipher_next_fast(req, walk);
}

int ablkcipher_walk_phys(struct ablkcipher_request *req, struct ablkcipher_walk *walk)
{
	struct crypto_tfm *tfm = req->base.tfm;
	unsigned int alignmask;

	walk->blocksize = crypto_tfm_alg_blocksize(tfm);
	// Hard interrupt context is refused before any cursor is started or memory allocated.
	if (WARN_ON_ONCE(in_irq()))
		return -EDEADLK;

	walk->iv = (u8 *)req->info;
	walk->nbytes = walk->total;
	walk->flags = 0;
	// An empty request leaves nbytes at 0, so a caller looping on nbytes does no rounds.
	if (unlikely(!walk->total))
		return 0;

	walk->iv_buffer = NULL;
	alignmask = crypto_tfm_alg_alignmask(tfm);
	// With alignmask 15, an IV address ending in 0x8 gives 8, so the walk uses an aligned copy.
	// ablkcipher_walk_finish recognises this by comparing walk->iv with req->info.
	if (unlikely((unsigned long)walk->iv & alignmask)) {
		int err = skcipher_walk_copy_iv(&walk->iv_buffer, &walk->iv, walk->blocksize,
						tfm->crt_u.ablkcipher.ivsize, alignmask);

		if (err)
			return err;
	}

	scatterwalk_start(&walk->in, walk->in.sg);
	scatterwalk_start(&walk->out, walk->out.sg);

	return ablkcipher_walk_next(req, walk);
}

// ---- Key setting and the front ends ----

static int setkey(struct crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen)
{
	struct ablkcipher_alg *cipher = &crypto_ablkcipher_tfm(tfm)->__crt_alg->cra_u.ablkcipher;
	unsigned long alignmask = crypto_ablkcipher_alignmask(tfm);

	// The length is checked first, so a key of unacceptable size is never copied for alignment.
	if (keylen < cipher->min_keysize || keylen > cipher->max_keysize) {
		crypto_ablkcipher_set_flags(tfm, CRYPTO_TFM_BAD_KEY_LEN);
		return -EINVAL;
	}

	// A key that does not meet the algorithm's alignment reaches its setkey through an aligned
	// copy.
	if ((unsigned long)key & alignmask)
		return crypto_setkey_bounced(tfm, cipher->setkey, key, keylen, alignmask);

	return cipher->setkey(tfm, key, keylen);
}

static unsigned int crypto_ablkcipher_ctxsize(struct crypto_alg *alg, u32 type, u32 mask)
{
	(void)type;
	(void)mask;
	return alg->cra_ctxsize;
}

int skcipher_null_givencrypt(struct skcipher_givcrypt_request *req)
{
	return crypto_ablkcipher_encrypt(&req->creq);
}

int skcipher_null_givdecrypt(struct skcipher_givcrypt_request *req)
{
	return crypto_ablkcipher_decrypt(&req->creq);
}

static int crypto_init_ablkcipher_ops(struct crypto_tfm *tfm, u32 type, u32 mask)
{
	struct ablkcipher_alg *alg = &tfm->__crt_alg->cra_u.ablkcipher;
	struct ablkcipher_tfm *crt = &tfm->crt_u.ablkcipher;

	(void)type;
	(void)mask;
	if (alg->ivsize > CRYPTO_MAX_IV_SIZE)
		return -EINVAL;

	crt->setkey = setkey;
	crt->encrypt = alg->encrypt;
	crt->decrypt = alg->decrypt;
	// Without an IV there is nothing to generate, so these calls go straight to the plain ones. A
	// mode with an IV gets no such hooks here; crypto_givcipher_type supplies them through a
	// wrapper.
	if (!alg->ivsize) {
		crt->givencrypt = skcipher_null_givencrypt;
		crt->givdecrypt = skcipher_null_givdecrypt;
	}
	crt->base = __crypto_ablkcipher_cast(tfm);
	crt->ivsize = alg->ivsize;
	return 0;
}

// The entry and the report of an asynchronous mode and of a wrapper differ only in the type and
// in the name of a missing IV generator.
static void ablkcipher_show(struct seq_file *m, struct crypto_alg *alg, const char *type,
			    const char *no_geniv)
{
	struct ablkcipher_alg *ablkcipher = &alg->cra_u.ablkcipher;

	crypto_show_async_head(m, alg, type);
	seq_printf(m, "min keysize  : %u\n", ablkcipher->min_keysize);
	seq_printf(m, "max keysize  : %u\n", ablkcipher->max_keysize);
	seq_printf(m, "ivsize       : %u\n", ablkcipher->ivsize);
	seq_printf(m, "geniv        : %s\n", ablkcipher->geniv ?: no_geniv);
}

static void crypto_ablkcipher_show(struct seq_file *m, struct crypto_alg *alg)
{
	ablkcipher_show(m, alg, "ablkcipher", "<default>");
}

static int ablkcipher_report(struct sk_buff *skb, struct crypto_alg *alg, const char *type,
			     const char *no_geniv)
{
	struct ablkcipher_alg *ablkcipher = &alg->cra_u.ablkcipher;
	struct crypto_report_blkcipher r;

	// Clearing the whole structure keeps stale stack bytes, padding included, out of the message.
	memset(&r, 0, sizeof(r));
	crypto_report_name(r.type, type);
	crypto_report_name(r.geniv, ablkcipher->geniv ?: no_geniv);
	r.blocksize = alg->cra_blocksize;
	r.min_keysize = ablkcipher->min_keysize;
	r.max_keysize = ablkcipher->max_keysize;
	r.ivsize = ablkcipher->ivsize;
	return crypto_report_put(skb, CRYPTOCFGA_REPORT_BLKCIPHER, &r, sizeof(r));
}

static int crypto_ablkcipher_report(struct sk_buff *skb, struct crypto_alg *alg)
{
	return ablkcipher_report(skb, alg, "ablkcipher", "<default>");
}

const struct crypto_type crypto_ablkcipher_type = {
	.ctxsize = crypto_ablkcipher_ctxsize,
	.init = crypto_init_ablkcipher_ops,
	.show = crypto_ablkcipher_show,
	.report = crypto_ablkcipher_report,
};

static int no_givdecrypt(struct skcipher_givcrypt_request *req)
{
	(void)req;
	return -ENOSYS;
}

static int crypto_init_givcipher_ops(struct crypto_tfm *tfm, u32 type, u32 mask)
{
	struct ablkcipher_alg *alg = &tfm->__crt_alg->cra_u.ablkcipher;
	struct ablkcipher_tfm *crt = &tfm->crt_u.ablkcipher;

	(void)type;
	(void)mask;
	if (alg->ivsize > CRYPTO_MAX_IV_SIZE)
		return -EINVAL;

	// A wrapper forwards keys to its inner mode, which checks them.
	crt->setkey = tfm->__crt_alg->cra_flags & CRYPTO_F_GENIV ? alg->setkey : setkey;
	crt->encrypt = alg->encrypt;
	crt->decrypt = alg->decrypt;
	crt->givencrypt = alg->givencrypt;
	// Generation of decryption IVs is optional for a wrapper; a missing hook answers -ENOSYS
	// instead of being a null call.
	crt->givdecrypt = alg->givdecrypt ?: no_givdecrypt;
	crt->base = __crypto_ablkcipher_cast(tfm);
	crt->ivsize = alg->ivsize;
	return 0;
}

static void crypto_givcipher_show(struct seq_file *m, struct crypto_alg *alg)
{
	ablkcipher_show(m, alg, "givcipher", "<built-in>");
}

static int crypto_givcipher_report(struct sk_buff *skb, struct crypto_alg *alg)
{
	return ablkcipher_report(skb, alg, "givcipher", "<built-in>");
}

const struct crypto_type crypto_givcipher_type = {
	.ctxsize = crypto_ablkcipher_ctxsize,
	.init = crypto_init_givcipher_ops,
	.show = crypto_givcipher_show,
	.report = crypto_givcipher_report,
};

// ---- Default IV generators ----

static unsigned int skcipher_ivsize(const struct crypto_alg *alg)
{
	// The two kinds keep their IV size in different members of cra_u, so the type field has to be
	// tested before reading.
	return (alg->cra_flags & CRYPTO_F_TYPE_MASK) == CRYPTO_T_BLKCIPHER ?
		       alg->cra_u.blkcipher.ivsize :
		       alg->cra_u.ablkcipher.ivsize;
}

const char *crypto_default_geniv(const struct crypto_alg *alg)
{
	// A mode with a 16-byte IV and 16-byte blocks gets eseqiv; one with a 16-byte IV and a block
	// size of 1 gets chainiv.
	if (skcipher_ivsize(alg) != alg->cra_blocksize)
		return "chainiv";
	return "eseqiv";
}

static int crypto_givcipher_default(struct crypto_alg *alg, u32 type, u32 mask)
{
	const char *geniv = skcipher_geniv_name(alg);

	// A generator named by the mode itself takes precedence over the one chosen by size.
	if (!geniv)
		geniv = crypto_default_geniv(alg);
	// The first type and mask describe the wrapper, with the type field replaced and compared in
	// full; the last two pass on what the caller asked for.
	return crypto_geniv_default(alg, geniv,
				    (type & ~CRYPTO_F_TYPE_MASK) | CRYPTO_T_GIVCIPHER,
				    mask | CRYPTO_F_TYPE_MASK, type, mask);
}

static bool skcipher_is_wrapper(const struct crypto_alg *alg)
{
	return (alg->cra_flags & CRYPTO_F_TYPE_MASK) == CRYPTO_T_GIVCIPHER;
}

// The wrappers are the IV generators (givcipher); a mode of either kind with an IV needs one.
static const struct crypto_geniv_kind skcipher_kind = { skcipher_is_wrapper, skcipher_ivsize,
							crypto_givcipher_default };

struct crypto_alg *crypto_lookup_skcipher(const char *name, u32 type, u32 mask)
{
	return crypto_lookup_geniv(name, type, mask, &skcipher_kind);
}

int crypto_grab_skcipher(struct crypto_skcipher_spawn *spawn, const char *name, u32 type,
			 u32 mask)
{
	// The caller's own type and GENIV bits are dropped, so they cannot steer the lookup; its other
	// flags are kept.
	type = (type & ~(CRYPTO_F_TYPE_MASK | CRYPTO_F_GENIV)) | CRYPTO_T_BLKCIPHER;
	mask = (mask & ~(CRYPTO_F_TYPE_MASK | CRYPTO_F_GENIV)) | 0x0c;

	return crypto_grab_looked_up(&spawn->base, crypto_lookup_skcipher(name, type, mask), mask);
}

struct crypto_ablkcipher *crypto_alloc_ablkcipher(const char *alg_name, u32 type, u32 mask)
{
	type = (type & ~(CRYPTO_F_TYPE_MASK | CRYPTO_F_GENIV)) | CRYPTO_T_BLKCIPHER;
	mask = (mask & ~(CRYPTO_F_TYPE_MASK | CRYPTO_F_GENIV)) | 0x0c;

	// Passing crypto_lookup_skcipher makes allocation use the wrapping lookup, so the name of a
	// bare mode with an IV can yield its wrapped form.
	return __crypto_ablkcipher_cast(
		crypto_alloc_geniv_tfm(alg_name, type, mask, crypto_lookup_skcipher));
}
