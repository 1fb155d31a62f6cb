// Priority-inheritance mutexes with kernel threads: boosting and restoring along chains, the order
// of waiters, stealing by a more urgent task, the chain-depth limit, deadlocks, and proxy locking.
#include <norvo/ktest.h>
#include <norvo/rtmutex.h>
#include <norvo/errno.h>
#include <norvo/string.h>
#include "locking_test.h"

// Priorities of fair tasks: 120 + nice.
#define PRIO(nice) (120 + (nice))

static struct task_struct *owner_word(struct rt_mutex *l)
{
	return READ_ONCE(l->owner);
}

static struct task_struct *with_waiters(struct task_struct *p)
{
	return (struct task_struct *)((unsigned long)p | RT_MUTEX_HAS_WAITERS);
}

struct rt_locker {
	struct rt_mutex *first, *second; // taken in this order; second may be null
	int ret;
	int prio_holding_both, prio_after;
	int got;
	int *seq;
};

static int lock_first_then_second(void *arg)
{
	struct rt_locker *l = (struct rt_locker *)arg;

	rt_mutex_lock(l->first);
	if (l->second)
		rt_mutex_lock(l->second);
	if (l->seq)
		l->got = ++*l->seq;
	l->prio_holding_both = current->prio;
	if (l->second)
		rt_mutex_unlock(l->second);
	rt_mutex_unlock(l->first);
	l->prio_after = current->prio;
	return 0;
}

// A more urgent waiter raises the owner to its priority; the unlock drops the owner back.
static void waiter_boosts_owner_until_unlock(struct ktest *t)
{
	static DEFINE_RT_MUTEX(lock);
	static struct rt_locker w = { &lock, NULL, 0, 0, 0, 0, NULL };
	struct ktest_thread th;
	int mine = current->normal_prio;

	KTEST_ASSERT(t, mine == PRIO(0));
	rt_mutex_lock(&lock);
	KTEST_EXPECT(t, owner_word(&lock) == current);
	KTEST_ASSERT(t, ktest_thread_start_until_asleep(&th, lock_first_then_second, &w, -10));
	KTEST_EXPECT(t, owner_word(&lock) == with_waiters(current));
	KTEST_EXPECT_EQ(t, current->prio, PRIO(-10));
	KTEST_EXPECT_EQ(t, current->normal_prio, mine);
	KTEST_EXPECT_EQ(t, rt_mutex_getprio(current), PRIO(-10));
	KTEST_EXPECT(t, rt_mutex_get_top_task(current) == th.task);
	KTEST_EXPECT(t, rt_mutex_next_owner(&lock) == th.task);
	KTEST_EXPECT(t, th.task->pi_blocked_on != NULL);

	rt_mutex_unlock(&lock);
	KTEST_EXPECT_EQ(t, current->prio, mine);
	KTEST_EXPECT(t, rt_mutex_get_top_task(current) == NULL);
	// Free with waiters: the woken waiter takes it itself.
	KTEST_EXPECT(t, owner_word(&lock) == (struct task_struct *)RT_MUTEX_HAS_WAITERS);
	ktest_thread_join(&th);
	KTEST_EXPECT_EQ(t, w.prio_holding_both, PRIO(-10));
	KTEST_EXPECT(t, owner_word(&lock) == NULL);
}

// A waits on L1 owned by B, B waits on L2 owned by us: A's block boosts B and then us. Our unlock
// drops our boost, B keeps A's until it releases L1.
static void boost_follows_the_chain(struct ktest *t)
{
	static DEFINE_RT_MUTEX(l1);
	static DEFINE_RT_MUTEX(l2);
	static struct rt_locker b = { &l1, &l2, 0, 0, 0, 0, NULL }, a = { &l1, NULL, 0, 0, 0, 0, NULL };
	struct ktest_thread tb, ta;
	int mine = current->normal_prio;

	rt_mutex_lock(&l2);
	KTEST_ASSERT(t, ktest_thread_start_until_asleep(&tb, lock_first_then_second, &b, 0));
	KTEST_EXPECT_EQ(t, current->prio, mine);
	KTEST_ASSERT(t, ktest_thread_start_until_asleep(&ta, lock_first_then_second, &a, -15));
	KTEST_EXPECT_EQ(t, tb.task->prio, PRIO(-15));
	KTEST_EXPECT_EQ(t, current->prio, PRIO(-15));

	rt_mutex_unlock(&l2);
	KTEST_EXPECT_EQ(t, current->prio, mine);
	ktest_thread_join(&tb);
	ktest_thread_join(&ta);
	KTEST_EXPECT_EQ(t, b.prio_holding_both, PRIO(-15));
	KTEST_EXPECT_EQ(t, b.prio_after, PRIO(0));
	KTEST_EXPECT_EQ(t, a.prio_after, PRIO(-15));
	KTEST_EXPECT(t, owner_word(&l1) == NULL && owner_word(&l2) == NULL);
}

