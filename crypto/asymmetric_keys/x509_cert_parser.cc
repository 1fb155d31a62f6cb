// The X.509 certificate parser: runs the certificate grammar and then the RSA public-key grammar
// through the ASN.1 interpreter, and collects what the key type and the signature check need.
//
// Certificates come from outside (add_key from any user, the built-in list): the interpreter
// checks every element length against its enclosing element, and each action below checks the
// lengths it relies on itself. A certificate whose key lacks its modulus or exponent is refused
// here, so that no signature check ever runs on missing numbers. Parse state is per call.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/asn1.h>
#include <norvo/asn1_decoder.h>
#include <norvo/asn1_ber_bytecode.h>
#include <norvo/oid_registry.h>
#include <keys/asymmetric-type.h>
#include "x509_parser.h"

struct x509_parse_context {
	struct x509_certificate *cert;	// certificate being constructed
	unsigned long data;		// start of the data, for offsets
	const void *cert_start;		// start of the certificate
	const void *key;		// the public key's bytes
	size_t key_size;
	enum OID last_oid;		// the last OID seen
	enum OID algo_oid;		// the signature algorithm inside the to-be-signed part
	unsigned char nr_mpi;		// MPIs taken so far
	u8 o_size;			// organisation, common name and e-mail value sizes
	u8 cn_size;
	u8 email_size;
	u16 o_offset;			// and their offsets from data
	u16 cn_offset;
	u16 email_offset;
};

enum x509_action {
	ACT_extract_key_data,
	ACT_extract_name_segment,
	ACT_note_OID,
	ACT_note_issuer,
	ACT_note_not_after,
	ACT_note_not_before,
	ACT_note_pkey_algo,
	ACT_note_serial,
	ACT_note_signature,
	ACT_note_subject,
	ACT_note_tbs_certificate,
	ACT_process_extension,
	NR__x509_actions
};

// The certificate grammar (RFC 5280, section 4.1), as the interpreter's program:
//
//   Certificate ::= SEQUENCE {
//     tbsCertificate TBSCertificate ({ x509_note_tbs_certificate }),
//     signatureAlgorithm AlgorithmIdentifier,
//     signature BIT STRING ({ x509_note_signature }) }
//   TBSCertificate ::= SEQUENCE {
//     version [0] EXPLICIT INTEGER OPTIONAL,
//     serialNumber INTEGER ({ x509_note_serial }),
//     signature AlgorithmIdentifier ({ x509_note_pkey_algo }),
//     issuer Name ({ x509_note_issuer }),
//     validity SEQUENCE { notBefore Time ({ x509_note_not_before }),
//                         notAfter Time ({ x509_note_not_after }) },
//     subject Name ({ x509_note_subject }),
//     subjectPublicKeyInfo SEQUENCE { algorithm AlgorithmIdentifier,
//                                     subjectPublicKey BIT STRING ({ x509_extract_key_data }) },
//     issuerUniqueID [1] IMPLICIT BIT STRING OPTIONAL,
//     subjectUniqueID [2] IMPLICIT BIT STRING OPTIONAL,
//     extensions [3] EXPLICIT Extensions OPTIONAL }
//   Time ::= CHOICE { UTCTime, GeneralizedTime }
//   AlgorithmIdentifier ::= SEQUENCE { algorithm OBJECT IDENTIFIER ({ x509_note_OID }),
//                                      parameters ANY OPTIONAL }
//   Name ::= SEQUENCE OF SET OF SEQUENCE { type OBJECT IDENTIFIER ({ x509_note_OID }),
//                                          value ANY ({ x509_extract_name_segment }) }
//   Extensions ::= SEQUENCE OF SEQUENCE { extnID OBJECT IDENTIFIER ({ x509_note_OID }),
//     critical BOOLEAN OPTIONAL, extnValue OCTET STRING ({ x509_process_extension }) }
//
// AlgorithmIdentifier, Name, the version and the extensions are subroutines entered by a jump
// when their constructed element matches; an action after a jump sees the element that the
// subroutine's end operation closed (for a Name: its whole content).
enum x509_labels {
	L_VERSION = 68,
	L_ALGID = 72,
	L_NAME = 78,
	L_EXTS = 93,
};

