// The timekeeping core: wall, monotonic, boot, TAI and raw time from the current clock source;
// accumulation once per tick with the NTP-steered multiplier and leap seconds; setting the
// clock; time asleep across suspend; switching clock sources; the NMI-safe fast readers.
//
// Writers hold timekeeper_lock (raw, interrupts off) and then the write section of tk_core.seq;
// readers never lock and retry while the count is odd or changed. update_wall_time prepares
// shadow_timekeeper outside the write section and copies it in, so readers wait only for the
// copy; every other writer changes tk_core and mirrors it into the shadow (TKU_MIRROR), so the
// two are equal outside update_wall_time. jiffies_lock is taken before timekeeper_lock.
#include <norvo/timekeeping.h>
#include <norvo/timekeeper_internal.h>
#include <norvo/clocksource.h>
#include <norvo/timex.h>
#include <norvo/jiffies.h>
#include <norvo/hrtimer.h>
#include <norvo/sched/loadavg.h>
#include <norvo/tick.h>
#include <norvo/notifier.h>
#include <norvo/kernel.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/bug.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/log2.h>
#include <norvo/bitops.h>
#include <norvo/seq_buf.h>
#include <norvo/irqflags.h>
#include "tick-internal.h"
#include <norvo/syscore_ops.h>
#include <asm/vdso.h>

// Update actions of timekeeping_update.
#define TKU_CLEAR_NTP (1 << 0)
#define TKU_MIRROR (1 << 1)
#define TKU_CLOCK_WAS_SET (1 << 2)

struct tk_core_data tk_core;
struct timekeeper shadow_timekeeper;
DEFINE_RAW_SPINLOCK(timekeeper_lock);

// Written by timekeeping_update, which every write section of tk_core.seq calls.
struct tk_coarse_time tk_coarse;

struct tk_fast tk_fast_mono;
struct tk_fast tk_fast_raw;

int timekeeping_suspended;
bool persistent_clock_exists;
bool sleeptime_injected;
static struct timespec64 timekeeping_suspend_time;
static struct timespec64 old_delta;
static cycle_t cycles_at_suspend;
static RAW_NOTIFIER_HEAD(pvclock_gtod_chain);
unsigned int sleep_time_bin[NUM_SLEEP_TIME_BINS];

// ---- small helpers -------------------------------------------------------------------------

static inline void tk_normalize_xtime(struct timekeeper *tk)
{
	while (tk->tkr_mono.xtime_nsec >= ((u64)NSEC_PER_SEC << tk->tkr_mono.shift)) {
		tk->tkr_mono.xtime_nsec -= (u64)NSEC_PER_SEC << tk->tkr_mono.shift;
		tk->xtime_sec++;
	}
}

static inline struct timespec64 tk_xtime(struct timekeeper *tk)
{
	struct timespec64 ts;

	ts.tv_sec = tk->xtime_sec;
	ts.tv_nsec = (long)(tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift);
	return ts;
}

static void tk_set_xtime(struct timekeeper *tk, const struct timespec64 *ts)
{
	tk->xtime_sec = ts->tv_sec;
	tk->tkr_mono.xtime_nsec = (u64)ts->tv_nsec << tk->tkr_mono.shift;
}

static void tk_xtime_add(struct timekeeper *tk, const struct timespec64 *ts)
{
	tk->xtime_sec += ts->tv_sec;
	tk->tkr_mono.xtime_nsec += (u64)ts->tv_nsec << tk->tkr_mono.shift;
	tk_normalize_xtime(tk);
}

static void tk_set_wall_to_mono(struct timekeeper *tk, struct timespec64 wtm)
{
	struct timespec64 tmp;

	// offs_real must still be the negation of the old value before anything changes.
	set_normalized_timespec64(&tmp, -tk->wall_to_monotonic.tv_sec,
				  -tk->wall_to_monotonic.tv_nsec);
	WARN_ON_ONCE(tk->offs_real != timespec64_to_ktime(tmp));
	tk->wall_to_monotonic = wtm;
	set_normalized_timespec64(&tmp, -wtm.tv_sec, -wtm.tv_nsec);
	tk->offs_real = timespec64_to_ktime(tmp);
	tk->offs_tai = ktime_add(tk->offs_real, ktime_set(tk->tai_offset, 0));
}

static inline void tk_update_sleep_time(struct timekeeper *tk, ktime_t delta)
{
	tk->offs_boot = ktime_add(tk->offs_boot, delta);
}

// ((delta * mult) + xtime_nsec) >> shift: nanoseconds since the start of the current second (for
// the raw base, since the last accumulation).
static inline u64 timekeeping_delta_to_ns(struct tk_read_base *tkr, cycle_t delta)
{
	u64 nsec = delta * tkr->mult + tkr->xtime_nsec;

	return nsec >> tkr->shift;
}

static inline u64 timekeeping_get_ns(struct tk_read_base *tkr)
{
	cycle_t cycle_now = tkr->read(tkr->clock);
	cycle_t delta = clocksource_delta(cycle_now, tkr->cycle_last, tkr->mask);

	return timekeeping_delta_to_ns(tkr, delta);
}

