// The scheduler clock: a per-CPU nanosecond clock built on the raw sched_clock that never goes
// backwards on a CPU and stays within a tick of global time (offset as below) even when the raw
// clocks of CPUs drift apart; and local_clock/cpu_clock, the time stamps of log records and the scheduler.
//
// Unstable mode (the default): each CPU's clock is the global time of its last tick plus the raw
// clock's advance since then, clamped to [global time of the tick, that + one tick] and never
// below what was handed out before. Stable mode (the platform declared the raw clock
// synchronised): the raw clock is used directly. sched_clock_data.clock changes only by 64-bit
// compare-and-exchange, so that the owner and remote readers never lose an update.
//
// The raw clock and global time drift apart: global time stands still until the tick starts and
// loses the ticks a stalled host misses, so the raw clock runs ahead by as much as the boot took.
// A change of mode at run time therefore carries an offset over, so that the clock goes on from
// where the other mode left it: stepping back would hold every run-queue clock still until the
// new mode caught up, stepping forward would charge the running task time it never ran. Both
// offsets are 0 until the first such change.
#include <norvo/sched/clock.h>
#include <norvo/jiffies.h>
#include <norvo/timekeeping.h>
#include <norvo/static_key.h>
#include "sched.h"
#include <norvo/cpumask.h>
#include <norvo/irqflags.h>
#include <norvo/bug.h>
#include <norvo/smp.h>
#include <norvo/init.h>
#include <norvo/workqueue.h>
#include <norvo/mutex.h>
#include <norvo/lockdep.h>
#include <asm/percpu.h>
#include <asm/barrier.h>
#include <norvo/math64.h>

// The tick count since boot, read so that a carry into the high word is never torn.
u64 jiffies_since_boot(void)
{
	u32 hi, lo;

	do {
		hi = READ_ONCE(((volatile u32 *)&jiffies_64)[1]);
		lo = READ_ONCE(((volatile u32 *)&jiffies_64)[0]);
	} while (hi != READ_ONCE(((volatile u32 *)&jiffies_64)[1]));
	return (((u64)hi << 32) | lo) - INITIAL_JIFFIES;
}

static u64 global_clock_ns(void)
{
	return (u64)ktime_get();
}

int sched_clock_running;
static int __sched_clock_stable_early;
struct static_key __sched_clock_stable = STATIC_KEY_INIT_FALSE;

// The stable clock reads sched_clock() + __sched_clock_offset; the unstable clock is anchored to
// global time + __gtod_offset. They change only at a change of mode, and then only forward once
// the new mode is on; 64-bit, so read and written whole by compare-and-exchange. The stable key
// and offset are read outside this file only by sched_clock_cpu_inline.
u64 __sched_clock_offset;
// On for good before the stable clock's offset is first written: until then the offset is zero
// and the clock's inline reads leave out the exchange. Its sites are all patched before the write,
// and the stable key, which the inline reads test first, is changed only after it.
struct static_key __sched_clock_offset_key = STATIC_KEY_INIT_FALSE;
static u64 __gtod_offset;
// On while local_clock may read the counter straight away: the clock stable, sched_clock on the
// counter and no offset ever written, the three tests of its other path in one patched jump.
// Turned off before any of the three changes and on only after all hold, each change with its
// key under local_clock_keys_lock, so that it is never on while the other path would differ.
static struct static_key local_clock_direct_key = STATIC_KEY_INIT_FALSE;
static DEFINE_MUTEX(local_clock_keys_lock);

static void local_clock_direct_update(void)
{
	bool on = static_key_enabled(&__sched_clock_stable) && static_key_enabled(&tsc_sched_clock_key) &&
		  !static_key_enabled(&__sched_clock_offset_key);

	lockdep_assert_held(&local_clock_keys_lock);
	if (on == static_key_enabled(&local_clock_direct_key))
		return;
	if (on)
		static_key_slow_inc(&local_clock_direct_key);
	else
		static_key_slow_dec(&local_clock_direct_key);
}

