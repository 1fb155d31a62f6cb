// The device core: adding devices to sysfs with their links, attribute files and uevents, their
// removal in reverse order, class devices, renames and moves, online and offline, and the device
// log prefix with the dictionary that tells log readers which device spoke. gdp_mutex guards the
// lookup, creation and last release of glue directories; device_hotplug_lock serialises online
// and offline requests from user space with other hot-plug work.
#include "base.h"
#include "power/power.h"
#include "power/rpm_sysfs.h"
#include <norvo/pm_runtime.h>
#include <norvo/init.h>
#include <norvo/kernel.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/bug.h>
#include <norvo/printk.h>
#include <norvo/kallsyms.h>
#include <norvo/kstrtox.h>
#include <norvo/delay.h>
#include <norvo/sched.h>
#include <norvo/signal.h>
#include <norvo/fs.h>
#include <norvo/fwnode.h>
#include <norvo/export.h>
#include <norvo/netdevice.h>

// Gives each struct device its place in the sysfs tree and governs its lifetime. device_initialize
// sets up the embedded kobject, after which the record is reference counted and ends through
// put_device and device_release. device_add then makes it visible step by step, undoing the
// finished steps when one fails, and device_del takes it out again. The kobject callbacks lead
// from sysfs and uevent code back to the hooks of the bus, class and type. From device_add to
// device_del a device holds a reference on its parent and on its glue directory, where it has
// them; device_move exchanges both.
struct kset *devices_kset;
static struct kobject *dev_kobj;
// Directories of links named by device number. A class chooses its directory through its dev_kobj;
// devices without a class go to the char one.
struct kobject *sysfs_dev_char_kobj;
struct kobject *sysfs_dev_block_kobj;

static DEFINE_MUTEX(device_hotplug_lock);
static DEFINE_MUTEX(gdp_mutex);

// Optional hooks, skipped while NULL. The first runs as soon as the device's kobject is in sysfs,
// the second after the device has left its bus.
int (*platform_notify)(struct device *dev);
int (*platform_notify_remove)(struct device *dev);

void lock_device_hotplug(void)
{
	mutex_lock(&device_hotplug_lock);
}

void unlock_device_hotplug(void)
{
	mutex_unlock(&device_hotplug_lock);
}

// A sysfs writer must not sleep on the lock: a hot-plug operation in progress may be removing
// the very file it writes. It backs off and has the call restarted instead.
int lock_device_hotplug_sysfs(void)
{
	if (mutex_trylock(&device_hotplug_lock))
		return 0;
	// The pause keeps the restarted call from spinning on the lock. The restart code is acted on
	// only in signal handling on the way back to user space, so a signal is marked pending
	// although none was sent.
	msleep(5);
	set_tsk_thread_flag(current, THREAD_SIGNAL_PENDING);
	return -ERESTARTNOINTR;
}

const char *dev_driver_string(const struct device *dev)
{
	// Read once, because a driver can be unbound at the same time: the pointer tested must be the
	// pointer used. Without a driver the bus name stands in, then the class name, then an empty
	// string.
	struct device_driver *drv = READ_ONCE(dev->driver);

	return drv ? drv->name : (dev->bus ? dev->bus->name : (dev->class_ ? dev->class_->name : ""));
}

// ---- attribute dispatch and the device kobject type ------------------------------------------

#define to_dev_attr(_attr) container_of(_attr, struct device_attribute, attr)

// Sysfs knows only the kobject and the plain attribute. Both are embedded in larger records, so
// container_of leads to the device and to the typed callback. An attribute without show reads as
// -EIO.
static ssize_t dev_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct device_attribute *dev_attr = to_dev_attr(attr);
	struct device *dev = kobj_to_dev(kobj);
	ssize_t ret = -EIO;

	if (dev_attr->show)
		ret = dev_attr->show(dev, dev_attr, buf);
	// A show callback has one page to fill and must stay below it. A larger count is only
	// reported, with the name of the function that returned it, and is passed on unchanged.
	if (ret >= (ssize_t)PAGE_SIZE) {
		char sym[KSYM_SYMBOL_LEN];

		sprint_symbol_no_offset(sym, (unsigned long)dev_attr->show);
		printk("dev_attr_show: %s returned bad count\n", sym);
	}
	return ret;
}

static ssize_t dev_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf,
			      size_t count)
{
	struct device_attribute *dev_attr = to_dev_attr(attr);

	if (dev_attr->store)
		return dev_attr->store(kobj_to_dev(kobj), dev_attr, buf, count);
	return -EIO;
}

static const struct sysfs_ops dev_sysfs_ops = {
	.show = dev_attr_show,
	.store = dev_attr_store,
};

#define to_ext_attr(x) container_of(x, struct dev_ext_attribute, attr)

// Base 0 takes the radix from the text: "0x10" stores 16, "010" stores 8 and "10" stores 10. Text
// that does not start with a number leaves end at buf and is refused; whatever follows the number,
// such as the newline from echo, is ignored. The variable behind ea->var must really be an
// unsigned long, as nothing here can check it.
ssize_t device_store_ulong(struct device *, struct device_attribute *attr, const char *buf,
			   size_t size)
{
	struct dev_ext_attribute *ea = to_ext_attr(attr);
	char *end;
	unsigned long newv = simple_strtoul(buf, &end, 0);

	if (end == buf)
		return -EINVAL;
	*(unsigned long *)(ea->var) = newv;
	return (ssize_t)size;
}

ssize_t device_show_ulong(struct device *, struct device_attribute *attr, char *buf)
{
	struct dev_ext_attribute *ea = to_ext_attr(attr);

	return snprintf(buf, PAGE_SIZE, "%lx\n", *(unsigned long *)(ea->var));
}

ssize_t device_store_int(struct device *, struct device_attribute *attr, const char *buf,
			 size_t size)
{
	struct dev_ext_attribute *ea = to_ext_attr(attr);
	char *end;
	long newv = simple_strtol(buf, &end, 0);

	// Parsed as a long so that a value too big for an int is refused instead of cut: where long
	// has 64 bits, 3000000000 gives -EINVAL.
	if (end == buf || newv > INT_MAX || newv < INT_MIN)
		return -EINVAL;
	*(int *)(ea->var) = (int)newv;
	return (ssize_t)size;
}

ssize_t device_show_int(struct device *, struct device_attribute *attr, char *buf)
{
	struct dev_ext_attribute *ea = to_ext_attr(attr);

	return snprintf(buf, PAGE_SIZE, "%d\n", *(int *)(ea->var));
}

ssize_t device_store_bool(struct device *, struct device_attribute *attr, const char *buf,
			  size_t size)
{
	struct dev_ext_attribute *ea = to_ext_attr(attr);

	if (strtobool(buf, (bool *)ea->var) < 0)
		return -EINVAL;
	return (ssize_t)size;
}

ssize_t device_show_bool(struct device *, struct device_attribute *attr, char *buf)
{
	struct dev_ext_attribute *ea = to_ext_attr(attr);

	return snprintf(buf, PAGE_SIZE, "%d\n", *(bool *)(ea->var));
}

