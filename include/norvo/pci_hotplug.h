// Physical PCI slots and the hot-plug core. A slot (drivers/pci/slot.cc) ties a device number on
// a bus to a name under /sys/bus/pci/slots; it lives as long as its kobject's references, and is
// created, renamed and destroyed under `pci_bus_sem` held for writing. A hot-plug controller
// driver describes each slot it drives with a `hotplug_slot` and its operations and registers it
// with the core (drivers/pci/hotplug/pci_hotplug_core.cc), which owns the slot's control files;
// `pci_hp_mutex` serialises registration.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/kobject.h>
#include <norvo/module.h>
#include <norvo/pci.h>

struct hotplug_slot;

struct pci_slot {
	struct pci_bus *bus;            // the bus the slot sits on
	struct list_head list;          // (pci_bus_sem) on bus->slots
	struct hotplug_slot *hotplug;   // (pci_hp_mutex) the owner; NULL for a firmware placeholder
	unsigned char number;           // device number 0-31; 0xff: a placeholder without one
	struct kobject kobj;            // in pci_slots_kset, named for the slot
};

#define PCI_SLOT_PLACEHOLDER 0xff

static inline const char *pci_slot_name(const struct pci_slot *slot)
{
	return slot->kobj.name;
}

struct pci_slot_attribute {
	struct attribute attr;
	ssize_t (*show)(struct pci_slot *slot, char *buf);
	ssize_t (*store)(struct pci_slot *slot, const char *buf, size_t len);
};

struct hotplug_slot_ops {
	struct module *owner;
	const char *mod_name;
	int (*enable_slot)(struct hotplug_slot *slot);
	int (*disable_slot)(struct hotplug_slot *slot);
	int (*set_attention_status)(struct hotplug_slot *slot, u8 value);
	int (*hardware_test)(struct hotplug_slot *slot, u32 value);
	int (*get_power_status)(struct hotplug_slot *slot, u8 *value);
	int (*get_attention_status)(struct hotplug_slot *slot, u8 *value);
	int (*get_latch_status)(struct hotplug_slot *slot, u8 *value);
	int (*get_adapter_status)(struct hotplug_slot *slot, u8 *value);
	int (*reset_slot)(struct hotplug_slot *slot, int probe);
};

// What the files show for a driver without the matching getter.
struct hotplug_slot_info {
	u8 power_status;
	u8 attention_status;
	u8 latch_status;
	u8 adapter_status;
};

struct hotplug_slot {
	struct hotplug_slot_ops *ops;
	struct hotplug_slot_info *info;
	void (*release)(struct hotplug_slot *slot);
	void *private_;                 // the driver's
	struct list_head slot_list;     // (pci_hp_mutex) on the core's list
	struct pci_slot *pci_slot;
};

static inline const char *hotplug_slot_name(const struct hotplug_slot *slot)
{
	return pci_slot_name(slot->pci_slot);
}

extern "C" {
extern struct kset *pci_slots_kset;

struct pci_slot *pci_create_slot(struct pci_bus *parent, int slot_nr, const char *name,
				 struct hotplug_slot *hotplug);
void pci_destroy_slot(struct pci_slot *slot);
void pci_hp_create_module_link(struct pci_slot *slot);
void pci_hp_remove_module_link(struct pci_slot *slot);
// Points dev->slot at the slot of its bus with its device number, if any (enumeration).
void pci_dev_assign_slot(struct pci_dev *dev);

int __pci_hp_register(struct hotplug_slot *slot, struct pci_bus *bus, int devnr, const char *name,
		      struct module *owner, const char *mod_name);
int pci_hp_deregister(struct hotplug_slot *slot);
int pci_hp_change_slot_info(struct hotplug_slot *slot, struct hotplug_slot_info *info);
int pci_hp_add_bridge(struct pci_dev *dev);
// The slot's driver's reset (the PCI core's slot reset): -ENOTTY without one.
int pci_hotplug_reset_slot(struct pci_slot *slot, int probe);

// The CompactPCI framework's start, called by the hot-plug core with its debug flag.
int cpci_hotplug_init(int debug);
}

#define pci_hp_register(slot, bus, devnr, name) \
	__pci_hp_register(slot, bus, devnr, name, THIS_MODULE, KBUILD_MODNAME)
