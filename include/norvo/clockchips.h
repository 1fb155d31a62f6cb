// Clock event devices: programmable timers that interrupt periodically or once at a chosen time.
// Drivers describe each with a clock_event_device and register it here; the tick layer
// (<norvo/tick.h>) decides which device serves which CPU and installs the event handler.
//
// ticks = (ns * mult) >> shift. min_delta_ns may grow at run time when a device keeps refusing
// short deltas.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/ktime.h>

struct cpumask;
struct module;

// The device's state as legacy drivers (one set_mode callback) see it.
enum clock_event_mode {
	CLOCK_EVT_MODE_UNUSED = 0,
	CLOCK_EVT_MODE_SHUTDOWN = 1,
	CLOCK_EVT_MODE_PERIODIC = 2,
	CLOCK_EVT_MODE_ONESHOT = 3,
	CLOCK_EVT_MODE_RESUME = 4,
};

// The first four values correspond one to one with clock_event_mode.
enum clock_event_state {
	CLOCK_EVT_STATE_DETACHED = 0,
	CLOCK_EVT_STATE_SHUTDOWN = 1,
	CLOCK_EVT_STATE_PERIODIC = 2,
	CLOCK_EVT_STATE_ONESHOT = 3,
};

#define CE_FEAT_PERIODIC 0x01
#define CE_FEAT_ONESHOT 0x02
#define CE_FEAT_KTIME 0x04
#define CE_FEAT_C3STOP 0x08
#define CE_FEAT_DUMMY 0x10
#define CE_FEAT_DYNIRQ 0x20
#define CE_FEAT_PERCPU 0x40
#define CE_FEAT_HRTIMER 0x80

struct clock_event_device {
	void (*event_handler)(struct clock_event_device *dev);
	int (*set_next_event)(unsigned long evt, struct clock_event_device *dev);
	int (*set_next_ktime)(ktime_t expires, struct clock_event_device *dev);
	ktime_t next_event;
	u64 max_delta_ns;
	u64 min_delta_ns;
	u32 mult;
	u32 shift;
	enum clock_event_mode mode;
	enum clock_event_state state;
	unsigned int features;
	unsigned long retries;

	void (*set_mode)(enum clock_event_mode mode, struct clock_event_device *dev);
	int (*set_state_periodic)(struct clock_event_device *dev);
	int (*set_state_oneshot)(struct clock_event_device *dev);
	int (*set_state_shutdown)(struct clock_event_device *dev);
	int (*tick_resume)(struct clock_event_device *dev);

	void (*broadcast)(const struct cpumask *mask);
	void (*suspend)(struct clock_event_device *dev);
	void (*resume)(struct clock_event_device *dev);
	unsigned long min_delta_ticks;
	unsigned long max_delta_ticks;

	const char *name;
	int rating;
	int irq;
	int bound_on;
	const struct cpumask *cpumask;
	struct list_head list;
	struct module *owner;
};

extern "C" {
void clockevents_register_device(struct clock_event_device *dev);
void clockevents_config(struct clock_event_device *dev, u32 freq);
void clockevents_config_and_register(struct clock_event_device *dev, u32 freq,
				     unsigned long min_delta, unsigned long max_delta);
u64 clockevent_delta2ns(unsigned long latch, struct clock_event_device *evt);
int clockevents_update_freq(struct clock_event_device *dev, u32 freq);
int __clockevents_update_freq(struct clock_event_device *dev, u32 freq);
void clockevents_set_state(struct clock_event_device *dev, enum clock_event_state state);
void clockevents_shutdown(struct clock_event_device *dev);
int clockevents_tick_resume(struct clock_event_device *dev);
// 0, or -ETIME when the expiry has passed (and force is not set) or the device cannot be
// programmed at all.
int clockevents_program_event(struct clock_event_device *dev, ktime_t expires, bool force);
void clockevents_exchange_device(struct clock_event_device *old, struct clock_event_device *new_dev);
int clockevents_unbind_device(struct clock_event_device *ced, int cpu);
void clockevents_suspend(void);
void clockevents_resume(void);
void tick_cleanup_dead_cpu(int cpu);
void clockevents_handle_noop(struct clock_event_device *dev);

// The files of the clockevents subsystem; dev_cpu is the CPU whose "clockevent<N>" directory holds
// the file.
ssize_t sysfs_show_current_tick_dev(int dev_cpu, char *buf);
ssize_t sysfs_unbind_tick_dev(int dev_cpu, const char *buf, size_t count);
}

static inline bool clockevent_state_detached(struct clock_event_device *dev)
{
	return dev->state == CLOCK_EVT_STATE_DETACHED;
}

static inline bool clockevent_state_shutdown(struct clock_event_device *dev)
{
	return dev->state == CLOCK_EVT_STATE_SHUTDOWN;
}

static inline bool clockevent_state_periodic(struct clock_event_device *dev)
{
	return dev->state == CLOCK_EVT_STATE_PERIODIC;
}

static inline bool clockevent_state_oneshot(struct clock_event_device *dev)
{
	return dev->state == CLOCK_EVT_STATE_ONESHOT;
}

// The factor that turns nanoseconds into ticks of a device counting at freq Hz.
static inline unsigned long div_sc(unsigned long ticks, unsigned long nsec, int shift)
{
	u64 tmp = ((u64)ticks) << shift;

	return (unsigned long)div_u64(tmp, nsec);
}
