// The firmware's static ACPI tables as start-up reads them: their published layouts, the table
// manager's lookup by signature and instance, the walk over a table's entries, and the switches
// that the "acpi=" options and the table parsing set.
#pragma once
#include <norvo/types.h>
#include <norvo/compiler.h>
#include <stddef.h>
#include <acpi/actypes.h>

#define ACPI_NAME_SIZE 4
#define ACPI_OEM_ID_SIZE 6
#define ACPI_OEM_TABLE_ID_SIZE 8

#define ACPI_SIG_MADT "APIC"
#define ACPI_SIG_FADT "FACP"
#define ACPI_SIG_DSDT "DSDT"
#define ACPI_SIG_HPET "HPET"
#define ACPI_SIG_MCFG "MCFG"
#define ACPI_SIG_BOOT "BOOT"
#define ACPI_SIG_RSDT "RSDT"
#define ACPI_SIG_XSDT "XSDT"

// ---- table layouts --------------------------------------------------------------------------
// The status codes and the common table header are the interpreter's (acpi/actypes.h).

struct acpi_table_rsdp {
	char signature[8];
	u8 checksum;
	char oem_id[ACPI_OEM_ID_SIZE];
	u8 revision;
	u32 rsdt_physical_address;
	u32 length;
	u64 xsdt_physical_address;
	u8 extended_checksum;
	u8 reserved[3];
} __packed;
static_assert(sizeof(struct acpi_table_rsdp) == 36);
// The part of the root pointer that revision 0 has, covered by the first checksum.
#define ACPI_RSDP_CHECKSUM_LENGTH 20

struct acpi_generic_address {
	u8 space_id;
	u8 bit_width;
	u8 bit_offset;
	u8 access_width;
	u64 address;
} __packed;
static_assert(sizeof(struct acpi_generic_address) == 12);


struct acpi_table_fadt {
	struct acpi_table_header header;
	u32 facs;
	u32 dsdt;
	u8 model;
	u8 preferred_profile;
	u16 sci_interrupt;
	u32 smi_command;
	u8 acpi_enable;
	u8 acpi_disable;
	u8 s4_bios_request;
	u8 pstate_control;
	u32 pm1a_event_block;
	u32 pm1b_event_block;
	u32 pm1a_control_block;
	u32 pm1b_control_block;
	u32 pm2_control_block;
	u32 pm_timer_block;
	u32 gpe0_block;
	u32 gpe1_block;
	u8 pm1_event_length;
	u8 pm1_control_length;
	u8 pm2_control_length;
	u8 pm_timer_length;
	u8 gpe0_block_length;
	u8 gpe1_block_length;
	u8 gpe1_base;
	u8 cst_control;
	u16 c2_latency;
	u16 c3_latency;
	u16 flush_size;
	u16 flush_stride;
	u8 duty_offset;
	u8 duty_width;
	u8 day_alarm;
	u8 month_alarm;
	u8 century;
	u16 boot_flags;
	u8 reserved;
	u32 flags;
	struct acpi_generic_address reset_register;
	u8 reset_value;
	u16 arm_boot_flags;
	u8 minor_revision;
	u64 Xfacs;
	u64 Xdsdt;
	struct acpi_generic_address xpm1a_event_block;
	struct acpi_generic_address xpm1b_event_block;
	struct acpi_generic_address xpm1a_control_block;
	struct acpi_generic_address xpm1b_control_block;
	struct acpi_generic_address xpm2_control_block;
	struct acpi_generic_address xpm_timer_block;
	struct acpi_generic_address xgpe0_block;
	struct acpi_generic_address xgpe1_block;
	struct acpi_generic_address sleep_control;
	struct acpi_generic_address sleep_status;
} __packed;
static_assert(offsetof(struct acpi_table_fadt, sci_interrupt) == 46);
static_assert(offsetof(struct acpi_table_fadt, pm_timer_block) == 76);
static_assert(offsetof(struct acpi_table_fadt, flags) == 112);
static_assert(offsetof(struct acpi_table_fadt, Xdsdt) == 140);
static_assert(offsetof(struct acpi_table_fadt, xpm_timer_block) == 208);
static_assert(sizeof(struct acpi_table_fadt) == 268);

