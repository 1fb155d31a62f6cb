// Tick broadcast: a global timer that keeps running delivers the ticks of CPUs whose own timer
// stops in deep idle (CE_FEAT_C3STOP). Periodic broadcasting interrupts every CPU of
// tick_broadcast_mask each tick; in one-shot mode the device is programmed for the earliest
// event of the CPUs in deep idle and wakes exactly those whose event expired.
//
// All state is under tick_broadcast_lock.
#include <norvo/tick.h>
#include <norvo/clockchips.h>
#include <norvo/hrtimer.h>
#include <norvo/interrupt.h>
#include <norvo/errno.h>
#include <norvo/smp.h>
#include <norvo/cpumask.h>
#include <norvo/timekeeping.h>
#include <norvo/printk.h>
#include <norvo/bug.h>
#include <norvo/spinlock.h>
#include <norvo/init.h>
#include "tick-internal.h"

// Keeps the masks that say which CPUs depend on the broadcast device, and moves that device
// between a periodic tick and one-shot events. In periodic mode the handler copies the online part
// of tick_broadcast_mask into a scratch mask and delivers to it. In one-shot mode a CPU enters
// through tick_broadcast_oneshot_control, which pulls the broadcast forward if needed; the handler
// later compares each waiting CPU's next_event with the time, and the exit call hands the event
// back to the local device. A software device built on an hrtimer serves the same interface, but
// ties one CPU to staying awake.
static struct tick_device tick_broadcast_device;
// CPUs that get their tick from the broadcast now. A CPU with a dummy device is entered here
// without being in tick_broadcast_on, so the two masks can differ.
static struct cpumask tick_broadcast_mask;
// CPUs that asked for broadcasting through tick_broadcast_control. The request outlasts a change
// of device: tick_device_uses_broadcast drops a CPU from tick_broadcast_mask if it is not in here.
static struct cpumask tick_broadcast_on;
// CPUs whose next_event the one-shot handler must watch: set on entry to deep idle, cleared on
// exit.
static struct cpumask tick_broadcast_oneshot_mask;
// CPUs whose event the handler found expired and which have not yet left idle. The bit tells the
// exit path not to program the same event a second time.
static struct cpumask tick_broadcast_pending_mask;
// CPUs that left idle with an event already expired. The next one-shot broadcast serves them
// whatever their next_event says, and then empties the mask.
static struct cpumask tick_broadcast_force_mask;
// Scratch space shared by both handlers and the switch to one-shot. Its contents mean nothing once
// tick_broadcast_lock is dropped, and tick_do_broadcast changes it.
static struct cpumask tmpmask;
static int tick_broadcast_forced;

static DEFINE_RAW_SPINLOCK(tick_broadcast_lock);

static void tick_broadcast_setup_oneshot(struct clock_event_device *bc);
static void tick_broadcast_clear_oneshot(int cpu);
static void tick_handle_oneshot_broadcast(struct clock_event_device *dev);

struct tick_device *tick_get_broadcast_device(void)
{
	return &tick_broadcast_device;
}

struct cpumask *tick_get_broadcast_mask(void)
{
	return &tick_broadcast_mask;
}

struct cpumask *tick_get_broadcast_oneshot_mask(void)
{
	return &tick_broadcast_oneshot_mask;
}

int tick_broadcast_oneshot_active(void)
{
	return tick_broadcast_device.mode == TICKDEV_MODE_ONESHOT;
}

bool tick_broadcast_oneshot_available(void)
{
	struct clock_event_device *bc = tick_broadcast_device.evtdev;

	return bc ? (bc->features & CE_FEAT_ONESHOT) != 0 : false;
}

static void tick_broadcast_start_periodic(struct clock_event_device *bc)
{
	if (bc)
		tick_setup_periodic(bc, 1);
}

// A device that is a dummy, belongs to one CPU or stops in deep idle cannot wake others. Once
// one-shot mode is reached, a periodic-only device is refused too, whatever its rating. Equal
// ratings keep the current device.
static bool tick_check_broadcast_device(struct clock_event_device *curdev,
					struct clock_event_device *newdev)
{
	if ((newdev->features & CE_FEAT_DUMMY) || (newdev->features & CE_FEAT_PERCPU) ||
	    (newdev->features & CE_FEAT_C3STOP))
		return false;
	if (tick_broadcast_device.mode == TICKDEV_MODE_ONESHOT &&
	    !(newdev->features & CE_FEAT_ONESHOT))
		return false;
	return !curdev || newdev->rating > curdev->rating;
}

