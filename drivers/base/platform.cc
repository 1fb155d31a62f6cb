// The platform bus: devices the firmware or the board names, below /sys/devices/platform, and
// the drivers that take them by override, id table or name.
//
// A device added with PLATFORM_ID_AUTO holds a number of platform_devid_ida from its addition to
// its deletion, and its memory and port resources sit in the resource trees for the same span:
// a failed addition gives both back, so nothing leaks. `driver_override` is replaced under the
// device lock, which a device's own attach holds while it matches.
#include "base.h"
#include <norvo/platform_device.h>
#include <acpi/acpi_bus.h>
#include <norvo/pm_runtime.h>
#include <norvo/devres.h>
#include <norvo/idr.h>
#include <norvo/irq.h>
#include <norvo/kernel.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/init.h>
#include <norvo/bootmem.h>

// Connects platform devices and platform drivers to the device core. platform_device_add gives a
// record its parent, bus type, name and claimed ranges before device_add makes it visible, and
// platform_device_del takes these claims back. From then on the core calls in through
// platform_bus_type to match, report events and change power state, and through the platform_drv_
// wrappers to probe and remove. Records from platform_device_alloc own copies of their name,
// resources and data, which go when the last reference is dropped. Before all that, start-up can
// probe early drivers on listed devices; platform_bus_init empties that device list before it
// registers the bus.
struct device platform_bus = {
	.init_name = "platform",
};

// One number space for all automatic devices, whatever their name, so two devices with different
// names do not get the same number while both are added.
DEFINE_IDA(platform_devid_ida);

// ---- resources and interrupts ----------------------------------------------------------------

struct resource *platform_get_resource(struct platform_device *pdev, unsigned int type,
				       unsigned int num)
{
	// `num` counts down only on entries of the wanted type, because the type test comes first in
	// the condition. With memory, interrupt, memory in the array, asking for memory number 1 skips
	// the interrupt and returns the third entry.
	for (u32 i = 0; i < pdev->num_resources; i++) {
		struct resource *r = &pdev->resource[i];

		if (resource_type(r) == type && num-- == 0)
			return r;
	}
	return NULL;
}

struct resource *platform_get_resource_byname(struct platform_device *pdev, unsigned int type,
					      const char *name)
{
	for (u32 i = 0; i < pdev->num_resources; i++) {
		struct resource *r = &pdev->resource[i];

		// Resources may be unnamed until platform_device_add fills in the device's name, so the
		// name is checked for null before strcmp.
		if (resource_type(r) == type && r->name && !strcmp(r->name, name))
			return r;
	}
	return NULL;
}

// The low flag bits of an interrupt resource carry its trigger type; the interrupt's own record
// must know it before a driver requests the line.
static int platform_irq_of(struct resource *r)
{
	// Takes the null of a failed lookup, which lets both callers pass their result straight in and
	// report a missing interrupt as -ENXIO.
	if (!r)
		return -ENXIO;
	if (r->flags & 0xff) {
		struct irq_data *d = irq_get_irq_data((unsigned int)r->start);

		if (d)
			irqd_set_trigger_type(d, (u32)(r->flags & IRQ_TYPE_SENSE_MASK));
	}
	return (int)r->start;
}

int platform_get_irq(struct platform_device *pdev, unsigned int num)
{
	return platform_irq_of(platform_get_resource(pdev, RES_FLAG_IRQ, num));
}

int platform_get_irq_byname(struct platform_device *pdev, const char *name)
{
	return platform_irq_of(platform_get_resource_byname(pdev, RES_FLAG_IRQ, name));
}

u64 dma_get_required_mask(void)
{
	// The highest page's address is split into two 32-bit halves because fls works on an int. With
	// 4 KiB pages and max_pfn 0x140000, the last page is 0x13ffff, the high half is 1, and the
	// result is 0x1ffffffff. With max_pfn 0x100000 the high half is 0, the low half is 0xfffff000,
	// and the result is 0xffffffff.
	u32 low_totalram = (u32)((max_pfn - 1) << PAGE_SHIFT);
	u32 high_totalram = (u32)((u64)(max_pfn - 1) >> (32 - PAGE_SHIFT));

	// 2^n - 1 for the bit length n of the highest address.
	if (!high_totalram)
		return (1ULL << fls((int)low_totalram)) - 1;
	return ((1ULL << fls((int)high_totalram)) - 1) << 32 | 0xffffffffULL;
}

