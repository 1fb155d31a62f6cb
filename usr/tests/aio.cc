// Native asynchronous I/O as a program sees it: contexts and their ring in the process, the
// global charge in /proc/sys/fs/aio-nr, submissions with their refusals, completions read
// through io_getevents or straight from the ring, eventfd notification, a full ring, and the end
// of contexts by io_destroy and by process exit.
#include "utest.h"
#include "files.h"

// Drives the aio system calls directly through thin wrappers and compares raw results, where a
// refusal is a negative error number. A test typically creates a context with io_setup, fills
// request blocks with make_iocb, submits them, reaps events with io_getevents and destroys the
// context. The handle doubles as the address of the mapped ring, so some tests cast it and read or
// change the ring words themselves. The charge is global to the system, so tests that measure it
// compare with an earlier reading or insist on starting from zero.
#define EBADF 9
#define EAGAIN 11
#define EFAULT 14
#define EINVAL 22
#define O_RDONLY 0
#define O_WRONLY 1
#define O_RDWR 2

// These are the 32-bit x86 system call numbers; on another architecture they would reach different
// calls.
enum : long {
	NR_io_setup = 245, NR_io_destroy = 246, NR_io_getevents = 247, NR_io_submit = 248,
	NR_io_cancel = 249, NR_eventfd2 = 328, NR_memfd_create = 356,
};

struct iocb {
	uint64_t aio_data;
	uint32_t aio_key, aio_reserved1;
	uint16_t aio_lio_opcode;
	int16_t aio_reqprio;
	uint32_t aio_fildes;
	uint64_t aio_buf, aio_nbytes;
	int64_t aio_offset;
	uint64_t aio_reserved2;
	uint32_t aio_flags, aio_resfd;
};
static_assert(sizeof(struct iocb) == 64);

struct io_event {
	uint64_t data, obj;
	int64_t res, res2;
};

// Layout of the memory a context handle points to: eight 32-bit words, 32 bytes in all, then the
// event slots. The tests access it through volatile pointers because the kernel changes it behind
// the compiler's back.
struct aio_ring {
	unsigned id, nr, head, tail, magic, compat_features, incompat_features, header_length;
	struct io_event events[];
};

enum { PREAD = 0, PWRITE = 1, FSYNC = 2, NOOP = 6, PREADV = 7, PWRITEV = 8 };

static long io_setup(unsigned nr, unsigned long *h) { return sys(NR_io_setup, nr, h); }
static long io_destroy(unsigned long h) { return sys(NR_io_destroy, h); }
static long io_submit(unsigned long h, long nr, struct iocb **v) { return sys(NR_io_submit, h, nr, v); }
static long io_getevents(unsigned long h, long min, long nr, struct io_event *ev,
			 const struct ktimespec *ts)
{
	return sys(NR_io_getevents, h, min, nr, ev, ts);
}

// Starts from a zeroed block, which matters because submission refuses nonzero reserved fields.
// The buffer goes through unsigned long so that a 32-bit address widens without sign extension.
static struct iocb make_iocb(int op, int fd, void *buf, uint64_t len, int64_t off, uint64_t data)
{
	struct iocb cb = {};
	cb.aio_lio_opcode = (uint16_t)op;
	cb.aio_fildes = (uint32_t)fd;
	cb.aio_buf = (unsigned long)buf;
	cb.aio_nbytes = len;
	cb.aio_offset = off;
	cb.aio_data = data;
	return cb;
}

// The address of the parameter serves as a one-element pointer array. It lives until io_submit
// returns, while the block itself belongs to the caller.
static long submit_one(unsigned long h, struct iocb *cb) { return io_submit(h, 1, &cb); }

// With a minimum of 0 this makes io_getevents a poll: it takes what is there and does not sleep.
static const struct ktimespec no_wait = { 0, 0 };

static int memfd(void) { return (int)sys(NR_memfd_create, "aio", 0); }

