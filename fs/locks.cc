// File locks: classic POSIX record locks (owned by a descriptor table), open-file-description
// locks and flock locks (owned by an open file), and leases, all kept as file_lock records on the
// inode's lock context.
//
// Every list of a context is changed under its flc_lock. A blocked request hangs on the fl_block
// list of the lock it waits for, and, when that is a classic POSIX lock, in blocked_hash, where
// deadlock detection follows the chain "owner waits for lock, lock has owner"; both are guarded
// by blocked_lock_lock, taken inside flc_lock. Held locks are also on a per-CPU list for
// /proc/locks.
#include <norvo/filelock.h>
#include <norvo/fdtable.h>
#include <norvo/slab.h>
#include <norvo/sched.h>
#include <norvo/pid.h>
#include <norvo/lglock.h>
#include <norvo/seq_file.h>
#include <norvo/proc_fs.h>
#include <norvo/uaccess.h>
#include <norvo/syscalls.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/init.h>
#include <norvo/capability.h>
#include <norvo/signal.h>
#include <norvo/sysctl.h>
#include <norvo/jiffies.h>
#include <norvo/mm.h>
#include <norvo/dcache.h>
#include <norvo/printk.h>
#include <norvo/string.h>

// fcntl_getlk and fcntl_setlk copy these records to and from user space with sizeof, so a change
// of padding or field width would read or write the wrong number of bytes there.
static_assert(sizeof(struct flock) == 16, "the 32-bit ABI record");
static_assert(sizeof(struct flock64) == 24, "the 32-bit ABI record");

// An open-file-description lock carries FL_POSIX as well as FL_OFDLCK, so IS_POSIX holds for both
// kinds. Code that means classic locks only has to test IS_OFDLCK too, as __locks_insert_block
// does.
#define IS_POSIX(fl) ((fl)->fl_flags & FL_POSIX)
#define IS_FLOCK(fl) ((fl)->fl_flags & FL_FLOCK)
#define IS_LEASE(fl) ((fl)->fl_flags & (FL_LEASE | FL_DELEG | FL_LAYOUT))
#define IS_OFDLCK(fl) ((fl)->fl_flags & FL_OFDLCK)

// Zero refuses new leases in generic_add_lease. A lease already held can still be changed, broken
// or removed.
int leases_enable = 1;
// Seconds a lease holder gets to give way once a break starts. Zero or a negative value sets no
// deadline, because __break_lease then stores 0, which past_time treats as "never".
int lease_break_time = 45;

// Each held lock sits on the list of the CPU that inserted it. Adding or removing a lock takes one
// CPU's part of file_lock_lglock, while a reader of /proc/locks takes all of them to see a stable
// picture.
static DEFINE_PER_CPU(struct hlist_head, file_lock_list);
DEFINE_STATIC_LGLOCK(file_lock_lglock);

#define BLOCKED_HASH_BITS 7
static struct hlist_head blocked_hash[1 << BLOCKED_HASH_BITS];
static DEFINE_SPINLOCK(blocked_lock_lock);


// ---- records and contexts ----
// Records and contexts come from the general allocator: two caches of their own would each need
// per-CPU arrays, which the smallest configurations have no room for at start-up.

static struct file_lock_context *locks_inode_context(const struct inode *inode)
{
	// The pointer is read without a lock. It goes from null to a context once, through the cmpxchg
	// below, and stays until locks_free_lock_context, so one read is enough and the result may be
	// kept.
	return (struct file_lock_context *)READ_ONCE(inode->i_flctx);
}

// The context is made on the first request that may add a lock; an unlock without one finds
// nothing to do and gets NULL.
static struct file_lock_context *locks_get_lock_context(struct inode *inode, int type)
{
	struct file_lock_context *ctx = locks_inode_context(inode);
	struct file_lock_context *new_ctx;

	if (likely(ctx) || type == F_UNLCK)
		return ctx;
	new_ctx = (struct file_lock_context *)kmalloc(sizeof(*new_ctx), GFP_KERNEL);
	if (!new_ctx)
		return nullptr;
	spin_lock_init(&new_ctx->flc_lock);
	INIT_LIST_HEAD(&new_ctx->flc_flock);
	INIT_LIST_HEAD(&new_ctx->flc_posix);
	INIT_LIST_HEAD(&new_ctx->flc_lease);
	// Two first lockers may both get here. The context must be fully initialised before this
	// publishes it, and the loser frees its own and uses the winner's, so that all locks of an
	// inode meet on the same lists.
	ctx = (struct file_lock_context *)cmpxchg(&inode->i_flctx, (void *)nullptr, (void *)new_ctx);
	if (ctx) {
		kfree(new_ctx);
		return ctx;
	}
	return new_ctx;
}

// No lock is taken here, so the caller must be sure that nobody else can still reach the inode's
// locks. The three lists have to be empty by then, since any record left on them would keep links
// into freed memory.
notrace void locks_free_lock_context(struct inode *inode)
{
	struct file_lock_context *ctx = locks_inode_context(inode);

	if (!ctx)
		return;
	WARN_ON_ONCE(!list_empty(&ctx->flc_flock));
	WARN_ON_ONCE(!list_empty(&ctx->flc_posix));
	WARN_ON_ONCE(!list_empty(&ctx->flc_lease));
	inode->i_flctx = nullptr;
	kfree(ctx);
}

// The heads need real initialisation even in zeroed memory: an empty list_head points to itself,
// and locks_free_lock and __locks_insert_block test for exactly that.
static void locks_init_lock_heads(struct file_lock *fl)
{
	INIT_HLIST_NODE(&fl->fl_link);
	INIT_LIST_HEAD(&fl->fl_list);
	INIT_LIST_HEAD(&fl->fl_block);
	init_waitqueue_head(&fl->fl_wait);
}

struct file_lock *locks_alloc_lock(void)
{
	struct file_lock *fl = (struct file_lock *)kzalloc(sizeof(*fl), GFP_KERNEL);

	if (fl)
		locks_init_lock_heads(fl);
	return fl;
}

// For records on the stack, such as the unlock requests made at close. These must not go to
// locks_free_lock, which ends in kfree; locks_release_private or the release hook is called for
// them instead.
void locks_init_lock(struct file_lock *fl)
{
	memset(fl, 0, sizeof(*fl));
	locks_init_lock_heads(fl);
}

// Drops what the two operation tables attached to the record, but not the record itself. Both
// pointers are cleared afterwards, so a second call does nothing and the owner reference is put
// once.
void locks_release_private(struct file_lock *fl)
{
	if (fl->fl_ops) {
		if (fl->fl_ops->fl_release_private)
			fl->fl_ops->fl_release_private(fl);
		fl->fl_ops = nullptr;
	}
	if (fl->fl_lmops) {
		if (fl->fl_lmops->lm_put_owner) {
			fl->fl_lmops->lm_put_owner(fl->fl_owner);
			fl->fl_owner = nullptr;
		}
		fl->fl_lmops = nullptr;
	}
}

// The record must be off every list and without sleepers. Each check guards a link that another
// CPU could otherwise follow into freed memory: fl_list, fl_block and fl_link, besides the wait
// queue.
void locks_free_lock(struct file_lock *fl)
{
	BUG_ON(waitqueue_active(&fl->fl_wait));
	BUG_ON(!list_empty(&fl->fl_list));
	BUG_ON(!list_empty(&fl->fl_block));
	BUG_ON(!hlist_unhashed(&fl->fl_link));
	locks_release_private(fl);
	kfree(fl);
}

static void locks_dispose_list(struct list_head *dispose)
{
	while (!list_empty(dispose)) {
		struct file_lock *fl = list_first_entry(dispose, struct file_lock, fl_list);

		// The entry must leave the list before it is freed, because locks_free_lock insists on an
		// empty fl_list.
		list_del_init(&fl->fl_list);
		locks_free_lock(fl);
	}
}

// Copies just what describes the lock, for reporting a conflict. File and private operations are
// left out, but the owner reference is taken through lm_get_owner, so the receiver has to end with
// locks_release_private, as do_getlk does.
void locks_copy_conflock(struct file_lock *new_fl, struct file_lock *fl)
{
	new_fl->fl_owner = fl->fl_owner;
	new_fl->fl_pid = fl->fl_pid;
	new_fl->fl_file = nullptr;
	new_fl->fl_flags = fl->fl_flags;
	new_fl->fl_type = fl->fl_type;
	new_fl->fl_start = fl->fl_start;
	new_fl->fl_end = fl->fl_end;
	new_fl->fl_lmops = fl->fl_lmops;
	new_fl->fl_ops = nullptr;
	if (fl->fl_lmops && fl->fl_lmops->lm_get_owner)
		fl->fl_lmops->lm_get_owner(fl->fl_owner);
}

// Makes a record fit to be held. List links, the pid reference and the global-list CPU are not
// copied; locks_insert_lock_ctx sets them up for the new record.
void locks_copy_lock(struct file_lock *new_fl, struct file_lock *fl)
{
	WARN_ON_ONCE(new_fl->fl_ops);
	locks_copy_conflock(new_fl, fl);
	new_fl->fl_file = fl->fl_file;
	new_fl->fl_ops = fl->fl_ops;
	if (fl->fl_ops && fl->fl_ops->fl_copy_lock)
		fl->fl_ops->fl_copy_lock(new_fl, fl);
}

// ---- the global list and the blocked hash ----

static void locks_insert_global_locks(struct file_lock *fl)
{
	lg_local_lock(&file_lock_lglock);
	// The CPU is remembered because the lock may be dropped on another one, and the removal must
	// take the lock that guards the list it is really on.
	fl->fl_link_cpu = smp_processor_id();
	hlist_add_head(&fl->fl_link, this_cpu_ptr(&file_lock_list));
	lg_local_unlock(&file_lock_lglock);
}

