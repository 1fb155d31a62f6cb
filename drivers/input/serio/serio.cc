// The serio bus: port drivers register ports and feed them bytes; protocol drivers bind to ports
// whose identity their tables match. Registration, binding, rescans and reconnects are queued as
// events and handled one at a time by a work item under serio_mutex, so that no binding ever
// runs in the context (often an interrupt) that asked for it.
//
// Locks: serio_mutex (event handling, unregistration, sysfs writes) before a port's drv_mutex
// (driver callbacks) before the port's lock (byte delivery, "pausing"); serio_event_lock
// (interrupt-safe) protects the event queue alone.
#include <norvo/serio.h>
#include <norvo/kernel.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/workqueue.h>
#include <norvo/sysfs.h>
#include <norvo/kobject.h>
#include <norvo/printk.h>

// Moves ports and drivers through registration, binding and teardown, and carries received bytes
// from port to driver. A registered port waits as a queued event until serio_handle_event() adds
// its device; the driver core then calls back into serio_bus_match() and serio_driver_probe(),
// which runs the driver's connect callback. serio_open() sets serio->drv, and from then on
// serio_interrupt() hands bytes to that driver. Teardown runs the other way: the driver is
// released, child ports are destroyed first, and the last device reference frees the port. Code
// that walks serio_list or the port tree relies on serio_mutex being held.
static DEFINE_MUTEX(serio_mutex);
// Holds ports from serio_add_port() until serio_destroy_port(). A port whose registration is still
// queued is not in here.
static LIST_HEAD(serio_list);
// The first port is "serio0".
static atomic_t serio_no = ATOMIC_INIT(-1);

struct serio_event {
	enum serio_event_type type;
	// A struct serio for port events, a struct serio_driver for SERIO_ATTACH_DRIVER. The bare
	// pointer is also the key by which events are merged and removed, so an object's events must
	// leave the queue before the object is freed.
	void *object;
	struct module *owner;
	struct list_head node;
};

static DEFINE_SPINLOCK(serio_event_lock);
static LIST_HEAD(serio_event_list);

static void serio_handle_event(struct work_struct *work);
// One work item serves the whole queue, so two events are never handled at the same time.
static DECLARE_WORK(serio_event_work, serio_handle_event);

static int serio_connect_driver(struct serio *serio, struct serio_driver *drv)
{
	int retval;

	mutex_lock(&serio->drv_mutex);
	retval = drv->connect(serio, drv);
	mutex_unlock(&serio->drv_mutex);
	return retval;
}

// A port without a driver, or with a driver that has no reconnect callback, gives -1 just like a
// failed reconnect. serio_reconnect_port_one() then treats all three alike and looks for a driver
// again.
static int serio_reconnect_driver(struct serio *serio)
{
	int retval = -1;

	mutex_lock(&serio->drv_mutex);
	if (serio->drv && serio->drv->reconnect)
		retval = serio->drv->reconnect(serio);
	mutex_unlock(&serio->drv_mutex);
	return retval;
}

static void serio_disconnect_driver(struct serio *serio)
{
	mutex_lock(&serio->drv_mutex);
	// serio->drv is set by serio_open() alone, so it is null here when the bound driver has not
	// opened the port or has already closed it.
	if (serio->drv)
		serio->drv->disconnect(serio);
	mutex_unlock(&serio->drv_mutex);
}

// The table ends at the first entry whose type and proto are both 0, so such an entry can't be
// used to match anything. Within an entry all four fields must agree, with SERIO_ANY as a wildcard
// for each; one fitting entry is enough.
static bool serio_match_port(const struct serio_device_id *ids, struct serio *serio)
{
	while (ids->type || ids->proto) {
		if ((ids->type == SERIO_ANY || ids->type == serio->id.type) &&
		    (ids->proto == SERIO_ANY || ids->proto == serio->id.proto) &&
		    (ids->extra == SERIO_ANY || ids->extra == serio->id.extra) &&
		    (ids->id == SERIO_ANY || ids->id == serio->id.id))
			return true;
		ids++;
	}
	return false;
}

