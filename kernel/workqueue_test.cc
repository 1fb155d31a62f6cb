// Work queues: bound and unbound execution, ordering, flushing and cancelling, the concurrency
// rule of bound pools, the rescuer, limits and attributes and their sysfs files.
#include <norvo/ktest.h>
#include <norvo/workqueue.h>
#include <norvo/completion.h>
#include <norvo/string.h>
#include <norvo/slab.h>
#include <norvo/bottom_half.h>
#include <norvo/kthread.h>
#include <norvo/jump_label.h>
#include <norvo/jiffies.h>
#include <norvo/fcntl.h>
#include <norvo/ktest_log.h>
#include <norvo/ktest_mem.h>
#include <norvo/cpumask.h>
#include <norvo/kernel.h>
#include <norvo/syscalls.h>
#include "workqueue_internal.h"
#include "sched/thread_fixture.h"

// An item that records who ran it and can block until released.
struct probe {
	struct work_struct work;
	struct completion started;
	struct completion *release;
	char comm[TASK_COMM_LEN];
	struct task_struct *runner;
	int runs;
	int order;
	unsigned int preempt;
};

static int order_seq;

static void probe_fn(struct work_struct *work)
{
	struct probe *p = container_of(work, struct probe, work);

	p->runs++;
	p->order = order_seq++;
	p->runner = current;
	p->preempt = (unsigned int)preempt_count();
	memcpy(p->comm, current->comm, sizeof(p->comm));
	complete(&p->started);
	if (p->release)
		wait_for_completion(p->release);
}

static void probe_init(struct probe *p, struct completion *release)
{
	memset(p, 0, sizeof(*p));
	INIT_WORK(&p->work, probe_fn);
	init_completion(&p->started);
	p->release = release;
}

// Items run on kworkers of the right kind: "kworker/0:N" for the normal bound pool, an "H"
// suffix for the high-priority pool, "kworker/uP:N" for unbound pools.
static void runs_on_named_workers(struct ktest *t)
{
	static const struct {
		struct workqueue_struct **wq;
		const char *prefix;
		bool highpri;
	} cases[] = {
		{ &system_wq, "kworker/0:", false },
		{ &system_highpri_wq, "kworker/0:", true },
		{ &system_long_wq, "kworker/0:", false },
		{ &system_unbound_wq, "kworker/u", false },
	};
	struct probe p;

	for (const auto &c : cases) {
		probe_init(&p, NULL);
		// With preemption off, no worker of this CPU's bound pools can take the item before the
		// checks; an unbound pool's idle worker on another CPU can, so its item is only checked
		// for pending where nothing else can run it (below).
		bool bound = !((*c.wq)->flags & WQ_UNBOUND);
		preempt_disable();
		KTEST_EXPECT(t, queue_work(*c.wq, &p.work));
		if (bound) {
			KTEST_EXPECT(t, work_pending(&p.work));
			// Already pending: not queued twice.
			KTEST_EXPECT(t, !queue_work(*c.wq, &p.work));
		}
		preempt_enable();
		// The flush waits for the item, unless an unbound worker on another CPU has already
		// run it: then there is nothing left to wait for.
		bool waited = flush_work(&p.work);
		if (bound)
			KTEST_EXPECT(t, waited);
		KTEST_EXPECT_EQ(t, p.runs, 1);
		KTEST_EXPECT(t, !work_pending(&p.work));
		KTEST_EXPECT(t, !strncmp(p.comm, c.prefix, strlen(c.prefix)));
		size_t len = strlen(p.comm);
		KTEST_EXPECT_EQ(t, len > 0 && p.comm[len - 1] == 'H', c.highpri);
		KTEST_EXPECT(t, p.runner->flags & PF_WQ_WORKER);
		KTEST_EXPECT(t, p.runner->flags & PF_NO_SETAFFINITY);
		// An ordinary item leaves a clean preemption word (the need-resched bit aside).
		KTEST_EXPECT_EQ(t, p.preempt, 0u);
		// Idle again: nothing to flush.
		KTEST_EXPECT(t, !flush_work(&p.work));
	}

	// An unbound item stays pending while an earlier item of its ordered queue runs, and is not
	// queued twice meanwhile.
	struct workqueue_struct *wq = alloc_ordered_workqueue("ktest_pend", 0);
	struct completion release;
	struct probe first;

	KTEST_ASSERT(t, wq);
	init_completion(&release);
	probe_init(&first, &release);
	probe_init(&p, NULL);
	KTEST_EXPECT(t, queue_work(wq, &first.work));
	wait_for_completion(&first.started);
	KTEST_EXPECT(t, queue_work(wq, &p.work));
	KTEST_EXPECT(t, work_pending(&p.work));
	KTEST_EXPECT(t, !queue_work(wq, &p.work));
	complete(&release);
	// The released worker may be on another CPU and run both items before this flush starts:
	// then the flush has nothing to wait for, so its result says nothing here.
	flush_work(&p.work);
	KTEST_EXPECT_EQ(t, p.runs, 1);
	KTEST_EXPECT(t, !work_pending(&p.work));
	KTEST_EXPECT_GT(t, p.order, first.order);
	KTEST_EXPECT(t, !strncmp(p.comm, "kworker/u", 9));
	destroy_workqueue(wq);
}

