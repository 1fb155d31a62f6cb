// File fixtures of the in-kernel tests (test image only).
#pragma once
#include <norvo/fs.h>
#include <norvo/syscalls.h>

// Closes fd and releases its file at once. A kernel thread's last fput is otherwise left to a
// work item, and until it runs the file keeps its inode, dentry and mount busy: a case that
// checks what the release does, or unmounts, would race with it.
static inline void ktest_close_now(long fd)
{
	sys_close((unsigned int)fd);
	flush_delayed_fput();
}
