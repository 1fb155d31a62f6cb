// Process life cycles: kernel-created processes fork and exit, their statuses come back through
// the wait calls, zombies are reaped, orphans find a new parent, and pid numbers are handed out,
// wrapped and reused as the number space says. The suite runs in process 1, which keeps the
// default SIGCHLD action, so its children stay zombies until it waits for them.
#include <norvo/posix-timers.h>
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/sched.h>
#include <norvo/sched/signal.h>
#include <norvo/completion.h>
#include <norvo/cred.h>
#include <norvo/pid.h>
#include <norvo/pid_namespace.h>
#include <norvo/prctl.h>
#include <norvo/resource.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/rcupdate.h>
#include <norvo/uaccess.h>
#include <norvo/syscalls.h>
#include <norvo/string.h>
#include <norvo/hrtimer.h>
#include <norvo/cpumask.h>

#define WNOHANG 0x00000001
#define WEXITED 0x00000004
#define WNOWAIT 0x01000000
#define __WALL 0x40000000
#define __WCLONE ((int)0x80000000)
#define P_ALL 0
#define P_PID 1
#define P_PGID 2

// A child that ends at once with the code in its argument, as exit(code) would.
static int exit_with(void *arg)
{
	do_exit(((long)arg & 0xff) << 8);
}

// A child that ends with its code once the completion in its argument is done.
struct held_child {
	struct completion go;
	int code;
};

static int exit_when_told(void *arg)
{
	struct held_child *h = (struct held_child *)arg;

	wait_for_completion(&h->go);
	do_exit((h->code & 0xff) << 8);
}

// The task using number nr, with a reference.
static struct task_struct *task_of(pid_t nr)
{
	struct task_struct *p;

	rcu_read_lock();
	p = find_task_by_vpid(nr);
	if (p)
		get_task_struct(p);
	rcu_read_unlock();
	return p;
}

// Lets the child run until it has exited (a bounded number of turns); sleeping on time would
// need the tick.
static void wait_until_zombie(pid_t nr)
{
	struct task_struct *p = task_of(nr);

	if (!p)
		return;
	for (int turn = 0; turn < 100000 && !READ_ONCE(p->exit_state); turn++)
		yield();
	put_task_struct(p);
}

// Runs fn(t) in a child process of its own, whose only children are the ones fn makes: waits for
// any child or for the process group see nothing else.
static void run_as_child(struct ktest *t, int (*fn)(void *))
{
	int status = -1;
	pid_t pid = kernel_thread(fn, t, SIGCHLD);

	KTEST_ASSERT(t, pid > 0);
	KTEST_EXPECT_EQ(t, kernel_wait4(pid, ktest_user_ptr(&status), 0, NULL), pid);
	KTEST_EXPECT_EQ(t, status, 0);
}

static long wait_status(pid_t pid, int *status, int options)
{
	return kernel_wait4(pid, ktest_user_ptr(status), options, NULL);
}

static long wait_status(pid_t pid, int *status, int options);

// Any child (-1) and the caller's process group (0) find a child too.
static int wait_any_and_group(void *arg)
{
	struct ktest *t = (struct ktest *)arg;

	static const pid_t whiches[] = { -1, 0 };

	for (pid_t which : whiches) {
		pid_t pid = kernel_thread(exit_with, (void *)7, SIGCHLD);
		int status = -1;

		KTEST_EXPECT_EQ(t, wait_status(which, &status, 0), pid);
		KTEST_EXPECT_EQ(t, status, 7 << 8);
	}
	do_exit(0);
}

static void exit_statuses_come_back(struct ktest *t)
{
	static const struct {
		long code;
		int status;
	} cases[] = {
		{ 0, 0 },
		{ 1, 1 << 8 },
		{ 255, 255 << 8 },
		{ 300, 44 << 8 }, // only the low 8 bits survive
	};

	for (const auto &c : cases) {
		pid_t pid = kernel_thread(exit_with, (void *)c.code, SIGCHLD);
		int status = -1;

		KTEST_ASSERT(t, pid > 0);
		KTEST_EXPECT_EQ(t, wait_status(pid, &status, 0), pid);
		KTEST_EXPECT_EQ(t, status, c.status);
		// Reaped: the number names nobody any more.
		rcu_read_lock();
		KTEST_EXPECT(t, find_task_by_vpid(pid) == NULL);
		rcu_read_unlock();
	}

	run_as_child(t, wait_any_and_group);
}

