// The firmware tables until the interpreter's table manager takes them over: the root pointer
// found in low memory, the root table's list copied once into the caller's descriptors, lookups
// by signature and instance, and the mappings that reach the tables early and late.
//
// Outside input from here: every byte of every table. The root pointer and the root table are
// believed only with correct checksums; every other table needs a header-sized length within
// ACPI_TABLE_MAX (and, with verification on, its checksum) before it is listed. A lookup hands
// out the table mapped over the length its header gave when it was listed. Start-up fills the
// list single-threaded; afterwards it is only read, and the lasting mappings are made once.
#include <norvo/acpi.h>
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/slab.h>
#include <norvo/io.h>
#include <norvo/kstrtox.h>
#include <norvo/errno.h>
#include <norvo/efi.h>
#include <asm/io.h>
#include <asm/page.h>
#include <asm/pgtable.h>

// Larger tables than this are not believed.
#define ACPI_TABLE_MAX (1024 * 1024)

bool acpi_gbl_verify_table_checksum;
bool acpi_gbl_do_not_use_xsdt;
bool acpi_gbl_copy_dsdt_locally;
u8 acpi_gbl_permanent_mmap;
struct acpi_table_fadt acpi_gbl_FADT;

static struct acpi_table_desc *acpi_tables;
static u32 acpi_tables_size, acpi_tables_count;

static u8 acpi_checksum(const u8 *p, u32 len)
{
	u8 sum = 0;

	for (u32 i = 0; i < len; i++)
		sum = (u8)(sum + p[i]);
	return sum;
}

// ---- mappings -------------------------------------------------------------------------------

// acpi_os_map_memory and acpi_os_unmap_memory are the ACPI core's mapping cache
// (drivers/acpi/osl.cc): early they hand out the boot-time mapper's windows, later lasting
// counted mappings.

void early_acpi_os_unmap_memory(void *virt, size_t size)
{
	if (!acpi_gbl_permanent_mmap)
		__acpi_unmap_table(virt, size);
}

// The interpreter's start-up switches to lasting mappings; without ACPI it never runs, and the
// switch comes with the first initcalls, when every start-up user has released its boot-time
// mappings (fixtures still read the tables then).
static int __init acpi_permanent_mmap_init(void)
{
	acpi_gbl_permanent_mmap = true;
	return 0;
}
pure_initcall(acpi_permanent_mmap_init);

// ---- the root pointer and the root table ----------------------------------------------------

// The root pointer lies on a 16-byte boundary in the first KiB of the extended BIOS data area or
// in the BIOS area 0xe0000-0xfffff, both always mapped.
static u64 acpi_scan_rsdp(const u8 *area, u32 size, u64 phys)
{
	for (u32 off = 0; off + sizeof(struct acpi_table_rsdp) <= size; off += 16) {
		const struct acpi_table_rsdp *rsdp = (const struct acpi_table_rsdp *)(area + off);

		if (memcmp(rsdp->signature, "RSD PTR ", 8) ||
		    acpi_checksum(area + off, ACPI_RSDP_CHECKSUM_LENGTH))
			continue;
		// The extended part is believed only with its own checksum.
		if (rsdp->revision >= 2 &&
		    (rsdp->length < sizeof(*rsdp) || rsdp->length > size - off ||
		     acpi_checksum(area + off, rsdp->length)))
			continue;
		return phys + off;
	}
	return 0;
}

// "acpi_rsdp=": where the root pointer lies when no BIOS area has it (or the user knows better).
u64 acpi_rsdp;

static int __init setup_acpi_rsdp(char *arg)
{
	unsigned long long v;

	if (!arg || kstrtoull(arg, 16, &v))
		return -EINVAL;
	acpi_rsdp = v;
	return 0;
}
early_param("acpi_rsdp", setup_acpi_rsdp);

u64 acpi_os_get_root_pointer(void)
{
	if (acpi_rsdp)
		return acpi_rsdp;
	// EFI firmware keeps the root pointer in its configuration tables, not in the BIOS areas.
	if (efi_enabled(EFI_CONFIG_TABLES)) {
		if (efi.acpi20 != EFI_INVALID_TABLE_ADDR)
			return efi.acpi20;
		if (efi.acpi != EFI_INVALID_TABLE_ADDR)
			return efi.acpi;
		pr_err("ACPI: System description tables not found\n");
		return 0;
	}
	u32 ebda = (u32)(*(const u16 *)__va(0x40e)) << 4;
	u64 pa = 0;

	if (ebda >= 0x80000 && ebda < 0xa0000)
		pa = acpi_scan_rsdp((const u8 *)__va(ebda), 1024, ebda);
	if (!pa)
		pa = acpi_scan_rsdp((const u8 *)__va(0xe0000), 0x20000, 0xe0000);
	return pa;
}

static void acpi_print_table_header(u64 address, const struct acpi_table_header *h)
{
	pr_info("ACPI: %-4.4s 0x%08llX %06X (v%02d %-6.6s %-8.8s %08X %-4.4s %08X)\n", h->signature,
		(unsigned long long)address, h->length, h->revision, h->oem_id, h->oem_table_id,
		h->oem_revision, h->asl_compiler_id, h->asl_compiler_revision);
}

