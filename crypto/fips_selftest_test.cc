// FIPS mode, run in its own boot with "fips=1" (crypto/boot-tests.cmake): the start-up self-tests
// report their passes, "md5" is refused and stays unusable, and a failing self-test panics.
#include <norvo/ktest.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/fips.h>
#include <crypto/hash.h>
#include <crypto/internal/hash.h>

static int broken_init(struct shash_desc *desc)
{
	(void)desc;
	return 0;
}

static int broken_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	(void)desc;
	(void)data;
	(void)len;
	return 0;
}

static int broken_final(struct shash_desc *desc, u8 *out)
{
	(void)desc;
	memset(out, 0x42, 20);
	return 0;
}

static struct shash_alg broken_sha1 = {
	.init = broken_init,
	.update = broken_update,
	.final = broken_final,
	.descsize = 4,
	.digestsize = 20,
	.base = {
		.cra_flags = CRYPTO_T_SHASH,
		.cra_blocksize = 64,
		.cra_name = "sha1",
		.cra_driver_name = "ktest-sha1-broken",
	},
};

static void failure_panics(struct ktest *t)
{
	KTEST_ASSERT(t, fips_enabled);
	if (!crypto_has_alg("md5", 0, 0))
		pr_info("ktest: md5 is not usable in fips mode\n");
	KTEST_EXPECT(t, crypto_has_alg("sha1", 0, 0));
	// The test thread panics; registration does not come back.
	crypto_register_shash(&broken_sha1);
	KTEST_EXPECT_MSG(t, false, "a failed self-test in fips mode did not panic");
}

KTEST_SUITE(crash_fips_selftest, KTEST_CASE(failure_panics));
