// Spin locks and reader-writer spin locks.
//
// raw_spin_lock*() always busy-wait; the _irq/_irqsave forms also disable local interrupts (take
// them for data that interrupt handlers touch) and keep them disabled while spinning, the _bh
// forms disable softirqs first and may run pending ones at unlock. spin_lock*() are the same
// operations on spinlock_t. The kernel does not preempt code running in kernel mode, so no form
// touches the preemption count except through the bottom-half disable; a holder must not sleep.
#pragma once
#include <norvo/types.h>
#include <norvo/preempt.h>
#include <norvo/irqflags.h>
#include <norvo/bug.h>
#include <norvo/bottom_half.h>
#include <norvo/spinlock_types.h>
#include <asm/spinlock.h>

// The out-of-line lock functions live together in one text section, so that profiles and
// caller-address reports can skip their frames (in_lock_functions()).
// Untraced: the lock entry points are on every measured path.
#define __lockfunc __section(".spinlock.text") notrace

extern "C" {
extern char __lock_text_start[], __lock_text_end[];
int in_lock_functions(unsigned long addr);

void _raw_spin_lock(raw_spinlock_t *lock);
void _raw_spin_lock_bh(raw_spinlock_t *lock);
void _raw_spin_lock_irq(raw_spinlock_t *lock);
unsigned long _raw_spin_lock_irqsave(raw_spinlock_t *lock);
int _raw_spin_trylock(raw_spinlock_t *lock);
int _raw_spin_trylock_bh(raw_spinlock_t *lock);
void _raw_spin_unlock(raw_spinlock_t *lock);
void _raw_spin_unlock_bh(raw_spinlock_t *lock);
void _raw_spin_unlock_irq(raw_spinlock_t *lock);
void _raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags);
}

static __always_inline void raw_spin_lock_init(raw_spinlock_t *lock)
{
	raw_spinlock_t unlocked = __RAW_SPIN_LOCK_UNLOCKED(unlocked);
	*lock = unlocked;
}
#define raw_spin_is_locked(lock) arch_spin_is_locked(&(lock)->raw_lock)
#define raw_spin_is_contended(lock) arch_spin_is_contended(&(lock)->raw_lock)
#define raw_spin_unlock_wait(lock) arch_spin_unlock_wait(&(lock)->raw_lock)

// The uncontended lock and every unlock are a few instructions: they are inlined, and only a
// locker that finds the lock held calls out (into the lock text section) to spin. The _bh forms
// stay out of line, since enabling softirqs may run them.
static __always_inline void __raw_spin_lock(raw_spinlock_t *lock)
{
	arch_spin_lock(&lock->raw_lock);
}

// The lock as arch_spin_lock_plain takes it, for the paths allocated better around that form.
static __always_inline void raw_spin_lock_plain(raw_spinlock_t *lock)
{
	arch_spin_lock_plain(&lock->raw_lock);
}

static __always_inline void __raw_spin_unlock(raw_spinlock_t *lock)
{
	arch_spin_unlock(&lock->raw_lock);
}

static __always_inline void __raw_spin_lock_irq(raw_spinlock_t *lock)
{
	local_irq_disable();
	arch_spin_lock(&lock->raw_lock);
}

static __always_inline void __raw_spin_unlock_irq(raw_spinlock_t *lock)
{
	arch_spin_unlock(&lock->raw_lock);
	local_irq_enable();
}

static __always_inline unsigned long __raw_spin_lock_irqsave(raw_spinlock_t *lock)
{
	unsigned long flags;

	local_irq_save(flags);
	arch_spin_lock(&lock->raw_lock);
	return flags;
}

static __always_inline void __raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags)
{
	arch_spin_unlock(&lock->raw_lock);
	local_irq_restore(flags);
}

