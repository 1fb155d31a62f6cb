// The scheduler core: run queues, the class chain, the scheduler entry and the context switch,
// wake-up and placement, fork's scheduler half, voluntary reschedule points, and start-up.
//
// Locking: a run queue's lock protects the queue, everything queued on it and its curr; it is
// taken with interrupts disabled. A task's pi_lock serialises its wake-ups and priority changes
// and is taken before the run-queue lock. __schedule takes the local run-queue lock and the next
// task releases it in finish_task_switch: the lock is handed across the switch.
//
// The kernel does not preempt kernel code: a task leaves the CPU only by calling schedule()
// (sleeping, yielding, at a voluntary reschedule point) or on its way back to user mode.
#include <norvo/profile.h>
#include <norvo/security.h>
#include <norvo/export.h>
#include <norvo/workqueue.h>
#include "sched.h"
#include "wake_walk.h"
// The fair class, compiled in this unit (see there).
#include "fair_class.h"
#include <norvo/sched_trace.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/panic.h>
#include <norvo/string.h>
#include <norvo/slab.h>
#include <norvo/wait.h>
#include <norvo/completion.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/init.h>
#include <norvo/hardirq.h>
#include <norvo/bottom_half.h>
#include <norvo/mm_types.h>
#include <norvo/sched/loadavg.h>
#include <norvo/sched/autogroup.h>
#include <norvo/sched/debug.h>
#include <norvo/nmi.h>
#include <asm/kdebug.h>
#include <norvo/rcupdate.h>
#include "../rcu/tree.h"
#include <asm/setup.h>
#include <asm/switch_to.h>
#include <asm/ldt.h>
#include <asm/mmu_context.h>
#include <norvo/cpu.h>
#include <norvo/blkdev.h>
#include <norvo/mm.h>
#include <norvo/uaccess.h>
#include <norvo/cred.h>
#include <norvo/capability.h>
#include <norvo/syscalls.h>
#include <asm/smp_ops.h>
#include <norvo/interrupt.h>
#include <norvo/stop_machine.h>
#include <asm/page.h>
#include <norvo/cpuset.h>

extern "C" {
DEFINE_PER_CPU_SHARED_ALIGNED(struct rq, runqueues);
// The last-level-cache domain of each CPU: CPUs with equal values share a cache. The domain
// code sets them; until it does every CPU counts as sharing with every other.
DEFINE_PER_CPU(int, sd_llc_id);

// The probe loop stays out of line: inlined into the switch and wake-up paths it would cost them
// registers even while the point is off.
static noinline __cold void fire_sched_switch(struct task_struct *prev, struct task_struct *next)
{
	__tracepoint_call(&__tracepoint_sched_switch, prev, next);
}

static noinline __cold void fire_sched_wakeup(struct tracepoint *tp, struct task_struct *p)
{
	__tracepoint_call(tp, p, 1);
}
}

unsigned int sysctl_sched_features = SCHED_FEAT_DEFAULT;
int scheduler_running;
// The round-robin slice in ticks; the "sched_rr_timeslice_ms" sysctl changes it.
int sched_rr_timeslice = RR_TIMESLICE;

// Delay accounting keeps the run-delay statistics; it is switched on by its owner.
static constexpr bool sched_info_on = false;

// ---- Weights ----

// By nice value from -20 to 19: each step is about 1.25 times the next.
const int prio_to_weight[40] = {
	/* -20 */ 88761, 71755, 56483, 46273, 36291,
	/* -15 */ 29154, 23254, 18705, 14949, 11916,
	/* -10 */ 9548, 7620, 6100, 4904, 3906,
	/*  -5 */ 3121, 2501, 1991, 1586, 1277,
	/*   0 */ 1024, 820, 655, 526, 423,
	/*   5 */ 335, 272, 215, 172, 137,
	/*  10 */ 110, 87, 70, 56, 45,
	/*  15 */ 36, 29, 23, 18, 15,
};

// 2^32 / weight, for the weights above.
const u32 prio_to_wmult[40] = {
	/* -20 */ 48388, 59856, 76040, 92818, 118348,
	/* -15 */ 147320, 184698, 229616, 287308, 360437,
	/* -10 */ 449829, 563644, 704093, 875809, 1099582,
	/*  -5 */ 1376151, 1717300, 2157191, 2708050, 3363326,
	/*   0 */ 4194304, 5237765, 6557202, 8165337, 10153587,
	/*   5 */ 12820798, 15790321, 19976592, 24970740, 31350126,
	/*  10 */ 39045157, 49367440, 61356676, 76695844, 95443717,
	/*  15 */ 119304647, 148102320, 186737708, 238609294, 286331153,
};

void set_load_weight(struct task_struct *p)
{
	int prio = p->static_prio - MAX_RT_PRIO;
	struct load_weight *load = &p->se.load;

	if (idle_policy(p->policy)) {
		load->weight = WEIGHT_IDLEPRIO;
		load->inv_weight = WMULT_IDLEPRIO;
		return;
	}
	load->weight = prio_to_weight[prio];
	load->inv_weight = prio_to_wmult[prio];
}

// ---- Run-queue clock and queueing ----

void update_rq_clock(struct rq *rq)
{
	__update_rq_clock(rq);
}

static inline void sched_info_queued(struct rq *rq, struct task_struct *t)
{
	if (sched_info_on && !t->sched_info.last_queued)
		t->sched_info.last_queued = rq_clock(rq);
}

static inline void sched_info_dequeued(struct rq *rq, struct task_struct *t)
{
	// Off, nothing sets the time of queueing: it is zero already, and every dequeue stored it.
	if (!sched_info_on)
		return;
	if (t->sched_info.last_queued)
		t->sched_info.run_delay += rq_clock(rq) - t->sched_info.last_queued;
	t->sched_info.last_queued = 0;
}

static inline void sched_info_arrive(struct rq *rq, struct task_struct *t)
{
	if (t->sched_info.last_queued)
		t->sched_info.run_delay += rq_clock(rq) - t->sched_info.last_queued;
	t->sched_info.pcount++;
	t->sched_info.last_queued = 0;
	t->sched_info.last_arrival = rq_clock(rq);
}

static inline void sched_info_switch(struct rq *rq, struct task_struct *prev, struct task_struct *next)
{
	if (!sched_info_on)
		return;
	if (prev != rq->idle && prev->state == TASK_RUNNING && !prev->sched_info.last_queued)
		prev->sched_info.last_queued = rq_clock(rq);
	if (next != rq->idle)
		sched_info_arrive(rq, next);
}

// Inline in the wake-up and the sleep, which run them every time; the calls below are for the
// other paths.
static __always_inline void __enqueue_task(struct rq *rq, struct task_struct *p, int flags)
{
	__update_rq_clock(rq);
	sched_info_queued(rq, p);
	p->sched_class->enqueue_task(rq, p, flags);
}

static __always_inline void __dequeue_task(struct rq *rq, struct task_struct *p, int flags)
{
	__update_rq_clock(rq);
	sched_info_dequeued(rq, p);
	p->sched_class->dequeue_task(rq, p, flags);
}

void enqueue_task(struct rq *rq, struct task_struct *p, int flags)
{
	__enqueue_task(rq, p, flags);
}

void dequeue_task(struct rq *rq, struct task_struct *p, int flags)
{
	__dequeue_task(rq, p, flags);
}

// An uninterruptible sleeper that is not frozen counts as load while it sleeps.
static inline bool task_contributes_to_load(const struct task_struct *p)
{
	return (p->state & TASK_UNINTERRUPTIBLE) && !(p->flags & PF_FROZEN);
}

static __always_inline void __activate_task(struct rq *rq, struct task_struct *p, int flags)
{
	if (task_contributes_to_load(p))
		rq->nr_uninterruptible--;
	__enqueue_task(rq, p, flags);
}

static __always_inline void __deactivate_task(struct rq *rq, struct task_struct *p, int flags)
{
	if (task_contributes_to_load(p))
		rq->nr_uninterruptible++;
	__dequeue_task(rq, p, flags);
}

void activate_task(struct rq *rq, struct task_struct *p, int flags)
{
	__activate_task(rq, p, flags);
}

void deactivate_task(struct rq *rq, struct task_struct *p, int flags)
{
	__deactivate_task(rq, p, flags);
}

void add_nr_running(struct rq *rq, unsigned count)
{
	__add_nr_running(rq, count);
}

void sub_nr_running(struct rq *rq, unsigned count)
{
	__sub_nr_running(rq, count);
}

// ---- Need-reschedule flag ----

bool set_nr_and_not_polling(struct task_struct *p)
{
	struct thread_info *ti = task_thread_info(p);
	u32 old = __atomic_fetch_or(&ti->flags, _THREAD_NEED_RESCHED, __ATOMIC_SEQ_CST);
	return !(old & (1U << THREAD_POLLING));
}

