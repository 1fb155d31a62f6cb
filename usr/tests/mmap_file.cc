// File mappings from user space: private and shared mappings of a RAM file seen through read(),
// copy-on-write after fork on both sides, msync and munmap keeping what was written, truncation of
// a mapped file, readahead and fadvise, and the errors of each call.
#include "utest.h"
#include "files.h"

// ---- system calls this program needs beyond the runtime's ----
namespace {
enum {
	NR_mmap2 = 192,
	NR_munmap = 91,
	NR_msync = 144,
	NR_ftruncate = 93,
	NR_pread64 = 180,
	NR_readahead = 225,
	NR_fadvise64_64 = 272,
	NR_open = 5,
	NR_unlink = 10,
};
constexpr int O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0100, O_TRUNC = 01000;
constexpr int PROT_READ = 1, PROT_WRITE = 2;
constexpr int MAP_SHARED = 1, MAP_PRIVATE = 2, MAP_ANONYMOUS = 0x20;
constexpr int MS_ASYNC = 1, MS_INVALIDATE = 2, MS_SYNC = 4;
constexpr long PAGE = 4096;
constexpr long EBADF = 9, ENOMEM = 12, EACCES = 13, EINVAL = 22;

long mmap(void *addr, unsigned long len, int prot, int flags, int fd, unsigned long off)
{
	return sys(NR_mmap2, addr, len, prot, flags, fd, off / PAGE);
}
long msync(long addr, unsigned long len, int flags) { return sys(NR_msync, addr, len, flags); }
long ftruncate(int fd, unsigned long len) { return sys(NR_ftruncate, fd, len); }
long pread(int fd, void *buf, unsigned long n, unsigned long long off)
{
	return sys(NR_pread64, fd, buf, n, (unsigned long)off, (unsigned long)(off >> 32));
}
long readahead(int fd, unsigned long long off, unsigned long n)
{
	return sys(NR_readahead, fd, (unsigned long)off, (unsigned long)(off >> 32), n);
}
long fadvise(int fd, unsigned long long off, long long len, int advice)
{
	return sys(NR_fadvise64_64, fd, (unsigned long)off, (unsigned long)(off >> 32),
		   (unsigned long)len, (unsigned long)((unsigned long long)len >> 32), advice);
}
int open(const char *path, int flags, int mode = 0644) { return (int)sys(NR_open, path, flags, mode); }
long unlink(const char *path) { return sys(NR_unlink, path); }
} // namespace
// ---- end of the system-call block ----

static bool is_err(long v) { return v < 0 && v > -4096; }

