// Local-global locks: one ticket lock per possible CPU. A local locker takes only its own CPU's
// word, cheaply and without contention from other CPUs' local lockers; a global locker takes every
// CPU's word, in ascending CPU order, and so excludes all local lockers (and, by the fixed order,
// other global lockers without deadlock). A CPU that holds its local lock must not take the global
// lock of the same lglock.
#pragma once
#include <norvo/spinlock.h>
#include <asm/percpu.h>

struct lglock {
	arch_spinlock_t __percpu *lock;
};

#define DEFINE_LGLOCK(name)                                                               \
	static DEFINE_PER_CPU(arch_spinlock_t, name##_lock) = __ARCH_SPIN_LOCK_UNLOCKED; \
	struct lglock name = { .lock = &name##_lock }

#define DEFINE_STATIC_LGLOCK(name)                                                        \
	static DEFINE_PER_CPU(arch_spinlock_t, name##_lock) = __ARCH_SPIN_LOCK_UNLOCKED; \
	static struct lglock name = { .lock = &name##_lock }

extern "C" {
void lg_lock_init(struct lglock *lg, const char *name);
void lg_local_lock(struct lglock *lg);
void lg_local_unlock(struct lglock *lg);
void lg_local_lock_cpu(struct lglock *lg, int cpu);
void lg_local_unlock_cpu(struct lglock *lg, int cpu);
void lg_global_lock(struct lglock *lg);
void lg_global_unlock(struct lglock *lg);
}
