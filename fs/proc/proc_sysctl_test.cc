// The /proc/sys registry: table checks with their messages, duplicates, a file standing where a
// directory is wanted, nested tables (one header per directory holding files), unregistration
// that removes the files, and a writer inside a handler holding unregistration back.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_log.h>
#include <norvo/ktest_mem.h>
#include <norvo/file.h>
#include <norvo/sysctl.h>
#include <norvo/proc_fs.h>
#include <norvo/fs.h>
#include <norvo/stat.h>
#include <norvo/fcntl.h>
#include <norvo/kthread.h>
#include <norvo/completion.h>
#include <norvo/sched.h>
#include <norvo/delay.h>
#include <norvo/string.h>
#include <norvo/uaccess.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/syscalls.h>
#include "proc_fixture.h"

#define MNT "/proc-sysctl-test"

#define U(s) ktest_user_str(s)

static long path_exists(const char *path)
{
	static struct stat64 st;

	return sys_stat64(U(path), ktest_user_ptr(&st));
}

static int value_a = 1, value_b = 2;

static void table_checks(struct ktest *t)
{
	static struct ctl_table no_data[] = {
		{ .procname = "nodata", .maxlen = sizeof(int), .mode = 0644,
		  .proc_handler = proc_dointvec },
		{},
	};
	static struct ctl_table no_maxlen[] = {
		{ .procname = "nomaxlen", .data = &value_a, .mode = 0644,
		  .proc_handler = proc_dointvec },
		{},
	};
	static struct ctl_table no_handler[] = {
		{ .procname = "nohandler", .data = &value_a, .maxlen = sizeof(int), .mode = 0644 },
		{},
	};
	static struct ctl_table bogus_mode[] = {
		{ .procname = "bogus", .data = &value_a, .maxlen = sizeof(int), .mode = 0755,
		  .proc_handler = proc_dointvec },
		{},
	};
	static const struct {
		struct ctl_table *table;
		const char *message;
	} cases[] = {
		{ no_data, "sysctl table check failed: ktest-check/nodata No data" },
		{ no_maxlen, "sysctl table check failed: ktest-check/nomaxlen No maxlen" },
		{ no_handler, "sysctl table check failed: ktest-check/nohandler No proc_handler" },
		{ bogus_mode, "sysctl table check failed: ktest-check/bogus bogus .mode 0755" },
	};

	for (auto &c : cases) {
		struct ktest_log log;
		struct ctl_table_header *h;

		ktest_log_start(&log);
		h = register_sysctl("ktest-check", c.table);
		KTEST_EXPECT(t, h == NULL);
		KTEST_EXPECT_EQ(t, ktest_log_count(&log, c.message), 1);
		unregister_sysctl_table(h);
	}
}

static void duplicates_and_files_in_the_path(struct ktest *t)
{
	static struct ctl_table first[] = {
		{ .procname = "x", .data = &value_a, .maxlen = sizeof(int), .mode = 0644,
		  .proc_handler = proc_dointvec },
		{},
	};
	static struct ctl_table again[] = {
		{ .procname = "x", .data = &value_b, .maxlen = sizeof(int), .mode = 0644,
		  .proc_handler = proc_dointvec },
		{},
	};
	struct ktest_log log;
	struct ctl_table_header *h1, *h2, *h3;

	h1 = register_sysctl("ktest-dup", first);
	KTEST_ASSERT(t, h1 != NULL);
	ktest_log_start(&log);
	h2 = register_sysctl("ktest-dup", again);
	KTEST_EXPECT(t, h2 == NULL);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "sysctl duplicate entry: /ktest-dup//x"), 1);
	// "x" is a file: it cannot hold a directory.
	h3 = register_sysctl("ktest-dup/x/y", again);
	KTEST_EXPECT(t, h3 == NULL);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "sysctl could not get directory: /ktest-dup//x -20"),
			1);
	unregister_sysctl_table(h2);
	unregister_sysctl_table(h3);
	unregister_sysctl_table(h1);
}

