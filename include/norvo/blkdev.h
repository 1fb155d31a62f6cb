// Request queues, requests and their pools, queue limits, plugging, dispatch and completion: the
// request path of the block layer between submit_bio and a driver.
//
// A queue's queue_lock (taken with interrupts off) protects its flags, request lists, dispatch
// list, scheduler and flush machine; it nests outside an io_context's lock. sysfs_lock orders
// teardown against scheduler switches and attribute writes.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/rbtree.h>
#include <norvo/spinlock.h>
#include <norvo/mutex.h>
#include <norvo/wait.h>
#include <norvo/timer_types.h>
#include <norvo/workqueue.h>
#include <norvo/kobject.h>
#include <norvo/mempool.h>
#include <norvo/smp.h>
#include <norvo/backing-dev.h>
#include <norvo/bio.h>
#include <norvo/fs.h>
#include <norvo/sched.h>
#include <norvo/bsg.h>
#include <norvo/percpu-refcount.h>

struct request;
struct request_queue;
struct elevator_queue;
struct blk_flush_queue;
struct blk_mq_ops;
struct blk_mq_ctx;
struct blk_mq_hw_ctx;
struct blk_mq_tag_set;
struct blk_queue_tag;
struct io_cq;
struct blkcg_gq;
struct gendisk;
struct hd_struct;
struct scatterlist;
struct throtl_data;
struct blk_trace;
struct bsg_job;
struct device;
struct page;

#define BLK_RW_ASYNC 0
#define BLK_RW_SYNC 1

#define BLKDEV_MAX_RQ 128 // default nr_requests
#define BLKDEV_MIN_RQ 4
#define BLK_BATCH_REQ 32
#define BLK_MAX_REQUEST_COUNT 16 // requests of one queue a plug holds before it is flushed
#define BLK_MAX_CDB 16
#define BLK_DEFAULT_SG_TIMEOUT (60 * HZ)

enum rq_cmd_type_bits {
	REQ_TYPE_FS = 1,
	REQ_TYPE_BLOCK_PC,
	REQ_TYPE_SENSE,
	REQ_TYPE_PM_SUSPEND,
	REQ_TYPE_PM_RESUME,
	REQ_TYPE_PM_SHUTDOWN,
	REQ_TYPE_SPECIAL,
	REQ_TYPE_ATA_TASKFILE,
	REQ_TYPE_ATA_PC,
};

// request.atomic_flags bits.
enum {
	REQ_ATOM_COMPLETE = 0,
	REQ_ATOM_STARTED = 1,
};

// A pool of requests with its limits: the queue's own, or one per control group.
struct request_list {
	struct request_queue *q;
	struct blkcg_gq *blkg; // null for the root list
	int count[2]; // (queue_lock) allocated per direction class
	int starved[2];
	mempool_t *rq_pool;
	wait_queue_head_t wait[2];
	unsigned int flags; // bit per class: that class is full
};

typedef void(rq_end_io_fn)(struct request *rq, int error);

struct request {
	struct list_head queuelist; // dispatch list, scheduler list or plug
	union {
		struct call_single_data csd;
		unsigned long fifo_time; // scheduler deadline, jiffies
	};
	struct request_queue *q;
	struct blk_mq_ctx *mq_ctx;
	u64 cmd_flags; // rq_flag_bits
	enum rq_cmd_type_bits cmd_type;
	unsigned long atomic_flags;
	int cpu; // completion CPU, -1 for none
	unsigned int __data_len; // bytes left
	sector_t __sector; // current sector, all ones when unset
	struct bio *bio;
	struct bio *biotail;
	union {
		struct hlist_node hash; // scheduler merge hash, while __REQ_HASHED
		struct list_head ipi_list; // per-CPU completion list
	};
	union {
		struct rb_node rb_node; // scheduler sector tree
		void *completion_data;
	};
	union {
		struct {
			struct io_cq *icq;
			void *priv[2];
		} elv;
		struct {
			unsigned int seq;
			struct list_head list;
			rq_end_io_fn *saved_end_io;
		} flush;
	};
	struct gendisk *rq_disk;
	struct hd_struct *part;
	unsigned long start_time;
	struct request_list *rl;
	u64 start_time_ns;
	u64 io_start_time_ns;
	unsigned short nr_phys_segments;
	unsigned short nr_integrity_segments;
	unsigned short ioprio;
	void *special;
	int tag;
	int errors;
	unsigned char __cmd[BLK_MAX_CDB];
	unsigned char *cmd;
	unsigned short cmd_len;
	unsigned int extra_len;
	unsigned int sense_len;
	unsigned int resid_len;
	void *sense;
	unsigned long deadline;
	struct list_head timeout_list;
	unsigned int timeout;
	int retries;
	rq_end_io_fn *end_io;
	void *end_io_data;
	struct request *next_rq;
};

