// The in-memory quota records: one per (super block, owner) with files there, found through a
// hash, kept on the in-use list for their whole life and on the free list while unreferenced,
// so that a record looked up again is not read from its file again. The format's operations
// read and write them; the statistics show under /proc/sys/fs/quota.
#include "internal.h"
#include <norvo/kernel.h>
#include <norvo/err.h>
#include <norvo/export.h>
#include <norvo/bug.h>
#include <norvo/errno.h>
#include <norvo/gfp.h>
#include <norvo/init.h>
#include <norvo/mm.h>
#include <norvo/panic.h>
#include <norvo/printk.h>
#include <norvo/sched.h>
#include <norvo/shrinker.h>
#include <norvo/slab.h>
#include <norvo/sysctl.h>
#include <norvo/user_namespace.h>

// Caches quota records and runs each one through read, use, write-back and reuse. dqget finds a
// hashed record or inserts an empty one, waits out any release still running and has acquire_dquot
// fill it from the quota file. dqput goes the other way: the last reference writes a dirty record,
// releases it and only then parks it on the free list, still hashed. DQ_FETCHED_B says the values
// were read, DQ_ACQUIRED_B that the record may be used and written. dquot_init must have set up
// the slab cache, hash table, counters and SRCU state first; the shrinker frees parked records
// under memory pressure.
#define DQUOT_VERSION "dquot_6.6.0"

// Guards the hash, the in-use, free and dirty lists, and changes to dq_count. It nests inside
// dq_data_lock and outside dq_state_lock; keep that order.
DEFINE_SPINLOCK(dq_list_lock);
// Guards the per-type state bits in the flags of quota_info. Code that changes them also holds
// dqonoff_mutex, while dqget relies on this lock alone.
DEFINE_SPINLOCK(dq_state_lock);
// Guards usage, limits and grace times in the records, and the inodes' record pointers while
// quota-off clears them.
DEFINE_SPINLOCK(dq_data_lock);
// Quota-off waits on this after clearing the inodes' pointers, so a reader that picked one up
// earlier can finish with its record.
struct srcu_struct dquot_srcu;
struct dqstats dqstats;
int flag_print_warnings = 1;

static LIST_HEAD(inuse_list);
static LIST_HEAD(free_dquots);
// Set once in dquot_init. The mask is the bucket count less one, which works because that count is
// a power of two.
static unsigned int dq_hash_bits, dq_hash_mask;
static struct hlist_head *dquot_hash;
static struct kmem_cache *dquot_cachep;

void __quota_error(struct super_block *sb, const char *func, const char *fmt, ...)
{
	if (__printk_ratelimit("__quota_error")) {
		va_list args;
		struct va_format vaf;

		va_start(args, fmt);
		// Format and arguments travel as one %pV argument, so the message is a single printk, and
		// va_end has to wait until it returns.
		vaf.fmt = fmt;
		vaf.va = &args;
		printk(KERN_ERR "Quota error (device %s): %s: %pV\n", sb->s_id, func, &vaf);
		va_end(args);
	}
}

static unsigned int hashfn(const struct super_block *sb, struct kqid qid)
{
	u32 id = from_kqid(&init_user_ns, qid);
	// The low pointer bits are dropped, and the type factor, at least 1 for a valid type, spreads
	// equal ids of different types. With 9 hash bits, a tmp of 1537 gives (1537 + 3) & 511 = 4.
	u32 tmp = (((u32)(unsigned long)sb >> 6) ^ id) * (u32)(MAXQUOTAS - qid.type);

	return (tmp + (tmp >> dq_hash_bits)) & dq_hash_mask;
}

// ---- list management, under dq_list_lock ----

static void insert_dquot_hash(struct dquot *dquot)
{
	hlist_add_head(&dquot->dq_hash, dquot_hash + hashfn(dquot->dq_sb, dquot->dq_id));
}

static void remove_dquot_hash(struct dquot *dquot)
{
	hlist_del_init(&dquot->dq_hash);
}

static struct dquot *find_dquot(unsigned int hashent, struct super_block *sb, struct kqid qid)
{
	struct dquot *dquot;

	// No reference is taken here: the caller holds dq_list_lock and must raise dq_count before
	// letting it go.
	hlist_for_each_entry(dquot, dquot_hash + hashent, dq_hash)
		if (dquot->dq_sb == sb && qid_eq(dquot->dq_id, qid))
			return dquot;
	return nullptr;
}

