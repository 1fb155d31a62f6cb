// Companions: the link between a physical device and the acpi_device that describes it, made
// as the device joins the driver model (through its own firmware node, or through the bus type
// that knows how to find it), shown as "physical_node" and "firmware_node" links, and undone as
// it leaves.
//
// bus_type_sem guards the list of bus types (read for lookups); each companion's
// physical_node_lock its list of physical nodes, their ids and the links named after them.
#include "internal.h"
#include <norvo/acpi.h>
#include <norvo/errno.h>
#include <norvo/pm_wakeup.h>
#include <norvo/printk.h>
#include <norvo/rwsem.h>
#include <norvo/string.h>

static LIST_HEAD(bus_type_list);
static DECLARE_RWSEM(bus_type_sem);

#define PHYSICAL_NODE_STRING "physical_node"
#define PHYSICAL_NODE_NAME_SIZE (sizeof(PHYSICAL_NODE_STRING) + 10)

int register_acpi_bus_type(struct acpi_bus_type *type)
{
	if (acpi_disabled)
		return -ENODEV;
	if (type && type->match && type->find_companion) {
		down_write(&bus_type_sem);
		list_add_tail(&type->list, &bus_type_list);
		up_write(&bus_type_sem);
		pr_info("ACPI: bus type %s registered\n", type->name);
		return 0;
	}
	return -ENODEV;
}

int unregister_acpi_bus_type(struct acpi_bus_type *type)
{
	if (acpi_disabled)
		return 0;
	if (type) {
		down_write(&bus_type_sem);
		list_del_init(&type->list);
		up_write(&bus_type_sem);
		pr_info("ACPI: bus type %s unregistered\n", type->name);
		return 0;
	}
	return -ENODEV;
}

static struct acpi_bus_type *acpi_get_bus_type(struct device *dev)
{
	struct acpi_bus_type *tmp, *ret = NULL;

	down_read(&bus_type_sem);
	list_for_each_entry(tmp, &bus_type_list, list) {
		if (tmp->match(dev)) {
			ret = tmp;
			break;
		}
	}
	up_read(&bus_type_sem);
	return ret;
}

// A candidate's worth when two children claim one address: 2 enabled, 1 without _STA,
// -ENODEV for one that must never be chosen.
static int find_child_checks(struct acpi_device *adev, bool check_children)
{
	bool sta_present = true;
	u64 sta;
	acpi_status status = acpi_scan_eval_integer(adev->handle, "_STA", &sta);

	if (status == AE_NOT_FOUND)
		sta_present = false;
	else if (ACPI_FAILURE(status) || !(sta & ACPI_STA_DEVICE_ENABLED))
		return -ENODEV;
	if (check_children && list_empty(&adev->children))
		return -ENODEV;
	return sta_present ? 2 : 1;
}

struct acpi_device *acpi_find_child_device(struct acpi_device *parent, u64 address,
					   bool check_children)
{
	struct acpi_device *adev, *ret = NULL;
	int ret_score = 0;

	if (!parent)
		return NULL;
	list_for_each_entry(adev, &parent->children, node) {
		u64 addr;
		int score;

		if (ACPI_FAILURE(acpi_scan_eval_integer(adev->handle, "_ADR", &addr)) ||
		    addr != address)
			continue;
		if (!ret) {
			ret = adev;
			continue;
		}
		// A second one with this address: the kept one and the new one are weighed.
		if (!ret_score) {
			ret_score = find_child_checks(ret, check_children);
			if (ret_score == 2)
				break;
		}
		score = find_child_checks(adev, check_children);
		if (score == 2)
			return adev;
		if (score > ret_score) {
			ret = adev;
			ret_score = score;
		}
	}
	return ret;
}

static void acpi_physnode_link_name(char *buf, unsigned int node_id)
{
	if (node_id > 0)
		snprintf(buf, PHYSICAL_NODE_NAME_SIZE, PHYSICAL_NODE_STRING "%u", node_id);
	else
		strcpy(buf, PHYSICAL_NODE_STRING);
}