// ---- devices ---------------------------------------------------------------------------------

static void *platform_memdup(const void *src, size_t len)
{
	void *p = kmalloc(len, GFP_KERNEL);

	if (p)
		memcpy(p, src, len);
	return p;
}

// A device of platform_device_alloc and its name, in one allocation.
struct platform_object {
	// Must stay a plain member, as platform_device_release gets from the embedded device back to
	// this object with container_of.
	struct platform_device pdev;
	char name[];
};

// Runs when the last reference is dropped. The container_of is valid only for records made by
// platform_device_alloc, which installs this hook; a statically declared device needs a release of
// its own. Parts that were not set are null, which kfree accepts.
static void platform_device_release(struct device *dev)
{
	struct platform_object *pa = container_of(dev, struct platform_object, pdev.dev);

	kfree(pa->pdev.dev.platform_data);
	kfree(pa->pdev.mfd_cell);
	kfree(pa->pdev.resource);
	kfree(pa->pdev.driver_override);
	kfree(pa);
}

// The name is copied behind the record, so the caller's string may go away afterwards. The record
// starts with one reference from device_initialize: from here on it is given up with
// platform_device_put, not kfree, or the copies hung on it would leak.
struct platform_device *platform_device_alloc(const char *name, int id)
{
	size_t len = strlen(name) + 1;
	struct platform_object *pa =
		(struct platform_object *)kzalloc(sizeof(*pa) + len, GFP_KERNEL);

	if (!pa)
		return NULL;
	memcpy(pa->name, name, len);
	pa->pdev.name = pa->name;
	pa->pdev.id = id;
	device_initialize(&pa->pdev.dev);
	pa->pdev.dev.release = platform_device_release;
	return &pa->pdev;
}

// Replaces the device's resources with a copy of `res`; a null `res` removes them. The copy is
// made before the old array is freed, so on -ENOMEM the device keeps what it had. Only the array
// is copied: the name strings it points to must outlive the device. Call it before
// platform_device_add, since the resource trees link to the array's entries themselves.
int platform_device_add_resources(struct platform_device *pdev, const struct resource *res,
				  unsigned int num)
{
	struct resource *r = NULL;

	if (res) {
		r = (struct resource *)platform_memdup(res, sizeof(*res) * num);
		if (!r)
			return -ENOMEM;
	}
	kfree(pdev->resource);
	pdev->resource = r;
	pdev->num_resources = num;
	return 0;
}

// Works like platform_device_add_resources: the copy comes first, so a failure leaves the old data
// in place, and null data clears it. The release frees the copy, so a driver must not free it.
int platform_device_add_data(struct platform_device *pdev, const void *data, size_t size)
{
	void *d = NULL;

	if (data) {
		d = platform_memdup(data, size);
		if (!d)
			return -ENOMEM;
	}
	kfree(pdev->dev.platform_data);
	pdev->dev.platform_data = d;
	return 0;
}

static void platform_device_put_id(struct platform_device *pdev)
{
	// Only numbers drawn from the allocator go back; an id chosen by the caller is left alone.
	// Setting PLATFORM_ID_AUTO again makes a later addition draw a fresh number, and clearing the
	// flag keeps a second call from removing a number that may by then belong to another device.
	if (pdev->id_auto) {
		ida_simple_remove(&platform_devid_ida, (unsigned int)pdev->id);
		pdev->id = PLATFORM_ID_AUTO;
		pdev->id_auto = false;
	}
}

// Memory and port ranges go into their trees; interrupts and the rest have no tree.
static struct resource *platform_resource_root(struct resource *r)
{
	// A parent set by the caller places the range inside that window instead of the global tree.
	// After a successful claim the parent is set as well, so the release loop also gets a non-null
	// root for a claimed range.
	if (r->parent)
		return r->parent;
	if (resource_type(r) == RES_FLAG_MEM)
		return &iomem_resource;
	if (resource_type(r) == RES_FLAG_IO)
		return &ioport_resource;
	return NULL;
}

// Gives back the first `n` ranges, last one first. The caller must pass only the count that was
// really claimed, because release_resource expects a range that is in a tree.
static void platform_release_resources(struct platform_device *pdev, u32 n)
{
	while (n-- > 0) {
		struct resource *r = &pdev->resource[n];

		if (platform_resource_root(r))
			release_resource(r);
	}
}