static void device_release(struct kobject *kobj)
{
	struct device *dev = kobj_to_dev(kobj);
	// Saved first, because the release callback may free dev, and p is freed after it.
	struct device_private *p = dev->p;

	// What the driver acquired through the managed interfaces goes before the record itself.
	devres_release_all(dev);
	// Exactly one callback runs: the device's own, else its type's, else its class's. With none of
	// them nothing frees the record, hence the warning.
	if (dev->release)
		dev->release(dev);
	else if (dev->type && dev->type->release)
		dev->type->release(dev);
	else if (dev->class_ && dev->class_->dev_release)
		dev->class_->dev_release(dev);
	else
		WARN(1, KERN_ERR "Device '%s' does not have a release() function, it is broken and "
				 "must be fixed.\n",
		     dev_name(dev));
	kfree(p);
}

static const void *device_namespace(struct kobject *kobj)
{
	struct device *dev = kobj_to_dev(kobj);

	// Only a class with both a namespace type and a callback places its devices in a namespace;
	// NULL stands for none.
	if (dev->class_ && dev->class_->ns_type && dev->class_->namespace_)
		return dev->class_->namespace_(dev);
	return NULL;
}

static struct kobj_type device_ktype = {
	.release = device_release,
	.sysfs_ops = &dev_sysfs_ops,
	.namespace_ = device_namespace,
};

// ---- uevents --------------------------------------------------------------------------------

static int dev_uevent_filter(struct kset *, struct kobject *kobj)
{
	// The ktype is tested first because other kobjects, glue directories for instance, are not
	// embedded in a struct device, and kobj_to_dev would yield a bogus pointer for them. A device
	// with neither bus nor class sends no events.
	if (kobj->ktype == &device_ktype) {
		struct device *dev = kobj_to_dev(kobj);

		if (dev->bus || dev->class_)
			return 1;
	}
	return 0;
}

static const char *dev_uevent_name(struct kset *, struct kobject *kobj)
{
	struct device *dev = kobj_to_dev(kobj);

	if (dev->bus)
		return dev->bus->name;
	if (dev->class_)
		return dev->class_->name;
	return NULL;
}

// Finds the name of the device node: the type is asked first, then the class, and the device name
// is the last resort. When the name had to be allocated it is also stored in *tmp, and the caller
// must kfree *tmp once it is done with the name. Otherwise *tmp is NULL, so the caller can free it
// without a test. mode, uid and gid keep the caller's defaults unless a callback changes them.
const char *device_get_devnode(struct device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid,
			       const char **tmp)
{
	char *s;

	*tmp = NULL;
	if (dev->type && dev->type->devnode)
		*tmp = dev->type->devnode(dev, mode, uid, gid);
	if (*tmp)
		return *tmp;
	if (dev->class_ && dev->class_->devnode)
		*tmp = dev->class_->devnode(dev, mode);
	if (*tmp)
		return *tmp;
	if (!strchr(dev_name(dev), '!'))
		return dev_name(dev);
	// A '!' in a device name stands for a '/', which a sysfs name cannot contain: "input!event0"
	// gives the node "input/event0". The change is made on a copy, since the device keeps its
	// name.
	s = kstrdup(dev_name(dev), GFP_KERNEL);
	if (!s)
		return NULL;
	for (char *p = s; (p = strchr(p, '!')); p++)
		*p = '/';
	return *tmp = s;
}

static int dev_uevent(struct kset *, struct kobject *kobj, struct kobj_uevent_env *env)
{
	struct device *dev = kobj_to_dev(kobj);
	int retval = 0;

	// Major 0 means that the device has no number, hence no node to describe.
	if (MAJOR(dev->devt)) {
		const char *tmp;
		const char *name;
		umode_t mode = 0;
		kuid_t uid = GLOBAL_ROOT_UID;
		kgid_t gid = GLOBAL_ROOT_GID;

		add_uevent_var(env, "MAJOR=%u", MAJOR(dev->devt));
		add_uevent_var(env, "MINOR=%u", MINOR(dev->devt));
		name = device_get_devnode(dev, &mode, &uid, &gid, &tmp);
		if (name) {
			add_uevent_var(env, "DEVNAME=%s", name);
			// Mode and owner are sent only when a callback moved them away from 0 and root. A mode
			// of 0660 is sent as DEVMODE=0660.
			if (mode)
				add_uevent_var(env, "DEVMODE=%#o", mode & 0777);
			if (__kuid_val(uid))
				add_uevent_var(env, "DEVUID=%u", __kuid_val(uid));
			if (__kgid_val(gid))
				add_uevent_var(env, "DEVGID=%u", __kgid_val(gid));
			kfree(tmp);
		}
	}
	if (dev->type && dev->type->name)
		add_uevent_var(env, "DEVTYPE=%s", dev->type->name);
	if (dev->driver)
		add_uevent_var(env, "DRIVER=%s", dev->driver->name);

	if (dev->bus && dev->bus->uevent) {
		retval = dev->bus->uevent(dev, env);
		if (retval)
			pr_debug("device: '%s': %s: bus uevent() returned %d\n", dev_name(dev),
				 __func__, retval);
	}
	if (dev->class_ && dev->class_->dev_uevent) {
		retval = dev->class_->dev_uevent(dev, env);
		if (retval)
			pr_debug("device: '%s': %s: class uevent() returned %d\n", dev_name(dev),
				 __func__, retval);
	}
	if (dev->type && dev->type->uevent) {
		retval = dev->type->uevent(dev, env);
		if (retval)
			pr_debug("device: '%s': %s: dev_type uevent() returned %d\n",
				 dev_name(dev), __func__, retval);
	}
	return retval;
}

static const struct kset_uevent_ops device_uevent_ops = {
	.filter = dev_uevent_filter,
	.name = dev_uevent_name,
	.uevent = dev_uevent,
};

// Reading the file shows the variables an event for this device would carry, without sending one.
// It takes the way an event takes: up to the nearest kset, through its filter, then its uevent
// callback.
static ssize_t uevent_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct kobject *top_kobj;
	struct kset *kset;
	struct kobj_uevent_env *env = NULL;
	size_t count = 0;

	top_kobj = &dev->kobj;
	while (!top_kobj->kset && top_kobj->parent)
		top_kobj = top_kobj->parent;
	if (!top_kobj->kset)
		goto out;
	kset = top_kobj->kset;
	if (!kset->uevent_ops || !kset->uevent_ops->uevent)
		goto out;
	// A filtered device reads as an empty file: count is still 0, and kfree accepts the NULL env.
	if (kset->uevent_ops->filter && !kset->uevent_ops->filter(kset, &dev->kobj))
		goto out;

	env = (struct kobj_uevent_env *)kzalloc(sizeof(*env), GFP_KERNEL);
	if (!env)
		return -ENOMEM;
	if (kset->uevent_ops->uevent(kset, &dev->kobj, env))
		goto out;
	// scnprintf returns what it really wrote, so count stays below PAGE_SIZE and text that no
	// longer fits is dropped.
	for (int i = 0; i < env->envp_idx; i++)
		count += (size_t)scnprintf(buf + count, PAGE_SIZE - count, "%s\n", env->envp[i]);