// Returns the global charge, or -1 if it can't be read. Results of mkdir and mount are ignored, so
// a directory or mount left by an earlier call does no harm; a real failure shows up at the open.
// Parsing stops at the first non-digit, so "16\n" gives 1, then 16.
static long aio_nr(void)
{
	char buf[32] = {};
	sys(__NR_mkdir, "/proc", 0555);
	sys(__NR_mount, "proc", "/proc", "proc", 0, nullptr);
	long fd = sys(__NR_open, "/proc/sys/fs/aio-nr", O_RDONLY, 0);
	if (fd < 0)
		return -1;
	long n = read((int)fd, buf, sizeof(buf) - 1);
	close((int)fd);
	if (n <= 0)
		return -1;
	long v = 0;
	for (const char *p = buf; *p >= '0' && *p <= '9'; p++)
		v = v * 10 + (*p - '0');
	return v;
}

// Each case breaks one rule. For the ring size, 0x400001 requests double to 0x800002 events of 32
// bytes, 64 bytes more than 256 MiB. 70000 is small enough for that check but above the limit of
// 65536.
UTEST(setup_refusals)
{
	unsigned long h = 0;
	unsigned long busy = 1;

	struct {
		const char *what;
		unsigned nr;
		unsigned long *handle;
		long err;
	} cases[] = {
		{ "no events", 0, &h, -EINVAL },
		{ "handle word not zero", 1, &busy, -EINVAL },
		{ "handle word unreadable", 1, (unsigned long *)8, -EFAULT },
		{ "ring past 256 MiB", 0x400001, &h, -EINVAL },
		{ "over the global limit", 70000, &h, -EAGAIN },
	};
	for (auto &c : cases) {
		long r = io_setup(c.nr, c.handle);
		if (r != c.err)
			utest_fail(t, __FILE__, __LINE__, "%s: %ld, not %ld", c.what, r, c.err);
	}
	// A refused set-up must leave the handle word untouched, or the next case using it would fail
	// for the wrong reason.
	UEXPECT_EQ(h, 0);
}

UTEST(ring_header_and_charge)
{
	unsigned long h = 0;
	long before = aio_nr();
	UASSERT(before >= 0);
	UASSERT(io_setup(1, &h) == 0);
	UASSERT(h != 0 && (h & 4095) == 0);
	// The request count is raised to 4 per CPU and doubled.
	long charge = aio_nr() - before;
	// One CPU gives 4 * 2 = 8, two give 16, so the charge is a multiple of 8 whatever the machine.
	UEXPECT(charge >= 8 && charge % 8 == 0);
	auto *ring = (volatile struct aio_ring *)h;
	UEXPECT_EQ(ring->magic, 0xa10a10a1u);
	// One 4096-byte page less the 32-byte header leaves 4064 bytes, room for 127 events of 32
	// bytes.
	UEXPECT_EQ(ring->nr, 127);
	UEXPECT_EQ(ring->head, 0);
	UEXPECT_EQ(ring->tail, 0);
	UEXPECT_EQ(ring->compat_features, 1);
	UEXPECT_EQ(ring->incompat_features, 0);
	UEXPECT_EQ(ring->header_length, 32);
	UEXPECT_EQ(io_destroy(h), 0);
	UEXPECT_EQ(aio_nr(), before);
	// A second destroy must be refused as an unknown handle, not release the charge twice.
	UEXPECT_EQ(io_destroy(h), -EINVAL);
}

