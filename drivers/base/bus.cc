// Buses: their sysfs directories, the devices and drivers on them and the walks over both, bus
// interfaces, and the subsystems whose root device sits below /sys/devices/system or virtual.
// Binding itself is in dd.cc, driver registration in driver.cc.
//
// A bus's interface list, and every interface call, is under the bus mutex (taken without
// device locks). Its device and driver klists may be walked while devices and drivers come and
// go; each node on the device list holds a reference on its device.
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

	return bus_attr->show ? bus_attr->show(subsys_priv->bus, buf) : 0;
}

static ssize_t bus_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf,
			      size_t count)
{
	struct bus_attribute *bus_attr = to_bus_attr(attr);
	struct subsys_private *subsys_priv = to_subsys_private(kobj);

	return bus_attr->store ? bus_attr->store(subsys_priv->bus, buf, count) : 0;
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

// ---- references, files and notifiers ----------------------------------------------------------

struct bus_type *bus_get(struct bus_type *bus)
{
	if (bus && bus->p)
		kset_get(&bus->p->subsys);
	return bus;
}

void bus_put(struct bus_type *bus)
{
	if (bus && bus->p)
		kset_put(&bus->p->subsys);
}

int bus_create_file(struct bus_type *bus, struct bus_attribute *attr)
{
	int error;

	if (!bus_get(bus))
		return -EINVAL;
	error = sysfs_create_file(&bus->p->subsys.kobj, &attr->attr);
	bus_put(bus);
	return error;
}

void bus_remove_file(struct bus_type *bus, struct bus_attribute *attr)
{
	if (bus_get(bus)) {
		sysfs_remove_file(&bus->p->subsys.kobj, &attr->attr);
		bus_put(bus);
	}
}

int bus_register_notifier(struct bus_type *bus, struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&bus->p->bus_notifier, nb);
}

int bus_unregister_notifier(struct bus_type *bus, struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&bus->p->bus_notifier, nb);
}

struct kset *bus_get_kset(struct bus_type *bus)
{
	return &bus->p->subsys;
}

struct klist *bus_get_device_klist(struct bus_type *bus)
{
	return &bus->p->klist_devices;
}

// ---- walks over a bus's devices and drivers ---------------------------------------------------

static struct device *next_device(struct klist_iter *i)
{
	struct klist_node *n = klist_next(i);

	return n ? to_device_private_bus(n)->device : NULL;
}

static void bus_dev_iter_init(struct bus_type *bus, struct klist_iter *i, struct device *start)
{
	klist_iter_init_node(&bus->p->klist_devices, i,
			     start && start->p ? &start->p->knode_bus : NULL);
}

int bus_for_each_dev(struct bus_type *bus, struct device *start, void *data,
		     int (*fn)(struct device *dev, void *data))
{
	struct klist_iter i;
	struct device *dev;
	int error = 0;

	if (!bus || !bus->p)
		return -EINVAL;
	bus_dev_iter_init(bus, &i, start);
	while (!error && (dev = next_device(&i)))
		error = fn(dev, data);
	klist_iter_exit(&i);
	return error;
}

struct device *bus_find_device(struct bus_type *bus, struct device *start, void *data,
			       int (*match)(struct device *dev, void *data))
{
	struct klist_iter i;
	struct device *dev;

	if (!bus || !bus->p)
		return NULL;
	bus_dev_iter_init(bus, &i, start);
	while ((dev = next_device(&i)))
		if (match(dev, data) && get_device(dev))
			break;
	klist_iter_exit(&i);
	return dev;
}

static int match_name(struct device *dev, void *data)
{
	return sysfs_streq(dev_name(dev), (const char *)data);
}

struct device *bus_find_device_by_name(struct bus_type *bus, struct device *start,
				       const char *name)
{
	return bus_find_device(bus, start, (void *)name, match_name);
}

struct device *subsys_find_device_by_id(struct bus_type *subsys, unsigned int id,
					struct device *hint)
{
	struct klist_iter i;
	struct device *dev;

