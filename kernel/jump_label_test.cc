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

KTEST_SUITE(static_key, KTEST_CASE(changers_queue_asleep_behind_a_sleeping_holder));
