// The self-test manager: a constant table of algorithm names, sorted byte-wise, each with a test
// procedure, whether FIPS mode allows it and its known-answer vectors. alg_test runs the rows
// that match a newly registered algorithm against that exact implementation (by driver name).
//
// The only shared state is the once-only order check of the table (alg_test_descs_checked); each
// test allocates and frees its own transforms and buffers, so tests run concurrently.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/gfp.h>
#include <norvo/mm.h>
#include <norvo/bug.h>
#include <norvo/panic.h>
#include <norvo/printk.h>
#include <norvo/hexdump.h>
#include <norvo/completion.h>
#include <norvo/scatterlist.h>
#include <norvo/fips.h>
#include <norvo/atomic.h>
#include <crypto/hash.h>
#include <crypto/skcipher.h>
#include <crypto/aead.h>
#include <crypto/rng.h>
#include <crypto/compress.h>
#include "internal.h"
#include "testmgr.h"

// Buffer sets are this many pages, so that chunks can be spread over page boundaries.
extern "C" int alg_find_test(const char *alg);

#define XBUFSIZE 8

// Where chunk k of a scattered test is placed inside its buffer set.
static const unsigned int IDX[8] = { 32, 32400, 1, 8193, 22222, 17101, 27333, 3000 };

#define ENCRYPT 1
#define DECRYPT 0

struct tcrypt_result {
	struct completion completion;
	int err;
};

struct aead_test_suite {
	struct {
		const struct aead_testvec *vecs;
		unsigned int count;
	} enc, dec;
};

struct cipher_test_suite {
	struct {
		const struct cipher_testvec *vecs;
		unsigned int count;
	} enc, dec;
};

struct comp_test_suite {
	struct {
		const struct comp_testvec *vecs;
		unsigned int count;
	} comp, decomp;
};

struct hash_test_suite {
	const struct hash_testvec *vecs;
	unsigned int count;
};

struct cprng_test_suite {
	const struct cprng_testvec *vecs;
	unsigned int count;
};

struct drbg_test_suite {
	const struct drbg_testvec *vecs;
	unsigned int count;
};

struct alg_test_desc {
	const char *alg;
	int (*test)(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask);
	int fips_allowed;
	union {
		struct aead_test_suite aead;
		struct cipher_test_suite cipher;
		struct comp_test_suite comp;
		struct comp_test_suite pcomp;
		struct hash_test_suite hash;
		struct cprng_test_suite cprng;
		struct drbg_test_suite drbg;
	} suite;
};

// A mismatching result: offset-prefixed rows of 16 two-digit groups, no level, no text column.
static void hexdump(const void *buf, unsigned int len)
{
	print_hex_dump("", "", DUMP_PREFIX_OFFSET, 16, 1, buf, len, false);
}

static void tcrypt_complete(struct crypto_async_request *req, int err)
{
	struct tcrypt_result *res = (struct tcrypt_result *)req->data;

	if (err == -EINPROGRESS)
		return;

	res->err = err;
	complete(&res->completion);
}

static int testmgr_alloc_buf(char *buf[XBUFSIZE])
{
	int i;

	for (i = 0; i < XBUFSIZE; i++) {
		buf[i] = (char *)__get_free_page(GFP_KERNEL);
		if (!buf[i])
			goto err_free_buf;
	}
	return 0;

err_free_buf:
	while (i-- > 0)
		free_page((unsigned long)buf[i]);
	return -ENOMEM;
}

static void testmgr_free_buf(char *buf[XBUFSIZE])
{
	for (int i = 0; i < XBUFSIZE; i++)
		free_page((unsigned long)buf[i]);
}

// An operation that went asynchronous is waited for; its stored result is the answer.
static int wait_async_op(struct tcrypt_result *tr, int ret)
{
	if (ret == -EINPROGRESS || ret == -EBUSY) {
		wait_for_completion(&tr->completion);
		reinit_completion(&tr->completion);
		ret = tr->err;
	}
	return ret;
}

// ---- Hashes ----

static int __test_hash(struct crypto_ahash *tfm, const struct hash_testvec *template_,
		       unsigned int tcount, bool use_digest, const int align_offset)
{
	const char *algo = crypto_tfm_alg_driver_name(crypto_ahash_tfm(tfm));
	unsigned int i, j, k, temp;
	struct scatterlist sg[8];
	char *result;
	char *key;
	struct ahash_request *req;
	struct tcrypt_result tresult;
	void *hash_buff;
	char *xbuf[XBUFSIZE];
	int ret = -ENOMEM;

	result = (char *)kmalloc(MAX_DIGEST_SIZE, GFP_KERNEL);
	if (!result)
		return ret;
	key = (char *)kmalloc(MAX_KEYLEN, GFP_KERNEL);
	if (!key)
		goto out_nobuf;
	if (testmgr_alloc_buf(xbuf))
		goto out_nobuf;

	init_completion(&tresult.completion);

	req = ahash_request_alloc(tfm, GFP_KERNEL);
	if (!req) {
		pr_err("alg: hash: Failed to allocate request for %s\n", algo);
		goto out_noreq;
	}
	ahash_request_set_callback(req, CRYPTO_TFM_MAY_BACKLOG, tcrypt_complete, &tresult);

	j = 0;
	for (i = 0; i < tcount; i++) {
		if (template_[i].np)
			continue;

		ret = -EINVAL;
		if (WARN_ON((unsigned long)align_offset + template_[i].psize > PAGE_SIZE))
			goto out;

		j++;
		memset(result, 0, MAX_DIGEST_SIZE);

		hash_buff = xbuf[0];
		hash_buff = (char *)hash_buff + align_offset;

		memcpy(hash_buff, template_[i].plaintext, template_[i].psize);
		sg_init_one(&sg[0], hash_buff, template_[i].psize);

		if (template_[i].ksize) {
			crypto_ahash_clear_flags(tfm, ~0U);
			if (template_[i].ksize > MAX_KEYLEN) {
				pr_err("alg: hash: setkey failed on test %d for %s: key size %d > %d\n",
				       j, algo, template_[i].ksize, MAX_KEYLEN);
				ret = -EINVAL;
				goto out;
			}
			memcpy(key, template_[i].key, template_[i].ksize);
			ret = crypto_ahash_setkey(tfm, (const u8 *)key, template_[i].ksize);
			if (ret) {
				pr_err("alg: hash: setkey failed on test %d for %s: ret=%d\n", j, algo,
				       -ret);
				goto out;
			}
		}

		ahash_request_set_crypt(req, sg, (u8 *)result, template_[i].psize);
		if (use_digest) {
			ret = wait_async_op(&tresult, crypto_ahash_digest(req));
			if (ret) {
				pr_err("alg: hash: digest failed on test %d for %s: ret=%d\n", j, algo,
				       -ret);
				goto out;
			}
		} else {
			ret = wait_async_op(&tresult, crypto_ahash_init(req));
			if (ret) {
				pr_err("alt: hash: init failed on test %d for %s: ret=%d\n", j, algo,
				       -ret);
				goto out;
			}
			ret = wait_async_op(&tresult, crypto_ahash_update(req));
			if (ret) {
				pr_err("alt: hash: update failed on test %d for %s: ret=%d\n", j, algo,
				       -ret);
				goto out;
			}
			ret = wait_async_op(&tresult, crypto_ahash_final(req));
			if (ret) {
				pr_err("alt: hash: final failed on test %d for %s: ret=%d\n", j, algo,
				       -ret);
				goto out;
			}
		}

		if (memcmp(result, template_[i].digest, crypto_ahash_digestsize(tfm))) {
			pr_err("alg: hash: Test %d failed for %s\n", j, algo);
			hexdump(result, crypto_ahash_digestsize(tfm));
			ret = -EINVAL;
			goto out;
		}
	}

	j = 0;
	for (i = 0; i < tcount; i++) {
		// Chunked vectors run only in the aligned pass.
		if (align_offset != 0)
			break;

		if (!template_[i].np)
			continue;

		j++;
		memset(result, 0, MAX_DIGEST_SIZE);

		temp = 0;
		sg_init_table(sg, template_[i].np);
		ret = -EINVAL;
		for (k = 0; k < template_[i].np; k++) {
			if (WARN_ON(offset_in_page(IDX[k]) + template_[i].tap[k] > PAGE_SIZE))
				goto out;
			sg_set_buf(&sg[k],
				   memcpy(xbuf[IDX[k] >> PAGE_SHIFT] + offset_in_page(IDX[k]),
					  template_[i].plaintext + temp, template_[i].tap[k]),
				   template_[i].tap[k]);
			temp += template_[i].tap[k];
		}

		if (template_[i].ksize) {
			if (template_[i].ksize > MAX_KEYLEN) {
				pr_err("alg: hash: setkey failed on test %d for %s: key size %d > %d\n",
				       j, algo, template_[i].ksize, MAX_KEYLEN);
				ret = -EINVAL;
				goto out;
			}
			crypto_ahash_clear_flags(tfm, ~0U);
			memcpy(key, template_[i].key, template_[i].ksize);
			ret = crypto_ahash_setkey(tfm, (const u8 *)key, template_[i].ksize);
			if (ret) {
				pr_err("alg: hash: setkey failed on chunking test %d for %s: ret=%d\n",
				       j, algo, -ret);
				goto out;
			}
		}

		ahash_request_set_crypt(req, sg, (u8 *)result, template_[i].psize);
		ret = wait_async_op(&tresult, crypto_ahash_digest(req));
		if (ret) {
			pr_err("alg: hash: digest failed on chunking test %d for %s: ret=%d\n", j, algo,
			       -ret);
			goto out;
		}

		if (memcmp(result, template_[i].digest, crypto_ahash_digestsize(tfm))) {
			pr_err("alg: hash: Chunking test %d failed for %s\n", j, algo);
			hexdump(result, crypto_ahash_digestsize(tfm));
			ret = -EINVAL;
			goto out;
		}
	}

	ret = 0;

out:
	ahash_request_free(req);
out_noreq:
	testmgr_free_buf(xbuf);
out_nobuf:
	kzfree(key);
	kzfree(result);
	return ret;
}

