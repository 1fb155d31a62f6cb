// RCU idle tracking, the tickless-idle hooks and stall warnings.
//
// Each CPU's dynticks counter is even while the CPU is in an extended quiescent state (idle, no
// interrupt or NMI handler running) and odd while RCU watches it; other CPUs only read it, and
// every change is an atomic increment between full barriers, so a reader that sees the new value
// sees everything before it. The nesting fields belong to their CPU and change with interrupts
// disabled; NMIs touch only dynticks_nmi_nesting and dynticks.
#include <norvo/trace.h>
#include "tree.h"
#include <norvo/kernel.h>
#include <norvo/bug.h>
#include <norvo/printk.h>
#include <norvo/panic.h>
#include <norvo/sched.h>
#include <norvo/interrupt.h>
#include <norvo/hardirq.h>
#include <norvo/smp.h>
#include <norvo/jiffies.h>
#include <norvo/init.h>
#include <norvo/notifier.h>
#include <norvo/moduleparam.h>
#include <norvo/irqflags.h>
#include <norvo/log2.h>
#include <norvo/kstrtox.h>
#include <norvo/tick.h>
#include <norvo/uaccess.h>
#include "../sched/sched.h"
#include "../time/tick-sched.h"
#include "../time/timer-internal.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "rcutree."

DEFINE_PER_CPU(struct rcu_dynticks, rcu_dynticks) = {
	.dynticks_nesting = DYNTICK_TASK_EXIT_IDLE,
	.dynticks = ATOMIC_INIT(1),
};

// ---- Parameters ----

// The non-lazy delay rounds wake-ups to a multiple of itself, which the mask arithmetic of
// rcu_needs_cpu only does for powers of two: anything else is refused.
int rcu_idle_gp_delay = 4;
static int param_set_rcu_idle_gp_delay(const char *val, const struct kernel_param *kp)
{
	int n;
	int ret = kstrtoint(val, 0, &n);

	if (ret)
		return ret;
	if (n < 1 || !is_power_of_2((unsigned long)n))
		return -EINVAL;
	*(int *)kp->arg = n;
	return 0;
}
static const struct kernel_param_ops rcu_idle_gp_delay_ops = {
	.set = param_set_rcu_idle_gp_delay,
	.get = param_get_int,
};
module_param_cb(rcu_idle_gp_delay, &rcu_idle_gp_delay_ops, &rcu_idle_gp_delay, 0644);

int rcu_idle_lazy_gp_delay = 6 * HZ;
module_param(rcu_idle_lazy_gp_delay, int, 0644);

// Rounds an absolute time in jiffies up to a whole second, where wake-ups batch best.
static unsigned long rcu_round_jiffies(unsigned long j)
{
	unsigned long rem = j % HZ;

	return rem ? j - rem + HZ : j;
}

// ---- Extended quiescent states ----

bool __rcu_is_watching(void)
{
	return atomic_read(this_cpu_ptr(&rcu_dynticks.dynticks)) & 0x1;
}

bool rcu_is_watching(void)
{
	bool ret;

	preempt_disable();
	ret = __rcu_is_watching();
	preempt_enable();
	return ret;
}

static void rcu_idle_task_check(void)
{
	if (!is_idle_task(current)) {
		struct task_struct *idle = idle_task(smp_processor_id());

		// What this CPU traced shows how a task other than the idle one got here.
		ftrace_dump(DUMP_ORIG);
		WARN_ONCE(1, "Current pid: %d comm: %s / Idle pid: %d comm: %s", current->pid,
			  current->comm, idle->pid, idle->comm);
	}
}

void rcu_eqs_enter_common(long long, bool user)
{
	struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);

	if (!user)
		rcu_idle_task_check();
	rcu_prepare_for_idle();
	smp_mb__before_atomic(); // Everything before counts as before the quiescent state.
	atomic_inc(&rdtp->dynticks);
	smp_mb__after_atomic();
	WARN_ON_ONCE(atomic_read(&rdtp->dynticks) & 0x1);
}

void rcu_eqs_exit_common(long long, int user)
{
	struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);

	smp_mb__before_atomic(); // Everything after counts as after the quiescent state.
	atomic_inc(&rdtp->dynticks);
	smp_mb__after_atomic();
	WARN_ON_ONCE(!(atomic_read(&rdtp->dynticks) & 0x1));
	rcu_cleanup_after_idle();
	if (!user)
		rcu_idle_task_check();
}