#define rq_data_dir(rq) ((int)((rq)->cmd_flags & 1))
static inline bool rq_is_sync(const struct request *rq)
{
	return rq_data_dir(rq) == READ || (rq->cmd_flags & REQ_SYNC);
}
static inline int rq_sync_class(const struct request *rq)
{
	return rq_is_sync(rq) ? BLK_RW_SYNC : BLK_RW_ASYNC;
}
static inline sector_t blk_rq_pos(const struct request *rq) { return rq->__sector; }
static inline unsigned int blk_rq_bytes(const struct request *rq) { return rq->__data_len; }
static inline unsigned int blk_rq_sectors(const struct request *rq) { return rq->__data_len >> 9; }
extern "C" unsigned int blk_rq_cur_bytes(const struct request *rq);
static inline unsigned int blk_rq_cur_sectors(const struct request *rq)
{
	return blk_rq_cur_bytes(rq) >> 9;
}
#define blk_rq_is_fs(rq) ((rq)->cmd_type == REQ_TYPE_FS)
#define blk_rq_started(rq) ((rq)->cmd_flags & REQ_STARTED)
#define blk_rq_accounted(rq) (((rq)->cmd_flags & REQ_STARTED) && (rq)->cmd_type == REQ_TYPE_FS)
#define rq_mergeable(rq) ((rq)->cmd_type == REQ_TYPE_FS && !((rq)->cmd_flags & REQ_NOMERGE_FLAGS))
#define blk_bidi_rq(rq) ((rq)->next_rq != nullptr)

#define __rq_for_each_bio(_bio, rq) \
	if ((rq->bio))              \
		for (_bio = (rq)->bio; _bio; _bio = _bio->bi_next)

struct req_iterator {
	struct bvec_iter iter;
	struct bio *bio;
};
#define rq_for_each_segment(bvl, _rq, _iter)          \
	__rq_for_each_bio(_iter.bio, _rq)             \
		bio_for_each_segment(bvl, _iter.bio, _iter.iter)

// ---- queue limits ---------------------------------------------------------------------------

struct queue_limits {
	unsigned long bounce_pfn;
	unsigned long seg_boundary_mask;
	unsigned int max_hw_sectors;
	unsigned int chunk_sectors;
	unsigned int max_sectors;
	unsigned int max_segment_size;
	unsigned int physical_block_size;
	unsigned int alignment_offset;
	unsigned int io_min;
	unsigned int io_opt;
	unsigned int max_discard_sectors;
	unsigned int max_write_same_sectors;
	unsigned int discard_granularity;
	unsigned int discard_alignment;
	unsigned short logical_block_size;
	unsigned short max_segments;
	unsigned short max_integrity_segments;
	unsigned char misaligned;
	unsigned char discard_misaligned;
	unsigned char cluster;
	unsigned char discard_zeroes_data;
	unsigned char raid_partial_stripes_expensive;
};

#define BLK_DEF_MAX_SECTORS 255 // sectors
#define BLK_MAX_SEGMENTS 128
#define BLK_MAX_SEGMENT_SIZE 65536
#define BLK_SEG_BOUNDARY_MASK 0xFFFFFFFFUL
#define BLK_SAFE_MAX_SECTORS 255

// ---- the queue --------------------------------------------------------------------------------