// MADT: the fixed part, then variable-length entries.
struct acpi_table_madt {
	struct acpi_table_header header;
	u32 address;
	u32 flags;
} __packed;
static_assert(sizeof(struct acpi_table_madt) == 44);

struct acpi_subtable_header {
	u8 type;
	u8 length;
} __packed;

enum acpi_madt_type {
	ACPI_MADT_TYPE_LOCAL_APIC = 0,
	ACPI_MADT_TYPE_IO_APIC = 1,
	ACPI_MADT_TYPE_INTERRUPT_OVERRIDE = 2,
	ACPI_MADT_TYPE_NMI_SOURCE = 3,
	ACPI_MADT_TYPE_LOCAL_APIC_NMI = 4,
	ACPI_MADT_TYPE_LOCAL_APIC_OVERRIDE = 5,
	ACPI_MADT_TYPE_IO_SAPIC = 6,
	ACPI_MADT_TYPE_LOCAL_SAPIC = 7,
	ACPI_MADT_TYPE_INTERRUPT_SOURCE = 8,
	ACPI_MADT_TYPE_LOCAL_X2APIC = 9,
	ACPI_MADT_TYPE_LOCAL_X2APIC_NMI = 10,
	ACPI_MADT_TYPE_GENERIC_INTERRUPT = 11,
	ACPI_MADT_TYPE_GENERIC_DISTRIBUTOR = 12,
};

#define ACPI_MADT_ENABLED 1
// MPS INTI flags: polarity in bits 0-1, trigger in bits 2-3.
#define ACPI_MADT_POLARITY_MASK 3
#define ACPI_MADT_TRIGGER_MASK (3 << 2)
#define ACPI_MADT_POLARITY_ACTIVE_HIGH 1
#define ACPI_MADT_POLARITY_ACTIVE_LOW 3
#define ACPI_MADT_TRIGGER_EDGE (1 << 2)
#define ACPI_MADT_TRIGGER_LEVEL (3 << 2)

struct acpi_madt_local_apic {
	struct acpi_subtable_header header;
	u8 processor_id;
	u8 id;
	u32 lapic_flags;
} __packed;
static_assert(sizeof(struct acpi_madt_local_apic) == 8);

struct acpi_madt_io_apic {
	struct acpi_subtable_header header;
	u8 id;
	u8 reserved;
	u32 address;
	u32 global_irq_base;
} __packed;
static_assert(sizeof(struct acpi_madt_io_apic) == 12);

struct acpi_madt_interrupt_override {
	struct acpi_subtable_header header;
	u8 bus;
	u8 source_irq;
	u32 global_irq;
	u16 inti_flags;
} __packed;
static_assert(sizeof(struct acpi_madt_interrupt_override) == 10);

struct acpi_madt_nmi_source {
	struct acpi_subtable_header header;
	u16 inti_flags;
	u32 global_irq;
} __packed;
static_assert(sizeof(struct acpi_madt_nmi_source) == 8);

struct acpi_madt_local_apic_nmi {
	struct acpi_subtable_header header;
	u8 processor_id;
	u16 inti_flags;
	u8 lint;
} __packed;
static_assert(sizeof(struct acpi_madt_local_apic_nmi) == 6);

struct acpi_madt_local_apic_override {
	struct acpi_subtable_header header;
	u16 reserved;
	u64 address;
} __packed;
static_assert(sizeof(struct acpi_madt_local_apic_override) == 12);

struct acpi_madt_io_sapic {
	struct acpi_subtable_header header;
	u8 id;
	u8 reserved;
	u32 global_irq_base;
	u64 address;
} __packed;
static_assert(sizeof(struct acpi_madt_io_sapic) == 16);

struct acpi_madt_local_sapic {
	struct acpi_subtable_header header;
	u8 processor_id;
	u8 id;
	u8 eid;
	u8 reserved[3];
	u32 lapic_flags;
	u32 uid;
	char uid_string[];
} __packed;
static_assert(sizeof(struct acpi_madt_local_sapic) == 16);

struct acpi_madt_interrupt_source {
	struct acpi_subtable_header header;
	u16 inti_flags;
	u8 type;
	u8 id;
	u8 eid;
	u8 io_sapic_vector;
	u32 global_irq;
	u32 flags;
} __packed;
static_assert(sizeof(struct acpi_madt_interrupt_source) == 16);

