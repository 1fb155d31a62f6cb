// Docking stations and ejectable bays: a station gains or loses its group of dependents at
// once. Every notification, scan and "undock" write runs under acpi_scan_lock, which is what
// keeps the station list and the dependents' lists stable without a lock of their own.
#include "internal.h"
#include <acpi/acpi_drivers.h>
#include <norvo/acpi.h>
#include <norvo/jiffies.h>
#include <norvo/moduleparam.h>
#include <norvo/platform_device.h>
#include <norvo/sysfs.h>
#include <norvo/device.h>
#include <norvo/kobject.h>
#include <norvo/list.h>
#include <norvo/string.h>
#include <norvo/err.h>

#undef MODULE_PARAM_PREFIX
// Turns firmware notifications about a station into an ordered docking or undocking of the devices
// that depend on it. acpi_dock_add creates a platform device whose platform_data is the station
// record and links it into dock_stations; register_dock_dependent_device then adds dependents, so
// a station has to be added before them. dock_notify chooses the path: docking runs _DCK, checks
// _STA, brings the dependents back and announces the result, while undocking goes through
// handle_eject_request, which the undock file also calls. The flags word and last_dock_time carry
// a station's state from one event to the next.
#define MODULE_PARAM_PREFIX "acpi."

// When false, an eject request only sends the undock event, and the removal waits for a write to
// the undock file. ATA bays behave that way whatever the value, and a surprise removal ignores it.
bool immediate_undock = true;
module_param(immediate_undock, bool, 0644);

// The two low bits are passing states; the others are kinds, set once in acpi_dock_add, and may be
// combined. The flags file prints the whole word in decimal, so an ATA bay with an undock pending
// reads 32 + 2 = 34.
#define DOCK_DOCKING 0x00000001
#define DOCK_UNDOCKING 0x00000002
#define DOCK_IS_DOCK 0x00000010
#define DOCK_IS_ATA 0x00000020
#define DOCK_IS_BAT 0x00000040

#define DOCK_EVENT 3
#define UNDOCK_EVENT 2

// Lives in the platform_data of its own platform device, so it must not be touched once that
// device is unregistered.
struct dock_station {
	acpi_handle handle;
	unsigned long last_dock_time;
	u32 flags;
	struct list_head dependent_devices;
	struct list_head sibling;
	struct platform_device *dock_device;
};

struct dock_dependent_device {
	struct list_head list;
	struct acpi_device *adev;
};

static LIST_HEAD(dock_stations);
// Also the id of the next station's platform device, and the quick exit in is_dock_device.
static int dock_station_count;

enum dock_callback_type { DOCK_CALL_HANDLER, DOCK_CALL_FIXUP, DOCK_CALL_UEVENT };

static int add_dock_dependent_device(struct dock_station *ds, struct acpi_device *adev)
{
	struct dock_dependent_device *dd =
		(struct dock_dependent_device *)kzalloc(sizeof(*dd), GFP_KERNEL);

	if (!dd)
		return -ENOMEM;
	dd->adev = adev;
	INIT_LIST_HEAD(&dd->list);
	// Adding at the tail keeps registration order: docking walks the list forwards and undocking
	// backwards, so the station's own object, added first, is trimmed last.
	list_add_tail(&dd->list, &ds->dependent_devices);
	return 0;
}

// The callback is read under the context lock but called outside it: it may well take the
// lock itself (acpiphp's notify does).
static void dock_hotplug_event(struct dock_dependent_device *dd, u32 event,
			       enum dock_callback_type cb_type)
{
	struct acpi_device *adev = dd->adev;

