// Process keyrings: the thread, process and session keyrings in a task's credentials and the
// user and user-session keyrings in its user record; resolving key IDs (serials and the special
// negative IDs) with possession; searching a task's keyrings in their fixed order.
//
// Credentials are never changed in place: a keyring made on demand goes into new credentials,
// which are committed, and the lookup starts again with them. key_user_keyring_mutex serialises
// the creation of user keyrings, key_session_mutex joining named session keyrings.
#include "internal.h"
#include <norvo/sched.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/init.h>
#include <norvo/kernel.h>
#include <norvo/mutex.h>
#include <norvo/rcupdate.h>
#include <norvo/security.h>
#include <norvo/user_namespace.h>
#include <norvo/task_work.h>

static DEFINE_MUTEX(key_user_keyring_mutex);
static DEFINE_MUTEX(key_session_mutex);

#define KEY_USER_KEYRING_PERM ((KEY_POS_ALL & ~KEY_POS_SETATTR) | KEY_USR_ALL)

int install_user_keyrings(void)
{
	struct user_struct *user = current_user();
	const struct cred *cred = current_cred();
	struct key *uid_keyring, *session_keyring;
	char buf[20];
	uid_t uid;
	int ret;

	if (READ_ONCE(user->uid_keyring) && READ_ONCE(user->session_keyring))
		return 0;

	mutex_lock(&key_user_keyring_mutex);
	ret = 0;
	if (!user->uid_keyring) {
		uid = from_kuid(cred->user_ns, user->uid);

		snprintf(buf, sizeof(buf), "_uid.%u", uid);
		uid_keyring = find_keyring_by_name(buf, true);
		if (IS_ERR(uid_keyring)) {
			uid_keyring = keyring_alloc(buf, user->uid, INVALID_GID, cred,
						    KEY_USER_KEYRING_PERM, KEY_ALLOC_IN_QUOTA, NULL);
			if (IS_ERR(uid_keyring)) {
				ret = PTR_ERR(uid_keyring);
				goto out;
			}
		}

		snprintf(buf, sizeof(buf), "_uid_ses.%u", uid);
		session_keyring = find_keyring_by_name(buf, true);
		if (IS_ERR(session_keyring)) {
			session_keyring = keyring_alloc(buf, user->uid, INVALID_GID, cred,
							KEY_USER_KEYRING_PERM, KEY_ALLOC_IN_QUOTA,
							NULL);
			if (IS_ERR(session_keyring)) {
				ret = PTR_ERR(session_keyring);
				goto put_uid_keyring;
			}
			ret = key_link(session_keyring, uid_keyring);
			if (ret < 0)
				goto put_session_keyring;
		}
		user->uid_keyring = uid_keyring;
		user->session_keyring = session_keyring;
	}
out:
	mutex_unlock(&key_user_keyring_mutex);
	return ret;

put_session_keyring:
	key_put(session_keyring);
put_uid_keyring:
	key_put(uid_keyring);
	goto out;
}

int install_thread_keyring_to_cred(struct cred *new_cred)
{
	struct key *keyring;

	keyring = keyring_alloc("_tid", new_cred->uid, new_cred->gid, new_cred,
				KEY_POS_ALL | KEY_USR_VIEW, KEY_ALLOC_QUOTA_OVERRUN, NULL);
	if (IS_ERR(keyring))
		return PTR_ERR(keyring);
	new_cred->thread_keyring = keyring;
	return 0;
}

int install_process_keyring_to_cred(struct cred *new_cred)
{
	struct key *keyring;

	if (new_cred->process_keyring)
		return -EEXIST;
	keyring = keyring_alloc("_pid", new_cred->uid, new_cred->gid, new_cred,
				KEY_POS_ALL | KEY_USR_VIEW, KEY_ALLOC_QUOTA_OVERRUN, NULL);
	if (IS_ERR(keyring))
		return PTR_ERR(keyring);
	new_cred->process_keyring = keyring;
	return 0;
}

int install_session_keyring_to_cred(struct cred *cred, struct key *keyring)
{
	struct key *old;

	if (!keyring) {
		// The first session keyring of a task may overrun the quota: a login must not fail
		// for want of one.
		unsigned long flags = cred->session_keyring ? KEY_ALLOC_IN_QUOTA
							    : KEY_ALLOC_QUOTA_OVERRUN;

		keyring = keyring_alloc("_ses", cred->uid, cred->gid, cred,
					KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ, flags, NULL);
		if (IS_ERR(keyring))
			return PTR_ERR(keyring);
	} else {
		__key_get(keyring);
	}
	// The credentials are still private to the caller: nobody reads the old pointer.
	old = cred->session_keyring;
	rcu_assign_pointer(cred->session_keyring, keyring);
	key_put(old);
	return 0;
}

