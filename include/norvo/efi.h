// The firmware interface of a machine started by a UEFI loader: the firmware's own record layouts
// (system table, runtime services, memory descriptors, configuration tables), the kernel's shared
// `efi` record that the architecture fills at start-up, and the variable store's access point.
// Every layout here is the firmware's: 32-bit firmware uses 4-byte pointers and the stack calling
// convention, which plain C functions of this kernel share.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/spinlock.h>
#include <norvo/string.h>
#include <norvo/reboot.h>

struct kobject;
struct kset;
struct timespec;

typedef unsigned long efi_status_t;
typedef u8 efi_bool_t;
typedef u16 efi_char16_t;
typedef u64 efi_physical_addr_t;

#define EFI_SUCCESS 0
#define EFI_LOAD_ERROR (1 | (1UL << 31))
#define EFI_INVALID_PARAMETER (2 | (1UL << 31))
#define EFI_UNSUPPORTED (3 | (1UL << 31))
#define EFI_BAD_BUFFER_SIZE (4 | (1UL << 31))
#define EFI_BUFFER_TOO_SMALL (5 | (1UL << 31))
#define EFI_NOT_READY (6 | (1UL << 31))
#define EFI_DEVICE_ERROR (7 | (1UL << 31))
#define EFI_WRITE_PROTECTED (8 | (1UL << 31))
#define EFI_OUT_OF_RESOURCES (9 | (1UL << 31))
#define EFI_NOT_FOUND (14 | (1UL << 31))
#define EFI_SECURITY_VIOLATION (26 | (1UL << 31))

struct efi_guid_t {
	u8 b[16];
};

// The textual form's first three groups are little-endian numbers.
#define EFI_GUID(a, b, c, d0, d1, d2, d3, d4, d5, d6, d7)                                  \
	((efi_guid_t){ { (u8)((a) & 0xff), (u8)(((a) >> 8) & 0xff), (u8)(((a) >> 16) & 0xff),   \
			 (u8)(((a) >> 24) & 0xff), (u8)((b) & 0xff), (u8)(((b) >> 8) & 0xff),    \
			 (u8)((c) & 0xff), (u8)(((c) >> 8) & 0xff), (d0), (d1), (d2), (d3), (d4), \
			 (d5), (d6), (d7) } })

static inline int efi_guidcmp(efi_guid_t left, efi_guid_t right)
{
	return memcmp(&left, &right, sizeof(efi_guid_t));
}

#define ACPI_20_TABLE_GUID EFI_GUID(0x8868e871, 0xe4f1, 0x11d3, 0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81)
#define ACPI_TABLE_GUID EFI_GUID(0xeb9d2d30, 0x2d88, 0x11d3, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d)
#define HCDP_TABLE_GUID EFI_GUID(0xf951938d, 0x620b, 0x42ef, 0x82, 0x79, 0xa8, 0x4b, 0x79, 0x61, 0x78, 0x98)
#define MPS_TABLE_GUID EFI_GUID(0xeb9d2d2f, 0x2d88, 0x11d3, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d)
#define SAL_SYSTEM_TABLE_GUID EFI_GUID(0xeb9d2d32, 0x2d88, 0x11d3, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d)
#define SMBIOS_TABLE_GUID EFI_GUID(0xeb9d2d31, 0x2d88, 0x11d3, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d)
#define SMBIOS3_TABLE_GUID EFI_GUID(0xf2fd1544, 0x9794, 0x4a2c, 0x99, 0x2e, 0xe5, 0xbb, 0xcf, 0x20, 0xe3, 0x94)
#define UGA_IO_PROTOCOL_GUID EFI_GUID(0x61a4d49e, 0x6f68, 0x4f1b, 0xb9, 0x22, 0xa8, 0x6e, 0xed, 0x0b, 0x07, 0xa2)
// The kernel's own vendor space, for the variable that makes the firmware collect garbage.
#define EFI_DUMMY_GUID EFI_GUID(0x4424ac57, 0xbe4b, 0x47dd, 0x9e, 0x97, 0xed, 0x50, 0xf0, 0x9f, 0x92, 0xa9)

struct efi_table_hdr_t {
	u64 signature;
	u32 revision;
	u32 headersize;
	u32 crc32;
	u32 reserved;
};

