// The native hot-plug port service ("pciehp"): for the one slot below a port it sets up the
// controller, registers the slot with the hot-plug core under the port's physical slot number,
// and answers the core's operations from the controller's registers. Probe, resume and sysfs
// enable take hotplug_lock around enabling.
#define MODULE_PARAM_PREFIX "pciehp."
#define KBUILD_MODNAME "pciehp"
#include "pciehp.h"
#include <norvo/init.h>
#include <norvo/moduleparam.h>
#include <norvo/slab.h>

bool pciehp_debug;
bool pciehp_poll_mode;
int pciehp_poll_time;
bool pciehp_force;

module_param(pciehp_debug, bool, 0644);
module_param(pciehp_poll_mode, bool, 0644);
module_param(pciehp_poll_time, int, 0644);
module_param(pciehp_force, bool, 0644);

#define PCIE_MODULE_NAME "pciehp"

static struct slot *hp_to_slot(struct hotplug_slot *hotplug_slot)
{
	return (struct slot *)hotplug_slot->private_;
}

static void release_slot(struct hotplug_slot *hotplug_slot)
{
	struct slot *slot = hp_to_slot(hotplug_slot);

	ctrl_dbg(slot->ctrl, "%s: physical_slot = %s\n", __func__, hotplug_slot_name(hotplug_slot));
	kfree(hotplug_slot->ops);
	kfree(hotplug_slot->info);
	kfree(hotplug_slot);
}

static int set_attention_status(struct hotplug_slot *hotplug_slot, u8 status)
{
	struct slot *slot = hp_to_slot(hotplug_slot);

	ctrl_dbg(slot->ctrl, "%s: physical_slot = %s\n", __func__, slot_name(slot));
	pciehp_set_attention_status(slot, status);
	return 0;
}

static int enable_slot(struct hotplug_slot *hotplug_slot)
{
	struct slot *slot = hp_to_slot(hotplug_slot);

	ctrl_dbg(slot->ctrl, "%s: physical_slot = %s\n", __func__, slot_name(slot));
	return pciehp_sysfs_enable_slot(slot);
}

static int disable_slot(struct hotplug_slot *hotplug_slot)
{
	struct slot *slot = hp_to_slot(hotplug_slot);

	ctrl_dbg(slot->ctrl, "%s: physical_slot = %s\n", __func__, slot_name(slot));
	return pciehp_sysfs_disable_slot(slot);
}

static int get_power_status(struct hotplug_slot *hotplug_slot, u8 *value)
{
	struct slot *slot = hp_to_slot(hotplug_slot);

	ctrl_dbg(slot->ctrl, "%s: physical_slot = %s\n", __func__, slot_name(slot));
	pciehp_get_power_status(slot, value);
	return 0;
}

static int get_attention_status(struct hotplug_slot *hotplug_slot, u8 *value)
{
	struct slot *slot = hp_to_slot(hotplug_slot);

	ctrl_dbg(slot->ctrl, "%s: physical_slot = %s\n", __func__, slot_name(slot));
	pciehp_get_attention_status(slot, value);
	return 0;
}

static int get_latch_status(struct hotplug_slot *hotplug_slot, u8 *value)
{
	struct slot *slot = hp_to_slot(hotplug_slot);

	ctrl_dbg(slot->ctrl, "%s: physical_slot = %s\n", __func__, slot_name(slot));
	pciehp_get_latch_status(slot, value);
	return 0;
}

static int get_adapter_status(struct hotplug_slot *hotplug_slot, u8 *value)
{
	struct slot *slot = hp_to_slot(hotplug_slot);

	ctrl_dbg(slot->ctrl, "%s: physical_slot = %s\n", __func__, slot_name(slot));
	pciehp_get_adapter_status(slot, value);
	return 0;
}

static int reset_slot(struct hotplug_slot *hotplug_slot, int probe)
{
	struct slot *slot = hp_to_slot(hotplug_slot);

	ctrl_dbg(slot->ctrl, "%s: physical_slot = %s\n", __func__, slot_name(slot));
	return pciehp_reset_slot(slot, probe);
}

static int init_slot(struct controller *ctrl)
{
	struct slot *slot = ctrl->slot;
	struct hotplug_slot *hotplug = NULL;
	struct hotplug_slot_info *info = NULL;
	struct hotplug_slot_ops *ops = NULL;
	struct pci_bus *bus = ctrl->pcie->port->subordinate;
	char name[10];
	int retval = -ENOMEM;

	hotplug = (struct hotplug_slot *)kzalloc(sizeof(*hotplug), GFP_KERNEL);
	info = (struct hotplug_slot_info *)kzalloc(sizeof(*info), GFP_KERNEL);
	ops = (struct hotplug_slot_ops *)kzalloc(sizeof(*ops), GFP_KERNEL);
	if (!hotplug || !info || !ops)
		goto out;

	ops->enable_slot = enable_slot;
	ops->disable_slot = disable_slot;
	ops->get_power_status = get_power_status;
	ops->get_adapter_status = get_adapter_status;
	ops->reset_slot = reset_slot;
	if (MRL_SENS(ctrl))
		ops->get_latch_status = get_latch_status;
	if (ATTN_LED(ctrl)) {
		ops->get_attention_status = get_attention_status;
		ops->set_attention_status = set_attention_status;
	}

	hotplug->info = info;
	hotplug->private_ = slot;
	hotplug->release = release_slot;
	hotplug->ops = ops;
	slot->hotplug_slot = hotplug;
	snprintf(name, sizeof(name), "%u", PSN(ctrl));

	ctrl_dbg(ctrl, "Registering domain:bus:dev=%04x:%02x:00 sun=%x\n", pci_domain_nr(bus),
		 bus->number, PSN(ctrl));
	retval = pci_hp_register(hotplug, bus, 0, name);
	if (retval)
		ctrl_err(ctrl, "pci_hp_register failed with error %d\n", retval);
out:
	if (retval) {
		slot->hotplug_slot = NULL;
		kfree(ops);
		kfree(info);
		kfree(hotplug);
	}
	return retval;
}

static void cleanup_slot(struct controller *ctrl)
{
	pci_hp_deregister(ctrl->slot->hotplug_slot);
}

static int pciehp_probe(struct pcie_device *dev)
{
	int rc;
	struct controller *ctrl;
	struct slot *slot;
	u8 occupied, poweron;

	if (pciehp_force)
		dev_info(&dev->device, "Bypassing BIOS check for pciehp use on %s\n",
			 pci_name(dev->port));
	else if (pciehp_acpi_slot_detection_check(dev->port))
		goto err_out_none;

	if (!dev->port->subordinate) {
		dev_err(&dev->device, "Hotplug bridge without secondary bus, ignoring\n");
		goto err_out_none;
	}

	ctrl = pcie_init(dev);
	if (!ctrl) {
		dev_err(&dev->device, "Controller initialization failed\n");
		goto err_out_none;
	}
	set_service_data(dev, ctrl);

	rc = init_slot(ctrl);
	if (rc) {
		if (rc == -EBUSY)
			ctrl_warn(ctrl, "Slot already registered by another hotplug driver\n");
		else
			ctrl_err(ctrl, "Slot initialization failed\n");
		goto err_out_release_ctlr;
	}

	rc = pcie_init_notification(ctrl);
	if (rc) {
		ctrl_err(ctrl, "Notification initialization failed\n");
		goto err_out_free_ctrl_slot;
	}

	slot = ctrl->slot;
	pciehp_get_adapter_status(slot, &occupied);
	pciehp_get_power_status(slot, &poweron);
	if (occupied && pciehp_force) {
		mutex_lock(&slot->hotplug_lock);
		pciehp_enable_slot(slot);
		mutex_unlock(&slot->hotplug_lock);
	}
	// An empty slot left powered by firmware is switched off.
	if (!occupied && poweron && POWER_CTRL(ctrl))
		pciehp_power_off_slot(slot);
	return 0;

err_out_free_ctrl_slot:
	cleanup_slot(ctrl);
err_out_release_ctlr:
	pciehp_release_ctrl(ctrl);
	set_service_data(dev, NULL);
err_out_none:
	return -ENODEV;
}

static void pciehp_remove(struct pcie_device *dev)
{
	struct controller *ctrl = (struct controller *)get_service_data(dev);

	cleanup_slot(ctrl);
	pciehp_release_ctrl(ctrl);
}

static int pciehp_suspend(struct pcie_device *dev)
{
	(void)dev;
	return 0;
}

static int pciehp_resume(struct pcie_device *dev)
{
	struct controller *ctrl = (struct controller *)get_service_data(dev);
	struct slot *slot;
	u8 status;

	// Firmware may have reset Slot Control meanwhile.
	pcie_enable_notification(ctrl);
	slot = ctrl->slot;
	pciehp_get_adapter_status(slot, &status);
	mutex_lock(&slot->hotplug_lock);
	if (status)
		pciehp_enable_slot(slot);
	else
		pciehp_disable_slot(slot);
	mutex_unlock(&slot->hotplug_lock);
	return 0;
}

static struct pcie_port_service_driver hpdriver_portdrv = {
	.name = PCIE_MODULE_NAME,
	.probe = pciehp_probe,
	.remove = pciehp_remove,
	.suspend = pciehp_suspend,
	.resume = pciehp_resume,
	.port_type = PCIE_ANY_PORT,
	.service = PCIE_PORT_SERVICE_HP,
};

// For the suites: the service's own probe and remove on a port service they made.
int pciehp_probe_service(struct pcie_device *dev)
{
	return hpdriver_portdrv.probe(dev);
}

void pciehp_remove_service(struct pcie_device *dev)
{
	hpdriver_portdrv.remove(dev);
}

static int pcied_init(void)
{
	int retval;

	pciehp_acpi_slot_detection_init();
	retval = pcie_port_service_register(&hpdriver_portdrv);
	dbg("%s: pcie_port_service_register = %d\n", __func__, retval);
	printk(KERN_INFO "%s: PCI Express Hot Plug Controller Driver version: 0.4\n", PCIEHP_NAME);
	if (retval)
		dbg("%s: Failure to register service\n", __func__);
	return retval;
}
device_initcall(pcied_init);
