// The "cfq" scheduler: a queue of synchronous requests per process and shared asynchronous queues
// per priority, served one at a time in time slices. Groups (one per control group and device)
// are ordered by a virtual disk time charged in proportion to their weights; inside the group
// being served a workload (class and type) is served for a workload slice, and inside that the
// queue with the earliest key. The device is left idle for a moment after a synchronous queue
// empties when its process is likely to send a nearby request soon.
//
// Everything runs under the queue lock: cfq_set_request takes it itself, the idle timer and the
// kick work take it with interrupts off. Times are jiffies.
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

// Module-wide defaults; registration raises the three that may be 0 to one jiffy.
static const int cfq_quantum = 8;
static const int cfq_fifo_expire[2] = { HZ / 4, HZ / 8 };
static const int cfq_back_max = 16 * 1024;
static const int cfq_back_penalty = 2;
static const int cfq_slice_sync = HZ / 10;
static int cfq_slice_async = HZ / 25;
static const int cfq_slice_async_rq = 2;
static int cfq_slice_idle = HZ / 125;
static int cfq_group_idle = HZ / 125;
static const int cfq_target_latency = HZ * 3 / 10;
static const int cfq_hist_divisor = 4;

#define CFQ_IDLE_DELAY (HZ / 5) // an idle-class queue's key behind the last one
#define CFQ_MIN_TT 2 // shortest workload slice
#define CFQ_SLICE_SCALE 5
#define CFQ_HW_QUEUE_MIN 5
#define CFQ_SERVICE_SHIFT 12 // vfraction unit: 1/4096 of the device
#define CFQ_VDISKTIME_SHIFT 24
#define CFQQ_SEEK_THR 800 // sectors
#define CFQQ_CLOSE_THR 8192 // sectors
#define CFQQ_SECT_THR_NONROT 64
#define CFQQ_SEEKY(cfqq) (hweight32((cfqq)->seek_history) > 32 / 8)
#define CFQ_TTIME_VALID_SAMPLES 80
#define CFQ_HW_TAG_SAMPLES 50

static struct kmem_cache *cfq_pool;

#define RQ_CIC(rq) icq_to_cic((rq)->elv.icq)
#define RQ_CFQQ(rq) ((struct cfq_queue *)((rq)->elv.priv[0]))
#define RQ_CFQG(rq) ((struct cfq_group *)((rq)->elv.priv[1]))

enum wl_class_t { BE_WORKLOAD = 0, RT_WORKLOAD = 1, IDLE_WORKLOAD = 2, CFQ_PRIO_NR = 3 };
enum wl_type_t { ASYNC_WORKLOAD = 0, SYNC_NOIDLE_WORKLOAD = 1, SYNC_WORKLOAD = 2 };

struct cfq_ttime {
	unsigned long last_end_request;
	unsigned long ttime_total;
	unsigned long ttime_samples;
	unsigned long ttime_mean;
};

struct cfq_rb_root {
	struct rb_root rb;
	struct rb_node *left;
	unsigned int count;
	u64 min_vdisktime;
	struct cfq_ttime ttime;
};

struct cfq_data;
struct cfq_group;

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
	u64 vdisktime;
	int nr_active;
	unsigned int children_weight;
	unsigned int vfraction;
	unsigned int weight, new_weight, dev_weight;
	unsigned int leaf_weight, new_leaf_weight, dev_leaf_weight;
	int nr_cfqq;
	unsigned int busy_queues_avg[CFQ_PRIO_NR];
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

#define CFQ_RB_ROOT                                                                       \
	(struct cfq_rb_root)                                                              \
	{                                                                                 \
		.rb = RB_ROOT, .left = nullptr, .count = 0, .min_vdisktime = 0,           \
		.ttime = {.last_end_request = jiffies, .ttime_total = 0,                  \
			  .ttime_samples = 0, .ttime_mean = 0 }                           \
	}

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

