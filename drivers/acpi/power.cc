// ACPI power resources: one object per resource node, shared by every device whose _PRx or
// _PRW names it. A resource is switched on at its first reference and off at its last, so
// devices sharing a power plane never cut it under each other.
//
// Locks: power_resource_list_lock before any resource_lock; a resource_lock is held across its
// _ON/_OFF evaluation, which keeps the count and the firmware's state in step.
#include "internal.h"
#include "power.h"
#include <norvo/errno.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/sysfs.h>

#define ACPI_POWER_RESOURCE_STATE_OFF 0
#define ACPI_POWER_RESOURCE_STATE_ON 1

static LIST_HEAD(acpi_power_resource_list);
static DEFINE_MUTEX(power_resource_list_lock);

static struct acpi_power_resource *to_power_resource(struct acpi_device *adev)
{
	return container_of(adev, struct acpi_power_resource, device);
}

struct acpi_power_resource *acpi_power_get_context(acpi_handle handle)
{
	struct acpi_device *adev;

	if (!handle || acpi_bus_get_device(handle, &adev) ||
	    adev->device_type != ACPI_BUS_TYPE_POWER)
		return NULL;
	return to_power_resource(adev);
}

// ---- lists of entries -------------------------------------------------------------------------

static int acpi_power_resources_list_add(acpi_handle handle, struct list_head *list)
{
	struct acpi_power_resource *resource = acpi_power_get_context(handle);
	struct acpi_power_resource_entry *entry, *e;

	if (!resource || !list)
		return -EINVAL;
	entry = (struct acpi_power_resource_entry *)kzalloc(sizeof(*entry), GFP_KERNEL);
	if (!entry)
		return -ENOMEM;
	// The entry keeps the resource's object: the resource node may go before its users'.
	get_device(&resource->device.dev);
	entry->resource = resource;
	// After every entry of an equal or smaller order: firmware order breaks the ties.
	list_for_each_entry(e, list, node)
		if (e->resource->order > resource->order) {
			list_add_tail(&entry->node, &e->node);
			return 0;
		}
	list_add_tail(&entry->node, list);
	return 0;
}

void acpi_power_resources_list_free(struct list_head *list)
{
	struct acpi_power_resource_entry *entry, *e;

	list_for_each_entry_safe(entry, e, list, node) {
		list_del(&entry->node);
		put_device(&entry->resource->device.dev);
		kfree(entry);
	}
}

int acpi_extract_power_resources(const union acpi_object *package, unsigned int start,
				 struct list_head *list)
{
	int err = 0;

	for (u32 i = start; i < package->package.count; i++) {
		const union acpi_object *element = &package->package.elements[i];
		acpi_handle rhandle;

		if (element->type != ACPI_TYPE_LOCAL_REFERENCE) {
			err = -ENODATA;
			break;
		}
		rhandle = element->reference.handle;
		if (!rhandle) {
			err = -ENODEV;
			break;
		}
		err = acpi_add_power_resource(rhandle);
		if (err)
			break;
		err = acpi_power_resources_list_add(rhandle, list);
		if (err)
			break;
	}
	if (err)
		acpi_power_resources_list_free(list);
	return err;
}

// ---- one resource -----------------------------------------------------------------------------

static int acpi_power_get_state(acpi_handle handle, int *state)
{
	u64 sta;

	if (!handle || !state)
		return -EINVAL;
	if (ACPI_FAILURE(acpi_scan_eval_integer(handle, "_STA", &sta)))
		return -ENODEV;
	*state = (sta & 1) ? ACPI_POWER_RESOURCE_STATE_ON : ACPI_POWER_RESOURCE_STATE_OFF;
	return 0;
}