	acpi_lock_hp_context();
	// A dependent without a hot-plug context is normal: it has nothing to call, but is still
	// trimmed and scanned with the rest.
	if (!adev->hp) {
		acpi_unlock_hp_context();
		return;
	}
	if (cb_type == DOCK_CALL_FIXUP) {
		void (*fixup)(struct acpi_device *) = adev->hp->fixup;

		acpi_unlock_hp_context();
		if (fixup)
			fixup(adev);
	} else if (cb_type == DOCK_CALL_UEVENT) {
		void (*uevent)(struct acpi_device *, u32) = adev->hp->uevent;

		acpi_unlock_hp_context();
		if (uevent)
			uevent(adev, event);
	} else {
		int (*notify)(struct acpi_device *, u32) = adev->hp->notify;

		acpi_unlock_hp_context();
		if (notify)
			notify(adev, event);
	}
}

static struct dock_station *find_dock_station(acpi_handle handle)
{
	struct dock_station *ds;

	list_for_each_entry(ds, &dock_stations, sibling)
		if (ds->handle == handle)
			return ds;
	return NULL;
}

static struct dock_dependent_device *find_dock_dependent_device(struct dock_station *ds,
								struct acpi_device *adev)
{
	struct dock_dependent_device *dd;

	list_for_each_entry(dd, &ds->dependent_devices, list)
		if (adev == dd->adev)
			return dd;
	return NULL;
}

void register_dock_dependent_device(struct acpi_device *adev, acpi_handle dock_handle)
{
	struct dock_station *ds = find_dock_station(dock_handle);

	// An unknown dock handle is ignored, and so is a device already on the list, so scanning the
	// same object again does not make it hear each event twice.
	if (ds && !find_dock_dependent_device(ds, adev))
		add_dock_dependent_device(ds, adev);
}

bool is_dock_device(struct acpi_device *adev)
{
	struct dock_station *ds;

	if (!dock_station_count)
		return false;
	if (acpi_has_method(adev->handle, "_DCK"))
		return true;
	list_for_each_entry(ds, &dock_stations, sibling)
		if (find_dock_dependent_device(ds, adev))
			return true;
	return false;
}

// Resolves the path string returned by _EJD to a handle. ACPICA allocates the result, and the
// string lies inside it, so the lookup has to come before the kfree. A result that is not a string
// gives AE_BAD_DATA and leaves *ejd unset.
acpi_status acpi_bus_get_ejd(acpi_handle handle, acpi_handle *ejd)
{
	struct acpi_buffer buffer = { ACPI_ALLOCATE_BUFFER, NULL };
	union acpi_object *obj;
	acpi_status status = acpi_evaluate_object(handle, "_EJD", NULL, &buffer);

	if (ACPI_FAILURE(status))
		return status;
	obj = (union acpi_object *)buffer.pointer;
	if (obj && obj->type == ACPI_TYPE_STRING)
		status = acpi_get_handle(NULL, obj->string.pointer, ejd);
	else
		status = AE_BAD_DATA;
	kfree(buffer.pointer);
	return status;
}

// A station stays busy for a second after a dock completes: firmware tends to repeat its
// notification while the dock settles, and a second dock in that time would scan it twice.
static int dock_in_progress(struct dock_station *ds)
{
	// time_before keeps working when jiffies wraps. With HZ at 250 and a dock stamped at 5000, the
	// station is busy through 5249 and free at 5250.
	return (ds->flags & DOCK_DOCKING) || time_before(jiffies, ds->last_dock_time + HZ);
}

static void begin_dock(struct dock_station *ds)
{
	ds->flags |= DOCK_DOCKING;
}

static void complete_dock(struct dock_station *ds)
{
	ds->flags &= ~DOCK_DOCKING;
	// dock_notify also comes here when the station turned out absent, so a failed dock starts the
	// busy second too.
	ds->last_dock_time = jiffies;
}

static void begin_undock(struct dock_station *ds)
{
	ds->flags |= DOCK_UNDOCKING;
}

static void complete_undock(struct dock_station *ds)
{
	ds->flags &= ~DOCK_UNDOCKING;
}

static int dock_present(struct dock_station *ds)
{
	unsigned long long sta;

	// Any non-zero _STA counts as present; a failed evaluation counts as absent.
	return ACPI_SUCCESS(acpi_evaluate_integer(ds->handle, "_STA", NULL, &sta)) && sta;
}

