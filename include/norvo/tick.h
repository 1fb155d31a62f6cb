// The tick layer: which clock event device serves each CPU's tick, the periodic and one-shot
// tick, broadcasting for devices that stop in deep idle, and the hooks the clock-source and
// clock-event layers call when something changes under the tick.
#pragma once
#include <norvo/types.h>
#include <norvo/clockchips.h>

enum tick_device_mode {
	TICKDEV_MODE_PERIODIC = 0,
	TICKDEV_MODE_ONESHOT = 1,
};

struct tick_device {
	struct clock_event_device *evtdev;
	enum tick_device_mode mode;
};

// Idle drivers' requests for broadcasting, and their idle transitions.
enum tick_broadcast_mode {
	TICK_BROADCAST_OFF = 0,
	TICK_BROADCAST_ON = 1,
	TICK_BROADCAST_FORCE = 2,
};

enum tick_broadcast_state {
	TICK_BROADCAST_EXIT = 0,
	TICK_BROADCAST_ENTER = 1,
};

extern "C" {
void tick_init(void);
struct tick_device *tick_get_device(int cpu);

// Offers a newly registered (or released) device to this CPU's tick; clockevents_lock is held.
void tick_check_new_device(struct clock_event_device *dev);
// Whether newdev should replace curdev as this CPU's tick device, and the replacement itself;
// both run on the CPU concerned under clockevents_lock.
bool tick_check_replacement(struct clock_event_device *curdev, struct clock_event_device *newdev);
void tick_install_replacement(struct clock_event_device *dev);
void tick_shutdown(int cpu);
void tick_suspend(void);
void tick_resume(void);

// 1 when this CPU's tick device runs in one-shot mode; read with interrupts off.
int tick_oneshot_mode_active(void);
// A clock source became valid for high resolution: the tick may switch to one-shot.
void tick_clock_notify(void);

void tick_freeze(void);
void tick_unfreeze(void);
// The CPU holding the time-keeping duty gives it up on its way offline.
void tick_handover_do_timer(void);

// Broadcasting.
int tick_broadcast_update_freq(struct clock_event_device *dev, u32 freq);
int tick_is_broadcast_device(struct clock_event_device *dev);
void tick_shutdown_broadcast(int cpu);
void tick_shutdown_broadcast_oneshot(int cpu);
void hotplug_cpu__broadcast_tick_pull(int deadcpu);
void tick_broadcast_control(enum tick_broadcast_mode mode);
// Non-zero on ENTER: the CPU must not enter the deep idle state.
int tick_broadcast_oneshot_control(enum tick_broadcast_state state);
int tick_check_broadcast_expired(void);
int tick_receive_broadcast(void);
void tick_setup_hrtimer_broadcast(void);
struct tick_device *tick_get_broadcast_device(void);
struct cpumask *tick_get_broadcast_mask(void);
struct cpumask *tick_get_broadcast_oneshot_mask(void);

// Tickless idle and the scheduler tick timer.
struct tick_sched;
void tick_nohz_idle_enter(void);
void tick_nohz_idle_exit(void);
void tick_nohz_irq_exit(void);
void tick_irq_enter(void);
ktime_t tick_nohz_get_sleep_length(void);
int tick_nohz_tick_stopped(void);
struct tick_sched *tick_get_tick_sched(int cpu);
u64 get_cpu_idle_time_us(int cpu, u64 *last_update_time);
u64 get_cpu_iowait_time_us(int cpu, u64 *last_update_time);
void tick_cancel_sched_timer(int cpu);
extern int tick_nohz_enabled;
extern int tick_nohz_active;
}
