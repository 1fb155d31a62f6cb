// Tests of the static-key lock: changers of keys wait for each other asleep, so that a changer
// whose patching sleeps still gets its CPU back from the ones queued behind it.
#include <norvo/ktest.h>
#include <norvo/ktest_task.h>
#include <norvo/jump_label.h>
#include <norvo/kthread.h>
#include <norvo/completion.h>
#include <norvo/delay.h>
#include <norvo/mutex.h>
#include <norvo/sched.h>
#include <norvo/cpumask.h>
#include <asm/alternative.h>

static struct static_key held_key = STATIC_KEY_INIT_FALSE;
static struct static_key queued_key = STATIC_KEY_INIT_FALSE;

static noinline bool held_key_on(void)
{
	return static_key_false(&held_key);
}

static noinline bool queued_key_on(void)
{
	return static_key_false(&queued_key);
}

struct key_changer {
	struct static_key *key;
	struct completion started;
	struct completion done;
};

static int key_changer_fn(void *arg)
{
	struct key_changer *c = (struct key_changer *)arg;

	complete(&c->started);
	static_key_slow_inc(c->key);
	complete(&c->done);
	return 0;
}

static struct task_struct *start_changer(struct key_changer *c, struct static_key *key,
					 unsigned int cpu, const char *name)
{
	c->key = key;
	init_completion(&c->started);
	init_completion(&c->done);
	struct task_struct *p = kthread_create(key_changer_fn, c, "%s", name);
	if (IS_ERR(p))
		return p;
	kthread_bind(p, cpu);
	wake_up_process(p);
	return p;
}

// Polls cond every millisecond for up to ms milliseconds.
#define WAIT_FOR(cond, ms)                                        \
	({                                                        \
		bool __ok = (cond);                               \
		for (int __i = 0; !__ok && __i < (ms); __i++) {   \
			msleep(1);                                \
			__ok = (cond);                            \
		}                                                 \
		__ok;                                             \
	})

// A first changer holds the key lock and sleeps for the text mutex; a second, on the same CPU,
// queues for the key lock. Once the text mutex is free both changes complete: the second
// changer must have slept, not spun, or the first one, woken on that CPU, never runs again (the
// kernel does not preempt). With two CPUs or more the changers share one that the test is not on,
// so a spinning changer shows as a failed expectation rather than a stopped test.
static void changers_queue_asleep_behind_a_sleeping_holder(struct ktest *t)
{
	cpumask_t saved;
	KTEST_ASSERT(t, ktest_pin_to_cpu0(&saved));
	const unsigned int cpu = num_online_cpus() > 1 ? cpumask_next(0, cpu_online_mask) : 0;
	struct key_changer holder, queued;

	KTEST_EXPECT(t, !held_key_on() && !queued_key_on());
	mutex_lock(&text_mutex);
	struct task_struct *h = start_changer(&holder, &held_key, cpu, "key-holder");
	if (IS_ERR(h)) {
		mutex_unlock(&text_mutex);
		ktest_unpin(&saved);
		KTEST_ASSERT(t, !IS_ERR(h));
	}
	wait_for_completion(&holder.started);
	// The holder takes the text mutex only under the key lock: a waiter on it holds that.
	KTEST_EXPECT(t, WAIT_FOR(atomic_read(&text_mutex.count) < 0, 5000));
	struct task_struct *q = start_changer(&queued, &queued_key, cpu, "key-queued");
	if (!IS_ERR(q)) {
		wait_for_completion(&queued.started);
		KTEST_EXPECT(t, WAIT_FOR(q->state != TASK_RUNNING, 2000));
		KTEST_EXPECT(t, !completion_done(&queued.done));
	}
	mutex_unlock(&text_mutex);

	const bool held_done = wait_for_completion_timeout(&holder.done, 10 * HZ) != 0;
	KTEST_EXPECT(t, held_done);
	if (!held_done) {
		// Both changers are stuck for good; dropping the keys would wait with them.
		ktest_unpin(&saved);
		return;
	}
	KTEST_EXPECT(t, held_key_on());
	if (!IS_ERR(q)) {
		KTEST_EXPECT(t, wait_for_completion_timeout(&queued.done, 10 * HZ) != 0);
		KTEST_EXPECT(t, queued_key_on());
		static_key_slow_dec(&queued_key);
	}
	KTEST_EXPECT(t, !IS_ERR(q));
	static_key_slow_dec(&held_key);
	KTEST_EXPECT(t, !held_key_on() && !queued_key_on());
	ktest_unpin(&saved);
}

// ---- batches ----
// More keys than a batch notes at once and more sites than one breakpoint round takes: two
// sites a key, each in a function of its own.
#define BATCH_KEYS 70
// Each starts false: the zero key is the false one.
static struct static_key batch_key[BATCH_KEYS];

