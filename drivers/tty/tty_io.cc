// The terminal core: drivers, the terminal objects of open lines, and their file operations
// (open, release, read, write, poll, hang-up).
//
// Lock order: tty_mutex (lookup, creation, final release), then a terminal's legacy mutex (its
// lock), then tty_files_lock. The terminal lock is never taken while waiting for tty_mutex.
#include <norvo/tty.h>
#include <norvo/vt_kern.h>
#include <norvo/cdev.h>
#include <norvo/console.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/uaccess.h>
#include <norvo/sched.h>
#include <norvo/sched/signal.h>
#include <norvo/signal.h>
#include <norvo/rculist.h>
#include <norvo/pid.h>
#include <norvo/fcntl.h>
#include <norvo/file.h>
#include <norvo/fdtable.h>
#include <norvo/capability.h>
#include <norvo/timekeeping.h>
#include <norvo/init.h>
#include <norvo/panic.h>
#include <norvo/delay.h>
#include <norvo/bug.h>
#include <norvo/device.h>
#include <norvo/kernfs.h>
#include "tty_internal.h"

// The default cooked mode: a carriage return on input becomes a newline, a newline on output
// becomes CR NL, and lines are edited and echoed. c_ispeed and c_ospeed repeat as plain numbers
// the rate that B38400 encodes in c_cflag, so the two forms must be changed together.
struct ktermios tty_std_termios = {
	.c_iflag = ICRNL | IXON,
	.c_oflag = OPOST | ONLCR,
	.c_cflag = B38400 | CS8 | CREAD | HUPCL,
	.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN,
	.c_line = 0,
	.c_cc = { 3, 28, 127, 21, 4, 0, 1, 0, 17, 19, 26, 0, 18, 15, 23, 22, 0, 0, 0 },
	.c_ispeed = 38400,
	.c_ospeed = 38400,
};

// Changed under tty_mutex. get_tty_driver searches it without locking, so its caller must hold
// that mutex, as tty_open does.
LIST_HEAD(tty_drivers);
DEFINE_MUTEX(tty_mutex);
// One lock serves the tty_files lists of all terminals.
DEFINE_SPINLOCK(tty_files_lock);

// The redirect pointer owns a reference on its file. Whoever takes the pointer out under this lock
// also takes over the reference and drops it after unlocking.
static DEFINE_SPINLOCK(redirect_lock);
static struct file *redirect;

static ssize_t tty_read(struct file *, char __user *, size_t, loff_t *);
static ssize_t tty_write(struct file *, const char __user *, size_t, loff_t *);
static ssize_t redirected_tty_write(struct file *, const char __user *, size_t, loff_t *);
static unsigned int tty_poll(struct file *, poll_table *);
static int tty_open(struct inode *, struct file *);
static int tty_fasync(int fd, struct file *filp, int on);
static void release_one_tty(struct work_struct *work);
static void do_tty_hangup(struct work_struct *work);
static void do_SAK_work(struct work_struct *work);

// ---- per-file records -------------------------------------------------------------------------

struct tty_alloc_fault tty_alloc_fault;

// Counts down the allocations of the one task named in the record. With nth at 3, two calls pass
// and the third fails; nth is then 0, so later calls pass again until a test sets it anew.
bool tty_alloc_fails(void)
{
	struct tty_alloc_fault *f = &tty_alloc_fault;

	// The task is compared first, so just the named task itself changes nth and the countdown
	// needs no lock.
	if (likely(READ_ONCE(f->task) != current) || f->nth <= 0 || --f->nth > 0)
		return false;
	f->failed = 1;
	return true;
}

// Runs before a terminal is looked up, so that memory can't run out once the terminal is locked
// and counted. The record isn't zeroed: its terminal pointer means nothing until tty_add_file
// fills it.
int tty_alloc_file(struct file *file)
{
	struct tty_file_private *priv = tty_alloc_fails()
		? NULL : (struct tty_file_private *)kmalloc(sizeof(*priv), GFP_KERNEL);

	if (!priv)
		return -ENOMEM;
	file->private_data = priv;
	return 0;
}

void tty_add_file(struct tty_struct *tty, struct file *file)
{
	struct tty_file_private *priv = (struct tty_file_private *)file->private_data;

	// Both fields are set before the record joins the list, because a hang-up walking the list
	// reads priv->file as soon as it finds the record.
	priv->tty = tty;
	priv->file = file;
	spin_lock(&tty_files_lock);
	list_add(&priv->list, &tty->tty_files);
	spin_unlock(&tty_files_lock);
}

// Only for a record that was never added to a terminal.
void tty_free_file(struct file *file)
{
	kfree(file->private_data);
	file->private_data = NULL;
}

// The counterpart of tty_add_file. It also frees the record, so file_tty can't be used on this
// file afterwards.
static void tty_del_file(struct file *file)
{
	struct tty_file_private *priv = (struct tty_file_private *)file->private_data;

	spin_lock(&tty_files_lock);
	list_del(&priv->list);
	spin_unlock(&tty_files_lock);
	tty_free_file(file);
}

// The result is 1 for trouble and 0 for a usable terminal. Callers pick their own answer to
// trouble: reading and writing give -EIO, while poll and release give 0.
int tty_paranoia_check(struct tty_struct *tty, struct inode *inode, const char *routine)
{
	(void)inode;
	if (!tty) {
		pr_warn("(%s): NULL tty\n", routine);
		return 1;
	}
	if (tty->magic != TTY_MAGIC) {
		pr_warn("(%s): bad magic number\n", routine);
		return 1;
	}
	return 0;
}

// The number of files on the list must match the opens the terminal counted.
static int check_tty_count(struct tty_struct *tty, const char *routine)
{
	struct list_head *p;
	int count = 0;

	spin_lock(&tty_files_lock);
	list_for_each(p, &tty->tty_files)
		count++;
	spin_unlock(&tty_files_lock);
	// An open master holds one count on its slave without having a file on the slave's list. With
	// the master open and one file on the slave, the list gives 1, this adds 1, and tty->count
	// should be 2.
	if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_SLAVE &&
	    tty->link && tty->link->count)
		count++;
	// A mismatch is just logged; the counts stay as they are.
	if (tty->count != count) {
		pr_warn("%s: %s: tty->count(%d) != #fd's(%d)\n", routine, tty_name(tty), tty->count, count);
		return count;
	}
	return 0;
}

// ---- names ----------------------------------------------------------------------------------------

static void pty_line_name(struct tty_driver *driver, int index, char *p)
{
	// The name is one letter for the group of 16 and one hex digit within it. With i at 18, i >> 4
	// is 1 and i & 0xf is 2, so a slave is called ttyq2. At 256 the letters wrap round to p0
	// again.
	static const char ptychar[] = "pqrstuvwxyzabcde";
	int i = index + driver->name_base;

	sprintf(p, "%s%c%x", driver->subtype == PTY_TYPE_SLAVE ? "tty" : driver->name,
		ptychar[(i >> 4) & 0xf], i & 0xf);
}

void tty_line_name(struct tty_driver *driver, int index, char *p)
{
	// Such a driver has a single line, which __tty_alloc_driver enforces, so the bare name stays
	// unique.
	if (driver->flags & TTY_DRIVER_UNNUMBERED_NODE)
		strcpy(p, driver->name);
	else
		sprintf(p, "%s%d", driver->name, index + driver->name_base);
}

const char *tty_name(const struct tty_struct *tty)
{
	if (!tty)
		return "NULL tty";
	return tty->name;
}

dev_t tty_devnum(struct tty_struct *tty)
{
	// get_tty_driver does the reverse, taking the index back out of a device number.
	return MKDEV(tty->driver->major, tty->driver->minor_start) + tty->index;
}

// ---- drivers -----------------------------------------------------------------------------------

struct tty_driver *__tty_alloc_driver(unsigned int lines, struct module *owner, unsigned long flags)
{
	struct tty_driver *driver;
	// A driver with TTY_DRIVER_DYNAMIC_ALLOC needs one slot, since a single character device then
	// covers its whole range of numbers. Otherwise there is a slot for each line.
	unsigned int cdevs = 1;
	int err;

	if (!lines || (flags & TTY_DRIVER_UNNUMBERED_NODE && lines > 1))
		return (struct tty_driver *)ERR_PTR(-EINVAL);

	driver = (struct tty_driver *)kzalloc(sizeof(*driver), GFP_KERNEL);
	if (!driver)
		return (struct tty_driver *)ERR_PTR(-ENOMEM);
	// This first reference belongs to the caller, who gives it up through put_tty_driver.
	kref_init(&driver->kref);
	driver->magic = TTY_DRIVER_MAGIC;
	driver->num = lines;
	driver->owner = owner;
	driver->flags = flags;

