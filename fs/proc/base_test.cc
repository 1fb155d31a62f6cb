// Per-process directories seen from the kernel: which names are processes, the hidepid access
// rules for another user's process, thread directories of other processes, attribute changes,
// and the files of a kernel thread (no address space, no executable).
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_mem.h>
#include <norvo/proc_fs.h>
#include <norvo/fs.h>
#include <norvo/dirent.h>
#include <norvo/file.h>
#include <norvo/stat.h>
#include <norvo/fcntl.h>
#include <norvo/cred.h>
#include <norvo/capability.h>
#include <norvo/pid_namespace.h>
#include <norvo/sched.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/syscalls.h>
#include <norvo/dcache.h>
#include <norvo/namei.h>
#include <norvo/path.h>
#include <norvo/kernel.h>
#include <norvo/err.h>
#include <norvo/ktest_task.h>
#include "proc_fixture.h"

#define MNT "/proc-pid-test"

#define U(s) ktest_user_str(s)

static long stat_path(const char *path)
{
	static struct stat64 st;

	return sys_stat64(U(path), ktest_user_ptr(&st));
}

static long open_close(const char *path)
{
	long fd = sys_open(U(path), O_RDONLY, 0);

	if (fd >= 0) {
		sys_close((unsigned)fd);
		flush_delayed_fput();
		return 0;
	}
	return fd;
}

// Whether the root listing holds name.
static bool listed(const char *name)
{
	static char buf[2048];
	long fd = sys_open(U(MNT), O_RDONLY | O_DIRECTORY, 0);
	bool found = false;
	long n;

	if (fd < 0)
		return false;
	while ((n = sys_getdents64((unsigned)fd, ktest_user_ptr((struct norvo_dirent64 *)buf),
				   sizeof(buf))) > 0) {
		for (long off = 0; off < n;) {
			struct norvo_dirent64 *d = (struct norvo_dirent64 *)(buf + off);

			found |= !strcmp(d->d_name, name);
			off += d->d_reclen;
		}
	}
	sys_close((unsigned)fd);
	flush_delayed_fput();
	return found;
}

static void process_names(struct ktest *t)
{
	static const struct {
		const char *path;
		long result;
	} cases[] = {
		{ MNT "/1", 0 },	    { MNT "/01", -ENOENT },	 { MNT "/0", -ENOENT },
		{ MNT "/4294967295", -ENOENT }, { MNT "/4294967296", -ENOENT },
		{ MNT "/1x", -ENOENT },	    { MNT "/99999", -ENOENT },	 { MNT "/1/task/1", 0 },
		// A thread of another process is not in this one's task directory.
		{ MNT "/1/task/2", -ENOENT }, { MNT "/2/task/2", 0 },	 { MNT "/1/nosuch", -ENOENT },
	};

	KTEST_ASSERT(t, proc_fixture_mount(MNT, NULL) == 0);
	for (auto &c : cases) {
		long r = stat_path(c.path);

		KTEST_EXPECT_EQ(t, r, c.result);
		if (r != c.result)
			printk("ktest: %s\n", c.path);
	}
	proc_fixture_unmount(MNT);
}

// kthreadd (process 2) belongs to root; the caller is user 1000, group 1000, without
// capabilities. (Process 1 runs the suites: it may always look at itself.)
static void hidepid_rules(struct ktest *t)
{
	static struct cred user;
	static const struct {
		const char *options;
		long stat_dir, open_file;
		bool in_listing;
	} cases[] = {
		{ "hidepid=0", 0, 0, true },
		{ "hidepid=1", 0, -EPERM, true },
		{ "hidepid=2", -ENOENT, -ENOENT, false },
		// Members of the named group see everything.
		{ "hidepid=2,gid=1000", 0, 0, true },
		{ "hidepid=1,gid=1000", 0, 0, true },
	};

	for (auto &c : cases) {
		const struct cred *old;

		KTEST_ASSERT(t, proc_fixture_mount(MNT, c.options) == 0);
		user = *current_cred();
		user.uid = user.euid = user.fsuid = user.suid = KUIDT_INIT(1000);
		user.gid = user.egid = user.fsgid = user.sgid = KGIDT_INIT(1000);
		user.cap_effective = CAP_EMPTY_SET;
		// The tracing check asks for capabilities through the task's own (objective)
		// credentials: both sets become the user's for the checks, and nothing else takes
		// references to them meanwhile.
		const struct cred *real = current->real_cred;
		old = override_creds(&user);
		current->real_cred = &user;
		KTEST_EXPECT_EQ(t, stat_path(MNT "/2"), c.stat_dir);
		KTEST_EXPECT_EQ(t, open_close(MNT "/2/status"), c.open_file);
		KTEST_EXPECT_EQ(t, listed("2"), c.in_listing);
		current->real_cred = real;
		revert_creds(old);
		// Root is never hidden from.
		KTEST_EXPECT_EQ(t, open_close(MNT "/2/status"), 0);
		proc_fixture_unmount(MNT);
	}
	// The options belong to the namespace: put the defaults back for everybody.
	KTEST_ASSERT(t, proc_fixture_mount(MNT, "hidepid=0,gid=0") == 0);
	proc_fixture_unmount(MNT);
}

