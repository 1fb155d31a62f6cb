// Scheduling domains: the per-CPU hierarchy of CPU sets over which the fair class balances load,
// their groups, the root domains that tie run queues together, and the topology table that says
// which levels exist.
//
// A CPU's domains are reached from its run queue (rq->sd) and the per-CPU shortcuts below, all
// published with RCU (sched flavour) and read with preemption disabled; a replaced hierarchy is
// freed after a grace period. Changes of the partition run under sched_domains_mutex.
#pragma once
#include <norvo/types.h>
#include <norvo/cpumask.h>
#include <norvo/atomic.h>
#include <norvo/mutex.h>
#include <norvo/spinlock.h>
#include <norvo/rcupdate.h>
#include <asm/percpu.h>

// Domain flags (sched_domain.flags).
#define SD_LOAD_BALANCE 0x0001
#define SD_BALANCE_NEWIDLE 0x0002
// SD_BALANCE_EXEC, SD_BALANCE_FORK and SD_BALANCE_WAKE (0x4, 0x8, 0x10) are in <norvo/sched.h>.
#define SD_WAKE_AFFINE 0x0020
#define SD_SHARE_CPUCAPACITY 0x0080
#define SD_SHARE_POWERDOMAIN 0x0100
#define SD_SHARE_PKG_RESOURCES 0x0200
#define SD_SERIALIZE 0x0400
#define SD_ASYM_PACKING 0x0800
#define SD_PREFER_SIBLING 0x1000
#define SD_OVERLAP 0x2000
#define SD_NUMA 0x4000

// The only flags a topology level may contribute.
#define TOPOLOGY_SD_FLAGS                                                                     \
	(SD_SHARE_CPUCAPACITY | SD_SHARE_POWERDOMAIN | SD_SHARE_PKG_RESOURCES | SD_ASYM_PACKING | \
	 SD_NUMA)

// Capacity of one full CPU; loads use the same scale.
#define SCHED_CAPACITY_SHIFT 10
#define SCHED_CAPACITY_SCALE (1UL << SCHED_CAPACITY_SHIFT)

// What the CPU was doing when a balancing pass started.
enum cpu_idle_type {
	CPU_IDLE = 0,
	CPU_NOT_IDLE = 1,
	CPU_NEWLY_IDLE = 2,
	CPU_MAX_IDLE_TYPES
};

struct sched_group_capacity {
	atomic_t ref;
	unsigned int capacity;
	unsigned long next_update;
	int imbalance;
	atomic_t nr_busy_cpus;
	unsigned long cpumask[BITS_TO_LONGS(NR_CPUS)];	// the CPUs that may balance for the group
};

struct sched_group {
	struct sched_group *next;
	atomic_t ref;
	unsigned int group_weight;
	struct sched_group_capacity *sgc;
	unsigned long cpumask[BITS_TO_LONGS(NR_CPUS)];
};

static inline struct cpumask *sched_group_cpus(struct sched_group *sg)
{
	return to_cpumask(sg->cpumask);
}

static inline struct cpumask *sched_group_mask(struct sched_group *sg)
{
	return to_cpumask(sg->sgc->cpumask);
}

// The CPU that balances for a group: the first one both in it and allowed to.
static inline unsigned int group_balance_cpu(struct sched_group *sg)
{
	return (unsigned int)cpumask_first_and(sched_group_cpus(sg), sched_group_mask(sg));
}

struct sd_data;

struct sched_domain {
	struct sched_domain *parent;
	struct sched_domain *child;
	struct sched_group *groups;
	unsigned long min_interval;
	unsigned long max_interval;
	unsigned int busy_factor;
	unsigned int imbalance_pct;
	unsigned int cache_nice_tries;
	unsigned int busy_idx;
	unsigned int idle_idx;
	unsigned int newidle_idx;
	unsigned int wake_idx;
	unsigned int forkexec_idx;
	unsigned int smt_gain;
	int nohz_idle;
	int flags;
	int level;
	unsigned long last_balance;
	unsigned int balance_interval;
	unsigned int nr_balance_failed;
	u64 max_newidle_lb_cost;
	unsigned long next_decay_max_lb_cost;
	const char *name;
	union {
		void *private_;	// the level's sd_data while building
		struct rcu_head rcu;
	};
	unsigned int span_weight;
	unsigned long span[BITS_TO_LONGS(NR_CPUS)];
};

static inline struct cpumask *sched_domain_span(struct sched_domain *sd)
{
	return to_cpumask(sd->span);
}

struct sched_domain_attr {
	int relax_domain_level;
};

// The CPU priority map of a root domain: which CPUs run at which real-time level, so that a
// real-time task can find a CPU running something less important without visiting run queues.
// Map priorities: -1 unknown or off-line, 0 idle, 1 any fair task, 2..101 real-time (101 most
// urgent).
#define CPUPRI_NR_PRIORITIES 102
#define CPUPRI_INVALID -1
#define CPUPRI_IDLE 0
#define CPUPRI_NORMAL 1

