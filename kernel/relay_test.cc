// Relay channels read as user space reads them: buffer files in a debugfs mount, data in order
// with the padding of each sub-buffer left out, the full buffer refusing writes or, with an
// overwriting callback, a late reader losing the oldest sub-buffers; mapping, polling, splicing,
// reads into a process's memory, files set up late, and the buffers of every online CPU, also of
// one brought up after the channel was opened.
//
// Writes go through relay_write on the CPU that owns the buffer (a cross-CPU call, or a local
// one with interrupts off), as a real writer would make them.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_log.h>
#include <norvo/ktest_mem.h>
#include <norvo/relay.h>
#include <norvo/debugfs.h>
#include <norvo/dcache.h>
#include <norvo/fs.h>
#include <norvo/file.h>
#include <norvo/poll.h>
#include <norvo/smp.h>
#include <norvo/cpumask.h>
#include <norvo/cpu.h>
#include <norvo/stat.h>
#include <norvo/splice.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/fcntl.h>
#include <norvo/syscalls.h>
#include "../mm/user_mm_fixture.h"

#define MNT "/kt-relay"
#define U(s) ktest_user_str(s)
#define MAP_AT 0x10000000UL

static char rbuf[1024];

// Debugfs mounted where the cases open the buffer files, once for the suite.
static bool debugfs_mounted(struct ktest *t)
{
	static bool done;

	if (!done) {
		sys_mkdir(U(MNT), 0755);
		KTEST_EXPECT_EQ(t, sys_mount(U("debugfs"), U(MNT), U("debugfs"), 0, nullptr), 0);
		done = true;
	}
	return done;
}

static struct dentry *kt_create_buf_file(const char *filename, struct dentry *parent,
					 umode_t mode, struct rchan_buf *buf, int *)
{
	return debugfs_create_file(filename, mode, parent, buf, &relay_file_operations);
}

static int kt_remove_buf_file(struct dentry *dentry)
{
	debugfs_remove(dentry);
	return 0;
}

static int kt_subbuf_start_overwrite(struct rchan_buf *, void *, void *, size_t)
{
	return 1;
}

static int mapped, unmapped;

static void kt_buf_mapped(struct rchan_buf *, struct file *)
{
	mapped++;
}

static void kt_buf_unmapped(struct rchan_buf *, struct file *)
{
	unmapped++;
}

static struct rchan_callbacks files_cb = {
	.create_buf_file = kt_create_buf_file,
	.remove_buf_file = kt_remove_buf_file,
};

static struct rchan_callbacks overwrite_cb = {
	.subbuf_start = kt_subbuf_start_overwrite,
	.create_buf_file = kt_create_buf_file,
	.remove_buf_file = kt_remove_buf_file,
};

static struct rchan_callbacks mapping_cb = {
	.buf_mapped = kt_buf_mapped,
	.buf_unmapped = kt_buf_unmapped,
	.create_buf_file = kt_create_buf_file,
	.remove_buf_file = kt_remove_buf_file,
};

struct kt_write {
	struct rchan *chan;
	const char *const *records;
	size_t n;
};

static void kt_write_fn(void *info)
{
	struct kt_write *w = (struct kt_write *)info;

	for (size_t i = 0; i < w->n; i++)
		relay_write(w->chan, w->records[i], strlen(w->records[i]));
}

// Writes the records, in order, into the buffer of cpu.
static void write_on(struct rchan *chan, unsigned int cpu, const char *const *records, size_t n)
{
	struct kt_write w = { chan, records, n };

	smp_call_function_single((int)cpu, kt_write_fn, &w, 1);
}

static void write1(struct rchan *chan, const char *record)
{
	write_on(chan, 0, &record, 1);
}

// Everything a read of fd returns now, read chunk bytes at a time, into rbuf (NUL-terminated).
static long read_all(long fd, size_t chunk)
{
	long got = 0, n = 0;

	while (got + (long)chunk < (long)sizeof(rbuf) &&
	       (n = sys_read((unsigned int)fd, ktest_user_ptr(rbuf + got), chunk)) > 0)
		got += n;
	rbuf[got] = '\0';
	return n < 0 ? n : got;
}

