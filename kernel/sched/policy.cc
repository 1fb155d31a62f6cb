// Scheduling policies, priorities and nice values: how they are validated and changed.
//
// Changes take the task's pi_lock and then its run queue's lock, so a task's policy, priority,
// weight and class change atomically with respect to scheduling. A running task is put back and
// re-installed around the change.
#include "sched.h"
#include <norvo/errno.h>
#include <norvo/sched/signal.h>
#include <norvo/capability.h>
#include <norvo/mutex.h>
#include <norvo/sysctl.h>
#include <norvo/jiffies.h>
#include <norvo/math64.h>

// The fair policies and the idle policy are served by the fair class, the deadline policy by
// the deadline class; the real-time class does not take tasks yet, so requests for its policies
// are refused.
static inline bool policy_served(int policy)
{
	return fair_policy(policy) || idle_policy(policy) || dl_policy(policy);
}

static inline bool valid_policy(int policy)
{
	return idle_policy(policy) || fair_policy(policy) || rt_policy(policy) || dl_policy(policy);
}

static inline int normal_prio(struct task_struct *p)
{
	if (dl_policy((int)p->policy))
		return MAX_DL_PRIO - 1;
	if (rt_policy((int)p->policy))
		return MAX_RT_PRIO - 1 - (int)p->rt_priority;
	return p->static_prio;
}

// The priority a boost by a priority-inheritance mutex would give; no task is boosted until
// those mutexes exist.
static inline int rt_mutex_get_effective_prio(struct task_struct *, int newprio)
{
	return newprio;
}

// Lowering the nice value to `nice` stays within RLIMIT_NICE (which counts 20 - nice, so that 0
// is the neutral limit), or needs CAP_SYS_NICE.
bool can_nice(const struct task_struct *p, const int nice)
{
	unsigned long nice_rlim = (unsigned long)(20 - nice);

	return nice_rlim <= task_rlimit(p, RLIMIT_NICE) || capable(CAP_SYS_NICE);
}

void set_user_nice(struct task_struct *p, long nice)
{
	int old_prio, delta, queued;
	unsigned long flags;
	struct rq *rq;

	if (task_nice(p) == nice || nice < MIN_NICE || nice > MAX_NICE)
		return;
	rq = task_rq_lock(p, &flags);
	// Real-time and deadline tasks keep the value for when they return to a fair policy.
	if (dl_prio(p->prio) || rt_prio(p->prio) || dl_policy((int)p->policy) ||
	    rt_policy((int)p->policy)) {
		p->static_prio = (int)NICE_TO_PRIO(nice);
		goto out_unlock;
	}
	queued = task_on_rq_queued(p);
	if (queued)
		dequeue_task(rq, p, 0);

	p->static_prio = (int)NICE_TO_PRIO(nice);
	set_load_weight(p);
	old_prio = p->prio;
	p->normal_prio = normal_prio(p);
	p->prio = p->normal_prio;
	delta = p->prio - old_prio;

	if (queued) {
		enqueue_task(rq, p, 0);
		// A rise reschedules; so does a fall of the task that runs.
		if (delta < 0 || (delta > 0 && task_running(rq, p)))
			resched_curr(rq);
	}
out_unlock:
	task_rq_unlock(rq, p, &flags);
}

// ---- Deadline parameters and admission ----

// The real-time limits; the deadline class's bandwidth per CPU follows them.
int sysctl_sched_rt_period = 1000000;
int sysctl_sched_rt_runtime = 950000;

// runtime / period as a share of 2^20.
static u64 to_ratio(u64 period, u64 runtime)
{
	if (runtime == (u64)-1)
		return 1ULL << 20;
	if (period == 0)
		return 0;
	return div64_u64(runtime << 20, period);
}

// Below 2^10 ns the class cannot account a runtime; times with bit 63 set would read as negative
// when compared.
static bool __checkparam_dl(const struct sched_attr *attr)
{
	if (attr->sched_deadline == 0)
		return false;
	if (attr->sched_runtime < (1ULL << 10))
		return false;
	if ((attr->sched_deadline & (1ULL << 63)) || (attr->sched_period & (1ULL << 63)))
		return false;
	if ((attr->sched_period != 0 && attr->sched_period < attr->sched_deadline) ||
	    attr->sched_deadline < attr->sched_runtime)
		return false;
	return true;
}

