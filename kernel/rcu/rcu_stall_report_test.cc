// What a stall report shows of the grace-period thread and of the CPUs, on states the cases plant:
// a thread of their own asleep as a stuck grace-period thread would be, wake lists built by hand
// (looping, or running into unmapped memory), and the case's own CPU with a timer of its own.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/interrupt.h>
#include <norvo/kernel.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/timer.h>
#include <norvo/vmalloc.h>
#include "tree.h"
#include "../locking/locking_test.h"

#define REPORT_LINES 8
#define REPORT_LINE_LEN 200

struct report {
	char line[REPORT_LINES][REPORT_LINE_LEN];
	int n;
};

// The records since `log' started that begin with `who', in order: another CPU may log meanwhile.
static void report_read(struct ktest_log *log, const char *who, struct report *r)
{
	char buf[REPORT_LINE_LEN];

	r->n = 0;
	while (ktest_log_next(log, buf, sizeof(buf))) {
		if (strncmp(buf, who, strlen(who)))
			continue;
		if (r->n < REPORT_LINES)
			strlcpy(r->line[r->n], buf, REPORT_LINE_LEN);
		r->n++;
	}
}

static bool starts_with(const char *s, const char *prefix)
{
	return !strncmp(s, prefix, strlen(prefix));
}

static bool ends_with(const char *s, const char *suffix)
{
	size_t n = strlen(s), m = strlen(suffix);

	return n >= m && !strcmp(s + n - m, suffix);
}

// ---- Wake lists walked while they change ----

// A list by hand: task indices in order, then how it ends.
enum chain_end : int { END_NULL, END_LOOP, END_UNMAPPED };

static void wake_list_walk_is_bounded_and_fault_safe(struct ktest *t)
{
	static const struct {
		const char *name;
		int tasks[3];
		int ntasks;
		int end;
		int want; // task index, -1 for none
		int len, pos, first;
		bool more, broken;
	} cases[] = {
		{ "empty", {}, 0, END_NULL, 0, 0, 0, -1, false, false },
		{ "wanted second of three", { 0, 1, 2 }, 3, END_NULL, 1, 3, 2, 0, false, false },
		{ "wanted absent", { 0, 2 }, 2, END_NULL, 1, 2, 0, 0, false, false },
		// A node recycled onto another list meanwhile: the walk ends at its bound.
		{ "looping", { 2, 1 }, 2, END_LOOP, 1, RCU_STALL_WAKE_SCAN_MAX, 2, 2, true, false },
		// A node freed and its memory unmapped: the walk stops there, without an oops.
		{ "into unmapped memory", { 0 }, 1, END_UNMAPPED, 0, 2, 1, 0, false, true },
	};
	struct task_struct *task[3] = {};
	u8 *area = (u8 *)vmalloc(PAGE_SIZE);
	// The page after a vmalloc area is its guard, never mapped.
	struct llist_node *unmapped = (struct llist_node *)(area + PAGE_SIZE);

	KTEST_ASSERT(t, area);
	for (int i = 0; i < 3; i++) {
		task[i] = (struct task_struct *)kzalloc(sizeof(struct task_struct), GFP_KERNEL);
		KTEST_ASSERT(t, task[i]);
	}
	for (const auto &c : cases) {
		struct llist_head head = {};
		struct llist_node **link = &head.first;
		struct rcu_stall_wake_scan s;

		for (int i = 0; i < c.ntasks; i++) {
			*link = &task[c.tasks[i]]->wake_entry;
			link = &(*link)->next;
		}
		*link = c.end == END_LOOP ? head.first : c.end == END_UNMAPPED ? unmapped : NULL;
		rcu_stall_scan_wake_list(&head, c.want >= 0 ? task[c.want] : NULL, &s);
		KTEST_EXPECT_MSG(t, s.len == c.len, "%s: length %d", c.name, s.len);
		KTEST_EXPECT_MSG(t, s.pos == c.pos, "%s: position %d", c.name, s.pos);
		KTEST_EXPECT_MSG(t, s.more == c.more && s.broken == c.broken, "%s: more %d broken %d",
				 c.name, s.more, s.broken);
		KTEST_EXPECT_MSG(t, s.first == (c.first >= 0 ? task[c.first] : NULL), "%s: first %p",
				 c.name, s.first);
	}
	for (int i = 0; i < 3; i++)
		kfree(task[i]);
	vfree(area);
}

