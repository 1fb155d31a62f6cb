// Priority-inheritance mutexes (see <norvo/rtmutex.h> for the lock word and the lock order).
//
// A lock's `waiters` tree holds every waiter; each owner's `pi_waiters` tree holds the top waiter
// of every rt_mutex it owns, so that its effective priority is the better of its own and its top
// pi waiter's. Blocking on a lock may raise the owner, and if that owner is itself blocked, the
// chain walk carries the change along the chain of owners, holding at most two locks at a time and
// re-validating the chain after every step. Unlock hands nothing over: it wakes the top waiter,
// which takes the lock itself (a better newcomer may take it first), and undoes the boost.
//
// Internal invariant: the top waiter of a lock always refers to that lock.
#include <norvo/rtmutex.h>
#include <norvo/hrtimer.h>
#include <norvo/sched.h>
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <norvo/bug.h>
#include <norvo/kernel.h>
#include <asm/processor.h>

int max_lock_depth = 1024;

// ---- The owner word ----

static __always_inline bool rt_mutex_has_waiters(struct rt_mutex *lock)
{
	return !RB_EMPTY_ROOT(&lock->waiters);
}

static __always_inline struct rt_mutex_waiter *rt_mutex_top_waiter(struct rt_mutex *lock)
{
	struct rt_mutex_waiter *w = rb_entry(lock->waiters_leftmost, struct rt_mutex_waiter, tree_entry);
	BUG_ON(w->lock != lock);
	return w;
}

static __always_inline bool task_has_pi_waiters(struct task_struct *p)
{
	return !RB_EMPTY_ROOT(&p->pi_waiters);
}

static __always_inline struct rt_mutex_waiter *task_top_pi_waiter(struct task_struct *p)
{
	return rb_entry(p->pi_waiters_leftmost, struct rt_mutex_waiter, pi_tree_entry);
}

static __always_inline bool rt_mutex_cmpxchg(struct rt_mutex *lock, struct task_struct *c, struct task_struct *n)
{
	return cmpxchg(&lock->owner, c, n) == c;
}

static void rt_mutex_set_owner(struct rt_mutex *lock, struct task_struct *owner)
{
	unsigned long val = (unsigned long)owner;

	if (rt_mutex_has_waiters(lock))
		val |= RT_MUTEX_HAS_WAITERS;
	lock->owner = (struct task_struct *)val;
}

static __always_inline void clear_rt_mutex_waiters(struct rt_mutex *lock)
{
	lock->owner = (struct task_struct *)((unsigned long)lock->owner & ~RT_MUTEX_HAS_WAITERS);
}

static void fixup_rt_mutex_waiters(struct rt_mutex *lock)
{
	if (!rt_mutex_has_waiters(lock))
		clear_rt_mutex_waiters(lock);
}

// Sets the has-waiters bit whatever the owner is, so that a concurrent fast-path unlock fails.
static void mark_rt_mutex_waiters(struct rt_mutex *lock)
{
	unsigned long owner, *p = (unsigned long *)&lock->owner;

	do {
		owner = READ_ONCE(*p);
	} while (cmpxchg(p, owner, owner | RT_MUTEX_HAS_WAITERS) != owner);
}

// wait_lock held, no waiters: releases wait_lock and tries to free the lock. Fails when a locker
// set the has-waiters bit meanwhile.
static bool unlock_rt_mutex_safe(struct rt_mutex *lock)
{
	struct task_struct *owner = rt_mutex_owner(lock);

	clear_rt_mutex_waiters(lock);
	raw_spin_unlock(&lock->wait_lock);
	return rt_mutex_cmpxchg(lock, owner, NULL);
}

// ---- The waiter trees ----

// A sorts before B when more urgent; equal deadline priorities by the earlier absolute deadline;
// other equal priorities keep arrival order.
static bool rt_mutex_waiter_less(struct rt_mutex_waiter *left, struct rt_mutex_waiter *right)
{
	if (left->prio < right->prio)
		return true;
	if (left->prio == right->prio && dl_prio(left->prio))
		return left->task->dl.deadline < right->task->dl.deadline;
	return false;
}

