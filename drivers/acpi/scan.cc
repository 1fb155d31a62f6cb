// The device objects of the ACPI namespace: the scan that gives every device-like node an
// acpi_device on the bus "acpi", the attach step that hands each to a scan handler, an ACPI
// driver or a default platform device, and the deletion of objects whose node went away (the
// hot-plug work on them is scan_hotplug.cc's).
//
// Everything the namespace says is outside input: ids, names, _STA, _PRW and _DEP results are
// checked before use, and a node that cannot be read is skipped rather than trusted.
//
// Locks, outermost first: the device-hot-plug lock, acpi_scan_lock (scans, trims and every
// hot-plug operation), the interpreter's namespace lock, then acpi_device_del_lock and
// acpi_dep_list_lock, which the interpreter's node deletion takes inside its own lock: neither
// is held across a call into the interpreter. acpi_device_lock guards the naming list, the
// children lists and the wake-up list; an object's physical_node_lock its companions.
#include "internal.h"
#include <acpi/acpi_drivers.h>
#include <norvo/pci-acpi.h>
#include <norvo/pm_wakeup.h>
#include <norvo/acpi.h>
#include <norvo/errno.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/workqueue.h>
#include <norvo/platform_device.h>
#include <norvo/lockdep.h>
#include <norvo/dmi.h>
#include <acpi/acpiosxf.h>

// Turns a namespace subtree into driver-model devices and takes them down again. acpi_bus_scan
// creates the objects first, running acpi_bus_check_add over the start node and all below it, and
// only then sends acpi_bus_attach down the finished tree to find handlers and drivers.
// acpi_bus_trim undoes the attach step but keeps the objects; an object goes when the interpreter
// deletes its node, through acpi_scan_drop_device and a work item. _DEP pairs recorded during
// creation let acpi_walk_dep_device_list attach a consumer again once its suppliers have reported.
// acpi_scan_init must register the bus and the handlers before the first scan.
const unsigned long acpi_deleted_node_mark[16] = {};

struct acpi_device *acpi_root;
DEFINE_MUTEX(acpi_scan_lock);
DEFINE_MUTEX(acpi_device_lock);
LIST_HEAD(acpi_wakeup_device_list);
bool acpi_force_hot_remove;

static DEFINE_MUTEX(acpi_device_del_lock);
static DEFINE_MUTEX(acpi_dep_list_lock);
static DEFINE_MUTEX(acpi_hp_context_lock);
static LIST_HEAD(acpi_bus_id_list);
static LIST_HEAD(acpi_dep_list);
static LIST_HEAD(acpi_scan_handlers_list);
static LIST_HEAD(acpi_device_del_list);

// One name prefix and the instance number its next object gets. Numbers are never handed back:
// a reused number could name two live objects alike while an old one still waits for release.
struct acpi_device_bus_id {
	// Holds at most 14 characters and the terminator; acpi_device_set_name fills it with strlcpy,
	// and the device name is built from this copy.
	char bus_id[15];
	unsigned int instance_no;
	struct list_head node;
};

// One unmet _DEP entry: slave is the consumer that listed master as its supplier. Both are bare
// handles, so a pair must leave the list before either node's memory goes, which acpi_forget_deps
// sees to.
struct acpi_dep_data {
	struct list_head node;
	acpi_handle master;
	acpi_handle slave;
};

// ---- locks, lookups ---------------------------------------------------------------------------

void acpi_scan_lock_acquire(void)
{
	mutex_lock(&acpi_scan_lock);
}

void acpi_scan_lock_release(void)
{
	mutex_unlock(&acpi_scan_lock);
}

void acpi_lock_hp_context(void)
{
	mutex_lock(&acpi_hp_context_lock);
}

void acpi_unlock_hp_context(void)
{
	mutex_unlock(&acpi_hp_context_lock);
}

// The context is filled in before adev->hp points to it, and all of it happens under the context
// lock, so another holder of that lock sees either no context or a complete one.
void acpi_initialize_hp_context(struct acpi_device *adev, struct acpi_hotplug_context *hp,
				int (*notify)(struct acpi_device *, u32),
				void (*uevent)(struct acpi_device *, u32))
{
	acpi_lock_hp_context();
	hp->notify = notify;
	hp->uevent = uevent;
	hp->self = adev;
	adev->hp = hp;
	acpi_unlock_hp_context();
}

// Besides being the deletion callback, this function's address is the key under which the object
// is attached to its node. Attach, lookup and detach must all pass this same function, or the
// lookup finds nothing.
static void acpi_scan_drop_device(acpi_handle handle, void *context);

// Looks up the object attached to a node. The pointer comes without a reference, so it holds only
// while something else keeps the object alive; acpi_bus_get_acpi_device is the variant that takes
// one. On failure *device is NULL, provided device itself was not.
int acpi_bus_get_device(acpi_handle handle, struct acpi_device **device)
{
	void *data = NULL;

	if (!device)
		return -EINVAL;
	*device = NULL;
	// INVALID_ACPI_HANDLE is what acpi_scan_drop_device leaves in an object whose node is gone, so
	// a stale handle stops here and never reaches the interpreter.
	if (!handle || handle == INVALID_ACPI_HANDLE)
		return -ENODEV;
	if (ACPI_FAILURE(acpi_get_data(handle, acpi_scan_drop_device, &data)) || !data)
		return -ENODEV;
	*device = (struct acpi_device *)data;
	return 0;
}

// The reference is taken inside the interpreter's lock, with the node's data still attached:
// a node deleted at the same time cannot hand out an object already on its way to release.
static void get_acpi_device(void *dev)
{
	// Also called through the interpreter with whatever data the node carries, hence the test for
	// a node with none.
	if (dev)
		get_device(&((struct acpi_device *)dev)->dev);
}

// Returns the object with a reference held, to be given back with acpi_bus_put_acpi_device, or
// NULL if the node has no object.
struct acpi_device *acpi_bus_get_acpi_device(acpi_handle handle)
{
	void *data = NULL;

	if (!handle || handle == INVALID_ACPI_HANDLE)
		return NULL;
	if (ACPI_FAILURE(acpi_get_data_full(handle, acpi_scan_drop_device, &data, get_acpi_device)))
		return NULL;
	return (struct acpi_device *)data;
}

void acpi_bus_put_acpi_device(struct acpi_device *adev)
{
	acpi_dev_put(adev);
}

// The first id on the list speaks for the object, so the order in which acpi_set_pnp_ids adds them
// matters: a _HID comes before the _CIDs. An object without ids is called "device". The string
// belongs to the object and lives no longer than it.
const char *acpi_device_hid(struct acpi_device *adev)
{
	struct acpi_hardware_id *hid;

	if (list_empty(&adev->pnp.ids))
		return "device";
	hid = list_first_entry(&adev->pnp.ids, struct acpi_hardware_id, list);
	return hid->id;
}

bool acpi_device_is_battery(struct acpi_device *adev)
{
	struct acpi_hardware_id *hwid;

	list_for_each_entry(hwid, &adev->pnp.ids, list)
		if (!strcmp("PNP0C0A", hwid->id))
			return true;
	return false;
}

// ---- scan handlers ----------------------------------------------------------------------------

int acpi_scan_add_handler(struct acpi_scan_handler *handler)
{
	if (!handler)
		return -EINVAL;
	// Handlers are tried in the order they were added, so of two that match the same id the
	// earlier one wins.
	list_add_tail(&handler->list_node, &acpi_scan_handlers_list);
	return 0;
}

int acpi_scan_add_handler_with_hotplug(struct acpi_scan_handler *handler,
				       const char *hotplug_profile_name)
{
	int error = acpi_scan_add_handler(handler);

	if (error)
		return error;
	acpi_sysfs_add_hotplug_profile(&handler->hotplug, hotplug_profile_name);
	return 0;
}

// A handler's own match function replaces its id table altogether. Without one the table is
// searched up to its empty entry; a handler with neither matches nothing.
static bool acpi_scan_handler_matching(struct acpi_scan_handler *handler, const char *idstr,
				       const struct acpi_device_id **matchid)
{
	const struct acpi_device_id *devid;

	if (handler->match)
		return handler->match(idstr, matchid);
	for (devid = handler->ids; devid && devid->id[0]; devid++) {
		if (!strcmp((const char *)devid->id, idstr)) {
			if (matchid)
				*matchid = devid;
			return true;
		}
	}
	return false;
}

