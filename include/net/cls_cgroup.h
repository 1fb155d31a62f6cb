// The net_cls control-group controller: every group carries a class identifier that the
// sockets of its tasks are tagged with, for traffic classification.
#pragma once
#include <norvo/types.h>
#include <norvo/cgroup.h>
#include <norvo/hardirq.h>
#include <norvo/rcupdate.h>

struct task_struct;

struct cgroup_cls_state {
	struct cgroup_subsys_state css;
	u32 classid;
};

extern "C" struct cgroup_cls_state *task_cls_state(struct task_struct *p);

// Packets sent from interrupt context belong to no task's group.
static inline u32 task_cls_classid(struct task_struct *p)
{
	u32 classid;

	if (in_interrupt())
		return 0;
	rcu_read_lock();
	classid = task_cls_state(p)->classid;
	rcu_read_unlock();
	return classid;
}
