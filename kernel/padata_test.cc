// Parallel data processing: order of the serial callbacks whatever the parallel steps' lengths
// and finishing order, the reorder timer, submissions across a CPU going offline and across
// mask changes, hand-backs that come after a stop or a replacement has begun, the refusals, and
// the mask files.
#include <norvo/ktest.h>
#include <norvo/ktest_task.h>
#include <norvo/padata.h>
#include <norvo/atomic.h>
#include <norvo/completion.h>
#include <norvo/cpu.h>
#include <norvo/delay.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/jiffies.h>
#include <norvo/kthread.h>
#include <norvo/rcupdate.h>
#include <norvo/sched.h>
#include <norvo/slab.h>
#include <norvo/smp.h>
#include <norvo/string.h>
#include <norvo/sysfs.h>
#include <asm/page.h>

// ---- fixture ----------------------------------------------------------------------------------

struct job {
	struct padata_priv padata;
	int id;
	unsigned int spin_us;
	// How long the serial callback takes once it has its slot.
	unsigned int serial_spin_us;
	int par_cpu;
	int ser_cpu;
};

enum { MAX_JOBS = MAX_OBJ_NUM + 1 };

// One run at a time: the callbacks find their bookkeeping here.
struct padata_run {
	struct job jobs[MAX_JOBS];
	int order[MAX_JOBS];
	// A callback takes its slot in `served` first and counts itself in `recorded` once its
	// slot and CPU are written: with callbacks on several CPUs, the last slot can be taken
	// while an earlier one is still being filled in, so only `recorded` may end the wait.
	atomic_t served;
	atomic_t recorded;
	atomic_t par_ran;
	int expected;
	// The parallel step leaves the hand-back to the case.
	bool hold;
	struct completion all_served;
};
KTEST_BIG_STATIC(struct padata_run, R, 1);

static void job_parallel(struct padata_priv *padata)
{
	struct job *j = container_of(padata, struct job, padata);

	j->par_cpu = (int)smp_processor_id();
	if (j->spin_us)
		udelay(j->spin_us);
	atomic_inc(&R->par_ran);
	if (!READ_ONCE(R->hold))
		padata_do_serial(padata);
}

static void job_serial(struct padata_priv *padata)
{
	struct job *j = container_of(padata, struct job, padata);
	int slot = atomic_inc_return(&R->served) - 1;

	if (j->serial_spin_us)
		udelay(j->serial_spin_us);
	j->ser_cpu = (int)smp_processor_id();
	if (slot < MAX_JOBS)
		R->order[slot] = j->id;
	// Orders the writes above before the count the waiter goes by.
	if (atomic_inc_return(&R->recorded) == READ_ONCE(R->expected))
		complete(&R->all_served);
}

static void run_reset(int expected, bool hold)
{
	memset(R->order, 0xff, sizeof(R->order));
	atomic_set(&R->served, 0);
	atomic_set(&R->recorded, 0);
	atomic_set(&R->par_ran, 0);
	R->expected = expected;
	R->hold = hold;
	init_completion(&R->all_served);
}

static struct job *job_init(int id, unsigned int spin_us)
{
	struct job *j = &R->jobs[id];

	memset(j, 0, sizeof(*j));
	j->id = id;
	j->spin_us = spin_us;
	j->par_cpu = j->ser_cpu = -1;
	j->padata.parallel = job_parallel;
	j->padata.serial = job_serial;
	return j;
}

static bool wait_served(void)
{
	return wait_for_completion_timeout(&R->all_served, 20 * HZ) != 0;
}

static struct workqueue_struct *test_wq;

// Kept for the whole run: every case's instance uses it.
static struct workqueue_struct *wq_get(void)
{
	if (!test_wq)
		test_wq = alloc_workqueue("ktest_padata", 0, 0);
	return test_wq;
}

static struct padata_instance *instance_new(struct ktest *t, const struct cpumask *pcpu,
					    const struct cpumask *cbcpu)
{
	KTEST_EXPECT(t, wq_get() != NULL);
	if (!test_wq)
		return NULL;
	struct padata_instance *pinst = padata_alloc(test_wq, pcpu, cbcpu);
	KTEST_EXPECT(t, pinst != NULL);
	if (pinst)
		KTEST_EXPECT_EQ(t, padata_start(pinst), 0);
	return pinst;
}

