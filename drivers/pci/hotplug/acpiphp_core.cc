// The ACPI hot-plug driver's face to the hot-plug core: one registration per ejectable slot,
// its operations, and the optional attention-indicator provider a platform driver may add.
#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "acpiphp."
#define pr_fmt(fmt) "acpiphp: " fmt
#include "acpiphp.h"
#include <norvo/module.h>
#include <norvo/moduleparam.h>
#include <norvo/mutex.h>
#include <norvo/printk.h>
#include <norvo/slab.h>
#include <norvo/string.h>

#define SLOT_NAME_SIZE 21 // "%u" of a u64 and its NUL

bool acpiphp_disabled;
module_param_named(disable, acpiphp_disabled, bool, 0444);

static DEFINE_MUTEX(attention_lock);
static struct acpiphp_attention_info *attention_info;

int acpiphp_register_attention(struct acpiphp_attention_info *info)
{
	int retval = -EINVAL;

	if (!info || !info->owner || !info->set_attn || !info->get_attn)
		return -EINVAL;
	mutex_lock(&attention_lock);
	if (!attention_info) {
		attention_info = info;
		retval = 0;
	}
	mutex_unlock(&attention_lock);
	return retval;
}

int acpiphp_unregister_attention(struct acpiphp_attention_info *info)
{
	int retval = -EINVAL;

	mutex_lock(&attention_lock);
	if (info && attention_info == info) {
		attention_info = NULL;
		retval = 0;
	}
	mutex_unlock(&attention_lock);
	return retval;
}

static struct slot *to_slot(struct hotplug_slot *hotplug_slot)
{
	return (struct slot *)hotplug_slot->private_;
}

static int enable_slot(struct hotplug_slot *hotplug_slot)
{
	struct slot *slot = to_slot(hotplug_slot);

	pr_debug("%s - physical_slot = %s\n", "enable_slot", slot_name(slot));
	return acpiphp_enable_slot(slot->acpi_slot);
}

static int disable_slot(struct hotplug_slot *hotplug_slot)
{
	struct slot *slot = to_slot(hotplug_slot);

	pr_debug("%s - physical_slot = %s\n", "disable_slot", slot_name(slot));
	return acpiphp_disable_slot(slot->acpi_slot);
}

// The provider is called with its module pinned; one whose module is going is forgotten.
static struct acpiphp_attention_info *pin_attention(void)
{
	struct acpiphp_attention_info *info;

	mutex_lock(&attention_lock);
	info = attention_info;
	if (info && !try_module_get(info->owner)) {
		attention_info = NULL;
		info = NULL;
	}
	mutex_unlock(&attention_lock);
	return info;
}

static int set_attention_status(struct hotplug_slot *hotplug_slot, u8 status)
{
	struct acpiphp_attention_info *info;
	int retval;

	pr_debug("%s - physical_slot = %s\n", "set_attention_status",
		 slot_name(to_slot(hotplug_slot)));
	info = pin_attention();
	if (!info)
		return -ENODEV;
	retval = info->set_attn(hotplug_slot, status);
	module_put(info->owner);
	return retval;
}

static int get_power_status(struct hotplug_slot *hotplug_slot, u8 *value)
{
	struct slot *slot = to_slot(hotplug_slot);

	pr_debug("%s - physical_slot = %s\n", "get_power_status", slot_name(slot));
	*value = acpiphp_get_power_status(slot->acpi_slot);
	return 0;
}

static int get_attention_status(struct hotplug_slot *hotplug_slot, u8 *value)
{
	struct acpiphp_attention_info *info;
	int retval;

	pr_debug("%s - physical_slot = %s\n", "get_attention_status",
		 slot_name(to_slot(hotplug_slot)));
	info = pin_attention();
	if (!info)
		return -EINVAL;
	retval = info->get_attn(hotplug_slot, value);
	module_put(info->owner);
	return retval;
}

