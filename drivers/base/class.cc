// Device classes: /sys/class/<name>, a link there for each device of the class, and the glue
// directories that hold class devices below their parents.
#include "base.h"
#include <norvo/init.h>
#include <norvo/kernel.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/bug.h>
#include <norvo/printk.h>
#include <norvo/export.h>

// Registers device classes as directories below class_kset and lets callers walk the devices in
// them. __class_register ties a class_ to a reference-counted subsys_private through cls->p, which
// holds the device klist, the interface list and the mutex. The class_dev_iter functions step
// through that klist, and the for-each, find and interface calls are built on them. When the last
// reference to the kset goes, class_release clears the tie and frees the private part.
// classes_init has to run before a class is registered.
static struct kset *class_kset;

#define to_class_attr(_attr) container_of(_attr, struct class_attribute, attr)

static ssize_t class_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct class_attribute *class_attr = to_class_attr(attr);
	struct subsys_private *cp = to_subsys_private(kobj);

	// An attribute without a show method reads as -EIO; writing one without a store method does
	// the same.
	return class_attr->show ? class_attr->show(cp->class_, class_attr, buf) : -EIO;
}

static ssize_t class_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf,
				size_t count)
{
	struct class_attribute *class_attr = to_class_attr(attr);
	struct subsys_private *cp = to_subsys_private(kobj);

	return class_attr->store ? class_attr->store(cp->class_, class_attr, buf, count) : -EIO;
}

static void class_release(struct kobject *kobj)
{
	struct subsys_private *cp = to_subsys_private(kobj);
	struct class_ *cls = cp->class_;

	pr_debug("class '%s': release.\n", cls->name);
	// A class whose registration failed, or that was unregistered, is no longer walked.
	cls->p = NULL;
	// The callback may free cls, as class_create_release does, so cls must not be touched after
	// it; cp is a separate allocation and goes last.
	if (cls->class_release)
		cls->class_release(cls);
	else
		pr_debug("class '%s' does not have a release() function, be careful\n", cls->name);
	kfree(cp);
}

static const struct kobj_ns_type_operations *class_child_ns_type(struct kobject *kobj)
{
	return to_subsys_private(kobj)->class_->ns_type;
}

static const struct sysfs_ops class_sysfs_ops = {
	.show = class_attr_show,
	.store = class_attr_store,
};

static struct kobj_type class_ktype = {
	.release = class_release,
	.sysfs_ops = &class_sysfs_ops,
	.child_ns_type = class_child_ns_type,
};

// A NULL p means the class is not registered or already released. The reference pins cp, and puts
// off class_release, until class_put.
static struct class_ *class_get(struct class_ *cls)
{
	if (!cls || !cls->p)
		return NULL;
	kset_get(&cls->p->subsys);
	return cls;
}

static void class_put(struct class_ *cls)
{
	if (cls)
		kset_put(&cls->p->subsys);
}

int class_create_file_ns(struct class_ *cls, const struct class_attribute *attr, const void *ns)
{
	if (!cls)
		return -EINVAL;
	return sysfs_create_file_ns(&cls->p->subsys.kobj, &attr->attr, ns);
}

void class_remove_file_ns(struct class_ *cls, const struct class_attribute *attr, const void *ns)
{
	if (cls)
		sysfs_remove_file_ns(&cls->p->subsys.kobj, &attr->attr, ns);
}

static int add_class_attrs(struct class_ *cls)
{
	int error = 0;
	int i;

	if (!cls->class_attrs)
		return 0;
	for (i = 0; cls->class_attrs[i].attr.name; i++) {
		error = class_create_file(cls, &cls->class_attrs[i]);
		if (error) {
			// Removes what was made before the failure: if entry 2 fails, 1 and 0 are taken away
			// again. The array ends at the first entry without a name.
			while (--i >= 0)
				class_remove_file(cls, &cls->class_attrs[i]);
			break;
		}
	}
	return error;
}

static void remove_class_attrs(struct class_ *cls)
{
	if (cls->class_attrs)
		for (int i = 0; cls->class_attrs[i].attr.name; i++)
			class_remove_file(cls, &cls->class_attrs[i]);
}

// With its put counterpart, makes a klist node hold a reference to its device. An iterator keeps
// its current node alive, so the device cannot vanish while a walk is standing on it.
static void klist_class_dev_get(struct klist_node *n)
{
	get_device(container_of(n, struct device, knode_class));
}

static void klist_class_dev_put(struct klist_node *n)
{
	put_device(container_of(n, struct device, knode_class));
}

