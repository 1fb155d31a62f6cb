// Ending tasks: do_exit tears the calling thread down, hands its children to the reaper and
// releases it; its last switch drops the reference the task held on itself.
//
// A task record lives until both of its references are gone: the one dropped when the task is
// released (release_task) and the one dropped after its final switch (finish_task_switch). Nobody
// waits for a child yet: the signal layer and the wait calls that let a parent collect an exit
// status arrive with processes, so every exited task is released at once.
#include <norvo/sched.h>
#include <norvo/completion.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/panic.h>
#include <norvo/bug.h>
#include <norvo/mm.h>
#include <asm/processor.h>
#include <asm/uaccess.h>

// The completion a vfork parent (or a kthread's stopper) waits on: signalled once, by the exit
// path, with the pointer cleared under the task lock so that nobody finds it afterwards.
static void complete_vfork_done(struct task_struct *tsk)
{
	struct completion *vfork;

	task_lock(tsk);
	vfork = tsk->vfork_done;
	if (likely(vfork)) {
		tsk->vfork_done = NULL;
		complete(vfork);
	}
	task_unlock(tsk);
}

// The vfork parent is released whether there is an address space or not.
static void exit_mm(struct task_struct *tsk)
{
	if (tsk->vfork_done)
		complete_vfork_done(tsk);
	exit_mm_release(tsk);
}

// Caller holds tasklist_lock.
static void forget_original_parent(struct task_struct *father)
{
	struct task_struct *p, *n;

	if (father == child_reaper) {
		write_unlock_irq(&tasklist_lock);
		panic("Attempted to kill init! exitcode=0x%08x\n", father->exit_code);
	}
	list_for_each_entry_safe(p, n, &father->children, sibling) {
		p->real_parent = child_reaper;
		p->parent = child_reaper;
		list_move_tail(&p->sibling, &child_reaper->children);
	}
}

static void exit_notify(struct task_struct *tsk)
{
	write_lock_irq(&tasklist_lock);
	forget_original_parent(tsk);
	tsk->exit_state = EXIT_DEAD;
	write_unlock_irq(&tasklist_lock);
	release_task(tsk);
}

void release_task(struct task_struct *p)
{
	unsigned long flags;

	write_lock_irqsave(&tasklist_lock, flags);
	list_del_init(&p->tasks);
	list_del_init(&p->sibling);
	nr_threads--;
	write_unlock_irqrestore(&tasklist_lock, flags);

	release_thread(p);
	// Lock-free readers of the task list are done after a scheduler grace period, once those
	// exist; until then nothing reads the list without its lock.
	put_task_struct(p);
}

// Waits until no other CPU holds the task's pi_lock: a wake-up in progress must finish first.
static void wait_pi_lock_free(struct task_struct *tsk)
{
	smp_mb();
	while (raw_spin_is_locked(&tsk->pi_lock))
		cpu_relax();
}

void __noreturn do_exit(long code)
{
	struct task_struct *tsk = current;

	if (unlikely(in_interrupt()))
		panic("Aiee, killing interrupt handler!");
	if (unlikely(!tsk->pid))
		panic("Attempted to kill the idle task!");

	set_fs(USER_DS);

	// A fault during exit: the task cannot be torn down twice.
	if (unlikely(tsk->flags & PF_EXITING)) {
		printk(KERN_ALERT "Fixing recursive fault but reboot is needed!\n");
		tsk->flags |= PF_EXITPIDONE;
		set_current_state(TASK_UNINTERRUPTIBLE);
		schedule();
	}
	tsk->flags |= PF_EXITING;
	wait_pi_lock_free(tsk);

	int pc = preempt_count() & ~PREEMPT_ACTIVE;
	if (unlikely(pc))
		printk(KERN_INFO "note: %s[%d] exited with preempt_count %d\n", tsk->comm, tsk->pid, pc);

	tsk->exit_code = (int)code;
	exit_mm(tsk);
	exit_thread();
	exit_notify(tsk);

	tsk->flags |= PF_EXITPIDONE;
	wait_pi_lock_free(tsk);
	tsk->state = TASK_DEAD;
	tsk->flags |= PF_NOFREEZE;
	schedule();
	BUG();
	for (;;)
		cpu_relax();
}

void __noreturn complete_and_exit(struct completion *comp, long code)
{
	if (comp)
		complete(comp);
	do_exit(code);
}