struct acpi_madt_local_x2apic {
	struct acpi_subtable_header header;
	u16 reserved;
	u32 local_apic_id;
	u32 lapic_flags;
	u32 uid;
} __packed;
static_assert(sizeof(struct acpi_madt_local_x2apic) == 16);

struct acpi_madt_local_x2apic_nmi {
	struct acpi_subtable_header header;
	u16 inti_flags;
	u32 uid;
	u8 lint;
	u8 reserved[3];
} __packed;
static_assert(sizeof(struct acpi_madt_local_x2apic_nmi) == 12);

struct acpi_madt_generic_interrupt {
	struct acpi_subtable_header header;
	u16 reserved;
	u32 cpu_interface_number;
	u32 uid;
	u32 flags;
	u32 parking_version;
	u32 performance_interrupt;
	u64 parked_address;
	u64 base_address;
	u64 gicv_base_address;
	u64 gich_base_address;
	u32 vgic_interrupt;
	u64 gicr_base_address;
	u64 arm_mpidr;
} __packed;
static_assert(sizeof(struct acpi_madt_generic_interrupt) == 76);

struct acpi_madt_generic_distributor {
	struct acpi_subtable_header header;
	u16 reserved;
	u32 gic_id;
	u64 base_address;
	u32 global_irq_base;
	u8 version;
	u8 reserved2[3];
} __packed;
static_assert(sizeof(struct acpi_madt_generic_distributor) == 24);

// An entry handler's check: the entry holds its whole structure and ends inside the table.
#define BAD_MADT_ENTRY(entry, end)                                                         \
	(!(entry) || (unsigned long)(entry) + sizeof(*(entry)) > (end) ||                   \
	 (entry)->header.length < sizeof(*(entry)))

struct acpi_table_hpet {
	struct acpi_table_header header;
	u32 id;
	struct acpi_generic_address address;
	u8 sequence;
	u16 minimum_tick;
	u8 flags;
} __packed;
static_assert(sizeof(struct acpi_table_hpet) == 56);

struct acpi_table_boot {
	struct acpi_table_header header;
	u8 cmos_index;
	u8 reserved[3];
} __packed;
static_assert(sizeof(struct acpi_table_boot) == 40);

// ---- the table manager ----------------------------------------------------------------------

// One table the root table lists (or the FADT points at): where it lies and what its header said.
struct acpi_table_desc {
	u64 address;
	u32 length;
	char signature[ACPI_NAME_SIZE];
	void *pointer; // the lasting mapping, once the permanent mappings are up
};

typedef int (*acpi_tbl_table_handler)(struct acpi_table_header *table);
typedef int (*acpi_tbl_entry_handler)(struct acpi_subtable_header *header, const unsigned long end);

