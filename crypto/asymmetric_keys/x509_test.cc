// The X.509 parser on openssl-made certificates (names, identifiers, key, times, cut-short and
// altered copies) and on small hand-built certificates that show the key and time checks.
#include <norvo/ktest.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/time.h>
#include <keys/asymmetric-type.h>
#include "x509_parser.h"
#include "x509_test_vectors.h"

static void openssl_certificates(struct ktest *t)
{
	struct x509test_blob a = X509TEST(cert_a), b = X509TEST(cert_b);
	struct x509_certificate *ca = x509_cert_parse(a.data, a.size);
	struct x509_certificate *cb = x509_cert_parse(b.data, b.size);

	KTEST_ASSERT(t, !IS_ERR(ca) && !IS_ERR(cb));
	// Organisation and common name that share no prefix are both kept.
	KTEST_EXPECT_STREQ(t, ca->subject, "Example Corp: Build key");
	KTEST_EXPECT_STREQ(t, ca->issuer, "Example Corp: Build key");
	// A common name that begins with the organisation stands alone.
	KTEST_EXPECT_STREQ(t, cb->subject, "Example Signing Key");
	KTEST_EXPECT_STREQ(t, cb->issuer, "Example Corp: Build key");

	KTEST_EXPECT_EQ(t, cb->raw_serial_size, 2);
	KTEST_EXPECT_MEMEQ(t, cb->raw_serial, "\x00\x80", 2);
	KTEST_EXPECT_EQ(t, cb->sig.pkey_hash_algo, HASH_ALGO_SHA256);
	KTEST_EXPECT_EQ(t, cb->sig.pkey_algo, PKEY_ALGO_RSA);
	KTEST_EXPECT_EQ(t, cb->pub->pkey_algo, PKEY_ALGO_RSA);

	// The keys are the ones openssl made.
	MPI an = mpi_read_raw_data(X509TEST(a_n).data, X509TEST(a_n).size);
	MPI bn = mpi_read_raw_data(X509TEST(b_n).data, X509TEST(b_n).size);
	KTEST_ASSERT(t, an && bn);
	KTEST_EXPECT_EQ(t, mpi_cmp(ca->pub->rsa_n, an), 0);
	KTEST_EXPECT_EQ(t, mpi_cmp(cb->pub->rsa_n, bn), 0);
	KTEST_EXPECT_EQ(t, mpi_cmp_ui(cb->pub->rsa_e, 65537), 0);
	mpi_free(an);
	mpi_free(bn);

	// Identifiers: B names A as its authority; A's own authority is itself.
	KTEST_ASSERT(t, ca->skid && ca->authority && cb->skid && cb->authority && cb->id);
	KTEST_EXPECT(t, asymmetric_key_id_same(ca->skid, ca->authority));
	KTEST_EXPECT(t, asymmetric_key_id_same(cb->authority, ca->skid));
	KTEST_EXPECT(t, !asymmetric_key_id_same(cb->skid, ca->skid));
	KTEST_EXPECT_EQ(t, cb->raw_skid_size, 20);
	KTEST_EXPECT_EQ(t, cb->id->len, 2 + cb->raw_issuer_size);
	// The last 4 bytes of the key identifier match by tail, the first 4 do not.
	struct asymmetric_key_id *tail = asymmetric_key_generate_id(
		(const u8 *)cb->raw_skid + cb->raw_skid_size - 4, 4, NULL, 0);
	struct asymmetric_key_id *head = asymmetric_key_generate_id(cb->raw_skid, 4, NULL, 0);
	KTEST_ASSERT(t, !IS_ERR(tail) && !IS_ERR(head));
	KTEST_EXPECT(t, asymmetric_key_id_partial(cb->skid, tail));
	KTEST_EXPECT(t, !asymmetric_key_id_partial(cb->skid, head));
	KTEST_EXPECT(t, !asymmetric_key_id_partial(tail, cb->skid));
	kfree(tail);
	kfree(head);

	// The signed part runs from the start of the TBS header to the signature algorithm.
	KTEST_EXPECT(t, (const u8 *)cb->tbs == b.data + 4);
	KTEST_EXPECT_EQ(t, cb->raw_sig_size, 257);
	KTEST_EXPECT_GT(t, cb->valid_from.tm_year, 120);
	// The generator asks for 3650 days; what that makes of the years depends on the leap days
	// after the build's date.
	const struct tm *f = &cb->valid_from, *u = &cb->valid_to;
	time64_t from = mktime64((unsigned int)f->tm_year + 1900, (unsigned int)f->tm_mon + 1,
				 (unsigned int)f->tm_mday, (unsigned int)f->tm_hour,
				 (unsigned int)f->tm_min, (unsigned int)f->tm_sec);
	time64_t to = mktime64((unsigned int)u->tm_year + 1900, (unsigned int)u->tm_mon + 1,
			       (unsigned int)u->tm_mday, (unsigned int)u->tm_hour,
			       (unsigned int)u->tm_min, (unsigned int)u->tm_sec);
	KTEST_EXPECT_EQ(t, (long long)(to - from), 3650LL * 86400);

	x509_free_certificate(ca);
	x509_free_certificate(cb);
}

