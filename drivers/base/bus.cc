// Buses: their sysfs directories, the devices and drivers on them, driver binding, and the
// system subsystems below /sys/devices/system.
#include "base.h"
#include <norvo/init.h>
#include <norvo/kernel.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/bug.h>
#include <norvo/printk.h>

static struct kset *bus_kset;
struct kset *system_kset;

// ---- bus and driver attribute dispatch -------------------------------------------------------

#define to_bus_attr(_attr) container_of(_attr, struct bus_attribute, attr)
#define to_drv_attr(_attr) container_of(_attr, struct driver_attribute, attr)

static ssize_t bus_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct bus_attribute *bus_attr = to_bus_attr(attr);
	struct subsys_private *subsys_priv = to_subsys_private(kobj);

	return bus_attr->show ? bus_attr->show(subsys_priv->bus, buf) : -EIO;
}

static ssize_t bus_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf,
			      size_t count)
{
	struct bus_attribute *bus_attr = to_bus_attr(attr);
	struct subsys_private *subsys_priv = to_subsys_private(kobj);

	return bus_attr->store ? bus_attr->store(subsys_priv->bus, buf, count) : -EIO;
}

static const struct sysfs_ops bus_sysfs_ops = {
	.show = bus_attr_show,
	.store = bus_attr_store,
};

static void bus_release(struct kobject *kobj)
{
	struct subsys_private *priv = to_subsys_private(kobj);
	struct bus_type *bus = priv->bus;

	kfree(priv);
	bus->p = NULL;
}

static struct kobj_type bus_ktype = {
	.release = bus_release,
	.sysfs_ops = &bus_sysfs_ops,
};

static int bus_uevent_filter(struct kset *, struct kobject *kobj)
{
	return kobj->ktype == &bus_ktype;
}

static const struct kset_uevent_ops bus_uevent_ops = {
	.filter = bus_uevent_filter,
};

static ssize_t drv_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct driver_attribute *drv_attr = to_drv_attr(attr);

	return drv_attr->show ? drv_attr->show(to_driver(kobj)->driver, buf) : -EIO;
}

static ssize_t drv_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf,
			      size_t count)
{
	struct driver_attribute *drv_attr = to_drv_attr(attr);

	return drv_attr->store ? drv_attr->store(to_driver(kobj)->driver, buf, count) : -EIO;
}

static const struct sysfs_ops driver_sysfs_ops = {
	.show = drv_attr_show,
	.store = drv_attr_store,
};

static void driver_release(struct kobject *kobj)
{
	struct driver_private *drv_priv = to_driver(kobj);

	pr_debug("driver: '%s': %s\n", kobject_name(kobj), __func__);
	kfree(drv_priv);
}

static struct kobj_type driver_ktype = {
	.release = driver_release,
	.sysfs_ops = &driver_sysfs_ops,
};

// ---- devices on a bus -----------------------------------------------------------------------

static struct device *next_device(struct klist_iter *i)
{
	struct klist_node *n = klist_next(i);

	return n ? to_device_private_bus(n)->device : NULL;
}

int bus_for_each_dev(struct bus_type *bus, struct device *start, void *data,
		     int (*fn)(struct device *dev, void *data))
{
	struct klist_iter i;
	struct device *dev;
	int error = 0;

	if (!bus || !bus->p)
		return -EINVAL;
	klist_iter_init_node(&bus->p->klist_devices, &i,
			     start && start->p ? &start->p->knode_bus : NULL);
	while ((dev = next_device(&i)) && !error)
		error = fn(dev, data);
	klist_iter_exit(&i);
	return error;
}

struct device *bus_find_device_by_name(struct bus_type *bus, struct device *start,
				       const char *name)
{
	struct klist_iter i;
	struct device *dev;

	if (!bus || !bus->p)
		return NULL;
	klist_iter_init_node(&bus->p->klist_devices, &i,
			     start && start->p ? &start->p->knode_bus : NULL);
	while ((dev = next_device(&i)))
		if (!strcmp(dev_name(dev), name) && get_device(dev))
			break;
	klist_iter_exit(&i);
	return dev;
}

