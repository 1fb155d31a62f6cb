// The freezer controller on a mounted hierarchy: the state words written and read back with the
// freezing counts, freezing handed down to children and kept apart from a child's own request,
// tasks moved into and out of frozen groups, a child forked in a frozen group, and tasks frozen by
// both a group and the system sleep.
//
// The workers freeze as processes do: they take no freezing point of their own and stop only when
// the freezer's wake-up reaches them, so a path that forgets to ask a task leaves it running.
#include <norvo/ktest.h>
#include <norvo/ktest_cgroup.h>
#include <norvo/freezer.h>
#include <norvo/signal.h>
#include <norvo/delay.h>
#include <norvo/string.h>
#include <norvo/errno.h>

#define U(x) ktest_user_str(x)

struct cgf_worker {
	struct completion started;
	struct completion released; // a held worker waits here, where it cannot freeze
	bool hold;
	bool nofreeze; // kept out of the freezer's reach until cleared
	bool stop;
	unsigned long loops;
	pid_t pid;
	struct task_struct *task;
};

static int cgf_worker_fn(void *arg)
{
	struct cgf_worker *w = (struct cgf_worker *)arg;

	// Not a kernel thread: the freezer asks it by a signal wake-up, as it asks a process.
	current->flags &= ~PF_KTHREAD;
	if (READ_ONCE(w->nofreeze))
		current->flags |= PF_NOFREEZE;
	w->task = current;
	complete(&w->started);
	while (!READ_ONCE(w->stop)) {
		if (READ_ONCE(w->hold))
			wait_for_completion(&w->released);
		// Freezable again, but asked by nobody (set_freezable would stop here at once).
		if (!READ_ONCE(w->nofreeze) && (current->flags & PF_NOFREEZE))
			current->flags &= ~PF_NOFREEZE;
		// Where a process takes its signals: the freezer's request has no signal behind it,
		// and the indication goes once the task is no longer asked to freeze.
		if (signal_pending(current)) {
			try_to_freeze();
			spin_lock_irq(&current->sighand->siglock);
			recalc_sigpending();
			spin_unlock_irq(&current->sighand->siglock);
		}
		WRITE_ONCE(w->loops, w->loops + 1);
		schedule_timeout_interruptible(1);
	}
	do_exit(0);
}

// Starts a worker in the caller's groups, or a held one that is already asleep where it cannot
// freeze. The worker's nofreeze is the caller's to set first.
static void cgf_start(struct cgf_worker *w, bool hold)
{
	init_completion(&w->started);
	init_completion(&w->released);
	w->hold = hold;
	w->stop = false;
	w->loops = 0;
	w->pid = kernel_thread(cgf_worker_fn, w, SIGCHLD);
	wait_for_completion(&w->started);
	for (int i = 0; i < 1000 && hold && READ_ONCE(w->task->state) != TASK_UNINTERRUPTIBLE; i++)
		msleep(1);
}

static void cgf_release(struct cgf_worker *w)
{
	WRITE_ONCE(w->hold, false);
	complete(&w->released);
}

// The caller has thawed the worker's groups.
static void cgf_stop(struct cgf_worker *w)
{
	WRITE_ONCE(w->stop, true);
	cgf_release(w);
	wake_up_process(w->task);
	kernel_wait4(w->pid, nullptr, 0, nullptr);
}

// Whether the worker makes progress over 20 ms (a tick per loop, so several loops).
static bool cgf_runs(struct cgf_worker *w)
{
	unsigned long seen = READ_ONCE(w->loops);

	msleep(20);
	return READ_ONCE(w->loops) > seen;
}

// Frozen, and staying so.
static bool cgf_stopped(struct cgf_worker *w)
{
	for (int i = 0; i < 1000 && !frozen(w->task); i++)
		msleep(1);
	return frozen(w->task) && !cgf_runs(w);
}

static const char *cgf_state(const char *group)
{
	static char buf[32];
	char path[64];

	snprintf(path, sizeof(path), "%s/freezer.state", group);
	if (ktest_read_file(path, buf, sizeof(buf)) < 0)
		return "(unreadable)";
	return buf;
}

