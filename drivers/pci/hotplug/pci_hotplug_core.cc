// The PCI hot-plug core: controller drivers register the slots they drive here, on top of the
// PCI slot objects, and each registered slot gets the control files its operations support
// ("power", "attention", "latch", "adapter", "test"). pci_hp_mutex serialises registration,
// deregistration and the name lookup; the files take no lock of their own, since the driver's
// module reference keeps it present and its operations lock for themselves.
#define MODULE_PARAM_PREFIX "pci_hotplug."
#include <norvo/pci_hotplug.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/kernel.h>
#include <norvo/moduleparam.h>
#include <norvo/mutex.h>
#include <norvo/printk.h>
#include <norvo/string.h>

#define MY_NAME "pci_hotplug"

static bool debug;
module_param(debug, bool, 0644);

#define dbg(fmt, ...)                                                                \
	do {                                                                         \
		if (debug)                                                           \
			printk(KERN_DEBUG "%s: %s: " fmt, MY_NAME, __func__, ##__VA_ARGS__); \
	} while (0)

static LIST_HEAD(pci_hotplug_slot_list);
static DEFINE_MUTEX(pci_hp_mutex);

// ---- control files ---------------------------------------------------------------------------

// A getter's value, or the info byte for a driver without one, with the owner pinned.
static ssize_t get_status(struct hotplug_slot *slot, int (*get)(struct hotplug_slot *, u8 *),
			  u8 fallback, char *buf)
{
	u8 value = fallback;
	int retval = 0;

	if (!try_module_get(slot->ops->owner))
		return -ENODEV;
	if (get)
		retval = get(slot, &value);
	module_put(slot->ops->owner);
	if (retval)
		return retval;
	return sprintf(buf, "%d\n", value);
}

static ssize_t power_read_file(struct pci_slot *pci_slot, char *buf)
{
	struct hotplug_slot *slot = pci_slot->hotplug;

	return get_status(slot, slot->ops->get_power_status, slot->info->power_status, buf);
}

static ssize_t power_write_file(struct pci_slot *pci_slot, const char *buf, size_t count)
{
	struct hotplug_slot *slot = pci_slot->hotplug;
	unsigned long lpower;
	u8 power;
	int retval = 0;

	lpower = simple_strtoul(buf, NULL, 10);
	power = (u8)(lpower & 0xff);
	dbg("power = %d\n", power);
	if (!try_module_get(slot->ops->owner))
		return -ENODEV;
	switch (power) {
	case 0:
		if (slot->ops->disable_slot)
			retval = slot->ops->disable_slot(slot);
		break;
	case 1:
		if (slot->ops->enable_slot)
			retval = slot->ops->enable_slot(slot);
		break;
	default:
		printk(KERN_ERR "%s: Illegal value specified for power\n", MY_NAME);
		retval = -EINVAL;
	}
	module_put(slot->ops->owner);
	return retval ? retval : (ssize_t)count;
}

static ssize_t attention_read_file(struct pci_slot *pci_slot, char *buf)
{
	struct hotplug_slot *slot = pci_slot->hotplug;

	return get_status(slot, slot->ops->get_attention_status, slot->info->attention_status, buf);
}

static ssize_t attention_write_file(struct pci_slot *pci_slot, const char *buf, size_t count)
{
	struct hotplug_slot *slot = pci_slot->hotplug;
	u8 attention = (u8)(simple_strtoul(buf, NULL, 10) & 0xff);
	int retval = 0;

	dbg(" - attention = %d\n", attention);
	if (!try_module_get(slot->ops->owner))
		return -ENODEV;
	if (slot->ops->set_attention_status)
		retval = slot->ops->set_attention_status(slot, attention);
	module_put(slot->ops->owner);
	return retval ? retval : (ssize_t)count;
}

static ssize_t latch_read_file(struct pci_slot *pci_slot, char *buf)
{
	struct hotplug_slot *slot = pci_slot->hotplug;

	return get_status(slot, slot->ops->get_latch_status, slot->info->latch_status, buf);
}

static ssize_t presence_read_file(struct pci_slot *pci_slot, char *buf)
{
	struct hotplug_slot *slot = pci_slot->hotplug;

	return get_status(slot, slot->ops->get_adapter_status, slot->info->adapter_status, buf);
}

static ssize_t test_write_file(struct pci_slot *pci_slot, const char *buf, size_t count)
{
	struct hotplug_slot *slot = pci_slot->hotplug;
	u32 test = (u32)simple_strtoul(buf, NULL, 10);
	int retval = 0;

	dbg("test = %d\n", test);
	if (!try_module_get(slot->ops->owner))
		return -ENODEV;
	if (slot->ops->hardware_test)
		retval = slot->ops->hardware_test(slot, test);
	module_put(slot->ops->owner);
	return retval ? retval : (ssize_t)count;
}

static struct pci_slot_attribute hotplug_slot_attr_power = {
	.attr = { .name = "power", .mode = 0644 },
	.show = power_read_file, .store = power_write_file,
};
static struct pci_slot_attribute hotplug_slot_attr_attention = {
	.attr = { .name = "attention", .mode = 0644 },
	.show = attention_read_file, .store = attention_write_file,
};
static struct pci_slot_attribute hotplug_slot_attr_latch = {
	.attr = { .name = "latch", .mode = 0444 }, .show = latch_read_file,
};
static struct pci_slot_attribute hotplug_slot_attr_presence = {
	.attr = { .name = "adapter", .mode = 0444 }, .show = presence_read_file,
};
static struct pci_slot_attribute hotplug_slot_attr_test = {
	.attr = { .name = "test", .mode = 0644 }, .store = test_write_file,
};

static bool has_power_file(const struct hotplug_slot *slot)
{
	return slot->ops->enable_slot || slot->ops->disable_slot || slot->ops->get_power_status;
}

static bool has_attention_file(const struct hotplug_slot *slot)
{
	return slot->ops->set_attention_status || slot->ops->get_attention_status;
}

static bool has_latch_file(const struct hotplug_slot *slot)
{
	return slot->ops->get_latch_status;
}

static bool has_adapter_file(const struct hotplug_slot *slot)
{
	return slot->ops->get_adapter_status;
}

static bool has_test_file(const struct hotplug_slot *slot)
{
	return slot->ops->hardware_test;
}

// The files in creation order; removal goes the other way.
static const struct {
	struct pci_slot_attribute *attr;
	bool (*present)(const struct hotplug_slot *slot);
} hotplug_slot_files[] = {
	{ &hotplug_slot_attr_power, has_power_file },
	{ &hotplug_slot_attr_attention, has_attention_file },
	{ &hotplug_slot_attr_latch, has_latch_file },
	{ &hotplug_slot_attr_presence, has_adapter_file },
	{ &hotplug_slot_attr_test, has_test_file },
};

// Removes the files below index n that the slot has, last first.
static void fs_remove_slot_files(struct hotplug_slot *slot, int n)
{
	struct pci_slot *pci_slot = slot->pci_slot;

	for (int i = n - 1; i >= 0; i--) {
		if (hotplug_slot_files[i].present(slot))
			sysfs_remove_file(&pci_slot->kobj, &hotplug_slot_files[i].attr->attr);
	}
}

static int fs_add_slot(struct pci_slot *pci_slot)
{
	struct hotplug_slot *slot = pci_slot->hotplug;
	int n = (int)ARRAY_SIZE(hotplug_slot_files);

	pci_hp_create_module_link(pci_slot);
	for (int i = 0; i < n; i++) {
		int retval;

		if (!hotplug_slot_files[i].present(slot))
			continue;
		retval = sysfs_create_file(&pci_slot->kobj, &hotplug_slot_files[i].attr->attr);
		if (retval) {
			fs_remove_slot_files(slot, i);
			pci_hp_remove_module_link(pci_slot);
			return retval;
		}
	}
	return 0;
}

static void fs_remove_slot(struct pci_slot *pci_slot)
{
	fs_remove_slot_files(pci_slot->hotplug, (int)ARRAY_SIZE(hotplug_slot_files));
	pci_hp_remove_module_link(pci_slot);
}

// ---- registration ----------------------------------------------------------------------------

static struct hotplug_slot *get_slot_from_name(const char *name)
{
	struct hotplug_slot *slot;

	list_for_each_entry(slot, &pci_hotplug_slot_list, slot_list) {
		if (strcmp(hotplug_slot_name(slot), name) == 0)
			return slot;
	}
	return NULL;
}

int __pci_hp_register(struct hotplug_slot *slot, struct pci_bus *bus, int devnr, const char *name,
		      struct module *owner, const char *mod_name)
{
	struct pci_slot *pci_slot;
	int result;

	if (!slot)
		return -ENODEV;
	if (!slot->info || !slot->ops)
		return -EINVAL;
	if (!slot->release) {
		dbg("Why are you trying to register a hotplug slot without a proper release function?\n");
		return -EINVAL;
	}
	slot->ops->owner = owner;
	slot->ops->mod_name = mod_name;

	mutex_lock(&pci_hp_mutex);
	// A slot firmware described already is taken over and renamed; one another driver owns is
	// refused with -EBUSY.
	pci_slot = pci_create_slot(bus, devnr, name, slot);
	if (IS_ERR(pci_slot)) {
		result = (int)PTR_ERR(pci_slot);
		goto out;
	}
	slot->pci_slot = pci_slot;
	pci_slot->hotplug = slot;
	list_add(&slot->slot_list, &pci_hotplug_slot_list);
	result = fs_add_slot(pci_slot);
	if (result) {
		list_del(&slot->slot_list);
		pci_slot->hotplug = NULL;
		pci_destroy_slot(pci_slot);
		goto out;
	}
	kobject_uevent(&pci_slot->kobj, KOBJ_ADD);
	dbg("Added slot %s to the list\n", name);
out:
	mutex_unlock(&pci_hp_mutex);
	return result;
}

int pci_hp_deregister(struct hotplug_slot *slot)
{
	struct hotplug_slot *temp;
	struct pci_slot *pci_slot;

	if (!slot)
		return -ENODEV;
	mutex_lock(&pci_hp_mutex);
	// A slot that was never registered has no PCI slot to be named by.
	temp = slot->pci_slot ? get_slot_from_name(hotplug_slot_name(slot)) : NULL;
	if (temp != slot) {
		mutex_unlock(&pci_hp_mutex);
		return -ENODEV;
	}
	list_del(&slot->slot_list);
	pci_slot = slot->pci_slot;
	fs_remove_slot(pci_slot);
	dbg("Removed slot %s from the list\n", hotplug_slot_name(slot));
	slot->release(slot);
	pci_slot->hotplug = NULL;
	pci_destroy_slot(pci_slot);
	mutex_unlock(&pci_hp_mutex);
	return 0;
}

int pci_hp_change_slot_info(struct hotplug_slot *slot, struct hotplug_slot_info *info)
{
	if (!slot || !info)
		return -ENODEV;
	memcpy(slot->info, info, sizeof(*info));
	return 0;
}

int pci_hp_add_bridge(struct pci_dev *dev)
{
	struct pci_bus *parent = dev->bus;
	int pass, busnr, start = (int)parent->busn_res.start;
	int end = (int)parent->busn_res.end;

	for (busnr = start; busnr <= end; busnr++) {
		if (!pci_find_bus(pci_domain_nr(parent), busnr))
			break;
	}
	if (busnr-- > end) {
		printk(KERN_ERR "No bus number available for hot-added bridge %s\n", pci_name(dev));
		return -1;
	}
	for (pass = 0; pass < 2; pass++)
		busnr = pci_scan_bridge(parent, dev, busnr, pass);
	if (!dev->subordinate)
		return -1;
	return 0;
}

int pci_hotplug_reset_slot(struct pci_slot *slot, int probe)
{
	struct hotplug_slot *hotplug = slot ? slot->hotplug : NULL;
	int rc;

	if (!hotplug || !try_module_get(hotplug->ops->owner))
		return -ENOTTY;
	rc = hotplug->ops->reset_slot ? hotplug->ops->reset_slot(hotplug, probe) : -ENOTTY;
	module_put(hotplug->ops->owner);
	return rc;
}

static int pci_hotplug_init(void)
{
	int result;

	result = cpci_hotplug_init(debug);
	if (result) {
		printk(KERN_ERR "%s: cpci_hotplug_init with error %d\n", MY_NAME, result);
		return result;
	}
	printk(KERN_INFO "%s: PCI Hot Plug PCI Core version: 0.5\n", MY_NAME);
	return result;
}
device_initcall(pci_hotplug_init);
