// "stdrng" and the default generator: bytes come from the kernel pool, the default is shared and
// counted, and a seed-size reset without a seed hands the algorithm pool bytes.
#include <norvo/ktest.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/mutex.h>
#include <crypto/rng.h>

// Runs three cases against the generator front end: the algorithm behind "stdrng", the counted
// default generator, and a reset that gives a seed length but no seed. The last case registers a
// small algorithm of its own, whose reset callback stores what it receives in seeded and
// seeded_len. Those two statics carry the result from the callback back to the case, which reads
// them after the reset.
static void stdrng_bytes(struct ktest *t)
{
	struct crypto_rng *rng = crypto_alloc_rng("stdrng", 0, 0);
	u8 a[32] = {}, b[32] = {};
	static const u8 zero[32] = {};

	KTEST_ASSERT(t, !IS_ERR(rng));
	KTEST_EXPECT(t, !strcmp(crypto_tfm_alg_driver_name(crypto_rng_tfm(rng)), "krng"));
	KTEST_EXPECT_EQ(t, crypto_rng_seedsize(rng), 0);
	KTEST_EXPECT_EQ(t, crypto_rng_reset(rng, NULL, 0), 0);
	KTEST_EXPECT_EQ(t, crypto_rng_get_bytes(rng, a, sizeof(a)), 0);
	KTEST_EXPECT_EQ(t, crypto_rng_get_bytes(rng, b, sizeof(b)), 0);
	// All three comparisons must report a difference: neither buffer may still be zero, and the
	// two reads may not repeat each other.
	KTEST_EXPECT(t, memcmp(a, zero, 32) && memcmp(b, zero, 32) && memcmp(a, b, 32));
	crypto_free_rng(rng);
}

static void default_refcount(struct ktest *t)
{
	struct crypto_rng *first;
	unsigned int before;

	mutex_lock(&crypto_default_rng_lock);
	// Other holders may exist, so later checks are relative to this count: a starting value of 3
	// must read 5 after two gets and 3 again after two puts.
	before = crypto_default_rng_refcnt;
	mutex_unlock(&crypto_default_rng_lock);

	KTEST_ASSERT(t, crypto_get_default_rng() == 0);
	first = crypto_default_rng;
	KTEST_EXPECT(t, first != NULL);
	KTEST_ASSERT(t, crypto_get_default_rng() == 0);
	KTEST_EXPECT(t, crypto_default_rng == first); // the second only counts
	KTEST_EXPECT_EQ(t, crypto_default_rng_refcnt, before + 2);
	crypto_put_default_rng();
	crypto_put_default_rng();
	KTEST_EXPECT_EQ(t, crypto_default_rng_refcnt, before);
	// Without other holders the last put destroys it.
	KTEST_EXPECT(t, before || crypto_default_rng == NULL);
}

// A generator with a 16-byte seed, recording what its reset got.
static u8 seeded[16];
static unsigned int seeded_len;

static int seedrng_get(struct crypto_rng *tfm, u8 *rdata, unsigned int dlen)
{
	(void)tfm;
	memset(rdata, 0, dlen);
	return 0;
}

// The length is recorded even when the seed is null or too long; the bound keeps the copy inside
// the 16-byte buffer.
static int seedrng_reset(struct crypto_rng *tfm, u8 *seed, unsigned int slen)
{
	(void)tfm;
	seeded_len = slen;
	if (seed && slen <= sizeof(seeded))
		memcpy(seeded, seed, slen);
	return 0;
}

static struct crypto_alg seedrng_alg = {
	.cra_flags = CRYPTO_T_RNG,
	.cra_name = "ktest_seedrng",
	.cra_driver_name = "ktest_seedrng",
	.cra_type = &crypto_rng_type,
	.cra_u = { .rng = { .rng_make_random = seedrng_get, .rng_reset = seedrng_reset,
			    .seedsize = 16 } },
};

static void reset_without_seed(struct ktest *t)
{
	static const u8 zero[16] = {};
	struct crypto_rng *rng;

	KTEST_ASSERT(t, crypto_register_alg(&seedrng_alg) == 0);
	rng = crypto_alloc_rng("ktest_seedrng", 0, 0);
	KTEST_ASSERT(t, !IS_ERR(rng));
	// Cleared first, so that nonzero bytes found afterwards must come from this reset.
	memset(seeded, 0, sizeof(seeded));
	KTEST_EXPECT_EQ(t, crypto_rng_reset(rng, NULL, 16), 0);
	KTEST_EXPECT_EQ(t, seeded_len, 16U);
	KTEST_EXPECT(t, memcmp(seeded, zero, 16) != 0);
	crypto_free_rng(rng);
	KTEST_EXPECT_EQ(t, crypto_unregister_alg(&seedrng_alg), 0);
}

KTEST_SUITE(crypto_rng, KTEST_CASE(stdrng_bytes), KTEST_CASE(default_refcount),
	    KTEST_CASE(reset_without_seed));