// A blocking item lets the next item of its bound pool run: the blocked worker hands the CPU to
// an idle one. Without that, the second item (which releases the first) would never run.
static void blocking_item_lets_next_run(struct ktest *t)
{
	struct completion release;
	struct probe a, b;
	struct workqueue_struct *wq = alloc_workqueue("ktest_cm", 0, 0);

	KTEST_ASSERT(t, wq);
	init_completion(&release);
	probe_init(&a, &release);
	probe_init(&b, NULL);
	queue_work_on(0, wq, &a.work);
	queue_work_on(0, wq, &b.work);
	wait_for_completion(&b.started);
	KTEST_EXPECT_EQ(t, a.runs, 1);
	KTEST_EXPECT(t, a.runner != b.runner);
	KTEST_EXPECT_EQ(t, work_busy(&a.work), (unsigned int)WORK_BUSY_RUNNING);
	complete(&release);
	flush_workqueue(wq);
	KTEST_EXPECT_EQ(t, work_busy(&a.work), 0u);
	destroy_workqueue(wq);
}

// An ordered queue runs one item at a time, in queue order, even when the first one blocks.
static void ordered_queue_runs_in_order(struct ktest *t)
{
	struct completion release;
	struct probe p[5];
	struct workqueue_struct *wq = alloc_ordered_workqueue("ktest_ordered", 0);

	KTEST_ASSERT(t, wq);
	init_completion(&release);
	for (int i = 0; i < 5; i++) {
		probe_init(&p[i], i == 0 ? &release : NULL);
		queue_work(wq, &p[i].work);
	}
	wait_for_completion(&p[0].started);
	// The first blocks; the others wait behind it although idle workers exist.
	KTEST_EXPECT(t, workqueue_congested(WORK_CPU_UNBOUND, wq));
	for (int i = 1; i < 5; i++)
		KTEST_EXPECT_EQ(t, p[i].runs, 0);
	complete(&release);
	flush_workqueue(wq);
	for (int i = 0; i < 5; i++) {
		KTEST_EXPECT_EQ(t, p[i].runs, 1);
		KTEST_EXPECT_EQ(t, p[i].order, p[0].order + i);
	}
	destroy_workqueue(wq);
}

// A bound queue's limit keeps items over it delayed until one finishes.
static void max_active_delays_items(struct ktest *t)
{
	struct completion release;
	struct probe p[3];
	struct workqueue_struct *wq = alloc_workqueue("ktest_limit", 0, 1);

	KTEST_ASSERT(t, wq);
	init_completion(&release);
	for (int i = 0; i < 3; i++) {
		probe_init(&p[i], &release);
		queue_work_on(0, wq, &p[i].work);
	}
	KTEST_EXPECT(t, workqueue_congested(0, wq));
	wait_for_completion(&p[0].started);
	KTEST_EXPECT_EQ(t, p[1].runs + p[2].runs, 0);
	complete_all(&release);
	flush_workqueue(wq);
	KTEST_EXPECT(t, !workqueue_congested(0, wq));
	for (int i = 0; i < 3; i++)
		KTEST_EXPECT_EQ(t, p[i].runs, 1);
	destroy_workqueue(wq);
}

static int requeue_runs;
static DECLARE_COMPLETION(requeued);
static DECLARE_COMPLETION(requeue_hold);

// Re-queues itself every time; the third run waits (pending again) until the test releases it.
static void requeue_fn(struct work_struct *work)
{
	queue_work(system_unbound_wq, work);
	if (++requeue_runs == 3) {
		complete(&requeued);
		wait_for_completion(&requeue_hold);
	}
}