// STAND-IN: block trace notes need the block trace layer; the notes are formatted (so that
// their arguments are checked) and dropped.
#define cfq_log(cfqd, fmt, ...)                                                       \
	do {                                                                          \
		(void)(cfqd);                                                         \
		if (0)                                                                \
			printk("cfq " fmt, ##__VA_ARGS__);                             \
	} while (0)
#define cfq_log_cfqq(cfqd, cfqq, fmt, ...)                                            \
	do {                                                                          \
		(void)(cfqq);                                                         \
		cfq_log(cfqd, fmt, ##__VA_ARGS__);                                    \
	} while (0)
#define cfq_log_cfqg(cfqd, cfqg, fmt, ...)                                            \
	do {                                                                          \
		(void)(cfqg);                                                         \
		cfq_log(cfqd, fmt, ##__VA_ARGS__);                                    \
	} while (0)

// ---- groups and their statistics --------------------------------------------------------------

static inline struct cfq_group *pd_to_cfqg(struct blkg_policy_data *pd)
{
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

static inline struct cfq_group *cfqg_parent(struct cfq_group *cfqg)
{
	struct blkcg_gq *pblkg = cfqg_to_blkg(cfqg)->parent;

	return pblkg ? blkg_to_cfqg(pblkg) : nullptr;
}

static inline void cfqg_get(struct cfq_group *cfqg)
{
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
	blkg_rwstat_add(&cfqg->stats.queued, rw, (u64)-1);
}

static inline void cfqg_stats_update_io_merged(struct cfq_group *cfqg, u64 rw)
{
	blkg_rwstat_add(&cfqg->stats.merged, rw, 1);
}

static inline void cfqg_stats_update_dispatch(struct cfq_group *cfqg, u64 bytes, u64 rw)
{
	blkg_stat_add(&cfqg->stats.sectors, bytes >> 9);
	blkg_rwstat_add(&cfqg->stats.serviced, rw, 1);
	blkg_rwstat_add(&cfqg->stats.service_bytes, rw, bytes);
}

static inline void cfqg_stats_update_completion(struct cfq_group *cfqg, u64 start_time,
						u64 io_start_time, u64 rw)
{
	u64 now = ktime_get_ns();

	if ((s64)(now - io_start_time) > 0)
		blkg_rwstat_add(&cfqg->stats.service_time, rw, now - io_start_time);
	if ((s64)(io_start_time - start_time) > 0)
		blkg_rwstat_add(&cfqg->stats.wait_time, rw, io_start_time - start_time);
}

static void cfqg_stats_reset(struct cfqg_stats *stats)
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

static void cfqg_stats_merge(struct cfqg_stats *to, struct cfqg_stats *from)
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
	return (struct cfq_data *)cic->icq.q->elevator->elevator_data;
}

static inline struct cfq_io_cq *cfq_cic_lookup(struct cfq_data *cfqd, struct io_context *ioc)
{
	if (ioc)
		return icq_to_cic(ioc_lookup_icq(ioc, cfqd->queue));
	return nullptr;
}

static inline bool cfq_bio_sync(struct bio *bio)
{
	return bio_data_dir(bio) == READ || (bio->bi_rw & REQ_SYNC);
}

static inline enum wl_class_t cfqq_class(struct cfq_queue *cfqq)
{
	if (cfqq->ioprio_class == IOPRIO_CLASS_IDLE)
		return IDLE_WORKLOAD;
	if (cfqq->ioprio_class == IOPRIO_CLASS_RT)
		return RT_WORKLOAD;
	return BE_WORKLOAD;
}

static enum wl_type_t cfqq_type(struct cfq_queue *cfqq)
{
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
	if (cfq_cfqq_slice_new(cfqq))
		return false;
	return !time_before(jiffies, cfqq->slice_end);
}

static inline int cfq_prio_slice(struct cfq_data *cfqd, bool sync, unsigned short prio)
{
	const int base_slice = (int)cfqd->cfq_slice[sync];

	WARN_ON(prio >= IOPRIO_BE_NR);
	return base_slice + (base_slice / CFQ_SLICE_SCALE * (4 - prio));
}

static inline int cfq_prio_to_slice(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	return cfq_prio_slice(cfqd, cfq_cfqq_sync(cfqq), cfqq->ioprio);
}

static inline u64 cfqg_scale_charge(unsigned long charge, unsigned int vfraction)
{
	return div_u64((u64)charge << CFQ_VDISKTIME_SHIFT, vfraction);
}

static inline u64 max_vdisktime(u64 min_vdisktime, u64 vdisktime)
{
	return (s64)(vdisktime - min_vdisktime) > 0 ? vdisktime : min_vdisktime;
}

static inline s64 cfqg_key(struct cfq_rb_root *st, struct cfq_group *cfqg)
{
	return (s64)(cfqg->vdisktime - st->min_vdisktime);
}

static void update_min_vdisktime(struct cfq_rb_root *st)
{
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

	min_q = min(cfqg->busy_queues_avg[rt], busy);
	max_q = max(cfqg->busy_queues_avg[rt], busy);
	cfqg->busy_queues_avg[rt] = (mult * max_q + min_q + round) / (unsigned int)cfq_hist_divisor;
	return cfqg->busy_queues_avg[rt];
}

static inline unsigned int cfq_group_slice(struct cfq_data *cfqd, struct cfq_group *cfqg)
{
	return (unsigned int)(((u64)cfqd->cfq_target_latency * cfqg->vfraction) >>
			      CFQ_SERVICE_SHIFT);
}

static inline unsigned int cfq_scaled_cfqq_slice(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	unsigned int slice = (unsigned int)cfq_prio_to_slice(cfqd, cfqq);

	if (cfqd->cfq_latency) {
		unsigned int iq = cfq_group_get_avg_queues(cfqq->cfqg, cfq_class_rt(cfqq));
		unsigned int sync_slice = cfqd->cfq_slice[1];
		unsigned int expect_latency = sync_slice * iq;
		unsigned int group_slice = cfq_group_slice(cfqd, cfqq->cfqg);

		if (expect_latency > group_slice) {
			unsigned int base_low_slice = 2 * cfqd->cfq_slice_idle;
			unsigned int low_slice = min(slice, base_low_slice * slice / sync_slice);

			slice = max(slice * group_slice / expect_latency, low_slice);
		}
	}
	return slice;
}

static inline void cfq_set_prio_slice(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	unsigned int slice = cfq_scaled_cfqq_slice(cfqd, cfqq);

	cfqq->slice_start = jiffies;
	cfqq->slice_end = jiffies + slice;
	cfqq->allocated_slice = slice;
	cfq_log_cfqq(cfqd, cfqq, "set_slice=%lu", cfqq->slice_end - jiffies);
}

// ---- choosing between requests ----------------------------------------------------------------

#define CFQ_RQ1_WRAP 0x01
#define CFQ_RQ2_WRAP 0x02

static struct request *cfq_choose_req(struct cfq_data *cfqd, struct request *rq1,
				      struct request *rq2, sector_t last)
{
	sector_t s1, s2, d1 = 0, d2 = 0;
	unsigned long back_max;
	unsigned int wrap = 0;

	if (rq1 == nullptr || rq1 == rq2)
		return rq2;
	if (rq2 == nullptr)
		return rq1;

	if (rq_is_sync(rq1) != rq_is_sync(rq2))
		return rq_is_sync(rq1) ? rq1 : rq2;
	if ((rq1->cmd_flags ^ rq2->cmd_flags) & REQ_PRIO)
		return (rq1->cmd_flags & REQ_PRIO) ? rq1 : rq2;

	s1 = blk_rq_pos(rq1);
	s2 = blk_rq_pos(rq2);
	back_max = cfqd->cfq_back_max * 2;

	if (s1 >= last)
		d1 = s1 - last;
	else if (s1 + back_max >= last)
		d1 = (last - s1) * cfqd->cfq_back_penalty;
	else
		wrap |= CFQ_RQ1_WRAP;

	if (s2 >= last)
		d2 = s2 - last;
	else if (s2 + back_max >= last)
		d2 = (last - s2) * cfqd->cfq_back_penalty;
	else
		wrap |= CFQ_RQ2_WRAP;

	switch (wrap) {
	case 0:
		if (d1 < d2)
			return rq1;
		if (d2 < d1)
			return rq2;
		return s1 >= s2 ? rq1 : rq2;
	case CFQ_RQ2_WRAP:
		return rq1;
	case CFQ_RQ1_WRAP:
		return rq2;
	default:
		return s1 <= s2 ? rq1 : rq2;
	}
}

static struct request *cfq_find_next_rq(struct cfq_data *cfqd, struct cfq_queue *cfqq,
					struct request *last)
{
	struct rb_node *rbnext = rb_next(&last->rb_node);
	struct rb_node *rbprev = rb_prev(&last->rb_node);
	struct request *next = nullptr, *prev = nullptr;

	BUG_ON(RB_EMPTY_NODE(&last->rb_node));
	if (rbprev)
		prev = rb_entry_rq(rbprev);
	if (rbnext) {
		next = rb_entry_rq(rbnext);
	} else {
		rbnext = rb_first(&cfqq->sort_list);
		if (rbnext && rbnext != &last->rb_node)
			next = rb_entry_rq(rbnext);
	}
	return cfq_choose_req(cfqd, next, prev, blk_rq_pos(last));
}

// ---- service trees ----------------------------------------------------------------------------

static struct cfq_queue *cfq_rb_first(struct cfq_rb_root *root)
{
	if (!root->count)
		return nullptr;
	if (!root->left)
		root->left = rb_first(&root->rb);
	return root->left ? rb_entry(root->left, struct cfq_queue, rb_node) : nullptr;
}

static struct cfq_group *cfq_rb_first_group(struct cfq_rb_root *root)
{
	if (!root->left)
		root->left = rb_first(&root->rb);
	return root->left ? rb_entry(root->left, struct cfq_group, rb_node) : nullptr;
}

static void cfq_rb_erase(struct rb_node *n, struct cfq_rb_root *root)
{
	if (root->left == n)
		root->left = nullptr;
	rb_erase(n, &root->rb);
	RB_CLEAR_NODE(n);
	--root->count;
}

static void __cfq_group_service_tree_add(struct cfq_rb_root *st, struct cfq_group *cfqg)
{
	struct rb_node **node = &st->rb.rb_node;
	struct rb_node *parent = nullptr;
	s64 key = cfqg_key(st, cfqg);
	bool left = true;

	while (*node) {
		struct cfq_group *__cfqg;

		parent = *node;
		__cfqg = rb_entry(parent, struct cfq_group, rb_node);
		if (key < cfqg_key(st, __cfqg)) {
			node = &parent->rb_left;
		} else {
			node = &parent->rb_right;
			left = false;
		}
	}
	if (left)
		st->left = &cfqg->rb_node;
	rb_link_node(&cfqg->rb_node, parent, node);
	rb_insert_color(&cfqg->rb_node, &st->rb);
	st->count++;
}

// Activation: the group's share of the device is its weight's fraction at every level up to the
// root, among the siblings active there.
static void cfq_group_service_tree_add(struct cfq_rb_root *st, struct cfq_group *cfqg)
{
	unsigned int vfr = 1U << CFQ_SERVICE_SHIFT;
	struct cfq_group *pos = cfqg, *parent;
	bool propagate;

	BUG_ON(!RB_EMPTY_NODE(&cfqg->rb_node));
	if (cfqg->new_leaf_weight) {
		cfqg->leaf_weight = cfqg->new_leaf_weight;
		cfqg->new_leaf_weight = 0;
	}
	__cfq_group_service_tree_add(st, cfqg);

	propagate = !pos->nr_active++;
	pos->children_weight += pos->leaf_weight;
	vfr = vfr * pos->leaf_weight / pos->children_weight;

	while ((parent = cfqg_parent(pos))) {
		if (propagate) {
			if (pos->new_weight) {
				pos->weight = pos->new_weight;
				pos->new_weight = 0;
			}
			propagate = !parent->nr_active++;
			parent->children_weight += pos->weight;
		}
		vfr = vfr * pos->weight / parent->children_weight;
		pos = parent;
	}
	cfqg->vfraction = max(vfr, 1U);
}

static void cfq_group_service_tree_del(struct cfq_rb_root *st, struct cfq_group *cfqg)
{
	struct cfq_group *pos = cfqg;

	pos->nr_active--;
	pos->children_weight -= pos->leaf_weight;
	while (!pos->nr_active) {
		struct cfq_group *parent = cfqg_parent(pos);

		WARN_ON_ONCE(pos->children_weight);
		pos->vfraction = 0;
		if (!parent)
			break;
		parent->children_weight -= pos->weight;
		parent->nr_active--;
		pos = parent;
	}
	if (!RB_EMPTY_NODE(&cfqg->rb_node))
		cfq_rb_erase(&cfqg->rb_node, st);
}

static void cfq_group_notify_queue_add(struct cfq_data *cfqd, struct cfq_group *cfqg)
{
	struct cfq_rb_root *st = &cfqd->grp_service_tree;
	struct rb_node *n;

	cfqg->nr_cfqq++;
	if (!RB_EMPTY_NODE(&cfqg->rb_node))
		return;
	// A group that comes back starts behind every busy one.
	n = rb_last(&st->rb);
	if (n) {
		struct cfq_group *__cfqg = rb_entry(n, struct cfq_group, rb_node);

		cfqg->vdisktime = __cfqg->vdisktime + CFQ_IDLE_DELAY;
	} else {
		cfqg->vdisktime = st->min_vdisktime;
	}
	cfq_group_service_tree_add(st, cfqg);
}

static void cfq_group_notify_queue_del(struct cfq_data *cfqd, struct cfq_group *cfqg)
{
	struct cfq_rb_root *st = &cfqd->grp_service_tree;

	BUG_ON(cfqg->nr_cfqq < 1);
	cfqg->nr_cfqq--;
	if (cfqg->nr_cfqq)
		return;
	cfq_log_cfqg(cfqd, cfqg, "del_from_rr group");
	cfq_group_service_tree_del(st, cfqg);
	cfqg->saved_wl_slice = 0;
}

static unsigned long cfq_cfqq_slice_usage(struct cfq_queue *cfqq)
{
	unsigned long slice_used;

	// A slice that never started still took the device while its first request was sought.
	if (!cfqq->slice_start || cfqq->slice_start == jiffies) {
		slice_used = max_t(unsigned long, jiffies - cfqq->dispatch_start, 1);
	} else {
		slice_used = jiffies - cfqq->slice_start;
		if (slice_used > cfqq->allocated_slice)
			slice_used = cfqq->allocated_slice;
	}
	return slice_used;
}

static void cfq_group_served(struct cfq_data *cfqd, struct cfq_group *cfqg,
			     struct cfq_queue *cfqq)
{
	struct cfq_rb_root *st = &cfqd->grp_service_tree;
	unsigned long used_sl, charge;
	int nr_sync = cfqg->nr_cfqq - cfqg_busy_async_queues(cfqg) -
		      (int)cfqg->service_tree_idle.count;
	unsigned int vfr;

	BUG_ON(nr_sync < 0);
	used_sl = charge = cfq_cfqq_slice_usage(cfqq);
	if (iops_mode(cfqd))
		charge = cfqq->slice_dispatch;
	else if (!cfq_cfqq_sync(cfqq) && !nr_sync)
		charge = cfqq->allocated_slice;

	vfr = cfqg->vfraction;
	cfq_group_service_tree_del(st, cfqg);
	cfqg->vdisktime += cfqg_scale_charge(charge, vfr);
	cfq_group_service_tree_add(st, cfqg);

	if (time_after(cfqd->workload_expires, jiffies)) {
		cfqg->saved_wl_slice = cfqd->workload_expires - jiffies;
		cfqg->saved_wl_type = cfqd->serving_wl_type;
		cfqg->saved_wl_class = cfqd->serving_wl_class;
	} else {
		cfqg->saved_wl_slice = 0;
	}
	cfq_log_cfqg(cfqd, cfqg, "served: vt=%llu min_vt=%llu", cfqg->vdisktime,
		     st->min_vdisktime);
	cfq_log_cfqq(cfqd, cfqq, "sl_used=%u disp=%u charge=%u iops=%u sect=%lu",
		     (unsigned int)used_sl, cfqq->slice_dispatch, (unsigned int)charge,
		     iops_mode(cfqd), cfqq->nr_sectors);
	blkg_stat_add(&cfqg->stats.time, used_sl);
}

static unsigned long cfq_slice_offset(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	return (unsigned long)((cfqq->cfqg->nr_cfqq - 1) *
			       (cfq_prio_slice(cfqd, 1, 0) -
				cfq_prio_slice(cfqd, cfq_cfqq_sync(cfqq), cfqq->ioprio)));
}

static void cfq_service_tree_add(struct cfq_data *cfqd, struct cfq_queue *cfqq, bool add_front)
{
	struct rb_node **p, *parent;
	struct cfq_queue *__cfqq;
	unsigned long rb_key;
	struct cfq_rb_root *st;
	bool left;
	bool new_cfqq = true;

	st = st_for(cfqq->cfqg, cfqq_class(cfqq), cfqq_type(cfqq));
	if (cfq_class_idle(cfqq)) {
		rb_key = CFQ_IDLE_DELAY;
		parent = rb_last(&st->rb);
		if (parent && parent != &cfqq->rb_node) {
			__cfqq = rb_entry(parent, struct cfq_queue, rb_node);
			rb_key += __cfqq->rb_key;
		} else {
			rb_key += jiffies;
		}
	} else if (!add_front) {
		// A queue that overran its last slice (negative residue) goes further back.
		rb_key = cfq_slice_offset(cfqd, cfqq) + jiffies;
		rb_key -= (unsigned long)cfqq->slice_resid;
		cfqq->slice_resid = 0;
	} else {
		rb_key = (unsigned long)-HZ;
		__cfqq = cfq_rb_first(st);
		rb_key += __cfqq ? __cfqq->rb_key : jiffies;
	}

	if (!RB_EMPTY_NODE(&cfqq->rb_node)) {
		new_cfqq = false;
		if (rb_key == cfqq->rb_key && cfqq->service_tree == st)
			return;
		cfq_rb_erase(&cfqq->rb_node, cfqq->service_tree);
		cfqq->service_tree = nullptr;
	}

	left = true;
	parent = nullptr;
	cfqq->service_tree = st;
	p = &st->rb.rb_node;
	while (*p) {
		parent = *p;
		__cfqq = rb_entry(parent, struct cfq_queue, rb_node);
		if (time_before(rb_key, __cfqq->rb_key)) {
			p = &parent->rb_left;
		} else {
			p = &parent->rb_right;
			left = false;
		}
	}
	if (left)
		st->left = &cfqq->rb_node;
	cfqq->rb_key = rb_key;
	rb_link_node(&cfqq->rb_node, parent, p);
	rb_insert_color(&cfqq->rb_node, &st->rb);
	st->count++;
	if (add_front || !new_cfqq)
		return;
	cfq_group_notify_queue_add(cfqd, cfqq->cfqg);
}

// ---- priority trees (cooperating queues) ------------------------------------------------------

static struct cfq_queue *cfq_prio_tree_lookup(struct rb_root *root, sector_t sector,
					      struct rb_node **ret_parent,
					      struct rb_node ***rb_link)
{
	struct rb_node **p = &root->rb_node, *parent = nullptr;
	struct cfq_queue *cfqq = nullptr;

	while (*p) {
		parent = *p;
		cfqq = rb_entry(parent, struct cfq_queue, p_node);
		if (sector > blk_rq_pos(cfqq->next_rq))
			p = &(*p)->rb_right;
		else if (sector < blk_rq_pos(cfqq->next_rq))
			p = &(*p)->rb_left;
		else
			break;
		cfqq = nullptr;
	}
	*ret_parent = parent;
	if (rb_link)
		*rb_link = p;
	return cfqq;
}

static void cfq_prio_tree_add(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	struct rb_node **p, *parent;
	struct cfq_queue *__cfqq;

	if (cfqq->p_root) {
		rb_erase(&cfqq->p_node, cfqq->p_root);
		cfqq->p_root = nullptr;
	}
	if (cfq_class_idle(cfqq) || !cfqq->next_rq)
		return;
	cfqq->p_root = &cfqd->prio_trees[cfqq->org_ioprio];
	__cfqq = cfq_prio_tree_lookup(cfqq->p_root, blk_rq_pos(cfqq->next_rq), &parent, &p);
	if (!__cfqq) {
		rb_link_node(&cfqq->p_node, parent, p);
		rb_insert_color(&cfqq->p_node, cfqq->p_root);
	} else {
		cfqq->p_root = nullptr;
	}
}

static void cfq_resort_rr_list(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	if (cfq_cfqq_on_rr(cfqq)) {
		cfq_service_tree_add(cfqd, cfqq, false);
		cfq_prio_tree_add(cfqd, cfqq);
	}
}

static void cfq_add_cfqq_rr(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	cfq_log_cfqq(cfqd, cfqq, "add_to_rr");
	BUG_ON(cfq_cfqq_on_rr(cfqq));
	cfq_mark_cfqq_on_rr(cfqq);
	cfqd->busy_queues++;
	if (cfq_cfqq_sync(cfqq))
		cfqd->busy_sync_queues++;
	cfq_resort_rr_list(cfqd, cfqq);
}

static void cfq_del_cfqq_rr(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	cfq_log_cfqq(cfqd, cfqq, "del_from_rr");
	BUG_ON(!cfq_cfqq_on_rr(cfqq));
	cfq_clear_cfqq_on_rr(cfqq);

	if (!RB_EMPTY_NODE(&cfqq->rb_node)) {
		cfq_rb_erase(&cfqq->rb_node, cfqq->service_tree);
		cfqq->service_tree = nullptr;
	}
	if (cfqq->p_root) {
		rb_erase(&cfqq->p_node, cfqq->p_root);
		cfqq->p_root = nullptr;
	}
	cfq_group_notify_queue_del(cfqd, cfqq->cfqg);
	BUG_ON(!cfqd->busy_queues);
	cfqd->busy_queues--;
	if (cfq_cfqq_sync(cfqq))
		cfqd->busy_sync_queues--;
}

// ---- adding and removing requests -------------------------------------------------------------

static void cfq_del_rq_rb(struct request *rq)
{
	struct cfq_queue *cfqq = RQ_CFQQ(rq);
	const int sync = rq_is_sync(rq);

	BUG_ON(!cfqq->queued[sync]);
	cfqq->queued[sync]--;
	elv_rb_del(&cfqq->sort_list, rq);
	if (cfq_cfqq_on_rr(cfqq) && RB_EMPTY_ROOT(&cfqq->sort_list)) {
		// An emptied queue stays on its service tree until its slice ends; it only leaves
		// the priority tree, which needs a next request.
		if (cfqq->p_root) {
			rb_erase(&cfqq->p_node, cfqq->p_root);
			cfqq->p_root = nullptr;
		}
	}
}

static void cfq_add_rq_rb(struct request *rq)
{
	struct cfq_queue *cfqq = RQ_CFQQ(rq);
	struct cfq_data *cfqd = cfqq->cfqd;
	struct request *prev;

	cfqq->queued[rq_is_sync(rq)]++;
	elv_rb_add(&cfqq->sort_list, rq);
	if (!cfq_cfqq_on_rr(cfqq))
		cfq_add_cfqq_rr(cfqd, cfqq);

	prev = cfqq->next_rq;
	cfqq->next_rq = cfq_choose_req(cfqd, cfqq->next_rq, rq, cfqd->last_position);
	if (prev != cfqq->next_rq)
		cfq_prio_tree_add(cfqd, cfqq);
	BUG_ON(!cfqq->next_rq);
}

static void cfq_reposition_rq_rb(struct cfq_queue *cfqq, struct request *rq)
{
	elv_rb_del(&cfqq->sort_list, rq);
	cfqq->queued[rq_is_sync(rq)]--;
	cfqg_stats_update_io_remove(RQ_CFQG(rq), rq->cmd_flags);
	cfq_add_rq_rb(rq);
	cfqg_stats_update_io_add(RQ_CFQG(rq), rq->cmd_flags);
}

static void cfq_remove_request(struct request *rq)
{
	struct cfq_queue *cfqq = RQ_CFQQ(rq);

	if (cfqq->next_rq == rq)
		cfqq->next_rq = cfq_find_next_rq(cfqq->cfqd, cfqq, rq);
	list_del_init(&rq->queuelist);
	cfq_del_rq_rb(rq);

	cfqq->cfqd->rq_queued--;
	cfqg_stats_update_io_remove(RQ_CFQG(rq), rq->cmd_flags);
	if (rq->cmd_flags & REQ_PRIO) {
		WARN_ON(!cfqq->prio_pending);
		cfqq->prio_pending--;
	}
}

static int cfq_merge(struct request_queue *q, struct request **req, struct bio *bio)
{
	struct cfq_data *cfqd = (struct cfq_data *)q->elevator->elevator_data;
	struct cfq_io_cq *cic = cfq_cic_lookup(cfqd, current->io_context);
	struct cfq_queue *cfqq;
	struct request *__rq;

	if (!cic)
		return ELEVATOR_NO_MERGE;
	cfqq = cic_to_cfqq(cic, cfq_bio_sync(bio));
	if (!cfqq)
		return ELEVATOR_NO_MERGE;
	__rq = elv_rb_find(&cfqq->sort_list, bio_end_sector(bio));
	if (__rq && elv_rq_merge_ok(__rq, bio)) {
		*req = __rq;
		return ELEVATOR_FRONT_MERGE;
	}
	return ELEVATOR_NO_MERGE;
}

static void cfq_merged_request(struct request_queue *, struct request *req, int type)
{
	if (type == ELEVATOR_FRONT_MERGE)
		cfq_reposition_rq_rb(RQ_CFQQ(req), req);
}

static void cfq_bio_merged(struct request_queue *, struct request *req, struct bio *bio)
{
	cfqg_stats_update_io_merged(RQ_CFQG(req), bio->bi_rw);
}

static void cfq_merged_requests(struct request_queue *q, struct request *rq,
				struct request *next)
{
	struct cfq_queue *cfqq = RQ_CFQQ(rq);
	struct cfq_data *cfqd = (struct cfq_data *)q->elevator->elevator_data;

	if (!list_empty(&rq->queuelist) && !list_empty(&next->queuelist) &&
	    time_before(next->fifo_time, rq->fifo_time) && cfqq == RQ_CFQQ(next)) {
		list_move(&rq->queuelist, &next->queuelist);
		rq->fifo_time = next->fifo_time;
	}
	if (cfqq->next_rq == next)
		cfqq->next_rq = rq;
	cfq_remove_request(next);
	cfqg_stats_update_io_merged(RQ_CFQG(rq), next->cmd_flags);

	cfqq = RQ_CFQQ(next);
	// An emptied queue that is not being served has nothing to wait for on its tree.
	if (cfq_cfqq_on_rr(cfqq) && RB_EMPTY_ROOT(&cfqq->sort_list) &&
	    cfqq != cfqd->active_queue)
		cfq_del_cfqq_rr(cfqd, cfqq);
}

static int cfq_allow_merge(struct request_queue *q, struct request *rq, struct bio *bio)
{
	struct cfq_data *cfqd = (struct cfq_data *)q->elevator->elevator_data;
	struct cfq_io_cq *cic;
	struct cfq_queue *cfqq;

	if (cfq_bio_sync(bio) && !rq_is_sync(rq))
		return false;
	cic = cfq_cic_lookup(cfqd, current->io_context);
	if (!cic)
		return false;
	cfqq = cic_to_cfqq(cic, cfq_bio_sync(bio));
	return cfqq == RQ_CFQQ(rq);
}

// ---- activation, slices and expiry ------------------------------------------------------------

static inline void cfq_del_timer(struct cfq_data *cfqd, struct cfq_queue *)
{
	del_timer(&cfqd->idle_slice_timer);
}

static void __cfq_set_active_queue(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	if (cfqq) {
		cfq_log_cfqq(cfqd, cfqq, "set_active wl_class:%d wl_type:%d",
			     cfqd->serving_wl_class, cfqd->serving_wl_type);
		cfqq->slice_start = 0;
		cfqq->dispatch_start = jiffies;
		cfqq->allocated_slice = 0;
		cfqq->slice_end = 0;
		cfqq->slice_dispatch = 0;
		cfqq->nr_sectors = 0;
		cfq_clear_cfqq_wait_request(cfqq);
		cfq_clear_cfqq_must_dispatch(cfqq);
		cfq_clear_cfqq_must_alloc_slice(cfqq);
		cfq_clear_cfqq_fifo_expire(cfqq);
		cfq_mark_cfqq_slice_new(cfqq);
		cfq_del_timer(cfqd, cfqq);
	}
	cfqd->active_queue = cfqq;
}

static void __cfq_slice_expired(struct cfq_data *cfqd, struct cfq_queue *cfqq, bool timed_out)
{
	cfq_log_cfqq(cfqd, cfqq, "slice expired t=%d", timed_out);
	if (cfq_cfqq_wait_request(cfqq))
		cfq_del_timer(cfqd, cfqq);
	cfq_clear_cfqq_wait_request(cfqq);
	cfq_clear_cfqq_wait_busy(cfqq);

	// A shared queue that turned seeky is split at its processes' next requests.
	if (cfq_cfqq_coop(cfqq) && CFQQ_SEEKY(cfqq))
		cfq_mark_cfqq_split_coop(cfqq);

	if (timed_out) {
		if (cfq_cfqq_slice_new(cfqq))
			cfqq->slice_resid = (long)cfq_scaled_cfqq_slice(cfqd, cfqq);
		else
			cfqq->slice_resid = (long)(cfqq->slice_end - jiffies);
		cfq_log_cfqq(cfqd, cfqq, "resid=%ld", cfqq->slice_resid);
	}
	cfq_group_served(cfqd, cfqq->cfqg, cfqq);

	if (cfq_cfqq_on_rr(cfqq) && RB_EMPTY_ROOT(&cfqq->sort_list))
		cfq_del_cfqq_rr(cfqd, cfqq);
	cfq_resort_rr_list(cfqd, cfqq);

	if (cfqq == cfqd->active_queue)
		cfqd->active_queue = nullptr;
	if (cfqd->active_cic) {
		put_io_context(cfqd->active_cic->icq.ioc);
		cfqd->active_cic = nullptr;
	}
}

static inline void cfq_slice_expired(struct cfq_data *cfqd, bool timed_out)
{
	struct cfq_queue *cfqq = cfqd->active_queue;

	if (cfqq)
		__cfq_slice_expired(cfqd, cfqq, timed_out);
}

static void cfq_schedule_dispatch(struct cfq_data *cfqd)
{
	if (cfqd->busy_queues) {
		cfq_log(cfqd, "schedule dispatch");
		kblockd_schedule_work(&cfqd->unplug_work);
	}
}

// ---- think time and seeks ---------------------------------------------------------------------

static inline bool sample_valid(unsigned long samples)
{
	return samples > CFQ_TTIME_VALID_SAMPLES;
}

static void __cfq_update_io_thinktime(struct cfq_ttime *ttime, unsigned long slice_idle)
{
	unsigned long elapsed = jiffies - ttime->last_end_request;

	elapsed = min(elapsed, 2UL * slice_idle);
	ttime->ttime_samples = (7 * ttime->ttime_samples + 256) / 8;
	ttime->ttime_total = (7 * ttime->ttime_total + 256 * elapsed) / 8;
	ttime->ttime_mean = (ttime->ttime_total + 128) / ttime->ttime_samples;
}

static void cfq_update_io_thinktime(struct cfq_data *cfqd, struct cfq_queue *cfqq,
				    struct cfq_io_cq *cic)
{
	if (cfq_cfqq_sync(cfqq)) {
		__cfq_update_io_thinktime(&cic->ttime, cfqd->cfq_slice_idle);
		__cfq_update_io_thinktime(&cfqq->service_tree->ttime, cfqd->cfq_slice_idle);
	}
	__cfq_update_io_thinktime(&cfqq->cfqg->ttime, cfqd->cfq_group_idle);
}

static void cfq_update_io_seektime(struct cfq_data *cfqd, struct cfq_queue *cfqq,
				   struct request *rq)
{
	sector_t sdist = 0;
	sector_t n_sec = blk_rq_sectors(rq);

	if (cfqq->last_request_pos) {
		if (cfqq->last_request_pos < blk_rq_pos(rq))
			sdist = blk_rq_pos(rq) - cfqq->last_request_pos;
		else
			sdist = cfqq->last_request_pos - blk_rq_pos(rq);
	}
	cfqq->seek_history <<= 1;
	if (blk_queue_nonrot(cfqd->queue))
		cfqq->seek_history |= (n_sec < CFQQ_SECT_THR_NONROT);
	else
		cfqq->seek_history |= (sdist > CFQQ_SEEK_THR);
}

static bool cfq_think_time_big(struct cfq_ttime *ttime, unsigned long limit)
{
	return sample_valid(ttime->ttime_samples) && ttime->ttime_mean > limit;
}

// ---- idling -----------------------------------------------------------------------------------

static bool cfq_should_idle(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	enum wl_class_t wl_class = cfqq_class(cfqq);
	struct cfq_rb_root *st = cfqq->service_tree;

	BUG_ON(!st);
	BUG_ON(!st->count);
	if (!cfqd->cfq_slice_idle)
		return false;
	if (wl_class == IDLE_WORKLOAD)
		return false;
	if (cfq_cfqq_idle_window(cfqq) && !(blk_queue_nonrot(cfqd->queue) && cfqd->hw_tag))
		return true;
	if (st->count == 1 && cfq_cfqq_sync(cfqq) &&
	    !cfq_think_time_big(&st->ttime, cfqd->cfq_slice_idle))
		return true;
	cfq_log_cfqq(cfqd, cfqq, "Not idling. st->count:%d", st->count);
	return false;
}

static void cfq_arm_slice_timer(struct cfq_data *cfqd)
{
	struct cfq_queue *cfqq = cfqd->active_queue;
	struct cfq_io_cq *cic;
	unsigned long sl, group_idle = 0;

	// A device that queues commands itself and seeks for free gains nothing from idling.
	if (blk_queue_nonrot(cfqd->queue) && cfqd->hw_tag)
		return;
	WARN_ON(!RB_EMPTY_ROOT(&cfqq->sort_list));
	WARN_ON(cfq_cfqq_slice_new(cfqq));

	if (!cfq_should_idle(cfqd, cfqq)) {
		if (cfqd->cfq_group_idle)
			group_idle = cfqd->cfq_group_idle;
		else
			return;
	}
	if (cfqq->dispatched)
		return;
	cic = cfqd->active_cic;
	if (!cic || !atomic_read(&cic->icq.ioc->active_ref))
		return;
	if (sample_valid(cic->ttime.ttime_samples) &&
	    (cfqq->slice_end - jiffies < cic->ttime.ttime_mean)) {
		cfq_log_cfqq(cfqd, cfqq, "Not idling. think_time:%lu", cic->ttime.ttime_mean);
		return;
	}
	if (group_idle && cfqq->cfqg->nr_cfqq > 1)
		return;

	cfq_mark_cfqq_wait_request(cfqq);
	sl = group_idle ? cfqd->cfq_group_idle : cfqd->cfq_slice_idle;
	mod_timer(&cfqd->idle_slice_timer, jiffies + sl);
	cfq_log_cfqq(cfqd, cfqq, "arm_idle: %lu group_idle: %d", sl, group_idle ? 1 : 0);
}

// ---- cooperating queues -----------------------------------------------------------------------

static inline sector_t cfq_dist_from_last(struct cfq_data *cfqd, struct request *rq)
{
	if (blk_rq_pos(rq) >= cfqd->last_position)
		return blk_rq_pos(rq) - cfqd->last_position;
	return cfqd->last_position - blk_rq_pos(rq);
}

static inline bool cfq_rq_close(struct cfq_data *cfqd, struct request *rq)
{
	return cfq_dist_from_last(cfqd, rq) <= CFQQ_CLOSE_THR;
}

static struct cfq_queue *cfqq_close(struct cfq_data *cfqd, struct cfq_queue *cur_cfqq)
{
	struct rb_root *root = &cfqd->prio_trees[cur_cfqq->org_ioprio];
	struct rb_node *parent, *node;
	struct cfq_queue *__cfqq;
	sector_t sector = cfqd->last_position;

	if (RB_EMPTY_ROOT(root))
		return nullptr;
	__cfqq = cfq_prio_tree_lookup(root, sector, &parent, nullptr);
	if (__cfqq)
		return __cfqq;
	__cfqq = rb_entry(parent, struct cfq_queue, p_node);
	if (cfq_rq_close(cfqd, __cfqq->next_rq))
		return __cfqq;
	if (blk_rq_pos(__cfqq->next_rq) < sector)
		node = rb_next(&__cfqq->p_node);
	else
		node = rb_prev(&__cfqq->p_node);
	if (!node)
		return nullptr;
	__cfqq = rb_entry(node, struct cfq_queue, p_node);
	if (cfq_rq_close(cfqd, __cfqq->next_rq))
		return __cfqq;
	return nullptr;
}

static struct cfq_queue *cfq_close_cooperator(struct cfq_data *cfqd, struct cfq_queue *cur_cfqq)
{
	struct cfq_queue *cfqq;

	if (cfq_class_idle(cur_cfqq))
		return nullptr;
	if (!cfq_cfqq_sync(cur_cfqq))
		return nullptr;
	if (CFQQ_SEEKY(cur_cfqq))
		return nullptr;
	if (cur_cfqq->cfqg->nr_cfqq == 1)
		return nullptr;
	cfqq = cfqq_close(cfqd, cur_cfqq);
	if (!cfqq)
		return nullptr;
	if (cur_cfqq->cfqg != cfqq->cfqg)
		return nullptr;
	if (!cfq_cfqq_sync(cfqq))
		return nullptr;
	if (CFQQ_SEEKY(cfqq))
		return nullptr;
	if (cfq_class_rt(cfqq) != cfq_class_rt(cur_cfqq))
		return nullptr;
	return cfqq;
}

static inline int cfqq_process_refs(struct cfq_queue *cfqq)
{
	int process_refs = cfqq->ref - cfqq->allocated[READ] - cfqq->allocated[WRITE];

	BUG_ON(process_refs < 0);
	return process_refs;
}

static void cfq_setup_merge(struct cfq_queue *cfqq, struct cfq_queue *new_cfqq)
{
	int process_refs, new_process_refs;
	struct cfq_queue *__cfqq;

	if (!cfqq_process_refs(new_cfqq))
		return;
	while ((__cfqq = new_cfqq->new_cfqq)) {
		if (__cfqq == cfqq)
			return;
		new_cfqq = __cfqq;
	}
	process_refs = cfqq_process_refs(cfqq);
	new_process_refs = cfqq_process_refs(new_cfqq);
	if (process_refs == 0 || new_process_refs == 0)
		return;
	// The queue with fewer processes moves: fewer switches.
	if (new_process_refs >= process_refs) {
		cfqq->new_cfqq = new_cfqq;
		new_cfqq->ref += process_refs;
	} else {
		new_cfqq->new_cfqq = cfqq;
		cfqq->ref += new_process_refs;
	}
}

// ---- selection and dispatch -------------------------------------------------------------------

static enum wl_type_t cfq_choose_wl_type(struct cfq_group *cfqg, enum wl_class_t wl_class)
{
	struct cfq_queue *queue;
	bool key_valid = false;
	unsigned long lowest_key = 0;
	enum wl_type_t cur_best = SYNC_NOIDLE_WORKLOAD;

	for (int i = 0; i <= SYNC_WORKLOAD; ++i) {
		queue = cfq_rb_first(st_for(cfqg, wl_class, (enum wl_type_t)i));
		if (queue && (!key_valid || time_before(queue->rb_key, lowest_key))) {
			lowest_key = queue->rb_key;
			cur_best = (enum wl_type_t)i;
			key_valid = true;
		}
	}
	return cur_best;
}

static void choose_wl_class_and_type(struct cfq_data *cfqd, struct cfq_group *cfqg)
{
	unsigned int slice;
	unsigned int count;
	struct cfq_rb_root *st;
	unsigned int group_slice;
	enum wl_class_t original_class = cfqd->serving_wl_class;

	if (cfq_group_busy_queues_wl(RT_WORKLOAD, cfqg))
		cfqd->serving_wl_class = RT_WORKLOAD;
	else if (cfq_group_busy_queues_wl(BE_WORKLOAD, cfqg))
		cfqd->serving_wl_class = BE_WORKLOAD;
	else {
		cfqd->serving_wl_class = IDLE_WORKLOAD;
		cfqd->workload_expires = jiffies + 1;
		return;
	}

	if (original_class == cfqd->serving_wl_class) {
		count = st_for(cfqg, cfqd->serving_wl_class, cfqd->serving_wl_type)->count;
		if (count && !time_after(jiffies, cfqd->workload_expires))
			return;
	}

	cfqd->serving_wl_type = cfq_choose_wl_type(cfqg, cfqd->serving_wl_class);
	st = st_for(cfqg, cfqd->serving_wl_class, cfqd->serving_wl_type);
	count = st->count;

	group_slice = cfq_group_slice(cfqd, cfqg);
	slice = group_slice * count /
		max_t(unsigned int, cfqg->busy_queues_avg[cfqd->serving_wl_class],
		      (unsigned int)cfq_group_busy_queues_wl(cfqd->serving_wl_class, cfqg));

	if (cfqd->serving_wl_type == ASYNC_WORKLOAD) {
		unsigned int tmp;

		tmp = cfqd->cfq_target_latency * (unsigned int)cfqg_busy_async_queues(cfqg);
		tmp = tmp / cfqd->busy_queues;
		slice = min(slice, tmp);
		slice = slice * cfqd->cfq_slice[0] / cfqd->cfq_slice[1];
	} else {
		slice = max(slice, 2 * cfqd->cfq_slice_idle);
	}
	slice = max_t(unsigned int, slice, CFQ_MIN_TT);
	cfq_log(cfqd, "workload slice:%d", slice);
	cfqd->workload_expires = jiffies + slice;
}

static struct cfq_group *cfq_get_next_cfqg(struct cfq_data *cfqd)
{
	struct cfq_rb_root *st = &cfqd->grp_service_tree;
	struct cfq_group *cfqg;

	if (RB_EMPTY_ROOT(&st->rb))
		return nullptr;
	cfqg = cfq_rb_first_group(st);
	update_min_vdisktime(st);
	return cfqg;
}

static void cfq_choose_cfqg(struct cfq_data *cfqd)
{
	struct cfq_group *cfqg = cfq_get_next_cfqg(cfqd);

	cfqd->serving_group = cfqg;
	if (!cfqg)
		return;
	if (cfqg->saved_wl_slice) {
		cfqd->workload_expires = jiffies + cfqg->saved_wl_slice;
		cfqd->serving_wl_type = cfqg->saved_wl_type;
		cfqd->serving_wl_class = cfqg->saved_wl_class;
	} else {
		cfqd->workload_expires = jiffies - 1;
	}
	choose_wl_class_and_type(cfqd, cfqg);
}

static struct cfq_queue *cfq_get_next_queue(struct cfq_data *cfqd)
{
	struct cfq_rb_root *st = st_for(cfqd->serving_group, cfqd->serving_wl_class,
					cfqd->serving_wl_type);

	if (!cfqd->rq_queued)
		return nullptr;
	if (!st || !st->count)
		return nullptr;
	return cfq_rb_first(st);
}

static struct cfq_queue *cfq_set_active_queue(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	if (!cfqq)
		cfqq = cfq_get_next_queue(cfqd);
	__cfq_set_active_queue(cfqd, cfqq);
	return cfqq;
}

static struct cfq_queue *cfq_select_queue(struct cfq_data *cfqd)
{
	struct cfq_queue *cfqq, *new_cfqq = nullptr;

	cfqq = cfqd->active_queue;
	if (!cfqq)
		goto new_queue;
	if (!cfqd->rq_queued)
		return nullptr;
	if (cfq_cfqq_wait_busy(cfqq) && !RB_EMPTY_ROOT(&cfqq->sort_list))
		goto expire;

	if (cfq_slice_used(cfqq) && !cfq_cfqq_must_dispatch(cfqq)) {
		// The group's last queue keeps the device while it still has requests out, so the
		// group does not lose its turn.
		if (cfqq->cfqg->nr_cfqq == 1 && RB_EMPTY_ROOT(&cfqq->sort_list) &&
		    cfqq->dispatched && cfq_should_idle(cfqd, cfqq)) {
			cfqq = nullptr;
			goto keep_queue;
		}
		goto check_group_idle;
	}
	if (!RB_EMPTY_ROOT(&cfqq->sort_list))
		goto keep_queue;

	new_cfqq = cfq_close_cooperator(cfqd, cfqq);
	if (new_cfqq) {
		if (!cfqq->new_cfqq)
			cfq_setup_merge(cfqq, new_cfqq);
		goto expire;
	}

	if (timer_pending(&cfqd->idle_slice_timer)) {
		cfqq = nullptr;
		goto keep_queue;
	}
	if (CFQQ_SEEKY(cfqq) && cfq_cfqq_idle_window(cfqq) &&
	    (cfq_cfqq_slice_new(cfqq) ||
	     (long)(cfqq->slice_end - jiffies) > (long)(jiffies - cfqq->slice_start))) {
		cfq_clear_cfqq_deep(cfqq);
		cfq_clear_cfqq_idle_window(cfqq);
	}
	if (cfqq->dispatched && cfq_should_idle(cfqd, cfqq)) {
		cfqq = nullptr;
		goto keep_queue;
	}

check_group_idle:
	if (cfqd->cfq_group_idle && cfqq->cfqg->nr_cfqq == 1 && cfqq->cfqg->dispatched &&
	    !cfq_think_time_big(&cfqq->cfqg->ttime, cfqd->cfq_group_idle)) {
		cfqq = nullptr;
		goto keep_queue;
	}

expire:
	cfq_slice_expired(cfqd, false);
new_queue:
	if (!new_cfqq)
		cfq_choose_cfqg(cfqd);
	cfqq = cfq_set_active_queue(cfqd, new_cfqq);
keep_queue:
	return cfqq;
}

static bool cfq_may_dispatch(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	unsigned int max_dispatch;

	// Asynchronous requests drain before a synchronous queue that may idle starts.
	if (cfq_should_idle(cfqd, cfqq) && cfqd->rq_in_flight[BLK_RW_ASYNC])
		return false;
	if (cfqd->rq_in_flight[BLK_RW_SYNC] && !cfq_cfqq_sync(cfqq))
		return false;

	max_dispatch = max_t(unsigned int, cfqd->cfq_quantum / 2, 1);
	if (cfq_class_idle(cfqq))
		max_dispatch = 1;

	if ((unsigned int)cfqq->dispatched >= max_dispatch) {
		bool promote_sync = false;

		if (cfq_class_idle(cfqq))
			return false;
		if (cfq_cfqq_sync(cfqq) && cfqd->busy_sync_queues == 1)
			promote_sync = true;
		if (cfqd->busy_queues > 1 && !promote_sync &&
		    (cfq_cfqq_slice_new(cfqq) ||
		     time_after(jiffies + cfqd->cfq_slice_idle * (unsigned long)cfqq->dispatched,
				cfqq->slice_end)))
			return false;
		if (cfqd->busy_queues == 1 || promote_sync)
			max_dispatch = UINT_MAX;
		else
			max_dispatch = cfqd->cfq_quantum;
	}

	// Asynchronous depth grows only while no synchronous request was late recently.
	if (!cfq_cfqq_sync(cfqq) && cfqd->cfq_latency) {
		unsigned long last_sync = jiffies - cfqd->last_delayed_sync;
		unsigned int depth = (unsigned int)(last_sync / cfqd->cfq_slice[1]);

		if (!depth && !cfqq->dispatched)
			depth = 1;
		if (depth < max_dispatch)
			max_dispatch = depth;
	}
	return (unsigned int)cfqq->dispatched < max_dispatch;
}

static struct request *cfq_check_fifo(struct cfq_queue *cfqq)
{
	struct request *rq;

	if (cfq_cfqq_fifo_expire(cfqq))
		return nullptr;
	cfq_mark_cfqq_fifo_expire(cfqq);
	if (list_empty(&cfqq->fifo))
		return nullptr;
	rq = rq_entry_fifo(cfqq->fifo.next);
	if (time_before(jiffies, rq->fifo_time))
		rq = nullptr;
	cfq_log_cfqq(cfqq->cfqd, cfqq, "fifo=%p", rq);
	return rq;
}

static void cfq_dispatch_insert(struct request_queue *q, struct request *rq)
{
	struct cfq_data *cfqd = (struct cfq_data *)q->elevator->elevator_data;
	struct cfq_queue *cfqq = RQ_CFQQ(rq);

	cfq_log_cfqq(cfqd, cfqq, "dispatch_insert");
	cfqq->next_rq = cfq_find_next_rq(cfqd, cfqq, rq);
	cfq_remove_request(rq);
	cfqq->dispatched++;
	(RQ_CFQG(rq))->dispatched++;
	elv_dispatch_sort(q, rq);
	cfqd->rq_in_flight[cfq_cfqq_sync(cfqq)]++;
	cfqq->nr_sectors += blk_rq_sectors(rq);
	cfqg_stats_update_dispatch(cfqq->cfqg, blk_rq_bytes(rq), rq->cmd_flags);
}

static bool cfq_dispatch_request(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	struct request *rq;

	BUG_ON(RB_EMPTY_ROOT(&cfqq->sort_list));
	if (!cfq_may_dispatch(cfqd, cfqq))
		return false;
	rq = cfq_check_fifo(cfqq);
	if (!rq)
		rq = cfqq->next_rq;
	cfq_dispatch_insert(cfqd->queue, rq);

	if (!cfqd->active_cic) {
		struct cfq_io_cq *cic = RQ_CIC(rq);

		get_io_context(cic->icq.ioc);
		cfqd->active_cic = cic;
	}
	return true;
}

static int __cfq_forced_dispatch_cfqq(struct cfq_queue *cfqq)
{
	int dispatched = 0;

	while (cfqq->next_rq) {
		cfq_dispatch_insert(cfqq->cfqd->queue, cfqq->next_rq);
		dispatched++;
	}
	BUG_ON(!list_empty(&cfqq->fifo));
	__cfq_slice_expired(cfqq->cfqd, cfqq, false);
	return dispatched;
}

static struct cfq_queue *cfq_get_next_queue_forced(struct cfq_data *cfqd)
{
	struct cfq_group *cfqg;
	struct cfq_queue *cfqq;

	if (!cfqd->rq_queued)
		return nullptr;
	cfqg = cfq_get_next_cfqg(cfqd);
	if (!cfqg)
		return nullptr;
	for (int i = 0; i < 2; i++)
		for (int j = 0; j < 3; j++)
			if ((cfqq = cfq_rb_first(&cfqg->service_trees[i][j])))
				return cfqq;
	return cfq_rb_first(&cfqg->service_tree_idle);
}

static int cfq_forced_dispatch(struct cfq_data *cfqd)
{
	struct cfq_queue *cfqq;
	int dispatched = 0;

	cfq_slice_expired(cfqd, false);
	while ((cfqq = cfq_get_next_queue_forced(cfqd))) {
		__cfq_set_active_queue(cfqd, cfqq);
		dispatched += __cfq_forced_dispatch_cfqq(cfqq);
	}
	BUG_ON(cfqd->busy_queues);
	cfq_log(cfqd, "forced_dispatch=%d", dispatched);
	return dispatched;
}

static int cfq_dispatch_requests(struct request_queue *q, int force)
{
	struct cfq_data *cfqd = (struct cfq_data *)q->elevator->elevator_data;
	struct cfq_queue *cfqq;

	if (!cfqd->busy_queues)
		return 0;
	if (unlikely(force))
		return cfq_forced_dispatch(cfqd);

	cfqq = cfq_select_queue(cfqd);
	if (!cfqq)
		return 0;
	if (!cfq_dispatch_request(cfqd, cfqq))
		return 0;

	cfqq->slice_dispatch++;
	cfq_clear_cfqq_must_dispatch(cfqq);

	// An asynchronous queue gets a bounded number of requests per slice; an idle-class queue
	// one at a time.
	if (cfqd->busy_queues > 1 &&
	    ((!cfq_cfqq_sync(cfqq) &&
	      cfqq->slice_dispatch >= 2 * cfqd->cfq_slice_async_rq * (IOPRIO_BE_NR - cfqq->ioprio)) ||
	     cfq_class_idle(cfqq))) {
		cfqq->slice_end = jiffies + 1;
		cfq_slice_expired(cfqd, false);
	}
	cfq_log_cfqq(cfqd, cfqq, "dispatched a request");
	return 1;
}

// ---- enqueue bookkeeping and preemption -------------------------------------------------------

static void cfq_update_idle_window(struct cfq_data *cfqd, struct cfq_queue *cfqq,
				   struct cfq_io_cq *cic)
{
	int old_idle, enable_idle;

	if (!cfq_cfqq_sync(cfqq) || cfq_class_idle(cfqq))
		return;
	enable_idle = old_idle = cfq_cfqq_idle_window(cfqq);
	if (cfqq->queued[0] + cfqq->queued[1] >= 4)
		cfq_mark_cfqq_deep(cfqq);

	if (cfqq->next_rq && (cfqq->next_rq->cmd_flags & REQ_NOIDLE))
		enable_idle = 0;
	else if (!atomic_read(&cic->icq.ioc->active_ref) || !cfqd->cfq_slice_idle ||
		 (!cfq_cfqq_deep(cfqq) && CFQQ_SEEKY(cfqq)))
		enable_idle = 0;
	else if (sample_valid(cic->ttime.ttime_samples))
		enable_idle = cic->ttime.ttime_mean <= cfqd->cfq_slice_idle;

	if (old_idle != enable_idle) {
		cfq_log_cfqq(cfqd, cfqq, "idle=%d", enable_idle);
		if (enable_idle)
			cfq_mark_cfqq_idle_window(cfqq);
		else
			cfq_clear_cfqq_idle_window(cfqq);
	}
}

static bool cfq_should_preempt(struct cfq_data *cfqd, struct cfq_queue *new_cfqq,
			       struct request *rq)
{
	struct cfq_queue *cfqq = cfqd->active_queue;

	if (!cfqq)
		return false;
	if (cfq_class_idle(new_cfqq))
		return false;
	if (cfq_class_idle(cfqq))
		return true;
	if (cfq_class_rt(cfqq) && !cfq_class_rt(new_cfqq))
		return false;
	if (rq_is_sync(rq) && !cfq_cfqq_sync(cfqq))
		return true;
	if (new_cfqq->cfqg != cfqq->cfqg)
		return false;
	if (cfq_slice_used(cfqq))
		return true;
	if (cfqd->serving_wl_type == SYNC_NOIDLE_WORKLOAD &&
	    cfqq_type(new_cfqq) == SYNC_NOIDLE_WORKLOAD && new_cfqq->service_tree->count == 2 &&
	    RB_EMPTY_ROOT(&cfqq->sort_list))
		return true;
	if ((rq->cmd_flags & REQ_PRIO) && !cfqq->prio_pending)
		return true;
	if (cfq_class_rt(new_cfqq) && !cfq_class_rt(cfqq))
		return true;
	if (RB_EMPTY_ROOT(&cfqq->sort_list) && !cfq_should_idle(cfqd, cfqq))
		return true;
	if (!cfqd->active_cic || !cfq_cfqq_wait_request(cfqq))
		return false;
	return cfq_rq_close(cfqd, rq);
}

static void cfq_preempt_queue(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	enum wl_type_t old_type = cfqq_type(cfqd->active_queue);

	cfq_log_cfqq(cfqd, cfqq, "preempt");
	cfq_slice_expired(cfqd, true);
	if (old_type != cfqq_type(cfqq))
		cfqq->cfqg->saved_wl_slice = 0;
	BUG_ON(!cfq_cfqq_on_rr(cfqq));
	cfq_service_tree_add(cfqd, cfqq, true);
	cfqq->slice_end = 0;
	cfq_mark_cfqq_slice_new(cfqq);
}

static void cfq_rq_enqueued(struct cfq_data *cfqd, struct cfq_queue *cfqq, struct request *rq)
{
	struct cfq_io_cq *cic = RQ_CIC(rq);

	cfqd->rq_queued++;
	if (rq->cmd_flags & REQ_PRIO)
		cfqq->prio_pending++;

	cfq_update_io_thinktime(cfqd, cfqq, cic);
	cfq_update_io_seektime(cfqd, cfqq, rq);
	cfq_update_idle_window(cfqd, cfqq, cic);
	cfqq->last_request_pos = blk_rq_pos(rq) + blk_rq_sectors(rq);

	if (cfqq == cfqd->active_queue) {
		if (cfq_cfqq_wait_request(cfqq)) {
			if (blk_rq_bytes(rq) > PAGE_SIZE || cfqd->busy_queues > 1) {
				cfq_del_timer(cfqd, cfqq);
				cfq_clear_cfqq_wait_request(cfqq);
				__blk_run_queue(cfqd->queue);
			} else {
				cfq_mark_cfqq_must_dispatch(cfqq);
			}
		}
	} else if (cfq_should_preempt(cfqd, cfqq, rq)) {
		cfq_preempt_queue(cfqd, cfqq);
		__blk_run_queue(cfqd->queue);
	}
}

// ---- priorities -------------------------------------------------------------------------------

static inline unsigned short task_nice_ioprio(struct task_struct *task)
{
	return (unsigned short)((task_nice(task) + 20) / 5);
}

static inline unsigned short task_nice_ioclass(struct task_struct *task)
{
	if (task->policy == SCHED_IDLE)
		return IOPRIO_CLASS_IDLE;
	if (task->policy == SCHED_FIFO || task->policy == SCHED_RR)
		return IOPRIO_CLASS_RT;
	return IOPRIO_CLASS_BE;
}

static void cfq_init_prio_data(struct cfq_queue *cfqq, struct cfq_io_cq *cic)
{
	struct task_struct *tsk = current;
	int ioprio_class;

	if (!cfq_cfqq_prio_changed(cfqq))
		return;
	ioprio_class = IOPRIO_PRIO_CLASS(cic->ioprio);
	switch (ioprio_class) {
	default:
		printk(KERN_ERR "cfq: bad prio %x\n", ioprio_class);
		[[fallthrough]];
	case IOPRIO_CLASS_NONE:
		cfqq->ioprio = task_nice_ioprio(tsk);
		cfqq->ioprio_class = task_nice_ioclass(tsk);
		break;
	case IOPRIO_CLASS_RT:
	case IOPRIO_CLASS_BE:
		cfqq->ioprio = (unsigned short)IOPRIO_PRIO_DATA(cic->ioprio);
		cfqq->ioprio_class = (unsigned short)ioprio_class;
		break;
	case IOPRIO_CLASS_IDLE:
		cfqq->ioprio_class = IOPRIO_CLASS_IDLE;
		cfqq->ioprio = 7;
		cfq_clear_cfqq_idle_window(cfqq);
		break;
	}
	cfqq->org_ioprio = cfqq->ioprio;
	cfq_clear_cfqq_prio_changed(cfqq);
}

// ---- queues and their references --------------------------------------------------------------

static void cfq_put_queue(struct cfq_queue *cfqq)
{
	struct cfq_data *cfqd = cfqq->cfqd;
	struct cfq_group *cfqg;

	BUG_ON(cfqq->ref <= 0);
	cfqq->ref--;
	if (cfqq->ref)
		return;
	cfq_log_cfqq(cfqd, cfqq, "put_queue");
	BUG_ON(rb_first(&cfqq->sort_list));
	BUG_ON(cfqq->allocated[READ] + cfqq->allocated[WRITE]);
	cfqg = cfqq->cfqg;
	if (unlikely(cfqd->active_queue == cfqq)) {
		__cfq_slice_expired(cfqd, cfqq, false);
		cfq_schedule_dispatch(cfqd);
	}
	BUG_ON(cfq_cfqq_on_rr(cfqq));
	kmem_cache_free(cfq_pool, cfqq);
	cfqg_put(cfqg);
}

static void cfq_put_cooperator(struct cfq_queue *cfqq)
{
	struct cfq_queue *__cfqq, *next;

	__cfqq = cfqq->new_cfqq;
	while (__cfqq) {
		if (__cfqq == cfqq) {
			WARN(1, "cfqq->new_cfqq loop detected\n");
			break;
		}
		next = __cfqq->new_cfqq;
		cfq_put_queue(__cfqq);
		__cfqq = next;
	}
}

static void cfq_exit_cfqq(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	if (unlikely(cfqq == cfqd->active_queue)) {
		__cfq_slice_expired(cfqd, cfqq, false);
		cfq_schedule_dispatch(cfqd);
	}
	cfq_put_cooperator(cfqq);
	cfq_put_queue(cfqq);
}

static void cfq_init_icq(struct io_cq *icq)
{
	icq_to_cic(icq)->ttime.last_end_request = jiffies;
}

static void cfq_exit_icq(struct io_cq *icq)
{
	struct cfq_io_cq *cic = icq_to_cic(icq);
	struct cfq_data *cfqd = cic_to_cfqd(cic);

	if (cic->cfqq[BLK_RW_ASYNC]) {
		cfq_exit_cfqq(cfqd, cic->cfqq[BLK_RW_ASYNC]);
		cic->cfqq[BLK_RW_ASYNC] = nullptr;
	}
	if (cic->cfqq[BLK_RW_SYNC]) {
		cfq_exit_cfqq(cfqd, cic->cfqq[BLK_RW_SYNC]);
		cic->cfqq[BLK_RW_SYNC] = nullptr;
	}
}

static void cfq_init_cfqq(struct cfq_data *cfqd, struct cfq_queue *cfqq, pid_t pid, bool is_sync)
{
	RB_CLEAR_NODE(&cfqq->rb_node);
	RB_CLEAR_NODE(&cfqq->p_node);
	INIT_LIST_HEAD(&cfqq->fifo);
	cfqq->ref = 0;
	cfqq->cfqd = cfqd;
	cfq_mark_cfqq_prio_changed(cfqq);
	if (is_sync) {
		if (!cfq_class_idle(cfqq))
			cfq_mark_cfqq_idle_window(cfqq);
		cfq_mark_cfqq_sync(cfqq);
	}
	cfqq->pid = pid;
}

static void cfq_link_cfqq_cfqg(struct cfq_queue *cfqq, struct cfq_group *cfqg)
{
	// Writeback is not tied to the task that dirtied the pages: asynchronous queues are the
	// root group's.
	if (!cfq_cfqq_sync(cfqq))
		cfqg = cfqq->cfqd->root_group;
	cfqq->cfqg = cfqg;
	cfqg_get(cfqg);
}

// RCU read side and the queue lock held.
static struct cfq_group *cfq_lookup_create_cfqg(struct cfq_data *cfqd, struct blkcg *blkcg)
{
	struct request_queue *q = cfqd->queue;
	struct blkcg_gq *blkg;

	if (blkcg == &blkcg_root)
		return cfqd->root_group;
	blkg = blkg_lookup_create(blkcg, q);
	if (IS_ERR(blkg))
		return nullptr;
	return blkg_to_cfqg(blkg);
}

static struct cfq_queue *cfq_find_alloc_queue(struct cfq_data *cfqd, bool is_sync,
					      struct cfq_io_cq *cic, struct bio *bio, gfp_t gfp)
{
	struct cfq_queue *cfqq, *new_cfqq = nullptr;
	struct cfq_group *cfqg;

retry:
	rcu_read_lock();
	cfqg = cfq_lookup_create_cfqg(cfqd, bio_blkcg(bio));
	if (!cfqg) {
		cfqq = &cfqd->oom_cfqq;
		goto out;
	}
	cfqq = cic_to_cfqq(cic, is_sync);
	if (!cfqq || cfqq == &cfqd->oom_cfqq) {
		cfqq = nullptr;
		if (new_cfqq) {
			cfqq = new_cfqq;
			new_cfqq = nullptr;
		} else if (gfp & __GFP_WAIT) {
			rcu_read_unlock();
			spin_unlock_irq(cfqd->queue->queue_lock);
			new_cfqq = (struct cfq_queue *)kmem_cache_zalloc(cfq_pool, gfp);
			spin_lock_irq(cfqd->queue->queue_lock);
			if (new_cfqq)
				goto retry;
			return &cfqd->oom_cfqq;
		} else {
			cfqq = (struct cfq_queue *)kmem_cache_zalloc(cfq_pool, gfp);
		}
		if (cfqq) {
			cfq_init_cfqq(cfqd, cfqq, current->pid, is_sync);
			cfq_init_prio_data(cfqq, cic);
			cfq_link_cfqq_cfqg(cfqq, cfqg);
			cfq_log_cfqq(cfqd, cfqq, "alloced");
		} else {
			cfqq = &cfqd->oom_cfqq;
		}
	}
out:
	if (new_cfqq)
		kmem_cache_free(cfq_pool, new_cfqq);
	rcu_read_unlock();
	return cfqq;
}

static struct cfq_queue **cfq_async_queue_prio(struct cfq_data *cfqd, int ioprio_class,
					       int ioprio)
{
	switch (ioprio_class) {
	case IOPRIO_CLASS_RT:
		return &cfqd->async_cfqq[0][ioprio];
	case IOPRIO_CLASS_NONE:
		ioprio = IOPRIO_NORM;
		[[fallthrough]];
	case IOPRIO_CLASS_BE:
		return &cfqd->async_cfqq[1][ioprio];
	case IOPRIO_CLASS_IDLE:
		return &cfqd->async_idle_cfqq;
	default:
		BUG();
	}
}

static struct cfq_queue *cfq_get_queue(struct cfq_data *cfqd, bool is_sync, struct cfq_io_cq *cic,
				       struct bio *bio, gfp_t gfp)
{
	int ioprio_class = IOPRIO_PRIO_CLASS(cic->ioprio);
	int ioprio = IOPRIO_PRIO_DATA(cic->ioprio);
	struct cfq_queue **async_cfqq = nullptr;
	struct cfq_queue *cfqq = nullptr;

	if (!is_sync) {
		if (!ioprio_valid(cic->ioprio)) {
			struct task_struct *tsk = current;

			ioprio = task_nice_ioprio(tsk);
			ioprio_class = task_nice_ioclass(tsk);
		}
		if (ioprio >= IOPRIO_BE_NR)
			ioprio = IOPRIO_BE_NR - 1;
		async_cfqq = cfq_async_queue_prio(cfqd, ioprio_class, ioprio);
		cfqq = *async_cfqq;
	}
	if (!cfqq)
		cfqq = cfq_find_alloc_queue(cfqd, is_sync, cic, bio, gfp);

	// The fallback queue never takes a shared slot: the next request retries the allocation.
	if (!is_sync && !*async_cfqq && cfqq != &cfqd->oom_cfqq) {
		cfqq->ref++;
		*async_cfqq = cfqq;
	}
	cfqq->ref++;
	return cfqq;
}

static void check_ioprio_changed(struct cfq_io_cq *cic, struct bio *bio)
{
	int ioprio = cic->icq.ioc->ioprio;
	struct cfq_data *cfqd = cic_to_cfqd(cic);
	struct cfq_queue *cfqq;

	if (likely(cic->ioprio == ioprio))
		return;
	// The new value first: the replacement queue is chosen by it.
	cic->ioprio = ioprio;
	cfqq = cic->cfqq[BLK_RW_ASYNC];
	if (cfqq) {
		struct cfq_queue *new_cfqq = cfq_get_queue(cfqd, BLK_RW_ASYNC, cic, bio, GFP_ATOMIC);

		if (new_cfqq) {
			cic->cfqq[BLK_RW_ASYNC] = new_cfqq;
			cfq_put_queue(cfqq);
		}
	}
	cfqq = cic->cfqq[BLK_RW_SYNC];
	if (cfqq)
		cfq_mark_cfqq_prio_changed(cfqq);
}

static void check_blkcg_changed(struct cfq_io_cq *cic, struct bio *bio)
{
	struct cfq_data *cfqd = cic_to_cfqd(cic);
	struct cfq_queue *sync_cfqq;
	u64 serial_nr;

	rcu_read_lock();
	serial_nr = bio_blkcg(bio)->css.serial_nr;
	rcu_read_unlock();
	if (unlikely(!cfqd) || likely(cic->blkcg_serial_nr == serial_nr))
		return;
	sync_cfqq = cic_to_cfqq(cic, true);
	if (sync_cfqq) {
		cfq_log_cfqq(cfqd, sync_cfqq, "changed cgroup");
		cic_set_cfqq(cic, nullptr, true);
		cfq_put_queue(sync_cfqq);
	}
	cic->blkcg_serial_nr = serial_nr;
}

static struct cfq_queue *cfq_merge_cfqqs(struct cfq_data *cfqd, struct cfq_io_cq *cic,
					 struct cfq_queue *cfqq)
{
	cfq_log_cfqq(cfqd, cfqq, "merging with queue %p", cfqq->new_cfqq);
	cic_set_cfqq(cic, cfqq->new_cfqq, true);
	cfq_mark_cfqq_coop(cfqq->new_cfqq);
	cfq_put_queue(cfqq);
	return cic_to_cfqq(cic, true);
}

static struct cfq_queue *split_cfqq(struct cfq_io_cq *cic, struct cfq_queue *cfqq)
{
	if (cfqq_process_refs(cfqq) == 1) {
		cfqq->pid = current->pid;
		cfq_clear_cfqq_coop(cfqq);
		cfq_clear_cfqq_split_coop(cfqq);
		return cfqq;
	}
	cic_set_cfqq(cic, nullptr, true);
	cfq_put_cooperator(cfqq);
	cfq_put_queue(cfqq);
	return nullptr;
}

static int cfq_set_request(struct request_queue *q, struct request *rq, struct bio *bio,
			   gfp_t gfp)
{
	struct cfq_data *cfqd = (struct cfq_data *)q->elevator->elevator_data;
	struct cfq_io_cq *cic = icq_to_cic(rq->elv.icq);
	const int rw = rq_data_dir(rq);
	const bool is_sync = rq_is_sync(rq);
	struct cfq_queue *cfqq;

	spin_lock_irq(q->queue_lock);
	check_ioprio_changed(cic, bio);
	check_blkcg_changed(cic, bio);
new_queue:
	cfqq = cic_to_cfqq(cic, is_sync);
	if (!cfqq || cfqq == &cfqd->oom_cfqq) {
		if (cfqq)
			cfq_put_queue(cfqq);
		cfqq = cfq_get_queue(cfqd, is_sync, cic, bio, gfp);
		cic_set_cfqq(cic, cfqq, is_sync);
	} else {
		if (cfq_cfqq_coop(cfqq) && cfq_cfqq_split_coop(cfqq)) {
			cfq_log_cfqq(cfqd, cfqq, "breaking apart cfqq");
			cfqq = split_cfqq(cic, cfqq);
			if (!cfqq)
				goto new_queue;
		}
		if (cfqq->new_cfqq)
			cfqq = cfq_merge_cfqqs(cfqd, cic, cfqq);
	}
	cfqq->allocated[rw]++;
	cfqq->ref++;
	cfqg_get(cfqq->cfqg);
	rq->elv.priv[0] = cfqq;
	rq->elv.priv[1] = cfqq->cfqg;
	spin_unlock_irq(q->queue_lock);
	return 0;
}

static void cfq_put_request(struct request *rq)
{
	struct cfq_queue *cfqq = RQ_CFQQ(rq);

	if (cfqq) {
		const int rw = rq_data_dir(rq);

		BUG_ON(!cfqq->allocated[rw]);
		cfqq->allocated[rw]--;
		cfqg_put(RQ_CFQG(rq));
		rq->elv.priv[0] = nullptr;
		rq->elv.priv[1] = nullptr;
		cfq_put_queue(cfqq);
	}
}

static int cfq_may_queue(struct request_queue *q, int rw)
{
	struct cfq_data *cfqd = (struct cfq_data *)q->elevator->elevator_data;
	struct cfq_io_cq *cic = cfq_cic_lookup(cfqd, current->io_context);
	struct cfq_queue *cfqq;

	if (!cic)
		return ELV_MQUEUE_MAY;
	cfqq = cic_to_cfqq(cic, !(rw & REQ_WRITE) || (rw & REQ_SYNC));
	if (cfqq) {
		cfq_init_prio_data(cfqq, cic);
		// An idling queue gets one request even when the list is full, or it would idle
		// for nothing.
		if (cfq_cfqq_wait_request(cfqq) && !cfq_cfqq_must_alloc_slice(cfqq)) {
			cfq_mark_cfqq_must_alloc_slice(cfqq);
			return ELV_MQUEUE_MUST;
		}
	}
	return ELV_MQUEUE_MAY;
}

static void cfq_insert_request(struct request_queue *q, struct request *rq)
{
	struct cfq_data *cfqd = (struct cfq_data *)q->elevator->elevator_data;
	struct cfq_queue *cfqq = RQ_CFQQ(rq);

	cfq_log_cfqq(cfqd, cfqq, "insert_request");
	cfq_init_prio_data(cfqq, RQ_CIC(rq));
	rq->fifo_time = jiffies + cfqd->cfq_fifo_expire[rq_is_sync(rq)];
	list_add_tail(&rq->queuelist, &cfqq->fifo);
	cfq_add_rq_rb(rq);
	cfqg_stats_update_io_add(RQ_CFQG(rq), rq->cmd_flags);
	cfq_rq_enqueued(cfqd, cfqq, rq);
}

static void cfq_activate_request(struct request_queue *q, struct request *rq)
{
	struct cfq_data *cfqd = (struct cfq_data *)q->elevator->elevator_data;

	cfqd->rq_in_driver++;
	cfq_log_cfqq(cfqd, RQ_CFQQ(rq), "activate rq, drv=%d", cfqd->rq_in_driver);
	cfqd->last_position = blk_rq_pos(rq) + blk_rq_sectors(rq);
}

static void cfq_deactivate_request(struct request_queue *q, struct request *rq)
{
	struct cfq_data *cfqd = (struct cfq_data *)q->elevator->elevator_data;

	WARN_ON(!cfqd->rq_in_driver);
	cfqd->rq_in_driver--;
	cfq_log_cfqq(cfqd, RQ_CFQQ(rq), "deactivate rq, drv=%d", cfqd->rq_in_driver);
}

// ---- completion -------------------------------------------------------------------------------

static void cfq_update_hw_tag(struct cfq_data *cfqd)
{
	struct cfq_queue *cfqq = cfqd->active_queue;

	if (cfqd->rq_in_driver > cfqd->hw_tag_est_depth)
		cfqd->hw_tag_est_depth = cfqd->rq_in_driver;
	if (cfqd->hw_tag == 1)
		return;
	if (cfqd->rq_queued <= CFQ_HW_QUEUE_MIN && cfqd->rq_in_driver <= CFQ_HW_QUEUE_MIN)
		return;
	// A queue that cannot fill the device says nothing about its depth.
	if (cfqq && cfq_cfqq_idle_window(cfqq) &&
	    cfqq->dispatched + cfqq->queued[0] + cfqq->queued[1] < CFQ_HW_QUEUE_MIN &&
	    cfqd->rq_in_driver < CFQ_HW_QUEUE_MIN)
		return;
	if (cfqd->hw_tag_samples++ < CFQ_HW_TAG_SAMPLES)
		return;
	cfqd->hw_tag = cfqd->hw_tag_est_depth >= CFQ_HW_QUEUE_MIN ? 1 : 0;
}

static bool cfq_should_wait_busy(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
	struct cfq_io_cq *cic = cfqd->active_cic;

	if (!RB_EMPTY_ROOT(&cfqq->sort_list))
		return false;
	if (cfqq->cfqg->nr_cfqq > 1)
		return false;
	if (cfq_think_time_big(&cfqq->cfqg->ttime, cfqd->cfq_group_idle))
		return false;
	if (cfq_slice_used(cfqq))
		return true;
	if (cic && sample_valid(cic->ttime.ttime_samples) &&
	    (cfqq->slice_end - jiffies < cic->ttime.ttime_mean))
		return true;
	if (cfqq->slice_end - jiffies == 1)
		return true;
	return false;
}

static void cfq_completed_request(struct request_queue *, struct request *rq)
{
	struct cfq_queue *cfqq = RQ_CFQQ(rq);
	struct cfq_data *cfqd = cfqq->cfqd;
	const int sync = rq_is_sync(rq);
	unsigned long now = jiffies;

	cfq_log_cfqq(cfqd, cfqq, "complete rqnoidle %d", !!(rq->cmd_flags & REQ_NOIDLE));
	cfq_update_hw_tag(cfqd);

	WARN_ON(!cfqd->rq_in_driver);
	WARN_ON(!cfqq->dispatched);
	cfqd->rq_in_driver--;
	cfqq->dispatched--;
	(RQ_CFQG(rq))->dispatched--;
	cfqg_stats_update_completion(cfqq->cfqg, rq->start_time_ns, rq->io_start_time_ns,
				     rq->cmd_flags);
	cfqd->rq_in_flight[cfq_cfqq_sync(cfqq)]--;

	if (sync) {
		struct cfq_rb_root *st;

		RQ_CIC(rq)->ttime.last_end_request = now;
		if (cfq_cfqq_on_rr(cfqq))
			st = cfqq->service_tree;
		else
			st = st_for(cfqq->cfqg, cfqq_class(cfqq), cfqq_type(cfqq));
		st->ttime.last_end_request = now;
		if (!time_after(rq->start_time + cfqd->cfq_fifo_expire[1], now))
			cfqd->last_delayed_sync = now;
	}
	cfqq->cfqg->ttime.last_end_request = now;

	if (cfqd->active_queue == cfqq) {
		const bool cfqq_empty = RB_EMPTY_ROOT(&cfqq->sort_list);

		if (cfq_cfqq_slice_new(cfqq)) {
			cfq_set_prio_slice(cfqd, cfqq);
			cfq_clear_cfqq_slice_new(cfqq);
		}
		// Keep the group's turn for a moment when its last queue ran dry.
		if (cfq_should_wait_busy(cfqd, cfqq)) {
			unsigned long extend_sl = cfqd->cfq_slice_idle;

			if (!cfqd->cfq_slice_idle)
				extend_sl = cfqd->cfq_group_idle;
			cfqq->slice_end = jiffies + extend_sl;
			cfq_mark_cfqq_wait_busy(cfqq);
			cfq_log_cfqq(cfqd, cfqq, "will busy wait");
		}
		if (cfq_slice_used(cfqq) || cfq_class_idle(cfqq))
			cfq_slice_expired(cfqd, true);
		else if (sync && cfqq_empty && !cfq_close_cooperator(cfqd, cfqq))
			cfq_arm_slice_timer(cfqd);
	}
	if (!cfqd->rq_in_driver)
		cfq_schedule_dispatch(cfqd);
}

// ---- timer and kick ---------------------------------------------------------------------------

static void cfq_kick_queue(struct work_struct *work)
{
	struct cfq_data *cfqd = container_of(work, struct cfq_data, unplug_work);
	struct request_queue *q = cfqd->queue;

	spin_lock_irq(q->queue_lock);
	__blk_run_queue(cfqd->queue);
	spin_unlock_irq(q->queue_lock);
}

static void cfq_idle_slice_timer(unsigned long data)
{
	struct cfq_data *cfqd = (struct cfq_data *)data;
	struct cfq_queue *cfqq;
	unsigned long flags;

	cfq_log(cfqd, "idle timer fired");
	spin_lock_irqsave(cfqd->queue->queue_lock, flags);
	cfqq = cfqd->active_queue;
	if (cfqq) {
		if (cfq_cfqq_must_dispatch(cfqq))
			goto out_kick;
		if (cfq_slice_used(cfqq))
			goto expire;
		if (!cfqd->busy_queues)
			goto out_cont;
		if (!RB_EMPTY_ROOT(&cfqq->sort_list))
			goto out_kick;
		cfq_clear_cfqq_deep(cfqq);
expire:
		cfq_slice_expired(cfqd, false);
	}
out_kick:
	cfq_schedule_dispatch(cfqd);
out_cont:
	spin_unlock_irqrestore(cfqd->queue->queue_lock, flags);
}

static void cfq_shutdown_timer_wq(struct cfq_data *cfqd)
{
	del_timer_sync(&cfqd->idle_slice_timer);
	cancel_work_sync(&cfqd->unplug_work);
}

static void cfq_put_async_queues(struct cfq_data *cfqd)
{
	for (int i = 0; i < IOPRIO_BE_NR; i++) {
		if (cfqd->async_cfqq[0][i])
			cfq_put_queue(cfqd->async_cfqq[0][i]);
		if (cfqd->async_cfqq[1][i])
			cfq_put_queue(cfqd->async_cfqq[1][i]);
	}
	if (cfqd->async_idle_cfqq)
		cfq_put_queue(cfqd->async_idle_cfqq);
}

// ---- instances --------------------------------------------------------------------------------

static void cfq_exit_queue(struct elevator_queue *e)
{
	struct cfq_data *cfqd = (struct cfq_data *)e->elevator_data;
	struct request_queue *q = cfqd->queue;

	cfq_shutdown_timer_wq(cfqd);
	spin_lock_irq(q->queue_lock);
	if (cfqd->active_queue)
		__cfq_slice_expired(cfqd, cfqd->active_queue, false);
	cfq_put_async_queues(cfqd);
	// The fallback queue's hold on the root group goes with the instance.
	cfqg_put(cfqd->oom_cfqq.cfqg);
	spin_unlock_irq(q->queue_lock);
	cfq_shutdown_timer_wq(cfqd);
	blkcg_deactivate_policy(q, &blkcg_policy_cfq);
	kfree(cfqd);
}

static int cfq_init_queue(struct request_queue *q, struct elevator_type *e)
{
	struct cfq_data *cfqd;
	struct elevator_queue *eq;
	int ret;

	eq = elevator_alloc(q, e);
	if (!eq)
		return -ENOMEM;
	cfqd = (struct cfq_data *)kzalloc(sizeof(*cfqd), GFP_KERNEL);
	if (!cfqd) {
		kobject_put(&eq->kobj);
		return -ENOMEM;
	}
	eq->elevator_data = cfqd;
	cfqd->queue = q;
	spin_lock_irq(q->queue_lock);
	q->elevator = eq;
	spin_unlock_irq(q->queue_lock);

	cfqd->grp_service_tree = CFQ_RB_ROOT;
	ret = blkcg_activate_policy(q, &blkcg_policy_cfq);
	if (ret)
		goto out_free;
	cfqd->root_group = blkg_to_cfqg(q->root_blkg);
	cfqd->root_group->weight = 2 * CFQ_WEIGHT_DEFAULT;
	cfqd->root_group->leaf_weight = 2 * CFQ_WEIGHT_DEFAULT;

	for (int i = 0; i < IOPRIO_BE_NR; i++)
		cfqd->prio_trees[i] = RB_ROOT;
	cfq_init_cfqq(cfqd, &cfqd->oom_cfqq, 1, false);
	cfqd->oom_cfqq.ref++;
	spin_lock_irq(q->queue_lock);
	cfq_link_cfqq_cfqg(&cfqd->oom_cfqq, cfqd->root_group);
	spin_unlock_irq(q->queue_lock);

	setup_timer(&cfqd->idle_slice_timer, cfq_idle_slice_timer, (unsigned long)cfqd);
	INIT_WORK(&cfqd->unplug_work, cfq_kick_queue);

	cfqd->cfq_quantum = cfq_quantum;
	cfqd->cfq_fifo_expire[0] = cfq_fifo_expire[0];
	cfqd->cfq_fifo_expire[1] = cfq_fifo_expire[1];
	cfqd->cfq_back_max = cfq_back_max;
	cfqd->cfq_back_penalty = cfq_back_penalty;
	cfqd->cfq_slice[0] = (unsigned int)cfq_slice_async;
	cfqd->cfq_slice[1] = cfq_slice_sync;
	cfqd->cfq_target_latency = cfq_target_latency;
	cfqd->cfq_slice_async_rq = cfq_slice_async_rq;
	cfqd->cfq_slice_idle = (unsigned int)cfq_slice_idle;
	cfqd->cfq_group_idle = (unsigned int)cfq_group_idle;
	cfqd->cfq_latency = 1;
	cfqd->hw_tag = -1;
	// As if a synchronous request had been late long ago: asynchronous depth starts full.
	cfqd->last_delayed_sync = jiffies - HZ;
	return 0;

out_free:
	kfree(cfqd);
	kobject_put(&eq->kobj);
	return ret;
}

// ---- tunables ---------------------------------------------------------------------------------

static ssize_t cfq_var_show(unsigned int var, char *page)
{
	return sprintf(page, "%u\n", var);
}

// Never refused: the digits up to the first other character, 0 without any.
static ssize_t cfq_var_store(unsigned int *var, const char *page, size_t count)
{
	*var = (unsigned int)simple_strtoul(page, nullptr, 10);
	return (ssize_t)count;
}

#define SHOW_FUNCTION(__FUNC, __VAR, __CONV)                                         \
	static ssize_t __FUNC(struct elevator_queue *e, char *page)                  \
	{                                                                            \
		struct cfq_data *cfqd = (struct cfq_data *)e->elevator_data;         \
		unsigned int __data = __VAR;                                         \
		if (__CONV)                                                          \
			__data = jiffies_to_msecs(__data);                           \
		return cfq_var_show(__data, page);                                   \
	}
SHOW_FUNCTION(cfq_quantum_show, cfqd->cfq_quantum, 0)
SHOW_FUNCTION(cfq_fifo_expire_sync_show, cfqd->cfq_fifo_expire[1], 1)
SHOW_FUNCTION(cfq_fifo_expire_async_show, cfqd->cfq_fifo_expire[0], 1)
SHOW_FUNCTION(cfq_back_seek_max_show, cfqd->cfq_back_max, 0)
SHOW_FUNCTION(cfq_back_seek_penalty_show, cfqd->cfq_back_penalty, 0)
SHOW_FUNCTION(cfq_slice_idle_show, cfqd->cfq_slice_idle, 1)
SHOW_FUNCTION(cfq_group_idle_show, cfqd->cfq_group_idle, 1)
SHOW_FUNCTION(cfq_slice_sync_show, cfqd->cfq_slice[1], 1)
SHOW_FUNCTION(cfq_slice_async_show, cfqd->cfq_slice[0], 1)
SHOW_FUNCTION(cfq_slice_async_rq_show, cfqd->cfq_slice_async_rq, 0)
SHOW_FUNCTION(cfq_low_latency_show, cfqd->cfq_latency, 0)
SHOW_FUNCTION(cfq_target_latency_show, cfqd->cfq_target_latency, 1)
#undef SHOW_FUNCTION

#define STORE_FUNCTION(__FUNC, __PTR, MIN, MAX, __CONV)                                      \
	static ssize_t __FUNC(struct elevator_queue *e, const char *page, size_t count)      \
	{                                                                                    \
		struct cfq_data *cfqd = (struct cfq_data *)e->elevator_data;                 \
		unsigned int __data;                                                         \
		ssize_t ret = cfq_var_store(&__data, page, count);                           \
		__data = (unsigned int)clamp_t(u64, __data, (MIN), (MAX));                   \
		if (__CONV)                                                                  \
			*(__PTR) = (unsigned int)msecs_to_jiffies(__data);                   \
		else                                                                         \
			*(__PTR) = __data;                                                   \
		return ret;                                                                  \
	}
STORE_FUNCTION(cfq_quantum_store, &cfqd->cfq_quantum, 1, UINT_MAX, 0)
STORE_FUNCTION(cfq_fifo_expire_sync_store, &cfqd->cfq_fifo_expire[1], 1, UINT_MAX, 1)
STORE_FUNCTION(cfq_fifo_expire_async_store, &cfqd->cfq_fifo_expire[0], 1, UINT_MAX, 1)
STORE_FUNCTION(cfq_back_seek_max_store, &cfqd->cfq_back_max, 0, UINT_MAX, 0)
STORE_FUNCTION(cfq_back_seek_penalty_store, &cfqd->cfq_back_penalty, 1, UINT_MAX, 0)
STORE_FUNCTION(cfq_slice_idle_store, &cfqd->cfq_slice_idle, 0, UINT_MAX, 1)
STORE_FUNCTION(cfq_group_idle_store, &cfqd->cfq_group_idle, 0, UINT_MAX, 1)
STORE_FUNCTION(cfq_slice_sync_store, &cfqd->cfq_slice[1], 1, UINT_MAX, 1)
STORE_FUNCTION(cfq_slice_async_store, &cfqd->cfq_slice[0], 1, UINT_MAX, 1)
STORE_FUNCTION(cfq_slice_async_rq_store, &cfqd->cfq_slice_async_rq, 1, UINT_MAX, 0)
STORE_FUNCTION(cfq_low_latency_store, &cfqd->cfq_latency, 0, 1, 0)
STORE_FUNCTION(cfq_target_latency_store, &cfqd->cfq_target_latency, 1, UINT_MAX, 1)
#undef STORE_FUNCTION

#define CFQ_ATTR(n)                                                                     \
	{ .attr = { .name = #n, .mode = 0644 }, .show = cfq_##n##_show,                 \
	  .store = cfq_##n##_store }

static struct elv_fs_entry cfq_attrs[] = {
	CFQ_ATTR(quantum),
	CFQ_ATTR(fifo_expire_sync),
	CFQ_ATTR(fifo_expire_async),
	CFQ_ATTR(back_seek_max),
	CFQ_ATTR(back_seek_penalty),
	CFQ_ATTR(slice_sync),
	CFQ_ATTR(slice_async),
	CFQ_ATTR(slice_async_rq),
	CFQ_ATTR(slice_idle),
	CFQ_ATTR(group_idle),
	CFQ_ATTR(low_latency),
	CFQ_ATTR(target_latency),
	{ .attr = { .name = nullptr, .mode = 0 }, .show = nullptr, .store = nullptr },
};

static struct elevator_type iosched_cfq = {
	.ops = {
		.elevator_merge_fn = cfq_merge,
		.elevator_merged_fn = cfq_merged_request,
		.elevator_merge_req_fn = cfq_merged_requests,
		.elevator_allow_merge_fn = cfq_allow_merge,
		.elevator_bio_merged_fn = cfq_bio_merged,
		.elevator_dispatch_fn = cfq_dispatch_requests,
		.elevator_add_req_fn = cfq_insert_request,
		.elevator_activate_req_fn = cfq_activate_request,
		.elevator_deactivate_req_fn = cfq_deactivate_request,
		.elevator_completed_req_fn = cfq_completed_request,
		.elevator_former_req_fn = elv_rb_former_request,
		.elevator_latter_req_fn = elv_rb_latter_request,
		.elevator_init_icq_fn = cfq_init_icq,
		.elevator_exit_icq_fn = cfq_exit_icq,
		.elevator_set_req_fn = cfq_set_request,
		.elevator_put_req_fn = cfq_put_request,
		.elevator_may_queue_fn = cfq_may_queue,
		.elevator_init_fn = cfq_init_queue,
		.elevator_exit_fn = cfq_exit_queue,
	},
	.icq_size = sizeof(struct cfq_io_cq),
	.icq_align = __alignof__(struct cfq_io_cq),
	.elevator_attrs = cfq_attrs,
	.elevator_name = "cfq",
	.elevator_owner = nullptr,
};

// ---- the control-group policy -----------------------------------------------------------------

static void cfq_pd_init(struct blkcg_gq *blkg)
{
	struct cfq_group *cfqg = blkg_to_cfqg(blkg);

	for (int i = 0; i < 2; i++)
		for (int j = 0; j < 3; j++)
			cfqg->service_trees[i][j] = CFQ_RB_ROOT;
	cfqg->service_tree_idle = CFQ_RB_ROOT;
	RB_CLEAR_NODE(&cfqg->rb_node);
	cfqg->ttime.last_end_request = jiffies;
	cfqg->weight = blkg->blkcg->cfq_weight;
	cfqg->leaf_weight = blkg->blkcg->cfq_leaf_weight;
	cfqg_stats_reset(&cfqg->stats);
	cfqg_stats_reset(&cfqg->dead_stats);
}

// What a removed group served stays visible in its parent's recursive files.
static void cfq_pd_offline(struct blkcg_gq *blkg)
{
	struct cfq_group *cfqg = blkg_to_cfqg(blkg);
	struct cfq_group *parent = cfqg_parent(cfqg);

	if (!parent)
		return;
	cfqg_stats_merge(&parent->dead_stats, &cfqg->stats);
	cfqg_stats_merge(&parent->dead_stats, &cfqg->dead_stats);
	cfqg_stats_reset(&cfqg->stats);
	cfqg_stats_reset(&cfqg->dead_stats);
}

static void cfq_pd_reset_stats(struct blkcg_gq *blkg)
{
	struct cfq_group *cfqg = blkg_to_cfqg(blkg);

	cfqg_stats_reset(&cfqg->stats);
	cfqg_stats_reset(&cfqg->dead_stats);
}

static inline struct cftype *seq_cft(struct seq_file *sf)
{
	return (struct cftype *)((struct kernfs_open_file *)sf->private_)->kn->priv;
}

static inline struct cftype *of_cft(struct kernfs_open_file *of)
{
	return (struct cftype *)of->kn->priv;
}

static u64 cfqg_prfill_weight_device(struct seq_file *sf, struct blkg_policy_data *pd, int)
{
	struct cfq_group *cfqg = pd_to_cfqg(pd);

	if (!cfqg->dev_weight)
		return 0;
	return __blkg_prfill_u64(sf, pd, cfqg->dev_weight);
}

static u64 cfqg_prfill_leaf_weight_device(struct seq_file *sf, struct blkg_policy_data *pd, int)
{
	struct cfq_group *cfqg = pd_to_cfqg(pd);

	if (!cfqg->dev_leaf_weight)
		return 0;
	return __blkg_prfill_u64(sf, pd, cfqg->dev_leaf_weight);
}

static int cfqg_print_weight_device(struct seq_file *sf, void *)
{
	blkcg_print_blkgs(sf, css_to_blkcg(seq_css(sf)), cfqg_prfill_weight_device,
			  &blkcg_policy_cfq, 0, false);
	return 0;
}

static int cfqg_print_leaf_weight_device(struct seq_file *sf, void *)
{
	blkcg_print_blkgs(sf, css_to_blkcg(seq_css(sf)), cfqg_prfill_leaf_weight_device,
			  &blkcg_policy_cfq, 0, false);
	return 0;
}

static int cfq_print_weight(struct seq_file *sf, void *)
{
	seq_printf(sf, "%u\n", css_to_blkcg(seq_css(sf))->cfq_weight);
	return 0;
}

static int cfq_print_leaf_weight(struct seq_file *sf, void *)
{
	seq_printf(sf, "%u\n", css_to_blkcg(seq_css(sf))->cfq_leaf_weight);
	return 0;
}

static ssize_t __cfqg_set_weight_device(struct kernfs_open_file *of, char *buf, size_t nbytes,
					bool is_leaf_weight)
{
	struct blkcg *blkcg = css_to_blkcg(of_css(of));
	struct blkg_conf_ctx ctx;
	struct cfq_group *cfqg;
	int ret;

	ret = blkg_conf_prep(blkcg, &blkcg_policy_cfq, buf, &ctx);
	if (ret)
		return ret;
	ret = -EINVAL;
	cfqg = blkg_to_cfqg(ctx.blkg);
	if (!ctx.v || (ctx.v >= CFQ_WEIGHT_MIN && ctx.v <= CFQ_WEIGHT_MAX)) {
		if (!is_leaf_weight) {
			cfqg->dev_weight = (unsigned int)ctx.v;
			cfqg->new_weight = ctx.v ? (unsigned int)ctx.v : blkcg->cfq_weight;
		} else {
			cfqg->dev_leaf_weight = (unsigned int)ctx.v;
			cfqg->new_leaf_weight = ctx.v ? (unsigned int)ctx.v : blkcg->cfq_leaf_weight;
		}
		ret = 0;
	}
	blkg_conf_finish(&ctx);
	return ret ?: (ssize_t)nbytes;
}

static ssize_t cfqg_set_weight_device(struct kernfs_open_file *of, char *buf, size_t nbytes,
				      loff_t)
{
	return __cfqg_set_weight_device(of, buf, nbytes, false);
}

static ssize_t cfqg_set_leaf_weight_device(struct kernfs_open_file *of, char *buf, size_t nbytes,
					   loff_t)
{
	return __cfqg_set_weight_device(of, buf, nbytes, true);
}

static int __cfq_set_weight(struct cgroup_subsys_state *css, u64 val, bool is_leaf_weight)
{
	struct blkcg *blkcg = css_to_blkcg(css);
	struct blkcg_gq *blkg;

	if (val < CFQ_WEIGHT_MIN || val > CFQ_WEIGHT_MAX)
		return -EINVAL;
	spin_lock_irq(&blkcg->lock);
	if (!is_leaf_weight)
		blkcg->cfq_weight = (unsigned int)val;
	else
		blkcg->cfq_leaf_weight = (unsigned int)val;
	hlist_for_each_entry(blkg, &blkcg->blkg_list, blkcg_node) {
		struct cfq_group *cfqg = blkg_to_cfqg(blkg);

		if (!cfqg)
			continue;
		if (!is_leaf_weight) {
			if (!cfqg->dev_weight)
				cfqg->new_weight = blkcg->cfq_weight;
		} else {
			if (!cfqg->dev_leaf_weight)
				cfqg->new_leaf_weight = blkcg->cfq_leaf_weight;
		}
	}
	spin_unlock_irq(&blkcg->lock);
	return 0;
}

static int cfq_set_weight(struct cgroup_subsys_state *css, struct cftype *, u64 val)
{
	return __cfq_set_weight(css, val, false);
}

static int cfq_set_leaf_weight(struct cgroup_subsys_state *css, struct cftype *, u64 val)
{
	return __cfq_set_weight(css, val, true);
}

static int cfqg_print_stat(struct seq_file *sf, void *)
{
	blkcg_print_blkgs(sf, css_to_blkcg(seq_css(sf)), blkg_prfill_stat, &blkcg_policy_cfq,
			  seq_cft(sf)->private_, false);
	return 0;
}

static int cfqg_print_rwstat(struct seq_file *sf, void *)
{
	blkcg_print_blkgs(sf, css_to_blkcg(seq_css(sf)), blkg_prfill_rwstat, &blkcg_policy_cfq,
			  seq_cft(sf)->private_, true);
	return 0;
}

// Live groups' counters plus what their removed children left in dead_stats.
static u64 cfqg_prfill_stat_recursive(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
	u64 sum = blkg_stat_recursive_sum(pd, off);

	sum += blkg_stat_recursive_sum(pd, off + (int)offsetof(struct cfq_group, dead_stats) -
						   (int)offsetof(struct cfq_group, stats));
	return __blkg_prfill_u64(sf, pd, sum);
}

static u64 cfqg_prfill_rwstat_recursive(struct seq_file *sf, struct blkg_policy_data *pd,
					int off)
{
	struct blkg_rwstat a, b;

	a = blkg_rwstat_recursive_sum(pd, off);
	b = blkg_rwstat_recursive_sum(pd, off + (int)offsetof(struct cfq_group, dead_stats) -
						  (int)offsetof(struct cfq_group, stats));
	for (int i = 0; i < BLKG_RWSTAT_NR; i++)
		a.cnt[i] += b.cnt[i];
	return __blkg_prfill_rwstat(sf, pd, &a);
}

static int cfqg_print_stat_recursive(struct seq_file *sf, void *)
{
	blkcg_print_blkgs(sf, css_to_blkcg(seq_css(sf)), cfqg_prfill_stat_recursive,
			  &blkcg_policy_cfq, seq_cft(sf)->private_, false);
	return 0;
}

static int cfqg_print_rwstat_recursive(struct seq_file *sf, void *)
{
	blkcg_print_blkgs(sf, css_to_blkcg(seq_css(sf)), cfqg_prfill_rwstat_recursive,
			  &blkcg_policy_cfq, seq_cft(sf)->private_, true);
	return 0;
}

#define CFQ_STAT_OFF(field) ((int)offsetof(struct cfq_group, stats.field))
#define CFQ_STAT_FILE(fname, field, show)                                        \
	{ .name = fname, .private_ = CFQ_STAT_OFF(field), .seq_show = show }

static struct cftype cfq_blkcg_files[] = {
	{
		.name = "weight_device",
		.flags = CFTYPE_ONLY_ON_ROOT,
		.seq_show = cfqg_print_leaf_weight_device,
		.write = cfqg_set_leaf_weight_device,
	},
	{
		.name = "weight",
		.flags = CFTYPE_ONLY_ON_ROOT,
		.seq_show = cfq_print_leaf_weight,
		.write_u64 = cfq_set_leaf_weight,
	},
	{
		.name = "weight_device",
		.flags = CFTYPE_NOT_ON_ROOT,
		.seq_show = cfqg_print_weight_device,
		.write = cfqg_set_weight_device,
	},
	{
		.name = "weight",
		.flags = CFTYPE_NOT_ON_ROOT,
		.seq_show = cfq_print_weight,
		.write_u64 = cfq_set_weight,
	},
	{
		.name = "leaf_weight_device",
		.seq_show = cfqg_print_leaf_weight_device,
		.write = cfqg_set_leaf_weight_device,
	},
	{
		.name = "leaf_weight",
		.seq_show = cfq_print_leaf_weight,
		.write_u64 = cfq_set_leaf_weight,
	},
	CFQ_STAT_FILE("time", time, cfqg_print_stat),
	CFQ_STAT_FILE("sectors", sectors, cfqg_print_stat),
	CFQ_STAT_FILE("io_service_bytes", service_bytes, cfqg_print_rwstat),
	CFQ_STAT_FILE("io_serviced", serviced, cfqg_print_rwstat),
	CFQ_STAT_FILE("io_service_time", service_time, cfqg_print_rwstat),
	CFQ_STAT_FILE("io_wait_time", wait_time, cfqg_print_rwstat),
	CFQ_STAT_FILE("io_merged", merged, cfqg_print_rwstat),
	CFQ_STAT_FILE("io_queued", queued, cfqg_print_rwstat),
	CFQ_STAT_FILE("time_recursive", time, cfqg_print_stat_recursive),
	CFQ_STAT_FILE("sectors_recursive", sectors, cfqg_print_stat_recursive),
	CFQ_STAT_FILE("io_service_bytes_recursive", service_bytes, cfqg_print_rwstat_recursive),
	CFQ_STAT_FILE("io_serviced_recursive", serviced, cfqg_print_rwstat_recursive),
	CFQ_STAT_FILE("io_service_time_recursive", service_time, cfqg_print_rwstat_recursive),
	CFQ_STAT_FILE("io_wait_time_recursive", wait_time, cfqg_print_rwstat_recursive),
	CFQ_STAT_FILE("io_merged_recursive", merged, cfqg_print_rwstat_recursive),
	CFQ_STAT_FILE("io_queued_recursive", queued, cfqg_print_rwstat_recursive),
	{} // terminator
};

struct blkcg_policy blkcg_policy_cfq = {
	.plid = 0,
	.pd_size = sizeof(struct cfq_group),
	.cftypes = cfq_blkcg_files,
	.pd_init_fn = cfq_pd_init,
	.pd_online_fn = nullptr,
	.pd_offline_fn = cfq_pd_offline,
	.pd_exit_fn = nullptr,
	.pd_reset_stats_fn = cfq_pd_reset_stats,
};

int __init cfq_init(void)
{
	int ret;

	if (!cfq_slice_async)
		cfq_slice_async = 1;
	if (!cfq_slice_idle)
		cfq_slice_idle = 1;
	if (!cfq_group_idle)
		cfq_group_idle = 1;

	ret = blkcg_policy_register(&blkcg_policy_cfq);
	if (ret)
		return ret;
	ret = -ENOMEM;
	cfq_pool = kmem_cache_create("cfq_queue", sizeof(struct cfq_queue),
				     __alignof__(struct cfq_queue), 0, nullptr);
	if (!cfq_pool)
		goto err_pol_unreg;
	ret = elv_register(&iosched_cfq);
	if (ret)
		goto err_free_pool;
	return 0;

err_free_pool:
	kmem_cache_destroy(cfq_pool);
err_pol_unreg:
	blkcg_policy_unregister(&blkcg_policy_cfq);
	return ret;
}
