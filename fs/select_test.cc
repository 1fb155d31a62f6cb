// select and poll through their system calls on pipes and on a file without a poll operation:
// readiness per set, closed and negative descriptors, the descriptor-count cut, zero timeouts,
// a sleeper woken by a writer, the time left written back, and the signal-mask size check.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_mem.h>
#include <norvo/poll.h>
#include <norvo/fs.h>
#include <norvo/file.h>
#include <norvo/fdtable.h>
#include <norvo/kthread.h>
#include <norvo/completion.h>
#include <norvo/delay.h>
#include <norvo/syscalls.h>
#include <norvo/string.h>
#include <norvo/fcntl.h>
#include <norvo/stat.h>
#include <norvo/errno.h>
#include <norvo/time.h>

// Builds descriptor sets and poll arrays in kernel memory, hands them to the system calls as user
// pointers, and checks both the returned count and what was written back. The wrappers sel and pl
// carry nearly all calls; only the signal-mask check calls sys_ppoll directly. Cases make their
// own pipe or device node and close the descriptors at the end, so they share no descriptors. The
// one piece of shared state is the record through which a sleeping case passes a pipe's write end
// to a kernel thread, and it must be settled before it is reused.
static long sel(int n, unsigned long *in, unsigned long *out, unsigned long *ex, struct timeval *tv)
{
	return sys_select(n, in ? ktest_user_ptr(in) : nullptr, out ? ktest_user_ptr(out) : nullptr,
			  ex ? ktest_user_ptr(ex) : nullptr, tv ? ktest_user_ptr(tv) : nullptr);
}

static long pl(struct pollfd *p, unsigned int n, int ms)
{
	return sys_poll(ktest_user_ptr(p), n, ms);
}

// Both ends go into each set, so a bit that survives shows which end is ready for what. Select
// overwrites the sets with its result, which is why they are filled again before the second call.
static void pipe_readiness_by_set(struct ktest *t)
{
	int fd[2];
	unsigned long in[1], out[1], ex[1];
	struct timeval zero = { 0, 0 };

	KTEST_ASSERT(t, sys_pipe2(ktest_user_ptr(fd), 0) == 0);
	int n = (fd[0] > fd[1] ? fd[0] : fd[1]) + 1;

	in[0] = out[0] = ex[0] = (1UL << fd[0]) | (1UL << fd[1]);
	// The count is of bits left over all sets: an empty pipe has a writable write end and nothing
	// to read, so 1. After one byte is written the read end counts too, giving 2.
	KTEST_EXPECT_EQ(t, sel(n, in, out, ex, &zero), 1);
	KTEST_EXPECT_EQ(t, in[0], 0ul);
	KTEST_EXPECT_EQ(t, out[0], 1UL << fd[1]);
	KTEST_EXPECT_EQ(t, ex[0], 0ul);

	KTEST_EXPECT_EQ(t, sys_write((unsigned)fd[1], ktest_user_ptr("x"), 1), 1);
	in[0] = out[0] = (1UL << fd[0]) | (1UL << fd[1]);
	KTEST_EXPECT_EQ(t, sel(n, in, out, nullptr, &zero), 2);
	KTEST_EXPECT_EQ(t, in[0], 1UL << fd[0]);
	KTEST_EXPECT_EQ(t, out[0], 1UL << fd[1]);

	// revents starts with junk so that the zero checks prove the field was written, even for the
	// negative descriptor. Only the first entry counts: the read end holds a byte but is not
	// writable, and the write end is asked only about reading.
	struct pollfd p[3] = {
		{ fd[0], POLLIN | POLLOUT, 0x5a5a },
		{ -1, POLLIN, 0x5a5a },
		{ fd[1], POLLIN, 0x5a5a },
	};
	KTEST_EXPECT_EQ(t, pl(p, 3, 0), 1);
	KTEST_EXPECT_EQ(t, p[0].revents, POLLIN | 0);
	KTEST_EXPECT_EQ(t, p[1].revents, 0);
	KTEST_EXPECT_EQ(t, p[2].revents, 0);
	ktest_close_now(fd[0]);
	ktest_close_now(fd[1]);
}

