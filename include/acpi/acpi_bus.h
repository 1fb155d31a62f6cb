// The kernel's view of the ACPI namespace: one acpi_device per device-like node, on the bus
// "acpi"; the scan handlers that claim them by id; the ACPI drivers; and the links between an
// acpi_device and the physical devices it describes (its companions).
#pragma once
#include <acpi/acpixf.h>
#include <acpi/acrestyp.h>
#include <norvo/device.h>
#include <norvo/fwnode.h>
#include <norvo/ioport.h>
#include <norvo/kobject.h>
#include <norvo/list.h>
#include <norvo/mutex.h>
#include <norvo/notifier.h>
#include <norvo/property.h>

struct acpi_device;
struct platform_device;

struct acpi_device_id {
	char id[9];
	unsigned long driver_data;
};

enum acpi_bus_device_type {
	ACPI_BUS_TYPE_DEVICE = 0,
	ACPI_BUS_TYPE_POWER,
	ACPI_BUS_TYPE_PROCESSOR,
	ACPI_BUS_TYPE_THERMAL,
	ACPI_BUS_TYPE_POWER_BUTTON,
	ACPI_BUS_TYPE_SLEEP_BUTTON,
};

// Hardware ids the system makes up for nodes that carry none of their own.
#define ACPI_SYSTEM_HID "NVOSYSTM"
#define ACPI_POWER_HID "NVOPOWER"
#define ACPI_PROCESSOR_OBJECT_HID "NVOCPU"
#define ACPI_THERMAL_HID "NVOTHERM"
#define ACPI_BUTTON_HID_POWERF "NVOPWRBN"
#define ACPI_BUTTON_HID_SLEEPF "NVOSLPBN"
#define ACPI_VIDEO_HID "NVOVIDEO"
#define ACPI_BAY_HID "NVOIOBAY"
#define ACPI_DOCK_HID "NVODOCK"
#define ACPI_BUS_HID "NVOSYBUS"
#define ACPI_SMBUS_IBM_HID "SMBUSIBM"
#define ACPI_DT_NAMESPACE_HID "PRP0001"

// System notifications.
#define ACPI_NOTIFY_BUS_CHECK 0x00
#define ACPI_NOTIFY_DEVICE_CHECK 0x01
#define ACPI_NOTIFY_DEVICE_WAKE 0x02
#define ACPI_NOTIFY_EJECT_REQUEST 0x03
#define ACPI_NOTIFY_DEVICE_CHECK_LIGHT 0x04
#define ACPI_NOTIFY_FREQUENCY_MISMATCH 0x05
#define ACPI_NOTIFY_BUS_MODE_MISMATCH 0x06
#define ACPI_NOTIFY_POWER_FAULT 0x07

// _OST source events and status codes.
#define ACPI_OST_EC_OSPM_EJECT 0x103
#define ACPI_OST_SC_SUCCESS 0x0
#ifndef ACPI_OST_SC_NON_SPECIFIC_FAILURE
#define ACPI_OST_SC_NON_SPECIFIC_FAILURE 0x1
#endif
#define ACPI_OST_SC_EJECT_NOT_SUPPORTED 0x80
#define ACPI_OST_SC_EJECT_IN_PROGRESS 0x84

#define ACPI_STA_BATTERY_PRESENT 0x10

struct acpi_hotplug_profile {
	struct kobject kobj;
	int (*scan_dependent)(struct acpi_device *adev);
	void (*notify_online)(struct acpi_device *adev);
	bool enabled : 1;
	bool demand_offline : 1;
};

struct acpi_scan_handler {
	const struct acpi_device_id *ids;
	struct list_head list_node;
	bool (*match)(const char *idstr, const struct acpi_device_id **matchid);
	int (*attach)(struct acpi_device *dev, const struct acpi_device_id *id);
	void (*detach)(struct acpi_device *dev);
	void (*bind)(struct device *phys_dev);
	void (*unbind)(struct device *phys_dev);
	struct acpi_hotplug_profile hotplug;
};

struct acpi_hotplug_context {
	struct acpi_device *self;
	int (*notify)(struct acpi_device *adev, u32 event);
	void (*uevent)(struct acpi_device *adev, u32 event);
	void (*fixup)(struct acpi_device *adev);
};