struct acpi_scan_handler *acpi_scan_match_handler(const char *idstr,
						  const struct acpi_device_id **matchid)
{
	struct acpi_scan_handler *handler;

	list_for_each_entry(handler, &acpi_scan_handlers_list, list_node)
		if (acpi_scan_handler_matching(handler, idstr, matchid))
			return handler;
	return NULL;
}

void acpi_scan_hotplug_enabled(struct acpi_hotplug_profile *hotplug, bool val)
{
	// An unchanged value needs no lock. A change waits for acpi_scan_lock, so the setting cannot
	// flip in the middle of a scan or a hot-plug operation that holds it.
	if (!!hotplug->enabled == val)
		return;
	mutex_lock(&acpi_scan_lock);
	hotplug->enabled = val;
	mutex_unlock(&acpi_scan_lock);
}

bool acpi_scan_handler_enabled(struct acpi_device *adev)
{
	return adev->handler && adev->handler->hotplug.enabled;
}

// ---- matching and the bus "acpi" -------------------------------------------------------------

static bool acpi_of_id_empty(const struct of_device_id *id)
{
	return !id->name[0] && !id->type[0] && !id->compatible[0];
}

// Walks until an entry whose name, type and compatible are all empty, so a table without that
// terminator would be read past its end. The comparison ignores case, unlike the strcmp used for
// ACPI ids.
static bool acpi_of_compatible_in(const char *compatible, const struct of_device_id *of_ids)
{
	for (const struct of_device_id *id = of_ids; !acpi_of_id_empty(id); id++)
		if (!strcasecmp(compatible, id->compatible))
			return true;
	return false;
}

// The "compatible" property is either one string or a package of strings; one hit in the package
// is enough. Elements are read as strings without a look at their type, so whoever fills
// data.of_compatible must have made sure of it.
bool acpi_of_match_device(struct acpi_device *adev, const struct of_device_id *of_ids)
{
	const union acpi_object *of_compatible = adev ? adev->data.of_compatible : NULL;

	if (!of_ids || !of_compatible)
		return false;
	if (of_compatible->type == ACPI_TYPE_STRING)
		return acpi_of_compatible_in(of_compatible->string.pointer, of_ids);
	for (u32 i = 0; i < of_compatible->package.count; i++)
		if (acpi_of_compatible_in(of_compatible->package.elements[i].string.pointer, of_ids))
			return true;
	return false;
}

// Whether the object matches the driver's tables, and which ACPI entry did (none for a
// "compatible" match).
static bool acpi_match_ids(struct acpi_device *adev, const struct acpi_device_id *ids,
			   const struct of_device_id *of_ids, const struct acpi_device_id **matched)
{
	struct acpi_hardware_id *hwid;

	*matched = NULL;
	// An object that is not there never matches, whatever its ids say.
	if (!adev || !adev->status.present)
		return false;
	list_for_each_entry(hwid, &adev->pnp.ids, list) {
		for (const struct acpi_device_id *id = ids; id && id->id[0]; id++) {
			if (!strcmp((const char *)id->id, hwid->id)) {
				*matched = id;
				return true;
			}
		}
		// The device-tree namespace id is only a marker: it says that the "compatible" property
		// should be matched against the driver's OF table. *matched stays NULL in that case, so
		// callers must go by the return value.
		if (!strcmp(hwid->id, ACPI_DT_NAMESPACE_HID) && acpi_of_match_device(adev, of_ids))
			return true;
	}
	return false;
}

const struct acpi_device_id *__acpi_match_device(struct acpi_device *adev,
						 const struct acpi_device_id *ids)
{
	const struct acpi_device_id *id;

	// With no OF table passed, a true result always comes with an entry in id.
	return acpi_match_ids(adev, ids, NULL, &id) ? id : NULL;
}

int acpi_match_device_ids(struct acpi_device *device, const struct acpi_device_id *ids)
{
	return __acpi_match_device(device, ids) ? 0 : -ENOENT;
}

// dev is the first physical node of its companion: only that one speaks for the object.
static bool acpi_companion_match(const struct device *dev)
{
	struct acpi_device *adev = ACPI_COMPANION(dev);
	bool ret;

	// Several physical devices can share one companion. Only the first on its list may match by
	// the object's ids, or a driver could bind to each of them for the same firmware device.
	if (!adev || list_empty(&adev->pnp.ids))
		return false;
	mutex_lock(&adev->physical_node_lock);
	if (list_empty(&adev->physical_node_list)) {
		ret = false;
	} else {
		const struct acpi_device_physical_node *node = list_first_entry(
			&adev->physical_node_list, struct acpi_device_physical_node, node);
		ret = node->dev == dev;
	}
	mutex_unlock(&adev->physical_node_lock);
	return ret;
}

const struct acpi_device_id *acpi_match_device(const struct acpi_device_id *ids,
					       const struct device *dev)
{
	if (!ids || !acpi_companion_match(dev))
		return NULL;
	return __acpi_match_device(ACPI_COMPANION(dev), ids);
}

bool acpi_driver_match_device(struct device *dev, const struct device_driver *drv)
{
	const struct acpi_device_id *id;

	// A driver without an ACPI table can still match through "compatible". This path does not ask
	// whether dev is the companion's first physical node; the path with a table does.
	if (!drv->acpi_match_table)
		return acpi_match_ids(ACPI_COMPANION(dev), NULL,
				      (const struct of_device_id *)drv->of_match_table, &id);
	if (!acpi_companion_match(dev))
		return false;
	return acpi_match_ids(ACPI_COMPANION(dev),
			      (const struct acpi_device_id *)drv->acpi_match_table,
			      (const struct of_device_id *)drv->of_match_table, &id);
}

// Steps through the children of dev's companion: pass NULL to get the first, then the previous
// result to get the next, until NULL. For children A and B the calls give A, B, NULL. No reference
// is taken on what is returned.
struct acpi_device *acpi_get_next_child(struct device *dev, struct acpi_device *child)
{
	struct acpi_device *adev = ACPI_COMPANION(dev);
	struct list_head *head, *next;

	if (!adev)
		return NULL;
	head = &adev->children;
	if (list_empty(head))
		return NULL;
	if (!child)
		return list_first_entry(head, struct acpi_device, node);
	next = child->node.next;
	return next == head ? NULL : list_entry(next, struct acpi_device, node);
}

static int acpi_bus_match(struct device *dev, struct device_driver *drv)
{
	struct acpi_device *adev = to_acpi_device(dev);
	struct acpi_driver *acpi_drv = to_acpi_driver(drv);
	const struct acpi_device_id *id;

	// match_driver stays clear until acpi_bus_attach has offered the object to the scan handlers,
	// so a driver registered early cannot take a device that a handler would claim. acpi_bus_trim
	// clears it again.
	return adev->flags.match_driver &&
	       acpi_match_ids(adev, acpi_drv->ids,
			      (const struct of_device_id *)acpi_drv->drv.of_match_table, &id);
}

static int acpi_device_uevent(struct device *dev, struct kobj_uevent_env *env)
{
	return __acpi_device_uevent_modalias(to_acpi_device(dev), env);
}

static void acpi_device_notify(acpi_handle, u32 event, void *data)
{
	struct acpi_device *adev = (struct acpi_device *)data;
	struct acpi_driver *drv = adev->driver;

	// A driver that is not bound yet, already gone, or without a notify method simply misses the
	// event.
	if (drv && drv->ops.notify)
		drv->ops.notify(adev, event);
}

static bool acpi_is_fixed_button(const struct acpi_device *adev)
{
	return adev->device_type == ACPI_BUS_TYPE_POWER_BUTTON ||
	       adev->device_type == ACPI_BUS_TYPE_SLEEP_BUTTON;
}

// A fixed button has no node to notify through: its event is handed to the driver as the
// notification a control-method button would send, from the notify queue like any other.
#define ACPI_FIXED_HARDWARE_EVENT 0x100

static void acpi_device_fixed_event_notify(void *data)
{
	struct acpi_device *adev = (struct acpi_device *)data;

	acpi_device_notify(adev->handle, ACPI_FIXED_HARDWARE_EVENT, adev);
}