	// Without these tables the driver must bring its own lookup, install and remove operations,
	// because the default ones index ttys. The termios code checks for a missing table itself.
	if (!(flags & TTY_DRIVER_DEVPTS_MEM)) {
		driver->ttys = (struct tty_struct **)kcalloc(lines, sizeof(*driver->ttys), GFP_KERNEL);
		driver->termios = (struct ktermios **)kcalloc(lines, sizeof(*driver->termios), GFP_KERNEL);
		if (!driver->ttys || !driver->termios) {
			err = -ENOMEM;
			goto err_free_all;
		}
	}
	if (!(flags & TTY_DRIVER_DYNAMIC_ALLOC)) {
		driver->ports = (struct tty_port **)kcalloc(lines, sizeof(*driver->ports), GFP_KERNEL);
		if (!driver->ports) {
			err = -ENOMEM;
			goto err_free_all;
		}
		cdevs = lines;
	}
	driver->cdevs = (struct cdev **)kcalloc(cdevs, sizeof(*driver->cdevs), GFP_KERNEL);
	if (!driver->cdevs) {
		err = -ENOMEM;
		goto err_free_all;
	}
	return driver;
err_free_all:
	// The structure was zeroed when allocated, so tables not reached yet are null, which kfree
	// accepts.
	kfree(driver->ports);
	kfree(driver->ttys);
	kfree(driver->termios);
	kfree(driver->cdevs);
	kfree(driver);
	return (struct tty_driver *)ERR_PTR(err);
}

void tty_set_operations(struct tty_driver *driver, const struct tty_operations *op)
{
	// To be called before the first terminal is created: alloc_tty_struct copies this pointer into
	// the terminal.
	driver->ops = op;
}

// index is the slot in the driver's cdevs table, count the number of consecutive device numbers
// the character device answers for.
static int tty_cdev_add(struct tty_driver *driver, dev_t dev, unsigned int index, unsigned int count)
{
	struct cdev *c = cdev_alloc();
	int err;

	if (!c)
		return -ENOMEM;
	c->ops = &tty_fops;
	c->owner = driver->owner;
	err = cdev_add(c, dev, count);
	if (err) {
		// The device was never added, so dropping the reference from cdev_alloc is enough and
		// cdev_del isn't called.
		cdev_put(c);
		return err;
	}
	// Stored after success only, so a slot that isn't null stands for an added device.
	// tty_cdev_del relies on this and can be called for an empty slot.
	driver->cdevs[index] = c;
	return 0;
}

static void tty_cdev_del(struct tty_driver *driver, unsigned int index)
{
	if (driver->cdevs && driver->cdevs[index]) {
		cdev_del(driver->cdevs[index]);
		driver->cdevs[index] = NULL;
	}
}

// Runs when the last reference goes. Open terminals hold references too, so this can come long
// after tty_unregister_driver.
static void destruct_tty_driver(struct kref *kref)
{
	struct tty_driver *driver = container_of(kref, struct tty_driver, kref);
	unsigned int i;

	// The flag is set at the very end of a successful registration. A driver that never got there
	// has nothing but its tables to free.
	if (driver->flags & TTY_DRIVER_INSTALLED) {
		for (i = 0; driver->termios && i < driver->num; i++) {
			kfree(driver->termios[i]);
			driver->termios[i] = NULL;
		}
		if (!(driver->flags & TTY_DRIVER_DYNAMIC_DEV))
			for (i = 0; i < driver->num; i++)
				tty_unregister_device(driver, i);
		proc_tty_unregister_driver(driver);
		if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC)
			tty_cdev_del(driver, 0);
	}
	// The tables go last, since unregistering the devices above still reads and clears the slots
	// of cdevs.
	kfree(driver->cdevs);
	kfree(driver->ports);
	kfree(driver->termios);
	kfree(driver->ttys);
	kfree(driver);
}

void tty_driver_kref_put(struct tty_driver *driver)
{
	kref_put(&driver->kref, destruct_tty_driver);
}

void put_tty_driver(struct tty_driver *driver)
{
	tty_driver_kref_put(driver);
}

static struct tty_driver *tty_driver_kref_get(struct tty_driver *driver)
{
	kref_get(&driver->kref);
	return driver;
}

// ---- the terminal class ------------------------------------------------------------------------

struct class_ *tty_class;

// /dev/tty and /dev/ptmx are for everyone: the one opens the caller's own terminal, the other a
// new pair.
static char *tty_devnode(struct device *dev, umode_t *mode)
{
	// mode may be null when just the name is asked for. The null result keeps the default node
	// name.
	if (mode && (dev->devt == MKDEV(TTYAUX_MAJOR, 0) || dev->devt == MKDEV(TTYAUX_MAJOR, 2)))
		*mode = 0666;
	return NULL;
}

static int __init tty_class_init(void)
{
	tty_class = class_create(NULL, "tty");
	if (IS_ERR(tty_class)) {
		int err = (int)PTR_ERR(tty_class);
		// The rest of the code tests tty_class for null, and an error pointer would pass that test
		// as a real class.
		tty_class = NULL;
		return err;
	}
	tty_class->devnode = tty_devnode;
	return 0;
}
postcore_initcall(tty_class_init);

// Gives null, not an error, when the class doesn't exist yet. Callers must therefore test the
// result with IS_ERR and can't count on having a device.
struct device *tty_register_device_attr(struct tty_driver *driver, unsigned index, struct device *parent,
					void *drvdata, const struct attribute_group **groups)
{
	char name[64];
	dev_t devt = MKDEV(driver->major, driver->minor_start) + index;
	struct device *dev;

	if (index >= driver->num) {
		pr_err("Attempt to register invalid tty line number  (%d).\n", index);
		return (struct device *)ERR_PTR(-EINVAL);
	}
	if (driver->type == TTY_DRIVER_TYPE_PTY)
		pty_line_name(driver, (int)index, name);
	else
		tty_line_name(driver, (int)index, name);
	// The character device comes first, so the number can already be opened when the device below
	// makes the node appear.
	if (!(driver->flags & TTY_DRIVER_DYNAMIC_ALLOC)) {
		int err = tty_cdev_add(driver, devt, index, 1);
		if (err)
			return (struct device *)ERR_PTR(err);
	}
	// A driver registered before the class exists still gets its character device.
	if (!tty_class)
		return NULL;
	dev = device_create_with_groups(tty_class, parent, devt, drvdata, groups, "%s", name);
	if (IS_ERR(dev) && !(driver->flags & TTY_DRIVER_DYNAMIC_ALLOC))
		tty_cdev_del(driver, index);
	return dev;
}

struct device *tty_register_device(struct tty_driver *driver, unsigned index, struct device *parent)
{
	return tty_register_device_attr(driver, index, parent, NULL, NULL);
}

void tty_unregister_device(struct tty_driver *driver, unsigned index)
{
	// The reverse of registration: the node goes before the character device behind it.
	if (tty_class)
		device_destroy(tty_class, MKDEV(driver->major, driver->minor_start) + index);
	if (!(driver->flags & TTY_DRIVER_DYNAMIC_ALLOC))
		tty_cdev_del(driver, index);
}

int tty_register_driver(struct tty_driver *driver)
{
	dev_t dev;
	unsigned int i;
	int error;

	// A major of 0 asks for a free range. The numbers obtained are written back, because device
	// numbers are computed from major and minor_start from here on.
	if (!driver->major) {
		error = alloc_chrdev_region(&dev, driver->minor_start, driver->num, driver->name);
		if (!error) {
			driver->major = MAJOR(dev);
			driver->minor_start = MINOR(dev);
		}
	} else {
		dev = MKDEV(driver->major, driver->minor_start);
		error = register_chrdev_region(dev, driver->num, driver->name);
	}
	if (error < 0)
		return error;

	if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC) {
		// Slot 0 holds the one device for all driver->num numbers.
		error = tty_cdev_add(driver, dev, 0, driver->num);
		if (error)
			goto err_unreg_char;
	}

	// Listed before the nodes are created, as tty_open finds the driver through this list and an
	// open may follow a node's appearance at once.
	mutex_lock(&tty_mutex);
	list_add(&driver->tty_drivers, &tty_drivers);
	mutex_unlock(&tty_mutex);

	if (!(driver->flags & TTY_DRIVER_DYNAMIC_DEV)) {
		for (i = 0; i < driver->num; i++) {
			struct device *d = tty_register_device(driver, i, NULL);
			if (IS_ERR(d)) {
				error = (int)PTR_ERR(d);
				goto err_unreg_devs;
			}
		}
	}
	proc_tty_register_driver(driver);
	driver->flags |= TTY_DRIVER_INSTALLED;
	return 0;

