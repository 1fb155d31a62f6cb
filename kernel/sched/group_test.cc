// The task-group lists (task_groups and each group's children): readers walk them under RCU alone
// on one CPU while another CPU brings groups on-line and takes them off-line. A reader standing
// on a group that goes must still find its way on, and never meets a poisoned link.
#include <norvo/ktest.h>
#include <norvo/kthread.h>
#include <norvo/completion.h>
#include <norvo/cpumask.h>
#include <norvo/rculist.h>
#include <norvo/poison.h>
#include <norvo/err.h>
#include <norvo/string.h>
#include <norvo/jiffies.h>
#include "sched.h"

struct group_race {
	struct completion walker_done, updater_done;
	bool stop;
	int bad;		// links a reader should never meet
	unsigned long passes;
	unsigned long rounds;
	int failed;		// the updater's error, if any
};

// Long enough on each group that a removal on the other CPU lands while the reader is there.
// Alone on one CPU the two sides meet only where one of them gives the CPU up, and a pause there
// waits for no one: under instruction counting each is an exit from the emulator's loop (the
// 1-CPU runs spent 1.4 s of host time on the case, almost all in these pauses).
static void dwell(void)
{
	if (num_online_cpus() == 1) {
		for (int i = 0; i < 64; i++)
			barrier();
		return;
	}
	for (int i = 0; i < 64; i++)
		cpu_relax();
}

// One walk of a list the way its readers walk it, one link at a time so that a poisoned link is
// counted instead of followed.
static void walk(struct group_race *r, struct list_head *head, size_t offset, int depth)
{
	struct list_head *pos = READ_ONCE(head->next);

	while (pos != head) {
		if (pos == (struct list_head *)LIST_POISON1 || pos == (struct list_head *)LIST_POISON2) {
			r->bad++;
			return;
		}
		struct task_group *tg = (struct task_group *)((char *)pos - offset);
		dwell();
		if (depth > 0 && READ_ONCE(tg->parent) == NULL)
			r->bad++;
		// The groups made here have one child each: walk it too.
		if (depth == 1)
			walk(r, &tg->children, offsetof(struct task_group, siblings), 2);
		pos = READ_ONCE(pos->next);
	}
}

static int group_walker(void *arg)
{
	struct group_race *r = (struct group_race *)arg;

	while (!READ_ONCE(r->stop)) {
		rcu_read_lock();
		walk(r, &task_groups, offsetof(struct task_group, list), 0);
		walk(r, &root_task_group.children, offsetof(struct task_group, siblings), 1);
		rcu_read_unlock();
		r->passes++;
		// A context switch: the updater's grace periods need this CPU's quiescent states.
		yield();
	}
	complete(&r->walker_done);
	return 0;
}

#define GROUP_RACE_ROUNDS 20000
#define GROUP_RACE_BATCH 256	// groups left to their grace period before the updater waits

static int group_updater(void *arg)
{
	struct group_race *r = (struct group_race *)arg;
	unsigned long end = jiffies + 3 * HZ;

	for (unsigned long i = 0; i < GROUP_RACE_ROUNDS && time_before(jiffies, end); i++) {
		struct task_group *tg = sched_create_group(&root_task_group);
		if (IS_ERR(tg)) {
			r->failed = (int)PTR_ERR(tg);
			break;
		}
		struct task_group *child = sched_create_group(tg);
		if (IS_ERR(child)) {
			sched_destroy_group(tg);
			r->failed = (int)PTR_ERR(child);
			break;
		}
		sched_online_group(tg, &root_task_group);
		sched_online_group(child, tg);
		dwell();
		sched_offline_group(child);
		sched_offline_group(tg);
		sched_destroy_group(child);
		sched_destroy_group(tg);
		r->rounds++;
		if (i % GROUP_RACE_BATCH == GROUP_RACE_BATCH - 1)
			synchronize_sched();
	}
	WRITE_ONCE(r->stop, true);
	complete(&r->updater_done);
	return 0;
}

// Each side in a thread bound to its own CPU, so that at two CPUs or more they truly overlap.
static void groups_come_and_go_under_readers(struct ktest *t)
{
	static struct group_race r;
	unsigned int here = smp_processor_id(), there = here;

	memset(&r, 0, sizeof(r));
	init_completion(&r.walker_done);
	init_completion(&r.updater_done);
	for (unsigned int cpu = 0; cpu < (unsigned int)nr_cpu_ids; cpu++) {
		if (cpu != here && cpu_online(cpu)) {
			there = cpu;
			break;
		}
	}
	struct task_struct *walker = kthread_create(group_walker, &r, "tg-walker");
	KTEST_ASSERT(t, !IS_ERR(walker));
	struct task_struct *updater = kthread_create(group_updater, &r, "tg-updater");
	if (IS_ERR(updater)) {
		WRITE_ONCE(r.stop, true);
		wake_up_process(walker);
		wait_for_completion(&r.walker_done);
		KTEST_ASSERT(t, !IS_ERR(updater));
	}
	kthread_bind(walker, there);
	kthread_bind(updater, here);
	wake_up_process(walker);
	wake_up_process(updater);
	wait_for_completion(&r.updater_done);
	wait_for_completion(&r.walker_done);
	// Every group freed before the next case, which may count what runs on this CPU.
	rcu_barrier_sched();

	KTEST_EXPECT_EQ(t, r.failed, 0);
	KTEST_EXPECT_EQ(t, r.bad, 0);
	KTEST_EXPECT_GT(t, r.rounds, 0ul);
	KTEST_EXPECT_GT(t, r.passes, 0ul);
}

KTEST_SUITE(sched_group,
	KTEST_CASE(groups_come_and_go_under_readers),
);
