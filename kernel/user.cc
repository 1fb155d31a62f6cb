// Per-user records: one user_struct per kernel uid in use, found through a small hash, counting
// the processes and other resources charged to that user.
#include <norvo/key.h>
#include <norvo/cred.h>
#include <norvo/sched.h>
#include <norvo/slab.h>
#include <norvo/spinlock.h>
#include <norvo/init.h>
#include <norvo/irqflags.h>
#include <norvo/lockref.h>

#define UIDHASH_BITS 7
#define UIDHASH_SZ (1 << UIDHASH_BITS)
#define UIDHASH_MASK (UIDHASH_SZ - 1)

static struct kmem_cache *uid_cachep;
static struct hlist_head uidhash_table[UIDHASH_SZ];
// Taken with interrupts disabled: the last reference may be dropped from a grace-period callback.
static DEFINE_SPINLOCK(uidhash_lock);

struct user_struct root_user = {
	.__count = { 1 },
	.processes = { 1 },
	.sigpending = { 0 },
	.locked_shm = 0,
	.uid = GLOBAL_ROOT_UID,
};

static struct hlist_head *uidhashentry(kuid_t uid)
{
	uid_t u = __kuid_val(uid);

	return &uidhash_table[((u >> UIDHASH_BITS) + u) & UIDHASH_MASK];
}

// Caller holds uidhash_lock.
static struct user_struct *uid_hash_find(kuid_t uid, struct hlist_head *hashent)
{
	struct user_struct *user;

	hlist_for_each_entry(user, hashent, uidhash_node)
		if (uid_eq(user->uid, uid)) {
			atomic_inc(&user->__count);
			return user;
		}
	return NULL;
}

struct user_struct *find_user(kuid_t uid)
{
	struct user_struct *ret;
	unsigned long flags;

	spin_lock_irqsave(&uidhash_lock, flags);
	ret = uid_hash_find(uid, uidhashentry(uid));
	spin_unlock_irqrestore(&uidhash_lock, flags);
	return ret;
}

void free_uid(struct user_struct *up)
{
	unsigned long flags;

	if (!up)
		return;
	local_irq_save(flags);
	if (atomic_dec_and_lock(&up->__count, &uidhash_lock)) {
		hlist_del_init(&up->uidhash_node);
		spin_unlock_irqrestore(&uidhash_lock, flags);
		key_put(up->uid_keyring);
		key_put(up->session_keyring);
		kmem_cache_free(uid_cachep, up);
		return;
	}
	local_irq_restore(flags);
}

struct user_struct *alloc_uid(kuid_t uid)
{
	struct hlist_head *hashent = uidhashentry(uid);
	struct user_struct *up, *new_up;

	spin_lock_irq(&uidhash_lock);
	up = uid_hash_find(uid, hashent);
	spin_unlock_irq(&uidhash_lock);
	if (up)
		return up;

	new_up = (struct user_struct *)kmem_cache_zalloc(uid_cachep, GFP_KERNEL);
	if (!new_up)
		return NULL;
	new_up->uid = uid;
	atomic_set(&new_up->__count, 1);

	// Another CPU may have added the same user meanwhile: the first record wins.
	spin_lock_irq(&uidhash_lock);
	up = uid_hash_find(uid, hashent);
	if (up) {
		spin_unlock_irq(&uidhash_lock);
		kmem_cache_free(uid_cachep, new_up);
		return up;
	}
	hlist_add_head(&new_up->uidhash_node, hashent);
	spin_unlock_irq(&uidhash_lock);
	return new_up;
}

void __init uid_cache_init(void)
{
	uid_cachep = kmem_cache_create("uid_cache", sizeof(struct user_struct), 0,
				       SLAB_HWCACHE_ALIGN | SLAB_PANIC, NULL);
	for (int n = 0; n < UIDHASH_SZ; ++n)
		INIT_HLIST_HEAD(uidhash_table + n);
	spin_lock_irq(&uidhash_lock);
	hlist_add_head(&root_user.uidhash_node, uidhashentry(GLOBAL_ROOT_UID));
	spin_unlock_irq(&uidhash_lock);
}
