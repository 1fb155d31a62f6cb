// The system load averages and the scheduler's simple counters.
//
// avenrun holds the 1, 5 and 15 minute averages of the number of running plus uninterruptible
// tasks, in fixed point with FSHIFT fraction bits, sampled every LOAD_FREQ ticks.
#pragma once
#include <norvo/types.h>
#include <norvo/jiffies.h>

#define FSHIFT 11
#define FIXED_1 (1 << FSHIFT)
// One sample every five seconds plus a tick, so that samples do not beat with 1 s timers.
#define LOAD_FREQ (5 * HZ + 1)
// Decay per sample out of FIXED_1: 1/exp(5 s / 1 min), 1/exp(5 s / 5 min), 1/exp(5 s / 15 min).
#define EXP_1 1884
#define EXP_5 2014
#define EXP_15 2037

#define LOAD_INT(x) ((x) >> FSHIFT)
#define LOAD_FRAC(x) LOAD_INT(((x) & (FIXED_1 - 1)) * 100)

extern "C" {
extern unsigned long avenrun[3];
// loads[i] = (avenrun[i] + offset) << shift.
void get_avenrun(unsigned long *loads, unsigned long offset, int shift);
// One step per window, from the global tick on one CPU.
void calc_global_load(unsigned long ticks);
// A CPU stopping and restarting its tick folds its contribution through the idle slots.
void calc_load_enter_idle(void);
void calc_load_exit_idle(void);
void update_cpu_load_nohz(void);

unsigned long nr_running(void);
unsigned long long nr_context_switches(void);
unsigned long nr_iowait(void);
unsigned long nr_iowait_cpu(int cpu);
void get_iowait_load(unsigned long *nr_waiters, unsigned long *load);
}