#define EFI_SYSTEM_TABLE_SIGNATURE ((u64)0x5453595320494249ULL)

// Memory descriptor types and attributes.
#define EFI_RESERVED_TYPE 0
#define EFI_LOADER_CODE 1
#define EFI_LOADER_DATA 2
#define EFI_BOOT_SERVICES_CODE 3
#define EFI_BOOT_SERVICES_DATA 4
#define EFI_RUNTIME_SERVICES_CODE 5
#define EFI_RUNTIME_SERVICES_DATA 6
#define EFI_CONVENTIONAL_MEMORY 7
#define EFI_UNUSABLE_MEMORY 8
#define EFI_ACPI_RECLAIM_MEMORY 9
#define EFI_ACPI_MEMORY_NVS 10
#define EFI_MEMORY_MAPPED_IO 11
#define EFI_MEMORY_MAPPED_IO_PORT_SPACE 12
#define EFI_PAL_CODE 13
#define EFI_MAX_MEMORY_TYPE 14

#define EFI_MEMORY_UC ((u64)0x1ULL)
#define EFI_MEMORY_WC ((u64)0x2ULL)
#define EFI_MEMORY_WT ((u64)0x4ULL)
#define EFI_MEMORY_WB ((u64)0x8ULL)
#define EFI_MEMORY_UCE ((u64)0x10ULL)
#define EFI_MEMORY_WP ((u64)0x1000ULL)
#define EFI_MEMORY_RP ((u64)0x2000ULL)
#define EFI_MEMORY_XP ((u64)0x4000ULL)
#define EFI_MEMORY_RUNTIME ((u64)0x8000000000000000ULL)
#define EFI_PAGE_SHIFT 12
#define EFI_PAGE_SIZE (1UL << EFI_PAGE_SHIFT)

struct efi_memory_desc_t {
	u32 type;
	u32 pad;
	u64 phys_addr;
	u64 virt_addr;
	u64 num_pages;
	u64 attribute;
};
static_assert(sizeof(efi_memory_desc_t) == 40);

struct efi_memory_map {
	phys_addr_t phys_map;
	void *map;
	void *map_end;
	int nr_map;
	u32 desc_version;
	unsigned long desc_size;
};

struct efi_time_t {
	u16 year;
	u8 month;
	u8 day;
	u8 hour;
	u8 minute;
	u8 second;
	u8 pad1;
	u32 nanosecond;
	s16 timezone;
	u8 daylight;
	u8 pad2;
};

struct efi_time_cap_t {
	u32 resolution;
	u32 accuracy;
	u8 sets_to_zero;
};

struct efi_capsule_header_t;

// Reset types of ResetSystem.
#define EFI_RESET_COLD 0
#define EFI_RESET_WARM 1
#define EFI_RESET_SHUTDOWN 2

// Variable attributes.
#define EFI_VARIABLE_NON_VOLATILE 0x1
#define EFI_VARIABLE_BOOTSERVICE_ACCESS 0x2
#define EFI_VARIABLE_RUNTIME_ACCESS 0x4

typedef efi_status_t efi_get_time_t(efi_time_t *tm, efi_time_cap_t *tc);
typedef efi_status_t efi_set_time_t(efi_time_t *tm);
typedef efi_status_t efi_get_wakeup_time_t(efi_bool_t *enabled, efi_bool_t *pending,
					   efi_time_t *tm);
typedef efi_status_t efi_set_wakeup_time_t(efi_bool_t enabled, efi_time_t *tm);
typedef efi_status_t efi_get_variable_t(efi_char16_t *name, efi_guid_t *vendor, u32 *attr,
					unsigned long *data_size, void *data);
typedef efi_status_t efi_get_next_variable_t(unsigned long *name_size, efi_char16_t *name,
					     efi_guid_t *vendor);
typedef efi_status_t efi_set_variable_t(efi_char16_t *name, efi_guid_t *vendor, u32 attr,
					unsigned long data_size, void *data);
typedef efi_status_t efi_get_next_high_mono_count_t(u32 *count);
typedef void efi_reset_system_t(int reset_type, efi_status_t status, unsigned long data_size,
				efi_char16_t *data);
