// Counting semaphores.
//
// down() takes one permit, sleeping while none is left; up() gives one back and may be called by
// any task or interrupt handler. Waiters are served strictly in FIFO order by direct hand-over: up()
// with a waiter queued passes the permit to the oldest waiter instead of counting it, so a new
// down() can take a permit only while nobody waits. down_trylock() never waits and may be used
// from any context.
#pragma once
#include <norvo/list.h>
#include <norvo/spinlock.h>

struct semaphore {
	raw_spinlock_t lock; // protects count and wait_list; taken with interrupts saved
	unsigned int count;  // permits left
	struct list_head wait_list;
};

#define __SEMAPHORE_INITIALIZER(name, n) \
	{ .lock = __RAW_SPIN_LOCK_UNLOCKED((name).lock), .count = (n), .wait_list = LIST_HEAD_INIT((name).wait_list) }
#define DEFINE_SEMAPHORE(name) struct semaphore name = __SEMAPHORE_INITIALIZER(name, 1)

static __always_inline void sema_init(struct semaphore *sem, int val)
{
	raw_spin_lock_init(&sem->lock);
	sem->count = (unsigned int)val;
	INIT_LIST_HEAD(&sem->wait_list);
}

extern "C" {
void down(struct semaphore *sem);
// 0, or -EINTR when a signal (a fatal one for the killable form) ended the wait.
int down_interruptible(struct semaphore *sem);
int down_killable(struct semaphore *sem);
// 0 when a permit was taken, 1 when none was free (the opposite sense of spin_trylock).
int down_trylock(struct semaphore *sem);
// Sleeps at most `timeout` jiffies: 0, or -ETIME when the time ran out.
int down_timeout(struct semaphore *sem, long timeout);
void up(struct semaphore *sem);
}
