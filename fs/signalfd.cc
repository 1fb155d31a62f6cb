// Signal descriptors. A descriptor holds only a mask; the signals come from whichever task reads
// or polls it. The mask is the complement of the accepted set, so that it serves directly as the
// blocked set of dequeue_signal; it changes under the changing task's siglock, and readers copy
// it under their own. Waiters sleep on the signalfd queue of the reader's handler table, which
// the signal code wakes (under siglock) whenever it queues a signal.
#include <norvo/signalfd.h>
#include <norvo/anon_inodes.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/fdtable.h>
#include <norvo/file.h>
#include <norvo/fs.h>
#include <norvo/poll.h>
#include <norvo/sched.h>
#include <norvo/seq_file.h>
#include <norvo/signal.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/syscalls.h>
#include <norvo/uaccess.h>

// The key a wait queue passes when it is about to be freed.
#define POLLFREE 0x4000

struct signalfd_ctx {
	sigset_t sigmask;
};

void signalfd_cleanup(struct sighand_struct *sighand)
{
	wait_queue_head_t *wqh = &sighand->signalfd_wqh;

	if (likely(!waitqueue_active(wqh)))
		return;
	wake_up_poll(wqh, POLLHUP | POLLFREE);
}

static int signalfd_release(struct inode *, struct file *file)
{
	kfree(file->private_data);
	return 0;
}

// Whether a signal outside mask is pending in the task's private or shared queue; siglock held.
static bool signalfd_pending(struct task_struct *tsk, const sigset_t *mask)
{
	for (int i = 0; i < _NSIG_WORDS; i++) {
		unsigned long accepted = ~mask->sig[i];

		if ((tsk->pending.signal.sig[i] | tsk->signal->shared_pending.signal.sig[i]) & accepted)
			return true;
	}
	return false;
}

static unsigned int signalfd_poll(struct file *file, poll_table *wait)
{
	struct signalfd_ctx *ctx = (struct signalfd_ctx *)file->private_data;
	unsigned int events = 0;

	poll_wait(file, &current->sighand->signalfd_wqh, wait);
	spin_lock_irq(&current->sighand->siglock);
	if (signalfd_pending(current, &ctx->sigmask))
		events |= POLLIN;
	spin_unlock_irq(&current->sighand->siglock);
	return events;
}

// Fills one record from a dequeued signal; the size written or -EFAULT.
static int signalfd_copyinfo(struct signalfd_siginfo __user *uinfo, const siginfo_t *kinfo)
{
	struct signalfd_siginfo new_;

	memset(&new_, 0, sizeof(new_));
	new_.ssi_signo = (u32)kinfo->si_signo;
	new_.ssi_errno = kinfo->si_errno;
	new_.ssi_code = (s16)kinfo->si_code;
	switch (kinfo->si_code & __SI_MASK) {
	case __SI_KILL:
		new_.ssi_pid = (u32)kinfo->si_pid;
		new_.ssi_uid = (u32)kinfo->si_uid;
		break;
	case __SI_TIMER:
		new_.ssi_tid = (u32)kinfo->si_tid;
		new_.ssi_overrun = (u32)kinfo->si_overrun;
		new_.ssi_ptr = (u64)(s64)(long)kinfo->si_ptr;
		new_.ssi_int = kinfo->si_int;
		break;
	case __SI_POLL:
		new_.ssi_band = (u32)kinfo->si_band;
		new_.ssi_fd = kinfo->si_fd;
		break;
	case __SI_FAULT:
		new_.ssi_addr = (u64)(s64)(long)kinfo->si_addr;
		if (kinfo->si_signo == SIGBUS &&
		    ((s16)kinfo->si_code == (s16)BUS_MCEERR_AR ||
		     (s16)kinfo->si_code == (s16)BUS_MCEERR_AO))
			new_.ssi_addr_lsb = (u16)kinfo->si_addr_lsb;
		break;
	case __SI_CHLD:
		new_.ssi_pid = (u32)kinfo->si_pid;
		new_.ssi_uid = (u32)kinfo->si_uid;
		new_.ssi_status = kinfo->si_status;
		new_.ssi_utime = (u64)(s64)kinfo->si_utime;
		new_.ssi_stime = (u64)(s64)kinfo->si_stime;
		break;
	default:
		// Real-time, message-queue and user-sent codes carry the sender and a value.
		new_.ssi_pid = (u32)kinfo->si_pid;
		new_.ssi_uid = (u32)kinfo->si_uid;
		new_.ssi_ptr = (u64)(s64)(long)kinfo->si_ptr;
		new_.ssi_int = kinfo->si_int;
		break;
	}
	if (copy_to_user(uinfo, &new_, sizeof(new_)))
		return -EFAULT;
	return sizeof(new_);
}