static void zombie_stays_until_reaped(struct ktest *t)
{
	pid_t pid = kernel_thread(exit_with, (void *)3, SIGCHLD);
	struct task_struct *p;
	int status;

	KTEST_ASSERT(t, pid > 0);
	wait_until_zombie(pid);
	p = task_of(pid);
	KTEST_ASSERT(t, p != NULL);
	KTEST_EXPECT_EQ(t, p->exit_state, EXIT_ZOMBIE);
	KTEST_EXPECT_EQ(t, p->real_parent, current);

	// WNOWAIT reports it and leaves it waitable.
	struct siginfo info = {};
	KTEST_EXPECT_EQ(t, sys_waitid(P_PID, pid, ktest_user_ptr(&info), WEXITED | WNOWAIT, NULL), 0);
	KTEST_EXPECT_EQ(t, info.si_signo, SIGCHLD);
	KTEST_EXPECT_EQ(t, info.si_code, CLD_EXITED);
	KTEST_EXPECT_EQ(t, info.si_pid, pid);
	KTEST_EXPECT_EQ(t, info.si_status, 3);
	KTEST_EXPECT_EQ(t, p->exit_state, EXIT_ZOMBIE);

	memset(&info, 0, sizeof(info));
	KTEST_EXPECT_EQ(t, sys_waitid(P_PID, pid, ktest_user_ptr(&info), WEXITED, NULL), 0);
	KTEST_EXPECT_EQ(t, info.si_pid, pid);
	KTEST_EXPECT_EQ(t, info.si_status, 3);
	KTEST_EXPECT_EQ(t, p->exit_state, EXIT_DEAD);
	KTEST_EXPECT_EQ(t, wait_status(pid, &status, WNOHANG), -ECHILD);
	put_task_struct(p);
}

static int no_children_here(void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	int status;

	KTEST_EXPECT_EQ(t, wait_status(-1, &status, WNOHANG), -ECHILD);
	KTEST_EXPECT_EQ(t, wait_status(-1, &status, 0), -ECHILD);
	do_exit(0);
}

static void wait_options_and_errors(struct ktest *t)
{
	static struct held_child h;
	int status = -1;
	struct siginfo info;

	init_completion(&h.go);
	h.code = 9;
	pid_t pid = kernel_thread(exit_when_told, &h, SIGCHLD);
	KTEST_ASSERT(t, pid > 0);

	// A living child and nothing to report: WNOHANG answers 0, waitid zeroes the record.
	KTEST_EXPECT_EQ(t, wait_status(pid, &status, WNOHANG), 0);
	memset(&info, 0x5a, sizeof(info));
	KTEST_EXPECT_EQ(t, sys_waitid(P_PID, pid, ktest_user_ptr(&info), WEXITED | WNOHANG, NULL), 0);
	KTEST_EXPECT_EQ(t, info.si_signo, 0);
	KTEST_EXPECT_EQ(t, info.si_pid, 0);
	KTEST_EXPECT_EQ(t, info.si_status, 0);

	static const struct {
		const char *what;
		int which, upid, options;
	} bad_waitid[] = {
		{ "pid 0", P_PID, 0, WEXITED },
		{ "negative group", P_PGID, -1, WEXITED },
		{ "most negative pid", P_PID, INT_MIN, WEXITED },
		{ "no event asked", P_ALL, 0, WNOHANG },
		{ "unknown option", P_ALL, 0, WEXITED | 0x100 },
		{ "unknown which", 3, 1, WEXITED },
	};
	for (const auto &c : bad_waitid) {
		long ret = sys_waitid(c.which, c.upid, ktest_user_ptr(&info), c.options, NULL);
		if (ret != -EINVAL)
			ktest_fail(t, __FILE__, __LINE__, "waitid %s: %ld, want -EINVAL", c.what, ret);
		t->checks++;
	}
	KTEST_EXPECT_EQ(t, wait_status(pid, &status, 0x10), -EINVAL);
	// The most negative pid has no process group to name; it is never negated.
	KTEST_EXPECT_EQ(t, wait_status(INT_MIN, &status, WNOHANG), -ECHILD);
	KTEST_EXPECT_EQ(t, wait_status(INT_MIN, &status, 0), -ECHILD);
	// Not a child of ours.
	KTEST_EXPECT_EQ(t, wait_status(2, &status, WNOHANG), -ECHILD);

	complete(&h.go);
	KTEST_EXPECT_EQ(t, wait_status(pid, &status, 0), pid);
	KTEST_EXPECT_EQ(t, status, 9 << 8);

	// A process with no children at all.
	run_as_child(t, no_children_here);
}