// Each of these commits new credentials with the keyring installed.
static int install_keyring_committed(int (*install)(struct cred *))
{
	struct cred *new_cred = prepare_creds();
	int ret;

	if (!new_cred)
		return -ENOMEM;
	ret = install(new_cred);
	if (ret < 0) {
		abort_creds(new_cred);
		return ret;
	}
	return commit_creds(new_cred);
}

static int install_session_keyring(struct key *keyring)
{
	struct cred *new_cred = prepare_creds();
	int ret;

	if (!new_cred)
		return -ENOMEM;
	ret = install_session_keyring_to_cred(new_cred, keyring);
	if (ret < 0) {
		abort_creds(new_cred);
		return ret;
	}
	return commit_creds(new_cred);
}

static void key_owner_changed(struct key *keyring, const kuid_t *uid, const kgid_t *gid)
{
	down_write(&keyring->sem);
	if (uid)
		keyring->uid = *uid;
	if (gid)
		keyring->gid = *gid;
	up_write(&keyring->sem);
}

void key_fsuid_changed(struct task_struct *tsk)
{
	const struct cred *cred = tsk->cred;

	if (cred->thread_keyring)
		key_owner_changed(cred->thread_keyring, &cred->fsuid, NULL);
}

void key_fsgid_changed(struct task_struct *tsk)
{
	const struct cred *cred = tsk->cred;

	if (cred->thread_keyring)
		key_owner_changed(cred->thread_keyring, NULL, &cred->fsgid);
}

// ---- searching a task's keyrings ----

key_ref_t search_my_process_keyrings(struct keyring_search_context *ctx)
{
	const struct cred *cred = ctx->cred;
	key_ref_t key_ref, ret = NULL, err = (key_ref_t)ERR_PTR(-EAGAIN);
	struct key *rings[3];
	struct key *session;
	int n = 0;

	if (cred->thread_keyring)
		rings[n++] = cred->thread_keyring;
	if (cred->process_keyring)
		rings[n++] = cred->process_keyring;
	// The user session keyring stands in only when there is no session keyring.
	rcu_read_lock();
	session = rcu_dereference(cred->session_keyring);
	if (!session)
		session = cred->user->session_keyring;
	if (session)
		rings[n++] = key_get(session);
	rcu_read_unlock();

	for (int i = 0; i < n; i++) {
		key_ref = keyring_search_aux(make_key_ref(rings[i], true), ctx);
		if (!IS_ERR(key_ref)) {
			ret = key_ref;
			err = NULL;
			break;
		}
		switch (PTR_ERR(key_ref)) {
		case -EAGAIN: // nothing found
			if (ret)
				break;
			ret = key_ref;
			break;
		case -ENOKEY: // only a negative key
			ret = key_ref;
			break;
		default:
			err = key_ref;
			break;
		}
	}
	if (session)
		key_put(session);
	return ret ? ret : err;
}

key_ref_t search_process_keyrings(struct keyring_search_context *ctx)
{
	struct request_key_auth *rka;
	key_ref_t key_ref, ret = (key_ref_t)ERR_PTR(-EACCES), err;

	key_ref = search_my_process_keyrings(ctx);
	if (!IS_ERR(key_ref))
		return key_ref;
	err = key_ref;

	// A helper constructing a key may also use the keys of whoever asked for it.
	if (ctx->cred->request_key_auth && ctx->cred == current_cred() &&
	    ctx->index_key.type != &key_type_request_key_auth) {
		const struct cred *cred = ctx->cred;
		struct key *authkey = cred->request_key_auth;

		down_read(&authkey->sem);
		if (key_validate(authkey) == 0) {
			rka = (struct request_key_auth *)authkey->payload.data[0];
			ctx->cred = rka->cred;
			key_ref = search_my_process_keyrings(ctx);
			ctx->cred = cred;
			up_read(&authkey->sem);
			if (!IS_ERR(key_ref))
				return key_ref;
			ret = key_ref;
		} else {
			up_read(&authkey->sem);
		}
	}

	if (PTR_ERR(err) == -ENOKEY || PTR_ERR(ret) == -ENOKEY)
		return (key_ref_t)ERR_PTR(-ENOKEY);
	if (PTR_ERR(err) == -EACCES)
		return ret;
	return err;
}

bool lookup_user_key_possessed(const struct key *key, const struct key_match_data *match_data)
{
	return key == match_data->raw_data;
}

