// RCU grace periods, callbacks, barriers and the parameters that shape them, driven through the
// grace-period threads and the RCU softirq.
#include <norvo/ktest.h>
#include <norvo/rcupdate.h>
#include <norvo/rcutree.h>
#include <norvo/interrupt.h>
#include <norvo/moduleparam.h>
#include <norvo/slab.h>
#include <norvo/notifier.h>
#include <norvo/rculist.h>
#include <norvo/string.h>
#include <norvo/tick.h>
#include <norvo/delay.h>
#include <norvo/kthread.h>
#include "tree.h"
#include "../locking/locking_test.h"
#include "../time/tick_fixture.h"

// With one CPU, grace periods are counted exactly: the real tick is held and they advance only
// on the test's own ticks (the tick is where a CPU's quiescent states are reported and the
// grace-period threads' waits time out). With several, the other CPUs' real ticks start and end
// grace periods whatever this one does, and a test tick would move jiffies under the CPU that
// keeps time: the real tick runs and the waits are on the clock.
namespace {
struct rcu_tick_held {
	bool held;
	rcu_tick_held() : held(num_online_cpus() == 1)
	{
		if (held)
			ktest_tick_hold();
	}
	~rcu_tick_held()
	{
		if (held)
			ktest_tick_release();
	}
	rcu_tick_held(const rcu_tick_held &) = delete;
	rcu_tick_held &operator=(const rcu_tick_held &) = delete;
};
}  // namespace

// Until cond holds or ten seconds have passed, on the test's ticks or on the clock (see above);
// the value of cond at the end.
#define rcu_wait_until(held, cond)                                                     \
	({                                                                             \
		bool __ok;                                                             \
		if ((held).held) {                                                     \
			__ok = ktest_tick_until(cond, 10 * HZ);                        \
		} else {                                                               \
			unsigned long __end = jiffies + 10 * HZ;                       \
			while (!(cond) && time_before(jiffies, __end))                 \
				schedule_timeout_uninterruptible(1);                   \
			__ok = (cond);                                                 \
		}                                                                      \
		__ok;                                                                  \
	})

// A wait runs in a helper thread while the case ticks or sleeps; false if it did not end within
// ten seconds. The helper lives on between waits: a thread's exit queues callbacks of its own,
// which the cases that count callbacks must not see.
static struct task_struct *waiter_task;
static void (*waiter_fn)(void);
static struct completion waiter_done;

static int waiter_main(void *)
{
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		void (*fn)(void) = READ_ONCE(waiter_fn);
		if (!fn) {
			schedule();
			continue;
		}
		__set_current_state(TASK_RUNNING);
		fn();
		WRITE_ONCE(waiter_fn, NULL);
		complete(&waiter_done);
	}
	return 0;
}

static bool ticked_wait(const struct rcu_tick_held &held, void (*wait)(void))
{
	if (!waiter_task) {
		struct task_struct *k = kthread_create(waiter_main, NULL, "ktest_rcu_wait");
		if (IS_ERR(k))
			return false;
		waiter_task = k;
	}
	init_completion(&waiter_done);
	WRITE_ONCE(waiter_fn, wait);
	wake_up_process(waiter_task);
	return rcu_wait_until(held, completion_done(&waiter_done));
}

static void wait_sched_gp(void)
{
	wait_rcu_gp(call_rcu_sched);
}

// ---- Callbacks ----

struct order_cb {
	struct rcu_head head;
	int id;
};

static int cb_order[16];
static int cb_count;

static void record_cb(struct rcu_head *head)
{
	struct order_cb *c = container_of(head, struct order_cb, head);

	cb_order[cb_count++] = c->id;
}

// Queued inside a read-side section, no callback can run while the section lasts, whatever the
// softirq does; afterwards they run in queue order once a grace period has passed.
static void call_rcu_runs_after_grace_period_in_order(struct ktest *t)
{
	struct rcu_tick_held held;

	// Not on the stack: a case that gives up before the barrier ends leaves them queued.
	static struct order_cb cbs[5];
	unsigned long completed = rcu_batches_completed();

	cb_count = 0;
	rcu_read_lock();
	for (int i = 0; i < 5; i++) {
		cbs[i].id = i;
		call_rcu(&cbs[i].head, record_cb);
	}
	// A grace period already under way may have had this CPU's report before the section
	// began: other CPUs can end it meanwhile. None started after it can end.
	unsigned long started = rcu_batches_started();
	// The tick's and the softirq's work, done here: this CPU has not passed a quiescent state.
	for (int i = 0; i < 20; i++) {
		rcu_check_callbacks(0);
		local_bh_disable();
		local_bh_enable();
	}
	KTEST_EXPECT_EQ(t, cb_count, 0);
	if (num_online_cpus() == 1)
		KTEST_EXPECT_EQ(t, rcu_batches_completed(), completed);
	else
		KTEST_EXPECT(t, ULONG_CMP_GE(started, rcu_batches_completed()));
	rcu_read_unlock();

	KTEST_ASSERT(t, ticked_wait(held, rcu_barrier));
	KTEST_ASSERT(t, cb_count == 5);
	for (int i = 0; i < 5; i++)
		KTEST_EXPECT_EQ(t, cb_order[i], i);
	KTEST_EXPECT(t, ULONG_CMP_GE(rcu_batches_completed(), completed + 1));
}

