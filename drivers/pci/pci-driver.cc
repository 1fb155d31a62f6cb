// The "pci" bus type: matching a function against a driver (identifiers added at run time
// first, then the driver's table, with the administrator's override deciding before both),
// probe, remove and shutdown, the uevent variables, and the new_id/remove_id driver files.
//
// Locks: a driver's `dynids.lock` guards its run-time identifiers; probe and remove run under
// the driver core's device lock.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/pci.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/init.h>
#include "pci.h"

bool pci_match_one_device(const struct pci_device_id *id, const struct pci_dev *dev)
{
	return (id->vendor == PCI_ANY_ID || id->vendor == dev->vendor) &&
	       (id->device == PCI_ANY_ID || id->device == dev->device) &&
	       (id->subvendor == PCI_ANY_ID || id->subvendor == dev->subsystem_vendor) &&
	       (id->subdevice == PCI_ANY_ID || id->subdevice == dev->subsystem_device) &&
	       !((id->class_ ^ dev->class_) & id->class_mask);
}

const struct pci_device_id *pci_match_id(const struct pci_device_id *ids, struct pci_dev *dev)
{
	if (!ids)
		return NULL;
	while (ids->vendor || ids->subvendor || ids->class_mask) {
		if (pci_match_one_device(ids, dev))
			return ids;
		ids++;
	}
	return NULL;
}

static const struct pci_device_id pci_device_id_any = {
	.vendor = PCI_ANY_ID,
	.device = PCI_ANY_ID,
	.subvendor = PCI_ANY_ID,
	.subdevice = PCI_ANY_ID,
};

const struct pci_device_id *pci_match_device(struct pci_driver *drv, struct pci_dev *dev)
{
	struct pci_dynid *dynid;
	const struct pci_device_id *found_id = NULL;

	if (dev->driver_override && strcmp(dev->driver_override, drv->name))
		return NULL;
	spin_lock(&drv->dynids.lock);
	list_for_each_entry(dynid, &drv->dynids.list, node) {
		if (pci_match_one_device(&dynid->id, dev)) {
			found_id = &dynid->id;
			break;
		}
	}
	spin_unlock(&drv->dynids.lock);
	if (!found_id)
		found_id = pci_match_id(drv->id_table, dev);
	// An override names this driver: it binds whatever its table says.
	if (!found_id && dev->driver_override)
		found_id = &pci_device_id_any;
	return found_id;
}

static int pci_bus_match(struct device *dev, struct device_driver *drv)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);

	if (!pci_dev->match_driver)
		return 0;
	return pci_match_device(to_pci_driver(drv), pci_dev) != NULL;
}

static int pci_device_probe(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	struct pci_driver *drv = to_pci_driver(dev->driver);
	const struct pci_device_id *id;
	int error;

	pci_dev_get(pci_dev);
	if (pci_dev->driver || !drv->probe)
		return 0;
	id = pci_match_device(drv, pci_dev);
	if (!id) {
		pci_dev_put(pci_dev);
		return -ENODEV;
	}
	pci_dev->driver = drv;
	error = drv->probe(pci_dev, id);
	if (error < 0) {
		pci_dev->driver = NULL;
		pci_dev_put(pci_dev);
		return error;
	}
	if (error > 0)
		dev_warn(dev, "Driver probe function unexpectedly returned %d\n", error);
	return 0;
}

static int pci_device_remove(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	struct pci_driver *drv = pci_dev->driver;

	if (drv) {
		if (drv->remove)
			drv->remove(pci_dev);
		pci_dev->driver = NULL;
	}
	// The driver may have left the function in any state.
	if (pci_dev->current_state == 0)
		pci_dev->current_state = 5;
	pci_dev_put(pci_dev);
	return 0;
}

static void pci_device_shutdown(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	struct pci_driver *drv = pci_dev->driver;

	if (drv && drv->shutdown)
		drv->shutdown(pci_dev);
}

