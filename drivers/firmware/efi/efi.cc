// The firmware-independent side of EFI start-up: the configuration tables' addresses, the boot
// options that turn runtime services off, the runtime mapping lookup, the log's descriptor text,
// and /sys/firmware/efi with the generic variable back-end behind it.
#include <norvo/efi.h>
#include <norvo/init.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <norvo/bug.h>
#include <norvo/kobject.h>
#include <norvo/sysfs.h>
#include <norvo/cmdline.h>
#include <norvo/platform_device.h>
#include <norvo/err.h>
#include <norvo/io.h>
#include <asm/io.h>

// Here the addresses of firmware tables are collected and published. Early boot calls
// efi_config_init, which maps the configuration table and lets the parser store each recognised
// address in this structure; a field still holding EFI_INVALID_TABLE_ADDR means the table was not
// found. Later, efisubsys_init creates the sysfs directory, whose show and visibility functions
// test for that same marker, and registers the variable operations taken from this structure. The
// boot options set one flag that efi_runtime_disabled reports.
struct efi efi = {
	.mps = EFI_INVALID_TABLE_ADDR,
	.acpi = EFI_INVALID_TABLE_ADDR,
	.acpi20 = EFI_INVALID_TABLE_ADDR,
	.smbios = EFI_INVALID_TABLE_ADDR,
	.smbios3 = EFI_INVALID_TABLE_ADDR,
	.sal_systab = EFI_INVALID_TABLE_ADDR,
	.boot_info = EFI_INVALID_TABLE_ADDR,
	.hcdp = EFI_INVALID_TABLE_ADDR,
	.uga = EFI_INVALID_TABLE_ADDR,
	.fw_vendor = EFI_INVALID_TABLE_ADDR,
	.runtime = EFI_INVALID_TABLE_ADDR,
	.config_table = EFI_INVALID_TABLE_ADDR,
};

struct kobject *efi_kobj;

// Both boot options can set this and nothing here clears it, so their order on the command line
// does not matter. Setting it merely records the request; acting on it is up to callers of
// efi_runtime_disabled.
static bool disable_runtime;

static int __init setup_noefi(char *)
{
	disable_runtime = true;
	return 0;
}
early_param("noefi", setup_noefi);

bool efi_runtime_disabled(void)
{
	return disable_runtime;
}

// The architecture's handler of the same option reports a missing value; this one only refuses it.
static int __init parse_efi_cmdline(char *str)
{
	if (!str)
		return -EINVAL;
	// Looks for a whole item in a comma-separated list, so "efi=debug,noruntime" sets the flag.
	// Items not known here are passed over and still return 0, as another handler shares the
	// option.
	if (parse_option_str(str, "noruntime"))
		disable_runtime = true;
	return 0;
}
early_param("efi", parse_efi_cmdline);

// ---- configuration tables ---------------------------------------------------------------

static const efi_config_table_type_t common_tables[] = {
	{ ACPI_20_TABLE_GUID, &efi.acpi20, "ACPI 2.0" },
	{ ACPI_TABLE_GUID, &efi.acpi, "ACPI" },
	{ HCDP_TABLE_GUID, &efi.hcdp, "HCDP" },
	{ MPS_TABLE_GUID, &efi.mps, "MPS" },
	{ SAL_SYSTEM_TABLE_GUID, &efi.sal_systab, "SALsystab" },
	{ SMBIOS_TABLE_GUID, &efi.smbios, "SMBIOS" },
	{ SMBIOS3_TABLE_GUID, &efi.smbios3, "SMBIOS 3.0" },
	{ UGA_IO_PROTOCOL_GUID, &efi.uga, "UGA" },
	{ {}, nullptr, nullptr },
};

// The first row with an equal GUID wins, and the row's pointer decides which field receives the
// address. A list must end with a row whose name is null, because the loop has no other bound. A
// null list counts as no match, which lets an architecture without tables of its own pass none.
static bool match_config_table(const efi_guid_t *guid, unsigned long table,
			       const efi_config_table_type_t *table_types)
{
	if (!table_types)
		return false;
	for (int i = 0; table_types[i].name; i++) {
		if (!memcmp(guid, &table_types[i].guid, sizeof(efi_guid_t))) {
			*(table_types[i].ptr) = table;
			pr_cont(" %s=0x%lx ", table_types[i].name, table);
			return true;
		}
	}
	return false;
}