// Both flavours have their own counters and threads.
static void bh_flavour_has_its_own_grace_periods(struct ktest *t)
{
	struct rcu_tick_held held;

	static struct order_cb c;

	c.id = 7;
	unsigned long bh = rcu_batches_completed_bh();

	cb_count = 0;
	call_rcu_bh(&c.head, record_cb);
	KTEST_ASSERT(t, ticked_wait(held, rcu_barrier_bh));
	KTEST_EXPECT_EQ(t, cb_count, 1);
	KTEST_EXPECT_EQ(t, cb_order[0], 7);
	KTEST_EXPECT(t, ULONG_CMP_GE(rcu_batches_completed_bh(), bh + 1));
	KTEST_EXPECT_STREQ(t, rcu_bh_state.name, "rcu_bh");
	KTEST_EXPECT_STREQ(t, rcu_sched_state.name, "rcu_sched");
	KTEST_EXPECT_STREQ(t, rcu_sched_state.gp_kthread->comm, "rcu_sched");
	KTEST_EXPECT_STREQ(t, rcu_bh_state.gp_kthread->comm, "rcu_bh");
	KTEST_EXPECT_EQ(t, rcu_bh_state.flavor_mask, 1);
	KTEST_EXPECT_EQ(t, rcu_sched_state.flavor_mask, 2);
}

// The counters start 300 short of wrapping and move one per grace period.
static void counters_start_near_wrap(struct ktest *t)
{
	struct rcu_tick_held held;

	// Callbacks queued by other tasks may have a grace period in flight: it ends first.
	KTEST_ASSERT(t, ticked_wait(held, rcu_barrier));
	unsigned long c = rcu_batches_completed();

	KTEST_EXPECT(t, ULONG_CMP_GE(c, 0UL - 300UL));
	KTEST_EXPECT(t, ULONG_CMP_LT(c, 0UL - 300UL + 100000UL));
	KTEST_EXPECT(t, rcu_batches_started() - c <= 1);
	KTEST_ASSERT(t, ticked_wait(held, wait_sched_gp));
	// At least the waiter's own grace period ended; at most one other is still going.
	KTEST_EXPECT(t, ULONG_CMP_GE(rcu_batches_completed(), c + 1));
	KTEST_EXPECT(t, rcu_batches_started() - rcu_batches_completed() <= 1);
}

// With one CPU online, the caller's own scheduling point is the grace period; a cookie older than
// the last completed grace period needs no wait either.
static void one_cpu_waits_return_at_once(struct ktest *t)
{
	struct rcu_tick_held held;

	KTEST_ASSERT(t, num_online_cpus() == 1);
	unsigned long c = rcu_batches_completed();
	synchronize_rcu();
	synchronize_rcu_bh();
	synchronize_sched_expedited();
	KTEST_EXPECT_EQ(t, rcu_batches_completed(), c);

	unsigned long cookie = get_state_synchronize_rcu();
	KTEST_ASSERT(t, ticked_wait(held, wait_sched_gp));
	KTEST_ASSERT(t, ticked_wait(held, wait_sched_gp));
	cond_synchronize_rcu(cookie);
	KTEST_EXPECT(t, ULONG_CMP_LT(cookie, rcu_batches_completed()));
}

// A callback whose function is a small offset frees the enclosing object.
struct kfree_obj {
	long pad[2];
	struct rcu_head rh;
};

static void kfree_rcu_frees_enclosing_object(struct ktest *t)
{
	struct rcu_tick_held held;

	struct kfree_obj *o = (struct kfree_obj *)kmalloc(sizeof(*o), GFP_KERNEL);

	KTEST_ASSERT(t, o);
	struct rcu_data *rdp = this_cpu_ptr(&rcu_sched_data);
	unsigned long invoked = rdp->n_cbs_invoked;
	kfree_rcu(o, rh);
	KTEST_EXPECT_EQ(t, rdp->qlen_lazy, 1);
	KTEST_EXPECT_EQ(t, (unsigned long)o->rh.func, 8UL);
	KTEST_ASSERT(t, ticked_wait(held, rcu_barrier));
	KTEST_EXPECT_EQ(t, rdp->qlen_lazy, 0);
	// The object and the barrier's own at least: tasks of other CPUs queue callbacks here too.
	KTEST_EXPECT_GE(t, rdp->n_cbs_invoked, invoked + 2);
}

