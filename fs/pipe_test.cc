// Pipes and FIFOs through their system calls: merging of small writes, packet mode, the ring's
// capacity and its changes, end of file and broken pipes, FIFO opens with their partner rules,
// poll answers, whole-page writes that stay whole against a concurrent writer, the wake-ups of
// sleeping readers and pollers, and the file times a transfer stamps.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_mem.h>
#include <norvo/pipe_fs_i.h>
#include <norvo/fs.h>
#include <norvo/file.h>
#include <norvo/fdtable.h>
#include <norvo/poll.h>
#include <norvo/cred.h>
#include <norvo/capability.h>
#include <norvo/kthread.h>
#include <norvo/completion.h>
#include <norvo/sysctl.h>
#include <norvo/syscalls.h>
#include <norvo/string.h>
#include <norvo/fcntl.h>
#include <norvo/stat.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/uaccess.h>
#include <norvo/time.h>
#include <norvo/timekeeping.h>
#include <norvo/gfp.h>
#include <norvo/mm.h>
#include <norvo/highmem.h>
#include <norvo/uio.h>

#define FIONREAD 0x541B

enum { BIG_LEN = 70000 };
KTEST_BIG_STATIC(u8, big, BIG_LEN);
KTEST_BIG_STATIC(u8, back, BIG_LEN);

static long wr(int fd, const void *buf, size_t n)
{
	return sys_write((unsigned)fd, ktest_user_ptr((const char *)buf), n);
}

static long rd(int fd, void *buf, size_t n)
{
	return sys_read((unsigned)fd, ktest_user_ptr((char *)buf), n);
}

static bool make_pipe(struct ktest *t, int fd[2], int flags)
{
	long err = sys_pipe2(ktest_user_ptr(fd), flags);

	KTEST_EXPECT_EQ(t, err, 0);
	return err == 0;
}

// A kernel thread's last put of a file is released later from a work item: the cases that
// look at the other end need the release done.
static void close_pair(int fd[2])
{
	ktest_close_now(fd[0]);
	ktest_close_now(fd[1]);
}

static unsigned int poll_mask(int fd)
{
	struct file *f = fget((unsigned)fd);
	unsigned int mask = f->f_op->poll(f, NULL);

	fput(f);
	return mask;
}

static int queued(int fd)
{
	static int n;

	n = -1;
	sys_ioctl((unsigned)fd, FIONREAD, (unsigned long)ktest_user_ptr(&n));
	return n;
}

// Three writes of 100 bytes share one page and come back as one read.
static void small_writes_merge(struct ktest *t)
{
	int fd[2];
	static char in[300], out[400];

	if (!make_pipe(t, fd, 0))
		return;
	for (int i = 0; i < 300; i++)
		in[i] = (char)i;
	for (int i = 0; i < 3; i++)
		KTEST_EXPECT_EQ(t, wr(fd[1], in + 100 * i, 100), 100);
	KTEST_EXPECT_EQ(t, queued(fd[0]), 300);
	struct file *f = fget((unsigned)fd[0]);
	KTEST_EXPECT_EQ(t, get_pipe_info(f)->nrbufs, 1u);
	fput(f);
	KTEST_EXPECT_EQ(t, rd(fd[0], out, sizeof(out)), 300);
	KTEST_EXPECT_MEMEQ(t, out, in, 300);
	close_pair(fd);
}

static void packet_mode(struct ktest *t)
{
	int fd[2];
	static char out[100];

	if (!make_pipe(t, fd, O_DIRECT))
		return;
	KTEST_EXPECT_EQ(t, wr(fd[1], "0123456789", 10), 10);
	KTEST_EXPECT_EQ(t, wr(fd[1], "abcdefghij", 10), 10);
	KTEST_EXPECT_EQ(t, rd(fd[0], out, sizeof(out)), 10);
	KTEST_EXPECT_MEMEQ(t, out, "0123456789", 10);
	// A short read takes the front of a packet and drops the rest.
	KTEST_EXPECT_EQ(t, wr(fd[1], "ABCDEFGHIJ", 10), 10);
	KTEST_EXPECT_EQ(t, rd(fd[0], out, 4), 4);
	KTEST_EXPECT_MEMEQ(t, out, "abcd", 4);
	KTEST_EXPECT_EQ(t, rd(fd[0], out, sizeof(out)), 10);
	KTEST_EXPECT_MEMEQ(t, out, "ABCDEFGHIJ", 10);
	close_pair(fd);
}