// Left to itself the compiler sinks a reader's 64-bit sums below the retry check, and every field
// they use then lives on the stack across the loop. Reading the fields after the clock source's
// call and forcing the sum into registers inside the section leaves only the sum and the count
// live.
static __always_inline void tk_sum_in_section(ktime_t *now)
{
	asm("" : "+r"(*now));
}

// ---- clock set-up --------------------------------------------------------------------------

static void tk_setup_internals(struct timekeeper *tk, struct clocksource *clock)
{
	cycle_t interval;
	u64 tmp, ntpinterval;
	struct clocksource *old_clock;

	old_clock = tk->tkr_mono.clock;
	tk->tkr_mono.clock = clock;
	tk->tkr_mono.read = clock->read;
	tk->tkr_mono.mask = clock->mask;
	tk->tkr_mono.cycle_last = tk->tkr_mono.read(clock);

	tk->tkr_raw.clock = clock;
	tk->tkr_raw.read = clock->read;
	tk->tkr_raw.mask = clock->mask;
	tk->tkr_raw.cycle_last = tk->tkr_mono.cycle_last;

	// One NTP interval in cycles, from the clock's own multiplier, rounded to nearest.
	tmp = NTP_INTERVAL_LENGTH;
	tmp <<= clock->shift;
	ntpinterval = tmp;
	tmp += clock->mult / 2;
	do_div(tmp, clock->mult);
	if (tmp == 0)
		tmp = 1;

	interval = (cycle_t)tmp;
	tk->cycle_interval = interval;

	// And back to shifted nanoseconds: what one interval really adds, and what rounding lost.
	tk->xtime_interval = (u64)interval * clock->mult;
	tk->xtime_remainder = ntpinterval - tk->xtime_interval;
	tk->raw_interval = (u32)(((u64)interval * clock->mult) >> clock->shift);

	// The fraction of the current second keeps its value in the new clock's fixed point.
	if (old_clock) {
		int shift_change = clock->shift - old_clock->shift;

		if (shift_change < 0)
			tk->tkr_mono.xtime_nsec >>= -shift_change;
		else
			tk->tkr_mono.xtime_nsec <<= shift_change;
	}
	tk->tkr_raw.xtime_nsec = 0;

	tk->tkr_mono.shift = clock->shift;
	tk->tkr_raw.shift = clock->shift;

	tk->ntp_error = 0;
	tk->ntp_error_shift = NTP_SCALE_SHIFT - clock->shift;
	tk->ntp_tick = ntpinterval << tk->ntp_error_shift;

	tk->tkr_mono.mult = clock->mult;
	tk->tkr_raw.mult = clock->mult;
	tk->ntp_err_mult = 0;
}

// Brings the wall and raw clocks up to the current counter reading; every setting of time
// starts here.
static void timekeeping_forward_now(struct timekeeper *tk)
{
	struct clocksource *clock = tk->tkr_mono.clock;
	cycle_t cycle_now, delta;
	u64 nsec;

	cycle_now = tk->tkr_mono.read(clock);
	delta = clocksource_delta(cycle_now, tk->tkr_mono.cycle_last, tk->tkr_mono.mask);
	tk->tkr_mono.cycle_last = cycle_now;
	tk->tkr_raw.cycle_last = cycle_now;

	tk->tkr_mono.xtime_nsec += delta * tk->tkr_mono.mult;
	tk_normalize_xtime(tk);

	nsec = clocksource_cyc2ns(delta, tk->tkr_raw.mult, tk->tkr_raw.shift);
	timespec64_add_ns(&tk->raw_time, nsec);
}

// ---- publishing ----------------------------------------------------------------------------

static void tk_update_ktime_data(struct timekeeper *tk)
{
	u64 seconds;
	u32 nsec;

	seconds = (u64)(tk->xtime_sec + tk->wall_to_monotonic.tv_sec);
	nsec = (u32)tk->wall_to_monotonic.tv_nsec;
	tk->tkr_mono.base = ns_to_ktime(seconds * NSEC_PER_SEC + nsec);
	tk->tkr_raw.base = timespec64_to_ktime(tk->raw_time);

	// The nanoseconds of wall time and of the offset may add up to another second.
	nsec += (u32)(tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift);
	if (nsec >= NSEC_PER_SEC)
		seconds++;
	tk->ktime_sec = (unsigned long)seconds;
}

static void update_pvclock_gtod(struct timekeeper *tk, bool was_set)
{
	raw_notifier_call_chain(&pvclock_gtod_chain, was_set, tk);
}

// The writer of the fast readers' two copies: while copy 0 is rewritten readers use copy 1, then
// copy 1 is brought up to date while they use copy 0. An NMI that interrupts the writer always
// finds one whole copy.
static void update_fast_timekeeper(struct tk_read_base *tkr, struct tk_fast *tkf)
{
	struct tk_read_base *base = tkf->base;

	tkf->seq.sequence++;
	smp_wmb();
	memcpy(base, tkr, sizeof(*base));
	smp_wmb();
	tkf->seq.sequence++;
	smp_wmb();
	memcpy(base + 1, base, sizeof(*base));
}

