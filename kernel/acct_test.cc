// Process accounting: the record's number encodings, records appended at process exit and at
// switching off, one per accounting namespace a process belongs to, and the refusals of acct().
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/acct.h>
#include <norvo/sched.h>
#include <norvo/cred.h>
#include <norvo/capability.h>
#include <norvo/pid.h>
#include <norvo/pid_namespace.h>
#include <norvo/fcntl.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/uaccess.h>
#include <norvo/tsacct.h>
#include <norvo/mm.h>
#include <norvo/timekeeping.h>
#include <norvo/syscalls.h>

#define U(x) ktest_user_ptr(x)

static void number_encodings(struct ktest *t)
{
	static const struct {
		unsigned long value;
		comp_t encoded;
	} comp[] = {
		{ 0, 0 },
		{ 1, 1 },
		{ 8191, 8191 },
		{ 8192, (1 << 13) | 1024 },
		// Rounds up into a fourteenth bit, renormalised.
		{ 65535, (2 << 13) | 1024 },
		{ 8200, (1 << 13) | 1025 },
	};
	for (const auto &c : comp) {
		comp_t got = encode_comp_t(c.value);
		if (got != c.encoded)
			ktest_fail(t, __FILE__, __LINE__, "comp_t of %lu: %#x, want %#x", c.value, got,
				   c.encoded);
		t->checks++;
	}
	static const struct {
		u64 value;
		u32 bits;
	} floats[] = {
		{ 0, 0 },
		{ 1, 0x3f800000 },          // 1.0
		{ 100, 0x42c80000 },        // 100.0
		{ 1ULL << 40, 0x53800000 }, // 2^40
	};
	for (const auto &f : floats) {
		u32 got = encode_float(f.value);
		if (got != f.bits)
			ktest_fail(t, __FILE__, __LINE__, "float of %llu: %#x, want %#x", f.value, got,
				   f.bits);
		t->checks++;
	}
}

// Reads the records of the file into recs; their number.
static int read_records(const char *path, struct acct_v3 *recs, int max)
{
	long fd = sys_open(U(path), O_RDONLY, 0);
	long n;

	if (fd < 0)
		return (int)fd;
	n = sys_read((unsigned int)fd, (char __user *)U(recs), sizeof(*recs) * (size_t)max);
	sys_close((unsigned int)fd);
	return n < 0 ? (int)n : (int)(n / (long)sizeof(*recs));
}

static int exit_with_code(void *arg)
{
	set_task_comm(current, "acct-child");
	do_exit((long)arg);
}

static void records_at_exit(struct ktest *t)
{
	static struct acct_v3 recs[8];
	const char *path = "/acct-file";
	int status;

	long fd = sys_open(U(path), O_CREAT | O_WRONLY | O_TRUNC, 0600);
	KTEST_ASSERT(t, fd >= 0);
	sys_close((unsigned int)fd);

	KTEST_ASSERT(t, sys_acct(U(path)) == 0);
	pid_t pid = kernel_thread(exit_with_code, (void *)(long)(5 << 8), SIGCHLD);
	KTEST_ASSERT(t, pid > 0);
	KTEST_EXPECT_EQ(t, kernel_wait4(pid, U(&status), 0, NULL), pid);
	// Switching off writes one last record, for the caller.
	KTEST_EXPECT_EQ(t, sys_acct(NULL), 0);
	// Nothing more once off.
	pid = kernel_thread(exit_with_code, NULL, SIGCHLD);
	KTEST_EXPECT_EQ(t, kernel_wait4(pid, U(&status), 0, NULL), pid);

	memset(recs, 0, sizeof(recs));
	KTEST_ASSERT(t, read_records(path, recs, 8) == 2);
	KTEST_EXPECT_EQ(t, recs[0].ac_version, ACCT_VERSION);
	KTEST_EXPECT_STREQ(t, recs[0].ac_comm, "acct-child");
	KTEST_EXPECT_EQ(t, recs[0].ac_exitcode, 5U << 8);
	KTEST_EXPECT_EQ(t, (pid_t)recs[0].ac_ppid, task_tgid_vnr(current));
	KTEST_EXPECT_EQ(t, recs[0].ac_uid, 0U);
	// A kernel-made child never exec'd.
	KTEST_EXPECT(t, recs[0].ac_flag & AFORK);
	KTEST_EXPECT_EQ(t, (pid_t)recs[1].ac_pid, task_tgid_vnr(current));
	KTEST_EXPECT_EQ(t, sys_unlink(U(path)), 0);
}

