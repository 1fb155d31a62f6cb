// The NTP discipline: a phase- and frequency-locked loop that turns the offsets a time daemon
// measures into a frequency correction and a slewed phase correction, the adjtime slew, leap
// seconds, and the length of the next tick (tick_length, ns << 32) that timekeeping steers its
// multiplier by; and the 11-minute write of the wall clock to the battery clock.
//
// All loop state is changed under timekeeper_lock inside the timekeeping write section: by
// __do_adjtimex from adjtimex, by second_overflow and read by ntp_tick_length from the tick. The
// battery-clock synchronisation reads time_status and the wall clock without the lock.
#include <norvo/timex.h>
#include <norvo/syscalls.h>
#include <norvo/capability.h>
#include <norvo/uaccess.h>
#include <asm/uaccess.h>
#include <norvo/timekeeping.h>
#include <norvo/jiffies.h>
#include <norvo/kernel.h>
#include <norvo/math64.h>
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/kstrtox.h>
#include <norvo/workqueue.h>
#include "tick-internal.h"

unsigned long tick_usec = USEC_PER_SEC / USER_HZ;
unsigned long tick_nsec;

u64 tick_length;
u64 tick_length_base;
int time_state = NTPSTATE_OK;
int time_status = TXSTA_UNSYNC;
s64 time_offset;
long time_constant = 2;
long time_maxerror = NTP_PHASE_LIMIT;
long time_esterror = NTP_PHASE_LIMIT;
s64 time_freq;
long time_reftime;
long time_adjust;
s64 ntp_tick_adj;

static inline int ntp_synced(void)
{
	return !(time_status & TXSTA_UNSYNC);
}

// An arithmetic shift that rounds toward zero for negative values too.
static inline s64 shift_right_signed(s64 x, int s)
{
	return x < 0 ? -((-x) >> s) : x >> s;
}

// The share of the remaining phase correction applied in the next second.
static inline s64 ntp_offset_chunk(s64 offset)
{
	return shift_right_signed(offset, SHIFT_PLL + time_constant);
}

// The length of a second from the tick setting, the boot-time adjustment and the loop's
// frequency; the new tick length takes effect at the next tick, not the next second.
static void ntp_update_frequency(void)
{
	u64 second_length, new_base;

	second_length = (u64)(tick_usec * NSEC_PER_USEC * USER_HZ) << NTP_SCALE_SHIFT;
	second_length += ntp_tick_adj;
	second_length += time_freq;

	tick_nsec = (unsigned long)(div_u64(second_length, NTP_INTERVAL_FREQ) >> NTP_SCALE_SHIFT);
	new_base = div_u64(second_length, NTP_INTERVAL_FREQ);

	tick_length += new_base - tick_length_base;
	tick_length_base = new_base;
}

static s64 ntp_update_offset_fll(s64 offset64, long secs)
{
	time_status &= ~TXSTA_MODE;

	if (secs < MINSEC)
		return 0;
	if (!(time_status & TXSTA_FLL) && (secs <= MAXSEC))
		return 0;

	time_status |= TXSTA_MODE;
	return div64_s64(offset64 << (NTP_SCALE_SHIFT - SHIFT_FLL), secs);
}

// The offset is taken to nanoseconds and clamped in 64 bits: a microsecond offset of more than
// about 2.1 s would wrap a 32-bit product and reach the loop with the wrong sign.
static void ntp_update_offset(long offset)
{
	s64 freq_adj, offset64 = offset;
	long secs;

	if (!(time_status & TXSTA_PLL))
		return;

	if (!(time_status & TXSTA_NANO))
		offset64 *= NSEC_PER_USEC;
	offset64 = clamp(offset64, (s64)-MAXPHASE, (s64)MAXPHASE);

	secs = (long)(get_seconds() - time_reftime);
	if (unlikely(time_status & TXSTA_FREQHOLD))
		secs = 0;
	time_reftime = get_seconds();

	freq_adj = ntp_update_offset_fll(offset64, secs);

	// Long intervals (an intermittent network) would give the PLL too much gain.
	if (unlikely(secs > 1 << (SHIFT_PLL + 1 + time_constant)))
		secs = 1 << (SHIFT_PLL + 1 + time_constant);

	freq_adj += (offset64 * secs) << (NTP_SCALE_SHIFT - 2 * (SHIFT_PLL + 2 + time_constant));
	freq_adj = min(freq_adj + time_freq, MAXFREQ_SCALED);
	time_freq = max(freq_adj, -MAXFREQ_SCALED);

	time_offset = div_s64(offset64 << NTP_SCALE_SHIFT, NTP_INTERVAL_FREQ);
}