// 16 pages fill the ring; a non-blocking writer then gets what fitted and -EAGAIN after.
static void full_ring_and_eof(struct ktest *t)
{
	int fd[2];

	if (!make_pipe(t, fd, O_NONBLOCK))
		return;
	for (size_t i = 0; i < BIG_LEN; i++)
		big[i] = (u8)(i * 7);
	KTEST_EXPECT_EQ(t, wr(fd[1], big, BIG_LEN), 65536);
	KTEST_EXPECT_EQ(t, wr(fd[1], big, 1), -EAGAIN);
	KTEST_EXPECT_EQ(t, queued(fd[0]), 65536);
	KTEST_EXPECT_EQ(t, poll_mask(fd[1]) & POLLOUT, 0u);
	KTEST_EXPECT_EQ(t, rd(fd[0], back, BIG_LEN), 65536);
	KTEST_EXPECT_MEMEQ(t, back, big, 65536);
	KTEST_EXPECT_EQ(t, rd(fd[0], back, 1), -EAGAIN);
	// No writer left: end of file, and a hang-up for pollers.
	ktest_close_now(fd[1]);
	KTEST_EXPECT_EQ(t, rd(fd[0], back, 1), 0);
	KTEST_EXPECT_EQ(t, poll_mask(fd[0]) & POLLHUP, (unsigned)POLLHUP);
	ktest_close_now(fd[0]);
}

// A high-memory page has no direct address: read and write of the user buffer must map it, as
// readv and writev do. The pipe is handed a high frame as its spare page, so that a write fills
// it, a smaller one tops it up and reads take it apart, through both kinds of call.
static void high_memory_pages(struct ktest *t)
{
	int fd[2];
	static u8 in[4096], out[4096];

	ktest_high_zone_turn(1);
	struct page *high = alloc_page(GFP_HIGHUSER);
	if (high && !PageHighMem(high)) {
		__free_page(high);
		high = NULL;
	}
	if (!high) {
		KTEST_EXPECT_EQ(t, totalhigh_pages, 0);
		printk(KERN_INFO "ktest: no high memory, high-page pipe checks skipped\n");
		return;
	}
	if (!make_pipe(t, fd, 0)) {
		__free_page(high);
		return;
	}
	struct file *f = fget((unsigned)fd[1]);
	struct pipe_inode_info *pipe = get_pipe_info(f);
	fput(f);
	mutex_lock(&pipe->mutex);
	if (pipe->tmp_page)
		__free_page(pipe->tmp_page);
	pipe->tmp_page = high;
	mutex_unlock(&pipe->mutex);

	for (int i = 0; i < 4096; i++)
		in[i] = (u8)(i * 13 + 5);
	KTEST_EXPECT_EQ(t, wr(fd[1], in, 3000), 3000);
	KTEST_EXPECT(t, pipe->nrbufs == 1 && pipe->bufs[pipe->curbuf].page == high);
	struct iovec iov = { .iov_base = ktest_user_ptr((void *)(in + 3000)), .iov_len = 96 };
	KTEST_EXPECT_EQ(t, sys_writev((unsigned long)fd[1], ktest_user_ptr(&iov), 1), 96);
	KTEST_EXPECT_EQ(t, wr(fd[1], in + 3096, 1000), 1000);
	KTEST_EXPECT_EQ(t, pipe->nrbufs, 1u);
	KTEST_EXPECT_EQ(t, queued(fd[0]), 4096);
	KTEST_EXPECT_EQ(t, rd(fd[0], out, 1000), 1000);
	iov = { .iov_base = ktest_user_ptr((void *)(out + 1000)), .iov_len = 1500 };
	KTEST_EXPECT_EQ(t, sys_readv((unsigned long)fd[0], ktest_user_ptr(&iov), 1), 1500);
	KTEST_EXPECT_EQ(t, rd(fd[0], out + 2500, sizeof(out)), 1596);
	KTEST_EXPECT_MEMEQ(t, out, in, 4096);
	// The drained page is the spare again, and the next write reuses it.
	KTEST_EXPECT(t, pipe->tmp_page == high);
	KTEST_EXPECT_EQ(t, wr(fd[1], in, 7), 7);
	KTEST_EXPECT_EQ(t, rd(fd[0], out, 7), 7);
	KTEST_EXPECT_MEMEQ(t, out, in, 7);
	close_pair(fd);
}

