// Page reclaim: the batches taken off the lists, the pages written out, the passes of direct
// and group reclaim, and the reclaim thread's sleeps and wake-ups.
#undef TRACE_SYSTEM
// Traces page reclaim from the wake-up of the reclaim thread to the pages freed. Reclaim passes
// are bracketed by begin and end events, and between them come records of batches isolated, pages
// written and object caches shrunk. Records hold raw numbers and flag bits, which the macros here
// turn into names at printing. Those macros and the typedef have a once-guard of their own,
// because define_trace.h reads the header again with TRACE_HEADER_MULTI_READ set, which opens the
// outer guard.
#define TRACE_SYSTEM vmscan

#if !defined(_TRACE_VMSCAN_H) || defined(TRACE_HEADER_MULTI_READ)
#define _TRACE_VMSCAN_H

#include <norvo/tracepoint.h>
#include <norvo/types.h>
#include <norvo/gfp.h>
#include <norvo/mm.h>
#include <norvo/mmzone.h>
#include <norvo/shrinker.h>

#ifndef TRACE_VMSCAN_ONCE
#define TRACE_VMSCAN_ONCE
// The isolation mode's bits, as the reclaim and compaction scanners pass them.
typedef unsigned int isolate_mode_t;

// Each flag is a separate bit, so a page type and a write mode can be combined in one word:
// RECLAIM_WB_FILE with RECLAIM_WB_ASYNC is 0x0002 | 0x0008 = 0x000a and prints as
// "RECLAIM_WB_FILE|RECLAIM_WB_ASYNC". A new flag needs an unused bit and an entry in
// show_reclaim_flags.
#define RECLAIM_WB_ANON 0x0001u
#define RECLAIM_WB_FILE 0x0002u
#define RECLAIM_WB_MIXED 0x0010u
#define RECLAIM_WB_SYNC 0x0004u
#define RECLAIM_WB_ASYNC 0x0008u

// Gives the page type bit alone. Any nonzero file selects RECLAIM_WB_FILE; RECLAIM_WB_MIXED and
// the sync or async bit are never set here and have to be ORed in by the user of the macro.
#define trace_reclaim_flags(file) ((file) ? RECLAIM_WB_FILE : RECLAIM_WB_ANON)

// Composite masks first, so that GFP_KERNEL reads as one name and not as its three bits.
#define show_gfp_flags(flags)							\
	((flags) ? __print_flags(flags, "|",					\
		{ (unsigned long)GFP_TRANSHUGE, "GFP_TRANSHUGE" },		\
		{ (unsigned long)GFP_HIGHUSER_MOVABLE, "GFP_HIGHUSER_MOVABLE" },	\
		{ (unsigned long)GFP_HIGHUSER, "GFP_HIGHUSER" },		\
		{ (unsigned long)GFP_USER, "GFP_USER" },			\
		{ (unsigned long)GFP_TEMPORARY, "GFP_TEMPORARY" },		\
		{ (unsigned long)GFP_KERNEL, "GFP_KERNEL" },			\
		{ (unsigned long)GFP_NOFS, "GFP_NOFS" },			\
		{ (unsigned long)GFP_ATOMIC, "GFP_ATOMIC" },			\
		{ (unsigned long)GFP_NOIO, "GFP_NOIO" },			\
		{ (unsigned long)__GFP_HIGH, "GFP_HIGH" },			\
		{ (unsigned long)__GFP_WAIT, "GFP_WAIT" },			\
		{ (unsigned long)__GFP_IO, "GFP_IO" },				\
		{ (unsigned long)__GFP_COLD, "GFP_COLD" },			\
		{ (unsigned long)__GFP_NOWARN, "GFP_NOWARN" },			\
		{ (unsigned long)__GFP_REPEAT, "GFP_REPEAT" },			\
		{ (unsigned long)__GFP_NOFAIL, "GFP_NOFAIL" },			\
		{ (unsigned long)__GFP_NORETRY, "GFP_NORETRY" },		\
		{ (unsigned long)__GFP_COMP, "GFP_COMP" },			\
		{ (unsigned long)__GFP_ZERO, "GFP_ZERO" },			\
		{ (unsigned long)__GFP_NOMEMALLOC, "GFP_NOMEMALLOC" },		\
		{ (unsigned long)__GFP_MEMALLOC, "GFP_MEMALLOC" },		\
		{ (unsigned long)__GFP_HARDWALL, "GFP_HARDWALL" },		\
		{ (unsigned long)__GFP_THISNODE, "GFP_THISNODE" },		\
		{ (unsigned long)__GFP_RECLAIMABLE, "GFP_RECLAIMABLE" },	\
		{ (unsigned long)__GFP_MOVABLE, "GFP_MOVABLE" },		\
		{ (unsigned long)__GFP_NOTRACK, "GFP_NOTRACK" },		\
		{ (unsigned long)__GFP_NO_KSWAPD, "GFP_NO_KSWAPD" },		\
		{ (unsigned long)__GFP_OTHER_NODE, "GFP_OTHER_NODE" })		\
		 : "GFP_NOWAIT")

