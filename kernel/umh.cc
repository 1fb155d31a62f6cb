// User-mode helpers: a request names a program, its arguments and environment; a work item on the
// ordered "khelper" queue starts a kernel thread that becomes the program through exec.
//
// Ownership of a request passes through the atomic exchange of its `complete` pointer: the waiter
// and the helper side each take it once, and whichever finds it NULL frees the request.
// umhelper_sem orders the disabled state against the readers that must not run while helpers are
// disabled; umh_sysctl_lock guards the two capability masks.
#include <norvo/umh.h>
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/slab.h>
#include <norvo/sched.h>
#include <norvo/sched/signal.h>
#include <norvo/cred.h>
#include <norvo/completion.h>
#include <norvo/workqueue.h>
#include <norvo/rwsem.h>
#include <norvo/wait.h>
#include <norvo/atomic.h>
#include <norvo/spinlock.h>
#include <norvo/cpumask.h>
#include <norvo/binfmts.h>
#include <norvo/bug.h>
#include <norvo/errno.h>
#include <norvo/capability.h>
#include <norvo/sysctl.h>
#include <norvo/uaccess.h>

#define CAP_BSET (void *)1
#define CAP_PI (void *)2

static struct workqueue_struct *khelper_wq;

kernel_cap_t usermodehelper_bset = CAP_FULL_SET;
kernel_cap_t usermodehelper_inheritable = CAP_FULL_SET;
static DEFINE_SPINLOCK(umh_sysctl_lock);
static DECLARE_RWSEM(umhelper_sem);

// Helpers stay disabled until process 1 has brought up the driver model.
static enum umh_disable_depth usermodehelper_disabled = UMH_DISABLED;
static DECLARE_WAIT_QUEUE_HEAD(usermodehelper_disabled_waitq);
static atomic_t running_helpers = ATOMIC_INIT(0);
static DECLARE_WAIT_QUEUE_HEAD(running_helpers_waitq);

// How long disabling waits for the helpers in flight: 5 seconds.
#define RUNNING_HELPERS_TIMEOUT (5 * HZ)

static void umh_complete(struct subprocess_info *sub_info)
{
	struct completion *comp = xchg(&sub_info->complete, (struct completion *)NULL);

	if (comp)
		complete(comp);
	else
		call_usermodehelper_freeinfo(sub_info);
}

// The helper thread: clean signal handlers, every CPU, normal priority, kernel credentials within
// the two masks, then the program.
static int ____call_usermodehelper(void *data)
{
	struct subprocess_info *sub_info = (struct subprocess_info *)data;
	struct cred *new_cred;
	int retval;

	spin_lock_irq(&current->sighand->siglock);
	flush_signal_handlers(current, 1);
	spin_unlock_irq(&current->sighand->siglock);

	set_cpus_allowed_ptr(current, cpu_possible_mask);
	set_user_nice(current, 0);

	retval = -ENOMEM;
	new_cred = prepare_kernel_cred(current);
	if (!new_cred)
		goto out;

	spin_lock(&umh_sysctl_lock);
	new_cred->cap_bset = cap_intersect(usermodehelper_bset, new_cred->cap_bset);
	new_cred->cap_inheritable =
		cap_intersect(usermodehelper_inheritable, new_cred->cap_inheritable);
	spin_unlock(&umh_sysctl_lock);

	if (sub_info->init) {
		retval = sub_info->init(sub_info, new_cred);
		if (retval) {
			abort_creds(new_cred);
			goto out;
		}
	}
	commit_creds(new_cred);

	retval = kernel_execve(sub_info->path, (const char *const *)sub_info->argv,
			       (const char *const *)sub_info->envp);
out:
	sub_info->retval = retval;
	// wait_for_helper completes a request that waits for the exit.
	if (!(sub_info->wait & HELPER_WAIT_EXIT))
		umh_complete(sub_info);
	if (!retval)
		return 0;
	do_exit(0);
}