#define SEQ 0x30
#define SET 0x31
#define CONT_CONS(n) (0xa0 | (n))
#define CONT_PRIM(n) (0x80 | (n))

static const unsigned char x509_machine[] = {
	/* 0 */ ASN1_OP_MATCH, SEQ,					// Certificate
	/* 2 */ ASN1_OP_MATCH, SEQ,					// TBSCertificate
	/* 4 */ ASN1_OP_MATCH_JUMP_OR_SKIP, CONT_CONS(0), L_VERSION,
	/* 7 */ ASN1_OP_MATCH_ACT, ASN1_INT, ACT_note_serial,
	/* 10 */ ASN1_OP_MATCH_JUMP, SEQ, L_ALGID,			// signature
	/* 13 */ ASN1_OP_ACT, ACT_note_pkey_algo,
	/* 15 */ ASN1_OP_MATCH_JUMP, SEQ, L_NAME,			// issuer
	/* 18 */ ASN1_OP_ACT, ACT_note_issuer,
	/* 20 */ ASN1_OP_MATCH, SEQ,					// validity
	/* 22 */ ASN1_OP_MATCH_ACT_OR_SKIP, ASN1_UNITIM, ACT_note_not_before,
	/* 25 */ ASN1_OP_COND_MATCH_ACT_OR_SKIP, ASN1_GENTIM, ACT_note_not_before,
	/* 28 */ ASN1_OP_COND_FAIL,
	/* 29 */ ASN1_OP_MATCH_ACT_OR_SKIP, ASN1_UNITIM, ACT_note_not_after,
	/* 32 */ ASN1_OP_COND_MATCH_ACT_OR_SKIP, ASN1_GENTIM, ACT_note_not_after,
	/* 35 */ ASN1_OP_COND_FAIL,
	/* 36 */ ASN1_OP_END_SEQ,
	/* 37 */ ASN1_OP_MATCH_JUMP, SEQ, L_NAME,			// subject
	/* 40 */ ASN1_OP_ACT, ACT_note_subject,
	/* 42 */ ASN1_OP_MATCH, SEQ,					// subjectPublicKeyInfo
	/* 44 */ ASN1_OP_MATCH_JUMP, SEQ, L_ALGID,
	/* 47 */ ASN1_OP_MATCH_ACT, ASN1_BTS, ACT_extract_key_data,
	/* 50 */ ASN1_OP_END_SEQ,
	/* 51 */ ASN1_OP_MATCH_OR_SKIP, CONT_PRIM(1),			// issuerUniqueID
	/* 53 */ ASN1_OP_MATCH_OR_SKIP, CONT_PRIM(2),			// subjectUniqueID
	/* 55 */ ASN1_OP_MATCH_JUMP_OR_SKIP, CONT_CONS(3), L_EXTS,
	/* 58 */ ASN1_OP_END_SEQ_ACT, ACT_note_tbs_certificate,
	/* 60 */ ASN1_OP_MATCH_JUMP, SEQ, L_ALGID,			// signatureAlgorithm
	/* 63 */ ASN1_OP_MATCH_ACT, ASN1_BTS, ACT_note_signature,
	/* 66 */ ASN1_OP_END_SEQ,
	/* 67 */ ASN1_OP_COMPLETE,

	/* 68 L_VERSION */ ASN1_OP_MATCH, ASN1_INT,
	/* 70 */ ASN1_OP_END_SEQ,
	/* 71 */ ASN1_OP_RETURN,

	/* 72 L_ALGID */ ASN1_OP_MATCH_ACT, ASN1_OID, ACT_note_OID,
	/* 75 */ ASN1_OP_MATCH_ANY,					// parameters, if any
	/* 76 */ ASN1_OP_END_SEQ,
	/* 77 */ ASN1_OP_RETURN,

	/* 78 L_NAME */ ASN1_OP_MATCH, SET,				// RelativeDistinguishedName
	/* 80 */ ASN1_OP_MATCH, SEQ,					// AttributeTypeAndValue
	/* 82 */ ASN1_OP_MATCH_ACT, ASN1_OID, ACT_note_OID,
	/* 85 */ ASN1_OP_MATCH_ANY_ACT, ACT_extract_name_segment,
	/* 87 */ ASN1_OP_END_SEQ,
	/* 88 */ ASN1_OP_END_SET_OF, 80,
	/* 90 */ ASN1_OP_END_SEQ_OF, L_NAME,
	/* 92 */ ASN1_OP_RETURN,

	/* 93 L_EXTS */ ASN1_OP_MATCH, SEQ,				// Extensions
	/* 95 */ ASN1_OP_MATCH, SEQ,					// Extension
	/* 97 */ ASN1_OP_MATCH_ACT, ASN1_OID, ACT_note_OID,
	/* 100 */ ASN1_OP_MATCH_OR_SKIP, ASN1_BOOL,			// critical
	/* 102 */ ASN1_OP_MATCH_ACT, ASN1_OTS, ACT_process_extension,
	/* 105 */ ASN1_OP_END_SEQ,
	/* 106 */ ASN1_OP_END_SEQ_OF, 95,
	/* 108 */ ASN1_OP_END_SEQ,					// [3]
	/* 109 */ ASN1_OP_RETURN,
};
static_assert(sizeof(x509_machine) == 110);

// RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER } (RFC 3447, A.1.1)
static const unsigned char x509_rsakey_machine[] = {
	/* 0 */ ASN1_OP_MATCH, SEQ,
	/* 2 */ ASN1_OP_MATCH_ACT, ASN1_INT, 0,
	/* 5 */ ASN1_OP_MATCH_ACT, ASN1_INT, 0,
	/* 8 */ ASN1_OP_END_SEQ,
	/* 9 */ ASN1_OP_COMPLETE,
};

static int x509_extract_key_data(void *, size_t, unsigned char, const void *, size_t);
static int x509_extract_name_segment(void *, size_t, unsigned char, const void *, size_t);
static int x509_note_OID(void *, size_t, unsigned char, const void *, size_t);
static int x509_note_issuer(void *, size_t, unsigned char, const void *, size_t);
static int x509_note_not_after(void *, size_t, unsigned char, const void *, size_t);
static int x509_note_not_before(void *, size_t, unsigned char, const void *, size_t);
static int x509_note_pkey_algo(void *, size_t, unsigned char, const void *, size_t);
static int x509_note_serial(void *, size_t, unsigned char, const void *, size_t);
static int x509_note_signature(void *, size_t, unsigned char, const void *, size_t);
static int x509_note_subject(void *, size_t, unsigned char, const void *, size_t);
static int x509_note_tbs_certificate(void *, size_t, unsigned char, const void *, size_t);
static int x509_process_extension(void *, size_t, unsigned char, const void *, size_t);
static int rsa_extract_mpi(void *, size_t, unsigned char, const void *, size_t);

static const asn1_action_t x509_action_table[NR__x509_actions] = {
	/* ACT_extract_key_data */ x509_extract_key_data,
	/* ACT_extract_name_segment */ x509_extract_name_segment,
	/* ACT_note_OID */ x509_note_OID,
	/* ACT_note_issuer */ x509_note_issuer,
	/* ACT_note_not_after */ x509_note_not_after,
	/* ACT_note_not_before */ x509_note_not_before,
	/* ACT_note_pkey_algo */ x509_note_pkey_algo,
	/* ACT_note_serial */ x509_note_serial,
	/* ACT_note_signature */ x509_note_signature,
	/* ACT_note_subject */ x509_note_subject,
	/* ACT_note_tbs_certificate */ x509_note_tbs_certificate,
	/* ACT_process_extension */ x509_process_extension,
};

static const asn1_action_t x509_rsakey_action_table[] = { rsa_extract_mpi };

static const struct asn1_decoder x509_decoder = { x509_machine, sizeof(x509_machine),
						  x509_action_table };
static const struct asn1_decoder x509_rsakey_decoder = {
	x509_rsakey_machine, sizeof(x509_rsakey_machine), x509_rsakey_action_table };

