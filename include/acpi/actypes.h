// The interpreter layer's types and status codes, shared by the interpreter (platform/acpica/),
// its OS services and the kernel code that calls it. Status values keep the interpreter kit's
// numbering: callers compare against the names, and reports print them by name.
#pragma once
#include <norvo/types.h>

typedef u32 acpi_status;
typedef u32 acpi_name;
typedef u32 acpi_object_type;
typedef u8 acpi_adr_space_type;
typedef u64 acpi_physical_address;
typedef u64 acpi_io_address;
typedef u64 acpi_integer;
typedef void *acpi_handle;
typedef void *acpi_semaphore;
typedef void *acpi_mutex;
typedef void *acpi_spinlock;
typedef unsigned long acpi_cpu_flags;
typedef u32 acpi_thread_id;

#define AE_CODE_ENVIRONMENTAL 0x0000
#define AE_CODE_PROGRAMMER 0x1000
#define AE_CODE_ACPI_TABLES 0x2000
#define AE_CODE_AML 0x3000
#define AE_CODE_CONTROL 0x4000
#define AE_CODE_MASK 0xF000
#define ACPI_SUCCESS(s) ((s) == AE_OK)
#define ACPI_FAILURE(s) ((s) != AE_OK)

#define AE_OK 0x0000
#define AE_ERROR 0x0001
#define AE_NO_ACPI_TABLES 0x0002
#define AE_NO_NAMESPACE 0x0003
#define AE_NO_MEMORY 0x0004
#define AE_NOT_FOUND 0x0005
#define AE_NOT_EXIST 0x0006
#define AE_ALREADY_EXISTS 0x0007
#define AE_TYPE 0x0008
#define AE_NULL_OBJECT 0x0009
#define AE_NULL_ENTRY 0x000A
#define AE_BUFFER_OVERFLOW 0x000B
#define AE_STACK_OVERFLOW 0x000C
#define AE_STACK_UNDERFLOW 0x000D
#define AE_NOT_IMPLEMENTED 0x000E
#define AE_SUPPORT 0x000F
#define AE_LIMIT 0x0010
#define AE_TIME 0x0011
#define AE_ACQUIRE_DEADLOCK 0x0012
#define AE_RELEASE_DEADLOCK 0x0013
#define AE_NOT_ACQUIRED 0x0014
#define AE_ALREADY_ACQUIRED 0x0015
#define AE_NO_HARDWARE_RESPONSE 0x0016
#define AE_NO_GLOBAL_LOCK 0x0017
#define AE_ABORT_METHOD 0x0018
#define AE_SAME_HANDLER 0x0019
#define AE_NO_HANDLER 0x001A
#define AE_OWNER_ID_LIMIT 0x001B
#define AE_NOT_CONFIGURED 0x001C
#define AE_ACCESS 0x001D
#define AE_IO_ERROR 0x001E

#define AE_BAD_PARAMETER 0x1001
#define AE_BAD_CHARACTER 0x1002
#define AE_BAD_PATHNAME 0x1003
#define AE_BAD_DATA 0x1004
#define AE_BAD_HEX_CONSTANT 0x1005
#define AE_BAD_OCTAL_CONSTANT 0x1006
#define AE_BAD_DECIMAL_CONSTANT 0x1007
#define AE_MISSING_ARGUMENTS 0x1008
#define AE_BAD_ADDRESS 0x1009

#define AE_BAD_SIGNATURE 0x2001
#define AE_BAD_HEADER 0x2002
#define AE_BAD_CHECKSUM 0x2003
#define AE_BAD_VALUE 0x2004
#define AE_INVALID_TABLE_LENGTH 0x2005

#define AE_AML_BAD_OPCODE 0x3001
#define AE_AML_NO_OPERAND 0x3002
#define AE_AML_OPERAND_TYPE 0x3003
#define AE_AML_OPERAND_VALUE 0x3004
#define AE_AML_UNINITIALIZED_LOCAL 0x3005
#define AE_AML_UNINITIALIZED_ARG 0x3006
#define AE_AML_UNINITIALIZED_ELEMENT 0x3007
#define AE_AML_NUMERIC_OVERFLOW 0x3008
#define AE_AML_REGION_LIMIT 0x3009
#define AE_AML_BUFFER_LIMIT 0x300A
#define AE_AML_PACKAGE_LIMIT 0x300B
#define AE_AML_DIVIDE_BY_ZERO 0x300C
#define AE_AML_BAD_NAME 0x300D
#define AE_AML_NAME_NOT_FOUND 0x300E
#define AE_AML_INTERNAL 0x300F
#define AE_AML_INVALID_SPACE_ID 0x3010
#define AE_AML_STRING_LIMIT 0x3011
#define AE_AML_NO_RETURN_VALUE 0x3012
#define AE_AML_METHOD_LIMIT 0x3013
#define AE_AML_NOT_OWNER 0x3014
#define AE_AML_MUTEX_ORDER 0x3015
#define AE_AML_MUTEX_NOT_ACQUIRED 0x3016
#define AE_AML_INVALID_RESOURCE_TYPE 0x3017
#define AE_AML_INVALID_INDEX 0x3018
#define AE_AML_REGISTER_LIMIT 0x3019
#define AE_AML_NO_WHILE 0x301A
#define AE_AML_ALIGNMENT 0x301B
#define AE_AML_NO_RESOURCE_END_TAG 0x301C
#define AE_AML_BAD_RESOURCE_VALUE 0x301D
#define AE_AML_CIRCULAR_REFERENCE 0x301E
#define AE_AML_BAD_RESOURCE_LENGTH 0x301F
#define AE_AML_ILLEGAL_ADDRESS 0x3020
#define AE_AML_INFINITE_LOOP 0x3021