// Both waiter trees (a lock's waiters, a task's top waiters) are ordered the same way and cache
// their leftmost node. `node` is the waiter's entry in this tree.
static void rt_mutex_tree_insert(struct rb_root *root, struct rb_node **leftmost,
				 struct rt_mutex_waiter *waiter, struct rb_node *node,
				 size_t entry_offset)
{
	struct rb_node **link = &root->rb_node, *parent = NULL;
	bool is_leftmost = true;

	while (*link) {
		parent = *link;
		auto *other = (struct rt_mutex_waiter *)((char *)parent - entry_offset);
		if (rt_mutex_waiter_less(waiter, other)) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			is_leftmost = false;
		}
	}
	if (is_leftmost)
		*leftmost = node;
	rb_link_node(node, parent, link);
	rb_insert_color(node, root);
}

static void rt_mutex_enqueue(struct rt_mutex *lock, struct rt_mutex_waiter *waiter)
{
	rt_mutex_tree_insert(&lock->waiters, &lock->waiters_leftmost, waiter, &waiter->tree_entry,
			     offsetof(struct rt_mutex_waiter, tree_entry));
}

// A waiter in no tree (never queued, or already taken off) is left alone.
static void rt_mutex_tree_erase(struct rb_root *root, struct rb_node **leftmost,
				struct rb_node *node)
{
	if (RB_EMPTY_NODE(node))
		return;
	if (*leftmost == node)
		*leftmost = rb_next(node);
	rb_erase(node, root);
	RB_CLEAR_NODE(node);
}

static void rt_mutex_dequeue(struct rt_mutex *lock, struct rt_mutex_waiter *waiter)
{
	rt_mutex_tree_erase(&lock->waiters, &lock->waiters_leftmost, &waiter->tree_entry);
}

static void rt_mutex_enqueue_pi(struct task_struct *task, struct rt_mutex_waiter *waiter)
{
	rt_mutex_tree_insert(&task->pi_waiters, &task->pi_waiters_leftmost, waiter,
			     &waiter->pi_tree_entry, offsetof(struct rt_mutex_waiter, pi_tree_entry));
}

static void rt_mutex_dequeue_pi(struct task_struct *task, struct rt_mutex_waiter *waiter)
{
	rt_mutex_tree_erase(&task->pi_waiters, &task->pi_waiters_leftmost, &waiter->pi_tree_entry);
}

// ---- Priorities ----

int rt_mutex_getprio(struct task_struct *task)
{
	if (likely(!task_has_pi_waiters(task)))
		return task->normal_prio;
	return min(task_top_pi_waiter(task)->prio, task->normal_prio);
}

int rt_mutex_get_effective_prio(struct task_struct *task, int newprio)
{
	if (!task_has_pi_waiters(task))
		return newprio;
	return min(task_top_pi_waiter(task)->task->prio, newprio);
}

struct task_struct *rt_mutex_get_top_task(struct task_struct *task)
{
	if (likely(!task_has_pi_waiters(task)))
		return NULL;
	return task_top_pi_waiter(task)->task;
}

// pi_lock held. A deadline priority is re-applied even unchanged: the deadline may have moved.
static void __rt_mutex_adjust_prio(struct task_struct *task)
{
	int prio = rt_mutex_getprio(task);

	if (task->prio != prio || dl_prio(prio))
		rt_mutex_setprio(task, prio);
}

static void rt_mutex_adjust_prio(struct task_struct *task)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&task->pi_lock, flags);
	__rt_mutex_adjust_prio(task);
	raw_spin_unlock_irqrestore(&task->pi_lock, flags);
}

// pi_lock held: the lock the task is blocked on, or null.
static struct rt_mutex *task_blocked_on_lock(struct task_struct *p)
{
	return p->pi_blocked_on ? p->pi_blocked_on->lock : NULL;
}

// ---- The chain walk ----

