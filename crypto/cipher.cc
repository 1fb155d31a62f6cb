// The single-block cipher type: key setting with the length check, and the one-block operations,
// which meet an algorithm's alignment demand by bouncing misaligned blocks through the stack.
// A transform carries no lock; its user serialises key setting against use.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/bug.h>
#include <norvo/crypto.h>
#include <crypto/algapi.h>
#include "internal.h"
#include "frontend.h"

// The stack bounce buffer of a misaligned block is sized for the largest cipher we accept.
#define CIPHER_MAX_BLOCKSIZE 16
#define CIPHER_MAX_ALIGNMASK 15

static int setkey(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
	struct cipher_alg *cia = &tfm->__crt_alg->cra_u.cipher;
	unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);

	tfm->crt_flags &= ~CRYPTO_TFM_RES_MASK;
	if (keylen < cia->cia_min_keysize || keylen > cia->cia_max_keysize) {
		tfm->crt_flags |= CRYPTO_TFM_BAD_KEY_LEN;
		return -EINVAL;
	}

	// A key at an address the algorithm cannot read directly is copied to an aligned spot of
	// a temporary buffer, which is wiped before it is freed: it held the key.
	if ((unsigned long)key & alignmask)
		return crypto_setkey_bounced(tfm, cia->cia_setkey, key, keylen, alignmask);

	return cia->cia_setkey(tfm, key, keylen);
}

static void cipher_crypt_unaligned(void (*fn)(struct crypto_tfm *, u8 *, const u8 *),
				   struct crypto_tfm *tfm, u8 *dst, const u8 *src)
{
	unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
	unsigned int size = crypto_tfm_alg_blocksize(tfm);
	u8 stack[CIPHER_MAX_BLOCKSIZE + CIPHER_MAX_ALIGNMASK];
	u8 *buffer = stack, *tmp;

	// Blocks and alignments beyond what the stack buffer covers are rare enough to pay for an
	// allocation; the operation has no way to report failure, so that is a warning.
	if (size > CIPHER_MAX_BLOCKSIZE || alignmask > CIPHER_MAX_ALIGNMASK) {
		buffer = (u8 *)kmalloc(size + alignmask, GFP_ATOMIC);
		if (WARN_ON_ONCE(!buffer))
			return;
	}
	tmp = (u8 *)ALIGN((unsigned long)buffer, alignmask + 1);
	memcpy(tmp, src, size);
	fn(tfm, tmp, tmp);
	memcpy(dst, tmp, size);
	memzero_explicit(tmp, size);
	if (buffer != stack)
		kfree(buffer);
}

static void cipher_encrypt_unaligned(struct crypto_tfm *tfm, u8 *dst, const u8 *src)
{
	unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
	struct cipher_alg *cipher = &tfm->__crt_alg->cra_u.cipher;

	if (unlikely(((unsigned long)dst | (unsigned long)src) & alignmask)) {
		cipher_crypt_unaligned(cipher->cia_encrypt, tfm, dst, src);
		return;
	}
	cipher->cia_encrypt(tfm, dst, src);
}

static void cipher_decrypt_unaligned(struct crypto_tfm *tfm, u8 *dst, const u8 *src)
{
	unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
	struct cipher_alg *cipher = &tfm->__crt_alg->cra_u.cipher;

	if (unlikely(((unsigned long)dst | (unsigned long)src) & alignmask)) {
		cipher_crypt_unaligned(cipher->cia_decrypt, tfm, dst, src);
		return;
	}
	cipher->cia_decrypt(tfm, dst, src);
}

int crypto_init_cipher_ops(struct crypto_tfm *tfm)
{
	struct cipher_tfm *ops = &tfm->crt_u.cipher;
	struct cipher_alg *cipher = &tfm->__crt_alg->cra_u.cipher;

	ops->cit_setkey = setkey;
	ops->cit_encrypt_one = crypto_tfm_alg_alignmask(tfm) ? cipher_encrypt_unaligned :
							       cipher->cia_encrypt;
	ops->cit_decrypt_one = crypto_tfm_alg_alignmask(tfm) ? cipher_decrypt_unaligned :
							       cipher->cia_decrypt;
	return 0;
}

void crypto_exit_cipher_ops(struct crypto_tfm *tfm)
{
	(void)tfm;
}
