// Scheduling policies, priorities and nice values: how they are validated and changed.
//
// Changes take the task's pi_lock and then its run queue's lock, so a task's policy, priority,
// weight and class change atomically with respect to scheduling. A running task is put back and
// re-installed around the change.
#include <norvo/sched_trace.h>
#include "sched.h"
#include <norvo/errno.h>
#include <norvo/sched/signal.h>
#include <norvo/capability.h>
#include <norvo/mutex.h>
#include <norvo/sysctl.h>
#include <norvo/jiffies.h>
#include <norvo/security.h>
#include <norvo/cred.h>
#include <norvo/uaccess.h>
#include <norvo/syscalls.h>
#include <norvo/rtmutex.h>
#include <norvo/hardirq.h>
#include <norvo/math64.h>
#include <norvo/time.h>
#include <norvo/debugfs.h>
#include <norvo/seq_file.h>
#include <norvo/fs.h>
#include <norvo/init.h>
#include <norvo/string.h>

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
	if (dl_policy((int)p->policy) || rt_policy((int)p->policy)) {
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
	// A boosted task keeps its boost until the mutex is released.
	if (!rt_prio(p->prio))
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

// runtime / period as a share of 2^20.
u64 to_ratio(u64 period, u64 runtime)
{
	if (runtime == RUNTIME_INF)
		return 1ULL << 20;
	// runtime << 20 must not wrap (runtimes of 2^44 ns and more would come out tiny and pass
	// admission): scale both down together, which keeps the ratio.
	while (runtime > (~0ULL >> 20)) {
		runtime >>= 1;
		period >>= 1;
	}
	if (period == 0)
		return 0;
	return div64_u64(runtime << 20, period);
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

// Runtime at least 1 us-ish (2^10 ns), runtime <= deadline <= period, and no value so large
// that the class's signed arithmetic would see it negative.
int __checkparam_dl(const struct sched_attr *attr)
{
	if (attr->sched_deadline == 0)
		return 0;
	if (attr->sched_runtime < (1ULL << 10))
		return 0;
	if ((attr->sched_deadline & (1ULL << 63)) || (attr->sched_period & (1ULL << 63)))
		return 0;
	if ((attr->sched_period != 0 && attr->sched_period < attr->sched_deadline) ||
	    attr->sched_deadline < attr->sched_runtime)
		return 0;
	return 1;
}

void __setparam_dl(struct task_struct *p, const struct sched_attr *attr)
{
	struct sched_dl_entity *dl_se = &p->dl;

	dl_se->dl_runtime = attr->sched_runtime;
	dl_se->dl_deadline = attr->sched_deadline;
	dl_se->dl_period = attr->sched_period ?: dl_se->dl_deadline;
	dl_se->flags = (unsigned int)attr->sched_flags;
	dl_se->dl_bw = to_ratio(dl_se->dl_period, dl_se->dl_runtime);
}

void __getparam_dl(struct task_struct *p, struct sched_attr *attr)
{
	struct sched_dl_entity *dl_se = &p->dl;

	attr->sched_priority = p->rt_priority;
	attr->sched_runtime = dl_se->dl_runtime;
	attr->sched_deadline = dl_se->dl_deadline;
	attr->sched_period = dl_se->dl_period;
	attr->sched_flags = dl_se->flags;
}

bool dl_param_changed(struct task_struct *p, const struct sched_attr *attr)
{
	struct sched_dl_entity *dl_se = &p->dl;

	return dl_se->dl_runtime != attr->sched_runtime ||
	       dl_se->dl_deadline != attr->sched_deadline ||
	       dl_se->dl_period != attr->sched_period || dl_se->flags != attr->sched_flags;
}

// Active CPUs of the root domain: the capacity the admitted bandwidth is spread over.
static int dl_bw_cpus(int i)
{
	struct root_domain *rd = cpu_rq(i)->rd;
	int cpus = 0;

	for_each_cpu_and(i, rd->span, cpu_active_mask)
		cpus++;
	return cpus;
}

static inline bool __dl_overflow(struct dl_bw *dl_b, int cpus, u64 old_bw, u64 new_bw)
{
	return dl_b->bw != RUNTIME_INF && dl_b->bw * (u64)cpus < dl_b->total_bw - old_bw + new_bw;
}

// Admits p's change to `policy` with attr's parameters into its root domain's deadline
// bandwidth: 0 when admitted (and accounted), -1 when it would not fit.
int sched_dl_overflow(struct task_struct *p, int policy, const struct sched_attr *attr)
{
	struct dl_bw *dl_b = &task_rq(p)->rd->dl_bw;
	u64 period = attr->sched_period ?: attr->sched_deadline;
	u64 new_bw = dl_policy(policy) ? to_ratio(period, attr->sched_runtime) : 0;
	bool has_dl = dl_policy((int)p->policy);
	int cpus, err = -1;

	if (new_bw == p->dl.dl_bw)
		return 0;
	raw_spin_lock(&dl_b->lock);
	cpus = dl_bw_cpus(task_cpu(p));
	if (dl_policy(policy) && !has_dl && !__dl_overflow(dl_b, cpus, 0, new_bw)) {
		dl_b->total_bw += new_bw;
		err = 0;
	} else if (dl_policy(policy) && has_dl && !__dl_overflow(dl_b, cpus, p->dl.dl_bw, new_bw)) {
		dl_b->total_bw = dl_b->total_bw - p->dl.dl_bw + new_bw;
		err = 0;
	} else if (!dl_policy(policy) && has_dl) {
		dl_b->total_bw -= p->dl.dl_bw;
		err = 0;
	}
	raw_spin_unlock(&dl_b->lock);
	return err;
}

// The new global limit must still hold what every root domain has admitted.
int sched_dl_global_validate(void)
{
	u64 new_bw = global_rt_bw();
	unsigned long flags;
	int cpu, ret = 0;

	for_each_possible_cpu(cpu) {
		struct dl_bw *dl_b;

		rcu_read_lock_sched();
		dl_b = &cpu_rq(cpu)->rd->dl_bw;
		raw_spin_lock_irqsave(&dl_b->lock, flags);
		if (new_bw < dl_b->total_bw)
			ret = -EBUSY;
		raw_spin_unlock_irqrestore(&dl_b->lock, flags);
		rcu_read_unlock_sched();
		if (ret)
			break;
	}
	return ret;
}

void sched_dl_do_global(void)
{
	u64 new_bw = global_rt_bw();
	unsigned long flags;
	int cpu;

	def_dl_bandwidth.dl_period = global_rt_period();
	def_dl_bandwidth.dl_runtime = global_rt_runtime();
	for_each_possible_cpu(cpu) {
		struct dl_bw *dl_b;

		rcu_read_lock_sched();
		dl_b = &cpu_rq(cpu)->rd->dl_bw;
		raw_spin_lock_irqsave(&dl_b->lock, flags);
		dl_b->bw = new_bw;
		raw_spin_unlock_irqrestore(&dl_b->lock, flags);
		rcu_read_unlock_sched();
	}
}

// ---- Changing the policy ----

static void __setscheduler_params(struct task_struct *p, const struct sched_attr *attr)
{
	int policy = (int)attr->sched_policy;

	if (policy == -1)
		policy = (int)p->policy;
	p->policy = (unsigned int)policy;
	if (dl_policy(policy))
		__setparam_dl(p, attr);
	else if (fair_policy(policy))
		p->static_prio = NICE_TO_PRIO(attr->sched_nice);
	p->rt_priority = attr->sched_priority;
	p->normal_prio = normal_prio(p);
	set_load_weight(p);
}

static void check_class_changed(struct rq *rq, struct task_struct *p,
				const struct sched_class *prev_class, int oldprio)
{
	if (prev_class != p->sched_class) {
		if (prev_class->switched_from)
			prev_class->switched_from(rq, p);
		if (p->sched_class->switched_to)
			p->sched_class->switched_to(rq, p);
	} else if (oldprio != p->prio || dl_task(p)) {
		if (p->sched_class->prio_changed)
			p->sched_class->prio_changed(rq, p, oldprio);
	}
}

static inline const struct sched_class *class_of_prio(int prio)
{
	if (dl_prio(prio))
		return &dl_sched_class;
	if (rt_prio(prio))
		return &rt_sched_class;
	return &fair_sched_class;
}

// The caller acts for p's owner: its effective uid is p's effective or real uid.
static bool check_same_owner(struct task_struct *p)
{
	const struct cred *cred = current_cred(), *pcred;
	bool match;

	rcu_read_lock();
	pcred = __task_cred(p);
	match = uid_eq(cred->euid, pcred->euid) || uid_eq(cred->euid, pcred->uid);
	rcu_read_unlock();
	return match;
}

static int __sched_setscheduler(struct task_struct *p, const struct sched_attr *attr, bool user)
{
	int newprio = dl_policy((int)attr->sched_policy) ? MAX_DL_PRIO - 1
						   : MAX_RT_PRIO - 1 - (int)attr->sched_priority;
	int oldprio, oldpolicy = -1, queued, running, retval, reset_on_fork;
	int policy = (int)attr->sched_policy;
	const struct sched_class *prev_class;
	unsigned long flags;
	struct rq *rq;

	BUG_ON(in_interrupt());
recheck:
	if (policy < 0) {
		reset_on_fork = p->sched_reset_on_fork;
		policy = oldpolicy = (int)p->policy;
	} else {
		reset_on_fork = !!(attr->sched_flags & SCHED_FLAG_RESET_ON_FORK);
		if (!valid_policy(policy))
			return -EINVAL;
	}
	if (attr->sched_flags & ~(u64)SCHED_FLAG_RESET_ON_FORK)
		return -EINVAL;
	// Valid priorities: 1..99 for the real-time policies, 0 for the others.
	if (attr->sched_priority > MAX_RT_PRIO - 1)
		return -EINVAL;
	if ((dl_policy(policy) && !__checkparam_dl(attr)) ||
	    (rt_policy(policy) != (attr->sched_priority != 0)))
		return -EINVAL;

	if (user && !capable(CAP_SYS_NICE)) {
		if (fair_policy(policy) && attr->sched_nice < task_nice(p) &&
		    !can_nice(p, attr->sched_nice))
			return -EPERM;
		if (rt_policy(policy)) {
			unsigned long rlim_rtprio = task_rlimit(p, RLIMIT_RTPRIO);

			// Without a limit no real-time policy may be taken; with one, the priority
			// may rise up to it, and may always fall.
			if (policy != (int)p->policy && !rlim_rtprio)
				return -EPERM;
			if (attr->sched_priority > p->rt_priority && attr->sched_priority > rlim_rtprio)
				return -EPERM;
		}
		// Deadline admission reserves CPU time for good: never without the capability.
		if (dl_policy(policy))
			return -EPERM;
		// Leaving the idle policy is a rise like lowering the nice value.
		if (idle_policy((int)p->policy) && !idle_policy(policy) && !can_nice(p, task_nice(p)))
			return -EPERM;
		if (!check_same_owner(p))
			return -EPERM;
		if (p->sched_reset_on_fork && !reset_on_fork)
			return -EPERM;
	}
	if (user) {
		retval = security_task_setscheduler(p);
		if (retval)
			return retval;
	}

	rq = task_rq_lock(p, &flags);
	if (p == rq->stop) {
		task_rq_unlock(rq, p, &flags);
		return -EINVAL;
	}
	// Nothing to change: no requeue, only the flag.
	if (unlikely(policy == (int)p->policy)) {
		if (fair_policy(policy) && attr->sched_nice != task_nice(p))
			goto change;
		if (rt_policy(policy) && attr->sched_priority != p->rt_priority)
			goto change;
		if (dl_policy(policy) && dl_param_changed(p, attr))
			goto change;
		p->sched_reset_on_fork = reset_on_fork;
		task_rq_unlock(rq, p, &flags);
		return 0;
	}
change:
	if (user && dl_policy(policy) && dl_bandwidth_enabled()) {
		// Admission is per root domain: the task must be able to use all of it.
		if (!cpumask_subset(rq->rd->span, &p->cpus_allowed) || rq->rd->dl_bw.bw == 0) {
			task_rq_unlock(rq, p, &flags);
			return -EPERM;
		}
	}
	// The policy was read unlocked: if it changed meanwhile, check everything again.
	if (unlikely(oldpolicy != -1 && oldpolicy != (int)p->policy)) {
		policy = oldpolicy = -1;
		task_rq_unlock(rq, p, &flags);
		goto recheck;
	}
	if ((dl_policy(policy) || dl_task(p)) && sched_dl_overflow(p, policy, attr)) {
		task_rq_unlock(rq, p, &flags);
		return -EBUSY;
	}

	p->sched_reset_on_fork = reset_on_fork;
	oldprio = p->prio;
	// A boosted task keeps its boost: only its stored parameters change.
	if (rt_mutex_get_effective_prio(p, newprio) == oldprio) {
		__setscheduler_params(p, attr);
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

	__setscheduler_params(p, attr);
	p->prio = rt_mutex_get_effective_prio(p, p->normal_prio);
	p->sched_class = class_of_prio(p->prio);

	if (running)
		set_curr_task(rq, p);
	// A task that did not rise goes first at its level: it keeps its turn.
	if (queued)
		enqueue_task(rq, p, oldprio <= p->prio ? ENQUEUE_HEAD : 0);
	check_class_changed(rq, p, prev_class, oldprio);
	task_rq_unlock(rq, p, &flags);

	rt_mutex_adjust_pi(p);
	return 0;
}

static int _sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param,
			       bool check)
{
	struct sched_attr attr = {};

	attr.sched_policy = (u32)policy;
	attr.sched_priority = (u32)param->sched_priority;
	attr.sched_nice = task_nice(p);
	// -1 keeps the policy and with it the flag.
	if (policy >= 0 && (policy & SCHED_RESET_ON_FORK)) {
		attr.sched_flags |= SCHED_FLAG_RESET_ON_FORK;
		attr.sched_policy = (u32)(policy & ~SCHED_RESET_ON_FORK);
	}
	return __sched_setscheduler(p, &attr, check);
}

int sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param)
{
	return _sched_setscheduler(p, policy, param, true);
}

// For the kernel's own threads: no permission checks.
int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param)
{
	return _sched_setscheduler(p, policy, param, false);
}

