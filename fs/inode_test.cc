// The access-time update of reads and mappings (touch_atime and file_accessed) on a file of a
// private ramfs, whose super block the cases set to each granularity and to read-only.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/fs.h>
#include <norvo/dcache.h>
#include <norvo/file.h>
#include <norvo/mount.h>
#include <norvo/fcntl.h>
#include <norvo/time.h>
#include <norvo/timekeeping.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/syscalls.h>

#define TOP "/inode_t"
#define U(s) ktest_user_str(s)

static bool ts_le(struct timespec a, struct timespec b)
{
	return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec);
}

static void touch_path(struct file *f)
{
	touch_atime(&f->f_path);
}

static void touch_file(struct file *f)
{
	file_accessed(f);
}

static void access_time_updates(struct ktest *t)
{
	static const struct timespec old_atime = { 1, 5 };
	static const struct {
		const char *name;
		void (*touch)(struct file *f);
		u32 gran;
		bool inode_noatime, file_noatime, read_only;
		bool updated;
	} cases[] = {
		{ "nanoseconds", touch_path, 1, false, false, false, true },
		{ "nanoseconds, file", touch_file, 1, false, false, false, true },
		{ "whole seconds", touch_path, NSEC_PER_SEC, false, false, false, true },
		{ "whole seconds, file", touch_file, NSEC_PER_SEC, false, false, false, true },
		{ "inode without access times", touch_path, 1, true, false, false, false },
		{ "inode without access times, file", touch_file, NSEC_PER_SEC, true, false, false, false },
		{ "opened without access times", touch_file, 1, false, true, false, false },
		{ "read-only super block", touch_path, 1, false, false, true, false },
		{ "read-only super block, file", touch_file, NSEC_PER_SEC, false, false, true, false },
	};
	struct file *f;
	struct inode *inode;
	struct super_block *sb;
	u32 gran;
	unsigned long sb_flags;

	KTEST_ASSERT(t, sys_mkdir(U(TOP), 0755) == 0);
	KTEST_ASSERT(t, sys_mount(U("none"), U(TOP), U("ramfs"), 0, nullptr) == 0);
	f = filp_open(TOP "/f", O_RDWR | O_CREAT | O_TRUNC, 0644);
	KTEST_ASSERT(t, !IS_ERR(f));
	inode = f->f_path.dentry->d_inode;
	sb = inode->i_sb;
	gran = sb->s_time_gran;
	sb_flags = sb->s_flags;

	for (const auto &c : cases) {
		struct timespec before, after, now;

		inode->i_atime = old_atime;
		sb->s_time_gran = c.gran;
		if (c.read_only)
			sb->s_flags |= MS_RDONLY;
		if (c.inode_noatime)
			inode->i_flags |= S_NOATIME;
		if (c.file_noatime)
			f->f_flags |= O_NOATIME;
		before = timespec_trunc(current_kernel_time(), c.gran);
		c.touch(f);
		after = current_kernel_time();
		now = inode->i_atime;
		inode->i_flags &= ~S_NOATIME;
		f->f_flags &= ~O_NOATIME;
		sb->s_flags = sb_flags;
		sb->s_time_gran = gran;

		if (!c.updated) {
			KTEST_EXPECT_MSG(t, timespec_equal(&now, &old_atime), "%s: access time %ld.%09ld",
					 c.name, (long)now.tv_sec, now.tv_nsec);
			continue;
		}
		// The clock may tick during the call: the time lies between the readings around it,
		// and carries no finer part than the granularity allows.
		KTEST_EXPECT_MSG(t, ts_le(before, now) && ts_le(now, after),
				 "%s: access time %ld.%09ld outside %ld.%09ld .. %ld.%09ld", c.name,
				 (long)now.tv_sec, now.tv_nsec, (long)before.tv_sec, before.tv_nsec,
				 (long)after.tv_sec, after.tv_nsec);
		KTEST_EXPECT_MSG(t, now.tv_nsec % (long)c.gran == 0, "%s: %ld nanoseconds", c.name,
				 now.tv_nsec);
	}

	filp_close(f, NULL);
	flush_delayed_fput();
	KTEST_EXPECT_EQ(t, sys_umount(U(TOP), MNT_DETACH), 0);
	KTEST_EXPECT_EQ(t, sys_rmdir(U(TOP)), 0);
	flush_delayed_fput();
}

KTEST_SUITE(inode_times, KTEST_CASE(access_time_updates));
