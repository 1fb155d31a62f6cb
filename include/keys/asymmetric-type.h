// The key type "asymmetric": keys whose payload is a public key made by one of the registered
// parsers (asymmetric-parser.h) and checked through a subtype (asymmetric-subtype.h).
//
// The key's first type-data word holds the subtype, the second the identifiers
// (asymmetric_key_ids); the first payload word holds the subtype's data (a public_key).
#pragma once
#include <norvo/types.h>

struct key;
struct key_type;

// A key identifier: len bytes of data, compared whole or by tail.
struct asymmetric_key_id {
	unsigned short len;
	unsigned char data[];
};

// [0] the issuer-plus-serial identifier, [1] the subject-key identifier; either may be NULL.
struct asymmetric_key_ids {
	struct asymmetric_key_id *id[2];
};

extern "C" {
extern struct key_type key_type_asymmetric;

// The two byte strings concatenated, kmalloc'd (kfree it), or ERR_PTR(-ENOMEM).
struct asymmetric_key_id *asymmetric_key_generate_id(const void *val_1, size_t len_1,
						     const void *val_2, size_t len_2);
// false when either is NULL.
bool asymmetric_key_id_same(const struct asymmetric_key_id *kid1,
			    const struct asymmetric_key_id *kid2);
// The shorter equals the tail of the longer; false when either is NULL.
bool asymmetric_key_id_partial(const struct asymmetric_key_id *kid1,
			       const struct asymmetric_key_id *kid2);
// Hex text to a kmalloc'd identifier: -EINVAL for empty or odd-length text or a non-hex
// character, -ENOMEM.
struct asymmetric_key_id *asymmetric_key_hex_to_key_id(const char *id);
// Fills a caller-provided identifier from 2 * hexlen hex characters: 0 or -EINVAL.
int __asymmetric_key_hex_to_key_id(const char *id, struct asymmetric_key_id *match_id,
				   size_t hexlen);

// The identifiers of an "asymmetric" key (its second type-data word).
const struct asymmetric_key_ids *asymmetric_key_ids_of(const struct key *key);
}
