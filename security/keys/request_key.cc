// Key construction on request: search the caller's keyrings and, when nothing is found and the
// caller gave callout data, make an uninstantiated key under construction plus an authorisation
// key and run "/sbin/request-key" to instantiate or reject it. Waiters sleep on bit
// KEY_FLAG_USER_CONSTRUCT of the key's flags.
//
// The owner's cons_lock and key_construction_mutex make the second search atomic against
// instantiation, so that one user's two requests for the same key construct it once.
#include "internal.h"
#include <norvo/sched.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/kernel.h>
#include <norvo/bug.h>
#include <norvo/wait.h>
#include <norvo/umh.h>
#include <norvo/rcupdate.h>
#include <norvo/user_namespace.h>

static int key_wait_bit(struct wait_bit_key *)
{
	schedule();
	return 0;
}

static int key_wait_bit_intr(struct wait_bit_key *)
{
	schedule();
	return signal_pending(current) ? -ERESTARTSYS : 0;
}

int wait_for_key_construction(struct key *key, bool intr)
{
	int ret;

	ret = out_of_line_wait_on_bit(&key->flags, KEY_FLAG_USER_CONSTRUCT,
				      intr ? key_wait_bit_intr : key_wait_bit,
				      intr ? TASK_INTERRUPTIBLE : TASK_UNINTERRUPTIBLE);
	if (ret)
		return -ERESTARTSYS;
	if (key_flag(key, KEY_FLAG_NEGATIVE)) {
		smp_rmb(); // pairs with the barrier before the negative bit is set
		return key->type_data.reject_error;
	}
	return key_validate(key);
}

void complete_request_key(struct key_construction *cons, int error)
{
	if (error < 0)
		key_negate_and_link(cons->key, KEY_NEGATIVE_TIMEOUT, NULL, cons->authkey);
	else
		key_revoke(cons->authkey);
	key_put(cons->key);
	key_put(cons->authkey);
	kfree(cons);
}

// ---- the helper ----

// Runs in the helper before it executes: its session is the "_req" keyring.
static int umh_keys_init(struct subprocess_info *info, struct cred *cred)
{
	return install_session_keyring_to_cred(cred, (struct key *)info->data);
}

static void umh_keys_cleanup(struct subprocess_info *info)
{
	key_put((struct key *)info->data);
}

static int call_usermodehelper_keys(const char *path, char **argv, char **envp,
				    struct key *session_keyring, int wait)
{
	struct subprocess_info *info;

	info = call_usermodehelper_setup(path, argv, envp, GFP_KERNEL, umh_keys_init,
					 umh_keys_cleanup, session_keyring);
	if (!info)
		return -ENOMEM;
	key_get(session_keyring);
	return call_usermodehelper_exec(info, wait);
}

