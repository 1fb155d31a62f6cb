// Spin lock types. A raw spin lock is always a busy-waiting lock; spinlock_t wraps one and adds
// nothing, so that both stay 16 bits and can be embedded anywhere. rwlock_t wraps the queued
// reader-writer lock.
#pragma once
#include <asm/spinlock_types.h>

typedef struct raw_spinlock {
	arch_spinlock_t raw_lock;
} raw_spinlock_t;

typedef struct spinlock {
	struct raw_spinlock rlock;
} spinlock_t;

static_assert(sizeof(raw_spinlock_t) == 2 && sizeof(spinlock_t) == 2, "spin locks are 16 bits");

typedef struct rwlock {
	arch_rwlock_t raw_lock;
} rwlock_t;

#define __RAW_SPIN_LOCK_UNLOCKED(lockname) { .raw_lock = __ARCH_SPIN_LOCK_UNLOCKED }
#define __RAW_SPIN_LOCK_INITIALIZER(lockname) __RAW_SPIN_LOCK_UNLOCKED(lockname)
#define __SPIN_LOCK_UNLOCKED(lockname) { .rlock = __RAW_SPIN_LOCK_UNLOCKED(lockname) }
#define __RW_LOCK_UNLOCKED(lockname) { .raw_lock = __ARCH_RW_LOCK_UNLOCKED }

#define DEFINE_RAW_SPINLOCK(x) raw_spinlock_t x = __RAW_SPIN_LOCK_UNLOCKED(x)
#define DEFINE_SPINLOCK(x) spinlock_t x = __SPIN_LOCK_UNLOCKED(x)
#define DEFINE_RWLOCK(x) rwlock_t x = __RW_LOCK_UNLOCKED(x)
