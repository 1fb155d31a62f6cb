// The deadline class's place in the class chain. Its queues and admission control arrive with
// the class itself; until then no task can take the deadline policy, so the class never has a
// task to pick.
#include "sched.h"

// STAND-IN: the deadline class picks the queued task with the earliest deadline
static struct task_struct *pick_next_task_dl(struct rq *, struct task_struct *)
{
	return NULL;
}

static void put_prev_task_dl(struct rq *, struct task_struct *)
{
	BUG();
}

const struct sched_class dl_sched_class = {
	.next = &rt_sched_class,
	.pick_next_task = pick_next_task_dl,
	.put_prev_task = put_prev_task_dl,
};

// TEMP until the deadline class lands
struct dl_bandwidth def_dl_bandwidth;

void init_dl_bandwidth(struct dl_bandwidth *dl_b, u64 period, u64 runtime)
{
	raw_spin_lock_init(&dl_b->dl_runtime_lock);
	dl_b->dl_period = period;
	dl_b->dl_runtime = runtime;
}
