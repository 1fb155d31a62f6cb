// Control-group fixtures of the in-kernel tests (test image only): hierarchies mounted and
// groups made through the system calls, as user space makes them, and threads to move.
#pragma once
#include <norvo/cgroup.h>
#include <norvo/completion.h>
#include <norvo/sched.h>
#include <norvo/syscalls.h>
#include <norvo/string.h>
#include <norvo/kstrtox.h>
#include <norvo/ktest_mem.h>
#include <norvo/ktest_file.h>

// Lets removed groups and their css finish dying: release, a grace period, then freeing, each
// stage queued by the one before.
static inline void ktest_cgroup_settle(void)
{
	for (int i = 0; i < 3; i++) {
		flush_workqueue(cgroup_destroy_wq);
		rcu_barrier_sched();
	}
	flush_workqueue(cgroup_destroy_wq);
}

static inline long ktest_cgroup_mount(const char *dir, const char *opts)
{
	sys_mkdir(ktest_user_str(dir), 0755);
	return sys_mount(ktest_user_str("cgroup"), ktest_user_str(dir), ktest_user_str("cgroup"), 0,
			 opts ? ktest_user_str(opts) : nullptr);
}

// Removed groups keep their controllers bound until they are freed: the hierarchy goes, and its
// controllers come home for the next case, only when the unmount finds it without them.
static inline long ktest_cgroup_unmount(const char *dir)
{
	ktest_cgroup_settle();
	long ret = sys_umount(ktest_user_str(dir), 0);
	ktest_cgroup_settle();
	return ret;
}

static inline struct cgroup_root *ktest_cgroup_root_named(const char *name)
{
	struct cgroup_root *root, *found = nullptr;

	mutex_lock(&cgroup_mutex);
	for_each_root(root)
		if (!strcmp(root->name, name))
			found = root;
	mutex_unlock(&cgroup_mutex);
	return found;
}

// The child group called name of a hierarchy's root, or null.
static inline struct cgroup *ktest_cgroup_at(struct cgroup_root *root, const char *name)
{
	struct kernfs_node *kn = kernfs_find_and_get(root->cgrp.kn, name);
	struct cgroup *cgrp;

	if (!kn)
		return nullptr;
	cgrp = (struct cgroup *)kn->priv;
	kernfs_put(kn);
	return cgrp;
}

// A control file's text written in one call: the write's result.
static inline long ktest_cgroup_write(const char *path, const char *text)
{
	return ktest_write_file(path, text, strlen(text));
}

// The number a control file shows, or -1 when it cannot be read as one.
static inline long long ktest_cgroup_read_number(const char *path)
{
	char buf[32];
	unsigned long long v;

	if (ktest_read_file(path, buf, sizeof(buf)) <= 0 || kstrtoull(strim(buf), 10, &v))
		return -1;
	return (long long)v;
}

// Writes pid to a group's "tasks" (or "cgroup.procs") file: the write's result.
static inline long ktest_cgroup_move(const char *tasks, pid_t pid)
{
	char buf[16];
	int n = snprintf(buf, sizeof(buf), "%d\n", pid);

	return ktest_write_file(tasks, buf, (size_t)n);
}

// A kernel thread that waits to be told to go.
struct ktest_sleeper {
	struct completion started, go;
	pid_t pid;
	struct task_struct *task;
};

static inline int ktest_sleeper_fn(void *arg)
{
	struct ktest_sleeper *s = (struct ktest_sleeper *)arg;

	complete(&s->started);
	wait_for_completion(&s->go);
	do_exit(0);
}

static inline void ktest_sleeper_start(struct ktest_sleeper *s)
{
	init_completion(&s->started);
	init_completion(&s->go);
	s->pid = kernel_thread(ktest_sleeper_fn, s, SIGCHLD);
	wait_for_completion(&s->started);
	rcu_read_lock();
	s->task = find_task_by_vpid(s->pid);
	rcu_read_unlock();
	// Until it is asleep in the wait for go, its state says nothing steady.
	for (int i = 0; i < 1000 && READ_ONCE(s->task->state) != TASK_UNINTERRUPTIBLE; i++)
		schedule_timeout_uninterruptible(1);
}

static inline void ktest_sleeper_stop(struct ktest_sleeper *s)
{
	complete(&s->go);
	kernel_wait4(s->pid, nullptr, 0, nullptr);
}
