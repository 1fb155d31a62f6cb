// Fair-class load balancing between CPUs, and when it runs: one pass (load_balance) measures the
// groups of one domain, picks the busiest group and queue and pulls fair tasks to this CPU;
// the periodic balancer runs passes from SCHED_SOFTIRQ, the new-idle balancer from
// pick_next_task_fair, and one idle CPU balances for all whose tick is stopped.
//
// A pass reads other CPUs' run-queue fields without their locks, so its statistics are only
// approximate. It locks the source run queue only while detaching and the destination only
// while attaching, never both: a task in between is marked migrating, and paths that lock a
// task's run queue wait while it is. Loads are compared by cross-multiplication in 64 bits:
// weighted loads times capacities pass 2^32 on a busy machine.
//
// The domain fields nr_balance_failed, balance_interval, last_balance and the group capacity's
// imbalance flag belong to the balancing CPU and change without locks.
#include "sched.h"
#include <norvo/kernel.h>
#include <norvo/math64.h>
#include <norvo/interrupt.h>
#include <norvo/init.h>
#include <norvo/hardirq.h>
#include <norvo/notifier.h>
#include <norvo/sysctl.h>
#include <asm/smp_ops.h>

unsigned int sysctl_sched_nr_migrate = 32;
// The source lock is dropped every this many tasks examined.
static constexpr unsigned int sched_nr_migrate_break = 32;
// Back-off limit, in milliseconds, after a pass found only pinned tasks.
static constexpr unsigned int MAX_PINNED_INTERVAL = 512;

// The balancer's entries of the kernel directory of /proc/sys.
struct ctl_table sched_balance_sysctls[] = {
	{ .procname = "sched_nr_migrate", .data = &sysctl_sched_nr_migrate,
	  .maxlen = sizeof(unsigned int), .mode = 0644, .proc_handler = proc_dointvec },
	{},
};

// HZ / 10 per online CPU: recomputed as CPUs come and go.
unsigned long max_load_balance_interval = HZ / 10;

// Candidate CPUs of the pass running on this CPU.
static DEFINE_PER_CPU(struct cpumask, load_balance_mask);

void update_max_interval(void)
{
	max_load_balance_interval = HZ * num_online_cpus() / 10;
}

// ---- Capacity ----

unsigned long capacity_of(int cpu)
{
	return cpu_rq(cpu)->cpu_capacity;
}

static unsigned long capacity_orig_of(int cpu)
{
	return cpu_rq(cpu)->cpu_capacity_orig;
}

// Hyper-threads share one core: each gets its part of the core's gain.
static unsigned long arch_scale_cpu_capacity(struct sched_domain *sd, int)
{
	if (sd && (sd->flags & SD_SHARE_CPUCAPACITY) && sd->span_weight > 1)
		return sd->smt_gain / sd->span_weight;
	return SCHED_CAPACITY_SCALE;
}

// The share of the recent past left to the fair class by real-time and deadline work.
static unsigned long scale_rt_capacity(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	u64 total, used, age_stamp, avg;
	s64 delta;

	age_stamp = READ_ONCE(rq->age_stamp);
	avg = READ_ONCE(rq->rt_avg);
	delta = (s64)(__rq_clock_broken(rq) - age_stamp);
	if (unlikely(delta < 0))
		delta = 0;
	total = (u64)sysctl_sched_time_avg * NSEC_PER_MSEC / 2 + (u64)delta;
	used = div64_u64(avg, total);
	if (likely(used < SCHED_CAPACITY_SCALE))
		return SCHED_CAPACITY_SCALE - (unsigned long)used;
	return 1;
}

static void update_cpu_capacity(struct sched_domain *sd, int cpu)
{
	unsigned long capacity = SCHED_CAPACITY_SCALE;
	struct sched_group *sdg = sd->groups;

	if (sched_feat(ARCH_CAPACITY))
		capacity = capacity * arch_scale_cpu_capacity(sd, cpu) >> SCHED_CAPACITY_SHIFT;
	cpu_rq(cpu)->cpu_capacity_orig = capacity;

	capacity = capacity * scale_rt_capacity(cpu) >> SCHED_CAPACITY_SHIFT;
	if (!capacity)
		capacity = 1;
	cpu_rq(cpu)->cpu_capacity = capacity;
	sdg->sgc->capacity = (unsigned int)capacity;
}

static unsigned long balance_interval_jiffies(unsigned long ms)
{
	return clamp(msecs_to_jiffies((unsigned int)ms), 1UL, max_load_balance_interval);
}

void update_group_capacity(struct sched_domain *sd, int cpu)
{
	struct sched_domain *child = sd->child;
	struct sched_group *group, *sdg = sd->groups;
	unsigned long capacity = 0;

	sdg->sgc->next_update = jiffies + balance_interval_jiffies(sd->balance_interval);
	if (!child) {
		update_cpu_capacity(sd, cpu);
		return;
	}
	if (child->flags & SD_OVERLAP) {
		// Overlapping child groups would count CPUs twice: sum the CPUs instead.
		int i;

		for_each_cpu(i, sched_group_cpus(sdg)) {
			struct sched_domain *lowest = rcu_dereference_raw(cpu_rq(i)->sd);

			// A CPU whose domains are still being attached has only its own capacity.
			if (unlikely(!lowest)) {
				capacity += capacity_of(i);
				continue;
			}
			capacity += lowest->groups->sgc->capacity;
		}
	} else {
		group = child->groups;
		do {
			capacity += group->sgc->capacity;
			group = group->next;
		} while (group != child->groups);
	}
	sdg->sgc->capacity = (unsigned int)capacity;
}

