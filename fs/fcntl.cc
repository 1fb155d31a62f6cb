// File control: duplicating descriptors, their close-on-exec bit, and the status flags a file
// may change after open, record locks and leases, and the seals of shared-memory files; the owner
// and signal of signal-driven I/O with its registrations and delivery, and directory notification
// requests.
#include <norvo/filelock.h>
#include <norvo/dnotify.h>
#include <norvo/slab.h>
#include <norvo/sched.h>
#include <norvo/signal.h>
#include <norvo/pid.h>
#include <norvo/rculist.h>
#include <norvo/poll.h>
#include <norvo/cred.h>
#include <norvo/rcupdate.h>
#include <norvo/printk.h>
#include <norvo/init.h>
#include <norvo/bug.h>
#include <norvo/pipe_fs_i.h>
#include <norvo/shmem_fs.h>
#include <norvo/fs.h>
#include <norvo/fdtable.h>
#include <norvo/errno.h>
#include <norvo/syscalls.h>

// The status flags F_SETFL may change.
#define SETFL_MASK (O_APPEND | O_NONBLOCK | O_NDELAY | O_DIRECT | O_NOATIME)
// Signal numbers F_SETSIG accepts (0 restores plain SIGIO).
#define SETSIG_MAX 64

static void f_setown(struct file *filp, long arg, int force)
{
	enum pid_type type = PIDTYPE_PID;
	struct pid *pid = nullptr;
	unsigned long who = (unsigned long)arg;

	if (arg < 0) {
		type = PIDTYPE_PGID;
		who = -(unsigned long)arg;
	}
	rcu_read_lock();
	// No id is that large: such a request names nobody, as does an unused one.
	if (who <= (unsigned long)INT_MAX)
		pid = find_vpid((int)who);
	// An id that names nobody leaves the file without an owner.
	__f_setown(filp, pid, type, force);
	rcu_read_unlock();
}

static pid_t f_getown(struct file *filp)
{
	pid_t pid;

	read_lock(&filp->f_owner.lock);
	pid = pid_vnr(filp->f_owner.pid);
	if (filp->f_owner.pid_type == PIDTYPE_PGID)
		pid = -pid;
	read_unlock(&filp->f_owner.lock);
	return pid;
}

static int setfl(unsigned int fd, struct file *filp, unsigned long arg)
{
	struct inode *inode = file_inode(filp);
	int error = 0;

	// An append-only file cannot lose O_APPEND.
	if (((arg ^ filp->f_flags) & O_APPEND) && IS_APPEND(inode))
		return -EPERM;
	if ((arg & O_NOATIME) && !(filp->f_flags & O_NOATIME))
		if (!inode_owner_or_capable(inode))
			return -EPERM;
	if (filp->f_op->check_flags)
		error = filp->f_op->check_flags((int)arg);
	if (error)
		return error;
	// The file's fasync operation sets or clears FASYNC itself.
	if (((arg ^ filp->f_flags) & FASYNC) && filp->f_op->fasync) {
		error = filp->f_op->fasync((int)fd, filp, (arg & FASYNC) != 0);
		if (error < 0)
			return error;
	}
	spin_lock(&filp->f_lock);
	filp->f_flags = (unsigned)((arg & SETFL_MASK) | (filp->f_flags & ~SETFL_MASK));
	spin_unlock(&filp->f_lock);
	return 0;
}

static long do_fcntl(int fd, unsigned int cmd, unsigned long arg, struct file *filp)
{
	switch (cmd) {
	case F_DUPFD:
		return f_dupfd((unsigned)arg, filp, 0);
	case F_DUPFD_CLOEXEC:
		return f_dupfd((unsigned)arg, filp, O_CLOEXEC);
	case F_GETFD:
		return get_close_on_exec((unsigned)fd) ? FD_CLOEXEC : 0;
	case F_SETFD:
		set_close_on_exec((unsigned)fd, arg & FD_CLOEXEC);
		return 0;
	case F_GETFL:
		return filp->f_flags;
	case F_SETFL:
		return setfl((unsigned)fd, filp, arg);
	case F_GETLK:
	case F_OFD_GETLK:
		return fcntl_getlk(filp, cmd, (struct flock __user *)arg);
	case F_SETLK:
	case F_SETLKW:
	case F_OFD_SETLK:
	case F_OFD_SETLKW:
		return fcntl_setlk((unsigned)fd, filp, cmd, (struct flock __user *)arg);
	case F_GETLEASE:
		return fcntl_getlease(filp);
	case F_SETLEASE:
		return fcntl_setlease((unsigned)fd, filp, (long)arg);
	case F_GETOWN:
		return f_getown(filp);
	case F_SETOWN:
		f_setown(filp, (long)arg, 1);
		return 0;
	case F_GETSIG:
		return filp->f_owner.signum;
	case F_SETSIG:
		if (arg > SETSIG_MAX)
			return -EINVAL;
		filp->f_owner.signum = (int)arg;
		return 0;
	case F_NOTIFY:
		return fcntl_dirnotify(fd, filp, arg);
	case F_SETPIPE_SZ:
	case F_GETPIPE_SZ:
		return pipe_fcntl(filp, cmd, arg);
	case F_ADD_SEALS:
	case F_GET_SEALS:
		return shmem_fcntl(filp, cmd, arg);
	default:
		return -EINVAL;
	}
}

