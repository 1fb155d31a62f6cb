// The memory controller: every user page and page-cache page is charged to one memory control
// group before it becomes visible and uncharged when it is freed; a charge that passes a group's
// limit reclaims from the group, and failing that runs the group's own OOM handling once the
// fault has unwound.
//
// The controller starts disabled ("cgroup_enable=memory" turns it on): the hooks in the fault,
// page-cache and freeing paths test one static key and cost a patched jump otherwise.
//
// Locks: memcg_limit_mutex serialises the limits of one kind against the other;
// memcg_create_mutex the hierarchy flags against group creation; memcg_oom_lock (a spinlock)
// the OOM lock flags and listener lists of all groups; a group's thresholds_lock its threshold
// arrays, event_list_lock its registered events, move_lock the binding of its pages while a
// charge move runs. Per-CPU statistics and charge caches are touched by their own CPU with
// interrupts off.
#pragma once
#include <norvo/types.h>
#include <norvo/gfp.h>
#include <norvo/cgroup.h>
#include <norvo/page_counter.h>
#include <norvo/vmpressure.h>
#include <norvo/mmzone.h>
#include <norvo/rbtree.h>
#include <norvo/static_key.h>
#include <norvo/mm_types.h>
#include <norvo/swap.h>
#include <norvo/vmstat.h>
#include <norvo/sched.h>

struct page;
struct mm_struct;
struct task_struct;
struct eventfd_ctx;

enum mem_cgroup_stat_index {
	MEM_CGROUP_STAT_CACHE = 0,
	MEM_CGROUP_STAT_RSS,
	MEM_CGROUP_STAT_RSS_HUGE,
	MEM_CGROUP_STAT_FILE_MAPPED,
	MEM_CGROUP_STAT_WRITEBACK,
	MEM_CGROUP_STAT_SWAP,
	MEM_CGROUP_STAT_NSTATS,
};

enum mem_cgroup_events_index {
	MEM_CGROUP_EVENTS_PGPGIN = 0,
	MEM_CGROUP_EVENTS_PGPGOUT,
	MEM_CGROUP_EVENTS_PGFAULT,
	MEM_CGROUP_EVENTS_PGMAJFAULT,
	MEMCG_LOW,
	MEMCG_HIGH,
	MEMCG_MAX,
	MEMCG_OOM,
	MEM_CGROUP_EVENTS_NSTATS,
};

enum mem_cgroup_events_target {
	MEM_CGROUP_TARGET_THRESH = 0,
	MEM_CGROUP_TARGET_SOFTLIMIT,
	MEM_CGROUP_TARGET_NUMAINFO,
	MEM_CGROUP_NTARGETS,
};

struct mem_cgroup_stat_cpu {
	long count[MEM_CGROUP_STAT_NSTATS];
	unsigned long events[MEM_CGROUP_EVENTS_NSTATS];
	unsigned long nr_page_events;
	unsigned long targets[MEM_CGROUP_NTARGETS];
};

struct mem_cgroup;

struct reclaim_iter {
	struct mem_cgroup *position;
	unsigned int generation;
};

#define MEMCG_RECLAIM_PRIORITIES 13

struct mem_cgroup_per_zone {
	struct lruvec lruvec;
	unsigned long lru_size[NR_LRU_LISTS];
	struct reclaim_iter iter[MEMCG_RECLAIM_PRIORITIES];
	// Set under the zone's lru_lock when the group went offline and an ancestor's vector took
	// its lists over: its pages are listed there from then on.
	bool lru_reparented;
	struct rb_node tree_node; // the zone's soft-limit tree lock
	unsigned long usage_in_excess;
	bool on_tree;
	struct mem_cgroup *memcg;
};

struct mem_cgroup_per_node {
	struct mem_cgroup_per_zone zoneinfo[MAX_NR_ZONES];
};

struct mem_cgroup_threshold {
	struct eventfd_ctx *eventfd;
	u64 threshold;
};

struct mem_cgroup_threshold_ary {
	int current_threshold;
	unsigned int size;
	struct mem_cgroup_threshold entries[];
};

struct mem_cgroup_thresholds {
	struct mem_cgroup_threshold_ary *primary; // read without locks by the check
	struct mem_cgroup_threshold_ary *spare;
};