// Names the device, claims its ranges, then makes it visible, undoing the earlier steps if one
// fails. The caller's reference survives a failure, so the record must still be put. The device
// must have been initialised before, by platform_device_alloc or platform_device_register.
int platform_device_add(struct platform_device *pdev)
{
	u32 i;
	int ret;

	if (!pdev)
		return -EINVAL;
	if (!pdev->dev.parent)
		pdev->dev.parent = &platform_bus;
	pdev->dev.bus = &platform_bus_type;

	switch (pdev->id) {
	case PLATFORM_ID_NONE:
		ret = dev_set_name(&pdev->dev, "%s", pdev->name);
		break;
	case PLATFORM_ID_AUTO:
		// Nothing has been taken yet if this fails, so it returns directly. From the next lines on
		// the number is held, and every failure has to pass through out_id.
		ret = ida_simple_get(&platform_devid_ida, 0, 0, GFP_KERNEL);
		if (ret < 0)
			return ret;
		pdev->id = ret;
		pdev->id_auto = true;
		ret = dev_set_name(&pdev->dev, "%s.%d.auto", pdev->name, pdev->id);
		break;
	default:
		ret = dev_set_name(&pdev->dev, "%s.%d", pdev->name, pdev->id);
		break;
	}
	if (ret)
		goto out_id;

	for (i = 0; i < pdev->num_resources; i++) {
		struct resource *r = &pdev->resource[i];
		struct resource *root;

		// An unnamed range takes the device's name, which is why the name has to be set before
		// this loop.
		if (!r->name)
			r->name = dev_name(&pdev->dev);
		root = platform_resource_root(r);
		if (root && insert_resource(root, r)) {
			dev_err(&pdev->dev, "failed to claim resource %d\n", (int)i);
			ret = -EBUSY;
			goto out_resources;
		}
	}

	pr_debug("Registering platform device '%s'. Parent at %s\n", dev_name(&pdev->dev),
		 dev_name(pdev->dev.parent));
	// Comes last because device_add can bind a driver at once, and that driver's probe may look up
	// resources that must already be claimed.
	ret = device_add(&pdev->dev);
	if (ret == 0)
		return 0;

out_resources:
	// `i` is the number of ranges handled so far. If entry 1 clashes, i is 1 and only entry 0 is
	// released; if device_add failed, i equals num_resources and all of them are.
	platform_release_resources(pdev, i);
out_id:
	platform_device_put_id(pdev);
	return ret;
}

void platform_device_del(struct platform_device *pdev)
{
	if (!pdev)
		return;
	// The device leaves sysfs and its driver before the number and ranges go back. The other way
	// round, a new device could draw the same number while the old name still exists, or claim
	// registers the driver is still using.
	device_del(&pdev->dev);
	platform_device_put_id(pdev);
	platform_release_resources(pdev, pdev->num_resources);
}

void platform_device_put(struct platform_device *pdev)
{
	if (pdev)
		put_device(&pdev->dev);
}

// For records the caller has filled in itself, often static ones. On failure the reference taken
// by device_initialize remains, so the caller still has to put the device.
int platform_device_register(struct platform_device *pdev)
{
	device_initialize(&pdev->dev);
	return platform_device_add(pdev);
}

void platform_device_unregister(struct platform_device *pdev)
{
	// platform_device_del still reads the record, so the reference is dropped after it. The put
	// may free the record, and the caller must not touch it afterwards.
	platform_device_del(pdev);
	platform_device_put(pdev);
}

int platform_add_devices(struct platform_device **devs, int num)
{
	for (int i = 0; i < num; i++) {
		int ret = platform_device_register(devs[i]);

		if (ret) {
			// Unregisters only the devices before the failing one, newest first. If the third of
			// three fails, i is 2 and devices 1 and 0 go; the failing one keeps its initial
			// reference for the caller to drop.
			while (--i >= 0)
				platform_device_unregister(devs[i]);
			return ret;
		}
	}
	return 0;
}

struct platform_device *platform_device_register_full(const struct platform_device_info *pdevinfo)
{
	struct platform_device *pdev = platform_device_alloc(pdevinfo->name, pdevinfo->id);
	// Preset for the mask allocation below, which jumps to err without setting an error of its
	// own.
	int ret = -ENOMEM;

