// Character devices: finding the driver behind a device node when it is opened.
#include <norvo/fs.h>
#include <norvo/cdev.h>
#include <norvo/slab.h>
#include <norvo/spinlock.h>
#include <norvo/string.h>
#include <norvo/errno.h>

// STAND-IN: the character-device layer reserves the range under the name, refusing overlaps with -EBUSY; until it exists every range is granted
int register_chrdev_region(dev_t, unsigned, const char *)
{
	return 0;
}

// STAND-IN: the character-device layer gives a free major (from 254 down) for the range; until it exists majors are handed out downwards from 254 without reuse
int alloc_chrdev_region(dev_t *dev, unsigned baseminor, unsigned, const char *)
{
	static unsigned int next_major = 254;

	if (next_major < 234)
		return -EBUSY;
	*dev = MKDEV(next_major--, baseminor);
	return 0;
}

// STAND-IN: the character-device layer releases the range
void unregister_chrdev_region(dev_t, unsigned)
{
}

static LIST_HEAD(cdev_list);
static DEFINE_SPINLOCK(cdev_lock);

// STAND-IN: the character-device layer prepares a cdev with its operations
void cdev_init(struct cdev *cdev, const struct file_operations *fops)
{
	memset(cdev, 0, sizeof(*cdev));
	INIT_LIST_HEAD(&cdev->list);
	cdev->ops = fops;
}

// STAND-IN: the character-device layer allocates a counted cdev
struct cdev *cdev_alloc(void)
{
	struct cdev *p = (struct cdev *)kzalloc(sizeof(*p), GFP_KERNEL);

	if (p) {
		INIT_LIST_HEAD(&p->list);
		p->dynamic = true;
	}
	return p;
}

// STAND-IN: the character-device layer maps count numbers from dev to the cdev
int cdev_add(struct cdev *p, dev_t dev, unsigned count)
{
	p->dev = dev;
	p->count = count;
	spin_lock(&cdev_lock);
	list_add(&p->list, &cdev_list);
	spin_unlock(&cdev_lock);
	return 0;
}

// STAND-IN: the character-device layer unmaps the cdev and drops its reference
void cdev_del(struct cdev *p)
{
	spin_lock(&cdev_lock);
	list_del_init(&p->list);
	spin_unlock(&cdev_lock);
	cdev_put(p);
}

// STAND-IN: the character-device layer drops a reference; the last frees a dynamic cdev
void cdev_put(struct cdev *p)
{
	if (p && p->dynamic && list_empty(&p->list))
		kfree(p);
}

// STAND-IN: the character-device layer looks the node's numbers up among the registered drivers, takes the driver's operations and calls its open; until it exists the cdevs are kept on one list and never freed while a node is open
int chrdev_open(struct inode *inode, struct file *filp)
{
	const struct file_operations *fops = NULL;
	struct cdev *p;

	spin_lock(&cdev_lock);
	list_for_each_entry(p, &cdev_list, list) {
		if (inode->i_rdev >= p->dev && inode->i_rdev - p->dev < p->count) {
			fops = p->ops;
			break;
		}
	}
	spin_unlock(&cdev_lock);
	if (!fops)
		return -ENXIO;
	filp->f_op = fops;
	return filp->f_op->open ? filp->f_op->open(inode, filp) : 0;
}