static struct parallel_data *current_pd(struct padata_instance *pinst)
{
	return rcu_dereference_protected(pinst->pd, 1);
}

// The CPU the i-th object goes to: the CPUs of the parallel mask in rotation.
static int nth_cpu(const struct cpumask *mask, int i)
{
	int cpu, n = i % (int)cpumask_weight(mask);

	for_each_cpu(cpu, mask)
		if (n-- == 0)
			return cpu;
	return -1;
}

static int highest_online_cpu(void)
{
	int cpu, last = -1;

	for_each_online_cpu(cpu)
		last = cpu;
	return last > 0 ? last : -1;
}

static int submit(struct padata_instance *pinst, struct job *j, int cb_cpu)
{
	return padata_do_parallel(pinst, &j->padata, cb_cpu);
}

// Records the kinds and the parallel mask of the last change notification.
static struct {
	struct notifier_block nb;
	int calls;
	unsigned long kinds;
	struct cpumask pcpu;
	struct cpumask cbcpu;
} change;

static int change_cb(struct notifier_block *, unsigned long kinds, void *data)
{
	const struct padata_cpumask *m = (const struct padata_cpumask *)data;

	change.calls++;
	change.kinds = kinds;
	cpumask_copy(&change.pcpu, m->pcpu);
	cpumask_copy(&change.cbcpu, m->cbcpu);
	return NOTIFY_OK;
}

static void change_watch(struct padata_instance *pinst)
{
	memset(&change, 0, sizeof(change));
	change.nb.notifier_call = change_cb;
	padata_register_cpumask_notifier(pinst, &change.nb);
}

// ---- order ------------------------------------------------------------------------------------

// Many objects whose parallel steps take varying time reach their serial callbacks in
// submission order, each on its callback CPU, after a parallel step on the CPU the rotation
// gives it. With callbacks spread over several CPUs, the order holds per callback CPU, also
// while one CPU's callback near the end is slow and the other CPUs finish first.
static void order_kept_whatever_the_parallel_time(struct ktest *t)
{
	enum { N = 200, NONE = -1 };
	static const struct {
		const char *name;
		unsigned int (*spin)(int id);
		bool spread_callbacks;
		int slow_callback;
	} cases[] = {
		{ "equal", [](int) { return 20u; }, false, NONE },
		{ "early ones slowest", [](int id) { return (unsigned int)(200 - id) * 2; }, false,
		  NONE },
		{ "scattered", [](int id) { return (unsigned int)((id * 37) % 11) * 25; }, false, NONE },
		{ "scattered, spread callbacks", [](int id) { return (unsigned int)((id * 53) % 7) * 30; },
		  true, NONE },
		{ "spread callbacks, a late one slow", [](int) { return 0u; }, true, N - 3 },
	};

	for (const auto &c : cases) {
		struct padata_instance *pinst = instance_new(t, cpu_online_mask, cpu_online_mask);
		if (!pinst)
			return;
		struct cpumask pcpu;
		cpumask_copy(&pcpu, current_pd(pinst)->cpumask.pcpu);
		int ncb = (int)num_online_cpus();

		run_reset(N, false);
		for (int i = 0; i < N; i++) {
			int cb = c.spread_callbacks ? nth_cpu(cpu_online_mask, i % ncb) : 0;
			struct job *j = job_init(i, c.spin(i));
			if (i == c.slow_callback)
				j->serial_spin_us = 3000;
			KTEST_EXPECT_EQ(t, submit(pinst, j, cb), 0);
		}
		KTEST_EXPECT_MSG(t, wait_served(), "%s: %d of %d served", c.name,
				 atomic_read(&R->served), N);
		KTEST_EXPECT_EQ(t, atomic_read(&R->served), N);

		int last_on[NR_CPUS];
		for (int &l : last_on)
			l = -1;
		bool in_order = true, placed = true, filled = true;
		for (int s = 0; s < N && s < atomic_read(&R->served); s++) {
			if (R->order[s] < 0 || R->order[s] >= N) {
				filled = false;
				continue;
			}
			const struct job *j = &R->jobs[R->order[s]];
			if (j->ser_cpu < 0 || j->ser_cpu >= NR_CPUS) {
				placed = false;
				continue;
			}
			if (!c.spread_callbacks && R->order[s] != s)
				in_order = false;
			if (j->id <= last_on[j->ser_cpu])
				in_order = false;
			last_on[j->ser_cpu] = j->id;
			int cb = c.spread_callbacks ? nth_cpu(cpu_online_mask, j->id % ncb) : 0;
			if (j->ser_cpu != cb || j->par_cpu != nth_cpu(&pcpu, j->id))
				placed = false;
		}
		KTEST_EXPECT_MSG(t, filled, "%s: a callback's record is missing", c.name);
		KTEST_EXPECT_MSG(t, in_order, "%s: serial callbacks out of order", c.name);
		KTEST_EXPECT_MSG(t, placed, "%s: a step ran on the wrong CPU", c.name);
		padata_free(pinst);
	}
}

