// Module signatures: the trailer appended to a module file, the search for its signing key in the
// system trusted keyring, the digest of the image and the RSA check; and the loader's rule that
// turns the result into sig_ok, an unsigned load or a refusal (module.sig_enforce).
//
// Trust boundary: everything after the ELF image is outside input. mod_verify_sig checks every
// length of the trailer against what is left of the file before it reads the part it names.
//
// sig_enforce only ever goes from off to on; the loader reads it without a lock, the parameter
// lock serialises writers.
#define MODULE_PARAM_PREFIX "module."
#include <norvo/module.h>
#include <norvo/moduleparam.h>
#include <norvo/kernel.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/kobject.h>
#include <norvo/sysfs.h>
#include <norvo/key.h>
#include <norvo/crypto.h>
#include <crypto/hash.h>
#include <crypto/public_key.h>
#include <keys/asymmetric-type.h>
#include <keys/system_keyring.h>
#include "module_internal.h"

static const char module_sig_string[] = "~Module signature appended~\n";
#define MODULE_SIG_MARKER_LEN (sizeof(module_sig_string) - 1)

// The trailer, read from the last bytes before the marker; sig_len is big-endian.
struct module_signature {
	u8 algo;
	u8 hash;
	u8 id_type;
	u8 signer_len;
	u8 key_id_len;
	u8 __pad[3];
	__be32 sig_len;
};
static_assert(sizeof(struct module_signature) == 12);
static_assert(offsetof(struct module_signature, sig_len) == 8);

// The digest names by trailer index.
static const char *const mod_sig_hash_name[] = {
	/* 0 */ "md4",
	/* 1 */ "md5",
	/* 2 */ "sha1",
	/* 3 */ "rmd160",
	/* 4 */ "sha256",
	/* 5 */ "sha384",
	/* 6 */ "sha512",
	/* 7 */ "sha224",
};

static bool sig_enforce;

// Enforcement can be switched on at any time, never off again.
static int param_set_sig_enforce(const char *val, const struct kernel_param *kp)
{
	bool on;
	struct kernel_param boolkp = *kp;

	boolkp.arg = &on;
	int err = param_set_bool(val, &boolkp);
	if (err)
		return err;
	if (!on && READ_ONCE(sig_enforce))
		return -EROFS;
	if (on)
		WRITE_ONCE(sig_enforce, true);
	return 0;
}

static const struct kernel_param_ops param_ops_sig_enforce = {
	.flags = KERNEL_PARAM_OPS_FL_NOARG,
	.set = param_set_sig_enforce,
	.get = param_get_bool,
	.free = NULL,
};
module_param_cb(sig_enforce, &param_ops_sig_enforce, &sig_enforce, 0644);

bool module_sig_enforced(void)
{
	return READ_ONCE(sig_enforce);
}

// The key whose description is "signer: hexid", searched in the system trusted keyring.
static struct key *request_module_key(const char *signer, size_t signer_len, const u8 *key_id,
				      size_t key_id_len)
{
	static const char hex[] = "0123456789abcdef";
	char *id = (char *)kmalloc(signer_len + 2 + key_id_len * 2 + 1, GFP_KERNEL);
	if (!id)
		return (struct key *)ERR_PTR(-ENOKEY);

	char *p = (char *)memcpy(id, signer, signer_len) + signer_len;
	*p++ = ':';
	*p++ = ' ';
	for (size_t i = 0; i < key_id_len; i++) {
		*p++ = hex[key_id[i] >> 4];
		*p++ = hex[key_id[i] & 0xf];
	}
	*p = 0;

	pr_debug("Look up: \"%s\"\n", id);

	key_ref_t key;
	if (system_trusted_keyring)
		key = keyring_search(make_key_ref(system_trusted_keyring, 1), &key_type_asymmetric,
				     id);
	else
		key = (key_ref_t)ERR_PTR(-ENOKEY);
	if (IS_ERR(key))
		pr_warn("Request for unknown module key '%s' err %ld\n", id, PTR_ERR(key));
	kfree(id);

	if (IS_ERR(key)) {
		switch (PTR_ERR(key)) {
		// What the search could not reach counts as no key at all.
		case -EACCES:
		case -ENOTDIR:
		case -EAGAIN:
			return (struct key *)ERR_PTR(-ENOKEY);
		default:
			return (struct key *)ERR_CAST(key);
		}
	}
	return key_ref_to_ptr(key);
}