// Appended at the tail: the shrinker takes the most recently released first.
static void put_dquot_last(struct dquot *dquot)
{
	list_add_tail(&dquot->dq_free, &free_dquots);
	dqstats_inc(DQST_FREE_DQUOTS);
}

static void remove_free_dquot(struct dquot *dquot)
{
	// Referenced records are not on the free list, so this test keeps the counter from being
	// lowered for them.
	if (list_empty(&dquot->dq_free))
		return;
	list_del_init(&dquot->dq_free);
	dqstats_dec(DQST_FREE_DQUOTS);
}

static void put_inuse(struct dquot *dquot)
{
	list_add_tail(&dquot->dq_inuse, &inuse_list);
	dqstats_inc(DQST_ALLOC_DQUOTS);
}

static void remove_inuse(struct dquot *dquot)
{
	dqstats_dec(DQST_ALLOC_DQUOTS);
	list_del(&dquot->dq_inuse);
}

// Whether the record was dirty.
static bool clear_dquot_dirty(struct dquot *dquot)
{
	// Caller holds dq_list_lock: the dirty bit and the place on the dirty list must change
	// together.
	if (!test_and_clear_bit(DQ_DIRTY_B, &dquot->dq_flags))
		return false;
	list_del_init(&dquot->dq_dirty);
	return true;
}

static void wait_on_dquot(struct dquot *dquot)
{
	// Passing through the lock is enough: whoever was acquiring or releasing the record has
	// finished by then.
	mutex_lock(&dquot->dq_lock);
	mutex_unlock(&dquot->dq_lock);
}

int dquot_mark_dquot_dirty(struct dquot *dquot)
{
	int ret = 1;

	// Cheap test without the lock for the common case. The bit is tested again under the lock, so
	// two racing callers cannot add the record to the list twice.
	if (test_bit(DQ_DIRTY_B, &dquot->dq_flags))
		return 1;
	spin_lock(&dq_list_lock);
	if (!test_and_set_bit(DQ_DIRTY_B, &dquot->dq_flags)) {
		list_add(&dquot->dq_dirty,
			 &sb_dqopt(dquot->dq_sb)->info[dquot->dq_id.type].dqi_dirty_list);
		ret = 0;
	}
	spin_unlock(&dq_list_lock);
	return ret;
}

void mark_info_dirty(struct super_block *sb, int type)
{
	set_bit(DQF_INFO_DIRTY_B, &sb_dqopt(sb)->info[type].dqi_flags);
}

// ---- the generic record operations ----

int dquot_acquire(struct dquot *dquot)
{
	int ret = 0, ret2 = 0;
	int type = dquot->dq_id.type;
	struct quota_info *dqopt = sb_dqopt(dquot->dq_sb);

	// dq_lock comes before dqio_mutex, here and in dquot_release.
	mutex_lock(&dquot->dq_lock);
	mutex_lock(&dqopt->dqio_mutex);
	// dquot_release leaves this bit set, so a cached record that is acquired again skips the read.
	if (!test_bit(DQ_FETCHED_B, &dquot->dq_flags)) {
		ret = dqopt->ops[type]->read_dqblk(dquot);
		if (ret < 0)
			goto out;
	}
	// The values are in place before anybody sees the record as fetched.
	smp_mb();
	set_bit(DQ_FETCHED_B, &dquot->dq_flags);
	// A record with no offset in the quota file yet is written out at once to get its place there.
	if (!test_bit(DQ_ACQUIRED_B, &dquot->dq_flags) && !dquot->dq_off) {
		ret = dqopt->ops[type]->commit_dqblk(dquot);
		// Adding a record can change the file's header information, so that is written too, even
		// if the commit failed; the commit's error takes precedence.
		if (info_dirty(&dqopt->info[type]))
			ret2 = dqopt->ops[type]->write_file_info(dquot->dq_sb, type);
		if (ret < 0)
			goto out;
		if (ret2 < 0) {
			ret = ret2;
			goto out;
		}
	}
	// The record must be complete before DQ_ACQUIRED_B shows; the smp_rmb in dqget is the reader's
	// side.
	smp_mb();
	set_bit(DQ_ACQUIRED_B, &dquot->dq_flags);
out:
	mutex_unlock(&dqopt->dqio_mutex);
	mutex_unlock(&dquot->dq_lock);
	return ret;
}