// Hand-backs in the order 1, 0, 3, 2 release the callbacks in pairs, in the order 0, 1, 2, 3:
// with two parallel CPUs and with one, where the second object finishes before the first on
// the same CPU. The case's own thread hands them back, away from the CPUs that ran the steps,
// as happens to the steps of a CPU that has gone offline.
static void callbacks_wait_for_earlier_objects(struct ktest *t)
{
	static const struct {
		int handback;
		int served_after;
	} steps[] = { { 1, 0 }, { 0, 2 }, { 3, 2 }, { 2, 4 } };
	struct padata_instance *pinst = instance_new(t, cpu_online_mask, cpu_online_mask);
	if (!pinst)
		return;

	run_reset(4, true);
	for (int i = 0; i < 4; i++)
		KTEST_EXPECT_EQ(t, submit(pinst, job_init(i, 0), 0), 0);
	flush_workqueue(test_wq);
	KTEST_EXPECT_EQ(t, atomic_read(&R->par_ran), 4);

	for (const auto &s : steps) {
		padata_do_serial(&R->jobs[s.handback].padata);
		flush_workqueue(test_wq);
		KTEST_EXPECT_MSG(t, atomic_read(&R->served) == s.served_after,
				 "after handing back %d: %d served, expected %d", s.handback,
				 atomic_read(&R->served), s.served_after);
	}
	for (int i = 0; i < 4; i++)
		KTEST_EXPECT_EQ(t, R->order[i], i);
	padata_free(pinst);
}

// A hand-back that loses the try-lock to a holder that does not look again leaves its object
// waiting: the timer that the earlier step armed delivers it within a second. With a single
// parallel CPU the next object's own hand-back is what continues, so no timer is armed at all.
static void timer_delivers_after_lost_race(struct ktest *t)
{
	struct padata_instance *pinst = instance_new(t, cpu_online_mask, cpu_online_mask);
	if (!pinst)
		return;
	struct parallel_data *pd = current_pd(pinst);
	bool one_queue = cpumask_weight(pd->cpumask.pcpu) == 1;

	run_reset(2, true);
	KTEST_EXPECT_EQ(t, submit(pinst, job_init(0, 0), 0), 0);
	KTEST_EXPECT_EQ(t, submit(pinst, job_init(1, 0), 0), 0);
	flush_workqueue(test_wq);

	padata_do_serial(&R->jobs[1].padata);
	KTEST_EXPECT_EQ(t, atomic_read(&pd->reorder_objects), 1);
	if (one_queue) {
		KTEST_EXPECT(t, !timer_pending(&pd->timer));
		padata_do_serial(&R->jobs[0].padata);
		KTEST_EXPECT(t, wait_served());
	} else {
		KTEST_EXPECT(t, timer_pending(&pd->timer));
		spin_lock_bh(&pd->lock);
		padata_do_serial(&R->jobs[0].padata);
		spin_unlock_bh(&pd->lock);
		unsigned long start = jiffies;
		flush_workqueue(test_wq);
		KTEST_EXPECT_EQ(t, atomic_read(&R->served), 0);
		KTEST_EXPECT(t, wait_served());
		KTEST_EXPECT_LE(t, jiffies - start, HZ + HZ / 10);
	}
	KTEST_EXPECT_EQ(t, atomic_read(&pd->reorder_objects), 0);
	KTEST_EXPECT_EQ(t, R->order[0], 0);
	KTEST_EXPECT_EQ(t, R->order[1], 1);
	padata_free(pinst);
}