#define AE_CTRL_RETURN_VALUE 0x4001
#define AE_CTRL_PENDING 0x4002
#define AE_CTRL_TERMINATE 0x4003
#define AE_CTRL_TRUE 0x4004
#define AE_CTRL_FALSE 0x4005
#define AE_CTRL_DEPTH 0x4006
#define AE_CTRL_END 0x4007
#define AE_CTRL_TRANSFER 0x4008
#define AE_CTRL_BREAK 0x4009
#define AE_CTRL_CONTINUE 0x400A
#define AE_CTRL_SKIP 0x400B
#define AE_CTRL_PARSE_CONTINUE 0x400C
#define AE_CTRL_PARSE_PENDING 0x400D

// Object types as acpi_get_type and ObjectType report them.
#define ACPI_TYPE_ANY 0x00
#define ACPI_TYPE_INTEGER 0x01
#define ACPI_TYPE_STRING 0x02
#define ACPI_TYPE_BUFFER 0x03
#define ACPI_TYPE_PACKAGE 0x04
#define ACPI_TYPE_FIELD_UNIT 0x05
#define ACPI_TYPE_DEVICE 0x06
#define ACPI_TYPE_EVENT 0x07
#define ACPI_TYPE_METHOD 0x08
#define ACPI_TYPE_MUTEX 0x09
#define ACPI_TYPE_REGION 0x0A
#define ACPI_TYPE_POWER 0x0B
#define ACPI_TYPE_PROCESSOR 0x0C
#define ACPI_TYPE_THERMAL 0x0D
#define ACPI_TYPE_BUFFER_FIELD 0x0E
#define ACPI_TYPE_DDB_HANDLE 0x0F
#define ACPI_TYPE_DEBUG_OBJECT 0x10
#define ACPI_TYPE_EXTERNAL_MAX 0x10
#define ACPI_TYPE_LOCAL_REGION_FIELD 0x11
#define ACPI_TYPE_LOCAL_BANK_FIELD 0x12
#define ACPI_TYPE_LOCAL_INDEX_FIELD 0x13
#define ACPI_TYPE_LOCAL_REFERENCE 0x14
#define ACPI_TYPE_LOCAL_ALIAS 0x15
#define ACPI_TYPE_LOCAL_METHOD_ALIAS 0x16
#define ACPI_TYPE_LOCAL_SCOPE 0x1B

// Address spaces of operation regions.
#define ACPI_ADR_SPACE_SYSTEM_MEMORY 0
#define ACPI_ADR_SPACE_SYSTEM_IO 1
#define ACPI_ADR_SPACE_PCI_CONFIG 2
#define ACPI_ADR_SPACE_EC 3
#define ACPI_ADR_SPACE_SMBUS 4
#define ACPI_ADR_SPACE_CMOS 5
#define ACPI_ADR_SPACE_PCI_BAR_TARGET 6
#define ACPI_ADR_SPACE_IPMI 7
#define ACPI_ADR_SPACE_GPIO 8
#define ACPI_ADR_SPACE_GSBUS 9
#define ACPI_ADR_SPACE_PLATFORM_COMM 10
#define ACPI_NUM_PREDEFINED_REGIONS 11

#define ACPI_READ 0
#define ACPI_WRITE 1
#define ACPI_REG_DISCONNECT 0
#define ACPI_REG_CONNECT 1

#define ACPI_SYSTEM_NOTIFY 0x1
#define ACPI_DEVICE_NOTIFY 0x2
#define ACPI_ALL_NOTIFY (ACPI_SYSTEM_NOTIFY | ACPI_DEVICE_NOTIFY)
#define ACPI_MAX_SYS_NOTIFY 0x7F

#define ACPI_FULL_PATHNAME 0
#define ACPI_SINGLE_NAME 1