static void serio_find_driver(struct serio *serio)
{
	int error = device_attach(&serio->dev);

	// A port that no driver wants gives 0 and is no error. A deferred probe is tried again by the
	// driver core, so it is not reported either.
	if (error < 0 && error != -EPROBE_DEFER)
		dev_warn(&serio->dev, "device_attach() failed for %s (%s), error: %d\n", serio->phys,
			 serio->name, error);
}

static void serio_release_driver(struct serio *serio)
{
	device_release_driver(&serio->dev);
}

// ---- events ----------------------------------------------------------------------------------

static void serio_free_event(struct serio_event *event)
{
	kfree(event);
}

// Drops the events of the same object and type that follow directly in the queue.
static void serio_remove_duplicate_events(void *object, enum serio_event_type type)
{
	struct serio_event *e, *next;
	unsigned long flags;

	spin_lock_irqsave(&serio_event_lock, flags);
	// Events of other objects are stepped over; the walk ends at the first event of the same
	// object with another type. With port A's rescan just handled and "B rescan, A rescan, A
	// reconnect, A rescan" queued, only the first A rescan is dropped: the last one comes after a
	// reconnect and still has to run.
	list_for_each_entry_safe(e, next, &serio_event_list, node) {
		if (object == e->object) {
			if (type != e->type)
				break;
			list_del_init(&e->node);
			serio_free_event(e);
		}
	}
	spin_unlock_irqrestore(&serio_event_lock, flags);
}

// Takes the oldest event off the queue and hands its ownership to the caller, who must free it.
// Null means the queue is empty.
static struct serio_event *serio_get_event(void)
{
	struct serio_event *event = NULL;
	unsigned long flags;

	spin_lock_irqsave(&serio_event_lock, flags);
	if (!list_empty(&serio_event_list)) {
		event = list_first_entry(&serio_event_list, struct serio_event, node);
		list_del_init(&event->node);
	}
	spin_unlock_irqrestore(&serio_event_lock, flags);
	return event;
}

static void serio_add_port(struct serio *serio);
static void serio_reconnect_port(struct serio *serio);
static void serio_disconnect_port(struct serio *serio);
static void serio_reconnect_subtree(struct serio *serio);
static void serio_attach_driver(struct serio_driver *drv);

static void serio_handle_event(struct work_struct *)
{
	struct serio_event *event;

	mutex_lock(&serio_mutex);
	// The event lock is held only while an event is taken out, so interrupts can queue more while
	// a handler sleeps in a driver callback. Those late events are picked up by this same loop.
	while ((event = serio_get_event())) {
		switch (event->type) {
		case SERIO_REGISTER_PORT:
			serio_add_port((struct serio *)event->object);
			break;
		case SERIO_RECONNECT_PORT:
			serio_reconnect_port((struct serio *)event->object);
			break;
		case SERIO_RESCAN_PORT:
			serio_disconnect_port((struct serio *)event->object);
			serio_find_driver((struct serio *)event->object);
			break;
		case SERIO_RECONNECT_SUBTREE:
			serio_reconnect_subtree((struct serio *)event->object);
			break;
		case SERIO_ATTACH_DRIVER:
			serio_attach_driver((struct serio_driver *)event->object);
			break;
		}
		// Requests that came in while this one was being handled are already satisfied by it. A
		// device that sends several bytes to a free port during a rescan would otherwise cause
		// another rescan.
		serio_remove_duplicate_events(event->object, event->type);
		serio_free_event(event);
	}
	mutex_unlock(&serio_mutex);
}