int sched_setattr(struct task_struct *p, const struct sched_attr *attr)
{
	return __sched_setscheduler(p, attr, true);
}

// ---- Priority inheritance ----

// The deadline waiter a must run before b.
static inline bool dl_entity_preempt(struct sched_dl_entity *a, struct sched_dl_entity *b)
{
	return (s64)(a->deadline - b->deadline) < 0;
}

// Boosts or unboosts p to prio, moving it between classes as needed. The caller holds
// p->pi_lock.
void rt_mutex_setprio(struct task_struct *p, int prio)
{
	int oldprio, queued, running, enqueue_flag = 0;
	const struct sched_class *prev_class;
	struct rq *rq;

	BUG_ON(prio > MAX_PRIO);
	rq = __task_rq_lock(p);

	// The idle task never waits on a mutex, so it is never anyone's booster or boostee.
	if (unlikely(p == rq->idle)) {
		WARN_ON(p != rq->curr);
		WARN_ON(p->pi_blocked_on);
		goto out_unlock;
	}

	trace_sched_pi_setprio(p, prio);
	oldprio = p->prio;
	prev_class = p->sched_class;
	queued = task_on_rq_queued(p);
	running = task_current(rq, p);
	if (queued)
		dequeue_task(rq, p, 0);
	if (running)
		put_prev_task(rq, p);

	if (dl_prio(prio)) {
		struct task_struct *pi_task = rt_mutex_get_top_task(p);

		if (!dl_prio(p->normal_prio) || (pi_task && dl_entity_preempt(&pi_task->dl, &p->dl))) {
			p->dl.dl_boosted = 1;
			p->dl.dl_throttled = 0;
			enqueue_flag = ENQUEUE_REPLENISH;
		} else {
			p->dl.dl_boosted = 0;
		}
		p->sched_class = &dl_sched_class;
	} else if (rt_prio(prio)) {
		if (dl_prio(oldprio))
			p->dl.dl_boosted = 0;
		if (oldprio < prio)
			enqueue_flag = ENQUEUE_HEAD;
		p->sched_class = &rt_sched_class;
	} else {
		if (dl_prio(oldprio))
			p->dl.dl_boosted = 0;
		if (rt_prio(oldprio))
			p->rt.timeout = 0;
		p->sched_class = &fair_sched_class;
	}

	p->prio = prio;
	if (running)
		set_curr_task(rq, p);
	if (queued)
		enqueue_task(rq, p, enqueue_flag);
	check_class_changed(rq, p, prev_class, oldprio);
out_unlock:
	raw_spin_unlock(&rq->lock);
}

