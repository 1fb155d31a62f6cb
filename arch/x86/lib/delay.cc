// Busy-wait delays: the delay routines (a calibrated decrement loop, or the time-stamp counter once
// it is known to be usable) and the conversion of a wait in time units into loops of the routine.
//
// A wait becomes loops through this CPU's loops_per_jiffy. The conversion works in 32-bit
// fixed-point pieces; long waits are split into pieces so that no product wraps and a long wait
// never turns into a short one.
//
// delay_fn is written once at start-up (use_tsc_delay) before other CPUs run; no lock.
#include <norvo/delay.h>
#include <norvo/export.h>
#include <norvo/kernel.h>
#include <asm/delay.h>
#include <asm/processor.h>
#include <asm/timex.h>
#include <asm/smp.h>

// Timer ticks per second.
#define DELAY_HZ 250

// Start-up value until the delay calibration measures the real one: the calibration's own first
// guess, which makes early delays short rather than absurdly long.
unsigned long loops_per_jiffy = 1 << 12;

void (*delay_fn)(unsigned long loops) = delay_loop;

// The serialising fence that keeps the TSC read from running ahead of earlier loads; which one
// orders RDTSC depends on the vendor (capability word 3, bits 17 and 18, set at CPU set-up).
enum tsc_fence {
	TSC_FENCE_NONE,
	TSC_FENCE_MFENCE,
	TSC_FENCE_LFENCE,
};
#define TSC_FENCE_WORD 3
#define TSC_FENCE_MFENCE_BIT 17
#define TSC_FENCE_LFENCE_BIT 18

static enum tsc_fence delay_tsc_fence = TSC_FENCE_NONE;

// delay_tsc notices a migration between two samples by the CPU number changing.
static inline int delay_cpu(void)
{
	return (int)raw_smp_processor_id();
}

// This CPU's calibration record. With a single CPU that record is boot_cpu_data.
static inline unsigned long delay_cpu_loops_per_jiffy(void)
{
	return boot_cpu_data.loops_per_jiffy;
}

static inline u32 delay_read_tsc(void)
{
	switch (delay_tsc_fence) {
	case TSC_FENCE_MFENCE:
		asm volatile("mfence" ::: "memory");
		break;
	case TSC_FENCE_LFENCE:
		asm volatile("lfence" ::: "memory");
		break;
	case TSC_FENCE_NONE:
		break;
	}
	return (u32)rdtsc();
}

// The loop and its entry are each 16-byte aligned so that the loop's speed does not depend on
// where the linker happened to place it, which would make the calibration differ between builds.
void delay_loop(unsigned long loops)
{
	asm volatile("test %0, %0\n\t"
		     "jz 3f\n\t"
		     "jmp 1f\n\t"
		     ".p2align 4\n"
		     "1:\tjmp 2f\n\t"
		     ".p2align 4\n"
		     "2:\tdec %0\n\t"
		     "jnz 2b\n"
		     "3:"
		     : "+a"(loops)
		     :
		     : "cc");
}

// Loops are TSC cycles here. The difference is taken in 32 bits, so a wrap of the low word in the
// middle of a wait is harmless.
void delay_tsc(unsigned long loops)
{
	u32 remaining = (u32)loops;
	int cpu = delay_cpu();
	u32 start = delay_read_tsc();

	for (;;) {
		u32 now = delay_read_tsc();

		if (now - start >= remaining)
			break;
		cpu_relax();
		// Another CPU's TSC need not agree with this one's: keep what was already waited and
		// measure the rest against the new CPU's counter.
		if (unlikely(cpu != delay_cpu())) {
			remaining -= now - start;
			cpu = delay_cpu();
			start = delay_read_tsc();
		}
	}
}

void use_tsc_delay(void)
{
	u32 word = boot_cpu_data.x86_capability[TSC_FENCE_WORD];

	if (word & (1u << TSC_FENCE_MFENCE_BIT))
		delay_tsc_fence = TSC_FENCE_MFENCE;
	else if (word & (1u << TSC_FENCE_LFENCE_BIT))
		delay_tsc_fence = TSC_FENCE_LFENCE;
	delay_fn = delay_tsc;
}

int read_current_timer(unsigned long *timer_val)
{
	if (delay_fn != delay_tsc)
		return -1;
	*timer_val = delay_read_tsc();
	return 0;
}

void __delay(unsigned long loops)
{
	delay_fn(loops);
}

// loops = xloops * 2^-32 s * loops_per_jiffy * HZ. HZ enters as (HZ / 4) * 4 with the division
// done first in integers (62, not 62.5), so a delay runs 62/62.5 of the nominal loops, plus one.
// Taking xloops * 4 in 32 bits and keeping the high word of its product with lpj * 62 would drop
// the top two bits of xloops and turn a wait of a quarter second or more into a fraction of it;
// (xloops * lpj * 62) >> 30 is the same number without that loss. It exceeds 32 bits only when
// lpj * 62 passes 2^30 (a delay unit above 4.3 GHz) and the wait approaches one second.
void __const_udelay(unsigned long xloops)
{
	u32 lpj_scaled = (u32)(delay_cpu_loops_per_jiffy() * (DELAY_HZ / 4));
	u64 loops = ((u64)(u32)xloops * lpj_scaled >> 30) + 1;

	while (loops > ULONG_MAX) {
		__delay(ULONG_MAX);
		loops -= ULONG_MAX;
	}
	__delay((unsigned long)loops);
}
EXPORT_SYMBOL(__const_udelay);

// __const_udelay takes less than one second's worth per call (its argument is 32 bits); longer
// waits go in pieces of this size, whose +1 rounding is negligible.
#define UDELAY_PIECE_US 100000UL
#define NDELAY_PIECE_NS 100000000UL

void __udelay(unsigned long usecs)
{
	while (usecs > UDELAY_PIECE_US) {
		__const_udelay(UDELAY_PIECE_US * UDELAY_MULT);
		usecs -= UDELAY_PIECE_US;
	}
	__const_udelay(usecs * UDELAY_MULT);
}

void __ndelay(unsigned long nsecs)
{
	while (nsecs > NDELAY_PIECE_NS) {
		__const_udelay(NDELAY_PIECE_NS * NDELAY_MULT);
		nsecs -= NDELAY_PIECE_NS;
	}
	__const_udelay(nsecs * NDELAY_MULT);
}