// 25 ready callbacks with the default limit: a task other than idle runs 10 per pass.
static struct rcu_head many[25];
static int many_runs;
static void count_cb(struct rcu_head *) { many_runs++; }

static void batch_limit_bounds_a_pass(struct ktest *t)
{
	struct rcu_tick_held held;

	many_runs = 0;
	for (int i = 0; i < 25; i++)
		call_rcu(&many[i], count_cb);
	KTEST_ASSERT(t, ticked_wait(held, rcu_barrier));
	KTEST_EXPECT_EQ(t, many_runs, 25);
	KTEST_EXPECT_EQ(t, this_cpu_ptr(&rcu_sched_data)->blimit, 10);
	// With other CPUs, their tasks may queue callbacks here meanwhile.
	if (num_online_cpus() == 1)
		KTEST_EXPECT_EQ(t, this_cpu_ptr(&rcu_sched_data)->qlen, 0);
}

// A barrier whose snapshot was overtaken by a complete barrier returns without its own.
static void barrier_piggybacks_on_a_later_one(struct ktest *t)
{
	struct rcu_tick_held held;

	struct rcu_state *rsp = &rcu_sched_state;

	KTEST_ASSERT(t, ticked_wait(held, rcu_barrier));
	unsigned long done = rsp->n_barrier_done;
	KTEST_EXPECT_EQ(t, done & 1, 0);
	KTEST_ASSERT(t, ticked_wait(held, rcu_barrier));
	KTEST_EXPECT_EQ(t, rsp->n_barrier_done, done + 2);
}

// The out-of-memory notifier posts a non-lazy callback for each CPU holding lazy ones; the last
// to run brings the count to 0 and wakes a waiter of the next pass.
static void oom_notifier_counts_down_and_wakes(struct ktest *t)
{
	struct rcu_tick_held held;

	struct kfree_obj *o = (struct kfree_obj *)kmalloc(sizeof(*o), GFP_KERNEL);

	KTEST_ASSERT(t, o);
	kfree_rcu(o, rh);
	KTEST_EXPECT_EQ(t, rcu_oom_notify(NULL, 0, NULL), NOTIFY_OK);
	KTEST_ASSERT(t, ticked_wait(held, rcu_barrier));
	// A second pass would wait for the first forever if the count's last drop woke nobody.
	KTEST_EXPECT_EQ(t, rcu_oom_notify(NULL, 0, NULL), NOTIFY_OK);
	KTEST_ASSERT(t, ticked_wait(held, rcu_barrier));
	// With other CPUs, their tasks may queue callbacks here meanwhile.
	if (num_online_cpus() == 1)
		KTEST_EXPECT_EQ(t, this_cpu_ptr(&rcu_sched_data)->qlen, 0);
}

// ---- Readers and updaters in threads ----

struct item {
	struct list_head node;
	struct rcu_head rh;
	int key;
	int alive; // cleared by the free callback: a reader that sees 0 used a freed item
};

static LIST_HEAD(items);
static atomic_t items_freed; // callbacks run on any CPU
static bool readers_stop;
static int reader_bad;
static int reader_passes;

static void free_item(struct rcu_head *rh)
{
	struct item *it = container_of(rh, struct item, rh);

	it->alive = 0;
	atomic_inc(&items_freed);
	kfree(it);
}

// A bounded number of passes: a reader that never slept would, without a scheduler clock, keep
// the grace-period thread from ever getting a turn while the updater waits.
static int list_reader(void *)
{
	for (int pass = 0; pass < 300 && !READ_ONCE(readers_stop); pass++) {
		rcu_read_lock();
		struct item *it;
		list_for_each_entry_rcu(it, &items, node)
			if (READ_ONCE(it->alive) != 1)
				reader_bad++;
		rcu_read_unlock();
		reader_passes++;
		yield();
	}
	return 0;
}

