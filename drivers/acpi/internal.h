// What the device-object files of this folder share among themselves: the small evaluations
// they make, the sysfs files of an object, and the start-up pieces of each file.
#pragma once
#include <acpi/acpi_bus.h>
#include <norvo/slab.h>

// STAND-IN: the ACPI bus core's evaluation helpers (acpi_evaluate_integer, acpi_has_method,
// acpi_evaluate_ost) join with the bus start-up; until then these private forms serve the
// device objects.
static inline acpi_status acpi_scan_eval_integer(acpi_handle handle, const char *path, u64 *out)
{
	struct acpi_buffer b = { ACPI_ALLOCATE_BUFFER, NULL };
	acpi_status s = acpi_evaluate_object(handle, path, NULL, &b);
	const union acpi_object *o = (const union acpi_object *)b.pointer;

	if (ACPI_SUCCESS(s)) {
		if (o && o->type == ACPI_TYPE_INTEGER)
			*out = o->integer.value;
		else
			s = AE_BAD_DATA;
	}
	kfree(b.pointer);
	return s;
}

static inline bool acpi_scan_has_method(acpi_handle handle, const char *name)
{
	acpi_handle h;

	return handle && handle != INVALID_ACPI_HANDLE &&
	       ACPI_SUCCESS(acpi_get_handle(handle, name, &h));
}

static inline acpi_status acpi_scan_eval_simple(acpi_handle handle, const char *method, u64 arg)
{
	union acpi_object in = {};
	struct acpi_object_list args = { 1, &in };

	in.integer.type = ACPI_TYPE_INTEGER;
	in.integer.value = arg;
	return acpi_evaluate_object(handle, method, &args, NULL);
}

static inline acpi_status acpi_scan_eval_ost(acpi_handle handle, u32 source, u32 status)
{
	union acpi_object in[3] = {};
	struct acpi_object_list args = { 3, in };

	in[0].integer.type = ACPI_TYPE_INTEGER;
	in[0].integer.value = source;
	in[1].integer.type = ACPI_TYPE_INTEGER;
	in[1].integer.value = status;
	in[2].buffer.type = ACPI_TYPE_BUFFER;
	in[2].buffer.length = 0;
	in[2].buffer.pointer = NULL;
	return acpi_evaluate_object(handle, "_OST", &args, NULL);
}

// _STA as an integer; a device without one is present, enabled, shown and functioning.
static inline acpi_status acpi_scan_get_status(acpi_handle handle, u64 *sta)
{
	acpi_status s = acpi_scan_eval_integer(handle, "_STA", sta);

	if (s == AE_NOT_FOUND) {
		*sta = ACPI_STA_DEFAULT;
		return AE_OK;
	}
	return s;
}

static inline int acpi_scan_update_status(struct acpi_device *adev)
{
	u64 sta = 0;

	// The fixed buttons have no node: their status is what they were made with.
	if (!adev->handle)
		return 0;
	if (ACPI_FAILURE(acpi_scan_get_status(adev->handle, &sta)))
		return -ENODEV;
	acpi_set_device_status(adev, (u32)sta);
	return 0;
}

extern "C" {
// device_sysfs.cc
int acpi_device_setup_files(struct acpi_device *adev);
void acpi_device_remove_files(struct acpi_device *adev);
int __acpi_device_uevent_modalias(struct acpi_device *adev, struct kobj_uevent_env *env);
int __acpi_device_modalias(struct acpi_device *adev, char *buf, int size);
extern const char *const acpi_power_state_names[];

// scan.cc
extern struct mutex acpi_scan_lock;
// An object's fields from its node, ready for acpi_device_add; `release` frees it once added.
void acpi_init_device_object(struct acpi_device *device, acpi_handle handle, int type, u64 sta);
int acpi_device_add(struct acpi_device *device, void (*release)(struct device *));
// What the release of any object frees: properties, ids, the object's memory.
void acpi_device_release_object(struct acpi_device *adev);
void acpi_scan_queue_work(struct work_struct *work);
const struct acpi_device_id *__acpi_match_device(struct acpi_device *adev,
						 const struct acpi_device_id *ids);
bool acpi_scan_handler_enabled(struct acpi_device *adev);

// acpi_platform.cc: the handlers of platform-device objects, registered by the scan's start-up.
void acpi_apd_init(void);

// acpi_lpss.cc
void acpi_lpss_init(void);
// acpi_processor.cc
void acpi_processor_init(void);
void acpi_cmos_rtc_init(void);
// Display adapters (the ACPI video methods) and the backlight's interface.
long acpi_is_video_device(acpi_handle handle);
long acpi_video_get_capabilities(acpi_handle graphics_handle);
int acpi_video_backlight_support(void);
void acpi_video_dmi_promote_vendor(void);
void acpi_video_dmi_demote_vendor(void);
bool acpi_osi_is_win8(void);
acpi_status acpi_cmos_rtc_space_handler(u32 function, acpi_physical_address address, u32 bits,
					u64 *value, void *handler_context, void *region_context);
void acpi_lpss_handler_register(void);
int acpi_lpss_create_device(struct acpi_device *adev, const struct acpi_device_id *id);
void acpi_lpss_set_ltr(struct device *dev, s32 val);
void acpi_platform_handlers_init(void);

// sleep.cc: the hibernation hooks of either ordering; the machine's quirks pick one.
struct platform_hibernation_ops;
extern const struct platform_hibernation_ops acpi_hibernation_ops, acpi_hibernation_ops_old;

// sysfs.cc
extern struct kobject *acpi_hotplug_kobj;
// The "acpi_event" family's id and the netlink group of its one multicast group.
void acpi_event_family_ids(u32 *family_id, u32 *group);
void acpi_sysfs_hotplug_setup(void);
}