void ntp_clear(void)
{
	time_adjust = 0;
	time_status |= TXSTA_UNSYNC;
	time_maxerror = NTP_PHASE_LIMIT;
	time_esterror = NTP_PHASE_LIMIT;

	ntp_update_frequency();

	tick_length = tick_length_base;
	time_offset = 0;
}

notrace u64 ntp_tick_length(void)
{
	return tick_length;
}

// Called for every new second with the new wall-clock second count. Returns the leap to apply
// to the wall clock: -1 inserts a second (23:59:59 repeats), +1 deletes one.
int second_overflow(time64_t secs)
{
	s32 rem;
	s64 delta;
	int leap = 0;

	switch (time_state) {
	case NTPSTATE_OK:
		if (time_status & TXSTA_INS)
			time_state = NTPSTATE_INS;
		else if (time_status & TXSTA_DEL)
			time_state = NTPSTATE_DEL;
		break;
	case NTPSTATE_INS:
		div_s64_rem(secs, 86400, &rem);
		if (!(time_status & TXSTA_INS)) {
			time_state = NTPSTATE_OK;
		} else if (rem == 0) {
			leap = -1;
			time_state = NTPSTATE_OOP;
			printk(KERN_NOTICE "Clock: inserting leap second 23:59:60 UTC\n");
		}
		break;
	case NTPSTATE_DEL:
		div_s64_rem(secs + 1, 86400, &rem);
		if (!(time_status & TXSTA_DEL)) {
			time_state = NTPSTATE_OK;
		} else if (rem == 0) {
			leap = 1;
			time_state = NTPSTATE_WAIT;
			printk(KERN_NOTICE "Clock: deleting leap second 23:59:59 UTC\n");
		}
		break;
	case NTPSTATE_OOP:
		time_state = NTPSTATE_WAIT;
		break;
	case NTPSTATE_WAIT:
		if (!(time_status & (TXSTA_INS | TXSTA_DEL)))
			time_state = NTPSTATE_OK;
		break;
	}

	// The maximum error grows by the worst frequency error per second; compared before the
	// sum so that a daemon's huge setting cannot wrap it.
	if (time_maxerror > NTP_PHASE_LIMIT - MAXFREQ / NSEC_PER_USEC) {
		time_maxerror = NTP_PHASE_LIMIT;
		time_status |= TXSTA_UNSYNC;
	} else {
		time_maxerror += MAXFREQ / NSEC_PER_USEC;
	}

	// Slew out part of the phase error during the next second.
	tick_length = tick_length_base;
	delta = ntp_offset_chunk(time_offset);
	time_offset -= delta;
	tick_length += delta;

	if (!time_adjust)
		return leap;
	if (time_adjust > MAX_TICKADJ) {
		time_adjust -= MAX_TICKADJ;
		tick_length += MAX_TICKADJ_SCALED;
		return leap;
	}
	if (time_adjust < -MAX_TICKADJ) {
		time_adjust += MAX_TICKADJ;
		tick_length -= MAX_TICKADJ_SCALED;
		return leap;
	}
	tick_length += (s64)(time_adjust * NSEC_PER_USEC / NTP_INTERVAL_FREQ) << NTP_SCALE_SHIFT;
	time_adjust = 0;
	return leap;
}

// ---- adjtimex ------------------------------------------------------------------------------

static void process_adj_status(struct timex *txc)
{
	if ((time_status & TXSTA_PLL) && !(txc->status & TXSTA_PLL)) {
		time_state = NTPSTATE_OK;
		time_status = TXSTA_UNSYNC;
	}
	// Turning the PLL on starts a new measurement interval now.
	if (!(time_status & TXSTA_PLL) && (txc->status & TXSTA_PLL))
		time_reftime = get_seconds();

	time_status &= TXSTA_RONLY;
	time_status |= txc->status & ~TXSTA_RONLY;
}

