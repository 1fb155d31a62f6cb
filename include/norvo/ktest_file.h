// File fixtures of the in-kernel tests (test image only).
#pragma once
#include <norvo/fs.h>
#include <norvo/stat.h>
#include <norvo/ktest_mem.h>
#include <norvo/syscalls.h>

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
