// /dev/kmsg and syslog(2) from the caller's side: the line a reader gets for a written record,
// the size and seek refusals, a blocked reader woken by a new record, and the permission rules
// with and without dmesg_restrict.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/fs.h>
#include <norvo/file.h>
#include <norvo/fdtable.h>
#include <norvo/err.h>
#include <norvo/cred.h>
#include <norvo/capability.h>
#include <norvo/completion.h>
#include <norvo/kthread.h>
#include <norvo/printk.h>
#include <norvo/syscalls.h>
#include <norvo/string.h>
#include <norvo/fcntl.h>
#include <norvo/stat.h>
#include <norvo/errno.h>
#include "syslog.h"

// Exercises the kernel log through system calls: writing, reading and seeking on a device node,
// and sys_syslog() under different privileges. open_kmsg() provides the descriptors, and
// find_record() picks the tests' own lines out of the live log by the start of their text. Tests
// that read therefore seek to the end first, so that older records are not matched. The blocking
// test hands its open file to a kernel thread and uses completions to follow it. The permission
// test changes credentials and a global setting for a while and puts both back.
static const char node[] = "/kmsg-node";

static long open_kmsg(int flags)
{
	long fd;

	// Character device 1:11 is the kernel log device. Whatever made mknod fail, the caller sees
	// -EEXIST.
	if (sys_mknod(ktest_user_ptr(node), S_IFCHR | 0600, new_encode_dev(MKDEV(1, 11))))
		return -EEXIST;
	fd = sys_open(ktest_user_ptr(node), flags, 0);
	// The open file outlives its name, and removing the name at once lets the next call create the
	// node again.
	sys_unlink(ktest_user_ptr(node));
	return fd;
}

static long wr(long fd, const char *s, size_t n)
{
	return sys_write((unsigned)fd, ktest_user_ptr(s), n);
}

static long rd(long fd, char *buf, size_t n)
{
	return sys_read((unsigned)fd, ktest_user_ptr(buf), n);
}

// Also the buffer of the blocked reader. A pointer returned by find_record() leads into it and is
// good only until the next read.
static char line[8192];

// Reads records until one whose text is want; returns its line, or NULL at the end.
static const char *find_record(long fd, const char *want)
{
	for (;;) {
		// One byte is kept back for the terminator added below.
		long n = rd(fd, line, sizeof(line) - 1);
		const char *semi;

		// Records were overwritten before they could be read; the reader has been moved on, so
		// trying again makes progress.
		if (n == -EPIPE)
			continue;
		// Needs a non-blocking descriptor: -EAGAIN at the end of the log finishes the search,
		// where a blocking one would sleep.
		if (n <= 0)
			return nullptr;
		line[n] = 0;
		semi = strchr(line, ';');
		if (semi && !strncmp(semi + 1, want, strlen(want)))
			return line;
	}
}

static void written_line_comes_back(struct ktest *t)
{
	static const struct {
		const char *text;
		// Facility 0 is replaced by 1 for written lines, so "<3>" comes back as 1 * 8 + 3 = 11. An
		// empty prefix is not checked.
		const char *prefix; // facility * 8 + level
		const char *body;
	} cases[] = {
		{ "<14>kmsgtest hello\n", "14,", "kmsgtest hello\n" },
		{ "<3>kmsgtest three\n", "11,", "kmsgtest three\n" },
		{ "kmsgtest bell\a\\\n", "", "kmsgtest bell\\x07\\x5c\n" },
	};
	long w = open_kmsg(O_WRONLY);
	long r = open_kmsg(O_RDONLY | O_NONBLOCK);

	KTEST_ASSERT(t, w >= 0 && r >= 0);
	KTEST_EXPECT_EQ(t, sys_lseek((unsigned)r, 0, SEEK_END), 0);
	for (const auto &c : cases) {
		const char *got;

		KTEST_EXPECT_EQ(t, wr(w, c.text, strlen(c.text)), (long)strlen(c.text));
		got = find_record(r, "kmsgtest");
		KTEST_ASSERT(t, got != nullptr);
		if (c.prefix[0])
			KTEST_EXPECT(t, !strncmp(got, c.prefix, strlen(c.prefix)));
		// Compares everything after the first ';', so escapes and the final newline must match
		// exactly. find_record() has already made sure that the ';' exists.
		KTEST_EXPECT_STREQ(t, strchr(got, ';') + 1, c.body);
	}
	// Nothing more: a non-blocking reader is told to try again.
	KTEST_EXPECT_EQ(t, rd(r, line, sizeof(line)), -EAGAIN);
	// A write-only file has no reader state.
	KTEST_EXPECT_EQ(t, rd(w, line, sizeof(line)), -EBADF);
	sys_close((unsigned)w);
	sys_close((unsigned)r);
}

