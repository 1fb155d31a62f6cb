// Priority-inheritance mutexes: while a task waits for an rt_mutex, the owner runs at least at the
// waiter's priority (for deadline tasks, with the earliest waiting deadline), transitively along
// chains of owners that are themselves blocked on rt_mutexes. Priorities follow the scheduler's
// scale: lower is more urgent, deadline tasks are negative.
//
// `owner` carries the has-waiters flag in bit 0, which forces every unlock into the slow path while
// waiters exist or a locker is blocking; the value 1 alone means free with waiters (a woken waiter
// has yet to take it). The lock's waiters, and every owner's top waiters (`pi_waiters` of the
// task), are kept in priority order, equal priorities in arrival order.
//
// Lock order: a lock's wait_lock before a task's pi_lock. The chain walk, which needs the reverse,
// only try-locks wait_lock. wait_lock is taken with interrupts on; pi_lock always with interrupts
// saved, because the scheduler takes it from its own paths.
#pragma once
#include <norvo/types.h>
#include <norvo/rbtree.h>
#include <norvo/spinlock.h>

struct task_struct;
struct hrtimer_sleeper;

struct rt_mutex {
	raw_spinlock_t wait_lock;
	struct rb_root waiters;
	struct rb_node *waiters_leftmost; // the highest-priority waiter, cached
	struct task_struct *owner;
};

// On the sleeper's stack (or the proxy locker's). A node in no tree has its parent-colour word
// pointing at itself.
struct rt_mutex_waiter {
	struct rb_node tree_entry;    // in the lock's waiters
	struct rb_node pi_tree_entry; // in the owner's pi_waiters
	struct task_struct *task;
	struct rt_mutex *lock;
	int prio; // the waiter's priority as queued
};

enum rtmutex_chainwalk {
	RT_MUTEX_MIN_CHAINWALK = 0,  // walk only as far as priorities change
	RT_MUTEX_FULL_CHAINWALK = 1, // walk the whole chain to detect deadlocks
};

#define RT_MUTEX_HAS_WAITERS 1UL

#define __RT_MUTEX_INITIALIZER(mutexname) \
	{ .wait_lock = __RAW_SPIN_LOCK_UNLOCKED(mutexname.wait_lock), .waiters = RB_ROOT, \
	  .waiters_leftmost = NULL, .owner = NULL }
#define DEFINE_RT_MUTEX(mutexname) struct rt_mutex mutexname = __RT_MUTEX_INITIALIZER(mutexname)

extern "C" {
// The longest chain one walk follows (a sysctl).
extern int max_lock_depth;

void __rt_mutex_init(struct rt_mutex *lock, const char *name);
// Warns when the lock is still owned or has waiters.
void rt_mutex_destroy(struct rt_mutex *lock);

void rt_mutex_lock(struct rt_mutex *lock);
// 0, or -EINTR when a signal ended the wait.
int rt_mutex_lock_interruptible(struct rt_mutex *lock);
// 0, -EINTR or -ETIMEDOUT; a null timeout waits without limit.
int rt_mutex_timed_lock(struct rt_mutex *lock, struct hrtimer_sleeper *timeout);
// As rt_mutex_timed_lock, always through the slow path with full deadlock detection; may also
// return -EDEADLK.
int rt_mutex_timed_futex_lock(struct rt_mutex *lock, struct hrtimer_sleeper *timeout);
// 1 when taken, 0 when not.
int rt_mutex_trylock(struct rt_mutex *lock);
void rt_mutex_unlock(struct rt_mutex *lock);

// Locking on behalf of another task (the priority-inheritance futexes).
void rt_mutex_init_proxy_locked(struct rt_mutex *lock, struct task_struct *proxy_owner);
void rt_mutex_proxy_unlock(struct rt_mutex *lock, struct task_struct *proxy_owner);
// 1 when `task` now owns the lock, 0 when `task` is queued with `waiter`, or an error.
int rt_mutex_start_proxy_lock(struct rt_mutex *lock, struct rt_mutex_waiter *waiter, struct task_struct *task);
// The current task waits for the lock it was queued on by rt_mutex_start_proxy_lock.
int rt_mutex_finish_proxy_lock(struct rt_mutex *lock, struct hrtimer_sleeper *to, struct rt_mutex_waiter *waiter);
struct task_struct *rt_mutex_next_owner(struct rt_mutex *lock);

// For the scheduler.
int rt_mutex_getprio(struct task_struct *task);
int rt_mutex_get_effective_prio(struct task_struct *task, int newprio);
struct task_struct *rt_mutex_get_top_task(struct task_struct *task);
// Re-runs the chain walk after a priority change of a blocked task.
void rt_mutex_adjust_pi(struct task_struct *task);
// The boost itself (the scheduler's): sets the task's effective priority.
void rt_mutex_setprio(struct task_struct *p, int prio);
}

#define rt_mutex_init(mutex) __rt_mutex_init((mutex), #mutex)

static __always_inline void rt_mutex_init_waiter(struct rt_mutex_waiter *waiter)
{
	RB_CLEAR_NODE(&waiter->tree_entry);
	RB_CLEAR_NODE(&waiter->pi_tree_entry);
	waiter->task = NULL;
	waiter->lock = NULL;
	waiter->prio = 0;
}

static __always_inline int rt_mutex_is_locked(struct rt_mutex *lock)
{
	return READ_ONCE(lock->owner) != NULL;
}

static __always_inline struct task_struct *rt_mutex_owner(struct rt_mutex *lock)
{
	return (struct task_struct *)((unsigned long)READ_ONCE(lock->owner) & ~RT_MUTEX_HAS_WAITERS);
}
