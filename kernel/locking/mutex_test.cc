// Mutexes and wound/wait mutexes with kernel threads: mutual exclusion under contention, the count
// word through the fast and slow paths, interrupted waits, and the wound/wait back-off rules.
#include <norvo/ktest.h>
#include <norvo/mutex.h>
#include <norvo/ww_mutex.h>
#include <norvo/errno.h>
#include "locking_test.h"

struct contention {
	struct mutex m;
	int rounds;
	int in_cs, max_in_cs, counter, saw_waiters;
};

// Holds the mutex across yields, so that the others run and queue behind it.
static int mutex_worker(void *arg)
{
	struct contention *c = (struct contention *)arg;

	for (int i = 0; i < c->rounds; i++) {
		mutex_lock(&c->m);
		if (++c->in_cs > c->max_in_cs)
			c->max_in_cs = c->in_cs;
		int v = c->counter;
		yield();
		yield();
		// A yield need not switch: the scheduler passes over a task owed less time than this
		// one, as one charged for a stretch its CPU was not running is. A tick asleep always
		// lets the others reach the held mutex, where they queue, as its owner is not running.
		if (!c->saw_waiters && atomic_read(&c->m.count) >= 0)
			schedule_timeout_uninterruptible(1);
		if (atomic_read(&c->m.count) < 0)
			c->saw_waiters++;
		c->counter = v + 1;
		c->in_cs--;
		mutex_unlock(&c->m);
		yield();
	}
	return 0;
}

static void mutual_exclusion_under_contention(struct ktest *t)
{
	static struct contention c;
	struct ktest_thread th[3];

	mutex_init(&c.m);
	c.rounds = 20;
	c.in_cs = c.max_in_cs = c.counter = c.saw_waiters = 0;
	for (auto &k : th)
		KTEST_ASSERT(t, ktest_thread_create(&k, mutex_worker, &c, 0));
	// Two workers share this CPU: when the holder yields to the other, the owner is off its CPU,
	// so the other cannot spin and must queue. Waiters on other CPUs may spin instead.
	kthread_bind(th[0].task, smp_processor_id());
	kthread_bind(th[1].task, smp_processor_id());
	for (auto &k : th)
		ktest_thread_wake(&k);
	for (auto &k : th)
		ktest_thread_join(&k);

	KTEST_EXPECT_EQ(t, c.counter, 60);
	KTEST_EXPECT_EQ(t, c.max_in_cs, 1);
	KTEST_EXPECT_GT(t, c.saw_waiters, 0);
	KTEST_EXPECT_EQ(t, atomic_read(&c.m.count), 1);
	KTEST_EXPECT(t, c.m.owner == NULL);
	KTEST_EXPECT(t, list_empty(&c.m.wait_list));
}

static struct mutex shared;

static int lock_and_unlock(void *)
{
	mutex_lock(&shared);
	mutex_unlock(&shared);
	return 0;
}

// Fast lock 1 -> 0, a waiter makes it -1, trylock then fails without touching it, the slow unlock
// frees it (1) and the woken last waiter takes it and leaves 0.
static void count_word_through_contention(struct ktest *t)
{
	struct ktest_thread w;

	mutex_init(&shared);
	mutex_lock(&shared);
	KTEST_EXPECT_EQ(t, atomic_read(&shared.count), 0);
	KTEST_EXPECT(t, shared.owner == current);
	KTEST_ASSERT(t, ktest_thread_start_until_asleep(&w, lock_and_unlock, NULL, 0));
	KTEST_EXPECT_EQ(t, atomic_read(&shared.count), -1);
	KTEST_EXPECT_EQ(t, mutex_trylock(&shared), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&shared.count), -1);
	mutex_unlock(&shared);
	// Released before the waiter runs: free, but the waiter is still queued.
	KTEST_EXPECT_EQ(t, atomic_read(&shared.count), 1);
	KTEST_EXPECT(t, shared.owner == NULL);
	KTEST_EXPECT_EQ(t, w.task->state, TASK_RUNNING);
	ktest_thread_join(&w);
	KTEST_EXPECT_EQ(t, atomic_read(&shared.count), 1);

	// The free count again: trylock takes it, a second trylock fails.
	KTEST_EXPECT_EQ(t, mutex_trylock(&shared), 1);
	KTEST_EXPECT_EQ(t, mutex_trylock(&shared), 0);
	KTEST_EXPECT(t, mutex_is_locked(&shared));
	mutex_unlock(&shared);
	KTEST_EXPECT(t, !mutex_is_locked(&shared));
}

