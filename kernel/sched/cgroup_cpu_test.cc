// The cpu and cpuacct controllers on a mounted hierarchy: a group is a task group whose weight is
// its "cpu.shares", tasks follow their group at attach, fork and exit, real-time tasks stay in the
// root, and the accounting files count a busy task's time in its group and in the root.
#include <norvo/ktest.h>
#include <norvo/ktest_cgroup.h>
#include <norvo/kthread.h>
#include <norvo/string.h>
#include <norvo/kstrtox.h>
#include <norvo/errno.h>
#include <norvo/jiffies.h>
#include "sched.h"
#include "cpuacct.h"

#define U(x) ktest_user_str(x)

static struct cgroup_subsys_state *group_css(const char *name, struct cgroup_subsys *ss)
{
	struct cgroup *cgrp = ktest_cgroup_at(ss->root, name);

	return cgrp ? cgrp->subsys[ss->id] : nullptr;
}

struct shares_case {
	const char *text;
	long ret; // of the write, 0 for the text's length
	long long shown; // afterwards
};

// The weight is clamped to 2..2^18 whatever the written number, 2^32 and beyond included;
// text that is no number changes nothing.
static void shares_are_clamped(struct ktest *t)
{
	static const struct shares_case cases[] = {
		{ "100", 0, 100 },
		{ "1", 0, 2 },
		{ "0", 0, 2 },
		{ "262144", 0, 262144 },
		{ "262145", 0, 262144 },
		{ "1000000", 0, 262144 },
		{ "4294967296", 0, 262144 },
		{ "4294967298", 0, 262144 },
		{ "18446744073709551615", 0, 262144 },
		{ "512", 0, 512 },
		{ "-5", -EINVAL, 512 },
		{ "lots", -EINVAL, 512 },
	};

	KTEST_ASSERT(t, ktest_cgroup_mount("/cgk-cpu", "cpu") == 0);
	KTEST_ASSERT(t, sys_mkdir(U("/cgk-cpu/g"), 0755) == 0);
	struct task_group *tg = css_tg(group_css("g", &cpu_cgrp_subsys));
	KTEST_ASSERT(t, tg);
	KTEST_EXPECT_EQ(t, tg->parent, &root_task_group);
	KTEST_EXPECT_EQ(t, ktest_cgroup_read_number("/cgk-cpu/g/cpu.shares"), 1024LL);
	for (const struct shares_case &c : cases) {
		long ret = ktest_cgroup_write("/cgk-cpu/g/cpu.shares", c.text);

		KTEST_EXPECT_MSG(t, ret == (c.ret ?: (long)strlen(c.text)), "\"%s\": %ld", c.text,
				 ret);
		KTEST_EXPECT_MSG(t, ktest_cgroup_read_number("/cgk-cpu/g/cpu.shares") == c.shown, "after \"%s\"",
				 c.text);
		KTEST_EXPECT_EQ(t, (long long)tg->shares, c.shown);
	}
	// The root's weight is fixed.
	KTEST_EXPECT_EQ(t, ktest_cgroup_read_number("/cgk-cpu/cpu.shares"), 1024LL);
	KTEST_EXPECT_EQ(t, ktest_cgroup_write("/cgk-cpu/cpu.shares", "2048"), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, root_task_group.shares, 1024UL);

	// A child's group hangs under its parent's.
	KTEST_ASSERT(t, sys_mkdir(U("/cgk-cpu/g/h"), 0755) == 0);
	struct cgroup *g = ktest_cgroup_at(cpu_cgrp_subsys.root, "g");
	struct kernfs_node *kn = kernfs_find_and_get(g->kn, "h");
	KTEST_ASSERT(t, kn);
	struct task_group *child = css_tg(((struct cgroup *)kn->priv)->subsys[cpu_cgrp_id]);
	kernfs_put(kn);
	KTEST_EXPECT_EQ(t, child->parent, tg);
	KTEST_EXPECT_EQ(t, sys_rmdir(U("/cgk-cpu/g/h")), 0L);
	KTEST_EXPECT_EQ(t, sys_rmdir(U("/cgk-cpu/g")), 0L);
	KTEST_EXPECT_EQ(t, ktest_cgroup_unmount("/cgk-cpu"), 0L);
}

