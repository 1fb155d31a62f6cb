// Tree RCU: the hierarchy of nodes through which CPUs report quiescent states. The structures
// are private to kernel/rcu/; this header carries what the rest of the kernel may call.
#pragma once
#include <norvo/rcupdate.h>

extern "C" {
struct notifier_block;
struct rcu_node;
unsigned long rcu_rnp_online_cpus(struct rcu_node *rnp);
int rcu_cpu_notify(struct notifier_block *self, unsigned long action, void *hcpu);
int rcu_pm_notify(struct notifier_block *self, unsigned long action, void *hcpu);
int rcu_oom_notify(struct notifier_block *self, unsigned long notused, void *nfreed);
void rcu_prepare_cpu(int cpu);
int rcu_spawn_gp_kthread(void);
}