unsigned long get_cpu_usage(int cpu)
{
	unsigned long usage = cpu_rq(cpu)->cfs.utilization_load_avg;
	unsigned long capacity = capacity_orig_of(cpu);

	if (usage >= SCHED_CAPACITY_SCALE)
		return capacity;
	return (usage * capacity) >> SCHED_CAPACITY_SHIFT;
}

// The CPU lost a noticeable part of its capacity to other classes or interrupts.
bool check_cpu_capacity(struct rq *rq, struct sched_domain *sd)
{
	return (u64)rq->cpu_capacity * sd->imbalance_pct < (u64)rq->cpu_capacity_orig * 100;
}

static unsigned long cpu_avg_load_per_task(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long nr_running = READ_ONCE(rq->cfs.h_nr_running);

	if (nr_running)
		return weighted_cpuload(cpu) / nr_running;
	return 0;
}

// ---- Hierarchical load ----

static void update_cfs_rq_h_load(struct cfs_rq *cfs_rq)
{
	struct rq *rq = rq_of(cfs_rq);
	struct sched_entity *se = cfs_rq->tg->se[cpu_of(rq)];
	u64 now = jiffies;

	if (cfs_rq->last_h_load_update == now)
		return;
	cfs_rq->h_load_next = NULL;
	for_each_sched_entity(se) {
		cfs_rq = cfs_rq_of(se);
		cfs_rq->h_load_next = se;
		if (cfs_rq->last_h_load_update == now)
			break;
	}
	if (!se) {
		cfs_rq->h_load = cfs_rq->runnable_load_avg;
		cfs_rq->last_h_load_update = now;
	}
	while ((se = cfs_rq->h_load_next) != NULL) {
		u64 load = (u64)cfs_rq->h_load * se->avg.load_avg_contrib;

		load = div64_u64(load, (u64)cfs_rq->runnable_load_avg + 1);
		cfs_rq = group_cfs_rq(se);
		cfs_rq->h_load = (unsigned long)load;
		cfs_rq->last_h_load_update = now;
	}
}

unsigned long task_h_load(struct task_struct *p)
{
	struct cfs_rq *cfs_rq = task_cfs_rq(p);

	update_cfs_rq_h_load(cfs_rq);
	return (unsigned long)div64_u64((u64)p->se.avg.load_avg_contrib * cfs_rq->h_load,
					(u64)cfs_rq->runnable_load_avg + 1);
}

// ---- Which tasks may move ----

int task_hot(struct task_struct *p, struct lb_env *env)
{
	s64 delta;

	if (p->sched_class != &fair_sched_class)
		return 0;
	if (unlikely(p->policy == SCHED_IDLE))
		return 0;
	// A buddy is about to run here again: moving it would waste what it has in the cache.
	if (sched_feat(CACHE_HOT_BUDDY) && env->dst_rq->nr_running &&
	    (&p->se == cfs_rq_of(&p->se)->next || &p->se == cfs_rq_of(&p->se)->last))
		return 1;
	if (sysctl_sched_migration_cost == (unsigned int)-1)
		return 1;
	if (sysctl_sched_migration_cost == 0)
		return 0;
	delta = (s64)(rq_clock_task(env->src_rq) - p->se.exec_start);
	return delta < (s64)sysctl_sched_migration_cost;
}

int can_migrate_task(struct task_struct *p, struct lb_env *env)
{
	if (!cpumask_test_cpu(env->dst_cpu, tsk_cpus_allowed(p))) {
		int cpu;

		env->flags |= LBF_SOME_PINNED;
		// Another CPU of the destination's group may take it in the same pass.
		if (!env->dst_grpmask || (env->flags & LBF_DST_PINNED))
			return 0;
		for_each_cpu_and(cpu, env->dst_grpmask, env->cpus) {
			if (cpumask_test_cpu(cpu, tsk_cpus_allowed(p))) {
				env->flags |= LBF_DST_PINNED;
				env->new_dst_cpu = cpu;
				break;
			}
		}
		return 0;
	}
	env->flags &= ~LBF_ALL_PINNED;
	if (task_running(env->src_rq, p))
		return 0;
	if (!task_hot(p, env))
		return 1;
	return env->sd->nr_balance_failed > env->sd->cache_nice_tries;
}

static void detach_task(struct task_struct *p, struct lb_env *env)
{
	deactivate_task(env->src_rq, p, 0);
	p->on_rq = TASK_ON_RQ_MIGRATING;
	set_task_cpu(p, (unsigned int)env->dst_cpu);
}

// The first task that may move, whatever the imbalance (active balancing).
static struct task_struct *detach_one_task(struct lb_env *env)
{
	struct task_struct *p, *n;

	list_for_each_entry_safe(p, n, &env->src_rq->cfs_tasks, se.group_node) {
		if (!can_migrate_task(p, env))
			continue;
		detach_task(p, env);
		return p;
	}
	return NULL;
}

int detach_tasks(struct lb_env *env)
{
	struct list_head *tasks = &env->src_rq->cfs_tasks;
	struct task_struct *p;
	unsigned long load;
	int detached = 0;

	if (env->imbalance <= 0)
		return 0;
	while (!list_empty(tasks)) {
		p = list_first_entry(tasks, struct task_struct, se.group_node);
		env->loop++;
		if (env->loop > env->loop_max)
			break;
		if (env->loop > env->loop_break) {
			env->loop_break += sched_nr_migrate_break;
			env->flags |= LBF_NEED_BREAK;
			break;
		}
		if (!can_migrate_task(p, env))
			goto next;
		load = task_h_load(p);
		if (sched_feat(LB_MIN) && load < 16 && !env->sd->nr_balance_failed)
			goto next;
		if (load / 2 > (unsigned long)env->imbalance)
			goto next;

		detach_task(p, env);
		list_add(&p->se.group_node, &env->tasks);
		detached++;
		env->imbalance -= (long)load;
		if (env->imbalance <= 0)
			break;
		continue;
next:
		list_move_tail(&p->se.group_node, tasks);
	}
	return detached;
}

