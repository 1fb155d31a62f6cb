// Key objects: the registry of key types, serial numbers, the per-user quota records and the life
// operations of a key (allocate, instantiate, reject, update, revoke, invalidate, time out).
//
// Locks: key_serial_lock guards the serial tree; key_user_lock the user tree; each key_user's
// `lock` its quota counters; key_types_sem the type list. key_construction_mutex makes
// instantiation and rejection atomic against the construction search of request_key.
// Order: key->sem, then key_construction_mutex, then the spin locks.
#include "internal.h"
#include <keys/user-type.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/random.h>
#include <norvo/sysctl.h>
#include <norvo/sched.h>
#include <norvo/wait.h>
#include <norvo/workqueue.h>
#include <norvo/timekeeping.h>
#include <norvo/capability.h>
#include <norvo/security.h>
#include <norvo/lockref.h>
#include <norvo/rcupdate.h>

static struct kmem_cache *key_jar;
struct rb_root key_serial_tree;
DEFINE_SPINLOCK(key_serial_lock);
struct rb_root key_user_tree;
DEFINE_SPINLOCK(key_user_lock);
DEFINE_MUTEX(key_construction_mutex);
DECLARE_RWSEM(key_types_sem);
LIST_HEAD(key_types_list);

unsigned key_quota_maxkeys = 200;
unsigned key_quota_maxbytes = 20000;
unsigned key_quota_root_maxkeys = 1000000;
unsigned key_quota_root_maxbytes = 25000000;

// uid 0's record is in the tree from start-up. Its two keyrings, made by init_root_keyring,
// bring it to usage 3 with 2 keys owned and instantiated.
struct key_user root_key_user = {
	.usage = { 1 },
	.uid = GLOBAL_ROOT_UID,
};

time64_t key_now(void)
{
	return ktime_get_real_seconds();
}

// ---- users and quotas ----

struct key_user *key_user_lookup(kuid_t uid)
{
	struct key_user *candidate = NULL, *user;
	struct rb_node *parent, **p;

try_again:
	parent = NULL;
	p = &key_user_tree.rb_node;
	spin_lock(&key_user_lock);
	while (*p) {
		parent = *p;
		user = rb_entry(parent, struct key_user, node);
		if (uid.val < user->uid.val)
			p = &(*p)->rb_left;
		else if (uid.val > user->uid.val)
			p = &(*p)->rb_right;
		else
			goto found;
	}
	if (!candidate) {
		// The allocation may sleep: drop the lock and look again afterwards.
		spin_unlock(&key_user_lock);
		candidate = (struct key_user *)kzalloc(sizeof(*candidate), GFP_KERNEL);
		if (!candidate)
			return NULL;
		goto try_again;
	}
	atomic_set(&candidate->usage, 1);
	candidate->uid = uid;
	mutex_init(&candidate->cons_lock);
	spin_lock_init(&candidate->lock);
	rb_link_node(&candidate->node, parent, p);
	rb_insert_color(&candidate->node, &key_user_tree);
	spin_unlock(&key_user_lock);
	return candidate;

found:
	atomic_inc(&user->usage);
	spin_unlock(&key_user_lock);
	kfree(candidate);
	return user;
}

void key_user_put(struct key_user *user)
{
	if (atomic_dec_and_lock(&user->usage, &key_user_lock)) {
		rb_erase(&user->node, &key_user_tree);
		spin_unlock(&key_user_lock);
		kfree(user);
	}
}

unsigned key_user_maxkeys(const struct key_user *user)
{
	return uid_eq(user->uid, GLOBAL_ROOT_UID) ? key_quota_root_maxkeys : key_quota_maxkeys;
}

unsigned key_user_maxbytes(const struct key_user *user)
{
	return uid_eq(user->uid, GLOBAL_ROOT_UID) ? key_quota_root_maxbytes : key_quota_maxbytes;
}

// Whether charging nkeys more keys and nbytes more bytes stays under the limits; the caller holds
// user->lock. The comparisons are "at least the limit fails", so a user holds at most limit - 1.
int key_quota_charge_check(const struct key_user *user, unsigned nkeys, unsigned nbytes)
{
	unsigned sum = user->qnbytes + nbytes;

	if ((unsigned)user->qnkeys + nkeys >= key_user_maxkeys(user) ||
	    sum >= key_user_maxbytes(user) || sum < user->qnbytes)
		return -EDQUOT;
	return 0;
}

