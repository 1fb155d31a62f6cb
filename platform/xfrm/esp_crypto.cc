// Sealing and opening of ESP payloads for the stand-in transform: CBC encryption through the
// crypto API's block-cipher interface and HMAC computed here over the crypto API's plain digests
// (crypto/ offers no keyed-digest template).
//
// An esp_data is written once when its SA is set up and only read afterwards, so packets of one
// SA may be sealed and opened on several CPUs at once: every per-call state (digest descriptor,
// cipher descriptor, IV) lives on the caller's stack.
#include "esp.h"
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/kernel.h>
#include <norvo/random.h>
#include <norvo/scatterlist.h>
#include <norvo/string.h>
#include <norvo/crypto.h>
#include <crypto/hash.h>
#include <crypto/skcipher.h>

struct esp_auth_alg {
	const char *name;	// the name key managers give
	const char *digest;	// the plain digest of crypto/ it is built on
	unsigned int trunc_bits;	// what a key manager that names no truncation gets
};

static constexpr esp_auth_alg esp_auth_algs[] = {
	{ "hmac(sha1)", "sha1", 96 },
	{ "hmac(md5)", "md5", 96 },
	{ "hmac(sha512)", "sha512", 256 },
};

static const char *const esp_cipher_algs[] = {
	"cbc(aes)",
};

static int esp_cipher_init(struct esp_data *e, const char *name, const u8 *key,
			   unsigned int bits)
{
	bool known = false;

	for (const char *c : esp_cipher_algs)
		known |= !strcmp(c, name);
	if (!known)
		return -ENOSYS;
	if (bits % 8)
		return -EINVAL;
	struct crypto_blkcipher *tfm = crypto_alloc_blkcipher(name, 0, 0);
	if (IS_ERR(tfm))
		return PTR_ERR(tfm);
	e->cipher = tfm;
	if (crypto_blkcipher_setkey(tfm, key, bits / 8))
		return -EINVAL;
	e->ivlen = crypto_blkcipher_ivsize(tfm);
	e->blksize = crypto_blkcipher_blocksize(tfm);
	// The padding rule and the IV handling below assume a block cipher with a block-sized IV.
	if (e->blksize < 4 || e->blksize > ESP_MAX_BLOCK || e->ivlen != e->blksize)
		return -EINVAL;
	return 0;
}

static int esp_digest_once(struct crypto_shash *tfm, const u8 *a, unsigned int alen,
			   const u8 *b, unsigned int blen, u8 *out)
{
	u8 room[ESP_DESC_ROOM] __aligned(8);
	struct shash_desc *desc = (struct shash_desc *)room;

	desc->tfm = tfm;
	desc->flags = 0;
	return crypto_shash_init(desc) ?: crypto_shash_update(desc, a, alen) ?:
	       crypto_shash_finup(desc, b, blen, out);
}

static int esp_auth_init(struct esp_data *e, const char *name, const u8 *key, unsigned int bits,
			 unsigned int trunc_bits)
{
	const esp_auth_alg *alg = nullptr;
	u8 k[ESP_MAX_BLOCK] = {};
	unsigned int klen = bits / 8, dsize;

	for (const esp_auth_alg &a : esp_auth_algs)
		if (!strcmp(a.name, name))
			alg = &a;
	if (!alg)
		return -ENOSYS;
	if (bits % 8)
		return -EINVAL;
	struct crypto_shash *tfm = crypto_alloc_shash(alg->digest, 0, 0);
	if (IS_ERR(tfm))
		return PTR_ERR(tfm);
	e->digest = tfm;
	dsize = crypto_shash_digestsize(tfm);
	e->digest_block = crypto_shash_blocksize(tfm);
	if (e->digest_block > ESP_MAX_BLOCK || dsize > ESP_MAX_DIGEST ||
	    sizeof(struct shash_desc) + crypto_shash_descsize(tfm) > ESP_DESC_ROOM)
		return -EINVAL;
	if (!trunc_bits)
		trunc_bits = alg->trunc_bits;
	// A truncation below 96 bits makes forgery cheap; none can exceed the digest.
	if (trunc_bits % 8 || trunc_bits < 96 || trunc_bits / 8 > dsize)
		return -EINVAL;
	e->icv_len = trunc_bits / 8;

	// Keys longer than a block are replaced by their digest, as HMAC defines.
	if (klen > e->digest_block) {
		int err = esp_digest_once(tfm, key, klen, nullptr, 0, k);
		if (err)
			return err;
		klen = dsize;
	} else if (klen) {
		memcpy(k, key, klen);
	}
	for (unsigned int i = 0; i < e->digest_block; i++) {
		e->ipad[i] = k[i] ^ 0x36;
		e->opad[i] = k[i] ^ 0x5c;
	}
	memzero_explicit(k, sizeof(k));
	return 0;
}