static int acpi_power_get_list_state(struct list_head *list, int *state)
{
	struct acpi_power_resource_entry *entry;
	int cur_state = ACPI_POWER_RESOURCE_STATE_OFF;

	list_for_each_entry(entry, list, node) {
		struct acpi_power_resource *resource = entry->resource;
		int result;

		mutex_lock(&resource->resource_lock);
		result = acpi_power_get_state(resource->device.handle, &cur_state);
		mutex_unlock(&resource->resource_lock);
		if (result)
			return result;
		if (cur_state != ACPI_POWER_RESOURCE_STATE_ON)
			break;
	}
	*state = cur_state;
	return 0;
}

static int __acpi_power_on(struct acpi_power_resource *resource)
{
	if (ACPI_FAILURE(acpi_evaluate_object(resource->device.handle, "_ON", NULL, NULL)))
		return -ENODEV;
	pr_debug("ACPI: Power resource [%s] turned on\n", resource->name);
	return 0;
}

static int acpi_power_on_unlocked(struct acpi_power_resource *resource)
{
	int result = 0;

	if (resource->ref_count++ == 0) {
		result = __acpi_power_on(resource);
		if (result)
			resource->ref_count--;
	}
	return result;
}

static int acpi_power_on(struct acpi_power_resource *resource)
{
	int result;

	mutex_lock(&resource->resource_lock);
	result = acpi_power_on_unlocked(resource);
	mutex_unlock(&resource->resource_lock);
	return result;
}

static int __acpi_power_off(struct acpi_power_resource *resource)
{
	if (ACPI_FAILURE(acpi_evaluate_object(resource->device.handle, "_OFF", NULL, NULL)))
		return -ENODEV;
	pr_debug("ACPI: Power resource [%s] turned off\n", resource->name);
	return 0;
}

static int acpi_power_off_unlocked(struct acpi_power_resource *resource)
{
	int result = 0;

	if (!resource->ref_count)
		return 0;
	if (--resource->ref_count == 0) {
		result = __acpi_power_off(resource);
		if (result)
			resource->ref_count++;
	}
	return result;
}

static int acpi_power_off(struct acpi_power_resource *resource)
{
	int result;

	mutex_lock(&resource->resource_lock);
	result = acpi_power_off_unlocked(resource);
	mutex_unlock(&resource->resource_lock);
	return result;
}

static int acpi_power_off_list(struct list_head *list)
{
	struct acpi_power_resource_entry *entry;
	int result = 0;

	list_for_each_entry_reverse(entry, list, node) {
		result = acpi_power_off(entry->resource);
		if (result)
			goto err;
	}
	return 0;
err:
	list_for_each_entry_continue(entry, list, node)
		acpi_power_on(entry->resource);
	return result;
}

static int acpi_power_on_list(struct list_head *list)
{
	struct acpi_power_resource_entry *entry;
	int result = 0;

	list_for_each_entry(entry, list, node) {
		result = acpi_power_on(entry->resource);
		if (result)
			goto err;
	}
	return 0;
err:
	list_for_each_entry_continue_reverse(entry, list, node)
		acpi_power_off(entry->resource);
	return result;
}

// ---- sysfs groups of the devices using resources ----------------------------------------------

static const char *const power_group_names[] = {
	"power_resources_D0", "power_resources_D1", "power_resources_D2", "power_resources_D3hot",
};
static const char wakeup_group_name[] = "power_resources_wakeup";

static struct attribute *no_attrs[] = { NULL };

static void acpi_power_hide_list(struct acpi_device *adev, struct list_head *resources,
				 const char *name)
{
	struct attribute_group group = {};
	struct acpi_power_resource_entry *entry;

	if (list_empty(resources))
		return;
	group.name = name;
	group.attrs = no_attrs;
	list_for_each_entry_reverse(entry, resources, node)
		sysfs_remove_link_from_group(&adev->dev.kobj, name,
					     dev_name(&entry->resource->device.dev));
	sysfs_remove_group(&adev->dev.kobj, &group);
}