static int test_hash(struct crypto_ahash *tfm, const struct hash_testvec *template_,
		     unsigned int tcount, bool use_digest)
{
	unsigned int alignmask;
	int ret;

	ret = __test_hash(tfm, template_, tcount, use_digest, 0);
	if (ret)
		return ret;

	// The data also at an odd address, and just past what the algorithm asks for.
	ret = __test_hash(tfm, template_, tcount, use_digest, 1);
	if (ret)
		return ret;

	alignmask = crypto_tfm_alg_alignmask(crypto_ahash_tfm(tfm));
	if (alignmask) {
		ret = __test_hash(tfm, template_, tcount, use_digest, (int)alignmask + 1);
		if (ret)
			return ret;
	}
	return 0;
}

static int alg_test_hash(const struct alg_test_desc *desc, const char *driver, u32 type,
			 u32 mask)
{
	struct crypto_ahash *tfm;
	int err;

	tfm = crypto_alloc_ahash(driver, type | CRYPTO_F_INTERNAL, mask);
	if (IS_ERR(tfm)) {
		pr_err("alg: hash: Failed to load transform for %s: %ld\n", driver, PTR_ERR(tfm));
		return (int)PTR_ERR(tfm);
	}

	err = test_hash(tfm, desc->suite.hash.vecs, desc->suite.hash.count, true);
	if (!err)
		err = test_hash(tfm, desc->suite.hash.vecs, desc->suite.hash.count, false);

	crypto_free_ahash(tfm);
	return err;
}

static int alg_test_crc32c(const struct alg_test_desc *desc, const char *driver, u32 type,
			   u32 mask)
{
	struct crypto_shash *tfm;
	u32 val;
	int err;

	err = alg_test_hash(desc, driver, type, mask);
	if (err)
		goto out;

	tfm = crypto_alloc_shash(driver, type | CRYPTO_F_INTERNAL, mask);
	if (IS_ERR(tfm)) {
		pr_err("alg: crc32c: Failed to load transform for %s: %ld\n", driver,
		       PTR_ERR(tfm));
		err = (int)PTR_ERR(tfm);
		goto out;
	}

	do {
		struct shash_desc *shash;
		u32 *ctx;

		shash = (struct shash_desc *)kzalloc(sizeof(*shash) + crypto_shash_descsize(tfm),
						     GFP_KERNEL);
		if (!shash) {
			err = -ENOMEM;
			break;
		}
		shash->tfm = tfm;
		shash->flags = 0;

		// The state is the running CRC itself; final must hand out its complement.
		ctx = (u32 *)shash_desc_ctx(shash);
		*ctx = 0xf3b92a1cU;
		err = crypto_shash_final(shash, (u8 *)&val);
		kzfree(shash);
		if (err) {
			pr_err("alg: crc32c: Operation failed for %s: %d\n", driver, err);
			break;
		}

		if (val != ~0xf3b92a1cU) {
			pr_err("alg: crc32c: Test failed for %s: %d\n", driver, val);
			err = -EINVAL;
		}
	} while (0);

	crypto_free_shash(tfm);

out:
	return err;
}

// ---- Single-block ciphers ----

static int test_cipher(struct crypto_tfm *tfm, int enc, const struct cipher_testvec *template_,
		       unsigned int tcount)
{
	const char *algo = crypto_tfm_alg_driver_name(tfm);
	unsigned int i, j, k;
	char *q;
	const char *e;
	void *data;
	char *xbuf[XBUFSIZE];
	int ret = -ENOMEM;

	if (testmgr_alloc_buf(xbuf))
		goto out_nobuf;

	e = enc == ENCRYPT ? "encryption" : "decryption";

	j = 0;
	for (i = 0; i < tcount; i++) {
		if (template_[i].np)
			continue;

		j++;

		ret = -EINVAL;
		if (WARN_ON(template_[i].ilen > PAGE_SIZE))
			goto out;

		data = xbuf[0];
		memcpy(data, template_[i].input, template_[i].ilen);

		crypto_tfm_clear_flags(tfm, ~0U);
		if (template_[i].wk)
			crypto_tfm_set_flags(tfm, CRYPTO_TFM_WEAK_KEY_OK);

		ret = tfm->crt_u.cipher.cit_setkey(tfm, (const u8 *)template_[i].key,
						   template_[i].klen);
		if ((ret == 0) == (bool)template_[i].fail) {
			pr_err("alg: cipher: setkey failed on test %d for %s: flags=%x\n", j, algo,
			       crypto_tfm_get_flags(tfm));
			if (!ret)
				ret = -EINVAL;
			goto out;
		} else if (ret) {
			continue;
		}

		for (k = 0; k < template_[i].ilen; k += crypto_tfm_alg_blocksize(tfm)) {
			if (enc)
				tfm->crt_u.cipher.cit_encrypt_one(tfm, (u8 *)data + k,
								  (const u8 *)data + k);
			else
				tfm->crt_u.cipher.cit_decrypt_one(tfm, (u8 *)data + k,
								  (const u8 *)data + k);
		}

		q = (char *)data;
		if (memcmp(q, template_[i].result, template_[i].rlen)) {
			pr_err("alg: cipher: Test %d failed on %s for %s\n", j, e, algo);
			hexdump(q, template_[i].rlen);
			ret = -EINVAL;
			goto out;
		}
	}

	ret = 0;

out:
	testmgr_free_buf(xbuf);
out_nobuf:
	return ret;
}

