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

// Broadcasting.
int tick_broadcast_update_freq(struct clock_event_device *dev, u32 freq);
int tick_is_broadcast_device(struct clock_event_device *dev);
void tick_shutdown_broadcast(int cpu);
void tick_shutdown_broadcast_oneshot(int cpu);
}