typedef void(request_fn_proc)(struct request_queue *q);
typedef void(make_request_fn_t)(struct request_queue *q, struct bio *bio);
typedef int(prep_rq_fn_t)(struct request_queue *q, struct request *rq);
typedef void(unprep_rq_fn_t)(struct request_queue *q, struct request *rq);
typedef void(softirq_done_fn_t)(struct request *rq);
typedef int(dma_drain_needed_fn_t)(struct request *rq);
typedef int(lld_busy_fn_t)(struct request_queue *q);

// What a merge_bvec_fn is asked about: the bio a segment would join.
struct bvec_merge_data {
	struct block_device *bi_bdev;
	sector_t bi_sector;
	unsigned int bi_size;
	unsigned long bi_rw;
};
typedef int(merge_bvec_fn_t)(struct request_queue *q, struct bvec_merge_data *bvm,
			   struct bio_vec *bv);

enum blk_eh_timer_return {
	BLK_EH_NOT_HANDLED,
	BLK_EH_HANDLED,
	BLK_EH_RESET_TIMER,
};
typedef enum blk_eh_timer_return(rq_timed_out_fn_t)(struct request *rq);

// prep_rq_fn answers.
enum {
	BLKPREP_OK,
	BLKPREP_KILL,
	BLKPREP_DEFER,
};

struct request_queue {
	struct list_head queue_head; // (queue_lock) the dispatch list
	struct request *last_merge;
	struct elevator_queue *elevator;
	int nr_rqs[2];
	int nr_rqs_elvpriv;
	struct request_list root_rl;

	request_fn_proc *request_fn;
	make_request_fn_t *make_request_fn;
	prep_rq_fn_t *prep_rq_fn;
	unprep_rq_fn_t *unprep_rq_fn;
	merge_bvec_fn_t *merge_bvec_fn;
	softirq_done_fn_t *softirq_done_fn;
	rq_timed_out_fn_t *rq_timed_out_fn;
	dma_drain_needed_fn_t *dma_drain_needed;
	lld_busy_fn_t *lld_busy_fn;

	struct blk_mq_ops *mq_ops;
	unsigned int *mq_map;
	struct blk_mq_ctx __percpu *queue_ctx;
	unsigned int nr_queues;
	struct blk_mq_hw_ctx **queue_hw_ctx;
	unsigned int nr_hw_queues;

	sector_t end_sector;
	struct request *boundary_rq;

	struct delayed_work delay_work;
	struct backing_dev_info backing_dev_info;
	void *queuedata;
	unsigned long queue_flags;
	int id;
	gfp_t bounce_gfp;

	spinlock_t __queue_lock;
	spinlock_t *queue_lock;

	struct kobject kobj;
	struct kobject mq_kobj;

	struct device *dev;
	int rpm_status; // RPM_ACTIVE ... of the device runtime PM
	unsigned int nr_pending;

	unsigned long nr_requests;
	unsigned int nr_congestion_on;
	unsigned int nr_congestion_off;
	unsigned int nr_batching;

	unsigned int dma_drain_size;
	void *dma_drain_buffer;
	unsigned int dma_pad_mask;
	unsigned int dma_alignment;

	struct blk_queue_tag *queue_tags;
	struct list_head tag_busy_list;

	unsigned int nr_sorted;
	unsigned int in_flight[2];
	unsigned int request_fn_active;

	unsigned int rq_timeout;
	struct timer_list timeout;
	struct list_head timeout_list;

	struct list_head icq_list;
	unsigned long blkcg_pols[1];
	struct blkcg_gq *root_blkg;
	struct list_head blkg_list;

	struct queue_limits limits;
	unsigned int sg_timeout;
	unsigned int sg_reserved_size;
	int node;
	struct blk_trace *blk_trace;

	unsigned int flush_flags;
	unsigned int flush_not_queueable : 1;
	struct blk_flush_queue *fq;

	struct list_head requeue_list;
	spinlock_t requeue_lock;
	struct work_struct requeue_work;

	struct mutex sysfs_lock;

	int bypass_depth;
	int mq_freeze_depth;

