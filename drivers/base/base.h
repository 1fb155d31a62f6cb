// What the pieces of the device core share among themselves.
#pragma once

#include <norvo/device.h>
#include <norvo/notifier.h>

struct subsys_private {
	struct kset subsys;
	struct kset *devices_kset;
	struct list_head interfaces;
	struct mutex mutex;
	struct kset *drivers_kset;
	struct klist klist_devices;
	struct klist klist_drivers;
	struct blocking_notifier_head bus_notifier;
	unsigned int drivers_autoprobe : 1;
	struct bus_type *bus;
	struct kset glue_dirs;
	struct class_ *class_;
};

#define to_subsys_private(obj) container_of(obj, struct subsys_private, subsys.kobj)

struct driver_private {
	struct kobject kobj;
	struct klist klist_devices;
	struct klist_node knode_bus;
	struct kobject *mkobj;
	struct device_driver *driver;
};

#define to_driver(obj) container_of(obj, struct driver_private, kobj)

struct device_private {
	struct klist klist_children;
	struct klist_node knode_parent;
	struct klist_node knode_driver;
	struct klist_node knode_bus;
	struct list_head deferred_probe;
	struct device *device;
};

#define to_device_private_parent(obj) container_of(obj, struct device_private, knode_parent)
#define to_device_private_driver(obj) container_of(obj, struct device_private, knode_driver)
#define to_device_private_bus(obj) container_of(obj, struct device_private, knode_bus)

extern "C" {
extern struct kset *system_kset;
int device_private_init(struct device *dev);
int driver_probe_device(struct device_driver *drv, struct device *dev);
void driver_detach(struct device_driver *drv);
int bus_add_driver(struct device_driver *drv);
void bus_remove_driver(struct device_driver *drv);
void __device_release_driver(struct device *dev);
void driver_deferred_probe_del(struct device *dev);
void module_add_driver(struct module *mod, struct device_driver *drv);
void module_remove_driver(struct device_driver *drv);
}

static inline int driver_match_device(struct device_driver *drv, struct device *dev)
{
	return drv->bus->match ? drv->bus->match(dev, drv) : 1;
}

static inline bool device_is_registered(struct device *dev)
{
	return dev->kobj.state_in_sysfs;
}
