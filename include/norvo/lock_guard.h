// Scoped lock guards for critical sections that are a plain block inside one file: the lock is
// taken where the guard is declared and dropped when the block ends, on every way out. Where a
// lock is dropped and retaken mid-way, or handed between functions, write the explicit calls.
//
// spin_lock_guard and raw_spin_lock_irqsave_guard live in <norvo/spinlock.h>; the other forms are
// here, built on the public lock operations only. Like those, they are always inlined.
#pragma once
#include <norvo/spinlock.h>

// Takes the lock with interrupts saved and disabled; restores them on unlock.
class spin_lock_irqsave_guard {
public:
	explicit __always_inline spin_lock_irqsave_guard(spinlock_t *l) : lock_(l)
	{
		spin_lock_irqsave(l, flags_);
	}
	__always_inline ~spin_lock_irqsave_guard() { spin_unlock_irqrestore(lock_, flags_); }
	spin_lock_irqsave_guard(const spin_lock_irqsave_guard &) = delete;
	spin_lock_irqsave_guard &operator=(const spin_lock_irqsave_guard &) = delete;

private:
	spinlock_t *lock_;
	unsigned long flags_;
};

// Takes the lock with interrupts disabled; enables them on unlock.
class spin_lock_irq_guard {
public:
	explicit __always_inline spin_lock_irq_guard(spinlock_t *l) : lock_(l) { spin_lock_irq(l); }
	__always_inline ~spin_lock_irq_guard() { spin_unlock_irq(lock_); }
	spin_lock_irq_guard(const spin_lock_irq_guard &) = delete;
	spin_lock_irq_guard &operator=(const spin_lock_irq_guard &) = delete;

private:
	spinlock_t *lock_;
};

// A raw spin lock, for callers that already run with interrupts as they need them.
class raw_spin_lock_guard {
public:
	explicit __always_inline raw_spin_lock_guard(raw_spinlock_t *l) : lock_(l)
	{
		raw_spin_lock(l);
	}
	__always_inline ~raw_spin_lock_guard() { raw_spin_unlock(lock_); }
	raw_spin_lock_guard(const raw_spin_lock_guard &) = delete;
	raw_spin_lock_guard &operator=(const raw_spin_lock_guard &) = delete;

private:
	raw_spinlock_t *lock_;
};
