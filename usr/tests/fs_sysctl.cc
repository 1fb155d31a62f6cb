// The file-system and kernel limits under /proc/sys as a program sees them (their modes, values
// and formats), what the settings that control behaviour change (protected symbolic and hard
// links, the pipe size limit), and the process file system's own statfs and version line.
#include "utest.h"
#include "files.h"

enum : int {
	O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0100,
	EPERM = 1, EACCES = 13, EINVAL = 22,
	NR_statfs64 = 268, NR_chown32 = 212, NR_lchown32 = 198,
	F_SETPIPE_SZ = 1031, F_GETPIPE_SZ = 1032,
};

static const char *const SCRATCH = "/fs_sysctl";

struct mode_case {
	const char *file;
	unsigned int mode;
	const char *value; // the whole text, or nullptr when it depends on the run
};

UTEST(files_modes_and_defaults)
{
	static char buf[256];
	UASSERT(mount_proc());
	static const mode_case cases[] = {
		{ "/proc/sys/kernel/ngroups_max", 0100444, "65536\n" },
		{ "/proc/sys/kernel/cap_last_cap", 0100444, "37\n" },
		{ "/proc/sys/vm/vfs_cache_pressure", 0100644, "100\n" },
		{ "/proc/sys/fs/protected_symlinks", 0100600, "1\n" },
		{ "/proc/sys/fs/protected_hardlinks", 0100600, "1\n" },
		{ "/proc/sys/fs/pipe-max-size", 0100644, "1048576\n" },
		{ "/proc/sys/fs/dentry-state", 0100444, nullptr },
		{ "/proc/sys/fs/file-nr", 0100444, nullptr },
		{ "/proc/sys/fs/file-max", 0100644, nullptr },
		{ "/proc/sys/fs/inode-nr", 0100444, nullptr },
		{ "/proc/sys/fs/inode-state", 0100444, nullptr },
	};
	for (const mode_case &c : cases) {
		struct stat64 st;
		UEXPECT_EQ(stat_(c.file, &st), 0);
		UEXPECT_EQ(st.st_mode, c.mode);
		UEXPECT(read_file(c.file, buf, sizeof(buf)) > 0);
		if (c.value && strcmp(buf, c.value))
			printf("fs_sysctl: %s reads \"%s\"\n", c.file, buf);
		UEXPECT(!c.value || !strcmp(buf, c.value));
	}
	// Read-only files refuse writes; the 0..1 settings refuse what lies outside.
	UEXPECT_EQ(write_file("/proc/sys/kernel/ngroups_max", "5\n"), -EACCES);
	UEXPECT_EQ(write_file("/proc/sys/fs/protected_symlinks", "2\n"), -EINVAL);
	UEXPECT_EQ(write_file("/proc/sys/vm/vfs_cache_pressure", "200\n"), 4);
	UEXPECT(read_file("/proc/sys/vm/vfs_cache_pressure", buf, sizeof(buf)) > 0);
	UEXPECT(!strcmp(buf, "200\n"));
	UEXPECT_EQ(write_file("/proc/sys/vm/vfs_cache_pressure", "100\n"), 4);
}

static int parse_longs(const char *p, long *out, int max)
{
	int n = 0;
	while (*p && n < max) {
		if (*p < '0' || *p > '9') {
			p++;
			continue;
		}
		long v = 0;
		while (*p >= '0' && *p <= '9')
			v = v * 10 + (*p++ - '0');
		out[n++] = v;
	}
	return n;
}

// Six tab-separated numbers for the dentry counts, three for the files; the counts follow what
// the program holds open.
UTEST(counts_follow_the_caches)
{
	static char buf[256];
	long d[8], f[8], g[8];
	UASSERT(mount_proc());

	UASSERT(read_file("/proc/sys/fs/dentry-state", buf, sizeof(buf)) > 0);
	UEXPECT_EQ(parse_longs(buf, d, 8), 6);
	int tabs = 0;
	for (const char *p = buf; *p; p++)
		tabs += *p == '\t';
	UEXPECT_EQ(tabs, 5);
	UEXPECT(d[0] > 0);
	UEXPECT(d[1] <= d[0]);
	UEXPECT_EQ(d[2], 45);
	UEXPECT_EQ(d[3] + d[4] + d[5], 0);

	UASSERT(read_file("/proc/sys/fs/file-nr", buf, sizeof(buf)) > 0);
	UEXPECT_EQ(parse_longs(buf, f, 8), 3);
	UEXPECT_EQ(f[1], 0);
	// The limit: at least its floor, more with more memory.
	UEXPECT(f[2] >= 8192);
	long fds[16];
	for (long &fd : fds)
		fd = open_("/proc/self/stat", O_RDONLY);
	UASSERT(read_file("/proc/sys/fs/file-nr", buf, sizeof(buf)) > 0);
	UEXPECT_EQ(parse_longs(buf, g, 8), 3);
	// The reading itself holds one more file.
	UEXPECT(g[0] >= f[0] + 16);
	for (long fd : fds)
		close((int)fd);
}

