// The IO-APICs: their registers and redirection entries in the hardware's format, what the
// firmware tables told about them, and the operations of the boot sequence.
#pragma once
#include <norvo/types.h>
#include <norvo/irqdomain.h>
#include <asm/mpspec.h>
#include <asm/apicdef.h>
#include <asm/x86_init.h>

// IO-APIC indirect registers.
union IO_APIC_reg_00 {
	u32 raw;
	struct {
		u32 __reserved_2 : 14, LTS : 1, delivery_type : 1, __reserved_1 : 8, ID : 8;
	} __attribute__((packed)) bits;
};

union IO_APIC_reg_01 {
	u32 raw;
	struct {
		u32 version : 8, __reserved_2 : 7, PRQ : 1, entries : 8, __reserved_1 : 8;
	} __attribute__((packed)) bits;
};

union IO_APIC_reg_02 {
	u32 raw;
	struct {
		u32 __reserved_2 : 24, arbitration : 4, __reserved_1 : 4;
	} __attribute__((packed)) bits;
};

union IO_APIC_reg_03 {
	u32 raw;
	struct {
		u32 boot_DT : 1, __reserved_1 : 31;
	} __attribute__((packed)) bits;
};

// Delivery modes of a redirection entry.
enum ioapic_irq_destination_types {
	dest_Fixed = 0,
	dest_LowestPrio = 1,
	dest_SMI = 2,
	dest__reserved_1 = 3,
	dest_NMI = 4,
	dest_INIT = 5,
	dest__reserved_2 = 6,
	dest_ExtINT = 7,
};

// A pin's 64-bit redirection entry.
struct IO_APIC_route_entry {
	u32 vector : 8, delivery_mode : 3, dest_mode : 1, delivery_status : 1, polarity : 1,
		irr : 1, trigger : 1, mask : 1, __reserved_2 : 15;
	u32 __reserved_3 : 24, dest : 8;
} __attribute__((packed));
static_assert(sizeof(struct IO_APIC_route_entry) == 8);

// The same entry in the interrupt-remapping format.
struct IR_IO_APIC_route_entry {
	u64 vector : 8, zero : 3, index2 : 1, delivery_status : 1, polarity : 1, irr : 1,
		trigger : 1, mask : 1, reserved : 31, format : 1, index : 15;
} __attribute__((packed));
static_assert(sizeof(struct IR_IO_APIC_route_entry) == 8);

// Trigger and polarity as redirection entries and pin attributes give them.
#define IOAPIC_AUTO (-1)
#define IOAPIC_EDGE 0
#define IOAPIC_LEVEL 1
#define IOAPIC_POL_HIGH 0
#define IOAPIC_POL_LOW 1

// Where a line comes from, for pin set-up: trigger -1 takes it from the MP table.
struct io_apic_irq_attr {
	int ioapic;
	int ioapic_pin;
	int trigger;
	int polarity;
};

enum ioapic_domain_type {
	IOAPIC_DOMAIN_INVALID,
	IOAPIC_DOMAIN_LEGACY,
	IOAPIC_DOMAIN_STRICT,
	IOAPIC_DOMAIN_DYNAMIC,
};

struct device_node;

struct ioapic_domain_cfg {
	enum ioapic_domain_type type;
	const struct irq_domain_ops *ops;
	struct device_node *dev;
};

struct mp_ioapic_gsi {
	u32 gsi_base;
	u32 gsi_end;
};

// The attributes and users of one pin's mapping.
struct mp_pin_info {
	int trigger;
	int polarity;
	int node;
	int set;
	u32 count;
};

// Flags of mp_map_gsi_to_irq.
#define IOAPIC_MAP_ALLOC 0x1
#define IOAPIC_MAP_CHECK 0x2

// Overrides of PCI interrupt pins 16-23 ("pirq=").
#define MAX_PIRQS 8