// ---- reconfiguration under load ---------------------------------------------------------------

enum { STREAM = 300 };

static struct {
	struct padata_instance *pinst;
	atomic_t submitted;
	int refused;
	struct completion done;
} stream;

static int stream_fn(void *)
{
	for (int i = 0; i < STREAM; i++) {
		struct job *j = job_init(i, (unsigned int)(i * 29 % 13) * 15);
		int err;

		// Retried at once: the first objects after a replacement are the ones that show a
		// configuration published before it was complete.
		while ((err = submit(stream.pinst, j, 0)) == -EBUSY)
			yield();
		if (err)
			stream.refused++;
		atomic_inc(&stream.submitted);
	}
	complete(&stream.done);
	return 0;
}

static bool wait_submitted(int n)
{
	for (int i = 0; i < 2000 && atomic_read(&stream.submitted) < n; i++)
		msleep(1);
	return atomic_read(&stream.submitted) >= n;
}

// A stream of objects keeps its order, and none is lost, while the configuration changes under
// it: a parallel CPU taken offline and brought back, or (with one CPU) the masks set again.
static void stream_survives_reconfiguration(struct ktest *t)
{
	cpumask_t saved;
	int victim = highest_online_cpu();

	bool pinned = ktest_pin_to_cpu0(&saved);
	KTEST_ASSERT(t, pinned);
	struct padata_instance *pinst = instance_new(t, cpu_possible_mask, cpu_possible_mask);
	if (!pinst) {
		ktest_unpin(&saved);
		return;
	}
	change_watch(pinst);
	run_reset(STREAM, false);
	stream.pinst = pinst;
	stream.refused = 0;
	atomic_set(&stream.submitted, 0);
	init_completion(&stream.done);
	struct task_struct *k = kthread_run(stream_fn, NULL, "ktest_padata");
	KTEST_ASSERT(t, !IS_ERR(k));

	KTEST_EXPECT(t, wait_submitted(STREAM / 3));
	if (victim > 0) {
		KTEST_EXPECT_EQ(t, cpu_down((unsigned int)victim), 0);
		KTEST_EXPECT_EQ(t, change.calls, 1);
		KTEST_EXPECT(t, change.kinds & PADATA_CPU_PARALLEL);
		KTEST_EXPECT(t, !cpumask_test_cpu(victim, &change.pcpu));
		KTEST_EXPECT(t, !cpumask_test_cpu(victim, current_pd(pinst)->cpumask.pcpu));
		KTEST_EXPECT(t, wait_submitted(2 * STREAM / 3));
		KTEST_EXPECT_EQ(t, cpu_up((unsigned int)victim), 0);
		KTEST_EXPECT_EQ(t, change.calls, 2);
		KTEST_EXPECT(t, cpumask_test_cpu(victim, current_pd(pinst)->cpumask.pcpu));
	} else {
		cpumask_t mask;
		cpumask_copy(&mask, cpu_possible_mask);
		KTEST_EXPECT_EQ(t, padata_set_cpumask(pinst, PADATA_CPU_PARALLEL, &mask), 0);
		KTEST_EXPECT(t, wait_submitted(2 * STREAM / 3));
		KTEST_EXPECT_EQ(t, padata_set_cpumasks(pinst, &mask, &mask), 0);
		// The effective masks stayed the same: nobody is told.
		KTEST_EXPECT_EQ(t, change.calls, 0);
	}

	KTEST_EXPECT(t, wait_for_completion_timeout(&stream.done, 20 * HZ) != 0);
	KTEST_EXPECT_EQ(t, stream.refused, 0);
	KTEST_EXPECT(t, wait_served());
	KTEST_EXPECT_EQ(t, atomic_read(&R->served), STREAM);
	int misplaced = 0;
	for (int i = 0; i < STREAM; i++)
		if (R->order[i] != i)
			misplaced++;
	KTEST_EXPECT_EQ(t, misplaced, 0);
	padata_free(pinst);
	ktest_unpin(&saved);
}

// ---- late hand-backs ---------------------------------------------------------------------------

enum { LATE_STOP, LATE_MASKS_SET_AGAIN };