void x509_free_certificate(struct x509_certificate *cert)
{
	if (!cert)
		return;
	public_key_destroy(cert->pub);
	mpi_free(cert->sig.rsa_s);
	kfree(cert->sig.digest);
	kfree(cert->issuer);
	kfree(cert->subject);
	kfree(cert->id);
	kfree(cert->skid);
	kfree(cert->authority);
	kfree(cert);
}

struct x509_certificate *x509_cert_parse(const void *data, size_t datalen)
{
	struct x509_certificate *cert;
	struct x509_parse_context *ctx;
	struct asymmetric_key_id *kid;
	long ret;

	// Matches at the end of the data are skipped, so empty data would reach the grammar's
	// actions with nothing matched.
	if (datalen == 0)
		return (struct x509_certificate *)ERR_PTR(-EBADMSG);

	ret = -ENOMEM;
	cert = (struct x509_certificate *)kzalloc(sizeof(*cert), GFP_KERNEL);
	if (!cert)
		goto error_no_cert;
	cert->pub = (struct public_key *)kzalloc(sizeof(*cert->pub), GFP_KERNEL);
	if (!cert->pub)
		goto error_no_ctx;
	ctx = (struct x509_parse_context *)kzalloc(sizeof(*ctx), GFP_KERNEL);
	if (!ctx)
		goto error_no_ctx;

	ctx->cert = cert;
	ctx->data = (unsigned long)data;

	// Attempt to decode the certificate.
	ret = asn1_ber_decoder(&x509_decoder, ctx, (const unsigned char *)data, datalen);
	if (ret < 0)
		goto error_decode;

	// Decode the public key.
	ret = asn1_ber_decoder(&x509_rsakey_decoder, ctx, (const unsigned char *)ctx->key,
			       ctx->key_size);
	if (ret < 0)
		goto error_decode;
	// The key grammar passes an empty or cut-short SEQUENCE (matches are skipped at the end
	// of data): a key without both numbers is malformed.
	if (ctx->nr_mpi < 2) {
		ret = -EBADMSG;
		goto error_decode;
	}

	// Generate the identifier by which signatures and issuers name this certificate.
	kid = asymmetric_key_generate_id(cert->raw_serial, cert->raw_serial_size, cert->raw_issuer,
					 cert->raw_issuer_size);
	if (IS_ERR(kid)) {
		ret = PTR_ERR(kid);
		goto error_decode;
	}
	cert->id = kid;

	kfree(ctx);
	return cert;

error_decode:
	kfree(ctx);
error_no_ctx:
	x509_free_certificate(cert);
error_no_cert:
	return (struct x509_certificate *)ERR_PTR(ret);
}

static int x509_note_OID(void *context, size_t, unsigned char, const void *value, size_t vlen)
{
	struct x509_parse_context *ctx = (struct x509_parse_context *)context;

	ctx->last_oid = look_up_OID(value, vlen);
	if (ctx->last_oid == OID__NR) {
		char buffer[50];

		sprint_oid(value, vlen, buffer, sizeof(buffer));
		pr_debug("X.509: Unknown OID: [%lu] %s\n",
			 (unsigned long)value - ctx->data, buffer);
	}
	return 0;
}

// The to-be-signed part, header included, is what the signature covers.
static int x509_note_tbs_certificate(void *context, size_t hdrlen, unsigned char,
				     const void *value, size_t vlen)
{
	struct x509_parse_context *ctx = (struct x509_parse_context *)context;

	ctx->cert->tbs = (const u8 *)value - hdrlen;
	ctx->cert->tbs_size = vlen + hdrlen;
	return 0;
}

