// Counting semaphores.
//
// down() takes one unit and waits while none is left; up() gives one back. A waiter should sleep,
// which needs the scheduler: until it exists, down() spins with cpu_relax() until a unit is free,
// so it must not be used where the holder can only run after the waiter (a single CPU holding it
// in the same context). down_trylock() never waits and may be used from any context.
#pragma once
#include <norvo/spinlock.h>

struct semaphore {
	raw_spinlock_t lock;
	unsigned int count;
};

#define __SEMAPHORE_INITIALIZER(name, n) { .lock = __RAW_SPIN_LOCK_UNLOCKED((name).lock), .count = (n) }
#define DEFINE_SEMAPHORE(name) struct semaphore name = __SEMAPHORE_INITIALIZER(name, 1)

static __always_inline void sema_init(struct semaphore *sem, int val)
{
	raw_spin_lock_init(&sem->lock);
	sem->count = val;
}

extern "C" {
void down(struct semaphore *sem);
// 0 when a unit was taken, 1 when none was free (the opposite of spin_trylock).
int down_trylock(struct semaphore *sem);
void up(struct semaphore *sem);
}
