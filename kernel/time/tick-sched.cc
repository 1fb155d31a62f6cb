// Tickless idle and the scheduler tick timer.
//
// Once a CPU's tick device runs one-shot, the tick is either the software timer sched_timer (in
// high-resolution mode) or the device programmed tick by tick (low-resolution tickless mode). An
// idle CPU stops it until its next timer; jiffies_64 is caught up from the clock when it wakes.
// Everything in a CPU's tick_sched is touched only by that CPU with interrupts off, except
// check_clocks and the idle statistics readers.
#include <norvo/tick.h>
#include <norvo/clockchips.h>
#include <norvo/hrtimer.h>
#include <norvo/interrupt.h>
#include <norvo/errno.h>
#include <norvo/smp.h>
#include <norvo/cpumask.h>
#include <norvo/timekeeping.h>
#include <norvo/timer.h>
#include <norvo/sched.h>
#include <norvo/sched/clock.h>
#include <norvo/sched/loadavg.h>
#include <norvo/kernel_stat.h>
#include <norvo/rcupdate.h>
#include <norvo/printk.h>
#include <norvo/bug.h>
#include <norvo/string.h>
#include <norvo/init.h>
#include <norvo/kstrtox.h>
#include <asm/ptrace.h>
#include <asm/hw_irq.h>
#include <asm/bitops.h>
#include "tick-internal.h"
#include "tick-sched.h"

static DEFINE_PER_CPU(struct tick_sched, tick_cpu_sched);

// The time of the last jiffies_64 increment; under jiffies_lock.
static ktime_t last_jiffies_update;

int tick_nohz_enabled = 1;
int tick_nohz_active;
static int sched_skew_tick;

struct tick_sched *tick_get_tick_sched(int cpu)
{
	return &per_cpu(tick_cpu_sched, cpu);
}

static int __init setup_tick_nohz(char *str)
{
	if (!strcmp(str, "off"))
		tick_nohz_enabled = 0;
	else if (!strcmp(str, "on"))
		tick_nohz_enabled = 1;
	else
		return 0;
	return 1;
}
__setup("nohz=", setup_tick_nohz);

static int __init skew_tick(char *str)
{
	int v;

	if (kstrtoint(str, 0, &v))
		return -EINVAL;
	sched_skew_tick = v;
	return 0;
}
early_param("skew_tick", skew_tick);

// Catches jiffies_64 up with now: one addition per period while behind by less than two, a
// division beyond.
void tick_do_update_jiffies64(ktime_t now)
{
	unsigned long ticks = 0;
	ktime_t delta;

	delta = ktime_sub(now, READ_ONCE(last_jiffies_update));
	if (delta < tick_period)
		return;

	write_seqlock(&jiffies_lock);
	delta = ktime_sub(now, last_jiffies_update);
	if (delta >= tick_period) {
		delta = ktime_sub(delta, tick_period);
		last_jiffies_update = ktime_add(last_jiffies_update, tick_period);
		ticks = 1;
		if (unlikely(delta >= tick_period)) {
			s64 incr = ktime_to_ns(tick_period);
			s64 n = ktime_divns(delta, incr);

			last_jiffies_update = ktime_add_ns(last_jiffies_update, incr * n);
			ticks += (unsigned long)n;
		}
		do_timer(ticks);
		tick_next_period = ktime_add(last_jiffies_update, tick_period);
	} else {
		write_sequnlock(&jiffies_lock);
		return;
	}
	write_sequnlock(&jiffies_lock);
	update_wall_time();
}

static ktime_t tick_init_jiffy_update(void)
{
	ktime_t period;

	write_seqlock(&jiffies_lock);
	if (last_jiffies_update == 0)
		last_jiffies_update = tick_next_period;
	period = last_jiffies_update;
	write_sequnlock(&jiffies_lock);
	return period;
}

