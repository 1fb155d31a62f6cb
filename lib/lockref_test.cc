// Reference counts under a lock: each operation's effect on the count at the boundaries 0, 1 and
// dead, and which of them return with the lock still held.
#include <norvo/ktest.h>
#include <norvo/lockref.h>
#include <norvo/kthread.h>
#include <norvo/completion.h>
#include <norvo/err.h>

static void lockref_set(struct lockref *l, int count)
{
	spin_lock_init(&l->lock);
	l->count = count;
}

// op: which operation; from: the count before; ret, to: its result and the count after;
// locked: whether the lock is held on return (the caller then releases it).
struct lockref_case {
	const char *name;
	int (*op)(struct lockref *);
	int from, ret, to;
	bool locked;
};

static int do_get(struct lockref *l)
{
	lockref_get(l);
	return 0;
}

static int do_get_fast(struct lockref *l)
{
	return lockref_get_fast(l);
}

static int do_put_fast(struct lockref *l)
{
	return lockref_put_fast(l);
}

static void lockref_table(struct ktest *t)
{
	static const struct lockref_case cases[] = {
		{ "get 0", do_get, 0, 0, 1, false },
		{ "get 5", do_get, 5, 0, 6, false },
		{ "get_not_zero 0", lockref_get_not_zero, 0, 0, 0, false },
		{ "get_not_zero 1", lockref_get_not_zero, 1, 1, 2, false },
		{ "get_not_zero dead", lockref_get_not_zero, LOCKREF_DEAD, 0, LOCKREF_DEAD, false },
		{ "get_not_dead 0", lockref_get_not_dead, 0, 1, 1, false },
		{ "get_not_dead dead", lockref_get_not_dead, LOCKREF_DEAD, 0, LOCKREF_DEAD, false },
		{ "get_not_dead -1", lockref_get_not_dead, -1, 0, -1, false },
		{ "get_or_lock 2", lockref_get_or_lock, 2, 1, 3, false },
		{ "get_or_lock 0", lockref_get_or_lock, 0, 0, 0, true },
		{ "get_or_lock dead", lockref_get_or_lock, LOCKREF_DEAD, 0, LOCKREF_DEAD, true },
		{ "put_or_lock 2", lockref_put_or_lock, 2, 1, 1, false },
		{ "put_or_lock 1", lockref_put_or_lock, 1, 0, 1, true },
		{ "put_or_lock 0", lockref_put_or_lock, 0, 0, 0, true },
		{ "put_return 5", lockref_put_return, 5, -1, 5, false },
		{ "get_fast 0", do_get_fast, 0, 1, 1, false },
		{ "get_fast 5", do_get_fast, 5, 1, 6, false },
		{ "put_fast 2", do_put_fast, 2, 1, 1, false },
		{ "put_fast 1", do_put_fast, 1, 0, 1, false },
		{ "put_fast 0", do_put_fast, 0, 0, 0, false },
		{ "put_fast dead", do_put_fast, LOCKREF_DEAD, 0, LOCKREF_DEAD, false },
	};

	for (const auto &c : cases) {
		struct lockref l;
		lockref_set(&l, c.from);
		int ret = c.op(&l);
		bool locked = spin_is_locked(&l.lock);
		if (locked)
			spin_unlock(&l.lock);
		if (ret != c.ret || l.count != c.to || locked != c.locked)
			ktest_fail(t, __FILE__, __LINE__, "%s: returned %d, count %d, %s", c.name, ret,
				   l.count, locked ? "locked" : "unlocked");
		t->checks++;
	}
}

// The lock-free tries leave a count they see under the lock alone, however many references there
// are: the holder may be about to change it.
static void fast_tries_lock_held(struct ktest *t)
{
	struct lockref l;

	lockref_set(&l, 3);
	spin_lock(&l.lock);
	KTEST_EXPECT(t, !lockref_put_fast(&l));
	KTEST_EXPECT(t, !lockref_get_fast(&l));
	KTEST_EXPECT_EQ(t, l.count, 3);
	spin_unlock(&l.lock);
	KTEST_EXPECT(t, lockref_put_fast(&l));
	KTEST_EXPECT_EQ(t, l.count, 2);
	KTEST_EXPECT(t, lockref_get_fast(&l));
	KTEST_EXPECT_EQ(t, l.count, 3);
}

static void mark_dead_under_lock(struct ktest *t)
{
	struct lockref l;

	lockref_set(&l, 3);
	spin_lock(&l.lock);
	lockref_mark_dead(&l);
	spin_unlock(&l.lock);
	KTEST_EXPECT_EQ(t, l.count, -128);
	KTEST_EXPECT_EQ(t, lockref_get_not_dead(&l), 0);
	KTEST_EXPECT_EQ(t, lockref_get_not_zero(&l), 0);
	KTEST_EXPECT_EQ(t, l.count, -128);
}

