// Platform error records as firmware hands them over: error status blocks with their generic
// data sections, and whole stored records (header, section descriptors, sections). All fields
// are little-endian, laid out as the firmware's.
#pragma once
#include <norvo/types.h>
#include <norvo/uuid.h>

// A GUID in the firmware's byte order from its text form's fields.
#define UUID_LE(a, b, c, d0, d1, d2, d3, d4, d5, d6, d7)                                         \
	((struct uuid_le){ { (a) & 0xff, ((a) >> 8) & 0xff, ((a) >> 16) & 0xff, ((a) >> 24) & 0xff, \
			     (b) & 0xff, ((b) >> 8) & 0xff, (c) & 0xff, ((c) >> 8) & 0xff, (d0), (d1), \
			     (d2), (d3), (d4), (d5), (d6), (d7) } })

#define CPER_SEV_RECOVERABLE 0
#define CPER_SEV_FATAL 1
#define CPER_SEV_CORRECTED 2
#define CPER_SEV_INFORMATIONAL 3

#define CPER_SIG_RECORD "CPER"
#define CPER_SIG_SIZE 4
#define CPER_SIG_END 0xffffffffu
#define CPER_RECORD_REV 0x0100
#define CPER_SEC_REV 0x0100

#define CPER_VALID_PLATFORM_ID 0x0001
#define CPER_VALID_TIMESTAMP 0x0002
#define CPER_VALID_PARTITION_ID 0x0004

#define CPER_HW_ERROR_FLAGS_RECOVERED 0x1
#define CPER_HW_ERROR_FLAGS_PREVERR 0x2
#define CPER_HW_ERROR_FLAGS_SIMULATED 0x4

#define CPER_SEC_VALID_FRU_ID 0x1
#define CPER_SEC_VALID_FRU_TEXT 0x2
#define CPER_SEC_PRIMARY 0x0001

#define CPER_SEC_PROC_GENERIC                                                                     \
	UUID_LE(0x9876CCAD, 0x47B4, 0x4bdb, 0xB6, 0x5E, 0x16, 0xF1, 0x93, 0xC4, 0xF3, 0xDB)
#define CPER_SEC_PLATFORM_MEM                                                                     \
	UUID_LE(0xA5BC1114, 0x6F64, 0x4EDE, 0xB8, 0x63, 0x3E, 0x83, 0xED, 0x7C, 0x83, 0xB1)
#define CPER_SEC_PCIE                                                                             \
	UUID_LE(0xD995E954, 0xBBC1, 0x430F, 0xAD, 0x91, 0xB4, 0x4D, 0xCB, 0x3C, 0x6F, 0x35)

// Error status block: what a generic error source hands over. data_length bytes of generic data
// sections follow the 20-byte header.
struct acpi_hest_generic_status {
	u32 block_status;
	u32 raw_data_offset;
	u32 raw_data_length;
	u32 data_length;
	u32 error_severity;
} __attribute__((packed));
static_assert(sizeof(struct acpi_hest_generic_status) == 20);

// A generic-data section's flags: its component's error count passed the threshold.
#define CPER_SEC_ERROR_THRESHOLD_EXCEEDED 0x08

struct acpi_hest_generic_data {
	u8 section_type[16];
	u32 error_severity;
	u16 revision;
	u8 validation_bits;
	u8 flags;
	u32 error_data_length;
	u8 fru_id[16];
	u8 fru_text[20];
} __attribute__((packed));
static_assert(sizeof(struct acpi_hest_generic_data) == 64);

struct cper_record_header {
	char signature[CPER_SIG_SIZE];
	u16 revision;
	u32 signature_end;
	u16 section_count;
	u32 error_severity;
	u32 validation_bits;
	u32 record_length;
	u64 timestamp;
	struct uuid_le platform_id;
	struct uuid_le partition_id;
	struct uuid_le creator_id;
	struct uuid_le notification_type;
	u64 record_id;
	u32 flags;
	u64 persistence_information;
	u8 reserved[12];
} __attribute__((packed));
static_assert(sizeof(struct cper_record_header) == 128);

struct cper_section_descriptor {
	u32 section_offset;
	u32 section_length;
	u16 revision;
	u8 validation_bits;
	u8 reserved;
	u32 flags;
	struct uuid_le section_type;
	struct uuid_le fru_id;
	u32 section_severity;
	u8 fru_text[20];
} __attribute__((packed));
static_assert(sizeof(struct cper_section_descriptor) == 72);

#define CPER_PROC_VALID_TYPE 0x0001
#define CPER_PROC_VALID_ISA 0x0002
#define CPER_PROC_VALID_ERROR_TYPE 0x0004
#define CPER_PROC_VALID_OPERATION 0x0008
#define CPER_PROC_VALID_FLAGS 0x0010
#define CPER_PROC_VALID_LEVEL 0x0020
#define CPER_PROC_VALID_VERSION 0x0040
#define CPER_PROC_VALID_BRAND_INFO 0x0080
#define CPER_PROC_VALID_ID 0x0100
#define CPER_PROC_VALID_TARGET_ADDRESS 0x0200
#define CPER_PROC_VALID_REQUESTOR_ID 0x0400
#define CPER_PROC_VALID_RESPONDER_ID 0x0800
#define CPER_PROC_VALID_IP 0x1000

