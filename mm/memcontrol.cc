// The memory controller: groups, their page counters and statistics, charging and uncharging
// with a per-CPU charge cache, the hierarchy walk, the control files, limits and soft limits,
// the group OOM procedure with its listeners and usage thresholds, and moving charges with a
// migrating task.
//
// The root group is never charged: its usage is the sum of its sub-tree's statistics. Every
// charged page holds one reference on its group's css, so a group record outlives its pages.
#include <norvo/memcontrol.h>
#include <norvo/cgroup.h>
#include <norvo/sched.h>
#include <norvo/mm.h>
#include <norvo/mm_types.h>
#include <norvo/mmzone.h>
#include <norvo/swap.h>
#include <norvo/vmstat.h>
#include <norvo/oom.h>
#include <norvo/eventfd.h>
#include <norvo/fdtable.h>
#include <norvo/file.h>
#include <norvo/fs.h>
#include <norvo/poll.h>
#include <norvo/seq_file.h>
#include <norvo/kernfs.h>
#include <norvo/slab.h>
#include <norvo/sort.h>
#include <norvo/string.h>
#include <norvo/kstrtox.h>
#include <norvo/cpu.h>
#include <norvo/percpu.h>
#include <norvo/rcupdate.h>
#include <norvo/rmap.h>
#include <norvo/pagemap.h>
#include <norvo/int_sqrt.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/bug.h>
#include <norvo/export.h>
#include <norvo/kernel.h>
#include <norvo/notifier.h>
#include <norvo/workqueue.h>
#include <norvo/sched/signal.h>
#include <norvo/backing-dev.h>
#include <norvo/blkdev.h>
#include <norvo/dcache.h>
#include <norvo/highmem.h>
#include <norvo/swapops.h>
#include <norvo/swap_cgroup.h>
#include <asm/pgtable.h>
#include <norvo/mm_inline.h>


// Charges pages to groups in two steps: mem_cgroup_try_charge picks the group from the swap slot
// or the mm's owner and takes counters and css references through try_charge;
// mem_cgroup_commit_charge then writes page->mem_cgroup and the statistics, or
// mem_cgroup_cancel_charge gives the charge back. Uncharging gathers runs of pages by group and
// undoes counters, statistics and references in that order. Page charges and uncharges also pace
// the threshold and soft-limit checks. Totals, OOM marking and soft reclaim visit a sub-tree
// through mem_cgroup_iter. A task move shares the record mc between can_attach and the following
// attach or cancel_attach.
struct static_key memcg_enabled_key = STATIC_KEY_INIT_FALSE;
struct mem_cgroup *root_mem_cgroup;
// Stays 0 until mem_cgroup_swap_init sets it at start-up. While it is 0, page charges leave the
// memsw counters alone and swap slots get no owner recorded, so the charge and uncharge paths test
// it before they touch memsw.
int do_swap_account;
static bool swap_account_requested;

// Pages try_charge takes from the counters in one go. A one-page charge on an empty per-CPU cache
// takes 32, uses 1 and leaves 31, so the next 31 one-page charges to the same group on that CPU
// need not touch the shared counters.
#define CHARGE_BATCH 32U
#define MEM_CGROUP_RECLAIM_RETRIES 5
// Both targets count page events on one CPU, not time. The soft-limit target is looked at only
// when the threshold target has just passed, so a soft-limit update always comes together with a
// threshold check.
#define THRESHOLDS_EVENTS_TARGET 128
#define SOFTLIMIT_EVENTS_TARGET 1024

enum res_type {
	_MEM = 0,
	_MEMSWAP,
	_OOM_TYPE,
	_KMEM,
};

enum {
	RES_USAGE = 0,
	RES_LIMIT,
	RES_MAX_USAGE,
	RES_FAILCNT,
	RES_SOFT_LIMIT,
};

// Packs the counter into the upper 16 bits and the attribute into the lower 16. The limit file of
// memory plus swap has type _MEMSWAP (1) and attribute RES_LIMIT (1), which gives 0x10001;
// MEMFILE_TYPE and MEMFILE_ATTR each read 1 back from it.
#define MEMFILE_PRIVATE(x, val) ((int)(((x) << 16) | (val)))
#define MEMFILE_TYPE(val) (((unsigned int)(val) >> 16) & 0xffff)
#define MEMFILE_ATTR(val) ((unsigned int)(val) & 0xffff)

// Indexed by enum mem_cgroup_stat_index in the stat file and the OOM report, so the order has to
// follow the enum. The swap entry is skipped by both while swap accounting is off.
static const char *const mem_cgroup_stat_names[] = {
	"cache", "rss", "rss_huge", "mapped_file", "writeback", "swap",
};

// Names for event indices 0 to 3. The stat file loops over exactly these four; the low, high, max
// and oom events are shown by memory_events_show instead.
static const char *const mem_cgroup_events_names[] = {
	"pgpgin", "pgpgout", "pgfault", "pgmajfault",
};

static const char *const mem_cgroup_lru_names[] = {
	"inactive_anon", "active_anon", "inactive_file", "active_file", "unevictable",
};

// Keeps use_hierarchy stable while a child copies it and chains its counters in
// mem_cgroup_css_online. Without it mem_cgroup_hierarchy_write could change the flag between the
// child's copy and the choice of its counters' parents.
static DEFINE_MUTEX(memcg_create_mutex);
// Makes the comparison of the two limits and the setting of one of them a single step in
// resize_limit. Two writers could otherwise each pass the check and together leave the memory
// limit above the memory-plus-swap limit.
static DEFINE_MUTEX(memcg_limit_mutex);
static DEFINE_MUTEX(percpu_charge_mutex);
// Guards two things: the oom_lock flags of a sub-tree, which are set or cleared as a set, and the
// oom_notify lists of listeners.
static DEFINE_SPINLOCK(memcg_oom_lock);
static DECLARE_WAIT_QUEUE_HEAD(memcg_oom_waitq);

// A charged compound page is a transparent huge page: pool pages are never charged.
static inline bool memcg_page_huge(const struct page *page)
{
	return PageHead(page);
}

static inline bool mem_cgroup_is_root(struct mem_cgroup *memcg)
{
	return memcg == root_mem_cgroup;
}

static inline void css_get_many(struct cgroup_subsys_state *css, unsigned long n)
{
	// A css marked CSS_NO_REF is not counted at all. Get, put and tryget here test the same flag,
	// so that a get that was skipped is never matched by a real put.
	if (!(css->flags & CSS_NO_REF))
		percpu_ref_get_many(&css->refcnt, n);
}

static inline void css_put_many(struct cgroup_subsys_state *css, unsigned long n)
{
	if (!(css->flags & CSS_NO_REF))
		percpu_ref_put_many(&css->refcnt, n);
}

static inline bool css_tryget(struct cgroup_subsys_state *css)
{
	if (css->flags & CSS_NO_REF)
		return true;
	return percpu_ref_tryget(&css->refcnt);
}

struct mem_cgroup *parent_mem_cgroup(struct mem_cgroup *memcg)
{
	// Follows the chain of counters and not the directories. A group made below a parent without
	// use_hierarchy has counters with no parent, so the result is null although css.parent exists,
	// and walks over limits, thresholds and soft limits stop there.
	if (!memcg->memory.parent)
		return nullptr;
	return container_of(memcg->memory.parent, struct mem_cgroup, memory);
}
EXPORT_SYMBOL(parent_mem_cgroup);

// The css parent, whether or not the counters are chained: thresholds and the pressure events
// pass up the directory tree.
static struct mem_cgroup *css_parent_memcg(struct mem_cgroup *memcg)
{
	return mem_cgroup_from_css(memcg->css.parent);
}

static struct mem_cgroup_per_zone *mem_cgroup_zone_zoneinfo(struct mem_cgroup *memcg,
							     struct zone *zone)
{
	// Only node 0 is used: nodeinfo[0] is the one per-node part that mem_cgroup_css_alloc sets up,
	// and it holds one record for each zone.
	return &memcg->nodeinfo[0]->zoneinfo[zone_idx(zone)];
}

static struct mem_cgroup_per_zone *mem_cgroup_page_zoneinfo(struct mem_cgroup *memcg,
							     struct page *page)
{
	return &memcg->nodeinfo[0]->zoneinfo[page_zonenum(page)];
}

// ---- statistics ----------------------------------------------------------------------------------

// The sums run over every possible CPU under pcp_counter_lock rather than over the online ones
// with hot-plug held off: the threshold check reads the root group's usage with interrupts off,
// where the hot-plug lock cannot be waited for. A dead CPU's counts move to the base and are
// zeroed under the same lock, so each count is read once either way.
long mem_cgroup_read_stat(struct mem_cgroup *memcg, enum mem_cgroup_stat_index idx)
{
	unsigned long flags;
	long val;
	int cpu;

	spin_lock_irqsave(&memcg->pcp_counter_lock, flags);
	val = memcg->nocpu_base.count[idx];
	for_each_possible_cpu(cpu)
		val += per_cpu_ptr(memcg->stat, cpu)->count[idx];
	spin_unlock_irqrestore(&memcg->pcp_counter_lock, flags);
	return val;
}

void mem_cgroup_events(struct mem_cgroup *memcg, enum mem_cgroup_events_index idx, unsigned int nr)
{
	this_cpu_add(memcg->stat->events[idx], nr);
}

unsigned long mem_cgroup_read_events(struct mem_cgroup *memcg, enum mem_cgroup_events_index idx)
{
	unsigned long flags, val;
	int cpu;

	spin_lock_irqsave(&memcg->pcp_counter_lock, flags);
	val = memcg->nocpu_base.events[idx];
	for_each_possible_cpu(cpu)
		val += per_cpu_ptr(memcg->stat, cpu)->events[idx];
	spin_unlock_irqrestore(&memcg->pcp_counter_lock, flags);
	return val;
}

static void mem_cgroup_count_event(struct mem_cgroup *memcg, enum mem_cgroup_events_index idx)
{
	unsigned long flags;

	// The increment below is a plain read-modify-write on this CPU's record. With interrupts on, a
	// charge from an interrupt could slip between the read and the write and its event would be
	// lost.
	local_irq_save(flags);
	this_cpu_ptr(memcg->stat)->events[idx]++;
	local_irq_restore(flags);
}

// Interrupts off.
static void mem_cgroup_charge_statistics(struct mem_cgroup *memcg, struct page *page,
					 int nr_pages)
{
	// A positive nr_pages records a charge, a negative one an uncharge. For an anonymous huge page
	// of 512 pages leaving the group, rss and rss_huge fall by 512, pgpgout rises by 1 because it
	// counts operations, and nr_page_events rises by 512.
	struct mem_cgroup_stat_cpu *stat = this_cpu_ptr(memcg->stat);

	if (PageAnon(page))
		stat->count[MEM_CGROUP_STAT_RSS] += nr_pages;
	else
		stat->count[MEM_CGROUP_STAT_CACHE] += nr_pages;
	if (memcg_page_huge(page))
		stat->count[MEM_CGROUP_STAT_RSS_HUGE] += nr_pages;
	if (nr_pages > 0) {
		stat->events[MEM_CGROUP_EVENTS_PGPGIN]++;
	} else {
		stat->events[MEM_CGROUP_EVENTS_PGPGOUT]++;
		nr_pages = -nr_pages;
	}
	// This count only grows, for charges and uncharges alike, since nr_pages was made positive
	// above. It is the clock mem_cgroup_event_ratelimit compares its targets with.
	stat->nr_page_events += (unsigned long)nr_pages;
}

static unsigned long mem_cgroup_lru_pages(struct mem_cgroup *memcg, enum lru_list lru)
{
	unsigned long nr = 0;

	for (int z = 0; z < MAX_NR_ZONES; z++)
		nr += memcg->nodeinfo[0]->zoneinfo[z].lru_size[lru];
	return nr;
}

// Interrupts off. Comparing on the signed difference keeps a wrapped count harmless.
static bool mem_cgroup_event_ratelimit(struct mem_cgroup *memcg,
				       enum mem_cgroup_events_target target)
{
	struct mem_cgroup_stat_cpu *stat = this_cpu_ptr(memcg->stat);
	unsigned long val = stat->nr_page_events, next = stat->targets[target];

	// Passes only once val has gone beyond the target. If a threshold check ran at val 130, the
	// new target is 130 + 128 = 258: at 258 the difference is 0 and the check is refused, at 259
	// it is -1 and the check runs.
	if ((long)(next - val) >= 0)
		return false;
	switch (target) {
	case MEM_CGROUP_TARGET_THRESH:
		next = val + THRESHOLDS_EVENTS_TARGET;
		break;
	case MEM_CGROUP_TARGET_SOFTLIMIT:
		next = val + SOFTLIMIT_EVENTS_TARGET;
		break;
	default:
		break;
	}
	// The target is set from the current count and not from the old target. A huge page that jumps
	// over several intervals at once therefore gives one check, not a series of them.
	stat->targets[target] = next;
	return true;
}

static void mem_cgroup_threshold(struct mem_cgroup *memcg);
static void mem_cgroup_update_tree(struct mem_cgroup *memcg, struct page *page);

// Interrupts off.
static void memcg_check_events(struct mem_cgroup *memcg, struct page *page)
{
	if (!mem_cgroup_event_ratelimit(memcg, MEM_CGROUP_TARGET_THRESH))
		return;
	bool do_softlimit = mem_cgroup_event_ratelimit(memcg, MEM_CGROUP_TARGET_SOFTLIMIT);

	mem_cgroup_threshold(memcg);
	if (do_softlimit)
		mem_cgroup_update_tree(memcg, page);
}

// ---- lookups -------------------------------------------------------------------------------------

// The root group's pages stay on the zone's own vector, where they were before the controller
// came on; its per-zone part keeps their list sizes. Every other group lists its pages on its
// own per-zone vectors.
struct lruvec *mem_cgroup_zone_lruvec(struct zone *zone, struct mem_cgroup *memcg)
{
	struct lruvec *lruvec;

	// With a null group or the controller off, the zone's own vector is the answer, the same as
	// for the root group. The root test must come before the per-zone lookup, because the root's
	// per-zone lruvec does not hold its pages.
	if (mem_cgroup_disabled() || !memcg || mem_cgroup_is_root(memcg))
		return &zone->lruvec;
	lruvec = &mem_cgroup_zone_zoneinfo(memcg, zone)->lruvec;
	if (unlikely(lruvec->zone != zone))
		lruvec->zone = zone;
	return lruvec;
}

// Under the zone's lru_lock. The pages of a group gone offline are listed with the nearest
// ancestor that took its lists over (the root group's when the charges do not pass up).
static struct lruvec *__mem_cgroup_page_lruvec_of(struct mem_cgroup *memcg, struct zone *zone)
{
	if (!memcg)
		return &zone->lruvec;
	// Several ancestors may have gone offline one after the other, so the climb goes on until it
	// meets a group whose lists were not handed over. The result can change when a group goes
	// offline, which is why the lookup and the list operation belong under one hold of lru_lock.
	while (unlikely(mem_cgroup_zone_zoneinfo(memcg, zone)->lru_reparented))
		memcg = memcg->use_hierarchy ? css_parent_memcg(memcg) : root_mem_cgroup;
	return mem_cgroup_zone_lruvec(zone, memcg);
}

struct lruvec *__mem_cgroup_page_lruvec(struct page *page, struct zone *zone)
{
	return __mem_cgroup_page_lruvec_of(page->mem_cgroup, zone);
}

unsigned long mem_cgroup_get_lru_size(struct lruvec *lruvec, enum lru_list lru)
{
	// While the controller is off no per-group sizes are kept, and the zone's own page counter
	// stands in for them.
	if (mem_cgroup_disabled())
		return zone_page_state(lruvec_zone(lruvec), lru_zone_stat(lru));
	return lruvec_zoneinfo(lruvec)->lru_size[lru];
}

bool mem_cgroup_lruvec_online(struct lruvec *lruvec)
{
	if (mem_cgroup_disabled())
		return true;
	// The root group counts as online in its own right: mem_cgroup_css_online returns early for it
	// and never sets initialized.
	return READ_ONCE(lruvec_zoneinfo(lruvec)->memcg->initialized) ||
	       mem_cgroup_is_root(lruvec_zoneinfo(lruvec)->memcg);
}

bool mem_cgroup_inactive_anon_is_low(struct lruvec *lruvec)
{
	unsigned long inactive = mem_cgroup_get_lru_size(lruvec, LRU_INACTIVE_ANON);
	unsigned long active = mem_cgroup_get_lru_size(lruvec, LRU_ACTIVE_ANON);
	// There are 262144 pages of 4 KiB in 1 GiB. With 10 GiB of anonymous pages the ratio is
	// int_sqrt(100) = 10, so the inactive list is low when ten times its size is still below the
	// active list; under 1 GiB the ratio is 1 and the two are compared directly.
	unsigned long gb = (inactive + active) / 262144;
	unsigned long ratio = gb ? int_sqrt(10 * gb) : 1;

	return inactive * ratio < active;
}

int mem_cgroup_select_victim_node(struct mem_cgroup *memcg)
{
	(void)memcg;
	return 0;
}

int mem_cgroup_swappiness(struct mem_cgroup *memcg)
{
	// The root group has no value of its own: it uses the global vm_swappiness, which is also what
	// mem_cgroup_swappiness_write changes when it is called on the root.
	if (mem_cgroup_disabled() || !memcg->css.parent)
		return vm_swappiness;
	return memcg->swappiness;
}

bool mem_cgroup_low(struct mem_cgroup *root, struct mem_cgroup *memcg)
{
	if (mem_cgroup_disabled())
		return false;
	if (!root)
		root = root_mem_cgroup;
	if (memcg == root_mem_cgroup)
		return false;
	// A group is protected only if its usage is below its low mark, and the same holds for each
	// ancestor up to root. A low mark of 0, the default, never protects, because no usage is below
	// 0.
	if (page_counter_read(&memcg->memory) >= memcg->low)
		return false;
	while (memcg != root) {
		memcg = parent_mem_cgroup(memcg);
		if (!memcg || memcg == root_mem_cgroup)
			break;
		if (page_counter_read(&memcg->memory) >= memcg->low)
			return false;
	}
	return true;
}

