// The tick counter, its lock, and the two clock sources built on it: "jiffies" (exactly 4 ms
// per tick, the clock of last resort that timekeeping starts on) and "refined-jiffies" (a tick
// as long as the PIT really makes it).
//
// Only the tick writes jiffies_64, inside the write side of jiffies_lock; the 32-bit jiffies is
// read without a lock, a 64-bit read goes through get_jiffies_64().
#include <norvo/jiffies.h>
#include <norvo/export.h>
#include <norvo/clocksource.h>
#include <norvo/init.h>
#include <norvo/math64.h>
#include "tick-internal.h"

u64 jiffies_64 = INITIAL_JIFFIES;

// jiffies is the low word of jiffies_64 (little-endian), so that readers of the 32-bit count need
// neither a lock nor a second variable kept in step.
asm(".globl jiffies\n\t.set jiffies, jiffies_64");
EXPORT_SYMBOL(jiffies);

DEFINE_SEQLOCK(jiffies_lock);

u64 get_jiffies_64(void)
{
	unsigned long seq;
	u64 ret;

	do {
		seq = read_seqbegin(&jiffies_lock);
		ret = jiffies_64;
	} while (read_seqretry(&jiffies_lock, seq));
	return ret;
}

// A jiffy in nanoseconds, shifted so that mult keeps 8 bits of fraction for the refined clock.
#define JIFFIES_SHIFT 8
#define NSEC_PER_JIFFY ((u32)TICK_NSEC)

static cycle_t jiffies_read(struct clocksource *)
{
	return (cycle_t)jiffies;
}

static struct clocksource clocksource_jiffies = {
	.read = jiffies_read,
	.mask = 0xffffffff,
	.mult = NSEC_PER_JIFFY << JIFFIES_SHIFT,
	.shift = JIFFIES_SHIFT,
	// Registration replaces it with the real limit.
	.max_cycles = 10,
	.name = "jiffies",
	.rating = 1,
};

static int __init init_jiffies_clocksource(void)
{
	return __clocksource_register(&clocksource_jiffies);
}
core_initcall(init_jiffies_clocksource);

struct clocksource *clocksource_default_clock(void)
{
	return &clocksource_jiffies;
}

static struct clocksource refined_jiffies;

// A PIT-driven tick lasts cycles_per_tick input cycles, not exactly 4 ms; counting each tick at
// its true length keeps time right on machines that have nothing better.
int register_refined_jiffies(long cycles_per_second)
{
	u64 nsec_per_tick, shift_hz;
	long cycles_per_tick;

	refined_jiffies = clocksource_jiffies;
	refined_jiffies.name = "refined-jiffies";
	refined_jiffies.rating++;

	cycles_per_tick = (cycles_per_second + HZ / 2) / HZ;
	// The tick rate the hardware really gives, in 1/256 Hz.
	shift_hz = (u64)cycles_per_second << 8;
	shift_hz += cycles_per_tick / 2;
	do_div(shift_hz, (u32)cycles_per_tick);
	// Nanoseconds per tick at that rate, and the multiplier from it.
	nsec_per_tick = (u64)NSEC_PER_SEC << 8;
	nsec_per_tick += (u32)shift_hz / 2;
	do_div(nsec_per_tick, (u32)shift_hz);

	refined_jiffies.mult = ((u32)nsec_per_tick) << JIFFIES_SHIFT;

	__clocksource_register(&refined_jiffies);
	return 0;
}
