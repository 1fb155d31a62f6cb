// What the ACPI hot-plug users share with the scan and the PCI side: dock stations and bays,
// containers, the PCI slots named by _SUN, and IO-APICs that come and go with a host bridge.
#pragma once
#include <acpi/acpi_bus.h>

struct pci_bus;
struct acpi_pci_root;

extern "C" {
// ---- docks and ejectable bays (dock.cc) ---------------------------------------------------
// Makes adev (with _DCK, or an ATA or battery bay with _EJ0) a dock station. 0 or an error.
int acpi_dock_add(struct acpi_device *adev);
// adev names the dock at dock_handle in its _EJD: it goes and comes with that station.
void register_dock_dependent_device(struct acpi_device *adev, acpi_handle dock_handle);
bool is_dock_device(struct acpi_device *adev);
int dock_notify(struct acpi_device *adev, u32 event);
// The object _EJD names; AE_OK and *ejd, or the evaluation's failure.
acpi_status acpi_bus_get_ejd(acpi_handle handle, acpi_handle *ejd);
extern bool immediate_undock;

// ---- containers (container.cc) ------------------------------------------------------------
void acpi_container_init(void);

// ---- PCI slots (pci_slot.cc) --------------------------------------------------------------
void acpi_pci_slot_init(void);
void acpi_pci_slot_enumerate(struct pci_bus *bus);
void acpi_pci_slot_remove(struct pci_bus *bus);

// ---- hot-plug IO-APICs (ioapic.cc) --------------------------------------------------------
int acpi_ioapic_add(struct acpi_pci_root *root);
int acpi_ioapic_remove(struct acpi_pci_root *root);
// The interrupt layer's side (arch): 0 or an error; registered: 1 when an IO-APIC serves the
// GSIs from gsi_base already.
int acpi_register_ioapic(acpi_handle handle, u64 phys_addr, u32 gsi_base);
int acpi_unregister_ioapic(acpi_handle handle, u32 gsi_base);
int acpi_ioapic_registered(acpi_handle handle, u32 gsi_base);
}