// Fixed events are raised from the ACPI interrupt, where a driver's notify method could not sleep.
// The work is therefore queued, and the event reported as handled at once.
static u32 acpi_device_fixed_event(void *data)
{
	acpi_os_execute(OSL_NOTIFY_HANDLER, acpi_device_fixed_event_notify, data);
	return ACPI_INTERRUPT_HANDLED;
}

static u32 acpi_fixed_event_of(const struct acpi_device *adev)
{
	return adev->device_type == ACPI_BUS_TYPE_POWER_BUTTON ? ACPI_EVENT_POWER_BUTTON
							      : ACPI_EVENT_SLEEP_BUTTON;
}

// Fixed buttons have a NULL handle, so they are hooked to their fixed event; other objects get a
// notify handler on their node. acpi_device_remove_notify_handler must make the same choice to
// undo it.
static int acpi_device_install_notify_handler(struct acpi_device *adev)
{
	acpi_status status;

	if (acpi_is_fixed_button(adev))
		status = acpi_install_fixed_event_handler(acpi_fixed_event_of(adev),
							  acpi_device_fixed_event, adev);
	else
		status = acpi_install_notify_handler(adev->handle, ACPI_DEVICE_NOTIFY,
						     acpi_device_notify, adev);
	return ACPI_FAILURE(status) ? -EINVAL : 0;
}

static void acpi_device_remove_notify_handler(struct acpi_device *adev)
{
	// An object whose node was deleted has INVALID_ACPI_HANDLE, so there is nothing left to remove
	// the handler from and the interpreter is not called.
	if (acpi_is_fixed_button(adev))
		acpi_remove_fixed_event_handler(acpi_fixed_event_of(adev), acpi_device_fixed_event);
	else if (adev->handle != INVALID_ACPI_HANDLE)
		acpi_remove_notify_handler(adev->handle, ACPI_DEVICE_NOTIFY, acpi_device_notify);
}

static int acpi_device_probe(struct device *dev)
{
	struct acpi_device *adev = to_acpi_device(dev);
	struct acpi_driver *drv = to_acpi_driver(dev->driver);
	int ret;

	// An object that already has physical devices is driven through them, so an ACPI driver may
	// not bind to the object as well; PNP devices are the exception.
	if (adev->physical_node_count && !acpi_is_pnp_device(adev))
		return -EINVAL;
	if (!drv->ops.add)
		return -ENOSYS;
	ret = drv->ops.add(adev);
	if (ret)
		return ret;
	// Set before the notify handler goes in: an event can arrive as soon as it is installed, and
	// acpi_device_notify finds the driver through this field.
	adev->driver = drv;
	// If the handler cannot be installed, the add that already succeeded is undone by the driver's
	// own remove, and the fields are cleared so that the object looks unbound again.
	if (drv->ops.notify && acpi_device_install_notify_handler(adev)) {
		if (drv->ops.remove)
			drv->ops.remove(adev);
		adev->driver = NULL;
		adev->driver_data = NULL;
		return -EINVAL;
	}
	// Held for as long as the driver is bound; acpi_device_remove drops it.
	get_device(dev);
	return 0;
}

static int acpi_device_remove(struct device *dev)
{
	struct acpi_device *adev = to_acpi_device(dev);
	struct acpi_driver *drv = adev->driver;

	if (drv) {
		// Notifications are cut off before the driver's remove runs, so that no new one is
		// delivered to a driver that has torn down its data.
		if (drv->ops.notify)
			acpi_device_remove_notify_handler(adev);
		if (drv->ops.remove)
			drv->ops.remove(adev);
	}
	adev->driver = NULL;
	adev->driver_data = NULL;
	put_device(dev);
	return 0;
}

struct bus_type acpi_bus_type = {
	.name = "acpi",
	.match = acpi_bus_match,
	.uevent = acpi_device_uevent,
	.probe = acpi_device_probe,
	.remove = acpi_device_remove,
};

// Set only once bus_register has succeeded; until then acpi_bus_register_driver answers -ENODEV
// and leaves the driver structure untouched.
static bool acpi_bus_registered;

int acpi_bus_register_driver(struct acpi_driver *driver)
{
	if (acpi_disabled || !acpi_bus_registered)
		return -ENODEV;
	driver->drv.name = driver->name;
	driver->drv.bus = &acpi_bus_type;
	driver->drv.owner = driver->owner;
	return driver_register(&driver->drv);
}

void acpi_bus_unregister_driver(struct acpi_driver *driver)
{
	driver_unregister(&driver->drv);
}

// ---- object creation ---------------------------------------------------------------------------

static struct acpi_device *acpi_bus_get_parent(acpi_handle handle)
{
	struct acpi_device *device = NULL;
	acpi_status status;

	// The root has no parent; any other node without an object above it hangs off the root.
	do {
		status = acpi_get_parent(handle, &handle);
		// AE_NULL_ENTRY means that the walk has run out of parents, so handle was the root itself.
		// Another error falls back to acpi_root, which is still NULL if no root object was made
		// yet.
		if (ACPI_FAILURE(status))
			return status == AE_NULL_ENTRY ? NULL : acpi_root;
	} while (acpi_bus_get_device(handle, &device));
	return device;
}

static bool acpi_is_root_handle(acpi_handle handle)
{
	acpi_handle parent;

	// The root goes by two handles: the constant ACPI_ROOT_OBJECT, and the real node that a walk
	// may hand out. The second is recognised by having no parent.
	return handle == ACPI_ROOT_OBJECT || acpi_get_parent(handle, &parent) == AE_NULL_ENTRY;
}

static void acpi_device_get_busid(struct acpi_device *device)
{
	char name[5] = {};
	struct acpi_buffer buffer = { sizeof(name), name };
	int i;

	// The type is tested too, because fixed buttons have no handle of their own and must reach the
	// switch below to get their names.
	if (acpi_is_root_handle(device->handle) && device->device_type == ACPI_BUS_TYPE_DEVICE) {
		strcpy(device->pnp.bus_id, "ACPI");
		return;
	}
	switch (device->device_type) {
	case ACPI_BUS_TYPE_POWER_BUTTON:
		strcpy(device->pnp.bus_id, "PWRF");
		return;
	case ACPI_BUS_TYPE_SLEEP_BUTTON:
		strcpy(device->pnp.bus_id, "SLPF");
		return;
	default:
		break;
	}
	if (ACPI_FAILURE(acpi_get_name(device->handle, ACPI_SINGLE_NAME, &buffer)))
		return;
	name[4] = '\0';
	// Names are padded with "_" to four characters: at most two of them are padding.
	for (i = 3; i > 1; i--) {
		if (name[i] == '_')
			name[i] = '\0';
		else
			break;
	}
	// For example "_SB_" becomes "_SB": the last character is padding and is cut, and the "B"
	// before it ends the loop.
	strcpy(device->pnp.bus_id, name);
}

// Adds a private copy of the id at the end of the list. When memory is short the id is silently
// left out, so the object exists but cannot be matched by it.
static void acpi_add_id(struct acpi_device_pnp *pnp, const char *dev_id)
{
	struct acpi_hardware_id *id = (struct acpi_hardware_id *)kmalloc(sizeof(*id), GFP_KERNEL);

	if (!id)
		return;
	id->id = kstrdup(dev_id, GFP_KERNEL);
	if (!id->id) {
		kfree(id);
		return;
	}
	list_add_tail(&id->list, &pnp->ids);
	pnp->type.hardware_id = 1;
}

static bool acpi_has_any(acpi_handle h, const char *const *names, int n)
{
	for (int i = 0; i < n; i++)
		if (acpi_scan_has_method(h, names[i]))
			return true;
	return false;
}

static bool acpi_is_ata(acpi_handle h)
{
	static const char *const ata[] = { "_GTF", "_GTM", "_STM", "_SDD" };

	return acpi_has_any(h, ata, 4);
}

// A bay is something that can be ejected and is a battery, an ATA device, or the child of one. The
// battery test reads the id list, so the firmware's ids must have been added before this is
// called.
static bool acpi_is_ejectable_bay(struct acpi_device *adev)
{
	acpi_handle h = adev->handle, parent;

	if (!acpi_scan_has_method(h, "_EJ0"))
		return false;
	if (acpi_device_is_battery(adev) || acpi_is_ata(h))
		return true;
	return ACPI_SUCCESS(acpi_get_parent(h, &parent)) && acpi_is_ata(parent);
}