// The signature algorithm named inside the to-be-signed part.
static int x509_note_pkey_algo(void *context, size_t, unsigned char, const void *, size_t)
{
	struct x509_parse_context *ctx = (struct x509_parse_context *)context;

	switch (ctx->last_oid) {
	case OID_md4WithRSAEncryption:
		ctx->cert->sig.pkey_hash_algo = HASH_ALGO_MD4;
		break;
	case OID_sha1WithRSAEncryption:
		ctx->cert->sig.pkey_hash_algo = HASH_ALGO_SHA1;
		break;
	case OID_sha256WithRSAEncryption:
		ctx->cert->sig.pkey_hash_algo = HASH_ALGO_SHA256;
		break;
	case OID_sha384WithRSAEncryption:
		ctx->cert->sig.pkey_hash_algo = HASH_ALGO_SHA384;
		break;
	case OID_sha512WithRSAEncryption:
		ctx->cert->sig.pkey_hash_algo = HASH_ALGO_SHA512;
		break;
	case OID_sha224WithRSAEncryption:
		ctx->cert->sig.pkey_hash_algo = HASH_ALGO_SHA224;
		break;
	default:
		return -ENOPKG;	// Unsupported combination
	}

	ctx->cert->sig.pkey_algo = PKEY_ALGO_RSA;
	ctx->algo_oid = ctx->last_oid;
	return 0;
}

// The outer signature algorithm must be the one the signed part names.
static int x509_note_signature(void *context, size_t, unsigned char, const void *value,
			       size_t vlen)
{
	struct x509_parse_context *ctx = (struct x509_parse_context *)context;

	if (ctx->last_oid != ctx->algo_oid) {
		pr_warn("X.509: Got cert with pkey (%u) and sig (%u) algorithm OIDs\n",
			ctx->algo_oid, ctx->last_oid);
		return -EINVAL;
	}
	// The BIT STRING's first byte counts unused bits; a signature needs more than that.
	if (vlen < 2)
		return -EBADMSG;

	ctx->cert->raw_sig = value;
	ctx->cert->raw_sig_size = vlen;
	return 0;
}

static int x509_note_serial(void *context, size_t, unsigned char, const void *value, size_t vlen)
{
	struct x509_parse_context *ctx = (struct x509_parse_context *)context;

	ctx->cert->raw_serial = value;
	ctx->cert->raw_serial_size = vlen;
	return 0;
}

// The attribute values a printable name is made from; others are ignored.
static int x509_extract_name_segment(void *context, size_t, unsigned char, const void *value,
				     size_t vlen)
{
	struct x509_parse_context *ctx = (struct x509_parse_context *)context;

	switch (ctx->last_oid) {
	case OID_commonName:
		ctx->cn_size = vlen;
		ctx->cn_offset = (unsigned long)value - ctx->data;
		break;
	case OID_organizationName:
		ctx->o_size = vlen;
		ctx->o_offset = (unsigned long)value - ctx->data;
		break;
	case OID_email_address:
		ctx->email_size = vlen;
		ctx->email_offset = (unsigned long)value - ctx->data;
		break;
	default:
		break;
	}
	return 0;
}

// Builds "Organisation: Common name", or whichever part there is, into *_name.
static int x509_fabricate_name(struct x509_parse_context *ctx, char **_name)
{
	const char *name, *data = (const char *)ctx->data;
	size_t namesize;
	char *buffer;

	if (*_name)
		return -EINVAL;

	// Empty name string if no material.
	if (!ctx->cn_size && !ctx->o_size && !ctx->email_size) {
		buffer = (char *)kmalloc(1, GFP_KERNEL);
		if (!buffer)
			return -ENOMEM;
		buffer[0] = 0;
		goto done;
	}

	if (ctx->cn_size && ctx->o_size) {
		// Consider combining O and CN, but use only the CN if it is prefixed by the O, or
		// a significant portion thereof.
		namesize = ctx->cn_size;
		name = data + ctx->cn_offset;
		if (ctx->cn_size >= ctx->o_size &&
		    memcmp(data + ctx->cn_offset, data + ctx->o_offset, ctx->o_size) == 0)
			goto single_component;
		if (ctx->cn_size >= 7 && ctx->o_size >= 7 &&
		    memcmp(data + ctx->cn_offset, data + ctx->o_offset, 7) == 0)
			goto single_component;

		buffer = (char *)kmalloc(ctx->o_size + 2 + ctx->cn_size + 1, GFP_KERNEL);
		if (!buffer)
			return -ENOMEM;

		memcpy(buffer, data + ctx->o_offset, ctx->o_size);
		buffer[ctx->o_size + 0] = ':';
		buffer[ctx->o_size + 1] = ' ';
		memcpy(buffer + ctx->o_size + 2, data + ctx->cn_offset, ctx->cn_size);
		buffer[ctx->o_size + 2 + ctx->cn_size] = 0;
		goto done;

	} else if (ctx->cn_size) {
		namesize = ctx->cn_size;
		name = data + ctx->cn_offset;
	} else if (ctx->o_size) {
		namesize = ctx->o_size;
		name = data + ctx->o_offset;
	} else {
		namesize = ctx->email_size;
		name = data + ctx->email_offset;
	}

single_component:
	buffer = (char *)kmalloc(namesize + 1, GFP_KERNEL);
	if (!buffer)
		return -ENOMEM;
	memcpy(buffer, name, namesize);
	buffer[namesize] = 0;

done:
	*_name = buffer;
	ctx->cn_size = 0;
	ctx->o_size = 0;
	ctx->email_size = 0;
	return 0;
}

