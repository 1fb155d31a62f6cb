// The task fixture of the in-kernel tests (see <norvo/ktest_task.h>) and its own suite.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/ktest_task.h>
#include <norvo/sched.h>
#include <norvo/errno.h>

static int ktest_child_entry(void *arg)
{
	struct ktest_child *c = (struct ktest_child *)arg;

	c->body(c->t);
	do_exit(0);
}

pid_t ktest_start_child(struct ktest_child *c, unsigned long clone_flags)
{
	return kernel_thread(ktest_child_entry, c, clone_flags | SIGCHLD);
}

void ktest_wait_child(struct ktest *t, pid_t pid)
{
	int status = -1;

	KTEST_EXPECT_EQ(t, kernel_wait4(pid, ktest_user_ptr(&status), 0, NULL), pid);
	KTEST_EXPECT_EQ(t, status, 0);
}

long ktest_try_in_child(struct ktest *t, void (*body)(struct ktest *t), unsigned long clone_flags)
{
	struct ktest_child c = { t, body };
	pid_t pid = ktest_start_child(&c, clone_flags);

	if (pid > 0)
		ktest_wait_child(t, pid);
	return pid;
}

void ktest_in_child(struct ktest *t, void (*body)(struct ktest *t), unsigned long clone_flags)
{
	long pid = ktest_try_in_child(t, body, clone_flags);

	KTEST_EXPECT(t, pid > 0);
}

// ---- the fixture's own cases ----

static pid_t body_pid;
static unsigned int body_runs;

bool ktest_pin_to_cpu0(cpumask_t *saved)
{
	cpumask_copy(saved, &current->cpus_allowed);
	if (set_cpus_allowed_ptr(current, cpumask_of(0)))
		return false;
	return raw_smp_processor_id() == 0;
}

void ktest_unpin(const cpumask_t *saved)
{
	set_cpus_allowed_ptr(current, saved);
}

static void record_body(struct ktest *)
{
	body_pid = task_pid_vnr(current);
	body_runs++;
}

// The body runs once, in the child whose pid comes back, and is waited for: its record is there
// when the call returns.
static void body_runs_in_the_child(struct ktest *t)
{
	body_pid = 0;
	body_runs = 0;
	long pid = ktest_try_in_child(t, record_body);

	KTEST_ASSERT(t, pid > 0);
	KTEST_EXPECT_EQ(t, body_runs, 1U);
	KTEST_EXPECT_EQ(t, (long)body_pid, pid);
	KTEST_EXPECT(t, body_pid != task_pid_vnr(current));
}

// A refused creation comes back as its error, and the body does not run.
static void creation_error_returned(struct ktest *t)
{
	body_runs = 0;
	KTEST_EXPECT_EQ(t, ktest_try_in_child(t, record_body, CLONE_NEWIPC | CLONE_SYSVSEM),
			(long)-EINVAL);
	KTEST_EXPECT_EQ(t, body_runs, 0U);
}

KTEST_SUITE(task_fixture,
	KTEST_CASE(body_runs_in_the_child),
	KTEST_CASE(creation_error_returned));