static long open_buf(const char *name)
{
	char path[64];

	snprintf(path, sizeof(path), MNT "/%s", name);
	return sys_open(U(path), O_RDONLY, 0);
}

static void sizes_checked_at_open(struct ktest *t)
{
	static const struct {
		size_t subbuf_size, n_subbufs;
		bool ok;
		size_t alloc_size;
	} cases[] = {
		{ 0, 4, false, 0 },
		{ 16, 0, false, 0 },
		{ 0x10000, 0x10000, false, 0 }, // 4 GiB: the product does not fit in 32 bits
		{ 0xfffff001, 1, false, 0 },    // fits, but its page rounding wraps
		{ 100, 4, true, PAGE_SIZE },
		{ PAGE_SIZE, 3, true, 3 * PAGE_SIZE },
	};

	for (const auto &c : cases) {
		struct rchan *chan = relay_open(NULL, NULL, c.subbuf_size, c.n_subbufs, NULL, NULL);

		KTEST_EXPECT_EQ(t, chan != NULL, c.ok);
		if (!chan)
			continue;
		KTEST_EXPECT_EQ(t, chan->version, 7u);
		KTEST_EXPECT_EQ(t, chan->alloc_size, c.alloc_size);
		KTEST_EXPECT(t, chan->buf[0] != NULL && chan->buf[0]->dentry == NULL);
		relay_close(chan);
	}
}

// Sub-buffers of 16 bytes take two 6-byte records each and leave 4 bytes of padding. Whatever
// the size of the reads, they return the records in order without a padding byte, the part of
// the current sub-buffer written so far, and later the rest from where they stopped.
static void reads_in_order_without_padding(struct ktest *t)
{
	static const char *const first[] = { "AAAAAA", "BBBBBB", "CCCCCC", "DDDDDD", "EEEEEE" };
	static const char *const second[] = { "FFFFFF", "GGGGGG" };
	static const size_t chunks[] = { 1, 5, 7, 16, 512 };

	KTEST_ASSERT(t, debugfs_mounted(t));
	for (size_t chunk : chunks) {
		struct rchan *chan = relay_open("ord", NULL, 16, 4, &files_cb, NULL);
		struct rchan_buf *buf;
		long fd;

		KTEST_ASSERT(t, chan != NULL);
		buf = chan->buf[0];
		write_on(chan, 0, first, ARRAY_SIZE(first));
		KTEST_EXPECT_EQ(t, buf->subbufs_produced, 2u);
		KTEST_EXPECT_EQ(t, buf->padding[0], 4u);
		KTEST_EXPECT_EQ(t, buf->padding[1], 4u);
		KTEST_EXPECT_EQ(t, buf->padding[2], 0u);
		// The file's size counts the data of finished sub-buffers only.
		KTEST_EXPECT_EQ(t, d_inode(buf->dentry)->i_size, 24);

		fd = open_buf("ord0");
		KTEST_ASSERT(t, fd >= 0);
		KTEST_EXPECT_EQ(t, read_all(fd, chunk), 30);
		KTEST_EXPECT_STREQ(t, rbuf, "AAAAAABBBBBBCCCCCCDDDDDDEEEEEE");
		KTEST_EXPECT_EQ(t, read_all(fd, chunk), 0);

		write_on(chan, 0, second, ARRAY_SIZE(second));
		KTEST_EXPECT_EQ(t, buf->padding[2], 4u);
		KTEST_EXPECT_EQ(t, read_all(fd, chunk), 12);
		KTEST_EXPECT_STREQ(t, rbuf, "FFFFFFGGGGGG");
		KTEST_EXPECT_EQ(t, buf->subbufs_consumed, 3u);
		ktest_close_now(fd);
		relay_close(chan);
	}
}

