// Saved command names: the round-robin slots, the lookup's stand-in names, the size changes, the
// gates on recording, and the scheduler probes (attached while anyone asks, naming the waker and
// the tasks switched) also while other CPUs switch during size changes.
#include <norvo/ktest.h>
#include <norvo/trace.h>
#include <norvo/sched_trace.h>
#include <norvo/sched.h>
#include <norvo/kthread.h>
#include <norvo/delay.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/spinlock.h>
#include <norvo/preempt.h>
#include <norvo/jiffies.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include "trace_internal.h"

// Tasks that exist only as a pid and a name: all the table reads of a task.
static struct task_struct *fake_task(pid_t pid, const char *comm)
{
	auto *tsk = (struct task_struct *)kzalloc(sizeof(struct task_struct), GFP_KERNEL);

	if (tsk) {
		tsk->pid = pid;
		strlcpy(tsk->comm, comm, TASK_COMM_LEN);
	}
	return tsk;
}

static unsigned slot_of(pid_t pid)
{
	unsigned slot;

	preempt_disable();
	arch_spin_lock(&trace_cmdline_lock);
	slot = savedcmd->map_pid_to_cmdline[pid];
	arch_spin_unlock(&trace_cmdline_lock);
	preempt_enable();
	return slot;
}

static bool name_is(pid_t pid, const char *want)
{
	char comm[TASK_COMM_LEN];

	trace_find_cmdline(pid, comm);
	return strcmp(comm, want) == 0;
}

static void round_robin_slots(struct ktest *t)
{
	struct task_struct *tsk = fake_task(0, "");

	KTEST_ASSERT(t, tsk);
	KTEST_ASSERT(t, tracing_resize_saved_cmdlines(SAVED_CMDLINES_DEFAULT) == 0);
	for (int i = 0; i < SAVED_CMDLINES_DEFAULT; i++) {
		tsk->pid = 1000 + i;
		snprintf(tsk->comm, TASK_COMM_LEN, "task%d", i);
		KTEST_EXPECT(t, trace_save_cmdline(tsk));
	}
	// The round starts after slot 0, so the 128th name lands in slot 0.
	KTEST_EXPECT_EQ(t, slot_of(1000), 1U);
	KTEST_EXPECT_EQ(t, slot_of(1000 + SAVED_CMDLINES_DEFAULT - 1), 0U);
	KTEST_EXPECT(t, name_is(1000, "task0"));

	tsk->pid = 5000;
	strlcpy(tsk->comm, "newcomer", TASK_COMM_LEN);
	KTEST_EXPECT(t, trace_save_cmdline(tsk));
	KTEST_EXPECT_EQ(t, slot_of(5000), 1U);
	KTEST_EXPECT(t, name_is(1000, "<...>"));
	KTEST_EXPECT(t, name_is(1001, "task1"));

	// A pid that has a slot keeps it and gets its new name.
	tsk->pid = 1001;
	strlcpy(tsk->comm, "renamed", TASK_COMM_LEN);
	KTEST_EXPECT(t, trace_save_cmdline(tsk));
	KTEST_EXPECT_EQ(t, slot_of(1001), 2U);
	KTEST_EXPECT(t, name_is(1001, "renamed"));
	kfree(tsk);
}

static void lookup_stand_ins(struct ktest *t)
{
	struct task_struct *tsk = fake_task(40000, "far");

	KTEST_ASSERT(t, tsk);
	KTEST_ASSERT(t, tracing_resize_saved_cmdlines(SAVED_CMDLINES_DEFAULT) == 0);
	KTEST_EXPECT(t, !trace_save_cmdline(tsk));
	tsk->pid = 0;
	KTEST_EXPECT(t, !trace_save_cmdline(tsk));
	tsk->pid = PID_MAX_DEFAULT;
	KTEST_EXPECT(t, trace_save_cmdline(tsk));
	const struct {
		int pid;
		const char *want;
	} cases[] = {
		{ 0, "<idle>" },
		{ 40000, "<...>" },
		{ PID_MAX_DEFAULT + 1, "<...>" },
		{ 777, "<...>" },
		{ PID_MAX_DEFAULT, "far" },
	};
	for (const auto &c : cases)
		KTEST_EXPECT_MSG(t, name_is(c.pid, c.want), "pid %d", c.pid);
	kfree(tsk);
}

