// The cfq scheduler's private declarations: its per-device, per-queue, per-process and
// per-group records, the queue state flags, and the small helpers the scheduler's files share
// (cfq-iosched.cc: queues and requests; cfq-sched.cc: service trees, dispatch and idling;
// cfq-cgroup.cc: the control-group policy). Everything is under the queue lock.
#pragma once
#include <norvo/blktrace_api.h>
#include "blk.h"
#include <norvo/blk-cgroup.h>
#include <norvo/iocontext.h>
#include <norvo/ioprio.h>
#include <norvo/slab.h>
#include <norvo/jiffies.h>
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/rbtree.h>
#include <norvo/timer.h>
#include <norvo/workqueue.h>
#include <norvo/sched.h>
#include <norvo/math64.h>
#include <norvo/timekeeping.h>
#include <norvo/export.h>
#include <norvo/printk.h>
#include <norvo/panic.h>
#include <norvo/rculist.h>
#include <norvo/lockdep.h>

// Weight used by cfq_group_get_avg_queues: the larger of the old average and the current count
// gets 3/4 and the smaller gets 1/4.
#define cfq_hist_divisor 4 // smoothing of busy-queue counts

#define CFQ_IDLE_DELAY (HZ / 5) // an idle-class queue's key behind the last one
#define CFQ_MIN_TT 2 // shortest workload slice
#define CFQ_SLICE_SCALE 5
#define CFQ_HW_QUEUE_MIN 5
// cfq_group_slice shifts by this to turn a vfraction back into a share, so a vfraction of 4096
// stands for the whole device.
#define CFQ_SERVICE_SHIFT 12 // vfraction unit: 1/4096 of the device
// Fixed-point shift applied to a charge before it is divided by vfraction, so that small charges
// keep their precision. It leaves 40 bits of a u64 for the charge itself.
#define CFQ_VDISKTIME_SHIFT 24
#define CFQQ_SEEK_THR 800 // sectors
#define CFQQ_CLOSE_THR 8192 // sectors
#define CFQQ_SECT_THR_NONROT 64
// Counts the set bits of the 32-bit history without regard to their order. The limit is 32 / 8 =
// 4, so a queue is seeky from five set bits upward.
#define CFQQ_SEEKY(cfqq) (hweight32((cfqq)->seek_history) > 32 / 8)
#define CFQ_TTIME_VALID_SAMPLES 80
#define CFQ_HW_TAG_SAMPLES 50

extern struct kmem_cache *cfq_pool;

#define RQ_CIC(rq) icq_to_cic((rq)->elv.icq)
// A request carries its queue in priv[0] and its group in priv[1]. The casts are unchecked, so
// whatever fills these slots must keep that order.
#define RQ_CFQQ(rq) ((struct cfq_queue *)((rq)->elv.priv[0]))
#define RQ_CFQG(rq) ((struct cfq_group *)((rq)->elv.priv[1]))

// The values are array indexes. BE and RT select the rows of service_trees, and a bool "rt"
// selects the same entries of busy_queues_avg, so BE must stay 0 and RT must stay 1. IDLE_WORKLOAD
// has no row in service_trees.
enum wl_class_t { BE_WORKLOAD = 0, RT_WORKLOAD = 1, IDLE_WORKLOAD = 2, CFQ_PRIO_NR = 3 };
// The values are the column indexes of service_trees.
enum wl_type_t { ASYNC_WORKLOAD = 0, SYNC_NOIDLE_WORKLOAD = 1, SYNC_WORKLOAD = 2 };

struct cfq_ttime {
	unsigned long last_end_request;
	unsigned long ttime_total;
	unsigned long ttime_samples;
	unsigned long ttime_mean;
};

// A red-black tree that also carries its leftmost node and its number of members, so that the
// first entry and the busy count are read without a walk. Code that inserts or erases has to keep
// left and count in step with rb. Both groups and queues are kept in trees of this type, so the
// tree itself does not say what its nodes are embedded in.
struct cfq_rb_root {
	struct rb_root rb;
	struct rb_node *left;
	unsigned int count;
	u64 min_vdisktime;
	struct cfq_ttime ttime;
};