void attach_task(struct rq *rq, struct task_struct *p)
{
	BUG_ON(task_rq(p) != rq);
	p->on_rq = TASK_ON_RQ_QUEUED;
	activate_task(rq, p, 0);
	check_preempt_curr(rq, p, 0);
}

static void attach_one_task(struct rq *rq, struct task_struct *p)
{
	raw_spin_lock(&rq->lock);
	attach_task(rq, p);
	raw_spin_unlock(&rq->lock);
}

void attach_tasks(struct lb_env *env)
{
	struct list_head *tasks = &env->tasks;

	raw_spin_lock(&env->dst_rq->lock);
	while (!list_empty(tasks)) {
		struct task_struct *p = list_first_entry(tasks, struct task_struct, se.group_node);

		list_del_init(&p->se.group_node);
		attach_task(env->dst_rq, p);
	}
	raw_spin_unlock(&env->dst_rq->lock);
}

// ---- Group statistics ----

static int get_sd_load_idx(struct sched_domain *sd, enum cpu_idle_type idle)
{
	switch (idle) {
	case CPU_NOT_IDLE:
		return (int)sd->busy_idx;
	case CPU_NEWLY_IDLE:
		return (int)sd->newidle_idx;
	default:
		return (int)sd->idle_idx;
	}
}

bool group_has_capacity(struct lb_env *env, struct sg_lb_stats *sgs)
{
	if (sgs->sum_nr_running < sgs->group_weight)
		return true;
	return (u64)sgs->group_capacity * 100 > (u64)sgs->group_usage * env->sd->imbalance_pct;
}

static bool group_is_overloaded(struct lb_env *env, struct sg_lb_stats *sgs)
{
	if (sgs->sum_nr_running <= sgs->group_weight)
		return false;
	return (u64)sgs->group_capacity * 100 < (u64)sgs->group_usage * env->sd->imbalance_pct;
}

static enum group_type group_classify(struct sched_group *group, struct sg_lb_stats *sgs)
{
	if (sgs->group_no_capacity)
		return group_overloaded;
	if (group->sgc->imbalance)
		return group_imbalanced;
	return group_other;
}

static void update_sg_lb_stats(struct lb_env *env, struct sched_group *group, int load_idx,
			       int local_group, struct sg_lb_stats *sgs, bool *overload)
{
	int i;

	memset(sgs, 0, sizeof(*sgs));
	for_each_cpu_and(i, sched_group_cpus(group), env->cpus) {
		struct rq *rq = cpu_rq(i);
		unsigned long load;

		load = local_group ? target_load(i, load_idx) : source_load(i, load_idx);
		sgs->group_load += load;
		sgs->group_usage += get_cpu_usage(i);
		sgs->sum_nr_running += rq->cfs.h_nr_running;
		if (rq->nr_running > 1)
			*overload = true;
		sgs->sum_weighted_load += weighted_cpuload(i);
		if (idle_cpu(i))
			sgs->idle_cpus++;
	}
	sgs->group_capacity = group->sgc->capacity;
	sgs->avg_load = (unsigned long)div64_u64((u64)sgs->group_load * SCHED_CAPACITY_SCALE,
						 sgs->group_capacity);
	if (sgs->sum_nr_running)
		sgs->load_per_task = sgs->sum_weighted_load / sgs->sum_nr_running;
	sgs->group_weight = group->group_weight;
	sgs->group_no_capacity = group_is_overloaded(env, sgs);
	sgs->group_type = group_classify(group, sgs);
}

static unsigned int group_first_cpu(struct sched_group *sg)
{
	return cpumask_first(sched_group_cpus(sg));
}

bool update_sd_pick_busiest(struct lb_env *env, struct sd_lb_stats *sds, struct sched_group *sg,
			    struct sg_lb_stats *sgs)
{
	struct sg_lb_stats *busiest = &sds->busiest_stat;

	if (sgs->group_type > busiest->group_type)
		return true;
	if (sgs->group_type < busiest->group_type)
		return false;
	if (sgs->avg_load <= busiest->avg_load)
		return false;
	if (!(env->sd->flags & SD_ASYM_PACKING))
		return true;
	if (env->idle == CPU_NOT_IDLE)
		return true;
	// Packing: work belongs on the lowest-numbered CPUs, so a higher group that runs tasks
	// is a source for an idle lower CPU.
	if (sgs->sum_nr_running && (unsigned int)env->dst_cpu < group_first_cpu(sg)) {
		if (!sds->busiest)
			return true;
		if (group_first_cpu(sds->busiest) > group_first_cpu(sg))
			return true;
	}
	return false;
}

static void update_sd_lb_stats(struct lb_env *env, struct sd_lb_stats *sds)
{
	struct sched_domain *child = env->sd->child;
	struct sched_group *sg = env->sd->groups;
	struct sg_lb_stats tmp_sgs;
	int load_idx = get_sd_load_idx(env->sd, env->idle);
	bool prefer_sibling = child && (child->flags & SD_PREFER_SIBLING);
	bool overload = false;

	do {
		struct sg_lb_stats *sgs = &tmp_sgs;
		int local_group = cpumask_test_cpu(env->dst_cpu, sched_group_cpus(sg));

		if (local_group) {
			sds->local = sg;
			sgs = &sds->local_stat;
			// New-idle passes may be very frequent: refresh at most once an interval.
			if (env->idle != CPU_NEWLY_IDLE || time_after_eq(jiffies, sg->sgc->next_update))
				update_group_capacity(env->sd, env->dst_cpu);
		}
		update_sg_lb_stats(env, sg, load_idx, local_group, sgs, &overload);
		if (local_group)
			goto next_group;

		// With a free CPU here, a sibling group running two tasks gives one up.
		if (prefer_sibling && sds->local && group_has_capacity(env, &sds->local_stat) &&
		    sgs->sum_nr_running > 1) {
			sgs->group_no_capacity = 1;
			sgs->group_type = group_classify(sg, sgs);
		}
		if (update_sd_pick_busiest(env, sds, sg, sgs)) {
			sds->busiest = sg;
			sds->busiest_stat = *sgs;
		}
next_group:
		sds->total_load += sgs->group_load;
		sds->total_capacity += sgs->group_capacity;
		sg = sg->next;
	} while (sg != env->sd->groups);

	if (env->sd->flags & SD_NUMA)
		env->fbq_type = all;
	if (!env->sd->parent && READ_ONCE(env->dst_rq->rd->overload) != overload)
		WRITE_ONCE(env->dst_rq->rd->overload, overload);
}