// With the default callbacks a full buffer refuses the switch and drops records until the
// reader has consumed a sub-buffer.
static void full_buffer_drops_until_read(struct ktest *t)
{
	static const char *const recs[] = { "0000000000000000", "1111111111111111",
					    "2222222222222222", "3333333333333333",
					    "4444444444444444", "5555555555555555" };
	struct rchan *chan;
	struct rchan_buf *buf;
	long fd;

	KTEST_ASSERT(t, debugfs_mounted(t));
	chan = relay_open("full", NULL, 16, 4, &files_cb, NULL);
	KTEST_ASSERT(t, chan != NULL);
	buf = chan->buf[0];
	write_on(chan, 0, recs, ARRAY_SIZE(recs));
	KTEST_EXPECT_EQ(t, buf->subbufs_produced, 4u);
	KTEST_EXPECT(t, relay_buf_full(buf));
	KTEST_EXPECT_EQ(t, buf->offset, 17u);

	fd = open_buf("full0");
	KTEST_ASSERT(t, fd >= 0);
	KTEST_EXPECT_EQ(t, read_all(fd, 64), 64);
	KTEST_EXPECT_STREQ(t, rbuf, "0000000000000000111111111111111122222222222222223333333333333333");
	KTEST_EXPECT_EQ(t, buf->subbufs_consumed, 4u);

	// Room again: the next record goes in, the refused sub-buffer not counted a second time.
	write1(chan, "66666666");
	KTEST_EXPECT_EQ(t, buf->subbufs_produced, 4u);
	relay_flush(chan);
	KTEST_EXPECT_EQ(t, buf->subbufs_produced, 5u);
	KTEST_EXPECT_EQ(t, buf->padding[0], 8u);
	KTEST_EXPECT_EQ(t, read_all(fd, 64), 8);
	KTEST_EXPECT_STREQ(t, rbuf, "66666666");
	ktest_close_now(fd);
	relay_close(chan);
}

// A callback that always allows the switch lets the writer go round the ring: a reader that
// fell behind by more than the buffer gives up the oldest sub-buffers and reads the newest ones.
static void overwrite_loses_oldest(struct ktest *t)
{
	static const char *const recs[] = { "0000000000000000", "1111111111111111",
					    "2222222222222222", "3333333333333333",
					    "4444444444444444", "5555555555555555" };
	struct rchan *chan;
	long fd;

	KTEST_ASSERT(t, debugfs_mounted(t));
	chan = relay_open("ovw", NULL, 16, 4, &overwrite_cb, NULL);
	KTEST_ASSERT(t, chan != NULL);
	write_on(chan, 0, recs, ARRAY_SIZE(recs));
	KTEST_EXPECT_EQ(t, chan->buf[0]->subbufs_produced, 5u);
	fd = open_buf("ovw0");
	KTEST_ASSERT(t, fd >= 0);
	KTEST_EXPECT_EQ(t, read_all(fd, 512), 64);
	KTEST_EXPECT_STREQ(t, rbuf, "2222222222222222333333333333333344444444444444445555555555555555");
	KTEST_EXPECT_EQ(t, read_all(fd, 512), 0);
	ktest_close_now(fd);
	relay_close(chan);
}

// A record larger than a sub-buffer is dropped and reported once, when the channel closes.
static void too_big_dropped_and_reported(struct ktest *t)
{
	struct ktest_log log;
	struct rchan *chan = relay_open(NULL, NULL, 16, 2, NULL, NULL);

	KTEST_ASSERT(t, chan != NULL);
	write1(chan, "abc");
	write1(chan, "0123456789abcdefX");
	write1(chan, "0123456789abcdefXY");
	KTEST_EXPECT_EQ(t, chan->last_toobig, 18u);
	KTEST_EXPECT_EQ(t, chan->buf[0]->offset, 3u);
	KTEST_EXPECT_EQ(t, chan->buf[0]->subbufs_produced, 0u);
	ktest_log_start(&log);
	relay_close(chan);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "relay: one or more items not logged "
						 "[item size (18) > sub-buffer size (16)]"),
			1);
}

