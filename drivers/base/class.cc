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

static struct kset *class_kset;

#define to_class_attr(_attr) container_of(_attr, struct class_attribute, attr)

static ssize_t class_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct class_attribute *class_attr = to_class_attr(attr);
	struct subsys_private *cp = to_subsys_private(kobj);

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

int class_create_file(struct class_ *cls, const struct class_attribute *attr)
{
	if (!cls)
		return -EINVAL;
	return sysfs_create_file(&cls->p->subsys.kobj, &attr->attr);
}

void class_remove_file(struct class_ *cls, const struct class_attribute *attr)
{
	if (cls)
		sysfs_remove_file(&cls->p->subsys.kobj, &attr->attr);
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

static void klist_class_dev_get(struct klist_node *n)
{
	get_device(container_of(n, struct device, knode_class));
}

static void klist_class_dev_put(struct klist_node *n)
{
	put_device(container_of(n, struct device, knode_class));
}

int class_register(struct class_ *cls)
{
	struct subsys_private *cp;
	int error;

	pr_debug("device class '%s': registering\n", cls->name);
	cp = (struct subsys_private *)kzalloc(sizeof(*cp), GFP_KERNEL);
	if (!cp)
		return -ENOMEM;
	klist_init(&cp->klist_devices, klist_class_dev_get, klist_class_dev_put);
	INIT_LIST_HEAD(&cp->interfaces);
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
	error = add_class_attrs(cls);
	if (error) {
		kset_unregister(&cp->subsys);
		return error;
	}
	return 0;
}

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

struct class_ *class_create(struct module *owner, const char *name)
{
	struct class_ *cls = (struct class_ *)kzalloc(sizeof(*cls), GFP_KERNEL);
	int retval;

	if (!cls)
		return (struct class_ *)ERR_PTR(-ENOMEM);
	cls->name = name;
	cls->owner = owner;
	cls->class_release = class_create_release;
	retval = class_register(cls);
	if (retval) {
		kfree(cls);
		return (struct class_ *)ERR_PTR(retval);
	}
	return cls;
}

void class_destroy(struct class_ *cls)
{
	if (!cls || IS_ERR(cls))
		return;
	class_unregister(cls);
}

static struct device *class_next_device(struct klist_iter *i)
{
	struct klist_node *n = klist_next(i);

	return n ? container_of(n, struct device, knode_class) : NULL;
}

struct device *class_find_device(struct class_ *cls, struct device *start, const void *data,
				 int (*match)(struct device *, const void *))
{
	struct klist_iter i;
	struct device *dev;

	if (!cls || !cls->p)
		return NULL;
	klist_iter_init_node(&cls->p->klist_devices, &i, start ? &start->knode_class : NULL);
	while ((dev = class_next_device(&i)))
		if (match(dev, data)) {
			get_device(dev);
			break;
		}
	klist_iter_exit(&i);
	return dev;
}

int class_interface_register(struct class_interface *intf)
{
	struct class_ *parent = intf->class_;
	struct klist_iter i;
	struct device *dev;

	if (!parent || !parent->p)
		return -EINVAL;
	mutex_lock(&parent->p->mutex);
	list_add_tail(&intf->node, &parent->p->interfaces);
	if (intf->add_dev) {
		klist_iter_init(&parent->p->klist_devices, &i);
		while ((dev = class_next_device(&i)))
			intf->add_dev(dev, intf);
		klist_iter_exit(&i);
	}
	mutex_unlock(&parent->p->mutex);
	return 0;
}

void class_interface_unregister(struct class_interface *intf)
{
	struct class_ *parent = intf->class_;
	struct klist_iter i;
	struct device *dev;

	if (!parent || !parent->p)
		return;
	mutex_lock(&parent->p->mutex);
	list_del_init(&intf->node);
	if (intf->remove_dev) {
		klist_iter_init(&parent->p->klist_devices, &i);
		while ((dev = class_next_device(&i)))
			intf->remove_dev(dev, intf);
		klist_iter_exit(&i);
	}
	mutex_unlock(&parent->p->mutex);
}

int __init classes_init(void)
{
	class_kset = kset_create_and_add("class", NULL, NULL);
	if (!class_kset)
		return -ENOMEM;
	return 0;
}
