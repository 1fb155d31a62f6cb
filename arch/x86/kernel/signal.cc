// Signal frames and delivery on return to user mode.
#include <norvo/kernel.h>
#include <norvo/bug.h>
#include <norvo/sched.h>
#include <norvo/task_work.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>

// Reaching this for anything but task work means a work flag was set that no code can set yet.
extern "C" {
// STAND-IN: the signal code delivers pending signals and runs the other return-to-user work; until it exists only the task work (the deferred file releases of a user process) is run
void do_notify_resume(struct pt_regs *, void *, u32 thread_info_flags)
{
	if (thread_info_flags & (1U << THREAD_NOTIFY_RESUME)) {
		clear_tsk_thread_flag(current, THREAD_NOTIFY_RESUME);
		task_work_run();
		return;
	}
	BUG();
}
}