// ---- The grace-period thread's picture ----

static int stall_sleeper(void *arg)
{
	bool *stop = (bool *)arg;

	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (READ_ONCE(*stop))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

// A flavour state of the case's own whose grace-period thread is a sleeping thread of the case's:
// asleep in its forcing wait, its last activity seconds old, as a starved thread is found.
static void starved_thread_is_shown_with_its_wait_and_cpu(struct ktest *t)
{
	static const struct {
		long age;    // jiffies since the thread's last activity
		bool timed;  // the wait has a time limit, which ran out this long ago
		long overdue;
		bool starved;
	} cases[] = {
		{ 3 * HZ, true, 100, true },
		{ 3 * HZ, false, 0, true },
		{ HZ, true, 100, false },
	};
	static struct rcu_state fake;
	static bool stop;
	struct ktest_thread sleeper;
	struct ktest_log log;
	struct report r;
	char want[REPORT_LINE_LEN];

	stop = false;
	KTEST_ASSERT(t, ktest_thread_start_until_asleep(&sleeper, stall_sleeper, &stop, 0));
	int cpu = (int)task_cpu(sleeper.task);
	fake.name = "ktest_rcu";
	fake.gp_kthread = sleeper.task;
	fake.gp_state = RCU_GP_WAIT_FQS;
	fake.gp_flags = 0;
	for (const auto &c : cases) {
		unsigned long j = jiffies;

		fake.gp_activity = j - (unsigned long)c.age;
		fake.gp_wait_timed = c.timed;
		fake.gp_wait_end = j - (unsigned long)c.overdue;
		fake.jiffies_force_qs = fake.gp_wait_end;
		ktest_log_start(&log);
		rcu_check_gp_kthread_starvation(&fake);
		report_read(&log, "ktest_rcu kthread", &r);
		if (!c.starved) {
			KTEST_EXPECT_MSG(t, r.n == 0, "age %ld: %d lines, first \"%s\"", c.age, r.n,
					 r.n ? r.line[0] : "");
			continue;
		}
		KTEST_ASSERT(t, r.n == 6);
		long starved = 0;
		KTEST_EXPECT(t, sscanf(r.line[0], "ktest_rcu kthread starved for %ld jiffies!",
				       &starved) == 1 && starved >= c.age && starved < c.age + HZ);
		if (c.timed) {
			unsigned long end;
			long delta;
			int n = sscanf(r.line[1],
				       "ktest_rcu kthread: gp_state 2, gp_flags 0x0, wait ends at %lu (%ld)",
				       &end, &delta);
			KTEST_EXPECT_MSG(t, n == 2 && end == fake.gp_wait_end && delta <= -c.overdue &&
						    delta > -c.overdue - HZ,
					 "\"%s\"", r.line[1]);
		} else {
			KTEST_EXPECT_MSG(t, starts_with(r.line[1], "ktest_rcu kthread: gp_state 2, "
								 "gp_flags 0x0, wait without time limit, "),
					 "\"%s\"", r.line[1]);
		}
		snprintf(want, sizeof(want),
			 "ktest_rcu kthread: state 0x1, last on CPU %d (not current), on_rq 0, on_cpu 0, "
			 "need_resched 0, on no wake list",
			 cpu);
		KTEST_EXPECT_STREQ(t, r.line[2], want);
		snprintf(want, sizeof(want), "ktest_rcu kthread: CPU %d: curr ", cpu);
		KTEST_EXPECT_MSG(t, starts_with(r.line[3], want), "\"%s\"", r.line[3]);
		snprintf(want, sizeof(want), "ktest_rcu kthread: CPU %d: tick ", cpu);
		KTEST_EXPECT_MSG(t, starts_with(r.line[4], want), "\"%s\"", r.line[4]);
		snprintf(want, sizeof(want), "ktest_rcu kthread: CPU %d: softirqs pending ", cpu);
		KTEST_EXPECT_MSG(t, starts_with(r.line[5], want), "\"%s\"", r.line[5]);
	}
	WRITE_ONCE(stop, true);
	wake_up_process(sleeper.task);
	ktest_thread_join(&sleeper);
}

// ---- A CPU's picture ----

static void timer_fn(unsigned long) {}

// The case's own CPU, busy with the case: the case is its current task, runnable and on its
// CPU, the tick runs, the wheel holds the case's timer, due no sooner than the wheel's next, and
// the CPU's soft-interrupt thread is named.
static void running_cpu_shows_its_task_tick_and_wheel(struct ktest *t)
{
	struct timer_list timer;
	struct ktest_log log;
	struct report r;
	char want[REPORT_LINE_LEN];

	setup_timer_on_stack(&timer, timer_fn, 0);
	preempt_disable();
	int cpu = (int)smp_processor_id();
	unsigned long due = jiffies + 10 * HZ;
	timer.expires = due;
	add_timer_on(&timer, cpu);
	ktest_log_start(&log);
	rcu_stall_show_task("ktest", current);
	rcu_stall_show_cpu("ktest", cpu);
	preempt_enable();
	del_timer_sync(&timer);
	destroy_timer_on_stack(&timer);
	report_read(&log, "ktest: ", &r);
	KTEST_ASSERT(t, r.n == 4);

	snprintf(want, sizeof(want),
		 "ktest: state 0x0, last on CPU %d (its current task), on_rq 1, on_cpu 1, "
		 "need_resched ",
		 cpu);
	KTEST_EXPECT_MSG(t, starts_with(r.line[0], want) && ends_with(r.line[0], ", on no wake list"),
			 "\"%s\"", r.line[0]);

	snprintf(want, sizeof(want), "ktest: CPU %d: curr %d/%s, need_resched ", cpu, current->pid,
		 current->comm);
	KTEST_EXPECT_MSG(t, starts_with(r.line[1], want), "\"%s\"", r.line[1]);
	const char *nr = strstr(r.line[1], ", nr_running ");
	KTEST_EXPECT_MSG(t, nr && simple_strtoul(nr + 13, NULL, 10) >= 1, "\"%s\"", r.line[1]);
	// The idle task is not running, so it has no polling flag up.
	KTEST_EXPECT_MSG(t, strstr(r.line[1], " polling 0; wake list "), "\"%s\"", r.line[1]);

	unsigned long stopped_to, timers, next;
	snprintf(want, sizeof(want), "ktest: CPU %d: tick running (in idle 0, stopped to %%lu), "
		 "%%lu timers, next %%lu (", cpu);
	int n = sscanf(r.line[2], want, &stopped_to, &timers, &next);
	// A stale hint says nothing of the case's timer; a fresh one is no later than it.
	bool stale = strstr(r.line[2], ", stale), wheel at ");
	KTEST_EXPECT_MSG(t, n == 3 && timers >= 1 && (stale || time_before_eq(next, due)),
			 "\"%s\"", r.line[2]);

	// This CPU's own soft-interrupt thread, by name.
	struct task_struct *softirqd = per_cpu(ksoftirqd, cpu);
	KTEST_ASSERT(t, softirqd);
	snprintf(want, sizeof(want), ", ksoftirqd %d/%s (state ", softirqd->pid, softirqd->comm);
	KTEST_EXPECT_MSG(t, strstr(r.line[3], want), "\"%s\"", r.line[3]);
}

KTEST_SUITE(rcu_stall_report, KTEST_CASE(wake_list_walk_is_bounded_and_fault_safe),
	    KTEST_CASE(starved_thread_is_shown_with_its_wait_and_cpu),
	    KTEST_CASE(running_cpu_shows_its_task_tick_and_wheel));
