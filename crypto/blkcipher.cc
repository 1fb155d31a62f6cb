// Synchronous block-cipher modes: the scatterlist walk that hands a mode mapped, aligned chunks
// of whole blocks, and the front end that serves such a mode through the synchronous and the
// asynchronous interface.
//
// A walk belongs to one request and lives on its caller's stack. It maps pages atomically, so
// between start and done its caller must not sleep; it only yields inside done, when the request
// allows sleeping. All its allocations are atomic.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/gfp.h>
#include <norvo/sched.h>
#include <norvo/seq_file.h>
#include <norvo/preempt.h>
#include <norvo/bug.h>
#include <crypto/skcipher.h>
#include <crypto/cryptouser.h>
#include <crypto/aead.h>
#include "internal.h"
#include "frontend.h"

static int blkcipher_walk_next(struct blkcipher_desc *desc, struct blkcipher_walk *walk);
static int blkcipher_walk_first(struct blkcipher_desc *desc, struct blkcipher_walk *walk);

static inline void blkcipher_map_src(struct blkcipher_walk *walk)
{
	walk->src.virt.addr = (u8 *)scatterwalk_map(&walk->in);
}

static inline void blkcipher_map_dst(struct blkcipher_walk *walk)
{
	walk->dst.virt.addr = (u8 *)scatterwalk_map(&walk->out);
}

static inline void blkcipher_unmap_src(struct blkcipher_walk *walk)
{
	scatterwalk_unmap(walk->src.virt.addr);
}

static inline void blkcipher_unmap_dst(struct blkcipher_walk *walk)
{
	scatterwalk_unmap(walk->dst.virt.addr);
}

static inline unsigned int blkcipher_done_slow(struct blkcipher_walk *walk, unsigned int bsize)
{
	u8 *addr = (u8 *)ALIGN((unsigned long)walk->buffer, walk->alignmask + 1);

	addr = skcipher_get_spot(addr, bsize);
	scatterwalk_copychunks(addr, &walk->out, bsize, 1);
	return bsize;
}

static inline unsigned int blkcipher_done_fast(struct blkcipher_walk *walk, unsigned int n)
{
	if (walk->flags & BLKCIPHER_WALK_COPY) {
		blkcipher_map_dst(walk);
		memcpy(walk->dst.virt.addr, walk->page, n);
		blkcipher_unmap_dst(walk);
	} else if (!(walk->flags & BLKCIPHER_WALK_PHYS)) {
		if (walk->flags & BLKCIPHER_WALK_DIFF)
			blkcipher_unmap_dst(walk);
		blkcipher_unmap_src(walk);
	}

	scatterwalk_advance(&walk->in, n);
	scatterwalk_advance(&walk->out, n);
	return n;
}

static void blkcipher_walk_finish(struct blkcipher_desc *desc, struct blkcipher_walk *walk)
{
	if (walk->iv && walk->iv != desc->info)
		memcpy(desc->info, walk->iv, walk->ivsize);
	if (walk->buffer != walk->page)
		kfree(walk->buffer);
	if (walk->page)
		free_page((unsigned long)walk->page);
	walk->buffer = NULL;
	walk->page = NULL;
}

int blkcipher_walk_done(struct blkcipher_desc *desc, struct blkcipher_walk *walk, int err)
{
	return skcipher_walk_done<struct blkcipher_desc, struct blkcipher_walk, blkcipher_done_fast,
				  blkcipher_done_slow, blkcipher_walk_next, blkcipher_walk_finish>(
		desc, walk, err, BLKCIPHER_WALK_SLOW, desc->flags);
}

static inline int blkcipher_next_slow(struct blkcipher_desc *desc, struct blkcipher_walk *walk,
				      unsigned int bsize, unsigned int alignmask)
{
	unsigned int n;
	unsigned int aligned_bsize = ALIGN(bsize, alignmask + 1);

	if (walk->buffer)
		goto ok;

	walk->buffer = (u8 *)walk->page;
	if (walk->buffer)
		goto ok;

	n = aligned_bsize * 3 - (alignmask + 1) + (alignmask & ~(CRYPTO_MINALIGN - 1));
	walk->buffer = (u8 *)kmalloc(n, GFP_ATOMIC);
	if (!walk->buffer)
		return blkcipher_walk_done(desc, walk, -ENOMEM);

ok:
	walk->dst.virt.addr = (u8 *)ALIGN((unsigned long)walk->buffer, alignmask + 1);
	walk->dst.virt.addr = skcipher_get_spot(walk->dst.virt.addr, bsize);
	walk->src.virt.addr = skcipher_get_spot(walk->dst.virt.addr + aligned_bsize, bsize);

	scatterwalk_copychunks(walk->src.virt.addr, &walk->in, bsize, 0);

	walk->nbytes = bsize;
	walk->flags |= BLKCIPHER_WALK_SLOW;
	return 0;
}

