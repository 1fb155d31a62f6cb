// The /proc entry tree and its file system: name rules, child order, link counts, removal of
// entries and subtrees, the guarded operations around an entry being removed, mount options,
// and the self links. Each case mounts its own instance at /proc-test.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_mem.h>
#include <norvo/ktest_log.h>
#include <norvo/proc_fs.h>
#include <norvo/fs.h>
#include <norvo/dirent.h>
#include <norvo/file.h>
#include <norvo/stat.h>
#include <norvo/pid_namespace.h>
#include <norvo/cred.h>
#include <norvo/capability.h>
#include <norvo/kthread.h>
#include <norvo/completion.h>
#include <norvo/sched.h>
#include <norvo/syscalls.h>
#include <norvo/string.h>
#include <norvo/fcntl.h>
#include <norvo/uaccess.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/utsname.h>
#include <norvo/init.h>
#include <norvo/sched/loadavg.h>
#include <norvo/kernel.h>
#include "internal.h"
#include "proc_fixture.h"

#define MNT "/proc-test"

#define U(s) ktest_user_str(s)

// The names of a directory in listing order, joined by spaces.
static void list_dir(const char *path, char *out, size_t size)
{
	static char buf[1024];
	long fd = sys_open(U(path), O_RDONLY | O_DIRECTORY, 0);
	long n;

	out[0] = 0;
	if (fd < 0)
		return;
	while ((n = sys_getdents64((unsigned)fd, ktest_user_ptr((struct norvo_dirent64 *)buf),
				   sizeof(buf))) > 0) {
		for (long off = 0; off < n;) {
			struct norvo_dirent64 *d = (struct norvo_dirent64 *)(buf + off);

			if (strcmp(d->d_name, ".") && strcmp(d->d_name, "..")) {
				if (out[0])
					strlcat(out, " ", size);
				strlcat(out, d->d_name, size);
			}
			off += d->d_reclen;
		}
	}
	sys_close((unsigned)fd);
	flush_delayed_fput();
}

static const char fixed_text[] = "hello\n";
static int releases;

static ssize_t fixed_read(struct file *, char __user *buf, size_t count, loff_t *ppos)
{
	size_t left = sizeof(fixed_text) - 1 - (size_t)*ppos;

	if (*ppos >= (loff_t)sizeof(fixed_text) - 1)
		return 0;
	if (count > left)
		count = left;
	if (copy_to_user(buf, fixed_text + *ppos, count))
		return -EFAULT;
	*ppos += count;
	return (ssize_t)count;
}

static int counted_release(struct inode *, struct file *)
{
	releases++;
	return 0;
}

static const struct file_operations fixed_fops = {
	.read = fixed_read,
	.release = counted_release,
};

static void name_rules(struct ktest *t)
{
	static char long_name[257];
	static const struct {
		const char *name;
		bool ok;
	} cases[] = {
		{ "1234", false }, { "0", false }, { "0123", true }, { "12a", true },
		{ "4294967295", true }, { "", false },
	};

	KTEST_FAULT_BEGIN(t);
	for (const auto &c : cases) {
		struct proc_dir_entry *de = proc_create(c.name, 0, NULL, &fixed_fops);

		KTEST_EXPECT_EQ(t, de != NULL, c.ok);
		if (de)
			proc_remove(de);
	}
	memset(long_name, 'n', 256);
	KTEST_EXPECT(t, proc_create(long_name, 0, NULL, &fixed_fops) == NULL);
	long_name[255] = 0;
	struct proc_dir_entry *de = proc_create(long_name, 0, NULL, &fixed_fops);
	KTEST_EXPECT(t, de != NULL);
	proc_remove(de);
	KTEST_EXPECT(t, proc_create("nosuchdir/foo", 0, NULL, &fixed_fops) == NULL);
	KTEST_FAULT_END(t);
}

