// The idle class: the bottom of the class chain, serving only each CPU's idle task, which is
// installed as rq->idle and never queued.
#include "sched.h"
#include <norvo/printk.h>
#include <norvo/panic.h>

static int select_task_rq_idle(struct task_struct *p, int, int, int)
{
	// Idle tasks never migrate.
	return (int)task_cpu(p);
}

static void check_preempt_curr_idle(struct rq *rq, struct task_struct *, int)
{
	resched_curr(rq);
}

static struct task_struct *pick_next_task_idle(struct rq *rq, struct task_struct *prev)
{
	put_prev_task(rq, prev);
	return rq->idle;
}

// The idle task tried to sleep, which it must never do: report it and keep it current.
static void dequeue_task_idle(struct rq *rq, struct task_struct *, int)
{
	raw_spin_unlock_irq(&rq->lock);
	printk(KERN_ERR "bad: scheduling from the idle thread!\n");
	dump_stack();
	raw_spin_lock_irq(&rq->lock);
}

static void put_prev_task_idle(struct rq *rq, struct task_struct *)
{
	idle_exit_fair(rq);
}

static void task_tick_idle(struct rq *, struct task_struct *, int)
{
}

static void set_curr_task_idle(struct rq *)
{
}

// No policy change ever moves a task into the idle class.
static void switched_to_idle(struct rq *, struct task_struct *)
{
	BUG();
}

static void prio_changed_idle(struct rq *, struct task_struct *, int)
{
	BUG();
}

static unsigned int get_rr_interval_idle(struct rq *, struct task_struct *)
{
	return 0;
}

static void update_curr_idle(struct rq *)
{
}

const struct sched_class idle_sched_class = {
	.next = NULL,
	.dequeue_task = dequeue_task_idle,
	.check_preempt_curr = check_preempt_curr_idle,
	.pick_next_task = pick_next_task_idle,
	.put_prev_task = put_prev_task_idle,
	.select_task_rq = select_task_rq_idle,
	.set_curr_task = set_curr_task_idle,
	.task_tick = task_tick_idle,
	.switched_to = switched_to_idle,
	.prio_changed = prio_changed_idle,
	.get_rr_interval = get_rr_interval_idle,
	.update_curr = update_curr_idle,
};