void tick_install_broadcast_device(struct clock_event_device *dev)
{
	struct clock_event_device *cur = tick_broadcast_device.evtdev;

	if (!tick_check_broadcast_device(cur, dev))
		return;
	// The old device is exchanged before its handler becomes a no-op and before the new one is
	// published, so a late interrupt from it does no broadcast work.
	clockevents_exchange_device(cur, dev);
	if (cur)
		cur->event_handler = clockevents_handle_noop;
	tick_broadcast_device.evtdev = dev;
	if (!cpumask_empty(&tick_broadcast_mask))
		tick_broadcast_start_periodic(dev);
	// CPUs held in periodic mode for want of a one-shot broadcast may now switch.
	if (dev->features & CE_FEAT_ONESHOT)
		tick_clock_notify();
}

int tick_is_broadcast_device(struct clock_event_device *dev)
{
	return dev && tick_broadcast_device.evtdev == dev;
}

int tick_broadcast_update_freq(struct clock_event_device *dev, u32 freq)
{
	int ret = -ENODEV;

	if (tick_is_broadcast_device(dev)) {
		raw_spin_lock(&tick_broadcast_lock);
		ret = __clockevents_update_freq(dev, freq);
		raw_spin_unlock(&tick_broadcast_lock);
	}
	return ret;
}

static void err_broadcast(const struct cpumask *)
{
	printk_once(KERN_CRIT "Failed to broadcast timer tick. Some CPUs may be unresponsive.\n");
}

static void tick_device_setup_broadcast_func(struct clock_event_device *dev)
{
	if (!dev->broadcast) {
		dev->broadcast = err_broadcast;
		pr_warn_once("%s depends on broadcast, but no broadcast function available\n",
			     dev->name);
	}
}

// Decides who supplies the tick when a CPU gets a new device. A return of 1 means the broadcast
// does; 0 leaves the caller to set up the device itself. Outside the dummy case, one-shot mode
// returns 0, because there the broadcast matters only during deep idle.
int tick_device_uses_broadcast(struct clock_event_device *dev, int cpu)
{
	struct clock_event_device *bc = tick_broadcast_device.evtdev;
	unsigned long flags;
	int ret = 0;

	raw_spin_lock_irqsave(&tick_broadcast_lock, flags);

	if (dev->features & CE_FEAT_DUMMY) {
		dev->event_handler = tick_handle_periodic;
		tick_device_setup_broadcast_func(dev);
		cpumask_set_cpu(cpu, &tick_broadcast_mask);
		if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC)
			tick_broadcast_start_periodic(bc);
		else if (bc)
			tick_broadcast_setup_oneshot(bc);
		ret = 1;
	} else {
		if (!(dev->features & CE_FEAT_C3STOP))
			cpumask_clear_cpu(cpu, &tick_broadcast_mask);
		else
			tick_device_setup_broadcast_func(dev);

		// A CPU that was in the mask only because of its former dummy device leaves it here, now
		// that it has a real one.
		if (!cpumask_test_cpu(cpu, &tick_broadcast_on))
			cpumask_clear_cpu(cpu, &tick_broadcast_mask);

		switch (tick_broadcast_device.mode) {
		case TICKDEV_MODE_ONESHOT:
			tick_broadcast_clear_oneshot(cpu);
			ret = 0;
			break;
		case TICKDEV_MODE_PERIODIC:
			// This CPU may have been the last user, in which case the periodic broadcast would
			// interrupt nobody.
			if (cpumask_empty(&tick_broadcast_mask) && bc)
				clockevents_shutdown(bc);
			ret = cpumask_test_cpu(cpu, &tick_broadcast_mask);
			break;
		}
	}
	raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
	return ret;
}