static inline int blkcipher_next_copy(struct blkcipher_walk *walk)
{
	u8 *tmp = (u8 *)walk->page;

	blkcipher_map_src(walk);
	memcpy(tmp, walk->src.virt.addr, walk->nbytes);
	blkcipher_unmap_src(walk);

	walk->src.virt.addr = tmp;
	walk->dst.virt.addr = tmp;
	return 0;
}

static inline int blkcipher_next_fast(struct blkcipher_desc *desc, struct blkcipher_walk *walk)
{
	unsigned long diff;

	(void)desc;
	walk->src.phys.page = scatterwalk_page(&walk->in);
	walk->src.phys.offset = offset_in_page(walk->in.offset);
	walk->dst.phys.page = scatterwalk_page(&walk->out);
	walk->dst.phys.offset = offset_in_page(walk->out.offset);

	if (walk->flags & BLKCIPHER_WALK_PHYS)
		return 0;

	diff = walk->src.phys.offset - walk->dst.phys.offset;
	diff |= (unsigned long)(walk->src.virt.page - walk->dst.virt.page);

	blkcipher_map_src(walk);
	walk->dst.virt.addr = walk->src.virt.addr;

	if (diff) {
		walk->flags |= BLKCIPHER_WALK_DIFF;
		blkcipher_map_dst(walk);
	}
	return 0;
}

static int blkcipher_walk_next(struct blkcipher_desc *desc, struct blkcipher_walk *walk)
{
	unsigned int bsize;
	unsigned int n;
	int err;

	n = walk->total;
	if (unlikely(n < walk->cipher_blocksize)) {
		desc->flags |= CRYPTO_TFM_BAD_BLOCK_LEN;
		return blkcipher_walk_done(desc, walk, -EINVAL);
	}

	bsize = min(walk->walk_blocksize, n);

	walk->flags &= ~(BLKCIPHER_WALK_SLOW | BLKCIPHER_WALK_COPY | BLKCIPHER_WALK_DIFF);
	if (!scatterwalk_aligned(&walk->in, walk->alignmask) ||
	    !scatterwalk_aligned(&walk->out, walk->alignmask)) {
		walk->flags |= BLKCIPHER_WALK_COPY;
		if (!walk->page) {
			walk->page = (void *)__get_free_page(GFP_ATOMIC);
			// Without the copy page every chunk goes through the slow path.
			if (!walk->page)
				n = 0;
		}
	}

	n = scatterwalk_clamp(&walk->in, n);
	n = scatterwalk_clamp(&walk->out, n);

	if (unlikely(n < bsize)) {
		err = blkcipher_next_slow(desc, walk, bsize, walk->alignmask);
		goto set_phys_lowmem;
	}

	walk->nbytes = n;
	if (walk->flags & BLKCIPHER_WALK_COPY) {
		err = blkcipher_next_copy(walk);
		goto set_phys_lowmem;
	}

	return blkcipher_next_fast(desc, walk);

set_phys_lowmem:
	if (!err && (walk->flags & BLKCIPHER_WALK_PHYS)) {
		walk->src.phys.page = virt_to_page(walk->src.virt.addr);
		walk->dst.phys.page = virt_to_page(walk->dst.virt.addr);
		walk->src.phys.offset &= PAGE_SIZE - 1;
		walk->dst.phys.offset &= PAGE_SIZE - 1;
	}
	return err;
}

static int blkcipher_walk_first(struct blkcipher_desc *desc, struct blkcipher_walk *walk)
{
	if (WARN_ON_ONCE(in_irq()))
		return -EDEADLK;

	walk->iv = (u8 *)desc->info;
	walk->nbytes = walk->total;
	if (unlikely(!walk->total))
		return 0;

	walk->buffer = NULL;
	if (unlikely(((unsigned long)walk->iv & walk->alignmask))) {
		int err = skcipher_walk_copy_iv(&walk->buffer, &walk->iv, walk->walk_blocksize,
						walk->ivsize, walk->alignmask);

		if (err)
			return err;
	}

	scatterwalk_start(&walk->in, walk->in.sg);
	scatterwalk_start(&walk->out, walk->out.sg);
	walk->page = NULL;

	return blkcipher_walk_next(desc, walk);
}