static void normalize_task(struct task_struct *p, const struct sched_attr *attr)
{
	const struct sched_class *prev_class;
	int queued, oldprio;
	unsigned long flags;
	struct rq *rq;

	p->se.exec_start = 0;
	if (!dl_task(p) && !rt_task(p)) {
		if (task_nice(p) < 0)
			set_user_nice(p, 0);
		return;
	}
	rq = task_rq_lock(p, &flags);
	queued = task_on_rq_queued(p);
	if (queued)
		dequeue_task(rq, p, 0);
	prev_class = p->sched_class;
	oldprio = p->prio;
	__setscheduler_params(p, attr);
	p->prio = p->normal_prio;
	p->sched_class = class_of_prio(p->prio);
	if (queued) {
		enqueue_task(rq, p, 0);
		resched_curr(rq);
	}
	check_class_changed(rq, p, prev_class, oldprio);
	task_rq_unlock(rq, p, &flags);
}

// The emergency reset: every user real-time or deadline task becomes a normal nice-0 task, and
// negative nice values of the others are undone.
void normalize_rt_tasks(void)
{
	struct task_struct *g, *p;
	struct sched_attr attr = {};

	attr.sched_policy = SCHED_NORMAL;
	read_lock(&tasklist_lock);
	for_each_process(g) {
		p = g;
		do {
			if (!(p->flags & PF_KTHREAD))
				normalize_task(p, &attr);
		} while_each_thread(g, p);
	}
	read_unlock(&tasklist_lock);
}

