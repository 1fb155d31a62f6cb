// Test fixture for suites that run kernel threads on this CPU.
//
// A new thread starts a slice behind the caller on the fair timeline, so a yield alone need not
// give it a turn. Giving a sleeping thread the caller's
// virtual time makes the two equals, and of equals the queued one goes first: a yield then hands
// the CPU to it until it sleeps or exits.
#pragma once
#include <norvo/sched.h>
#include <norvo/ktest.h>
#include <norvo/kthread.h>
#include <norvo/cpumask.h>
#include <norvo/err.h>
#include <norvo/jiffies.h>
#include <norvo/bug.h>
#include <norvo/preempt.h>
#include <asm/processor.h>
#include "sched.h"

// Gives the CPU away until cond holds, for at least 10000 yields and, while the tick runs, for up
// to two seconds: a thread woken onto another CPU runs there whenever that CPU gets to it, which
// no count of yields on this one bounds. The value of cond at the end.
//
// With nothing else to run here the loop polls another CPU's progress, so it relaxes as a spin
// does. The emulator's counted runs need it: all CPUs take turns on one host thread, a turn
// lasts to the next timer event and ends early only at a halt or a pause, and the CPU after a
// busy one gets no instruction of its own (it takes the wake-up interrupt and stops at the
// handler's first instruction).
#define yield_until(cond)                                                                  \
	({                                                                                 \
		unsigned long __end = jiffies + 2 * HZ;                                    \
		for (int __i = 0; !(cond) && (__i < 10000 || time_before(jiffies, __end)); \
		     __i++) {                                                              \
			yield();                                                           \
			cpu_relax();                                                       \
		}                                                                          \
		(cond);                                                                    \
	})

// Only a thread that is not queued may be moved on the timeline. A thread that the tick
// preempted on its way to sleep, or that has yet to get its turn, is still queued: it is let
// go to sleep first. Another CPU leaves the queue before it counts the switch and leaves the
// CPU after: a count read before that would take the thread's own going to sleep for a run.
static inline void catch_up(struct task_struct *k)
{
	yield_until(!READ_ONCE(k->on_rq) && !smp_load_acquire(&k->on_cpu));
	BUG_ON(k->on_rq);
	// Each run queue keeps its own timeline; a wake-up that moves the thread over carries its
	// distance from the queue's minimum. Level with us, measured from its own queue's minimum.
	preempt_disable();
	struct cfs_rq *mine = cfs_rq_of(&current->se), *its = cfs_rq_of(&k->se);
	if (its && its != mine)
		k->se.vruntime = current->se.vruntime - mine->min_vruntime + its->min_vruntime;
	else
		k->se.vruntime = current->se.vruntime;
	preempt_enable();
}

// Wakes a sleeping thread level with the caller and lets it run until it sleeps or exits.
static inline void run_until_sleep(struct task_struct *k)
{
	catch_up(k);
	unsigned long switches = READ_ONCE(k->nvcsw);
	wake_up_process(k);
	// The tick moves virtual times meanwhile, and may preempt the thread between setting its
	// sleeping state and leaving the queue; a wake-up may also still wait in the CPU's list:
	// yield until it has run and gone to sleep again (or exited).
	yield_until(READ_ONCE(k->exit_state) ||
		    (READ_ONCE(k->nvcsw) != switches && READ_ONCE(k->state) != TASK_RUNNING &&
		     !READ_ONCE(k->on_rq)));
}

// Lets every queued thread that is level with the caller run until it sleeps or exits.
static inline void let_others_run(void)
{
	yield();
}

// Suites that count what one run queue holds, or look at this CPU's state across a switch,
// keep the caller and their threads on one CPU: on several, wake-ups and load balancing would
// spread them, and the caller itself could move between two reads.
static inline struct task_struct *bind_here(struct task_struct *k)
{
	if (!IS_ERR(k))
		kthread_bind(k, raw_smp_processor_id());
	return k;
}

template <void (*F)(struct ktest *)>
static void on_this_cpu(struct ktest *t)
{
	cpumask_t saved;

	cpumask_copy(&saved, &current->cpus_allowed);
	KTEST_ASSERT(t, set_cpus_allowed_ptr(current, cpumask_of(raw_smp_processor_id())) == 0);
	F(t);
	set_cpus_allowed_ptr(current, &saved);
}

// A case run with the caller held on the CPU it starts on.
#define KTEST_CASE_HERE(fn) { #fn, on_this_cpu<fn> }
