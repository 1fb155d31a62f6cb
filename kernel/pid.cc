// Process identifiers: numbers from a per-namespace bitmap, one hash for every (number,
// namespace) pair, and the links between tasks and their pid records.
//
// pidmap_lock (interrupts off) guards the hash chains, nr_hashed and the installation of bitmap
// pages; bits are claimed and released with atomic bit operations, last_pid moves forward by
// compare-and-exchange. Lookups walk the chains under RCU; records are freed after a grace period.
#include <norvo/pid.h>
#include <norvo/pid_namespace.h>
#include <norvo/sched.h>
#include <norvo/user_namespace.h>
#include <norvo/rculist.h>
#include <norvo/slab.h>
#include <norvo/gfp.h>
#include <norvo/mm.h>
#include <norvo/bootmem.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/bug.h>
#include <norvo/cpumask.h>
#include <norvo/workqueue.h>
#include <norvo/proc_fs.h>

// Hands out process numbers and turns them back into records and tasks. alloc_pid claims one
// number per namespace level through alloc_pidmap, then hashes the record; find_pid_ns finds it by
// number and namespace, and pid_task goes from there to a task. Tasks hang on a record through one
// list per pid type, and those lists decide its life: when __change_pid empties the last one,
// free_pid unhashes the record, gives its numbers back and leaves the final put to RCU.
// pidhash_init must run before anything is hashed, and pidmap_init before numbers are allocated in
// the initial namespace.
#define pid_hashfn(nr, ns) \
	((((u32)(nr) + (u32)(unsigned long)(ns)) * 0x9E370001U) >> (32 - pidhash_shift))

static struct hlist_head *pid_hash;
// The hash takes the top pidhash_shift bits of the 32-bit product, so this must match the table's
// real size; pidhash_init has the allocator overwrite it.
static unsigned int pidhash_shift = 4;

// Static storage holding number 0 at level 0: its initial reference must stay, since put_pid would
// hand the record to a slab cache it never came from.
struct pid init_struct_pid = {
	.count = { 1 },
	.level = 0,
	.tasks = { { NULL }, { NULL }, { NULL } },
	.rcu = {},
	.numbers = { { .nr = 0, .ns = &init_pid_ns, .pid_chain = {} } },
};

// Exclusive bound: the highest number alloc_pidmap returns is pid_max - 1.
int pid_max = PID_MAX_DEFAULT;
// Even at this minimum one number, RESERVED_PIDS itself, remains for a search that has wrapped.
int pid_max_min = RESERVED_PIDS + 1;
int pid_max_max = PID_MAX_LIMIT;

static void proc_cleanup_work(struct work_struct *work)
{
	pid_ns_release_proc(container_of(work, struct pid_namespace, proc_work));
}

// The first process of the initial namespace is the boot task until process 1 takes over.
struct pid_namespace init_pid_ns = {
	.kref = { { 2 } },
	.pidmap = { { { PID_MAX_DEFAULT }, NULL } },
	.last_pid = 0,
	.nr_hashed = PIDNS_HASH_ADDING,
	.child_reaper = &init_task,
	.pid_cachep = NULL,
	.level = 0,
	.parent = NULL,
	.user_ns = &init_user_ns,
	.proc_work = __WORK_INITIALIZER(init_pid_ns.proc_work, proc_cleanup_work),
	.hide_pid = 0,
	.reboot = 0,
	.ns = { .stashed = {}, .ops = &pidns_operations, .inum = PROC_PID_INIT_INO },
};

static DEFINE_SPINLOCK(pidmap_lock);

// The release of a namespace's process-file-system mount runs from a work item (free_pid may run
// under tasklist_lock). The mount holds a reference on the namespace, so the record outlives the
// work.
static void pid_ns_release_proc_later(struct pid_namespace *ns)
{
	schedule_work(&ns->proc_work);
}

