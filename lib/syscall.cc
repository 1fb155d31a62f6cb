// Reading the system call another task is blocked in, from the register frame its entry saved at
// the top of its kernel stack.
#include <norvo/sched.h>
#include <norvo/errno.h>
#include <asm/ptrace.h>
#include <asm/processor.h>
#include <asm/thread_info.h>

static struct pt_regs *saved_user_regs(struct task_struct *task)
{
	// Kernel threads never entered from user mode: their top frame holds nothing of a caller.
	if (task->flags & PF_KTHREAD)
		return nullptr;
	return (struct pt_regs *)((unsigned long)task_stack_page(task) + THREAD_SIZE -
				  TOP_OF_KERNEL_STACK_PADDING) - 1;
}

static int collect_syscall(struct task_struct *target, long *callno, unsigned long args[6],
			   unsigned int maxargs, unsigned long *sp, unsigned long *pc)
{
	struct pt_regs *regs = saved_user_regs(target);

	if (!regs)
		return -EAGAIN;
	*sp = regs->sp;
	*pc = regs->ip;
	*callno = (long)regs->orig_ax;
	if (*callno >= 0 && maxargs > 0) {
		const unsigned long in_order[6] = { regs->bx, regs->cx, regs->dx,
						    regs->si, regs->di, regs->bp };

		for (unsigned int i = 0; i < maxargs; i++)
			args[i] = in_order[i];
	}
	return 0;
}

int task_current_syscall(struct task_struct *target, long *callno, unsigned long args[6],
			 unsigned int maxargs, unsigned long *sp, unsigned long *pc)
{
	long state;
	unsigned long ncsw;

	if (maxargs > 6)
		return -EINVAL;
	if (target == current)
		return collect_syscall(target, callno, args, maxargs, sp, pc);
	state = target->state;
	if (!state)
		return -EAGAIN;
	ncsw = wait_task_inactive(target, state);
	// The frame is only stable if the task stayed off the CPU while it was read.
	if (!ncsw || collect_syscall(target, callno, args, maxargs, sp, pc) ||
	    wait_task_inactive(target, state) != ncsw)
		return -EAGAIN;
	return 0;
}
