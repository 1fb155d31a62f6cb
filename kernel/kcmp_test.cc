// Resource comparison: processes sharing a resource compare equal, others compare unequal in an
// order that swapping the pair reverses; bad descriptors, kinds and pids, and a caller that may not
// inspect the other process, are refused.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/sched.h>
#include <norvo/completion.h>
#include <norvo/cred.h>
#include <norvo/capability.h>
#include <norvo/fcntl.h>
#include <norvo/kcmp.h>
#include <norvo/errno.h>
#include <norvo/syscalls.h>

#define U(x) ktest_user_ptr(x)

// A child that lives until told to go, sharing what its clone flags say.
struct sleeper {
	struct completion started, go;
	bool drop_privilege;
};

static int sleeper_fn(void *arg)
{
	struct sleeper *s = (struct sleeper *)arg;

	if (s->drop_privilege) {
		struct cred *c = prepare_creds();

		c->uid = c->euid = c->suid = c->fsuid = KUIDT_INIT(1000);
		c->cap_effective = c->cap_permitted = CAP_EMPTY_SET;
		commit_creds(c);
	}
	complete(&s->started);
	wait_for_completion(&s->go);
	do_exit(0);
}

static pid_t start_sleeper(struct sleeper *s, unsigned long flags, bool drop_privilege)
{
	init_completion(&s->started);
	init_completion(&s->go);
	s->drop_privilege = drop_privilege;
	pid_t pid = kernel_thread(sleeper_fn, s, flags | SIGCHLD);
	if (pid > 0)
		wait_for_completion(&s->started);
	return pid;
}

static void stop_sleeper(struct ktest *t, struct sleeper *s, pid_t pid)
{
	int status = -1;

	complete(&s->go);
	KTEST_EXPECT_EQ(t, kernel_wait4(pid, U(&status), 0, NULL), pid);
}