void sched_clock_tsc_key_enable(void)
{
	mutex_lock(&local_clock_keys_lock);
	static_key_slow_inc(&tsc_sched_clock_key);
	local_clock_direct_update();
	mutex_unlock(&local_clock_keys_lock);
}

static inline u64 clock_offset_read(u64 *offset)
{
	return __sync_val_compare_and_swap(offset, 0, 0);
}

static void clock_offset_write(u64 *offset, u64 val)
{
	u64 old;

	do
		old = clock_offset_read(offset);
	while (__sync_val_compare_and_swap(offset, old, val) != old);
}

struct sched_clock_data {
	u64 tick_raw;
	u64 tick_gtod;
	u64 clock;
};

static DEFINE_PER_CPU_SHARED_ALIGNED(struct sched_clock_data, sched_clock_data);

static inline struct sched_clock_data *this_scd(void)
{
	return this_cpu_ptr(&sched_clock_data);
}

static inline struct sched_clock_data *cpu_sdc(int cpu)
{
	return &per_cpu(sched_clock_data, cpu);
}

int sched_clock_stable(void)
{
	return static_key_false(&__sched_clock_stable);
}

static inline u64 scd_clock_read(struct sched_clock_data *scd)
{
	return __sync_val_compare_and_swap(&scd->clock, 0, 0);
}

static u64 sched_clock_local(struct sched_clock_data *scd);

// Global time as the unstable clock follows it.
static u64 sched_clock_gtod(void)
{
	return global_clock_ns() + clock_offset_read(&__gtod_offset);
}

// Signed comparisons of 64-bit values, so that a wrap of the clock is handled.
static inline u64 wrap_min(u64 x, u64 y)
{
	return (s64)(x - y) < 0 ? x : y;
}

static inline u64 wrap_max(u64 x, u64 y)
{
	return (s64)(x - y) > 0 ? x : y;
}

// The latest value any CPU's unstable clock has handed out.
static u64 sched_clock_latest(void)
{
	u64 latest = scd_clock_read(this_scd());
	int cpu;

	for_each_possible_cpu(cpu)
		latest = wrap_max(latest, scd_clock_read(cpu_sdc(cpu)));
	return latest;
}

// At start-up the raw clock is taken as it is. A change at run time (handover) goes on from the
// latest value any CPU has handed out; the key takes a while to change everywhere (a loaded host
// may stretch that to a good part of a second) and the unstable clock runs on meanwhile, so the
// offset is raised once more when the key is on.
static void __set_sched_clock_stable(bool handover)
{
	unsigned long flags;
	u64 latest, now;

	if (sched_clock_stable())
		return;
	if (handover) {
		// Outside the section with interrupts off: the key's change may sleep. The stable key
		// is off, and with it local_clock_direct_key.
		mutex_lock(&local_clock_keys_lock);
		if (!static_key_enabled(&__sched_clock_offset_key))
			static_key_slow_inc(&__sched_clock_offset_key);
		mutex_unlock(&local_clock_keys_lock);
		local_irq_save(flags);
		latest = wrap_max(sched_clock_local(this_scd()), sched_clock_latest());
		clock_offset_write(&__sched_clock_offset, latest - sched_clock());
		local_irq_restore(flags);
	}
	mutex_lock(&local_clock_keys_lock);
	static_key_slow_inc(&__sched_clock_stable);
	local_clock_direct_update();
	mutex_unlock(&local_clock_keys_lock);
	if (handover) {
		local_irq_save(flags);
		latest = sched_clock_latest();
		now = sched_clock() + clock_offset_read(&__sched_clock_offset);
		if ((s64)(latest - now) > 0)
			clock_offset_write(&__sched_clock_offset,
					   clock_offset_read(&__sched_clock_offset) + (latest - now));
		local_irq_restore(flags);
	}
}