static int device_add_attrs_of_bus(struct bus_type *bus, struct device *dev)
{
	int error = 0;
	int i;

	if (!bus->dev_attrs)
		return 0;
	for (i = 0; bus->dev_attrs[i].attr.name; i++) {
		error = device_create_file(dev, &bus->dev_attrs[i]);
		if (error) {
			while (--i >= 0)
				device_remove_file(dev, &bus->dev_attrs[i]);
			break;
		}
	}
	return error;
}

static void device_remove_attrs_of_bus(struct bus_type *bus, struct device *dev)
{
	if (bus->dev_attrs)
		for (int i = 0; bus->dev_attrs[i].attr.name; i++)
			device_remove_file(dev, &bus->dev_attrs[i]);
}

int bus_add_device(struct device *dev)
{
	struct bus_type *bus = dev->bus;
	int error;

	if (!bus)
		return 0;
	pr_debug("bus: '%s': add device %s\n", bus->name, dev_name(dev));
	error = device_add_attrs_of_bus(bus, dev);
	if (error)
		return error;
	error = sysfs_create_groups(&dev->kobj, bus->dev_groups);
	if (error)
		goto out_attrs;
	error = sysfs_create_link(&bus->p->devices_kset->kobj, &dev->kobj, dev_name(dev));
	if (error)
		goto out_groups;
	error = sysfs_create_link(&dev->kobj, &bus->p->subsys.kobj, "subsystem");
	if (error)
		goto out_subsys;
	klist_add_tail(&dev->p->knode_bus, &bus->p->klist_devices);
	return 0;

out_subsys:
	sysfs_remove_link(&bus->p->devices_kset->kobj, dev_name(dev));
out_groups:
	sysfs_remove_groups(&dev->kobj, bus->dev_groups);
out_attrs:
	device_remove_attrs_of_bus(bus, dev);
	return error;
}

void bus_probe_device(struct device *dev)
{
	struct bus_type *bus = dev->bus;
	struct subsys_interface *sif;

	if (!bus)
		return;
	if (bus->p->drivers_autoprobe)
		device_attach(dev);
	mutex_lock(&bus->p->mutex);
	list_for_each_entry(sif, &bus->p->interfaces, node)
		if (sif->add_dev)
			sif->add_dev(dev, sif);
	mutex_unlock(&bus->p->mutex);
}

void bus_remove_device(struct device *dev)
{
	struct bus_type *bus = dev->bus;
	struct subsys_interface *sif;

	if (!bus)
		return;
	mutex_lock(&bus->p->mutex);
	list_for_each_entry(sif, &bus->p->interfaces, node)
		if (sif->remove_dev)
			sif->remove_dev(dev, sif);
	mutex_unlock(&bus->p->mutex);

	sysfs_remove_link(&dev->kobj, "subsystem");
	sysfs_remove_link(&dev->bus->p->devices_kset->kobj, dev_name(dev));
	device_remove_attrs_of_bus(dev->bus, dev);
	sysfs_remove_groups(&dev->kobj, dev->bus->dev_groups);
	if (klist_node_attached(&dev->p->knode_bus))
		klist_del(&dev->p->knode_bus);
	pr_debug("bus: '%s': remove device %s\n", dev->bus->name, dev_name(dev));
	device_release_driver(dev);
}

// ---- binding --------------------------------------------------------------------------------

static int driver_sysfs_add(struct device *dev)
{
	int ret = sysfs_create_link(&dev->driver->p->kobj, &dev->kobj, kobject_name(&dev->kobj));

	if (ret)
		return ret;
	ret = sysfs_create_link(&dev->kobj, &dev->driver->p->kobj, "driver");
	if (ret)
		sysfs_remove_link(&dev->driver->p->kobj, kobject_name(&dev->kobj));
	return ret;
}

static void driver_sysfs_remove(struct device *dev)
{
	struct device_driver *drv = dev->driver;

	if (drv) {
		sysfs_remove_link(&drv->p->kobj, kobject_name(&dev->kobj));
		sysfs_remove_link(&dev->kobj, "driver");
	}
}