void rcu_idle_enter(void)
{
	unsigned long flags;

	local_irq_save(flags);
	struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
	long long oldval = rdtp->dynticks_nesting;

	WARN_ON_ONCE((oldval & DYNTICK_TASK_NEST_MASK) == 0);
	if ((oldval & DYNTICK_TASK_NEST_MASK) == DYNTICK_TASK_INC) {
		rdtp->dynticks_nesting = 0;
		rcu_eqs_enter_common(oldval, false);
	} else {
		rdtp->dynticks_nesting -= DYNTICK_TASK_INC;
	}
	local_irq_restore(flags);
}

void rcu_idle_exit(void)
{
	unsigned long flags;

	local_irq_save(flags);
	struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
	long long oldval = rdtp->dynticks_nesting;

	WARN_ON_ONCE(oldval < 0);
	if (oldval & DYNTICK_TASK_NEST_MASK) {
		rdtp->dynticks_nesting += DYNTICK_TASK_INC;
	} else {
		rdtp->dynticks_nesting = DYNTICK_TASK_EXIT_IDLE;
		rcu_eqs_exit_common(oldval, false);
	}
	local_irq_restore(flags);
}

void rcu_irq_exit(void)
{
	unsigned long flags;

	local_irq_save(flags);
	struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
	long long oldval = rdtp->dynticks_nesting;

	rdtp->dynticks_nesting--;
	WARN_ON_ONCE(rdtp->dynticks_nesting < 0);
	if (rdtp->dynticks_nesting == 0)
		rcu_eqs_enter_common(oldval, true);
	local_irq_restore(flags);
}

void rcu_irq_enter(void)
{
	unsigned long flags;

	local_irq_save(flags);
	struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
	long long oldval = rdtp->dynticks_nesting;

	rdtp->dynticks_nesting++;
	WARN_ON_ONCE(rdtp->dynticks_nesting == 0);
	if (oldval == 0)
		rcu_eqs_exit_common(oldval, true);
	local_irq_restore(flags);
}

void rcu_nmi_enter(void)
{
	struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
	int incby = 2;

	WARN_ON_ONCE(rdtp->dynticks_nmi_nesting < 0);
	if (!(atomic_read(&rdtp->dynticks) & 0x1)) {
		smp_mb__before_atomic();
		atomic_inc(&rdtp->dynticks);
		smp_mb__after_atomic();
		WARN_ON_ONCE(!(atomic_read(&rdtp->dynticks) & 0x1));
		incby = 1;
	}
	rdtp->dynticks_nmi_nesting += incby;
	barrier();
}

void rcu_nmi_exit(void)
{
	struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);

	WARN_ON_ONCE(rdtp->dynticks_nmi_nesting <= 0);
	WARN_ON_ONCE(!(atomic_read(&rdtp->dynticks) & 0x1));
	if (rdtp->dynticks_nmi_nesting != 1) {
		rdtp->dynticks_nmi_nesting -= 2;
		return;
	}
	rdtp->dynticks_nmi_nesting = 0;
	smp_mb__before_atomic();
	atomic_inc(&rdtp->dynticks);
	smp_mb__after_atomic();
	WARN_ON_ONCE(atomic_read(&rdtp->dynticks) & 0x1);
}

// ---- Callbacks around idle ----

bool rcu_try_advance_all_cbs(void)
{
	bool cbs_ready = false;
	struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
	struct rcu_state *rsp;

	if (jiffies == rdtp->last_advance_all)
		return false;
	rdtp->last_advance_all = jiffies;
	for_each_rcu_flavor(rsp) {
		struct rcu_data *rdp = this_cpu_ptr(rsp->rda);
		struct rcu_node *rnp = rdp->mynode;

		if ((rdp->completed != rnp->completed || unlikely(READ_ONCE(rdp->gpwrap))) &&
		    rcu_has_pending_cbs(rdp))
			note_gp_changes(rsp, rdp);
		if (rdp->nxttail[RCU_DONE_TAIL] && &rdp->nxtlist != rdp->nxttail[RCU_DONE_TAIL])
			cbs_ready = true;
	}
	return cbs_ready;
}

