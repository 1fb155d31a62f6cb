// A device's own quality-of-service constraints: its resume latency (a negative one forbids
// run-time suspend), its latency tolerance (handed to the hardware through the device's hook)
// and its flags. The record is made on first use; once the device goes it is replaced by
// ERR_PTR(-ENODEV), so that late requests fail instead of bringing it back.
#include <norvo/pm_qos.h>
#include <norvo/pm_runtime.h>
#include <norvo/device.h>
#include <norvo/notifier.h>
#include <norvo/mutex.h>
#include <norvo/slab.h>
#include <norvo/err.h>
#include <norvo/bug.h>
#include <norvo/string.h>
#include <norvo/export.h>
#include <norvo/errno.h>
#include <trace/events/power.h>
#include "rpm_sysfs.h"
#include "../base.h"

// Gathers requests on a device's power settings into lists in dev->power.qos and lets each list
// settle one effective value. Adding, updating and removing requests run under dev_pm_qos_mtx and
// meet in apply_constraint(), which changes the list and passes a new effective value on. Code
// that only reads the effective values takes power.lock instead, so the record pointer is replaced
// with both locks held. Requests made for user space sit in slots of the record: the expose
// functions fill them, and __dev_pm_qos_drop_user_request() empties and frees them. Removal of the
// device drains every list before the record is freed.
static DEFINE_MUTEX(dev_pm_qos_mtx);
// Taken before dev_pm_qos_mtx: file removal waits for the files' writers, which take that one.
static DEFINE_MUTEX(dev_pm_qos_sysfs_mtx);
// One chain for all devices, called when a device's effective resume latency changes. Callbacks
// get the new value and the request that caused it, whose dev field tells which device it was.
static BLOCKING_NOTIFIER_HEAD(dev_pm_notifiers);

// Tests mask against the combined flags; the caller holds power.lock, as dev_pm_qos_flags() does.
// With mask 0x3, effective flags 0x3 give ALL, 0x1 gives SOME and 0x4 gives NONE. UNDEFINED is
// kept apart from NONE: it means that there is no record or no flag request at all.
enum pm_qos_flags_status __dev_pm_qos_flags(struct device *dev, s32 mask)
{
	struct dev_pm_qos *qos = dev->power.qos;
	s32 val;

	if (IS_ERR_OR_NULL(qos) || list_empty(&qos->flags.list))
		return PM_QOS_FLAGS_UNDEFINED;
	val = qos->flags.effective_flags & mask;
	if (val)
		return val == mask ? PM_QOS_FLAGS_ALL : PM_QOS_FLAGS_SOME;
	return PM_QOS_FLAGS_NONE;
}

enum pm_qos_flags_status dev_pm_qos_flags(struct device *dev, s32 mask)
{
	unsigned long irqflags;
	enum pm_qos_flags_status ret;

	spin_lock_irqsave(&dev->power.lock, irqflags);
	ret = __dev_pm_qos_flags(dev, mask);
	spin_unlock_irqrestore(&dev->power.lock, irqflags);
	return ret;
}
EXPORT_SYMBOL_GPL(dev_pm_qos_flags);

// The caller holds power.lock (run-time PM's suspend check does).
s32 __dev_pm_qos_read_value(struct device *dev)
{
	// Both a record not yet made and the error pointer left by removal read as 0, so callers need
	// not tell them apart.
	struct dev_pm_qos *qos = dev->power.qos;

	return IS_ERR_OR_NULL(qos) ? 0 : pm_qos_read_value(&qos->resume_latency);
}

s32 dev_pm_qos_read_value(struct device *dev)
{
	unsigned long flags;
	s32 ret;

	spin_lock_irqsave(&dev->power.lock, flags);
	ret = __dev_pm_qos_read_value(dev);
	spin_unlock_irqrestore(&dev->power.lock, flags);
	return ret;
}

