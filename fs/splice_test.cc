// The splice engine: page-cache pages lent to a pipe with the last one cut at the end of the file,
// the buffer checks of a page that lost its file, private pages of the fallback reader and the
// pages tmpfs lends, the vectored writer taking part of a buffer, file-to-file transfers in
// rounds through the task's private pipe with a short write, and lengths near 4 GiB that must
// not wrap.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/splice.h>
#include <norvo/pipe_fs_i.h>
#include <norvo/fs.h>
#include <norvo/file.h>
#include <norvo/pagemap.h>
#include <norvo/shmem_fs.h>
#include <norvo/sched.h>
#include <norvo/mount.h>
#include <norvo/fcntl.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/uaccess.h>
#include <norvo/vmalloc.h>
#include <norvo/syscalls.h>

#define TOP "/splice_t"

// The data written and read back: allocated on first use and kept, not part of the image's
// zeroed data, which a test image booted in 32 MB cannot spare.
#define SPLICE_BUF (120 * 1024)
static u8 *pattern, *back;

#define U(s) ktest_user_str(s)

static bool fill_pattern(struct ktest *t)
{
	if (!pattern)
		pattern = (u8 *)vmalloc(SPLICE_BUF);
	if (!back)
		back = (u8 *)vmalloc(SPLICE_BUF);
	KTEST_EXPECT(t, pattern && back);
	if (!pattern || !back)
		return false;
	for (size_t i = 0; i < SPLICE_BUF; i++)
		pattern[i] = (u8)(i * 7 + (i >> 12));
	return true;
}

// A private ramfs: its files lend their page-cache pages.
static bool setup_top(struct ktest *t)
{
	if (!fill_pattern(t))
		return false;
	KTEST_EXPECT_EQ(t, sys_mkdir(U(TOP), 0755), 0);
	long err = sys_mount(U("none"), U(TOP), U("ramfs"), 0, nullptr);
	KTEST_EXPECT_EQ(t, err, 0);
	return err == 0;
}

static void teardown_top(struct ktest *t)
{
	flush_delayed_fput();
	KTEST_EXPECT_EQ(t, sys_umount(U(TOP), MNT_DETACH), 0);
	KTEST_EXPECT_EQ(t, sys_rmdir(U(TOP)), 0);
	flush_delayed_fput();
}

static struct file *make_file(struct ktest *t, const char *path, size_t size)
{
	struct file *f = filp_open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);

	if (IS_ERR(f)) {
		KTEST_EXPECT(t, !IS_ERR(f));
		return NULL;
	}
	if (size)
		KTEST_EXPECT_EQ(t, kernel_write(f, (const char *)pattern, size, 0), (ssize_t)size);
	return f;
}

static ssize_t read_at(struct file *f, void *buf, size_t n, loff_t pos)
{
	mm_segment_t old_fs = get_fs();
	ssize_t r;

	set_fs(get_ds());
	r = vfs_read(f, (char __user *)buf, n, &pos);
	set_fs(old_fs);
	return r;
}

struct pipe_pair {
	struct file *f[2];
	struct pipe_inode_info *pipe;
};

static bool make_pipe(struct ktest *t, struct pipe_pair *p)
{
	int err = create_pipe_files(p->f, 0);

	KTEST_EXPECT_EQ(t, err, 0);
	if (err)
		return false;
	p->pipe = get_pipe_info(p->f[0]);
	return true;
}

static void close_pipe(struct pipe_pair *p)
{
	fput(p->f[0]);
	fput(p->f[1]);
}

static struct pipe_buffer *nth_buf(struct pipe_inode_info *pipe, unsigned int i)
{
	return pipe->bufs + ((pipe->curbuf + i) & (pipe->buffers - 1));
}

