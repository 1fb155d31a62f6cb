// Super blocks: one per mounted file-system instance, on the global list and on its type's list.
// s_count is the passive reference (the record stays), s_active the active one (the instance
// stays mounted); the last active put shuts the instance down through its type's kill_sb.
//
// sb_lock guards super_blocks, the types' fs_supers lists and s_count; s_umount is held for
// writing while an instance is set up, remounted or shut down.
#include <norvo/fs_pin.h>
#include <norvo/fsnotify.h>
#include <norvo/fs.h>
#include <norvo/workqueue.h>
#include <norvo/dcache.h>
#include <norvo/statfs.h>
#include <norvo/slab.h>
#include <norvo/rcupdate.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/bug.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>

LIST_HEAD(super_blocks);

// The flags a remount may change.
#define MS_RMT_MASK (MS_RDONLY | MS_SYNCHRONOUS | MS_MANDLOCK | MS_I_VERSION | MS_LAZYTIME)
DEFINE_SPINLOCK(sb_lock);

static struct super_block *alloc_super(struct file_system_type *type, int flags)
{
	struct super_block *s = (struct super_block *)kzalloc(sizeof(struct super_block), GFP_KERNEL);

	if (!s)
		return nullptr;
	INIT_LIST_HEAD(&s->s_list);
	INIT_LIST_HEAD(&s->s_inodes);
	INIT_HLIST_HEAD(&s->s_anon);
	INIT_LIST_HEAD(&s->s_mounts);
	INIT_HLIST_NODE(&s->s_instances);
	INIT_HLIST_HEAD(&s->s_pins);
	spin_lock_init(&s->s_dentry_lru_lock);
	INIT_LIST_HEAD(&s->s_dentry_lru);
	spin_lock_init(&s->s_inode_lru_lock);
	INIT_LIST_HEAD(&s->s_inode_lru);
	init_rwsem(&s->s_umount);
	// Held for writing until the caller has set the instance up.
	down_write(&s->s_umount);
	mutex_init(&s->s_vfs_rename_mutex);
	mutex_init(&s->s_dquot.dqio_mutex);
	mutex_init(&s->s_dquot.dqonoff_mutex);
	init_waitqueue_head(&s->s_writers.wait);
	init_waitqueue_head(&s->s_writers.wait_unfrozen);
	s->s_flags = flags;
	s->s_count = 1;
	atomic_set(&s->s_active, 1);
	s->s_maxbytes = MAX_NON_LFS;
	s->s_time_gran = 1000000000;
	s->cleancache_poolid = -1;
	s->s_type = type;
	INIT_LIST_HEAD(&s->s_shrink.list);
	s->s_shrink.seeks = DEFAULT_SEEKS;
	s->s_shrink.batch = 1024;
	s->s_shrink.flags = SHRINKER_NUMA_AWARE | SHRINKER_MEMCG_AWARE;
	s->s_shrink.count_objects = super_cache_count;
	s->s_shrink.scan_objects = super_cache_scan;
	return s;
}

static void destroy_super_rcu(struct callback_head *head)
{
	kfree(container_of(head, struct super_block, rcu));
}

// A lock-free path walk may still be reading the flags of a super block whose last inode it
// stands on (the inode itself is freed only after a grace period): the record outlives readers
// by one grace period too.
static void destroy_super(struct super_block *s)
{
	WARN_ON(!list_empty(&s->s_mounts));
	kfree(s->s_subtype);
	kfree(s->s_options);
	call_rcu(&s->rcu, destroy_super_rcu);
}

// sb_lock held.
static void __put_super(struct super_block *sb)
{
	if (!--sb->s_count) {
		list_del_init(&sb->s_list);
		destroy_super(sb);
	}
}

void put_super(struct super_block *sb)
{
	spin_lock(&sb_lock);
	__put_super(sb);
	spin_unlock(&sb_lock);
}

// Called with s_umount held for writing; drops it.
void deactivate_locked_super(struct super_block *s)
{
	struct file_system_type *fs = s->s_type;

	if (atomic_dec_and_test(&s->s_active)) {
		// Registration may have failed for want of memory: then there is nothing to undo.
		if (s->s_shrink.nr_deferred)
			unregister_shrinker(&s->s_shrink);
		fs->kill_sb(s);
		// Deferred direct-I/O completions have all run: the instance has no I/O left.
		if (s->s_dio_done_wq) {
			destroy_workqueue(s->s_dio_done_wq);
			s->s_dio_done_wq = nullptr;
		}
		put_filesystem(fs);
		put_super(s);
	} else {
		up_write(&s->s_umount);
	}
}

