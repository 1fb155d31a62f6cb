// X.509 certificates as the parser leaves them. Every raw_* field and tbs point into the caller's
// input, which must outlive the certificate; the names, identifiers, digest and MPIs are owned.
#pragma once
#include <norvo/types.h>
#include <norvo/time.h>
#include <crypto/public_key.h>
#include <keys/asymmetric-type.h>

struct x509_certificate {
	struct x509_certificate *next;
	struct x509_certificate *signer;	// chain links for callers; not used here
	struct public_key *pub;
	struct public_key_signature sig;
	char *issuer;			// printable names, NUL-terminated
	char *subject;
	struct asymmetric_key_id *id;		// issuer plus serial number
	struct asymmetric_key_id *skid;		// subject name plus subject key identifier
	struct asymmetric_key_id *authority;	// issuer name plus authority key identifier
	struct tm valid_from;		// as the certificate states it; not range-checked
	struct tm valid_to;
	const void *tbs;		// the to-be-signed element, header included
	unsigned tbs_size;
	unsigned raw_sig_size;		// BIT STRING content, its bit-count byte included
	const void *raw_sig;
	const void *raw_serial;
	unsigned raw_serial_size;
	unsigned raw_issuer_size;
	const void *raw_issuer;		// Name content, without the SEQUENCE header
	const void *raw_subject;
	unsigned raw_subject_size;
	unsigned raw_skid_size;
	const void *raw_skid;
	unsigned index;
	bool seen;
	bool verified;
	bool trusted;
	bool unsupported_crypto;	// the hash or key algorithm is not available
};

extern "C" {
// Parses a DER certificate: the certificate or an ERR_PTR (-EBADMSG, -EMSGSIZE, -ENOPKG,
// -EINVAL, -ENOMEM); data must outlive it.
struct x509_certificate *x509_cert_parse(const void *data, size_t datalen);
void x509_free_certificate(struct x509_certificate *cert);
// Reads the signature value and hashes the to-be-signed part into sig.digest.
int x509_get_sig_params(struct x509_certificate *cert);
struct key;
// Looks an issuer up in keyring by identifier ("id:" by tail when partial, else "ex:"): the key
// with a reference, -ENOKEY, or another error.
struct key *x509_request_asymmetric_key(struct key *keyring, const struct asymmetric_key_id *kid,
					bool partial);
// Checks cert's signature with pub.
int x509_check_signature(const struct public_key *pub, struct x509_certificate *cert);
}