// Freezing is observed when the state is read: reads until it shows want (bounded).
static const char *cgf_state_becomes(const char *group, const char *want)
{
	const char *s = cgf_state(group);

	for (int i = 0; i < 1000 && strcmp(s, want); i++) {
		msleep(1);
		s = cgf_state(group);
	}
	return s;
}

static long cgf_set(const char *group, const char *text)
{
	char path[64];

	snprintf(path, sizeof(path), "%s/freezer.state", group);
	return ktest_cgroup_write(path, text);
}

static long long cgf_flag(const char *group, const char *file)
{
	char path[64];

	snprintf(path, sizeof(path), "%s/freezer.%s", group, file);
	return ktest_cgroup_read_number(path);
}

static long cgf_move(const char *group, pid_t pid)
{
	char path[64];

	snprintf(path, sizeof(path), "%s/tasks", group);
	return ktest_cgroup_move(path, pid);
}

// ---- The state word ----

static void files_only_below_root(struct ktest *t)
{
	static const struct {
		const char *path;
		u32 mode; // 0: absent
	} files[] = {
		{ "/cgf/freezer.state", 0 },
		{ "/cgf/freezer.self_freezing", 0 },
		{ "/cgf/freezer.parent_freezing", 0 },
		{ "/cgf/g/freezer.state", S_IFREG | 0644 },
		{ "/cgf/g/freezer.self_freezing", S_IFREG | 0444 },
		{ "/cgf/g/freezer.parent_freezing", S_IFREG | 0444 },
	};

	KTEST_ASSERT(t, ktest_cgroup_mount("/cgf", "freezer") == 0);
	KTEST_ASSERT(t, sys_mkdir(U("/cgf/g"), 0755) == 0);
	for (const auto &f : files)
		KTEST_EXPECT_MSG(t, ktest_mode_of(f.path) == f.mode, "%s: %o", f.path,
				 ktest_mode_of(f.path));
	KTEST_EXPECT_STREQ(t, cgf_state("/cgf/g"), "THAWED\n");
	KTEST_EXPECT_EQ(t, sys_rmdir(U("/cgf/g")), 0L);
	KTEST_EXPECT_EQ(t, ktest_cgroup_unmount("/cgf"), 0L);
}

// One group with one worker through a series of writes; each row is the state it leaves.
static void state_transitions(struct ktest *t)
{
	static const struct {
		const char *text;
		long ret; // 0: the byte count
		const char *state;
		long long self;
		int counted; // groups freezing, in system_freezing_cnt
	} steps[] = {
		{ "FREEZING", -EINVAL, "THAWED\n", 0, 0 },
		{ "\n", -EINVAL, "THAWED\n", 0, 0 },
		{ "frozen", -EINVAL, "THAWED\n", 0, 0 },
		{ "FROZENX", -EINVAL, "THAWED\n", 0, 0 },
		// Thawing a thawed group counts nothing down.
		{ "THAWED", 0, "THAWED\n", 0, 0 },
		{ "FROZEN\n", 0, "FROZEN\n", 1, 1 },
		// Again, with white space around: still one freezing group.
		{ "  FROZEN \n", 0, "FROZEN\n", 1, 1 },
		{ "FREEZING", -EINVAL, "FROZEN\n", 1, 1 },
		{ "THAWED\n", 0, "THAWED\n", 0, 0 },
		{ "THAWED", 0, "THAWED\n", 0, 0 },
	};
	static struct cgf_worker w;
	int base = atomic_read(&system_freezing_cnt);

	KTEST_ASSERT(t, ktest_cgroup_mount("/cgf", "freezer") == 0);
	KTEST_ASSERT(t, sys_mkdir(U("/cgf/g"), 0755) == 0);
	cgf_start(&w, false);
	KTEST_EXPECT_GT(t, cgf_move("/cgf/g", w.pid), 0L);
	for (const auto &s : steps) {
		long ret = cgf_set("/cgf/g", s.text);
		long want = s.ret ? s.ret : (long)strlen(s.text);

		KTEST_EXPECT_MSG(t, ret == want, "\"%s\": %ld", s.text, ret);
		KTEST_EXPECT_STREQ(t, cgf_state_becomes("/cgf/g", s.state), s.state);
		KTEST_EXPECT_EQ(t, cgf_flag("/cgf/g", "self_freezing"), s.self);
		KTEST_EXPECT_EQ(t, cgf_flag("/cgf/g", "parent_freezing"), 0LL);
		KTEST_EXPECT_EQ(t, atomic_read(&system_freezing_cnt), base + s.counted);
		if (s.self)
			KTEST_EXPECT_MSG(t, cgf_stopped(&w), "\"%s\": the worker runs", s.text);
		else
			KTEST_EXPECT_MSG(t, cgf_runs(&w) && !frozen(w.task),
					 "\"%s\": the worker is stopped", s.text);
	}
	cgf_stop(&w);
	KTEST_EXPECT_EQ(t, sys_rmdir(U("/cgf/g")), 0L);
	KTEST_EXPECT_EQ(t, ktest_cgroup_unmount("/cgf"), 0L);
}