static int x509_note_issuer(void *context, size_t, unsigned char, const void *value, size_t vlen)
{
	struct x509_parse_context *ctx = (struct x509_parse_context *)context;

	ctx->cert->raw_issuer = value;
	ctx->cert->raw_issuer_size = vlen;
	return x509_fabricate_name(ctx, &ctx->cert->issuer);
}

static int x509_note_subject(void *context, size_t, unsigned char, const void *value, size_t vlen)
{
	struct x509_parse_context *ctx = (struct x509_parse_context *)context;

	ctx->cert->raw_subject = value;
	ctx->cert->raw_subject_size = vlen;
	return x509_fabricate_name(ctx, &ctx->cert->subject);
}

// The key bytes, for the RSA key grammar run after the certificate's.
static int x509_extract_key_data(void *context, size_t, unsigned char, const void *value,
				 size_t vlen)
{
	struct x509_parse_context *ctx = (struct x509_parse_context *)context;

	if (ctx->last_oid != OID_rsaEncryption)
		return -ENOPKG;
	// The BIT STRING's first byte counts unused bits; the key follows it.
	if (vlen < 1)
		return -EBADMSG;

	ctx->cert->pub->pkey_algo = PKEY_ALGO_RSA;
	ctx->key = (const u8 *)value + 1;
	ctx->key_size = vlen - 1;
	return 0;
}

static int rsa_extract_mpi(void *context, size_t, unsigned char, const void *value, size_t vlen)
{
	struct x509_parse_context *ctx = (struct x509_parse_context *)context;
	MPI mpi;

	if (ctx->nr_mpi >= ARRAY_SIZE(ctx->cert->pub->mpi)) {
		pr_err("X.509: Too many public key MPIs in certificate\n");
		return -EBADMSG;
	}

	mpi = mpi_read_raw_data(value, vlen);
	if (!mpi)
		return -ENOMEM;

	ctx->cert->pub->mpi[ctx->nr_mpi++] = mpi;
	return 0;
}

