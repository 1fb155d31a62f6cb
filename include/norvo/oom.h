// The out-of-memory killer: chooses the task whose death frees the most memory and kills it.
#pragma once
#include <norvo/types.h>
#include <norvo/gfp.h>

struct task_struct;
struct zonelist;
struct notifier_block;

#define OOM_SCORE_ADJ_MIN (-1000)
#define OOM_SCORE_ADJ_MAX 1000

// signal->oom_flags: the process is the one to kill first (swapoff while it brings pages back:
// killing anyone else frees nothing it cannot fill again).
#define OOMF_ORIGIN 0x1

enum oom_scan_t {
	OOM_SCAN_OK,
	OOM_SCAN_CONTINUE,
	OOM_SCAN_ABORT,
	OOM_SCAN_SELECT,
};

enum oom_constraint {
	CONSTRAINT_NONE,
	CONSTRAINT_CPUSET,
	CONSTRAINT_MEMORY_POLICY,
	CONSTRAINT_MEMCG,
};

extern "C" {
extern int sysctl_panic_on_oom;
extern int sysctl_oom_kill_allocating_task;
extern int sysctl_oom_dump_tasks;
extern bool oom_killer_disabled;
extern atomic_t oom_victims;

unsigned long oom_badness(struct task_struct *p, struct mem_cgroup *memcg, const void *nodemask,
			  unsigned long totalpages);
void oom_kill_process(struct task_struct *p, gfp_t gfp_mask, int order, unsigned int points,
		      unsigned long totalpages, struct mem_cgroup *memcg, const void *nodemask,
		      const char *message);
void set_current_oom_origin(void);
void clear_current_oom_origin(void);
bool oom_task_origin(const struct task_struct *p);
bool out_of_memory(struct zonelist *zonelist, gfp_t gfp_mask, int order, void *nodemask,
		   bool force_kill);
void mark_tsk_oom_victim(struct task_struct *tsk);
enum oom_scan_t oom_scan_process_thread(struct task_struct *task, bool force_kill);
void check_panic_on_oom(enum oom_constraint constraint, gfp_t gfp_mask, int order);
void unmark_oom_victim(void);
bool oom_zonelist_trylock(struct zonelist *zonelist, gfp_t gfp_mask);
void oom_zonelist_unlock(struct zonelist *zonelist, gfp_t gfp_mask);
struct task_struct *find_lock_task_mm(struct task_struct *p);
int register_oom_notifier(struct notifier_block *nb);
int unregister_oom_notifier(struct notifier_block *nb);
bool oom_killer_disable(void);
void oom_killer_enable(void);
}
