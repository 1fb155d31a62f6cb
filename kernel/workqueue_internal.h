// The work-queue core's own types, shared by its files (workqueue.cc, workqueue_pools.cc,
// workqueue_sysfs.cc), and the worker, also seen by the code that asks what a worker is doing.
#pragma once
#include <norvo/workqueue.h>
#include <norvo/sched.h>
#include <norvo/kthread.h>
#include <norvo/spinlock.h>
#include <norvo/mutex.h>
#include <norvo/timer.h>
#include <norvo/completion.h>
#include <norvo/bitmap.h>
#include <asm/cache.h>

enum {
	POOL_DISASSOCIATED = 1 << 2,

	WORKER_DIE = 1 << 1,
	WORKER_IDLE = 1 << 2,
	WORKER_PREP = 1 << 3,
	WORKER_CPU_INTENSIVE = 1 << 6,
	WORKER_UNBOUND = 1 << 7,
	WORKER_REBOUND = 1 << 8,
	WORKER_NOT_RUNNING = WORKER_PREP | WORKER_CPU_INTENSIVE | WORKER_UNBOUND | WORKER_REBOUND,

	NR_STD_WORKER_POOLS = 2,
	UNBOUND_POOL_HASH_ORDER = 6,
	BUSY_WORKER_HASH_ORDER = 6,

	MAX_IDLE_WORKERS_RATIO = 4,
	IDLE_WORKER_TIMEOUT = 300 * HZ,
	MAYDAY_INITIAL_TIMEOUT = HZ / 100 >= 2 ? HZ / 100 : 2,
	MAYDAY_INTERVAL = HZ / 10,
	CREATE_COOLDOWN = HZ,

	RESCUER_NICE_LEVEL = -20,
	HIGHPRI_NICE_LEVEL = -20,

	WQ_NAME_LEN = 24,

	// Pool IDs and worker IDs come from fixed tables: every CPU's two pools plus the unbound
	// pools of distinct attribute sets, and the workers of one pool.
	WQ_MAX_POOLS = NR_CPUS * NR_STD_WORKER_POOLS + 64,
	WQ_MAX_WORKERS = 256,
};
static_assert(WORKER_NOT_RUNNING == 456, "not-running worker flags");
static_assert(IDLE_WORKER_TIMEOUT == 75000 && MAYDAY_INTERVAL == 25 && CREATE_COOLDOWN == 250,
	      "work-queue timing at 250 Hz");

struct worker_pool {
	spinlock_t lock;
	int cpu;
	int node;
	int id;
	unsigned int flags;

	struct list_head worklist;
	int nr_workers;
	int nr_idle;
	struct list_head idle_list;

	struct timer_list idle_timer;
	struct timer_list mayday_timer;

	struct hlist_head busy_hash[1 << BUSY_WORKER_HASH_ORDER];

	struct mutex manager_arb;
	struct worker *manager;
	struct mutex attach_mutex;
	struct list_head workers;
	struct completion *detach_completion;
	DECLARE_BITMAP(worker_ida, WQ_MAX_WORKERS);

	struct workqueue_attrs *attrs;
	struct hlist_node hash_node;
	int refcnt;

	// Changed by the scheduler hooks without the pool lock, so on a line of its own.
	atomic_t nr_running ____cacheline_aligned;
} ____cacheline_aligned;

// Aligned to 256 bytes so that a pointer to it leaves the data word's flag byte free.
struct pool_workqueue {
	struct worker_pool *pool;
	struct workqueue_struct *wq;
	int work_color;
	int flush_color;
	int refcnt;
	int nr_in_flight[WORK_NR_COLORS];
	int nr_active;
	int max_active;
	struct list_head delayed_works;
	struct list_head pwqs_node;
	struct list_head mayday_node;
	struct work_struct unbound_release_work;
} __aligned(1 << WORK_STRUCT_FLAG_BITS);

struct wq_flusher {
	struct list_head list;
	int flush_color;
	struct completion done;
};

struct workqueue_struct {
	struct list_head pwqs;
	struct list_head list;
	struct mutex mutex;
	int work_color;
	int flush_color;
	atomic_t nr_pwqs_to_flush;
	struct wq_flusher *first_flusher;
	struct list_head flusher_queue;
	struct list_head flusher_overflow;

	struct list_head maydays;
	struct worker *rescuer;