static int alg_test_cipher(const struct alg_test_desc *desc, const char *driver, u32 type,
			   u32 mask)
{
	struct crypto_tfm *tfm;
	int err = 0;

	tfm = crypto_alloc_base(driver, type | CRYPTO_F_INTERNAL, mask);
	if (IS_ERR(tfm)) {
		pr_err("alg: cipher: Failed to load transform for %s: %ld\n", driver,
		       PTR_ERR(tfm));
		return (int)PTR_ERR(tfm);
	}

	if (desc->suite.cipher.enc.vecs) {
		err = test_cipher(tfm, ENCRYPT, desc->suite.cipher.enc.vecs,
				  desc->suite.cipher.enc.count);
		if (err)
			goto out;
	}

	if (desc->suite.cipher.dec.vecs)
		err = test_cipher(tfm, DECRYPT, desc->suite.cipher.dec.vecs,
				  desc->suite.cipher.dec.count);

out:
	crypto_free_tfm(tfm);
	return err;
}

// ---- Block-cipher modes ----

static int __test_skcipher(struct crypto_ablkcipher *tfm, int enc,
			   const struct cipher_testvec *template_, unsigned int tcount,
			   const bool diff_dst, const int align_offset)
{
	const char *algo = crypto_tfm_alg_driver_name(crypto_ablkcipher_tfm(tfm));
	unsigned int i, j, k, n, temp;
	char *q;
	struct ablkcipher_request *req;
	struct scatterlist sg[8];
	struct scatterlist sgout[8];
	const char *e, *d;
	struct tcrypt_result result;
	void *data;
	char iv[MAX_IVLEN];
	char *xbuf[XBUFSIZE];
	char *xoutbuf[XBUFSIZE];
	int ret = -ENOMEM;

	if (testmgr_alloc_buf(xbuf))
		goto out_nobuf;

	if (diff_dst && testmgr_alloc_buf(xoutbuf))
		goto out_nooutbuf;

	d = diff_dst ? "-ddst" : "";
	e = enc == ENCRYPT ? "encryption" : "decryption";

	init_completion(&result.completion);

	req = ablkcipher_request_alloc(tfm, GFP_KERNEL);
	if (!req) {
		pr_err("alg: skcipher%s: Failed to allocate request for %s\n", d, algo);
		goto out;
	}

	ablkcipher_request_set_callback(req, CRYPTO_TFM_MAY_BACKLOG, tcrypt_complete, &result);

	j = 0;
	for (i = 0; i < tcount; i++) {
		if (template_[i].np && !template_[i].also_non_np)
			continue;

		if (template_[i].iv)
			memcpy(iv, template_[i].iv, MAX_IVLEN < crypto_ablkcipher_ivsize(tfm) ?
							    MAX_IVLEN :
							    crypto_ablkcipher_ivsize(tfm));
		else
			memset(iv, 0, MAX_IVLEN);

		j++;
		ret = -EINVAL;
		if (WARN_ON((unsigned long)align_offset + template_[i].ilen > PAGE_SIZE))
			goto out;

		data = xbuf[0];
		data = (char *)data + align_offset;
		memcpy(data, template_[i].input, template_[i].ilen);

		crypto_ablkcipher_clear_flags(tfm, ~0U);
		if (template_[i].wk)
			crypto_ablkcipher_set_flags(tfm, CRYPTO_TFM_WEAK_KEY_OK);

		ret = crypto_ablkcipher_setkey(tfm, (const u8 *)template_[i].key, template_[i].klen);
		if ((ret == 0) == (bool)template_[i].fail) {
			pr_err("alg: skcipher%s: setkey failed on test %d for %s: flags=%x\n", d, j,
			       algo, crypto_ablkcipher_get_flags(tfm));
			if (!ret)
				ret = -EINVAL;
			goto out;
		} else if (ret) {
			continue;
		}

		sg_init_one(&sg[0], data, template_[i].ilen);
		if (diff_dst) {
			data = xoutbuf[0];
			data = (char *)data + align_offset;
			sg_init_one(&sgout[0], data, template_[i].ilen);
		}

		ablkcipher_request_set_crypt(req, sg, diff_dst ? sgout : sg, template_[i].ilen, iv);
		ret = wait_async_op(&result, enc ? crypto_ablkcipher_encrypt(req) :
						   crypto_ablkcipher_decrypt(req));
		if (ret) {
			pr_err("alg: skcipher%s: %s failed on test %d for %s: ret=%d\n", d, e, j,
			       algo, -ret);
			goto out;
		}

		q = (char *)data;
		if (memcmp(q, template_[i].result, template_[i].rlen)) {
			pr_err("alg: skcipher%s: Test %d failed on %s for %s\n", d, j, e, algo);
			hexdump(q, template_[i].rlen);
			ret = -EINVAL;
			goto out;
		}
	}

	j = 0;
	for (i = 0; i < tcount; i++) {
		// Chunked vectors run only in the aligned pass.
		if (align_offset != 0)
			break;

		if (!template_[i].np)
			continue;

		if (template_[i].iv)
			memcpy(iv, template_[i].iv, MAX_IVLEN < crypto_ablkcipher_ivsize(tfm) ?
							    MAX_IVLEN :
							    crypto_ablkcipher_ivsize(tfm));
		else
			memset(iv, 0, MAX_IVLEN);

		j++;
		crypto_ablkcipher_clear_flags(tfm, ~0U);
		if (template_[i].wk)
			crypto_ablkcipher_set_flags(tfm, CRYPTO_TFM_WEAK_KEY_OK);

		ret = crypto_ablkcipher_setkey(tfm, (const u8 *)template_[i].key, template_[i].klen);
		if ((ret == 0) == (bool)template_[i].fail) {
			pr_err("alg: skcipher%s: setkey failed on chunk test %d for %s: flags=%x\n",
			       d, j, algo, crypto_ablkcipher_get_flags(tfm));
			if (!ret)
				ret = -EINVAL;
			goto out;
		} else if (ret) {
			continue;
		}

		temp = 0;
		ret = -EINVAL;
		sg_init_table(sg, template_[i].np);
		if (diff_dst)
			sg_init_table(sgout, template_[i].np);
		for (k = 0; k < (unsigned int)template_[i].np; k++) {
			if (WARN_ON(offset_in_page(IDX[k]) + template_[i].tap[k] > PAGE_SIZE))
				goto out;

			q = xbuf[IDX[k] >> PAGE_SHIFT] + offset_in_page(IDX[k]);
			memcpy(q, template_[i].input + temp, template_[i].tap[k]);

			// A zero guard byte after each chunk shows writes past its end.
			if (offset_in_page(q) + template_[i].tap[k] < PAGE_SIZE)
				q[template_[i].tap[k]] = 0;

			sg_set_buf(&sg[k], q, template_[i].tap[k]);
			if (diff_dst) {
				q = xoutbuf[IDX[k] >> PAGE_SHIFT] + offset_in_page(IDX[k]);

				sg_set_buf(&sgout[k], q, template_[i].tap[k]);

				memset(q, 0, template_[i].tap[k]);
				if (offset_in_page(q) + template_[i].tap[k] < PAGE_SIZE)
					q[template_[i].tap[k]] = 0;
			}

			temp += template_[i].tap[k];
		}

		ablkcipher_request_set_crypt(req, sg, diff_dst ? sgout : sg, template_[i].ilen, iv);

		ret = wait_async_op(&result, enc ? crypto_ablkcipher_encrypt(req) :
						   crypto_ablkcipher_decrypt(req));
		if (ret) {
			pr_err("alg: skcipher%s: %s failed on chunk test %d for %s: ret=%d\n", d, e,
			       j, algo, -ret);
			goto out;
		}

		temp = 0;
		ret = -EINVAL;
		for (k = 0; k < (unsigned int)template_[i].np; k++) {
			if (diff_dst)
				q = xoutbuf[IDX[k] >> PAGE_SHIFT] + offset_in_page(IDX[k]);
			else
				q = xbuf[IDX[k] >> PAGE_SHIFT] + offset_in_page(IDX[k]);

			if (memcmp(q, template_[i].result + temp, template_[i].tap[k])) {
				pr_err("alg: skcipher%s: Chunk test %d failed on %s at page %u for %s\n",
				       d, j, e, k, algo);
				hexdump(q, template_[i].tap[k]);
				goto out;
			}

			q += template_[i].tap[k];
			for (n = 0; offset_in_page(q + n) && q[n]; n++)
				;
			if (n) {
				pr_err("alg: skcipher%s: Result buffer corruption in chunk test %d on %s at page %u for %s: %u bytes:\n",
				       d, j, e, k, algo, n);
				hexdump(q, n);
				goto out;
			}
			temp += template_[i].tap[k];
		}
	}

	ret = 0;

out:
	ablkcipher_request_free(req);
	if (diff_dst)
		testmgr_free_buf(xoutbuf);
out_nooutbuf:
	testmgr_free_buf(xbuf);
out_nobuf:
	return ret;
}

