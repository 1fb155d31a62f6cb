// Key types: one static operations record per kind of key, registered by name. A type cannot be
// unregistered while key_type_lookup's caller holds it (key_types_sem stays read-held until
// key_type_put). Unregistering kills every key of the type through the garbage collector.
#pragma once
#include <norvo/key.h>
#include <norvo/errno.h>

struct key_construction {
	struct key *key;     // the key being constructed
	struct key *authkey; // the authorisation key that lets the helper instantiate it
};

// A payload parsed before any lock is taken.
struct key_preparsed_payload {
	char *description; // proposed by preparse when the caller gave none
	union {
		unsigned long x[2];
		void *p[2];
	} type_data;
	union key_payload payload;
	const void *data;
	size_t datalen;
	size_t quotalen;
	time64_t expiry; // TIME64_MAX: none
	bool trusted;
};

#define KEY_EXPIRY_NONE ((time64_t)0x7fffffffffffffffLL)

typedef int (*request_key_actor_t)(struct key_construction *key, const char *op, void *aux);

// Search criterion.
struct key_match_data {
	bool (*cmp)(const struct key *key, const struct key_match_data *match_data);
	const void *raw_data;
	void *preparsed;
	unsigned lookup_type;
};

#define KEYRING_SEARCH_LOOKUP_DIRECT 0x0000
#define KEYRING_SEARCH_LOOKUP_ITERATE 0x0001

struct key_type {
	const char *name;
	size_t def_datalen;
	int (*vet_description)(const char *description);
	int (*preparse)(struct key_preparsed_payload *prep);
	void (*free_preparse)(struct key_preparsed_payload *prep);
	int (*instantiate)(struct key *key, struct key_preparsed_payload *prep);
	int (*update)(struct key *key, struct key_preparsed_payload *prep);
	int (*match_preparse)(struct key_match_data *match_data);
	void (*match_free)(struct key_match_data *match_data);
	void (*revoke)(struct key *key);
	void (*destroy)(struct key *key);
	void (*describe)(const struct key *key, struct seq_file *p);
	long (*read)(const struct key *key, char __user *buffer, size_t buflen);
	request_key_actor_t request_key;
	struct list_head link;
	struct lock_class_key *lock_class;
};

extern "C" {
extern struct key_type key_type_keyring;
extern struct key_type key_type_dead;

int register_key_type(struct key_type *ktype);
void unregister_key_type(struct key_type *ktype);
struct key_type *key_type_lookup(const char *type);
void key_type_put(struct key_type *ktype);

int generic_key_instantiate(struct key *key, struct key_preparsed_payload *prep);
void complete_request_key(struct key_construction *cons, int error);
}