static void process_adjtimex_modes(struct timex *txc, s32 *time_tai)
{
	if (txc->modes & TXMODE_STATUS)
		process_adj_status(txc);
	if (txc->modes & TXMODE_NANO)
		time_status |= TXSTA_NANO;
	if (txc->modes & TXMODE_MICRO)
		time_status &= ~TXSTA_NANO;

	if (txc->modes & TXMODE_FREQUENCY) {
		time_freq = (s64)txc->freq * PPM_SCALE;
		time_freq = min(time_freq, MAXFREQ_SCALED);
		time_freq = max(time_freq, -MAXFREQ_SCALED);
	}

	if (txc->modes & TXMODE_MAXERROR)
		time_maxerror = txc->maxerror;
	if (txc->modes & TXMODE_ESTERROR)
		time_esterror = txc->esterror;

	if (txc->modes & TXMODE_TIMECONST) {
		s64 tc = txc->constant;

		if (!(time_status & TXSTA_NANO))
			tc += 4;
		time_constant = (long)clamp(tc, (s64)0, (s64)MAXTC);
	}

	if ((txc->modes & TXMODE_TAI) && txc->constant > 0)
		*time_tai = (s32)txc->constant;

	if (txc->modes & TXMODE_OFFSET)
		ntp_update_offset(txc->offset);
	if (txc->modes & TXMODE_TICK)
		tick_usec = txc->tick;

	if (txc->modes & (TXMODE_TICK | TXMODE_FREQUENCY | TXMODE_OFFSET))
		ntp_update_frequency();
}

// Everything that can refuse a request, before anything changes.
int ntp_validate_timex(struct timex *txc)
{
	if (txc->modes & TXMODE_ADJTIME) {
		if (!(txc->modes & TXMODE_OFFSET))
			return -EINVAL;
		// Reading the remaining slew is anyone's.
		if (!(txc->modes & TXMODE_NANO) && !capable(CAP_SYS_TIME))
			return -EPERM;
	} else {
		// A pure read is anyone's; every change is a privilege.
		if (txc->modes && !capable(CAP_SYS_TIME))
			return -EPERM;
		if ((txc->modes & TXMODE_TICK) &&
		    (txc->tick < 900000 / USER_HZ || txc->tick > 1100000 / USER_HZ))
			return -EINVAL;
	}
	if ((txc->modes & TXMODE_SETOFFSET) && !capable(CAP_SYS_TIME))
		return -EPERM;

	// A step must be a valid offset before it is scaled: microseconds times 1000 can wrap a
	// 32-bit value into another, valid-looking offset.
	if (txc->modes & TXMODE_SETOFFSET) {
		if (txc->modes & TXMODE_NANO) {
			if (txc->time.tv_usec < 0 || txc->time.tv_usec >= NSEC_PER_SEC)
				return -EINVAL;
		} else if (txc->time.tv_usec < 0 || txc->time.tv_usec >= USEC_PER_SEC) {
			return -EINVAL;
		}
	}
	return 0;
}

int __do_adjtimex(struct timex *txc, struct timespec64 *ts, s32 *time_tai)
{
	int result;

	if (txc->modes & TXMODE_ADJTIME) {
		long save_adjust = time_adjust;

		if (!(txc->modes & TXMODE_NANO)) {
			// The old slew is independent of the loop.
			time_adjust = txc->offset;
			ntp_update_frequency();
		}
		txc->offset = save_adjust;
	} else {
		if (txc->modes)
			process_adjtimex_modes(txc, time_tai);

		txc->offset = (long)shift_right_signed(time_offset * NTP_INTERVAL_FREQ, NTP_SCALE_SHIFT);
		if (!(time_status & TXSTA_NANO))
			txc->offset /= NSEC_PER_USEC;
	}

	result = time_state;
	if (time_status & (TXSTA_UNSYNC | TXSTA_CLOCKERR))
		result = NTPSTATE_ERROR;

	txc->freq = (long)shift_right_signed((time_freq >> PPM_SCALE_INV_SHIFT) * PPM_SCALE_INV,
					     NTP_SCALE_SHIFT);
	txc->maxerror = time_maxerror;
	txc->esterror = time_esterror;
	txc->status = time_status;
	txc->constant = time_constant;
	txc->precision = 1;
	txc->tolerance = (long)(MAXFREQ_SCALED / PPM_SCALE);
	txc->tick = tick_usec;
	txc->tai = *time_tai;

	// No pulse-per-second source.
	txc->ppsfreq = 0;
	txc->jitter = 0;
	txc->shift = 0;
	txc->stabil = 0;
	txc->jitcnt = 0;
	txc->calcnt = 0;
	txc->errcnt = 0;
	txc->stbcnt = 0;

	txc->time.tv_sec = (time_t)ts->tv_sec;
	txc->time.tv_usec = ts->tv_nsec;
	if (!(time_status & TXSTA_NANO))
		txc->time.tv_usec /= NSEC_PER_USEC;

	return result;
}

