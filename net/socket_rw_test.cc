// read(2) and write(2) on a socket's file: with the descriptor table the task's own they take the
// socket's transfer directly, at the file's own position; with the table shared, and through the
// file layer, the plain operations, at the copy they are handed. Every way moves the bytes,
// leaves the positions where they were, refuses a position that is not 0 and counts the call in
// the task's I/O accounts, on a Unix stream and on Unix datagrams.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/net.h>
#include <norvo/fs.h>
#include <norvo/file.h>
#include <norvo/fdtable.h>
#include <norvo/syscalls.h>
#include <norvo/sched.h>
#include <norvo/socket.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/uio.h>

static bool socket_pair_fds(struct ktest *t, int type, int fd[2])
{
	struct socket *a = NULL, *b = NULL;

	KTEST_EXPECT_EQ(t, sock_create_kern(AF_UNIX, type, 0, &a), 0);
	KTEST_EXPECT_EQ(t, sock_create_kern(AF_UNIX, type, 0, &b), 0);
	if (!a || !b || a->ops->socketpair(a, b))
		goto release;
	// Each descriptor's file owns its socket from here: the close releases it.
	fd[0] = sock_map_fd(a, 0);
	if (fd[0] < 0)
		goto release;
	fd[1] = sock_map_fd(b, 0);
	if (fd[1] < 0) {
		ktest_close_now(fd[0]);
		a = NULL;
		goto release;
	}
	return true;
release:
	KTEST_EXPECT_MSG(t, false, "no connected pair with descriptors");
	if (a)
		sock_release(a);
	if (b)
		sock_release(b);
	return false;
}

static long wr(int fd, const void *buf, size_t n)
{
	return sys_write((unsigned)fd, ktest_user_ptr((const char *)buf), n);
}

static long rd(int fd, void *buf, size_t n)
{
	return sys_read((unsigned)fd, ktest_user_ptr((char *)buf), n);
}