int driver_probe_device(struct device_driver *drv, struct device *dev)
{
	int ret;

	dev->driver = drv;
	ret = driver_sysfs_add(dev);
	if (ret) {
		dev->driver = NULL;
		return ret;
	}
	if (dev->bus->probe)
		ret = dev->bus->probe(dev);
	else if (drv->probe)
		ret = drv->probe(dev);
	if (ret) {
		driver_sysfs_remove(dev);
		dev->driver = NULL;
		dev_set_drvdata(dev, NULL);
		// A driver that does not want the device is not an error of the bus.
		return ret == -ENODEV || ret == -ENXIO ? 0 : ret;
	}
	klist_add_tail(&dev->p->knode_driver, &drv->p->klist_devices);
	blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_EVENT_BOUND_DRIVER, dev);
	kobject_uevent(&dev->kobj, KOBJ_CHANGE);
	return 1;
}

static int driver_match_device(struct device_driver *drv, struct device *dev)
{
	return drv->bus->match ? drv->bus->match(dev, drv) : 1;
}

static struct device_driver *next_driver(struct klist_iter *i)
{
	struct klist_node *n = klist_next(i);

	return n ? container_of(n, struct driver_private, knode_bus)->driver : NULL;
}

int device_attach(struct device *dev)
{
	struct klist_iter i;
	struct device_driver *drv;
	int ret = 0;

	device_lock(dev);
	if (dev->driver) {
		device_unlock(dev);
		return 1;
	}
	klist_iter_init(&dev->bus->p->klist_drivers, &i);
	while ((drv = next_driver(&i)) && !ret)
		if (driver_match_device(drv, dev))
			ret = driver_probe_device(drv, dev);
	klist_iter_exit(&i);
	device_unlock(dev);
	return ret;
}

static int __driver_attach(struct device *dev, void *data)
{
	struct device_driver *drv = (struct device_driver *)data;

	if (!driver_match_device(drv, dev))
		return 0;
	device_lock(dev);
	if (!dev->driver)
		driver_probe_device(drv, dev);
	device_unlock(dev);
	return 0;
}

int driver_attach(struct device_driver *drv)
{
	return bus_for_each_dev(drv->bus, NULL, drv, __driver_attach);
}

static void __device_release_driver(struct device *dev)
{
	struct device_driver *drv = dev->driver;

	if (!drv)
		return;
	blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_EVENT_UNBIND_DRIVER, dev);
	driver_sysfs_remove(dev);
	if (dev->bus && dev->bus->remove)
		dev->bus->remove(dev);
	else if (drv->remove)
		drv->remove(dev);
	dev->driver = NULL;
	dev_set_drvdata(dev, NULL);
	klist_remove(&dev->p->knode_driver);
	blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_EVENT_UNBOUND_DRIVER, dev);
}

void device_release_driver(struct device *dev)
{
	device_lock(dev);
	__device_release_driver(dev);
	device_unlock(dev);
}

void driver_detach(struct device_driver *drv)
{
	while (true) {
		struct device_private *dev_prv;
		struct device *dev;
		struct klist_node *n;
		struct klist_iter i;

		klist_iter_init(&drv->p->klist_devices, &i);
		n = klist_next(&i);
		dev = n ? get_device(to_device_private_driver(n)->device) : NULL;
		klist_iter_exit(&i);
		if (!dev)
			break;
		dev_prv = dev->p;
		(void)dev_prv;
		device_release_driver(dev);
		put_device(dev);
	}
}

// ---- drivers --------------------------------------------------------------------------------

static void klist_devices_get(struct klist_node *n)
{
	get_device(to_device_private_bus(n)->device);
}

static void klist_devices_put(struct klist_node *n)
{
	put_device(to_device_private_bus(n)->device);
}

int bus_add_driver(struct device_driver *drv)
{
	struct bus_type *bus = drv->bus;
	struct driver_private *priv;
	int error;

	if (!bus || !bus->p)
		return -EINVAL;
	priv = (struct driver_private *)kzalloc(sizeof(*priv), GFP_KERNEL);
	if (!priv)
		return -ENOMEM;
	klist_init(&priv->klist_devices, NULL, NULL);
	priv->driver = drv;
	drv->p = priv;
	priv->kobj.kset = bus->p->drivers_kset;
	error = kobject_init_and_add(&priv->kobj, &driver_ktype, NULL, "%s", drv->name);
	if (error)
		goto out_put;
	klist_add_tail(&priv->knode_bus, &bus->p->klist_drivers);
	if (bus->p->drivers_autoprobe)
		driver_attach(drv);
	error = sysfs_create_groups(&priv->kobj, bus->drv_groups);
	if (error)
		goto out_del;
	error = sysfs_create_groups(&priv->kobj, drv->groups);
	if (error) {
		sysfs_remove_groups(&priv->kobj, bus->drv_groups);
		goto out_del;
	}
	kobject_uevent(&priv->kobj, KOBJ_ADD);
	return 0;

out_del:
	driver_detach(drv);
	klist_remove(&priv->knode_bus);
out_put:
	kobject_put(&priv->kobj);
	drv->p = NULL;
	return error;
}

