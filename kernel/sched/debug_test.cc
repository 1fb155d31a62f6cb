// The scheduler's text views: split numbers (sign kept below a millisecond), the task table's
// marks and group paths, and the task dumps' line format and state filter.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/kthread.h>
#include <norvo/completion.h>
#include <norvo/seq_file.h>
#include <norvo/sched/debug.h>
#include <norvo/sched/autogroup.h>
#include <norvo/string.h>
#include <norvo/kallsyms.h>
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include "sched.h"
#include "thread_fixture.h"

struct test_seq {
	struct seq_file m;
	char buf[4096];
};

static const char *seq_text(struct test_seq *s)
{
	s->buf[s->m.count < sizeof(s->buf) ? s->m.count : sizeof(s->buf) - 1] = '\0';
	return s->buf;
}

// The line of text that starts with "  .<name>", without its newline.
static const char *field_line(const char *text, const char *name, char *line, size_t size)
{
	char key[48];

	snprintf(key, sizeof(key), "  .%-30s:", name);
	for (const char *p = text; *p;) {
		const char *end = strchrnul(p, '\n');
		if (!strncmp(p, key, strlen(key))) {
			size_t n = min_t(size_t, (size_t)(end - p), size - 1);
			memcpy(line, p, n);
			line[n] = '\0';
			return line;
		}
		p = *end ? end + 1 : end;
	}
	return "";
}

// A nanosecond value is printed as milliseconds with six decimals, its sign kept even when the
// whole part is 0; an empty queue's first and last virtual times (-1) print as minus one
// nanosecond and their spread as 0.
static void split_values_keep_their_sign(struct ktest *t)
{
	static const struct {
		s64 value;
		const char *shown;
	} cases[] = {
		{ 1500000, "1.500000" },
		{ -1500000, "-1.500000" },
		{ -1, "-0.000001" },
		{ -999999, "-0.999999" },
		{ 999999, "0.999999" },
		{ 0, "0.000000" },
		{ -1000000, "-1.000000" },
		{ (s64)(1ULL << 63), "-9223372036854.775808" },
	};
	static struct test_seq s;
	static struct cfs_rq fake;
	char line[96], want[96];

	for (const auto &c : cases) {
		memset(&fake, 0, sizeof(fake));
		fake.tg = &root_task_group;
		fake.tasks_timeline = RB_ROOT;
		fake.exec_clock = (u64)c.value;
		memset(&s.m, 0, sizeof(s.m));
		s.m.buf = s.buf;
		s.m.size = sizeof(s.buf);
		print_cfs_rq(&s.m, 0, &fake);
		snprintf(want, sizeof(want), "  .%-30s: %s", "exec_clock", c.shown);
		KTEST_EXPECT_STREQ(t, field_line(seq_text(&s), "exec_clock", line, sizeof(line)), want);
	}
	snprintf(want, sizeof(want), "  .%-30s: %s", "MIN_vruntime", "-0.000001");
	KTEST_EXPECT_STREQ(t, field_line(seq_text(&s), "MIN_vruntime", line, sizeof(line)), want);
	snprintf(want, sizeof(want), "  .%-30s: %s", "max_vruntime", "-0.000001");
	KTEST_EXPECT_STREQ(t, field_line(seq_text(&s), "max_vruntime", line, sizeof(line)), want);
	snprintf(want, sizeof(want), "  .%-30s: %s", "spread", "0.000000");
	KTEST_EXPECT_STREQ(t, field_line(seq_text(&s), "spread", line, sizeof(line)), want);
	KTEST_EXPECT(t, strstr(seq_text(&s), "\ncfs_rq[0]:/\n"));
}

// The real-time block shows the queue's own throttling state and the time it used this period.
static void rt_block_shows_throttling(struct ktest *t)
{
	static const struct {
		int throttled;
		u64 time, runtime;
		const char *throttled_shown, *time_shown, *runtime_shown;
	} cases[] = {
		{ 0, 0, 950000000, "0", "0.000000", "950.000000" },
		{ 1, 950000001, 950000000, "1", "950.000001", "950.000000" },
		{ 0, 1500000, RUNTIME_INF, "0", "1.500000", "-0.000001" },
	};
	static struct test_seq s;
	static struct rt_rq fake;
	char line[96], want[96];

	for (const auto &c : cases) {
		memset(&fake, 0, sizeof(fake));
		fake.rt_nr_running = 1;
		fake.rt_throttled = c.throttled;
		fake.rt_time = c.time;
		fake.rt_runtime = c.runtime;
		memset(&s.m, 0, sizeof(s.m));
		s.m.buf = s.buf;
		s.m.size = sizeof(s.buf);
		print_rt_rq(&s.m, 1, &fake);
		KTEST_EXPECT(t, strstr(seq_text(&s), "\nrt_rq[1]:\n"));
		const struct {
			const char *name, *shown;
		} fields[] = {
			{ "rt_nr_running", "1" },
			{ "rt_throttled", c.throttled_shown },
			{ "rt_time", c.time_shown },
			{ "rt_runtime", c.runtime_shown },
		};
		for (const auto &f : fields) {
			snprintf(want, sizeof(want), "  .%-30s: %s", f.name, f.shown);
			KTEST_EXPECT_STREQ(t, field_line(seq_text(&s), f.name, line, sizeof(line)), want);
		}
	}
}

