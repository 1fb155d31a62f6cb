// Until the lock primitives exist: a plain test-and-set raw spin lock with the usual names.
// Goes when <norvo/spinlock.h> arrives.
#pragma once
#if __has_include(<norvo/spinlock.h>)
#include <norvo/spinlock.h>
#else
#include <asm/irqflags.h>
#include <asm/processor.h>

typedef struct {
	// 0 when free, 1 when held; no owner is kept, so taking it twice on one CPU spins forever.
	int locked;
} raw_spinlock_t;

#define __RAW_SPIN_LOCK_UNLOCKED(name) { 0 }
#define DEFINE_RAW_SPINLOCK(name) raw_spinlock_t name = __RAW_SPIN_LOCK_UNLOCKED(name)

static inline void raw_spin_lock_init(raw_spinlock_t *l) { l->locked = 0; }
static inline void raw_spin_lock(raw_spinlock_t *l)
{
	// An old value of 0 means the lock was just taken; after a 1, plain reads wait for 0 without
	// bouncing the cache line between waiters.
	while (__atomic_exchange_n(&l->locked, 1, __ATOMIC_ACQUIRE))
		while (__atomic_load_n(&l->locked, __ATOMIC_RELAXED))
			cpu_relax();
}
static inline void raw_spin_unlock(raw_spinlock_t *l) { __atomic_store_n(&l->locked, 0, __ATOMIC_RELEASE); }
// Interrupts go off first: a handler wanting a lock its own CPU holds would spin forever.
#define raw_spin_lock_irqsave(l, flags)           \
	do {                                      \
		(flags) = arch_local_irq_save();  \
		raw_spin_lock(l);                 \
	} while (0)
// Unlocks before interrupts can return, for the same reason.
#define raw_spin_unlock_irqrestore(l, flags)      \
	do {                                      \
		raw_spin_unlock(l);               \
		arch_local_irq_restore(flags);    \
	} while (0)
#endif