static void handle_dock(struct dock_station *ds, int dock)
{
	union acpi_object arg;
	struct acpi_object_list arg_list = { 1, &arg };
	acpi_status status;

	acpi_handle_info(ds->handle, "%s\n", dock ? "docking" : "undocking");
	arg.type = ACPI_TYPE_INTEGER;
	arg.integer.value = dock;
	status = acpi_evaluate_object(ds->handle, "_DCK", &arg_list, NULL);
	// Bays have no _DCK, so its absence is no error. Other failures are only logged: callers judge
	// the outcome by dock_present.
	if (ACPI_FAILURE(status) && status != AE_NOT_FOUND)
		acpi_handle_err(ds->handle, "Failed to execute _DCK (0x%x)\n", status);
}

static void hotplug_dock_devices(struct dock_station *ds, u32 event)
{
	struct dock_dependent_device *dd;

	// Every handler runs before the first trim, so each one still finds the whole group in place.
	if (event == ACPI_NOTIFY_EJECT_REQUEST) {
		list_for_each_entry_reverse(dd, &ds->dependent_devices, list)
			dock_hotplug_event(dd, event, DOCK_CALL_HANDLER);
		list_for_each_entry_reverse(dd, &ds->dependent_devices, list)
			acpi_bus_trim(dd->adev);
		return;
	}
	// Fix-ups finish for all dependents before any handler starts, as a handler may rely on
	// another dependent's fix-up.
	list_for_each_entry(dd, &ds->dependent_devices, list)
		dock_hotplug_event(dd, event, DOCK_CALL_FIXUP);
	list_for_each_entry(dd, &ds->dependent_devices, list)
		dock_hotplug_event(dd, event, DOCK_CALL_HANDLER);
	// What no handler brought back is scanned here.
	list_for_each_entry(dd, &ds->dependent_devices, list) {
		struct acpi_device *adev = dd->adev;

		if (!acpi_device_enumerated(adev)) {
			int ret = acpi_bus_scan(adev->handle);

			// A failed scan does not stop the remaining dependents from being scanned.
			if (ret)
				dev_dbg(&adev->dev, "scan error %d\n", -ret);
		}
	}
}

static void dock_event(struct dock_station *ds, u32 event, int num)
{
	struct device *dev = &ds->dock_device->dev;
	char event_string[16];
	char *envp[] = { event_string, NULL };
	struct dock_dependent_device *dd;

	strlcpy(event_string, num == DOCK_EVENT ? "EVENT=dock" : "EVENT=undock",
		sizeof(event_string));
	// On a dock user space hears of the station before its dependents, on an undock after.
	if (num == DOCK_EVENT)
		kobject_uevent_env(&dev->kobj, KOBJ_CHANGE, envp);
	list_for_each_entry(dd, &ds->dependent_devices, list)
		dock_hotplug_event(dd, event, DOCK_CALL_UEVENT);
	if (num != DOCK_EVENT)
		kobject_uevent_env(&dev->kobj, KOBJ_CHANGE, envp);
}

// Shared by dock_notify and undock_store, which both call begin_undock first. User space hears of
// the undock while the devices still exist; the dependents are then trimmed before _DCK(0), and
// the lock is released before _EJ0.
static int handle_eject_request(struct dock_station *ds, u32 event)
{
	if (dock_in_progress(ds))
		return -EBUSY;
	dock_event(ds, event, UNDOCK_EVENT);
	hotplug_dock_devices(ds, ACPI_NOTIFY_EJECT_REQUEST);
	handle_dock(ds, 0);
	acpi_evaluate_lck(ds->handle, 0);
	acpi_evaluate_ej0(ds->handle);
	// Only _STA decides whether the eject worked. On this failure, as on the busy return above,
	// DOCK_UNDOCKING stays set; the dependents have already been trimmed by now.
	if (dock_present(ds)) {
		acpi_handle_err(ds->handle, "Unable to undock!\n");
		return -EBUSY;
	}
	complete_undock(ds);
	return 0;
}