#define ACPI_ROOT_OBJECT ((acpi_handle)(-1))
#define ACPI_UINT32_MAX 0xFFFFFFFFu
#define ACPI_UINT64_MAX 0xFFFFFFFFFFFFFFFFull
#define ACPI_WAIT_FOREVER 0xFFFF
#define ACPI_DO_NOT_WAIT 0

// An acpi_buffer whose length is this is filled with a fresh allocation the caller kfrees.
#define ACPI_ALLOCATE_BUFFER ((acpi_size)(-1))
#define ACPI_ALLOCATE_LOCAL_BUFFER ((acpi_size)(-2))
typedef u32 acpi_size;

struct acpi_buffer {
	acpi_size length;
	void *pointer;
};

// A value crossing the interface: evaluation arguments and results.
union acpi_object {
	acpi_object_type type;
	struct {
		acpi_object_type type;
		u64 value;
	} integer;
	struct {
		acpi_object_type type;
		u32 length;
		char *pointer;
	} string;
	struct {
		acpi_object_type type;
		u32 length;
		u8 *pointer;
	} buffer;
	struct {
		acpi_object_type type;
		u32 count;
		union acpi_object *elements;
	} package;
	struct {
		acpi_object_type type;
		acpi_object_type actual_type;
		acpi_handle handle;
	} reference;
	struct {
		acpi_object_type type;
		u32 proc_id;
		acpi_io_address pblk_address;
		u32 pblk_length;
	} processor;
	struct {
		acpi_object_type type;
		u32 system_level;
		u32 resource_order;
	} power_resource;
};

struct acpi_object_list {
	u32 count;
	union acpi_object *pointer;
};

struct acpi_table_header {
	char signature[4];
	u32 length;
	u8 revision;
	u8 checksum;
	char oem_id[6];
	char oem_table_id[8];
	u32 oem_revision;
	char asl_compiler_id[4];
	u32 asl_compiler_revision;
} __attribute__((packed));
static_assert(sizeof(struct acpi_table_header) == 36);

struct acpi_pnp_device_id {
	u32 length; // with the terminating NUL
	char *string;
};

struct acpi_pnp_device_id_list {
	u32 count;
	u32 list_size;
	struct acpi_pnp_device_id ids[];
};

#define ACPI_VALID_STA 0x0001
#define ACPI_VALID_ADR 0x0002
#define ACPI_VALID_HID 0x0004
#define ACPI_VALID_UID 0x0008
#define ACPI_VALID_SUB 0x0010
#define ACPI_VALID_CID 0x0020
#define ACPI_VALID_SXDS 0x0100
#define ACPI_VALID_SXWS 0x0200

#define ACPI_STA_DEVICE_PRESENT 0x01
#define ACPI_STA_DEVICE_ENABLED 0x02
#define ACPI_STA_DEVICE_UI 0x04
#define ACPI_STA_DEVICE_FUNCTIONING 0x08
#define ACPI_STA_DEFAULT 0x0F

// What acpi_get_object_info gives: one allocation, the strings inside it.
struct acpi_device_info {
	u32 info_size;
	u32 name;
	acpi_object_type type;
	u8 param_count;
	u16 valid;
	u8 flags;
	u8 highest_dstates[4]; // _SxD for S1-S4, 0xff when absent
	u8 lowest_dstates[5];  // _SxW for S0-S4, 0xff when absent
	u32 current_status;
	u64 address;
	struct acpi_pnp_device_id hardware_id;
	struct acpi_pnp_device_id unique_id;
	struct acpi_pnp_device_id subsystem_id;
	struct acpi_pnp_device_id_list compatible_id_list;
};

typedef acpi_status (*acpi_walk_callback)(acpi_handle object, u32 nesting_level, void *context,
					  void **return_value);
typedef void (*acpi_notify_handler)(acpi_handle device, u32 value, void *context);
typedef void (*acpi_object_handler)(acpi_handle object, void *data);
typedef void (*acpi_object_info_handler)(acpi_handle object, void *data);
typedef acpi_status (*acpi_adr_space_handler)(u32 function, acpi_physical_address address,
					      u32 bit_width, u64 *value, void *handler_context,
					      void *region_context);
typedef acpi_status (*acpi_adr_space_setup)(acpi_handle region_handle, u32 function,
					    void *handler_context, void **region_context);
typedef u32 (*acpi_interface_handler)(const char *interface_name, u32 supported);
typedef void (*acpi_osd_exec_callback)(void *context);

// A region-setup function's `function` values.
#define ACPI_REGION_ACTIVATE 0
#define ACPI_REGION_DEACTIVATE 1

// acpi_os_execute's kinds of work.
enum acpi_execute_type {
	OSL_GLOBAL_LOCK_HANDLER = 0,
	OSL_NOTIFY_HANDLER = 1,
	OSL_GPE_HANDLER = 2,
	OSL_DEBUGGER_THREAD = 3,
	OSL_EC_POLL_HANDLER = 4,
	OSL_EC_BURST_HANDLER = 5,
};