// Inverse of the split into map index and bit offset: with 32768 bits to a page, bit 5 of map 1 is
// number 32773.
static inline int mk_pid(struct pid_namespace *pid_ns, struct pidmap *map, int off)
{
	return (int)((map - pid_ns->pidmap) * BITS_PER_PAGE) + off;
}

#define find_next_offset(map, off) find_next_zero_bit((unsigned long *)(map)->page, BITS_PER_PAGE, off)

static void free_pidmap(struct upid *upid)
{
	int nr = upid->nr;
	struct pidmap *map = upid->ns->pidmap + nr / BITS_PER_PAGE;
	int offset = nr & BITS_PER_PAGE_MASK;

	clear_bit(offset, (unsigned long *)map->page);
	atomic_inc(&map->nr_free);
}

// Whether `a` comes after `base` before `b` does, counting upward with wrap-around.
static bool pid_before(int base, int a, int b)
{
	return (unsigned)(a - base) < (unsigned)(b - base);
}

// last_pid never moves backwards: a newer number from another CPU is kept.
static void set_last_pid(struct pid_namespace *pid_ns, int base, int pid)
{
	int prev;
	int last_write = base;

	do {
		// Each failed exchange returns the value another CPU stored; the loop retries only while
		// that value lies before pid in the order counted from base.
		prev = last_write;
		last_write = __sync_val_compare_and_swap(&pid_ns->last_pid, prev, pid);
	} while (prev != last_write && pid_before(base, last_write, pid));
}

// Searches upward from last_pid and wraps to RESERVED_PIDS, not 0, so low numbers are not reissued
// after the first round. It may sleep to allocate a bitmap page. Returns -EAGAIN when no free
// number is found and -ENOMEM when a page cannot be had.
static int alloc_pidmap(struct pid_namespace *pid_ns)
{
	int i, offset, max_scan, pid, last = pid_ns->last_pid;
	struct pidmap *map;

	pid = last + 1;
	if (pid >= pid_max)
		pid = RESERVED_PIDS;
	offset = pid & BITS_PER_PAGE_MASK;
	map = &pid_ns->pidmap[pid / BITS_PER_PAGE];
	// A map entered in the middle is scanned twice, the second time from its start.
	max_scan = DIV_ROUND_UP(pid_max, BITS_PER_PAGE) - !offset;
	// With a single map of 32768 numbers and last at 500, the first pass covers 501 upward and the
	// second starts again at RESERVED_PIDS.
	for (i = 0; i <= max_scan; ++i) {
		if (unlikely(!map->page)) {
			// Allocated before taking the spinlock because GFP_KERNEL may sleep. If another CPU
			// installs its page first, ours is still in the local pointer and is freed; a failed
			// allocation also does no harm then.
			void *page = kzalloc(PAGE_SIZE, GFP_KERNEL);
			spin_lock_irq(&pidmap_lock);
			if (!map->page) {
				map->page = page;
				page = NULL;
			}
			spin_unlock_irq(&pidmap_lock);
			kfree(page);
			if (unlikely(!map->page))
				return -ENOMEM;
		}
		if (likely(atomic_read(&map->nr_free))) {
			for (;;) {
				// The atomic test-and-set decides who owns the number. A bit that looked free may
				// be taken by another CPU in between, in which case the search goes on from the
				// same offset.
				if (!test_and_set_bit(offset, (unsigned long *)map->page)) {
					atomic_dec(&map->nr_free);
					set_last_pid(pid_ns, last, pid);
					return pid;
				}
				offset = (int)find_next_offset(map, offset);
				if (offset >= (int)BITS_PER_PAGE)
					break;
				pid = mk_pid(pid_ns, map, offset);
				// The last map can reach beyond pid_max, so a free bit there is not necessarily a
				// usable number.
				if (pid >= pid_max)
					break;
			}
		}
		if (map < &pid_ns->pidmap[(pid_max - 1) / BITS_PER_PAGE]) {
			++map;
			offset = 0;
		} else {
			map = &pid_ns->pidmap[0];
			offset = RESERVED_PIDS;
			// The search began just above RESERVED_PIDS, so wrapping would only cover the same
			// range again.
			if (unlikely(last == offset))
				break;
		}
		pid = mk_pid(pid_ns, map, offset);
	}
	return -EAGAIN;
}

