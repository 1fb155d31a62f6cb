// Mutexes: the sleeping lock with one owner. Until the scheduler can put a waiter to sleep, a
// mutex is a binary semaphore whose waiter spins.
#pragma once
#include <norvo/semaphore.h>

struct mutex {
	struct semaphore sem;
};

#define __MUTEX_INITIALIZER(lockname) { .sem = __SEMAPHORE_INITIALIZER((lockname).sem, 1) }
#define DEFINE_MUTEX(mutexname) struct mutex mutexname = __MUTEX_INITIALIZER(mutexname)

static inline void mutex_init(struct mutex *lock) { sema_init(&lock->sem, 1); }
static inline void mutex_lock(struct mutex *lock) { down(&lock->sem); }
static inline int mutex_trylock(struct mutex *lock) { return !down_trylock(&lock->sem); }
static inline void mutex_unlock(struct mutex *lock) { up(&lock->sem); }
static inline int mutex_is_locked(struct mutex *lock) { return lock->sem.count == 0; }
