// RSA PKCS#1 v1.5 verification against openssl-made keys and signatures (good, corrupted, wrong
// key, wrong digest, malformed encodings), through public_key_verify_signature.
#include <norvo/ktest.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <crypto/public_key.h>
#include "x509_test_vectors.h"

static MPI mpi_of(struct x509test_blob b)
{
	return mpi_read_raw_data(b.data, b.size);
}

// An RSA key with modulus n and exponent 65537.
static struct public_key *make_key(struct x509test_blob n)
{
	struct public_key *pk = (struct public_key *)kzalloc(sizeof(*pk), GFP_KERNEL);

	if (!pk)
		return NULL;
	pk->pkey_algo = PKEY_ALGO_RSA;
	pk->id_type = PKEY_ID_X509;
	pk->algo = &RSA_public_key_algorithm;
	pk->rsa_n = mpi_of(n);
	pk->rsa_e = mpi_of(X509TEST(e));
	return pk;
}

enum sig_change { AS_IS, FLIP_SIG_BYTE, FLIP_DIGEST_BYTE, SIG_EQUALS_N, SIG_ZERO };

static void verify_table(struct ktest *t)
{
	static const struct {
		const char *what;
		int key;	// 0: key A, 1: key B
		int sig;	// index into sigs below
		enum hash_algo hash;
		enum sig_change change;
		int ret;	// 1: any failure of -EBADMSG and -ERANGE (depends on the random keys)
	} cases[] = {
		{ "sha256, good", 0, 0, HASH_ALGO_SHA256, AS_IS, 0 },
		{ "sha1, good", 0, 1, HASH_ALGO_SHA1, AS_IS, 0 },
		{ "sha256, other digest", 0, 0, HASH_ALGO_SHA256, FLIP_DIGEST_BYTE, -EKEYREJECTED },
		{ "sha1, other digest", 0, 1, HASH_ALGO_SHA1, FLIP_DIGEST_BYTE, -EKEYREJECTED },
		{ "sha256 signature taken for sha1", 0, 0, HASH_ALGO_SHA1, AS_IS, -EBADMSG },
		{ "flipped signature byte", 0, 0, HASH_ALGO_SHA256, FLIP_SIG_BYTE, 1 },
		{ "wrong key", 1, 0, HASH_ALGO_SHA256, AS_IS, 1 },
		{ "signature equal to the modulus", 0, 0, HASH_ALGO_SHA256, SIG_EQUALS_N, -EBADMSG },
		{ "signature zero", 0, 0, HASH_ALGO_SHA256, SIG_ZERO, -ERANGE },
		{ "corrupted DigestInfo prefix", 0, 2, HASH_ALGO_SHA256, AS_IS, -EBADMSG },
		{ "padding byte not 0xff", 0, 3, HASH_ALGO_SHA256, AS_IS, -EBADMSG },
		{ "block type 2: the message is one bit too long", 0, 4, HASH_ALGO_SHA256, AS_IS, -ERANGE },
		{ "md4 has no DigestInfo", 0, 0, HASH_ALGO_MD4, AS_IS, -ENOTSUPP },
	};
	const struct x509test_blob sigs[] = { X509TEST(sig_sha256), X509TEST(sig_sha1),
					      X509TEST(sig_bad_prefix), X509TEST(sig_bad_padding),
					      X509TEST(sig_block_type_2) };
	struct public_key *keys[2] = { make_key(X509TEST(a_n)), make_key(X509TEST(b_n)) };
	KTEST_ASSERT(t, keys[0] && keys[0]->rsa_n && keys[0]->rsa_e && keys[1] && keys[1]->rsa_n);
	KTEST_EXPECT_EQ(t, mpi_get_nbits(keys[0]->rsa_n), 2048);

	for (const auto &c : cases) {
		struct x509test_blob digest = c.hash == HASH_ALGO_SHA1 ? X509TEST(sha1) : X509TEST(sha256);
		u8 buf[512], dig[64];
		struct x509test_blob s = sigs[c.sig];

		memcpy(buf, s.data, s.size);
		memcpy(dig, digest.data, digest.size);
		if (c.change == FLIP_SIG_BYTE)
			buf[s.size / 2] ^= 0x10;
		if (c.change == FLIP_DIGEST_BYTE)
			dig[digest.size - 1] ^= 0x01;

		struct public_key_signature sig = {};
		sig.digest = dig;
		sig.digest_size = c.hash == HASH_ALGO_MD4 ? 16 : digest.size;
		sig.nr_mpi = 1;
		sig.pkey_algo = PKEY_ALGO_RSA;
		sig.pkey_hash_algo = c.hash;
		if (c.change == SIG_EQUALS_N)
			sig.rsa_s = mpi_of(X509TEST(a_n));
		else if (c.change == SIG_ZERO)
			sig.rsa_s = mpi_read_raw_data("\0", 1);
		else
			sig.rsa_s = mpi_read_raw_data(buf, s.size);
		KTEST_ASSERT(t, sig.rsa_s);

		int ret = public_key_verify_signature(keys[c.key], &sig);
		if (c.ret == 1)
			KTEST_EXPECT_MSG(t, ret == -EBADMSG || ret == -ERANGE, "%s: returned %d",
					 c.what, ret);
		else
			KTEST_EXPECT_MSG(t, ret == c.ret, "%s: returned %d, expected %d", c.what, ret,
					 c.ret);
		mpi_free(sig.rsa_s);
	}
	public_key_destroy(keys[0]);
	public_key_destroy(keys[1]);
}

