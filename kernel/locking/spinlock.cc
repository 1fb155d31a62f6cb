// The out-of-line spin lock and reader-writer lock entry points.
//
// Every function here sits in the lock text section. None touches the preemption count except the
// _bh forms.
#include <norvo/spinlock.h>
#include <norvo/export.h>
#include <norvo/smp.h>

#define RET_IP ((unsigned long)__builtin_return_address(0))

arch_spinlock_t *__lockfunc __ticket_spin_lock_wait(arch_spinlock_t *lock, __ticket_t ticket)
{
	__ticket_t head;

	for (;;) {
		unsigned int count = SPIN_THRESHOLD;
		do {
			head = READ_ONCE(lock->tickets.head);
			if (__tickets_equal(head, ticket))
				goto clear_slowpath;
			cpu_relax();
		} while (--count);
		pv_lock_ops.lock_spinning(lock, ticket);
	}
clear_slowpath:
	__ticket_check_and_clear_slowpath(lock, head);
	return lock;
}
EXPORT_SYMBOL(__ticket_spin_lock_wait);

int in_lock_functions(unsigned long addr)
{
	return addr >= (unsigned long)__lock_text_start && addr < (unsigned long)__lock_text_end;
}

// One family of entry points per lock kind: op is spin, read or write, and arch_<op>_lock and its
// fellows do the spinning. The bh forms disable softirqs before spinning and re-enable them (running
// pending ones) after releasing; the irq forms spin with interrupts off.
#define BUILD_LOCK_OPS(op, locktype)                                                          \
	void __lockfunc _raw_##op##_lock(locktype *lock)                                      \
	{                                                                                     \
		arch_##op##_lock(&lock->raw_lock);                                            \
	}                                                                                     \
	void __lockfunc _raw_##op##_lock_bh(locktype *lock)                                   \
	{                                                                                     \
		__local_bh_disable_ip(RET_IP, SOFTIRQ_DISABLE_OFFSET);                        \
		arch_##op##_lock(&lock->raw_lock);                                            \
	}                                                                                     \
	void __lockfunc _raw_##op##_lock_irq(locktype *lock)                                  \
	{                                                                                     \
		local_irq_disable();                                                          \
		arch_##op##_lock(&lock->raw_lock);                                            \
	}                                                                                     \
	unsigned long __lockfunc _raw_##op##_lock_irqsave(locktype *lock)                     \
	{                                                                                     \
		unsigned long flags;                                                          \
		local_irq_save(flags);                                                        \
		arch_##op##_lock(&lock->raw_lock);                                            \
		return flags;                                                                 \
	}                                                                                     \
	int __lockfunc _raw_##op##_trylock(locktype *lock)                                    \
	{                                                                                     \
		return arch_##op##_trylock(&lock->raw_lock);                                  \
	}                                                                                     \
	void __lockfunc _raw_##op##_unlock(locktype *lock)                                    \
	{                                                                                     \
		arch_##op##_unlock(&lock->raw_lock);                                          \
	}                                                                                     \
	void __lockfunc _raw_##op##_unlock_bh(locktype *lock)                                 \
	{                                                                                     \
		arch_##op##_unlock(&lock->raw_lock);                                          \
		__local_bh_enable_ip(RET_IP, SOFTIRQ_DISABLE_OFFSET);                         \
	}                                                                                     \
	void __lockfunc _raw_##op##_unlock_irq(locktype *lock)                                \
	{                                                                                     \
		arch_##op##_unlock(&lock->raw_lock);                                          \
		local_irq_enable();                                                           \
	}                                                                                     \
	void __lockfunc _raw_##op##_unlock_irqrestore(locktype *lock, unsigned long flags)     \
	{                                                                                     \
		arch_##op##_unlock(&lock->raw_lock);                                          \
		local_irq_restore(flags);                                                     \
	}

BUILD_LOCK_OPS(spin, raw_spinlock_t)
BUILD_LOCK_OPS(read, rwlock_t)
BUILD_LOCK_OPS(write, rwlock_t)
EXPORT_SYMBOL(_raw_spin_lock_bh);
EXPORT_SYMBOL(_raw_spin_unlock_bh);

// Only spin locks have a trylock that also holds off softirqs.
int __lockfunc _raw_spin_trylock_bh(raw_spinlock_t *lock)
{
	__local_bh_disable_ip(RET_IP, SOFTIRQ_DISABLE_OFFSET);
	if (arch_spin_trylock(&lock->raw_lock))
		return 1;
	__local_bh_enable_ip(RET_IP, SOFTIRQ_DISABLE_OFFSET);
	return 0;
}
