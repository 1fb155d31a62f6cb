// Lock assertions: lockdep_assert_held stays silent while the lock is held and warns, once per
// call, when it is not (a mutex: when the caller is not its owner); the functions that state the
// contract report a caller that broke it.
#include <norvo/ktest.h>
#include <norvo/lockdep.h>
#include <norvo/lock_guard.h>
#include <norvo/panic.h>
#include <norvo/irqflags.h>
#include <norvo/mutex.h>
#include <norvo/kthread.h>
#include <norvo/completion.h>
#include <norvo/sched.h>
#include <norvo/rwsem.h>
#include <net/sock.h>

static DEFINE_SPINLOCK(test_lock);
static DEFINE_RAW_SPINLOCK(test_raw_lock);

// The number of warnings printed since the call before: each report ends with the marker that
// advances oops_id by one (a first report gives it its first value, which counts as a change).
static u64 warnings_since(u64 *mark)
{
	u64 n = oops_id - *mark;
	*mark = oops_id;
	return n;
}

static void silent_while_held(struct ktest *t)
{
	u64 mark;
	u64 held[4];

	mark = oops_id;
	spin_lock(&test_lock);
	lockdep_assert_held(&test_lock);
	spin_unlock(&test_lock);
	held[0] = warnings_since(&mark);

	raw_spin_lock(&test_raw_lock);
	lockdep_assert_held(&test_raw_lock);
	raw_spin_unlock(&test_raw_lock);
	held[1] = warnings_since(&mark);

	{
		spin_lock_irqsave_guard g(&test_lock);
		lockdep_assert_held(&test_lock);
	}
	held[2] = warnings_since(&mark);
	{
		raw_spin_lock_guard g(&test_raw_lock);
		lockdep_assert_held(&test_raw_lock);
	}
	held[3] = warnings_since(&mark);

	for (u64 n : held)
		KTEST_EXPECT_EQ(t, n, 0);
	// The guards let go on the way out of their blocks.
	KTEST_EXPECT(t, !spin_is_locked(&test_lock));
	KTEST_EXPECT(t, !raw_spin_is_locked(&test_raw_lock));
}

static void warns_when_not_held(struct ktest *t)
{
	u64 mark;
	u64 first, second;

	KTEST_FAULT_BEGIN(t);
	print_oops_end_marker(); // gives the report identifier its first value
	mark = oops_id;
	lockdep_assert_held(&test_lock);
	first = warnings_since(&mark);
	lockdep_assert_held(&test_raw_lock);
	second = warnings_since(&mark);
	KTEST_FAULT_END(t);

	KTEST_EXPECT_EQ(t, first, 1);
	KTEST_EXPECT_EQ(t, second, 1);
}

// The guard forms of the other lock kinds take and drop their locks as the block says, and the
// interrupt state is restored to what it was.
static void guards_restore_interrupt_state(struct ktest *t)
{
	unsigned long before = arch_local_save_flags();
	bool irqs_off_inside = false, irq_off_inside = false;

	{
		spin_lock_irqsave_guard g(&test_lock);
		irqs_off_inside = irqs_disabled();
	}
	KTEST_EXPECT_EQ(t, irqs_disabled(), irqs_disabled_flags(before));

	local_irq_disable();
	{
		spin_lock_irq_guard g(&test_lock);
		irq_off_inside = irqs_disabled() && spin_is_locked(&test_lock);
	}
	// The _irq form enables interrupts on the way out, whatever they were.
	KTEST_EXPECT(t, !irqs_disabled());
	arch_local_irq_restore(before);

	KTEST_EXPECT(t, irqs_off_inside);
	KTEST_EXPECT(t, irq_off_inside);
	KTEST_EXPECT(t, !spin_is_locked(&test_lock));
}

// A mutex is held when the caller owns it: one held by another task warns as one not held.
static DEFINE_MUTEX(test_mutex);
static DECLARE_COMPLETION(mutex_taken);
static DECLARE_COMPLETION(mutex_may_go);

static int mutex_holder(void *)
{
	mutex_lock(&test_mutex);
	complete(&mutex_taken);
	wait_for_completion(&mutex_may_go);
	mutex_unlock(&test_mutex);
	return 0;
}

