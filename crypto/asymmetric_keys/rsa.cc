// RSA signature verification by the PKCS#1 v1.5 scheme (RSASSA-PKCS1-v1_5): s^e mod n must be the
// encoded message 00 01 FF..FF 00 DigestInfo digest. Keys and signatures come from outside (a
// certificate any user may submit, a module's signature), so every size is checked before use
// and the comparisons that decide validity take constant time. No shared state.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/printk.h>
#include <norvo/crypto.h>
#include <norvo/string.h>
#include <crypto/public_key.h>

// Hash algorithms up to SHA-224 have DigestInfo prefixes (MD4 has none).
#define RSA_NR_TEMPLATES (HASH_ALGO_SHA224 + 1)

// DigestInfo prefixes: SEQUENCE { SEQUENCE { hash OID, NULL }, OCTET STRING header }.
static const u8 RSA_digest_info_MD5[] = {
	0x30, 0x20, 0x30, 0x0C, 0x06, 0x08,
	0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05, // 1.2.840.113549.2.5
	0x05, 0x00, 0x04, 0x10
};

static const u8 RSA_digest_info_SHA1[] = {
	0x30, 0x21, 0x30, 0x09, 0x06, 0x05,
	0x2B, 0x0E, 0x03, 0x02, 0x1A, // 1.3.14.3.2.26
	0x05, 0x00, 0x04, 0x14
};

static const u8 RSA_digest_info_RIPE_MD_160[] = {
	0x30, 0x21, 0x30, 0x09, 0x06, 0x05,
	0x2B, 0x24, 0x03, 0x02, 0x01, // 1.3.36.3.2.1
	0x05, 0x00, 0x04, 0x14
};

static const u8 RSA_digest_info_SHA224[] = {
	0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09,
	0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04, // 2.16.840.1.101.3.4.2.4
	0x05, 0x00, 0x04, 0x1C
};

static const u8 RSA_digest_info_SHA256[] = {
	0x30, 0x31, 0x30, 0x0d, 0x06, 0x09,
	0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, // 2.16.840.1.101.3.4.2.1
	0x05, 0x00, 0x04, 0x20
};

static const u8 RSA_digest_info_SHA384[] = {
	0x30, 0x41, 0x30, 0x0d, 0x06, 0x09,
	0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, // 2.16.840.1.101.3.4.2.2
	0x05, 0x00, 0x04, 0x30
};

static const u8 RSA_digest_info_SHA512[] = {
	0x30, 0x51, 0x30, 0x0d, 0x06, 0x09,
	0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, // 2.16.840.1.101.3.4.2.3
	0x05, 0x00, 0x04, 0x40
};

static const struct {
	const u8 *data;
	size_t size;
} RSA_ASN1_templates[RSA_NR_TEMPLATES] = {
#define _(X) { RSA_digest_info_##X, sizeof(RSA_digest_info_##X) }
	/* HASH_ALGO_MD4 */ { NULL, 0 },
	/* HASH_ALGO_MD5 */ _(MD5),
	/* HASH_ALGO_SHA1 */ _(SHA1),
	/* HASH_ALGO_RIPE_MD_160 */ _(RIPE_MD_160),
	/* HASH_ALGO_SHA256 */ _(SHA256),
	/* HASH_ALGO_SHA384 */ _(SHA384),
	/* HASH_ALGO_SHA512 */ _(SHA512),
	/* HASH_ALGO_SHA224 */ _(SHA224),
#undef _
};

