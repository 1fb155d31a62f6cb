// Session groups: a thread that starts a session gets a group of its own, entered only while the
// switch is on; the group's nice value sets its weight, with its limits and its rate limit; the
// group goes away with the last process that holds it.
#include <norvo/ktest.h>
#include <norvo/kthread.h>
#include <norvo/completion.h>
#include <norvo/seq_file.h>
#include <norvo/rculist.h>
#include <norvo/sched/autogroup.h>
#include <norvo/sched/signal.h>
#include <norvo/cred.h>
#include <norvo/capability.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/jiffies.h>
#include "sched.h"
#include "thread_fixture.h"

struct test_seq {
	struct seq_file m;
	char buf[256];
};

// What /proc/<pid>/autogroup shows for p.
static const char *autogroup_text(struct test_seq *s, struct task_struct *p)
{
	memset(&s->m, 0, sizeof(s->m));
	s->m.buf = s->buf;
	s->m.size = sizeof(s->buf) - 1;
	proc_sched_autogroup_show_task(p, &s->m);
	s->buf[s->m.count] = '\0';
	return s->buf;
}

static int nr_task_groups(void)
{
	struct task_group *tg;
	int n = 0;

	rcu_read_lock();
	list_for_each_entry_rcu(tg, &task_groups, list)
		n++;
	rcu_read_unlock();
	return n;
}

struct session_thread {
	struct completion attached;
};

// Starts a session and sleeps until stopped.
static int session_fn(void *arg)
{
	struct session_thread *st = (struct session_thread *)arg;

	sched_autogroup_create_attach(current);
	complete(&st->attached);
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop())
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

static struct task_struct *start_session(struct session_thread *st)
{
	struct task_struct *k;

	init_completion(&st->attached);
	k = kthread_run(session_fn, st, "ag-session");
	if (IS_ERR(k))
		return NULL;
	get_task_struct(k);
	wait_for_completion(&st->attached);
	return k;
}

// Stops the thread and waits until its group, if its last holder, is gone.
static bool stop_session(struct task_struct *k, int groups_after)
{
	kthread_stop(k);
	put_task_struct(k);
	return yield_until(nr_task_groups() == groups_after);
}

// With the switch off the session still gets its group (shown by the file), but the thread stays
// in the root group; with it on the thread is in its session's group, a child of the root named
// by the group's number. Either way the group is freed with the thread.
static void session_group_follows_switch(struct ktest *t)
{
	int saved = sysctl_sched_autogroup_enabled;
	static struct test_seq s;
	long last_id = 0;

	for (int enabled = 0; enabled <= 1; enabled++) {
		struct session_thread st;
		int groups = nr_task_groups();
		char path[32];
		long id = 0;
		int nice = 99;

		sysctl_sched_autogroup_enabled = enabled;
		struct task_struct *k = start_session(&st);
		KTEST_ASSERT(t, k);
		KTEST_EXPECT_EQ(t, nr_task_groups(), groups + 1);
		const char *text = autogroup_text(&s, k);
		KTEST_EXPECT_EQ(t, sscanf(text, "/autogroup-%ld nice %d\n", &id, &nice), 2);
		KTEST_EXPECT_EQ(t, nice, 0);
		KTEST_EXPECT_GT(t, id, last_id);
		last_id = id;

		struct task_group *tg = READ_ONCE(k->sched_task_group);
		if (enabled) {
			KTEST_EXPECT(t, tg != &root_task_group);
			KTEST_EXPECT_EQ(t, tg->parent, &root_task_group);
			KTEST_EXPECT(t, autogroup_path(tg, path, sizeof(path)) > 0);
			snprintf(s.buf, sizeof(s.buf), "/autogroup-%ld", id);
			KTEST_EXPECT_STREQ(t, path, s.buf);
			KTEST_EXPECT_EQ(t, k->se.cfs_rq, tg->cfs_rq[task_cpu(k)]);
		} else {
			KTEST_EXPECT_EQ(t, tg, &root_task_group);
			KTEST_EXPECT_EQ(t, autogroup_path(tg, path, sizeof(path)), 0);
		}
		KTEST_EXPECT(t, stop_session(k, groups));
	}
	sysctl_sched_autogroup_enabled = saved;
}