static void nested_tables_and_unregistration(struct ktest *t)
{
	static struct ctl_table leaf[] = {
		{ .procname = "b", .data = &value_b, .maxlen = sizeof(int), .mode = 0644,
		  .proc_handler = proc_dointvec },
		{},
	};
	static struct ctl_table only_dirs[] = {
		{ .procname = "inner", .mode = 0555, .child = leaf },
		{},
	};
	static struct ctl_table mixed[] = {
		{ .procname = "a", .data = &value_a, .maxlen = sizeof(int), .mode = 0644,
		  .proc_handler = proc_dointvec },
		{ .procname = "sub", .mode = 0555, .child = only_dirs },
		{},
	};
	static struct ctl_table top[] = {
		{ .procname = "ktest-nest", .mode = 0555, .child = mixed },
		{},
	};
	static char buf[32];
	struct ctl_table_header *h;

	proc_fixture_mount(MNT);
	value_a = 11;
	value_b = 22;
	h = register_sysctl_table(top);
	KTEST_ASSERT(t, h != NULL);
	KTEST_EXPECT_EQ(t, ktest_read_file(MNT "/sys/ktest-nest/a", buf, sizeof(buf)), 3);
	KTEST_EXPECT_STREQ(t, buf, "11\n");
	KTEST_EXPECT_EQ(t, ktest_read_file(MNT "/sys/ktest-nest/sub/inner/b", buf, sizeof(buf)), 3);
	KTEST_EXPECT_STREQ(t, buf, "22\n");
	KTEST_EXPECT_EQ(t, path_exists(MNT "/sys/ktest-nest/sub"), 0);
	unregister_sysctl_table(h);
	KTEST_EXPECT_EQ(t, path_exists(MNT "/sys/ktest-nest/a"), -ENOENT);
	KTEST_EXPECT_EQ(t, path_exists(MNT "/sys/ktest-nest"), -ENOENT);
	// The same names can be registered again.
	h = register_sysctl_table(top);
	KTEST_EXPECT(t, h != NULL);
	unregister_sysctl_table(h);
	proc_fixture_unmount(MNT);
}

// ---- a writer inside the handler ----------------------------------------------------------------

static DECLARE_COMPLETION(in_handler);
static DECLARE_COMPLETION(leave_handler);
static int slow_value;

static int slow_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
			loff_t *ppos)
{
	complete(&in_handler);
	wait_for_completion(&leave_handler);
	return proc_dointvec(table, write, buffer, lenp, ppos);
}

static struct ctl_table slow_table[] = {
	{ .procname = "slow", .data = &slow_value, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = slow_handler },
	{},
};

static struct ctl_table_header *slow_header;
static struct file *slow_file;
static ssize_t slow_read_result;
static DECLARE_COMPLETION(read_done);
static DECLARE_COMPLETION(unregistered);
static int reader_thread(void *)
{
	static char buf[16];

	slow_read_result = kernel_read(slow_file, 0, buf, sizeof(buf));
	complete(&read_done);
	return 0;
}

static int unregister_thread(void *)
{
	unregister_sysctl_table(slow_header);
	complete(&unregistered);
	return 0;
}

static void unregistration_waits_for_users(struct ktest *t)
{
	struct task_struct *task;

	reinit_completion(&in_handler);
	reinit_completion(&leave_handler);
	reinit_completion(&read_done);
	reinit_completion(&unregistered);
	proc_fixture_mount(MNT);
	slow_header = register_sysctl("ktest-slow", slow_table);
	KTEST_ASSERT(t, slow_header != NULL);
	slow_file = filp_open(MNT "/sys/ktest-slow/slow", O_RDONLY, 0);
	KTEST_ASSERT(t, !IS_ERR(slow_file));
	task = kthread_run(reader_thread, NULL, "ktest-sysctl-r");
	KTEST_ASSERT(t, !IS_ERR(task));
	wait_for_completion(&in_handler);
	task = kthread_run(unregister_thread, NULL, "ktest-sysctl-u");
	KTEST_ASSERT(t, !IS_ERR(task));
	// While the reader is inside the handler, unregistration cannot finish.
	msleep(40);
	KTEST_EXPECT(t, !completion_done(&unregistered));
	complete(&leave_handler);
	wait_for_completion(&read_done);
	wait_for_completion(&unregistered);
	KTEST_EXPECT_EQ(t, slow_read_result, 2);
	// The open file outlives its table: its operations now answer -ENOENT.
	KTEST_EXPECT_EQ(t, kernel_read(slow_file, 0, (char *)&slow_value, 0), -ENOENT);
	fput(slow_file);
	KTEST_EXPECT_EQ(t, sys_open(U(MNT "/sys/ktest-slow/slow"), O_RDONLY, 0), -ENOENT);
	proc_fixture_unmount(MNT);
}

KTEST_SUITE(proc_sysctl, KTEST_CASE(table_checks), KTEST_CASE(duplicates_and_files_in_the_path),
	    KTEST_CASE(nested_tables_and_unregistration),
	    KTEST_CASE(unregistration_waits_for_users));