// Delivers to the CPUs in mask: the current CPU directly, the others through the broadcast
// function of the first one's device.
static void tick_do_broadcast(struct cpumask *mask)
{
	int cpu = (int)smp_processor_id();
	struct clock_event_device *evt;

	// The current CPU is taken out of the mask before its handler runs, so the broadcast function
	// is not asked to interrupt it as well. The caller's mask is therefore modified.
	if (cpumask_test_cpu(cpu, mask)) {
		cpumask_clear_cpu(cpu, mask);
		evt = per_cpu(tick_cpu_device, cpu).evtdev;
		evt->event_handler(evt);
	}
	if (!cpumask_empty(mask)) {
		evt = per_cpu(tick_cpu_device, cpumask_first(mask)).evtdev;
		evt->broadcast(mask);
	}
}

static void tick_do_periodic_broadcast(void)
{
	cpumask_and(&tmpmask, cpu_online_mask, &tick_broadcast_mask);
	tick_do_broadcast(&tmpmask);
}

static void tick_handle_periodic_broadcast(struct clock_event_device *dev)
{
	ktime_t next;

	raw_spin_lock(&tick_broadcast_lock);
	tick_do_periodic_broadcast();
	if (!clockevent_state_oneshot(dev)) {
		raw_spin_unlock(&tick_broadcast_lock);
		return;
	}
	// One-shot emulation of the periodic broadcast.
	for (next = dev->next_event;;) {
		// Steps from the previous expiry, not from the current time, so the tick does not drift.
		// Each expiry that can no longer be programmed is delivered as a tick of its own. With a
		// period of 4 ms, a last expiry at 100 ms and the time now 109 ms, 104 and 108 fail and
		// are delivered, and 112 is programmed.
		next = ktime_add(next, tick_period);
		if (!clockevents_program_event(dev, next, false))
			break;
		tick_do_periodic_broadcast();
	}
	raw_spin_unlock(&tick_broadcast_lock);
}

void tick_set_periodic_handler(struct clock_event_device *dev, int broadcast)
{
	dev->event_handler = broadcast ? tick_handle_periodic_broadcast : tick_handle_periodic;
}

void tick_broadcast_control(enum tick_broadcast_mode mode)
{
	struct clock_event_device *bc, *dev;
	struct tick_device *td;
	int cpu, bc_stopped;
	unsigned long flags;

	td = this_cpu_ptr(&tick_cpu_device);
	dev = td->evtdev;
	if (!dev || !(dev->features & CE_FEAT_C3STOP) || (dev->features & CE_FEAT_DUMMY))
		return;

	raw_spin_lock_irqsave(&tick_broadcast_lock, flags);
	cpu = (int)smp_processor_id();
	bc = tick_broadcast_device.evtdev;
	// Taken before the mask changes, so that the end of the function can tell the first user
	// arriving from the last one leaving, and touch the broadcast device only then.
	bc_stopped = cpumask_empty(&tick_broadcast_mask);

	switch (mode) {
	case TICK_BROADCAST_FORCE:
		tick_broadcast_forced = 1;
		// Forced on is on for good.
		[[fallthrough]];
	case TICK_BROADCAST_ON:
		cpumask_set_cpu(cpu, &tick_broadcast_on);
		// The local device is stopped only on the change from off to on, and only in periodic
		// mode. In one-shot mode it keeps running until the CPU enters deep idle.
		if (!cpumask_test_and_set_cpu(cpu, &tick_broadcast_mask)) {
			if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC)
				clockevents_shutdown(dev);
		}
		break;
	case TICK_BROADCAST_OFF:
		if (tick_broadcast_forced)
			break;
		cpumask_clear_cpu(cpu, &tick_broadcast_on);
		if (cpumask_test_and_clear_cpu(cpu, &tick_broadcast_mask)) {
			if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC)
				tick_setup_periodic(dev, 0);
		}
		break;
	}

	if (bc) {
		if (cpumask_empty(&tick_broadcast_mask)) {
			if (!bc_stopped)
				clockevents_shutdown(bc);
		} else if (bc_stopped) {
			if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC)
				tick_broadcast_start_periodic(bc);
			else
				tick_broadcast_setup_oneshot(bc);
		}
	}
	raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
}

