// Zone and event counters. A CPU changes a zone counter through its signed byte difference in
// the zone's per-CPU set and folds it into the zone and global atomic counters when it crosses
// stat_threshold. Differences are changed only by their CPU, with interrupts off (the __ forms)
// or with a CPU-local compare-and-exchange; events are plain per-CPU additions.
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/init.h>
#include <norvo/bug.h>
#include <norvo/mm.h>
#include <norvo/vmstat.h>
#include <norvo/writeback.h>
#include <norvo/cpumask.h>
#include <norvo/cpu.h>
#include <norvo/sched.h>
#include <norvo/slab.h>
#include <norvo/errno.h>
#include <norvo/timer.h>
#include <norvo/jiffies.h>
#include <norvo/workqueue.h>
#include <norvo/swap.h>
#include <asm/irqflags.h>
#include "internal.h"

DEFINE_PER_CPU(struct vm_event_state, vm_event_states);
atomic_t vm_stat[NR_VM_ZONE_STAT_ITEMS];
int sysctl_stat_interval = 250;

const char *const vmstat_text[] = {
	"nr_free_pages", "nr_alloc_batch", "nr_inactive_anon", "nr_active_anon",
	"nr_inactive_file", "nr_active_file", "nr_unevictable", "nr_mlock", "nr_anon_pages",
	"nr_mapped", "nr_file_pages", "nr_dirty", "nr_writeback", "nr_slab_reclaimable",
	"nr_slab_unreclaimable", "nr_page_table_pages", "nr_kernel_stack", "nr_unstable",
	"nr_bounce", "nr_vmscan_write", "nr_vmscan_immediate_reclaim", "nr_writeback_temp",
	"nr_isolated_anon", "nr_isolated_file", "nr_shmem", "nr_dirtied", "nr_written",
	"nr_pages_scanned", "workingset_refault", "workingset_activate", "workingset_nodereclaim",
	"nr_anon_transparent_hugepages", "nr_free_cma",
};
static_assert(ARRAY_SIZE(vmstat_text) == NR_VM_ZONE_STAT_ITEMS);

void all_vm_events(unsigned long *ret)
{
	int cpu;

	memset(ret, 0, NR_VM_EVENT_ITEMS * sizeof(unsigned long));
	for_each_online_cpu(cpu) {
		struct vm_event_state *this_ = &per_cpu(vm_event_states, cpu);
		for (int i = 0; i < NR_VM_EVENT_ITEMS; i++)
			ret[i] += this_->event[i];
	}
}

void vm_events_fold_cpu(int cpu)
{
	struct vm_event_state *fold_state = &per_cpu(vm_event_states, cpu);

	for (int i = 0; i < NR_VM_EVENT_ITEMS; i++) {
		count_vm_events((enum vm_event_item)i, fold_state->event[i]);
		fold_state->event[i] = 0;
	}
}

static inline int fls_ul(unsigned long x)
{
	return x ? 32 - __builtin_clzl(x) : 0;
}

int calculate_pressure_threshold(struct zone *zone)
{
	int threshold;
	int watermark_distance;

	watermark_distance = low_wmark_pages(zone) - min_wmark_pages(zone);
	threshold = max(1, (int)(watermark_distance / num_online_cpus()));
	threshold = min(125, threshold);
	return threshold;
}

int calculate_normal_threshold(struct zone *zone)
{
	int threshold;
	int mem;

	// The error a threshold allows grows with the CPU count and, slowly, with the zone.
	mem = zone->managed_pages >> (27 - PAGE_SHIFT);
	threshold = 2 * fls_ul(num_online_cpus()) * (1 + fls_ul(mem));
	threshold = min(125, threshold);
	return threshold;
}

void refresh_zone_stat_thresholds(void)
{
	struct zone *zone;
	int cpu;
	int threshold;

	for_each_populated_zone(zone) {
		unsigned long max_drift, tolerate_drift;

		threshold = calculate_normal_threshold(zone);
		for_each_online_cpu(cpu)
			per_cpu_ptr(zone->pageset, cpu)->stat_threshold = threshold;

		// Where the per-CPU error could hide a breach of the min watermark, the
		// watermark test sums the differences.
		tolerate_drift = low_wmark_pages(zone) - min_wmark_pages(zone);
		max_drift = num_online_cpus() * threshold;
		if (max_drift > tolerate_drift)
			zone->percpu_drift_mark = high_wmark_pages(zone) + max_drift;
	}
}