// Carries a priority change of `task` (which the caller holds a reference on, and which this walk
// drops) along the chain of locks and owners, starting with `next_lock`, the lock `task` was
// blocked on when the caller looked. With RT_MUTEX_FULL_CHAINWALK the whole chain is walked to
// find a cycle back to `orig_lock` or `top_task` (-EDEADLK).
static int rt_mutex_adjust_prio_chain(struct task_struct *task, enum rtmutex_chainwalk chwalk,
				      struct rt_mutex *orig_lock, struct rt_mutex *next_lock,
				      struct rt_mutex_waiter *orig_waiter, struct task_struct *top_task)
{
	struct rt_mutex_waiter *waiter, *top_waiter = orig_waiter;
	struct rt_mutex_waiter *prerequeue_top_waiter;
	bool detect_deadlock = chwalk == RT_MUTEX_FULL_CHAINWALK;
	bool requeue = true;
	struct rt_mutex *lock;
	unsigned long flags;
	int ret = 0, depth = 0;

again:
	if (++depth > max_lock_depth) {
		static int prev_max;

		if (prev_max != max_lock_depth) {
			prev_max = max_lock_depth;
			printk(KERN_WARNING "Maximum lock depth %d reached task: %s (%d)\n", max_lock_depth,
			       top_task->comm, top_task->pid);
		}
		put_task_struct(task);
		return -EDEADLK;
	}

retry:
	raw_spin_lock_irqsave(&task->pi_lock, flags);

	// The chain changed under us, or there is nothing left to do.
	waiter = task->pi_blocked_on;
	if (!waiter)
		goto out_unlock_pi;
	if (orig_waiter && !rt_mutex_owner(orig_lock))
		goto out_unlock_pi;
	if (next_lock != waiter->lock)
		goto out_unlock_pi;
	if (top_waiter) {
		if (!task_has_pi_waiters(task))
			goto out_unlock_pi;
		if (top_waiter != task_top_pi_waiter(task)) {
			if (!detect_deadlock)
				goto out_unlock_pi;
			requeue = false;
		}
	}
	if (waiter->prio == task->prio) {
		if (!detect_deadlock)
			goto out_unlock_pi;
		requeue = false;
	}

	// The reverse of the normal lock order: only try.
	lock = waiter->lock;
	if (!raw_spin_trylock(&lock->wait_lock)) {
		raw_spin_unlock_irqrestore(&task->pi_lock, flags);
		cpu_relax();
		goto retry;
	}

	if (lock == orig_lock || rt_mutex_owner(lock) == top_task) {
		raw_spin_unlock(&lock->wait_lock);
		ret = -EDEADLK;
		goto out_unlock_pi;
	}

	if (!requeue) {
		// Deadlock detection only: follow the chain without changing anything.
		raw_spin_unlock(&task->pi_lock);
		put_task_struct(task);
		if (!rt_mutex_owner(lock)) {
			raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
			return 0;
		}
		task = rt_mutex_owner(lock);
		get_task_struct(task);
		raw_spin_lock(&task->pi_lock);
		next_lock = task_blocked_on_lock(task);
		top_waiter = rt_mutex_top_waiter(lock);
		raw_spin_unlock(&task->pi_lock);
		raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
		if (!next_lock)
			goto out_put_task;
		goto again;
	}

	// Requeue the waiter at the task's new priority.
	prerequeue_top_waiter = rt_mutex_top_waiter(lock);
	rt_mutex_dequeue(lock, waiter);
	waiter->prio = task->prio;
	rt_mutex_enqueue(lock, waiter);
	raw_spin_unlock(&task->pi_lock);
	put_task_struct(task);

	if (!rt_mutex_owner(lock)) {
		// Released meanwhile: a new top waiter must be the one to try.
		if (prerequeue_top_waiter != rt_mutex_top_waiter(lock))
			wake_up_process(rt_mutex_top_waiter(lock)->task);
		raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
		return 0;
	}