static bool in_group(struct task_struct *p, struct task_group *tg)
{
	return READ_ONCE(p->sched_task_group) == tg && p->se.cfs_rq == tg->cfs_rq[task_cpu(p)];
}

static bool task_group_listed(struct task_group *tg)
{
	struct task_group *pos;
	bool found = false;

	rcu_read_lock();
	list_for_each_entry_rcu(pos, &task_groups, list)
		found |= pos == tg;
	rcu_read_unlock();
	return found;
}

// Attach, fork and exit move a task's scheduling entity with its group; the running writer is
// moved in place. A real-time task is refused and stays where it was.
static void tasks_follow_their_group(struct ktest *t)
{
	static struct ktest_sleeper a, b, rt;
	struct sched_param fifo = { .sched_priority = 10 };

	KTEST_ASSERT(t, ktest_cgroup_mount("/cgk-cpu", "cpu") == 0);
	KTEST_ASSERT(t, sys_mkdir(U("/cgk-cpu/g"), 0755) == 0);
	struct task_group *tg = css_tg(group_css("g", &cpu_cgrp_subsys));
	KTEST_ASSERT(t, tg && task_group_listed(tg));

	ktest_sleeper_start(&a);
	KTEST_EXPECT(t, in_group(a.task, &root_task_group));
	KTEST_EXPECT_GT(t, ktest_cgroup_move("/cgk-cpu/g/tasks", a.pid), 0L);
	KTEST_EXPECT(t, in_group(a.task, tg));

	// The writer itself, running: its entity is the group's on its CPU at once.
	KTEST_EXPECT_EQ(t, ktest_cgroup_write("/cgk-cpu/g/tasks", "0"), 1L);
	preempt_disable();
	KTEST_EXPECT(t, in_group(current, tg));
	KTEST_EXPECT_EQ(t, current->se.depth, 1);
	preempt_enable();
	// A child forked here starts in the group.
	ktest_sleeper_start(&b);
	KTEST_EXPECT(t, in_group(b.task, tg));
	KTEST_EXPECT_EQ(t, ktest_cgroup_write("/cgk-cpu/tasks", "0"), 1L);
	KTEST_EXPECT(t, in_group(current, &root_task_group));
	KTEST_EXPECT_EQ(t, current->se.depth, 0);

	ktest_sleeper_start(&rt);
	KTEST_ASSERT(t, sched_setscheduler_nocheck(rt.task, SCHED_FIFO, &fifo) == 0);
	KTEST_EXPECT_EQ(t, ktest_cgroup_move("/cgk-cpu/g/tasks", rt.pid), (long)-EINVAL);
	KTEST_EXPECT(t, READ_ONCE(rt.task->sched_task_group) == &root_task_group);
	KTEST_EXPECT(t, rt.task->cgroups == current->cgroups);
	ktest_sleeper_stop(&rt);

	// Exit takes the tasks back to the root group before they are gone; the group is empty.
	get_task_struct(b.task);
	struct task_struct *bt = b.task;
	ktest_sleeper_stop(&a);
	ktest_sleeper_stop(&b);
	KTEST_EXPECT(t, READ_ONCE(bt->sched_task_group) == &root_task_group);
	put_task_struct(bt);
	KTEST_EXPECT_EQ(t, sys_rmdir(U("/cgk-cpu/g")), 0L);
	KTEST_EXPECT_EQ(t, ktest_cgroup_unmount("/cgk-cpu"), 0L);
	KTEST_EXPECT(t, !task_group_listed(tg));
}

struct spinner {
	struct completion go, done;
	u64 ns;
};

// Waits to be let go, then spins until charged the given run time, for at most two seconds.
static int spinner_fn(void *arg)
{
	struct spinner *s = (struct spinner *)arg;
	unsigned long end;

	wait_for_completion(&s->go);
	end = jiffies + 2 * HZ;
	while (READ_ONCE(current->se.sum_exec_runtime) < s->ns && time_before(jiffies, end))
		cpu_relax();
	complete(&s->done);
	do_exit(0);
}

