// Character devices: number ranges claimed by drivers and the cdev objects that serve them.
#pragma once
#include <norvo/list.h>
#include <norvo/types.h>

struct file;
struct file_operations;
struct inode;
struct module;

struct cdev {
	struct module *owner;
	const struct file_operations *ops;
	struct list_head list;
	dev_t dev;
	unsigned int count;
	bool dynamic;
};

extern "C" {
int register_chrdev_region(dev_t from, unsigned count, const char *name);
int alloc_chrdev_region(dev_t *dev, unsigned baseminor, unsigned count, const char *name);
void unregister_chrdev_region(dev_t from, unsigned count);
void cdev_init(struct cdev *cdev, const struct file_operations *fops);
struct cdev *cdev_alloc(void);
int cdev_add(struct cdev *p, dev_t dev, unsigned count);
void cdev_del(struct cdev *p);
void cdev_put(struct cdev *p);
int chrdev_open(struct inode *inode, struct file *filp);
}