typedef int (*acpi_op_add)(struct acpi_device *device);
typedef int (*acpi_op_remove)(struct acpi_device *device);
typedef void (*acpi_op_notify)(struct acpi_device *device, u32 event);

struct acpi_device_ops {
	acpi_op_add add;
	acpi_op_remove remove;
	acpi_op_notify notify;
};

// The driver also hears system notifications (those below 0x80).
#define ACPI_DRIVER_ALL_NOTIFY_EVENTS 0x1

struct acpi_driver {
	char name[80];
	char class_[80];
	const struct acpi_device_id *ids;
	unsigned int flags;
	struct acpi_device_ops ops;
	struct device_driver drv;
	struct module *owner;
};

struct acpi_device_status {
	u32 present : 1;
	u32 enabled : 1;
	u32 show_in_ui : 1;
	u32 functional : 1;
	u32 battery_present : 1;
	u32 reserved : 27;
};

struct acpi_device_flags {
	u32 dynamic_status : 1;
	u32 removable : 1;
	u32 ejectable : 1;
	u32 power_manageable : 1;
	u32 match_driver : 1;
	u32 initialized : 1;
	u32 visited : 1;
	u32 hotplug_notify : 1;
	u32 is_dock_station : 1;
	u32 reserved : 23;
};

struct acpi_hardware_id {
	struct list_head list;
	char *id;
};

struct acpi_pnp_type {
	u32 hardware_id : 1;
	u32 bus_address : 1;
	u32 platform_id : 1;
	u32 reserved : 29;
};

struct acpi_device_pnp {
	char bus_id[8];
	struct acpi_pnp_type type;
	u64 bus_address;
	char *unique_id;
	struct list_head ids;
	char device_name[40];
	char device_class[20];
	union acpi_object *str_obj;
};

#define ACPI_STATE_D0 0
#define ACPI_STATE_D1 1
#define ACPI_STATE_D2 2
#define ACPI_STATE_D3_HOT 3
#define ACPI_STATE_D3_COLD 4
#define ACPI_D_STATE_COUNT 5
#define ACPI_STATE_UNKNOWN 0xFF

// System sleep states, as _PRW names the deepest one a device wakes from.
#define ACPI_STATE_S4 4
#define ACPI_STATE_S5 5

struct acpi_device_power_flags {
	u32 explicit_get : 1;
	u32 power_resources : 1;
	u32 inrush_current : 1;
	u32 power_removed : 1;
	u32 ignore_parent : 1;
	u32 dsw_present : 1;
	u32 reserved : 26;
};

struct acpi_device_power_state {
	struct {
		u8 valid : 1;
		u8 os_accessible : 1;
		u8 explicit_set : 1;
		u8 reserved : 6;
	} flags;
	int power;
	int latency;
	struct list_head resources;
};

struct acpi_device_power {
	int state;
	struct acpi_device_power_flags flags;
	struct acpi_device_power_state states[ACPI_D_STATE_COUNT];
};

struct acpi_device_wakeup_flags {
	u8 valid : 1;
	u8 run_wake : 1;
	u8 notifier_present : 1;
	u8 enabled : 1;
};

struct acpi_device_wakeup {
	acpi_handle gpe_device;
	u64 gpe_number;
	u64 sleep_state;
	struct list_head resources;
	struct acpi_device_wakeup_flags flags;
	void *context;
	void *ws;
	int prepare_count;
};

struct acpi_device_data {
	const union acpi_object *pointer;
	const union acpi_object *properties;
	const union acpi_object *of_compatible;
};

struct acpi_device {
	int device_type;
	acpi_handle handle;
	struct fwnode_handle fwnode;
	struct acpi_device *parent;
	struct list_head children;
	struct list_head node;
	struct list_head wakeup_list;
	struct list_head del_list;
	struct acpi_device_status status;
	struct acpi_device_flags flags;
	struct acpi_device_pnp pnp;
	struct acpi_device_power power;
	struct acpi_device_wakeup wakeup;
	void *performance;
	void *dir;
	struct acpi_device_data data;
	struct acpi_scan_handler *handler;
	struct acpi_hotplug_context *hp;
	struct acpi_driver *driver;
	void *driver_gpios;
	void *driver_data;
	struct device dev;
	unsigned int physical_node_count;
	struct list_head physical_node_list;
	struct mutex physical_node_lock;
	int dep_unmet;
	void (*remove)(struct acpi_device *);
};