// Returns the lowest claimed number above last, or -1. A set bit does not prove that a record is
// hashed, so callers must cope with a failed lookup.
int next_pidmap(struct pid_namespace *pid_ns, unsigned int last)
{
	int offset;
	struct pidmap *map, *end;

	// Keeps last + 1 from indexing beyond the map array; at PID_MAX_LIMIT - 1 the loop simply has
	// nothing to visit.
	if (last >= PID_MAX_LIMIT)
		return -1;
	offset = (int)((last + 1) & BITS_PER_PAGE_MASK);
	map = &pid_ns->pidmap[(last + 1) / BITS_PER_PAGE];
	end = &pid_ns->pidmap[PIDMAP_ENTRIES];
	for (; map < end; map++, offset = 0) {
		if (unlikely(!map->page))
			continue;
		offset = (int)find_next_bit((unsigned long *)map->page, BITS_PER_PAGE, offset);
		if (offset < (int)BITS_PER_PAGE)
			return mk_pid(pid_ns, map, offset);
	}
	return -1;
}

// Accepts NULL. A count of 1 means the caller is the sole holder, which spares the atomic
// decrement.
notrace void put_pid(struct pid *pid)
{
	struct pid_namespace *ns;

	if (!pid)
		return;
	// Read before the record is freed; the namespace reference taken in alloc_pid is dropped last
	// because the cache pointer lives in the namespace.
	ns = pid->numbers[pid->level].ns;
	if (atomic_read(&pid->count) == 1 || atomic_dec_and_test(&pid->count)) {
		kmem_cache_free(ns->pid_cachep, pid);
		put_pid_ns(ns);
	}
}

static void delayed_put_pid(struct rcu_head *rhp)
{
	put_pid(container_of(rhp, struct pid, rcu));
}

// Removes the record at every level, from the initial namespace down to its own. It is reached
// from __change_pid once no task is linked.
void free_pid(struct pid *pid)
{
	unsigned long flags;

	spin_lock_irqsave(&pidmap_lock, flags);
	for (unsigned int i = 0; i <= pid->level; i++) {
		struct upid *upid = pid->numbers + i;
		struct pid_namespace *ns = upid->ns;

		hlist_del_rcu(&upid->pid_chain);
		// The count shares its word with the PIDNS_HASH_ADDING flag, so the small cases match only
		// after disable_pid_allocation has cleared the flag, while a bare flag means an empty
		// namespace still open for allocation.
		switch (--ns->nr_hashed) {
		case 2:
		case 1:
			// The reaper may be waiting for the namespace's last other process.
			wake_up_process(ns->child_reaper);
			break;
		case PIDNS_HASH_ADDING:
			// The namespace's first process never started.
			WARN_ON(ns->child_reaper);
			ns->nr_hashed = 0;
			pid_ns_release_proc_later(ns);
			break;
		case 0:
			pid_ns_release_proc_later(ns);
			break;
		}
	}
	spin_unlock_irqrestore(&pidmap_lock, flags);

	// Bits are cleared only after unhashing, so a number cannot be reissued while the old record
	// is still found under it.
	for (unsigned int i = 0; i <= pid->level; i++)
		free_pidmap(pid->numbers + i);
	call_rcu(&pid->rcu, delayed_put_pid);
}