// Each online CPU writes into its own buffer, which its own file shows.
static void buffers_of_every_cpu(struct ktest *t)
{
	struct rchan *chan;
	int cpu;

	KTEST_ASSERT(t, debugfs_mounted(t));
	chan = relay_open("cpu", NULL, 8, 4, &files_cb, NULL);
	KTEST_ASSERT(t, chan != NULL);
	for_each_online_cpu(cpu) {
		char a[8], b[8];
		const char *recs[] = { a, b };

		snprintf(a, sizeof(a), "a%02d", cpu);
		snprintf(b, sizeof(b), "b%02d", cpu);
		write_on(chan, (unsigned int)cpu, recs, 2);
		write_on(chan, (unsigned int)cpu, recs, 1);
	}
	relay_flush(chan);
	for_each_online_cpu(cpu) {
		char name[8], want[16];
		long fd;

		KTEST_EXPECT_EQ(t, chan->buf[cpu]->cpu, (unsigned int)cpu);
		snprintf(name, sizeof(name), "cpu%d", cpu);
		snprintf(want, sizeof(want), "a%02db%02da%02d", cpu, cpu, cpu);
		fd = open_buf(name);
		KTEST_ASSERT(t, fd >= 0);
		KTEST_EXPECT_EQ(t, read_all(fd, 64), 9);
		KTEST_EXPECT_STREQ(t, rbuf, want);
		ktest_close_now(fd);
	}
	relay_close(chan);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/cpu0"), 0u);
}

// Poll answers readable after a switch, nothing while the buffer is empty, and an error once the
// channel is closed under an open file (which keeps the buffer alive).
static void poll_and_close_under_open_file(struct ktest *t)
{
	struct rchan *chan;
	struct file *file;
	long fd;

	KTEST_ASSERT(t, debugfs_mounted(t));
	chan = relay_open("poll", NULL, 16, 2, &files_cb, NULL);
	KTEST_ASSERT(t, chan != NULL);
	fd = open_buf("poll0");
	KTEST_ASSERT(t, fd >= 0);
	file = fget((unsigned int)fd);
	KTEST_ASSERT(t, file != NULL);
	KTEST_EXPECT_EQ(t, file->f_op->poll(file, NULL), 0u);
	write1(chan, "abc");
	KTEST_EXPECT_EQ(t, file->f_op->poll(file, NULL), 0u);
	relay_flush(chan);
	KTEST_EXPECT_EQ(t, file->f_op->poll(file, NULL), (unsigned int)(POLLIN | POLLRDNORM));
	KTEST_EXPECT_EQ(t, sys_lseek((unsigned int)fd, 0, SEEK_SET), -ESPIPE);
	relay_close(chan);
	KTEST_EXPECT_EQ(t, file->f_op->poll(file, NULL), (unsigned int)POLLERR);
	// The data already produced is still there to read.
	KTEST_EXPECT_EQ(t, read_all(fd, 64), 3);
	KTEST_EXPECT_STREQ(t, rbuf, "abc");
	fput(file);
	ktest_close_now(fd);
}

