// The registry of the object identifiers the kernel understands: a fixed enumeration, looked up
// from DER-encoded content bytes and printed in dotted form. The tables are constant.
#pragma once
#include <norvo/types.h>

enum OID {
	OID_id_dsa_with_sha1,		// 1.2.840.10040.4.3
	OID_id_dsa,			// 1.2.840.10040.4.1
	OID_id_ecdsa_with_sha1,		// 1.2.840.10045.4.1
	OID_id_ecPublicKey,		// 1.2.840.10045.2.1
	OID_rsaEncryption,		// 1.2.840.113549.1.1.1
	OID_md2WithRSAEncryption,	// 1.2.840.113549.1.1.2
	OID_md3WithRSAEncryption,	// 1.2.840.113549.1.1.3
	OID_md4WithRSAEncryption,	// 1.2.840.113549.1.1.4
	OID_sha1WithRSAEncryption,	// 1.2.840.113549.1.1.5
	OID_sha256WithRSAEncryption,	// 1.2.840.113549.1.1.11
	OID_sha384WithRSAEncryption,	// 1.2.840.113549.1.1.12
	OID_sha512WithRSAEncryption,	// 1.2.840.113549.1.1.13
	OID_sha224WithRSAEncryption,	// 1.2.840.113549.1.1.14
	OID_data,			// 1.2.840.113549.1.7.1
	OID_signed_data,		// 1.2.840.113549.1.7.2
	OID_email_address,		// 1.2.840.113549.1.9.1
	OID_content_type,		// 1.2.840.113549.1.9.3
	OID_messageDigest,		// 1.2.840.113549.1.9.4
	OID_signingTime,		// 1.2.840.113549.1.9.5
	OID_smimeCapabilites,		// 1.2.840.113549.1.9.15
	OID_smimeAuthenticatedAttrs,	// 1.2.840.113549.1.9.16.2.11
	OID_md2,			// 1.2.840.113549.2.2
	OID_md4,			// 1.2.840.113549.2.4
	OID_md5,			// 1.2.840.113549.2.5
	OID_msIndirectData,		// 1.3.6.1.4.1.311.2.1.4
	OID_msPeImageDataObjId,		// 1.3.6.1.4.1.311.2.1.15
	OID_msIndividualSPKeyPurpose,	// 1.3.6.1.4.1.311.2.1.21
	OID_msOutlookExpress,		// 1.3.6.1.4.1.311.16.4
	OID_certAuthInfoAccess,		// 1.3.6.1.5.5.7.1.1
	OID_sha1,			// 1.3.14.3.2.26
	OID_sha256,			// 2.16.840.1.101.3.4.2.1
	OID_commonName,			// 2.5.4.3
	OID_surname,			// 2.5.4.4
	OID_countryName,		// 2.5.4.6
	OID_locality,			// 2.5.4.7
	OID_stateOrProvinceName,	// 2.5.4.8
	OID_organizationName,		// 2.5.4.10
	OID_organizationUnitName,	// 2.5.4.11
	OID_title,			// 2.5.4.12
	OID_description,		// 2.5.4.13
	OID_name,			// 2.5.4.41
	OID_givenName,			// 2.5.4.42
	OID_initials,			// 2.5.4.43
	OID_generationalQualifier,	// 2.5.4.44
	OID_subjectKeyIdentifier,	// 2.5.29.14
	OID_keyUsage,			// 2.5.29.15
	OID_subjectAltName,		// 2.5.29.17
	OID_issuerAltName,		// 2.5.29.18
	OID_basicConstraints,		// 2.5.29.19
	OID_crlDistributionPoints,	// 2.5.29.31
	OID_certPolicies,		// 2.5.29.32
	OID_authorityKeyIdentifier,	// 2.5.29.35
	OID_extKeyUsage,		// 2.5.29.37
	OID__NR
};
static_assert(OID__NR == 53);

extern "C" {
// The enumerator of DER content bytes (no tag or length), or OID__NR when not registered.
enum OID look_up_OID(const void *data, size_t datasize);
// Dotted text of DER content bytes: characters written, -EBADMSG for an empty or truncated
// encoding, -ENOBUFS when the text and its terminator do not fit.
int sprint_oid(const void *data, size_t datasize, char *buffer, size_t bufsize);
// oid must be below OID__NR.
int sprint_OID(enum OID oid, char *buffer, size_t bufsize);
}