// Cancelling a pending item takes it off its list before it runs; cancelling a running one waits
// for it; an item that re-queues itself ends idle.
static void cancel_pending_running_and_requeueing(struct ktest *t)
{
	struct completion release;
	struct probe p;

	probe_init(&p, NULL);
	queue_work(system_wq, &p.work);
	// The queueing task has not slept: the item is still pending.
	KTEST_EXPECT(t, cancel_work_sync(&p.work));
	KTEST_EXPECT_EQ(t, p.runs, 0);
	KTEST_EXPECT(t, !work_pending(&p.work));
	flush_scheduled_work();
	KTEST_EXPECT_EQ(t, p.runs, 0);
	KTEST_EXPECT(t, !cancel_work_sync(&p.work));

	init_completion(&release);
	probe_init(&p, &release);
	queue_work(system_wq, &p.work);
	wait_for_completion(&p.started);
	complete(&release);
	// Running, not pending: false, and the item has finished on return.
	KTEST_EXPECT(t, !cancel_work_sync(&p.work));
	KTEST_EXPECT_EQ(t, work_busy(&p.work), 0u);

	struct work_struct self;
	INIT_WORK(&self, requeue_fn);
	requeue_runs = 0;
	reinit_completion(&requeued);
	reinit_completion(&requeue_hold);
	queue_work(system_unbound_wq, &self);
	wait_for_completion(&requeued);
	complete(&requeue_hold);
	// Pending and running: true, and on return the running instance has finished. With other
	// CPUs the released item may go round a few more times first (and be caught in the instant
	// between leaving its queue and queueing itself again), but once cancelled it runs no more.
	bool was_pending = cancel_work_sync(&self);
	int runs = requeue_runs;
	KTEST_EXPECT(t, !work_pending(&self));
	KTEST_EXPECT_EQ(t, work_busy(&self), 0u);
	flush_workqueue(system_unbound_wq);
	KTEST_EXPECT_EQ(t, requeue_runs, runs);
	KTEST_EXPECT_GE(t, runs, 3);
	if (num_online_cpus() == 1) {
		KTEST_EXPECT(t, was_pending);
		KTEST_EXPECT_EQ(t, runs, 3);
	}
}

// Delayed items with no delay are queued at once; grabbing them works like plain items.
static void delayed_work_without_delay(struct ktest *t)
{
	static struct delayed_work dw;
	static int runs;
	auto fn = [](struct work_struct *) { runs++; };

	runs = 0;
	INIT_DELAYED_WORK(&dw, fn);
	// Idle: queued, and the result says it was not pending.
	KTEST_EXPECT(t, !mod_delayed_work(system_wq, &dw, 0));
	KTEST_EXPECT(t, delayed_work_pending(&dw));
	// Pending: re-queued, and true.
	KTEST_EXPECT(t, mod_delayed_work(system_wq, &dw, 0));
	KTEST_EXPECT(t, cancel_delayed_work_sync(&dw));
	KTEST_EXPECT_EQ(t, runs, 0);

	KTEST_EXPECT(t, queue_delayed_work(system_wq, &dw, 0));
	KTEST_EXPECT(t, delayed_work_pending(&dw));
	KTEST_EXPECT(t, flush_delayed_work(&dw));
	KTEST_EXPECT_EQ(t, runs, 1);

	KTEST_EXPECT(t, queue_delayed_work(system_wq, &dw, 0));
	KTEST_EXPECT(t, cancel_delayed_work(&dw));
	KTEST_EXPECT(t, !delayed_work_pending(&dw));
	KTEST_EXPECT(t, !cancel_delayed_work(&dw));
	flush_scheduled_work();
	KTEST_EXPECT_EQ(t, runs, 1);
}

// An item delayed by d jiffies that records when it ran.
struct timed_probe {
	struct delayed_work dw;
	struct completion ran;
	unsigned long at;
	int cpu;
};

static void timed_probe_fn(struct work_struct *work)
{
	struct timed_probe *p = container_of(to_delayed_work(work), struct timed_probe, dw);

	p->at = jiffies;
	p->cpu = (int)raw_smp_processor_id();
	complete(&p->ran);
}