// A process of a child pid namespace is recorded in both namespaces' files, each with its pids
// as seen there.
static const char *const inner_path = "/acct-inner";
static const char *const outer_path = "/acct-outer";

static int inner_init(void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	int status;

	KTEST_EXPECT_EQ(t, sys_acct(U(inner_path)), 0);
	pid_t pid = kernel_thread(exit_with_code, (void *)(long)(7 << 8), SIGCHLD);
	KTEST_EXPECT_EQ(t, pid, 2);
	KTEST_EXPECT_EQ(t, kernel_wait4(pid, U(&status), 0, NULL), pid);
	// The namespace's accounting ends with it.
	do_exit(0);
}

static void records_in_every_namespace(struct ktest *t)
{
	static struct acct_v3 inner[8], outer[8];
	int status;

	static const char *const paths[] = { inner_path, outer_path };
	for (const char *p : paths) {
		long fd = sys_open(U(p), O_CREAT | O_WRONLY | O_TRUNC, 0600);
		KTEST_ASSERT(t, fd >= 0);
		sys_close((unsigned int)fd);
	}
	KTEST_ASSERT(t, sys_acct(U(outer_path)) == 0);
	pid_t init_pid = kernel_thread(inner_init, t, CLONE_NEWPID | SIGCHLD);
	KTEST_ASSERT(t, init_pid > 0);
	KTEST_EXPECT_EQ(t, kernel_wait4(init_pid, U(&status), 0, NULL), init_pid);
	KTEST_EXPECT_EQ(t, sys_acct(NULL), 0);

	int n_inner = read_records(inner_path, inner, 8);
	int n_outer = read_records(outer_path, outer, 8);
	// Inside: the child; the init at its exit, and once more as its namespace's accounting ends.
	KTEST_ASSERT(t, n_inner == 3);
	KTEST_EXPECT_EQ(t, inner[0].ac_pid, 2U);
	KTEST_EXPECT_EQ(t, inner[0].ac_ppid, 1U);
	KTEST_EXPECT_EQ(t, inner[0].ac_exitcode, 7U << 8);
	KTEST_EXPECT_EQ(t, inner[1].ac_pid, 1U);
	KTEST_EXPECT_EQ(t, inner[2].ac_pid, 1U);
	// The init's parent lives outside the namespace.
	KTEST_EXPECT_EQ(t, inner[1].ac_ppid, 0U);
	// Outside: the child, the init, then the caller at switching off.
	KTEST_ASSERT(t, n_outer == 3);
	KTEST_EXPECT(t, outer[0].ac_pid != 2 && outer[0].ac_pid != 0);
	KTEST_EXPECT_EQ(t, (pid_t)outer[0].ac_ppid, init_pid);
	KTEST_EXPECT_EQ(t, (pid_t)outer[1].ac_pid, init_pid);
	KTEST_EXPECT_EQ(t, (pid_t)outer[2].ac_pid, task_tgid_vnr(current));
	sys_unlink(U(inner_path));
	sys_unlink(U(outer_path));
}

static int unprivileged_acct(void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	struct cred *c = prepare_creds();

	cap_lower(c->cap_effective, CAP_SYS_PACCT);
	commit_creds(c);
	KTEST_EXPECT_EQ(t, sys_acct(U("/")), -EPERM);
	KTEST_EXPECT_EQ(t, sys_acct(NULL), -EPERM);
	do_exit(0);
}

static void refusals(struct ktest *t)
{
	int status;

	KTEST_EXPECT_EQ(t, sys_acct(U("/")), -EISDIR);
	KTEST_EXPECT_EQ(t, sys_acct(U("/no-such-file")), -ENOENT);
	KTEST_EXPECT_EQ(t, sys_acct(U("")), -ENOENT);
	set_fs(USER_DS);
	KTEST_EXPECT_EQ(t, sys_acct(U("/acct-file")), -EFAULT);
	set_fs(KERNEL_DS);
	// Off when already off.
	KTEST_EXPECT_EQ(t, sys_acct(NULL), 0);
	pid_t pid = kernel_thread(unprivileged_acct, t, SIGCHLD);
	KTEST_ASSERT(t, pid > 0);
	KTEST_EXPECT_EQ(t, kernel_wait4(pid, U(&status), 0, NULL), pid);
}

