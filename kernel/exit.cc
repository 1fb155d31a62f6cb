// Process exit: releasing a task's resources, notifying its parent, and the exit system calls.
#include <norvo/kernel.h>
#include <norvo/panic.h>

// The only thread is the boot CPU's idle task, which cannot exit.
// STAND-IN: the process code releases the current task's resources and never returns
extern "C" __noreturn void do_exit(long)
{
	panic("Attempted to kill the idle task!");
}