// ---- System calls ----

// pid 0 is the caller. Takes a reference; null when there is no such task.
static struct task_struct *get_process_by_pid(pid_t pid)
{
	struct task_struct *p;

	rcu_read_lock();
	p = pid ? find_task_by_vpid(pid) : current;
	if (p)
		get_task_struct(p);
	rcu_read_unlock();
	return p;
}

SYSCALL_DEFINE1(nice, int, increment)
{
	long nice;
	int retval;

	// Clamped first so that the sum below cannot overflow.
	increment = clamp(increment, -NICE_WIDTH, NICE_WIDTH);
	nice = task_nice(current) + increment;
	nice = clamp_t(long, nice, MIN_NICE, MAX_NICE);
	if (increment < 0 && !can_nice(current, (int)nice))
		return -EPERM;
	retval = security_task_setnice(current, (int)nice);
	if (retval)
		return retval;
	set_user_nice(current, nice);
	return 0;
}

static long do_sched_setscheduler(pid_t pid, int policy, struct sched_param __user *param)
{
	struct sched_param lparam;
	struct task_struct *p;
	long retval;

	if (!param || pid < 0)
		return -EINVAL;
	if (copy_from_user(&lparam, param, sizeof(lparam)))
		return -EFAULT;
	p = get_process_by_pid(pid);
	if (!p)
		return -ESRCH;
	retval = sched_setscheduler(p, policy, &lparam);
	put_task_struct(p);
	return retval;
}

