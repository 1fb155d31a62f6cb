// Wake-up events: sources that may end a system sleep, and the abort of a suspend in progress.
#include <norvo/suspend.h>

bool pm_abort_suspend;

// STAND-IN: the wake-up code also wakes a suspend-to-idle sleeper; until system sleep exists only the abort flag is set
void pm_system_wakeup(void)
{
	pm_abort_suspend = true;
}