struct cper_sec_proc_generic {
	u64 validation_bits;
	u8 proc_type;
	u8 proc_isa;
	u8 proc_error_type;
	u8 operation;
	u8 flags;
	u8 level;
	u16 reserved;
	u64 cpu_version;
	char cpu_brand[128];
	u64 proc_id;
	u64 target_addr;
	u64 requestor_id;
	u64 responder_id;
	u64 ip;
} __attribute__((packed));
static_assert(sizeof(struct cper_sec_proc_generic) == 192);

#define CPER_MEM_VALID_ERROR_STATUS 0x0001
#define CPER_MEM_VALID_PA 0x0002
#define CPER_MEM_VALID_PA_MASK 0x0004
#define CPER_MEM_VALID_NODE 0x0008
#define CPER_MEM_VALID_CARD 0x0010
#define CPER_MEM_VALID_MODULE 0x0020
#define CPER_MEM_VALID_BANK 0x0040
#define CPER_MEM_VALID_DEVICE 0x0080
#define CPER_MEM_VALID_ROW 0x0100
#define CPER_MEM_VALID_COLUMN 0x0200
#define CPER_MEM_VALID_BIT_POSITION 0x0400
#define CPER_MEM_VALID_REQUESTOR_ID 0x0800
#define CPER_MEM_VALID_RESPONDER_ID 0x1000
#define CPER_MEM_VALID_TARGET_ID 0x2000
#define CPER_MEM_VALID_ERROR_TYPE 0x4000
#define CPER_MEM_VALID_RANK_NUMBER 0x8000
#define CPER_MEM_VALID_CARD_HANDLE 0x10000
#define CPER_MEM_VALID_MODULE_HANDLE 0x20000

// The older form of the memory section ended before rank.
#define CPER_MEM_ERR_OLD_LEN 73

struct cper_sec_mem_err {
	u64 validation_bits;
	u64 error_status;
	u64 physical_addr;
	u64 physical_addr_mask;
	u16 node;
	u16 card;
	u16 module;
	u16 bank;
	u16 device;
	u16 row;
	u16 column;
	u16 bit_pos;
	u64 requestor_id;
	u64 responder_id;
	u64 target_id;
	u8 error_type;
	u8 reserved;
	u16 rank;
	u16 mem_array_handle;
	u16 mem_dev_handle;
} __attribute__((packed));
static_assert(sizeof(struct cper_sec_mem_err) == 80);

struct cper_mem_err_compact {
	u64 validation_bits;
	u16 node;
	u16 card;
	u16 module;
	u16 bank;
	u16 device;
	u16 row;
	u16 column;
	u16 bit_pos;
	u64 requestor_id;
	u64 responder_id;
	u64 target_id;
	u16 rank;
	u16 mem_array_handle;
	u16 mem_dev_handle;
} __attribute__((packed));
static_assert(sizeof(struct cper_mem_err_compact) == 54);

#define CPER_PCIE_VALID_PORT_TYPE 0x0001
#define CPER_PCIE_VALID_VERSION 0x0002
#define CPER_PCIE_VALID_COMMAND_STATUS 0x0004
#define CPER_PCIE_VALID_DEVICE_ID 0x0008
#define CPER_PCIE_VALID_SERIAL_NUMBER 0x0010
#define CPER_PCIE_VALID_BRIDGE_CONTROL_STATUS 0x0020
#define CPER_PCIE_VALID_CAPABILITY 0x0040
#define CPER_PCIE_VALID_AER_INFO 0x0080

#define CPER_PCIE_SLOT_SHIFT 3

struct cper_sec_pcie {
	u64 validation_bits;
	u32 port_type;
	struct {
		u8 minor;
		u8 major;
		u8 reserved[2];
	} version;
	u16 command;
	u16 status;
	u32 reserved;
	struct {
		u16 vendor_id;
		u16 device_id;
		u8 class_code[3];
		u8 function;
		u8 device;
		u16 segment;
		u8 bus;
		u8 secondary_bus;
		u16 slot;
		u8 reserved;
	} __attribute__((packed)) device_id;
	struct {
		u32 lower;
		u32 upper;
	} serial_number;
	struct {
		u16 secondary_status;
		u16 control;
	} bridge;
	u8 capability[60];
	u8 aer_info[96];
} __attribute__((packed));
static_assert(sizeof(struct cper_sec_pcie) == 208);

#define CPER_ESTATUS_HDR_LEN sizeof(struct acpi_hest_generic_status)
#define CPER_ESTATUS_LEN(estatus)                                                        \
	((u64)CPER_ESTATUS_HDR_LEN + ((estatus)->raw_data_length                               \
		? (u64)(estatus)->raw_data_offset + (estatus)->raw_data_length - CPER_ESTATUS_HDR_LEN \
		: (u64)(estatus)->data_length))

struct trace_seq;

extern "C" {
const char *cper_severity_str(unsigned int severity);
const char *cper_mem_err_type_str(unsigned int etype);
void cper_print_bits(const char *prefix, unsigned int bits, const char *const strs[],
		     unsigned int strs_size);
u64 cper_next_record_id(void);
int cper_estatus_check_header(const struct acpi_hest_generic_status *estatus);
int cper_estatus_check(const struct acpi_hest_generic_status *estatus);
void cper_estatus_print(const char *pfx, const struct acpi_hest_generic_status *estatus);
void cper_mem_err_pack(const struct cper_sec_mem_err *mem, struct cper_mem_err_compact *cmem);
const char *cper_mem_err_unpack(struct trace_seq *p, struct cper_mem_err_compact *cmem);
// The location text of a memory section into msg (at most 256 bytes); its length.
int cper_mem_err_location(const struct cper_mem_err_compact *mem, char *msg);
}
