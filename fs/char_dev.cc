// Character devices: finding the driver behind a device node when it is opened.
#include <norvo/fs.h>
#include <norvo/tty.h>
#include <norvo/errno.h>

// STAND-IN: the character-device layer looks the node's numbers up among the registered drivers, takes the driver's operations and calls its open; until it exists only the system console (5, 1) has a driver
int chrdev_open(struct inode *inode, struct file *filp)
{
	if (inode->i_rdev != MKDEV(TTYAUX_MAJOR, 1))
		return -ENXIO;
	filp->f_op = &console_fops;
	return filp->f_op->open ? filp->f_op->open(inode, filp) : 0;
}
