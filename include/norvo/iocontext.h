// A task's block I/O context: its I/O priority and one scheduler record (io_cq) per request
// queue whose scheduler keeps per-process state. Shared by threads cloned with CLONE_IO.
//
// ioc->lock protects icq_list and icq_tree; it nests inside a queue's queue_lock, so code that
// starts from a context only try-locks queue locks.
#pragma once
#include <norvo/types.h>
#include <norvo/atomic.h>
#include <norvo/atomic-long.h>
#include <norvo/spinlock.h>
#include <norvo/list.h>
#include <norvo/radix-tree.h>
#include <norvo/workqueue.h>
#include <norvo/gfp.h>

struct request_queue;
struct task_struct;
struct kmem_cache;

enum {
	ICQ_EXITED = 1 << 2,
};

struct io_cq {
	struct request_queue *q;
	struct io_context *ioc;
	union {
		struct list_head q_node; // (queue_lock)
		struct kmem_cache *__rcu_icq_cache;
	};
	union {
		struct hlist_node ioc_node; // (ioc->lock)
		struct callback_head __rcu_head;
	};
	unsigned int flags;
};

struct io_context {
	atomic_long_t refcount;
	atomic_t active_ref;
	atomic_t nr_tasks;
	spinlock_t lock; // irq-safe
	unsigned short ioprio;
	int nr_batch_requests; // request-allocation batching
	unsigned long last_waited;
	struct radix_tree_root icq_tree;
	struct io_cq *icq_hint;
	struct hlist_head icq_list;
	struct work_struct release_work;
};

extern "C" {
void get_io_context(struct io_context *ioc);
void put_io_context(struct io_context *ioc);
void put_io_context_active(struct io_context *ioc);
void exit_io_context(struct task_struct *task);
int create_task_io_context(struct task_struct *task, gfp_t gfp, int node);
struct io_context *get_task_io_context(struct task_struct *task, gfp_t gfp, int node);
struct io_cq *ioc_lookup_icq(struct io_context *ioc, struct request_queue *q);
struct io_cq *ioc_create_icq(struct io_context *ioc, struct request_queue *q, gfp_t gfp);
void ioc_clear_queue(struct request_queue *q);
// Fork: a CLONE_IO child shares the parent's context; otherwise a parent with a set priority
// passes it on in a context of the child's own.
int copy_io(unsigned long clone_flags, struct task_struct *tsk);
}

static inline void ioc_task_link(struct io_context *ioc)
{
	atomic_long_inc(&ioc->refcount);
	atomic_inc(&ioc->active_ref);
	atomic_inc(&ioc->nr_tasks);
}