static int call_sbin_request_key(struct key_construction *cons, const char *op, void *)
{
	static char const request_key[] = "/sbin/request-key";
	const struct cred *cred = current_cred();
	key_serial_t prkey, sskey;
	struct key *key = cons->key, *authkey = cons->authkey, *keyring, *session;
	char *argv[9], *envp[3], uid_str[12], gid_str[12];
	char key_str[12], keyring_str[3][12];
	char desc[20];
	int ret, i;

	ret = install_user_keyrings();
	if (ret < 0)
		goto error_alloc;

	snprintf(desc, sizeof(desc), "_req.%u", key->serial);
	keyring = keyring_alloc(desc, cred->fsuid, cred->fsgid, cred,
				KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ, KEY_ALLOC_QUOTA_OVERRUN,
				NULL);
	if (IS_ERR(keyring)) {
		ret = PTR_ERR(keyring);
		goto error_alloc;
	}
	ret = key_link(keyring, authkey);
	if (ret < 0)
		goto error_link;

	snprintf(uid_str, sizeof(uid_str), "%d", from_kuid(&init_user_ns, cred->fsuid));
	snprintf(gid_str, sizeof(gid_str), "%d", from_kgid(&init_user_ns, cred->fsgid));
	snprintf(keyring_str[0], sizeof(keyring_str[0]), "%d",
		 cred->thread_keyring ? cred->thread_keyring->serial : 0);
	prkey = cred->process_keyring ? cred->process_keyring->serial : 0;
	snprintf(keyring_str[1], sizeof(keyring_str[1]), "%d", prkey);
	rcu_read_lock();
	session = rcu_dereference(cred->session_keyring);
	if (!session)
		session = cred->user->session_keyring;
	sskey = session ? session->serial : 0;
	rcu_read_unlock();
	snprintf(keyring_str[2], sizeof(keyring_str[2]), "%d", sskey);
	snprintf(key_str, sizeof(key_str), "%d", key->serial);

	i = 0;
	envp[i++] = (char *)"HOME=/";
	envp[i++] = (char *)"PATH=/sbin:/bin:/usr/sbin:/usr/bin";
	envp[i] = NULL;

	i = 0;
	argv[i++] = (char *)request_key;
	argv[i++] = (char *)op;
	argv[i++] = key_str;
	argv[i++] = uid_str;
	argv[i++] = gid_str;
	argv[i++] = keyring_str[0];
	argv[i++] = keyring_str[1];
	argv[i++] = keyring_str[2];
	argv[i] = NULL;

	ret = call_usermodehelper_keys(request_key, argv, envp, keyring, HELPER_WAIT_EXIT);
	if (ret >= 0) {
		// The helper's exit status does not matter, only what it did to the key.
		if (key_flag(key, KEY_FLAG_USER_CONSTRUCT) || key_validate(key) < 0)
			ret = -ENOKEY;
		else
			ret = 0;
	}

error_link:
	key_put(keyring);
error_alloc:
	complete_request_key(cons, ret);
	return ret;
}

// ---- construction ----

static struct key *construct_get_dest_keyring(struct key *dest_keyring)
{
	const struct cred *cred = current_cred();
	struct request_key_auth *rka;
	struct key *authkey;

	if (dest_keyring)
		return key_get(dest_keyring);

	switch (cred->jit_keyring) {
	case KEY_REQKEY_DEFL_DEFAULT:
	case KEY_REQKEY_DEFL_REQUESTOR_KEYRING:
		authkey = cred->request_key_auth;
		if (authkey) {
			down_read(&authkey->sem);
			rka = (struct request_key_auth *)authkey->payload.data[0];
			if (!key_flag(authkey, KEY_FLAG_REVOKED))
				dest_keyring = key_get(rka->dest_keyring);
			up_read(&authkey->sem);
			if (dest_keyring)
				break;
		}
		[[fallthrough]];
	case KEY_REQKEY_DEFL_THREAD_KEYRING:
		dest_keyring = key_get(cred->thread_keyring);
		if (dest_keyring)
			break;
		[[fallthrough]];
	case KEY_REQKEY_DEFL_PROCESS_KEYRING:
		dest_keyring = key_get(cred->process_keyring);
		if (dest_keyring)
			break;
		[[fallthrough]];
	case KEY_REQKEY_DEFL_SESSION_KEYRING:
		rcu_read_lock();
		dest_keyring = key_get(rcu_dereference(cred->session_keyring));
		rcu_read_unlock();
		if (dest_keyring)
			break;
		[[fallthrough]];
	case KEY_REQKEY_DEFL_USER_SESSION_KEYRING:
		dest_keyring = key_get(cred->user->session_keyring);
		break;
	case KEY_REQKEY_DEFL_USER_KEYRING:
		dest_keyring = key_get(cred->user->uid_keyring);
		break;
	default:
		BUG();
	}
	return dest_keyring;
}