int dquot_commit(struct dquot *dquot)
{
	int ret = 0;
	struct quota_info *dqopt = sb_dqopt(dquot->dq_sb);

	mutex_lock(&dqopt->dqio_mutex);
	spin_lock(&dq_list_lock);
	// The bit is cleared before the write, so a change made during the write marks the record
	// dirty again instead of being lost.
	if (!clear_dquot_dirty(dquot)) {
		spin_unlock(&dq_list_lock);
		goto out;
	}
	spin_unlock(&dq_list_lock);
	// A record that failed to read is never written over what is in the file.
	if (test_bit(DQ_ACQUIRED_B, &dquot->dq_flags))
		ret = dqopt->ops[dquot->dq_id.type]->commit_dqblk(dquot);
	else
		ret = -EIO;
out:
	mutex_unlock(&dqopt->dqio_mutex);
	return ret;
}

int dquot_release(struct dquot *dquot)
{
	int ret = 0, ret2 = 0;
	int type = dquot->dq_id.type;
	struct quota_info *dqopt = sb_dqopt(dquot->dq_sb);

	// Example: dqput calls this with a count of 1; if dqget has raised it to 2 by now, nothing is
	// released and DQ_ACQUIRED_B stays set.
	mutex_lock(&dquot->dq_lock);
	// A new reference taken meanwhile keeps the record live.
	if (atomic_read(&dquot->dq_count) > 1)
		goto out;
	mutex_lock(&dqopt->dqio_mutex);
	if (dqopt->ops[type]->release_dqblk) {
		ret = dqopt->ops[type]->release_dqblk(dquot);
		if (info_dirty(&dqopt->info[type]))
			ret2 = dqopt->ops[type]->write_file_info(dquot->dq_sb, type);
		if (ret >= 0)
			ret = ret2;
	}
	// Cleared even if the format reported an error; otherwise dqput would see the bit again and
	// keep calling release.
	clear_bit(DQ_ACQUIRED_B, &dquot->dq_flags);
	mutex_unlock(&dqopt->dqio_mutex);
out:
	mutex_unlock(&dquot->dq_lock);
	return ret;
}

int dquot_commit_info(struct super_block *sb, int type)
{
	struct quota_info *dqopt = sb_dqopt(sb);
	int ret;

	mutex_lock(&dqopt->dqio_mutex);
	ret = dqopt->ops[type]->write_file_info(sb, type);
	mutex_unlock(&dqopt->dqio_mutex);
	return ret;
}

struct dquot *dquot_alloc(struct super_block *, int)
{
	// Zeroed memory means all state bits start clear. GFP_NOFS keeps reclaim from re-entering the
	// file system, which may be holding its own locks here.
	return (struct dquot *)kmem_cache_zalloc(dquot_cachep, GFP_NOFS);
}

void dquot_destroy(struct dquot *dquot)
{
	kmem_cache_free(dquot_cachep, dquot);
}

static void do_destroy_dquot(struct dquot *dquot)
{
	// The shrinker and invalidate_dquots call this under dq_list_lock, so a file system's
	// destroy_dquot must not sleep.
	dquot->dq_sb->dq_op->destroy_dquot(dquot);
}

const struct dquot_operations dquot_operations = {
	.write_dquot = dquot_commit,
	.alloc_dquot = dquot_alloc,
	.destroy_dquot = dquot_destroy,
	.acquire_dquot = dquot_acquire,
	.release_dquot = dquot_release,
	.mark_dirty = dquot_mark_dquot_dirty,
	.write_info = dquot_commit_info,
};

// ---- references ----