void deactivate_super(struct super_block *s)
{
	if (!atomic_add_unless(&s->s_active, -1, 1)) {
		down_write(&s->s_umount);
		deactivate_locked_super(s);
	}
}

bool grab_super_passive(struct super_block *sb)
{
	spin_lock(&sb_lock);
	if (hlist_unhashed(&sb->s_instances)) {
		spin_unlock(&sb_lock);
		return false;
	}
	sb->s_count++;
	spin_unlock(&sb_lock);
	if (down_read_trylock(&sb->s_umount)) {
		if (sb->s_root && (sb->s_flags & MS_BORN))
			return true;
		up_read(&sb->s_umount);
	}
	put_super(sb);
	return false;
}

// Calls f for every set-up instance with s_umount held shared. The passive reference on the
// current instance keeps its list entry in place while sb_lock is dropped.
void iterate_supers(void (*f)(struct super_block *, void *), void *arg)
{
	struct super_block *sb, *p = NULL;

	spin_lock(&sb_lock);
	list_for_each_entry(sb, &super_blocks, s_list) {
		if (hlist_unhashed(&sb->s_instances))
			continue;
		sb->s_count++;
		spin_unlock(&sb_lock);

		down_read(&sb->s_umount);
		if (sb->s_root && (sb->s_flags & MS_BORN))
			f(sb, arg);
		up_read(&sb->s_umount);

		spin_lock(&sb_lock);
		if (p)
			__put_super(p);
		p = sb;
	}
	if (p)
		__put_super(p);
	spin_unlock(&sb_lock);
}

// The set-up instance whose device number is dev, with s_umount held shared and a passive
// reference (drop_super gives both back), or NULL. An instance met while it is being set up or
// shut down sends the scan back to the start, since sb_lock was dropped meanwhile.
struct super_block *user_get_super(dev_t dev)
{
	struct super_block *sb;

	spin_lock(&sb_lock);
rescan:
	list_for_each_entry(sb, &super_blocks, s_list) {
		if (hlist_unhashed(&sb->s_instances) || sb->s_dev != dev)
			continue;
		sb->s_count++;
		spin_unlock(&sb_lock);
		down_read(&sb->s_umount);
		if (sb->s_root && (sb->s_flags & MS_BORN))
			return sb;
		up_read(&sb->s_umount);
		spin_lock(&sb_lock);
		__put_super(sb);
		goto rescan;
	}
	spin_unlock(&sb_lock);
	return nullptr;
}

void drop_super(struct super_block *sb)
{
	up_read(&sb->s_umount);
	put_super(sb);
}

// As user_get_super, but a frozen instance is waited for (with s_umount let go meanwhile) until
// it is thawed: for callers about to change it.
struct super_block *get_super_thawed(dev_t dev)
{
	for (;;) {
		struct super_block *sb = user_get_super(dev);

		if (!sb || sb->s_writers.frozen == SB_UNFROZEN)
			return sb;
		up_read(&sb->s_umount);
		wait_event(sb->s_writers.wait_unfrozen, sb->s_writers.frozen == SB_UNFROZEN);
		put_super(sb);
	}
}

static bool grab_super(struct super_block *s);

// The mounted instance on bdev with an active reference (deactivate_super gives it back), or
// NULL. An instance that goes while it is grabbed sends the scan back to the start.
struct super_block *get_active_super(struct block_device *bdev)
{
	struct super_block *sb;

	if (!bdev)
		return nullptr;
	spin_lock(&sb_lock);
restart:
	list_for_each_entry(sb, &super_blocks, s_list) {
		if (hlist_unhashed(&sb->s_instances) || sb->s_bdev != bdev)
			continue;
		if (grab_super(sb)) {
			up_write(&sb->s_umount);
			return sb;
		}
		spin_lock(&sb_lock);
		goto restart;
	}
	spin_unlock(&sb_lock);
	return nullptr;
}

// Takes an active reference on an instance found by sget; false if it is on its way out.
// Called with sb_lock held, drops it.
static bool grab_super(struct super_block *s)
{
	s->s_count++;
	spin_unlock(&sb_lock);
	down_write(&s->s_umount);
	if ((s->s_flags & MS_BORN) && atomic_inc_not_zero(&s->s_active)) {
		put_super(s);
		return true;
	}
	up_write(&s->s_umount);
	put_super(s);
	return false;
}

