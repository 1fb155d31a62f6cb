// The firmware's SMBIOS (DMI) table: the machine's identity, its on-board devices, and the
// quirk-table matching that drivers use. Everything is decoded once at start-up, before other
// CPUs run, and is read-only afterwards.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/compiler.h>

enum dmi_field {
	DMI_NONE = 0,
	DMI_BIOS_VENDOR = 1,
	DMI_BIOS_VERSION = 2,
	DMI_BIOS_DATE = 3,
	DMI_SYS_VENDOR = 4,
	DMI_PRODUCT_NAME = 5,
	DMI_PRODUCT_VERSION = 6,
	DMI_PRODUCT_SERIAL = 7,
	DMI_PRODUCT_UUID = 8,
	DMI_BOARD_VENDOR = 9,
	DMI_BOARD_NAME = 10,
	DMI_BOARD_VERSION = 11,
	DMI_BOARD_SERIAL = 12,
	DMI_BOARD_ASSET_TAG = 13,
	DMI_CHASSIS_VENDOR = 14,
	DMI_CHASSIS_TYPE = 15,
	DMI_CHASSIS_VERSION = 16,
	DMI_CHASSIS_SERIAL = 17,
	DMI_CHASSIS_ASSET_TAG = 18,
	DMI_STRING_MAX = 19,
};

enum dmi_device_type {
	DMI_DEV_TYPE_ANY = 0,
	DMI_DEV_TYPE_OTHER = 1,
	DMI_DEV_TYPE_UNKNOWN = 2,
	DMI_DEV_TYPE_VIDEO = 3,
	DMI_DEV_TYPE_SCSI = 4,
	DMI_DEV_TYPE_ETHERNET = 5,
	DMI_DEV_TYPE_TOKENRING = 6,
	DMI_DEV_TYPE_SOUND = 7,
	DMI_DEV_TYPE_PATA = 8,
	DMI_DEV_TYPE_SATA = 9,
	DMI_DEV_TYPE_SAS = 10,
	DMI_DEV_TYPE_IPMI = -1,
	DMI_DEV_TYPE_OEM_STRING = -2,
	DMI_DEV_TYPE_DEV_ONBOARD = -3,
};

// The start of every structure, as the firmware lays it out.
struct dmi_header {
	u8 type;
	u8 length; // of the formatted area, this header included
	u16 handle;
} __packed;
static_assert(sizeof(struct dmi_header) == 4);

struct dmi_device {
	struct list_head list;
	int type;
	const char *name;
	void *device_data;
};

struct dmi_dev_onboard {
	struct dmi_device dev;
	int instance;
	int segment;
	int bus;
	int devfn;
};

struct dmi_strmatch {
	unsigned char slot : 7;
	unsigned char exact_match : 1;
	char substr[79];
};

struct dmi_system_id {
	int (*callback)(const struct dmi_system_id *);
	const char *ident;
	struct dmi_strmatch matches[4];
	void *driver_data;
};

#define DMI_MATCH(a, b) { .slot = a, .exact_match = 0, .substr = b }
#define DMI_EXACT_MATCH(a, b) { .slot = a, .exact_match = 1, .substr = b }

extern "C" {

extern int dmi_available;
extern int dmi_initialized;
extern u64 dmi_base;
extern u32 dmi_len;
extern u16 dmi_num;
extern u32 dmi_ver;

void dmi_scan_machine(void);
void dmi_memdev_walk(void);
void dmi_set_dump_stack_arch_desc(void);

int dmi_check_system(const struct dmi_system_id *list);
const struct dmi_system_id *dmi_first_match(const struct dmi_system_id *list);
const char *dmi_get_system_info(int field);
int dmi_name_in_vendors(const char *str);
int dmi_name_in_serial(const char *str);
bool dmi_match(enum dmi_field f, const char *str);
const struct dmi_device *dmi_find_device(int type, const char *name, const struct dmi_device *from);
bool dmi_get_date(int field, int *yearp, int *monthp, int *dayp);
int dmi_walk(void (*decode)(const struct dmi_header *, void *), void *private_data);
void dmi_memdev_name(u16 handle, const char **bank, const char **device);

// A firmware range reached for reading: through the direct map when it lies there, else through
// a window of temporary mappings (one user at a time). None for a range too large to map.
void *dmi_remap(u64 phys, unsigned long size);
void dmi_unmap(void *virt, unsigned long size);

// The scan of one 32-byte entry-point window, and the table walk over a mapped table: what the
// start-up scan runs, open to fixtures. Each returns 0 when the window held a usable entry point.
int dmi_scan_window(const u8 *buf);
void dmi_table_walk(const u8 *buf, u32 len, u16 num,
		    void (*decode)(const struct dmi_header *, void *), void *private_data);
// Forgets everything decoded, for fixtures that rebuild the state from their own tables; the
// copies of strings stay where they are (start-up memory is never freed).
void dmi_reset_for_test(void);
}