struct cpupri_vec {
	atomic_t count;
	cpumask_var_t mask;
};

struct cpupri {
	struct cpupri_vec pri_to_cpu[CPUPRI_NR_PRIORITIES];
	int *cpu_to_pri;
};

struct task_struct;
extern "C" {
int cpupri_find(struct cpupri *cp, struct task_struct *p, struct cpumask *lowest_mask);
void cpupri_set(struct cpupri *cp, int cpu, int pri);
int cpupri_init(struct cpupri *cp);
void cpupri_cleanup(struct cpupri *cp);
}

// The deadline bandwidth of a root domain: bw all ones means unlimited.
struct dl_bw {
	raw_spinlock_t lock;
	u64 bw, total_bw;
};

// The heap of a root domain's CPUs by their earliest deadline: the root is the CPU whose
// earliest deadline is the latest, the cheapest one to preempt for a task that must run sooner.
// One array serves twice: entry i is heap position i (dl, cpu), entry c is CPU c's heap position
// (idx, -1 when the CPU is not in the heap).
struct cpudl_item {
	u64 dl;
	int cpu;
	int idx;
};

struct cpudl {
	raw_spinlock_t lock;
	int size;
	cpumask_var_t free_cpus;
	struct cpudl_item *elements;
};

struct root_domain {
	atomic_t refcount;
	atomic_t rto_count;
	struct rcu_head rcu;
	cpumask_var_t span;
	cpumask_var_t online;
	bool overload;
	cpumask_var_t dlo_mask;
	atomic_t dlo_count;
	struct dl_bw dl_bw;
	struct cpudl cpudl;
	cpumask_var_t rto_mask;
	struct cpupri cpupri;
};

struct sd_data {
	struct sched_domain **sd;
	struct sched_group **sg;
	struct sched_group_capacity **sgc;
};

typedef const struct cpumask *(*sched_domain_mask_f)(int cpu);
typedef int (*sched_domain_flags_f)(void);

#define SDTL_OVERLAP 0x01

struct sched_domain_topology_level {
	sched_domain_mask_f mask;
	sched_domain_flags_f sd_flags;
	int flags;
	int numa_level;
	struct sd_data data;
	const char *name;
};

#define for_each_sd_topology(tl) for (tl = sched_domain_topology; tl->mask; tl++)

// Walks a CPU's domains from the lowest; the caller holds rcu_read_lock_sched().
#define for_each_domain(cpu, __sd) \
	for (__sd = rcu_dereference_raw(cpu_rq(cpu)->sd); __sd; __sd = __sd->parent)

extern "C" {
extern struct sched_domain_topology_level *sched_domain_topology;
extern struct sched_domain_topology_level default_topology[];
extern struct root_domain def_root_domain;
extern struct mutex sched_domains_mutex;
extern cpumask_var_t cpu_isolated_map;
extern cpumask_var_t fallback_doms;
extern int sched_domain_level_max;
extern int default_relax_domain_level;
extern bool sched_debug_enabled;

DECLARE_PER_CPU(struct sched_domain *, sd_llc);
DECLARE_PER_CPU(int, sd_llc_size);
DECLARE_PER_CPU(int, sd_llc_id);
DECLARE_PER_CPU(struct sched_domain *, sd_busy);
DECLARE_PER_CPU(struct sched_domain *, sd_numa);
DECLARE_PER_CPU(struct sched_domain *, sd_asym);

int cpu_smt_flags(void);
int cpu_core_flags(void);
const struct cpumask *cpu_smt_mask(int cpu);
const struct cpumask *cpu_cpu_mask(int cpu);
void set_sched_topology(struct sched_domain_topology_level *tl);

cpumask_var_t *alloc_sched_domains(unsigned int ndoms);
void free_sched_domains(cpumask_var_t doms[], unsigned int ndoms);
void partition_sched_domains(int ndoms_new, cpumask_var_t doms_new[],
			     struct sched_domain_attr *dattr_new);
int build_sched_domains(const struct cpumask *cpu_map, struct sched_domain_attr *attr);
void cpu_attach_domain(struct sched_domain *sd, struct root_domain *rd, int cpu);
int init_rootdomain(struct root_domain *rd);
void init_defrootdomain(void);
// Builds the first partition over the active CPUs that are not isolated (sched_init_smp).
void sched_init_domains(void);
bool cpuset_cpumask_can_shrink(const struct cpumask *cur, const struct cpumask *trial);
int task_can_attach(struct task_struct *p, const struct cpumask *cs_cpus_allowed);

// For the tick code: a CPU whose tick stops while idle joins the CPUs another idle CPU
// balances for, and leaves when it runs again.
void nohz_balance_enter_idle(int cpu);
void nohz_balance_exit_idle(int cpu);
void set_cpu_sd_state_idle(void);
}
