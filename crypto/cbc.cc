// "cbc": the cipher-block-chaining mode over any single-block cipher, as a synchronous
// block-cipher template with an IV of one block. The IV buffer of a request is updated to the
// last ciphertext block, so consecutive requests chain. In-place and separate-output requests
// take different paths because in-place decryption must keep each ciphertext block until the
// next one is done.
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/log2.h>
#include <crypto/skcipher.h>
#include "internal.h"
#include "mode.h"

// Runs a block cipher over a request's scatterlists, feeding each block's ciphertext into the
// next. The encrypt and decrypt entry points walk the data piece by piece, pick a helper by
// whether the piece's source and destination addresses are equal, and hand the helper's count of
// unprocessed bytes back to the walk. walk->iv carries the chain between pieces, so a helper must
// leave the last ciphertext block there. The template builds an instance around one cipher and
// later releases it.
#define CBC_MAX_BLOCKSIZE 32

// walk->iv doubles as the work buffer: plaintext is XORed into it and encrypted from it, so the
// source is not written. A piece must hold at least one block, or the unsigned nbytes would wrap
// at the first subtraction. With 16-byte blocks, 40 bytes give two encrypted blocks and a return
// value of 8.
static unsigned int crypto_cbc_encrypt_segment(struct blkcipher_walk *walk,
					       struct crypto_tfm *tfm)
{
	void (*fn)(struct crypto_tfm *, u8 *, const u8 *) = tfm->crt_u.cipher.cit_encrypt_one;
	unsigned int bsize = crypto_tfm_alg_blocksize(tfm);
	unsigned int nbytes = walk->nbytes;
	u8 *src = walk->src.virt.addr;
	u8 *dst = walk->dst.virt.addr;
	u8 *iv = walk->iv;

	do {
		crypto_xor(iv, src, bsize);
		fn(tfm, dst, iv);
		memcpy(iv, dst, bsize);

		src += bsize;
		dst += bsize;
	} while ((nbytes -= bsize) >= bsize);

	return nbytes;
}

static unsigned int crypto_cbc_encrypt_inplace(struct blkcipher_walk *walk,
					       struct crypto_tfm *tfm)
{
	void (*fn)(struct crypto_tfm *, u8 *, const u8 *) = tfm->crt_u.cipher.cit_encrypt_one;
	unsigned int bsize = crypto_tfm_alg_blocksize(tfm);
	unsigned int nbytes = walk->nbytes;
	u8 *src = walk->src.virt.addr;
	u8 *iv = walk->iv;

	do {
		crypto_xor(src, iv, bsize);
		fn(tfm, src, src);
		// Only the pointer moves: the ciphertext just written serves as the next chaining input
		// without a copy.
		iv = src;

		src += bsize;
	} while ((nbytes -= bsize) >= bsize);

	// The chaining value still lies in the data, so it is copied out for the next piece.
	memcpy(walk->iv, iv, bsize);
	return nbytes;
}

static int crypto_cbc_encrypt(struct blkcipher_desc *desc, struct scatterlist *dst,
			      struct scatterlist *src, unsigned int nbytes)
{
	struct blkcipher_walk walk;
	struct crypto_blkcipher *tfm = desc->tfm;
	struct crypto_mode_ctx *ctx = (struct crypto_mode_ctx *)crypto_blkcipher_ctx(tfm);
	struct crypto_tfm *child = ctx->child;
	int err;

	blkcipher_walk_init(&walk, dst, src, nbytes);
	err = blkcipher_walk_virt(desc, &walk);

	while ((nbytes = walk.nbytes)) {
		if (walk.src.virt.addr == walk.dst.virt.addr)
			nbytes = crypto_cbc_encrypt_inplace(&walk, child);
		else
			nbytes = crypto_cbc_encrypt_segment(&walk, child);
		// The leftover count tells the walk what was not consumed; the call also sets walk.nbytes
		// for the next piece, and zero ends the loop.
		err = blkcipher_walk_done(desc, &walk, (int)nbytes);
	}

	return err;
}

static unsigned int crypto_cbc_decrypt_segment(struct blkcipher_walk *walk,
					       struct crypto_tfm *tfm)
{
	void (*fn)(struct crypto_tfm *, u8 *, const u8 *) = tfm->crt_u.cipher.cit_decrypt_one;
	unsigned int bsize = crypto_tfm_alg_blocksize(tfm);
	unsigned int nbytes = walk->nbytes;
	u8 *src = walk->src.virt.addr;
	u8 *dst = walk->dst.virt.addr;
	u8 *iv = walk->iv;

	do {
		fn(tfm, dst, src);
		crypto_xor(dst, iv, bsize);
		// Source and destination differ here, so the previous ciphertext can be read straight from
		// the source.
		iv = src;

		src += bsize;
		dst += bsize;
	} while ((nbytes -= bsize) >= bsize);

	memcpy(walk->iv, iv, bsize);
	return nbytes;
}

// Decrypting in place runs from the last block to the first, so that every block's chaining
// input (the ciphertext before it) is still there when it is needed.
static unsigned int crypto_cbc_decrypt_inplace(struct blkcipher_walk *walk,
					       struct crypto_tfm *tfm)
{
	void (*fn)(struct crypto_tfm *, u8 *, const u8 *) = tfm->crt_u.cipher.cit_decrypt_one;
	unsigned int bsize = crypto_tfm_alg_blocksize(tfm);
	unsigned int nbytes = walk->nbytes;
	u8 *src = walk->src.virt.addr;
	u8 last_iv[CBC_MAX_BLOCKSIZE];