// acpi_update_interfaces actions.
#define ACPI_VENDOR_STRINGS 0x01
#define ACPI_FEATURE_STRINGS 0x02
#define ACPI_ENABLE_INTERFACES 0x00
#define ACPI_DISABLE_INTERFACES 0x04
#define ACPI_DISABLE_ALL_VENDOR_STRINGS (ACPI_DISABLE_INTERFACES | ACPI_VENDOR_STRINGS)
#define ACPI_DISABLE_ALL_FEATURE_STRINGS (ACPI_DISABLE_INTERFACES | ACPI_FEATURE_STRINGS)
#define ACPI_DISABLE_ALL_STRINGS (ACPI_DISABLE_INTERFACES | ACPI_VENDOR_STRINGS | ACPI_FEATURE_STRINGS)
#define ACPI_ENABLE_ALL_VENDOR_STRINGS (ACPI_ENABLE_INTERFACES | ACPI_VENDOR_STRINGS)
#define ACPI_ENABLE_ALL_FEATURE_STRINGS (ACPI_ENABLE_INTERFACES | ACPI_FEATURE_STRINGS)

struct acpi_pci_id {
	u16 segment;
	u16 bus;
	u16 device;
	u16 function;
};

// ---- events --------------------------------------------------------------------------------

typedef u32 acpi_event_status;

// Fixed events, by the numbers acpi_enable_event and its kin take.
#define ACPI_EVENT_PMTIMER 0
#define ACPI_EVENT_GLOBAL 1
#define ACPI_EVENT_POWER_BUTTON 2
#define ACPI_EVENT_SLEEP_BUTTON 3
#define ACPI_EVENT_RTC 4
#define ACPI_EVENT_MAX 4
#define ACPI_NUM_FIXED_EVENTS (ACPI_EVENT_MAX + 1)

// What acpi_get_event_status and acpi_get_gpe_status report.
#define ACPI_EVENT_FLAG_DISABLED 0x00
#define ACPI_EVENT_FLAG_ENABLED 0x01
#define ACPI_EVENT_FLAG_WAKE_ENABLED 0x02
#define ACPI_EVENT_FLAG_STATUS_SET 0x04
#define ACPI_EVENT_FLAG_ENABLE_SET 0x08
#define ACPI_EVENT_FLAG_HAS_HANDLER 0x10

// The kinds of event a global event handler is told about.
#define ACPI_EVENT_TYPE_GPE 0
#define ACPI_EVENT_TYPE_FIXED 1

// How a GPE handler's line behaves.
#define ACPI_GPE_EDGE_TRIGGERED 0x00
#define ACPI_GPE_LEVEL_TRIGGERED 0x08
#define ACPI_GPE_XRUPT_TYPE_MASK 0x08

// What interrupt-level handlers answer.
#define ACPI_INTERRUPT_NOT_HANDLED 0x00
#define ACPI_INTERRUPT_HANDLED 0x01
// A GPE handler that is done with its event asks for the GPE back.
#define ACPI_REENABLE_GPE 0x80

typedef u32 (*acpi_event_handler)(void *context);
typedef u32 (*acpi_gpe_handler)(acpi_handle gpe_device, u32 gpe_number, void *context);
typedef void (*acpi_gbl_event_handler)(u32 event_type, acpi_handle device, u32 event_number,
				       void *context);
typedef u32 (*acpi_osd_handler)(void *context);

// acpi_enable_subsystem and acpi_initialize_objects: the steps to leave out.
#define ACPI_FULL_INITIALIZATION 0x00
#define ACPI_NO_ADDRESS_SPACE_INIT 0x01
#define ACPI_NO_HARDWARE_INIT 0x02
#define ACPI_NO_EVENT_INIT 0x04
#define ACPI_NO_HANDLER_INIT 0x08
#define ACPI_NO_ACPI_ENABLE 0x10
#define ACPI_NO_DEVICE_INIT 0x20
#define ACPI_NO_OBJECT_INIT 0x40

// A decoded _PLD buffer (physical location of a device).
struct acpi_pld_info {
	u8 revision;
	u8 ignore_color;
	u8 red;
	u8 green;
	u8 blue;
	u16 width;
	u16 height;
	u8 user_visible;
	u8 dock;
	u8 lid;
	u8 panel;
	u8 vertical_position;
	u8 horizontal_position;
	u8 shape;
	u8 group_orientation;
	u8 group_token;
	u8 group_position;
	u8 bay;
	u8 ejectable;
	u8 ospm_eject_required;
	u8 cabinet_number;
	u8 card_cage_number;
	u8 reference;
	u8 rotation;
	u8 order;
	u8 reserved;
	u16 vertical_offset;
	u16 horizontal_offset;
};