// Adds, updates or removes one request in the list that its type selects. The caller holds
// dev_pm_qos_mtx and has checked that the device's record is a real one, because the pointer is
// used here without a test. A nonzero, non-negative result means that the effective value changed,
// so callers look for failure with ret < 0.
static int apply_constraint(struct dev_pm_qos_request *req, enum pm_qos_req_action action,
			    s32 value)
{
	struct dev_pm_qos *qos = req->dev->power.qos;
	int ret;

	switch (req->type) {
	case DEV_PM_QOS_RESUME_LATENCY:
		ret = pm_qos_update_target(&qos->resume_latency, &req->data.pnode, action, value);
		if (ret) {
			// The request's own value need not be the effective one: adding 100 beside a request
			// for 50 leaves the minimum at 50. Listeners are therefore given the value read back
			// from the list.
			value = pm_qos_read_value(&qos->resume_latency);
			blocking_notifier_call_chain(&dev_pm_notifiers, (unsigned long)value, req);
		}
		break;
	case DEV_PM_QOS_LATENCY_TOLERANCE:
		ret = pm_qos_update_target(&qos->latency_tolerance, &req->data.pnode, action, value);
		if (ret) {
			value = pm_qos_read_value(&qos->latency_tolerance);
			// The hook is called without a test for NULL; dev_pm_qos_invalid_req_type() refused
			// the request earlier if the device had none.
			req->dev->power.set_latency_tolerance(req->dev, value);
		}
		break;
	case DEV_PM_QOS_FLAGS:
		ret = pm_qos_update_flags(&qos->flags, &req->data.flr, action, value);
		break;
	default:
		ret = -EINVAL;
	}
	return ret;
}

// Builds an empty record and attaches it to the device. The caller holds dev_pm_qos_mtx and has
// seen a NULL pointer, otherwise two records could be made and one lost. On failure nothing stays
// allocated and the device is unchanged.
static int dev_pm_qos_constraints_allocate(struct device *dev)
{
	struct dev_pm_qos *qos;
	struct pm_qos_constraints *c;
	struct blocking_notifier_head *n;

	qos = (struct dev_pm_qos *)kzalloc(sizeof(*qos), GFP_KERNEL);
	if (!qos)
		return -ENOMEM;
	n = (struct blocking_notifier_head *)kzalloc(sizeof(*n), GFP_KERNEL);
	if (!n) {
		kfree(qos);
		return -ENOMEM;
	}
	BLOCKING_INIT_NOTIFIER_HEAD(n);

	c = &qos->resume_latency;
	plist_head_init(&c->list);
	c->target_value = PM_QOS_RESUME_LATENCY_DEFAULT_VALUE;
	c->default_value = PM_QOS_RESUME_LATENCY_DEFAULT_VALUE;
	c->no_constraint_value = PM_QOS_RESUME_LATENCY_DEFAULT_VALUE;
	// The smallest request wins, so the strictest latency limit holds for everyone.
	c->type = PM_QOS_MIN;
	c->notifiers = n;

	// This list gets no notifier chain: the field stays NULL from kzalloc, and changes reach the
	// device through its hook instead.
	c = &qos->latency_tolerance;
	plist_head_init(&c->list);
	c->target_value = PM_QOS_LATENCY_TOLERANCE_DEFAULT_VALUE;
	c->default_value = PM_QOS_LATENCY_TOLERANCE_DEFAULT_VALUE;
	c->no_constraint_value = PM_QOS_LATENCY_TOLERANCE_NO_CONSTRAINT;
	c->type = PM_QOS_MIN;

	INIT_LIST_HEAD(&qos->flags.list);

	// The record is attached only when fully set up, because readers under power.lock do not take
	// the mutex and may use it at once. The allocations come before this point since GFP_KERNEL
	// may sleep, which is not allowed under a spinlock.
	spin_lock_irq(&dev->power.lock);
	dev->power.qos = qos;
	spin_unlock_irq(&dev->power.lock);
	return 0;
}

static bool dev_pm_qos_invalid_req_type(struct device *dev, enum dev_pm_qos_req_type type)
{
	return type == DEV_PM_QOS_LATENCY_TOLERANCE && !dev->power.set_latency_tolerance;
}