bool set_nr_if_polling(struct task_struct *p)
{
	struct thread_info *ti = task_thread_info(p);
	u32 val = READ_ONCE(ti->flags);

	for (;;) {
		if (!(val & (1U << THREAD_POLLING)))
			return false;
		if (val & _THREAD_NEED_RESCHED)
			return true;
		if (__atomic_compare_exchange_n(&ti->flags, &val, val | _THREAD_NEED_RESCHED, false,
						__ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
			return true;
	}
}

static void send_reschedule(int cpu)
{
	smp_send_reschedule(cpu);
}

void resched_curr_remote(struct task_struct *curr, int cpu)
{
	// A polling idle loop sees the flag without an interrupt.
	if (set_nr_and_not_polling(curr))
		send_reschedule(cpu);
}

void resched_curr(struct rq *rq)
{
	__resched_curr(rq);
}

void resched_cpu(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long flags;

	local_irq_save(flags);
	if (raw_spin_trylock(&rq->lock)) {
		resched_curr(rq);
		raw_spin_unlock(&rq->lock);
	}
	local_irq_restore(flags);
}

// Inline in the wake-up, which runs it every time; check_preempt_curr is the call for the rest.
static __always_inline void __check_preempt_curr(struct rq *rq, struct task_struct *p, int flags)
{
	const struct sched_class *cls;

	if (p->sched_class == rq->curr->sched_class) {
		rq->curr->sched_class->check_preempt_curr(rq, p, flags);
	} else {
		for_each_class(cls) {
			if (cls == rq->curr->sched_class)
				break;
			if (cls == p->sched_class) {
				resched_curr(rq);
				break;
			}
		}
	}
	// The reschedule decided here saves no clock update: kernel code is not preempted, so the
	// switch waits for the waker's next reschedule point, and an update skipped there would hand
	// the time the waker ran meanwhile to the next task.
}

void check_preempt_curr(struct rq *rq, struct task_struct *p, int flags)
{
	__check_preempt_curr(rq, p, flags);
}

// ---- Locking a task's run queue ----

// Inline in the fork's wake-up, which takes the lock once per fork; __task_rq_lock is the call for
// the other paths.
static __always_inline struct rq *task_rq_lock_inline(struct task_struct *p)
{
	for (;;) {
		struct rq *rq = task_rq(p);
		raw_spin_lock(&rq->lock);
		if (likely(rq == task_rq(p) && !task_on_rq_migrating(p)))
			return rq;
		raw_spin_unlock(&rq->lock);
		while (unlikely(task_on_rq_migrating(p)))
			cpu_relax();
	}
}

struct rq *__task_rq_lock(struct task_struct *p)
{
	return task_rq_lock_inline(p);
}

struct rq *task_rq_lock(struct task_struct *p, unsigned long *flags)
{
	for (;;) {
		raw_spin_lock_irqsave(&p->pi_lock, *flags);
		struct rq *rq = task_rq(p);
		raw_spin_lock(&rq->lock);
		if (likely(rq == task_rq(p) && !task_on_rq_migrating(p)))
			return rq;
		raw_spin_unlock(&rq->lock);
		raw_spin_unlock_irqrestore(&p->pi_lock, *flags);
		while (unlikely(task_on_rq_migrating(p)))
			cpu_relax();
	}
}

void task_rq_unlock(struct rq *rq, struct task_struct *p, unsigned long *flags)
{
	raw_spin_unlock(&rq->lock);
	raw_spin_unlock_irqrestore(&p->pi_lock, *flags);
}

void double_rq_lock(struct rq *rq1, struct rq *rq2)
{
	BUG_ON(!irqs_disabled());
	if (rq1 == rq2) {
		raw_spin_lock(&rq1->lock);
	} else if (rq1 < rq2) {
		raw_spin_lock(&rq1->lock);
		raw_spin_lock(&rq2->lock);
	} else {
		raw_spin_lock(&rq2->lock);
		raw_spin_lock(&rq1->lock);
	}
}

void double_rq_unlock(struct rq *rq1, struct rq *rq2)
{
	raw_spin_unlock(&rq1->lock);
	if (rq1 != rq2)
		raw_spin_unlock(&rq2->lock);
}

// ---- Placement ----

void set_task_cpu(struct task_struct *p, unsigned int new_cpu)
{
	// A blocked task is placed by its wake-up, not here.
	WARN_ON_ONCE(p->state != TASK_RUNNING && p->state != TASK_WAKING && !p->on_rq);

	if (task_cpu(p) != new_cpu) {
		trace_sched_migrate_task(p, (int)new_cpu);
		if (p->sched_class->migrate_task_rq)
			p->sched_class->migrate_task_rq(p, new_cpu);
		p->se.nr_migrations++;
	}
	__set_task_cpu(p, new_cpu);
}

bool cpus_share_cache(int this_cpu, int that_cpu)
{
	return per_cpu(sd_llc_id, this_cpu) == per_cpu(sd_llc_id, that_cpu);
}

void do_set_cpus_allowed(struct task_struct *p, const struct cpumask *new_mask)
{
	if (p->sched_class->set_cpus_allowed)
		p->sched_class->set_cpus_allowed(p, new_mask);
	cpumask_copy(&p->cpus_allowed, new_mask);
	p->nr_cpus_allowed = cpumask_weight(new_mask);
}

static int lowest_usable_cpu(const struct cpumask *allowed)
{
	int cpu;

	for_each_cpu(cpu, allowed)
		if (cpu_online(cpu) && cpumask_test_cpu(cpu, cpu_active_mask))
			return cpu;
	return -1;
}

static int select_fallback_rq(int cpu, struct task_struct *p)
{
	enum { fallback_cpuset, fallback_possible, fallback_none } state = fallback_cpuset;
	int dest;

	// The task's cpuset gets the first chance to widen the mask, then every possible CPU.
	while ((dest = lowest_usable_cpu(&p->cpus_allowed)) < 0) {
		switch (state) {
		case fallback_cpuset:
			cpuset_cpus_allowed_fallback(p);
			state = fallback_possible;
			break;
		case fallback_possible:
			do_set_cpus_allowed(p, cpu_possible_mask);
			state = fallback_none;
			break;
		default:
			BUG();
		}
	}
	if (state != fallback_cpuset && p->mm)
		printk_ratelimited(KERN_DEFAULT "process %d (%s) no longer affine to cpu%d\n", p->pid,
				   p->comm, cpu);
	return dest;
}

static inline int select_task_rq(struct task_struct *p, int cpu, int sd_flags, int wake_flags)
{
	if (p->nr_cpus_allowed > 1)
		cpu = p->sched_class->select_task_rq(p, cpu, sd_flags, wake_flags);
	if (unlikely(!cpumask_test_cpu(cpu, &p->cpus_allowed) || !cpu_online(cpu)))
		cpu = select_fallback_rq(task_cpu(p), p);
	return cpu;
}

// ---- Migration ----

// Moves queued, not running @p from @rq to @new_cpu's run queue; called and returns with the
// respective run queue locked. TASK_ON_RQ_MIGRATING keeps task_rq_lock callers off @p while
// neither lock is held.
static struct rq *move_queued_task(struct rq *rq, struct task_struct *p, int new_cpu)
{
	dequeue_task(rq, p, 0);
	p->on_rq = TASK_ON_RQ_MIGRATING;
	set_task_cpu(p, (unsigned int)new_cpu);
	raw_spin_unlock(&rq->lock);

	rq = cpu_rq(new_cpu);
	raw_spin_lock(&rq->lock);
	BUG_ON(task_cpu(p) != (unsigned int)new_cpu);
	p->on_rq = TASK_ON_RQ_QUEUED;
	enqueue_task(rq, p, 0);
	check_preempt_curr(rq, p, 0);
	return rq;
}

// Runs on @p's CPU (its stopper, or with interrupts off): moves queued @p to @dest_cpu if that
// CPU is still active and allowed.
static struct rq *__migrate_task(struct rq *rq, struct task_struct *p, int dest_cpu)
{
	if (unlikely(!cpu_active(dest_cpu)))
		return rq;
	if (!cpumask_test_cpu(dest_cpu, &p->cpus_allowed))
		return rq;
	return move_queued_task(rq, p, dest_cpu);
}

struct migration_arg {
	struct task_struct *task;
	int dest_cpu;
};

static int migration_cpu_stop(void *data)
{
	struct migration_arg *arg = (struct migration_arg *)data;
	struct task_struct *p = arg->task;
	struct rq *rq = this_rq();

	local_irq_disable();
	// The task may have been woken elsewhere meanwhile; its pi_lock orders us with wake-ups.
	sched_ttwu_pending();
	raw_spin_lock(&p->pi_lock);
	raw_spin_lock(&rq->lock);
	if (task_rq(p) == rq && task_on_rq_queued(p))
		rq = __migrate_task(rq, p, arg->dest_cpu);
	raw_spin_unlock(&rq->lock);
	raw_spin_unlock(&p->pi_lock);
	local_irq_enable();
	return 0;
}

int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask)
{
	unsigned long flags;
	struct rq *rq = task_rq_lock(p, &flags);
	unsigned int dest_cpu;
	int ret = 0;

	if (cpumask_equal(&p->cpus_allowed, new_mask))
		goto out;
	if (!cpumask_intersects(new_mask, cpu_active_mask)) {
		ret = -EINVAL;
		goto out;
	}
	do_set_cpus_allowed(p, new_mask);
	if (cpumask_test_cpu(task_cpu(p), new_mask))
		goto out;

	dest_cpu = (unsigned int)cpumask_any_and(cpu_active_mask, new_mask);
	if (task_running(rq, p) || p->state == TASK_WAKING) {
		struct migration_arg arg = { p, (int)dest_cpu };

		// Only the CPU it runs on can take it off: its stopper pre-empts it there.
		task_rq_unlock(rq, p, &flags);
		stop_one_cpu((unsigned int)cpu_of(rq), migration_cpu_stop, &arg);
		return 0;
	} else if (task_on_rq_queued(p)) {
		rq = move_queued_task(rq, p, (int)dest_cpu);
	}
	// Asleep: its wake-up finds its CPU no longer allowed and places it on one that is.
out:
	task_rq_unlock(rq, p, &flags);
	return ret;
}

// ---- Wake-up ----

// The steps of a wake-up after its preemption test. fair: the caller knows p to be fair, a class
// with no step of its own here.
// The idle stamp's two words tested in place, one load and an or: tested as a value, both words
// were loaded and copied for the average's update, which nearly no wake-up makes.
static __always_inline bool rq_idle_stamped(const struct rq *rq)
{
	const u32 *word = (const u32 *)&rq->idle_stamp;
	bool stamped;
	u32 scratch;

	asm("movl %2, %1\n\torl %3, %1" : "=@ccnz"(stamped), "=&r"(scratch)
	    : "m"(word[0]), "m"(word[1]));
	return stamped;
}

static __always_inline void ttwu_woken(struct rq *rq, struct task_struct *p, bool fair = false)
{
	p->state = TASK_RUNNING;
	if (!fair && p->sched_class->task_woken)
		p->sched_class->task_woken(rq, p);
	if (unlikely(rq_idle_stamped(rq))) {
		u64 delta = rq_clock(rq) - rq->idle_stamp;
		u64 max = 2 * rq->max_idle_balance_cost;
		s64 diff = (s64)(delta - rq->avg_idle);

		rq->avg_idle += diff >> 3;
		if (rq->avg_idle > max)
			rq->avg_idle = max;
		rq->idle_stamp = 0;
	}
}

// Inline, as ttwu_do_activate: every wake-up passes both, and the calls cost as much as the steps.
static __always_inline void ttwu_do_wakeup(struct rq *rq, struct task_struct *p, int wake_flags)
{
	__check_preempt_curr(rq, p, wake_flags);
	if (static_key_false(&__tracepoint_sched_wakeup.key))
		fire_sched_wakeup(&__tracepoint_sched_wakeup, p);
	ttwu_woken(rq, p);
}

// A fair task woken or forked where a fair task runs: the class makes the enqueue and the
// preemption test in one call. A woken work-queue worker keeps them apart, as its pool counts it
// between the two.
static __always_inline bool fair_activation(struct rq *rq, struct task_struct *p)
{
	return p->sched_class == &fair_sched_class && rq->curr->sched_class == &fair_sched_class;
}

// The wake-up's activation of a fair task where a fair task runs (fair_activation), no work-queue
// worker: __activate_task's steps, the class's enqueue made with its preemption test. The task is
// TASK_WAKING, which is not a sleep that counts as load: sched_contributes_to_load carried the
// count of its sleep, which the caller has taken back.
// in_line: rq is this CPU's, and the activation is made in line.
template <bool in_line = false>
static __always_inline void ttwu_activate_fair(struct rq *rq, struct task_struct *p, int wake_flags)
{
	// The one-CPU wake-up in line runs with interrupts off, never inside the scheduler entry.
	__update_rq_clock<in_line>(rq);
	sched_info_queued(rq, p);
	if (in_line)
		__wake_up_activate_fair<true>(rq, p, wake_flags);
	else
		wake_up_activate_fair(rq, p, wake_flags);
	// The event ttwu_do_wakeup emits, at the same point: after the preemption test.
	if (static_key_false(&__tracepoint_sched_wakeup.key))
		fire_sched_wakeup(&__tracepoint_sched_wakeup, p);
	ttwu_woken(rq, p, true);
}

// WF_RELATIVE in wake_flags: the task's virtual time is relative to the queue it left (a fair
// task moved by the wake-up, or queued on the wake list); otherwise it is absolute, on this queue.
static __always_inline void ttwu_do_activate(struct rq *rq, struct task_struct *p, int wake_flags)
{
	if (p->sched_contributes_to_load)
		rq->nr_uninterruptible--;
	if (likely(fair_activation(rq, p) && !(p->flags & PF_WQ_WORKER))) {
		ttwu_activate_fair(rq, p, wake_flags);
		return;
	}
	__activate_task(rq, p, ENQUEUE_WAKEUP | (wake_flags & WF_RELATIVE));
	p->on_rq = TASK_ON_RQ_QUEUED;
	// A woken work-queue worker counts as running in its pool again.
	if (p->flags & PF_WQ_WORKER)
		wq_worker_waking_up(p, cpu_of(rq));
	ttwu_do_wakeup(rq, p, wake_flags & ~WF_RELATIVE);
}

// Wakes @p, which runs on this CPU, with this run queue's lock held (by the scheduler itself, for
// a work-queue worker's pool). The lock may be dropped to take @p's pi_lock in order.
static void try_to_wake_up_local(struct task_struct *p)
{
	struct rq *rq = task_rq(p);

	if (WARN_ON_ONCE(rq != this_rq()) || WARN_ON_ONCE(p == current))
		return;
	if (!raw_spin_trylock(&p->pi_lock)) {
		raw_spin_unlock(&rq->lock);
		raw_spin_lock(&p->pi_lock);
		raw_spin_lock(&rq->lock);
	}
	if (p->state & TASK_NORMAL) {
		// Activated as it sleeps: no task_waking step made its virtual time relative,
		// and the activation itself takes back the load of an uninterruptible sleep.
		if (!task_on_rq_queued(p)) {
			__activate_task(rq, p, ENQUEUE_WAKEUP);
			p->on_rq = TASK_ON_RQ_QUEUED;
			if (p->flags & PF_WQ_WORKER)
				wq_worker_waking_up(p, cpu_of(rq));
		}
		ttwu_do_wakeup(rq, p, 0);
	}
	raw_spin_unlock(&p->pi_lock);
}

// A task that is still queued (it had not reached schedule() yet) only needs its state reset.
static int ttwu_remote(struct task_struct *p, int wake_flags)
{
	struct rq *rq = __task_rq_lock(p);
	int ret = 0;

	if (task_on_rq_queued(p)) {
		update_rq_clock(rq);
		ttwu_do_wakeup(rq, p, wake_flags);
		ret = 1;
	}
	raw_spin_unlock(&rq->lock);
	return ret;
}

void sched_ttwu_pending(void)
{
	struct rq *rq = this_rq();
	struct llist_node *llist = llist_del_all(&rq->wake_list);
	unsigned long flags;

	if (!llist)
		return;
	raw_spin_lock_irqsave(&rq->lock, flags);
	while (llist) {
		struct task_struct *p = llist_entry(llist, struct task_struct, wake_entry);
		llist = llist_next(llist);
		ttwu_do_activate(rq, p, WF_RELATIVE);
	}
	raw_spin_unlock_irqrestore(&rq->lock, flags);
}

void scheduler_ipi(void)
{
	if (test_tsk_need_resched(current))
		set_preempt_need_resched();
	if (llist_empty(&this_rq()->wake_list) && !got_nohz_idle_kick())
		return;
	irq_enter();
	sched_ttwu_pending();
	// Kicked to balance for the CPUs whose tick is stopped: from this CPU's soft interrupt.
	if (unlikely(got_nohz_idle_kick())) {
		this_rq()->idle_balance = 1;
		raise_softirq_irqoff(SCHED_SOFTIRQ);
	}
	irq_exit();
}

// Wake-ups across last-level caches go to the target's wake list; within one the waker locks
// the target's run queue itself. Inline in both forms of the wake-up, as it was in the one.
// relative: WF_RELATIVE or 0.
static __always_inline void ttwu_queue(struct task_struct *p, int cpu, int relative)
{
	struct rq *rq = cpu_rq(cpu);
	int this_cpu = (int)smp_processor_id();

	// A CPU shares its cache with itself: a wake-up onto the waker's own CPU, every one on a
	// single CPU, needs neither the feature's test nor the two CPUs' cache ids.
	if (cpu != this_cpu && sched_feat(TTWU_QUEUE) && !cpus_share_cache(this_cpu, cpu)) {
		sched_clock_cpu(cpu);
		// The target activates everything on its list as relative: the lag is taken here
		// from the queue the task stays on, whose minimum may move before the target's turn.
		if (!relative && p->sched_class == &fair_sched_class)
			vruntime_relative_unlocked(&p->se);
		if (llist_add(&p->wake_entry, &rq->wake_list)) {
			if (!set_nr_if_polling(rq->idle))
				send_reschedule(cpu);
			else
				trace_sched_wake_idle_without_ipi(cpu);
		}
		return;
	}
	raw_spin_lock(&rq->lock);
	ttwu_do_activate(rq, p, relative);
	raw_spin_unlock(&rq->lock);
}

// The wake-up on a machine with one CPU. Every holder of a task's pi_lock or of the run queue's
// lock holds it with interrupts off, on this CPU, as the wake-up runs: none can be inside either
// now, and the locks would only be taken and released. Nor can a task off its queue still be
// switching out: the switch, from the dequeue to the release of on_cpu, runs with interrupts off
// too. The task wakes where it slept, on this CPU's queue. The run queue's lock is left out only
// for the fair class's activation, which neither drops it nor looks at it; the other classes'
// steps (a push to another queue, a worker's pool) take it as ever.
template <bool irqs_off, bool inline_fair>
static __always_inline int try_to_wake_up_one_cpu(struct task_struct *p, unsigned int state,
						  int wake_flags)
{
	unsigned long flags = 0;
	int success = 0;

	if (!irqs_off)
		local_irq_save(flags);
	// The caller's stores to the wake-up condition come before the state test, as the lock's
	// acquisition would order them.
	barrier();
	{
		// One read serves the wake-up's test and the load's: nothing else runs to change
		// the state meanwhile, and a task that is still queued keeps it.
		long p_state = p->state;
		struct rq *rq;
		bool load;

		if (!(p_state & state))
			goto out;
		success = 1;
		if (p->on_rq && ttwu_remote(p, wake_flags))
			goto out;
		load = (p_state & TASK_UNINTERRUPTIBLE) && !(p->flags & PF_FROZEN);
		p->state = TASK_WAKING;
		rq = this_rq();
		if (likely(p->sched_class == &fair_sched_class)) {
			// The fair class's step, the wake-up history, only the choice of a CPU
			// reads.
			if (likely(rq->curr->sched_class == &fair_sched_class &&
				   !(p->flags & PF_WQ_WORKER))) {
				if (load)
					rq->nr_uninterruptible--;
				ttwu_activate_fair<inline_fair>(rq, p, wake_flags & WF_RELATIVE);
				goto out;
			}
		} else if (p->sched_class->task_waking) {
			p->sched_class->task_waking(p);
		}
		// Only the general activation reads the count back; the fair one above takes it
		// from the local.
		p->sched_contributes_to_load = load;
		raw_spin_lock(&rq->lock);
		ttwu_do_activate(rq, p, wake_flags & WF_RELATIVE);
		raw_spin_unlock(&rq->lock);
	}
out:
	barrier();
	if (!irqs_off)
		local_irq_restore(flags);
	return success;
}

// irqs_off: the caller has interrupts off already, and the lock need not save and restore them.
// inline_fair: a single CPU's fair activation is made in line.
template <bool irqs_off, bool inline_fair = false>
static __always_inline int __try_to_wake_up(struct task_struct *p, unsigned int state,
					    int wake_flags)
{
	unsigned long flags = 0;
	int cpu, success = 0;

	if (nr_cpu_ids == 1)
		return try_to_wake_up_one_cpu<irqs_off, inline_fair>(p, state, wake_flags);
	// The caller's stores to the wake-up condition come before the state test.
	smp_mb__before_spinlock();
	if (irqs_off)
		raw_spin_lock(&p->pi_lock);
	else
		raw_spin_lock_irqsave(&p->pi_lock, flags);
	if (!(p->state & state))
		goto out;

	success = 1;
	cpu = task_cpu(p);
	if (p->on_rq && ttwu_remote(p, wake_flags))
		goto out;

	// The switch away from p must be complete on its old CPU before p is placed elsewhere;
	// this pairs with the release in finish_task_switch.
	while (smp_load_acquire(&p->on_cpu))
		cpu_relax();

	p->sched_contributes_to_load = !!task_contributes_to_load(p);
	p->state = TASK_WAKING;
	if (p->sched_class == &fair_sched_class)
		__task_waking_fair(p);
	else if (p->sched_class->task_waking)
		p->sched_class->task_waking(p);

	cpu = select_task_rq(p, p->wake_cpu, SD_BALANCE_WAKE, wake_flags);
	if (task_cpu(p) != (unsigned int)cpu) {
		wake_flags |= WF_MIGRATED;
		set_task_cpu(p, cpu);
	}
	// A fair task that moved has its time relative to the queue it left (migrate_task_rq_fair).
	ttwu_queue(p, cpu, wake_flags & WF_RELATIVE);
out:
	if (irqs_off)
		raw_spin_unlock(&p->pi_lock);
	else
		raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	return success;
}

int try_to_wake_up(struct task_struct *p, unsigned int state, int wake_flags)
{
	return __try_to_wake_up<false>(p, state, wake_flags);
}

// For a wake function that runs in a queue's walk, under a lock taken with interrupts off.
int try_to_wake_up_irqs_off(struct task_struct *p, unsigned int state, int wake_flags)
{
	return __try_to_wake_up<true>(p, state, wake_flags);
}

// The sync hint (the waker is about to sleep) makes sense only for a single wakee. The walk is
// here rather than with the other wake-ups: the pipes' and sockets' sleepers wait in autoremove
// entries, whose wake-up it makes inline under the queue's lock, taken with interrupts off.
noinline void __wake_up_sync_key_one(wait_queue_head_t *q, unsigned int mode, void *key)
{
	unsigned long flags;

	if (unlikely(!q))
		return;
	spin_lock_irqsave(&q->lock, flags);
	__wake_up_common<true>(q, mode, 1, WF_SYNC, key,
			       [](struct task_struct *p, unsigned int state, int wf)
				       __attribute__((always_inline)) {
					       return __try_to_wake_up<true, true>(p, state, wf);
				       });
	spin_unlock_irqrestore(&q->lock, flags);
}

// The plain wake-up walks as the sync one does, the autoremove and data entries woken in line
// without the sync hint: the writers that wait for room on a socket, the sleepers of wait_event,
// come here. The walk over the hashed bit queues is wait.cc's, its entries having a wake function
// of their own.
void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, void *key)
{
	unsigned long flags;

	spin_lock_irqsave(&q->lock, flags);
	__wake_up_common<true>(q, mode, nr_exclusive, 0, key,
			       [](struct task_struct *p, unsigned int state, int wf)
				       __attribute__((always_inline)) {
					       return __try_to_wake_up<true>(p, state, wf);
				       });
	spin_unlock_irqrestore(&q->lock, flags);
}