out:
	kfree(env);
	return (ssize_t)count;
}

// Writing an action name such as "add" sends that event for the device again. An unknown name is
// logged, and the write still counts as consumed.
static ssize_t uevent_store(struct device *dev, struct device_attribute *, const char *buf,
			    size_t count)
{
	enum kobject_action action;

	if (kobject_action_type(buf, count, &action) == 0)
		kobject_uevent(&dev->kobj, action);
	else
		dev_err(dev, "uevent: unknown action-string\n");
	return (ssize_t)count;
}

static DEVICE_ATTR_RW(uevent);

// ---- online ---------------------------------------------------------------------------------

static bool device_supports_offline(struct device *dev)
{
	// Both callbacks are required, so a device that can be taken offline can also be brought back.
	return dev->bus && dev->bus->offline && dev->bus->online;
}

// Goes through the whole subtree, children before their parent, and stops with -EBUSY at the first
// device that can go offline but is still online. device_offline starts it at the children, so the
// device itself is not tested.
static int device_check_offline(struct device *dev, void *)
{
	int ret = device_for_each_child(dev, NULL, device_check_offline);

	if (ret)
		return ret;
	return device_supports_offline(dev) && !dev->offline ? -EBUSY : 0;
}

// Returns 0 on success, 1 when the device was offline already, or an error. A device whose bus has
// no offline support gives 0 and nothing happens to it. Children must go offline first.
int device_offline(struct device *dev)
{
	int ret;

	if (dev->offline_disabled)
		return -EPERM;
	ret = device_for_each_child(dev, NULL, device_check_offline);
	if (ret)
		return ret;

	// The device lock makes testing the flag, calling the bus and setting the flag one step
	// against other callers. The flag changes only after the bus has succeeded, so a failed call
	// can be repeated.
	device_lock(dev);
	if (device_supports_offline(dev)) {
		if (dev->offline) {
			ret = 1;
		} else {
			ret = dev->bus->offline(dev);
			if (!ret) {
				kobject_uevent(&dev->kobj, KOBJ_OFFLINE);
				dev->offline = true;
			}
		}
	}
	device_unlock(dev);
	return ret;
}

// The counterpart of device_offline with the same results: 0 for done, 1 for already online, or an
// error. Neither the children nor offline_disabled matter here.
int device_online(struct device *dev)
{
	int ret = 0;

	device_lock(dev);
	if (device_supports_offline(dev)) {
		if (dev->offline) {
			ret = dev->bus->online(dev);
			if (!ret) {
				kobject_uevent(&dev->kobj, KOBJ_ONLINE);
				dev->offline = false;
			}
		} else {
			ret = 1;
		}
	}
	device_unlock(dev);
	return ret;
}

static ssize_t online_show(struct device *dev, struct device_attribute *, char *buf)
{
	bool val;

	device_lock(dev);
	val = !dev->offline;
	device_unlock(dev);
	return sprintf(buf, "%u\n", val);
}

static ssize_t online_store(struct device *dev, struct device_attribute *, const char *buf,
			    size_t count)
{
	bool val;
	int ret;

	ret = strtobool(buf, &val);
	if (ret < 0)
		return ret;
	// The hot-plug lock is taken before the device lock that device_online and device_offline
	// take; other paths must keep that order.
	ret = lock_device_hotplug_sysfs();
	if (ret)
		return ret;
	ret = val ? device_online(dev) : device_offline(dev);
	unlock_device_hotplug();
	// Both calls return 1 when there was nothing to do, which counts as a successful write.
	return ret < 0 ? ret : (ssize_t)count;
}

static DEVICE_ATTR_RW(online);

static ssize_t dev_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%u:%u\n", MAJOR(dev->devt), MINOR(dev->devt));
}

static DEVICE_ATTR_RO(dev);

// ---- files and groups -----------------------------------------------------------------------

int device_add_groups(struct device *dev, const struct attribute_group **groups)
{
	return sysfs_create_groups(&dev->kobj, groups);
}

void device_remove_groups(struct device *dev, const struct attribute_group **groups)
{
	sysfs_remove_groups(&dev->kobj, groups);
}

// The files of the class come first, then those of the type, then the device's own, then "online".
// On failure the labels fall through in reverse, starting with the groups added just before the
// failing step. class_ and type may each be NULL, so they are tested again on the way back.
static int device_add_attrs(struct device *dev)
{
	struct class_ *cls = dev->class_;
	const struct device_type *type = dev->type;
	int error;

	if (cls) {
		error = device_add_groups(dev, cls->dev_groups);
		if (error)
			return error;
	}
	if (type) {
		error = device_add_groups(dev, type->groups);
		if (error)
			goto err_remove_class_groups;
	}
	error = device_add_groups(dev, dev->groups);
	if (error)
		goto err_remove_type_groups;
	if (device_supports_offline(dev) && !dev->offline_disabled) {
		error = device_create_file(dev, &dev_attr_online);
		if (error)
			goto err_remove_dev_groups;
	}
	return 0;

err_remove_dev_groups:
	device_remove_groups(dev, dev->groups);
err_remove_type_groups:
	if (type)
		device_remove_groups(dev, type->groups);
err_remove_class_groups:
	if (cls)
		device_remove_groups(dev, cls->dev_groups);
	return error;
}

static void device_remove_attrs(struct device *dev)
{
	struct class_ *cls = dev->class_;
	const struct device_type *type = dev->type;

	device_remove_file(dev, &dev_attr_online);
	device_remove_groups(dev, dev->groups);
	if (type)
		device_remove_groups(dev, type->groups);
	if (cls)
		device_remove_groups(dev, cls->dev_groups);
}

int device_create_file(struct device *dev, const struct device_attribute *attr)
{
	// No device counts as success here, whereas device_create_bin_file answers -EINVAL.
	if (!dev)
		return 0;
	// The mode promises an access that has no callback. The file is created all the same, and such
	// an access ends in -EIO from dev_attr_show or dev_attr_store.
	WARN(((attr->attr.mode & S_IWUGO) && !attr->store),
	     "Attribute %s: write permission without 'store'\n", attr->attr.name);
	WARN(((attr->attr.mode & S_IRUGO) && !attr->show),
	     "Attribute %s: read permission without 'show'\n", attr->attr.name);
	return sysfs_create_file(&dev->kobj, &attr->attr);
}

void device_remove_file(struct device *dev, const struct device_attribute *attr)
{
	if (dev)
		sysfs_remove_file(&dev->kobj, &attr->attr);
}

// For an attribute that removes itself from within its own callback. The ordinary removal waits
// for running callbacks to finish and would wait for its own caller for ever. True means that this
// call did the removal.
bool device_remove_file_self(struct device *dev, const struct device_attribute *attr)
{
	if (dev)
		return sysfs_remove_file_self(&dev->kobj, &attr->attr);
	return false;
}