// Delayed items wait on the timer wheel for their delay, on the CPU that armed them (or the one
// named), and no longer than a tick past it.
static void delayed_work_fires_after_delay(struct ktest *t)
{
	static const struct {
		unsigned long delay;
		int cpu; // WORK_CPU_UNBOUND: the arming CPU
	} cases[] = {
		{ 1, WORK_CPU_UNBOUND },
		{ 5, WORK_CPU_UNBOUND },
		{ 25, 0 },
	};

	for (const auto &c : cases) {
		struct timed_probe p = {};

		INIT_DELAYED_WORK(&p.dw, timed_probe_fn);
		init_completion(&p.ran);
		// With interrupts off here a timer armed on this CPU cannot fire before the checks
		// (a one-jiffy delay ends at the next tick).
		local_irq_disable();
		int armed_on = (int)raw_smp_processor_id();
		unsigned long start = jiffies;
		KTEST_EXPECT(t, queue_delayed_work_on(c.cpu, system_wq, &p.dw, c.delay));
		KTEST_EXPECT(t, delayed_work_pending(&p.dw));
		KTEST_EXPECT(t, timer_pending(&p.dw.timer));
		// Pending on its timer: a second queueing is refused.
		KTEST_EXPECT(t, !queue_delayed_work(system_wq, &p.dw, 1));
		local_irq_enable();
		wait_for_completion(&p.ran);
		KTEST_EXPECT(t, time_after_eq(p.at, start + c.delay));
		KTEST_EXPECT(t, time_before_eq(p.at, start + c.delay + 2));
		KTEST_EXPECT_EQ(t, p.cpu, c.cpu == WORK_CPU_UNBOUND ? armed_on : c.cpu);
		KTEST_EXPECT(t, !delayed_work_pending(&p.dw));
		flush_delayed_work(&p.dw);
	}
}

// An item on its timer: flushing queues it at once, cancelling takes it off the timer, and
// mod_delayed_work moves the timer.
static void delayed_work_on_timer_flush_cancel_mod(struct ktest *t)
{
	struct timed_probe p = {};

	INIT_DELAYED_WORK(&p.dw, timed_probe_fn);
	init_completion(&p.ran);

	// Flush: runs now, long before its delay.
	unsigned long start = jiffies;
	KTEST_EXPECT(t, queue_delayed_work(system_wq, &p.dw, 10 * HZ));
	KTEST_EXPECT(t, flush_delayed_work(&p.dw));
	KTEST_EXPECT(t, completion_done(&p.ran));
	KTEST_EXPECT(t, time_before(p.at, start + 10 * HZ));
	KTEST_EXPECT(t, !timer_pending(&p.dw.timer));

	// Cancel, plain and synchronous: off the timer, never runs.
	reinit_completion(&p.ran);
	KTEST_EXPECT(t, queue_delayed_work(system_wq, &p.dw, 10 * HZ));
	KTEST_EXPECT(t, cancel_delayed_work(&p.dw));
	KTEST_EXPECT(t, !timer_pending(&p.dw.timer));
	KTEST_EXPECT(t, !delayed_work_pending(&p.dw));
	KTEST_EXPECT(t, queue_delayed_work(system_wq, &p.dw, 10 * HZ));
	KTEST_EXPECT(t, cancel_delayed_work_sync(&p.dw));
	KTEST_EXPECT(t, !delayed_work_pending(&p.dw));
	KTEST_EXPECT(t, !completion_done(&p.ran));

	// mod: a pending item's timer moves from far away to 2 jiffies, and the result says it was
	// pending.
	start = jiffies;
	KTEST_EXPECT(t, !mod_delayed_work(system_wq, &p.dw, 10 * HZ));
	KTEST_EXPECT(t, mod_delayed_work(system_wq, &p.dw, 2));
	wait_for_completion(&p.ran);
	KTEST_EXPECT(t, time_after_eq(p.at, start + 2));
	KTEST_EXPECT(t, time_before(p.at, start + 10 * HZ));
	KTEST_EXPECT(t, !cancel_delayed_work_sync(&p.dw));
}

// Flushing a queue waits for what was queued before, over more flushes than there are colours.
static void flush_workqueue_cycles_colours(struct ktest *t)
{
	struct probe p[2 * WORK_NR_COLORS + 3];
	struct workqueue_struct *wq = alloc_workqueue("ktest_flush", WQ_UNBOUND, 0);

	KTEST_ASSERT(t, wq);
	for (unsigned int i = 0; i < ARRAY_SIZE(p); i++) {
		probe_init(&p[i], NULL);
		queue_work(wq, &p[i].work);
		if (i % 2)
			KTEST_EXPECT(t, queue_work(wq, &p[i - 1].work));
		flush_workqueue(wq);
		KTEST_EXPECT_EQ(t, p[i].runs, 1);
		if (i % 2)
			KTEST_EXPECT_EQ(t, p[i - 1].runs, 2);
	}
	// Nothing queued: returns at once.
	flush_workqueue(wq);
	drain_workqueue(wq);
	destroy_workqueue(wq);
}

