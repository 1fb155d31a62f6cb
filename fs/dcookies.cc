// Directory-entry cookies. A cookie is the dentry's address; its record holds the path (both
// references) on a hash chain, and the dentry carries DCACHE_COOKIE while it has one. Records
// exist only while some user is registered: the last one to leave drops them all.
//
// dcookie_mutex guards the users, the table and the records; the dentry flag changes under the
// dentry's own lock, since other flags of it change concurrently.
#include <norvo/dcookies.h>
#include <norvo/capability.h>
#include <norvo/dcache.h>
#include <norvo/fs.h>
#include <norvo/mount.h>
#include <norvo/mutex.h>
#include <norvo/path.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/syscalls.h>
#include <norvo/uaccess.h>
#include <norvo/gfp.h>
#include <norvo/errno.h>
#include <norvo/err.h>

// Hands out numbers that stand for paths and gives a privileged caller the path text back. The
// first dcookie_register builds the cache and the table; after that get_dcookie finds or adds a
// record, and lookup_dcookie goes from number to record to text. Each record pins its path until
// the last dcookie_unregister, so a dentry's address cannot be reused for another name while its
// cookie is valid.
struct dcookie_struct {
	struct path path;
	struct list_head hash_list;
};

// Holds no data: being linked on dcookie_users is the registration, and the address is the handle
// given back later.
struct dcookie_user {
	struct list_head next;
};

enum { DCOOKIE_HASH_SIZE = 512 };

static DEFINE_MUTEX(dcookie_mutex);
static struct kmem_cache *dcookie_cache;
static struct list_head *dcookie_hashtable;
static LIST_HEAD(dcookie_users);

// The table is a single page. With 8-byte heads 512 * 8 = 4096 bytes fill a 4 KiB page exactly;
// larger heads there stop the build.
static_assert(DCOOKIE_HASH_SIZE * sizeof(struct list_head) <= PAGE_SIZE);

static bool is_live(void)
{
	return !list_empty(&dcookie_users);
}

static unsigned long dcookie_value(struct dcookie_struct *dcs)
{
	return (unsigned long)dcs->path.dentry;
}

// Drops the low 6 bits, which alignment leaves nearly constant, and keeps the next 9: 0x12340 >> 6
// is 1165, and 1165 & 511 is bucket 141. The mask needs a power-of-two size.
static size_t dcookie_hash(unsigned long dcookie)
{
	return (dcookie >> 6) & (DCOOKIE_HASH_SIZE - 1);
}

// Call with the mutex held and a user registered. The number comes from user space in lookups, so
// it is compared and never dereferenced.
static struct dcookie_struct *find_dcookie(unsigned long dcookie)
{
	struct dcookie_struct *dcs;
	struct list_head *list = dcookie_hashtable + dcookie_hash(dcookie);

	list_for_each_entry(dcs, list, hash_list) {
		if (dcookie_value(dcs) == dcookie)
			return dcs;
	}
	return nullptr;
}

static void hash_dcookie(struct dcookie_struct *dcs)
{
	list_add(&dcs->hash_list, dcookie_hashtable + dcookie_hash(dcookie_value(dcs)));
}

static struct dcookie_struct *alloc_dcookie(const struct path *path)
{
	struct dcookie_struct *dcs;
	struct dentry *d;

	// Allocated before the flag or the reference count changes, so a failure has nothing to undo.
	dcs = (struct dcookie_struct *)kmem_cache_alloc(dcookie_cache, GFP_KERNEL);
	if (!dcs)
		return nullptr;
	d = path->dentry;
	spin_lock(&d->d_lockref.lock);
	d->d_flags |= DCACHE_COOKIE;
	spin_unlock(&d->d_lockref.lock);
	dcs->path = *path;
	path_get(path);
	hash_dcookie(dcs);
	return dcs;
}

int get_dcookie(const struct path *path, unsigned long *cookie)
{
	struct dcookie_struct *dcs;
	int err = 0;

	mutex_lock(&dcookie_mutex);
	if (!is_live()) {
		err = -EINVAL;
		goto out;
	}
	// A set flag means a record is in the table, so the result of the search needs no null test.
	// The key is the dentry alone: reached through another mount, it keeps the path first
	// recorded.
	if (path->dentry->d_flags & DCACHE_COOKIE) {
		dcs = find_dcookie((unsigned long)path->dentry);
	} else {
		dcs = alloc_dcookie(path);
		if (!dcs) {
			err = -ENOMEM;
			goto out;
		}
	}
	*cookie = dcookie_value(dcs);
out:
	mutex_unlock(&dcookie_mutex);
	return err;
}

