// Physical PCI slots: one directory under /sys/bus/pci/slots per slot that firmware describes or
// a hot-plug controller registers, named uniquely, showing the slot's bus address and speeds.
// Every device of the slot's bus with the slot's device number points at it while it lives.
// Creation, renaming and destruction hold pci_bus_sem for writing; the last reference may only go
// inside pci_destroy_slot's write section, where the release unlinks the slot from its bus.
#include <norvo/pci_hotplug.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/init.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include "pci.h"

struct kset *pci_slots_kset;

#define to_pci_slot(k) container_of(k, struct pci_slot, kobj)
#define to_pci_slot_attr(a) container_of(a, struct pci_slot_attribute, attr)

static ssize_t pci_slot_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct pci_slot *slot = to_pci_slot(kobj);
	struct pci_slot_attribute *attribute = to_pci_slot_attr(attr);

	return attribute->show ? attribute->show(slot, buf) : -EIO;
}

static ssize_t pci_slot_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf,
				   size_t len)
{
	struct pci_slot *slot = to_pci_slot(kobj);
	struct pci_slot_attribute *attribute = to_pci_slot_attr(attr);

	return attribute->store ? attribute->store(slot, buf, len) : -EIO;
}

static const struct sysfs_ops pci_slot_sysfs_ops = {
	.show = pci_slot_attr_show,
	.store = pci_slot_attr_store,
};

static ssize_t address_read_file(struct pci_slot *slot, char *buf)
{
	if (slot->number == PCI_SLOT_PLACEHOLDER)
		return sprintf(buf, "%04x:%02x\n", pci_domain_nr(slot->bus), slot->bus->number);
	return sprintf(buf, "%04x:%02x:%02x\n", pci_domain_nr(slot->bus), slot->bus->number,
		       slot->number);
}

// Indexed by a bus's speed code; the codes 5-8 are never assigned and show as unknown.
static const char *const pci_bus_speed_strings[] = {
	"33 MHz PCI",          // 0x00
	"66 MHz PCI",          // 0x01
	"66 MHz PCI-X",        // 0x02
	"100 MHz PCI-X",       // 0x03
	"133 MHz PCI-X",       // 0x04
	NULL,                  // 0x05
	NULL,                  // 0x06
	NULL,                  // 0x07
	NULL,                  // 0x08
	"66 MHz PCI-X 266",    // 0x09
	"100 MHz PCI-X 266",   // 0x0a
	"133 MHz PCI-X 266",   // 0x0b
	"Unknown AGP",         // 0x0c
	"1x AGP",              // 0x0d
	"2x AGP",              // 0x0e
	"4x AGP",              // 0x0f
	"8x AGP",              // 0x10
	"66 MHz PCI-X 533",    // 0x11
	"100 MHz PCI-X 533",   // 0x12
	"133 MHz PCI-X 533",   // 0x13
	"2.5 GT/s PCIe",       // 0x14
	"5.0 GT/s PCIe",       // 0x15
	"8.0 GT/s PCIe",       // 0x16
};

static ssize_t bus_speed_read(unsigned char speed, char *buf)
{
	const char *s = "Unknown";

	if (speed < ARRAY_SIZE(pci_bus_speed_strings) && pci_bus_speed_strings[speed])
		s = pci_bus_speed_strings[speed];
	return sprintf(buf, "%s\n", s);
}

static ssize_t max_speed_read_file(struct pci_slot *slot, char *buf)
{
	return bus_speed_read(slot->bus->max_bus_speed, buf);
}

static ssize_t cur_speed_read_file(struct pci_slot *slot, char *buf)
{
	return bus_speed_read(slot->bus->cur_bus_speed, buf);
}

static void pci_slot_release(struct kobject *kobj)
{
	struct pci_dev *dev;
	struct pci_slot *slot = to_pci_slot(kobj);

	dev_dbg(&slot->bus->dev, "dev %02x, released physical slot %s\n", slot->number,
		pci_slot_name(slot));
	list_for_each_entry(dev, &slot->bus->devices, bus_list) {
		if (PCI_SLOT(dev->devfn) == slot->number)
			dev->slot = NULL;
	}
	list_del(&slot->list);
	kfree(slot);
}

static struct pci_slot_attribute pci_slot_attr_address = {
	.attr = { .name = "address", .mode = 0444 }, .show = address_read_file,
};
static struct pci_slot_attribute pci_slot_attr_max_speed = {
	.attr = { .name = "max_bus_speed", .mode = 0444 }, .show = max_speed_read_file,
};
static struct pci_slot_attribute pci_slot_attr_cur_speed = {
	.attr = { .name = "cur_bus_speed", .mode = 0444 }, .show = cur_speed_read_file,
};

static struct attribute *pci_slot_default_attrs[] = {
	&pci_slot_attr_address.attr,
	&pci_slot_attr_max_speed.attr,
	&pci_slot_attr_cur_speed.attr,
	NULL,
};

static struct kobj_type pci_slot_ktype = {
	.release = pci_slot_release,
	.sysfs_ops = &pci_slot_sysfs_ops,
	.default_attrs = pci_slot_default_attrs,
};