static void locks_delete_global_locks(struct file_lock *fl)
{
	// Only held locks are on a global list; their link cannot change under flc_lock.
	if (hlist_unhashed(&fl->fl_link))
		return;
	lg_local_lock_cpu(&file_lock_lglock, fl->fl_link_cpu);
	hlist_del_init(&fl->fl_link);
	lg_local_unlock_cpu(&file_lock_lglock, fl->fl_link_cpu);
}

// Two records that posix_same_owner calls equal must give the same key, or deadlock detection
// looks in the wrong bucket. A lock manager with its own lm_compare_owner therefore needs an
// lm_owner_key that agrees with it.
static unsigned long posix_owner_key(struct file_lock *fl)
{
	if (fl->fl_lmops && fl->fl_lmops->lm_owner_key)
		return fl->fl_lmops->lm_owner_key(fl);
	return (unsigned long)fl->fl_owner;
}

static struct hlist_head *blocked_bucket(unsigned long key)
{
	// The product is cut to 32 bits and its top 7 bits pick one of 128 buckets. Key 1 gives
	// 0x9E370001 >> 25 = 79, and key 2 gives 0x3C6E0002 >> 25 = 30, so neighbouring keys spread
	// out.
	return &blocked_hash[(u32)(key * 0x9E370001UL) >> (32 - BLOCKED_HASH_BITS)];
}

// Needs blocked_lock_lock. Both removals leave the links initialised, so calling this for a waiter
// that was already woken is harmless; the paths that give up after a signal or timeout count on
// that.
static void __locks_delete_block(struct file_lock *waiter)
{
	hlist_del_init(&waiter->fl_link);
	list_del_init(&waiter->fl_block);
	// A null fl_next is the condition the sleepers wait for, so it has to be set before the
	// wake-up that follows in locks_wake_up_blocks.
	waiter->fl_next = nullptr;
}

void locks_delete_block(struct file_lock *waiter)
{
	spin_lock(&blocked_lock_lock);
	__locks_delete_block(waiter);
	spin_unlock(&blocked_lock_lock);
}

// Only classic POSIX waiters go into the hash: deadlock detection follows descriptor tables,
// and an open file as owner can be shared by any number of processes.
static void __locks_insert_block(struct file_lock *blocker, struct file_lock *waiter)
{
	// A request waits for one lock at a time. The field has two roles: in a held lock fl_block is
	// the head of its waiters, in a waiting request it is the link on that head.
	BUG_ON(!list_empty(&waiter->fl_block));
	waiter->fl_next = blocker;
	list_add_tail(&waiter->fl_block, &blocker->fl_block);
	if (IS_POSIX(blocker) && !IS_OFDLCK(blocker))
		hlist_add_head(&waiter->fl_link, blocked_bucket(posix_owner_key(waiter)));
}

static void locks_insert_block(struct file_lock *blocker, struct file_lock *waiter)
{
	spin_lock(&blocked_lock_lock);
	__locks_insert_block(blocker, waiter);
	spin_unlock(&blocked_lock_lock);
}

// Called under the blocker's flc_lock, which also orders every insertion on its fl_block list.
static void locks_wake_up_blocks(struct file_lock *blocker)
{
	if (list_empty(&blocker->fl_block))
		return;
	spin_lock(&blocked_lock_lock);
	while (!list_empty(&blocker->fl_block)) {
		struct file_lock *waiter =
			list_first_entry(&blocker->fl_block, struct file_lock, fl_block);

		// Taking the waiter off the list is also what lets the loop end. It comes before the
		// notification, so that a waiter which runs at once already finds fl_next null.
		__locks_delete_block(waiter);
		if (waiter->fl_lmops && waiter->fl_lmops->lm_notify)
			waiter->fl_lmops->lm_notify(waiter);
		else
			wake_up(&waiter->fl_wait);
	}
	spin_unlock(&blocked_lock_lock);
}

// Inserts the lock in front of "before", which may be another lock or the list head itself, in
// which case it goes to the end. Callers hold flc_lock.
static void locks_insert_lock_ctx(struct file_lock *fl, struct list_head *before)
{
	// The reference keeps the struct pid valid after the process has exited, so the number can
	// still be translated for whoever reads it. locks_unlink_lock_ctx gives it back.
	fl->fl_nspid = get_pid(task_tgid(current));
	list_add_tail(&fl->fl_list, before);
	locks_insert_global_locks(fl);
}

static void locks_unlink_lock_ctx(struct file_lock *fl)
{
	locks_delete_global_locks(fl);
	list_del_init(&fl->fl_list);
	if (fl->fl_nspid) {
		put_pid(fl->fl_nspid);
		fl->fl_nspid = nullptr;
	}
	// The lock is off the context's list by now. Waiters need flc_lock to retry, so they cannot
	// look at the list until the caller has finished its changes.
	locks_wake_up_blocks(fl);
}

// With a dispose list the record is only parked there, through the same fl_list link, and is freed
// once flc_lock has been released. Without one it is freed on the spot, so the caller must not
// touch it again.
static void locks_delete_lock_ctx(struct file_lock *fl, struct list_head *dispose)
{
	locks_unlink_lock_ctx(fl);
	if (dispose)
		list_add(&fl->fl_list, dispose);
	else
		locks_free_lock(fl);
}

// ---- conflicts ----

static bool locks_overlap(const struct file_lock *a, const struct file_lock *b)
{
	// Both ends are inclusive. [0, 9] and [10, 19] do not overlap because 9 >= 10 fails, while [0,
	// 9] and [9, 9] share byte 9.
	return a->fl_end >= b->fl_start && b->fl_end >= a->fl_start;
}

static bool posix_same_owner(struct file_lock *fl1, struct file_lock *fl2)
{
	// The operation tables must match before the compare hook runs, since the hook may read both
	// owners in its manager's own format.
	if (fl1->fl_lmops && fl1->fl_lmops->lm_compare_owner)
		return fl2->fl_lmops == fl1->fl_lmops && fl1->fl_lmops->lm_compare_owner(fl1, fl2);
	return fl1->fl_owner == fl2->fl_owner;
}

static bool locks_conflict(const struct file_lock *caller, const struct file_lock *sys)
{
	return sys->fl_type == F_WRLCK || caller->fl_type == F_WRLCK;
}

static bool posix_locks_conflict(struct file_lock *caller, struct file_lock *sys)
{
	// An owner never conflicts with itself, whatever the types. A request over its own locks
	// replaces, splits or merges them in posix_lock_inode instead.
	if (posix_same_owner(caller, sys) || !locks_overlap(caller, sys))
		return false;
	return locks_conflict(caller, sys);
}

static bool flock_locks_conflict(struct file_lock *caller, struct file_lock *sys)
{
	// The open file is the identity here, so descriptors duplicated from one open share the lock,
	// while two separate opens by one process can block each other.
	if (caller->fl_file == sys->fl_file)
		return false;
	if ((caller->fl_type & LOCK_MAND) || (sys->fl_type & LOCK_MAND))
		return false;
	return locks_conflict(caller, sys);
}

// The owner a blocked request belongs to waits for the returned lock.
static struct file_lock *what_owner_is_waiting_for(struct file_lock *block_fl)
{
	struct file_lock *fl;

	// A bucket can hold waiters of several owners, hence the full comparison. The first match is
	// followed, and null means that the owner is not asleep on a classic POSIX lock.
	hlist_for_each_entry(fl, blocked_bucket(posix_owner_key(block_fl)), fl_link)
		if (posix_same_owner(fl, block_fl))
			return fl->fl_next;
	return nullptr;
}

#define MAX_DEADLK_ITERATIONS 10

// Under blocked_lock_lock. A chain longer than the bound is taken as no deadlock rather than
// walked for ever: the chain may change under a long walk anyway.
static bool posix_locks_deadlock(struct file_lock *caller_fl, struct file_lock *block_fl)
{
	int i = 0;

	// An open file may be shared between processes, so one of them waiting does not mean that the
	// owner as a whole is stuck.
	if (IS_OFDLCK(caller_fl))
		return false;
	while ((block_fl = what_owner_is_waiting_for(block_fl))) {
		// Up to 11 links are compared before the walk gives up.
		if (i++ > MAX_DEADLK_ITERATIONS)
			return false;
		// Example: A holds lock 1 and waits for lock 2, which B holds; B now asks for lock 1. The
		// walk starts at lock 1, finds that its owner A waits for lock 2, sees that B owns lock 2,
		// and B is the caller.
		if (posix_same_owner(caller_fl, block_fl))
			return true;
	}
	return false;
}

// ---- flock locks ----

