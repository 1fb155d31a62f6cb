// Driver binding: matching a device with a driver, running the probe, recording or undoing the
// result, and retrying probes that asked to wait for something not there yet.
//
// A device's driver changes only under its device lock, and under its parent's lock too when it
// has a parent (taken first). A device is on the driver's list exactly while it is bound.
// Deferred devices sit on deferred_probe_pending_list until a binding anywhere moves them to
// deferred_probe_active_list for the retry work; both lists and the trigger count are changed
// only under deferred_probe_mutex, which the retry work drops while it probes.
#include "base.h"
#include "power/power.h"
#include <norvo/pm_runtime.h>
#include <norvo/async.h>
#include <norvo/atomic.h>
#include <norvo/bug.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/slab.h>
#include <norvo/wait.h>
#include <norvo/workqueue.h>

// ---- deferred probing -------------------------------------------------------------------------

static DEFINE_MUTEX(deferred_probe_mutex);
static LIST_HEAD(deferred_probe_pending_list);
static LIST_HEAD(deferred_probe_active_list);
static atomic_t deferred_trigger_count = ATOMIC_INIT(0);
static bool driver_deferred_probe_enable;
static struct workqueue_struct *deferred_wq;

static void deferred_probe_work_func(struct work_struct *)
{
	mutex_lock(&deferred_probe_mutex);
	while (!list_empty(&deferred_probe_active_list)) {
		struct device_private *priv = list_first_entry(&deferred_probe_active_list,
							       struct device_private, deferred_probe);
		struct device *dev = get_device(priv->device);

		list_del_init(&priv->deferred_probe);
		mutex_unlock(&deferred_probe_mutex);
		// A supplier bound meanwhile must suspend after this device: it goes to the end of
		// the sleep order.
		device_pm_lock();
		if (!list_empty(&dev->power.entry))
			device_pm_move_last(dev);
		device_pm_unlock();
		dev_dbg(dev, "Retrying from deferred list\n");
		bus_probe_device(dev);
		mutex_lock(&deferred_probe_mutex);
		put_device(dev);
	}
	mutex_unlock(&deferred_probe_mutex);
}

static DECLARE_WORK(deferred_probe_work, deferred_probe_work_func);

static void driver_deferred_probe_add(struct device *dev)
{
	mutex_lock(&deferred_probe_mutex);
	if (list_empty(&dev->p->deferred_probe)) {
		dev_dbg(dev, "Added to deferred list\n");
		list_add_tail(&dev->p->deferred_probe, &deferred_probe_pending_list);
	}
	mutex_unlock(&deferred_probe_mutex);
}

void driver_deferred_probe_del(struct device *dev)
{
	if (!dev->p)
		return;
	mutex_lock(&deferred_probe_mutex);
	if (!list_empty(&dev->p->deferred_probe)) {
		dev_dbg(dev, "Removed from deferred list\n");
		list_del_init(&dev->p->deferred_probe);
	}
	mutex_unlock(&deferred_probe_mutex);
}

void driver_deferred_probe_trigger(void)
{
	if (!READ_ONCE(driver_deferred_probe_enable))
		return;
	// The count lets a probe that deferred while this ran see that it missed a trigger.
	mutex_lock(&deferred_probe_mutex);
	atomic_inc(&deferred_trigger_count);
	list_splice_tail_init(&deferred_probe_pending_list, &deferred_probe_active_list);
	mutex_unlock(&deferred_probe_mutex);
	queue_work(deferred_wq, &deferred_probe_work);
}

static int __init deferred_probe_initcall(void)
{
	deferred_wq = create_singlethread_workqueue("deferwq");
	if (WARN_ON(!deferred_wq))
		return -ENOMEM;
	WRITE_ONCE(driver_deferred_probe_enable, true);
	driver_deferred_probe_trigger();
	// Everything deferred during the initcalls has had its chance before user space starts.
	flush_workqueue(deferred_wq);
	return 0;
}
late_initcall(deferred_probe_initcall);

// ---- recording a binding ----------------------------------------------------------------------

static void driver_bound(struct device *dev)
{
	if (klist_node_attached(&dev->p->knode_driver)) {
		printk(KERN_WARNING "%s: device %s already bound\n", __func__,
		       kobject_name(&dev->kobj));
		return;
	}
	pr_debug("driver: '%s': %s: bound to device '%s'\n", dev->driver->name, __func__,
		 dev_name(dev));
	klist_add_tail(&dev->p->knode_driver, &dev->driver->p->klist_devices);
	driver_deferred_probe_del(dev);
	// This device may be what a deferred device was waiting for.
	driver_deferred_probe_trigger();
	if (dev->bus)
		blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_EVENT_BOUND_DRIVER,
					     dev);
}