// A child that reports with another signal than SIGCHLD is a clone child: seen only with __WCLONE
// or __WALL.
static void clone_children_need_wclone(struct ktest *t)
{
	static const int seen_by[] = { __WCLONE, __WALL };

	for (int options : seen_by) {
		pid_t pid = kernel_thread(exit_with, (void *)5, 0);
		int status = -1;

		KTEST_ASSERT(t, pid > 0);
		wait_until_zombie(pid);
		KTEST_EXPECT_EQ(t, wait_status(pid, &status, WNOHANG), -ECHILD);
		KTEST_EXPECT_EQ(t, wait_status(pid, &status, options), pid);
		KTEST_EXPECT_EQ(t, status, 5 << 8);
	}
}

// ---- Orphans ----

static struct held_child orphan;
static pid_t orphan_pid;

static int parent_of_orphan(void *)
{
	orphan_pid = kernel_thread(exit_when_told, &orphan, SIGCHLD);
	do_exit(0);
}

static void orphans_go_to_process_one(struct ktest *t)
{
	int status;

	init_completion(&orphan.go);
	orphan.code = 42;
	pid_t parent = kernel_thread(parent_of_orphan, NULL, SIGCHLD);
	KTEST_ASSERT(t, parent > 0);
	KTEST_EXPECT_EQ(t, wait_status(parent, &status, 0), parent);
	KTEST_ASSERT(t, orphan_pid > 0);

	struct task_struct *c = task_of(orphan_pid);
	KTEST_ASSERT(t, c != NULL);
	KTEST_EXPECT_EQ(t, task_pid_vnr(current), 1);
	KTEST_EXPECT_EQ(t, c->real_parent, current);
	KTEST_EXPECT_EQ(t, c->parent, current);
	put_task_struct(c);

	complete(&orphan.go);
	KTEST_EXPECT_EQ(t, wait_status(orphan_pid, &status, 0), orphan_pid);
	KTEST_EXPECT_EQ(t, status, 42 << 8);
}

// A sub-reaper adopts the orphans of its descendants in place of process 1.
static struct held_child grandchild;
static pid_t grandchild_pid;
static struct ktest *subreaper_t;

static int middle(void *)
{
	grandchild_pid = kernel_thread(exit_when_told, &grandchild, SIGCHLD);
	do_exit(0);
}

