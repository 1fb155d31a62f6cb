// The I/O scheduler framework: registered scheduler kinds, the instance on one single-queue
// request queue, and the operation slots the block core calls (queue lock held unless noted).
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/mutex.h>
#include <norvo/kobject.h>
#include <norvo/sysfs.h>
#include <norvo/blkdev.h>

// Defines the contract between the block core and pluggable I/O schedulers. A scheduler fills an
// elevator_type with its operation table and passes it to elv_register; an elevator_queue ties
// such a type to the scheduler's private data and a request hash. Most of the per-request elv_*
// calls mirror a slot of the table, so one step, such as merging, adding or completing a request,
// can be followed from the call to the slot of like name. The elv_rb_* helpers work on red-black
// trees whose root the caller or the scheduler supplies.
struct elevator_type;
struct module;

typedef int(elevator_merge_fn_t)(struct request_queue *, struct request **, struct bio *);
typedef void(elevator_merge_req_fn_t)(struct request_queue *, struct request *, struct request *);
typedef void(elevator_merged_fn_t)(struct request_queue *, struct request *, int);
typedef int(elevator_allow_merge_fn_t)(struct request_queue *, struct request *, struct bio *);
typedef void(elevator_bio_merged_fn_t)(struct request_queue *, struct request *, struct bio *);
typedef int(elevator_dispatch_fn_t)(struct request_queue *, int);
typedef void(elevator_add_req_fn_t)(struct request_queue *, struct request *);
typedef struct request *(elevator_request_list_fn_t)(struct request_queue *, struct request *);
typedef void(elevator_completed_req_fn_t)(struct request_queue *, struct request *);
typedef int(elevator_may_queue_fn_t)(struct request_queue *, int);
typedef void(elevator_init_icq_fn_t)(struct io_cq *);
typedef void(elevator_exit_icq_fn_t)(struct io_cq *);
typedef int(elevator_set_req_fn_t)(struct request_queue *, struct request *, struct bio *, gfp_t);
// Gets the request without its queue, so whatever the scheduler releases here must be reachable
// from the request itself. The void result leaves no way to report failure, unlike the set slot,
// which returns an int.
typedef void(elevator_put_req_fn_t)(struct request *);
typedef void(elevator_activate_req_fn_t)(struct request_queue *, struct request *);
typedef void(elevator_deactivate_req_fn_t)(struct request_queue *, struct request *);
typedef int(elevator_init_fn_t)(struct request_queue *, struct elevator_type *);
typedef void(elevator_exit_fn_t)(struct elevator_queue *);

struct elevator_ops {
	elevator_merge_fn_t *elevator_merge_fn;
	elevator_merged_fn_t *elevator_merged_fn;
	elevator_merge_req_fn_t *elevator_merge_req_fn;
	elevator_allow_merge_fn_t *elevator_allow_merge_fn;
	elevator_bio_merged_fn_t *elevator_bio_merged_fn;
	elevator_dispatch_fn_t *elevator_dispatch_fn;
	elevator_add_req_fn_t *elevator_add_req_fn;
	elevator_activate_req_fn_t *elevator_activate_req_fn;
	elevator_deactivate_req_fn_t *elevator_deactivate_req_fn;
	elevator_completed_req_fn_t *elevator_completed_req_fn;
	// The former and latter slots share one function type, so the compiler accepts an initializer
	// that swaps them. elv_rb_former_request and elv_rb_latter_request have this signature and can
	// fill the slots directly.
	elevator_request_list_fn_t *elevator_former_req_fn;
	elevator_request_list_fn_t *elevator_latter_req_fn;
	elevator_init_icq_fn_t *elevator_init_icq_fn;
	elevator_exit_icq_fn_t *elevator_exit_icq_fn;
	elevator_set_req_fn_t *elevator_set_req_fn;
	elevator_put_req_fn_t *elevator_put_req_fn;
	elevator_may_queue_fn_t *elevator_may_queue_fn;
	elevator_init_fn_t *elevator_init_fn;
	elevator_exit_fn_t *elevator_exit_fn;
};

#define ELV_NAME_MAX 16

struct elv_fs_entry {
	struct attribute attr;
	ssize_t (*show)(struct elevator_queue *, char *);
	ssize_t (*store)(struct elevator_queue *, const char *, size_t);
};