// The inode counts: in use and unused, then five zeros in the longer file; the file limit is the
// third number of file-nr and takes writes.
UTEST(inode_counts_and_file_limit)
{
	static char buf[256], saved[64];
	long n[8], st[8], f[8];
	UASSERT(mount_proc());

	UASSERT(read_file("/proc/sys/fs/inode-nr", buf, sizeof(buf)) > 0);
	UEXPECT_EQ(parse_longs(buf, n, 8), 2);
	UEXPECT(n[0] > 0);
	UEXPECT(n[1] <= n[0]);
	UASSERT(read_file("/proc/sys/fs/inode-state", buf, sizeof(buf)) > 0);
	UEXPECT_EQ(parse_longs(buf, st, 8), 7);
	UEXPECT(st[0] > 0);
	UEXPECT_EQ(st[2] + st[3] + st[4] + st[5] + st[6], 0);

	UASSERT(read_file("/proc/sys/fs/file-max", saved, sizeof(saved)) > 0);
	UASSERT(read_file("/proc/sys/fs/file-nr", buf, sizeof(buf)) > 0);
	UEXPECT_EQ(parse_longs(buf, f, 8), 3);
	long max[1];
	UEXPECT_EQ(parse_longs(saved, max, 1), 1);
	UEXPECT_EQ(f[2], max[0]);
	UEXPECT_EQ(write_file("/proc/sys/fs/file-max", "123456\n"), 7);
	UASSERT(read_file("/proc/sys/fs/file-nr", buf, sizeof(buf)) > 0);
	UEXPECT_EQ(parse_longs(buf, f, 8), 3);
	UEXPECT_EQ(f[2], 123456);
	UEXPECT_EQ(write_file("/proc/sys/fs/file-max", saved), (long)strlen(saved));
}

// Writes round up to a power-of-two number of pages; the limit binds unprivileged callers of
// F_SETPIPE_SZ only.
UTEST(pipe_max_size_limits_unprivileged_pipes)
{
	static char buf[64];
	UASSERT(mount_proc());
	UEXPECT_EQ(write_file("/proc/sys/fs/pipe-max-size", "5000\n"), 5);
	UEXPECT(read_file("/proc/sys/fs/pipe-max-size", buf, sizeof(buf)) > 0);
	UEXPECT(!strcmp(buf, "8192\n"));
	UEXPECT_EQ(write_file("/proc/sys/fs/pipe-max-size", "100\n"), -EINVAL);

	pid_t pid = fork();
	if (pid == 0) {
		int p[2];
		int bad = 0;
		if (sys(__NR_pipe, p) != 0)
			_exit(10);
		// Privileged: above the limit is allowed.
		bad += sys(__NR_fcntl, p[1], F_SETPIPE_SZ, 65536) != 65536;
		if (sys(__NR_setresuid32, 1000, 1000, 1000) != 0)
			_exit(11);
		bad += sys(__NR_fcntl, p[1], F_SETPIPE_SZ, 16384) != -EPERM;
		bad += sys(__NR_fcntl, p[1], F_SETPIPE_SZ, 8192) != 8192;
		bad += sys(__NR_fcntl, p[1], F_GETPIPE_SZ) != 8192;
		_exit(bad);
	}
	int status = -1;
	wait4(pid, &status, 0, nullptr);
	UEXPECT(WIFEXITED(status));
	UEXPECT_EQ(WEXITSTATUS(status), 0);
	UEXPECT_EQ(write_file("/proc/sys/fs/pipe-max-size", "1048576\n"), 8);
}

