// Tick-based CPU-time accounting: each tick's worth of time is charged to the interrupted task
// (user or system) and to its CPU's usage counters, steal time reported by a hypervisor first;
// and the user-visible times, which rescale the tick samples against the exact run time.
//
// The per-CPU counters are written only by their own CPU from the tick, interrupts off. A task's
// tick counts are written only by the CPU it runs on; prev_cputime may be advanced by several
// readers at once, by compare-and-exchange, so that it never decreases.
#include "sched.h"
#include "cpuacct.h"
#include <norvo/kernel_stat.h>
#include <norvo/posix-timers.h>
#include <norvo/hardirq.h>
#include <norvo/jiffies.h>
#include <norvo/math64.h>
#include <asm/paravirt.h>

DEFINE_PER_CPU(struct kernel_cpustat, kernel_cpustat);

// STAND-IN: the paravirtual layer owns its time operations and the steal-clock switch; until it exists no steal clock is installed and the switch stays off
struct pv_time_ops pv_time_ops;
struct static_key paravirt_steal_enabled = STATIC_KEY_INIT_FALSE;

// Process accounting (acct_account_cputime) is charged beside the counters below once its owner
// exists.

// A tick of user, nice, system or interrupt time: to this CPU's counter and the task's accounting
// groups.
static inline void task_group_account_field(struct task_struct *p, int index, u64 tmp)
{
	kcpustat_this_cpu->cpustat[index] += tmp;
	cpuacct_account_field(p, index, tmp);
}

void account_user_time(struct task_struct *p, cputime_t cputime, cputime_t cputime_scaled)
{
	int index;

	p->utime += cputime;
	p->utimescaled += cputime_scaled;
	account_group_user_time(p, cputime);
	index = task_nice(p) > 0 ? CPUTIME_NICE : CPUTIME_USER;
	task_group_account_field(p, index, cputime);
}

// A virtual CPU's run counts as the guest's user time, and as guest time of this CPU.
static void account_guest_time(struct task_struct *p, cputime_t cputime, cputime_t cputime_scaled)
{
	u64 *cpustat = kcpustat_this_cpu->cpustat;

	p->utime += cputime;
	p->utimescaled += cputime_scaled;
	account_group_user_time(p, cputime);
	p->gtime += cputime;
	if (task_nice(p) > 0) {
		cpustat[CPUTIME_NICE] += cputime;
		cpustat[CPUTIME_GUEST_NICE] += cputime;
	} else {
		cpustat[CPUTIME_USER] += cputime;
		cpustat[CPUTIME_GUEST] += cputime;
	}
}

static void __account_system_time(struct task_struct *p, cputime_t cputime, cputime_t cputime_scaled,
				  int index)
{
	p->stime += cputime;
	p->stimescaled += cputime_scaled;
	account_group_system_time(p, cputime);
	task_group_account_field(p, index, cputime);
}

void account_system_time(struct task_struct *p, int hardirq_offset, cputime_t cputime,
			 cputime_t cputime_scaled)
{
	int index;

	if ((p->flags & PF_VCPU) && (irq_count() - hardirq_offset == 0)) {
		account_guest_time(p, cputime, cputime_scaled);
		return;
	}
	if (hardirq_count() - hardirq_offset)
		index = CPUTIME_IRQ;
	else if (in_serving_softirq())
		index = CPUTIME_SOFTIRQ;
	else
		index = CPUTIME_SYSTEM;
	__account_system_time(p, cputime, cputime_scaled, index);
}

void account_steal_time(cputime_t cputime)
{
	kcpustat_this_cpu->cpustat[CPUTIME_STEAL] += cputime;
}

void account_idle_time(cputime_t cputime)
{
	u64 *cpustat = kcpustat_this_cpu->cpustat;

	if (atomic_read(&this_rq()->nr_iowait) > 0)
		cpustat[CPUTIME_IOWAIT] += cputime;
	else
		cpustat[CPUTIME_IDLE] += cputime;
}