	task = rt_mutex_owner(lock);
	get_task_struct(task);
	raw_spin_lock(&task->pi_lock);
	if (waiter == rt_mutex_top_waiter(lock)) {
		// Boost: the requeued waiter is the lock's top now.
		rt_mutex_dequeue_pi(task, prerequeue_top_waiter);
		rt_mutex_enqueue_pi(task, waiter);
		__rt_mutex_adjust_prio(task);
	} else if (prerequeue_top_waiter == waiter) {
		// Deboost: it was the top and is no more; the new top carries on.
		rt_mutex_dequeue_pi(task, waiter);
		waiter = rt_mutex_top_waiter(lock);
		rt_mutex_enqueue_pi(task, waiter);
		__rt_mutex_adjust_prio(task);
	}

	next_lock = task_blocked_on_lock(task);
	top_waiter = rt_mutex_top_waiter(lock);
	raw_spin_unlock(&task->pi_lock);
	raw_spin_unlock_irqrestore(&lock->wait_lock, flags);

	if (!next_lock)
		goto out_put_task;
	if (!detect_deadlock && waiter != top_waiter)
		goto out_put_task;
	goto again;

out_unlock_pi:
	raw_spin_unlock_irqrestore(&task->pi_lock, flags);
out_put_task:
	put_task_struct(task);
	return ret;
}

// ---- Taking, blocking, removing ----

// wait_lock held. `waiter` is the task's queued waiter, or null for a task that is not queued.
static int try_to_take_rt_mutex(struct rt_mutex *lock, struct task_struct *task,
				struct rt_mutex_waiter *waiter)
{
	unsigned long flags;

	mark_rt_mutex_waiters(lock);
	if (rt_mutex_owner(lock))
		return 0;

	if (waiter) {
		// Only the top waiter may take it.
		if (waiter != rt_mutex_top_waiter(lock))
			return 0;
		rt_mutex_dequeue(lock, waiter);
	} else if (rt_mutex_has_waiters(lock)) {
		// A newcomer must be strictly more urgent than every waiter.
		if (task->prio >= rt_mutex_top_waiter(lock)->prio)
			return 0;
	} else {
		rt_mutex_set_owner(lock, task);
		return 1;
	}

	raw_spin_lock_irqsave(&task->pi_lock, flags);
	task->pi_blocked_on = NULL;
	// The remaining top waiter now boosts the new owner.
	if (rt_mutex_has_waiters(lock))
		rt_mutex_enqueue_pi(task, rt_mutex_top_waiter(lock));
	raw_spin_unlock_irqrestore(&task->pi_lock, flags);

	rt_mutex_set_owner(lock, task);
	return 1;
}

// wait_lock held; may drop and retake it for the chain walk.
static int task_blocks_on_rt_mutex(struct rt_mutex *lock, struct rt_mutex_waiter *waiter,
				   struct task_struct *task, enum rtmutex_chainwalk chwalk)
{
	struct task_struct *owner = rt_mutex_owner(lock);
	struct rt_mutex_waiter *top_waiter = waiter;
	struct rt_mutex *next_lock;
	bool chain_walk = false;
	unsigned long flags;
	int res;

	if (owner == task)
		return -EDEADLK;

	raw_spin_lock_irqsave(&task->pi_lock, flags);
	__rt_mutex_adjust_prio(task);
	waiter->task = task;
	waiter->lock = lock;
	waiter->prio = task->prio;
	if (rt_mutex_has_waiters(lock))
		top_waiter = rt_mutex_top_waiter(lock);
	rt_mutex_enqueue(lock, waiter);
	task->pi_blocked_on = waiter;
	raw_spin_unlock_irqrestore(&task->pi_lock, flags);

	if (!owner)
		return 0;

	raw_spin_lock_irqsave(&owner->pi_lock, flags);
	if (waiter == rt_mutex_top_waiter(lock)) {
		rt_mutex_dequeue_pi(owner, top_waiter);
		rt_mutex_enqueue_pi(owner, waiter);
		__rt_mutex_adjust_prio(owner);
		if (owner->pi_blocked_on)
			chain_walk = true;
	} else if (chwalk == RT_MUTEX_FULL_CHAINWALK) {
		chain_walk = true;
	}
	next_lock = task_blocked_on_lock(owner);
	raw_spin_unlock_irqrestore(&owner->pi_lock, flags);