static void tick_sched_do_timer(ktime_t now)
{
	int cpu = (int)smp_processor_id();

	// The duty is free: the first CPU to tick takes it.
	if (unlikely(tick_do_timer_cpu == TICK_DO_TIMER_NONE))
		tick_do_timer_cpu = cpu;
	if (tick_do_timer_cpu == cpu)
		tick_do_update_jiffies64(now);
}

static void tick_sched_handle(struct tick_sched *ts, struct pt_regs *regs)
{
	// An interrupt while the tick is stopped: account the tick to idle.
	if (ts->tick_stopped) {
		if (is_idle_task(current))
			ts->idle_jiffies++;
	}
	update_process_times(regs ? user_mode(regs) : 0);
	profile_tick(1);
}

// ---- check for a switch to one-shot mode ----

void tick_clock_notify(void)
{
	int cpu;

	for_each_possible_cpu (cpu)
		set_bit(0, &per_cpu(tick_cpu_sched, cpu).check_clocks);
}

void tick_oneshot_notify(void)
{
	struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);

	set_bit(0, &ts->check_clocks);
}

static void tick_nohz_handler(struct clock_event_device *dev);

static void tick_nohz_switch_to_nohz(void)
{
	struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
	ktime_t next;

	if (!tick_nohz_enabled)
		return;
	if (tick_switch_to_oneshot(tick_nohz_handler))
		return;
	tick_nohz_active = 1;
	ts->nohz_mode = NOHZ_MODE_LOWRES;

	// The timer only holds the expiry in low-resolution mode.
	hrtimer_init(&ts->sched_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	next = tick_init_jiffy_update();
	for (;;) {
		hrtimer_set_expires(&ts->sched_timer, next);
		if (!tick_program_event(next, 0))
			break;
		next = ktime_add(next, tick_period);
	}
}

int tick_check_oneshot_change(int allow_nohz)
{
	struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);

	if (!test_and_clear_bit(0, &ts->check_clocks))
		return 0;
	if (ts->nohz_mode != NOHZ_MODE_INACTIVE)
		return 0;
	if (!timekeeping_valid_for_hres() || !tick_is_oneshot_available())
		return 0;
	if (!allow_nohz)
		return 1;
	{
		unsigned long flags;

		local_irq_save(flags);
		tick_nohz_switch_to_nohz();
		local_irq_restore(flags);
	}
	return 0;
}

// ---- the software tick ----

static void tick_nohz_handler(struct clock_event_device *dev)
{
	struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
	struct pt_regs *regs = get_irq_regs();
	ktime_t now = ktime_get();

	dev->next_event = KTIME_MAX;
	tick_sched_do_timer(now);
	tick_sched_handle(ts, regs);
	if (unlikely(ts->tick_stopped))
		return;
	for (;;) {
		hrtimer_forward(&ts->sched_timer, now, tick_period);
		if (!tick_program_event(hrtimer_get_expires(&ts->sched_timer), 0))
			return;
		now = ktime_get();
		tick_do_update_jiffies64(now);
	}
}

static enum hrtimer_restart tick_sched_timer(struct hrtimer *timer)
{
	struct tick_sched *ts = container_of(timer, struct tick_sched, sched_timer);
	struct pt_regs *regs = get_irq_regs();
	ktime_t now = ktime_get();

	tick_sched_do_timer(now);
	// From the softirq there is no interrupted frame: no per-tick work.
	if (regs)
		tick_sched_handle(ts, regs);
	if (unlikely(ts->tick_stopped))
		return HRTIMER_NORESTART;
	hrtimer_forward(timer, now, tick_period);
	return HRTIMER_RESTART;
}