// A namespace at level 2 yields three numbers, stored in numbers[2], numbers[1] and numbers[0].
// Failure comes back as an ERR_PTR, not NULL.
notrace struct pid *alloc_pid(struct pid_namespace *ns)
{
	struct pid *pid;
	enum pid_type type;
	int i, nr;
	struct pid_namespace *tmp;
	struct upid *upid;
	int retval = -ENOMEM;

	pid = (struct pid *)kmem_cache_alloc(ns->pid_cachep, GFP_KERNEL);
	if (!pid)
		return (struct pid *)ERR_PTR(retval);

	tmp = ns;
	pid->level = ns->level;
	for (i = (int)ns->level; i >= 0; i--) {
		nr = alloc_pidmap(tmp);
		if (nr < 0) {
			retval = nr;
			goto out_free;
		}
		pid->numbers[i].nr = nr;
		pid->numbers[i].ns = tmp;
		tmp = tmp->parent;
	}
	// The namespace's first process: its /proc mount, through which exits flush their entries.
	if (pid->numbers[ns->level].nr == 1 && pid_ns_prepare_proc(ns)) {
		retval = -ENOMEM;
		i = -1;
		goto out_free;
	}

	// The record holds one reference on its own namespace, which put_pid returns with the last
	// reference to the record.
	get_pid_ns(ns);
	atomic_set(&pid->count, 1);
	for (type = PIDTYPE_PID; type < PIDTYPE_MAX; type = (enum pid_type)(type + 1))
		INIT_HLIST_HEAD(&pid->tasks[type]);

	upid = pid->numbers + ns->level;
	spin_lock_irq(&pidmap_lock);
	// Tested under the same lock that disable_pid_allocation takes, so a fork racing with the
	// death of the namespace's init either is counted or fails here with -ENOMEM.
	if (!(ns->nr_hashed & PIDNS_HASH_ADDING))
		goto out_unlock;
	for (; upid >= pid->numbers; --upid) {
		hlist_add_head_rcu(&upid->pid_chain, &pid_hash[pid_hashfn(upid->nr, upid->ns)]);
		upid->ns->nr_hashed++;
	}
	spin_unlock_irq(&pidmap_lock);
	return pid;

out_unlock:
	spin_unlock_irq(&pidmap_lock);
	put_pid_ns(ns);
out_free:
	// Frees just the levels already claimed: a failure at level 1 of 3 leaves i at 1, so 2 and 3
	// are released. After a completed loop i is -1 and all levels go.
	while (++i <= (int)ns->level)
		free_pidmap(pid->numbers + i);
	kmem_cache_free(ns->pid_cachep, pid);
	return (struct pid *)ERR_PTR(retval);
}

void disable_pid_allocation(struct pid_namespace *ns)
{
	spin_lock_irq(&pidmap_lock);
	ns->nr_hashed &= ~PIDNS_HASH_ADDING;
	spin_unlock_irq(&pidmap_lock);
}

// A match is the entry numbers[ns->level], so stepping back ns->level entries reaches numbers[0]
// and from there the record. No reference is taken: the pointer is good only as long as the
// caller's RCU section or other protection lasts.
struct pid *find_pid_ns(int nr, struct pid_namespace *ns)
{
	struct upid *pnr;

	hlist_for_each_entry_rcu(pnr, &pid_hash[pid_hashfn(nr, ns)], pid_chain)
		if (pnr->nr == nr && pnr->ns == ns)
			return (struct pid *)((char *)(pnr - ns->level) - offsetof(struct pid, numbers));
	return NULL;
}

struct pid *find_vpid(int nr)
{
	return find_pid_ns(nr, task_active_pid_ns(current));
}

// The task's link must already point at the record; this only puts the task on that record's list.
void attach_pid(struct task_struct *task, enum pid_type type)
{
	struct pid_link *link = &task->pids[type];

	hlist_add_head_rcu(&link->node, &link->pid->tasks[type]);
}

// Unlinks the task, stores new_pid without listing it, and frees the old record if none of its
// lists has a task left.
static void __change_pid(struct task_struct *task, enum pid_type type, struct pid *new_pid)
{
	struct pid_link *link = &task->pids[type];
	struct pid *pid = link->pid;

	hlist_del_rcu(&link->node);
	link->pid = new_pid;

	for (int tmp = PIDTYPE_MAX; --tmp >= 0;)
		if (!hlist_empty(&pid->tasks[tmp]))
			return;
	free_pid(pid);
}