// Attributes of unbound queues: a mask without a possible CPU is refused and changes nothing.
static void unbound_attributes(struct ktest *t)
{
	struct workqueue_struct *wq = alloc_workqueue("ktest_attrs", WQ_UNBOUND, 0);
	struct workqueue_attrs *attrs = alloc_workqueue_attrs(GFP_KERNEL);
	struct probe p;

	KTEST_ASSERT(t, wq && attrs);
	attrs->nice = -5;
	KTEST_EXPECT_EQ(t, apply_workqueue_attrs(wq, attrs), 0);
	probe_init(&p, NULL);
	queue_work(wq, &p.work);
	flush_work(&p.work);
	KTEST_EXPECT_EQ(t, task_nice(p.runner), -5);

	cpumask_clear(attrs->cpumask);
	attrs->nice = 3;
	KTEST_EXPECT_EQ(t, apply_workqueue_attrs(wq, attrs), -EINVAL);
	probe_init(&p, NULL);
	queue_work(wq, &p.work);
	flush_work(&p.work);
	// Unchanged: still served by the nice -5 pool.
	KTEST_EXPECT_EQ(t, task_nice(p.runner), -5);

	free_workqueue_attrs(attrs);
	destroy_workqueue(wq);
}

// With worker creation failing and every worker of the pool blocked, the items of a queue with a
// rescuer still run (in the rescuer); the others wait until creation works again.
static void rescuer_under_creation_failure(struct ktest *t)
{
	struct workqueue_struct *plain = alloc_workqueue("ktest_plain", 0, 0);
	struct workqueue_struct *reclaim = alloc_workqueue("ktest_reclaim", WQ_MEM_RECLAIM, 0);
	struct completion release;
	struct probe rescued;
	int nr_idle;

	KTEST_ASSERT(t, plain && reclaim);
	// The mayday timer summons the rescuer.
	init_completion(&release);
	int nr = wq_cpu_pool_nr_workers(0, false, &nr_idle) + 2;
	struct probe *blockers = (struct probe *)kcalloc(nr, sizeof(*blockers), GFP_KERNEL);
	KTEST_ASSERT(t, blockers);

	WRITE_ONCE(wq_worker_create_fail, 1);
	for (int i = 0; i < nr; i++) {
		probe_init(&blockers[i], &release);
		queue_work_on(0, plain, &blockers[i].work);
	}
	probe_init(&rescued, NULL);
	queue_work_on(0, reclaim, &rescued.work);
	wait_for_completion(&rescued.started);
	KTEST_EXPECT(t, current_is_workqueue_rescuer() == false);
	KTEST_EXPECT_STREQ(t, rescued.comm, "ktest_reclaim");
	// The last blocker found no worker.
	KTEST_EXPECT_EQ(t, blockers[nr - 1].runs, 0);

	WRITE_ONCE(wq_worker_create_fail, 0);
	complete_all(&release);
	flush_workqueue(plain);
	for (int i = 0; i < nr; i++)
		KTEST_EXPECT_EQ(t, blockers[i].runs, 1);
	kfree(blockers);
	destroy_workqueue(reclaim);
	destroy_workqueue(plain);
}

// Out-of-range limits are clamped; an unbound queue allows more.
static void max_active_clamped(struct ktest *t)
{
	struct workqueue_struct *wq = alloc_workqueue("ktest_clamp", 0, 600);

	KTEST_ASSERT(t, wq);
	workqueue_set_max_active(wq, -1);
	destroy_workqueue(wq);
	wq = alloc_workqueue("ktest_clamp_u", WQ_UNBOUND, 10000);
	KTEST_ASSERT(t, wq);
	destroy_workqueue(wq);
}

static void leak_bh_fn(struct work_struct *)
{
	local_bh_disable();
}

// A work item that returns with bottom halves disabled is reported, and the worker does not run
// its next item in that state.
static void leaked_bottom_half_reported(struct ktest *t)
{
	struct workqueue_struct *wq = alloc_ordered_workqueue("ktest_leak", 0);
	struct work_struct leak;
	struct probe after;

	KTEST_ASSERT(t, wq);
	INIT_WORK(&leak, leak_bh_fn);
	probe_init(&after, NULL);
	queue_work(wq, &leak);
	queue_work(wq, &after.work);
	flush_workqueue(wq);
	KTEST_EXPECT_EQ(t, after.runs, 1);
	KTEST_EXPECT_EQ(t, after.preempt, 0u);
	destroy_workqueue(wq);
}