void tick_setup_sched_timer(void)
{
	struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
	ktime_t now = ktime_get();

	hrtimer_init(&ts->sched_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	ts->sched_timer.function = tick_sched_timer;
	hrtimer_set_expires(&ts->sched_timer, tick_init_jiffy_update());

	// Spread the CPUs' ticks over half a period.
	if (sched_skew_tick) {
		u64 offset = (u64)ktime_to_ns(tick_period) >> 1;

		offset = div_u64(offset, (u32)num_possible_cpus());
		offset *= smp_processor_id();
		hrtimer_add_expires_ns(&ts->sched_timer, offset);
	}

	for (;;) {
		hrtimer_forward(&ts->sched_timer, now, tick_period);
		hrtimer_start_expires(&ts->sched_timer, HRTIMER_MODE_ABS_PINNED);
		if (hrtimer_active(&ts->sched_timer))
			break;
		now = ktime_get();
	}
	if (tick_nohz_enabled) {
		ts->nohz_mode = NOHZ_MODE_HIGHRES;
		tick_nohz_active = 1;
	}
}

void tick_cancel_sched_timer(int cpu)
{
	struct tick_sched *ts = &per_cpu(tick_cpu_sched, cpu);

	if (ts->sched_timer.base)
		hrtimer_cancel(&ts->sched_timer);
	memset(ts, 0, sizeof(*ts));
}

// ---- idle accounting ----

static void update_ts_time_stats(int cpu, struct tick_sched *ts, ktime_t now,
				 u64 *last_update_time)
{
	if (ts->idle_active) {
		ktime_t delta = ktime_sub(now, ts->idle_entrytime);

		if (nr_iowait_cpu(cpu) > 0)
			ts->iowait_sleeptime = ktime_add(ts->iowait_sleeptime, delta);
		else
			ts->idle_sleeptime = ktime_add(ts->idle_sleeptime, delta);
		ts->idle_entrytime = now;
	}
	if (last_update_time)
		*last_update_time = (u64)ktime_to_us(now);
}

static void tick_nohz_stop_idle(struct tick_sched *ts, ktime_t now)
{
	update_ts_time_stats((int)smp_processor_id(), ts, now, NULL);
	ts->idle_active = 0;
	sched_clock_idle_wakeup_event(0);
}

static ktime_t tick_nohz_start_idle(struct tick_sched *ts)
{
	ktime_t now = ktime_get();

	ts->idle_entrytime = now;
	ts->idle_active = 1;
	sched_clock_idle_sleep_event();
	return now;
}

static u64 get_cpu_sleep_time_us(int cpu, u64 *last_update_time, bool iowait)
{
	struct tick_sched *ts = &per_cpu(tick_cpu_sched, cpu);
	ktime_t now, t;

	if (!tick_nohz_active)
		return (u64)-1;

	now = ktime_get();
	if (last_update_time) {
		update_ts_time_stats(cpu, ts, now, last_update_time);
		t = iowait ? ts->iowait_sleeptime : ts->idle_sleeptime;
	} else {
		t = iowait ? ts->iowait_sleeptime : ts->idle_sleeptime;
		if (ts->idle_active && (nr_iowait_cpu(cpu) > 0) == iowait)
			t = ktime_add(t, ktime_sub(now, ts->idle_entrytime));
	}
	return (u64)ktime_to_us(t);
}

u64 get_cpu_idle_time_us(int cpu, u64 *last_update_time)
{
	return get_cpu_sleep_time_us(cpu, last_update_time, false);
}

u64 get_cpu_iowait_time_us(int cpu, u64 *last_update_time)
{
	return get_cpu_sleep_time_us(cpu, last_update_time, true);
}

// ---- stopping and restarting the tick ----

// Jiffies numbers of pending timers below this are real; above, "none".
#define NEXT_TIMER_NONE_LIMIT 0x3fffffffUL

static ktime_t tick_nohz_stop_sched_tick(struct tick_sched *ts, ktime_t now, int cpu)
{
	unsigned long seq, last_jiffies, next_jiffies, delta_jiffies, rcu_delta_jiffies;
	struct clock_event_device *dev = __this_cpu_read(tick_cpu_device.evtdev);
	ktime_t last_update, expires, ret = 0;
	u64 time_delta;

	time_delta = timekeeping_max_deferment();
	do {
		seq = read_seqbegin(&jiffies_lock);
		last_update = last_jiffies_update;
		last_jiffies = jiffies;
	} while (read_seqretry(&jiffies_lock, (unsigned)seq));

	if (rcu_needs_cpu(&rcu_delta_jiffies)) {
		next_jiffies = last_jiffies + 1;
		delta_jiffies = 1;
	} else {
		next_jiffies = get_next_timer_interrupt(last_jiffies);
		delta_jiffies = next_jiffies - last_jiffies;
		if (rcu_delta_jiffies < delta_jiffies) {
			next_jiffies = last_jiffies + rcu_delta_jiffies;
			delta_jiffies = rcu_delta_jiffies;
		}
	}

	// A timer due at the next tick: keep the tick.
	if (!ts->tick_stopped && delta_jiffies <= 1)
		goto out;

	if ((long)delta_jiffies >= 1) {
		// Only the CPU that kept time last must wake within the clock source's limit.
		if (cpu == tick_do_timer_cpu) {
			tick_do_timer_cpu = TICK_DO_TIMER_NONE;
			ts->do_timer_last = 1;
		} else if (tick_do_timer_cpu != TICK_DO_TIMER_NONE) {
			time_delta = (u64)KTIME_MAX;
			ts->do_timer_last = 0;
		} else if (!ts->do_timer_last) {
			time_delta = (u64)KTIME_MAX;
		}

		if (delta_jiffies < NEXT_TIMER_NONE_LIMIT) {
			u64 tdelta = (u64)ktime_to_ns(tick_period) * delta_jiffies;

			if (tdelta < time_delta)
				time_delta = tdelta;
		}
		if (time_delta < (u64)KTIME_MAX)
			expires = ktime_add_ns(last_update, time_delta);
		else
			expires = KTIME_MAX;

		// Unchanged and still ahead: the device waits for it. An event already past when it was
		// set was never programmed (the device records it all the same), and a tick timer that
		// ran is no longer queued: trusting either leaves the CPU asleep until some other
		// interrupt, its timers (the lockup watchdog's among them) waiting with it.
		if (ts->tick_stopped && expires == dev->next_event && expires > now &&
		    (ts->nohz_mode != NOHZ_MODE_HIGHRES || hrtimer_active(&ts->sched_timer)))
			goto out;

		ret = expires;
		if (!ts->tick_stopped) {
			calc_load_enter_idle();
			ts->last_tick = hrtimer_get_expires(&ts->sched_timer);
			ts->tick_stopped = 1;
		}

		if (expires == KTIME_MAX) {
			if (ts->nohz_mode == NOHZ_MODE_HIGHRES)
				hrtimer_cancel(&ts->sched_timer);
			goto out;
		}

		if (ts->nohz_mode == NOHZ_MODE_HIGHRES) {
			hrtimer_start(&ts->sched_timer, expires, HRTIMER_MODE_ABS_PINNED);
			if (hrtimer_active(&ts->sched_timer))
				goto out;
		} else if (!tick_program_event(expires, 0)) {
			goto out;
		}
		// Already past: catch up and let the softirq run the expired timers.
		tick_do_update_jiffies64(ktime_get());
	}
	raise_softirq_irqoff(TIMER_SOFTIRQ);
out:
	ts->next_jiffies = next_jiffies;
	ts->last_jiffies = last_jiffies;
	ts->sleep_length = ktime_sub(dev->next_event, now);
	return ret;
}

// Pending softirqs at idle entry are reported at most this often.
static int ratelimit;

static bool can_stop_idle_tick(int cpu, struct tick_sched *ts)
{
	if (unlikely(!cpu_online(cpu))) {
		if (cpu == tick_do_timer_cpu)
			tick_do_timer_cpu = TICK_DO_TIMER_NONE;
		return false;
	}
	if (unlikely(ts->nohz_mode == NOHZ_MODE_INACTIVE)) {
		ts->sleep_length = ns_to_ktime(TICK_NSEC);
		return false;
	}
	if (need_resched())
		return false;
	if (unlikely(local_softirq_pending() && cpu_online(cpu))) {
		if (ratelimit < 10 && (local_softirq_pending() & ~(1U << RCU_SOFTIRQ))) {
			pr_warn("NOHZ: local_softirq_pending %02x\n",
				(unsigned int)local_softirq_pending());
			ratelimit++;
		}
		return false;
	}
	return true;
}

static void __tick_nohz_idle_enter(struct tick_sched *ts)
{
	int cpu = (int)smp_processor_id();
	ktime_t now, expires;
	int was_stopped;

	now = tick_nohz_start_idle(ts);
	if (can_stop_idle_tick(cpu, ts)) {
		was_stopped = ts->tick_stopped;
		ts->idle_calls++;
		expires = tick_nohz_stop_sched_tick(ts, now, cpu);
		if (expires > 0) {
			ts->idle_sleeps++;
			ts->idle_expires = expires;
		}
		if (!was_stopped && ts->tick_stopped)
			ts->idle_jiffies = ts->last_jiffies;
	}
}

void tick_nohz_idle_enter(void)
{
	struct tick_sched *ts;

	WARN_ON_ONCE(irqs_disabled());
	local_irq_disable();
	ts = this_cpu_ptr(&tick_cpu_sched);
	ts->inidle = 1;
	__tick_nohz_idle_enter(ts);
	local_irq_enable();
}

void tick_nohz_irq_exit(void)
{
	struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);

	// The interrupt may have queued new timers: decide again.
	if (ts->inidle)
		__tick_nohz_idle_enter(ts);
}