// Walks count entries of sz bytes, where sz must agree with the EFI_64BIT flag: the GUID fills
// bytes 0 to 15 and the address follows, 4 bytes wide in the 32-bit layout and 8 in the 64-bit
// one. Fields are copied out with memcpy, so the table needs no particular alignment.
int efi_config_parse_tables(const void *tables, int count, int sz,
			    const efi_config_table_type_t *arch_tables)
{
	const u8 *tablep = (const u8 *)tables;

	pr_info("efi: ");
	for (int i = 0; i < count; i++, tablep += sz) {
		efi_guid_t guid;
		unsigned long table;
		u32 lo, hi = 0;

		memcpy(&guid, tablep, sizeof(guid));
		memcpy(&lo, tablep + 16, 4);
		if (efi_enabled(EFI_64BIT))
			memcpy(&hi, tablep + 20, 4);
		// A non-zero upper half means the address does not fit in 32 bits; for example,
		// 0x100000000 has lo 0 and hi 1. Parsing stops before EFI_CONFIG_TABLES is set, though
		// addresses stored from earlier entries remain.
		if (hi) {
			pr_cont("\n");
			pr_err("efi: Table located above 4GB, disabling EFI.\n");
			return -EINVAL;
		}
		table = lo;
		// The architecture's list is consulted only for GUIDs the common one lacks, so it cannot
		// override a common table. An entry unknown to both is skipped without an error.
		if (!match_config_table(&guid, table, common_tables))
			match_config_table(&guid, table, arch_tables);
	}
	pr_cont("\n");
	set_bit_efi(EFI_CONFIG_TABLES);
	return 0;
}

// efi.systab must already be readable, since both the number of entries and their address come
// from it.
int efi_config_init(const efi_config_table_type_t *arch_tables)
{
	int sz = efi_enabled(EFI_64BIT) ? (int)sizeof(efi_config_table_64_t)
					: (int)sizeof(efi_config_table_32_t);
	unsigned long len = efi.systab->nr_tables * (unsigned long)sz;
	void *config_tables;
	int ret;

	config_tables = efi_early_map(efi.systab->tables, len);
	if (!config_tables) {
		pr_err("efi: Could not map Configuration table!\n");
		return -ENOMEM;
	}
	ret = efi_config_parse_tables(config_tables, (int)efi.systab->nr_tables, sz, arch_tables);
	// The mapping can go whatever the parser returned: the parser keeps address values in the efi
	// fields and no pointers into this table.
	efi_early_unmap(config_tables, len);
	return ret;
}

// ---- runtime mapping lookup and the log's descriptor text --------------------------------

void *efi_lookup_mapped_addr(u64 phys_addr)
{
	struct efi_memory_map *map = efi.memmap;
	efi_memory_desc_t *md;

	if (!map)
		return nullptr;
	// A map structure without mapped descriptors is unexpected, so it warns, while having no map
	// at all is answered quietly above.
	if (WARN_ON(!map->map))
		return nullptr;
	for_each_efi_memory_desc(map, md) {
		u64 size = md->num_pages << EFI_PAGE_SHIFT;
		u64 end = md->phys_addr + size;

		// Regions that are neither marked for runtime use nor boot services code or data are
		// ignored, even if they contain the address.
		if (!(md->attribute & EFI_MEMORY_RUNTIME) && md->type != EFI_BOOT_SERVICES_CODE &&
		    md->type != EFI_BOOT_SERVICES_DATA)
			continue;
		// A virtual address of zero means the region has not been mapped, so there is nothing to
		// translate to.
		if (!md->virt_addr)
			continue;
		if (phys_addr >= md->phys_addr && phys_addr < end) {
			// Keeps the offset within the region. With a region at physical 0x80000000 mapped at
			// 0xfe000000, 0x80000010 becomes 0xfe000010. The unsigned sum also comes out right
			// when the virtual base is the lower one.
			phys_addr += md->virt_addr - md->phys_addr;
			return (void *)(unsigned long)phys_addr;
		}
	}
	return nullptr;
}

// Indexed by the descriptor's type, so the order must follow the EFI type numbers. The row size of
// 20 holds the longest names, 19 characters and a NUL, and also sets the column width used below.
static const char memory_type_name[][20] = {
	"Reserved",
	"Loader Code",
	"Loader Data",
	"Boot Code",
	"Boot Data",
	"Runtime Code",
	"Runtime Data",
	"Conventional Memory",
	"Unusable Memory",
	"ACPI Reclaim Memory",
	"ACPI Memory NVS",
	"Memory Mapped I/O",
	"MMIO Port Space",
	"PAL Code",
};

