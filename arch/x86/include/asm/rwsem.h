// Reader-writer semaphore fast paths: one locked instruction each, and a call to an entry stub
// (arch/x86/lib/rwsem.S) that keeps the caller's registers when the slow path is needed.
//
// The count is a sum: each active locker adds RWSEM_ACTIVE_BIAS (low 16 bits), a non-empty wait
// list adds RWSEM_WAITING_BIAS once, and a writer holds its active unit together with one extra
// waiting bias (RWSEM_ACTIVE_WRITE_BIAS). So 0 is free, positive is that many readers with nobody
// queued, -65535 is one writer, -65536 is waiters with nobody active, and below -65536 a writer is
// active with waiters queued.
#pragma once
#include <norvo/compiler.h>
#include <asm/cmpxchg.h>

#define RWSEM_UNLOCKED_VALUE 0x00000000L
#define RWSEM_ACTIVE_BIAS 0x00000001L
#define RWSEM_ACTIVE_MASK 0x0000ffffL
#define RWSEM_WAITING_BIAS (-RWSEM_ACTIVE_MASK - 1)
#define RWSEM_ACTIVE_READ_BIAS RWSEM_ACTIVE_BIAS
#define RWSEM_ACTIVE_WRITE_BIAS (RWSEM_WAITING_BIAS + RWSEM_ACTIVE_BIAS)

struct rw_semaphore;

extern "C" {
void call_rwsem_down_read_failed(void);
void call_rwsem_down_write_failed(void);
void call_rwsem_wake(void);
void call_rwsem_downgrade_wake(void);
}

static __always_inline void __down_read(struct rw_semaphore *sem, long *count)
{
	asm volatile(LOCK_PREFIX "incl (%1)\n\t"
		     "jns 1f\n\t"
		     "call call_rwsem_down_read_failed\n"
		     "1:"
		     : "+m"(*count)
		     : "a"(sem)
		     : "memory", "cc");
}

static __always_inline int __down_read_trylock(long *count)
{
	long c = READ_ONCE(*count);

	for (;;) {
		long n = c + RWSEM_ACTIVE_READ_BIAS;
		if (n <= 0)
			return 0;
		long old = cmpxchg(count, c, n);
		if (old == c)
			return 1;
		c = old;
	}
}

static __always_inline void __down_write(struct rw_semaphore *sem, long *count)
{
	long tmp = RWSEM_ACTIVE_WRITE_BIAS;

	// Free when the old active part was 0.
	asm volatile(LOCK_PREFIX "xaddl %1, (%2)\n\t"
		     "testw %w1, %w1\n\t"
		     "jz 1f\n\t"
		     "call call_rwsem_down_write_failed\n"
		     "1:"
		     : "+m"(*count), "+d"(tmp)
		     : "a"(sem)
		     : "memory", "cc");
}

static __always_inline int __down_write_trylock(long *count)
{
	long c = READ_ONCE(*count);

	for (;;) {
		if (c & RWSEM_ACTIVE_MASK)
			return 0;
		long old = cmpxchg(count, c, c + RWSEM_ACTIVE_WRITE_BIAS);
		if (old == c)
			return 1;
		c = old;
	}
}

// The old count goes to call_rwsem_wake in edx; it wakes only when the new count is negative
// (somebody waits) and no other locker is active.
static __always_inline void __up_read(struct rw_semaphore *sem, long *count)
{
	long tmp = -RWSEM_ACTIVE_READ_BIAS;

	asm volatile(LOCK_PREFIX "xaddl %1, (%2)\n\t"
		     "jns 1f\n\t"
		     "call call_rwsem_wake\n"
		     "1:"
		     : "+m"(*count), "+d"(tmp)
		     : "a"(sem)
		     : "memory", "cc");
}

static __always_inline void __up_write(struct rw_semaphore *sem, long *count)
{
	long tmp = -RWSEM_ACTIVE_WRITE_BIAS;

	asm volatile(LOCK_PREFIX "xaddl %1, (%2)\n\t"
		     "jns 1f\n\t"
		     "call call_rwsem_wake\n"
		     "1:"
		     : "+m"(*count), "+d"(tmp)
		     : "a"(sem)
		     : "memory", "cc");
}

// The writer's extra waiting bias goes: its unit now counts as a reader.
static __always_inline void __downgrade_write(struct rw_semaphore *sem, long *count)
{
	asm volatile(LOCK_PREFIX "addl %2, (%1)\n\t"
		     "jns 1f\n\t"
		     "call call_rwsem_downgrade_wake\n"
		     "1:"
		     : "+m"(*count)
		     : "a"(sem), "ir"(-RWSEM_WAITING_BIAS)
		     : "memory", "cc");
}

static __always_inline long rwsem_atomic_update(long delta, long *count)
{
	return delta + xadd(count, delta);
}

static __always_inline void rwsem_atomic_add(long delta, long *count)
{
	asm volatile(LOCK_PREFIX "addl %1, %0" : "+m"(*count) : "ir"(delta) : "memory", "cc");
}