struct mem_cgroup *mem_cgroup_from_task(struct task_struct *p)
{
	if (unlikely(!p))
		return nullptr;
	return mem_cgroup_from_css(rcu_dereference_raw(p->cgroups)->subsys[memory_cgrp_id]);
}

struct mem_cgroup *get_mem_cgroup_from_mm(struct mm_struct *mm)
{
	struct mem_cgroup *memcg;

	rcu_read_lock();
	do {
		// The owner is a live user of mm, or none (mm_update_next_owner keeps it so).
		memcg = mm ? mem_cgroup_from_task(READ_ONCE(mm->owner)) : nullptr;
		// The root group stands in for an mm without an owner, for a null mm and for early calls
		// without a task. The loop looks everything up again when the tryget fails: the owner may
		// have been moved and its old group taken offline between the lookup and the reference.
		if (unlikely(!memcg))
			memcg = root_mem_cgroup;
	} while (!css_tryget_online(&memcg->css));
	rcu_read_unlock();
	return memcg;
}

static struct mem_cgroup *mem_cgroup_from_id(unsigned short id)
{
	return mem_cgroup_from_css(css_from_id(id, &memory_cgrp_subsys));
}

// A swap-cache page that has no group yet answers for its slot's owner.
struct mem_cgroup *try_get_mem_cgroup_from_page(struct page *page)
{
	struct mem_cgroup *memcg = page->mem_cgroup;

	rcu_read_lock();
	if (!memcg && do_swap_account && PageSwapCache(page))
		memcg = mem_cgroup_from_id(lookup_swap_cgroup_id((swp_entry_t){ page_private(page) }));
	// A group that is going offline gives null here. mem_cgroup_try_charge then falls back to the
	// group of the mm, so no new charges go to the old one through this path.
	if (memcg && !css_tryget_online(&memcg->css))
		memcg = nullptr;
	rcu_read_unlock();
	return memcg;
}

bool mem_cgroup_is_descendant(struct mem_cgroup *memcg, struct mem_cgroup *root)
{
	if (root == memcg)
		return true;
	// Without use_hierarchy a root stands for itself alone, whatever directories lie below it.
	// This matches the counters, which are not chained in that case.
	if (!root->use_hierarchy)
		return false;
	return cgroup_is_descendant(memcg->css.cgroup, root->css.cgroup);
}

bool task_in_mem_cgroup(struct task_struct *task, struct mem_cgroup *memcg)
{
	struct mem_cgroup *task_memcg;
	struct task_struct *p;
	bool ret;

	// find_lock_task_mm finds a thread that still has the mm, so a process whose leader has
	// already exited is judged by its address space's owner. Only when no thread has one left does
	// the task's own group decide.
	p = find_lock_task_mm(task);
	if (p) {
		task_memcg = get_mem_cgroup_from_mm(p->mm);
		task_unlock(p);
	} else {
		rcu_read_lock();
		task_memcg = mem_cgroup_from_task(task);
		css_get(&task_memcg->css);
		rcu_read_unlock();
	}
	ret = mem_cgroup_is_descendant(task_memcg, memcg);
	css_put(&task_memcg->css);
	return ret;
}

// Whether mm's owner is in memcg or below it; an address space without an owner (its users all
// gone) belongs to no group.
bool mm_match_cgroup(struct mm_struct *mm, struct mem_cgroup *memcg)
{
	struct mem_cgroup *task_memcg;
	bool match = false;

	rcu_read_lock();
	task_memcg = mem_cgroup_from_task(READ_ONCE(mm->owner));
	if (task_memcg)
		match = mem_cgroup_is_descendant(task_memcg, memcg);
	rcu_read_unlock();
	return match;
}

struct vmpressure *memcg_to_vmpressure(struct mem_cgroup *memcg)
{
	if (!memcg)
		memcg = root_mem_cgroup;
	return memcg ? &memcg->vmpressure : nullptr;
}

struct mem_cgroup *vmpressure_to_memcg(struct vmpressure *vmpr)
{
	return container_of(vmpr, struct mem_cgroup, vmpressure);
}

struct cgroup_subsys_state *vmpressure_to_css(struct vmpressure *vmpr)
{
	return &vmpressure_to_memcg(vmpr)->css;
}

// ---- hierarchy walk ------------------------------------------------------------------------------

struct mem_cgroup *mem_cgroup_iter(struct mem_cgroup *root, struct mem_cgroup *prev,
				   struct mem_cgroup_reclaim_cookie *reclaim)
{
	// Returns the next group of the sub-tree in pre-order with a reference held, except for root
	// itself, which is returned without one. The reference on prev is dropped in exchange, so a
	// caller that stops early has to call mem_cgroup_iter_break. With a cookie, several reclaimers
	// share one position and divide the sub-tree between them.
	struct reclaim_iter *iter = nullptr;
	struct cgroup_subsys_state *css = nullptr;
	struct mem_cgroup *memcg = nullptr, *pos = nullptr, *slot = nullptr;

	if (mem_cgroup_disabled())
		return nullptr;
	if (!root)
		root = root_mem_cgroup;
	if (prev && !reclaim)
		pos = prev;
	// A flat group is a sub-tree of one: the first call returns it, and the next one leaves
	// through out with a null result, which ends the loop.
	if (!root->use_hierarchy && root != root_mem_cgroup) {
		if (prev)
			goto out;
		return root;
	}

	rcu_read_lock();
	if (reclaim) {
		struct mem_cgroup_per_zone *mz = mem_cgroup_zone_zoneinfo(root, reclaim->zone);

		iter = &mz->iter[reclaim->priority];
		// The shared walk has come round since this reclaimer joined it. Ending here stops it from
		// starting a second round over groups the others have already visited.
		if (prev && reclaim->generation != iter->generation)
			goto out_unlock;
		// Slots hold no references: a group leaving clears the slots that name it before its
		// grace period (mem_cgroup_css_offline), and is never stored again, so a slot read
		// under RCU names a group whose record is still there.
		pos = READ_ONCE(iter->position);
		slot = pos;
		if (pos && !css_tryget(&pos->css))
			pos = nullptr;
	}
	if (pos)
		css = &pos->css;
	for (;;) {
		css = css_next_descendant_pre(css, &root->css);
		if (!css) {
			// A new walker sees at least one group: it starts once more from the top.
			if (!prev)
				continue;
			break;
		}
		memcg = mem_cgroup_from_css(css);
		// Root is returned even if it is offline and without taking a reference, since the caller
		// answers for root's lifetime. Groups below it must be initialized and still online, or
		// the walk goes past them.
		if (css == &root->css)
			break;
		if (memcg->initialized && css_tryget_online(css))
			break;
		memcg = nullptr;
	}
	if (reclaim) {
		// The position advances only if it still is the value read above. When another walker
		// moved it first, its position stays and this walker still visits the group it found, so
		// two reclaimers may now and then visit the same one.
		if (__atomic_compare_exchange_n(&iter->position, &slot, memcg, false,
						__ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST) &&
		    memcg && memcg != root && !READ_ONCE(memcg->initialized)) {
			// Its offline cleared the slots meanwhile: the stored name goes again.
			struct mem_cgroup *stored = memcg;

			__atomic_compare_exchange_n(&iter->position, &stored, nullptr, false,
						    __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
		}
		if (pos)
			css_put(&pos->css);
		// Coming to the end starts a new generation, which sends walkers of the old one home
		// through the check above. A walker on its first call takes on the present generation.
		if (!memcg)
			iter->generation++;
		else if (!prev)
			reclaim->generation = iter->generation;
	}
out_unlock:
	rcu_read_unlock();
out:
	if (prev && prev != root)
		css_put(&prev->css);
	return memcg;
}

void mem_cgroup_iter_break(struct mem_cgroup *root, struct mem_cgroup *prev)
{
	if (!root)
		root = root_mem_cgroup;
	// Drops the reference mem_cgroup_iter took for a group the caller stopped at. A null prev is
	// fine, so it may also be called after a walk that came to its end.
	if (prev && prev != root)
		css_put(&prev->css);
}

// Running to the end leaves no reference behind. Leaving the loop early needs
// mem_cgroup_iter_break with the current group first; a bare break or return leaks a css
// reference.
#define for_each_mem_cgroup_tree(iter, root) \
	for (iter = mem_cgroup_iter(root, NULL, NULL); iter; iter = mem_cgroup_iter(root, iter, NULL))

// ---- the per-CPU charge cache --------------------------------------------------------------------

struct memcg_stock_pcp {
	// The group whose pages are cached here, or null. The nr_pages are already charged to its
	// counters and each holds a css reference, which keeps the group's record in place while
	// nr_pages is above 0.
	struct mem_cgroup *cached;
	unsigned int nr_pages;
	struct work_struct work;
	// Holds FLUSHING_CACHED_CHARGE, which says that a drain for this CPU is under way, so that the
	// work item is not queued twice.
	unsigned long flags;
};
#define FLUSHING_CACHED_CHARGE 0

static DEFINE_PER_CPU(struct memcg_stock_pcp, memcg_stock);

static bool consume_stock(struct mem_cgroup *memcg, unsigned int nr_pages)
{
	struct memcg_stock_pcp *stock;
	unsigned long flags;
	bool ret = false;

	// The cache is filled in batches of 32, so a larger request, such as a huge page, goes
	// straight to the counters without looking at it.
	if (nr_pages > CHARGE_BATCH)
		return false;
	local_irq_save(flags);
	stock = this_cpu_ptr(&memcg_stock);
	// Either the whole request comes from the cache or nothing does. The page's css reference was
	// taken when the batch was charged, so only nr_pages changes here.
	if (memcg == stock->cached && stock->nr_pages >= nr_pages) {
		stock->nr_pages -= nr_pages;
		ret = true;
	}
	local_irq_restore(flags);
	return ret;
}

// Interrupts off, on the stock's own CPU.
static void drain_stock(struct memcg_stock_pcp *stock)
{
	struct mem_cgroup *old = stock->cached;

	// Gives back counters and references for the unused pages only. The references go last, as the
	// counters live in the group's record and these may be the last ones holding it.
	if (stock->nr_pages) {
		page_counter_uncharge(&old->memory, stock->nr_pages);
		if (do_swap_account)
			page_counter_uncharge(&old->memsw, stock->nr_pages);
		css_put_many(&old->css, stock->nr_pages);
		stock->nr_pages = 0;
	}
	stock->cached = nullptr;
}

static void drain_local_stock(struct work_struct *)
{
	struct memcg_stock_pcp *stock;
	unsigned long flags;

	local_irq_save(flags);
	stock = this_cpu_ptr(&memcg_stock);
	drain_stock(stock);
	clear_bit(FLUSHING_CACHED_CHARGE, &stock->flags);
	local_irq_restore(flags);
}

static void refill_stock(struct mem_cgroup *memcg, unsigned int nr_pages)
{
	struct memcg_stock_pcp *stock;
	unsigned long flags;

	local_irq_save(flags);
	stock = this_cpu_ptr(&memcg_stock);
	// The cache serves one group at a time: a charge to another group on this CPU first returns
	// what is left for the old one. Tasks of two groups alternating on one CPU therefore lose the
	// benefit of batching.
	if (stock->cached != memcg) {
		drain_stock(stock);
		stock->cached = memcg;
	}
	stock->nr_pages += nr_pages;
	local_irq_restore(flags);
}

static void drain_all_stock(struct mem_cgroup *root_memcg)
{
	int cpu, curcpu;

	// One drain at a time is enough: whoever waits would find the caches empty.
	if (!mutex_trylock(&percpu_charge_mutex))
		return;
	get_online_cpus();
	curcpu = get_cpu();
	for_each_online_cpu(cpu) {
		struct memcg_stock_pcp *stock = &per_cpu(memcg_stock, cpu);
		// Read without a lock while the owner CPU may be changing its cache, so the tests that
		// follow are only a filter. The drain itself runs on the cache's own CPU with interrupts
		// off.
		struct mem_cgroup *memcg = READ_ONCE(stock->cached);

		if (!memcg || !stock->nr_pages)
			continue;
		if (!mem_cgroup_is_descendant(memcg, root_memcg))
			continue;
		// The bit is cleared by drain_local_stock once the cache is empty. A CPU whose drain is
		// still pending is passed over, since that drain will return its pages anyway.
		if (test_and_set_bit(FLUSHING_CACHED_CHARGE, &stock->flags))
			continue;
		if (cpu == curcpu)
			drain_local_stock(&stock->work);
		else
			schedule_work_on(cpu, &stock->work);
	}
	put_cpu();
	put_online_cpus();
	mutex_unlock(&percpu_charge_mutex);
}

// ---- charging ------------------------------------------------------------------------------------

// The move record; its waiters are chargers that failed while a move ran in their sub-tree.
static struct move_charge_struct {
	// Covers from and to, which mem_cgroup_under_move reads from other tasks. The counts below are
	// changed by the moving task alone.
	spinlock_t lock;
	struct mem_cgroup *from;
	struct mem_cgroup *to;
	unsigned long flags;
	// Pages charged to the target ahead of the move and not used yet. Each page or slot that moves
	// takes one, so moving an entry cannot fail for want of room in the target.
	unsigned long precharge;
	// Pages whose charge now belongs to the target but which still count in the source's counters.
	// They are uncharged from the source in one go by __mem_cgroup_clear_mc.
	unsigned long moved_charge;
	// Swap slots handed over. They are kept apart from moved_charge because a slot holds memory
	// plus swap but no memory charge, so its settlement touches different counters.
	unsigned long moved_swap;
	struct task_struct *moving_task;
	wait_queue_head_t waitq;
} mc = {
	.lock = __SPIN_LOCK_UNLOCKED(mc.lock),
	.waitq = __WAIT_QUEUE_HEAD_INITIALIZER(mc.waitq),
};

static bool mem_cgroup_under_move(struct mem_cgroup *memcg)
{
	struct mem_cgroup *from, *to;
	bool ret = false;

	spin_lock(&mc.lock);
	from = mc.from;
	to = mc.to;
	// A charger under memcg is held up by the move if either end lies in memcg's sub-tree: the
	// source still carries the moved charges, and the target carries pre-charges that may yet be
	// given back.
	if (from)
		ret = mem_cgroup_is_descendant(from, memcg) || mem_cgroup_is_descendant(to, memcg);
	spin_unlock(&mc.lock);
	return ret;
}

static bool mem_cgroup_wait_acct_move(struct mem_cgroup *memcg)
{
	if (mc.moving_task && current != mc.moving_task && mem_cgroup_under_move(memcg)) {
		DEFINE_WAIT(wait);

		// The task puts itself on the queue first and tests moving_task again afterwards.
		// mem_cgroup_clear_mc clears moving_task before it wakes the queue, so a move that ends in
		// between is noticed and the task does not sleep for a wake-up already given.
		prepare_to_wait(&mc.waitq, &wait, TASK_INTERRUPTIBLE);
		if (mc.moving_task)
			schedule();
		finish_wait(&mc.waitq, &wait);
		return true;
	}
	return false;
}

// The room left under the limits, in pages.
unsigned long mem_cgroup_margin(struct mem_cgroup *memcg)
{
	unsigned long margin = 0, count, limit;

	count = page_counter_read(&memcg->memory);
	limit = READ_ONCE(memcg->memory.limit);
	if (count < limit)
		margin = limit - count;
	// The smaller of the two margins counts. With 10 pages free under the memory limit and 3 under
	// memory plus swap the result is 3; when either counter is at its limit or above it, the
	// result is 0.
	if (do_swap_account) {
		count = page_counter_read(&memcg->memsw);
		limit = READ_ONCE(memcg->memsw.limit);
		if (count < limit)
			margin = min(margin, limit - count);
		else
			margin = 0;
	}
	return margin;
}

static int get_order_of(unsigned long nr_pages)
{
	int order = 0;

	// Rounds up to the next power of two: 5 pages give order 3, since 4 is too few and 8 is
	// enough; 1 page gives order 0.
	while ((1UL << order) < nr_pages)
		order++;
	return order;
}

static void mem_cgroup_oom(struct mem_cgroup *memcg, gfp_t mask, int order)
{
	// Set only between the begin and end of a fault flagged FF_USER. A charge made anywhere else
	// just fails with -ENOMEM and records no OOM, as nobody would come back to handle it.
	if (!current->memcg_oom.may_oom)
		return;
	// The handling needs the fault's locks gone: it runs when the fault has unwound.
	css_get(&memcg->css);
	current->memcg_oom.memcg = memcg;
	current->memcg_oom.gfp_mask = mask;
	current->memcg_oom.order = order;
}

static int try_charge(struct mem_cgroup *memcg, gfp_t gfp_mask, unsigned int nr_pages)
{
	// Returns 0 when nr_pages are charged, -ENOMEM when they do not fit, and -EINTR when the
	// charge is waived; the caller then treats the page as the root group's. The first attempt
	// asks for a batch of at least 32 pages to fill this CPU's cache.
	unsigned int batch = max(CHARGE_BATCH, nr_pages);
	int nr_retries = MEM_CGROUP_RECLAIM_RETRIES;
	struct mem_cgroup *mem_over_limit;
	struct page_counter *counter;
	unsigned long nr_reclaimed = 0;
	bool may_swap = true;
	bool drained = false;

	if (mem_cgroup_is_root(memcg))
		return 0;
retry:
	if (consume_stock(memcg, nr_pages))
		return 0;

	// Memory plus swap is charged first, then memory. If memory refuses, the memsw part has to be
	// returned before anything else, or each failed attempt would leave batch pages charged to
	// memsw for good. The counter that refused may be an ancestor's, and reclaim then works on
	// that ancestor's sub-tree.
	if (!do_swap_account || !page_counter_try_charge(&memcg->memsw, batch, &counter)) {
		if (!page_counter_try_charge(&memcg->memory, batch, &counter))
			goto done_restock;
		if (do_swap_account)
			page_counter_uncharge(&memcg->memsw, batch);
		mem_over_limit = container_of(counter, struct mem_cgroup, memory);
	} else {
		mem_over_limit = container_of(counter, struct mem_cgroup, memsw);
		// Swapping a page out moves its charge from the page to the slot and leaves memory plus
		// swap as it was. Reclaim for this limit therefore has to free pages without swap.
		may_swap = false;
	}

	// The batch did not fit, but the request alone may. With 5 pages left under the limit a
	// one-page charge fails for 32 and then succeeds for 1, without any reclaim.
	if (batch > nr_pages) {
		batch = nr_pages;
		goto retry;
	}
	// A task that is being killed or is exiting is let through instead of waiting for reclaim,
	// since its way out may need a few pages before its memory can be freed.
	if (unlikely(test_tsk_thread_flag(current, THREAD_MEMDIE) || fatal_signal_pending(current) ||
		     (current->flags & PF_EXITING)))
		goto bypass;
	// An OOM is already recorded for this task and is handled only once its fault has unwound.
	// Reclaiming again in the meantime would only delay that.
	if (unlikely(task_in_memcg_oom(current)))
		goto nomem;
	if (!(gfp_mask & __GFP_WAIT))
		goto nomem;

	mem_cgroup_count_event(mem_over_limit, MEMCG_MAX);
	nr_reclaimed = try_to_free_mem_cgroup_pages(mem_over_limit, nr_pages, gfp_mask, may_swap);
	// Looks at the room and not at nr_reclaimed: other tasks may have uncharged pages while this
	// one reclaimed, and pages freed here may already have been taken by someone else.
	if (mem_cgroup_margin(mem_over_limit) >= nr_pages)
		goto retry;
	// Up to 31 pages per CPU may sit unused in the caches of this sub-tree after one-page charges.
	// They are called in once per charge, since that involves work on other CPUs.
	if (!drained) {
		drain_all_stock(mem_over_limit);
		drained = true;
		goto retry;
	}
	if (gfp_mask & __GFP_NORETRY)
		goto nomem;
	// Small allocations whose reclaim made progress go on: a few pages are likely to fit.
	if (nr_reclaimed && nr_pages <= (1U << 3))
		goto retry;
	if (mem_cgroup_wait_acct_move(mem_over_limit))
		goto retry;
	// Only rounds that got this far use up a retry; those that made room, drained the caches or
	// waited for a move went back earlier. When the count reaches 0 the charge is given up, or
	// waived for __GFP_NOFAIL.
	if (nr_retries--)
		goto retry;
	if (gfp_mask & __GFP_NOFAIL)
		goto bypass;
	if (fatal_signal_pending(current))
		goto bypass;
	mem_cgroup_count_event(mem_over_limit, MEMCG_OOM);
	mem_cgroup_oom(mem_over_limit, gfp_mask, get_order_of(nr_pages));
nomem:
	if (!(gfp_mask & __GFP_NOFAIL))
		return -ENOMEM;
bypass:
	return -EINTR;

done_restock:
	// References are taken for the whole batch, the cached part included. consume_stock and
	// uncharge_batch rely on this: the one hands over a page that already has its reference, the
	// other puts one for each page.
	css_get_many(&memcg->css, batch);
	if (batch > nr_pages)
		refill_stock(memcg, batch - nr_pages);
	if (!(gfp_mask & __GFP_WAIT))
		return 0;
	// Over the high boundary the charge stands but the charger pays with reclaim.
	do {
		// In a do loop, continue goes to the condition, so a group below its high mark simply
		// passes the check on to its parent. The climb follows the counters and ends where they
		// have no parent.
		if (page_counter_read(&memcg->memory) <= memcg->high)
			continue;
		mem_cgroup_count_event(memcg, MEMCG_HIGH);
		try_to_free_mem_cgroup_pages(memcg, nr_pages, gfp_mask, true);
	} while ((memcg = parent_mem_cgroup(memcg)));
	return 0;
}

static void cancel_charge(struct mem_cgroup *memcg, unsigned int nr_pages)
{
	// Undoes a charge that never reached a page: counters and references, but no statistics, as
	// these are only written at commit. The root group was charged nothing, so nothing is taken
	// back from it.
	if (mem_cgroup_is_root(memcg))
		return;
	page_counter_uncharge(&memcg->memory, nr_pages);
	if (do_swap_account)
		page_counter_uncharge(&memcg->memsw, nr_pages);
	css_put_many(&memcg->css, nr_pages);
}

static unsigned int page_nr_pages(struct page *page)
{
	return memcg_page_huge(page) ? 1U << compound_order(page) : 1U;
}

int mem_cgroup_try_charge(struct page *page, struct mm_struct *mm, gfp_t gfp_mask,
			  struct mem_cgroup **memcgp)
{
	struct mem_cgroup *memcg = nullptr;
	unsigned int nr_pages = 1;
	int ret = 0;