static void timekeeping_update(struct timekeeper *tk, unsigned int action)
{
	if (action & TKU_CLEAR_NTP) {
		tk->ntp_error = 0;
		ntp_clear();
	}
	tk_update_ktime_data(tk);
	write_seqcount_begin(&tk_coarse.seq);
	tk_coarse.now = timespec64_to_timespec(tk_xtime(tk));
	write_seqcount_end(&tk_coarse.seq);
	update_vsyscall(tk);
	update_pvclock_gtod(tk, action & TKU_CLOCK_WAS_SET);

	if (action & TKU_MIRROR)
		memcpy(&shadow_timekeeper, &tk_core.timekeeper, sizeof(tk_core.timekeeper));

	update_fast_timekeeper(&tk->tkr_mono, &tk_fast_mono);
	update_fast_timekeeper(&tk->tkr_raw, &tk_fast_raw);
}

int pvclock_gtod_register_notifier(struct notifier_block *nb)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned long flags;
	int ret;

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	ret = raw_notifier_chain_register(&pvclock_gtod_chain, nb);
	update_pvclock_gtod(tk, true);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
	return ret;
}

int pvclock_gtod_unregister_notifier(struct notifier_block *nb)
{
	unsigned long flags;
	int ret;

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	ret = raw_notifier_chain_unregister(&pvclock_gtod_chain, nb);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
	return ret;
}

// ---- readers -------------------------------------------------------------------------------

static __always_inline u64 __ktime_get_fast_ns(struct tk_fast *tkf)
{
	struct tk_read_base *tkr;
	unsigned int seq;
	u64 now;

	do {
		seq = raw_read_seqcount(&tkf->seq);
		tkr = tkf->base + (seq & 0x01);
		now = ktime_to_ns(tkr->base) + timekeeping_get_ns(tkr);
	} while (read_seqcount_retry(&tkf->seq, seq));
	return now;
}

u64 ktime_get_mono_fast_ns(void)
{
	return __ktime_get_fast_ns(&tk_fast_mono);
}

u64 ktime_get_raw_fast_ns(void)
{
	return __ktime_get_fast_ns(&tk_fast_raw);
}

int __getnstimeofday64(struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned long seq;
	u64 nsecs;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		ts->tv_sec = tk->xtime_sec;
		nsecs = timekeeping_get_ns(&tk->tkr_mono);
	} while (read_seqcount_retry(&tk_core.seq, seq));

	ts->tv_nsec = 0;
	timespec64_add_ns(ts, nsecs);

	// The value is returned anyway; the caller learns that it is stale.
	if (unlikely(timekeeping_suspended))
		return -EAGAIN;
	return 0;
}

void getnstimeofday64(struct timespec64 *ts)
{
	WARN_ON(__getnstimeofday64(ts));
}

void do_gettimeofday(struct timeval *tv)
{
	struct timespec64 now;

	getnstimeofday64(&now);
	tv->tv_sec = (time_t)now.tv_sec;
	tv->tv_usec = now.tv_nsec / NSEC_PER_USEC;
}

ktime_t ktime_get(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	ktime_t now;
	u64 nsecs;

	WARN_ON(timekeeping_suspended);

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		nsecs = timekeeping_get_ns(&tk->tkr_mono);
		now = ktime_add_ns(tk->tkr_mono.base, nsecs);
		tk_sum_in_section(&now);
	} while (read_seqcount_retry(&tk_core.seq, seq));

	return now;
}

// The offsets lie in the enumeration's order, so the index picks one without a branch per case.
static_assert(offsetof(struct timekeeper, offs_boot) ==
	      offsetof(struct timekeeper, offs_real) + TK_OFFS_BOOT * sizeof(ktime_t));
static_assert(offsetof(struct timekeeper, offs_tai) ==
	      offsetof(struct timekeeper, offs_real) + TK_OFFS_TAI * sizeof(ktime_t));

static ktime_t *tk_offset(struct timekeeper *tk, enum tk_offsets offs)
{
	// Anything out of range reads the wall clock's offset.
	return (unsigned int)offs < TK_OFFS_MAX ? &tk->offs_real + offs : &tk->offs_real;
}

// The monotonic clock plus the offset at `offset`. Summed in this order, each addend is added
// from memory; GCC otherwise added the two fields first, in a pair of registers of their own.
static __always_inline ktime_t ktime_get_plus(const ktime_t *offset)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	ktime_t now;
	u64 nsecs;

	WARN_ON(timekeeping_suspended);

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		nsecs = timekeeping_get_ns(&tk->tkr_mono);
		now = ktime_add_ns(tk->tkr_mono.base, nsecs);
		tk_sum_in_section(&now);
		now = ktime_add(now, *offset);
		tk_sum_in_section(&now);
	} while (read_seqcount_retry(&tk_core.seq, seq));

	return now;
}

ktime_t ktime_get_with_offset(enum tk_offsets offs)
{
	return ktime_get_plus(tk_offset(&tk_core.timekeeper, offs));
}

// The wall clock, ktime_get_with_offset(TK_OFFS_REAL) with the offset's address a constant: the
// general form's pick of an offset by index took a register for the whole loop (and its save and
// restore), and every socket time stamp and initial sequence number reads this one.
ktime_t ktime_get_real(void)
{
	return ktime_get_plus(&tk_core.timekeeper.offs_real);
}