void detach_pid(struct task_struct *task, enum pid_type type)
{
	__change_pid(task, type, NULL);
}

// Fork and release do all of a process's types with one call each, not one per type.
void attach_leader_pids(struct task_struct *task)
{
	attach_pid(task, PIDTYPE_PGID);
	attach_pid(task, PIDTYPE_SID);
	attach_pid(task, PIDTYPE_PID);
}

// For a session leader alone in its session all three links name one record: the first two calls
// find another list still filled, and the third frees it. A thread that is not the last gives up
// only its own number.
void detach_task_pids(struct task_struct *task, bool group_dead)
{
	__change_pid(task, PIDTYPE_PID, NULL);
	if (group_dead) {
		__change_pid(task, PIDTYPE_PGID, NULL);
		__change_pid(task, PIDTYPE_SID, NULL);
	}
}

void change_pid(struct task_struct *task, enum pid_type type, struct pid *pid)
{
	__change_pid(task, type, pid);
	attach_pid(task, type);
}

// Swapping nodes in place means the list is never empty in between, so the record is not freed.
// The old task must be on the list, as its pprev is written through.
void transfer_pid(struct task_struct *old_task, struct task_struct *new_task, enum pid_type type)
{
	new_task->pids[type].pid = old_task->pids[type].pid;
	// The new task takes over the old one's place on the list.
	struct hlist_node *o = &old_task->pids[type].node, *n = &new_task->pids[type].node;
	n->next = o->next;
	n->pprev = o->pprev;
	// The new node is complete before this store makes it visible to RCU readers.
	WRITE_ONCE(*n->pprev, n);
	if (n->next)
		n->next->pprev = &n->next;
	// The old node keeps its next pointer, so a reader standing on it can still walk on.
	o->pprev = (struct hlist_node **)LIST_POISON2;
}

// Returns the first task on the list without taking a reference. For type 1 the node lies one
// pid_link into the task's array, and that distance is subtracted too. A NULL pid gives NULL, so
// lookup results can be passed straight in.
struct task_struct *pid_task(struct pid *pid, enum pid_type type)
{
	struct task_struct *result = NULL;

	if (pid) {
		struct hlist_node *first = READ_ONCE(pid->tasks[type].first);
		// The link of `type` sits at its place in the array of links.
		if (first)
			result = (struct task_struct *)((char *)first - offsetof(struct task_struct, pids) -
							type * sizeof(struct pid_link) -
							offsetof(struct pid_link, node));
	}
	return result;
}

struct task_struct *find_task_by_pid_ns(pid_t nr, struct pid_namespace *ns)
{
	return pid_task(find_pid_ns(nr, ns), PIDTYPE_PID);
}

struct task_struct *find_task_by_vpid(pid_t vnr)
{
	return find_task_by_pid_ns(vnr, task_active_pid_ns(current));
}

struct pid *get_task_pid(struct task_struct *task, enum pid_type type)
{
	struct pid *pid;

	rcu_read_lock();
	// Group and session links are kept on the leader, so other threads must go through it.
	if (type != PIDTYPE_PID)
		task = task->group_leader;
	pid = get_pid(task->pids[type].pid);
	rcu_read_unlock();
	return pid;
}

struct task_struct *get_pid_task(struct pid *pid, enum pid_type type)
{
	struct task_struct *result;

	// The read section keeps the task from vanishing between finding it and taking the reference,
	// which the caller must later drop.
	rcu_read_lock();
	result = pid_task(pid, type);
	if (result)
		get_task_struct(result);
	rcu_read_unlock();
	return result;
}

struct pid *find_get_pid(pid_t nr)
{
	struct pid *pid;

	rcu_read_lock();
	pid = get_pid(find_vpid(nr));
	rcu_read_unlock();
	return pid;
}