static void socket_every_way(struct ktest *t, int fd[2])
{
	enum { SYS, SYS_SHARED, VFS, VECTOR };
	static const struct {
		const char *what;
		int way;
	} ways[] = {
		{ "read(2) and write(2)", SYS },
		{ "read(2) and write(2), table shared", SYS_SHARED },
		{ "vfs_read and vfs_write", VFS },
		{ "readv and writev", VECTOR },
	};
	static char in[5] = "abcd", out[8];
	struct file *w = fget((unsigned)fd[0]), *r = fget((unsigned)fd[1]);
	struct task_io_accounting *io = &current->ioac;

	for (const auto &c : ways) {
		loff_t pos = 0;
		long put = -1, got = -1;
		// A read's count added across the low word's end carries into the high one.
		u64 rchar = 0xfffffffeULL, wchar = io->wchar, syscr = io->syscr, syscw = io->syscw;

		io->rchar = rchar;
		memset(out, 0, sizeof(out));
		if (c.way == SYS_SHARED)
			atomic_inc(&current->files->count);
		switch (c.way) {
		case SYS:
		case SYS_SHARED:
			put = wr(fd[0], in, 4);
			got = rd(fd[1], out, sizeof(out));
			break;
		case VFS:
			put = vfs_write(w, ktest_user_ptr((const char *)in), 4, &pos);
			got = vfs_read(r, ktest_user_ptr(out), sizeof(out), &pos);
			break;
		case VECTOR: {
			struct iovec iov = { .iov_base = ktest_user_ptr((void *)in), .iov_len = 4 };
			put = sys_writev((unsigned long)fd[0], ktest_user_ptr(&iov), 1);
			iov = { .iov_base = ktest_user_ptr((void *)out), .iov_len = sizeof(out) };
			got = sys_readv((unsigned long)fd[1], ktest_user_ptr(&iov), 1);
			break;
		}
		}
		if (c.way == SYS_SHARED)
			atomic_dec(&current->files->count);
		KTEST_EXPECT_MSG(t, put == 4 && got == 4, "%s: wrote %ld, read %ld", c.what, put, got);
		KTEST_EXPECT_MSG(t, !memcmp(out, in, 4), "%s: read \"%.4s\"", c.what, out);
		KTEST_EXPECT_MSG(t, r->f_pos == 0 && w->f_pos == 0 && pos == 0,
				 "%s: positions %lld, %lld, %lld", c.what, r->f_pos, w->f_pos, pos);
		if (c.way == VFS)
			continue;
		KTEST_EXPECT_MSG(t, io->rchar == rchar + 4 && io->wchar == wchar + 4,
				 "%s: %llu and %llu bytes counted, not 4 each", c.what,
				 io->rchar - rchar, io->wchar - wchar);
		KTEST_EXPECT_MSG(t, io->syscr == syscr + 1 && io->syscw == syscw + 1,
				 "%s: %llu reads and %llu writes counted, not 1 each", c.what,
				 io->syscr - syscr, io->syscw - syscw);
	}

	// A position that is not 0, which only the kernel can give a socket's file, in either of its
	// words: each way is refused before the socket is asked, and the call is counted with no
	// bytes. A negative one fails the position's own check first, which counts no call.
	static const struct {
		loff_t at;
		long err;
		bool counted;
	} positions[] = { { 1, -ESPIPE, true }, { 1LL << 32, -ESPIPE, true }, { -1, -EINVAL, false } };
	for (const auto &p : positions) {
		loff_t at = p.at;

		for (const auto &c : ways) {
			loff_t pos = c.way == VFS ? at : 0;
			u64 rchar = io->rchar, wchar = io->wchar, syscr = io->syscr,
			    syscw = io->syscw;
			long put, got;

			if (c.way == VECTOR)
				continue;
			if (c.way != VFS)
				w->f_pos = r->f_pos = at;
			if (c.way == SYS_SHARED)
				atomic_inc(&current->files->count);
			if (c.way == VFS) {
				put = vfs_write(w, ktest_user_ptr((const char *)in), 4, &pos);
				got = vfs_read(r, ktest_user_ptr(out), sizeof(out), &pos);
			} else {
				put = wr(fd[0], in, 4);
				got = rd(fd[1], out, sizeof(out));
			}
			if (c.way == SYS_SHARED)
				atomic_dec(&current->files->count);
			w->f_pos = r->f_pos = 0;
			KTEST_EXPECT_MSG(t, put == p.err && got == p.err,
					 "%s at position %lld: wrote %ld, read %ld", c.what, at, put,
					 got);
			if (c.way == VFS)
				continue;
			KTEST_EXPECT_MSG(t, io->rchar == rchar && io->wchar == wchar &&
						    io->syscr == syscr + p.counted &&
						    io->syscw == syscw + p.counted,
					 "%s at position %lld: counted %llu and %llu bytes, %llu and "
					 "%llu calls",
					 c.what, at, io->rchar - rchar, io->wchar - wchar,
					 io->syscr - syscr, io->syscw - syscw);
		}
	}
	// Nothing was queued by the refused writes.
	KTEST_EXPECT_EQ(t, sys_recvfrom(fd[1], ktest_user_ptr((void *)out), sizeof(out),
					MSG_DONTWAIT, NULL, NULL),
			-EAGAIN);
	fput(r);
	fput(w);
}

static void every_way_in_moves_bytes(struct ktest *t)
{
	struct files_struct *displaced;
	int fd[2];

	KTEST_ASSERT(t, unshare_files(&displaced) == 0);
	// A stream, whose transfers are its family's own, and datagrams, which take the message
	// builders of the socket layer.
	static const int types[] = { SOCK_STREAM, SOCK_DGRAM };
	for (int type : types) {
		if (!socket_pair_fds(t, type, fd))
			continue;
		socket_every_way(t, fd);
		ktest_close_now(fd[0]);
		ktest_close_now(fd[1]);
	}
	if (displaced)
		reset_files_struct(displaced);
}

KTEST_SUITE(socket_rw,
	KTEST_CASE(every_way_in_moves_bytes));