int device_create_bin_file(struct device *dev, const struct bin_attribute *attr)
{
	if (!dev)
		return -EINVAL;
	return sysfs_create_bin_file(&dev->kobj, attr);
}

void device_remove_bin_file(struct device *dev, const struct bin_attribute *attr)
{
	if (dev)
		sysfs_remove_bin_file(&dev->kobj, attr);
}

// ---- children -------------------------------------------------------------------------------

static void klist_children_get(struct klist_node *n)
{
	// The list holds a reference on each child linked to it, so the child an iterator stands on
	// cannot be freed while a callback works on it.
	get_device(to_device_private_parent(n)->device);
}

static void klist_children_put(struct klist_node *n)
{
	put_device(to_device_private_parent(n)->device);
}

// Sets up the part of the device that only the core uses. Children can be linked and walked only
// once p exists, which is why the walks below test it first.
int device_private_init(struct device *dev)
{
	dev->p = (struct device_private *)kzalloc(sizeof(*dev->p), GFP_KERNEL);
	if (!dev->p)
		return -ENOMEM;
	dev->p->device = dev;
	klist_init(&dev->p->klist_children, klist_children_get, klist_children_put);
	INIT_LIST_HEAD(&dev->p->deferred_probe);
	return 0;
}

static struct device *next_device(struct klist_iter *i)
{
	struct klist_node *n = klist_next(i);

	return n ? to_device_private_parent(n)->device : NULL;
}

// Calls fn on the children in the order they were added until one call returns non-zero, and
// returns that value; 0 also covers a device without children. The iterator protects the current
// child only, so an fn that keeps the pointer must take a reference of its own.
int device_for_each_child(struct device *parent, void *data,
			  int (*fn)(struct device *dev, void *data))
{
	struct klist_iter i;
	struct device *child;
	int error = 0;

	if (!parent->p)
		return 0;
	klist_iter_init(&parent->p->klist_children, &i);
	while ((child = next_device(&i)) && !error)
		error = fn(child, data);
	klist_iter_exit(&i);
	return error;
}

// The child returned carries a reference that the caller must give back with put_device. It is
// taken while the iterator still holds the child, before klist_iter_exit lets go of it. Without a
// match the loop ends with child NULL.
struct device *device_find_child(struct device *parent, void *data,
				 int (*match)(struct device *dev, void *data))
{
	struct klist_iter i;
	struct device *child;

	if (!parent || !parent->p)
		return NULL;
	klist_iter_init(&parent->p->klist_children, &i);
	while ((child = next_device(&i)))
		if (match(child, data) && get_device(child))
			break;
	klist_iter_exit(&i);
	return child;
}

// ---- the sysfs parent: glue directories of classes --------------------------------------------

struct class_dir {
	struct kobject kobj;
	struct class_ *class_;
};

#define to_class_dir(obj) container_of(obj, struct class_dir, kobj)

static void class_dir_release(struct kobject *kobj)
{
	kfree(to_class_dir(kobj));
}

static const struct kobj_ns_type_operations *class_dir_child_ns_type(struct kobject *kobj)
{
	// The class decides how entries below the directory are told apart by namespace, so two
	// namespaces can each have a device of the same name in it.
	return to_class_dir(kobj)->class_->ns_type;
}

static struct kobj_type class_dir_ktype = {
	.release = class_dir_release,
	.sysfs_ops = &kobj_sysfs_ops,
	.child_ns_type = class_dir_child_ns_type,
};

struct kobject *virtual_device_parent(struct device *)
{
	static struct kobject *virtual_dir;

	// Made on first use and then kept. If creation fails the pointer stays NULL, and the next call
	// tries again.
	if (!virtual_dir)
		virtual_dir = kobject_create_and_add("virtual", &devices_kset->kobj);
	return virtual_dir;
}

static struct kobject *class_dir_create_and_add(struct class_ *cls, struct kobject *parent_kobj)
{
	struct class_dir *dir = (struct class_dir *)kzalloc(sizeof(*dir), GFP_KERNEL);
	int retval;

	if (!dir)
		return NULL;
	dir->class_ = cls;
	kobject_init(&dir->kobj, &class_dir_ktype);
	// Must be set before kobject_add, which enters the kobject in its kset: get_device_parent
	// finds existing directories by walking that list.
	dir->kobj.kset = &cls->p->glue_dirs;
	retval = kobject_add(&dir->kobj, parent_kobj, "%s", cls->name);
	if (retval < 0) {
		// After kobject_init the memory belongs to the reference count, so it goes through
		// class_dir_release and not through a direct kfree.
		kobject_put(&dir->kobj);
		return NULL;
	}
	return &dir->kobj;
}

// Chooses the directory a device appears in. A class device goes into a glue directory named after
// its class, below its parent or, without one, below "virtual". If the parent has a class too, the
// device sits directly in the parent's directory, unless its own class uses namespaces. Other
// devices go below the parent or else the bus's root device; with neither, NULL lets kobject_add
// use the kset's directory. Only a glue directory is returned with a reference, which
// cleanup_glue_dir gives back.
static struct kobject *get_device_parent(struct device *dev, struct device *parent)
{
	if (dev->class_) {
		struct kobject *kobj = NULL;
		struct kobject *parent_kobj;
		struct kobject *k;

		if (!parent)
			parent_kobj = virtual_device_parent(dev);
		else if (parent->class_ && !dev->class_->ns_type)
			return &parent->kobj;
		else
			parent_kobj = &parent->kobj;

		// Lookup and creation form one step under the mutex, so two devices added at once cannot
		// both create the directory. The spinlock covers only the list walk, because creation
		// allocates and may sleep.
		mutex_lock(&gdp_mutex);
		spin_lock(&dev->class_->p->glue_dirs.list_lock);
		list_for_each_entry(k, &dev->class_->p->glue_dirs.list, entry) {
			if (k->parent == parent_kobj) {
				kobj = kobject_get(k);
				break;
			}
		}
		spin_unlock(&dev->class_->p->glue_dirs.list_lock);
		if (!kobj)
			kobj = class_dir_create_and_add(dev->class_, parent_kobj);
		mutex_unlock(&gdp_mutex);
		return kobj;
	}
	if (parent)
		return &parent->kobj;
	if (dev->bus && dev->bus->dev_root)
		return &dev->bus->dev_root->kobj;
	return NULL;
}

static void cleanup_glue_dir(struct device *dev, struct kobject *glue_dir)
{
	// Callers pass whatever directory the device was in. Membership of the class's glue_dirs shows
	// that get_device_parent took a reference on it; a put on any other parent would drop a
	// reference this code never took.
	if (!glue_dir || !dev->class_ || glue_dir->kset != &dev->class_->p->glue_dirs)
		return;
	mutex_lock(&gdp_mutex);
	kobject_put(glue_dir);
	mutex_unlock(&gdp_mutex);
}