// Every CPU's data is re-anchored at this instant of the stable clock: the raw clocks are in step
// (or the clock would not have been stable), and global time is offset to match. Until the key
// is off nobody reads or writes the data. The stable clock runs on while the key changes, and
// may outrun global time meanwhile: once the key is off, global time's offset is raised to the
// stable clock's latest value and every CPU's clock brought up to it, each CPU's data following
// at its next tick.
static void __clear_sched_clock_stable(void)
{
	unsigned long flags;
	u64 raw, now, gtod;
	int cpu;

	if (!sched_clock_stable())
		return;
	local_irq_save(flags);
	raw = sched_clock();
	now = raw + clock_offset_read(&__sched_clock_offset);
	clock_offset_write(&__gtod_offset, now - global_clock_ns());
	for_each_possible_cpu(cpu) {
		struct sched_clock_data *scd = cpu_sdc(cpu);
		u64 old;

		scd->tick_raw = raw;
		scd->tick_gtod = now;
		do
			old = scd_clock_read(scd);
		while (__sync_val_compare_and_swap(&scd->clock, old, now) != old);
	}
	local_irq_restore(flags);
	mutex_lock(&local_clock_keys_lock);
	if (static_key_enabled(&local_clock_direct_key))
		static_key_slow_dec(&local_clock_direct_key);
	static_key_slow_dec(&__sched_clock_stable);
	mutex_unlock(&local_clock_keys_lock);

	local_irq_save(flags);
	now = sched_clock() + clock_offset_read(&__sched_clock_offset);
	gtod = sched_clock_gtod();
	if ((s64)(now - gtod) > 0)
		clock_offset_write(&__gtod_offset, clock_offset_read(&__gtod_offset) + (now - gtod));
	for_each_possible_cpu(cpu) {
		struct sched_clock_data *scd = cpu_sdc(cpu);
		u64 old;

		do
			old = scd_clock_read(scd);
		while ((s64)(now - old) > 0 &&
		       __sync_val_compare_and_swap(&scd->clock, old, now) != old);
	}
	sched_clock_tick();
	local_irq_restore(flags);
}

void set_sched_clock_stable(void)
{
	__sched_clock_stable_early = 1;
	// Pairs with the barrier in sched_clock_init: whichever runs second sees the other's store.
	smp_mb();
	if (!sched_clock_running)
		return;
	__set_sched_clock_stable(true);
}

static void sched_clock_work_fn(struct work_struct *)
{
	__clear_sched_clock_stable();
}

// The key change may sleep and the caller may not: it is left to the system work queue.
static DECLARE_WORK(sched_clock_work, sched_clock_work_fn);

static void schedule_sched_clock_work(void)
{
	// Before the work queues are up only the boot CPU runs, and nothing sleeps.
	if (!system_wq) {
		__clear_sched_clock_stable();
		return;
	}
	schedule_work(&sched_clock_work);
}

void clear_sched_clock_stable(void)
{
	__sched_clock_stable_early = 0;
	smp_mb();
	if (sched_clock_running)
		schedule_sched_clock_work();
}

void sched_clock_init(void)
{
	u64 ktime_now = sched_clock_gtod();
	int cpu;

	for_each_possible_cpu(cpu) {
		struct sched_clock_data *scd = cpu_sdc(cpu);

		scd->tick_raw = 0;
		scd->tick_gtod = ktime_now;
		scd->clock = ktime_now;
	}
	sched_clock_running = 1;
	// Pairs with the barriers of the stability switches.
	smp_mb();
	if (__sched_clock_stable_early)
		__set_sched_clock_stable(false);
	else
		__clear_sched_clock_stable();
}

// Advances this CPU's clock by the raw clock's advance since the last tick, within the clamp.
static u64 sched_clock_local(struct sched_clock_data *scd)
{
	u64 now, clock, old_clock, min_clock, max_clock;
	s64 delta;

again:
	now = sched_clock();
	delta = (s64)(now - scd->tick_raw);
	if (unlikely(delta < 0))
		delta = 0;
	old_clock = scd_clock_read(scd);

	clock = scd->tick_gtod + (u64)delta;
	min_clock = wrap_max(scd->tick_gtod, old_clock);
	max_clock = wrap_max(old_clock, scd->tick_gtod + TICK_NSEC);

	clock = wrap_max(clock, min_clock);
	clock = wrap_min(clock, max_clock);

	if (__sync_val_compare_and_swap(&scd->clock, old_clock, clock) != old_clock)
		goto again;
	return clock;
}