// ---- The imbalance ----

void fix_small_imbalance(struct lb_env *env, struct sd_lb_stats *sds)
{
	struct sg_lb_stats *local = &sds->local_stat, *busiest = &sds->busiest_stat;
	u64 capa_now = 0, capa_move = 0, tmp;
	u64 scaled_busy_load_per_task;
	unsigned int imbn = 2;

	if (!local->sum_nr_running)
		local->load_per_task = cpu_avg_load_per_task(env->dst_cpu);
	else if (busiest->load_per_task > local->load_per_task)
		imbn = 1;

	scaled_busy_load_per_task =
		div64_u64((u64)busiest->load_per_task * SCHED_CAPACITY_SCALE, busiest->group_capacity);
	if ((u64)busiest->avg_load + scaled_busy_load_per_task >=
	    (u64)local->avg_load + scaled_busy_load_per_task * imbn) {
		env->imbalance = (long)busiest->load_per_task;
		return;
	}

	// Would moving one task raise the throughput of the two groups together?
	capa_now += (u64)busiest->group_capacity * min(busiest->load_per_task, busiest->avg_load);
	capa_now += (u64)local->group_capacity * min(local->load_per_task, local->avg_load);
	capa_now /= SCHED_CAPACITY_SCALE;

	if (busiest->avg_load > scaled_busy_load_per_task)
		capa_move += (u64)busiest->group_capacity *
			     min((u64)busiest->load_per_task,
				 (u64)busiest->avg_load - scaled_busy_load_per_task);
	if ((u64)busiest->avg_load * busiest->group_capacity <
	    (u64)busiest->load_per_task * SCHED_CAPACITY_SCALE)
		tmp = div64_u64((u64)busiest->avg_load * busiest->group_capacity,
				local->group_capacity);
	else
		tmp = div64_u64((u64)busiest->load_per_task * SCHED_CAPACITY_SCALE,
				local->group_capacity);
	capa_move += (u64)local->group_capacity * min((u64)local->load_per_task, local->avg_load + tmp);
	capa_move /= SCHED_CAPACITY_SCALE;

	if (capa_move > capa_now)
		env->imbalance = (long)busiest->load_per_task;
}

void calculate_imbalance(struct lb_env *env, struct sd_lb_stats *sds)
{
	struct sg_lb_stats *local = &sds->local_stat, *busiest = &sds->busiest_stat;
	unsigned long max_pull, load_above_capacity = ~0UL;
	u64 from_busiest, to_local;

	// The busiest group's load is unevenly spread: its per-task figure would overstate it.
	if (busiest->group_type == group_imbalanced)
		busiest->load_per_task = min(busiest->load_per_task, sds->avg_load);

	if (busiest->avg_load <= sds->avg_load || local->avg_load >= sds->avg_load) {
		env->imbalance = 0;
		fix_small_imbalance(env, sds);
		return;
	}

	if (busiest->group_type == group_overloaded && local->group_type == group_overloaded) {
		load_above_capacity = busiest->sum_nr_running * SCHED_CAPACITY_SCALE;
		if (load_above_capacity > busiest->group_capacity)
			load_above_capacity -= busiest->group_capacity;
		else
			load_above_capacity = ~0UL;
	}

	max_pull = min(busiest->avg_load - sds->avg_load, load_above_capacity);
	from_busiest = (u64)max_pull * busiest->group_capacity;
	to_local = (u64)(sds->avg_load - local->avg_load) * local->group_capacity;
	env->imbalance = (long)(min(from_busiest, to_local) / SCHED_CAPACITY_SCALE);

	if ((unsigned long)env->imbalance < busiest->load_per_task)
		fix_small_imbalance(env, sds);
}

static int check_asym_packing(struct lb_env *env, struct sd_lb_stats *sds)
{
	if (!(env->sd->flags & SD_ASYM_PACKING) || !sds->busiest)
		return 0;
	if ((unsigned int)env->dst_cpu > group_first_cpu(sds->busiest))
		return 0;
	env->imbalance = (long)(((u64)sds->busiest_stat.avg_load * sds->busiest_stat.group_capacity +
				 SCHED_CAPACITY_SCALE / 2) /
				SCHED_CAPACITY_SCALE);
	return 1;
}

struct sched_group *busiest_group_from_stats(struct lb_env *env, struct sd_lb_stats *sds)
{
	struct sg_lb_stats *local = &sds->local_stat, *busiest = &sds->busiest_stat;

	if ((env->idle == CPU_IDLE || env->idle == CPU_NEWLY_IDLE) && check_asym_packing(env, sds))
		return sds->busiest;
	if (!sds->busiest || busiest->sum_nr_running == 0)
		goto out_balanced;

	sds->avg_load =
		(unsigned long)div64_u64((u64)SCHED_CAPACITY_SCALE * sds->total_load, sds->total_capacity);

