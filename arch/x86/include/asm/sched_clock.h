// The TSC's scale into nanoseconds as sched_clock reads it, inline for the scheduler's run-queue
// clock; tsc.cc owns the scale and writes it.
//
// Each CPU keeps two slots: the writer fills the one no reader is in and then publishes it as
// head; readers count themselves in and out of the slot they read (__count), with preemption off.
#pragma once
#include <norvo/types.h>
#include <norvo/compiler.h>
#include <norvo/math64.h>
#include <norvo/percpu.h>
#include <norvo/preempt.h>
#include <norvo/jump_label.h>
#include <asm/percpu.h>
#include <asm/tsc.h>

// ns = cycles * 10^6 / kHz in fixed point with 10 fraction bits: the multiplier keeps 22 bits of
// precision at 4 GHz, and the shift keeps the product of a 64-bit count within reach.
#define CYC2NS_SCALE_FACTOR 10

struct cyc2ns {
	struct cyc2ns_data data[2];
	struct cyc2ns_data *head;
	struct cyc2ns_data *tail;
};

extern "C" {
DECLARE_PER_CPU(struct cyc2ns, cyc2ns);
// sched_clock reads the TSC once tsc_init found it usable, the tick count before. The flag is
// set once and never cleared; the key follows it as soon as sites can be patched.
extern bool tsc_sched_clock;
extern struct static_key tsc_sched_clock_key;
u64 sched_clock_ticks(void);
// Turns tsc_sched_clock_key on, in step with the scheduler clock's own keys (kernel/sched/clock.cc).
void sched_clock_tsc_key_enable(void);
}

// Whether sched_clock still reads the tick count. Once the key is on, the site's jump is all
// the test costs. Before that (tsc_init runs before any site can be patched, and boots without a
// usable TSC never turn the key on) the flag decides: one compare of it in memory, read once per
// call, where a load and its test take two.
static __always_inline bool __sched_clock_by_ticks(void)
{
	bool ticks;

	if (likely(static_key_false(&tsc_sched_clock_key)))
		return false;
	asm volatile("cmpb $0, %1" : "=@ccz"(ticks) : "m"(tsc_sched_clock));
	return ticks;
}

// The reader's side, inline: the scheduler clock reads it at every switch, enqueue and dequeue,
// and calls cost more than the conversion itself.
static __always_inline struct cyc2ns_data *__cyc2ns_read_begin(void)
{
	struct cyc2ns_data *head;

	preempt_disable();
	head = this_cpu_read(cyc2ns.head);
	head->__count++;
	barrier();
	return head;
}

static __always_inline void __cyc2ns_read_end(struct cyc2ns_data *head)
{
	barrier();
	// The outermost reader lets the writer know the slot is free again. Stores are not
	// reordered with older loads on x86: when the writer sees this, the reads are done.
	if (!--head->__count)
		this_cpu_write(cyc2ns.tail, head);
	preempt_enable();
}

static __always_inline u64 __cycles_2_ns(u64 cyc)
{
	struct cyc2ns_data *data = __cyc2ns_read_begin();
	u64 ns = data->cyc2ns_offset + mul_u64_u32_shr(cyc, data->cyc2ns_mul, CYC2NS_SCALE_FACTOR);

	__cyc2ns_read_end(data);
	return ns;
}

// mul_u64_u32_shr of the counter's halves by the slot's scale, plus its offset. The halves stay
// apart: as one 64-bit value the compiler keeps the count in memory, and a count below 2^32 (the
// first seconds after a reset) needs one multiplication.
static __always_inline u64 __cyc2ns_halves(const struct cyc2ns_data *data, u32 lo, u32 hi)
{
	u32 mul = data->cyc2ns_mul;
	u64 ns = ((u64)lo * mul) >> CYC2NS_SCALE_FACTOR;

	if (hi)
		ns += ((u64)hi * mul) << (32 - CYC2NS_SCALE_FACTOR);
	return ns + data->cyc2ns_offset;
}

// What sched_clock returns.
static __always_inline u64 __native_sched_clock(void)
{
	struct cyc2ns_data *data;
	u32 lo, hi;
	u64 ns;

	if (unlikely(__sched_clock_by_ticks()))
		return sched_clock_ticks();
	asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
	data = __cyc2ns_read_begin();
	ns = __cyc2ns_halves(data, lo, hi);
	__cyc2ns_read_end(data);
	return ns;
}

// The same with interrupts off, for the run-queue clock under its lock. The writer runs on this
// CPU with interrupts off and an NMI reader leaves the count as it found it, so nothing can see
// the count between this reader's increment and decrement: of the protocol only the release of
// the slot remains, made when no reader it interrupted is inside.
static __always_inline u64 __native_sched_clock_irqs_off(void)
{
	struct cyc2ns_data *data;
	u32 lo, hi;
	u64 ns;

	if (unlikely(__sched_clock_by_ticks()))
		return sched_clock_ticks();
	asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
	data = this_cpu_read(cyc2ns.head);
	// A count below 2^32 is tested first: its one product and the offset then need no register
	// beyond the three the instructions take, where the halves' form held the low product on the
	// stack while it tested the high half.
	if (likely(!hi))
		ns = (((u64)lo * data->cyc2ns_mul) >> CYC2NS_SCALE_FACTOR) + data->cyc2ns_offset;
	else
		ns = __cyc2ns_halves(data, lo, hi);
	if (likely(!data->__count))
		this_cpu_write(cyc2ns.tail, data);
	return ns;
}
