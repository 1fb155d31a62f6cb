// Character devices: number ranges claimed by drivers and the cdev objects that serve them.
#pragma once

#include <norvo/kobject.h>
#include <norvo/list.h>
#include <norvo/fs.h>

// Gives drivers two ways to claim device numbers: reserving a region and then adding a cdev that
// carries the file_operations, or one register_chrdev call that takes a major, a name and the
// operations together.
struct file;
struct file_operations;
struct inode;
struct module;
struct seq_file;

struct cdev {
	struct kobject kobj;
	struct module *owner;
	const struct file_operations *ops;
	struct list_head list;
	dev_t dev;
	unsigned int count;
};

extern "C" {
int register_chrdev_region(dev_t from, unsigned count, const char *name);
int alloc_chrdev_region(dev_t *dev, unsigned baseminor, unsigned count, const char *name);
void unregister_chrdev_region(dev_t from, unsigned count);
int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
		      const char *name, const struct file_operations *fops);
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
			 const char *name);

void cdev_init(struct cdev *cdev, const struct file_operations *fops);
struct cdev *cdev_alloc(void);
int cdev_add(struct cdev *p, dev_t dev, unsigned count);
void cdev_del(struct cdev *p);
void cdev_put(struct cdev *p);
void cd_forget(struct inode *inode);

int chrdev_open(struct inode *inode, struct file *filp);
void chrdev_show(struct seq_file *f, loff_t offset);
void chrdev_init(void);

extern const struct file_operations def_chr_fops;
}

// Fixes the range at minors 0 to 255 of the major. A driver that needs another first minor or
// count calls __register_chrdev itself.
static inline int register_chrdev(unsigned int major, const char *name,
				  const struct file_operations *fops)
{
	return __register_chrdev(major, 0, 256, name, fops);
}

// Passes the same base 0 and count 256 as register_chrdev, so the two pair up. A range registered
// with other numbers needs __unregister_chrdev with those numbers.
static inline void unregister_chrdev(unsigned int major, const char *name)
{
	__unregister_chrdev(major, 0, 256, name);
}
