// State shared between the files of the time subsystem: the tick counter's lock, the clock-event
// lock, and the clock-source registry (which the registry's test fixture swaps out).
//
// Lock order: clocksource_mutex, then watchdog_lock; jiffies_lock before timekeeper_lock;
// clockevents_mutex, then clockevents_lock.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/seqlock.h>
#include <norvo/spinlock.h>
#include <norvo/mutex.h>
#include <norvo/clocksource.h>
#include <norvo/clockchips.h>
#include <norvo/timex.h>
#include <norvo/timekeeper_internal.h>
#include <norvo/seq_buf.h>
#include <norvo/timer.h>
#include <asm/atomic.h>

extern "C" {
// Write side held by the tick around do_timer; read by get_jiffies_64.
extern seqlock_t jiffies_lock;

// ---- clock sources (clocksource.cc) ----
extern struct list_head clocksource_list;
extern struct mutex clocksource_mutex;
extern struct clocksource *curr_clocksource;
extern int finished_booting;
extern char override_name[CS_NAME_LEN];
extern struct list_head watchdog_list;
extern struct clocksource *watchdog;
extern spinlock_t watchdog_lock;
extern int watchdog_running;
extern atomic_t watchdog_reset_pending;
extern struct timer_list watchdog_timer;

// The watchdog's periodic check (a timer function) and the body of the "kwatchdog" thread.
void clocksource_watchdog(unsigned long data);
int clocksource_watchdog_kthread(void *data);

// ---- clock events (clockevents.cc) ----
extern raw_spinlock_t clockevents_lock;
extern struct list_head clockevent_devices;
extern struct list_head clockevents_released;

// ---- timekeeping (timekeeping.cc) ----
// The live timekeeper with the sequence count its readers retry on.
struct tk_core_data {
	seqcount_t seq;
	struct timekeeper timekeeper;
};

// A latched pair of read bases for readers that may interrupt the writer (NMIs): readers use
// base[seq & 1].
struct tk_fast {
	seqcount_t seq;
	struct tk_read_base base[2];
};

#define NUM_SLEEP_TIME_BINS 32

extern struct tk_core_data tk_core;
extern struct timekeeper shadow_timekeeper;
extern raw_spinlock_t timekeeper_lock;
extern struct tk_fast tk_fast_mono;
extern struct tk_fast tk_fast_raw;
extern bool persistent_clock_exists;
extern bool sleeptime_injected;
extern unsigned int sleep_time_bin[NUM_SLEEP_TIME_BINS];

// The "sleep_time" debug file: the histogram of suspend durations.
int tk_debug_show_sleep_time(struct seq_buf *s);

// ---- the NTP discipline (ntp.cc) ----
// The loop state; changed only inside the timekeeping write section.
extern u64 tick_length;
extern u64 tick_length_base;
extern int time_state;
extern int time_status;
extern s64 time_offset;
extern long time_constant;
extern long time_maxerror;
extern long time_esterror;
extern s64 time_freq;
extern long time_reftime;
extern long time_adjust;
extern s64 ntp_tick_adj;

void ntp_init(void);
// Resets the loop; runs whenever the clock is set.
void ntp_clear(void);
u64 ntp_tick_length(void);
int second_overflow(time64_t secs);
int ntp_validate_timex(struct timex *txc);
int __do_adjtimex(struct timex *txc, struct timespec64 *ts, s32 *time_tai);
// The delay until the next battery-clock write, from the wall clock's nanoseconds at this one
// and its result (0, -ENODEV, or another failure; 1 when the window was missed).
struct timespec64 ntp_sync_cmos_delay(long now_nsec, int fail);
}

// The difference of two counter readings within mask; a reading that went backwards gives 0.
static inline cycle_t clocksource_delta(cycle_t now, cycle_t last, cycle_t mask)
{
	cycle_t ret = (now - last) & mask;

	// A difference of 0 is 0 either way, so the sign alone decides: the high word's, which the
	// compiler tests at once, where for the 64-bit comparison it subtracts both words.
	return (s32)(u32)(ret >> 32) < 0 ? 0 : ret;
}

// ---- the tick (tick-common.cc, tick-broadcast.cc, tick-sched.cc) ----
#include <norvo/tick.h>
#include <asm/percpu.h>
#include <norvo/cpumask.h>

// Values of tick_do_timer_cpu when no CPU holds the time-keeping duty: nobody yet at start-up, and
// free for the next CPU that ticks (tickless idle gave it up).
#define TICK_DO_TIMER_NONE -1
#define TICK_DO_TIMER_BOOT -2

extern "C" {
DECLARE_PER_CPU(struct tick_device, tick_cpu_device);
extern ktime_t tick_next_period;
extern ktime_t tick_period;
extern int tick_do_timer_cpu;

int tick_user_mode(void);
void profile_tick(int type);
int tick_is_oneshot_available(void);
void tick_handle_periodic(struct clock_event_device *dev);
void tick_setup_periodic(struct clock_event_device *dev, int broadcast);
void tick_suspend_local(void);
void tick_resume_local(void);

int tick_program_event(ktime_t expires, int force);
void tick_setup_oneshot(struct clock_event_device *newdev,
			void (*handler)(struct clock_event_device *), ktime_t next_event);
void tick_resume_oneshot(void);
int tick_switch_to_oneshot(void (*handler)(struct clock_event_device *));
int tick_init_highres(void);

void tick_broadcast_init(void);
void tick_install_broadcast_device(struct clock_event_device *dev);
int tick_device_uses_broadcast(struct clock_event_device *dev, int cpu);
void tick_set_periodic_handler(struct clock_event_device *dev, int broadcast);
int tick_broadcast_oneshot_active(void);
bool tick_broadcast_oneshot_available(void);
void tick_broadcast_switch_to_oneshot(void);
void tick_check_oneshot_broadcast_this_cpu(void);
void tick_suspend_broadcast(void);
void tick_resume_broadcast(void);
bool tick_resume_check_broadcast(void);

void tick_oneshot_notify(void);
int tick_check_oneshot_change(int allow_nohz);
void tick_setup_sched_timer(void);
}
