// Timekeeping: the wall clock (UTC since 1970), monotonic time (since start-up, not counting
// suspend), boot time (monotonic plus time asleep), TAI and the raw clock-source rate.
//
// Readers never lock: they retry while a writer is active. Writers are the tick
// (update_wall_time), the setters below and suspend/resume.
#pragma once
#include <norvo/types.h>
#include <norvo/time.h>
#include <norvo/ktime.h>
#include <norvo/seqlock.h>

struct notifier_block;
struct clocksource;

// The offsets from monotonic time to the other clocks.
enum tk_offsets {
	TK_OFFS_REAL = 0,
	TK_OFFS_BOOT = 1,
	TK_OFFS_TAI = 2,
	TK_OFFS_MAX = 3,
};

extern "C" {
void timekeeping_init(void);
extern int timekeeping_suspended;

// ---- readers ----
ktime_t ktime_get(void);
ktime_t ktime_get_with_offset(enum tk_offsets offs);
// ktime_get_with_offset(TK_OFFS_REAL).
ktime_t ktime_get_real(void);
ktime_t ktime_mono_to_any(ktime_t tmono, enum tk_offsets offs);
ktime_t ktime_get_raw(void);
void ktime_get_ts64(struct timespec64 *ts);
time64_t ktime_get_seconds(void);
time64_t ktime_get_real_seconds(void);
unsigned long get_seconds(void);
int __getnstimeofday64(struct timespec64 *ts);
void getnstimeofday64(struct timespec64 *ts);
void do_gettimeofday(struct timeval *tv);
void getrawmonotonic64(struct timespec64 *ts);
struct timespec __current_kernel_time(void);
struct timespec64 get_monotonic_coarse64(void);
void getboottime64(struct timespec64 *ts);
s32 timekeeping_get_tai_offset(void);
ktime_t ktime_get_update_offsets_tick(ktime_t *offs_real, ktime_t *offs_boot, ktime_t *offs_tai);
ktime_t ktime_get_update_offsets_now(ktime_t *offs_real, ktime_t *offs_boot, ktime_t *offs_tai);
int timekeeping_valid_for_hres(void);
u64 timekeeping_max_deferment(void);
// Safe from any context, NMIs included: never wait for a writer.
u64 ktime_get_mono_fast_ns(void);
u64 ktime_get_raw_fast_ns(void);

// ---- writers ----
int do_settimeofday64(const struct timespec64 *ts);
int timekeeping_inject_offset(struct timespec *ts);
void timekeeping_set_tai_offset(s32 tai_offset);
void timekeeping_inject_sleeptime64(struct timespec64 *delta);
bool timekeeping_rtc_skipsuspend(void);
bool timekeeping_rtc_skipresume(void);
// Switches timekeeping to clock source cs: 0 when cs is the clock afterwards, -1 when it refused.
int timekeeping_notify(struct clocksource *clock);

// ---- the tick ----
void update_wall_time(void);
// Advances jiffies_64 by ticks; the caller holds jiffies_lock for writing.
void do_timer(unsigned long ticks);
// do_timer under jiffies_lock, then update_wall_time.
void xtime_update(unsigned long ticks);

int pvclock_gtod_register_notifier(struct notifier_block *nb);
int pvclock_gtod_unregister_notifier(struct notifier_block *nb);

int timekeeping_suspend(void);
void timekeeping_resume(void);

// ---- the platform's battery-backed clock ----
// The architecture's: seconds of the battery clock (32-bit), 0 when there is none.
void read_persistent_clock(struct timespec *ts);
void read_persistent_clock64(struct timespec64 *ts);
void read_boot_clock(struct timespec *ts);
void read_boot_clock64(struct timespec64 *ts);
int update_persistent_clock(struct timespec now);
int update_persistent_clock64(struct timespec64 now);
}

static inline ktime_t ktime_get_boottime(void)
{
	return ktime_get_with_offset(TK_OFFS_BOOT);
}

static inline ktime_t ktime_get_clocktai(void)
{
	return ktime_get_with_offset(TK_OFFS_TAI);
}

static inline u64 ktime_get_ns(void)
{
	return ktime_to_ns(ktime_get());
}

static inline u64 ktime_get_real_ns(void)
{
	return ktime_to_ns(ktime_get_real());
}

static inline u64 ktime_get_raw_ns(void)
{
	return ktime_to_ns(ktime_get_raw());
}

// The wall time as of the clock's last update (a tick, or a setting of the clock), under its own
// count so that readers need nothing of the timekeeper: file times read it on every read and
// write. Written with the timekeeper, under timekeeper_lock.
struct tk_coarse_time {
	seqcount_t seq;
	struct timespec now;
};

extern "C" {
extern struct tk_coarse_time tk_coarse;
}

static __always_inline struct timespec current_kernel_time(void)
{
	struct timespec now;
	unsigned seq;

	do {
		seq = read_seqcount_begin(&tk_coarse.seq);
		now = tk_coarse.now;
	} while (read_seqcount_retry(&tk_coarse.seq, seq));
	return now;
}