// One closed descriptor fails the whole select with -EBADF, while poll carries on and reports it
// in its own entry. Such an entry counts as ready, hence 2 below.
static void closed_descriptors(struct ktest *t)
{
	int fd[2];
	unsigned long in[1];
	struct timeval zero = { 0, 0 };

	KTEST_ASSERT(t, sys_pipe2(ktest_user_ptr(fd), 0) == 0);
	ktest_close_now(fd[1]);
	in[0] = (1UL << fd[0]) | (1UL << fd[1]);
	KTEST_EXPECT_EQ(t, sel(fd[1] + 1 > fd[0] + 1 ? fd[1] + 1 : fd[0] + 1, in, nullptr, nullptr,
			       &zero), -EBADF);

	struct pollfd p[2] = { { fd[1], POLLIN, 0 }, { fd[0], POLLIN, 0 } };
	// The read end sees the writer gone; the closed slot is reported invalid.
	KTEST_EXPECT_EQ(t, pl(p, 2, 0), 2);
	KTEST_EXPECT_EQ(t, p[0].revents, POLLNVAL | 0);
	// POLLHUP arrives although only POLLIN was asked for.
	KTEST_EXPECT_EQ(t, p[1].revents, POLLHUP | 0);
	ktest_close_now(fd[0]);
	KTEST_EXPECT_EQ(t, sel(-1, nullptr, nullptr, nullptr, &zero), -EINVAL);
}

// n above the table's size is cut to it: the sets are read only that far.
static void descriptor_count_is_cut(struct ktest *t)
{
	static unsigned long out[2000 / 32 + 1];
	struct fdtable *fdt = files_fdtable(current->files);
	int fd[2];
	struct timeval zero = { 0, 0 };

	KTEST_ASSERT(t, sys_pipe2(ktest_user_ptr(fd), 0) == 0);
	KTEST_ASSERT(t, fdt->max_fds < 2000);
	memset(out, 0, sizeof(out));
	// Word and bit are computed for 32 descriptors per array element: descriptor 4 would be bit 4
	// of element 0.
	out[fd[1] / 32] = 1UL << (fd[1] % 32);
	// Bits past the table would name descriptors that are not open; they are never looked at.
	out[2000 / 32 - 1] = ~0UL;
	KTEST_EXPECT_EQ(t, sel(2000, nullptr, out, nullptr, &zero), 1);
	// The word is still all ones, so the result was not written back past the cut either.
	KTEST_EXPECT_EQ(t, out[2000 / 32 - 1], ~0UL);
	ktest_close_now(fd[0]);
	ktest_close_now(fd[1]);
}

static void file_without_poll_is_ready(struct ktest *t)
{
	static const char node[] = "/select-null";
	unsigned long in[1], out[1], ex[1];
	struct timeval zero = { 0, 0 };
	long fd;

	KTEST_ASSERT(t, sys_mknod(ktest_user_ptr(node), S_IFCHR | 0600,
				  new_encode_dev(MKDEV(1, 3))) == 0);
	fd = sys_open(ktest_user_ptr(node), O_RDWR, 0);
	// The name is removed before the descriptor is checked, so the node does not stay behind if
	// the open failed. The open descriptor keeps working without it.
	sys_unlink(ktest_user_ptr(node));
	KTEST_ASSERT(t, fd >= 0);
	in[0] = out[0] = ex[0] = 1UL << fd;
	// Select counts the one descriptor once for reading and once for writing, so 2, whereas poll
	// below counts entries and returns 1. Neither reports the exceptional condition.
	KTEST_EXPECT_EQ(t, sel((int)fd + 1, in, out, ex, &zero), 2);
	KTEST_EXPECT_EQ(t, ex[0], 0ul);
	struct pollfd p = { (int)fd, POLLIN | POLLOUT | POLLPRI, 0 };
	KTEST_EXPECT_EQ(t, pl(&p, 1, 0), 1);
	KTEST_EXPECT_EQ(t, p.revents, POLLIN | POLLOUT);
	ktest_close_now((int)fd);
}

// Handed from sleeper_woken_by_writer to its thread. It serves one thread at a time, so a round
// must wait for done before it sets the fields again.
static struct {
	struct file *writer;
	struct completion done;
} late;

static int late_writer(void *)
{
	loff_t pos = 0;

	// The delay gives the caller time to go to sleep in select or poll, so that the write has to
	// wake it.
	msleep(30);
	__kernel_write(late.writer, "w", 1, &pos);
	complete(&late.done);
	return 0;
}

