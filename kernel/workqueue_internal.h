// The worker, shared by the work-queue core and the code that asks what a worker is doing.
#pragma once
#include <norvo/workqueue.h>
#include <norvo/sched.h>
#include <norvo/kthread.h>

struct worker_pool;
struct pool_workqueue;

struct worker {
	// On the pool's idle list while idle, in its busy hash while busy.
	union {
		struct list_head entry;
		struct hlist_node hentry;
	};
	struct work_struct *current_work;
	work_func_t current_func;
	struct pool_workqueue *current_pwq;
	bool desc_valid;
	struct list_head scheduled;
	struct task_struct *task;
	struct worker_pool *pool;
	struct list_head node;
	unsigned long last_active;
	unsigned int flags;
	int id;
	char desc[WORKER_DESC_LEN];
	struct workqueue_struct *rescue_wq;
};

// The worker the current task is, if it is one.
static inline struct worker *current_wq_worker(void)
{
	if (current->flags & PF_WQ_WORKER)
		return (struct worker *)kthread_data(current);
	return NULL;
}

extern "C" {
// Test hook: while non-zero, creating a worker fails (as under memory exhaustion).
extern int wq_worker_create_fail;
// Test view: the number of workers and of idle workers of CPU @cpu's normal or high-priority pool.
int wq_cpu_pool_nr_workers(int cpu, bool highpri, int *nr_idle);
// The function the worker running in @task executes, or null.
work_func_t wq_worker_current_func(struct task_struct *task);
}