	int (*bsg_job_fn)(struct bsg_job *job);
	int bsg_job_size;
	struct bsg_class_device bsg_dev;
	struct throtl_data *td;
	struct callback_head callback_head;

	wait_queue_head_t mq_freeze_wq;
	struct percpu_ref mq_usage_counter; // users of a multi-queue queue; freezing kills it
	struct list_head all_q_node;
	struct blk_mq_tag_set *tag_set;
	struct list_head tag_set_list;
};

// queue_flags bits.
enum {
	QF_QUEUED = 1,
	QF_STOPPED = 2,
	QF_DYING = 5,
	QF_BYPASS = 6,
	QF_BIDI = 7, // takes bidirectional passthrough commands
	QF_NOMERGES = 8,
	QF_SAME_COMP = 9,
	QF_STACKABLE = 11,
	QF_NONROT = 12,
	QF_IO_STAT = 13,
	QF_DISCARD = 14,
	QF_NOXMERGES = 15,
	QF_ADD_RANDOM = 16,
	QF_SECDISCARD = 17,
	QF_SAME_FORCE = 18,
	QF_DEAD = 19,
	QF_INIT_DONE = 20,
	QF_NO_SG_MERGE = 21,
	QF_SG_GAPS = 22,
};
#define QUEUE_FLAG_DEFAULT_RQ 0x12a00UL // SAME_COMP | STACKABLE | IO_STAT | ADD_RANDOM

static inline bool blk_queue_flag(const struct request_queue *q, unsigned int bit)
{
	return (READ_ONCE(q->queue_flags) >> bit) & 1;
}
// Queue lock held, or the queue not yet visible.
static inline void queue_flag_set(unsigned int bit, struct request_queue *q)
{
	q->queue_flags |= 1UL << bit;
}
static inline void queue_flag_clear(unsigned int bit, struct request_queue *q)
{
	q->queue_flags &= ~(1UL << bit);
}
#define blk_queue_dying(q) blk_queue_flag((q), QF_DYING)
#define blk_queue_dead(q) blk_queue_flag((q), QF_DEAD)
#define blk_queue_stopped(q) blk_queue_flag((q), QF_STOPPED)
#define blk_queue_bypass(q) blk_queue_flag((q), QF_BYPASS)
#define blk_queue_nomerges(q) blk_queue_flag((q), QF_NOMERGES)
#define blk_queue_noxmerges(q) blk_queue_flag((q), QF_NOXMERGES)
#define blk_queue_discard(q) blk_queue_flag((q), QF_DISCARD)
#define blk_queue_secdiscard(q) blk_queue_flag((q), QF_SECDISCARD)
#define blk_queue_io_stat(q) blk_queue_flag((q), QF_IO_STAT)
#define blk_queue_nonrot(q) blk_queue_flag((q), QF_NONROT)
#define blk_queue_init_done(q) blk_queue_flag((q), QF_INIT_DONE)

static inline unsigned short queue_logical_block_size(const struct request_queue *q)
{
	return q && q->limits.logical_block_size ? q->limits.logical_block_size : 512;
}
static inline unsigned int queue_max_sectors(const struct request_queue *q)
{
	return q->limits.max_sectors;
}
static inline unsigned int queue_max_hw_sectors(const struct request_queue *q)
{
	return q->limits.max_hw_sectors;
}
static inline unsigned short queue_max_segments(const struct request_queue *q)
{
	return q->limits.max_segments;
}
static inline unsigned int queue_max_segment_size(const struct request_queue *q)
{
	return q->limits.max_segment_size;
}
static inline unsigned long queue_segment_boundary(const struct request_queue *q)
{
	return q->limits.seg_boundary_mask;
}
static inline unsigned long queue_bounce_pfn(const struct request_queue *q)
{
	return q->limits.bounce_pfn;
}
static inline struct request_queue *bdev_get_queue(struct block_device *bdev)
{
	return bdev->bd_queue;
}

// ---- plugging ---------------------------------------------------------------------------------

// A task's batch of new requests, on its stack between blk_start_plug and blk_finish_plug.
struct blk_plug {
	struct list_head list; // requests of request-based queues
	struct list_head mq_list; // requests of multi-queue queues
	struct list_head cb_list; // unplug callbacks
};

