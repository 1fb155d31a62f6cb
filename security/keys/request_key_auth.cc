// The authorisation key (".request_key_auth"): while a key is under construction, it lets exactly
// one helper instantiate or reject that key, and lets the helper use the requestor's keyrings.
// Instantiating or rejecting the target revokes it, which drops the requestor's credentials.
#include "internal.h"
#include <norvo/sched.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/kernel.h>
#include <norvo/seq_file.h>
#include <norvo/uaccess.h>

static int request_key_auth_preparse(struct key_preparsed_payload *)
{
	return 0;
}

static void request_key_auth_free_preparse(struct key_preparsed_payload *)
{
}

static int request_key_auth_instantiate(struct key *key, struct key_preparsed_payload *prep)
{
	key->payload.data[0] = (void *)prep->data;
	return 0;
}

static void request_key_auth_describe(const struct key *key, struct seq_file *m)
{
	const struct request_key_auth *rka = (const struct request_key_auth *)key->payload.data[0];

	seq_puts(m, "key:");
	seq_puts(m, key->description);
	if (key_is_instantiated(key))
		seq_printf(m, " pid:%d ci:%zu", rka->pid, rka->callout_len);
}

// The callout data; the key's semaphore is read-held by the caller.
static long request_key_auth_read(const struct key *key, char __user *buffer, size_t buflen)
{
	const struct request_key_auth *rka = (const struct request_key_auth *)key->payload.data[0];
	size_t datalen = rka->callout_len;
	long ret = datalen;

	if (buffer && buflen > 0) {
		if (buflen > datalen)
			buflen = datalen;
		if (copy_to_user(buffer, rka->callout_info, buflen) != 0)
			ret = -EFAULT;
	}
	return ret;
}

// The requestor's credentials are no longer needed once the construction has ended.
static void request_key_auth_revoke(struct key *key)
{
	struct request_key_auth *rka = (struct request_key_auth *)key->payload.data[0];

	if (rka && rka->cred) {
		put_cred(rka->cred);
		rka->cred = NULL;
	}
}

static void request_key_auth_destroy(struct key *key)
{
	struct request_key_auth *rka = (struct request_key_auth *)key->payload.data[0];

	if (!rka)
		return;
	if (rka->cred)
		put_cred(rka->cred);
	key_put(rka->target_key);
	key_put(rka->dest_keyring);
	kfree(rka->callout_info);
	kfree(rka);
}

struct key_type key_type_request_key_auth = {
	.name = ".request_key_auth",
	.def_datalen = sizeof(struct request_key_auth),
	.preparse = request_key_auth_preparse,
	.free_preparse = request_key_auth_free_preparse,
	.instantiate = request_key_auth_instantiate,
	.revoke = request_key_auth_revoke,
	.destroy = request_key_auth_destroy,
	.describe = request_key_auth_describe,
	.read = request_key_auth_read,
};

struct key *request_key_auth_new(struct key *target, const void *callout_info,
				 size_t callout_len, struct key *dest_keyring)
{
	struct request_key_auth *rka, *irka;
	const struct cred *cred = current_cred();
	struct key *authkey = NULL;
	char desc[20];
	int ret;

	rka = (struct request_key_auth *)kzalloc(sizeof(*rka), GFP_KERNEL);
	if (!rka)
		return (struct key *)ERR_PTR(-ENOMEM);
	rka->callout_info = kmalloc(callout_len ? callout_len : 1, GFP_KERNEL);
	if (!rka->callout_info) {
		kfree(rka);
		return (struct key *)ERR_PTR(-ENOMEM);
	}

	// A helper that itself asks for a key passes on the original requestor.
	if (cred->request_key_auth) {
		down_read(&cred->request_key_auth->sem);
		if (key_flag(cred->request_key_auth, KEY_FLAG_REVOKED)) {
			up_read(&cred->request_key_auth->sem);
			ret = -EKEYREVOKED;
			goto error_free;
		}
		irka = (struct request_key_auth *)cred->request_key_auth->payload.data[0];
		rka->cred = get_cred(irka->cred);
		rka->pid = irka->pid;
		up_read(&cred->request_key_auth->sem);
	} else {
		rka->cred = get_cred(cred);
		rka->pid = current->pid;
	}

	rka->target_key = key_get(target);
	rka->dest_keyring = key_get(dest_keyring);
	memcpy(rka->callout_info, callout_info, callout_len);
	rka->callout_len = callout_len;

	snprintf(desc, sizeof(desc), "%x", target->serial);
	authkey = key_alloc(&key_type_request_key_auth, desc, cred->fsuid, cred->fsgid, cred,
			    KEY_POS_VIEW | KEY_POS_READ | KEY_POS_SEARCH | KEY_USR_VIEW,
			    KEY_ALLOC_NOT_IN_QUOTA);
	if (IS_ERR(authkey)) {
		ret = PTR_ERR(authkey);
		goto error_put;
	}
	ret = key_instantiate_and_link(authkey, rka, 0, NULL, NULL);
	if (ret < 0)
		goto error_key;
	return authkey;

error_key:
	key_put(authkey); // never instantiated: its destroy finds no record to free

error_put:
	put_cred(rka->cred);
	key_put(rka->target_key);
	key_put(rka->dest_keyring);
error_free:
	kfree(rka->callout_info);
	kfree(rka);
	return (struct key *)ERR_PTR(ret);
}

static bool key_get_instantiation_authkey_cmp(const struct key *key,
					      const struct key_match_data *match_data)
{
	return strcmp(key->description, (const char *)match_data->raw_data) == 0;
}

struct key *key_get_instantiation_authkey(key_serial_t target_id)
{
	struct keyring_search_context ctx;
	struct key *authkey;
	key_ref_t authkey_ref;
	char description[16];

	memset(&ctx, 0, sizeof(ctx));
	snprintf(description, sizeof(description), "%x", target_id);
	ctx.index_key.type = &key_type_request_key_auth;
	ctx.index_key.description = description;
	ctx.index_key.desc_len = strlen(description);
	ctx.cred = current_cred();
	ctx.match_data.cmp = key_get_instantiation_authkey_cmp;
	ctx.match_data.raw_data = description;
	ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
	ctx.flags = KEYRING_SEARCH_DO_STATE_CHECK;

	authkey_ref = search_process_keyrings(&ctx);
	if (IS_ERR(authkey_ref)) {
		authkey = (struct key *)ERR_CAST(authkey_ref);
		if (authkey == ERR_PTR(-EAGAIN))
			authkey = (struct key *)ERR_PTR(-ENOKEY);
		return authkey;
	}
	authkey = key_ref_to_ptr(authkey_ref);
	if (key_flag(authkey, KEY_FLAG_REVOKED)) {
		key_put(authkey);
		return (struct key *)ERR_PTR(-EKEYREVOKED);
	}
	return authkey;
}

long keyctl_change_reqkey_auth(struct key *authkey)
{
	struct cred *new_cred = prepare_creds();

	if (!new_cred)
		return -ENOMEM;
	key_put(new_cred->request_key_auth);
	new_cred->request_key_auth = key_get(authkey);
	return commit_creds(new_cred);
}
