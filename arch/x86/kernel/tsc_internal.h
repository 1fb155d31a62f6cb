// The TSC calibration's pieces, shared with its suite.
#pragma once
#include <norvo/types.h>

// A CPU whose TSC frequency the model-specific registers give: family, model, whether the ratio
// is in MSR_PLATFORM_INFO (else MSR_IA32_PERF_STATUS), and bus clocks (kHz) by frequency code.
struct freq_desc {
	u8 x86_family;
	u8 x86_model;
	u8 msr_plat;
	u32 freqs[8];
};

extern "C" {
extern int tsc_unstable;
const struct freq_desc *tsc_msr_freq_desc(u8 family, u8 model);
// Ratio times the bus clock of the code, with the messages; 0 when either is 0.
unsigned long tsc_msr_khz(const struct freq_desc *desc, u32 ratio, u32 freq_id);
// Up to five tries of TSC, reference, TSC; the second TSC read of the first try whose two reads
// are close enough, else ULLONG_MAX.
u64 tsc_read_refs(u64 *p, u32 (*read_ref)(void));
// A slow-calibration PIT pass in two halves: the start (giving the TSC just before it) and the
// wait for the count's end (kHz, or ULONG_MAX for a disturbed pass).
u64 pit_pass_begin(u32 latch);
unsigned long pit_pass_finish(u64 start, unsigned long ms, int loopmin);
unsigned long calc_pmtimer_ref(u64 deltatsc, u64 pm1, u64 pm2);
bool tsc_pit_matches_ref(unsigned long tsc_pit_min, unsigned long tsc_ref_min);
bool tsc_refined_khz_ok(unsigned long boot_khz, unsigned long freq);
void tsc_refine_calibration(u64 tsc_start, u64 tsc_stop, u64 ref_start, u64 ref_stop);
u64 cycles_2_ns(u64 cyc);
void set_cyc2ns_scale(unsigned long khz, int cpu);
}