int acpi_bind_one(struct device *dev, struct acpi_device *acpi_dev)
{
	struct acpi_device_physical_node *physical_node, *pn;
	char physical_node_name[PHYSICAL_NODE_NAME_SIZE];
	struct list_head *physnode_list;
	unsigned int node_id;
	int retval = -EINVAL;

	if (ACPI_COMPANION(dev)) {
		if (acpi_dev) {
			dev_warn(dev, "ACPI companion already set\n");
			return -EINVAL;
		}
		acpi_dev = ACPI_COMPANION(dev);
	}
	if (!acpi_dev)
		return -EINVAL;

	get_device(&acpi_dev->dev);
	get_device(dev);
	physical_node = (struct acpi_device_physical_node *)kzalloc(sizeof(*physical_node),
								     GFP_KERNEL);
	if (!physical_node) {
		retval = -ENOMEM;
		goto err;
	}

	mutex_lock(&acpi_dev->physical_node_lock);
	// The list is kept sorted by id: a new node takes the smallest id no entry carries.
	physnode_list = &acpi_dev->physical_node_list;
	node_id = 0;
	list_for_each_entry(pn, &acpi_dev->physical_node_list, node) {
		if (pn->dev == dev) {
			mutex_unlock(&acpi_dev->physical_node_lock);
			dev_warn(dev, "Already associated with ACPI node\n");
			kfree(physical_node);
			if (ACPI_COMPANION(dev) != acpi_dev)
				goto err;
			put_device(dev);
			put_device(&acpi_dev->dev);
			return 0;
		}
		if (pn->node_id == node_id) {
			physnode_list = &pn->node;
			node_id++;
		}
	}
	physical_node->node_id = node_id;
	physical_node->dev = dev;
	list_add(&physical_node->node, physnode_list);
	acpi_dev->physical_node_count++;
	if (!ACPI_COMPANION(dev))
		ACPI_COMPANION_SET(dev, acpi_dev);

	acpi_physnode_link_name(physical_node_name, node_id);
	retval = sysfs_create_link(&acpi_dev->dev.kobj, &dev->kobj, physical_node_name);
	if (retval)
		dev_err(&acpi_dev->dev, "Failed to create link %s (%d)\n", physical_node_name,
			retval);
	retval = sysfs_create_link(&dev->kobj, &acpi_dev->dev.kobj, "firmware_node");
	if (retval)
		dev_err(dev, "Failed to create link firmware_node (%d)\n", retval);
	mutex_unlock(&acpi_dev->physical_node_lock);

	if (acpi_dev->wakeup.flags.valid)
		device_set_wakeup_capable(dev, true);
	return 0;

err:
	ACPI_COMPANION_SET(dev, NULL);
	put_device(dev);
	put_device(&acpi_dev->dev);
	return retval;
}

int acpi_unbind_one(struct device *dev)
{
	struct acpi_device *acpi_dev = ACPI_COMPANION(dev);
	struct acpi_device_physical_node *entry;

	if (!acpi_dev)
		return 0;
	mutex_lock(&acpi_dev->physical_node_lock);
	list_for_each_entry(entry, &acpi_dev->physical_node_list, node) {
		if (entry->dev == dev) {
			char physnode_name[PHYSICAL_NODE_NAME_SIZE];

			list_del(&entry->node);
			acpi_dev->physical_node_count--;
			acpi_physnode_link_name(physnode_name, entry->node_id);
			sysfs_remove_link(&acpi_dev->dev.kobj, physnode_name);
			sysfs_remove_link(&dev->kobj, "firmware_node");
			ACPI_COMPANION_SET(dev, NULL);
			// The references acpi_bind_one took.
			put_device(dev);
			put_device(&acpi_dev->dev);
			kfree(entry);
			break;
		}
	}
	mutex_unlock(&acpi_dev->physical_node_lock);
	return 0;
}

int acpi_platform_notify(struct device *dev)
{
	struct acpi_bus_type *type = acpi_get_bus_type(dev);
	struct acpi_device *adev;
	int ret;

	ret = acpi_bind_one(dev, NULL);
	if (ret && type) {
		struct acpi_device *companion = type->find_companion(dev);

		if (!companion)
			return -ENODEV;
		ret = acpi_bind_one(dev, companion);
		if (ret)
			return ret;
	}
	adev = ACPI_COMPANION(dev);
	if (!adev)
		return ret;
	if (type && type->setup)
		type->setup(dev);
	else if (adev->handler && adev->handler->bind)
		adev->handler->bind(dev);
	return 0;
}

int acpi_platform_notify_remove(struct device *dev)
{
	struct acpi_device *adev = ACPI_COMPANION(dev);
	struct acpi_bus_type *type;

	if (!adev)
		return 0;
	type = acpi_get_bus_type(dev);
	if (type && type->cleanup)
		type->cleanup(dev);
	else if (adev->handler && adev->handler->unbind)
		adev->handler->unbind(dev);
	acpi_unbind_one(dev);
	return 0;
}

int init_acpi_device_notify(void)
{
	// Both the bus start-up and the scan ask for the hooks; only a stranger's are refused.
	if (platform_notify == acpi_platform_notify &&
	    platform_notify_remove == acpi_platform_notify_remove)
		return 0;
	if (platform_notify || platform_notify_remove) {
		pr_err("ACPI: Can't use platform_notify\n");
		return 0;
	}
	platform_notify = acpi_platform_notify;
	platform_notify_remove = acpi_platform_notify_remove;
	return 0;
}
