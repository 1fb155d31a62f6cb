// Checking a certificate's own signature: the digest of its to-be-signed part by the hash its
// signature algorithm names, verified with a public key. The certificate is the caller's; this
// fills its sig record once (digest and signature value) and keeps it for later checks.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/slab.h>
#include <norvo/sched.h>
#include <norvo/printk.h>
#include <norvo/crypto.h>
#include <crypto/hash.h>
#include "x509_parser.h"

int x509_get_sig_params(struct x509_certificate *cert)
{
	struct crypto_shash *tfm;
	struct shash_desc *desc;
	size_t digest_size, desc_size;
	void *digest;
	int ret;

	pr_debug("==>%s()\n", __func__);

	if (cert->unsupported_crypto)
		return -ENOPKG;
	if (cert->sig.rsa_s)
		return 0;
	if (cert->sig.pkey_hash_algo >= HASH_ALGO__LAST)
		return -ENOPKG;

	cert->sig.rsa_s = mpi_read_raw_data(cert->raw_sig, cert->raw_sig_size);
	if (!cert->sig.rsa_s)
		return -ENOMEM;
	cert->sig.nr_mpi = 1;

	// Allocate the hashing algorithm we're going to need and find out how big the hash
	// operational data will be.
	tfm = crypto_alloc_shash(hash_algo_name[cert->sig.pkey_hash_algo], 0, 0);
	if (IS_ERR(tfm)) {
		if (PTR_ERR(tfm) == -ENOENT) {
			cert->unsupported_crypto = true;
			return -ENOPKG;
		}
		return PTR_ERR(tfm);
	}

	desc_size = crypto_shash_descsize(tfm) + sizeof(*desc);
	digest_size = crypto_shash_digestsize(tfm);

	// We allocate the hash operational data storage on the end of the digest storage space.
	ret = -ENOMEM;
	digest = kzalloc(digest_size + desc_size, GFP_KERNEL);
	if (!digest)
		goto error;

	cert->sig.digest = (u8 *)digest;
	cert->sig.digest_size = digest_size;

	desc = (struct shash_desc *)((u8 *)digest + digest_size);
	desc->tfm = tfm;
	desc->flags = CRYPTO_TFM_MAY_SLEEP;

	ret = crypto_shash_init(desc);
	if (ret < 0)
		goto error;
	cond_resched();
	ret = crypto_shash_finup(desc, (const u8 *)cert->tbs, cert->tbs_size, (u8 *)digest);
error:
	crypto_free_shash(tfm);
	pr_debug("<==%s() = %d\n", __func__, ret);
	return ret;
}

int x509_check_signature(const struct public_key *pub, struct x509_certificate *cert)
{
	int ret;

	pr_debug("==>%s()\n", __func__);

	ret = x509_get_sig_params(cert);
	if (ret < 0)
		return ret;

	ret = public_key_verify_signature(pub, &cert->sig);
	if (ret == -ENOPKG)
		cert->unsupported_crypto = true;
	pr_debug("X.509: Cert Verification: %d\n", ret);
	return ret;
}