// ---- sleeping threads --------------------------------------------------------------------------

struct sleeper {
	struct completion started;
	long state;		// the sleep state
	bool session;		// start a session first
};

static int sleeper_fn(void *arg)
{
	struct sleeper *sl = (struct sleeper *)arg;

	if (sl->session)
		sched_autogroup_create_attach(current);
	complete(&sl->started);
	for (;;) {
		set_current_state(sl->state);
		if (kthread_should_stop())
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

// A thread on cpu asleep in state, seen off its run queue.
static struct task_struct *start_sleeper(struct sleeper *sl, const char *name, long state,
					 bool session, int cpu)
{
	struct task_struct *k;

	init_completion(&sl->started);
	sl->state = state;
	sl->session = session;
	k = kthread_create_on_node(sleeper_fn, sl, NUMA_NO_NODE, "%s", name);
	if (IS_ERR(k))
		return NULL;
	kthread_bind(k, (unsigned int)cpu);
	wake_up_process(k);
	wait_for_completion(&sl->started);
	if (!yield_until(READ_ONCE(k->state) == state && !READ_ONCE(k->on_rq))) {
		kthread_stop(k);
		return NULL;
	}
	return k;
}

// The log record that starts with prefix, copied to line; false when there is none.
static bool find_record(struct ktest_log *log, const char *prefix, char *line, size_t size)
{
	struct ktest_log copy = *log;

	while (ktest_log_next(&copy, line, size))
		if (!strncmp(line, prefix, strlen(prefix)))
			return true;
	return false;
}

// The task table lists each thread on its CPU's block: the running one marked "R", a sleeping
// one blank, each with its group's path (a session's group by its number).
static void task_table_marks_and_paths(struct ktest *t)
{
	int saved = sysctl_sched_autogroup_enabled;
	struct sleeper sl;
	struct ktest_log log;
	static char line[256];
	char prefix[48], path[32];

	sysctl_sched_autogroup_enabled = 1;
	preempt_disable();
	int cpu = (int)smp_processor_id();
	preempt_enable();
	struct task_struct *k = start_sleeper(&sl, "dbg-session", TASK_INTERRUPTIBLE, true, cpu);
	sysctl_sched_autogroup_enabled = saved;
	KTEST_ASSERT(t, k);
	KTEST_EXPECT(t, autogroup_path(k->sched_task_group, path, sizeof(path)) > 0);

	ktest_log_start(&log);
	// Kept on this CPU while its block is printed, so that it is the one running there.
	preempt_disable();
	sysrq_sched_debug_show();
	preempt_enable();

	snprintf(prefix, sizeof(prefix), "R%15s %5d ", current->comm, current->pid);
	KTEST_EXPECT(t, find_record(&log, prefix, line, sizeof(line)));
	KTEST_EXPECT(t, !strcmp(line + strlen(line) - 2, " /"));
	snprintf(prefix, sizeof(prefix), " %15s %5d ", k->comm, k->pid);
	KTEST_EXPECT(t, find_record(&log, prefix, line, sizeof(line)));
	const char *tail = strrchr(line, ' ');
	KTEST_EXPECT_STREQ(t, tail ? tail + 1 : "", path);
	kthread_stop(k);
}

// "<name> <letter> <pc or running> <free> <pid> <parent> 0x<flags>", the name 15 wide.
static bool dump_line_matches(const char *line, const struct task_struct *p, char letter,
			      bool running)
{
	char head[32], tail[40];
	size_t hl, tl, len = strlen(line);

	snprintf(head, sizeof(head), "%-15.15s %c%s", p->comm, letter, running ? " running  " : " ");
	snprintf(tail, sizeof(tail), "%5lu %5d %6d 0x", 0UL, p->pid, p->real_parent->pid);
	hl = strlen(head);
	tl = strlen(tail);
	// A sleeping task's line holds its saved program counter: eight hex digits and a blank.
	if (len != hl + (running ? 0 : 9) + tl + 8 || strncmp(line, head, hl))
		return false;
	return !strncmp(line + len - tl - 8, tail, tl);
}

// The state letter is that of the lowest state bit set; bits from 10 up have none.
static void dump_state_letters(struct ktest *t)
{
	static const struct {
		long state;
		char letter;
	} cases[] = {
		{ TASK_INTERRUPTIBLE, 'S' },
		{ TASK_UNINTERRUPTIBLE, 'D' },
		{ TASK_UNINTERRUPTIBLE | TASK_WAKEKILL, 'D' },
		{ __TASK_STOPPED, 'T' },
		{ __TASK_TRACED, 't' },
		{ TASK_WAKEKILL, 'K' },
		{ TASK_PARKED, 'P' },
		{ 1024, '?' },
		{ 1024 | 2048, '?' },
	};
	struct sleeper sl;
	struct ktest_log log;
	static char line[256];
	char prefix[24];

	struct task_struct *k = start_sleeper(&sl, "dbg-letters", TASK_INTERRUPTIBLE, false, 0);
	KTEST_ASSERT(t, k);
	snprintf(prefix, sizeof(prefix), "%-15.15s ", k->comm);
	for (const auto &c : cases) {
		// Only the dump reads the state while the thread sleeps; it is restored before any
		// wake-up could look at it.
		WRITE_ONCE(k->state, c.state);
		ktest_log_start(&log);
		sched_show_task(k);
		WRITE_ONCE(k->state, TASK_INTERRUPTIBLE);
		KTEST_EXPECT(t, find_record(&log, prefix, line, sizeof(line)));
		KTEST_EXPECT(t, dump_line_matches(line, k, c.letter, false));
	}
	// The program counter shown is a place in the kernel's code, and the stack the sleeper's,
	// not the dumper's.
	ktest_log_start(&log);
	sched_show_task(k);
	KTEST_EXPECT(t, find_record(&log, prefix, line, sizeof(line)));
	char sym[KSYM_NAME_LEN];
	unsigned long pc = simple_strtoul(line + strlen(prefix) + 2, NULL, 16);
	KTEST_EXPECT_EQ(t, lookup_symbol_name(pc, sym), 0);
	KTEST_EXPECT_GT(t, ktest_log_count_from(&log, " sleeper_fn+"), 0);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, " dump_state_letters+"), 0);
	kthread_stop(k);

	// The running task, and a CPU's dump, which is of the task running there.
	snprintf(prefix, sizeof(prefix), "%-15.15s ", current->comm);
	ktest_log_start(&log);
	sched_show_task(current);
	KTEST_EXPECT(t, find_record(&log, prefix, line, sizeof(line)));
	KTEST_EXPECT(t, dump_line_matches(line, current, 'R', true));
	ktest_log_start(&log);
	preempt_disable();
	int cpu = (int)smp_processor_id();
	dump_cpu_task(cpu);
	preempt_enable();
	char head[32];
	snprintf(head, sizeof(head), "Task dump for CPU %d:", cpu);
	KTEST_EXPECT(t, find_record(&log, head, line, sizeof(line)));
	KTEST_EXPECT(t, find_record(&log, prefix, line, sizeof(line)));
	KTEST_EXPECT(t, dump_line_matches(line, current, 'R', true));
}