err_unreg_devs:
	while (i-- > 0)
		tty_unregister_device(driver, i);
	mutex_lock(&tty_mutex);
	list_del(&driver->tty_drivers);
	mutex_unlock(&tty_mutex);
	if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC)
		tty_cdev_del(driver, 0);
err_unreg_char:
	unregister_chrdev_region(dev, driver->num);
	return error;
}

// Ends new lookups and gives back the number range, but drops no reference. The line devices and
// tables stay until destruct_tty_driver runs, after the owner and the open terminals have let go.
int tty_unregister_driver(struct tty_driver *driver)
{
	unregister_chrdev_region(MKDEV(driver->major, driver->minor_start), driver->num);
	mutex_lock(&tty_mutex);
	list_del(&driver->tty_drivers);
	mutex_unlock(&tty_mutex);
	return 0;
}

// The driver serving a device number, with a reference, and the line within it.
static struct tty_driver *get_tty_driver(dev_t device, int *index)
{
	struct tty_driver *p;

	// The caller holds tty_mutex, which keeps the driver from leaving the list before its
	// reference is taken. A driver with minor_start 64 and num 4 serves minors 64 to 67, so minor
	// 66 gives index 2.
	list_for_each_entry(p, &tty_drivers, tty_drivers) {
		dev_t base = MKDEV(p->major, p->minor_start);
		if (device < base || device >= base + p->num)
			continue;
		*index = (int)(device - base);
		return tty_driver_kref_get(p);
	}
	return NULL;
}

// ---- terminal objects ------------------------------------------------------------------------

static int tty_devt_matches(struct device *dev, const void *data)
{
	return dev->devt == *(const dev_t *)data;
}

static struct device *tty_get_device(struct tty_struct *tty)
{
	dev_t devt = tty_devnum(tty);

	// The lookup takes a reference on the device, which free_tty_struct puts back.
	return class_find_device(tty_class, NULL, &devt, tty_devt_matches);
}

// The terminal comes back with one reference, unlocked, with a count of 0 and in no driver table.
// tty_init_dev does the rest.
struct tty_struct *alloc_tty_struct(struct tty_driver *driver, int idx)
{
	struct tty_struct *tty =
		tty_alloc_fails() ? NULL : (struct tty_struct *)kzalloc(sizeof(*tty), GFP_KERNEL);

	if (!tty)
		return NULL;
	kref_init(&tty->kref);
	tty->magic = TTY_MAGIC;
	if (tty_ldisc_init(tty)) {
		kfree(tty);
		return NULL;
	}
	tty->session = NULL;
	tty->pgrp = NULL;
	mutex_init(&tty->legacy_mutex);
	mutex_init(&tty->throttle_mutex);
	init_rwsem(&tty->termios_rwsem);
	mutex_init(&tty->winsize_mutex);
	init_waitqueue_head(&tty->write_wait);
	init_waitqueue_head(&tty->read_wait);
	// This work item serves twice: for hang-ups while the terminal lives, and for its final
	// release, when queue_release_one_tty sets it up anew.
	INIT_WORK(&tty->hangup_work, do_tty_hangup);
	mutex_init(&tty->atomic_write_lock);
	spin_lock_init(&tty->ctrl_lock);
	spin_lock_init(&tty->flow_lock);
	INIT_LIST_HEAD(&tty->tty_files);
	INIT_WORK(&tty->SAK_work, do_SAK_work);
	tty->driver = driver;
	tty->ops = driver->ops;
	tty->index = idx;
	if (driver->type == TTY_DRIVER_TYPE_PTY)
		pty_line_name(driver, idx, tty->name);
	else
		tty_line_name(driver, idx, tty->name);
	// Needs the driver and index set above, from which the device number is computed.
	tty->dev = tty_get_device(tty);
	return tty;
}

void free_tty_struct(struct tty_struct *tty)
{
	if (!tty)
		return;
	// A terminal whose open failed was never through the discipline's release.
	tty_ldisc_deinit(tty);
	put_device(tty->dev);
	kfree(tty->write_buf);
	tty->magic = 0xDEADDEAD;
	kfree(tty);
}

int tty_init_termios(struct tty_struct *tty)
{
	struct ktermios *tp;
	int idx = tty->index;

	// The settings of an earlier open of the line are used again if tty_free_termios saved them.
	// Drivers with TTY_DRIVER_RESET_TERMIOS or without a table start from init_termios at each
	// creation.
	if (tty->driver->flags & TTY_DRIVER_RESET_TERMIOS || !tty->driver->termios)
		tty->termios = tty->driver->init_termios;
	else {
		tp = tty->driver->termios[idx];
		tty->termios = tp ? *tp : tty->driver->init_termios;
	}
	// The numeric speeds are worked out again from the copied settings, so they agree with the
	// rate encoded there.
	tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
	tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
	return 0;
}

int tty_standard_install(struct tty_driver *driver, struct tty_struct *tty)
{
	int ret = tty_init_termios(tty);

	if (ret)
		return ret;
	// The reference the terminal holds on its driver for life; release_one_tty drops it. An
	// install operation of a driver's own must take one as well.
	tty_driver_kref_get(driver);
	// Counts the open that is creating the terminal. Later opens are counted in tty_reopen.
	tty->count++;
	driver->ttys[tty->index] = tty;
	return 0;
}

static int tty_driver_install_tty(struct tty_driver *driver, struct tty_struct *tty)
{
	return driver->ops->install ? driver->ops->install(driver, tty)
				    : tty_standard_install(driver, tty);
}

// Null means the line isn't open yet and an error pointer means it can't be opened; tty_open tells
// the two apart.
static struct tty_struct *tty_driver_lookup_tty(struct tty_driver *driver, struct inode *inode, int idx)
{
	if (driver->ops->lookup)
		return driver->ops->lookup(driver, inode, idx);
	return driver->ttys[idx];
}

static void tty_driver_remove_tty(struct tty_driver *driver, struct tty_struct *tty)
{
	if (driver->ops->remove)
		driver->ops->remove(driver, tty);
	else
		driver->ttys[tty->index] = NULL;
}

// The caller holds tty_mutex, so two opens can't create the same line at once. On success the
// terminal comes back locked and the caller must unlock it; on failure nothing is left locked or
// installed.
struct tty_struct *tty_init_dev(struct tty_driver *driver, int idx)
{
	struct tty_struct *tty;
	int retval;

	tty = alloc_tty_struct(driver, idx);
	if (!tty)
		return (struct tty_struct *)ERR_PTR(-ENOMEM);

	// Taken before the install makes the terminal visible in the driver's table. Whoever finds it
	// there waits on this lock until the set-up is through.
	tty_lock(tty);
	retval = tty_driver_install_tty(driver, tty);
	if (retval < 0) {
		tty_unlock(tty);
		tty_ldisc_deinit(tty);
		free_tty_struct(tty);
		return (struct tty_struct *)ERR_PTR(retval);
	}
	// A port set by the driver's install operation takes precedence over the table.
	if (!tty->port && driver->ports)
		tty->port = driver->ports[idx];
	if (!tty->port) {
		// Nothing can go on without a port: refuse rather than crash later.
		pr_warn_ratelimited("%s: %s driver does not set tty->port. This will crash the kernel later. Fix the driver!\n",
				    "tty_init_dev", driver->name);
		retval = -EINVAL;
		goto err_release;
	}
	tty->port->itty = tty;

	retval = tty_ldisc_setup(tty, tty->link);
	if (retval)
		goto err_release;
	return tty;

err_release:
	// Unlocking comes first because release_tty drops the terminal's own reference. It needs
	// tty_mutex, which the caller still holds.
	tty_unlock(tty);
	pr_info_ratelimited("tty_init_dev: ldisc open failed, clearing slot %d\n", idx);
	release_tty(tty, idx);
	return (struct tty_struct *)ERR_PTR(retval);
}

void tty_free_termios(struct tty_struct *tty)
{
	struct ktermios *tp;
	int idx = tty->index;

	if (tty->driver->flags & TTY_DRIVER_RESET_TERMIOS || !tty->driver->termios)
		return;
	tp = tty->driver->termios[idx];
	// The slot is filled at the first release of the line and used again by later ones;
	// destruct_tty_driver frees it.
	if (!tp) {
		tp = (struct ktermios *)kmalloc(sizeof(*tp), GFP_KERNEL);
		if (!tp) {
			pr_warn("tty: no memory to save termios state.\n");
			// The release goes on regardless. The next open of this line then starts from
			// init_termios.
			return;
		}
		tty->driver->termios[idx] = tp;
	}
	*tp = tty->termios;
}