void bus_remove_driver(struct device_driver *drv)
{
	if (!drv->bus)
		return;
	sysfs_remove_groups(&drv->p->kobj, drv->groups);
	sysfs_remove_groups(&drv->p->kobj, drv->bus->drv_groups);
	klist_remove(&drv->p->knode_bus);
	driver_detach(drv);
	kobject_put(&drv->p->kobj);
	drv->p = NULL;
}

int driver_register(struct device_driver *drv)
{
	struct kobject *other;

	if (!drv->bus || !drv->bus->p)
		return -EINVAL;
	other = kset_find_obj(drv->bus->p->drivers_kset, drv->name);
	if (other) {
		kobject_put(other);
		printk(KERN_ERR "Error: Driver '%s' is already registered, aborting...\n",
		       drv->name);
		return -EBUSY;
	}
	return bus_add_driver(drv);
}

void driver_unregister(struct device_driver *drv)
{
	if (!drv || !drv->p) {
		WARN(1, "Unexpected driver unregister!\n");
		return;
	}
	bus_remove_driver(drv);
}

// ---- registration of buses ------------------------------------------------------------------

static ssize_t bus_uevent_store(struct bus_type *bus, const char *buf, size_t count)
{
	enum kobject_action action;

	if (kobject_action_type(buf, count, &action) == 0)
		kobject_uevent(&bus->p->subsys.kobj, action);
	return (ssize_t)count;
}

static struct bus_attribute bus_attr_uevent = __ATTR(uevent, 0200, NULL, bus_uevent_store);

static ssize_t drivers_autoprobe_show(struct bus_type *bus, char *buf)
{
	return sprintf(buf, "%d\n", bus->p->drivers_autoprobe);
}

static ssize_t drivers_autoprobe_store(struct bus_type *bus, const char *buf, size_t count)
{
	bus->p->drivers_autoprobe = buf[0] != '0';
	return (ssize_t)count;
}

static ssize_t drivers_probe_store(struct bus_type *bus, const char *buf, size_t count)
{
	struct device *dev = bus_find_device_by_name(bus, NULL, buf);
	int err = -EINVAL;

	if (!dev)
		return -ENODEV;
	if (device_attach(dev) >= 0)
		err = (int)count;
	put_device(dev);
	return err;
}

static struct bus_attribute bus_attr_drivers_autoprobe =
	__ATTR(drivers_autoprobe, 0644, drivers_autoprobe_show, drivers_autoprobe_store);
static struct bus_attribute bus_attr_drivers_probe =
	__ATTR(drivers_probe, 0200, NULL, drivers_probe_store);