struct elevator_type {
	struct kmem_cache *icq_cache;
	struct elevator_ops ops;
	size_t icq_size;
	size_t icq_align;
	struct elv_fs_entry *elevator_attrs;
	char elevator_name[ELV_NAME_MAX];
	struct module *elevator_owner;
	// Five bytes longer than the name buffer: 15 name characters, a suffix of 5 and the NUL fill
	// all 21.
	char icq_cache_name[ELV_NAME_MAX + 5];
	struct list_head list;
};

#define ELV_HASH_BITS 6
#define ELV_HASH_SIZE (1 << ELV_HASH_BITS)

// The kobject is embedded, so this memory must stay valid until the last kobject reference is
// gone, even when the request queue no longer uses the scheduler.
struct elevator_queue {
	struct elevator_type *type;
	void *elevator_data;
	struct kobject kobj; // the queue's "iosched" directory
	struct mutex sysfs_lock;
	unsigned int registered : 1;
	struct hlist_head hash[ELV_HASH_SIZE];
};

// elevator_may_queue_fn answers.
enum {
	// Zero is a permission and 1 is the refusal, so the answer can't be tested as a boolean;
	// compare it with the constants.
	ELV_MQUEUE_MAY = 0,
	ELV_MQUEUE_NO = 1,
	ELV_MQUEUE_MUST = 2,
};

// Plain pointer arithmetic from the embedded node: test the node for NULL before converting it,
// because the result for NULL is not NULL.
#define rb_entry_rq(node) rb_entry((node), struct request, rb_node)
// The pointer must be a request's own link. On an empty list the head's next is the head itself,
// and converting that yields a bogus request.
#define rq_entry_fifo(ptr) list_entry((ptr), struct request, queuelist)
// The _init form leaves the link pointing at itself, so a later list_empty test on it holds and a
// second clear does no harm.
#define rq_fifo_clear(rq) list_del_init(&(rq)->queuelist)
// The end is exclusive: a request at sector 100 with 8 sectors gives 108, the first sector of a
// request that would directly follow it.
#define rq_end_sector(rq) (blk_rq_pos(rq) + blk_rq_sectors(rq))

extern "C" {
int elv_register(struct elevator_type *e);
void elv_unregister(struct elevator_type *e);
int elevator_setup(char *str);
void load_default_elevator_module(void);

int elevator_init(struct request_queue *q, const char *name);
struct elevator_queue *elevator_alloc(struct request_queue *q, struct elevator_type *e);
void elevator_exit(struct elevator_queue *e);
int elevator_change(struct request_queue *q, const char *name);
ssize_t elv_iosched_show(struct request_queue *q, char *page);
ssize_t elv_iosched_store(struct request_queue *q, const char *page, size_t count);
int elv_register_queue(struct request_queue *q);
void elv_unregister_queue(struct request_queue *q);

int elv_merge(struct request_queue *q, struct request **req, struct bio *bio);
void elv_merged_request(struct request_queue *q, struct request *rq, int type);
void elv_merge_requests(struct request_queue *q, struct request *rq, struct request *next);
void elv_bio_merged(struct request_queue *q, struct request *rq, struct bio *bio);
bool elv_rq_merge_ok(struct request *rq, struct bio *bio);
void __elv_add_request(struct request_queue *q, struct request *rq, int where);
void elv_add_request(struct request_queue *q, struct request *rq, int where);
void elv_requeue_request(struct request_queue *q, struct request *rq);
void elv_drain_elevator(struct request_queue *q);
void elv_dispatch_sort(struct request_queue *q, struct request *rq);
void elv_dispatch_add_tail(struct request_queue *q, struct request *rq);
struct request *elv_latter_request(struct request_queue *q, struct request *rq);
struct request *elv_former_request(struct request_queue *q, struct request *rq);
int elv_set_request(struct request_queue *q, struct request *rq, struct bio *bio, gfp_t gfp);
void elv_put_request(struct request_queue *q, struct request *rq);
int elv_may_queue(struct request_queue *q, int rw);
void elv_completed_request(struct request_queue *q, struct request *rq);
void elv_activate_rq(struct request_queue *q, struct request *rq);
void elv_deactivate_rq(struct request_queue *q, struct request *rq);

// A scheduler may keep several trees, but a request has the single rb_node that rb_entry_rq
// converts, so it can be in one such tree at a time and must be deleted from the root it was added
// to.
void elv_rb_add(struct rb_root *root, struct request *rq);
void elv_rb_del(struct rb_root *root, struct request *rq);
struct request *elv_rb_find(struct rb_root *root, sector_t sector);
struct request *elv_rb_former_request(struct request_queue *q, struct request *rq);
struct request *elv_rb_latter_request(struct request_queue *q, struct request *rq);
}
