// Kernel threads, created by kthreadd on behalf of their creators, and kthread workers that serve
// a list of work items in order.
#pragma once
#include <norvo/types.h>
#include <norvo/err.h>
#include <norvo/list.h>
#include <norvo/spinlock.h>
#include <norvo/sched.h>
#include <norvo/completion.h>

extern "C" {
// The attribute has the compiler check the arguments from the fifth on against namefmt, the
// fourth. The new thread does not run threadfn until it is woken, which kthread_run does at once.
__printf(4, 5) struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data,
							int node, const char namefmt[], ...);
struct task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data,
					  unsigned int cpu, const char *namefmt);
void kthread_bind(struct task_struct *k, unsigned int cpu);
int kthread_stop(struct task_struct *k);
// Asked by the thread about itself. A thread that sleeps between checks sets its task state before
// asking, as ktest_sleep_until_stopped does, so that a stop arriving just before schedule() still
// wakes it.
bool kthread_should_stop(void);
bool kthread_should_park(void);
bool kthread_freezable_should_stop(bool *was_frozen);
void *kthread_data(struct task_struct *k);
void *probe_kthread_data(struct task_struct *k);
int kthread_park(struct task_struct *k);
void kthread_unpark(struct task_struct *k);
void kthread_parkme(void);
int tsk_fork_get_node(struct task_struct *tsk);

int kthreadd(void *unused);
extern struct task_struct *kthreadd_task;
}

// Leaves the thread unwoken, so kthread_bind can still place it before it first runs; kthread_run
// leaves no such gap. Test the result with IS_ERR, not against NULL.
#define kthread_create(threadfn, data, namefmt, ...) \
	kthread_create_on_node(threadfn, data, NUMA_NO_NODE, namefmt, ##__VA_ARGS__)

// Creates and wakes the thread; an error pointer when creation failed.
#define kthread_run(threadfn, data, namefmt, ...)                                        \
	({                                                                               \
		struct task_struct *__k = kthread_create(threadfn, data, namefmt, ##__VA_ARGS__); \
		if (!IS_ERR(__k))                                                        \
			wake_up_process(__k);                                            \
		__k;                                                                     \
	})

// ---- Kthread workers ----
struct kthread_work;
typedef void (*kthread_work_func_t)(struct kthread_work *work);

struct kthread_worker {
	spinlock_t lock;
	struct list_head work_list;
	struct task_struct *task;
	struct kthread_work *current_work;
};

// Embedded in the caller's own object, which func gets back with container_of; the object must
// outlive the item's time on the list.
struct kthread_work {
	struct list_head node;
	kthread_work_func_t func;
	struct kthread_worker *worker;
};

// Takes the worker itself, not a pointer, since the list head must point to its own address.
#define KTHREAD_WORKER_INIT(worker) \
	{ .lock = __SPIN_LOCK_UNLOCKED((worker).lock), .work_list = LIST_HEAD_INIT((worker).work_list), \
	  .task = NULL, .current_work = NULL }
#define KTHREAD_WORK_INIT(work, fn) \
	{ .node = LIST_HEAD_INIT((work).node), .func = (fn), .worker = NULL }
#define DEFINE_KTHREAD_WORKER(worker) struct kthread_worker worker = KTHREAD_WORKER_INIT(worker)
#define DEFINE_KTHREAD_WORK(work, fn) struct kthread_work work = KTHREAD_WORK_INIT(work, fn)

extern "C" {
void __init_kthread_worker(struct kthread_worker *worker, const char *name, void *key);
// Has the shape of a threadfn: pass it to kthread_run with the worker as data.
int kthread_worker_fn(void *worker_ptr);
bool queue_kthread_work(struct kthread_worker *worker, struct kthread_work *work);
void flush_kthread_work(struct kthread_work *work);
void flush_kthread_worker(struct kthread_worker *worker);
}

static inline void init_kthread_worker(struct kthread_worker *worker)
{
	__init_kthread_worker(worker, "(worker)", NULL);
}

static inline void init_kthread_work(struct kthread_work *work, kthread_work_func_t fn)
{
	// Makes the node point to itself, so it reads as empty. On a queued item this would leave its
	// neighbours linked to a node that no longer links back.
	INIT_LIST_HEAD(&work->node);
	work->func = fn;
	work->worker = NULL;
}