	// Affinity kept a lower level from balancing: balance here whatever the averages say.
	if (busiest->group_type == group_imbalanced)
		goto force_balance;
	if (env->idle == CPU_NEWLY_IDLE && group_has_capacity(env, local) &&
	    busiest->group_no_capacity)
		goto force_balance;
	if (local->avg_load >= busiest->avg_load)
		goto out_balanced;
	if (local->avg_load >= sds->avg_load)
		goto out_balanced;
	if (env->idle == CPU_IDLE) {
		if (busiest->group_type != group_overloaded &&
		    local->idle_cpus <= busiest->idle_cpus + 1)
			goto out_balanced;
	} else {
		if ((u64)100 * busiest->avg_load <= (u64)env->sd->imbalance_pct * local->avg_load)
			goto out_balanced;
	}

force_balance:
	calculate_imbalance(env, sds);
	return sds->busiest;

out_balanced:
	env->imbalance = 0;
	return NULL;
}

struct sched_group *find_busiest_group(struct lb_env *env)
{
	struct sd_lb_stats sds;

	memset(&sds, 0, sizeof(sds));
	update_sd_lb_stats(env, &sds);
	return busiest_group_from_stats(env, &sds);
}

struct rq *find_busiest_queue(struct lb_env *env, struct sched_group *group)
{
	struct rq *busiest = NULL;
	unsigned long busiest_load = 0, busiest_capacity = 1;
	int i;

	for_each_cpu_and(i, sched_group_cpus(group), env->cpus) {
		struct rq *rq = cpu_rq(i);
		unsigned long capacity = capacity_of(i);
		unsigned long wl = weighted_cpuload(i);

		// A lone task heavier than the imbalance would only move the imbalance along,
		// unless its CPU has lost capacity to other work.
		if (rq->nr_running == 1 && wl > (unsigned long)env->imbalance &&
		    !check_cpu_capacity(rq, env->sd))
			continue;
		if ((u64)wl * busiest_capacity > (u64)busiest_load * capacity) {
			busiest_load = wl;
			busiest_capacity = capacity;
			busiest = rq;
		}
	}
	return busiest;
}

int should_we_balance(struct lb_env *env)
{
	struct sched_group *sg = env->sd->groups;
	int cpu, balance_cpu = -1;

	if (env->idle == CPU_NEWLY_IDLE)
		return 1;
	// The first idle CPU of the group balances for it, else its balance CPU.
	for_each_cpu_and(cpu, sched_group_cpus(sg), env->cpus) {
		if (!cpumask_test_cpu(cpu, sched_group_mask(sg)) || !idle_cpu(cpu))
			continue;
		balance_cpu = cpu;
		break;
	}
	if (balance_cpu == -1)
		balance_cpu = (int)group_balance_cpu(sg);
	return balance_cpu == env->dst_cpu;
}

static int need_active_balance(struct lb_env *env)
{
	struct sched_domain *sd = env->sd;

	if (env->idle == CPU_NEWLY_IDLE && (sd->flags & SD_ASYM_PACKING) &&
	    env->src_cpu > env->dst_cpu)
		return 1;
	// One task on a CPU that lost capacity: an idle CPU with more capacity runs it better.
	if (env->idle != CPU_NOT_IDLE && env->src_rq->cfs.h_nr_running == 1 &&
	    check_cpu_capacity(env->src_rq, sd) &&
	    (u64)capacity_of(env->src_cpu) * sd->imbalance_pct < (u64)capacity_of(env->dst_cpu) * 100)
		return 1;
	return sd->nr_balance_failed > sd->cache_nice_tries + 2;
}

static void queue_active_balance(struct rq *busiest)
{
	stop_one_cpu_nowait((unsigned int)cpu_of(busiest), active_load_balance_cpu_stop, busiest,
			    &busiest->active_balance_work);
}

// Asks the busiest CPU's stopper to push its running task here; false if none could start.
static bool start_active_balance(struct rq *busiest, int this_cpu, bool *pinned)
{
	unsigned long flags;
	bool start = false;

	raw_spin_lock_irqsave(&busiest->lock, flags);
	if (!cpumask_test_cpu(this_cpu, tsk_cpus_allowed(busiest->curr))) {
		raw_spin_unlock_irqrestore(&busiest->lock, flags);
		*pinned = true;
		return false;
	}
	if (!busiest->active_balance) {
		busiest->active_balance = 1;
		busiest->push_cpu = this_cpu;
		start = true;
	}
	raw_spin_unlock_irqrestore(&busiest->lock, flags);
	if (start)
		queue_active_balance(busiest);
	return start;
}

int load_balance(int this_cpu, struct rq *this_rq, struct sched_domain *sd,
		 enum cpu_idle_type idle, int *continue_balancing)
{
	struct sched_domain *sd_parent = sd->parent;
	struct cpumask *cpus = this_cpu_ptr(&load_balance_mask);
	struct sched_group *group;
	struct rq *busiest;
	unsigned long flags;
	int ld_moved = 0, cur_ld_moved, active_balance = 0;
	struct lb_env env;

	memset(&env, 0, sizeof(env));
	env.sd = sd;
	env.dst_cpu = this_cpu;
	env.dst_rq = this_rq;
	env.dst_grpmask = idle == CPU_NEWLY_IDLE ? NULL : sched_group_cpus(sd->groups);
	env.idle = idle;
	env.cpus = cpus;
	env.loop_break = sched_nr_migrate_break;
	env.fbq_type = all;
	INIT_LIST_HEAD(&env.tasks);
	cpumask_copy(cpus, cpu_active_mask);

redo:
	if (!should_we_balance(&env)) {
		*continue_balancing = 0;
		goto out_balanced;
	}
	group = find_busiest_group(&env);
	if (!group)
		goto out_balanced;
	busiest = find_busiest_queue(&env, group);
	if (!busiest)
		goto out_balanced;
	BUG_ON(busiest == env.dst_rq);