static int __dev_pm_qos_add_request(struct device *dev, struct dev_pm_qos_request *req,
				    enum dev_pm_qos_req_type type, s32 value)
{
	int ret = 0;

	if (!dev || !req || dev_pm_qos_invalid_req_type(dev, type))
		return -EINVAL;
	// Linking a request that is already on a list would corrupt that list, so a second add is
	// refused with a warning.
	if (WARN(dev_pm_qos_request_active(req), "%s() called for already added request\n",
		 __func__))
		return -EINVAL;
	if (IS_ERR(dev->power.qos))
		ret = -ENODEV;
	else if (!dev->power.qos)
		ret = dev_pm_qos_constraints_allocate(dev);
	if (ret)
		return ret;
	trace_dev_pm_qos_add_request(dev_name(dev), type, value);
	// Both fields must be set before apply_constraint(), which finds the record through dev and
	// the list through type.
	req->dev = dev;
	req->type = type;
	return apply_constraint(req, PM_QOS_ADD_REQ, value);
}

int dev_pm_qos_add_request(struct device *dev, struct dev_pm_qos_request *req,
			   enum dev_pm_qos_req_type type, s32 value)
{
	int ret;

	mutex_lock(&dev_pm_qos_mtx);
	ret = __dev_pm_qos_add_request(dev, req, type, value);
	mutex_unlock(&dev_pm_qos_mtx);
	return ret;
}
EXPORT_SYMBOL_GPL(dev_pm_qos_add_request);

static int __dev_pm_qos_update_request(struct dev_pm_qos_request *req, s32 new_value)
{
	s32 curr_value;
	int ret = 0;

	if (!req)
		return -EINVAL;
	if (WARN(!dev_pm_qos_request_active(req), "%s() called for unknown object\n", __func__))
		return -EINVAL;
	if (IS_ERR_OR_NULL(req->dev->power.qos))
		return -ENODEV;
	switch (req->type) {
	case DEV_PM_QOS_RESUME_LATENCY:
	case DEV_PM_QOS_LATENCY_TOLERANCE:
		// The list node's priority is the requested value itself, so no separate copy is kept in
		// the request.
		curr_value = req->data.pnode.prio;
		break;
	case DEV_PM_QOS_FLAGS:
		curr_value = req->data.flr.flags;
		break;
	default:
		return -EINVAL;
	}
	trace_dev_pm_qos_update_request(dev_name(req->dev), req->type, new_value);
	// An unchanged value returns 0 without touching the list or calling any listener.
	if (curr_value != new_value)
		ret = apply_constraint(req, PM_QOS_UPDATE_REQ, new_value);
	return ret;
}

int dev_pm_qos_update_request(struct dev_pm_qos_request *req, s32 new_value)
{
	int ret;

	mutex_lock(&dev_pm_qos_mtx);
	ret = __dev_pm_qos_update_request(req, new_value);
	mutex_unlock(&dev_pm_qos_mtx);
	return ret;
}
EXPORT_SYMBOL_GPL(dev_pm_qos_update_request);

static int __dev_pm_qos_remove_request(struct dev_pm_qos_request *req)
{
	int ret;

	if (!req)
		return -EINVAL;
	if (WARN(!dev_pm_qos_request_active(req), "%s() called for unknown object\n", __func__))
		return -EINVAL;
	if (IS_ERR_OR_NULL(req->dev->power.qos))
		return -ENODEV;
	trace_dev_pm_qos_remove_request(dev_name(req->dev), req->type, PM_QOS_DEFAULT_VALUE);
	ret = apply_constraint(req, PM_QOS_REMOVE_REQ, PM_QOS_DEFAULT_VALUE);
	// Clearing the whole request drops its device and list links, so the same storage can be added
	// again later.
	memset(req, 0, sizeof(*req));
	return ret;
}