// Only the step to zero happens with the lock held, and then the caller keeps it.
static void dec_and_lock(struct ktest *t)
{
	DEFINE_SPINLOCK(lock);
	atomic_t count;

	atomic_set(&count, 2);
	KTEST_EXPECT_EQ(t, _atomic_dec_and_lock(&count, &lock), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&count), 1);
	KTEST_EXPECT(t, !spin_is_locked(&lock));

	KTEST_EXPECT_EQ(t, atomic_dec_and_lock(&count, &lock), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&count), 0);
	KTEST_EXPECT(t, spin_is_locked(&lock));
	spin_unlock(&lock);

	// A count already at 0 (a caller bug) goes below without a false "last reference".
	KTEST_EXPECT_EQ(t, _atomic_dec_and_lock(&count, &lock), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&count), -1);
	KTEST_EXPECT(t, !spin_is_locked(&lock));
}

// Bytes between the lock word and the count belong to neither: a lock-free change must treat the
// lock as free whatever they hold, and leave them as they were.
static void padding_left_alone(struct ktest *t)
{
	struct lockref l;
	unsigned char *pad = (unsigned char *)&l + sizeof(l.lock);

	lockref_set(&l, 1);
	__builtin_memset(pad, 0xa5, __builtin_offsetof(struct lockref, count) - sizeof(l.lock));
	lockref_get(&l);
	KTEST_EXPECT_EQ(t, lockref_get_not_zero(&l), 1);
	KTEST_EXPECT_EQ(t, lockref_put_or_lock(&l), 1);
	KTEST_EXPECT_EQ(t, l.count, 2);
	KTEST_EXPECT(t, !spin_is_locked(&l.lock));
	for (unsigned char *p = pad; p < (unsigned char *)&l.count; p++)
		KTEST_EXPECT_EQ(t, *p, 0xa5);
}

enum { LOCKREF_WORKERS = 3, LOCKREF_ROUNDS = 20000 };

struct lockref_worker {
	struct lockref *ref;
	struct completion done;
};

// Each round adds one reference through the lock-free operations and one under the lock, then
// drops one each way: a lock-free change that slipped in while the lock was held would be lost.
static int lockref_worker_fn(void *arg)
{
	struct lockref_worker *w = (struct lockref_worker *)arg;

	for (int i = 0; i < LOCKREF_ROUNDS; i++) {
		lockref_get(w->ref);
		spin_lock(&w->ref->lock);
		w->ref->count++;
		spin_unlock(&w->ref->lock);
		if (!lockref_put_or_lock(w->ref))
			spin_unlock(&w->ref->lock);
		spin_lock(&w->ref->lock);
		w->ref->count--;
		spin_unlock(&w->ref->lock);
		lockref_get_not_dead(w->ref);
		if (lockref_put_or_lock(w->ref) == 0)
			spin_unlock(&w->ref->lock);
		// dget's and dput's order: the one try in line, then the call.
		if (!lockref_get_fast(w->ref))
			lockref_get(w->ref);
		if (!lockref_put_fast(w->ref) && !lockref_put_or_lock(w->ref))
			spin_unlock(&w->ref->lock);
	}
	complete(&w->done);
	return 0;
}

static void no_update_lost(struct ktest *t)
{
	static struct lockref_worker w[LOCKREF_WORKERS];
	static struct lockref ref;
	int started = 0;

	// Starts above 1 and every worker's drop follows its own take, so no put is ever the last.
	lockref_set(&ref, 1 + LOCKREF_WORKERS);
	for (int i = 0; i < LOCKREF_WORKERS; i++) {
		struct task_struct *tsk;

		w[i].ref = &ref;
		init_completion(&w[i].done);
		tsk = kthread_run(lockref_worker_fn, &w[i], "lockref%d", i);
		KTEST_ASSERT(t, !IS_ERR(tsk));
		started++;
	}
	for (int i = 0; i < started; i++)
		KTEST_EXPECT_GT(t, wait_for_completion_timeout(&w[i].done, 60 * HZ), 0UL);
	KTEST_EXPECT_EQ(t, ref.count, 1 + LOCKREF_WORKERS);
	KTEST_EXPECT(t, !spin_is_locked(&ref.lock));
}

KTEST_SUITE(lockref, KTEST_CASE(lockref_table), KTEST_CASE(fast_tries_lock_held),
	    KTEST_CASE(mark_dead_under_lock), KTEST_CASE(dec_and_lock),
	    KTEST_CASE(padding_left_alone), KTEST_CASE(no_update_lost));
