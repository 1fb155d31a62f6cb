// Memory integrals of a task: resident and virtual pages times the microseconds of CPU time
// during which they were held, brought up to date as the task's CPU time grows. Only tasks with
// an address space have them; updates run on the task itself with interrupts off.
#include <norvo/tsacct.h>
#include <norvo/sched.h>
#include <norvo/mm.h>
#include <norvo/irqflags.h>
#include <norvo/jiffies.h>

// Brings the integrals up to `time` (CPU time in ticks).
static void __acct_update_integrals(struct task_struct *tsk, cputime_t utime, cputime_t stime)
{
	cputime_t time = utime + stime, dtime;
	u64 delta;

	if (!tsk->mm)
		return;
	dtime = time - tsk->acct_timexpd;
	// Most updates come before another tick has passed: nothing to convert or add.
	if (dtime == 0)
		return;
	// Whole ticks as microseconds: seconds and the rest, so that nothing overflows 32 bits.
	delta = (u64)(dtime / HZ) * USEC_PER_SEC + (u64)(dtime % HZ) * (USEC_PER_SEC / HZ);
	if (delta == 0)
		return;
	tsk->acct_timexpd = time;
	tsk->acct_rss_mem1 += delta * get_mm_rss(tsk->mm);
	tsk->acct_vm_mem1 += delta * tsk->mm->total_vm;
}

void acct_update_integrals(struct task_struct *tsk)
{
	unsigned long flags;

	local_irq_save(flags);
	__acct_update_integrals(tsk, tsk->utime, tsk->stime);
	local_irq_restore(flags);
}

void acct_account_cputime(struct task_struct *tsk)
{
	__acct_update_integrals(tsk, tsk->utime, tsk->stime);
}

void acct_clear_integrals(struct task_struct *tsk)
{
	tsk->acct_timexpd = 0;
	tsk->acct_rss_mem1 = 0;
	tsk->acct_vm_mem1 = 0;
}