UTEST(write_then_read_back)
{
	unsigned long h = 0;
	int fd = memfd();
	char out[6] = "hello", in[8] = {}, tail[4];
	struct io_event ev[4];
	UASSERT(fd >= 0 && io_setup(8, &h) == 0);

	struct iocb w = make_iocb(PWRITE, fd, out, 5, 100, 0x1111);
	// A nonzero key beforehand proves that submission writes the field, which must come back as 0.
	w.aio_key = 0x55;
	UEXPECT_EQ(submit_one(h, &w), 1);
	UEXPECT_EQ(w.aio_key, 0);
	UEXPECT_EQ(io_getevents(h, 1, 4, ev, nullptr), 1);
	UEXPECT_EQ(ev[0].data, 0x1111);
	UEXPECT_EQ(ev[0].obj, (unsigned long)&w);
	UEXPECT_EQ(ev[0].res, 5);
	UEXPECT_EQ(ev[0].res2, 0);

	struct iovec_ {
		void *base;
		size_t len;
	} iov[2] = { { in, 2 }, { in + 2, 3 } };
	struct iocb r = make_iocb(PREADV, fd, iov, 2, 100, 0x2222);
	// The file ends at 100 + 5 = 105, so this read starts exactly at the end and must complete
	// with 0 bytes, not an error.
	struct iocb past = make_iocb(PREAD, fd, tail, 4, 105, 0x3333);
	struct iocb *both[2] = { &r, &past };
	UEXPECT_EQ(io_submit(h, 2, both), 2);
	UEXPECT_EQ(io_getevents(h, 2, 4, ev, nullptr), 2);
	// Events are matched by their data word because the test does not rely on completion order.
	for (int i = 0; i < 2; i++)
		UEXPECT_EQ(ev[i].res, ev[i].data == 0x2222 ? 5 : 0);
	UEXPECT(!memcmp(in, "hello", 5));
	close(fd);
	UEXPECT_EQ(io_destroy(h), 0);
}

UTEST(submission_refusals)
{
	unsigned long h = 0;
	int fd = memfd(), efd = (int)sys(NR_eventfd2, 0, 0);
	char buf[16];
	UASSERT(fd >= 0 && efd >= 0 && io_setup(8, &h) == 0);
	// Needs a file that exists, opened for reading, so that the write case fails on the
	// descriptor's mode and not on a missing file.
	long wo = sys(__NR_open, "/tests/aio", O_RDONLY, 0);
	UASSERT(wo >= 0);

	struct iocb base = make_iocb(PREAD, fd, buf, sizeof(buf), 0, 0);
	struct {
		const char *what;
		struct iocb cb;
		long err;
	} cases[] = {
		{ "reserved1", base, -EINVAL },
		{ "reserved2", base, -EINVAL },
		{ "buffer above 4 GiB", base, -EINVAL },
		{ "negative count", base, -EINVAL },
		{ "bad descriptor", base, -EBADF },
		{ "write on a read-only descriptor", base, -EBADF },
		{ "no-op operation", base, -EINVAL },
		{ "unknown operation", base, -EINVAL },
		{ "sync without the operation", base, -EINVAL },
		{ "eventfd that is no eventfd", base, -EINVAL },
		{ "eventfd not open", base, -EBADF },
		{ "buffer unwritable", base, -EFAULT },
	};
	cases[0].cb.aio_reserved1 = 1;
	cases[1].cb.aio_reserved2 = 1;
	// One past the largest 32-bit address: truncated to a pointer it would silently become 0.
	cases[2].cb.aio_buf = 1ULL << 32;
	// As a signed 32-bit size this is negative.
	cases[3].cb.aio_nbytes = 0x80000000u;
	cases[4].cb.aio_fildes = 999;
	cases[5].cb.aio_fildes = (uint32_t)wo;
	cases[5].cb.aio_lio_opcode = PWRITE;
	cases[6].cb.aio_lio_opcode = NOOP;
	cases[7].cb.aio_lio_opcode = 42;
	cases[8].cb.aio_lio_opcode = FSYNC;
	// Flag 1 makes the kernel look at aio_resfd; without it the descriptor there would be ignored.
	cases[9].cb.aio_flags = 1;
	cases[9].cb.aio_resfd = (uint32_t)fd;
	cases[10].cb.aio_flags = 1;
	cases[10].cb.aio_resfd = 999;
	cases[11].cb.aio_buf = 0xc0000000u;
	for (auto &c : cases) {
		long r = submit_one(h, &c.cb);
		// The range check of a read into kernel memory is the read's own: it completes with
		// the error instead of failing at submission.
		if (c.cb.aio_buf == 0xc0000000u && r == 1) {
			struct io_event ev;
			r = io_getevents(h, 1, 1, &ev, nullptr) == 1 ? ev.res : -1;
		}
		if (r != c.err)
			utest_fail(t, __FILE__, __LINE__, "%s: %ld, not %ld", c.what, r, c.err);
	}
	// Nothing was completed by a refused submission.
	struct io_event ev[2];
	UEXPECT_EQ(io_getevents(h, 0, 2, ev, &no_wait), 0);

	// Three blocks, the second refused: one submitted, the third never looked at.
	struct iocb a = base, b = base, c = base;
	b.aio_fildes = 999;
	// Submission clears the key, as write_then_read_back shows, so a surviving 0x77 proves the
	// block was not touched.
	c.aio_key = 0x77;
	struct iocb *three[3] = { &a, &b, &c };
	// Once a block has been accepted the call returns the count so far, and the error of the
	// second block is not reported.
	UEXPECT_EQ(io_submit(h, 3, three), 1);
	UEXPECT_EQ(c.aio_key, 0x77);
	UEXPECT_EQ(io_getevents(h, 1, 2, ev, nullptr), 1);

	UEXPECT_EQ(io_submit(h, -1, three), -EINVAL);
	UEXPECT_EQ(io_submit(h, 0, three), 0);
	UEXPECT_EQ(io_submit(h, 1, (struct iocb **)8), -EFAULT);
	UEXPECT_EQ(io_submit(h + 4096, 1, three), -EINVAL);
	close((int)wo);
	close(efd);
	close(fd);
	UEXPECT_EQ(io_destroy(h), 0);
	UEXPECT_EQ(io_submit(h, 1, three), -EINVAL);
}

