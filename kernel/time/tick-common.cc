// Tick devices: per CPU, the clock event device that produces its tick, and the tick's mode; the
// periodic tick itself (time-keeping on one CPU, process accounting on all).
//
// tick_cpu_device of a CPU is changed only on that CPU, under clockevents_lock.
#include <norvo/tick.h>
#include <norvo/clockchips.h>
#include <norvo/hrtimer.h>
#include <norvo/interrupt.h>
#include <norvo/errno.h>
#include <norvo/smp.h>
#include <norvo/cpumask.h>
#include <norvo/timekeeping.h>
#include <norvo/timer.h>
#include <norvo/spinlock.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/jiffies.h>
#include <asm/percpu.h>
#include <asm/ptrace.h>
#include <asm/hw_irq.h>
#include "tick-internal.h"

// Gives each CPU its tick: a newly offered device is vetted, installed in the per-CPU slot and
// started either in periodic mode or as a chain of one-shot events. The first CPU to set up a
// device claims the time-keeping duty and starts the shared period clock, which is then guarded by
// jiffies_lock. A CPU can later switch to one-shot mode, after which a replacement device inherits
// the handler and pending expiry of the old one. Suspend, freeze and CPU removal work on the same
// slot, and devices that cannot tick alone are passed to the broadcast code.
DEFINE_PER_CPU(struct tick_device, tick_cpu_device);

ktime_t tick_next_period;
ktime_t tick_period;
// Starts at the boot value so that tick_setup_device can tell the very first device from later
// ones and seed the period clock once.
int tick_do_timer_cpu = TICK_DO_TIMER_BOOT;

static DEFINE_RAW_SPINLOCK(tick_freeze_lock);
static unsigned int tick_freeze_depth;

struct tick_device *tick_get_device(int cpu)
{
	return &per_cpu(tick_cpu_device, cpu);
}

int tick_is_oneshot_available(void)
{
	struct clock_event_device *dev = __this_cpu_read(tick_cpu_device.evtdev);

	// A device that stops in deep idle counts only if the broadcast can wake the CPU in one-shot
	// mode in its place.
	if (!dev || !(dev->features & CE_FEAT_ONESHOT))
		return 0;
	if (!(dev->features & CE_FEAT_C3STOP))
		return 1;
	return tick_broadcast_oneshot_available();
}

// Whether the interrupted context was user mode; outside an interrupt, kernel mode.
int tick_user_mode(void)
{
	struct pt_regs *regs = get_irq_regs();

	return regs ? user_mode(regs) : 0;
}

static void tick_periodic(int cpu)
{
	if (tick_do_timer_cpu == cpu) {
		write_seqlock(&jiffies_lock);
		tick_next_period = ktime_add(tick_next_period, tick_period);
		do_timer(1);
		write_sequnlock(&jiffies_lock);
		// Called after the write section ends, so readers of jiffies_lock do not retry for its
		// duration.
		update_wall_time();
	}
	update_process_times(tick_user_mode());
	profile_tick(1);
}

void tick_handle_periodic(struct clock_event_device *dev)
{
	int cpu = (int)smp_processor_id();
	// Taken before the tick work. The next events are counted from the planned expiry, not from
	// the current time, so handler latency does not add up as drift.
	ktime_t next = dev->next_event;

	tick_periodic(cpu);
	if (!clockevent_state_oneshot(dev))
		return;
	// A one-shot device must be rearmed by hand, and programming fails for a time already past.
	// With a 4 ms period, an event due at 100 ms and handled at 109 ms fails for 104 and 108,
	// replaying a tick after each, and succeeds for 112.
	for (;;) {
		next = ktime_add(next, tick_period);
		if (!clockevents_program_event(dev, next, false))
			return;
		// Time advances only through the ticks of a low-resolution clock source, so a missed
		// tick is replayed only when the clock source keeps time on its own.
		if (timekeeping_valid_for_hres())
			tick_periodic(cpu);
	}
}