static void release_one_tty(struct work_struct *work)
{
	struct tty_struct *tty = container_of(work, struct tty_struct, hangup_work);
	struct tty_driver *driver = tty->driver;

	// Called before the driver's reference is dropped below, since that may free the driver.
	if (tty->ops->cleanup)
		tty->ops->cleanup(tty);
	tty->magic = 0;
	tty_driver_kref_put(driver);
	spin_lock(&tty_files_lock);
	list_del_init(&tty->tty_files);
	spin_unlock(&tty_files_lock);
	put_pid(tty->pgrp);
	put_pid(tty->session);
	free_tty_struct(tty);
}

static void queue_release_one_tty(struct kref *kref)
{
	struct tty_struct *tty = container_of(kref, struct tty_struct, kref);

	// The last reference may be dropped where sleeping is not allowed.
	INIT_WORK(&tty->hangup_work, release_one_tty);
	// Put off to a worker, where release_one_tty may sleep in the driver's cleanup and in freeing
	// the terminal.
	schedule_work(&tty->hangup_work);
}

notrace void tty_kref_put(struct tty_struct *tty)
{
	// Null is accepted, so release_tty can pass tty->link without asking whether there is a pair.
	if (tty)
		kref_put(&tty->kref, queue_release_one_tty);
}

// Takes a terminal out of use with tty_mutex held, once no file counts on it. The object itself
// lives on until its last reference is dropped, for instance by a task still inside an operation
// on it.
void release_tty(struct tty_struct *tty, int idx)
{
	WARN_ON(tty->index != idx);
	WARN_ON(!mutex_is_locked(&tty_mutex));
	if (tty->ops->shutdown)
		tty->ops->shutdown(tty);
	tty_free_termios(tty);
	// From here an open no longer finds this terminal and creates a new one. Being under
	// tty_mutex, the removal can't fall between another open's lookup and its taking a reference.
	tty_driver_remove_tty(tty->driver, tty);
	if (tty->port)
		tty->port->itty = NULL;
	if (tty->link && tty->link->port)
		tty->link->port->itty = NULL;
	// The ports' links to the terminals are cleared first and pending buffer work is cancelled
	// after that, all before the references below are dropped.
	if (tty->port)
		tty_buffer_cancel_work(tty->port);
	if (tty->link && tty->link->port)
		tty_buffer_cancel_work(tty->link->port);
	// Both ends of a pair go together: tty_release comes here when neither end has an opener left.
	tty_kref_put(tty->link);
	tty_kref_put(tty);
}

// ---- the terminal lock ----------------------------------------------------------------------------

void tty_lock(struct tty_struct *tty)
{
	if (tty->magic != TTY_MAGIC) {
		pr_err("L Bad %p\n", tty);
		WARN_ON(1);
		return;
	}
	// The lock carries its own reference. A caller may therefore give up the one it came with
	// while holding the lock, as tty_open_current_tty does.
	tty_kref_get(tty);
	mutex_lock(&tty->legacy_mutex);
}

void tty_unlock(struct tty_struct *tty)
{
	if (tty->magic != TTY_MAGIC) {
		pr_err("U Bad %p\n", tty);
		WARN_ON(1);
		return;
	}
	mutex_unlock(&tty->legacy_mutex);
	// Dropped after the mutex is unlocked, because it may be the last reference and the mutex is
	// part of the object.
	tty_kref_put(tty);
}

static int tty_lock_interruptible(struct tty_struct *tty)
{
	int ret;

	// Unlike tty_lock, this reports a bad terminal to the caller, who then must not unlock.
	if (tty->magic != TTY_MAGIC)
		return -EIO;
	tty_kref_get(tty);
	ret = mutex_lock_interruptible(&tty->legacy_mutex);
	// On failure the reference goes back at once: a caller that didn't get the lock won't call
	// tty_unlock.
	if (ret)
		tty_kref_put(tty);
	return ret;
}

void tty_lock_slave(struct tty_struct *tty)
{
	// Null is the common case, as tty_release passes a slave just when a master is closed. The
	// master is locked before its slave.
	if (tty && tty != tty->link)
		tty_lock(tty);
}

void tty_unlock_slave(struct tty_struct *tty)
{
	if (tty && tty != tty->link)
		tty_unlock(tty);
}

// ---- hang-up ---------------------------------------------------------------------------------

static ssize_t hung_up_tty_read(struct file *, char __user *, size_t, loff_t *)
{
	// End of file rather than an error, so a program reading in a loop stops in the ordinary way.
	return 0;
}

static ssize_t hung_up_tty_write(struct file *, const char __user *, size_t, loff_t *)
{
	return -EIO;
}

static unsigned int hung_up_tty_poll(struct file *, poll_table *)
{
	// Reports everything as ready, so a poller returns at once and learns of the hang-up from its
	// next read or write.
	return POLLIN | POLLOUT | POLLERR | POLLHUP | POLLRDNORM | POLLWRNORM;
}

long hung_up_tty_ioctl(struct file *, unsigned int cmd, unsigned long)
{
	return cmd == TIOCSPGRP ? -ENOTTY : -EIO;
}

const struct file_operations tty_fops = {
	.llseek = no_llseek,
	.read = tty_read,
	.write = tty_write,
	.poll = tty_poll,
	.unlocked_ioctl = tty_ioctl,
	.compat_ioctl = tty_ioctl,
	.open = tty_open,
	.release = tty_release,
	.fasync = tty_fasync,
};

// Differs from tty_fops in the write operation alone. That pointer is also how __tty_hangup and
// tioccons recognise a file of the console.
const struct file_operations console_fops = {
	.llseek = no_llseek,
	.read = tty_read,
	.write = redirected_tty_write,
	.poll = tty_poll,
	.unlocked_ioctl = tty_ioctl,
	.compat_ioctl = tty_ioctl,
	.open = tty_open,
	.release = tty_release,
	.fasync = tty_fasync,
};

// The release operation stays tty_release: a file that was hung up still has its record and its
// share of the count, and both must go when it is closed.
static const struct file_operations hung_up_tty_fops = {
	.llseek = no_llseek,
	.read = hung_up_tty_read,
	.write = hung_up_tty_write,
	.poll = hung_up_tty_poll,
	.unlocked_ioctl = hung_up_tty_ioctl,
	.compat_ioctl = hung_up_tty_ioctl,
	.release = tty_release,
};

void tty_default_fops(struct file_operations *fops)
{
	*fops = tty_fops;
}

int tty_hung_up_p(struct file *filp)
{
	// A file's state is told by its operations table, which __tty_hangup swaps; there is no flag
	// for it.
	return filp && filp->f_op == &hung_up_tty_fops;
}

// Cuts the open files off from the terminal, detaches the session, resets the discipline and then
// tells the driver. It sleeps and takes the terminal lock, so callers must not hold that lock.
// exit_session also sends SIGHUP to the foreground group.
static void __tty_hangup(struct tty_struct *tty, int exit_session)
{
	struct file *cons_filp = NULL;
	struct file *f = NULL;
	struct tty_file_private *priv;
	struct task_struct *p;
	struct pid *tty_pgrp = NULL;
	int closecount = 0, n, refs = 0;

	if (!tty)
		return;

	spin_lock(&redirect_lock);
	// A redirection of the console to this terminal ends here. Its reference moves to f and is
	// dropped at either exit, after the terminal lock is released.
	if (redirect && file_tty(redirect) == tty) {
		f = redirect;
		redirect = NULL;
	}
	spin_unlock(&redirect_lock);

	tty_lock(tty);
	// A second hang-up does nothing until an open succeeds and clears the bit.
	if (test_bit(TTY_HUPPED, &tty->flags)) {
		tty_unlock(tty);
		if (f)
			fput(f);
		return;
	}
	check_tty_count(tty, "tty_hangup");

	spin_lock(&tty_files_lock);
	list_for_each_entry(priv, &tty->tty_files, list) {
		struct file *filp = priv->file;
		// Console files keep their operations and so survive the hang-up. One of them is
		// remembered for the driver's close calls below.
		if (filp->f_op->write == redirected_tty_write)
			cons_filp = filp;
		if (filp->f_op->write != tty_write)
			continue;
		closecount++;
		// The variant without locking, since the terminal lock is already held here.
		__tty_fasync(-1, filp, 0);
		filp->f_op = &hung_up_tty_fops;
	}
	spin_unlock(&tty_files_lock);

	if (tty->session) {
		read_lock(&tasklist_lock);
		do_each_pid_task(tty->session, PIDTYPE_SID, p) {
			spin_lock_irq(&p->sighand->siglock);
			if (p->signal->tty == tty) {
				p->signal->tty = NULL;
				// A task's signal->tty owns a reference on the terminal. The references are
				// counted here and dropped after the loop, outside the spinlocks.
				refs++;
			}
			if (!p->signal->leader) {
				spin_unlock_irq(&p->sighand->siglock);
				continue;
			}
			// SIGCONT follows SIGHUP so that a stopped leader runs again and can act on the
			// hang-up.
			__group_send_sig_info(SIGHUP, SEND_PRIV, p);
			__group_send_sig_info(SIGCONT, SEND_PRIV, p);
			put_pid(p->signal->tty_old_pgrp);
			spin_lock(&tty->ctrl_lock);
			tty_pgrp = get_pid(tty->pgrp);
			// The leader keeps the foreground group in tty_old_pgrp, with a reference of its own,
			// because tty->pgrp is cleared further down. The entry it replaces was put just above.
			p->signal->tty_old_pgrp = get_pid(tty->pgrp);
			spin_unlock(&tty->ctrl_lock);
			spin_unlock_irq(&p->sighand->siglock);
		} while_each_pid_task(tty->session, PIDTYPE_SID, p);
		read_unlock(&tasklist_lock);
		if (tty_pgrp && exit_session)
			kill_pgrp(tty_pgrp, SIGHUP, 1);
		put_pid(tty_pgrp);
	}
	for (n = 0; n < refs; n++)
		tty_kref_put(tty);

	tty_ldisc_hangup(tty);

	spin_lock_irq(&tty->ctrl_lock);
	clear_bit(TTY_THROTTLED, &tty->flags);
	clear_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
	put_pid(tty->session);
	put_pid(tty->pgrp);
	tty->session = NULL;
	tty->pgrp = NULL;
	tty->ctrl_status = 0;
	spin_unlock_irq(&tty->ctrl_lock);

	// With a console file still open the driver must not shut the line down, so it gets one close
	// for each file cut off instead of a hang-up. With one console file and two others, close runs
	// twice and the console's own open remains.
	if (cons_filp) {
		if (tty->ops->close)
			for (n = 0; n < closecount; n++)
				tty->ops->close(tty, cons_filp);
	} else if (tty->ops->hangup)
		tty->ops->hangup(tty);

	// Set under the terminal lock, so that an open waiting for the lock clears it again afterwards
	// and not before.
	set_bit(TTY_HUPPED, &tty->flags);
	tty_unlock(tty);
	if (f)
		fput(f);
}