// Checks the k-byte encoded message EM (EM[0], the zero byte, is already known).
static int RSA_verify(const u8 *H, const u8 *EM, size_t k, size_t hash_size, const u8 *asn1_template,
		      size_t asn1_size)
{
	unsigned PS_end, T_offset, i;

	if (k < 2 + 1 + asn1_size + hash_size)
		return -EBADMSG;

	// Decode the EMSA-PKCS1-v1_5 padding.
	if (EM[1] != 0x01)
		return -EBADMSG;

	T_offset = k - (asn1_size + hash_size);
	PS_end = T_offset - 1;
	if (EM[PS_end] != 0x00)
		return -EBADMSG;

	for (i = 2; i < PS_end; i++)
		if (EM[i] != 0xff)
			return -EBADMSG;

	if (__crypto_memneq(asn1_template, EM + T_offset, asn1_size) != 0)
		return -EBADMSG;

	if (__crypto_memneq(H, EM + T_offset + asn1_size, hash_size) != 0)
		return -EKEYREJECTED;

	return 0;
}

static int RSA_verify_signature(const struct public_key *key, const struct public_key_signature *sig)
{
	size_t tsize;
	int ret;

	// Variables as per RFC 3447 sec 8.2.2
	const u8 *H = sig->digest;
	u8 *EM = NULL;
	MPI m = NULL;
	size_t k;

	if (sig->pkey_hash_algo >= RSA_NR_TEMPLATES || !RSA_ASN1_templates[sig->pkey_hash_algo].data)
		return -ENOTSUPP;
	// A digest of another length than its algorithm's cannot be compared.
	if (sig->digest_size != hash_digest_size[sig->pkey_hash_algo])
		return -EINVAL;

	// (1) Check the signature size against the public key modulus size.
	k = mpi_get_nbits(key->rsa_n);
	tsize = mpi_get_nbits(sig->rsa_s);

	// According to RFC 4880 sec 3.2, length of MPI is computed starting from the most
	// significant bit, so the RFC 3447 sec 8.2.2 size check must be relaxed to conform with
	// shorter signatures: check for <= instead.
	if (tsize > k)
		return -EBADMSG;

	// Round up and convert to octets.
	k = (k + 7) / 8;

	// (2b) Apply the RSAVP1 verification primitive to the public key: 0 <= s < n.
	if (mpi_cmp_ui(sig->rsa_s, 0) < 0 || mpi_cmp(sig->rsa_s, key->rsa_n) >= 0)
		return -EBADMSG;

	m = mpi_alloc(0);
	if (!m)
		return -ENOMEM;
	ret = mpi_powm(m, sig->rsa_s, key->rsa_e, key->rsa_n);
	if (ret < 0)
		goto error;

	// (2c) Convert the message representative (m) to an encoded message (EM) of length k
	// octets; the leading zero octet does not survive the conversion, so check its absence
	// by the bit length first.
	{
		unsigned nbytes;
		int sign;

		if (k < 2 || mpi_get_nbits(m) != k * 8 - 15) {
			ret = -ERANGE;
			goto error;
		}

		u8 *raw = (u8 *)mpi_get_buffer(m, &nbytes, &sign);
		if (!raw) {
			ret = -ENOMEM;
			goto error;
		}
		if (sign != 0 || nbytes != k - 1) {
			kfree(raw);
			ret = -EBADMSG;
			goto error;
		}
		EM = (u8 *)kmalloc(k, GFP_KERNEL);
		if (!EM) {
			kfree(raw);
			ret = -ENOMEM;
			goto error;
		}
		EM[0] = 0;
		memcpy(EM + 1, raw, k - 1);
		kfree(raw);

		// (3) Verify the encoded message.
		ret = RSA_verify(H, EM, k, sig->digest_size,
				 RSA_ASN1_templates[sig->pkey_hash_algo].data,
				 RSA_ASN1_templates[sig->pkey_hash_algo].size);
	}

error:
	kfree(EM);
	mpi_free(m);
	pr_debug("RSA: <==%s() = %d\n", __func__, ret);
	return ret;
}

const struct public_key_algorithm RSA_public_key_algorithm = {
	.name = "RSA",
	.n_pub_mpi = 2,
	.n_sec_mpi = 3,
	.n_sig_mpi = 1,
	.verify_signature = RSA_verify_signature,
};