// The walk of a queue whose lock the caller holds: with interrupts off, as every change of a
// queue is made, so the task's lock is taken without saving them again. One body for both calls:
// epoll's and timerfd's waiters, and the completions', are woken here.
static noinline void wake_up_locked_walk(wait_queue_head_t *q, unsigned int mode, int nr, void *key)
{
	__wake_up_common<true, true>(q, mode, nr, 0, key,
			       [](struct task_struct *p, unsigned int state, int wf)
				       __attribute__((always_inline)) {
					       return __try_to_wake_up<true>(p, state, wf);
				       });
}

void __wake_up_locked(wait_queue_head_t *q, unsigned int mode, int nr)
{
	wake_up_locked_walk(q, mode, nr, NULL);
}

void __wake_up_locked_key(wait_queue_head_t *q, unsigned int mode, void *key)
{
	wake_up_locked_walk(q, mode, 1, key);
}

// Several wakees take no sync hint, and their walk no wake-up of its own.
void __wake_up_sync_key(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, void *key)
{
	unsigned long flags;

	if (nr_exclusive == 1) {
		__wake_up_sync_key_one(q, mode, key);
		return;
	}
	if (unlikely(!q))
		return;
	spin_lock_irqsave(&q->lock, flags);
	__wake_up_common(q, mode, nr_exclusive, 0, key);
	spin_unlock_irqrestore(&q->lock, flags);
}

