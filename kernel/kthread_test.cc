// Kernel threads: creation through kthreadd, stopping, parking, binding, and kthread workers.
#include <norvo/ktest.h>
#include <norvo/kthread.h>
#include <norvo/string.h>
#include <norvo/delay.h>
#include "sched/thread_fixture.h"
#include <norvo/ktest_task.h>

static int runs;

static int return_data(void *data)
{
	runs++;
	ktest_sleep_until_stopped();
	return (int)(unsigned long)data;
}

static void create_and_stop(struct ktest *t)
{
	runs = 0;
	struct task_struct *k = kthread_create(return_data, (void *)42, "ktest_%s_%d", "made", 7);

	KTEST_ASSERT(t, !IS_ERR(k));
	// Created asleep, never run: its function waits for the creator's wake-up.
	KTEST_EXPECT_EQ(t, runs, 0);
	KTEST_EXPECT_EQ(t, k->state, TASK_UNINTERRUPTIBLE);
	KTEST_EXPECT_STREQ(t, k->comm, "ktest_made_7");
	KTEST_EXPECT_EQ(t, k->real_parent, kthreadd_task);
	KTEST_EXPECT(t, k->flags & PF_KTHREAD);
	KTEST_EXPECT_EQ(t, kthread_data(k), (void *)42);
	KTEST_EXPECT_EQ(t, probe_kthread_data(k), (void *)42);
	KTEST_EXPECT_EQ(t, k->policy, (unsigned int)SCHED_NORMAL);
	KTEST_EXPECT_EQ(t, k->nr_cpus_allowed, NR_CPUS);
	run_until_sleep(k);
	KTEST_EXPECT_EQ(t, runs, 1);
	KTEST_EXPECT_EQ(t, kthread_stop(k), 42);

	// Stopped before it was ever woken: -EINTR, and the function never runs.
	k = kthread_create(return_data, (void *)42, "ktest_never");
	KTEST_ASSERT(t, !IS_ERR(k));
	get_task_struct(k);
	KTEST_EXPECT_EQ(t, kthread_stop(k), -EINTR);
	KTEST_EXPECT_EQ(t, runs, 1);
	// kthread_stop returns at the exit path's completion; on another CPU the thread may not be
	// reaped yet.
	for (int i = 0; i < 1000 && READ_ONCE(k->exit_state) != EXIT_DEAD; i++)
		msleep(1);
	KTEST_EXPECT_EQ(t, k->exit_state, EXIT_DEAD);
	// Its record is gone with it: park and unpark find nothing.
	KTEST_EXPECT(t, k->vfork_done == NULL);
	KTEST_EXPECT_EQ(t, kthread_park(k), -ENOSYS);
	KTEST_EXPECT(t, probe_kthread_data(k) == NULL);
	kthread_unpark(k);
	put_task_struct(k);

	// Names are cut to 15 characters.
	k = kthread_create(return_data, NULL, "ktest_a_very_long_thread_name");
	KTEST_ASSERT(t, !IS_ERR(k));
	KTEST_EXPECT_STREQ(t, k->comm, "ktest_a_very_lo");
	kthread_stop(k);

	// Woken at once (kthread_run) on this CPU: started a slice behind, it has not had its first
	// turn when the stop comes, finds the stop and never calls its function. Bound here, or
	// another CPU could run it at once.
	struct cpumask allowed;
	cpumask_copy(&allowed, &current->cpus_allowed);
	set_cpus_allowed_ptr(current, cpumask_of(raw_smp_processor_id()));
	k = kthread_create(return_data, (void *)5, "ktest_run");
	KTEST_ASSERT(t, !IS_ERR(k));
	kthread_bind(k, raw_smp_processor_id());
	wake_up_process(k);
	KTEST_EXPECT_EQ(t, k->on_rq, 1);
	KTEST_EXPECT_EQ(t, k->state, TASK_RUNNING);
	KTEST_EXPECT_EQ(t, kthread_stop(k), -EINTR);
	KTEST_EXPECT_EQ(t, runs, 1);
	set_cpus_allowed_ptr(current, &allowed);
}

static int park_loops;
static bool park_self_result;

// Parks when asked; counts its rounds.
static int parking_thread(void *)
{
	while (!kthread_should_stop()) {
		if (kthread_should_park())
			kthread_parkme();
		park_loops++;
		set_current_state(TASK_INTERRUPTIBLE);
		if (!kthread_should_stop() && !kthread_should_park())
			schedule();
		__set_current_state(TASK_RUNNING);
	}
	return 0;
}

static int park_self(void *)
{
	// The thread asks itself: the flag is set, nothing waits.
	park_self_result = kthread_park(current) == 0 && kthread_should_park();
	kthread_parkme();
	return 0;
}