int bus_register(struct bus_type *bus)
{
	struct subsys_private *priv;
	int retval;

	priv = (struct subsys_private *)kzalloc(sizeof(*priv), GFP_KERNEL);
	if (!priv)
		return -ENOMEM;
	priv->bus = bus;
	bus->p = priv;
	BLOCKING_INIT_NOTIFIER_HEAD(&priv->bus_notifier);

	retval = kobject_set_name(&priv->subsys.kobj, "%s", bus->name);
	if (retval)
		goto out;
	priv->subsys.kobj.kset = bus_kset;
	priv->subsys.kobj.ktype = &bus_ktype;
	priv->drivers_autoprobe = 1;

	retval = kset_register(&priv->subsys);
	if (retval)
		goto out;
	retval = sysfs_create_file(&priv->subsys.kobj, &bus_attr_uevent.attr);
	if (retval)
		goto bus_uevent_fail;
	priv->devices_kset = kset_create_and_add("devices", NULL, &priv->subsys.kobj);
	if (!priv->devices_kset) {
		retval = -ENOMEM;
		goto bus_devices_fail;
	}
	priv->drivers_kset = kset_create_and_add("drivers", NULL, &priv->subsys.kobj);
	if (!priv->drivers_kset) {
		retval = -ENOMEM;
		goto bus_drivers_fail;
	}
	INIT_LIST_HEAD(&priv->interfaces);
	mutex_init(&priv->mutex);
	klist_init(&priv->klist_devices, klist_devices_get, klist_devices_put);
	klist_init(&priv->klist_drivers, NULL, NULL);

	retval = sysfs_create_file(&priv->subsys.kobj, &bus_attr_drivers_probe.attr);
	if (retval)
		goto bus_probe_files_fail;
	retval = sysfs_create_file(&priv->subsys.kobj, &bus_attr_drivers_autoprobe.attr);
	if (retval)
		goto bus_autoprobe_fail;
	retval = sysfs_create_groups(&priv->subsys.kobj, bus->bus_groups);
	if (retval)
		goto bus_groups_fail;
	pr_debug("bus: '%s': registered\n", bus->name);
	return 0;

bus_groups_fail:
	sysfs_remove_file(&priv->subsys.kobj, &bus_attr_drivers_autoprobe.attr);
bus_autoprobe_fail:
	sysfs_remove_file(&priv->subsys.kobj, &bus_attr_drivers_probe.attr);
bus_probe_files_fail:
	kset_unregister(priv->drivers_kset);
bus_drivers_fail:
	kset_unregister(priv->devices_kset);
bus_devices_fail:
	sysfs_remove_file(&priv->subsys.kobj, &bus_attr_uevent.attr);
bus_uevent_fail:
	kset_unregister(&priv->subsys);
	return retval;
out:
	kfree(priv);
	bus->p = NULL;
	return retval;
}

void bus_unregister(struct bus_type *bus)
{
	if (bus->dev_root)
		device_unregister(bus->dev_root);
	sysfs_remove_groups(&bus->p->subsys.kobj, bus->bus_groups);
	sysfs_remove_file(&bus->p->subsys.kobj, &bus_attr_drivers_autoprobe.attr);
	sysfs_remove_file(&bus->p->subsys.kobj, &bus_attr_drivers_probe.attr);
	kset_unregister(bus->p->drivers_kset);
	kset_unregister(bus->p->devices_kset);
	sysfs_remove_file(&bus->p->subsys.kobj, &bus_attr_uevent.attr);
	kset_unregister(&bus->p->subsys);
}

// A subsystem's root device: /sys/devices/system/<name>, the parent of its devices.
static void system_root_device_release(struct device *dev)
{
	kfree(dev);
}

static int subsys_register(struct bus_type *subsys, const struct attribute_group **groups,
			   struct kobject *parent_of_root)
{
	struct device *dev;
	int err;

	err = bus_register(subsys);
	if (err < 0)
		return err;
	dev = (struct device *)kzalloc(sizeof(struct device), GFP_KERNEL);
	if (!dev) {
		err = -ENOMEM;
		goto err_dev;
	}
	err = dev_set_name(dev, "%s", subsys->name);
	if (err < 0)
		goto err_name;
	dev->kobj.parent = parent_of_root;
	dev->groups = groups;
	dev->release = system_root_device_release;
	err = device_register(dev);
	if (err < 0)
		goto err_dev_reg;
	subsys->dev_root = dev;
	return 0;

err_dev_reg:
	put_device(dev);
	dev = NULL;
err_name:
	kfree(dev);
err_dev:
	bus_unregister(subsys);
	return err;
}

int subsys_system_register(struct bus_type *subsys, const struct attribute_group **groups)
{
	return subsys_register(subsys, groups, &system_kset->kobj);
}

int subsys_virtual_register(struct bus_type *subsys, const struct attribute_group **groups)
{
	struct kobject *virtual_dir = virtual_device_parent(NULL);

	if (!virtual_dir)
		return -ENOMEM;
	return subsys_register(subsys, groups, virtual_dir);
}

int __init buses_init(void)
{
	bus_kset = kset_create_and_add("bus", &bus_uevent_ops, NULL);
	if (!bus_kset)
		return -ENOMEM;
	system_kset = kset_create_and_add("system", NULL, &devices_kset->kobj);
	if (!system_kset)
		return -ENOMEM;
	return 0;
}