void key_free(struct key *key)
{
	kmem_cache_free(key_jar, key);
}

// ---- serial numbers ----

static void key_alloc_serial(struct key *key)
{
	struct rb_node *parent, **p;
	struct key *xkey;

	// Serials 1 and 2 and non-positive values are never proposed: user space reads negative
	// numbers as special IDs.
	do {
		get_random_bytes(&key->serial, sizeof(key->serial));
		key->serial >>= 1;
	} while (key->serial < 3);

	spin_lock(&key_serial_lock);
attempt_insertion:
	parent = NULL;
	p = &key_serial_tree.rb_node;
	while (*p) {
		parent = *p;
		xkey = rb_entry(parent, struct key, serial_node);
		if (key->serial < xkey->serial)
			p = &(*p)->rb_left;
		else if (key->serial > xkey->serial)
			p = &(*p)->rb_right;
		else
			goto serial_exists;
	}
	rb_link_node(&key->serial_node, parent, p);
	rb_insert_color(&key->serial_node, &key_serial_tree);
	spin_unlock(&key_serial_lock);
	return;

	// Walk upwards from the collision to the first gap.
serial_exists:
	for (;;) {
		key->serial++;
		if (key->serial < 3) {
			key->serial = 3;
			goto attempt_insertion;
		}
		parent = rb_next(parent);
		if (!parent)
			goto attempt_insertion;
		xkey = rb_entry(parent, struct key, serial_node);
		if (key->serial < xkey->serial)
			goto attempt_insertion;
	}
}

struct key *key_lookup(key_serial_t id)
{
	struct rb_node *n;
	struct key *key;

	spin_lock(&key_serial_lock);
	n = key_serial_tree.rb_node;
	while (n) {
		key = rb_entry(n, struct key, serial_node);
		if (id < key->serial)
			n = n->rb_left;
		else if (id > key->serial)
			n = n->rb_right;
		else
			goto found;
	}
not_found:
	key = (struct key *)ERR_PTR(-ENOKEY);
	goto out;
found:
	// A key whose usage already reached 0 belongs to the collector.
	if (!atomic_inc_not_zero(&key->usage))
		goto not_found;
out:
	spin_unlock(&key_serial_lock);
	return key;
}

// ---- types ----

int register_key_type(struct key_type *ktype)
{
	struct key_type *p;
	int ret = -EEXIST;

	down_write(&key_types_sem);
	list_for_each_entry(p, &key_types_list, link)
		if (strcmp(p->name, ktype->name) == 0)
			goto out;
	list_add(&ktype->link, &key_types_list);
	pr_notice("Key type %s registered\n", ktype->name);
	ret = 0;
out:
	up_write(&key_types_sem);
	return ret;
}

void unregister_key_type(struct key_type *ktype)
{
	down_write(&key_types_sem);
	list_del_init(&ktype->link);
	downgrade_write(&key_types_sem);
	key_gc_keytype(ktype);
	pr_notice("Key type %s unregistered\n", ktype->name);
	up_read(&key_types_sem);
}

struct key_type *key_type_lookup(const char *type)
{
	struct key_type *ktype;

	down_read(&key_types_sem);
	list_for_each_entry(ktype, &key_types_list, link)
		if (strcmp(ktype->name, type) == 0)
			return ktype; // the semaphore stays held until key_type_put
	up_read(&key_types_sem);
	return (struct key_type *)ERR_PTR(-ENOKEY);
}

void key_type_put(struct key_type *)
{
	up_read(&key_types_sem);
}

// ---- allocation and life ----

