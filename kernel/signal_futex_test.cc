// Futexes between tasks of one address space: wait and wake (bit sets, the value check), requeue
// and compare-and-requeue, wake-op's atomic operation and comparison, and the argument checks.
// The waiters are child threads sharing the test's user address space; each sleeps in the
// futex call and records its result.
#include "uprog_fixture.h"
#include <norvo/futex.h>
#include <asm/futex.h>
#include <norvo/signal.h>

#define WORD_A (UDATA + 0x100)
#define WORD_B (UDATA + 0x200)
#define PRIV(cmd) ((cmd) | FUTEX_PRIVATE_FLAG)

struct waiter {
	unsigned long uaddr;
	u32 val;
	u32 bitset;
	long result;
	pid_t pid;
};

static int waiter_fn(void *arg)
{
	struct waiter *w = (struct waiter *)arg;

	w->result = do_futex((u32 __user *)w->uaddr, PRIV(FUTEX_WAIT_BITSET), w->val, NULL, NULL, 0,
			     w->bitset);
	do_exit(0);
}

// Starts a waiter and lets it reach its sleep.
static bool start_waiter(struct waiter *w, unsigned long uaddr, u32 val, u32 bitset = ~0U)
{
	w->uaddr = uaddr;
	w->val = val;
	w->bitset = bitset;
	w->result = 1;
	w->pid = kernel_thread(waiter_fn, w, SIGCHLD);
	return w->pid > 0 && uprog_wait_state(w->pid, TASK_INTERRUPTIBLE);
}

static void reap(struct waiter *w)
{
	int status;

	uprog_wait(w->pid, &status, 0);
}

static long futex(unsigned long uaddr, int op, u32 val, u32 val2 = 0, unsigned long uaddr2 = 0,
		  u32 val3 = 0)
{
	return do_futex((u32 __user *)uaddr, op, val, NULL, (u32 __user *)uaddr2, val2, val3);
}

static bool futex_begin(struct ktest *t, struct uprog *u)
{
	static const char none[1] = {};

	u->mm = NULL;
	if (!uprog_begin(u, none, none + 1)) {
		ktest_fail(t, __FILE__, __LINE__, "user address space not set up");
		uprog_end(u);
		return false;
	}
	return true;
}