void tick_shutdown_broadcast(int cpu)
{
	struct clock_event_device *bc;
	unsigned long flags;

	raw_spin_lock_irqsave(&tick_broadcast_lock, flags);
	bc = tick_broadcast_device.evtdev;
	cpumask_clear_cpu(cpu, &tick_broadcast_mask);
	cpumask_clear_cpu(cpu, &tick_broadcast_on);
	if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC) {
		if (bc && cpumask_empty(&tick_broadcast_mask))
			clockevents_shutdown(bc);
	}
	raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
}

// Stops the device but leaves the masks and the mode alone; tick_resume_broadcast rebuilds the
// device's state from them.
void tick_suspend_broadcast(void)
{
	struct clock_event_device *bc;
	unsigned long flags;

	raw_spin_lock_irqsave(&tick_broadcast_lock, flags);
	bc = tick_broadcast_device.evtdev;
	if (bc)
		clockevents_shutdown(bc);
	raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
}

// True if this CPU's periodic tick comes from the broadcast. One-shot mode answers false even for
// a CPU in the mask, since its own device carries the events outside idle.
bool tick_resume_check_broadcast(void)
{
	if (tick_broadcast_device.mode == TICKDEV_MODE_ONESHOT)
		return false;
	return cpumask_test_cpu((int)smp_processor_id(), &tick_broadcast_mask);
}

void tick_resume_broadcast(void)
{
	struct clock_event_device *bc;
	unsigned long flags;

	raw_spin_lock_irqsave(&tick_broadcast_lock, flags);
	bc = tick_broadcast_device.evtdev;
	if (bc) {
		clockevents_tick_resume(bc);
		switch (tick_broadcast_device.mode) {
		case TICKDEV_MODE_PERIODIC:
			if (!cpumask_empty(&tick_broadcast_mask))
				tick_broadcast_start_periodic(bc);
			break;
		case TICKDEV_MODE_ONESHOT:
			if (!cpumask_empty(&tick_broadcast_mask))
				clockevents_set_state(bc, CLOCK_EVT_STATE_ONESHOT);
			break;
		}
	}
	raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
}

// ---- one-shot broadcasting ----

int tick_check_broadcast_expired(void)
{
	return cpumask_test_cpu((int)smp_processor_id(), &tick_broadcast_force_mask);
}

// Leaves the CPU's bit in tick_broadcast_oneshot_mask, so the later exit call still finds it and
// does the rest of the hand-back.
void tick_check_oneshot_broadcast_this_cpu(void)
{
	int cpu = (int)smp_processor_id();

	if (cpumask_test_cpu(cpu, &tick_broadcast_oneshot_mask)) {
		struct tick_device *td = this_cpu_ptr(&tick_cpu_device);

		// The device was shut down on entry to deep idle; make it usable again.
		if (td->mode == TICKDEV_MODE_ONESHOT)
			clockevents_set_state(td->evtdev, CLOCK_EVT_STATE_ONESHOT);
	}
}

// Steers the interrupt to the CPU that owns the earliest event, so that no other idle CPU is woken
// just to pass it on. The pointer is stored in the device, so the mask must outlive the call, as
// the one from cpumask_of does.
static void tick_broadcast_set_affinity(struct clock_event_device *bc,
					const struct cpumask *cpumask)
{
	if (!(bc->features & CE_FEAT_DYNIRQ))
		return;
	if (cpumask_equal(bc->cpumask, cpumask))
		return;
	bc->cpumask = cpumask;
	__irq_set_affinity((unsigned int)bc->irq, bc->cpumask, false);
}

static void tick_broadcast_set_event(struct clock_event_device *bc, int cpu, ktime_t expires,
				     bool force)
{
	if (!clockevent_state_oneshot(bc))
		clockevents_set_state(bc, CLOCK_EVT_STATE_ONESHOT);
	if (!clockevents_program_event(bc, expires, force))
		tick_broadcast_set_affinity(bc, cpumask_of(cpu));
}