static void acpi_power_expose_list(struct acpi_device *adev, struct list_head *resources,
				   const char *name)
{
	struct attribute_group group = {};
	struct acpi_power_resource_entry *entry;

	if (list_empty(resources))
		return;
	group.name = name;
	group.attrs = no_attrs;
	if (sysfs_create_group(&adev->dev.kobj, &group))
		return;
	list_for_each_entry(entry, resources, node) {
		struct acpi_device *res_dev = &entry->resource->device;

		if (sysfs_add_link_to_group(&adev->dev.kobj, name, &res_dev->dev.kobj,
					    dev_name(&res_dev->dev))) {
			// Links in reverse order up to the one that failed, then the group.
			list_for_each_entry_continue_reverse(entry, resources, node)
				sysfs_remove_link_from_group(&adev->dev.kobj, name,
							     dev_name(&entry->resource->device.dev));
			sysfs_remove_group(&adev->dev.kobj, &group);
			return;
		}
	}
}

void acpi_power_add_remove_device(struct acpi_device *adev, bool add)
{
	if (adev->wakeup.flags.valid) {
		if (add)
			acpi_power_expose_list(adev, &adev->wakeup.resources, wakeup_group_name);
		else
			acpi_power_hide_list(adev, &adev->wakeup.resources, wakeup_group_name);
	}
	if (!adev->power.flags.power_resources)
		return;
	for (int state = ACPI_STATE_D0; state <= ACPI_STATE_D3_HOT; state++) {
		struct list_head *list = &adev->power.states[state].resources;

		if (add)
			acpi_power_expose_list(adev, list, power_group_names[state]);
		else
			acpi_power_hide_list(adev, list, power_group_names[state]);
	}
}

// ---- wake-up resources ------------------------------------------------------------------------

int acpi_power_wakeup_list_init(struct list_head *list, int *system_level_p)
{
	struct acpi_power_resource_entry *entry;
	int system_level = 5;

	list_for_each_entry(entry, list, node) {
		struct acpi_power_resource *resource = entry->resource;
		int result, state;

		mutex_lock(&resource->resource_lock);
		result = acpi_power_get_state(resource->device.handle, &state);
		if (result) {
			mutex_unlock(&resource->resource_lock);
			return result;
		}
		if (state == ACPI_POWER_RESOURCE_STATE_ON) {
			resource->ref_count++;
			resource->wakeup_enabled = true;
		}
		if ((int)resource->system_level < system_level)
			system_level = (int)resource->system_level;
		mutex_unlock(&resource->resource_lock);
	}
	*system_level_p = system_level;
	return 0;
}

int acpi_device_sleep_wake(struct acpi_device *adev, int enable, int sleep_state, int dev_state)
{
	union acpi_object in[3] = {};
	struct acpi_object_list args = { 3, in };
	acpi_status status;

	for (int i = 0; i < 3; i++)
		in[i].integer.type = ACPI_TYPE_INTEGER;
	in[0].integer.value = (u64)enable;
	in[1].integer.value = (u64)sleep_state;
	in[2].integer.value = (u64)dev_state;
	status = acpi_evaluate_object(adev->handle, "_DSW", &args, NULL);
	if (ACPI_SUCCESS(status))
		return 0;
	if (status != AE_NOT_FOUND) {
		pr_err("ACPI: _DSW execution failed\n");
		adev->wakeup.flags.valid = 0;
		return -ENODEV;
	}
	status = acpi_scan_eval_simple(adev->handle, "_PSW", (u64)enable);
	if (ACPI_FAILURE(status) && status != AE_NOT_FOUND) {
		pr_err("ACPI: _PSW execution failed\n");
		adev->wakeup.flags.valid = 0;
		return -ENODEV;
	}
	return 0;
}