static void list_updates_under_concurrent_readers(struct ktest *t)
{
	// The real tick on every CPU drives the grace periods: the readers run wherever the
	// scheduler puts them.
	struct ktest_thread readers[3];

	atomic_set(&items_freed, 0);
	readers_stop = false;
	reader_bad = 0;
	reader_passes = 0;
	for (int i = 0; i < 3; i++)
		KTEST_ASSERT(t, ktest_thread_start(&readers[i], list_reader, NULL, 0));
	for (int round = 0; round < 40; round++) {
		struct item *it = (struct item *)kmalloc(sizeof(*it), GFP_KERNEL);
		KTEST_ASSERT(t, it);
		it->key = round;
		it->alive = 1;
		list_add_rcu(&it->node, &items);
		yield();
		if (round % 3 == 2) {
			struct item *old = list_last_entry(&items, struct item, node);
			list_del_rcu(&old->node);
			if (round % 2)
				call_rcu(&old->rh, free_item);
			else {
				synchronize_sched();
				old->alive = 0;
				atomic_inc(&items_freed);
				kfree(old);
			}
		}
		yield();
	}
	WRITE_ONCE(readers_stop, true);
	for (int i = 0; i < 3; i++)
		ktest_thread_join(&readers[i]);
	struct item *it, *n;
	list_for_each_entry_safe(it, n, &items, node) {
		list_del_rcu(&it->node);
		call_rcu(&it->rh, free_item);
	}
	rcu_barrier();
	KTEST_EXPECT_EQ(t, reader_bad, 0);
	KTEST_EXPECT(t, reader_passes > 40);
	KTEST_EXPECT_EQ(t, atomic_read(&items_freed), 40);
}

// A waiter in a thread is woken only after the grace period that its callback needed.
static unsigned long waiter_saw_completed;
static int gp_waiter(void *)
{
	wait_rcu_gp(call_rcu_sched);
	waiter_saw_completed = rcu_batches_completed();
	return 0;
}

static void waiter_thread_sleeps_until_grace_period(struct ktest *t)
{
	struct rcu_tick_held held;

	struct ktest_thread w;
	unsigned long before = rcu_batches_completed();

	rcu_read_lock();
	KTEST_ASSERT(t, ktest_thread_create(&w, gp_waiter, NULL, 0));
	rcu_read_unlock();
	ktest_thread_wake(&w);
	KTEST_ASSERT(t, rcu_wait_until(held, completion_done(&w.done)));
	ktest_thread_join(&w);
	KTEST_EXPECT(t, ULONG_CMP_GE(waiter_saw_completed, before + 1));
}

// ---- Parameters and idle tracking ----

extern "C" const struct kernel_param __start___param[], __stop___param[];

static const struct kernel_param *find_param(const char *name)
{
	for (const struct kernel_param *kp = __start___param; kp < __stop___param; kp++)
		if (!strcmp(kp->name, name))
			return kp;
	return NULL;
}

// The wake-up delay of idle CPUs with callbacks must be a power of two: the rounding in
// rcu_needs_cpu only works for those.
static void idle_gp_delay_takes_powers_of_two(struct ktest *t)
{
	struct rcu_tick_held held;

	static const struct {
		const char *val;
		int ret;
		int value;
	} cases[] = {
		{ "8", 0, 8 },	 { "1", 0, 1 },	    { "3", -EINVAL, 1 }, { "0", -EINVAL, 1 },
		{ "-4", -EINVAL, 1 }, { "x", -EINVAL, 1 }, { "4", 0, 4 },
	};
	const struct kernel_param *kp = find_param("rcutree.rcu_idle_gp_delay");

	KTEST_ASSERT(t, kp);
	for (auto &c : cases) {
		KTEST_EXPECT_EQ(t, kp->ops->set(c.val, kp), c.ret);
		KTEST_EXPECT_EQ(t, rcu_idle_gp_delay, c.value);
	}
}

// The expedited switch is one variable, whoever writes it.
static void expedited_parameter_is_the_shared_variable(struct ktest *t)
{
	struct rcu_tick_held held;

	const struct kernel_param *kp = find_param("rcupdate.rcu_expedited");

	KTEST_ASSERT(t, kp);
	KTEST_EXPECT_EQ(t, kp->arg, (void *)&rcu_expedited);
	KTEST_EXPECT(t, !rcu_gp_is_expedited());
	KTEST_EXPECT_EQ(t, kp->ops->set("1", kp), 0);
	KTEST_EXPECT_EQ(t, rcu_expedited, 1);
	KTEST_EXPECT(t, rcu_gp_is_expedited());
	KTEST_EXPECT_EQ(t, kp->ops->set("0", kp), 0);
	KTEST_EXPECT(t, !rcu_gp_is_expedited());
	rcu_expedite_gp();
	KTEST_EXPECT(t, rcu_gp_is_expedited());
	rcu_unexpedite_gp();
	KTEST_EXPECT(t, !rcu_gp_is_expedited());
}

