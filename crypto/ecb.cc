// "ecb": the electronic-codebook mode over any single-block cipher, as a synchronous block-cipher
// template. Each block is encrypted on its own; the mode has no IV and keeps no state beyond its
// inner cipher transform.
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <crypto/skcipher.h>
#include "internal.h"
#include "mode.h"

// Applies one cipher function to each block of a request, with no link between blocks. The encrypt
// and decrypt entry points differ only in the function they pass: both initialise the walk, and
// this shared loop maps it piece by piece, handles the whole blocks and reports the leftover bytes
// back to the walk. A piece must hold at least one block, because the unsigned count would
// otherwise wrap. The template's alloc and free manage an instance built around a single cipher.
static int crypto_ecb_crypt(struct blkcipher_desc *desc, struct blkcipher_walk *walk,
			    struct crypto_tfm *tfm, void (*fn)(struct crypto_tfm *, u8 *, const u8 *))
{
	unsigned int bsize = crypto_tfm_alg_blocksize(tfm);
	unsigned int nbytes;
	int err;

	err = blkcipher_walk_virt(desc, walk);

	while ((nbytes = walk->nbytes)) {
		u8 *wsrc = walk->src.virt.addr;
		u8 *wdst = walk->dst.virt.addr;

		do {
			// Equal source and destination pointers need no separate path here, since no later
			// block depends on this block's old contents.
			fn(tfm, wdst, wsrc);
			wsrc += bsize;
			wdst += bsize;
		} while ((nbytes -= bsize) >= bsize);

		// With 16-byte blocks, a 40-byte piece reports 8 bytes left; the call then sets
		// walk->nbytes for the next round, and zero ends the loop.
		err = blkcipher_walk_done(desc, walk, (int)nbytes);
	}

	return err;
}

static int crypto_ecb_encrypt(struct blkcipher_desc *desc, struct scatterlist *dst,
			      struct scatterlist *src, unsigned int nbytes)
{
	struct blkcipher_walk walk;
	struct crypto_blkcipher *tfm = desc->tfm;
	struct crypto_mode_ctx *ctx = (struct crypto_mode_ctx *)crypto_blkcipher_ctx(tfm);
	struct crypto_tfm *child = ctx->child;

	// The walk is only initialised here; crypto_ecb_crypt starts it, so this must come first.
	blkcipher_walk_init(&walk, dst, src, nbytes);
	return crypto_ecb_crypt(desc, &walk, child, child->crt_u.cipher.cit_encrypt_one);
}

static int crypto_ecb_decrypt(struct blkcipher_desc *desc, struct scatterlist *dst,
			      struct scatterlist *src, unsigned int nbytes)
{
	struct blkcipher_walk walk;
	struct crypto_blkcipher *tfm = desc->tfm;
	struct crypto_mode_ctx *ctx = (struct crypto_mode_ctx *)crypto_blkcipher_ctx(tfm);
	struct crypto_tfm *child = ctx->child;

	blkcipher_walk_init(&walk, dst, src, nbytes);
	return crypto_ecb_crypt(desc, &walk, child, child->crt_u.cipher.cit_decrypt_one);
}

static struct crypto_instance *crypto_ecb_alloc(struct rtattr **tb)
{
	struct crypto_instance *inst;
	struct crypto_alg *alg;
	int err;

	err = crypto_check_attr_type(tb, CRYPTO_T_BLKCIPHER);
	if (err)
		return (struct crypto_instance *)ERR_PTR(err);

	// Only a single-block cipher is accepted, because the entry points call its one-block
	// functions directly.
	alg = crypto_attr_alg(tb[1], CRYPTO_T_CIPHER, CRYPTO_F_TYPE_MASK);
	if (IS_ERR(alg))
		return (struct crypto_instance *)ERR_CAST(alg);

	inst = crypto_alloc_instance("ecb", alg);
	if (IS_ERR(inst))
		goto out_put_alg;

	inst->alg.cra_flags = CRYPTO_T_BLKCIPHER;
	inst->alg.cra_priority = alg->cra_priority;
	inst->alg.cra_blocksize = alg->cra_blocksize;
	inst->alg.cra_alignmask = alg->cra_alignmask;
	inst->alg.cra_type = &crypto_blkcipher_type;

	// The key goes to the inner cipher, so the mode takes over that cipher's key size limits.
	inst->alg.cra_u.blkcipher.min_keysize = alg->cra_u.cipher.cia_min_keysize;
	inst->alg.cra_u.blkcipher.max_keysize = alg->cra_u.cipher.cia_max_keysize;

	inst->alg.cra_ctxsize = sizeof(struct crypto_mode_ctx);

	inst->alg.cra_init = crypto_mode_init_tfm;
	inst->alg.cra_exit = crypto_mode_exit_tfm;

	inst->alg.cra_u.blkcipher.setkey = crypto_mode_setkey;
	inst->alg.cra_u.blkcipher.encrypt = crypto_ecb_encrypt;
	inst->alg.cra_u.blkcipher.decrypt = crypto_ecb_decrypt;

// Reached on success as well: the lookup's reference on alg is dropped in both cases, and inst
// holds the instance or an error pointer.
out_put_alg:
	crypto_mod_put(alg);
	return inst;
}

static void crypto_ecb_free(struct crypto_instance *inst)
{
	// The spawn is stored within the instance, so it has to be dropped before kfree.
	crypto_drop_spawn((struct crypto_spawn *)crypto_instance_ctx(inst));
	kfree(inst);
}

static struct crypto_template crypto_ecb_tmpl = {
	.alloc = crypto_ecb_alloc,
	.free = crypto_ecb_free,
	.name = "ecb",
};

static int __init crypto_ecb_module_init(void)
{
	return crypto_register_template(&crypto_ecb_tmpl);
}
module_init(crypto_ecb_module_init);
