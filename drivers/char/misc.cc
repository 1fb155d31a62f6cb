// Miscellaneous character devices on major 10: registration of one-minor drivers, dynamic minors
// handed out from 63 downwards, and the open that hands a file to the registered driver.
//
// misc_mtx guards misc_list and misc_minors, and is held through every open of major 10 (the
// driver's own open included, which therefore must not register or deregister misc devices).
// Fixed minors below 64 occupy their bit in misc_minors too, so a dynamic minor never collides
// with one.
#include <norvo/miscdevice.h>
#include <norvo/cdev.h>
#include <norvo/fs.h>
#include <norvo/seq_file.h>
#include <norvo/mutex.h>
#include <norvo/bitops.h>
#include <norvo/bitmap.h>
#include <norvo/init.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/umh.h>
#include <norvo/errno.h>
#include <norvo/bug.h>
#include <norvo/proc_fs.h>
#include <norvo/device.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/err.h>

static LIST_HEAD(misc_list);
static struct class_ *misc_class;
static DEFINE_MUTEX(misc_mtx);

#define DYNAMIC_MINORS 64
static DECLARE_BITMAP(misc_minors, DYNAMIC_MINORS);

// ---- /proc/misc ----

static void *misc_seq_start(struct seq_file *, loff_t *pos)
{
	mutex_lock(&misc_mtx);
	return seq_list_start(&misc_list, *pos);
}

static void *misc_seq_next(struct seq_file *, void *v, loff_t *pos)
{
	return seq_list_next(v, &misc_list, pos);
}

static void misc_seq_stop(struct seq_file *, void *)
{
	mutex_unlock(&misc_mtx);
}

static int misc_seq_show(struct seq_file *seq, void *v)
{
	const struct miscdevice *p = list_entry((struct list_head *)v, struct miscdevice, list);

	seq_printf(seq, "%3i %s\n", p->minor, p->name ? p->name : "");
	return 0;
}

const struct seq_operations misc_seq_ops = {
	.start = misc_seq_start,
	.stop = misc_seq_stop,
	.next = misc_seq_next,
	.show = misc_seq_show,
};

static int misc_seq_open(struct inode *, struct file *file)
{
	return seq_open(file, &misc_seq_ops);
}

static const struct file_operations misc_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = misc_seq_open,
	.release = seq_release,
};

// ---- opening ----

// The first record with this minor whose operations can be used, else NULL.
static const struct file_operations *misc_find(int minor, struct miscdevice **found)
{
	struct miscdevice *c;

	list_for_each_entry(c, &misc_list, list) {
		if (c->minor == minor) {
			*found = c;
			// Built-in drivers only: no owner module can refuse the reference.
			return c->fops;
		}
	}
	return NULL;
}

static int misc_open(struct inode *inode, struct file *file)
{
	int minor = (int)iminor(inode);
	struct miscdevice *c = NULL;
	const struct file_operations *new_fops;
	int err = -ENODEV;

	mutex_lock(&misc_mtx);
	new_fops = misc_find(minor, &c);
	if (!new_fops) {
		mutex_unlock(&misc_mtx);
		request_module("char-major-%d-%d", MISC_MAJOR, minor);
		mutex_lock(&misc_mtx);
		c = NULL;
		new_fops = misc_find(minor, &c);
		if (!new_fops)
			goto fail;
	}
	file->private_data = c;
	file->f_op = new_fops;
	err = 0;
	if (file->f_op->open)
		err = file->f_op->open(inode, file);
fail:
	mutex_unlock(&misc_mtx);
	return err;
}

static const struct file_operations misc_fops = {
	.llseek = noop_llseek,
	.open = misc_open,
};

// ---- registration ----

int misc_register(struct miscdevice *misc)
{
	struct miscdevice *c;
	struct device *dev;

	INIT_LIST_HEAD(&misc->list);
	mutex_lock(&misc_mtx);
	if (misc->minor == MISC_DYNAMIC_MINOR) {
		unsigned long i = find_first_zero_bit(misc_minors, DYNAMIC_MINORS);

		if (i >= DYNAMIC_MINORS) {
			mutex_unlock(&misc_mtx);
			return -EBUSY;
		}
		misc->minor = DYNAMIC_MINORS - 1 - (int)i;
		set_bit(i, misc_minors);
	} else {
		list_for_each_entry(c, &misc_list, list) {
			if (c->minor == misc->minor) {
				mutex_unlock(&misc_mtx);
				return -EBUSY;
			}
		}
		if (misc->minor >= 0 && misc->minor < DYNAMIC_MINORS)
			set_bit(DYNAMIC_MINORS - 1 - misc->minor, misc_minors);
	}
	dev = device_create_with_groups(misc_class, misc->parent, MKDEV(MISC_MAJOR, misc->minor),
					misc, misc->groups, "%s", misc->name);
	if (IS_ERR(dev)) {
		if (misc->minor >= 0 && misc->minor < DYNAMIC_MINORS)
			clear_bit(DYNAMIC_MINORS - 1 - misc->minor, misc_minors);
		mutex_unlock(&misc_mtx);
		return (int)PTR_ERR(dev);
	}
	misc->this_device = dev;
	list_add(&misc->list, &misc_list);
	mutex_unlock(&misc_mtx);
	return 0;
}

int misc_deregister(struct miscdevice *misc)
{
	if (WARN_ON(list_empty(&misc->list)))
		return -EINVAL;
	mutex_lock(&misc_mtx);
	list_del_init(&misc->list);
	device_destroy(misc_class, MKDEV(MISC_MAJOR, misc->minor));
	if (misc->minor >= 0 && misc->minor < DYNAMIC_MINORS)
		clear_bit(DYNAMIC_MINORS - 1 - misc->minor, misc_minors);
	mutex_unlock(&misc_mtx);
	return 0;
}

// The record is the class device's driver data.
static char *misc_devnode(struct device *dev, umode_t *mode)
{
	struct miscdevice *c = (struct miscdevice *)dev_get_drvdata(dev);

	if (mode && c->mode)
		*mode = c->mode;
	if (c->nodename)
		return kstrdup(c->nodename, GFP_KERNEL);
	return NULL;
}

static int __init misc_init(void)
{
	struct proc_dir_entry *ret = proc_create("misc", 0, NULL, &misc_proc_fops);
	int err;

	misc_class = class_create(NULL, "misc");
	if (IS_ERR(misc_class)) {
		err = (int)PTR_ERR(misc_class);
		misc_class = NULL;
		goto remove_proc;
	}
	if (register_chrdev(MISC_MAJOR, "misc", &misc_fops)) {
		printk("unable to get major %d for misc devices\n", MISC_MAJOR);
		err = -EIO;
		goto destroy_class;
	}
	misc_class->devnode = misc_devnode;
	return 0;

destroy_class:
	class_destroy(misc_class);
	misc_class = NULL;
remove_proc:
	if (ret)
		remove_proc_entry("misc", NULL);
	return err;
}
subsys_initcall(misc_init);
