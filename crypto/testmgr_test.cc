// The self-test manager: the built-in algorithms passed their known-answer tests at start-up,
// an implementation with a wrong result fails and stays unusable, FIPS mode refuses rows that are
// not allowed (without panicking) and reports passes, and the name rules of alg_test.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/string.h>
#include <norvo/fips.h>
#include <crypto/hash.h>
#include <crypto/internal/hash.h>
#include "internal.h"
#include "ktest_hash.h"

extern "C" int alg_find_test(const char *alg);

static const char *const built_in[] = {
	"md5-generic", "sha1-generic", "sha384-generic", "sha512-generic",
	"aes-generic", "crct10dif-generic", "krng",
};

static void boot_self_tests(struct ktest *t)
{
	struct ktest_log log;
	char line[160];
	int no_test_stdrng = 0;

	ktest_log_rewind(&log);
	while (ktest_log_next(&log, line, sizeof(line))) {
		KTEST_EXPECT_MSG(t, !strstr(line, "alg: ") || !strstr(line, "failed"), "boot: %s",
				 line);
		if (!strcmp(line, "alg: No test for stdrng (krng)"))
			no_test_stdrng++;
	}
	KTEST_EXPECT_EQ(t, no_test_stdrng, 1);

	// Only tested algorithms are found by ordinary lookups.
	for (const char *name : built_in)
		KTEST_EXPECT_MSG(t, crypto_has_alg(name, 0, 0), "%s is not usable", name);
	KTEST_EXPECT(t, crypto_has_alg("lzo", CRYPTO_T_COMPRESS, CRYPTO_F_TYPE_MASK));
}

// MD5 that answers the right length with the wrong bytes.
static struct shash_alg broken_md5 = KTEST_BROKEN_ALG("md5", "ktest-md5-broken", 1000, 16);

static void failing_vector(struct ktest *t)
{
	struct crypto_shash *tfm;
	struct ktest_log log;

	ktest_log_start(&log);
	KTEST_ASSERT(t, crypto_register_shash(&broken_md5) == 0);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "alg: hash: Test 1 failed for ktest-md5-broken"),
			1);
	// Never tested, so never found; "md5" still means the generic one despite the priority.
	KTEST_EXPECT(t, !(broken_md5.base.cra_flags & CRYPTO_F_TESTED));
	KTEST_EXPECT(t, !crypto_has_alg("ktest-md5-broken", 0, 0));
	tfm = crypto_alloc_shash("md5", 0, 0);
	KTEST_ASSERT(t, !IS_ERR(tfm));
	KTEST_EXPECT(t, !strcmp(crypto_tfm_alg_driver_name(crypto_shash_tfm(tfm)), "md5-generic"));
	crypto_free_shash(tfm);
	KTEST_EXPECT_EQ(t, crypto_unregister_shash(&broken_md5), 0);
}

static void fips_mode(struct ktest *t)
{
	struct ktest_log log;
	int saved = fips_enabled;

	ktest_log_start(&log);
	fips_enabled = 1;
	// Refused before any test runs: no panic, no pass line.
	KTEST_EXPECT_EQ(t, alg_test("md5-generic", "md5", CRYPTO_T_SHASH, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, alg_test("sha1-generic", "sha1", CRYPTO_T_SHASH, 0), 0);
	KTEST_EXPECT_EQ(t, alg_test("aes-generic", "aes", CRYPTO_T_CIPHER, 0), 0);
	fips_enabled = saved;
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "alg: self-tests for md5-generic"), 0);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "alg: self-tests for sha1-generic (sha1) passed"),
			1);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "alg: self-tests for aes-generic (aes) passed"),
			1);
	// Outside FIPS mode a pass is silent.
	KTEST_EXPECT_EQ(t, alg_test("sha1-generic", "sha1", CRYPTO_T_SHASH, 0), 0);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "alg: self-tests for sha1-generic (sha1) passed"),
			1);
}

struct lookup_case {
	const char *driver;
	const char *alg;
	u32 type;
	int ret;
	const char *log; // a line alg_test prints, or NULL
};

static const struct lookup_case lookup_cases[] = {
	{ "ktest-drv", "ktest-none", CRYPTO_T_SHASH, 0, "alg: No test for ktest-none (ktest-drv)" },
	// A cipher is tested through the "ecb(...)" row; 59 characters make that name too long.
	{ "ktest-drv", "a23456789a23456789a23456789a23456789a23456789a23456789a2345678",
	  CRYPTO_T_CIPHER, -ENAMETOOLONG, NULL },
	{ "ktest-drv", "ktest-cipher", CRYPTO_T_CIPHER, 0,
	  "alg: No test for ktest-cipher (ktest-drv)" },
	// The driver's row alone is found when the generic name has none.
	{ "crct10dif-generic", "crct10dif", CRYPTO_T_SHASH, 0, NULL },
	{ "aes-generic", "aes", CRYPTO_T_CIPHER, 0, NULL },
};

static void lookup_rules(struct ktest *t)
{
	for (const struct lookup_case &c : lookup_cases) {
		struct ktest_log log;

		ktest_log_start(&log);
		KTEST_EXPECT_MSG(t, alg_test(c.driver, c.alg, c.type, 0) == c.ret, "%s (%s)", c.alg,
				 c.driver);
		if (c.log)
			KTEST_EXPECT_MSG(t, ktest_log_count_from(&log, c.log) == 1, "%s", c.log);
		else
			KTEST_EXPECT_MSG(t, ktest_log_count_from(&log, "alg: ") == 0, "%s logged",
					 c.alg);
	}

	// The table is sorted byte-wise: bisection finds its first and last rows and the built-in
	// ones, and nothing else.
	static const char *const rows[] = { "__cbc-cast5-avx", "cbc(aes)", "crct10dif", "ecb(aes)",
					    "lzo", "md5", "sha1", "sha384", "sha512", "zlib" };
	for (const char *name : rows)
		KTEST_EXPECT_MSG(t, alg_find_test(name) >= 0, "%s has no row", name);
	KTEST_EXPECT_EQ(t, alg_find_test("aes"), -1);
	KTEST_EXPECT_EQ(t, alg_find_test("stdrng"), -1);
	KTEST_EXPECT_EQ(t, alg_find_test("zzz"), -1);
}

KTEST_SUITE(crypto_testmgr, KTEST_CASE(boot_self_tests), KTEST_CASE(failing_vector),
	    KTEST_CASE(fips_mode), KTEST_CASE(lookup_rules));