// Shuts an instance down: its dentries, then its inodes, then the file system's own state.
void generic_shutdown_super(struct super_block *sb)
{
	const struct super_operations *sop = sb->s_op;

	if (sb->s_root) {
		shrink_dcache_for_umount(sb);
		sb->s_flags &= ~MS_ACTIVE;
		fsnotify_unmount_sb(sb);
		evict_inodes(sb);
		if (sop->put_super)
			sop->put_super(sb);
		if (!list_empty(&sb->s_inodes)) {
			printk(KERN_ERR "VFS: Busy inodes after unmount of %s. "
					"Self-destruct in 5 seconds.  Have a nice day...\n",
			       sb->s_id);
		}
	}
	spin_lock(&sb_lock);
	hlist_del_init(&sb->s_instances);
	spin_unlock(&sb_lock);
	up_write(&sb->s_umount);
}

struct super_block *sget(struct file_system_type *type, int (*test)(struct super_block *, void *),
			 int (*set)(struct super_block *, void *), int flags, void *data)
{
	struct super_block *s = nullptr;
	struct super_block *old;
	int err;

retry:
	spin_lock(&sb_lock);
	if (test) {
		hlist_for_each_entry(old, &type->fs_supers, s_instances) {
			if (!test(old, data))
				continue;
			if (!grab_super(old))
				goto retry;
			if (s) {
				up_write(&s->s_umount);
				destroy_super(s);
			}
			return old;
		}
	}
	if (!s) {
		spin_unlock(&sb_lock);
		s = alloc_super(type, flags);
		if (!s)
			return (struct super_block *)ERR_PTR(-ENOMEM);
		goto retry;
	}
	err = set(s, data);
	if (err) {
		spin_unlock(&sb_lock);
		up_write(&s->s_umount);
		destroy_super(s);
		return (struct super_block *)ERR_PTR(err);
	}
	s->s_type = type;
	strlcpy(s->s_id, type->name, sizeof(s->s_id));
	list_add_tail(&s->s_list, &super_blocks);
	hlist_add_head(&s->s_instances, &type->fs_supers);
	spin_unlock(&sb_lock);
	// Without the shrinker the instance works the same; only reclaim passes it by.
	register_shrinker(&s->s_shrink);
	return s;
}

// Anonymous device numbers (major 0) for instances without a block device; minor 0 is never
// handed out.
#define ANON_MINORS 4096
static unsigned long anon_minors[BITS_TO_LONGS(ANON_MINORS)];
static DEFINE_SPINLOCK(unnamed_dev_lock);

int set_anon_super(struct super_block *s, void *)
{
	int dev;

	spin_lock(&unnamed_dev_lock);
	dev = (int)find_next_zero_bit(anon_minors, ANON_MINORS, 1);
	if (dev >= ANON_MINORS) {
		spin_unlock(&unnamed_dev_lock);
		return -EMFILE;
	}
	__set_bit(dev, anon_minors);
	spin_unlock(&unnamed_dev_lock);
	s->s_dev = MKDEV(0, dev & MINORMASK);
	return 0;
}

static void free_anon_bdev(dev_t dev)
{
	spin_lock(&unnamed_dev_lock);
	__clear_bit(MINOR(dev), anon_minors);
	spin_unlock(&unnamed_dev_lock);
}

void kill_anon_super(struct super_block *sb)
{
	dev_t dev = sb->s_dev;

	generic_shutdown_super(sb);
	free_anon_bdev(dev);
}

void kill_litter_super(struct super_block *sb)
{
	if (sb->s_root)
		d_genocide(sb->s_root);
	kill_anon_super(sb);
}

struct dentry *mount_nodev(struct file_system_type *fs_type, int flags, void *data,
			   int (*fill_super)(struct super_block *, void *, int))
{
	int error;
	struct super_block *s = sget(fs_type, nullptr, set_anon_super, flags, nullptr);

	if (IS_ERR(s))
		return (struct dentry *)ERR_CAST(s);
	error = fill_super(s, data, flags & MS_SILENT ? 1 : 0);
	if (error) {
		deactivate_locked_super(s);
		return (struct dentry *)ERR_PTR(error);
	}
	s->s_flags |= MS_ACTIVE;
	return dget(s->s_root);
}