// Can be called from an interrupt. Returns 0 both when an event was added and when an equal one
// was already waiting, and -ENOMEM when there was no memory for it.
static int serio_queue_event(void *object, struct module *owner, enum serio_event_type event_type)
{
	unsigned long flags;
	struct serio_event *event;
	int retval = 0;

	spin_lock_irqsave(&serio_event_lock, flags);
	// Only the newest event of the object counts: the same request again adds nothing.
	list_for_each_entry_reverse(event, &serio_event_list, node) {
		if (event->object == object) {
			// Looking only at the newest event keeps the order of different requests. After
			// "rescan, reconnect" for a port, another rescan is added because the newest is a
			// reconnect; after "rescan" alone it is not.
			if (event->type == event_type)
				goto out;
			break;
		}
	}
	// The spinlock is held with interrupts off, so the allocation must not sleep.
	event = (struct serio_event *)kmalloc(sizeof(*event), GFP_ATOMIC);
	if (!event) {
		pr_err("serio: Not enough memory to queue event %d\n", event_type);
		retval = -ENOMEM;
		goto out;
	}
	event->type = event_type;
	event->object = object;
	event->owner = owner;
	list_add_tail(&event->node, &serio_event_list);
	// The event is in the list before the work is queued. If the handler has just found the list
	// empty and is about to finish, this makes it run once more, so the event is not left lying.
	queue_work(system_long_wq, &serio_event_work);
out:
	spin_unlock_irqrestore(&serio_event_lock, flags);
	return retval;
}

// Unlike serio_remove_duplicate_events(), this removes the object's events of every type, wherever
// they stand. It is needed before the object goes away, because the handler would follow the stale
// pointer.
static void serio_remove_pending_events(void *object)
{
	struct serio_event *event, *next;
	unsigned long flags;

	spin_lock_irqsave(&serio_event_lock, flags);
	list_for_each_entry_safe(event, next, &serio_event_list, node) {
		if (event->object == object) {
			list_del_init(&event->node);
			serio_free_event(event);
		}
	}
	spin_unlock_irqrestore(&serio_event_lock, flags);
}

// The first child of `serio` whose registration is still queued, or none.
static struct serio *serio_get_pending_child(struct serio *parent)
{
	struct serio_event *event;
	struct serio *serio, *child = NULL;
	unsigned long flags;

	spin_lock_irqsave(&serio_event_lock, flags);
	list_for_each_entry(event, &serio_event_list, node) {
		if (event->type == SERIO_REGISTER_PORT) {
			serio = (struct serio *)event->object;
			if (serio->parent == parent) {
				child = serio;
				break;
			}
		}
	}
	spin_unlock_irqrestore(&serio_event_lock, flags);
	return child;
}

// Waits until the handler has finished. The handler takes serio_mutex and runs driver callbacks,
// so calling this with that mutex held, or from a callback the handler is running, would wait
// forever.
void serio_flush_events(void)
{
	flush_work(&serio_event_work);
}

// ---- sysfs -----------------------------------------------------------------------------------

static ssize_t serio_show_description(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%s\n", to_serio_port(dev)->name);
}

// The text has the same form as MODALIAS in serio_uevent(); the two must stay alike for module
// loading by alias to work from either. Type 1 with the other fields 0 gives
// "serio:ty01pr00id00ex00".
static ssize_t modalias_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct serio *serio = to_serio_port(dev);

	return sprintf(buf, "serio:ty%02Xpr%02Xid%02Xex%02X\n", serio->id.type, serio->id.proto,
		       serio->id.id, serio->id.extra);
}