char *efi_md_typeattr_format(char *buf, size_t size, const efi_memory_desc_t *md)
{
	char *pos;
	int type_len;
	u64 attr;

	pos = buf;
	// The table covers types 0 to 13; type 14 is printed as "[type=14". Known names are padded to
	// 19 characters so that the attribute columns line up.
	if (md->type >= ARRAY_SIZE(memory_type_name))
		type_len = snprintf(pos, size, "[type=%u", md->type);
	else
		type_len = snprintf(pos, size, "[%-*s", (int)(sizeof(memory_type_name[0]) - 1),
				    memory_type_name[md->type]);
	// snprintf returns the length it wanted, so a value of size or more means the text was cut.
	// Going on would put pos beyond the buffer and make the remaining size wrap.
	if (type_len >= (int)size)
		return buf;
	pos += type_len;
	size -= type_len;

	attr = md->attribute;
	// Any bit outside the named ones switches to the raw value, so that it is not silently
	// dropped: the four lowest bits together with 0x8000 print as "|attr=0x000000000000800f]".
	// Otherwise each name has a fixed column, left blank when its bit is clear.
	if (attr & ~(EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB |
		     EFI_MEMORY_UCE | EFI_MEMORY_WP | EFI_MEMORY_RP | EFI_MEMORY_XP |
		     EFI_MEMORY_RUNTIME))
		snprintf(pos, size, "|attr=0x%016llx]", (unsigned long long)attr);
	else
		snprintf(pos, size, "|%3s|%2s|%2s|%2s|%3s|%2s|%2s|%2s|%2s]",
			 attr & EFI_MEMORY_RUNTIME ? "RUN" : "", attr & EFI_MEMORY_XP ? "XP" : "",
			 attr & EFI_MEMORY_RP ? "RP" : "", attr & EFI_MEMORY_WP ? "WP" : "",
			 attr & EFI_MEMORY_UCE ? "UCE" : "", attr & EFI_MEMORY_WB ? "WB" : "",
			 attr & EFI_MEMORY_WT ? "WT" : "", attr & EFI_MEMORY_WC ? "WC" : "",
			 attr & EFI_MEMORY_UC ? "UC" : "");
	return buf;
}

// ---- /sys/firmware/efi ------------------------------------------------------------------

ssize_t efi_systab_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	char *str = buf;

	if (!kobj || !buf)
		return -EINVAL;
	// Each line appears only if its table was found, so with none found the file reads as empty.
	if (efi.mps != EFI_INVALID_TABLE_ADDR)
		str += sprintf(str, "MPS=0x%lx\n", efi.mps);
	if (efi.acpi20 != EFI_INVALID_TABLE_ADDR)
		str += sprintf(str, "ACPI20=0x%lx\n", efi.acpi20);
	if (efi.acpi != EFI_INVALID_TABLE_ADDR)
		str += sprintf(str, "ACPI=0x%lx\n", efi.acpi);
	if (efi.smbios != EFI_INVALID_TABLE_ADDR)
		str += sprintf(str, "SMBIOS=0x%lx\n", efi.smbios);
	if (efi.smbios3 != EFI_INVALID_TABLE_ADDR)
		str += sprintf(str, "SMBIOS3=0x%lx\n", efi.smbios3);
	if (efi.hcdp != EFI_INVALID_TABLE_ADDR)
		str += sprintf(str, "HCDP=0x%lx\n", efi.hcdp);
	if (efi.boot_info != EFI_INVALID_TABLE_ADDR)
		str += sprintf(str, "BOOTINFO=0x%lx\n", efi.boot_info);
	if (efi.uga != EFI_INVALID_TABLE_ADDR)
		str += sprintf(str, "UGA=0x%lx\n", efi.uga);
	return str - buf;
}

static struct kobj_attribute efi_attr_systab = __ATTR(systab, 0400, efi_systab_show, nullptr);

#define EFI_FIELD(var) efi.var

// The generated name must be the field name plus "_show", because __ATTR_RO builds its reference
// that way; runtime, for instance, gives runtime_show, which prints efi.runtime.
#define EFI_ATTR_SHOW(name)                                                                  \
	static ssize_t name##_show(struct kobject *, struct kobj_attribute *, char *buf)    \
	{                                                                                    \
		return sprintf(buf, "0x%lx\n", EFI_FIELD(name));                             \
	}

EFI_ATTR_SHOW(fw_vendor)
EFI_ATTR_SHOW(runtime)
EFI_ATTR_SHOW(config_table)

static ssize_t fw_platform_size_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", efi_enabled(EFI_64BIT) ? 64 : 32);
}

