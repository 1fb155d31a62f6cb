// Kernel threads and kthread workers.
//
// Every kernel thread after start-up is forked by kthreadd (process 2), so that it inherits a
// clean context rather than its creator's. A creator queues a request and waits; kthreadd forks
// the thread; the new thread reports itself and sleeps until the creator wakes it.
//
// A thread's struct kthread lives on its own stack for its whole life and is found through the
// task's vfork_done, which points at its exited completion; the exit path clears that pointer,
// so a task whose vfork_done is null no longer has one. The request's done pointer is exchanged
// with null by whichever side takes over freeing the request (a creator that gave up, or the new
// thread or kthreadd finding it given up), so it is freed exactly once.
//
// kthread_create_lock protects kthread_create_list only; a worker's lock (interrupts off)
// protects its work list and current_work.
#include <norvo/freezer.h>
#include <norvo/sched_trace.h>
#include <norvo/kthread.h>
#include <norvo/kernel.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <norvo/cpumask.h>
#include <norvo/numa.h>
#include <norvo/bug.h>
#include <norvo/sched/signal.h>

struct kthread_create_info {
	int (*threadfn)(void *data);
	void *data;
	int node;
	struct task_struct *result;
	struct completion *done;
	struct list_head list;
};

struct kthread {
	unsigned long flags;
	unsigned int cpu;
	void *data;
	struct completion parked;
	struct completion exited;
};

enum KTHREAD_BITS {
	KTHREAD_IS_PER_CPU = 0,
	KTHREAD_SHOULD_STOP,
	KTHREAD_SHOULD_PARK,
	KTHREAD_IS_PARKED,
};

static DEFINE_SPINLOCK(kthread_create_lock);
static LIST_HEAD(kthread_create_list);
struct task_struct *kthreadd_task;

// Clone flags of every kernel thread: shared file-system context and file table, SIGCHLD to the
// parent.
static constexpr unsigned long KTHREAD_CLONE_FLAGS = CLONE_FS | CLONE_FILES | 17;

// Every CPU number, possible or not yet: what a new thread and kthreadd may run on.
static const struct cpumask all_cpus = CPU_MASK_ALL;

static inline struct kthread *__to_kthread(struct completion *vfork)
{
	return container_of(vfork, struct kthread, exited);
}

static inline struct kthread *to_kthread(struct task_struct *k)
{
	return __to_kthread(k->vfork_done);
}

// Null once the thread has passed the point of exit where it gives its record up.
static struct kthread *to_live_kthread(struct task_struct *k)
{
	struct completion *vfork = READ_ONCE(k->vfork_done);

	return likely(vfork) ? __to_kthread(vfork) : NULL;
}

static inline struct completion *xchg_done(struct kthread_create_info *create)
{
	return __atomic_exchange_n(&create->done, (struct completion *)NULL, __ATOMIC_SEQ_CST);
}

bool kthread_should_stop(void)
{
	return test_bit(KTHREAD_SHOULD_STOP, &to_kthread(current)->flags);
}

bool kthread_should_park(void)
{
	return test_bit(KTHREAD_SHOULD_PARK, &to_kthread(current)->flags);
}

// A freezable thread's loop check: it freezes here when asked, and leaves the refrigerator
// when it is asked to stop as well.
bool kthread_freezable_should_stop(bool *was_frozen)
{
	bool frozen_here = false;

	_cond_resched();
	if (unlikely(freezing(current)))
		frozen_here = __refrigerator(true);
	if (was_frozen)
		*was_frozen = frozen_here;
	return kthread_should_stop();
}

void *kthread_data(struct task_struct *task)
{
	return to_kthread(task)->data;
}

// For tasks that may be exiting: the record is read only while the task still has it.
void *probe_kthread_data(struct task_struct *task)
{
	struct kthread *kthread = to_live_kthread(task);

	return kthread ? READ_ONCE(kthread->data) : NULL;
}

static void __kthread_parkme(struct kthread *self)
{
	__set_current_state(TASK_PARKED);
	while (test_bit(KTHREAD_SHOULD_PARK, &self->flags)) {
		if (!test_and_set_bit(KTHREAD_IS_PARKED, &self->flags))
			complete(&self->parked);
		schedule();
		__set_current_state(TASK_PARKED);
	}
	clear_bit(KTHREAD_IS_PARKED, &self->flags);
	__set_current_state(TASK_RUNNING);
}

void kthread_parkme(void)
{
	__kthread_parkme(to_kthread(current));
}