SYSCALL_DEFINE3(sched_setscheduler, pid_t, pid, int, policy, struct sched_param __user *, param)
{
	if (policy < 0)
		return -EINVAL;
	return do_sched_setscheduler(pid, policy, param);
}

SYSCALL_DEFINE2(sched_setparam, pid_t, pid, struct sched_param __user *, param)
{
	return do_sched_setscheduler(pid, -1, param);
}

// Reads the caller's record, of whatever size its version has. A record from a newer version
// is taken only if everything this version does not know is zero; a refused size is answered
// with the size this version knows.
static int sched_copy_attr(struct sched_attr __user *uattr, struct sched_attr *attr)
{
	u32 size;
	int ret;

	if (!access_ok(VERIFY_WRITE, uattr, SCHED_ATTR_SIZE_VER0))
		return -EFAULT;
	memset(attr, 0, sizeof(*attr));
	ret = get_user(size, &uattr->size);
	if (ret)
		return ret;
	if (size > PAGE_SIZE)
		goto err_size;
	if (!size)
		size = SCHED_ATTR_SIZE_VER0;
	if (size < SCHED_ATTR_SIZE_VER0)
		goto err_size;
	if (size > sizeof(*attr)) {
		unsigned char __user *addr = (unsigned char __user *)uattr + sizeof(*attr);
		unsigned char __user *end = (unsigned char __user *)uattr + size;

		for (; addr < end; addr++) {
			unsigned char val;

			ret = get_user(val, addr);
			if (ret)
				return ret;
			if (val)
				goto err_size;
		}
		size = sizeof(*attr);
	}
	if (copy_from_user(attr, uattr, size))
		return -EFAULT;
	attr->sched_nice = clamp(attr->sched_nice, MIN_NICE, MAX_NICE);
	return 0;

err_size:
	put_user((u32)sizeof(*attr), &uattr->size);
	return -E2BIG;
}