UTEST(private_and_shared_seen_through_read)
{
	int fd = make_file("/mm_ps", 2);
	char c = 0;

	UASSERT(fd >= 0);
	long sh = mmap(nullptr, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	long pr = mmap(nullptr, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
	UASSERT(!is_err(sh) && !is_err(pr));
	UEXPECT_EQ(((char *)sh)[PAGE], 'b');
	((char *)sh)[0] = 'S';
	UEXPECT_EQ(pread(fd, &c, 1, 0), 1);
	UEXPECT_EQ(c, 'S');
	UEXPECT_EQ(((char *)pr)[0], 'S');
	((char *)pr)[1] = 'P';
	UEXPECT_EQ(pread(fd, &c, 1, 1), 1);
	UEXPECT_EQ(c, 'a');
	UEXPECT_EQ(((char *)sh)[1], 'a');
	UEXPECT_EQ(msync(sh, 2 * PAGE, MS_SYNC), 0);
	UEXPECT_EQ(munmap(sh, 2 * PAGE), 0);
	UEXPECT_EQ(munmap(pr, 2 * PAGE), 0);
	// What the shared mapping wrote outlives it.
	UEXPECT_EQ(pread(fd, &c, 1, 0), 1);
	UEXPECT_EQ(c, 'S');
	close(fd);
	unlink("/mm_ps");
}

UTEST(copy_on_write_after_fork_on_both_sides)
{
	int fd = make_file("/mm_fork", 1);
	int status = 0;
	char c = 0;

	UASSERT(fd >= 0);
	long pr = mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
	long sh = mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	UASSERT(!is_err(pr) && !is_err(sh));
	((char *)pr)[0] = 'p';
	pid_t pid = fork();
	if (pid == 0) {
		// The child sees the parent's private copy, writes its own, and writes the file.
		int bad = ((char *)pr)[0] != 'p';
		((char *)pr)[0] = 'c';
		((char *)sh)[10] = 'C';
		_exit(bad);
	}
	UASSERT(pid > 0);
	UEXPECT_EQ(wait4(pid, &status, 0, nullptr), pid);
	UEXPECT(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	UEXPECT_EQ(((char *)pr)[0], 'p');
	UEXPECT_EQ(((char *)sh)[10], 'C');
	UEXPECT_EQ(pread(fd, &c, 1, 0), 1);
	UEXPECT_EQ(c, 'a');
	close(fd);
	unlink("/mm_fork");
}

UTEST(truncation_of_a_mapped_file)
{
	int fd = make_file("/mm_tr", 3);

	UASSERT(fd >= 0);
	long m = mmap(nullptr, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	UASSERT(!is_err(m));
	UEXPECT_EQ(((char *)m)[2 * PAGE], 'c');
	UEXPECT_EQ(ftruncate(fd, PAGE + 10), 0);
	UEXPECT_EQ(((char *)m)[PAGE + 9], 'b');
	UEXPECT_EQ(((char *)m)[PAGE + 10], 0);
	// Growing the file back brings a hole where the page was.
	UEXPECT_EQ(ftruncate(fd, 3 * PAGE), 0);
	UEXPECT_EQ(((char *)m)[2 * PAGE], 0);
	UEXPECT_EQ(munmap(m, 3 * PAGE), 0);
	close(fd);
	unlink("/mm_tr");
}

UTEST(mapping_errors)
{
	int fd = make_file("/mm_err", 1);

	UASSERT(fd >= 0);
	int ro = open("/mm_err", O_RDONLY);
	int wo = open("/mm_err", O_WRONLY);
	UASSERT(ro >= 0 && wo >= 0);
	UEXPECT_EQ(mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, ro, 0), -EACCES);
	UEXPECT_EQ(mmap(nullptr, PAGE, PROT_READ, MAP_SHARED, wo, 0), -EACCES);
	UEXPECT_EQ(mmap(nullptr, PAGE, PROT_READ, MAP_SHARED, 99, 0), -EBADF);
	UEXPECT_EQ(mmap(nullptr, PAGE, PROT_READ, MAP_SHARED | MAP_PRIVATE, fd, 0), -EINVAL);
	UEXPECT_EQ(msync(0x10000001, PAGE, MS_SYNC), -EINVAL);
	UEXPECT_EQ(msync(0x10000000, PAGE, MS_SYNC | MS_ASYNC), -EINVAL);
	UEXPECT_EQ(msync(0x10000000, 0xfffffff0UL, MS_SYNC), -ENOMEM);
	UEXPECT_EQ(readahead(wo, 0, PAGE), -EBADF);
	UEXPECT_EQ(fadvise(fd, 0, -1, 0), -EINVAL);
	UEXPECT_EQ(fadvise(fd, 0, 0, 6), -EINVAL);
	UEXPECT_EQ(fadvise(99, 0, 0, 0), -EBADF);
	for (int advice = 0; advice <= 5; advice++)
		UEXPECT_EQ(fadvise(fd, 0, PAGE, advice), 0);
	// The root is tmpfs: its pages come from nowhere, so there is nothing to read ahead and the
	// hint succeeds doing nothing, as WILLNEED above does.
	UEXPECT_EQ(readahead(fd, 0, PAGE), 0);
	long m = mmap(nullptr, PAGE, PROT_READ, MAP_SHARED, fd, 0);
	UASSERT(!is_err(m));
	UEXPECT_EQ(msync(m, PAGE, MS_INVALIDATE), 0);
	UEXPECT_EQ(munmap(m, PAGE), 0);
	close(ro);
	close(wo);
	close(fd);
	unlink("/mm_err");
}

UTEST(anonymous_shared_mapping_after_fork)
{
	int status = 0;
	long m = mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);

	UASSERT(!is_err(m));
	pid_t pid = fork();
	if (pid == 0) {
		((volatile int *)m)[0] = 42;
		_exit(0);
	}
	UASSERT(pid > 0);
	UEXPECT_EQ(wait4(pid, &status, 0, nullptr), pid);
	UEXPECT_EQ(((volatile int *)m)[0], 42);
	UEXPECT_EQ(munmap(m, PAGE), 0);
}

int main(int argc, char **argv, char **)
{
	return utest_main(argc, argv);
}