// Waiters of equal priority are served in arrival order, a more urgent one first.
static void waiters_by_priority_then_arrival(struct ktest *t)
{
	static DEFINE_RT_MUTEX(lock);
	static int seq;
	static struct rt_locker w[3];
	static const int nice[3] = { -5, -5, -10 };
	struct ktest_thread th[3];

	seq = 0;
	rt_mutex_lock(&lock);
	for (int i = 0; i < 3; i++) {
		w[i] = { &lock, NULL, 0, 0, 0, 0, &seq };
		KTEST_ASSERT(t, ktest_thread_start_until_asleep(&th[i], lock_first_then_second, &w[i], nice[i]));
	}
	KTEST_EXPECT(t, rt_mutex_next_owner(&lock) == th[2].task);
	rt_mutex_unlock(&lock);
	for (auto &k : th)
		ktest_thread_join(&k);
	KTEST_EXPECT_EQ(t, w[2].got, 1);
	KTEST_EXPECT_EQ(t, w[0].got, 2);
	KTEST_EXPECT_EQ(t, w[1].got, 3);
}

// After an unlock the lock is free with waiters (owner word 1); a trylock takes it only when
// strictly more urgent than the top waiter, who then waits again.
static void trylock_against_woken_waiter(struct ktest *t)
{
	static const struct {
		int waiter_nice;
		int taken;
	} cases[] = {
		{ -10, 0 },
		{ 0, 0 },
		{ 10, 1 },
	};
	for (const auto &c : cases) {
		static DEFINE_RT_MUTEX(lock);
		static struct rt_locker w;
		struct ktest_thread th;

		w = { &lock, NULL, 0, 0, 0, 0, NULL };
		rt_mutex_lock(&lock);
		KTEST_ASSERT(t, ktest_thread_start_until_asleep(&th, lock_first_then_second, &w, c.waiter_nice));
		rt_mutex_unlock(&lock);
		KTEST_EXPECT(t, owner_word(&lock) == (struct task_struct *)RT_MUTEX_HAS_WAITERS);
		KTEST_EXPECT_EQ(t, rt_mutex_trylock(&lock), c.taken);
		if (c.taken) {
			KTEST_EXPECT(t, owner_word(&lock) == with_waiters(current));
			KTEST_EXPECT(t, yield_until(ktest_task_asleep(th.task)));
			KTEST_EXPECT(t, rt_mutex_next_owner(&lock) == th.task);
			rt_mutex_unlock(&lock);
		}
		ktest_thread_join(&th);
		KTEST_EXPECT(t, owner_word(&lock) == NULL);
	}
}

// A waiter that was never queued (its task owns the lock already) is left alone by the error
// path: the lock's real waiter stays queued and gets the lock.
static void self_deadlock_with_detection_keeps_other_waiters(struct ktest *t)
{
	static DEFINE_RT_MUTEX(lock);
	static struct rt_locker w = { &lock, NULL, 0, 0, 0, 0, NULL };
	struct ktest_thread th;

	rt_mutex_lock(&lock);
	KTEST_ASSERT(t, ktest_thread_start_until_asleep(&th, lock_first_then_second, &w, 5));
	KTEST_EXPECT_EQ(t, rt_mutex_timed_futex_lock(&lock, NULL), -EDEADLK);
	KTEST_EXPECT(t, rt_mutex_next_owner(&lock) == th.task);
	KTEST_EXPECT(t, current->pi_blocked_on == NULL);
	KTEST_EXPECT(t, owner_word(&lock) == with_waiters(current));
	KTEST_EXPECT(t, !raw_spin_is_locked(&lock.wait_lock));
	rt_mutex_unlock(&lock);
	ktest_thread_join(&th);
	KTEST_EXPECT(t, owner_word(&lock) == NULL);
}

static DEFINE_RT_MUTEX(parked_lock);

static int lock_twice(void *)
{
	rt_mutex_lock(&parked_lock);
	rt_mutex_lock(&parked_lock);
	return 0;
}