struct mem_cgroup {
	struct cgroup_subsys_state css;
	struct page_counter memory;
	struct page_counter memsw;
	struct page_counter kmem;
	unsigned long low;
	unsigned long high;
	unsigned long soft_limit;
	struct vmpressure vmpressure;
	int initialized;
	bool use_hierarchy; // memcg_create_mutex
	bool oom_lock; // memcg_oom_lock
	atomic_t under_oom;
	atomic_t oom_wakeups;
	int swappiness;
	int oom_kill_disable;
	struct mutex thresholds_lock;
	struct mem_cgroup_thresholds thresholds;
	struct mem_cgroup_thresholds memsw_thresholds;
	struct list_head oom_notify; // memcg_oom_lock
	unsigned long move_charge_at_immigrate;
	atomic_t moving_account;
	spinlock_t move_lock;
	struct task_struct *move_lock_task;
	unsigned long move_lock_flags;
	struct mem_cgroup_stat_cpu __percpu *stat;
	struct mem_cgroup_stat_cpu nocpu_base; // pcp_counter_lock
	spinlock_t pcp_counter_lock;
	int last_scanned_node;
	struct list_head event_list; // event_list_lock
	spinlock_t event_list_lock;
	struct mem_cgroup_per_node *nodeinfo[1];
};

struct mem_cgroup_reclaim_cookie {
	struct zone *zone;
	int priority;
	unsigned int generation;
};

extern "C" {
extern struct mem_cgroup *root_mem_cgroup;
extern int do_swap_account;
extern struct static_key memcg_enabled_key;

// Charging
int mem_cgroup_try_charge(struct page *page, struct mm_struct *mm, gfp_t gfp_mask,
			  struct mem_cgroup **memcgp);
void mem_cgroup_commit_charge(struct page *page, struct mem_cgroup *memcg, bool lrucare);
struct mem_cgroup *mem_cgroup_charge_page(struct page *page, struct mm_struct *mm, gfp_t gfp_mask);
void mem_cgroup_cancel_charge(struct page *page, struct mem_cgroup *memcg);
void __mem_cgroup_uncharge(struct page *page);
void mem_cgroup_uncharge_list(struct list_head *page_list);
void mem_cgroup_migrate(struct page *oldpage, struct page *newpage, bool lrucare);
void mem_cgroup_split_huge_fixup(struct page *head);
void mem_cgroup_swapout(struct page *page, swp_entry_t entry);
void mem_cgroup_uncharge_swap(swp_entry_t entry);
// Reclaim of one group's pages (its sub-tree's) from its lists in every zone (mm/vmscan.cc).
unsigned long try_to_free_mem_cgroup_pages(struct mem_cgroup *memcg, unsigned long nr_pages,
					   gfp_t gfp_mask, bool may_swap);
void mem_cgroup_events(struct mem_cgroup *memcg, enum mem_cgroup_events_index idx, unsigned int nr);
// The group's own lists in one zone, for its soft limit.
unsigned long mem_cgroup_shrink_node_zone(struct mem_cgroup *memcg, gfp_t gfp_mask, bool noswap,
					  struct zone *zone, unsigned long *nr_scanned);

// Lookups
struct lruvec *mem_cgroup_zone_lruvec(struct zone *zone, struct mem_cgroup *memcg);
// mm_inline.h: mem_cgroup_page_lruvec and mem_cgroup_update_lru_size, in line; this is the
// lookup's walk for a page of a group gone offline.
struct lruvec *__mem_cgroup_page_lruvec(struct page *page, struct zone *zone);
unsigned long mem_cgroup_get_lru_size(struct lruvec *lruvec, enum lru_list lru);
bool mem_cgroup_lruvec_online(struct lruvec *lruvec);
bool mem_cgroup_inactive_anon_is_low(struct lruvec *lruvec);
int mem_cgroup_select_victim_node(struct mem_cgroup *memcg);
int mem_cgroup_swappiness(struct mem_cgroup *memcg);
bool mem_cgroup_low(struct mem_cgroup *root, struct mem_cgroup *memcg);
struct mem_cgroup *mem_cgroup_from_task(struct task_struct *p);
struct mem_cgroup *get_mem_cgroup_from_mm(struct mm_struct *mm);
struct mem_cgroup *try_get_mem_cgroup_from_page(struct page *page);
bool task_in_mem_cgroup(struct task_struct *task, struct mem_cgroup *memcg);
bool mm_match_cgroup(struct mm_struct *mm, struct mem_cgroup *memcg);
bool mem_cgroup_is_descendant(struct mem_cgroup *memcg, struct mem_cgroup *root);
struct mem_cgroup *parent_mem_cgroup(struct mem_cgroup *memcg);
struct mem_cgroup *mem_cgroup_iter(struct mem_cgroup *root, struct mem_cgroup *prev,
				   struct mem_cgroup_reclaim_cookie *reclaim);
void mem_cgroup_iter_break(struct mem_cgroup *root, struct mem_cgroup *prev);
struct vmpressure *memcg_to_vmpressure(struct mem_cgroup *memcg);
struct cgroup_subsys_state *vmpressure_to_css(struct vmpressure *vmpr);
struct mem_cgroup *vmpressure_to_memcg(struct vmpressure *vmpr);
unsigned long mem_cgroup_margin(struct mem_cgroup *memcg);

// Statistics
struct mem_cgroup *mem_cgroup_begin_page_stat(struct page *page);
void mem_cgroup_update_page_stat(struct mem_cgroup *memcg, enum mem_cgroup_stat_index idx,
				 int val);
void mem_cgroup_end_page_stat(struct mem_cgroup *memcg);
void __mem_cgroup_count_vm_event(struct mm_struct *mm, enum vm_event_item idx);
long mem_cgroup_read_stat(struct mem_cgroup *memcg, enum mem_cgroup_stat_index idx);
unsigned long mem_cgroup_read_events(struct mem_cgroup *memcg,
				     enum mem_cgroup_events_index idx);

// Reclaim, limits, OOM
unsigned long mem_cgroup_soft_limit_reclaim(struct zone *zone, int order, gfp_t gfp_mask,
					    unsigned long *total_scanned);
int mem_cgroup_resize_limit(struct mem_cgroup *memcg, unsigned long limit);
bool mem_cgroup_oom_synchronize(bool handle);
void __mem_cgroup_fault_begin(struct mm_struct *mm, unsigned int flags);
void __mem_cgroup_fault_end(struct mm_struct *mm, unsigned int flags, int ret);
void memcg_oom_recover(struct mem_cgroup *memcg);
void mem_cgroup_print_oom_info(struct mem_cgroup *memcg, struct task_struct *p);

void __mm_update_next_owner(struct mm_struct *mm);
}