int rcu_needs_cpu(unsigned long *dj)
{
	struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);

	rdtp->nonlazy_posted_snap = rdtp->nonlazy_posted;
	if (!rcu_cpu_has_callbacks(&rdtp->all_lazy)) {
		*dj = ULONG_MAX;
		return 0;
	}
	if (rcu_try_advance_all_cbs()) {
		invoke_rcu_core();
		return 1;
	}
	rdtp->last_accelerate = jiffies;
	if (!rdtp->all_lazy) {
		unsigned long delay = rcu_idle_gp_delay;
		*dj = ((jiffies + delay - 1) | (delay - 1)) + 1 - jiffies;
	} else {
		*dj = rcu_round_jiffies(jiffies + rcu_idle_lazy_gp_delay) - jiffies;
	}
	return 0;
}

void rcu_prepare_for_idle(void)
{
	struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
	struct rcu_state *rsp;
	int tne = READ_ONCE(tick_nohz_active);

	if (tne != rdtp->tick_nohz_enabled_snap) {
		if (rcu_cpu_has_callbacks(NULL))
			invoke_rcu_core();
		rdtp->tick_nohz_enabled_snap = tne;
		return;
	}
	if (!tne)
		return;
	if (rdtp->all_lazy && rdtp->nonlazy_posted != rdtp->nonlazy_posted_snap) {
		rdtp->all_lazy = false;
		rdtp->nonlazy_posted_snap = rdtp->nonlazy_posted;
		invoke_rcu_core();
		return;
	}
	if (rdtp->last_accelerate == jiffies)
		return;
	rdtp->last_accelerate = jiffies;
	for_each_rcu_flavor(rsp) {
		struct rcu_data *rdp = this_cpu_ptr(rsp->rda);

		if (!rcu_has_pending_cbs(rdp))
			continue;
		struct rcu_node *rnp = rdp->mynode;
		raw_spin_lock(&rnp->lock);
		bool needwake = rcu_accelerate_cbs(rsp, rnp, rdp);
		raw_spin_unlock(&rnp->lock);
		if (needwake)
			rcu_gp_kthread_wake(rsp);
	}
}

void rcu_cleanup_after_idle(void)
{
	if (rcu_try_advance_all_cbs())
		invoke_rcu_core();
}

// ---- Implicit quiescent states, found by the forcing scan ----

int dyntick_save_progress_counter(struct rcu_data *rdp, bool *, unsigned long *)
{
	rdp->dynticks_snap = atomic_add_return(0, &rdp->dynticks->dynticks);
	if ((rdp->dynticks_snap & 0x1) == 0)
		return 1;
	if (ULONG_CMP_LT(READ_ONCE(rdp->gpnum) + ULONG_MAX / 4, rdp->mynode->gpnum))
		WRITE_ONCE(rdp->gpwrap, true);
	return 0;
}

int rcu_implicit_dynticks_qs(struct rcu_data *rdp, bool *, unsigned long *)
{
	unsigned int curr = (unsigned int)atomic_add_return(0, &rdp->dynticks->dynticks);
	unsigned int snap = (unsigned int)rdp->dynticks_snap;
	struct rcu_state *rsp = rdp->rsp;

	if ((curr & 0x1) == 0 || (int)(curr - (snap + 2)) >= 0) {
		rdp->dynticks_fqs++;
		return 1;
	}
	if (ULONG_CMP_GE(rsp->gp_start + 2, jiffies))
		return 0;
	if (!cpu_online(rdp->cpu)) {
		rdp->offline_fqs++;
		return 1;
	}
	// A CPU that stays in the kernel is asked to reschedule, and to report from there.
	int *rcrmp = &per_cpu(rcu_sched_qs_mask, rdp->cpu);
	if (ULONG_CMP_GE(jiffies, rdp->rsp->gp_start + jiffies_till_sched_qs) ||
	    ULONG_CMP_GE(jiffies, rsp->jiffies_resched)) {
		if (!(READ_ONCE(*rcrmp) & rsp->flavor_mask)) {
			WRITE_ONCE(rdp->cond_resched_completed, READ_ONCE(rdp->mynode->completed));
			smp_mb(); // The completed snapshot is seen before the flavour bit.
			WRITE_ONCE(*rcrmp, READ_ONCE(*rcrmp) + rsp->flavor_mask);
			resched_cpu(rdp->cpu);
			rsp->jiffies_resched += 5;
		} else if (ULONG_CMP_GE(jiffies, rsp->jiffies_resched)) {
			resched_cpu(rdp->cpu);
			rsp->jiffies_resched += 5;
		}
	}
	return 0;
}

// ---- Stall warnings ----