// Blocking on a lock one owns without asking for detection: a warning, and the task is parked for
// good, with the lock's wait lock released so that others are not stuck on it.
static void undetected_self_deadlock_parks_task(struct ktest *t)
{
	static struct ktest_thread th;
	char line[200];

	KTEST_FAULT_BEGIN(t);
	KTEST_ASSERT(t, ktest_thread_start(&th, lock_twice, NULL, 0));
	bool parked = yield_until(ktest_task_asleep(th.task) && th.task->state == TASK_INTERRUPTIBLE);
	KTEST_FAULT_END(t);

	KTEST_EXPECT(t, parked);
	KTEST_EXPECT(t, !completion_done(&th.done));
	KTEST_EXPECT(t, rt_mutex_owner(&parked_lock) == th.task);
	KTEST_EXPECT(t, !raw_spin_is_locked(&parked_lock.wait_lock));
	KTEST_EXPECT_EQ(t, rt_mutex_trylock(&parked_lock), 0);
	KTEST_EXPECT(t, ktest_last_log_line("rtmutex deadlock detected", line, sizeof(line)));
}

static int count_log_lines(const char *want)
{
	struct kmsg_dumper reader = {};
	char line[200];
	size_t len;
	int n = 0;

	reader.active = true;
	kmsg_dump_rewind(&reader);
	while (kmsg_dump_get_line(&reader, false, line, sizeof(line), &len)) {
		line[min(len, sizeof(line) - 1)] = '\0';
		n += strstr(line, want) != NULL;
	}
	return n;
}

static int futex_lock_first(void *arg)
{
	struct rt_locker *l = (struct rt_locker *)arg;

	l->ret = rt_mutex_timed_futex_lock(l->first, NULL);
	if (!l->ret)
		rt_mutex_unlock(l->first);
	return 0;
}

// A chain longer than max_lock_depth ends the walk with -EDEADLK; the report names the limit and
// is printed once per distinct limit.
static void chain_longer_than_depth_limit(struct ktest *t)
{
	static DEFINE_RT_MUTEX(l1);
	static DEFINE_RT_MUTEX(l2);
	static DEFINE_RT_MUTEX(l3);
	static struct rt_locker c = { &l2, &l3, 0, 0, 0, 0, NULL }, b = { &l1, &l2, 0, 0, 0, 0, NULL };
	static struct rt_locker a[2];
	struct ktest_thread tc, tb, ta[2];
	int saved = max_lock_depth;
	char line[200];

	rt_mutex_lock(&l3);
	KTEST_ASSERT(t, ktest_thread_start_until_asleep(&tc, lock_first_then_second, &c, 0));
	KTEST_ASSERT(t, ktest_thread_start_until_asleep(&tb, lock_first_then_second, &b, 0));

	max_lock_depth = 1;
	for (int i = 0; i < 2; i++) {
		a[i] = { &l1, NULL, 1, 0, 0, 0, NULL };
		KTEST_ASSERT(t, ktest_thread_start(&ta[i], futex_lock_first, &a[i], -5));
		ktest_thread_join(&ta[i]);
		KTEST_EXPECT_EQ(t, a[i].ret, -EDEADLK);
	}
	max_lock_depth = saved;

	KTEST_EXPECT_EQ(t, count_log_lines("Maximum lock depth 1 reached task: "), 1);
	KTEST_ASSERT(t, ktest_last_log_line("Maximum lock depth 1 reached task: ", line, sizeof(line)));
	KTEST_EXPECT(t, strstr(line, "reached task: ktest-lock (") != NULL);
	// The failed waiter is gone and its boost with it.
	KTEST_EXPECT_EQ(t, tb.task->prio, PRIO(0));
	KTEST_EXPECT(t, rt_mutex_next_owner(&l1) == NULL);

	rt_mutex_unlock(&l3);
	ktest_thread_join(&tc);
	ktest_thread_join(&tb);
	KTEST_EXPECT(t, owner_word(&l1) == NULL && owner_word(&l2) == NULL && owner_word(&l3) == NULL);
}

struct proxy_target {
	struct rt_mutex *held;
	struct completion release;
};

static int hold_until_released(void *arg)
{
	struct proxy_target *p = (struct proxy_target *)arg;

	rt_mutex_lock(p->held);
	wait_for_completion(&p->release);
	rt_mutex_unlock(p->held);
	return 0;
}