struct interruptible_waiter {
	struct mutex *m;
	int ret;
};

static int lock_interruptible(void *arg)
{
	struct interruptible_waiter *w = (struct interruptible_waiter *)arg;

	w->ret = mutex_lock_interruptible(w->m);
	if (!w->ret)
		mutex_unlock(w->m);
	clear_tsk_thread_flag(current, THREAD_SIGNAL_PENDING);
	return 0;
}

// A signal ends an interruptible wait with -EINTR and leaves the count at -1; the holder's unlock
// then takes the slow path, frees the mutex and wakes nobody.
static void interrupted_waiter_leaves_count(struct ktest *t)
{
	struct interruptible_waiter iw = { &shared, 1 };
	struct ktest_thread w;

	mutex_init(&shared);
	mutex_lock(&shared);
	KTEST_ASSERT(t, ktest_thread_start_until_asleep(&w, lock_interruptible, &iw, 0));
	KTEST_EXPECT_EQ(t, w.task->state, TASK_INTERRUPTIBLE);
	set_tsk_thread_flag(w.task, THREAD_SIGNAL_PENDING);
	wake_up_state(w.task, TASK_INTERRUPTIBLE);
	ktest_thread_join(&w);
	KTEST_EXPECT_EQ(t, iw.ret, -EINTR);
	KTEST_EXPECT_EQ(t, atomic_read(&shared.count), -1);
	KTEST_EXPECT(t, list_empty(&shared.wait_list));
	mutex_unlock(&shared);
	KTEST_EXPECT_EQ(t, atomic_read(&shared.count), 1);
}

static void dec_and_lock(struct ktest *t)
{
	static const struct {
		int before, ret, after;
		bool locked;
	} cases[] = {
		{ 3, 0, 2, false },
		{ 2, 0, 1, false },
		{ 1, 1, 0, true },
	};
	for (const auto &c : cases) {
		atomic_t cnt = ATOMIC_INIT(c.before);
		mutex_init(&shared);
		KTEST_EXPECT_EQ(t, atomic_dec_and_mutex_lock(&cnt, &shared), c.ret);
		KTEST_EXPECT_EQ(t, atomic_read(&cnt), c.after);
		KTEST_EXPECT_EQ(t, mutex_is_locked(&shared), c.locked);
		if (mutex_is_locked(&shared))
			mutex_unlock(&shared);
	}
}

// ---- Wound/wait ----

DEFINE_WW_CLASS(test_ww_class);

struct ww_pair {
	struct ww_mutex m1, m2;
	struct ww_acquire_ctx *ctx_a; // the waiting side, in the thread
	int ret_m1, ret_m2;
	unsigned int acquired_peak;
};

// Context A takes m1, then waits for m2, which B (the test) holds.
static int ww_take_both(void *arg)
{
	struct ww_pair *p = (struct ww_pair *)arg;

	p->ret_m1 = ww_mutex_lock(&p->m1, p->ctx_a);
	p->ret_m2 = ww_mutex_lock(&p->m2, p->ctx_a);
	p->acquired_peak = p->ctx_a->acquired;
	if (!p->ret_m2)
		ww_mutex_unlock(&p->m2);
	if (!p->ret_m1)
		ww_mutex_unlock(&p->m1);
	return 0;
}