// The extensions that identify keys: the subject's own identifier and its issuer's.
static int x509_process_extension(void *context, size_t, unsigned char, const void *value,
				  size_t vlen)
{
	struct x509_parse_context *ctx = (struct x509_parse_context *)context;
	struct asymmetric_key_id *kid;
	const unsigned char *v = (const unsigned char *)value;

	pr_debug("Extension: %u\n", ctx->last_oid);

	if (ctx->last_oid == OID_subjectKeyIdentifier) {
		// Get hold of the key fingerprint.
		if (ctx->cert->skid || vlen < 3)
			return -EBADMSG;
		if (v[0] != ASN1_OTS || v[1] != vlen - 2)
			return -EBADMSG;
		v += 2;
		vlen -= 2;

		ctx->cert->raw_skid_size = vlen;
		ctx->cert->raw_skid = v;
		kid = asymmetric_key_generate_id(ctx->cert->raw_subject, ctx->cert->raw_subject_size,
						 v, vlen);
		if (IS_ERR(kid))
			return PTR_ERR(kid);
		ctx->cert->skid = kid;
		return 0;
	}

	if (ctx->last_oid == OID_authorityKeyIdentifier) {
		size_t key_len;

		// Get hold of the CA key fingerprint.
		if (ctx->cert->authority || vlen < 5)
			return -EBADMSG;

		// Authority Key Identifier must be a Constructed SEQUENCE.
		if (v[0] != (ASN1_SEQ | (ASN1_CONS << 5)))
			return -EBADMSG;

		// Authority Key Identifier is not indefinite length.
		if (unlikely(vlen == ASN1_INDEFINITE_LENGTH))
			return -EBADMSG;

		if (vlen < ASN1_INDEFINITE_LENGTH) {
			// Short Form length.
			if (v[1] != vlen - 2 || v[2] != CONT_PRIM(0) || v[3] > vlen - 4)
				return -EBADMSG;

			key_len = v[3];
			v += 4;
		} else {
			// Long Form length.
			size_t seq_len = 0;
			size_t sub = v[1] - ASN1_INDEFINITE_LENGTH;

			if (v[1] != 0x81 && v[1] != 0x82)
				return -EBADMSG;

			// Calculate the length from the subsequent octets.
			v += 2;
			for (size_t i = 0; i < sub; i++) {
				seq_len <<= 8;
				seq_len |= v[i];
			}

			if (seq_len != vlen - 2 - sub || v[sub] != CONT_PRIM(0) ||
			    v[sub + 1] > vlen - 4 - sub)
				return -EBADMSG;

			key_len = v[sub + 1];
			v += (sub + 2);
		}

		kid = asymmetric_key_generate_id(ctx->cert->raw_issuer, ctx->cert->raw_issuer_size,
						 v, key_len);
		if (IS_ERR(kid))
			return PTR_ERR(kid);
		ctx->cert->authority = kid;
		return 0;
	}

	return 0;
}

// Two decimal digits; the certificate's own values are recorded without range checks.
static unsigned x509_dec2(const unsigned char *p)
{
	return (p[0] - '0') * 10 + (p[1] - '0');
}

static int x509_decode_time(struct tm *tm, size_t, unsigned char tag, const unsigned char *value,
			    size_t vlen)
{
	const unsigned char *p = value;

	if (tag == ASN1_UNITIM) {
		// UTCTime: YYMMDDHHMMSSZ
		if (vlen != 13)
			goto unsupported_time;
		tm->tm_year = x509_dec2(p);
		if (tm->tm_year < 50)
			tm->tm_year += 2000;
		else
			tm->tm_year += 1900;
		p += 2;
	} else if (tag == ASN1_GENTIM) {
		// GenTime: YYYYMMDDHHMMSSZ
		if (vlen != 15)
			goto unsupported_time;
		tm->tm_year = x509_dec2(p) * 100 + x509_dec2(p + 2);
		p += 4;
	} else {
		goto unsupported_time;
	}

	tm->tm_year -= 1900;
	tm->tm_mon = x509_dec2(p) - 1;
	tm->tm_mday = x509_dec2(p + 2);
	tm->tm_hour = x509_dec2(p + 4);
	tm->tm_min = x509_dec2(p + 6);
	tm->tm_sec = x509_dec2(p + 8);
	if (p[10] != 'Z')
		goto unsupported_time;
	return 0;

unsupported_time:
	pr_debug("X.509: Got unsupported time [tag %02x]: '%*.*s'\n", tag, (int)vlen, (int)vlen,
		 value);
	return -EBADMSG;
}

static int x509_note_not_before(void *context, size_t hdrlen, unsigned char tag,
				const void *value, size_t vlen)
{
	struct x509_parse_context *ctx = (struct x509_parse_context *)context;

	return x509_decode_time(&ctx->cert->valid_from, hdrlen, tag,
				(const unsigned char *)value, vlen);
}

static int x509_note_not_after(void *context, size_t hdrlen, unsigned char tag,
			       const void *value, size_t vlen)
{
	struct x509_parse_context *ctx = (struct x509_parse_context *)context;

	return x509_decode_time(&ctx->cert->valid_to, hdrlen, tag, (const unsigned char *)value,
				vlen);
}
