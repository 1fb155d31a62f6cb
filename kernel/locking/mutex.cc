// Mutexes and wound/wait mutexes (see <norvo/mutex.h> and <norvo/ww_mutex.h>).
//
// `wait_list` and the waiters' tasks are protected by `wait_lock`, taken with interrupts on
// (mutexes are never used from interrupt context). `count` and `owner` are read without it:
// `count` changes only by locked operations, and `owner` is only a hint for spinners.
#include <norvo/mutex.h>
#include <norvo/ww_mutex.h>
#include <norvo/sched.h>
#include <norvo/errno.h>
#include <norvo/kernel.h>
#include <norvo/atomic.h>
#include <norvo/export.h>
#include <asm/processor.h>

notrace void __mutex_init(struct mutex *lock, const char *, struct lock_class_key *)
{
	mutex_init_fields(lock);
}
EXPORT_SYMBOL(__mutex_init);

// The rescheduling point every locker offers, tested here so that the usual case costs no call.
static __always_inline void mutex_might_resched(void)
{
	if (unlikely(should_resched()))
		_cond_resched();
}

static __always_inline void mutex_set_owner(struct mutex *lock)
{
	lock->owner = current;
}

static __always_inline struct ww_mutex *to_ww_mutex(struct mutex *lock)
{
	return container_of(lock, struct ww_mutex, base);
}

static __always_inline void ww_mutex_lock_acquired(struct ww_mutex *ww, struct ww_acquire_ctx *ww_ctx)
{
	ww_ctx->acquired++;
	ww->ctx = ww_ctx;
}

static void mutex_wake_all_waiters(struct mutex *lock)
{
	struct mutex_waiter *cur;

	list_for_each_entry(cur, &lock->wait_list, list)
		wake_up_process(cur->task);
}

// A context that took the lock without the wait lock: waiters that queued meanwhile must re-run
// their stamp check against the new holder. Pairs with the waiter's count update under wait_lock.
static __always_inline void ww_mutex_set_context_fastpath(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	ww_mutex_lock_acquired(lock, ctx);
	smp_mb();
	if (likely(atomic_read(&lock->base.count) == 0))
		return;
	spin_lock(&lock->base.wait_lock);
	mutex_wake_all_waiters(&lock->base);
	spin_unlock(&lock->base.wait_lock);
}

// ---- Optimistic spinning ----

// Spins while `owner` holds the lock and runs. True when the owner changed, false when it stopped
// running or this task must reschedule.
static bool mutex_spin_on_owner(struct mutex *lock, struct task_struct *owner)
{
	while (READ_ONCE(lock->owner) == owner) {
		if (!READ_ONCE(owner->on_cpu) || need_resched())
			return false;
		cpu_relax();
	}
	return true;
}

static bool mutex_can_spin_on_owner(struct mutex *lock)
{
	struct task_struct *owner;

	if (need_resched())
		return false;
	owner = READ_ONCE(lock->owner);
	// No owner: it may be in the middle of being taken or released; try.
	return !owner || READ_ONCE(owner->on_cpu);
}

static __always_inline bool mutex_try_to_acquire(struct mutex *lock)
{
	return atomic_read(&lock->count) == 1 && atomic_cmpxchg(&lock->count, 1, 0) == 1;
}

static bool mutex_optimistic_spin(struct mutex *lock, struct ww_acquire_ctx *ww_ctx, const bool use_ww_ctx)
{
	struct task_struct *task = current;

	if (!mutex_can_spin_on_owner(lock))
		goto done;
	if (!osq_lock(&lock->osq))
		goto done;

	for (;;) {
		struct task_struct *owner;

		// Stamp checks happen only on the sleeping path: a context that holds mutexes stops
		// spinning on one that another context holds.
		if (use_ww_ctx && ww_ctx->acquired > 0 && READ_ONCE(to_ww_mutex(lock)->ctx))
			break;

		owner = READ_ONCE(lock->owner);
		if (owner && !mutex_spin_on_owner(lock, owner))
			break;

		if (mutex_try_to_acquire(lock)) {
			if (use_ww_ctx)
				ww_mutex_set_context_fastpath(to_ww_mutex(lock), ww_ctx);
			mutex_set_owner(lock);
			osq_unlock(&lock->osq);
			return true;
		}

		// No owner and not free: the owner was preempted between taking the count and storing
		// itself, which cannot end while we spin if we must reschedule or outrank it.
		if (!owner && (need_resched() || rt_task(task)))
			break;
		cpu_relax();
	}
	osq_unlock(&lock->osq);
done:
	if (need_resched()) {
		__set_current_state(TASK_RUNNING);
		schedule_preempt_disabled();
	}
	return false;
}

// ---- The common slow path ----

// 0 to keep waiting; -EALREADY when ctx holds the lock itself; -EDEADLK when ctx is the younger
// of the two contexts (equal stamps: the one at the higher address) and must back off.
static int __ww_mutex_lock_check_stamp(struct mutex *lock, struct ww_acquire_ctx *ctx)
{
	struct ww_acquire_ctx *hold_ctx = READ_ONCE(to_ww_mutex(lock)->ctx);

	if (!hold_ctx)
		return 0;
	if (unlikely(ctx == hold_ctx))
		return -EALREADY;
	long d = (long)(ctx->stamp - hold_ctx->stamp);
	if (d > 0 || (d == 0 && ctx > hold_ctx))
		return -EDEADLK;
	return 0;
}

static __always_inline int __mutex_lock_common(struct mutex *lock, long state,
					       struct ww_acquire_ctx *ww_ctx, const bool use_ww_ctx)
{
	struct task_struct *task = current;
	struct mutex_waiter waiter;
	int ret = 0;

