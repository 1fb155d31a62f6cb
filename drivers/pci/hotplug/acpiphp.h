// The ACPI hot-plug driver's records: a bridge per PCI bus with an ACPI companion, a slot per
// device number found below it, a function per namespace object with _ADR. The ACPI hot-plug
// context lock guards the contexts, their counts and is_going_away.
#pragma once
#include <norvo/acpiphp.h>
#include <norvo/pci.h>
#include <norvo/pci_hotplug.h>
#include <norvo/kref.h>
#include <norvo/list.h>
#include <acpi/acpi_bus.h>

struct acpiphp_slot;
struct acpiphp_context;

// A slot's registration with the hot-plug core.
struct slot {
	struct hotplug_slot *hotplug_slot;
	struct acpiphp_slot *acpi_slot;
	struct hotplug_slot_info info;
	unsigned int sun;
};

static inline const char *slot_name(struct slot *slot)
{
	return hotplug_slot_name(slot->hotplug_slot);
}

struct acpiphp_bridge {
	struct list_head list;          // (bridge_mutex) on bridge_list
	struct list_head slots;
	struct kref ref;
	struct acpiphp_context *context; // the bridge device's own; none for a root bus
	int nr_slots;
	struct pci_bus *pci_bus;
	struct pci_dev *pci_dev;        // referenced; none for a root bus
	bool is_going_away;
};

#define SLOT_ENABLED 0x00000001
#define SLOT_IS_GOING_AWAY 0x00000002

struct acpiphp_slot {
	struct list_head node;
	struct pci_bus *bus;
	struct list_head funcs;
	struct slot *slot;
	u8 device;
	u32 flags;
};

#define FUNC_HAS_STA 0x00000001
#define FUNC_HAS_EJ0 0x00000002

struct acpiphp_func {
	struct acpiphp_bridge *parent;
	struct acpiphp_slot *slot;
	struct list_head sibling;
	u8 function;
	u32 flags;
};

struct acpiphp_context {
	struct acpi_hotplug_context hp;
	struct acpiphp_func func;
	struct acpiphp_bridge *bridge;  // the bridge below this function, if it is one
	unsigned int refcount;
};

struct acpiphp_root_context {
	struct acpi_hotplug_context hp;
	struct acpiphp_bridge *root_bridge;
};

static inline struct acpiphp_context *to_acpiphp_context(struct acpi_hotplug_context *hp)
{
	return container_of(hp, struct acpiphp_context, hp);
}

static inline struct acpiphp_context *func_to_context(struct acpiphp_func *func)
{
	return container_of(func, struct acpiphp_context, func);
}

static inline struct acpi_device *func_to_acpi_device(struct acpiphp_func *func)
{
	return func_to_context(func)->hp.self;
}

static inline acpi_handle func_to_handle(struct acpiphp_func *func)
{
	return func_to_acpi_device(func)->handle;
}

struct acpiphp_attention_info {
	int (*set_attn)(struct hotplug_slot *slot, u8 status);
	int (*get_attn)(struct hotplug_slot *slot, u8 *status);
	struct module *owner;
};

extern "C" {
// acpiphp_core.cc
int acpiphp_register_attention(struct acpiphp_attention_info *info);
int acpiphp_unregister_attention(struct acpiphp_attention_info *info);
int acpiphp_register_hotplug_slot(struct acpiphp_slot *slot, unsigned int sun);
void acpiphp_unregister_hotplug_slot(struct acpiphp_slot *slot);

// acpiphp_pcihp.cc: the slots of this PCIe port belong to the native driver.
bool acpiphp_native_slot(struct pci_dev *bridge);

// acpiphp_glue.cc
int acpiphp_enable_slot(struct acpiphp_slot *slot);
int acpiphp_disable_slot(struct acpiphp_slot *slot);
u8 acpiphp_get_power_status(struct acpiphp_slot *slot);
u8 acpiphp_get_latch_status(struct acpiphp_slot *slot);
u8 acpiphp_get_adapter_status(struct acpiphp_slot *slot);
int acpiphp_hotplug_notify(struct acpi_device *adev, u32 type);
void acpiphp_post_dock_fixup(struct acpi_device *adev);
}