static int compare_single(struct super_block *, void *)
{
	return 1;
}

struct dentry *mount_single(struct file_system_type *fs_type, int flags, void *data,
			    int (*fill_super)(struct super_block *, void *, int))
{
	struct super_block *s = sget(fs_type, compare_single, set_anon_super, flags, nullptr);
	int error;

	if (IS_ERR(s))
		return (struct dentry *)ERR_CAST(s);
	if (!s->s_root) {
		error = fill_super(s, data, flags & MS_SILENT ? 1 : 0);
		if (error) {
			deactivate_locked_super(s);
			return (struct dentry *)ERR_PTR(error);
		}
		s->s_flags |= MS_ACTIVE;
	} else {
		do_remount_sb(s, flags, data, 0);
	}
	return dget(s->s_root);
}

int do_remount_sb(struct super_block *sb, int flags, void *data, int)
{
	int retval;
	int remount_ro;

	remount_ro = (flags & MS_RDONLY) && !(sb->s_flags & MS_RDONLY);
	// What pins the instance lets go before it turns read-only; the lock is dropped meanwhile.
	if (remount_ro && !hlist_empty(&sb->s_pins)) {
		up_write(&sb->s_umount);
		group_pin_kill(&sb->s_pins);
		down_write(&sb->s_umount);
		if (!sb->s_root)
			return 0;
		if (sb->s_writers.frozen != SB_UNFROZEN)
			return -EBUSY;
		remount_ro = (flags & MS_RDONLY) && !(sb->s_flags & MS_RDONLY);
	}
	if (sb->s_op->remount_fs) {
		retval = sb->s_op->remount_fs(sb, &flags, (char *)data);
		if (retval)
			return retval;
	}
	(void)remount_ro;
	sb->s_flags = (sb->s_flags & ~MS_RMT_MASK) | (flags & MS_RMT_MASK);
	return 0;
}

struct dentry *mount_fs(struct file_system_type *type, int flags, const char *name, void *data)
{
	struct dentry *root;
	struct super_block *sb;

	root = type->mount(type, flags, name, data);
	if (IS_ERR(root))
		return root;
	sb = root->d_sb;
	BUG_ON(!sb);
	sb->s_flags |= MS_BORN;
	WARN((sb->s_maxbytes < 0), "%s set sb->s_maxbytes to negative value (%lld)\n",
	     type->name, sb->s_maxbytes);
	up_write(&sb->s_umount);
	return root;
}

// ---- freezing ----

void __sb_start_write(struct super_block *sb, int level)
{
	for (;;) {
		atomic_inc(&sb->s_writers.counter[level - 1]);
		smp_mb();
		if (likely(sb->s_writers.frozen < level))
			return;
		// A freeze is under way at this level: step back and wait for the thaw.
		atomic_dec(&sb->s_writers.counter[level - 1]);
		wake_up(&sb->s_writers.wait);
		wait_event(sb->s_writers.wait_unfrozen, sb->s_writers.frozen < level);
	}
}

// As __sb_start_write, but a freeze under way is answered with false instead of a wait.
bool __sb_start_write_trylock(struct super_block *sb, int level)
{
	atomic_inc(&sb->s_writers.counter[level - 1]);
	smp_mb();
	if (likely(sb->s_writers.frozen < level))
		return true;
	atomic_dec(&sb->s_writers.counter[level - 1]);
	wake_up(&sb->s_writers.wait);
	return false;
}

void __sb_end_write(struct super_block *sb, int level)
{
	atomic_dec(&sb->s_writers.counter[level - 1]);
	smp_mb();
	if (waitqueue_active(&sb->s_writers.wait))
		wake_up(&sb->s_writers.wait);
}

static void sb_wait_write(struct super_block *sb, int level)
{
	wait_event(sb->s_writers.wait, atomic_read(&sb->s_writers.counter[level - 1]) == 0);
}

