// Asynchronous block-cipher modes and IV-generator wrappers: the physical scatterlist walk whose
// bounced blocks are written back when the request completes, the asynchronous and givcipher
// front ends, the lookup that wraps a mode in its default IV generator on demand, and the shared
// constructor of IV-generator instances.
//
// A walk belongs to one request. A default wrapper is built under a larval for the mode's driver
// name, so concurrent lookups wait for the one build rather than racing to register twins.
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

// ---- The asynchronous walk ----

void __ablkcipher_walk_complete(struct ablkcipher_walk *walk)
{
	struct ablkcipher_buffer *p, *tmp;

	list_for_each_entry_safe(p, tmp, &walk->buffers, entry) {
		scatterwalk_copychunks(p->data, &p->dst, p->len, 1);
		list_del(&p->entry);
		kfree(p);
	}
}

static inline void ablkcipher_queue_write(struct ablkcipher_walk *walk,
					  struct ablkcipher_buffer *p)
{
	p->dst = walk->out;
	list_add_tail(&p->entry, &walk->buffers);
}

static inline u8 *ablkcipher_get_spot(u8 *start, unsigned int len)
{
	u8 *end_page = (u8 *)(((unsigned long)(start + len - 1)) & PAGE_MASK);

	return start > end_page ? start : end_page;
}

// The output of a bounced block is written when the request completes; the cursor moves past
// the bytes it will land on now, across page and entry ends.
static inline unsigned int ablkcipher_done_slow(struct ablkcipher_walk *walk, unsigned int bsize)
{
	unsigned int n = bsize;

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
	scatterwalk_advance(&walk->in, n);
	scatterwalk_advance(&walk->out, n);
	return n;
}

static int ablkcipher_walk_next(struct ablkcipher_request *req, struct ablkcipher_walk *walk);

