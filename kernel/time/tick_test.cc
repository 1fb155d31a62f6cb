// The tick on the running kernel: jiffies advance at 250 Hz against the clock source, the tick
// preempts CPU-bound threads, an idle CPU stops its tick and catches jiffies up, and the choices
// of the tick and broadcast layers among devices. Timing is checked with slack.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/tick.h>
#include <norvo/clockchips.h>
#include <norvo/hrtimer.h>
#include <norvo/timer.h>
#include <norvo/timekeeping.h>
#include <norvo/jiffies.h>
#include <norvo/sched.h>
#include <norvo/kthread.h>
#include <norvo/delay.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/smp.h>
#include <norvo/cpumask.h>
#include <asm/processor.h>
#include "tick-internal.h"
#include "tick-sched.h"

#define MS (1000 * 1000LL)

static void sleep_ns(ktime_t ns)
{
	set_current_state(TASK_UNINTERRUPTIBLE);
	schedule_hrtimeout(&ns, HRTIMER_MODE_REL);
}

// Over a fifth of a second of the clock source, jiffies move by its length in ticks: 50, within a
// tenth and three ticks of lateness at either end. A host under load may take the CPU away
// long enough for tick interrupts to be lost (the periodic tick does not replay them): of five
// such windows, none may run fast, and one at least must keep the rate.
static void jiffies_advance_at_hz(struct ktest *t)
{
	int kept = 0;

	for (int w = 0; w < 5; w++) {
		unsigned long j0 = jiffies, dj;
		ktime_t k0 = ktime_get(), dk;
		s64 want;

		sleep_ns(200 * MS);
		dj = jiffies - j0;
		dk = ktime_get() - k0;
		want = dk / (s64)TICK_NSEC;
		KTEST_EXPECT_GE(t, dk, 200 * MS);
		KTEST_EXPECT_LE(t, (s64)dj, want + want / 10 + 3);
		kept += (s64)dj >= want - want / 10 - 3;
	}
	KTEST_EXPECT_GE(t, kept, 1);
	KTEST_EXPECT(t, tick_get_device(smp_processor_id())->evtdev != NULL);
	// Tickless idle gives the time-keeping duty up; the first tick of a busy CPU takes it back.
	ktime_t until = ktime_get() + 100 * MS;
	while (READ_ONCE(tick_do_timer_cpu) < 0 && ktime_get() < until)
		cpu_relax();
	KTEST_EXPECT_GE(t, tick_do_timer_cpu, 0);
}

static int spin_fn(void *arg)
{
	unsigned long *count = (unsigned long *)arg;

	// The kernel is not preemptible: the tick asks for the switch, the loop offers it.
	while (!kthread_should_stop()) {
		(*count)++;
		cond_resched();
	}
	return 0;
}

// Two CPU-bound threads of equal nice on this CPU: the tick preempts each in turn, and over a
// second each gets its share within a few percent (a tenth, for a loaded host). A virtual CPU
// that the host holds still is charged, on the clock, to the thread it was running (150 ms and
// more has been seen); the other then runs until it is level again. So the shares are read
// again, for up to half a second more, until they come within the tenth: a scheduler that
// does not share never gets there.
static void tick_preempts_cpu_bound_threads(struct ktest *t)
{
	unsigned long count[2] = { 0, 0 };
	struct task_struct *k[2];
	u64 run[2], total, diff;

	for (int i = 0; i < 2; i++) {
		k[i] = kthread_create(spin_fn, &count[i], "ktest_spin%d", i);
		KTEST_ASSERT(t, !IS_ERR(k[i]));
		get_task_struct(k[i]);
		kthread_bind(k[i], smp_processor_id());
	}
	for (int i = 0; i < 2; i++)
		wake_up_process(k[i]);
	sleep_ns(1000 * MS);
	for (int tries = 0;; tries++) {
		run[0] = READ_ONCE(k[0]->se.sum_exec_runtime);
		run[1] = READ_ONCE(k[1]->se.sum_exec_runtime);
		total = run[0] + run[1];
		diff = run[0] > run[1] ? run[0] - run[1] : run[1] - run[0];
		if (diff <= total / 10 || tries == 50)
			break;
		sleep_ns(10 * MS);
	}
	for (int i = 0; i < 2; i++) {
		kthread_stop(k[i]);
		put_task_struct(k[i]);
	}
	KTEST_EXPECT_GT(t, count[0], 0UL);
	KTEST_EXPECT_GT(t, count[1], 0UL);
	KTEST_EXPECT_GE(t, total, (u64)(500 * MS));
	KTEST_EXPECT_LE(t, diff, total / 10);
}