static void stall_timeout_is_clamped(struct ktest *t)
{
	struct rcu_tick_held held;

	static const struct {
		int set, used;
	} cases[] = { { 1, 3 }, { 21, 21 }, { 500, 300 }, { 3, 3 } };
	int saved = rcu_cpu_stall_timeout;

	for (auto &c : cases) {
		rcu_cpu_stall_timeout = c.set;
		KTEST_EXPECT_EQ(t, rcu_jiffies_till_stall_check(), (unsigned long)c.used * HZ);
		KTEST_EXPECT_EQ(t, rcu_cpu_stall_timeout, c.used);
	}
	rcu_cpu_stall_timeout = saved;

	// A SysRq dump never lifts a panic's suppression.
	int s = rcu_cpu_stall_suppress;
	rcu_cpu_stall_suppress = 1;
	rcu_sysrq_start();
	rcu_sysrq_end();
	KTEST_EXPECT_EQ(t, rcu_cpu_stall_suppress, 1);
	rcu_cpu_stall_suppress = 0;
	rcu_sysrq_start();
	KTEST_EXPECT_EQ(t, rcu_cpu_stall_suppress, 2);
	rcu_sysrq_end();
	KTEST_EXPECT_EQ(t, rcu_cpu_stall_suppress, 0);
	rcu_cpu_stall_suppress = s;
}

// Interrupts in idle make the counter odd on entry and even on exit; nesting leaves it alone.
static void irq_in_idle_is_watched(struct ktest *t)
{
	struct rcu_tick_held held;

	struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
	unsigned long flags;

	local_irq_save(flags);
	long long nesting = rdtp->dynticks_nesting;
	int before = atomic_read(&rdtp->dynticks);
	KTEST_EXPECT(t, before & 1);
	// Pretend the idle loop has entered its quiescent state.
	preempt_disable();
	rdtp->dynticks_nesting = 0;
	atomic_inc(&rdtp->dynticks);
	KTEST_EXPECT(t, !__rcu_is_watching());
	rcu_irq_enter();
	KTEST_EXPECT(t, __rcu_is_watching());
	rcu_irq_enter();
	int inner = atomic_read(&rdtp->dynticks);
	rcu_irq_exit();
	KTEST_EXPECT_EQ(t, atomic_read(&rdtp->dynticks), inner);
	rcu_nmi_enter();
	KTEST_EXPECT_EQ(t, rdtp->dynticks_nmi_nesting, 2);
	rcu_nmi_exit();
	rcu_irq_exit();
	KTEST_EXPECT(t, !__rcu_is_watching());
	rcu_nmi_enter();
	KTEST_EXPECT_EQ(t, rdtp->dynticks_nmi_nesting, 1);
	KTEST_EXPECT(t, __rcu_is_watching());
	rcu_nmi_exit();
	KTEST_EXPECT(t, !__rcu_is_watching());
	atomic_inc(&rdtp->dynticks);
	rdtp->dynticks_nesting = nesting;
	KTEST_EXPECT_EQ(t, atomic_read(&rdtp->dynticks), before + 6);
	preempt_enable();
	local_irq_restore(flags);
}

// Idle sleeps with non-lazy callbacks are rounded to the delay; without callbacks forever.
static void needs_cpu_sleep_lengths(struct ktest *t)
{
	unsigned long dj = 0, flags;
	struct rcu_head h;

	// Other tasks' deferred frees may have queued callbacks on this CPU, and a callback may queue
	// another (a task's record, then its credentials): let them run out, then keep the CPU to this
	// case while it looks.
	for (int i = 0;; i++) {
		rcu_barrier();
		local_irq_save(flags);
		if (!rcu_cpu_has_callbacks(NULL) || i == 10)
			break;
		local_irq_restore(flags);
	}
	struct rcu_tick_held held;

	KTEST_EXPECT_EQ(t, rcu_needs_cpu(&dj), 0);
	KTEST_EXPECT_EQ(t, dj, ULONG_MAX);
	rcu_read_lock();
	call_rcu(&h, count_cb);
	unsigned long delay = rcu_idle_gp_delay;
	unsigned long j = jiffies;
	KTEST_EXPECT_EQ(t, rcu_needs_cpu(&dj), 0);
	// Rounded up to a multiple of the delay, one past the end: 1000 gives 4, 1001 gives 7.
	if (j == jiffies)
		KTEST_EXPECT_EQ(t, dj, (((j + delay - 1) | (delay - 1)) + 1) - j);
	KTEST_EXPECT(t, dj >= 1 && dj < 2 * delay);
	local_irq_restore(flags);
	rcu_read_unlock();
	KTEST_ASSERT(t, ticked_wait(held, rcu_barrier));
}

// Going idle, a CPU takes note of the tick code's own tickless switch, whichever way it changed.
static void prepare_for_idle_follows_the_tick_switch(struct ktest *t)
{
	unsigned long flags;

	local_irq_save(flags);
	struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
	const int saved = rdtp->tick_nohz_enabled_snap;
	static const int snaps[] = { 0, 1 };

	for (int snap : snaps) {
		rdtp->tick_nohz_enabled_snap = snap;
		rcu_prepare_for_idle();
		KTEST_EXPECT_EQ(t, rdtp->tick_nohz_enabled_snap, READ_ONCE(tick_nohz_active));
	}
	rdtp->tick_nohz_enabled_snap = saved;
	local_irq_restore(flags);
}