int ablkcipher_walk_done(struct ablkcipher_request *req, struct ablkcipher_walk *walk, int err)
{
	struct crypto_tfm *tfm = req->base.tfm;
	unsigned int n;

	if (unlikely(err < 0))
		goto err;

	if (WARN_ON_ONCE((unsigned int)err > walk->nbytes)) {
		err = -EINVAL;
		goto err;
	}
	n = walk->nbytes - (unsigned int)err;

	if (likely(!(walk->flags & ABLKCIPHER_WALK_SLOW))) {
		n = ablkcipher_done_fast(walk, n);
	} else if (WARN_ON(err)) {
		err = -EINVAL;
		goto err;
	} else {
		n = ablkcipher_done_slow(walk, n);
	}
	walk->total -= n;

	scatterwalk_done(&walk->in, 0, walk->total);
	scatterwalk_done(&walk->out, 1, walk->total);

	if (walk->total) {
		if (req->base.flags & CRYPTO_TFM_MAY_SLEEP)
			cond_resched();
		return ablkcipher_walk_next(req, walk);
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
	if (walk->iv != req->info)
		memcpy(req->info, walk->iv, tfm->crt_u.ablkcipher.ivsize);
	kfree(walk->iv_buffer);
	walk->iv_buffer = NULL;
	return err;
}

static inline int ablkcipher_next_slow(struct ablkcipher_request *req,
				       struct ablkcipher_walk *walk, unsigned int bsize,
				       unsigned int alignmask, void **src_p, void **dst_p)
{
	unsigned int aligned_bsize = ALIGN(bsize, alignmask + 1);
	struct ablkcipher_buffer *p;
	void *src, *dst, *base;
	unsigned int n;

	n = ALIGN(sizeof(struct ablkcipher_buffer), alignmask + 1);
	n += (aligned_bsize * 3 - (alignmask + 1) + (alignmask & ~(CRYPTO_MINALIGN - 1)));

	p = (struct ablkcipher_buffer *)kmalloc(n, GFP_ATOMIC);
	if (!p)
		return ablkcipher_walk_done(req, walk, -ENOMEM);

	base = p + 1;
	dst = (u8 *)ALIGN((unsigned long)base, alignmask + 1);
	src = dst = ablkcipher_get_spot((u8 *)dst, bsize);

	p->len = bsize;
	p->data = dst;

	scatterwalk_copychunks(src, &walk->in, bsize, 0);
	ablkcipher_queue_write(walk, p);

	walk->nbytes = bsize;
	walk->flags |= ABLKCIPHER_WALK_SLOW;

	*src_p = src;
	*dst_p = dst;
	return 0;
}

static inline int ablkcipher_copy_iv(struct ablkcipher_walk *walk, struct crypto_tfm *tfm,
				     unsigned int alignmask)
{
	unsigned int bs = walk->blocksize;
	unsigned int ivsize = tfm->crt_u.ablkcipher.ivsize;
	unsigned int aligned_bs = ALIGN(bs, alignmask + 1);
	unsigned int size = aligned_bs * 2 + ivsize + max(aligned_bs, ivsize) - (alignmask + 1);
	u8 *iv;

	size += alignmask & ~(CRYPTO_MINALIGN - 1);
	walk->iv_buffer = (u8 *)kmalloc(size, GFP_ATOMIC);
	if (!walk->iv_buffer)
		return -ENOMEM;

	iv = (u8 *)ALIGN((unsigned long)walk->iv_buffer, alignmask + 1);
	iv = ablkcipher_get_spot(iv, bs) + aligned_bs;
	iv = ablkcipher_get_spot(iv, bs) + aligned_bs;
	iv = ablkcipher_get_spot(iv, ivsize);

	walk->iv = (u8 *)memcpy(iv, walk->iv, ivsize);
	return 0;
}

static inline int ablkcipher_next_fast(struct ablkcipher_request *req,
				       struct ablkcipher_walk *walk)
{
	(void)req;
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
	if (unlikely(n < crypto_tfm_alg_blocksize(tfm))) {
		req->base.flags |= CRYPTO_TFM_BAD_BLOCK_LEN;
		return ablkcipher_walk_done(req, walk, -EINVAL);
	}

	walk->flags &= ~ABLKCIPHER_WALK_SLOW;
	src = dst = NULL;

	bsize = min(walk->blocksize, n);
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

	walk->nbytes = n;
	return ablkcipher_next_fast(req, walk);
}

int ablkcipher_walk_phys(struct ablkcipher_request *req, struct ablkcipher_walk *walk)
{
	struct crypto_tfm *tfm = req->base.tfm;
	unsigned int alignmask;

	walk->blocksize = crypto_tfm_alg_blocksize(tfm);
	if (WARN_ON_ONCE(in_irq()))
		return -EDEADLK;

	walk->iv = (u8 *)req->info;
	walk->nbytes = walk->total;
	walk->flags = 0;
	if (unlikely(!walk->total))
		return 0;

	walk->iv_buffer = NULL;
	alignmask = crypto_tfm_alg_alignmask(tfm);
	if (unlikely((unsigned long)walk->iv & alignmask)) {
		int err = ablkcipher_copy_iv(walk, tfm, alignmask);

		if (err)
			return err;
	}

	scatterwalk_start(&walk->in, walk->in.sg);
	scatterwalk_start(&walk->out, walk->out.sg);

	return ablkcipher_walk_next(req, walk);
}

// ---- Key setting and the front ends ----

static int setkey_unaligned(struct crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen)
{
	struct ablkcipher_alg *cipher = &crypto_ablkcipher_tfm(tfm)->__crt_alg->cra_u.ablkcipher;
	unsigned long alignmask = crypto_ablkcipher_alignmask(tfm);
	unsigned long absize = keylen + alignmask;
	u8 *buffer, *alignbuffer;
	int ret;

	buffer = (u8 *)kmalloc(absize, GFP_ATOMIC);
	if (!buffer)
		return -ENOMEM;

	alignbuffer = (u8 *)ALIGN((unsigned long)buffer, alignmask + 1);
	memcpy(alignbuffer, key, keylen);
	ret = cipher->setkey(tfm, alignbuffer, keylen);
	memzero_explicit(buffer, absize);
	kfree(buffer);
	return ret;
}

static int setkey(struct crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen)
{
	struct ablkcipher_alg *cipher = &crypto_ablkcipher_tfm(tfm)->__crt_alg->cra_u.ablkcipher;
	unsigned long alignmask = crypto_ablkcipher_alignmask(tfm);

	if (keylen < cipher->min_keysize || keylen > cipher->max_keysize) {
		crypto_ablkcipher_set_flags(tfm, CRYPTO_TFM_BAD_KEY_LEN);
		return -EINVAL;
	}

	if ((unsigned long)key & alignmask)
		return setkey_unaligned(tfm, key, keylen);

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
	if (!alg->ivsize) {
		crt->givencrypt = skcipher_null_givencrypt;
		crt->givdecrypt = skcipher_null_givdecrypt;
	}
	crt->base = __crypto_ablkcipher_cast(tfm);
	crt->ivsize = alg->ivsize;
	return 0;
}

static void crypto_ablkcipher_show(struct seq_file *m, struct crypto_alg *alg)
{
	struct ablkcipher_alg *ablkcipher = &alg->cra_u.ablkcipher;

	seq_printf(m, "type         : ablkcipher\n");
	seq_printf(m, "async        : %s\n", alg->cra_flags & CRYPTO_F_ASYNC ? "yes" : "no");
	seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
	seq_printf(m, "min keysize  : %u\n", ablkcipher->min_keysize);
	seq_printf(m, "max keysize  : %u\n", ablkcipher->max_keysize);
	seq_printf(m, "ivsize       : %u\n", ablkcipher->ivsize);
	seq_printf(m, "geniv        : %s\n", ablkcipher->geniv ?: "<default>");
}

// The report of an asynchronous mode and of a wrapper differ only in the type and in the name
// of a missing IV generator.
static int ablkcipher_report(struct sk_buff *skb, struct crypto_alg *alg, const char *type,
			     const char *no_geniv)
{
	struct ablkcipher_alg *ablkcipher = &alg->cra_u.ablkcipher;
	struct crypto_report_blkcipher r;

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
	crt->givdecrypt = alg->givdecrypt ?: no_givdecrypt;
	crt->base = __crypto_ablkcipher_cast(tfm);
	crt->ivsize = alg->ivsize;
	return 0;
}

static void crypto_givcipher_show(struct seq_file *m, struct crypto_alg *alg)
{
	struct ablkcipher_alg *ablkcipher = &alg->cra_u.ablkcipher;

	seq_printf(m, "type         : givcipher\n");
	seq_printf(m, "async        : %s\n", alg->cra_flags & CRYPTO_F_ASYNC ? "yes" : "no");
	seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
	seq_printf(m, "min keysize  : %u\n", ablkcipher->min_keysize);
	seq_printf(m, "max keysize  : %u\n", ablkcipher->max_keysize);
	seq_printf(m, "ivsize       : %u\n", ablkcipher->ivsize);
	seq_printf(m, "geniv        : %s\n", ablkcipher->geniv ?: "<built-in>");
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

const char *crypto_default_geniv(const struct crypto_alg *alg)
{
	if (((alg->cra_flags & CRYPTO_F_TYPE_MASK) == CRYPTO_T_BLKCIPHER ?
		     alg->cra_u.blkcipher.ivsize :
		     alg->cra_u.ablkcipher.ivsize) != alg->cra_blocksize)
		return "chainiv";
	return "eseqiv";
}

static int crypto_givcipher_default(struct crypto_alg *alg, u32 type, u32 mask)
{
	struct rtattr *tb[3];
	struct {
		struct rtattr attr;
		struct crypto_attr_type data;
	} ptype;
	struct {
		struct rtattr attr;
		struct crypto_attr_alg data;
	} palg;
	struct crypto_template *tmpl;
	struct crypto_instance *inst;
	struct crypto_alg *larval;
	const char *geniv;
	int err;

	larval = crypto_larval_lookup(alg->cra_driver_name,
				      (type & ~CRYPTO_F_TYPE_MASK) | CRYPTO_T_GIVCIPHER,
				      mask | CRYPTO_F_TYPE_MASK);
	err = (int)PTR_ERR(larval);
	if (IS_ERR(larval))
		goto out;

	err = -EAGAIN;
	if (!crypto_is_larval(larval))
		goto drop_larval;

	ptype.attr.rta_len = sizeof(ptype);
	ptype.attr.rta_type = CRYPTOA_TYPE;
	ptype.data.type = type | CRYPTO_F_GENIV;
	// The request is for the default wrapper: both its type and mask say so.
	ptype.data.mask = mask | CRYPTO_F_GENIV;
	tb[0] = &ptype.attr;

	palg.attr.rta_len = sizeof(palg);
	palg.attr.rta_type = CRYPTOA_ALG;
	// The exact implementation, so that the wrapper is built on this mode and no other.
	memcpy(palg.data.name, alg->cra_driver_name, CRYPTO_MAX_ALG_NAME);
	tb[1] = &palg.attr;

	tb[2] = NULL;

	geniv = skcipher_geniv_name(alg);
	if (!geniv)
		geniv = crypto_default_geniv(alg);

	tmpl = crypto_lookup_template(geniv);
	err = -ENOENT;
	if (!tmpl)
		goto kill_larval;

	inst = tmpl->alloc(tb);
	err = (int)PTR_ERR(inst);
	if (IS_ERR(inst))
		goto put_tmpl;

	err = crypto_register_instance(tmpl, inst);
	if (err) {
		tmpl->free(inst);
		goto put_tmpl;
	}

	// The new wrapper is found by the caller's next lookup.
	err = -EAGAIN;

put_tmpl:
	module_put(tmpl->module);
kill_larval:
	crypto_larval_kill(larval);
drop_larval:
	crypto_mod_put(larval);
out:
	crypto_mod_put(alg);
	return err;
}

struct crypto_alg *crypto_lookup_skcipher(const char *name, u32 type, u32 mask)
{
	struct crypto_alg *alg;

	alg = crypto_alg_mod_lookup(name, type, mask);
	if (IS_ERR(alg))
		return alg;

	if ((alg->cra_flags & CRYPTO_F_TYPE_MASK) == CRYPTO_T_GIVCIPHER)
		return alg;

	if (!((alg->cra_flags & CRYPTO_F_TYPE_MASK) == CRYPTO_T_BLKCIPHER ?
		      alg->cra_u.blkcipher.ivsize :
		      alg->cra_u.ablkcipher.ivsize))
		return alg;

	crypto_mod_put(alg);
	// Untested entries count too: a wrapper still under test is about to become the answer.
	alg = crypto_alg_mod_lookup(name, type | CRYPTO_F_TESTED, mask & ~CRYPTO_F_TESTED);
	if (IS_ERR(alg))
		return alg;

	if ((alg->cra_flags & CRYPTO_F_TYPE_MASK) == CRYPTO_T_GIVCIPHER) {
		if ((alg->cra_flags ^ type ^ ~mask) & CRYPTO_F_TESTED) {
			crypto_mod_put(alg);
			alg = (struct crypto_alg *)ERR_PTR(-ENOENT);
		}
		return alg;
	}

	return (struct crypto_alg *)ERR_PTR(crypto_givcipher_default(alg, type, mask));
}

int crypto_grab_skcipher(struct crypto_skcipher_spawn *spawn, const char *name, u32 type,
			 u32 mask)
{
	struct crypto_alg *alg;
	int err;

	type = (type & ~(CRYPTO_F_TYPE_MASK | CRYPTO_F_GENIV)) | CRYPTO_T_BLKCIPHER;
	mask = (mask & ~(CRYPTO_F_TYPE_MASK | CRYPTO_F_GENIV)) | 0x0c;

	alg = crypto_lookup_skcipher(name, type, mask);
	if (IS_ERR(alg))
		return (int)PTR_ERR(alg);

	err = crypto_init_spawn(&spawn->base, alg, spawn->base.inst, mask);
	crypto_mod_put(alg);
	return err;
}

struct crypto_ablkcipher *crypto_alloc_ablkcipher(const char *alg_name, u32 type, u32 mask)
{
	struct crypto_tfm *tfm;
	int err;

	type = (type & ~(CRYPTO_F_TYPE_MASK | CRYPTO_F_GENIV)) | CRYPTO_T_BLKCIPHER;
	mask = (mask & ~(CRYPTO_F_TYPE_MASK | CRYPTO_F_GENIV)) | 0x0c;

	for (;;) {
		struct crypto_alg *alg;

		alg = crypto_lookup_skcipher(alg_name, type, mask);
		if (IS_ERR(alg)) {
			err = (int)PTR_ERR(alg);
			goto err;
		}

		tfm = __crypto_alloc_tfm(alg, type, mask);
		if (!IS_ERR(tfm))
			return __crypto_ablkcipher_cast(tfm);

		crypto_mod_put(alg);
		err = (int)PTR_ERR(tfm);

err:
		if (err != -EAGAIN)
			break;
		if (signal_pending(current)) {
			err = -EINTR;
			break;
		}
	}

	return (struct crypto_ablkcipher *)ERR_PTR(err);
}