// The signature descriptor, the hash state and the digest, in one zeroed block: the descriptor
// first, the hash state at the crypto API's alignment after it, the digest last.
static struct public_key_signature *mod_make_digest(enum hash_algo hash, const void *mod,
						    unsigned long modlen)
{
	struct crypto_shash *tfm = crypto_alloc_shash(mod_sig_hash_name[hash], 0, 0);
	if (IS_ERR(tfm))
		return (struct public_key_signature *)ERR_PTR(PTR_ERR(tfm) == -ENOENT ? -ENOPKG :
									       PTR_ERR(tfm));

	size_t pks_size = ALIGN(sizeof(struct public_key_signature), CRYPTO_MINALIGN);
	size_t desc_size = ALIGN(sizeof(struct shash_desc) + crypto_shash_descsize(tfm),
				 CRYPTO_MINALIGN);
	size_t digest_size = crypto_shash_digestsize(tfm);
	struct public_key_signature *pks;
	int ret;

	pks = (struct public_key_signature *)kzalloc(pks_size + desc_size + digest_size,
						     GFP_KERNEL);
	if (!pks) {
		ret = -ENOMEM;
		goto out_free_tfm;
	}
	pks->pkey_hash_algo = hash;
	pks->digest = (u8 *)pks + pks_size + desc_size;
	pks->digest_size = digest_size;

	{
		struct shash_desc *desc = (struct shash_desc *)((u8 *)pks + pks_size);
		desc->tfm = tfm;
		desc->flags = CRYPTO_TFM_MAY_SLEEP;
		ret = crypto_shash_init(desc);
		if (ret < 0)
			goto out_free_pks;
		ret = crypto_shash_finup(desc, (const u8 *)mod, modlen, pks->digest);
		if (ret < 0)
			goto out_free_pks;
	}
	crypto_free_shash(tfm);
	return pks;

out_free_pks:
	kfree(pks);
out_free_tfm:
	crypto_free_shash(tfm);
	return (struct public_key_signature *)ERR_PTR(ret);
}

// The signature part: a big-endian 16-bit count, then that many bytes of the signature value.
static int mod_extract_mpi_array(struct public_key_signature *pks, const u8 *data, size_t len)
{
	if (len < 3)
		return -EBADMSG;
	size_t nbytes = ((size_t)data[0] << 8) | data[1];
	if (nbytes != len - 2)
		return -EBADMSG;
	MPI mpi = mpi_read_raw_data(data + 2, nbytes);
	if (!mpi)
		return -ENOMEM;
	pks->mpi[0] = mpi;
	pks->nr_mpi = 1;
	return 0;
}

int mod_verify_sig(const void *mod, unsigned long *_modlen)
{
	struct module_signature ms;
	unsigned long modlen = *_modlen, sig_len;
	const u8 *base = (const u8 *)mod;

	pr_devel("==>%s(,%lu)\n", __func__, modlen);

	if (modlen <= sizeof(ms))
		return -EBADMSG;

	memcpy(&ms, base + (modlen - sizeof(ms)), sizeof(ms));
	modlen -= sizeof(ms);

	sig_len = __builtin_bswap32(ms.sig_len); // big-endian on a little-endian machine
	if (sig_len >= modlen)
		return -EBADMSG;
	modlen -= sig_len;
	if ((size_t)ms.signer_len + ms.key_id_len >= modlen)
		return -EBADMSG;
	modlen -= (size_t)ms.signer_len + ms.key_id_len;
	*_modlen = modlen;

	const char *signer = (const char *)base + modlen;
	const u8 *key_id = base + modlen + ms.signer_len;
	const u8 *sig = key_id + ms.key_id_len;

	if (ms.algo != PKEY_ALGO_RSA || ms.id_type != PKEY_ID_X509)
		return -ENOPKG;
	if (ms.hash >= ARRAY_SIZE(mod_sig_hash_name) || !mod_sig_hash_name[ms.hash])
		return -ENOPKG;

	struct key *key = request_module_key(signer, ms.signer_len, key_id, ms.key_id_len);
	if (IS_ERR(key))
		return PTR_ERR(key);

	struct public_key_signature *pks = mod_make_digest((enum hash_algo)ms.hash, mod, modlen);
	int ret;
	if (IS_ERR(pks)) {
		ret = PTR_ERR(pks);
		goto out_put_key;
	}

	ret = mod_extract_mpi_array(pks, sig, sig_len);
	if (ret < 0)
		goto out_free_pks;

	ret = verify_signature(key, pks);
	pr_devel("verify_signature() = %d\n", ret);

out_free_pks:
	mpi_free(pks->rsa_s);
	kfree(pks);
out_put_key:
	key_put(key);
	pr_devel("<==%s() = %d\n", __func__, ret);
	return ret;
}

int module_sig_check(struct load_info *info)
{
	int err = -ENOKEY;

	if (info->len > MODULE_SIG_MARKER_LEN &&
	    memcmp((const char *)info->hdr + info->len - MODULE_SIG_MARKER_LEN, module_sig_string,
		   MODULE_SIG_MARKER_LEN) == 0) {
		// The marker goes; what remains is the signed image with its signature.
		info->len -= MODULE_SIG_MARKER_LEN;
		err = mod_verify_sig(info->hdr, &info->len);
	}

	if (!err) {
		info->sig_ok = true;
		return 0;
	}
	// No usable signature: an unsigned module, which only enforcement refuses. Anything else
	// says the signature is wrong, and that refuses the module whatever the setting.
	if (err == -ENOKEY && !module_sig_enforced())
		err = 0;
	return err;
}