// The header of the table at address, when its length is believable; *length gets it.
static bool acpi_table_length(u64 address, u32 *length, char *signature)
{
	struct acpi_table_header *h =
		(struct acpi_table_header *)acpi_os_map_memory(address, sizeof(*h));

	if (!h)
		return false;
	*length = h->length;
	memcpy(signature, h->signature, ACPI_NAME_SIZE);
	acpi_os_unmap_memory(h, sizeof(*h));
	if (*length < sizeof(*h) || *length > ACPI_TABLE_MAX) {
		pr_warn("ACPI: %4.4s 0x%08llX has an invalid length 0x%x, ignored\n", signature,
			(unsigned long long)address, *length);
		return false;
	}
	return true;
}

// Lists the table at address (the FADT's DSDT too); verify: its checksum must be right.
static void acpi_install_table(u64 address, bool verify);

static void acpi_install_fadt(struct acpi_table_header *h)
{
	u32 len = min_t(u32, h->length, sizeof(acpi_gbl_FADT));
	u64 dsdt;

	memset(&acpi_gbl_FADT, 0, sizeof(acpi_gbl_FADT));
	memcpy(&acpi_gbl_FADT, h, len);
	// The 64-bit pointer, where the table is long enough to have one, wins over the old one.
	dsdt = len >= offsetof(struct acpi_table_fadt, Xdsdt) + sizeof(u64) && acpi_gbl_FADT.Xdsdt ?
		       acpi_gbl_FADT.Xdsdt : acpi_gbl_FADT.dsdt;
	if (dsdt)
		acpi_install_table(dsdt, acpi_gbl_verify_table_checksum);
}

static void acpi_install_table(u64 address, bool verify)
{
	struct acpi_table_desc *d;
	struct acpi_table_header *h;
	char signature[ACPI_NAME_SIZE];
	u32 length;

	if (!address || !acpi_table_length(address, &length, signature))
		return;
	// A table of the initial RAM disk with the same signature and OEM table id is listed in
	// the firmware's table's place.
	h = (struct acpi_table_header *)acpi_os_map_memory(address, sizeof(*h));
	if (h) {
		u64 new_address = 0;
		u32 new_length = 0;

		acpi_os_physical_table_override(h, &new_address, &new_length);
		acpi_os_unmap_memory(h, sizeof(*h));
		if (new_address && new_length >= sizeof(*h) && new_length <= ACPI_TABLE_MAX) {
			address = new_address;
			length = new_length;
		}
	}
	if (acpi_tables_count == acpi_tables_size) {
		pr_warn("ACPI: more than %u tables, %4.4s 0x%08llX ignored\n", acpi_tables_size,
			signature, (unsigned long long)address);
		return;
	}
	h = (struct acpi_table_header *)acpi_os_map_memory(address, length);
	if (!h)
		return;
	if (verify) {
		u8 sum = acpi_checksum((const u8 *)h, length);

		if (sum) {
			pr_warn("ACPI: Incorrect checksum in table [%4.4s] - 0x%02X, should be 0x%02X\n",
				h->signature, h->checksum, (u8)(h->checksum - sum));
			acpi_os_unmap_memory(h, length);
			return;
		}
	}
	acpi_print_table_header(address, h);
	d = &acpi_tables[acpi_tables_count++];
	d->address = address;
	d->length = length;
	memcpy(d->signature, h->signature, ACPI_NAME_SIZE);
	d->pointer = NULL;
	if (!memcmp(h->signature, ACPI_SIG_FADT, ACPI_NAME_SIZE))
		acpi_install_fadt(h);
	acpi_os_unmap_memory(h, length);
}

