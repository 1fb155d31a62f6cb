// The processors of the namespace: each Processor object or ACPI0007 device tied to the logical
// CPU it describes, what a processor driver finds on the CPU's device, and the lookup of APIC
// and IO-APIC ids in _MAT and the MADT.
#pragma once
#include <acpi/acpi_bus.h>
#include <norvo/acpi.h>
#include <norvo/percpu.h>
#include <norvo/types.h>

#define ACPI_PROCESSOR_DEVICE_HID "ACPI0007"
#define ACPI_PROCESSOR_CLASS "processor"
#define ACPI_PROCESSOR_DEVICE_NAME "Processor"

// _PDC capability bits.
#define ACPI_PDC_P_FFH 0x0001
#define ACPI_PDC_C_C1_HALT 0x0002
#define ACPI_PDC_T_FFH 0x0004
#define ACPI_PDC_SMP_C1PT 0x0008
#define ACPI_PDC_SMP_C2C3 0x0010
#define ACPI_PDC_SMP_P_SWCOORD 0x0020
#define ACPI_PDC_SMP_T_SWCOORD 0x0080
#define ACPI_PDC_C_C1_FFH 0x0100
#define ACPI_PDC_C_C2C3_FFH 0x0200
#define ACPI_PDC_SMP_P_HWCOORD 0x0800
#define ACPI_PDC_REVISION_ID 1

// The width of a processor block the throttling register can live in.
#define ACPI_PROCESSOR_PBLK_LENGTH 6

struct acpi_processor_flags {
	u8 bm_control : 1;	  // the FADT has a PM2 control block
	u8 need_hotplug_init : 1; // hot-added: the driver sets it up when it comes online
	u8 reserved : 6;
};

struct acpi_processor_throttling {
	u32 address;
	u8 duty_offset;
	u8 duty_width;
};

struct acpi_processor {
	acpi_handle handle;
	u32 acpi_id;  // the Processor object's id or the device's _UID
	int phys_id;  // APIC id, -1 unknown
	int id;	      // logical CPU, -1 none
	u32 pblk;     // processor block I/O address
	struct acpi_processor_flags flags;
	struct acpi_processor_throttling throttling;
	struct device *dev; // the CPU's device, the processor driver's to attach to
};

// Chipset defects a processor driver must work around (PIIX4 only).
struct acpi_processor_errata {
	struct {
		u8 throttle : 1; // throttling is unreliable
		u8 fdma : 1;	 // Type-F DMA is in use: no C3 while bus masters run
		u8 reserved : 6;
		u32 bmisx;	 // bus-master IDE status port
	} piix4;
};

extern "C" {
DECLARE_PER_CPU(struct acpi_processor *, processors);
DECLARE_PER_CPU(struct acpi_device *, processor_device_array);
extern struct acpi_processor_errata errata;

// The APIC id of a processor: its _MAT, else the MADT; -1 when neither lists it enabled.
// device_declaration: an ACPI0007 device (acpi_id is its _UID) rather than a Processor object.
int acpi_get_phys_id(acpi_handle handle, int device_declaration, u32 acpi_id);
// The logical CPU of an APIC id, -1 when none has it.
int acpi_map_cpuid(int phys_id, u32 acpi_id);
int acpi_get_cpuid(acpi_handle handle, int device_declaration, u32 acpi_id);
// The id of the IO-APIC at gsi_base (and its address), -1 when neither _MAT nor the MADT has it.
int acpi_get_ioapic_id(acpi_handle handle, u32 gsi_base, u64 *phys_addr);

// The same lookups over a table or one entry the caller holds.
int acpi_madt_entry_phys_id(const struct acpi_subtable_header *entry, u32 room,
			    int device_declaration, u32 acpi_id);
int acpi_madt_phys_id(const struct acpi_table_header *madt, int device_declaration, u32 acpi_id);
int acpi_madt_ioapic_id(const struct acpi_table_header *madt, u32 gsi_base, u64 *phys_addr);
int acpi_madt_entry_ioapic_id(const struct acpi_subtable_header *entry, u32 room, u32 gsi_base,
			      u64 *phys_addr);
// The logical CPU rule on a list of the possible CPUs' APIC ids.
int acpi_map_cpuid_in(int phys_id, u32 acpi_id, const int *apic_ids, int nr_ids);

// Tells the firmware what the kernel does with this processor's power states.
void acpi_processor_set_pdc(acpi_handle handle);
void acpi_early_processor_set_pdc(void);
// The capability word _PDC carries for a boot CPU of that kind.
u32 acpi_processor_pdc_caps(bool est, bool acpi_msr, bool mwait, int idle_override);

// Reads the chipset errata into errata, as the processor scan handler does once per processor.
struct pci_dev;
struct acpi_processor_errata
acpi_processor_piix4_errata(struct pci_dev *pm, struct pci_dev *ide, struct pci_dev *isa);
}