static void size_changes(struct ktest *t)
{
	struct task_struct *tsk = fake_task(321, "kept?");

	KTEST_ASSERT(t, tsk);
	const struct {
		unsigned n;
		int ret;
	} cases[] = {
		{ 0, -EINVAL }, { PID_MAX_DEFAULT + 1, -EINVAL }, { PID_MAX_DEFAULT, 0 }, { 1, 0 },
		{ SAVED_CMDLINES_DEFAULT, 0 },
	};
	for (const auto &c : cases) {
		KTEST_EXPECT(t, trace_save_cmdline(tsk));
		unsigned before = savedcmd->cmdline_num;
		KTEST_EXPECT_MSG(t, tracing_resize_saved_cmdlines(c.n) == c.ret, "size %u", c.n);
		if (c.ret) {
			// Refused: the table and its names stay.
			KTEST_EXPECT_EQ(t, savedcmd->cmdline_num, before);
			KTEST_EXPECT(t, name_is(321, "kept?"));
		} else {
			KTEST_EXPECT_EQ(t, savedcmd->cmdline_num, c.n);
			KTEST_EXPECT(t, name_is(321, "<...>"));
		}
	}
	// One slot: each new pid takes it from the last.
	KTEST_ASSERT(t, tracing_resize_saved_cmdlines(1) == 0);
	KTEST_EXPECT(t, trace_save_cmdline(tsk));
	tsk->pid = 322;
	KTEST_EXPECT(t, trace_save_cmdline(tsk));
	KTEST_EXPECT(t, name_is(321, "<...>"));
	KTEST_EXPECT(t, name_is(322, "kept?"));
	KTEST_EXPECT(t, tracing_resize_saved_cmdlines(SAVED_CMDLINES_DEFAULT) == 0);
	kfree(tsk);
}

// Recording saves only while enabled and tracing, and once per commit on the CPU.
// An oops provoked on purpose by an earlier suite of the boot stops tracing, as every oops does:
// the cases that record turn it back on first.
static void tracing_resumed(void)
{
	tracing_on();
}

static void recording_gates(struct ktest *t)
{
	tracing_resumed();
	struct task_struct *tsk = fake_task(4321, "gated");

	KTEST_ASSERT(t, tsk);
	KTEST_ASSERT(t, tracing_is_on());
	const struct {
		const char *what;
		bool save_flag, cmdline_disabled, off, saved;
	} cases[] = {
		{ "no commit since the last save", false, false, false, false },
		{ "names frozen for a reader", true, true, false, false },
		{ "tracing switched off", true, false, true, false },
		{ "a commit, tracing on", true, false, false, true },
	};
	for (const auto &c : cases) {
		KTEST_ASSERT(t, tracing_resize_saved_cmdlines(SAVED_CMDLINES_DEFAULT) == 0);
		if (c.cmdline_disabled)
			atomic_inc(&trace_record_cmdline_disabled);
		if (c.off)
			tracing_off();
		preempt_disable();
		__this_cpu_write(trace_cmdline_save, c.save_flag);
		tracing_record_cmdline(tsk);
		bool flag_after = __this_cpu_read(trace_cmdline_save);
		preempt_enable();
		if (c.off)
			tracing_on();
		if (c.cmdline_disabled)
			atomic_dec(&trace_record_cmdline_disabled);
		KTEST_EXPECT_MSG(t, name_is(4321, c.saved ? "gated" : "<...>"), "%s", c.what);
		// A save uses up the commit's mark.
		KTEST_EXPECT_MSG(t, flag_after == (c.save_flag && !c.saved), "%s", c.what);
	}
	kfree(tsk);
}

static bool probes_attached(void)
{
	return static_key_enabled(&__tracepoint_sched_switch.key) &&
	       static_key_enabled(&__tracepoint_sched_wakeup.key) &&
	       static_key_enabled(&__tracepoint_sched_wakeup_new.key);
}

static void probes_follow_the_users(struct ktest *t)
{
	int users = sched_ref;

	KTEST_ASSERT(t, users == 0);
	KTEST_EXPECT(t, !probes_attached());
	tracing_start_cmdline_record();
	tracing_start_cmdline_record();
	KTEST_EXPECT(t, probes_attached());
	tracing_stop_cmdline_record();
	KTEST_EXPECT(t, probes_attached());
	tracing_stop_cmdline_record();
	KTEST_EXPECT(t, !probes_attached());
	KTEST_EXPECT_EQ(t, sched_ref, 0);
}