// Each completion adds 1 to the eventfd, so one 8-byte read returns the sum of 3. The descriptor
// is blocking, so the read has to follow the submission. Reading the counter does not consume the
// events, which are still reaped afterwards.
UTEST(eventfd_counts_completions)
{
	unsigned long h = 0;
	int fd = memfd(), efd = (int)sys(NR_eventfd2, 0, 0);
	char buf[4] = "abc";
	UASSERT(fd >= 0 && efd >= 0 && io_setup(8, &h) == 0);
	struct iocb cb[3];
	struct iocb *v[3];
	for (int i = 0; i < 3; i++) {
		cb[i] = make_iocb(PWRITE, fd, buf, 3, i * 3, (uint64_t)i);
		cb[i].aio_flags = 1;
		cb[i].aio_resfd = (uint32_t)efd;
		v[i] = &cb[i];
	}
	UEXPECT_EQ(io_submit(h, 3, v), 3);
	uint64_t count = 0;
	UEXPECT_EQ(read(efd, &count, 8), 8);
	UEXPECT_EQ(count, 3);
	struct io_event ev[3];
	UEXPECT_EQ(io_getevents(h, 3, 3, ev, nullptr), 3);
	close(efd);
	close(fd);
	UEXPECT_EQ(io_destroy(h), 0);
}

UTEST(getevents_ranges_and_timeout)
{
	unsigned long h = 0;
	int fd = memfd();
	char buf[4];
	struct io_event ev[4];
	UASSERT(fd >= 0 && io_setup(8, &h) == 0);
	UEXPECT_EQ(io_getevents(h, 2, 1, ev, nullptr), -EINVAL);
	UEXPECT_EQ(io_getevents(h, -1, 1, ev, nullptr), -EINVAL);
	UEXPECT_EQ(io_getevents(h + 4096, 0, 1, ev, nullptr), -EINVAL);
	UEXPECT_EQ(io_getevents(h, 0, 1, ev, (struct ktimespec *)8), -EFAULT);

	struct iocb cb = make_iocb(PREAD, fd, buf, 4, 0, 9);
	UEXPECT_EQ(submit_one(h, &cb), 1);
	// One event within the time: the call returns it when the time is up.
	struct ktimespec wait = { 0, 200 * 1000 * 1000 };
	// Asks for at least 2 events when 1 exists, so the call waits out the 200 ms and returns the 1
	// it has.
	UEXPECT_EQ(io_getevents(h, 2, 4, ev, &wait), 1);
	UEXPECT_EQ(ev[0].data, 9);
	UEXPECT_EQ(io_getevents(h, 0, 4, ev, &no_wait), 0);
	// The event area is written by the kernel: a bad one is a fault and loses nothing.
	UEXPECT_EQ(submit_one(h, &cb), 1);
	UEXPECT_EQ(io_getevents(h, 1, 1, (struct io_event *)0xc0000000u, nullptr), -EFAULT);
	UEXPECT_EQ(io_getevents(h, 1, 1, ev, nullptr), 1);
	close(fd);
	UEXPECT_EQ(io_destroy(h), 0);
}