int dev_pm_qos_remove_request(struct dev_pm_qos_request *req)
{
	int ret;

	mutex_lock(&dev_pm_qos_mtx);
	ret = __dev_pm_qos_remove_request(req);
	mutex_unlock(&dev_pm_qos_mtx);
	return ret;
}
EXPORT_SYMBOL_GPL(dev_pm_qos_remove_request);

// Listens to this device's resume latency only. The chain lives inside the record, so the record
// is made here if no request has done so yet.
int dev_pm_qos_add_notifier(struct device *dev, struct notifier_block *notifier)
{
	int ret = 0;

	mutex_lock(&dev_pm_qos_mtx);
	if (IS_ERR(dev->power.qos))
		ret = -ENODEV;
	else if (!dev->power.qos)
		ret = dev_pm_qos_constraints_allocate(dev);
	if (!ret)
		ret = blocking_notifier_chain_register(dev->power.qos->resume_latency.notifiers,
						       notifier);
	mutex_unlock(&dev_pm_qos_mtx);
	return ret;
}
EXPORT_SYMBOL_GPL(dev_pm_qos_add_notifier);

int dev_pm_qos_remove_notifier(struct device *dev, struct notifier_block *notifier)
{
	// Without a record there is no chain to leave, and the call succeeds with 0.
	int retval = 0;

	mutex_lock(&dev_pm_qos_mtx);
	if (!IS_ERR_OR_NULL(dev->power.qos))
		retval = blocking_notifier_chain_unregister(
			dev->power.qos->resume_latency.notifiers, notifier);
	mutex_unlock(&dev_pm_qos_mtx);
	return retval;
}
EXPORT_SYMBOL_GPL(dev_pm_qos_remove_notifier);

int dev_pm_qos_add_global_notifier(struct notifier_block *notifier)
{
	return blocking_notifier_chain_register(&dev_pm_notifiers, notifier);
}
EXPORT_SYMBOL_GPL(dev_pm_qos_add_global_notifier);

int dev_pm_qos_remove_global_notifier(struct notifier_block *notifier)
{
	return blocking_notifier_chain_unregister(&dev_pm_notifiers, notifier);
}
EXPORT_SYMBOL_GPL(dev_pm_qos_remove_global_notifier);

// Places the request on the closest suitable device above dev; dev itself is not considered. If no
// ancestor fits, or the type is another one such as flags, the result is -ENODEV.
int dev_pm_qos_add_ancestor_request(struct device *dev, struct dev_pm_qos_request *req,
				    enum dev_pm_qos_req_type type, s32 value)
{
	struct device *ancestor = dev->parent;
	int ret = -ENODEV;

	switch (type) {
	case DEV_PM_QOS_RESUME_LATENCY:
		// The nearest ancestor that ignores its children decides alone when to suspend.
		while (ancestor && !ancestor->power.ignore_children)
			ancestor = ancestor->parent;
		break;
	case DEV_PM_QOS_LATENCY_TOLERANCE:
		while (ancestor && !ancestor->power.set_latency_tolerance)
			ancestor = ancestor->parent;
		break;
	default:
		ancestor = NULL;
	}
	if (ancestor)
		ret = dev_pm_qos_add_request(ancestor, req, type, value);
	// A failed add may already have set dev, so it is cleared to keep the request from passing for
	// an active one.
	if (ret < 0)
		req->dev = NULL;
	return ret;
}
EXPORT_SYMBOL_GPL(dev_pm_qos_add_ancestor_request);

// dev_pm_qos_mtx held.
static void __dev_pm_qos_drop_user_request(struct device *dev, enum dev_pm_qos_req_type type)
{
	struct dev_pm_qos_request *req = NULL;

	switch (type) {
	case DEV_PM_QOS_RESUME_LATENCY:
		// The slot is emptied before the request is freed, so the record does not keep a pointer
		// to freed memory.
		req = dev->power.qos->resume_latency_req;
		dev->power.qos->resume_latency_req = NULL;
		break;
	case DEV_PM_QOS_LATENCY_TOLERANCE:
		req = dev->power.qos->latency_tolerance_req;
		dev->power.qos->latency_tolerance_req = NULL;
		break;
	case DEV_PM_QOS_FLAGS:
		req = dev->power.qos->flags_req;
		dev->power.qos->flags_req = NULL;
		break;
	}
	__dev_pm_qos_remove_request(req);
	kfree(req);
}

