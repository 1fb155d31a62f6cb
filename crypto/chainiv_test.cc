// "chainiv": each generated IV is the chaining value the previous encryption left, so that
// consecutive one-block encryptions form one CBC chain.
#include <norvo/ktest.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include "geniv_fixture.h"

static void chained_ivs(struct ktest *t)
{
	struct crypto_ablkcipher *tfm = crypto_alloc_ablkcipher("chainiv(cbc(aes))", 0, 0);
	u8 block1[16] = "first block....", block2[16] = "second block...";
	u8 giv1[16], giv2[16], c1[16];

	KTEST_ASSERT(t, !IS_ERR(tfm));
	KTEST_EXPECT_EQ(t, crypto_tfm_alg_type(crypto_ablkcipher_tfm(tfm)), CRYPTO_T_GIVCIPHER);
	KTEST_ASSERT(t, crypto_ablkcipher_setkey(tfm, geniv_key, 16) == 0);

	KTEST_ASSERT(t, geniv_encrypt(tfm, giv1, 0, block1, 16) == 0);
	memcpy(c1, block1, 16);
	KTEST_ASSERT(t, geniv_encrypt(tfm, giv2, 0, block2, 16) == 0);
	KTEST_EXPECT(t, memcmp(giv2, c1, 16) == 0);

	KTEST_EXPECT_EQ(t, geniv_cbc_decrypt(giv1, block1, 16), 0);
	KTEST_EXPECT(t, !memcmp(block1, "first block....", 16));
	KTEST_EXPECT_EQ(t, geniv_cbc_decrypt(giv2, block2, 16), 0);
	KTEST_EXPECT(t, !memcmp(block2, "second block...", 16));
	crypto_free_ablkcipher(tfm);
}

KTEST_SUITE(crypto_chainiv, KTEST_CASE(chained_ivs));