// 9900 bytes from offset 100 of a 10000-byte file: three page-cache pages lent by reference, the
// first from its in-page offset, the last cut at the end of the file; at the end, nothing.
static void page_cache_pages_lent(struct ktest *t)
{
	struct pipe_pair p;

	if (!setup_top(t))
		return;
	struct file *f = make_file(t, TOP "/a", 10000);
	if (f && make_pipe(t, &p)) {
		loff_t pos = 100;

		KTEST_EXPECT_EQ(t, do_splice_to(f, &pos, p.pipe, 65536, 0), 9900);
		KTEST_EXPECT_EQ(t, pos, 10000);
		KTEST_ASSERT(t, p.pipe->nrbufs == 3);
		static const struct {
			unsigned int offset, len;
		} want[] = { { 100, 3996 }, { 0, 4096 }, { 0, 1808 } };
		for (unsigned int i = 0; i < 3; i++) {
			struct pipe_buffer *buf = nth_buf(p.pipe, i);
			struct page *cached = find_get_page(f->f_mapping, i);

			KTEST_EXPECT_EQ(t, buf->offset, want[i].offset);
			KTEST_EXPECT_EQ(t, buf->len, want[i].len);
			KTEST_EXPECT(t, buf->ops == &page_cache_pipe_buf_ops);
			KTEST_EXPECT(t, buf->page == cached);
			if (cached)
				put_page(cached);
		}
		KTEST_EXPECT_EQ(t, read_at(p.f[0], back, SPLICE_BUF, 0), 9900);
		KTEST_EXPECT_MEMEQ(t, back, pattern + 100, 9900);

		pos = 10000;
		KTEST_EXPECT_EQ(t, do_splice_to(f, &pos, p.pipe, 100, 0), 0);
		pos = 20000;
		KTEST_EXPECT_EQ(t, do_splice_to(f, &pos, p.pipe, 100, 0), 0);
		KTEST_EXPECT_EQ(t, p.pipe->nrbufs, 0u);
		close_pipe(&p);
	}
	if (f)
		fput(f);
	teardown_top(t);
}

static int count_actor_calls;

static int counting_actor(struct pipe_inode_info *, struct pipe_buffer *, struct splice_desc *sd)
{
	count_actor_calls++;
	return (int)sd->len;
}

// A page that is not up to date reads as a failed read while in its file and as the end of the
// data once it left the file: the drain stops quietly before the actor sees it.
static void page_that_left_its_file(struct ktest *t)
{
	struct pipe_pair p;

	if (!setup_top(t))
		return;
	struct file *f = make_file(t, TOP "/b", 8192);
	if (f && make_pipe(t, &p)) {
		loff_t pos = 0;

		KTEST_EXPECT_EQ(t, do_splice_to(f, &pos, p.pipe, 8192, 0), 8192);
		struct pipe_buffer *buf = nth_buf(p.pipe, 0);
		struct page *page = buf->page;

		KTEST_EXPECT_EQ(t, buf->ops->confirm(p.pipe, buf), 0);
		lock_page(page);
		ClearPageUptodate(page);
		unlock_page(page);
		KTEST_EXPECT_EQ(t, buf->ops->confirm(p.pipe, buf), -EIO);
		lock_page(page);
		delete_from_page_cache(page);
		unlock_page(page);
		KTEST_EXPECT_EQ(t, buf->ops->confirm(p.pipe, buf), -ENODATA);

		loff_t opos = 0;
		count_actor_calls = 0;
		KTEST_EXPECT_EQ(t, splice_from_pipe(p.pipe, f, &opos, 8192, 0, counting_actor), 0);
		KTEST_EXPECT_EQ(t, count_actor_calls, 0);
		KTEST_EXPECT_EQ(t, p.pipe->nrbufs, 2u);
		close_pipe(&p);
	}
	if (f)
		fput(f);
	teardown_top(t);
}

// The fallback reader copies into private pages of its own, holes as zeros; tmpfs lends its
// pages, giving a hole a clean page of zeros.
static void fallback_and_tmpfs_readers(struct ktest *t)
{
	struct pipe_pair p;
	struct file *f = shmem_file_setup("splice", 0, 0);
	KTEST_BIG(u8, zeros, 4192);

	KTEST_ASSERT(t, fill_pattern(t));
	KTEST_ASSERT(t, !IS_ERR(f));
	KTEST_EXPECT_EQ(t, kernel_write(f, (const char *)pattern, 3000, 8192), 3000);
	if (make_pipe(t, &p)) {
		static const struct {
			ssize_t (*reader)(struct file *, loff_t *, struct pipe_inode_info *, size_t,
					  unsigned int);
			const struct pipe_buf_operations *ops;
			bool cached;
		} readers[] = {
			{ default_file_splice_read, &default_pipe_buf_ops, false },
			{ f->f_op->splice_read, &page_cache_pipe_buf_ops, true },
		};
		for (const auto &r : readers) {
			loff_t pos = 4000;

			KTEST_EXPECT_EQ(t, r.reader(f, &pos, p.pipe, 100000, 0), 11192 - 4000);
			KTEST_EXPECT_EQ(t, pos, 11192);
			KTEST_ASSERT(t, p.pipe->nrbufs == 3);
			KTEST_EXPECT_EQ(t, nth_buf(p.pipe, 0)->len, 96u);
			KTEST_EXPECT_EQ(t, nth_buf(p.pipe, 1)->len, 4096u);
			KTEST_EXPECT_EQ(t, nth_buf(p.pipe, 2)->len, 3000u);
			for (unsigned int i = 0; i < 3; i++) {
				struct page *page = nth_buf(p.pipe, i)->page;

				KTEST_EXPECT(t, nth_buf(p.pipe, i)->ops == r.ops);
				KTEST_EXPECT_EQ(t, page->mapping == f->f_mapping, r.cached);
			}
			KTEST_EXPECT_EQ(t, read_at(p.f[0], back, SPLICE_BUF, 0), 7192);
			KTEST_EXPECT_MEMEQ(t, back, zeros, 4192);
			KTEST_EXPECT_MEMEQ(t, back + 4192, pattern, 3000);
		}
		close_pipe(&p);
	}
	fput(f);
	flush_delayed_fput();
}

