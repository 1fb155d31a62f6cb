// What the multi-queue files share among themselves: software contexts, tags and the hooks
// between set-up, the request path, the CPU map and sysfs.
#pragma once
#include <norvo/blk-mq.h>
#include <norvo/wait.h>
#include <asm/cache.h>
#include "blk.h"

// One CPU's submission queue.
struct blk_mq_ctx {
	struct {
		spinlock_t lock;
		struct list_head rq_list;
	} ____cacheline_aligned;

	unsigned int cpu;
	unsigned int index_hw;

	unsigned int last_tag ____cacheline_aligned;
	unsigned long rq_dispatched[2]; // async, sync
	unsigned long rq_merged;

	unsigned long rq_completed[2] ____cacheline_aligned;

	struct request_queue *queue;
	struct kobject kobj;
} ____cacheline_aligned;

#define BT_WAIT_QUEUES 8
#define BT_WAIT_BATCH 8
#define BLK_MQ_TAG_FAIL (~0U)
#define BLK_MQ_TAG_MAX (BLK_MQ_TAG_FAIL - 1)

struct bt_wait_state {
	atomic_t wait_cnt;
	wait_queue_head_t wait;
} ____cacheline_aligned;

struct blk_mq_bitmap_tags {
	unsigned int depth;
	unsigned int wake_cnt;
	unsigned int bits_per_word;
	unsigned int map_nr;
	struct blk_align_bitmap *map;
	atomic_t wake_index;
	struct bt_wait_state *bs;
};

struct blk_mq_tags {
	unsigned int nr_tags;
	unsigned int nr_reserved_tags;
	atomic_t active_queues;
	struct blk_mq_bitmap_tags bitmap_tags;
	struct blk_mq_bitmap_tags breserved_tags;
	struct request **rqs;
	struct list_head page_list;
	int alloc_policy;
};

struct blk_mq_alloc_data {
	struct request_queue *q;
	gfp_t gfp;
	bool reserved;
	struct blk_mq_ctx *ctx;
	struct blk_mq_hw_ctx *hctx;
};

static inline struct blk_mq_ctx *__blk_mq_get_ctx(struct request_queue *q, unsigned int cpu)
{
	return per_cpu_ptr(q->queue_ctx, cpu);
}

// The current CPU's context, with preemption off until blk_mq_put_ctx.
static inline struct blk_mq_ctx *blk_mq_get_ctx(struct request_queue *q)
{
	return __blk_mq_get_ctx(q, get_cpu());
}
static inline void blk_mq_put_ctx(struct blk_mq_ctx *)
{
	put_cpu();
}

// Reads, and writes that ask for it, are synchronous.
static inline bool rw_is_sync(u64 rw_flags)
{
	return !(rw_flags & REQ_WRITE) || (rw_flags & REQ_SYNC);
}

static inline bool blk_mq_hw_queue_mapped(struct blk_mq_hw_ctx *hctx)
{
	return hctx->nr_ctx && hctx->tags;
}

extern "C" {
// blk-mq-tag.cc
struct blk_mq_tags *blk_mq_init_tags(unsigned int total, unsigned int reserved, int node,
				     int alloc_policy);
void blk_mq_free_tags(struct blk_mq_tags *tags);
unsigned int blk_mq_get_tag(struct blk_mq_alloc_data *data);
void blk_mq_put_tag(struct blk_mq_hw_ctx *hctx, unsigned int tag, unsigned int *last_tag);
bool blk_mq_has_free_tags(struct blk_mq_tags *tags);
bool __blk_mq_tag_busy(struct blk_mq_hw_ctx *hctx);
void __blk_mq_tag_idle(struct blk_mq_hw_ctx *hctx);
void blk_mq_tag_wakeup_all(struct blk_mq_tags *tags, bool include_reserve);
int blk_mq_tag_update_depth(struct blk_mq_tags *tags, unsigned int depth);
void blk_mq_tag_busy_iter(struct blk_mq_hw_ctx *hctx, busy_iter_fn *fn, void *priv);
ssize_t blk_mq_tag_sysfs_show(struct blk_mq_tags *tags, char *page);

// blk-mq-cpumap.cc
// The map of nr_ids CPUs (those of possible, of which online are up) onto nr_queues queues;
// first_sibling(cpu) names the first of a CPU's thread siblings, the CPU itself without any.
int blk_mq_fill_queue_map(unsigned int *map, unsigned int nr_queues, unsigned int nr_ids,
			  const unsigned long *possible, const unsigned long *online,
			  int (*first_sibling)(int cpu));
void blk_mq_init_cpu_notifier(struct blk_mq_cpu_notifier *notifier,
			      int (*fn)(void *, unsigned long, unsigned int), void *data);
void blk_mq_register_cpu_notifier(struct blk_mq_cpu_notifier *notifier);
void blk_mq_unregister_cpu_notifier(struct blk_mq_cpu_notifier *notifier);
void blk_mq_cpu_init(void);

// blk-mq-sysfs.cc
// A request list as the "pending" and "rq_list" files show it, bounded by the page.
ssize_t blk_mq_rq_list_text(const char *title, struct list_head *list, char *page);

// blk-mq.cc
void __blk_mq_complete_request(struct request *rq);
void blk_mq_map_swqueue(struct request_queue *q);
}

static inline bool blk_mq_tag_busy(struct blk_mq_hw_ctx *hctx)
{
	if (!(hctx->flags & BLK_MQ_F_TAG_SHARED))
		return false;
	return __blk_mq_tag_busy(hctx);
}
static inline void blk_mq_tag_idle(struct blk_mq_hw_ctx *hctx)
{
	if (!(hctx->flags & BLK_MQ_F_TAG_SHARED))
		return;
	__blk_mq_tag_idle(hctx);
}
static inline bool blk_mq_tag_is_reserved(struct blk_mq_tags *tags, unsigned int tag)
{
	return tag < tags->nr_reserved_tags;
}