// Called by a task that has let go of mm (exit, exec): an owner that leaves hands mm to another
// user, or to nobody, so that the charges of mm never read an exited task. A last user needs no
// search.
static __always_inline void mm_update_next_owner(struct mm_struct *mm)
{
	if (mm->owner != current)
		return;
	if (atomic_read(&mm->mm_users) <= 1) {
		WRITE_ONCE(mm->owner, nullptr);
		return;
	}
	__mm_update_next_owner(mm);
}

static inline bool mem_cgroup_disabled(void)
{
	return !static_key_false(&memcg_enabled_key);
}

static inline struct mem_cgroup *mem_cgroup_from_css(struct cgroup_subsys_state *css)
{
	return css ? container_of(css, struct mem_cgroup, css) : nullptr;
}

// At page freeing: most pages carry no group while the controller is off.
static __always_inline void mem_cgroup_uncharge(struct page *page)
{
	if (static_key_false(&memcg_enabled_key) && page->mem_cgroup)
		__mem_cgroup_uncharge(page);
}

static inline void mem_cgroup_count_vm_event(struct mm_struct *mm, enum vm_event_item idx)
{
	if (static_key_false(&memcg_enabled_key))
		__mem_cgroup_count_vm_event(mm, idx);
}

// Around a fault: a group OOM met inside a user fault is left pending for the fault's end, where
// one that the fault did not fail with (the page came from elsewhere) needs only clearing. The
// tests of the fault flags stay behind the patched jumps.
static __always_inline void mem_cgroup_fault_begin(struct mm_struct *mm, unsigned int flags)
{
	if (static_key_false(&memcg_enabled_key))
		__mem_cgroup_fault_begin(mm, flags);
}

static __always_inline void mem_cgroup_fault_end(struct mm_struct *mm, unsigned int flags, int ret)
{
	if (static_key_false(&memcg_enabled_key))
		__mem_cgroup_fault_end(mm, flags, ret);
}

static inline bool task_in_memcg_oom(struct task_struct *p)
{
	return p->memcg_oom.memcg;
}
