// Comparing kernel resources of two processes without showing their addresses: each pointer is
// scrambled with a per-kind pair of boot-time random words (XOR, then times an odd multiplier, a
// bijection of 32-bit words), and the scrambled values are ordered. Equal resources give 0; the
// order of unequal ones is stable within a boot but says nothing of where they live.
//
// Both processes' cred_guard_mutexes are held across the comparison, so neither can exec into new
// resources half-way; they are taken higher address first.
#include <norvo/sched.h>
#include <norvo/sched/signal.h>
#include <norvo/pid.h>
#include <norvo/fdtable.h>
#include <norvo/random.h>
#include <norvo/mutex.h>
#include <norvo/rcupdate.h>
#include <norvo/syscalls.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/kcmp.h>

extern "C" bool ptrace_may_access(struct task_struct *task, unsigned int mode);
#define PTRACE_MODE_READ 0x01

static u32 cookies[KCMP_TYPES][2];

static long kptr_obfuscate(long v, int type)
{
	return (long)(((u32)v ^ cookies[type][0]) * cookies[type][1]);
}

// 0 for equal, 1 for less, 2 for greater, in the scrambled order.
static int kcmp_ptr(void *v1, void *v2, enum kcmp_type type)
{
	long t1 = kptr_obfuscate((long)v1, type);
	long t2 = kptr_obfuscate((long)v2, type);

	return (t1 < t2) | ((t1 > t2) << 1);
}

// The open file at fd in task's table, or NULL; the pointer is only compared, never followed.
static struct file *get_file_raw_ptr(struct task_struct *task, unsigned int idx)
{
	struct file *file = NULL;

	task_lock(task);
	rcu_read_lock();
	if (task->files) {
		struct fdtable *fdt = files_fdtable(task->files);

		if (idx < fdt->max_fds)
			file = READ_ONCE(fdt->fd[idx]);
	}
	rcu_read_unlock();
	task_unlock(task);
	return file;
}

static void kcmp_unlock(struct mutex *m1, struct mutex *m2)
{
	if (likely(m2 != m1))
		mutex_unlock(m2);
	mutex_unlock(m1);
}

static int kcmp_lock(struct mutex *m1, struct mutex *m2)
{
	int err;

	if (m2 > m1) {
		struct mutex *tmp = m1;
		m1 = m2;
		m2 = tmp;
	}
	err = mutex_lock_killable(m1);
	if (!err && likely(m1 != m2)) {
		err = mutex_lock_killable(m2);
		if (err)
			mutex_unlock(m1);
	}
	return err;
}

SYSCALL_DEFINE5(kcmp, pid_t, pid1, pid_t, pid2, int, type, unsigned long, idx1,
		unsigned long, idx2)
{
	struct task_struct *task1, *task2;
	int ret;

	rcu_read_lock();
	task1 = find_task_by_vpid(pid1);
	task2 = find_task_by_vpid(pid2);
	if (!task1 || !task2) {
		rcu_read_unlock();
		return -ESRCH;
	}
	get_task_struct(task1);
	get_task_struct(task2);
	rcu_read_unlock();

	ret = kcmp_lock(&task1->signal->cred_guard_mutex, &task2->signal->cred_guard_mutex);
	if (ret)
		goto err;
	if (!ptrace_may_access(task1, PTRACE_MODE_READ) ||
	    !ptrace_may_access(task2, PTRACE_MODE_READ)) {
		ret = -EPERM;
		goto err_unlock;
	}

	switch (type) {
	case KCMP_FILE: {
		struct file *filp1 = get_file_raw_ptr(task1, (unsigned int)idx1);
		struct file *filp2 = get_file_raw_ptr(task2, (unsigned int)idx2);

		// An index beyond 32 bits names no descriptor either.
		if (filp1 && filp2 && idx1 == (unsigned int)idx1 && idx2 == (unsigned int)idx2)
			ret = kcmp_ptr(filp1, filp2, KCMP_FILE);
		else
			ret = -EBADF;
		break;
	}
	case KCMP_VM:
		ret = kcmp_ptr(task1->mm, task2->mm, KCMP_VM);
		break;
	case KCMP_FILES:
		ret = kcmp_ptr(task1->files, task2->files, KCMP_FILES);
		break;
	case KCMP_FS:
		ret = kcmp_ptr(task1->fs, task2->fs, KCMP_FS);
		break;
	case KCMP_SIGHAND:
		ret = kcmp_ptr(task1->sighand, task2->sighand, KCMP_SIGHAND);
		break;
	case KCMP_IO:
		// No task has an I/O context yet: every pair shares the absent one.
		ret = kcmp_ptr(NULL, NULL, KCMP_IO);
		break;
	case KCMP_SYSVSEM:
		ret = kcmp_ptr(task1->sysvsem.undo_list, task2->sysvsem.undo_list, KCMP_SYSVSEM);
		break;
	default:
		ret = -EINVAL;
		break;
	}

err_unlock:
	kcmp_unlock(&task1->signal->cred_guard_mutex, &task2->signal->cred_guard_mutex);
err:
	put_task_struct(task1);
	put_task_struct(task2);
	return ret;
}

static __init int kcmp_cookies_init(void)
{
	get_random_bytes(cookies, sizeof(cookies));
	for (int i = 0; i < KCMP_TYPES; i++)
		cookies[i][1] |= 0x80000001U;
	return 0;
}
arch_initcall(kcmp_cookies_init);