	if (!pdev)
		return (struct platform_device *)ERR_PTR(-ENOMEM);
	pdev->dev.parent = pdevinfo->parent;
	pdev->dev.fwnode = pdevinfo->fwnode;
	if (pdevinfo->dma_mask) {
		pdev->dev.dma_mask = (u64 *)kmalloc(sizeof(*pdev->dev.dma_mask), GFP_KERNEL);
		if (!pdev->dev.dma_mask)
			goto err;
		*pdev->dev.dma_mask = pdevinfo->dma_mask;
		pdev->dev.coherent_dma_mask = pdevinfo->dma_mask;
	}
	ret = platform_device_add_resources(pdev, pdevinfo->res, pdevinfo->num_res);
	if (ret)
		goto err;
	ret = platform_device_add_data(pdev, pdevinfo->data, pdevinfo->size_data);
	if (ret)
		goto err;
	ret = platform_device_add(pdev);
	if (ret == 0)
		return pdev;
// Reached with the device not added, so a put is enough and no platform_device_del is needed. The
// copies of resources and data made so far go with the record's release.
err:
	// The record does not own the mask: its release would not free it.
	pdev->dev.fwnode = NULL;
	kfree(pdev->dev.dma_mask);
	pdev->dev.dma_mask = NULL;
	platform_device_put(pdev);
	return (struct platform_device *)ERR_PTR(ret);
}

// ---- sysfs files -----------------------------------------------------------------------------

static ssize_t modalias_show(struct device *dev, struct device_attribute *, char *buf)
{
	int len = snprintf(buf, PAGE_SIZE, "platform:%s\n", to_platform_device(dev)->name);

	// Longer names are cut, as the page holds only so much.
	return len >= (int)PAGE_SIZE ? (ssize_t)PAGE_SIZE - 1 : len;
}
static DEVICE_ATTR_RO(modalias);

static ssize_t driver_override_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct platform_device *pdev = to_platform_device(dev);
	ssize_t len;

	// Keeps driver_override_store from swapping and freeing the string while it is being printed.
	// Without an override the pointer is null and the file reads "(null)".
	device_lock(dev);
	len = sprintf(buf, "%s\n", pdev->driver_override);
	device_unlock(dev);
	return len;
}

static ssize_t driver_override_store(struct device *dev, struct device_attribute *,
				     const char *buf, size_t count)
{
	struct platform_device *pdev = to_platform_device(dev);
	const char *nl;
	char *override, *old;
	size_t len;

	if (count > PAGE_SIZE)
		return -EINVAL;
	// Only the text before the first newline counts. Writing "ktp-other\n" gives count 10 and len
	// 9, and the stored name has no newline that would spoil the strcmp in platform_match.
	nl = (const char *)memchr(buf, '\n', count);
	len = nl ? (size_t)(nl - buf) : count;
	override = (char *)kmalloc(len + 1, GFP_KERNEL);
	if (!override)
		return -ENOMEM;
	memcpy(override, buf, len);
	override[len] = '\0';
	// An empty line clears the override. It has to become null, since an empty string would still
	// count as an override in platform_match and fit no driver of a normal name.
	if (len == 0) {
		kfree(override);
		override = NULL;
	}

	// The new string is built before the lock is taken and the old one freed after it is dropped,
	// so the lock covers just the swap. The device is not rebound here: the new name counts from
	// the next match on.
	device_lock(dev);
	old = pdev->driver_override;
	pdev->driver_override = override;
	device_unlock(dev);
	kfree(old);
	// The whole count is reported, including the newline and anything after it, so that the writer
	// does not send the rest again.
	return (ssize_t)count;
}
static DEVICE_ATTR_RW(driver_override);

static struct attribute *platform_dev_attrs[] = {
	&dev_attr_modalias.attr,
	&dev_attr_driver_override.attr,
	NULL,
};

static const struct attribute_group platform_dev_group = {
	.attrs = platform_dev_attrs,
};

static const struct attribute_group *platform_dev_groups[] = {
	&platform_dev_group,
	NULL,
};

// ---- matching --------------------------------------------------------------------------------

static const struct platform_device_id *platform_match_id(const struct platform_device_id *id,
							  struct platform_device *pdev)
{
	// An entry with an empty name ends the table; without it the loop would run past the array.
	// The entry found is kept in id_entry, where the driver's probe can read its driver_data.
	for (; id->name[0]; id++) {
		if (!strcmp(pdev->name, id->name)) {
			pdev->id_entry = id;
			return id;
		}
	}
	return NULL;
}