// Every way into a pipe's transfer: read(2) and write(2), which call it directly with the
// descriptor table the task's own and through the plain operation with the table shared, the
// calls of kernel readers and writers (a core dump's pipe) with a position of their own, and the
// vectors. Each way moves the bytes and leaves both the file's position and the caller's where
// they were.
static void pipe_every_way(struct ktest *t, int fd[2])
{
	enum { SYS, SYS_SHARED, VFS, KERNEL, VECTOR };
	static const struct {
		const char *what;
		int way;
	} ways[] = {
		{ "read(2) and write(2)", SYS },
		{ "read(2) and write(2), table shared", SYS_SHARED },
		{ "vfs_read and vfs_write", VFS },
		{ "kernel_read and __kernel_write", KERNEL },
		{ "readv and writev", VECTOR },
	};
	static char in[5] = "abcd", out[8];
	struct file *r = fget((unsigned)fd[0]), *w = fget((unsigned)fd[1]);

	for (const auto &c : ways) {
		loff_t wpos = 12345, rpos = 678;
		long put = -1, got = -1;

		memset(out, 0, sizeof(out));
		if (c.way == SYS_SHARED)
			atomic_inc(&current->files->count);
		switch (c.way) {
		case SYS:
		case SYS_SHARED:
			put = wr(fd[1], in, 4);
			got = rd(fd[0], out, sizeof(out));
			break;
		case VFS:
			put = vfs_write(w, ktest_user_ptr((const char *)in), 4, &wpos);
			got = vfs_read(r, ktest_user_ptr(out), sizeof(out), &rpos);
			break;
		case KERNEL:
			put = __kernel_write(w, in, 4, &wpos);
			got = kernel_read(r, rpos, out, sizeof(out));
			break;
		case VECTOR: {
			struct iovec iov = { .iov_base = ktest_user_ptr((void *)in), .iov_len = 4 };
			put = sys_writev((unsigned long)fd[1], ktest_user_ptr(&iov), 1);
			iov = { .iov_base = ktest_user_ptr((void *)out), .iov_len = sizeof(out) };
			got = sys_readv((unsigned long)fd[0], ktest_user_ptr(&iov), 1);
			break;
		}
		}
		if (c.way == SYS_SHARED)
			atomic_dec(&current->files->count);
		KTEST_EXPECT_MSG(t, put == 4 && got == 4, "%s: wrote %ld, read %ld", c.what, put, got);
		KTEST_EXPECT_MSG(t, !memcmp(out, in, 4), "%s: read \"%.4s\"", c.what, out);
		KTEST_EXPECT_MSG(t, r->f_pos == 0 && w->f_pos == 0 && wpos == 12345 && rpos == 678,
				 "%s: positions %lld, %lld, %lld, %lld", c.what, r->f_pos, w->f_pos,
				 wpos, rpos);
	}
	fput(r);
	fput(w);
	close_pair(fd);
}

static void every_way_in_moves_bytes(struct ktest *t)
{
	struct files_struct *displaced;
	int fd[2];

	// The descriptor table the task's alone, as a process's usually is: read(2) and write(2)
	// then look the file up without a reference.
	KTEST_ASSERT(t, unshare_files(&displaced) == 0);
	if (make_pipe(t, fd, 0))
		pipe_every_way(t, fd);
	if (displaced)
		reset_files_struct(displaced);
}