// A reference property's target and the integers that follow it in its group.
struct acpi_reference_args {
	struct acpi_device *adev;
	size_t nargs;
	u64 args[8];
};

struct acpi_device_physical_node {
	unsigned int node_id;
	struct list_head node;
	struct device *dev;
	bool put_online : 1;
};

struct acpi_bus_type {
	struct list_head list;
	const char *name;
	bool (*match)(struct device *dev);
	struct acpi_device *(*find_companion)(struct device *dev);
	void (*setup)(struct device *dev);
	void (*cleanup)(struct device *dev);
};

// What the notifier chain hands its listeners.
struct acpi_bus_event {
	struct list_head node;
	char device_class[20];
	char bus_id[15];
	u32 type;
	u32 data;
};

// The handle of a node that the interpreter has deleted: never a real node.
extern "C" const unsigned long acpi_deleted_node_mark[];
#define INVALID_ACPI_HANDLE ((acpi_handle)acpi_deleted_node_mark)

static inline struct acpi_device *to_acpi_device(struct device *d)
{
	return container_of(d, struct acpi_device, dev);
}

static inline struct acpi_driver *to_acpi_driver(struct device_driver *d)
{
	return container_of(d, struct acpi_driver, drv);
}

static inline bool is_acpi_node(const struct fwnode_handle *fwnode)
{
	return fwnode && fwnode->type == FWNODE_ACPI;
}

static inline struct acpi_device *to_acpi_node(struct fwnode_handle *fwnode)
{
	return is_acpi_node(fwnode) ? container_of(fwnode, struct acpi_device, fwnode) : NULL;
}

static inline struct fwnode_handle *acpi_fwnode_handle(struct acpi_device *adev)
{
	return &adev->fwnode;
}

// A device's companion: its primary firmware node when that is an ACPI one.
static inline struct acpi_device *ACPI_COMPANION(const struct device *dev)
{
	return to_acpi_node(dev->fwnode);
}

static inline void ACPI_COMPANION_SET(struct device *dev, struct acpi_device *adev)
{
	dev->fwnode = adev ? acpi_fwnode_handle(adev) : NULL;
}

static inline acpi_handle ACPI_HANDLE(const struct device *dev)
{
	struct acpi_device *adev = ACPI_COMPANION(dev);

	return adev ? adev->handle : NULL;
}

static inline const char *acpi_device_bid(const struct acpi_device *adev)
{
	return adev->pnp.bus_id;
}

static inline const char *acpi_device_name(struct acpi_device *adev)
{
	return adev->pnp.device_name;
}

static inline const char *acpi_device_class(struct acpi_device *adev)
{
	return adev->pnp.device_class;
}

static inline void *acpi_driver_data(struct acpi_device *adev)
{
	return adev->driver_data;
}

static inline bool acpi_device_enumerated(const struct acpi_device *adev)
{
	return adev && (adev->flags.initialized || adev->flags.visited);
}

static inline bool acpi_device_is_present(const struct acpi_device *adev)
{
	return adev->status.present || adev->status.functional;
}

static inline void acpi_set_device_status(struct acpi_device *adev, u32 sta)
{
	*(u32 *)&adev->status = sta;
}

static inline u32 acpi_device_status_word(const struct acpi_device *adev)
{
	return *(const u32 *)&adev->status;
}

static inline struct acpi_device *acpi_dev_get(struct acpi_device *adev)
{
	if (adev)
		get_device(&adev->dev);
	return adev;
}

static inline void acpi_dev_put(struct acpi_device *adev)
{
	if (adev)
		put_device(&adev->dev);
}