SYSCALL_DEFINE3(sched_setattr, pid_t, pid, struct sched_attr __user *, uattr, unsigned int, flags)
{
	struct sched_attr attr;
	struct task_struct *p;
	int retval;

	if (!uattr || pid < 0 || flags)
		return -EINVAL;
	retval = sched_copy_attr(uattr, &attr);
	if (retval)
		return retval;
	if ((int)attr.sched_policy < 0)
		return -EINVAL;
	p = get_process_by_pid(pid);
	if (!p)
		return -ESRCH;
	retval = sched_setattr(p, &attr);
	put_task_struct(p);
	return retval;
}

SYSCALL_DEFINE1(sched_getscheduler, pid_t, pid)
{
	struct task_struct *p;
	int retval;

	if (pid < 0)
		return -EINVAL;
	p = get_process_by_pid(pid);
	if (!p)
		return -ESRCH;
	retval = security_task_getscheduler(p);
	if (!retval)
		retval = (int)p->policy | (p->sched_reset_on_fork ? SCHED_RESET_ON_FORK : 0);
	put_task_struct(p);
	return retval;
}

SYSCALL_DEFINE2(sched_getparam, pid_t, pid, struct sched_param __user *, param)
{
	struct sched_param lp = { .sched_priority = 0 };
	struct task_struct *p;
	int retval;

	if (!param || pid < 0)
		return -EINVAL;
	p = get_process_by_pid(pid);
	if (!p)
		return -ESRCH;
	retval = security_task_getscheduler(p);
	if (!retval && rt_policy((int)p->policy))
		lp.sched_priority = (int)p->rt_priority;
	put_task_struct(p);
	if (retval)
		return retval;
	return copy_to_user(param, &lp, sizeof(lp)) ? -EFAULT : 0;
}

SYSCALL_DEFINE4(sched_getattr, pid_t, pid, struct sched_attr __user *, uattr, unsigned int, size,
		unsigned int, flags)
{
	struct sched_attr attr = {};
	struct task_struct *p;
	int retval;

	if (!uattr || pid < 0 || size > PAGE_SIZE || size < SCHED_ATTR_SIZE_VER0 || flags)
		return -EINVAL;
	p = get_process_by_pid(pid);
	if (!p)
		return -ESRCH;
	retval = security_task_getscheduler(p);
	if (retval) {
		put_task_struct(p);
		return retval;
	}
	attr.size = SCHED_ATTR_SIZE_VER0;
	attr.sched_policy = p->policy;
	if (p->sched_reset_on_fork)
		attr.sched_flags |= SCHED_FLAG_RESET_ON_FORK;
	if (dl_policy((int)p->policy))
		__getparam_dl(p, &attr);
	else if (rt_policy((int)p->policy))
		attr.sched_priority = p->rt_priority;
	else
		attr.sched_nice = task_nice(p);
	put_task_struct(p);
	return copy_to_user(uattr, &attr, SCHED_ATTR_SIZE_VER0) ? -EFAULT : 0;
}