// A task asleep where it cannot freeze keeps its group FREEZING, and the groups above it too;
// once it goes on and stops, the next read finds them all FROZEN.
static void freezing_until_every_task_stops(struct ktest *t)
{
	static struct cgf_worker held;

	KTEST_ASSERT(t, ktest_cgroup_mount("/cgf", "freezer") == 0);
	KTEST_ASSERT(t, sys_mkdir(U("/cgf/p"), 0755) == 0);
	KTEST_ASSERT(t, sys_mkdir(U("/cgf/p/c"), 0755) == 0);
	cgf_start(&held, true);
	KTEST_EXPECT_GT(t, cgf_move("/cgf/p/c", held.pid), 0L);
	KTEST_EXPECT_GT(t, cgf_set("/cgf/p", "FROZEN"), 0L);
	msleep(20);
	KTEST_EXPECT_STREQ(t, cgf_state("/cgf/p/c"), "FREEZING\n");
	KTEST_EXPECT_STREQ(t, cgf_state("/cgf/p"), "FREEZING\n");
	KTEST_EXPECT(t, !frozen(held.task));
	cgf_release(&held);
	KTEST_EXPECT(t, cgf_stopped(&held));
	// Read from the top alone: the walk updates the child first.
	KTEST_EXPECT_STREQ(t, cgf_state_becomes("/cgf/p", "FROZEN\n"), "FROZEN\n");
	KTEST_EXPECT_STREQ(t, cgf_state("/cgf/p/c"), "FROZEN\n");
	KTEST_EXPECT_GT(t, cgf_set("/cgf/p", "THAWED"), 0L);
	KTEST_EXPECT(t, cgf_runs(&held));
	cgf_stop(&held);
	KTEST_EXPECT_EQ(t, sys_rmdir(U("/cgf/p/c")), 0L);
	KTEST_EXPECT_EQ(t, sys_rmdir(U("/cgf/p")), 0L);
	KTEST_EXPECT_EQ(t, ktest_cgroup_unmount("/cgf"), 0L);
}

// ---- Down the tree ----