static int kthread(void *_create)
{
	struct kthread_create_info *create = (struct kthread_create_info *)_create;
	int (*threadfn)(void *data) = create->threadfn;
	void *data = create->data;
	struct completion *done;
	struct kthread self;
	int ret;

	self.flags = 0;
	self.cpu = 0;
	self.data = data;
	init_completion(&self.exited);
	init_completion(&self.parked);
	current->vfork_done = &self.exited;

	done = xchg_done(create);
	if (!done) {
		// The creator gave up: nobody will look at the request again.
		kfree(create);
		do_exit(-EINTR);
	}
	__set_current_state(TASK_UNINTERRUPTIBLE);
	create->result = current;
	complete(done);
	schedule();

	ret = -EINTR;
	if (!test_bit(KTHREAD_SHOULD_STOP, &self.flags)) {
		__kthread_parkme(&self);
		ret = threadfn(data);
	}
	do_exit(ret);
}

int tsk_fork_get_node(struct task_struct *)
{
	return NUMA_NO_NODE;
}

static void create_kthread(struct kthread_create_info *create)
{
	int pid = kernel_thread(kthread, create, KTHREAD_CLONE_FLAGS);

	if (pid < 0) {
		struct completion *done = xchg_done(create);

		if (!done) {
			kfree(create);
			return;
		}
		create->result = (struct task_struct *)ERR_PTR(pid);
		complete(done);
	}
}

struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
					   const char namefmt[], ...)
{
	DECLARE_COMPLETION_ONSTACK(done);
	struct task_struct *task;
	struct kthread_create_info *create =
		(struct kthread_create_info *)kmalloc(sizeof(*create), GFP_KERNEL);

	if (!create)
		return (struct task_struct *)ERR_PTR(-ENOMEM);
	create->threadfn = threadfn;
	create->data = data;
	create->node = node;
	create->done = &done;

	spin_lock(&kthread_create_lock);
	list_add_tail(&create->list, &kthread_create_list);
	spin_unlock(&kthread_create_lock);
	wake_up_process(kthreadd_task);

	if (unlikely(wait_for_completion_killable(&done))) {
		// Killed: if the request is still ours to give up, kthreadd or the new thread frees
		// it; otherwise the completion is imminent.
		if (xchg_done(create))
			return (struct task_struct *)ERR_PTR(-EINTR);
		wait_for_completion(&done);
	}
	task = create->result;
	if (!IS_ERR(task)) {
		static const struct sched_param param = { .sched_priority = 0 };
		char name[TASK_COMM_LEN];
		va_list args;

		va_start(args, namefmt);
		vsnprintf(name, sizeof(name), namefmt, args);
		va_end(args);
		set_task_comm(task, name);
		// kthreadd may have been changed from user space: the new thread starts clean.
		sched_setscheduler_nocheck(task, SCHED_NORMAL, &param);
		set_cpus_allowed_ptr(task, &all_cpus);
	}
	kfree(create);
	return task;
}

static void __kthread_bind(struct task_struct *p, unsigned int cpu, long state)
{
	// Safe only while the thread cannot run: wait until it is off its CPU in that state.
	if (!wait_task_inactive(p, state)) {
		WARN_ON(1);
		return;
	}
	do_set_cpus_allowed(p, cpumask_of(cpu));
	p->flags |= PF_NO_SETAFFINITY;
}

void kthread_bind(struct task_struct *p, unsigned int cpu)
{
	__kthread_bind(p, cpu, TASK_UNINTERRUPTIBLE);
}

struct task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data,
					  unsigned int cpu, const char *namefmt)
{
	struct task_struct *p = kthread_create_on_node(threadfn, data, NUMA_NO_NODE, namefmt, cpu);

	if (IS_ERR(p))
		return p;
	set_bit(KTHREAD_IS_PER_CPU, &to_kthread(p)->flags);
	to_kthread(p)->cpu = cpu;
	// Parked, it leaves the never-run state and is bound when unparked.
	kthread_park(p);
	return p;
}

static void __kthread_unpark(struct task_struct *k, struct kthread *kthread)
{
	clear_bit(KTHREAD_SHOULD_PARK, &kthread->flags);
	if (test_and_clear_bit(KTHREAD_IS_PARKED, &kthread->flags)) {
		if (test_bit(KTHREAD_IS_PER_CPU, &kthread->flags))
			__kthread_bind(k, kthread->cpu, TASK_PARKED);
		wake_up_state(k, TASK_PARKED);
	}
}

void kthread_unpark(struct task_struct *k)
{
	struct kthread *kthread = to_live_kthread(k);

	if (kthread)
		__kthread_unpark(k, kthread);
}

int kthread_park(struct task_struct *k)
{
	struct kthread *kthread = to_live_kthread(k);

	if (!kthread)
		return -ENOSYS;
	if (!test_bit(KTHREAD_IS_PARKED, &kthread->flags)) {
		set_bit(KTHREAD_SHOULD_PARK, &kthread->flags);
		if (k != current) {
			wake_up_process(k);
			wait_for_completion(&kthread->parked);
		}
	}
	return 0;
}