static void order_links_and_duplicates(struct ktest *t)
{
	static char names[128];
	static struct stat64 st;
	struct proc_dir_entry *dir = proc_mkdir("ptest", NULL);

	KTEST_ASSERT(t, dir != NULL);
	KTEST_EXPECT(t, proc_create("ac", 0, dir, &fixed_fops) != NULL);
	KTEST_EXPECT(t, proc_create("b", 0, dir, &fixed_fops) != NULL);
	KTEST_EXPECT(t, proc_create("ab", 0, dir, &fixed_fops) != NULL);
	KTEST_EXPECT(t, proc_mkdir("sub", dir) != NULL);
	KTEST_EXPECT(t, proc_mkdir("ptest/sub/deeper", NULL) != NULL);
	KTEST_FAULT_BEGIN(t);
	KTEST_EXPECT(t, proc_create("b", 0, dir, &fixed_fops) == NULL);
	KTEST_FAULT_END(t);

	KTEST_ASSERT(t, proc_fixture_mount(MNT, NULL) == 0);
	list_dir(MNT "/ptest", names, sizeof(names));
	KTEST_EXPECT_STREQ(t, names, "b ab ac sub");
	KTEST_EXPECT_EQ(t, sys_stat64(U(MNT "/ptest"), ktest_user_ptr(&st)), 0);
	KTEST_EXPECT_EQ(t, st.st_nlink, 3u);
	KTEST_EXPECT_EQ(t, st.st_mode, (unsigned)(S_IFDIR | 0555));
	KTEST_EXPECT_EQ(t, sys_stat64(U(MNT "/ptest/b"), ktest_user_ptr(&st)), 0);
	KTEST_EXPECT_EQ(t, st.st_mode, (unsigned)(S_IFREG | 0444));

	// A directory with children: the warning, and the children stay behind unreachable.
	KTEST_FAULT_BEGIN(t);
	struct ktest_log log;
	ktest_log_start(&log);
	remove_proc_entry("ptest/sub", NULL);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "removing non-empty directory 'ptest/sub'"), 1);
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, sys_stat64(U(MNT "/ptest"), ktest_user_ptr(&st)), 0);
	KTEST_EXPECT_EQ(t, st.st_nlink, 2u);

	KTEST_EXPECT_EQ(t, remove_proc_subtree("ptest", NULL), 0);
	KTEST_EXPECT_EQ(t, remove_proc_subtree("ptest", NULL), -ENOENT);
	KTEST_EXPECT_EQ(t, sys_stat64(U(MNT "/ptest"), ktest_user_ptr(&st)), -ENOENT);
	proc_fixture_unmount(MNT);
}

static void guarded_operations(struct ktest *t)
{
	static char buf[16];
	struct proc_dir_entry *de = proc_create("ptest-file", 0644, NULL, &fixed_fops);
	long fd;

	KTEST_ASSERT(t, de != NULL);
	KTEST_ASSERT(t, proc_fixture_mount(MNT, NULL) == 0);
	fd = sys_open(U(MNT "/ptest-file"), O_RDWR, 0);
	KTEST_ASSERT(t, fd >= 0);
	KTEST_EXPECT_EQ(t, sys_read((unsigned)fd, U(buf), sizeof(buf)), 6);
	KTEST_EXPECT_EQ(t, sys_write((unsigned)fd, U("x"), 1), -EIO);
	KTEST_EXPECT_EQ(t, sys_ioctl((unsigned)fd, 0x1234, 0), -ENOTTY);

	// Removed under an open file: reads fail, and the release runs once, by the remover.
	releases = 0;
	remove_proc_entry("ptest-file", NULL);
	KTEST_EXPECT_EQ(t, releases, 1);
	KTEST_EXPECT_EQ(t, sys_read((unsigned)fd, U(buf), sizeof(buf)), -EIO);
	KTEST_EXPECT_EQ(t, sys_close((unsigned)fd), 0);
	flush_delayed_fput();
	KTEST_EXPECT_EQ(t, releases, 1);
	KTEST_EXPECT_EQ(t, sys_open(U(MNT "/ptest-file"), O_RDONLY, 0), -ENOENT);
	proc_fixture_unmount(MNT);
}

static DECLARE_COMPLETION(reader_inside);
static DECLARE_COMPLETION(reader_go);
static DECLARE_COMPLETION(remover_done);

static ssize_t blocking_read(struct file *, char __user *, size_t, loff_t *)
{
	complete(&reader_inside);
	wait_for_completion(&reader_go);
	return 0;
}

static const struct file_operations blocking_fops = {
	.read = blocking_read,
};

static int remover(void *)
{
	remove_proc_entry("ptest-block", NULL);
	complete(&remover_done);
	return 0;
}

static int reader(void *arg)
{
	struct file *f = (struct file *)arg;
	static char c;
	loff_t pos = 0;

	set_fs(KERNEL_DS);
	vfs_read(f, ktest_user_ptr(&c), 1, &pos);
	return 0;
}

