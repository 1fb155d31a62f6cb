// The device model: one record per device, placed in /sys/devices and linked to its parent, bus
// and class; buses match devices with drivers; classes group devices by what they do. "class"
// is a word of C++: the class record is struct class_, a device's class its class_ member.
#pragma once

#include <norvo/types.h>
#include <norvo/kobject.h>
#include <norvo/klist.h>
#include <norvo/list.h>
#include <norvo/mutex.h>
#include <norvo/spinlock.h>
#include <norvo/printk.h>
#include <norvo/pm.h>

struct device;
struct device_private;
struct device_driver;
struct driver_private;
struct subsys_private;
struct bus_type;
struct class_;
struct module;
struct fwnode_handle;
struct device_node;

struct device_attribute {
	struct attribute attr;
	ssize_t (*show)(struct device *dev, struct device_attribute *attr, char *buf);
	ssize_t (*store)(struct device *dev, struct device_attribute *attr, const char *buf,
			 size_t count);
};

struct dev_ext_attribute {
	struct device_attribute attr;
	void *var;
};

#define DEVICE_ATTR(_name, _mode, _show, _store)                                                \
	struct device_attribute dev_attr_##_name = __ATTR(_name, _mode, _show, _store)
#define DEVICE_ATTR_RW(_name) struct device_attribute dev_attr_##_name = __ATTR_RW(_name)
#define DEVICE_ATTR_RO(_name) struct device_attribute dev_attr_##_name = __ATTR_RO(_name)
#define DEVICE_ATTR_WO(_name) struct device_attribute dev_attr_##_name = __ATTR_WO(_name)

struct bus_attribute {
	struct attribute attr;
	ssize_t (*show)(struct bus_type *bus, char *buf);
	ssize_t (*store)(struct bus_type *bus, const char *buf, size_t count);
};

struct driver_attribute {
	struct attribute attr;
	ssize_t (*show)(struct device_driver *driver, char *buf);
	ssize_t (*store)(struct device_driver *driver, const char *buf, size_t count);
};

struct class_attribute {
	struct attribute attr;
	ssize_t (*show)(struct class_ *cls, struct class_attribute *attr, char *buf);
	ssize_t (*store)(struct class_ *cls, struct class_attribute *attr, const char *buf,
			 size_t count);
};


struct device_dma_parameters {
	unsigned int max_segment_size;
	unsigned long segment_boundary_mask;
};

struct dev_archdata {
};

struct device_type {
	const char *name;
	const struct attribute_group **groups;
	int (*uevent)(struct device *dev, struct kobj_uevent_env *env);
	char *(*devnode)(struct device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid);
	void (*release)(struct device *dev);
	const struct dev_pm_ops *pm;
};

struct device {
	struct device *parent;
	struct device_private *p;
	struct kobject kobj;
	const char *init_name;
	const struct device_type *type;
	struct mutex mutex;
	struct bus_type *bus;
	struct device_driver *driver;
	void *platform_data;
	void *driver_data;
	struct dev_pm_info power;
	struct dev_pm_domain *pm_domain;
	void *pins;
	u64 *dma_mask;
	u64 coherent_dma_mask;
	unsigned long dma_pfn_offset;
	struct device_dma_parameters *dma_parms;
	struct list_head dma_pools;
	void *dma_mem;
	struct dev_archdata archdata;
	struct device_node *of_node;
	struct fwnode_handle *fwnode;
	dev_t devt;
	u32 id;
	spinlock_t devres_lock;
	struct list_head devres_head;
	struct klist_node knode_class;
	struct class_ *class_;
	const struct attribute_group **groups;
	void (*release)(struct device *dev);
	void *iommu_group;
	bool offline_disabled : 1;
	bool offline : 1;
};

struct bus_type {
	const char *name;
	const char *dev_name;
	struct device *dev_root;
	struct device_attribute *dev_attrs;
	const struct attribute_group **bus_groups;
	const struct attribute_group **dev_groups;
	const struct attribute_group **drv_groups;
	int (*match)(struct device *dev, struct device_driver *drv);
	int (*uevent)(struct device *dev, struct kobj_uevent_env *env);
	int (*probe)(struct device *dev);
	int (*remove)(struct device *dev);
	void (*shutdown)(struct device *dev);
	int (*online)(struct device *dev);
	int (*offline)(struct device *dev);
	int (*suspend)(struct device *dev, int state);
	int (*resume)(struct device *dev);
	const struct dev_pm_ops *pm;
	const void *iommu_ops;
	struct subsys_private *p;
};