struct blk_plug_cb;
typedef void (*blk_plug_cb_fn)(struct blk_plug_cb *cb, bool from_schedule);
// Embedded at the start of a driver's own record; the callback owns the record once called.
struct blk_plug_cb {
	struct list_head list;
	blk_plug_cb_fn callback;
	void *data;
};

// The scheduler's side of plugging: a task that sleeps or waits for I/O flushes its plug.
static inline void blk_flush_plug(struct task_struct *tsk);
static inline void blk_schedule_flush_plug(struct task_struct *tsk);

// ---- flush machine ----------------------------------------------------------------------------

enum {
	REQ_FSEQ_PREFLUSH = 1,
	REQ_FSEQ_DATA = 2,
	REQ_FSEQ_POSTFLUSH = 4,
	REQ_FSEQ_DONE = 8,
	REQ_FSEQ_ACTIONS = 7,
	FLUSH_PENDING_TIMEOUT = 1250, // jiffies
};

struct blk_flush_queue {
	unsigned int flush_queue_delayed : 1;
	unsigned int flush_pending_idx : 1;
	unsigned int flush_running_idx : 1;
	unsigned long flush_pending_since;
	struct list_head flush_queue[2];
	struct list_head flush_data_in_flight;
	struct request *flush_rq;
	spinlock_t mq_flush_lock;
};

// Insertion points of __elv_add_request.
enum {
	ELEVATOR_INSERT_FRONT = 1,
	ELEVATOR_INSERT_BACK = 2,
	ELEVATOR_INSERT_SORT = 3,
	ELEVATOR_INSERT_REQUEUE = 4,
	ELEVATOR_INSERT_FLUSH = 5,
	ELEVATOR_INSERT_SORT_MERGE = 6,
};