// Makes a show function and a read-only attribute for one field of serio->id. The file is named
// after the field itself and lands in the "id" group, as in id/type.
#define SERIO_ID_ATTR(field)                                                                     \
	static ssize_t serio_show_id_##field(struct device *dev, struct device_attribute *,      \
					     char *buf)                                          \
	{                                                                                        \
		return sprintf(buf, "%02x\n", to_serio_port(dev)->id.field);                     \
	}                                                                                        \
	static struct device_attribute dev_attr_id_##field =                                    \
		__ATTR(field, 0444, serio_show_id_##field, NULL)

SERIO_ID_ATTR(type);
SERIO_ID_ATTR(proto);
SERIO_ID_ATTR(id);
SERIO_ID_ATTR(extra);

static struct attribute *serio_device_id_attrs[] = {
	&dev_attr_id_type.attr, &dev_attr_id_proto.attr, &dev_attr_id_id.attr,
	&dev_attr_id_extra.attr, NULL,
};
static const struct attribute_group serio_id_attr_group = { .name = "id",
							     .attrs = serio_device_id_attrs };

// Bytes written are compared over their whole length: the text must be the keyword or a leading
// part of it (a trailing newline makes it neither).
static bool serio_keyword(const char *buf, size_t count, const char *word)
{
	return count <= strlen(word) && !strncmp(buf, word, count);
}

static struct serio_driver *serio_find_driver_by_name(const char *buf, size_t count);

static ssize_t drvctl_store(struct device *dev, struct device_attribute *, const char *buf,
			    size_t count)
{
	struct serio *serio = to_serio_port(dev);
	struct serio_driver *drv;
	int error;

	// A write may have to wait behind a slow probe, so the wait can be broken off by a signal.
	error = mutex_lock_interruptible(&serio_mutex);
	if (error)
		return error;
	// The order of the tests decides shortened words: "re" fits both "reconnect" and "rescan" and
	// is taken as "reconnect", while "res" can only be "rescan".
	if (serio_keyword(buf, count, "none")) {
		serio_disconnect_port(serio);
	} else if (serio_keyword(buf, count, "reconnect")) {
		serio_reconnect_subtree(serio);
	} else if (serio_keyword(buf, count, "rescan")) {
		serio_disconnect_port(serio);
		serio_find_driver(serio);
		serio_remove_duplicate_events(serio, SERIO_RESCAN_PORT);
	} else if ((drv = serio_find_driver_by_name(buf, count))) {
		serio_disconnect_port(serio);
		if (serio_match_port(drv->id_table, serio)) {
			// Bind exactly this driver, whatever the bind modes say.
			bool port_manual = serio->manual_bind, drv_manual = drv->manual_bind;

			serio->manual_bind = false;
			drv->manual_bind = false;
			// The driver core tries every driver that matches, so another one may take the port
			// first. That is why serio->drv is compared with the wanted driver afterwards, and
			// -ENODEV returned if they differ. A successful attach gives 1, which has to become 0
			// or it would be returned as the number of bytes written.
			error = device_attach(&serio->dev);
			if (error < 0)
				dev_warn(dev, "device_bind_driver() failed for %s (%s) and %s, error: %d\n",
					 serio->phys, serio->name, drv->description, error);
			else if (serio->drv != drv)
				error = -ENODEV;
			else
				error = 0;
			serio->manual_bind = port_manual;
			drv->manual_bind = drv_manual;
		}
		serio_remove_duplicate_events(serio, SERIO_RESCAN_PORT);
	} else {
		error = -EINVAL;
	}
	mutex_unlock(&serio_mutex);
	return error ? error : count;
}

static ssize_t serio_show_bind_mode(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%s\n", to_serio_port(dev)->manual_bind ? "manual" : "auto");
}

// Changes only what serio_bus_match() answers from now on; a driver already bound stays bound.
static ssize_t serio_set_bind_mode(struct device *dev, struct device_attribute *, const char *buf,
				   size_t count)
{
	struct serio *serio = to_serio_port(dev);

	if (serio_keyword(buf, count, "manual"))
		serio->manual_bind = true;
	else if (serio_keyword(buf, count, "auto"))
		serio->manual_bind = false;
	else
		return -EINVAL;
	return count;
}

static ssize_t firmware_id_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%s\n", to_serio_port(dev)->firmware_id);
}

static struct device_attribute dev_attr_description = __ATTR(description, 0444,
							     serio_show_description, NULL);
static DEVICE_ATTR_RO(modalias);
static struct device_attribute dev_attr_drvctl = __ATTR(drvctl, 0200, NULL, drvctl_store);
static struct device_attribute dev_attr_bind_mode = __ATTR(bind_mode, 0644, serio_show_bind_mode,
							   serio_set_bind_mode);
static DEVICE_ATTR_RO(firmware_id);

static struct attribute *serio_device_attrs[] = {
	&dev_attr_modalias.attr,  &dev_attr_description.attr, &dev_attr_drvctl.attr,
	&dev_attr_bind_mode.attr, &dev_attr_firmware_id.attr, NULL,
};
static const struct attribute_group serio_device_attr_group = { .attrs = serio_device_attrs };

static const struct attribute_group *serio_device_attr_groups[] = {
	&serio_id_attr_group, &serio_device_attr_group, NULL,
};

// ---- ports -----------------------------------------------------------------------------------