// The first of name, "name-1", "name-2", ... that no slot has: allocated, or NULL.
static char *make_slot_name(const char *name)
{
	char *new_name;
	size_t len, max, dup;

	new_name = kstrdup(name, GFP_KERNEL);
	if (!new_name)
		return NULL;
	// Room for the name, a dash and a one-digit suffix; it grows with each digit the suffix gains.
	len = strlen(name) + 2;
	max = 1;
	dup = 1;
	for (;;) {
		struct kobject *dup_slot = kset_find_obj(pci_slots_kset, new_name);

		if (!dup_slot)
			break;
		kobject_put(dup_slot);
		if (dup == max) {
			len++;
			max *= 10;
			kfree(new_name);
			new_name = (char *)kmalloc(len, GFP_KERNEL);
			if (!new_name)
				break;
		}
		snprintf(new_name, len, "%s-%zu", name, dup++);
	}
	return new_name;
}

static int rename_slot(struct pci_slot *slot, const char *name)
{
	int result;
	char *slot_name;

	if (strcmp(pci_slot_name(slot), name) == 0)
		return 0;
	slot_name = make_slot_name(name);
	if (!slot_name)
		return -ENOMEM;
	result = kobject_rename(&slot->kobj, slot_name);
	kfree(slot_name);
	return result;
}

static struct pci_slot *get_slot(struct pci_bus *parent, int slot_nr)
{
	struct pci_slot *slot;

	// The caller holds pci_bus_sem for writing, under which the last reference goes too: a
	// slot still on the list still has one.
	list_for_each_entry(slot, &parent->slots, list) {
		if (slot->number == slot_nr) {
			kobject_get(&slot->kobj);
			return slot;
		}
	}
	return NULL;
}

struct pci_slot *pci_create_slot(struct pci_bus *parent, int slot_nr, const char *name,
				 struct hotplug_slot *hotplug)
{
	struct pci_dev *dev;
	struct pci_slot *slot;
	char *slot_name = NULL;
	int err = 0;

	down_write(&pci_bus_sem);
	if (slot_nr == -1)
		goto placeholder;
	slot = get_slot(parent, slot_nr);
	if (slot) {
		if (hotplug) {
			if (slot->hotplug) {
				err = -EBUSY;
			} else {
				err = rename_slot(slot, name);
			}
			if (err) {
				kobject_put(&slot->kobj);
				slot = (struct pci_slot *)ERR_PTR(err);
			}
		}
		goto out;
	}

placeholder:
	slot = (struct pci_slot *)kzalloc(sizeof(*slot), GFP_KERNEL);
	if (!slot) {
		slot = (struct pci_slot *)ERR_PTR(-ENOMEM);
		goto out;
	}
	slot->bus = parent;
	slot->number = (unsigned char)slot_nr;
	slot->kobj.kset = pci_slots_kset;
	slot_name = make_slot_name(name);
	if (!slot_name) {
		kfree(slot);
		slot = (struct pci_slot *)ERR_PTR(-ENOMEM);
		goto out;
	}
	// The release unlinks the slot from its bus: link it first, so that a failed add's put
	// finds it there.
	INIT_LIST_HEAD(&slot->list);
	list_add(&slot->list, &parent->slots);
	err = kobject_init_and_add(&slot->kobj, &pci_slot_ktype, NULL, "%s", slot_name);
	if (err) {
		kobject_put(&slot->kobj);
		slot = (struct pci_slot *)ERR_PTR(err);
		goto out;
	}
	list_for_each_entry(dev, &parent->devices, bus_list) {
		if (PCI_SLOT(dev->devfn) == slot->number)
			dev->slot = slot;
	}
	dev_dbg(&parent->dev, "dev %02x, created physical slot %s\n", slot->number, slot_name);
out:
	kfree(slot_name);
	up_write(&pci_bus_sem);
	return slot;
}

void pci_destroy_slot(struct pci_slot *slot)
{
	dev_dbg(&slot->bus->dev, "dev %02x, dec refcount to %d\n", slot->number,
		(int)atomic_read(&slot->kobj.kref.refcount) - 1);
	down_write(&pci_bus_sem);
	kobject_put(&slot->kobj);
	up_write(&pci_bus_sem);
}

void pci_dev_assign_slot(struct pci_dev *dev)
{
	struct pci_slot *slot;

	list_for_each_entry(slot, &dev->bus->slots, list) {
		if (PCI_SLOT(dev->devfn) == slot->number)
			dev->slot = slot;
	}
}

void pci_hp_create_module_link(struct pci_slot *slot)
{
	struct hotplug_slot *hotplug = slot->hotplug;
	struct kobject *kobj;
	int ret;

	if (!hotplug || !hotplug->ops || !hotplug->ops->mod_name || !module_kset)
		return;
	kobj = kset_find_obj(module_kset, hotplug->ops->mod_name);
	if (!kobj)
		return;
	ret = sysfs_create_link(&slot->kobj, kobj, "module");
	if (ret)
		dev_err(&slot->bus->dev, "Error creating sysfs link (%d)\n", ret);
	kobject_put(kobj);
}

void pci_hp_remove_module_link(struct pci_slot *slot)
{
	sysfs_remove_link(&slot->kobj, "module");
}

static int pci_slot_init(void)
{
	struct kset *pci_bus_kset = bus_get_kset(&pci_bus_type);

	pci_slots_kset = pci_bus_kset ? kset_create_and_add("slots", NULL, &pci_bus_kset->kobj) : NULL;
	if (!pci_slots_kset) {
		pr_err("PCI: Slot initialization failure\n");
		return -ENOMEM;
	}
	return 0;
}
// Before acpi_init: the ACPI host bridges add their root buses, and with them their slots.
arch_initcall(pci_slot_init);
