// The trace clocks. Only two share state between CPUs: the global clock's last value, under an
// arch spinlock taken with interrupts off, and the counter clock's atomic count.
#include <norvo/trace_clock.h>
#include <norvo/sched/clock.h>
#include <norvo/timekeeping.h>
#include <norvo/jiffies.h>
#include <asm/irqflags.h>
#include <norvo/preempt.h>
#include <norvo/smp.h>
#include <norvo/spinlock.h>
#include <norvo/kernel.h>
#include <asm/atomic64_32.h>
#include <asm/alternative.h>
#include <asm/cache.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>

// The scheduler clock of this CPU: cheap, nanoseconds, not kept in step between CPUs.
u64 trace_clock_local(void)
{
	return sched_clock();
}

// The clock performance events use.
u64 trace_clock(void)
{
	return local_clock();
}

// Ticks since start-up in user clock ticks: the counter starts at INITIAL_JIFFIES, five minutes
// before its low word wraps, which is taken off first so that the clock starts at 0.
u64 trace_clock_jiffies(void)
{
	return jiffies_64_to_clock_t(get_jiffies_64() - (u64)INITIAL_JIFFIES);
}

static struct {
	u64 prev_time;
	arch_spinlock_t lock;
} trace_clock_struct ____cacheline_aligned = { 0, __ARCH_SPIN_LOCK_UNLOCKED };

// This CPU's scheduler clock made monotonic across all CPUs through the last value handed out.
u64 trace_clock_global(void)
{
	unsigned long flags;

	local_irq_save(flags);
	u64 now = sched_clock_cpu(raw_smp_processor_id());
	// The lock could be held by the code the NMI interrupted.
	if (!in_nmi()) {
		arch_spin_lock(&trace_clock_struct.lock);
		if ((s64)(now - trace_clock_struct.prev_time) < 0)
			now = trace_clock_struct.prev_time + 1;
		trace_clock_struct.prev_time = now;
		arch_spin_unlock(&trace_clock_struct.lock);
	}
	local_irq_restore(flags);
	return now;
}

static atomic64_t trace_counter = ATOMIC64_INIT(0);

// Orders events exactly across CPUs and carries no time: the first reading is 1.
u64 trace_clock_counter(void)
{
	return (u64)atomic64_inc_return(&trace_counter);
}

// The time-stamp counter, read after the fence that keeps the read from being done early on
// processors that need one (patched in for the model at start-up; none on the others).
u64 trace_clock_x86_tsc(void)
{
	alternative("", "lfence", X86_FEATURE_LFENCE_RDTSC);
	alternative("", "mfence", X86_FEATURE_MFENCE_RDTSC);
	return rdtsc();
}

const struct trace_clock_entry trace_clocks[] = {
	{ trace_clock_local, "local", 1 },
	{ trace_clock_global, "global", 1 },
	{ trace_clock_counter, "counter", 0 },
	{ trace_clock_jiffies, "uptime", 0 },
	{ trace_clock, "perf", 1 },
	{ ktime_get_mono_fast_ns, "mono", 1 },
	{ trace_clock_x86_tsc, "x86-tsc", 0 },
};
const int trace_clocks_count = ARRAY_SIZE(trace_clocks);