void record_gp_stall_check_time(struct rcu_state *rsp)
{
	unsigned long j = jiffies;
	unsigned long j1;

	rsp->gp_start = j;
	smp_wmb(); // gp_start is written before jiffies_stall (check_cpu_stall reads the reverse).
	j1 = rcu_jiffies_till_stall_check();
	WRITE_ONCE(rsp->jiffies_stall, j + j1);
	rsp->jiffies_resched = j + j1 / 2;
	rsp->n_force_qs_gpstart = READ_ONCE(rsp->n_force_qs);
}

void rcu_cpu_stall_reset(void)
{
	struct rcu_state *rsp;

	for_each_rcu_flavor(rsp)
		WRITE_ONCE(rsp->jiffies_stall, jiffies + ULONG_MAX / 2);
}

// ---- What the report shows of threads and CPUs ----
//
// A stall is a lost timer, a lost wake-up or a thread that never gets its CPU, and each leaves a
// different picture: the sleeping thread's deadline long past with its CPU's wheel empty or its
// tick stopped beyond it; the thread on a wake list that its CPU never drained (need-resched
// clear, so the idle loop never looked); the thread runnable on a queue whose current task keeps
// the CPU. Everything here is read without the owners' locks on a machine that may be stuck:
// whatever may have been freed or reused meanwhile (a run queue's current task, a wake list's
// nodes) is read through the fault-safe copy, and a list walk is bounded, so that the report can
// show garbage but never hang or fault. The run queues, idle tasks, tick and timer bases and the
// grace-period threads live as long as the machine and are read directly.

template <typename T> static bool rcu_stall_peek(T *dst, const T *src)
{
	return __probe_kernel_read(dst, src, sizeof(*dst)) == 0;
}

// "pid/comm" of a task that may be gone, "none" for NULL, "?" with the address when unreadable.
static void rcu_stall_task_name(const struct task_struct *p, char *buf, size_t size)
{
	pid_t pid;
	char comm[TASK_COMM_LEN];

	if (!p) {
		snprintf(buf, size, "none");
		return;
	}
	if (!rcu_stall_peek(&pid, &p->pid) || __probe_kernel_read(comm, p->comm, sizeof(comm))) {
		snprintf(buf, size, "?%p", p);
		return;
	}
	comm[sizeof(comm) - 1] = '\0';
	snprintf(buf, size, "%d/%s", pid, comm);
}

// The thread flags of a task that may be gone: false when they cannot be read.
static bool rcu_stall_task_flags(const struct task_struct *p, unsigned long *flags)
{
	void *stack;
	u32 f;

	if (!p || !rcu_stall_peek(&stack, &p->stack) ||
	    !rcu_stall_peek(&f, &((const struct thread_info *)stack)->flags))
		return false;
	*flags = f;
	return true;
}

void rcu_stall_scan_wake_list(struct llist_head *head, const struct task_struct *want,
			      struct rcu_stall_wake_scan *s)
{
	struct llist_node *node = READ_ONCE(head->first);

	*s = {};
	if (node)
		s->first = llist_entry(node, struct task_struct, wake_entry);
	while (node) {
		if (s->len == RCU_STALL_WAKE_SCAN_MAX) {
			s->more = true;
			return;
		}
		s->len++;
		if (want && node == &want->wake_entry && !s->pos)
			s->pos = s->len;
		if (!rcu_stall_peek(&node, (struct llist_node *const *)&node->next)) {
			s->broken = true;
			return;
		}
	}
}

// Which CPU's wake list holds t and where, the lowest such CPU; -1 when none does.
static int rcu_stall_find_on_wake_lists(const struct task_struct *t, int *pos)
{
	struct rcu_stall_wake_scan s;
	int cpu;

	for_each_possible_cpu(cpu) {
		rcu_stall_scan_wake_list(&cpu_rq(cpu)->wake_list, t, &s);
		if (s.pos) {
			*pos = s.pos;
			return cpu;
		}
	}
	return -1;
}

