// Fixtures of the memory controller's suites: a legacy hierarchy of the controller mounted at a
// directory of the case's, its control files written and read from inside a user address space
// too, and the running task moved between its groups.
#pragma once
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/memcontrol.h>
#include <norvo/syscalls.h>
#include <norvo/sched.h>
#include <norvo/string.h>
#include <norvo/kernel.h>

static inline long memcg_write(const char *path, const char *text)
{
	mm_segment_t fs = get_fs();

	set_fs(KERNEL_DS);
	long n = ktest_write_file(path, text, strlen(text));

	set_fs(fs);
	return n;
}

static inline long memcg_read(const char *path, char *buf, size_t size)
{
	mm_segment_t fs = get_fs();

	set_fs(KERNEL_DS);
	long n = ktest_read_file(path, buf, size);

	set_fs(fs);
	return n;
}

// Makes (make) or removes a group's directory.
static inline long memcg_dir(const char *dir, bool make)
{
	mm_segment_t fs = get_fs();

	set_fs(KERNEL_DS);
	long err = make ? sys_mkdir(ktest_user_str(dir), 0755) : sys_rmdir(ktest_user_str(dir));

	set_fs(fs);
	return err;
}

// The hierarchy stays mounted from one case to the next: a hierarchy that was just unmounted
// and still has dying groups cannot be mounted again at once.
static inline bool memcg_mount(struct ktest *t, const char *root)
{
	char path[64];

	snprintf(path, sizeof(path), "%s/tasks", root);
	if (ktest_mode_of(path))
		return true;
	KTEST_EXPECT(t, sys_mkdir(ktest_user_str(root), 0755) == 0 || ktest_mode_of(root));
	long err = sys_mount(ktest_user_str("cgroup"), ktest_user_str(root), ktest_user_str("cgroup"),
			     0, ktest_user_str("memory"));

	KTEST_EXPECT_EQ(t, err, 0L);
	return !err;
}

// Moves the running task into dir (made first unless it is the mount's root): its group.
static inline struct mem_cgroup *memcg_enter(struct ktest *t, const char *dir, bool root)
{
	char pid[16], path[64];

	if (!root) {
		long err = memcg_dir(dir, true);

		KTEST_EXPECT(t, err == 0 || err == -EEXIST);
	}
	snprintf(path, sizeof(path), "%s/tasks", dir);
	snprintf(pid, sizeof(pid), "%d", task_tgid_vnr(current));
	// The test thread stands for the process whose address space it runs: the address space of
	// a kernel thread never carries charges along.
	const unsigned int kthread = current->flags & PF_KTHREAD;

	current->flags &= ~PF_KTHREAD;
	KTEST_EXPECT_EQ(t, memcg_write(path, pid), (long)strlen(pid));
	current->flags |= kthread;
	return mem_cgroup_from_task(current);
}
