// Wait queues, bit waits and completions: the wake-up walk with recording wake functions, and
// real kernel threads that sleep and are woken exclusively or all together.
#include <norvo/ktest.h>
#include <norvo/wait.h>
#include <norvo/completion.h>
#include <norvo/kthread.h>
#include <norvo/mm.h>
#include <norvo/jiffies.h>
#include <norvo/errno.h>
#include <norvo/poll.h>
#include "thread_fixture.h"
#include "cpuacct.h"

// ---- The walk, with recording wake functions ----

struct probe {
	wait_queue_t wait;
	int id;
	int ret;	// what the wake function answers
};

static int woken_order[8], woken_count, woken_flags[8];
static void *woken_key;

static int record_wake(wait_queue_t *wait, unsigned, int flags, void *key)
{
	struct probe *p = container_of(wait, struct probe, wait);

	woken_order[woken_count] = p->id;
	woken_flags[woken_count++] = flags;
	woken_key = key;
	return p->ret;
}

static void probe_init(struct probe *p, int id, int ret)
{
	init_waitqueue_func_entry(&p->wait, record_wake);
	p->id = id;
	p->ret = ret;
}

static void reset_record(void)
{
	woken_count = 0;
	woken_key = NULL;
}

static void wake_walk(struct ktest *t)
{
	static const struct {
		int nr_exclusive;
		int want_count;
		int want[5];
	} cases[] = {
		// Non-exclusive 1 and 2 (added at the head, so 2 first), exclusive 3, 4, 5 behind.
		{ 1, 3, { 2, 1, 3 } },
		{ 2, 4, { 2, 1, 3, 4 } },
		{ 0, 5, { 2, 1, 3, 4, 5 } },
		{ 9, 5, { 2, 1, 3, 4, 5 } },
	};
	for (const auto &c : cases) {
		DECLARE_WAIT_QUEUE_HEAD(q);
		struct probe p[5];

		for (int i = 0; i < 5; i++)
			probe_init(&p[i], i + 1, 1);
		add_wait_queue(&q, &p[0].wait);
		add_wait_queue(&q, &p[1].wait);
		for (int i = 2; i < 5; i++)
			add_wait_queue_exclusive(&q, &p[i].wait);
		KTEST_EXPECT(t, p[2].wait.flags & WQ_FLAG_EXCLUSIVE);
		KTEST_EXPECT(t, !(p[0].wait.flags & WQ_FLAG_EXCLUSIVE));
		reset_record();
		__wake_up(&q, TASK_NORMAL, c.nr_exclusive, (void *)0x5a);
		KTEST_EXPECT_EQ(t, woken_count, c.want_count);
		for (int i = 0; i < c.want_count && i < woken_count; i++)
			KTEST_EXPECT_EQ(t, woken_order[i], c.want[i]);
		KTEST_EXPECT_EQ(t, woken_key, (void *)0x5a);
		// The recording functions remove nothing.
		for (int i = 0; i < 5; i++)
			remove_wait_queue(&q, &p[i].wait);
		KTEST_EXPECT(t, !waitqueue_active(&q));
	}

	// An exclusive entry that wakes nobody does not spend the budget.
	DECLARE_WAIT_QUEUE_HEAD(q);
	struct probe e[3];
	probe_init(&e[0], 1, 0);
	probe_init(&e[1], 2, 1);
	probe_init(&e[2], 3, 1);
	for (auto &x : e)
		add_wait_queue_exclusive(&q, &x.wait);
	reset_record();
	__wake_up(&q, TASK_NORMAL, 1, NULL);
	KTEST_EXPECT_EQ(t, woken_count, 2);
	KTEST_EXPECT_EQ(t, woken_order[1], 2);

	// The sync hint only for a single wakee; a missing queue is no error.
	reset_record();
	__wake_up_sync_key(&q, TASK_NORMAL, 2, NULL);
	KTEST_EXPECT_EQ(t, woken_flags[0], 0);
	reset_record();
	__wake_up_sync_key(&q, TASK_NORMAL, 1, NULL);
	KTEST_EXPECT_EQ(t, woken_flags[0], 1);
	reset_record();
	__wake_up_sync_key(NULL, TASK_NORMAL, 1, NULL);
	KTEST_EXPECT_EQ(t, woken_count, 0);

	// A waiter that gives up passes its wake-up on to the next exclusive one.
	for (auto &x : e)
		remove_wait_queue(&q, &x.wait);
	probe_init(&e[0], 1, 1);
	probe_init(&e[1], 2, 1);
	add_wait_queue_exclusive(&q, &e[1].wait);
	reset_record();
	abort_exclusive_wait(&q, &e[0].wait, TASK_NORMAL, NULL);
	KTEST_EXPECT_EQ(t, woken_count, 1);
	KTEST_EXPECT_EQ(t, woken_order[0], 2);
	KTEST_EXPECT_EQ(t, current->state, TASK_RUNNING);
	remove_wait_queue(&q, &e[1].wait);
}