// Does nothing when the record or the request is absent, which lets the failure path, the public
// hide function and device removal all call it. dev_pm_qos_mtx is held; the file is the caller's
// concern.
static void __dev_pm_qos_hide_latency_limit(struct device *dev)
{
	if (!IS_ERR_OR_NULL(dev->power.qos) && dev->power.qos->resume_latency_req)
		__dev_pm_qos_drop_user_request(dev, DEV_PM_QOS_RESUME_LATENCY);
}

static void __dev_pm_qos_hide_flags(struct device *dev)
{
	if (!IS_ERR_OR_NULL(dev->power.qos) && dev->power.qos->flags_req)
		__dev_pm_qos_drop_user_request(dev, DEV_PM_QOS_FLAGS);
}

// A user-space request of type behind its sysfs file: the request is added first, then kept in
// slot and its file created; a slot already taken (or the device's QoS gone) undoes the request,
// and a file that cannot be created takes the request away again through hide. With resume, the
// device is resumed from the added request to the end.
static int dev_pm_qos_expose(struct device *dev, enum dev_pm_qos_req_type type, s32 value,
			     struct dev_pm_qos_request *dev_pm_qos::*slot,
			     int (*add_file)(struct device *), void (*hide)(struct device *),
			     bool resume)
{
	struct dev_pm_qos_request *req;
	int ret;

	req = (struct dev_pm_qos_request *)kzalloc(sizeof(*req), GFP_KERNEL);
	if (!req)
		return -ENOMEM;
	ret = dev_pm_qos_add_request(dev, req, type, value);
	if (ret < 0) {
		kfree(req);
		return ret;
	}

	// The resume comes before either mutex is taken, so a resume callback that itself calls these
	// functions does not wait for a lock held by its own caller.
	if (resume)
		pm_runtime_get_sync(dev);
	mutex_lock(&dev_pm_qos_sysfs_mtx);
	mutex_lock(&dev_pm_qos_mtx);
	// The add may have returned a positive number for a changed value; from here on success is 0.
	// The record and slot are checked only now because dev_pm_qos_mtx was free after the add, and
	// another caller may have filled the slot or removed the device.
	ret = 0;
	if (IS_ERR_OR_NULL(dev->power.qos))
		ret = -ENODEV;
	else if (dev->power.qos->*slot)
		ret = -EEXIST;
	if (ret < 0) {
		__dev_pm_qos_remove_request(req);
		kfree(req);
		mutex_unlock(&dev_pm_qos_mtx);
		goto out;
	}
	dev->power.qos->*slot = req;
	mutex_unlock(&dev_pm_qos_mtx);

	// dev_pm_qos_mtx is released while the file is made, but dev_pm_qos_sysfs_mtx is still held,
	// so no hide or device removal can slip in between filling the slot and creating its file.
	ret = add_file(dev);
	if (ret) {
		mutex_lock(&dev_pm_qos_mtx);
		hide(dev);
		mutex_unlock(&dev_pm_qos_mtx);
	}
out:
	mutex_unlock(&dev_pm_qos_sysfs_mtx);
	if (resume)
		pm_runtime_put(dev);
	return ret;
}

int dev_pm_qos_expose_latency_limit(struct device *dev, s32 value)
{
	// Negative limits are refused here, although dev_pm_qos_add_request() does not refuse them for
	// kernel callers.
	if (!device_is_registered(dev) || value < 0)
		return -EINVAL;
	return dev_pm_qos_expose(dev, DEV_PM_QOS_RESUME_LATENCY, value, &dev_pm_qos::resume_latency_req,
				 pm_qos_sysfs_add_resume_latency, __dev_pm_qos_hide_latency_limit, false);
}
EXPORT_SYMBOL_GPL(dev_pm_qos_expose_latency_limit);