static int platform_match(struct device *dev, struct device_driver *drv)
{
	struct platform_device *pdev = to_platform_device(dev);
	struct platform_driver *pdrv = to_platform_driver(drv);

	// An administrator's override decides alone.
	if (pdev->driver_override)
		return !strcmp(pdev->driver_override, drv->name);
	// The tests run from the most to the least explicit. A driver with an id table is judged by
	// the table alone, so its own name must be listed there if devices of that name are to match.
	if (acpi_driver_match_device(dev, drv))
		return 1;
	if (pdrv->id_table)
		return platform_match_id(pdrv->id_table, pdev) != NULL;
	return !strcmp(pdev->name, drv->name);
}

static int platform_uevent(struct device *dev, struct kobj_uevent_env *env)
{
	// The same text as the modalias file, built from the platform name without the id, so that one
	// module alias serves all numbered devices of a kind.
	return add_uevent_var(env, "MODALIAS=%s%s", "platform:", to_platform_device(dev)->name);
}

// ---- power management -------------------------------------------------------------------------

// Drivers without a callback table keep the old two hooks, which take the phase's message.
static int platform_legacy_suspend(struct device *dev, pm_message_t mesg)
{
	struct platform_driver *pdrv = to_platform_driver(dev->driver);

	return pdrv->suspend ? pdrv->suspend(to_platform_device(dev), mesg) : 0;
}

static int platform_legacy_resume(struct device *dev)
{
	struct platform_driver *pdrv = to_platform_driver(dev->driver);

	return pdrv->resume ? pdrv->resume(to_platform_device(dev)) : 0;
}

// Points to one callback member of dev_pm_ops, so that one function going down and one coming up
// can serve all the sleep phases.
typedef int (*dev_pm_ops::*pm_slot_t)(struct device *);

static int platform_pm_down(struct device *dev, pm_slot_t slot, pm_message_t mesg)
{
	const struct device_driver *drv = dev->driver;

	if (!drv)
		return 0;
	// A driver with a callback table is judged by that table alone: an empty slot means success,
	// and its old hooks are not tried. An unbound device has nothing to do and succeeds too.
	if (drv->pm)
		return drv->pm->*slot ? (drv->pm->*slot)(dev) : 0;
	return platform_legacy_suspend(dev, mesg);
}

static int platform_pm_up(struct device *dev, pm_slot_t slot)
{
	const struct device_driver *drv = dev->driver;

	if (!drv)
		return 0;
	// Same rule as in platform_pm_down, but the old resume hook takes no message, so none is
	// passed.
	if (drv->pm)
		return drv->pm->*slot ? (drv->pm->*slot)(dev) : 0;
	return platform_legacy_resume(dev);
}

static int platform_pm_suspend(struct device *dev)
{
	return platform_pm_down(dev, &dev_pm_ops::suspend, PMSG_SUSPEND);
}

static int platform_pm_resume(struct device *dev)
{
	return platform_pm_up(dev, &dev_pm_ops::resume);
}

static int platform_pm_freeze(struct device *dev)
{
	return platform_pm_down(dev, &dev_pm_ops::freeze, PMSG_FREEZE);
}

static int platform_pm_thaw(struct device *dev)
{
	return platform_pm_up(dev, &dev_pm_ops::thaw);
}

static int platform_pm_poweroff(struct device *dev)
{
	return platform_pm_down(dev, &dev_pm_ops::poweroff, PMSG_HIBERNATE);
}

static int platform_pm_restore(struct device *dev)
{
	return platform_pm_up(dev, &dev_pm_ops::restore);
}

static const struct dev_pm_ops platform_dev_pm_ops = {
	.prepare = NULL,
	.complete = NULL,
	.suspend = platform_pm_suspend,
	.resume = platform_pm_resume,
	.freeze = platform_pm_freeze,
	.thaw = platform_pm_thaw,
	.poweroff = platform_pm_poweroff,
	.restore = platform_pm_restore,
	.suspend_late = NULL,
	.resume_early = NULL,
	.freeze_late = NULL,
	.thaw_early = NULL,
	.poweroff_late = NULL,
	.restore_early = NULL,
	.suspend_noirq = NULL,
	.resume_noirq = NULL,
	.freeze_noirq = NULL,
	.thaw_noirq = NULL,
	.poweroff_noirq = NULL,
	.restore_noirq = NULL,
	.runtime_suspend = pm_generic_runtime_suspend,
	.runtime_resume = pm_generic_runtime_resume,
	.runtime_idle = NULL,
};