struct key *key_alloc(struct key_type *type, const char *desc, kuid_t uid, kgid_t gid,
		      const struct cred *cred, key_perm_t perm, unsigned long flags)
{
	struct key_user *user;
	struct key *key;
	size_t desclen, quotalen;
	int ret;

	if (!desc || !*desc)
		return (struct key *)ERR_PTR(-EINVAL);
	if (type->vet_description) {
		ret = type->vet_description(desc);
		if (ret < 0)
			return (struct key *)ERR_PTR(ret);
	}
	desclen = strlen(desc);
	quotalen = desclen + 1 + type->def_datalen;

	user = key_user_lookup(uid);
	if (!user)
		return (struct key *)ERR_PTR(-ENOMEM);

	if (!(flags & KEY_ALLOC_NOT_IN_QUOTA)) {
		spin_lock(&user->lock);
		if (!(flags & KEY_ALLOC_QUOTA_OVERRUN) &&
		    key_quota_charge_check(user, 1, quotalen) < 0) {
			spin_unlock(&user->lock);
			ret = -EDQUOT;
			goto put_user;
		}
		user->qnkeys++;
		user->qnbytes += quotalen;
		spin_unlock(&user->lock);
	}

	ret = -ENOMEM;
	key = (struct key *)kmem_cache_zalloc(key_jar, GFP_KERNEL);
	if (!key)
		goto uncharge;
	key->description = (char *)kmalloc(desclen + 1, GFP_KERNEL);
	if (!key->description) {
		kmem_cache_free(key_jar, key);
		goto uncharge;
	}
	memcpy(key->description, desc, desclen + 1);
	key->index_key.desc_len = desclen;
	key->index_key.type = type;
	atomic_set(&key->usage, 1);
	init_rwsem(&key->sem);
	key->user = user;
	key->quotalen = quotalen;
	key->datalen = type->def_datalen;
	key->uid = uid;
	key->gid = gid;
	key->perm = perm;
	if (!(flags & KEY_ALLOC_NOT_IN_QUOTA))
		key->flags |= KEY_FLAG(KEY_FLAG_IN_QUOTA);
	if (flags & KEY_ALLOC_TRUSTED)
		key->flags |= KEY_FLAG(KEY_FLAG_TRUSTED);

	ret = security_key_alloc(key, cred, flags);
	if (ret < 0) {
		kfree(key->description);
		kmem_cache_free(key_jar, key);
		goto uncharge;
	}

	atomic_inc(&user->nkeys);
	key_alloc_serial(key);
	return key;

uncharge:
	if (!(flags & KEY_ALLOC_NOT_IN_QUOTA)) {
		spin_lock(&user->lock);
		user->qnkeys--;
		user->qnbytes -= quotalen;
		spin_unlock(&user->lock);
	}
put_user:
	key_user_put(user);
	return (struct key *)ERR_PTR(ret);
}

int key_payload_reserve(struct key *key, size_t datalen)
{
	int delta = (int)datalen - key->datalen;
	int ret = 0;

	if (delta != 0 && key_flag(key, KEY_FLAG_IN_QUOTA)) {
		struct key_user *user = key->user;

		spin_lock(&user->lock);
		if (delta > 0 && key_quota_charge_check(user, 0, delta) < 0)
			ret = -EDQUOT;
		else
			user->qnbytes += delta;
		spin_unlock(&user->lock);
	}
	if (ret == 0)
		key->datalen = datalen;
	return ret;
}

int generic_key_instantiate(struct key *key, struct key_preparsed_payload *prep)
{
	int ret = key_payload_reserve(key, prep->quotalen);

	if (ret == 0) {
		key->type_data.p[0] = prep->type_data.p[0];
		key->type_data.p[1] = prep->type_data.p[1];
		rcu_assign_pointer(key->payload.data[0], prep->payload.data[0]);
		key->payload.data[1] = prep->payload.data[1];
		prep->type_data.p[0] = NULL;
		prep->type_data.p[1] = NULL;
		prep->payload.data[0] = NULL;
		prep->payload.data[1] = NULL;
	}
	return ret;
}

static void key_set_expiry(struct key *key, time64_t expiry)
{
	key->expiry = expiry;
	if (expiry)
		key_schedule_gc(expiry + key_gc_delay);
}

// Called with key_construction_mutex held.
static int __key_instantiate_and_link(struct key *key, struct key_preparsed_payload *prep,
				      struct key *keyring, struct key *authkey,
				      struct assoc_array_edit **_edit)
{
	int ret = -EBUSY;
	bool awaken = false;

	if (!key_flag(key, KEY_FLAG_INSTANTIATED)) {
		ret = key->type->instantiate(key, prep);
		if (ret == 0) {
			atomic_inc(&key->user->nikeys);
			set_bit(KEY_FLAG_INSTANTIATED, &key->flags);
			if (test_and_clear_bit(KEY_FLAG_USER_CONSTRUCT, &key->flags))
				awaken = true;
			if (keyring)
				__key_link(key, _edit);
			if (authkey)
				key_revoke(authkey);
			if (prep->expiry != KEY_EXPIRY_NONE)
				key_set_expiry(key, prep->expiry);
		}
	}
	if (awaken)
		wake_up_bit(&key->flags, KEY_FLAG_USER_CONSTRUCT);
	return ret;
}