static void __setparam_dl(struct task_struct *p, const struct sched_attr *attr)
{
	struct sched_dl_entity *dl_se = &p->dl;

	dl_se->dl_runtime = attr->sched_runtime;
	dl_se->dl_deadline = attr->sched_deadline;
	dl_se->dl_period = attr->sched_period ?: dl_se->dl_deadline;
	dl_se->flags = (unsigned int)attr->sched_flags;
	dl_se->dl_bw = to_ratio(dl_se->dl_period, dl_se->dl_runtime);
}

static bool dl_param_changed(struct task_struct *p, const struct sched_attr *attr)
{
	struct sched_dl_entity *dl_se = &p->dl;

	return dl_se->dl_runtime != attr->sched_runtime || dl_se->dl_deadline != attr->sched_deadline ||
	       dl_se->dl_period != attr->sched_period || dl_se->flags != attr->sched_flags;
}

void __dl_clear_params(struct task_struct *p)
{
	struct sched_dl_entity *dl_se = &p->dl;

	dl_se->dl_runtime = 0;
	dl_se->dl_deadline = 0;
	dl_se->dl_period = 0;
	dl_se->flags = 0;
	dl_se->dl_bw = 0;
	dl_se->dl_throttled = 0;
	dl_se->dl_new = 1;
	dl_se->dl_yielded = 0;
}

static inline bool task_has_dl_policy(struct task_struct *p)
{
	return dl_policy((int)p->policy);
}

static inline bool __dl_overflow(struct dl_bw *dl_b, int cpus, u64 old_bw, u64 new_bw)
{
	return dl_b->bw != (u64)-1 && dl_b->bw * (u64)cpus < dl_b->total_bw - old_bw + new_bw;
}

// Admission: the bandwidths of a root domain's deadline tasks must fit its active CPUs. Called
// with the task's run-queue lock; true refuses the change.
static bool dl_overflow(struct task_struct *p, int policy, const struct sched_attr *attr)
{
	struct dl_bw *dl_b = &task_rq(p)->rd->dl_bw;
	u64 period = attr->sched_period ?: attr->sched_deadline;
	u64 runtime = attr->sched_runtime;
	u64 new_bw = dl_policy(policy) ? to_ratio(period, runtime) : 0;
	struct cpumask active;
	int cpus, err = -1;

	if (new_bw == p->dl.dl_bw)
		return false;
	raw_spin_lock(&dl_b->lock);
	cpumask_and(&active, task_rq(p)->rd->span, cpu_active_mask);
	cpus = (int)cpumask_weight(&active);
	if (dl_policy(policy) && !task_has_dl_policy(p) && !__dl_overflow(dl_b, cpus, 0, new_bw)) {
		dl_b->total_bw += new_bw;
		err = 0;
	} else if (dl_policy(policy) && task_has_dl_policy(p) &&
		   !__dl_overflow(dl_b, cpus, p->dl.dl_bw, new_bw)) {
		dl_b->total_bw -= p->dl.dl_bw;
		dl_b->total_bw += new_bw;
		err = 0;
	} else if (!dl_policy(policy) && task_has_dl_policy(p)) {
		dl_b->total_bw -= p->dl.dl_bw;
		err = 0;
	}
	raw_spin_unlock(&dl_b->lock);
	return err != 0;
}

static void __setscheduler_params(struct task_struct *p, int policy, int nice,
				  unsigned int sched_priority, const struct sched_attr *attr)
{
	if (policy == -1)
		policy = (int)p->policy;
	p->policy = (unsigned int)policy;
	if (dl_policy(policy))
		__setparam_dl(p, attr);
	if (fair_policy(policy))
		p->static_prio = NICE_TO_PRIO(nice);
	p->rt_priority = sched_priority;
	p->normal_prio = normal_prio(p);
	set_load_weight(p);
}

static void check_class_changed(struct rq *rq, struct task_struct *p,
				const struct sched_class *prev_class, int oldprio)
{
	if (prev_class != p->sched_class) {
		if (prev_class->switched_from)
			prev_class->switched_from(rq, p);
		p->sched_class->switched_to(rq, p);
	} else if (oldprio != p->prio || dl_task(p)) {
		p->sched_class->prio_changed(rq, p, oldprio);
	}
}