int wake_up_process(struct task_struct *p)
{
	WARN_ON(p->state & (__TASK_STOPPED | __TASK_TRACED));
	return try_to_wake_up(p, TASK_NORMAL, 0);
}

int wake_up_state(struct task_struct *p, unsigned int state)
{
	return try_to_wake_up(p, state, 0);
}

int default_wake_function(wait_queue_t *curr, unsigned mode, int wake_flags, void *)
{
	return try_to_wake_up((struct task_struct *)curr->private_, mode, wake_flags);
}

// Another CPU's wheel or tick got an earlier event: asleep with its tick stopped, that CPU would
// learn of it only at its next interrupt. A need-reschedule mark on its idle task makes it leave
// idle, which re-evaluates the tick; a polling CPU sees the mark without the interrupt.
void wake_up_nohz_cpu(int cpu)
{
	if (cpu == (int)smp_processor_id())
		return;
	if (set_nr_and_not_polling(cpu_rq(cpu)->idle))
		send_reschedule(cpu);
	else
		trace_sched_wake_idle_without_ipi(cpu);
}

// An idle CPU that polls only needs its flag set; one that halts needs the interrupt.
void wake_up_if_idle(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long flags;

	if (!is_idle_task(READ_ONCE(rq->curr)))
		return;
	if (set_nr_if_polling(rq->idle)) {
		trace_sched_wake_idle_without_ipi(cpu);
		return;
	}
	raw_spin_lock_irqsave(&rq->lock, flags);
	if (is_idle_task(rq->curr))
		send_reschedule(cpu);
	raw_spin_unlock_irqrestore(&rq->lock, flags);
}

notrace void kick_process(struct task_struct *p)
{
	int cpu = task_cpu(p);

	if (cpu != (int)smp_processor_id() && task_curr(p))
		send_reschedule(cpu);
}

// ---- Fork ----

static void __sched_fork(unsigned long, struct task_struct *p)
{
	p->on_rq = 0;

	p->se.on_rq = 0;
	p->se.exec_start = 0;
	p->se.sum_exec_runtime = 0;
	p->se.prev_sum_exec_runtime = 0;
	p->se.nr_migrations = 0;
	p->se.vruntime = 0;
	INIT_LIST_HEAD(&p->se.group_node);
	p->se.avg.decay_count = 0;

	RB_CLEAR_NODE(&p->dl.rb_node);
	p->dl.dl_runtime = p->dl.runtime = 0;
	p->dl.dl_deadline = p->dl.deadline = 0;
	p->dl.dl_period = 0;
	p->dl.flags = 0;
	p->dl.dl_bw = 0;
	p->dl.dl_throttled = 0;
	p->dl.dl_yielded = 0;
	p->dl.dl_new = 1;
	__init_dl_task_timer(&p->dl);

	INIT_LIST_HEAD(&p->rt.run_list);
	INIT_HLIST_HEAD(&p->preempt_notifiers);
}

