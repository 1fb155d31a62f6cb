// The requests every file answers before its own handler sees them: block size, extent maps on
// a file system without them, block mapping, asynchronous mode, freeze and thaw, and space
// reservation, with their refusals.
#include "utest.h"
#include "files.h"

// ---- system calls this program needs beyond the runtime's ----
namespace {
constexpr int O_RDWR = 2, O_CREAT = 0100, O_ASYNC = 020000;
constexpr int F_GETFL = 3;
constexpr long EPERM = 1, EFAULT = 14, EINVAL = 22, ENOTTY = 25, EOPNOTSUPP = 95;
constexpr unsigned FIBMAP = 1, FIGETBSZ = 2, FIOASYNC = 0x5452, FIONREAD = 0x541B,
		       FIFREEZE = 0xC0045877, FITHAW = 0xC0045878, FS_IOC_FIEMAP = 0xC020660B,
		       FS_IOC_RESVSP64 = 0x402C582A;

struct space_resv {
	short l_type, l_whence;
	long long l_start, l_len;
	int l_sysid;
	unsigned l_pid;
	int l_pad[4];
} __attribute__((packed));
static_assert(sizeof(struct space_resv) == 44);

long open(const char *path, int flags) { return sys(__NR_open, path, flags, 0644); }
long ioctl(long fd, unsigned cmd, const void *arg) { return sys(__NR_ioctl, fd, cmd, arg); }
} // namespace
// ---- end of the system-call block ----

#define DIR "/gioctl_t"

static const int zero = 0, one = 1;

static long tmpfs_file(const char *name)
{
	static char path[64];

	sys(__NR_mkdir, DIR, 0755);
	if (sys(__NR_mount, "none", DIR, "tmpfs", 0, nullptr))
		return -1;
	snprintf(path, sizeof(path), DIR "/%s", name);
	return open(path, O_RDWR | O_CREAT);
}

UTEST(tmpfs_file_requests)
{
	static char data[1000];
	int v = 0;

	long fd = tmpfs_file("a");
	UASSERT(fd >= 0);
	UASSERT(write((int)fd, data, sizeof(data)) == sizeof(data));
	UEXPECT_EQ(sys(__NR_lseek, fd, 100, 0), 100);
	UEXPECT_EQ(ioctl(fd, FIONREAD, &v), 0);
	UEXPECT_EQ(v, 900);
	UEXPECT_EQ(ioctl(fd, FIGETBSZ, &v), 0);
	UEXPECT_EQ(v, 4096);
	UEXPECT_EQ(ioctl(fd, FIGETBSZ, (void *)0xc0000000), -EFAULT);

	// No extent map and no block map on a file system in memory.
	static unsigned long long fm[4 + 7] = { 0, 4096, 1ULL << 32 };
	UEXPECT_EQ(ioctl(fd, FS_IOC_FIEMAP, fm), -EOPNOTSUPP);
	v = 0;
	UEXPECT_EQ(ioctl(fd, FIBMAP, &v), -EINVAL);

	// Asynchronous mode: a file without the operation refuses only a change.
	UEXPECT_EQ(ioctl(fd, FIOASYNC, &zero), 0);
	UEXPECT_EQ(ioctl(fd, FIOASYNC, &one), -ENOTTY);
	UEXPECT_EQ(sys(__NR_fcntl64, fd, F_GETFL) & O_ASYNC, 0);

	// Freezing needs a file system that can freeze.
	UEXPECT_EQ(ioctl(fd, FIFREEZE, nullptr), -EOPNOTSUPP);

	// Space reservation from the position, the size, or as given; the size stays.
	static const struct {
		short whence;
		long long start, len;
		long want;
		long long blocks_at_least; // 512-byte units
	} cases[] = {
		{ 1, 0, 8192, 0, 16 },		  // [100, 8292) from the position
		{ 2, 8192, 4096, 0, 32 },	  // [9192, 13288) from the size
		{ 0, 65536, 4096, 0, 40 },
		{ 3, 0, 4096, -EINVAL, 0 },
		{ 0, -4096, 4096, -EINVAL, 0 },
		{ 0, 0, 0, -EINVAL, 0 },
	};
	for (const auto &c : cases) {
		struct space_resv sr = {};
		struct stat64 st;

		sr.l_whence = c.whence;
		sr.l_start = c.start;
		sr.l_len = c.len;
		UEXPECT_EQ(ioctl(fd, FS_IOC_RESVSP64, &sr), c.want);
		UASSERT(sys(__NR_fstat64, fd, &st) == 0);
		UEXPECT_EQ(st.st_size, 1000);
		if (c.want == 0)
			UEXPECT(st.st_blocks >= (unsigned long long)c.blocks_at_least);
	}
	UEXPECT_EQ(ioctl(fd, FS_IOC_RESVSP64, (void *)0xc0000000), -EFAULT);
	close((int)fd);
	UEXPECT_EQ(sys(__NR_umount, DIR), 0);
}

// A pipe has the operation: the mode follows the request both ways.
UTEST(pipe_async_mode)
{
	int p[2];

	UASSERT(sys(__NR_pipe, p) == 0);
	UEXPECT_EQ(ioctl(p[0], FIOASYNC, &one), 0);
	UEXPECT_EQ(sys(__NR_fcntl64, p[0], F_GETFL) & O_ASYNC, O_ASYNC);
	UEXPECT_EQ(ioctl(p[0], FIOASYNC, &zero), 0);
	UEXPECT_EQ(sys(__NR_fcntl64, p[0], F_GETFL) & O_ASYNC, 0);
	UEXPECT_EQ(ioctl(p[0], FIOASYNC, nullptr), -EFAULT);
	close(p[0]);
	close(p[1]);
}

// Freezing and thawing need the administrator's right, checked before anything else.
UTEST(freeze_needs_the_right)
{
	pid_t pid = fork();

	if (pid == 0) {
		int bad = 0;
		long fd = open("/", 0);

		bad |= (fd < 0) << 0;
		bad |= (sys(__NR_setuid32, 1000) != 0) << 1;
		bad |= (ioctl(fd, FIFREEZE, nullptr) != -EPERM) << 2;
		bad |= (ioctl(fd, FITHAW, nullptr) != -EPERM) << 3;
		_exit(bad);
	}
	UASSERT(pid > 0);
	UEXPECT_EQ(wait_status(pid), 0);
}

int main(int argc, char **argv, char **) { return utest_main(argc, argv); }