int key_instantiate_and_link(struct key *key, const void *data, size_t datalen,
			     struct key *keyring, struct key *authkey)
{
	struct key_preparsed_payload prep;
	struct assoc_array_edit *edit = NULL;
	int ret;

	memset(&prep, 0, sizeof(prep));
	prep.data = data;
	prep.datalen = datalen;
	prep.quotalen = key->type->def_datalen;
	prep.expiry = KEY_EXPIRY_NONE;
	if (key->type->preparse) {
		ret = key->type->preparse(&prep);
		if (ret < 0)
			goto error;
	}
	if (keyring) {
		ret = __key_link_begin(keyring, &key->index_key, &edit);
		if (ret < 0)
			goto error;
	}

	mutex_lock(&key_construction_mutex);
	ret = __key_instantiate_and_link(key, &prep, keyring, authkey, &edit);
	mutex_unlock(&key_construction_mutex);

	if (keyring)
		__key_link_end(keyring, &key->index_key, edit);
error:
	if (key->type->preparse)
		key->type->free_preparse(&prep);
	return ret;
}

int key_reject_and_link(struct key *key, unsigned timeout, unsigned error, struct key *keyring,
			struct key *authkey)
{
	struct assoc_array_edit *edit = NULL;
	bool awaken = false;
	int ret = 0, link_ret = 0;

	if (keyring)
		link_ret = __key_link_begin(keyring, &key->index_key, &edit);

	mutex_lock(&key_construction_mutex);
	if (!key_flag(key, KEY_FLAG_INSTANTIATED)) {
		atomic_inc(&key->user->nikeys);
		key->type_data.reject_error = -(int)error;
		smp_wmb(); // the error is visible before the state bits that lead readers to it
		set_bit(KEY_FLAG_NEGATIVE, &key->flags);
		set_bit(KEY_FLAG_INSTANTIATED, &key->flags);
		key_set_expiry(key, key_now() + timeout);
		if (test_and_clear_bit(KEY_FLAG_USER_CONSTRUCT, &key->flags))
			awaken = true;
		if (keyring && link_ret == 0)
			__key_link(key, &edit);
		if (authkey)
			key_revoke(authkey);
	} else {
		ret = -EBUSY;
	}
	mutex_unlock(&key_construction_mutex);

	if (keyring && link_ret == 0)
		__key_link_end(keyring, &key->index_key, edit);
	if (awaken)
		wake_up_bit(&key->flags, KEY_FLAG_USER_CONSTRUCT);
	return ret == 0 ? link_ret : ret;
}

notrace void key_put(struct key *key)
{
	if (key && atomic_dec_and_test(&key->usage))
		schedule_work(&key_gc_work);
}

int key_update(key_ref_t key_ref, const void *payload, size_t plen)
{
	struct key_preparsed_payload prep;
	struct key *key = key_ref_to_ptr(key_ref);
	int ret;

	ret = key_task_permission(key_ref, current_cred(), KEY_NEED_WRITE);
	if (ret < 0)
		return ret;
	if (!key->type->update)
		return -EOPNOTSUPP;

	memset(&prep, 0, sizeof(prep));
	prep.data = payload;
	prep.datalen = plen;
	prep.quotalen = key->type->def_datalen;
	prep.expiry = KEY_EXPIRY_NONE;
	if (key->type->preparse) {
		ret = key->type->preparse(&prep);
		if (ret < 0)
			goto error;
	}
	down_write(&key->sem);
	ret = key->type->update(key, &prep);
	if (ret == 0)
		clear_bit(KEY_FLAG_NEGATIVE, &key->flags);
	up_write(&key->sem);
error:
	if (key->type->preparse)
		key->type->free_preparse(&prep);
	return ret;
}

void key_revoke(struct key *key)
{
	time64_t now;

	down_write(&key->sem);
	if (!test_and_set_bit(KEY_FLAG_REVOKED, &key->flags) && key->type->revoke)
		key->type->revoke(key);
	// An already expired key keeps its expiry, so that its grace period is not restarted.
	now = key_now();
	if (key->expiry == 0 || key->expiry > now) {
		key->revoked_at = now;
		key_schedule_gc(now + key_gc_delay);
	}
	up_write(&key->sem);
}

