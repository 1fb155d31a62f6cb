// Reader-writer semaphore entry points that stay out of line (the lock and unlock fast paths are
// inline in <norvo/rwsem.h>): the trylocks and the downgrade, with the owner bookkeeping that lets
// writers spin on a running owner.
#include <norvo/rwsem.h>
#include <norvo/sched.h>

int down_read_trylock(struct rw_semaphore *sem)
{
	return __down_read_trylock(&sem->count);
}

int down_write_trylock(struct rw_semaphore *sem)
{
	if (!__down_write_trylock(&sem->count))
		return 0;
	sem->owner = current;
	return 1;
}

void downgrade_write(struct rw_semaphore *sem)
{
	sem->owner = NULL;
	__downgrade_write(sem, &sem->count);
}