static int flock_lock_inode(struct inode *inode, struct file_lock *request)
{
	struct file_lock *new_fl = nullptr;
	struct file_lock *fl;
	struct file_lock_context *ctx;
	int error = 0;
	bool found = false;
	LIST_HEAD(dispose);

	ctx = locks_get_lock_context(inode, request->fl_type);
	if (!ctx) {
		if (request->fl_type != F_UNLCK)
			return -ENOMEM;
		// No context means that no lock was ever taken on this inode, so an unlock succeeds unless
		// the caller asked through FL_EXISTS to hear that there was nothing to remove.
		return (request->fl_flags & FL_EXISTS) ? -ENOENT : 0;
	}
	// Allocated up front because GFP_KERNEL may sleep, which is not allowed under flc_lock. If the
	// record turns out not to be needed, the exit path frees it.
	if (!(request->fl_flags & FL_ACCESS) && request->fl_type != F_UNLCK) {
		new_fl = locks_alloc_lock();
		if (!new_fl)
			return -ENOMEM;
	}
	spin_lock(&ctx->flc_lock);
	if (request->fl_flags & FL_ACCESS)
		goto find_conflict;
	// A conversion drops the old lock first: another waiter may get in between.
	list_for_each_entry(fl, &ctx->flc_flock, fl_list) {
		if (request->fl_file != fl->fl_file)
			continue;
		// The open file already holds this very type, so there is nothing to change and error is
		// still 0.
		if (request->fl_type == fl->fl_type)
			goto out;
		found = true;
		// An open file has at most one flock lock per inode, which is why the search stops here.
		// If the new type then meets a conflict, the old lock is gone already.
		locks_delete_lock_ctx(fl, &dispose);
		break;
	}
	if (request->fl_type == F_UNLCK) {
		if ((request->fl_flags & FL_EXISTS) && !found)
			error = -ENOENT;
		goto out;
	}
find_conflict:
	list_for_each_entry(fl, &ctx->flc_flock, fl_list) {
		if (!flock_locks_conflict(request, fl))
			continue;
		error = -EAGAIN;
		if (!(request->fl_flags & FL_SLEEP))
			goto out;
		error = FILE_LOCK_DEFERRED;
		locks_insert_block(fl, request);
		goto out;
	}
	// FL_ACCESS only asks whether the lock could be had: no record was allocated for it and none
	// may be inserted.
	if (request->fl_flags & FL_ACCESS)
		goto out;
	locks_copy_lock(new_fl, request);
	locks_insert_lock_ctx(new_fl, &ctx->flc_flock);
	new_fl = nullptr;
	error = 0;
out:
	spin_unlock(&ctx->flc_lock);
	if (new_fl)
		locks_free_lock(new_fl);
	locks_dispose_list(&dispose);
	return error;
}

// A wake-up means that the blocker has gone, not that the lock was granted, so the whole request
// runs again. After a signal the request may still be queued and has to come off before the caller
// frees it.
int flock_lock_inode_wait(struct inode *inode, struct file_lock *fl)
{
	int error;

	for (;;) {
		error = flock_lock_inode(inode, fl);
		if (error != FILE_LOCK_DEFERRED)
			break;
		error = wait_event_interruptible(fl->fl_wait, !fl->fl_next);
		if (!error)
			continue;
		locks_delete_block(fl);
		break;
	}
	return error;
}

// ---- POSIX record locks ----

static int posix_lock_inode(struct inode *inode, struct file_lock *request,
			    struct file_lock *conflock)
{
	struct file_lock *fl, *tmp;
	struct file_lock *new_fl = nullptr, *new_fl2 = nullptr;
	struct file_lock *left = nullptr, *right = nullptr;
	struct file_lock_context *ctx;
	int error;
	bool added = false;
	LIST_HEAD(dispose);

	ctx = locks_get_lock_context(inode, request->fl_type);
	if (!ctx)
		return request->fl_type == F_UNLCK ? 0 : -ENOMEM;

	// An unlock of everything can neither split nor replace a lock; anything else may need up to
	// two new records, which cannot be allocated under the spin lock.
	if (!(request->fl_flags & FL_ACCESS) &&
	    (request->fl_type != F_UNLCK || request->fl_start != 0 || request->fl_end != OFFSET_MAX)) {
		// A failed allocation is no error yet, as many requests need no new record. The result is
		// checked where a record is really used, and the request then ends in -ENOLCK.
		new_fl = locks_alloc_lock();
		new_fl2 = locks_alloc_lock();
	}

	spin_lock(&ctx->flc_lock);
	if (request->fl_type != F_UNLCK) {
		list_for_each_entry(fl, &ctx->flc_posix, fl_list) {
			if (!posix_locks_conflict(request, fl))
				continue;
			if (conflock)
				locks_copy_conflock(conflock, fl);
			error = -EAGAIN;
			if (!(request->fl_flags & FL_SLEEP))
				goto out;
			error = -EDEADLK;
			// The check and the insertion share one hold of blocked_lock_lock. If it were dropped
			// between them, two owners could each find no cycle and then both go to sleep waiting
			// for the other.
			spin_lock(&blocked_lock_lock);
			if (likely(!posix_locks_deadlock(request, fl))) {
				error = FILE_LOCK_DEFERRED;
				__locks_insert_block(fl, request);
			}
			spin_unlock(&blocked_lock_lock);
			goto out;
		}
	}

	error = 0;
	if (request->fl_flags & FL_ACCESS)
		goto out;

	// Each owner's locks are kept together and in ascending order.
	list_for_each_entry(fl, &ctx->flc_posix, fl_list)
		if (posix_same_owner(request, fl))
			break;

	// Starts at the owner's first lock, or at the list head if there is none, in which case the
	// body does not run. Wherever the loop stops, fl is the place in front of which a new record
	// keeps the order.
	list_for_each_entry_safe_from(fl, tmp, &ctx->flc_posix, fl_list) {
		if (!posix_same_owner(request, fl))
			break;
		if (request->fl_type == fl->fl_type) {
			// Locks that touch merge; a start minus one never overflows, an end plus one would.
			if (fl->fl_end < request->fl_start - 1)
				continue;
			if (fl->fl_start - 1 > request->fl_end)
				break;
			// The lock in the list and the request are both grown to their union. With [0, 9] held
			// and [10, 19] asked for in the same type, both become [0, 19], and later neighbours
			// are compared with the wider range.
			if (fl->fl_start > request->fl_start)
				fl->fl_start = request->fl_start;
			else
				request->fl_start = fl->fl_start;
			if (fl->fl_end < request->fl_end)
				fl->fl_end = request->fl_end;
			else
				request->fl_end = fl->fl_end;
			// A listed lock already stands for the request, so this one is covered by it and goes.
			// Otherwise this lock takes the request's place and absorbs the ones that follow.
			if (added) {
				locks_delete_lock_ctx(fl, &dispose);
				continue;
			}
			request = fl;
			added = true;
		} else {
			if (fl->fl_end < request->fl_start)
				continue;
			if (fl->fl_start > request->fl_end)
				break;
			// An unlock has nothing to insert. Marking it as added also makes the locks wholly
			// inside its range be deleted below rather than replaced.
			if (request->fl_type == F_UNLCK)
				added = true;
			// This lock starts before the request, so a piece to the left survives. The cut itself
			// waits until no failure is possible any more.
			if (fl->fl_start < request->fl_start)
				left = fl;
			// The lock reaches past the request, so a right-hand piece survives. The owner's locks
			// are sorted and do not overlap, so no later one can touch the request. If left is the
			// same lock, the request lies inside it.
			if (fl->fl_end > request->fl_end) {
				right = fl;
				break;
			}
			if (fl->fl_start >= request->fl_start) {
				// Wholly inside the request: gone, or replaced by the request in its place.
				if (added) {
					locks_delete_lock_ctx(fl, &dispose);
					continue;
				}
				error = -ENOLCK;
				if (!new_fl)
					goto out;
				locks_copy_lock(new_fl, request);
				request = new_fl;
				new_fl = nullptr;
				// The new lock goes in before the old one is removed, so fl can still serve as the
				// insertion point.
				locks_insert_lock_ctx(request, &fl->fl_list);
				locks_delete_lock_ctx(fl, &dispose);
				added = true;
			}
		}
	}

	error = -ENOLCK;
	// The last chance to fail on a split. Neither left nor right has been changed yet, so giving
	// up here leaves the held range as it was.
	if (right && left == right && !new_fl2)
		goto out;

	error = 0;
	if (!added) {
		if (request->fl_type == F_UNLCK) {
			if (request->fl_flags & FL_EXISTS)
				error = -ENOENT;
			goto out;
		}
		if (!new_fl) {
			error = -ENOLCK;
			goto out;
		}
		locks_copy_lock(new_fl, request);
		// In front of fl, the first lock past the request, or the right-hand piece. A left piece
		// was passed earlier in the loop, so the ascending order holds.
		locks_insert_lock_ctx(new_fl, &fl->fl_list);
		// In a split the left piece must go in front of the new lock, not between it and the right
		// piece.
		fl = new_fl;
		new_fl = nullptr;
	}
	if (right) {
		if (left == right) {
			// The request splits one lock: its copy becomes the left piece.
			left = new_fl2;
			new_fl2 = nullptr;
			locks_copy_lock(left, right);
			locks_insert_lock_ctx(left, &fl->fl_list);
		}
		// Example: [0, 99] is held and [40, 59] is unlocked. The copy becomes [0, 39] and the
		// original shrinks to [60, 99]. Waiters of a shrunk lock are woken, because what they want
		// may now be free.
		right->fl_start = request->fl_end + 1;
		locks_wake_up_blocks(right);
	}
	if (left) {
		left->fl_end = request->fl_start - 1;
		locks_wake_up_blocks(left);
	}
out:
	spin_unlock(&ctx->flc_lock);
	if (new_fl)
		locks_free_lock(new_fl);
	if (new_fl2)
		locks_free_lock(new_fl2);
	// Freed only now, since the release hooks of a lock should not run under the spin lock.
	locks_dispose_list(&dispose);
	return error;
}

int posix_lock_file(struct file *filp, struct file_lock *fl, struct file_lock *conflock)
{
	return posix_lock_inode(file_inode(filp), fl, conflock);
}

int posix_lock_inode_wait(struct inode *inode, struct file_lock *fl)
{
	int error;

	for (;;) {
		error = posix_lock_inode(inode, fl, nullptr);
		if (error != FILE_LOCK_DEFERRED)
			break;
		error = wait_event_interruptible(fl->fl_wait, !fl->fl_next);
		if (!error)
			continue;
		locks_delete_block(fl);
		break;
	}
	return error;
}