// The filter keeps the tasks with a state bit in it: the uninterruptible sleeper is listed, the
// interruptible one is not; no filter lists both.
static void dump_filter_by_state(struct ktest *t)
{
	struct sleeper d, s;
	struct ktest_log log;
	static char line[256];
	char dprefix[24], sprefix[24];

	struct task_struct *kd = start_sleeper(&d, "dbg-dsleeper", TASK_UNINTERRUPTIBLE, false, 0);
	struct task_struct *ks = start_sleeper(&s, "dbg-ssleeper", TASK_INTERRUPTIBLE, false, 0);
	KTEST_ASSERT(t, kd && ks);
	snprintf(dprefix, sizeof(dprefix), "%-15.15s D", kd->comm);
	snprintf(sprefix, sizeof(sprefix), "%-15.15s S", ks->comm);

	const struct {
		unsigned long filter;
		bool d_listed, s_listed;
	} cases[] = {
		{ TASK_UNINTERRUPTIBLE, true, false },
		{ TASK_INTERRUPTIBLE, false, true },
		{ 0, true, true },
	};
	for (const auto &c : cases) {
		ktest_log_start(&log);
		show_state_filter(c.filter);
		KTEST_EXPECT(t, find_record(&log, "  task                PC stack   pid father", line,
					    sizeof(line)));
		bool d = find_record(&log, dprefix, line, sizeof(line));
		KTEST_EXPECT_EQ(t, d, c.d_listed);
		if (d)
			KTEST_EXPECT(t, dump_line_matches(line, kd, 'D', false));
		KTEST_EXPECT_EQ(t, find_record(&log, sprefix, line, sizeof(line)), c.s_listed);
		// The scheduler's state follows the tasks.
		KTEST_EXPECT(t, find_record(&log, "Sched Debug Version: v0.11, ", line, sizeof(line)));
	}
	kthread_stop(kd);
	kthread_stop(ks);
}

KTEST_SUITE(sched_debug, KTEST_CASE(split_values_keep_their_sign), KTEST_CASE(rt_block_shows_throttling),
	    KTEST_CASE(task_table_marks_and_paths), KTEST_CASE(dump_state_letters),
	    KTEST_CASE(dump_filter_by_state));