// Removal returns only once a reader already inside the entry's read has left it.
static void removal_waits_for_users(struct ktest *t)
{
	struct proc_dir_entry *de = proc_create("ptest-block", 0444, NULL, &blocking_fops);
	long fd;

	KTEST_ASSERT(t, de != NULL);
	KTEST_ASSERT(t, proc_fixture_mount(MNT, NULL) == 0);
	fd = sys_open(U(MNT "/ptest-block"), O_RDONLY, 0);
	KTEST_ASSERT(t, fd >= 0);
	struct file *f = fget((unsigned)fd);
	reinit_completion(&reader_inside);
	reinit_completion(&reader_go);
	reinit_completion(&remover_done);
	KTEST_ASSERT(t, !IS_ERR(kthread_run(reader, f, "proc-reader")));
	wait_for_completion(&reader_inside);
	KTEST_ASSERT(t, !IS_ERR(kthread_run(remover, NULL, "proc-remover")));
	// Give the remover every chance to run ahead; it must still be waiting.
	for (int i = 0; i < 200; i++)
		yield();
	KTEST_EXPECT(t, !completion_done(&remover_done));
	complete(&reader_go);
	wait_for_completion(&remover_done);
	fput(f);
	sys_close((unsigned)fd);
	proc_fixture_unmount(MNT);
}

static void mount_options_and_links(struct ktest *t)
{
	static char link[32], want[32];
	static struct cred user;
	const struct cred *old;
	struct ktest_log log;

	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, proc_fixture_mount(MNT, "hidepid=3"), -EINVAL);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "proc: hidepid value must be between 0 and 2."), 1);
	KTEST_EXPECT_EQ(t, proc_fixture_mount(MNT, "gid=abc"), -EINVAL);
	KTEST_EXPECT_EQ(t, proc_fixture_mount(MNT, "bogus"), -EINVAL);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "proc: unrecognized mount option \"bogus\""), 1);
	KTEST_EXPECT_EQ(t, proc_fixture_mount(MNT, "hidepid=2,,gid=10"), 0);
	KTEST_EXPECT_EQ(t, init_pid_ns.hide_pid, 2);
	KTEST_EXPECT_EQ(t, __kgid_val(init_pid_ns.pid_gid), 10u);
	// A second mount of the namespace shares the super block and changes its options.
	sys_mkdir(U(MNT "2"), 0755);
	KTEST_EXPECT_EQ(t, sys_mount(U("proc"), U(MNT "2"), U("proc"), 0, U("hidepid=0,gid=0")), 0);
	KTEST_EXPECT_EQ(t, init_pid_ns.hide_pid, 0);
	KTEST_EXPECT_EQ(t, __kgid_val(init_pid_ns.pid_gid), 0u);
	KTEST_EXPECT_EQ(t, sys_umount(U(MNT "2"), 0), 0);
	sys_rmdir(U(MNT "2"));

	snprintf(want, sizeof(want), "%d", task_tgid_vnr(current));
	KTEST_EXPECT_EQ(t, sys_readlink(U(MNT "/self"), U(link), sizeof(link)), (long)strlen(want));
	KTEST_EXPECT_MEMEQ(t, link, want, strlen(want));
	snprintf(want, sizeof(want), "%d/task/%d", task_tgid_vnr(current), task_pid_vnr(current));
	KTEST_EXPECT_EQ(t, sys_readlink(U(MNT "/thread-self"), U(link), sizeof(link)),
			(long)strlen(want));
	KTEST_EXPECT_MEMEQ(t, link, want, strlen(want));

	user = *current_cred();
	user.uid = user.euid = user.fsuid = KUIDT_INIT(1000);
	user.cap_effective = CAP_EMPTY_SET;
	old = override_creds(&user);
	KTEST_EXPECT_EQ(t, sys_mount(U("proc"), U(MNT), U("proc"), 0, NULL), -EPERM);
	revert_creds(old);
	proc_fixture_unmount(MNT);
}

// The value of a "Label:   N kB" line of meminfo.
static long meminfo_value(const char *text, const char *label)
{
	const char *p = strstr(text, label);

	if (!p)
		return -1;
	p += strlen(label);
	while (*p == ' ')
		p++;
	return simple_strtol(p, NULL, 10);
}