	// A null group with a return of 0 means that nothing was charged, either because the
	// controller is off or because the page already has its group. The commit and cancel functions
	// do nothing when they are given null.
	if (mem_cgroup_disabled())
		goto out;
	// A swap-cache page that already has a group keeps it.
	if (PageSwapCache(page) && page->mem_cgroup)
		goto out;
	nr_pages = page_nr_pages(page);
	// A page read back from swap goes to the group that owns its slot while that group lives.
	if (do_swap_account && PageSwapCache(page))
		memcg = try_get_mem_cgroup_from_page(page);
	if (!memcg)
		memcg = get_mem_cgroup_from_mm(mm);
	ret = try_charge(memcg, gfp_mask, nr_pages);
	css_put(&memcg->css);
	// A waived charge is booked on the root group, whose counters are not used. The caller sees
	// success, and the page still gets an owner and appears in the root's statistics.
	if (ret == -EINTR) {
		memcg = root_mem_cgroup;
		ret = 0;
	}
out:
	*memcgp = memcg;
	return ret;
}

// mem_cgroup_try_charge for callers that keep no group variable in memory: the group (or none)
// or an error pointer.
struct mem_cgroup *mem_cgroup_charge_page(struct page *page, struct mm_struct *mm, gfp_t gfp_mask)
{
	struct mem_cgroup *memcg;
	int err = mem_cgroup_try_charge(page, mm, gfp_mask, &memcg);

	return err ? (struct mem_cgroup *)ERR_PTR(err) : memcg;
}

// The page's group changes while it may be on an LRU list: under the list's lock it moves to
// the new group's vector with it.
static void commit_charge(struct page *page, struct mem_cgroup *memcg, bool lrucare)
{
	struct zone *zone = page_zone(page);
	unsigned long flags = 0;
	bool listed = false;

	if (lrucare) {
		spin_lock_irqsave(&zone->lru_lock, flags);
		if (PageLRU(page)) {
			ClearPageLRU(page);
			// The old group's vector has to be looked up before page->mem_cgroup changes. After
			// the change the lookup gives the new group's vector, and the removal would lower the
			// wrong list's size.
			del_page_from_lru_list(page, mem_cgroup_page_lruvec(page, zone), page_lru(page));
			listed = true;
		}
	}
	page->mem_cgroup = memcg;
	if (lrucare) {
		if (listed) {
			SetPageLRU(page);
			add_page_to_lru_list(page, mem_cgroup_page_lruvec(page, zone), page_lru(page));
		}
		spin_unlock_irqrestore(&zone->lru_lock, flags);
	}
}

void mem_cgroup_commit_charge(struct page *page, struct mem_cgroup *memcg, bool lrucare)
{
	unsigned long flags;
	int nr_pages;

	if (!memcg)
		return;
	nr_pages = (int)page_nr_pages(page);
	commit_charge(page, memcg, lrucare);
	// Statistics and event checks use this CPU's record with plain additions, so both run with
	// interrupts off and on one CPU.
	local_irq_save(flags);
	mem_cgroup_charge_statistics(memcg, page, nr_pages);
	memcg_check_events(memcg, page);
	local_irq_restore(flags);
	// The new charge covers memory plus swap already; the slot may live on for long, so its own
	// charge goes now rather than count the page twice.
	if (do_swap_account && PageSwapCache(page))
		mem_cgroup_uncharge_swap((swp_entry_t){ page_private(page) });
}

// Reclaim hands a page's charge to its slot as the page leaves the swap cache for swap: memory
// is uncharged, memory plus swap and the css reference stay with the slot. Called with
// interrupts off (the swap cache's tree lock).
void mem_cgroup_swapout(struct page *page, swp_entry_t entry)
{
	struct mem_cgroup *memcg;
	unsigned short oldid;

	if (!do_swap_account)
		return;
	memcg = page->mem_cgroup;
	// Read-ahead that was never charged.
	if (!memcg)
		return;
	// The group's id is written to the slot so that the charge can be found again without the
	// page. The slot must not have had an owner before: an old id here would mean a charge and a
	// reference that nobody returns.
	oldid = swap_cgroup_record(entry, (unsigned short)memcg->css.id);
	WARN_ON_ONCE(oldid);
	this_cpu_add(memcg->stat->count[MEM_CGROUP_STAT_SWAP], 1);
	page->mem_cgroup = nullptr;
	if (!mem_cgroup_is_root(memcg))
		page_counter_uncharge(&memcg->memory, 1);
	mem_cgroup_charge_statistics(memcg, page, -1);
	memcg_check_events(memcg, page);
}

void mem_cgroup_uncharge_swap(swp_entry_t entry)
{
	struct mem_cgroup *memcg;
	unsigned short id;

	if (!do_swap_account)
		return;
	// Clears the slot's owner and returns the previous one in one step, so that the charge is
	// given back once. Id 0 stands for a slot without a charge, as the slot is cleared with it.
	id = swap_cgroup_record(entry, 0);
	rcu_read_lock();
	memcg = mem_cgroup_from_id(id);
	if (memcg) {
		if (!mem_cgroup_is_root(memcg)) {
			page_counter_uncharge(&memcg->memsw, 1);
			css_put(&memcg->css);
		}
		this_cpu_sub(memcg->stat->count[MEM_CGROUP_STAT_SWAP], 1);
	}
	rcu_read_unlock();
}

void mem_cgroup_cancel_charge(struct page *page, struct mem_cgroup *memcg)
{
	if (!memcg)
		return;
	cancel_charge(memcg, page_nr_pages(page));
}

// A run of pages of one group, uncharged together.
struct uncharge_run {
	struct mem_cgroup *memcg;
	unsigned long nr_anon, nr_file, nr_huge, pgpgout;
	struct page *dummy_page;
};

static void uncharge_batch(struct uncharge_run *run)
{
	struct mem_cgroup *memcg = run->memcg;
	unsigned long nr_pages = run->nr_anon + run->nr_file;
	struct mem_cgroup_stat_cpu *stat;
	unsigned long flags;

	// The counters go down first and then waiting OOM tasks are woken, so that their retry finds
	// the room. The css references are put at the very end: the statistics still need the group,
	// and these may be the last references to it.
	if (!mem_cgroup_is_root(memcg)) {
		page_counter_uncharge(&memcg->memory, nr_pages);
		if (do_swap_account)
			page_counter_uncharge(&memcg->memsw, nr_pages);
		memcg_oom_recover(memcg);
	}
	local_irq_save(flags);
	stat = this_cpu_ptr(memcg->stat);
	stat->count[MEM_CGROUP_STAT_RSS] -= (long)run->nr_anon;
	stat->count[MEM_CGROUP_STAT_CACHE] -= (long)run->nr_file;
	stat->count[MEM_CGROUP_STAT_RSS_HUGE] -= (long)run->nr_huge;
	stat->events[MEM_CGROUP_EVENTS_PGPGOUT] += run->pgpgout;
	stat->nr_page_events += nr_pages;
	// The page only tells the soft-limit update which zone's tree to use; it is the last one of
	// the run. Its mem_cgroup is already null by now, so the group is passed separately.
	memcg_check_events(memcg, run->dummy_page);
	local_irq_restore(flags);
	if (!mem_cgroup_is_root(memcg))
		css_put_many(&memcg->css, nr_pages);
}

static void uncharge_list(struct list_head *page_list)
{
	struct uncharge_run run = {};
	struct list_head *next = page_list->next;

	// The body runs before the end test because __mem_cgroup_uncharge passes a page's own link as
	// the list head. There next equals page_list from the start, and a loop testing first would
	// skip the page. A truly empty list must be kept out by the caller.
	do {
		struct page *page = list_entry(next, struct page, lru);
		unsigned int nr_pages = 1;

		next = page->lru.next;
		if (!page->mem_cgroup)
			continue;
		// A change of group closes the run. A list with pages of groups A, A, B, A makes three
		// batches, since the list is not sorted; the result is the same, only with more counter
		// updates.
		if (run.memcg != page->mem_cgroup) {
			if (run.memcg)
				uncharge_batch(&run);
			run = {};
			run.memcg = page->mem_cgroup;
		}
		if (memcg_page_huge(page)) {
			nr_pages = 1U << compound_order(page);
			run.nr_huge += nr_pages;
		}
		if (PageAnon(page))
			run.nr_anon += nr_pages;
		else
			run.nr_file += nr_pages;
		page->mem_cgroup = nullptr;
		run.pgpgout++;
		run.dummy_page = page;
	} while (next != page_list);
	if (run.memcg)
		uncharge_batch(&run);
}

void __mem_cgroup_uncharge(struct page *page)
{
	if (mem_cgroup_disabled() || !page->mem_cgroup)
		return;
	// The page's own list link serves as a one-page list: the page is off every list here.
	INIT_LIST_HEAD(&page->lru);
	uncharge_list(&page->lru);
}

void mem_cgroup_uncharge_list(struct list_head *page_list)
{
	if (mem_cgroup_disabled() || list_empty(page_list))
		return;
	uncharge_list(page_list);
}

void mem_cgroup_migrate(struct page *oldpage, struct page *newpage, bool lrucare)
{
	struct mem_cgroup *memcg;

	if (mem_cgroup_disabled() || newpage->mem_cgroup)
		return;
	// The new page takes over the old one's charge, so the counters are not touched and a full
	// group can still migrate its pages. If the new page has a group already, nothing is done.
	memcg = oldpage->mem_cgroup;
	if (!memcg)
		return;
	// The charge, its references and statistics go over unchanged.
	commit_charge(oldpage, nullptr, lrucare);
	commit_charge(newpage, memcg, lrucare);
}

void mem_cgroup_split_huge_fixup(struct page *head)
{
	struct mem_cgroup *memcg = head->mem_cgroup;

	if (mem_cgroup_disabled() || !memcg)
		return;
	// Only the head of a huge page carries the group. After the split each part is a page of its
	// own and is uncharged alone, so each needs the pointer; counters and references already cover
	// them all.
	for (unsigned int i = 1; i < (1U << compound_order(head)); i++)
		head[i].mem_cgroup = memcg;
	unsigned long flags;

	local_irq_save(flags);
	this_cpu_ptr(memcg->stat)->count[MEM_CGROUP_STAT_RSS_HUGE] -= 512;
	local_irq_restore(flags);
}

// ---- page statistics against moves ---------------------------------------------------------------

struct mem_cgroup *mem_cgroup_begin_page_stat(struct page *page)
{
	struct mem_cgroup *memcg;
	unsigned long flags;