// Completions fill the ring until user space consumes them; user space may consume them itself
// by moving the head.
UTEST(full_ring_until_consumed)
{
	unsigned long h = 0;
	int fd = memfd();
	char buf[4];
	// Asking for 1 request still gives a larger ring, so the number that fits is found by trial
	// below.
	UASSERT(fd >= 0 && io_setup(1, &h) == 0);
	auto *ring = (volatile struct aio_ring *)h;
	struct iocb cb = make_iocb(PREAD, fd, buf, 4, 0, 1);
	long done = 0, r = 0;
	// Nothing is reaped here. Reads of the empty file transfer 0 bytes but still take a slot each;
	// the bound of 1000 ends the loop should submission never be refused.
	while (done < 1000 && (r = submit_one(h, &cb)) == 1)
		done++;
	UEXPECT_EQ(r, -EAGAIN);
	// The lower bound is the smallest doubled count, 4 * 2 on one CPU. The upper is 127 - 1, since
	// a ring keeps one slot empty to tell full from empty.
	UEXPECT(done >= 8 && done <= 126);
	UEXPECT_EQ(ring->tail, (unsigned)done);
	// Consumed through the ring itself: the slots come back.
	for (long i = 0; i < done; i++)
		UEXPECT_EQ(((volatile struct io_event *)(h + 32))[i].data, 1);
	// Head equal to tail means empty, so io_getevents finds nothing next and submission works
	// again.
	ring->head = ring->tail;
	struct io_event ev[1];
	UEXPECT_EQ(io_getevents(h, 0, 1, ev, &no_wait), 0);
	UEXPECT_EQ(submit_one(h, &cb), 1);
	UEXPECT_EQ(io_getevents(h, 1, 1, ev, nullptr), 1);
	close(fd);
	UEXPECT_EQ(io_destroy(h), 0);
}

UTEST(cancel_refusals)
{
	unsigned long h = 0;
	int fd = memfd();
	char buf[4];
	UASSERT(fd >= 0 && io_setup(4, &h) == 0);
	struct iocb cb = make_iocb(PREAD, fd, buf, 4, 0, 1);
	struct io_event res;
	UEXPECT_EQ(submit_one(h, &cb), 1);
	// Completed already, and nothing here registers a cancel function.
	UEXPECT_EQ(sys(NR_io_cancel, h, &cb, &res), -EINVAL);
	// A key other than the 0 the kernel stored does not identify a submitted block.
	cb.aio_key = 1;
	UEXPECT_EQ(sys(NR_io_cancel, h, &cb, &res), -EINVAL);
	UEXPECT_EQ(sys(NR_io_cancel, h, (struct iocb *)8, &res), -EFAULT);
	close(fd);
	UEXPECT_EQ(io_destroy(h), 0);
}

