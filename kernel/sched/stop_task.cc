// The stop class: the top of the class chain, serving each CPU's stopper thread, which preempts
// everything and is never preempted.
#include "sched.h"
#include <norvo/posix-timers.h>
#include "cpuacct.h"

// Runs one designated thread per run queue, rq->stop, ahead of whatever the classes linked after
// this one hold. There is no queue: enqueue and dequeue just adjust the run queue's count of
// runnable tasks, and picking tests whether that thread is marked queued. Run time is measured
// from se.exec_start, which is stamped when the thread is picked or made current and settled when
// it is put. Yielding, switching into the class and changing priority have no meaning here and
// stop the kernel with BUG().
static int select_task_rq_stop(struct task_struct *p, int, int, int)
{
	// Stop tasks never migrate.
	return (int)task_cpu(p);
}

static void check_preempt_curr_stop(struct rq *, struct task_struct *, int)
{
}

static struct task_struct *pick_next_task_stop(struct rq *rq, struct task_struct *prev)
{
	struct task_struct *stop = rq->stop;

	if (!stop || !task_on_rq_queued(stop))
		return NULL;
	// Reached once a stop thread is certain to run; on the NULL return above, prev has not been
	// put.
	put_prev_task(rq, prev);
	stop->se.exec_start = rq_clock_task(rq);
	return stop;
}

static void enqueue_task_stop(struct rq *rq, struct task_struct *, int)
{
	add_nr_running(rq, 1);
}

static void dequeue_task_stop(struct rq *rq, struct task_struct *, int)
{
	sub_nr_running(rq, 1);
}

static void yield_task_stop(struct rq *)
{
	BUG();
}

static void put_prev_task_stop(struct rq *rq, struct task_struct *)
{
	struct task_struct *curr = rq->curr;
	s64 delta_exec = (s64)(rq_clock_task(rq) - curr->se.exec_start);

	// Without the clamp, the casts to u64 below would turn a delta of -1 into 2^64 - 1 and charge
	// that.
	if (unlikely(delta_exec < 0))
		delta_exec = 0;
	curr->se.sum_exec_runtime += delta_exec;
	curr->se.exec_start = rq_clock_task(rq);
	sched_charge_group_runtime(curr, (u64)delta_exec);
	cpuacct_charge(curr, (u64)delta_exec);
}

static void task_tick_stop(struct rq *, struct task_struct *, int)
{
}

static void set_curr_task_stop(struct rq *rq)
{
	rq->stop->se.exec_start = rq_clock_task(rq);
}

static void switched_to_stop(struct rq *, struct task_struct *)
{
	BUG();
}

static void prio_changed_stop(struct rq *, struct task_struct *, int)
{
	BUG();
}

static unsigned int get_rr_interval_stop(struct rq *, struct task_struct *)
{
	return 0;
}

static void update_curr_stop(struct rq *)
{
}

const struct sched_class stop_sched_class = {
	.next = &dl_sched_class,
	.enqueue_task = enqueue_task_stop,
	.dequeue_task = dequeue_task_stop,
	.yield_task = yield_task_stop,
	.check_preempt_curr = check_preempt_curr_stop,
	.pick_next_task = pick_next_task_stop,
	.put_prev_task = put_prev_task_stop,
	.select_task_rq = select_task_rq_stop,
	.set_curr_task = set_curr_task_stop,
	.task_tick = task_tick_stop,
	.switched_to = switched_to_stop,
	.prio_changed = prio_changed_stop,
	.get_rr_interval = get_rr_interval_stop,
	.update_curr = update_curr_stop,
};