void set_pgdat_percpu_threshold(pg_data_t *pgdat, int (*calculate)(struct zone *))
{
	int cpu;

	for (int i = 0; i < pgdat->nr_zones; i++) {
		struct zone *zone = &pgdat->node_zones[i];
		if (!zone->percpu_drift_mark)
			continue;
		int threshold = calculate(zone);
		for_each_online_cpu(cpu)
			per_cpu_ptr(zone->pageset, cpu)->stat_threshold = threshold;
	}
}

static int fold_diff(int *diff)
{
	int changes = 0;

	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
		if (diff[i]) {
			atomic_add(diff[i], &vm_stat[i]);
			changes++;
		}
	}
	return changes;
}

int refresh_cpu_vm_stats(void)
{
	struct zone *zone;
	int global_diff[NR_VM_ZONE_STAT_ITEMS] = {};

	for_each_populated_zone(zone) {
		struct per_cpu_pageset *p = this_cpu_ptr(zone->pageset);

		for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
			int v = this_cpu_xchg_impl(&p->vm_stat_diff[i], 0);
			if (v) {
				atomic_add(v, &zone->vm_stat[i]);
				global_diff[i] += v;
			}
		}
		cond_resched();
	}
	return fold_diff(global_diff);
}

void cpu_vm_stats_fold(int cpu)
{
	struct zone *zone;
	int global_diff[NR_VM_ZONE_STAT_ITEMS] = {};

	for_each_populated_zone(zone) {
		struct per_cpu_pageset *p = per_cpu_ptr(zone->pageset, cpu);

		for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
			if (p->vm_stat_diff[i]) {
				int v = p->vm_stat_diff[i];
				p->vm_stat_diff[i] = 0;
				atomic_add(v, &zone->vm_stat[i]);
				global_diff[i] += v;
			}
		}
	}
	fold_diff(global_diff);
}

void drain_zonestat(struct zone *zone, struct per_cpu_pageset *pset)
{
	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
		if (pset->vm_stat_diff[i]) {
			int v = pset->vm_stat_diff[i];
			pset->vm_stat_diff[i] = 0;
			atomic_add(v, &zone->vm_stat[i]);
			atomic_add(v, &vm_stat[i]);
		}
	}
}

unsigned long zone_page_state_snapshot(struct zone *zone, enum zone_stat_item item)
{
	long x = atomic_read(&zone->vm_stat[item]);
	int cpu;

	for_each_online_cpu(cpu)
		x += per_cpu_ptr(zone->pageset, cpu)->vm_stat_diff[item];
	return x < 0 ? 0 : x;
}

struct contig_page_info {
	unsigned long free_pages;
	unsigned long free_blocks_total;
	unsigned long free_blocks_suitable;
};

static void fill_contig_page_info(struct zone *zone, unsigned int suitable_order,
				  struct contig_page_info *info)
{
	info->free_pages = 0;
	info->free_blocks_total = 0;
	info->free_blocks_suitable = 0;

	for (unsigned int order = 0; order < MAX_ORDER; order++) {
		unsigned long blocks = zone->free_area[order].nr_free;
		info->free_blocks_total += blocks;
		info->free_pages += blocks << order;
		if (order >= suitable_order)
			info->free_blocks_suitable += blocks << (order - suitable_order);
	}
}

static int __fragmentation_index(unsigned int order, struct contig_page_info *info)
{
	unsigned long requested = 1UL << order;

	if (!info->free_blocks_total)
		return 0;
	if (info->free_blocks_suitable)
		return -1000;
	return 1000 - (int)((1000 + ((u64)info->free_pages * 1000ULL / requested)) /
			    info->free_blocks_total);
}

int fragmentation_index(struct zone *zone, unsigned int order)
{
	struct contig_page_info info;

	fill_contig_page_info(zone, order, &info);
	return __fragmentation_index(order, &info);
}

// /proc/buddyinfo, rendered into a buffer for its reader.
size_t vmstat_show_buddyinfo(char *buf, size_t size)
{
	size_t len = 0;
	struct zone *zone;

	for_each_populated_zone(zone) {
		unsigned long flags;

		spin_lock_irqsave(&zone->lock, flags);
		len += scnprintf(buf + len, size - len, "Node %d, zone %8s ", 0, zone->name);
		for (unsigned int order = 0; order < MAX_ORDER; order++)
			len += scnprintf(buf + len, size - len, "%6lu ",
					 zone->free_area[order].nr_free);
		spin_unlock_irqrestore(&zone->lock, flags);
		len += scnprintf(buf + len, size - len, "\n");
	}
	return len;
}