static void parent_freezing_is_kept_apart(struct ktest *t)
{
	static struct cgf_worker pw, cw;
	int base = atomic_read(&system_freezing_cnt);

	KTEST_ASSERT(t, ktest_cgroup_mount("/cgf", "freezer") == 0);
	KTEST_ASSERT(t, sys_mkdir(U("/cgf/p"), 0755) == 0);
	KTEST_ASSERT(t, sys_mkdir(U("/cgf/p/c"), 0755) == 0);
	cgf_start(&pw, false);
	cgf_start(&cw, false);
	KTEST_EXPECT_GT(t, cgf_move("/cgf/p", pw.pid), 0L);
	KTEST_EXPECT_GT(t, cgf_move("/cgf/p/c", cw.pid), 0L);

	KTEST_EXPECT_GT(t, cgf_set("/cgf/p", "FROZEN"), 0L);
	KTEST_EXPECT_STREQ(t, cgf_state_becomes("/cgf/p", "FROZEN\n"), "FROZEN\n");
	KTEST_EXPECT_STREQ(t, cgf_state("/cgf/p/c"), "FROZEN\n");
	KTEST_EXPECT_EQ(t, cgf_flag("/cgf/p/c", "parent_freezing"), 1LL);
	KTEST_EXPECT_EQ(t, cgf_flag("/cgf/p/c", "self_freezing"), 0LL);
	KTEST_EXPECT(t, cgf_stopped(&pw) && cgf_stopped(&cw));
	KTEST_EXPECT_EQ(t, atomic_read(&system_freezing_cnt), base + 2);

	// A new child of a frozen group is frozen at once, and counted.
	KTEST_EXPECT_EQ(t, sys_mkdir(U("/cgf/p/n"), 0755), 0L);
	KTEST_EXPECT_STREQ(t, cgf_state("/cgf/p/n"), "FROZEN\n");
	KTEST_EXPECT_EQ(t, cgf_flag("/cgf/p/n", "parent_freezing"), 1LL);
	KTEST_EXPECT_EQ(t, atomic_read(&system_freezing_cnt), base + 3);
	// Removed while freezing, it counts no more once it is offline.
	KTEST_EXPECT_EQ(t, sys_rmdir(U("/cgf/p/n")), 0L);
	ktest_cgroup_settle();
	KTEST_EXPECT_EQ(t, atomic_read(&system_freezing_cnt), base + 2);

	// The child's own thaw forgets only its own request.
	KTEST_EXPECT_GT(t, cgf_set("/cgf/p/c", "THAWED"), 0L);
	KTEST_EXPECT_STREQ(t, cgf_state("/cgf/p/c"), "FROZEN\n");
	KTEST_EXPECT(t, cgf_stopped(&cw));
	// Its own request outlives the parent's thaw.
	KTEST_EXPECT_GT(t, cgf_set("/cgf/p/c", "FROZEN"), 0L);
	KTEST_EXPECT_EQ(t, cgf_flag("/cgf/p/c", "self_freezing"), 1LL);
	KTEST_EXPECT_GT(t, cgf_set("/cgf/p", "THAWED"), 0L);
	KTEST_EXPECT_STREQ(t, cgf_state("/cgf/p"), "THAWED\n");
	KTEST_EXPECT_STREQ(t, cgf_state("/cgf/p/c"), "FROZEN\n");
	KTEST_EXPECT_EQ(t, cgf_flag("/cgf/p/c", "parent_freezing"), 0LL);
	KTEST_EXPECT(t, cgf_runs(&pw));
	KTEST_EXPECT(t, cgf_stopped(&cw));
	KTEST_EXPECT_EQ(t, atomic_read(&system_freezing_cnt), base + 1);
	KTEST_EXPECT_GT(t, cgf_set("/cgf/p/c", "THAWED"), 0L);
	KTEST_EXPECT_STREQ(t, cgf_state("/cgf/p/c"), "THAWED\n");
	KTEST_EXPECT(t, cgf_runs(&cw));
	KTEST_EXPECT_EQ(t, atomic_read(&system_freezing_cnt), base);

	cgf_stop(&pw);
	cgf_stop(&cw);
	KTEST_EXPECT_EQ(t, sys_rmdir(U("/cgf/p/c")), 0L);
	KTEST_EXPECT_EQ(t, sys_rmdir(U("/cgf/p")), 0L);
	KTEST_EXPECT_EQ(t, ktest_cgroup_unmount("/cgf"), 0L);
}

// ---- Tasks coming and going ----