key_ref_t lookup_user_key(key_serial_t id, unsigned long lflags, unsigned perm)
{
	struct keyring_search_context ctx;
	struct request_key_auth *rka;
	struct key *key;
	key_ref_t key_ref, skey_ref;
	int ret;

try_again:
	memset(&ctx, 0, sizeof(ctx));
	ctx.cred = get_cred(current_cred());
	key_ref = (key_ref_t)ERR_PTR(-ENOKEY);

	switch (id) {
	case KEY_SPEC_THREAD_KEYRING:
		if (!ctx.cred->thread_keyring) {
			ret = install_keyring_committed(install_thread_keyring_to_cred);
			if (ret < 0)
				goto error_ret;
			goto reget_creds;
		}
		key = __key_get(ctx.cred->thread_keyring);
		key_ref = make_key_ref(key, true);
		break;

	case KEY_SPEC_PROCESS_KEYRING:
		if (!ctx.cred->process_keyring) {
			ret = install_keyring_committed(install_process_keyring_to_cred);
			if (ret < 0 && ret != -EEXIST)
				goto error_ret;
			goto reget_creds;
		}
		key = __key_get(ctx.cred->process_keyring);
		key_ref = make_key_ref(key, true);
		break;

	case KEY_SPEC_SESSION_KEYRING:
		if (!ctx.cred->session_keyring) {
			ret = install_user_keyrings();
			if (ret < 0)
				goto error_ret;
			if (lflags & KEY_LOOKUP_CREATE)
				ret = join_session_keyring(NULL);
			else
				ret = install_session_keyring(ctx.cred->user->session_keyring);
			if (ret < 0)
				goto error_ret;
			goto reget_creds;
		} else if (ctx.cred->session_keyring == ctx.cred->user->session_keyring &&
			   (lflags & KEY_LOOKUP_CREATE)) {
			ret = join_session_keyring(NULL);
			if (ret < 0)
				goto error_ret;
			goto reget_creds;
		}
		rcu_read_lock();
		key = __key_get(rcu_dereference(ctx.cred->session_keyring));
		rcu_read_unlock();
		key_ref = make_key_ref(key, true);
		break;

	case KEY_SPEC_USER_KEYRING:
	case KEY_SPEC_USER_SESSION_KEYRING:
		if (!ctx.cred->user->uid_keyring || !ctx.cred->user->session_keyring) {
			ret = install_user_keyrings();
			if (ret < 0)
				goto error_ret;
		}
		key = id == KEY_SPEC_USER_KEYRING ? ctx.cred->user->uid_keyring
						  : ctx.cred->user->session_keyring;
		key_ref = make_key_ref(__key_get(key), true);
		break;

	case KEY_SPEC_GROUP_KEYRING:
		key_ref = (key_ref_t)ERR_PTR(-EINVAL);
		goto error;

	case KEY_SPEC_REQKEY_AUTH_KEY:
		key = ctx.cred->request_key_auth;
		if (!key)
			goto error;
		key_ref = make_key_ref(__key_get(key), true);
		break;

	case KEY_SPEC_REQUESTOR_KEYRING:
		if (!ctx.cred->request_key_auth)
			goto error;
		down_read(&ctx.cred->request_key_auth->sem);
		if (key_flag(ctx.cred->request_key_auth, KEY_FLAG_REVOKED)) {
			key_ref = (key_ref_t)ERR_PTR(-EKEYREVOKED);
			key = NULL;
		} else {
			rka = (struct request_key_auth *)ctx.cred->request_key_auth->payload.data[0];
			key = rka->dest_keyring;
			if (key)
				key_ref = make_key_ref(__key_get(key), true);
		}
		up_read(&ctx.cred->request_key_auth->sem);
		if (!key)
			goto error;
		break;

	default:
		key_ref = (key_ref_t)ERR_PTR(-EINVAL);
		if (id < 1)
			goto error;
		key = key_lookup(id);
		if (IS_ERR(key)) {
			key_ref = (key_ref_t)ERR_CAST(key);
			goto error;
		}
		key_ref = make_key_ref(key, false);

		// Possessed when the caller's own keyrings reach it, whatever its state.
		ctx.index_key = key->index_key;
		ctx.match_data.raw_data = key;
		ctx.match_data.cmp = lookup_user_key_possessed;
		ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
		ctx.flags = KEYRING_SEARCH_NO_STATE_CHECK;
		skey_ref = search_process_keyrings(&ctx);
		if (!IS_ERR(skey_ref)) {
			key_ref_put(skey_ref);
			key_ref = make_key_ref(key, true);
		}
		break;
	}

	if (lflags & KEY_LOOKUP_FOR_UNLINK)
		goto error;

	if (!(lflags & KEY_LOOKUP_PARTIAL)) {
		ret = wait_for_key_construction(key, true);
		if (ret == -ERESTARTSYS || (ret < 0 && perm))
			goto invalid_key;
	} else if (perm) {
		ret = key_validate(key);
		if (ret < 0)
			goto invalid_key;
	}

	ret = -EIO;
	if (!(lflags & KEY_LOOKUP_PARTIAL) && !key_flag(key, KEY_FLAG_INSTANTIATED))
		goto invalid_key;

	ret = key_task_permission(key_ref, ctx.cred, perm);
	if (ret < 0)
		goto invalid_key;
	key->last_used_at = key_now();

error:
	put_cred(ctx.cred);
	return key_ref;

invalid_key:
	key_ref_put(key_ref);
	key_ref = (key_ref_t)ERR_PTR(ret);
	goto error;

error_ret:
	key_ref = (key_ref_t)ERR_PTR(ret);
	goto error;

	// A keyring was made and committed in new credentials: look again with them.
reget_creds:
	put_cred(ctx.cred);
	goto try_again;
}