struct cfq_data;
struct cfq_group;

// A queue has two separate tree nodes, rb_node and p_node, so it can be linked in a service tree
// and in a priority tree at the same time.
struct cfq_queue {
	int ref;
	unsigned int flags;
	struct cfq_data *cfqd;
	struct rb_node rb_node;
	unsigned long rb_key;
	struct rb_node p_node;
	struct rb_root *p_root;
	struct rb_root sort_list;
	struct request *next_rq;
	int queued[2];
	int allocated[2];
	struct list_head fifo;
	unsigned long dispatch_start;
	unsigned int allocated_slice;
	unsigned int slice_dispatch;
	unsigned long slice_start;
	// In jiffies, like slice_start. cfq_slice_used compares it with the current time, but only
	// once the slice_new flag is clear.
	unsigned long slice_end;
	long slice_resid;
	int prio_pending;
	int dispatched;
	unsigned short ioprio, org_ioprio;
	unsigned short ioprio_class;
	pid_t pid;
	u32 seek_history;
	sector_t last_request_pos;
	struct cfq_rb_root *service_tree;
	struct cfq_queue *new_cfqq;
	struct cfq_group *cfqg;
	unsigned long nr_sectors;
};

struct cfqg_stats {
	struct blkg_rwstat service_bytes;
	struct blkg_rwstat serviced;
	struct blkg_rwstat merged;
	struct blkg_rwstat service_time;
	struct blkg_rwstat wait_time;
	struct blkg_rwstat queued;
	struct blkg_stat sectors;
	struct blkg_stat time;
};

struct cfq_group {
	struct blkg_policy_data pd;
	struct rb_node rb_node;
	// Grows by charges scaled with cfqg_scale_charge and may wrap. Compare two values by their
	// signed difference, as cfqg_key and max_vdisktime do, and not with a plain less-than.
	u64 vdisktime;
	int nr_active;
	unsigned int children_weight;
	// Share of the device in units of 1/4096. It is the divisor in cfqg_scale_charge, so it must
	// not be zero when a group is charged.
	unsigned int vfraction;
	unsigned int weight, new_weight, dev_weight;
	unsigned int leaf_weight, new_leaf_weight, dev_leaf_weight;
	int nr_cfqq;
	unsigned int busy_queues_avg[CFQ_PRIO_NR];
	// Indexed by class and then type, for BE and RT only. Idle-class queues of every type share
	// service_tree_idle, so go through st_for when the class may be idle.
	struct cfq_rb_root service_trees[2][3];
	struct cfq_rb_root service_tree_idle;
	unsigned long saved_wl_slice;
	enum wl_type_t saved_wl_type;
	enum wl_class_t saved_wl_class;
	int dispatched;
	struct cfq_ttime ttime;
	struct cfqg_stats stats;
	struct cfqg_stats dead_stats;
};

struct cfq_io_cq {
	struct io_cq icq;
	// Index 0 holds the async queue and index 1 the sync one; cic_to_cfqq and cic_set_cfqq index
	// it with a bool.
	struct cfq_queue *cfqq[2];
	struct cfq_ttime ttime;
	int ioprio;
	u64 blkcg_serial_nr;
};

