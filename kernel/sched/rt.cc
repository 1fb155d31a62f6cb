// The real-time class's place in the class chain. Its queues, throttling and balancing arrive
// with the class itself; until then no task can take a real-time policy (the policy calls refuse
// it), so the class never has a task to pick.
#include "sched.h"

// STAND-IN: the real-time class picks the highest-priority queued FIFO or round-robin task
static struct task_struct *pick_next_task_rt(struct rq *, struct task_struct *)
{
	return NULL;
}

// Nothing is ever queued here: a real-time task would have to have been admitted first.
static void put_prev_task_rt(struct rq *, struct task_struct *)
{
	BUG();
}

const struct sched_class rt_sched_class = {
	.next = &fair_sched_class,
	.pick_next_task = pick_next_task_rt,
	.put_prev_task = put_prev_task_rt,
};