// A length near 4 GiB at an in-page offset must count its pages in 64 bits: wrapped, it would
// ask for a single page.
static void huge_length_does_not_wrap(struct ktest *t)
{
	struct pipe_pair p;
	struct file *f = shmem_file_setup("splice", 0, 0);

	KTEST_ASSERT(t, fill_pattern(t));
	KTEST_ASSERT(t, !IS_ERR(f));
	KTEST_EXPECT_EQ(t, kernel_write(f, (const char *)pattern, 10000, 0), 10000);
	if (make_pipe(t, &p)) {
		loff_t pos = 4000;

		KTEST_EXPECT_EQ(t, default_file_splice_read(f, &pos, p.pipe, (size_t)-10, 0), 6000);
		KTEST_EXPECT_EQ(t, read_at(p.f[0], back, SPLICE_BUF, 0), 6000);
		KTEST_EXPECT_MEMEQ(t, back, pattern + 4000, 6000);
		// Through the checked entry a length with the sign bit set is refused.
		pos = 0;
		KTEST_EXPECT_EQ(t, do_splice_to(f, &pos, p.pipe, (size_t)-10, 0), -EINVAL);
		close_pipe(&p);
	}
	fput(f);
	flush_delayed_fput();
}

// The vectored writer takes what the request asks from the pipe: whole buffers leave the ring,
// a part-written one keeps its rest at the front.
static void writer_takes_part_of_a_buffer(struct ktest *t)
{
	struct pipe_pair p;

	if (!setup_top(t))
		return;
	struct file *in = make_file(t, TOP "/in", 10000);
	struct file *out = make_file(t, TOP "/out", 0);
	if (in && out && make_pipe(t, &p)) {
		loff_t pos = 0, opos = 50;

		KTEST_EXPECT_EQ(t, do_splice_to(in, &pos, p.pipe, 10000, 0), 10000);
		KTEST_EXPECT_EQ(t, do_splice_from(p.pipe, out, &opos, 5000, 0), 5000);
		KTEST_EXPECT_EQ(t, opos, 5050);
		KTEST_ASSERT(t, p.pipe->nrbufs == 2);
		KTEST_EXPECT_EQ(t, nth_buf(p.pipe, 0)->offset, 904u);
		KTEST_EXPECT_EQ(t, nth_buf(p.pipe, 0)->len, 3192u);
		KTEST_EXPECT_EQ(t, do_splice_from(p.pipe, out, &opos, 1 << 20, 0), 5000);
		KTEST_EXPECT_EQ(t, opos, 10050);
		KTEST_EXPECT_EQ(t, p.pipe->nrbufs, 0u);
		KTEST_EXPECT_EQ(t, read_at(out, back, SPLICE_BUF, 50), 10000);
		KTEST_EXPECT_MEMEQ(t, back, pattern, 10000);
		close_pipe(&p);
	}
	if (in)
		fput(in);
	if (out)
		fput(out);
	teardown_top(t);
}

static size_t largest_round;
static size_t rounds;

static int recording_actor(struct pipe_inode_info *pipe, struct splice_desc *sd)
{
	rounds++;
	if (sd->total_len > largest_round)
		largest_round = sd->total_len;
	return (int)do_splice_from(pipe, sd->u.file, sd->opos, sd->total_len, sd->flags);
}

// The output takes half of the second round and nothing more.
static int short_actor(struct pipe_inode_info *pipe, struct splice_desc *sd)
{
	size_t n = ++rounds == 2 ? sd->total_len / 2 : sd->total_len;

	return (int)do_splice_from(pipe, sd->u.file, sd->opos, n, sd->flags);
}