static void moving_in_and_out(struct ktest *t)
{
	static struct cgf_worker w, held;

	KTEST_ASSERT(t, ktest_cgroup_mount("/cgf", "freezer") == 0);
	KTEST_ASSERT(t, sys_mkdir(U("/cgf/a"), 0755) == 0);
	KTEST_ASSERT(t, sys_mkdir(U("/cgf/p"), 0755) == 0);
	KTEST_ASSERT(t, sys_mkdir(U("/cgf/p/b"), 0755) == 0);
	KTEST_EXPECT_GT(t, cgf_set("/cgf/a", "FROZEN"), 0L);
	KTEST_EXPECT_GT(t, cgf_set("/cgf/p", "FROZEN"), 0L);
	KTEST_EXPECT_STREQ(t, cgf_state("/cgf/a"), "FROZEN\n");
	KTEST_EXPECT_STREQ(t, cgf_state("/cgf/p"), "FROZEN\n");

	// A running task moved in is asked to stop; nothing else would ask it.
	cgf_start(&w, false);
	KTEST_EXPECT_GT(t, cgf_move("/cgf/a", w.pid), 0L);
	KTEST_EXPECT(t, cgf_stopped(&w));
	KTEST_EXPECT_STREQ(t, cgf_state_becomes("/cgf/a", "FROZEN\n"), "FROZEN\n");
	// From one frozen group to another it stays stopped.
	KTEST_EXPECT_GT(t, cgf_move("/cgf/p/b", w.pid), 0L);
	KTEST_EXPECT(t, cgf_stopped(&w));
	// Out to a thawed group it runs again.
	KTEST_EXPECT_GT(t, cgf_move("/cgf", w.pid), 0L);
	KTEST_EXPECT(t, cgf_runs(&w) && !frozen(w.task));

	// One that cannot stop yet takes its group and the freezing parent back to FREEZING.
	cgf_start(&held, true);
	KTEST_EXPECT_GT(t, cgf_move("/cgf/p/b", held.pid), 0L);
	KTEST_EXPECT_STREQ(t, cgf_state("/cgf/p"), "FREEZING\n");
	KTEST_EXPECT_STREQ(t, cgf_state("/cgf/p/b"), "FREEZING\n");
	cgf_release(&held);
	KTEST_EXPECT(t, cgf_stopped(&held));
	KTEST_EXPECT_STREQ(t, cgf_state_becomes("/cgf/p", "FROZEN\n"), "FROZEN\n");
	KTEST_EXPECT_STREQ(t, cgf_state("/cgf/p/b"), "FROZEN\n");

	KTEST_EXPECT_GT(t, cgf_set("/cgf/a", "THAWED"), 0L);
	KTEST_EXPECT_GT(t, cgf_set("/cgf/p", "THAWED"), 0L);
	KTEST_EXPECT(t, cgf_runs(&held));
	cgf_stop(&w);
	cgf_stop(&held);
	static const char *const groups[] = { "/cgf/a", "/cgf/p/b", "/cgf/p" };
	for (const char *g : groups)
		KTEST_EXPECT_EQ(t, sys_rmdir(U(g)), 0L);
	KTEST_EXPECT_EQ(t, ktest_cgroup_unmount("/cgf"), 0L);
}