static void broken_pipe(struct ktest *t)
{
	int fd[2];

	if (!make_pipe(t, fd, 0))
		return;
	ktest_close_now(fd[0]);
	KTEST_EXPECT_EQ(t, wr(fd[1], "x", 1), -EPIPE);
	KTEST_EXPECT_EQ(t, poll_mask(fd[1]) & POLLERR, (unsigned)POLLERR);
	ktest_close_now(fd[1]);
}

static void pipe2_arguments(struct ktest *t)
{
	int fd[2];
	long probe;

	KTEST_EXPECT_EQ(t, sys_pipe2(ktest_user_ptr(fd), O_APPEND), -EINVAL);
	// A fault on the caller's array installs nothing: the next descriptor is still free.
	probe = sys_open(ktest_user_ptr("/"), O_RDONLY, 0);
	KTEST_ASSERT(t, probe >= 0);
	sys_close((unsigned)probe);
	KTEST_EXPECT_EQ(t, sys_pipe2((int __user *)0x1000, 0), -EFAULT);
	KTEST_EXPECT_EQ(t, sys_open(ktest_user_ptr("/"), O_RDONLY, 0), probe);
	sys_close((unsigned)probe);
	// Close-on-exec reaches both descriptors; the plain call sets it on neither.
	if (make_pipe(t, fd, O_CLOEXEC)) {
		KTEST_EXPECT_EQ(t, sys_fcntl64((unsigned)fd[0], F_GETFD, 0), (long)FD_CLOEXEC);
		KTEST_EXPECT_EQ(t, sys_fcntl64((unsigned)fd[1], F_GETFD, 0), (long)FD_CLOEXEC);
		close_pair(fd);
	}
	KTEST_EXPECT_EQ(t, sys_pipe(ktest_user_ptr(fd)), 0);
	KTEST_EXPECT_EQ(t, sys_fcntl64((unsigned)fd[0], F_GETFD, 0), 0);
	KTEST_EXPECT_EQ(t, sys_fcntl64((unsigned)fd[1], F_GETFL, 0) & O_ACCMODE, (long)O_WRONLY);
	close_pair(fd);
}

static void capacity_changes(struct ktest *t)
{
	static const struct {
		unsigned long arg;
		long want;
	} sizes[] = {
		{ 5000, 8192 },
		{ 0, 4096 },
		{ 4096, 4096 },
		{ 65537, 131072 },
		// 2^20 pages: the byte size does not fit.
		{ 0x80000001ul, -EINVAL },
		// The page count wraps to 0 in 32 bits: one page.
		{ 0xfffff001ul, 4096 },
	};
	int fd[2];
	static struct cred user;
	const struct cred *old;

	if (!make_pipe(t, fd, O_NONBLOCK))
		return;
	KTEST_EXPECT_EQ(t, sys_fcntl64((unsigned)fd[0], F_GETPIPE_SZ, 0), 65536);
	for (const auto &s : sizes)
		KTEST_EXPECT_EQ(t, sys_fcntl64((unsigned)fd[1], F_SETPIPE_SZ, s.arg), s.want);

	// A full ring of four that wraps round the end: it cannot shrink below its four pages,
	// and growing keeps them in order.
	KTEST_EXPECT_EQ(t, sys_fcntl64((unsigned)fd[1], F_SETPIPE_SZ, 4 * 4096), 4 * 4096);
	KTEST_EXPECT_EQ(t, wr(fd[1], big, 3 * 4096), 3 * 4096);
	KTEST_EXPECT_EQ(t, rd(fd[0], back, 4096), 4096);
	KTEST_EXPECT_EQ(t, wr(fd[1], big, 3 * 4096), 2 * 4096);
	KTEST_EXPECT_EQ(t, sys_fcntl64((unsigned)fd[1], F_SETPIPE_SZ, 2 * 4096), -EBUSY);
	KTEST_EXPECT_EQ(t, sys_fcntl64((unsigned)fd[1], F_SETPIPE_SZ, 8 * 4096), 8 * 4096);
	KTEST_EXPECT_EQ(t, rd(fd[0], back, BIG_LEN), 4 * 4096);
	KTEST_EXPECT_MEMEQ(t, back, big + 4096, 2 * 4096);
	KTEST_EXPECT_MEMEQ(t, back + 2 * 4096, big, 2 * 4096);

	user = *current_cred();
	user.uid = user.euid = user.fsuid = KUIDT_INIT(1000);
	user.cap_effective = CAP_EMPTY_SET;
	old = override_creds(&user);
	KTEST_EXPECT_EQ(t, sys_fcntl64((unsigned)fd[1], F_SETPIPE_SZ, pipe_max_size * 2), -EPERM);
	KTEST_EXPECT_EQ(t, sys_fcntl64((unsigned)fd[1], F_SETPIPE_SZ, pipe_max_size),
			(long)pipe_max_size);
	revert_creds(old);
	close_pair(fd);

	// Not a pipe.
	long dir = sys_open(ktest_user_ptr("/"), O_RDONLY, 0);
	KTEST_EXPECT_EQ(t, sys_fcntl64((unsigned)dir, F_GETPIPE_SZ, 0), -EBADF);
	sys_close((unsigned)dir);
}

