// Reference counts under a lock: each operation's effect on the count at the boundaries 0, 1 and
// dead, and which of them return with the lock still held.
#include <norvo/ktest.h>
#include <norvo/lockref.h>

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

KTEST_SUITE(lockref, KTEST_CASE(lockref_table), KTEST_CASE(mark_dead_under_lock),
	    KTEST_CASE(dec_and_lock));
