// Shared memory from a program: memfd files and their seals against the mappings of the process
// and of a child, and the space limit of a tmpfs mount.
#include "utest.h"

// ---- system calls this program needs beyond the runtime's ----
namespace {
enum {
	NR_pwrite64 = 181,
	NR_umount2 = 52,
	NR_statfs64 = 268,
	NR_memfd_create = 356,
};
constexpr int O_RDWR = 2, O_CREAT = 0100;
constexpr int PROT_READ = 1, PROT_WRITE = 2;
constexpr int MAP_SHARED = 1, MAP_PRIVATE = 2;
constexpr unsigned F_GETFD = 1, F_ADD_SEALS = 1033, F_GET_SEALS = 1034;
constexpr unsigned SEAL_SEAL = 1, SEAL_SHRINK = 2, SEAL_GROW = 4, SEAL_WRITE = 8;
constexpr unsigned MFD_CLOEXEC = 1, MFD_ALLOW_SEALING = 2;
constexpr long PAGE = 4096;
constexpr long EPERM = 1, EFAULT = 14, EBUSY = 16, EINVAL = 22, ETXTBSY = 26, ENOSPC = 28;

struct statfs64 {
	unsigned f_type, f_bsize;
	unsigned long long f_blocks, f_bfree, f_bavail, f_files, f_ffree;
	int f_fsid[2];
	unsigned f_namelen, f_frsize, f_flags, f_spare[4];
} __attribute__((packed, aligned(4)));

long memfd_create(const char *name, unsigned flags) { return sys(NR_memfd_create, name, flags); }
long mmap(long addr, unsigned long len, int prot, int flags, long fd, unsigned long off)
{
	return sys(__NR_mmap2, addr, len, prot, flags, fd, off / PAGE);
}
long pwrite(long fd, const void *b, unsigned long n, long long pos)
{
	return sys(NR_pwrite64, fd, b, n, (unsigned long)pos, (unsigned long)(pos >> 32));
}
long ftruncate(long fd, unsigned long len) { return sys(__NR_ftruncate, fd, len); }
} // namespace
// ---- end of the system-call block ----

static bool is_err(long v) { return v < 0 && v > -4096; }