ktime_t tick_nohz_get_sleep_length(void)
{
	return this_cpu_ptr(&tick_cpu_sched)->sleep_length;
}

int tick_nohz_tick_stopped(void)
{
	return __this_cpu_read(tick_cpu_sched.tick_stopped);
}

static void tick_nohz_restart(struct tick_sched *ts, ktime_t now)
{
	hrtimer_cancel(&ts->sched_timer);
	hrtimer_set_expires(&ts->sched_timer, ts->last_tick);
	for (;;) {
		hrtimer_forward(&ts->sched_timer, now, tick_period);
		if (ts->nohz_mode == NOHZ_MODE_HIGHRES) {
			hrtimer_start_expires(&ts->sched_timer, HRTIMER_MODE_ABS_PINNED);
			if (hrtimer_active(&ts->sched_timer))
				break;
		} else {
			if (!tick_program_event(hrtimer_get_expires(&ts->sched_timer), 0))
				break;
		}
		now = ktime_get();
		tick_do_update_jiffies64(now);
	}
}

static void tick_nohz_account_idle_ticks(struct tick_sched *ts)
{
	unsigned long ticks = jiffies - ts->idle_jiffies;

	if (ticks && ticks < LONG_MAX)
		account_idle_ticks(ticks);
}

static void tick_nohz_restart_sched_tick(struct tick_sched *ts, ktime_t now)
{
	tick_do_update_jiffies64(now);
	update_cpu_load_nohz();
	calc_load_exit_idle();
	ts->tick_stopped = 0;
	ts->idle_exittime = now;
	tick_nohz_restart(ts, now);
}

void tick_nohz_idle_exit(void)
{
	struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
	ktime_t now = 0;

	local_irq_disable();
	WARN_ON_ONCE(!ts->inidle);
	ts->inidle = 0;
	if (ts->idle_active || ts->tick_stopped)
		now = ktime_get();
	if (ts->idle_active)
		tick_nohz_stop_idle(ts, now);
	if (ts->tick_stopped) {
		tick_nohz_restart_sched_tick(ts, now);
		tick_nohz_account_idle_ticks(ts);
	}
	local_irq_enable();
}

void tick_irq_enter(void)
{
	struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
	ktime_t now;

	tick_check_oneshot_broadcast_this_cpu();
	if (!ts->idle_active && !ts->tick_stopped)
		return;
	now = ktime_get();
	if (ts->idle_active)
		tick_nohz_stop_idle(ts, now);
	if (ts->tick_stopped) {
		unsigned long flags;

		ts->idle_waketime = now;
		local_irq_save(flags);
		tick_do_update_jiffies64(now);
		local_irq_restore(flags);
	}
}