static int test_skcipher(struct crypto_ablkcipher *tfm, int enc,
			 const struct cipher_testvec *template_, unsigned int tcount)
{
	unsigned int alignmask;
	int ret;

	ret = __test_skcipher(tfm, enc, template_, tcount, false, 0);
	if (ret)
		return ret;

	ret = __test_skcipher(tfm, enc, template_, tcount, true, 0);
	if (ret)
		return ret;

	ret = __test_skcipher(tfm, enc, template_, tcount, true, 1);
	if (ret)
		return ret;

	alignmask = crypto_tfm_alg_alignmask(crypto_ablkcipher_tfm(tfm));
	if (alignmask) {
		ret = __test_skcipher(tfm, enc, template_, tcount, true, (int)alignmask + 1);
		if (ret)
			return ret;
	}
	return 0;
}

static int alg_test_skcipher(const struct alg_test_desc *desc, const char *driver, u32 type,
			     u32 mask)
{
	struct crypto_ablkcipher *tfm;
	int err = 0;

	tfm = crypto_alloc_ablkcipher(driver, type | CRYPTO_F_INTERNAL, mask);
	if (IS_ERR(tfm)) {
		pr_err("alg: skcipher: Failed to load transform for %s: %ld\n", driver,
		       PTR_ERR(tfm));
		return (int)PTR_ERR(tfm);
	}

	if (desc->suite.cipher.enc.vecs) {
		err = test_skcipher(tfm, ENCRYPT, desc->suite.cipher.enc.vecs,
				    desc->suite.cipher.enc.count);
		if (err)
			goto out;
	}

	if (desc->suite.cipher.dec.vecs)
		err = test_skcipher(tfm, DECRYPT, desc->suite.cipher.dec.vecs,
				    desc->suite.cipher.dec.count);

out:
	crypto_free_ablkcipher(tfm);
	return err;
}

// ---- AEADs ----

static int __test_aead(struct crypto_aead *tfm, int enc, const struct aead_testvec *template_,
		       unsigned int tcount, const bool diff_dst, const int align_offset)
{
	const char *algo = crypto_tfm_alg_driver_name(crypto_aead_tfm(tfm));
	unsigned int i, j, authsize;
	char *q, *key, *iv;
	struct aead_request *req;
	struct scatterlist sg[2], sgout[2], asg[1];
	const char *e, *d;
	struct tcrypt_result result;
	void *input, *output, *assoc;
	char *xbuf[XBUFSIZE], *xoutbuf[XBUFSIZE], *axbuf[XBUFSIZE];
	int ret = -ENOMEM;

	iv = (char *)kzalloc(MAX_IVLEN, GFP_KERNEL);
	if (!iv)
		return ret;
	key = (char *)kmalloc(MAX_KEYLEN, GFP_KERNEL);
	if (!key)
		goto out_noxbuf;
	if (testmgr_alloc_buf(xbuf))
		goto out_noxbuf;
	if (testmgr_alloc_buf(axbuf))
		goto out_noaxbuf;
	if (diff_dst && testmgr_alloc_buf(xoutbuf))
		goto out_nooutbuf;

	d = diff_dst ? "-ddst" : "";
	e = enc == ENCRYPT ? "encryption" : "decryption";

	init_completion(&result.completion);

	req = aead_request_alloc(tfm, GFP_KERNEL);
	if (!req) {
		pr_err("alg: aead%s: Failed to allocate request for %s\n", d, algo);
		goto out;
	}
	aead_request_set_callback(req, CRYPTO_TFM_MAY_BACKLOG, tcrypt_complete, &result);

	j = 0;
	for (i = 0; i < tcount; i++) {
		// Chunked AEAD vectors are not run here: no row of this table carries one. A row
		// that gains one needs the chunked pass first.
		if (template_[i].np)
			continue;

		j++;
		if (template_[i].iv)
			memcpy(iv, template_[i].iv, MAX_IVLEN);
		else
			memset(iv, 0, MAX_IVLEN);

		ret = -EINVAL;
		if (WARN_ON((unsigned long)align_offset + template_[i].ilen > PAGE_SIZE))
			goto out;
		if (WARN_ON(template_[i].alen > PAGE_SIZE))
			goto out;

		input = xbuf[0] + align_offset;
		assoc = axbuf[0];
		memcpy(input, template_[i].input, template_[i].ilen);
		memcpy(assoc, template_[i].assoc, template_[i].alen);

		crypto_aead_clear_flags(tfm, ~0U);
		if (template_[i].wk)
			crypto_aead_set_flags(tfm, CRYPTO_TFM_WEAK_KEY_OK);

		if (template_[i].klen > MAX_KEYLEN) {
			pr_err("alg: aead%s: setkey failed on test %d for %s: key size %d > %d\n", d,
			       j, algo, template_[i].klen, MAX_KEYLEN);
			ret = -EINVAL;
			goto out;
		}
		memcpy(key, template_[i].key, template_[i].klen);

		ret = crypto_aead_setkey(tfm, (const u8 *)key, template_[i].klen);
		if ((ret == 0) == (bool)template_[i].fail) {
			pr_err("alg: aead%s: setkey failed on test %d for %s: flags=%x\n", d, j, algo,
			       crypto_aead_get_flags(tfm));
			if (!ret)
				ret = -EINVAL;
			goto out;
		} else if (ret) {
			continue;
		}

		authsize = (unsigned int)abs((int)template_[i].rlen - (int)template_[i].ilen);
		ret = crypto_aead_setauthsize(tfm, authsize);
		if (ret) {
			pr_err("alg: aead%s: Failed to set authsize to %u on test %d for %s\n", d,
			       authsize, j, algo);
			goto out;
		}

		sg_init_one(&sg[0], input, template_[i].ilen + (enc ? authsize : 0));
		output = input;
		if (diff_dst) {
			output = xoutbuf[0] + align_offset;
			sg_init_one(&sgout[0], output, template_[i].ilen + (enc ? authsize : 0));
		}
		sg_init_one(&asg[0], assoc, template_[i].alen);

		aead_request_set_crypt(req, sg, diff_dst ? sgout : sg, template_[i].ilen, (u8 *)iv);
		aead_request_set_assoc(req, asg, template_[i].alen);

		ret = wait_async_op(&result, enc ? crypto_aead_encrypt(req) :
						   crypto_aead_decrypt(req));
		if (!enc && template_[i].novrfy) {
			if (ret == -EBADMSG)
				continue;
			if (!ret) {
				pr_err("alg: aead%s: %s failed on test %d for %s: ret was 0, expected -EBADMSG\n",
				       d, e, j, algo);
				ret = -EINVAL;
				goto out;
			}
		}
		if (ret) {
			pr_err("alg: aead%s: %s failed on test %d for %s: ret=%d\n", d, e, j, algo,
			       -ret);
			goto out;
		}

		q = (char *)output;
		if (memcmp(q, template_[i].result, template_[i].rlen)) {
			pr_err("alg: aead%s: Test %d failed on %s for %s\n", d, j, e, algo);
			hexdump(q, template_[i].rlen);
			ret = -EINVAL;
			goto out;
		}
	}

	ret = 0;

out:
	aead_request_free(req);
	if (diff_dst)
		testmgr_free_buf(xoutbuf);
out_nooutbuf:
	testmgr_free_buf(axbuf);
out_noaxbuf:
	testmgr_free_buf(xbuf);
out_noxbuf:
	kzfree(key);
	kzfree(iv);
	return ret;
}