// The prepare calls queue once, at the head or the tail, and set the state; finish undoes both.
static void prepare_and_finish(struct ktest *t)
{
	DECLARE_WAIT_QUEUE_HEAD(q);
	DEFINE_WAIT(a);
	DEFINE_WAIT(b);

	KTEST_EXPECT(t, !wq_has_sleeper(&q));
	prepare_to_wait(&q, &a, TASK_INTERRUPTIBLE);
	KTEST_EXPECT_EQ(t, current->state, TASK_INTERRUPTIBLE);
	KTEST_EXPECT(t, wq_has_sleeper(&q));
	prepare_to_wait(&q, &a, TASK_UNINTERRUPTIBLE);
	KTEST_EXPECT_EQ(t, current->state, TASK_UNINTERRUPTIBLE);
	prepare_to_wait_exclusive(&q, &b, TASK_UNINTERRUPTIBLE);
	KTEST_EXPECT_EQ(t, list_first_entry(&q.task_list, wait_queue_t, task_list), &a);
	KTEST_EXPECT_EQ(t, list_last_entry(&q.task_list, wait_queue_t, task_list), &b);
	KTEST_EXPECT(t, list_is_last(&a.task_list, &q.task_list) == 0);
	finish_wait(&q, &a);
	finish_wait(&q, &b);
	KTEST_EXPECT_EQ(t, current->state, TASK_RUNNING);
	KTEST_EXPECT(t, !waitqueue_active(&q));
	KTEST_EXPECT(t, !wq_has_sleeper(&q));
	KTEST_EXPECT(t, list_empty(&a.task_list));

	// A signal pending for the state: the error, and nothing queued.
	wait_queue_t w;
	INIT_LIST_HEAD(&w.task_list);
	w.flags = 0;
	set_tsk_thread_flag(current, THREAD_SIGNAL_PENDING);
	KTEST_EXPECT_EQ(t, prepare_to_wait_event(&q, &w, TASK_INTERRUPTIBLE), (long)-ERESTARTSYS);
	KTEST_EXPECT(t, !waitqueue_active(&q));
	KTEST_EXPECT_EQ(t, prepare_to_wait_event(&q, &w, TASK_UNINTERRUPTIBLE), 0L);
	KTEST_EXPECT(t, waitqueue_active(&q));
	KTEST_EXPECT_EQ(t, w.func, autoremove_wake_function);
	finish_wait(&q, &w);
	int flag = 0;
	KTEST_EXPECT_EQ(t, wait_event_interruptible(q, flag != 0), -ERESTARTSYS);
	clear_tsk_thread_flag(current, THREAD_SIGNAL_PENDING);
	KTEST_EXPECT(t, !waitqueue_active(&q));
}

// A wake-up through autoremove_wake_function unlinks the entry and leaves it empty, among other
// entries as alone: finish_wait then takes no lock, and the next prepare queues it again (an
// entry left looking linked would never be queued again, and its wake-ups lost).
static void autoremove_unlinks(struct ktest *t)
{
	for (int others = 0; others <= 2; others++) {
		DECLARE_WAIT_QUEUE_HEAD(q);
		DEFINE_WAIT(w);
		DEFINE_WAIT(first);
		DEFINE_WAIT(last);

		if (others >= 1)
			prepare_to_wait(&q, &last, TASK_INTERRUPTIBLE);
		prepare_to_wait(&q, &w, TASK_INTERRUPTIBLE);
		if (others == 2)
			prepare_to_wait(&q, &first, TASK_INTERRUPTIBLE);
		KTEST_EXPECT_EQ(t, autoremove_wake_function(&w, TASK_NORMAL, 0, NULL), 1);
		KTEST_EXPECT_EQ(t, current->state, TASK_RUNNING);
		KTEST_EXPECT(t, list_empty(&w.task_list));
		// The neighbours are linked to each other past the removed entry.
		if (others == 2) {
			KTEST_EXPECT_EQ(t, first.task_list.next, &last.task_list);
			KTEST_EXPECT_EQ(t, last.task_list.prev, &first.task_list);
		}
		KTEST_EXPECT_EQ(t, waitqueue_active(&q), others > 0);
		finish_wait(&q, &w);
		prepare_to_wait(&q, &w, TASK_INTERRUPTIBLE);
		KTEST_EXPECT_EQ(t, list_first_entry(&q.task_list, wait_queue_t, task_list), &w);
		finish_wait(&q, &w);
		if (others == 2)
			finish_wait(&q, &first);
		if (others >= 1)
			finish_wait(&q, &last);
		KTEST_EXPECT(t, !waitqueue_active(&q));
	}
}

// The sync and the plain walks wake autoremove entries themselves: an entry whose task was woken
// leaves the queue and spends the exclusive budget, one whose task was not asleep stays queued and
// spends nothing, and the entries behind it are still reached.
static void walk_autoremove_entries(struct ktest *t)
{
	static const struct {
		long state;	// the sleeper's state at the wake-up
		bool woken;
	} cases[] = {
		{ TASK_INTERRUPTIBLE, true },
		{ TASK_UNINTERRUPTIBLE, true },
		{ TASK_RUNNING, false },
	};
	for (int sync = 0; sync <= 1; sync++) {
		for (const auto &c : cases) {
			DECLARE_WAIT_QUEUE_HEAD(q);
			DEFINE_WAIT(w);
			struct probe behind;

			probe_init(&behind, 7, 1);
			prepare_to_wait_exclusive(&q, &w, TASK_INTERRUPTIBLE);
			add_wait_queue_exclusive(&q, &behind.wait);
			set_current_state(c.state);
			reset_record();
			if (sync)
				__wake_up_sync_key(&q, TASK_NORMAL, 1, NULL);
			else
				__wake_up(&q, TASK_NORMAL, 1, NULL);
			KTEST_EXPECT_EQ(t, current->state, TASK_RUNNING);
			KTEST_EXPECT_EQ(t, list_empty(&w.task_list), c.woken);
			// The budget of one went to the sleeper if it was woken, else to the entry behind,
			// which sees no sync hint from the plain walk.
			KTEST_EXPECT_EQ(t, woken_count, c.woken ? 0 : 1);
			if (!c.woken)
				KTEST_EXPECT_EQ(t, woken_flags[0], sync ? WF_SYNC : 0);
			finish_wait(&q, &w);
			remove_wait_queue(&q, &behind.wait);
			KTEST_EXPECT(t, !waitqueue_active(&q));
		}
	}
}

