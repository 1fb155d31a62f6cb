// CPU accounting groups: run time charged to a group counts in every ancestor, a reset touches
// only its group, the tick counters are shown as user and system clock ticks, and the root's
// usage follows what tasks really run.
#include <norvo/ktest.h>
#include <norvo/kthread.h>
#include <norvo/completion.h>
#include <norvo/seq_file.h>
#include <norvo/kernel_stat.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/jiffies.h>
#include "sched.h"
#include "cpuacct.h"
#include "thread_fixture.h"

struct test_seq {
	struct seq_file m;
	char buf[512];
};

static const char *seq_reset(struct test_seq *s)
{
	memset(&s->m, 0, sizeof(s->m));
	s->m.buf = s->buf;
	s->m.size = sizeof(s->buf) - 1;
	s->buf[0] = '\0';
	return s->buf;
}

static const char *seq_text(struct test_seq *s)
{
	s->buf[s->m.count] = '\0';
	return s->buf;
}

static void charge(struct cpuacct *ca, int cpu, u64 ns)
{
	struct rq *rq = cpu_rq(cpu);

	raw_spin_lock_irq(&rq->lock);
	__cpuacct_charge(ca, cpu, ns);
	raw_spin_unlock_irq(&rq->lock);
}

// Run time charged to a group counts in it and every ancestor; only 0 may be written, and it
// clears that group alone.
static void usage_counts_in_ancestors(struct ktest *t)
{
	static struct test_seq s;
	int last = (int)cpumask_last(cpu_present_mask);

	KTEST_EXPECT_EQ(t, cpuacct_css_alloc(NULL), &root_cpuacct);
	struct cpuacct *child = cpuacct_css_alloc(&root_cpuacct);
	KTEST_ASSERT(t, !IS_ERR(child));
	struct cpuacct *grand = cpuacct_css_alloc(child);
	KTEST_ASSERT(t, !IS_ERR(grand));
	KTEST_EXPECT_EQ(t, cpuusage_read(grand), 0ULL);

	u64 root_before = cpuusage_read(&root_cpuacct);
	charge(grand, 0, 1234);
	charge(child, last, 100);
	KTEST_EXPECT_EQ(t, cpuusage_read(grand), 1234ULL);
	KTEST_EXPECT_EQ(t, cpuusage_read(child), 1334ULL);
	// Everything else that ran meanwhile counts in the root too.
	KTEST_EXPECT_GE(t, cpuusage_read(&root_cpuacct) - root_before, 1334ULL);

	// One value per present CPU, each followed by a blank.
	char want[256] = "";
	for (int cpu = 0; cpu <= last; cpu++) {
		if (!cpu_present(cpu))
			continue;
		size_t n = strlen(want);
		snprintf(want + n, sizeof(want) - n, "%llu ", cpu == 0 ? 1234ULL : 0ULL);
	}
	strlcat(want, "\n", sizeof(want));
	seq_reset(&s);
	cpuacct_percpu_seq_show(&s.m, grand);
	KTEST_EXPECT_STREQ(t, seq_text(&s), want);

	KTEST_EXPECT_EQ(t, cpuusage_write(child, 5), -EINVAL);
	KTEST_EXPECT_EQ(t, cpuusage_read(child), 1334ULL);
	KTEST_EXPECT_EQ(t, cpuusage_write(child, 0), 0);
	KTEST_EXPECT_EQ(t, cpuusage_read(child), 0ULL);
	KTEST_EXPECT_EQ(t, cpuusage_read(grand), 1234ULL);
	KTEST_EXPECT_GE(t, cpuusage_read(&root_cpuacct) - root_before, 1334ULL);

	cpuacct_css_free(grand);
	cpuacct_css_free(child);
}

// Ticks of each kind go to the group and its ancestors below the root (whose counters are the
// system's own, charged by the tick itself); "stat" shows user (user and nice) and system
// (system, interrupt and softirq) in hundredths of a second.
static void stat_splits_user_and_system(struct ktest *t)
{
	static const struct {
		int index;
		u64 ticks;
	} charges[] = {
		{ CPUTIME_USER, 200 }, { CPUTIME_NICE, 50 }, { CPUTIME_SYSTEM, 25 },
		{ CPUTIME_SOFTIRQ, 15 }, { CPUTIME_IRQ, 10 }, { CPUTIME_IDLE, 999 },
		{ CPUTIME_GUEST, 7 },
	};
	static struct test_seq s;
	struct kernel_cpustat before, after;
	char want[64];

	struct cpuacct *child = cpuacct_css_alloc(&root_cpuacct);
	KTEST_ASSERT(t, !IS_ERR(child));
	struct cpuacct *grand = cpuacct_css_alloc(child);
	KTEST_ASSERT(t, !IS_ERR(grand));

	// With the tick held off, this CPU's system counters change only through the calls here.
	local_irq_disable();
	before = *kcpustat_this_cpu;
	for (const auto &c : charges)
		__cpuacct_account_field(grand, c.index, c.ticks);
	after = *kcpustat_this_cpu;
	local_irq_enable();
	KTEST_EXPECT_MEMEQ(t, &before, &after, sizeof(before));

	// 250 ticks of user time are one second; 50 of system time a fifth.
	snprintf(want, sizeof(want), "user %lld\nsystem %lld\n", (long long)(250 * 100 / HZ),
		 (long long)(50 * 100 / HZ));
	struct cpuacct *const both[] = { grand, child };
	for (struct cpuacct *ca : both) {
		seq_reset(&s);
		cpuacct_stats_show(&s.m, ca);
		KTEST_EXPECT_STREQ(t, seq_text(&s), want);
	}
	cpuacct_css_free(grand);
	cpuacct_css_free(child);
}

struct busy {
	struct completion done;
	u64 ns;
};

// Spins until charged the given run time, for at most two seconds.
static int busy_fn(void *arg)
{
	struct busy *b = (struct busy *)arg;
	unsigned long end = jiffies + 2 * HZ;

	while (READ_ONCE(current->se.sum_exec_runtime) < b->ns && time_before(jiffies, end))
		cpu_relax();
	complete(&b->done);
	return 0;
}

// A thread that spins for 20 ms of run time is charged it in the root's usage, which also counts
// everyone else: the growth is at least the thread's own run time.
static void busy_thread_grows_root_usage(struct ktest *t)
{
	struct busy b = { .ns = 20 * NSEC_PER_MSEC };
	u64 before = cpuusage_read(&root_cpuacct);

	init_completion(&b.done);
	struct task_struct *k = kthread_create_on_node(busy_fn, &b, NUMA_NO_NODE, "cpuacct-busy");
	KTEST_ASSERT(t, !IS_ERR(k));
	get_task_struct(k);
	wake_up_process(k);
	wait_for_completion(&b.done);
	// Its last stretch is charged when it switches out for good.
	KTEST_EXPECT(t, yield_until(READ_ONCE(k->exit_state) != 0));
	u64 ran = k->se.sum_exec_runtime;
	u64 grown = cpuusage_read(&root_cpuacct) - before;
	put_task_struct(k);
	KTEST_EXPECT_GE(t, ran, b.ns);
	KTEST_EXPECT_GE(t, grown, ran);
}

KTEST_SUITE(sched_cpuacct, KTEST_CASE(usage_counts_in_ancestors),
	    KTEST_CASE(stat_splits_user_and_system), KTEST_CASE(busy_thread_grows_root_usage));
