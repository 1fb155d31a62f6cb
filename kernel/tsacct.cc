// Memory integrals of a task: resident and virtual pages times the microseconds of CPU time
// during which they were held, brought up to date as the task's CPU time grows. Only tasks with
// an address space have them; updates run on the task itself with interrupts off. And the basic
// and extended accounting parts of a task-statistics record.
#include <norvo/tsacct.h>
#include <norvo/taskstats.h>
#include <norvo/acct.h>
#include <norvo/cred.h>
#include <norvo/pid.h>
#include <norvo/rcupdate.h>
#include <norvo/string.h>
#include <norvo/timekeeping.h>
#include <norvo/sched/clock.h>
#include <norvo/kernel_stat.h>
#include <norvo/uidgid.h>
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

notrace void acct_clear_integrals(struct task_struct *tsk)
{
	tsk->acct_timexpd = 0;
	tsk->acct_rss_mem1 = 0;
	tsk->acct_vm_mem1 = 0;
}

static u64 cputime_to_usecs(cputime_t c)
{
	return cputime_to_nsecs(c) / NSEC_PER_USEC;
}

void bacct_add_tsk(struct user_namespace *user_ns, struct pid_namespace *pid_ns,
		   struct taskstats *stats, struct task_struct *tsk)
{
	const struct cred *tcred;
	u64 delta = (local_clock() - tsk->start_time) / NSEC_PER_USEC;

	stats->ac_etime = delta;
	stats->ac_btime = (u32)(ktime_get_real_seconds() - (time64_t)(delta / USEC_PER_SEC));
	if (thread_group_leader(tsk)) {
		stats->ac_exitcode = (u32)tsk->exit_code;
		if (tsk->flags & PF_FORKNOEXEC)
			stats->ac_flag |= AFORK;
	}
	if (tsk->flags & PF_SUPERPRIV)
		stats->ac_flag |= ASU;
	if (tsk->flags & PF_DUMPCORE)
		stats->ac_flag |= ACORE;
	if (tsk->flags & PF_SIGNALED)
		stats->ac_flag |= AXSIG;
	stats->ac_nice = (u8)(tsk->static_prio - 120);
	stats->ac_sched = (u8)tsk->policy;
	stats->ac_pid = (u32)__task_pid_nr_ns(tsk, PIDTYPE_PID, pid_ns);
	rcu_read_lock();
	tcred = __task_cred(tsk);
	stats->ac_uid = from_kuid_munged(user_ns, tcred->uid);
	stats->ac_gid = from_kgid_munged(user_ns, tcred->gid);
	stats->ac_ppid = pid_alive(tsk)
		? (u32)task_tgid_nr_ns(rcu_dereference(tsk->real_parent), pid_ns) : 0;
	rcu_read_unlock();
	stats->ac_utime = cputime_to_usecs(tsk->utime);
	stats->ac_stime = cputime_to_usecs(tsk->stime);
	stats->ac_utimescaled = cputime_to_usecs(tsk->utimescaled);
	stats->ac_stimescaled = cputime_to_usecs(tsk->stimescaled);
	stats->ac_minflt = tsk->min_flt;
	stats->ac_majflt = tsk->maj_flt;
	strncpy(stats->ac_comm, tsk->comm, sizeof(stats->ac_comm));
}

void xacct_add_tsk(struct taskstats *stats, struct task_struct *tsk)
{
	struct mm_struct *mm;

	// Page-microseconds to megabyte-microseconds.
	stats->coremem = tsk->acct_rss_mem1 * PAGE_SIZE / (1024 * 1024);
	stats->virtmem = tsk->acct_vm_mem1 * PAGE_SIZE / (1024 * 1024);
	mm = get_task_mm(tsk);
	if (mm) {
		stats->hiwater_rss = (u64)get_mm_hiwater_rss(mm) * PAGE_SIZE / 1024;
		stats->hiwater_vm = (u64)max(mm->hiwater_vm, mm->total_vm) * PAGE_SIZE / 1024;
		mmput(mm);
	}
	stats->read_char = tsk->ioac.rchar & ~(u64)1023;
	stats->write_char = tsk->ioac.wchar & ~(u64)1023;
	stats->read_syscalls = tsk->ioac.syscr & ~(u64)1023;
	stats->write_syscalls = tsk->ioac.syscw & ~(u64)1023;
	stats->read_bytes = tsk->ioac.read_bytes & ~(u64)1023;
	stats->write_bytes = tsk->ioac.write_bytes & ~(u64)1023;
	stats->cancelled_write_bytes = tsk->ioac.cancelled_write_bytes & ~(u64)1023;
}
