// High-resolution timers: expiry in nanoseconds on one of four clocks, each CPU keeping a
// time-ordered queue per clock. A timer has a soft expiry (the earliest it may run) and a hard one
// (the latest), so that timers whose ranges overlap can share one interrupt.
#pragma once
#include <norvo/types.h>
#include <norvo/ktime.h>
#include <norvo/timerqueue.h>
#include <norvo/spinlock.h>
#include <norvo/time.h>
#include <norvo/compiler.h>

struct hrtimer_clock_base;
struct hrtimer_cpu_base;
struct clock_event_device;
struct task_struct;
struct restart_block;

enum hrtimer_mode {
	HRTIMER_MODE_ABS = 0x0,
	HRTIMER_MODE_REL = 0x1,
	HRTIMER_MODE_PINNED = 0x02,
	HRTIMER_MODE_ABS_PINNED = 0x02,
	HRTIMER_MODE_REL_PINNED = 0x03,
};

enum hrtimer_restart {
	HRTIMER_NORESTART = 0,
	HRTIMER_RESTART = 1,
};

#define HRTIMER_ST_INACTIVE 0x00
#define HRTIMER_ST_ENQUEUED 0x01
#define HRTIMER_ST_CALLBACK 0x02
#define HRTIMER_ST_MIGRATE 0x04

struct hrtimer {
	struct timerqueue_node node;
	ktime_t _softexpires;
	enum hrtimer_restart (*function)(struct hrtimer *);
	struct hrtimer_clock_base *base;
	unsigned long state;
	int start_pid;
	void *start_site;
	char start_comm[16];
};

struct hrtimer_sleeper {
	struct hrtimer timer;
	struct task_struct *task;
};

enum hrtimer_base_type {
	HRTIMER_BASE_MONOTONIC,
	HRTIMER_BASE_REALTIME,
	HRTIMER_BASE_BOOTTIME,
	HRTIMER_BASE_TAI,
	HRTIMER_MAX_CLOCK_BASES,
};

struct hrtimer_clock_base {
	struct hrtimer_cpu_base *cpu_base;
	int index;
	clockid_t clockid;
	struct timerqueue_head active;
	ktime_t resolution;
	ktime_t (*get_time)(void);
	ktime_t softirq_time;
	ktime_t offset;
};

struct hrtimer_cpu_base {
	raw_spinlock_t lock;
	unsigned int cpu;
	unsigned int active_bases;
	unsigned int clock_was_set;
	ktime_t expires_next;
	int in_hrtirq;
	int hres_active;
	int hang_detected;
	unsigned long nr_events;
	unsigned long nr_retries;
	unsigned long nr_hangs;
	ktime_t max_hang_time;
	struct hrtimer_clock_base clock_base[HRTIMER_MAX_CLOCK_BASES];
};

// The resolution of every clock in tick-driven mode: one tick.
#define LOW_RES_NSEC TICK_NSEC
#define KTIME_LOW_RES ((ktime_t)LOW_RES_NSEC)
#define HIGH_RES_NSEC 1

static inline void hrtimer_set_expires(struct hrtimer *timer, ktime_t time)
{
	timer->node.expires = time;
	timer->_softexpires = time;
}

static inline void hrtimer_set_expires_range_ns(struct hrtimer *timer, ktime_t time, u64 delta)
{
	timer->_softexpires = time;
	timer->node.expires = ktime_add_safe(time, (ktime_t)delta);
}

static inline void hrtimer_add_expires_ns(struct hrtimer *timer, u64 ns)
{
	timer->node.expires = ktime_add_safe(timer->node.expires, (ktime_t)ns);
	timer->_softexpires = ktime_add_safe(timer->_softexpires, (ktime_t)ns);
}

static inline ktime_t hrtimer_get_expires(const struct hrtimer *timer)
{
	return timer->node.expires;
}

static inline ktime_t hrtimer_get_softexpires(const struct hrtimer *timer)
{
	return timer->_softexpires;
}

static inline ktime_t hrtimer_cb_get_time(struct hrtimer *timer)
{
	return timer->base->get_time();
}

// Queued, or its callback runs (it may re-queue itself).
static inline int hrtimer_active(const struct hrtimer *timer)
{
	return timer->state != HRTIMER_ST_INACTIVE;
}

static inline int hrtimer_is_queued(const struct hrtimer *timer)
{
	return timer->state & HRTIMER_ST_ENQUEUED;
}

static inline int hrtimer_callback_running(const struct hrtimer *timer)
{
	return timer->state & HRTIMER_ST_CALLBACK;
}

extern "C" {
DECLARE_PER_CPU(struct hrtimer_cpu_base, hrtimer_bases);

void hrtimer_init(struct hrtimer *timer, clockid_t clock_id, enum hrtimer_mode mode);
int hrtimer_start(struct hrtimer *timer, ktime_t tim, const enum hrtimer_mode mode);
int hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64 delta_ns,
			   const enum hrtimer_mode mode);
int __hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64 delta_ns,
			     const enum hrtimer_mode mode, int wakeup);
int hrtimer_try_to_cancel(struct hrtimer *timer);
int hrtimer_cancel(struct hrtimer *timer);
u64 hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval);
ktime_t hrtimer_get_remaining(const struct hrtimer *timer);
int hrtimer_get_res(const clockid_t which_clock, struct timespec *tp);
ktime_t hrtimer_get_next_event(void);
int hrtimer_is_hres_active(void);

void hrtimer_run_queues(void);
void hrtimer_run_pending(void);
void hrtimer_interrupt(struct clock_event_device *dev);
void hrtimer_peek_ahead_timers(void);
void hrtimers_init(void);
int hrtimer_cpu_notify(unsigned long action, unsigned int cpu);

// Wall time jumped (it was set, or a leap second was applied): timers on the realtime and
// TAI clocks must be re-evaluated. The _delayed form is for interrupt context.
void clock_was_set(void);
void clock_was_set_delayed(void);
void hrtimers_resume(void);

// Sleeping on a timer.
void hrtimer_init_sleeper(struct hrtimer_sleeper *sl, struct task_struct *task);
int schedule_hrtimeout_range(ktime_t *expires, u64 delta, const enum hrtimer_mode mode);
int schedule_hrtimeout_range_clock(ktime_t *expires, u64 delta, const enum hrtimer_mode mode,
				   clockid_t clock);
int schedule_hrtimeout(ktime_t *expires, const enum hrtimer_mode mode);
long hrtimer_nanosleep(struct timespec *rqtp, struct timespec __user *rmtp,
		       const enum hrtimer_mode mode, const clockid_t clockid);
long hrtimer_nanosleep_restart(struct restart_block *restart);
}

static inline int hrtimer_start_expires(struct hrtimer *timer, enum hrtimer_mode mode)
{
	return hrtimer_start_range_ns(timer, timer->_softexpires,
				      (u64)(timer->node.expires - timer->_softexpires), mode);
}

static inline u64 hrtimer_forward_now(struct hrtimer *timer, ktime_t interval)
{
	return hrtimer_forward(timer, timer->base->get_time(), interval);
}
