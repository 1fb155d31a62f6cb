// Public keys and the signatures they check. The only algorithm is RSA (PKCS#1 v1.5); a key comes
// from an X.509 certificate (crypto/asymmetric_keys) and is the payload of an "asymmetric" key.
#pragma once
#include <norvo/types.h>
#include <norvo/mpi.h>
#include <crypto/hash_info.h>

enum pkey_algo {
	PKEY_ALGO_DSA = 0,
	PKEY_ALGO_RSA = 1,
	PKEY_ALGO__LAST = 2,
};

enum pkey_id_type {
	PKEY_ID_PGP = 0,
	PKEY_ID_X509 = 1,
	PKEY_ID_TYPE__LAST = 2,
};

#define PKEY_CAN_ENCRYPT 0x01
#define PKEY_CAN_DECRYPT 0x02
#define PKEY_CAN_SIGN 0x04
#define PKEY_CAN_VERIFY 0x08

struct public_key_algorithm;
struct public_key_signature;

// The payload of an "asymmetric" key with the public_key subtype.
struct public_key {
	const struct public_key_algorithm *algo;
	u8 capabilities;
	enum pkey_id_type id_type : 8;
	enum pkey_algo pkey_algo : 8;
	union {
		MPI mpi[5];
		struct {
			MPI rsa_n;	// modulus
			MPI rsa_e;	// public exponent
			MPI rsa_d;	// private exponent (never set here)
			MPI rsa_p;	// first prime (never set here)
			MPI rsa_q;	// second prime (never set here)
		};
	};
};

// A signature to check: the digest of the signed data and the signature value. Owned by the caller.
struct public_key_signature {
	u8 *digest;
	u8 digest_size;
	u8 nr_mpi;
	enum pkey_algo pkey_algo : 8;
	enum hash_algo pkey_hash_algo : 8;
	union {
		MPI mpi[2];
		struct {
			MPI rsa_s;	// s: the signature value
		};
	};
};

struct public_key_algorithm {
	const char *name;
	u8 n_pub_mpi;
	u8 n_sec_mpi;
	u8 n_sig_mpi;
	int (*verify_signature)(const struct public_key *key, const struct public_key_signature *sig);
};

struct key;
struct asymmetric_key_subtype;

extern "C" {
// Indexed by enum pkey_algo; no DSA entry.
extern const struct public_key_algorithm *const pkey_algo[PKEY_ALGO__LAST];
extern const char *const pkey_algo_name[PKEY_ALGO__LAST];
extern const char *const pkey_id_type_name[PKEY_ID_TYPE__LAST];
extern const struct public_key_algorithm RSA_public_key_algorithm;
extern struct asymmetric_key_subtype public_key_subtype;

// Frees the MPIs and the record; nothing for NULL.
void public_key_destroy(void *payload);
// 0 when sig is a valid signature of its digest by pk; -EKEYREJECTED for another digest,
// -EBADMSG for a malformed signature, -ENOPKG/-ENOTSUPP for what cannot be checked.
int public_key_verify_signature(const struct public_key *pk, const struct public_key_signature *sig);
// Checks sig with an "asymmetric" key's subtype: -EINVAL for another kind of key or one without
// subtype or payload, -ENOTSUPP when the subtype cannot verify.
int verify_signature(const struct key *key, const struct public_key_signature *sig);
}
