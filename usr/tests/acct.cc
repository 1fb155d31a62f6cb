// Process accounting from many CPUs at once: every exit appends one record to the file, whatever
// kind of file it is, and nothing else in the kernel is disturbed by the writes.
#include "utest.h"

namespace {
constexpr long NR_acct = 51;
constexpr int O_WRONLY = 1, O_CREAT = 0100, O_TRUNC = 01000;
constexpr int RECORD = 64;	// the version-3 record
constexpr int CHILDREN = 4, EXITS = 150;

// Each child forks EXITS grandchildren that exit at once; their records and the child's go out
// while the other children's do, on other CPUs.
void exit_storm(pid_t *kids)
{
	for (int c = 0; c < CHILDREN; c++) {
		kids[c] = fork();
		if (kids[c] == 0) {
			for (int i = 0; i < EXITS; i++) {
				pid_t p = fork();
				if (p == 0)
					_exit(0);
				if (p > 0)
					wait4(p, nullptr, 0, nullptr);
			}
			_exit(0);
		}
	}
	for (int c = 0; c < CHILDREN; c++)
		if (kids[c] > 0)
			wait4(kids[c], nullptr, 0, nullptr);
}

// The records of the storm's processes and of the caller: kernel threads that end meanwhile
// have theirs in the file too.
long storm_records(const char *path, const pid_t *kids)
{
	long fd = sys(__NR_open, path, 0);
	if (fd < 0)
		return fd;
	long n = 0;
	pid_t self = getpid();
	unsigned char rec[RECORD];
	while (read((int)fd, rec, RECORD) == RECORD) {
		uint32_t pid, ppid;
		memcpy(&pid, rec + 16, 4);
		memcpy(&ppid, rec + 20, 4);
		bool ours = pid == (uint32_t)self || ppid == (uint32_t)self;
		for (int c = 0; c < CHILDREN; c++)
			ours |= ppid == (uint32_t)kids[c];
		n += ours;
	}
	close((int)fd);
	return n;
}
}

UTEST(records_from_exits_on_every_cpu)
{
	const char *path = "/acct-storm";
	long fd = sys(__NR_open, path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
	UASSERT(fd >= 0);
	close((int)fd);
	UASSERT(sys(NR_acct, path) == 0);
	pid_t kids[CHILDREN];
	exit_storm(kids);
	UEXPECT_EQ(sys(NR_acct, 0), 0L);
	// One record per exit, and the last for the caller that turned accounting off.
	UEXPECT_EQ(storm_records(path, kids), (long)CHILDREN * (EXITS + 1) + 1);
	sys(__NR_unlink, path);
}

// A sysctl file is a regular file too: each record is one (refused or accepted) write to it.
UTEST(records_into_a_sysctl_file)
{
	char saved[65] = {};
	sys(__NR_mkdir, "/proc", 0555);
	sys(__NR_mount, "proc", "/proc", "proc", 0, nullptr);
	long fd = sys(__NR_open, "/proc/sys/kernel/hostname", 0);
	UASSERT(fd >= 0);
	long n = read((int)fd, saved, 64);
	close((int)fd);
	UASSERT(n > 0);
	UASSERT(sys(NR_acct, "/proc/sys/kernel/hostname") == 0);
	pid_t kids[CHILDREN];
	exit_storm(kids);
	UEXPECT_EQ(sys(NR_acct, 0), 0L);
	fd = sys(__NR_open, "/proc/sys/kernel/hostname", O_WRONLY);
	UASSERT(fd >= 0);
	UEXPECT_EQ(write((int)fd, saved, n), n);
	close((int)fd);
}

// The file's mount goes with the mount namespace of the process that turned accounting on; the
// open file keeps the file system, and the records go on.
UTEST(records_into_a_file_whose_namespace_ended)
{
	sys(__NR_mkdir, "/acct-mnt", 0700);
	pid_t p = fork();
	if (p == 0) {
		if (sys(__NR_unshare, 0x00020000 /* CLONE_NEWNS */) ||
		    sys(__NR_mount, "none", "/acct-mnt", "tmpfs", 0, "size=1m"))
			_exit(1);
		long fd = sys(__NR_open, "/acct-mnt/acct", O_WRONLY | O_CREAT, 0600);
		if (fd < 0)
			_exit(2);
		_exit(sys(NR_acct, "/acct-mnt/acct") == 0 ? 0 : 3);
	}
	int status = -1;
	UASSERT(wait4(p, &status, 0, nullptr) == p);
	UEXPECT_EQ(status, 0);
	pid_t kids[CHILDREN];
	exit_storm(kids);
	UEXPECT_EQ(sys(NR_acct, 0), 0L);
}

int main(int argc, char **argv, char **)
{
	return utest_main(argc, argv);
}