static int pci_uevent(struct device *dev, struct kobj_uevent_env *env)
{
	struct pci_dev *pdev;

	if (!dev)
		return -ENODEV;
	pdev = to_pci_dev(dev);
	if (add_uevent_var(env, "PCI_CLASS=%04X", pdev->class_))
		return -ENOMEM;
	if (add_uevent_var(env, "PCI_ID=%04X:%04X", pdev->vendor, pdev->device))
		return -ENOMEM;
	if (add_uevent_var(env, "PCI_SUBSYS_ID=%04X:%04X", pdev->subsystem_vendor,
			   pdev->subsystem_device))
		return -ENOMEM;
	if (add_uevent_var(env, "PCI_SLOT_NAME=%s", pci_name(pdev)))
		return -ENOMEM;
	if (add_uevent_var(env, "MODALIAS=pci:v%08Xd%08Xsv%08Xsd%08Xbc%02Xsc%02Xi%02X",
			   pdev->vendor, pdev->device, pdev->subsystem_vendor, pdev->subsystem_device,
			   (u8)(pdev->class_ >> 16), (u8)(pdev->class_ >> 8), (u8)(pdev->class_)))
		return -ENOMEM;
	return 0;
}

struct bus_type pci_bus_type = {
	.name = "pci",
	.bus_groups = pci_bus_groups,
	.dev_groups = pci_dev_groups,
	.drv_groups = pci_drv_groups,
	.match = pci_bus_match,
	.uevent = pci_uevent,
	.probe = pci_device_probe,
	.remove = pci_device_remove,
	.shutdown = pci_device_shutdown,
};

static int __init pci_driver_init(void)
{
	return bus_register(&pci_bus_type);
}
postcore_initcall(pci_driver_init);

// ---- drivers ------------------------------------------------------------------------------------

int pci_add_dynid(struct pci_driver *drv, unsigned int vendor, unsigned int device,
		  unsigned int subvendor, unsigned int subdevice, unsigned int class_,
		  unsigned int class_mask, unsigned long driver_data)
{
	struct pci_dynid *dynid = (struct pci_dynid *)kzalloc(sizeof(*dynid), GFP_KERNEL);

	if (!dynid)
		return -ENOMEM;
	dynid->id.vendor = vendor;
	dynid->id.device = device;
	dynid->id.subvendor = subvendor;
	dynid->id.subdevice = subdevice;
	dynid->id.class_ = class_;
	dynid->id.class_mask = class_mask;
	dynid->id.driver_data = driver_data;
	spin_lock(&drv->dynids.lock);
	list_add_tail(&dynid->node, &drv->dynids.list);
	spin_unlock(&drv->dynids.lock);
	return driver_attach(&drv->driver);
}

static void pci_free_dynids(struct pci_driver *drv)
{
	struct pci_dynid *dynid, *n;

	spin_lock(&drv->dynids.lock);
	list_for_each_entry_safe(dynid, n, &drv->dynids.list, node) {
		list_del(&dynid->node);
		kfree(dynid);
	}
	spin_unlock(&drv->dynids.lock);
}

int __pci_register_driver(struct pci_driver *drv, struct module *owner, const char *mod_name)
{
	drv->driver.name = drv->name;
	drv->driver.bus = &pci_bus_type;
	drv->driver.owner = owner;
	drv->driver.mod_name = mod_name;
	spin_lock_init(&drv->dynids.lock);
	INIT_LIST_HEAD(&drv->dynids.list);
	return driver_register(&drv->driver);
}

void pci_unregister_driver(struct pci_driver *drv)
{
	driver_unregister(&drv->driver);
	pci_free_dynids(drv);
}

struct pci_driver *pci_dev_driver(const struct pci_dev *dev)
{
	static struct pci_driver pci_compat_driver = { .name = "compat" };

	if (dev->driver)
		return dev->driver;
	for (int i = 0; i <= PCI_ROM_RESOURCE; i++)
		if (dev->resource[i].flags & RES_FLAG_BUSY)
			return &pci_compat_driver;
	return NULL;
}