	// The RCU read lock is held on return in every case, also with a null result, and
	// mem_cgroup_end_page_stat releases it. Callers must make that second call whatever this one
	// returned.
	rcu_read_lock();
	if (mem_cgroup_disabled())
		return nullptr;
again:
	memcg = page->mem_cgroup;
	if (unlikely(!memcg))
		return nullptr;
	// No move is draining this group, so the statistics can be updated without the lock.
	// mem_cgroup_move_charge raises moving_account and then waits for RCU readers, which covers
	// updates that passed this test just before.
	if (atomic_read(&memcg->moving_account) <= 0)
		return memcg;
	spin_lock_irqsave(&memcg->move_lock, flags);
	// The page may have been moved between the read and the lock. The lock taken then belongs to
	// the old group and protects nothing, so it is dropped and the new group is tried.
	if (memcg != page->mem_cgroup) {
		spin_unlock_irqrestore(&memcg->move_lock, flags);
		goto again;
	}
	// The owner and the interrupt flags are kept in the group while the lock is held.
	// mem_cgroup_end_page_stat compares the owner with the current task to find out whether this
	// update took the lock at all.
	memcg->move_lock_task = current;
	memcg->move_lock_flags = flags;
	return memcg;
}

void mem_cgroup_end_page_stat(struct mem_cgroup *memcg)
{
	if (memcg && memcg->move_lock_task == current) {
		unsigned long flags = memcg->move_lock_flags;

		memcg->move_lock_task = nullptr;
		memcg->move_lock_flags = 0;
		spin_unlock_irqrestore(&memcg->move_lock, flags);
	}
	rcu_read_unlock();
}

void mem_cgroup_update_page_stat(struct mem_cgroup *memcg, enum mem_cgroup_stat_index idx, int val)
{
	if (memcg)
		this_cpu_add(memcg->stat->count[idx], val);
}

void __mem_cgroup_count_vm_event(struct mm_struct *mm, enum vm_event_item idx)
{
	struct mem_cgroup *memcg;

	rcu_read_lock();
	memcg = mem_cgroup_from_task(READ_ONCE(mm->owner));
	if (memcg) {
		if (idx == PGFAULT)
			this_cpu_add(memcg->stat->events[MEM_CGROUP_EVENTS_PGFAULT], 1);
		else if (idx == PGMAJFAULT)
			this_cpu_add(memcg->stat->events[MEM_CGROUP_EVENTS_PGMAJFAULT], 1);
	}
	rcu_read_unlock();
}
EXPORT_SYMBOL(__mem_cgroup_count_vm_event);

// ---- usage, thresholds ---------------------------------------------------------------------------

// Usage in pages; the root group is never charged, so its usage is what its sub-tree holds.
static unsigned long mem_cgroup_usage(struct mem_cgroup *memcg, bool swap)
{
	struct mem_cgroup *iter;
	long cache = 0, rss = 0, swp = 0;

	if (!mem_cgroup_is_root(memcg))
		return page_counter_read(swap ? &memcg->memsw : &memcg->memory);
	for_each_mem_cgroup_tree(iter, memcg) {
		cache += mem_cgroup_read_stat(iter, MEM_CGROUP_STAT_CACHE);
		rss += mem_cgroup_read_stat(iter, MEM_CGROUP_STAT_RSS);
		if (swap)
			swp += mem_cgroup_read_stat(iter, MEM_CGROUP_STAT_SWAP);
	}
	// A page may be charged on one CPU and uncharged on another, and the counts are read one after
	// the other, so a sum can briefly come out negative. It is taken as 0, since the conversion to
	// unsigned would turn it into an enormous usage.
	return (unsigned long)(max(cache, 0L) + max(rss, 0L) + (swap ? max(swp, 0L) : 0L));
}

static void __mem_cgroup_threshold(struct mem_cgroup *memcg, bool swap)
{
	struct mem_cgroup_threshold_ary *t;
	u64 usage;
	int i;

	rcu_read_lock();
	t = rcu_dereference(swap ? memcg->memsw_thresholds.primary : memcg->thresholds.primary);
	if (!t)
		goto unlock;
	usage = (u64)mem_cgroup_usage(memcg, swap) * PAGE_SIZE;
	// Each crossing since the last check, either way, signals the entries crossed once.
	i = t->current_threshold;
	// current_threshold is the last entry at or below the usage, or -1. With thresholds 4096, 8192
	// and 16384 and a current index of 2, a fall to 8192 signals the third entry and leaves i at
	// 1. The upward loop starts at 2, finds 16384 still above the usage, and 1 is stored.
	for (; i >= 0 && unlikely(t->entries[i].threshold > usage); i--)
		eventfd_signal(t->entries[i].eventfd, 1);
	i++;
	for (; i < (int)t->size && unlikely(t->entries[i].threshold <= usage); i++)
		eventfd_signal(t->entries[i].eventfd, 1);
	t->current_threshold = i - 1;
unlock:
	rcu_read_unlock();
}

static void mem_cgroup_threshold(struct mem_cgroup *memcg)
{
	// A charge also raises the usage of the groups its counters are chained to, so their
	// thresholds are checked too. The climb ends at the first group whose counters have no parent.
	while (memcg) {
		__mem_cgroup_threshold(memcg, false);
		if (do_swap_account)
			__mem_cgroup_threshold(memcg, true);
		memcg = parent_mem_cgroup(memcg);
	}
}

// ---- soft-limit trees ----------------------------------------------------------------------------

struct mem_cgroup_tree_per_zone {
	struct rb_root rb_root;
	spinlock_t lock;
};

struct mem_cgroup_tree_per_node {
	struct mem_cgroup_tree_per_zone rb_tree_per_zone[MAX_NR_ZONES];
};

// Null until mem_cgroup_init has run; code that updates or walks the trees has to allow for that.
// There is one tree per zone, ordered by how far a group is over its soft limit.
static struct mem_cgroup_tree_per_node *soft_limit_tree[1];

static struct mem_cgroup_tree_per_zone *soft_limit_tree_of(int zid)
{
	return soft_limit_tree[0] ? &soft_limit_tree[0]->rb_tree_per_zone[zid] : nullptr;
}

static unsigned long soft_limit_excess(struct mem_cgroup *memcg)
{
	unsigned long nr_pages = page_counter_read(&memcg->memory);
	unsigned long soft_limit = READ_ONCE(memcg->soft_limit);

	return nr_pages > soft_limit ? nr_pages - soft_limit : 0;
}

static void __mem_cgroup_insert_exceeded(struct mem_cgroup_per_zone *mz,
					 struct mem_cgroup_tree_per_zone *mctz,
					 unsigned long new_usage_in_excess)
{
	struct rb_node **p = &mctz->rb_root.rb_node, *parent = nullptr;

	// usage_in_excess is the sort key and must not change while the node is linked, or the tree's
	// order breaks. Callers therefore remove the node first and insert it again with the new
	// value; an excess of 0 leaves it out.
	if (mz->on_tree)
		return;
	mz->usage_in_excess = new_usage_in_excess;
	if (!mz->usage_in_excess)
		return;
	while (*p) {
		struct mem_cgroup_per_zone *mz_node;

		parent = *p;
		mz_node = rb_entry(parent, struct mem_cgroup_per_zone, tree_node);
		// Equal keys go right.
		if (mz->usage_in_excess < mz_node->usage_in_excess)
			p = &(*p)->rb_left;
		else
			p = &(*p)->rb_right;
	}
	rb_link_node(&mz->tree_node, parent, p);
	rb_insert_color(&mz->tree_node, &mctz->rb_root);
	mz->on_tree = true;
}

static void __mem_cgroup_remove_exceeded(struct mem_cgroup_per_zone *mz,
					 struct mem_cgroup_tree_per_zone *mctz)
{
	if (!mz->on_tree)
		return;
	rb_erase(&mz->tree_node, &mctz->rb_root);
	mz->on_tree = false;
}

static void mem_cgroup_remove_exceeded(struct mem_cgroup_per_zone *mz,
				       struct mem_cgroup_tree_per_zone *mctz)
{
	unsigned long flags;

	spin_lock_irqsave(&mctz->lock, flags);
	__mem_cgroup_remove_exceeded(mz, mctz);
	spin_unlock_irqrestore(&mctz->lock, flags);
}

static void mem_cgroup_update_tree(struct mem_cgroup *memcg, struct page *page)
{
	struct mem_cgroup_tree_per_zone *mctz = soft_limit_tree_of(page_zonenum(page));

	if (!mctz)
		return;
	for (; memcg; memcg = parent_mem_cgroup(memcg)) {
		struct mem_cgroup_per_zone *mz = mem_cgroup_page_zoneinfo(memcg, page);
		unsigned long excess = soft_limit_excess(memcg);

		// A group that is on the tree but no longer over its limit goes through here as well: it
		// is removed, and the insertion with excess 0 does not put it back.
		if (excess || mz->on_tree) {
			unsigned long flags;

			spin_lock_irqsave(&mctz->lock, flags);
			__mem_cgroup_remove_exceeded(mz, mctz);
			__mem_cgroup_insert_exceeded(mz, mctz, excess);
			spin_unlock_irqrestore(&mctz->lock, flags);
		}
	}
}

static struct mem_cgroup_per_zone *
__mem_cgroup_largest_soft_limit_node(struct mem_cgroup_tree_per_zone *mctz)
{
	struct mem_cgroup_per_zone *mz;

retry:
	if (!rb_last(&mctz->rb_root))
		return nullptr;
	// The rightmost node has the largest stored excess. That value may be out of date, since it is
	// refreshed only every so many page events, so the present excess is computed again before the
	// group is accepted.
	mz = rb_entry(rb_last(&mctz->rb_root), struct mem_cgroup_per_zone, tree_node);
	// The chosen group is taken off the tree, so that two reclaimers do not pick the same one and
	// the retry comes to an end. mem_cgroup_soft_limit_reclaim puts it back with a fresh excess.
	__mem_cgroup_remove_exceeded(mz, mctz);
	if (!soft_limit_excess(mz->memcg) || !css_tryget_online(&mz->memcg->css))
		goto retry;
	return mz;
}

static struct mem_cgroup_per_zone *
mem_cgroup_largest_soft_limit_node(struct mem_cgroup_tree_per_zone *mctz)
{
	struct mem_cgroup_per_zone *mz;

	spin_lock_irq(&mctz->lock);
	mz = __mem_cgroup_largest_soft_limit_node(mctz);
	spin_unlock_irq(&mctz->lock);
	return mz;
}

static unsigned long mem_cgroup_soft_reclaim(struct mem_cgroup *root_memcg, struct zone *zone,
					     gfp_t gfp_mask, unsigned long *total_scanned)
{
	struct mem_cgroup *victim = nullptr;
	// The aim is a quarter of the excess per call: a group 400 pages over its soft limit is let go
	// after two or more full passes once 100 pages were freed, or at once when it has fallen to
	// the limit.
	unsigned long excess = soft_limit_excess(root_memcg) / 4;
	unsigned long total = 0;
	struct mem_cgroup_reclaim_cookie reclaim = {zone, 0, 0};
	int loop = 0;

	for (;;) {
		// When the walk ends, victim is null and the next call starts a new pass, joining the
		// generation then current. The cookie's position is shared with other reclaimers of this
		// zone at priority 0.
		victim = mem_cgroup_iter(root_memcg, victim, &reclaim);
		if (!victim) {
			loop++;
			if (loop >= 2) {
				// Two passes that freed nothing: the group has nothing to give.
				if (!total || total >= excess || loop > 100)
					break;
			}
			continue;
		}
		total += mem_cgroup_shrink_node_zone(victim, gfp_mask, true, zone, total_scanned);
		if (!soft_limit_excess(root_memcg))
			break;
	}
	// Needed when the loop ended on the limit check with a victim in hand. After the other exit
	// victim is null and this does nothing.
	mem_cgroup_iter_break(root_memcg, victim);
	return total;
}

unsigned long mem_cgroup_soft_limit_reclaim(struct zone *zone, int order, gfp_t gfp_mask,
					    unsigned long *total_scanned)
{
	struct mem_cgroup_per_zone *mz, *next_mz = nullptr;
	struct mem_cgroup_tree_per_zone *mctz;
	unsigned long nr_reclaimed = 0;
	int loop = 0;

	// Soft limits are only enforced for single pages: reclaim from the worst group says nothing
	// about getting contiguous memory.
	if (order > 0 || mem_cgroup_disabled())
		return 0;
	mctz = soft_limit_tree_of(zone_idx(zone));
	if (!mctz || RB_EMPTY_ROOT(&mctz->rb_root))
		return 0;
	do {
		unsigned long reclaimed, excess;

		mz = next_mz ? next_mz : mem_cgroup_largest_soft_limit_node(mctz);
		next_mz = nullptr;
		if (!mz)
			break;
		reclaimed = mem_cgroup_soft_reclaim(mz->memcg, zone, gfp_mask, total_scanned);
		nr_reclaimed += reclaimed;
		spin_lock_irq(&mctz->lock);
		// The tree lock was not held during reclaim, so a charge may have put the group back
		// meanwhile. It is removed again before the insertion, which would otherwise keep the old
		// key.
		__mem_cgroup_remove_exceeded(mz, mctz);
		// The next candidate is chosen while the group that gave nothing is still off the tree. In
		// the other order the same group could be chosen again at once.
		if (!reclaimed)
			next_mz = __mem_cgroup_largest_soft_limit_node(mctz);
		excess = soft_limit_excess(mz->memcg);
		__mem_cgroup_insert_exceeded(mz, mctz, excess);
		spin_unlock_irq(&mctz->lock);
		css_put(&mz->memcg->css);
		loop++;
		if (!nr_reclaimed && (!next_mz || loop > 2))
			break;
	} while (!nr_reclaimed);
	// The loop may end with a next candidate already chosen and referenced. Its reference is
	// returned here; the group is off the tree until a later event check finds it over its limit
	// again.
	if (next_mz)
		css_put(&next_mz->memcg->css);
	return nr_reclaimed;
}

// ---- OOM -----------------------------------------------------------------------------------------

static DEFINE_SPINLOCK(oom_info_lock);

static void pr_cont_memcg_path(struct mem_cgroup *memcg)
{
	pr_cont_kernfs_path(memcg->css.cgroup->kn);
}

void mem_cgroup_print_oom_info(struct mem_cgroup *memcg, struct task_struct *p)
{
	struct mem_cgroup *iter;

	// Reports come from under the task-list lock: a spinlock keeps two of them apart.
	spin_lock(&oom_info_lock);
	rcu_read_lock();
	if (p) {
		pr_info("Task in ");
		pr_cont_memcg_path(mem_cgroup_from_task(p));
		pr_cont(" killed as a result of limit of ");
	} else {
		pr_info("Memory limit reached of cgroup ");
	}
	pr_cont_memcg_path(memcg);
	pr_cont("\n");
	rcu_read_unlock();

	pr_info("memory: usage %llukB, limit %llukB, failcnt %lu\n",
		(u64)page_counter_read(&memcg->memory) * 4, (u64)memcg->memory.limit * 4,
		memcg->memory.failcnt);
	pr_info("memory+swap: usage %llukB, limit %llukB, failcnt %lu\n",
		(u64)page_counter_read(&memcg->memsw) * 4, (u64)memcg->memsw.limit * 4,
		memcg->memsw.failcnt);
	pr_info("kmem: usage %llukB, limit %llukB, failcnt %lu\n",
		(u64)page_counter_read(&memcg->kmem) * 4, (u64)memcg->kmem.limit * 4,
		memcg->kmem.failcnt);

	for_each_mem_cgroup_tree(iter, memcg) {
		pr_info("Memory cgroup stats for ");
		pr_cont_memcg_path(iter);
		pr_cont(":");
		for (int i = 0; i < MEM_CGROUP_STAT_NSTATS; i++) {
			if (i == MEM_CGROUP_STAT_SWAP && !do_swap_account)
				continue;
			pr_cont(" %s:%ldKB", mem_cgroup_stat_names[i],
				mem_cgroup_read_stat(iter, (enum mem_cgroup_stat_index)i) * 4);
		}
		for (int i = 0; i < NR_LRU_LISTS; i++)
			pr_cont(" %s:%luKB", mem_cgroup_lru_names[i],
				mem_cgroup_lru_pages(iter, (enum lru_list)i) * 4);
		pr_cont("\n");
	}
	spin_unlock(&oom_info_lock);
}

static void mem_cgroup_mark_under_oom(struct mem_cgroup *memcg)
{
	struct mem_cgroup *iter;

	for_each_mem_cgroup_tree(iter, memcg)
		atomic_inc(&iter->under_oom);
}

static void mem_cgroup_unmark_under_oom(struct mem_cgroup *memcg)
{
	struct mem_cgroup *iter;

	// Stops at 0 because the set of groups may have changed since the marking: a child created
	// during the OOM was never counted up, and a plain decrement would leave it at -1, which reads
	// as being under OOM.
	for_each_mem_cgroup_tree(iter, memcg)
		atomic_add_unless(&iter->under_oom, -1, 0);
}

// Only one task handles the OOM of a sub-tree; a group already locked makes the whole attempt
// fail, and the flags set so far are cleared again.
static bool mem_cgroup_oom_trylock(struct mem_cgroup *memcg)
{
	struct mem_cgroup *iter, *failed = nullptr;

	spin_lock(&memcg_oom_lock);
	for_each_mem_cgroup_tree(iter, memcg) {
		if (iter->oom_lock) {
			failed = iter;
			mem_cgroup_iter_break(memcg, iter);
			break;
		}
		iter->oom_lock = true;
	}
	// The second walk visits the groups in the same order and stops at the one that failed, so it
	// clears only the flags set in this attempt. The flag of the failed group belongs to the task
	// that is handling its OOM.
	if (failed) {
		for_each_mem_cgroup_tree(iter, memcg) {
			if (iter == failed) {
				mem_cgroup_iter_break(memcg, iter);
				break;
			}
			iter->oom_lock = false;
		}
	}
	spin_unlock(&memcg_oom_lock);
	return !failed;
}

static void mem_cgroup_oom_unlock(struct mem_cgroup *memcg)
{
	struct mem_cgroup *iter;

	spin_lock(&memcg_oom_lock);
	for_each_mem_cgroup_tree(iter, memcg)
		iter->oom_lock = false;
	spin_unlock(&memcg_oom_lock);
}

struct oom_wait_info {
	struct mem_cgroup *memcg;
	wait_queue_t wait;
};

static int memcg_oom_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *arg)
{
	struct mem_cgroup *wake_memcg = (struct mem_cgroup *)arg, *oom_wait_memcg;
	struct oom_wait_info *oom_wait_info = container_of(wait, struct oom_wait_info, wait);

	oom_wait_memcg = oom_wait_info->memcg;
	// A wake-up concerns a waiter if one group lies within the other's sub-tree: memory freed in a
	// child makes room in the waiting parent, and a raised limit on a parent makes room for a
	// child. Returning 0 leaves the waiter asleep.
	if (!mem_cgroup_is_descendant(wake_memcg, oom_wait_memcg) &&
	    !mem_cgroup_is_descendant(oom_wait_memcg, wake_memcg))
		return 0;
	return autoremove_wake_function(wait, mode, sync, arg);
}

void memcg_oom_recover(struct mem_cgroup *memcg)
{
	// under_oom is tested first so that ordinary uncharging, which calls this for each batch,
	// stays off the shared wait queue when nobody is short of memory.
	if (memcg && atomic_read(&memcg->under_oom)) {
		atomic_inc(&memcg->oom_wakeups);
		__wake_up(&memcg_oom_waitq, TASK_NORMAL, 0, memcg);
	}
}

static void mem_cgroup_oom_notify_cb(struct mem_cgroup *memcg);

static void mem_cgroup_oom_notify(struct mem_cgroup *memcg)
{
	struct mem_cgroup *iter;

	for_each_mem_cgroup_tree(iter, memcg)
		mem_cgroup_oom_notify_cb(iter);
}

static void mem_cgroup_out_of_memory(struct mem_cgroup *memcg, gfp_t gfp_mask, int order)
{
	struct mem_cgroup *iter;
	struct task_struct *chosen = nullptr;
	unsigned long chosen_points = 0, totalpages;
	unsigned int points = 0;
	unsigned long flags;

	// A dying task frees its memory itself: let it use the reserves to get there.
	if (fatal_signal_pending(current) ||
	    ((current->flags & PF_EXITING) &&
	     !(current->signal->flags & GRP_COREDUMP))) {
		mark_tsk_oom_victim(current);
		return;
	}
	check_panic_on_oom(CONSTRAINT_MEMCG, gfp_mask, order);
	// Scores are measured against the memory the group could use at most. With a limit of 100
	// pages, 50 pages of swap and a memory-plus-swap limit of 120, the base is 120; with
	// swappiness 0 swap does not count and it is 100.
	totalpages = memcg->memory.limit;
	if (mem_cgroup_swappiness(memcg))
		totalpages = min(totalpages + total_swap_pages, memcg->memsw.limit);
	if (!totalpages)
		totalpages = 1;
	for_each_mem_cgroup_tree(iter, memcg) {
		struct css_task_iter it;
		struct task_struct *task;

		css_task_iter_start(&iter->css, &it);
		while ((task = css_task_iter_next(&it))) {
			unsigned long score;

			switch (oom_scan_process_thread(task, false)) {
			case OOM_SCAN_SELECT:
				if (chosen)
					put_task_struct(chosen);
				chosen = task;
				chosen_points = ULONG_MAX;
				get_task_struct(chosen);
				continue;
			case OOM_SCAN_CONTINUE:
				continue;
			case OOM_SCAN_ABORT:
				// An abort leaves three things open: the task iterator, the group walk's reference
				// and the reference on a task chosen so far. All have to be released before
				// returning, and nothing is killed.
				css_task_iter_end(&it);
				mem_cgroup_iter_break(memcg, iter);
				if (chosen)
					put_task_struct(chosen);
				return;
			case OOM_SCAN_OK:
				break;
			}
			score = oom_badness(task, memcg, nullptr, totalpages);
			if (!score || score < chosen_points)
				continue;
			// On equal scores a thread-group leader already chosen is kept, and any other thread
			// gives way to the later one. In this way the report tends to name the process by its
			// leader.
			if (score == chosen_points && chosen && thread_group_leader(chosen))
				continue;
			if (chosen)
				put_task_struct(chosen);
			chosen = task;
			chosen_points = score;
			get_task_struct(chosen);
		}
		css_task_iter_end(&it);
	}
	if (!chosen)
		return;
	// Turns the score into thousandths of the group's memory: 30 pages out of 120 give 250. The
	// product is formed in 64 bits, and totalpages was raised to at least 1 above.
	points = (unsigned int)((u64)chosen_points * 1000 / totalpages);
	read_lock_irqsave(&tasklist_lock, flags);
	oom_kill_process(chosen, gfp_mask, order, points, totalpages, memcg, nullptr,
			 "Memory cgroup out of memory");
	read_unlock_irqrestore(&tasklist_lock, flags);
}