static void do_tty_hangup(struct work_struct *work)
{
	struct tty_struct *tty = container_of(work, struct tty_struct, hangup_work);

	__tty_hangup(tty, 0);
}

void tty_hangup(struct tty_struct *tty)
{
	// Just queues the work, so it can be called where sleeping isn't allowed. The hang-up has not
	// happened yet when this returns.
	schedule_work(&tty->hangup_work);
}

void tty_vhangup(struct tty_struct *tty)
{
	// Does the hang-up before returning, in contrast to tty_hangup.
	__tty_hangup(tty, 0);
}

void tty_vhangup_self(void)
{
	struct tty_struct *tty = get_current_tty();

	if (tty) {
		tty_vhangup(tty);
		// get_current_tty gave a reference, which must be kept until the hang-up is over.
		tty_kref_put(tty);
	}
}

void tty_vhangup_session(struct tty_struct *tty)
{
	// The 1 makes the foreground process group get SIGHUP in addition to the session leader.
	__tty_hangup(tty, 1);
}

// ---- flow control and wake-ups -------------------------------------------------------------

void __stop_tty(struct tty_struct *tty)
{
	// Called with flow_lock held. The test keeps the driver's stop from being called twice in a
	// row.
	if (tty->stopped)
		return;
	tty->stopped = 1;
	if (tty->ops->stop)
		tty->ops->stop(tty);
}

void stop_tty(struct tty_struct *tty)
{
	unsigned long flags;

	spin_lock_irqsave(&tty->flow_lock, flags);
	__stop_tty(tty);
	spin_unlock_irqrestore(&tty->flow_lock, flags);
}

void __start_tty(struct tty_struct *tty)
{
	// Called with flow_lock held. While flow_stopped is set the output stays stopped, whoever asks
	// for a start.
	if (!tty->stopped || tty->flow_stopped)
		return;
	tty->stopped = 0;
	if (tty->ops->start)
		tty->ops->start(tty);
	// Writers may have been waiting since the stop and can go on now.
	tty_wakeup(tty);
}

void start_tty(struct tty_struct *tty)
{
	unsigned long flags;

	spin_lock_irqsave(&tty->flow_lock, flags);
	__start_tty(tty);
	spin_unlock_irqrestore(&tty->flow_lock, flags);
}

void tty_wakeup(struct tty_struct *tty)
{
	struct tty_ldisc *ld;

	if (test_bit(TTY_DO_WRITE_WAKEUP, &tty->flags)) {
		// The discipline may be unavailable, for instance while it is being changed. Its callback
		// is then left out, but the sleepers below are woken in any case.
		ld = tty_ldisc_ref(tty);
		if (ld) {
			if (ld->ops->write_wakeup)
				ld->ops->write_wakeup(tty);
			tty_ldisc_deref(ld);
		}
	}
	wake_up_interruptible_poll(&tty->write_wait, POLLOUT);
}

// ---- read and write --------------------------------------------------------------------------

// Time stamps move in steps of 8 seconds: a busy terminal does not dirty its inode on every byte.
static void tty_update_time(struct timespec *time)
{
	unsigned long sec = get_seconds();

	// Compares the times without their lowest three bits. A stamp of 1000 stays for seconds 1000
	// to 1007, as these differ in the low bits alone, and moves at 1008.
	if ((sec ^ (unsigned long)time->tv_sec) & ~7UL)
		time->tv_sec = (long)sec;
}

static ssize_t tty_read(struct file *file, char __user *buf, size_t count, loff_t *)
{
	struct inode *inode = file_inode(file);
	struct tty_struct *tty = file_tty(file);
	struct tty_ldisc *ld;
	ssize_t i;

	if (tty_paranoia_check(tty, inode, "tty_read"))
		return -EIO;
	if (test_bit(TTY_IO_ERROR, &tty->flags))
		return -EIO;
	// Keeps the discipline in place for the whole read, even if that sleeps. Null means the
	// terminal was hung up, which a reader sees as end of file.
	ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return hung_up_tty_read(file, buf, count, NULL);
	if (ld->ops->read)
		i = ld->ops->read(tty, file, (unsigned char __user *)buf, count);
	else
		i = -EIO;
	tty_ldisc_deref(ld);
	if (i > 0)
		tty_update_time(&inode->i_atime);
	return i;
}

static void tty_write_unlock(struct tty_struct *tty)
{
	mutex_unlock(&tty->atomic_write_lock);
	// A poller may have been told the terminal was busy while the lock was held, so it is asked to
	// look again.
	wake_up_interruptible_poll(&tty->write_wait, POLLOUT);
}

static int tty_write_lock(struct tty_struct *tty, int ndelay)
{
	if (!mutex_trylock(&tty->atomic_write_lock)) {
		// A non-blocking writer doesn't queue up behind another one.
		if (ndelay)
			return -EAGAIN;
		if (mutex_lock_interruptible(&tty->atomic_write_lock))
			return -ERESTARTSYS;
	}
	return 0;
}

// Copies the caller's data in pieces through the buffer tty->write_buf and hands each piece to the
// discipline. atomic_write_lock is held throughout, which protects the buffer and keeps the output
// of two writers from mixing.
static ssize_t do_tty_write(ssize_t (*write)(struct tty_struct *, struct file *, const unsigned char *, size_t),
			    struct tty_struct *tty, struct file *file, const char __user *buf,
			    size_t count)
{
	ssize_t ret, written = 0;
	size_t chunk;

	ret = tty_write_lock(tty, file->f_flags & O_NDELAY);
	if (ret < 0)
		return ret;

	// The largest piece handed over at once. A write of 5000 bytes goes out as 2048, 2048 and 904.
	chunk = 2048;
	if (test_bit(TTY_NO_WRITE_SPLIT, &tty->flags))
		chunk = 65536;
	if (count < chunk)
		chunk = count;

	// The buffer grows when needed and is kept for later writes. A first write of 100 bytes
	// allocates 1024, so short writes after it need no new memory.
	if ((size_t)tty->write_cnt < chunk) {
		unsigned char *buf_chunk;

		if (chunk < 1024)
			chunk = 1024;
		buf_chunk = (unsigned char *)kmalloc(chunk, GFP_KERNEL);
		if (!buf_chunk) {
			ret = -ENOMEM;
			goto out;
		}
		// The old buffer is freed after the new one exists, so a failed allocation leaves the
		// terminal with a buffer that matches write_cnt.
		kfree(tty->write_buf);
		tty->write_cnt = (int)chunk;
		tty->write_buf = buf_chunk;
	}

	for (;;) {
		size_t size = count;

		if (size > chunk)
			size = chunk;
		ret = -EFAULT;
		if (copy_from_user(tty->write_buf, buf, size))
			break;
		ret = write(tty, file, tty->write_buf, size);
		// Zero ends the loop too: a discipline that takes nothing more must not keep the caller
		// spinning here.
		if (ret <= 0)
			break;
		// The discipline may take less than it was offered. The rest is copied again from the
		// caller's buffer in the next round.
		written += ret;
		buf += ret;
		count -= ret;
		if (!count)
			break;
		ret = -ERESTARTSYS;
		if (signal_pending(current))
			break;
		cond_resched();
	}
	// Bytes already taken count for more than a later error. If a signal arrives after the first
	// 2048 of 5000 bytes, the caller gets 2048 and not -ERESTARTSYS.
	if (written) {
		tty_update_time(&file_inode(file)->i_mtime);
		ret = written;
	}
out:
	tty_write_unlock(tty);
	return ret;
}

