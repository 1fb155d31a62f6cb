// Counting semaphores. `count` is protected by the semaphore's own raw lock, always taken with
// interrupts off because up() and down_trylock() may be called from interrupt handlers.
//
// Before the scheduler exists nobody can sleep: a contended down() polls, dropping the lock
// between polls so that up() from another CPU or an interrupt handler can get in.
#include <norvo/semaphore.h>
#include <asm/processor.h>

void down(struct semaphore *sem)
{
	unsigned long flags;

	for (;;) {
		raw_spin_lock_irqsave(&sem->lock, flags);
		if (likely(sem->count > 0)) {
			sem->count--;
			raw_spin_unlock_irqrestore(&sem->lock, flags);
			return;
		}
		raw_spin_unlock_irqrestore(&sem->lock, flags);
		cpu_relax();
	}
}

int down_trylock(struct semaphore *sem)
{
	unsigned long flags;
	int busy;

	raw_spin_lock_irqsave(&sem->lock, flags);
	busy = sem->count == 0;
	if (!busy)
		sem->count--;
	raw_spin_unlock_irqrestore(&sem->lock, flags);
	return busy;
}

void up(struct semaphore *sem)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&sem->lock, flags);
	sem->count++;
	raw_spin_unlock_irqrestore(&sem->lock, flags);
}