// Zero is handled apart because __print_flags would print an empty string for it. Bits missing
// from the table aren't lost: __print_flags appends what is left over as a hex number.
#define show_reclaim_flags(flags)						\
	((flags) ? __print_flags(flags, "|",					\
		{ RECLAIM_WB_ANON, "RECLAIM_WB_ANON" },				\
		{ RECLAIM_WB_FILE, "RECLAIM_WB_FILE" },				\
		{ RECLAIM_WB_MIXED, "RECLAIM_WB_MIXED" },			\
		{ RECLAIM_WB_SYNC, "RECLAIM_WB_SYNC" },				\
		{ RECLAIM_WB_ASYNC, "RECLAIM_WB_ASYNC" })			\
		 : "RECLAIM_WB_NONE")
#endif

// Has the node number as its one field, so it is matched with mm_vmscan_kswapd_wake by nid.
TRACE_EVENT(mm_vmscan_kswapd_sleep,
	TP_PROTO(int nid),
	TP_ARGS(nid),
	TP_STRUCT__entry(
		__field(int, nid)
	),
	TP_fast_assign(
		__entry->nid = nid;
	),
	TP_printk("nid=%d", __entry->nid)
);

// order is the base-2 logarithm of the number of pages wanted in one block: order=3 stands for 8
// contiguous pages, order=0 for a single page.
TRACE_EVENT(mm_vmscan_kswapd_wake,
	TP_PROTO(int nid, int order),
	TP_ARGS(nid, order),
	TP_STRUCT__entry(
		__field(int, nid)
		__field(int, order)
	),
	TP_fast_assign(
		__entry->nid = nid;
		__entry->order = order;
	),
	TP_printk("nid=%d order=%d", __entry->nid, __entry->order)
);

// Carries the zone as well as the node, which mm_vmscan_kswapd_wake doesn't. This record shows the
// request for a wake-up, and the other the thread's own side of it, so the two counts need not
// agree.
TRACE_EVENT(mm_vmscan_wakeup_kswapd,
	TP_PROTO(int nid, int zid, int order),
	TP_ARGS(nid, zid, order),
	TP_STRUCT__entry(
		__field(int, nid)
		__field(int, zid)
		__field(int, order)
	),
	TP_fast_assign(
		__entry->nid = nid;
		__entry->zid = zid;
		__entry->order = order;
	),
	TP_printk("nid=%d zid=%d order=%d", __entry->nid, __entry->zid, __entry->order)
);