// Only the low 32 bits of the 64-bit cookie name anything on this machine.
SYSCALL_DEFINE4(lookup_dcookie, u32, cookie_lo, u32, cookie_hi, char __user *, buf, size_t, len)
{
	unsigned long cookie = cookie_lo;
	struct dcookie_struct *dcs;
	char *kbuf, *path;
	size_t pathlen;
	int err = -EINVAL;

	(void)cookie_hi;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	mutex_lock(&dcookie_mutex);
	if (!is_live())
		goto out;
	dcs = find_dcookie(cookie);
	if (!dcs)
		goto out;
	err = -ENOMEM;
	kbuf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!kbuf)
		goto out;
	path = d_path(&dcs->path, kbuf, PAGE_SIZE);
	// Once the mutex is dropped the last user may leave and free dcs, so only the private buffer
	// is used from here on.
	mutex_unlock(&dcookie_mutex);
	if (IS_ERR(path)) {
		err = (int)PTR_ERR(path);
		goto out_free;
	}
	err = -ERANGE;
	// d_path puts the text at the end of the page. For "/dcookie_dir" the result starts 13 bytes
	// before that end, so the length is 13, terminator included.
	pathlen = (size_t)(kbuf + PAGE_SIZE - path);
	if (len >= pathlen) {
		err = -EFAULT;
		if (!copy_to_user(buf, path, pathlen))
			err = (int)pathlen;
	}
out_free:
	kfree(kbuf);
	return err;
out:
	mutex_unlock(&dcookie_mutex);
	return err;
}

static int dcookie_init(void)
{
	dcookie_cache = kmem_cache_create("dcookie_cache", sizeof(struct dcookie_struct), 0, 0,
					  nullptr);
	if (!dcookie_cache)
		return -ENOMEM;
	dcookie_hashtable = (struct list_head *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!dcookie_hashtable) {
		kmem_cache_destroy(dcookie_cache);
		dcookie_cache = nullptr;
		return -ENOMEM;
	}
	for (int i = 0; i < DCOOKIE_HASH_SIZE; i++)
		INIT_LIST_HEAD(dcookie_hashtable + i);
	return 0;
}

static void free_dcookie(struct dcookie_struct *dcs)
{
	struct dentry *d = dcs->path.dentry;

	// The flag is cleared before path_put, which may drop the last reference to the dentry.
	spin_lock(&d->d_lockref.lock);
	d->d_flags &= ~DCACHE_COOKIE;
	spin_unlock(&d->d_lockref.lock);
	path_put(&dcs->path);
	kmem_cache_free(dcookie_cache, dcs);
}

static void dcookie_exit(void)
{
	for (int i = 0; i < DCOOKIE_HASH_SIZE; i++) {
		struct list_head *list = dcookie_hashtable + i;
		struct dcookie_struct *dcs, *n;

		list_for_each_entry_safe(dcs, n, list, hash_list) {
			list_del(&dcs->hash_list);
			free_dcookie(dcs);
		}
	}
	kfree(dcookie_hashtable);
	dcookie_hashtable = nullptr;
	kmem_cache_destroy(dcookie_cache);
	dcookie_cache = nullptr;
}

struct dcookie_user *dcookie_register(void)
{
	struct dcookie_user *user;

	mutex_lock(&dcookie_mutex);
	user = (struct dcookie_user *)kmalloc(sizeof(*user), GFP_KERNEL);
	if (!user)
		goto out;
	// Only the first user builds the table, and it joins the list afterwards, so is_live() never
	// holds without a table. On failure the next caller starts over.
	if (!is_live() && dcookie_init()) {
		kfree(user);
		user = nullptr;
		goto out;
	}
	list_add(&user->next, &dcookie_users);
out:
	mutex_unlock(&dcookie_mutex);
	return user;
}

void dcookie_unregister(struct dcookie_user *user)
{
	mutex_lock(&dcookie_mutex);
	list_del(&user->next);
	kfree(user);
	if (!is_live())
		dcookie_exit();
	mutex_unlock(&dcookie_mutex);
}