extern "C" {
extern int nr_ioapics;
extern u32 gsi_top;
extern int skip_ioapic_setup;
extern int noioapicquirk;
extern int noioapicreroute;
extern int sis_apic_bug;
extern int no_timer_check;
extern int timer_through_8259;
extern int pirq_entries[MAX_PIRQS];
extern const struct irq_domain_ops mp_ioapic_irqdomain_ops;
extern struct irq_chip ioapic_chip;
extern struct irq_chip lapic_chip;

int mpc_ioapic_id(int ioapic);
unsigned int mpc_ioapic_addr(int ioapic);
struct mp_ioapic_gsi *mp_ioapic_gsi_routing(int ioapic);
int mp_find_ioapic(u32 gsi);
int mp_find_ioapic_pin(int ioapic, u32 gsi);
u32 mp_pin_to_gsi(int ioapic, int pin);
bool mp_ioapic_registered(u32 gsi_base);
int mp_register_ioapic(int id, u32 address, u32 gsi_base, struct ioapic_domain_cfg *cfg);
int mp_unregister_ioapic(u32 gsi_base);
int mp_map_gsi_to_irq(u32 gsi, unsigned int flags);
void mp_unmap_irq(int irq);
int mp_set_gsi_attr(u32 gsi, int trigger, int polarity, int node);
int acpi_get_override_irq(u32 gsi, int *trigger, int *polarity);
int IO_APIC_get_PCI_irq_vector(int bus, int slot, int pin);
int mp_irqdomain_map(struct irq_domain *domain, unsigned int virq, unsigned long hwirq);
void mp_irqdomain_unmap(struct irq_domain *domain, unsigned int virq);

int arch_early_ioapic_init(void);
void enable_IO_APIC(void);
void setup_IO_APIC(void);
void disable_ioapic_support(void);
void pre_init_apic_IRQ0(void);
int mask_ioapic_entries(void);
int save_ioapic_entries(void);
int restore_ioapic_entries(void);
void ioapic_resume(void);
void clear_IO_APIC(void);
void clear_IO_APIC_pin(unsigned int apic, unsigned int pin);
void disable_IO_APIC(void);
void ioapic_zap_locks(void);
void setup_ioapic_ids_from_mpc(void);
int io_apic_setup_irq_pin(unsigned int irq, int node, struct io_apic_irq_attr *attr);
void print_IO_APICs(void);

// The native members of the x86_io_apic_ops hook table.
void native_io_apic_init_mappings(void);
unsigned int native_io_apic_read(unsigned int apic, unsigned int reg);
void native_io_apic_write(unsigned int apic, unsigned int reg, unsigned int value);
void native_io_apic_modify(unsigned int apic, unsigned int reg, unsigned int value);
void native_disable_io_apic(void);
void native_io_apic_print_entries(unsigned int apic, unsigned int nr_entries);
void intel_ir_io_apic_print_entries(unsigned int apic, unsigned int nr_entries);
int native_ioapic_set_affinity(struct irq_data *data, const struct cpumask *mask, bool force);
int native_setup_ioapic_entry(int irq, struct IO_APIC_route_entry *entry,
			      unsigned int destination, int vector, void *attr);
void native_eoi_ioapic_pin(int apic, int pin, int vector);

// Redirection entries (the unprefixed forms take ioapic_lock).
struct IO_APIC_route_entry ioapic_read_entry(int apic, int pin);
void ioapic_write_entry(int apic, int pin, struct IO_APIC_route_entry e);
void ioapic_mask_entry(int apic, int pin);
}

static inline unsigned int io_apic_read(unsigned int apic, unsigned int reg)
{
	return x86_io_apic_ops.read(apic, reg);
}

static inline void io_apic_write(unsigned int apic, unsigned int reg, unsigned int value)
{
	x86_io_apic_ops.write(apic, reg, value);
}

static inline void io_apic_modify(unsigned int apic, unsigned int reg, unsigned int value)
{
	x86_io_apic_ops.modify(apic, reg, value);
}

static inline void io_apic_init_mappings(void)
{
	x86_io_apic_ops.init();
}