static void blkcipher_walk_setup(struct blkcipher_desc *desc, struct blkcipher_walk *walk,
				 unsigned int blocksize)
{
	walk->walk_blocksize = blocksize;
	walk->cipher_blocksize = crypto_blkcipher_blocksize(desc->tfm);
	walk->ivsize = crypto_blkcipher_ivsize(desc->tfm);
	walk->alignmask = crypto_blkcipher_alignmask(desc->tfm);
}

int blkcipher_walk_virt(struct blkcipher_desc *desc, struct blkcipher_walk *walk)
{
	walk->flags = 0;
	blkcipher_walk_setup(desc, walk, crypto_blkcipher_blocksize(desc->tfm));
	return blkcipher_walk_first(desc, walk);
}

int blkcipher_walk_phys(struct blkcipher_desc *desc, struct blkcipher_walk *walk)
{
	walk->flags = BLKCIPHER_WALK_PHYS;
	blkcipher_walk_setup(desc, walk, crypto_blkcipher_blocksize(desc->tfm));
	return blkcipher_walk_first(desc, walk);
}

int blkcipher_walk_virt_block(struct blkcipher_desc *desc, struct blkcipher_walk *walk,
			      unsigned int blocksize)
{
	walk->flags = 0;
	blkcipher_walk_setup(desc, walk, blocksize);
	return blkcipher_walk_first(desc, walk);
}

int blkcipher_aead_walk_virt_block(struct blkcipher_desc *desc, struct blkcipher_walk *walk,
				   struct crypto_aead *aead, unsigned int blocksize)
{
	walk->flags = 0;
	walk->walk_blocksize = blocksize;
	walk->cipher_blocksize = crypto_aead_blocksize(aead);
	walk->ivsize = crypto_aead_ivsize(aead);
	walk->alignmask = crypto_aead_alignmask(aead);
	return blkcipher_walk_first(desc, walk);
}

// ---- Key setting ----

static int setkey(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
	struct blkcipher_alg *cipher = &tfm->__crt_alg->cra_u.blkcipher;
	unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);

	if (keylen < cipher->min_keysize || keylen > cipher->max_keysize) {
		tfm->crt_flags |= CRYPTO_TFM_BAD_KEY_LEN;
		return -EINVAL;
	}

	if ((unsigned long)key & alignmask)
		return crypto_setkey_bounced(tfm, cipher->setkey, key, keylen, alignmask);

	return cipher->setkey(tfm, key, keylen);
}

static int async_setkey(struct crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen)
{
	return setkey(crypto_ablkcipher_tfm(tfm), key, keylen);
}

static int async_encrypt(struct ablkcipher_request *req)
{
	struct crypto_tfm *tfm = req->base.tfm;
	struct blkcipher_alg *alg = &tfm->__crt_alg->cra_u.blkcipher;
	struct blkcipher_desc desc = {
		.tfm = __crypto_blkcipher_cast(tfm),
		.info = req->info,
		.flags = req->base.flags,
	};

	return alg->encrypt(&desc, req->dst, req->src, req->nbytes);
}

static int async_decrypt(struct ablkcipher_request *req)
{
	struct crypto_tfm *tfm = req->base.tfm;
	struct blkcipher_alg *alg = &tfm->__crt_alg->cra_u.blkcipher;
	struct blkcipher_desc desc = {
		.tfm = __crypto_blkcipher_cast(tfm),
		.info = req->info,
		.flags = req->base.flags,
	};

	return alg->decrypt(&desc, req->dst, req->src, req->nbytes);
}

// ---- Front end ----

static unsigned int crypto_blkcipher_ctxsize(struct crypto_alg *alg, u32 type, u32 mask)
{
	struct blkcipher_alg *cipher = &alg->cra_u.blkcipher;
	unsigned int len = alg->cra_ctxsize;

	if ((mask & CRYPTO_F_TYPE_MASK) == CRYPTO_F_TYPE_MASK && cipher->ivsize) {
		len = ALIGN(len, (unsigned long)alg->cra_alignmask + 1);
		len += cipher->ivsize;
	}
	(void)type;
	return len;
}