extern "C" {
// Switches of the "acpi=" options and the table parsing.
extern int acpi_disabled;
extern int acpi_pci_disabled;
extern int acpi_noirq;
extern int acpi_strict;
extern int acpi_force;
extern int acpi_disable_cmcff;

// The table manager's state.
extern bool acpi_gbl_verify_table_checksum;
extern bool acpi_gbl_do_not_use_xsdt;
extern bool acpi_gbl_copy_dsdt_locally;
extern u8 acpi_gbl_permanent_mmap;
// A copy of the FADT, zero beyond what the firmware's table holds.
extern struct acpi_table_fadt acpi_gbl_FADT;

// The start-up walk over the root table, into the caller's list of size slots.
acpi_status acpi_initialize_tables(struct acpi_table_desc *initial_table_array, u32 initial_table_count,
				   u8 allow_resize);
// The instance-th table of that signature (0 and 1 mean the first, 2 the second) and its mapped
// size. Early tables are released by the caller with early_acpi_os_unmap_memory and the size;
// later ones stay mapped.
acpi_status acpi_get_table_with_size(const char *signature, u32 instance,
				     struct acpi_table_header **out_table, size_t *tbl_size);
acpi_status acpi_get_table(const char *signature, u32 instance, struct acpi_table_header **out_table);
// The firmware's table of that signature as a copy the caller frees; NULL when there is none.
u8 *acpi_find_table_copy(const char *sig, u32 *len);
// Puts the caller's list of count tables in place of the one start-up found, and hands that one
// back the same way: for fixtures, which swap theirs in and the machine's back.
void acpi_tables_swap_for_test(struct acpi_table_desc **list, u32 *count);

// Mappings of firmware memory: early (before the permanent mappings) through the boot-time
// mapper, later lasting ones.
void *acpi_os_map_memory(u64 phys, size_t size);
void acpi_os_unmap_memory(void *virt, size_t size);
void early_acpi_os_unmap_memory(void *virt, size_t size);
// Where the root pointer lies, 0 when no firmware area holds one.
u64 acpi_os_get_root_pointer(void);
// The boot-time mapper of the architecture.
void *__acpi_map_table(u64 phys, unsigned long size);
void __acpi_unmap_table(void *virt, unsigned long size);

// ---- start-up parsing -----------------------------------------------------------------------
extern int acpi_apic_instance;
extern bool acpi_verify_table_checksum;

int acpi_table_init(void);
// The choice between two MADTs, as acpi_table_init makes it over the tables found.
void acpi_check_multiple_madt(void);
int acpi_table_parse(const char *id, acpi_tbl_table_handler handler);
int acpi_table_parse_entries(const char *id, unsigned long table_size, int entry_id,
			     acpi_tbl_entry_handler handler, unsigned int max_entries);
int acpi_parse_entries(const char *id, unsigned long table_size, acpi_tbl_entry_handler handler,
		       struct acpi_table_header *table_header, int entry_id, unsigned int max_entries);
int acpi_table_parse_madt(enum acpi_madt_type id, acpi_tbl_entry_handler handler,
			  unsigned int max_entries);
void acpi_table_print_madt_entry(struct acpi_subtable_header *header);

// The index-th table of the table manager's list: AE_BAD_PARAMETER beyond its end.
acpi_status acpi_get_table_by_index(u32 table_index, struct acpi_table_header **out_table);

// ---- device objects -------------------------------------------------------------------------
// The namespace scan of start-up: once, after the namespace is loaded and enabled; a second
// call gives -EBUSY and changes nothing.
int acpi_scan_init(void);
}

// ---- the interpreter's start-up (the ACPI core) ---------------------------------------------

// FADT feature flags.
#define ACPI_FADT_POWER_BUTTON (1u << 4)  // the power button is a device, not a fixed event
#define ACPI_FADT_SLEEP_BUTTON (1u << 5)  // the same for the sleep button
#define ACPI_FADT_RESET_REGISTER (1u << 10)
#define ACPI_FADT_HW_REDUCED (1u << 20)

struct work_struct;
struct resource;
struct kobject;
struct proc_dir_entry;
struct dentry;

// System notification values.
#define ACPI_NOTIFY_BUS_CHECK 0x00
#define ACPI_NOTIFY_DEVICE_CHECK 0x01
#define ACPI_NOTIFY_DEVICE_WAKE 0x02
#define ACPI_NOTIFY_EJECT_REQUEST 0x03
#define ACPI_NOTIFY_DEVICE_CHECK_LIGHT 0x04
#define ACPI_NOTIFY_FREQUENCY_MISMATCH 0x05
#define ACPI_NOTIFY_BUS_MODE_MISMATCH 0x06
#define ACPI_NOTIFY_POWER_FAULT 0x07

// _OST status: non-specific failure.
#ifndef ACPI_OST_SC_NON_SPECIFIC_FAILURE
#define ACPI_OST_SC_NON_SPECIFIC_FAILURE 0x1
#endif

// _OSC: the capability words and the error bits of word 0.
#define OSC_QUERY_DWORD 0
#define OSC_SUPPORT_DWORD 1
#define OSC_CONTROL_DWORD 2
#define OSC_QUERY_ENABLE 0x00000001
#define OSC_REQUEST_ERROR 0x00000002
#define OSC_INVALID_UUID_ERROR 0x00000004
#define OSC_INVALID_REVISION_ERROR 0x00000008
#define OSC_CAPABILITIES_MASK_ERROR 0x00000010

struct acpi_osc_context {
	const char *uuid_str; // 36 characters
	int rev;
	struct acpi_buffer cap; // u32 words
	struct acpi_buffer ret; // the caller's after success
};

#define ACPI_MAX_HANDLES 10
struct acpi_handle_list {
	u32 count;
	acpi_handle handles[ACPI_MAX_HANDLES];
};