static int subreaper(void *)
{
	struct ktest *t = subreaper_t;
	int status;

	KTEST_EXPECT_EQ(t, sys_prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
	pid_t m = kernel_thread(middle, NULL, SIGCHLD);
	KTEST_EXPECT_EQ(t, wait_status(m, &status, 0), m);

	struct task_struct *c = task_of(grandchild_pid);
	if (c) {
		KTEST_EXPECT_EQ(t, c->real_parent, current);
		put_task_struct(c);
	}
	t->checks++;
	complete(&grandchild.go);
	KTEST_EXPECT_EQ(t, wait_status(grandchild_pid, &status, 0), grandchild_pid);
	KTEST_EXPECT_EQ(t, status, 6 << 8);
	do_exit(0);
}

static void subreaper_adopts_orphans(struct ktest *t)
{
	int status;

	subreaper_t = t;
	init_completion(&grandchild.go);
	grandchild.code = 6;
	pid_t s = kernel_thread(subreaper, NULL, SIGCHLD);
	KTEST_ASSERT(t, s > 0);
	KTEST_EXPECT_EQ(t, wait_status(s, &status, 0), s);
	KTEST_EXPECT_EQ(t, status, 0);
}

// ---- Numbers ----

static int first_free_from(int nr)
{
	return (int)find_next_zero_bit((unsigned long *)init_pid_ns.pidmap[0].page, BITS_PER_PAGE,
				       (unsigned long)nr);
}

static void pid_numbers_wrap_and_reuse(struct ktest *t)
{
	const int saved_max = pid_max;
	const int saved_last = init_pid_ns.last_pid;
	struct pid *a, *b;

	// The last number below pid_max, then the first free one from 300 up: 1-299 stay unused.
	init_pid_ns.last_pid = pid_max - 2;
	KTEST_ASSERT(t, first_free_from(pid_max - 1) == pid_max - 1);
	int want = first_free_from(RESERVED_PIDS);
	a = alloc_pid(&init_pid_ns);
	KTEST_ASSERT(t, !IS_ERR(a));
	KTEST_EXPECT_EQ(t, pid_nr(a), pid_max - 1);
	b = alloc_pid(&init_pid_ns);
	KTEST_ASSERT(t, !IS_ERR(b));
	KTEST_EXPECT_EQ(t, pid_nr(b), want);
	KTEST_EXPECT(t, find_pid_ns(pid_nr(b), &init_pid_ns) == b);
	free_pid(a);
	free_pid(b);
	KTEST_EXPECT(t, find_pid_ns(want, &init_pid_ns) == NULL);

	// pid_max lowered below the last number: the search restarts at 300.
	init_pid_ns.last_pid = 5000;
	pid_max = 1000;
	want = first_free_from(RESERVED_PIDS);
	a = alloc_pid(&init_pid_ns);
	KTEST_ASSERT(t, !IS_ERR(a));
	KTEST_EXPECT_EQ(t, pid_nr(a), want);
	free_pid(a);

	// A full number space: -EAGAIN, and no number at or above pid_max.
	pid_max = RESERVED_PIDS + 2;
	struct pid *held[3] = {};
	int n = 0;
	long err = 0;
	for (; n < 3; n++) {
		held[n] = alloc_pid(&init_pid_ns);
		if (IS_ERR(held[n])) {
			err = PTR_ERR(held[n]);
			held[n] = NULL;
			break;
		}
		KTEST_EXPECT_LT(t, pid_nr(held[n]), RESERVED_PIDS + 2);
		KTEST_EXPECT_GE(t, pid_nr(held[n]), RESERVED_PIDS);
	}
	KTEST_EXPECT_EQ(t, err, -EAGAIN);
	for (struct pid *p : held)
		if (p)
			free_pid(p);

	pid_max = saved_max;
	// A freed number comes back once the search reaches it again.
	init_pid_ns.last_pid = saved_last;
	pid_t pid = kernel_thread(exit_with, NULL, SIGCHLD);
	int status;
	KTEST_EXPECT_EQ(t, wait_status(pid, &status, 0), pid);
	init_pid_ns.last_pid = pid - 1;
	pid_t again = kernel_thread(exit_with, NULL, SIGCHLD);
	KTEST_EXPECT_EQ(t, again, pid);
	KTEST_EXPECT_EQ(t, wait_status(again, &status, 0), again);
	rcu_barrier_sched();
}

// ---- Creation checks ----

static void clone_flag_checks(struct ktest *t)
{
	static const struct {
		const char *what;
		unsigned long flags;
		long err;
	} cases[] = {
		{ "thread without shared handlers", CLONE_THREAD | CLONE_VM, -EINVAL },
		{ "shared handlers without shared memory", CLONE_SIGHAND, -EINVAL },
		{ "new mount namespace with shared fs", CLONE_NEWNS | CLONE_FS, -EINVAL },
		{ "new user namespace with shared fs", CLONE_NEWUSER | CLONE_FS, -EINVAL },
		{ "shared handlers in a new pid namespace", CLONE_SIGHAND | CLONE_VM | CLONE_NEWPID,
		  -EINVAL },
	};
	int before = nr_threads;

	for (const auto &c : cases) {
		long ret = do_fork(c.flags | SIGCHLD, (unsigned long)exit_with, 0, NULL, NULL);
		if (ret != c.err)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, want %ld", c.what, ret, c.err);
		t->checks++;
	}
	KTEST_EXPECT_EQ(t, nr_threads, before);

	// The thread limit counts every task, whatever the creator's privilege.
	int saved = max_threads;
	max_threads = nr_threads;
	KTEST_EXPECT_EQ(t, kernel_thread(exit_with, NULL, SIGCHLD), -EAGAIN);
	max_threads = saved;
}

// An unprivileged user at its process limit cannot fork; root's record is exempt.
static struct ktest *nproc_t;
static int nproc_limited(void *)
{
	struct ktest *t = nproc_t;
	struct cred *c = prepare_creds();

	c->uid = c->euid = c->suid = c->fsuid = KUIDT_INIT(4321);
	c->cap_effective = c->cap_permitted = CAP_EMPTY_SET;
	free_uid(c->user);
	c->user = alloc_uid(c->uid);
	commit_creds(c);
	struct rlimit lim = { 1, 1 };
	KTEST_EXPECT_EQ(t, sys_setrlimit(RLIMIT_NPROC, ktest_user_ptr(&lim)), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&current_user()->processes), 1);
	KTEST_EXPECT_EQ(t, kernel_thread(exit_with, NULL, SIGCHLD), -EAGAIN);
	do_exit(0);
}

