// "eseqiv": the generated IV is the encrypted sequence number chained from the salt, on both
// placements of the caller's IV buffer; a salt that cannot be drawn is reported and drawn again
// on the next call, never replaced by zeros.
#include <norvo/ktest.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/mutex.h>
#include <crypto/rng.h>
#include "geniv_fixture.h"

static const u8 plain[32] = "thirty-two bytes of plain text!";

// The salt the wrapper used: the generated IV decrypted, without the sequence-number block.
static void recover_salt(const u8 *giv, u64 seq, u8 *salt)
{
	geniv_block_decrypt(salt, giv);
	for (int i = 0; i < 8; i++)
		salt[15 - i] ^= (u8)(seq >> (8 * i));
}

static void both_placements(struct ktest *t)
{
	struct crypto_ablkcipher *tfm = crypto_alloc_ablkcipher("cbc(aes)", 0, 0);
	u8 *buf = (u8 *)kmalloc(64, GFP_KERNEL);
	u8 *giv = (u8 *)kmalloc(16, GFP_KERNEL);
	u8 salt1[16], salt2[16];
	static const u8 zero[16] = {};

	KTEST_ASSERT(t, !IS_ERR(tfm) && buf && giv);
	KTEST_EXPECT(t, crypto_ablkcipher_tfm(tfm)->__crt_alg->cra_flags & CRYPTO_F_GENIV);
	KTEST_ASSERT(t, crypto_ablkcipher_setkey(tfm, geniv_key, 16) == 0);

	// The IV buffer right in front of the data: used in place.
	memcpy(buf + 16, plain, 32);
	KTEST_ASSERT(t, geniv_encrypt(tfm, buf, 1, buf + 16, 32) == 0);
	recover_salt(buf, 1, salt1);
	KTEST_EXPECT(t, memcmp(salt1, zero, 16) != 0);
	KTEST_EXPECT_EQ(t, geniv_cbc_decrypt(buf, buf + 16, 32), 0);
	KTEST_EXPECT(t, memcmp(buf + 16, plain, 32) == 0);

	// The IV buffer elsewhere: the private block must carry the sequence number too.
	memcpy(buf, plain, 32);
	memset(giv, 0xee, 16);
	KTEST_ASSERT(t, geniv_encrypt(tfm, giv, 2, buf, 32) == 0);
	recover_salt(giv, 2, salt2);
	KTEST_EXPECT(t, memcmp(salt1, salt2, 16) == 0);
	KTEST_EXPECT_EQ(t, geniv_cbc_decrypt(giv, buf, 32), 0);
	KTEST_EXPECT(t, memcmp(buf, plain, 32) == 0);

	kfree(giv);
	kfree(buf);
	crypto_free_ablkcipher(tfm);
}

static int failrng_get(struct crypto_rng *tfm, u8 *rdata, unsigned int dlen)
{
	(void)tfm;
	(void)rdata;
	(void)dlen;
	return -EIO;
}

static int failrng_reset(struct crypto_rng *tfm, u8 *seed, unsigned int slen)
{
	(void)tfm;
	(void)seed;
	(void)slen;
	return 0;
}

static struct crypto_alg failrng_alg = {
	.cra_flags = CRYPTO_T_RNG,
	.cra_name = "ktest_failrng",
	.cra_driver_name = "ktest_failrng",
	.cra_type = &crypto_rng_type,
	.cra_u = { .rng = { .rng_make_random = failrng_get, .rng_reset = failrng_reset } },
};

static void rng_failure_reported(struct ktest *t)
{
	struct crypto_ablkcipher *tfm;
	struct crypto_rng *fail, *saved;
	u8 *buf = (u8 *)kmalloc(48, GFP_KERNEL);
	u8 salt[16];
	static const u8 zero[16] = {};

	KTEST_ASSERT(t, buf);
	KTEST_ASSERT(t, crypto_register_alg(&failrng_alg) == 0);
	fail = crypto_alloc_rng("ktest_failrng", 0, 0);
	KTEST_ASSERT(t, !IS_ERR(fail));
	tfm = crypto_alloc_ablkcipher("cbc(aes)", 0, 0);
	KTEST_ASSERT(t, !IS_ERR(tfm));
	KTEST_ASSERT(t, crypto_ablkcipher_setkey(tfm, geniv_key, 16) == 0);

	KTEST_ASSERT(t, crypto_get_default_rng() == 0);
	mutex_lock(&crypto_default_rng_lock);
	saved = crypto_default_rng;
	crypto_default_rng = fail;
	mutex_unlock(&crypto_default_rng_lock);

	// Twice: the first failure must not leave the transform seeded with zeros.
	KTEST_EXPECT_EQ(t, geniv_encrypt(tfm, buf, 1, buf + 16, 32), -EIO);
	KTEST_EXPECT_EQ(t, geniv_encrypt(tfm, buf, 1, buf + 16, 32), -EIO);

	mutex_lock(&crypto_default_rng_lock);
	crypto_default_rng = saved;
	mutex_unlock(&crypto_default_rng_lock);
	crypto_put_default_rng();

	memcpy(buf + 16, plain, 32);
	KTEST_EXPECT_EQ(t, geniv_encrypt(tfm, buf, 1, buf + 16, 32), 0);
	recover_salt(buf, 1, salt);
	KTEST_EXPECT(t, memcmp(salt, zero, 16) != 0);

	crypto_free_ablkcipher(tfm);
	crypto_free_rng(fail);
	KTEST_EXPECT_EQ(t, crypto_unregister_alg(&failrng_alg), 0);
	kfree(buf);
}

KTEST_SUITE(crypto_eseqiv, KTEST_CASE(both_placements), KTEST_CASE(rng_failure_reported));