// Overwrites the request with the first conflicting lock, or sets only its type to F_UNLCK if
// nothing conflicts. The caller tells the two apart by fl_type.
void posix_test_lock(struct file *filp, struct file_lock *fl)
{
	struct file_lock_context *ctx = locks_inode_context(file_inode(filp));
	struct file_lock *cfl;

	if (!ctx || list_empty_careful(&ctx->flc_posix)) {
		fl->fl_type = F_UNLCK;
		return;
	}
	spin_lock(&ctx->flc_lock);
	list_for_each_entry(cfl, &ctx->flc_posix, fl_list) {
		if (!posix_locks_conflict(fl, cfl))
			continue;
		locks_copy_conflock(fl, cfl);
		// pid_vnr gives the number as seen from the reader's pid namespace, which can differ from
		// the fl_pid that the holder stored.
		if (cfl->fl_nspid)
			fl->fl_pid = (unsigned int)pid_vnr(cfl->fl_nspid);
		spin_unlock(&ctx->flc_lock);
		return;
	}
	fl->fl_type = F_UNLCK;
	spin_unlock(&ctx->flc_lock);
}

int vfs_test_lock(struct file *filp, struct file_lock *fl)
{
	if (filp->f_op && filp->f_op->lock)
		return filp->f_op->lock(filp, F_GETLK, fl);
	posix_test_lock(filp, fl);
	return 0;
}

// A file system with its own lock hook takes over completely. It is not given conf, so a caller
// cannot rely on conf being filled in.
int vfs_lock_file(struct file *filp, unsigned int cmd, struct file_lock *fl, struct file_lock *conf)
{
	if (filp->f_op && filp->f_op->lock)
		return filp->f_op->lock(filp, (int)cmd, fl);
	return posix_lock_file(filp, fl, conf);
}

int vfs_cancel_lock(struct file *filp, struct file_lock *fl)
{
	if (filp->f_op && filp->f_op->lock)
		return filp->f_op->lock(filp, F_CANCELLK, fl);
	return 0;
}

int posix_unblock_lock(struct file_lock *waiter)
{
	int status = 0;

	spin_lock(&blocked_lock_lock);
	// A non-null fl_next means the request is still queued. -ENOENT tells the caller that it was
	// woken already or never waited, so the cancellation came too late.
	if (waiter->fl_next)
		__locks_delete_block(waiter);
	else
		status = -ENOENT;
	spin_unlock(&blocked_lock_lock);
	return status;
}

// Goes through vfs_lock_file on every round, so a file system's own hook gets the retry as well.
// It returns with the request off any blocker's list, whichever way the wait ended.
static int do_lock_file_wait(struct file *filp, unsigned int cmd, struct file_lock *fl)
{
	int error;

	for (;;) {
		error = vfs_lock_file(filp, cmd, fl, nullptr);
		if (error != FILE_LOCK_DEFERRED)
			break;
		error = wait_event_interruptible(fl->fl_wait, !fl->fl_next);
		if (!error)
			continue;
		locks_delete_block(fl);
		break;
	}
	return error;
}

// ---- the fcntl commands ----

static int flock64_to_posix_lock(struct file *filp, struct file_lock *fl, const struct flock64 *l)
{
	switch (l->l_whence) {
	case SEEK_SET:
		fl->fl_start = 0;
		break;
	case SEEK_CUR:
		fl->fl_start = filp->f_pos;
		break;
	case SEEK_END:
		fl->fl_start = i_size_read(file_inode(filp));
		break;
	default:
		return -EINVAL;
	}
	// The base is never negative for a valid position or size, so the subtraction cannot overflow,
	// whereas adding first could. A negative l_start passes this test and is caught below if the
	// sum drops under 0.
	if (l->l_start > OFFSET_MAX - fl->fl_start)
		return -EOVERFLOW;
	fl->fl_start += l->l_start;
	if (fl->fl_start < 0)
		return -EINVAL;
	// A negative length reaches back from the start, never below byte 0.
	if (l->l_len > 0) {
		if (l->l_len - 1 > OFFSET_MAX - fl->fl_start)
			return -EOVERFLOW;
		// Start 100 with length 10 gives [100, 109], length -10 gives [90, 99], and length 0 runs
		// from 100 to OFFSET_MAX, which also covers bytes appended later.
		fl->fl_end = fl->fl_start + l->l_len - 1;
	} else if (l->l_len < 0) {
		if (fl->fl_start + l->l_len < 0)
			return -EINVAL;
		fl->fl_end = fl->fl_start - 1;
		fl->fl_start += l->l_len;
	} else {
		fl->fl_end = OFFSET_MAX;
	}
	fl->fl_owner = current->files;
	fl->fl_pid = (unsigned int)current->tgid;
	fl->fl_file = filp;
	fl->fl_flags = FL_POSIX;
	fl->fl_ops = nullptr;
	fl->fl_lmops = nullptr;
	switch (l->l_type) {
	case F_RDLCK:
	case F_WRLCK:
	case F_UNLCK:
		fl->fl_type = (unsigned char)l->l_type;
		return 0;
	}
	return -EINVAL;
}

static void posix_lock_to_flock64(struct flock64 *l, const struct file_lock *fl)
{
	// An open-file-description lock belongs to no single process, so -1 is reported instead of a
	// pid.
	l->l_pid = IS_OFDLCK(fl) ? -1 : (int)fl->fl_pid;
	l->l_start = fl->fl_start;
	// The inverse of the conversion above: an end of OFFSET_MAX goes back to length 0, and [90,
	// 99] gives length 10.
	l->l_len = fl->fl_end == OFFSET_MAX ? 0 : fl->fl_end - fl->fl_start + 1;
	l->l_whence = SEEK_SET;
	l->l_type = fl->fl_type;
}

// The 32-bit record cannot describe a lock beyond 2 GiB.
static int posix_lock_to_flock(struct flock *l, const struct file_lock *fl)
{
	if (fl->fl_start > 0x7fffffffLL)
		return -EOVERFLOW;
	if (fl->fl_end != OFFSET_MAX && fl->fl_end > 0x7fffffffLL)
		return -EOVERFLOW;
	l->l_pid = IS_OFDLCK(fl) ? -1 : (int)fl->fl_pid;
	l->l_start = (long)fl->fl_start;
	l->l_len = fl->fl_end == OFFSET_MAX ? 0 : (long)(fl->fl_end - fl->fl_start + 1);
	l->l_whence = SEEK_SET;
	l->l_type = fl->fl_type;
	return 0;
}

static int do_getlk(struct file *filp, unsigned int cmd, struct flock64 *l)
{
	struct file_lock file_lock;
	int error;

	// F_UNLCK is refused because the question is which lock would block this one, and an unlock is
	// not blocked by any.
	if (l->l_type != F_RDLCK && l->l_type != F_WRLCK)
		return -EINVAL;
	locks_init_lock(&file_lock);
	error = flock64_to_posix_lock(filp, &file_lock, l);
	if (error)
		return error;
	if (cmd == F_OFD_GETLK) {
		// The open-file-description commands insist on a zero l_pid from the caller; do_setlk
		// applies the same rule.
		if (l->l_pid != 0)
			return -EINVAL;
		file_lock.fl_flags |= FL_OFDLCK;
		file_lock.fl_owner = filp;
	}
	error = vfs_test_lock(filp, &file_lock);
	if (error)
		goto out;
	l->l_type = file_lock.fl_type;
	if (file_lock.fl_type != F_UNLCK)
		posix_lock_to_flock64(l, &file_lock);
out:
	// The answer may hold an owner reference taken by locks_copy_conflock. The record is on the
	// stack, so only the reference is released.
	locks_release_private(&file_lock);
	return error;
}

int fcntl_getlk(struct file *filp, unsigned int cmd, struct flock __user *ul)
{
	struct flock l;
	struct flock64 ll;
	int error;

	if (copy_from_user(&l, ul, sizeof(l)))
		return -EFAULT;
	ll = { .l_type = l.l_type, .l_whence = l.l_whence, .l_start = l.l_start,
	       .l_len = l.l_len, .l_pid = l.l_pid };
	error = do_getlk(filp, cmd, &ll);
	if (error)
		return error;
	// When nothing conflicts only the type changes, and the caller gets the rest of its record
	// back as it was passed in.
	l.l_type = ll.l_type;
	if (ll.l_type != F_UNLCK) {
		struct file_lock fl;

		// Re-check the answer's range against the narrow record.
		fl.fl_start = ll.l_start;
		fl.fl_end = ll.l_len ? ll.l_start + ll.l_len - 1 : OFFSET_MAX;
		fl.fl_flags = 0;
		fl.fl_pid = (unsigned int)ll.l_pid;
		fl.fl_type = (unsigned char)ll.l_type;
		error = posix_lock_to_flock(&l, &fl);
		if (error)
			return error;
		l.l_pid = ll.l_pid;
	}
	if (copy_to_user(ul, &l, sizeof(l)))
		return -EFAULT;
	return 0;
}

int fcntl_getlk64(struct file *filp, unsigned int cmd, struct flock64 __user *ul)
{
	struct flock64 l;
	int error;

	if (copy_from_user(&l, ul, sizeof(l)))
		return -EFAULT;
	error = do_getlk(filp, cmd == F_GETLK64 ? F_GETLK : cmd, &l);
	if (error)
		return error;
	if (copy_to_user(ul, &l, sizeof(l)))
		return -EFAULT;
	return 0;
}

// A read lock needs a file open for reading and a write lock one open for writing. An unlock needs
// neither.
static int check_fmode_for_setlk(struct file_lock *fl)
{
	switch (fl->fl_type) {
	case F_RDLCK:
		if (!(fl->fl_file->f_mode & FM_READ))
			return -EBADF;
		break;
	case F_WRLCK:
		if (!(fl->fl_file->f_mode & FM_WRITE))
			return -EBADF;
		break;
	}
	return 0;
}

// No reference is taken, so the result is good for comparing pointers and must not be
// dereferenced.
static struct file *fcheck_locked(unsigned int fd)
{
	struct files_struct *files = current->files;
	struct file *f = nullptr;