acpi_status acpi_initialize_tables(struct acpi_table_desc *initial_table_array, u32 initial_table_count,
				   u8 allow_resize)
{
	u64 rsdp_pa = acpi_os_get_root_pointer(), root_pa;
	const struct acpi_table_rsdp *rsdp;
	struct acpi_table_header *root;
	u32 root_len, entry_size;
	char signature[ACPI_NAME_SIZE];

	// The list is the caller's and never grows.
	(void)allow_resize;
	if (!initial_table_array || !initial_table_count)
		return AE_BAD_PARAMETER;
	acpi_tables = initial_table_array;
	acpi_tables_size = initial_table_count;
	acpi_tables_count = 0;
	if (!rsdp_pa)
		return AE_NOT_FOUND;
	// A root pointer from the command line is believed only where one is: mapped, with its
	// signature and checksum.
	rsdp = (const struct acpi_table_rsdp *)acpi_os_map_memory(rsdp_pa, sizeof(*rsdp));
	if (!rsdp)
		return AE_NOT_FOUND;
	if (memcmp(rsdp->signature, "RSD PTR ", 8) ||
	    acpi_checksum((const u8 *)rsdp, ACPI_RSDP_CHECKSUM_LENGTH)) {
		pr_err("ACPI: no root pointer at 0x%08llX\n", (unsigned long long)rsdp_pa);
		acpi_os_unmap_memory((void *)rsdp, sizeof(*rsdp));
		return AE_NOT_FOUND;
	}
	pr_info("ACPI: RSDP 0x%08llX %06X (v%02d %-6.6s)\n", (unsigned long long)rsdp_pa,
		rsdp->revision >= 2 ? rsdp->length : ACPI_RSDP_CHECKSUM_LENGTH, rsdp->revision,
		rsdp->oem_id);
	if (rsdp->revision >= 2 && rsdp->xsdt_physical_address && !acpi_gbl_do_not_use_xsdt) {
		root_pa = rsdp->xsdt_physical_address;
		entry_size = sizeof(u64);
	} else {
		root_pa = rsdp->rsdt_physical_address;
		entry_size = sizeof(u32);
	}
	acpi_os_unmap_memory((void *)rsdp, sizeof(*rsdp));
	if (!root_pa || !acpi_table_length(root_pa, &root_len, signature))
		return AE_NOT_FOUND;
	root = (struct acpi_table_header *)acpi_os_map_memory(root_pa, root_len);
	if (!root)
		return AE_NO_MEMORY;
	// Everything hangs off the root table: it is believed only with its checksum right.
	if (memcmp(root->signature, entry_size == sizeof(u64) ? ACPI_SIG_XSDT : ACPI_SIG_RSDT,
		   ACPI_NAME_SIZE) ||
	    acpi_checksum((const u8 *)root, root_len)) {
		pr_err("ACPI: %4.4s 0x%08llX is no valid root table\n", root->signature,
		       (unsigned long long)root_pa);
		acpi_os_unmap_memory(root, root_len);
		return AE_NOT_FOUND;
	}
	acpi_print_table_header(root_pa, root);
	for (u32 off = sizeof(*root); off + entry_size <= root_len; off += entry_size) {
		u64 address = 0;

		memcpy(&address, (const u8 *)root + off, entry_size);
		if (address >> 32) {
			pr_warn("ACPI: table at 0x%llx lies above 4 GB, ignored\n",
				(unsigned long long)address);
			continue;
		}
		acpi_install_table(address, acpi_gbl_verify_table_checksum);
	}
	acpi_os_unmap_memory(root, root_len);
	return AE_OK;
}

void acpi_tables_swap_for_test(struct acpi_table_desc **list, u32 *count)
{
	struct acpi_table_desc *l = acpi_tables;
	u32 c = acpi_tables_count;

	acpi_tables = *list;
	acpi_tables_count = acpi_tables_size = *count;
	*list = l;
	*count = c;
}

// ---- lookups --------------------------------------------------------------------------------

acpi_status acpi_get_table_with_size(const char *signature, u32 instance,
				     struct acpi_table_header **out_table, size_t *tbl_size)
{
	u32 seen = 0;

	if (!signature || !out_table)
		return AE_BAD_PARAMETER;
	if (!instance)
		instance = 1;
	for (u32 i = 0; i < acpi_tables_count; i++) {
		struct acpi_table_desc *d = &acpi_tables[i];
		void *p;

		if (memcmp(d->signature, signature, ACPI_NAME_SIZE) || ++seen < instance)
			continue;
		if (acpi_gbl_permanent_mmap) {
			if (!d->pointer)
				d->pointer = acpi_os_map_memory(d->address, d->length);
			p = d->pointer;
		} else {
			p = acpi_os_map_memory(d->address, d->length);
		}
		if (!p)
			return AE_NO_MEMORY;
		*out_table = (struct acpi_table_header *)p;
		if (tbl_size)
			*tbl_size = d->length;
		return AE_OK;
	}
	return AE_NOT_FOUND;
}

acpi_status acpi_get_table_by_index(u32 table_index, struct acpi_table_header **out_table)
{
	struct acpi_table_desc *d;

	if (!out_table || table_index >= acpi_tables_count)
		return AE_BAD_PARAMETER;
	d = &acpi_tables[table_index];
	if (!d->pointer)
		d->pointer = acpi_os_map_memory(d->address, d->length);
	if (!d->pointer)
		return AE_NO_MEMORY;
	*out_table = (struct acpi_table_header *)d->pointer;
	return AE_OK;
}

acpi_status acpi_get_table(const char *signature, u32 instance, struct acpi_table_header **out_table)
{
	return acpi_get_table_with_size(signature, instance, out_table, NULL);
}

// A copy of the firmware's table with the given signature (kfree it), its length in *len; NULL
// when start-up listed none.
u8 *acpi_find_table_copy(const char *sig, u32 *len)
{
	struct acpi_table_header *table;
	size_t size;
	u8 *copy;

	if (ACPI_FAILURE(acpi_get_table_with_size(sig, 0, &table, &size)))
		return NULL;
	copy = (u8 *)kmalloc(size, GFP_KERNEL);
	if (copy) {
		memcpy(copy, table, size);
		*len = (u32)size;
	}
	early_acpi_os_unmap_memory(table, size);
	return copy;
}