static bool acpi_is_named(acpi_handle handle, const char *path)
{
	acpi_handle h;

	return ACPI_SUCCESS(acpi_get_handle(NULL, path, &h)) && h == handle;
}

// IBM's SMBus controllers carry no id of their own: they are known by the machine's maker, the
// node's name and the three methods their driver calls.
static bool acpi_ibm_smbus_match(acpi_handle handle)
{
	static const char *const methods[] = { "SBI", "SBR", "SBW" };
	char name[5] = {};
	struct acpi_buffer buf = { sizeof(name), name };

	if (!dmi_name_in_vendors("IBM"))
		return false;
	if (ACPI_FAILURE(acpi_get_name(handle, ACPI_SINGLE_NAME, &buf)) || strncmp(name, "SMBS", 4))
		return false;
	for (const char *m : methods)
		if (!acpi_scan_has_method(handle, m))
			return false;
	return true;
}

// Collects the ids that naming and matching work with. For a device node these are the firmware's
// _HID and _CIDs, followed by at most one id made up from what the node can do; the other types
// get a single fixed id. If the device info cannot be read, the list stays empty and the object is
// named "device".
static void acpi_set_pnp_ids(struct acpi_device *device)
{
	struct acpi_device_pnp *pnp = &device->pnp;
	struct acpi_device_info *info;
	acpi_handle handle = device->handle;

	switch (device->device_type) {
	case ACPI_BUS_TYPE_DEVICE:
		if (acpi_is_root_handle(handle)) {
			acpi_add_id(pnp, ACPI_SYSTEM_HID);
			break;
		}
		if (ACPI_FAILURE(acpi_get_object_info(handle, &info))) {
			pr_err("ACPI: %s: Error reading device info\n", "acpi_set_pnp_ids");
			return;
		}
		if ((info->valid & ACPI_VALID_HID) && info->hardware_id.string) {
			acpi_add_id(pnp, info->hardware_id.string);
			// Set for a _HID only. acpi_bus_attach makes a default platform device just for
			// objects with this bit, so a node known by _CID or _ADR alone does not get one.
			pnp->type.platform_id = 1;
		}
		if (info->valid & ACPI_VALID_CID)
			for (u32 i = 0; i < info->compatible_id_list.count; i++)
				if (info->compatible_id_list.ids[i].string)
					acpi_add_id(pnp, info->compatible_id_list.ids[i].string);
		if (info->valid & ACPI_VALID_ADR) {
			pnp->bus_address = info->address;
			pnp->type.bus_address = 1;
		}
		if ((info->valid & ACPI_VALID_UID) && info->unique_id.string)
			pnp->unique_id = kstrdup(info->unique_id.string, GFP_KERNEL);
		// The interpreter allocated info, and the strings taken from it were copied above, so it
		// can go here.
		kfree(info);

		// The order of this chain decides: a video device that could also be docked gets the video
		// id alone. The last branch applies only to \_SB and \_TZ, and only if the firmware gave
		// them no id.
		if (acpi_is_video_device(handle)) {
			acpi_add_id(pnp, ACPI_VIDEO_HID);
		} else if (acpi_is_ejectable_bay(device)) {
			acpi_add_id(pnp, ACPI_BAY_HID);
		} else if (acpi_scan_has_method(handle, "_DCK")) {
			acpi_add_id(pnp, ACPI_DOCK_HID);
		} else if (acpi_ibm_smbus_match(handle)) {
			acpi_add_id(pnp, ACPI_SMBUS_IBM_HID);
		} else if (list_empty(&pnp->ids) &&
			   (acpi_is_named(handle, "\\_SB") || acpi_is_named(handle, "\\_TZ"))) {
			acpi_add_id(pnp, ACPI_BUS_HID);
			strcpy(pnp->device_name, "System Bus");
			strcpy(pnp->device_class, "system_bus");
		}
		break;
	case ACPI_BUS_TYPE_POWER:
		acpi_add_id(pnp, ACPI_POWER_HID);
		break;
	case ACPI_BUS_TYPE_PROCESSOR:
		acpi_add_id(pnp, ACPI_PROCESSOR_OBJECT_HID);
		break;
	case ACPI_BUS_TYPE_THERMAL:
		acpi_add_id(pnp, ACPI_THERMAL_HID);
		break;
	case ACPI_BUS_TYPE_POWER_BUTTON:
		acpi_add_id(pnp, ACPI_BUTTON_HID_POWERF);
		break;
	case ACPI_BUS_TYPE_SLEEP_BUTTON:
		acpi_add_id(pnp, ACPI_BUTTON_HID_SLEEPF);
		break;
	}
}

static void acpi_free_pnp_ids(struct acpi_device_pnp *pnp)
{
	struct acpi_hardware_id *id, *tmp;

	list_for_each_entry_safe(id, tmp, &pnp->ids, list) {
		kfree(id->id);
		kfree(id);
	}
	kfree(pnp->unique_id);
	pnp->unique_id = NULL;
}

// A state's _PRx list of power resources; a package that names something else gives none.
static void acpi_bus_get_power_resources(acpi_handle handle, const char *name,
					 struct list_head *list)
{
	struct acpi_buffer b = { ACPI_ALLOCATE_BUFFER, NULL };
	const union acpi_object *o;

	if (ACPI_FAILURE(acpi_evaluate_object(handle, name, NULL, &b)))
		return;
	// The interpreter allocated the result, so it is freed whether or not the package was usable.
	o = (const union acpi_object *)b.pointer;
	if (o && o->type == ACPI_TYPE_PACKAGE && o->package.count)
		acpi_extract_power_resources(o, 0, list);
	kfree(b.pointer);
}

// Works out which D-states the device supports from the _PSx and _PRx objects present. A node with
// neither _PS0 nor _PR0 could not be brought to D0, so it is not power manageable. It must run
// after acpi_init_device_object, which resets the resource lists filled here.
static void acpi_bus_get_power_flags(struct acpi_device *device)
{
	acpi_handle h = device->handle;
	char name[5] = "_PR0";

	if (!h || acpi_is_root_handle(h))
		return;
	if (!acpi_scan_has_method(h, "_PS0") && !acpi_scan_has_method(h, "_PR0"))
		return;
	device->flags.power_manageable = 1;
	device->power.flags.explicit_get = acpi_scan_has_method(h, "_PSC");
	device->power.flags.inrush_current = acpi_scan_has_method(h, "_IRC");
	device->power.flags.dsw_present = acpi_scan_has_method(h, "_DSW");
	// One name buffer serves both lookups: for i = 2 it reads "_PR2" and then "_PS2". D1 and D2
	// count as valid only with a resource list or a _PSx method. D3hot is left out of that test,
	// because it is marked valid below in any case.
	for (int i = ACPI_STATE_D0; i <= ACPI_STATE_D3_HOT; i++) {
		struct acpi_device_power_state *ps = &device->power.states[i];

		INIT_LIST_HEAD(&ps->resources);
		name[1] = 'P';
		name[2] = 'R';
		name[3] = (char)('0' + i);
		acpi_bus_get_power_resources(h, name, &ps->resources);
		if (!list_empty(&ps->resources))
			device->power.flags.power_resources = 1;
		name[2] = 'S';
		if (acpi_scan_has_method(h, name))
			ps->flags.explicit_set = 1;
		if (i != ACPI_STATE_D3_HOT && (!list_empty(&ps->resources) || ps->flags.explicit_set)) {
			ps->flags.valid = 1;
			ps->flags.os_accessible = 1;
		}
		ps->power = -1;
		ps->latency = -1;
	}
	INIT_LIST_HEAD(&device->power.states[ACPI_STATE_D3_COLD].resources);
	device->power.states[ACPI_STATE_D0].flags.valid = 1;
	device->power.states[ACPI_STATE_D0].power = 100;
	device->power.states[ACPI_STATE_D3_HOT].flags.valid = 1;
	// D3cold is within reach if _PS3 exists or the device has power resources that can be switched
	// off. A device with only _PS0 and _PS3 thus gets D0, D3hot and D3cold, while D1 and D2 stay
	// invalid.
	if (device->power.states[ACPI_STATE_D3_HOT].flags.explicit_set) {
		device->power.states[ACPI_STATE_D3_COLD].flags.explicit_set = 1;
		device->power.states[ACPI_STATE_D3_COLD].flags.os_accessible = 1;
	} else if (device->power.flags.power_resources) {
		device->power.states[ACPI_STATE_D3_COLD].flags.os_accessible = 1;
	}
	// If the present power state cannot be set up, the device is left unmanaged; the state tables
	// stay filled in, and acpi_bus_attach can try again later from the valid flag of D0.
	if (acpi_bus_init_power(device))
		device->flags.power_manageable = 0;
}