int __class_register(struct class_ *cls, struct lock_class_key *)
{
	struct subsys_private *cp;
	int error;

	pr_debug("device class '%s': registering\n", cls->name);
	cp = (struct subsys_private *)kzalloc(sizeof(*cp), GFP_KERNEL);
	if (!cp)
		return -ENOMEM;
	klist_init(&cp->klist_devices, klist_class_dev_get, klist_class_dev_put);
	INIT_LIST_HEAD(&cp->interfaces);
	// Only initialised, not registered, so this kset gets no directory of its own.
	kset_init(&cp->glue_dirs);
	mutex_init(&cp->mutex);
	error = kobject_set_name(&cp->subsys.kobj, "%s", cls->name);
	if (error) {
		kfree(cp);
		return error;
	}
	// A class without its own device-number directory puts its links in /sys/dev/char.
	if (!cls->dev_kobj)
		cls->dev_kobj = sysfs_dev_char_kobj;
	// Needed before kset_register, which creates the directory: the kset places it under
	// /sys/class, and the ktype brings the attribute operations and the release.
	cp->subsys.kobj.kset = class_kset;
	cp->subsys.kobj.ktype = &class_ktype;
	cp->class_ = cls;
	cls->p = cp;

	error = kset_register(&cp->subsys);
	if (error) {
		kfree(cp);
		cls->p = NULL;
		return error;
	}
	// The temporary reference keeps the class alive should an attribute's creation fail and
	// take the class down with it.
	kobject_get(&cp->subsys.kobj);
	error = add_class_attrs(cls);
	kobject_put(&cp->subsys.kobj);
	if (error) {
		class_unregister(cls);
		return error;
	}
	return 0;
}

// The files go first, while cls->p is still valid. If kset_unregister drops the last reference,
// class_release runs within this call and may free cls; an interface still registered delays that
// until it lets go.
void class_unregister(struct class_ *cls)
{
	pr_debug("device class '%s': unregistering\n", cls->name);
	remove_class_attrs(cls);
	kset_unregister(&cls->p->subsys);
}

static void class_create_release(struct class_ *cls)
{
	pr_debug("%s called for %s\n", __func__, cls->name);
	kfree(cls);
}

struct class_ *__class_create(struct module *owner, const char *name, struct lock_class_key *key)
{
	struct class_ *cls = (struct class_ *)kzalloc(sizeof(*cls), GFP_KERNEL);
	int retval;

	if (!cls)
		return (struct class_ *)ERR_PTR(-ENOMEM);
	cls->name = name;
	cls->owner = owner;
	cls->class_release = class_create_release;
	// cls was zeroed and has no class_attrs, so __class_register cannot fail in the attribute
	// step, where class_unregister would already have released cls. On an error cls is therefore
	// still ours to free.
	retval = __class_register(cls, key);
	if (retval) {
		kfree(cls);
		return (struct class_ *)ERR_PTR(retval);
	}
	return cls;
}
EXPORT_SYMBOL_GPL(__class_create);

// Takes the result of __class_create as it is, error pointer included. There is no kfree here
// because class_create_release frees the class with the last reference.
void class_destroy(struct class_ *cls)
{
	if (!cls || IS_ERR(cls))
		return;
	class_unregister(cls);
}
EXPORT_SYMBOL_GPL(class_destroy);

// With a start device the walk begins after it, not at it, so a search can resume from its last
// hit; start must be on this class's list. Pair each call with class_dev_iter_exit, which drops
// the iterator's hold on its node.
void class_dev_iter_init(struct class_dev_iter *iter, struct class_ *cls, struct device *start,
			 const struct device_type *type)
{
	struct klist_node *start_knode = start ? &start->knode_class : NULL;

	klist_iter_init_node(&cls->p->klist_devices, &iter->ki, start_knode);
	iter->type = type;
}

// The device is held only through the iterator's position: the next step or class_dev_iter_exit
// lets it go, so a caller keeping it longer needs its own get_device.
struct device *class_dev_iter_next(struct class_dev_iter *iter)
{
	struct klist_node *knode;
	struct device *dev;

	while (true) {
		knode = klist_next(&iter->ki);
		if (!knode)
			return NULL;
		dev = container_of(knode, struct device, knode_class);
		if (!iter->type || iter->type == dev->type)
			return dev;
	}
}

void class_dev_iter_exit(struct class_dev_iter *iter)
{
	klist_iter_exit(&iter->ki);
}

int class_for_each_device(struct class_ *cls, struct device *start, void *data,
			  int (*fn)(struct device *, void *))
{
	struct class_dev_iter iter;
	struct device *dev;
	int error = 0;

	if (!cls)
		return -EINVAL;
	if (!cls->p) {
		WARN(1, "%s called for class '%s' before it was initialized", __func__, cls->name);
		return -EINVAL;
	}
	class_dev_iter_init(&iter, cls, start, NULL);
	while ((dev = class_dev_iter_next(&iter))) {
		// A non-zero result ends the walk early and becomes the return value.
		error = fn(dev, data);
		if (error)
			break;
	}
	class_dev_iter_exit(&iter);
	return error;
}