static int driver_sysfs_add(struct device *dev)
{
	int ret;

	if (dev->bus)
		blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_EVENT_BIND_DRIVER, dev);
	ret = sysfs_create_link(&dev->driver->p->kobj, &dev->kobj, kobject_name(&dev->kobj));
	if (ret)
		return ret;
	ret = sysfs_create_link(&dev->kobj, &dev->driver->p->kobj, "driver");
	if (ret)
		sysfs_remove_link(&dev->driver->p->kobj, kobject_name(&dev->kobj));
	return ret;
}

static void driver_sysfs_remove(struct device *dev)
{
	struct device_driver *drv = dev->driver;

	if (drv) {
		sysfs_remove_link(&drv->p->kobj, kobject_name(&dev->kobj));
		sysfs_remove_link(&dev->kobj, "driver");
	}
}

int device_bind_driver(struct device *dev)
{
	int ret = driver_sysfs_add(dev);

	if (!ret)
		driver_bound(dev);
	return ret;
}

// ---- pin control -------------------------------------------------------------------------------

// STAND-IN: the probe asks the pin controller for a managed handle and selects the device's
// "default" state (keeping "sleep" and "idle" for power management), deferring only while the
// handle is not yet available; this machine has no pin controller, so every device has no handle
// and probes as a device without pin control does
int pinctrl_bind_pins(struct device *dev)
{
	dev_dbg(dev, "no pinctrl handle\n");
	dev->pins = NULL;
	return 0;
}

// ---- probing -----------------------------------------------------------------------------------

static atomic_t probe_count = ATOMIC_INIT(0);
static DECLARE_WAIT_QUEUE_HEAD(probe_waitqueue);

static int really_probe(struct device *dev, struct device_driver *drv)
{
	int local_trigger_count = atomic_read(&deferred_trigger_count);
	int ret;

	atomic_inc(&probe_count);
	pr_debug("bus: '%s': %s: probing driver %s with device %s\n", drv->bus->name, __func__,
		 drv->name, dev_name(dev));
	WARN_ON(!list_empty(&dev->devres_head));

	dev->driver = drv;
	ret = pinctrl_bind_pins(dev);
	if (ret)
		goto probe_failed;
	ret = driver_sysfs_add(dev);
	if (ret) {
		printk(KERN_ERR "%s: driver_sysfs_add(%s) failed\n", __func__, dev_name(dev));
		goto probe_failed;
	}
	// STAND-IN: a device's power domain is activated here, synced after a good probe and
	// dismissed after a failed one; no power domain exists on this machine yet
	if (dev->bus->probe)
		ret = dev->bus->probe(dev);
	else if (drv->probe)
		ret = drv->probe(dev);
	if (ret)
		goto probe_failed;

	driver_bound(dev);
	ret = 1;
	pr_debug("bus: '%s': %s: bound device %s to driver %s\n", drv->bus->name, __func__,
		 dev_name(dev), drv->name);
	goto done;

probe_failed:
	devres_release_all(dev);
	driver_sysfs_remove(dev);
	dev->driver = NULL;
	dev_set_drvdata(dev, NULL);
	switch (ret) {
	case -EPROBE_DEFER:
		dev_dbg(dev, "Driver %s requests probe deferral\n", drv->name);
		driver_deferred_probe_add(dev);
		// A binding that finished while this probe ran found nothing to retry yet: retry now.
		if (local_trigger_count != atomic_read(&deferred_trigger_count))
			driver_deferred_probe_trigger();
		break;
	case -ENODEV:
	case -ENXIO:
		pr_debug("%s: probe of %s rejects match %d\n", drv->name, dev_name(dev), ret);
		break;
	default:
		printk(KERN_WARNING "%s: probe of %s failed with error %d\n", drv->name,
		       dev_name(dev), ret);
	}
	// Bus walks go on with the next driver whatever this one said.
	ret = 0;
done:
	atomic_dec(&probe_count);
	wake_up(&probe_waitqueue);
	pm_request_idle(dev);
	return ret;
}

int driver_probe_done(void)
{
	pr_debug("%s: probe_count = %d\n", __func__, atomic_read(&probe_count));
	return atomic_read(&probe_count) ? -EBUSY : 0;
}

void wait_for_device_probe(void)
{
	wait_event(probe_waitqueue, atomic_read(&probe_count) == 0);
	async_synchronize_full();
}