void key_invalidate(struct key *key)
{
	if (!key_flag(key, KEY_FLAG_INVALIDATED)) {
		down_write(&key->sem);
		if (!test_and_set_bit(KEY_FLAG_INVALIDATED, &key->flags))
			key_schedule_gc_links();
		up_write(&key->sem);
	}
}

void key_set_timeout(struct key *key, unsigned timeout)
{
	time64_t expiry = 0;

	down_write(&key->sem);
	if (timeout > 0)
		expiry = key_now() + timeout;
	key->expiry = expiry;
	key_schedule_gc(expiry + key_gc_delay);
	up_write(&key->sem);
}

int key_validate(const struct key *key)
{
	unsigned long flags = READ_ONCE(key->flags);

	if (flags & KEY_FLAG(KEY_FLAG_INVALIDATED))
		return -ENOKEY;
	if (flags & (KEY_FLAG(KEY_FLAG_REVOKED) | KEY_FLAG(KEY_FLAG_DEAD)))
		return -EKEYREVOKED;
	if (key->expiry && key_now() >= key->expiry)
		return -EKEYEXPIRED;
	return 0;
}

// ---- create or update, for add_key and kernel users ----

static key_ref_t __key_update(key_ref_t key_ref, struct key_preparsed_payload *prep)
{
	struct key *key = key_ref_to_ptr(key_ref);
	int ret;

	ret = key_task_permission(key_ref, current_cred(), KEY_NEED_WRITE);
	if (ret < 0)
		goto error;
	ret = -EEXIST;
	if (!key->type->update)
		goto error;
	down_write(&key->sem);
	ret = key->type->update(key, prep);
	if (ret == 0)
		clear_bit(KEY_FLAG_NEGATIVE, &key->flags);
	up_write(&key->sem);
	if (ret < 0)
		goto error;
	return key_ref;
error:
	key_put(key);
	return (key_ref_t)ERR_PTR(ret);
}

key_ref_t key_create_or_update(key_ref_t keyring_ref, const char *type, const char *description,
			       const void *payload, size_t plen, key_perm_t perm,
			       unsigned long flags)
{
	struct keyring_index_key index_key = { .type = NULL, .description = description };
	struct key_preparsed_payload prep;
	struct assoc_array_edit *edit = NULL;
	const struct cred *cred = current_cred();
	struct key *keyring, *key = NULL;
	key_ref_t key_ref;
	int ret;

	index_key.type = key_type_lookup(type);
	if (IS_ERR(index_key.type))
		return (key_ref_t)ERR_PTR(-ENODEV);

	key_ref = (key_ref_t)ERR_PTR(-EINVAL);
	if (!index_key.type->instantiate || (!index_key.description && !index_key.type->preparse))
		goto error_put_type;

	keyring = key_ref_to_ptr(keyring_ref);
	key_ref = (key_ref_t)ERR_PTR(-ENOTDIR);
	if (keyring->type != &key_type_keyring)
		goto error_put_type;

	memset(&prep, 0, sizeof(prep));
	prep.data = payload;
	prep.datalen = plen;
	prep.quotalen = index_key.type->def_datalen;
	prep.trusted = flags & KEY_ALLOC_TRUSTED;
	prep.expiry = KEY_EXPIRY_NONE;
	if (index_key.type->preparse) {
		ret = index_key.type->preparse(&prep);
		if (ret < 0) {
			key_ref = (key_ref_t)ERR_PTR(ret);
			goto error_free_prep;
		}
		if (!index_key.description)
			index_key.description = prep.description;
		key_ref = (key_ref_t)ERR_PTR(-EINVAL);
		if (!index_key.description)
			goto error_free_prep;
	}
	index_key.desc_len = strlen(index_key.description);

	key_ref = (key_ref_t)ERR_PTR(-EPERM);
	if (!prep.trusted && key_flag(keyring, KEY_FLAG_TRUSTED_ONLY))
		goto error_free_prep;
	flags |= prep.trusted ? KEY_ALLOC_TRUSTED : 0;

	ret = __key_link_begin(keyring, &index_key, &edit);
	if (ret < 0) {
		key_ref = (key_ref_t)ERR_PTR(ret);
		goto error_free_prep;
	}

	ret = key_task_permission(keyring_ref, cred, KEY_NEED_WRITE);
	if (ret < 0) {
		key_ref = (key_ref_t)ERR_PTR(ret);
		goto error_link_end;
	}

	// An updatable key of the same identity directly in the keyring is updated in place.
	if (index_key.type->update) {
		key_ref = find_key_to_update(keyring_ref, &index_key);
		if (key_ref)
			goto found_matching_key;
	}

	if (perm == KEY_PERM_UNDEF) {
		perm = KEY_POS_VIEW | KEY_POS_SEARCH | KEY_POS_LINK | KEY_POS_SETATTR;
		perm |= KEY_USR_VIEW;
		if (index_key.type->read)
			perm |= KEY_POS_READ;
		if (index_key.type == &key_type_keyring || index_key.type->update)
			perm |= KEY_POS_WRITE;
	}

	key = key_alloc(index_key.type, index_key.description, cred->fsuid, cred->fsgid, cred,
			perm, flags);
	if (IS_ERR(key)) {
		key_ref = (key_ref_t)ERR_CAST(key);
		goto error_link_end;
	}

	mutex_lock(&key_construction_mutex);
	ret = __key_instantiate_and_link(key, &prep, keyring, NULL, &edit);
	mutex_unlock(&key_construction_mutex);
	if (ret < 0) {
		key_put(key);
		key_ref = (key_ref_t)ERR_PTR(ret);
		goto error_link_end;
	}
	key_ref = make_key_ref(key, is_key_possessed(keyring_ref));

error_link_end:
	__key_link_end(keyring, &index_key, edit);
error_free_prep:
	if (index_key.type->preparse)
		index_key.type->free_preparse(&prep);
error_put_type:
	key_type_put(index_key.type);
	return key_ref;

found_matching_key:
	// The link edit is not needed: the existing key is updated instead.
	__key_link_end(keyring, &index_key, edit);
	key_ref = __key_update(key_ref, &prep);
	goto error_free_prep;
}

