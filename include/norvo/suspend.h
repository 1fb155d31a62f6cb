// System sleep: what the rest of the kernel tells the suspend core.
#pragma once

extern "C" {
// Set by a wake-up event while a system suspend runs: the suspend is abandoned.
extern bool pm_abort_suspend;
// Reports a wake-up event (from interrupt context too).
void pm_system_wakeup(void);
// Whether a wake-up event arrived since the suspend began: it should then be abandoned.
bool pm_wakeup_pending(void);
}