void tick_setup_periodic(struct clock_event_device *dev, int broadcast)
{
	tick_set_periodic_handler(dev, broadcast);

	// The placeholder of a CPU without a working timer ticks through the broadcast.
	if (dev->features & CE_FEAT_DUMMY)
		return;

	// Once the broadcast runs one-shot, even a device capable of periodic mode is driven by single
	// events.
	if ((dev->features & CE_FEAT_PERIODIC) && !tick_broadcast_oneshot_active()) {
		clockevents_set_state(dev, CLOCK_EVT_STATE_PERIODIC);
	} else {
		unsigned int seq;
		ktime_t next;

		// The duty CPU may be advancing the value; the retry loop yields a consistent copy without
		// taking the lock.
		do {
			seq = read_seqbegin(&jiffies_lock);
			next = tick_next_period;
		} while (read_seqretry(&jiffies_lock, seq));

		clockevents_set_state(dev, CLOCK_EVT_STATE_ONESHOT);
		for (;;) {
			if (!clockevents_program_event(dev, next, false))
				return;
			// Steps over periods already past without replaying them, keeping the new device on
			// the common period grid.
			next = ktime_add(next, tick_period);
		}
	}
}

static void tick_setup_device(struct tick_device *td, struct clock_event_device *newdev, int cpu,
			      const struct cpumask *cpumask)
{
	void (*handler)(struct clock_event_device *) = NULL;
	ktime_t next_event = 0;

	if (!td->evtdev) {
		if (tick_do_timer_cpu == TICK_DO_TIMER_BOOT) {
			tick_do_timer_cpu = cpu;
			tick_next_period = ktime_get();
			tick_period = ns_to_ktime(TICK_NSEC);
		}
		td->mode = TICKDEV_MODE_PERIODIC;
	} else {
		handler = td->evtdev->event_handler;
		next_event = td->evtdev->next_event;
		// An interrupt still arriving from the old device now lands in a no-op instead of running
		// the tick twice.
		td->evtdev->event_handler = clockevents_handle_noop;
	}

	td->evtdev = newdev;

	if (!cpumask_equal(newdev->cpumask, cpumask))
		__irq_set_affinity((unsigned int)newdev->irq, cpumask, false);

	// The broadcast code has taken charge of this device, so it must not be started here as well.
	if (tick_device_uses_broadcast(newdev, cpu))
		return;

	if (td->mode == TICKDEV_MODE_PERIODIC)
		tick_setup_periodic(newdev, 0);
	else
		tick_setup_oneshot(newdev, handler, next_event);
}

void tick_install_replacement(struct clock_event_device *newdev)
{
	struct tick_device *td = this_cpu_ptr(&tick_cpu_device);
	int cpu = (int)smp_processor_id();

	clockevents_exchange_device(td->evtdev, newdev);
	tick_setup_device(td, newdev, cpu, cpumask_of(cpu));
	// Sets this CPU's check_clocks bit, which tick_check_oneshot_change later consumes to decide
	// on leaving periodic mode.
	if (newdev->features & CE_FEAT_ONESHOT)
		tick_oneshot_notify();
}

static bool tick_check_percpu(struct clock_event_device *curdev, struct clock_event_device *newdev,
			      int cpu)
{
	if (!cpumask_test_cpu(cpu, newdev->cpumask))
		return false;
	if (cpumask_equal(newdev->cpumask, cpumask_of(cpu)))
		return true;
	// A device serving several CPUs is usable only if its interrupt can be steered here. A
	// negative irq has nothing to steer and passes.
	if (newdev->irq >= 0 && !irq_can_set_affinity((unsigned int)newdev->irq))
		return false;
	// A CPU-local device is never replaced by a global one.
	if (curdev && cpumask_equal(curdev->cpumask, cpumask_of(cpu)))
		return false;
	return true;
}

