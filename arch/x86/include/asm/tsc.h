// The time-stamp counter: its frequency, the cycles-to-nanoseconds scaling behind sched_clock,
// and the rules that declare it unusable.
#pragma once
#include <norvo/types.h>
#include <asm/processor.h>

typedef u64 cycles_t;

static __always_inline cycles_t get_cycles(void)
{
	return rdtsc();
}

// One CPU's scale: ns = cyc2ns_offset + (cycles * cyc2ns_mul) >> cyc2ns_shift. __count counts the
// readers inside the slot (nested from interrupts).
struct cyc2ns_data {
	u32 cyc2ns_mul;
	u32 cyc2ns_shift;
	u64 cyc2ns_offset;
	u32 __count;
};

extern "C" {
// Both in kHz; equal after the boot calibration.
extern unsigned long cpu_khz;
extern unsigned long tsc_khz;
// -1 until tsc_init, 0 in use, 1 after "notsc".
extern int tsc_disabled;
extern int tsc_clocksource_reliable;

void tsc_init(void);
unsigned long native_calibrate_tsc(void);
unsigned long try_msr_calibrate_tsc(void);
u64 native_sched_clock(void);

void mark_tsc_unstable(const char *reason);
int check_tsc_unstable(void);
int check_tsc_disabled(void);
int unsynchronized_tsc(void);
int recalibrate_cpu_khz(void);
unsigned long calibrate_delay_is_known(void);

void tsc_save_sched_clock_state(void);
void tsc_restore_sched_clock_state(void);

// The reader's side of the double-buffered scale of this CPU; preemption stays off in between.
struct cyc2ns_data *cyc2ns_read_begin(void);
void cyc2ns_read_end(struct cyc2ns_data *head);
}
