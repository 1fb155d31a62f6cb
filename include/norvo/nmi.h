// The lockup detectors: the soft-lockup watchdog (a per-CPU timer checking that the CPU's
// watchdog thread gets to run), the hard-lockup watchdog (a per-CPU counter's NMI checking that
// timer ticks still arrive) and the hung-task detector (khungtaskd).
#pragma once
#include <norvo/types.h>
#include <norvo/sysctl.h>

#define NMI_WATCHDOG_ENABLED_BIT 0
#define SOFT_WATCHDOG_ENABLED_BIT 1
#define NMI_WATCHDOG_ENABLED (1 << NMI_WATCHDOG_ENABLED_BIT)
#define SOFT_WATCHDOG_ENABLED (1 << SOFT_WATCHDOG_ENABLED_BIT)

extern "C" {
extern unsigned long watchdog_enabled;
extern int watchdog_thresh;
extern unsigned int softlockup_panic;
extern int hardlockup_panic;
extern int sysctl_softlockup_all_cpu_backtrace;
extern int watchdog_user_enabled;
extern int nmi_watchdog_enabled;
extern int soft_watchdog_enabled;

void touch_softlockup_watchdog(void);
void touch_softlockup_watchdog_sync(void);
void touch_all_softlockup_watchdogs(void);
void touch_nmi_watchdog(void);
void hardlockup_detector_disable(void);
void watchdog_nmi_enable_all(void);
void watchdog_nmi_disable_all(void);
void lockup_detector_init(void);
// The timer period in nanoseconds: a fifth of the soft-lockup threshold.
u64 watchdog_sample_period(void);
// Applies watchdog_enabled and watchdog_thresh: starts, restarts or stops the detectors.
int proc_watchdog_update(void);

proc_handler proc_watchdog;
proc_handler proc_nmi_watchdog;
proc_handler proc_soft_watchdog;
proc_handler proc_watchdog_thresh;

// Hung tasks.
extern int sysctl_hung_task_check_count;
extern unsigned long sysctl_hung_task_timeout_secs;
extern int sysctl_hung_task_warnings;
extern unsigned int sysctl_hung_task_panic;
void reset_hung_task_detector(void);
// Sets hung_task_timeout_secs (0 stops the scans) and lets khungtaskd sleep anew.
void hung_task_set_timeout(unsigned long secs);
proc_handler proc_dohung_task_timeout_secs;
}