struct bus_type platform_bus_type = {
	.name = "platform",
	.dev_groups = platform_dev_groups,
	.match = platform_match,
	.uevent = platform_uevent,
	.pm = &platform_dev_pm_ops,
};

// ---- drivers ---------------------------------------------------------------------------------

static int platform_drv_probe(struct device *dev)
{
	struct platform_driver *drv = to_platform_driver(dev->driver);
	// The power domain is attached before the driver's probe, which may touch the hardware. Of its
	// results only -EPROBE_DEFER stops the probe; any other is replaced by the probe's own result.
	int ret = dev_pm_domain_attach(dev, true);

	if (ret != -EPROBE_DEFER) {
		ret = drv->probe ? drv->probe(to_platform_device(dev)) : 0;
		if (ret)
			dev_pm_domain_detach(dev, true);
	}
	// Turns a deferral into a plain failure, so the core does not put the device aside for a retry
	// that would need the one-shot probe function again.
	if (drv->prevent_deferred_probe && ret == -EPROBE_DEFER) {
		dev_warn(dev, "probe deferral not supported\n");
		ret = -ENXIO;
	}
	return ret;
}

static int platform_drv_probe_fail(struct device *)
{
	return -ENXIO;
}

static int platform_drv_remove(struct device *dev)
{
	struct platform_driver *drv = to_platform_driver(dev->driver);
	// The driver's remove runs while the power domain is still attached, as it may need the device
	// powered. The domain is detached even if remove reports an error.
	int ret = drv->remove ? drv->remove(to_platform_device(dev)) : 0;

	dev_pm_domain_detach(dev, true);
	return ret;
}

static void platform_drv_shutdown(struct device *dev)
{
	struct platform_driver *drv = to_platform_driver(dev->driver);

	if (drv->shutdown)
		drv->shutdown(to_platform_device(dev));
	dev_pm_domain_detach(dev, true);
}

// The core gets a wrapper only for the hooks the driver has. Devices already present may be probed
// before this returns, so the driver must be fully set up beforehand.
int __platform_driver_register(struct platform_driver *drv, struct module *owner)
{
	drv->driver.owner = owner;
	drv->driver.bus = &platform_bus_type;
	if (drv->probe)
		drv->driver.probe = platform_drv_probe;
	if (drv->remove)
		drv->driver.remove = platform_drv_remove;
	if (drv->shutdown)
		drv->driver.shutdown = platform_drv_shutdown;
	return driver_register(&drv->driver);
}
EXPORT_SYMBOL(__platform_driver_register);

void platform_driver_unregister(struct platform_driver *drv)
{
	driver_unregister(&drv->driver);
}
EXPORT_SYMBOL(platform_driver_unregister);

// Registers the driver, lets it bind to the devices present now, and then closes it to later ones.
// Returns the registration's error, or -ENODEV with the driver unregistered again if no device was
// bound.
int __platform_driver_probe(struct platform_driver *drv, int (*probe)(struct platform_device *),
			    struct module *module)
{
	int retval, code;

	// A driver whose probe code goes away cannot wait for a later retry.
	drv->prevent_deferred_probe = true;
	drv->driver.suppress_bind_attrs = true;
	drv->probe = probe;
	retval = code = __platform_driver_register(drv, module);

	spin_lock(&drv->driver.bus->p->klist_drivers.k_lock);
	// platform_drv_probe takes a missing probe as success, so clearing this pointer alone would
	// let later devices bind without being set up. The core's pointer is therefore switched to
	// platform_drv_probe_fail under the same lock.
	drv->probe = NULL;
	// The order of the tests matters: the driver's private part is looked at only once
	// registration has succeeded.
	if (code == 0 && list_empty(&drv->driver.p->klist_devices.k_list))
		retval = -ENODEV;
	drv->driver.probe = platform_drv_probe_fail;
	spin_unlock(&drv->driver.bus->p->klist_drivers.k_lock);

	// Done after the spinlock is dropped, as driver_unregister takes locks of its own and may
	// sleep.
	if (code == 0 && retval)
		platform_driver_unregister(drv);
	return retval;
}