// The walks under the caller's lock wake a DECLARE_WAITQUEUE entry (an epoll or completion
// waiter's) themselves: one whose task was in a state the mode wakes is woken, stays queued and
// spends the exclusive budget; any other is left as it was and the budget goes on to the entry
// behind, which gets the key.
static void locked_walk_default_entries(struct ktest *t)
{
	static const struct {
		unsigned int mode;
		long state;	// the sleeper's state at the wake-up
		bool woken;
	} cases[] = {
		{ TASK_NORMAL, TASK_INTERRUPTIBLE, true },
		{ TASK_NORMAL, TASK_UNINTERRUPTIBLE, true },
		{ TASK_INTERRUPTIBLE, TASK_UNINTERRUPTIBLE, false },
		{ TASK_NORMAL, TASK_RUNNING, false },
	};
	for (int keyed = 0; keyed <= 1; keyed++) {
		for (const auto &c : cases) {
			DECLARE_WAIT_QUEUE_HEAD(q);
			DECLARE_WAITQUEUE(w, current);
			struct probe behind;

			probe_init(&behind, 7, 1);
			add_wait_queue_exclusive(&q, &w);
			add_wait_queue_exclusive(&q, &behind.wait);
			reset_record();
			spin_lock_irq(&q.lock);
			set_current_state(c.state);
			if (keyed)
				__wake_up_locked_key(&q, c.mode, (void *)POLLIN);
			else
				__wake_up_locked(&q, c.mode, 1);
			long after = current->state;
			__set_current_state(TASK_RUNNING);
			spin_unlock_irq(&q.lock);
			KTEST_EXPECT_EQ(t, after, c.woken ? (long)TASK_RUNNING : c.state);
			KTEST_EXPECT(t, !list_empty(&w.task_list));
			KTEST_EXPECT_EQ(t, woken_count, c.woken ? 0 : 1);
			if (!c.woken)
				KTEST_EXPECT_EQ(t, woken_key, keyed ? (void *)POLLIN : NULL);
			remove_wait_queue(&q, &w);
			remove_wait_queue(&q, &behind.wait);
			KTEST_EXPECT(t, !waitqueue_active(&q));
		}
	}
}

// A reader's entry is woken by a wake-up with no key or one with data or an error, never by one
// for room alone, which passes on to the entry behind: the same through the sync walk, which
// makes the wake-up in line, and through the other walks, which call the entry.
static void data_entries_filter_keys(struct ktest *t)
{
	static const struct {
		unsigned long key;
		bool woken;
	} cases[] = {
		{ 0, true },
		{ POLLIN | POLLRDNORM, true },
		{ POLLERR, true },
		{ POLLOUT | POLLWRNORM | POLLWRBAND, false },
		{ POLLOUT | POLLIN, true },
		{ POLLHUP, false },
	};
	for (int sync = 0; sync <= 1; sync++) {
		for (const auto &c : cases) {
			DECLARE_WAIT_QUEUE_HEAD(q);
			DEFINE_WAIT_FUNC(w, data_wake_function);
			struct probe behind;

			probe_init(&behind, 7, 1);
			prepare_to_wait_exclusive(&q, &w, TASK_INTERRUPTIBLE);
			add_wait_queue_exclusive(&q, &behind.wait);
			reset_record();
			if (sync)
				wake_up_interruptible_sync_poll(&q, c.key);
			else
				wake_up_interruptible_poll(&q, c.key);
			KTEST_EXPECT_EQ(t, current->state, c.woken ? TASK_RUNNING : TASK_INTERRUPTIBLE);
			KTEST_EXPECT_EQ(t, list_empty(&w.task_list), c.woken);
			KTEST_EXPECT_EQ(t, woken_count, c.woken ? 0 : 1);
			finish_wait(&q, &w);
			remove_wait_queue(&q, &behind.wait);
			KTEST_EXPECT(t, !waitqueue_active(&q));
		}
	}
}

// ---- Real sleepers ----

static DECLARE_WAIT_QUEUE_HEAD(sleepers_q);
static int sleepers_woken[4];
static struct task_struct *sleepers[4];

struct sleeper_arg {
	int id;
	bool exclusive;
};

// Waits on sleepers_q until stopped, counting every wake-up.
static int queue_sleeper(void *data)
{
	struct sleeper_arg *a = (struct sleeper_arg *)data;

	while (!kthread_should_stop()) {
		DEFINE_WAIT(w);

		if (a->exclusive)
			prepare_to_wait_exclusive(&sleepers_q, &w, TASK_INTERRUPTIBLE);
		else
			prepare_to_wait(&sleepers_q, &w, TASK_INTERRUPTIBLE);
		if (!kthread_should_stop())
			schedule();
		finish_wait(&sleepers_q, &w);
		if (!kthread_should_stop())
			sleepers_woken[a->id]++;
	}
	return 0;
}

