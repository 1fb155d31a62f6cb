// The system console's device, /dev/console (5, 1): what process 1 gets as its standard input,
// output and error.
//
// Until terminals exist it is the least that serves: output goes to every enabled kernel console,
// as kernel messages do; input is taken from the first console that can be read, polled once a
// tick while nothing is there. Writers are serialised by the console lock, which also orders their
// text against kernel messages; readers poll without a lock of their own, as the console's read
// takes only what the hardware holds.
#include <norvo/tty.h>
#include <norvo/console.h>
#include <norvo/fs.h>
#include <norvo/cdev.h>
#include <norvo/init.h>
#include <norvo/panic.h>
#include <norvo/uaccess.h>
#include <norvo/sched.h>
#include <norvo/errno.h>
#include <norvo/kernel.h>
#include <norvo/irqflags.h>
#include <norvo/fcntl.h>

// Bytes copied from the writer per turn of the console lock: the lock is not held across a fault.
static constexpr size_t CONSOLE_CHUNK = 256;

static int console_open(struct inode *, struct file *)
{
	return 0;
}

static ssize_t console_write(struct file *, const char __user *buf, size_t count, loff_t *)
{
	char chunk[CONSOLE_CHUNK];
	size_t done = 0;

	while (done < count) {
		size_t n = min(count - done, sizeof(chunk));
		struct console *con;
		unsigned long flags;

		if (copy_from_user(chunk, buf + done, n))
			return done ? (ssize_t)done : -EFAULT;
		console_lock();
		local_irq_save(flags);
		for_each_console(con) {
			if ((con->flags & CONSOLE_FLAG_ON) && con->write)
				con->write(con, chunk, (unsigned int)n);
		}
		local_irq_restore(flags);
		console_unlock();
		done += n;
	}
	return (ssize_t)done;
}

// The bytes the first readable console holds, at most n; 0 when it holds none, -EIO when no
// console can be read.
static int console_read_some(char *s, unsigned int n)
{
	struct console *con;
	int got = -EIO;

	console_lock();
	for_each_console(con) {
		if ((con->flags & CONSOLE_FLAG_ON) && con->read) {
			got = con->read(con, s, n);
			break;
		}
	}
	console_unlock();
	return got;
}

// Waits for the first bytes, then returns what has arrived without waiting again.
static ssize_t console_read(struct file *file, char __user *buf, size_t count, loff_t *)
{
	char chunk[CONSOLE_CHUNK];
	int got;

	if (!count)
		return 0;
	for (;;) {
		got = console_read_some(chunk, (unsigned int)min(count, sizeof(chunk)));
		if (got)
			break;
		if (file->f_flags & O_NONBLOCK)
			return -EAGAIN;
		if (signal_pending(current))
			return -ERESTARTSYS;
		schedule_timeout_interruptible(1);
	}
	if (got < 0)
		return got;
	if (copy_to_user(buf, chunk, (size_t)got))
		return -EFAULT;
	return got;
}

const struct file_operations console_fops = {
	.llseek = no_llseek,
	.read = console_read,
	.write = console_write,
	.open = console_open,
};

static struct cdev console_cdev;

static int __init console_chrdev_init(void)
{
	int err;

	cdev_init(&console_cdev, &console_fops);
	err = cdev_add(&console_cdev, MKDEV(TTYAUX_MAJOR, 1), 1);
	if (!err)
		err = register_chrdev_region(MKDEV(TTYAUX_MAJOR, 1), 1, "/dev/console");
	if (err)
		panic("Couldn't register /dev/console driver\n");
	return 0;
}
fs_initcall(console_chrdev_init);
