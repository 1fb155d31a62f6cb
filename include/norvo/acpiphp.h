// ACPI-described PCI hot-plug slots: what the PCI-ACPI glue and the root-bridge code call, and
// the helpers shared with the native hot-plug drivers.
#pragma once
#include <norvo/types.h>
#include <acpi/actypes.h>

struct pci_bus;
struct pci_dev;
struct acpi_device;

extern "C" {
extern bool acpiphp_disabled;
void acpiphp_init(void);
// A bus with an ACPI companion came or goes: its slots are built from the namespace or torn down.
void acpiphp_enumerate_slots(struct pci_bus *bus);
void acpiphp_remove_slots(struct pci_bus *bus);
// The firmware asked for a check of the host bridge adev.
void acpiphp_check_host_bridge(struct acpi_device *adev);

// Some direct child of handle is a slot the firmware can eject.
bool acpi_pci_detect_ejectable(acpi_handle handle);
// handle is an ejectable slot directly below the bridge of bus.
bool acpi_pci_check_ejectable(struct pci_bus *bus, acpi_handle handle);
// Asks firmware (_OSC, else OSHP) to hand the hot-plug controller above pdev to the OS.
int acpi_get_hp_hw_control_from_firmware(struct pci_dev *pdev, u32 flags);
}