static void size_and_seek_refusals(struct ktest *t)
{
	// One byte more than LOG_LINE_MAX, which is 1024 - 32 = 992: the full array is refused and one
	// byte less is accepted.
	static char big[993];
	long fd = open_kmsg(O_RDWR | O_NONBLOCK);
	char small[8];

	KTEST_ASSERT(t, fd >= 0);
	memset(big, 'k', sizeof(big));
	KTEST_EXPECT_EQ(t, wr(fd, big, sizeof(big)), -EINVAL);
	KTEST_EXPECT_EQ(t, wr(fd, big, sizeof(big) - 1), (long)sizeof(big) - 1);
	KTEST_EXPECT_EQ(t, sys_lseek((unsigned)fd, 1, SEEK_SET), -ESPIPE);
	KTEST_EXPECT_EQ(t, sys_lseek((unsigned)fd, 0, 7), -EINVAL);
	// A buffer too small for the line loses that record, and the reader goes on.
	KTEST_EXPECT_EQ(t, sys_lseek((unsigned)fd, 0, SEEK_END), 0);
	KTEST_EXPECT_EQ(t, wr(fd, "kmsgtest first\n", 15), 15);
	KTEST_EXPECT_EQ(t, wr(fd, "kmsgtest second\n", 16), 16);
	// Even the header of a line does not fit in 8 bytes.
	KTEST_EXPECT_EQ(t, rd(fd, small, sizeof(small)), -EINVAL);
	KTEST_EXPECT(t, find_record(fd, "kmsgtest second") != nullptr);
	sys_close((unsigned)fd);
}

// Shared between the test and its thread; result may be read only after done has completed.
static struct {
	struct completion started, done;
	struct file *file;
	long result;
} blocked;

static int blocked_reader(void *)
{
	// Signals only that the thread is about to read, which is why the test sleeps a little before
	// checking that it is blocked.
	complete(&blocked.started);
	blocked.result = vfs_read(blocked.file, ktest_user_ptr(line), sizeof(line),
				  &blocked.file->f_pos);
	complete(&blocked.done);
	return 0;
}

static void blocked_reader_wakes_on_record(struct ktest *t)
{
	// Opened without O_NONBLOCK, so a read at the end sleeps instead of returning -EAGAIN.
	long fd = open_kmsg(O_RDONLY);

	KTEST_ASSERT(t, fd >= 0);
	KTEST_ASSERT(t, sys_lseek((unsigned)fd, 0, SEEK_END) == 0);
	// The reader's thread shares no descriptors: it gets the file itself.
	blocked.file = fget((unsigned)fd);
	init_completion(&blocked.started);
	init_completion(&blocked.done);
	kthread_run(blocked_reader, nullptr, "kmsg-reader");
	wait_for_completion(&blocked.started);
	// About 40 ms for the thread to get into the read and go to sleep.
	schedule_timeout_uninterruptible(HZ / 25);
	KTEST_EXPECT(t, !completion_done(&blocked.done));
	printk(KERN_INFO "kmsgtest wake\n");
	// Returns 0 only if five seconds pass without the reader finishing.
	KTEST_EXPECT(t, wait_for_completion_timeout(&blocked.done, 5 * HZ) != 0);
	KTEST_EXPECT_GT(t, blocked.result, 0);
	fput(blocked.file);
	sys_close((unsigned)fd);
}

static void syslog_permissions(struct ktest *t)
{
	static const struct {
		int restrict_;
		int type;
		// Without the capabilities, only reading everything and asking for the buffer size are
		// open, and dmesg_restrict closes those two as well.
		bool allowed;
	} cases[] = {
		{ 0, SYSLOG_ACTION_READ_ALL, true },
		{ 0, SYSLOG_ACTION_SIZE_BUFFER, true },
		{ 0, SYSLOG_ACTION_SIZE_UNREAD, false },
		{ 0, SYSLOG_ACTION_CLEAR, false },
		{ 0, SYSLOG_ACTION_CONSOLE_LEVEL, false },
		{ 1, SYSLOG_ACTION_READ_ALL, false },
		{ 1, SYSLOG_ACTION_SIZE_BUFFER, false },
	};
	static char buf[64];
	int saved = dmesg_restrict;
	// A private copy of the credentials. The capabilities are lowered in it, and it takes effect
	// only between override_creds() and revert_creds().
	struct cred *c = prepare_creds();
	const struct cred *old;

	KTEST_ASSERT(t, c != nullptr);
	cap_lower(c->cap_effective, CAP_SYSLOG);
	cap_lower(c->cap_effective, CAP_SYS_ADMIN);
	old = override_creds(c);
	for (const auto &cs : cases) {
		long r;

		dmesg_restrict = cs.restrict_;
		r = sys_syslog(cs.type, ktest_user_ptr(buf), sizeof(buf));
		if (cs.allowed)
			KTEST_EXPECT_GE(t, r, 0);
		else
			KTEST_EXPECT_EQ(t, r, -EPERM);
	}
	dmesg_restrict = 1;
	// CAP_MKNOD is not lowered, so the node can still be created and the -EPERM comes from opening
	// it for reading. Opening for writing only stays allowed.
	KTEST_EXPECT_EQ(t, open_kmsg(O_RDONLY), -EPERM);
	{
		long w = open_kmsg(O_WRONLY);

		KTEST_EXPECT_GE(t, w, 0);
		if (w >= 0)
			sys_close((unsigned)w);
	}
	// The old credentials must be back in force before the reference to the copy is dropped.
	revert_creds(old);
	put_cred(c);
	dmesg_restrict = saved;
	// With the capability the restricted actions work again.
	dmesg_restrict = 1;
	KTEST_EXPECT_EQ(t, sys_syslog(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0), (long)log_buf_len);
	// A null buffer is refused as an argument error, which shows that the permission check was
	// passed.
	KTEST_EXPECT_EQ(t, sys_syslog(SYSLOG_ACTION_READ_ALL, nullptr, 4), -EINVAL);
	dmesg_restrict = saved;
}

KTEST_SUITE(kmsg_file,
	    KTEST_CASE(written_line_comes_back),
	    KTEST_CASE(size_and_seek_refusals),
	    KTEST_CASE(blocked_reader_wakes_on_record),
	    KTEST_CASE(syslog_permissions));
