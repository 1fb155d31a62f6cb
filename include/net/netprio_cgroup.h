// The net_prio control-group controller: a task's priority index is its group's id there, and
// every device may map indexes to transmit priorities.
#pragma once
#include <norvo/types.h>
#include <norvo/rcupdate.h>
#include <norvo/cgroup.h>
#include <norvo/sched.h>
#include <norvo/hardirq.h>

struct net_device;
struct sk_buff;

// Published with RCU under RTNL; an absent map gives every index priority 0.
struct netprio_map {
	struct rcu_head rcu;
	u32 priomap_len;
	u32 priomap[];
};

// The caller's index: RCU, or a lock that keeps its css_set.
static inline u32 task_netprioidx(struct task_struct *p)
{
	struct cgroup_subsys_state *css = rcu_dereference_raw(p->cgroups)->subsys[net_prio_cgrp_id];

	return (u32)css->cgroup->id;
}
