// Test fixture for suites that run kernel threads on this CPU.
//
// There is no scheduler clock yet, so virtual run times do not advance and a new thread, which
// starts a slice behind, would never get a turn by a yield. Giving a sleeping thread the caller's
// virtual time makes the two equals, and of equals the queued one goes first: a yield then hands
// the CPU to it until it sleeps or exits.
#pragma once
#include <norvo/sched.h>
#include <norvo/bug.h>

// Only a thread that is not queued may be moved on the timeline.
static inline void catch_up(struct task_struct *k)
{
	BUG_ON(k->on_rq);
	k->se.vruntime = current->se.vruntime;
}

// Wakes a sleeping thread level with the caller and lets it run until it sleeps or exits.
static inline void run_until_sleep(struct task_struct *k)
{
	catch_up(k);
	wake_up_process(k);
	// The tick moves virtual times meanwhile: one yield may not be its turn yet.
	for (int i = 0; i < 10; i++) {
		yield();
		if (READ_ONCE(k->state) != TASK_RUNNING)
			break;
	}
}

// Lets every queued thread that is level with the caller run until it sleeps or exits.
static inline void let_others_run(void)
{
	yield();
}