int esp_data_init(struct esp_data *e, const char *cipher_name, const u8 *ckey,
		  unsigned int ckey_bits, const char *auth_name, const u8 *akey,
		  unsigned int akey_bits, unsigned int trunc_bits)
{
	int err;

	memset(e, 0, sizeof(*e));
	err = esp_cipher_init(e, cipher_name, ckey, ckey_bits);
	if (!err)
		err = esp_auth_init(e, auth_name, akey, akey_bits, trunc_bits);
	if (err)
		esp_data_free(e);
	return err;
}

void esp_data_free(struct esp_data *e)
{
	if (e->cipher)
		crypto_free_blkcipher(e->cipher);
	if (e->digest)
		crypto_free_shash(e->digest);
	memzero_explicit(e, sizeof(*e));
}

unsigned int esp_trailer_room(const struct esp_data *e)
{
	return e->blksize + 1 + e->icv_len; // at most blksize - 1 pad bytes, plus the two trailer bytes
}

int esp_hmac(const struct esp_data *e, const u8 *data, unsigned int len, u8 *out)
{
	u8 inner[ESP_MAX_DIGEST];
	int err;

	err = esp_digest_once(e->digest, e->ipad, e->digest_block, data, len, inner);
	if (!err)
		err = esp_digest_once(e->digest, e->opad, e->digest_block, inner,
				      crypto_shash_digestsize(e->digest), out);
	return err;
}

static int esp_crypt(const struct esp_data *e, u8 *iv, u8 *buf, unsigned int len, bool enc)
{
	struct blkcipher_desc desc;
	struct scatterlist sg;
	u8 ivcopy[ESP_MAX_BLOCK];

	// The cipher leaves its chaining value in the IV it is given; the packet's IV must stay.
	memcpy(ivcopy, iv, e->ivlen);
	desc.tfm = e->cipher;
	desc.info = ivcopy;
	desc.flags = 0;
	sg_init_one(&sg, buf, len);
	return enc ? crypto_blkcipher_encrypt_iv(&desc, &sg, &sg, len)
		   : crypto_blkcipher_decrypt_iv(&desc, &sg, &sg, len);
}

int esp_seal(const struct esp_data *e, u8 *esp, unsigned int dlen, u8 nexthdr)
{
	u8 *iv = esp + ESP_HDR_LEN, *data = iv + e->ivlen;
	unsigned int clen = ALIGN(dlen + 2, e->blksize), padlen = clen - dlen - 2;
	u8 icv[ESP_MAX_DIGEST];
	int err;

	for (unsigned int i = 0; i < padlen; i++)
		data[dlen + i] = i + 1;
	data[clen - 2] = padlen;
	data[clen - 1] = nexthdr;
	get_random_bytes(iv, e->ivlen);
	err = esp_crypt(e, iv, data, clen, true);
	if (err)
		return err;
	err = esp_hmac(e, esp, ESP_HDR_LEN + e->ivlen + clen, icv);
	if (err)
		return err;
	memcpy(data + clen, icv, e->icv_len);
	return ESP_HDR_LEN + e->ivlen + clen + e->icv_len;
}

int esp_open(const struct esp_data *e, u8 *esp, unsigned int len, unsigned int *dlen,
	     u8 *nexthdr)
{
	unsigned int hlen = ESP_HDR_LEN + e->ivlen, clen;
	u8 icv[ESP_MAX_DIGEST];
	u8 *data = esp + hlen;
	int err;

	if (len < hlen + e->blksize + e->icv_len)
		return -EINVAL;
	clen = len - hlen - e->icv_len;
	if (clen % e->blksize)
		return -EINVAL;
	err = esp_hmac(e, esp, hlen + clen, icv);
	if (err)
		return err;
	if (crypto_memneq(icv, data + clen, e->icv_len))
		return -EBADMSG;
	err = esp_crypt(e, esp + ESP_HDR_LEN, data, clen, false);
	if (err)
		return err;
	unsigned int padlen = data[clen - 2];
	if (padlen + 2 > clen)
		return -EINVAL;
	// The pad bytes are fixed (1, 2, 3, ...): anything else is not what a sender of ours wrote.
	for (unsigned int i = 0; i < padlen; i++)
		if (data[clen - 2 - padlen + i] != i + 1)
			return -EINVAL;
	*dlen = clen - 2 - padlen;
	*nexthdr = data[clen - 1];
	return 0;
}
