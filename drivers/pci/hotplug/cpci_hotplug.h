// The CompactPCI hot-plug framework, for one board-specific controller driver: it registers the
// controller and the buses whose slots it controls, and the framework registers each slot with
// the hot-plug core and reacts to the backplane's ENUM# signal from one kernel thread.
#pragma once
#include <norvo/pci_hotplug.h>

struct cpci_hp_controller_ops {
	int (*query_enum)(void);
	int (*enable_irq)(void);
	int (*disable_irq)(void);
	int (*check_irq)(void *dev_id);
	int (*hardware_test)(struct slot *slot, u32 value);
	u8 (*get_power)(struct slot *slot);
	int (*set_power)(struct slot *slot, int value);
};

struct cpci_hp_controller {
	unsigned int irq;               // 0: polled
	unsigned long irq_flags;
	char *devname;
	void *dev_id;
	char *name;
	struct cpci_hp_controller_ops *ops;
};

// One slot; `slot` is the framework's name for it (the native driver's is private to it).
struct slot {
	u8 number;
	unsigned int devfn;
	struct pci_bus *bus;
	struct pci_dev *dev;            // the configured function 0, referenced
	unsigned int extracting;        // an extraction request seen and not completed
	struct hotplug_slot *hotplug_slot;
	struct list_head slot_list;     // (list_rwsem)
};

#define CPCI_IRQ_SHARED 0x80       // irq_flags: check_irq must confirm the interrupt

static inline const char *slot_name(struct slot *slot)
{
	return hotplug_slot_name(slot->hotplug_slot);
}

extern "C" {
int cpci_hp_register_controller(struct cpci_hp_controller *controller);
int cpci_hp_unregister_controller(struct cpci_hp_controller *controller);
int cpci_hp_register_bus(struct pci_bus *bus, u8 first, u8 last);
int cpci_hp_unregister_bus(struct pci_bus *bus);
int cpci_hp_start(void);
int cpci_hp_stop(void);

// Hot-swap register access and configuration (cpci_hotplug_pci.cc).
u8 cpci_get_attention_status(struct slot *slot);
u8 cpci_get_latch_status(struct slot *slot);
u8 cpci_get_adapter_status(struct slot *slot);
u16 cpci_get_hs_csr(struct slot *slot);
int cpci_set_attention_status(struct slot *slot, int status);
int cpci_check_and_clear_ins(struct slot *slot);
int cpci_check_ext(struct slot *slot);
int cpci_clear_ext(struct slot *slot);
int cpci_led_on(struct slot *slot);
int cpci_led_off(struct slot *slot);
int cpci_configure_slot(struct slot *slot);
int cpci_unconfigure_slot(struct slot *slot);
}

// Hot-swap control and status register, at the capability + 2.
#define HS_CSR_OFFSET 2
#define HS_CSR_LOO 0x0008
#define HS_CSR_EXT 0x0040
#define HS_CSR_INS 0x0080
#define PCI_CAP_ID_CHSWP 0x06
