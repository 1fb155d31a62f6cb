// Character devices: the table of claimed (major, minor) ranges, the cdev objects that carry a
// driver's file operations, and the open path that binds a device inode to its cdev.
//
// chrdevs_lock (mutex) guards the region table and is also cdev_map's lock; allocations happen
// before it is taken. cdev_lock (spin lock) guards every inode's i_cdev and i_devices and every
// cdev's list of inodes; the map lookup (which may load a module) runs outside it, so
// chrdev_open rechecks i_cdev after retaking it. Order: chrdevs_lock, then cdev_lock.
#include <norvo/cdev.h>
#include <norvo/fs.h>
#include <norvo/kobj_map.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/init.h>
#include <norvo/kernel.h>
#include <norvo/mutex.h>
#include <norvo/genhd.h>
#include <norvo/seq_file.h>
#include <norvo/slab.h>
#include <norvo/spinlock.h>
#include <norvo/string.h>
#include <norvo/umh.h>
#include <norvo/proc_fs.h>

#define CHRDEV_MAJOR_HASH_SIZE 255

static struct kobj_map *cdev_map;
static DEFINE_MUTEX(chrdevs_lock);
static DEFINE_SPINLOCK(cdev_lock);

static struct char_device_struct {
	struct char_device_struct *next;
	unsigned int major;
	unsigned int baseminor;
	int minorct;
	char name[64];
	struct cdev *cdev;
} *chrdevs[CHRDEV_MAJOR_HASH_SIZE];

static inline int major_to_index(unsigned major)
{
	return major % CHRDEV_MAJOR_HASH_SIZE;
}

void chrdev_show(struct seq_file *f, loff_t offset)
{
	if (offset < 0 || offset >= CHRDEV_MAJOR_HASH_SIZE)
		return;
	mutex_lock(&chrdevs_lock);
	for (struct char_device_struct *cd = chrdevs[offset]; cd; cd = cd->next)
		seq_printf(f, "%3d %s\n", cd->major, cd->name);
	mutex_unlock(&chrdevs_lock);
}

// Claims one region that lies within a single major; major 0 picks the highest free bucket.
static struct char_device_struct *__register_chrdev_region(unsigned int major,
							    unsigned int baseminor, int minorct,
							    const char *name)
{
	struct char_device_struct *cd, **cp;
	int ret = 0;

	cd = (struct char_device_struct *)kzalloc(sizeof(*cd), GFP_KERNEL);
	if (!cd)
		return (struct char_device_struct *)ERR_PTR(-ENOMEM);

	mutex_lock(&chrdevs_lock);
	if (major == 0) {
		for (int i = CHRDEV_MAJOR_HASH_SIZE - 1; i > 0; i--) {
			if (!chrdevs[i]) {
				major = i;
				break;
			}
		}
		if (major == 0) {
			ret = -EBUSY;
			goto out;
		}
	}

	cd->major = major;
	cd->baseminor = baseminor;
	cd->minorct = minorct;
	strlcpy(cd->name, name, sizeof(cd->name));

	for (cp = &chrdevs[major_to_index(major)]; *cp; cp = &(*cp)->next) {
		if ((*cp)->major > major ||
		    ((*cp)->major == major &&
		     ((*cp)->baseminor >= baseminor ||
		      (*cp)->baseminor + (*cp)->minorct > baseminor)))
			break;
	}

	// The candidate starts at or after us, or reaches past our start: compare the ranges in
	// full, so a new range that encloses an old one is refused as well.
	if (*cp && (*cp)->major == major) {
		unsigned int old_min = (*cp)->baseminor;
		unsigned int old_max = (*cp)->baseminor + (*cp)->minorct - 1;
		unsigned int new_min = baseminor;
		unsigned int new_max = baseminor + minorct - 1;

		if (new_max >= old_min && new_min <= old_max) {
			ret = -EBUSY;
			goto out;
		}
	}

	cd->next = *cp;
	*cp = cd;
	mutex_unlock(&chrdevs_lock);
	return cd;
out:
	mutex_unlock(&chrdevs_lock);
	kfree(cd);
	return (struct char_device_struct *)ERR_PTR(ret);
}

static struct char_device_struct *__unregister_chrdev_region(unsigned major, unsigned baseminor,
							      int minorct)
{
	struct char_device_struct *cd = nullptr, **cp;
	int i = major_to_index(major);

	mutex_lock(&chrdevs_lock);
	for (cp = &chrdevs[i]; *cp; cp = &(*cp)->next) {
		if ((*cp)->major == major && (*cp)->baseminor == baseminor &&
		    (*cp)->minorct == minorct)
			break;
	}
	if (*cp) {
		cd = *cp;
		*cp = cd->next;
	}
	mutex_unlock(&chrdevs_lock);
	return cd;
}

