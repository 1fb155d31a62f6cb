// The object-identifier registry: the DER content bytes of every OID the kernel understands, in
// enumeration order, and a search table sorted for bisection by a cheap hash of those bytes. The
// tables were produced by encoding the dotted forms (given beside each entry) and must stay in
// the order of enum OID; oid_registry_test checks every entry both ways. Constant; no locks.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/bug.h>
#include <norvo/oid_registry.h>

static const unsigned char oid_data[] = {
	0x2a, 0x86, 0x48, 0xce, 0x38, 0x04, 0x03,	// id_dsa_with_sha1 1.2.840.10040.4.3
	0x2a, 0x86, 0x48, 0xce, 0x38, 0x04, 0x01,	// id_dsa 1.2.840.10040.4.1
	0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x01,	// id_ecdsa_with_sha1 1.2.840.10045.4.1
	0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,	// id_ecPublicKey 1.2.840.10045.2.1
	0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01,	// rsaEncryption 1.2.840.113549.1.1.1
	0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x02,	// md2WithRSAEncryption 1.2.840.113549.1.1.2
	0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x03,	// md3WithRSAEncryption 1.2.840.113549.1.1.3
	0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x04,	// md4WithRSAEncryption 1.2.840.113549.1.1.4
	0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x05,	// sha1WithRSAEncryption 1.2.840.113549.1.1.5
	0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b,	// sha256WithRSAEncryption 1.2.840.113549.1.1.11
	0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0c,	// sha384WithRSAEncryption 1.2.840.113549.1.1.12
	0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0d,	// sha512WithRSAEncryption 1.2.840.113549.1.1.13
	0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0e,	// sha224WithRSAEncryption 1.2.840.113549.1.1.14
	0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01,	// data 1.2.840.113549.1.7.1
	0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02,	// signed_data 1.2.840.113549.1.7.2
	0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x01,	// email_address 1.2.840.113549.1.9.1
	0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x03,	// content_type 1.2.840.113549.1.9.3
	0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x04,	// messageDigest 1.2.840.113549.1.9.4
	0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x05,	// signingTime 1.2.840.113549.1.9.5
	0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x0f,	// smimeCapabilites 1.2.840.113549.1.9.15
	0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x10, 0x02, 0x0b,	// smimeAuthenticatedAttrs 1.2.840.113549.1.9.16.2.11
	0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x02,	// md2 1.2.840.113549.2.2
	0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x04,	// md4 1.2.840.113549.2.4
	0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05,	// md5 1.2.840.113549.2.5
	0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x04,	// msIndirectData 1.3.6.1.4.1.311.2.1.4
	0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x0f,	// msPeImageDataObjId 1.3.6.1.4.1.311.2.1.15
	0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x15,	// msIndividualSPKeyPurpose 1.3.6.1.4.1.311.2.1.21
	0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x10, 0x04,	// msOutlookExpress 1.3.6.1.4.1.311.16.4
	0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x01, 0x01,	// certAuthInfoAccess 1.3.6.1.5.5.7.1.1
	0x2b, 0x0e, 0x03, 0x02, 0x1a,	// sha1 1.3.14.3.2.26
	0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01,	// sha256 2.16.840.1.101.3.4.2.1
	0x55, 0x04, 0x03,	// commonName 2.5.4.3
	0x55, 0x04, 0x04,	// surname 2.5.4.4
	0x55, 0x04, 0x06,	// countryName 2.5.4.6
	0x55, 0x04, 0x07,	// locality 2.5.4.7
	0x55, 0x04, 0x08,	// stateOrProvinceName 2.5.4.8
	0x55, 0x04, 0x0a,	// organizationName 2.5.4.10
	0x55, 0x04, 0x0b,	// organizationUnitName 2.5.4.11
	0x55, 0x04, 0x0c,	// title 2.5.4.12
	0x55, 0x04, 0x0d,	// description 2.5.4.13
	0x55, 0x04, 0x29,	// name 2.5.4.41
	0x55, 0x04, 0x2a,	// givenName 2.5.4.42
	0x55, 0x04, 0x2b,	// initials 2.5.4.43
	0x55, 0x04, 0x2c,	// generationalQualifier 2.5.4.44
	0x55, 0x1d, 0x0e,	// subjectKeyIdentifier 2.5.29.14
	0x55, 0x1d, 0x0f,	// keyUsage 2.5.29.15
	0x55, 0x1d, 0x11,	// subjectAltName 2.5.29.17
	0x55, 0x1d, 0x12,	// issuerAltName 2.5.29.18
	0x55, 0x1d, 0x13,	// basicConstraints 2.5.29.19
	0x55, 0x1d, 0x1f,	// crlDistributionPoints 2.5.29.31
	0x55, 0x1d, 0x20,	// certPolicies 2.5.29.32
	0x55, 0x1d, 0x23,	// authorityKeyIdentifier 2.5.29.35
	0x55, 0x1d, 0x25,	// extKeyUsage 2.5.29.37
};

// Start of each OID in oid_data; entry n + 1 minus entry n is the length of OID n.
static const unsigned short oid_index[OID__NR + 1] = {
	0, 7, 14, 21, 28, 37, 46, 55, 64, 73, 82, 91, 100, 109, 118, 127, 136, 145, 154, 163, 172, 183, 191, 199, 207, 217, 227, 237, 246, 254, 259, 268, 271, 274, 277, 280, 283, 286, 289, 292, 295, 298, 301, 304, 307, 310, 313, 316, 319, 322, 325, 328, 331, 334
};

struct oid_search_entry {
	unsigned char hash;
	unsigned char oid;
};