// In a sticky world-writable directory owned by root, user 1001's links and files, met by user
// 1000 (or by 1001 itself): each row the setting, the caller, the operation and its result.
UTEST(protected_links_in_sticky_directories)
{
	UASSERT(mount_proc());
	UASSERT(mount_scratch(SCRATCH));
	UASSERT(sys(__NR_mkdir, "/fs_sysctl/tmp", 01777) == 0);
	UASSERT(sys(__NR_chmod, "/fs_sysctl/tmp", 01777) == 0);
	put_file("/fs_sysctl/target", "data");
	UASSERT(sys(__NR_chmod, "/fs_sysctl/target", 0644) == 0);
	UASSERT(sys(__NR_symlink, "/fs_sysctl/target", "/fs_sysctl/tmp/link") == 0);
	UASSERT(sys(NR_lchown32, "/fs_sysctl/tmp/link", 1001, 1001) == 0);
	// A set-user-id program and a private file of user 1001.
	put_file("/fs_sysctl/tmp/suid", "x");
	UASSERT(sys(NR_chown32, "/fs_sysctl/tmp/suid", 1001, 1001) == 0);
	UASSERT(sys(__NR_chmod, "/fs_sysctl/tmp/suid", 04755) == 0);
	put_file("/fs_sysctl/tmp/private", "x");
	UASSERT(sys(NR_chown32, "/fs_sysctl/tmp/private", 1001, 1001) == 0);
	UASSERT(sys(__NR_chmod, "/fs_sysctl/tmp/private", 0600) == 0);
	put_file("/fs_sysctl/tmp/shared", "x");
	UASSERT(sys(NR_chown32, "/fs_sysctl/tmp/shared", 1001, 1001) == 0);
	UASSERT(sys(__NR_chmod, "/fs_sysctl/tmp/shared", 0666) == 0);

	enum op { FOLLOW_LAST, FOLLOW_MIDDLE, LINK };
	static const struct {
		const char *setting_file, *setting;
		int uid;
		op what;
		const char *path;
		long result;
	} cases[] = {
		{ "/proc/sys/fs/protected_symlinks", "1", 1000, FOLLOW_LAST, "/fs_sysctl/tmp/link", -EACCES },
		{ "/proc/sys/fs/protected_symlinks", "1", 1001, FOLLOW_LAST, "/fs_sysctl/tmp/link", 0 },
		// Only the last component is protected: the walk goes through the link to the file.
		{ "/proc/sys/fs/protected_symlinks", "1", 1000, FOLLOW_MIDDLE, "/fs_sysctl/tmp/link/x", -20 /* ENOTDIR */ },
		{ "/proc/sys/fs/protected_symlinks", "0", 1000, FOLLOW_LAST, "/fs_sysctl/tmp/link", 0 },
		{ "/proc/sys/fs/protected_hardlinks", "1", 1000, LINK, "/fs_sysctl/tmp/suid", -EPERM },
		{ "/proc/sys/fs/protected_hardlinks", "1", 1000, LINK, "/fs_sysctl/tmp/private", -EPERM },
		{ "/proc/sys/fs/protected_hardlinks", "1", 1001, LINK, "/fs_sysctl/tmp/suid", 0 },
		// A plain file the caller may read and write is safe to link.
		{ "/proc/sys/fs/protected_hardlinks", "1", 1000, LINK, "/fs_sysctl/tmp/shared", 0 },
		{ "/proc/sys/fs/protected_hardlinks", "0", 1000, LINK, "/fs_sysctl/tmp/suid", 0 },
	};
	for (const auto &c : cases) {
		UEXPECT_EQ(write_file(c.setting_file, c.setting), 1);
		sys(__NR_unlink, "/fs_sysctl/tmp/mine");
		pid_t pid = fork();
		if (pid == 0) {
			if (sys(__NR_setresuid32, c.uid, c.uid, c.uid) != 0)
				_exit(200);
			long r;
			if (c.what == LINK) {
				r = sys(__NR_link, c.path, "/fs_sysctl/tmp/mine");
			} else {
				r = open_(c.path, O_RDONLY);
				if (r >= 0) {
					close((int)r);
					r = 0;
				}
			}
			_exit((int)-r);
		}
		int status = -1;
		wait4(pid, &status, 0, nullptr);
		UEXPECT(WIFEXITED(status));
		if (WEXITSTATUS(status) != -c.result)
			printf("fs_sysctl: %s=%s, uid %d on %s: %d\n", c.setting_file, c.setting, c.uid,
			       c.path, -WEXITSTATUS(status));
		UEXPECT_EQ(WEXITSTATUS(status), -c.result);
	}
	UEXPECT_EQ(write_file("/proc/sys/fs/protected_symlinks", "1"), 1);
	UEXPECT_EQ(write_file("/proc/sys/fs/protected_hardlinks", "1"), 1);
	sys(__NR_unlink, "/fs_sysctl/tmp/mine");
	unmount_scratch(SCRATCH, true);
}

// The process file system's statfs gives its own block size; /proc/version ends with the
// version string uname gives, which names the package and the build date.
UTEST(statfs_block_size_and_version_line)
{
	static char buf[512];
	static char uts[6 * 65];
	struct statfs64 st;
	UASSERT(mount_proc());
	UASSERT(sys(NR_statfs64, "/proc", sizeof(st), &st) == 0);
	UEXPECT_EQ(st.f_type, 0x9fa0u);
	UEXPECT_EQ(st.f_bsize, 1024u);

	UASSERT(sys(__NR_uname, uts) == 0);
	const char *version = uts + 3 * 65;
	// "#1 SMP <distribution> <package version> (YYYY-MM-DD)"
	UEXPECT(!strncmp(version, "#1 SMP Norvo ", 13));
	size_t n = strlen(version);
	UASSERT(n > 14);
	const char *date = version + n - 12;
	UEXPECT(date[0] == '(' && date[5] == '-' && date[8] == '-' && date[11] == ')');
	UEXPECT(!strncmp(date + 1, "20", 2));
	UASSERT(read_file("/proc/version", buf, sizeof(buf)) > 0);
	UEXPECT(!strncmp(buf, "Norvo version ", 14));
	size_t len = strlen(buf);
	UEXPECT(len > n + 4 && !strncmp(buf + len - n - 1, version, n) && buf[len - 1] == '\n');
	UEXPECT(len > n + 4 && !strncmp(buf + len - n - 5, ") ) ", 4));
}

int main(int argc, char **argv, char **) { return utest_main(argc, argv); }
