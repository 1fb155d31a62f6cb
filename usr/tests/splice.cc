// Splicing from a program: pipe to tmpfs file and back with and without offsets, pipe to pipe,
// tee, vmsplice by reference (with and without a gift) and out to user memory, sendfile of /proc
// files whole, the errors of the three calls, and the sync calls on tmpfs.
#include "utest.h"
#include "files.h"

// ---- system calls this program needs beyond the runtime's ----
namespace {
enum {
	NR_ioctl = 54,
	NR_fsync = 118,
	NR_fdatasync = 148,
	NR_sendfile64 = 239,
	NR_splice = 313,
	NR_sync_file_range = 314,
	NR_tee = 315,
	NR_vmsplice = 316,
	NR_syncfs = 344,
	NR_umount2 = 52,
};
constexpr int O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0100, O_TRUNC = 01000,
	      O_APPEND = 02000, O_NONBLOCK = 04000;
constexpr unsigned SPLICE_F_NONBLOCK = 2, SPLICE_F_GIFT = 8;
constexpr unsigned FIONREAD = 0x541B;
constexpr long EBADF = 9, EAGAIN = 11, EINVAL = 22, ESPIPE = 29;
constexpr long PAGE = 4096;

struct iovec {
	const void *base;
	unsigned long len;
};

long splice(long in, long long *off_in, long out, long long *off_out, unsigned long len,
	    unsigned flags)
{
	return sys(NR_splice, in, off_in, out, off_out, len, flags);
}
long tee(long in, long out, unsigned long len, unsigned flags) { return sys(NR_tee, in, out, len, flags); }
long vmsplice(long fd, const iovec *iov, unsigned long n, unsigned flags)
{
	return sys(NR_vmsplice, fd, iov, n, flags);
}
long sendfile(long out, long in, long long *off, unsigned long n)
{
	return sys(NR_sendfile64, out, in, off, n);
}
long queued(long fd)
{
	int n = -1;
	long r = sys(NR_ioctl, fd, FIONREAD, &n);
	return r < 0 ? r : n;
}
long lseek_(long fd, long off, int whence) { return sys(__NR_lseek, fd, off, whence); }
long sfr(long fd, long long off, long long n, unsigned flags)
{
	return sys(NR_sync_file_range, fd, (unsigned long)off, (unsigned long)(off >> 32),
		   (unsigned long)n, (unsigned long)(n >> 32), flags);
}
} // namespace
// ---- end of the system-call block ----

static unsigned char data[64 * 1024];
static unsigned char back[256 * 1024];

static void fill(void)
{
	for (unsigned i = 0; i < sizeof(data); i++)
		data[i] = (unsigned char)(i * 13 + (i >> 10));
}


static long read_all(long fd, void *buf, long n)
{
	long got = 0;
	while (got < n) {
		long r = read((int)fd, (char *)buf + got, (size_t)(n - got));
		if (r <= 0)
			return got ? got : r;
		got += r;
	}
	return got;
}

// Into a file at an offset given by pointer (the file position stays), then back out through
// the file position; the bytes survive both ways.
UTEST(pipe_to_file_and_back)
{
	int p[2];

	fill();
	UASSERT(mount_scratch("/splice-tmp"));
	long f = open_("/splice-tmp/a", O_RDWR | O_CREAT | O_TRUNC);
	UASSERT(f >= 0);
	UASSERT(sys(__NR_pipe, p) == 0);

	UEXPECT_EQ(write(p[1], data, 10000), 10000);
	long long off = 100;
	UEXPECT_EQ(splice(p[0], nullptr, f, &off, 10000, 0), 10000);
	UEXPECT_EQ(off, 10100);
	UEXPECT_EQ(lseek_(f, 0, 1), 0);
	UEXPECT_EQ(queued(p[0]), 0);

	UEXPECT_EQ(lseek_(f, 100, 0), 100);
	UEXPECT_EQ(splice(f, nullptr, p[1], nullptr, 65536, 0), 10000);
	UEXPECT_EQ(lseek_(f, 0, 1), 10100);
	UEXPECT_EQ(read_all(p[0], back, 10000), 10000);
	UEXPECT(!memcmp(back, data, 10000));

	// With a pointer on the input the file position stays; at the end there is nothing.
	off = 5000;
	UEXPECT_EQ(splice(f, &off, p[1], nullptr, 3000, 0), 3000);
	UEXPECT_EQ(off, 8000);
	UEXPECT_EQ(lseek_(f, 0, 1), 10100);
	UEXPECT_EQ(read_all(p[0], back, 3000), 3000);
	UEXPECT(!memcmp(back, data + 4900, 3000));
	off = 10100;
	UEXPECT_EQ(splice(f, &off, p[1], nullptr, 3000, 0), 0);

	close(p[0]);
	close(p[1]);
	close((int)f);
	unmount_scratch("/splice-tmp", true);
}

