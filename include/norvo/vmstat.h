// Zone counters (exact enough: per-CPU differences folded at a threshold) and per-CPU event
// counters summed on demand.
#pragma once
#include <norvo/types.h>
#include <norvo/mmzone.h>
#include <norvo/mm.h>
#include <asm/atomic.h>
#include <asm/percpu.h>

#define FOR_ALL_ZONES(x) x##_DMA, x##_NORMAL, x##_HIGH, x##_MOVABLE

enum vm_event_item {
	PGPGIN,
	PGPGOUT,
	PSWPIN,
	PSWPOUT,
	FOR_ALL_ZONES(PGALLOC),
	PGFREE,
	PGACTIVATE,
	PGDEACTIVATE,
	PGFAULT,
	PGMAJFAULT,
	FOR_ALL_ZONES(PGREFILL),
	FOR_ALL_ZONES(PGSTEAL_KSWAPD),
	FOR_ALL_ZONES(PGSTEAL_DIRECT),
	FOR_ALL_ZONES(PGSCAN_KSWAPD),
	FOR_ALL_ZONES(PGSCAN_DIRECT),
	PGSCAN_DIRECT_THROTTLE,
	PGINODESTEAL,
	SLABS_SCANNED,
	KSWAPD_INODESTEAL,
	KSWAPD_LOW_WMARK_HIT_QUICKLY,
	KSWAPD_HIGH_WMARK_HIT_QUICKLY,
	PAGEOUTRUN,
	ALLOCSTALL,
	PGROTATED,
	DROP_PAGECACHE,
	DROP_SLAB,
	PGMIGRATE_SUCCESS,
	PGMIGRATE_FAIL,
	COMPACTMIGRATE_SCANNED,
	COMPACTFREE_SCANNED,
	COMPACTISOLATED,
	COMPACTSTALL,
	COMPACTFAIL,
	COMPACTSUCCESS,
	HTLB_BUDDY_PGALLOC,
	HTLB_BUDDY_PGALLOC_FAIL,
	UNEVICTABLE_PGCULLED,
	UNEVICTABLE_PGSCANNED,
	UNEVICTABLE_PGRESCUED,
	UNEVICTABLE_PGMLOCKED,
	UNEVICTABLE_PGMUNLOCKED,
	UNEVICTABLE_PGCLEARED,
	UNEVICTABLE_PGSTRANDED,
	THP_FAULT_ALLOC,
	THP_FAULT_FALLBACK,
	THP_COLLAPSE_ALLOC,
	THP_COLLAPSE_ALLOC_FAILED,
	THP_SPLIT,
	THP_ZERO_PAGE_ALLOC,
	THP_ZERO_PAGE_ALLOC_FAILED,
	BALLOON_INFLATE,
	BALLOON_DEFLATE,
	BALLOON_MIGRATE,
	NR_VM_EVENT_ITEMS
};
static_assert(NR_VM_EVENT_ITEMS == 71);

struct vm_event_state {
	unsigned long event[NR_VM_EVENT_ITEMS];
};

extern "C" {
DECLARE_PER_CPU(struct vm_event_state, vm_event_states);
extern atomic_t vm_stat[NR_VM_ZONE_STAT_ITEMS];
extern const char *const vmstat_text[];
extern int sysctl_stat_interval;

void all_vm_events(unsigned long *ret);
void vm_events_fold_cpu(int cpu);

int refresh_cpu_vm_stats(void);
void cpu_vm_stats_fold(int cpu);
void drain_zonestat(struct zone *zone, struct per_cpu_pageset *pset);
void refresh_zone_stat_thresholds(void);
int calculate_normal_threshold(struct zone *zone);
int calculate_pressure_threshold(struct zone *zone);
void set_pgdat_percpu_threshold(struct pglist_data *pgdat, int (*calculate)(struct zone *));
int fragmentation_index(struct zone *zone, unsigned int order);
unsigned long zone_page_state_snapshot(struct zone *zone, enum zone_stat_item item);

// Text renderings of the statistics files, for their readers.
size_t vmstat_show_buddyinfo(char *buf, size_t size);
// /proc/vmstat, rendered into a buffer for its reader: its length, or -ENOMEM.
ssize_t vmstat_show_vmstat(char *buf, size_t size);
ssize_t vmstat_show_zoneinfo(char *buf, size_t size);
ssize_t vmstat_show_pagetypeinfo(char *buf, size_t size);
// CPUs whose counter-folding work is not queued.
extern struct cpumask *const cpu_stat_off;
}