int sched_fork(unsigned long clone_flags, struct task_struct *p)
{
	unsigned long flags;
	int cpu = (int)smp_processor_id();

	__sched_fork(clone_flags, p);
	// Running, so that no wake-up can queue it before wake_up_new_task does.
	p->state = TASK_RUNNING;
	// A priority-inheritance boost is never inherited.
	p->prio = current->normal_prio;

	if (unlikely(p->sched_reset_on_fork)) {
		if (dl_policy(p->policy) || rt_policy(p->policy)) {
			p->policy = SCHED_NORMAL;
			p->static_prio = NICE_TO_PRIO(0);
			p->rt_priority = 0;
		} else if (PRIO_TO_NICE(p->static_prio) < 0) {
			p->static_prio = NICE_TO_PRIO(0);
		}
		p->prio = p->normal_prio = p->static_prio;
		set_load_weight(p);
		p->sched_reset_on_fork = 0;
	}

	if (dl_prio(p->prio))
		return -EAGAIN;
	if (rt_prio(p->prio))
		p->sched_class = &rt_sched_class;
	else
		p->sched_class = &fair_sched_class;
	if (p->sched_class->task_fork)
		p->sched_class->task_fork(p);

	// The fair class's fork hook has placed the child on this CPU already, under the run queue's
	// lock: for it the placement here would store the same queue pointers and CPU again.
	if (p->sched_class != &fair_sched_class) {
		raw_spin_lock_irqsave(&p->pi_lock, flags);
		set_task_cpu(p, cpu);
		raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	}

	if (sched_info_on)
		memset(&p->sched_info, 0, sizeof(p->sched_info));
	p->on_cpu = 0;
	// A round-robin task starts its first turn with a whole slice.
	p->rt.time_slice = sched_rr_timeslice;
	task_thread_info(p)->saved_preempt_count = (int)INIT_PREEMPT_COUNT;
	plist_node_init(&p->pushable_tasks, MAX_PRIO);
	RB_CLEAR_NODE(&p->pushable_dl_tasks);
	return 0;
}

void wake_up_new_task(struct task_struct *p)
{
	unsigned long flags;
	struct rq *rq;
	int cpu;

	raw_spin_lock_irqsave(&p->pi_lock, flags);
	cpu = select_task_rq(p, (int)task_cpu(p), SD_BALANCE_FORK, 0);
	// sched_fork placed the child on its CPU, and any group move since re-homed it there under
	// this lock: only another CPU needs a placement.
	if (cpu != (int)task_cpu(p))
		set_task_cpu(p, (unsigned int)cpu);
	// Every fork passes here once: the lock, the activation and the preemption test are inline,
	// as in the wake-up. The first load is set under the run queue's lock, which keeps still the
	// queue that the slice it starts with is measured on.
	rq = task_rq_lock_inline(p);
	if (likely(fair_activation(rq, p))) {
		// __activate_task's steps, the class's enqueue made with its preemption test. A new
		// task is TASK_RUNNING from sched_fork until it first runs: it counts no sleep.
		__update_rq_clock(rq);
		sched_info_queued(rq, p);
		new_task_activate_fair(rq, p);
	} else {
		init_task_runnable_average(p);
		__activate_task(rq, p, 0);
		p->on_rq = TASK_ON_RQ_QUEUED;
		__check_preempt_curr(rq, p, WF_FORK);
	}
	if (static_key_false(&__tracepoint_sched_wakeup_new.key))
		fire_sched_wakeup(&__tracepoint_sched_wakeup_new, p);
	if (p->sched_class->task_woken)
		p->sched_class->task_woken(rq, p);
	raw_spin_unlock(&rq->lock);
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
}

// At exec the class may move the task to a less loaded CPU: the stopper of the task's CPU moves
// a running task, which arrives with the other CPUs. With one CPU online the answer is always
// this CPU.
static noinline void sched_exec_select(void)
{
	struct task_struct *p = current;
	unsigned long flags;
	int dest_cpu;

	raw_spin_lock_irqsave(&p->pi_lock, flags);
	dest_cpu = p->sched_class->select_task_rq(p, (int)task_cpu(p), SD_BALANCE_EXEC, 0);
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	if (dest_cpu != (int)smp_processor_id() && cpu_active(dest_cpu)) {
		struct migration_arg arg = { p, dest_cpu };

		// The new program starts where the stopper put it.
		stop_one_cpu(task_cpu(p), migration_cpu_stop, &arg);
	}
}

// A machine with only one possible CPU has not even a question to ask (and every exec comes
// here): the test comes before any frame.
void sched_exec(void)
{
	if (nr_cpu_ids != 1)
		sched_exec_select();
}

// ---- Preemption notifiers ----

// Whether any task has a notifier registered: while none has, a switch looks at neither task's
// list. The key is on before a notifier is on a list, and off only after the last one left it.
// Changing it patches code under a mutex: registering and unregistering may sleep.
static struct static_key preempt_notifier_key = STATIC_KEY_INIT_FALSE;

void preempt_notifier_register(struct preempt_notifier *notifier)
{
	static_key_slow_inc(&preempt_notifier_key);
	hlist_add_head(&notifier->link, &current->preempt_notifiers);
}

void preempt_notifier_unregister(struct preempt_notifier *notifier)
{
	hlist_del(&notifier->link);
	static_key_slow_dec(&preempt_notifier_key);
}

static void fire_sched_in_preempt_notifiers(struct task_struct *curr)
{
	for (struct hlist_node *n = curr->preempt_notifiers.first; n; n = n->next) {
		struct preempt_notifier *pn = hlist_entry(n, struct preempt_notifier, link);
		pn->ops->sched_in(pn, (int)smp_processor_id());
	}
}

static void fire_sched_out_preempt_notifiers(struct task_struct *curr, struct task_struct *next)
{
	for (struct hlist_node *n = curr->preempt_notifiers.first; n; n = n->next) {
		struct preempt_notifier *pn = hlist_entry(n, struct preempt_notifier, link);
		pn->ops->sched_out(pn, next);
	}
}

// ---- The context switch ----

static inline void prepare_task_switch(struct rq *rq, struct task_struct *prev,
				       struct task_struct *next)
{
	sched_info_switch(rq, prev, next);
	if (static_key_false(&preempt_notifier_key))
		fire_sched_out_preempt_notifiers(prev, next);
	if (static_key_false(&__tracepoint_sched_switch.key))
		fire_sched_switch(prev, next);
	next->on_cpu = 1;
}

// Runs on the next task's stack with interrupts off and the run-queue lock held by the switch.
// Inline in the switch and in a new task's first steps: it runs once per switch.
static __always_inline struct rq *finish_task_switch(struct task_struct *prev)
{
	struct rq *rq = this_rq();
	struct mm_struct *mm = rq->prev_mm;
	long prev_state;

	// A dead task's state must be read before on_cpu is cleared: another CPU may free it then.
	prev_state = prev->state;
	smp_store_release(&prev->on_cpu, 0);
	raw_spin_unlock_irq(&rq->lock);
	if (static_key_false(&preempt_notifier_key))
		fire_sched_in_preempt_notifiers(current);
	// The address space the previous kernel thread borrowed; the kernel's own is never freed
	// and so never counted. Only a switch from a kernel thread set it: the others leave the
	// word as they found it, empty, without a store. Nothing else on this CPU runs a switch
	// before the word is emptied here, with the lock dropped: the kernel is not preempted.
	if (unlikely(mm)) {
		rq->prev_mm = NULL;
		if (mm != &init_mm)
			mmdrop(mm);
	}

	if (unlikely(prev_state == TASK_DEAD)) {
		if (prev->sched_class->task_dead)
			prev->sched_class->task_dead(prev);
		// The reference the task held on itself.
		put_task_struct(prev);
	}
	return rq;
}

static void post_schedule(struct rq *rq)
{
	if (rq->post_schedule) {
		unsigned long flags;

		raw_spin_lock_irqsave(&rq->lock, flags);
		if (rq->curr->sched_class->post_schedule)
			rq->curr->sched_class->post_schedule(rq);
		raw_spin_unlock_irqrestore(&rq->lock, flags);
		rq->post_schedule = 0;
	}
}

// The first code a new task runs, from ret_from_fork or ret_from_kernel_thread.
asmlinkage __visible void schedule_tail(struct task_struct *prev)
{
	struct rq *rq = finish_task_switch(prev);

	post_schedule(rq);
	// The new thread stores its own id, in its own address space: the thread library reads it
	// there before the parent's clone has returned (a fork child's raise() signals that id).
	if (current->set_child_tid)
		put_user(task_pid_vnr(current), current->set_child_tid);
}

static __always_inline struct rq *context_switch(struct rq *rq, struct task_struct *prev,
						 struct task_struct *next)
{
	struct mm_struct *mm, *oldmm;

	prepare_task_switch(rq, prev, next);
	// Read after the tracepoint's call, which they would otherwise have to outlive.
	mm = next->mm;
	oldmm = prev->active_mm;
	if (!mm) {
		// A kernel thread borrows the tables loaded here; the reference keeps them until it
		// switches away, and the CPU stays in their mask, so it hears of every change.
		next->active_mm = oldmm;
		if (oldmm != &init_mm)
			atomic_inc(&oldmm->mm_count);
		enter_lazy_tlb(oldmm, next);
	} else {
		switch_mm(oldmm, mm, next);
	}
	if (!prev->mm) {
		prev->active_mm = NULL;
		rq->prev_mm = oldmm;
	}

	switch_to(prev, next, prev);
	barrier();
	return finish_task_switch(prev);
}

// ---- The scheduler entry ----

// Scheduling while atomic: the report, then scheduling carries on.
static noinline void __schedule_bug(struct task_struct *prev)
{
	if (oops_in_progress)
		return;
	printk(KERN_ERR "BUG: scheduling while atomic: %s/%d/0x%08x\n", prev->comm, prev->pid,
	       preempt_count());
	dump_stack();
	add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
}

static inline void schedule_debug(struct task_struct *prev)
{
	unsigned int word = (unsigned int)raw_preempt_word() & ~(PREEMPT_NEED_RESCHED | PREEMPT_ACTIVE);

	// A dead task makes its last switch with whatever it holds.
	if (unlikely(word && prev->state != TASK_DEAD))
		__schedule_bug(prev);
	if (unlikely(prof_on == SCHED_PROFILING))
		profile_hits(SCHED_PROFILING, __builtin_return_address(0), 1);
}