SYSCALL_DEFINE1(sched_get_priority_max, int, policy)
{
	if (rt_policy(policy))
		return MAX_USER_RT_PRIO - 1;
	if (fair_policy(policy) || idle_policy(policy) || dl_policy(policy))
		return 0;
	return -EINVAL;
}

SYSCALL_DEFINE1(sched_get_priority_min, int, policy)
{
	if (rt_policy(policy))
		return 1;
	if (fair_policy(policy) || idle_policy(policy) || dl_policy(policy))
		return 0;
	return -EINVAL;
}

SYSCALL_DEFINE2(sched_rr_get_interval, pid_t, pid, struct timespec __user *, interval)
{
	unsigned int time_slice = 0;
	struct task_struct *p;
	struct timespec t;
	unsigned long flags;
	struct rq *rq;
	int retval;

	if (pid < 0)
		return -EINVAL;
	p = get_process_by_pid(pid);
	if (!p)
		return -ESRCH;
	retval = security_task_getscheduler(p);
	if (retval) {
		put_task_struct(p);
		return retval;
	}
	rq = task_rq_lock(p, &flags);
	if (p->sched_class->get_rr_interval)
		time_slice = p->sched_class->get_rr_interval(rq, p);
	task_rq_unlock(rq, p, &flags);
	put_task_struct(p);
	jiffies_to_timespec(time_slice, &t);
	return copy_to_user(interval, &t, sizeof(t)) ? -EFAULT : 0;
}

// ---- Sysctls ----

int sysctl_sched_rt_period = 1000000;
int sysctl_sched_rt_runtime = 950000;
unsigned int sysctl_timer_migration = 1;

static int sched_rt_global_validate(void)
{
	int period = sysctl_sched_rt_period, runtime = sysctl_sched_rt_runtime;

	// A period of 0 or less would divide by zero or never end; a runtime above the period
	// (compared unsigned, so any negative other than -1 is refused too) means nothing.
	if (period <= 0)
		return -EINVAL;
	if (runtime != -1 && (unsigned int)runtime > (unsigned int)period)
		return -EINVAL;
	return 0;
}

static void sched_rt_do_global(void)
{
	u64 runtime = global_rt_runtime();
	unsigned long flags;
	int i;

	raw_spin_lock_irqsave(&def_rt_bandwidth.rt_runtime_lock, flags);
	for_each_possible_cpu(i) {
		struct rt_rq *rt_rq = &cpu_rq(i)->rt;

		raw_spin_lock(&rt_rq->rt_runtime_lock);
		rt_rq->rt_runtime = runtime;
		raw_spin_unlock(&rt_rq->rt_runtime_lock);
	}
	def_rt_bandwidth.rt_runtime = runtime;
	def_rt_bandwidth.rt_period = ns_to_ktime((s64)global_rt_period());
	raw_spin_unlock_irqrestore(&def_rt_bandwidth.rt_runtime_lock, flags);
}

int sched_rt_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
		     loff_t *ppos)
{
	static DEFINE_MUTEX(mutex);
	int old_period, old_runtime, ret;

	mutex_lock(&mutex);
	old_period = sysctl_sched_rt_period;
	old_runtime = sysctl_sched_rt_runtime;
	ret = proc_dointvec(table, write, buffer, lenp, ppos);
	if (!ret && write) {
		ret = sched_rt_global_validate();
		if (!ret)
			ret = sched_dl_global_validate();
		if (!ret) {
			sched_rt_do_global();
			sched_dl_do_global();
		} else {
			sysctl_sched_rt_period = old_period;
			sysctl_sched_rt_runtime = old_runtime;
		}
	}
	mutex_unlock(&mutex);
	return ret;
}

// "sched_rr_timeslice_ms": milliseconds both ways, ticks kept, so that writing back what was
// read leaves the slice as it was. 0 or less restores the default.
int sched_rr_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	static DEFINE_MUTEX(mutex);
	struct ctl_table t = *table;
	int ms, ret;

	mutex_lock(&mutex);
	ms = (int)jiffies_to_msecs((unsigned long)sched_rr_timeslice);
	t.data = &ms;
	t.maxlen = sizeof(ms);
	ret = proc_dointvec(&t, write, buffer, lenp, ppos);
	if (!ret && write)
		sched_rr_timeslice = ms <= 0 ? RR_TIMESLICE : (int)msecs_to_jiffies((unsigned int)ms);
	mutex_unlock(&mutex);
	return ret;
}