// Two contexts each hold one mutex and want the other's: the younger one (larger stamp; equal
// stamps: the one at the higher address) gets -EDEADLK, the older one waits and gets both once the
// younger has backed off.
static void younger_context_backs_off(struct ktest *t)
{
	static const struct {
		unsigned long stamp_a, stamp_b;
	} cases[] = {
		{ 5, 6 },
		{ 7, 7 },	     // equal: B's context lies at the higher address
		{ 0xffffffff, 0 }, // B was drawn after the counter wrapped
	};
	for (const auto &c : cases) {
		static struct ww_pair p;
		struct ww_acquire_ctx ctx[2];
		struct ktest_thread a;

		ww_mutex_init(&p.m1, &test_ww_class);
		ww_mutex_init(&p.m2, &test_ww_class);
		ww_acquire_init(&ctx[0], &test_ww_class);
		ww_acquire_init(&ctx[1], &test_ww_class);
		ctx[0].stamp = c.stamp_a;
		ctx[1].stamp = c.stamp_b;
		p.ctx_a = &ctx[0];
		p.ret_m1 = p.ret_m2 = 1;

		KTEST_EXPECT_EQ(t, ww_mutex_lock(&p.m2, &ctx[1]), 0);
		KTEST_ASSERT(t, ktest_thread_start_until_asleep(&a, ww_take_both, &p, 0));
		KTEST_EXPECT_EQ(t, p.ret_m1, 0);
		KTEST_EXPECT_EQ(t, ww_mutex_lock(&p.m1, &ctx[1]), -EDEADLK);
		KTEST_EXPECT_EQ(t, ctx[1].acquired, 1);
		ww_mutex_unlock(&p.m2);
		KTEST_EXPECT_EQ(t, ctx[1].acquired, 0);
		ktest_thread_join(&a);
		KTEST_EXPECT_EQ(t, p.ret_m2, 0);
		KTEST_EXPECT_EQ(t, p.acquired_peak, 2);
		KTEST_EXPECT_EQ(t, ctx[0].acquired, 0);
		ww_acquire_fini(&ctx[0]);
		ww_acquire_fini(&ctx[1]);
	}
}

struct ww_single {
	struct ww_mutex *m;
	struct ww_acquire_ctx ctx;
	int ret;
};

static int ww_take_one(void *arg)
{
	struct ww_single *s = (struct ww_single *)arg;

	s->ret = ww_mutex_lock(s->m, &s->ctx);
	if (!s->ret)
		ww_mutex_unlock(s->m);
	return 0;
}

// A context that holds nothing never backs off, however young; a context that locks what it
// holds gets -EALREADY; a wound/wait mutex taken without a context follows no stamp rule.
static void empty_context_waits_and_already_held(struct ktest *t)
{
	static struct ww_mutex m;
	static struct ww_single young;
	struct ww_acquire_ctx old;
	struct ktest_thread th;

	ww_mutex_init(&m, &test_ww_class);
	ww_acquire_init(&old, &test_ww_class);
	ww_acquire_init(&young.ctx, &test_ww_class);
	young.m = &m;
	young.ret = 1;

	KTEST_EXPECT_EQ(t, ww_mutex_lock(&m, &old), 0);
	KTEST_EXPECT_EQ(t, ww_mutex_lock(&m, &old), -EALREADY);
	KTEST_EXPECT_EQ(t, old.acquired, 1);
	KTEST_EXPECT(t, m.ctx == &old);
	KTEST_ASSERT(t, ktest_thread_start_until_asleep(&th, ww_take_one, &young, 0));
	ww_mutex_unlock(&m);
	ktest_thread_join(&th);
	KTEST_EXPECT_EQ(t, young.ret, 0);
	KTEST_EXPECT_EQ(t, old.acquired, 0);
	KTEST_EXPECT(t, m.ctx == NULL);

	KTEST_EXPECT_EQ(t, ww_mutex_lock(&m, NULL), 0);
	KTEST_EXPECT(t, m.ctx == NULL);
	KTEST_EXPECT_EQ(t, ww_mutex_trylock(&m), 0);
	ww_mutex_unlock(&m);
	KTEST_EXPECT(t, !ww_mutex_is_locked(&m));
	ww_acquire_fini(&old);
}

// The only CPU in the spin queue gets the spin right at once, and its unlock empties the queue.
static void lone_spinner_queue(struct ktest *t)
{
	struct optimistic_spin_queue q = OSQ_LOCK_UNLOCKED;

	KTEST_EXPECT(t, !osq_is_locked(&q));
	KTEST_EXPECT(t, osq_lock(&q));
	KTEST_EXPECT_EQ(t, atomic_read(&q.tail), (int)smp_processor_id() + 1);
	osq_unlock(&q);
	KTEST_EXPECT_EQ(t, atomic_read(&q.tail), 0);
}

KTEST_SUITE(mutex, KTEST_CASE(mutual_exclusion_under_contention),
	    KTEST_CASE(count_word_through_contention), KTEST_CASE(interrupted_waiter_leaves_count),
	    KTEST_CASE(dec_and_lock), KTEST_CASE(younger_context_backs_off),
	    KTEST_CASE(empty_context_waits_and_already_held), KTEST_CASE(lone_spinner_queue));