static int crypto_init_blkcipher_ops_async(struct crypto_tfm *tfm)
{
	struct ablkcipher_tfm *crt = &tfm->crt_u.ablkcipher;
	struct blkcipher_alg *alg = &tfm->__crt_alg->cra_u.blkcipher;

	crt->setkey = async_setkey;
	crt->encrypt = async_encrypt;
	crt->decrypt = async_decrypt;
	if (!alg->ivsize) {
		crt->givencrypt = skcipher_null_givencrypt;
		crt->givdecrypt = skcipher_null_givdecrypt;
	}
	crt->base = __crypto_ablkcipher_cast(tfm);
	crt->ivsize = alg->ivsize;
	return 0;
}

static int crypto_init_blkcipher_ops_sync(struct crypto_tfm *tfm)
{
	struct blkcipher_tfm *crt = &tfm->crt_u.blkcipher;
	struct blkcipher_alg *alg = &tfm->__crt_alg->cra_u.blkcipher;
	unsigned long align = crypto_tfm_alg_alignmask(tfm) + 1;
	unsigned long addr;

	crt->setkey = setkey;
	crt->encrypt = alg->encrypt;
	crt->decrypt = alg->decrypt;

	addr = (unsigned long)crypto_tfm_ctx(tfm);
	addr = ALIGN(addr, align);
	addr += ALIGN(tfm->__crt_alg->cra_ctxsize, align);
	crt->iv = (void *)addr;
	return 0;
}

static int crypto_init_blkcipher_ops(struct crypto_tfm *tfm, u32 type, u32 mask)
{
	struct blkcipher_alg *alg = &tfm->__crt_alg->cra_u.blkcipher;

	(void)type;
	if (alg->ivsize > CRYPTO_MAX_IV_SIZE)
		return -EINVAL;

	if ((mask & CRYPTO_F_TYPE_MASK) == CRYPTO_F_TYPE_MASK)
		return crypto_init_blkcipher_ops_sync(tfm);
	return crypto_init_blkcipher_ops_async(tfm);
}

static void crypto_blkcipher_show(struct seq_file *m, struct crypto_alg *alg)
{
	seq_printf(m, "type         : blkcipher\n");
	seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
	seq_printf(m, "min keysize  : %u\n", alg->cra_u.blkcipher.min_keysize);
	seq_printf(m, "max keysize  : %u\n", alg->cra_u.blkcipher.max_keysize);
	seq_printf(m, "ivsize       : %u\n", alg->cra_u.blkcipher.ivsize);
	seq_printf(m, "geniv        : %s\n", alg->cra_u.blkcipher.geniv ?: "<default>");
}

static int crypto_blkcipher_report(struct sk_buff *skb, struct crypto_alg *alg)
{
	struct crypto_report_blkcipher r;

	memset(&r, 0, sizeof(r));
	crypto_report_name(r.type, "blkcipher");
	crypto_report_name(r.geniv, alg->cra_u.blkcipher.geniv ?: "<default>");
	r.blocksize = alg->cra_blocksize;
	r.min_keysize = alg->cra_u.blkcipher.min_keysize;
	r.max_keysize = alg->cra_u.blkcipher.max_keysize;
	r.ivsize = alg->cra_u.blkcipher.ivsize;
	return crypto_report_put(skb, CRYPTOCFGA_REPORT_BLKCIPHER, &r, sizeof(r));
}

const struct crypto_type crypto_blkcipher_type = {
	.ctxsize = crypto_blkcipher_ctxsize,
	.init = crypto_init_blkcipher_ops,
	.show = crypto_blkcipher_show,
	.report = crypto_blkcipher_report,
};

// ---- IV-generator instances ----

// The inner mode of a wrapper is looked up plainly: a mode with an IV must not be wrapped again
// on the way, and only modes without CRYPTO_F_GENIV qualify.
static int crypto_grab_nivcipher(struct crypto_spawn *spawn, const char *name, u32 type, u32 mask)
{
	type = (type & ~(CRYPTO_F_TYPE_MASK | CRYPTO_F_GENIV)) | CRYPTO_T_BLKCIPHER;
	mask = (mask & ~(CRYPTO_F_TYPE_MASK | CRYPTO_F_GENIV)) | 0x0c | CRYPTO_F_GENIV;

	return crypto_grab_looked_up(spawn, crypto_alg_mod_lookup(name, type, mask), mask);
}