static void global_files(struct ktest *t)
{
	static char buf[4096], want[256];
	struct new_utsname *uts = utsname();

	KTEST_ASSERT(t, proc_fixture_mount(MNT, NULL) == 0);
	KTEST_EXPECT_GT(t, ktest_read_file(MNT "/version", buf, sizeof(buf)), 0);
	snprintf(want, sizeof(want), "%s version %s (", uts->sysname, uts->release);
	KTEST_EXPECT(t, strncmp(buf, want, strlen(want)) == 0);
	KTEST_EXPECT(t, strstr(buf, uts->version) != NULL);
	KTEST_EXPECT_EQ(t, buf[strlen(buf) - 1], '\n');

	// The command line of a test run outgrows any small buffer: compared in place.
	KTEST_EXPECT_GT(t, ktest_read_file(MNT "/cmdline", buf, sizeof(buf)), 0);
	size_t cmdline_len = strlen(saved_command_line);
	KTEST_EXPECT_EQ(t, strncmp(buf, saved_command_line, cmdline_len), 0);
	KTEST_EXPECT_STREQ(t, buf + cmdline_len, "\n");

	// Just under 1.0 in fixed point shows as 1.00: the rounding comes before the split.
	unsigned long saved = avenrun[0];
	avenrun[0] = 2038;
	KTEST_EXPECT_GT(t, ktest_read_file(MNT "/loadavg", buf, sizeof(buf)), 0);
	avenrun[0] = saved;
	KTEST_EXPECT(t, strncmp(buf, "1.00 ", 5) == 0);
	KTEST_EXPECT(t, buf[9] == ' ' && buf[6] == '.');

	KTEST_EXPECT_GT(t, ktest_read_file(MNT "/meminfo", buf, sizeof(buf)), 0);
	KTEST_EXPECT(t, strncmp(buf, "MemTotal:       ", 16) == 0);
	long total = meminfo_value(buf, "MemTotal:");
	KTEST_EXPECT_GT(t, total, 0);
	KTEST_EXPECT_EQ(t, meminfo_value(buf, "LowTotal:") + meminfo_value(buf, "HighTotal:"), total);
	KTEST_EXPECT_LE(t, meminfo_value(buf, "MemFree:"), total);
	KTEST_EXPECT(t, strstr(buf, "\nHardwareCorrupted:     0 kB\nAnonHugePages:  ") != NULL);

	KTEST_EXPECT_GT(t, ktest_read_file(MNT "/uptime", buf, sizeof(buf)), 0);
	KTEST_EXPECT(t, strchr(buf, '.') != NULL && strchr(buf, ' ') != NULL);

	KTEST_EXPECT_GT(t, ktest_read_file(MNT "/stat", buf, sizeof(buf)), 0);
	KTEST_EXPECT(t, strncmp(buf, "cpu ", 4) == 0);
	KTEST_EXPECT(t, strstr(buf, "\ncpu0 ") != NULL);
	KTEST_EXPECT(t, strstr(buf, "\nctxt ") != NULL && strstr(buf, "\nsoftirq ") != NULL);

	KTEST_EXPECT_GT(t, ktest_read_file(MNT "/cpuinfo", buf, sizeof(buf)), 0);
	KTEST_EXPECT(t, strncmp(buf, "processor\t: 0\nvendor_id\t: ", 26) == 0);
	KTEST_EXPECT(t, strstr(buf, "\nflags\t\t: fpu ") != NULL);
	const char *power = strstr(buf, "\npower management:");
	KTEST_EXPECT(t, power != NULL && strstr(power, "\n\n") != NULL);

	KTEST_EXPECT_GT(t, ktest_read_file(MNT "/slabinfo", buf, sizeof(buf)), 0);
	KTEST_EXPECT(t, strncmp(buf, "slabinfo - version: 2.1\n# name            <active_objs> "
				     "<num_objs> <objsize> <objperslab> <pagesperslab> : tunables "
				     "<limit> <batchcount> <sharedfactor> : slabdata <active_slabs> "
				     "<num_slabs> <sharedavail>\n", 204) == 0);
	KTEST_EXPECT(t, strstr(buf, " : tunables ") != NULL && strstr(buf, " : slabdata ") != NULL);

	KTEST_EXPECT_GT(t, ktest_read_file(MNT "/softirqs", buf, sizeof(buf)), 0);
	KTEST_EXPECT(t, strncmp(buf, "                    CPU0       ", 31) == 0);
	KTEST_EXPECT(t, strstr(buf, "\n          HI:") != NULL);
	KTEST_EXPECT(t, strstr(buf, "\n         RCU:") != NULL);
	proc_fixture_unmount(MNT);
}

KTEST_SUITE(procfs, KTEST_CASE(name_rules), KTEST_CASE(order_links_and_duplicates),
	    KTEST_CASE(guarded_operations), KTEST_CASE(removal_waits_for_users),
	    KTEST_CASE(mount_options_and_links), KTEST_CASE(global_files));
