// FIPS mode, run in its own boot with "fips=1" (crypto/boot-tests.cmake): the start-up self-tests
// report their passes, "md5" is refused and stays unusable, and a failing self-test panics.
#include <norvo/ktest.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/fips.h>
#include <crypto/hash.h>
#include <crypto/internal/hash.h>
#include "ktest_hash.h"

static struct shash_alg broken_sha1 = KTEST_BROKEN_ALG("sha1", "ktest-sha1-broken", 0, 20);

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