// Charges the whole ticks of steal time the hypervisor reported since the last tick; the
// remainder below a tick is carried in prev_steal_time. True when the tick was stolen.
static bool steal_account_process_tick(void)
{
	struct rq *rq;
	u64 steal, st_ns;
	unsigned long st;

	if (!static_key_false(&paravirt_steal_enabled))
		return false;
	rq = this_rq();
	steal = paravirt_steal_clock((int)smp_processor_id());
	steal -= rq->prev_steal_time;
	st = nsecs_to_jiffies(steal);
	// In 64 bits: a long absence (over 17 minutes of steal) would wrap a 32-bit product.
	st_ns = (u64)st * jiffies_to_usecs(1) * NSEC_PER_USEC;
	rq->prev_steal_time += st_ns;
	account_steal_time(jiffies_to_cputime(st));
	return st != 0;
}

void account_process_tick(struct task_struct *p, int user_tick)
{
	struct rq *rq = this_rq();

	if (steal_account_process_tick())
		return;
	if (user_tick)
		account_user_time(p, cputime_one_jiffy, cputime_one_jiffy);
	else if (p != rq->idle || irq_count() != HARDIRQ_OFFSET)
		account_system_time(p, HARDIRQ_OFFSET, cputime_one_jiffy, cputime_one_jiffy);
	else
		account_idle_time(cputime_one_jiffy);
}

void account_idle_ticks(unsigned long ticks)
{
	account_idle_time(jiffies_to_cputime(ticks));
}

void account_steal_ticks(unsigned long ticks)
{
	account_steal_time(jiffies_to_cputime(ticks));
}

// ---- Exact run time and user-visible times ----

unsigned long long task_sched_runtime(struct task_struct *p)
{
	unsigned long flags;
	struct rq *rq;
	u64 ns;

	rq = task_rq_lock(p, &flags);
	// The running slice is not folded into sum_exec_runtime until the next update.
	if (task_current(rq, p) && task_on_rq_queued(p)) {
		update_rq_clock(rq);
		p->sched_class->update_curr(rq);
	}
	ns = p->se.sum_exec_runtime;
	task_rq_unlock(rq, p, &flags);
	return ns;
}

// Raises *counter to new, never lowers it, against concurrent raisers.
static void cputime_advance(cputime_t *counter, cputime_t new_value)
{
	cputime_t old;

	while (new_value > (old = READ_ONCE(*counter)))
		if (__sync_bool_compare_and_swap(counter, old, new_value))
			break;
}

void cputime_adjust(struct task_cputime *curr, struct cputime *prev, cputime_t *ut, cputime_t *st)
{
	cputime_t rtime, stime, utime;

	rtime = nsecs_to_cputime(curr->sum_exec_runtime);
	// The tick samples may run ahead of the exact time; what was reported stays.
	if (prev->stime + prev->utime >= rtime)
		goto out;

	stime = curr->stime;
	utime = curr->utime;
	if (utime == 0) {
		stime = rtime;
	} else if (stime == 0) {
		utime = rtime;
	} else {
		// stime * rtime / total: the product fits 64 bits; the total may not fit 32.
		u64 total = (u64)stime + utime;

		stime = (cputime_t)div64_u64((u64)stime * rtime, total);
		utime = rtime - stime;
	}
	cputime_advance(&prev->stime, stime);
	cputime_advance(&prev->utime, utime);
out:
	*ut = prev->utime;
	*st = prev->stime;
}

void task_cputime_adjusted(struct task_struct *p, cputime_t *ut, cputime_t *st)
{
	struct task_cputime cputime = {
		.utime = p->utime,
		.stime = p->stime,
		.sum_exec_runtime = p->se.sum_exec_runtime,
	};

	cputime_adjust(&cputime, &p->prev_cputime, ut, st);
}