extern "C" {
extern struct workqueue_struct *kblockd_workqueue;
extern unsigned long blk_max_low_pfn;
extern unsigned long blk_max_pfn;

// Start-up of the request path; the disks' start-up calls it.
int blk_dev_init(void);

// Queues.
struct request_queue *blk_alloc_queue(gfp_t gfp);
struct request_queue *blk_alloc_queue_node(gfp_t gfp, int node);
struct request_queue *blk_init_queue(request_fn_proc *rfn, spinlock_t *lock);
struct request_queue *blk_init_queue_node(request_fn_proc *rfn, spinlock_t *lock, int node);
struct request_queue *blk_init_allocated_queue(struct request_queue *q, request_fn_proc *rfn,
					       spinlock_t *lock);
bool blk_get_queue(struct request_queue *q);
void blk_put_queue(struct request_queue *q);
void blk_cleanup_queue(struct request_queue *q);
void blk_queue_bypass_start(struct request_queue *q);
void blk_queue_bypass_end(struct request_queue *q);
void blk_set_queue_dying(struct request_queue *q);
void __blk_drain_queue(struct request_queue *q, bool drain_all);
void blk_run_queue(struct request_queue *q);
void __blk_run_queue(struct request_queue *q);
void __blk_run_queue_uncond(struct request_queue *q);
void blk_run_queue_async(struct request_queue *q);
void blk_delay_queue(struct request_queue *q, unsigned long msecs);
void blk_stop_queue(struct request_queue *q);
void blk_start_queue(struct request_queue *q);
void blk_sync_queue(struct request_queue *q);
bool kblockd_schedule_work(struct work_struct *work);
bool kblockd_schedule_delayed_work(struct delayed_work *dwork, unsigned long delay);
bool kblockd_schedule_delayed_work_on(int cpu, struct delayed_work *dwork, unsigned long delay);
struct backing_dev_info *blk_get_backing_dev_info(struct block_device *bdev);
int blk_lld_busy(struct request_queue *q);
void blk_pm_runtime_init(struct request_queue *q, struct device *dev);
int blk_pre_runtime_suspend(struct request_queue *q);
void blk_post_runtime_suspend(struct request_queue *q, int err);
void blk_pre_runtime_resume(struct request_queue *q);
void blk_post_runtime_resume(struct request_queue *q, int err);
// The queue's sysfs object type; its release (the queue sysfs code's) ends with
// blk_queue_release_fields (block/blk.h).
extern struct kobj_type blk_queue_ktype;

// Requests.
int blk_init_rl(struct request_list *rl, struct request_queue *q, gfp_t gfp);
void blk_exit_rl(struct request_list *rl);
void blk_rq_init(struct request_queue *q, struct request *rq);
struct request *blk_get_request(struct request_queue *q, int rw, gfp_t gfp);
void blk_put_request(struct request *rq);
void __blk_put_request(struct request_queue *q, struct request *rq);
int blk_update_nr_requests(struct request_queue *q, unsigned int nr);
void blk_queue_congestion_threshold(struct request_queue *q);

// Submission and plugging.
void blk_queue_bio(struct request_queue *q, struct bio *bio);
void init_request_from_bio(struct request *req, struct bio *bio);
void blk_rq_bio_prep(struct request_queue *q, struct request *rq, struct bio *bio);
bool bio_attempt_front_merge(struct request_queue *q, struct request *req, struct bio *bio);
bool bio_attempt_back_merge(struct request_queue *q, struct request *req, struct bio *bio);
bool blk_attempt_plug_merge(struct request_queue *q, struct bio *bio,
			    unsigned int *request_count);
void blk_start_plug(struct blk_plug *plug);
void blk_finish_plug(struct blk_plug *plug);
void blk_flush_plug_list(struct blk_plug *plug, bool from_schedule);
// The multi-queue part of a plug (the multi-queue request path owns it).
void blk_mq_flush_plug_list(struct blk_plug *plug, bool from_schedule);
bool generic_make_request_checks(struct bio *bio);
struct blk_plug_cb *blk_check_plugged(blk_plug_cb_fn unplug, void *data, int size);

// Dispatch and completion.
struct request *blk_peek_request(struct request_queue *q);
void blk_start_request(struct request *req);
struct request *blk_fetch_request(struct request_queue *q);
void blk_dequeue_request(struct request *rq);
void blk_requeue_request(struct request_queue *q, struct request *rq);
void blk_unprep_request(struct request *req);
void blk_add_request_payload(struct request *rq, struct page *page, unsigned int len);
bool blk_update_request(struct request *req, int error, unsigned int nr_bytes);
void blk_finish_request(struct request *req, int error);
bool blk_end_bidi_request(struct request *rq, int error, unsigned int nr_bytes,
			  unsigned int bidi_bytes);
bool __blk_end_bidi_request(struct request *rq, int error, unsigned int nr_bytes,
			    unsigned int bidi_bytes);
bool blk_end_request(struct request *rq, int error, unsigned int nr_bytes);
void blk_end_request_all(struct request *rq, int error);
bool blk_end_request_cur(struct request *rq, int error);
bool blk_end_request_err(struct request *rq, int error);
bool __blk_end_request(struct request *rq, int error, unsigned int nr_bytes);
void __blk_end_request_all(struct request *rq, int error);
bool __blk_end_request_cur(struct request *rq, int error);
bool __blk_end_request_err(struct request *rq, int error);
unsigned int blk_rq_err_bytes(const struct request *rq);
void blk_account_io_start(struct request *req, bool new_io);
void blk_account_io_completion(struct request *req, unsigned int bytes);
void blk_account_io_done(struct request *req);
void part_round_stats(int cpu, struct hd_struct *part);
int blk_rq_check_limits(struct request_queue *q, struct request *rq);
int blk_insert_cloned_request(struct request_queue *q, struct request *rq);
int blk_rq_prep_clone(struct request *rq, struct request *rq_src, struct bio_set *bs, gfp_t gfp,
		      int (*bio_ctr)(struct bio *, struct bio *, void *), void *data);
void blk_rq_unprep_clone(struct request *rq);
void blk_dump_rq_flags(struct request *rq, const char *msg);

// Completion softirq and timeouts.
void blk_complete_request(struct request *req);
void __blk_complete_request(struct request *req);
void blk_add_timer(struct request *req);
void blk_delete_timer(struct request *req);
unsigned long blk_rq_timeout(unsigned long timeout);
void blk_abort_request(struct request *req);
void blk_rq_timed_out_timer(unsigned long data);

// Limits and set-up.
void blk_queue_make_request(struct request_queue *q, make_request_fn_t *mfn);
void blk_set_default_limits(struct queue_limits *lim);
void blk_set_stacking_limits(struct queue_limits *lim);
void blk_queue_prep_rq(struct request_queue *q, prep_rq_fn_t *pfn);
void blk_queue_unprep_rq(struct request_queue *q, unprep_rq_fn_t *ufn);
void blk_queue_merge_bvec(struct request_queue *q, merge_bvec_fn_t *mbfn);
void blk_queue_softirq_done(struct request_queue *q, softirq_done_fn_t *fn);
void blk_queue_rq_timed_out(struct request_queue *q, rq_timed_out_fn_t *fn);
void blk_queue_lld_busy(struct request_queue *q, lld_busy_fn_t *fn);
void blk_queue_rq_timeout(struct request_queue *q, unsigned int timeout);
void blk_queue_max_discard_sectors(struct request_queue *q, unsigned int n);
void blk_queue_max_write_same_sectors(struct request_queue *q, unsigned int n);
void blk_limits_io_opt(struct queue_limits *lim, unsigned int opt);
void blk_queue_io_opt(struct request_queue *q, unsigned int opt);
void blk_queue_dma_pad(struct request_queue *q, unsigned int mask);
void blk_queue_dma_alignment(struct request_queue *q, int mask);
void blk_limits_max_hw_sectors(struct queue_limits *lim, unsigned int n);
void blk_queue_max_hw_sectors(struct request_queue *q, unsigned int n);
void blk_queue_chunk_sectors(struct request_queue *q, unsigned int n);
void blk_queue_max_segments(struct request_queue *q, unsigned short n);
void blk_queue_max_segment_size(struct request_queue *q, unsigned int n);
void blk_queue_segment_boundary(struct request_queue *q, unsigned long mask);
void blk_queue_logical_block_size(struct request_queue *q, unsigned short size);
void blk_queue_physical_block_size(struct request_queue *q, unsigned int size);
void blk_queue_alignment_offset(struct request_queue *q, unsigned int offset);
void blk_limits_io_min(struct queue_limits *lim, unsigned int min);
void blk_queue_io_min(struct request_queue *q, unsigned int min);
void blk_queue_update_dma_pad(struct request_queue *q, unsigned int mask);
void blk_queue_update_dma_alignment(struct request_queue *q, int mask);
int blk_queue_dma_drain(struct request_queue *q, dma_drain_needed_fn_t *fn, void *buf,
			unsigned int size);
void blk_queue_flush(struct request_queue *q, unsigned int flush);
void blk_queue_flush_queueable(struct request_queue *q, bool queueable);
void blk_queue_bounce_limit(struct request_queue *q, u64 max_addr);
int blk_stack_limits(struct queue_limits *t, struct queue_limits *b, sector_t start);
int bdev_stack_limits(struct queue_limits *t, struct block_device *bdev, sector_t start);
void blk_queue_stack_limits(struct request_queue *t, struct request_queue *b);
void disk_stack_limits(struct gendisk *disk, struct block_device *bdev, sector_t offset);

// Segments and merging.
void blk_recount_segments(struct request_queue *q, struct bio *bio);
void blk_recalc_rq_segments(struct request *rq);
int ll_back_merge_fn(struct request_queue *q, struct request *req, struct bio *bio);
int ll_front_merge_fn(struct request_queue *q, struct request *req, struct bio *bio);
bool blk_rq_merge_ok(struct request *rq, struct bio *bio);
int blk_try_merge(struct request *rq, struct bio *bio);
int attempt_back_merge(struct request_queue *q, struct request *rq);
int attempt_front_merge(struct request_queue *q, struct request *rq);
int blk_attempt_req_merge(struct request_queue *q, struct request *rq, struct request *next);
void blk_rq_set_mixed_merge(struct request *rq);
int blk_rq_map_sg(struct request_queue *q, struct request *rq, struct scatterlist *sglist);

// Flush and FUA.
void blk_insert_flush(struct request *rq);
int blkdev_issue_flush(struct block_device *bdev, gfp_t gfp_mask, sector_t *error_sector);
#define BLKDEV_DISCARD_SECURE 0x01 // a secure discard
int blkdev_issue_discard(struct block_device *bdev, sector_t sector, sector_t nr_sects,
			 gfp_t gfp_mask, unsigned long flags);
int blkdev_issue_write_same(struct block_device *bdev, sector_t sector, sector_t nr_sects,
			    gfp_t gfp_mask, struct page *page);
int blkdev_issue_zeroout(struct block_device *bdev, sector_t sector, sector_t nr_sects,
			 gfp_t gfp_mask, bool discard);
int blkdev_ioctl(struct block_device *bdev, fmode_t mode, unsigned cmd, unsigned long arg);
int __blkdev_driver_ioctl(struct block_device *bdev, fmode_t mode, unsigned int cmd,
			  unsigned long arg);
struct blk_flush_queue *blk_alloc_flush_queue(struct request_queue *q, int node, int cmd_size);
void blk_free_flush_queue(struct blk_flush_queue *fq);
}

