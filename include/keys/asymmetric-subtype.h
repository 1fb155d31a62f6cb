// Subtypes of the "asymmetric" key type: the kind of key material and how it checks signatures.
// The subtype's module is pinned for as long as a key uses it.
#pragma once
#include <norvo/types.h>

struct key;
struct module;
struct seq_file;
struct public_key_signature;

struct asymmetric_key_subtype {
	struct module *owner;
	const char *name;
	unsigned short name_len;	// strlen(name)

	// Appends the subtype's part of the description ("X509.RSA").
	void (*describe)(const struct key *key, struct seq_file *m);
	// Frees the key's payload.
	void (*destroy)(void *payload);
	int (*verify_signature)(const struct key *key, const struct public_key_signature *sig);
};

extern "C" {
// The subtype of an "asymmetric" key (its first type-data word), or NULL.
struct asymmetric_key_subtype *asymmetric_key_subtype_of(const struct key *key);
}
