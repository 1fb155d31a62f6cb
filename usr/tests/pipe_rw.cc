// Pipe transfers from a program whose buffers run into an unmapped page: read and write report
// the fault as readv and writev of the same single buffer do, and the pipe keeps exactly the data
// it had, or took, before the faulting piece.
#include "utest.h"

namespace {
enum { NR_ioctl = 54 };
constexpr unsigned FIONREAD = 0x541B;
constexpr long EFAULT = 14;
constexpr long PAGE = 4096;

struct iovec {
	void *base;
	unsigned long len;
};

long queued(long fd)
{
	int n = -1;
	long r = sys(NR_ioctl, fd, FIONREAD, &n);
	return r < 0 ? r : n;
}

long do_write(bool vec, int fd, void *buf, unsigned long n)
{
	iovec iov = { buf, n };
	return vec ? sys(__NR_writev, fd, &iov, 1) : write(fd, buf, n);
}

long do_read(bool vec, int fd, void *buf, unsigned long n)
{
	iovec iov = { buf, n };
	return vec ? sys(__NR_readv, fd, &iov, 1) : read(fd, buf, n);
}
} // namespace

// Each case: bytes queued before, where the buffer starts before the unmapped page, its length,
// and what the call returns and leaves queued.
UTEST(faults_leave_the_ring_as_it_was)
{
	static const struct {
		bool write;
		long queued_before, ahead, len, result, queued_after;
	} cases[] = {
		{ true, 0, 0, 10, -EFAULT, 0 },	       // nothing of the buffer is mapped
		{ true, 0, 10, 20, -EFAULT, 0 },       // a new buffer's piece faults half way
		{ true, 5, 10, 20, -EFAULT, 5 },       // so does the top-up of the last buffer
		{ true, 0, 10, 10, 10, 10 },	       // ends just before the unmapped page
		{ true, 5, 100, 5000, -EFAULT, 5 },    // more than a page, the top-up faults
		{ false, 10, 0, 10, -EFAULT, 10 },     // reading into nothing mapped
		{ false, 20, 10, 20, -EFAULT, 20 },    // the piece read faults half way
		{ false, 20, 10, 10, 10, 10 },	       // ends just before the unmapped page
	};
	long map = sys(__NR_mmap2, 0, 2 * PAGE, 3, 0x22 /* MAP_PRIVATE | MAP_ANONYMOUS */, -1, 0);
	UASSERT((unsigned long)map < (unsigned long)-4095L);
	UASSERT(sys(__NR_mprotect, map + PAGE, PAGE, 0) == 0);
	char *hole = (char *)(map + PAGE);
	static char fill[64];

	for (int i = 0; i < 64; i++)
		fill[i] = (char)('a' + i % 26);
	for (int v = 0; v < 2; v++) {
		bool vec = v == 1;
		for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
			const auto &c = cases[i];
			int fd[2];

			UASSERT(sys(__NR_pipe, fd) == 0);
			if (c.queued_before)
				UEXPECT_EQ(write(fd[1], fill, (size_t)c.queued_before), c.queued_before);
			for (long k = 0; k < c.ahead; k++)
				hole[k - c.ahead] = (char)('A' + k % 26);
			long r = c.write ? do_write(vec, fd[1], hole - c.ahead, (unsigned long)c.len)
					 : do_read(vec, fd[0], hole - c.ahead, (unsigned long)c.len);
			if (r != c.result || queued(fd[0]) != c.queued_after)
				utest_fail(t, __FILE__, __LINE__,
					   "%s case %u (%s): %ld, %ld queued", c.write ? "write" : "read",
					   i, vec ? "vector" : "plain", r, queued(fd[0]));
			// What stays queued is what was there, then what was written before the fault.
			char back[64];
			long n = queued(fd[0]);
			if (n > 0 && n <= 64) {
				UEXPECT_EQ(read(fd[0], back, (size_t)n), n);
				for (long k = 0; k < n; k++) {
					char want = k < c.queued_before ? fill[k]
									: (char)('A' + (k - c.queued_before) % 26);
					if (!c.write && c.result > 0)
						want = fill[k + c.result];
					if (back[k] != want) {
						utest_fail(t, __FILE__, __LINE__, "case %u (%s): byte %ld",
							   i, vec ? "vector" : "plain", k);
						break;
					}
				}
			}
			close(fd[0]);
			close(fd[1]);
		}
	}
	munmap(map, 2 * PAGE);
}

int main(int argc, char **argv, char **)
{
	return utest_main(argc, argv);
}