// Shared by the three begin events, so a change to its fields or format reaches all of them.
// gfp_flags is stored raw and named at printing, where a mask of 0 reads "GFP_NOWAIT".
DECLARE_EVENT_CLASS(mm_vmscan_direct_reclaim_begin_template,
	TP_PROTO(int order, int may_writepage, gfp_t gfp_flags),
	TP_ARGS(order, may_writepage, gfp_flags),
	TP_STRUCT__entry(
		__field(int, order)
		__field(int, may_writepage)
		__field(gfp_t, gfp_flags)
	),
	TP_fast_assign(
		__entry->order = order;
		__entry->may_writepage = may_writepage;
		__entry->gfp_flags = gfp_flags;
	),
	TP_printk("order=%d may_writepage=%d gfp_flags=%s", __entry->order,
		  __entry->may_writepage, show_gfp_flags(__entry->gfp_flags))
);

// Opens a pass made by a task that reclaims for its own allocation; mm_vmscan_direct_reclaim_end
// closes it.
DEFINE_EVENT(mm_vmscan_direct_reclaim_begin_template, mm_vmscan_direct_reclaim_begin,
	TP_PROTO(int order, int may_writepage, gfp_t gfp_flags),
	TP_ARGS(order, may_writepage, gfp_flags));
// The same layout for a group's reclaim. The record doesn't say which group it was.
DEFINE_EVENT(mm_vmscan_direct_reclaim_begin_template, mm_vmscan_memcg_reclaim_begin,
	TP_PROTO(int order, int may_writepage, gfp_t gfp_flags),
	TP_ARGS(order, may_writepage, gfp_flags));
// The event name is all that sets this apart from the other group pass, since the fields are the
// same.
DEFINE_EVENT(mm_vmscan_direct_reclaim_begin_template, mm_vmscan_memcg_softlimit_reclaim_begin,
	TP_PROTO(int order, int may_writepage, gfp_t gfp_flags),
	TP_ARGS(order, may_writepage, gfp_flags));

// Has no field that names the matching begin event. A reader pairs the two by the task that every
// trace record carries in its common header, and takes the duration from their timestamps.
DECLARE_EVENT_CLASS(mm_vmscan_direct_reclaim_end_template,
	TP_PROTO(unsigned long nr_reclaimed),
	TP_ARGS(nr_reclaimed),
	TP_STRUCT__entry(
		__field(unsigned long, nr_reclaimed)
	),
	TP_fast_assign(
		__entry->nr_reclaimed = nr_reclaimed;
	),
	TP_printk("nr_reclaimed=%lu", __entry->nr_reclaimed)
);

// nr_reclaimed=0 marks a pass that freed nothing.
DEFINE_EVENT(mm_vmscan_direct_reclaim_end_template, mm_vmscan_direct_reclaim_end,
	TP_PROTO(unsigned long nr_reclaimed), TP_ARGS(nr_reclaimed));
// Closes mm_vmscan_memcg_reclaim_begin.
DEFINE_EVENT(mm_vmscan_direct_reclaim_end_template, mm_vmscan_memcg_reclaim_end,
	TP_PROTO(unsigned long nr_reclaimed), TP_ARGS(nr_reclaimed));
// Closes mm_vmscan_memcg_softlimit_reclaim_begin.
DEFINE_EVENT(mm_vmscan_direct_reclaim_end_template, mm_vmscan_memcg_softlimit_reclaim_end,
	TP_PROTO(unsigned long nr_reclaimed), TP_ARGS(nr_reclaimed));

// The group variant keeps the layout so that one reader serves both; only the zone scan fires.
DECLARE_EVENT_CLASS(mm_vmscan_lru_isolate_template,
	TP_PROTO(int order, unsigned long nr_requested, unsigned long nr_scanned,
		 unsigned long nr_taken, isolate_mode_t isolate_mode, int file),
	TP_ARGS(order, nr_requested, nr_scanned, nr_taken, isolate_mode, file),
	TP_STRUCT__entry(
		__field(int, order)
		__field(unsigned long, nr_requested)
		__field(unsigned long, nr_scanned)
		__field(unsigned long, nr_taken)
		__field(isolate_mode_t, isolate_mode)
		__field(int, file)
	),
	TP_fast_assign(
		__entry->order = order;
		__entry->nr_requested = nr_requested;
		__entry->nr_scanned = nr_scanned;
		__entry->nr_taken = nr_taken;
		__entry->isolate_mode = isolate_mode;
		__entry->file = file;
	),
	TP_printk("isolate_mode=%d order=%d nr_requested=%lu nr_scanned=%lu nr_taken=%lu file=%d",
		  __entry->isolate_mode, __entry->order, __entry->nr_requested,
		  __entry->nr_scanned, __entry->nr_taken, __entry->file)
);