int kthread_stop(struct task_struct *k)
{
	struct kthread *kthread;
	int ret;

	trace_sched_kthread_stop(k);
	get_task_struct(k);
	kthread = to_live_kthread(k);
	if (kthread) {
		set_bit(KTHREAD_SHOULD_STOP, &kthread->flags);
		__kthread_unpark(k, kthread);
		wake_up_process(k);
		wait_for_completion(&kthread->exited);
	}
	ret = k->exit_code;
	put_task_struct(k);
	trace_sched_kthread_stop_ret(ret);
	return ret;
}

int kthreadd(void *)
{
	struct task_struct *tsk = current;

	set_task_comm(tsk, "kthreadd");
	// The threads it starts are reaped as they exit; memory nodes are a single one.
	ignore_signals(tsk);
	set_cpus_allowed_ptr(tsk, &all_cpus);
	current->flags |= PF_NOFREEZE;

	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (list_empty(&kthread_create_list))
			schedule();
		__set_current_state(TASK_RUNNING);

		spin_lock(&kthread_create_lock);
		while (!list_empty(&kthread_create_list)) {
			struct kthread_create_info *create =
				list_first_entry(&kthread_create_list, struct kthread_create_info, list);

			list_del_init(&create->list);
			spin_unlock(&kthread_create_lock);
			create_kthread(create);
			spin_lock(&kthread_create_lock);
		}
		spin_unlock(&kthread_create_lock);
	}
	return 0;
}

// ---- Kthread workers ----

void __init_kthread_worker(struct kthread_worker *worker, const char *, void *)
{
	spin_lock_init(&worker->lock);
	INIT_LIST_HEAD(&worker->work_list);
	worker->task = NULL;
	worker->current_work = NULL;
}

int kthread_worker_fn(void *worker_ptr)
{
	struct kthread_worker *worker = (struct kthread_worker *)worker_ptr;
	struct kthread_work *work;

	WARN_ON(worker->task);
	worker->task = current;
repeat:
	set_current_state(TASK_INTERRUPTIBLE);
	if (kthread_should_stop()) {
		__set_current_state(TASK_RUNNING);
		spin_lock_irq(&worker->lock);
		worker->task = NULL;
		spin_unlock_irq(&worker->lock);
		return 0;
	}

	work = NULL;
	spin_lock_irq(&worker->lock);
	if (!list_empty(&worker->work_list)) {
		work = list_first_entry(&worker->work_list, struct kthread_work, node);
		list_del_init(&work->node);
	}
	worker->current_work = work;
	spin_unlock_irq(&worker->lock);

	if (work) {
		__set_current_state(TASK_RUNNING);
		work->func(work);
	} else {
		// A worker being frozen must not sleep here: it freezes instead.
		if (!freezing(current))
			schedule();
	}
	try_to_freeze();
	_cond_resched();
	goto repeat;
}

// Caller holds the worker's lock.
static void insert_kthread_work(struct kthread_worker *worker, struct kthread_work *work,
				struct list_head *pos)
{
	list_add_tail(&work->node, pos);
	work->worker = worker;
	if (!worker->current_work && likely(worker->task))
		wake_up_process(worker->task);
}

bool queue_kthread_work(struct kthread_worker *worker, struct kthread_work *work)
{
	bool ret = false;
	unsigned long flags;

	spin_lock_irqsave(&worker->lock, flags);
	if (list_empty(&work->node)) {
		insert_kthread_work(worker, work, &worker->work_list);
		ret = true;
	}
	spin_unlock_irqrestore(&worker->lock, flags);
	return ret;
}

struct kthread_flush_work {
	struct kthread_work work;
	struct completion done;
};

static void kthread_flush_work_fn(struct kthread_work *work)
{
	struct kthread_flush_work *fwork = container_of(work, struct kthread_flush_work, work);

	complete(&fwork->done);
}

void flush_kthread_work(struct kthread_work *work)
{
	struct kthread_flush_work fwork = {
		KTHREAD_WORK_INIT(fwork.work, kthread_flush_work_fn),
		COMPLETION_INITIALIZER(fwork.done),
	};
	struct kthread_worker *worker;
	bool noop = false;

retry:
	worker = READ_ONCE(work->worker);
	if (!worker)
		return;
	spin_lock_irq(&worker->lock);
	if (work->worker != worker) {
		spin_unlock_irq(&worker->lock);
		goto retry;
	}
	if (!list_empty(&work->node))
		insert_kthread_work(worker, &fwork.work, work->node.next);
	else if (worker->current_work == work)
		insert_kthread_work(worker, &fwork.work, worker->work_list.next);
	else
		noop = true;
	spin_unlock_irq(&worker->lock);

	if (!noop)
		wait_for_completion(&fwork.done);
}

void flush_kthread_worker(struct kthread_worker *worker)
{
	struct kthread_flush_work fwork = {
		KTHREAD_WORK_INIT(fwork.work, kthread_flush_work_fn),
		COMPLETION_INITIALIZER(fwork.done),
	};

	queue_kthread_work(worker, &fwork.work);
	wait_for_completion(&fwork.done);
}