static bool tick_check_preferred(struct clock_event_device *curdev,
				 struct clock_event_device *newdev)
{
	// A device without one-shot support must not displace one that has it, nor join a CPU already
	// in one-shot mode, which it could not serve.
	if (!(newdev->features & CE_FEAT_ONESHOT)) {
		if (curdev && (curdev->features & CE_FEAT_ONESHOT))
			return false;
		if (tick_oneshot_mode_active())
			return false;
	}
	// A differing cpumask wins even at a lower rating: tick_check_percpu has already refused to
	// trade a local device for a global one. With equal masks, 150 replaces 100 but 100 does not
	// replace 100.
	return !curdev || newdev->rating > curdev->rating ||
	       !cpumask_equal(curdev->cpumask, newdev->cpumask);
}

bool tick_check_replacement(struct clock_event_device *curdev, struct clock_event_device *newdev)
{
	if (!tick_check_percpu(curdev, newdev, (int)smp_processor_id()))
		return false;
	return tick_check_preferred(curdev, newdev);
}

void tick_check_new_device(struct clock_event_device *newdev)
{
	struct clock_event_device *curdev;
	struct tick_device *td;
	int cpu = (int)smp_processor_id();

	td = &per_cpu(tick_cpu_device, cpu);
	curdev = td->evtdev;

	if (!cpumask_test_cpu(cpu, newdev->cpumask) || !tick_check_percpu(curdev, newdev, cpu) ||
	    !tick_check_preferred(curdev, newdev)) {
		// A device this CPU turns down may still serve as the broadcast device.
		tick_install_broadcast_device(newdev);
		return;
	}
	// Devices are built in: pinning their module cannot fail.

	// The broadcast device cannot also be this CPU's own.
	if (tick_is_broadcast_device(curdev)) {
		clockevents_shutdown(curdev);
		// Only the exchange sees no old device. td->evtdev still points to it, so
		// tick_setup_device keeps the mode and takes over the handler.
		curdev = NULL;
	}
	clockevents_exchange_device(curdev, newdev);
	tick_setup_device(td, newdev, cpu, cpumask_of(cpu));
	if (newdev->features & CE_FEAT_ONESHOT)
		tick_oneshot_notify();
}

int tick_receive_broadcast(void)
{
	struct tick_device *td = this_cpu_ptr(&tick_cpu_device);
	struct clock_event_device *evt = td->evtdev;

	if (!evt)
		return -ENODEV;
	if (!evt->event_handler)
		return -EINVAL;
	evt->event_handler(evt);
	return 0;
}

void tick_handover_do_timer(void)
{
	if (tick_do_timer_cpu == (int)smp_processor_id()) {
		// The duty moves only if this CPU has already left cpu_online_mask. With 2 and 3 online,
		// CPU 2 gets it; with an empty mask it stays free until tick_sched_do_timer claims it.
		unsigned int cpu = cpumask_first(cpu_online_mask);

		tick_do_timer_cpu = cpu < (unsigned int)nr_cpu_ids ? (int)cpu : TICK_DO_TIMER_NONE;
	}
}

void tick_shutdown(int cpu)
{
	struct tick_device *td = &per_cpu(tick_cpu_device, cpu);
	struct clock_event_device *dev = td->evtdev;

	td->mode = TICKDEV_MODE_PERIODIC;
	if (dev) {
		// Runs on another CPU than the dead one: the device's own callbacks must not be called
		// from here (a local APIC timer's would stop this CPU's timer). Marked detached without
		// them, nothing calls them until the device is handed to another CPU.
		dev->state = CLOCK_EVT_STATE_DETACHED;
		dev->mode = CLOCK_EVT_MODE_UNUSED;
		clockevents_exchange_device(dev, NULL);
		dev->event_handler = clockevents_handle_noop;
		td->evtdev = NULL;
	}
}

void tick_suspend_local(void)
{
	struct tick_device *td = this_cpu_ptr(&tick_cpu_device);

	if (td->evtdev)
		clockevents_shutdown(td->evtdev);
}

void tick_resume_local(void)
{
	struct tick_device *td = this_cpu_ptr(&tick_cpu_device);
	// Asked even when the CPU has no device. A true result leaves the tick to the broadcast, so
	// the local device is not restarted.
	bool broadcast = tick_resume_check_broadcast();

	if (!td->evtdev)
		return;
	clockevents_tick_resume(td->evtdev);
	if (broadcast)
		return;
	if (td->mode == TICKDEV_MODE_PERIODIC)
		tick_setup_periodic(td->evtdev, 0);
	else
		tick_resume_oneshot();
}

