// Tick devices: per CPU, the clock event device that produces its tick, and the tick's mode.
//
// tick_cpu_device of a CPU is changed only on that CPU, under clockevents_lock.
#include <norvo/tick.h>
#include <norvo/clockchips.h>
#include <norvo/errno.h>
#include <norvo/smp.h>
#include <asm/percpu.h>

DEFINE_PER_CPU(struct tick_device, tick_cpu_device);

struct tick_device *tick_get_device(int cpu)
{
	return &per_cpu(tick_cpu_device, cpu);
}

int tick_oneshot_mode_active(void)
{
	return this_cpu_ptr(&tick_cpu_device)->mode == TICKDEV_MODE_ONESHOT;
}

// The device becomes this CPU's tick device when it is better than the one it has, and stays shut
// down: nothing ticks yet.
// STAND-IN: the tick layer applies the per-CPU and preference checks (or hands the device to the broadcast layer), pins its module, and sets it up in periodic or one-shot mode with its handler
void tick_check_new_device(struct clock_event_device *newdev)
{
	struct tick_device *td = this_cpu_ptr(&tick_cpu_device);

	if (!tick_check_replacement(td->evtdev, newdev))
		return;
	clockevents_exchange_device(td->evtdev, newdev);
	td->evtdev = newdev;
}

// STAND-IN: the tick layer applies the per-CPU check and the preference check for the current CPU
bool tick_check_replacement(struct clock_event_device *curdev, struct clock_event_device *newdev)
{
	if (!cpumask_test_cpu(smp_processor_id(), newdev->cpumask))
		return false;
	return !curdev || newdev->rating > curdev->rating;
}

// STAND-IN: the tick layer also sets the new device up in the CPU's tick mode and tells the tickless code
void tick_install_replacement(struct clock_event_device *newdev)
{
	struct tick_device *td = this_cpu_ptr(&tick_cpu_device);

	clockevents_exchange_device(td->evtdev, newdev);
	td->evtdev = newdev;
}

// STAND-IN: the tick layer detaches the CPU's device, releases it and clears the CPU's tick device
void tick_shutdown(int cpu)
{
	struct tick_device *td = &per_cpu(tick_cpu_device, cpu);

	td->evtdev = NULL;
	td->mode = TICKDEV_MODE_PERIODIC;
}

// STAND-IN: the tick layer shuts this CPU's tick device down (and the broadcast device) for suspend
void tick_suspend(void) {}
// STAND-IN: the tick layer resumes the broadcast device and this CPU's tick device in its mode
void tick_resume(void) {}
// STAND-IN: the tickless code marks every CPU to check for a switch to one-shot mode
void tick_clock_notify(void) {}
// STAND-IN: the broadcast layer reconfigures the broadcast device when dev is it
int tick_broadcast_update_freq(struct clock_event_device *, u32)
{
	return -ENODEV;
}
// STAND-IN: the broadcast layer compares dev with its device
int tick_is_broadcast_device(struct clock_event_device *)
{
	return 0;
}
// STAND-IN: the broadcast layer removes the CPU from its masks
void tick_shutdown_broadcast(int) {}
// STAND-IN: the broadcast layer removes the CPU from its one-shot, pending and force masks
void tick_shutdown_broadcast_oneshot(int) {}