	if (!subsys || !subsys->p)
		return NULL;
	// Callers walking ids in order find the next one right after the last.
	if (hint && hint->p) {
		klist_iter_init_node(&subsys->p->klist_devices, &i, &hint->p->knode_bus);
		dev = next_device(&i);
		if (dev && dev->id == id && get_device(dev)) {
			klist_iter_exit(&i);
			return dev;
		}
		klist_iter_exit(&i);
	}
	klist_iter_init_node(&subsys->p->klist_devices, &i, NULL);
	while ((dev = next_device(&i)))
		if (dev->id == id && get_device(dev))
			break;
	klist_iter_exit(&i);
	return dev;
}

static struct device_driver *next_driver(struct klist_iter *i)
{
	struct klist_node *n = klist_next(i);

	return n ? container_of(n, struct driver_private, knode_bus)->driver : NULL;
}

int bus_for_each_drv(struct bus_type *bus, struct device_driver *start, void *data,
		     int (*fn)(struct device_driver *drv, void *data))
{
	struct klist_iter i;
	struct device_driver *drv;
	int error = 0;

	if (!bus || !bus->p)
		return -EINVAL;
	klist_iter_init_node(&bus->p->klist_drivers, &i,
			     start && start->p ? &start->p->knode_bus : NULL);
	while (!error && (drv = next_driver(&i)))
		error = fn(drv, data);
	klist_iter_exit(&i);
	return error;
}

void subsys_dev_iter_init(struct subsys_dev_iter *iter, struct bus_type *subsys,
			  struct device *start, const struct device_type *type)
{
	bus_dev_iter_init(subsys, &iter->ki, start);
	iter->type = type;
}

struct device *subsys_dev_iter_next(struct subsys_dev_iter *iter)
{
	struct device *dev;

	while ((dev = next_device(&iter->ki)))
		if (!iter->type || iter->type == dev->type)
			return dev;
	return NULL;
}

void subsys_dev_iter_exit(struct subsys_dev_iter *iter)
{
	klist_iter_exit(&iter->ki);
}

// ---- bus interfaces ---------------------------------------------------------------------------

int subsys_interface_register(struct subsys_interface *sif)
{
	struct bus_type *subsys;
	struct subsys_dev_iter iter;
	struct device *dev;

	if (!sif || !sif->subsys)
		return -ENODEV;
	subsys = bus_get(sif->subsys);
	if (!subsys->p)
		return -ENODEV;
	mutex_lock(&subsys->p->mutex);
	list_add_tail(&sif->node, &subsys->p->interfaces);
	if (sif->add_dev) {
		subsys_dev_iter_init(&iter, subsys, NULL, NULL);
		while ((dev = subsys_dev_iter_next(&iter)))
			sif->add_dev(dev, sif);
		subsys_dev_iter_exit(&iter);
	}
	mutex_unlock(&subsys->p->mutex);
	return 0;
}

void subsys_interface_unregister(struct subsys_interface *sif)
{
	struct bus_type *subsys;
	struct subsys_dev_iter iter;
	struct device *dev;

	if (!sif || !sif->subsys || !sif->subsys->p)
		return;
	subsys = sif->subsys;
	mutex_lock(&subsys->p->mutex);
	list_del_init(&sif->node);
	if (sif->remove_dev) {
		subsys_dev_iter_init(&iter, subsys, NULL, NULL);
		while ((dev = subsys_dev_iter_next(&iter)))
			sif->remove_dev(dev, sif);
		subsys_dev_iter_exit(&iter);
	}
	mutex_unlock(&subsys->p->mutex);
	bus_put(subsys);
}

// ---- devices joining and leaving a bus --------------------------------------------------------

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
	struct bus_type *bus = bus_get(dev->bus);
	int error;

	if (!bus)
		return 0;
	pr_debug("bus: '%s': add device %s\n", bus->name, dev_name(dev));
	error = device_add_attrs_of_bus(bus, dev);
	if (error)
		goto out_put;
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
out_put:
	bus_put(bus);
	return error;
}