void dqput(struct dquot *dquot)
{
	int ret;

	if (!dquot)
		return;
	dqstats_inc(DQST_DROPS);
	// Writing and releasing can sleep, so the lock is dropped for them and every decision is made
	// afresh on the next pass. The caller's reference is kept until the end, which holds the
	// record off the free list meanwhile.
	for (;;) {
		spin_lock(&dq_list_lock);
		if (atomic_read(&dquot->dq_count) > 1) {
			atomic_dec(&dquot->dq_count);
			// Quota-off waits for the last user other than itself.
			if (!sb_has_quota_active(dquot->dq_sb, dquot->dq_id.type) &&
			    atomic_read(&dquot->dq_count) == 1)
				wake_up(&dquot->dq_wait_unused);
			spin_unlock(&dq_list_lock);
			return;
		}
		if (test_bit(DQ_ACQUIRED_B, &dquot->dq_flags) && dquot_dirty(dquot)) {
			spin_unlock(&dq_list_lock);
			ret = dquot->dq_sb->dq_op->write_dquot(dquot);
			if (ret < 0) {
				__quota_error(dquot->dq_sb, "dqput",
					      "Can't write quota structure (error %d). Quota may get out of sync!",
					      ret);
				// If the failed write left the dirty bit set, the loop would retry it forever.
				spin_lock(&dq_list_lock);
				clear_dquot_dirty(dquot);
				spin_unlock(&dq_list_lock);
			}
			continue;
		}
		// An inactive record may still be marked dirty.
		clear_dquot_dirty(dquot);
		if (test_bit(DQ_ACQUIRED_B, &dquot->dq_flags)) {
			spin_unlock(&dq_list_lock);
			// Normally this clears DQ_ACQUIRED_B and the next pass parks the record. If someone
			// took a reference meanwhile, the next pass just lowers the count.
			dquot->dq_sb->dq_op->release_dquot(dquot);
			continue;
		}
		atomic_dec(&dquot->dq_count);
		put_dquot_last(dquot);
		spin_unlock(&dq_list_lock);
		return;
	}
}

static struct dquot *get_empty_dquot(struct super_block *sb, int type)
{
	struct dquot *dquot = sb->dq_op->alloc_dquot(sb, type);

	if (!dquot)
		return nullptr;
	mutex_init(&dquot->dq_lock);
	INIT_LIST_HEAD(&dquot->dq_free);
	INIT_LIST_HEAD(&dquot->dq_inuse);
	INIT_HLIST_NODE(&dquot->dq_hash);
	INIT_LIST_HEAD(&dquot->dq_dirty);
	init_waitqueue_head(&dquot->dq_wait_unused);
	dquot->dq_sb = sb;
	// The record is on no list and has no valid owner until dqget inserts it, so nobody else can
	// find it.
	dquot->dq_id = make_kqid_invalid((enum quota_type)type);
	atomic_set(&dquot->dq_count, 1);
	return dquot;
}

struct dquot *dqget(struct super_block *sb, struct kqid qid)
{
	unsigned int hashent = hashfn(sb, qid);
	struct dquot *dquot, *empty = nullptr;

	if (!sb_has_quota_active(sb, qid.type))
		return nullptr;
	for (;;) {
		spin_lock(&dq_list_lock);
		// The check above was made without locks; this one decides. Quota-off clears the state
		// bits before it walks the records, so none can be inserted behind its back.
		spin_lock(&dq_state_lock);
		if (!sb_has_quota_active(sb, qid.type)) {
			spin_unlock(&dq_state_lock);
			spin_unlock(&dq_list_lock);
			dquot = nullptr;
			goto out;
		}
		spin_unlock(&dq_state_lock);
		dquot = find_dquot(hashent, sb, qid);
		if (dquot) {
			// A count of zero means the record is parked on the free list, and it has to leave
			// that list before it is used.
			if (!atomic_read(&dquot->dq_count))
				remove_free_dquot(dquot);
			atomic_inc(&dquot->dq_count);
			spin_unlock(&dq_list_lock);
			dqstats_inc(DQST_CACHE_HITS);
			dqstats_inc(DQST_LOOKUPS);
			break;
		}
		// The lookup was repeated after the allocation and still found nothing, so the new record
		// can go in without making a duplicate.
		if (empty) {
			dquot = empty;
			empty = nullptr;
			dquot->dq_id = qid;
			put_inuse(dquot);
			insert_dquot_hash(dquot);
			spin_unlock(&dq_list_lock);
			dqstats_inc(DQST_LOOKUPS);
			break;
		}
		spin_unlock(&dq_list_lock);
		// Allocation may sleep, hence outside the lock. A failure is retried after yielding, not
		// reported to the caller.
		empty = get_empty_dquot(sb, qid.type);
		if (!empty)
			yield();
	}
	// A release that ran meanwhile has finished, or the raised count has cancelled it.
	wait_on_dquot(dquot);
	// On failure the record is parked without DQ_ACQUIRED_B, so the next dqget for the same owner
	// tries again.
	if (!test_bit(DQ_ACQUIRED_B, &dquot->dq_flags)) {
		if (sb->dq_op->acquire_dquot(dquot) < 0) {
			dqput(dquot);
			dquot = nullptr;
			goto out;
		}
	}
	smp_rmb();
out:
	// Left over when another caller inserted the same record while this one was allocating.
	if (empty)
		do_destroy_dquot(empty);
	return dquot;
}