// A path-only file answers only the descriptor commands.
static bool check_fcntl_cmd(unsigned cmd)
{
	switch (cmd) {
	case F_DUPFD:
	case F_DUPFD_CLOEXEC:
	case F_GETFD:
	case F_SETFD:
	case F_GETFL:
		return true;
	}
	return false;
}

SYSCALL_DEFINE3(fcntl, unsigned int, fd, unsigned int, cmd, unsigned long, arg)
{
	struct fd f = fdget_raw(fd);
	long err = -EBADF;

	if (!f.file)
		return err;
	if (unlikely(f.file->f_mode & FM_PATH) && !check_fcntl_cmd(cmd))
		err = -EBADF;
	else
		err = do_fcntl((int)fd, cmd, arg, f.file);
	fdput(f);
	return err;
}

// The same with the 64-bit lock record for the lock commands.
SYSCALL_DEFINE3(fcntl64, unsigned int, fd, unsigned int, cmd, unsigned long, arg)
{
	struct fd f = fdget_raw(fd);
	long err = -EBADF;

	if (!f.file)
		return err;
	if (unlikely(f.file->f_mode & FM_PATH) && !check_fcntl_cmd(cmd)) {
		err = -EBADF;
		goto out;
	}
	switch (cmd) {
	case F_GETLK64:
	case F_OFD_GETLK:
		err = fcntl_getlk64(f.file, cmd, (struct flock64 __user *)arg);
		break;
	case F_SETLK64:
	case F_SETLKW64:
	case F_OFD_SETLK:
	case F_OFD_SETLKW:
		err = fcntl_setlk64(fd, f.file, cmd, (struct flock64 __user *)arg);
		break;
	default:
		err = do_fcntl((int)fd, cmd, arg, f.file);
		break;
	}
out:
	fdput(f);
	return err;
}

// ---- signal-driven I/O ----
//
// Registrations are pushed and unlinked under the file's f_lock then fasync_lock, and walked by
// kill_fasync without locks under RCU (it runs in any context); each entry's fa_lock (interrupts
// off) guards its fa_fd and fa_file. Removed entries are freed after a grace period.

#define FASYNC_MAGIC 0x4601

struct fasync_struct {
	spinlock_t fa_lock;
	int magic;
	int fa_fd;
	struct fasync_struct *fa_next;
	struct file *fa_file;
	struct rcu_head fa_rcu;
};

static DEFINE_SPINLOCK(fasync_lock);
static struct kmem_cache *fasync_cache;

static void fasync_free_rcu(struct rcu_head *head)
{
	kmem_cache_free(fasync_cache, container_of(head, struct fasync_struct, fa_rcu));
}

static int fasync_remove_entry(struct file *filp, struct fasync_struct **fapp)
{
	struct fasync_struct *fa, **fp;
	int result = 0;

	spin_lock(&filp->f_lock);
	spin_lock(&fasync_lock);
	for (fp = fapp; (fa = *fp) != nullptr; fp = &fa->fa_next) {
		if (fa->fa_file != filp)
			continue;
		spin_lock_irq(&fa->fa_lock);
		fa->fa_file = nullptr;
		spin_unlock_irq(&fa->fa_lock);
		*fp = fa->fa_next;
		call_rcu(&fa->fa_rcu, fasync_free_rcu);
		filp->f_flags &= ~FASYNC;
		result = 1;
		break;
	}
	spin_unlock(&fasync_lock);
	spin_unlock(&filp->f_lock);
	return result;
}

static int fasync_add_entry(int fd, struct file *filp, struct fasync_struct **fapp)
{
	struct fasync_struct *new_fa, *fa, **fp;
	int result = 1;

	new_fa = (struct fasync_struct *)kmem_cache_alloc(fasync_cache, GFP_KERNEL);
	if (!new_fa)
		return -ENOMEM;
	spin_lock(&filp->f_lock);
	spin_lock(&fasync_lock);
	for (fp = fapp; (fa = *fp) != nullptr; fp = &fa->fa_next) {
		if (fa->fa_file != filp)
			continue;
		spin_lock_irq(&fa->fa_lock);
		fa->fa_fd = fd;
		spin_unlock_irq(&fa->fa_lock);
		result = 0;
		break;
	}
	if (result) {
		spin_lock_init(&new_fa->fa_lock);
		new_fa->magic = FASYNC_MAGIC;
		new_fa->fa_file = filp;
		new_fa->fa_fd = fd;
		new_fa->fa_next = *fapp;
		rcu_assign_pointer(*fapp, new_fa);
		filp->f_flags |= FASYNC;
		new_fa = nullptr;
	}
	spin_unlock(&fasync_lock);
	spin_unlock(&filp->f_lock);
	if (new_fa)
		kmem_cache_free(fasync_cache, new_fa);
	return result;
}

