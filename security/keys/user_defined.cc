// The "user" and "logon" key types: a blob of 1 to 32767 bytes. An update replaces the payload
// record whole; the old one is freed after a grace period because readers may hold it under RCU.
// "logon" keys are never read back to user space.
#include "internal.h"
#include <keys/user-type.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/seq_file.h>
#include <norvo/uaccess.h>
#include <norvo/rcupdate.h>

#define USER_KEY_MAX_DATALEN 32767

int user_preparse(struct key_preparsed_payload *prep)
{
	struct user_key_payload *upayload;
	size_t datalen = prep->datalen;

	if (datalen <= 0 || datalen > USER_KEY_MAX_DATALEN || !prep->data)
		return -EINVAL;
	upayload = (struct user_key_payload *)kmalloc(sizeof(*upayload) + datalen, GFP_KERNEL);
	if (!upayload)
		return -ENOMEM;
	prep->quotalen = datalen;
	prep->payload.data[0] = upayload;
	upayload->datalen = datalen;
	memcpy(upayload->data, prep->data, datalen);
	return 0;
}

void user_free_preparse(struct key_preparsed_payload *prep)
{
	kfree(prep->payload.data[0]);
}

int user_update(struct key *key, struct key_preparsed_payload *prep)
{
	struct user_key_payload *upayload, *zap;
	size_t datalen = prep->datalen;
	int ret;

	if (datalen <= 0 || datalen > USER_KEY_MAX_DATALEN || !prep->data)
		return -EINVAL;
	upayload = (struct user_key_payload *)kmalloc(sizeof(*upayload) + datalen, GFP_KERNEL);
	if (!upayload)
		return -ENOMEM;
	upayload->datalen = datalen;
	memcpy(upayload->data, prep->data, datalen);

	zap = upayload;
	ret = key_payload_reserve(key, datalen);
	if (ret == 0) {
		zap = (struct user_key_payload *)key->payload.data[0];
		rcu_assign_pointer(key->payload.data[0], upayload);
		key->expiry = 0;
	}
	if (zap) {
		if (ret == 0)
			kfree_rcu(zap, rcu);
		else
			kfree(zap);
	}
	return ret;
}

void user_revoke(struct key *key)
{
	struct user_key_payload *upayload = (struct user_key_payload *)key->payload.data[0];

	key_payload_reserve(key, 0);
	if (upayload) {
		rcu_assign_pointer(key->payload.data[0], (void *)NULL);
		kfree_rcu(upayload, rcu);
	}
}

void user_destroy(struct key *key)
{
	kfree(key->payload.data[0]);
}

void user_describe(const struct key *key, struct seq_file *m)
{
	seq_puts(m, key->description);
	if (key_is_instantiated(key))
		seq_printf(m, ": %u", key->datalen);
}

// Called with the key's semaphore read-held, so the payload stays put during the copy.
long user_read(const struct key *key, char __user *buffer, size_t buflen)
{
	const struct user_key_payload *upayload = user_key_payload(key);
	long ret;

	if (!upayload)
		return -EKEYREVOKED;
	ret = upayload->datalen;
	if (buffer && buflen > 0) {
		if (buflen > upayload->datalen)
			buflen = upayload->datalen;
		if (copy_to_user(buffer, upayload->data, buflen) != 0)
			ret = -EFAULT;
	}
	return ret;
}

// A logon key's description is "service:name"; the service part must not be empty.
int logon_vet_description(const char *desc)
{
	const char *p = strchr(desc, ':');

	if (!p || p == desc)
		return -EINVAL;
	return 0;
}

struct key_type key_type_user = {
	.name = "user",
	.def_datalen = 0,
	.preparse = user_preparse,
	.free_preparse = user_free_preparse,
	.instantiate = generic_key_instantiate,
	.update = user_update,
	.revoke = user_revoke,
	.destroy = user_destroy,
	.describe = user_describe,
	.read = user_read,
};

struct key_type key_type_logon = {
	.name = "logon",
	.def_datalen = 0,
	.vet_description = logon_vet_description,
	.preparse = user_preparse,
	.free_preparse = user_free_preparse,
	.instantiate = generic_key_instantiate,
	.update = user_update,
	.revoke = user_revoke,
	.destroy = user_destroy,
	.describe = user_describe,
};