	if (!chain_walk || !next_lock)
		return 0;

	get_task_struct(owner);
	raw_spin_unlock(&lock->wait_lock);
	res = rt_mutex_adjust_prio_chain(owner, chwalk, lock, next_lock, waiter, task);
	raw_spin_lock(&lock->wait_lock);
	return res;
}

// wait_lock held. Takes a queued waiter off the lock and clears its own task's blocked-on pointer
// (under that task's pi_lock: with proxy locking it is not the current task); a waiter that was
// never queued is left as it is. When it was the top waiter, the owner loses its boost from it.
static void remove_waiter(struct rt_mutex *lock, struct rt_mutex_waiter *waiter)
{
	bool is_top_waiter;
	struct task_struct *owner = rt_mutex_owner(lock);
	struct task_struct *task = waiter->task;
	struct rt_mutex *next_lock;
	unsigned long flags;

	if (RB_EMPTY_NODE(&waiter->tree_entry))
		return;
	is_top_waiter = waiter == rt_mutex_top_waiter(lock);

	raw_spin_lock_irqsave(&task->pi_lock, flags);
	rt_mutex_dequeue(lock, waiter);
	task->pi_blocked_on = NULL;
	raw_spin_unlock_irqrestore(&task->pi_lock, flags);

	if (!owner || !is_top_waiter)
		return;

	raw_spin_lock_irqsave(&owner->pi_lock, flags);
	rt_mutex_dequeue_pi(owner, waiter);
	if (rt_mutex_has_waiters(lock))
		rt_mutex_enqueue_pi(owner, rt_mutex_top_waiter(lock));
	__rt_mutex_adjust_prio(owner);
	next_lock = task_blocked_on_lock(owner);
	raw_spin_unlock_irqrestore(&owner->pi_lock, flags);

	if (!next_lock)
		return;

	get_task_struct(owner);
	raw_spin_unlock(&lock->wait_lock);
	rt_mutex_adjust_prio_chain(owner, RT_MUTEX_MIN_CHAINWALK, lock, next_lock, NULL, task);
	raw_spin_lock(&lock->wait_lock);
}

// The wait loop, wait_lock held and the task state set. An expired sleeper has cleared its task
// (and woken the waiter) before the loop looks at it.
static int __sched __rt_mutex_slowlock(struct rt_mutex *lock, long state,
				       struct hrtimer_sleeper *timeout,
				       struct rt_mutex_waiter *waiter)
{
	int ret = 0;

	for (;;) {
		if (try_to_take_rt_mutex(lock, current, waiter))
			break;
		if (unlikely(state == TASK_INTERRUPTIBLE) && signal_pending(current)) {
			ret = -EINTR;
			break;
		}
		if (timeout && !READ_ONCE(timeout->task)) {
			ret = -ETIMEDOUT;
			break;
		}
		raw_spin_unlock(&lock->wait_lock);
		schedule();
		raw_spin_lock(&lock->wait_lock);
		set_current_state(state);
	}
	return ret;
}

// A deadlock that the caller did not ask to be told about: warn, and park the task for good. The
// wait lock is released first, or every later locker of this rt_mutex would spin on it for ever.
static void rt_mutex_handle_deadlock(int res, enum rtmutex_chainwalk chwalk, struct rt_mutex *lock)
{
	if (res != -EDEADLK || chwalk == RT_MUTEX_FULL_CHAINWALK)
		return;
	raw_spin_unlock(&lock->wait_lock);
	WARN(1, "rtmutex deadlock detected\n");
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		schedule();
	}
}

static int __sched rt_mutex_slowlock(struct rt_mutex *lock, long state, struct hrtimer_sleeper *timeout,
			     enum rtmutex_chainwalk chwalk)
{
	struct rt_mutex_waiter waiter;
	int ret;