static ssize_t tty_write(struct file *file, const char __user *buf, size_t count, loff_t *)
{
	struct tty_struct *tty = file_tty(file);
	struct tty_ldisc *ld;
	ssize_t ret;

	if (tty_paranoia_check(tty, file_inode(file), "tty_write"))
		return -EIO;
	if (!tty->ops->write || test_bit(TTY_IO_ERROR, &tty->flags))
		return -EIO;
	// Only a message; the write goes on.
	if (!tty->ops->write_room)
		pr_err("tty driver %s lacks a write_room method.\n", tty->driver->name);
	ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return hung_up_tty_write(file, buf, count, NULL);
	if (!ld->ops->write)
		ret = -EIO;
	else
		ret = do_tty_write(ld->ops->write, tty, file, buf, count);
	tty_ldisc_deref(ld);
	return ret;
}

static ssize_t redirected_tty_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	struct file *p = NULL;

	// The reference is taken under the lock, so the file can't vanish when the redirection is
	// ended meanwhile. The write itself may sleep and therefore runs after unlocking.
	spin_lock(&redirect_lock);
	if (redirect)
		p = get_file(redirect);
	spin_unlock(&redirect_lock);
	if (p) {
		ssize_t res = vfs_write(p, buf, count, &p->f_pos);
		fput(p);
		return res;
	}
	return tty_write(file, buf, count, ppos);
}

static unsigned int tty_poll(struct file *filp, poll_table *wait)
{
	struct tty_struct *tty = file_tty(filp);
	struct tty_ldisc *ld;
	unsigned int ret = 0;

	if (tty_paranoia_check(tty, file_inode(filp), "tty_poll"))
		return 0;
	ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return hung_up_tty_poll(filp, wait);
	if (ld->ops->poll)
		ret = ld->ops->poll(tty, filp, wait);
	tty_ldisc_deref(ld);
	return ret;
}

// The caller holds the terminal lock, as the hang-up and the release do. A fd of -1 with on at 0
// takes the file off the list of those notified.
int __tty_fasync(int fd, struct file *filp, int on)
{
	struct tty_struct *tty = file_tty(filp);
	struct tty_ldisc *ldisc;
	int retval;

	if (tty_paranoia_check(tty, file_inode(filp), "tty_fasync"))
		return 0;
	retval = fasync_helper(fd, filp, on, &tty->fasync);
	// Zero means the list didn't change, so the discipline needn't hear of it.
	if (retval <= 0)
		return retval;
	ldisc = tty_ldisc_ref(tty);
	if (ldisc) {
		if (ldisc->ops->fasync)
			ldisc->ops->fasync(tty, on);
		tty_ldisc_deref(ldisc);
	}
	// The file's signal owner (the foreground group, else the caller) is set once files
	// carry an owner for signal-driven I/O.
	if (on)
		return 0;
	return retval;
}

static int tty_fasync(int fd, struct file *filp, int on)
{
	struct tty_struct *tty = file_tty(filp);
	int retval;

	// The locking entry for the file operation, which is called without the terminal lock.
	tty_lock(tty);
	retval = __tty_fasync(fd, filp, on);
	tty_unlock(tty);
	return retval;
}

// ---- open -----------------------------------------------------------------------------------

static int tty_reopen(struct tty_struct *tty)
{
	struct tty_driver *driver = tty->driver;

	// The caller holds the terminal lock. A count of zero means the last close has gone through
	// while this open waited for the lock, and the terminal is about to be released.
	if (!tty->count)
		return -EIO;
	// A master side has a single opener, the one that created the pair.
	if (driver->type == TTY_DRIVER_TYPE_PTY && driver->subtype == PTY_TYPE_MASTER)
		return -EIO;
	if (test_bit(TTY_EXCLUSIVE, &tty->flags) && !capable(CAP_SYS_ADMIN))
		return -EBUSY;
	tty->count++;
	WARN_ON(!tty->ldisc);
	return 0;
}

static struct tty_struct *tty_open_current_tty(dev_t device, struct file *filp)
{
	struct tty_struct *tty;
	int retval;

	// Null means that this isn't /dev/tty and the ordinary lookup has to follow. Any other result
	// is a locked and counted terminal or an error.
	if (device != MKDEV(TTYAUX_MAJOR, 0))
		return NULL;
	tty = get_current_tty();
	if (!tty)
		return (struct tty_struct *)ERR_PTR(-ENXIO);
	// Keeps the driver's open from waiting on a terminal that is in use already. tty_open puts the
	// file's own flags back afterwards.
	filp->f_flags |= O_NONBLOCK;
	tty_lock(tty);
	// The lock holds its own reference, so the one from get_current_tty can go.
	tty_kref_put(tty);
	retval = tty_reopen(tty);
	if (retval < 0) {
		tty_unlock(tty);
		tty = (struct tty_struct *)ERR_PTR(retval);
	}
	return tty;
}

static struct tty_driver *tty_lookup_driver(dev_t device, struct file *filp, int *noctty, int *index)
{
	struct tty_driver *driver;

	if (device == MKDEV(TTYAUX_MAJOR, 1)) {
		// Fills in the index as well as naming the driver behind the console.
		struct tty_driver *console_driver = console_device(index);
		if (!console_driver)
			return (struct tty_driver *)ERR_PTR(-ENODEV);
		driver = tty_driver_kref_get(console_driver);
		filp->f_flags |= O_NONBLOCK;
		*noctty = 1;
		return driver;
	}
	if (device == MKDEV(TTY_MAJOR, 0)) {
		// /dev/tty0: whichever console is in the foreground now.
		if (!console_driver)
			return (struct tty_driver *)ERR_PTR(-ENODEV);
		*index = fg_console;
		return tty_driver_kref_get(console_driver);
	}
	driver = get_tty_driver(device, index);
	if (!driver)
		return (struct tty_driver *)ERR_PTR(-ENODEV);
	return driver;
}

// Finds or creates the terminal, puts the file on its list and calls the driver's open. Both ways
// of getting a terminal hand it over locked and counted, so the part after err_driver needn't know
// which one was taken.
static int tty_open(struct inode *inode, struct file *filp)
{
	struct tty_struct *tty;
	int noctty, retval;
	struct tty_driver *driver = NULL;
	int index;
	dev_t device = inode->i_rdev;
	unsigned int saved_flags = filp->f_flags;

	nonseekable_open(inode, filp);
retry_open:
	retval = tty_alloc_file(filp);
	if (retval)
		return -ENOMEM;

	noctty = filp->f_flags & O_NOCTTY;
	index = -1;
	retval = 0;

	tty = tty_open_current_tty(device, filp);
	if (!tty) {
		mutex_lock(&tty_mutex);
		driver = tty_lookup_driver(device, filp, &noctty, &index);
		if (IS_ERR(driver)) {
			mutex_unlock(&tty_mutex);
			retval = (int)PTR_ERR(driver);
			goto err_file;
		}
		tty = tty_driver_lookup_tty(driver, inode, index);
		if (IS_ERR(tty)) {
			mutex_unlock(&tty_mutex);
			goto err_driver;
		}
		if (tty) {
			// Keeps the terminal alive between letting go of tty_mutex and getting the terminal
			// lock. Waiting for that lock with tty_mutex held would break the lock order.
			tty_kref_get(tty);
			mutex_unlock(&tty_mutex);
			retval = tty_lock_interruptible(tty);
			// Either the lock now holds its own reference or the attempt failed, so this one isn't
			// needed further.
			tty_kref_put(tty);
			if (retval) {
				// Turns an interrupted wait into a restart of the system call after the signal is
				// handled.
				if (retval == -EINTR)
					retval = -ERESTARTSYS;
				tty = (struct tty_struct *)ERR_PTR(retval);
				goto err_driver;
			}
			retval = tty_reopen(tty);
			if (retval < 0) {
				tty_unlock(tty);
				tty = (struct tty_struct *)ERR_PTR(retval);
			}
		} else {
			tty = tty_init_dev(driver, index);
			mutex_unlock(&tty_mutex);
		}
err_driver:
		// Drops the reference of the lookup. A terminal that was found or created keeps the driver
		// through the reference taken at its install.
		tty_driver_kref_put(driver);
	}
	if (IS_ERR(tty)) {
		retval = (int)PTR_ERR(tty);
		goto err_file;
	}

	// From here on the file counts as open, and undoing the open is the job of tty_release. Before
	// this point tty_free_file at err_file is enough.
	tty_add_file(tty, filp);
	check_tty_count(tty, "tty_open");
	if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER)
		noctty = 1;

	if (tty->ops->open)
		retval = tty->ops->open(tty, filp);
	else
		retval = -ENODEV;
	// Takes back an O_NONBLOCK that the lookup may have added for the driver's open.
	filp->f_flags = saved_flags;

	if (retval) {
		// tty_release takes the terminal lock itself, so it must be free before the call.
		tty_unlock(tty);
		tty_release(inode, filp);
		// Other errors go to the caller. -ERESTARTSYS without a pending signal doesn't come from
		// an interruption, so the open is tried again from the start with a new record.
		if (retval != -ERESTARTSYS)
			return retval;
		if (signal_pending(current))
			return retval;
		schedule();
		// The file may have been hung up while the driver's open slept. It needs its working
		// operations back before the next try.
		if (tty_hung_up_p(filp))
			filp->f_op = &tty_fops;
		goto retry_open;
	}
	// The terminal is in use again, so a later hang-up has work to do.
	clear_bit(TTY_HUPPED, &tty->flags);

	if (!noctty)
		tty_open_proc_set_tty(filp, tty);
	tty_unlock(tty);
	return 0;

