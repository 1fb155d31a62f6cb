// Fork's copy of the signal handler table: the child starts with exactly its parent's actions,
// whatever the table it is given held before (a table freed by an exited task is reused with
// everything its last owner stored), and an exec's flush keeps the ignored actions for later
// forks. Each case runs in a kernel thread of its own, whose table it may change freely.
#include <norvo/ktest.h>
#include <norvo/sched.h>
#include <norvo/sched/signal.h>
#include <norvo/signal.h>
#include <norvo/string.h>

// A handler, flags, restorer and mask that differ per signal, none of them zero.
static struct k_sigaction marked_action(int sig)
{
	struct k_sigaction ka;

	ka.sa.sa_handler = (__sighandler_t)(0x10000UL + (unsigned long)sig);
	ka.sa.sa_flags = SA_RESTART | (unsigned long)sig;
	ka.sa.sa_restorer = (__sigrestore_t)(0x20000UL + (unsigned long)sig);
	sigemptyset(&ka.sa.sa_mask);
	sigaddset(&ka.sa.sa_mask, sig == SIGHUP ? SIGINT : SIGHUP);
	return ka;
}

static void set_marked(int sig)
{
	struct k_sigaction ka = marked_action(sig);

	do_sigaction(sig, &ka, NULL);
}

static void set_ignored(int sig)
{
	struct k_sigaction ka = {};

	ka.sa.sa_handler = SIG_IGN;
	do_sigaction(sig, &ka, NULL);
}

struct table_case {
	const char *name;
	int marked[4]; // signals given a handler, 0-terminated
	int ignored[3]; // signals ignored, 0-terminated
	bool flush; // an exec's flush before the fork
};

struct table_run {
	const struct table_case *c;
	struct k_sigaction parent[_NSIG], child[_NSIG];
	bool reused; // the child's table is the one the dirtying child left
	int child_err;
};

static struct sighand_struct *dirty_table;

// Leaves every action of its table non-zero, then exits: its table goes back to the cache.
static int dirty_fn(void *)
{
	for (int sig = 1; sig <= _NSIG; sig++)
		if (!sig_kernel_only(sig))
			set_marked(sig);
	dirty_table = current->sighand;
	do_exit(0);
}

static int child_fn(void *arg)
{
	struct table_run *run = (struct table_run *)arg;

	run->reused = current->sighand == dirty_table;
	memcpy(run->child, current->sighand->action, sizeof(run->child));
	do_exit(0);
}

static int parent_fn(void *arg)
{
	struct table_run *run = (struct table_run *)arg;
	const struct table_case *c = run->c;
	pid_t pid;

	// A child's exit must not leave a SIGCHLD pending that would refuse the next fork.
	spin_lock_irq(&current->sighand->siglock);
	sigfillset(&current->blocked);
	recalc_sigpending();
	spin_unlock_irq(&current->sighand->siglock);
	flush_signal_handlers(current, 1);
	for (int i = 0; c->marked[i]; i++)
		set_marked(c->marked[i]);
	for (int i = 0; c->ignored[i]; i++)
		set_ignored(c->ignored[i]);
	if (c->flush)
		flush_signal_handlers(current, 0);

	// The freshest free table on this CPU is the dirtying child's: the next fork takes it.
	pid = kernel_thread(dirty_fn, NULL, SIGCHLD);
	if (pid > 0)
		kernel_wait4(pid, NULL, 0, NULL);
	pid = kernel_thread(child_fn, run, SIGCHLD);
	if (pid < 0) {
		run->child_err = pid;
		do_exit(0);
	}
	kernel_wait4(pid, NULL, 0, NULL);
	memcpy(run->parent, current->sighand->action, sizeof(run->parent));
	do_exit(0);
}

static const struct table_case table_cases[] = {
	{ "no actions", {}, {}, false },
	{ "below SIGCHLD", { SIGUSR1 }, {}, false },
	{ "SIGCHLD ignored", {}, { SIGCHLD }, false },
	{ "just above SIGCHLD", { SIGCHLD + 1 }, {}, false },
	{ "real-time, low and last", { 33, _NSIG }, { 40 }, false },
	{ "spread", { SIGHUP, SIGCHLD, 50 }, { SIGPIPE, 63 }, false },
	{ "flushed, ignored kept", { 3, 60 }, { 50 }, true },
	{ "flushed, none ignored", { 20, 64 }, {}, true },
};

static void fork_copies_actions(struct ktest *t)
{
	static struct table_run run;
	int reused = 0;

	for (const struct table_case &c : table_cases) {
		memset(&run, 0x5a, sizeof(run));
		run.c = &c;
		run.child_err = 0;
		pid_t pid = kernel_thread(parent_fn, &run, SIGCHLD);

		KTEST_ASSERT(t, pid > 0);
		kernel_wait4(pid, NULL, 0, NULL);
		KTEST_EXPECT_MSG(t, run.child_err == 0, "%s: fork %d", c.name, run.child_err);
		KTEST_EXPECT_MSG(t, !memcmp(run.child, run.parent, sizeof(run.child)), "%s: tables differ",
				 c.name);
		// What the case set is there, with its value, and the rest is the default.
		for (int sig = 1; sig <= _NSIG; sig++) {
			struct k_sigaction want = {};
			const struct k_sigaction *got = &run.child[sig - 1];

			for (int i = 0; c.marked[i]; i++)
				if (c.marked[i] == sig && !c.flush)
					want = marked_action(sig);
			for (int i = 0; c.ignored[i]; i++)
				if (c.ignored[i] == sig)
					want.sa.sa_handler = SIG_IGN;
			KTEST_EXPECT_MSG(t, !memcmp(got, &want, sizeof(want)), "%s: signal %d", c.name,
					 sig);
		}
		reused += run.reused;
	}
	// On one CPU the freed table is the next one handed out, so the stale-table path ran.
	if (num_online_cpus() == 1)
		KTEST_EXPECT_GT(t, reused, 0);
}

KTEST_SUITE(fork_sighand,
	KTEST_CASE(fork_copies_actions));