static void serio_release_port(struct device *dev)
{
	// Runs when the last reference to the device is dropped, so a port must have been allocated
	// with kmalloc() or a relative, and belongs to its reference count once it is registered.
	kfree(to_serio_port(dev));
}

static void serio_init_port(struct serio *serio)
{
	// Empty heads let serio_destroy_port() unlink a port that was never put on any list.
	INIT_LIST_HEAD(&serio->node);
	INIT_LIST_HEAD(&serio->child_node);
	INIT_LIST_HEAD(&serio->children);
	spin_lock_init(&serio->lock);
	mutex_init(&serio->drv_mutex);
	// Creates the first reference to the port, the one serio_destroy_port() gives back.
	device_initialize(&serio->dev);
	dev_set_name(&serio->dev, "serio%lu", (unsigned long)atomic_inc_return(&serio_no));
	serio->dev.bus = &serio_bus;
	serio->dev.release = serio_release_port;
	serio->dev.groups = serio_device_attr_groups;
	// The parent must have been initialised already, since its depth is read here. A top-level
	// port has depth 0, its child 1, a grandchild 2.
	if (serio->parent) {
		serio->dev.parent = &serio->parent->dev;
		serio->depth = serio->parent->depth + 1;
	} else {
		serio->depth = 0;
	}
}

static void serio_add_port(struct serio *serio)
{
	struct serio *parent = serio->parent;
	int error;

	if (parent) {
		// A parent's list of children changes only with the parent paused, so its byte handler
		// can't meet a half-linked child.
		serio_pause_rx(parent);
		list_add_tail(&serio->child_node, &parent->children);
		serio_continue_rx(parent);
	}
	list_add_tail(&serio->node, &serio_list);
	if (serio->start)
		serio->start(serio);
	// May bind a driver before it returns. If it fails, the port stays listed with registered
	// false, and serio_destroy_port() then leaves out device_del().
	error = device_add(&serio->dev);
	if (error)
		dev_err(&serio->dev, "device_add() failed for %s (%s), error: %d\n", serio->phys,
			serio->name, error);
	else
		WRITE_ONCE(serio->registered, true);
}

// Expects serio_mutex held and serio_disconnect_port() done, so that neither a driver nor linked
// children are left. Drops the reference from serio_init_port(), after which the port may be gone.
static void serio_destroy_port(struct serio *serio)
{
	struct serio *child;

	// Children whose registration never ran were never added: drop them with their events.
	while ((child = serio_get_pending_child(serio)) != NULL) {
		serio_remove_pending_events(child);
		put_device(&child->dev);
	}
	if (serio->stop)
		serio->stop(serio);
	if (serio->parent) {
		serio_pause_rx(serio->parent);
		list_del_init(&serio->child_node);
		serio_continue_rx(serio->parent);
		serio->parent = NULL;
	}
	if (serio->registered) {
		// Cleared before the pending events are removed: from here on serio_interrupt() asks for
		// no more rescans of this port, and those already queued are thrown out below.
		WRITE_ONCE(serio->registered, false);
		device_del(&serio->dev);
	}
	list_del_init(&serio->node);
	serio_remove_pending_events(serio);
	put_device(&serio->dev);
}

static int serio_reconnect_port_one(struct serio *serio)
{
	int error = serio_reconnect_driver(serio);

	if (error) {
		// This also destroys all child ports, so after a failure the subtree walk finds nothing
		// below this port. A new driver's children start out as queued events and are not linked
		// yet.
		serio_disconnect_port(serio);
		serio_find_driver(serio);
	}
	return error;
}

static void serio_reconnect_port(struct serio *serio)
{
	serio_reconnect_port_one(serio);
}

// Goes parent before child, since a child can only answer through a working parent. For a root
// with children A and B, where A has a child A1, the order is root, A, A1, B; from B the climb
// reaches the root and the loop ends.
static void serio_reconnect_subtree(struct serio *root)
{
	struct serio *s = root;
	int error;

	do {
		error = serio_reconnect_port_one(s);
		if (!error && !list_empty(&s->children)) {
			s = list_first_entry(&s->children, struct serio, child_node);
			continue;
		}
		// Next sibling, or climb until a parent has one.
		while (s != root) {
			struct serio *parent = s->parent;

			if (!list_is_last(&s->child_node, &parent->children)) {
				s = list_entry(s->child_node.next, struct serio, child_node);
				break;
			}
			s = parent;
		}
	} while (s != root);
}