	int nr_drainers;
	int saved_max_active;
	struct workqueue_attrs *unbound_attrs;
	struct pool_workqueue *dfl_pwq;
	struct wq_device *wq_dev;
	char name[WQ_NAME_LEN];
	unsigned int flags;
	// Bound queues: the pool_workqueue of each possible CPU. Unbound: one per memory node.
	struct pool_workqueue **cpu_pwqs;
	struct pool_workqueue *numa_pwq_tbl[1];
};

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

#define for_each_pwq(pwq, wq) list_for_each_entry((pwq), &(wq)->pwqs, pwqs_node)

static inline unsigned long work_data(struct work_struct *work)
{
	return (unsigned long)atomic_read(&work->data);
}

static inline struct pool_workqueue *get_work_pwq(struct work_struct *work)
{
	unsigned long data = work_data(work);

	if (data & WORK_STRUCT_PWQ)
		return (struct pool_workqueue *)(data & WORK_STRUCT_WQ_DATA_MASK);
	return NULL;
}

extern "C" {
// Shared between the core and its sysfs and state-dump views.
extern struct mutex wq_pool_mutex;
extern struct list_head workqueues;
extern struct worker_pool *worker_pool_idr[WQ_MAX_POOLS];
// A flush's barrier item, queued behind the work it waits for; the dump names its waiter.
struct wq_barrier {
	struct work_struct work;
	struct completion done;
	struct task_struct *task;
};
void wq_barrier_func(struct work_struct *work);
void copy_workqueue_attrs(struct workqueue_attrs *to, const struct workqueue_attrs *from);
int workqueue_sysfs_register(struct workqueue_struct *wq);
void workqueue_sysfs_unregister(struct workqueue_struct *wq);
}

// ---- What workqueue.cc and workqueue_pools.cc share ----

extern "C" {
extern struct worker_pool cpu_worker_pools[NR_CPUS][NR_STD_WORKER_POOLS];
// Woken when a flush barrier drops its reference on a pool_workqueue: destroy_workqueue waits.
extern wait_queue_head_t wq_destroy_waitq;
void put_pwq_unlocked(struct pool_workqueue *pwq);
void pwq_activate_delayed_work(struct work_struct *work);
struct worker *alloc_worker(int node);
struct worker *create_worker(struct worker_pool *pool);
void destroy_worker(struct worker *worker);
void idle_worker_timeout(unsigned long data);
void pool_mayday_timeout(unsigned long data);
int rescuer_thread(void *arg);
}

#define for_each_cpu_worker_pool(pool, cpu)                                               \
	for ((pool) = &cpu_worker_pools[cpu][0]; (pool) < &cpu_worker_pools[cpu][NR_STD_WORKER_POOLS]; \
	     (pool)++)

static inline struct worker *first_idle_worker(struct worker_pool *pool)
{
	if (list_empty(&pool->idle_list))
		return NULL;
	return list_first_entry(&pool->idle_list, struct worker, entry);
}

static inline void wake_up_worker(struct worker_pool *pool)
{
	struct worker *worker = first_idle_worker(pool);

	if (likely(worker))
		wake_up_process(worker->task);
}

static inline unsigned int busy_hash_of(struct work_struct *work)
{
	return (u32)((unsigned long)work * 0x9e370001UL) >> (32 - BUSY_WORKER_HASH_ORDER);
}

static inline struct worker *find_worker_executing_work(struct worker_pool *pool,
							struct work_struct *work)
{
	struct worker *worker;

	hlist_for_each_entry(worker, &pool->busy_hash[busy_hash_of(work)], hentry)
		if (worker->current_work == work && worker->current_func == work->func)
			return worker;
	return NULL;
}

static inline struct worker_pool *get_work_pool(struct work_struct *work)
{
	unsigned long data = work_data(work);
	unsigned long pool_id;

	if (data & WORK_STRUCT_PWQ)
		return ((struct pool_workqueue *)(data & WORK_STRUCT_WQ_DATA_MASK))->pool;
	pool_id = data >> WORK_OFFQ_POOL_SHIFT;
	if (pool_id == WORK_OFFQ_POOL_NONE || pool_id >= WQ_MAX_POOLS)
		return NULL;
	return READ_ONCE(worker_pool_idr[pool_id]);
}

static inline struct pool_workqueue *pwq_for_cpu(struct workqueue_struct *wq, int cpu)
{
	if (!(wq->flags & WQ_UNBOUND))
		return wq->cpu_pwqs[cpu];
	return READ_ONCE(wq->numa_pwq_tbl[0]);
}

static inline void pwq_activate_first_delayed(struct pool_workqueue *pwq)
{
	pwq_activate_delayed_work(list_first_entry(&pwq->delayed_works, struct work_struct, entry));
}