static int get_latch_status(struct hotplug_slot *hotplug_slot, u8 *value)
{
	struct slot *slot = to_slot(hotplug_slot);

	pr_debug("%s - physical_slot = %s\n", "get_latch_status", slot_name(slot));
	*value = acpiphp_get_latch_status(slot->acpi_slot);
	return 0;
}

static int get_adapter_status(struct hotplug_slot *hotplug_slot, u8 *value)
{
	struct slot *slot = to_slot(hotplug_slot);

	pr_debug("%s - physical_slot = %s\n", "get_adapter_status", slot_name(slot));
	*value = acpiphp_get_adapter_status(slot->acpi_slot);
	return 0;
}

static struct hotplug_slot_ops acpi_hotplug_slot_ops = {
	.owner = NULL,
	.mod_name = NULL,
	.enable_slot = enable_slot,
	.disable_slot = disable_slot,
	.set_attention_status = set_attention_status,
	.hardware_test = NULL,
	.get_power_status = get_power_status,
	.get_attention_status = get_attention_status,
	.get_latch_status = get_latch_status,
	.get_adapter_status = get_adapter_status,
	.reset_slot = NULL,
};

static void release_slot(struct hotplug_slot *hotplug_slot)
{
	struct slot *slot = to_slot(hotplug_slot);

	kfree(slot->hotplug_slot);
	kfree(slot);
}

int acpiphp_register_hotplug_slot(struct acpiphp_slot *acpiphp_slot, unsigned int sun)
{
	struct slot *slot;
	char name[SLOT_NAME_SIZE];
	int retval;

	slot = (struct slot *)kzalloc(sizeof(*slot), GFP_KERNEL);
	if (!slot)
		return -ENOMEM;
	slot->hotplug_slot = (struct hotplug_slot *)kzalloc(sizeof(*slot->hotplug_slot), GFP_KERNEL);
	if (!slot->hotplug_slot) {
		kfree(slot);
		return -ENOMEM;
	}
	slot->hotplug_slot->info = &slot->info;
	slot->hotplug_slot->private_ = slot;
	slot->hotplug_slot->release = release_slot;
	slot->hotplug_slot->ops = &acpi_hotplug_slot_ops;
	slot->acpi_slot = acpiphp_slot;
	slot->hotplug_slot->info->power_status = acpiphp_get_power_status(acpiphp_slot);
	slot->hotplug_slot->info->attention_status = 0;
	slot->hotplug_slot->info->latch_status = acpiphp_get_latch_status(acpiphp_slot);
	slot->hotplug_slot->info->adapter_status = acpiphp_get_adapter_status(acpiphp_slot);
	acpiphp_slot->slot = slot;
	slot->sun = sun;
	snprintf(name, SLOT_NAME_SIZE, "%u", sun);

	retval = __pci_hp_register(slot->hotplug_slot, acpiphp_slot->bus, acpiphp_slot->device,
				   name, THIS_MODULE, "acpiphp");
	if (retval) {
		// Another driver holding the slot is the caller's to report.
		if (retval != -EBUSY)
			pr_err("pci_hp_register failed with error %d\n", retval);
		kfree(slot->hotplug_slot);
		kfree(slot);
		acpiphp_slot->slot = NULL;
		return retval;
	}
	pr_info("Slot [%s] registered\n", slot_name(slot));
	return 0;
}

void acpiphp_unregister_hotplug_slot(struct acpiphp_slot *acpiphp_slot)
{
	struct slot *slot = acpiphp_slot->slot;
	int retval;

	pr_info("Slot [%s] unregistered\n", slot_name(slot));
	acpiphp_slot->slot = NULL;
	retval = pci_hp_deregister(slot->hotplug_slot);
	if (retval)
		pr_err("pci_hp_deregister failed with error %d\n", retval);
}

void acpiphp_init(void)
{
	pr_info("ACPI Hot Plug PCI Controller Driver version: 0.5%s\n",
		acpiphp_disabled ? ", disabled by user; please report a bug" : "");
}