// ---- periodic folding -------------------------------------------------------------------------
//
// A CPU's vmstat_work folds its differences and comes back after the interval while it finds
// any; a pass that finds none puts the CPU in cpu_stat_off, and only the shepherd, which looks at
// every such CPU's differences once per interval, queues its work again. An idle CPU thus runs
// no folding at all. Every online CPU is in one of the two states, its work queued (or running)
// or in cpu_stat_off; the hot-plug callback keeps that across a CPU's going and return.

static DEFINE_PER_CPU(struct delayed_work, vmstat_work);
static struct delayed_work shepherd;
static cpumask_t cpu_stat_off_mask;
struct cpumask *const cpu_stat_off = &cpu_stat_off_mask;

static void vmstat_update(struct work_struct *)
{
	if (refresh_cpu_vm_stats())
		queue_delayed_work_on(smp_processor_id(), system_wq, this_cpu_ptr(&vmstat_work),
				      round_jiffies_relative(sysctl_stat_interval));
	else
		cpumask_set_cpu(smp_processor_id(), cpu_stat_off);
}

// Whether any difference of the CPU is non-zero.
static bool need_update(int cpu)
{
	struct zone *zone;

	for_each_populated_zone(zone) {
		const struct per_cpu_pageset *p = per_cpu_ptr(zone->pageset, cpu);

		for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
			if (READ_ONCE(p->vm_stat_diff[i]))
				return true;
	}
	return false;
}

static void vmstat_shepherd(struct work_struct *)
{
	int cpu;

	get_online_cpus();
	for_each_cpu(cpu, cpu_stat_off)
		if (need_update(cpu) && cpumask_test_and_clear_cpu(cpu, cpu_stat_off))
			queue_delayed_work_on(cpu, system_wq, &per_cpu(vmstat_work, cpu), 0);
	put_online_cpus();
	schedule_delayed_work(&shepherd, round_jiffies_relative(sysctl_stat_interval));
}

// A CPU's work still queued when the CPU went would run on another CPU and fold that one's
// differences; the CPU, once back, would be in neither state, and a difference left on it below
// the threshold would stay out of the counts for good (reclaim, which compares them, then waits
// on isolated pages that no longer exist). So the work goes with the CPU and the CPU comes back
// off the round; the shepherd, which holds the hot-plug read lock, cannot queue the work between.
// The dead CPU's differences are folded by the page allocator's callback. The thresholds follow
// the number of online CPUs.
static int vmstat_cpuup_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
	int cpu = (int)(unsigned long)hcpu;

	switch (action & ~CPU_TASKS_FROZEN) {
	case CPU_ONLINE:
		refresh_zone_stat_thresholds();
		cpumask_set_cpu(cpu, cpu_stat_off);
		break;
	case CPU_DOWN_FAILED:
		cpumask_set_cpu(cpu, cpu_stat_off);
		break;
	case CPU_DOWN_PREPARE:
		cancel_delayed_work_sync(&per_cpu(vmstat_work, cpu));
		cpumask_clear_cpu(cpu, cpu_stat_off);
		break;
	case CPU_DEAD:
		refresh_zone_stat_thresholds();
		break;
	}
	return NOTIFY_OK;
}

static int __init setup_vmstat(void)
{
	int cpu;

	for_each_possible_cpu(cpu)
		INIT_DELAYED_WORK(&per_cpu(vmstat_work, cpu), vmstat_update);
	INIT_DELAYED_WORK(&shepherd, vmstat_shepherd);
	cpu_notifier(vmstat_cpuup_callback, 0);
	cpumask_copy(cpu_stat_off, cpu_online_mask);
	schedule_delayed_work(&shepherd, round_jiffies_relative(sysctl_stat_interval));
	return 0;
}
device_initcall(setup_vmstat);

// ---- /proc/vmstat -----------------------------------------------------------------------------

