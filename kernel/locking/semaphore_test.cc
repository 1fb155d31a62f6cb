// Counting semaphores with kernel threads: exclusion up to the count, FIFO hand-over, trylock and
// the waits that end without a permit.
#include <norvo/ktest.h>
#include <norvo/semaphore.h>
#include <norvo/errno.h>
#include "locking_test.h"

// The two holders the semaphore lets in run at once on two CPUs: the counters are atomic.
struct sem_contention {
	struct semaphore sem;
	atomic_t inside, max_inside, rounds_done;
};

enum { SEM_WORKERS = 4, SEM_ROUNDS = 15 };

static int sem_worker(void *arg)
{
	struct sem_contention *c = (struct sem_contention *)arg;

	for (int i = 0; i < SEM_ROUNDS; i++) {
		down(&c->sem);
		int now = atomic_inc_return(&c->inside);
		int seen = atomic_read(&c->max_inside);
		while (now > seen) {
			int was = atomic_cmpxchg(&c->max_inside, seen, now);
			if (was == seen)
				break;
			seen = was;
		}
		// Stay until a second holder is in beside this one while another worker has rounds
		// left (the count lets it in), a tenth of a second at most: on a loaded host the
		// other CPUs' workers can be held off between their down and their count for as
		// long as a holder that only yields stays, every round (seen: one inside at most).
		unsigned long until = jiffies + HZ / 10;
		do
			yield();
		while (atomic_read(&c->inside) < 2 &&
		       atomic_read(&c->rounds_done) - i < (SEM_WORKERS - 1) * SEM_ROUNDS &&
		       time_before(jiffies, until));
		atomic_dec(&c->inside);
		atomic_inc(&c->rounds_done);
		up(&c->sem);
		yield();
	}
	return 0;
}

// Four threads on a semaphore of two: never more than two inside, and two at times.
static void at_most_count_holders(struct ktest *t)
{
	static struct sem_contention c;
	struct ktest_thread th[SEM_WORKERS];

	sema_init(&c.sem, 2);
	atomic_set(&c.inside, 0);
	atomic_set(&c.max_inside, 0);
	atomic_set(&c.rounds_done, 0);
	for (auto &k : th)
		KTEST_ASSERT(t, ktest_thread_create(&k, sem_worker, &c, 0));
	// Two workers share this CPU: a holder's yield lets the other in beside it (or finds the
	// second permit held), however far apart the host keeps the other CPUs.
	kthread_bind(th[0].task, smp_processor_id());
	kthread_bind(th[1].task, smp_processor_id());
	for (auto &k : th)
		ktest_thread_wake(&k);
	for (auto &k : th)
		ktest_thread_join(&k);
	KTEST_EXPECT_EQ(t, atomic_read(&c.max_inside), 2);
	KTEST_EXPECT_EQ(t, atomic_read(&c.rounds_done), SEM_WORKERS * SEM_ROUNDS);
	KTEST_EXPECT_EQ(t, c.sem.count, 2);
	KTEST_EXPECT(t, list_empty(&c.sem.wait_list));
}

static struct semaphore order_sem;
static int order_seq;

struct sem_waiter {
	int got;
	int ret;
	int mode; // 0 down, 1 down_interruptible
};

static int take_permit(void *arg)
{
	struct sem_waiter *w = (struct sem_waiter *)arg;

	if (w->mode == 1)
		w->ret = down_interruptible(&order_sem);
	else
		down(&order_sem);
	if (!w->ret)
		w->got = ++order_seq;
	clear_tsk_thread_flag(current, THREAD_SIGNAL_PENDING);
	return 0;
}

// up() with waiters hands the permit to the oldest one and leaves the count at 0; permits are
// served in arrival order.
static void fifo_hand_over(struct ktest *t)
{
	struct sem_waiter w[3] = {};
	struct ktest_thread th[3];

	sema_init(&order_sem, 0);
	order_seq = 0;
	for (int i = 0; i < 3; i++)
		KTEST_ASSERT(t, ktest_thread_start_until_asleep(&th[i], take_permit, &w[i], 0));
	up(&order_sem);
	KTEST_EXPECT_EQ(t, order_sem.count, 0);
	KTEST_EXPECT_EQ(t, th[0].task->state, TASK_RUNNING);
	KTEST_EXPECT(t, ktest_task_asleep(th[1].task));
	// A newcomer cannot take the permit that was handed over.
	KTEST_EXPECT_EQ(t, down_trylock(&order_sem), 1);
	KTEST_EXPECT(t, yield_until(w[0].got == 1));
	KTEST_EXPECT(t, ktest_task_asleep(th[2].task));
	up(&order_sem);
	KTEST_EXPECT(t, yield_until(w[1].got == 2));
	up(&order_sem);
	for (auto &k : th)
		ktest_thread_join(&k);
	KTEST_EXPECT_EQ(t, w[2].got, 3);
	KTEST_EXPECT_EQ(t, order_sem.count, 0);
}

// down_trylock: 0 when it took a permit, 1 when none was left; an empty semaphore stays empty.
static void trylock_counts(struct ktest *t)
{
	static const struct {
		unsigned int count;
		int ret;
		unsigned int after;
	} cases[] = {
		{ 0, 1, 0 },
		{ 1, 0, 0 },
		{ 3, 0, 2 },
	};
	for (const auto &c : cases) {
		struct semaphore s;
		sema_init(&s, (int)c.count);
		KTEST_EXPECT_EQ(t, down_trylock(&s), c.ret);
		KTEST_EXPECT_EQ(t, s.count, c.after);
	}
}

// A wait that ends without a permit leaves the queue; the permit given later is counted.
static void waits_that_end_without_a_permit(struct ktest *t)
{
	struct sem_waiter w = { 0, 1, 1 };
	struct ktest_thread th;

	sema_init(&order_sem, 0);
	order_seq = 0;
	KTEST_EXPECT_EQ(t, down_timeout(&order_sem, 0), -ETIME);
	KTEST_EXPECT(t, list_empty(&order_sem.wait_list));

	KTEST_ASSERT(t, ktest_thread_start_until_asleep(&th, take_permit, &w, 0));
	KTEST_EXPECT_EQ(t, th.task->state, TASK_INTERRUPTIBLE);
	set_tsk_thread_flag(th.task, THREAD_SIGNAL_PENDING);
	wake_up_state(th.task, TASK_INTERRUPTIBLE);
	ktest_thread_join(&th);
	KTEST_EXPECT_EQ(t, w.ret, -EINTR);
	KTEST_EXPECT_EQ(t, w.got, 0);
	KTEST_EXPECT(t, list_empty(&order_sem.wait_list));
	up(&order_sem);
	KTEST_EXPECT_EQ(t, order_sem.count, 1);
	KTEST_EXPECT_EQ(t, down_timeout(&order_sem, 0), 0);
	KTEST_EXPECT_EQ(t, order_sem.count, 0);
}

KTEST_SUITE(semaphore, KTEST_CASE(at_most_count_holders), KTEST_CASE(fifo_hand_over),
	    KTEST_CASE(trylock_counts), KTEST_CASE(waits_that_end_without_a_permit));