static int test_aead(struct crypto_aead *tfm, int enc, const struct aead_testvec *template_,
		     unsigned int tcount)
{
	unsigned int alignmask;
	int ret;

	ret = __test_aead(tfm, enc, template_, tcount, false, 0);
	if (ret)
		return ret;
	ret = __test_aead(tfm, enc, template_, tcount, true, 0);
	if (ret)
		return ret;
	ret = __test_aead(tfm, enc, template_, tcount, true, 1);
	if (ret)
		return ret;
	alignmask = crypto_tfm_alg_alignmask(crypto_aead_tfm(tfm));
	if (alignmask)
		return __test_aead(tfm, enc, template_, tcount, true, (int)alignmask + 1);
	return 0;
}

static int alg_test_aead(const struct alg_test_desc *desc, const char *driver, u32 type,
			 u32 mask)
{
	struct crypto_aead *tfm;
	int err = 0;

	tfm = crypto_alloc_aead(driver, type | CRYPTO_F_INTERNAL, mask);
	if (IS_ERR(tfm)) {
		pr_err("alg: aead: Failed to load transform for %s: %ld\n", driver, PTR_ERR(tfm));
		return (int)PTR_ERR(tfm);
	}

	if (desc->suite.aead.enc.vecs) {
		err = test_aead(tfm, ENCRYPT, desc->suite.aead.enc.vecs, desc->suite.aead.enc.count);
		if (err)
			goto out;
	}

	if (desc->suite.aead.dec.vecs)
		err = test_aead(tfm, DECRYPT, desc->suite.aead.dec.vecs, desc->suite.aead.dec.count);

out:
	crypto_free_aead(tfm);
	return err;
}

// ---- Compression ----

static int test_comp(struct crypto_comp *tfm, const struct comp_testvec *ctemplate,
		     const struct comp_testvec *dtemplate, int ctcount, int dtcount)
{
	const char *algo = crypto_tfm_alg_driver_name(crypto_comp_tfm(tfm));
	unsigned int i;
	char result[COMP_BUF_SIZE];
	int ret;

	for (i = 0; i < (unsigned int)ctcount; i++) {
		int ilen;
		unsigned int dlen = COMP_BUF_SIZE;

		memset(result, 0, sizeof(result));

		ilen = ctemplate[i].inlen;
		ret = crypto_comp_compress(tfm, (const u8 *)ctemplate[i].input, (unsigned int)ilen,
					   (u8 *)result, &dlen);
		if (ret) {
			pr_err("alg: comp: compression failed on test %d for %s: ret=%d\n", i + 1,
			       algo, -ret);
			goto out;
		}

		if (dlen != (unsigned int)ctemplate[i].outlen) {
			pr_err("alg: comp: Compression test %d failed for %s: output len = %d\n",
			       i + 1, algo, dlen);
			ret = -EINVAL;
			goto out;
		}

		if (memcmp(result, ctemplate[i].output, dlen)) {
			pr_err("alg: comp: Compression test %d failed for %s\n", i + 1, algo);
			hexdump(result, dlen);
			ret = -EINVAL;
			goto out;
		}
	}

	for (i = 0; i < (unsigned int)dtcount; i++) {
		int ilen;
		unsigned int dlen = COMP_BUF_SIZE;

		memset(result, 0, sizeof(result));

		ilen = dtemplate[i].inlen;
		ret = crypto_comp_decompress(tfm, (const u8 *)dtemplate[i].input,
					     (unsigned int)ilen, (u8 *)result, &dlen);
		if (ret) {
			pr_err("alg: comp: decompression failed on test %d for %s: ret=%d\n", i + 1,
			       algo, -ret);
			goto out;
		}

		if (dlen != (unsigned int)dtemplate[i].outlen) {
			pr_err("alg: comp: Decompression test %d failed for %s: output len = %d\n",
			       i + 1, algo, dlen);
			ret = -EINVAL;
			goto out;
		}

		if (memcmp(result, dtemplate[i].output, dlen)) {
			pr_err("alg: comp: Decompression test %d failed for %s\n", i + 1, algo);
			hexdump(result, dlen);
			ret = -EINVAL;
			goto out;
		}
	}

	ret = 0;

out:
	return ret;
}

static int alg_test_comp(const struct alg_test_desc *desc, const char *driver, u32 type,
			 u32 mask)
{
	struct crypto_comp *tfm;
	int err;

	tfm = crypto_alloc_comp(driver, type, mask);
	if (IS_ERR(tfm)) {
		pr_err("alg: comp: Failed to load transform for %s: %ld\n", driver, PTR_ERR(tfm));
		return (int)PTR_ERR(tfm);
	}

	err = test_comp(tfm, desc->suite.comp.comp.vecs, desc->suite.comp.decomp.vecs,
			(int)desc->suite.comp.comp.count, (int)desc->suite.comp.decomp.count);

	crypto_free_comp(tfm);
	return err;
}

// Partial compression: the vectors' input carries the algorithm's set-up parameters first. No
// algorithm of this kind is built in, and its row carries no vectors; only the transform is
// checked to load.
static int alg_test_pcomp(const struct alg_test_desc *desc, const char *driver, u32 type,
			  u32 mask)
{
	struct crypto_pcomp *tfm;

	(void)desc;
	tfm = crypto_alloc_pcomp(driver, type, mask);
	if (IS_ERR(tfm)) {
		pr_err("alg: pcomp: Failed to load transform for %s: %ld\n", driver, PTR_ERR(tfm));
		return (int)PTR_ERR(tfm);
	}
	crypto_free_pcomp(tfm);
	return 0;
}

// ---- Random-number generators ----