// Turning the switch on moves nobody; the next recomputation of the thread's group (a move, as
// the control-group layer makes) puts it in its session's group, and a group it was placed in
// by hand is left alone.
static void switch_takes_effect_at_next_move(struct ktest *t)
{
	int saved = sysctl_sched_autogroup_enabled;
	struct session_thread st;
	int groups = nr_task_groups();

	sysctl_sched_autogroup_enabled = 0;
	struct task_struct *k = start_session(&st);
	KTEST_ASSERT(t, k);
	sysctl_sched_autogroup_enabled = 1;
	KTEST_EXPECT_EQ(t, READ_ONCE(k->sched_task_group), &root_task_group);
	sched_move_task(k);
	struct task_group *session = READ_ONCE(k->sched_task_group);
	KTEST_EXPECT(t, session != &root_task_group && session->parent == &root_task_group);

	struct task_group *manual = sched_create_group(&root_task_group);
	KTEST_ASSERT(t, !IS_ERR(manual));
	sched_online_group(manual, &root_task_group);
	__sched_move_task(k, manual);
	KTEST_EXPECT_EQ(t, READ_ONCE(k->sched_task_group), manual);

	// Back from the configured group to the root: the session's group again while the switch
	// is on, the root once it is off.
	__sched_move_task(k, &root_task_group);
	KTEST_EXPECT_EQ(t, READ_ONCE(k->sched_task_group), session);
	sysctl_sched_autogroup_enabled = 0;
	sched_move_task(k);
	KTEST_EXPECT_EQ(t, READ_ONCE(k->sched_task_group), &root_task_group);

	KTEST_EXPECT(t, stop_session(k, groups + 1));
	sched_offline_group(manual);
	sched_destroy_group(manual);
	KTEST_EXPECT_EQ(t, nr_task_groups(), groups);
	sysctl_sched_autogroup_enabled = saved;
}

// A second session started while the switch is off must take the thread out of the first
// session's group it entered while the switch was on: that group is freed at once.
static void new_session_leaves_old_group(struct ktest *t)
{
	int saved = sysctl_sched_autogroup_enabled;
	struct session_thread st;
	int groups = nr_task_groups();

	sysctl_sched_autogroup_enabled = 1;
	struct task_struct *k = start_session(&st);
	KTEST_ASSERT(t, k);
	KTEST_EXPECT(t, READ_ONCE(k->sched_task_group) != &root_task_group);
	sysctl_sched_autogroup_enabled = 0;
	sched_autogroup_create_attach(k);
	// The old group's only holder moved: it is gone, the new one remains.
	KTEST_EXPECT_EQ(t, nr_task_groups(), groups + 1);
	KTEST_EXPECT_EQ(t, READ_ONCE(k->sched_task_group), &root_task_group);
	KTEST_EXPECT_EQ(t, k->se.cfs_rq, &task_rq(k)->cfs);
	KTEST_EXPECT(t, stop_session(k, groups));
	sysctl_sched_autogroup_enabled = saved;
}