template <int I> static noinline bool batch_site_a(void)
{
	return static_key_false(&batch_key[I]);
}
template <int I> static noinline bool batch_site_b(void)
{
	return static_key_false(&batch_key[I]);
}

struct batch_sites {
	bool (*a)(void);
	bool (*b)(void);
};
template <int... I> struct batch_table {
	static constexpr batch_sites sites[] = { { batch_site_a<I>, batch_site_b<I> }... };
};
template <int N, int... I> struct batch_table_of : batch_table_of<N - 1, N - 1, I...> {};
template <int... I> struct batch_table_of<0, I...> : batch_table<I...> {};
static const batch_sites *const batch = batch_table_of<BATCH_KEYS>::sites;

// How many keys' two sites both jump, and whether any key's two sites disagree.
static int batch_keys_on(bool *torn)
{
	int on = 0;

	*torn = false;
	for (int i = 0; i < BATCH_KEYS; i++) {
		bool a = batch[i].a(), b = batch[i].b();
		on += a && b;
		*torn |= a != b;
	}
	return on;
}

// Every key's sites follow its count once the batch ends, counts and sites of keys switched
// back within the batch included; inside it the sites stay as they were.
static void batch_patches_every_key_at_its_end(struct ktest *t)
{
	bool torn;

	KTEST_EXPECT_EQ(t, batch_keys_on(&torn), 0);
	jump_label_batch_begin();
	for (int i = 0; i < BATCH_KEYS; i++)
		static_key_slow_inc(&batch_key[i]);
	KTEST_EXPECT(t, static_key_enabled(&batch_key[BATCH_KEYS - 1]));
	// Keys 0 and 1 go back off and 1 on again; a nested batch ends with the outer one.
	jump_label_batch_begin();
	static_key_slow_dec(&batch_key[0]);
	static_key_slow_dec(&batch_key[1]);
	static_key_slow_inc(&batch_key[1]);
	jump_label_batch_end();
	jump_label_batch_end();
	KTEST_EXPECT_EQ(t, batch_keys_on(&torn), BATCH_KEYS - 1);
	KTEST_EXPECT(t, !torn);
	KTEST_EXPECT(t, !batch[0].a() && batch[1].a());

	jump_label_batch_begin();
	for (int i = 1; i < BATCH_KEYS; i++)
		static_key_slow_dec(&batch_key[i]);
	jump_label_batch_end();
	KTEST_EXPECT_EQ(t, batch_keys_on(&torn), 0);
	KTEST_EXPECT(t, !torn);
	KTEST_EXPECT(t, !static_key_enabled(&batch_key[1]));
}

// Another task that changes a key of an open batch does not take the batch's count for patched
// sites, nor its sites for settled: its raise returns with the sites jumping, and a raise from
// 0 that the batch's drop left jumping finds them consistent.
static void others_settle_an_open_batch(struct ktest *t)
{
	struct static_key *key = &batch_key[0];
	const unsigned int cpu = raw_smp_processor_id();
	struct key_changer raiser;

	jump_label_batch_begin();
	static_key_slow_inc(key);
	KTEST_EXPECT(t, !batch[0].a());
	struct task_struct *p = start_changer(&raiser, key, cpu, "key-raiser");
	if (!IS_ERR(p))
		KTEST_EXPECT(t, wait_for_completion_timeout(&raiser.done, 10 * HZ) != 0);
	else
		static_key_slow_inc(key);
	KTEST_EXPECT(t, batch[0].a() && batch[0].b());
	KTEST_EXPECT_EQ(t, static_key_count(key), 2);

	static_key_slow_dec(key);
	static_key_slow_dec(key);
	KTEST_EXPECT(t, batch[0].a());
	p = start_changer(&raiser, key, cpu, "key-raiser");
	if (!IS_ERR(p))
		KTEST_EXPECT(t, wait_for_completion_timeout(&raiser.done, 10 * HZ) != 0);
	else
		static_key_slow_inc(key);
	KTEST_EXPECT(t, batch[0].a() && batch[0].b());
	jump_label_batch_end();
	KTEST_EXPECT(t, batch[0].a() && batch[0].b());
	KTEST_EXPECT_EQ(t, static_key_count(key), 1);
	static_key_slow_dec(key);
	KTEST_EXPECT(t, !batch[0].a() && !batch[0].b());
}

KTEST_SUITE(static_key, KTEST_CASE(changers_queue_asleep_behind_a_sleeping_holder),
	    KTEST_CASE(batch_patches_every_key_at_its_end), KTEST_CASE(others_settle_an_open_batch));
