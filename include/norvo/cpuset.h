// The cpuset controller's questions for the scheduler, the page allocator, the out-of-memory
// killer and /proc: which CPUs and memory nodes a task's cpuset lets it use. The hooks take only
// callback_lock (interrupts saved) and may be called from any context; a task's own mems_allowed
// is read without locks under its mems_allowed_seq.
#pragma once
#include <norvo/types.h>
#include <norvo/cpumask.h>
#include <norvo/nodemask.h>
#include <norvo/static_key.h>
#include <norvo/sched.h>

struct seq_file;
struct pid_namespace;
struct pid;

// Per-task atomic flag bits copied from the cpuset's spread flags.
enum {
	PFA_SPREAD_PAGE = 1,
	PFA_SPREAD_SLAB = 2,
};

extern "C" {

// Counts the online cpusets below the top one: while it is zero every task may use every node.
extern struct static_key cpusets_enabled_key;
extern int cpuset_memory_pressure_enabled;

int cpuset_init(void);
void cpuset_init_smp(void);
void cpuset_init_current_mems_allowed(void);

void rebuild_sched_domains(void);
void cpuset_update_active_cpus(bool cpu_online);
void cpuset_cpus_allowed(struct task_struct *p, struct cpumask *mask);
void cpuset_cpus_allowed_fallback(struct task_struct *p);

nodemask_t cpuset_mems_allowed(struct task_struct *p);
int __cpuset_node_allowed(int node, gfp_t gfp_mask);
int cpuset_nodemask_valid_mems_allowed(nodemask_t *nodemask);
int cpuset_mems_allowed_intersects(const struct task_struct *tsk1, const struct task_struct *tsk2);
int cpuset_mem_spread_node(void);
int cpuset_slab_spread_node(void);
void __cpuset_memory_pressure_bump(void);
int current_cpuset_is_being_rebound(void);
void cpuset_print_task_mems_allowed(struct task_struct *p);

int proc_cpuset_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
		     struct task_struct *tsk);
void cpuset_task_status_allowed(struct seq_file *m, struct task_struct *task);

} // extern "C"

static __always_inline bool cpusets_enabled(void)
{
	return static_key_false(&cpusets_enabled_key);
}

static inline int cpuset_node_allowed(int node, gfp_t gfp_mask)
{
	return !cpusets_enabled() || __cpuset_node_allowed(node, gfp_mask);
}

// For callers that see the zone's structure (mm/).
#define cpuset_zone_allowed(z, gfp_mask) cpuset_node_allowed((z)->zone_pgdat->node_id, (gfp_mask))

static inline void cpuset_memory_pressure_bump(void)
{
	if (cpuset_memory_pressure_enabled)
		__cpuset_memory_pressure_bump();
}

static inline bool cpuset_do_page_mem_spread(void)
{
	return test_bit(PFA_SPREAD_PAGE, &current->atomic_flags);
}

static inline bool cpuset_do_slab_mem_spread(void)
{
	return test_bit(PFA_SPREAD_SLAB, &current->atomic_flags);
}

// An allocation that fails while its task's nodes were being rewritten retries instead of
// failing: begin before the attempt, retry with what begin returned after a failure.
static inline unsigned int read_mems_allowed_begin(void)
{
	return read_seqcount_begin(&current->mems_allowed_seq);
}

static inline bool read_mems_allowed_retry(unsigned int seq)
{
	return read_seqcount_retry(&current->mems_allowed_seq, seq);
}