static int construct_alloc_key(struct keyring_search_context *ctx, struct key *dest_keyring,
			       unsigned long flags, struct key_user *user, struct key **_key)
{
	struct assoc_array_edit *edit = NULL;
	struct key_type *type = ctx->index_key.type;
	struct key *key = NULL;
	key_perm_t perm;
	key_ref_t key_ref;
	int ret;

	perm = KEY_POS_VIEW | KEY_POS_SEARCH | KEY_POS_LINK | KEY_POS_SETATTR | KEY_USR_VIEW;
	if (type->read)
		perm |= KEY_POS_READ;
	if (type == &key_type_keyring || type->update)
		perm |= KEY_POS_WRITE;

	mutex_lock(&user->cons_lock);
	key = key_alloc(type, ctx->index_key.description, ctx->cred->fsuid, ctx->cred->fsgid,
			ctx->cred, perm, flags);
	if (IS_ERR(key))
		goto alloc_failed;
	set_bit(KEY_FLAG_USER_CONSTRUCT, &key->flags);

	if (dest_keyring) {
		ret = __key_link_begin(dest_keyring, &ctx->index_key, &edit);
		if (ret < 0)
			goto link_prealloc_failed;
	}

	// Someone may have made the key meanwhile; then that one is used.
	mutex_lock(&key_construction_mutex);
	key_ref = search_process_keyrings(ctx);
	if (!IS_ERR(key_ref))
		goto key_already_present;
	if (dest_keyring)
		__key_link(key, &edit);
	mutex_unlock(&key_construction_mutex);
	if (dest_keyring)
		__key_link_end(dest_keyring, &ctx->index_key, edit);
	mutex_unlock(&user->cons_lock);
	*_key = key;
	return 0;

key_already_present:
	key_put(key);
	mutex_unlock(&key_construction_mutex);
	key = key_ref_to_ptr(key_ref);
	if (dest_keyring) {
		ret = __key_link_check_live_key(dest_keyring, key);
		if (ret == 0)
			__key_link(key, &edit);
		__key_link_end(dest_keyring, &ctx->index_key, edit);
		if (ret < 0)
			goto link_check_failed;
	}
	mutex_unlock(&user->cons_lock);
	*_key = key;
	return -EINPROGRESS;

link_check_failed:
	mutex_unlock(&user->cons_lock);
	key_put(key);
	return ret;

link_prealloc_failed:
	mutex_unlock(&user->cons_lock);
	key_put(key);
	return ret;

alloc_failed:
	mutex_unlock(&user->cons_lock);
	return PTR_ERR(key);
}

static int construct_key(struct key *key, const void *callout_info, size_t callout_len,
			 void *aux, struct key *dest_keyring)
{
	struct key_construction *cons;
	request_key_actor_t actor;
	struct key *authkey;
	int ret;

	cons = (struct key_construction *)kmalloc(sizeof(*cons), GFP_KERNEL);
	if (!cons)
		return -ENOMEM;

	authkey = request_key_auth_new(key, callout_info, callout_len, dest_keyring);
	if (IS_ERR(authkey)) {
		kfree(cons);
		return PTR_ERR(authkey);
	}
	cons->authkey = key_get(authkey);
	cons->key = key_get(key);

	actor = key->type->request_key ? key->type->request_key : call_sbin_request_key;
	ret = actor(cons, "create", aux);

	// The routine must have completed the construction whatever happened.
	WARN_ON(ret < 0 && !key_flag(authkey, KEY_FLAG_REVOKED));
	key_put(authkey);
	return ret;
}

static struct key *construct_key_and_link(struct keyring_search_context *ctx,
					  const char *callout_info, size_t callout_len,
					  void *aux, struct key *dest_keyring, unsigned long flags)
{
	struct key_user *user;
	struct key *key = NULL;
	int ret;

	if (ctx->index_key.type == &key_type_keyring)
		return (struct key *)ERR_PTR(-EPERM);

	user = key_user_lookup(current_fsuid());
	if (!user)
		return (struct key *)ERR_PTR(-ENOMEM);

	dest_keyring = construct_get_dest_keyring(dest_keyring);

	ret = construct_alloc_key(ctx, dest_keyring, flags, user, &key);
	key_user_put(user);

	if (ret == 0) {
		ret = construct_key(key, callout_info, callout_len, aux, dest_keyring);
		if (ret < 0)
			goto construction_failed;
	} else if (ret == -EINPROGRESS) {
		ret = 0;
	} else {
		goto couldnt_alloc_key;
	}
	key_put(dest_keyring);
	return key;

construction_failed:
	key_negate_and_link(key, KEY_NEGATIVE_TIMEOUT, NULL, NULL);
	key_put(key);
couldnt_alloc_key:
	key_put(dest_keyring);
	return (struct key *)ERR_PTR(ret);
}