static void max_size_sysctl(struct ktest *t)
{
	static int min = 4096;
	struct ctl_table tbl = { .procname = "pipe-max-size", .data = &pipe_max_size,
				 .maxlen = sizeof(int), .mode = 0644, .proc_handler = pipe_proc_fn,
				 .extra1 = &min };
	unsigned int saved = pipe_max_size;
	static char text[] = "5000";
	size_t len = 4;
	loff_t pos = 0;

	KTEST_EXPECT_EQ(t, pipe_proc_fn(&tbl, 1, ktest_user_ptr(text), &len, &pos), 0);
	KTEST_EXPECT_EQ(t, pipe_max_size, 8192u);
	pipe_max_size = saved;
}

static void fifo_opens(struct ktest *t)
{
	const char __user *path = ktest_user_ptr("/fifo-test");
	long r, w, rw;
	static char c;

	KTEST_ASSERT(t, sys_mknod(path, S_IFIFO | 0600, 0) == 0);
	KTEST_EXPECT_EQ(t, sys_open(path, O_WRONLY | O_NONBLOCK, 0), -ENXIO);
	r = sys_open(path, O_RDONLY | O_NONBLOCK, 0);
	KTEST_ASSERT(t, r >= 0);
	// No writer has ever opened: no hang-up yet.
	KTEST_EXPECT_EQ(t, poll_mask((int)r), 0u);
	w = sys_open(path, O_WRONLY | O_NONBLOCK, 0);
	KTEST_ASSERT(t, w >= 0);
	KTEST_EXPECT_EQ(t, wr((int)w, "z", 1), 1);
	KTEST_EXPECT_EQ(t, rd((int)r, &c, 1), 1);
	KTEST_EXPECT_EQ(t, c, 'z');
	ktest_close_now((int)w);
	KTEST_EXPECT_EQ(t, poll_mask((int)r), (unsigned)POLLHUP);
	// Read and write at once is its own partner and never waits.
	rw = sys_open(path, O_RDWR, 0);
	KTEST_EXPECT_GE(t, rw, 0);
	KTEST_EXPECT_EQ(t, wr((int)rw, "y", 1), 1);
	KTEST_EXPECT_EQ(t, rd((int)r, &c, 1), 1);
	ktest_close_now((int)rw);
	ktest_close_now((int)r);
	KTEST_EXPECT_EQ(t, sys_unlink(path), 0);
}

struct page_writer {
	struct file *file;
	u8 fill;
	int pages;
	struct completion done;
};

static int write_pages(void *arg)
{
	struct page_writer *w = (struct page_writer *)arg;
	static u8 pages[2][4096];
	u8 *page = pages[w->fill & 1];

	memset(page, w->fill, 4096);
	set_fs(KERNEL_DS);
	for (int i = 0; i < w->pages; i++) {
		loff_t pos = 0;

		if (vfs_write(w->file, ktest_user_ptr((const char *)page), 4096, &pos) != 4096)
			break;
	}
	complete(&w->done);
	return 0;
}