// A child forked in a frozen group joins it after the group's walk asked its tasks, and nothing
// else asks it: the fork hook must. An in-kernel fork makes a kernel thread, which is asked by a
// plain wake-up that a task not yet running misses, so the hook is driven here on a task in
// exactly a new process's position: in the frozen group, freezable, never asked, running.
static void fork_hook_asks_the_child(struct ktest *t)
{
	static struct cgf_worker w;

	KTEST_ASSERT(t, ktest_cgroup_mount("/cgf", "freezer") == 0);
	KTEST_ASSERT(t, sys_mkdir(U("/cgf/g"), 0755) == 0);
	KTEST_EXPECT_GT(t, cgf_set("/cgf/g", "FROZEN"), 0L);
	KTEST_EXPECT_STREQ(t, cgf_state("/cgf/g"), "FROZEN\n");
	w.nofreeze = true;
	cgf_start(&w, false);
	// Not freezable while it moves in, so the move does not ask it.
	KTEST_EXPECT_GT(t, cgf_move("/cgf/g", w.pid), 0L);
	WRITE_ONCE(w.nofreeze, false);
	for (int i = 0; i < 1000 && (READ_ONCE(w.task->flags) & PF_NOFREEZE); i++)
		msleep(1);
	KTEST_EXPECT(t, cgf_runs(&w));
	KTEST_EXPECT(t, freezing(w.task) && !frozen(w.task));

	freezer_cgrp_subsys.fork(w.task);
	KTEST_EXPECT(t, cgf_stopped(&w));
	KTEST_EXPECT_STREQ(t, cgf_state("/cgf/g"), "FROZEN\n");
	KTEST_EXPECT_GT(t, cgf_set("/cgf/g", "THAWED"), 0L);
	KTEST_EXPECT(t, cgf_runs(&w));
	cgf_stop(&w);
	KTEST_EXPECT_EQ(t, sys_rmdir(U("/cgf/g")), 0L);
	KTEST_EXPECT_EQ(t, ktest_cgroup_unmount("/cgf"), 0L);
}

// ---- With the system sleep ----

// A task frozen by its group and by the system sleep runs again only once both let go, in
// whichever order they took and let go of it.
static void group_and_system_both_let_go(struct ktest *t)
{
	static const struct {
		bool group_first;   // the group freezes before the system does
		bool group_thaws_first;
	} orders[] = {
		{ true, true },
		{ true, false },
		{ false, true },
		{ false, false },
	};
	static struct cgf_worker w;

	KTEST_ASSERT(t, ktest_cgroup_mount("/cgf", "freezer") == 0);
	KTEST_ASSERT(t, sys_mkdir(U("/cgf/g"), 0755) == 0);
	cgf_start(&w, false);
	KTEST_EXPECT_GT(t, cgf_move("/cgf/g", w.pid), 0L);
	for (const auto &o : orders) {
		int base = atomic_read(&system_freezing_cnt);

		if (o.group_first)
			KTEST_EXPECT_GT(t, cgf_set("/cgf/g", "FROZEN"), 0L);
		KTEST_EXPECT_EQ(t, freeze_processes(), 0);
		if (!o.group_first)
			KTEST_EXPECT_GT(t, cgf_set("/cgf/g", "FROZEN"), 0L);
		KTEST_EXPECT(t, cgf_stopped(&w));
		KTEST_EXPECT_STREQ(t, cgf_state_becomes("/cgf/g", "FROZEN\n"), "FROZEN\n");
		KTEST_EXPECT_EQ(t, atomic_read(&system_freezing_cnt), base + 2);
		if (o.group_thaws_first)
			KTEST_EXPECT_GT(t, cgf_set("/cgf/g", "THAWED"), 0L);
		else
			thaw_processes();
		KTEST_EXPECT_MSG(t, cgf_stopped(&w), "group first %d, group thaws first %d",
				 o.group_first, o.group_thaws_first);
		if (o.group_thaws_first)
			thaw_processes();
		else
			KTEST_EXPECT_GT(t, cgf_set("/cgf/g", "THAWED"), 0L);
		KTEST_EXPECT(t, cgf_runs(&w) && !frozen(w.task));
		KTEST_EXPECT_EQ(t, atomic_read(&system_freezing_cnt), base);
	}
	cgf_stop(&w);
	KTEST_EXPECT_EQ(t, sys_rmdir(U("/cgf/g")), 0L);
	KTEST_EXPECT_EQ(t, ktest_cgroup_unmount("/cgf"), 0L);
}

KTEST_SUITE(cgroup_freezer,
	KTEST_CASE(files_only_below_root),
	KTEST_CASE(state_transitions),
	KTEST_CASE(freezing_until_every_task_stops),
	KTEST_CASE(parent_freezing_is_kept_apart),
	KTEST_CASE(moving_in_and_out),
	KTEST_CASE(fork_hook_asks_the_child),
	KTEST_CASE(group_and_system_both_let_go));