	spin_lock(&files->file_lock);
	if (fd < files->fdt->max_fds)
		f = files->fdt->fd[fd];
	spin_unlock(&files->file_lock);
	return f;
}

static int do_setlk(unsigned int fd, struct file *filp, unsigned int cmd, struct flock64 *l)
{
	struct file_lock *file_lock = locks_alloc_lock();
	struct inode *inode = file_inode(filp);
	int error;

	if (!file_lock)
		return -ENOLCK;
	// A shared writable mapping changes the file behind any mandatory lock's back.
	if (mandatory_lock(inode) && mapping_writably_mapped(filp->f_mapping)) {
		error = -EAGAIN;
		goto out;
	}
	error = flock64_to_posix_lock(filp, file_lock, l);
	if (error)
		goto out;
	error = check_fmode_for_setlk(file_lock);
	if (error)
		goto out;
	switch (cmd) {
	// These commands change the owner from the descriptor table to the open file and are then
	// turned into the classic ones, so the layers below have to handle just F_SETLK and F_SETLKW.
	// F_SETLK itself needs no case: without FL_SLEEP a conflict gives -EAGAIN.
	case F_OFD_SETLK:
	case F_OFD_SETLKW:
		error = -EINVAL;
		if (l->l_pid != 0)
			goto out;
		file_lock->fl_flags |= FL_OFDLCK;
		file_lock->fl_owner = filp;
		if (cmd == F_OFD_SETLK) {
			cmd = F_SETLK;
			break;
		}
		cmd = F_SETLKW;
		file_lock->fl_flags |= FL_SLEEP;
		break;
	case F_SETLKW:
		file_lock->fl_flags |= FL_SLEEP;
		break;
	}
	error = do_lock_file_wait(filp, cmd, file_lock);

	// A close of the descriptor that raced with this call has already dropped the owner's locks
	// on this file: the one just taken must not outlive it. The caller learns that the lock is
	// not held.
	if (!error && file_lock->fl_type != F_UNLCK && fcheck_locked(fd) != filp) {
		file_lock->fl_type = F_UNLCK;
		error = do_lock_file_wait(filp, cmd, file_lock);
		WARN_ON_ONCE(error);
		error = -EBADF;
	}
out:
	// The request is freed on success too, because the context's list holds a record of its own,
	// made by locks_copy_lock.
	locks_free_lock(file_lock);
	return error;
}

int fcntl_setlk(unsigned int fd, struct file *filp, unsigned int cmd, struct flock __user *ul)
{
	struct flock l;
	struct flock64 ll;

	if (copy_from_user(&l, ul, sizeof(l)))
		return -EFAULT;
	ll = { .l_type = l.l_type, .l_whence = l.l_whence, .l_start = l.l_start,
	       .l_len = l.l_len, .l_pid = l.l_pid };
	return do_setlk(fd, filp, cmd, &ll);
}

int fcntl_setlk64(unsigned int fd, struct file *filp, unsigned int cmd, struct flock64 __user *ul)
{
	struct flock64 l;

	if (copy_from_user(&l, ul, sizeof(l)))
		return -EFAULT;
	if (cmd == F_SETLK64)
		cmd = F_SETLK;
	else if (cmd == F_SETLKW64)
		cmd = F_SETLKW;
	return do_setlk(fd, filp, cmd, &l);
}

// ---- flock(2) ----

static struct file_lock *flock_make_lock(struct file *filp, unsigned int cmd)
{
	struct file_lock *fl;
	int type;

	// Expects the command without LOCK_NB, which the system call strips first; left in, it would
	// make the plain commands fail with -EINVAL. A LOCK_MAND request keeps its read and write bits
	// as its type.
	if (cmd & LOCK_MAND)
		type = (int)(cmd & (LOCK_MAND | LOCK_RW));
	else if (cmd == LOCK_SH)
		type = F_RDLCK;
	else if (cmd == LOCK_EX)
		type = F_WRLCK;
	else if (cmd == LOCK_UN)
		type = F_UNLCK;
	else
		return (struct file_lock *)ERR_PTR(-EINVAL);
	fl = locks_alloc_lock();
	if (!fl)
		return (struct file_lock *)ERR_PTR(-ENOMEM);
	fl->fl_file = filp;
	fl->fl_owner = filp;
	fl->fl_pid = (unsigned int)current->tgid;
	fl->fl_flags = FL_FLOCK;
	fl->fl_type = (unsigned char)type;
	// The start is 0 from the zeroed allocation, so the lock covers the whole file, as flock locks
	// have no ranges.
	fl->fl_end = OFFSET_MAX;
	return fl;
}

SYSCALL_DEFINE2(flock, unsigned int, fd, unsigned int, cmd)
{
	struct fd f = fdget(fd);
	struct file_lock *lock;
	bool can_sleep, unlock;
	int error;

	if (!f.file)
		return -EBADF;
	can_sleep = !(cmd & LOCK_NB);
	cmd &= ~LOCK_NB;
	unlock = cmd == LOCK_UN;
	error = -EBADF;
	// An unlock or a LOCK_MAND request is let through on a file opened for neither reading nor
	// writing; the other requests need one of the two modes.
	if (!unlock && !(cmd & LOCK_MAND) && !(f.file->f_mode & (FM_READ | FM_WRITE)))
		goto out;
	lock = flock_make_lock(f.file, cmd);
	if (IS_ERR(lock)) {
		error = (int)PTR_ERR(lock);
		goto out;
	}
	if (can_sleep)
		lock->fl_flags |= FL_SLEEP;
	if (f.file->f_op->flock)
		error = f.file->f_op->flock(f.file, can_sleep ? F_SETLKW : F_SETLK, lock);
	else
		error = flock_lock_inode_wait(file_inode(f.file), lock);
	locks_free_lock(lock);
out:
	fdput(f);
	return error;
}

// ---- close ----

static noinline void locks_remove_posix_held(struct file *filp, fl_owner_t owner)
{
	struct file_lock lock;

	locks_init_lock(&lock);
	lock.fl_type = F_UNLCK;
	lock.fl_flags = FL_POSIX | FL_CLOSE;
	// An unlock of the full range needs no new records in posix_lock_inode, so dropping the locks
	// at close cannot fail for lack of memory.
	lock.fl_start = 0;
	lock.fl_end = OFFSET_MAX;
	lock.fl_owner = owner;
	lock.fl_pid = (unsigned int)current->tgid;
	lock.fl_file = filp;
	vfs_lock_file(filp, F_SETLK, &lock, nullptr);
	if (lock.fl_ops && lock.fl_ops->fl_release_private)
		lock.fl_ops->fl_release_private(&lock);
}

// Every close comes here, and nearly every file closed has no POSIX locks: that test runs
// before the frame and the stack-protector check of the unlock request.
void locks_remove_posix(struct file *filp, fl_owner_t owner)
{
	struct file_lock_context *ctx = locks_inode_context(file_inode(filp));

	if (ctx && !list_empty(&ctx->flc_posix))
		locks_remove_posix_held(filp, owner);
}

static void locks_remove_flock(struct file *filp, struct file_lock_context *ctx)
{
	struct file_lock fl;

	// Looked at without flc_lock to keep closing cheap. If other open files hold flock locks here,
	// the unlock below runs and finds nothing of this file's.
	if (list_empty(&ctx->flc_flock))
		return;
	locks_init_lock(&fl);
	fl.fl_type = F_UNLCK;
	fl.fl_flags = FL_FLOCK;
	fl.fl_end = OFFSET_MAX;
	fl.fl_owner = filp;
	fl.fl_file = filp;
	fl.fl_pid = (unsigned int)current->tgid;
	if (filp->f_op->flock)
		filp->f_op->flock(filp, F_SETLKW, &fl);
	else
		flock_lock_inode(file_inode(filp), &fl);
	if (fl.fl_ops && fl.fl_ops->fl_release_private)
		fl.fl_ops->fl_release_private(&fl);
}

static void locks_remove_lease(struct file *filp, struct file_lock_context *ctx)
{
	struct file_lock *fl, *tmp;
	LIST_HEAD(dispose);

	if (list_empty(&ctx->flc_lease))
		return;
	spin_lock(&ctx->flc_lock);
	// The safe form of the loop is needed because lease_modify with F_UNLCK moves the entry to the
	// dispose list through the same link.
	list_for_each_entry_safe(fl, tmp, &ctx->flc_lease, fl_list)
		if (filp == fl->fl_file)
			lease_modify(fl, F_UNLCK, &dispose);
	spin_unlock(&ctx->flc_lock);
	locks_dispose_list(&dispose);
}

void locks_remove_file(struct file *filp)
{
	struct file_lock_context *ctx = locks_inode_context(file_inode(filp));

	if (!ctx)
		return;
	// With the open file itself as owner this drops its open-file-description locks. Classic locks
	// belong to a descriptor table and need a call with that table as the owner.
	locks_remove_posix(filp, filp);
	locks_remove_flock(filp, ctx);
	locks_remove_lease(filp, ctx);
}

// ---- mandatory locking ----

int locks_mandatory_locked(struct file *filp)
{
	struct file_lock_context *ctx = locks_inode_context(file_inode(filp));
	fl_owner_t owner = current->files;
	struct file_lock *fl;
	int ret = 0;

	if (!ctx || list_empty_careful(&ctx->flc_posix))
		return 0;
	spin_lock(&ctx->flc_lock);
	list_for_each_entry(fl, &ctx->flc_posix, fl_list) {
		if (fl->fl_owner != owner && fl->fl_owner != filp) {
			ret = -EAGAIN;
			break;
		}
	}
	spin_unlock(&ctx->flc_lock);
	return ret;
}