struct device_driver {
	const char *name;
	struct bus_type *bus;
	struct module *owner;
	const char *mod_name;
	bool suppress_bind_attrs;
	const void *of_match_table;
	const void *acpi_match_table;
	int (*probe)(struct device *dev);
	int (*remove)(struct device *dev);
	void (*shutdown)(struct device *dev);
	int (*suspend)(struct device *dev, int state);
	int (*resume)(struct device *dev);
	const struct attribute_group **groups;
	const struct dev_pm_ops *pm;
	struct driver_private *p;
};

struct class_ {
	const char *name;
	struct module *owner;
	struct class_attribute *class_attrs;
	const struct attribute_group **dev_groups;
	struct kobject *dev_kobj;
	int (*dev_uevent)(struct device *dev, struct kobj_uevent_env *env);
	char *(*devnode)(struct device *dev, umode_t *mode);
	void (*class_release)(struct class_ *cls);
	void (*dev_release)(struct device *dev);
	int (*suspend)(struct device *dev, int state);
	int (*resume)(struct device *dev);
	const struct kobj_ns_type_operations *ns_type;
	const void *(*namespace_)(struct device *dev);
	const struct dev_pm_ops *pm;
	struct subsys_private *p;
};

// A class attribute whose file shows a fixed string.
struct class_attribute_string {
	struct class_attribute attr;
	char *str;
};

#define CLASS_ATTR(_name, _mode, _show, _store)                                                 \
	struct class_attribute class_attr_##_name = __ATTR(_name, _mode, _show, _store)
#define _CLASS_ATTR_STRING(_name, _mode, _str)                                                  \
	{ __ATTR(_name, _mode, show_class_attr_string, NULL), _str }
#define CLASS_ATTR_STRING(_name, _mode, _str)                                                   \
	struct class_attribute_string class_attr_##_name = _CLASS_ATTR_STRING(_name, _mode, _str)

// A walk over the devices of a class, optionally only those of one type.
struct class_dev_iter {
	struct klist_iter ki;
	const struct device_type *type;
};

struct class_compat;

// Something that wants to hear of every device of a class: add_dev runs for the devices present
// at registration and for each one added later, remove_dev as each leaves.
struct class_interface {
	struct list_head node;
	struct class_ *class_;
	int (*add_dev)(struct device *dev, struct class_interface *intf);
	void (*remove_dev)(struct device *dev, struct class_interface *intf);
};

struct subsys_interface {
	const char *name;
	struct bus_type *subsys;
	struct list_head node;
	int (*add_dev)(struct device *dev, struct subsys_interface *sif);
	void (*remove_dev)(struct device *dev, struct subsys_interface *sif);
};

// Where device_move puts the device in the suspend order.
enum dpm_order {
	DPM_ORDER_NONE = 0,
	DPM_ORDER_DEV_AFTER_PARENT = 1,
	DPM_ORDER_PARENT_BEFORE_DEV = 2,
	DPM_ORDER_DEV_LAST = 3,
};

// Room for a device message's dictionary, "SUBSYSTEM=..." and "DEVICE=...".
#define DEV_PRINTK_DICT_MAX 128

enum {
	BUS_EVENT_ADD_DEVICE = 1,
	BUS_EVENT_DEL_DEVICE = 2,
	BUS_EVENT_REMOVED_DEVICE = 3,
	BUS_EVENT_BIND_DRIVER = 4,
	BUS_EVENT_BOUND_DRIVER = 5,
	BUS_EVENT_UNBIND_DRIVER = 6,
	BUS_EVENT_UNBOUND_DRIVER = 7,
};

static inline const char *dev_name(const struct device *dev)
{
	// Before it is added a device is known by its initial name.
	if (dev->init_name)
		return dev->init_name;
	return kobject_name(&dev->kobj);
}

static inline struct device *kobj_to_dev(struct kobject *kobj)
{
	return container_of(kobj, struct device, kobj);
}

static inline void *dev_get_drvdata(const struct device *dev)
{
	return dev->driver_data;
}

static inline void dev_set_drvdata(struct device *dev, void *data)
{
	dev->driver_data = data;
}