typedef efi_status_t efi_set_virtual_address_map_t(unsigned long memory_map_size,
						   unsigned long descriptor_size,
						   u32 descriptor_version,
						   efi_memory_desc_t *virtual_map);
typedef efi_status_t efi_query_variable_info_t(u32 attr, u64 *storage_space,
					       u64 *remaining_space, u64 *max_variable_size);
typedef efi_status_t efi_update_capsule_t(efi_capsule_header_t **capsules, unsigned long count,
					  unsigned long sg_list);
typedef efi_status_t efi_query_capsule_caps_t(efi_capsule_header_t **capsules,
					      unsigned long count, u64 *max_size,
					      int *reset_type);
typedef efi_status_t efi_query_variable_store_t(u32 attributes, unsigned long size);

// The firmware takes every argument on the stack, whatever convention the kernel is built with:
// the table's entries have types of their own, so that every call through them passes its
// arguments that way (and a function of the kernel's convention cannot be put there).
#define EFI_FW_TYPE(name) typedef efi_##name##_t asmlinkage efi_fw_##name##_t
EFI_FW_TYPE(get_time);
EFI_FW_TYPE(set_time);
EFI_FW_TYPE(get_wakeup_time);
EFI_FW_TYPE(set_wakeup_time);
EFI_FW_TYPE(set_virtual_address_map);
EFI_FW_TYPE(get_variable);
EFI_FW_TYPE(get_next_variable);
EFI_FW_TYPE(set_variable);
EFI_FW_TYPE(get_next_high_mono_count);
EFI_FW_TYPE(reset_system);
EFI_FW_TYPE(update_capsule);
EFI_FW_TYPE(query_capsule_caps);
EFI_FW_TYPE(query_variable_info);
#undef EFI_FW_TYPE

// The runtime-services table of 32-bit firmware: a 24-byte header and 4-byte function pointers.
struct efi_runtime_services_t {
	efi_table_hdr_t hdr;
	efi_fw_get_time_t *get_time;
	efi_fw_set_time_t *set_time;
	efi_fw_get_wakeup_time_t *get_wakeup_time;
	efi_fw_set_wakeup_time_t *set_wakeup_time;
	efi_fw_set_virtual_address_map_t *set_virtual_address_map;
	void *convert_pointer;
	efi_fw_get_variable_t *get_variable;
	efi_fw_get_next_variable_t *get_next_variable;
	efi_fw_set_variable_t *set_variable;
	efi_fw_get_next_high_mono_count_t *get_next_high_mono_count;
	efi_fw_reset_system_t *reset_system;
	efi_fw_update_capsule_t *update_capsule;
	efi_fw_query_capsule_caps_t *query_capsule_caps;
	efi_fw_query_variable_info_t *query_variable_info;
};
static_assert(sizeof(efi_runtime_services_t) == 80);

// The system table of 32-bit firmware (72 bytes) and of 64-bit firmware (120 bytes).
struct efi_system_table_32_t {
	efi_table_hdr_t hdr;
	u32 fw_vendor;
	u32 fw_revision;
	u32 con_in_handle;
	u32 con_in;
	u32 con_out_handle;
	u32 con_out;
	u32 stderr_handle;
	u32 stderr;
	u32 runtime;
	u32 boottime;
	u32 nr_tables;
	u32 tables;
};
static_assert(sizeof(efi_system_table_32_t) == 72);

struct efi_system_table_64_t {
	efi_table_hdr_t hdr;
	u64 fw_vendor;
	u32 fw_revision;
	u32 __pad1;
	u64 con_in_handle;
	u64 con_in;
	u64 con_out_handle;
	u64 con_out;
	u64 stderr_handle;
	u64 stderr;
	u64 runtime;
	u64 boottime;
	u32 nr_tables;
	u32 __pad2;
	u64 tables;
};
static_assert(sizeof(efi_system_table_64_t) == 120);

// The kernel's copy, in the native width.
struct efi_system_table_t {
	efi_table_hdr_t hdr;
	unsigned long fw_vendor;
	u32 fw_revision;
	unsigned long con_in_handle;
	unsigned long con_in;
	unsigned long con_out_handle;
	unsigned long con_out;
	unsigned long stderr_handle;
	unsigned long stderr;
	efi_runtime_services_t *runtime;
	unsigned long boottime;
	unsigned long nr_tables;
	unsigned long tables;
};