// The range is inclusive and in 64 bits: a truncate may cover more than a size_t can count.
static int mandatory_range(int read_write, struct inode *inode, struct file *filp, loff_t start,
			   loff_t end)
{
	struct file_lock fl;
	bool sleep = !filp || !(filp->f_flags & O_NONBLOCK);
	int error;

	locks_init_lock(&fl);
	fl.fl_pid = (unsigned int)current->tgid;
	fl.fl_file = filp;
	// FL_ACCESS makes posix_lock_inode test for a conflict without inserting anything, so the
	// request can live on the stack.
	fl.fl_flags = FL_POSIX | FL_ACCESS;
	fl.fl_type = read_write == FLOCK_VERIFY_WRITE ? F_WRLCK : F_RDLCK;
	fl.fl_start = start;
	fl.fl_end = end;

	// The caller's own OFD locks on this file do not stand in its way.
	if (filp) {
		fl.fl_owner = filp;
		// This first try cannot sleep, as FL_SLEEP is not set yet. If it fails, the second round
		// asks again as the descriptor table, whose classic locks are then the ones that do not
		// conflict.
		error = posix_lock_inode(inode, &fl, nullptr);
		if (!error)
			return 0;
	}
	fl.fl_owner = current->files;
	if (sleep)
		fl.fl_flags |= FL_SLEEP;
	for (;;) {
		error = posix_lock_inode(inode, &fl, nullptr);
		if (error != FILE_LOCK_DEFERRED)
			break;
		error = wait_event_interruptible(fl.fl_wait, !fl.fl_next);
		if (!error) {
			// The mode may have changed while we slept.
			if (__mandatory_lock(inode))
				continue;
		}
		// Also reached after a normal wake-up when the file is no longer under mandatory locking;
		// error is then 0 and the access goes ahead. The request is a stack object, so it must be
		// off the blocker's list before the return.
		locks_delete_block(&fl);
		break;
	}
	return error;
}

int locks_mandatory_area(int read_write, struct inode *inode, struct file *filp, loff_t offset,
			 size_t count)
{
	if (!count)
		return 0;
	// Example: 50 bytes at offset 100 check the inclusive range [100, 149]. A count of zero was
	// sent away above because it would put the end before the start.
	return mandatory_range(read_write, inode, filp, offset, offset + (loff_t)count - 1);
}

// Tests for a write lock over the bytes that appear or vanish. Going from 100 to 40 checks [40,
// 99], and so does going from 40 to 100. An unchanged size touches nothing.
int locks_verify_truncate(struct inode *inode, struct file *filp, loff_t size)
{
	loff_t old = i_size_read(inode);

	if (!inode->i_flctx || !mandatory_lock(inode) || size == old)
		return 0;
	// Both shrinking and growing change the bytes between the two sizes.
	if (size < old)
		return mandatory_range(FLOCK_VERIFY_WRITE, inode, filp, size, old - 1);
	return mandatory_range(FLOCK_VERIFY_WRITE, inode, filp, old, size - 1);
}

// ---- /proc/locks and fdinfo ----

static void lock_get_status(struct seq_file *f, struct file_lock *fl, loff_t id, const char *pfx)
{
	struct inode *inode = fl->fl_file ? file_inode(fl->fl_file) : nullptr;
	// Waiting requests have no fl_nspid, since that is set on insertion as a held lock, so they
	// show the plain number stored when the request was made.
	pid_t pid = fl->fl_nspid ? pid_vnr(fl->fl_nspid) : (pid_t)fl->fl_pid;

	seq_printf(f, "%lld:%s ", (long long)id, pfx);
	if (IS_POSIX(fl)) {
		if (fl->fl_flags & FL_ACCESS)
			seq_puts(f, "ACCESS");
		else if (IS_OFDLCK(fl))
			seq_puts(f, "OFDLCK");
		else
			seq_puts(f, "POSIX ");
		seq_printf(f, " %s ", !inode ? "*NOINODE*"
				       : mandatory_lock(inode) ? "MANDATORY" : "ADVISORY ");
	} else if (IS_FLOCK(fl)) {
		if (fl->fl_type & LOCK_MAND)
			seq_puts(f, "FLOCK  MSNFS     ");
		else
			seq_puts(f, "FLOCK  ADVISORY  ");
	} else if (IS_LEASE(fl)) {
		seq_puts(f, (fl->fl_flags & FL_DELEG) ? "DELEG  " : "LEASE  ");
		if (fl->fl_flags & (FL_UNLOCK_PENDING | FL_DOWNGRADE_PENDING))
			seq_puts(f, "BREAKING  ");
		else if (fl->fl_file)
			seq_puts(f, "ACTIVE    ");
		else
			seq_puts(f, "BREAKER   ");
	} else {
		seq_puts(f, "UNKNOWN UNKNOWN  ");
	}
	if (fl->fl_type & LOCK_MAND) {
		seq_printf(f, "%s ", (fl->fl_type & LOCK_READ)
				     ? (fl->fl_type & LOCK_WRITE) ? "RW   " : "READ "
				     : (fl->fl_type & LOCK_WRITE) ? "WRITE" : "NONE ");
	} else if (IS_LEASE(fl) && (fl->fl_flags & (FL_UNLOCK_PENDING | FL_DOWNGRADE_PENDING))) {
		seq_printf(f, "%s ", fl->fl_type == F_UNLCK ? "UNLCK" : "READ ");
	} else {
		seq_printf(f, "%s ", fl->fl_type == F_WRLCK ? "WRITE" : "READ ");
	}
	if (inode) {
		dev_t dev = inode->i_sb->s_dev;

		seq_printf(f, "%d %02x:%02x:%ld ", pid, (unsigned)(dev >> 20),
			   (unsigned)(dev & 0xFFFFF), (long)inode->i_ino);
	} else {
		seq_printf(f, "%d <none>:0 ", pid);
	}
	if (IS_POSIX(fl)) {
		if (fl->fl_end == OFFSET_MAX)
			seq_printf(f, "%lld EOF\n", (long long)fl->fl_start);
		else
			seq_printf(f, "%lld %lld\n", (long long)fl->fl_start, (long long)fl->fl_end);
	} else {
		seq_puts(f, "0 EOF\n");
	}
}

// The state of one open of /proc/locks: the CPU whose list is being walked and the number printed
// in front of each lock, which counts from 1 while the file position counts from 0.
struct locks_iterator {
	int li_cpu;
	loff_t li_pos;
};

static int locks_show(struct seq_file *f, void *v)
{
	struct locks_iterator *iter = (struct locks_iterator *)f->private_;
	struct file_lock *fl = hlist_entry((struct hlist_node *)v, struct file_lock, fl_link);
	struct file_lock *bfl;

	lock_get_status(f, fl, iter->li_pos, "");
	// Waiters get the number of the lock they wait for, which ties the lines together. The walk
	// depends on blocked_lock_lock, held since locks_start.
	list_for_each_entry(bfl, &fl->fl_block, fl_block)
		lock_get_status(f, bfl, iter->li_pos, " ->");
	return 0;
}

// Takes locks that stay held across all show calls until locks_stop. The order is the lglock first
// and blocked_lock_lock second, so code that holds blocked_lock_lock must not take the lglock.
static void *locks_start(struct seq_file *f, loff_t *pos)
{
	struct locks_iterator *iter = (struct locks_iterator *)f->private_;

	iter->li_pos = *pos + 1;
	// A task preempted with every CPU's word held would stall the local lockers for good.
	preempt_disable();
	lg_global_lock(&file_lock_lglock);
	spin_lock(&blocked_lock_lock);
	return seq_hlist_start_percpu(&file_lock_list, &iter->li_cpu, *pos);
}

static void *locks_next(struct seq_file *f, void *v, loff_t *pos)
{
	struct locks_iterator *iter = (struct locks_iterator *)f->private_;

	++iter->li_pos;
	return seq_hlist_next_percpu(v, &file_lock_list, &iter->li_cpu, pos);
}

static void locks_stop(struct seq_file *, void *)
{
	spin_unlock(&blocked_lock_lock);
	lg_global_unlock(&file_lock_lglock);
	preempt_enable();
}

static const struct seq_operations locks_seq_operations = {
	.start = locks_start,
	.stop = locks_stop,
	.next = locks_next,
	.show = locks_show,
};

static int locks_open(struct inode *, struct file *filp)
{
	return seq_open_private(filp, &locks_seq_operations, sizeof(struct locks_iterator));
}

static const struct file_operations proc_locks_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = locks_open,
	.release = seq_release_private,
};

static void show_fd_locks_list(struct seq_file *f, struct file *filp, struct list_head *head,
			       struct files_struct *files, loff_t *id)
{
	struct file_lock *fl;

	list_for_each_entry(fl, head, fl_list) {
		// The context belongs to the inode, so it also lists locks taken through other open files
		// and by other descriptor tables; both tests are needed to show just those of this
		// descriptor.
		if (filp != fl->fl_file)
			continue;
		if (fl->fl_owner != files && fl->fl_owner != filp)
			continue;
		(*id)++;
		seq_puts(f, "lock:\t");
		lock_get_status(f, fl, *id, "");
	}
}

void show_fd_locks(struct seq_file *f, struct file *filp, struct files_struct *files)
{
	struct file_lock_context *ctx = locks_inode_context(file_inode(filp));
	loff_t id = 0;

	if (!ctx)
		return;
	spin_lock(&ctx->flc_lock);
	show_fd_locks_list(f, filp, &ctx->flc_flock, files, &id);
	show_fd_locks_list(f, filp, &ctx->flc_posix, files, &id);
	show_fd_locks_list(f, filp, &ctx->flc_lease, files, &id);
	spin_unlock(&ctx->flc_lock);
}

// ---- start-up ----