struct cfq_data {
	struct request_queue *queue;
	struct cfq_rb_root grp_service_tree;
	struct cfq_group *root_group;
	enum wl_class_t serving_wl_class;
	enum wl_type_t serving_wl_type;
	unsigned long workload_expires;
	struct cfq_group *serving_group;
	struct rb_root prio_trees[IOPRIO_BE_NR];
	unsigned int busy_queues;
	unsigned int busy_sync_queues;
	int rq_in_driver;
	int rq_in_flight[2];
	int rq_queued;
	int hw_tag;
	int hw_tag_est_depth;
	unsigned int hw_tag_samples;
	struct timer_list idle_slice_timer;
	struct work_struct unplug_work;
	struct cfq_queue *active_queue;
	struct cfq_io_cq *active_cic;
	struct cfq_queue *async_cfqq[2][IOPRIO_BE_NR];
	struct cfq_queue *async_idle_cfqq;
	sector_t last_position;
	unsigned int cfq_quantum;
	unsigned int cfq_fifo_expire[2];
	unsigned int cfq_back_penalty;
	unsigned int cfq_back_max;
	// Base slice in jiffies, index 0 for async and 1 for sync. cfq_prio_slice scales it by
	// priority.
	unsigned int cfq_slice[2];
	unsigned int cfq_slice_async_rq;
	unsigned int cfq_slice_idle;
	unsigned int cfq_group_idle;
	unsigned int cfq_latency;
	unsigned int cfq_target_latency;
	struct cfq_queue oom_cfqq;
	unsigned long last_delayed_sync;
};

extern struct blkcg_policy blkcg_policy_cfq;

// A compound literal, so jiffies is read each time the macro is expanded and the think-time record
// starts from that moment rather than from zero.
#define CFQ_RB_ROOT                                                                       \
	(struct cfq_rb_root)                                                              \
	{                                                                                 \
		.rb = RB_ROOT, .left = nullptr, .count = 0, .min_vdisktime = 0,           \
		.ttime = {.last_end_request = jiffies, .ttime_total = 0,                  \
			  .ttime_samples = 0, .ttime_mean = 0 }                           \
	}

// These are bit numbers, not masks. The accessors below shift 1U by them, so sync, the ninth
// entry, is number 8 and has the mask 0x100. Since flags is an unsigned int, the numbers must stay
// below 32.
enum cfqq_state_flags {
	CFQ_CFQQ_FLAG_on_rr = 0,
	CFQ_CFQQ_FLAG_wait_request,
	CFQ_CFQQ_FLAG_must_dispatch,
	CFQ_CFQQ_FLAG_must_alloc_slice,
	CFQ_CFQQ_FLAG_fifo_expire,
	CFQ_CFQQ_FLAG_idle_window,
	CFQ_CFQQ_FLAG_prio_changed,
	CFQ_CFQQ_FLAG_slice_new,
	CFQ_CFQQ_FLAG_sync,
	CFQ_CFQQ_FLAG_coop,
	CFQ_CFQQ_FLAG_split_coop,
	CFQ_CFQQ_FLAG_deep,
	CFQ_CFQQ_FLAG_wait_busy,
};