// Proxy locking on behalf of T, whose chain walk finds a deadlock (L1's owner O waits for L2,
// which T owns): the error comes back, and the waiter's own task T - not the caller - is no longer
// blocked on anything.
static void failed_proxy_lock_clears_waiters_task(struct ktest *t)
{
	static DEFINE_RT_MUTEX(l1);
	static DEFINE_RT_MUTEX(l2);
	static struct proxy_target target;
	static struct rt_locker o = { &l1, &l2, 0, 0, 0, 0, NULL };
	struct rt_mutex_waiter waiter;
	struct ktest_thread tt, to;

	target.held = &l2;
	init_completion(&target.release);
	KTEST_ASSERT(t, ktest_thread_start_until_asleep(&tt, hold_until_released, &target, 0));
	KTEST_ASSERT(t, ktest_thread_start_until_asleep(&to, lock_first_then_second, &o, 0));

	KTEST_EXPECT_EQ(t, rt_mutex_start_proxy_lock(&l1, &waiter, tt.task), -EDEADLK);
	KTEST_EXPECT(t, tt.task->pi_blocked_on == NULL);
	KTEST_EXPECT(t, current->pi_blocked_on == NULL);
	KTEST_EXPECT(t, rt_mutex_next_owner(&l1) == NULL);
	KTEST_EXPECT(t, rt_mutex_owner(&l1) == to.task);

	complete(&target.release);
	ktest_thread_join(&tt);
	ktest_thread_join(&to);
	KTEST_EXPECT(t, owner_word(&l1) == NULL && owner_word(&l2) == NULL);

	// Proxy locking a free lock: the task owns it at once.
	KTEST_EXPECT_EQ(t, rt_mutex_start_proxy_lock(&l1, &waiter, current), 1);
	KTEST_EXPECT(t, rt_mutex_owner(&l1) == current);
	rt_mutex_proxy_unlock(&l1, current);
	KTEST_EXPECT(t, owner_word(&l1) == NULL);
}

// Queued by proxy, the task then waits for the lock itself; it comes back running, holding it.
static void proxy_queued_waiter_takes_lock(struct ktest *t)
{
	static DEFINE_RT_MUTEX(lock);
	static struct proxy_target holder;
	struct rt_mutex_waiter waiter;
	struct ktest_thread th;

	holder.held = &lock;
	init_completion(&holder.release);
	KTEST_ASSERT(t, ktest_thread_start_until_asleep(&th, hold_until_released, &holder, 0));
	KTEST_EXPECT_EQ(t, rt_mutex_start_proxy_lock(&lock, &waiter, current), 0);
	KTEST_EXPECT(t, current->pi_blocked_on == &waiter);
	KTEST_EXPECT(t, rt_mutex_next_owner(&lock) == current);
	complete(&holder.release);
	KTEST_EXPECT_EQ(t, rt_mutex_finish_proxy_lock(&lock, NULL, &waiter), 0);
	KTEST_EXPECT_EQ(t, current->state, TASK_RUNNING);
	KTEST_EXPECT(t, current->pi_blocked_on == NULL);
	KTEST_EXPECT(t, owner_word(&lock) == current);
	rt_mutex_unlock(&lock);
	ktest_thread_join(&th);
	KTEST_EXPECT(t, owner_word(&lock) == NULL);
}

struct rt_contention {
	struct rt_mutex lock;
	int in_cs, max_in_cs, counter;
};

static int rt_worker(void *arg)
{
	struct rt_contention *c = (struct rt_contention *)arg;

	for (int i = 0; i < 20; i++) {
		rt_mutex_lock(&c->lock);
		if (++c->in_cs > c->max_in_cs)
			c->max_in_cs = c->in_cs;
		int v = c->counter;
		yield();
		c->counter = v + 1;
		c->in_cs--;
		rt_mutex_unlock(&c->lock);
		yield();
	}
	return 0;
}

static void mutual_exclusion_under_contention(struct ktest *t)
{
	static struct rt_contention c;
	static const int nice[3] = { 5, 0, -5 };
	struct ktest_thread th[3];

	rt_mutex_init(&c.lock);
	c.in_cs = c.max_in_cs = c.counter = 0;
	for (int i = 0; i < 3; i++)
		KTEST_ASSERT(t, ktest_thread_create(&th[i], rt_worker, &c, nice[i]));
	for (auto &k : th)
		ktest_thread_wake(&k);
	for (auto &k : th)
		ktest_thread_join(&k);
	KTEST_EXPECT_EQ(t, c.counter, 60);
	KTEST_EXPECT_EQ(t, c.max_in_cs, 1);
	KTEST_EXPECT(t, owner_word(&c.lock) == NULL);
}

KTEST_SUITE(rtmutex, KTEST_CASE(waiter_boosts_owner_until_unlock), KTEST_CASE(boost_follows_the_chain),
	    KTEST_CASE(waiters_by_priority_then_arrival), KTEST_CASE(trylock_against_woken_waiter),
	    KTEST_CASE(self_deadlock_with_detection_keeps_other_waiters),
	    KTEST_CASE(undetected_self_deadlock_parks_task), KTEST_CASE(chain_longer_than_depth_limit),
	    KTEST_CASE(failed_proxy_lock_clears_waiters_task), KTEST_CASE(proxy_queued_waiter_takes_lock),
	    KTEST_CASE(mutual_exclusion_under_contention));