static void process_limit_refuses_fork(struct ktest *t)
{
	int status;

	nproc_t = t;
	pid_t pid = kernel_thread(nproc_limited, NULL, SIGCHLD);
	KTEST_EXPECT_EQ(t, wait_status(pid, &status, 0), pid);
	KTEST_EXPECT_EQ(t, status, 0);
}

// ---- Limits ----

static void boot_limits_are_the_conventional_ones(struct ktest *t)
{
	static const struct {
		unsigned int resource;
		unsigned long cur, max;
	} cases[] = {
		{ RLIMIT_CPU, RLIM_INFINITY, RLIM_INFINITY },
		{ RLIMIT_FSIZE, RLIM_INFINITY, RLIM_INFINITY },
		{ RLIMIT_DATA, RLIM_INFINITY, RLIM_INFINITY },
		{ RLIMIT_STACK, 8 * 1024 * 1024, RLIM_INFINITY },
		{ RLIMIT_CORE, 0, RLIM_INFINITY },
		{ RLIMIT_RSS, RLIM_INFINITY, RLIM_INFINITY },
		{ RLIMIT_NOFILE, 1024, 4096 },
		{ RLIMIT_MEMLOCK, 65536, 65536 },
		{ RLIMIT_AS, RLIM_INFINITY, RLIM_INFINITY },
		{ RLIMIT_LOCKS, RLIM_INFINITY, RLIM_INFINITY },
		{ RLIMIT_MSGQUEUE, 819200, 819200 },
		{ RLIMIT_NICE, 0, 0 },
		{ RLIMIT_RTPRIO, 0, 0 },
		{ RLIMIT_RTTIME, RLIM_INFINITY, RLIM_INFINITY },
	};

	// The boot task and process 1, which inherited them.
	struct task_struct *const tasks[] = { &init_task, current };

	for (struct task_struct *p : tasks) {
		for (const auto &c : cases) {
			const struct rlimit *r = &p->signal->rlim[c.resource];
			if (r->rlim_cur != c.cur || r->rlim_max != c.max)
				ktest_fail(t, __FILE__, __LINE__, "%s limit %u: %lu/%lu, want %lu/%lu",
					   p->comm, c.resource, r->rlim_cur, r->rlim_max, c.cur, c.max);
			t->checks++;
		}
	}
	// Sized from memory at start-up: half the thread limit, the same for pending signals.
	KTEST_EXPECT_EQ(t, init_task.signal->rlim[RLIMIT_NPROC].rlim_cur,
			(unsigned long)max_threads / 2);
	KTEST_EXPECT_EQ(t, init_task.signal->rlim[RLIMIT_SIGPENDING].rlim_max,
			(unsigned long)max_threads / 2);
}

static struct ktest *cpu_limit_t;
static int cpu_limit_child(void *arg)
{
	struct ktest *t = cpu_limit_t;

	KTEST_EXPECT_EQ(t, current->signal->cputime_expires.prof_exp, (unsigned long)arg);
	do_exit(0);
}