// attr: the deadline parameters of a deadline request (NULL for the other policies).
static int __sched_setscheduler(struct task_struct *p, int policy, int nice,
				unsigned int sched_priority, bool reset_on_fork, bool keep_reset,
				const struct sched_attr *attr)
{
	int newprio = dl_policy(policy) ? MAX_DL_PRIO - 1 : MAX_RT_PRIO - 1 - (int)sched_priority;
	int oldprio, queued, running;
	const struct sched_class *prev_class;
	unsigned long flags;
	struct rq *rq;

	BUG_ON(in_interrupt());
	if (policy == -1) {
		policy = (int)p->policy;
		if (keep_reset)
			reset_on_fork = p->sched_reset_on_fork;
	} else if (!valid_policy(policy)) {
		return -EINVAL;
	}
	if (sched_priority > MAX_RT_PRIO - 1)
		return -EINVAL;
	if (rt_policy(policy) != (sched_priority != 0))
		return -EINVAL;
	if (!policy_served(policy))
		return -EINVAL;
	if (dl_policy(policy) && (!attr || !__checkparam_dl(attr)))
		return -EINVAL;

	rq = task_rq_lock(p, &flags);
	if (p == rq->stop) {
		task_rq_unlock(rq, p, &flags);
		return -EINVAL;
	}
	// Nothing to change.
	if (policy == (int)p->policy &&
	    (idle_policy(policy) || (fair_policy(policy) && p->static_prio == NICE_TO_PRIO(nice)) ||
	     (dl_policy(policy) && !dl_param_changed(p, attr)))) {
		p->sched_reset_on_fork = reset_on_fork;
		task_rq_unlock(rq, p, &flags);
		return 0;
	}

	if ((dl_policy(policy) || dl_task(p)) && dl_overflow(p, policy, attr)) {
		task_rq_unlock(rq, p, &flags);
		return -EBUSY;
	}

	p->sched_reset_on_fork = reset_on_fork;
	oldprio = p->prio;
	// A boosted task keeps its boost: only its stored parameters change.
	if (rt_mutex_get_effective_prio(p, newprio) == oldprio) {
		__setscheduler_params(p, policy, nice, sched_priority, attr);
		task_rq_unlock(rq, p, &flags);
		return 0;
	}

	queued = task_on_rq_queued(p);
	running = task_current(rq, p);
	if (queued)
		dequeue_task(rq, p, 0);
	if (running)
		put_prev_task(rq, p);
	prev_class = p->sched_class;

	__setscheduler_params(p, policy, nice, sched_priority, attr);
	p->prio = rt_mutex_get_effective_prio(p, p->normal_prio);
	if (dl_prio(p->prio))
		p->sched_class = &dl_sched_class;
	else if (rt_prio(p->prio))
		p->sched_class = &rt_sched_class;
	else
		p->sched_class = &fair_sched_class;

	if (running)
		set_curr_task(rq, p);
	if (queued)
		enqueue_task(rq, p, oldprio <= p->prio ? ENQUEUE_HEAD : 0);
	check_class_changed(rq, p, prev_class, oldprio);
	task_rq_unlock(rq, p, &flags);
	return 0;
}

// "sched_rr_timeslice_ms": milliseconds are written, ticks are kept; 0 or less restores the
// default.
int sched_rr_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	static DEFINE_MUTEX(mutex);
	int ret;

	mutex_lock(&mutex);
	ret = proc_dointvec(table, write, buffer, lenp, ppos);
	if (!ret && write)
		sched_rr_timeslice = sched_rr_timeslice <= 0 ? RR_TIMESLICE
							     : (int)msecs_to_jiffies(sched_rr_timeslice);
	mutex_unlock(&mutex);
	return ret;
}

// The policy layer's entries of the kernel directory of /proc/sys (the real-time bandwidth
// entries join with the real-time class).
struct ctl_table sched_policy_sysctls[] = {
	{ .procname = "sched_rr_timeslice_ms", .data = &sched_rr_timeslice, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = sched_rr_handler },
	{},
};

// Bit 30 of the policy asks for reset-on-fork.
#define SCHED_RESET_ON_FORK 0x40000000

static int _sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param)
{
	bool reset = false, keep = true;

	if (policy >= 0) {
		reset = (policy & SCHED_RESET_ON_FORK) != 0;
		policy &= ~SCHED_RESET_ON_FORK;
		keep = false;
	}
	return __sched_setscheduler(p, policy, task_nice(p), (unsigned int)param->sched_priority,
				    reset, keep, NULL);
}

int sched_setattr(struct task_struct *p, const struct sched_attr *attr)
{
	int policy = (int)attr->sched_policy;

	if (attr->sched_flags & ~(u64)SCHED_FLAG_RESET_ON_FORK)
		return -EINVAL;
	return __sched_setscheduler(p, policy, attr->sched_nice, attr->sched_priority,
				    attr->sched_flags & SCHED_FLAG_RESET_ON_FORK, policy == -1, attr);
}

// Permission checks join with credentials; until then both forms behave alike.
int sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param)
{
	return _sched_setscheduler(p, policy, param);
}

int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param)
{
	return _sched_setscheduler(p, policy, param);
}