	// Move to the last whole block: 40 bytes with 16-byte blocks give 40 - 8 - 16 = offset 16. The
	// mask needs a power-of-two block size, which crypto_cbc_alloc enforces.
	src += nbytes - (nbytes & (bsize - 1)) - bsize;
	// Saved first, because the loop's first decryption overwrites this block and the next piece
	// needs it as its IV.
	memcpy(last_iv, src, bsize);

	for (;;) {
		fn(tfm, src, src);
		if ((nbytes -= bsize) < bsize)
			break;
		crypto_xor(src, src - bsize, bsize);
		src -= bsize;
	}

	// src is back at the first block, whose chaining input is the incoming IV; walk->iv may be
	// replaced only after this XOR.
	crypto_xor(src, walk->iv, bsize);
	memcpy(walk->iv, last_iv, bsize);
	return nbytes;
}

static int crypto_cbc_decrypt(struct blkcipher_desc *desc, struct scatterlist *dst,
			      struct scatterlist *src, unsigned int nbytes)
{
	struct blkcipher_walk walk;
	struct crypto_blkcipher *tfm = desc->tfm;
	struct crypto_mode_ctx *ctx = (struct crypto_mode_ctx *)crypto_blkcipher_ctx(tfm);
	struct crypto_tfm *child = ctx->child;
	int err;

	blkcipher_walk_init(&walk, dst, src, nbytes);
	err = blkcipher_walk_virt(desc, &walk);

	while ((nbytes = walk.nbytes)) {
		if (walk.src.virt.addr == walk.dst.virt.addr)
			nbytes = crypto_cbc_decrypt_inplace(&walk, child);
		else
			nbytes = crypto_cbc_decrypt_segment(&walk, child);
		err = blkcipher_walk_done(desc, &walk, (int)nbytes);
	}

	return err;
}

static struct crypto_instance *crypto_cbc_alloc(struct rtattr **tb)
{
	struct crypto_instance *inst;
	struct crypto_alg *alg;
	int err;

	err = crypto_check_attr_type(tb, CRYPTO_T_BLKCIPHER);
	if (err)
		return (struct crypto_instance *)ERR_PTR(err);

	alg = crypto_attr_alg(tb[1], CRYPTO_T_CIPHER, CRYPTO_F_TYPE_MASK);
	if (IS_ERR(alg))
		return (struct crypto_instance *)ERR_CAST(alg);

	// Chaining works on whole blocks of a power-of-two size that the bounce buffer holds.
	inst = (struct crypto_instance *)ERR_PTR(-EINVAL);
	if (!is_power_of_2(alg->cra_blocksize) || alg->cra_blocksize > CBC_MAX_BLOCKSIZE)
		goto out_put_alg;

	inst = crypto_alloc_instance("cbc", alg);
	if (IS_ERR(inst))
		goto out_put_alg;

	inst->alg.cra_flags = CRYPTO_T_BLKCIPHER;
	inst->alg.cra_priority = alg->cra_priority;
	inst->alg.cra_blocksize = alg->cra_blocksize;
	// The OR below raises this mask to cover at least u32 alignment: with a 4-byte aligned u32, 0
	// becomes 3 while 15 stays 15.
	inst->alg.cra_alignmask = alg->cra_alignmask;
	inst->alg.cra_type = &crypto_blkcipher_type;

	// The IV is XORed in whole words: the chaining helpers need it at least that aligned.
	inst->alg.cra_alignmask |= __alignof__(u32) - 1;

	inst->alg.cra_u.blkcipher.ivsize = alg->cra_blocksize;
	inst->alg.cra_u.blkcipher.min_keysize = alg->cra_u.cipher.cia_min_keysize;
	inst->alg.cra_u.blkcipher.max_keysize = alg->cra_u.cipher.cia_max_keysize;

	inst->alg.cra_ctxsize = sizeof(struct crypto_mode_ctx);

	inst->alg.cra_init = crypto_mode_init_tfm;
	inst->alg.cra_exit = crypto_mode_exit_tfm;

	inst->alg.cra_u.blkcipher.setkey = crypto_mode_setkey;
	inst->alg.cra_u.blkcipher.encrypt = crypto_cbc_encrypt;
	inst->alg.cra_u.blkcipher.decrypt = crypto_cbc_decrypt;

// Success falls through here too: the reference taken by the lookup is dropped either way, and
// inst is by now an instance or an error pointer.
out_put_alg:
	crypto_mod_put(alg);
	return inst;
}

static void crypto_cbc_free(struct crypto_instance *inst)
{
	// The spawn lies inside the instance's memory, so it is dropped before that memory is freed.
	crypto_drop_spawn((struct crypto_spawn *)crypto_instance_ctx(inst));
	kfree(inst);
}

static struct crypto_template crypto_cbc_tmpl = {
	.alloc = crypto_cbc_alloc,
	.free = crypto_cbc_free,
	.name = "cbc",
};

static int __init crypto_cbc_module_init(void)
{
	return crypto_register_template(&crypto_cbc_tmpl);
}
module_init(crypto_cbc_module_init);
