// The hardware error source table as the firmware lays it out.
#pragma once
#include <norvo/types.h>
#include <norvo/acpi.h>

#define ACPI_SIG_HEST "HEST"

struct acpi_table_hest {
	struct acpi_table_header header;
	u32 error_source_count;
} __attribute__((packed));
static_assert(sizeof(struct acpi_table_hest) == 40);

enum acpi_hest_types {
	ACPI_HEST_TYPE_IA32_CHECK = 0,
	ACPI_HEST_TYPE_IA32_CORRECTED_CHECK = 1,
	ACPI_HEST_TYPE_IA32_NMI = 2,
	ACPI_HEST_TYPE_AER_ROOT_PORT = 6,
	ACPI_HEST_TYPE_AER_ENDPOINT = 7,
	ACPI_HEST_TYPE_AER_BRIDGE = 8,
	ACPI_HEST_TYPE_GENERIC_ERROR = 9,
	ACPI_HEST_TYPE_RESERVED = 10,
};

struct acpi_hest_header {
	u16 type;
	u16 source_id;
} __attribute__((packed));

#define ACPI_HEST_FIRMWARE_FIRST 1
#define ACPI_HEST_GLOBAL 2

struct acpi_hest_ia_error_bank {
	u8 bank_number;
	u8 clear_status_on_init;
	u8 status_format;
	u8 reserved;
	u32 control_register;
	u64 control_data;
	u32 status_register;
	u32 address_register;
	u32 misc_register;
} __attribute__((packed));
static_assert(sizeof(struct acpi_hest_ia_error_bank) == 28);

struct acpi_hest_notify {
	u8 type;
	u8 length;
	u16 config_write_enable;
	u32 poll_interval;
	u32 vector;
	u32 polling_threshold_value;
	u32 polling_threshold_window;
	u32 error_threshold_value;
	u32 error_threshold_window;
} __attribute__((packed));
static_assert(sizeof(struct acpi_hest_notify) == 28);

enum acpi_hest_notify_types {
	ACPI_HEST_NOTIFY_POLLED = 0,
	ACPI_HEST_NOTIFY_EXTERNAL = 1,
	ACPI_HEST_NOTIFY_LOCAL = 2,
	ACPI_HEST_NOTIFY_SCI = 3,
	ACPI_HEST_NOTIFY_NMI = 4,
};

struct acpi_hest_ia_corrected {
	struct acpi_hest_header header;
	u16 reserved1;
	u8 flags;
	u8 enabled;
	u32 records_to_preallocate;
	u32 max_sections_per_record;
	struct acpi_hest_notify notify;
	u8 num_hardware_banks;
	u8 reserved2[3];
} __attribute__((packed));
static_assert(sizeof(struct acpi_hest_ia_corrected) == 48);

struct acpi_hest_ia_nmi {
	struct acpi_hest_header header;
	u32 reserved;
	u32 records_to_preallocate;
	u32 max_sections_per_record;
	u32 max_raw_data_length;
} __attribute__((packed));
static_assert(sizeof(struct acpi_hest_ia_nmi) == 20);

struct acpi_hest_aer_common {
	u16 reserved1;
	u8 flags;
	u8 enabled;
	u32 records_to_preallocate;
	u32 max_sections_per_record;
	u32 bus; // segment in bits 8-23, bus in 0-7
	u16 device;
	u16 function;
	u16 device_control;
	u16 reserved2;
	u32 uncorrectable_mask;
	u32 uncorrectable_severity;
	u32 correctable_mask;
	u32 advanced_capabilities;
} __attribute__((packed));
static_assert(sizeof(struct acpi_hest_aer_common) == 40);

struct acpi_hest_aer_root {
	struct acpi_hest_header header;
	struct acpi_hest_aer_common aer;
	u32 root_error_command;
} __attribute__((packed));
static_assert(sizeof(struct acpi_hest_aer_root) == 48);

struct acpi_hest_aer {
	struct acpi_hest_header header;
	struct acpi_hest_aer_common aer;
} __attribute__((packed));
static_assert(sizeof(struct acpi_hest_aer) == 44);

struct acpi_hest_aer_bridge {
	struct acpi_hest_header header;
	struct acpi_hest_aer_common aer;
	u32 uncorrectable_mask2;
	u32 uncorrectable_severity2;
	u32 advanced_capabilities2;
} __attribute__((packed));
static_assert(sizeof(struct acpi_hest_aer_bridge) == 56);

struct acpi_hest_generic {
	struct acpi_hest_header header;
	u16 related_source_id;
	u8 reserved;
	u8 enabled;
	u32 records_to_preallocate;
	u32 max_sections_per_record;
	u32 max_raw_data_length;
	struct acpi_generic_address error_status_address;
	struct acpi_hest_notify notify;
	u32 error_block_length;
} __attribute__((packed));
static_assert(sizeof(struct acpi_hest_generic) == 64);

extern "C" {
extern struct acpi_table_hest *hest_tab;
extern bool ghes_disable;
// The architecture's hooks: corrected machine checks handed to firmware, memory errors reported
// to the machine-check log.
int arch_apei_enable_cmcff(struct acpi_hest_header *hest_hdr, void *data);
struct cper_sec_mem_err;
void arch_apei_report_mem_error(int sev, struct cper_sec_mem_err *mem_err);
}
