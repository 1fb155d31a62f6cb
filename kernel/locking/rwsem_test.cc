// Reader-writer semaphores and per-CPU reader-writer semaphores with kernel threads: exclusion,
// the count word at each step, the order in which readers and writers are let in.
#include <norvo/ktest.h>
#include <norvo/rwsem.h>
#include <norvo/percpu-rwsem.h>
#include "locking_test.h"
#include "../time/tick_fixture.h"

#define WAITING RWSEM_WAITING_BIAS

struct rw_contention {
	struct rw_semaphore sem;
	int readers, writers, max_readers, bad;
	int reads, writes;
};

static void check_inside(struct rw_contention *c)
{
	if (c->writers > 1 || (c->writers && c->readers))
		c->bad++;
	if (c->readers > c->max_readers)
		c->max_readers = c->readers;
}

static int rw_reader(void *arg)
{
	struct rw_contention *c = (struct rw_contention *)arg;

	for (int i = 0; i < 15; i++) {
		down_read(&c->sem);
		c->readers++;
		check_inside(c);
		yield();
		check_inside(c);
		c->readers--;
		c->reads++;
		up_read(&c->sem);
		yield();
	}
	return 0;
}

static int rw_writer(void *arg)
{
	struct rw_contention *c = (struct rw_contention *)arg;

	for (int i = 0; i < 15; i++) {
		down_write(&c->sem);
		c->writers++;
		check_inside(c);
		yield();
		check_inside(c);
		c->writers--;
		c->writes++;
		up_write(&c->sem);
		yield();
	}
	return 0;
}

// Readers share, writers exclude everyone, whatever the interleaving.
static void readers_share_writers_exclude(struct ktest *t)
{
	// Written for a CPU without a running tick.
	struct ktest_tick_held held;

	static struct rw_contention c;
	struct ktest_thread th[5];
	int (*const fns[])(void *) = { rw_reader, rw_writer, rw_reader, rw_writer, rw_reader };

	init_rwsem(&c.sem);
	c.readers = c.writers = c.max_readers = c.bad = c.reads = c.writes = 0;
	for (int i = 0; i < 5; i++)
		KTEST_ASSERT(t, ktest_thread_create(&th[i], fns[i], &c, 0));
	for (auto &k : th)
		ktest_thread_wake(&k);
	for (auto &k : th)
		ktest_thread_join(&k);

	KTEST_EXPECT_EQ(t, c.bad, 0);
	KTEST_EXPECT_GT(t, c.max_readers, 1);
	KTEST_EXPECT_EQ(t, c.reads, 45);
	KTEST_EXPECT_EQ(t, c.writes, 30);
	KTEST_EXPECT_EQ(t, c.sem.count, 0);
	KTEST_EXPECT(t, list_empty(&c.sem.wait_list));
}

// The order in which queued lockers got in.
struct rw_order {
	struct rw_semaphore sem;
	int seq;
	int got[4];
	bool downgrade; // the writer downgrades instead of releasing
};

struct rw_actor {
	struct rw_order *o;
	int id;
	long count_when_in;
};

static int take_read(void *arg)
{
	struct rw_actor *a = (struct rw_actor *)arg;

	down_read(&a->o->sem);
	a->o->got[a->id] = ++a->o->seq;
	a->count_when_in = a->o->sem.count;
	up_read(&a->o->sem);
	return 0;
}

static int take_write(void *arg)
{
	struct rw_actor *a = (struct rw_actor *)arg;

	down_write(&a->o->sem);
	a->o->got[a->id] = ++a->o->seq;
	a->count_when_in = a->o->sem.count;
	up_write(&a->o->sem);
	return 0;
}