static const u8 sha256rsa[] = { 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b };
static const u8 rsaenc[] = { 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01 };

static long find(const u8 *data, size_t size, const u8 *what, size_t n, size_t from)
{
	for (size_t i = from; i + n <= size; i++)
		if (!memcmp(data + i, what, n))
			return i;
	return -1;
}

// Cut-short and altered copies of a real certificate.
static void damaged_certificates(struct ktest *t)
{
	struct x509test_blob b = X509TEST(cert_b);
	u8 *copy = (u8 *)kmalloc(b.size, GFP_KERNEL);
	KTEST_ASSERT(t, copy);

	const size_t cuts[] = { 0, 1, 2, 4, 10, b.size / 2, b.size - 2, b.size - 1 };
	for (size_t cut : cuts) {
		memcpy(copy, b.data, b.size);
		struct x509_certificate *c = x509_cert_parse(copy, cut);
		KTEST_EXPECT_MSG(t, IS_ERR(c) && PTR_ERR(c) == -EBADMSG, "cut at %zu: %ld", cut,
				 IS_ERR(c) ? PTR_ERR(c) : 0L);
		if (!IS_ERR(c))
			x509_free_certificate(c);
	}

	long inner = find(b.data, b.size, sha256rsa, sizeof(sha256rsa), 0);
	long outer = find(b.data, b.size, sha256rsa, sizeof(sha256rsa), inner + 1);
	long key = find(b.data, b.size, rsaenc, sizeof(rsaenc), 0);
	KTEST_ASSERT(t, inner > 0 && outer > inner && key > 0);
	static const struct {
		const char *what;
		int which;	// 0 inner, 1 outer, 2 key algorithm
		u8 last;	// new last byte of that OID
		long ret;
	} changes[] = {
		{ "sha1 inside, sha256 outside", 0, 0x05, -EINVAL },
		{ "sha256 inside, sha1 outside", 1, 0x05, -EINVAL },
		{ "md2 signature algorithm", 0, 0x02, -ENOPKG },
		{ "key algorithm not RSA", 2, 0x02, -ENOPKG },
	};
	for (const auto &c : changes) {
		memcpy(copy, b.data, b.size);
		long at = c.which == 0 ? inner : c.which == 1 ? outer : key;
		copy[at + sizeof(sha256rsa) - 1] = c.last;
		struct x509_certificate *cert = x509_cert_parse(copy, b.size);
		KTEST_EXPECT_MSG(t, IS_ERR(cert) && PTR_ERR(cert) == c.ret, "%s: %ld", c.what,
				 IS_ERR(cert) ? PTR_ERR(cert) : 0L);
		if (!IS_ERR(cert))
			x509_free_certificate(cert);
	}
	kfree(copy);
}

// A small DER writer for hand-built certificates (elements up to 255 bytes).
struct der {
	u8 d[400];
	size_t n;
};

static void der_put(struct der *out, const void *p, size_t n)
{
	memcpy(out->d + out->n, p, n);
	out->n += n;
}

static void der_tlv(struct der *out, u8 tag, const struct der *content)
{
	out->d[out->n++] = tag;
	if (content->n >= 128)
		out->d[out->n++] = 0x81;
	out->d[out->n++] = content->n;
	der_put(out, content->d, content->n);
}