static int __init proc_locks_init(void)
{
	proc_create("locks", 0, nullptr, &proc_locks_operations);
	return 0;
}
fs_initcall(proc_locks_init);

// Runs as a core initcall, ahead of the fs initcall that creates /proc/locks, so the list heads
// are ready before anyone can read them.
static int __init filelock_init(void)
{
	int cpu;

	for_each_possible_cpu(cpu)
		INIT_HLIST_HEAD(per_cpu_ptr(&file_lock_list, cpu));
	return 0;
}
core_initcall(filelock_init);

// ---- leases ----

static bool lease_breaking(const struct file_lock *fl)
{
	return fl->fl_flags & (FL_UNLOCK_PENDING | FL_DOWNGRADE_PENDING);
}

static bool past_time(unsigned long then)
{
	// A deadline of 0 means that none is set. time_after compares correctly even when the tick
	// counter has wrapped.
	return then && time_after(jiffies, then);
}

// Sets a lease to a new type and wakes the openers waiting for it. With F_UNLCK the lease leaves
// the context and goes to dispose, or is freed at once if dispose is null. Called under flc_lock.
int lease_modify(struct file_lock *fl, int arg, struct list_head *dispose)
{
	if ((unsigned int)arg > F_UNLCK)
		return -EINVAL;
	fl->fl_type = (unsigned char)arg;
	if (arg == F_UNLCK)
		fl->fl_flags &= ~(FL_UNLOCK_PENDING | FL_DOWNGRADE_PENDING);
	else if (arg == F_RDLCK)
		fl->fl_flags &= ~FL_DOWNGRADE_PENDING;
	locks_wake_up_blocks(fl);
	if (arg == F_UNLCK) {
		struct file *filp = fl->fl_file;

		// The holder no longer wants to be told: no owner, no signal.
		__f_setown(filp, NULL, PIDTYPE_PID, 1);
		filp->f_owner.signum = 0;
		fasync_helper(0, filp, 0, &fl->fl_fasync);
		if (fl->fl_fasync) {
			printk(KERN_ERR "locks_delete_lock: fasync == %p\n", fl->fl_fasync);
			fl->fl_fasync = nullptr;
		}
		locks_delete_lock_ctx(fl, dispose);
	}
	return 0;
}

// Carries out overdue breaks in the holder's place: a passed downgrade time makes the lease a read
// lease, a passed break time removes it. Needs flc_lock and a context. Removed entries stay
// readable until the caller empties the dispose list.
static void time_out_leases(struct inode *inode, struct list_head *dispose)
{
	struct file_lock_context *ctx = locks_inode_context(inode);
	struct file_lock *fl, *tmp;

	list_for_each_entry_safe(fl, tmp, &ctx->flc_lease, fl_list) {
		if (past_time(fl->fl_downgrade_time))
			lease_modify(fl, F_RDLCK, dispose);
		if (past_time(fl->fl_break_time))
			lease_modify(fl, F_UNLCK, dispose);
	}
}

static bool lease_break_callback(struct file_lock *fl)
{
	kill_fasync(&fl->fl_fasync, SIGIO, POLL_MSG);
	// False keeps the lease on the list: the holder has only been signalled, and the lease goes
	// when the holder gives it up or its time runs out. True would make __break_lease remove it at
	// once.
	return false;
}

static void lease_setup(struct file_lock *fl, void **priv)
{
	int fd = (int)(long)*priv;

	// The descriptor's notification entry is the signal path of the break, and the taker is
	// who gets the signal unless the file already names someone.
	if (fasync_helper(fd, fl->fl_file, 1, &fl->fl_fasync) >= 0)
		*priv = nullptr;
	__f_setown(fl->fl_file, task_pid(current), PIDTYPE_PID, 0);
}

static const struct lock_manager_operations lease_manager_ops = {
	.lm_break = lease_break_callback,
	.lm_change = lease_modify,
	.lm_setup = lease_setup,
};

static struct file_lock *lease_alloc(struct file *filp, int type)
{
	struct file_lock *fl = locks_alloc_lock();

	if (!fl)
		return (struct file_lock *)ERR_PTR(-ENOMEM);
	if ((unsigned int)type > F_UNLCK) {
		locks_free_lock(fl);
		return (struct file_lock *)ERR_PTR(-EINVAL);
	}
	fl->fl_owner = filp;
	fl->fl_pid = (unsigned int)current->tgid;
	fl->fl_file = filp;
	fl->fl_flags = FL_LEASE;
	fl->fl_type = (unsigned char)type;
	fl->fl_start = 0;
	fl->fl_end = OFFSET_MAX;
	fl->fl_lmops = &lease_manager_ops;
	return fl;
}

static bool leases_conflict(const struct file_lock *lease, const struct file_lock *breaker)
{
	// Layouts meet only layouts, and breaking delegations leaves plain leases alone. What is left
	// follows the usual rule that two readers agree and a writer conflicts with everything.
	if ((breaker->fl_flags & FL_LAYOUT) != (lease->fl_flags & FL_LAYOUT))
		return false;
	if ((breaker->fl_flags & FL_DELEG) && (lease->fl_flags & FL_LEASE))
		return false;
	return locks_conflict(breaker, lease);
}

static bool any_leases_conflict(struct inode *inode, const struct file_lock *breaker)
{
	struct file_lock_context *ctx = locks_inode_context(inode);
	struct file_lock *fl;

	list_for_each_entry(fl, &ctx->flc_lease, fl_list)
		if (leases_conflict(fl, breaker))
			return true;
	return false;
}

// Interruptible wait for a condition with a time limit: the time left, 0 when it ran out, or
// -ERESTARTSYS.
#define lease_wait_event(wq, condition, timeout)                                           \
	({                                                                                 \
		long __ret = timeout;                                                      \
		if (!___wait_cond_timeout(condition))                                      \
			__ret = ___wait_event(wq, ___wait_cond_timeout(condition),         \
					      TASK_INTERRUPTIBLE, 0, timeout,              \
					      __ret = schedule_timeout(__ret));            \
		__ret;                                                                     \
	})

// Runs when a file is about to be opened or changed. It marks each conflicting lease, signals its
// holder, and then sleeps until no conflict is left, unless O_NONBLOCK is set. The allocated
// record stands for the opener, both in the conflict tests and on the blocker's waiting list.
int __break_lease(struct inode *inode, unsigned int mode, unsigned int type)
{
	struct file_lock_context *ctx;
	struct file_lock *new_fl, *fl, *tmp;
	unsigned long break_time;
	bool want_write = (mode & O_ACCMODE) != O_RDONLY;
	int error = 0;
	LIST_HEAD(dispose);

	new_fl = lease_alloc(nullptr, want_write ? F_WRLCK : F_RDLCK);
	if (IS_ERR(new_fl))
		return (int)PTR_ERR(new_fl);
	new_fl->fl_flags = type;

	ctx = locks_inode_context(inode);
	if (!ctx) {
		WARN_ON_ONCE(1);
		goto free_lock;
	}
	spin_lock(&ctx->flc_lock);
	// Overdue leases go first, so that the opener does not start a new wait for a holder whose
	// time has already passed.
	time_out_leases(inode, &dispose);
	if (!any_leases_conflict(inode, new_fl))
		goto out;

	break_time = 0;
	if (lease_break_time > 0) {
		// A setting too large for the tick counter waits as long as it can, never wraps.
		unsigned long secs = (unsigned long)lease_break_time;

		if (secs > MAX_JIFFY_OFFSET / HZ)
			secs = MAX_JIFFY_OFFSET / HZ;
		// With HZ at 100 and the default of 45 seconds, the deadline lies 4500 ticks ahead.
		break_time = jiffies + secs * HZ;
		if (break_time == 0)
			break_time++; // 0 means no break time
	}
	list_for_each_entry_safe(fl, tmp, &ctx->flc_lease, fl_list) {
		if (!leases_conflict(fl, new_fl))
			continue;
		if (want_write) {
			// A break already under way keeps its first deadline and the holder is not signalled
			// again, so a stream of openers cannot put the end off.
			if (fl->fl_flags & FL_UNLOCK_PENDING)
				continue;
			fl->fl_flags |= FL_UNLOCK_PENDING;
			fl->fl_break_time = break_time;
		} else {
			// For a reader either pending flag will do, because a lease on its way to being
			// removed or downgraded will no longer conflict.
			if (lease_breaking(fl))
				continue;
			fl->fl_flags |= FL_DOWNGRADE_PENDING;
			fl->fl_downgrade_time = break_time;
		}
		if (fl->fl_lmops->lm_break(fl))
			locks_delete_lock_ctx(fl, &dispose);
	}
	if (list_empty(&ctx->flc_lease))
		goto out;
	if (mode & O_NONBLOCK) {
		error = -EWOULDBLOCK;
		goto out;
	}
restart:
	// Reached with flc_lock held and a list that is not empty: the first time through the check
	// above, later because any_leases_conflict has just found an entry.
	fl = list_first_entry(&ctx->flc_lease, struct file_lock, fl_list);
	break_time = fl->fl_break_time;
	if (break_time) {
		if (time_after(break_time, jiffies))
			break_time -= jiffies;
		else
			break_time = 1;
	}
	if (break_time == 0)
		break_time = 1;
	locks_insert_block(fl, new_fl);
	spin_unlock(&ctx->flc_lock);
	// Both the freeing and the sleep have to happen without the spin lock. The dispose list is
	// empty again afterwards and is used anew after the wait.
	locks_dispose_list(&dispose);
	{
		long left = lease_wait_event(new_fl->fl_wait, !new_fl->fl_next, (long)break_time);

		spin_lock(&ctx->flc_lock);
		// Needed after a timeout or a signal, when the record is still queued, and harmless after
		// a wake-up. Going back to restart would otherwise hit the BUG_ON in __locks_insert_block.
		locks_delete_block(new_fl);
		if (left < 0) {
			error = (int)left;
		} else {
			if (left == 0)
				time_out_leases(inode, &dispose);
			if (any_leases_conflict(inode, new_fl))
				goto restart;
			error = 0;
		}
	}
out:
	spin_unlock(&ctx->flc_lock);
	locks_dispose_list(&dispose);
free_lock:
	locks_free_lock(new_fl);
	return error;
}