// What the verifier refuses before any arithmetic.
static void verify_refusals(struct ktest *t)
{
	struct public_key *pk = make_key(X509TEST(a_n));
	KTEST_ASSERT(t, pk && pk->rsa_n && pk->rsa_e);
	struct x509test_blob s = X509TEST(sig_sha256);
	u8 dig[32];
	memcpy(dig, X509TEST(sha256).data, sizeof(dig));

	struct public_key_signature sig = {};
	sig.digest = dig;
	sig.digest_size = 32;
	sig.nr_mpi = 1;
	sig.pkey_algo = PKEY_ALGO_RSA;
	sig.pkey_hash_algo = HASH_ALGO_SHA256;
	sig.rsa_s = mpi_read_raw_data(s.data, s.size);
	KTEST_ASSERT(t, sig.rsa_s);
	KTEST_EXPECT_EQ(t, public_key_verify_signature(pk, &sig), 0);

	sig.nr_mpi = 2;
	KTEST_EXPECT_EQ(t, public_key_verify_signature(pk, &sig), -EINVAL);
	sig.nr_mpi = 1;
	sig.digest_size = 20;
	KTEST_EXPECT_EQ(t, public_key_verify_signature(pk, &sig), -EINVAL);
	sig.digest_size = 32;
	sig.digest = NULL;
	KTEST_EXPECT_EQ(t, public_key_verify_signature(pk, &sig), -EINVAL);
	sig.digest = dig;

	// A key without its exponent (an empty or cut-short key SEQUENCE) is never used.
	MPI e = pk->rsa_e;
	pk->rsa_e = NULL;
	KTEST_EXPECT_EQ(t, public_key_verify_signature(pk, &sig), -EINVAL);
	pk->rsa_e = e;

	// Without an algorithm pointer the table entry of pkey_algo is used; DSA has none.
	pk->algo = NULL;
	KTEST_EXPECT_EQ(t, public_key_verify_signature(pk, &sig), 0);
	pk->pkey_algo = PKEY_ALGO_DSA;
	KTEST_EXPECT_EQ(t, public_key_verify_signature(pk, &sig), -ENOPKG);

	mpi_free(sig.rsa_s);
	public_key_destroy(pk);
}

// The MPI wrappers: raw bytes in, bytes out without leading zeros, comparisons.
static void mpi_basics(struct ktest *t)
{
	static const u8 raw[] = { 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05 };
	MPI a = mpi_read_raw_data(raw, sizeof(raw));
	MPI b = mpi_read_raw_data(raw + 2, 4);
	MPI r = mpi_alloc(0);
	KTEST_ASSERT(t, a && b && r);
	KTEST_EXPECT_EQ(t, mpi_get_nbits(a), 33);
	KTEST_EXPECT_GT(t, mpi_cmp(a, b), 0);
	KTEST_EXPECT_LT(t, mpi_cmp(b, a), 0);
	KTEST_EXPECT_EQ(t, mpi_cmp_ui(b, 0x01020304), 0);

	unsigned n;
	int sign;
	u8 *p = (u8 *)mpi_get_buffer(a, &n, &sign);
	KTEST_ASSERT(t, p);
	KTEST_EXPECT_EQ(t, n, 5);
	KTEST_EXPECT_EQ(t, sign, 0);
	KTEST_EXPECT_MEMEQ(t, p, raw + 2, 5);
	kfree(p);

	// Exponent 1 gives the base back (it is below the modulus); 3^3 mod 5 = 2.
	MPI one = mpi_read_raw_data("\x01", 1), three = mpi_read_raw_data("\x03", 1);
	KTEST_ASSERT(t, one && three);
	KTEST_EXPECT_EQ(t, mpi_powm(r, b, one, a), 0);
	KTEST_EXPECT_EQ(t, mpi_cmp(r, b), 0);
	MPI five = mpi_read_raw_data("\x05", 1);
	KTEST_ASSERT(t, five);
	KTEST_EXPECT_EQ(t, mpi_powm(r, three, three, five), 0);
	KTEST_EXPECT_EQ(t, mpi_cmp_ui(r, 2), 0);
	MPI zero = mpi_read_raw_data("", 0);
	KTEST_ASSERT(t, zero);
	KTEST_EXPECT_EQ(t, mpi_get_nbits(zero), 0);
	KTEST_EXPECT_EQ(t, mpi_powm(r, three, three, zero), -EINVAL);

	mpi_free(a);
	mpi_free(b);
	mpi_free(r);
	mpi_free(one);
	mpi_free(three);
	mpi_free(five);
	mpi_free(zero);
}

KTEST_SUITE(rsa, KTEST_CASE(verify_table), KTEST_CASE(verify_refusals), KTEST_CASE(mpi_basics));