static void tick_handle_oneshot_broadcast(struct clock_event_device *dev)
{
	struct tick_device *td;
	ktime_t now, next_event;
	int cpu, next_cpu = 0;

	raw_spin_lock(&tick_broadcast_lock);
again:
	// Marks the device as having nothing programmed. If no waiting CPU has a future event the
	// value stays, and bc_handler reads it as the order not to restart its timer.
	dev->next_event = KTIME_MAX;
	next_event = KTIME_MAX;
	cpumask_clear(&tmpmask);
	now = ktime_get();
	for_each_cpu (cpu, &tick_broadcast_oneshot_mask) {
		td = &per_cpu(tick_cpu_device, cpu);
		// With the time at 105 and events at 100 on CPU 1, 130 on CPU 2 and 120 on CPU 3, CPU 1 is
		// marked for delivery and pending, while next_event ends at 120 with next_cpu 3.
		if (td->evtdev->next_event <= now) {
			cpumask_set_cpu(cpu, &tmpmask);
			cpumask_set_cpu(cpu, &tick_broadcast_pending_mask);
		} else if (td->evtdev->next_event < next_event) {
			next_event = td->evtdev->next_event;
			next_cpu = cpu;
		}
	}

	// This CPU is served directly below.
	cpumask_clear_cpu((int)smp_processor_id(), &tick_broadcast_pending_mask);
	// Forced CPUs join this delivery even if their event did not count as expired above. Clearing
	// the mask straight after makes each promise good for one broadcast.
	cpumask_or(&tmpmask, &tmpmask, &tick_broadcast_force_mask);
	cpumask_clear(&tick_broadcast_force_mask);

	if (WARN_ON_ONCE(!cpumask_subset(&tmpmask, cpu_online_mask)))
		cpumask_and(&tmpmask, &tmpmask, cpu_online_mask);

	tick_do_broadcast(&tmpmask);

	if (next_event != KTIME_MAX) {
		tick_broadcast_set_event(dev, next_cpu, next_event, false);
		// An event that expired meanwhile: look again.
		if (dev->next_event == KTIME_MAX)
			goto again;
	}
	raw_spin_unlock(&tick_broadcast_lock);
}

// Returns -EBUSY if the software broadcast has an event queued on this very CPU, which must then
// stay out of deep idle to run it. Hardware devices and an idle broadcast hold no CPU back.
static int broadcast_needs_cpu(struct clock_event_device *bc, int cpu)
{
	if (!(bc->features & CE_FEAT_HRTIMER))
		return 0;
	if (bc->next_event == KTIME_MAX)
		return 0;
	return bc->bound_on == cpu ? -EBUSY : 0;
}

static void broadcast_shutdown_local(struct clock_event_device *bc,
				     struct clock_event_device *dev)
{
	// A software broadcast running on this CPU cannot wake it from its own deep idle.
	if (bc->features & CE_FEAT_HRTIMER) {
		if (broadcast_needs_cpu(bc, (int)smp_processor_id()))
			return;
		// The broadcast is about to move to this CPU's earlier event, so the local device must
		// stay alive to fire it. With a local event at 50 and the broadcast at 80, the device is
		// kept, the caller programs 50, and once the timer is bound here the entry is refused with
		// -EBUSY.
		if (dev->next_event < bc->next_event)
			return;
	}
	clockevents_set_state(dev, CLOCK_EVT_STATE_SHUTDOWN);
}

