// The block I/O controller ("blkio"): a blkcg per control group, a blkcg_gq per (control group,
// request queue) pair made at the pair's first I/O, and the per-group data of the policies (CFQ's
// groups, throttling) that live in each pair.
//
// Locks: blkcg_pol_mutex guards the policy registry; a queue's queue_lock nests outside a blkcg's
// lock. Paths that start from a control group take the blkcg lock and only try queue locks.
#pragma once
#include <norvo/types.h>
#include <norvo/cgroup.h>
#include <norvo/radix-tree.h>
#include <norvo/seqlock.h>
#include <norvo/seq_file.h>
#include <norvo/blkdev.h>
#include <norvo/atomic.h>
#include <norvo/sched.h>
#include <norvo/rcupdate.h>
#include <norvo/kernfs.h>

#define BLKCG_MAX_POLS 2

// CFQ's weight bounds: the control group's own defaults live here so that they exist before CFQ
// has any group on a device.
#define CFQ_WEIGHT_MIN 10
#define CFQ_WEIGHT_MAX 1000
#define CFQ_WEIGHT_DEFAULT 500

struct gendisk;
struct blkcg_gq;

enum blkg_rwstat_type {
	BLKG_RWSTAT_READ,
	BLKG_RWSTAT_WRITE,
	BLKG_RWSTAT_SYNC,
	BLKG_RWSTAT_ASYNC,
	BLKG_RWSTAT_NR,
	BLKG_RWSTAT_TOTAL = BLKG_RWSTAT_NR,
};

struct blkcg {
	struct cgroup_subsys_state css;
	spinlock_t lock;
	struct radix_tree_root blkg_tree;
	struct blkcg_gq *blkg_hint;
	struct hlist_head blkg_list;
	unsigned int cfq_weight;
	unsigned int cfq_leaf_weight;
};

// 64-bit counters read whole on a 32-bit processor: writers (under the queue lock) bump the
// sequence around the update, readers retry across one.
struct blkg_stat {
	seqcount_t syncp;
	u64 cnt;
};

struct blkg_rwstat {
	seqcount_t syncp;
	u64 cnt[BLKG_RWSTAT_NR];
};

struct blkg_policy_data {
	struct blkcg_gq *blkg;
	int plid;
	struct list_head alloc_node;
};

struct blkcg_gq {
	struct request_queue *q;
	struct list_head q_node;
	struct hlist_node blkcg_node;
	struct blkcg *blkcg;
	struct blkcg_gq *parent;
	struct request_list rl;
	atomic_t refcnt;
	bool online;
	struct blkg_policy_data *pd[BLKCG_MAX_POLS];
	struct rcu_head callback_head;
};

typedef void(blkcg_pol_init_pd_fn)(struct blkcg_gq *blkg);
typedef void(blkcg_pol_online_pd_fn)(struct blkcg_gq *blkg);
typedef void(blkcg_pol_offline_pd_fn)(struct blkcg_gq *blkg);
typedef void(blkcg_pol_exit_pd_fn)(struct blkcg_gq *blkg);
typedef void(blkcg_pol_reset_pd_stats_fn)(struct blkcg_gq *blkg);

struct blkcg_policy {
	int plid;
	size_t pd_size;
	struct cftype *cftypes;
	blkcg_pol_init_pd_fn *pd_init_fn;
	blkcg_pol_online_pd_fn *pd_online_fn;
	blkcg_pol_offline_pd_fn *pd_offline_fn;
	blkcg_pol_exit_pd_fn *pd_exit_fn;
	blkcg_pol_reset_pd_stats_fn *pd_reset_stats_fn;
};

struct blkg_conf_ctx {
	struct gendisk *disk;
	struct blkcg_gq *blkg;
	u64 v;
};

extern "C" {
extern struct blkcg blkcg_root;
extern struct mutex blkcg_pol_mutex;

int blkcg_policy_register(struct blkcg_policy *pol);
void blkcg_policy_unregister(struct blkcg_policy *pol);
int blkcg_activate_policy(struct request_queue *q, const struct blkcg_policy *pol);
void blkcg_deactivate_policy(struct request_queue *q, const struct blkcg_policy *pol);
bool blkcg_policy_enabled(struct request_queue *q, const struct blkcg_policy *pol);

struct blkcg_gq *blkg_lookup(struct blkcg *blkcg, struct request_queue *q);
struct blkcg_gq *blkg_lookup_create(struct blkcg *blkcg, struct request_queue *q);
struct request_list *__blk_queue_next_rl(struct request_list *rl, struct request_queue *q);
void blkg_put(struct blkcg_gq *blkg);

int blkcg_init_queue(struct request_queue *q);
void blkcg_drain_queue(struct request_queue *q);
void blkcg_exit_queue(struct request_queue *q);

const char *blkg_dev_name(struct blkcg_gq *blkg);
void blkcg_print_blkgs(struct seq_file *sf, struct blkcg *blkcg,
		       u64 (*prfill)(struct seq_file *, struct blkg_policy_data *, int),
		       const struct blkcg_policy *pol, int data, bool show_total);
u64 __blkg_prfill_u64(struct seq_file *sf, struct blkg_policy_data *pd, u64 v);
u64 __blkg_prfill_rwstat(struct seq_file *sf, struct blkg_policy_data *pd,
			 const struct blkg_rwstat *rwstat);
u64 blkg_prfill_stat(struct seq_file *sf, struct blkg_policy_data *pd, int off);
u64 blkg_prfill_rwstat(struct seq_file *sf, struct blkg_policy_data *pd, int off);
u64 blkg_stat_recursive_sum(struct blkg_policy_data *pd, int off);
struct blkg_rwstat blkg_rwstat_recursive_sum(struct blkg_policy_data *pd, int off);
int blkg_conf_prep(struct blkcg *blkcg, const struct blkcg_policy *pol, const char *input,
		   struct blkg_conf_ctx *ctx);
void blkg_conf_finish(struct blkg_conf_ctx *ctx);

// The throttling policy's hooks into the block core.
bool blk_throtl_bio(struct request_queue *q, struct bio *bio);
void blk_throtl_drain(struct request_queue *q);
int blk_throtl_init(struct request_queue *q);
void blk_throtl_exit(struct request_queue *q);
}

