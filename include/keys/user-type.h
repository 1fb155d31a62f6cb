// The "user" and "logon" key types: an opaque blob that the kernel, and for "user" keys user
// space too, may read. The payload is replaced whole on update and freed after a grace period,
// so a reader under RCU sees either the old or the new blob.
#pragma once
#include <norvo/key-type.h>
#include <norvo/rcupdate.h>

struct user_key_payload {
	struct rcu_head rcu;
	unsigned short datalen;
	char data[] __attribute__((aligned(8)));
};

extern "C" {
extern struct key_type key_type_user;
extern struct key_type key_type_logon;

int user_preparse(struct key_preparsed_payload *prep);
void user_free_preparse(struct key_preparsed_payload *prep);
int user_update(struct key *key, struct key_preparsed_payload *prep);
void user_revoke(struct key *key);
void user_destroy(struct key *key);
void user_describe(const struct key *user, struct seq_file *m);
long user_read(const struct key *key, char __user *buffer, size_t buflen);
int logon_vet_description(const char *description);
}

static inline const struct user_key_payload *user_key_payload(const struct key *key)
{
	return (const struct user_key_payload *)READ_ONCE(key->payload.data[0]);
}