void __mem_cgroup_fault_begin(struct mm_struct *mm, unsigned int flags)
{
	__mem_cgroup_count_vm_event(mm, PGFAULT);
	if (flags & FF_USER)
		current->memcg_oom.may_oom = 1;
}

void __mem_cgroup_fault_end(struct mm_struct *mm, unsigned int flags, int ret)
{
	if (ret & FR_MAJOR)
		__mem_cgroup_count_vm_event(mm, PGMAJFAULT);
	if (!(flags & FF_USER))
		return;
	current->memcg_oom.may_oom = 0;
	// The charge failed on the way, but the fault did not end in an OOM result, so there is
	// nothing to wait for. The record and its css reference are dropped without killing.
	if (unlikely(current->memcg_oom.memcg) && !(ret & FR_OOM))
		mem_cgroup_oom_synchronize(false);
}

bool mem_cgroup_oom_synchronize(bool handle)
{
	struct mem_cgroup *memcg = current->memcg_oom.memcg;
	struct oom_wait_info owait;
	bool locked;

	// Returns false when no group OOM was recorded, and true when there was one, even if it was
	// only cleaned up. Either way the record is gone after a true result.
	if (!memcg)
		return false;
	if (!handle || oom_killer_disabled)
		goto cleanup;

	owait.memcg = memcg;
	owait.wait.flags = 0;
	owait.wait.func = memcg_oom_wake_function;
	owait.wait.private_ = current;
	INIT_LIST_HEAD(&owait.wait.task_list);

	// The task goes on the wait queue before it tries the OOM lock. If memory is freed or the
	// lock's holder finishes right after the attempt fails, the wake-up still finds it and
	// schedule returns at once.
	prepare_to_wait(&memcg_oom_waitq, &owait.wait, TASK_KILLABLE);
	mem_cgroup_mark_under_oom(memcg);
	locked = mem_cgroup_oom_trylock(memcg);
	if (locked)
		mem_cgroup_oom_notify(memcg);
	// Only the task that holds the lock kills, and it leaves the queue first, as it is not going
	// to sleep. With oom_kill_disable set even the holder sleeps, until memory is freed, a limit
	// is raised or killing is allowed again.
	if (locked && !memcg->oom_kill_disable) {
		mem_cgroup_unmark_under_oom(memcg);
		finish_wait(&memcg_oom_waitq, &owait.wait);
		mem_cgroup_out_of_memory(memcg, current->memcg_oom.gfp_mask,
					 current->memcg_oom.order);
	} else {
		schedule();
		mem_cgroup_unmark_under_oom(memcg);
		finish_wait(&memcg_oom_waitq, &owait.wait);
	}
	if (locked) {
		mem_cgroup_oom_unlock(memcg);
		// Contenders for the lock may have missed the wake-ups of the kill.
		memcg_oom_recover(memcg);
	}
cleanup:
	// The record has to be cleared while the task's reference still holds the group; after css_put
	// the record may be gone. A later fault then starts without an old OOM in try_charge.
	current->memcg_oom.memcg = nullptr;
	css_put(&memcg->css);
	return true;
}

// ---- limits --------------------------------------------------------------------------------------

static int memcg_nr_groups(struct mem_cgroup *memcg)
{
	struct mem_cgroup *iter;
	int n = 0;

	for_each_mem_cgroup_tree(iter, memcg)
		n++;
	return n;
}

static int resize_limit(struct mem_cgroup *memcg, unsigned long limit, bool memsw)
{
	struct page_counter *counter = memsw ? &memcg->memsw : &memcg->memory;
	// A larger sub-tree gets more attempts, since one round of reclaim may reach only some of its
	// groups: a group with two children starts with 5 * 3 = 15.
	int retries = MEM_CGROUP_RECLAIM_RETRIES * memcg_nr_groups(memcg);
	unsigned long oldusage = page_counter_read(counter), curusage;
	bool enlarge = false;
	int ret;

	do {
		if (signal_pending(current)) {
			ret = -EINTR;
			break;
		}
		mutex_lock(&memcg_limit_mutex);
		// The memory limit never exceeds the memory-plus-swap limit.
		if (memsw ? limit < memcg->memory.limit : limit > memcg->memsw.limit) {
			mutex_unlock(&memcg_limit_mutex);
			ret = -EINVAL;
			break;
		}
		// Compared before the counter is changed, as page_counter_limit sets the field it reads.
		// Only a higher limit can help tasks waiting in OOM, so only then are they woken below.
		if (limit > counter->limit)
			enlarge = true;
		ret = page_counter_limit(counter, limit);
		mutex_unlock(&memcg_limit_mutex);
		if (!ret)
			break;
		// The usage is above the wanted limit, so some is reclaimed and the limit is tried again.
		// For memory plus swap, swapping is left out because it does not lower that counter.
		try_to_free_mem_cgroup_pages(memcg, 1, GFP_KERNEL, !memsw);
		curusage = page_counter_read(counter);
		// Only a round that brings no new low uses up a retry. As long as usage keeps falling the
		// loop goes on, and a pending signal ends it with -EINTR.
		if (curusage >= oldusage)
			retries--;
		else
			oldusage = curusage;
	} while (retries);
	if (!ret && enlarge)
		memcg_oom_recover(memcg);
	return ret;
}

int mem_cgroup_resize_limit(struct mem_cgroup *memcg, unsigned long limit)
{
	return resize_limit(memcg, limit, false);
}

static int mem_cgroup_force_empty(struct mem_cgroup *memcg)
{
	int nr_retries = MEM_CGROUP_RECLAIM_RETRIES;

	// Pages waiting in the per-CPU LRU batches are on no list and would be missed by reclaim, so
	// they are put on their lists first.
	lru_add_drain_all();
	while (nr_retries && page_counter_read(&memcg->memory)) {
		if (signal_pending(current))
			return -EINTR;
		// Only a round that frees nothing costs a retry, followed by a tenth of a second for
		// writeback to get on. The function also returns 0 when pages remain after the last retry.
		if (!try_to_free_mem_cgroup_pages(memcg, 1, GFP_KERNEL, true)) {
			nr_retries--;
			congestion_wait(BLK_RW_ASYNC, HZ / 10);
		}
	}
	return 0;
}

// ---- control files -------------------------------------------------------------------------------

static struct page_counter *memcg_counter(struct mem_cgroup *memcg, unsigned int type)
{
	switch (type) {
	case _MEM:
		return &memcg->memory;
	case _MEMSWAP:
		return &memcg->memsw;
	case _KMEM:
		return &memcg->kmem;
	default:
		BUG();
	}
}

static u64 mem_cgroup_read_u64(struct cgroup_subsys_state *css, struct cftype *cft)
{
	struct mem_cgroup *memcg = mem_cgroup_from_css(css);
	struct page_counter *counter = memcg_counter(memcg, MEMFILE_TYPE(cft->private_));

	switch (MEMFILE_ATTR(cft->private_)) {
	case RES_USAGE:
		if (counter == &memcg->memory)
			return (u64)mem_cgroup_usage(memcg, false) * PAGE_SIZE;
		if (counter == &memcg->memsw)
			return (u64)mem_cgroup_usage(memcg, true) * PAGE_SIZE;
		return (u64)page_counter_read(counter) * PAGE_SIZE;
	case RES_LIMIT:
		return (u64)counter->limit * PAGE_SIZE;
	case RES_MAX_USAGE:
		return (u64)counter->watermark * PAGE_SIZE;
	case RES_FAILCNT:
		return counter->failcnt;
	case RES_SOFT_LIMIT:
		return (u64)memcg->soft_limit * PAGE_SIZE;
	default:
		BUG();
	}
}

static ssize_t mem_cgroup_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
	struct mem_cgroup *memcg = mem_cgroup_from_css(of_css(of));
	struct cftype *cft = (struct cftype *)of->kn->priv;
	unsigned long nr_pages;
	int ret;

	buf = strim(buf);
	// "-1" means no limit. The text is given in bytes and comes back as pages, the unit of the
	// counters; the read side multiplies by PAGE_SIZE again.
	ret = page_counter_memparse(buf, "-1", &nr_pages);
	if (ret)
		return ret;
	switch (MEMFILE_ATTR(cft->private_)) {
	case RES_LIMIT:
		if (mem_cgroup_is_root(memcg)) {
			ret = -EINVAL;
			break;
		}
		switch (MEMFILE_TYPE(cft->private_)) {
		case _MEM:
			ret = resize_limit(memcg, nr_pages, false);
			break;
		case _MEMSWAP:
			ret = resize_limit(memcg, nr_pages, true);
			break;
		default:
			ret = -EINVAL;
			break;
		}
		break;
	case RES_SOFT_LIMIT:
		memcg->soft_limit = nr_pages;
		ret = 0;
		break;
	default:
		ret = -EINVAL;
		break;
	}
	return ret ?: (ssize_t)nbytes;
}

static ssize_t mem_cgroup_reset(struct kernfs_open_file *of, char *, size_t nbytes, loff_t)
{
	struct mem_cgroup *memcg = mem_cgroup_from_css(of_css(of));
	struct cftype *cft = (struct cftype *)of->kn->priv;
	struct page_counter *counter = memcg_counter(memcg, MEMFILE_TYPE(cft->private_));

	switch (MEMFILE_ATTR(cft->private_)) {
	case RES_MAX_USAGE:
		// The peak restarts from the present usage and not from 0, so it is never below what the
		// group is using now.
		counter->watermark = page_counter_read(counter);
		break;
	case RES_FAILCNT:
		counter->failcnt = 0;
		break;
	default:
		BUG();
	}
	return (ssize_t)nbytes;
}

static ssize_t mem_cgroup_force_empty_write(struct kernfs_open_file *of, char *, size_t nbytes,
					    loff_t)
{
	struct mem_cgroup *memcg = mem_cgroup_from_css(of_css(of));

	if (mem_cgroup_is_root(memcg))
		return -EINVAL;
	return mem_cgroup_force_empty(memcg) ?: (ssize_t)nbytes;
}

static u64 mem_cgroup_hierarchy_read(struct cgroup_subsys_state *css, struct cftype *)
{
	return mem_cgroup_from_css(css)->use_hierarchy;
}

static int mem_cgroup_hierarchy_write(struct cgroup_subsys_state *css, struct cftype *, u64 val)
{
	struct mem_cgroup *memcg = mem_cgroup_from_css(css);
	struct mem_cgroup *parent_memcg = css_parent_memcg(memcg);
	int ret = 0;

	mutex_lock(&memcg_create_mutex);
	if (memcg->use_hierarchy == val)
		goto out;
	// A child under a hierarchical parent keeps the flag: its counters are chained already.
	if ((!parent_memcg || !parent_memcg->use_hierarchy) && (val == 1 || val == 0)) {
		// Existing children chose their counters' parents when they came online, and this flag
		// does not rechain them. The change is therefore refused while there are online children.
		if (css_has_online_children(&memcg->css))
			ret = -EBUSY;
		else
			memcg->use_hierarchy = val;
	} else {
		ret = -EINVAL;
	}
out:
	mutex_unlock(&memcg_create_mutex);
	return ret;
}

static u64 mem_cgroup_swappiness_read(struct cgroup_subsys_state *css, struct cftype *)
{
	return (u64)mem_cgroup_swappiness(mem_cgroup_from_css(css));
}

static int mem_cgroup_swappiness_write(struct cgroup_subsys_state *css, struct cftype *, u64 val)
{
	struct mem_cgroup *memcg = mem_cgroup_from_css(css);

	if (val > 100)
		return -EINVAL;
	if (css->parent)
		memcg->swappiness = (int)val;
	else
		vm_swappiness = (int)val;
	return 0;
}

static u64 mem_cgroup_move_charge_read(struct cgroup_subsys_state *css, struct cftype *)
{
	return mem_cgroup_from_css(css)->move_charge_at_immigrate;
}

#define MOVE_CHARGE_TYPE_ANON 0x1UL
#define MOVE_CHARGE_TYPE_FILE 0x2UL
#define MOVE_CHARGE_TYPE_MASK (MOVE_CHARGE_TYPE_ANON | MOVE_CHARGE_TYPE_FILE)

static int mem_cgroup_move_charge_write(struct cgroup_subsys_state *css, struct cftype *, u64 val)
{
	if (val & ~(u64)MOVE_CHARGE_TYPE_MASK)
		return -EINVAL;
	// A move in progress took its flags at its start.
	mem_cgroup_from_css(css)->move_charge_at_immigrate = (unsigned long)val;
	return 0;
}

static int memcg_stat_show(struct seq_file *m, void *)
{
	struct mem_cgroup *memcg = mem_cgroup_from_css(seq_css(m));
	unsigned long limit = PAGE_COUNTER_MAX, memsw_limit = PAGE_COUNTER_MAX;
	struct mem_cgroup *mi;
	int i;

	for (i = 0; i < MEM_CGROUP_STAT_NSTATS; i++) {
		if (i == MEM_CGROUP_STAT_SWAP && !do_swap_account)
			continue;
		seq_printf(m, "%s %ld\n", mem_cgroup_stat_names[i],
			   mem_cgroup_read_stat(memcg, (enum mem_cgroup_stat_index)i) * (long)PAGE_SIZE);
	}
	for (i = 0; i < 4; i++)
		seq_printf(m, "%s %lu\n", mem_cgroup_events_names[i],
			   mem_cgroup_read_events(memcg, (enum mem_cgroup_events_index)i));
	for (i = 0; i < NR_LRU_LISTS; i++)
		seq_printf(m, "%s %lu\n", mem_cgroup_lru_names[i],
			   mem_cgroup_lru_pages(memcg, (enum lru_list)i) * PAGE_SIZE);

	// The effective limit is the smallest on the way up the counter chain: a group with 200 MiB
	// below a parent with 100 MiB shows 100 MiB. The last group on the chain has no parent counter
	// and ends the loop.
	for (mi = memcg; mi; mi = parent_mem_cgroup(mi)) {
		limit = min(limit, mi->memory.limit);
		memsw_limit = min(memsw_limit, mi->memsw.limit);
	}
	seq_printf(m, "hierarchical_memory_limit %llu\n", (u64)limit * PAGE_SIZE);
	if (do_swap_account)
		seq_printf(m, "hierarchical_memsw_limit %llu\n", (u64)memsw_limit * PAGE_SIZE);

	for (i = 0; i < MEM_CGROUP_STAT_NSTATS; i++) {
		long long val = 0;

		if (i == MEM_CGROUP_STAT_SWAP && !do_swap_account)
			continue;
		for_each_mem_cgroup_tree(mi, memcg)
			val += (long long)mem_cgroup_read_stat(mi, (enum mem_cgroup_stat_index)i) *
			       PAGE_SIZE;
		seq_printf(m, "total_%s %lld\n", mem_cgroup_stat_names[i], val);
	}
	for (i = 0; i < 4; i++) {
		unsigned long long val = 0;

		for_each_mem_cgroup_tree(mi, memcg)
			val += mem_cgroup_read_events(mi, (enum mem_cgroup_events_index)i);
		seq_printf(m, "total_%s %llu\n", mem_cgroup_events_names[i], val);
	}
	for (i = 0; i < NR_LRU_LISTS; i++) {
		unsigned long long val = 0;

		for_each_mem_cgroup_tree(mi, memcg)
			val += (unsigned long long)mem_cgroup_lru_pages(mi, (enum lru_list)i) *
			       PAGE_SIZE;
		seq_printf(m, "total_%s %llu\n", mem_cgroup_lru_names[i], val);
	}
	return 0;
}

static int mem_cgroup_oom_control_read(struct seq_file *sf, void *)
{
	struct mem_cgroup *memcg = mem_cgroup_from_css(seq_css(sf));

	seq_printf(sf, "oom_kill_disable %d\n", memcg->oom_kill_disable);
	seq_printf(sf, "under_oom %d\n", (bool)atomic_read(&memcg->under_oom));
	return 0;
}

static int mem_cgroup_oom_control_write(struct cgroup_subsys_state *css, struct cftype *, u64 val)
{
	struct mem_cgroup *memcg = mem_cgroup_from_css(css);

	if (!css->parent || !(val == 0 || val == 1))
		return -EINVAL;
	memcg->oom_kill_disable = (int)val;
	// Allowing the kill again wakes the sleepers in mem_cgroup_oom_synchronize. They return to
	// their faults, fail to charge again, and this time the task that gets the lock kills.
	if (!val)
		memcg_oom_recover(memcg);
	return 0;
}

// Default-hierarchy files.
static u64 memory_current_read(struct cgroup_subsys_state *css, struct cftype *)
{
	return (u64)mem_cgroup_usage(mem_cgroup_from_css(css), false) * PAGE_SIZE;
}

