// Generic device-control requests: the few every file answers, then the file's own.
#include <norvo/fs.h>
#include <norvo/fdtable.h>
#include <norvo/errno.h>
#include <norvo/kernel.h>
#include <norvo/uaccess.h>
#include <norvo/syscalls.h>

#define FIOCLEX 0x5451
#define FIONCLEX 0x5450
#define FIONBIO 0x5421
#define FIOASYNC 0x5452
#define FIONREAD 0x541B
#define FIOQSIZE 0x5460

static long vfs_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	long error = -ENOTTY;

	if (!filp->f_op->unlocked_ioctl)
		return error;
	error = filp->f_op->unlocked_ioctl(filp, cmd, arg);
	if (error == -ENOIOCTLCMD)
		error = -ENOTTY;
	return error;
}

// Bytes left from the position to the end of a regular file: never negative, at most INT_MAX.
static int file_fionread(struct file *filp, int __user *p)
{
	loff_t res = i_size_read(file_inode(filp)) - filp->f_pos;

	if (res < 0)
		res = 0;
	if (res > INT_MAX)
		res = INT_MAX;
	return put_user((int)res, p);
}

static int file_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	int __user *p = (int __user *)arg;

	switch (cmd) {
	case FIONREAD:
		return file_fionread(filp, p);
	}
	return (int)vfs_ioctl(filp, cmd, arg);
}

static int ioctl_fionbio(struct file *filp, int __user *argp)
{
	int on;
	int error = get_user(on, argp);

	if (error)
		return error;
	spin_lock(&filp->f_lock);
	if (on)
		filp->f_flags |= O_NONBLOCK;
	else
		filp->f_flags &= ~O_NONBLOCK;
	spin_unlock(&filp->f_lock);
	return 0;
}

static long do_vfs_ioctl(struct file *filp, unsigned int fd, unsigned int cmd, unsigned long arg)
{
	int __user *argp = (int __user *)arg;
	struct inode *inode = file_inode(filp);

	switch (cmd) {
	case FIOCLEX:
		set_close_on_exec(fd, 1);
		return 0;
	case FIONCLEX:
		set_close_on_exec(fd, 0);
		return 0;
	case FIONBIO:
		return ioctl_fionbio(filp, argp);
	case FIOQSIZE:
		if (S_ISDIR(inode->i_mode) || S_ISREG(inode->i_mode) || S_ISLNK(inode->i_mode)) {
			loff_t res = inode_get_bytes(inode);
			return copy_to_user(argp, &res, sizeof(res)) ? -EFAULT : 0;
		}
		return -ENOTTY;
	default:
		if (S_ISREG(inode->i_mode))
			return file_ioctl(filp, cmd, arg);
		return vfs_ioctl(filp, cmd, arg);
	}
}

SYSCALL_DEFINE3(ioctl, unsigned int, fd, unsigned int, cmd, unsigned long, arg)
{
	struct fd f = fdget(fd);
	long error;

	if (!f.file)
		return -EBADF;
	error = do_vfs_ioctl(f.file, fd, cmd, arg);
	fdput(f);
	return error;
}
