// The architecture's side of ACPI: the start-up steps that read the MADT and the FADT, the
// interrupt model they choose, and the mapping of global system interrupts (GSIs) to irqs.
#pragma once
#include <norvo/acpi.h>
#include <norvo/types.h>

enum acpi_irq_model_id {
	ACPI_IRQ_MODEL_PIC = 0,
	ACPI_IRQ_MODEL_IOAPIC = 1,
};

// A legacy irq without a GSI of its own (an override took its pin).
#define ACPI_INVALID_GSI 0x80000000u

// ACPI trigger and polarity of acpi_register_gsi.
#define ACPI_LEVEL_SENSITIVE 0
#define ACPI_EDGE_SENSITIVE 1
#define ACPI_ACTIVE_HIGH 0
#define ACPI_ACTIVE_LOW 1

struct device;

extern "C" {
extern int acpi_irq_model;
extern u64 acpi_lapic_addr;
extern int acpi_sci_flags;
extern u32 acpi_sci_override_gsi;
extern int acpi_skip_timer_override;
extern int acpi_use_timer_override;
extern int acpi_fix_pin2_polarity;
extern u32 isa_irq_to_gsi[16];
extern int (*__acpi_register_gsi)(struct device *dev, u32 gsi, int trigger, int polarity);
extern void (*__acpi_unregister_gsi)(u32 gsi);

// The firmware steps of setup_arch, in their order.
void acpi_boot_table_init(void);
int early_acpi_boot_init(void);
int acpi_boot_init(void);
// Non-zero when neither ACPI nor an MP table can describe the processors.
int acpi_mps_check(void);

void disable_acpi(void);

int acpi_register_gsi(struct device *dev, u32 gsi, int trigger, int polarity);
void acpi_unregister_gsi(u32 gsi);
int acpi_gsi_to_irq(u32 gsi, unsigned int *irqp);
int acpi_isa_irq_to_gsi(unsigned int isa_irq, u32 *gsi);
int acpi_register_lapic(int id, u8 enabled);
// A hot-added processor's local APIC as a present CPU, its number in *pcpu; and its undoing.
int acpi_map_cpu(acpi_handle handle, int physid, int *pcpu);
int acpi_unmap_cpu(int cpu);
void acpi_pic_sci_set_trigger(unsigned int irq, u16 trigger);

// The MADT's processing as acpi_boot_init runs it, and the state it leaves, for fixtures: they
// walk tables of their own through the same handlers with the machine's state saved around.
int acpi_parse_madt_lapic_entries(void);
int acpi_parse_madt_ioapic_entries(void);
void mp_override_legacy_irq(u8 bus_irq, u8 polarity, u8 trigger, u32 gsi);
void acpi_sci_ioapic_setup(u8 bus_irq, u16 polarity, u16 trigger, u32 gsi);
int acpi_parse_fadt(struct acpi_table_header *table);
}