static void park_and_unpark(struct ktest *t)
{
	park_loops = 0;
	struct task_struct *k = kthread_create(parking_thread, NULL, "ktest_park");

	KTEST_ASSERT(t, !IS_ERR(k));
	// Here, where letting the others run is one yield: woken freely it may go to an idle CPU.
	kthread_bind(k, smp_processor_id());
	run_until_sleep(k);
	KTEST_EXPECT_EQ(t, park_loops, 1);

	KTEST_EXPECT_EQ(t, kthread_park(k), 0);
	KTEST_EXPECT_EQ(t, k->state, TASK_PARKED);
	KTEST_EXPECT_EQ(t, park_loops, 1);
	// Already parked: at once.
	KTEST_EXPECT_EQ(t, kthread_park(k), 0);
	// A plain wake-up does not unpark it.
	KTEST_EXPECT_EQ(t, wake_up_process(k), 0);
	KTEST_EXPECT_EQ(t, k->state, TASK_PARKED);

	catch_up(k);
	kthread_unpark(k);
	let_others_run();
	KTEST_EXPECT_EQ(t, park_loops, 2);
	KTEST_EXPECT_EQ(t, k->state, TASK_INTERRUPTIBLE);
	// A parked thread is unparked by a stop.
	KTEST_EXPECT_EQ(t, kthread_park(k), 0);
	KTEST_EXPECT_EQ(t, kthread_stop(k), 0);

	park_self_result = false;
	k = kthread_create(park_self, NULL, "ktest_parkself");
	KTEST_ASSERT(t, !IS_ERR(k));
	run_until_sleep(k);
	KTEST_EXPECT(t, park_self_result);
	KTEST_EXPECT_EQ(t, k->state, TASK_PARKED);
	KTEST_EXPECT_EQ(t, kthread_stop(k), 0);
}

static void binding(struct ktest *t)
{
	struct task_struct *k = kthread_create(return_data, NULL, "ktest_bind");

	KTEST_ASSERT(t, !IS_ERR(k));
	kthread_bind(k, 0);
	KTEST_EXPECT_EQ(t, k->nr_cpus_allowed, 1);
	KTEST_EXPECT(t, cpumask_test_cpu(0, &k->cpus_allowed));
	KTEST_EXPECT(t, k->flags & PF_NO_SETAFFINITY);
	kthread_stop(k);

	// A per-CPU thread starts parked and is bound when unparked.
	runs = 0;
	k = kthread_create_on_cpu(parking_thread, NULL, 0, "ktest_cpu/%u");
	KTEST_ASSERT(t, !IS_ERR(k));
	KTEST_EXPECT_STREQ(t, k->comm, "ktest_cpu/0");
	KTEST_EXPECT_EQ(t, k->state, TASK_PARKED);
	KTEST_EXPECT(t, !(k->flags & PF_NO_SETAFFINITY));
	park_loops = 0;
	catch_up(k);
	kthread_unpark(k);
	KTEST_EXPECT(t, k->flags & PF_NO_SETAFFINITY);
	KTEST_EXPECT_EQ(t, k->nr_cpus_allowed, 1);
	// CPU 0 runs it, which may not be this one.
	yield_until(READ_ONCE(park_loops) == 1);
	KTEST_EXPECT_EQ(t, park_loops, 1);
	kthread_stop(k);
}

// ---- Workers ----

static int work_runs[3];

static void count_work(struct kthread_work *work)
{
	work_runs[work->func == count_work ? 0 : 1]++;
}

static void count_other_work(struct kthread_work *)
{
	work_runs[2]++;
}

static void workers(struct ktest *t)
{
	static DEFINE_KTHREAD_WORKER(worker);
	static DEFINE_KTHREAD_WORK(work, count_work);
	static DEFINE_KTHREAD_WORK(other, count_other_work);
	static DEFINE_KTHREAD_WORK(never, count_other_work);

	memset(work_runs, 0, sizeof(work_runs));
	struct task_struct *k = kthread_create(kthread_worker_fn, &worker, "ktest_worker");
	KTEST_ASSERT(t, !IS_ERR(k));
	// On this CPU the worker only runs when the case gives the CPU away: what is queued in
	// between is still pending.
	kthread_bind(k, raw_smp_processor_id());
	run_until_sleep(k);
	KTEST_EXPECT_EQ(t, worker.task, k);
	KTEST_EXPECT(t, worker.current_work == NULL);

	// Twice before it runs: queued once.
	KTEST_EXPECT(t, queue_kthread_work(&worker, &work));
	KTEST_EXPECT(t, !queue_kthread_work(&worker, &work));
	KTEST_EXPECT(t, queue_kthread_work(&worker, &other));
	KTEST_EXPECT_EQ(t, work.worker, &worker);
	flush_kthread_work(&work);
	KTEST_EXPECT_EQ(t, work_runs[0], 1);
	KTEST_EXPECT(t, list_empty(&work.node));
	flush_kthread_worker(&worker);
	KTEST_EXPECT_EQ(t, work_runs[2], 1);
	KTEST_EXPECT_EQ(t, work_runs[0], 1);

	// Never queued, or done: the flush returns at once.
	flush_kthread_work(&never);
	flush_kthread_work(&work);
	KTEST_EXPECT_EQ(t, work_runs[0], 1);

	// Queued from interrupt-disabled context, served in order.
	unsigned long flags;
	local_irq_save(flags);
	queue_kthread_work(&worker, &other);
	queue_kthread_work(&worker, &work);
	local_irq_restore(flags);
	flush_kthread_worker(&worker);
	KTEST_EXPECT_EQ(t, work_runs[0], 2);
	KTEST_EXPECT_EQ(t, work_runs[2], 2);

	KTEST_EXPECT_EQ(t, kthread_stop(k), 0);
	KTEST_EXPECT(t, worker.task == NULL);
}

KTEST_SUITE(kthread,
	KTEST_CASE(create_and_stop),
	KTEST_CASE(park_and_unpark),
	KTEST_CASE(binding),
	KTEST_CASE(workers));