static const char *const vmstat_event_text[] = {
	"pgpgin", "pgpgout", "pswpin", "pswpout",
	"pgalloc_dma", "pgalloc_normal", "pgalloc_high", "pgalloc_movable",
	"pgfree", "pgactivate", "pgdeactivate", "pgfault", "pgmajfault",
	"pgrefill_dma", "pgrefill_normal", "pgrefill_high", "pgrefill_movable",
	"pgsteal_kswapd_dma", "pgsteal_kswapd_normal", "pgsteal_kswapd_high", "pgsteal_kswapd_movable",
	"pgsteal_direct_dma", "pgsteal_direct_normal", "pgsteal_direct_high", "pgsteal_direct_movable",
	"pgscan_kswapd_dma", "pgscan_kswapd_normal", "pgscan_kswapd_high", "pgscan_kswapd_movable",
	"pgscan_direct_dma", "pgscan_direct_normal", "pgscan_direct_high", "pgscan_direct_movable",
	"pgscan_direct_throttle", "pginodesteal", "slabs_scanned", "kswapd_inodesteal",
	"kswapd_low_wmark_hit_quickly", "kswapd_high_wmark_hit_quickly", "pageoutrun", "allocstall",
	"pgrotated", "drop_pagecache", "drop_slab", "pgmigrate_success", "pgmigrate_fail",
	"compact_migrate_scanned", "compact_free_scanned", "compact_isolated", "compact_stall",
	"compact_fail", "compact_success", "htlb_buddy_alloc_success", "htlb_buddy_alloc_fail",
	"unevictable_pgs_culled", "unevictable_pgs_scanned", "unevictable_pgs_rescued",
	"unevictable_pgs_mlocked", "unevictable_pgs_munlocked", "unevictable_pgs_cleared",
	"unevictable_pgs_stranded", "thp_fault_alloc", "thp_fault_fallback", "thp_collapse_alloc",
	"thp_collapse_alloc_failed", "thp_split", "thp_zero_page_alloc", "thp_zero_page_alloc_failed",
	"balloon_inflate", "balloon_deflate", "balloon_migrate",
};
static_assert(ARRAY_SIZE(vmstat_event_text) == NR_VM_EVENT_ITEMS);

#define VMSTAT_LINES (NR_VM_ZONE_STAT_ITEMS + 2 + NR_VM_EVENT_ITEMS)