// Only for a task that stays allocated while this runs (the caller's own, a kernel thread that
// never exits).
void rcu_stall_show_task(const char *who, struct task_struct *t)
{
	char where[48];
	int pos = 0;
	int cpu = (int)task_cpu(t);
	int list_cpu = rcu_stall_find_on_wake_lists(t, &pos);
	unsigned long flags = READ_ONCE(task_thread_info(t)->flags);
	bool curr = cpu < nr_cpu_ids && READ_ONCE(cpu_rq(cpu)->curr) == t;

	if (list_cpu >= 0)
		snprintf(where, sizeof(where), "on CPU %d's wake list at %d", list_cpu, pos);
	else
		snprintf(where, sizeof(where), "on no wake list");
	pr_err("%s: state %#lx, last on CPU %d (%s), on_rq %d, on_cpu %d, need_resched %d, %s\n",
	       who, (unsigned long)READ_ONCE(t->state), cpu, curr ? "its current task" : "not current",
	       READ_ONCE(t->on_rq), READ_ONCE(t->on_cpu), !!(flags & _THREAD_NEED_RESCHED), where);
}

void rcu_stall_show_cpu(const char *who, int cpu)
{
	char curr_name[TASK_COMM_LEN + 16], first_name[TASK_COMM_LEN + 16], list[24];
	struct rcu_stall_wake_scan s;
	unsigned long curr_flags = 0;

	if (cpu < 0 || cpu >= nr_cpu_ids)
		return;
	struct rq *rq = cpu_rq(cpu);
	struct task_struct *curr = READ_ONCE(rq->curr);
	struct task_struct *idle = READ_ONCE(rq->idle);
	unsigned long idle_flags = idle ? READ_ONCE(task_thread_info(idle)->flags) : 0;
	bool flags_known = rcu_stall_task_flags(curr, &curr_flags);

	rcu_stall_task_name(curr, curr_name, sizeof(curr_name));
	rcu_stall_scan_wake_list(&rq->wake_list, NULL, &s);
	rcu_stall_task_name(s.first, first_name, sizeof(first_name));
	if (!s.len)
		snprintf(list, sizeof(list), "empty");
	else
		snprintf(list, sizeof(list), "%d%s%s", s.len, s.more ? "+" : "",
			 s.broken ? " (cut)" : "");
	pr_err("%s: CPU %d: curr %s%s, need_resched %s, nr_running %u; idle task need_resched %d "
	       "polling %d; wake list %s, first %s\n",
	       who, cpu, curr_name, curr && curr == idle ? " (idle)" : "",
	       !flags_known ? "?" : (curr_flags & _THREAD_NEED_RESCHED) ? "1" : "0",
	       READ_ONCE(rq->nr_running), !!(idle_flags & _THREAD_NEED_RESCHED),
	       !!(idle_flags & (1UL << THREAD_POLLING)), list, first_name);

	struct tick_sched *ts = tick_get_tick_sched(cpu);
	struct tvec_base *base = per_cpu(tvec_bases, cpu);
	unsigned long j = jiffies;
	unsigned long next = base ? READ_ONCE(base->next_timer) : 0;
	unsigned long active = base ? READ_ONCE(base->active_timers) : 0;
	unsigned long wheel = base ? READ_ONCE(base->timer_jiffies) : 0;
	// The wheel's next expiry is a hint that only the way into idle brings up to date: one at or
	// before the wheel's own time was left behind by the timers that ran.
	pr_err("%s: CPU %d: tick %s (in idle %d, stopped to %lu), %lu timers, next %lu (%+ld%s), wheel "
	       "at %lu, jiffies %lu\n",
	       who, cpu, READ_ONCE(ts->tick_stopped) ? "stopped" : "running",
	       READ_ONCE(ts->inidle), READ_ONCE(ts->next_jiffies), active, next, (long)(next - j),
	       time_before_eq(next, wheel) ? ", stale" : "", wheel, j);

	// A wheel that stands still behind jiffies is one whose soft interrupt does not run.
	struct task_struct *softirqd = READ_ONCE(per_cpu(ksoftirqd, cpu));
	char softirqd_name[TASK_COMM_LEN + 16];
	rcu_stall_task_name(softirqd, softirqd_name, sizeof(softirqd_name));
	pr_err("%s: CPU %d: softirqs pending %#x, ksoftirqd %s (state %#lx, on_rq %d)\n", who, cpu,
	       READ_ONCE(per_cpu(irq_stat, cpu).__softirq_pending), softirqd_name,
	       softirqd ? (unsigned long)READ_ONCE(softirqd->state) : 0UL,
	       softirqd ? READ_ONCE(softirqd->on_rq) : 0);
}