static int test_cprng(struct crypto_rng *tfm, const struct cprng_testvec *template_,
		      unsigned int tcount)
{
	const char *algo = crypto_tfm_alg_driver_name(crypto_rng_tfm(tfm));
	int err = 0, i, j, seedsize;
	u8 *seed;
	char result[32];

	seedsize = crypto_rng_seedsize(tfm);

	seed = (u8 *)kmalloc((size_t)seedsize, GFP_KERNEL);
	if (!seed) {
		pr_err("alg: cprng: Failed to allocate seed space for %s\n", algo);
		return -ENOMEM;
	}

	for (i = 0; i < (int)tcount; i++) {
		memset(result, 0, 32);

		// The seed is V, then the key, then DT; anything else does not fit it.
		if (template_[i].vlen + template_[i].klen + template_[i].dtlen > seedsize ||
		    template_[i].rlen > sizeof(result)) {
			err = -EINVAL;
			break;
		}
		memcpy(seed, template_[i].v, template_[i].vlen);
		memcpy(seed + template_[i].vlen, template_[i].key, template_[i].klen);
		memcpy(seed + template_[i].vlen + template_[i].klen, template_[i].dt,
		       template_[i].dtlen);

		err = crypto_rng_reset(tfm, seed, (unsigned int)seedsize);
		if (err) {
			pr_err("alg: cprng: Failed to reset rng for %s\n", algo);
			goto out;
		}

		for (j = 0; j < template_[i].loops; j++) {
			err = crypto_rng_get_bytes(tfm, (u8 *)result, template_[i].rlen);
			if (err < 0) {
				pr_err("alg: cprng: Failed to obtain the correct amount of random data for %s (requested %d)\n",
				       algo, template_[i].rlen);
				goto out;
			}
		}

		err = memcmp(result, template_[i].result, template_[i].rlen);
		if (err) {
			pr_err("alg: cprng: Test %d failed for %s\n", i, algo);
			hexdump(result, template_[i].rlen);
			err = -EINVAL;
			goto out;
		}
	}

out:
	kzfree(seed);
	return err;
}

static int alg_test_cprng(const struct alg_test_desc *desc, const char *driver, u32 type,
			  u32 mask)
{
	struct crypto_rng *rng;
	int err;

	rng = crypto_alloc_rng(driver, type | CRYPTO_F_INTERNAL, mask);
	if (IS_ERR(rng)) {
		pr_err("alg: cprng: Failed to load transform for %s: %ld\n", driver, PTR_ERR(rng));
		return (int)PTR_ERR(rng);
	}

	err = test_cprng(rng, desc->suite.cprng.vecs, desc->suite.cprng.count);

	crypto_free_rng(rng);
	return err;
}

// DRBGs have no built-in implementation and so no internal test interface here; a generator
// that a module brings must at least load.
static int alg_test_drbg(const struct alg_test_desc *desc, const char *driver, u32 type,
			 u32 mask)
{
	struct crypto_rng *drng;

	drng = crypto_alloc_rng(driver, type | CRYPTO_F_INTERNAL, mask);
	if (IS_ERR(drng)) {
		pr_err("alg: drbg: could not allocate DRNG handle for %s\n", driver);
		return -ENOMEM;
	}
	crypto_free_rng(drng);
	return desc->suite.drbg.count ? -EINVAL : 0;
}

static int alg_test_null(const struct alg_test_desc *desc, const char *driver, u32 type,
			 u32 mask)
{
	(void)desc;
	(void)driver;
	(void)type;
	(void)mask;
	return 0;
}

#define VECS(tv) { .vecs = tv, .count = ARRAY_SIZE(tv) }