static void sleeper_woken_by_writer(struct ktest *t)
{
	int fd[2];
	unsigned long in[1];
	struct timeval tv = { 5, 0 };

	for (int round = 0; round < 2; round++) {
		KTEST_ASSERT(t, sys_pipe2(ktest_user_ptr(fd), 0) == 0);
		// The thread works on the file itself, not on a descriptor number, and this reference
		// keeps the file alive until the fput after the completion.
		late.writer = fget((unsigned)fd[1]);
		init_completion(&late.done);
		kthread_run(late_writer, nullptr, "late-writer");
		if (round == 0) {
			in[0] = 1UL << fd[0];
			KTEST_EXPECT_EQ(t, sel(fd[0] + 1, in, nullptr, nullptr, &tv), 1);
			KTEST_EXPECT_EQ(t, in[0], 1UL << fd[0]);
			// The time left is written back and is less than the whole timeout.
			KTEST_EXPECT_LT(t, tv.tv_sec, 5);
			// About 30 ms of the 5 s pass, leaving some 4.97 s and so a tv_sec of 4; the lower
			// bound of 3 leaves room for a slow machine.
			KTEST_EXPECT_GE(t, tv.tv_sec, 3);
		} else {
			struct pollfd p = { fd[0], POLLIN, 0 };

			KTEST_EXPECT_EQ(t, pl(&p, 1, 5000), 1);
			KTEST_EXPECT_EQ(t, p.revents, POLLIN | 0);
		}
		// Data can wake the sleeper before the thread has called complete, so the wait must come
		// before the reference is dropped and the record is set up again.
		wait_for_completion(&late.done);
		fput(late.writer);
		ktest_close_now(fd[0]);
		ktest_close_now(fd[1]);
	}
}

// Nobody writes to the pipe, so each valid wait runs out: select returns 0, clears the set and
// writes back a time of zero. Negative seconds or microseconds are refused.
static void timeouts_expire(struct ktest *t)
{
	int fd[2];
	unsigned long in[1];
	struct timeval tv = { 0, 20000 };
	struct pollfd p;

	KTEST_ASSERT(t, sys_pipe2(ktest_user_ptr(fd), 0) == 0);
	in[0] = 1UL << fd[0];
	KTEST_EXPECT_EQ(t, sel(fd[0] + 1, in, nullptr, nullptr, &tv), 0);
	KTEST_EXPECT_EQ(t, in[0], 0ul);
	KTEST_EXPECT_EQ(t, tv.tv_sec, 0);
	KTEST_EXPECT_EQ(t, tv.tv_usec, 0);
	p = { fd[0], POLLIN, 0 };
	KTEST_EXPECT_EQ(t, pl(&p, 1, 20), 0);
	tv = { 0, -1 };
	KTEST_EXPECT_EQ(t, sel(fd[0] + 1, in, nullptr, nullptr, &tv), -EINVAL);
	tv = { -1, 0 };
	KTEST_EXPECT_EQ(t, sel(fd[0] + 1, in, nullptr, nullptr, &tv), -EINVAL);
	struct timespec ts = { 0, 0 };
	sigset_t mask = {};
	// The two calls differ only in the mask size, so the -EINVAL can come only from that.
	KTEST_EXPECT_EQ(t, sys_ppoll(ktest_user_ptr(&p), 1, ktest_user_ptr(&ts), ktest_user_ptr(&mask),
				     16), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_ppoll(ktest_user_ptr(&p), 1, ktest_user_ptr(&ts), ktest_user_ptr(&mask),
				     sizeof(mask)), 0);
	ktest_close_now(fd[0]);
	ktest_close_now(fd[1]);
}

// More entries than the stack block and one page hold: every one is copied in and out.
static void many_poll_entries(struct ktest *t)
{
	static struct pollfd p[700];
	int fd[2], ready = 0;

	KTEST_ASSERT(t, sys_pipe2(ktest_user_ptr(fd), 0) == 0);
	for (int i = 0; i < 700; i++)
		p[i] = { i % 3 == 0 ? fd[1] : (i % 3 == 1 ? fd[0] : -1), POLLIN | POLLOUT, 0x77 };
	// Indexes 0, 3, ... 699 hold the write end, 699 / 3 + 1 = 234 entries, and only those are
	// ready. The read end is empty and -1 is ignored.
	KTEST_EXPECT_EQ(t, pl(p, 700, 0), 234);
	for (int i = 0; i < 700; i++)
		ready += p[i].revents == (i % 3 == 0 ? POLLOUT : 0);
	KTEST_EXPECT_EQ(t, ready, 700);
	ktest_close_now(fd[0]);
	ktest_close_now(fd[1]);
}

KTEST_SUITE(select_poll,
	    KTEST_CASE(pipe_readiness_by_set),
	    KTEST_CASE(closed_descriptors),
	    KTEST_CASE(descriptor_count_is_cut),
	    KTEST_CASE(file_without_poll_is_ready),
	    KTEST_CASE(sleeper_woken_by_writer),
	    KTEST_CASE(timeouts_expire),
	    KTEST_CASE(many_poll_entries));