int register_chrdev_region(dev_t from, unsigned count, const char *name)
{
	struct char_device_struct *cd;
	dev_t to = from + count;
	dev_t n, next;

	for (n = from; n < to; n = next) {
		next = MKDEV(MAJOR(n) + 1, 0);
		if (next > to)
			next = to;
		cd = __register_chrdev_region(MAJOR(n), MINOR(n), next - n, name);
		if (IS_ERR(cd))
			goto fail;
	}
	return 0;
fail:
	to = n;
	for (n = from; n < to; n = next) {
		next = MKDEV(MAJOR(n) + 1, 0);
		kfree(__unregister_chrdev_region(MAJOR(n), MINOR(n), next - n));
	}
	return PTR_ERR(cd);
}

int alloc_chrdev_region(dev_t *dev, unsigned baseminor, unsigned count, const char *name)
{
	struct char_device_struct *cd = __register_chrdev_region(0, baseminor, count, name);

	if (IS_ERR(cd))
		return PTR_ERR(cd);
	*dev = MKDEV(cd->major, cd->baseminor);
	return 0;
}

void unregister_chrdev_region(dev_t from, unsigned count)
{
	dev_t to = from + count;
	dev_t n, next;

	for (n = from; n < to; n = next) {
		next = MKDEV(MAJOR(n) + 1, 0);
		if (next > to)
			next = to;
		kfree(__unregister_chrdev_region(MAJOR(n), MINOR(n), next - n));
	}
}

int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
		      const char *name, const struct file_operations *fops)
{
	struct char_device_struct *cd;
	struct cdev *cdev;
	int err = -ENOMEM;

	cd = __register_chrdev_region(major, baseminor, count, name);
	if (IS_ERR(cd))
		return PTR_ERR(cd);

	cdev = cdev_alloc();
	if (!cdev)
		goto out2;
	cdev->owner = fops->owner;
	cdev->ops = fops;
	kobject_set_name(&cdev->kobj, "%s", name);
	err = cdev_add(cdev, MKDEV(cd->major, baseminor), count);
	if (err)
		goto out;
	cd->cdev = cdev;
	return major ? 0 : cd->major;
out:
	kobject_put(&cdev->kobj);
out2:
	kfree(__unregister_chrdev_region(cd->major, baseminor, count));
	return err;
}

void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
			 const char *)
{
	struct char_device_struct *cd = __unregister_chrdev_region(major, baseminor, count);

	if (cd && cd->cdev)
		cdev_del(cd->cdev);
	kfree(cd);
}

// ---- cdev objects ----

// Built-in drivers only: no owner module can be on its way out, so the reference is the
// kobject's alone.
static struct kobject *cdev_get(struct cdev *p)
{
	return kobject_get(&p->kobj);
}

void cdev_put(struct cdev *p)
{
	if (p)
		kobject_put(&p->kobj);
}

static void cd_forget_locked(struct inode *inode)
{
	list_del_init(&inode->i_devices);
	inode->i_cdev = nullptr;
}

void cd_forget(struct inode *inode)
{
	spin_lock(&cdev_lock);
	if (inode->i_cdev)
		cd_forget_locked(inode);
	spin_unlock(&cdev_lock);
}

// Inodes still bound to a dying cdev must not keep a pointer to it: the next open looks the
// number up again.
static void cdev_purge(struct cdev *cdev)
{
	spin_lock(&cdev_lock);
	while (!list_empty(&cdev->list)) {
		struct inode *inode = list_first_entry(&cdev->list, struct inode, i_devices);

		cd_forget_locked(inode);
	}
	spin_unlock(&cdev_lock);
}

static void cdev_default_release(struct kobject *kobj)
{
	struct cdev *p = container_of(kobj, struct cdev, kobj);
	struct kobject *parent = kobj->parent;

	cdev_purge(p);
	kobject_put(parent);
}

static void cdev_dynamic_release(struct kobject *kobj)
{
	struct cdev *p = container_of(kobj, struct cdev, kobj);
	struct kobject *parent = kobj->parent;

	cdev_purge(p);
	kfree(p);
	kobject_put(parent);
}

static struct kobj_type ktype_cdev_default = {
	.release = cdev_default_release,
};

static struct kobj_type ktype_cdev_dynamic = {
	.release = cdev_dynamic_release,
};

void cdev_init(struct cdev *cdev, const struct file_operations *fops)
{
	memset(cdev, 0, sizeof(*cdev));
	INIT_LIST_HEAD(&cdev->list);
	kobject_init(&cdev->kobj, &ktype_cdev_default);
	cdev->ops = fops;
}

struct cdev *cdev_alloc(void)
{
	struct cdev *p = (struct cdev *)kzalloc(sizeof(struct cdev), GFP_KERNEL);

