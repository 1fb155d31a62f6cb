// File fixtures of the in-kernel tests (test image only).
#pragma once
#include <norvo/fs.h>
#include <norvo/stat.h>
#include <norvo/ktest_mem.h>
#include <norvo/syscalls.h>
#include <norvo/ktest.h>
#include <norvo/kernel.h>

// Closes fd and releases its file at once. A kernel thread's last fput is otherwise left to a
// work item, and until it runs the file keeps its inode, dentry and mount busy: a case that
// checks what the release does, or unmounts, would race with it.
static inline void ktest_close_now(long fd)
{
	sys_close((unsigned int)fd);
	flush_delayed_fput();
}

// The mode of path, a final symbolic link not followed; 0 when it cannot be looked up.
static inline u32 ktest_mode_of(const char *path)
{
	static struct stat64 st;

	return sys_lstat64(ktest_user_str(path), ktest_user_ptr(&st)) ? 0 : st.st_mode;
}

// The whole of a small file in buf, NUL-terminated (at most size - 1 bytes): its length, or the
// error of opening or reading it. The file is released before the return.
static inline long ktest_read_file(const char *path, char *buf, size_t size)
{
	long fd = sys_open(ktest_user_str(path), O_RDONLY, 0), got = 0, n = 0;

	if (fd < 0)
		return fd;
	while (got < (long)size - 1 &&
	       (n = sys_read((unsigned int)fd, ktest_user_ptr(buf + got), size - 1 - (size_t)got)) > 0)
		got += n;
	ktest_close_now(fd);
	buf[got] = '\0';
	return n < 0 ? n : got;
}

// Creates path (or opens it when it exists) and releases it at once: 0 or the open's error.
static inline int ktest_make_file(const char *path)
{
	long fd = sys_open(ktest_user_str(path), O_CREAT | O_RDWR, 0644);

	if (fd < 0)
		return (int)fd;
	ktest_close_now(fd);
	return 0;
}

// The result of one write of len bytes of text to the file, or the error of opening it. The file
// is released before the return.
static inline long ktest_write_file(const char *path, const char *text, size_t len)
{
	long fd = sys_open(ktest_user_str(path), O_WRONLY, 0), n;

	if (fd < 0)
		return fd;
	n = sys_write((unsigned int)fd, ktest_user_ptr(text), len);
	ktest_close_now(fd);
	return n;
}

// Mounts devtmpfs at dir (made if missing) so that a suite sees the device nodes as user space
// does; a suite calls it once, each with a directory of its own. 0 or the mount's error.
static inline long ktest_mount_devtmpfs(const char *dir)
{
	sys_mkdir(ktest_user_str(dir), 0755);
	return sys_mount(ktest_user_str("devtmpfs"), ktest_user_str(dir), ktest_user_str("devtmpfs"), 0,
			 nullptr);
}

// sysfs mounted at dir (made when missing): the suites that look at what a change shows there
// share one mount per directory for the whole boot. False, with the failure recorded, when it
// cannot be mounted.
// A file system of type mounted at dir, once: probe is a directory the mounted one has.
static inline bool ktest_fs_at(struct ktest *t, const char *type, const char *dir,
			       const char *probe_name)
{
	char probe[64];

	snprintf(probe, sizeof(probe), "%s/%s", dir, probe_name);
	if (S_ISDIR(ktest_mode_of(probe)))
		return true;
	sys_mkdir(ktest_user_str(dir), 0755);
	long err = sys_mount(ktest_user_str(type), ktest_user_str(dir), ktest_user_str(type), 0,
			     nullptr);
	KTEST_EXPECT_EQ(t, err, 0L);
	return err == 0;
}

static inline bool ktest_sysfs_at(struct ktest *t, const char *dir)
{
	return ktest_fs_at(t, "sysfs", dir, "devices");
}

static inline bool ktest_procfs_at(struct ktest *t, const char *dir)
{
	return ktest_fs_at(t, "proc", dir, "sys");
}