// The limit in seconds times 250 ticks is formed in 64 bits: large limits are clamped to the
// largest CPU time instead of wrapping to a small one.
static void cpu_limit_in_ticks_does_not_wrap(struct ktest *t)
{
	static const struct {
		unsigned long secs, ticks;
	} cases[] = {
		{ 0, 0 },
		{ 1, 250 },
		{ 17179869, 4294967250UL },
		{ 17179870, 0xffffffffUL }, // 4294967500 wraps to 204 in 32 bits
		{ 0xfffffffeUL, 0xffffffffUL },
	};
	for (const auto &c : cases)
		KTEST_EXPECT_EQ(t, rlimit_cpu_ticks(c.secs), c.ticks);

	// Through setrlimit, and in a child that copies the limit.
	struct rlimit saved = current->signal->rlim[RLIMIT_CPU];
	cputime_t saved_expires = current->signal->cputime_expires.prof_exp;
	struct rlimit lim = { 20000000, RLIM_INFINITY };
	KTEST_ASSERT(t, sys_setrlimit(RLIMIT_CPU, ktest_user_ptr(&lim)) == 0);
	KTEST_EXPECT_EQ(t, current->signal->cputime_expires.prof_exp, 0xffffffffUL);
	lim.rlim_cur = 1000;
	KTEST_ASSERT(t, sys_setrlimit(RLIMIT_CPU, ktest_user_ptr(&lim)) == 0);
	KTEST_EXPECT_EQ(t, current->signal->cputime_expires.prof_exp, 250000UL);

	int status;
	cpu_limit_t = t;
	pid_t pid = kernel_thread(cpu_limit_child, (void *)250000UL, SIGCHLD);
	KTEST_EXPECT_EQ(t, wait_status(pid, &status, 0), pid);

	current->signal->rlim[RLIMIT_CPU] = saved;
	current->signal->cputime_expires.prof_exp = saved_expires;
}

// ---- Fresh records ----

static void wait_deferred_frees(void);

// The first task of a round: it leaves its I/O counts, CPU-timer expiries and deadline timer's
// statistics set, and its record goes back to the cache for the next fork to reuse.
static struct task_struct *dirty_task;

static int exit_dirty(void *)
{
	struct task_struct *p = current;

	memset(&p->ioac, 0x5a, sizeof(p->ioac));
	// Expiries with no timer behind them: a tick that looks finds nothing to fire and clears them.
	spin_lock_irq(&p->sighand->siglock);
	p->cputime_expires.prof_exp = p->cputime_expires.virt_exp = 0x5a5a;
	p->cputime_expires.sched_exp = 0x5a5a5a5aULL;
	spin_unlock_irq(&p->sighand->siglock);
	// The timer is idle: what its statistics fields say is nobody's business but the test's.
	p->dl.dl_timer.start_pid = 0x5a5a;
	memset(p->dl.dl_timer.start_comm, 0x5a, sizeof(p->dl.dl_timer.start_comm));
	dirty_task = p;
	do_exit(0);
}

struct fresh_report {
	bool reused; // the record is the one exit_dirty left
	bool ioac_zero;
	bool cpu_timers_fresh; // lists empty, expiries zero
	bool dl_timer_idle;    // inactive, with the deadline class's callback
};

static int report_fresh(void *arg)
{
	struct fresh_report *r = (struct fresh_report *)arg;
	static const struct task_io_accounting zero = {};
	struct task_struct *p = current;

	r->reused = p == dirty_task;
	r->ioac_zero = !memcmp(&p->ioac, &zero, sizeof(zero));
	r->cpu_timers_fresh = !p->cputime_expires.prof_exp && !p->cputime_expires.virt_exp &&
			      !p->cputime_expires.sched_exp;
	for (const struct list_head &l : p->cpu_timers)
		r->cpu_timers_fresh &= list_empty(&l);
	r->dl_timer_idle = !hrtimer_active(&p->dl.dl_timer) && p->dl.dl_timer.start_pid == -1 &&
			   !p->dl.dl_timer.start_comm[0] &&
			   p->dl.dl_timer.function == p->real_parent->dl.dl_timer.function;
	do_exit(0);
}

