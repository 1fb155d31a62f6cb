// Read-copy-update grace periods and callbacks.
#include <norvo/rcupdate.h>
#include <norvo/cpumask.h>
#include <norvo/bug.h>

// STAND-IN: the RCU core drives an expedited grace period of the scheduler flavour; until it exists, one online CPU suffices: the caller's own scheduling point is the grace period, and more CPUs are not brought up yet
void synchronize_sched_expedited(void)
{
	WARN_ON_ONCE(num_online_cpus() > 1);
}