ktime_t ktime_mono_to_any(ktime_t tmono, enum tk_offsets offs)
{
	ktime_t *offset = tk_offset(&tk_core.timekeeper, offs);
	unsigned long seq;
	ktime_t tconv;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		tconv = ktime_add(tmono, *offset);
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return tconv;
}

ktime_t ktime_get_raw(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	ktime_t base;
	u64 nsecs;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		base = tk->tkr_raw.base;
		nsecs = timekeeping_get_ns(&tk->tkr_raw);
	} while (read_seqcount_retry(&tk_core.seq, seq));

	return ktime_add_ns(base, nsecs);
}

void ktime_get_ts64(struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct timespec64 tomono;
	unsigned int seq;
	u64 nsec;

	WARN_ON(timekeeping_suspended);

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		ts->tv_sec = tk->xtime_sec;
		nsec = timekeeping_get_ns(&tk->tkr_mono);
		tomono = tk->wall_to_monotonic;
	} while (read_seqcount_retry(&tk_core.seq, seq));

	ts->tv_sec += tomono.tv_sec;
	ts->tv_nsec = 0;
	timespec64_add_ns(ts, nsec + tomono.tv_nsec);
}

time64_t ktime_get_seconds(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;

	WARN_ON(timekeeping_suspended);
	return READ_ONCE(tk->ktime_sec);
}

time64_t ktime_get_real_seconds(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	time64_t seconds;
	unsigned int seq;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		seconds = tk->xtime_sec;
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return seconds;
}

notrace unsigned long get_seconds(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;

	// The low word alone: one load, no tearing.
	return READ_ONCE(*(const unsigned long *)&tk->xtime_sec);
}

void getrawmonotonic64(struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct timespec64 ts64;
	unsigned long seq;
	u64 nsecs;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		nsecs = timekeeping_get_ns(&tk->tkr_raw);
		ts64 = tk->raw_time;
	} while (read_seqcount_retry(&tk_core.seq, seq));

	timespec64_add_ns(&ts64, nsecs);
	*ts = ts64;
}

// For debuggers and crash paths: no sequence count, the caller accepts a torn value.
struct timespec __current_kernel_time(void)
{
	return timespec64_to_timespec(tk_xtime(&tk_core.timekeeper));
}

struct timespec64 get_monotonic_coarse64(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct timespec64 now, mono;
	unsigned long seq;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		now = tk_xtime(tk);
		mono = tk->wall_to_monotonic;
	} while (read_seqcount_retry(&tk_core.seq, seq));

	set_normalized_timespec64(&now, now.tv_sec + mono.tv_sec, (s64)now.tv_nsec + mono.tv_nsec);
	return now;
}

void getboottime64(struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	ktime_t t = ktime_sub(tk->offs_real, tk->offs_boot);

	*ts = ktime_to_timespec64(t);
}

s32 timekeeping_get_tai_offset(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	s32 ret;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		ret = tk->tai_offset;
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return ret;
}

ktime_t ktime_get_update_offsets_tick(ktime_t *offs_real, ktime_t *offs_boot, ktime_t *offs_tai)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	ktime_t base;
	u64 nsecs;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		base = tk->tkr_mono.base;
		nsecs = tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift;
		*offs_real = tk->offs_real;
		*offs_boot = tk->offs_boot;
		*offs_tai = tk->offs_tai;
	} while (read_seqcount_retry(&tk_core.seq, seq));

	return ktime_add_ns(base, nsecs);
}

ktime_t ktime_get_update_offsets_now(ktime_t *offs_real, ktime_t *offs_boot, ktime_t *offs_tai)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	ktime_t base;
	u64 nsecs;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		base = tk->tkr_mono.base;
		nsecs = timekeeping_get_ns(&tk->tkr_mono);
		*offs_real = tk->offs_real;
		*offs_boot = tk->offs_boot;
		*offs_tai = tk->offs_tai;
	} while (read_seqcount_retry(&tk_core.seq, seq));

	return ktime_add_ns(base, nsecs);
}

int timekeeping_valid_for_hres(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned long seq;
	int ret;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		ret = tk->tkr_mono.clock->flags & CS_VALID_FOR_HRES;
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return ret;
}

u64 timekeeping_max_deferment(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned long seq;
	u64 ret;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		ret = tk->tkr_mono.clock->max_idle_ns;
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return ret;
}

// ---- setting time --------------------------------------------------------------------------

int do_settimeofday64(const struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct timespec64 ts_delta, xt;
	unsigned long flags;

	if (!timespec64_valid_strict(ts))
		return -EINVAL;

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);

	timekeeping_forward_now(tk);

	xt = tk_xtime(tk);
	ts_delta.tv_sec = ts->tv_sec - xt.tv_sec;
	ts_delta.tv_nsec = ts->tv_nsec - xt.tv_nsec;

	tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, ts_delta));
	tk_set_xtime(tk, ts);

	timekeeping_update(tk, TKU_CLEAR_NTP | TKU_MIRROR | TKU_CLOCK_WAS_SET);

	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);

	clock_was_set();
	return 0;
}