static void wait_and_wake(struct ktest *t)
{
	struct uprog u;
	struct waiter w[3];

	if (!futex_begin(t, &u))
		return;
	uput(0x100, 7);
	// A stale value does not sleep; bad arguments are refused.
	KTEST_EXPECT_EQ(t, futex(WORD_A, PRIV(FUTEX_WAIT), 6), -EWOULDBLOCK);
	KTEST_EXPECT_EQ(t, futex(WORD_A + 1, PRIV(FUTEX_WAIT), 7), -EINVAL);
	KTEST_EXPECT_EQ(t, futex(WORD_A, PRIV(FUTEX_WAIT_BITSET), 7, 0, 0, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, futex(WORD_A, PRIV(FUTEX_WAKE_BITSET), 1, 0, 0, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, futex(0xc0000000UL, PRIV(FUTEX_WAKE), 1), -EFAULT);
	KTEST_EXPECT_EQ(t, futex(WORD_A, PRIV(FUTEX_FD), 1), -ENOSYS);
	KTEST_EXPECT_EQ(t, futex(WORD_A, PRIV(FUTEX_WAKE) | FUTEX_CLOCK_REALTIME, 1), -ENOSYS);
	// Nobody waits yet.
	KTEST_EXPECT_EQ(t, futex(WORD_A, PRIV(FUTEX_WAKE), 5), 0);

	KTEST_ASSERT(t, start_waiter(&w[0], WORD_A, 7, 0x1));
	KTEST_ASSERT(t, start_waiter(&w[1], WORD_A, 7, 0x2));
	KTEST_ASSERT(t, start_waiter(&w[2], WORD_A, 7, 0x3));
	// A bit set picks the waiters it shares a bit with; a shared wake does not find private
	// waiters.
	KTEST_EXPECT_EQ(t, futex(WORD_A, FUTEX_WAKE, 5), 0);
	KTEST_EXPECT_EQ(t, futex(WORD_A, PRIV(FUTEX_WAKE_BITSET), 5, 0, 0, 0x2), 2);
	reap(&w[1]);
	reap(&w[2]);
	KTEST_EXPECT_EQ(t, w[1].result, 0);
	KTEST_EXPECT_EQ(t, w[2].result, 0);
	KTEST_EXPECT_EQ(t, w[0].result, 1);
	// A count of 0 still wakes one.
	KTEST_EXPECT_EQ(t, futex(WORD_A, PRIV(FUTEX_WAKE), 0), 1);
	reap(&w[0]);
	KTEST_EXPECT_EQ(t, w[0].result, 0);
	uprog_end(&u);
}

static void requeue_moves_waiters(struct ktest *t)
{
	struct uprog u;
	struct waiter w[3];

	if (!futex_begin(t, &u))
		return;
	uput(0x100, 1);
	for (auto &x : w)
		KTEST_ASSERT(t, start_waiter(&x, WORD_A, 1));

	// A stale compare value changes nothing.
	KTEST_EXPECT_EQ(t, futex(WORD_A, PRIV(FUTEX_CMP_REQUEUE), 1, 10, WORD_B, 2), -EAGAIN);
	// One woken, two moved to B: a wake on A finds nobody, one on B both.
	KTEST_EXPECT_EQ(t, futex(WORD_A, PRIV(FUTEX_CMP_REQUEUE), 1, 10, WORD_B, 1), 3);
	reap(&w[0]);
	KTEST_EXPECT_EQ(t, w[0].result, 0);
	KTEST_EXPECT_EQ(t, futex(WORD_A, PRIV(FUTEX_WAKE), 10), 0);
	KTEST_EXPECT_EQ(t, futex(WORD_B, PRIV(FUTEX_WAKE), 10), 2);
	reap(&w[1]);
	reap(&w[2]);
	KTEST_EXPECT_EQ(t, w[1].result, 0);
	KTEST_EXPECT_EQ(t, w[2].result, 0);
	uprog_end(&u);
}

static void negative_counts_refused(struct ktest *t)
{
	static const struct {
		int op;
		u32 val, val2;
	} cases[] = {
		{ FUTEX_REQUEUE, (u32)-1, 1 },
		{ FUTEX_REQUEUE, 1, (u32)-1 },
		{ FUTEX_CMP_REQUEUE, 1, (u32)INT_MIN },
		{ FUTEX_WAKE_OP, (u32)-5, 1 },
		{ FUTEX_WAKE_OP, 1, (u32)-1 },
	};
	struct uprog u;

	if (!futex_begin(t, &u))
		return;
	// Refused before the addresses are looked at: a misaligned one would be -EINVAL too, an
	// unmapped one -EFAULT.
	for (const auto &c : cases)
		KTEST_EXPECT_EQ(t, futex(0xc0000000UL, PRIV(c.op), c.val, c.val2, 0xc0000000UL, 0),
				-EINVAL);
	uprog_end(&u);
}

static u32 wake_op(int op, int oparg, int cmp, int cmparg, bool shift = false)
{
	return (shift ? 0x80000000U : 0) | ((u32)op << 28) | ((u32)cmp << 24) |
	       (((u32)oparg & 0xfff) << 12) | ((u32)cmparg & 0xfff);
}

static void wake_op_changes_and_compares(struct ktest *t)
{
	static const struct {
		u32 before;
		u32 encoded;
		u32 after;
		int answer;
	} ops[] = {
		{ 0, wake_op(FUTEX_OP_ADD, 1, FUTEX_OP_CMP_EQ, 0), 1, 1 },
		{ 5, wake_op(FUTEX_OP_SET, 9, FUTEX_OP_CMP_GT, 5), 9, 0 },
		{ 0xf0, wake_op(FUTEX_OP_OR, 0xf, FUTEX_OP_CMP_NE, 0xf0), 0xff, 0 },
		{ 0xff, wake_op(FUTEX_OP_ANDN, 0xf, FUTEX_OP_CMP_GE, 0), 0xf0, 1 },
		{ 0x3, wake_op(FUTEX_OP_XOR, 1, FUTEX_OP_CMP_LT, 4), 0x2, 1 },
		{ (u32)-3, wake_op(FUTEX_OP_ADD, -1, FUTEX_OP_CMP_LE, -3), (u32)-4, 1 },
		// The shift flag takes the operand's low five bits: 33 is 1 << 1.
		{ 0, wake_op(FUTEX_OP_OR, 33, FUTEX_OP_CMP_EQ, 0, true), 2, 1 },
		// A bad comparison is reported after the word changed; a bad operation before.
		{ 4, wake_op(FUTEX_OP_ADD, 1, 6, 0), 5, -ENOSYS },
		{ 4, wake_op(5, 1, FUTEX_OP_CMP_EQ, 0), 4, -ENOSYS },
	};
	struct uprog u;
	struct waiter a, b;

	if (!futex_begin(t, &u))
		return;
	for (const auto &c : ops) {
		uput(0x200, c.before);
		KTEST_EXPECT_EQ(t, futex_atomic_op_inuser((int)c.encoded, (u32 __user *)WORD_B),
				c.answer);
		KTEST_EXPECT_EQ(t, uget(0x200), c.after);
	}

	// A waiter on each word: the comparison holds, so both are woken.
	uput(0x100, 0);
	uput(0x200, 0);
	KTEST_ASSERT(t, start_waiter(&a, WORD_A, 0));
	KTEST_ASSERT(t, start_waiter(&b, WORD_B, 0));
	KTEST_EXPECT_EQ(t, futex(WORD_A, PRIV(FUTEX_WAKE_OP), 1, 1, WORD_B,
				 wake_op(FUTEX_OP_ADD, 1, FUTEX_OP_CMP_EQ, 1)),
			1);
	KTEST_EXPECT_EQ(t, uget(0x200), 1u);
	reap(&a);
	KTEST_EXPECT_EQ(t, a.result, 0);
	KTEST_EXPECT_EQ(t, b.result, 1);
	KTEST_EXPECT_EQ(t, futex(WORD_A, PRIV(FUTEX_WAKE_OP), 1, 1, WORD_B,
				 wake_op(FUTEX_OP_ADD, 1, FUTEX_OP_CMP_EQ, 1)),
			1);
	KTEST_EXPECT_EQ(t, uget(0x200), 2u);
	reap(&b);
	KTEST_EXPECT_EQ(t, b.result, 0);
	uprog_end(&u);
}

KTEST_SUITE(futex_ops,
	KTEST_CASE(wait_and_wake),
	KTEST_CASE(requeue_moves_waiters),
	KTEST_CASE(negative_counts_refused),
	KTEST_CASE(wake_op_changes_and_compares));