static void mutex_held_by_the_caller(struct ktest *t)
{
	u64 mark, held, free_, other;

	mark = oops_id;
	mutex_lock(&test_mutex);
	lockdep_assert_held(&test_mutex);
	mutex_unlock(&test_mutex);
	held = warnings_since(&mark);

	reinit_completion(&mutex_taken);
	reinit_completion(&mutex_may_go);
	struct task_struct *k = kthread_run(mutex_holder, NULL, "ktest-mutex");
	KTEST_ASSERT(t, !IS_ERR(k));
	wait_for_completion(&mutex_taken);
	KTEST_FAULT_BEGIN(t);
	print_oops_end_marker();
	mark = oops_id;
	lockdep_assert_held(&test_mutex);
	other = warnings_since(&mark);
	complete(&mutex_may_go);
	mutex_lock(&test_mutex);
	mutex_unlock(&test_mutex);
	lockdep_assert_held(&test_mutex);
	free_ = warnings_since(&mark);
	KTEST_FAULT_END(t);

	KTEST_EXPECT_EQ(t, held, 0);
	KTEST_EXPECT_EQ(t, other, 1);
	KTEST_EXPECT_EQ(t, free_, 1);
}

// The reader-writer forms: held either way passes the plain assertion, only the writer passes
// the write one; a free lock fails both. The socket lock passes in either of its forms.
static DEFINE_RWLOCK(test_rwlock);
static DECLARE_RWSEM(test_rwsem);
static struct sock test_sk;

enum held_as { HELD_NONE, HELD_READ, HELD_WRITE };

// Takes (take) or releases the lock as `how` says.
static void rwlock_as(enum held_as how, bool take)
{
	if (how == HELD_READ)
		take ? read_lock(&test_rwlock) : read_unlock(&test_rwlock);
	else if (how == HELD_WRITE)
		take ? write_lock(&test_rwlock) : write_unlock(&test_rwlock);
}

static void rwsem_as(enum held_as how, bool take)
{
	if (how == HELD_READ)
		take ? down_read(&test_rwsem) : up_read(&test_rwsem);
	else if (how == HELD_WRITE)
		take ? down_write(&test_rwsem) : up_write(&test_rwsem);
}

static void reader_writer_and_socket_forms(struct ktest *t)
{
	static const struct {
		enum held_as how;
		u64 held_warnings, write_warnings;
	} rows[] = {
		{ HELD_NONE, 1, 1 },
		{ HELD_READ, 0, 1 },
		{ HELD_WRITE, 0, 0 },
	};
	u64 mark;

	KTEST_FAULT_BEGIN(t);
	print_oops_end_marker();
	mark = oops_id;
	for (const auto &r : rows) {
		rwlock_as(r.how, true);
		lockdep_assert_held(&test_rwlock);
		u64 held = warnings_since(&mark);
		lockdep_assert_held_write(&test_rwlock);
		u64 write = warnings_since(&mark);
		rwlock_as(r.how, false);
		KTEST_EXPECT_MSG(t, held == r.held_warnings && write == r.write_warnings,
				 "rwlock held as %d: %llu and %llu warnings", r.how,
				 (unsigned long long)held, (unsigned long long)write);

		rwsem_as(r.how, true);
		lockdep_assert_held(&test_rwsem);
		held = warnings_since(&mark);
		lockdep_assert_held_write(&test_rwsem);
		write = warnings_since(&mark);
		rwsem_as(r.how, false);
		KTEST_EXPECT_MSG(t, held == r.held_warnings && write == r.write_warnings,
				 "rw_semaphore held as %d: %llu and %llu warnings", r.how,
				 (unsigned long long)held, (unsigned long long)write);
	}

	spin_lock_init(&test_sk.sk_lock.slock);
	test_sk.sk_lock.owned = 0;
	sock_owned_by_me(&test_sk);
	u64 sock_free = warnings_since(&mark);
	KTEST_FAULT_END(t);

	test_sk.sk_lock.owned = 1;
	sock_owned_by_me(&test_sk);
	test_sk.sk_lock.owned = 0;
	u64 sock_owned = warnings_since(&mark);
	spin_lock_bh(&test_sk.sk_lock.slock);
	sock_owned_by_me(&test_sk);
	spin_unlock_bh(&test_sk.sk_lock.slock);
	u64 sock_spin = warnings_since(&mark);

	KTEST_EXPECT_EQ(t, sock_free, 1);
	KTEST_EXPECT_EQ(t, sock_owned, 0);
	KTEST_EXPECT_EQ(t, sock_spin, 0);
}

KTEST_SUITE(lockdep, KTEST_CASE(silent_while_held), KTEST_CASE(warns_when_not_held),
	    KTEST_CASE(guards_restore_interrupt_state), KTEST_CASE(mutex_held_by_the_caller),
	    KTEST_CASE(reader_writer_and_socket_forms));
