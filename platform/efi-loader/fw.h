// The few firmware structures the loader calls through, for 32-bit firmware: every handle,
// pointer and size is 32 bits wide and every call uses the C calling convention. Only the
// entries the loader uses are named; the rest keep their places as plain words.
#pragma once

#include <norvo/types.h>
#include "memmap.h"

typedef u32 fw_status;
typedef void *fw_handle;

#define FW_SUCCESS 0u
#define FW_ERROR_BIT 0x80000000u
#define FW_INVALID_PARAMETER (FW_ERROR_BIT | 2)
#define FW_BUFFER_TOO_SMALL (FW_ERROR_BIT | 5)
#define FW_NOT_FOUND (FW_ERROR_BIT | 14)

struct fw_guid {
	u32 a;
	u16 b, c;
	u8 d[8];
};

struct fw_table_header {
	u64 signature;
	u32 revision, header_size, crc32, reserved;
};

struct fw_text_out {
	fw_status (*reset)(fw_text_out *self, u8 extended);
	fw_status (*output_string)(fw_text_out *self, const char16_t *s);
};

// Memory types and the allocation kinds of allocate_pages.
#define FW_LOADER_DATA 2
#define FW_BOOT_SERVICES_DATA 4
#define FW_ALLOCATE_ANY 0
#define FW_ALLOCATE_MAX_ADDRESS 1
#define FW_ALLOCATE_ADDRESS 2

// The memory descriptor is in memmap.h.

struct fw_boot_services {
	fw_table_header hdr;
	void *raise_tpl, *restore_tpl;
	fw_status (*allocate_pages)(u32 kind, u32 type, u32 pages, u64 *addr);
	fw_status (*free_pages)(u64 addr, u32 pages);
	fw_status (*get_memory_map)(u32 *size, void *map, u32 *key, u32 *desc_size, u32 *desc_version);
	void *allocate_pool, *free_pool;
	void *create_event, *set_timer, *wait_for_event, *signal_event, *close_event, *check_event;
	void *install_protocol, *reinstall_protocol, *uninstall_protocol;
	fw_status (*handle_protocol)(fw_handle h, const fw_guid *guid, void **iface);
	void *reserved, *register_protocol_notify, *locate_handle, *locate_device_path;
	void *install_configuration_table;
	void *load_image, *start_image, *exit, *unload_image;
	fw_status (*exit_boot_services)(fw_handle image, u32 key);
};

struct fw_system_table {
	fw_table_header hdr;
	const char16_t *fw_vendor;
	u32 fw_revision;
	fw_handle con_in_handle;
	void *con_in;
	fw_handle con_out_handle;
	fw_text_out *con_out;
	fw_handle stderr_handle;
	void *std_err;
	void *runtime;
	fw_boot_services *boot;
	u32 nr_tables;
	void *tables;
};

struct fw_loaded_image {
	u32 revision;
	fw_handle parent;
	fw_system_table *systab;
	fw_handle device;
	// The rest (file path, options, image place) is not read.
};

struct fw_file {
	u64 revision;
	fw_status (*open)(fw_file *self, fw_file **out, const char16_t *name, u64 mode, u64 attr);
	fw_status (*close)(fw_file *self);
	void *del;
	fw_status (*read)(fw_file *self, u32 *size, void *buf);
	void *write;
	fw_status (*get_position)(fw_file *self, u64 *pos);
	fw_status (*set_position)(fw_file *self, u64 pos);
};
#define FW_FILE_MODE_READ 1ull

struct fw_simple_fs {
	u64 revision;
	fw_status (*open_volume)(fw_simple_fs *self, fw_file **root);
};

#define FW_LOADED_IMAGE_GUID \
	{ 0x5b1b31a1, 0x9562, 0x11d2, { 0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } }
#define FW_SIMPLE_FS_GUID \
	{ 0x964e5b22, 0x6459, 0x11d2, { 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } }
