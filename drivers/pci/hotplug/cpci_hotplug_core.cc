// The CompactPCI hot-plug framework: one controller, the slots of the buses it controls (each
// registered with the hot-plug core), and one thread that answers ENUM# by configuring inserted
// boards and reporting extraction requests, so that user space may disable the slot. The
// interrupt handler only switches ENUM# off and wakes the thread, which switches it on again when
// done: ENUM# is handled by one thread at a time. list_rwsem guards the slot list (the thread
// reads, registration, unregistration and disabling write); `extracting` is atomic because the
// thread and a disable both change it.
#include "cpci_hotplug.h"
#include <norvo/atomic.h>
#include <norvo/delay.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/interrupt.h>
#include <norvo/kthread.h>
#include <norvo/printk.h>
#include <norvo/rwsem.h>
#include <norvo/sched.h>
#include <norvo/slab.h>

#define MY_NAME "cpci_hotplug"

#define dbg(format, ...)                                                                  \
	do {                                                                              \
		if (cpci_debug)                                                           \
			printk(KERN_DEBUG "%s: " format "\n", MY_NAME, ##__VA_ARGS__);    \
	} while (0)
#define err(format, ...) printk(KERN_ERR "%s: " format "\n", MY_NAME, ##__VA_ARGS__)
#define info(format, ...) printk(KERN_INFO "%s: " format "\n", MY_NAME, ##__VA_ARGS__)
#define warn(format, ...) printk(KERN_WARNING "%s: " format "\n", MY_NAME, ##__VA_ARGS__)

static DECLARE_RWSEM(list_rwsem);
static LIST_HEAD(slot_list);
static int slots;
static atomic_t extracting;
int cpci_debug;
static struct cpci_hp_controller *controller;
static struct task_struct *cpci_thread;
static int thread_finished;
// ENUM# seen by the handler and not yet taken by the thread: a wake-up that comes before the
// thread sleeps is not lost.
static DECLARE_WAIT_QUEUE_HEAD(cpci_wait);
static atomic_t enum_pending;

static int enable_slot(struct hotplug_slot *slot);
static int disable_slot(struct hotplug_slot *slot);
static int set_attention_status(struct hotplug_slot *slot, u8 value);
static int get_power_status(struct hotplug_slot *slot, u8 *value);
static int get_attention_status(struct hotplug_slot *slot, u8 *value);
static int get_adapter_status(struct hotplug_slot *slot, u8 *value);
static int get_latch_status(struct hotplug_slot *slot, u8 *value);

static struct hotplug_slot_ops cpci_hotplug_slot_ops = {
	.enable_slot = enable_slot,
	.disable_slot = disable_slot,
	.set_attention_status = set_attention_status,
	.get_power_status = get_power_status,
	.get_attention_status = get_attention_status,
	.get_latch_status = get_latch_status,
	.get_adapter_status = get_adapter_status,
};

static struct slot *hs_slot(struct hotplug_slot *hotplug_slot)
{
	return (struct slot *)hotplug_slot->private_;
}

static int update_latch_status(struct hotplug_slot *hotplug_slot, u8 value)
{
	struct hotplug_slot_info info;

	memcpy(&info, hotplug_slot->info, sizeof(info));
	info.latch_status = value;
	return pci_hp_change_slot_info(hotplug_slot, &info);
}

static int update_adapter_status(struct hotplug_slot *hotplug_slot, u8 value)
{
	struct hotplug_slot_info info;

	memcpy(&info, hotplug_slot->info, sizeof(info));
	info.adapter_status = value;
	return pci_hp_change_slot_info(hotplug_slot, &info);
}

// ---- slot operations -------------------------------------------------------------------------

static int enable_slot(struct hotplug_slot *hotplug_slot)
{
	struct slot *slot = hs_slot(hotplug_slot);

	dbg("%s - physical_slot = %s", __func__, slot_name(slot));
	if (controller->ops->set_power)
		return controller->ops->set_power(slot, 1);
	return 0;
}

static int disable_slot(struct hotplug_slot *hotplug_slot)
{
	struct slot *slot = hs_slot(hotplug_slot);
	int retval = 0;

	down_write(&list_rwsem);
	dbg("%s - physical_slot = %s", __func__, slot_name(slot));
	dbg("%s - unconfiguring slot %s", __func__, slot_name(slot));
	retval = cpci_unconfigure_slot(slot);
	if (retval) {
		err("%s - could not unconfigure slot %s", __func__, slot_name(slot));
		goto disable_error;
	}
	dbg("%s - finished unconfiguring slot %s", __func__, slot_name(slot));
	// Clear EXT (enumeration is done); the LED tells the operator the board may go.
	if (cpci_clear_ext(slot)) {
		err("%s - could not clear EXT for slot %s", __func__, slot_name(slot));
		retval = -ENODEV;
		goto disable_error;
	}
	cpci_led_on(slot);
	if (controller->ops->set_power) {
		retval = controller->ops->set_power(slot, 0);
		if (retval)
			goto disable_error;
	}
	if (update_adapter_status(slot->hotplug_slot, 0))
		warn("failure to update adapter file");
	if (slot->extracting) {
		slot->extracting = 0;
		atomic_dec(&extracting);
	}
disable_error:
	up_write(&list_rwsem);
	return retval;
}

static u8 cpci_get_power_status(struct slot *slot)
{
	u8 power = 1;

	if (controller->ops->get_power)
		power = controller->ops->get_power(slot);
	return power;
}

static int get_power_status(struct hotplug_slot *hotplug_slot, u8 *value)
{
	*value = cpci_get_power_status(hs_slot(hotplug_slot));
	return 0;
}

static int get_attention_status(struct hotplug_slot *hotplug_slot, u8 *value)
{
	*value = cpci_get_attention_status(hs_slot(hotplug_slot));
	return 0;
}

static int set_attention_status(struct hotplug_slot *hotplug_slot, u8 status)
{
	cpci_set_attention_status(hs_slot(hotplug_slot), status);
	return 0;
}

static int get_adapter_status(struct hotplug_slot *hotplug_slot, u8 *value)
{
	*value = hotplug_slot->info->adapter_status;
	return 0;
}

static int get_latch_status(struct hotplug_slot *hotplug_slot, u8 *value)
{
	*value = hotplug_slot->info->latch_status;
	return 0;
}

static void release_slot(struct hotplug_slot *hotplug_slot)
{
	struct slot *slot = hs_slot(hotplug_slot);

	kfree(slot->hotplug_slot->info);
	kfree(slot->hotplug_slot);
	pci_dev_put(slot->dev);
	kfree(slot);
}

// ---- buses -----------------------------------------------------------------------------------

int cpci_hp_register_bus(struct pci_bus *bus, u8 first, u8 last)
{
	struct slot *slot;
	struct hotplug_slot *hotplug_slot;
	struct hotplug_slot_info *info;
	char name[6];
	int status;
	int i;

	if (!(controller && bus))
		return -ENODEV;
	for (i = first; i <= last; ++i) {
		slot = (struct slot *)kzalloc(sizeof(*slot), GFP_KERNEL);
		if (!slot) {
			status = -ENOMEM;
			goto error;
		}
		hotplug_slot = (struct hotplug_slot *)kzalloc(sizeof(*hotplug_slot), GFP_KERNEL);
		if (!hotplug_slot) {
			status = -ENOMEM;
			goto error_slot;
		}
		slot->hotplug_slot = hotplug_slot;
		info = (struct hotplug_slot_info *)kzalloc(sizeof(*info), GFP_KERNEL);
		if (!info) {
			status = -ENOMEM;
			goto error_hpslot;
		}
		hotplug_slot->info = info;
		slot->bus = bus;
		slot->number = (u8)i;
		slot->devfn = PCI_DEVFN(i, 0);
		snprintf(name, sizeof(name), "%02x:%02x", bus->number, i);
		hotplug_slot->private_ = slot;
		hotplug_slot->release = release_slot;
		hotplug_slot->ops = &cpci_hotplug_slot_ops;
		// The slot is still unregistered: its name is the one it will ask for.
		dbg("initializing slot %s", name);
		info->power_status = cpci_get_power_status(slot);
		info->attention_status = cpci_get_attention_status(slot);
		dbg("registering slot %s", name);
		status = __pci_hp_register(slot->hotplug_slot, bus, i, name, NULL, "pci_hotplug");
		if (status) {
			err("pci_hp_register failed with error %d", status);
			goto error_info;
		}
		dbg("slot registered with name: %s", slot_name(slot));
		down_write(&list_rwsem);
		list_add(&slot->slot_list, &slot_list);
		slots++;
		up_write(&list_rwsem);
	}
	return 0;
error_info:
	kfree(info);
error_hpslot:
	kfree(hotplug_slot);
error_slot:
	kfree(slot);
error:
	return status;
}

int cpci_hp_unregister_bus(struct pci_bus *bus)
{
	struct slot *slot, *tmp;
	int status = 0;

	down_write(&list_rwsem);
	if (!slots) {
		up_write(&list_rwsem);
		return -1;
	}
	list_for_each_entry_safe(slot, tmp, &slot_list, slot_list) {
		if (slot->bus != bus)
			continue;
		list_del(&slot->slot_list);
		slots--;
		dbg("deregistering slot %s", slot_name(slot));
		status = pci_hp_deregister(slot->hotplug_slot);
		if (status) {
			err("pci_hp_deregister failed with error %d", status);
			break;
		}
	}
	up_write(&list_rwsem);
	return status;
}

// ---- ENUM# -----------------------------------------------------------------------------------

static irqreturn_t cpci_hp_intr(int irq, void *data)
{
	(void)irq;
	dbg("entered cpci_hp_intr");
	// A shared line may be another device's.
	if ((controller->irq_flags & CPCI_IRQ_SHARED) && !controller->ops->check_irq(controller->dev_id)) {
		dbg("exited cpci_hp_intr, not our interrupt");
		return IRQ_NONE;
	}
	controller->ops->disable_irq();
	atomic_set(&enum_pending, 1);
	wake_up(&cpci_wait);
	(void)data;
	return IRQ_HANDLED;
}

// The number of slots with an extraction request when a board came or asked to go; 0 while
// only earlier requests are pending; -1 when nothing explains ENUM#.
static int check_slots(void)
{
	struct slot *slot;
	int extracted;
	int inserted;
	u16 hs_csr;

	down_read(&list_rwsem);
	if (!slots) {
		up_read(&list_rwsem);
		err("no slots registered, shutting down");
		return -1;
	}
	extracted = inserted = 0;
	list_for_each_entry(slot, &slot_list, slot_list) {
		dbg("%s - looking at slot %s", __func__, slot_name(slot));
		if (cpci_check_and_clear_ins(slot)) {
			// A board already configured: its INS came twice.
			if (slot->dev) {
				warn("slot %s already inserted", slot_name(slot));
				inserted++;
				continue;
			}
			dbg("%s - slot %s inserted", __func__, slot_name(slot));
			hs_csr = cpci_get_hs_csr(slot);
			dbg("%s - slot %s HS_CSR (1) = %04x", __func__, slot_name(slot), hs_csr);
			dbg("%s - configuring slot %s", __func__, slot_name(slot));
			if (cpci_configure_slot(slot)) {
				err("%s - could not configure slot %s", __func__, slot_name(slot));
				continue;
			}
			dbg("%s - finished configuring slot %s", __func__, slot_name(slot));
			hs_csr = cpci_get_hs_csr(slot);
			dbg("%s - slot %s HS_CSR (2) = %04x", __func__, slot_name(slot), hs_csr);
			if (update_latch_status(slot->hotplug_slot, 1))
				warn("failure to update latch file");
			if (update_adapter_status(slot->hotplug_slot, 1))
				warn("failure to update adapter file");
			cpci_led_off(slot);
			hs_csr = cpci_get_hs_csr(slot);
			dbg("%s - slot %s HS_CSR (3) = %04x", __func__, slot_name(slot), hs_csr);
			inserted++;
		} else if (cpci_check_ext(slot)) {
			hs_csr = cpci_get_hs_csr(slot);
			dbg("%s - slot %s extracted", __func__, slot_name(slot));
			dbg("%s - slot %s HS_CSR = %04x", __func__, slot_name(slot), hs_csr);
			if (!slot->extracting) {
				if (update_latch_status(slot->hotplug_slot, 0))
					warn("failure to update latch file");
				slot->extracting = 1;
				atomic_inc(&extracting);
			}
			extracted++;
		} else if (slot->extracting) {
			hs_csr = cpci_get_hs_csr(slot);
			if (hs_csr == 0xffff) {
				// The board went without the disable step.
				err("card in slot %s was improperly removed", slot_name(slot));
				if (update_adapter_status(slot->hotplug_slot, 0))
					warn("failure to update adapter file");
				slot->extracting = 0;
				atomic_dec(&extracting);
			}
		}
	}
	up_read(&list_rwsem);
	dbg("inserted=%d, extracted=%d, extracting=%d", inserted, extracted, atomic_read(&extracting));
	if (inserted || extracted)
		return extracted;
	if (!atomic_read(&extracting)) {
		err("cannot find ENUM# source, shutting down");
		return -1;
	}
	return 0;
}

// Handles ENUM# until no extraction is pending; false when the thread must end.
static bool cpci_handle_enum(void)
{
	int rc;

	do {
		rc = check_slots();
		if (rc > 0) {
			// Give user space time to act on the extraction requests.
			msleep(500);
		} else if (rc < 0) {
			dbg("%s - error checking slots", __func__);
			thread_finished = 1;
			return false;
		}
	} while (atomic_read(&extracting) && !kthread_should_stop());
	return true;
}

// A thread that ended its work by itself waits to be stopped, so that stopping never races
// with its exit.
static void cpci_thread_park(void)
{
	wait_event_interruptible(cpci_wait, kthread_should_stop());
}

static int event_thread(void *data)
{
	(void)data;
	dbg("%s - event thread started", __func__);
	for (;;) {
		dbg("event thread sleeping");
		wait_event_interruptible(cpci_wait,
					 atomic_read(&enum_pending) || kthread_should_stop());
		if (kthread_should_stop())
			break;
		atomic_set(&enum_pending, 0);
		if (!cpci_handle_enum())
			break;
		if (kthread_should_stop())
			break;
		dbg("%s - re-enabling irq", __func__);
		controller->ops->enable_irq();
	}
	cpci_thread_park();
	return 0;
}

static int poll_thread(void *data)
{
	(void)data;
	while (!kthread_should_stop() && !signal_pending(current)) {
		if (controller->ops->query_enum()) {
			if (!cpci_handle_enum())
				break;
		}
		if (kthread_should_stop())
			break;
		msleep(100);
	}
	cpci_thread_park();
	return 0;
}

static int cpci_start_thread(void)
{
	if (controller->irq)
		cpci_thread = kthread_run(event_thread, NULL, "cpci_hp_eventd");
	else
		cpci_thread = kthread_run(poll_thread, NULL, "cpci_hp_polld");
	if (IS_ERR(cpci_thread)) {
		err("Can't start up our thread");
		return (int)PTR_ERR(cpci_thread);
	}
	thread_finished = 0;
	return 0;
}

static void cpci_stop_thread(void)
{
	if (cpci_thread)
		kthread_stop(cpci_thread);
	cpci_thread = NULL;
	thread_finished = 1;
}

// ---- controller ------------------------------------------------------------------------------

int cpci_hp_register_controller(struct cpci_hp_controller *new_controller)
{
	int status = 0;

	if (controller)
		return -1;
	if (!(new_controller && new_controller->ops))
		return -EINVAL;
	if (new_controller->irq) {
		if (!(new_controller->ops->enable_irq && new_controller->ops->disable_irq))
			status = -EINVAL;
		else if (request_irq(new_controller->irq, cpci_hp_intr, new_controller->irq_flags,
				     MY_NAME, new_controller->dev_id)) {
			err("Can't get irq %d for the hotplug cPCI controller", new_controller->irq);
			status = -ENODEV;
		}
		else
			dbg("%s - acquired controller irq %d", __func__, new_controller->irq);
	}
	if (!status)
		controller = new_controller;
	return status;
}

static void cleanup_slots(void)
{
	struct slot *slot, *tmp;

	// Unregistering the bus of each slot would do too, but slots are registered bus by bus
	// and may span several: take them all here.
	down_write(&list_rwsem);
	if (!slots)
		goto cleanup_null;
	list_for_each_entry_safe(slot, tmp, &slot_list, slot_list) {
		list_del(&slot->slot_list);
		pci_hp_deregister(slot->hotplug_slot);
	}
cleanup_null:
	slots = 0;
	up_write(&list_rwsem);
}

int cpci_hp_unregister_controller(struct cpci_hp_controller *old_controller)
{
	int status = 0;

	if (controller) {
		// A thread that finished by itself is parked, not gone: it is stopped all the same.
		cpci_stop_thread();
		if (controller->irq)
			free_irq(controller->irq, controller->dev_id);
		controller = NULL;
		cleanup_slots();
	} else {
		status = -ENODEV;
	}
	(void)old_controller;
	return status;
}

static int init_slots(bool clear_ins)
{
	struct slot *slot;
	struct pci_dev *dev;

	down_read(&list_rwsem);
	if (!slots) {
		up_read(&list_rwsem);
		return -1;
	}
	list_for_each_entry(slot, &slot_list, slot_list) {
		dbg("%s - looking at slot %s", __func__, slot_name(slot));
		if (clear_ins && cpci_check_and_clear_ins(slot))
			dbg("%s - cleared INS for slot %s", __func__, slot_name(slot));
		dev = pci_get_slot(slot->bus, PCI_DEVFN(slot->number, 0));
		if (dev) {
			if (update_adapter_status(slot->hotplug_slot, 1))
				warn("failure to update adapter file");
			if (update_latch_status(slot->hotplug_slot, 1))
				warn("failure to update latch file");
			// The reference moves to the slot; a restart must not take a second one.
			if (slot->dev)
				pci_dev_put(dev);
			else
				slot->dev = dev;
		}
	}
	up_read(&list_rwsem);
	return 0;
}

int cpci_hp_start(void)
{
	static bool first = true;
	int status;

	if (!controller)
		return -ENODEV;
	down_read(&list_rwsem);
	if (list_empty(&slot_list)) {
		up_read(&list_rwsem);
		return -ENODEV;
	}
	up_read(&list_rwsem);
	status = init_slots(first);
	if (status)
		return status;
	first = false;
	status = cpci_start_thread();
	if (status)
		return status;
	if (controller->irq) {
		dbg("%s - enabling irq", __func__);
		controller->ops->enable_irq();
	}
	return 0;
}

int cpci_hp_stop(void)
{
	if (!controller)
		return -ENODEV;
	if (controller->irq) {
		dbg("%s - disabling irq", __func__);
		controller->ops->disable_irq();
	}
	cpci_stop_thread();
	return 0;
}

int cpci_hotplug_init(int debug)
{
	cpci_debug = debug;
	return 0;
}