static void queue_wakeups_with_threads(struct ktest *t)
{
	static struct sleeper_arg args[4] = { { 0, false }, { 1, false }, { 2, true }, { 3, true } };

	for (int i = 0; i < 4; i++) {
		sleepers_woken[i] = 0;
		sleepers[i] = bind_here(kthread_create(queue_sleeper, &args[i], "ktest_wq%d", i));
		KTEST_ASSERT(t, !IS_ERR(sleepers[i]));
		run_until_sleep(sleepers[i]);
	}
	// One exclusive wake-up: both non-exclusive sleepers and the first exclusive one.
	for (int i = 0; i < 4; i++)
		catch_up(sleepers[i]);
	wake_up(&sleepers_q);
	let_others_run();
	KTEST_EXPECT_EQ(t, sleepers_woken[0], 1);
	KTEST_EXPECT_EQ(t, sleepers_woken[1], 1);
	KTEST_EXPECT_EQ(t, sleepers_woken[2], 1);
	KTEST_EXPECT_EQ(t, sleepers_woken[3], 0);
	KTEST_EXPECT_EQ(t, sleepers[3]->state, TASK_INTERRUPTIBLE);

	// All: everybody. The first exclusive sleeper queued again at the tail.
	for (int i = 0; i < 4; i++)
		catch_up(sleepers[i]);
	wake_up_all(&sleepers_q);
	let_others_run();
	for (int i = 0; i < 4; i++)
		KTEST_EXPECT_EQ(t, sleepers_woken[i], i == 3 ? 1 : 2);

	// A budget of two: both exclusive sleepers, and the others.
	for (int i = 0; i < 4; i++)
		catch_up(sleepers[i]);
	wake_up_nr(&sleepers_q, 2);
	let_others_run();
	for (int i = 0; i < 4; i++)
		KTEST_EXPECT_EQ(t, sleepers_woken[i], i == 3 ? 2 : 3);

	for (int i = 0; i < 4; i++)
		kthread_stop(sleepers[i]);
	KTEST_EXPECT(t, !waitqueue_active(&sleepers_q));
}

// A sync wake-up of a sleeper on this CPU, the reader a pipe's or socket's writer wakes: the
// sleeper is queued here, running and in the tree, and the waker's time up to the wake-up is charged to it and to
// this CPU's counter of its group (the root) alike. Interrupts stay off throughout, so that no
// tick charges either in between. A wake-up that makes two runnable tasks of one marks the root
// domain overloaded (read on one CPU only, where no balancing elsewhere changes the mark).
static void sync_wakeup_charges_waker(struct ktest *t)
{
	static struct sleeper_arg arg = { 0, false };
	struct rq *rq = this_rq();
	int cpu = (int)smp_processor_id();

	sleepers_woken[0] = 0;
	sleepers[0] = bind_here(kthread_create(queue_sleeper, &arg, "ktest_wsync"));
	KTEST_ASSERT(t, !IS_ERR(sleepers[0]));
	run_until_sleep(sleepers[0]);
	catch_up(sleepers[0]);
	KTEST_ASSERT(t, !sleepers[0]->on_rq);

	local_irq_disable();
	unsigned int queued = rq->nr_running, fair = rq->cfs.h_nr_running;
	u64 ran = current->se.sum_exec_runtime, used = per_cpu(root_cpuacct_cpuusage, cpu);
	bool overloaded = READ_ONCE(rq->rd->overload);

	WRITE_ONCE(rq->rd->overload, false);
	wake_up_interruptible_sync_poll(&sleepers_q, POLLIN | POLLRDNORM);
	bool marked = READ_ONCE(rq->rd->overload);
	if (!marked)
		WRITE_ONCE(rq->rd->overload, overloaded);
	ran = current->se.sum_exec_runtime - ran;
	used = per_cpu(root_cpuacct_cpuusage, cpu) - used;
	long state = sleepers[0]->state;
	int on_rq = sleepers[0]->on_rq;
	unsigned int queued_after = rq->nr_running, fair_after = rq->cfs.h_nr_running;
	bool in_tree = false;

	for (struct rb_node *n = rb_first(&rq->cfs.tasks_timeline); n; n = rb_next(n))
		in_tree |= n == &sleepers[0]->se.run_node;
	local_irq_enable();

	KTEST_EXPECT_EQ(t, state, (long)TASK_RUNNING);
	KTEST_EXPECT_EQ(t, on_rq, TASK_ON_RQ_QUEUED);
	KTEST_EXPECT_EQ(t, queued_after, queued + 1);
	KTEST_EXPECT_EQ(t, fair_after, fair + 1);
	// In the queue's tree, where the pick finds it.
	KTEST_EXPECT(t, in_tree);
	KTEST_EXPECT_GT(t, ran, 0ULL);
	KTEST_EXPECT_EQ(t, used, ran);
	if (nr_cpu_ids == 1)
		KTEST_EXPECT_EQ(t, marked, queued < 2);
	let_others_run();
	KTEST_EXPECT_EQ(t, sleepers_woken[0], 1);
	kthread_stop(sleepers[0]);
	KTEST_EXPECT(t, !waitqueue_active(&sleepers_q));
}