static struct {
	struct padata_instance *pinst;
	int op;
	struct completion done;
} late;

static int late_fn(void *)
{
	if (late.op == LATE_STOP) {
		padata_stop(late.pinst);
	} else {
		cpumask_t mask;
		cpumask_copy(&mask, cpu_online_mask);
		padata_set_cpumasks(late.pinst, &mask, &mask);
	}
	complete(&late.done);
	return 0;
}

// Whether the stop or the replacement has begun: its flag is set before it flushes.
static bool wait_flag(struct padata_instance *pinst, u8 flag, bool set)
{
	for (int i = 0; i < 2000 && !!(READ_ONCE(pinst->flags) & flag) != set; i++)
		msleep(1);
	return !!(READ_ONCE(pinst->flags) & flag) == set;
}

// Objects whose parallel step returned without handing them back (as one that only starts
// asynchronous work does) come back after a stop or a replacement has begun: the stop or the
// replacement waits for them, they reach their callbacks in order, and the old configuration
// is freed only after them.
static void late_handbacks_are_waited_for(struct ktest *t)
{
	static const struct {
		const char *name;
		int op;
		u8 flag;
		bool set;
		bool started_after;
	} cases[] = {
		{ "stop", LATE_STOP, PADATA_INIT, false, false },
		{ "masks set again", LATE_MASKS_SET_AGAIN, PADATA_RESET, true, true },
	};

	for (const auto &c : cases) {
		struct padata_instance *pinst = instance_new(t, cpu_online_mask, cpu_online_mask);
		if (!pinst)
			return;
		struct parallel_data *pd = current_pd(pinst);

		run_reset(3, true);
		for (int i = 0; i < 3; i++)
			KTEST_EXPECT_EQ(t, submit(pinst, job_init(i, 0), 0), 0);
		flush_workqueue(test_wq);
		KTEST_EXPECT_EQ(t, atomic_read(&R->par_ran), 3);
		// One back early, waiting on its reorder list for object 0.
		padata_do_serial(&R->jobs[1].padata);

		late.pinst = pinst;
		late.op = c.op;
		init_completion(&late.done);
		struct task_struct *k = kthread_run(late_fn, NULL, "ktest_padata_late");
		KTEST_ASSERT(t, !IS_ERR(k));
		KTEST_EXPECT_MSG(t, wait_flag(pinst, c.flag, c.set), "%s: never began", c.name);
		msleep(50);
		KTEST_EXPECT_MSG(t, !completion_done(&late.done), "%s: ended with objects inside",
				 c.name);
		KTEST_EXPECT_EQ(t, atomic_read(&R->served), 0);

		padata_do_serial(&R->jobs[0].padata);
		padata_do_serial(&R->jobs[2].padata);
		KTEST_EXPECT_MSG(t, wait_for_completion_timeout(&late.done, 20 * HZ) != 0,
				 "%s: still waiting after the hand-backs", c.name);
		KTEST_EXPECT(t, wait_served());
		for (int i = 0; i < 3; i++)
			KTEST_EXPECT_MSG(t, R->order[i] == i, "%s: callback %d was object %d", c.name,
					 i, R->order[i]);
		KTEST_EXPECT_EQ(t, !!(pinst->flags & PADATA_INIT), c.started_after);
		if (c.started_after) {
			KTEST_EXPECT(t, current_pd(pinst) != pd);
			run_reset(1, false);
			KTEST_EXPECT_EQ(t, submit(pinst, job_init(0, 0), 0), 0);
			KTEST_EXPECT(t, wait_served());
		}
		padata_free(pinst);
	}
}

// ---- refusals and configuration ---------------------------------------------------------------