// Comparing the three counts shows how hard a batch was to fill: nr_requested=32, nr_scanned=40
// and nr_taken=30 means that 10 of the pages looked at were left on the list.
DEFINE_EVENT(mm_vmscan_lru_isolate_template, mm_vmscan_lru_isolate,
	TP_PROTO(int order, unsigned long nr_requested, unsigned long nr_scanned,
		 unsigned long nr_taken, isolate_mode_t isolate_mode, int file),
	TP_ARGS(order, nr_requested, nr_scanned, nr_taken, isolate_mode, file));
// Has to keep the prototype of its class, as every DEFINE_EVENT does, so a new argument must be
// added to the template and to both events together.
DEFINE_EVENT(mm_vmscan_lru_isolate_template, mm_vmscan_memcg_isolate,
	TP_PROTO(int order, unsigned long nr_requested, unsigned long nr_scanned,
		 unsigned long nr_taken, isolate_mode_t isolate_mode, int file),
	TP_ARGS(order, nr_requested, nr_scanned, nr_taken, isolate_mode, file));

// The frame number is what the record keeps: a page pointer means nothing to a reader of a
// saved buffer, and is remade from it when the line is printed.
TRACE_EVENT(mm_vmscan_writepage,
	TP_PROTO(struct page *page, int reclaim_flags),
	TP_ARGS(page, reclaim_flags),
	TP_STRUCT__entry(
		__field(unsigned long, pfn)
		__field(int, reclaim_flags)
	),
	TP_fast_assign(
		__entry->pfn = page_to_pfn(page);
		__entry->reclaim_flags = reclaim_flags;
	),
	TP_printk("page=%p pfn=%lu flags=%s", pfn_to_page(__entry->pfn), __entry->pfn,
		  show_reclaim_flags(__entry->reclaim_flags))
);

// Node and zone numbers are worked out from the zone pointer when the event fires, so the record
// makes sense in a saved buffer. nr_reclaimed against nr_scanned gives the yield: 8 of 32 is a
// quarter. flags follows the RECLAIM_WB_ bits, so a value from trace_reclaim_flags prints as a
// bare page type.
TRACE_EVENT(mm_vmscan_lru_shrink_inactive,
	TP_PROTO(struct zone *zone, unsigned long nr_scanned, unsigned long nr_reclaimed,
		 int priority, int reclaim_flags),
	TP_ARGS(zone, nr_scanned, nr_reclaimed, priority, reclaim_flags),
	TP_STRUCT__entry(
		__field(int, nid)
		__field(int, zid)
		__field(unsigned long, nr_scanned)
		__field(unsigned long, nr_reclaimed)
		__field(int, priority)
		__field(int, reclaim_flags)
	),
	TP_fast_assign(
		__entry->nid = zone->zone_pgdat->node_id;
		__entry->zid = (int)zone_idx(zone);
		__entry->nr_scanned = nr_scanned;
		__entry->nr_reclaimed = nr_reclaimed;
		__entry->priority = priority;
		__entry->reclaim_flags = reclaim_flags;
	),
	TP_printk("nid=%d zid=%d nr_scanned=%ld nr_reclaimed=%ld priority=%d flags=%s",
		  __entry->nid, __entry->zid, __entry->nr_scanned, __entry->nr_reclaimed,
		  __entry->priority, show_reclaim_flags(__entry->reclaim_flags))
);

