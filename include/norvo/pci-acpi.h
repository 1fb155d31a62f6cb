// Where PCI meets the ACPI namespace: the host bridges the firmware describes and the features
// it hands to the operating system, each function's companion object, the firmware's hot-plug
// settings, and the interrupt routes of _PRT with their link devices.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/ioport.h>
#include <norvo/pci.h>
#include <norvo/acpi.h>
#include <acpi/acpi_bus.h>

// PCI _OSC support word.
#define OSC_PCI_EXT_CONFIG_SUPPORT 0x01
#define OSC_PCI_ASPM_SUPPORT 0x02
#define OSC_PCI_CLOCK_PM_SUPPORT 0x04
#define OSC_PCI_SEGMENT_GROUPS_SUPPORT 0x08
#define OSC_PCI_MSI_SUPPORT 0x10
#define OSC_PCI_SUPPORT_MASKS 0x1f
// PCI _OSC control word.
#define OSC_PCI_EXPRESS_NATIVE_HP_CONTROL 0x01
#define OSC_PCI_SHPC_NATIVE_HP_CONTROL 0x02
#define OSC_PCI_EXPRESS_PME_CONTROL 0x04
#define OSC_PCI_EXPRESS_AER_CONTROL 0x08
#define OSC_PCI_EXPRESS_CAPABILITY_CONTROL 0x10
#define OSC_PCI_CONTROL_MASKS 0x1f

// The FADT's IA-PC boot flags that veto MSI and ASPM.
#define ACPI_FADT_NO_MSI (1u << 3)
#define ACPI_FADT_NO_ASPM (1u << 4)

// What the operating system must support before it asks for any control.
#define ACPI_PCIE_REQ_SUPPORT                                                                  \
	(OSC_PCI_EXT_CONFIG_SUPPORT | OSC_PCI_ASPM_SUPPORT | OSC_PCI_CLOCK_PM_SUPPORT |        \
	 OSC_PCI_MSI_SUPPORT)

// One ACPI host bridge, the `driver_data` of its ACPI device.
struct acpi_pci_root {
	struct acpi_device *device;
	struct pci_bus *bus;
	u16 segment;
	struct resource secondary; // bus numbers
	u32 osc_support_set;       // support bits the firmware has seen
	u32 osc_control_set;       // control bits it granted
	u64 mcfg_addr;             // ECAM base from _CBA, 0 without
};

// The firmware's hot-plug settings for a new function (_HPX, _HPP).
struct hpp_type0 {
	u32 revision;
	u8 cache_line_size;
	u8 latency_timer;
	u8 enable_serr;
	u8 enable_perr;
};

struct hpp_type1 {
	u32 revision;
	u8 max_mem_read;
	u8 avg_max_split;
	u16 tot_max_split;
};

struct hpp_type2 {
	u32 revision;
	u32 unc_err_mask_and;
	u32 unc_err_mask_or;
	u32 unc_err_sever_and;
	u32 unc_err_sever_or;
	u32 cor_err_mask_and;
	u32 cor_err_mask_or;
	u32 adv_err_cap_and;
	u32 adv_err_cap_or;
	u16 pci_exp_devctl_and;
	u16 pci_exp_devctl_or;
	u16 pci_exp_lnkctl_and;
	u16 pci_exp_lnkctl_or;
	u32 sec_unc_err_sever_and;
	u32 sec_unc_err_sever_or;
	u32 sec_unc_err_mask_and;
	u32 sec_unc_err_mask_or;
};

struct hotplug_params {
	struct hpp_type0 *t0;
	struct hpp_type1 *t1;
	struct hpp_type2 *t2;
	struct hpp_type0 type0_data;
	struct hpp_type1 type1_data;
	struct hpp_type2 type2_data;
};