ssize_t vmstat_show_vmstat(char *buf, size_t size)
{
	unsigned long *v = (unsigned long *)kmalloc(VMSTAT_LINES * sizeof(*v), GFP_KERNEL);
	size_t len = 0;
	int i;

	if (!v)
		return -ENOMEM;
	// One snapshot first, so that the lines agree with each other as far as they can.
	for (i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
		v[i] = global_page_state((enum zone_stat_item)i);
	global_dirty_limits(&v[NR_VM_ZONE_STAT_ITEMS + 1], &v[NR_VM_ZONE_STAT_ITEMS]);
	all_vm_events(v + NR_VM_ZONE_STAT_ITEMS + 2);
	// Counted in sectors of 512 bytes, shown in kB.
	v[NR_VM_ZONE_STAT_ITEMS + 2 + PGPGIN] /= 2;
	v[NR_VM_ZONE_STAT_ITEMS + 2 + PGPGOUT] /= 2;

	for (i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
		len += scnprintf(buf + len, size - len, "%s %lu\n", vmstat_text[i], v[i]);
	len += scnprintf(buf + len, size - len, "nr_dirty_threshold %lu\n", v[i++]);
	len += scnprintf(buf + len, size - len, "nr_dirty_background_threshold %lu\n", v[i++]);
	for (int e = 0; e < NR_VM_EVENT_ITEMS; e++, i++)
		len += scnprintf(buf + len, size - len, "%s %lu\n", vmstat_event_text[e], v[i]);
	kfree(v);
	return len;
}

// /proc/zoneinfo: every populated zone's counters, watermarks and per-CPU lists.
ssize_t vmstat_show_zoneinfo(char *buf, size_t size)
{
	size_t len = 0;
	struct zone *zone;

	for_each_populated_zone(zone) {
		unsigned long flags;
		int i, cpu;

		spin_lock_irqsave(&zone->lock, flags);
		len += scnprintf(buf + len, size - len, "Node %d, zone %8s", 0, zone->name);
		len += scnprintf(buf + len, size - len,
				 "\n  pages free     %lu"
				 "\n        min      %lu"
				 "\n        low      %lu"
				 "\n        high     %lu"
				 "\n        scanned  %lu"
				 "\n        spanned  %lu"
				 "\n        present  %lu"
				 "\n        managed  %lu",
				 zone_page_state(zone, NR_FREE_PAGES), min_wmark_pages(zone),
				 low_wmark_pages(zone), high_wmark_pages(zone),
				 zone_page_state(zone, NR_PAGES_SCANNED), zone->spanned_pages,
				 zone->present_pages, zone->managed_pages);
		for (i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
			len += scnprintf(buf + len, size - len, "\n    %-12s %lu", vmstat_text[i],
					 zone_page_state(zone, (enum zone_stat_item)i));
		len += scnprintf(buf + len, size - len, "\n        protection: (%ld",
				 zone->lowmem_reserve[0]);
		for (i = 1; i < MAX_NR_ZONES; i++)
			len += scnprintf(buf + len, size - len, ", %ld", zone->lowmem_reserve[i]);
		len += scnprintf(buf + len, size - len, ")\n  pagesets");
		for_each_online_cpu(cpu) {
			struct per_cpu_pageset *pageset = per_cpu_ptr(zone->pageset, cpu);

			len += scnprintf(buf + len, size - len,
					 "\n    cpu: %i"
					 "\n              count: %i"
					 "\n              high:  %i"
					 "\n              batch: %i",
					 cpu, pageset->pcp.count, pageset->pcp.high,
					 pageset->pcp.batch);
			len += scnprintf(buf + len, size - len, "\n  vm stats threshold: %d",
					 pageset->stat_threshold);
		}
		len += scnprintf(buf + len, size - len,
				 "\n  all_unreclaimable: %u"
				 "\n  start_pfn:         %lu"
				 "\n  inactive_ratio:    %u",
				 !zone_reclaimable(zone), zone->zone_start_pfn, zone->inactive_ratio);
		spin_unlock_irqrestore(&zone->lock, flags);
		len += scnprintf(buf + len, size - len, "\n");
	}
	return (ssize_t)len;
}

// /proc/pagetypeinfo: free-list lengths per migrate type and order, then the page blocks of
// each type.
ssize_t vmstat_show_pagetypeinfo(char *buf, size_t size)
{
	size_t len = 0;
	struct zone *zone;
	unsigned int order;
	int mtype;

	len += scnprintf(buf + len, size - len, "Page block order: %d\n", pageblock_order);
	len += scnprintf(buf + len, size - len, "Pages per block:  %lu\n", pageblock_nr_pages);
	len += scnprintf(buf + len, size - len, "\n");
	len += scnprintf(buf + len, size - len, "%-43s ", "Free pages count per migrate type at order");
	for (order = 0; order < MAX_ORDER; order++)
		len += scnprintf(buf + len, size - len, "%6d ", order);
	len += scnprintf(buf + len, size - len, "\n");

	for_each_populated_zone(zone) {
		unsigned long flags;

		spin_lock_irqsave(&zone->lock, flags);
		for (mtype = 0; mtype < MIGRATE_TYPES; mtype++) {
			len += scnprintf(buf + len, size - len, "Node %4d, zone %8s, type %12s ", 0,
					 zone->name, migratetype_names[mtype]);
			for (order = 0; order < MAX_ORDER; order++) {
				unsigned long freecount = 0;
				struct list_head *curr;

				list_for_each(curr, &zone->free_area[order].free_list[mtype])
					freecount++;
				len += scnprintf(buf + len, size - len, "%6lu ", freecount);
			}
			len += scnprintf(buf + len, size - len, "\n");
		}
		spin_unlock_irqrestore(&zone->lock, flags);
	}

	len += scnprintf(buf + len, size - len, "\n%-23s", "Number of blocks type ");
	for (mtype = 0; mtype < MIGRATE_TYPES; mtype++)
		len += scnprintf(buf + len, size - len, "%12s ", migratetype_names[mtype]);
	len += scnprintf(buf + len, size - len, "\n");
	for_each_populated_zone(zone) {
		unsigned long count[MIGRATE_TYPES] = { 0 };
		unsigned long start = zone->zone_start_pfn, end = start + zone->spanned_pages, pfn;

		for (pfn = start; pfn < end; pfn += pageblock_nr_pages) {
			int type;

			if (!pfn_valid(pfn))
				continue;
			type = get_pageblock_migratetype(pfn_to_page(pfn));
			if (type < MIGRATE_TYPES)
				count[type]++;
		}
		len += scnprintf(buf + len, size - len, "Node %d, zone %8s ", 0, zone->name);
		for (mtype = 0; mtype < MIGRATE_TYPES; mtype++)
			len += scnprintf(buf + len, size - len, "%12lu ", count[mtype]);
		len += scnprintf(buf + len, size - len, "\n");
	}
	return (ssize_t)len;
}