int dquot_scan_active(struct super_block *sb, int (*fn)(struct dquot *dquot, unsigned long priv),
		      unsigned long priv)
{
	struct dquot *dquot, *old_dquot = nullptr;
	int ret = 0;

	mutex_lock(&sb_dqopt(sb)->dqonoff_mutex);
	spin_lock(&dq_list_lock);
	list_for_each_entry(dquot, &inuse_list, dq_inuse) {
		if (!test_bit(DQ_ACQUIRED_B, &dquot->dq_flags) || dquot->dq_sb != sb)
			continue;
		// The reference keeps the record, and so the walk's place, on the list.
		atomic_inc(&dquot->dq_count);
		spin_unlock(&dq_list_lock);
		dqstats_inc(DQST_LOOKUPS);
		// The previous record is let go only once the next one is held, and outside the lock
		// because dqput may sleep.
		dqput(old_dquot);
		old_dquot = dquot;
		wait_on_dquot(dquot);
		// Tested again, as a release may have completed before the wait ended. A negative result
		// from fn ends the walk.
		if (test_bit(DQ_ACQUIRED_B, &dquot->dq_flags)) {
			ret = fn(dquot, priv);
			if (ret < 0)
				goto out;
		}
		spin_lock(&dq_list_lock);
	}
	spin_unlock(&dq_list_lock);
out:
	dqput(old_dquot);
	mutex_unlock(&sb_dqopt(sb)->dqonoff_mutex);
	return ret;
}

// Unhashes and frees the cached records of (sb, type), waiting for each one still in use:
// quota-off has detached them from the inodes, so only charging calls in flight hold them.
void invalidate_dquots(struct super_block *sb, int type)
{
	struct dquot *dquot, *tmp;

restart:
	spin_lock(&dq_list_lock);
	list_for_each_entry_safe(dquot, tmp, &inuse_list, dq_inuse) {
		if (dquot->dq_sb != sb || dquot->dq_id.type != type)
			continue;
		if (atomic_read(&dquot->dq_count)) {
			DEFINE_WAIT(wait);

			atomic_inc(&dquot->dq_count);
			// Queued under dq_list_lock, the lock dqput holds when it wakes, so the wakeup cannot
			// be missed. Example: one user left, count raised to 2 here; its dqput brings it to 1
			// and wakes us. That needs the type to be marked inactive beforehand.
			prepare_to_wait(&dquot->dq_wait_unused, &wait, TASK_UNINTERRUPTIBLE);
			spin_unlock(&dq_list_lock);
			if (atomic_read(&dquot->dq_count) > 1)
				schedule();
			finish_wait(&dquot->dq_wait_unused, &wait);
			dqput(dquot);
			// The list may have changed while the lock was dropped, so the saved next entry is no
			// longer usable.
			goto restart;
		}
		remove_dquot_hash(dquot);
		remove_free_dquot(dquot);
		remove_inuse(dquot);
		do_destroy_dquot(dquot);
	}
	spin_unlock(&dq_list_lock);
}

// ---- memory pressure ----

static unsigned long dqcache_shrink_count(struct shrinker *, struct shrink_control *)
{
	// A quick approximate sum that can dip below zero, hence the clamp.
	s64 n = percpu_counter_read(&dqstats.counter[DQST_FREE_DQUOTS]);
	unsigned long free = n < 0 ? 0 : (unsigned long)n;
	unsigned long pressure = sysctl_vfs_cache_pressure;

	// Splitting the division avoids overflow for large counts: 250 free at pressure 50 gives 50 *
	// 2 + 50 * 50 / 100 = 125.
	return pressure * (free / 100) + pressure * (free % 100) / 100;
}

static unsigned long dqcache_shrink_scan(struct shrinker *, struct shrink_control *sc)
{
	unsigned long freed = 0;

	spin_lock(&dq_list_lock);
	// Parked records are unreferenced, clean and released, so they can be freed without any I/O.
	while (!list_empty(&free_dquots) && sc->nr_to_scan) {
		struct dquot *dquot = list_last_entry(&free_dquots, struct dquot, dq_free);

		remove_dquot_hash(dquot);
		remove_free_dquot(dquot);
		remove_inuse(dquot);
		do_destroy_dquot(dquot);
		sc->nr_to_scan--;
		freed++;
	}
	spin_unlock(&dq_list_lock);
	return freed;
}