// ---- the "dead" type and start-up ----

struct key_type key_type_dead = {
	.name = "dead",
};

static int key_sysctl_min = 1;
static int key_sysctl_max = 0x7fffffff;
static int key_gc_delay_min = 0;

static struct ctl_table key_sysctls[] = {
	{ .procname = "maxkeys", .data = &key_quota_maxkeys, .maxlen = sizeof(unsigned),
	  .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = &key_sysctl_min,
	  .extra2 = &key_sysctl_max },
	{ .procname = "maxbytes", .data = &key_quota_maxbytes, .maxlen = sizeof(unsigned),
	  .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = &key_sysctl_min,
	  .extra2 = &key_sysctl_max },
	{ .procname = "root_maxkeys", .data = &key_quota_root_maxkeys, .maxlen = sizeof(unsigned),
	  .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = &key_sysctl_min,
	  .extra2 = &key_sysctl_max },
	{ .procname = "root_maxbytes", .data = &key_quota_root_maxbytes,
	  .maxlen = sizeof(unsigned), .mode = 0644, .proc_handler = proc_dointvec_minmax,
	  .extra1 = &key_sysctl_min, .extra2 = &key_sysctl_max },
	{ .procname = "gc_delay", .data = &key_gc_delay, .maxlen = sizeof(unsigned),
	  .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = &key_gc_delay_min,
	  .extra2 = &key_sysctl_max },
	{},
};

void __init key_init(void)
{
	key_jar = kmem_cache_create("key_jar", sizeof(struct key), 0,
				    SLAB_HWCACHE_ALIGN | SLAB_PANIC, NULL);

	// The built-in types go onto the list directly: register_key_type's message would come
	// before the console is worth reading.
	list_add_tail(&key_type_keyring.link, &key_types_list);
	list_add_tail(&key_type_dead.link, &key_types_list);
	list_add_tail(&key_type_user.link, &key_types_list);
	list_add_tail(&key_type_logon.link, &key_types_list);
	list_add_tail(&key_type_request_key_auth.link, &key_types_list);

	keyring_name_lists_init();
	mutex_init(&root_key_user.cons_lock);
	spin_lock_init(&root_key_user.lock);
	rb_link_node(&root_key_user.node, NULL, &key_user_tree.rb_node);
	rb_insert_color(&root_key_user.node, &key_user_tree);
	key_gc_init();
}

static int __init key_sysctl_init(void)
{
	register_sysctl("kernel/keys", key_sysctls);
	return 0;
}
subsys_initcall(key_sysctl_init);