// ---- Wake-ups of CPUs that go idle ----

// One CPU at a time is the target: a thread bound to it sleeps, and nothing else of the case runs
// there, so that the CPU goes tickless idle between the thread's sleeps and little but the event
// the sleep waits for brings it back. One sleep in five ends by its own timer (of 1 to 3 ticks,
// as the grace-period threads' forcing waits do); the others wait for the case, which spins on
// the next CPU and wakes the thread at a varied point of its CPU's way into idle (the test of
// need-reschedule, the tick's stop, the polling flag's clearing, the halt). Then the case keeps
// one callback in flight as well: each grace period needs the sleeping CPU's idle state seen by
// the grace-period thread, which itself sleeps in timed waits, most often on that idle CPU. A
// timer or a wake-up lost to the idle CPU leaves a sleep, or the callback, waiting.
namespace {
enum idle_wake_mode : int { IDLE_WAKE_AWAKE, IDLE_WAKE_TIMED, IDLE_WAKE_WOKEN };

struct idle_wake_target {
	struct ktest_thread thread;
	int mode;               // enum idle_wake_mode: what the current sleep waits for
	unsigned long seq;      // the current sleep's number
	unsigned long since;    // jiffies when it began
	long timeout;
	bool stop;
	unsigned long timed, woken;
};
}  // namespace

// The case's loop takes at least this long per pass, counted in passes rather than in jiffies,
// so that a host that stops this machine's CPUs for a while does not look like a lost wake-up.
#define IDLE_WAKE_PASS_US 20
// A sleep past its end for this many passes (a second of the case's own running) is lost: other
// interrupts of its CPU (a time-out of some other thread, the clock-source watchdog's visit) would
// end a lost sleep in time, but hardly sooner. A grace period is given five.
#define IDLE_WAKE_LOST_PASSES (USEC_PER_SEC / IDLE_WAKE_PASS_US)
#define IDLE_WAKE_GP_LOST_PASSES (5 * IDLE_WAKE_LOST_PASSES)
// A sleep the case ends lasts until it is woken: its time-out only keeps a lost wake-up from
// hanging the run.
#define IDLE_WAKE_LONG (60 * HZ)

static bool idle_wake_cb_done;
static void idle_wake_cb(struct rcu_head *)
{
	WRITE_ONCE(idle_wake_cb_done, true);
}

static int idle_wake_sleeper(void *arg)
{
	struct idle_wake_target *w = (struct idle_wake_target *)arg;

	for (unsigned int n = 0; !READ_ONCE(w->stop); n++) {
		bool timed = n % 5 == 0;
		long timeout = timed ? 1 + (long)(n / 5 % 3) : IDLE_WAKE_LONG;

		WRITE_ONCE(w->seq, w->seq + 1);
		WRITE_ONCE(w->since, jiffies);
		WRITE_ONCE(w->timeout, timeout);
		// Pairs with the case's acquire: seq, since and timeout are those of this sleep.
		smp_store_release(&w->mode, timed ? IDLE_WAKE_TIMED : IDLE_WAKE_WOKEN);
		schedule_timeout_interruptible(timeout);
		WRITE_ONCE(w->mode, IDLE_WAKE_AWAKE);
		if (timed)
			WRITE_ONCE(w->timed, w->timed + 1);
		else
			WRITE_ONCE(w->woken, w->woken + 1);
	}
	return 0;
}

// What the grace period and the target CPU look like when something was lost there.
static void idle_wake_report(int cpu, const struct idle_wake_target *w)
{
	struct rcu_state *rsp = &rcu_sched_state;
	struct task_struct *gp = READ_ONCE(rsp->gp_kthread);
	struct task_struct *p = w->thread.task;

	pr_err("rcu_test: CPU %d: sleeper mode %d since %lu (now %lu, time-out %ld), state %ld, "
	       "on_rq %d, on CPU %u; idle thread flags %#lx\n",
	       cpu, READ_ONCE(w->mode), READ_ONCE(w->since), jiffies, READ_ONCE(w->timeout),
	       READ_ONCE(p->state), READ_ONCE(p->on_rq), task_cpu(p),
	       (unsigned long)READ_ONCE(task_thread_info(idle_task(cpu))->flags));
	pr_err("rcu_test: rcu_sched g=%ld c=%ld gp_state %d gp_flags %#x root qsmask %#lx; "
	       "thread state %ld on_rq %d on CPU %u\n",
	       (long)READ_ONCE(rsp->gpnum), (long)READ_ONCE(rsp->completed),
	       READ_ONCE(rsp->gp_state), READ_ONCE(rsp->gp_flags),
	       READ_ONCE(rcu_get_root(rsp)->qsmask), gp ? READ_ONCE(gp->state) : -1L,
	       gp ? READ_ONCE(gp->on_rq) : -1, gp ? task_cpu(gp) : 0U);
	// The stall report's picture of the same: the sleeper's wake list, the CPU's flags, tick
	// and wheel.
	rcu_stall_show_task("rcu_test: sleeper", p);
	rcu_stall_show_cpu("rcu_test", cpu);
	rcu_stall_show_gp_kthread(rsp);
}

