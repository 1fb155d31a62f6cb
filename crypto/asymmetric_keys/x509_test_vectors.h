// The build-time test data of tools/gen_x509_vectors.py: RSA keys A and B, a message's digests
// with A's signatures over them (proper and deliberately malformed), and two certificates.
#pragma once
#include <norvo/types.h>

#define X509TEST_BLOB(name) \
	extern "C" const unsigned char x509test_##name[], x509test_##name##_end[];
X509TEST_BLOB(a_n)
X509TEST_BLOB(b_n)
X509TEST_BLOB(e)
X509TEST_BLOB(sha256)
X509TEST_BLOB(sha1)
X509TEST_BLOB(sig_sha256)
X509TEST_BLOB(sig_sha1)
X509TEST_BLOB(sig_bad_prefix)
X509TEST_BLOB(sig_bad_padding)
X509TEST_BLOB(sig_block_type_2)
X509TEST_BLOB(cert_a)
X509TEST_BLOB(cert_b)
X509TEST_BLOB(cert_b_tbs_sha256)
#undef X509TEST_BLOB

struct x509test_blob {
	const unsigned char *data;
	size_t size;
};

#define X509TEST(name) \
	(struct x509test_blob){ x509test_##name, (size_t)(x509test_##name##_end - x509test_##name) }