	env.src_cpu = busiest->cpu;
	env.src_rq = busiest;
	ld_moved = 0;
	if (busiest->nr_running > 1) {
		env.flags |= LBF_ALL_PINNED;
		env.loop_max = min(sysctl_sched_nr_migrate, busiest->nr_running);
more_balance:
		raw_spin_lock_irqsave(&busiest->lock, flags);
		cur_ld_moved = detach_tasks(&env);
		raw_spin_unlock(&busiest->lock);
		if (cur_ld_moved) {
			attach_tasks(&env);
			ld_moved += cur_ld_moved;
		}
		local_irq_restore(flags);

		if (env.flags & LBF_NEED_BREAK) {
			env.flags &= ~LBF_NEED_BREAK;
			goto more_balance;
		}
		// Tasks pinned away from this CPU may suit another CPU of its group.
		if ((env.flags & LBF_DST_PINNED) && env.imbalance > 0) {
			cpumask_clear_cpu(env.dst_cpu, env.cpus);
			env.dst_rq = cpu_rq(env.new_dst_cpu);
			env.dst_cpu = env.new_dst_cpu;
			env.flags &= ~LBF_DST_PINNED;
			env.loop = 0;
			env.loop_break = sched_nr_migrate_break;
			goto more_balance;
		}
		// Tell the level above that affinity kept this one from balancing.
		if (sd_parent && (env.flags & LBF_SOME_PINNED) && env.imbalance > 0)
			sd_parent->groups->sgc->imbalance = 1;
		if (unlikely(env.flags & LBF_ALL_PINNED)) {
			cpumask_clear_cpu(cpu_of(busiest), cpus);
			if (!cpumask_empty(cpus)) {
				env.loop = 0;
				env.loop_break = sched_nr_migrate_break;
				goto redo;
			}
			goto out_all_pinned;
		}
	}

	if (!ld_moved) {
		if (idle != CPU_NEWLY_IDLE)
			sd->nr_balance_failed++;
		if (need_active_balance(&env)) {
			bool pinned = false;

			active_balance = start_active_balance(busiest, this_cpu, &pinned);
			if (pinned) {
				env.flags |= LBF_ALL_PINNED;
				goto out_one_pinned;
			}
			// Whether started or already under way, give the push time to land.
			sd->nr_balance_failed = sd->cache_nice_tries + 1;
		}
	} else {
		sd->nr_balance_failed = 0;
	}

	if (likely(!active_balance))
		sd->balance_interval = (unsigned int)sd->min_interval;
	else if (sd->balance_interval < sd->max_interval)
		sd->balance_interval *= 2;
	return ld_moved;

out_balanced:
	if (sd_parent && sd_parent->groups->sgc->imbalance)
		sd_parent->groups->sgc->imbalance = 0;
out_all_pinned:
	sd->nr_balance_failed = 0;
out_one_pinned:
	if (((env.flags & LBF_ALL_PINNED) && sd->balance_interval < MAX_PINNED_INTERVAL) ||
	    sd->balance_interval < sd->max_interval)
		sd->balance_interval *= 2;
	return 0;
}

int active_load_balance_cpu_stop(void *data)
{
	struct rq *busiest_rq = (struct rq *)data;
	int busiest_cpu = cpu_of(busiest_rq);
	int target_cpu = busiest_rq->push_cpu;
	struct rq *target_rq = cpu_rq(target_cpu);
	struct sched_domain *sd;
	struct task_struct *p = NULL;

	raw_spin_lock_irq(&busiest_rq->lock);
	// The request is stale if the CPU went away or the queue emptied meanwhile.
	if (unlikely(busiest_cpu != (int)smp_processor_id() || !busiest_rq->active_balance))
		goto out_unlock;
	if (busiest_rq->nr_running <= 1)
		goto out_unlock;
	BUG_ON(busiest_rq == target_rq);

	rcu_read_lock_sched();
	for_each_domain(target_cpu, sd) {
		if ((sd->flags & SD_LOAD_BALANCE) &&
		    cpumask_test_cpu(busiest_cpu, sched_domain_span(sd)))
			break;
	}
	if (likely(sd)) {
		struct lb_env env;

		memset(&env, 0, sizeof(env));
		env.sd = sd;
		env.dst_cpu = target_cpu;
		env.dst_rq = target_rq;
		env.src_cpu = busiest_rq->cpu;
		env.src_rq = busiest_rq;
		env.idle = CPU_IDLE;
		INIT_LIST_HEAD(&env.tasks);
		p = detach_one_task(&env);
	}
	rcu_read_unlock_sched();
out_unlock:
	busiest_rq->active_balance = 0;
	raw_spin_unlock(&busiest_rq->lock);
	if (p)
		attach_one_task(target_rq, p);
	local_irq_enable();
	return 0;
}

// ---- When balancing runs ----

// Tick-stopped idle CPUs, one of which balances for all.
static struct {
	struct cpumask idle_cpus_mask;
	atomic_t nr_cpus;
	unsigned long next_balance;
} nohz ____cacheline_aligned;

// Serialises the passes of domains that ask for it (SD_SERIALIZE) across all CPUs.
static DEFINE_SPINLOCK(balancing);

unsigned long get_sd_balance_interval(struct sched_domain *sd, int cpu_busy)
{
	unsigned long interval = sd->balance_interval;

	if (cpu_busy)
		interval *= sd->busy_factor;
	return balance_interval_jiffies(interval);
}

static void update_next_balance(struct sched_domain *sd, int cpu_busy, unsigned long *next_balance)
{
	unsigned long next = sd->last_balance + get_sd_balance_interval(sd, cpu_busy);

	if (time_after(*next_balance, next))
		*next_balance = next;
}