// A forked thread starts with no I/O counted, no CPU timer and an idle deadline timer, whatever
// the last owner of its record left there.
static void fork_starts_fresh_thread_records(struct ktest *t)
{
	int reused = 0;

	for (int round = 0; round < 4; round++) {
		static struct fresh_report r;
		int status;

		pid_t pid = kernel_thread(exit_dirty, NULL, SIGCHLD);
		KTEST_ASSERT(t, pid > 0);
		KTEST_EXPECT_EQ(t, wait_status(pid, &status, 0), pid);
		wait_deferred_frees();
		memset(&r, 0, sizeof(r));
		pid = kernel_thread(report_fresh, &r, SIGCHLD);
		KTEST_ASSERT(t, pid > 0);
		KTEST_EXPECT_EQ(t, wait_status(pid, &status, 0), pid);
		KTEST_EXPECT_MSG(t, r.ioac_zero, "round %d: I/O counts inherited", round);
		KTEST_EXPECT_MSG(t, r.cpu_timers_fresh, "round %d: CPU timers not fresh", round);
		KTEST_EXPECT_MSG(t, r.dl_timer_idle, "round %d: deadline timer not idle", round);
		reused += r.reused;
	}
	// On one CPU the freed record is the next one handed out.
	if (num_online_cpus() == 1)
		KTEST_EXPECT_GT(t, reused, 0);
}

// ---- Leaks ----

// A reaped task is freed a grace period after its release, and its credentials a grace period
// after that (their callback is queued by the first): two barriers see both done.
static void wait_deferred_frees(void)
{
	rcu_barrier_sched();
	rcu_barrier_sched();
}

static int exit_quietly(void *)
{
	do_exit(0);
}

// Thousands of fork/exit/wait cycles give back every page, object and number they took.
static void fork_exit_wait_leaves_nothing(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	int status;

	// One cycle first: the caches it touches exist, and deferred frees of earlier cases are done.
	pid_t pid = kernel_thread(exit_quietly, NULL, SIGCHLD);
	KTEST_ASSERT(t, wait_status(pid, &status, 0) == pid);
	wait_deferred_frees();

	int threads = nr_threads;
	unsigned int hashed = init_pid_ns.nr_hashed;
	int free_numbers = atomic_read(&init_pid_ns.pidmap[0].nr_free);
	int processes = atomic_read(&current_user()->processes);
	ktest_mem_take(&before);

	for (int i = 0; i < 3000; i++) {
		// Let the deferred frees catch up now and then, as grace periods would on their own: a
		// small machine cannot hold thousands of released but not yet freed tasks.
		if (i % 256 == 255)
			wait_deferred_frees();
		pid = kernel_thread(exit_quietly, NULL, SIGCHLD);
		if (pid <= 0 || wait_status(pid, &status, 0) != pid || status != 0) {
			ktest_fail(t, __FILE__, __LINE__, "cycle %d: pid %d status %d", i, pid, status);
			break;
		}
	}
	wait_deferred_frees();

	KTEST_EXPECT_EQ(t, nr_threads, threads);
	KTEST_EXPECT_EQ(t, init_pid_ns.nr_hashed, hashed);
	KTEST_EXPECT_EQ(t, atomic_read(&init_pid_ns.pidmap[0].nr_free), free_numbers);
	KTEST_EXPECT_EQ(t, atomic_read(&current_user()->processes), processes);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

KTEST_SUITE(process_life,
	KTEST_CASE(exit_statuses_come_back),
	KTEST_CASE(zombie_stays_until_reaped),
	KTEST_CASE(wait_options_and_errors),
	KTEST_CASE(clone_children_need_wclone),
	KTEST_CASE(orphans_go_to_process_one),
	KTEST_CASE(subreaper_adopts_orphans),
	KTEST_CASE(pid_numbers_wrap_and_reuse),
	KTEST_CASE(clone_flag_checks),
	KTEST_CASE(process_limit_refuses_fork),
	KTEST_CASE(boot_limits_are_the_conventional_ones),
	KTEST_CASE(cpu_limit_in_ticks_does_not_wrap),
	KTEST_CASE(fork_starts_fresh_thread_records),
	KTEST_CASE(fork_exit_wait_leaves_nothing));