// With a tickless mode on, a sleeping test leaves the CPU idle: its tick stops, jiffies are
// caught up when it wakes, and the tick runs again. Without one, nothing stops and no idle time
// is kept.
static void idle_stops_and_restarts_the_tick(struct ktest *t)
{
	int cpu = (int)smp_processor_id();
	struct tick_sched *ts = tick_get_tick_sched(cpu);
	unsigned long sleeps, j0;
	u64 idle0, idle1, stamp;
	ktime_t k0;

	if (!tick_nohz_active) {
		KTEST_EXPECT_EQ(t, get_cpu_idle_time_us(cpu, NULL), (u64)-1);
		KTEST_EXPECT_EQ(t, ts->nohz_mode, NOHZ_MODE_INACTIVE);
		return;
	}
	KTEST_EXPECT_NE(t, ts->nohz_mode, NOHZ_MODE_INACTIVE);
	sleeps = ts->idle_sleeps;
	idle0 = get_cpu_idle_time_us(cpu, NULL);
	j0 = jiffies;
	k0 = ktime_get();
	sleep_ns(200 * MS);
	// Woken and running: the tick is back, jiffies are where the clock says.
	KTEST_EXPECT(t, !tick_nohz_tick_stopped());
	KTEST_EXPECT_GT(t, ts->idle_sleeps, sleeps);
	KTEST_EXPECT_GE(t, (s64)(jiffies - j0), (ktime_get() - k0) / (s64)TICK_NSEC - 2);
	idle1 = get_cpu_idle_time_us(cpu, &stamp);
	KTEST_EXPECT_GE(t, idle1 - idle0, 100000ULL);
	KTEST_EXPECT_GE(t, stamp, (u64)ktime_to_us(k0));
}

// A stopped tick whose timer is no longer queued is armed again when the idle CPU decides anew,
// even though the device still records the same expiry: a refused, past event leaves it recorded,
// and the CPU would sleep past its timers until some other interrupt came.
static void stopped_tick_is_rearmed_when_its_timer_is_gone(struct ktest *t)
{
	int cpu = (int)smp_processor_id();
	struct tick_sched *ts = tick_get_tick_sched(cpu);
	struct clock_event_device *dev = tick_get_device(cpu)->evtdev;
	struct timer_list soon;
	bool stopped = false, queued = false;

	if (!tick_nohz_active || ts->nohz_mode != NOHZ_MODE_HIGHRES) {
		KTEST_EXPECT_NE(t, ts->nohz_mode, NOHZ_MODE_HIGHRES);
		return;
	}
	// A wheel timer a few ticks ahead gives the stopped tick an expiry to keep.
	setup_timer(&soon, [](unsigned long) {}, 0);
	for (int tries = 0; tries < 20 && !stopped; tries++) {
		ktime_t recorded;

		mod_timer(&soon, jiffies + 5);
		tick_nohz_idle_enter();
		local_irq_disable();
		if (ts->tick_stopped && hrtimer_active(&ts->sched_timer)) {
			stopped = true;
			// The state a refused event leaves: recorded by the device, the timer not queued.
			recorded = hrtimer_get_expires(&ts->sched_timer);
			hrtimer_cancel(&ts->sched_timer);
			dev->next_event = recorded;
			tick_nohz_irq_exit();
			queued = hrtimer_active(&ts->sched_timer);
		}
		local_irq_enable();
		tick_nohz_idle_exit();
	}
	del_timer_sync(&soon);
	KTEST_ASSERT(t, stopped);
	KTEST_EXPECT(t, queued);
}

static int fake_state(struct clock_event_device *)
{
	return 0;
}

// A fake device; the tick and broadcast layers only look at its description and switch its
// state here.
static void fake_dev(struct clock_event_device *dev, const char *name, int rating,
		     unsigned int features, const struct cpumask *mask)
{
	memset(dev, 0, sizeof(*dev));
	dev->name = name;
	dev->rating = rating;
	dev->features = features;
	dev->cpumask = mask;
	dev->irq = -1;
	dev->mult = 1;
	dev->state = CLOCK_EVT_STATE_DETACHED;
	dev->set_state_shutdown = fake_state;
	dev->set_state_periodic = fake_state;
	dev->set_state_oneshot = fake_state;
	INIT_LIST_HEAD(&dev->list);
}