// For HELPER_WAIT_EXIT: the helper is this thread's child, so that its exit status can be read.
static int wait_for_helper(void *data)
{
	struct subprocess_info *sub_info = (struct subprocess_info *)data;
	pid_t pid;

	spin_lock_irq(&current->sighand->siglock);
	current->sighand->action[SIGCHLD - 1].sa.sa_handler = SIG_DFL;
	spin_unlock_irq(&current->sighand->siglock);

	pid = kernel_thread(____call_usermodehelper, sub_info, SIGCHLD);
	if (pid < 0) {
		sub_info->retval = pid;
	} else {
		int ret = -ECHILD;
		// The status word is kernel memory: this thread's address limit is the kernel's.
		kernel_wait4(pid, (__force int __user *)&ret, 0, NULL);
		if (ret)
			sub_info->retval = ret;
	}
	umh_complete(sub_info);
	do_exit(0);
}

static void __call_usermodehelper(struct work_struct *work)
{
	struct subprocess_info *sub_info = container_of(work, struct subprocess_info, work);
	pid_t pid;

	if (sub_info->wait & HELPER_WAIT_EXIT)
		pid = kernel_thread(wait_for_helper, sub_info, CLONE_FS | CLONE_FILES | SIGCHLD);
	else
		pid = kernel_thread(____call_usermodehelper, sub_info, SIGCHLD);
	if (pid < 0) {
		sub_info->retval = pid;
		umh_complete(sub_info);
	}
}

void call_usermodehelper_freeinfo(struct subprocess_info *info)
{
	if (info->cleanup)
		info->cleanup(info);
	kfree(info);
}

struct subprocess_info *call_usermodehelper_setup(const char *path, char **argv, char **envp,
						  gfp_t gfp_mask,
						  int (*init)(struct subprocess_info *info,
							      struct cred *new_cred),
						  void (*cleanup)(struct subprocess_info *),
						  void *data)
{
	struct subprocess_info *sub_info =
		(struct subprocess_info *)kzalloc(sizeof(*sub_info), gfp_mask);

	if (!sub_info)
		return NULL;
	INIT_WORK(&sub_info->work, __call_usermodehelper);
	sub_info->path = path;
	sub_info->argv = argv;
	sub_info->envp = envp;
	sub_info->init = init;
	sub_info->cleanup = cleanup;
	sub_info->data = data;
	return sub_info;
}

static void helper_lock(void)
{
	atomic_inc(&running_helpers);
	smp_mb__after_atomic();
}

static void helper_unlock(void)
{
	if (atomic_dec_and_test(&running_helpers))
		wake_up(&running_helpers_waitq);
}

int call_usermodehelper_exec(struct subprocess_info *sub_info, int wait)
{
	DECLARE_COMPLETION_ONSTACK(done);
	int retval = 0;

	if (!sub_info->path) {
		call_usermodehelper_freeinfo(sub_info);
		return -EINVAL;
	}
	helper_lock();
	if (!khelper_wq || usermodehelper_disabled) {
		retval = -EBUSY;
		goto out;
	}
	sub_info->complete = (wait == HELPER_NO_WAIT) ? NULL : &done;
	sub_info->wait = wait;
	queue_work(khelper_wq, &sub_info->work);
	if (wait == HELPER_NO_WAIT)
		goto unlock;

	if (wait & HELPER_KILLABLE) {
		retval = wait_for_completion_killable(&done);
		if (!retval)
			goto wait_done;
		// Killed: take the request back; if the helper already has, it has completed.
		if (xchg(&sub_info->complete, (struct completion *)NULL))
			goto unlock;
	}
	wait_for_completion(&done);
wait_done:
	retval = sub_info->retval;
out:
	call_usermodehelper_freeinfo(sub_info);
unlock:
	helper_unlock();
	return retval;
}

int call_usermodehelper(const char *path, char **argv, char **envp, int wait)
{
	gfp_t gfp_mask = (wait == HELPER_NO_WAIT) ? GFP_ATOMIC : GFP_KERNEL;
	struct subprocess_info *info =
		call_usermodehelper_setup(path, argv, envp, gfp_mask, NULL, NULL, NULL);

	if (!info)
		return -ENOMEM;
	return call_usermodehelper_exec(info, wait);
}

// ---- disabling --------------------------------------------------------------------------------

int usermodehelper_read_trylock(void)
{
	DEFINE_WAIT(wait);
	int ret = 0;

	down_read(&umhelper_sem);
	for (;;) {
		prepare_to_wait(&usermodehelper_disabled_waitq, &wait, TASK_INTERRUPTIBLE);
		if (!usermodehelper_disabled)
			break;
		if (usermodehelper_disabled == UMH_DISABLED)
			ret = -EAGAIN;
		up_read(&umhelper_sem);
		if (ret)
			break;
		schedule();
		down_read(&umhelper_sem);
	}
	finish_wait(&usermodehelper_disabled_waitq, &wait);
	return ret;
}

