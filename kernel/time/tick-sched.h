// The per-CPU state of the scheduler tick timer and of tickless idle.
#pragma once
#include <norvo/hrtimer.h>

// Keeps one CPU's tick timer, its tickless mode and its idle accounting in one record, which idle
// entry and exit work on together.
enum tick_nohz_mode {
	NOHZ_MODE_INACTIVE = 0,
	NOHZ_MODE_LOWRES = 1,
	NOHZ_MODE_HIGHRES = 2,
};

struct tick_sched {
	struct hrtimer sched_timer;
	unsigned long check_clocks;
	enum tick_nohz_mode nohz_mode;
	ktime_t last_tick;
	int inidle;
	// Can be set while sched_timer is still queued: a stopped tick keeps an expiry for the next
	// pending timer.
	int tick_stopped;
	unsigned long idle_jiffies;
	unsigned long idle_calls;
	unsigned long idle_sleeps;
	int idle_active;
	ktime_t idle_entrytime;
	ktime_t idle_waketime;
	ktime_t idle_exittime;
	ktime_t idle_sleeptime;
	ktime_t iowait_sleeptime;
	ktime_t sleep_length;
	unsigned long last_jiffies;
	unsigned long next_jiffies;
	ktime_t idle_expires;
	int do_timer_last;
};

extern "C" void tick_do_update_jiffies64(ktime_t now);