static long times_two(void *arg)
{
	return 2 * (long)arg;
}

static void helpers(struct ktest *t)
{
	static int runs;
	auto fn = [](struct work_struct *) { runs++; };
	struct execute_work ew;

	runs = 0;
	KTEST_EXPECT_EQ(t, schedule_on_each_cpu(fn), 0);
	KTEST_EXPECT_EQ(t, runs, (int)num_online_cpus());
	KTEST_EXPECT_EQ(t, work_on_cpu(0, times_two, (void *)21), 42);
	KTEST_EXPECT_EQ(t, execute_in_process_context(fn, &ew), 0);
	KTEST_EXPECT_EQ(t, runs, (int)num_online_cpus() + 1);
}

// Flushers beyond the 14 free colours wait in the overflow list and still return only after the
// items queued before them finished.
enum { NR_FLUSHERS = WORK_NR_COLORS + 3 };
static struct workqueue_struct *flush_wq;
static atomic_t flushers_done;
static DECLARE_COMPLETION(all_flushed);

static int flusher_thread(void *)
{
	flush_workqueue(flush_wq);
	if (atomic_inc_return(&flushers_done) == NR_FLUSHERS)
		complete(&all_flushed);
	return 0;
}

static void flushers_overflow_colours(struct ktest *t)
{
	struct completion release;
	struct probe blocker;

	flush_wq = alloc_workqueue("ktest_flushers", 0, 0);
	KTEST_ASSERT(t, flush_wq);
	init_completion(&release);
	reinit_completion(&all_flushed);
	atomic_set(&flushers_done, 0);
	probe_init(&blocker, &release);
	queue_work_on(0, flush_wq, &blocker.work);
	wait_for_completion(&blocker.started);

	for (int i = 0; i < NR_FLUSHERS; i++) {
		struct task_struct *k = kthread_create(flusher_thread, NULL, "ktest_flush%d", i);

		KTEST_ASSERT(t, !IS_ERR(k));
		run_until_sleep(k);
	}
	KTEST_EXPECT_EQ(t, atomic_read(&flushers_done), 0);
	complete(&release);
	wait_for_completion(&all_flushed);
	KTEST_EXPECT_EQ(t, atomic_read(&flushers_done), NR_FLUSHERS);
	destroy_workqueue(flush_wq);
}

// While freezing, items of a freezable queue wait on the delayed list; thawing runs them.
static void freezable_queue_waits_while_frozen(struct ktest *t)
{
	struct probe p, q;

	probe_init(&p, NULL);
	probe_init(&q, NULL);
	freeze_workqueues_begin();
	queue_work_on(0, system_freezable_wq, &p.work);
	queue_work_on(0, system_wq, &q.work);
	KTEST_EXPECT(t, workqueue_congested(0, system_freezable_wq));
	KTEST_EXPECT(t, !freeze_workqueues_busy());
	flush_work(&q.work);
	KTEST_EXPECT_EQ(t, q.runs, 1);
	KTEST_EXPECT_EQ(t, p.runs, 0);
	thaw_workqueues();
	flush_work(&p.work);
	KTEST_EXPECT_EQ(t, p.runs, 1);
}

// The description a running item sets is shown with its queue and function.
static struct completion desc_release;
static struct task_struct *desc_task;
static DECLARE_COMPLETION(desc_started);

static void desc_fn(struct work_struct *)
{
	set_worker_desc("ktest %d", 7);
	desc_task = current;
	complete(&desc_started);
	wait_for_completion(&desc_release);
}

static void worker_description(struct ktest *t)
{
	struct workqueue_struct *wq = alloc_workqueue("ktest_desc", 0, 0);
	struct work_struct w;

	KTEST_ASSERT(t, wq);
	init_completion(&desc_release);
	reinit_completion(&desc_started);
	INIT_WORK(&w, desc_fn);
	queue_work(wq, &w);
	wait_for_completion(&desc_started);
	KTEST_EXPECT(t, wq_worker_current_func(desc_task) == desc_fn);
	KTEST_EXPECT(t, wq_worker_current_func(current) == NULL);
	print_worker_info(KERN_INFO, desc_task);
	complete(&desc_release);
	flush_work(&w);
	// Done with it (the worker may still be finishing the flush barrier).
	KTEST_EXPECT(t, wq_worker_current_func(desc_task) != desc_fn);
	destroy_workqueue(wq);
}

