// File control: duplicating descriptors, their close-on-exec bit, and the status flags a file
// may change after open, record locks and leases, and the seals of shared-memory files.
// Signal-driven I/O comes with its owner and answers -EINVAL until then.
#include <norvo/filelock.h>
#include <norvo/pipe_fs_i.h>
#include <norvo/shmem_fs.h>
#include <norvo/fs.h>
#include <norvo/fdtable.h>
#include <norvo/errno.h>
#include <norvo/syscalls.h>

// The status flags F_SETFL may change.
#define SETFL_MASK (O_APPEND | O_NONBLOCK | O_NDELAY | O_DIRECT | O_NOATIME)

static int setfl(unsigned int fd, struct file *filp, unsigned long arg)
{
	struct inode *inode = file_inode(filp);
	int error = 0;

	(void)fd;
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

// STAND-IN: the signal-driven I/O code keeps a list of the files that asked for SIGIO on this
// object (adding, removing or replacing the caller's entry); until it exists nothing is recorded
int fasync_helper(int, struct file *, int, struct fasync_struct **)
{
	return 0;
}

// STAND-IN: the signal-driven I/O code sends sig with the band to the owner of every file on the
// list; until it exists the lists stay empty
void kill_fasync(struct fasync_struct **, int, int)
{
}