// A mapping must cover the whole buffer; it shows the buffer's bytes, and the callbacks see it
// made and closed.
static void mapping_whole_buffer(struct ktest *t)
{
	struct rchan *chan;
	struct file *file;
	struct mm_struct *mm;
	long fd;

	KTEST_ASSERT(t, debugfs_mounted(t));
	chan = relay_open("map", NULL, PAGE_SIZE, 2, &mapping_cb, NULL);
	KTEST_ASSERT(t, chan != NULL);
	KTEST_EXPECT_EQ(t, chan->alloc_size, 2 * PAGE_SIZE);
	write1(chan, "mapped!");
	relay_flush(chan);
	write1(chan, "second");
	fd = open_buf("map0");
	KTEST_ASSERT(t, fd >= 0);
	file = fget((unsigned int)fd);
	KTEST_ASSERT(t, file != NULL);
	mapped = unmapped = 0;
	mm = user_mm_enter();
	KTEST_ASSERT(t, mm != NULL);
	KTEST_EXPECT_EQ(t, (long)vm_mmap(file, MAP_AT, PAGE_SIZE, PROT_READ, MAP_SHARED, 0),
			-EINVAL);
	KTEST_EXPECT_EQ(t, (long)vm_mmap(file, MAP_AT, 3 * PAGE_SIZE, PROT_READ, MAP_SHARED, 0),
			-EINVAL);
	KTEST_EXPECT_EQ(t, mapped, 0);
	KTEST_EXPECT_EQ(t, (long)vm_mmap(file, MAP_AT, 2 * PAGE_SIZE, PROT_READ,
					 MAP_SHARED | MAP_FIXED, 0),
			(long)MAP_AT);
	KTEST_EXPECT_EQ(t, mapped, 1);
	KTEST_EXPECT_EQ(t, get_user_u32(MAP_AT), *(const u32 *)"mapp");
	KTEST_EXPECT_EQ(t, get_user_u32(MAP_AT + PAGE_SIZE), *(const u32 *)"seco");
	// The mapping may not grow past the buffer.
	KTEST_EXPECT_EQ(t, (long)sys_mremap(MAP_AT, 2 * PAGE_SIZE, 3 * PAGE_SIZE, 0, 0),
			-EFAULT);
	KTEST_EXPECT_EQ(t, sys_munmap(MAP_AT, 2 * PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, unmapped, 1);
	user_mm_leave(mm);
	fput(file);
	ktest_close_now(fd);
	relay_close(chan);
}

// Files made after the fact carry what was written before them.
static void files_set_up_late(struct ktest *t)
{
	struct rchan *chan;
	int cpu;

	KTEST_ASSERT(t, debugfs_mounted(t));
	chan = relay_open(NULL, NULL, 8, 4, &files_cb, NULL);
	KTEST_ASSERT(t, chan != NULL);
	for_each_online_cpu(cpu) {
		static const char *const recs[] = { "early", "bird" };

		write_on(chan, (unsigned int)cpu, recs, 2);
		KTEST_EXPECT_EQ(t, chan->buf[cpu]->early_bytes, 5u);
	}
	KTEST_EXPECT_EQ(t, relay_late_setup_files(NULL, "late", NULL), -EINVAL);
	KTEST_EXPECT_EQ(t, relay_late_setup_files(chan, NULL, NULL), -EINVAL);
	KTEST_EXPECT_EQ(t, relay_late_setup_files(chan, "late", NULL), 0);
	KTEST_EXPECT_EQ(t, relay_late_setup_files(chan, "late", NULL), -EEXIST);
	for_each_online_cpu(cpu) {
		char name[16];
		long fd;

		KTEST_ASSERT(t, chan->buf[cpu]->dentry != NULL);
		KTEST_EXPECT_EQ(t, d_inode(chan->buf[cpu]->dentry)->i_size, 5);
		snprintf(name, sizeof(name), "late%d", cpu);
		fd = open_buf(name);
		KTEST_ASSERT(t, fd >= 0);
		KTEST_EXPECT_EQ(t, read_all(fd, 64), 9);
		KTEST_EXPECT_STREQ(t, rbuf, "earlybird");
		ktest_close_now(fd);
	}
	relay_close(chan);
}

// The reader's own accounting: ignored for what names no buffer or more than the ring, and
// never past what was produced.
static void subbufs_consumed_bounds(struct ktest *t)
{
	static const struct {
		unsigned int cpu;
		size_t n;
		size_t want;
	} cases[] = {
		{ NR_CPUS, 1, 0 }, // no such CPU
		{ 0, 5, 0 },       // more than the ring holds
		{ 0, 1, 1 },
		{ 0, 4, 3 },       // capped at the three produced
	};
	struct rchan *chan = relay_open(NULL, NULL, 4, 4, NULL, NULL);
	static const char *const recs[] = { "aaaa", "bbbb", "cccc", "dddd" };

	KTEST_ASSERT(t, chan != NULL);
	write_on(chan, 0, recs, ARRAY_SIZE(recs));
	KTEST_EXPECT_EQ(t, chan->buf[0]->subbufs_produced, 3u);
	relay_subbufs_consumed(NULL, 0, 1);
	for (const auto &c : cases) {
		relay_subbufs_consumed(chan, c.cpu, c.n);
		KTEST_EXPECT_EQ(t, chan->buf[0]->subbufs_consumed, c.want);
	}
	relay_close(chan);
}

// Splicing hands the sub-buffer's pages to a pipe without its padding; the sub-buffer counts as
// consumed once the pipe has let go of them, and a read of the same file goes on after them.
static void splice_skips_padding(struct ktest *t)
{
	static const char *const recs[] = { "splice", "data!!", "next!" };
	struct rchan *chan;
	struct file *file;
	int pfd[2];
	long fd;

	KTEST_ASSERT(t, debugfs_mounted(t));
	chan = relay_open("spl", NULL, 16, 2, &files_cb, NULL);
	KTEST_ASSERT(t, chan != NULL);
	fd = open_buf("spl0");
	KTEST_ASSERT(t, fd >= 0);
	file = fget((unsigned int)fd);
	KTEST_ASSERT(t, file != NULL);
	KTEST_ASSERT(t, sys_pipe(ktest_user_ptr(pfd)) == 0);
	// Nothing finished yet: no data, or -EAGAIN when asked not to wait.
	KTEST_EXPECT_EQ(t, sys_splice((int)fd, NULL, pfd[1], NULL, 64, 0), 0);
	KTEST_EXPECT_EQ(t, sys_splice((int)fd, NULL, pfd[1], NULL, 64, SPLICE_NONBLOCK), -EAGAIN);
	write_on(chan, 0, recs, ARRAY_SIZE(recs));
	KTEST_EXPECT_EQ(t, chan->buf[0]->padding[0], 4u);
	KTEST_EXPECT_EQ(t, sys_splice((int)fd, NULL, pfd[1], NULL, 64, 0), 12);
	// The position passed the padding too.
	KTEST_EXPECT_EQ(t, file->f_pos, 16);
	KTEST_EXPECT_EQ(t, chan->buf[0]->subbufs_consumed, 0u);
	KTEST_EXPECT_EQ(t, sys_read((unsigned int)pfd[0], ktest_user_ptr(rbuf), sizeof(rbuf)), 12);
	KTEST_EXPECT_EQ(t, memcmp(rbuf, "splicedata!!", 12), 0);
	KTEST_EXPECT_EQ(t, chan->buf[0]->subbufs_consumed, 1u);
	KTEST_EXPECT_EQ(t, chan->buf[0]->bytes_consumed, 0u);

	// The second sub-buffer, finished by a flush, brings the position to the end of the ring;
	// a read goes on from there, at the start.
	relay_flush(chan);
	KTEST_EXPECT_EQ(t, sys_splice((int)fd, NULL, pfd[1], NULL, 64, 0), 5);
	KTEST_EXPECT_EQ(t, file->f_pos, 32);
	KTEST_EXPECT_EQ(t, sys_read((unsigned int)pfd[0], ktest_user_ptr(rbuf), sizeof(rbuf)), 5);
	KTEST_EXPECT_EQ(t, memcmp(rbuf, "next!", 5), 0);
	KTEST_EXPECT_EQ(t, chan->buf[0]->subbufs_consumed, 2u);
	write1(chan, "tail");
	relay_flush(chan);
	KTEST_EXPECT_EQ(t, read_all(fd, 64), 4);
	KTEST_EXPECT_STREQ(t, rbuf, "tail");
	fput(file);
	ktest_close_now(pfd[0]);
	ktest_close_now(pfd[1]);
	ktest_close_now(fd);
	relay_close(chan);
}

// A CPU that comes up gets a buffer (and its file) in every open channel before it can write;
// one that goes down keeps its buffer, data and all, until the channel closes.
static void hotplugged_cpu_gets_buffer(struct ktest *t)
{
	static const char *const recs[] = { "from1" };
	struct rchan *chan;
	long fd;

	KTEST_ASSERT(t, debugfs_mounted(t));
	if (num_online_cpus() < 2 || !cpu_online(1)) {
		// Alone, the boot CPU has the only buffer.
		chan = relay_open("hp", NULL, 8, 2, &files_cb, NULL);
		KTEST_ASSERT(t, chan != NULL);
		KTEST_EXPECT(t, chan->buf[0] != NULL && chan->buf[1] == NULL);
		KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/hp1"), 0u);
		relay_close(chan);
		return;
	}
	KTEST_ASSERT(t, cpu_down(1) == 0);
	chan = relay_open("hp", NULL, 8, 2, &files_cb, NULL);
	KTEST_ASSERT(t, chan != NULL);
	KTEST_EXPECT(t, chan->buf[1] == NULL);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/hp1"), 0u);
	KTEST_ASSERT(t, cpu_up(1) == 0);
	KTEST_ASSERT(t, chan->buf[1] != NULL);
	KTEST_EXPECT_EQ(t, chan->buf[1]->cpu, 1u);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/hp1"), (u32)(S_IFREG | 0400));
	write_on(chan, 1, recs, 1);
	KTEST_ASSERT(t, cpu_down(1) == 0);
	KTEST_EXPECT(t, chan->buf[1] != NULL);
	relay_flush(chan);
	fd = open_buf("hp1");
	KTEST_ASSERT(t, fd >= 0);
	KTEST_EXPECT_EQ(t, read_all(fd, 64), 5);
	KTEST_EXPECT_STREQ(t, rbuf, "from1");
	ktest_close_now(fd);
	KTEST_EXPECT_EQ(t, cpu_up(1), 0);
	relay_close(chan);
}

// Reads into a process's memory: a bad buffer is an error, never the end of the data, and
// consumes nothing.
static void read_into_user_memory(struct ktest *t)
{
	static const char *const recs[] = { "user", "space" };
	struct rchan *chan;
	struct mm_struct *mm;
	long fd;

	KTEST_ASSERT(t, debugfs_mounted(t));
	chan = relay_open("usr", NULL, 8, 2, &files_cb, NULL);
	KTEST_ASSERT(t, chan != NULL);
	write_on(chan, 0, recs, ARRAY_SIZE(recs));
	relay_flush(chan);
	fd = open_buf("usr0");
	KTEST_ASSERT(t, fd >= 0);
	mm = user_mm_enter();
	KTEST_ASSERT(t, mm != NULL);
	KTEST_ASSERT(t, anon_mmap(MAP_AT, PAGE_SIZE, RW, PRIV) == (long)MAP_AT);
	KTEST_EXPECT_EQ(t, sys_read((unsigned int)fd, (char __user *)(MAP_AT + PAGE_SIZE), 64),
			-EFAULT);
	KTEST_EXPECT_EQ(t, chan->buf[0]->subbufs_consumed, 0u);
	KTEST_EXPECT_EQ(t, sys_read((unsigned int)fd, (char __user *)MAP_AT, 64), 9);
	KTEST_EXPECT_EQ(t, copy_from_user(rbuf, (const void __user *)MAP_AT, 9), 0u);
	KTEST_EXPECT_EQ(t, memcmp(rbuf, "userspace", 9), 0);
	KTEST_EXPECT_EQ(t, sys_munmap(MAP_AT, PAGE_SIZE), 0);
	user_mm_leave(mm);
	ktest_close_now(fd);
	relay_close(chan);
}

KTEST_SUITE(relay, KTEST_CASE(sizes_checked_at_open), KTEST_CASE(reads_in_order_without_padding),
	    KTEST_CASE(full_buffer_drops_until_read), KTEST_CASE(overwrite_loses_oldest),
	    KTEST_CASE(too_big_dropped_and_reported), KTEST_CASE(buffers_of_every_cpu),
	    KTEST_CASE(poll_and_close_under_open_file), KTEST_CASE(mapping_whole_buffer),
	    KTEST_CASE(files_set_up_late), KTEST_CASE(subbufs_consumed_bounds),
	    KTEST_CASE(splice_skips_padding), KTEST_CASE(hotplugged_cpu_gets_buffer),
	    KTEST_CASE(read_into_user_memory));