// ---- Per-task statistics fields ----

static int delay_body(void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	struct task_delay_info *d = current->delays;
	u64 t0;

	KTEST_EXPECT(t, d != NULL);
	if (!d)
		do_exit(0);
	KTEST_EXPECT(t, d != init_task.delays);
	KTEST_EXPECT_EQ(t, d->blkio_count + d->swapin_count + d->freepages_count, 0U);

	static const struct {
		bool swapin;
		void (*start)(void);
		void (*end)(void);
		size_t start_field;
	} waits[] = {
		{ false, __delayacct_blkio_start, __delayacct_blkio_end,
		  offsetof(struct task_delay_info, blkio_start) },
		{ true, __delayacct_blkio_start, __delayacct_blkio_end,
		  offsetof(struct task_delay_info, blkio_start) },
		{ false, __delayacct_freepages_start, __delayacct_freepages_end,
		  offsetof(struct task_delay_info, freepages_start) },
	};
	for (const auto &w : waits) {
		d->flags = w.swapin ? DELAYACCT_PF_SWAPIN : 0;
		w.start();
		// The wait began 10 ms ago (1/100 s: one tick of the report); the clock need not
		// move during the test.
		t0 = ktime_get_ns();
		*(u64 *)((char *)d + w.start_field) = t0 - 10000000ULL;
		w.end();
	}
	d->flags = 0;
	KTEST_EXPECT_EQ(t, d->blkio_count, 1U);
	KTEST_EXPECT_EQ(t, d->swapin_count, 1U);
	KTEST_EXPECT_EQ(t, d->freepages_count, 1U);
	KTEST_EXPECT(t, d->blkio_delay >= 10000000ULL);
	KTEST_EXPECT(t, d->swapin_delay >= 10000000ULL);
	KTEST_EXPECT(t, d->freepages_delay >= 10000000ULL);
	KTEST_EXPECT(t, __delayacct_blkio_ticks(current) >= 2);
	do_exit(0);
}

static void delays(struct ktest *t)
{
	int status;
	pid_t pid = kernel_thread(delay_body, t, SIGCHLD);

	KTEST_ASSERT(t, pid > 0);
	KTEST_EXPECT_EQ(t, kernel_wait4(pid, U(&status), 0, NULL), pid);
}

static void memory_integrals(struct ktest *t)
{
	struct mm_struct *mm = mm_alloc();

	KTEST_ASSERT(t, mm);
	struct mm_struct *saved = current->mm;
	u64 rss = current->acct_rss_mem1, vm = current->acct_vm_mem1;
	cputime_t expd = current->acct_timexpd;

	mm->total_vm = 10;
	add_mm_counter(mm, MM_ANONPAGES, 3);
	// The tick charges the running task and updates its integrals: kept out while they are
	// compared.
	unsigned long flags;
	local_irq_save(flags);
	current->mm = mm;
	// One second and one tick of CPU time since the last update.
	current->acct_timexpd = current->utime + current->stime - HZ - 1;
	acct_update_integrals(current);
	u64 vm_delta = current->acct_vm_mem1 - vm, rss_delta = current->acct_rss_mem1 - rss;
	bool caught_up = current->acct_timexpd == current->utime + current->stime;
	// No CPU time since: nothing moves.
	acct_update_integrals(current);
	u64 vm_after = current->acct_vm_mem1 - vm;
	local_irq_restore(flags);
	KTEST_EXPECT_EQ(t, vm_delta, 10ULL * (1000000 + 1000000 / HZ));
	KTEST_EXPECT_EQ(t, rss_delta, 3ULL * (1000000 + 1000000 / HZ));
	KTEST_EXPECT(t, caught_up);
	KTEST_EXPECT_EQ(t, vm_after, 10ULL * (1000000 + 1000000 / HZ));

	current->mm = saved;
	current->acct_rss_mem1 = rss;
	current->acct_vm_mem1 = vm;
	current->acct_timexpd = expd;
	add_mm_counter(mm, MM_ANONPAGES, -3);
	mmput(mm);
}

KTEST_SUITE(process_accounting,
	KTEST_CASE(number_encodings),
	KTEST_CASE(records_at_exit),
	KTEST_CASE(records_in_every_namespace),
	KTEST_CASE(refusals),
	KTEST_CASE(delays),
	KTEST_CASE(memory_integrals));