// Called by a CPU for itself around deep idle. On entry a nonzero result means it must not stop
// its local timer; the exit path returns 0. Without a broadcast device, in periodic mode, or with
// a local device that keeps running, there is nothing to hand over.
int tick_broadcast_oneshot_control(enum tick_broadcast_state state)
{
	struct clock_event_device *bc, *dev;
	int cpu, ret = 0;
	unsigned long flags;
	ktime_t now;

	if (!tick_broadcast_device.evtdev || tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC)
		return 0;
	dev = this_cpu_ptr(&tick_cpu_device)->evtdev;
	if (!dev || !(dev->features & CE_FEAT_C3STOP))
		return 0;

	raw_spin_lock_irqsave(&tick_broadcast_lock, flags);
	bc = tick_broadcast_device.evtdev;
	cpu = (int)smp_processor_id();

	if (state == TICK_BROADCAST_ENTER) {
		if (!cpumask_test_and_set_cpu(cpu, &tick_broadcast_oneshot_mask)) {
			WARN_ON_ONCE(cpumask_test_cpu(cpu, &tick_broadcast_pending_mask));
			broadcast_shutdown_local(bc, dev);
			// Unless the force mask already promises a wake-up, make sure the
			// broadcast comes no later than this CPU's own event.
			if (!cpumask_test_cpu(cpu, &tick_broadcast_force_mask) &&
			    dev->next_event < bc->next_event)
				tick_broadcast_set_event(bc, cpu, dev->next_event, true);
		}
		// Checked after the programming above, since that may just have bound the software timer
		// to this CPU. A refused CPU is taken out of the mask again, so the handler does not wait
		// on it.
		ret = broadcast_needs_cpu(bc, cpu);
		if (ret)
			cpumask_clear_cpu(cpu, &tick_broadcast_oneshot_mask);
	} else {
		if (cpumask_test_and_clear_cpu(cpu, &tick_broadcast_oneshot_mask)) {
			clockevents_set_state(dev, CLOCK_EVT_STATE_ONESHOT);
			// The broadcast is on its way and runs this CPU's handler.
			if (cpumask_test_and_clear_cpu(cpu, &tick_broadcast_pending_mask))
				goto out;
			// No event was queued before idle, so there is nothing to put back into the local
			// device.
			if (dev->next_event == KTIME_MAX)
				goto out;
			now = ktime_get();
			// Expired already: the next broadcast wakes it, rather than a ping-pong of
			// reprogramming between the two devices.
			if (dev->next_event <= now) {
				cpumask_set_cpu(cpu, &tick_broadcast_force_mask);
				goto out;
			}
			tick_program_event(dev->next_event, 1);
		}
	}
out:
	raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
	return ret;
}

static void tick_broadcast_clear_oneshot(int cpu)
{
	cpumask_clear_cpu(cpu, &tick_broadcast_oneshot_mask);
	cpumask_clear_cpu(cpu, &tick_broadcast_pending_mask);
}

// Writes only the recorded expiry and programs no hardware. The one-shot handler compares this
// field with the time, so these CPUs are found expired at the next tick.
static void tick_broadcast_init_next_event(struct cpumask *mask, ktime_t expires)
{
	int cpu;

	for_each_cpu (cpu, mask) {
		struct tick_device *td = &per_cpu(tick_cpu_device, cpu);

		if (td->evtdev)
			td->evtdev->next_event = expires;
	}
}

static void tick_broadcast_setup_oneshot(struct clock_event_device *bc)
{
	int cpu = (int)smp_processor_id();

	// The handler pointer doubles as the mark that the set-up is done. The first call converts the
	// device; later calls only remove the calling CPU from the one-shot masks.
	if (bc->event_handler != tick_handle_oneshot_broadcast) {
		bool was_periodic = clockevent_state_periodic(bc);

		bc->event_handler = tick_handle_oneshot_broadcast;
		// CPUs that had their tick from the periodic broadcast keep it, now one-shot.
		cpumask_copy(&tmpmask, &tick_broadcast_mask);
		// The CPU making the switch is awake and runs on its own device, so it is not entered as
		// waiting for a broadcast.
		cpumask_clear_cpu(cpu, &tmpmask);
		cpumask_or(&tick_broadcast_oneshot_mask, &tick_broadcast_oneshot_mask, &tmpmask);

		// Only a device that was really ticking has a tick to carry over. It is programmed for
		// tick_next_period, the same moment recorded for the waiting CPUs, so their ticks continue
		// without a gap.
		if (was_periodic && !cpumask_empty(&tmpmask)) {
			clockevents_set_state(bc, CLOCK_EVT_STATE_ONESHOT);
			tick_broadcast_init_next_event(&tmpmask, tick_next_period);
			tick_broadcast_set_event(bc, cpu, tick_next_period, true);
		} else {
			bc->next_event = KTIME_MAX;
		}
	} else {
		tick_broadcast_clear_oneshot(cpu);
	}
}

void tick_broadcast_switch_to_oneshot(void)
{
	struct clock_event_device *bc;
	unsigned long flags;

	raw_spin_lock_irqsave(&tick_broadcast_lock, flags);
	tick_broadcast_device.mode = TICKDEV_MODE_ONESHOT;
	bc = tick_broadcast_device.evtdev;
	if (bc)
		tick_broadcast_setup_oneshot(bc);
	raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
}

