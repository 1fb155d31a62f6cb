// The scheduler entry: run queues, picking the next task and switching to it.
#include <norvo/kernel.h>
#include <norvo/bug.h>

// Reaching these before the scheduler exists means a work flag was set that no code can set yet.
extern "C" {
// STAND-IN: the scheduler picks the next task of this CPU's run queue and switches to it
void schedule(void)
{
	BUG();
}

// STAND-IN: the scheduler finishes the switch to a newly forked task
void schedule_tail(void *)
{
	BUG();
}
}
