// The T10 data-integrity CRC-16, normally computed by the crypto transform "crct10dif" (which may
// be an accelerated one), with the plain table routine as the fallback when no transform can be
// had.
//
// crct10dif_tfm is written once at start-up, before any caller; crct10dif_fallback is switched on
// at the same time when the lookup failed.
#include <norvo/crc-t10dif.h>
#include <norvo/err.h>
#include <norvo/init.h>
#include <norvo/string.h>
#include <norvo/bug.h>
#include <norvo/jump_label.h>
#include <crypto/hash.h>

static struct crypto_shash *crct10dif_tfm;
static struct static_key crct10dif_fallback = STATIC_KEY_INIT_FALSE;

u16 crc_t10dif(const unsigned char *buffer, size_t len)
{
	// A descriptor with room for the 16-bit running CRC, which starts at 0.
	char buf[sizeof(struct shash_desc) + CRYPTO_MINALIGN] __aligned(CRYPTO_MINALIGN);
	struct shash_desc *desc = (struct shash_desc *)buf;
	u16 crc = 0;

	if (static_key_false(&crct10dif_fallback) || !crct10dif_tfm)
		return crc_t10dif_generic(0, buffer, len);

	desc->tfm = crct10dif_tfm;
	desc->flags = 0;
	memcpy(shash_desc_ctx(desc), &crc, sizeof(crc));
	// The transform's update cannot fail; if one ever did, its answer would be garbage.
	if (WARN_ON_ONCE(crypto_shash_update(desc, buffer, (unsigned int)len)))
		return crc_t10dif_generic(0, buffer, len);
	memcpy(&crc, shash_desc_ctx(desc), sizeof(crc));
	return crc;
}

static int __init crc_t10dif_mod_init(void)
{
	struct crypto_shash *tfm = crypto_alloc_shash("crct10dif", 0, 0);

	// The on-stack descriptor of crc_t10dif holds no more state than this.
	if (!IS_ERR(tfm) && crypto_shash_descsize(tfm) > CRYPTO_MINALIGN) {
		crypto_free_shash(tfm);
		tfm = (struct crypto_shash *)ERR_PTR(-EINVAL);
	}
	if (IS_ERR(tfm)) {
		static_key_slow_inc(&crct10dif_fallback);
		tfm = NULL;
	}
	crct10dif_tfm = tfm;
	return 0;
}
module_init(crc_t10dif_mod_init);