static void serio_disconnect_port(struct serio *serio)
{
	struct serio *s = serio;

	// Leaves first: walk down through first children, destroy, continue from the parent.
	while (!list_empty(&serio->children)) {
		while (!list_empty(&s->children))
			s = list_first_entry(&s->children, struct serio, child_node);
		if (s != serio) {
			// Must be read first: serio_destroy_port() clears s->parent and may free s.
			struct serio *parent = s->parent;

			serio_release_driver(s);
			serio_destroy_port(s);
			s = parent;
		}
	}
	// The port itself survives without a driver, still registered and open to a new binding.
	serio_release_driver(serio);
}

int serio_rescan(struct serio *serio)
{
	return serio_queue_event(serio, NULL, SERIO_RESCAN_PORT);
}

// Covers the port and everything below it. Like serio_rescan() it only queues the request, so the
// result tells whether it was queued and not whether the device came back.
int serio_reconnect(struct serio *serio)
{
	return serio_queue_event(serio, NULL, SERIO_RECONNECT_SUBTREE);
}

// The port is initialised at once and its device added later by the event handler. Unregistering
// before that happens works too: the queued event is removed and device_del() skipped.
void __serio_register_port(struct serio *serio, struct module *owner)
{
	serio_init_port(serio);
	serio_queue_event(serio, owner, SERIO_REGISTER_PORT);
}

// Takes serio_mutex itself, so it must not be called from a driver callback that already runs
// under it. The caller may not touch the port afterwards without a reference of its own.
void serio_unregister_port(struct serio *serio)
{
	mutex_lock(&serio_mutex);
	serio_disconnect_port(serio);
	serio_destroy_port(serio);
	mutex_unlock(&serio_mutex);
}

void serio_unregister_child_port(struct serio *serio)
{
	struct serio *s, *next;

	mutex_lock(&serio_mutex);
	// Each child's own subtree goes with serio_disconnect_port(), which leaves the siblings alone,
	// so the saved next entry stays valid.
	list_for_each_entry_safe(s, next, &serio->children, child_node) {
		serio_disconnect_port(s);
		serio_destroy_port(s);
	}
	mutex_unlock(&serio_mutex);
}

// ---- drivers ---------------------------------------------------------------------------------

// Registered serio drivers, for "drvctl" lookups by name; changed under serio_mutex.
struct serio_driver_link {
	struct serio_driver *drv;
	struct list_head node;
};
static LIST_HEAD(serio_driver_list);

// The whole name must be given, unlike the keywords, which may be shortened; a trailing newline
// makes the lookup fail. The caller holds serio_mutex.
static struct serio_driver *serio_find_driver_by_name(const char *buf, size_t count)
{
	struct serio_driver_link *l;

	list_for_each_entry(l, &serio_driver_list, node)
		if (strlen(l->drv->driver.name) == count && !strncmp(l->drv->driver.name, buf, count))
			return l->drv;
	return NULL;
}

static ssize_t description_show(struct device_driver *drv, char *buf)
{
	struct serio_driver *driver = to_serio_driver(drv);

	return sprintf(buf, "%s\n", driver->description ? driver->description : "(none)");
}

static ssize_t bind_mode_show(struct device_driver *drv, char *buf)
{
	return sprintf(buf, "%s\n", to_serio_driver(drv)->manual_bind ? "manual" : "auto");
}

static ssize_t bind_mode_store(struct device_driver *drv, const char *buf, size_t count)
{
	struct serio_driver *serio_drv = to_serio_driver(drv);

	if (serio_keyword(buf, count, "manual"))
		serio_drv->manual_bind = true;
	else if (serio_keyword(buf, count, "auto"))
		serio_drv->manual_bind = false;
	else
		return -EINVAL;
	return count;
}