void bus_probe_device(struct device *dev)
{
	struct bus_type *bus = dev->bus;
	struct subsys_interface *sif;

	if (!bus)
		return;
	if (bus->p->drivers_autoprobe)
		WARN_ON(device_attach(dev) < 0);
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
	sysfs_remove_link(&bus->p->devices_kset->kobj, dev_name(dev));
	device_remove_attrs_of_bus(bus, dev);
	sysfs_remove_groups(&dev->kobj, bus->dev_groups);
	if (klist_node_attached(&dev->p->knode_bus))
		klist_del(&dev->p->knode_bus);
	pr_debug("bus: '%s': remove device %s\n", bus->name, dev_name(dev));
	device_release_driver(dev);
	bus_put(bus);
}

// Attaches dev if it has no driver, with its parent locked; the attach result when negative.
static int bus_rescan_devices_helper(struct device *dev, void *)
{
	int ret = 0;

	if (!dev->driver) {
		if (dev->parent)
			device_lock(dev->parent);
		ret = device_attach(dev);
		if (dev->parent)
			device_unlock(dev->parent);
	}
	return ret < 0 ? ret : 0;
}

static int bus_rescan_one(struct device *dev, void *)
{
	// One device that cannot be attached does not keep the others from their chance.
	bus_rescan_devices_helper(dev, NULL);
	return 0;
}

void bus_rescan_devices(struct bus_type *bus)
{
	bus_for_each_dev(bus, NULL, NULL, bus_rescan_one);
}

int device_reprobe(struct device *dev)
{
	if (dev->driver) {
		if (dev->parent)
			device_lock(dev->parent);
		device_release_driver(dev);
		if (dev->parent)
			device_unlock(dev->parent);
	}
	return bus_rescan_devices_helper(dev, NULL);
}

// Each device goes before the first already placed one it does not compare above, so a compare
// that calls all devices equal reverses the list. The list lock is held throughout: compare
// must not sleep.
void bus_sort_breadthfirst(struct bus_type *bus,
			   int (*compare)(const struct device *a, const struct device *b))
{
	struct klist *k = &bus->p->klist_devices;
	struct device_private *priv, *tmp;
	LIST_HEAD(sorted);

	spin_lock(&k->k_lock);
	list_for_each_entry_safe(priv, tmp, &k->k_list, knode_bus.n_node) {
		struct device_private *b;
		bool placed = false;

		list_for_each_entry(b, &sorted, knode_bus.n_node) {
			if (compare(priv->device, b->device) <= 0) {
				list_move_tail(&priv->knode_bus.n_node, &b->knode_bus.n_node);
				placed = true;
				break;
			}
		}
		if (!placed)
			list_move_tail(&priv->knode_bus.n_node, &sorted);
	}
	list_splice(&sorted, &k->k_list);
	spin_unlock(&k->k_lock);
}

// ---- driver directory files -------------------------------------------------------------------

static ssize_t uevent_store(struct device_driver *drv, const char *buf, size_t count)
{
	enum kobject_action action;

	if (kobject_action_type(buf, count, &action) == 0)
		kobject_uevent(&drv->p->kobj, action);
	return (ssize_t)count;
}
static DRIVER_ATTR_WO(uevent);

// Binds the named device to this driver by hand: only a device of the driver's bus with no
// driver yet that the bus lets this driver take.
static ssize_t bind_store(struct device_driver *drv, const char *buf, size_t count)
{
	struct bus_type *bus = bus_get(drv->bus);
	struct device *dev = bus_find_device_by_name(bus, NULL, buf);
	int err = -ENODEV;

	if (dev && !dev->driver && driver_match_device(drv, dev)) {
		if (dev->parent)
			device_lock(dev->parent);
		device_lock(dev);
		err = driver_probe_device(drv, dev);
		device_unlock(dev);
		if (dev->parent)
			device_unlock(dev->parent);
		if (err > 0)
			err = (int)count;
		else if (err == 0)
			err = -ENODEV;
	}
	put_device(dev);
	bus_put(bus);
	return err;
}
static DRIVER_ATTR_WO(bind);

static ssize_t unbind_store(struct device_driver *drv, const char *buf, size_t count)
{
	struct bus_type *bus = bus_get(drv->bus);
	struct device *dev = bus_find_device_by_name(bus, NULL, buf);
	int err = -ENODEV;

	if (dev && dev->driver == drv) {
		if (dev->parent)
			device_lock(dev->parent);
		device_release_driver(dev);
		if (dev->parent)
			device_unlock(dev->parent);
		err = (int)count;
	}
	put_device(dev);
	bus_put(bus);
	return err;
}
static DRIVER_ATTR_WO(unbind);

