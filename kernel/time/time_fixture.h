// Test fixture of the time subsystem: a snapshot of the timekeeper, the NTP loop, the time zone
// and the sleep histogram, restored whole on leaving; and fake clock sources whose counters the
// test sets.
//
// While entered, a test may switch timekeeping to a fake clock (tk_fixture_use_clock) and drive
// the tick by hand (update_wall_time). On leaving, timekeeping is back on its own clock and reads
// as if nothing had happened: the snapshot's counter reading and time are consistent, and the
// clock kept counting meanwhile. Interrupts stay off in between.
#pragma once
#include <norvo/types.h>
#include <norvo/clocksource.h>
#include <norvo/time.h>
#include <norvo/timex.h>
#include <norvo/timekeeper_internal.h>
#include "tick-internal.h"

struct fake_clock {
	struct clocksource cs;
	u64 cycles;
};

struct tk_fixture {
	unsigned long irqflags;
	struct timekeeper core;
	struct timekeeper shadow;
	struct tk_fast fast_mono, fast_raw;
	struct timespec coarse;
	// The NTP loop.
	unsigned long tick_usec, tick_nsec;
	u64 tick_length, tick_length_base;
	int time_state, time_status;
	s64 time_offset, time_freq, ntp_tick_adj;
	long time_constant, time_maxerror, time_esterror, time_reftime, time_adjust;
	struct timezone sys_tz;
	int persistent_clock_is_local;
	unsigned int sleep_time_bin[NUM_SLEEP_TIME_BINS];
	bool persistent_clock_exists, sleeptime_injected;
	int reset_pending;
};

extern "C" {
void tk_fixture_enter(struct tk_fixture *f);
void tk_fixture_leave(struct tk_fixture *f);

// A counter at `hz` cycles per second with the given width, its factors computed as
// registration would compute them (without registering it).
void fake_clock_init(struct fake_clock *fc, const char *name, u32 hz, u64 mask);
// Puts timekeeping on the fake clock; 0 when it took it.
int tk_fixture_use_clock(struct fake_clock *fc);
// Advances the fake counter by `ns` of its own time.
void fake_clock_advance_ns(struct fake_clock *fc, u64 ns);

// Clock changes made inside the fixture. A change reprograms every CPU's timers and waits for
// them, which needs interrupts on for its duration; the fake clock does not move meanwhile, so a
// tick that comes in finds nothing to accumulate.
int tk_settimeofday(const struct timespec64 *ts);
int tk_inject_offset(struct timespec *ts);
int tk_adjtimex(struct timex *txc);
void tk_inject_sleeptime(struct timespec64 *delta);
}
