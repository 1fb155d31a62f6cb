// The block-cipher mode templates (ecb, cbc) over one single-block cipher: the instance's
// context holds the child cipher made from its spawn; the key goes to the child with the
// parent's request flags, and the child's result flags come back.
#pragma once
#include <norvo/crypto.h>
#include <norvo/err.h>
#include <crypto/algapi.h>

struct crypto_mode_ctx {
	struct crypto_tfm *child;
};

static inline int crypto_mode_setkey(struct crypto_tfm *parent, const u8 *key, unsigned int keylen)
{
	struct crypto_mode_ctx *ctx = (struct crypto_mode_ctx *)crypto_tfm_ctx(parent);
	struct crypto_tfm *child = ctx->child;
	int err;

	crypto_tfm_clear_flags(child, CRYPTO_TFM_REQ_MASK);
	crypto_tfm_set_flags(child, crypto_tfm_get_flags(parent) & CRYPTO_TFM_REQ_MASK);
	err = child->crt_u.cipher.cit_setkey(child, key, keylen);
	crypto_tfm_set_flags(parent, crypto_tfm_get_flags(child) & CRYPTO_TFM_RES_MASK);
	return err;
}

static inline int crypto_mode_init_tfm(struct crypto_tfm *tfm)
{
	struct crypto_instance *inst = crypto_tfm_alg_instance(tfm);
	struct crypto_spawn *spawn = (struct crypto_spawn *)crypto_instance_ctx(inst);
	struct crypto_mode_ctx *ctx = (struct crypto_mode_ctx *)crypto_tfm_ctx(tfm);
	struct crypto_tfm *cipher;

	cipher = crypto_spawn_tfm(spawn, CRYPTO_T_CIPHER, CRYPTO_F_TYPE_MASK);
	if (IS_ERR(cipher))
		return (int)PTR_ERR(cipher);

	ctx->child = cipher;
	return 0;
}

static inline void crypto_mode_exit_tfm(struct crypto_tfm *tfm)
{
	struct crypto_mode_ctx *ctx = (struct crypto_mode_ctx *)crypto_tfm_ctx(tfm);

	crypto_free_tfm(ctx->child);
}