void rebalance_domains(struct rq *rq, enum cpu_idle_type idle)
{
	int continue_balancing = 1, cpu = rq->cpu;
	unsigned long interval, next_balance = jiffies + 60 * HZ;
	struct sched_domain *sd;
	bool update = false, need_decay = false;
	u64 max_cost = 0;

	update_blocked_averages(cpu);

	rcu_read_lock_sched();
	for_each_domain(cpu, sd) {
		// The worst new-idle cost at each level decays by about 1% a second.
		if (time_after(jiffies, sd->next_decay_max_lb_cost)) {
			sd->max_newidle_lb_cost = (sd->max_newidle_lb_cost * 253) / 256;
			sd->next_decay_max_lb_cost = jiffies + HZ;
			need_decay = true;
		}
		max_cost += sd->max_newidle_lb_cost;

		if (!(sd->flags & SD_LOAD_BALANCE))
			continue;
		// Another CPU balances the levels above; only the decay still runs there.
		if (!continue_balancing) {
			if (need_decay)
				continue;
			break;
		}

		interval = get_sd_balance_interval(sd, idle != CPU_IDLE);
		bool serialize = sd->flags & SD_SERIALIZE;
		if (serialize && !spin_trylock(&balancing))
			goto out;
		if (time_after_eq(jiffies, sd->last_balance + interval)) {
			if (load_balance(cpu, rq, sd, idle, &continue_balancing))
				idle = idle_cpu(cpu) ? CPU_IDLE : CPU_NOT_IDLE;
			sd->last_balance = jiffies;
			interval = get_sd_balance_interval(sd, idle != CPU_IDLE);
		}
		if (serialize)
			spin_unlock(&balancing);
out:
		if (time_after(next_balance, sd->last_balance + interval)) {
			next_balance = sd->last_balance + interval;
			update = true;
		}
	}
	if (need_decay)
		rq->max_idle_balance_cost = max((u64)sysctl_sched_migration_cost, max_cost);
	rcu_read_unlock_sched();

	// With no domain balanced, the next tick need not look again for a minute.
	if (likely(update))
		rq->next_balance = next_balance;
}

int idle_balance(struct rq *this_rq)
{
	unsigned long next_balance = jiffies + HZ;
	int this_cpu = this_rq->cpu;
	struct sched_domain *sd;
	int pulled_task = 0;
	u64 curr_cost = 0;

	idle_enter_fair(this_rq);
	this_rq->idle_stamp = rq_clock(this_rq);

	if (this_rq->avg_idle < sysctl_sched_migration_cost || !READ_ONCE(this_rq->rd->overload)) {
		rcu_read_lock_sched();
		sd = rcu_dereference_raw(this_rq->sd);
		if (sd)
			update_next_balance(sd, 0, &next_balance);
		rcu_read_unlock_sched();
		goto out;
	}

	raw_spin_unlock(&this_rq->lock);
	update_blocked_averages(this_cpu);
	rcu_read_lock_sched();
	for_each_domain(this_cpu, sd) {
		int continue_balancing = 1;
		u64 t0, domain_cost;

		if (!(sd->flags & SD_LOAD_BALANCE))
			continue;
		// The expected idle time does not pay for balancing further up.
		if (this_rq->avg_idle < curr_cost + sd->max_newidle_lb_cost) {
			update_next_balance(sd, 0, &next_balance);
			break;
		}
		if (sd->flags & SD_BALANCE_NEWIDLE) {
			t0 = sched_clock_cpu(this_cpu);
			pulled_task = load_balance(this_cpu, this_rq, sd, CPU_NEWLY_IDLE,
						   &continue_balancing);
			domain_cost = sched_clock_cpu(this_cpu) - t0;
			if (domain_cost > sd->max_newidle_lb_cost)
				sd->max_newidle_lb_cost = domain_cost;
			curr_cost += domain_cost;
		}
		update_next_balance(sd, 0, &next_balance);
		if (pulled_task || this_rq->nr_running > 0)
			break;
	}
	rcu_read_unlock_sched();
	raw_spin_lock(&this_rq->lock);

	if (curr_cost > this_rq->max_idle_balance_cost)
		this_rq->max_idle_balance_cost = curr_cost;
	// A task may have been queued here while the lock was dropped.
	if (this_rq->cfs.h_nr_running && !pulled_task)
		pulled_task = 1;
out:
	if (time_after(this_rq->next_balance, next_balance))
		this_rq->next_balance = next_balance;
	// A task of a higher class arrived: the pick starts over.
	if (this_rq->nr_running != this_rq->cfs.h_nr_running)
		pulled_task = -1;
	if (pulled_task) {
		idle_exit_fair(this_rq);
		this_rq->idle_stamp = 0;
	}
	return pulled_task;
}

// ---- Tick-stopped CPUs ----

#define NOHZ_TICK_STOPPED 0
#define NOHZ_BALANCE_KICK 1
#define nohz_flags(cpu) (&cpu_rq(cpu)->nohz_flags)

void nohz_balance_exit_idle(int cpu)
{
	if (unlikely(test_bit(NOHZ_TICK_STOPPED, nohz_flags(cpu)))) {
		if (likely(cpumask_test_cpu(cpu, &nohz.idle_cpus_mask))) {
			cpumask_clear_cpu(cpu, &nohz.idle_cpus_mask);
			atomic_dec(&nohz.nr_cpus);
		}
		clear_bit(NOHZ_TICK_STOPPED, nohz_flags(cpu));
	}
}

void nohz_balance_enter_idle(int cpu)
{
	if (!cpu_active(cpu))
		return;
	if (test_bit(NOHZ_TICK_STOPPED, nohz_flags(cpu)))
		return;
	// A CPU without domains has nothing another CPU could balance for it.
	if (!rcu_dereference_raw(cpu_rq(cpu)->sd))
		return;
	cpumask_set_cpu((unsigned int)cpu, &nohz.idle_cpus_mask);
	atomic_inc(&nohz.nr_cpus);
	set_bit(NOHZ_TICK_STOPPED, nohz_flags(cpu));
}