static bool acpi_has_id(struct acpi_device *adev, const char *id)
{
	struct acpi_hardware_id *hwid;

	list_for_each_entry(hwid, &adev->pnp.ids, list)
		if (!strcmp(hwid->id, id))
			return true;
	return false;
}

// _PRW: where the device's wake event comes from and the deepest sleep state it wakes from.
static int acpi_bus_extract_wakeup_device_power_package(struct acpi_device *device)
{
	struct acpi_buffer b = { ACPI_ALLOCATE_BUFFER, NULL };
	const union acpi_object *package, *element;
	acpi_status status;
	int err = -ENODATA;

	// Initialised before anything can fail, so that releasing the object always finds a proper
	// list.
	INIT_LIST_HEAD(&device->wakeup.resources);
	status = acpi_evaluate_object(device->handle, "_PRW", NULL, &b);
	if (ACPI_FAILURE(status)) {
		acpi_exception("scan", __LINE__, status, "Evaluating _PRW");
		return err;
	}
	package = (const union acpi_object *)b.pointer;
	// Two elements are the minimum: the event and the sleep state. err is still -ENODATA here, so
	// each early jump to out reports a malformed package.
	if (!package || package->type != ACPI_TYPE_PACKAGE || package->package.count < 2)
		goto out;
	element = &package->package.elements[0];
	// The event comes in two forms. A package names a GPE block device and a number inside it; a
	// plain integer is a GPE of the blocks in the FADT, marked by a NULL device. Package { 0x0D, 4
	// } therefore gives GPE 13 with no device, and wake from S4.
	if (element->type == ACPI_TYPE_PACKAGE) {
		const union acpi_object *e = element->package.elements;

		if (element->package.count < 2 || e[0].type != ACPI_TYPE_LOCAL_REFERENCE ||
		    e[1].type != ACPI_TYPE_INTEGER)
			goto out;
		device->wakeup.gpe_device = e[0].reference.handle;
		device->wakeup.gpe_number = e[1].integer.value;
	} else if (element->type == ACPI_TYPE_INTEGER) {
		device->wakeup.gpe_device = NULL;
		device->wakeup.gpe_number = element->integer.value;
	} else {
		goto out;
	}
	element = &package->package.elements[1];
	if (element->type != ACPI_TYPE_INTEGER)
		goto out;
	device->wakeup.sleep_state = element->integer.value;
	// Elements from index 2 on are the power resources needed for wake; a package of just two
	// leaves the list empty.
	err = acpi_extract_power_resources(package, 2, &device->wakeup.resources);
	if (err)
		goto out;
	if (!list_empty(&device->wakeup.resources)) {
		int sleep_state;

		err = acpi_power_wakeup_list_init(&device->wakeup.resources, &sleep_state);
		if (err) {
			acpi_handle_warn(device->handle, "Retrieving current states of wakeup power resources failed\n");
			acpi_power_resources_list_free(&device->wakeup.resources);
			goto out;
		}
		// The resources must stay on for the wake to work, so the shallower state wins: a _PRW
		// that says S4 with resources good only to S3 ends up as S3.
		if ((u64)sleep_state < device->wakeup.sleep_state) {
			acpi_handle_warn(device->handle, "Overriding _PRW sleep state (S%d) by S%d from power resources\n",
					 (int)device->wakeup.sleep_state, sleep_state);
			device->wakeup.sleep_state = (u64)sleep_state;
		}
	}
out:
	kfree(b.pointer);
	if (err)
		pr_err("ACPI: _PRW evaluation error: %d\n", err);
	return err;
}

// Marks the GPE as a wake source and returns whether it can also signal while the system runs. For
// devices other than the three buttons, that is so when the GPE has a handler.
static bool acpi_wakeup_gpe_init(struct acpi_device *device)
{
	struct acpi_device_wakeup *wakeup = &device->wakeup;
	acpi_event_status event_status = 0;
	u32 gpe = (u32)wakeup->gpe_number;

	// The buttons are wired for wake by the firmware: their GPE is there for nothing else.
	if (acpi_has_id(device, "PNP0C0C") || acpi_has_id(device, "PNP0C0D") ||
	    acpi_has_id(device, "PNP0C0E")) {
		// Objects that match only through the two ids other than PNP0C0C are held to S4: a _PRW of
		// S5 is lowered, while PNP0C0C keeps S5.
		if (!acpi_has_id(device, "PNP0C0C") && wakeup->sleep_state == ACPI_STATE_S5)
			wakeup->sleep_state = ACPI_STATE_S4;
		acpi_mark_gpe_for_wake(wakeup->gpe_device, gpe);
		device_set_wakeup_capable(&device->dev, true);
		return true;
	}
	// A number beyond the GPE blocks is a firmware mistake: no wake from it, nothing marked.
	if (ACPI_FAILURE(acpi_mark_gpe_for_wake(wakeup->gpe_device, gpe)))
		return false;
	if (ACPI_FAILURE(acpi_get_gpe_status(wakeup->gpe_device, gpe, &event_status)))
		return false;
	return !!(event_status & ACPI_EVENT_FLAG_HAS_HANDLER);
}

static void acpi_bus_get_wakeup_device_flags(struct acpi_device *device)
{
	if (!acpi_scan_has_method(device->handle, "_PRW"))
		return;
	if (acpi_bus_extract_wakeup_device_power_package(device))
		return;
	// Set only after the package was read in full. acpi_device_add goes by this flag when it puts
	// the object on the wake-up list, so this must run before it.
	device->wakeup.flags.valid = 1;
	device->wakeup.prepare_count = 0;
	device->wakeup.flags.notifier_present = 0;
	device->wakeup.flags.run_wake = acpi_wakeup_gpe_init(device);
	// Wake-up starts disarmed: whoever wants it asks for it.
	if (acpi_device_sleep_wake(device, 0, 0, 0))
		pr_debug("ACPI: error in _DSW or _PSW evaluation\n");
}

// Frees what the object owns, and then the object. It is reached through the device's release
// callback, once the last reference is dropped, so nobody may use adev afterwards.
void acpi_device_release_object(struct acpi_device *adev)
{
	acpi_free_properties(adev);
	acpi_free_pnp_ids(&adev->pnp);
	kfree(adev->pnp.str_obj);
	acpi_power_resources_list_free(&adev->wakeup.resources);
	if (adev->power.flags.power_resources)
		for (int i = ACPI_STATE_D0; i <= ACPI_STATE_D3_HOT; i++)
			acpi_power_resources_list_free(&adev->power.states[i].resources);
	kfree(adev);
}

static void acpi_device_release(struct device *dev)
{
	acpi_device_release_object(to_acpi_device(dev));
}

// Names the object after its first id and a count in hexadecimal: the first "PNP0C0A" becomes
// "PNP0C0A:00", the next "PNP0C0A:01". The caller holds acpi_device_lock, which guards the list
// and its counters.
static int acpi_device_set_name(struct acpi_device *device)
{
	const char *hid = acpi_device_hid(device);
	struct acpi_device_bus_id *id;
	unsigned int instance = 0;
	bool found = false;

	list_for_each_entry(id, &acpi_bus_id_list, node) {
		if (!strcmp(id->bus_id, hid)) {
			instance = ++id->instance_no;
			found = true;
			break;
		}
	}
	if (!found) {
		id = (struct acpi_device_bus_id *)kzalloc(sizeof(*id), GFP_KERNEL);
		if (!id)
			return -ENOMEM;
		strlcpy(id->bus_id, hid, sizeof(id->bus_id));
		list_add_tail(&id->node, &acpi_bus_id_list);
	}
	return dev_set_name(&device->dev, "%s:%02x", id->bus_id, instance);
}