err_file:
	// The record was never put on a terminal's list here, so a plain free is right.
	tty_free_file(filp);
	filp->f_flags = saved_flags;
	return retval;
}

// ---- release ----------------------------------------------------------------------------------

static int tty_release_checks(struct tty_struct *tty, int idx)
{
	// A result other than 0 makes tty_release stop before it changes a count or frees anything.
	if (idx < 0 || (unsigned)idx >= tty->driver->num) {
		pr_debug("%s: bad idx when trying to free (%s)\n", "tty_release_checks", tty->name);
		return -1;
	}
	// Terminals of such a driver are in no table, so there is nothing to compare.
	if (tty->driver->flags & TTY_DRIVER_DEVPTS_MEM)
		return 0;
	if (tty != tty->driver->ttys[idx]) {
		pr_debug("%s: driver.table[%d] not tty for (%s)\n", "tty_release_checks", idx, tty->name);
		return -1;
	}
	// With two paired drivers, both ends must sit at the same index of their tables and point at
	// each other.
	if (tty->driver->other) {
		struct tty_struct *o_tty = tty->link;

		if (o_tty != tty->driver->other->ttys[idx]) {
			pr_debug("%s: other->table[%d] not o_tty for (%s)\n", "tty_release_checks", idx,
				 tty->name);
			return -1;
		}
		if (o_tty->link != tty) {
			pr_debug("%s: bad pty pointers\n", "tty_release_checks");
			return -1;
		}
	}
	return 0;
}

// Runs when a file is closed and also when an open fails late. It lowers the counts under the
// terminal lock; if nobody is left, it frees the terminal under tty_mutex, having let go of the
// terminal lock first.
int tty_release(struct inode *inode, struct file *filp)
{
	struct tty_struct *tty = file_tty(filp);
	struct tty_struct *o_tty = NULL;
	int do_sleep, final;
	int idx;
	long timeout = 0;
	int once = 1;

	if (tty_paranoia_check(tty, inode, "tty_release"))
		return 0;

	tty_lock(tty);
	check_tty_count(tty, "tty_release");
	__tty_fasync(-1, filp, 0);

	idx = tty->index;
	// Closing a master also works on its slave, because the master holds a count there. Closing a
	// slave leaves o_tty null.
	if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER)
		o_tty = tty->link;

	if (tty_release_checks(tty, idx)) {
		tty_unlock(tty);
		return 0;
	}

	if (tty->ops->close)
		tty->ops->close(tty, filp);

	tty_lock_slave(o_tty);

	for (;;) {
		do_sleep = 0;
		// At 1 this file is the last one, yet a task may still sleep on a queue inside the
		// terminal. It is woken, and the loop checks again until the queues are empty.
		if (tty->count <= 1) {
			if (waitqueue_active(&tty->read_wait)) {
				wake_up_poll(&tty->read_wait, POLLIN);
				do_sleep++;
			}
			if (waitqueue_active(&tty->write_wait)) {
				wake_up_poll(&tty->write_wait, POLLOUT);
				do_sleep++;
			}
		}
		// The slave's last count is the one held by the master that is closing now.
		if (o_tty && o_tty->count <= 1) {
			if (waitqueue_active(&o_tty->read_wait)) {
				wake_up_poll(&o_tty->read_wait, POLLIN);
				do_sleep++;
			}
			if (waitqueue_active(&o_tty->write_wait)) {
				wake_up_poll(&o_tty->write_wait, POLLOUT);
				do_sleep++;
			}
		}
		if (!do_sleep)
			break;
		if (once) {
			once = 0;
			pr_warn("%s: %s: read/write wait queue active!\n", "tty_release", tty_name(tty));
		}
		// The pauses are 0, 1, 3, 7, 15 ticks and so on. With HZ at 100 they grow to 16383, the
		// first value past 120 * HZ, and from then on the wait has no time limit.
		schedule_timeout_killable(timeout);
		if (timeout < 120 * HZ)
			timeout = 2 * timeout + 1;
		else
			timeout = MAX_SCHEDULE_TIMEOUT;
	}

	if (o_tty) {
		// Gives back the count the master held on its slave, the one check_tty_count adds.
		if (--o_tty->count < 0) {
			pr_warn("%s: bad pty slave count (%d) for %s\n", __func__, o_tty->count,
				tty_name(o_tty));
			o_tty->count = 0;
		}
	}
	if (--tty->count < 0) {
		pr_warn("%s: bad tty->count (%d) for %s\n", __func__, tty->count, tty_name(tty));
		tty->count = 0;
	}

	// After the counts and under the same lock, so check_tty_count elsewhere never sees the list
	// and the count disagree.
	tty_del_file(filp);

	if (!tty->count) {
		read_lock(&tasklist_lock);
		// Tasks of the session must not keep a controlling terminal that has no opener left.
		session_clear_tty(tty->session);
		if (o_tty)
			session_clear_tty(o_tty->session);
		read_unlock(&tasklist_lock);
	}

	// With a pair, both ends must be unused. If the slave still has files when the master closes,
	// the last close on the slave finishes the job.
	final = !tty->count && !(o_tty && o_tty->count);
	tty_unlock_slave(o_tty);
	tty_unlock(tty);
	if (!final)
		return 0;

	tty_ldisc_release(tty);
	// A queued hang-up runs to its end here. It takes the terminal lock, so that must not be held,
	// and release_tty may soon set up the same work item for another use.
	flush_work(&tty->hangup_work);
	if (o_tty)
		flush_work(&o_tty->hangup_work);

	mutex_lock(&tty_mutex);
	release_tty(tty, idx);
	mutex_unlock(&tty_mutex);
	return 0;
}

// ---- secure attention key, messages, breaks ------------------------------------------------------

static void __do_SAK(struct tty_struct *tty)
{
	// Kills the tasks of the terminal's session first, then other tasks that have it as
	// controlling terminal or hold an open file on it.
	struct task_struct *g, *p;
	struct pid *session;
	int i;

	if (!tty)
		return;
	session = tty->session;
	tty_ldisc_flush(tty);
	tty_driver_flush_buffer(tty);

	read_lock(&tasklist_lock);
	do_each_pid_task(session, PIDTYPE_SID, p) {
		pr_notice("SAK: killed process %d (%s): task_session(p)==tty->session\n",
			  p->pid, p->comm);
		send_sig(SIGKILL, p, 1);
	} while_each_pid_task(session, PIDTYPE_SID, p);

	for_each_process(g) {
	p = g;
	do {
		if (p->signal->tty == tty) {
			pr_notice("SAK: killed process %d (%s): task_session(p)==tty->session\n",
				  p->pid, p->comm);
			send_sig(SIGKILL, p, 1);
			// In this do-while the continue goes to the loop condition and so on to the next
			// thread. The file table of a task already killed isn't searched.
			continue;
		}
		task_lock(p);
		if (p->files) {
			struct fdtable *fdt;

			spin_lock(&p->files->file_lock);
			fdt = files_fdtable(p->files);
			for (i = 0; i < (int)fdt->max_fds; i++) {
				struct file *filp = fdt->fd[i];
				// Comparing the read operation shows that the file is a terminal before file_tty
				// is used on it. Console files match too, as they share tty_read; files that were
				// hung up don't.
				if (filp && filp->f_op->read == tty_read && file_tty(filp) == tty) {
					pr_notice("SAK: killed process %d (%s): fd#%d opened to the tty\n",
						  p->pid, p->comm, i);
					force_sig(SIGKILL, p);
					// One matching file is enough to have the task killed.
					break;
				}
			}
			spin_unlock(&p->files->file_lock);
		}
		task_unlock(p);
	} while_each_thread(g, p);
	}
	read_unlock(&tasklist_lock);
}