// The skip of the run queue's clock is active only inside the scheduler entry's locked stretch: a
// skip a yield has asked for, still pending when a sync wake-up comes, lets the wake-up bring the
// clock up to date, and the switch that takes the request leaves no bit behind.
static void sync_wakeup_clock_with_skip_asked(struct ktest *t)
{
	static struct sleeper_arg arg = { 0, false };
	struct rq *rq = this_rq();

	sleepers_woken[0] = 0;
	sleepers[0] = bind_here(kthread_create(queue_sleeper, &arg, "ktest_wskip"));
	KTEST_ASSERT(t, !IS_ERR(sleepers[0]));
	run_until_sleep(sleepers[0]);
	catch_up(sleepers[0]);
	KTEST_ASSERT(t, !sleepers[0]->on_rq);

	local_irq_disable();
	unsigned int before = rq->clock_skip_update;
	rq_clock_skip_update(rq, true);
	u64 clock = rq->clock, start = sched_clock();

	while (sched_clock() - start < NSEC_PER_USEC)
		cpu_relax();
	wake_up_interruptible_sync_poll(&sleepers_q, POLLIN | POLLRDNORM);
	u64 moved = rq->clock - clock;
	unsigned int asked = rq->clock_skip_update;
	local_irq_enable();

	KTEST_EXPECT_EQ(t, before, 0U);
	KTEST_EXPECT_EQ(t, asked, (unsigned int)RQCF_REQ_SKIP);
	KTEST_EXPECT_GT(t, moved, 0ULL);
	// The yield's switch takes the request (the sleeper runs) and clears it.
	let_others_run();
	KTEST_EXPECT_EQ(t, sleepers_woken[0], 1);
	KTEST_EXPECT_EQ(t, READ_ONCE(rq->clock_skip_update), 0U);
	kthread_stop(sleepers[0]);
	KTEST_EXPECT(t, !waitqueue_active(&sleepers_q));
}

// A sync wake-up preempts its waker exactly when the sleeper's placement puts it far enough
// behind: then the waker's flag, the preemption word's bit and the mark that has the pick take
// the sleeper next are all set, and otherwise none is. Interrupts stay off from the placement to
// the readings, so that no tick moves either task's time or asks for a switch of its own; with
// several CPUs, a reading during which another CPU queued a task here (and asked for a switch
// itself) is taken again.
static void sync_wakeup_preempts_waker(struct ktest *t)
{
	static const struct {
		bool behind; // the sleeper's virtual time behind the waker's, or ahead of it
		bool preempts;
	} rows[] = {
		{ true, true },
		{ false, false },
	};
	static struct sleeper_arg arg = { 0, false };
	struct rq *rq = this_rq();
	// Half a period, the most a placed sleeper can be behind, must be more than the
	// granularity, as it is by default; the case's own value goes back however it ends.
	struct granularity_held {
		unsigned int saved = sysctl_sched_wakeup_granularity;
		~granularity_held() { sysctl_sched_wakeup_granularity = saved; }
	} held;

	sysctl_sched_wakeup_granularity = sysctl_sched_latency / 4;
	for (const auto &row : rows) {
		bool flag = false, word = false, marked = false, alone = false;

		for (int tries = 0; tries < 10 && !alone; tries++) {
			sleepers_woken[0] = 0;
			sleepers[0] = bind_here(kthread_create(queue_sleeper, &arg, "ktest_wpre"));
			KTEST_ASSERT(t, !IS_ERR(sleepers[0]));
			run_until_sleep(sleepers[0]);
			catch_up(sleepers[0]);
			KTEST_ASSERT(t, !sleepers[0]->on_rq);

			local_irq_disable();
			while (test_tsk_need_resched(current) || test_preempt_need_resched()) {
				local_irq_enable();
				schedule();
				local_irq_disable();
			}
			unsigned int queued = rq->nr_running;

			// The waker a granularity past the queue's minimum (or its own time), the
			// sleeper a latency period behind that, which its placement takes back to
			// half a period behind the minimum at most, or a period ahead of the waker.
			u64 level = max(current->se.vruntime, rq->cfs.min_vruntime);

			current->se.vruntime = level + sysctl_sched_wakeup_granularity;
			sleepers[0]->se.vruntime =
				row.behind ? level - sysctl_sched_latency
					   : current->se.vruntime + sysctl_sched_latency;
			wake_up_interruptible_sync_poll(&sleepers_q, POLLIN | POLLRDNORM);
			flag = test_tsk_need_resched(current);
			word = test_preempt_need_resched();
			marked = rq->cfs.next == &sleepers[0]->se;
			alone = rq->nr_running == queued + 1;
			local_irq_enable();

			// The one placed ahead runs once the waker's time has passed its own.
			yield_until(READ_ONCE(sleepers_woken[0]) != 0);
			KTEST_EXPECT_EQ(t, sleepers_woken[0], 1);
			kthread_stop(sleepers[0]);
		}
		KTEST_ASSERT(t, alone);
		KTEST_EXPECT_EQ(t, flag, row.preempts);
		KTEST_EXPECT_EQ(t, word, row.preempts);
		KTEST_EXPECT_EQ(t, marked, row.preempts);
	}
	KTEST_EXPECT(t, !waitqueue_active(&sleepers_q));
}

// ---- Bit waits ----

static unsigned long bit_words[1024];
static int bit_waiter_ret[2];

struct bit_waiter_arg {
	unsigned long *word;
	int bit;
	int slot;
	bool lock;
};

// Waits for its bit (or takes it, for the lock form); reports the result plus one.
static int bit_waiter(void *data)
{
	struct bit_waiter_arg *a = (struct bit_waiter_arg *)data;

	if (a->lock)
		bit_waiter_ret[a->slot] = wait_on_bit_lock(a->word, a->bit, TASK_UNINTERRUPTIBLE) + 1;
	else
		bit_waiter_ret[a->slot] = wait_on_bit(a->word, a->bit, TASK_UNINTERRUPTIBLE) + 1;
	return 0;
}