static void shared_and_private_resources(struct ktest *t)
{
	static struct sleeper sharing, separate;
	pid_t me = task_pid_vnr(current);
	pid_t a = start_sleeper(&sharing, CLONE_SIGHAND | CLONE_FILES | CLONE_FS, false);
	pid_t b = start_sleeper(&separate, 0, false);

	KTEST_ASSERT(t, a > 0 && b > 0);
	static const struct {
		int type;
		bool shared_with_a;
	} kinds[] = {
		{ KCMP_VM, true }, // every kernel thread shares the kernel's address space
		{ KCMP_FILES, true },
		{ KCMP_FS, true },
		{ KCMP_SIGHAND, true },
		{ KCMP_IO, true },
		{ KCMP_SYSVSEM, true },
	};
	for (const auto &k : kinds) {
		KTEST_EXPECT_EQ(t, sys_kcmp(me, me, k.type, 0, 0), 0);
		KTEST_EXPECT_EQ(t, sys_kcmp(me, a, k.type, 0, 0), k.shared_with_a ? 0 : 1);
	}
	// Unshared: 1 or 2, the other one when the pair is swapped.
	static const int unshared[] = { KCMP_FILES, KCMP_FS, KCMP_SIGHAND };
	for (int type : unshared) {
		long ab = sys_kcmp(me, b, type, 0, 0), ba = sys_kcmp(b, me, type, 0, 0);

		if (!((ab == 1 && ba == 2) || (ab == 2 && ba == 1)))
			ktest_fail(t, __FILE__, __LINE__, "type %d: %ld and %ld", type, ab, ba);
		t->checks++;
	}
	KTEST_EXPECT_EQ(t, sys_kcmp(me, b, KCMP_TYPES, 0, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_kcmp(me, b, -1, 0, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_kcmp(me, 32767, KCMP_VM, 0, 0), -ESRCH);
	KTEST_EXPECT_EQ(t, sys_kcmp(-1, me, KCMP_VM, 0, 0), -ESRCH);
	stop_sleeper(t, &sharing, a);
	stop_sleeper(t, &separate, b);
}

static void open_files(struct ktest *t)
{
	static struct sleeper sharing;
	pid_t me = task_pid_vnr(current);
	long fd = sys_open(U("/"), O_RDONLY, 0);

	KTEST_ASSERT(t, fd >= 0);
	long dup = sys_dup((unsigned int)fd);
	long other = sys_open(U("/"), O_RDONLY, 0);
	KTEST_ASSERT(t, dup >= 0 && other >= 0);

	KTEST_EXPECT_EQ(t, sys_kcmp(me, me, KCMP_FILE, fd, dup), 0);
	long fo = sys_kcmp(me, me, KCMP_FILE, fd, other);
	KTEST_EXPECT(t, fo == 1 || fo == 2);
	KTEST_EXPECT_EQ(t, sys_kcmp(me, me, KCMP_FILE, other, fd), 3 - fo);
	// A child sharing the table sees the same file at the same descriptor.
	pid_t a = start_sleeper(&sharing, CLONE_FILES, false);
	KTEST_ASSERT(t, a > 0);
	KTEST_EXPECT_EQ(t, sys_kcmp(me, a, KCMP_FILE, fd, fd), 0);
	stop_sleeper(t, &sharing, a);

	static const unsigned long bad[] = { 1000, 1UL << 20, 0xffffffffUL };
	for (unsigned long idx : bad) {
		KTEST_EXPECT_EQ(t, sys_kcmp(me, me, KCMP_FILE, fd, idx), -EBADF);
		KTEST_EXPECT_EQ(t, sys_kcmp(me, me, KCMP_FILE, idx, fd), -EBADF);
	}
	sys_close((unsigned int)other);
	KTEST_EXPECT_EQ(t, sys_kcmp(me, me, KCMP_FILE, fd, other), -EBADF);
	sys_close((unsigned int)dup);
	sys_close((unsigned int)fd);
}

// An unprivileged process with other ids may not look into ours.
static struct sleeper watcher_target;
static pid_t watcher_target_pid;

static int unprivileged_watcher(void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	struct cred *c = prepare_creds();

	c->uid = c->euid = c->suid = c->fsuid = KUIDT_INIT(2000);
	c->cap_effective = c->cap_permitted = CAP_EMPTY_SET;
	commit_creds(c);
	pid_t me = task_pid_vnr(current);
	KTEST_EXPECT_EQ(t, sys_kcmp(me, watcher_target_pid, KCMP_FS, 0, 0), -EPERM);
	KTEST_EXPECT_EQ(t, sys_kcmp(watcher_target_pid, me, KCMP_FS, 0, 0), -EPERM);
	KTEST_EXPECT_EQ(t, sys_kcmp(me, me, KCMP_FS, 0, 0), 0);
	do_exit(0);
}

// Same ids but fewer capabilities than the target: still refused.
static int capability_poor_watcher(void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	struct cred *c = prepare_creds();

	c->cap_effective = c->cap_permitted = CAP_EMPTY_SET;
	commit_creds(c);
	KTEST_EXPECT_EQ(t, sys_kcmp(task_pid_vnr(current), watcher_target_pid, KCMP_FS, 0, 0),
			-EPERM);
	do_exit(0);
}

static void refused_without_permission(struct ktest *t)
{
	int status = -1;

	watcher_target_pid = start_sleeper(&watcher_target, 0, false);
	KTEST_ASSERT(t, watcher_target_pid > 0);
	pid_t p = kernel_thread(capability_poor_watcher, t, SIGCHLD);
	KTEST_ASSERT(t, p > 0);
	KTEST_EXPECT_EQ(t, kernel_wait4(p, U(&status), 0, NULL), p);
	stop_sleeper(t, &watcher_target, watcher_target_pid);

	watcher_target_pid = start_sleeper(&watcher_target, 0, true);
	KTEST_ASSERT(t, watcher_target_pid > 0);
	pid_t w = kernel_thread(unprivileged_watcher, t, SIGCHLD);
	KTEST_ASSERT(t, w > 0);
	KTEST_EXPECT_EQ(t, kernel_wait4(w, U(&status), 0, NULL), w);
	stop_sleeper(t, &watcher_target, watcher_target_pid);
}

KTEST_SUITE(kcmp,
	KTEST_CASE(shared_and_private_resources),
	KTEST_CASE(open_files),
	KTEST_CASE(refused_without_permission));