static inline void __count_vm_event(enum vm_event_item item)
{
	__this_cpu_inc(vm_event_states.event[item]);
}
static inline void count_vm_event(enum vm_event_item item)
{
	this_cpu_inc(vm_event_states.event[item]);
}
static inline void __count_vm_events(enum vm_event_item item, long delta)
{
	__this_cpu_add(vm_event_states.event[item], delta);
}
static inline void count_vm_events(enum vm_event_item item, long delta)
{
	this_cpu_add(vm_event_states.event[item], delta);
}
#define __count_zone_vm_events(item, zone, delta) \
	__count_vm_events((enum vm_event_item)((int)item##_NORMAL - (int)ZONE_NORMAL + (int)zone_idx(zone)), delta)

static inline void zone_page_state_add(long x, struct zone *zone, enum zone_stat_item item)
{
	atomic_add(x, &zone->vm_stat[item]);
	atomic_add(x, &vm_stat[item]);
}

// The body of __mod_zone_page_state, for the allocator's and the LRU lists' per-page paths:
// this CPU's difference takes the change and is folded into the zone and global counters once
// it passes the threshold. Interrupts are off, or the item is never changed from interrupts.
static __always_inline void zone_stat_diff_add(struct zone *zone, enum zone_stat_item item,
					       int delta)
{
	struct per_cpu_pageset *pcp = this_cpu_ptr(zone->pageset);
	s8 *p = pcp->vm_stat_diff + item;
	long x = delta + *p;
	long t = pcp->stat_threshold;

	if (unlikely(x > t || x < -t)) {
		zone_page_state_add(x, zone, item);
		x = 0;
	}
	*p = (s8)x;
}

// The counter updates are inline in their callers: each is a few instructions on this CPU's
// difference byte, and only a fold (once per threshold's worth of changes) touches the shared
// atomic counters.

static __always_inline void __mod_zone_page_state(struct zone *zone, enum zone_stat_item item,
						  int delta)
{
	zone_stat_diff_add(zone, item, delta);
}

// A stream of increments leaves the difference biased the other way, so that it folds about
// every 1.5 thresholds.
static __always_inline void __inc_zone_state(struct zone *zone, enum zone_stat_item item)
{
	struct per_cpu_pageset *pcp = this_cpu_ptr(zone->pageset);
	s8 *p = pcp->vm_stat_diff + item;
	s8 v, t;

	v = ++*p;
	t = pcp->stat_threshold;
	if (unlikely(v > t)) {
		s8 overstep = t >> 1;
		zone_page_state_add(v + overstep, zone, item);
		*p = -overstep;
	}
}

static __always_inline void __dec_zone_state(struct zone *zone, enum zone_stat_item item)
{
	struct per_cpu_pageset *pcp = this_cpu_ptr(zone->pageset);
	s8 *p = pcp->vm_stat_diff + item;
	s8 v, t;

	v = --*p;
	t = pcp->stat_threshold;
	if (unlikely(v < -t)) {
		s8 overstep = t >> 1;
		zone_page_state_add(v - overstep, zone, item);
		*p = overstep;
	}
}

static __always_inline void __inc_zone_page_state(struct page *page, enum zone_stat_item item)
{
	__inc_zone_state(page_zone(page), item);
}

static __always_inline void __dec_zone_page_state(struct page *page, enum zone_stat_item item)
{
	__dec_zone_state(page_zone(page), item);
}

// Any context: the difference changes by a compare-and-exchange, retried if an interrupt changed
// it in between. A task that moved to another CPU after finding its set updates that set's byte,
// still atomically, and the threshold it read may be the other CPU's: the next update corrects it.
// Overstep mode 0 folds to 0; +1 and -1 leave the difference biased as the __inc and __dec forms.
static __always_inline void mod_state(struct zone *zone, enum zone_stat_item item, int delta,
				      int overstep_mode)
{
	struct per_cpu_pageset *pcp = this_cpu_ptr(zone->pageset);
	s8 *p = pcp->vm_stat_diff + item;
	long o, n, t, z;

	do {
		z = 0;
		t = READ_ONCE(pcp->stat_threshold);
		o = READ_ONCE(*p);
		n = delta + o;

		if (unlikely(n > t || n < -t)) {
			int os = overstep_mode * (t >> 1);
			z = n + os;
			n = -os;
		}
	} while (unlikely(this_cpu_cmpxchg_impl(p, (s8)o, (s8)n) != (s8)o));

	if (unlikely(z))
		zone_page_state_add(z, zone, item);
}

static __always_inline void mod_zone_page_state(struct zone *zone, enum zone_stat_item item,
						int delta)
{
	mod_state(zone, item, delta, 0);
}

static __always_inline void inc_zone_state(struct zone *zone, enum zone_stat_item item)
{
	mod_state(zone, item, 1, 1);
}

static __always_inline void inc_zone_page_state(struct page *page, enum zone_stat_item item)
{
	mod_state(page_zone(page), item, 1, 1);
}

static __always_inline void dec_zone_page_state(struct page *page, enum zone_stat_item item)
{
	mod_state(page_zone(page), item, -1, -1);
}

static inline unsigned long global_page_state(enum zone_stat_item item)
{
	long x = atomic_read(&vm_stat[item]);
	return x < 0 ? 0 : x;
}

static inline unsigned long zone_page_state(struct zone *zone, enum zone_stat_item item)
{
	long x = atomic_read(&zone->vm_stat[item]);
	return x < 0 ? 0 : x;
}