// p is the fair class's pick, made while every runnable task was fair: RETRY_TASK when a task of
// another class arrived or was there (the walk of every class follows), none when the CPU goes
// idle.
static inline struct task_struct *pick_next_task_after_fair(struct rq *rq, struct task_struct *prev,
							    struct task_struct *p)
{
	const struct sched_class *cls;

	if (likely(p && p != RETRY_TASK))
		return p;
	if (!p)
		return idle_sched_class.pick_next_task(rq, prev);
again:
	for_each_class(cls) {
		p = cls->pick_next_task(rq, prev);
		if (p) {
			if (unlikely(p == RETRY_TASK))
				goto again;
			return p;
		}
	}
	BUG();
}

static inline struct task_struct *pick_next_task(struct rq *rq, struct task_struct *prev)
{
	struct task_struct *p = RETRY_TASK;

	// Every runnable task is fair: skip the walk.
	if (likely(prev->sched_class == &fair_sched_class &&
		   rq->nr_running == rq->cfs.h_nr_running))
		p = __pick_next_task_fair<true>(rq, prev);
	return pick_next_task_after_fair(rq, prev, p);
}

// Inline in its two callers: schedule() runs it at every switch. preempted: the caller has set the
// preempt-active bit, so the task stays queued whatever its state, and the sleep's steps are left
// out of its copy.
template <bool preempted = false>
static __always_inline void __schedule(void)
{
	struct task_struct *prev, *next;
	unsigned long *switch_count;
	struct rq *rq;

	rq = this_rq();
	prev = rq->curr;
	schedule_debug(prev);

	// The plain form of the lock: the switch path is allocated better around it.
	local_irq_disable();
	raw_spin_lock_plain(&rq->lock);
	rcu_note_context_switch_inline();
	// In memory: the shift's value is wanted nowhere else.
	asm volatile("shll %0" : "+m"(rq->clock_skip_update));

	switch_count = &prev->nivcsw;
	// Read once for the sleep's three tests, which then see one value as if made at once: a
	// wake-up of a task still queued waits for this lock, and the tracer's freeze of a traced
	// sleeper only turns the kill bit off and on, which the signal test reads once either way.
	long prev_state = preempted ? 0 : prev->state;

	// The preempt-active bit is the preempting copy's own: only preempt_schedule_common sets it,
	// around that copy, and the word goes with its task across the switch. So schedule()'s copy
	// never finds it set, and the sleep's test of it is the preempting copy's template argument.
	if (!preempted && prev_state) {
		if (unlikely(signal_pending_state(prev_state, prev))) {
			prev->state = TASK_RUNNING;
		} else if (likely(prev->sched_class == &fair_sched_class &&
				  !(prev->flags & PF_WQ_WORKER))) {
			// __deactivate_task's steps, the class's dequeue made with its pick.
			if ((prev_state & TASK_UNINTERRUPTIBLE) && !(prev->flags & PF_FROZEN))
				rq->nr_uninterruptible++;
			__update_rq_clock(rq);
			sched_info_dequeued(rq, prev);
			next = pick_next_task_after_fair(rq, prev, __sleep_pick_next_task_fair<true>(rq, prev));
			switch_count = &prev->nvcsw;
			goto picked;
		} else {
			__deactivate_task(rq, prev, DEQUEUE_SLEEP);
			prev->on_rq = 0;
			// The last running worker of a pool to block hands the CPU to an idle one.
			if (prev->flags & PF_WQ_WORKER) {
				struct task_struct *to_wakeup =
					wq_worker_sleeping(prev, (int)smp_processor_id());
				if (to_wakeup)
					try_to_wake_up_local(to_wakeup);
			}
		}
		switch_count = &prev->nvcsw;
	}

	// Both copies have the root pick in line: the preempting one runs at every voluntary point
	// that finds a wake-up's preemption pending (a socket's backlog handed to a woken reader).
	// A prev that has left the queue (a worker's or another class's sleep) takes the whole pick.
	next = nullptr;
	if (task_on_rq_queued(prev)) {
		__update_rq_clock(rq);
		next = pick_next_task_fair_root(rq, prev);
	}
	if (!next)
		next = pick_next_task(rq, prev);
picked:
	clear_tsk_need_resched(prev);
	clear_preempt_need_resched();
	rq->clock_skip_update = 0;

	if (likely(prev != next)) {
		rq->nr_switches++;
		rq->curr = next;
		++*switch_count;
		rq = context_switch(rq, prev, next);
	} else {
		raw_spin_unlock_irq(&rq->lock);
	}
	post_schedule(rq);
}

asmlinkage __visible void __sched schedule(void)
{
	struct task_struct *tsk = current;

	// A task going to sleep hands its plugged block I/O to the queues first, or it could wait
	// for I/O it holds itself.
	if (tsk->state && tsk->plug)
		blk_schedule_flush_plug(tsk);
	do {
		__schedule();
	} while (need_resched());
}

// There is no preemption count to drop around the call.
void __sched schedule_preempt_disabled(void)
{
	schedule();
}

// The task stays queued whatever its state: the preempt-active bit tells __schedule.
static void __sched preempt_schedule_common(void)
{
	do {
		__preempt_count_add(PREEMPT_ACTIVE);
		__schedule<true>();
		__preempt_count_sub(PREEMPT_ACTIVE);
		barrier();
	} while (need_resched());
}

// A voluntary point never switches with interrupts off: the switch would turn them on behind the
// caller's back (a mutex taken on the way out of system sleep, with one CPU and the irqs off).
int __sched _cond_resched(void)
{
	if (should_resched() && !irqs_disabled()) {
		preempt_schedule_common();
		return 1;
	}
	return 0;
}
EXPORT_SYMBOL(_cond_resched);

int __sched __cond_resched_lock(spinlock_t *lock)
{
	if (should_resched()) {
		spin_unlock(lock);
		preempt_schedule_common();
		spin_lock(lock);
		return 1;
	}
	return 0;
}

notrace int __sched __cond_resched_softirq(void)
{
	BUG_ON(!in_softirq());
	if ((unsigned int)raw_preempt_word() == SOFTIRQ_DISABLE_OFFSET) {
		local_bh_enable();
		preempt_schedule_common();
		local_bh_disable();
		return 1;
	}
	return 0;
}

asmlinkage long sys_sched_yield(void)
{
	struct rq *rq;

	local_irq_disable();
	rq = this_rq();
	raw_spin_lock(&rq->lock);
	if (rq->curr->sched_class->yield_task)
		rq->curr->sched_class->yield_task(rq);
	// Interrupts stay off until schedule() takes the lock again.
	raw_spin_unlock(&rq->lock);
	schedule();
	return 0;
}

void __sched yield(void)
{
	set_current_state(TASK_RUNNING);
	sys_sched_yield();
}

int __sched yield_to(struct task_struct *p, bool preempt)
{
	struct task_struct *curr = current;
	struct rq *rq, *p_rq;
	unsigned long flags;
	int yielded = 0;

	local_irq_save(flags);
	rq = this_rq();
again:
	p_rq = task_rq(p);
	if (rq->nr_running == 1 && p_rq->nr_running == 1) {
		yielded = -ESRCH;
		goto out_irq;
	}
	double_rq_lock(rq, p_rq);
	if (task_rq(p) != p_rq) {
		double_rq_unlock(rq, p_rq);
		goto again;
	}
	if (!curr->sched_class->yield_to_task || curr->sched_class != p->sched_class ||
	    task_running(p_rq, p) || p->state)
		goto out_unlock;
	yielded = curr->sched_class->yield_to_task(rq, p, preempt);
	if (yielded && preempt && rq != p_rq)
		resched_curr(p_rq);
out_unlock:
	double_rq_unlock(rq, p_rq);
out_irq:
	local_irq_restore(flags);
	if (yielded > 0)
		schedule();
	return yielded;
}

long __sched io_schedule_timeout(long timeout)
{
	int old_iowait = current->in_iowait;
	struct rq *rq;
	long ret;

	current->in_iowait = 1;
	// As before any sleep: the driver's request_fn is left to kblockd, not run from here.
	if (current->plug)
		blk_schedule_flush_plug(current);
	rq = this_rq();
	atomic_inc(&rq->nr_iowait);
	ret = schedule_timeout(timeout);
	current->in_iowait = old_iowait;
	// The run queue the sleep began on, wherever the task woke.
	atomic_dec(&rq->nr_iowait);
	return ret;
}

void __sched io_schedule(void)
{
	io_schedule_timeout(MAX_SCHEDULE_TIMEOUT);
}

// ---- The tick ----

// From update_process_times on every CPU, interrupts off.
void scheduler_tick(void)
{
	int cpu = (int)smp_processor_id();
	struct rq *rq = cpu_rq(cpu);
	struct task_struct *curr = rq->curr;

	sched_clock_tick();

	raw_spin_lock(&rq->lock);
	update_rq_clock(rq);
	curr->sched_class->task_tick(rq, curr, 0);
	update_cpu_load_active(rq);
	raw_spin_unlock(&rq->lock);

	// The performance-event tick follows here once it exists.
	rq->idle_balance = (unsigned char)idle_cpu(cpu);
	trigger_load_balance(rq);
}

// ---- Queries ----

int task_curr(const struct task_struct *p)
{
	return cpu_curr(task_cpu(p)) == p;
}

int idle_cpu(int cpu)
{
	struct rq *rq = cpu_rq(cpu);

	if (rq->curr != rq->idle)
		return 0;
	if (rq->nr_running)
		return 0;
	if (!llist_empty(&rq->wake_list))
		return 0;
	return 1;
}