static int device_add_class_symlinks(struct device *dev)
{
	int error;

	if (!dev->class_)
		return 0;
	error = sysfs_create_link(&dev->kobj, &dev->class_->p->subsys.kobj, "subsystem");
	if (error)
		return error;
	if (dev->parent) {
		error = sysfs_create_link(&dev->kobj, &dev->parent->kobj, "device");
		if (error)
			goto out_subsys;
	}
	// Made last: anyone who reaches the device through the class directory then finds its own
	// links in place.
	error = sysfs_create_link(&dev->class_->p->subsys.kobj, &dev->kobj, dev_name(dev));
	if (error)
		goto out_device;
	return 0;

out_device:
	sysfs_remove_link(&dev->kobj, "device");
out_subsys:
	sysfs_remove_link(&dev->kobj, "subsystem");
	return error;
}

static void device_remove_class_symlinks(struct device *dev)
{
	if (!dev->class_)
		return;
	if (dev->parent)
		sysfs_remove_link(&dev->kobj, "device");
	sysfs_remove_link(&dev->kobj, "subsystem");
	// Unlike the plain removal, this call is given the target as well, so that it can remove the
	// link from the namespace the device is in.
	sysfs_delete_link(&dev->class_->p->subsys.kobj, &dev->kobj, dev_name(dev));
}

static struct kobject *device_to_dev_kobj(struct device *dev)
{
	if (dev->class_)
		return dev->class_->dev_kobj;
	return sysfs_dev_char_kobj;
}

// Makes a link such as "8:1" to the device, so that it can be found by number alone. A class
// without a dev_kobj wants no such link, and that counts as success.
static int device_create_sys_dev_entry(struct device *dev)
{
	struct kobject *kobj = device_to_dev_kobj(dev);
	char devt_str[15];

	if (!kobj)
		return 0;
	snprintf(devt_str, sizeof(devt_str), "%u:%u", MAJOR(dev->devt), MINOR(dev->devt));
	return sysfs_create_link(kobj, &dev->kobj, devt_str);
}

static void device_remove_sys_dev_entry(struct device *dev)
{
	struct kobject *kobj = device_to_dev_kobj(dev);
	char devt_str[15];

	if (kobj) {
		snprintf(devt_str, sizeof(devt_str), "%u:%u", MAJOR(dev->devt), MINOR(dev->devt));
		sysfs_remove_link(kobj, devt_str);
	}
}

// ---- adding and deleting --------------------------------------------------------------------

void device_initialize(struct device *dev)
{
	// Through the kset a device without a parent lands in the "devices" directory, and its events
	// go through device_uevent_ops. From kobject_init on the record holds its first reference, so
	// it must end with put_device, even if device_add is never called.
	dev->kobj.kset = devices_kset;
	kobject_init(&dev->kobj, &device_ktype);
	INIT_LIST_HEAD(&dev->dma_pools);
	mutex_init(&dev->mutex);
	spin_lock_init(&dev->devres_lock);
	INIT_LIST_HEAD(&dev->devres_head);
	pm_runtime_early_init(dev);
	device_pm_sleep_init(dev);
}

int dev_set_name(struct device *dev, const char *fmt, ...)
{
	va_list vargs;
	int err;

	va_start(vargs, fmt);
	err = kobject_set_name_vargs(&dev->kobj, fmt, vargs);
	va_end(vargs);
	return err;
}

// Needs device_initialize first. On failure the steps done so far are undone, but the caller's own
// reference remains and must be dropped with put_device. On success the references on the parent
// and the glue directory stay with the device until device_del.
int device_add(struct device *dev)
{
	struct device *parent;
	struct kobject *kobj;
	int error = -EINVAL;

	// This extra reference covers the length of the call only; success and failure both pass
	// through done, which drops it.
	dev = get_device(dev);
	if (!dev)
		goto done;
	if (!dev->p) {
		error = device_private_init(dev);
		if (error)
			goto done;
	}

	// init_name replaces any name set before. A device still unnamed after that gets the bus's
	// dev_name followed by its id: "cpu" and 3 make "cpu3". If there is still no name, the add
	// fails before anything has become visible.
	if (dev->init_name) {
		dev_set_name(dev, "%s", dev->init_name);
		dev->init_name = NULL;
	}
	if (!dev_name(dev) && dev->bus && dev->bus->dev_name)
		dev_set_name(dev, "%s%u", dev->bus->dev_name, dev->id);
	if (!dev_name(dev)) {
		error = -EINVAL;
		goto name_error;
	}
	pr_debug("device: '%s': %s\n", dev_name(dev), __func__);

	parent = get_device(dev->parent);
	kobj = get_device_parent(dev, parent);
	if (kobj)
		dev->kobj.parent = kobj;

	// From here the device has a directory, which the following steps fill. Each failure jumps to
	// the label that undoes the steps before it, newest first, so a new step needs its own undo at
	// the matching place below.
	error = kobject_add(&dev->kobj, dev->kobj.parent, NULL);
	if (error)
		goto Error;

	if (platform_notify)
		platform_notify(dev);
	error = device_create_file(dev, &dev_attr_uevent);
	if (error)
		goto attrError;
	error = device_add_class_symlinks(dev);
	if (error)
		goto SymlinkError;
	error = device_add_attrs(dev);
	if (error)
		goto AttrsError;
	error = bus_add_device(dev);
	if (error)
		goto BusError;
	error = dpm_sysfs_add(dev);
	if (error)
		goto DPMError;
	device_pm_add(dev);

	// Only a numbered device gets a "dev" file, a link by number and a node. They are made before
	// the add event goes out, so a listener can look for them at once.
	if (MAJOR(dev->devt)) {
		error = device_create_file(dev, &dev_attr_dev);
		if (error)
			goto DevAttrError;
		error = device_create_sys_dev_entry(dev);
		if (error)
			goto SysEntryError;
		devtmpfs_create_node(dev);
	}

	// Listeners on the bus hear of the device before bus_probe_device looks for a driver, and can
	// still prepare it.
	if (dev->bus)
		blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_EVENT_ADD_DEVICE, dev);
	kobject_uevent(&dev->kobj, KOBJ_ADD);
	bus_probe_device(dev);
	if (parent)
		klist_add_tail(&dev->p->knode_parent, &parent->p->klist_children);
	if (dev->class_) {
		struct class_interface *intf;

		// Joining the class list and telling the interfaces happen under one hold of the class
		// mutex, as does the reverse in device_del, so the two cannot interleave.
		mutex_lock(&dev->class_->p->mutex);
		klist_add_tail(&dev->knode_class, &dev->class_->p->klist_devices);
		list_for_each_entry(intf, &dev->class_->p->interfaces, node)
			if (intf->add_dev)
				intf->add_dev(dev, intf);
		mutex_unlock(&dev->class_->p->mutex);
	}
done:
	put_device(dev);
	return error;

SysEntryError:
	if (MAJOR(dev->devt))
		device_remove_file(dev, &dev_attr_dev);