// The caller holds the device lock, and the parent's when there is a parent.
int driver_probe_device(struct device_driver *drv, struct device *dev)
{
	int ret;

	if (!device_is_registered(dev))
		return -ENODEV;
	pr_debug("bus: '%s': %s: matched device %s with driver %s\n", drv->bus->name, __func__,
		 dev_name(dev), drv->name);
	pm_runtime_barrier(dev);
	ret = really_probe(dev, drv);
	return ret;
}

// ---- attaching --------------------------------------------------------------------------------

static struct device_driver *next_driver(struct klist_iter *i)
{
	struct klist_node *n = klist_next(i);

	return n ? container_of(n, struct driver_private, knode_bus)->driver : NULL;
}

int device_attach(struct device *dev)
{
	struct klist_iter i;
	struct device_driver *drv;
	int ret = 0;

	device_lock(dev);
	if (dev->driver) {
		// Chosen by a driver before the device was registered: record it, do not probe.
		if (klist_node_attached(&dev->p->knode_driver)) {
			ret = 1;
		} else if (device_bind_driver(dev) == 0) {
			ret = 1;
		} else {
			dev->driver = NULL;
			ret = 0;
		}
		goto out_unlock;
	}
	if (!dev->bus || !dev->bus->p)
		goto out_unlock;
	klist_iter_init(&dev->bus->p->klist_drivers, &i);
	while (!ret && (drv = next_driver(&i)))
		if (driver_match_device(drv, dev))
			ret = driver_probe_device(drv, dev);
	klist_iter_exit(&i);
	pm_request_idle(dev);
out_unlock:
	device_unlock(dev);
	return ret;
}

static int __driver_attach(struct device *dev, void *data)
{
	struct device_driver *drv = (struct device_driver *)data;

	if (!driver_match_device(drv, dev))
		return 0;
	if (dev->parent)
		device_lock(dev->parent);
	device_lock(dev);
	if (!dev->driver)
		driver_probe_device(drv, dev);
	device_unlock(dev);
	if (dev->parent)
		device_unlock(dev->parent);
	return 0;
}

int driver_attach(struct device_driver *drv)
{
	return bus_for_each_dev(drv->bus, NULL, drv, __driver_attach);
}

// ---- unbinding --------------------------------------------------------------------------------

// The caller holds the device lock, and the parent's when there is a parent.
void __device_release_driver(struct device *dev)
{
	struct device_driver *drv = dev->driver;

	if (!drv)
		return;
	pm_runtime_get_sync(dev);
	driver_sysfs_remove(dev);
	if (dev->bus)
		blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_EVENT_UNBIND_DRIVER,
					     dev);
	pm_runtime_put_sync(dev);
	if (dev->bus && dev->bus->remove)
		dev->bus->remove(dev);
	else if (drv->remove)
		drv->remove(dev);
	devres_release_all(dev);
	dev->driver = NULL;
	dev_set_drvdata(dev, NULL);
	klist_remove(&dev->p->knode_driver);
	if (dev->bus)
		blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_EVENT_UNBOUND_DRIVER,
					     dev);
}

void device_release_driver(struct device *dev)
{
	device_lock(dev);
	__device_release_driver(dev);
	device_unlock(dev);
}

// The most recently bound device still on the driver's list, with a reference; NULL when the
// list is empty. Dead nodes (unlinked, but held by an iterator) belong to devices already
// unbound and are stepped over.
static struct device *driver_last_bound(struct device_driver *drv)
{
	struct klist *k = &drv->p->klist_devices;
	struct device *dev = NULL;
	struct list_head *pos;

	spin_lock(&k->k_lock);
	for (pos = k->k_list.prev; pos != &k->k_list; pos = pos->prev) {
		struct klist_node *n = list_entry(pos, struct klist_node, n_node);

		if (!((unsigned long)n->n_klist & 1)) {
			dev = get_device(to_device_private_driver(n)->device);
			break;
		}
	}
	spin_unlock(&k->k_lock);
	return dev;
}

void driver_detach(struct device_driver *drv)
{
	struct device *dev;

	// Newest first: a device bound later may lean on one bound before it.
	while ((dev = driver_last_bound(drv))) {
		if (dev->parent)
			device_lock(dev->parent);
		device_lock(dev);
		if (dev->driver == drv)
			__device_release_driver(dev);
		device_unlock(dev);
		if (dev->parent)
			device_unlock(dev->parent);
		put_device(dev);
	}
}