int timekeeping_inject_offset(struct timespec *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct timespec64 ts64, tmp;
	unsigned long flags;
	int ret = 0;

	if ((unsigned long)ts->tv_nsec >= NSEC_PER_SEC)
		return -EINVAL;

	ts64 = timespec_to_timespec64(*ts);

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);

	timekeeping_forward_now(tk);

	tmp = timespec64_add(tk_xtime(tk), ts64);
	if (timespec64_valid_strict(&tmp)) {
		tk_xtime_add(tk, &ts64);
		tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, ts64));
	} else {
		ret = -EINVAL;
	}

	// The clock was forwarded either way: publish.
	timekeeping_update(tk, TKU_CLEAR_NTP | TKU_MIRROR | TKU_CLOCK_WAS_SET);

	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);

	clock_was_set();
	return ret;
}

static void __timekeeping_set_tai_offset(struct timekeeper *tk, s32 tai_offset)
{
	tk->tai_offset = tai_offset;
	tk->offs_tai = ktime_add(tk->offs_real, ktime_set(tai_offset, 0));
}

void timekeeping_set_tai_offset(s32 tai_offset)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned long flags;

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);
	__timekeeping_set_tai_offset(tk, tai_offset);
	timekeeping_update(tk, TKU_MIRROR | TKU_CLOCK_WAS_SET);
	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
	clock_was_set();
}

int do_adjtimex(struct timex *txc)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct timespec64 ts;
	unsigned long flags;
	s32 orig_tai, tai;
	int ret;

	ret = ntp_validate_timex(txc);
	if (ret)
		return ret;

	if (txc->modes & TXMODE_SETOFFSET) {
		struct timespec delta;

		delta.tv_sec = txc->time.tv_sec;
		delta.tv_nsec = txc->time.tv_usec;
		if (!(txc->modes & TXMODE_NANO))
			delta.tv_nsec *= NSEC_PER_USEC;
		ret = timekeeping_inject_offset(&delta);
		if (ret)
			return ret;
	}

	getnstimeofday64(&ts);

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);

	orig_tai = tai = tk->tai_offset;
	ret = __do_adjtimex(txc, &ts, &tai);

	if (tai != orig_tai) {
		__timekeeping_set_tai_offset(tk, tai);
		timekeeping_update(tk, TKU_MIRROR | TKU_CLOCK_WAS_SET);
	}
	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);

	if (tai != orig_tai)
		clock_was_set();

	ntp_notify_cmos_timer();
	return ret;
}

// ---- switching clock sources ---------------------------------------------------------------

// Pinning the new clock's module (and releasing the old one's) joins here with loadable
// modules.
static int change_clocksource(void *data)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct clocksource *new_cs = (struct clocksource *)data, *old;
	unsigned long flags;

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);

	timekeeping_forward_now(tk);
	if (!new_cs->enable || new_cs->enable(new_cs) == 0) {
		old = tk->tkr_mono.clock;
		tk_setup_internals(tk, new_cs);
		if (old->disable)
			old->disable(old);
	}
	timekeeping_update(tk, TKU_CLEAR_NTP | TKU_MIRROR | TKU_CLOCK_WAS_SET);

	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
	return 0;
}

// The switch must find no CPU inside a read of the old clock when its disable runs: with other
// CPUs it runs under stop_machine; with one CPU, interrupts off give the same.
int timekeeping_notify(struct clocksource *clock)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned long flags;

	if (tk->tkr_mono.clock == clock)
		return 0;
	local_irq_save(flags);
	change_clocksource(clock);
	local_irq_restore(flags);
	tick_clock_notify();
	return tk->tkr_mono.clock == clock ? 0 : -1;
}

// ---- the battery clock ---------------------------------------------------------------------

void read_persistent_clock64(struct timespec64 *ts64)
{
	struct timespec ts;

	read_persistent_clock(&ts);
	*ts64 = timespec_to_timespec64(ts);
}

// This platform has no boot clock.
void read_boot_clock(struct timespec *ts)
{
	ts->tv_sec = 0;
	ts->tv_nsec = 0;
}

void read_boot_clock64(struct timespec64 *ts64)
{
	struct timespec ts;

	read_boot_clock(&ts);
	*ts64 = timespec_to_timespec64(ts);
}

int update_persistent_clock64(struct timespec64 now64)
{
	struct timespec now = timespec64_to_timespec(now64);

	return update_persistent_clock(now);
}

void __init timekeeping_init(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct clocksource *clock;
	unsigned long flags;
	struct timespec64 now, boot, tmp;

	read_persistent_clock64(&now);
	if (!timespec64_valid_strict(&now)) {
		pr_warn("WARNING: Persistent clock returned invalid value!\n"
			"         Check your CMOS/BIOS settings.\n");
		now.tv_sec = 0;
		now.tv_nsec = 0;
	} else if (now.tv_sec || now.tv_nsec) {
		persistent_clock_exists = true;
	}

	read_boot_clock64(&boot);
	if (!timespec64_valid_strict(&boot)) {
		pr_warn("WARNING: Boot clock returned invalid value!\n"
			"         Check your CMOS/BIOS settings.\n");
		boot.tv_sec = 0;
		boot.tv_nsec = 0;
	}

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);
	ntp_init();

	clock = clocksource_default_clock();
	if (clock->enable)
		clock->enable(clock);
	tk_setup_internals(tk, clock);

	tk_set_xtime(tk, &now);
	tk->raw_time.tv_sec = 0;
	tk->raw_time.tv_nsec = 0;
	if (boot.tv_sec == 0 && boot.tv_nsec == 0)
		boot = tk_xtime(tk);

	// Monotonic time starts at 0, wall time at the battery clock's value.
	set_normalized_timespec64(&tmp, -boot.tv_sec, -boot.tv_nsec);
	tk_set_wall_to_mono(tk, tmp);

	timekeeping_update(tk, TKU_MIRROR);

	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
}