// One signal the descriptor accepts, waiting for it unless nonblock; its number or an error.
static int signalfd_dequeue(struct signalfd_ctx *ctx, siginfo_t *info, bool nonblock)
{
	struct sighand_struct *sighand = current->sighand;
	DECLARE_WAITQUEUE(wait, current);
	sigset_t mask;
	int ret;

	spin_lock_irq(&sighand->siglock);
	mask = ctx->sigmask;
	ret = dequeue_signal(current, &mask, info);
	if (ret != 0 || nonblock) {
		spin_unlock_irq(&sighand->siglock);
		return ret != 0 ? ret : -EAGAIN;
	}
	// The signal code wakes this queue under siglock, so the check and the sleep cannot miss it.
	__add_wait_queue(&sighand->signalfd_wqh, &wait);
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		// A new mask set meanwhile applies from the next attempt on.
		mask = ctx->sigmask;
		ret = dequeue_signal(current, &mask, info);
		if (ret != 0)
			break;
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		spin_unlock_irq(&sighand->siglock);
		schedule();
		spin_lock_irq(&sighand->siglock);
	}
	__remove_wait_queue(&sighand->signalfd_wqh, &wait);
	__set_current_state(TASK_RUNNING);
	spin_unlock_irq(&sighand->siglock);
	return ret;
}

static ssize_t signalfd_read(struct file *file, char __user *buf, size_t count, loff_t *)
{
	struct signalfd_ctx *ctx = (struct signalfd_ctx *)file->private_data;
	struct signalfd_siginfo __user *uinfo = (struct signalfd_siginfo __user *)buf;
	bool nonblock = file->f_flags & O_NONBLOCK;
	ssize_t ret, total = 0;
	siginfo_t info;

	count /= sizeof(struct signalfd_siginfo);
	if (!count)
		return -EINVAL;
	do {
		ret = signalfd_dequeue(ctx, &info, nonblock);
		if (unlikely(ret <= 0))
			break;
		ret = signalfd_copyinfo(uinfo, &info);
		if (ret < 0)
			break;
		uinfo++;
		total += ret;
		// Only the first record may wait.
		nonblock = true;
	} while (--count);
	return total ? total : ret;
}

static void signalfd_show_fdinfo(struct seq_file *m, struct file *f)
{
	struct signalfd_ctx *ctx = (struct signalfd_ctx *)f->private_data;
	sigset_t accepted = ctx->sigmask;

	signotset(&accepted);
	seq_puts(m, "sigmask:\t");
	// Highest signals first, four to a digit, as in the process status file.
	for (int i = _NSIG; i > 0; i -= 4) {
		unsigned int x = 0;

		for (int j = 0; j < 4; j++)
			if (sigismember(&accepted, i - j))
				x |= 8u >> j;
		seq_putc(m, (char)(x < 10 ? '0' + x : 'a' + x - 10));
	}
	seq_putc(m, '\n');
}

static const struct file_operations signalfd_fops = {
	.llseek = noop_llseek,
	.read = signalfd_read,
	.poll = signalfd_poll,
	.release = signalfd_release,
	.show_fdinfo = signalfd_show_fdinfo,
};

SYSCALL_DEFINE4(signalfd4, int, ufd, sigset_t __user *, user_mask, size_t, sizemask, int, flags)
{
	sigset_t mask;
	struct signalfd_ctx *ctx;

	if (flags & ~(SFD_CLOEXEC | SFD_NONBLOCK))
		return -EINVAL;
	if (sizemask != sizeof(sigset_t) || copy_from_user(&mask, user_mask, sizeof(mask)))
		return -EINVAL;
	sigdelsetmask(&mask, sigmask(SIGKILL) | sigmask(SIGSTOP));
	signotset(&mask);

	if (ufd == -1) {
		ctx = (struct signalfd_ctx *)kmalloc(sizeof(*ctx), GFP_KERNEL);
		if (!ctx)
			return -ENOMEM;
		ctx->sigmask = mask;
		ufd = anon_inode_getfd("[signalfd]", &signalfd_fops, ctx,
				       O_RDWR | (flags & (O_CLOEXEC | O_NONBLOCK)));
		if (ufd < 0)
			kfree(ctx);
		return ufd;
	}

	struct fd f = fdget((unsigned int)ufd);
	if (!f.file)
		return -EBADF;
	if (f.file->f_op != &signalfd_fops) {
		fdput(f);
		return -EINVAL;
	}
	ctx = (struct signalfd_ctx *)f.file->private_data;
	spin_lock_irq(&current->sighand->siglock);
	ctx->sigmask = mask;
	spin_unlock_irq(&current->sighand->siglock);
	wake_up(&current->sighand->signalfd_wqh);
	fdput(f);
	return ufd;
}

SYSCALL_DEFINE3(signalfd, int, ufd, sigset_t __user *, user_mask, size_t, sizemask)
{
	return sys_signalfd4(ufd, user_mask, sizemask, 0);
}