static wait_queue_head_t *expected_bit_queue(void *word, int bit)
{
	const struct zone *zone = page_zone(virt_to_page(word));
	u32 val = (u32)((unsigned long)word << 5 | (unsigned int)bit);

	return &zone->wait_table[(val * 0x9e370001U) >> (32 - zone->wait_table_bits)];
}

static void bit_queues(struct ktest *t)
{
	unsigned long *w = &bit_words[0];

	KTEST_EXPECT_EQ(t, bit_waitqueue(w, 0), expected_bit_queue(w, 0));
	KTEST_EXPECT_EQ(t, bit_waitqueue(w, 1), expected_bit_queue(w, 1));
	KTEST_EXPECT_NE(t, bit_waitqueue(w, 0), bit_waitqueue(w, 1));
	KTEST_EXPECT_EQ(t, bit_waitqueue(w, 5), bit_waitqueue(w, 5));
}

// Waking one word's bit wakes its waiter, not the waiter of another word hashed to the same
// queue; a waiter whose bit is still set sleeps on.
static void bit_wake_by_key(struct ktest *t)
{
	unsigned long *a = &bit_words[0], *b = NULL;
	wait_queue_head_t *q = bit_waitqueue(a, 3);
	int b_bit = 0;

	// A (word, bit) of another word on the same queue: 1023 words x 32 bits to choose from.
	for (unsigned int i = 1; i < ARRAY_SIZE(bit_words) && !b; i++) {
		for (int bit = 0; bit < BITS_PER_LONG && !b; bit++) {
			if (bit_waitqueue(&bit_words[i], bit) == q) {
				b = &bit_words[i];
				b_bit = bit;
			}
		}
	}
	KTEST_ASSERT(t, b);

	static struct bit_waiter_arg args[2];
	args[0] = { a, 3, 0, false };
	args[1] = { b, b_bit, 1, false };
	*a = 1UL << 3;
	*b = 1UL << b_bit;
	bit_waiter_ret[0] = bit_waiter_ret[1] = 0;
	struct task_struct *k[2];
	for (int i = 0; i < 2; i++) {
		k[i] = bind_here(kthread_create(bit_waiter, &args[i], "ktest_bit%d", i));
		KTEST_ASSERT(t, !IS_ERR(k[i]));
		get_task_struct(k[i]);
		run_until_sleep(k[i]);
		KTEST_EXPECT_EQ(t, k[i]->state, TASK_UNINTERRUPTIBLE);
	}
	// Both on the one queue.
	KTEST_EXPECT_EQ(t, list_first_entry(&q->task_list, wait_queue_t, task_list)->private_, k[1]);

	clear_bit(3, a);
	catch_up(k[0]);
	catch_up(k[1]);
	wake_up_bit(a, 3);
	let_others_run();
	KTEST_EXPECT_EQ(t, bit_waiter_ret[0], 1);
	KTEST_EXPECT_EQ(t, bit_waiter_ret[1], 0);
	KTEST_EXPECT_EQ(t, k[1]->state, TASK_UNINTERRUPTIBLE);
	KTEST_EXPECT_EQ(t, k[1]->on_rq, 0);

	// Woken with its bit still set, the other waiter sleeps on.
	catch_up(k[1]);
	wake_up_process(k[1]);
	let_others_run();
	KTEST_EXPECT_EQ(t, bit_waiter_ret[1], 0);
	KTEST_EXPECT_EQ(t, k[1]->state, TASK_UNINTERRUPTIBLE);
	clear_bit(b_bit, b);
	catch_up(k[1]);
	wake_up_bit(b, b_bit);
	let_others_run();
	KTEST_EXPECT_EQ(t, bit_waiter_ret[1], 1);
	for (auto *x : k) {
		KTEST_EXPECT_EQ(t, x->exit_state, EXIT_DEAD);
		put_task_struct(x);
	}
	KTEST_EXPECT(t, !waitqueue_active(q));
}

// The lock form: the waiter owns the bit when it returns.
static void bit_lock_handover(struct ktest *t)
{
	unsigned long *w = &bit_words[40];
	static struct bit_waiter_arg arg;

	*w = 0;
	KTEST_EXPECT_EQ(t, wait_on_bit_lock(w, 3, TASK_UNINTERRUPTIBLE), 0);
	KTEST_EXPECT(t, test_bit(3, w));
	arg = { w, 3, 0, true };
	bit_waiter_ret[0] = 0;
	struct task_struct *k = bind_here(kthread_create(bit_waiter, &arg, "ktest_bitlock"));
	KTEST_ASSERT(t, !IS_ERR(k));
	get_task_struct(k);
	run_until_sleep(k);
	KTEST_EXPECT_EQ(t, bit_waiter_ret[0], 0);
	clear_bit(3, w);
	catch_up(k);
	wake_up_bit(w, 3);
	let_others_run();
	KTEST_EXPECT_EQ(t, bit_waiter_ret[0], 1);
	KTEST_EXPECT(t, test_bit(3, w));
	KTEST_EXPECT_EQ(t, k->exit_state, EXIT_DEAD);
	put_task_struct(k);
}