struct platform_device *__platform_create_bundle(struct platform_driver *driver,
						 int (*probe)(struct platform_device *),
						 struct resource *res, unsigned int n_res,
						 const void *data, size_t size, struct module *module)
{
	// The device takes the driver's name and is added first, because __platform_driver_probe binds
	// only to devices that already exist.
	struct platform_device *pdev = platform_device_alloc(driver->driver.name, PLATFORM_ID_NONE);
	int error;

	if (!pdev)
		return (struct platform_device *)ERR_PTR(-ENOMEM);
	error = platform_device_add_resources(pdev, res, n_res);
	if (error)
		goto err_put;
	error = platform_device_add_data(pdev, data, size);
	if (error)
		goto err_put;
	error = platform_device_add(pdev);
	if (error)
		goto err_put;
	error = __platform_driver_probe(driver, probe, module);
	if (error)
		goto err_del;
	return pdev;

// A failed driver needs both steps, so this label runs on into err_put. The earlier failures come
// before the device is added and need only the put.
err_del:
	platform_device_del(pdev);
err_put:
	platform_device_put(pdev);
	return (struct platform_device *)ERR_PTR(error);
}

// ---- early platform devices -------------------------------------------------------------------
//
// Before the device model runs, start-up may probe chosen drivers on devices that are kept on a
// list linked through their `devres_head`, which nothing uses before registration. The lists
// belong to start-up alone: one thread, no lock.

static __initdata LIST_HEAD(early_platform_driver_list);
static __initdata LIST_HEAD(early_platform_device_list);

int __init early_platform_driver_register(struct early_platform_driver *epdrv, char *buf)
{
	size_t n;

	// A null link means the driver is not listed yet. The option can be parsed more than once for
	// a driver, and a second list_add_tail would damage the list.
	if (!epdrv->list.next) {
		epdrv->requested_id = EARLY_PLATFORM_ID_UNSET;
		list_add_tail(&epdrv->list, &early_platform_driver_list);
	}
	n = strlen(epdrv->pdrv->driver.name);
	// Only the first n characters are compared, since an id or options may follow the name.
	if (!buf || strncmp(buf, epdrv->pdrv->driver.name, n))
		return 0;

	// The one the command line names is tried first.
	list_move(&epdrv->list, &early_platform_driver_list);
	if (buf[n] == '\0' || buf[n] == ',') {
		epdrv->requested_id = PLATFORM_ID_NONE;
	} else {
		char *end;

		// Reads the id after the dot. For "name.2,opts" it becomes 2, n moves on by 2 to the
		// comma, and "opts" is left for the buffer. Without a dot or digits the id is marked as an
		// error and n returns to 0, so the buffer gets the whole text.
		epdrv->requested_id = (int)simple_strtoul(&buf[n + 1], &end, 10);
		if (buf[n] != '.' || end == &buf[n + 1]) {
			epdrv->requested_id = EARLY_PLATFORM_ID_ERROR;
			n = 0;
		} else {
			n += strcspn(&buf[n + 1], ",") + 1;
		}
	}
	if (buf[n] == ',')
		n++;
	if (epdrv->bufsize > 0) {
		size_t len = strlen(&buf[n]) + 1;

		// Copies at most bufsize bytes; the next line ends the string even if the text was cut.
		memcpy(epdrv->buffer, &buf[n], min(len, (size_t)epdrv->bufsize));
		epdrv->buffer[epdrv->bufsize - 1] = '\0';
	}
	return 0;
}

void __init early_platform_add_devices(struct platform_device **devs, int num)
{
	for (int i = 0; i < num; i++) {
		struct device *dev = &devs[i]->dev;

		// As with the drivers, a null link marks a device that is not listed, so passing a device
		// twice is harmless.
		if (!dev->devres_head.next) {
			pm_runtime_early_init(dev);
			list_add_tail(&dev->devres_head, &early_platform_device_list);
		}
	}
}

void __init early_platform_driver_register_all(char *class_str)
{
	// The drivers register through their early options; parsing the class name as a command
	// line calls each of them at least once, named on the real command line or not.
	parse_early_options(class_str);
}

static struct platform_device *__init early_platform_match(struct early_platform_driver *epdrv,
							   int id)
{
	struct platform_device *pd;

	list_for_each_entry(pd, &early_platform_device_list, dev.devres_head)
		if (platform_match(&pd->dev, &epdrv->pdrv->driver) && pd->id == id)
			return pd;
	return NULL;
}