struct efi_config_table_32_t {
	efi_guid_t guid;
	u32 table;
};
struct efi_config_table_64_t {
	efi_guid_t guid;
	u64 table;
};
static_assert(sizeof(efi_config_table_32_t) == 20);
static_assert(sizeof(efi_config_table_64_t) == 24);

// One configuration table an architecture recognises besides the common ones.
struct efi_config_table_type_t {
	efi_guid_t guid;
	unsigned long *ptr;
	const char *name;
};

#define EFI_INVALID_TABLE_ADDR (~0UL)

// Bits of efi.flags.
#define EFI_BOOT 0
#define EFI_SYSTEM_TABLES 1
#define EFI_CONFIG_TABLES 2
#define EFI_RUNTIME_SERVICES 3
#define EFI_MEMMAP 4
#define EFI_64BIT 5
#define EFI_PARAVIRT 6
#define EFI_OLD_MEMMAP 7
#define EFI_DBG 8

struct efi {
	efi_system_table_t *systab;
	unsigned int runtime_version;
	unsigned long mps;
	unsigned long acpi;
	unsigned long acpi20;
	unsigned long smbios;
	unsigned long smbios3;
	unsigned long sal_systab;
	unsigned long boot_info;
	unsigned long hcdp;
	unsigned long uga;
	unsigned long fw_vendor;
	unsigned long runtime;
	unsigned long config_table;
	efi_get_time_t *get_time;
	efi_set_time_t *set_time;
	efi_get_wakeup_time_t *get_wakeup_time;
	efi_set_wakeup_time_t *set_wakeup_time;
	efi_get_variable_t *get_variable;
	efi_get_next_variable_t *get_next_variable;
	efi_set_variable_t *set_variable;
	efi_set_variable_t *set_variable_nonblocking;
	efi_query_variable_info_t *query_variable_info;
	efi_update_capsule_t *update_capsule;
	efi_query_capsule_caps_t *query_capsule_caps;
	efi_get_next_high_mono_count_t *get_next_high_mono_count;
	efi_reset_system_t *reset_system;
	efi_set_virtual_address_map_t *set_virtual_address_map;
	struct efi_memory_map *memmap;
	unsigned long flags;
};

// ---- the variable store -------------------------------------------------------------------

struct efivar_operations {
	efi_get_variable_t *get_variable;
	efi_get_next_variable_t *get_next_variable;
	efi_set_variable_t *set_variable;
	efi_set_variable_t *set_variable_nonblocking;
	efi_query_variable_store_t *query_variable_store;
};

struct efivars {
	spinlock_t lock;
	struct kset *kset;
	struct kobject *kobject;
	const struct efivar_operations *ops;
};

#define EFI_VAR_NAME_LEN 1024

struct efi_variable {
	efi_char16_t VariableName[EFI_VAR_NAME_LEN / sizeof(efi_char16_t)];
	efi_guid_t VendorGuid;
	unsigned long DataSize;
	u8 Data[1024];
	efi_status_t Status;
	u32 Attributes;
};

struct efivar_entry {
	struct efi_variable var;
	struct list_head list;
	struct kobject *kobj;
	bool scanning;
	bool deleting;
};

struct work_struct;

extern "C" {
extern struct efi efi;
extern struct efi_memory_map memmap;
extern bool efivar_wq_enabled;
extern struct work_struct efivar_work;
extern int efi_reboot_quirk_mode;
extern struct kobject *efi_kobj;

// ---- firmware-independent start-up and presentation ----
int efi_config_init(const efi_config_table_type_t *arch_tables);
int efi_config_parse_tables(const void *tables, int count, int sz,
			    const efi_config_table_type_t *arch_tables);
bool efi_runtime_disabled(void);
void *efi_lookup_mapped_addr(u64 phys_addr);
char *efi_md_typeattr_format(char *buf, size_t size, const efi_memory_desc_t *md);
void efi_runtime_map_setup(void *map, int nr_entries, u32 desc_size);
int efi_get_runtime_map_size(void);
int efi_get_runtime_map_desc_size(void);
int efi_runtime_map_copy(void *buf, size_t bufsz);
int efi_runtime_map_init(struct kobject *kobj);
void efi_runtime_map_exit(void);
struct kobj_attribute;
struct attribute;
ssize_t efi_systab_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf);
umode_t efi_attr_is_visible(struct kobject *kobj, struct attribute *attr, int n);
// The files of /sys/firmware/efi itself.
extern const struct attribute_group efi_subsys_attr_group;