int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp)
{
	if (!on)
		return fasync_remove_entry(filp, fapp);
	return fasync_add_entry(fd, filp, fapp);
}

// The band reported with each reason, POLL_IN to POLL_HUP.
static const long band_table[6] = {
	POLLIN | POLLRDNORM,			// data in
	POLLOUT | POLLWRNORM | POLLWRBAND,	// room out
	POLLIN | POLLRDNORM | POLLMSG,		// a message
	POLLERR,				// an error
	POLLPRI | POLLRDBAND,			// priority data
	POLLHUP | POLLERR,			// hang-up
};

static bool sigio_perm(struct task_struct *p, struct fown_struct *fown)
{
	const struct cred *cred;
	bool ret;

	rcu_read_lock();
	cred = __task_cred(p);
	ret = __kuid_val(fown->euid) == 0 || uid_eq(fown->euid, cred->suid) ||
	      uid_eq(fown->euid, cred->uid) || uid_eq(fown->uid, cred->suid) ||
	      uid_eq(fown->uid, cred->uid);
	rcu_read_unlock();
	return ret;
}

static void send_sigio_to_task(struct task_struct *p, struct fown_struct *fown, int fd,
			       int reason, bool group)
{
	int signum = READ_ONCE(fown->signum);

	if (!sigio_perm(p, fown))
		return;
	if (signum) {
		struct siginfo si;
		int code = reason & 0xffff;

		memset(&si, 0, sizeof(si));
		si.si_signo = signum;
		si.si_errno = 0;
		si.si_code = __SI_POLL | code;
		BUG_ON(code < 1);
		si.si_band = (code <= 6) ? band_table[code - 1] : ~0L;
		si.si_fd = fd;
		if (!do_send_sig_info(signum, &si, p, group))
			return;
		// A full real-time queue degrades to plain SIGIO.
	}
	do_send_sig_info(SIGIO, SEND_PRIV, p, group);
}

void send_sigio(struct fown_struct *fown, int fd, int band)
{
	struct task_struct *p;
	struct pid *pid;
	int type;
	bool group = true;
	unsigned long flags;

	read_lock_irqsave(&fown->lock, flags);
	type = fown->pid_type;
	if (type == PIDTYPE_MAX) {
		group = false;
		type = PIDTYPE_PID;
	}
	pid = fown->pid;
	if (!pid)
		goto out_unlock_fown;
	read_lock(&tasklist_lock);
	rcu_read_lock();
	// The walk names its list at compile time: one loop per owner kind.
	if (type == PIDTYPE_PGID) {
		do_each_pid_task(pid, PIDTYPE_PGID, p) {
			send_sigio_to_task(p, fown, fd, band, group);
		} while_each_pid_task(pid, PIDTYPE_PGID, p);
	} else {
		do_each_pid_task(pid, PIDTYPE_PID, p) {
			send_sigio_to_task(p, fown, fd, band, group);
		} while_each_pid_task(pid, PIDTYPE_PID, p);
	}
	rcu_read_unlock();
	read_unlock(&tasklist_lock);
out_unlock_fown:
	read_unlock_irqrestore(&fown->lock, flags);
}

void kill_fasync(struct fasync_struct **fp, int sig, int band)
{
	struct fasync_struct *fa;

	if (!READ_ONCE(*fp))
		return;
	rcu_read_lock();
	for (fa = rcu_dereference(*fp); fa; fa = rcu_dereference(fa->fa_next)) {
		unsigned long flags;

		if (fa->magic != FASYNC_MAGIC) {
			printk(KERN_ERR "kill_fasync: bad magic number in fasync_struct!\n");
			break;
		}
		spin_lock_irqsave(&fa->fa_lock, flags);
		if (fa->fa_file) {
			struct fown_struct *fown = &fa->fa_file->f_owner;

			if (!(sig == SIGURG && fown->signum == 0))
				send_sigio(fown, fa->fa_fd, band);
		}
		spin_unlock_irqrestore(&fa->fa_lock, flags);
	}
	rcu_read_unlock();
}

// The owner is replaced when forced or when the file has none; the setter's ids are kept for
// the permission test of each delivery.
void __f_setown(struct file *filp, struct pid *pid, int type, int force)
{
	unsigned long flags;

	write_lock_irqsave(&filp->f_owner.lock, flags);
	if (force || !filp->f_owner.pid) {
		put_pid(filp->f_owner.pid);
		filp->f_owner.pid = get_pid(pid);
		filp->f_owner.pid_type = type;
		if (pid) {
			const struct cred *cred = current_cred();

			filp->f_owner.uid = cred->uid;
			filp->f_owner.euid = cred->euid;
		}
	}
	write_unlock_irqrestore(&filp->f_owner.lock, flags);
}

static int __init fasync_init(void)
{
	fasync_cache = kmem_cache_create("fasync_cache", sizeof(struct fasync_struct), 0,
					 SLAB_PANIC, nullptr);
	return 0;
}
fs_initcall(fasync_init);