// Two writers of whole pages into a blocking pipe that fills: every page read back is all one
// writer's, and every page arrives.
static void page_writes_stay_whole(struct ktest *t)
{
	int fd[2];
	static struct page_writer writers[2];
	KTEST_BIG(u8, page, 4096);
	int count[2] = { 0, 0 };

	if (!make_pipe(t, fd, 0))
		return;
	struct file *wf = fget((unsigned)fd[1]);
	for (int i = 0; i < 2; i++) {
		writers[i].file = wf;
		writers[i].fill = (u8)(0xa0 + i);
		writers[i].pages = 40;
		init_completion(&writers[i].done);
		KTEST_ASSERT(t, !IS_ERR(kthread_run(write_pages, &writers[i], "pipew%d", i)));
	}
	for (int n = 0; n < 80; n++) {
		long got = 0;

		while (got < 4096) {
			long r = rd(fd[0], page + got, 4096 - got);

			if (r <= 0)
				break;
			got += r;
		}
		KTEST_ASSERT(t, got == 4096);
		bool whole = true;
		for (int i = 1; i < 4096; i++)
			whole &= page[i] == page[0];
		KTEST_EXPECT(t, whole);
		if (page[0] == 0xa0 || page[0] == 0xa1)
			count[page[0] - 0xa0]++;
	}
	wait_for_completion(&writers[0].done);
	wait_for_completion(&writers[1].done);
	fput(wf);
	KTEST_EXPECT_EQ(t, count[0], 40);
	KTEST_EXPECT_EQ(t, count[1], 40);
	close_pair(fd);
}

// A writer asleep on a full ring whose last reader goes: it wakes to a broken pipe, and returns
// what it wrote before the sleep, or the error when that was nothing.
struct ring_writer {
	struct file *file;
	size_t len;
	long result;
	struct completion done;
};

static int write_into_full_ring(void *arg)
{
	struct ring_writer *w = (struct ring_writer *)arg;
	loff_t pos = 0;

	set_fs(KERNEL_DS);
	w->result = vfs_write(w->file, ktest_user_ptr((const char *)big), w->len, &pos);
	complete(&w->done);
	return 0;
}

static void sleeping_writer_sees_readers_go(struct ktest *t)
{
	static const struct {
		const char *name;
		size_t queued, len;
		long want;
	} cases[] = {
		{ "ring full, nothing written", 65536, 1, -EPIPE },
		{ "one page written, then full", 61440, 8192, 4096 },
	};
	static struct ring_writer w;

	for (const auto &c : cases) {
		int fd[2];

		if (!make_pipe(t, fd, 0))
			return;
		KTEST_EXPECT_EQ(t, wr(fd[1], big, c.queued), (long)c.queued);
		w.file = fget((unsigned)fd[1]);
		struct pipe_inode_info *pipe = (struct pipe_inode_info *)w.file->private_data;
		w.len = c.len;
		w.result = 0;
		init_completion(&w.done);
		KTEST_ASSERT(t, !IS_ERR(kthread_run(write_into_full_ring, &w, "pipe_ringw")));
		// Asleep in the write once it counts as a waiting writer.
		while (!READ_ONCE(pipe->waiting_writers))
			schedule_timeout_uninterruptible(1);
		ktest_close_now(fd[0]);
		wait_for_completion(&w.done);
		t->checks++;
		if (w.result != c.want)
			ktest_fail(t, __FILE__, __LINE__, "%s: the write returned %ld, not %ld", c.name,
				   w.result, c.want);
		fput(w.file);
		ktest_close_now(fd[1]);
	}
}

// An echo thread returns each byte it reads from one pipe through another, until end of file.
struct echo {
	struct file *in, *out;
	struct completion done;
};

static int echo_bytes(void *arg)
{
	struct echo *e = (struct echo *)arg;
	static char c;

	set_fs(KERNEL_DS);
	for (;;) {
		loff_t pos = 0;

		if (vfs_read(e->in, ktest_user_ptr(&c), 1, &pos) != 1)
			break;
		pos = 0;
		if (vfs_write(e->out, ktest_user_ptr((const char *)&c), 1, &pos) != 1)
			break;
	}
	complete(&e->done);
	return 0;
}