// ---- the battery clock ---------------------------------------------------------------------

// Written 2 ms before a half second: the battery clock's seconds then tick over in step with
// the wall clock's. The next write is due 659 s after a write (or when there is no battery
// clock to write), at once after a failure or a missed window.
#define SYNC_CMOS_TARGET_NSEC (NSEC_PER_SEC / 2 - TICK_NSEC / 2)
#define SYNC_CMOS_INTERVAL_SEC 659

struct timespec64 ntp_sync_cmos_delay(long now_nsec, int fail)
{
	struct timespec64 next;

	next.tv_nsec = SYNC_CMOS_TARGET_NSEC - now_nsec;
	if (next.tv_nsec <= 0)
		next.tv_nsec += NSEC_PER_SEC;
	next.tv_sec = (!fail || fail == -ENODEV) ? SYNC_CMOS_INTERVAL_SEC : 0;
	if (next.tv_nsec >= NSEC_PER_SEC) {
		next.tv_sec++;
		next.tv_nsec -= NSEC_PER_SEC;
	}
	return next;
}

static void sync_cmos_clock(struct work_struct *work);

static DECLARE_DELAYED_WORK(sync_cmos_work, sync_cmos_clock);

// Runs in process context and reads the loop's status and the wall clock without the lock.
// Writing through the real-time-clock layer when the platform has no battery clock of its own
// joins here with that layer.
static void sync_cmos_clock(struct work_struct *)
{
	struct timespec64 now, next;
	struct timespec delay;
	int fail = 1;

	// Not synchronised: nothing to write, and no next time until a daemon says it is.
	if (!ntp_synced())
		return;

	getnstimeofday64(&now);
	if (abs(now.tv_nsec - (NSEC_PER_SEC / 2)) <= (long)tick_nsec * 5) {
		struct timespec64 adjust = now;

		if (persistent_clock_is_local)
			adjust.tv_sec -= (time64_t)sys_tz.tz_minuteswest * 60;
		fail = update_persistent_clock64(adjust);
	}
	next = ntp_sync_cmos_delay(now.tv_nsec, fail);
	delay = timespec64_to_timespec(next);
	queue_delayed_work(system_power_efficient_wq, &sync_cmos_work, timespec_to_jiffies(&delay));
}

void ntp_notify_cmos_timer(void)
{
	queue_delayed_work(system_power_efficient_wq, &sync_cmos_work, 0);
}

void __init ntp_init(void)
{
	ntp_clear();
}

// "ntp_tick_adj=": a constant correction of the second's length, in ns per second.
static int __init ntp_tick_adj_setup(char *str)
{
	long adj;

	if (!kstrtol(str, 0, &adj))
		ntp_tick_adj = (s64)adj << NTP_SCALE_SHIFT;
	return 1;
}
__setup("ntp_tick_adj=", ntp_tick_adj_setup);

SYSCALL_DEFINE1(adjtimex, struct timex __user *, txc_p)
{
	struct timex txc;
	int ret;

	if (copy_from_user(&txc, txc_p, sizeof(struct timex)))
		return -EFAULT;
	ret = do_adjtimex(&txc);
	// The change is made even when the result cannot be stored.
	return copy_to_user(txc_p, &txc, sizeof(struct timex)) ? -EFAULT : ret;
}
