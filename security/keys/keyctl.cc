// The key system calls: add_key, request_key and the keyctl multiplexer. This is the trust
// boundary: type names, descriptions, payloads and buffers from user space are copied and checked
// here once; every key argument is resolved by lookup_user_key with the permission its command
// needs.
#include "internal.h"
#include <norvo/syscalls.h>
#include <norvo/sched.h>
#include <norvo/sched/signal.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/kernel.h>
#include <norvo/mm.h>
#include <norvo/vmalloc.h>
#include <norvo/uaccess.h>
#include <norvo/uio.h>
#include <norvo/capability.h>
#include <norvo/user_namespace.h>
#include <norvo/task_work.h>
#include <norvo/security.h>

#define KEY_MAX_DESC_SIZE 4096
#define KEY_MAX_PAYLOAD 1048575
#define KEY_MAX_UPDATE 4096
#define KEY_TYPE_NAME_SIZE 32

#define KEYCTL_GET_KEYRING_ID 0
#define KEYCTL_JOIN_SESSION_KEYRING 1
#define KEYCTL_UPDATE 2
#define KEYCTL_REVOKE 3
#define KEYCTL_CHOWN 4
#define KEYCTL_SETPERM 5
#define KEYCTL_DESCRIBE 6
#define KEYCTL_CLEAR 7
#define KEYCTL_LINK 8
#define KEYCTL_UNLINK 9
#define KEYCTL_SEARCH 10
#define KEYCTL_READ 11
#define KEYCTL_INSTANTIATE 12
#define KEYCTL_NEGATE 13
#define KEYCTL_SET_REQKEY_KEYRING 14
#define KEYCTL_SET_TIMEOUT 15
#define KEYCTL_ASSUME_AUTHORITY 16
#define KEYCTL_GET_SECURITY 17
#define KEYCTL_SESSION_TO_PARENT 18
#define KEYCTL_REJECT 19
#define KEYCTL_INSTANTIATE_IOV 20
#define KEYCTL_INVALIDATE 21

// ---- copies from user space ----

static int key_get_type_from_user(char *type, const char __user *_type, unsigned len)
{
	long ret = strncpy_from_user(type, _type, len);

	if (ret < 0)
		return ret;
	if (ret == 0 || ret >= (long)len)
		return -EINVAL;
	// Internal types ("." names) cannot be named from user space.
	if (type[0] == '.')
		return -EPERM;
	type[len - 1] = '\0';
	return 0;
}

// A NUL-terminated string of at most `max` bytes with its NUL.
static char *key_strndup_user(const char __user *s, long max)
{
	long len = strnlen_user(s, max);
	char *p;

	if (len == 0)
		return (char *)ERR_PTR(-EFAULT);
	if (len > max)
		return (char *)ERR_PTR(-EINVAL);
	p = (char *)kmalloc(len, GFP_KERNEL);
	if (!p)
		return (char *)ERR_PTR(-ENOMEM);
	if (copy_from_user(p, s, len) != 0) {
		kfree(p);
		return (char *)ERR_PTR(-EFAULT);
	}
	p[len - 1] = '\0';
	return p;
}

// Payload buffers above a page need not be physically contiguous.
static void *key_payload_alloc(size_t len)
{
	void *p = NULL;

	if (len <= PAGE_SIZE)
		return kmalloc(len, GFP_KERNEL);
	p = kmalloc(len, GFP_KERNEL | __GFP_NOWARN);
	if (!p)
		p = vmalloc(len);
	return p;
}

static void *key_payload_from_user(const void __user *_payload, size_t plen)
{
	void *payload;

	if (!_payload || !plen)
		return NULL;
	payload = key_payload_alloc(plen);
	if (!payload)
		return ERR_PTR(-ENOMEM);
	if (copy_from_user(payload, _payload, plen) != 0) {
		kvfree(payload);
		return ERR_PTR(-EFAULT);
	}
	return payload;
}

// ---- add_key and request_key ----

