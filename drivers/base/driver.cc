// Driver registration: a driver's entry on its bus, its own files and groups, the walks over the
// devices it is bound to, and its links to the module it comes from.
//
// A driver is registered while drv->p is set. Its bound-device list holds no device references:
// a device leaves it (under the device lock) before the device can go away.
#include "base.h"
#include <norvo/bug.h>
#include <norvo/errno.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/sysfs.h>
#include <norvo/module.h>
#include <norvo/slab.h>

static struct device *next_device(struct klist_iter *i)
{
	struct klist_node *n = klist_next(i);

	return n ? to_device_private_driver(n)->device : NULL;
}

int driver_for_each_device(struct device_driver *drv, struct device *start, void *data,
			   int (*fn)(struct device *dev, void *data))
{
	struct klist_iter i;
	struct device *dev;
	int error = 0;

	if (!drv || !drv->p)
		return -EINVAL;
	klist_iter_init_node(&drv->p->klist_devices, &i,
			     start && start->p ? &start->p->knode_driver : NULL);
	while (!error && (dev = next_device(&i)))
		error = fn(dev, data);
	klist_iter_exit(&i);
	return error;
}

struct device *driver_find_device(struct device_driver *drv, struct device *start, void *data,
				  int (*match)(struct device *dev, void *data))
{
	struct klist_iter i;
	struct device *dev;

	if (!drv || !drv->p)
		return NULL;
	klist_iter_init_node(&drv->p->klist_devices, &i,
			     start && start->p ? &start->p->knode_driver : NULL);
	while ((dev = next_device(&i)))
		if (match(dev, data) && get_device(dev))
			break;
	klist_iter_exit(&i);
	return dev;
}

int driver_create_file(struct device_driver *drv, const struct driver_attribute *attr)
{
	if (!drv)
		return -EINVAL;
	return sysfs_create_file(&drv->p->kobj, &attr->attr);
}

void driver_remove_file(struct device_driver *drv, const struct driver_attribute *attr)
{
	if (drv)
		sysfs_remove_file(&drv->p->kobj, &attr->attr);
}

int driver_add_groups(struct device_driver *drv, const struct attribute_group **groups)
{
	return sysfs_create_groups(&drv->p->kobj, groups);
}

void driver_remove_groups(struct device_driver *drv, const struct attribute_group **groups)
{
	sysfs_remove_groups(&drv->p->kobj, groups);
}

// "<bus>:<driver>", the name of a driver's link in its module's "drivers" directory.
static char *module_driver_link_name(struct device_driver *drv)
{
	return kasprintf(GFP_KERNEL, "%s:%s", drv->bus->name, drv->name);
}

// A driver and its module point at each other in /sys: "module" in the driver's directory, and
// "<bus>:<driver>" in the module's "drivers" directory. A built-in driver names its would-be
// module by mod_name. Nothing here may fail a registration: the links are for tools only.
void module_add_driver(struct module *mod, struct device_driver *drv)
{
	struct kobject *mkobj = NULL;

	drv->p->mkobj = NULL;
	if (mod) {
		mkobj = &mod->mkobj.kobj;
	} else if (drv->mod_name && module_kset) {
		mkobj = kset_find_obj(module_kset, drv->mod_name);
		if (mkobj) {
			drv->p->mkobj = mkobj;
			kobject_put(mkobj);
		}
	}
	if (!mkobj)
		return;
	struct module_kobject *mk = container_of(mkobj, struct module_kobject, kobj);
	(void)sysfs_create_link(&drv->p->kobj, mkobj, "module");
	char *name = module_driver_link_name(drv);
	if (!name)
		return;
	if (!mk->drivers_dir)
		mk->drivers_dir = kobject_create_and_add("drivers", mkobj);
	if (mk->drivers_dir)
		(void)sysfs_create_link(mk->drivers_dir, &drv->p->kobj, name);
	kfree(name);
}

void module_remove_driver(struct device_driver *drv)
{
	struct kobject *mkobj;

	if (!drv)
		return;
	sysfs_remove_link(&drv->p->kobj, "module");
	if (drv->owner)
		mkobj = &drv->owner->mkobj.kobj;
	else
		mkobj = drv->p->mkobj;
	if (!mkobj)
		return;
	struct module_kobject *mk = container_of(mkobj, struct module_kobject, kobj);
	if (!mk->drivers_dir)
		return;
	char *name = module_driver_link_name(drv);
	if (name) {
		sysfs_remove_link(mk->drivers_dir, name);
		kfree(name);
	}
}

struct device_driver *driver_find(const char *name, struct bus_type *bus)
{
	struct kobject *k;

	if (!bus || !bus->p)
		return NULL;
	k = kset_find_obj(bus->p->drivers_kset, name);
	if (!k)
		return NULL;
	// The driver stays registered while its bus holds it; the caller keeps no reference.
	kobject_put(k);
	return to_driver(k)->driver;
}

int driver_register(struct device_driver *drv)
{
	int ret;

	BUG_ON(!drv->bus->p);
	if ((drv->bus->probe && drv->probe) || (drv->bus->remove && drv->remove) ||
	    (drv->bus->shutdown && drv->shutdown))
		printk(KERN_WARNING "Driver '%s' needs updating - please use bus_type methods\n",
		       drv->name);
	if (driver_find(drv->name, drv->bus)) {
		printk(KERN_ERR "Error: Driver '%s' is already registered, aborting...\n",
		       drv->name);
		return -EBUSY;
	}
	ret = bus_add_driver(drv);
	if (ret)
		return ret;
	ret = driver_add_groups(drv, drv->groups);
	if (ret) {
		bus_remove_driver(drv);
		return ret;
	}
	kobject_uevent(&drv->p->kobj, KOBJ_ADD);
	return 0;
}

void driver_unregister(struct device_driver *drv)
{
	if (!drv || !drv->p) {
		WARN(1, "Unexpected driver unregister!\n");
		return;
	}
	driver_remove_groups(drv, drv->groups);
	bus_remove_driver(drv);
}