// 100 KiB through the private pipe: rounds of at most 16 pages. A short write stops the transfer
// with the input position just after the bytes written, and the private pipe is left empty.
static void direct_transfer_rounds(struct ktest *t)
{
	const size_t size = 100 * 1024;

	if (!setup_top(t))
		return;
	struct file *in = make_file(t, TOP "/src", size);
	struct file *out = make_file(t, TOP "/dst", 0);
	loff_t pos = 0, opos = 0;

	if (!in || !out) {
		teardown_top(t);
		return;
	}

	KTEST_EXPECT_EQ(t, do_splice_direct(in, &pos, out, &opos, size + 5000, 0), (long)size);
	KTEST_EXPECT_EQ(t, pos, (loff_t)size);
	KTEST_EXPECT_EQ(t, opos, (loff_t)size);
	KTEST_EXPECT_EQ(t, read_at(out, back, SPLICE_BUF, 0), (ssize_t)size);
	KTEST_EXPECT_MEMEQ(t, back, pattern, size);

	struct splice_desc sd = {};
	opos = 0;
	sd.total_len = size;
	sd.pos = 0;
	sd.u.file = out;
	sd.opos = &opos;
	rounds = largest_round = 0;
	KTEST_EXPECT_EQ(t, splice_direct_to_actor(in, &sd, recording_actor), (ssize_t)size);
	KTEST_EXPECT_EQ(t, largest_round, (size_t)PIPE_DEF_BUFFERS * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, rounds, (size + PIPE_DEF_BUFFERS * PAGE_SIZE - 1) /
					   (PIPE_DEF_BUFFERS * PAGE_SIZE));

	sd = {};
	opos = 0;
	sd.total_len = size;
	sd.pos = 1000;
	sd.u.file = out;
	sd.opos = &opos;
	rounds = 0;
	// From offset 1000 the first round's 16 pages hold 64536 bytes; the second round reads the
	// 36864 bytes left in the file and the output takes half of them.
	KTEST_EXPECT_EQ(t, splice_direct_to_actor(in, &sd, short_actor), 64536 + 18432);
	KTEST_EXPECT_EQ(t, sd.pos, 1000 + 64536 + 18432);
	struct pipe_inode_info *priv = current->splice_pipe;
	KTEST_ASSERT(t, priv != NULL);
	KTEST_EXPECT_EQ(t, priv->nrbufs, 0u);
	for (unsigned int i = 0; i < priv->buffers; i++)
		KTEST_EXPECT(t, priv->bufs[i].ops == NULL);

	// Only regular files (and block devices) are read this way; an appending output is refused.
	struct pipe_pair p;
	if (make_pipe(t, &p)) {
		pos = opos = 0;
		KTEST_EXPECT_EQ(t, do_splice_direct(p.f[0], &pos, out, &opos, 10, 0), -EINVAL);
		close_pipe(&p);
	}
	struct file *app = filp_open(TOP "/dst", O_WRONLY | O_APPEND, 0);
	KTEST_ASSERT(t, !IS_ERR(app));
	pos = opos = 0;
	KTEST_EXPECT_EQ(t, do_splice_direct(in, &pos, app, &opos, 10, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, do_splice_direct(app, &pos, in, &opos, 10, 0), -EBADF);
	fput(app);
	fput(in);
	fput(out);
	teardown_top(t);
}

// A file without sendpage cannot be the output of the socket writer.
static void sendpage_needs_the_operation(struct ktest *t)
{
	struct pipe_pair p;

	if (!setup_top(t))
		return;
	struct file *f = make_file(t, TOP "/s", 100);
	if (f && make_pipe(t, &p)) {
		loff_t pos = 0;

		KTEST_EXPECT_EQ(t, do_splice_to(f, &pos, p.pipe, 100, 0), 100);
		pos = 0;
		KTEST_EXPECT_EQ(t, generic_splice_sendpage(p.pipe, f, &pos, 100, 0), -EINVAL);
		KTEST_EXPECT_EQ(t, p.pipe->nrbufs, 1u);
		close_pipe(&p);
	}
	if (f)
		fput(f);
	teardown_top(t);
}

KTEST_SUITE(splice, KTEST_CASE(page_cache_pages_lent), KTEST_CASE(page_that_left_its_file),
	    KTEST_CASE(fallback_and_tmpfs_readers), KTEST_CASE(huge_length_does_not_wrap),
	    KTEST_CASE(writer_takes_part_of_a_buffer), KTEST_CASE(direct_transfer_rounds),
	    KTEST_CASE(sendpage_needs_the_operation));
