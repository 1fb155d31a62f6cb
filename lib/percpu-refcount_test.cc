// Per-CPU reference counts: the counts of every starting mode, the switches both ways with their
// confirmations, killing (release exactly once, a second kill only warns), re-initialisation, the
// tryget forms, per-CPU counters that wrap, and exit.
//
// A switch folds and confirms only after a grace period: the cases wait for every queued RCU-sched
// callback (switch_settle) before they look at the outcome.
#include <norvo/ktest.h>
#include <norvo/rcupdate.h>
#include <norvo/percpu-refcount.h>
#include <norvo/ktest_mem.h>
#include <norvo/ktest_log.h>
#include <norvo/workqueue.h>

struct ref_probe {
	struct percpu_ref ref;
	int released;
	int confirmed;
	struct percpu_ref *confirmed_ref;
};

static struct ref_probe *probe_of(struct percpu_ref *ref)
{
	return container_of(ref, struct ref_probe, ref);
}

static void probe_release(struct percpu_ref *ref)
{
	probe_of(ref)->released++;
}

static void probe_confirm(struct percpu_ref *ref)
{
	probe_of(ref)->confirmed++;
	probe_of(ref)->confirmed_ref = ref;
}

static unsigned long mode_bits(struct ref_probe *p)
{
	return p->ref.percpu_count_ptr & __PERCPU_REF_ATOMIC_DEAD;
}

static void switch_settle(void)
{
	rcu_barrier_sched();
}

static bool probe_init(struct ref_probe *p, unsigned int flags)
{
	memset(p, 0, sizeof(*p));
	return percpu_ref_init(&p->ref, probe_release, flags, GFP_KERNEL) == 0;
}

struct init_case {
	unsigned int flags;
	unsigned long count;
	unsigned long mode;
	bool force_atomic;
};

static void init_modes(struct ktest *t)
{
	static const struct init_case cases[] = {
		{ 0, PERCPU_COUNT_BIAS + 1, 0, false },
		{ PERCPU_REF_INIT_ATOMIC, 1, __PERCPU_REF_ATOMIC, true },
		{ PERCPU_REF_INIT_DEAD, 0, __PERCPU_REF_ATOMIC_DEAD, false },
		{ PERCPU_REF_INIT_ATOMIC | PERCPU_REF_INIT_DEAD, 0, __PERCPU_REF_ATOMIC_DEAD, true },
	};

	for (const struct init_case &c : cases) {
		struct ref_probe p;

		KTEST_ASSERT(t, probe_init(&p, c.flags));
		KTEST_EXPECT_EQ(t, (unsigned long)atomic_long_read(&p.ref.count), c.count);
		KTEST_EXPECT_EQ(t, mode_bits(&p), c.mode);
		KTEST_EXPECT_EQ(t, p.ref.force_atomic, c.force_atomic);
		KTEST_EXPECT(t, p.ref.confirm_switch == NULL);
		KTEST_EXPECT_EQ(t, percpu_ref_is_zero(&p.ref), c.count == 0);
		percpu_ref_exit(&p.ref);
		KTEST_EXPECT_EQ(t, p.ref.percpu_count_ptr, 3UL);
		KTEST_EXPECT_EQ(t, p.released, 0);
	}
}

// 1000 gets and 999 puts in per-CPU mode, then kill: count is 1 once the switch is over, and the
// last put releases exactly once.
static void kill_folds_and_releases_once(struct ktest *t)
{
	struct ref_probe p;

	KTEST_ASSERT(t, probe_init(&p, 0));
	for (int i = 0; i < 1000; i++)
		percpu_ref_get(&p.ref);
	for (int i = 0; i < 999; i++)
		percpu_ref_put(&p.ref);
	KTEST_EXPECT_EQ(t, (unsigned long)atomic_long_read(&p.ref.count), PERCPU_COUNT_BIAS + 1);

	percpu_ref_kill_and_confirm(&p.ref, probe_confirm);
	// Atomic at once, but nothing folded or confirmed before a grace period: this CPU has not
	// passed a quiescent state since, and a CPU still in a get or put may use its counter.
	KTEST_EXPECT_EQ(t, mode_bits(&p), (unsigned long)__PERCPU_REF_ATOMIC_DEAD);
	KTEST_EXPECT_EQ(t, p.confirmed, 0);
	KTEST_EXPECT(t, p.ref.confirm_switch == probe_confirm);
	switch_settle();
	KTEST_EXPECT_EQ(t, atomic_long_read(&p.ref.count), 1);
	KTEST_EXPECT_EQ(t, mode_bits(&p), (unsigned long)__PERCPU_REF_ATOMIC_DEAD);
	KTEST_EXPECT_EQ(t, p.confirmed, 1);
	KTEST_EXPECT(t, p.confirmed_ref == &p.ref);
	KTEST_EXPECT(t, p.ref.confirm_switch == NULL);
	KTEST_EXPECT_EQ(t, p.released, 0);
	KTEST_EXPECT(t, !percpu_ref_tryget_live(&p.ref));
	KTEST_EXPECT(t, percpu_ref_tryget(&p.ref)); // still referenced: 2
	percpu_ref_put(&p.ref);
	percpu_ref_put(&p.ref);
	KTEST_EXPECT_EQ(t, p.released, 1);
	KTEST_EXPECT(t, percpu_ref_is_zero(&p.ref));
	KTEST_EXPECT(t, !percpu_ref_tryget(&p.ref));
	percpu_ref_exit(&p.ref);
}