extern "C" {
extern struct bus_type acpi_bus_type;
extern struct acpi_device *acpi_root;
extern struct kobject *acpi_kobj;
extern struct list_head acpi_wakeup_device_list;
extern struct mutex acpi_device_lock;
extern bool acpi_force_hot_remove;

// ---- objects and the scan ---------------------------------------------------------------
int acpi_bus_scan(acpi_handle handle);
void acpi_bus_trim(struct acpi_device *adev);
int acpi_bus_get_device(acpi_handle handle, struct acpi_device **device);
struct acpi_device *acpi_bus_get_acpi_device(acpi_handle handle);
void acpi_bus_put_acpi_device(struct acpi_device *adev);
int acpi_bus_register_driver(struct acpi_driver *driver);
void acpi_bus_unregister_driver(struct acpi_driver *driver);
int acpi_match_device_ids(struct acpi_device *device, const struct acpi_device_id *ids);
const struct acpi_device_id *acpi_match_device(const struct acpi_device_id *ids,
					       const struct device *dev);
bool acpi_driver_match_device(struct device *dev, const struct device_driver *drv);
const char *acpi_device_hid(struct acpi_device *adev);
struct acpi_device *acpi_get_next_child(struct device *dev, struct acpi_device *child);
int acpi_device_modalias(struct device *dev, char *buf, int size);
int acpi_device_uevent_modalias(struct device *dev, struct kobj_uevent_env *env);
void acpi_scan_lock_acquire(void);
void acpi_scan_lock_release(void);
void acpi_walk_dep_device_list(acpi_handle handle);
bool acpi_device_is_battery(struct acpi_device *adev);
// Waits until the deletions queued for dropped namespace nodes have run.
void acpi_scan_flush_removals(void);

// ---- _DSD device properties --------------------------------------------------------------
void acpi_init_properties(struct acpi_device *adev);
void acpi_free_properties(struct acpi_device *adev);
// type ACPI_TYPE_ANY takes a value of any type.
int acpi_dev_get_property(struct acpi_device *adev, const char *name, acpi_object_type type,
			  const union acpi_object **obj);
int acpi_dev_prop_get(struct acpi_device *adev, const char *name, const union acpi_object **obj);
int acpi_dev_get_property_array(struct acpi_device *adev, const char *name,
				acpi_object_type type, const union acpi_object **obj);
int acpi_dev_get_property_reference(struct acpi_device *adev, const char *name, size_t index,
				    struct acpi_reference_args *args);
int acpi_dev_prop_read_single(struct acpi_device *adev, const char *name,
			      enum dev_prop_type proptype, void *val);
int acpi_dev_prop_read(struct acpi_device *adev, const char *name, enum dev_prop_type proptype,
		       void *val, size_t nval);
// The driver's compatible strings against the "compatible" property of a "PRP0001" object.
bool acpi_of_match_device(struct acpi_device *adev, const struct of_device_id *of_ids);

// ---- scan handlers and hot-plug ---------------------------------------------------------
int acpi_scan_add_handler(struct acpi_scan_handler *handler);
int acpi_scan_add_handler_with_hotplug(struct acpi_scan_handler *handler,
				       const char *hotplug_profile_name);
struct acpi_scan_handler *acpi_scan_match_handler(const char *idstr,
						  const struct acpi_device_id **matchid);
void acpi_scan_hotplug_enabled(struct acpi_hotplug_profile *hotplug, bool val);
void acpi_initialize_hp_context(struct acpi_device *adev, struct acpi_hotplug_context *hp,
				int (*notify)(struct acpi_device *, u32),
				void (*uevent)(struct acpi_device *, u32));
void acpi_lock_hp_context(void);
void acpi_unlock_hp_context(void);
bool acpi_scan_is_offline(struct acpi_device *adev, bool uevent);
void acpi_device_hotplug(struct acpi_device *adev, u32 src);
// Queues acpi_device_hotplug(adev, src) on the ordered hot-plug queue, which then owns the
// reference the caller holds on adev. 0, or an error when nothing was queued.
int acpi_scan_hotplug_schedule(struct acpi_device *adev, u32 src);
// Waits until the hot-plug work queued so far has run.
void acpi_scan_flush_hotplug(void);

// ---- companions ---------------------------------------------------------------------------
int register_acpi_bus_type(struct acpi_bus_type *type);
int unregister_acpi_bus_type(struct acpi_bus_type *type);
int acpi_bind_one(struct device *dev, struct acpi_device *adev);
int acpi_unbind_one(struct device *dev);
struct acpi_device *acpi_find_child_device(struct acpi_device *parent, u64 address,
					   bool check_children);
int acpi_platform_notify(struct device *dev);
int acpi_platform_notify_remove(struct device *dev);
int init_acpi_device_notify(void);

// ---- platform devices and resources -------------------------------------------------------
struct platform_device *acpi_create_platform_device(struct acpi_device *adev);
// The default platform device of an object no driver claimed (none for I2C and SPI slaves).
void acpi_default_enumeration(struct acpi_device *adev);
bool acpi_is_pnp_device(struct acpi_device *adev);
bool acpi_pnp_match(const char *idstr, const struct acpi_device_id **matchid);
bool acpi_dev_resource_memory(struct acpi_resource *ares, struct resource *res);
bool acpi_dev_resource_io(struct acpi_resource *ares, struct resource *res);
bool acpi_dev_resource_interrupt(struct acpi_resource *ares, int index, struct resource *res);
// An address-space range and what translates it to the other side of a bridge.
struct resource_win {
	struct resource res;
	u64 offset;
};
bool acpi_dev_resource_address_space(struct acpi_resource *ares, struct resource_win *win);
bool acpi_dev_resource_ext_address_space(struct acpi_resource *ares, struct resource_win *win);
unsigned long acpi_dev_irq_flags(u8 triggering, u8 polarity, u8 shareable);
// 0 when the descriptor's class of resource is among types (resource flags), 1 to skip it.
int acpi_dev_filter_resource_type(struct acpi_resource *ares, unsigned long types);
int acpi_dev_get_resources(struct acpi_device *adev, struct list_head *list,
			   int (*preproc)(struct acpi_resource *, void *), void *preproc_data);
void acpi_dev_free_resource_list(struct list_head *list);

// ---- sysfs, /proc/acpi/wakeup and events --------------------------------------------------
// What the counters ask of the GPE and fixed-event code: an event's status (the flags below),
// and enabling, disabling or clearing it. 0 or an error.
#define ACPI_EVENT_FLAG_ENABLED 0x01
#define ACPI_EVENT_FLAG_WAKE_ENABLED 0x02
#define ACPI_EVENT_FLAG_STATUS_SET 0x04
#define ACPI_EVENT_FLAG_ENABLE_SET 0x08
#define ACPI_EVENT_FLAG_HAS_HANDLER 0x10
#define ACPI_EVENT_TYPE_GPE 0
#define ACPI_EVENT_TYPE_FIXED 1
enum acpi_event_action { ACPI_EVENT_ENABLE, ACPI_EVENT_DISABLE, ACPI_EVENT_CLEAR };
struct acpi_event_status_ops {
	int (*get_gpe_status)(u32 gpe, u32 *status);
	int (*get_fixed_status)(u32 event, u32 *status);
	int (*control)(bool gpe, u32 number, enum acpi_event_action action);
};
void acpi_sysfs_set_event_status_ops(const struct acpi_event_status_ops *ops);
// The SCI's and the GPE code's counting hooks: one SCI (handled or not), one GPE or fixed
// event of that number. Callable from the interrupt.
void acpi_sysfs_sci_event(bool handled);
void acpi_sysfs_count_event(u32 event_type, u32 event_number);
// A file for each table of the table manager in dir (kept on list), and their removal.
int acpi_sysfs_add_table_files(struct kobject *dir, struct list_head *list);
void acpi_sysfs_remove_table_files(struct kobject *dir, struct list_head *list);
acpi_status acpi_sysfs_table_handler(u32 event, void *table, void *context);
int acpi_sysfs_init(void);
void acpi_sysfs_add_hotplug_profile(struct acpi_hotplug_profile *hotplug, const char *name);
void acpi_irq_stats_init(void);
int acpi_wakeup_proc_init(void);
int register_acpi_notifier(struct notifier_block *nb);
int unregister_acpi_notifier(struct notifier_block *nb);
int acpi_notifier_call_chain(struct acpi_device *adev, u32 type, u32 data);
int acpi_bus_generate_netlink_event(const char *device_class, const char *bus_id, u8 type,
				    int data);
}
#include <acpi/acpi_pm.h>