// Sorted by hash, then encoded length, then the encoded bytes compared from the last backwards
// (the last bytes of related OIDs differ first).
static const struct oid_search_entry oid_search_table[OID__NR] = {
	{ 0x0a, OID_title },
	{ 0x17, OID_issuerAltName },
	{ 0x17, OID_initials },
	{ 0x1d, OID_md2WithRSAEncryption },
	{ 0x1e, OID_md2 },
	{ 0x23, OID_content_type },
	{ 0x23, OID_sha256WithRSAEncryption },
	{ 0x24, OID_authorityKeyIdentifier },
	{ 0x25, OID_description },
	{ 0x2b, OID_id_dsa },
	{ 0x33, OID_msIndividualSPKeyPurpose },
	{ 0x36, OID_basicConstraints },
	{ 0x36, OID_generationalQualifier },
	{ 0x3c, OID_md3WithRSAEncryption },
	{ 0x40, OID_signed_data },
	{ 0x4d, OID_countryName },
	{ 0x4d, OID_id_ecdsa_with_sha1 },
	{ 0x53, OID_sha256 },
	{ 0x55, OID_smimeCapabilites },
	{ 0x57, OID_sha1 },
	{ 0x61, OID_email_address },
	{ 0x6a, OID_extKeyUsage },
	{ 0x6a, OID_msPeImageDataObjId },
	{ 0x6e, OID_locality },
	{ 0x7e, OID_rsaEncryption },
	{ 0x84, OID_smimeAuthenticatedAttrs },
	{ 0x8e, OID_id_ecPublicKey },
	{ 0x8e, OID_sha224WithRSAEncryption },
	{ 0x8f, OID_stateOrProvinceName },
	{ 0x92, OID_subjectKeyIdentifier },
	{ 0xa0, OID_data },
	{ 0xa1, OID_crlDistributionPoints },
	{ 0xad, OID_msOutlookExpress },
	{ 0xb3, OID_keyUsage },
	{ 0xc3, OID_md4WithRSAEncryption },
	{ 0xc6, OID_certPolicies },
	{ 0xc9, OID_organizationName },
	{ 0xcc, OID_messageDigest },
	{ 0xcc, OID_sha384WithRSAEncryption },
	{ 0xd4, OID_name },
	{ 0xd5, OID_commonName },
	{ 0xdc, OID_md4 },
	{ 0xe2, OID_sha1WithRSAEncryption },
	{ 0xe3, OID_md5 },
	{ 0xe4, OID_certAuthInfoAccess },
	{ 0xe9, OID_id_dsa_with_sha1 },
	{ 0xea, OID_organizationUnitName },
	{ 0xed, OID_signingTime },
	{ 0xed, OID_sha512WithRSAEncryption },
	{ 0xf4, OID_surname },
	{ 0xf5, OID_subjectAltName },
	{ 0xf5, OID_givenName },
	{ 0xff, OID_msIndirectData },
};

static_assert(sizeof(oid_data) == 334);

static unsigned oid_hash(const unsigned char *octets, size_t datasize)
{
	unsigned long hash = datasize - 1;

	for (size_t i = 0; i < datasize; i++)
		hash += octets[i] * 33;
	hash = (hash >> 24) ^ (hash >> 16) ^ (hash >> 8) ^ hash;
	return hash & 0xff;
}

enum OID look_up_OID(const void *data, size_t datasize)
{
	const unsigned char *octets = (const unsigned char *)data;
	unsigned hash = oid_hash(octets, datasize);
	unsigned i, j, k;

	i = 0;
	k = OID__NR;
	while (i < k) {
		j = (i + k) / 2;

		// cmp orders the entry against the key being looked up.
		int cmp = (int)oid_search_table[j].hash - (int)hash;
		if (cmp == 0) {
			enum OID oid = (enum OID)oid_search_table[j].oid;
			size_t len = oid_index[oid + 1] - oid_index[oid];

			cmp = (int)((long)len - (long)datasize);
			if (cmp == 0) {
				// Variation is mostly at the tail end of an OID.
				for (size_t n = len; n-- > 0;) {
					cmp = (int)oid_data[oid_index[oid] + n] - (int)octets[n];
					if (cmp != 0)
						break;
				}
				if (cmp == 0)
					return oid;
			}
		}
		if (cmp > 0)
			k = j;
		else
			i = j + 1;
	}
	return OID__NR;
}

int sprint_oid(const void *data, size_t datasize, char *buffer, size_t bufsize)
{
	const unsigned char *v = (const unsigned char *)data, *end = v + datasize;
	unsigned long num;
	unsigned char n;
	size_t ret;
	int count;

	if (v >= end)
		return -EBADMSG;

	n = *v++;
	ret = count = snprintf(buffer, bufsize, "%u.%u", n / 40, n % 40);
	if ((size_t)count >= bufsize)
		return -ENOBUFS;
	buffer += count;
	bufsize -= count;

	while (v < end) {
		num = 0;
		n = *v++;
		if (!(n & 0x80)) {
			num = n;
		} else {
			num = n & 0x7f;
			do {
				if (v >= end)
					return -EBADMSG;
				n = *v++;
				num <<= 7;
				num |= n & 0x7f;
			} while (n & 0x80);
		}
		ret += count = snprintf(buffer, bufsize, ".%lu", num);
		if ((size_t)count >= bufsize)
			return -ENOBUFS;
		buffer += count;
		bufsize -= count;
	}

	return ret;
}

int sprint_OID(enum OID oid, char *buffer, size_t bufsize)
{
	int ret;

	BUG_ON(oid >= OID__NR);

	ret = sprint_oid(oid_data + oid_index[oid], oid_index[oid + 1] - oid_index[oid], buffer,
			 bufsize);
	BUG_ON(ret == -EBADMSG);
	return ret;
}