struct pci_dev *pci_dev_get(struct pci_dev *dev)
{
	if (dev)
		get_device(&dev->dev);
	return dev;
}

void pci_dev_put(struct pci_dev *dev)
{
	if (dev)
		put_device(&dev->dev);
}

// ---- new_id and remove_id -----------------------------------------------------------------------

static ssize_t new_id_store(struct device_driver *driver, const char *buf, size_t count)
{
	struct pci_driver *pdrv = to_pci_driver(driver);
	const struct pci_device_id *ids = pdrv->id_table;
	u32 vendor, device, subvendor = PCI_ANY_ID, subdevice = PCI_ANY_ID, class_ = 0,
					class_mask = 0;
	unsigned long driver_data = 0;
	int fields, retval = 0;

	fields = sscanf(buf, "%x %x %x %x %x %x %lx", &vendor, &device, &subvendor, &subdevice,
			&class_, &class_mask, &driver_data);
	if (fields < 2)
		return -EINVAL;
	if (fields != 7) {
		struct pci_dev *pdev = (struct pci_dev *)kzalloc(sizeof(*pdev), GFP_KERNEL);
		if (!pdev)
			return -ENOMEM;
		pdev->vendor = (u16)vendor;
		pdev->device = (u16)device;
		pdev->subsystem_vendor = (u16)subvendor;
		pdev->subsystem_device = (u16)subdevice;
		pdev->class_ = class_;
		if (pci_match_id(pdrv->id_table, pdev))
			retval = -EEXIST;
		kfree(pdev);
		if (retval)
			return retval;
	}
	// The driver must know what to do with the data it is handed.
	if (ids) {
		retval = -EINVAL;
		while (ids->vendor || ids->subvendor || ids->class_mask) {
			if (driver_data == ids->driver_data) {
				retval = 0;
				break;
			}
			ids++;
		}
		if (retval)
			return retval;
	}
	retval = pci_add_dynid(pdrv, vendor, device, subvendor, subdevice, class_, class_mask,
			       driver_data);
	if (retval)
		return retval;
	return (ssize_t)count;
}
static DRIVER_ATTR(new_id, 0200, NULL, new_id_store);

static ssize_t remove_id_store(struct device_driver *driver, const char *buf, size_t count)
{
	struct pci_dynid *dynid, *n;
	struct pci_driver *pdrv = to_pci_driver(driver);
	u32 vendor, device, subvendor = PCI_ANY_ID, subdevice = PCI_ANY_ID, class_ = 0,
					class_mask = 0;
	int fields;
	ssize_t retval = -ENODEV;

	fields = sscanf(buf, "%x %x %x %x %x %x", &vendor, &device, &subvendor, &subdevice, &class_,
			&class_mask);
	if (fields < 2)
		return -EINVAL;
	spin_lock(&pdrv->dynids.lock);
	list_for_each_entry_safe(dynid, n, &pdrv->dynids.list, node) {
		struct pci_device_id *id = &dynid->id;
		if ((id->vendor == vendor) && (id->device == device) &&
		    (subvendor == PCI_ANY_ID || id->subvendor == subvendor) &&
		    (subdevice == PCI_ANY_ID || id->subdevice == subdevice) &&
		    !((id->class_ ^ class_) & class_mask)) {
			list_del(&dynid->node);
			kfree(dynid);
			retval = (ssize_t)count;
			break;
		}
	}
	spin_unlock(&pdrv->dynids.lock);
	return retval;
}
static DRIVER_ATTR(remove_id, 0200, NULL, remove_id_store);

static struct attribute *pci_drv_attrs[] = {
	&driver_attr_new_id.attr,
	&driver_attr_remove_id.attr,
	NULL,
};
static const struct attribute_group pci_drv_group = {
	.attrs = pci_drv_attrs,
};
const struct attribute_group *pci_drv_groups[] = {
	&pci_drv_group,
	NULL,
};
