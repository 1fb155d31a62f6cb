// The out-of-line spin lock and reader-writer lock entry points.
//
// Every function here sits in the lock text section. None touches the preemption count except the
// _bh forms, which disable softirqs before spinning and re-enable them (running pending ones)
// after releasing. The _irq/_irqsave forms spin with interrupts off.
#include <norvo/spinlock.h>
#include <norvo/smp.h>

#define RET_IP ((unsigned long)__builtin_return_address(0))

int in_lock_functions(unsigned long addr)
{
	return addr >= (unsigned long)__lock_text_start && addr < (unsigned long)__lock_text_end;
}

// Spin locks.

void __lockfunc _raw_spin_lock(raw_spinlock_t *lock)
{
	arch_spin_lock(&lock->raw_lock);
}

void __lockfunc _raw_spin_lock_bh(raw_spinlock_t *lock)
{
	__local_bh_disable_ip(RET_IP, SOFTIRQ_DISABLE_OFFSET);
	arch_spin_lock(&lock->raw_lock);
}

void __lockfunc _raw_spin_lock_irq(raw_spinlock_t *lock)
{
	local_irq_disable();
	arch_spin_lock(&lock->raw_lock);
}

unsigned long __lockfunc _raw_spin_lock_irqsave(raw_spinlock_t *lock)
{
	unsigned long flags;

	local_irq_save(flags);
	arch_spin_lock(&lock->raw_lock);
	return flags;
}

int __lockfunc _raw_spin_trylock(raw_spinlock_t *lock)
{
	return arch_spin_trylock(&lock->raw_lock);
}

int __lockfunc _raw_spin_trylock_bh(raw_spinlock_t *lock)
{
	__local_bh_disable_ip(RET_IP, SOFTIRQ_DISABLE_OFFSET);
	if (arch_spin_trylock(&lock->raw_lock))
		return 1;
	__local_bh_enable_ip(RET_IP, SOFTIRQ_DISABLE_OFFSET);
	return 0;
}

void __lockfunc _raw_spin_unlock(raw_spinlock_t *lock)
{
	arch_spin_unlock(&lock->raw_lock);
}

void __lockfunc _raw_spin_unlock_bh(raw_spinlock_t *lock)
{
	arch_spin_unlock(&lock->raw_lock);
	__local_bh_enable_ip(RET_IP, SOFTIRQ_DISABLE_OFFSET);
}

void __lockfunc _raw_spin_unlock_irq(raw_spinlock_t *lock)
{
	arch_spin_unlock(&lock->raw_lock);
	local_irq_enable();
}

void __lockfunc _raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags)
{
	arch_spin_unlock(&lock->raw_lock);
	local_irq_restore(flags);
}

// Reader-writer locks.

void __lockfunc _raw_read_lock(rwlock_t *lock)
{
	arch_read_lock(&lock->raw_lock);
}

void __lockfunc _raw_read_lock_bh(rwlock_t *lock)
{
	__local_bh_disable_ip(RET_IP, SOFTIRQ_DISABLE_OFFSET);
	arch_read_lock(&lock->raw_lock);
}

void __lockfunc _raw_read_lock_irq(rwlock_t *lock)
{
	local_irq_disable();
	arch_read_lock(&lock->raw_lock);
}

unsigned long __lockfunc _raw_read_lock_irqsave(rwlock_t *lock)
{
	unsigned long flags;

	local_irq_save(flags);
	arch_read_lock(&lock->raw_lock);
	return flags;
}

int __lockfunc _raw_read_trylock(rwlock_t *lock)
{
	return arch_read_trylock(&lock->raw_lock);
}

void __lockfunc _raw_read_unlock(rwlock_t *lock)
{
	arch_read_unlock(&lock->raw_lock);
}

void __lockfunc _raw_read_unlock_bh(rwlock_t *lock)
{
	arch_read_unlock(&lock->raw_lock);
	__local_bh_enable_ip(RET_IP, SOFTIRQ_DISABLE_OFFSET);
}

void __lockfunc _raw_read_unlock_irq(rwlock_t *lock)
{
	arch_read_unlock(&lock->raw_lock);
	local_irq_enable();
}

void __lockfunc _raw_read_unlock_irqrestore(rwlock_t *lock, unsigned long flags)
{
	arch_read_unlock(&lock->raw_lock);
	local_irq_restore(flags);
}

void __lockfunc _raw_write_lock(rwlock_t *lock)
{
	arch_write_lock(&lock->raw_lock);
}

void __lockfunc _raw_write_lock_bh(rwlock_t *lock)
{
	__local_bh_disable_ip(RET_IP, SOFTIRQ_DISABLE_OFFSET);
	arch_write_lock(&lock->raw_lock);
}

void __lockfunc _raw_write_lock_irq(rwlock_t *lock)
{
	local_irq_disable();
	arch_write_lock(&lock->raw_lock);
}

unsigned long __lockfunc _raw_write_lock_irqsave(rwlock_t *lock)
{
	unsigned long flags;

	local_irq_save(flags);
	arch_write_lock(&lock->raw_lock);
	return flags;
}

int __lockfunc _raw_write_trylock(rwlock_t *lock)
{
	return arch_write_trylock(&lock->raw_lock);
}

void __lockfunc _raw_write_unlock(rwlock_t *lock)
{
	arch_write_unlock(&lock->raw_lock);
}

void __lockfunc _raw_write_unlock_bh(rwlock_t *lock)
{
	arch_write_unlock(&lock->raw_lock);
	__local_bh_enable_ip(RET_IP, SOFTIRQ_DISABLE_OFFSET);
}

void __lockfunc _raw_write_unlock_irq(rwlock_t *lock)
{
	arch_write_unlock(&lock->raw_lock);
	local_irq_enable();
}

void __lockfunc _raw_write_unlock_irqrestore(rwlock_t *lock, unsigned long flags)
{
	arch_write_unlock(&lock->raw_lock);
	local_irq_restore(flags);
}