static struct driver_attribute driver_attr_description = __ATTR_RO(description);
static struct driver_attribute driver_attr_bind_mode = __ATTR_RW(bind_mode);
static struct attribute *serio_driver_attrs[] = {
	&driver_attr_description.attr,
	&driver_attr_bind_mode.attr,
	NULL,
};
static const struct attribute_group serio_driver_group = { .attrs = serio_driver_attrs };
static const struct attribute_group *serio_driver_groups[] = { &serio_driver_group, NULL };

static int serio_attach_one(struct device *dev, void *)
{
	int error = device_attach(dev);

	// bus_for_each_dev() stops at the first result that is not 0. device_attach() gives 1 for a
	// bound port, so passing that on would end the walk before the remaining ports had their turn.
	// A real error does end it.
	return error < 0 ? error : 0;
}

// Every free port gets a new chance to bind; the new driver is among those it tries.
static void serio_attach_driver(struct serio_driver *drv)
{
	int error = bus_for_each_dev(&serio_bus, NULL, NULL, serio_attach_one);

	if (error)
		pr_warn("serio: driver_attach() failed for %s with error %d\n", drv->driver.name,
			error);
}

static int serio_driver_probe(struct device *dev)
{
	struct serio *serio = to_serio_port(dev);
	struct serio_driver *drv = to_serio_driver(dev->driver);

	// The driver core has set dev->driver by now. An error from connect is passed back and undoes
	// the binding.
	return serio_connect_driver(serio, drv);
}

static int serio_driver_remove(struct device *dev)
{
	serio_disconnect_driver(to_serio_port(dev));
	return 0;
}

static void serio_shutdown(struct device *dev)
{
	struct serio *serio = to_serio_port(dev);

	mutex_lock(&serio->drv_mutex);
	if (serio->drv && serio->drv->cleanup)
		serio->drv->cleanup(serio);
	mutex_unlock(&serio->drv_mutex);
}

int __serio_register_driver(struct serio_driver *drv, struct module *owner, const char *mod_name)
{
	bool manual_bind = drv->manual_bind;
	struct serio_driver_link *link;
	int error;

	// Allocated before anything is registered, so running out of memory here leaves nothing to
	// undo.
	link = (struct serio_driver_link *)kmalloc(sizeof(*link), GFP_KERNEL);
	if (!link)
		return -ENOMEM;
	drv->driver.bus = &serio_bus;
	drv->driver.owner = owner;
	drv->driver.mod_name = mod_name;
	drv->driver.groups = serio_driver_groups;
	// No probing in the caller's context: binding is the event handler's.
	drv->manual_bind = true;
	error = driver_register(&drv->driver);
	if (error) {
		pr_err("serio: driver_register() failed for %s, error: %d\n", drv->driver.name,
		       error);
		kfree(link);
		return error;
	}
	link->drv = drv;
	mutex_lock(&serio_mutex);
	list_add_tail(&link->node, &serio_driver_list);
	mutex_unlock(&serio_mutex);
	if (!manual_bind) {
		// From here the driver may match. A driver that asked for manual binding skips this, keeps
		// the flag set and gets no attach event; it is bound through "drvctl".
		drv->manual_bind = false;
		error = serio_queue_event(drv, NULL, SERIO_ATTACH_DRIVER);
		if (error) {
			// Also takes the link off the list and frees it.
			serio_unregister_driver(drv);
			return error;
		}
	}
	return 0;
}

void serio_unregister_driver(struct serio_driver *drv)
{
	struct serio_driver_link *l, *next;
	bool manual_bind = drv->manual_bind;
	struct serio *serio;

	mutex_lock(&serio_mutex);
	// Makes serio_bus_match() refuse this driver, so serio_find_driver() below can't bind it
	// again. Without that the loop could keep finding the same port forever.
	drv->manual_bind = true;
	serio_remove_pending_events(drv);
start_over:
	list_for_each_entry(serio, &serio_list, node) {
		if (serio->drv == drv) {
			serio_disconnect_port(serio);
			serio_find_driver(serio);
			// Disconnecting destroys the port's descendants, and the next list entry may be one of
			// them, so the walk starts afresh. Each round leaves fewer ports with this driver.
			goto start_over;
		}
	}
	list_for_each_entry_safe(l, next, &serio_driver_list, node)
		if (l->drv == drv) {
			list_del(&l->node);
			kfree(l);
		}
	driver_unregister(&drv->driver);
	// The driver record keeps its own bind mode for a later registration.
	drv->manual_bind = manual_bind;
	mutex_unlock(&serio_mutex);
}