struct task_struct *idle_task(int cpu)
{
	return cpu_rq(cpu)->idle;
}

bool single_task_running(void)
{
	return this_rq()->nr_running == 1;
}

int task_prio(const struct task_struct *p)
{
	return p->prio - MAX_RT_PRIO;
}

extern "C" char __sched_text_start[], __sched_text_end[];

int in_sched_functions(unsigned long addr)
{
	return in_lock_functions(addr) ||
	       (addr >= (unsigned long)__sched_text_start && addr < (unsigned long)__sched_text_end);
}

unsigned long wait_task_inactive(struct task_struct *p, long match_state)
{
	unsigned long flags, ncsw;
	int running, queued;
	struct rq *rq;

	for (;;) {
		while (task_running(NULL, p)) {
			if (match_state && unlikely(p->state != match_state))
				return 0;
			cpu_relax();
		}
		rq = task_rq_lock(p, &flags);
		trace_sched_wait_task(p);
		running = task_running(rq, p);
		queued = task_on_rq_queued(p);
		ncsw = 0;
		if (!match_state || p->state == match_state)
			ncsw = p->nvcsw | LONG_MIN;
		task_rq_unlock(rq, p, &flags);

		if (unlikely(!ncsw))
			return 0;
		if (unlikely(running))
			continue;
		if (unlikely(queued)) {
			// Queued but not running: give it a tick to get off the queue.
			set_current_state(TASK_UNINTERRUPTIBLE);
			schedule_timeout(1);
			continue;
		}
		return ncsw;
	}
}

// ---- Idle and stop tasks ----

void init_idle(struct task_struct *idle, int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long flags;

	raw_spin_lock_irqsave(&rq->lock, flags);
	__sched_fork(0, idle);
	idle->state = TASK_RUNNING;
	idle->se.exec_start = sched_clock();
	do_set_cpus_allowed(idle, cpumask_of(cpu));
	__set_task_cpu(idle, cpu);
	rq->curr = rq->idle = idle;
	idle->on_rq = TASK_ON_RQ_QUEUED;
	idle->on_cpu = 1;
	raw_spin_unlock_irqrestore(&rq->lock, flags);

	task_thread_info(idle)->saved_preempt_count = (int)INIT_PREEMPT_COUNT;
	if (cpu == (int)smp_processor_id())
		preempt_count_set((int)INIT_PREEMPT_COUNT);
	idle->sched_class = &idle_sched_class;
	snprintf(idle->comm, sizeof(idle->comm), "%s/%d", "swapper", cpu);
}

void init_idle_bootup_task(struct task_struct *idle)
{
	idle->sched_class = &idle_sched_class;
}

// ---- CPU hot-plug ----

// What pick_next_task is handed as the previous task while the dying CPU's queue is emptied:
// its class has nothing to put back, so the pick leaves the running stopper alone.
static void put_prev_task_fake(struct rq *, struct task_struct *)
{
}

static const struct sched_class fake_sched_class = {
	.next = NULL,
	.enqueue_task = NULL,
	.dequeue_task = NULL,
	.yield_task = NULL,
	.yield_to_task = NULL,
	.check_preempt_curr = NULL,
	.pick_next_task = NULL,
	.put_prev_task = put_prev_task_fake,
};

static struct task_struct fake_task = {};

// Runs on the dying CPU inside stop-machine, with its run-queue lock held and interrupts off:
// every queued task but the running stopper goes to a CPU that may take it.
void migrate_tasks(unsigned int dead_cpu)
{
	struct rq *rq = cpu_rq((int)dead_cpu);
	struct task_struct *next, *stop = rq->stop;
	int dest_cpu;

	// Out of the way of the pick; it is the one task left when the loop ends.
	rq->stop = NULL;
	fake_task.sched_class = &fake_sched_class;
	// Less important than anything: no class takes its leaving as a reason to pull work here.
	fake_task.prio = MAX_PRIO + 1;
	update_rq_clock(rq);
	while (rq->nr_running > 1) {
		next = pick_next_task(rq, &fake_task);
		BUG_ON(!next || next == rq->idle);
		next->sched_class->put_prev_task(rq, next);

		dest_cpu = select_fallback_rq((int)dead_cpu, next);
		rq = __migrate_task(rq, next, dest_cpu);
		BUG_ON(rq == cpu_rq((int)dead_cpu));
		raw_spin_unlock(&rq->lock);
		rq = cpu_rq((int)dead_cpu);
		raw_spin_lock(&rq->lock);
	}
	rq->stop = stop;
	BUG_ON(rq->nr_running != 1);
}

// The dead CPU's share of the load average goes to the global count: what its queue was last
// counted for is taken back, its uninterruptible sleepers stay counted.
void calc_load_migrate(struct rq *rq)
{
	long nr_active = (long)rq->nr_running + (long)rq->nr_uninterruptible;
	long delta = nr_active - rq->calc_load_active;

	rq->calc_load_active = nr_active;
	if (delta)
		atomic_add((int)delta, &calc_load_tasks);
}

// The dying CPU's idle task lets go of the address space it borrowed.
void idle_task_exit(void)
{
	struct mm_struct *mm = current->active_mm;

	BUG_ON(cpu_online(smp_processor_id()));
	if (mm != &init_mm) {
		switch_mm(mm, &init_mm, current);
		current->active_mm = &init_mm;
		mmdrop(mm);
	}
}

void sched_set_stop_task(int cpu, struct task_struct *stop)
{
	struct task_struct *old_stop = cpu_rq(cpu)->stop;

	if (stop) {
		// Looks like a FIFO task at priority 99 to users; the real-time class brings the
		// policy change itself.
		stop->policy = SCHED_FIFO;
		stop->rt_priority = MAX_RT_PRIO - 1;
		stop->normal_prio = stop->prio = MAX_RT_PRIO - 1 - stop->rt_priority;
		stop->sched_class = &stop_sched_class;
	}
	cpu_rq(cpu)->stop = stop;
	if (old_stop)
		old_stop->sched_class = &rt_sched_class;
}

// ---- Start-up ----

struct task_group root_task_group;
LIST_HEAD(task_groups);
static DEFINE_SPINLOCK(task_group_lock);

// ---- Task groups ----

static void free_sched_group(struct task_group *tg)
{
	free_fair_sched_group(tg);
	autogroup_free(tg);
	kfree(tg);
}

struct task_group *sched_create_group(struct task_group *parent)
{
	struct task_group *tg = (struct task_group *)kzalloc(sizeof(*tg), GFP_KERNEL);

	if (!tg)
		return (struct task_group *)ERR_PTR(-ENOMEM);
	if (!alloc_fair_sched_group(tg, parent)) {
		free_sched_group(tg);
		return (struct task_group *)ERR_PTR(-ENOMEM);
	}
	return tg;
}

void sched_online_group(struct task_group *tg, struct task_group *parent)
{
	unsigned long flags;

	// Readers walk both lists under RCU alone: the group is whole before it is published.
	spin_lock_irqsave(&task_group_lock, flags);
	WARN_ON(!parent);
	tg->parent = parent;
	INIT_LIST_HEAD(&tg->children);
	list_add_rcu(&tg->list, &task_groups);
	list_add_rcu(&tg->siblings, &parent->children);
	spin_unlock_irqrestore(&task_group_lock, flags);
}

void sched_offline_group(struct task_group *tg)
{
	unsigned long flags;
	int i;

	for_each_possible_cpu(i)
		unregister_fair_sched_group(tg, i);
	// A reader standing on the group still finds its way on; the group itself is freed a grace
	// period later (sched_destroy_group).
	spin_lock_irqsave(&task_group_lock, flags);
	list_del_rcu(&tg->list);
	list_del_rcu(&tg->siblings);
	spin_unlock_irqrestore(&task_group_lock, flags);
}

static void free_sched_group_rcu(struct rcu_head *rhp)
{
	free_sched_group(container_of(rhp, struct task_group, rcu));
}

// Lock-free readers of the group's queues (the leaf lists walked with interrupts off, a session's
// group dropped by its last process while /proc/sched_debug is printed) are done once a scheduler
// grace period has passed.
void sched_destroy_group(struct task_group *tg)
{
	call_rcu_sched(&tg->rcu, free_sched_group_rcu);
}

void __sched_move_task(struct task_struct *tsk, struct task_group *tg)
{
	unsigned long flags;
	int running, queued;
	struct rq *rq = task_rq_lock(tsk, &flags);

	// Every fork and exit asks; most find the task where it belongs already, and a move to
	// the same group would only take the task off its queue and put it back.
	tg = autogroup_task_group(tsk, tg);
	if (tg == tsk->sched_task_group) {
		task_rq_unlock(rq, tsk, &flags);
		return;
	}
	running = task_current(rq, tsk);
	queued = task_on_rq_queued(tsk);
	if (queued)
		dequeue_task(rq, tsk, 0);
	if (unlikely(running))
		put_prev_task(rq, tsk);
	tsk->sched_task_group = tg;
	if (tsk->sched_class->task_move_group)
		tsk->sched_class->task_move_group(tsk, queued);
	else
		set_task_rq(tsk, task_cpu(tsk));
	if (unlikely(running))
		set_curr_task(rq, tsk);
	if (queued)
		enqueue_task(rq, tsk, 0);
	task_rq_unlock(rq, tsk, &flags);
}

// The task's css_set stays while it is the task's: the task holds a reference to it, and an
// exiting task's is the initial set, which never goes.
void sched_move_task(struct task_struct *tsk)
{
	rcu_read_lock();
	__sched_move_task(tsk, task_css_tg(tsk));
	rcu_read_unlock();
}