SYSCALL_DEFINE5(add_key, const char __user *, _type, const char __user *, _description,
		const void __user *, _payload, size_t, plen, key_serial_t, ringid)
{
	key_ref_t keyring_ref, key_ref;
	char type[KEY_TYPE_NAME_SIZE], *description = NULL;
	void *payload;
	long ret;

	if (plen > KEY_MAX_PAYLOAD)
		return -EINVAL;
	ret = key_get_type_from_user(type, _type, sizeof(type));
	if (ret < 0)
		return ret;

	if (_description) {
		description = key_strndup_user(_description, KEY_MAX_DESC_SIZE);
		if (IS_ERR(description))
			return PTR_ERR(description);
		if (!*description) {
			kfree(description);
			description = NULL;
		} else if (description[0] == '.' && strcmp(type, "keyring") == 0) {
			ret = -EPERM;
			goto error_desc;
		}
	}

	payload = key_payload_from_user(_payload, plen);
	if (IS_ERR(payload)) {
		ret = PTR_ERR(payload);
		goto error_desc;
	}

	keyring_ref = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
	if (IS_ERR(keyring_ref)) {
		ret = PTR_ERR(keyring_ref);
		goto error_payload;
	}

	key_ref = key_create_or_update(keyring_ref, type, description, payload, plen,
				       KEY_PERM_UNDEF, KEY_ALLOC_IN_QUOTA);
	if (!IS_ERR(key_ref)) {
		ret = key_ref_to_ptr(key_ref)->serial;
		key_ref_put(key_ref);
	} else {
		ret = PTR_ERR(key_ref);
	}
	key_ref_put(keyring_ref);
error_payload:
	kvfree(payload);
error_desc:
	kfree(description);
	return ret;
}