static inline struct blkcg *css_to_blkcg(struct cgroup_subsys_state *css)
{
	return css ? container_of(css, struct blkcg, css) : nullptr;
}

// Caller holds the RCU read lock.
static inline struct blkcg *task_blkcg(struct task_struct *tsk)
{
	struct css_set *cset = rcu_dereference(tsk->cgroups);

	return css_to_blkcg(cset->subsys[blkio_cgrp_id]);
}

// A bio's group: the one it was associated with, else the submitting task's (RCU read lock).
static inline struct blkcg *bio_blkcg(struct bio *bio)
{
	if (bio && bio->bi_css)
		return css_to_blkcg(bio->bi_css);
	return task_blkcg(current);
}

static inline struct blkcg *blkcg_parent(struct blkcg *blkcg)
{
	return css_to_blkcg(blkcg->css.parent);
}

static inline struct blkcg_gq *pd_to_blkg(struct blkg_policy_data *pd)
{
	return pd ? pd->blkg : nullptr;
}

static inline struct blkg_policy_data *blkg_to_pd(struct blkcg_gq *blkg,
						  const struct blkcg_policy *pol)
{
	return blkg ? blkg->pd[pol->plid] : nullptr;
}

static inline void blkg_get(struct blkcg_gq *blkg)
{
	WARN_ON_ONCE(atomic_read(&blkg->refcnt) <= 0);
	atomic_inc(&blkg->refcnt);
}

// The path of a group's control group, false when it does not fit.
static inline bool blkg_path(struct blkcg_gq *blkg, char *buf, int buflen)
{
	// The path is built at the buffer's end: moved to its start.
	char *p = kernfs_path(blkg->blkcg->css.cgroup->kn, buf, (size_t)buflen);

	if (!p)
		return false;
	memmove(buf, p, strlen(p) + 1);
	return true;
}

static inline void blkg_stat_add(struct blkg_stat *stat, u64 val)
{
	write_seqcount_begin(&stat->syncp);
	stat->cnt += val;
	write_seqcount_end(&stat->syncp);
}

static inline u64 blkg_stat_read(struct blkg_stat *stat)
{
	unsigned int start;
	u64 v;

	do {
		start = read_seqcount_begin(&stat->syncp);
		v = stat->cnt;
	} while (read_seqcount_retry(&stat->syncp, start));
	return v;
}

static inline void blkg_stat_reset(struct blkg_stat *stat)
{
	stat->cnt = 0;
}

static inline void blkg_stat_merge(struct blkg_stat *to, struct blkg_stat *from)
{
	blkg_stat_add(to, blkg_stat_read(from));
}

// One update: the Read or Write cell by the write bit, the Sync or Async cell by REQ_SYNC.
static inline void blkg_rwstat_add(struct blkg_rwstat *rwstat, u64 rw, u64 val)
{
	write_seqcount_begin(&rwstat->syncp);
	rwstat->cnt[(rw & REQ_WRITE) ? BLKG_RWSTAT_WRITE : BLKG_RWSTAT_READ] += val;
	rwstat->cnt[(rw & REQ_SYNC) ? BLKG_RWSTAT_SYNC : BLKG_RWSTAT_ASYNC] += val;
	write_seqcount_end(&rwstat->syncp);
}

static inline struct blkg_rwstat blkg_rwstat_read(struct blkg_rwstat *rwstat)
{
	unsigned int start;
	struct blkg_rwstat tmp;

	do {
		start = read_seqcount_begin(&rwstat->syncp);
		tmp = *rwstat;
	} while (read_seqcount_retry(&rwstat->syncp, start));
	return tmp;
}

static inline u64 blkg_rwstat_total(struct blkg_rwstat *rwstat)
{
	struct blkg_rwstat tmp = blkg_rwstat_read(rwstat);

	return tmp.cnt[BLKG_RWSTAT_READ] + tmp.cnt[BLKG_RWSTAT_WRITE];
}

static inline void blkg_rwstat_reset(struct blkg_rwstat *rwstat)
{
	for (int i = 0; i < BLKG_RWSTAT_NR; i++)
		rwstat->cnt[i] = 0;
}

static inline void blkg_rwstat_merge(struct blkg_rwstat *to, struct blkg_rwstat *from)
{
	struct blkg_rwstat v = blkg_rwstat_read(from);

	write_seqcount_begin(&to->syncp);
	for (int i = 0; i < BLKG_RWSTAT_NR; i++)
		to->cnt[i] += v.cnt[i];
	write_seqcount_end(&to->syncp);
}