struct crypto_instance *skcipher_geniv_alloc(struct crypto_template *tmpl, struct rtattr **tb,
					     u32 type, u32 mask)
{
	struct {
		int (*setkey)(struct crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen);
		int (*encrypt)(struct ablkcipher_request *req);
		int (*decrypt)(struct ablkcipher_request *req);
		unsigned int min_keysize;
		unsigned int max_keysize;
		unsigned int ivsize;
		const char *geniv;
	} balg;
	struct crypto_attr_type *algt;
	struct crypto_instance *inst;
	struct crypto_alg *alg;
	int err;

	// Only plain modes: a wrapper must not wrap a wrapper.
	inst = crypto_geniv_instance_alloc(tb, CRYPTO_T_GIVCIPHER | CRYPTO_F_GENIV,
					   sizeof(struct crypto_skcipher_spawn), type, mask,
					   crypto_grab_nivcipher, &algt);
	if (IS_ERR(inst))
		return inst;

	alg = crypto_skcipher_spawn_alg((struct crypto_skcipher_spawn *)crypto_instance_ctx(inst));

	if ((alg->cra_flags & CRYPTO_F_TYPE_MASK) == CRYPTO_T_BLKCIPHER) {
		balg.ivsize = alg->cra_u.blkcipher.ivsize;
		balg.min_keysize = alg->cra_u.blkcipher.min_keysize;
		balg.max_keysize = alg->cra_u.blkcipher.max_keysize;
		balg.setkey = async_setkey;
		balg.encrypt = async_encrypt;
		balg.decrypt = async_decrypt;
		balg.geniv = alg->cra_u.blkcipher.geniv;
	} else {
		balg.ivsize = alg->cra_u.ablkcipher.ivsize;
		balg.min_keysize = alg->cra_u.ablkcipher.min_keysize;
		balg.max_keysize = alg->cra_u.ablkcipher.max_keysize;
		balg.setkey = alg->cra_u.ablkcipher.setkey;
		balg.encrypt = alg->cra_u.ablkcipher.encrypt;
		balg.decrypt = alg->cra_u.ablkcipher.decrypt;
		balg.geniv = alg->cra_u.ablkcipher.geniv;
	}

	err = -EINVAL;
	if (!balg.ivsize)
		goto err_drop_alg;

	if (algt->mask & CRYPTO_F_GENIV) {
		// Building the default wrapper: only the mode's chosen generator may take its names.
		if (!balg.geniv)
			balg.geniv = crypto_default_geniv(alg);
		err = -EAGAIN;
		if (strcmp(tmpl->name, balg.geniv))
			goto err_drop_alg;
	}

	err = crypto_geniv_instance_init(inst, tmpl, alg, algt->mask & CRYPTO_F_GENIV,
					 CRYPTO_T_GIVCIPHER, &crypto_givcipher_type);
	if (err)
		goto err_drop_alg;

	inst->alg.cra_u.ablkcipher.ivsize = balg.ivsize;
	inst->alg.cra_u.ablkcipher.min_keysize = balg.min_keysize;
	inst->alg.cra_u.ablkcipher.max_keysize = balg.max_keysize;
	inst->alg.cra_u.ablkcipher.geniv = balg.geniv;

	inst->alg.cra_u.ablkcipher.setkey = balg.setkey;
	inst->alg.cra_u.ablkcipher.encrypt = balg.encrypt;
	inst->alg.cra_u.ablkcipher.decrypt = balg.decrypt;
	return inst;

err_drop_alg:
	skcipher_geniv_free(inst);
	return (struct crypto_instance *)ERR_PTR(err);
}

void skcipher_geniv_free(struct crypto_instance *inst)
{
	crypto_geniv_instance_free(inst);
}

int skcipher_geniv_init(struct crypto_tfm *tfm)
{
	return crypto_geniv_init_tfm(tfm, &tfm->crt_u.ablkcipher, crypto_spawn_skcipher,
				     crypto_ablkcipher_reqsize);
}

void skcipher_geniv_exit(struct crypto_tfm *tfm)
{
	crypto_free_ablkcipher(tfm->crt_u.ablkcipher.base);
}