	if (mutex_optimistic_spin(lock, ww_ctx, use_ww_ctx))
		return 0;

	spin_lock(&lock->wait_lock);
	// Freed meanwhile: take it without queuing; count stays 0 as nobody waits on our behalf.
	if (atomic_read(&lock->count) == 1 && atomic_xchg(&lock->count, 0) == 1)
		goto skip_wait;

	waiter.task = task;
	list_add_tail(&waiter.list, &lock->wait_list);

	for (;;) {
		// -1 marks waiters, so that the release takes the slow path and wakes one.
		if (atomic_read(&lock->count) >= 0 && atomic_xchg(&lock->count, -1) == 1)
			break;
		if (unlikely(signal_pending_state(state, task))) {
			ret = -EINTR;
			goto err;
		}
		if (use_ww_ctx && ww_ctx->acquired > 0) {
			ret = __ww_mutex_lock_check_stamp(lock, ww_ctx);
			if (ret)
				goto err;
		}
		__set_task_state(task, state);
		spin_unlock(&lock->wait_lock);
		schedule_preempt_disabled();
		spin_lock(&lock->wait_lock);
	}
	__set_task_state(task, TASK_RUNNING);
	list_del(&waiter.list);
	// The last waiter: the next release can take the fast path.
	if (list_empty(&lock->wait_list))
		atomic_set(&lock->count, 0);

skip_wait:
	mutex_set_owner(lock);
	if (use_ww_ctx) {
		ww_mutex_lock_acquired(to_ww_mutex(lock), ww_ctx);
		// Every waiter re-runs its stamp check against the new holder.
		mutex_wake_all_waiters(lock);
	}
	spin_unlock(&lock->wait_lock);
	return 0;

err:
	// count keeps -1 even if nobody waits now: the next release finds an empty list.
	__set_task_state(task, TASK_RUNNING);
	list_del(&waiter.list);
	spin_unlock(&lock->wait_lock);
	return ret;
}

noinline void __sched __mutex_lock_slowpath(struct mutex *lock)
{
	__mutex_lock_common(lock, TASK_UNINTERRUPTIBLE, NULL, false);
}
EXPORT_SYMBOL(__mutex_lock_slowpath);

noinline int __sched __mutex_lock_interruptible_slowpath(struct mutex *lock)
{
	return __mutex_lock_common(lock, TASK_INTERRUPTIBLE, NULL, false);
}
EXPORT_SYMBOL(__mutex_lock_interruptible_slowpath);

static noinline int __sched __mutex_lock_killable_slowpath(struct mutex *lock)
{
	return __mutex_lock_common(lock, TASK_KILLABLE, NULL, false);
}

static noinline int __sched __ww_mutex_lock_slowpath(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	return __mutex_lock_common(&lock->base, TASK_UNINTERRUPTIBLE, ctx, true);
}

static noinline int __sched __ww_mutex_lock_interruptible_slowpath(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	return __mutex_lock_common(&lock->base, TASK_INTERRUPTIBLE, ctx, true);
}

// The lock is released before the waiter is woken, so a running locker may take it first; the
// woken waiter then sleeps again at the head of the list.
noinline void __mutex_unlock_slowpath(struct mutex *lock)
{
	atomic_set(&lock->count, 1);
	spin_lock(&lock->wait_lock);
	if (!list_empty(&lock->wait_list)) {
		struct mutex_waiter *waiter = list_first_entry(&lock->wait_list, struct mutex_waiter, list);
		wake_up_process(waiter->task);
	}
	spin_unlock(&lock->wait_lock);
}
EXPORT_SYMBOL(__mutex_unlock_slowpath);

// ---- Entry points ----

int __sched mutex_lock_killable(struct mutex *lock)
{
	mutex_might_resched();
	if (likely(atomic_add_return(-1, &lock->count) >= 0)) {
		mutex_set_owner(lock);
		return 0;
	}
	return __mutex_lock_killable_slowpath(lock);
}

int mutex_trylock(struct mutex *lock)
{
	if (atomic_cmpxchg(&lock->count, 1, 0) != 1)
		return 0;
	mutex_set_owner(lock);
	return 1;
}

int __sched atomic_dec_and_mutex_lock(atomic_t *cnt, struct mutex *lock)
{
	// Not the last reference: drop it without the mutex.
	if (atomic_add_unless(cnt, -1, 1))
		return 0;
	mutex_lock(lock);
	if (!atomic_dec_and_test(cnt)) {
		mutex_unlock(lock);
		return 0;
	}
	return 1;
}

int __sched __ww_mutex_lock(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	mutex_might_resched();
	if (likely(atomic_add_return(-1, &lock->base.count) >= 0)) {
		ww_mutex_set_context_fastpath(lock, ctx);
		mutex_set_owner(&lock->base);
		return 0;
	}
	return __ww_mutex_lock_slowpath(lock, ctx);
}

int __sched __ww_mutex_lock_interruptible(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	mutex_might_resched();
	if (likely(atomic_add_return(-1, &lock->base.count) >= 0)) {
		ww_mutex_set_context_fastpath(lock, ctx);
		mutex_set_owner(&lock->base);
		return 0;
	}
	return __ww_mutex_lock_interruptible_slowpath(lock, ctx);
}

void ww_mutex_unlock(struct ww_mutex *lock)
{
	if (lock->ctx) {
		if (lock->ctx->acquired > 0)
			lock->ctx->acquired--;
		lock->ctx = NULL;
	}
	mutex_unlock(&lock->base);
}