	if (p) {
		INIT_LIST_HEAD(&p->list);
		kobject_init(&p->kobj, &ktype_cdev_dynamic);
	}
	return p;
}

static struct kobject *exact_match(dev_t, int *, void *data)
{
	struct cdev *p = (struct cdev *)data;

	return &p->kobj;
}

static int exact_lock(dev_t, void *data)
{
	struct cdev *p = (struct cdev *)data;

	return cdev_get(p) ? 0 : -1;
}

int cdev_add(struct cdev *p, dev_t dev, unsigned count)
{
	int error;

	p->dev = dev;
	p->count = count;
	error = kobj_map(cdev_map, dev, count, nullptr, exact_match, exact_lock, p);
	if (error)
		return error;
	kobject_get(p->kobj.parent);
	return 0;
}

void cdev_del(struct cdev *p)
{
	kobj_unmap(cdev_map, p->dev, p->count);
	kobject_put(&p->kobj);
}

// ---- opening ----

int chrdev_open(struct inode *inode, struct file *filp)
{
	const struct file_operations *fops;
	struct cdev *p;
	struct cdev *new_cdev = nullptr;
	int ret = 0;

	spin_lock(&cdev_lock);
	p = inode->i_cdev;
	if (!p) {
		struct kobject *kobj;
		int idx;

		spin_unlock(&cdev_lock);
		kobj = kobj_lookup(cdev_map, inode->i_rdev, &idx);
		if (!kobj)
			return -ENXIO;
		new_cdev = container_of(kobj, struct cdev, kobj);
		spin_lock(&cdev_lock);
		// Another open may have bound the inode while the lock was dropped.
		p = inode->i_cdev;
		if (!p) {
			inode->i_cdev = p = new_cdev;
			list_add(&inode->i_devices, &p->list);
			new_cdev = nullptr;
		} else if (!cdev_get(p)) {
			ret = -ENXIO;
		}
	} else if (!cdev_get(p)) {
		ret = -ENXIO;
	}
	spin_unlock(&cdev_lock);
	cdev_put(new_cdev);
	if (ret)
		return ret;

	fops = p->ops;
	if (!fops) {
		ret = -ENXIO;
		goto out_cdev_put;
	}
	filp->f_op = fops;
	if (filp->f_op->open) {
		ret = filp->f_op->open(inode, filp);
		if (ret)
			goto out_cdev_put;
	}
	return 0;

out_cdev_put:
	cdev_put(p);
	return ret;
}

const struct file_operations def_chr_fops = {
	.llseek = noop_llseek,
	.open = chrdev_open,
};

// Numbers no cdev covers: give a module that serves them a chance to load. The map then tries
// again with any range the module added.
static struct kobject *base_probe(dev_t dev, int *, void *)
{
	if (request_module("char-major-%d-%d", MAJOR(dev), MINOR(dev)) > 0)
		request_module("char-major-%d", MAJOR(dev));
	return nullptr;
}

// ---- /proc/devices ----
// Positions 0..254 are the character buckets, 255..509 the block ones (blkdev_show lists those).

#define DEVINFO_POSITIONS (2 * CHRDEV_MAJOR_HASH_SIZE)

static void *devinfo_start(struct seq_file *, loff_t *pos)
{
	return *pos < DEVINFO_POSITIONS ? pos : NULL;
}

static void *devinfo_next(struct seq_file *, void *, loff_t *pos)
{
	(*pos)++;
	return *pos < DEVINFO_POSITIONS ? pos : NULL;
}

static void devinfo_stop(struct seq_file *, void *)
{
}

static int devinfo_show(struct seq_file *f, void *v)
{
	loff_t i = *(loff_t *)v;

	if (i < CHRDEV_MAJOR_HASH_SIZE) {
		if (i == 0)
			seq_puts(f, "Character devices:\n");
		chrdev_show(f, i);
	} else {
		if (i == CHRDEV_MAJOR_HASH_SIZE)
			seq_puts(f, "\nBlock devices:\n");
		blkdev_show(f, i - CHRDEV_MAJOR_HASH_SIZE);
	}
	return 0;
}

static const struct seq_operations devinfo_ops = {
	.start = devinfo_start,
	.stop = devinfo_stop,
	.next = devinfo_next,
	.show = devinfo_show,
};

static int devinfo_open(struct inode *, struct file *filp)
{
	return seq_open(filp, &devinfo_ops);
}

static const struct file_operations proc_devinfo_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = devinfo_open,
	.release = seq_release,
};

static int __init proc_devices_init(void)
{
	proc_create("devices", 0, NULL, &proc_devinfo_operations);
	return 0;
}
fs_initcall(proc_devices_init);

void __init chrdev_init(void)
{
	cdev_map = kobj_map_init(base_probe, &chrdevs_lock);
	BUG_ON(!cdev_map);
}