// Every fourth sleep, when woken, is ended by a timer on a third CPU (the case's own when there
// are only two): as the grace-period thread's time-out wakes it, from a timer interrupt's soft
// interrupt onto another CPU's wake list, with the timer's CPU idle and its tick stopped until
// the timer is queued there.
struct idle_wake_remote {
	struct timer_list timer;
	struct task_struct *task;
	unsigned long seq;   // the sleep the timer is armed for, 0 when none
	unsigned long woken; // the sleep the timer found asleep and woke
};

static void idle_wake_remote_fn(unsigned long data)
{
	struct idle_wake_remote *r = (struct idle_wake_remote *)data;
	unsigned long seq = READ_ONCE(r->seq);

	if (wake_up_process(r->task))
		WRITE_ONCE(r->woken, seq);
	// Pairs with the case's acquire: the result is written before the timer counts as done.
	smp_store_release(&r->seq, 0UL);
}

// One target CPU; the case runs on another, the remote timers on timer_cpu. What was lost there
// (reported), or NULL.
static const char *idle_wake_round(int cpu, int timer_cpu)
{
	static struct idle_wake_target w;
	static struct idle_wake_remote remote;
	static struct rcu_head head;
	unsigned long timed_stuck = 0, woken_stuck = 0, cb_stuck = 0, gps = 0, timer_stuck = 0;
	unsigned long woken_seq = 0;
	bool cb_queued = false;
	const char *lost = NULL;
	u32 rnd = 2463534242U + (u32)cpu;

	w = {};
	if (!ktest_thread_create(&w.thread, idle_wake_sleeper, &w, 0))
		return "no sleeper thread";
	kthread_bind(w.thread.task, (unsigned int)cpu);
	remote.task = w.thread.task;
	remote.seq = remote.woken = 0;
	setup_timer(&remote.timer, idle_wake_remote_fn, (unsigned long)&remote);
	ktest_thread_wake(&w.thread);
	for (;;) {
		// First the sleeps alone, then with grace periods: a callback in flight keeps the
		// grace-period thread's timers coming, which would end a lost sleep soon.
		bool rcu_phase = READ_ONCE(w.timed) >= 60 && READ_ONCE(w.woken) >= 240;
		if (rcu_phase && gps >= 10)
			break;
		int mode = smp_load_acquire(&w.mode);
		unsigned long seq = READ_ONCE(w.seq);
		unsigned long since = READ_ONCE(w.since);
		long timeout = READ_ONCE(w.timeout);

		rnd ^= rnd << 13;
		rnd ^= rnd >> 17;
		rnd ^= rnd << 5;
		if (mode == IDLE_WAKE_WOKEN && seq != woken_seq && seq % 4 == 0) {
			// The timer's own wake-up: armed once the sleeper is off its CPU, and counted
			// once it has run and found the sleeper asleep.
			if (smp_load_acquire(&remote.seq) == 0 && !timer_pending(&remote.timer)) {
				if (READ_ONCE(remote.woken) == seq) {
					woken_seq = seq;
				} else if (!READ_ONCE(w.thread.task->on_cpu)) {
					WRITE_ONCE(remote.seq, seq);
					remote.timer.expires = jiffies + 1 + rnd % 2;
					add_timer_on(&remote.timer, timer_cpu);
				}
			}
		} else if (mode == IDLE_WAKE_WOKEN && seq != woken_seq) {
			// From the moment the sleeper's CPU has switched away from it (to its idle
			// loop, which tests need-reschedule, stops the tick, clears its polling flag
			// and halts) to well after the halt, in steps finer than those stages.
			for (int i = 0; i < 100000 && READ_ONCE(w.thread.task->on_cpu); i++)
				cpu_relax();
			for (u32 i = rnd % 4096; i; i--)
				cpu_relax();
			// Not yet asleep: the next pass tries again. Once the wake-up has found it asleep,
			// it is owed its CPU, and no second wake-up may cover a lost one.
			if (wake_up_process(w.thread.task))
				woken_seq = seq;
		}
		timed_stuck = mode == IDLE_WAKE_TIMED &&
					      time_after(jiffies, since + (unsigned long)timeout + 1)
				      ? timed_stuck + 1
				      : 0;
		woken_stuck = mode == IDLE_WAKE_WOKEN && seq == woken_seq ? woken_stuck + 1 : 0;
		// Armed for at most two jiffies.
		timer_stuck = READ_ONCE(remote.seq) ? timer_stuck + 1 : 0;
		if (rcu_phase && !cb_queued) {
			WRITE_ONCE(idle_wake_cb_done, false);
			call_rcu_sched(&head, idle_wake_cb);
			cb_queued = true;
			cb_stuck = 0;
		} else if (cb_queued && READ_ONCE(idle_wake_cb_done)) {
			cb_queued = false;
			gps++;
		} else if (cb_queued) {
			cb_stuck++;
		}
		if (timed_stuck > IDLE_WAKE_LOST_PASSES)
			lost = "a timed sleep never ended";
		else if (woken_stuck > IDLE_WAKE_LOST_PASSES)
			lost = "a woken sleeper never ran";
		else if (cb_stuck > IDLE_WAKE_GP_LOST_PASSES)
			lost = "a grace period never ended";
		else if (timer_stuck > IDLE_WAKE_LOST_PASSES)
			lost = "a timer on another CPU never ran";
		if (lost) {
			idle_wake_report(cpu, &w);
			rcu_stall_show_cpu("rcu_test: timer", timer_cpu);
			break;
		}
		udelay(IDLE_WAKE_PASS_US);
		// The case's CPU passes quiescent states too, or no grace period would end.
		if (!cond_resched())
			rcu_all_qs();
	}
	del_timer_sync(&remote.timer);
	WRITE_ONCE(w.stop, true);
	wake_up_process(w.thread.task);
	if (lost)
		return lost;
	ktest_thread_join(&w.thread);
	// The callback's head is static: it must have run before the next round queues it again.
	if (cb_queued)
		rcu_barrier_sched();
	return NULL;
}

