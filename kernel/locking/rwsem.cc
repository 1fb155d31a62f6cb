// Reader-writer semaphore entry points: a voluntary reschedule point, the architecture's
// one-instruction fast path, and the owner bookkeeping that lets writers spin on a running owner.
#include <norvo/rwsem.h>
#include <norvo/sched.h>

void __sched down_read(struct rw_semaphore *sem)
{
	_cond_resched();
	__down_read(sem, &sem->count);
}

int down_read_trylock(struct rw_semaphore *sem)
{
	return __down_read_trylock(&sem->count);
}

void __sched down_write(struct rw_semaphore *sem)
{
	_cond_resched();
	__down_write(sem, &sem->count);
	sem->owner = current;
}

int down_write_trylock(struct rw_semaphore *sem)
{
	if (!__down_write_trylock(&sem->count))
		return 0;
	sem->owner = current;
	return 1;
}

void up_read(struct rw_semaphore *sem)
{
	__up_read(sem, &sem->count);
}

void up_write(struct rw_semaphore *sem)
{
	sem->owner = NULL;
	__up_write(sem, &sem->count);
}

void downgrade_write(struct rw_semaphore *sem)
{
	sem->owner = NULL;
	__downgrade_write(sem, &sem->count);
}