// Every round trip needs two wake-ups that a transfer may not skip: the echo thread asleep in
// read, and this thread asleep in read or in poll. A lost one leaves the case hanging.
static void sleepers_are_woken(struct ktest *t)
{
	static const struct {
		const char *name;
		bool poll_first;
	} cases[] = { { "blocking read", false }, { "poll, then read", true } };
	static struct echo e;

	for (const auto &c : cases) {
		int to[2], from[2];
		int rounds = 0;

		if (!make_pipe(t, to, 0))
			return;
		if (!make_pipe(t, from, 0)) {
			close_pair(to);
			return;
		}
		e.in = fget((unsigned)to[0]);
		e.out = fget((unsigned)from[1]);
		init_completion(&e.done);
		KTEST_ASSERT(t, !IS_ERR(kthread_run(echo_bytes, &e, "pipe_echo")));
		for (; rounds < 300; rounds++) {
			static char out, in;
			static struct pollfd pfd;

			out = (char)rounds;
			if (wr(to[1], &out, 1) != 1)
				break;
			if (c.poll_first) {
				pfd = { .fd = from[0], .events = POLLIN, .revents = 0 };
				if (sys_poll(ktest_user_ptr(&pfd), 1, -1) != 1 || !(pfd.revents & POLLIN))
					break;
			}
			if (rd(from[0], &in, 1) != 1 || in != out)
				break;
		}
		t->checks++;
		if (rounds != 300)
			ktest_fail(t, __FILE__, __LINE__, "%s: the exchange stopped at round %d",
				   c.name, rounds);
		// The write end's close is the echo thread's end of file.
		ktest_close_now(to[1]);
		wait_for_completion(&e.done);
		fput(e.in);
		fput(e.out);
		ktest_close_now(to[0]);
		close_pair(from);
	}
}

static struct timespec inode_time(int fd, int which)
{
	struct file *f = fget((unsigned)fd);
	struct inode *inode = file_inode(f);
	struct timespec ts = which == 0 ? inode->i_atime : which == 1 ? inode->i_mtime : inode->i_ctime;

	fput(f);
	return ts;
}

// Waits until the file-system clock has moved on from `from`.
static void clock_passes(struct timespec from)
{
	for (;;) {
		struct timespec now = current_kernel_time();

		if (!timespec_equal(&now, &from))
			return;
		schedule_timeout_uninterruptible(1);
	}
}

// A write stamps the modification and change times, a read the access time, each time with the
// clock's current value; a transfer in which nothing moved leaves the times alone.
static void transfers_stamp_times(struct ktest *t)
{
	enum { ATIME, MTIME, CTIME };
	int fd[2];
	char buf[8] = "stamp";

	if (!make_pipe(t, fd, O_NONBLOCK))
		return;
	for (int round = 0; round < 3; round++) {
		struct timespec before = inode_time(fd[0], MTIME);
		struct timespec atime = inode_time(fd[0], ATIME);

		clock_passes(before);
		clock_passes(atime);
		// Neither an empty write nor a read of an empty pipe moves anything.
		KTEST_EXPECT_EQ(t, wr(fd[1], buf, 0), 0);
		KTEST_EXPECT_EQ(t, rd(fd[0], buf, 1), (long)-EAGAIN);
		struct timespec m = inode_time(fd[0], MTIME);
		struct timespec a = inode_time(fd[0], ATIME);
		KTEST_EXPECT(t, timespec_equal(&m, &before));
		KTEST_EXPECT(t, timespec_equal(&a, &atime));

		struct timespec now = current_kernel_time();
		KTEST_EXPECT_EQ(t, wr(fd[1], buf, 5), 5);
		m = inode_time(fd[0], MTIME);
		struct timespec ct = inode_time(fd[0], CTIME);
		KTEST_EXPECT(t, timespec_compare(&m, &now) >= 0);
		KTEST_EXPECT(t, timespec_equal(&m, &ct));
		a = inode_time(fd[0], ATIME);
		KTEST_EXPECT(t, timespec_equal(&a, &atime));

		now = current_kernel_time();
		KTEST_EXPECT_EQ(t, rd(fd[0], buf, 5), 5);
		a = inode_time(fd[0], ATIME);
		KTEST_EXPECT(t, timespec_compare(&a, &now) >= 0);
		// Both ends share the inode.
		struct timespec m1 = inode_time(fd[1], MTIME);
		KTEST_EXPECT(t, timespec_equal(&m1, &m));
	}
	close_pair(fd);
}

