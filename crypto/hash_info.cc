// Digest algorithms by number: their crypto-API names and digest lengths. Constant.
#include <norvo/kernel.h>
#include <crypto/hash_info.h>

const char *const hash_algo_name[HASH_ALGO__LAST] = {
	/* HASH_ALGO_MD4 */ "md4",
	/* HASH_ALGO_MD5 */ "md5",
	/* HASH_ALGO_SHA1 */ "sha1",
	/* HASH_ALGO_RIPE_MD_160 */ "rmd160",
	/* HASH_ALGO_SHA256 */ "sha256",
	/* HASH_ALGO_SHA384 */ "sha384",
	/* HASH_ALGO_SHA512 */ "sha512",
	/* HASH_ALGO_SHA224 */ "sha224",
	/* HASH_ALGO_RIPE_MD_128 */ "rmd128",
	/* HASH_ALGO_RIPE_MD_256 */ "rmd256",
	/* HASH_ALGO_RIPE_MD_320 */ "rmd320",
	/* HASH_ALGO_WP_256 */ "wp256",
	/* HASH_ALGO_WP_384 */ "wp384",
	/* HASH_ALGO_WP_512 */ "wp512",
	/* HASH_ALGO_TGR_128 */ "tgr128",
	/* HASH_ALGO_TGR_160 */ "tgr160",
	/* HASH_ALGO_TGR_192 */ "tgr192",
};

const int hash_digest_size[HASH_ALGO__LAST] = {
	/* HASH_ALGO_MD4 */ 16,
	/* HASH_ALGO_MD5 */ 16,
	/* HASH_ALGO_SHA1 */ 20,
	/* HASH_ALGO_RIPE_MD_160 */ 20,
	/* HASH_ALGO_SHA256 */ 32,
	/* HASH_ALGO_SHA384 */ 48,
	/* HASH_ALGO_SHA512 */ 64,
	/* HASH_ALGO_SHA224 */ 28,
	/* HASH_ALGO_RIPE_MD_128 */ 16,
	/* HASH_ALGO_RIPE_MD_256 */ 32,
	/* HASH_ALGO_RIPE_MD_320 */ 40,
	/* HASH_ALGO_WP_256 */ 32,
	/* HASH_ALGO_WP_384 */ 48,
	/* HASH_ALGO_WP_512 */ 64,
	/* HASH_ALGO_TGR_128 */ 16,
	/* HASH_ALGO_TGR_160 */ 20,
	/* HASH_ALGO_TGR_192 */ 24,
};