// The handle is checked against the ring's own id word, which user space can overwrite.
UTEST(overwritten_ring_id)
{
	unsigned long h1 = 0, h2 = 0;
	UASSERT(io_setup(1, &h1) == 0 && io_setup(1, &h2) == 0);
	auto *r1 = (volatile struct aio_ring *)h1, *r2 = (volatile struct aio_ring *)h2;
	// Ids 0 and 1 are expected only while the process holds no other context, so earlier tests
	// must have destroyed theirs.
	UEXPECT_EQ(r1->id, 0);
	UEXPECT_EQ(r2->id, 1);
	struct io_event ev[1];
	// Id 0 names a live context, but its ring is at h1, so the lookup for h2 must fail and not act
	// on the wrong context.
	r2->id = 0;
	UEXPECT_EQ(io_getevents(h2, 0, 1, ev, &no_wait), -EINVAL);
	r2->id = 7000;
	UEXPECT_EQ(io_getevents(h2, 0, 1, ev, &no_wait), -EINVAL);
	UEXPECT_EQ(io_destroy(h2), -EINVAL);
	// The id must be put back before io_destroy, which would otherwise refuse and leave the
	// context behind.
	r2->id = 1;
	UEXPECT_EQ(io_getevents(h2, 0, 1, ev, &no_wait), 0);
	UEXPECT_EQ(io_destroy(h2), 0);
	UEXPECT_EQ(io_destroy(h1), 0);
	// The ring is gone from the process with its context.
	UEXPECT_EQ(sys(__NR_mprotect, h1, 4096, 1), -12 /* ENOMEM: nothing mapped */);
}

// Contexts can be created until their doubled counts would exceed twice fs.aio-max-nr.
UTEST(global_limit_from_sysctl)
{
	long base = aio_nr();
	unsigned long h[40] = {};
	// The expected count below assumes the whole allowance is free, so a context left over
	// anywhere would spoil it.
	UASSERT(base == 0);
	UASSERT(io_setup(1, &h[0]) == 0);
	long charge = aio_nr();
	UASSERT(charge > 0);
	UEXPECT_EQ(io_destroy(h[0]), 0);
	// io_setup refuses a nonzero handle word, and the loop below starts with this element again.
	h[0] = 0;
	UEXPECT_EQ(write_file("/proc/sys/fs/aio-max-nr", "64\n"), 3);
	int made = 0;
	long r = 0;
	while (made < 40 && (r = io_setup(1, &h[made])) == 0)
		made++;
	UEXPECT_EQ(r, -EAGAIN);
	// A limit of 64 allows a doubled total of 128: with a charge of 8 that is 16 contexts, with 16
	// it is 8. Both stay below the array's 40.
	UEXPECT_EQ(made, 128 / charge);
	// The limit is system-wide, so it is raised again before later tests need contexts.
	UEXPECT_EQ(write_file("/proc/sys/fs/aio-max-nr", "65536\n"), 6);
	for (int i = 0; i < made; i++)
		UEXPECT_EQ(io_destroy(h[i]), 0);
	UEXPECT_EQ(aio_nr(), 0);
	// The charge is read-only.
	UEXPECT(write_file("/proc/sys/fs/aio-nr", "5\n") < 0);
}

// Contexts a process leaves behind end with it, and their charge with them.
UTEST(contexts_end_with_process)
{
	long before = aio_nr();
	UASSERT(before >= 0);
	pid_t pid = fork();
	if (pid == 0) {
		unsigned long h[5] = {};
		int fd = memfd();
		char buf[4];
		for (auto &x : h)
			if (io_setup(4, &x))
				_exit(1);
		struct iocb cb = make_iocb(PREAD, fd, buf, 4, 0, 1);
		if (submit_one(h[4], &cb) != 1)
			_exit(2);
		// Leaves without io_destroy, with five contexts live and an unread event in the last, so
		// that process exit has to clean up. Codes 1 and 2 tell a failed set-up from a failed
		// submission.
		_exit(0);
	}
	int status;
	// The child must be reaped before the charge is read, or its contexts might still be counted.
	UEXPECT_EQ(wait4(pid, &status, 0, nullptr), pid);
	UEXPECT_EQ(status, 0);
	UEXPECT_EQ(aio_nr(), before);
}

int main(int argc, char **argv, char **)
{
	return utest_main(argc, argv);
}