void tick_suspend(void)
{
	tick_suspend_local();
	tick_suspend_broadcast();
}

void tick_resume(void)
{
	// Mirrors the suspend order: the broadcast is back before tick_resume_local asks whether this
	// CPU depends on it.
	tick_resume_broadcast();
	tick_resume_local();
}

void tick_freeze(void)
{
	raw_spin_lock(&tick_freeze_lock);
	tick_freeze_depth++;
	// The last CPU in suspends timekeeping for all. With four online, the first three stop only
	// their own tick and the fourth reaches depth 4.
	if (tick_freeze_depth == num_online_cpus())
		timekeeping_suspend();
	else
		tick_suspend_local();
	raw_spin_unlock(&tick_freeze_lock);
}

void tick_unfreeze(void)
{
	raw_spin_lock(&tick_freeze_lock);
	// Tested before the decrement, so the first CPU out still sees the full depth and resumes
	// timekeeping before the others restart their ticks.
	if (tick_freeze_depth == num_online_cpus())
		timekeeping_resume();
	else
		tick_resume_local();
	tick_freeze_depth--;
	raw_spin_unlock(&tick_freeze_lock);
}

void __init tick_init(void)
{
	tick_broadcast_init();
}

// ---- one-shot mode ----

int tick_program_event(ktime_t expires, int force)
{
	struct clock_event_device *dev = __this_cpu_read(tick_cpu_device.evtdev);

	// Without force, a nonzero result means the event was not set; callers then move the expiry
	// forward and try again.
	return clockevents_program_event(dev, expires, force);
}

void tick_resume_oneshot(void)
{
	struct clock_event_device *dev = __this_cpu_read(tick_cpu_device.evtdev);

	clockevents_set_state(dev, CLOCK_EVT_STATE_ONESHOT);
	// Forced to fire at once: the handler then works out the next real expiry, so none from before
	// the suspend is needed.
	clockevents_program_event(dev, ktime_get(), true);
}

void tick_setup_oneshot(struct clock_event_device *newdev,
			void (*handler)(struct clock_event_device *), ktime_t next_event)
{
	// The handler goes in before the device is armed, since a forced event may fire immediately.
	newdev->event_handler = handler;
	clockevents_set_state(newdev, CLOCK_EVT_STATE_ONESHOT);
	clockevents_program_event(newdev, next_event, true);
}

int tick_switch_to_oneshot(void (*handler)(struct clock_event_device *))
{
	struct tick_device *td = this_cpu_ptr(&tick_cpu_device);
	struct clock_event_device *dev = td->evtdev;

	if (!dev || !(dev->features & CE_FEAT_ONESHOT) || (dev->features & CE_FEAT_DUMMY)) {
		pr_info("Clockevents: could not switch to one-shot mode:");
		if (!dev)
			pr_cont(" no tick device\n");
		else if (dev->features & CE_FEAT_DUMMY)
			pr_cont(" %s is not functional.\n", dev->name);
		else
			pr_cont(" %s does not support one-shot mode.\n", dev->name);
		return -EINVAL;
	}
	// Changed only after the checks pass, so a failed switch leaves the CPU ticking periodically
	// as before.
	td->mode = TICKDEV_MODE_ONESHOT;
	dev->event_handler = handler;
	clockevents_set_state(dev, CLOCK_EVT_STATE_ONESHOT);
	tick_broadcast_switch_to_oneshot();
	return 0;
}

int tick_oneshot_mode_active(void)
{
	unsigned long flags;
	int ret;

	// With interrupts off the task cannot move to another CPU in the middle of the per-CPU read.
	local_irq_save(flags);
	ret = __this_cpu_read(tick_cpu_device.mode) == TICKDEV_MODE_ONESHOT;
	local_irq_restore(flags);
	return ret;
}

int tick_init_highres(void)
{
	return tick_switch_to_oneshot(hrtimer_interrupt);
}