// Publishes the object: attaches it to its node, names it, links it to its parent and registers
// the device. After a failure these steps are undone, but the object is not freed; the caller
// still owns it and must drop it with put_device.
int acpi_device_add(struct acpi_device *device, void (*release)(struct device *))
{
	int result;

	if (device->handle) {
		acpi_status status = acpi_attach_data(device->handle, acpi_scan_drop_device, device);

		if (ACPI_FAILURE(status)) {
			pr_err("ACPI: Unable to attach device data\n");
			return -ENODEV;
		}
	}
	INIT_LIST_HEAD(&device->children);
	INIT_LIST_HEAD(&device->node);
	INIT_LIST_HEAD(&device->wakeup_list);
	INIT_LIST_HEAD(&device->physical_node_list);
	INIT_LIST_HEAD(&device->del_list);
	mutex_init(&device->physical_node_lock);

	mutex_lock(&acpi_device_lock);
	result = acpi_device_set_name(device);
	if (result) {
		mutex_unlock(&acpi_device_lock);
		goto err_detach;
	}
	// Linked before device_add, so a failure there has to unlink it again at err_unlink.
	if (device->parent)
		list_add_tail(&device->node, &device->parent->children);
	if (device->wakeup.flags.valid)
		list_add_tail(&device->wakeup_list, &acpi_wakeup_device_list);
	mutex_unlock(&acpi_device_lock);

	device->dev.parent = device->parent ? &device->parent->dev : NULL;
	device->dev.bus = &acpi_bus_type;
	device->dev.release = release;
	// Userspace must not hear of the device before its files and power set-up are in place;
	// acpi_add_single_object lifts this and sends the event itself.
	device->dev.kobj.uevent_suppress = 1;
	result = device_add(&device->dev);
	if (result) {
		dev_err(&device->dev, "Error registering device\n");
		goto err_unlink;
	}
	// Missing sysfs files are only reported: the device works without them, so the object stays
	// registered.
	if (acpi_device_setup_files(device))
		pr_err("ACPI: Error creating sysfs interface for device %s\n",
		       dev_name(&device->dev));
	return 0;

err_unlink:
	mutex_lock(&acpi_device_lock);
	if (device->parent)
		list_del(&device->node);
	list_del(&device->wakeup_list);
	mutex_unlock(&acpi_device_lock);
err_detach:
	if (device->handle)
		acpi_detach_data(device->handle, acpi_scan_drop_device);
	return result;
}

// Fills in a zeroed object step by step, and the order counts: the id list must exist before ids
// are added, and type, handle and status must be set before the functions that read them. An
// object without a handle, such as a fixed button, becomes a child of acpi_root.
void acpi_init_device_object(struct acpi_device *device, acpi_handle handle, int type, u64 sta)
{
	INIT_LIST_HEAD(&device->pnp.ids);
	device->device_type = type;
	device->handle = handle;
	device->fwnode.type = FWNODE_ACPI;
	device->parent = handle ? acpi_bus_get_parent(handle) : acpi_root;
	acpi_set_device_status(device, (u32)sta);
	acpi_device_get_busid(device);
	acpi_set_pnp_ids(device);
	acpi_init_properties(device);
	if (handle) {
		device->flags.dynamic_status = acpi_scan_has_method(handle, "_STA");
		device->flags.removable = acpi_scan_has_method(handle, "_RMV");
		device->flags.ejectable = acpi_scan_has_method(handle, "_EJD") ||
					  acpi_scan_has_method(handle, "_EJ0");
	}
	device->flags.initialized = 1;
	device_initialize(&device->dev);
	// Set right after device_initialize, so put_device frees the object properly even if
	// acpi_device_add fails before it sets the callback itself.
	device->dev.release = acpi_device_release;
	device->power.state = ACPI_STATE_UNKNOWN;
	for (int i = 0; i < ACPI_D_STATE_COUNT; i++)
		INIT_LIST_HEAD(&device->power.states[i].resources);
	INIT_LIST_HEAD(&device->wakeup.resources);
}

static int acpi_add_single_object(struct acpi_device **child, acpi_handle handle, int type,
				  u64 sta)
{
	struct acpi_device *device;
	int result;

	device = (struct acpi_device *)kzalloc(sizeof(*device), GFP_KERNEL);
	if (!device) {
		pr_err("ACPI: Memory allocation error\n");
		return -ENOMEM;
	}
	acpi_init_device_object(device, handle, type, sta);
	if (handle) {
		acpi_bus_get_power_flags(device);
		acpi_bus_get_wakeup_device_flags(device);
	}
	result = acpi_device_add(device, acpi_device_release);
	if (result) {
		// From device_initialize on the object is reference-counted, so it is dropped rather than
		// freed; the release callback cleans up ids, properties and resource lists.
		put_device(&device->dev);
		return result;
	}
	acpi_power_add_remove_device(device, true);
	// Whichever scan meets the root first makes the object every orphan hangs off.
	if (handle && !device->parent && !acpi_root)
		acpi_root = device;
	device->dev.kobj.uevent_suppress = 0;
	kobject_uevent(&device->dev.kobj, KOBJ_ADD);
	*child = device;
	return 0;
}

// Sorts a node into one of the bus types and reads its status. Thermal zones and power resources
// are taken as present without asking for _STA. Types not listed give -ENODEV, which makes the
// scan pass over the node.
static int acpi_bus_type_and_status(acpi_handle handle, int *type, u64 *sta)
{
	acpi_object_type acpi_type;

	if (ACPI_FAILURE(acpi_get_type(handle, &acpi_type)))
		return -ENODEV;
	switch (acpi_type) {
	case ACPI_TYPE_ANY: // the root
	case ACPI_TYPE_DEVICE:
		*type = ACPI_BUS_TYPE_DEVICE;
		break;
	case ACPI_TYPE_PROCESSOR:
		*type = ACPI_BUS_TYPE_PROCESSOR;
		break;
	case ACPI_TYPE_THERMAL:
		*type = ACPI_BUS_TYPE_THERMAL;
		*sta = ACPI_STA_DEFAULT;
		return 0;
	case ACPI_TYPE_POWER:
		*type = ACPI_BUS_TYPE_POWER;
		*sta = ACPI_STA_DEFAULT;
		return 0;
	default:
		return -ENODEV;
	}
	return ACPI_FAILURE(acpi_scan_get_status(handle, sta)) ? -ENODEV : 0;
}

// Docks and ejectable bays go to the dock code and get no hotplug_notify. Other objects get the
// flag if a handler knows one of their ids, even a handler without an attach method.
static void acpi_scan_init_hotplug(struct acpi_device *adev)
{
	struct acpi_hardware_id *hwid;

	if (acpi_scan_has_method(adev->handle, "_DCK") || acpi_is_ejectable_bay(adev)) {
		acpi_dock_add(adev);
		return;
	}
	list_for_each_entry(hwid, &adev->pnp.ids, list) {
		if (acpi_scan_match_handler(hwid->id, NULL)) {
			adev->flags.hotplug_notify = 1;
			break;
		}
	}
}

// Records one pair for each supplier that counts and raises dep_unmet with it. With three
// references, one of them to the supplier skipped below, two pairs are listed and dep_unmet ends
// at 2.
static void acpi_device_dep_initialize(struct acpi_device *adev)
{
	struct acpi_buffer b = { ACPI_ALLOCATE_BUFFER, NULL };
	const union acpi_object *pkg;

	if (!acpi_scan_has_method(adev->handle, "_DEP"))
		return;
	if (ACPI_FAILURE(acpi_evaluate_object(adev->handle, "_DEP", NULL, &b))) {
		pr_debug("ACPI: Failed to evaluate _DEP.\n");
		return;
	}
	pkg = (const union acpi_object *)b.pointer;
	// The bus core reads references as a list of at most 10.
	if (!pkg || pkg->type != ACPI_TYPE_PACKAGE || !pkg->package.count ||
	    pkg->package.count > 10) {
		pr_debug("ACPI: Failed to evaluate _DEP.\n");
		goto out;
	}
	for (u32 i = 0; i < pkg->package.count; i++) {
		const union acpi_object *e = &pkg->package.elements[i];
		struct acpi_device_info *info;
		struct acpi_dep_data *dep;
		bool skip;

		if (e->type != ACPI_TYPE_LOCAL_REFERENCE || !e->reference.handle)
			continue;
		if (ACPI_FAILURE(acpi_get_object_info(e->reference.handle, &info))) {
			pr_debug("ACPI: Error reading _DEP device info\n");
			continue;
		}
		// The supplier that stands for the firmware's own power-management controller
		// never reports back: a consumer waiting on it would never attach.
		skip = (info->valid & ACPI_VALID_HID) && info->hardware_id.string &&
		       !strcmp(info->hardware_id.string, "INT3396");
		kfree(info);
		if (skip)
			continue;
		dep = (struct acpi_dep_data *)kzalloc(sizeof(*dep), GFP_KERNEL);
		if (!dep)
			break;
		dep->master = e->reference.handle;
		dep->slave = adev->handle;
		adev->dep_unmet++;
		mutex_lock(&acpi_dep_list_lock);
		list_add_tail(&dep->node, &acpi_dep_list);
		mutex_unlock(&acpi_dep_list_lock);
	}
out:
	kfree(b.pointer);
}