static int sysctl_one = 1;
static int sysctl_zero;

// The policy layer's entries of the kernel directory of /proc/sys.
struct ctl_table sched_policy_sysctls[] = {
	{ .procname = "sched_rr_timeslice_ms", .data = &sched_rr_timeslice, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = sched_rr_handler },
	{ .procname = "sched_rt_period_us", .data = &sysctl_sched_rt_period,
	  .maxlen = sizeof(int), .mode = 0644, .proc_handler = sched_rt_handler },
	{ .procname = "sched_rt_runtime_us", .data = &sysctl_sched_rt_runtime,
	  .maxlen = sizeof(int), .mode = 0644, .proc_handler = sched_rt_handler },
	// 0 would make the averaging window empty: every CPU would loop at its next tick.
	{ .procname = "sched_time_avg_ms", .data = &sysctl_sched_time_avg,
	  .maxlen = sizeof(unsigned int), .mode = 0644, .proc_handler = proc_dointvec_minmax,
	  .extra1 = &sysctl_one },
	{ .procname = "timer_migration", .data = &sysctl_timer_migration,
	  .maxlen = sizeof(unsigned int), .mode = 0644, .proc_handler = proc_dointvec_minmax,
	  .extra1 = &sysctl_zero, .extra2 = &sysctl_one },
	{},
};

// ---- The feature switch board ----

const char *const sched_feat_names[__SCHED_FEAT_NR] = {
	"GENTLE_FAIR_SLEEPERS", "START_DEBIT",	   "NEXT_BUDDY",	"LAST_BUDDY",
	"CACHE_HOT_BUDDY",	"WAKEUP_PREEMPTION", "ARCH_CAPACITY",	"HRTICK",
	"DOUBLE_TICK",		"LB_BIAS",	   "NONTASK_CAPACITY", "TTWU_QUEUE",
	"RT_PUSH_IPI",		"FORCE_SD_OVERLAP",  "RT_RUNTIME_SHARE", "LB_MIN",
};

int sched_feat_set(const char *cmp)
{
	bool neg = false;
	int i;

	if (!strncmp(cmp, "NO_", 3)) {
		neg = true;
		cmp += 3;
	}
	for (i = 0; i < __SCHED_FEAT_NR; i++) {
		if (strcmp(cmp, sched_feat_names[i]))
			continue;
		if (neg)
			__atomic_and_fetch(&sysctl_sched_features, ~(1U << i), __ATOMIC_RELAXED);
		else
			__atomic_or_fetch(&sysctl_sched_features, 1U << i, __ATOMIC_RELAXED);
		return i;
	}
	return -EINVAL;
}

static int sched_feat_show(struct seq_file *m, void *)
{
	unsigned int feat = READ_ONCE(sysctl_sched_features);

	for (int i = 0; i < __SCHED_FEAT_NR; i++) {
		if (!(feat & (1U << i)))
			seq_puts(m, "NO_");
		seq_printf(m, "%s ", sched_feat_names[i]);
	}
	seq_puts(m, "\n");
	return 0;
}

static ssize_t sched_feat_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	size_t take = min_t(size_t, cnt, 63);
	struct inode *inode = file_inode(filp);
	char buf[64];
	int i;

	if (copy_from_user(buf, ubuf, take))
		return -EFAULT;
	buf[take] = 0;
	inode_lock(inode);
	i = sched_feat_set(strim(buf));
	inode_unlock(inode);
	if (i < 0)
		return i;
	*ppos += (loff_t)cnt;
	return (ssize_t)cnt;
}

static int sched_feat_open(struct inode *, struct file *filp)
{
	return single_open(filp, sched_feat_show, NULL);
}

static const struct file_operations sched_feat_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = sched_feat_write,
	.open = sched_feat_open,
	.release = single_release,
};

static int __init sched_init_debug(void)
{
	debugfs_create_file("sched_features", 0644, NULL, NULL, &sched_feat_fops);
	return 0;
}
late_initcall(sched_init_debug);