// An interrupted bit wait is an error, never a positive value: -EINTR, and -EAGAIN past the
// deadline; the signal is tested first. Every way out of a wait gives back its place in the count
// of bit sleepers: a count left low would let a wake-up pass a sleeper by.
static void bit_wait_interrupted(struct ktest *t)
{
	unsigned long *w = &bit_words[50];
	struct wait_bit_key key = __WAIT_BIT_KEY_INITIALIZER(w, 3);
	const int sleepers = atomic_read(&bit_wait_sleepers);

	*w = 1UL << 3;
	set_tsk_thread_flag(current, THREAD_SIGNAL_PENDING);
	set_current_state(TASK_INTERRUPTIBLE);
	KTEST_EXPECT_EQ(t, bit_wait(&key), -EINTR);
	KTEST_EXPECT_EQ(t, bit_wait_io(&key), -EINTR);
	key.timeout = jiffies;
	KTEST_EXPECT_EQ(t, bit_wait_timeout(&key), -EINTR);
	__set_current_state(TASK_RUNNING);
	KTEST_EXPECT_EQ(t, wait_on_bit(w, 3, TASK_INTERRUPTIBLE), -EINTR);
	KTEST_EXPECT_EQ(t, current->state, TASK_RUNNING);
	KTEST_EXPECT_EQ(t, wait_on_bit_lock(w, 3, TASK_INTERRUPTIBLE), -EINTR);
	KTEST_EXPECT_EQ(t, wait_on_bit_timeout(w, 3, TASK_INTERRUPTIBLE, 10), -EINTR);
	KTEST_EXPECT(t, !waitqueue_active(bit_waitqueue(w, 3)));
	KTEST_EXPECT_EQ(t, atomic_read(&bit_wait_sleepers), sleepers);
	clear_tsk_thread_flag(current, THREAD_SIGNAL_PENDING);

	// Past the deadline (or at it): -EAGAIN.
	set_current_state(TASK_INTERRUPTIBLE);
	key.timeout = jiffies;
	KTEST_EXPECT_EQ(t, bit_wait_timeout(&key), -EAGAIN);
	key.timeout = jiffies - 5;
	KTEST_EXPECT_EQ(t, bit_wait_io_timeout(&key), -EAGAIN);
	__set_current_state(TASK_RUNNING);
	KTEST_EXPECT_EQ(t, wait_on_bit_timeout(w, 3, TASK_UNINTERRUPTIBLE, 0), -EAGAIN);
	// A clear bit returns at once.
	*w = 0;
	KTEST_EXPECT_EQ(t, wait_on_bit(w, 3, TASK_INTERRUPTIBLE), 0);
	KTEST_EXPECT_EQ(t, wait_on_bit_lock(w, 3, TASK_INTERRUPTIBLE), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&bit_wait_sleepers), sleepers);
}

static atomic_t countdown;
static int atomic_waiter_ret;

static int atomic_action(atomic_t *)
{
	schedule();
	return 0;
}

static int atomic_waiter(void *)
{
	atomic_waiter_ret = wait_on_atomic_t(&countdown, atomic_action, TASK_UNINTERRUPTIBLE) + 1;
	return 0;
}

static void atomic_counter_wait(struct ktest *t)
{
	atomic_set(&countdown, 2);
	atomic_waiter_ret = 0;
	struct task_struct *k = bind_here(kthread_create(atomic_waiter, NULL, "ktest_atomic_t"));
	KTEST_ASSERT(t, !IS_ERR(k));
	run_until_sleep(k);
	KTEST_EXPECT_EQ(t, atomic_waiter_ret, 0);
	// Not yet zero: the waiter is not woken.
	atomic_dec(&countdown);
	catch_up(k);
	wake_up_atomic_t(&countdown);
	let_others_run();
	KTEST_EXPECT_EQ(t, atomic_waiter_ret, 0);
	KTEST_EXPECT_EQ(t, k->state, TASK_UNINTERRUPTIBLE);
	atomic_dec(&countdown);
	wake_up_atomic_t(&countdown);
	let_others_run();
	KTEST_EXPECT_EQ(t, atomic_waiter_ret, 1);
}

// ---- Completions ----

static struct completion comp;
static int comp_waiters_done;

static int comp_waiter(void *)
{
	wait_for_completion(&comp);
	comp_waiters_done++;
	return 0;
}

static void completion_counts(struct ktest *t)
{
	unsigned long nv = current->nvcsw;

	init_completion(&comp);
	KTEST_EXPECT(t, !try_wait_for_completion(&comp));
	KTEST_EXPECT(t, !completion_done(&comp));
	complete(&comp);
	complete(&comp);
	KTEST_EXPECT(t, completion_done(&comp));
	// Two completions, two waits that do not sleep.
	wait_for_completion(&comp);
	KTEST_EXPECT(t, try_wait_for_completion(&comp));
	KTEST_EXPECT(t, !try_wait_for_completion(&comp));
	KTEST_EXPECT_EQ(t, current->nvcsw, nv);

	// Done already: the time left comes back as given, 1 for 0.
	complete(&comp);
	KTEST_EXPECT_EQ(t, wait_for_completion_timeout(&comp, 17), 17UL);
	complete(&comp);
	KTEST_EXPECT_EQ(t, wait_for_completion_timeout(&comp, 0), 1UL);
	complete(&comp);
	KTEST_EXPECT_EQ(t, wait_for_completion_interruptible(&comp), 0);
	complete(&comp);
	KTEST_EXPECT_EQ(t, wait_for_completion_killable_timeout(&comp, 5), 5L);
	KTEST_EXPECT_EQ(t, comp.done, 0U);

	// A signal ends an interruptible wait, not an uninterruptible or killable one.
	set_tsk_thread_flag(current, THREAD_SIGNAL_PENDING);
	KTEST_EXPECT_EQ(t, wait_for_completion_interruptible(&comp), -ERESTARTSYS);
	KTEST_EXPECT_EQ(t, wait_for_completion_interruptible_timeout(&comp, 9), (long)-ERESTARTSYS);
	KTEST_EXPECT(t, !waitqueue_active(&comp.wait));
	clear_tsk_thread_flag(current, THREAD_SIGNAL_PENDING);
}