static void der_raw_tlv(struct der *out, u8 tag, const void *p, size_t n)
{
	struct der c = {};
	der_put(&c, p, n);
	der_tlv(out, tag, &c);
}

// SEQ { TBS { [0] { INT 2 }, INT 1, SEQ { sha256RSA }, issuer, SEQ { from, to }, subject,
// SEQ { SEQ { rsaEncryption, NULL }, BIT STRING { 00 key } } }, SEQ { sha256RSA }, BIT STRING }
static size_t build_cert(u8 *out, const u8 *key, size_t key_len, u8 time_tag, const char *from)
{
	// Nineteen pieces of 400 bytes would overflow a kernel stack: they live here, one
	// certificate at a time.
	static struct der work[19];
	memset(work, 0, sizeof(work));
	struct der &name = work[0], &rdn = work[1], &atv = work[2], &algo = work[3];
	struct der &spki_algo = work[4], &spki = work[5], &validity = work[6], &tbs = work[7];
	struct der &tbs_seq = work[8], &cert = work[9], &cert_seq = work[10], &ver = work[11];
	struct der &bits = work[12], &set = work[13], &oid = work[14], &times = work[15];
	struct der &koid = work[16], &spki_c = work[17], &v = work[18];

	der_raw_tlv(&atv, 0x06, "\x55\x04\x03", 3);
	der_raw_tlv(&atv, 0x0c, "tiny", 4);
	der_tlv(&rdn, 0x30, &atv);
	der_tlv(&set, 0x31, &rdn);
	der_tlv(&name, 0x30, &set);

	der_raw_tlv(&oid, 0x06, sha256rsa, sizeof(sha256rsa));
	der_tlv(&algo, 0x30, &oid);

	der_raw_tlv(&times, time_tag, from, strlen(from));
	der_raw_tlv(&times, 0x17, "300101000000Z", 13);
	der_tlv(&validity, 0x30, &times);

	der_raw_tlv(&koid, 0x06, rsaenc, sizeof(rsaenc));
	der_raw_tlv(&koid, 0x05, "", 0);
	der_tlv(&spki_algo, 0x30, &koid);
	bits.d[bits.n++] = 0;
	der_put(&bits, key, key_len);
	spki_c = spki_algo;
	der_tlv(&spki_c, 0x03, &bits);
	der_tlv(&spki, 0x30, &spki_c);

	der_raw_tlv(&v, 0x02, "\x02", 1);
	der_tlv(&ver, 0xa0, &v);
	der_put(&tbs, ver.d, ver.n);
	der_raw_tlv(&tbs, 0x02, "\x01", 1);
	der_put(&tbs, algo.d, algo.n);
	der_put(&tbs, name.d, name.n);
	der_put(&tbs, validity.d, validity.n);
	der_put(&tbs, name.d, name.n);
	der_put(&tbs, spki.d, spki.n);
	der_tlv(&tbs_seq, 0x30, &tbs);

	der_put(&cert, tbs_seq.d, tbs_seq.n);
	der_put(&cert, algo.d, algo.n);
	der_raw_tlv(&cert, 0x03, "\x00\x5a", 2);
	der_tlv(&cert_seq, 0x30, &cert);
	memcpy(out, cert_seq.d, cert_seq.n);
	return cert_seq.n;
}

#define K(...) (const u8[]){ __VA_ARGS__ }, sizeof((const u8[]){ __VA_ARGS__ })