void dev_pm_qos_hide_latency_limit(struct device *dev)
{
	mutex_lock(&dev_pm_qos_sysfs_mtx);
	// The file goes first: once it is removed no writer is left that could use the request while
	// it is being freed.
	pm_qos_sysfs_remove_resume_latency(dev);
	mutex_lock(&dev_pm_qos_mtx);
	__dev_pm_qos_hide_latency_limit(dev);
	mutex_unlock(&dev_pm_qos_mtx);
	mutex_unlock(&dev_pm_qos_sysfs_mtx);
}
EXPORT_SYMBOL_GPL(dev_pm_qos_hide_latency_limit);

// The device is resumed around the change: a flag like "no power off" acts on its state now.
int dev_pm_qos_expose_flags(struct device *dev, s32 val)
{
	if (!device_is_registered(dev))
		return -EINVAL;
	return dev_pm_qos_expose(dev, DEV_PM_QOS_FLAGS, val, &dev_pm_qos::flags_req,
				 pm_qos_sysfs_add_flags, __dev_pm_qos_hide_flags, true);
}
EXPORT_SYMBOL_GPL(dev_pm_qos_expose_flags);

void dev_pm_qos_hide_flags(struct device *dev)
{
	pm_runtime_get_sync(dev);
	mutex_lock(&dev_pm_qos_sysfs_mtx);
	pm_qos_sysfs_remove_flags(dev);
	mutex_lock(&dev_pm_qos_mtx);
	__dev_pm_qos_hide_flags(dev);
	mutex_unlock(&dev_pm_qos_mtx);
	mutex_unlock(&dev_pm_qos_sysfs_mtx);
	pm_runtime_put(dev);
}
EXPORT_SYMBOL_GPL(dev_pm_qos_hide_flags);

// Sets or clears the mask bits in the user's flag request only; other requests keep theirs. With
// flags 0x5 and mask 0x4, clearing leaves 0x1. It needs dev_pm_qos_expose_flags() to have run,
// otherwise the result is -EINVAL.
int dev_pm_qos_update_flags(struct device *dev, s32 mask, bool set)
{
	s32 value;
	int ret;

	pm_runtime_get_sync(dev);
	mutex_lock(&dev_pm_qos_mtx);
	if (IS_ERR_OR_NULL(dev->power.qos) || !dev->power.qos->flags_req) {
		ret = -EINVAL;
		goto out;
	}
	value = dev->power.qos->flags_req->data.flr.flags;
	if (set)
		value |= mask;
	else
		value &= ~mask;
	ret = __dev_pm_qos_update_request(dev->power.qos->flags_req, value);
out:
	mutex_unlock(&dev_pm_qos_mtx);
	pm_runtime_put(dev);
	return ret;
}

// Reports what the user asked for, not the effective value that other requests may have lowered.
s32 dev_pm_qos_get_user_latency_tolerance(struct device *dev)
{
	s32 ret;

	mutex_lock(&dev_pm_qos_mtx);
	ret = IS_ERR_OR_NULL(dev->power.qos) || !dev->power.qos->latency_tolerance_req
		      ? PM_QOS_LATENCY_TOLERANCE_NO_CONSTRAINT
		      : dev->power.qos->latency_tolerance_req->data.pnode.prio;
	mutex_unlock(&dev_pm_qos_mtx);
	return ret;
}

