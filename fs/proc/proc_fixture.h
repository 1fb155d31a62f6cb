// The proc suites' fixture: a proc instance of the suite's own, mounted where the suite says.
#pragma once
#include <norvo/ktest_mem.h>
#include <norvo/fs.h>
#include <norvo/syscalls.h>

// Mounts proc at mnt (made if missing) with the given mount options; the mount's result.
static inline long proc_fixture_mount(const char *mnt, const char *options = NULL)
{
	sys_mkdir(ktest_user_str(mnt), 0755);
	return sys_mount(ktest_user_str("proc"), ktest_user_str(mnt), ktest_user_str("proc"), 0,
			 options ? ktest_user_str(options) : NULL);
}

// A kernel thread's closed files are released later from a work item, and until then they
// hold their dentries and the mount.
static inline void proc_fixture_unmount(const char *mnt)
{
	flush_delayed_fput();
	sys_umount(ktest_user_str(mnt), 0);
	flush_delayed_fput();
	sys_rmdir(ktest_user_str(mnt));
}