static void kernel_thread_files(struct ktest *t)
{
	static char buf[512];
	static char link[64];

	KTEST_ASSERT(t, proc_fixture_mount(MNT, NULL) == 0);
	// kthreadd: no address space and no executable.
	KTEST_EXPECT_EQ(t, ktest_read_file(MNT "/2/statm", buf, sizeof(buf)), 14);
	KTEST_EXPECT_STREQ(t, buf, "0 0 0 0 0 0 0\n");
	KTEST_EXPECT_EQ(t, sys_readlink(U(MNT "/2/exe"), U(link), sizeof(link)), -ENOENT);
	KTEST_EXPECT_EQ(t, ktest_read_file(MNT "/2/cmdline", buf, sizeof(buf)), 0);
	KTEST_EXPECT(t, ktest_read_file(MNT "/2/stat", buf, sizeof(buf)) > 0);
	KTEST_EXPECT(t, !strncmp(buf, "2 (kthreadd) S 0 ", 17));
	// Without an address space: vsize, rss and the code and stack bounds (fields 23, 24 and
	// 26 to 28) are 0, and the seven address fields before the exit code read " 0 0 0 0 0 0 0".
	{
		const char *p = strrchr(buf, ')');
		unsigned long long field[53] = {};
		int n = 2;

		KTEST_ASSERT(t, p != NULL);
		p += 2;
		while (*p && *p != '\n' && n < 52) {
			const char *next = strchr(p, ' ');

			n++;
			if (n > 3)
				field[n] = simple_strtoull(p, NULL, 10);
			if (!next)
				break;
			p = next + 1;
		}
		KTEST_EXPECT_EQ(t, n, 52);
		for (int f = 23; f <= 28; f++)
			if (f != 25) // the resident-set limit
				KTEST_EXPECT_EQ(t, field[f], 0ULL);
		for (int f = 45; f <= 51; f++)
			KTEST_EXPECT_EQ(t, field[f], 0ULL);
	}
	// Modes of per-process objects never change.
	KTEST_EXPECT_EQ(t, sys_chmod(U(MNT "/2/status"), 0666), -EPERM);
	KTEST_EXPECT_EQ(t, sys_chmod(U(MNT "/2"), 0777), -EPERM);
	proc_fixture_unmount(MNT);
}

// Whether the proc instance's root has a dentry called name in its cache.
static bool root_caches(struct dentry *root, const char *name)
{
	struct qstr q = QSTR_INIT(name, (u32)strlen(name));
	struct dentry *d = d_hash_and_lookup(root, &q);

	if (IS_ERR_OR_NULL(d))
		return false;
	dput(d);
	return true;
}

static pid_t reaped_pid;

static void look_at_own_directory(struct ktest *t)
{
	char path[64];

	reaped_pid = task_pid_vnr(current);
	snprintf(path, sizeof(path), MNT "/%d/task/%d", reaped_pid, reaped_pid);
	KTEST_EXPECT_EQ(t, stat_path(path), 0L);
	snprintf(path, sizeof(path), MNT "/%d/status", reaped_pid);
	KTEST_EXPECT_EQ(t, open_close(path), 0L);
}

// A process's directory, looked up while it lived, leaves the cache when it is reaped, while a
// living process's directory looked up the same way stays.
static void reaped_process_leaves_cache(struct ktest *t)
{
	struct path root;
	char name[16];

	KTEST_ASSERT(t, proc_fixture_mount(MNT, NULL) == 0);
	KTEST_ASSERT(t, kern_path(MNT, 0, &root) == 0);
	KTEST_EXPECT_EQ(t, stat_path(MNT "/1/task/1"), 0L);
	KTEST_EXPECT(t, root_caches(root.dentry, "1"));
	reaped_pid = 0;
	ktest_in_child(t, look_at_own_directory);
	KTEST_EXPECT(t, reaped_pid > 1);
	snprintf(name, sizeof(name), "%d", reaped_pid);
	KTEST_EXPECT(t, !root_caches(root.dentry, name));
	KTEST_EXPECT(t, root_caches(root.dentry, "1"));
	path_put(&root);
	proc_fixture_unmount(MNT);
}

KTEST_SUITE(proc_pid, KTEST_CASE(process_names), KTEST_CASE(hidepid_rules),
	    KTEST_CASE(kernel_thread_files), KTEST_CASE(reaped_process_leaves_cache));