static inline void device_lock(struct device *dev)
{
	mutex_lock(&dev->mutex);
}

static inline void device_unlock(struct device *dev)
{
	mutex_unlock(&dev->mutex);
}

// A CPU's device, on the "cpu" system bus.
struct cpu {
	int node_id;
	int hotpluggable;
	struct device dev;
};

extern "C" {

extern struct kset *devices_kset;
void device_shutdown(void);
extern struct kobject *firmware_kobj;
extern struct device platform_bus;
extern struct bus_type platform_bus_type;

int register_cpu(struct cpu *cpu, int num);
void unregister_cpu(struct cpu *cpu);
struct device *get_cpu_device(unsigned int cpu);
bool cpu_is_hotpluggable(unsigned int cpu);

extern struct kobject *sysfs_dev_block_kobj;
extern struct kobject *sysfs_dev_char_kobj;
extern struct kobject *hypervisor_kobj;

void driver_init(void);
int devices_init(void);
int buses_init(void);
int classes_init(void);
int platform_bus_init(void);
void cpu_dev_init(void);
void container_dev_init(void);

void device_initialize(struct device *dev);
int device_add(struct device *dev);
int device_register(struct device *dev);
void device_del(struct device *dev);
void device_unregister(struct device *dev);
struct device *get_device(struct device *dev);
void put_device(struct device *dev);
int dev_set_name(struct device *dev, const char *name, ...) __printf(2, 3);
int device_for_each_child(struct device *parent, void *data,
			  int (*fn)(struct device *dev, void *data));
struct device *device_find_child(struct device *parent, void *data,
				 int (*match)(struct device *dev, void *data));
struct device *device_create_vargs(struct class_ *cls, struct device *parent, dev_t devt,
				   void *drvdata, const char *fmt, va_list args) __printf(5, 0);
struct device *device_create(struct class_ *cls, struct device *parent, dev_t devt,
			     void *drvdata, const char *fmt, ...) __printf(5, 6);
struct device *device_create_with_groups(struct class_ *cls, struct device *parent, dev_t devt,
					 void *drvdata, const struct attribute_group **groups,
					 const char *fmt, ...) __printf(6, 7);
void device_destroy(struct class_ *cls, dev_t devt);
int device_rename(struct device *dev, const char *new_name);
int device_move(struct device *dev, struct device *new_parent, enum dpm_order dpm_order);
// Optional platform hooks: told of each device once it is in sysfs, and as it is deleted.
extern int (*platform_notify)(struct device *dev);
extern int (*platform_notify_remove)(struct device *dev);
int device_online(struct device *dev);
int device_offline(struct device *dev);
void lock_device_hotplug(void);
void unlock_device_hotplug(void);
int lock_device_hotplug_sysfs(void);
int device_create_file(struct device *dev, const struct device_attribute *attr);
void device_remove_file(struct device *dev, const struct device_attribute *attr);
bool device_remove_file_self(struct device *dev, const struct device_attribute *attr);
int device_create_bin_file(struct device *dev, const struct bin_attribute *attr);
void device_remove_bin_file(struct device *dev, const struct bin_attribute *attr);
int device_add_groups(struct device *dev, const struct attribute_group **groups);
void device_remove_groups(struct device *dev, const struct attribute_group **groups);
ssize_t device_show_ulong(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t device_store_ulong(struct device *dev, struct device_attribute *attr, const char *buf,
			   size_t size);
ssize_t device_show_int(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t device_store_int(struct device *dev, struct device_attribute *attr, const char *buf,
			 size_t size);
ssize_t device_show_bool(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t device_store_bool(struct device *dev, struct device_attribute *attr, const char *buf,
			  size_t size);
const char *dev_driver_string(const struct device *dev);
const char *device_get_devnode(struct device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid,
			       const char **tmp);
struct kobject *virtual_device_parent(struct device *dev);
void set_primary_fwnode(struct device *dev, struct fwnode_handle *fwnode);
void set_secondary_fwnode(struct device *dev, struct fwnode_handle *fwnode);
struct device *__root_device_register(const char *name, struct module *owner);
void root_device_unregister(struct device *root);

int dev_vprintk_emit(int level, const struct device *dev, const char *fmt, va_list args)
	__printf(3, 0);
int dev_printk_emit(int level, const struct device *dev, const char *fmt, ...) __printf(3, 4);
void dev_printk(const char *level, const struct device *dev, const char *fmt, ...)
	__printf(3, 4);
void dev_emerg(const struct device *dev, const char *fmt, ...) __printf(2, 3);
void dev_alert(const struct device *dev, const char *fmt, ...) __printf(2, 3);
void dev_crit(const struct device *dev, const char *fmt, ...) __printf(2, 3);
void dev_err(const struct device *dev, const char *fmt, ...) __printf(2, 3);
void dev_warn(const struct device *dev, const char *fmt, ...) __printf(2, 3);
void dev_notice(const struct device *dev, const char *fmt, ...) __printf(2, 3);
void _dev_info(const struct device *dev, const char *fmt, ...) __printf(2, 3);

int bus_register(struct bus_type *bus);
void bus_unregister(struct bus_type *bus);
int bus_add_device(struct device *dev);
void bus_probe_device(struct device *dev);
void bus_remove_device(struct device *dev);
int bus_for_each_dev(struct bus_type *bus, struct device *start, void *data,
		     int (*fn)(struct device *dev, void *data));
struct device *bus_find_device_by_name(struct bus_type *bus, struct device *start,
				       const char *name);
int subsys_system_register(struct bus_type *subsys, const struct attribute_group **groups);
int subsys_virtual_register(struct bus_type *subsys, const struct attribute_group **groups);
int driver_register(struct device_driver *drv);
void driver_unregister(struct device_driver *drv);
int device_attach(struct device *dev);
void device_release_driver(struct device *dev);

int __class_register(struct class_ *cls, struct lock_class_key *key);
void class_unregister(struct class_ *cls);
struct class_ *__class_create(struct module *owner, const char *name, struct lock_class_key *key);
void class_destroy(struct class_ *cls);
int class_create_file_ns(struct class_ *cls, const struct class_attribute *attr, const void *ns);
void class_remove_file_ns(struct class_ *cls, const struct class_attribute *attr, const void *ns);
void class_dev_iter_init(struct class_dev_iter *iter, struct class_ *cls, struct device *start,
			 const struct device_type *type);
struct device *class_dev_iter_next(struct class_dev_iter *iter);
void class_dev_iter_exit(struct class_dev_iter *iter);
int class_for_each_device(struct class_ *cls, struct device *start, void *data,
			  int (*fn)(struct device *dev, void *data));
// The first device of the class that match accepts, with a reference taken; NULL when none does.
struct device *class_find_device(struct class_ *cls, struct device *start, const void *data,
				 int (*match)(struct device *, const void *));
int class_interface_register(struct class_interface *intf);
void class_interface_unregister(struct class_interface *intf);
ssize_t show_class_attr_string(struct class_ *cls, struct class_attribute *attr, char *buf);
struct class_compat *class_compat_register(const char *name);
void class_compat_unregister(struct class_compat *cls);
int class_compat_create_link(struct class_compat *cls, struct device *dev,
			     struct device *device_link);
void class_compat_remove_link(struct class_compat *cls, struct device *dev,
			      struct device *device_link);

} // extern "C"

#define dev_info _dev_info
// Debug messages are compiled out, their formats still checked.
#define dev_dbg(dev, fmt, ...)                                                                   \
	do {                                                                                     \
		if (0)                                                                           \
			dev_printk(KERN_DEBUG, dev, fmt, ##__VA_ARGS__);                         \
	} while (0)

// The key serves lock validation only, which needs none per class here.
static inline int class_register(struct class_ *cls)
{
	return __class_register(cls, NULL);
}

static inline struct class_ *class_create(struct module *owner, const char *name)
{
	return __class_create(owner, name, NULL);
}

static inline int class_create_file(struct class_ *cls, const struct class_attribute *attr)
{
	return class_create_file_ns(cls, attr, NULL);
}

static inline void class_remove_file(struct class_ *cls, const struct class_attribute *attr)
{
	class_remove_file_ns(cls, attr, NULL);
}

static inline struct device *root_device_register(const char *name)
{
	return __root_device_register(name, NULL);
}

// ---- buses, drivers and binding ----------------------------------------------------------------

#define BUS_ATTR(_name, _mode, _show, _store)                                                   \
	struct bus_attribute bus_attr_##_name = __ATTR(_name, _mode, _show, _store)
#define DRIVER_ATTR(_name, _mode, _show, _store)                                                \
	struct driver_attribute driver_attr_##_name = __ATTR(_name, _mode, _show, _store)
#define DRIVER_ATTR_RW(_name) struct driver_attribute driver_attr_##_name = __ATTR_RW(_name)
#define DRIVER_ATTR_RO(_name) struct driver_attribute driver_attr_##_name = __ATTR_RO(_name)
#define DRIVER_ATTR_WO(_name) struct driver_attribute driver_attr_##_name = __ATTR_WO(_name)

// A walk over a bus's devices; with a type set, devices of other types are stepped over.
struct subsys_dev_iter {
	struct klist_iter ki;
	const struct device_type *type;
};

struct pinctrl;
struct pinctrl_state;

// The pin-control states a device's probe selected (in device.pins while it is bound).
struct dev_pin_info {
	struct pinctrl *p;
	struct pinctrl_state *default_state;
	struct pinctrl_state *sleep_state;
	struct pinctrl_state *idle_state;
};

struct notifier_block;

extern "C" {
struct bus_type *bus_get(struct bus_type *bus);
void bus_put(struct bus_type *bus);
int bus_create_file(struct bus_type *bus, struct bus_attribute *attr);
void bus_remove_file(struct bus_type *bus, struct bus_attribute *attr);
int bus_register_notifier(struct bus_type *bus, struct notifier_block *nb);
int bus_unregister_notifier(struct bus_type *bus, struct notifier_block *nb);
int bus_for_each_drv(struct bus_type *bus, struct device_driver *start, void *data,
		     int (*fn)(struct device_driver *drv, void *data));
struct device *bus_find_device(struct bus_type *bus, struct device *start, void *data,
			       int (*match)(struct device *dev, void *data));
struct device *subsys_find_device_by_id(struct bus_type *bus, unsigned int id,
					struct device *hint);
void subsys_dev_iter_init(struct subsys_dev_iter *iter, struct bus_type *subsys,
			  struct device *start, const struct device_type *type);
struct device *subsys_dev_iter_next(struct subsys_dev_iter *iter);
void subsys_dev_iter_exit(struct subsys_dev_iter *iter);
int subsys_interface_register(struct subsys_interface *sif);
void subsys_interface_unregister(struct subsys_interface *sif);
void bus_rescan_devices(struct bus_type *bus);
int device_reprobe(struct device *dev);
void bus_sort_breadthfirst(struct bus_type *bus,
			   int (*compare)(const struct device *a, const struct device *b));
struct kset *bus_get_kset(struct bus_type *bus);
struct klist *bus_get_device_klist(struct bus_type *bus);

struct device_driver *driver_find(const char *name, struct bus_type *bus);
int driver_create_file(struct device_driver *drv, const struct driver_attribute *attr);
void driver_remove_file(struct device_driver *drv, const struct driver_attribute *attr);
int driver_add_groups(struct device_driver *drv, const struct attribute_group **groups);
void driver_remove_groups(struct device_driver *drv, const struct attribute_group **groups);
int driver_for_each_device(struct device_driver *drv, struct device *start, void *data,
			   int (*fn)(struct device *dev, void *data));
struct device *driver_find_device(struct device_driver *drv, struct device *start, void *data,
				  int (*match)(struct device *dev, void *data));

int device_bind_driver(struct device *dev);
int driver_attach(struct device_driver *drv);
int driver_probe_done(void);
void wait_for_device_probe(void);
void driver_deferred_probe_trigger(void);
int pinctrl_bind_pins(struct device *dev);
} // extern "C"

// The device node file system (drivers/base/devtmpfs.cc). Node requests succeed without effect
// while it is not running.
extern "C" {
int devtmpfs_init(void);
int devtmpfs_create_node(struct device *dev);
int devtmpfs_delete_node(struct device *dev);
int devtmpfs_mount(const char *mntdir);
}

extern "C" {
// A device below a CPU's device (its cache directory, for one), freed on its last reference.
struct device *cpu_device_create(struct device *parent, void *drvdata,
				 const struct attribute_group **groups, const char *fmt, ...)
	__printf(4, 5);
}

// Managed resources belong with every device (drivers include this header alone).
#include <norvo/devres.h>