// Submissions are refused while the instance is not started or stopped, for a callback CPU
// outside the serial mask, and beyond the limit of objects inside; the caller keeps the object.
static void submissions_refused(struct ktest *t)
{
	struct cpumask cb0;
	cpumask_clear(&cb0);
	cpumask_set_cpu(0, &cb0);

	struct padata_instance *pinst = padata_alloc(wq_get(), cpu_online_mask, &cb0);
	KTEST_ASSERT(t, pinst != NULL);
	run_reset(MAX_OBJ_NUM, true);

	KTEST_EXPECT_EQ(t, submit(pinst, job_init(0, 0), 0), -EINVAL);
	KTEST_EXPECT_EQ(t, padata_start(pinst), 0);
	static const int bad_cb[] = { -1, 1, NR_CPUS, 1000 };
	for (int cb : bad_cb)
		KTEST_EXPECT_MSG(t, submit(pinst, job_init(0, 0), cb) == -EINVAL,
				 "callback CPU %d accepted", cb);

	for (int i = 0; i < MAX_OBJ_NUM; i++)
		KTEST_EXPECT_EQ(t, submit(pinst, job_init(i, 0), 0), 0);
	struct job *extra = job_init(MAX_OBJ_NUM, 0);
	KTEST_EXPECT_EQ(t, submit(pinst, extra, 0), -EBUSY);
	KTEST_EXPECT(t, extra->padata.pd == NULL);

	flush_workqueue(test_wq);
	KTEST_EXPECT_EQ(t, atomic_read(&R->par_ran), MAX_OBJ_NUM);
	for (int i = 0; i < MAX_OBJ_NUM; i++)
		padata_do_serial(&R->jobs[i].padata);
	KTEST_EXPECT(t, wait_served());
	int misplaced = 0;
	for (int i = 0; i < MAX_OBJ_NUM; i++)
		if (R->order[i] != i)
			misplaced++;
	KTEST_EXPECT_EQ(t, misplaced, 0);

	padata_stop(pinst);
	KTEST_EXPECT_EQ(t, submit(pinst, job_init(0, 0), 0), -EINVAL);
	padata_free(pinst);
}