long join_session_keyring(const char *name)
{
	const struct cred *old;
	struct cred *new_cred;
	struct key *keyring;
	long ret, serial;

	new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	old = current_cred();

	if (!name) {
		ret = install_session_keyring_to_cred(new_cred, NULL);
		if (ret < 0)
			goto error;
		serial = new_cred->session_keyring->serial;
		ret = commit_creds(new_cred);
		return ret == 0 ? serial : ret;
	}

	// Joining the session keyring one already has changes nothing. The owner of a named
	// session keyring may not search it except as its possessor, so the lookup by name below
	// would not find it and would make a second keyring of the same name.
	if (new_cred->session_keyring &&
	    strcmp(new_cred->session_keyring->description, name) == 0) {
		ret = 0;
		goto error;
	}

	mutex_lock(&key_session_mutex);
	keyring = find_keyring_by_name(name, false);
	if (PTR_ERR(keyring) == -ENOKEY) {
		keyring = keyring_alloc(name, old->uid, old->gid, old,
					KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ | KEY_USR_LINK,
					KEY_ALLOC_IN_QUOTA, NULL);
		if (IS_ERR(keyring)) {
			ret = PTR_ERR(keyring);
			goto error_unlock;
		}
	} else if (IS_ERR(keyring)) {
		ret = PTR_ERR(keyring);
		goto error_unlock;
	} else if (keyring == new_cred->session_keyring) {
		key_put(keyring);
		ret = 0;
		goto error_unlock;
	}

	ret = install_session_keyring_to_cred(new_cred, keyring);
	if (ret < 0) {
		key_put(keyring);
		goto error_unlock;
	}
	commit_creds(new_cred);
	mutex_unlock(&key_session_mutex);
	ret = keyring->serial;
	key_put(keyring);
	return ret;

error_unlock:
	mutex_unlock(&key_session_mutex);
error:
	abort_creds(new_cred);
	return ret;
}

// The task-work item of a session-to-parent request: runs in the parent on its way back to user
// mode and replaces its credentials with copies holding the new session keyring.
void key_change_session_keyring(struct callback_head *twork)
{
	const struct cred *old = current_cred();
	struct cred *new_cred = container_of(twork, struct cred, rcu);

	if (current->flags & PF_EXITING) {
		put_cred(new_cred);
		return;
	}
	new_cred->uid = old->uid;
	new_cred->euid = old->euid;
	new_cred->suid = old->suid;
	new_cred->fsuid = old->fsuid;
	new_cred->gid = old->gid;
	new_cred->egid = old->egid;
	new_cred->sgid = old->sgid;
	new_cred->fsgid = old->fsgid;
	new_cred->user = get_uid(old->user);
	new_cred->user_ns = get_user_ns(old->user_ns);
	new_cred->group_info = get_group_info(old->group_info);
	new_cred->securebits = old->securebits;
	new_cred->cap_inheritable = old->cap_inheritable;
	new_cred->cap_permitted = old->cap_permitted;
	new_cred->cap_effective = old->cap_effective;
	new_cred->cap_bset = old->cap_bset;
	new_cred->jit_keyring = old->jit_keyring;
	new_cred->thread_keyring = key_get(old->thread_keyring);
	new_cred->process_keyring = key_get(old->process_keyring);
	security_transfer_creds(new_cred, old);
	commit_creds(new_cred);
}

// User 0's keyrings exist from boot.
static int __init init_root_keyring(void)
{
	return install_user_keyrings();
}
late_initcall(init_root_keyring);