static void show_pages_or_max(struct seq_file *m, unsigned long pages)
{
	// The counters have no separate mark for "no limit"; the largest value stands for it, and it
	// is shown by the same word the write side accepts.
	if (pages == PAGE_COUNTER_MAX)
		seq_puts(m, "max\n");
	else
		seq_printf(m, "%llu\n", (u64)pages * PAGE_SIZE);
}

static int memory_low_show(struct seq_file *m, void *)
{
	show_pages_or_max(m, READ_ONCE(mem_cgroup_from_css(seq_css(m))->low));
	return 0;
}

static int memory_high_show(struct seq_file *m, void *)
{
	show_pages_or_max(m, READ_ONCE(mem_cgroup_from_css(seq_css(m))->high));
	return 0;
}

static int memory_max_show(struct seq_file *m, void *)
{
	show_pages_or_max(m, READ_ONCE(mem_cgroup_from_css(seq_css(m))->memory.limit));
	return 0;
}

static ssize_t memory_low_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
	struct mem_cgroup *memcg = mem_cgroup_from_css(of_css(of));
	unsigned long low;
	int err = page_counter_memparse(strim(buf), "max", &low);

	if (err)
		return err;
	memcg->low = low;
	return (ssize_t)nbytes;
}

static ssize_t memory_high_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
	struct mem_cgroup *memcg = mem_cgroup_from_css(of_css(of));
	unsigned long high;
	int err = page_counter_memparse(strim(buf), "max", &high);

	if (err)
		return err;
	memcg->high = high;
	return (ssize_t)nbytes;
}

static ssize_t memory_max_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
	struct mem_cgroup *memcg = mem_cgroup_from_css(of_css(of));
	unsigned long max;
	int err = page_counter_memparse(strim(buf), "max", &max);

	if (err)
		return err;
	err = mem_cgroup_resize_limit(memcg, max);
	return err ?: (ssize_t)nbytes;
}

static int memory_events_show(struct seq_file *m, void *)
{
	struct mem_cgroup *memcg = mem_cgroup_from_css(seq_css(m));

	seq_printf(m, "low %lu\n", mem_cgroup_read_events(memcg, MEMCG_LOW));
	seq_printf(m, "high %lu\n", mem_cgroup_read_events(memcg, MEMCG_HIGH));
	seq_printf(m, "max %lu\n", mem_cgroup_read_events(memcg, MEMCG_MAX));
	seq_printf(m, "oom %lu\n", mem_cgroup_read_events(memcg, MEMCG_OOM));
	return 0;
}

// ---- thresholds and OOM listeners ----------------------------------------------------------------

struct mem_cgroup_eventfd_list {
	struct list_head list;
	struct eventfd_ctx *eventfd;
};

static int compare_thresholds(const void *a, const void *b)
{
	const struct mem_cgroup_threshold *_a = (const struct mem_cgroup_threshold *)a;
	const struct mem_cgroup_threshold *_b = (const struct mem_cgroup_threshold *)b;

	// Compared and not subtracted: thresholds are 64-bit byte counts, and their difference cut
	// down to int could have the wrong sign. Ascending order is what __mem_cgroup_threshold relies
	// on when it stops at the first entry that does not fit.
	if (_a->threshold > _b->threshold)
		return 1;
	if (_a->threshold < _b->threshold)
		return -1;
	return 0;
}

static int __mem_cgroup_usage_register_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd,
					     const char *args, bool swap)
{
	struct mem_cgroup_thresholds *thresholds = swap ? &memcg->memsw_thresholds :
							  &memcg->thresholds;
	struct mem_cgroup_threshold_ary *fresh;
	unsigned long threshold, usage;
	unsigned int size;
	int i, ret;

	ret = page_counter_memparse(args, "-1", &threshold);
	if (ret)
		return ret;
	mutex_lock(&memcg->thresholds_lock);
	usage = mem_cgroup_usage(memcg, swap);
	// Crossings before the change are reported against the old set.
	if (thresholds->primary)
		__mem_cgroup_threshold(memcg, swap);
	// A new array is built beside the one in use, because checkers read the old one under RCU
	// without taking thresholds_lock. It is published only when it is sorted and its current index
	// is set.
	size = thresholds->primary ? thresholds->primary->size + 1 : 1;
	fresh = (struct mem_cgroup_threshold_ary *)kmalloc(
		sizeof(*fresh) + size * sizeof(struct mem_cgroup_threshold), GFP_KERNEL);
	if (!fresh) {
		ret = -ENOMEM;
		goto unlock;
	}
	fresh->size = size;
	if (thresholds->primary)
		memcpy(fresh->entries, thresholds->primary->entries,
		       (size - 1) * sizeof(struct mem_cgroup_threshold));
	fresh->entries[size - 1].eventfd = eventfd;
	fresh->entries[size - 1].threshold = (u64)threshold * PAGE_SIZE;
	sort(fresh->entries, size, sizeof(struct mem_cgroup_threshold), compare_thresholds, nullptr);
	fresh->current_threshold = -1;
	// Thresholds at or below the present usage count as crossed already and send no signal for it.
	// The index stays -1 when all of them lie above the usage.
	for (i = 0; i < (int)size; i++) {
		if (fresh->entries[i].threshold <= (u64)usage * PAGE_SIZE)
			fresh->current_threshold = i;
		else
			break;
	}
	// The spare has not been published since the last change, and that change waited for its
	// readers, so it can be freed at once. The array replaced now becomes the new spare.
	kfree(thresholds->spare);
	thresholds->spare = thresholds->primary;
	rcu_assign_pointer(thresholds->primary, fresh);
	// No checker may still read the array that becomes free at the next change.
	synchronize_rcu();
unlock:
	mutex_unlock(&memcg->thresholds_lock);
	return ret;
}

static int mem_cgroup_usage_register_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd,
					   const char *args)
{
	return __mem_cgroup_usage_register_event(memcg, eventfd, args, false);
}

static int memsw_cgroup_usage_register_event(struct mem_cgroup *memcg,
					     struct eventfd_ctx *eventfd, const char *args)
{
	return __mem_cgroup_usage_register_event(memcg, eventfd, args, true);
}

static void __mem_cgroup_usage_unregister_event(struct mem_cgroup *memcg,
						struct eventfd_ctx *eventfd, bool swap)
{
	struct mem_cgroup_thresholds *thresholds = swap ? &memcg->memsw_thresholds :
							  &memcg->thresholds;
	struct mem_cgroup_threshold_ary *fresh;
	unsigned long usage;
	unsigned int i, j, size;

	mutex_lock(&memcg->thresholds_lock);
	if (!thresholds->primary)
		goto unlock;
	usage = mem_cgroup_usage(memcg, swap);
	__mem_cgroup_threshold(memcg, swap);
	size = 0;
	for (i = 0; i < thresholds->primary->size; i++) {
		if (thresholds->primary->entries[i].eventfd != eventfd)
			size++;
	}
	// Another registration of the same context may have taken its entries already.
	if (size == thresholds->primary->size)
		goto unlock;
	if (!size) {
		struct mem_cgroup_threshold_ary *old = thresholds->primary;

		// With no entries left, checkers must see null before the array is freed: first the
		// pointer is cleared, then the readers are waited for, then both arrays go.
		rcu_assign_pointer(thresholds->primary, nullptr);
		synchronize_rcu();
		kfree(old);
		kfree(thresholds->spare);
		thresholds->spare = nullptr;
		goto unlock;
	}
	// Removing entries needs no allocation and so cannot fail. The spare always has room: it is
	// the array that was in use before the last change, one entry smaller than the present one
	// after a registration and larger after a removal.
	fresh = thresholds->spare;
	fresh->size = size;
	fresh->current_threshold = -1;
	for (i = 0, j = 0; i < thresholds->primary->size; i++) {
		if (thresholds->primary->entries[i].eventfd == eventfd)
			continue;
		fresh->entries[j] = thresholds->primary->entries[i];
		// Copying keeps the order, so the entries need no new sort. The last copied entry that is
		// at or below the usage becomes the current index.
		if (fresh->entries[j].threshold <= (u64)usage * PAGE_SIZE)
			fresh->current_threshold = (int)j;
		j++;
	}
	thresholds->spare = thresholds->primary;
	rcu_assign_pointer(thresholds->primary, fresh);
	synchronize_rcu();
unlock:
	mutex_unlock(&memcg->thresholds_lock);
}

static void mem_cgroup_usage_unregister_event(struct mem_cgroup *memcg,
					      struct eventfd_ctx *eventfd)
{
	__mem_cgroup_usage_unregister_event(memcg, eventfd, false);
}

static void memsw_cgroup_usage_unregister_event(struct mem_cgroup *memcg,
						struct eventfd_ctx *eventfd)
{
	__mem_cgroup_usage_unregister_event(memcg, eventfd, true);
}

static int mem_cgroup_oom_register_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd,
					 const char *)
{
	struct mem_cgroup_eventfd_list *event;

	event = (struct mem_cgroup_eventfd_list *)kmalloc(sizeof(*event), GFP_KERNEL);
	if (!event)
		return -ENOMEM;
	spin_lock(&memcg_oom_lock);
	event->eventfd = eventfd;
	list_add(&event->list, &memcg->oom_notify);
	// A listener that arrives during an OOM hears of it at once.
	if (atomic_read(&memcg->under_oom))
		eventfd_signal(eventfd, 1);
	spin_unlock(&memcg_oom_lock);
	return 0;
}

static void mem_cgroup_oom_unregister_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd)
{
	struct mem_cgroup_eventfd_list *ev, *tmp;

	spin_lock(&memcg_oom_lock);
	// The safe form of the walk is needed because entries are freed on the way. The loop does not
	// stop at the first match, so an eventfd registered more than once is removed completely.
	list_for_each_entry_safe(ev, tmp, &memcg->oom_notify, list) {
		if (ev->eventfd == eventfd) {
			list_del(&ev->list);
			kfree(ev);
		}
	}
	spin_unlock(&memcg_oom_lock);
}

static void mem_cgroup_oom_notify_cb(struct mem_cgroup *memcg)
{
	struct mem_cgroup_eventfd_list *ev;

	spin_lock(&memcg_oom_lock);
	list_for_each_entry(ev, &memcg->oom_notify, list)
		eventfd_signal(ev->eventfd, 1);
	spin_unlock(&memcg_oom_lock);
}

// ---- cgroup.event_control ------------------------------------------------------------------------

struct mem_cgroup_event {
	struct mem_cgroup *memcg;
	struct eventfd_ctx *eventfd;
	// Links the event into its group's event_list while it is live. Whoever unlinks it under
	// event_list_lock owns the removal and queues the work, so it is queued once.
	struct list_head list;
	int (*register_event)(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd,
			      const char *args);
	void (*unregister_event)(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd);
	// Used once, when the eventfd file is polled at registration: its callback finds the event
	// through this member and hooks wait into the file's wait queue.
	poll_table pt;
	wait_queue_head_t *wqh;
	wait_queue_t wait;
	struct work_struct remove;
};

static void memcg_event_remove(struct work_struct *work)
{
	struct mem_cgroup_event *event = container_of(work, struct mem_cgroup_event, remove);
	struct mem_cgroup *memcg = event->memcg;

	// The event leaves the eventfd's wait queue before it is freed, so that a late wake-up cannot
	// reach it. The group is held in a local variable, since its reference is put after the event
	// itself is gone.
	remove_wait_queue(event->wqh, &event->wait);
	event->unregister_event(memcg, event->eventfd);
	// The listener learns that the registration is gone.
	eventfd_signal(event->eventfd, 1);
	eventfd_ctx_put(event->eventfd);
	kfree(event);
	css_put(&memcg->css);
}

static int memcg_event_wake(wait_queue_t *wait, unsigned, int, void *key)
{
	struct mem_cgroup_event *event = container_of(wait, struct mem_cgroup_event, wait);
	struct mem_cgroup *memcg = event->memcg;
	unsigned long flags = (unsigned long)key;

	if (flags & POLLHUP) {
		// Group offline may race with the close: whoever unlinks the event removes it.
		spin_lock(&memcg->event_list_lock);
		if (!list_empty(&event->list)) {
			list_del_init(&event->list);
			// The removal is left to a work item because this function runs from a wake-up with
			// the wait queue's lock held, and remove_wait_queue takes that same lock.
			schedule_work(&event->remove);
		}
		spin_unlock(&memcg->event_list_lock);
	}
	return 0;
}

static void memcg_event_ptable_queue_proc(struct file *, wait_queue_head_t *wqh, poll_table *pt)
{
	struct mem_cgroup_event *event = container_of(pt, struct mem_cgroup_event, pt);

	event->wqh = wqh;
	add_wait_queue(wqh, &event->wait);
}

// The memory state of the group whose directory holds a control file of this hierarchy.
static struct mem_cgroup *memcg_of_control_file(struct file *cfile)
{
	struct dentry *dentry = cfile->f_path.dentry;
	struct kernfs_node *kn;
	struct cgroup *cgrp;
	struct cgroup_subsys_state *css;

	if (dentry->d_sb->s_magic != CGROUP_SUPER_MAGIC)
		return nullptr;
	kn = kernfs_node_from_dentry(dentry);
	if (!kn || !kn->parent)
		return nullptr;
	// A control file's kernfs node sits directly below its group's directory node, and that node's
	// priv is the cgroup. The file system type was checked above, as the cast means nothing for
	// other files.
	cgrp = (struct cgroup *)kn->parent->priv;
	if (!cgrp)
		return nullptr;
	rcu_read_lock();
	css = rcu_dereference(cgrp->subsys[memory_cgrp_id]);
	// The reference taken here passes to the caller. For an accepted registration it stays with
	// the event until memcg_event_remove puts it.
	if (css && !css_tryget_online(css))
		css = nullptr;
	rcu_read_unlock();
	return mem_cgroup_from_css(css);
}

static ssize_t memcg_write_event_control(struct kernfs_open_file *of, char *buf, size_t nbytes,
					 loff_t)
{
	struct mem_cgroup *memcg = mem_cgroup_from_css(of_css(of)), *cmemcg;
	struct mem_cgroup_event *event;
	struct file *efile, *cfile;
	unsigned int efd, cfd;
	const char *name;
	char *endp;
	int ret;

	buf = strim(buf);
	// The line has the form "eventfd control-file arguments", with single spaces between the
	// parts. For "5 7 1048576" efd is 5, cfd is 7 and buf ends up at "1048576"; without a third
	// part buf is an empty string.
	efd = (unsigned int)simple_strtoul(buf, &endp, 10);
	if (endp == buf || *endp != ' ')
		return -EINVAL;
	buf = endp + 1;
	cfd = (unsigned int)simple_strtoul(buf, &endp, 10);
	if (endp == buf || (*endp != '\0' && *endp != ' '))
		return -EINVAL;
	buf = endp;
	if (*buf == ' ')
		buf++;

	event = (struct mem_cgroup_event *)kzalloc(sizeof(*event), GFP_KERNEL);
	if (!event)
		return -ENOMEM;
	event->memcg = memcg;
	INIT_LIST_HEAD(&event->list);
	init_poll_funcptr(&event->pt, memcg_event_ptable_queue_proc);
	event->wait.func = memcg_event_wake;
	INIT_LIST_HEAD(&event->wait.task_list);
	INIT_WORK(&event->remove, memcg_event_remove);

	efile = fget(efd);
	if (!efile) {
		ret = -EBADF;
		goto out_kfree;
	}
	// Takes a reference on the eventfd's context apart from the file. The file itself is released
	// at the end of this function, so that closing it in user space is still noticed as a hang-up.
	event->eventfd = eventfd_ctx_fileget(efile);
	if (IS_ERR(event->eventfd)) {
		ret = (int)PTR_ERR(event->eventfd);
		goto out_put_efile;
	}
	cfile = fget(cfd);
	if (!cfile) {
		ret = -EBADF;
		goto out_put_eventfd;
	}
	// Registering tells the caller about the file's contents, so it needs the right to read that
	// file, not just the right to write to this one.
	ret = inode_permission(file_inode(cfile), MAY_READ);
	if (ret < 0)
		goto out_put_cfile;

	name = (const char *)cfile->f_path.dentry->d_name.name;
	if (!strcmp(name, "memory.usage_in_bytes")) {
		event->register_event = mem_cgroup_usage_register_event;
		event->unregister_event = mem_cgroup_usage_unregister_event;
	} else if (!strcmp(name, "memory.oom_control")) {
		event->register_event = mem_cgroup_oom_register_event;
		event->unregister_event = mem_cgroup_oom_unregister_event;
	} else if (!strcmp(name, "memory.pressure_level")) {
		event->register_event = vmpressure_register_event;
		event->unregister_event = vmpressure_unregister_event;
	} else if (!strcmp(name, "memory.memsw.usage_in_bytes")) {
		event->register_event = memsw_cgroup_usage_register_event;
		event->unregister_event = memsw_cgroup_usage_unregister_event;
	} else {
		ret = -EINVAL;
		goto out_put_cfile;
	}

	// The control file must be this group's own: the event holds this group's reference.
	cmemcg = memcg_of_control_file(cfile);
	if (!cmemcg) {
		ret = -EINVAL;
		goto out_put_cfile;
	}
	if (cmemcg != memcg) {
		css_put(&cmemcg->css);
		ret = -EINVAL;
		goto out_put_cfile;
	}
	// From here on the group may signal the eventfd. The steps after it do not fail, so a
	// successful registration needs no undoing on the error path.
	ret = event->register_event(memcg, event->eventfd, buf);
	if (ret)
		goto out_put_css;

	efile->f_op->poll(efile, &event->pt);

	// The reference on efile is kept until the event is listed: a close in user space cannot be
	// the last one before that, so the hang-up finds the event on the list. Once the lock is
	// dropped the event may be removed at any time and is not touched again.
	spin_lock(&memcg->event_list_lock);
	list_add(&event->list, &memcg->event_list);
	spin_unlock(&memcg->event_list_lock);
	fput(cfile);
	fput(efile);
	return (ssize_t)nbytes;

// The labels undo the steps in reverse order, and each failure jumps to the label of the last step
// that succeeded.
out_put_css:
	css_put(&memcg->css);
out_put_cfile:
	fput(cfile);
out_put_eventfd:
	eventfd_ctx_put(event->eventfd);
out_put_efile:
	fput(efile);
out_kfree:
	kfree(event);
	return ret;
}