extern "C" {
// The three start-up steps: tables loaded after the memory allocators, ACPI mode later in
// start-up, and the rest as a subsystem initcall.
void acpi_early_init(void);
void acpi_subsystem_init(void);
// The namespace scan of the device objects, called once the namespace is loaded and enabled.
int acpi_scan_init(void);
// Collects the tables of the initial RAM disk's "kernel/firmware/acpi/" for acpi_os_physical_table_override.
void acpi_initrd_override(void *data, size_t size);
acpi_status acpi_os_physical_table_override(struct acpi_table_header *existing_table,
					    u64 *address, u32 *table_length);

// The _OSI policy: boot options and firmware-identity quirks add and remove strings.
void acpi_osi_setup(const char *str);
void acpi_dmi_osi_norvo(int enable, const char *ident);
bool acpi_resources_are_enforced(void);
// 0, or -EBUSY when an operation region of the firmware overlaps and resources are enforced.
int acpi_check_resource_conflict(const struct resource *res);
int acpi_check_region(resource_size_t start, resource_size_t n, const char *name);
// Queues a caller's work item on the ordered "kacpi_hotplug" queue; false when it was not.
bool acpi_queue_hotplug_work(struct work_struct *work);

// ---- the bus core and the evaluation helpers ----
extern struct kobject *acpi_kobj;          // /sys/firmware/acpi
extern struct proc_dir_entry *acpi_root_dir; // /proc/acpi
extern struct dentry *acpi_debugfs_dir;      // "acpi" in debugfs
extern bool osc_sb_apei_support_acked;

acpi_status acpi_bus_get_status_handle(acpi_handle handle, u64 *sta);
int acpi_bus_attach_private_data(acpi_handle handle, void *data);
int acpi_bus_get_private_data(acpi_handle handle, void **data);
void acpi_bus_detach_private_data(acpi_handle handle);

acpi_status acpi_evaluate_integer(acpi_handle handle, const char *pathname,
				  struct acpi_object_list *arguments, u64 *data);
acpi_status acpi_evaluate_reference(acpi_handle handle, const char *pathname,
				    struct acpi_object_list *arguments,
				    struct acpi_handle_list *list);
acpi_status acpi_execute_simple_method(acpi_handle handle, const char *method, u64 arg);
acpi_status acpi_evaluate_ost(acpi_handle handle, u32 source_event, u32 status_code,
			      struct acpi_buffer *status_buf);
bool acpi_has_method(acpi_handle handle, const char *name);
acpi_status acpi_evaluate_ej0(acpi_handle handle);
acpi_status acpi_evaluate_lck(acpi_handle handle, int lock);
// The returned object is the caller's to kfree.
union acpi_object *acpi_evaluate_dsm(acpi_handle handle, const u8 *uuid, int rev, int func,
				     union acpi_object *argv4);
bool acpi_check_dsm(acpi_handle handle, const u8 *uuid, int rev, u64 funcs);
acpi_status acpi_str_to_uuid(const char *str, u8 *uuid);
// The decoded _PLD of a device, kfree it.
acpi_status acpi_get_physical_device_location(acpi_handle handle, struct acpi_pld_info **pld);
acpi_status acpi_run_osc(acpi_handle handle, struct acpi_osc_context *context);
acpi_status acpi_extract_package(union acpi_object *package, struct acpi_buffer *format,
				 struct acpi_buffer *buffer);

void acpi_handle_printk(const char *level, acpi_handle handle, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));
void __acpi_handle_debug(acpi_handle handle, const char *fmt, ...)
	__attribute__((format(printf, 2, 3)));
}

#define acpi_handle_err(handle, fmt, ...) acpi_handle_printk(KERN_ERR, handle, fmt, ##__VA_ARGS__)
#define acpi_handle_warn(handle, fmt, ...) \
	acpi_handle_printk(KERN_WARNING, handle, fmt, ##__VA_ARGS__)
#define acpi_handle_info(handle, fmt, ...) acpi_handle_printk(KERN_INFO, handle, fmt, ##__VA_ARGS__)
#ifdef DEBUG
#define acpi_handle_debug(handle, fmt, ...) __acpi_handle_debug(handle, fmt, ##__VA_ARGS__)
#else
#define acpi_handle_debug(handle, fmt, ...) \
	({ if (0) __acpi_handle_debug(handle, fmt, ##__VA_ARGS__); 0; })
#endif