static DECLARE_WAIT_QUEUE_HEAD(timed_wq);

// The interruptible timed wait: the time left when the condition holds (at least 1, even at the
// deadline), 0 when the time ran out, and -ERESTARTSYS for a pending signal, which is tested
// before the time.
static void interruptible_timed_wait(struct ktest *t)
{
	bool cond = true;

	KTEST_EXPECT_EQ(t, wait_event_interruptible_timeout(timed_wq, cond, 7), 7L);
	KTEST_EXPECT_EQ(t, wait_event_interruptible_timeout(timed_wq, cond, 0), 1L);
	cond = false;
	KTEST_EXPECT_EQ(t, wait_event_interruptible_timeout(timed_wq, cond, 2), 0L);
	set_tsk_thread_flag(current, THREAD_SIGNAL_PENDING);
	KTEST_EXPECT_EQ(t, wait_event_interruptible_timeout(timed_wq, cond, 5), (long)-ERESTARTSYS);
	clear_tsk_thread_flag(current, THREAD_SIGNAL_PENDING);
	KTEST_EXPECT(t, !waitqueue_active(&timed_wq));
}

static void completion_wakes_one_or_all(struct ktest *t)
{
	struct task_struct *k[3];

	init_completion(&comp);
	comp_waiters_done = 0;
	for (int i = 0; i < 3; i++) {
		k[i] = bind_here(kthread_create(comp_waiter, NULL, "ktest_comp%d", i));
		KTEST_ASSERT(t, !IS_ERR(k[i]));
		get_task_struct(k[i]);
		run_until_sleep(k[i]);
	}
	KTEST_EXPECT_EQ(t, comp_waiters_done, 0);
	// One completion, one waiter: the first that queued.
	for (auto *x : k)
		catch_up(x);
	complete(&comp);
	let_others_run();
	KTEST_EXPECT_EQ(t, comp_waiters_done, 1);
	KTEST_EXPECT_EQ(t, k[0]->exit_state, EXIT_DEAD);
	KTEST_EXPECT_EQ(t, k[1]->state, TASK_UNINTERRUPTIBLE);
	KTEST_EXPECT_EQ(t, comp.done, 0U);

	// All the others, and every later wait too.
	complete_all(&comp);
	let_others_run();
	KTEST_EXPECT_EQ(t, comp_waiters_done, 3);
	for (auto *x : k) {
		KTEST_EXPECT_EQ(t, x->exit_state, EXIT_DEAD);
		put_task_struct(x);
	}
	for (int i = 0; i < 3; i++)
		KTEST_EXPECT(t, try_wait_for_completion(&comp));
	wait_for_completion(&comp);

	// The count stays saturated: further completions do not wrap it.
	KTEST_EXPECT_EQ(t, comp.done, COMPLETION_ALL_DONE);
	for (int i = 0; i < 3; i++)
		complete(&comp);
	KTEST_EXPECT_EQ(t, comp.done, COMPLETION_ALL_DONE);
	KTEST_EXPECT(t, completion_done(&comp));
	KTEST_EXPECT(t, try_wait_for_completion(&comp));
	reinit_completion(&comp);
	KTEST_EXPECT(t, !try_wait_for_completion(&comp));
}

static struct completion killable_comp;

static int complete_later(void *)
{
	complete(&killable_comp);
	return 0;
}

// Only SIGKILL ends a killable wait: with another signal flagged it sleeps until completed.
static void killable_ignores_other_signals(struct ktest *t)
{
	init_completion(&killable_comp);
	struct task_struct *k = bind_here(kthread_create(complete_later, NULL, "ktest_kill"));
	KTEST_ASSERT(t, !IS_ERR(k));
	catch_up(k);
	wake_up_process(k);
	set_tsk_thread_flag(current, THREAD_SIGNAL_PENDING);
	KTEST_EXPECT_EQ(t, wait_for_completion_killable(&killable_comp), 0);
	clear_tsk_thread_flag(current, THREAD_SIGNAL_PENDING);
}

KTEST_SUITE(sched_wait,
	KTEST_CASE_HERE(wake_walk),
	KTEST_CASE_HERE(prepare_and_finish),
	KTEST_CASE_HERE(autoremove_unlinks),
	KTEST_CASE_HERE(walk_autoremove_entries),
	KTEST_CASE_HERE(locked_walk_default_entries),
	KTEST_CASE_HERE(data_entries_filter_keys),
	KTEST_CASE_HERE(queue_wakeups_with_threads),
	KTEST_CASE_HERE(sync_wakeup_charges_waker),
	KTEST_CASE_HERE(sync_wakeup_clock_with_skip_asked),
	KTEST_CASE_HERE(sync_wakeup_preempts_waker),
	KTEST_CASE_HERE(bit_queues),
	KTEST_CASE_HERE(bit_wake_by_key),
	KTEST_CASE_HERE(bit_lock_handover),
	KTEST_CASE_HERE(bit_wait_interrupted),
	KTEST_CASE_HERE(atomic_counter_wait),
	KTEST_CASE_HERE(completion_counts),
	KTEST_CASE_HERE(interruptible_timed_wait),
	KTEST_CASE_HERE(completion_wakes_one_or_all),
	KTEST_CASE_HERE(killable_ignores_other_signals));