int acpi_enable_wakeup_device_power(struct acpi_device *adev, int sleep_state)
{
	struct acpi_power_resource_entry *entry;
	int err = 0;

	if (!adev || !adev->wakeup.flags.valid)
		return -EINVAL;
	mutex_lock(&acpi_device_lock);
	if (adev->wakeup.prepare_count++)
		goto out;
	list_for_each_entry(entry, &adev->wakeup.resources, node) {
		struct acpi_power_resource *resource = entry->resource;

		mutex_lock(&resource->resource_lock);
		if (!resource->wakeup_enabled) {
			err = acpi_power_on_unlocked(resource);
			if (!err)
				resource->wakeup_enabled = true;
		}
		mutex_unlock(&resource->resource_lock);
		if (err) {
			dev_err(&adev->dev, "Cannot turn wakeup power resources on\n");
			adev->wakeup.flags.valid = 0;
			goto out;
		}
	}
	// The device's state here is D3hot or deeper: the deepest _DSW distinguishes.
	err = acpi_device_sleep_wake(adev, 1, sleep_state, 3);
	if (err)
		adev->wakeup.prepare_count = 0;
out:
	mutex_unlock(&acpi_device_lock);
	return err;
}

int acpi_disable_wakeup_device_power(struct acpi_device *adev)
{
	struct acpi_power_resource_entry *entry;
	int err = 0;

	if (!adev || !adev->wakeup.flags.valid)
		return -EINVAL;
	mutex_lock(&acpi_device_lock);
	if (--adev->wakeup.prepare_count > 0)
		goto out;
	// An unbalanced disable must not leave the count below zero for the next enable.
	if (adev->wakeup.prepare_count < 0)
		adev->wakeup.prepare_count = 0;
	err = acpi_device_sleep_wake(adev, 0, 0, 0);
	if (err)
		goto out;
	list_for_each_entry(entry, &adev->wakeup.resources, node) {
		struct acpi_power_resource *resource = entry->resource;

		mutex_lock(&resource->resource_lock);
		if (resource->wakeup_enabled) {
			err = acpi_power_off_unlocked(resource);
			if (!err)
				resource->wakeup_enabled = false;
		}
		mutex_unlock(&resource->resource_lock);
		if (err) {
			dev_err(&adev->dev, "Cannot turn wakeup power resources off\n");
			adev->wakeup.flags.valid = 0;
			break;
		}
	}
out:
	mutex_unlock(&acpi_device_lock);
	return err;
}

// ---- D-states through resources ----------------------------------------------------------------

int acpi_power_get_inferred_state(struct acpi_device *adev, int *state)
{
	int list_state = 0;

	if (!adev || !state)
		return -EINVAL;
	for (int i = ACPI_STATE_D0; i <= ACPI_STATE_D3_HOT; i++) {
		struct list_head *list = &adev->power.states[i].resources;
		int result;

		if (list_empty(list))
			continue;
		result = acpi_power_get_list_state(list, &list_state);
		if (result)
			return result;
		if (list_state == ACPI_POWER_RESOURCE_STATE_ON) {
			*state = i;
			return 0;
		}
	}
	*state = ACPI_STATE_D3_COLD;
	return 0;
}

int acpi_power_on_resources(struct acpi_device *adev, int state)
{
	if (!adev || state < ACPI_STATE_D0 || state > ACPI_STATE_D3_HOT)
		return -EINVAL;
	return acpi_power_on_list(&adev->power.states[state].resources);
}

int acpi_power_transition(struct acpi_device *adev, int state)
{
	int result = 0;

	if (!adev || state < ACPI_STATE_D0 || state > ACPI_STATE_D3_COLD)
		return -EINVAL;
	if (adev->power.state == state || !adev->flags.power_manageable)
		return 0;
	if (adev->power.state < ACPI_STATE_D0 || adev->power.state > ACPI_STATE_D3_COLD)
		return -ENODEV;
	// The new state's resources go on before the old state's go off: a resource both need
	// stays on throughout.
	if (state < ACPI_STATE_D3_COLD)
		result = acpi_power_on_list(&adev->power.states[state].resources);
	if (!result && adev->power.state < ACPI_STATE_D3_COLD)
		acpi_power_off_list(&adev->power.states[adev->power.state].resources);
	adev->power.state = result ? ACPI_STATE_UNKNOWN : state;
	return result;
}

// ---- creation ---------------------------------------------------------------------------------