// A memfd shared with a child through fork: the child's writable mapping keeps SEAL_WRITE off
// until it is gone; then writes and new shared mappings fail, reads and private mappings work.
UTEST(seals_against_mappings)
{
	long fd = memfd_create("prog", MFD_ALLOW_SEALING | MFD_CLOEXEC);

	UASSERT(fd >= 0);
	UEXPECT_EQ(fcntl(fd, F_GETFD), 1);
	UEXPECT_EQ(fcntl(fd, F_GET_SEALS), 0);
	UEXPECT_EQ(ftruncate(fd, 2 * PAGE), 0);
	long m = mmap(0, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	UASSERT(!is_err(m));
	int up[2], down[2];
	char c = 'x';
	UASSERT(sys(__NR_pipe, up) == 0 && sys(__NR_pipe, down) == 0);
	pid_t pid = fork();
	if (pid == 0) {
		// The child writes through its copy of the mapping and keeps it until told.
		((volatile int *)m)[1024] = 0x5ea1;
		write(up[1], &c, 1);
		read(down[0], &c, 1);
		munmap(m, 2 * PAGE);
		write(up[1], &c, 1);
		sys(__NR_exit, 0);
	}
	UASSERT(pid > 0);
	UEXPECT_EQ(munmap(m, 2 * PAGE), 0);
	UEXPECT_EQ(read(up[0], &c, 1), 1);
	UEXPECT_EQ(fcntl(fd, F_ADD_SEALS, SEAL_WRITE), -EBUSY);
	UEXPECT_EQ(fcntl(fd, F_GET_SEALS), 0);
	UEXPECT_EQ(write(down[1], &c, 1), 1);
	UEXPECT_EQ(read(up[0], &c, 1), 1);
	int status = -1;
	UEXPECT_EQ(wait4(pid, &status, 0, nullptr), pid);
	UEXPECT_EQ(fcntl(fd, F_ADD_SEALS, SEAL_WRITE | SEAL_SHRINK), 0);
	UEXPECT_EQ(fcntl(fd, F_GET_SEALS), (long)(SEAL_WRITE | SEAL_SHRINK));
	UEXPECT_EQ(pwrite(fd, "a", 1, 0), -EPERM);
	UEXPECT_EQ(ftruncate(fd, PAGE), -EPERM);
	UEXPECT_EQ(ftruncate(fd, 3 * PAGE), 0); // growing is not sealed
	UEXPECT_EQ(mmap(0, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), -EPERM);
	long p = mmap(0, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
	UASSERT(!is_err(p));
	UEXPECT_EQ(((volatile int *)p)[1024], 0x5ea1);
	((volatile int *)p)[0] = 1; // a private copy
	UEXPECT_EQ(munmap(p, 2 * PAGE), 0);
	UEXPECT_EQ(fcntl(fd, F_ADD_SEALS, SEAL_SEAL), 0);
	UEXPECT_EQ(fcntl(fd, F_ADD_SEALS, SEAL_GROW), -EPERM);
	close((int)fd);
	close(up[0]);
	close(up[1]);
	close(down[0]);
	close(down[1]);
}

UTEST(memfd_errors)
{
	static char name[251];

	memset(name, 'n', 250);
	UEXPECT_EQ(memfd_create(name, 0), -EINVAL);
	name[249] = 0;
	long fd = memfd_create(name, 0);
	UEXPECT(fd >= 0);
	UEXPECT_EQ(fcntl(fd, F_GET_SEALS), (long)SEAL_SEAL);
	UEXPECT_EQ(fcntl(fd, F_ADD_SEALS, SEAL_WRITE), -EPERM);
	close((int)fd);
	UEXPECT_EQ(memfd_create("x", 4), -EINVAL);
	UEXPECT_EQ(memfd_create((const char *)0xc0001000, 0), -EFAULT);
	int pfd[2];
	UASSERT(sys(__NR_pipe, pfd) == 0);
	UEXPECT_EQ(fcntl(pfd[0], F_GET_SEALS), -EINVAL);
	close(pfd[0]);
	close(pfd[1]);
}

// A mount limited to two pages takes two pages of data and no more, whoever writes them.
UTEST(tmpfs_size_limit)
{
	static char page[2 * PAGE + 100];
	struct statfs64 st;

	sys(__NR_mkdir, "/tmp-memfd", 0755);
	UASSERT(sys(__NR_mount, "none", "/tmp-memfd", "tmpfs", 0, "size=8k,nr_inodes=4") == 0);
	UEXPECT_EQ(sys(__NR_mount, "none", "/tmp-memfd", "tmpfs", 0, "size=8q"), -EINVAL);
	long fd = sys(__NR_open, "/tmp-memfd/f", O_RDWR | O_CREAT, 0644);
	UASSERT(fd >= 0);
	UEXPECT_EQ(write((int)fd, page, sizeof(page)), 2 * PAGE);
	UEXPECT_EQ(write((int)fd, page, 1), -ENOSPC);
	UEXPECT_EQ(sys(NR_statfs64, "/tmp-memfd", sizeof(st), &st), 0);
	UEXPECT_EQ(st.f_type, 0x01021994u);
	UEXPECT_EQ(st.f_blocks, 2ull);
	UEXPECT_EQ(st.f_bfree, 0ull);
	UEXPECT_EQ(st.f_files, 4ull);
	UEXPECT_EQ(st.f_ffree, 2ull);
	UEXPECT_EQ(sys(NR_statfs64, "/tmp-memfd", sizeof(st), (void *)0xc0001000), -EFAULT);
	UEXPECT_EQ(ftruncate(fd, PAGE), 0);
	UEXPECT_EQ(pwrite(fd, page, 1, 5 * PAGE), 1);
	UEXPECT_EQ(pwrite(fd, page, 1, 6 * PAGE), -ENOSPC);
	close((int)fd);
	UEXPECT_EQ(sys(__NR_unlink, "/tmp-memfd/f"), 0);
	UEXPECT_EQ(sys(NR_umount2, "/tmp-memfd", 0), 0);
	UEXPECT_EQ(sys(__NR_rmdir, "/tmp-memfd"), 0);
}

// The program's own file is mapped from its segments while it runs: writers are refused.
UTEST(running_program_refuses_writers)
{
	UEXPECT_EQ(sys(__NR_open, "/tests/memfd", O_RDWR, 0), -ETXTBSY);
	long fd = sys(__NR_open, "/tests/memfd", 0, 0);
	UEXPECT(fd >= 0);
	close((int)fd);
}

int main(int argc, char **argv, char **)
{
	return utest_main(argc, argv);
}