// A second kill warns once and drops nothing: the initial reference is gone already.
static void second_kill_only_warns(struct ktest *t)
{
	struct ref_probe p;
	struct ktest_log r;
	int reports;

	KTEST_ASSERT(t, probe_init(&p, 0));
	percpu_ref_get(&p.ref);
	percpu_ref_kill(&p.ref);
	switch_settle();
	KTEST_EXPECT_EQ(t, atomic_long_read(&p.ref.count), 1);

	ktest_log_start(&r);
	KTEST_FAULT_BEGIN(t);
	percpu_ref_kill(&p.ref);
	percpu_ref_kill(&p.ref);
	KTEST_FAULT_END(t);
	reports = ktest_log_count(&r, "percpu_ref_kill_and_confirm called more than once on "
				       "probe_release!");
	KTEST_EXPECT_EQ(t, reports, 1);
	KTEST_EXPECT_EQ(t, atomic_long_read(&p.ref.count), 1);
	KTEST_EXPECT_EQ(t, p.released, 0);
	percpu_ref_put(&p.ref);
	KTEST_EXPECT_EQ(t, p.released, 1);
	percpu_ref_exit(&p.ref);
}

// A ref started dead has no reference and is atomic; reinit gives it one in per-CPU mode.
static void dead_start_then_reinit(struct ktest *t)
{
	struct ref_probe p;

	KTEST_ASSERT(t, probe_init(&p, PERCPU_REF_INIT_DEAD));
	KTEST_EXPECT(t, !percpu_ref_tryget(&p.ref));
	KTEST_EXPECT(t, !percpu_ref_tryget_live(&p.ref));
	percpu_ref_reinit(&p.ref);
	KTEST_EXPECT_EQ(t, mode_bits(&p), 0UL);
	KTEST_EXPECT_EQ(t, (unsigned long)atomic_long_read(&p.ref.count), PERCPU_COUNT_BIAS + 1);
	KTEST_EXPECT(t, percpu_ref_tryget_live(&p.ref));
	percpu_ref_put(&p.ref);
	percpu_ref_kill(&p.ref);
	switch_settle();
	KTEST_EXPECT_EQ(t, p.released, 1);

	// Released refs can be brought back again.
	percpu_ref_reinit(&p.ref);
	KTEST_EXPECT_EQ(t, mode_bits(&p), 0UL);
	percpu_ref_kill(&p.ref);
	switch_settle();
	KTEST_EXPECT_EQ(t, p.released, 2);
	percpu_ref_exit(&p.ref);
}

static void reinit_of_live_ref_warns(struct ktest *t)
{
	struct ref_probe p;
	struct ktest_log r;
	int reports;

	KTEST_ASSERT(t, probe_init(&p, PERCPU_REF_INIT_ATOMIC));
	ktest_log_start(&r);
	KTEST_FAULT_BEGIN(t);
	percpu_ref_reinit(&p.ref);
	KTEST_FAULT_END(t);
	reports = ktest_log_count(&r, "percpu-refcount.cc");
	KTEST_EXPECT_EQ(t, reports, 1);
	percpu_ref_exit(&p.ref);
}