static const struct alg_test_desc alg_test_descs[] = {
	{
		.alg = "__cbc-cast5-avx",
		.test = alg_test_null,
	},
	{
		.alg = "__cbc-cast6-avx",
		.test = alg_test_null,
	},
	{
		.alg = "__cbc-serpent-avx",
		.test = alg_test_null,
	},
	{
		.alg = "__cbc-serpent-avx2",
		.test = alg_test_null,
	},
	{
		.alg = "__cbc-serpent-sse2",
		.test = alg_test_null,
	},
	{
		.alg = "__cbc-twofish-avx",
		.test = alg_test_null,
	},
	{
		.alg = "__driver-cbc-aes-aesni",
		.test = alg_test_null,
		.fips_allowed = 1,
	},
	{
		.alg = "__driver-cbc-camellia-aesni",
		.test = alg_test_null,
	},
	{
		.alg = "__driver-cbc-camellia-aesni-avx2",
		.test = alg_test_null,
	},
	{
		.alg = "__driver-cbc-cast5-avx",
		.test = alg_test_null,
	},
	{
		.alg = "__driver-cbc-cast6-avx",
		.test = alg_test_null,
	},
	{
		.alg = "__driver-cbc-serpent-avx",
		.test = alg_test_null,
	},
	{
		.alg = "__driver-cbc-serpent-avx2",
		.test = alg_test_null,
	},
	{
		.alg = "__driver-cbc-serpent-sse2",
		.test = alg_test_null,
	},
	{
		.alg = "__driver-cbc-twofish-avx",
		.test = alg_test_null,
	},
	{
		.alg = "__driver-ecb-aes-aesni",
		.test = alg_test_null,
		.fips_allowed = 1,
	},
	{
		.alg = "__driver-ecb-camellia-aesni",
		.test = alg_test_null,
	},
	{
		.alg = "__driver-ecb-camellia-aesni-avx2",
		.test = alg_test_null,
	},
	{
		.alg = "__driver-ecb-cast5-avx",
		.test = alg_test_null,
	},
	{
		.alg = "__driver-ecb-cast6-avx",
		.test = alg_test_null,
	},
	{
		.alg = "__driver-ecb-serpent-avx",
		.test = alg_test_null,
	},
	{
		.alg = "__driver-ecb-serpent-avx2",
		.test = alg_test_null,
	},
	{
		.alg = "__driver-ecb-serpent-sse2",
		.test = alg_test_null,
	},
	{
		.alg = "__driver-ecb-twofish-avx",
		.test = alg_test_null,
	},
	{
		.alg = "__ghash-pclmulqdqni",
		.test = alg_test_null,
		.fips_allowed = 1,
	},
	{
		.alg = "ansi_cprng",
		.test = alg_test_cprng,
		.fips_allowed = 1,
	},
	{
		.alg = "authenc(hmac(md5),ecb(cipher_null))",
		.test = alg_test_aead,
		.fips_allowed = 1,
	},
	{
		.alg = "authenc(hmac(sha1),cbc(aes))",
		.test = alg_test_aead,
		.fips_allowed = 1,
	},
	{
		.alg = "authenc(hmac(sha1),cbc(des))",
		.test = alg_test_aead,
		.fips_allowed = 1,
	},
	{
		.alg = "authenc(hmac(sha1),cbc(des3_ede))",
		.test = alg_test_aead,
		.fips_allowed = 1,
	},
	{
		.alg = "authenc(hmac(sha1),ecb(cipher_null))",
		.test = alg_test_aead,
		.fips_allowed = 1,
	},
	{
		.alg = "authenc(hmac(sha224),cbc(des))",
		.test = alg_test_aead,
		.fips_allowed = 1,
	},
	{
		.alg = "authenc(hmac(sha224),cbc(des3_ede))",
		.test = alg_test_aead,
		.fips_allowed = 1,
	},
	{
		.alg = "authenc(hmac(sha256),cbc(aes))",
		.test = alg_test_aead,
		.fips_allowed = 1,
	},
	{
		.alg = "authenc(hmac(sha256),cbc(des))",
		.test = alg_test_aead,
		.fips_allowed = 1,
	},
	{
		.alg = "authenc(hmac(sha256),cbc(des3_ede))",
		.test = alg_test_aead,
		.fips_allowed = 1,
	},
	{
		.alg = "authenc(hmac(sha384),cbc(des))",
		.test = alg_test_aead,
		.fips_allowed = 1,
	},
	{
		.alg = "authenc(hmac(sha384),cbc(des3_ede))",
		.test = alg_test_aead,
		.fips_allowed = 1,
	},
	{
		.alg = "authenc(hmac(sha512),cbc(aes))",
		.test = alg_test_aead,
		.fips_allowed = 1,
	},
	{
		.alg = "authenc(hmac(sha512),cbc(des))",
		.test = alg_test_aead,
		.fips_allowed = 1,
	},
	{
		.alg = "authenc(hmac(sha512),cbc(des3_ede))",
		.test = alg_test_aead,
		.fips_allowed = 1,
	},
	{
		.alg = "cbc(aes)",
		.test = alg_test_skcipher,
		.fips_allowed = 1,
		.suite = { .cipher = { .enc = VECS(aes_cbc_enc_tv_template), .dec = VECS(aes_cbc_dec_tv_template) } },
	},
	{
		.alg = "cbc(anubis)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "cbc(blowfish)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "cbc(camellia)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "cbc(cast5)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "cbc(cast6)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "cbc(des)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "cbc(des3_ede)",
		.test = alg_test_skcipher,
		.fips_allowed = 1,
	},
	{
		.alg = "cbc(serpent)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "cbc(twofish)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "ccm(aes)",
		.test = alg_test_aead,
		.fips_allowed = 1,
	},
	{
		.alg = "cmac(aes)",
		.test = alg_test_hash,
	},
	{
		.alg = "cmac(des3_ede)",
		.test = alg_test_hash,
	},
	{
		.alg = "compress_null",
		.test = alg_test_null,
	},
	{
		.alg = "crc32c",
		.test = alg_test_crc32c,
		.fips_allowed = 1,
	},
	{
		.alg = "crct10dif",
		.test = alg_test_hash,
		.fips_allowed = 1,
		.suite = { .hash = VECS(crct10dif_tv_template) },
	},
	{
		.alg = "cryptd(__driver-cbc-aes-aesni)",
		.test = alg_test_null,
		.fips_allowed = 1,
	},
	{
		.alg = "cryptd(__driver-cbc-camellia-aesni)",
		.test = alg_test_null,
	},
	{
		.alg = "cryptd(__driver-cbc-camellia-aesni-avx2)",
		.test = alg_test_null,
	},
	{
		.alg = "cryptd(__driver-cbc-serpent-avx2)",
		.test = alg_test_null,
	},
	{
		.alg = "cryptd(__driver-ecb-aes-aesni)",
		.test = alg_test_null,
		.fips_allowed = 1,
	},
	{
		.alg = "cryptd(__driver-ecb-camellia-aesni)",
		.test = alg_test_null,
	},
	{
		.alg = "cryptd(__driver-ecb-camellia-aesni-avx2)",
		.test = alg_test_null,
	},
	{
		.alg = "cryptd(__driver-ecb-cast5-avx)",
		.test = alg_test_null,
	},
	{
		.alg = "cryptd(__driver-ecb-cast6-avx)",
		.test = alg_test_null,
	},
	{
		.alg = "cryptd(__driver-ecb-serpent-avx)",
		.test = alg_test_null,
	},
	{
		.alg = "cryptd(__driver-ecb-serpent-avx2)",
		.test = alg_test_null,
	},
	{
		.alg = "cryptd(__driver-ecb-serpent-sse2)",
		.test = alg_test_null,
	},
	{
		.alg = "cryptd(__driver-ecb-twofish-avx)",
		.test = alg_test_null,
	},
	{
		.alg = "cryptd(__driver-gcm-aes-aesni)",
		.test = alg_test_null,
		.fips_allowed = 1,
	},
	{
		.alg = "cryptd(__ghash-pclmulqdqni)",
		.test = alg_test_null,
		.fips_allowed = 1,
	},
	{
		.alg = "ctr(aes)",
		.test = alg_test_skcipher,
		.fips_allowed = 1,
	},
	{
		.alg = "ctr(blowfish)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "ctr(camellia)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "ctr(cast5)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "ctr(cast6)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "ctr(des)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "ctr(des3_ede)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "ctr(serpent)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "ctr(twofish)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "cts(cbc(aes))",
		.test = alg_test_skcipher,
	},
	{
		.alg = "deflate",
		.test = alg_test_comp,
		.fips_allowed = 1,
	},
	{
		.alg = "digest_null",
		.test = alg_test_null,
	},
	{
		.alg = "drbg_nopr_ctr_aes128",
		.test = alg_test_drbg,
		.fips_allowed = 1,
	},
	{
		.alg = "drbg_nopr_ctr_aes192",
		.test = alg_test_drbg,
		.fips_allowed = 1,
	},
	{
		.alg = "drbg_nopr_ctr_aes256",
		.test = alg_test_drbg,
		.fips_allowed = 1,
	},
	{
		.alg = "drbg_nopr_hmac_sha1",
		.test = alg_test_null,
		.fips_allowed = 1,
	},
	{
		.alg = "drbg_nopr_hmac_sha256",
		.test = alg_test_drbg,
		.fips_allowed = 1,
	},
	{
		.alg = "drbg_nopr_hmac_sha384",
		.test = alg_test_null,
		.fips_allowed = 1,
	},
	{
		.alg = "drbg_nopr_hmac_sha512",
		.test = alg_test_null,
		.fips_allowed = 1,
	},
	{
		.alg = "drbg_nopr_sha1",
		.test = alg_test_null,
		.fips_allowed = 1,
	},
	{
		.alg = "drbg_nopr_sha256",
		.test = alg_test_drbg,
		.fips_allowed = 1,
	},
	{
		.alg = "drbg_nopr_sha384",
		.test = alg_test_null,
		.fips_allowed = 1,
	},
	{
		.alg = "drbg_nopr_sha512",
		.test = alg_test_null,
		.fips_allowed = 1,
	},
	{
		.alg = "drbg_pr_ctr_aes128",
		.test = alg_test_drbg,
		.fips_allowed = 1,
	},
	{
		.alg = "drbg_pr_ctr_aes192",
		.test = alg_test_null,
		.fips_allowed = 1,
	},
	{
		.alg = "drbg_pr_ctr_aes256",
		.test = alg_test_null,
		.fips_allowed = 1,
	},
	{
		.alg = "drbg_pr_hmac_sha1",
		.test = alg_test_null,
		.fips_allowed = 1,
	},
	{
		.alg = "drbg_pr_hmac_sha256",
		.test = alg_test_drbg,
		.fips_allowed = 1,
	},
	{
		.alg = "drbg_pr_hmac_sha384",
		.test = alg_test_null,
		.fips_allowed = 1,
	},
	{
		.alg = "drbg_pr_hmac_sha512",
		.test = alg_test_null,
		.fips_allowed = 1,
	},
	{
		.alg = "drbg_pr_sha1",
		.test = alg_test_null,
		.fips_allowed = 1,
	},
	{
		.alg = "drbg_pr_sha256",
		.test = alg_test_drbg,
		.fips_allowed = 1,
	},
	{
		.alg = "drbg_pr_sha384",
		.test = alg_test_null,
		.fips_allowed = 1,
	},
	{
		.alg = "drbg_pr_sha512",
		.test = alg_test_null,
		.fips_allowed = 1,
	},
	{
		.alg = "ecb(__aes-aesni)",
		.test = alg_test_null,
		.fips_allowed = 1,
	},
	{
		.alg = "ecb(aes)",
		.test = alg_test_skcipher,
		.fips_allowed = 1,
		.suite = { .cipher = { .enc = VECS(aes_enc_tv_template), .dec = VECS(aes_dec_tv_template) } },
	},
	{
		.alg = "ecb(anubis)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "ecb(arc4)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "ecb(blowfish)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "ecb(camellia)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "ecb(cast5)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "ecb(cast6)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "ecb(cipher_null)",
		.test = alg_test_null,
	},
	{
		.alg = "ecb(des)",
		.test = alg_test_skcipher,
		.fips_allowed = 1,
	},
	{
		.alg = "ecb(des3_ede)",
		.test = alg_test_skcipher,
		.fips_allowed = 1,
	},
	{
		.alg = "ecb(fcrypt)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "ecb(khazad)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "ecb(seed)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "ecb(serpent)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "ecb(tea)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "ecb(tnepres)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "ecb(twofish)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "ecb(xeta)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "ecb(xtea)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "gcm(aes)",
		.test = alg_test_aead,
		.fips_allowed = 1,
	},
	{
		.alg = "ghash",
		.test = alg_test_hash,
		.fips_allowed = 1,
	},
	{
		.alg = "hmac(crc32)",
		.test = alg_test_hash,
	},
	{
		.alg = "hmac(md5)",
		.test = alg_test_hash,
	},
	{
		.alg = "hmac(rmd128)",
		.test = alg_test_hash,
	},
	{
		.alg = "hmac(rmd160)",
		.test = alg_test_hash,
	},
	{
		.alg = "hmac(sha1)",
		.test = alg_test_hash,
		.fips_allowed = 1,
	},
	{
		.alg = "hmac(sha224)",
		.test = alg_test_hash,
		.fips_allowed = 1,
	},
	{
		.alg = "hmac(sha256)",
		.test = alg_test_hash,
		.fips_allowed = 1,
	},
	{
		.alg = "hmac(sha384)",
		.test = alg_test_hash,
		.fips_allowed = 1,
	},
	{
		.alg = "hmac(sha512)",
		.test = alg_test_hash,
		.fips_allowed = 1,
	},
	{
		.alg = "lrw(aes)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "lrw(camellia)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "lrw(cast6)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "lrw(serpent)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "lrw(twofish)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "lz4",
		.test = alg_test_comp,
		.fips_allowed = 1,
	},
	{
		.alg = "lz4hc",
		.test = alg_test_comp,
		.fips_allowed = 1,
	},
	{
		.alg = "lzo",
		.test = alg_test_comp,
		.fips_allowed = 1,
		.suite = { .comp = { .comp = VECS(lzo_comp_tv_template), .decomp = VECS(lzo_decomp_tv_template) } },
	},
	{
		.alg = "md4",
		.test = alg_test_hash,
	},
	{
		.alg = "md5",
		.test = alg_test_hash,
		.suite = { .hash = VECS(md5_tv_template) },
	},
	{
		.alg = "michael_mic",
		.test = alg_test_hash,
	},
	{
		.alg = "ofb(aes)",
		.test = alg_test_skcipher,
		.fips_allowed = 1,
	},
	{
		.alg = "pcbc(fcrypt)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "rfc3686(ctr(aes))",
		.test = alg_test_skcipher,
		.fips_allowed = 1,
	},
	{
		.alg = "rfc4106(gcm(aes))",
		.test = alg_test_aead,
		.fips_allowed = 1,
	},
	{
		.alg = "rfc4309(ccm(aes))",
		.test = alg_test_aead,
		.fips_allowed = 1,
	},
	{
		.alg = "rfc4543(gcm(aes))",
		.test = alg_test_aead,
	},
	{
		.alg = "rmd128",
		.test = alg_test_hash,
	},
	{
		.alg = "rmd160",
		.test = alg_test_hash,
	},
	{
		.alg = "rmd256",
		.test = alg_test_hash,
	},
	{
		.alg = "rmd320",
		.test = alg_test_hash,
	},
	{
		.alg = "salsa20",
		.test = alg_test_skcipher,
	},
	{
		.alg = "sha1",
		.test = alg_test_hash,
		.fips_allowed = 1,
		.suite = { .hash = VECS(sha1_tv_template) },
	},
	{
		.alg = "sha224",
		.test = alg_test_hash,
		.fips_allowed = 1,
	},
	{
		.alg = "sha256",
		.test = alg_test_hash,
		.fips_allowed = 1,
	},
	{
		.alg = "sha384",
		.test = alg_test_hash,
		.fips_allowed = 1,
		.suite = { .hash = VECS(sha384_tv_template) },
	},
	{
		.alg = "sha512",
		.test = alg_test_hash,
		.fips_allowed = 1,
		.suite = { .hash = VECS(sha512_tv_template) },
	},
	{
		.alg = "tgr128",
		.test = alg_test_hash,
	},
	{
		.alg = "tgr160",
		.test = alg_test_hash,
	},
	{
		.alg = "tgr192",
		.test = alg_test_hash,
	},
	{
		.alg = "vmac(aes)",
		.test = alg_test_hash,
	},
	{
		.alg = "wp256",
		.test = alg_test_hash,
	},
	{
		.alg = "wp384",
		.test = alg_test_hash,
	},
	{
		.alg = "wp512",
		.test = alg_test_hash,
	},
	{
		.alg = "xcbc(aes)",
		.test = alg_test_hash,
	},
	{
		.alg = "xts(aes)",
		.test = alg_test_skcipher,
		.fips_allowed = 1,
	},
	{
		.alg = "xts(camellia)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "xts(cast6)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "xts(serpent)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "xts(twofish)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "zlib",
		.test = alg_test_pcomp,
		.fips_allowed = 1,
	},
};