int freeze_super(struct super_block *sb)
{
	int ret;

	atomic_inc(&sb->s_active);
	down_write(&sb->s_umount);
	if (sb->s_writers.frozen != SB_UNFROZEN) {
		deactivate_locked_super(sb);
		return -EBUSY;
	}
	if (!(sb->s_flags & MS_BORN)) {
		// Not set up: nothing to freeze, and the reference taken above goes back.
		up_write(&sb->s_umount);
		deactivate_super(sb);
		return 0;
	}
	if (sb->s_flags & MS_RDONLY) {
		sb->s_writers.frozen = SB_FREEZE_COMPLETE;
		up_write(&sb->s_umount);
		return 0;
	}
	for (int level = SB_FREEZE_WRITE; level <= SB_FREEZE_FS; level++) {
		sb->s_writers.frozen = level;
		smp_mb();
		sb_wait_write(sb, level);
	}
	if (sb->s_op->freeze_fs) {
		ret = sb->s_op->freeze_fs(sb);
		if (ret) {
			printk(KERN_ERR "VFS:Filesystem freeze failed\n");
			sb->s_writers.frozen = SB_UNFROZEN;
			wake_up(&sb->s_writers.wait_unfrozen);
			deactivate_locked_super(sb);
			return ret;
		}
	}
	sb->s_writers.frozen = SB_FREEZE_COMPLETE;
	up_write(&sb->s_umount);
	return 0;
}

int thaw_super(struct super_block *sb)
{
	int error;

	down_write(&sb->s_umount);
	if (sb->s_writers.frozen == SB_UNFROZEN) {
		up_write(&sb->s_umount);
		return -EINVAL;
	}
	if (!(sb->s_flags & MS_RDONLY) && sb->s_op->unfreeze_fs) {
		error = sb->s_op->unfreeze_fs(sb);
		if (error) {
			printk(KERN_ERR "VFS:Filesystem thaw failed\n");
			up_write(&sb->s_umount);
			return error;
		}
	}
	sb->s_writers.frozen = SB_UNFROZEN;
	smp_wmb();
	wake_up(&sb->s_writers.wait_unfrozen);
	deactivate_locked_super(sb);
	return 0;
}

// Objects the shrinker could free: unused dentries and inodes, scaled by the cache pressure
// (percent). The product is formed in 64 bits and clamped, as counts times pressure can pass
// what a long holds.
unsigned int sysctl_vfs_cache_pressure = 100;

// n x part / total without overflowing n x part.
static unsigned long share_of(unsigned long n, unsigned long part, unsigned long total)
{
	return (n / total) * part + ((n % total) * part) / total;
}

unsigned long super_cache_count(struct shrinker *shrink, struct shrink_control *sc)
{
	struct super_block *sb = container_of(shrink, struct super_block, s_shrink);
	u64 total = (u64)sb->s_nr_dentry_unused + (u64)sb->s_nr_inodes_unused;

	if (sb->s_op->nr_cached_objects)
		total += sb->s_op->nr_cached_objects(sb, sc);
	total = total * sysctl_vfs_cache_pressure / 100;
	return total > (u64)LONG_MAX ? LONG_MAX : (unsigned long)total;
}

// Called by reclaim with the shrinker list held: an instance being set up, remounted or shut
// down (s_umount taken for writing) is passed by rather than waited for.
unsigned long super_cache_scan(struct shrinker *shrink, struct shrink_control *sc)
{
	struct super_block *sb = container_of(shrink, struct super_block, s_shrink);
	unsigned long dentries, inodes, fs_objects = 0, total, freed;

	// An allocation made inside a file system must not recurse into one.
	if (!(sc->gfp_mask & __GFP_FS))
		return SHRINK_STOP;
	if (!grab_super_passive(sb))
		return SHRINK_STOP;
	if (sb->s_op->nr_cached_objects)
		fs_objects = (unsigned long)sb->s_op->nr_cached_objects(sb, sc);
	inodes = (unsigned long)sb->s_nr_inodes_unused;
	dentries = (unsigned long)sb->s_nr_dentry_unused;
	total = dentries + inodes + fs_objects + 1;
	dentries = share_of(sc->nr_to_scan, dentries, total);
	inodes = share_of(sc->nr_to_scan, inodes, total);
	fs_objects = share_of(sc->nr_to_scan, fs_objects, total);
	// Dentries first: they hold the inodes.
	freed = (unsigned long)prune_dcache_sb(sb, (long)dentries + 1);
	freed += (unsigned long)prune_icache_sb(sb, (long)inodes + 1);
	if (fs_objects && sb->s_op->free_cached_objects) {
		sc->nr_to_scan = fs_objects + 1;
		freed += (unsigned long)sb->s_op->free_cached_objects(sb, sc);
	}
	up_read(&sb->s_umount);
	put_super(sb);
	return freed;
}