// Two readers hold it; a writer arrives, backs its bias out and queues with the waiting bias; a
// later reader queues behind the writer instead of joining the readers. The first of the two
// read releases wakes nobody, the second wakes the writer, which gets in before the late reader.
static void writer_queues_behind_readers_and_ahead_of_later_readers(struct ktest *t)
{
	static struct rw_order o;
	static struct rw_actor w = { &o, 0, 0 }, r = { &o, 1, 0 };
	struct ktest_thread tw, tr;

	init_rwsem(&o.sem);
	o.seq = 0;
	o.got[0] = o.got[1] = 0;

	down_read(&o.sem);
	down_read(&o.sem);
	KTEST_EXPECT_EQ(t, o.sem.count, 2);
	KTEST_ASSERT(t, ktest_thread_start_until_asleep(&tw, take_write, &w, 0));
	KTEST_EXPECT_EQ(t, o.sem.count, 2 + WAITING);
	KTEST_ASSERT(t, ktest_thread_start_until_asleep(&tr, take_read, &r, 0));
	KTEST_EXPECT_EQ(t, o.sem.count, 2 + WAITING);
	KTEST_EXPECT_EQ(t, o.seq, 0);

	up_read(&o.sem);
	KTEST_EXPECT_EQ(t, o.sem.count, 1 + WAITING);
	KTEST_EXPECT(t, ktest_task_asleep(tw.task));
	up_read(&o.sem);
	KTEST_EXPECT_EQ(t, tw.task->state, TASK_RUNNING);
	ktest_thread_join(&tw);
	ktest_thread_join(&tr);

	KTEST_EXPECT_EQ(t, o.got[0], 1);
	KTEST_EXPECT_EQ(t, o.got[1], 2);
	// The writer held it with the reader still queued behind it.
	KTEST_EXPECT_EQ(t, w.count_when_in, RWSEM_ACTIVE_WRITE_BIAS + WAITING);
	KTEST_EXPECT_EQ(t, r.count_when_in, 1);
	KTEST_EXPECT_EQ(t, o.sem.count, 0);
}

// With waiters queued and nobody active, a writer's trylock steals the semaphore ahead of them.
static void write_trylock_steals_from_queued_writer(struct ktest *t)
{
	static struct rw_order o;
	static struct rw_actor w = { &o, 0, 0 };
	struct ktest_thread tw;

	init_rwsem(&o.sem);
	o.seq = 0;
	o.got[0] = 0;

	down_write(&o.sem);
	KTEST_EXPECT_EQ(t, o.sem.count, RWSEM_ACTIVE_WRITE_BIAS);
	KTEST_EXPECT(t, o.sem.owner == current);
	KTEST_ASSERT(t, ktest_thread_start_until_asleep(&tw, take_write, &w, 0));
	KTEST_EXPECT_EQ(t, o.sem.count, RWSEM_ACTIVE_WRITE_BIAS + WAITING);
	up_write(&o.sem);
	KTEST_EXPECT_EQ(t, o.sem.count, WAITING);
	KTEST_EXPECT(t, o.sem.owner == NULL);
	KTEST_EXPECT_EQ(t, down_read_trylock(&o.sem), 0);
	KTEST_EXPECT_EQ(t, down_write_trylock(&o.sem), 1);
	KTEST_EXPECT_EQ(t, o.sem.count, RWSEM_ACTIVE_WRITE_BIAS + WAITING);
	KTEST_EXPECT(t, o.sem.owner == current);
	yield_until(ktest_task_asleep(tw.task));
	KTEST_EXPECT_EQ(t, o.got[0], 0);
	up_write(&o.sem);
	ktest_thread_join(&tw);
	KTEST_EXPECT_EQ(t, o.got[0], 1);
	KTEST_EXPECT_EQ(t, o.sem.count, 0);
}

// Downgrading wakes every reader at the front of the queue, without a unit for itself: its own
// write unit turns into a read unit. The writer queued behind them keeps waiting.
static void downgrade_wakes_front_readers(struct ktest *t)
{
	static struct rw_order o;
	static struct rw_actor r1 = { &o, 0, 0 }, r2 = { &o, 1, 0 }, w3 = { &o, 2, 0 };
	struct ktest_thread t1, t2, t3;

	init_rwsem(&o.sem);
	o.seq = 0;
	o.got[0] = o.got[1] = o.got[2] = 0;

	down_write(&o.sem);
	KTEST_ASSERT(t, ktest_thread_start_until_asleep(&t1, take_read, &r1, 0));
	KTEST_ASSERT(t, ktest_thread_start_until_asleep(&t2, take_read, &r2, 0));
	KTEST_ASSERT(t, ktest_thread_start_until_asleep(&t3, take_write, &w3, 0));
	KTEST_EXPECT_EQ(t, o.sem.count, RWSEM_ACTIVE_WRITE_BIAS + WAITING);

	downgrade_write(&o.sem);
	KTEST_EXPECT_EQ(t, o.sem.count, 3 + WAITING);
	KTEST_EXPECT(t, o.sem.owner == NULL);
	ktest_thread_join(&t1);
	ktest_thread_join(&t2);
	KTEST_EXPECT(t, ktest_task_asleep(t3.task));
	KTEST_EXPECT_EQ(t, o.got[2], 0);
	up_read(&o.sem);
	ktest_thread_join(&t3);
	KTEST_EXPECT_EQ(t, o.got[2], 3);
	KTEST_EXPECT_EQ(t, o.sem.count, 0);
}