// ---- moving charges ------------------------------------------------------------------------------

enum mc_target_type {
	MC_TARGET_NONE = 0,
	MC_TARGET_PAGE,
	MC_TARGET_SWAP,
};

static int mem_cgroup_do_precharge(unsigned long count)
{
	int ret;

	// Everything at once without reclaim first; then one page at a time, reclaiming.
	ret = try_charge(mc.to, (gfp_t)(__GFP_IO | __GFP_FS), (unsigned int)count);
	if (!ret) {
		mc.precharge += count;
		return 0;
	}
	if (ret == -EINTR) {
		// The waived charge was booked on the root group and not on the target, so mc.precharge
		// must not count it. On the root this call returns without changing anything.
		cancel_charge(root_mem_cgroup, (unsigned int)count);
		return ret;
	}
	while (count--) {
		ret = try_charge(mc.to, GFP_KERNEL, 1);
		if (ret == -EINTR)
			cancel_charge(root_mem_cgroup, 1);
		// Pages charged before the failure stay in mc.precharge. The caller's clean-up through
		// mem_cgroup_clear_mc returns them.
		if (ret)
			return ret;
		mc.precharge++;
		cond_resched();
	}
	return 0;
}

static bool mc_page_get(struct page *page)
{
	// A page whose count has already fallen to 0 is being freed and must not be revived, so the
	// reference is taken only if there still is one.
	return atomic_inc_not_zero(&page->_count);
}