// Masks without an online CPU: refused at allocation; set later, they make the instance invalid
// and stopped until a usable mask comes back. Wrong kinds are refused and change nothing.
static void mask_changes(struct ktest *t)
{
	struct cpumask none, cpu0, all;
	cpumask_clear(&none);
	cpumask_clear(&cpu0);
	cpumask_set_cpu(0, &cpu0);
	cpumask_copy(&all, cpu_online_mask);
	bool several = num_online_cpus() > 1;

	KTEST_EXPECT(t, padata_alloc(wq_get(), &none, &all) == NULL);
	KTEST_EXPECT(t, padata_alloc(wq_get(), &all, &none) == NULL);

	struct padata_instance *pinst = instance_new(t, &all, &all);
	if (!pinst)
		return;
	change_watch(pinst);
	run_reset(1, false);

	KTEST_EXPECT_EQ(t, padata_set_cpumask(pinst, 0, &cpu0), -EINVAL);
	KTEST_EXPECT_EQ(t, padata_set_cpumask(pinst, PADATA_CPU_SERIAL | PADATA_CPU_PARALLEL, &cpu0),
			-EINVAL);
	KTEST_EXPECT_EQ(t, padata_add_cpu(pinst, 0, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, padata_remove_cpu(pinst, 0, 8), -EINVAL);
	KTEST_EXPECT(t, cpumask_equal(pinst->cpumask.pcpu, &all));
	KTEST_EXPECT_EQ(t, change.calls, 0);

	// Narrowing the parallel mask tells the chain only when the effective mask changes.
	KTEST_EXPECT_EQ(t, padata_set_cpumask(pinst, PADATA_CPU_PARALLEL, &cpu0), 0);
	KTEST_EXPECT_EQ(t, change.calls, several ? 1 : 0);
	if (several) {
		KTEST_EXPECT_EQ(t, change.kinds, PADATA_CPU_PARALLEL);
		KTEST_EXPECT(t, cpumask_equal(&change.pcpu, &cpu0));
	}

	// Removing the last parallel CPU invalidates and stops; adding it back restarts.
	KTEST_EXPECT_EQ(t, padata_remove_cpu(pinst, 0, PADATA_CPU_PARALLEL), 0);
	KTEST_EXPECT(t, pinst->flags & PADATA_INVALID);
	KTEST_EXPECT(t, !(pinst->flags & PADATA_INIT));
	KTEST_EXPECT_EQ(t, submit(pinst, job_init(0, 0), 0), -EINVAL);
	KTEST_EXPECT_EQ(t, padata_start(pinst), -EINVAL);
	KTEST_EXPECT_EQ(t, submit(pinst, job_init(0, 0), 0), -EINVAL);
	KTEST_EXPECT_EQ(t, padata_add_cpu(pinst, 0, PADATA_CPU_PARALLEL), 0);
	KTEST_EXPECT(t, !(pinst->flags & PADATA_INVALID));
	KTEST_EXPECT_EQ(t, submit(pinst, job_init(0, 0), 0), 0);
	KTEST_EXPECT(t, wait_served());

	// A stop the user asked for survives a change that leaves the masks usable.
	padata_stop(pinst);
	KTEST_EXPECT_EQ(t, padata_set_cpumasks(pinst, &all, &all), 0);
	KTEST_EXPECT(t, !(pinst->flags & PADATA_INIT));
	KTEST_EXPECT_EQ(t, submit(pinst, job_init(0, 0), 0), -EINVAL);
	padata_free(pinst);
}

static ssize_t attr_io(struct padata_instance *pinst, const char *name, const char *in, char *out)
{
	struct kobj_type *kt = pinst->kobj.ktype;

	for (struct attribute **a = kt->default_attrs; *a; a++) {
		if (strcmp((*a)->name, name))
			continue;
		if (in)
			return kt->sysfs_ops->store(&pinst->kobj, *a, in, strlen(in));
		return kt->sysfs_ops->show(&pinst->kobj, *a, out);
	}
	return -ENOENT;
}

// The two files read the configured masks in hexadecimal, one digit per four CPU numbers, and
// take a hexadecimal mask; a mask without online CPUs stops the instance until a usable one is
// written.
static void mask_files(struct ktest *t)
{
	struct padata_instance *pinst = instance_new(t, cpu_online_mask, cpu_online_mask);
	if (!pinst)
		return;
	char *buf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	KTEST_ASSERT(t, buf != NULL);
	// "1" (CPU 0 alone) padded to the digits nr_cpu_ids bits take.
	char one[16];
	int digits = (nr_cpu_ids + 3) / 4;
	for (int i = 0; i < digits - 1; i++)
		one[i] = '0';
	one[digits - 1] = '1';
	one[digits] = '\n';
	one[digits + 1] = '\0';

	static const struct {
		const char *file;
		const char *write;
		int result;
	} writes[] = {
		{ "parallel_cpumask", "1\n", 2 },
		{ "serial_cpumask", "1", 1 },
		{ "serial_cpumask", "zz", -EINVAL },
		{ "parallel_cpumask", "", -EINVAL },
	};
	for (const auto &w : writes) {
		int got = (int)attr_io(pinst, w.file, w.write, NULL);
		KTEST_EXPECT_MSG(t, got == w.result, "writing \"%s\" to %s: %d, expected %d",
				 w.write, w.file, got, w.result);
	}
	static const char *const files[] = { "parallel_cpumask", "serial_cpumask" };
	for (const char *file : files) {
		memset(buf, 0, PAGE_SIZE);
		KTEST_EXPECT_EQ(t, attr_io(pinst, file, NULL, buf), (ssize_t)strlen(one));
		KTEST_EXPECT_STREQ(t, buf, one);
	}

	run_reset(1, false);
	KTEST_EXPECT_EQ(t, attr_io(pinst, "parallel_cpumask", "0\n", NULL), 2);
	KTEST_EXPECT(t, !(pinst->flags & PADATA_INIT));
	KTEST_EXPECT_EQ(t, submit(pinst, job_init(0, 0), 0), -EINVAL);
	KTEST_EXPECT_EQ(t, attr_io(pinst, "parallel_cpumask", "1\n", NULL), 2);
	KTEST_EXPECT_EQ(t, submit(pinst, job_init(0, 0), 0), 0);
	KTEST_EXPECT(t, wait_served());

	kfree(buf);
	padata_free(pinst);
}

KTEST_SUITE(padata, KTEST_CASE(order_kept_whatever_the_parallel_time),
	    KTEST_CASE(callbacks_wait_for_earlier_objects), KTEST_CASE(timer_delivers_after_lost_race),
	    KTEST_CASE(stream_survives_reconfiguration), KTEST_CASE(late_handbacks_are_waited_for),
	    KTEST_CASE(submissions_refused),
	    KTEST_CASE(mask_changes), KTEST_CASE(mask_files));