static struct shrinker dqcache_shrinker = {
	.count_objects = dqcache_shrink_count,
	.scan_objects = dqcache_shrink_scan,
	.seeks = DEFAULT_SEEKS,
};

// ---- statistics ----

static int do_proc_dqstats(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
			   loff_t *ppos)
{
	// The entry's data pointer doubles as the index: its distance from the start of stat selects
	// the matching per-CPU counter.
	unsigned int type = (unsigned int)((int *)table->data - dqstats.stat);
	s64 value = percpu_counter_sum(&dqstats.counter[type]);

	dqstats.stat[type] = value < 0 ? 0 : (int)value;
	return proc_dointvec(table, write, buffer, lenp, ppos);
}

// Only for data inside dqstats.stat, since the handler derives the counter from that address. The
// warnings switch lies elsewhere and so uses proc_dointvec directly.
#define DQSTAT_ENTRY(name, idx)                                                              \
	{ .procname = name, .data = &dqstats.stat[idx], .maxlen = sizeof(int), .mode = 0444, \
	  .proc_handler = do_proc_dqstats }

static struct ctl_table fs_dqstats_table[] = {
	DQSTAT_ENTRY("lookups", DQST_LOOKUPS),
	DQSTAT_ENTRY("drops", DQST_DROPS),
	DQSTAT_ENTRY("reads", DQST_READS),
	DQSTAT_ENTRY("writes", DQST_WRITES),
	DQSTAT_ENTRY("cache_hits", DQST_CACHE_HITS),
	DQSTAT_ENTRY("allocated_dquots", DQST_ALLOC_DQUOTS),
	DQSTAT_ENTRY("free_dquots", DQST_FREE_DQUOTS),
	DQSTAT_ENTRY("syncs", DQST_SYNCS),
	{ .procname = "warnings", .data = &flag_print_warnings, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_dointvec },
	{},
};

static struct ctl_table fs_table[] = {
	{ .procname = "quota", .mode = 0555, .child = fs_dqstats_table },
	{},
};

static struct ctl_table sys_table[] = {
	{ .procname = "fs", .mode = 0555, .child = fs_table },
	{},
};

static int __init dquot_init(void)
{
	unsigned long nr_hash, order = 0;

	printk(KERN_NOTICE "VFS: Disk quotas %s\n", DQUOT_VERSION);
	register_sysctl_table(sys_table);
	dquot_cachep = kmem_cache_create("dquot", sizeof(struct dquot), 16,
					 SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | SLAB_PANIC,
					 nullptr);
	dquot_hash = (struct hlist_head *)__get_free_pages(GFP_ATOMIC, (unsigned int)order);
	if (!dquot_hash)
		panic("Cannot create dquot hash table");
	for (int i = 0; i < _DQST_DQSTAT_LAST; i++)
		if (percpu_counter_init(&dqstats.counter[i], 0, GFP_KERNEL))
			panic("Cannot create dquot stat counters");
	BUG_ON(init_srcu_struct(&dquot_srcu) < 0);
	nr_hash = (1UL << order) * PAGE_SIZE / sizeof(struct hlist_head);
	dq_hash_bits = 0;
	// Finds the largest power of two that fits. With 4096-byte pages and 8-byte heads there are
	// 512 buckets: the loop stops at 10, one is taken off, and 9 bits give a mask of 511.
	do {
		dq_hash_bits++;
	} while (nr_hash >> dq_hash_bits);
	dq_hash_bits--;
	nr_hash = 1UL << dq_hash_bits;
	dq_hash_mask = (unsigned int)nr_hash - 1;
	for (unsigned long i = 0; i < nr_hash; i++)
		INIT_HLIST_HEAD(dquot_hash + i);
	printk(KERN_INFO "VFS: Dquot-cache hash table entries: %ld (order %ld, %ld bytes)\n",
	       (long)nr_hash, (long)order, (long)(PAGE_SIZE << order));
	register_shrinker(&dqcache_shrinker);
	return 0;
}
fs_initcall(dquot_init);