// Takes over the software broadcast from a CPU going down. Programming the unchanged expiry again
// from the calling CPU makes bc_set_next restart the timer here; otherwise CPUs in deep idle would
// wait on a timer that stays with the dead CPU.
void hotplug_cpu__broadcast_tick_pull(int deadcpu)
{
	struct clock_event_device *bc;
	unsigned long flags;

	raw_spin_lock_irqsave(&tick_broadcast_lock, flags);
	bc = tick_broadcast_device.evtdev;
	if (bc && broadcast_needs_cpu(bc, deadcpu))
		clockevents_program_event(bc, bc->next_event, true);
	raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
}

void tick_shutdown_broadcast_oneshot(int cpu)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&tick_broadcast_lock, flags);
	cpumask_clear_cpu(cpu, &tick_broadcast_oneshot_mask);
	cpumask_clear_cpu(cpu, &tick_broadcast_pending_mask);
	cpumask_clear_cpu(cpu, &tick_broadcast_force_mask);
	raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
}

void __init tick_broadcast_init(void)
{
	cpumask_clear(&tick_broadcast_mask);
	cpumask_clear(&tick_broadcast_on);
	cpumask_clear(&tmpmask);
	cpumask_clear(&tick_broadcast_oneshot_mask);
	cpumask_clear(&tick_broadcast_pending_mask);
	cpumask_clear(&tick_broadcast_force_mask);
}

// ---- the software broadcast device ----

static struct hrtimer bctimer;

// The timer follows its caller: a successful cancel, whether or not it was queued, restarts it
// pinned here and records this CPU in bound_on. If the callback is running on another CPU, nothing
// is changed and 0 is still returned, and that callback works out the next expiry from the masks.
static int bc_set_next(ktime_t expires, struct clock_event_device *bc)
{
	// Called from idle: the cancel decides whether another CPU's callback runs it now.
	if (hrtimer_try_to_cancel(&bctimer) >= 0) {
		hrtimer_start(&bctimer, expires, HRTIMER_MODE_ABS_PINNED);
		bc->bound_on = (int)smp_processor_id();
	} else if (bc->bound_on == (int)smp_processor_id()) {
		// From its own callback: the restart picks the new expiry up.
		hrtimer_set_expires(&bctimer, expires);
	}
	return 0;
}

// The cancel does not wait, because shutdown can be requested from within the timer's own
// callback, where waiting for it to finish would never end.
static void bc_set_mode(enum clock_event_mode mode, struct clock_event_device *)
{
	if (mode == CLOCK_EVT_MODE_SHUTDOWN)
		hrtimer_try_to_cancel(&bctimer);
}

// With a mult of 1 and a shift of 0, device ticks are nanoseconds. A rating of 0 lets any suitable
// device with a higher one replace it, and a bound_on of -1 matches no CPU until the timer is
// first started. It lacks CE_FEAT_DYNIRQ, so the irq of -1 is not used for setting an affinity.
static struct clock_event_device ce_broadcast_hrtimer = {
	.set_next_ktime = bc_set_next,
	.max_delta_ns = KTIME_MAX,
	.min_delta_ns = 1,
	.mult = 1,
	.shift = 0,
	.features = CE_FEAT_ONESHOT | CE_FEAT_KTIME | CE_FEAT_HRTIMER,
	.set_mode = bc_set_mode,
	.min_delta_ticks = 1,
	.max_delta_ticks = ~0UL,
	.rating = 0,
	.irq = -1,
	.bound_on = -1,
};

// Restarts the timer only if the handler programmed a new event, whose expiry bc_set_next has by
// then written into the timer.
static enum hrtimer_restart bc_handler(struct hrtimer *)
{
	ce_broadcast_hrtimer.event_handler(&ce_broadcast_hrtimer);
	return ce_broadcast_hrtimer.next_event != KTIME_MAX ? HRTIMER_RESTART : HRTIMER_NORESTART;
}

// Registration comes last, since it can put the device to use at once, and by then the timer needs
// its callback and the device its CPU mask.
void tick_setup_hrtimer_broadcast(void)
{
	hrtimer_init(&bctimer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	bctimer.function = bc_handler;
	ce_broadcast_hrtimer.cpumask = cpu_possible_mask;
	clockevents_register_device(&ce_broadcast_hrtimer);
}