void lease_get_mtime(struct inode *inode, struct timespec *time)
{
	struct file_lock_context *ctx = locks_inode_context(inode);
	bool has_write_lease = false;

	if (ctx && !list_empty_careful(&ctx->flc_lease)) {
		spin_lock(&ctx->flc_lock);
		if (!list_empty(&ctx->flc_lease)) {
			struct file_lock *fl =
				list_first_entry(&ctx->flc_lease, struct file_lock, fl_list);

			// The holder of a write lease may have changes it has not written back, so the current
			// time is reported in place of the stored one. A write lease is the sole lease when
			// granted, so the first entry suffices.
			has_write_lease = fl->fl_type == F_WRLCK;
		}
		spin_unlock(&ctx->flc_lock);
	}
	*time = has_write_lease ? current_fs_time(inode->i_sb) : inode->i_mtime;
}

int fcntl_getlease(struct file *filp)
{
	struct inode *inode = file_inode(filp);
	struct file_lock_context *ctx = locks_inode_context(inode);
	struct file_lock *fl;
	int type = F_UNLCK;
	LIST_HEAD(dispose);

	if (ctx && !list_empty_careful(&ctx->flc_lease)) {
		spin_lock(&ctx->flc_lock);
		time_out_leases(inode, &dispose);
		list_for_each_entry(fl, &ctx->flc_lease, fl_list) {
			if (fl->fl_file != filp)
				continue;
			// Reports what the holder is expected to come down to, not what it still has: a write
			// lease being broken for a reader is shown as F_RDLCK.
			if (fl->fl_flags & FL_UNLOCK_PENDING)
				type = F_UNLCK;
			else if (fl->fl_flags & FL_DOWNGRADE_PENDING)
				type = F_RDLCK;
			else
				type = fl->fl_type;
			break;
		}
		spin_unlock(&ctx->flc_lock);
		locks_dispose_list(&dispose);
	}
	return type;
}

// Memory-only file systems keep one reference on every named entry for themselves.
static unsigned int fs_dentry_pins(const struct dentry *dentry)
{
	struct file_system_type *type = dentry->d_sb->s_type;

	if (d_unhashed(dentry))
		return 0;
	return (type->kill_sb == kill_litter_super || !strcmp(type->name, "ramfs")) ? 1 : 0;
}

static int check_conflicting_open(struct dentry *dentry, long arg, unsigned int flags)
{
	struct inode *inode = dentry->d_inode;

	if (flags & FL_LAYOUT)
		return 0;
	// A read lease promises that nobody is writing, so it is refused while the file is open for
	// writing anywhere.
	if (arg == F_RDLCK && atomic_read(&inode->i_writecount) > 0)
		return -EAGAIN;
	// A write lease needs the caller to be the sole user. The dentry may have one reference for
	// this open plus a pinned one if the file system keeps it, and the inode just one, or another
	// opener or name is in use.
	if (arg == F_WRLCK && (d_count(dentry) > 1 + fs_dentry_pins(dentry) ||
			       atomic_read(&inode->i_count) > 1))
		return -EAGAIN;
	return 0;
}

// Grants a new lease or changes the one this open file already has. On success with a new lease
// the list owns the record and *flp is cleared; in every other case it still belongs to the
// caller, who must free it.
static int generic_add_lease(struct file *filp, long arg, struct file_lock **flp, void **priv)
{
	struct file_lock *fl, *my_fl = nullptr, *lease = *flp;
	struct dentry *dentry = filp->f_path.dentry;
	struct inode *inode = file_inode(filp);
	struct file_lock_context *ctx;
	bool is_deleg = lease->fl_flags & FL_DELEG;
	int error;
	LIST_HEAD(dispose);

	ctx = locks_get_lock_context(inode, (int)arg);
	if (!ctx)
		return -ENOMEM;
	// A delegation excludes the operations that hold the inode's mutex.
	if (is_deleg && !mutex_trylock(&inode->i_mutex))
		return -EAGAIN;
	if (is_deleg && arg == F_WRLCK) {
		WARN_ON_ONCE(1);
		mutex_unlock(&inode->i_mutex);
		return -EINVAL;
	}
	spin_lock(&ctx->flc_lock);
	time_out_leases(inode, &dispose);
	error = check_conflicting_open(dentry, arg, lease->fl_flags);
	if (error)
		goto out;
	error = -EAGAIN;
	list_for_each_entry(fl, &ctx->flc_lease, fl_list) {
		if (fl->fl_file == filp && fl->fl_owner == lease->fl_owner) {
			my_fl = fl;
			continue;
		}
		// A write lease tolerates no other lease on the inode. A read lease is refused only while
		// another is being removed for a writer, who would otherwise have to wait for the newcomer
		// as well.
		if (arg == F_WRLCK)
			goto out;
		if (fl->fl_flags & FL_UNLOCK_PENDING)
			goto out;
	}
	if (my_fl) {
		lease = my_fl;
		// The existing record is changed in place, so its position and its other fields stay. The
		// record passed in is not used.
		error = lease->fl_lmops->lm_change(lease, (int)arg, &dispose);
		if (error)
			goto out;
		goto out_setup;
	}
	error = -EINVAL;
	if (!leases_enable)
		goto out;
	locks_insert_lock_ctx(lease, &ctx->flc_lease);
	// Pairs with break_lease: an open that raced with the first check is seen now, or it sees
	// the lease.
	smp_mb();
	error = check_conflicting_open(dentry, arg, lease->fl_flags);
	if (error) {
		// Unlinked but not freed, since the caller still owns the record when an error is
		// returned.
		locks_unlink_lock_ctx(lease);
		goto out;
	}
out_setup:
	if (lease->fl_lmops->lm_setup)
		lease->fl_lmops->lm_setup(lease, priv);
out:
	spin_unlock(&ctx->flc_lock);
	locks_dispose_list(&dispose);
	if (is_deleg)
		mutex_unlock(&inode->i_mutex);
	if (!error && !my_fl)
		*flp = nullptr;
	return error;
}

static int generic_delete_lease(struct file *filp, void *owner)
{
	struct file_lock_context *ctx = locks_inode_context(file_inode(filp));
	struct file_lock *fl, *victim = nullptr;
	// The answer when there is no lease of this file and owner to remove.
	int error = -EAGAIN;
	LIST_HEAD(dispose);

	if (!ctx)
		return error;
	spin_lock(&ctx->flc_lock);
	list_for_each_entry(fl, &ctx->flc_lease, fl_list) {
		if (fl->fl_file == filp && fl->fl_owner == owner) {
			victim = fl;
			break;
		}
	}
	if (victim)
		error = victim->fl_lmops->lm_change(victim, F_UNLCK, &dispose);
	spin_unlock(&ctx->flc_lock);
	locks_dispose_list(&dispose);
	return error;
}

// Only the file's owner or a holder of CAP_LEASE may do this, and only on a regular file. For
// F_UNLCK *priv names the lease's owner, and flp is not looked at, so it may be null.
int generic_setlease(struct file *filp, long arg, struct file_lock **flp, void **priv)
{
	struct inode *inode = file_inode(filp);

	if (!uid_eq(current_fsuid(), inode->i_uid) && !capable(CAP_LEASE))
		return -EACCES;
	if (!S_ISREG(inode->i_mode))
		return -EINVAL;
	switch (arg) {
	case F_UNLCK:
		return generic_delete_lease(filp, *priv);
	case F_RDLCK:
	case F_WRLCK:
		if (!(*flp)->fl_lmops->lm_break) {
			WARN_ON_ONCE(1);
			return -ENOLCK;
		}
		return generic_add_lease(filp, arg, flp, priv);
	}
	return -EINVAL;
}

int vfs_setlease(struct file *filp, long arg, struct file_lock **lease, void **priv)
{
	if (filp->f_op && filp->f_op->setlease)
		return filp->f_op->setlease(filp, arg, (void **)lease, priv);
	return generic_setlease(filp, arg, lease, priv);
}

int fcntl_setlease(unsigned int fd, struct file *filp, long arg)
{
	struct file_lock *fl;
	void *priv;
	int error;

	if (arg == F_UNLCK) {
		// The open file is the owner that lease_alloc stores, so generic_delete_lease finds the
		// lease by it.
		priv = filp;
		return vfs_setlease(filp, F_UNLCK, nullptr, &priv);
	}
	fl = lease_alloc(filp, (int)arg);
	if (IS_ERR(fl))
		return (int)PTR_ERR(fl);
	// The descriptor number travels inside the pointer to lease_setup, which casts it back for
	// fasync_helper.
	priv = (void *)(unsigned long)fd;
	error = vfs_setlease(filp, arg, &fl, &priv);
	// Still set if the request failed or if an existing lease was changed instead; null once the
	// record has gone onto the inode's list.
	if (fl)
		locks_free_lock(fl);
	return error;
}

// ---- settings ----

static struct ctl_table lease_sysctls[] = {
	{ .procname = "lease-break-time", .data = &lease_break_time, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_dointvec },
	{ .procname = "leases-enable", .data = &leases_enable, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_dointvec },
	{},
};

static const struct ctl_path fs_path[] = { { "fs" }, {} };

static int __init lease_sysctl_init(void)
{
	register_sysctl_paths(fs_path, lease_sysctls);
	return 0;
}
fs_initcall(lease_sysctl_init);
