// Reference counts under a lock (see lockref.h). Each lockref's count is guarded by its own lock;
// _atomic_dec_and_lock's count is atomic and its lock guards only the transition to zero.
#include <norvo/lockref.h>
#include <norvo/bug.h>

void lockref_get(struct lockref *lockref)
{
	spin_lock(&lockref->lock);
	lockref->count++;
	spin_unlock(&lockref->lock);
}

int lockref_get_not_zero(struct lockref *lockref)
{
	int ret = 0;

	spin_lock(&lockref->lock);
	if (lockref->count > 0) {
		lockref->count++;
		ret = 1;
	}
	spin_unlock(&lockref->lock);
	return ret;
}

int lockref_get_not_dead(struct lockref *lockref)
{
	int ret = 0;

	spin_lock(&lockref->lock);
	if (lockref->count >= 0) {
		lockref->count++;
		ret = 1;
	}
	spin_unlock(&lockref->lock);
	return ret;
}

int lockref_get_or_lock(struct lockref *lockref)
{
	spin_lock(&lockref->lock);
	if (lockref->count <= 0)
		return 0;
	lockref->count++;
	spin_unlock(&lockref->lock);
	return 1;
}

int lockref_put_or_lock(struct lockref *lockref)
{
	spin_lock(&lockref->lock);
	if (lockref->count <= 1)
		return 0;
	lockref->count--;
	spin_unlock(&lockref->lock);
	return 1;
}

int lockref_put_return(struct lockref *)
{
	return -1;
}

void lockref_mark_dead(struct lockref *lockref)
{
	BUG_ON(!spin_is_locked(&lockref->lock));
	lockref->count = LOCKREF_DEAD;
}

int _atomic_dec_and_lock(atomic_t *atomic, spinlock_t *lock)
{
	// Any value but 1 can be decremented without the lock: it cannot reach 0 by this step.
	if (atomic_add_unless(atomic, -1, 1))
		return 0;

	spin_lock(lock);
	if (atomic_dec_and_test(atomic))
		return 1;
	spin_unlock(lock);
	return 0;
}