// Passes over every CPU: on the host's clock a pass reaches the racy windows only now and then,
// and a boot of its own asks for more of them.
static unsigned int idle_wake_passes = 1;
#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "rcu_test."
module_param(idle_wake_passes, uint, 0444);

static void idle_cpus_take_their_timers_and_wake_ups(struct ktest *t)
{
	cpumask_t saved;
	int n = (int)num_online_cpus();
	const char *lost = NULL;

	if (n < 2) {
		// Alone, a CPU has no other to wake it, nor one to watch it from.
		KTEST_EXPECT_EQ(t, n, 1);
		return;
	}
	cpumask_copy(&saved, &current->cpus_allowed);
	for (unsigned int pass = 0; pass < max(idle_wake_passes, 1U) && !lost; pass++) {
		for (int cpu = 0; cpu < n; cpu++) {
			int watcher = (cpu + 1) % n;

			KTEST_ASSERT(t,
				     !set_cpus_allowed_ptr(current, cpumask_of((unsigned int)watcher)));
			lost = idle_wake_round(cpu, n > 2 ? (cpu + 2) % n : watcher);
			// A thread left asleep on a lost wake-up holds the round's state: no further
			// round.
			KTEST_EXPECT_MSG(t, !lost, "pass %u, CPU %d: %s", pass, cpu, lost);
			if (lost)
				break;
		}
	}
	set_cpus_allowed_ptr(current, &saved);
}

KTEST_SUITE(rcu, KTEST_CASE(call_rcu_runs_after_grace_period_in_order),
	    KTEST_CASE(bh_flavour_has_its_own_grace_periods), KTEST_CASE(counters_start_near_wrap),
	    KTEST_CASE(one_cpu_waits_return_at_once), KTEST_CASE(kfree_rcu_frees_enclosing_object),
	    KTEST_CASE(batch_limit_bounds_a_pass), KTEST_CASE(barrier_piggybacks_on_a_later_one),
	    KTEST_CASE(oom_notifier_counts_down_and_wakes),
	    KTEST_CASE(list_updates_under_concurrent_readers),
	    KTEST_CASE(waiter_thread_sleeps_until_grace_period),
	    KTEST_CASE(idle_gp_delay_takes_powers_of_two),
	    KTEST_CASE(expedited_parameter_is_the_shared_variable), KTEST_CASE(stall_timeout_is_clamped),
	    KTEST_CASE(irq_in_idle_is_watched), KTEST_CASE(needs_cpu_sleep_lengths),
	    KTEST_CASE(prepare_for_idle_follows_the_tick_switch),
	    KTEST_CASE(idle_cpus_take_their_timers_and_wake_ups));