static bool __init early_platform_left(struct early_platform_driver *epdrv, int id)
{
	struct platform_device *pd;

	// Asks for any id at or above `id`, not an exact one, so that gaps in the numbering do not end
	// the rounds too soon.
	list_for_each_entry(pd, &early_platform_device_list, dev.devres_head)
		if (platform_match(&pd->dev, &epdrv->pdrv->driver) && pd->id >= id)
			return true;
	return false;
}

// One round: the early devices of the class with this id; -ENODEV when no driver of the class
// has a device left at or above it.
static int __init early_platform_driver_probe_id(const char *class_str, int id, int nr_probe)
{
	struct early_platform_driver *epdrv;
	bool left = false;
	int n = 0;

	list_for_each_entry(epdrv, &early_platform_driver_list, list) {
		struct platform_device *match = NULL;
		int match_id;

		if (strcmp(class_str, epdrv->class_str))
			continue;
		if (id == EARLY_PLATFORM_ID_UNSET) {
			match_id = epdrv->requested_id;
			// The first round stands for the ids the command line asked for. It counts as having
			// devices left even if it finds none, so that the numbered rounds still follow.
			left = true;
		} else {
			match_id = id;
			left |= early_platform_left(epdrv, id);
			// The first round already took the id the command line asked for.
			if (epdrv->requested_id != EARLY_PLATFORM_ID_ERROR &&
			    epdrv->requested_id != EARLY_PLATFORM_ID_UNSET && epdrv->requested_id == id)
				match_id = EARLY_PLATFORM_ID_UNSET;
		}

		if (match_id == EARLY_PLATFORM_ID_ERROR)
			pr_warn("%s: unable to parse %s parameter\n", class_str,
				epdrv->pdrv->driver.name);
		else if (match_id != EARLY_PLATFORM_ID_UNSET)
			match = early_platform_match(epdrv, match_id);

		if (match) {
			// A name lets dev_name() and the device's messages work before it is added.
			if (!match->dev.init_name && slab_is_available()) {
				if (match->id != PLATFORM_ID_NONE)
					match->dev.init_name =
						kasprintf(GFP_KERNEL, "%s.%d", match->name, match->id);
				else
					match->dev.init_name = kasprintf(GFP_KERNEL, "%s", match->name);
				if (!match->dev.init_name)
					return -ENOMEM;
			}
			// The probe is called directly, without the core or the wrappers, and only a success
			// counts towards nr_probe.
			if (epdrv->pdrv->probe(match))
				pr_warn("%s: unable to probe %s early.\n", class_str, match->name);
			else
				n++;
		}
		if (n >= nr_probe)
			break;
	}
	return left ? n : -ENODEV;
}

int __init early_platform_driver_probe(char *class_str, int nr_probe, int user_only)
{
	int n = 0;

	// Starts with the round for requested ids, then tries one id per round for all drivers of the
	// class. It ends when enough probes have succeeded, when a round returns an error, or after
	// the first round if `user_only` is set.
	for (int id = EARLY_PLATFORM_ID_UNSET; n < nr_probe; id++) {
		int k = early_platform_driver_probe_id(class_str, id, nr_probe - n);

		if (k < 0)
			break;
		n += k;
		if (user_only)
			break;
	}
	return n;
}

void __init early_platform_cleanup(void)
{
	struct platform_device *pd, *next;

	list_for_each_entry_safe(pd, next, &early_platform_device_list, dev.devres_head) {
		list_del(&pd->dev.devres_head);
		// list_del does not leave the links null, but a null link is what
		// early_platform_add_devices takes as unlisted. The _safe walk is needed because the
		// current entry's links are wiped.
		memset(&pd->dev.devres_head, 0, sizeof(pd->dev.devres_head));
	}
}

// ---- start-up --------------------------------------------------------------------------------

int __init platform_bus_init(void)
{
	int error;

	// Must come before any of these devices is registered, as the core then uses devres_head for
	// its own list.
	early_platform_cleanup();
	error = device_register(&platform_bus);
	if (error)
		return error;
	error = bus_register(&platform_bus_type);
	// Takes the parent device back, so that a failure leaves neither the device nor the bus
	// registered.
	if (error)
		device_unregister(&platform_bus);
	return error;
}