	rt_mutex_init_waiter(&waiter);

	raw_spin_lock(&lock->wait_lock);
	if (try_to_take_rt_mutex(lock, current, NULL)) {
		raw_spin_unlock(&lock->wait_lock);
		return 0;
	}

	set_current_state(state);
	// The caller set the absolute expiry and cancels the timer after the wait.
	if (unlikely(timeout))
		hrtimer_start_expires(&timeout->timer, HRTIMER_MODE_ABS);
	ret = task_blocks_on_rt_mutex(lock, &waiter, current, chwalk);
	if (likely(!ret))
		ret = __rt_mutex_slowlock(lock, state, timeout, &waiter);
	__set_current_state(TASK_RUNNING);

	if (unlikely(ret)) {
		if (rt_mutex_has_waiters(lock))
			remove_waiter(lock, &waiter);
		rt_mutex_handle_deadlock(ret, chwalk, lock);
	}
	fixup_rt_mutex_waiters(lock);
	raw_spin_unlock(&lock->wait_lock);
	return ret;
}

static int rt_mutex_slowtrylock(struct rt_mutex *lock)
{
	int ret;

	// Owned: no need to take the wait lock to fail.
	if (rt_mutex_owner(lock))
		return 0;
	raw_spin_lock(&lock->wait_lock);
	ret = try_to_take_rt_mutex(lock, current, NULL);
	fixup_rt_mutex_waiters(lock);
	raw_spin_unlock(&lock->wait_lock);
	return ret;
}

// wait_lock held, waiters present. The lock is left free with the has-waiters bit (owner 1): the
// woken top waiter takes it through try_to_take_rt_mutex, and stays queued until it does.
static void wakeup_next_waiter(struct rt_mutex *lock)
{
	struct rt_mutex_waiter *waiter;
	unsigned long flags;

	raw_spin_lock_irqsave(&current->pi_lock, flags);
	waiter = rt_mutex_top_waiter(lock);
	rt_mutex_dequeue_pi(current, waiter);
	lock->owner = (struct task_struct *)RT_MUTEX_HAS_WAITERS;
	raw_spin_unlock_irqrestore(&current->pi_lock, flags);

	wake_up_process(waiter->task);
}

static void rt_mutex_slowunlock(struct rt_mutex *lock)
{
	raw_spin_lock(&lock->wait_lock);
	while (!rt_mutex_has_waiters(lock)) {
		if (unlock_rt_mutex_safe(lock))
			return;
		raw_spin_lock(&lock->wait_lock);
	}
	wakeup_next_waiter(lock);
	raw_spin_unlock(&lock->wait_lock);

	// Undo the boost the woken waiter gave us.
	rt_mutex_adjust_prio(current);
}

// ---- Entry points ----

void __rt_mutex_init(struct rt_mutex *lock, const char *)
{
	lock->owner = NULL;
	raw_spin_lock_init(&lock->wait_lock);
	lock->waiters = RB_ROOT;
	lock->waiters_leftmost = NULL;
}

void rt_mutex_destroy(struct rt_mutex *lock)
{
	WARN_ON(READ_ONCE(lock->owner) != NULL);
}

void __sched rt_mutex_lock(struct rt_mutex *lock)
{
	_cond_resched();
	if (likely(rt_mutex_cmpxchg(lock, NULL, current)))
		return;
	rt_mutex_slowlock(lock, TASK_UNINTERRUPTIBLE, NULL, RT_MUTEX_MIN_CHAINWALK);
}

int __sched rt_mutex_lock_interruptible(struct rt_mutex *lock)
{
	_cond_resched();
	if (likely(rt_mutex_cmpxchg(lock, NULL, current)))
		return 0;
	return rt_mutex_slowlock(lock, TASK_INTERRUPTIBLE, NULL, RT_MUTEX_MIN_CHAINWALK);
}