void rcu_stall_show_gp_kthread(struct rcu_state *rsp)
{
	char who[32];
	struct task_struct *t = READ_ONCE(rsp->gp_kthread);
	unsigned long j = jiffies;
	unsigned long end = READ_ONCE(rsp->gp_wait_end);
	unsigned long fqs = READ_ONCE(rsp->jiffies_force_qs);

	snprintf(who, sizeof(who), "%s kthread", rsp->name);
	if (!t) {
		pr_err("%s: none\n", who);
		return;
	}
	if (READ_ONCE(rsp->gp_wait_timed))
		pr_err("%s: gp_state %d, gp_flags %#x, wait ends at %lu (%+ld), force_qs at %lu (%+ld), "
		       "jiffies %lu\n",
		       who, READ_ONCE(rsp->gp_state), READ_ONCE(rsp->gp_flags), end, (long)(end - j),
		       fqs, (long)(fqs - j), j);
	else
		pr_err("%s: gp_state %d, gp_flags %#x, wait without time limit, jiffies %lu\n", who,
		       READ_ONCE(rsp->gp_state), READ_ONCE(rsp->gp_flags), j);
	rcu_stall_show_task(who, t);
	rcu_stall_show_cpu(who, (int)task_cpu(t));
}

// The CPUs the grace period still waits for, read without the leaves' locks: the report has
// printed their numbers already, and a CPU that reports meanwhile costs only a line.
static void rcu_stall_show_cpus(struct rcu_state *rsp)
{
	struct rcu_node *rnp;

	rcu_for_each_leaf_node(rsp, rnp) {
		unsigned long mask = READ_ONCE(rnp->qsmask);

		for (int cpu = rnp->grplo; cpu <= rnp->grphi; cpu++)
			if (mask & (1UL << (cpu - rnp->grplo)))
				rcu_stall_show_cpu(rsp->name, cpu);
	}
}

void rcu_check_gp_kthread_starvation(struct rcu_state *rsp)
{
	unsigned long gpa = READ_ONCE(rsp->gp_activity);
	unsigned long j = jiffies;

	if ((long)(j - gpa) > 2 * HZ) {
		pr_err("%s kthread starved for %ld jiffies!\n", rsp->name, (long)(j - gpa));
		rcu_stall_show_gp_kthread(rsp);
	}
}

static void rcu_dump_cpu_stacks(struct rcu_state *rsp)
{
	unsigned long flags;
	struct rcu_node *rnp;

	rcu_for_each_leaf_node(rsp, rnp) {
		raw_spin_lock_irqsave(&rnp->lock, flags);
		for (int cpu = rnp->grplo; cpu <= rnp->grphi; cpu++) {
			if (!(rnp->qsmask & (1UL << (cpu - rnp->grplo))))
				continue;
			// The other CPUs' stacks need the cross-CPU backtrace; this CPU's is at hand.
			if (cpu == (int)smp_processor_id())
				dump_stack();
		}
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
	}
}

static unsigned long rcu_total_qlen(struct rcu_state *rsp)
{
	unsigned long totqlen = 0;
	int cpu;

	for_each_possible_cpu(cpu)
		totqlen += READ_ONCE(per_cpu_ptr(rsp->rda, cpu)->qlen);
	return totqlen;
}

static void print_other_cpu_stall(struct rcu_state *rsp, unsigned long gpnum)
{
	unsigned long flags;
	unsigned long gpa, j;
	int ndetected = 0;
	struct rcu_node *rnp = rcu_get_root(rsp);

	raw_spin_lock_irqsave(&rnp->lock, flags);
	long delta = (long)(jiffies - READ_ONCE(rsp->jiffies_stall));
	if (delta < RCU_STALL_RAT_DELAY || !rcu_gp_in_progress(rsp)) {
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
		return;
	}
	WRITE_ONCE(rsp->jiffies_stall, jiffies + 3 * rcu_jiffies_till_stall_check() + 3);
	raw_spin_unlock_irqrestore(&rnp->lock, flags);

	pr_err("INFO: %s detected stalls on CPUs/tasks:", rsp->name);
	pr_cont(" {");
	rcu_for_each_leaf_node(rsp, rnp) {
		raw_spin_lock_irqsave(&rnp->lock, flags);
		if (rnp->qsmask) {
			for (int cpu = rnp->grplo; cpu <= rnp->grphi; cpu++)
				if (rnp->qsmask & (1UL << (cpu - rnp->grplo))) {
					pr_cont(" %d", cpu);
					ndetected++;
				}
		}
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
	}
	pr_cont("} ");
	pr_cont("(detected by %d, t=%ld jiffies, g=%ld, c=%ld, q=%lu)\n", smp_processor_id(),
		(long)(jiffies - rsp->gp_start), (long)rsp->gpnum, (long)rsp->completed,
		rcu_total_qlen(rsp));
	if (ndetected) {
		rcu_dump_cpu_stacks(rsp);
		rcu_stall_show_cpus(rsp);
	} else {
		if (READ_ONCE(rsp->gpnum) != gpnum || READ_ONCE(rsp->completed) == gpnum) {
			pr_err("INFO: Stall ended before state dump start\n");
		} else {
			j = jiffies;
			gpa = READ_ONCE(rsp->gp_activity);
			pr_err("All QSes seen, last %s kthread activity %ld (%ld-%ld), jiffies_till_next_fqs=%ld, root ->qsmask %#lx\n",
			       rsp->name, (long)(j - gpa), (long)j, (long)gpa, (long)jiffies_till_next_fqs,
			       rcu_get_root(rsp)->qsmask);
			dump_stack();
		}
	}
	rcu_check_gp_kthread_starvation(rsp);
	force_quiescent_state(rsp);
}