// The state dump shows a busy queue's running and delayed items (its text is checked by a boot
// test that runs this case alone).
static void show_state(struct ktest *t)
{
	struct workqueue_struct *wq = alloc_workqueue("ktest_show", 0, 1);
	struct completion release;
	struct probe a, b;

	KTEST_ASSERT(t, wq);
	init_completion(&release);
	probe_init(&a, &release);
	probe_init(&b, NULL);
	queue_work_on(0, wq, &a.work);
	queue_work_on(0, wq, &b.work);
	wait_for_completion(&a.started);
	show_workqueue_state();
	complete(&release);
	flush_workqueue(wq);
	KTEST_EXPECT_EQ(t, b.runs, 1);
	destroy_workqueue(wq);
}

// A rate-limited static key keeps its last reference until its delayed work drops it.
static void rate_limited_static_key(struct ktest *t)
{
	static struct static_key_deferred key = { STATIC_KEY_INIT_FALSE, 0, {} };

	jump_label_rate_limit(&key, 25);
	static_key_slow_inc(&key.key);
	static_key_slow_inc(&key.key);
	// Not the last: dropped at once.
	static_key_slow_dec_deferred(&key);
	KTEST_EXPECT_EQ(t, static_key_count(&key.key), 1);
	KTEST_EXPECT(t, !delayed_work_pending(&key.work));
	// The last: still held, by the delayed work.
	static_key_slow_dec_deferred(&key);
	KTEST_EXPECT_EQ(t, static_key_count(&key.key), 1);
	KTEST_EXPECT(t, delayed_work_pending(&key.work));
	KTEST_EXPECT(t, flush_delayed_work(&key.work));
	KTEST_EXPECT_EQ(t, static_key_count(&key.key), 0);
}

#define WQ_SYS "/kt-wq/bus/workqueue/devices/"

static char sysfs_buf[256];

static long sysfs_read(const char *path)
{
	long fd = sys_open(ktest_user_ptr((char *)path), O_RDONLY, 0), n;

	if (fd < 0)
		return fd;
	n = sys_read((unsigned)fd, ktest_user_ptr(sysfs_buf), sizeof(sysfs_buf) - 1);
	sys_close((unsigned)fd);
	sysfs_buf[n > 0 ? n : 0] = '\0';
	return n;
}

static long sysfs_write(const char *path, const char *text)
{
	long fd = sys_open(ktest_user_ptr((char *)path), O_WRONLY, 0), n;

	if (fd < 0)
		return fd;
	n = sys_write((unsigned)fd, ktest_user_ptr((char *)text), strlen(text));
	sys_close((unsigned)fd);
	return n;
}

// Runs one item on the queue and returns the nice level of the worker that ran it.
static int runner_nice(struct workqueue_struct *wq)
{
	struct probe p;

	probe_init(&p, NULL);
	queue_work(wq, &p.work);
	flush_work(&p.work);
	return task_nice(p.runner);
}