#define raw_spin_lock(lock) __raw_spin_lock(lock)
#define raw_spin_unlock(lock) __raw_spin_unlock(lock)
#define raw_spin_lock_bh(lock) _raw_spin_lock_bh(lock)
#define raw_spin_unlock_bh(lock) _raw_spin_unlock_bh(lock)
#define raw_spin_lock_irq(lock) __raw_spin_lock_irq(lock)
#define raw_spin_unlock_irq(lock) __raw_spin_unlock_irq(lock)
#define raw_spin_lock_irqsave(lock, flags) do { (flags) = __raw_spin_lock_irqsave(lock); } while (0)
#define raw_spin_unlock_irqrestore(lock, flags) __raw_spin_unlock_irqrestore((lock), (flags))
#define raw_spin_trylock(lock) _raw_spin_trylock(lock)
#define raw_spin_trylock_bh(lock) _raw_spin_trylock_bh(lock)

// Tries the lock with interrupts disabled; on failure the interrupt state is as before.
#define raw_spin_trylock_irqsave(lock, flags)                     \
	({                                                        \
		local_irq_save(flags);                            \
		raw_spin_trylock(lock) ? 1 : ({ local_irq_restore(flags); 0; }); \
	})

static __always_inline raw_spinlock_t *spinlock_check(spinlock_t *lock) { return &lock->rlock; }

static __always_inline void spin_lock_init(spinlock_t *lock) { raw_spin_lock_init(&lock->rlock); }
#define spin_is_locked(lock) raw_spin_is_locked(&(lock)->rlock)
#define spin_is_contended(lock) raw_spin_is_contended(&(lock)->rlock)
#define spin_unlock_wait(lock) raw_spin_unlock_wait(&(lock)->rlock)
#define spin_lock(lock) raw_spin_lock(&(lock)->rlock)
#define spin_lock_plain(lock) raw_spin_lock_plain(&(lock)->rlock)
#define spin_unlock(lock) raw_spin_unlock(&(lock)->rlock)
#define spin_lock_bh(lock) raw_spin_lock_bh(&(lock)->rlock)
#define spin_unlock_bh(lock) raw_spin_unlock_bh(&(lock)->rlock)
#define spin_lock_irq(lock) raw_spin_lock_irq(&(lock)->rlock)
#define spin_unlock_irq(lock) raw_spin_unlock_irq(&(lock)->rlock)
#define spin_lock_irqsave(lock, flags) raw_spin_lock_irqsave(spinlock_check(lock), flags)
#define spin_unlock_irqrestore(lock, flags) raw_spin_unlock_irqrestore(&(lock)->rlock, (flags))
#define spin_trylock(lock) raw_spin_trylock(&(lock)->rlock)
#define spin_trylock_bh(lock) raw_spin_trylock_bh(&(lock)->rlock)
#define spin_trylock_irqsave(lock, flags) raw_spin_trylock_irqsave(spinlock_check(lock), flags)

#define assert_raw_spin_locked(lock) BUG_ON(!raw_spin_is_locked(lock))
#define assert_spin_locked(lock) assert_raw_spin_locked(&(lock)->rlock)

#include <norvo/rwlock.h>

#ifdef __cplusplus
// Scoped guards for block-shaped critical sections inside one file. They are always inlined:
// code built for size would otherwise keep an out-of-line copy of each in every file.
class raw_spin_lock_irqsave_guard {
public:
	explicit __always_inline raw_spin_lock_irqsave_guard(raw_spinlock_t *l) : lock_(l)
	{
		flags_ = __raw_spin_lock_irqsave(l);
	}
	__always_inline ~raw_spin_lock_irqsave_guard() { __raw_spin_unlock_irqrestore(lock_, flags_); }
	raw_spin_lock_irqsave_guard(const raw_spin_lock_irqsave_guard &) = delete;
	raw_spin_lock_irqsave_guard &operator=(const raw_spin_lock_irqsave_guard &) = delete;

private:
	raw_spinlock_t *lock_;
	unsigned long flags_;
};

class spin_lock_guard {
public:
	explicit __always_inline spin_lock_guard(spinlock_t *l) : lock_(&l->rlock)
	{
		__raw_spin_lock(lock_);
	}
	__always_inline ~spin_lock_guard() { __raw_spin_unlock(lock_); }
	spin_lock_guard(const spin_lock_guard &) = delete;
	spin_lock_guard &operator=(const spin_lock_guard &) = delete;

private:
	raw_spinlock_t *lock_;
};
#endif
