// Shared by the IV-generator suites: CBC-AES under the published SP 800-38A key, run through the
// IV-generating interface, and the plain block functions to check what came out.
#pragma once
#include <norvo/ktest.h>
#include <norvo/string.h>
#include <norvo/scatterlist.h>
#include <crypto/skcipher.h>

static const u8 geniv_key[16] = { 0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
				  0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c };

// One IV-generating encryption of len bytes at data (in place); giv receives the IV.
static inline int geniv_encrypt(struct crypto_ablkcipher *tfm, u8 *giv, u64 seq, u8 *data,
				unsigned int len)
{
	struct skcipher_givcrypt_request *req;
	struct scatterlist sg;
	u8 iv[16];
	int err;

	req = (struct skcipher_givcrypt_request *)kzalloc(
		sizeof(*req) + crypto_ablkcipher_reqsize(tfm), GFP_KERNEL);
	if (!req)
		return -ENOMEM;
	skcipher_givcrypt_set_tfm(req, tfm);
	skcipher_givcrypt_set_callback(req, 0, NULL, NULL);
	sg_init_one(&sg, data, len);
	skcipher_givcrypt_set_crypt(req, &sg, &sg, len, iv);
	skcipher_givcrypt_set_giv(req, giv, seq);
	err = crypto_skcipher_givencrypt(req);
	kzfree(req);
	return err;
}

// Decrypts one block with the bare cipher.
static inline void geniv_block_decrypt(u8 *out, const u8 *in)
{
	struct crypto_tfm *aes = crypto_alloc_base("aes", CRYPTO_T_CIPHER, CRYPTO_F_TYPE_MASK);

	if (IS_ERR(aes)) {
		memset(out, 0, 16);
		return;
	}
	aes->crt_u.cipher.cit_setkey(aes, geniv_key, 16);
	aes->crt_u.cipher.cit_decrypt_one(aes, out, in);
	crypto_free_tfm(aes);
}

// CBC-decrypts len bytes in place under iv.
static inline int geniv_cbc_decrypt(const u8 *iv, u8 *data, unsigned int len)
{
	struct crypto_blkcipher *tfm = crypto_alloc_blkcipher("cbc(aes)", 0, 0);
	struct blkcipher_desc desc;
	struct scatterlist sg;
	u8 ivc[16];
	int err;

	if (IS_ERR(tfm))
		return (int)PTR_ERR(tfm);
	err = crypto_blkcipher_setkey(tfm, geniv_key, 16);
	memcpy(ivc, iv, 16);
	desc.tfm = tfm;
	desc.info = ivc;
	desc.flags = 0;
	sg_init_one(&sg, data, len);
	if (!err)
		err = crypto_blkcipher_decrypt_iv(&desc, &sg, &sg, len);
	crypto_free_blkcipher(tfm);
	return err;
}