// Called for the start node directly and for those below it by the namespace walk. An existing
// object is reused, which is what lets a node be scanned again after a hot-plug event.
static acpi_status acpi_bus_check_add(acpi_handle handle, u32, void *, void **return_value)
{
	struct acpi_device *device = NULL;
	int type;
	u64 sta = 0;

	if (!acpi_bus_get_device(handle, &device))
		goto out;
	// AE_OK lets the walk go on: a node that is no device itself, such as a method or a scope, is
	// no reason to stop.
	if (acpi_bus_type_and_status(handle, &type, &sta))
		return AE_OK;
	if (type == ACPI_BUS_TYPE_POWER) {
		acpi_add_power_resource(handle);
		return AE_OK;
	}
	// AE_CTRL_DEPTH tells the walk to skip what lies below this node but to go on with its
	// siblings, so one failed object costs only its own subtree.
	if (acpi_add_single_object(&device, handle, type, sta))
		return AE_CTRL_DEPTH;
	acpi_scan_init_hotplug(device);
	acpi_device_dep_initialize(device);
out:
	// Only the first object met is kept. It is the one acpi_bus_scan hands to acpi_bus_attach, and
	// later nodes must not replace it.
	if (return_value && !*return_value)
		*return_value = device;
	return AE_OK;
}

// ---- attach -------------------------------------------------------------------------------------

static int acpi_scan_attach_handler(struct acpi_device *device)
{
	struct acpi_hardware_id *hwid;
	int ret = 0;

	list_for_each_entry(hwid, &device->pnp.ids, list) {
		const struct acpi_device_id *devid = NULL;
		struct acpi_scan_handler *handler = acpi_scan_match_handler(hwid->id, &devid);

		if (!handler)
			continue;
		if (!handler->attach) {
			// A handler without attach claims the id only to keep it from becoming a platform
			// device. The search goes on, since another id may still find a handler that attaches.
			device->pnp.type.platform_id = 0;
			continue;
		}
		// Set before the call, so attach already sees the object as the handler's own; cleared
		// again unless the handler keeps it.
		device->handler = handler;
		ret = handler->attach(device, devid);
		if (ret > 0)
			break;
		device->handler = NULL;
		if (ret < 0)
			break;
	}
	return ret;
}

// Attaches the object and then its children, so parents are ready first. It can be called again on
// a tree already attached: an object that has a handler is left alone, and only its children are
// visited.
static void acpi_bus_attach(struct acpi_device *device)
{
	struct acpi_device *child;
	acpi_handle ejd;
	int ret;

	if (device->handle && ACPI_SUCCESS(acpi_bus_get_ejd(device->handle, &ejd)))
		register_dock_dependent_device(device, ejd);
	if (acpi_scan_update_status(device))
		return;
	if (!acpi_device_is_present(device)) {
		// An absent device ends the walk here, children included. Clearing initialized makes the
		// next attach set up its power state afresh once the device has come back.
		device->flags.visited = 0;
		device->flags.power_manageable = 0;
		if (!device->status.present)
			device->flags.initialized = 0;
		return;
	}
	if (device->handler)
		goto ok;
	if (!device->flags.initialized) {
		// A trim or an absence has made the old power state meaningless. D0 is valid only if
		// acpi_bus_get_power_flags found power methods, so its flag tells whether the device can
		// be managed at all.
		device->flags.power_manageable = device->power.states[ACPI_STATE_D0].flags.valid;
		if (acpi_bus_init_power(device))
			device->flags.power_manageable = 0;
		device->flags.initialized = 1;
	}
	device->flags.visited = 0;
	ret = acpi_scan_attach_handler(device);
	if (ret < 0)
		return;
	device->flags.match_driver = 1;
	if (!ret) {
		// Yields 1 if a driver was bound, 0 if none matched and a negative error otherwise. Only
		// for 0, and only with a _HID, is the default platform device made; an error leaves the
		// children unattached too.
		ret = device_attach(&device->dev);
		if (ret < 0)
			return;
		if (!ret && device->pnp.type.platform_id)
			acpi_default_enumeration(device);
	}
	device->flags.visited = 1;
ok:
	list_for_each_entry(child, &device->children, node)
		acpi_bus_attach(child);
	if (device->handler && device->handler->hotplug.notify_online)
		device->handler->hotplug.notify_online(device);
}

int acpi_bus_scan(acpi_handle handle)
{
	void *device = NULL;

	lockdep_assert_held(&acpi_scan_lock);
	// The start node is added by hand because the walk covers only what lies below it. If its
	// object cannot be created the walk is skipped, device stays NULL and the result is -ENODEV.
	if (ACPI_SUCCESS(acpi_bus_check_add(handle, 0, NULL, &device)))
		acpi_walk_namespace(ACPI_TYPE_ANY, handle, ACPI_UINT32_MAX, acpi_bus_check_add,
				    NULL, NULL, &device);
	if (!device)
		return -ENODEV;
	acpi_bus_attach((struct acpi_device *)device);
	return 0;
}

// Detaches a subtree from the bottom up, the last child first, so a device still has its parent
// while it is being stopped. The objects stay on the bus and can be attached again by a later
// scan.
void acpi_bus_trim(struct acpi_device *adev)
{
	struct acpi_scan_handler *handler = adev->handler;
	struct acpi_device *child;

	lockdep_assert_held(&acpi_scan_lock);
	list_for_each_entry_reverse(child, &adev->children, node)
		acpi_bus_trim(child);
	// Cleared before the driver is released, so that the bus cannot match the object to a driver
	// again while it is being taken down.
	adev->flags.match_driver = 0;
	if (handler) {
		if (handler->detach)
			handler->detach(adev);
		adev->handler = NULL;
	} else {
		device_release_driver(&adev->dev);
	}
	if (adev->flags.power_manageable)
		acpi_device_set_power(adev, ACPI_STATE_D3_COLD);
	else
		adev->power.state = ACPI_STATE_D3_COLD;
	adev->flags.initialized = 0;
	adev->flags.visited = 0;
}

// The pairs are taken off the list before their consumers are looked up: a lookup goes into
// the interpreter, whose lock is held when it drops a node and this list loses that node's pairs.
void acpi_walk_dep_device_list(acpi_handle handle)
{
	struct acpi_dep_data *dep, *tmp;
	LIST_HEAD(mine);

	mutex_lock(&acpi_dep_list_lock);
	list_for_each_entry_safe(dep, tmp, &acpi_dep_list, node)
		if (dep->master == handle)
			list_move_tail(&dep->node, &mine);
	mutex_unlock(&acpi_dep_list_lock);
	list_for_each_entry_safe(dep, tmp, &mine, node) {
		struct acpi_device *adev;

		list_del(&dep->node);
		if (acpi_bus_get_device(dep->slave, &adev)) {
			// No object for the consumer yet: the pair waits for a later report.
			mutex_lock(&acpi_dep_list_lock);
			// The pair goes back to the shared list and not to the private one, so this loop still
			// ends.
			list_add_tail(&dep->node, &acpi_dep_list);
			mutex_unlock(&acpi_dep_list_lock);
			continue;
		}
		kfree(dep);
		// Testing for zero first keeps the count from dropping below it, and makes the attach
		// happen only on the step from 1 to 0.
		if (adev->dep_unmet && !--adev->dep_unmet)
			acpi_bus_attach(adev);
	}
}