// Which devices may broadcast: no dummy, per-CPU or stopping device; a better rating replaces
// the current one; in one-shot broadcast mode, only one-shot devices.
static void broadcast_device_choice(struct ktest *t)
{
	struct tick_device *bc = tick_get_broadcast_device();
	struct tick_device saved;
	struct clock_event_device g, better, worse, percpu, c3, dummy, periodic;
	unsigned long flags;

	fake_dev(&g, "fake-g", 50, CE_FEAT_ONESHOT | CE_FEAT_PERIODIC, cpu_possible_mask);
	fake_dev(&better, "fake-better", 60, CE_FEAT_ONESHOT, cpu_possible_mask);
	fake_dev(&worse, "fake-worse", 60, CE_FEAT_ONESHOT, cpu_possible_mask);
	fake_dev(&percpu, "fake-percpu", 100, CE_FEAT_ONESHOT | CE_FEAT_PERCPU, cpu_possible_mask);
	fake_dev(&c3, "fake-c3", 100, CE_FEAT_ONESHOT | CE_FEAT_C3STOP, cpu_possible_mask);
	fake_dev(&dummy, "fake-dummy", 100, CE_FEAT_DUMMY, cpu_possible_mask);
	fake_dev(&periodic, "fake-periodic", 100, CE_FEAT_PERIODIC, cpu_possible_mask);

	local_irq_save(flags);
	saved = *bc;
	bc->evtdev = NULL;
	bc->mode = TICKDEV_MODE_PERIODIC;

	tick_install_broadcast_device(&g);
	KTEST_EXPECT(t, bc->evtdev == &g);
	KTEST_EXPECT(t, tick_is_broadcast_device(&g));
	// Nobody needs broadcasting yet: installed shut down.
	KTEST_EXPECT(t, clockevent_state_shutdown(&g));
	struct clock_event_device *refused[] = { &percpu, &c3, &dummy };
	for (struct clock_event_device *d : refused) {
		tick_install_broadcast_device(d);
		KTEST_EXPECT(t, bc->evtdev == &g);
		KTEST_EXPECT(t, clockevent_state_detached(d));
	}
	tick_install_broadcast_device(&better);
	KTEST_EXPECT(t, bc->evtdev == &better);
	KTEST_EXPECT(t, g.event_handler == clockevents_handle_noop);
	// Equal rating: the current one stays.
	tick_install_broadcast_device(&worse);
	KTEST_EXPECT(t, bc->evtdev == &better);
	bc->mode = TICKDEV_MODE_ONESHOT;
	tick_install_broadcast_device(&periodic);
	KTEST_EXPECT(t, bc->evtdev == &better);
	KTEST_EXPECT_EQ(t, tick_broadcast_update_freq(&g, 1000), -ENODEV);

	// Released devices went to the released list: take them off again.
	list_del_init(&g.list);
	*bc = saved;
	local_irq_restore(flags);
}

static void noop_handler(struct clock_event_device *) {}

// Switching to one-shot: refused for a device without one-shot support and for a dummy, with
// the messages; the CPU's mode stays as it was.
static void oneshot_switch_refusals(struct ktest *t)
{
	struct tick_device *td = tick_get_device(smp_processor_id());
	struct clock_event_device periodic, dummy;
	struct tick_device saved;
	struct ktest_log log;
	char line[120];
	unsigned long flags;

	fake_dev(&periodic, "fake-periodic", 10, CE_FEAT_PERIODIC, cpumask_of(smp_processor_id()));
	fake_dev(&dummy, "fake-dummy", 10, CE_FEAT_DUMMY | CE_FEAT_ONESHOT,
		 cpumask_of(smp_processor_id()));

	ktest_log_start(&log);
	local_irq_save(flags);
	saved = *td;
	td->evtdev = &periodic;
	KTEST_EXPECT_EQ(t, tick_switch_to_oneshot(noop_handler), -EINVAL);
	td->evtdev = &dummy;
	KTEST_EXPECT_EQ(t, tick_switch_to_oneshot(noop_handler), -EINVAL);
	td->evtdev = NULL;
	KTEST_EXPECT_EQ(t, tick_switch_to_oneshot(noop_handler), -EINVAL);
	KTEST_EXPECT_EQ(t, td->mode, saved.mode);
	*td = saved;
	local_irq_restore(flags);

	KTEST_ASSERT(t, ktest_log_next(&log, line, sizeof(line)));
	KTEST_EXPECT_STREQ(t, line,
			   "Clockevents: could not switch to one-shot mode: fake-periodic does not support one-shot mode.");
	KTEST_ASSERT(t, ktest_log_next(&log, line, sizeof(line)));
	KTEST_EXPECT_STREQ(t, line, "Clockevents: could not switch to one-shot mode: fake-dummy is not functional.");
	KTEST_ASSERT(t, ktest_log_next(&log, line, sizeof(line)));
	KTEST_EXPECT_STREQ(t, line, "Clockevents: could not switch to one-shot mode: no tick device");
}

KTEST_SUITE(tick, KTEST_CASE(jiffies_advance_at_hz), KTEST_CASE(tick_preempts_cpu_bound_threads),
	    KTEST_CASE(idle_stops_and_restarts_the_tick),
	    KTEST_CASE(stopped_tick_is_rearmed_when_its_timer_is_gone), KTEST_CASE(broadcast_device_choice),
	    KTEST_CASE(oneshot_switch_refusals));
