// The timekeeper record: what the timekeeping core keeps and what the user-space time page and
// paravirtual clocks read from it (through update_vsyscall and the pvclock notifier chain).
#pragma once
#include <norvo/types.h>
#include <norvo/clocksource.h>
#include <norvo/time64.h>
#include <norvo/ktime.h>

// Everything needed to turn a counter reading into nanoseconds since the last accumulation.
struct tk_read_base {
	struct clocksource *clock;
	cycle_t (*read)(struct clocksource *cs);
	cycle_t mask;
	cycle_t cycle_last;
	u32 mult;
	u32 shift;
	// Nanoseconds of the current second, << shift.
	u64 xtime_nsec;
	// Monotonic time (raw time for the raw base) at the last accumulation.
	ktime_t base;
};

struct timekeeper {
	struct tk_read_base tkr_mono;
	struct tk_read_base tkr_raw;
	u64 xtime_sec;
	unsigned long ktime_sec;
	struct timespec64 wall_to_monotonic;
	ktime_t offs_real;
	ktime_t offs_boot;
	ktime_t offs_tai;
	s32 tai_offset;
	struct timespec64 raw_time;

	// One NTP interval (a tick) in counter cycles, and its shifted nanoseconds at the current
	// mult; the remainder is what rounding loses per interval.
	cycle_t cycle_interval;
	u64 xtime_interval;
	s64 xtime_remainder;
	u32 raw_interval;
	// NTP's tick length at the last adjustment (ns << 32), and the accumulated difference
	// between NTP time and clock time (ns << ntp_error_shift).
	u64 ntp_tick;
	s64 ntp_error;
	u32 ntp_error_shift;
	// 1 while mult carries the +1 error correction.
	u32 ntp_err_mult;
};