// ---- sleep time ----------------------------------------------------------------------------

// Bin b counts suspends of [2^(b-1), 2^b) seconds (bin 0: under a second). Longer suspends than
// the last bin covers are counted in the last bin instead of past the array's end.
static void tk_debug_account_sleep_time(struct timespec64 *t)
{
	int bin = min(fls64((u64)t->tv_sec), NUM_SLEEP_TIME_BINS - 1);

	sleep_time_bin[bin]++;
}

int tk_debug_show_sleep_time(struct seq_buf *s)
{
	unsigned int bin;

	seq_buf_printf(s, "      time (secs)        count\n");
	seq_buf_printf(s, "------------------------------\n");
	for (bin = 0; bin < NUM_SLEEP_TIME_BINS; bin++) {
		if (sleep_time_bin[bin] == 0)
			continue;
		seq_buf_printf(s, "%10u - %-10u %4u\n", bin ? 1u << (bin - 1) : 0, 1u << bin,
			       sleep_time_bin[bin]);
	}
	return 0;
}

static void __timekeeping_inject_sleeptime(struct timekeeper *tk, struct timespec64 *delta)
{
	if (!timespec64_valid_strict(delta)) {
		printk(KERN_WARNING "__timekeeping_inject_sleeptime: Invalid sleep delta value!\n");
		return;
	}
	tk_xtime_add(tk, delta);
	tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, *delta));
	tk_update_sleep_time(tk, timespec64_to_ktime(*delta));
	tk_debug_account_sleep_time(delta);
}

bool timekeeping_rtc_skipresume(void)
{
	return sleeptime_injected;
}

bool timekeeping_rtc_skipsuspend(void)
{
	return persistent_clock_exists;
}

void timekeeping_inject_sleeptime64(struct timespec64 *delta)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned long flags;

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);

	timekeeping_forward_now(tk);
	__timekeeping_inject_sleeptime(tk, delta);
	timekeeping_update(tk, TKU_CLEAR_NTP | TKU_MIRROR | TKU_CLOCK_WAS_SET);

	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);

	clock_was_set();
}

// ---- suspend and resume --------------------------------------------------------------------

// While suspended the fast readers read this instead of the clock: they return the time of
// suspend until resume.
static cycle_t dummy_clock_read(struct clocksource *)
{
	return cycles_at_suspend;
}

static void halt_fast_timekeeper(struct timekeeper *tk)
{
	static struct tk_read_base tkr_dummy;
	struct tk_read_base *tkr = &tk->tkr_mono;

	memcpy(&tkr_dummy, tkr, sizeof(tkr_dummy));
	cycles_at_suspend = tkr->read(tkr->clock);
	tkr_dummy.read = dummy_clock_read;
	update_fast_timekeeper(&tkr_dummy, &tk_fast_mono);

	tkr = &tk->tkr_raw;
	memcpy(&tkr_dummy, tkr, sizeof(tkr_dummy));
	tkr_dummy.read = dummy_clock_read;
	update_fast_timekeeper(&tkr_dummy, &tk_fast_raw);
}

// (count * max * mult) >> shift without a 64-bit product overflowing: whole multiples of the
// largest safe cycle count are converted first.
static u64 cycles_to_ns_safe(cycle_t cycles, u32 mult, u32 shift)
{
	u64 max = div_u64(ULLONG_MAX, mult), nsec = 0;

	if (cycles > max) {
		u64 count = div64_u64(cycles, max);

		nsec = ((max * mult) >> shift) * count;
		cycles -= count * max;
	}
	return nsec + ((cycles * mult) >> shift);
}

void timekeeping_resume(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct clocksource *clock = tk->tkr_mono.clock;
	unsigned long flags;
	struct timespec64 ts_new, ts_delta;
	cycle_t cycle_now;

	sleeptime_injected = false;
	read_persistent_clock64(&ts_new);

	clockevents_resume();
	clocksource_resume();

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);

	// The time asleep: from a clock source that kept counting through suspend, else from the
	// battery clock.
	cycle_now = tk->tkr_mono.read(clock);
	if ((clock->flags & CS_SUSPEND_NONSTOP) && cycle_now > tk->tkr_mono.cycle_last) {
		cycle_t cycle_delta = (cycle_now - tk->tkr_mono.cycle_last) & tk->tkr_mono.mask;
		u64 nsec = cycles_to_ns_safe(cycle_delta, tk->tkr_mono.mult, tk->tkr_mono.shift);

		ts_delta = ns_to_timespec64((s64)nsec);
		sleeptime_injected = true;
	} else if (timespec64_compare(&ts_new, &timekeeping_suspend_time) > 0) {
		ts_delta = timespec64_sub(ts_new, timekeeping_suspend_time);
		sleeptime_injected = true;
	}

	if (sleeptime_injected)
		__timekeeping_inject_sleeptime(tk, &ts_delta);

	tk->tkr_mono.cycle_last = cycle_now;
	tk->tkr_raw.cycle_last = cycle_now;

	tk->ntp_error = 0;
	timekeeping_suspended = 0;
	timekeeping_update(tk, TKU_MIRROR | TKU_CLOCK_WAS_SET);
	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);

	// The soft-lockup watchdog is told that time jumped here once it exists.
	tick_resume();
	hrtimers_resume();
}