// Reading another CPU's clock couples the two: the one behind is raised to the other.
static u64 sched_clock_remote(struct sched_clock_data *scd)
{
	struct sched_clock_data *my_scd = this_scd();
	u64 this_clock, remote_clock;
	u64 *ptr, old_val, val;

again:
	this_clock = sched_clock_local(my_scd);
	remote_clock = scd_clock_read(scd);

	if ((s64)(remote_clock - this_clock) < 0) {
		ptr = &scd->clock;
		old_val = remote_clock;
		val = this_clock;
	} else {
		ptr = &my_scd->clock;
		old_val = this_clock;
		val = remote_clock;
	}
	if (__sync_val_compare_and_swap(ptr, old_val, val) != old_val)
		goto again;
	return val;
}

noinline u64 sched_clock_cpu_unstable(int cpu)
{
	struct sched_clock_data *scd;
	unsigned long flags;
	u64 clock;

	if (unlikely(!sched_clock_running))
		return 0ull;

	local_irq_save(flags);
	scd = cpu_sdc(cpu);
	if (cpu != (int)smp_processor_id())
		clock = sched_clock_remote(scd);
	else
		clock = sched_clock_local(scd);
	local_irq_restore(flags);
	return clock;
}

// The run-queue clock reads the stable clock inline (sched_clock_cpu_inline): one call fewer
// at every switch, enqueue and dequeue.
u64 sched_clock_cpu(int cpu)
{
	if (likely(sched_clock_stable()))
		return sched_clock() + clock_offset_read(&__sched_clock_offset);
	return sched_clock_cpu_unstable(cpu);
}

void sched_clock_tick(void)
{
	struct sched_clock_data *scd;
	u64 now, now_gtod;

	if (sched_clock_stable())
		return;
	if (unlikely(!sched_clock_running))
		return;

	WARN_ON_ONCE(!irqs_disabled());

	scd = this_scd();
	now_gtod = sched_clock_gtod();
	now = sched_clock();

	scd->tick_raw = now;
	scd->tick_gtod = now_gtod;
	sched_clock_local(scd);
}

void sched_clock_idle_sleep_event(void)
{
	sched_clock_cpu((int)smp_processor_id());
}

// Timekeeping's suspended state and the soft-lockup watchdog's touch join here with their owners.
void sched_clock_idle_wakeup_event(u64)
{
	sched_clock_tick();
}

// The stable clock's offset, read whole only once one was ever written (see
// __sched_clock_offset_key): a clock stable from start-up has none, and the exchange with its
// four register set-ups is most of what a read of the clock would cost beyond the counter.
static __always_inline u64 stable_clock_offset(void)
{
	if (likely(!static_key_false(&__sched_clock_offset_key)))
		return 0;
	return clock_offset_read(&__sched_clock_offset);
}

// The stable clock from a counter read that has reached 2^32 or with an offset to add: the whole
// conversion, with the registers it takes.
static notrace noinline u64 local_clock_wide(u32 lo, u32 hi)
{
	struct cyc2ns_data *data = __cyc2ns_read_begin();
	u64 ns = __cyc2ns_halves(data, lo, hi);

	__cyc2ns_read_end(data);
	return ns + stable_clock_offset();
}

// The stable clock before the counter is used.
static notrace noinline u64 local_clock_ticks(void)
{
	return sched_clock_ticks() + stable_clock_offset();
}

