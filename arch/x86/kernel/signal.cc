// Signal frames and delivery on return to user mode.
#include <norvo/kernel.h>
#include <norvo/bug.h>
#include <asm/ptrace.h>

// Reaching this before its owner exists means a work flag was set that no code can set yet.
extern "C" {
// STAND-IN: the signal code delivers pending signals and runs the other return-to-user work
void do_notify_resume(struct pt_regs *, void *, u32)
{
	BUG();
}
}
