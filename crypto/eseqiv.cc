// "eseqiv": an IV generator that derives each IV by encrypting the request's sequence number,
// chained from a random salt, in front of the data: the generated IV is the first ciphertext
// block, and the caller's data are chained from it. The salt is drawn from the default RNG on a
// transform's first encryption; ctx->lock guards only that first call.
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/spinlock.h>
#include <norvo/mm.h>
#include <norvo/highmem.h>
#include <crypto/skcipher.h>
#include <crypto/rng.h>
#include "internal.h"

struct eseqiv_request_ctx {
	struct scatterlist src[2];
	struct scatterlist dst[2];
	char tail[];
};

struct eseqiv_ctx {
	spinlock_t lock;
	unsigned int reqoff;
	char salt[];
};

static void eseqiv_complete2(struct skcipher_givcrypt_request *req)
{
	struct crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
	struct eseqiv_request_ctx *reqctx =
		(struct eseqiv_request_ctx *)skcipher_givcrypt_reqctx(req);

	memcpy(req->giv, PTR_ALIGN((u8 *)reqctx->tail, crypto_ablkcipher_alignmask(geniv) + 1),
	       crypto_ablkcipher_ivsize(geniv));
}

static void eseqiv_complete(struct crypto_async_request *base, int err)
{
	struct skcipher_givcrypt_request *req = (struct skcipher_givcrypt_request *)base->data;

	if (err)
		goto out;

	eseqiv_complete2(req);

out:
	skcipher_givcrypt_complete(req, err);
}

// The directly addressable position of an entry's data, or none for a page without a permanent
// mapping.
static u8 *eseqiv_sg_virt(struct scatterlist *sg)
{
	struct page *page = sg_page(sg);

	if (PageHighMem(page))
		return NULL;
	return (u8 *)page_address(page) + sg->offset;
}

static int eseqiv_givencrypt(struct skcipher_givcrypt_request *req)
{
	struct crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
	struct eseqiv_ctx *ctx = (struct eseqiv_ctx *)crypto_ablkcipher_ctx(geniv);
	struct eseqiv_request_ctx *reqctx =
		(struct eseqiv_request_ctx *)skcipher_givcrypt_reqctx(req);
	struct ablkcipher_request *subreq;
	crypto_completion_t complete_fn;
	void *data;
	struct scatterlist *osrc, *odst;
	struct scatterlist *dst;
	u8 *vsrc, *vdst;
	u64 seq;
	unsigned int ivsize;
	unsigned int len;
	int err;

	subreq = (struct ablkcipher_request *)(reqctx->tail + ctx->reqoff);
	ablkcipher_request_set_tfm(subreq, skcipher_geniv_cipher(geniv));

	complete_fn = req->creq.base.complete;
	data = req->creq.base.data;

	osrc = req->creq.src;
	odst = req->creq.dst;
	vsrc = eseqiv_sg_virt(osrc);
	vdst = eseqiv_sg_virt(odst);

	ivsize = crypto_ablkcipher_ivsize(geniv);

	// The IV block is encrypted in front of the data. When the caller put its IV buffer right
	// there, it is used in place; otherwise a private block stands in and the encrypted result
	// is copied to the caller's buffer at the end.
	u8 *giv = req->giv;
	if (vsrc != giv + ivsize && vdst != giv + ivsize) {
		giv = PTR_ALIGN((u8 *)reqctx->tail, crypto_ablkcipher_alignmask(geniv) + 1);
		complete_fn = eseqiv_complete;
		data = req;
	}

	ablkcipher_request_set_callback(subreq, req->creq.base.flags, complete_fn, data);

	sg_init_table(reqctx->src, 2);
	sg_set_buf(reqctx->src, giv, ivsize);
	scatterwalk_crypto_chain(reqctx->src, osrc, vsrc == giv + ivsize, 2);

	dst = reqctx->src;
	if (osrc != odst) {
		sg_init_table(reqctx->dst, 2);
		sg_set_buf(reqctx->dst, giv, ivsize);
		scatterwalk_crypto_chain(reqctx->dst, odst, vdst == giv + ivsize, 2);

		dst = reqctx->dst;
	}

	ablkcipher_request_set_crypt(subreq, reqctx->src, dst, req->creq.nbytes + ivsize,
				     req->creq.info);

	memcpy(req->creq.info, ctx->salt, ivsize);

	// The sequence number goes into the block that is actually encrypted, whichever it is.
	len = ivsize;
	if (ivsize > sizeof(u64)) {
		memset(giv, 0, ivsize - sizeof(u64));
		len = sizeof(u64);
	}
	seq = __builtin_bswap64(req->seq);
	memcpy(giv + ivsize - len, (u8 *)&seq + sizeof(u64) - len, len);

	err = crypto_ablkcipher_encrypt(subreq);
	if (err)
		goto out;

	if (giv != req->giv)
		eseqiv_complete2(req);

out:
	return err;
}