// ---- runtime services ----
void efi_native_runtime_setup(void);
void efi_reboot(enum reboot_mode reboot_mode, const char *cmd);
void efi_power_off(void);

// ---- the variable store ----
int efivars_register(struct efivars *efivars, const struct efivar_operations *ops,
		     struct kobject *kobject);
int efivars_unregister(struct efivars *efivars);
struct kobject *efivars_kobject(void);
int efivar_init(int (*func)(efi_char16_t *, efi_guid_t, unsigned long, void *), void *data,
		bool atomic, bool duplicates, struct list_head *head);
void efivar_entry_add(struct efivar_entry *entry, struct list_head *head);
void efivar_entry_remove(struct efivar_entry *entry);
int __efivar_entry_delete(struct efivar_entry *entry);
int efivar_entry_delete(struct efivar_entry *entry);
int efivar_entry_size(struct efivar_entry *entry, unsigned long *size);
int __efivar_entry_get(struct efivar_entry *entry, u32 *attributes, unsigned long *size,
		       void *data);
int efivar_entry_get(struct efivar_entry *entry, u32 *attributes, unsigned long *size,
		     void *data);
int efivar_entry_set(struct efivar_entry *entry, u32 attributes, unsigned long size, void *data,
		     struct list_head *head);
int efivar_entry_set_get_size(struct efivar_entry *entry, u32 attributes, unsigned long *size,
			      void *data, bool *set);
int efivar_entry_set_safe(efi_char16_t *name, efi_guid_t vendor, u32 attributes, bool block,
			  unsigned long size, void *data);
void efivar_entry_iter_begin(void);
void efivar_entry_iter_end(void);
int __efivar_entry_iter(int (*func)(struct efivar_entry *, void *), struct list_head *head,
			void *data, struct efivar_entry **prev);
int efivar_entry_iter(int (*func)(struct efivar_entry *, void *), struct list_head *head,
		      void *data);
struct efivar_entry *efivar_entry_find(efi_char16_t *name, efi_guid_t guid,
				       struct list_head *head, bool remove);
bool efivar_validate(efi_char16_t *var_name, u8 *data, unsigned long len);
void efivar_run_worker(void);
int efi_status_to_err(efi_status_t status);

// ---- the architecture's part ----
// Firmware memory as the kernel can reach it before and after the page allocator runs: only
// what the direct mapping covers; null for anything else.
void *efi_early_map(unsigned long phys, unsigned long size);
void efi_early_unmap(void *virt, unsigned long size);
void efi_setup_from_loader(void);
int efi_memblock_x86_reserve_range(void);
void efi_init(void);
void efi_reserve_boot_services(void);
void efi_free_boot_services(void);
void efi_enter_virtual_mode(void);
void efi_apply_memmap_quirks(void);
u32 efi_mem_type(unsigned long phys_addr);
u64 efi_mem_attributes(unsigned long phys_addr);
efi_status_t efi_query_variable_store(u32 attributes, unsigned long size);
void efi_delete_dummy_variable(void);
bool efi_reboot_required(void);
bool efi_poweroff_required(void);
void efi_get_time(struct timespec *now);
efi_status_t efi_call_phys(void *fn, ...);
}

static inline bool efi_enabled(int feature)
{
	return (efi.flags & (1UL << feature)) != 0;
}

static inline void set_bit_efi(int feature)
{
	efi.flags |= 1UL << feature;
}

static inline void clear_bit_efi(int feature)
{
	efi.flags &= ~(1UL << feature);
}

static inline unsigned long efi_md_size(const efi_memory_desc_t *md)
{
	return (unsigned long)(md->num_pages << EFI_PAGE_SHIFT);
}

#define for_each_efi_memory_desc(m, md)                                                     \
	for (void *p__ = (m)->map;                                                          \
	     (m)->map && p__ < (m)->map_end && ((md) = (efi_memory_desc_t *)p__, true);     \
	     p__ = (char *)p__ + (m)->desc_size)