DevAttrError:
	device_pm_remove(dev);
	dpm_sysfs_remove(dev);
DPMError:
	bus_remove_device(dev);
BusError:
	device_remove_attrs(dev);
AttrsError:
	device_remove_class_symlinks(dev);
SymlinkError:
	device_remove_file(dev, &dev_attr_uevent);
attrError:
	kobject_uevent(&dev->kobj, KOBJ_REMOVE);
	kobject_del(&dev->kobj);
Error:
	cleanup_glue_dir(dev, kobj);
	put_device(parent);
name_error:
	// Cleared as well as freed: a later device_add on the same record tests p and allocates it
	// anew, and device_release does not free it twice.
	kfree(dev->p);
	dev->p = NULL;
	goto done;
}

int device_register(struct device *dev)
{
	device_initialize(dev);
	return device_add(dev);
}

// NULL passes through get_device and put_device alike, so callers with an optional parent need no
// test.
struct device *get_device(struct device *dev)
{
	return dev ? kobj_to_dev(kobject_get(&dev->kobj)) : NULL;
}

void put_device(struct device *dev)
{
	if (dev)
		kobject_put(&dev->kobj);
}

// Takes the device out of everything device_add put it in and gives back the references on parent
// and glue directory. The caller's own reference stays, so the record remains valid until
// put_device.
void device_del(struct device *dev)
{
	struct device *parent = dev->parent;
	struct kobject *glue_dir = NULL;

	if (dev->bus)
		blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_EVENT_DEL_DEVICE, dev);
	dpm_sysfs_remove(dev);
	// Taken off the parent's list early, so that new walks over the children no longer meet a
	// device that is being dismantled.
	if (parent)
		klist_del(&dev->p->knode_parent);
	if (MAJOR(dev->devt)) {
		devtmpfs_delete_node(dev);
		device_remove_sys_dev_entry(dev);
		device_remove_file(dev, &dev_attr_dev);
	}
	if (dev->class_) {
		struct class_interface *intf;

		device_remove_class_symlinks(dev);
		mutex_lock(&dev->class_->p->mutex);
		list_for_each_entry(intf, &dev->class_->p->interfaces, node)
			if (intf->remove_dev)
				intf->remove_dev(dev, intf);
		klist_del(&dev->knode_class);
		mutex_unlock(&dev->class_->p->mutex);
	}
	device_remove_file(dev, &dev_attr_uevent);
	device_remove_attrs(dev);
	bus_remove_device(dev);
	device_pm_remove(dev);
	// The entry for deferred probing lives in p, which device_release frees; left on its list it
	// would dangle.
	driver_deferred_probe_del(dev);
	if (platform_notify_remove)
		platform_notify_remove(dev);
	if (dev->bus)
		blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_EVENT_REMOVED_DEVICE,
					     dev);
	// Sent while the kobject is still in the tree, because the event carries the device's path.
	kobject_uevent(&dev->kobj, KOBJ_REMOVE);
	// The glue directory's last reference must go under gdp_mutex, so that no device being
	// added meanwhile finds it and takes a reference on a dying directory: the child's own
	// reference on it is dropped first, by kobject_del.
	glue_dir = dev->kobj.parent;
	kobject_del(&dev->kobj);
	cleanup_glue_dir(dev, glue_dir);
	put_device(parent);
}

void device_unregister(struct device *dev)
{
	pr_debug("device: '%s': %s\n", dev_name(dev), __func__);
	device_del(dev);
	// Drops the reference device_initialize created. Unless somebody else holds one, the record is
	// freed here, so dev must not be used after the call.
	put_device(dev);
}
EXPORT_SYMBOL_GPL(device_unregister);

// ---- class devices --------------------------------------------------------------------------

static void device_create_release(struct device *dev)
{
	pr_debug("device: '%s': %s\n", dev_name(dev), __func__);
	kfree(dev);
}

// Common path of the device_create family. It returns a device or an error pointer, never NULL, so
// callers must test with IS_ERR. The groups are handed over through dev->groups, so device_add
// creates their files before it announces the device.
static struct device *device_create_groups_vargs(struct class_ *cls, struct device *parent,
						 dev_t devt, void *drvdata,
						 const struct attribute_group **groups,
						 const char *fmt, va_list args)
{
	struct device *dev;
	int retval = -ENODEV;

	// The class may itself be the error pointer of a failed creation; that and NULL both become
	// -ENODEV.
	if (!cls || IS_ERR(cls))
		goto error;
	dev = (struct device *)kzalloc(sizeof(*dev), GFP_KERNEL);
	if (!dev) {
		retval = -ENOMEM;
		goto error;
	}
	device_initialize(dev);
	dev->devt = devt;
	dev->class_ = cls;
	dev->parent = parent;
	dev->groups = groups;
	// In place before the first step that can fail after device_initialize, since put_device at
	// error_put frees the record through it.
	dev->release = device_create_release;
	dev_set_drvdata(dev, drvdata);

	retval = kobject_set_name_vargs(&dev->kobj, fmt, args);
	if (retval)
		goto error_put;
	retval = device_add(dev);
	if (retval)
		goto error_put;
	return dev;

error_put:
	put_device(dev);
error:
	return (struct device *)ERR_PTR(retval);
}

struct device *device_create_vargs(struct class_ *cls, struct device *parent, dev_t devt,
				   void *drvdata, const char *fmt, va_list args)
{
	return device_create_groups_vargs(cls, parent, devt, drvdata, NULL, fmt, args);
}

struct device *device_create(struct class_ *cls, struct device *parent, dev_t devt,
			     void *drvdata, const char *fmt, ...)
{
	va_list vargs;
	struct device *dev;

	va_start(vargs, fmt);
	dev = device_create_groups_vargs(cls, parent, devt, drvdata, NULL, fmt, vargs);
	va_end(vargs);
	return dev;
}
EXPORT_SYMBOL_GPL(device_create);

struct device *device_create_with_groups(struct class_ *cls, struct device *parent, dev_t devt,
					 void *drvdata, const struct attribute_group **groups,
					 const char *fmt, ...)
{
	va_list vargs;
	struct device *dev;

	va_start(vargs, fmt);
	dev = device_create_groups_vargs(cls, parent, devt, drvdata, groups, fmt, vargs);
	va_end(vargs);
	return dev;
}

// Finds the device by its number on the class's list and unregisters the first match; a number not
// found is ignored.
void device_destroy(struct class_ *cls, dev_t devt)
{
	struct klist_iter iter;
	struct klist_node *n;
	struct device *dev = NULL;

	klist_iter_init(&cls->p->klist_devices, &iter);
	while ((n = klist_next(&iter))) {
		struct device *d = container_of(n, struct device, knode_class);

		if (d->devt == devt) {
			dev = get_device(d);
			break;
		}
	}
	klist_iter_exit(&iter);
	if (dev) {
		// The reference from the search was needed only until the iterator had let go. The one
		// from device_create still keeps the record alive, and device_unregister drops it.
		put_device(dev);
		device_unregister(dev);
	}
}