// A fork child that sched_fork placed in the caller's group, which is still the caller's and is
// what the move would choose, already has the queue pointers and depth the move would write: it
// is neither queued nor running, so the move's only other work is its locking. A child whose
// caller changed groups since the copy (a new session) moves as before.
void sched_fork_regroup(struct task_struct *p)
{
	struct task_group *tg = current->sched_task_group;

	if (likely(p->sched_task_group == tg &&
		   autogroup_task_group_inline(p, tg->autogroup ? &root_task_group : tg) == tg))
		return;
	// An automatic group stands in for the root it replaced.
	__sched_move_task(p, tg->autogroup ? &root_task_group : tg);
}

void __init sched_init(void)
{
	int i;
	void **ptr;

	ptr = (void **)kzalloc(2 * nr_cpu_ids * sizeof(void **), GFP_NOWAIT);
	BUG_ON(!ptr);
	root_task_group.se = (struct sched_entity **)ptr;
	root_task_group.cfs_rq = (struct cfs_rq **)(ptr + nr_cpu_ids);

	init_rt_bandwidth(&def_rt_bandwidth, global_rt_period(), global_rt_runtime());
	init_dl_bandwidth(&def_dl_bandwidth, global_rt_period(), global_rt_runtime());
	init_defrootdomain();
	calc_load_update = jiffies + LOAD_FREQ;

	list_add(&root_task_group.list, &task_groups);
	INIT_LIST_HEAD(&root_task_group.children);
	INIT_LIST_HEAD(&root_task_group.siblings);
	autogroup_init(&init_task);

	for_each_possible_cpu(i) {
		struct rq *rq = cpu_rq(i);

		raw_spin_lock_init(&rq->lock);
		rq->nr_running = 0;
		rq->calc_load_active = 0;
		rq->calc_load_update = jiffies + LOAD_FREQ;
		init_cfs_rq(&rq->cfs);
		init_rt_rq(&rq->rt);
		rq->rt.rt_runtime = def_rt_bandwidth.rt_runtime;
		init_dl_rq(&rq->dl);
		INIT_LIST_HEAD(&rq->leaf_cfs_rq_list);
		root_task_group.shares = NICE_0_LOAD;
		init_tg_cfs_entry(&root_task_group, &rq->cfs, NULL, i, NULL);
		for (unsigned long &l : rq->cpu_load)
			l = 0;
		rq->last_load_update_tick = jiffies;
		rq->sd = NULL;
		rq->rd = NULL;
		rq->cpu_capacity = rq->cpu_capacity_orig = 1024;
		rq->post_schedule = 0;
		rq->active_balance = 0;
		rq->next_balance = jiffies;
		rq->push_cpu = 0;
		rq->cpu = i;
		rq->online = 0;
		rq->idle_stamp = 0;
		rq->avg_idle = 2 * sysctl_sched_migration_cost;
		rq->max_idle_balance_cost = sysctl_sched_migration_cost;
		INIT_LIST_HEAD(&rq->cfs_tasks);
		rq->nohz_flags = 0;
		init_llist_head(&rq->wake_list);
		atomic_set(&rq->nr_iowait, 0);
		rq_attach_root(rq, &def_root_domain);
	}

	set_load_weight(&init_task);
	INIT_HLIST_HEAD(&init_task.preempt_notifiers);
	init_task.sched_task_group = &root_task_group;

	// The boot task runs as a fair task until it becomes this CPU's idle task.
	current->sched_class = &fair_sched_class;
	init_idle(current, (int)smp_processor_id());

	this_rq()->age_stamp = sched_clock_cpu((int)smp_processor_id());
	init_sched_fair_class();
	init_sched_rt_class();
	scheduler_running = 1;
}

// With the other CPUs up: process 1 may run anywhere the scheduler may place tasks.
void __init sched_init_smp(void)
{
	sched_init_domains();
	if (set_cpus_allowed_ptr(current, cpu_active_mask) < 0)
		BUG();
	init_sched_dl_class();
}

// ---- CPU affinity ----

// The mask as user space sees it: whole words, at least enough of them for every possible CPU
// number (a shorter buffer could not hold the answer; a longer one is filled as far as we know).
static bool affinity_len_ok(unsigned int len)
{
	return (unsigned long)len * BITS_PER_BYTE >= (unsigned long)nr_cpu_ids &&
	       !(len & (sizeof(unsigned long) - 1));
}

// pid 0 is the caller. Takes a reference; null when there is no such task.
static struct task_struct *get_affinity_task(pid_t pid)
{
	struct task_struct *p;

	if (pid < 0)
		return NULL;
	rcu_read_lock();
	p = pid ? find_task_by_vpid(pid) : current;
	if (p)
		get_task_struct(p);
	rcu_read_unlock();
	return p;
}

// Another task's affinity belongs to its owner, or to whoever may change others' scheduling.
static bool may_set_affinity(struct task_struct *p)
{
	const struct cred *cred = current_cred(), *pcred;
	bool ok;

	rcu_read_lock();
	pcred = __task_cred(p);
	ok = uid_eq(cred->euid, pcred->euid) || uid_eq(cred->euid, pcred->uid) ||
	     ns_capable(pcred->user_ns, CAP_SYS_NICE);
	rcu_read_unlock();
	return ok;
}

static long do_sched_setaffinity(pid_t pid, const struct cpumask *in_mask)
{
	struct task_struct *p = get_affinity_task(pid);
	cpumask_t new_mask, cpus_allowed;
	long ret;

	if (!p)
		return -ESRCH;
	ret = -EINVAL;
	if (p->flags & PF_NO_SETAFFINITY)
		goto out;
	ret = -EPERM;
	if (!may_set_affinity(p))
		goto out;
	ret = security_task_setscheduler(p);
	if (ret)
		goto out;
	cpuset_cpus_allowed(p, &cpus_allowed);
	cpumask_and(&new_mask, in_mask, &cpus_allowed);
	for (;;) {
		ret = set_cpus_allowed_ptr(p, &new_mask);
		if (ret)
			break;
		// A cpuset change that raced with ours may have narrowed the task's CPUs since.
		cpuset_cpus_allowed(p, &cpus_allowed);
		if (cpumask_subset(&new_mask, &cpus_allowed))
			break;
		cpumask_copy(&new_mask, &cpus_allowed);
	}
out:
	put_task_struct(p);
	return ret;
}

static long do_sched_getaffinity(pid_t pid, struct cpumask *mask)
{
	struct task_struct *p = get_affinity_task(pid);
	unsigned long flags;

	if (!p)
		return -ESRCH;
	long ret = security_task_getscheduler(p);
	if (ret) {
		put_task_struct(p);
		return ret;
	}
	raw_spin_lock_irqsave(&p->pi_lock, flags);
	cpumask_and(mask, &p->cpus_allowed, cpu_active_mask);
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	put_task_struct(p);
	return 0;
}

SYSCALL_DEFINE3(sched_setaffinity, pid_t, pid, unsigned int, len, unsigned long __user *, user_mask_ptr)
{
	cpumask_t new_mask;

	// Bits past the buffer's end are CPUs the caller did not name: not allowed.
	cpumask_clear(&new_mask);
	if (copy_from_user(&new_mask, user_mask_ptr, min_t(size_t, len, sizeof(new_mask))))
		return -EFAULT;
	return do_sched_setaffinity(pid, &new_mask);
}

SYSCALL_DEFINE3(sched_getaffinity, pid_t, pid, unsigned int, len, unsigned long __user *, user_mask_ptr)
{
	cpumask_t mask;
	size_t retlen;
	long ret;

	if (!affinity_len_ok(len))
		return -EINVAL;
	ret = do_sched_getaffinity(pid, &mask);
	if (ret)
		return ret;
	retlen = min_t(size_t, len, sizeof(mask));
	if (copy_to_user(user_mask_ptr, &mask, retlen))
		return -EFAULT;
	return (long)retlen;
}

// ---- Task dumps ----

// State letters by lowest set state bit plus one; 0 is running.
static const char stat_nam[] = "RSDTtXZxKWP";

void sched_show_task(struct task_struct *p)
{
	unsigned long state = READ_ONCE(p->state);
	int ppid = 0;

	if (state)
		state = __ffs(state) + 1;
	printk(KERN_INFO "%-15.15s %c", p->comm, state < sizeof(stat_nam) - 1 ? stat_nam[state] : '?');
	if (state == TASK_RUNNING)
		printk(KERN_CONT " running  ");
	else
		printk(KERN_CONT " %08lx ", thread_saved_pc(p));
	rcu_read_lock();
	if (pid_alive(p))
		ppid = rcu_dereference(p->real_parent)->pid;
	rcu_read_unlock();
	// The free stack is not measured: 0.
	printk(KERN_CONT "%5lu %5d %6d 0x%08lx\n", 0UL, p->pid, ppid,
	       (unsigned long)task_thread_info(p)->flags);
	print_worker_info(KERN_INFO, p);
	show_stack(p, NULL);
}

void show_state_filter(unsigned long state_filter)
{
	struct task_struct *g, *p;

	printk(KERN_INFO "  task                PC stack   pid father\n");
	rcu_read_lock();
	for_each_process(g) {
		p = g;
		do {
			// A long list on a slow console must not look like a lockup.
			touch_nmi_watchdog();
			if (!state_filter || (READ_ONCE(p->state) & state_filter))
				sched_show_task(p);
		} while_each_thread(g, p);
	}
	touch_all_softlockup_watchdogs();
	sysrq_sched_debug_show();
	rcu_read_unlock();
}

void dump_cpu_task(int cpu)
{
	pr_info("Task dump for CPU %d:\n", cpu);
	sched_show_task(cpu_curr(cpu));
}