// A writer process feeds the pipe while the reader splices into the file in blocking calls.
UTEST(pipe_to_file_with_a_writer)
{
	int p[2];
	const long total = 200 * 1024;

	fill();
	UASSERT(mount_scratch("/splice-tmp"));
	long f = open_("/splice-tmp/w", O_RDWR | O_CREAT | O_TRUNC);
	UASSERT(f >= 0);
	UASSERT(sys(__NR_pipe, p) == 0);
	pid_t pid = fork();
	if (pid == 0) {
		close(p[0]);
		for (long sent = 0; sent < total;) {
			long n = total - sent < 7000 ? total - sent : 7000;
			long w = write(p[1], data + (sent % 40000), (size_t)n);
			if (w <= 0)
				sys(__NR_exit, 1);
			sent += w;
		}
		sys(__NR_exit, 0);
	}
	UASSERT(pid > 0);
	close(p[1]);
	long moved = 0;
	for (;;) {
		long r = splice(p[0], nullptr, f, nullptr, 1 << 20, 0);
		if (r <= 0) {
			UEXPECT_EQ(r, 0);
			break;
		}
		moved += r;
	}
	UEXPECT_EQ(moved, total);
	int status = -1;
	UEXPECT_EQ(wait4(pid, &status, 0, nullptr), pid);
	UEXPECT(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	UEXPECT_EQ(lseek_(f, 0, 0), 0);
	UEXPECT_EQ(read_all(f, back, total), total);
	bool same = true;
	for (long sent = 0; sent < total; sent += 7000) {
		long n = total - sent < 7000 ? total - sent : 7000;
		if (memcmp(back + sent, data + (sent % 40000), (size_t)n))
			same = false;
	}
	UEXPECT(same);
	close(p[0]);
	close((int)f);
	unmount_scratch("/splice-tmp", true);
}

// Pipe to pipe: part of a buffer and then whole buffers; the order of the bytes is kept.
UTEST(pipe_to_pipe)
{
	int a[2], b[2];

	fill();
	UASSERT(sys(__NR_pipe, a) == 0 && sys(__NR_pipe, b) == 0);
	UEXPECT_EQ(write(a[1], data, 3 * PAGE), 3 * PAGE);
	UEXPECT_EQ(splice(a[0], nullptr, b[1], nullptr, 100, 0), 100);
	UEXPECT_EQ(queued(a[0]), 3 * PAGE - 100);
	UEXPECT_EQ(queued(b[0]), 100);
	UEXPECT_EQ(splice(a[0], nullptr, b[1], nullptr, 1 << 20, 0), 3 * PAGE - 100);
	UEXPECT_EQ(read_all(b[0], back, 3 * PAGE), 3 * PAGE);
	UEXPECT(!memcmp(back, data, 3 * PAGE));
	// Nothing left and no writer: end of data.
	close(a[1]);
	UEXPECT_EQ(splice(a[0], nullptr, b[1], nullptr, 10, 0), 0);
	close(a[0]);
	close(b[0]);
	close(b[1]);
}

// tee copies without consuming; with nothing to copy and a writer, a non-blocking tee waits for
// nothing.
UTEST(tee_between_pipes)
{
	int a[2], b[2];

	fill();
	UASSERT(sys(__NR_pipe, a) == 0 && sys(__NR_pipe, b) == 0);
	UEXPECT_EQ(tee(a[0], b[1], 10, SPLICE_F_NONBLOCK), -EAGAIN);
	UEXPECT_EQ(write(a[1], data, 100), 100);
	UEXPECT_EQ(tee(a[0], b[1], 10, 0), 10);
	UEXPECT_EQ(queued(a[0]), 100);
	UEXPECT_EQ(queued(b[0]), 10);
	UEXPECT_EQ(read_all(b[0], back, 10), 10);
	UEXPECT(!memcmp(back, data, 10));
	UEXPECT_EQ(tee(a[0], b[1], 1000, 0), 100);
	UEXPECT_EQ(read_all(a[0], back, 100), 100);
	UEXPECT(!memcmp(back, data, 100));
	UEXPECT_EQ(read_all(b[0], back, 100), 100);
	UEXPECT(!memcmp(back, data, 100));

	UEXPECT_EQ(tee(a[0], a[1], 10, 0), -EINVAL);
	UEXPECT_EQ(tee(a[1], b[1], 10, 0), -EBADF);
	UEXPECT_EQ(tee(a[0], b[0], 10, 0), -EBADF);
	UEXPECT_EQ(tee(a[0], b[1], 0, 0), 0);
	long f = open_("/", O_RDONLY);
	UEXPECT_EQ(tee(f, b[1], 10, 0), -EINVAL);
	close((int)f);
	close(a[0]);
	close(a[1]);
	close(b[0]);
	close(b[1]);
}

static unsigned char user_pages[3 * PAGE] __attribute__((aligned(4096)));

// vmsplice lends the pages themselves: a change made after the call shows in what is read.
// A segment across a page boundary becomes two buffers; a gift changes nothing for the reader.
UTEST(vmsplice_by_reference)
{
	int p[2];

	static const unsigned modes[] = { 0u, SPLICE_F_GIFT };
	for (unsigned flags : modes) {
		UASSERT(sys(__NR_pipe, p) == 0);
		memset(user_pages, 'a', sizeof(user_pages));
		iovec iov[2] = { { user_pages + PAGE - 50, 100 }, { user_pages + 2 * PAGE, PAGE } };
		UEXPECT_EQ(vmsplice(p[1], iov, 2, flags), 100 + PAGE);
		user_pages[PAGE - 50] = 'X';
		user_pages[PAGE + 49] = 'Y';
		user_pages[2 * PAGE] = 'Z';
		UEXPECT_EQ(read_all(p[0], back, 100 + PAGE), 100 + PAGE);
		UEXPECT_EQ(back[0], 'X');
		UEXPECT_EQ(back[99], 'Y');
		UEXPECT_EQ(back[100], 'Z');
		UEXPECT_EQ(back[100 + PAGE - 1], 'a');
		close(p[0]);
		close(p[1]);
	}
}

// Out of a pipe into scattered user memory; the pipe is consumed.
UTEST(vmsplice_to_user)
{
	int p[2];
	static char one[10], two[30];

	fill();
	UASSERT(sys(__NR_pipe, p) == 0);
	UEXPECT_EQ(write(p[1], data, 35), 35);
	iovec iov[2] = { { one, sizeof(one) }, { two, sizeof(two) } };
	UEXPECT_EQ(vmsplice(p[0], iov, 2, 0), 35);
	UEXPECT(!memcmp(one, data, 10));
	UEXPECT(!memcmp(two, data + 10, 25));
	UEXPECT_EQ(queued(p[0]), 0);
	UEXPECT_EQ(vmsplice(p[0], iov, 2, SPLICE_F_NONBLOCK), -EAGAIN);
	close(p[0]);
	close(p[1]);
}

UTEST(vmsplice_errors)
{
	int p[2];
	static iovec many[1025];

	UASSERT(sys(__NR_pipe, p) == 0);
	for (auto &v : many)
		v = { user_pages, 1 };
	UEXPECT_EQ(vmsplice(p[1], many, 1025, 0), -EINVAL);
	UEXPECT_EQ(vmsplice(p[1], many, 0, 0), 0);
	UEXPECT_EQ(vmsplice(999, many, 1, 0), -EBADF);
	// A range that wraps around the address space.
	iovec wrap = { (const void *)0xfffff000, 0x2000 };
	UEXPECT_EQ(vmsplice(p[1], &wrap, 1, 0), -14);
	long f = open_("/", O_RDONLY);
	UEXPECT_EQ(vmsplice(f, many, 1, 0), -EBADF);
	close((int)f);
	close(p[0]);
	close(p[1]);
}

// The checks of splice, in the order the call makes them.
UTEST(splice_errors)
{
	int p[2], q[2];
	long long off = 0;

	UASSERT(mount_scratch("/splice-tmp"));
	long f = open_("/splice-tmp/e", O_RDWR | O_CREAT | O_TRUNC);
	long g = open_("/splice-tmp/e", O_WRONLY | O_APPEND);
	UASSERT(f >= 0 && g >= 0);
	UASSERT(sys(__NR_pipe, p) == 0 && sys(__NR_pipe, q) == 0);
	UEXPECT_EQ(write(p[1], "hello", 5), 5);

	struct {
		long in;
		long long *off_in;
		long out;
		long long *off_out;
		unsigned flags;
		long want;
	} cases[] = {
		{ 999, nullptr, 998, nullptr, 0, -EBADF },
		{ p[1], nullptr, f, nullptr, 0, -EBADF }, // input not readable
		{ p[0], nullptr, p[0], nullptr, 0, -EBADF }, // output not writable
		{ p[0], &off, q[1], nullptr, 0, -ESPIPE },
		{ p[0], nullptr, q[1], &off, 0, -ESPIPE },
		{ p[0], nullptr, p[1], nullptr, 0, -EINVAL }, // the same pipe
		{ f, nullptr, f, nullptr, 0, -EINVAL },	  // two files
		{ p[0], &off, f, nullptr, 0, -ESPIPE },
		{ f, nullptr, p[1], &off, 0, -ESPIPE },
		{ p[0], nullptr, g, nullptr, 0, -EINVAL }, // appending output
		{ q[0], nullptr, f, nullptr, SPLICE_F_NONBLOCK, -EAGAIN },
		{ f, nullptr, p[1], nullptr, SPLICE_F_NONBLOCK, 0 }, // empty file
	};
	for (auto &c : cases)
		UEXPECT_EQ(splice(c.in, c.off_in, c.out, c.off_out, 5, c.flags), c.want);
	UEXPECT_EQ(splice(999, nullptr, 998, nullptr, 0, 0), 0);
	long long neg = -1;
	UEXPECT_EQ(splice(p[0], nullptr, f, &neg, 5, 0), -EINVAL);
	UEXPECT_EQ(splice(p[0], nullptr, f, (long long *)8, 5, 0), -14);
	UEXPECT_EQ(queued(p[0]), 5);

	// A full pipe refuses a non-blocking splice into it.
	fill();
	UEXPECT_EQ(write((int)f, data, sizeof(data)), (long)sizeof(data));
	long long zero = 0;
	UEXPECT_EQ(sys(__NR_fcntl, q[1], 4 /* F_SETFL */, O_NONBLOCK), 0);
	while (write(q[1], data, PAGE) > 0)
		;
	UEXPECT_EQ(splice(f, &zero, q[1], nullptr, 100, SPLICE_F_NONBLOCK), -EAGAIN);

	close(p[0]);
	close(p[1]);
	close(q[0]);
	close(q[1]);
	close((int)f);
	close((int)g);
	unmount_scratch("/splice-tmp", true);
}

// What cat does with sendfile: the whole file, in as many calls as it takes, the same bytes a
// plain read gives.
UTEST(sendfile_of_proc_files)
{
	static char by_read[64 * 1024];
	static const char *const files[] = { "/proc/self/maps", "/proc/self/mountinfo",
					     "/proc/iomem", "/proc/ioports", "/proc/version" };

	UASSERT(mount_proc());
	UASSERT(mount_scratch("/splice-tmp"));
	for (const char *name : files) {
		long in = open_(name, O_RDONLY);
		if (in < 0) {
			UEXPECT_EQ(in, 0);
			continue;
		}
		long n = read_all(in, by_read, sizeof(by_read));
		close((int)in);
		UEXPECT(n > 0);

		in = open_(name, O_RDONLY);
		long out = open_("/splice-tmp/copy", O_RDWR | O_CREAT | O_TRUNC);
		UASSERT(in >= 0 && out >= 0);
		long total = 0, r;
		while ((r = sendfile(out, in, nullptr, 0x7fffffff)) > 0)
			total += r;
		UEXPECT_EQ(r, 0);
		UEXPECT_EQ(total, n);
		UEXPECT_EQ(lseek_(out, 0, 0), 0);
		UEXPECT_EQ(read_all(out, back, total), total);
		if (memcmp(back, by_read, (size_t)n))
			utest_fail(t, __FILE__, __LINE__, "%s differs from what read gives", name);
		close((int)in);
		close((int)out);
	}
	unmount_scratch("/splice-tmp", true);
}

// tmpfs to tmpfs with sendfile and an offset pointer, past what one round of the private pipe
// carries.
UTEST(sendfile_between_files)
{
	fill();
	UASSERT(mount_scratch("/splice-tmp"));
	long in = open_("/splice-tmp/s", O_RDWR | O_CREAT | O_TRUNC);
	long out = open_("/splice-tmp/d", O_RDWR | O_CREAT | O_TRUNC);
	UASSERT(in >= 0 && out >= 0);
	for (int i = 0; i < 3; i++)
		UEXPECT_EQ(write((int)in, data, sizeof(data)), (long)sizeof(data));
	long long off = 1000;
	UEXPECT_EQ(sendfile(out, in, &off, 200000), 3 * (long)sizeof(data) - 1000);
	UEXPECT_EQ(off, 3 * (long)sizeof(data));
	UEXPECT_EQ(lseek_(out, 0, 0), 0);
	UEXPECT_EQ(read_all(out, back, sizeof(back)), 3 * (long)sizeof(data) - 1000);
	UEXPECT(!memcmp(back, data + 1000, sizeof(data) - 1000));
	UEXPECT(!memcmp(back + sizeof(data) - 1000, data, sizeof(data)));
	close((int)in);
	close((int)out);
	unmount_scratch("/splice-tmp", true);
}

UTEST(sync_calls_on_tmpfs)
{
	int p[2];

	UASSERT(mount_scratch("/splice-tmp"));
	long f = open_("/splice-tmp/y", O_RDWR | O_CREAT | O_TRUNC);
	UASSERT(f >= 0);
	UEXPECT_EQ(write((int)f, "data", 4), 4);
	UEXPECT_EQ(sys(__NR_sync), 0);
	UEXPECT_EQ(sys(NR_syncfs, f), 0);
	UEXPECT_EQ(sys(NR_fsync, f), 0);
	UEXPECT_EQ(sys(NR_fdatasync, f), 0);
	UEXPECT_EQ(sfr(f, 0, 0, 7), 0);
	UEXPECT_EQ(sfr(f, 0, 0, 8), -EINVAL);
	UEXPECT_EQ(sfr(f, -1, 0, 2), -EINVAL);
	UEXPECT_EQ(sfr(f, 1LL << 62, 1LL << 62, 2), -EINVAL);
	UEXPECT_EQ(sys(NR_fsync, 999), -EBADF);
	UEXPECT_EQ(sys(NR_syncfs, 999), -EBADF);
	UASSERT(sys(__NR_pipe, p) == 0);
	UEXPECT_EQ(sys(NR_fsync, p[0]), -EINVAL);
	UEXPECT_EQ(sfr(p[0], 0, 0, 2), -ESPIPE);
	close(p[0]);
	close(p[1]);
	UEXPECT_EQ(lseek_(f, 0, 0), 0);
	char buf[4];
	UEXPECT_EQ(read((int)f, buf, 4), 4);
	UEXPECT(!memcmp(buf, "data", 4));
	close((int)f);
	unmount_scratch("/splice-tmp", true);
}

// vm.drop_caches takes 1 to 4 from root; reading it back shows the last value written.
UTEST(drop_caches_setting)
{
	static const struct {
		const char *text;
		long want;
	} writes[] = { { "3\n", 2 }, { "1", 1 }, { "0", -EINVAL }, { "5", -EINVAL } };

	UASSERT(mount_proc());
	for (const auto &w : writes) {
		long fd = open_("/proc/sys/vm/drop_caches", O_WRONLY);
		UASSERT(fd >= 0);
		UEXPECT_EQ(write((int)fd, w.text, strlen(w.text)), w.want);
		close((int)fd);
	}
	char buf[8] = {};
	long fd = open_("/proc/sys/vm/drop_caches", O_RDONLY);
	UASSERT(fd >= 0);
	UEXPECT_EQ(read((int)fd, buf, sizeof(buf)), 2);
	UEXPECT(!memcmp(buf, "1\n", 2));
	close((int)fd);
}

int main(int argc, char **argv, char **)
{
	return utest_main(argc, argv);
}