int __sched rt_mutex_timed_lock(struct rt_mutex *lock, struct hrtimer_sleeper *timeout)
{
	_cond_resched();
	if (likely(rt_mutex_cmpxchg(lock, NULL, current)))
		return 0;
	return rt_mutex_slowlock(lock, TASK_INTERRUPTIBLE, timeout, RT_MUTEX_MIN_CHAINWALK);
}

int __sched rt_mutex_timed_futex_lock(struct rt_mutex *lock, struct hrtimer_sleeper *timeout)
{
	_cond_resched();
	return rt_mutex_slowlock(lock, TASK_INTERRUPTIBLE, timeout, RT_MUTEX_FULL_CHAINWALK);
}

int rt_mutex_trylock(struct rt_mutex *lock)
{
	if (likely(rt_mutex_cmpxchg(lock, NULL, current)))
		return 1;
	return rt_mutex_slowtrylock(lock);
}

void rt_mutex_unlock(struct rt_mutex *lock)
{
	if (likely(rt_mutex_cmpxchg(lock, current, NULL)))
		return;
	rt_mutex_slowunlock(lock);
}

void rt_mutex_init_proxy_locked(struct rt_mutex *lock, struct task_struct *proxy_owner)
{
	__rt_mutex_init(lock, NULL);
	rt_mutex_set_owner(lock, proxy_owner);
}

void rt_mutex_proxy_unlock(struct rt_mutex *lock, struct task_struct *)
{
	rt_mutex_set_owner(lock, NULL);
}

int rt_mutex_start_proxy_lock(struct rt_mutex *lock, struct rt_mutex_waiter *waiter, struct task_struct *task)
{
	int ret;

	rt_mutex_init_waiter(waiter);

	raw_spin_lock(&lock->wait_lock);
	if (try_to_take_rt_mutex(lock, task, NULL)) {
		raw_spin_unlock(&lock->wait_lock);
		return 1;
	}

	ret = task_blocks_on_rt_mutex(lock, waiter, task, RT_MUTEX_FULL_CHAINWALK);
	// The owner released the lock during the chain walk: the waiter is queued and will take it.
	if (ret && !rt_mutex_owner(lock))
		ret = 0;
	if (unlikely(ret))
		remove_waiter(lock, waiter);
	raw_spin_unlock(&lock->wait_lock);
	return ret;
}

int __sched rt_mutex_finish_proxy_lock(struct rt_mutex *lock, struct hrtimer_sleeper *to, struct rt_mutex_waiter *waiter)
{
	int ret;

	raw_spin_lock(&lock->wait_lock);
	set_current_state(TASK_INTERRUPTIBLE);
	ret = __rt_mutex_slowlock(lock, TASK_INTERRUPTIBLE, to, waiter);
	// Whether or not the lock was taken, the task is not sleeping any more.
	__set_current_state(TASK_RUNNING);
	if (unlikely(ret))
		remove_waiter(lock, waiter);
	fixup_rt_mutex_waiters(lock);
	raw_spin_unlock(&lock->wait_lock);
	return ret;
}

struct task_struct *rt_mutex_next_owner(struct rt_mutex *lock)
{
	if (!rt_mutex_has_waiters(lock))
		return NULL;
	return rt_mutex_top_waiter(lock)->task;
}

void rt_mutex_adjust_pi(struct task_struct *task)
{
	struct rt_mutex_waiter *waiter;
	struct rt_mutex *next_lock;
	unsigned long flags;

	raw_spin_lock_irqsave(&task->pi_lock, flags);
	waiter = task->pi_blocked_on;
	if (!waiter || (waiter->prio == task->prio && !dl_prio(task->prio))) {
		raw_spin_unlock_irqrestore(&task->pi_lock, flags);
		return;
	}
	next_lock = waiter->lock;
	raw_spin_unlock_irqrestore(&task->pi_lock, flags);

	get_task_struct(task);
	rt_mutex_adjust_prio_chain(task, RT_MUTEX_MIN_CHAINWALK, NULL, next_lock, NULL, task);
}