static void hand_built_keys_and_times(struct ktest *t)
{
	static const struct {
		const char *what;
		const u8 *key;
		size_t key_len;
		u8 time_tag;
		const char *from;
		long ret;
		long year;	// tm_year of valid_from when parsed
	} cases[] = {
		{ "two INTEGERs", K(0x30, 0x06, 0x02, 0x01, 0x77, 0x02, 0x01, 0x03), 0x17,
		  "491231235959Z", 0, 149 },
		{ "UTCTime 50 is 1950", K(0x30, 0x06, 0x02, 0x01, 0x77, 0x02, 0x01, 0x03), 0x17,
		  "500101000000Z", 0, 50 },
		{ "GeneralizedTime", K(0x30, 0x06, 0x02, 0x01, 0x77, 0x02, 0x01, 0x03), 0x18,
		  "20260102030405Z", 0, 126 },
		{ "time without Z", K(0x30, 0x06, 0x02, 0x01, 0x77, 0x02, 0x01, 0x03), 0x17,
		  "4912312359590", -EBADMSG, 0 },
		{ "time of another length", K(0x30, 0x06, 0x02, 0x01, 0x77, 0x02, 0x01, 0x03), 0x17,
		  "4912312359Z", -EBADMSG, 0 },
		{ "empty key SEQUENCE", K(0x30, 0x00), 0x17, "491231235959Z", -EBADMSG, 0 },
		{ "modulus only", K(0x30, 0x03, 0x02, 0x01, 0x77), 0x17, "491231235959Z", -EBADMSG, 0 },
		{ "no key bytes at all", K(0x00), 0x17, "491231235959Z", -EBADMSG, 0 },
		{ "three INTEGERs", K(0x30, 0x09, 0x02, 0x01, 0x77, 0x02, 0x01, 0x03, 0x02, 0x01, 0x01),
		  0x17, "491231235959Z", -EBADMSG, 0 },
		{ "key length past its BIT STRING", K(0x30, 0x08, 0x02, 0x01, 0x77, 0x02, 0x01, 0x03),
		  0x17, "491231235959Z", -EBADMSG, 0 },
	};
	u8 *buf = (u8 *)kmalloc(512, GFP_KERNEL);
	KTEST_ASSERT(t, buf);

	for (const auto &c : cases) {
		// "no key bytes": the BIT STRING holds only its unused-bits byte.
		size_t n = build_cert(buf, c.key, c.key_len == 1 ? 0 : c.key_len, c.time_tag, c.from);
		struct x509_certificate *cert = x509_cert_parse(buf, n);
		long ret = IS_ERR(cert) ? PTR_ERR(cert) : 0;
		KTEST_EXPECT_MSG(t, ret == c.ret, "%s: %ld, expected %ld", c.what, ret, c.ret);
		if (!IS_ERR(cert)) {
			KTEST_EXPECT_MSG(t, cert->valid_from.tm_year == c.year, "%s: year %ld",
					 c.what, cert->valid_from.tm_year);
			KTEST_EXPECT_STREQ(t, cert->subject, "tiny");
			KTEST_EXPECT(t, cert->pub->rsa_n && cert->pub->rsa_e && !cert->skid);
			x509_free_certificate(cert);
		}
	}
	kfree(buf);
}

// The certificate's signature checked with its issuer's key and with a wrong one. The digest is
// the build's (host-computed), so that the check does not depend on a hash being registered.
static void certificate_signature(struct ktest *t)
{
	struct x509test_blob a = X509TEST(cert_a), b = X509TEST(cert_b);
	struct x509_certificate *ca = x509_cert_parse(a.data, a.size);
	struct x509_certificate *cb = x509_cert_parse(b.data, b.size);
	KTEST_ASSERT(t, !IS_ERR(ca) && !IS_ERR(cb));

	cb->sig.rsa_s = mpi_read_raw_data(cb->raw_sig, cb->raw_sig_size);
	cb->sig.nr_mpi = 1;
	cb->sig.digest = (u8 *)kmalloc(32, GFP_KERNEL);
	KTEST_ASSERT(t, cb->sig.rsa_s && cb->sig.digest);
	memcpy(cb->sig.digest, X509TEST(cert_b_tbs_sha256).data, 32);
	cb->sig.digest_size = 32;
	ca->pub->algo = &RSA_public_key_algorithm;
	cb->pub->algo = &RSA_public_key_algorithm;

	KTEST_EXPECT_EQ(t, x509_check_signature(ca->pub, cb), 0);
	int ret = x509_check_signature(cb->pub, cb);
	KTEST_EXPECT_MSG(t, ret == -EBADMSG || ret == -ERANGE, "own key: %d", ret);
	cb->sig.digest[0] ^= 1;
	KTEST_EXPECT_EQ(t, x509_check_signature(ca->pub, cb), -EKEYREJECTED);

	x509_free_certificate(ca);
	x509_free_certificate(cb);
}

KTEST_SUITE(x509, KTEST_CASE(openssl_certificates), KTEST_CASE(certificate_signature), KTEST_CASE(damaged_certificates),
	    KTEST_CASE(hand_built_keys_and_times));