int timekeeping_suspend(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned long flags;
	struct timespec64 delta, delta_delta;

	read_persistent_clock64(&timekeeping_suspend_time);
	if (timekeeping_suspend_time.tv_sec || timekeeping_suspend_time.tv_nsec)
		persistent_clock_exists = true;

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);
	timekeeping_forward_now(tk);
	timekeeping_suspended = 1;

	if (persistent_clock_exists) {
		// The battery clock counts whole seconds: keep the fraction it cannot show from
		// turning into drift over many suspends. A jump of 2 s or more is a real clock
		// change, which starts a new reference.
		delta = timespec64_sub(tk_xtime(tk), timekeeping_suspend_time);
		delta_delta = timespec64_sub(delta, old_delta);
		if (abs(delta_delta.tv_sec) >= 2)
			old_delta = delta;
		else
			timekeeping_suspend_time = timespec64_add(timekeeping_suspend_time, delta_delta);
	}

	timekeeping_update(tk, TKU_MIRROR);
	halt_fast_timekeeper(tk);
	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);

	tick_suspend();
	clocksource_suspend();
	clockevents_suspend();
	return 0;
}

static struct syscore_ops timekeeping_syscore_ops = {
	.suspend = timekeeping_suspend,
	.resume = timekeeping_resume,
};

static int __init timekeeping_init_ops(void)
{
	register_syscore_ops(&timekeeping_syscore_ops);
	return 0;
}
device_initcall(timekeeping_init_ops);

// ---- the tick ------------------------------------------------------------------------------

// Adjusts mult by +/-(1 << adj_scale) and everything derived from it, so that the time at the
// current counter reading does not move: the offset cycles already read are taken back out of
// xtime_nsec at the new rate.
static void timekeeping_apply_adjustment(struct timekeeper *tk, s64 offset, bool negative,
					 int adj_scale)
{
	s64 interval = tk->cycle_interval;
	s64 mult_adj = 1;

	if (negative) {
		mult_adj = -mult_adj;
		interval = -interval;
		offset = -offset;
	}

	// A step that leaves 32 bits (or that no 32-bit mult could take) is not applied.
	if (adj_scale >= 32 || (s64)tk->tkr_mono.mult + (mult_adj << adj_scale) > (s64)U32_MAX ||
	    (s64)tk->tkr_mono.mult + (mult_adj << adj_scale) < 0) {
		WARN_ON_ONCE(1);
		return;
	}
	mult_adj <<= adj_scale;
	interval <<= adj_scale;
	offset <<= adj_scale;

	tk->tkr_mono.mult += (u32)mult_adj;
	tk->xtime_interval += interval;
	tk->tkr_mono.xtime_nsec -= offset;
	tk->ntp_error -= (interval - offset) << tk->ntp_error_shift;
}

static void timekeeping_freqadjust(struct timekeeper *tk, s64 offset)
{
	s64 interval = tk->cycle_interval;
	s64 xinterval = tk->xtime_interval;
	s64 tick_error;
	bool negative;
	int adj;

	// Leave the error correction out of the frequency comparison.
	if (tk->ntp_err_mult)
		xinterval -= tk->cycle_interval;

	tk->ntp_tick = ntp_tick_length();

	tick_error = ntp_tick_length() >> tk->ntp_error_shift;
	tick_error -= (xinterval + tk->xtime_remainder);

	if (likely((tick_error >= 0) && (tick_error <= interval)))
		return;

	negative = (tick_error < 0);
	tick_error = abs(tick_error);
	for (adj = 0; tick_error > interval; adj++)
		tick_error >>= 1;

	timekeeping_apply_adjustment(tk, offset, negative, adj);
}

static void timekeeping_adjust(struct timekeeper *tk, s64 offset)
{
	timekeeping_freqadjust(tk, offset);

	// Then a one-unit correction of the accumulated error.
	if (!tk->ntp_err_mult && (tk->ntp_error > 0)) {
		tk->ntp_err_mult = 1;
		timekeeping_apply_adjustment(tk, offset, false, 0);
	} else if (tk->ntp_err_mult && (tk->ntp_error <= 0)) {
		timekeeping_apply_adjustment(tk, offset, true, 0);
		tk->ntp_err_mult = 0;
	}

	if (unlikely(tk->tkr_mono.clock->maxadj &&
		     (abs((s64)tk->tkr_mono.mult - tk->tkr_mono.clock->mult) >
		      tk->tkr_mono.clock->maxadj))) {
		printk_once(KERN_WARNING "Adjusting %s more than 11%% (%ld vs %ld)\n",
			    tk->tkr_mono.clock->name, (long)tk->tkr_mono.mult,
			    (long)(tk->tkr_mono.clock->mult + tk->tkr_mono.clock->maxadj));
	}

	// A mult lowered right after xtime_nsec crossed a second can take it below zero: the
	// amount goes to the NTP error instead.
	if (unlikely((s64)tk->tkr_mono.xtime_nsec < 0)) {
		s64 neg = -(s64)tk->tkr_mono.xtime_nsec;

		tk->tkr_mono.xtime_nsec = 0;
		tk->ntp_error += neg << tk->ntp_error_shift;
	}
}