static void print_cpu_stall(struct rcu_state *rsp)
{
	unsigned long flags;
	struct rcu_node *rnp = rcu_get_root(rsp);

	pr_err("INFO: %s self-detected stall on CPU", rsp->name);
	pr_cont(" {");
	pr_cont(" %d", smp_processor_id());
	pr_cont("} ");
	pr_cont(" (t=%lu jiffies g=%ld c=%ld q=%lu)\n", jiffies - rsp->gp_start, (long)rsp->gpnum,
		(long)rsp->completed, rcu_total_qlen(rsp));
	rcu_check_gp_kthread_starvation(rsp);
	rcu_dump_cpu_stacks(rsp);
	rcu_stall_show_cpus(rsp);

	raw_spin_lock_irqsave(&rnp->lock, flags);
	if (ULONG_CMP_GE(jiffies, READ_ONCE(rsp->jiffies_stall)))
		WRITE_ONCE(rsp->jiffies_stall, jiffies + 3 * rcu_jiffies_till_stall_check() + 3);
	raw_spin_unlock_irqrestore(&rnp->lock, flags);
	resched_cpu(smp_processor_id());
}

void check_cpu_stall(struct rcu_state *rsp, struct rcu_data *rdp)
{
	unsigned long completed, gpnum, gps, j, js;
	struct rcu_node *rnp;

	if (READ_ONCE(rcu_cpu_stall_suppress) || !rcu_gp_in_progress(rsp))
		return;
	j = jiffies;
	// Read in the order the grace-period start writes in reverse, so that a fresh
	// jiffies_stall never pairs with a stale gp_start.
	gpnum = READ_ONCE(rsp->gpnum);
	smp_rmb();
	js = READ_ONCE(rsp->jiffies_stall);
	smp_rmb();
	gps = READ_ONCE(rsp->gp_start);
	smp_rmb();
	completed = READ_ONCE(rsp->completed);
	if (ULONG_CMP_GE(completed, gpnum) || ULONG_CMP_LT(j, js) || ULONG_CMP_GE(gps, js))
		return;
	rnp = rdp->mynode;
	if (rcu_gp_in_progress(rsp) && (READ_ONCE(rnp->qsmask) & rdp->grpmask))
		print_cpu_stall(rsp);
	else if (rcu_gp_in_progress(rsp) && ULONG_CMP_GE(j, js + RCU_STALL_RAT_DELAY))
		print_other_cpu_stall(rsp, gpnum);
}

void show_rcu_gp_kthreads(void)
{
	struct rcu_state *rsp;

	for_each_rcu_flavor(rsp) {
		struct task_struct *t = rsp->gp_kthread;
		pr_info("%s: wait state: %d ->state: %#lx\n", rsp->name, rsp->gp_state,
			t ? (unsigned long)t->state : 0UL);
	}
}

// ---- Suppression ----

static int rcu_panic(struct notifier_block *, unsigned long, void *)
{
	WRITE_ONCE(rcu_cpu_stall_suppress, 1);
	return NOTIFY_DONE;
}

static struct notifier_block rcu_panic_block = {
	.notifier_call = rcu_panic,
};

static int __init check_cpu_stall_init(void)
{
	atomic_notifier_chain_register(&panic_notifier_list, &rcu_panic_block);
	return 0;
}
early_initcall(check_cpu_stall_init);