int device_rename(struct device *dev, const char *new_name)
{
	struct kobject *kobj = &dev->kobj;
	char *old_device_name;
	int error;

	dev = get_device(dev);
	if (!dev)
		return -EINVAL;
	dev_dbg(dev, "renaming to %s\n", new_name);
	old_device_name = kstrdup(dev_name(dev), GFP_KERNEL);
	if (!old_device_name) {
		error = -ENOMEM;
		goto out;
	}
	// The link in the class directory bears the device's name, so it is renamed along with the
	// directory. The namespace goes with it because the same name may exist in another one.
	if (dev->class_) {
		error = sysfs_rename_link_ns(&dev->class_->p->subsys.kobj, kobj, old_device_name,
					     new_name, kobject_namespace(kobj));
		if (error)
			goto out;
	}
	error = kobject_rename(kobj, new_name);
out:
	put_device(dev);
	kfree(old_device_name);
	return error;
}

// Points the "device" link at the new parent. Either parent may be NULL: without a new one the
// link is just gone and the result is 0. device_move calls it a second time with the parents
// swapped to go back.
static int device_move_class_links(struct device *dev, struct device *old_parent,
				   struct device *new_parent)
{
	int error = 0;

	if (old_parent)
		sysfs_remove_link(&dev->kobj, "device");
	if (new_parent)
		error = sysfs_create_link(&dev->kobj, &new_parent->kobj, "device");
	return error;
}

// Moves the device under new_parent (NULL: no parent). The order argument says where the device
// goes in the suspend order.
int device_move(struct device *dev, struct device *new_parent, enum dpm_order dpm_order)
{
	struct device *old_parent;
	struct kobject *new_parent_kobj, *old_parent_kobj;
	int error;

	dev = get_device(dev);
	if (!dev)
		return -EINVAL;

	// Held to the end, so that a suspend cannot see the new parent together with the old order.
	device_pm_lock();
	// On success this reference stays with the device in place of the old parent's, which is
	// dropped at the end; device_del gives it back.
	new_parent = get_device(new_parent);
	new_parent_kobj = get_device_parent(dev, new_parent);
	pr_debug("device: '%s': %s: moving to '%s'\n", dev_name(dev), __func__,
		 new_parent ? dev_name(new_parent) : "<NULL>");
	old_parent_kobj = dev->kobj.parent;
	error = kobject_move(&dev->kobj, new_parent_kobj);
	if (error) {
		cleanup_glue_dir(dev, new_parent_kobj);
		put_device(new_parent);
		goto out;
	}
	old_parent = dev->parent;
	dev->parent = new_parent;
	// klist_remove waits until the node has really left the list, which klist_del does not. The
	// same node is added to another list right below.
	if (old_parent)
		klist_remove(&dev->p->knode_parent);
	if (new_parent)
		klist_add_tail(&dev->p->knode_parent, &new_parent->p->klist_children);

	if (dev->class_) {
		error = device_move_class_links(dev, old_parent, new_parent);
		if (error) {
			// Put everything back as it was. The way back is the directory the device
			// came from (a glue directory, say), not necessarily the old parent's own.
			device_move_class_links(dev, new_parent, old_parent);
			if (kobject_move(&dev->kobj, old_parent_kobj)) {
				// Stuck in the new place: it keeps the references of that place.
				cleanup_glue_dir(dev, old_parent_kobj);
				put_device(old_parent);
				goto out;
			}
			if (new_parent)
				klist_remove(&dev->p->knode_parent);
			dev->parent = old_parent;
			if (old_parent)
				klist_add_tail(&dev->p->knode_parent, &old_parent->p->klist_children);
			cleanup_glue_dir(dev, new_parent_kobj);
			put_device(new_parent);
			goto out;
		}
	}
	// Suspend works through the order from its end, so a parent has to stand before its children.
	// DPM_ORDER_NONE leaves the order as it is.
	switch (dpm_order) {
	case DPM_ORDER_NONE:
		break;
	// Without a new parent there is nothing to order against.
	case DPM_ORDER_DEV_AFTER_PARENT:
		if (new_parent)
			device_pm_move_after(dev, new_parent);
		break;
	// Reaches the same relative order as the case above, but moves the parent and leaves the
	// device where it is.
	case DPM_ORDER_PARENT_BEFORE_DEV:
		if (new_parent)
			device_pm_move_before(new_parent, dev);
		break;
	case DPM_ORDER_DEV_LAST:
		device_pm_move_last(dev);
		break;
	}
	// The reference device_add took on the glue directory the device left goes too, else
	// that directory would outlive its last device.
	cleanup_glue_dir(dev, old_parent_kobj);
	put_device(old_parent);
out:
	device_pm_unlock();
	put_device(dev);
	return error;
}

// ---- root devices ---------------------------------------------------------------------------

struct root_device {
	// Embedded, so root_device_release must free the enclosing record, not dev itself.
	struct device dev;
	struct module *owner;
};

static void root_device_release(struct device *dev)
{
	kfree(container_of(dev, struct root_device, dev));
}

struct device *__root_device_register(const char *name, struct module *owner)
{
	struct root_device *root = (struct root_device *)kzalloc(sizeof(*root), GFP_KERNEL);
	int err;

	if (!root)
		return (struct device *)ERR_PTR(-ENOMEM);
	err = dev_set_name(&root->dev, "%s", name);
	if (err) {
		// The record is not initialised yet and has no reference count, so a plain kfree is right
		// here. After device_register only put_device is, even when that call failed.
		kfree(root);
		return (struct device *)ERR_PTR(err);
	}
	// Must be set before device_register, whose failure path below already frees the record
	// through it.
	root->dev.release = root_device_release;
	err = device_register(&root->dev);
	if (err) {
		put_device(&root->dev);
		return (struct device *)ERR_PTR(err);
	}
	// Modules have no sysfs objects in this image: no "module" link to make.
	root->owner = owner;
	return &root->dev;
}

void root_device_unregister(struct device *dev)
{
	device_unregister(dev);
}

// ---- firmware nodes -------------------------------------------------------------------------

// A new primary takes over the secondary of the one it replaces (or the old node itself when
// that was a secondary standing alone), so that setting or clearing a primary never loses it.
void set_primary_fwnode(struct device *dev, struct fwnode_handle *fwnode)
{
	struct fwnode_handle *fn = dev->fwnode;

	if (fwnode) {
		// If the device has node P with secondary S, setting Q makes Q the device's node with S
		// behind it. Clearing the primary after that leaves S as the device's node.
		fwnode->secondary = fwnode_is_primary(fn) ? fn->secondary : fn;
		dev->fwnode = fwnode;
	} else {
		dev->fwnode = fwnode_is_primary(fn) ? fn->secondary : NULL;
	}
}