// Carries whole seconds from xtime_nsec, asking NTP at each new second whether a leap second
// is due. Returns TKU_CLOCK_WAS_SET when one was applied.
static unsigned int accumulate_nsecs_to_secs(struct timekeeper *tk)
{
	u64 nsecps = (u64)NSEC_PER_SEC << tk->tkr_mono.shift;
	unsigned int clock_set = 0;

	while (tk->tkr_mono.xtime_nsec >= nsecps) {
		int leap;

		tk->tkr_mono.xtime_nsec -= nsecps;
		tk->xtime_sec++;

		leap = second_overflow(tk->xtime_sec);
		if (unlikely(leap)) {
			struct timespec64 ts;

			tk->xtime_sec += leap;
			ts.tv_sec = leap;
			ts.tv_nsec = 0;
			tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, ts));
			__timekeeping_set_tai_offset(tk, tk->tai_offset - leap);
			clock_set = TKU_CLOCK_WAS_SET;
		}
	}
	return clock_set;
}

// Accumulates one chunk of cycle_interval << shift cycles, if offset holds that many.
static cycle_t logarithmic_accumulation(struct timekeeper *tk, cycle_t offset, u32 shift,
					unsigned int *clock_set)
{
	cycle_t interval = tk->cycle_interval << shift;
	u64 raw_nsecs;

	if (offset < interval)
		return offset;

	offset -= interval;
	tk->tkr_mono.cycle_last += interval;
	tk->tkr_raw.cycle_last += interval;

	tk->tkr_mono.xtime_nsec += tk->xtime_interval << shift;
	*clock_set |= accumulate_nsecs_to_secs(tk);

	raw_nsecs = (u64)tk->raw_interval << shift;
	raw_nsecs += tk->raw_time.tv_nsec;
	if (raw_nsecs >= NSEC_PER_SEC) {
		u64 raw_secs = raw_nsecs;

		raw_nsecs = do_div(raw_secs, NSEC_PER_SEC);
		tk->raw_time.tv_sec += raw_secs;
	}
	tk->raw_time.tv_nsec = (long)raw_nsecs;

	tk->ntp_error += tk->ntp_tick << shift;
	tk->ntp_error -= (tk->xtime_interval + tk->xtime_remainder) << (tk->ntp_error_shift + shift);

	return offset;
}

void update_wall_time(void)
{
	struct timekeeper *real_tk = &tk_core.timekeeper;
	struct timekeeper *tk = &shadow_timekeeper;
	cycle_t offset;
	int shift = 0, maxshift;
	unsigned int clock_set = 0;
	unsigned long flags;

	raw_spin_lock_irqsave(&timekeeper_lock, flags);

	if (unlikely(timekeeping_suspended))
		goto out;

	offset = clocksource_delta(tk->tkr_mono.read(tk->tkr_mono.clock), tk->tkr_mono.cycle_last,
				   tk->tkr_mono.mask);

	// Less than an interval (tickless idle may have let several pass): nothing to do.
	if (offset < real_tk->cycle_interval)
		goto out;

	// Chunks of doubling size: O(log n) steps after a long idle. The shift is bounded so that
	// the NTP tick shifted by it stays within 64 bits.
	shift = ilog2(offset) - ilog2(tk->cycle_interval);
	shift = max(0, shift);
	maxshift = (64 - (ilog2(ntp_tick_length()) + 1)) - 1;
	shift = min(shift, maxshift);
	while (offset >= tk->cycle_interval) {
		offset = logarithmic_accumulation(tk, offset, shift, &clock_set);
		if (offset < tk->cycle_interval << shift)
			shift--;
	}

	timekeeping_adjust(tk, offset);

	// The rounding above may have left a whole second.
	clock_set |= accumulate_nsecs_to_secs(tk);

	// Published on the shadow, then copied whole: the two stay equal outside this function.
	write_seqcount_begin(&tk_core.seq);
	timekeeping_update(tk, clock_set);
	memcpy(real_tk, tk, sizeof(*tk));
	write_seqcount_end(&tk_core.seq);
out:
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
	// In interrupt context: the timers learn of a leap second from a work item.
	if (clock_set)
		clock_was_set_delayed();
}

void do_timer(unsigned long ticks)
{
	jiffies_64 += ticks;
	calc_global_load(ticks);
}

void xtime_update(unsigned long ticks)
{
	write_seqlock(&jiffies_lock);
	do_timer(ticks);
	write_sequnlock(&jiffies_lock);
	update_wall_time();
}