static bool alg_test_descs_checked;

static void alg_test_descs_check_order(void)
{
	for (size_t i = 1; i < ARRAY_SIZE(alg_test_descs); i++) {
		int diff = strcmp(alg_test_descs[i - 1].alg, alg_test_descs[i].alg);

		if (WARN_ON(diff > 0))
			pr_warn("testmgr: alg_test_descs entries in wrong order: '%s' before '%s'\n",
				alg_test_descs[i - 1].alg, alg_test_descs[i].alg);

		if (WARN_ON(diff == 0))
			pr_warn("testmgr: duplicate alg_test_descs entry: '%s'\n",
				alg_test_descs[i].alg);
	}
}

int alg_find_test(const char *alg)
{
	int start = 0;
	int end = (int)ARRAY_SIZE(alg_test_descs);

	while (start < end) {
		int i = (start + end) / 2;
		int diff = strcmp(alg_test_descs[i].alg, alg);

		if (diff > 0) {
			end = i;
			continue;
		}
		if (diff < 0) {
			start = i + 1;
			continue;
		}
		return i;
	}
	return -1;
}

int alg_test(const char *driver, const char *alg, u32 type, u32 mask)
{
	int i, j;
	int rc;

	// Racing first callers may both check; the check only prints.
	if (!READ_ONCE(alg_test_descs_checked)) {
		WRITE_ONCE(alg_test_descs_checked, true);
		alg_test_descs_check_order();
	}

	if ((type & CRYPTO_F_TYPE_MASK) == CRYPTO_T_CIPHER) {
		char nalg[CRYPTO_MAX_ALG_NAME];

		if (snprintf(nalg, sizeof(nalg), "ecb(%s)", alg) >= (int)sizeof(nalg))
			return -ENAMETOOLONG;

		i = alg_find_test(nalg);
		if (i < 0)
			goto notest;

		if (fips_enabled && !alg_test_descs[i].fips_allowed)
			goto non_fips_alg;

		rc = alg_test_cipher(alg_test_descs + i, driver, type, mask);
		goto test_done;
	}

	i = alg_find_test(alg);
	j = alg_find_test(driver);
	if (i < 0 && j < 0)
		goto notest;

	if (fips_enabled &&
	    ((i >= 0 && !alg_test_descs[i].fips_allowed) ||
	     (j >= 0 && !alg_test_descs[j].fips_allowed)))
		goto non_fips_alg;

	rc = 0;
	if (i >= 0)
		rc |= alg_test_descs[i].test(alg_test_descs + i, driver, type, mask);
	if (j >= 0 && j != i)
		rc |= alg_test_descs[j].test(alg_test_descs + j, driver, type, mask);

test_done:
	if (fips_enabled && rc)
		panic("%s: %s alg self test failed in fips mode!\n", driver, alg);

	if (fips_enabled && !rc)
		pr_info("alg: self-tests for %s (%s) passed\n", driver, alg);

	return rc;

notest:
	pr_info("alg: No test for %s (%s)\n", alg, driver);
	return 0;
non_fips_alg:
	return -EINVAL;
}