static void set_cpu_sd_state_busy(void)
{
	struct sched_domain *sd;
	int cpu = (int)smp_processor_id();

	rcu_read_lock_sched();
	sd = rcu_dereference_raw(per_cpu(sd_busy, cpu));
	if (sd && sd->nohz_idle) {
		sd->nohz_idle = 0;
		atomic_inc(&sd->groups->sgc->nr_busy_cpus);
	}
	rcu_read_unlock_sched();
}

void set_cpu_sd_state_idle(void)
{
	struct sched_domain *sd;
	int cpu = (int)smp_processor_id();

	rcu_read_lock_sched();
	sd = rcu_dereference_raw(per_cpu(sd_busy, cpu));
	if (sd && !sd->nohz_idle) {
		sd->nohz_idle = 1;
		atomic_dec(&sd->groups->sgc->nr_busy_cpus);
	}
	rcu_read_unlock_sched();
}

static bool nohz_kick_needed(struct rq *rq)
{
	int cpu = rq->cpu, nr_busy;
	struct sched_domain *sd;
	bool kick = false;

	if (unlikely(rq->idle_balance))
		return false;
	// This CPU is busy: it leaves the registry of tick-stopped CPUs.
	set_cpu_sd_state_busy();
	nohz_balance_exit_idle(cpu);

	if (likely(!atomic_read(&nohz.nr_cpus)))
		return false;
	if (time_before(jiffies, READ_ONCE(nohz.next_balance)))
		return false;
	if (rq->nr_running >= 2)
		return true;

	rcu_read_lock_sched();
	sd = rcu_dereference_raw(per_cpu(sd_busy, cpu));
	if (sd) {
		nr_busy = atomic_read(&sd->groups->sgc->nr_busy_cpus);
		if (nr_busy > 1) {
			kick = true;
			goto unlock;
		}
	}
	sd = rcu_dereference_raw(rq->sd);
	if (sd && rq->cfs.h_nr_running >= 1 && check_cpu_capacity(rq, sd)) {
		kick = true;
		goto unlock;
	}
	sd = rcu_dereference_raw(per_cpu(sd_asym, cpu));
	if (sd && cpumask_first_and(&nohz.idle_cpus_mask, sched_domain_span(sd)) < cpu)
		kick = true;
unlock:
	rcu_read_unlock_sched();
	return kick;
}

static void nohz_balancer_kick(void)
{
	int ilb_cpu;

	nohz.next_balance++;
	ilb_cpu = cpumask_first(&nohz.idle_cpus_mask);
	if (ilb_cpu >= nr_cpu_ids || !idle_cpu(ilb_cpu))
		return;
	// One kick at a time: the next waits until the kicked CPU has run its balance.
	if (test_and_set_bit(NOHZ_BALANCE_KICK, nohz_flags(ilb_cpu)))
		return;
	smp_send_reschedule(ilb_cpu);
}

// The reschedule interrupt of a kicked CPU: balance from its soft interrupt.
bool got_nohz_idle_kick(void)
{
	int cpu = (int)smp_processor_id();

	if (!test_bit(NOHZ_BALANCE_KICK, nohz_flags(cpu)))
		return false;
	if (idle_cpu(cpu) && !need_resched())
		return true;
	// Work arrived meanwhile: the kick is dropped.
	clear_bit(NOHZ_BALANCE_KICK, nohz_flags(cpu));
	return false;
}

static void nohz_idle_balance(struct rq *this_rq, enum cpu_idle_type idle)
{
	int this_cpu = this_rq->cpu, balance_cpu;

	if (idle != CPU_IDLE || !test_bit(NOHZ_BALANCE_KICK, nohz_flags(this_cpu)))
		goto end;
	for_each_cpu(balance_cpu, &nohz.idle_cpus_mask) {
		struct rq *rq;

		if (balance_cpu == this_cpu || !idle_cpu(balance_cpu))
			continue;
		// Work arrived here: the remaining CPUs wait for the next kick.
		if (need_resched())
			break;
		rq = cpu_rq(balance_cpu);
		if (time_after_eq(jiffies, rq->next_balance)) {
			raw_spin_lock_irq(&rq->lock);
			update_rq_clock(rq);
			update_idle_cpu_load(rq);
			raw_spin_unlock_irq(&rq->lock);
			rebalance_domains(rq, CPU_IDLE);
		}
		if (time_after(this_rq->next_balance, rq->next_balance))
			this_rq->next_balance = rq->next_balance;
	}
	nohz.next_balance = this_rq->next_balance;
end:
	clear_bit(NOHZ_BALANCE_KICK, nohz_flags(this_cpu));
}

static void run_rebalance_domains(struct softirq_action *)
{
	struct rq *this_rq = this_rq();
	enum cpu_idle_type idle = this_rq->idle_balance ? CPU_IDLE : CPU_NOT_IDLE;

	// Tick-stopped CPUs first: their balancing may be long overdue.
	nohz_idle_balance(this_rq, idle);
	rebalance_domains(this_rq, idle);
}

void trigger_load_balance(struct rq *rq)
{
	// A CPU attached to no domain has nothing to balance.
	if (unlikely(!rcu_dereference_raw(rq->sd)))
		return;
	if (time_after_eq(jiffies, rq->next_balance))
		raise_softirq(SCHED_SOFTIRQ);
	if (nohz_kick_needed(rq))
		nohz_balancer_kick();
}

void init_sched_balance(void)
{
	open_softirq(SCHED_SOFTIRQ, run_rebalance_domains);
	nohz.next_balance = jiffies;
	cpumask_clear(&nohz.idle_cpus_mask);
	atomic_set(&nohz.nr_cpus, 0);
}