// A busy task's run time counts in its group's usage and in the root's; only 0 may be written,
// and it clears the group alone. The files' formats are the per-CPU list and the two tick lines.
static void usage_counts_a_busy_task(struct ktest *t)
{
	static struct spinner s;
	char buf[256];

	KTEST_ASSERT(t, ktest_cgroup_mount("/cgk-acct", "cpu,cpuacct") == 0);
	KTEST_ASSERT(t, sys_mkdir(U("/cgk-acct/g"), 0755) == 0);
	KTEST_EXPECT_EQ(t, ktest_cgroup_read_number("/cgk-acct/g/cpuacct.usage"), 0LL);
	long long root_before = ktest_cgroup_read_number("/cgk-acct/cpuacct.usage");
	KTEST_EXPECT_GT(t, root_before, 0LL);

	s.ns = 20 * NSEC_PER_MSEC;
	init_completion(&s.go);
	init_completion(&s.done);
	pid_t pid = kernel_thread(spinner_fn, &s, SIGCHLD);
	KTEST_ASSERT(t, pid > 0);
	KTEST_EXPECT_GT(t, ktest_cgroup_move("/cgk-acct/g/tasks", pid), 0L);
	complete(&s.go);
	wait_for_completion(&s.done);
	kernel_wait4(pid, nullptr, 0, nullptr);

	long long used = ktest_cgroup_read_number("/cgk-acct/g/cpuacct.usage");
	KTEST_EXPECT_GE(t, used, (long long)s.ns);
	KTEST_EXPECT_GE(t, ktest_cgroup_read_number("/cgk-acct/cpuacct.usage") - root_before, used);

	// The per-CPU values add up to the total, each followed by a blank.
	KTEST_ASSERT(t, ktest_read_file("/cgk-acct/g/cpuacct.usage_percpu", buf, sizeof(buf)) > 0);
	long long sum = 0;
	int n = 0;
	char *p = buf, *tok;
	KTEST_EXPECT(t, strlen(buf) >= 2 && !strcmp(buf + strlen(buf) - 2, " \n"));
	strim(buf);
	while ((tok = strsep(&p, " "))) {
		unsigned long long v;

		KTEST_EXPECT_MSG(t, !kstrtoull(tok, 10, &v), "\"%s\"", tok);
		sum += (long long)v;
		n++;
	}
	KTEST_EXPECT_EQ(t, n, (int)num_present_cpus());
	KTEST_EXPECT_EQ(t, sum, used);

	KTEST_ASSERT(t, ktest_read_file("/cgk-acct/g/cpuacct.stat", buf, sizeof(buf)) > 0);
	long long user, sys;
	KTEST_EXPECT_EQ(t, sscanf(buf, "user %lld\nsystem %lld\n", &user, &sys), 2);

	KTEST_EXPECT_EQ(t, ktest_cgroup_write("/cgk-acct/g/cpuacct.usage", "5"), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, ktest_cgroup_read_number("/cgk-acct/g/cpuacct.usage"), used);
	long long root_now = ktest_cgroup_read_number("/cgk-acct/cpuacct.usage");
	KTEST_EXPECT_EQ(t, ktest_cgroup_write("/cgk-acct/g/cpuacct.usage", "0"), 1L);
	KTEST_EXPECT_EQ(t, ktest_cgroup_read_number("/cgk-acct/g/cpuacct.usage"), 0LL);
	KTEST_EXPECT_GE(t, ktest_cgroup_read_number("/cgk-acct/cpuacct.usage"), root_now);

	KTEST_EXPECT_EQ(t, sys_rmdir(U("/cgk-acct/g")), 0L);
	KTEST_EXPECT_EQ(t, ktest_cgroup_unmount("/cgk-acct"), 0L);
}

KTEST_SUITE(sched_cgroup, KTEST_CASE(shares_are_clamped), KTEST_CASE(tasks_follow_their_group),
	    KTEST_CASE(usage_counts_a_busy_task));