// Started atomic: to per-CPU mode and back with confirmations; a second confirmation on an
// atomic ref; a forced-atomic ref stays atomic across reinit.
static void switches_both_ways(struct ktest *t)
{
	struct ref_probe p;

	KTEST_ASSERT(t, probe_init(&p, PERCPU_REF_INIT_ATOMIC));
	percpu_ref_get(&p.ref);
	KTEST_EXPECT_EQ(t, atomic_long_read(&p.ref.count), 2);

	percpu_ref_switch_to_percpu(&p.ref);
	KTEST_EXPECT_EQ(t, mode_bits(&p), 0UL);
	KTEST_EXPECT(t, !p.ref.force_atomic);
	KTEST_EXPECT_EQ(t, (unsigned long)atomic_long_read(&p.ref.count), PERCPU_COUNT_BIAS + 2);
	percpu_ref_get(&p.ref);
	percpu_ref_get(&p.ref);

	percpu_ref_switch_to_atomic(&p.ref, probe_confirm);
	KTEST_EXPECT_EQ(t, mode_bits(&p), (unsigned long)__PERCPU_REF_ATOMIC);
	KTEST_EXPECT(t, p.ref.force_atomic);
	switch_settle();
	KTEST_EXPECT_EQ(t, p.confirmed, 1);
	KTEST_EXPECT_EQ(t, atomic_long_read(&p.ref.count), 4);

	percpu_ref_switch_to_atomic(&p.ref, probe_confirm); // already atomic: confirmation only
	switch_settle();
	KTEST_EXPECT_EQ(t, p.confirmed, 2);
	percpu_ref_switch_to_atomic(&p.ref, NULL); // nothing at all
	KTEST_EXPECT_EQ(t, p.confirmed, 2);
	KTEST_EXPECT_EQ(t, atomic_long_read(&p.ref.count), 4);

	for (int i = 0; i < 3; i++)
		percpu_ref_put(&p.ref);
	percpu_ref_kill_and_confirm(&p.ref, probe_confirm);
	switch_settle();
	KTEST_EXPECT_EQ(t, p.confirmed, 3);
	KTEST_EXPECT_EQ(t, p.released, 1);

	// Switching a dead ref to per-CPU mode only clears the forcing; reinit then leaves it atomic
	// only while forced.
	percpu_ref_switch_to_atomic(&p.ref, NULL);
	percpu_ref_reinit(&p.ref);
	KTEST_EXPECT_EQ(t, mode_bits(&p), (unsigned long)__PERCPU_REF_ATOMIC);
	KTEST_EXPECT_EQ(t, atomic_long_read(&p.ref.count), 1);
	percpu_ref_switch_to_percpu(&p.ref);
	KTEST_EXPECT_EQ(t, mode_bits(&p), 0UL);
	percpu_ref_kill(&p.ref);
	switch_settle();
	KTEST_EXPECT_EQ(t, p.released, 2);
	percpu_ref_exit(&p.ref);
}

// The initial reference dropped through the per-CPU path leaves the counter at "-1" (all ones);
// the fold's modular sum still gives the exact total.
static void wrapped_percpu_counter(struct ktest *t)
{
	struct ref_probe p;

	KTEST_ASSERT(t, probe_init(&p, 0));
	percpu_ref_put(&p.ref);
	KTEST_EXPECT_EQ(t, *this_cpu_ptr((unsigned long *)p.ref.percpu_count_ptr), ~0UL);
	percpu_ref_get(&p.ref);
	percpu_ref_get(&p.ref);
	percpu_ref_switch_to_atomic(&p.ref, NULL);
	switch_settle();
	KTEST_EXPECT_EQ(t, atomic_long_read(&p.ref.count), 2);
	percpu_ref_put(&p.ref);
	KTEST_EXPECT_EQ(t, p.released, 0);
	percpu_ref_put(&p.ref);
	KTEST_EXPECT_EQ(t, p.released, 1);
	percpu_ref_exit(&p.ref);
}

static void exit_gives_back(struct ktest *t)
{
	struct ref_probe p[8];
	KTEST_MEM_SNAPSHOT(before);

	// The warm-up takes as much as a round does: a chunk whose area map must grow for it
	// grows it from a work item, which must be done before the snapshot.
	for (auto &q : p)
		KTEST_ASSERT(t, probe_init(&q, 0));
	for (auto &q : p)
		percpu_ref_exit(&q.ref);
	flush_scheduled_work();
	ktest_mem_take(&before);
	for (int round = 0; round < 50; round++) {
		for (auto &q : p)
			KTEST_ASSERT(t, probe_init(&q, round & 1 ? PERCPU_REF_INIT_ATOMIC : 0));
		for (auto &q : p)
			percpu_ref_kill(&q.ref);
		// The switches still read the counters until their grace period is over.
		switch_settle();
		for (auto &q : p)
			percpu_ref_exit(&q.ref);
	}
	KTEST_EXPECT_MEM_RESTORED(t, &before);
	percpu_ref_exit(&p[0].ref); // nothing left to free
	KTEST_EXPECT_EQ(t, p[0].ref.percpu_count_ptr, 3UL);
	KTEST_EXPECT_EQ(t, p[7].released, 1);
}

KTEST_SUITE(percpu_refcount, KTEST_CASE(init_modes), KTEST_CASE(kill_folds_and_releases_once),
	    KTEST_CASE(second_kill_only_warns), KTEST_CASE(dead_start_then_reinit),
	    KTEST_CASE(reinit_of_live_ref_warns), KTEST_CASE(switches_both_ways),
	    KTEST_CASE(wrapped_percpu_counter), KTEST_CASE(exit_gives_back));