struct key *request_key_and_link(struct key_type *type, const char *description,
				 const void *callout_info, size_t callout_len, void *aux,
				 struct key *dest_keyring, unsigned long flags)
{
	struct keyring_search_context ctx;
	struct key *key = NULL;
	key_ref_t key_ref;
	int ret;

	memset(&ctx, 0, sizeof(ctx));
	ctx.index_key.type = type;
	ctx.index_key.description = description;
	ctx.index_key.desc_len = strlen(description);
	ctx.cred = current_cred();
	ctx.match_data.cmp = key_default_cmp;
	ctx.match_data.raw_data = description;
	ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
	ctx.flags = KEYRING_SEARCH_DO_STATE_CHECK | KEYRING_SEARCH_SKIP_EXPIRED;

	if (type->match_preparse) {
		ret = type->match_preparse(&ctx.match_data);
		if (ret < 0)
			return (struct key *)ERR_PTR(ret);
	}

	key_ref = search_process_keyrings(&ctx);
	if (!IS_ERR(key_ref)) {
		key = key_ref_to_ptr(key_ref);
		if (dest_keyring) {
			ret = key_link(dest_keyring, key);
			if (ret < 0) {
				key_put(key);
				key = (struct key *)ERR_PTR(ret);
			}
		}
	} else if (PTR_ERR(key_ref) != -EAGAIN) {
		key = (struct key *)ERR_CAST(key_ref);
	} else {
		key = (struct key *)ERR_PTR(-ENOKEY);
		if (callout_info)
			key = construct_key_and_link(&ctx, (const char *)callout_info, callout_len,
						     aux, dest_keyring, flags);
	}

	if (type->match_free)
		type->match_free(&ctx.match_data);
	return key;
}

struct key *request_key(struct key_type *type, const char *description, const char *callout_info)
{
	size_t callout_len = callout_info ? strlen(callout_info) : 0;
	struct key *key = NULL;
	int ret;

	key = request_key_and_link(type, description, callout_info, callout_len, NULL, NULL,
				   KEY_ALLOC_IN_QUOTA);
	if (!IS_ERR(key)) {
		ret = wait_for_key_construction(key, false);
		if (ret < 0) {
			key_put(key);
			return (struct key *)ERR_PTR(ret);
		}
	}
	return key;
}

struct key *request_key_with_auxdata(struct key_type *type, const char *description,
				     const void *callout_info, size_t callout_len, void *aux)
{
	struct key *key = NULL;
	int ret;

	key = request_key_and_link(type, description, callout_info, callout_len, aux, NULL,
				   KEY_ALLOC_IN_QUOTA);
	if (!IS_ERR(key)) {
		ret = wait_for_key_construction(key, false);
		if (ret < 0) {
			key_put(key);
			return (struct key *)ERR_PTR(ret);
		}
	}
	return key;
}

struct key *request_key_async(struct key_type *type, const char *description,
			      const void *callout_info, size_t callout_len)
{
	return request_key_and_link(type, description, callout_info, callout_len, NULL, NULL,
				    KEY_ALLOC_IN_QUOTA);
}

struct key *request_key_async_with_auxdata(struct key_type *type, const char *description,
					   const void *callout_info, size_t callout_len,
					   void *aux)
{
	return request_key_and_link(type, description, callout_info, callout_len, aux, NULL,
				    KEY_ALLOC_IN_QUOTA);
}