// ---- deletion -----------------------------------------------------------------------------------

static void acpi_forget_deps(acpi_handle handle)
{
	struct acpi_dep_data *dep, *tmp;

	mutex_lock(&acpi_dep_list_lock);
	list_for_each_entry_safe(dep, tmp, &acpi_dep_list, node) {
		// The node may be supplier in one pair and consumer in another, so both ends are compared.
		if (dep->master == handle || dep->slave == handle) {
			list_del(&dep->node);
			kfree(dep);
		}
	}
	mutex_unlock(&acpi_dep_list_lock);
}

static void acpi_device_del(struct acpi_device *device)
{
	mutex_lock(&acpi_device_lock);
	// The same test as in acpi_device_add: only an object with a parent was put on a children
	// list.
	if (device->parent)
		list_del_init(&device->node);
	list_del_init(&device->wakeup_list);
	mutex_unlock(&acpi_device_lock);
	acpi_power_add_remove_device(device, false);
	acpi_device_remove_files(device);
	if (device->remove)
		device->remove(device);
	device_del(&device->dev);
}

static void acpi_device_del_work_fn(struct work_struct *)
{
	// Takes one object at a time and drops the lock before tearing it down, so that more nodes can
	// be queued meanwhile. The list is checked again after each object, and the loop ends only
	// when it is found empty under the lock.
	for (;;) {
		struct acpi_device *adev;

		mutex_lock(&acpi_device_del_lock);
		if (list_empty(&acpi_device_del_list)) {
			mutex_unlock(&acpi_device_del_lock);
			break;
		}
		adev = list_first_entry(&acpi_device_del_list, struct acpi_device, del_list);
		list_del(&adev->del_list);
		mutex_unlock(&acpi_device_del_lock);
		acpi_device_del(adev);
		acpi_power_transition(adev, ACPI_STATE_D3_COLD);
		// Gives up the reference the object has had since device_initialize. Others may still hold
		// theirs, so the memory can outlive this point.
		put_device(&adev->dev);
	}
}

static DECLARE_WORK(acpi_device_del_work, acpi_device_del_work_fn);

// Called by the interpreter, inside its namespace lock, as the node goes: nothing here may
// call back into it. The object itself goes later, on the hot-plug queue.
static void acpi_scan_drop_device(acpi_handle handle, void *context)
{
	struct acpi_device *adev = (struct acpi_device *)context;
	bool first;

	mutex_lock(&acpi_device_del_lock);
	// Work is queued only when the list was empty. Otherwise it is already queued or running, and
	// it will find the new entry because it looks at the list under this same lock.
	first = list_empty(&acpi_device_del_list);
	list_add_tail(&adev->del_list, &acpi_device_del_list);
	// Once the node is gone the old handle would point to freed memory. The special value makes
	// later lookups and the removal of the notify handler turn back by themselves.
	adev->handle = INVALID_ACPI_HANDLE;
	mutex_unlock(&acpi_device_del_lock);
	// The pairs name the node by its handle, which is about to be freed memory.
	acpi_forget_deps(handle);
	if (first)
		acpi_scan_queue_work(&acpi_device_del_work);
}

void acpi_scan_flush_removals(void)
{
	acpi_scan_flush_hotplug();
}

// ---- start-up --------------------------------------------------------------------------------

// STAND-IN: the memory devices' handler joins with their own code. Until then their ids are
// claimed here, so that none of those objects is mistaken for a platform device.
static const struct acpi_device_id memory_ids[] = { { "PNP0C80", 0 }, { "", 0 } };
// With no attach method, the match has one effect: acpi_scan_attach_handler clears platform_id,
// and acpi_bus_attach then skips the default platform device.
static struct acpi_scan_handler memory_handler = { .ids = memory_ids };

static void acpi_scan_handlers_init(void)
{
	// The order of these calls is the order in which handlers are tried, as far as the calls
	// register any.
	acpi_pci_root_init();
	acpi_pci_link_init();
	acpi_processor_init();
	acpi_lpss_init();
	acpi_apd_init();
	acpi_cmos_rtc_init();
	acpi_container_init();
	acpi_scan_add_handler(&memory_handler);
	acpi_platform_handlers_init();
}

// The fixed buttons: an object each unless the FADT says the button is a control-method device.
#define ACPI_FADT_POWER_BUTTON (1u << 4)
#define ACPI_FADT_SLEEP_BUTTON (1u << 5)
#define ACPI_FADT_HW_REDUCED (1u << 20)

// A set flag means there is no fixed button: with only bit 4 set (0x10) the power button is
// skipped and the sleep button is made. Hardware-reduced machines have no fixed events, hence no
// buttons here. acpi_root must exist by now, since the buttons become its children.
static int acpi_bus_scan_fixed(void)
{
	static const struct {
		u32 flag;
		int type;
	} buttons[] = {
		{ ACPI_FADT_POWER_BUTTON, ACPI_BUS_TYPE_POWER_BUTTON },
		{ ACPI_FADT_SLEEP_BUTTON, ACPI_BUS_TYPE_SLEEP_BUTTON },
	};

	if (acpi_gbl_FADT.flags & ACPI_FADT_HW_REDUCED)
		return 0;
	for (const auto &b : buttons) {
		struct acpi_device *device = NULL;
		int result;

		if (acpi_gbl_FADT.flags & b.flag)
			continue;
		result = acpi_add_single_object(&device, NULL, b.type, ACPI_STA_DEFAULT);
		if (result)
			return result;
		// The buttons are not passed through acpi_bus_attach here, so matching is opened by hand,
		// or device_attach below would find no driver.
		device->flags.match_driver = 1;
		device->wakeup.flags.valid = 1;
		device->wakeup.flags.enabled = 1;
		device_init_wakeup(&device->dev, true);
		mutex_lock(&acpi_device_lock);
		// acpi_device_add did not list the button, because wakeup.flags.valid was still clear at
		// that time; adding it here does not enter it twice.
		list_add_tail(&device->wakeup_list, &acpi_wakeup_device_list);
		mutex_unlock(&acpi_device_lock);
		device_attach(&device->dev);
	}
	return 0;
}

static bool acpi_scan_started;

// Brings up the bus, registers the handlers and scans the whole namespace. A second call gets
// -EBUSY.
int acpi_scan_init(void)
{
	int result;

	if (acpi_disabled)
		return -ENODEV;
	mutex_lock(&acpi_scan_lock);
	if (acpi_scan_started) {
		mutex_unlock(&acpi_scan_lock);
		return -EBUSY;
	}
	// Claimed under the lock, so of two callers only one goes on. It is not cleared afterwards, so
	// a start that failed is not tried again either.
	acpi_scan_started = true;
	mutex_unlock(&acpi_scan_lock);

	init_acpi_device_notify();
	result = bus_register(&acpi_bus_type);
	if (result)
		pr_err("ACPI: Could not register bus type\n");
	else
		acpi_bus_registered = true;
	acpi_sysfs_hotplug_setup();
	// Must come before the scan: acpi_bus_attach looks for handlers as it goes, and an object met
	// before its handler was registered would go to a driver or become a platform device.
	acpi_scan_handlers_init();

	mutex_lock(&acpi_scan_lock);
	result = acpi_bus_scan(ACPI_ROOT_OBJECT);
	if (result)
		goto out;
	// The scan has normally set acpi_root already. The lookup clears the pointer first, so a root
	// without an object leaves it NULL and the start fails.
	result = acpi_bus_get_device(ACPI_ROOT_OBJECT, &acpi_root);
	if (result)
		goto out;
	result = acpi_bus_scan_fixed();
	if (result) {
		// A root without its buttons is no usable start: the object goes, the node stays.
		acpi_detach_data(acpi_root->handle, acpi_scan_drop_device);
		// With the data detached first, a later deletion of the root node cannot queue this object
		// for removal a second time.
		acpi_device_del(acpi_root);
		put_device(&acpi_root->dev);
		acpi_root = NULL;
		goto out;
	}
	// Every GPE the firmware wrote a method for is on from here.
	acpi_update_all_gpes();
out:
	mutex_unlock(&acpi_scan_lock);
	return result;
}