static int eseqiv_givencrypt_first(struct skcipher_givcrypt_request *req)
{
	struct crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
	struct eseqiv_ctx *ctx = (struct eseqiv_ctx *)crypto_ablkcipher_ctx(geniv);
	int err = 0;

	spin_lock_bh(&ctx->lock);
	if (crypto_ablkcipher_crt(geniv)->givencrypt == eseqiv_givencrypt_first) {
		// A salt that could not be drawn is reported, and the next encryption tries again:
		// a zero salt must never be used.
		err = crypto_rng_get_bytes(crypto_default_rng, (u8 *)ctx->salt,
					   crypto_ablkcipher_ivsize(geniv));
		if (err > 0)
			err = 0;
		if (!err)
			crypto_ablkcipher_crt(geniv)->givencrypt = eseqiv_givencrypt;
	}
	spin_unlock_bh(&ctx->lock);

	if (err)
		return err;
	return eseqiv_givencrypt(req);
}

static int eseqiv_init(struct crypto_tfm *tfm)
{
	struct crypto_ablkcipher *geniv = __crypto_ablkcipher_cast(tfm);
	struct eseqiv_ctx *ctx = (struct eseqiv_ctx *)crypto_ablkcipher_ctx(geniv);
	unsigned long alignmask;
	unsigned int reqsize;

	spin_lock_init(&ctx->lock);

	// Room to align the private IV block beyond the context's own 8-byte alignment.
	alignmask = crypto_ablkcipher_alignmask(geniv) & ~(CRYPTO_MINALIGN - 1UL);
	reqsize = sizeof(struct eseqiv_request_ctx) + alignmask + crypto_ablkcipher_ivsize(geniv);
	reqsize = ALIGN(reqsize, CRYPTO_MINALIGN);

	ctx->reqoff = reqsize - sizeof(struct eseqiv_request_ctx);

	tfm->crt_u.ablkcipher.reqsize = reqsize + sizeof(struct ablkcipher_request);

	return skcipher_geniv_init(tfm);
}

static struct crypto_instance *eseqiv_alloc(struct rtattr **tb);
static void eseqiv_free(struct crypto_instance *inst);

static struct crypto_template eseqiv_tmpl = {
	.alloc = eseqiv_alloc,
	.free = eseqiv_free,
	.name = "eseqiv",
};

static struct crypto_instance *eseqiv_alloc(struct rtattr **tb)
{
	struct crypto_instance *inst;
	int err;

	err = crypto_get_default_rng();
	if (err)
		return (struct crypto_instance *)ERR_PTR(err);

	inst = skcipher_geniv_alloc(&eseqiv_tmpl, tb, 0, 0);
	if (IS_ERR(inst))
		goto put_rng;

	err = -EINVAL;
	if (inst->alg.cra_u.ablkcipher.ivsize != inst->alg.cra_blocksize)
		goto free_inst;

	inst->alg.cra_u.ablkcipher.givencrypt = eseqiv_givencrypt_first;

	inst->alg.cra_init = eseqiv_init;
	inst->alg.cra_exit = skcipher_geniv_exit;

	inst->alg.cra_ctxsize = sizeof(struct eseqiv_ctx);
	inst->alg.cra_ctxsize += inst->alg.cra_u.ablkcipher.ivsize;

out:
	return inst;

free_inst:
	skcipher_geniv_free(inst);
	inst = (struct crypto_instance *)ERR_PTR(err);
put_rng:
	crypto_put_default_rng();
	goto out;
}

static void eseqiv_free(struct crypto_instance *inst)
{
	skcipher_geniv_free(inst);
	crypto_put_default_rng();
}

int __init eseqiv_module_init(void)
{
	return crypto_register_template(&eseqiv_tmpl);
}