// Returns -ENODEV for a handle that is no station, otherwise 0, even if the dock or undock failed.
int dock_notify(struct acpi_device *adev, u32 event)
{
	acpi_handle handle = adev->handle;
	struct dock_station *ds = find_dock_station(handle);
	bool surprise_removal = false;

	if (!ds)
		return -ENODEV;
	// A dock's device check means the user pulled it: firmware reports no dock that way.
	if ((ds->flags & DOCK_IS_DOCK) && event == ACPI_NOTIFY_DEVICE_CHECK)
		event = ACPI_NOTIFY_EJECT_REQUEST;

	switch (event) {
	case ACPI_NOTIFY_BUS_CHECK:
	case ACPI_NOTIFY_DEVICE_CHECK:
		if (!dock_in_progress(ds) && !acpi_device_enumerated(adev)) {
			begin_dock(ds);
			handle_dock(ds, 1);
			if (!dock_present(ds)) {
				acpi_handle_err(handle, "Unable to dock!\n");
				complete_dock(ds);
				break;
			}
			hotplug_dock_devices(ds, event);
			complete_dock(ds);
			dock_event(ds, event, DOCK_EVENT);
			acpi_evaluate_lck(ds->handle, 1);
			acpi_update_all_gpes();
			break;
		}
		// Reached when the station is busy or already enumerated. If it is still present the
		// notification is just a repeat; if it is gone, it was removed without a request and the
		// undock path cleans up.
		if (dock_present(ds) || dock_in_progress(ds))
			break;
		surprise_removal = true;
		event = ACPI_NOTIFY_EJECT_REQUEST;
		[[fallthrough]];
	case ACPI_NOTIFY_EJECT_REQUEST:
		begin_undock(ds);
		// An ATA bay with flags 0x20 that gets an eject request only sends the event here; the
		// same bay found missing by a bus check goes straight to handle_eject_request.
		if ((immediate_undock && !(ds->flags & DOCK_IS_ATA)) || surprise_removal)
			handle_eject_request(ds, event);
		else
			dock_event(ds, event, UNDOCK_EVENT);
		break;
	}
	return 0;
}

// ---- sysfs ----------------------------------------------------------------------------------

static struct dock_station *dev_dock(struct device *dev)
{
	return (struct dock_station *)dev->platform_data;
}

static ssize_t docked_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct dock_station *ds = dev_dock(dev);
	struct acpi_device *adev = NULL;

	// If the lookup leaves adev NULL, the file reads 0.
	acpi_bus_get_device(ds->handle, &adev);
	return sprintf(buf, "%u\n", adev && acpi_device_enumerated(adev));
}
static DEVICE_ATTR_RO(docked);

static ssize_t flags_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", (int)dev_dock(dev)->flags);
}
static DEVICE_ATTR_RO(flags);

static ssize_t undock_store(struct device *dev, struct device_attribute *, const char *,
			    size_t count)
{
	struct dock_station *ds = dev_dock(dev);
	int ret;

	// The text itself is not examined: writing "0" undocks just as "1" does.
	if (!count)
		return -EINVAL;
	acpi_scan_lock_acquire();
	begin_undock(ds);
	ret = handle_eject_request(ds, ACPI_NOTIFY_EJECT_REQUEST);
	acpi_scan_lock_release();
	return ret ? ret : (ssize_t)count;
}
static DEVICE_ATTR_WO(undock);

static ssize_t uid_show(struct device *dev, struct device_attribute *, char *buf)
{
	unsigned long long lbuf;

	// A station without a readable _UID gives an empty file. The value is printed in hex without a
	// prefix, so 42 reads "2a".
	if (ACPI_FAILURE(acpi_evaluate_integer(dev_dock(dev)->handle, "_UID", NULL, &lbuf)))
		return 0;
	return sprintf(buf, "%llx\n", lbuf);
}
static DEVICE_ATTR_RO(uid);

