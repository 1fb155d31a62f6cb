// What the cpuset controller's own files and its tests share: the per-group record, its flag
// bits and file types, the memory-pressure meter, and the domain computation.
#pragma once
#include <norvo/cpuset.h>
#include <norvo/cgroup.h>
#include <norvo/spinlock.h>
#include <norvo/sched/topology.h>
#include <norvo/wait.h>
#include "cgroup_internal.h"

// The memory-pressure meter: a rate of direct-reclaim events per second, times 1000, decayed by
// 933/1000 a second (a half-life of about ten seconds) and folded in lazily when read or bumped.
struct fmeter {
	int cnt; // events since the last update, times 1000
	int val; // the filtered rate
	time64_t time; // seconds of the last update
	spinlock_t lock;
};

enum cpuset_flagbits {
	CS_ONLINE = 0,
	CS_CPU_EXCLUSIVE = 1,
	CS_MEM_EXCLUSIVE = 2,
	CS_MEM_HARDWALL = 3,
	CS_MEMORY_MIGRATE = 4,
	CS_SCHED_LOAD_BALANCE = 5,
	CS_SPREAD_PAGE = 6,
	CS_SPREAD_SLAB = 7,
};

// The control files' private values.
enum cpuset_filetype {
	FILE_MEMORY_MIGRATE = 0,
	FILE_CPULIST = 1,
	FILE_MEMLIST = 2,
	FILE_EFFECTIVE_CPULIST = 3,
	FILE_EFFECTIVE_MEMLIST = 4,
	FILE_CPU_EXCLUSIVE = 5,
	FILE_MEM_EXCLUSIVE = 6,
	FILE_MEM_HARDWALL = 7,
	FILE_SCHED_LOAD_BALANCE = 8,
	FILE_SCHED_RELAX_DOMAIN_LEVEL = 9,
	FILE_MEMORY_PRESSURE_ENABLED = 10,
	FILE_MEMORY_PRESSURE = 11,
	FILE_SPREAD_PAGE = 12,
	FILE_SPREAD_SLAB = 13,
};

// Masks and flags change under cpuset_mutex and callback_lock both, so holding either keeps them
// still; pn and attach_in_progress are cpuset_mutex's alone.
struct cpuset {
	struct cgroup_subsys_state css;
	unsigned long flags; // atomic bit operations; copied whole under callback_lock
	cpumask_t cpus_allowed;
	nodemask_t mems_allowed;
	cpumask_t effective_cpus;
	nodemask_t effective_mems;
	nodemask_t old_mems_allowed; // where the tasks were last placed: the source of migration
	struct fmeter fmeter;
	int attach_in_progress;
	int pn;
	int relax_domain_level; // -1: the system default
};

extern "C" {
extern struct cpuset top_cpuset;
extern struct mutex cpuset_mutex;
extern spinlock_t callback_lock;
extern wait_queue_head_t cpuset_attach_wq;
extern struct cpuset *cpuset_being_rebound;

// The online CPUs (nodes with memory) of the cpuset, or of its nearest ancestor with some.
void guarantee_online_cpus(struct cpuset *cs, struct cpumask *pmask);
void guarantee_online_mems(struct cpuset *cs, nodemask_t *pmask);
// Under cpuset_mutex: the cpuset's tasks take its effective CPUs, or its online nodes.
void update_tasks_cpumask(struct cpuset *cs);
void update_tasks_nodemask(struct cpuset *cs);
void rebuild_sched_domains_locked(void);

void fmeter_init(struct fmeter *fmp);
void fmeter_markevent_at(struct fmeter *fmp, time64_t now);
int fmeter_getrate_at(struct fmeter *fmp, time64_t now);
int fmeter_getrate(struct fmeter *fmp);

// Fills *domains (an alloc_sched_domains array, or none: the default single domain) and
// *attributes from the cpuset tree; returns the domain count. Under cpuset_mutex.
int generate_sched_domains(cpumask_var_t **domains, struct sched_domain_attr **attributes);

// Returns once the CPU hot-plug changes queued so far have been applied to the cpusets.
void cpuset_wait_for_hotplug(void);
}

static inline struct cpuset *css_cs(struct cgroup_subsys_state *css)
{
	return css ? container_of(css, struct cpuset, css) : nullptr;
}

static inline struct cpuset *task_cs(struct task_struct *task)
{
	return css_cs(rcu_dereference_raw(task->cgroups)->subsys[cpuset_cgrp_id]);
}

static inline struct cpuset *parent_cs(struct cpuset *cs)
{
	return css_cs(cs->css.parent);
}

static inline bool is_cpuset_online(const struct cpuset *cs)
{
	return test_bit(CS_ONLINE, &cs->flags);
}
static inline bool is_cpu_exclusive(const struct cpuset *cs)
{
	return test_bit(CS_CPU_EXCLUSIVE, &cs->flags);
}
static inline bool is_mem_exclusive(const struct cpuset *cs)
{
	return test_bit(CS_MEM_EXCLUSIVE, &cs->flags);
}
static inline bool is_mem_hardwall(const struct cpuset *cs)
{
	return test_bit(CS_MEM_HARDWALL, &cs->flags);
}
static inline bool is_sched_load_balance(const struct cpuset *cs)
{
	return test_bit(CS_SCHED_LOAD_BALANCE, &cs->flags);
}
static inline bool is_memory_migrate(const struct cpuset *cs)
{
	return test_bit(CS_MEMORY_MIGRATE, &cs->flags);
}
static inline bool is_spread_page(const struct cpuset *cs)
{
	return test_bit(CS_SPREAD_PAGE, &cs->flags);
}
static inline bool is_spread_slab(const struct cpuset *cs)
{
	return test_bit(CS_SPREAD_SLAB, &cs->flags);
}

// Online children and descendants (the root included in the latter), under RCU or cpuset_mutex.
#define cpuset_for_each_child(child_cs, pos_css, parent_cs_)  \
	css_for_each_child((pos_css), &(parent_cs_)->css)      \
		if (is_cpuset_online(((child_cs) = css_cs((pos_css)))))

#define cpuset_for_each_descendant_pre(des_cs, pos_css, root_cs) \
	css_for_each_descendant_pre((pos_css), &(root_cs)->css)  \
		if (is_cpuset_online(((des_cs) = css_cs((pos_css)))))