// Generates mark, clear and test functions for one flag. The argument is pasted onto
// CFQ_CFQQ_FLAG_, so it has to match an enum entry exactly. Mark and clear are plain
// read-modify-write steps on the shared flags word, so two unserialised callers could lose each
// other's change, even for different flags. The test returns exactly 0 or 1.
#define CFQ_CFQQ_FNS(name)                                                        \
	static inline void cfq_mark_cfqq_##name(struct cfq_queue *cfqq)           \
	{                                                                         \
		cfqq->flags |= (1U << CFQ_CFQQ_FLAG_##name);                      \
	}                                                                         \
	static inline void cfq_clear_cfqq_##name(struct cfq_queue *cfqq)          \
	{                                                                         \
		cfqq->flags &= ~(1U << CFQ_CFQQ_FLAG_##name);                     \
	}                                                                         \
	static inline int cfq_cfqq_##name(const struct cfq_queue *cfqq)           \
	{                                                                         \
		return (cfqq->flags & (1U << CFQ_CFQQ_FLAG_##name)) != 0;         \
	}

CFQ_CFQQ_FNS(on_rr)
CFQ_CFQQ_FNS(wait_request)
CFQ_CFQQ_FNS(must_dispatch)
CFQ_CFQQ_FNS(must_alloc_slice)
CFQ_CFQQ_FNS(fifo_expire)
CFQ_CFQQ_FNS(idle_window)
CFQ_CFQQ_FNS(prio_changed)
CFQ_CFQQ_FNS(slice_new)
CFQ_CFQQ_FNS(sync)
CFQ_CFQQ_FNS(coop)
CFQ_CFQQ_FNS(split_coop)
CFQ_CFQQ_FNS(deep)
CFQ_CFQQ_FNS(wait_busy)
#undef CFQ_CFQQ_FNS

// ---- groups and their statistics --------------------------------------------------------------

static inline struct cfq_group *pd_to_cfqg(struct blkg_policy_data *pd)
{
	// The check keeps null as null wherever pd sits in the struct; container_of alone would
	// subtract the member's offset from it.
	return pd ? container_of(pd, struct cfq_group, pd) : nullptr;
}

static inline struct blkcg_gq *cfqg_to_blkg(struct cfq_group *cfqg)
{
	return pd_to_blkg(&cfqg->pd);
}

static inline struct cfq_group *blkg_to_cfqg(struct blkcg_gq *blkg)
{
	return pd_to_cfqg(blkg_to_pd(blkg, &blkcg_policy_cfq));
}

// ---- trace notes ------------------------------------------------------------------------------

// The scheduler's decisions are notes in the queue's block trace while one runs: about a queue
// after "cfq<pid><S|A><N| >" and its group's path, about a group after its path, about the whole
// instance after "cfq".
static inline const char *cfqg_trace_path(struct cfq_group *cfqg, char *buf, int len)
{
	// A null group takes the fallback before cfqg_to_blkg is reached. The result is either the
	// caller's buffer or a literal, so it must not outlive the buffer.
	return cfqg && blkg_path(cfqg_to_blkg(cfqg), buf, len) ? buf : "<unavailable>";
}

// The prefix is joined to fmt by literal concatenation, so fmt has to be a string literal here and
// in the two macros below.
#define cfq_log(cfqd, fmt, ...) blk_add_trace_msg((cfqd)->queue, "cfq " fmt, ##__VA_ARGS__)
// The trace pointer is tested first, so the path is built and the arguments are evaluated only
// while a trace runs; arguments must therefore have no side effects. The N mark means a sync queue
// without an idle window, the same condition that makes cfqq_type return SYNC_NOIDLE_WORKLOAD. The
// do/while wrapper lets the macro stand as a single statement after an if.
#define cfq_log_cfqq(cfqd, cfqq, fmt, ...)                                                   \
	do {                                                                                 \
		if (unlikely((cfqd)->queue->blk_trace)) {                                     \
			char path__[128];                                                      \
			blk_add_trace_msg((cfqd)->queue, "cfq%d%c%c %s " fmt, (cfqq)->pid,      \
					  cfq_cfqq_sync(cfqq) ? 'S' : 'A',                   \
					  cfq_cfqq_sync(cfqq) && !cfq_cfqq_idle_window(cfqq)  \
						  ? 'N' : ' ',                               \
					  cfqg_trace_path((cfqq)->cfqg, path__,              \
							  (int)sizeof(path__)),              \
					  ##__VA_ARGS__);                                    \
		}                                                                            \
	} while (0)
#define cfq_log_cfqg(cfqd, cfqg, fmt, ...)                                                   \
	do {                                                                                 \
		if (unlikely((cfqd)->queue->blk_trace)) {                                     \
			char path__[128];                                                      \
			blk_add_trace_msg((cfqd)->queue, "%s " fmt,                          \
					  cfqg_trace_path(cfqg, path__, (int)sizeof(path__)), \
					  ##__VA_ARGS__);                                    \
		}                                                                            \
	} while (0)

static inline struct cfq_group *cfqg_parent(struct cfq_group *cfqg)
{
	// The hierarchy is kept in the blkg, not in the group, so the step up goes through it. A group
	// whose blkg has no parent yields null, which ends an upward walk.
	struct blkcg_gq *pblkg = cfqg_to_blkg(cfqg)->parent;

	return pblkg ? blkg_to_cfqg(pblkg) : nullptr;
}

static inline void cfqg_get(struct cfq_group *cfqg)
{
	// A group has no count of its own: its references are those of the blkg it belongs to, so each
	// get needs a matching cfqg_put.
	blkg_get(cfqg_to_blkg(cfqg));
}

static inline void cfqg_put(struct cfq_group *cfqg)
{
	blkg_put(cfqg_to_blkg(cfqg));
}

static inline void cfqg_stats_update_io_add(struct cfq_group *cfqg, u64 rw)
{
	blkg_rwstat_add(&cfqg->stats.queued, rw, 1);
}

static inline void cfqg_stats_update_io_remove(struct cfq_group *cfqg, u64 rw)
{
	// Adding (u64)-1 subtracts one by wrapping: 3 + (2^64 - 1) gives 2. Pass the same rw as in the
	// matching io_add, or one direction's count drifts up while the other drifts down.
	blkg_rwstat_add(&cfqg->stats.queued, rw, (u64)-1);
}

static inline void cfqg_stats_update_io_merged(struct cfq_group *cfqg, u64 rw)
{
	blkg_rwstat_add(&cfqg->stats.merged, rw, 1);
}

static inline void cfqg_stats_update_dispatch(struct cfq_group *cfqg, u64 bytes, u64 rw)
{
	// Converts bytes to 512-byte sectors: 4096 bytes count as 8.
	blkg_stat_add(&cfqg->stats.sectors, bytes >> 9);
	blkg_rwstat_add(&cfqg->stats.serviced, rw, 1);
	blkg_rwstat_add(&cfqg->stats.service_bytes, rw, bytes);
}

static inline void cfqg_stats_update_completion(struct cfq_group *cfqg, u64 start_time,
						u64 io_start_time, u64 rw)
{
	u64 now = ktime_get_ns();

	// Both start times must be nanoseconds on the clock that ktime_get_ns reads. The signed test
	// drops zero and negative spans, which would otherwise be added as huge unsigned values. With
	// start 100, io_start 400 and now 1000, service time grows by 600 and wait time by 300.
	if ((s64)(now - io_start_time) > 0)
		blkg_rwstat_add(&cfqg->stats.service_time, rw, now - io_start_time);
	if ((s64)(io_start_time - start_time) > 0)
		blkg_rwstat_add(&cfqg->stats.wait_time, rw, io_start_time - start_time);
}

static inline void cfqg_stats_reset(struct cfqg_stats *stats)
{
	blkg_rwstat_reset(&stats->service_bytes);
	blkg_rwstat_reset(&stats->serviced);
	blkg_rwstat_reset(&stats->merged);
	blkg_rwstat_reset(&stats->service_time);
	blkg_rwstat_reset(&stats->wait_time);
	blkg_rwstat_reset(&stats->queued);
	blkg_stat_reset(&stats->sectors);
	blkg_stat_reset(&stats->time);
}

static inline void cfqg_stats_merge(struct cfqg_stats *to, struct cfqg_stats *from)
{
	blkg_rwstat_merge(&to->service_bytes, &from->service_bytes);
	blkg_rwstat_merge(&to->serviced, &from->serviced);
	blkg_rwstat_merge(&to->merged, &from->merged);
	blkg_rwstat_merge(&to->service_time, &from->service_time);
	blkg_rwstat_merge(&to->wait_time, &from->wait_time);
	blkg_rwstat_merge(&to->queued, &from->queued);
	blkg_stat_merge(&to->sectors, &from->sectors);
	blkg_stat_merge(&to->time, &from->time);
}

// ---- small helpers ----------------------------------------------------------------------------

static inline struct cfq_io_cq *icq_to_cic(struct io_cq *icq)
{
	return icq ? container_of(icq, struct cfq_io_cq, icq) : nullptr;
}

static inline struct cfq_queue *cic_to_cfqq(struct cfq_io_cq *cic, bool is_sync)
{
	return cic->cfqq[is_sync];
}

static inline void cic_set_cfqq(struct cfq_io_cq *cic, struct cfq_queue *cfqq, bool is_sync)
{
	cic->cfqq[is_sync] = cfqq;
}

static inline struct cfq_data *cic_to_cfqd(struct cfq_io_cq *cic)
{
	// Reaches the scheduler's data through the queue's current elevator. The cast is valid only
	// while that elevator is this one.
	return (struct cfq_data *)cic->icq.q->elevator->elevator_data;
}

static inline struct cfq_io_cq *cfq_cic_lookup(struct cfq_data *cfqd, struct io_context *ioc)
{
	// A missing context and a context without an entry for this device both come back as null, the
	// latter because icq_to_cic passes null through. Callers have to handle it.
	if (ioc)
		return icq_to_cic(ioc_lookup_icq(ioc, cfqd->queue));
	return nullptr;
}

static inline bool cfq_bio_sync(struct bio *bio)
{
	// Reads count as sync whatever their flags; a write does only with REQ_SYNC.
	return bio_data_dir(bio) == READ || (bio->bi_rw & REQ_SYNC);
}

static inline enum wl_class_t cfqq_class(struct cfq_queue *cfqq)
{
	if (cfqq->ioprio_class == IOPRIO_CLASS_IDLE)
		return IDLE_WORKLOAD;
	if (cfqq->ioprio_class == IOPRIO_CLASS_RT)
		return RT_WORKLOAD;
	// Any class other than idle or RT, including one not yet set, is served as best effort.
	return BE_WORKLOAD;
}

static inline enum wl_type_t cfqq_type(struct cfq_queue *cfqq)
{
	// The sync test has to come first: an async queue is ASYNC_WORKLOAD whatever its idle_window
	// flag says.
	if (!cfq_cfqq_sync(cfqq))
		return ASYNC_WORKLOAD;
	if (!cfq_cfqq_idle_window(cfqq))
		return SYNC_NOIDLE_WORKLOAD;
	return SYNC_WORKLOAD;
}

static inline bool cfq_class_idle(struct cfq_queue *cfqq)
{
	return cfqq->ioprio_class == IOPRIO_CLASS_IDLE;
}

static inline bool cfq_class_rt(struct cfq_queue *cfqq)
{
	return cfqq->ioprio_class == IOPRIO_CLASS_RT;
}

static inline struct cfq_rb_root *st_for(struct cfq_group *cfqg, enum wl_class_t class_,
					 enum wl_type_t type)
{
	if (!cfqg)
		return nullptr;
	// The type is ignored for the idle class. Without this branch IDLE_WORKLOAD, which is 2, would
	// index past the two rows of service_trees.
	if (class_ == IDLE_WORKLOAD)
		return &cfqg->service_tree_idle;
	return &cfqg->service_trees[class_][type];
}

static inline int cfq_group_busy_queues_wl(enum wl_class_t wl_class, struct cfq_group *cfqg)
{
	if (wl_class == IDLE_WORKLOAD)
		return (int)cfqg->service_tree_idle.count;
	return (int)(cfqg->service_trees[wl_class][ASYNC_WORKLOAD].count +
		     cfqg->service_trees[wl_class][SYNC_NOIDLE_WORKLOAD].count +
		     cfqg->service_trees[wl_class][SYNC_WORKLOAD].count);
}

static inline int cfqg_busy_async_queues(struct cfq_group *cfqg)
{
	// Async queues of the idle class are not counted, because service_tree_idle does not separate
	// types.
	return (int)(cfqg->service_trees[RT_WORKLOAD][ASYNC_WORKLOAD].count +
		     cfqg->service_trees[BE_WORKLOAD][ASYNC_WORKLOAD].count);
}

static inline bool iops_mode(struct cfq_data *cfqd)
{
	// Without idling on a device that may queue commands, time slices mean little: charge
	// requests instead.
	return !cfqd->cfq_slice_idle && cfqd->hw_tag;
}

static inline bool cfq_slice_used(struct cfq_queue *cfqq)
{
	// A queue still marked slice_new has not used any of its slice, whatever slice_end holds.
	if (cfq_cfqq_slice_new(cfqq))
		return false;
	// time_before copes with jiffies wrapping. The slice counts as used from the tick equal to
	// slice_end.
	return !time_before(jiffies, cfqq->slice_end);
}

static inline int cfq_prio_slice(struct cfq_data *cfqd, bool sync, unsigned short prio)
{
	const int base_slice = (int)cfqd->cfq_slice[sync];

	WARN_ON(prio >= IOPRIO_BE_NR);
	// Each priority step away from 4 moves the slice by a fifth of the base. With a base of 100,
	// priority 0 gets 180, priority 4 gets 100 and priority 7 gets 40. The arithmetic must stay
	// signed, since 4 - prio is negative above 4. The division comes first, so a base below 5
	// gives every priority the same slice.
	return base_slice + (base_slice / CFQ_SLICE_SCALE * (4 - prio));
}

static inline int cfq_prio_to_slice(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	return cfq_prio_slice(cfqd, cfq_cfqq_sync(cfqq), cfqq->ioprio);
}

static inline u64 cfqg_scale_charge(unsigned long charge, unsigned int vfraction)
{
	// A smaller share makes the same charge cost more. A charge of 10 adds 40960 at vfraction 4096
	// and 81920 at 2048, so a group with half the share advances twice as fast. The cast to u64
	// comes before the shift so that no bits are lost where unsigned long is 32 bits.
	return div_u64((u64)charge << CFQ_VDISKTIME_SHIFT, vfraction);
}

static inline u64 max_vdisktime(u64 min_vdisktime, u64 vdisktime)
{
	// The signed difference keeps the order right across a wrap: with a minimum of 2^64 - 10 and a
	// vdisktime of 5 the difference is 15, so 5 is taken as the later value.
	return (s64)(vdisktime - min_vdisktime) > 0 ? vdisktime : min_vdisktime;
}

static inline s64 cfqg_key(struct cfq_rb_root *st, struct cfq_group *cfqg)
{
	// Position relative to the tree's minimum, so keys of groups on the same tree can be compared
	// even after vdisktime has wrapped.
	return (s64)(cfqg->vdisktime - st->min_vdisktime);
}

static inline void update_min_vdisktime(struct cfq_rb_root *st)
{
	// For group trees only: the leftmost node is read as a cfq_group, and a tree of queues would
	// be misread. The minimum never moves back, and an empty tree keeps its last value.
	if (st->left) {
		struct cfq_group *cfqg = rb_entry(st->left, struct cfq_group, rb_node);

		st->min_vdisktime = max_vdisktime(st->min_vdisktime, cfqg->vdisktime);
	}
}

// The smoothed count of busy queues of a class in a group, which sets how long a slice may be
// for the whole round to fit the target latency.
static inline unsigned int cfq_group_get_avg_queues(struct cfq_group *cfqg, bool rt)
{
	unsigned int min_q, max_q;
	unsigned int mult = (unsigned int)cfq_hist_divisor - 1;
	unsigned int round = (unsigned int)cfq_hist_divisor / 2;
	unsigned int busy = (unsigned int)cfq_group_busy_queues_wl(rt ? RT_WORKLOAD : BE_WORKLOAD,
								     cfqg);

	// Weighting the larger value makes the average rise fast and fall slowly. From 0 with 4 busy
	// queues it becomes (3*4 + 0 + 2) / 4 = 3 and then 4; from 4 with none busy it goes to 3 and
	// then 2. The result is stored back, so each call moves the average and the function is not a
	// plain read.
	min_q = min(cfqg->busy_queues_avg[rt], busy);
	max_q = max(cfqg->busy_queues_avg[rt], busy);
	cfqg->busy_queues_avg[rt] = (mult * max_q + min_q + round) / (unsigned int)cfq_hist_divisor;
	return cfqg->busy_queues_avg[rt];
}

static inline unsigned int cfq_group_slice(struct cfq_data *cfqd, struct cfq_group *cfqg)
{
	// The group's part of the target latency: 300 jiffies at vfraction 2048 gives 150. The product
	// is formed in 64 bits before the shift so it cannot overflow.
	return (unsigned int)(((u64)cfqd->cfq_target_latency * cfqg->vfraction) >>
			      CFQ_SERVICE_SHIFT);
}

static inline unsigned int cfq_scaled_cfqq_slice(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	unsigned int slice = (unsigned int)cfq_prio_to_slice(cfqd, cfqq);

	// With cfq_latency off, the priority slice is used as it is and the busy average is not
	// updated.
	if (cfqd->cfq_latency) {
		unsigned int iq = cfq_group_get_avg_queues(cfqq->cfqg, cfq_class_rt(cfqq));
		unsigned int sync_slice = cfqd->cfq_slice[1];
		// Estimated length of one round if each busy queue of this class took a full sync slice.
		unsigned int expect_latency = sync_slice * iq;
		unsigned int group_slice = cfq_group_slice(cfqd, cfqq->cfqg);

		// Being above group_slice means expect_latency is nonzero, and so is its factor
		// sync_slice; neither division below can be by zero.
		if (expect_latency > group_slice) {
			unsigned int base_low_slice = 2 * cfqd->cfq_slice_idle;
			unsigned int low_slice = min(slice, base_low_slice * slice / sync_slice);

			// Shrinks the slice in proportion so the round fits, but not below the floor. With
			// slice and sync_slice 100, cfq_slice_idle 8 and group_slice 150, the floor is 16. Six
			// queues give 100 * 150 / 600 = 25; twelve would give 12, so the floor of 16 is used.
			// The floor is capped at the original slice, so this step never lengthens it.
			slice = max(slice * group_slice / expect_latency, low_slice);
		}
	}
	return slice;
}

static inline void cfq_set_prio_slice(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	// Computed once and reused, since each computation can move the group's busy average.
	unsigned int slice = cfq_scaled_cfqq_slice(cfqd, cfqq);

	cfqq->slice_start = jiffies;
	// This does not clear slice_new, so cfq_slice_used goes on returning false until that flag is
	// cleared.
	cfqq->slice_end = jiffies + slice;
	cfqq->allocated_slice = slice;
	cfq_log_cfqq(cfqd, cfqq, "set_slice=%lu", cfqq->slice_end - jiffies);
}

// ---- shared between the scheduler's files ---------------------------------------------------

extern "C" {
// C linkage leaves parameter types out of the symbol names, so no two of these functions can share
// a name.
void __cfq_slice_expired(struct cfq_data *cfqd, struct cfq_queue *cfqq, bool timed_out);
void cfq_add_cfqq_rr(struct cfq_data *cfqd, struct cfq_queue *cfqq);
void cfq_completed_request(struct request_queue *, struct request *rq);
void cfq_del_cfqq_rr(struct cfq_data *cfqd, struct cfq_queue *cfqq);
int cfq_dispatch_requests(struct request_queue *q, int force);
struct request *cfq_find_next_rq(struct cfq_data *cfqd, struct cfq_queue *cfqq,
					struct request *last);
void cfq_idle_slice_timer(unsigned long data);
void cfq_kick_queue(struct work_struct *work);
void cfq_prio_tree_add(struct cfq_data *cfqd, struct cfq_queue *cfqq);
void cfq_put_async_queues(struct cfq_data *cfqd);
void cfq_put_queue(struct cfq_queue *cfqq);
void cfq_remove_request(struct request *rq);
void cfq_rq_enqueued(struct cfq_data *cfqd, struct cfq_queue *cfqq, struct request *rq);
void cfq_schedule_dispatch(struct cfq_data *cfqd);
void cfq_shutdown_timer_wq(struct cfq_data *cfqd);
int cfqq_process_refs(struct cfq_queue *cfqq);
}