static ssize_t type_show(struct device *dev, struct device_attribute *, char *buf)
{
	u32 flags = dev_dock(dev)->flags;
	const char *type = "unknown";

	// The first match wins: a station with both _DCK and ATA methods reads "dock_station", though
	// the flags file shows both bits.
	if (flags & DOCK_IS_DOCK)
		type = "dock_station";
	else if (flags & DOCK_IS_ATA)
		type = "ata_bay";
	else if (flags & DOCK_IS_BAT)
		type = "battery_bay";
	return sprintf(buf, "%s\n", type);
}
static DEVICE_ATTR_RO(type);

static struct attribute *dock_attributes[] = {
	&dev_attr_docked.attr, &dev_attr_flags.attr, &dev_attr_undock.attr,
	&dev_attr_uid.attr,    &dev_attr_type.attr,  NULL,
};

static const struct attribute_group dock_attribute_group = { .attrs = dock_attributes };

// One of these ATA methods is enough to mark the bay.
static bool dock_is_ata(acpi_handle h)
{
	static const char *const ata[] = { "_GTF", "_GTM", "_STM", "_SDD" };

	for (const char *m : ata)
		if (acpi_has_method(h, m))
			return true;
	return false;
}

int acpi_dock_add(struct acpi_device *adev)
{
	struct dock_station *dock_station, ds = {};
	struct platform_device_info pdevinfo = {};
	acpi_handle handle = adev->handle;
	struct platform_device *dd;
	int ret;

	pdevinfo.name = "dock";
	pdevinfo.id = dock_station_count;
	pdevinfo.fwnode = acpi_fwnode_handle(adev);
	pdevinfo.data = &ds;
	pdevinfo.size_data = sizeof(ds);
	dd = platform_device_register_full(&pdevinfo);
	if (IS_ERR(dd))
		return PTR_ERR(dd);

	// From here on the device's own copy is used, not the zeroed template on the stack. The list
	// heads are set up only now because an empty list head points to itself, and a copied one
	// would point into the stack.
	dock_station = (struct dock_station *)dd->dev.platform_data;
	dock_station->dock_device = dd;
	dock_station->handle = handle;
	// Backdated by a full second so that a new station does not start out busy.
	dock_station->last_dock_time = jiffies - HZ;
	INIT_LIST_HEAD(&dock_station->sibling);
	INIT_LIST_HEAD(&dock_station->dependent_devices);
	dd->dev.kobj.uevent_suppress = 0;
	if (acpi_has_method(handle, "_DCK"))
		dock_station->flags |= DOCK_IS_DOCK;
	if (dock_is_ata(handle))
		dock_station->flags |= DOCK_IS_ATA;
	if (acpi_device_is_battery(adev))
		dock_station->flags |= DOCK_IS_BAT;

	ret = sysfs_create_group(&dd->dev.kobj, &dock_attribute_group);
	if (ret)
		goto err_unregister;
	// The station's own object is its first dependent: it goes and comes with the rest.
	ret = add_dock_dependent_device(dock_station, adev);
	if (ret)
		goto err_rmgroup;

	// The station is published only after every step that can fail, so the error paths below have
	// no list or count to undo.
	dock_station_count++;
	list_add(&dock_station->sibling, &dock_stations);
	adev->flags.is_dock_station = 1;
	dev_info(&adev->dev, "ACPI dock station (docks/bays count: %d)\n", dock_station_count);
	return 0;

err_rmgroup:
	// The labels undo the steps in reverse order, the first falling through to the second.
	sysfs_remove_group(&dd->dev.kobj, &dock_attribute_group);
err_unregister:
	platform_device_unregister(dd);
	acpi_handle_err(handle, "%s encountered error %d\n", "acpi_dock_add", ret);
	return ret;
}