// ---- Per-CPU reader-writer semaphores ----

struct pcpu_reader {
	struct percpu_rw_semaphore *brw;
	bool inside;
};

static int pcpu_read(void *arg)
{
	struct pcpu_reader *r = (struct pcpu_reader *)arg;

	percpu_down_read(r->brw);
	r->inside = true;
	percpu_up_read(r->brw);
	return 0;
}

static int pcpu_write(void *arg)
{
	struct pcpu_reader *r = (struct pcpu_reader *)arg;

	percpu_down_write(r->brw);
	r->inside = true;
	percpu_up_write(r->brw);
	return 0;
}

static unsigned int fast_sum(struct percpu_rw_semaphore *brw)
{
	unsigned int sum = 0;
	int cpu;

	for_each_possible_cpu(cpu)
		sum += *per_cpu_ptr(brw->fast_read_ctr, cpu);
	return sum;
}

// Readers count per CPU while no writer is present; a writer folds their counts in and waits for
// them; a reader that comes while a writer is in waits for percpu_up_write.
static void percpu_writer_waits_for_readers_and_blocks_new_ones(struct ktest *t)
{
	static struct percpu_rw_semaphore brw;
	static struct pcpu_reader w = { &brw, false }, r = { &brw, false };
	struct ktest_thread tw, tr;

	KTEST_ASSERT(t, percpu_init_rwsem(&brw) == 0);
	percpu_down_read(&brw);
	percpu_down_read(&brw);
	KTEST_EXPECT_EQ(t, fast_sum(&brw), 2);

	KTEST_ASSERT(t, ktest_thread_start_until_asleep(&tw, pcpu_write, &w, 0));
	KTEST_EXPECT(t, !w.inside);
	KTEST_EXPECT_EQ(t, atomic_read(&brw.write_ctr), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&brw.slow_read_ctr), 2);
	KTEST_EXPECT_EQ(t, fast_sum(&brw), 0);

	// Our reads now leave through the slow counter; the last one lets the writer in.
	percpu_up_read(&brw);
	KTEST_EXPECT(t, ktest_task_asleep(tw.task));
	percpu_up_read(&brw);
	KTEST_EXPECT(t, yield_until(w.inside));

	// A reader while the writer is inside: blocked until the writer leaves.
	ktest_thread_join(&tw);
	KTEST_EXPECT_EQ(t, atomic_read(&brw.write_ctr), 0);
	w.inside = false;
	percpu_down_write(&brw);
	KTEST_ASSERT(t, ktest_thread_start_until_asleep(&tr, pcpu_read, &r, 0));
	KTEST_EXPECT(t, !r.inside);
	percpu_up_write(&brw);
	ktest_thread_join(&tr);
	KTEST_EXPECT(t, r.inside);
	// That reader came in through the slow counter and left through the fast one: the counts
	// only add up. The next writer folds them and finds nobody inside.
	KTEST_EXPECT_EQ(t, atomic_read(&brw.slow_read_ctr), 1);
	KTEST_EXPECT_EQ(t, fast_sum(&brw), (unsigned int)-1);
	percpu_down_write(&brw);
	KTEST_EXPECT_EQ(t, atomic_read(&brw.slow_read_ctr), 0);
	KTEST_EXPECT_EQ(t, fast_sum(&brw), 0);
	percpu_up_write(&brw);

	percpu_free_rwsem(&brw);
	KTEST_EXPECT(t, brw.fast_read_ctr == NULL);
}

KTEST_SUITE(rwsem, KTEST_CASE(readers_share_writers_exclude),
	    KTEST_CASE(writer_queues_behind_readers_and_ahead_of_later_readers),
	    KTEST_CASE(write_trylock_steals_from_queued_writer), KTEST_CASE(downgrade_wakes_front_readers),
	    KTEST_CASE(percpu_writer_waits_for_readers_and_blocks_new_ones));
