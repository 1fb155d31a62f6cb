// The time subsystem's test fixture. See time_fixture.h.
#include <norvo/string.h>
#include <norvo/math64.h>
#include <norvo/irqflags.h>
#include <norvo/timekeeping.h>
#include "time_fixture.h"

// Copies the timekeeper, NTP and time-zone globals into the caller's tk_fixture and writes them
// back on leaving. In between, timekeeping can run on a fake_clock whose counter moves only
// through fake_clock_advance_ns. Interrupts stay off from enter to leave, except while a tk_
// wrapper runs its one call or a test sleeps.
void tk_fixture_enter(struct tk_fixture *f)
{
	// The flags go into the fixture, not a local, because tk_fixture_leave restores them; each
	// enter needs its leave.
	local_irq_save(f->irqflags);
	raw_spin_lock(&timekeeper_lock);
	f->core = tk_core.timekeeper;
	f->shadow = shadow_timekeeper;
	f->fast_mono = tk_fast_mono;
	f->fast_raw = tk_fast_raw;
	f->coarse = tk_coarse.now;
	raw_spin_unlock(&timekeeper_lock);

	f->tick_usec = tick_usec;
	f->tick_nsec = tick_nsec;
	f->tick_length = tick_length;
	f->tick_length_base = tick_length_base;
	f->time_state = time_state;
	f->time_status = time_status;
	f->time_offset = time_offset;
	f->time_freq = time_freq;
	f->ntp_tick_adj = ntp_tick_adj;
	f->time_constant = time_constant;
	f->time_maxerror = time_maxerror;
	f->time_esterror = time_esterror;
	f->time_reftime = time_reftime;
	f->time_adjust = time_adjust;
	f->sys_tz = sys_tz;
	f->persistent_clock_is_local = persistent_clock_is_local;
	memcpy(f->sleep_time_bin, sleep_time_bin, sizeof(sleep_time_bin));
	f->persistent_clock_exists = persistent_clock_exists;
	f->sleeptime_injected = sleeptime_injected;
	f->reset_pending = atomic_read(&watchdog_reset_pending);
}

void tk_fixture_leave(struct tk_fixture *f)
{
	// Covers only the locked section; the state from before tk_fixture_enter comes back from
	// f->irqflags at the very end.
	unsigned long flags;

	// A case that sleeps (waiting for a timer) has interrupts on again by now: the tick's
	// update of the wall time must not find this CPU holding the lock it spins on.
	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);
	tk_core.timekeeper = f->core;
	shadow_timekeeper = f->shadow;
	// The fast readers' counts only ever grow.
	tk_fast_mono.seq.sequence += 2;
	// Copies the bases alone, since assigning the whole struct would bring the old count back. The
	// step of two keeps the count's parity: 10 becomes 12.
	memcpy(tk_fast_mono.base, f->fast_mono.base, sizeof(tk_fast_mono.base));
	tk_fast_raw.seq.sequence += 2;
	memcpy(tk_fast_raw.base, f->fast_raw.base, sizeof(tk_fast_raw.base));
	// The coarse copy goes back with the timekeeper it mirrors.
	write_seqcount_begin(&tk_coarse.seq);
	tk_coarse.now = f->coarse;
	write_seqcount_end(&tk_coarse.seq);
	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);

	tick_usec = f->tick_usec;
	tick_nsec = f->tick_nsec;
	tick_length = f->tick_length;
	tick_length_base = f->tick_length_base;
	time_state = f->time_state;
	time_status = f->time_status;
	time_offset = f->time_offset;
	time_freq = f->time_freq;
	ntp_tick_adj = f->ntp_tick_adj;
	time_constant = f->time_constant;
	time_maxerror = f->time_maxerror;
	time_esterror = f->time_esterror;
	time_reftime = f->time_reftime;
	time_adjust = f->time_adjust;
	sys_tz = f->sys_tz;
	persistent_clock_is_local = f->persistent_clock_is_local;
	memcpy(sleep_time_bin, f->sleep_time_bin, sizeof(sleep_time_bin));
	persistent_clock_exists = f->persistent_clock_exists;
	sleeptime_injected = f->sleeptime_injected;
	atomic_set(&watchdog_reset_pending, f->reset_pending);
	local_irq_restore(f->irqflags);
}

static cycle_t fake_clock_read(struct clocksource *cs)
{
	struct fake_clock *fc = container_of(cs, struct fake_clock, cs);

	// The counter itself runs on in 64 bits and wraps only when read: with mask 0xff, 260 cycles
	// read as 4.
	return fc->cycles & cs->mask;
}

void fake_clock_init(struct fake_clock *fc, const char *name, u32 hz, u64 mask)
{
	memset(fc, 0, sizeof(*fc));
	fc->cs.name = name;
	fc->cs.read = fake_clock_read;
	fc->cs.mask = mask;
	fc->cs.rating = 1;
	fc->cs.flags = CS_CONTINUOUS;
	// Sets the mult and shift that fake_clock_advance_ns uses; until then mult is zero from the
	// memset and cannot be divided by.
	__clocksource_update_freq_scale(&fc->cs, 1, hz);
}

int tk_fixture_use_clock(struct fake_clock *fc)
{
	// The clock must outlive its use by the timekeeper, which lasts until another clock is set or
	// the fixture is left.
	return timekeeping_notify(&fc->cs);
}

// Inverts ns = cycles * mult >> shift. With shift 8 and mult 256,000 (1000 ns a cycle), 5000 ns
// gives 1,280,000 / 256,000 = 5 cycles. A remainder is dropped, not carried to the next call, and
// ns << shift must fit 64 bits.
void fake_clock_advance_ns(struct fake_clock *fc, u64 ns)
{
	// Cycles = ns * mult^-1: exact for the round-numbered clocks the suites use.
	fc->cycles += div64_u64(ns << fc->cs.shift, fc->cs.mult);
}

// Turns interrupts off afterwards whatever they were before, so this and the wrappers below belong
// inside an entered fixture.
int tk_settimeofday(const struct timespec64 *ts)
{
	local_irq_enable();
	int ret = do_settimeofday64(ts);
	local_irq_disable();
	return ret;
}

int tk_inject_offset(struct timespec *ts)
{
	local_irq_enable();
	int ret = timekeeping_inject_offset(ts);
	local_irq_disable();
	return ret;
}

int tk_adjtimex(struct timex *txc)
{
	local_irq_enable();
	int ret = do_adjtimex(txc);
	local_irq_disable();
	return ret;
}

void tk_inject_sleeptime(struct timespec64 *delta)
{
	local_irq_enable();
	timekeeping_inject_sleeptime64(delta);
	local_irq_disable();
}