void set_secondary_fwnode(struct device *dev, struct fwnode_handle *fwnode)
{
	// The error pointer marks the node as a secondary, and fwnode_is_primary recognises it by
	// that. Without the mark a secondary standing alone would pass for a primary, and
	// set_primary_fwnode would keep its empty secondary instead of the node itself.
	if (fwnode)
		fwnode->secondary = (struct fwnode_handle *)ERR_PTR(-ENODEV);
	// With a primary the node hangs behind it, otherwise it becomes the device's node. NULL clears
	// the same place.
	if (fwnode_is_primary(dev->fwnode))
		dev->fwnode->secondary = fwnode;
	else
		dev->fwnode = fwnode;
}

// ---- device log messages --------------------------------------------------------------------

// The dictionary rides with the record so that a reader of /dev/kmsg can tell which device
// spoke without parsing the text: "SUBSYSTEM=..." and "DEVICE=...", NUL-separated. A device
// with neither class nor bus has none. Returns its length, 0 when there is none or it would not
// fit (the message is then logged without it, after a warning).
static size_t create_syslog_header(const struct device *dev, char *hdr, size_t hdrlen)
{
	const char *subsys;
	size_t pos = 0;

	if (dev->class_)
		subsys = dev->class_->name;
	else if (dev->bus)
		subsys = dev->bus->name;
	else
		return 0;

	pos += (size_t)snprintf(hdr, hdrlen, "SUBSYSTEM=%s", subsys);
	// snprintf returns the length the text needed, not what it wrote, so a cut text shows as pos
	// at or beyond hdrlen.
	if (pos >= hdrlen)
		goto overflow;
	// The NUL that snprintf left behind is the separator.
	pos++;
	// For block device 8:1, "SUBSYSTEM=block" takes 15 characters and its NUL makes pos 16.
	// "DEVICE=b8:1" adds 11, so 27 is returned; the final NUL is not counted.
	if (MAJOR(dev->devt)) {
		char c = strcmp(subsys, "block") == 0 ? 'b' : 'c';

		pos += (size_t)snprintf(hdr + pos, hdrlen - pos, "DEVICE=%c%u:%u", c,
					MAJOR(dev->devt), MINOR(dev->devt));
	} else if (strcmp(subsys, "net") == 0) {
		// Interfaces are renamed; their index stays.
		const struct net_device *net = to_net_dev(dev);

		pos += (size_t)snprintf(hdr + pos, hdrlen - pos, "DEVICE=n%u",
					(unsigned int)net->ifindex);
	} else {
		// Without a number the name has to identify the device, together with its subsystem:
		// device "1-1" on bus "usb" gives "DEVICE=+usb:1-1".
		pos += (size_t)snprintf(hdr + pos, hdrlen - pos, "DEVICE=+%s:%s", subsys,
					dev_name(dev));
	}
	if (pos >= hdrlen)
		goto overflow;
	return pos;

overflow:
	WARN(1, "%s %s: device/subsystem name too long", dev_driver_string(dev), dev_name(dev));
	return 0;
}

int dev_vprintk_emit(int level, const struct device *dev, const char *fmt, va_list args)
{
	char hdr[DEV_PRINTK_DICT_MAX];
	size_t hdrlen = dev ? create_syslog_header(dev, hdr, sizeof(hdr)) : 0;

	// A length of 0 goes with a NULL dictionary, so a message without a device, or with names that
	// are too long, is still logged as plain text.
	return vprintk_emit(0, level, hdrlen ? hdr : NULL, hdrlen, fmt, args);
}

int dev_printk_emit(int level, const struct device *dev, const char *fmt, ...)
{
	va_list args;
	int r;

	va_start(args, fmt);
	r = dev_vprintk_emit(level, dev, fmt, args);
	va_end(args);
	return r;
}

static void __dev_printk(const char *level, const struct device *dev, struct va_format *vaf)
{
	// level is a marker character followed by a digit or 'd', so KERN_ERR gives 3. Callers must
	// guarantee that form: dev_printk checks it, and the functions per level pass constants.
	int lvl = level[1] == 'd' ? LOGLEVEL_DEFAULT : level[1] - '0';

	// %pV expands the caller's format and arguments in place, so the prefix and the message form
	// one record that no other output can split.
	if (dev)
		dev_printk_emit(lvl, dev, "%s %s: %pV", dev_driver_string(dev),
				dev_name(dev), vaf);
	else
		printk("%s(NULL device *): %pV", level, vaf);
}

void dev_printk(const char *level, const struct device *dev, const char *fmt, ...)
{
	struct va_format vaf;
	va_list args;

	// Only a level marker names a level; anything else logs at the default.
	if (!level || level[0] != KERN_SOH_ASCII ||
	    !((level[1] >= '0' && level[1] <= '7') || level[1] == 'd'))
		level = KERN_DEFAULT;
	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	__dev_printk(level, dev, &vaf);
	va_end(args);
}

// Makes one function per level. vaf holds only a pointer to args, so va_end has to wait until
// __dev_printk has formatted the message.
#define define_dev_printk_level(func, kern_level)                                                \
	void func(const struct device *dev, const char *fmt, ...)                               \
	{                                                                                        \
		struct va_format vaf;                                                            \
		va_list args;                                                                    \
		va_start(args, fmt);                                                             \
		vaf.fmt = fmt;                                                                   \
		vaf.va = &args;                                                                  \
		__dev_printk(kern_level, dev, &vaf);                                             \
		va_end(args);                                                                    \
	}

define_dev_printk_level(dev_emerg, KERN_EMERG)
define_dev_printk_level(dev_alert, KERN_ALERT)
define_dev_printk_level(dev_crit, KERN_CRIT)
define_dev_printk_level(dev_err, KERN_ERR)
EXPORT_SYMBOL(dev_err);
define_dev_printk_level(dev_warn, KERN_WARNING)
define_dev_printk_level(dev_notice, KERN_NOTICE)
define_dev_printk_level(_dev_info, KERN_INFO)
EXPORT_SYMBOL(_dev_info);

// ---- start-up -------------------------------------------------------------------------------

int __init devices_init(void)
{
	// Has to run before the first device is initialised, because device_initialize copies
	// devices_kset into the device and links by number need the directories made below.
	devices_kset = kset_create_and_add("devices", &device_uevent_ops, NULL);
	if (!devices_kset)
		return -ENOMEM;
	dev_kobj = kobject_create_and_add("dev", NULL);
	if (!dev_kobj)
		goto dev_kobj_err;
	sysfs_dev_block_kobj = kobject_create_and_add("block", dev_kobj);
	if (!sysfs_dev_block_kobj)
		goto block_kobj_err;
	sysfs_dev_char_kobj = kobject_create_and_add("char", dev_kobj);
	if (!sysfs_dev_char_kobj)
		goto char_kobj_err;
	return 0;

// Undone in reverse: "block" lies inside "dev" and goes first. Every failure is reported as
// -ENOMEM, since the creation calls return only NULL.
char_kobj_err:
	kobject_put(sysfs_dev_block_kobj);
block_kobj_err:
	kobject_put(dev_kobj);
dev_kobj_err:
	kset_unregister(devices_kset);
	return -ENOMEM;
}