long usermodehelper_read_lock_wait(long timeout)
{
	DEFINE_WAIT(wait);

	if (timeout < 0)
		return -EINVAL;
	down_read(&umhelper_sem);
	for (;;) {
		prepare_to_wait(&usermodehelper_disabled_waitq, &wait, TASK_UNINTERRUPTIBLE);
		if (!usermodehelper_disabled)
			break;
		up_read(&umhelper_sem);
		timeout = schedule_timeout(timeout);
		if (!timeout)
			break;
		down_read(&umhelper_sem);
	}
	finish_wait(&usermodehelper_disabled_waitq, &wait);
	return timeout;
}

void usermodehelper_read_unlock(void)
{
	up_read(&umhelper_sem);
}

void __usermodehelper_set_disable_depth(enum umh_disable_depth depth)
{
	down_write(&umhelper_sem);
	usermodehelper_disabled = depth;
	wake_up(&usermodehelper_disabled_waitq);
	up_write(&umhelper_sem);
}

int __usermodehelper_disable(enum umh_disable_depth depth)
{
	long retval;

	if (!depth)
		return -EINVAL;
	down_write(&umhelper_sem);
	usermodehelper_disabled = depth;
	up_write(&umhelper_sem);

	// New requests now fail; the ones in flight finish or the disabling is given up.
	retval = wait_event_timeout(running_helpers_waitq, atomic_read(&running_helpers) == 0,
				    RUNNING_HELPERS_TIMEOUT);
	if (retval)
		return 0;
	__usermodehelper_set_disable_depth(UMH_ENABLED);
	return -EAGAIN;
}

// ---- the capability masks' sysctl files --------------------------------------------------------

int proc_cap_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
			    loff_t *ppos)
{
	struct ctl_table t;
	unsigned long cap_array[_KERNEL_CAPABILITY_U32S];
	kernel_cap_t new_cap;
	int err;

	if (write && (!capable(CAP_SETPCAP) || !capable(CAP_SYS_MODULE)))
		return -EPERM;

	spin_lock(&umh_sysctl_lock);
	for (int i = 0; i < _KERNEL_CAPABILITY_U32S; i++) {
		if (table->data == CAP_BSET)
			cap_array[i] = usermodehelper_bset.cap[i];
		else if (table->data == CAP_PI)
			cap_array[i] = usermodehelper_inheritable.cap[i];
		else
			BUG();
	}
	spin_unlock(&umh_sysctl_lock);

	t = *table;
	t.data = &cap_array;
	err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
	if (err < 0)
		return err;

	// Bits can only be taken away.
	for (int i = 0; i < _KERNEL_CAPABILITY_U32S; i++)
		new_cap.cap[i] = (u32)cap_array[i];
	spin_lock(&umh_sysctl_lock);
	if (write) {
		if (table->data == CAP_BSET)
			usermodehelper_bset = cap_intersect(usermodehelper_bset, new_cap);
		if (table->data == CAP_PI)
			usermodehelper_inheritable =
				cap_intersect(usermodehelper_inheritable, new_cap);
	}
	spin_unlock(&umh_sysctl_lock);
	return 0;
}

// The files "bset" and "inheritable" of kernel/usermodehelper, for the sysctl tree.
struct ctl_table usermodehelper_table[] = {
	{
		.procname = "bset",
		.data = CAP_BSET,
		.maxlen = _KERNEL_CAPABILITY_U32S * sizeof(unsigned long),
		.mode = 0600,
		.proc_handler = proc_cap_handler,
	},
	{
		.procname = "inheritable",
		.data = CAP_PI,
		.maxlen = _KERNEL_CAPABILITY_U32S * sizeof(unsigned long),
		.mode = 0600,
		.proc_handler = proc_cap_handler,
	},
	{},
};

void __init usermodehelper_init(void)
{
	khelper_wq = alloc_ordered_workqueue("khelper", WQ_MEM_RECLAIM | WQ_UNBOUND);
	BUG_ON(!khelper_wq);
}