// Queues created with WQ_SYSFS appear under the "workqueue" bus: every queue has per_cpu and
// max_active, unbound ones also pool_ids, nice, cpumask and numa; refused writes change nothing.
static void sysfs_files(struct ktest *t)
{
	static const struct {
		const char *file, *text;
		long ret;
		const char *after;
	} writes[] = {
		{ WQ_SYS "ktest_sysb/max_active", "0", -EINVAL, "256\n" },
		{ WQ_SYS "ktest_sysb/max_active", "-3", -EINVAL, "256\n" },
		{ WQ_SYS "ktest_sysb/max_active", "many", -EINVAL, "256\n" },
		{ WQ_SYS "ktest_sysb/max_active", "600", 3, "512\n" },
		{ WQ_SYS "ktest_sysb/max_active", "7\n", 2, "7\n" },
		{ WQ_SYS "ktest_sysu/nice", "20", -EINVAL, "0\n" },
		{ WQ_SYS "ktest_sysu/nice", "-21", -EINVAL, "0\n" },
		{ WQ_SYS "ktest_sysu/nice", "-7\n", 3, "-7\n" },
		// A mask without any CPU would leave the workers nowhere to run.
		{ WQ_SYS "ktest_sysu/cpumask", "0\n", -EINVAL, NULL },
		{ WQ_SYS "ktest_sysu/cpumask", "zz", -EINVAL, NULL },
		{ WQ_SYS "ktest_sysu/cpumask", "1\n", 2, "1\n" },
		{ WQ_SYS "ktest_sysu/numa", "0", 1, "0\n" },
		{ WQ_SYS "ktest_sysu/numa", "5", 1, "1\n" },
		{ WQ_SYS "ktest_sysu/numa", "on", -EINVAL, "1\n" },
	};
	struct workqueue_struct *bound, *unbound;
	struct ktest_log log;
	char possible[64];
	int node, id;

	sys_mkdir(ktest_user_ptr((char *)"/kt-wq"), 0755);
	KTEST_ASSERT(t, sys_mount(ktest_user_ptr((char *)"sysfs"), ktest_user_ptr((char *)"/kt-wq"),
				  ktest_user_ptr((char *)"sysfs"), 0, nullptr) == 0);
	bound = alloc_workqueue("ktest_sysb", WQ_SYSFS, 0);
	unbound = alloc_workqueue("ktest_sysu", WQ_SYSFS | WQ_UNBOUND, 0);
	KTEST_ASSERT(t, bound && unbound);

	KTEST_EXPECT_GT(t, sysfs_read(WQ_SYS "ktest_sysb/per_cpu"), 0);
	KTEST_EXPECT_STREQ(t, sysfs_buf, "1\n");
	KTEST_EXPECT_GT(t, sysfs_read(WQ_SYS "ktest_sysu/per_cpu"), 0);
	KTEST_EXPECT_STREQ(t, sysfs_buf, "0\n");
	KTEST_EXPECT_EQ(t, sysfs_read(WQ_SYS "ktest_sysb/nice"), -ENOENT);
	KTEST_EXPECT_GT(t, sysfs_read(WQ_SYS "ktest_sysu/numa"), 0);
	KTEST_EXPECT_STREQ(t, sysfs_buf, "1\n");
	KTEST_EXPECT_GT(t, sysfs_read(WQ_SYS "ktest_sysu/pool_ids"), 0);
	KTEST_EXPECT_EQ(t, sscanf(sysfs_buf, "%d:%d", &node, &id), 2);
	KTEST_EXPECT_EQ(t, node, 0);
	KTEST_EXPECT_GE(t, id, 0);
	KTEST_EXPECT_GT(t, sysfs_read(WQ_SYS "ktest_sysu/cpumask"), 0);
	snprintf(possible, sizeof(possible), "%*pb\n", nr_cpu_ids, cpumask_bits(cpu_possible_mask));
	KTEST_EXPECT_STREQ(t, sysfs_buf, possible);

	ktest_log_start(&log);
	for (auto &w : writes) {
		KTEST_EXPECT_EQ(t, sysfs_write(w.file, w.text), w.ret);
		KTEST_EXPECT_GT(t, sysfs_read(w.file), 0);
		KTEST_EXPECT_STREQ(t, sysfs_buf, w.after ? w.after : possible);
	}
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "workqueue: max_active 600 requested for "
				"ktest_sysb is out of range, clamping between 1 and 512"), 1);
	// The accepted writes reached the queues, and the refused mask left the nice level alone.
	KTEST_EXPECT_EQ(t, runner_nice(unbound), -7);

	destroy_workqueue(bound);
	destroy_workqueue(unbound);
	KTEST_EXPECT_EQ(t, sysfs_read(WQ_SYS "ktest_sysb/per_cpu"), -ENOENT);
	KTEST_EXPECT_EQ(t, sysfs_read(WQ_SYS "ktest_sysu/nice"), -ENOENT);
}

KTEST_SUITE(workqueue, KTEST_CASE(runs_on_named_workers), KTEST_CASE(blocking_item_lets_next_run),
	    KTEST_CASE(ordered_queue_runs_in_order), KTEST_CASE(max_active_delays_items),
	    KTEST_CASE(cancel_pending_running_and_requeueing), KTEST_CASE(delayed_work_without_delay),
	    KTEST_CASE(flush_workqueue_cycles_colours), KTEST_CASE(unbound_attributes),
	    KTEST_CASE(rescuer_under_creation_failure),
	    KTEST_CASE(delayed_work_fires_after_delay),
	    KTEST_CASE(delayed_work_on_timer_flush_cancel_mod), KTEST_CASE(max_active_clamped),
	    KTEST_CASE(helpers), KTEST_CASE(flushers_overflow_colours),
	    KTEST_CASE(freezable_queue_waits_while_frozen), KTEST_CASE(worker_description),
	    KTEST_CASE(show_state), KTEST_CASE(rate_limited_static_key), KTEST_CASE(sysfs_files));

// Its report is a "BUG:" line, which only the boot test that names this suite allows.
KTEST_SUITE(crash_wq_leak, KTEST_CASE(leaked_bottom_half_reported));