static void acpi_release_power_resource(struct device *dev)
{
	struct acpi_device *device = to_acpi_device(dev);
	struct acpi_power_resource *resource = to_power_resource(device);

	mutex_lock(&power_resource_list_lock);
	list_del(&resource->list_node);
	mutex_unlock(&power_resource_list_lock);
	acpi_device_release_object(device);
}

static ssize_t resource_in_use_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct acpi_power_resource *resource = to_power_resource(to_acpi_device(dev));

	return snprintf(buf, PAGE_SIZE, "%u\n", !!resource->ref_count);
}
static DEVICE_ATTR(resource_in_use, 0444, resource_in_use_show, NULL);

static void acpi_power_sysfs_remove(struct acpi_device *device)
{
	device_remove_file(&device->dev, &dev_attr_resource_in_use);
}

int acpi_add_power_resource(acpi_handle handle)
{
	struct acpi_buffer b = { ACPI_ALLOCATE_BUFFER, NULL };
	struct acpi_power_resource *resource;
	struct acpi_device *device = NULL;
	const union acpi_object *o;
	int state, result = -ENODEV;

	acpi_bus_get_device(handle, &device);
	if (device)
		return 0;
	resource = (struct acpi_power_resource *)kzalloc(sizeof(*resource), GFP_KERNEL);
	if (!resource)
		return -ENOMEM;
	device = &resource->device;
	acpi_init_device_object(device, handle, ACPI_BUS_TYPE_POWER, ACPI_STA_DEFAULT);
	device->dev.release = acpi_release_power_resource;
	mutex_init(&resource->resource_lock);
	INIT_LIST_HEAD(&resource->list_node);
	resource->name = device->pnp.bus_id;
	strcpy(device->pnp.device_name, "Power Resource");
	strcpy(device->pnp.device_class, "power_resource");
	device->power.state = ACPI_STATE_UNKNOWN;

	if (ACPI_FAILURE(acpi_evaluate_object(handle, NULL, NULL, &b)))
		goto err;
	o = (const union acpi_object *)b.pointer;
	if (!o || o->type != ACPI_TYPE_POWER) {
		kfree(b.pointer);
		goto err;
	}
	resource->system_level = o->power_resource.system_level;
	resource->order = o->power_resource.resource_order;
	kfree(b.pointer);
	result = acpi_power_get_state(handle, &state);
	if (result)
		goto err;
	pr_info("ACPI: %s [%s] (%s)\n", acpi_device_name(device), acpi_device_bid(device),
		state ? "on" : "off");
	device->flags.match_driver = 1;
	result = acpi_device_add(device, acpi_release_power_resource);
	if (result)
		goto err;
	if (!device_create_file(&device->dev, &dev_attr_resource_in_use))
		device->remove = acpi_power_sysfs_remove;
	mutex_lock(&power_resource_list_lock);
	list_add(&resource->list_node, &acpi_power_resource_list);
	mutex_unlock(&power_resource_list_lock);
	device->dev.kobj.uevent_suppress = 0;
	kobject_uevent(&device->dev.kobj, KOBJ_ADD);
	return 0;
err:
	put_device(&device->dev);
	return result;
}

void acpi_resume_power_resources(void)
{
	struct acpi_power_resource *resource;

	mutex_lock(&power_resource_list_lock);
	list_for_each_entry(resource, &acpi_power_resource_list, list_node) {
		int result, state;

		mutex_lock(&resource->resource_lock);
		result = acpi_power_get_state(resource->device.handle, &state);
		if (result) {
			mutex_unlock(&resource->resource_lock);
			continue;
		}
		if (state == ACPI_POWER_RESOURCE_STATE_OFF && resource->ref_count) {
			dev_info(&resource->device.dev, "Turning ON\n");
			__acpi_power_on(resource);
		} else if (state == ACPI_POWER_RESOURCE_STATE_ON && !resource->ref_count) {
			dev_info(&resource->device.dev, "Turning OFF\n");
			__acpi_power_off(resource);
		}
		mutex_unlock(&resource->resource_lock);
	}
	mutex_unlock(&power_resource_list_lock);
}