// The conversion of a counter below 2^32 with no offset to add, in line in both readers.
static __always_inline u64 local_clock_short(u32 lo)
{
	struct cyc2ns_data *data;
	u64 ns;

	data = __cyc2ns_read_begin();
	// (lo * mul) >> CYC2NS_SCALE_FACTOR + offset, as __cyc2ns_halves forms it for a count
	// below 2^32, then __cyc2ns_read_end's release of the slot, all with the slot in ecx.
	asm volatile("mull %c[mul](%[data])\n\t"
		     "shrdl %[shift], %%edx, %%eax\n\t"
		     "shrl %[shift], %%edx\n\t"
		     "addl %c[off](%[data]), %%eax\n\t"
		     "adcl %c[off]+4(%[data]), %%edx\n\t"
		     "subl $1, %c[count](%[data])\n\t"
		     "jnz 1f\n\t"
		     "movl %[data], %%fs:%[tail]\n"
		     "1:"
		     : "=A"(ns), [tail] "=m"(cyc2ns.tail), "+m"(data->__count)
		     : "a"(lo), [data] "c"(data), "m"(*data),
		       [mul] "i"(offsetof(struct cyc2ns_data, cyc2ns_mul)),
		       [off] "i"(offsetof(struct cyc2ns_data, cyc2ns_offset)),
		       [count] "i"(offsetof(struct cyc2ns_data, __count)),
		       [shift] "i"(CYC2NS_SCALE_FACTOR)
		     : "cc");
	preempt_enable();
	return ns;
}

// sched_clock's body inline: every fork stamps its child's start with this clock, and TCP (through
// local_clock_us) its send times and round-trip samples. Untraced: the tracers' own clock
// (trace_clock) reads it.
// A counter below 2^32 with no offset to add (the first seconds after a reset) converts with one
// multiplication in the three registers a call may clobber, so that this read saves and restores
// none; any other goes on to local_clock_wide with the same counter value, at the cost of the two
// tests and a jump over the conversion in line. The conversion and the slot's release are written
// out: from the 64-bit expression of __cyc2ns_halves GCC made a frame and saved and restored ebx,
// which it never used, or moved the result through two saved registers.
notrace u64 local_clock(void)
{
	u32 lo, hi;

	if (!static_key_false(&local_clock_direct_key)) {
		if (!sched_clock_stable())
			return sched_clock_cpu((int)raw_smp_processor_id());
		if (unlikely(__sched_clock_by_ticks()))
			return local_clock_ticks();
		if (unlikely(static_key_false(&__sched_clock_offset_key))) {
			asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
			return local_clock_wide(lo, hi);
		}
	}
	asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
	if (unlikely(hi))
		return local_clock_wide(lo, hi);
	return local_clock_short(lo);
}

// The microsecond reads that leave the short conversion: out of line and reached by a jump, so
// that the short one makes no frame.
static notrace noinline u32 local_clock_us_general(void)
{
	return (u32)div_u64(local_clock(), NSEC_PER_USEC);
}

static notrace noinline u32 local_clock_us_wide(u32 lo, u32 hi)
{
	return (u32)div_u64(local_clock_wide(lo, hi), NSEC_PER_USEC);
}

static notrace noinline u32 local_clock_us_of(u64 ns)
{
	return (u32)div_u64(ns, NSEC_PER_USEC);
}

// local_clock / 1000, the low 32 bits: TCP's send stamps and the "now" its round trips are
// measured against. The division is done here, on the result still in edx:eax, where each
// caller moved it through two registers to set the divisor up. A high word of 1000 or more
// (after 71 minutes) makes a quotient too wide for one divl.
notrace u32 local_clock_us(void)
{
	u32 lo, hi, q, r;
	u64 ns;

	if (!static_key_false(&local_clock_direct_key))
		return local_clock_us_general();
	asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
	if (unlikely(hi))
		return local_clock_us_wide(lo, hi);
	ns = local_clock_short(lo);
	if (unlikely((u32)(ns >> 32) >= NSEC_PER_USEC))
		return local_clock_us_of(ns);
	asm("divl %[d]" : "=a"(q), "=d"(r) : "A"(ns), [d] "c"((u32)NSEC_PER_USEC));
	return q;
}

u64 cpu_clock(int cpu)
{
	if (!sched_clock_stable())
		return sched_clock_cpu(cpu);
	return sched_clock() + clock_offset_read(&__sched_clock_offset);
}

u64 running_clock(void)
{
	return local_clock();
}