// One entry point for creating, changing and dropping the user's tolerance request. A negative
// value drops an existing request and returns 0, but is -EINVAL when there is none; any other
// value creates the request or updates it.
int dev_pm_qos_update_user_latency_tolerance(struct device *dev, s32 val)
{
	int ret;

	mutex_lock(&dev_pm_qos_mtx);
	if (IS_ERR_OR_NULL(dev->power.qos) || !dev->power.qos->latency_tolerance_req) {
		struct dev_pm_qos_request *req;

		if (val < 0) {
			ret = -EINVAL;
			goto out;
		}
		req = (struct dev_pm_qos_request *)kzalloc(sizeof(*req), GFP_KERNEL);
		if (!req) {
			ret = -ENOMEM;
			goto out;
		}
		// The unlocked variant is needed because dev_pm_qos_mtx is already held and cannot be
		// taken twice. A device that has been removed is turned away here with -ENODEV, and one
		// without a tolerance hook with -EINVAL.
		ret = __dev_pm_qos_add_request(dev, req, DEV_PM_QOS_LATENCY_TOLERANCE, val);
		if (ret < 0) {
			kfree(req);
			goto out;
		}
		dev->power.qos->latency_tolerance_req = req;
	} else if (val < 0) {
		__dev_pm_qos_drop_user_request(dev, DEV_PM_QOS_LATENCY_TOLERANCE);
		ret = 0;
	} else {
		ret = __dev_pm_qos_update_request(dev->power.qos->latency_tolerance_req, val);
	}
out:
	mutex_unlock(&dev_pm_qos_mtx);
	return ret;
}

// Every request still held is taken out through the normal path, so hooks and chains see the
// final values. A device that never had a record is marked as well: a request arriving after
// its removal must fail, whether or not one came before.
void dev_pm_qos_constraints_destroy(struct device *dev)
{
	struct dev_pm_qos *qos;
	struct dev_pm_qos_request *req, *tmp;

	// Same lock order as in the hide functions, and again the files go before the requests behind
	// them.
	mutex_lock(&dev_pm_qos_sysfs_mtx);
	pm_qos_sysfs_remove_resume_latency(dev);
	pm_qos_sysfs_remove_flags(dev);
	mutex_lock(&dev_pm_qos_mtx);

	__dev_pm_qos_hide_latency_limit(dev);
	__dev_pm_qos_hide_flags(dev);
	// The user's tolerance request was allocated for the file: it goes with the record.
	if (!IS_ERR_OR_NULL(dev->power.qos) && dev->power.qos->latency_tolerance_req)
		__dev_pm_qos_drop_user_request(dev, DEV_PM_QOS_LATENCY_TOLERANCE);

	qos = dev->power.qos;
	// The device was already marked by an earlier call, so there is nothing left to drain or free.
	if (IS_ERR(qos))
		goto out;
	if (qos) {
		// The safe iterator is required because each pass unlinks the entry and then zeroes its
		// links. These requests belong to whoever added them, so they are cleared but not freed.
		// The record must still be attached during all three loops, since apply_constraint()
		// reaches it through the device.
		plist_for_each_entry_safe(req, tmp, &qos->resume_latency.list, data.pnode) {
			apply_constraint(req, PM_QOS_REMOVE_REQ, PM_QOS_DEFAULT_VALUE);
			memset(req, 0, sizeof(*req));
		}
		plist_for_each_entry_safe(req, tmp, &qos->latency_tolerance.list, data.pnode) {
			apply_constraint(req, PM_QOS_REMOVE_REQ, PM_QOS_DEFAULT_VALUE);
			memset(req, 0, sizeof(*req));
		}
		list_for_each_entry_safe(req, tmp, &qos->flags.list, data.flr.node) {
			apply_constraint(req, PM_QOS_REMOVE_REQ, PM_QOS_DEFAULT_VALUE);
			memset(req, 0, sizeof(*req));
		}
	}
	// The pointer is swapped under power.lock before the memory is freed: a reader holding that
	// lock sees either the whole record or the error pointer, and has finished with the record
	// before kfree().
	spin_lock_irq(&dev->power.lock);
	dev->power.qos = (struct dev_pm_qos *)ERR_PTR(-ENODEV);
	spin_unlock_irq(&dev->power.lock);
	if (qos) {
		kfree(qos->resume_latency.notifiers);
		kfree(qos);
	}
out:
	mutex_unlock(&dev_pm_qos_mtx);
	mutex_unlock(&dev_pm_qos_sysfs_mtx);
}