// Times a caller sets (futimens) stand only until the next transfer, which stamps the clock's time
// again even within one tick of the clock; and a record that the times were the clock's, made when
// the clock's count last had its present value (2^31 updates ago), is not taken for the present.
static void transfers_restamp_set_times(struct ktest *t)
{
	static const struct {
		const char *name;
		bool futimens;
	} cases[] = { { "futimens", true }, { "count come round", false } };

	for (const auto &c : cases) {
		int fd[2];
		char buf[4] = "x";
		bool clean = false;

		if (!make_pipe(t, fd, O_NONBLOCK))
			return;
		struct file *f = fget((unsigned)fd[0]);
		struct inode *inode = file_inode(f);
		struct pipe_inode_info *pipe = (struct pipe_inode_info *)f->private_data;

		// A tick of the clock in the middle would restamp the times whatever the record says:
		// such a round proves nothing and is done again.
		for (int round = 0; round < 20 && !clean; round++) {
			unsigned int seq = raw_read_seqcount(&tk_coarse.seq);

			// Two transfers each way: the second finds the times current and records that.
			for (int i = 0; i < 2; i++) {
				KTEST_EXPECT_EQ(t, wr(fd[1], buf, 1), 1);
				KTEST_EXPECT_EQ(t, rd(fd[0], buf, 1), 1);
			}
			struct timespec old = { tk_coarse.now.tv_sec - 8600000, 5 };

			if (c.futimens) {
				struct timespec times[2] = { old, old };

				KTEST_EXPECT_EQ(t, sys_utimensat(fd[0], nullptr, ktest_user_ptr(times), 0), 0L);
			} else {
				spin_lock(&inode->i_lock);
				inode->i_atime = inode->i_mtime = inode->i_ctime = old;
				pipe->atime_mark.seq = pipe->mctime_mark.seq = seq;
				pipe->atime_mark.sec = pipe->mctime_mark.sec = old.tv_sec;
				spin_unlock(&inode->i_lock);
			}
			KTEST_EXPECT_EQ(t, wr(fd[1], buf, 1), 1);
			KTEST_EXPECT_EQ(t, rd(fd[0], buf, 1), 1);
			struct timespec now = current_kernel_time();

			if (raw_read_seqcount(&tk_coarse.seq) != seq || (seq & 1))
				continue;
			clean = true;
			KTEST_EXPECT_MSG(t, timespec_equal(&inode->i_atime, &now), "%s: access time %ld",
					 c.name, (long)inode->i_atime.tv_sec);
			KTEST_EXPECT_MSG(t, timespec_equal(&inode->i_mtime, &now),
					 "%s: modification time %ld", c.name, (long)inode->i_mtime.tv_sec);
			KTEST_EXPECT_MSG(t, timespec_equal(&inode->i_ctime, &now), "%s: change time %ld",
					 c.name, (long)inode->i_ctime.tv_sec);
		}
		KTEST_EXPECT_MSG(t, clean, "%s: the clock ticked in every round", c.name);
		fput(f);
		close_pair(fd);
	}
}

KTEST_SUITE(pipe, KTEST_CASE(small_writes_merge), KTEST_CASE(packet_mode),
	    KTEST_CASE(full_ring_and_eof), KTEST_CASE(high_memory_pages),
	    KTEST_CASE(every_way_in_moves_bytes), KTEST_CASE(broken_pipe), KTEST_CASE(pipe2_arguments),
	    KTEST_CASE(capacity_changes), KTEST_CASE(max_size_sysctl), KTEST_CASE(fifo_opens),
	    KTEST_CASE(page_writes_stay_whole), KTEST_CASE(sleeping_writer_sees_readers_go),
	    KTEST_CASE(sleepers_are_woken),
	    KTEST_CASE(transfers_stamp_times),
	    KTEST_CASE(transfers_restamp_set_times));