static struct kobj_attribute efi_attr_fw_vendor = __ATTR_RO(fw_vendor);
static struct kobj_attribute efi_attr_runtime = __ATTR_RO(runtime);
static struct kobj_attribute efi_attr_config_table = __ATTR_RO(config_table);
static struct kobj_attribute efi_attr_fw_platform_size = __ATTR_RO(fw_platform_size);

static struct attribute *efi_subsys_attrs[] = {
	&efi_attr_systab.attr,
	&efi_attr_fw_vendor.attr,
	&efi_attr_runtime.attr,
	&efi_attr_config_table.attr,
	&efi_attr_fw_platform_size.attr,
	nullptr,
};

// Returning 0 keeps a file from being created. The three address files depend on their field being
// set, and fw_vendor is also hidden under EFI_PARAVIRT; the other two keep their declared mode.
umode_t efi_attr_is_visible(struct kobject *, struct attribute *attr, int)
{
	if (attr == &efi_attr_fw_vendor.attr) {
		if (efi_enabled(EFI_PARAVIRT) || efi.fw_vendor == EFI_INVALID_TABLE_ADDR)
			return 0;
	} else if (attr == &efi_attr_runtime.attr) {
		if (efi.runtime == EFI_INVALID_TABLE_ADDR)
			return 0;
	} else if (attr == &efi_attr_config_table.attr) {
		if (efi.config_table == EFI_INVALID_TABLE_ADDR)
			return 0;
	}
	return attr->mode;
}

const struct attribute_group efi_subsys_attr_group = {
	.name = nullptr,
	.is_visible = efi_attr_is_visible,
	.attrs = efi_subsys_attrs,
	.bin_attrs = nullptr,
};

static struct efivars generic_efivars;
static struct efivar_operations generic_ops;

// Copies the function pointers as they stand at this moment, so efi.get_variable and its
// companions must be filled in before the subsystem starts; a later change to them would not reach
// generic_ops.
static int generic_ops_register(void)
{
	generic_ops.get_variable = efi.get_variable;
	generic_ops.set_variable = efi.set_variable;
	generic_ops.set_variable_nonblocking = nullptr;
	generic_ops.get_next_variable = efi.get_next_variable;
	generic_ops.query_variable_store = efi_query_variable_store;
	return efivars_register(&generic_efivars, &generic_ops, efi_kobj);
}

static void generic_ops_unregister(void)
{
	efivars_unregister(&generic_efivars);
}

static int __init efisubsys_init(void)
{
	int error;

	// Without an EFI boot this is success, not failure, and efi_kobj stays null.
	if (!efi_enabled(EFI_BOOT))
		return 0;
	efi_kobj = kobject_create_and_add("efi", firmware_kobj);
	if (!efi_kobj) {
		pr_err("efi: efi: Firmware registration failed.\n");
		return -ENOMEM;
	}
	error = generic_ops_register();
	if (error)
		goto err_put;
	error = sysfs_create_group(efi_kobj, &efi_subsys_attr_group);
	if (error) {
		pr_err("efi: efi: Sysfs attribute export failed with error %d.\n", error);
		goto err_unregister;
	}
	error = efi_runtime_map_init(efi_kobj);
	if (error)
		goto err_remove_group;
	error = sysfs_create_mount_point(efi_kobj, "efivars");
	if (error) {
		pr_err("efi: efivars: Subsystem registration failed.\n");
		// The runtime map has no label of its own below, as this is the one failure that can
		// follow its creation. The labels then undo the remaining steps in reverse order.
		efi_runtime_map_exit();
		goto err_remove_group;
	}
	return 0;

err_remove_group:
	sysfs_remove_group(efi_kobj, &efi_subsys_attr_group);
err_unregister:
	generic_ops_unregister();
err_put:
	kobject_put(efi_kobj);
	// efi_kobj is visible to other code, so it must not keep pointing at an object whose reference
	// was just dropped.
	efi_kobj = nullptr;
	return error;
}
subsys_initcall(efisubsys_init);

// The device a variable driver binds to: only with runtime services to reach the store.
static int __init efi_load_efivars(void)
{
	struct platform_device *pdev;

	if (!efi_enabled(EFI_RUNTIME_SERVICES))
		return 0;
	pdev = platform_device_register_simple("efivars", 0, nullptr, 0);
	return IS_ERR(pdev) ? (int)PTR_ERR(pdev) : 0;
}
// This initcall level runs after the subsystem level, so efisubsys_init has already had its turn
// at registering the variable operations when the device appears.
device_initcall(efi_load_efivars);