static int add_bind_files(struct device_driver *drv)
{
	int ret = driver_create_file(drv, &driver_attr_unbind);

	if (ret == 0) {
		ret = driver_create_file(drv, &driver_attr_bind);
		if (ret)
			driver_remove_file(drv, &driver_attr_unbind);
	}
	return ret;
}

static void remove_bind_files(struct device_driver *drv)
{
	driver_remove_file(drv, &driver_attr_bind);
	driver_remove_file(drv, &driver_attr_unbind);
}

// ---- drivers joining and leaving a bus --------------------------------------------------------

int bus_add_driver(struct device_driver *drv)
{
	struct bus_type *bus = bus_get(drv->bus);
	struct driver_private *priv;
	int error;

	if (!bus || !bus->p)
		return -EINVAL;
	pr_debug("bus: '%s': add driver %s\n", bus->name, drv->name);
	priv = (struct driver_private *)kzalloc(sizeof(*priv), GFP_KERNEL);
	if (!priv) {
		error = -ENOMEM;
		goto out_put_bus;
	}
	klist_init(&priv->klist_devices, NULL, NULL);
	priv->driver = drv;
	drv->p = priv;
	priv->kobj.kset = bus->p->drivers_kset;
	error = kobject_init_and_add(&priv->kobj, &driver_ktype, NULL, "%s", drv->name);
	if (error)
		goto out_unregister;
	klist_add_tail(&priv->knode_bus, &bus->p->klist_drivers);
	if (bus->p->drivers_autoprobe) {
		error = driver_attach(drv);
		if (error)
			goto out_unregister;
	}
	module_add_driver(drv->owner, drv);

	// From here the driver works; a missing file is worth a message, not a failure.
	error = driver_create_file(drv, &driver_attr_uevent);
	if (error)
		printk(KERN_ERR "%s: uevent attr (%s) failed\n", __func__, drv->name);
	error = sysfs_create_groups(&priv->kobj, bus->drv_groups);
	if (error)
		printk(KERN_ERR "%s: driver_create_groups(%s) failed\n", __func__, drv->name);
	if (!drv->suppress_bind_attrs) {
		error = add_bind_files(drv);
		if (error)
			printk(KERN_ERR "%s: add_bind_files(%s) failed\n", __func__, drv->name);
	}
	return 0;

out_unregister:
	if (klist_node_attached(&priv->knode_bus))
		klist_remove(&priv->knode_bus);
	// The release frees priv.
	kobject_put(&priv->kobj);
	drv->p = NULL;
out_put_bus:
	bus_put(bus);
	return error;
}

void bus_remove_driver(struct device_driver *drv)
{
	if (!drv->bus)
		return;
	if (!drv->suppress_bind_attrs)
		remove_bind_files(drv);
	sysfs_remove_groups(&drv->p->kobj, drv->bus->drv_groups);
	driver_remove_file(drv, &driver_attr_uevent);
	klist_remove(&drv->p->knode_bus);
	pr_debug("bus: '%s': remove driver %s\n", drv->bus->name, drv->name);
	driver_detach(drv);
	module_remove_driver(drv);
	kobject_put(&drv->p->kobj);
	// Unregistered again, as far as driver_unregister and a new registration can tell.
	drv->p = NULL;
	bus_put(drv->bus);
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
	if (bus_rescan_devices_helper(dev, NULL) == 0)
		err = (int)count;
	put_device(dev);
	return err;
}

static struct bus_attribute bus_attr_drivers_autoprobe =
	__ATTR(drivers_autoprobe, 0644, drivers_autoprobe_show, drivers_autoprobe_store);
static struct bus_attribute bus_attr_drivers_probe =
	__ATTR(drivers_probe, 0200, NULL, drivers_probe_store);

static void klist_devices_get(struct klist_node *n)
{
	get_device(to_device_private_bus(n)->device);
}

static void klist_devices_put(struct klist_node *n)
{
	put_device(to_device_private_bus(n)->device);
}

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
	pr_debug("bus: '%s': unregistering\n", bus->name);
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