struct device *class_find_device(struct class_ *cls, struct device *start, const void *data,
				 int (*match)(struct device *, const void *))
{
	struct class_dev_iter iter;
	struct device *dev;

	if (!cls)
		return NULL;
	if (!cls->p) {
		WARN(1, "%s called for class '%s' before it was initialized", __func__, cls->name);
		return NULL;
	}
	class_dev_iter_init(&iter, cls, start, NULL);
	while ((dev = class_dev_iter_next(&iter))) {
		if (match(dev, data)) {
			// Taken before class_dev_iter_exit drops the iterator's hold; the caller owes a
			// put_device. With no match the loop ends with dev NULL, which is returned.
			get_device(dev);
			break;
		}
	}
	class_dev_iter_exit(&iter);
	return dev;
}

// The class mutex makes an interface's view exact: every device of the class reaches add_dev
// exactly once, whether it was there before the interface or came after it.
int class_interface_register(struct class_interface *intf)
{
	struct class_ *parent;
	struct class_dev_iter iter;
	struct device *dev;

	if (!intf || !intf->class_)
		return -ENODEV;
	// On success this reference stays until class_interface_unregister puts it, so the class
	// outlives its interfaces.
	parent = class_get(intf->class_);
	if (!parent)
		return -EINVAL;
	mutex_lock(&parent->p->mutex);
	list_add_tail(&intf->node, &parent->p->interfaces);
	if (intf->add_dev) {
		// add_dev runs with the class mutex held: registering or unregistering an interface of the
		// same class from it would deadlock.
		class_dev_iter_init(&iter, parent, NULL, NULL);
		while ((dev = class_dev_iter_next(&iter)))
			intf->add_dev(dev, intf);
		class_dev_iter_exit(&iter);
	}
	mutex_unlock(&parent->p->mutex);
	return 0;
}

void class_interface_unregister(struct class_interface *intf)
{
	struct class_ *parent = intf->class_;
	struct class_dev_iter iter;
	struct device *dev;

	if (!parent)
		return;
	mutex_lock(&parent->p->mutex);
	list_del_init(&intf->node);
	// Each device still in the class gets remove_dev, so the interface need not keep its own list
	// of what add_dev saw.
	if (intf->remove_dev) {
		class_dev_iter_init(&iter, parent, NULL, NULL);
		while ((dev = class_dev_iter_next(&iter)))
			intf->remove_dev(dev, intf);
		class_dev_iter_exit(&iter);
	}
	mutex_unlock(&parent->p->mutex);
	class_put(parent);
}

ssize_t show_class_attr_string(struct class_ *, struct class_attribute *attr, char *buf)
{
	// Works only for an attribute embedded in a class_attribute_string; for any other,
	// container_of would give a wrong pointer.
	struct class_attribute_string *cs = container_of(attr, struct class_attribute_string, attr);

	return snprintf(buf, PAGE_SIZE, "%s\n", cs->str);
}

// ---- compatibility directories: plain links under /sys/class for names that moved -------------

struct class_compat {
	struct kobject *kobj;
};

struct class_compat *class_compat_register(const char *name)
{
	struct class_compat *cls = (struct class_compat *)kmalloc(sizeof(*cls), GFP_KERNEL);

	if (!cls)
		return NULL;
	// A bare directory without a subsys_private, so it has no device list and the iterators do not
	// apply to it.
	cls->kobj = kobject_create_and_add(name, &class_kset->kobj);
	if (!cls->kobj) {
		kfree(cls);
		return NULL;
	}
	return cls;
}

void class_compat_unregister(struct class_compat *cls)
{
	kobject_put(cls->kobj);
	kfree(cls);
}

int class_compat_create_link(struct class_compat *cls, struct device *dev,
			     struct device *device_link)
{
	int error;

	error = sysfs_create_link(cls->kobj, &dev->kobj, dev_name(dev));
	if (error)
		return error;
	// Both links or neither: if the "device" link fails, the one in the class directory is taken
	// back.
	if (device_link) {
		error = sysfs_create_link(&dev->kobj, &device_link->kobj, "device");
		if (error)
			sysfs_remove_link(cls->kobj, dev_name(dev));
	}
	return error;
}

void class_compat_remove_link(struct class_compat *cls, struct device *dev,
			      struct device *device_link)
{
	// Pass a device_link if one was given at creation, or the "device" link stays behind.
	if (device_link)
		sysfs_remove_link(&dev->kobj, "device");
	sysfs_remove_link(cls->kobj, dev_name(dev));
}

// Must come before the first class or compatibility directory, since both are placed under
// class_kset.
int __init classes_init(void)
{
	class_kset = kset_create_and_add("class", NULL, NULL);
	if (!class_kset)
		return -ENOMEM;
	return 0;
}