// The nice value written sets the group's weight from the nice-to-weight table; values outside
// -20..19 are refused and change nothing.
static void nice_sets_group_shares(struct ktest *t)
{
	static const struct {
		int nice;
		int err;
		unsigned long shares;	// expected after the write
		int shown;		// nice value shown after the write
	} cases[] = {
		{ 19, 0, 15, 19 },
		{ 20, -EINVAL, 15, 19 },
		{ -20, 0, 88761, -20 },
		{ -21, -EINVAL, 88761, -20 },
		{ 0, 0, 1024, 0 },
		{ 5, 0, 335, 5 },
	};
	int saved = sysctl_sched_autogroup_enabled;
	static struct test_seq s;
	struct session_thread st;
	int groups = nr_task_groups();
	long id;

	// On, so that the thread's group is the session's and its weight can be read there.
	sysctl_sched_autogroup_enabled = 1;
	struct task_struct *k = start_session(&st);
	KTEST_ASSERT(t, k);
	KTEST_ASSERT(t, sscanf(autogroup_text(&s, k), "/autogroup-%ld", &id) == 1);
	struct task_group *tg = READ_ONCE(k->sched_task_group);
	KTEST_ASSERT(t, tg != &root_task_group);
	KTEST_EXPECT_EQ(t, tg->shares, (unsigned long)NICE_0_LOAD);
	for (const auto &c : cases) {
		char want[48];

		KTEST_EXPECT_EQ(t, proc_sched_autogroup_set_nice(k, c.nice), c.err);
		KTEST_EXPECT_EQ(t, tg->shares, c.shares);
		snprintf(want, sizeof(want), "/autogroup-%ld nice %d\n", id, c.shown);
		KTEST_EXPECT_STREQ(t, autogroup_text(&s, k), want);
	}
	KTEST_EXPECT(t, stop_session(k, groups));
	sysctl_sched_autogroup_enabled = saved;
}

static void default_group_shows_nothing(struct ktest *t)
{
	static struct test_seq s;

	// The test runner never started a session.
	KTEST_EXPECT_STREQ(t, autogroup_text(&s, current), "");
	// The root group has no weight of its own to set.
	KTEST_EXPECT_EQ(t, proc_sched_autogroup_set_nice(current, 0), -EINVAL);
}

// Without the administration capability one change per 100 ms is allowed, counted from the last
// accepted change of anyone; without the nice capability a negative value is refused.
static void unprivileged_changes_are_limited(struct ktest *t)
{
	struct session_thread st;
	int groups = nr_task_groups();
	struct task_struct *k = start_session(&st);

	KTEST_ASSERT(t, k);
	struct cred *weak = prepare_creds();
	KTEST_ASSERT(t, weak);
	cap_lower(weak->cap_effective, CAP_SYS_ADMIN);
	cap_lower(weak->cap_effective, CAP_SYS_NICE);

	// A privileged change starts the 100 ms; an unprivileged one right after is refused. The
	// pair is retried if the host stalled the caller for the whole window in between.
	int err = 0;
	for (int tries = 0; tries < 10; tries++) {
		unsigned long start = jiffies;

		KTEST_EXPECT_EQ(t, proc_sched_autogroup_set_nice(k, 3), 0);
		const struct cred *old = override_creds(weak);
		err = proc_sched_autogroup_set_nice(k, 4);
		revert_creds(old);
		if (time_before(jiffies, start + HZ / 10))
			break;
	}
	KTEST_EXPECT_EQ(t, err, -EAGAIN);

	const struct cred *old = override_creds(weak);
	KTEST_EXPECT_EQ(t, proc_sched_autogroup_set_nice(k, -1), -EPERM);
	unsigned long end = jiffies + HZ / 10 + 1;
	while (time_before_eq(jiffies, end))
		schedule_timeout_uninterruptible(1);
	KTEST_EXPECT_EQ(t, proc_sched_autogroup_set_nice(k, 4), 0);
	revert_creds(old);
	put_cred(weak);
	KTEST_EXPECT(t, stop_session(k, groups));
}

KTEST_SUITE(sched_autogroup, KTEST_CASE(session_group_follows_switch),
	    KTEST_CASE(switch_takes_effect_at_next_move), KTEST_CASE(new_session_leaves_old_group),
	    KTEST_CASE(nice_sets_group_shares), KTEST_CASE(default_group_shows_nothing),
	    KTEST_CASE(unprivileged_changes_are_limited));