static void do_SAK_work(struct work_struct *work)
{
	struct tty_struct *tty = container_of(work, struct tty_struct, SAK_work);

	__do_SAK(tty);
}

void do_SAK(struct tty_struct *tty)
{
	if (!tty)
		return;
	// Queued, because the work takes locks and walks all tasks, which is too much for the input
	// path of a driver.
	schedule_work(&tty->SAK_work);
}

void tty_write_message(struct tty_struct *tty, char *msg)
{
	if (tty) {
		// Keeps the message from landing in the middle of another task's write. This lock comes
		// before the terminal lock here.
		mutex_lock(&tty->atomic_write_lock);
		tty_lock(tty);
		if (tty->ops->write && tty->count > 0) {
			// The terminal lock just covers the look at the count; the write itself, which may
			// take long, runs without it.
			tty_unlock(tty);
			tty->ops->write(tty, (const unsigned char *)msg, (int)strlen(msg));
		} else
			tty_unlock(tty);
		tty_write_unlock(tty);
	}
}

int tty_send_xchar(struct tty_struct *tty, char ch)
{
	// Remembered at the start, since the start below changes the state that has to be put back at
	// the end.
	int was_stopped = tty->stopped;

	// A driver with its own operation sends the character ahead of pending output and needs none
	// of the steps below.
	if (tty->ops->send_xchar) {
		tty->ops->send_xchar(tty, ch);
		return 0;
	}
	// Waits for a write in progress to finish, so that the character doesn't fall between its
	// pieces.
	if (tty_write_lock(tty, 0) < 0)
		return -ERESTARTSYS;
	// A stopped terminal wouldn't send the character, so output runs just for this one and stops
	// again after it.
	if (was_stopped)
		start_tty(tty);
	tty->ops->write(tty, (const unsigned char *)&ch, 1);
	if (was_stopped)
		stop_tty(tty);
	tty_write_unlock(tty);
	return 0;
}

int send_break(struct tty_struct *tty, unsigned int duration)
{
	int retval;

	if (!tty->ops->break_ctl)
		return 0;
	// The hardware times the break itself, so the driver gets the duration. Otherwise -1 starts
	// the break, 0 ends it, and the time between is slept here.
	if (tty->driver->flags & TTY_DRIVER_HARDWARE_BREAK)
		return tty->ops->break_ctl(tty, (int)duration);
	if (tty_write_lock(tty, 0) < 0)
		return -EINTR;
	retval = tty->ops->break_ctl(tty, -1);
	if (!retval) {
		if (!signal_pending(current))
			msleep_interruptible(duration);
		// Also reached when a signal cuts the sleep short: without it the line would stay in the
		// break state.
		retval = tty->ops->break_ctl(tty, 0);
	}
	tty_write_unlock(tty);
	if (signal_pending(current))
		retval = -EINTR;
	return retval;
}

// ---- console redirection (TIOCCONS) ----------------------------------------------------------

int tioccons(struct file *file)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	// Asked through the console itself, the call ends the redirection; asked through another
	// terminal, it sends console output there. Ending one that doesn't exist succeeds.
	if (file->f_op->write == redirected_tty_write) {
		struct file *f;

		spin_lock(&redirect_lock);
		f = redirect;
		redirect = NULL;
		spin_unlock(&redirect_lock);
		if (f)
			fput(f);
		return 0;
	}
	spin_lock(&redirect_lock);
	// A redirection in place isn't replaced; it must be ended first.
	if (redirect) {
		spin_unlock(&redirect_lock);
		return -EBUSY;
	}
	// Holds the file open for as long as the redirection lasts, even if its owner closes it.
	redirect = get_file(file);
	spin_unlock(&redirect_lock);
	return 0;
}

// ---- start-up --------------------------------------------------------------------------------

static struct cdev tty_cdev, console_cdev;
// The console node's "active" file, kept so that its pollers can be woken from any context.
static struct kernfs_node *consdev_active;

// The consoles /dev/console writes to, as terminal names, the one registered last first.
static ssize_t show_cons_active(struct device *, struct device_attribute *, char *buf)
{
	// At most this many consoles are listed; the loop stops when the array is full.
	struct console *cs[16];
	struct console *c;
	int i = 0;
	ssize_t count = 0;

	console_lock();
	for_each_console(c) {
		// Just the consoles that have a terminal, can write and are switched on.
		if (!c->device || !c->write || !(c->flags & CONSOLE_FLAG_ON))
			continue;
		cs[i++] = c;
		if (i >= (int)ARRAY_SIZE(cs))
			break;
	}
	// Goes through the array backwards, so the console found last is printed first. With three
	// found, i is 2, 1 and 0 inside the loop, and the last name, at 0, gets the newline instead of
	// a space.
	while (i--) {
		// Starts from the console's own index; its device operation may put the terminal's line
		// number in its place.
		int index = cs[i]->index;
		struct tty_driver *drv = cs[i]->device(cs[i], &index);
		char name[64];

		// tty0 stands for whichever console is in front: it keeps its own name.
		if (drv && (cs[i]->index > 0 || drv->major != TTY_MAJOR))
			tty_line_name(drv, index, name);
		else
			sprintf(name, "%s%d", cs[i]->name, cs[i]->index);
		count += sprintf(buf + count, "%s%c", name, i ? ' ' : '\n');
	}
	console_unlock();
	return count;
}
static struct device_attribute dev_attr_active = __ATTR(active, 0444, show_cons_active, NULL);

static struct attribute *cons_dev_attrs[] = {
	&dev_attr_active.attr,
	NULL,
};

static const struct attribute_group cons_dev_group = {
	.name = NULL,
	.is_visible = NULL,
	.attrs = cons_dev_attrs,
	.bin_attrs = NULL,
};

static const struct attribute_group *cons_dev_groups[] = {
	&cons_dev_group,
	NULL,
};

void console_sysfs_notify(void)
{
	// Null until tty_nodes_init has run, and for good if the node couldn't be made. Calls before
	// that do nothing.
	if (consdev_active)
		kernfs_notify(consdev_active);
}

// The nodes of the terminal layer itself: /dev/tty (the caller's controlling terminal) and
// /dev/console.
static int __init tty_nodes_init(void)
{
	cdev_init(&tty_cdev, &tty_fops);
	// The system can't be used without these two nodes, so a failure stops the start-up instead of
	// being returned.
	if (cdev_add(&tty_cdev, MKDEV(TTYAUX_MAJOR, 0), 1) ||
	    register_chrdev_region(MKDEV(TTYAUX_MAJOR, 0), 1, "/dev/tty") < 0)
		panic("Couldn't register /dev/tty driver\n");
	if (tty_class)
		device_create(tty_class, NULL, MKDEV(TTYAUX_MAJOR, 0), NULL, "tty");
	cdev_init(&console_cdev, &console_fops);
	if (cdev_add(&console_cdev, MKDEV(TTYAUX_MAJOR, 1), 1) ||
	    register_chrdev_region(MKDEV(TTYAUX_MAJOR, 1), 1, "/dev/console") < 0)
		panic("Couldn't register /dev/console driver\n");
	// Without the node only the notifications of console changes go nowhere.
	if (tty_class) {
		// The group is passed along at creation, so the "active" file is there when the device is
		// announced.
		struct device *consdev = device_create_with_groups(tty_class, NULL, MKDEV(TTYAUX_MAJOR, 1),
								   NULL, cons_dev_groups, "console");
		if (!IS_ERR(consdev))
			consdev_active = kernfs_find_and_get(consdev->kobj.sd, "active");
	}
	vty_init(&console_fops);
	return 0;
}
fs_initcall(tty_nodes_init);

static int __init tty_init_ldiscs(void)
{
	tty_ldisc_begin();
	return 0;
}
// Core calls run before the postcore and fs calls used above, so the disciplines are ready before
// the first terminal is created.
core_initcall(tty_init_ldiscs);