// The shrinker is identified twice: shrink holds its scan_objects callback, which %pF prints as a
// symbol name, and shr holds its address, which tells apart shrinkers that share a callback. Both
// shr and sc are read here, so they must be valid when the event fires; printing uses shr just as
// a number. Node and allocation mask come from sc, the remaining figures from the caller.
TRACE_EVENT(mm_shrink_slab_start,
	TP_PROTO(struct shrinker *shr, struct shrink_control *sc, long nr_objects_to_shrink,
		 unsigned long pgs_scanned, unsigned long lru_pgs, unsigned long cache_items,
		 unsigned long long delta, unsigned long total_scan),
	TP_ARGS(shr, sc, nr_objects_to_shrink, pgs_scanned, lru_pgs, cache_items, delta,
		total_scan),
	TP_STRUCT__entry(
		__field(struct shrinker *, shr)
		__field(void *, shrink)
		__field(int, nid)
		__field(long, nr_objects_to_shrink)
		__field(gfp_t, gfp_flags)
		__field(unsigned long, pgs_scanned)
		__field(unsigned long, lru_pgs)
		__field(unsigned long, cache_items)
		__field(unsigned long long, delta)
		__field(unsigned long, total_scan)
	),
	TP_fast_assign(
		__entry->shr = shr;
		__entry->shrink = (void *)shr->scan_objects;
		__entry->nid = sc->nid;
		__entry->nr_objects_to_shrink = nr_objects_to_shrink;
		__entry->gfp_flags = sc->gfp_mask;
		__entry->pgs_scanned = pgs_scanned;
		__entry->lru_pgs = lru_pgs;
		__entry->cache_items = cache_items;
		__entry->delta = delta;
		__entry->total_scan = total_scan;
	),
	TP_printk("%pF %p: nid: %d objects to shrink %ld gfp_flags %s pgs_scanned %ld lru_pgs %ld "
		  "cache items %ld delta %lld total_scan %ld",
		  __entry->shrink, __entry->shr, __entry->nid, __entry->nr_objects_to_shrink,
		  show_gfp_flags(__entry->gfp_flags), __entry->pgs_scanned, __entry->lru_pgs,
		  __entry->cache_items, __entry->delta, __entry->total_scan)
);

// Repeats shr, shrink and nid so that it can be matched with mm_shrink_slab_start. There is no sc
// argument here, so the node is passed directly. The format prints retval last although it is
// stored before total_scan: tools that read the binary record should go by field name and not by
// the order of the text.
TRACE_EVENT(mm_shrink_slab_end,
	TP_PROTO(struct shrinker *shr, int nid, int shrinker_retval, long unused_scan_cnt,
		 long new_scan_cnt, long total_scan),
	TP_ARGS(shr, nid, shrinker_retval, unused_scan_cnt, new_scan_cnt, total_scan),
	TP_STRUCT__entry(
		__field(struct shrinker *, shr)
		__field(int, nid)
		__field(void *, shrink)
		__field(long, unused_scan)
		__field(long, new_scan)
		__field(int, retval)
		__field(long, total_scan)
	),
	TP_fast_assign(
		__entry->shr = shr;
		__entry->nid = nid;
		__entry->shrink = (void *)shr->scan_objects;
		__entry->unused_scan = unused_scan_cnt;
		__entry->new_scan = new_scan_cnt;
		__entry->retval = shrinker_retval;
		__entry->total_scan = total_scan;
	),
	TP_printk("%pF %p: nid: %d unused scan count %ld new scan count %ld total_scan %ld "
		  "last shrinker return val %d",
		  __entry->shrink, __entry->shr, __entry->nid, __entry->unused_scan,
		  __entry->new_scan, __entry->total_scan, __entry->retval)
);

#endif // _TRACE_VMSCAN_H

#include <trace/define_trace.h>