extern "C" {
// ---- host bridges ------------------------------------------------------------------------------
void acpi_pci_root_init(void);
int acpi_pci_root_add(struct acpi_device *device, const struct acpi_device_id *not_used);
void acpi_pci_root_remove(struct acpi_device *device);
struct acpi_pci_root *acpi_pci_find_root(acpi_handle handle);
bool acpi_is_root_bridge(acpi_handle handle);
acpi_status acpi_pci_osc_control_set(acpi_handle handle, u32 *mask, u32 req);
struct pci_dev *acpi_get_pci_dev(acpi_handle handle);
// Device and function of an _ADR; false when firmware names no possible function.
bool acpi_pci_adr_devfn(u64 adr, unsigned int *devfn);

// The architecture's part: the root bus of a host bridge, built and scanned (or adopted).
struct pci_bus *pci_acpi_scan_root(struct acpi_pci_root *root);
void pci_acpi_crs_quirks(void);
int pci_acpi_init(void);

// ---- the glue ----------------------------------------------------------------------------------
void acpi_pci_add_bus(struct pci_bus *bus);
void acpi_pci_remove_bus(struct pci_bus *bus);
u64 acpi_pci_root_get_mcfg_addr(acpi_handle handle);
int pci_get_hp_params(struct pci_dev *dev, struct hotplug_params *hpp);
void pci_acpi_add_bus_pm_notifier(struct acpi_device *adev);
void pci_acpi_remove_bus_pm_notifier(struct acpi_device *adev);
void pci_acpi_add_pm_notifier(struct acpi_device *adev, struct pci_dev *dev);
void pci_acpi_remove_pm_notifier(struct acpi_device *adev);
struct acpi_device *acpi_pci_find_companion(struct device *dev);
extern const u8 pci_acpi_dsm_uuid[16];
#define DEVICE_LABEL_DSM 0x07
#define RESET_DELAY_DSM 0x08
#define FUNCTION_DELAY_DSM 0x09

// ---- interrupt routing -------------------------------------------------------------------------
struct acpi_prt_entry {
	struct {
		u16 segment;
		u8 bus;
		u8 device;
	} id;
	u8 pin;           // 1 = INTA .. 4 = INTD
	acpi_handle link; // NULL for a fixed GSI
	u32 index;        // the GSI of a fixed entry
};

// The entry of `bridge`'s _PRT for device `slot` on bus `bus` and pin (1-4): 0 or -ENODEV.
int acpi_pci_irq_find_prt_entry(acpi_handle bridge, u16 segment, u8 bus, u8 slot, u8 pin,
				struct acpi_prt_entry *entry);
// The entry for a function's pin (1-4), through the bridges above when its own has none.
int acpi_pci_irq_lookup(struct pci_dev *dev, int pin, struct acpi_prt_entry *entry);
void acpi_pci_link_init(void);
int acpi_pci_link_allocate_irq(acpi_handle handle, int index, int *triggering, int *polarity,
			       char **name);
int acpi_pci_link_free_irq(acpi_handle handle);
void acpi_penalize_isa_irq(int irq, int active);
void acpi_penalize_sci_irq(int irq, int trigger, int polarity);
int acpi_irq_penalty_init(void);
int acpi_pci_irq_enable(struct pci_dev *dev);
void acpi_pci_irq_disable(struct pci_dev *dev);
// The penalty the allocator gives an IRQ now; INT_MAX for one it never hands out.
int acpi_irq_get_penalty(unsigned int irq);

// ---- hooks of the neighbours ---------------------------------------------------------------------
// Each is defined by the code that owns it (the PCI Express port driver, ASPM, ACPI hot-plug and
// slots, ACPI device power).
extern bool pcie_ports_disabled;
bool pci_aer_available(void);
bool aer_acpi_firmware_first(void);
bool pcie_aspm_support_enabled(void);
void pcie_no_aspm(void);
void acpiphp_enumerate_slots(struct pci_bus *bus);
void acpiphp_remove_slots(struct pci_bus *bus);
void acpiphp_check_host_bridge(struct acpi_device *adev);
void acpiphp_init(void);
void acpi_pci_slot_enumerate(struct pci_bus *bus);
void acpi_pci_slot_remove(struct pci_bus *bus);
void acpi_pci_slot_init(void);
int acpi_ioapic_add(struct acpi_pci_root *root);
int acpi_ioapic_remove(struct acpi_pci_root *root);
int acpi_device_set_power(struct acpi_device *adev, int state);
int acpi_pm_device_sleep_state(struct device *dev, int *d_min, int d_max_in);
int acpi_pm_device_sleep_wake(struct device *dev, bool enable);
int acpi_pm_device_run_wake(struct device *dev, bool enable);
u32 acpi_target_system_state(void);
}