// The page an entry stands for, with a reference, when its charge may move; target only.
static enum mc_target_type get_mctgt_type(struct vm_area_struct *vma, unsigned long addr,
					  pte_t ptent, struct page **target,
					  swp_entry_t *target_ent = nullptr)
{
	struct page *page = nullptr;
	swp_entry_t ent = { 0 };

	if (pte_present(ptent)) {
		page = vm_normal_page(vma, addr, ptent);
		if (!page || !page_mapped(page))
			return MC_TARGET_NONE;
		if (PageAnon(page) ? !(mc.flags & MOVE_CHARGE_TYPE_ANON) :
				     !(mc.flags & MOVE_CHARGE_TYPE_FILE))
			return MC_TARGET_NONE;
		if (!mc_page_get(page))
			return MC_TARGET_NONE;
	} else if (pte_none(ptent)) {
		struct address_space *mapping;

		if (!vma->vm_file || !(mc.flags & MOVE_CHARGE_TYPE_FILE))
			return MC_TARGET_NONE;
		mapping = vma->vm_file->f_mapping;
		page = find_get_page(mapping,
				     ((addr - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff);
		if (!page)
			return MC_TARGET_NONE;
	} else {
		ent = pte_to_swp_entry(ptent);
		if (!(mc.flags & MOVE_CHARGE_TYPE_ANON) || swp_type(ent) >= MAX_SWAPFILES)
			return MC_TARGET_NONE;
		// The slot's page in the swap cache, if any, is charged as any other page; the slot
		// itself holds a charge only with swap accounting on.
		page = find_get_page(swap_address_space(ent), ent.val);
		if (!do_swap_account)
			ent.val = 0;
	}
	// Read without the page lock, so this is only a first selection; mem_cgroup_move_account tests
	// the group again with the page locked. With a target the reference goes to the caller,
	// without one, as when counting, it is put at once.
	if (page && page->mem_cgroup == mc.from) {
		if (target)
			*target = page;
		else
			put_page(page);
		return MC_TARGET_PAGE;
	}
	if (page)
		put_page(page);
	// Reached when no cached page carries the source's charge. The slot may move only if its
	// recorded owner is the source; a cleared entry value means that there is no slot to look at.
	if (ent.val && lookup_swap_cgroup_id(ent) == (unsigned short)mc.from->css.id) {
		if (target_ent)
			*target_ent = ent;
		return MC_TARGET_SWAP;
	}
	return MC_TARGET_NONE;
}

static struct page *mc_pte_table(pmd_t *pmd)
{
	// Empty entries have no table, and a large entry maps its memory without one, so both are
	// passed over by the counting walk and by the moving walk alike.
	if (pmd_none(*pmd) || pmd_large(*pmd))
		return nullptr;
	return pfn_to_page(pmd_pfn(*pmd));
}

static int mem_cgroup_count_precharge_pmd(pmd_t *pmd, unsigned long addr, unsigned long end,
					  struct mm_walk *walk)
{
	struct page *table = mc_pte_table(pmd);
	unsigned long *count = (unsigned long *)walk->priv;

	if (!table)
		return 0;
	spin_lock(&table->ptl);
	for (; addr < end; addr += PAGE_SIZE) {
		pte_t *pte = (pte_t *)kmap_atomic(table) + pte_index(addr);
		pte_t ptent = *pte;

		kunmap_atomic(pte);
		// MC_TARGET_NONE is 0, so pages and swap slots both count. The number is an estimate:
		// entries can change before the move, which asks for more when it runs out and returns
		// what is left over.
		if (get_mctgt_type(walk->vma, addr, ptent, nullptr))
			(*count)++;
	}
	spin_unlock(&table->ptl);
	cond_resched();
	return 0;
}

static unsigned long mem_cgroup_count_precharge(struct mm_struct *mm)
{
	unsigned long count = 0;
	struct mm_walk walk = {};

	walk.pmd_entry = mem_cgroup_count_precharge_pmd;
	walk.mm = mm;
	walk.priv = &count;
	down_read(&mm->mmap_sem);
	walk_page_range(0, TASK_SIZE, &walk);
	up_read(&mm->mmap_sem);
	return count;
}

static int mem_cgroup_move_account(struct page *page, unsigned int nr_pages,
				   struct mem_cgroup *from, struct mem_cgroup *to)
{
	unsigned long flags;
	int ret = -EBUSY;

	if (nr_pages > 1 && !memcg_page_huge(page))
		return -EBUSY;
	// A page someone else holds locked may be changing its mapping: it stays where it is.
	if (!trylock_page(page))
		return -EBUSY;
	ret = -EINVAL;
	if (page->mem_cgroup != from)
		goto out_unlock;

	// mem_cgroup_begin_page_stat takes the same lock while moving_account is raised. Mapped and
	// writeback counts thus go over together with the group pointer, and no update lands in the
	// old group after its count has been moved.
	spin_lock_irqsave(&from->move_lock, flags);
	if (!PageAnon(page) && page_mapped(page)) {
		this_cpu_add(from->stat->count[MEM_CGROUP_STAT_FILE_MAPPED], -(long)nr_pages);
		this_cpu_add(to->stat->count[MEM_CGROUP_STAT_FILE_MAPPED], (long)nr_pages);
	}
	if (PageWriteback(page)) {
		this_cpu_add(from->stat->count[MEM_CGROUP_STAT_WRITEBACK], -(long)nr_pages);
		this_cpu_add(to->stat->count[MEM_CGROUP_STAT_WRITEBACK], (long)nr_pages);
	}
	page->mem_cgroup = to;
	spin_unlock_irqrestore(&from->move_lock, flags);

	// The counters stay: to was pre-charged, and from is uncharged when the move ends.
	local_irq_disable();
	mem_cgroup_charge_statistics(to, page, (int)nr_pages);
	memcg_check_events(to, page);
	mem_cgroup_charge_statistics(from, page, -(int)nr_pages);
	memcg_check_events(from, page);
	local_irq_enable();
	ret = 0;
out_unlock:
	unlock_page(page);
	return ret;
}

static void __mem_cgroup_clear_mc(void)
{
	struct mem_cgroup *from = mc.from, *to = mc.to;

	// Pre-charges that were not used, because pages had gone or could not be moved, go back to the
	// target in full: counters and references.
	if (mc.precharge) {
		cancel_charge(mc.to, (unsigned int)mc.precharge);
		mc.precharge = 0;
	}
	if (mc.moved_charge) {
		cancel_charge(mc.from, (unsigned int)mc.moved_charge);
		mc.moved_charge = 0;
	}
	// A moved slot holds memory plus swap only: from loses that charge and the slot's
	// reference, to keeps the memory-plus-swap half of its pre-charge and the reference.
	if (mc.moved_swap) {
		// Example: of 5 pre-charges 3 went to pages and 1 to a slot. The target gets 1 back above,
		// the source loses 3 pages, then the source's memsw and the target's memory each fall by
		// 1. The target ends up with 3 pages of memory, 4 of memory plus swap and 4 references.
		if (!mem_cgroup_is_root(mc.from)) {
			page_counter_uncharge(&mc.from->memsw, mc.moved_swap);
			css_put_many(&mc.from->css, mc.moved_swap);
		}
		if (!mem_cgroup_is_root(mc.to))
			page_counter_uncharge(&mc.to->memory, mc.moved_swap);
		mc.moved_swap = 0;
	}
	memcg_oom_recover(from);
	memcg_oom_recover(to);
	wake_up_all(&mc.waitq);
}

static void mem_cgroup_clear_mc(void)
{
	// Cleared first, so that the chargers woken below see that the move is over and do not go back
	// to sleep.
	mc.moving_task = nullptr;
	__mem_cgroup_clear_mc();
	spin_lock(&mc.lock);
	mc.from = nullptr;
	mc.to = nullptr;
	spin_unlock(&mc.lock);
}

static int mem_cgroup_can_attach(struct cgroup_subsys_state *css, struct cgroup_taskset *tset)
{
	struct mem_cgroup *memcg = mem_cgroup_from_css(css), *from;
	struct task_struct *p = cgroup_taskset_first(tset);
	unsigned long move_flags = READ_ONCE(memcg->move_charge_at_immigrate);
	struct mm_struct *mm;
	int ret = 0;

	if (!move_flags)
		return 0;
	from = mem_cgroup_from_task(p);
	// Moving within the same group needs no charges. mc stays empty, and the later attach or
	// cancel step sees that from mc.to.
	if (from == memcg)
		return 0;
	mm = get_task_mm(p);
	if (!mm)
		return 0;
	// Only the owner carries its address space's charges along.
	if (mm->owner == p) {
		spin_lock(&mc.lock);
		mc.from = from;
		mc.to = memcg;
		mc.flags = move_flags;
		spin_unlock(&mc.lock);
		// Set after from and to, as waiters look at this first and then at the pair. It also keeps
		// the mover itself from waiting for its own move when its pre-charge fails.
		mc.moving_task = current;
		ret = mem_cgroup_do_precharge(mem_cgroup_count_precharge(mm));
		// On success mc stays filled in: a non-null mc.to tells mem_cgroup_move_task or
		// mem_cgroup_cancel_attach that there is something to move or return.
		if (ret)
			mem_cgroup_clear_mc();
	}
	mmput(mm);
	return ret;
}

static void mem_cgroup_cancel_attach(struct cgroup_subsys_state *, struct cgroup_taskset *)
{
	if (mc.to)
		mem_cgroup_clear_mc();
}

static int mem_cgroup_move_charge_pmd(pmd_t *pmd, unsigned long addr, unsigned long end,
				      struct mm_walk *walk)
{
	struct vm_area_struct *vma = walk->vma;
	struct page *table = mc_pte_table(pmd);
	int ret;

	if (!table)
		return 0;
retry:
	spin_lock(&table->ptl);
	for (; addr < end; addr += PAGE_SIZE) {
		pte_t *pte;
		pte_t ptent;
		struct page *page;
		swp_entry_t ent;

		// Leaves with addr on the entry not yet handled. The code after the loop drops the
		// page-table lock, since charging may sleep, gets one more page and continues from this
		// same address.
		if (!mc.precharge)
			break;
		pte = (pte_t *)kmap_atomic(table) + pte_index(addr);
		ptent = *pte;
		kunmap_atomic(pte);
		switch (get_mctgt_type(vma, addr, ptent, &page, &ent)) {
		case MC_TARGET_PAGE:
			// The page is taken off its list while its group changes, because the list it belongs
			// on depends on the group; putting it back places it on the target's. A page that
			// cannot be isolated or moved keeps its old charge and uses no pre-charge.
			if (!isolate_lru_page(page)) {
				if (!mem_cgroup_move_account(page, 1, mc.from, mc.to)) {
					mc.precharge--;
					mc.moved_charge++;
				}
				putback_lru_page(page);
			}
			put_page(page);
			break;
		case MC_TARGET_SWAP:
			// The owner is exchanged only if it still is the source, as the slot may have been
			// freed or reused since the lookup. The reference that goes with the slot is settled
			// in __mem_cgroup_clear_mc.
			if (swap_cgroup_cmpxchg(ent, (unsigned short)mc.from->css.id,
						(unsigned short)mc.to->css.id)) {
				this_cpu_sub(mc.from->stat->count[MEM_CGROUP_STAT_SWAP], 1);
				this_cpu_add(mc.to->stat->count[MEM_CGROUP_STAT_SWAP], 1);
				mc.precharge--;
				mc.moved_swap++;
			}
			break;
		default:
			break;
		}
	}
	spin_unlock(&table->ptl);
	cond_resched();
	if (addr != end) {
		// Out of pre-charges with entries left: one more page, reclaiming if need be.
		ret = mem_cgroup_do_precharge(1);
		if (!ret)
			goto retry;
		return ret;
	}
	return 0;
}

static void mem_cgroup_move_charge(struct mm_struct *mm)
{
	struct mm_walk walk = {};

	lru_add_drain_all();
	atomic_inc(&mc.from->moving_account);
	// Statistics updates begun before now finish without the move lock; later ones take it.
	synchronize_rcu();
retry:
	if (unlikely(!down_read_trylock(&mm->mmap_sem))) {
		// A holder of the semaphore may be a charger waiting for this move: release it.
		__mem_cgroup_clear_mc();
		cond_resched();
		// After the release the walk starts without pre-charges, and mem_cgroup_move_charge_pmd
		// then gets them one page at a time.
		goto retry;
	}
	walk.pmd_entry = mem_cgroup_move_charge_pmd;
	walk.mm = mm;
	walk_page_range(0, TASK_SIZE, &walk);
	up_read(&mm->mmap_sem);
	atomic_dec(&mc.from->moving_account);
}

static void mem_cgroup_move_task(struct cgroup_subsys_state *, struct cgroup_taskset *tset)
{
	struct task_struct *p = cgroup_taskset_first(tset);
	struct mm_struct *mm = get_task_mm(p);

	if (mm) {
		if (mc.to)
			mem_cgroup_move_charge(mm);
		mmput(mm);
	}
	// Also runs when the mm is already gone and nothing was moved, because the pre-charges taken
	// in can_attach still have to go back to the target.
	if (mc.to)
		mem_cgroup_clear_mc();
}

// ---- file tables ---------------------------------------------------------------------------------

static struct cftype mem_cgroup_legacy_files[] = {
	{
		.name = "usage_in_bytes",
		.private_ = MEMFILE_PRIVATE(_MEM, RES_USAGE),
		.read_u64 = mem_cgroup_read_u64,
	},
	{
		.name = "max_usage_in_bytes",
		.private_ = MEMFILE_PRIVATE(_MEM, RES_MAX_USAGE),
		.read_u64 = mem_cgroup_read_u64,
		.write = mem_cgroup_reset,
	},
	{
		.name = "limit_in_bytes",
		.private_ = MEMFILE_PRIVATE(_MEM, RES_LIMIT),
		.read_u64 = mem_cgroup_read_u64,
		.write = mem_cgroup_write,
	},
	{
		.name = "soft_limit_in_bytes",
		.private_ = MEMFILE_PRIVATE(_MEM, RES_SOFT_LIMIT),
		.read_u64 = mem_cgroup_read_u64,
		.write = mem_cgroup_write,
	},
	{
		.name = "failcnt",
		.private_ = MEMFILE_PRIVATE(_MEM, RES_FAILCNT),
		.read_u64 = mem_cgroup_read_u64,
		.write = mem_cgroup_reset,
	},
	{
		.name = "stat",
		.seq_show = memcg_stat_show,
	},
	{
		.name = "force_empty",
		.write = mem_cgroup_force_empty_write,
	},
	{
		.name = "use_hierarchy",
		.read_u64 = mem_cgroup_hierarchy_read,
		.write_u64 = mem_cgroup_hierarchy_write,
	},
	{
		.name = "cgroup.event_control",
		.mode = 0222,
		.flags = CFTYPE_NO_PREFIX,
		.write = memcg_write_event_control,
	},
	{
		.name = "swappiness",
		.read_u64 = mem_cgroup_swappiness_read,
		.write_u64 = mem_cgroup_swappiness_write,
	},
	{
		.name = "move_charge_at_immigrate",
		.read_u64 = mem_cgroup_move_charge_read,
		.write_u64 = mem_cgroup_move_charge_write,
	},
	{
		.name = "oom_control",
		.private_ = MEMFILE_PRIVATE(_OOM_TYPE, 0),
		.seq_show = mem_cgroup_oom_control_read,
		.write_u64 = mem_cgroup_oom_control_write,
	},
	{
		.name = "pressure_level",
	},
	{}, // end
};

// Added to the legacy set at start-up only with swap accounting on (mem_cgroup_swap_init).
static struct cftype memsw_cgroup_files[] = {
	{
		.name = "memsw.usage_in_bytes",
		.private_ = MEMFILE_PRIVATE(_MEMSWAP, RES_USAGE),
		.read_u64 = mem_cgroup_read_u64,
	},
	{
		.name = "memsw.max_usage_in_bytes",
		.private_ = MEMFILE_PRIVATE(_MEMSWAP, RES_MAX_USAGE),
		.read_u64 = mem_cgroup_read_u64,
		.write = mem_cgroup_reset,
	},
	{
		.name = "memsw.limit_in_bytes",
		.private_ = MEMFILE_PRIVATE(_MEMSWAP, RES_LIMIT),
		.read_u64 = mem_cgroup_read_u64,
		.write = mem_cgroup_write,
	},
	{
		.name = "memsw.failcnt",
		.private_ = MEMFILE_PRIVATE(_MEMSWAP, RES_FAILCNT),
		.read_u64 = mem_cgroup_read_u64,
		.write = mem_cgroup_reset,
	},
	{}, // end
};

// The entries with CFTYPE_NOT_ON_ROOT are left out of the root group, which is never charged and
// so has no limit to apply or event to count. Usage is shown there as well, as the sum over the
// sub-tree.
static struct cftype memory_files[] = {
	{
		.name = "current",
		.read_u64 = memory_current_read,
	},
	{
		.name = "low",
		.flags = CFTYPE_NOT_ON_ROOT,
		.seq_show = memory_low_show,
		.write = memory_low_write,
	},
	{
		.name = "high",
		.flags = CFTYPE_NOT_ON_ROOT,
		.seq_show = memory_high_show,
		.write = memory_high_write,
	},
	{
		.name = "max",
		.flags = CFTYPE_NOT_ON_ROOT,
		.seq_show = memory_max_show,
		.write = memory_max_write,
	},
	{
		.name = "events",
		.flags = CFTYPE_NOT_ON_ROOT,
		.seq_show = memory_events_show,
	},
	{}, // end
};

// ---- group life cycle ----------------------------------------------------------------------------

static void mem_cgroup_free(struct mem_cgroup *memcg)
{
	kfree(memcg->nodeinfo[0]);
	free_percpu(memcg->stat);
	kfree(memcg);
}

static struct cgroup_subsys_state *mem_cgroup_css_alloc(struct cgroup_subsys_state *parent_css)
{
	struct mem_cgroup *memcg;
	struct mem_cgroup_per_node *pn;

	memcg = (struct mem_cgroup *)kzalloc(sizeof(*memcg), GFP_KERNEL);
	if (!memcg)
		return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
	memcg->stat = alloc_percpu(struct mem_cgroup_stat_cpu);
	pn = (struct mem_cgroup_per_node *)kzalloc(sizeof(*pn), GFP_KERNEL);
	// Both allocations are checked together. pn is freed by itself because it is not stored in the
	// group yet; mem_cgroup_free then meets a null nodeinfo[0], and maybe a null stat, which kfree
	// and free_percpu accept.
	if (!memcg->stat || !pn) {
		kfree(pn);
		mem_cgroup_free(memcg);
		return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
	}
	memcg->nodeinfo[0] = pn;
	for (int z = 0; z < MAX_NR_ZONES; z++) {
		struct mem_cgroup_per_zone *mz = &pn->zoneinfo[z];

		lruvec_init(&mz->lruvec);
		mz->lruvec.zone = &contig_page_data.node_zones[z];
		mz->usage_in_excess = 0;
		mz->on_tree = false;
		mz->memcg = memcg;
	}
	memcg->last_scanned_node = 1;
	INIT_LIST_HEAD(&memcg->oom_notify);
	mutex_init(&memcg->thresholds_lock);
	spin_lock_init(&memcg->move_lock);
	spin_lock_init(&memcg->pcp_counter_lock);
	vmpressure_init(&memcg->vmpressure);
	INIT_LIST_HEAD(&memcg->event_list);
	spin_lock_init(&memcg->event_list_lock);
	memcg->low = 0;
	memcg->high = PAGE_COUNTER_MAX;
	memcg->soft_limit = PAGE_COUNTER_MAX;
	// Only the root gets its counters here. Other groups wait for mem_cgroup_css_online, where the
	// parent's use_hierarchy can be read under memcg_create_mutex.
	if (!parent_css) {
		root_mem_cgroup = memcg;
		page_counter_init(&memcg->memory, nullptr);
		page_counter_init(&memcg->memsw, nullptr);
		page_counter_init(&memcg->kmem, nullptr);
	}
	return &memcg->css;
}

static int mem_cgroup_css_online(struct cgroup_subsys_state *css)
{
	struct mem_cgroup *memcg = mem_cgroup_from_css(css);
	struct mem_cgroup *parent = mem_cgroup_from_css(css->parent);

	// The swap-owner map records a group in 16 bits.
	if (css->id > 65535)
		return -ENOSPC;
	if (!parent)
		return 0;
	mutex_lock(&memcg_create_mutex);
	memcg->use_hierarchy = parent->use_hierarchy;
	memcg->oom_kill_disable = parent->oom_kill_disable;
	// Goes through mem_cgroup_swappiness and not the field, because for a child of the root the
	// value to inherit is the global one.
	memcg->swappiness = mem_cgroup_swappiness(parent);
	// Chained counters make a charge to the child count in each ancestor on the chain as well, and
	// be refused if one of them is full. Without the chain the child is bound by its own limits
	// alone.
	if (parent->use_hierarchy) {
		page_counter_init(&memcg->memory, &parent->memory);
		page_counter_init(&memcg->memsw, &parent->memsw);
		page_counter_init(&memcg->kmem, &parent->kmem);
	} else {
		page_counter_init(&memcg->memory, nullptr);
		page_counter_init(&memcg->memsw, nullptr);
		page_counter_init(&memcg->kmem, nullptr);
		if (parent != root_mem_cgroup)
			memory_cgrp_subsys.broken_hierarchy = true;
	}
	memcg->high = PAGE_COUNTER_MAX;
	memcg->soft_limit = PAGE_COUNTER_MAX;
	mutex_unlock(&memcg_create_mutex);
	// Comes last: mem_cgroup_iter skips groups without this mark, so a walk does not meet a group
	// whose counters are not set up yet.
	WRITE_ONCE(memcg->initialized, 1);
	return 0;
}

// Reclaim walks only online groups: an offline group's listed pages, still charged to it, move
// to the vector of the ancestor that now lists them, where reclaim of the ancestor (and global
// reclaim) finds them. Pages isolated meanwhile find their way there on their return.
static void reparent_lists(struct mem_cgroup *memcg)
{
	for (int z = 0; z < MAX_NR_ZONES; z++) {
		struct zone *zone = &contig_page_data.node_zones[z];
		struct mem_cgroup_per_zone *mz = mem_cgroup_zone_zoneinfo(memcg, zone);
		unsigned long flags;

		spin_lock_irqsave(&zone->lru_lock, flags);
		// Must be set before the destination is looked up. The lookup climbs past groups with this
		// mark, and without it would return the group's own vector, so that its lists were spliced
		// onto themselves.
		mz->lru_reparented = true;
		if (static_key_false(&memcg_enabled_key)) {
			struct lruvec *dst = __mem_cgroup_page_lruvec_of(memcg, zone);
			struct mem_cgroup_per_zone *to = lruvec_zoneinfo(dst);

			for (int lru = 0; lru < NR_LRU_LISTS; lru++) {
				// Lists and sizes move under one hold of the zone's lock, so reclaim does not see
				// pages without their count. The pages keep their mem_cgroup, and their charge
				// stays where it was.
				list_splice_tail_init(&mz->lruvec.lists[lru], &dst->lists[lru]);
				to->lru_size[lru] += mz->lru_size[lru];
				mz->lru_size[lru] = 0;
			}
		}
		spin_unlock_irqrestore(&zone->lru_lock, flags);
	}
}

static void mem_cgroup_css_offline(struct cgroup_subsys_state *css)
{
	struct mem_cgroup *memcg = mem_cgroup_from_css(css);
	struct mem_cgroup_event *event, *tmp;

	spin_lock(&memcg->event_list_lock);
	// Taking an event off the list makes this the one that removes it; a hang-up arriving later
	// finds it unlinked and leaves it alone. The work then drops the event's reference on the
	// group.
	list_for_each_entry_safe(event, tmp, &memcg->event_list, list) {
		list_del_init(&event->list);
		schedule_work(&event->remove);
	}
	spin_unlock(&memcg->event_list_lock);
	vmpressure_cleanup(&memcg->vmpressure);

	// The reclaim walks' slots of every ancestor (and its own) forget the group; a walker that
	// stores it after the clearing sees it uninitialized and takes it out again.
	WRITE_ONCE(memcg->initialized, 0);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	for (struct mem_cgroup *a = memcg; a; a = css_parent_memcg(a)) {
		for (int z = 0; z < MAX_NR_ZONES; z++) {
			struct mem_cgroup_per_zone *mz = &a->nodeinfo[0]->zoneinfo[z];

			for (int p = 0; p < MEMCG_RECLAIM_PRIORITIES; p++) {
				struct mem_cgroup *expected = memcg;

				// Together with the fence above, one side always notices: either this exchange
				// finds the name a walker stored, or that walker, which stores first and reads
				// initialized afterwards, finds 0 and takes the name out itself.
				__atomic_compare_exchange_n(&mz->iter[p].position, &expected, nullptr,
							    false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
			}
		}
	}
	reparent_lists(memcg);
}

static void mem_cgroup_css_free(struct cgroup_subsys_state *css)
{
	struct mem_cgroup *memcg = mem_cgroup_from_css(css);

	for (int z = 0; z < MAX_NR_ZONES; z++) {
		struct mem_cgroup_tree_per_zone *mctz = soft_limit_tree_of(z);
		struct mem_cgroup_per_zone *mz = &memcg->nodeinfo[0]->zoneinfo[z];

		// A soft-limit node may still be linked here, because a page uncharged after the group
		// went offline can update the tree. It has to come off before the memory it is part of is
		// freed.
		if (mctz)
			mem_cgroup_remove_exceeded(mz, mctz);
		// A page still linked here would be unlinked through freed memory later.
		for (int lru = 0; lru < NR_LRU_LISTS; lru++)
			WARN_ON_ONCE(!list_empty(&mz->lruvec.lists[lru]));
	}
	mem_cgroup_free(memcg);
}

static void mem_cgroup_css_reset(struct cgroup_subsys_state *css)
{
	struct mem_cgroup *memcg = mem_cgroup_from_css(css);

	// Memory plus swap is raised first. The other way round the unlimited memory limit would be
	// above the old memory-plus-swap limit, and resize_limit would refuse it.
	resize_limit(memcg, PAGE_COUNTER_MAX, true);
	resize_limit(memcg, PAGE_COUNTER_MAX, false);
	memcg->low = 0;
	memcg->high = PAGE_COUNTER_MAX;
	memcg->soft_limit = PAGE_COUNTER_MAX;
}

static void mem_cgroup_bind(struct cgroup_subsys_state *root_css)
{
	if (cgroup_on_dfl(root_css->cgroup))
		root_mem_cgroup->use_hierarchy = true;
	else
		root_mem_cgroup->use_hierarchy = false;
}

struct cgroup_subsys memory_cgrp_subsys = {
	.css_alloc = mem_cgroup_css_alloc,
	.css_online = mem_cgroup_css_online,
	.css_offline = mem_cgroup_css_offline,
	.css_free = mem_cgroup_css_free,
	.css_reset = mem_cgroup_css_reset,
	.can_attach = mem_cgroup_can_attach,
	.cancel_attach = mem_cgroup_cancel_attach,
	.attach = mem_cgroup_move_task,
	.bind = mem_cgroup_bind,
	// Off unless the boot line asks for it with cgroup_enable=memory.
	.disabled = 1,
	.dfl_cftypes = memory_files,
	.legacy_cftypes = mem_cgroup_legacy_files,
};
EXPORT_SYMBOL(memory_cgrp_subsys);

// ---- start-up ------------------------------------------------------------------------------------

static int __init enable_swap_account(char *s)
{
	// Any other text leaves the setting as it was. The request is only noted here, and
	// mem_cgroup_swap_init acts on it if the controller is enabled.
	if (!strcmp(s, "1"))
		swap_account_requested = true;
	else if (!strcmp(s, "0"))
		swap_account_requested = false;
	return 1;
}
__setup("swapaccount=", enable_swap_account);

// A dead CPU's counts join the base that readers add to the online CPUs' sums.
static void mem_cgroup_drain_pcp_counter(struct mem_cgroup *memcg, int cpu)
{
	struct mem_cgroup_stat_cpu *stat = per_cpu_ptr(memcg->stat, cpu);

	spin_lock_irq(&memcg->pcp_counter_lock);
	for (int i = 0; i < MEM_CGROUP_STAT_NSTATS; i++) {
		// Adding to the base and clearing the CPU's count happen under the lock the readers take,
		// so a sum contains the count in one place and not in both or neither.
		memcg->nocpu_base.count[i] += stat->count[i];
		stat->count[i] = 0;
	}
	for (int i = 0; i < MEM_CGROUP_EVENTS_NSTATS; i++) {
		memcg->nocpu_base.events[i] += stat->events[i];
		stat->events[i] = 0;
	}
	spin_unlock_irq(&memcg->pcp_counter_lock);
}

static int memcg_cpu_hotplug_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
	int cpu = (int)(unsigned long)hcpu;
	struct mem_cgroup *iter;

	if (action != CPU_DEAD && action != CPU_DEAD_FROZEN)
		return NOTIFY_OK;
	for_each_mem_cgroup_tree(iter, nullptr)
		mem_cgroup_drain_pcp_counter(iter, cpu);
	// The dead CPU's cache is drained from here: its own work item will not run.
	struct memcg_stock_pcp *stock = &per_cpu(memcg_stock, cpu);
	unsigned long flags;

	// drain_stock expects interrupts off. The bit is cleared too: if it stayed set,
	// drain_all_stock would pass over this CPU's cache for good once the CPU is back.
	local_irq_save(flags);
	drain_stock(stock);
	clear_bit(FLUSHING_CACHED_CHARGE, &stock->flags);
	local_irq_restore(flags);
	return NOTIFY_OK;
}

static struct notifier_block memcg_cpu_notifier = {
	.notifier_call = memcg_cpu_hotplug_callback,
};

// The root group's list sizes, for the pages listed before the controller came on: counted
// under each zone's lock once the key is on, so that every change from then on adds to an exact
// count (a change in between is overwritten by the count that includes it).
static void __init count_root_lists(void)
{
	for (int z = 0; z < MAX_NR_ZONES; z++) {
		struct zone *zone = &contig_page_data.node_zones[z];
		struct mem_cgroup_per_zone *mz = mem_cgroup_zone_zoneinfo(root_mem_cgroup, zone);
		unsigned long flags;

		spin_lock_irqsave(&zone->lru_lock, flags);
		for (int lru = 0; lru < NR_LRU_LISTS; lru++) {
			struct list_head *pos;
			unsigned long n = 0;

			list_for_each(pos, &zone->lruvec.lists[lru])
				n++;
			mz->lru_size[lru] = n;
		}
		spin_unlock_irqrestore(&zone->lru_lock, flags);
	}
}

static int __init mem_cgroup_init(void)
{
	struct mem_cgroup_tree_per_node *rtpn;
	int cpu;

	register_cpu_notifier(&memcg_cpu_notifier);
	// Covers CPUs that are not online yet, since the work item has to be ready by the time
	// drain_all_stock first finds pages cached on them.
	for_each_possible_cpu(cpu)
		INIT_WORK(&per_cpu(memcg_stock, cpu).work, drain_local_stock);
	rtpn = (struct mem_cgroup_tree_per_node *)kzalloc(sizeof(*rtpn), GFP_KERNEL);
	BUG_ON(!rtpn);
	for (int z = 0; z < MAX_NR_ZONES; z++) {
		rtpn->rb_tree_per_zone[z].rb_root = RB_ROOT;
		spin_lock_init(&rtpn->rb_tree_per_zone[z].lock);
	}
	soft_limit_tree[0] = rtpn;
	// The hooks in the fault, cache and freeing paths wake up only for an enabled controller.
	if (!memory_cgrp_subsys.disabled && root_mem_cgroup) {
		// The key goes on before the counting. A page listed between the two steps already updates
		// the size, and the count then replaces that value with one that includes the page.
		static_key_slow_inc(&memcg_enabled_key);
		count_root_lists();
	}
	return 0;
}
subsys_initcall(mem_cgroup_init);

static int __init mem_cgroup_swap_init(void)
{
	// The flag and the memsw files come together, so those files do not appear in a system where
	// nothing is charged to the memsw counters.
	if (!memory_cgrp_subsys.disabled && root_mem_cgroup && swap_account_requested) {
		do_swap_account = 1;
		WARN_ON(cgroup_add_legacy_cftypes(&memory_cgrp_subsys, memsw_cgroup_files));
	}
	return 0;
}
subsys_initcall(mem_cgroup_swap_init);

// ---- the address space's owner -------------------------------------------------------------------

// Called by an exiting owner once it has let go of mm (tsk->mm is null): the charges of mm go
// to another live user from now on, or to the root group once it has none. The owner must never
// be left pointing at the exiting task, which may be freed while mm lives on in other users.
void __mm_update_next_owner(struct mm_struct *mm)
{
	struct task_struct *c, *g, *p = current;

retry:
	if (mm->owner != p)
		return;
	// The exiting owner's own use is still counted in mm_users, so a value of 1 means that nobody
	// else is left and the search through the task list can be saved.
	if (atomic_read(&mm->mm_users) <= 1) {
		WRITE_ONCE(mm->owner, nullptr);
		return;
	}
	read_lock(&tasklist_lock);
	// Children and then siblings are tried first, as they are likely to share the mm and the lists
	// are short. The scan over every process is the last resort.
	list_for_each_entry(c, &p->children, sibling) {
		if (c->mm == mm)
			goto assign_new_owner;
	}
	list_for_each_entry(c, &p->real_parent->children, sibling) {
		if (c->mm == mm)
			goto assign_new_owner;
	}
	for_each_process(g) {
		if (g->flags & PF_KTHREAD)
			continue;
		c = g;
		do {
			// Threads of a process share one mm, so the first thread that still has one answers
			// for the whole process. Threads that have already let go of theirs are skipped.
			if (c->mm) {
				if (c->mm == mm)
					goto assign_new_owner;
				break;
			}
		} while_each_thread(g, c);
	}
	read_unlock(&tasklist_lock);
	// Other users that are not tasks (temporary holders) charge the root group.
	WRITE_ONCE(mm->owner, nullptr);
	return;

assign_new_owner:
	BUG_ON(c == p);
	// The reference keeps the candidate's record in place after tasklist_lock is dropped, until
	// task_lock is released and the owner is set.
	get_task_struct(c);
	task_lock(c);
	read_unlock(&tasklist_lock);
	// The candidate may have exited or changed its mm before its lock was taken. With task_lock
	// held its mm is stable, so a mismatch here means starting the search again.
	if (c->mm != mm) {
		task_unlock(c);
		put_task_struct(c);
		goto retry;
	}
	WRITE_ONCE(mm->owner, c);
	task_unlock(c);
	put_task_struct(c);
}