static void wakeup_names_the_waker(struct ktest *t)
{
	tracing_resumed();
	struct task_struct *woken = fake_task(4444, "woken");

	KTEST_ASSERT(t, woken);
	KTEST_ASSERT(t, tracing_resize_saved_cmdlines(SAVED_CMDLINES_DEFAULT) == 0);
	tracing_start_cmdline_record();
	// No switch on this CPU from here to the check, so only the probe can have saved us.
	preempt_disable();
	arch_spin_lock(&trace_cmdline_lock);
	unsigned slot = savedcmd->map_pid_to_cmdline[current->pid];
	if (slot != NO_CMDLINE_MAP) {
		savedcmd->map_cmdline_to_pid[slot] = NO_CMDLINE_MAP;
		savedcmd->map_pid_to_cmdline[current->pid] = NO_CMDLINE_MAP;
	}
	arch_spin_unlock(&trace_cmdline_lock);
	__this_cpu_write(trace_cmdline_save, true);
	trace_sched_wakeup(woken, 1);
	unsigned mine = savedcmd->map_pid_to_cmdline[current->pid];
	preempt_enable();
	tracing_stop_cmdline_record();

	KTEST_EXPECT(t, mine != NO_CMDLINE_MAP);
	KTEST_EXPECT(t, name_is(current->pid, current->comm));
	KTEST_EXPECT(t, name_is(4444, "<...>"));
	kfree(woken);
}

// Marks its CPU as if it had committed a record, then lets the scheduler switch it out.
static int switcher_thread(void *)
{
	while (!kthread_should_stop()) {
		preempt_disable();
		__this_cpu_write(trace_cmdline_save, true);
		preempt_enable();
		schedule_timeout_uninterruptible(1);
	}
	return 0;
}

static void switches_save_real_names(struct ktest *t)
{
	tracing_resumed();
	KTEST_ASSERT(t, tracing_resize_saved_cmdlines(SAVED_CMDLINES_DEFAULT) == 0);
	tracing_start_cmdline_record();
	struct task_struct *k = kthread_run(switcher_thread, nullptr, "ktest_cmdname");
	KTEST_ASSERT(t, !IS_ERR(k));
	pid_t pid = k->pid;
	get_task_struct(k);
	// Bounded: a few ticks suffice; five seconds of guest time means the probe never saved.
	unsigned long end = jiffies + 5 * HZ;
	while (!name_is(pid, "ktest_cmdname") && time_before(jiffies, end))
		schedule_timeout_uninterruptible(1);
	kthread_stop(k);
	put_task_struct(k);
	tracing_stop_cmdline_record();
	KTEST_EXPECT_MSG(t, name_is(pid, "ktest_cmdname"), "no name saved for pid %d", pid);
}

// Size changes while every other CPU switches tasks with recording on: the table seen afterwards
// maps both ways consistently.
static void resizes_race_recorders(struct ktest *t)
{
	tracing_resumed();
	struct task_struct *threads[4] = {};
	int n = 0;

	tracing_start_cmdline_record();
	for (int i = 0; i < 4; i++) {
		threads[i] = kthread_run(switcher_thread, nullptr, "ktest_sw%d", i);
		if (IS_ERR(threads[i])) {
			threads[i] = nullptr;
			break;
		}
		n++;
	}
	KTEST_EXPECT_GT(t, n, 0);
	for (int round = 0; round < 200; round++) {
		KTEST_EXPECT_EQ(t, tracing_resize_saved_cmdlines(round & 1 ? 3 : SAVED_CMDLINES_DEFAULT), 0);
		char comm[TASK_COMM_LEN];
		trace_find_cmdline(threads[0] ? threads[0]->pid : 1, comm);
		if (round % 16 == 0)
			schedule_timeout_uninterruptible(1);
	}
	for (int i = 0; i < n; i++)
		kthread_stop(threads[i]);
	tracing_stop_cmdline_record();

	preempt_disable();
	arch_spin_lock(&trace_cmdline_lock);
	int bad = 0;
	for (unsigned i = 0; i < savedcmd->cmdline_num; i++) {
		unsigned pid = savedcmd->map_cmdline_to_pid[i];
		if (pid != NO_CMDLINE_MAP && (pid > PID_MAX_DEFAULT || savedcmd->map_pid_to_cmdline[pid] != i))
			bad++;
	}
	arch_spin_unlock(&trace_cmdline_lock);
	preempt_enable();
	KTEST_EXPECT_EQ(t, bad, 0);
	KTEST_EXPECT_EQ(t, tracing_resize_saved_cmdlines(SAVED_CMDLINES_DEFAULT), 0);
}

KTEST_SUITE(trace_cmdline, KTEST_CASE(round_robin_slots), KTEST_CASE(lookup_stand_ins),
	    KTEST_CASE(size_changes), KTEST_CASE(recording_gates), KTEST_CASE(probes_follow_the_users),
	    KTEST_CASE(wakeup_names_the_waker), KTEST_CASE(switches_save_real_names),
	    KTEST_CASE(resizes_race_recorders));