SYSCALL_DEFINE4(request_key, const char __user *, _type, const char __user *, _description,
		const char __user *, _callout_info, key_serial_t, destringid)
{
	struct key_type *ktype;
	struct key *key, *dest = NULL;
	key_ref_t dest_ref;
	size_t callout_len = 0;
	char type[KEY_TYPE_NAME_SIZE], *description, *callout_info = NULL;
	long ret;

	ret = key_get_type_from_user(type, _type, sizeof(type));
	if (ret < 0)
		return ret;
	description = key_strndup_user(_description, KEY_MAX_DESC_SIZE);
	if (IS_ERR(description))
		return PTR_ERR(description);
	if (_callout_info) {
		callout_info = key_strndup_user(_callout_info, PAGE_SIZE);
		if (IS_ERR(callout_info)) {
			ret = PTR_ERR(callout_info);
			goto error_desc;
		}
		callout_len = strlen(callout_info);
	}

	if (destringid) {
		dest_ref = lookup_user_key(destringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
		if (IS_ERR(dest_ref)) {
			ret = PTR_ERR(dest_ref);
			goto error_callout;
		}
		dest = key_ref_to_ptr(dest_ref);
	}

	ktype = key_type_lookup(type);
	if (IS_ERR(ktype)) {
		ret = PTR_ERR(ktype);
		goto error_dest;
	}

	key = request_key_and_link(ktype, description, callout_info, callout_len, NULL, dest,
				   KEY_ALLOC_IN_QUOTA);
	if (IS_ERR(key)) {
		ret = PTR_ERR(key);
		goto error_type;
	}
	ret = wait_for_key_construction(key, true);
	if (ret == 0)
		ret = key->serial;
	key_put(key);
error_type:
	key_type_put(ktype);
error_dest:
	key_put(dest);
error_callout:
	kfree(callout_info);
error_desc:
	kfree(description);
	return ret;
}

// ---- keyctl commands ----

static long keyctl_get_keyring_ID(key_serial_t id, int create)
{
	key_ref_t key_ref;
	long ret;

	key_ref = lookup_user_key(id, create ? KEY_LOOKUP_CREATE : 0, KEY_NEED_SEARCH);
	if (IS_ERR(key_ref))
		return PTR_ERR(key_ref);
	ret = key_ref_to_ptr(key_ref)->serial;
	key_ref_put(key_ref);
	return ret;
}

static long keyctl_join_session_keyring(const char __user *_name)
{
	char *name = NULL;
	long ret;

	if (_name) {
		name = key_strndup_user(_name, KEY_MAX_DESC_SIZE);
		if (IS_ERR(name))
			return PTR_ERR(name);
	}
	ret = join_session_keyring(name);
	kfree(name);
	return ret;
}

static long keyctl_update_key(key_serial_t id, const void __user *_payload, size_t plen)
{
	key_ref_t key_ref;
	void *payload;
	long ret;

	if (plen > KEY_MAX_UPDATE)
		return -EINVAL;
	payload = key_payload_from_user(_payload, plen);
	if (IS_ERR(payload))
		return PTR_ERR(payload);
	key_ref = lookup_user_key(id, 0, KEY_NEED_WRITE);
	if (IS_ERR(key_ref)) {
		ret = PTR_ERR(key_ref);
		goto out;
	}
	ret = key_update(key_ref, payload, plen);
	key_ref_put(key_ref);
out:
	kvfree(payload);
	return ret;
}

static long keyctl_revoke_key(key_serial_t id)
{
	key_ref_t key_ref;

	key_ref = lookup_user_key(id, 0, KEY_NEED_WRITE);
	if (IS_ERR(key_ref) && PTR_ERR(key_ref) == -EACCES)
		key_ref = lookup_user_key(id, 0, KEY_NEED_SETATTR);
	if (IS_ERR(key_ref))
		return PTR_ERR(key_ref);
	key_revoke(key_ref_to_ptr(key_ref));
	key_ref_put(key_ref);
	return 0;
}

static long keyctl_invalidate_key(key_serial_t id)
{
	key_ref_t key_ref;

	key_ref = lookup_user_key(id, 0, KEY_NEED_SEARCH);
	if (IS_ERR(key_ref)) {
		long ret = PTR_ERR(key_ref);

		// The administrator may still invalidate keys marked for it.
		if (ret != -EACCES || !capable(CAP_SYS_ADMIN))
			return ret;
		key_ref = lookup_user_key(id, 0, 0);
		if (IS_ERR(key_ref))
			return PTR_ERR(key_ref);
		if (!key_flag(key_ref_to_ptr(key_ref), KEY_FLAG_ROOT_CAN_INVAL)) {
			key_ref_put(key_ref);
			return ret;
		}
	}
	key_invalidate(key_ref_to_ptr(key_ref));
	key_ref_put(key_ref);
	return 0;
}

static long keyctl_keyring_clear(key_serial_t ringid)
{
	key_ref_t keyring_ref;
	long ret;

	keyring_ref = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
	if (IS_ERR(keyring_ref)) {
		ret = PTR_ERR(keyring_ref);
		if (ret != -EACCES || !capable(CAP_SYS_ADMIN))
			return ret;
		keyring_ref = lookup_user_key(ringid, 0, 0);
		if (IS_ERR(keyring_ref))
			return PTR_ERR(keyring_ref);
		if (!key_flag(key_ref_to_ptr(keyring_ref), KEY_FLAG_ROOT_CAN_CLEAR)) {
			key_ref_put(keyring_ref);
			return ret;
		}
	}
	ret = keyring_clear(key_ref_to_ptr(keyring_ref));
	key_ref_put(keyring_ref);
	return ret;
}

static long keyctl_keyring_link(key_serial_t id, key_serial_t ringid)
{
	key_ref_t keyring_ref, key_ref;
	long ret;

	keyring_ref = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
	if (IS_ERR(keyring_ref))
		return PTR_ERR(keyring_ref);
	key_ref = lookup_user_key(id, KEY_LOOKUP_CREATE, KEY_NEED_LINK);
	if (IS_ERR(key_ref)) {
		ret = PTR_ERR(key_ref);
		goto out;
	}
	ret = key_link(key_ref_to_ptr(keyring_ref), key_ref_to_ptr(key_ref));
	key_ref_put(key_ref);
out:
	key_ref_put(keyring_ref);
	return ret;
}

static long keyctl_keyring_unlink(key_serial_t id, key_serial_t ringid)
{
	key_ref_t keyring_ref, key_ref;
	long ret;

	keyring_ref = lookup_user_key(ringid, 0, KEY_NEED_WRITE);
	if (IS_ERR(keyring_ref))
		return PTR_ERR(keyring_ref);
	key_ref = lookup_user_key(id, KEY_LOOKUP_FOR_UNLINK, 0);
	if (IS_ERR(key_ref)) {
		ret = PTR_ERR(key_ref);
		goto out;
	}
	ret = key_unlink(key_ref_to_ptr(keyring_ref), key_ref_to_ptr(key_ref));
	key_ref_put(key_ref);
out:
	key_ref_put(keyring_ref);
	return ret;
}

// A caller constructing this very key may act on it without the usual permission.
static key_ref_t keyctl_lookup_with_authority(key_serial_t id, unsigned long lflags,
					      unsigned perm)
{
	key_ref_t key_ref = lookup_user_key(id, lflags, perm);
	struct key *instkey;

	if (!IS_ERR(key_ref) || PTR_ERR(key_ref) != -EACCES)
		return key_ref;
	instkey = key_get_instantiation_authkey(id);
	if (IS_ERR(instkey))
		return key_ref;
	key_put(instkey);
	return lookup_user_key(id, KEY_LOOKUP_PARTIAL, 0);
}

static long keyctl_describe_key(key_serial_t keyid, char __user *buffer, size_t buflen)
{
	struct key *key;
	key_ref_t key_ref;
	char *infobuf;
	long ret;
	int desclen, infolen;

	key_ref = keyctl_lookup_with_authority(keyid, KEY_LOOKUP_PARTIAL, KEY_NEED_VIEW);
	if (IS_ERR(key_ref))
		return PTR_ERR(key_ref);
	key = key_ref_to_ptr(key_ref);

	desclen = strlen(key->description);
	infolen = snprintf(NULL, 0, "%s;%d;%d;%08x;", key->type->name,
			   from_kuid_munged(current_user_ns(), key->uid),
			   from_kgid_munged(current_user_ns(), key->gid), key->perm);
	ret = -ENOMEM;
	infobuf = (char *)kmalloc(infolen + desclen + 1, GFP_KERNEL);
	if (!infobuf)
		goto out;
	snprintf(infobuf, infolen + 1, "%s;%d;%d;%08x;", key->type->name,
		 from_kuid_munged(current_user_ns(), key->uid),
		 from_kgid_munged(current_user_ns(), key->gid), key->perm);
	memcpy(infobuf + infolen, key->description, desclen + 1);

	ret = infolen + desclen + 1;
	if (buffer && buflen >= (size_t)ret && copy_to_user(buffer, infobuf, ret) != 0)
		ret = -EFAULT;
	kfree(infobuf);
out:
	key_ref_put(key_ref);
	return ret;
}

static long keyctl_keyring_search(key_serial_t ringid, const char __user *_type,
				  const char __user *_description, key_serial_t destringid)
{
	struct key_type *ktype;
	key_ref_t keyring_ref, key_ref, dest_ref = NULL;
	char type[KEY_TYPE_NAME_SIZE], *description;
	long ret;

	ret = key_get_type_from_user(type, _type, sizeof(type));
	if (ret < 0)
		return ret;
	description = key_strndup_user(_description, KEY_MAX_DESC_SIZE);
	if (IS_ERR(description))
		return PTR_ERR(description);

	keyring_ref = lookup_user_key(ringid, 0, KEY_NEED_SEARCH);
	if (IS_ERR(keyring_ref)) {
		ret = PTR_ERR(keyring_ref);
		goto error_desc;
	}
	if (destringid) {
		dest_ref = lookup_user_key(destringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
		if (IS_ERR(dest_ref)) {
			ret = PTR_ERR(dest_ref);
			dest_ref = NULL;
			goto error_keyring;
		}
	}

	ktype = key_type_lookup(type);
	if (IS_ERR(ktype)) {
		ret = PTR_ERR(ktype);
		goto error_dest;
	}

	key_ref = keyring_search(keyring_ref, ktype, description);
	if (IS_ERR(key_ref)) {
		ret = PTR_ERR(key_ref);
		if (ret == -EAGAIN)
			ret = -ENOKEY;
		goto error_type;
	}
	if (dest_ref) {
		ret = key_task_permission(key_ref, current_cred(), KEY_NEED_LINK);
		if (ret == 0)
			ret = key_link(key_ref_to_ptr(dest_ref), key_ref_to_ptr(key_ref));
		if (ret < 0)
			goto error_link;
	}
	ret = key_ref_to_ptr(key_ref)->serial;
error_link:
	key_ref_put(key_ref);
error_type:
	key_type_put(ktype);
error_dest:
	if (dest_ref)
		key_ref_put(dest_ref);
error_keyring:
	key_ref_put(keyring_ref);
error_desc:
	kfree(description);
	return ret;
}

static long keyctl_read_key(key_serial_t keyid, char __user *buffer, size_t buflen)
{
	struct key *key;
	key_ref_t key_ref;
	long ret;

	key_ref = lookup_user_key(keyid, 0, 0);
	if (IS_ERR(key_ref))
		return -ENOKEY;
	key = key_ref_to_ptr(key_ref);

	ret = key_task_permission(key_ref, current_cred(), KEY_NEED_READ);
	// Possession lets a key be read even when the read bits are not granted.
	if (ret == -EACCES && is_key_possessed(key_ref))
		ret = 0;
	if (ret < 0)
		goto out;

	down_read(&key->sem);
	ret = key_validate(key);
	if (ret == 0) {
		ret = -EOPNOTSUPP;
		if (key->type->read)
			ret = key->type->read(key, buffer, buflen);
	}
	up_read(&key->sem);
out:
	key_put(key);
	return ret;
}

static long keyctl_chown_key(key_serial_t id, uid_t user, gid_t group)
{
	struct key_user *newowner, *zapowner = NULL;
	struct key *key;
	key_ref_t key_ref;
	kuid_t uid;
	kgid_t gid;
	long ret;

	uid = make_kuid(current_user_ns(), user);
	gid = make_kgid(current_user_ns(), group);
	if (user != (uid_t)-1 && !uid_valid(uid))
		return -EINVAL;
	if (group != (gid_t)-1 && !gid_valid(gid))
		return -EINVAL;
	if (user == (uid_t)-1 && group == (gid_t)-1)
		return 0;

	key_ref = lookup_user_key(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, KEY_NEED_SETATTR);
	if (IS_ERR(key_ref))
		return PTR_ERR(key_ref);
	key = key_ref_to_ptr(key_ref);

	down_write(&key->sem);
	ret = -EACCES;
	if (!capable(CAP_SYS_ADMIN)) {
		if (user != (uid_t)-1 && !uid_eq(key->uid, uid))
			goto out_unlock;
		if (group != (gid_t)-1 && !gid_eq(gid, key->gid) && !in_group_p(gid))
			goto out_unlock;
	}

	if (user != (uid_t)-1 && !uid_eq(uid, key->uid)) {
		ret = -ENOMEM;
		newowner = key_user_lookup(uid);
		if (!newowner)
			goto out_unlock;

		// The charge moves with the key; the new owner must have room for it.
		if (key_flag(key, KEY_FLAG_IN_QUOTA)) {
			spin_lock(&newowner->lock);
			if (key_quota_charge_check(newowner, 1, key->quotalen) < 0) {
				spin_unlock(&newowner->lock);
				key_user_put(newowner);
				ret = -EDQUOT;
				goto out_unlock;
			}
			newowner->qnkeys++;
			newowner->qnbytes += key->quotalen;
			spin_unlock(&newowner->lock);

			spin_lock(&key->user->lock);
			key->user->qnkeys--;
			key->user->qnbytes -= key->quotalen;
			spin_unlock(&key->user->lock);
		}
		atomic_dec(&key->user->nkeys);
		atomic_inc(&newowner->nkeys);
		if (key_flag(key, KEY_FLAG_INSTANTIATED)) {
			atomic_dec(&key->user->nikeys);
			atomic_inc(&newowner->nikeys);
		}
		zapowner = key->user;
		key->user = newowner;
		key->uid = uid;
	}
	if (group != (gid_t)-1)
		key->gid = gid;
	ret = 0;
out_unlock:
	up_write(&key->sem);
	key_put(key);
	if (zapowner)
		key_user_put(zapowner);
	return ret;
}

static long keyctl_setperm_key(key_serial_t id, key_perm_t perm)
{
	struct key *key;
	key_ref_t key_ref;
	long ret;

	if (perm & ~(KEY_POS_ALL | KEY_USR_ALL | KEY_GRP_ALL | KEY_OTH_ALL))
		return -EINVAL;
	key_ref = lookup_user_key(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, KEY_NEED_SETATTR);
	if (IS_ERR(key_ref))
		return PTR_ERR(key_ref);
	key = key_ref_to_ptr(key_ref);

	down_write(&key->sem);
	ret = -EACCES;
	if (capable(CAP_SYS_ADMIN) || uid_eq(key->uid, current_fsuid())) {
		key->perm = perm;
		ret = 0;
	}
	up_write(&key->sem);
	key_put(key);
	return ret;
}

static long keyctl_set_timeout(key_serial_t id, unsigned timeout)
{
	key_ref_t key_ref;

	key_ref = keyctl_lookup_with_authority(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL,
					       KEY_NEED_SETATTR);
	if (IS_ERR(key_ref))
		return PTR_ERR(key_ref);
	key_set_timeout(key_ref_to_ptr(key_ref), timeout);
	key_ref_put(key_ref);
	return 0;
}

// ---- instantiation by the constructor ----

// The destination keyring of an instantiation: 0 none, positive a keyring, -8..-1 the one the
// requestor asked for.
static long get_instantiation_keyring(key_serial_t ringid, struct request_key_auth *rka,
				      struct key **_dest_keyring)
{
	key_ref_t dkref;

	*_dest_keyring = NULL;
	if (ringid == 0)
		return 0;
	if (ringid > 0) {
		dkref = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
		if (IS_ERR(dkref))
			return PTR_ERR(dkref);
		*_dest_keyring = key_ref_to_ptr(dkref);
		return 0;
	}
	if (ringid == KEY_SPEC_REQKEY_AUTH_KEY)
		return -EINVAL;
	if (ringid >= KEY_SPEC_REQUESTOR_KEYRING) {
		*_dest_keyring = key_get(rka->dest_keyring);
		return 0;
	}
	return -ENOKEY;
}

static struct key *keyctl_instkey_for(key_serial_t id)
{
	struct key *instkey = current_cred()->request_key_auth;
	struct request_key_auth *rka;

	if (!instkey)
		return NULL;
	rka = (struct request_key_auth *)instkey->payload.data[0];
	if (!rka || rka->target_key->serial != id)
		return NULL;
	return instkey;
}

static long keyctl_instantiate_key_common(key_serial_t id, const void *payload, size_t plen,
					  key_serial_t ringid)
{
	struct request_key_auth *rka;
	struct key *instkey, *dest_keyring;
	long ret;

	instkey = keyctl_instkey_for(id);
	if (!instkey)
		return -EPERM;
	rka = (struct request_key_auth *)instkey->payload.data[0];

	ret = get_instantiation_keyring(ringid, rka, &dest_keyring);
	if (ret < 0)
		return ret;
	ret = key_instantiate_and_link(rka->target_key, payload, plen, dest_keyring, instkey);
	key_put(dest_keyring);
	if (ret == 0)
		keyctl_change_reqkey_auth(NULL);
	return ret;
}

static long keyctl_instantiate_key(key_serial_t id, const void __user *_payload, size_t plen,
				   key_serial_t ringid)
{
	void *payload;
	long ret;

	if (plen > KEY_MAX_PAYLOAD)
		return -EINVAL;
	if (!keyctl_instkey_for(id))
		return -EPERM;
	payload = key_payload_from_user(_payload, plen);
	if (IS_ERR(payload))
		return PTR_ERR(payload);
	ret = keyctl_instantiate_key_common(id, payload, payload ? plen : 0, ringid);
	kvfree(payload);
	return ret;
}

static long keyctl_instantiate_key_iov(key_serial_t id, const struct iovec __user *_iov,
				       unsigned ioc, key_serial_t ringid)
{
	struct iovec *iov;
	size_t plen = 0, off = 0;
	char *payload = NULL;
	long ret;

	if (!_iov || ioc == 0)
		return keyctl_instantiate_key(id, NULL, 0, ringid);
	if (ioc > UIO_MAXIOV)
		return -EINVAL;
	if (!keyctl_instkey_for(id))
		return -EPERM;
	iov = (struct iovec *)kmalloc(ioc * sizeof(*iov), GFP_KERNEL);
	if (!iov)
		return -ENOMEM;
	ret = -EFAULT;
	if (copy_from_user(iov, _iov, ioc * sizeof(*iov)) != 0)
		goto out_iov;
	for (unsigned i = 0; i < ioc; i++) {
		plen += iov[i].iov_len;
		if (plen > KEY_MAX_PAYLOAD || iov[i].iov_len > KEY_MAX_PAYLOAD) {
			ret = -EINVAL;
			goto out_iov;
		}
	}
	ret = -ENOMEM;
	payload = plen ? (char *)key_payload_alloc(plen) : NULL;
	if (plen && !payload)
		goto out_iov;
	for (unsigned i = 0; i < ioc; i++) {
		ret = -EFAULT;
		if (copy_from_user(payload + off, iov[i].iov_base, iov[i].iov_len) != 0)
			goto out_payload;
		off += iov[i].iov_len;
	}
	ret = keyctl_instantiate_key_common(id, payload, plen, ringid);
out_payload:
	kvfree(payload);
out_iov:
	kfree(iov);
	return ret;
}

static long keyctl_reject_key(key_serial_t id, unsigned timeout, unsigned error,
			      key_serial_t ringid)
{
	struct request_key_auth *rka;
	struct key *instkey, *dest_keyring;
	long ret;

	// The internal restart codes must never reach a waiter.
	if (error <= 0 || error >= 4095 || error == ERESTARTSYS || error == ERESTARTNOINTR ||
	    error == ERESTARTNOHAND || error == ERESTART_RESTARTBLOCK)
		return -EINVAL;
	instkey = keyctl_instkey_for(id);
	if (!instkey)
		return -EPERM;
	rka = (struct request_key_auth *)instkey->payload.data[0];
	ret = get_instantiation_keyring(ringid, rka, &dest_keyring);
	if (ret < 0)
		return ret;
	ret = key_reject_and_link(rka->target_key, timeout, error, dest_keyring, instkey);
	key_put(dest_keyring);
	if (ret == 0)
		keyctl_change_reqkey_auth(NULL);
	return ret;
}

static long keyctl_set_reqkey_keyring(int reqkey_defl)
{
	struct cred *new_cred;
	int ret, old_setting;

	old_setting = current_cred()->jit_keyring;
	if (reqkey_defl == KEY_REQKEY_DEFL_NO_CHANGE)
		return old_setting;

	new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	switch (reqkey_defl) {
	case KEY_REQKEY_DEFL_THREAD_KEYRING:
		if (!new_cred->thread_keyring) {
			ret = install_thread_keyring_to_cred(new_cred);
			if (ret < 0)
				goto error;
		}
		goto set;
	case KEY_REQKEY_DEFL_PROCESS_KEYRING:
		ret = install_process_keyring_to_cred(new_cred);
		if (ret < 0 && ret != -EEXIST)
			goto error;
		goto set;
	case KEY_REQKEY_DEFL_DEFAULT:
	case KEY_REQKEY_DEFL_SESSION_KEYRING:
	case KEY_REQKEY_DEFL_USER_KEYRING:
	case KEY_REQKEY_DEFL_USER_SESSION_KEYRING:
	case KEY_REQKEY_DEFL_REQUESTOR_KEYRING:
		goto set;
	default:
		ret = -EINVAL;
		goto error;
	}
set:
	new_cred->jit_keyring = reqkey_defl;
	commit_creds(new_cred);
	return old_setting;
error:
	abort_creds(new_cred);
	return ret;
}

static long keyctl_assume_authority(key_serial_t id)
{
	struct key *authkey;
	long ret;

	if (id < 0)
		return -EINVAL;
	if (id == 0)
		return keyctl_change_reqkey_auth(NULL);

	authkey = key_get_instantiation_authkey(id);
	if (IS_ERR(authkey))
		return PTR_ERR(authkey);
	ret = keyctl_change_reqkey_auth(authkey);
	if (ret == 0)
		ret = authkey->serial;
	key_put(authkey);
	return ret;
}

// A key without a security context reads as the empty string.
static long keyctl_get_security(key_serial_t keyid, char __user *buffer, size_t buflen)
{
	key_ref_t key_ref;
	char *context = NULL;
	long ret;

	key_ref = keyctl_lookup_with_authority(keyid, KEY_LOOKUP_PARTIAL, KEY_NEED_VIEW);
	if (IS_ERR(key_ref))
		return PTR_ERR(key_ref);
	ret = security_key_getsecurity(key_ref_to_ptr(key_ref), &context);
	key_ref_put(key_ref);
	if (ret == 0) {
		if (buffer && buflen > 0 && put_user('\0', buffer) != 0)
			return -EFAULT;
		return 1;
	}
	if (ret > 0 && buffer && buflen > 0) {
		size_t n = buflen < (size_t)ret ? buflen : (size_t)ret;

		if (copy_to_user(buffer, context, n) != 0)
			ret = -EFAULT;
	}
	kfree(context);
	return ret;
}

static long keyctl_session_to_parent(void)
{
	struct task_struct *me = current, *parent;
	const struct cred *mycred, *pcred;
	struct callback_head *oldwork = NULL;
	struct cred *cred;
	key_ref_t keyring_r;
	long ret;

	keyring_r = lookup_user_key(KEY_SPEC_SESSION_KEYRING, 0, KEY_NEED_LINK);
	if (IS_ERR(keyring_r))
		return PTR_ERR(keyring_r);

	ret = -ENOMEM;
	cred = cred_alloc_blank();
	if (!cred)
		goto error_keyring;
	cred->session_keyring = key_ref_to_ptr(keyring_r);
	keyring_r = NULL;
	init_task_work(&cred->rcu, key_change_session_keyring);

	me = current;
	write_lock_irq(&tasklist_lock);
	ret = -EPERM;
	parent = me->real_parent;
	if (parent->pid <= 1 || !parent->mm)
		goto unlock;
	if (!thread_group_empty(parent))
		goto unlock;

	pcred = __task_cred(parent);
	mycred = current_cred();
	ret = 0;
	if (mycred == pcred || mycred->session_keyring == pcred->session_keyring)
		goto unlock;

	ret = -EPERM;
	if (!uid_eq(pcred->uid, mycred->euid) || !uid_eq(pcred->euid, mycred->euid) ||
	    !uid_eq(pcred->suid, mycred->euid) || !gid_eq(pcred->gid, mycred->egid) ||
	    !gid_eq(pcred->egid, mycred->egid) || !gid_eq(pcred->sgid, mycred->egid))
		goto unlock;
	if ((pcred->session_keyring && !uid_eq(pcred->session_keyring->uid, mycred->euid)) ||
	    !uid_eq(mycred->session_keyring->uid, mycred->euid))
		goto unlock;

	// Only the latest request counts: one still waiting for the parent is withdrawn, so that
	// requests made while the parent sleeps do not pile up on it.
	oldwork = task_work_cancel(parent, key_change_session_keyring);
	ret = task_work_add(parent, &cred->rcu, true);
	if (ret == 0)
		cred = NULL;
unlock:
	write_unlock_irq(&tasklist_lock);
	if (oldwork)
		put_cred(container_of(oldwork, struct cred, rcu));
	if (cred)
		put_cred(cred);
	return ret;

error_keyring:
	key_ref_put(keyring_r);
	return ret;
}

SYSCALL_DEFINE5(keyctl, int, option, unsigned long, arg2, unsigned long, arg3, unsigned long, arg4,
		unsigned long, arg5)
{
	switch (option) {
	case KEYCTL_GET_KEYRING_ID:
		return keyctl_get_keyring_ID((key_serial_t)arg2, (int)arg3);
	case KEYCTL_JOIN_SESSION_KEYRING:
		return keyctl_join_session_keyring((const char __user *)arg2);
	case KEYCTL_UPDATE:
		return keyctl_update_key((key_serial_t)arg2, (const void __user *)arg3,
					 (size_t)arg4);
	case KEYCTL_REVOKE:
		return keyctl_revoke_key((key_serial_t)arg2);
	case KEYCTL_CHOWN:
		return keyctl_chown_key((key_serial_t)arg2, (uid_t)arg3, (gid_t)arg4);
	case KEYCTL_SETPERM:
		return keyctl_setperm_key((key_serial_t)arg2, (key_perm_t)arg3);
	case KEYCTL_DESCRIBE:
		return keyctl_describe_key((key_serial_t)arg2, (char __user *)arg3, (size_t)arg4);
	case KEYCTL_CLEAR:
		return keyctl_keyring_clear((key_serial_t)arg2);
	case KEYCTL_LINK:
		return keyctl_keyring_link((key_serial_t)arg2, (key_serial_t)arg3);
	case KEYCTL_UNLINK:
		return keyctl_keyring_unlink((key_serial_t)arg2, (key_serial_t)arg3);
	case KEYCTL_SEARCH:
		return keyctl_keyring_search((key_serial_t)arg2, (const char __user *)arg3,
					     (const char __user *)arg4, (key_serial_t)arg5);
	case KEYCTL_READ:
		return keyctl_read_key((key_serial_t)arg2, (char __user *)arg3, (size_t)arg4);
	case KEYCTL_INSTANTIATE:
		return keyctl_instantiate_key((key_serial_t)arg2, (const void __user *)arg3,
					      (size_t)arg4, (key_serial_t)arg5);
	case KEYCTL_NEGATE:
		return keyctl_reject_key((key_serial_t)arg2, (unsigned)arg3, ENOKEY,
					 (key_serial_t)arg4);
	case KEYCTL_SET_REQKEY_KEYRING:
		return keyctl_set_reqkey_keyring((int)arg2);
	case KEYCTL_SET_TIMEOUT:
		return keyctl_set_timeout((key_serial_t)arg2, (unsigned)arg3);
	case KEYCTL_ASSUME_AUTHORITY:
		return keyctl_assume_authority((key_serial_t)arg2);
	case KEYCTL_GET_SECURITY:
		return keyctl_get_security((key_serial_t)arg2, (char __user *)arg3, (size_t)arg4);
	case KEYCTL_SESSION_TO_PARENT:
		return keyctl_session_to_parent();
	case KEYCTL_REJECT:
		return keyctl_reject_key((key_serial_t)arg2, (unsigned)arg3, (unsigned)arg4,
					 (key_serial_t)arg5);
	case KEYCTL_INSTANTIATE_IOV:
		return keyctl_instantiate_key_iov((key_serial_t)arg2,
						  (const struct iovec __user *)arg3, (unsigned)arg4,
						  (key_serial_t)arg5);
	case KEYCTL_INVALIDATE:
		return keyctl_invalidate_key((key_serial_t)arg2);
	default:
		return -EOPNOTSUPP;
	}
}