static void serio_set_drv(struct serio *serio, struct serio_driver *drv)
{
	// serio_interrupt() reads serio->drv under the same lock, so a byte is delivered wholly before
	// or wholly after the change.
	serio_pause_rx(serio);
	serio->drv = drv;
	serio_continue_rx(serio);
}

int serio_open(struct serio *serio, struct serio_driver *drv)
{
	// Set before the port's open callback, so bytes that arrive while the hardware is being opened
	// already reach the driver. If opening fails it is cleared again, and any error becomes -1.
	serio_set_drv(serio, drv);
	if (serio->open && serio->open(serio)) {
		serio_set_drv(serio, NULL);
		return -1;
	}
	return 0;
}

void serio_close(struct serio *serio)
{
	// The hardware is closed while the driver is still set; clearing serio->drv first would make
	// late bytes look like a device on a free port and ask for a rescan.
	if (serio->close)
		serio->close(serio);
	serio_set_drv(serio, NULL);
}

// Returns what the driver's handler returns, 1 when a byte on a free port led to a rescan request,
// and 0 when the byte was ignored, as with flagged bytes or an unregistered port. The driver's
// handler runs under the port lock with interrupts off: it must not sleep or pause this same port.
int serio_interrupt(struct serio *serio, unsigned char data, unsigned int dfl)
{
	unsigned long flags;
	int ret = 0;

	spin_lock_irqsave(&serio->lock, flags);
	if (likely(serio->drv)) {
		ret = serio->drv->interrupt(serio, data, dfl);
	} else if (!dfl && READ_ONCE(serio->registered)) {
		// A free port that hears from a device looks for a driver again (hot-plug).
		serio_rescan(serio);
		ret = 1;
	}
	spin_unlock_irqrestore(&serio->lock, flags);
	return ret;
}

// ---- the bus ---------------------------------------------------------------------------------

static int serio_bus_match(struct device *dev, struct device_driver *drv)
{
	struct serio *serio = to_serio_port(dev);
	struct serio_driver *serio_drv = to_serio_driver(drv);

	// Manual mode on either side is enough to prevent a match. drvctl_store() therefore has to
	// clear both flags for a moment, and driver registration sets the driver's flag to hold off
	// probing.
	if (serio->manual_bind || serio_drv->manual_bind)
		return 0;
	return serio_match_port(serio_drv->id_table, serio);
}

static int serio_uevent(struct device *dev, struct kobj_uevent_env *env)
{
	struct serio *serio = to_serio_port(dev);

	if (add_uevent_var(env, "SERIO_TYPE=%02x", serio->id.type) ||
	    add_uevent_var(env, "SERIO_PROTO=%02x", serio->id.proto) ||
	    add_uevent_var(env, "SERIO_ID=%02x", serio->id.id) ||
	    add_uevent_var(env, "SERIO_EXTRA=%02x", serio->id.extra) ||
	    add_uevent_var(env, "MODALIAS=serio:ty%02Xpr%02Xid%02Xex%02X", serio->id.type,
			   serio->id.proto, serio->id.id, serio->id.extra))
		return -ENOMEM;
	// An empty firmware ID is left out of the event. As above, a failure means the variable did
	// not fit into the event's buffer.
	if (serio->firmware_id[0] && add_uevent_var(env, "SERIO_FIRMWARE_ID=%s", serio->firmware_id))
		return -ENOMEM;
	return 0;
}

struct bus_type serio_bus = {
	.name = "serio",
	.match = serio_bus_match,
	.uevent = serio_uevent,
	.probe = serio_driver_probe,
	.remove = serio_driver_remove,
	.shutdown = serio_shutdown,
};

static int __init serio_init(void)
{
	int error = bus_register(&serio_bus);

	if (error)
		pr_err("serio: Failed to register serio bus, error: %d\n", error);
	return error;
}
// This level comes before the ordinary device initcalls, so the bus exists by the time built-in
// drivers at that level register with it.
subsys_initcall(serio_init);