static inline bool blk_needs_flush_plug(struct task_struct *tsk)
{
	struct blk_plug *plug = tsk->plug;

	return plug && (!list_empty(&plug->list) || !list_empty(&plug->mq_list) ||
			!list_empty(&plug->cb_list));
}
static inline void blk_flush_plug(struct task_struct *tsk)
{
	if (blk_needs_flush_plug(tsk))
		blk_flush_plug_list(tsk->plug, false);
}
static inline void blk_schedule_flush_plug(struct task_struct *tsk)
{
	if (blk_needs_flush_plug(tsk))
		blk_flush_plug_list(tsk->plug, true);
}

#define list_entry_rq(ptr) list_entry((ptr), struct request, queuelist)
#define BDEVNAME_SIZE 32

// blk_try_merge answers (also the elevator's merge types).
enum {
	ELEVATOR_NO_MERGE = 0,
	ELEVATOR_FRONT_MERGE = 1,
	ELEVATOR_BACK_MERGE = 2,
};

// ---- tags of single-queue drivers with several commands outstanding ----
struct blk_queue_tag {
	struct request **tag_index; // real_max_depth entries
	unsigned long *tag_map; // busy bits; a set bit also guards its tag_index slot
	int busy; // not maintained
	int max_depth; // usable now (may be below real_max_depth)
	int real_max_depth; // size of the arrays
	atomic_t refcnt; // queues sharing the map
	int alloc_policy;
	int next_tag; // where the round-robin search starts
};

// Tag allocation policies (of these maps and of the multi-queue ones).
enum {
	BLK_TAG_ALLOC_FIFO = 0, // lowest free tag first
	BLK_TAG_ALLOC_RR = 1, // round robin after the last tag handed out
};

static inline bool blk_queue_tagged(const struct request_queue *q)
{
	return blk_queue_flag(q, QF_QUEUED);
}

static inline bool blk_rq_tagged(const struct request *rq)
{
	return rq->cmd_flags & REQ_QUEUED;
}

extern "C" {
struct blk_queue_tag *blk_init_tags(int depth, int alloc_policy);
int blk_queue_init_tags(struct request_queue *q, int depth, struct blk_queue_tag *tags,
			int alloc_policy);
int blk_queue_resize_tags(struct request_queue *q, int new_depth);
int blk_queue_start_tag(struct request_queue *q, struct request *rq);
void blk_queue_end_tag(struct request_queue *q, struct request *rq);
struct request *blk_queue_find_tag(struct request_queue *q, int tag);
void blk_queue_invalidate_tags(struct request_queue *q);
void blk_queue_free_tags(struct request_queue *q);
void __blk_queue_free_tags(struct request_queue *q);
void blk_free_tags(struct blk_queue_tag *bqt);
}