// Gives the number as seen from ns, or 0 if the record is not visible there. A level 2 record
// asked about a level 1 namespace checks numbers[1]; an unrelated namespace of that level fails
// the comparison.
pid_t pid_nr_ns(struct pid *pid, struct pid_namespace *ns)
{
	struct upid *upid;

	if (pid && ns->level <= pid->level) {
		upid = &pid->numbers[ns->level];
		if (upid->ns == ns)
			return upid->nr;
	}
	return 0;
}

pid_t pid_vnr(struct pid *pid)
{
	return pid_nr_ns(pid, task_active_pid_ns(current));
}

pid_t __task_pid_nr_ns(struct task_struct *task, enum pid_type type, struct pid_namespace *ns)
{
	pid_t nr = 0;

	rcu_read_lock();
	if (!ns)
		ns = task_active_pid_ns(current);
	// A released task has had its links set to NULL by __change_pid; such a task yields 0.
	if (likely(pid_alive(task))) {
		if (type != PIDTYPE_PID)
			task = task->group_leader;
		nr = pid_nr_ns(READ_ONCE(task->pids[type].pid), ns);
	}
	rcu_read_unlock();
	return nr;
}

pid_t task_tgid_nr_ns(struct task_struct *tsk, struct pid_namespace *ns)
{
	if (!ns)
		ns = task_active_pid_ns(current);
	return pid_nr_ns(task_tgid(tsk), ns);
}

// The deepest entry of the task's record names its own namespace; NULL once the task's pid has
// been detached.
notrace struct pid_namespace *task_active_pid_ns(struct task_struct *tsk)
{
	struct pid *pid = task_pid(tsk);

	return pid ? pid->numbers[pid->level].ns : NULL;
}

// Finds the first hashed record at nr or above. The loop is needed because alloc_pid sets bits
// before hashing and free_pid clears them after unhashing; it ends with NULL when next_pidmap
// returns -1.
struct pid *find_ge_pid(int nr, struct pid_namespace *ns)
{
	struct pid *pid;

	do {
		pid = find_pid_ns(nr, ns);
		if (pid)
			break;
		nr = next_pidmap(ns, (unsigned int)nr);
	} while (nr > 0);
	return pid;
}

void __init pidhash_init(void)
{
	unsigned int i, pidhash_size;

	pid_hash = (struct hlist_head *)alloc_large_system_hash("PID", sizeof(*pid_hash), 0, 18,
								HASH_EARLY | HASH_SMALL,
								&pidhash_shift, NULL, 0, 4096);
	// The allocator chose the size and wrote back its shift, so the table length is derived from
	// it.
	pidhash_size = 1U << pidhash_shift;
	for (i = 0; i < pidhash_size; i++)
		INIT_HLIST_HEAD(&pid_hash[i]);
}

void __init pidmap_init(void)
{
	// Raised with the number of possible CPUs, but never above pid_max_max.
	pid_max = min(pid_max_max, max_t(int, pid_max, PIDS_PER_CPU_DEFAULT * num_possible_cpus()));
	pid_max_min = max_t(int, pid_max_min, PIDS_PER_CPU_MIN * num_possible_cpus());
	pr_info("pid_max: default: %u minimum: %u\n", pid_max, pid_max_min);

	init_pid_ns.pidmap[0].page = kzalloc(PAGE_SIZE, GFP_KERNEL);
	// Number 0 belongs to the idle tasks: never handed out, never freed.
	set_bit(0, (unsigned long *)init_pid_ns.pidmap[0].page);
	atomic_dec(&init_pid_ns.pidmap[0].nr_free);

	// struct pid has room for one upid, which suits level 0; deeper namespaces need caches with
	// larger objects.
	init_pid_ns.pid_cachep = kmem_cache_create("pid", sizeof(struct pid), 4,
						   SLAB_HWCACHE_ALIGN | SLAB_PANIC, NULL);
}
