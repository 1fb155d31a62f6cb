// The architecture's part of EFI on a 32-bit kernel: finding and checking the system table the
// loader handed over, bringing the firmware memory map in, keeping boot-services memory until
// the firmware has been switched to virtual mode, and that one switch. Runtime services work
// only with 32-bit firmware; 64-bit firmware leaves its tables readable and nothing more.
//
// Everything the firmware or loader wrote is outside input: sizes are checked before a
// descriptor is walked, and a system table that cannot be read leaves EFI absent.
#include <norvo/efi.h>
#include <norvo/acpi.h>
#include <norvo/init.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <norvo/memblock.h>
#include <norvo/bootmem.h>
#include <norvo/slab.h>
#include <norvo/mm.h>
#include <norvo/bug.h>
#include <norvo/panic.h>
#include <norvo/time.h>
#include <norvo/cmdline.h>
#include <norvo/irqflags.h>
#include <asm/bootparam.h>
#include <asm/setup.h>
#include <asm/e820.h>
#include <asm/sections.h>
#include <asm/pgtable.h>
#include <asm/io.h>
#include <asm/cacheflush.h>
#include "efi_internal.h"

struct efi_memory_map memmap;

static efi_system_table_t efi_systab;
struct efi_phys efi_phys;

static int add_efi_memmap;

static int __init setup_add_efi_memmap(char *)
{
	add_efi_memmap = 1;
	return 0;
}
early_param("add_efi_memmap", setup_add_efi_memmap);

static int __init parse_efi_cmdline(char *str)
{
	if (!str) {
		pr_warn("efi: need at least one option\n");
		return -EINVAL;
	}
	if (parse_option_str(str, "old_map"))
		set_bit_efi(EFI_OLD_MEMMAP);
	if (parse_option_str(str, "debug"))
		set_bit_efi(EFI_DBG);
	return 0;
}
early_param("efi", parse_efi_cmdline);

// The part of memory the kernel maps at this point of start-up: the loader's own blocks (the
// memory map among them) lie there.
static void *efi_direct_map(unsigned long phys, unsigned long size)
{
	u64 limit = (u64)max(max_low_pfn_mapped, max_pfn_mapped) << PAGE_SHIFT;

	if (limit < 0x100000)
		limit = 0x100000;
	if (!size || phys >= limit || size > limit - phys)
		return nullptr;
	return __va(phys);
}

// Firmware keeps its tables where it likes, typically at the top of memory, far beyond what the
// first page tables map: those are reached through the boot-time table windows (read-only).
void *efi_early_map(unsigned long phys, unsigned long size)
{
	void *p = efi_direct_map(phys, size);

	if (p || !size)
		return p;
	return __acpi_map_table(phys, size);
}

void efi_early_unmap(void *virt, unsigned long size)
{
	// A directly mapped address is no window: the call leaves it alone.
	if (virt)
		__acpi_unmap_table(virt, size);
}

// The loader's signature says whether it started the kernel from EFI, and with which firmware
// width; only then is there a memory map to keep.
void __init efi_setup_from_loader(void)
{
	u32 sig = boot_params.efi_info.efi_loader_signature;

	if (!memcmp(&sig, "EL32", 4)) {
		set_bit_efi(EFI_BOOT);
	} else if (!memcmp(&sig, "EL64", 4)) {
		set_bit_efi(EFI_BOOT);
		set_bit_efi(EFI_64BIT);
	}
	if (efi_enabled(EFI_BOOT))
		efi_memblock_x86_reserve_range();
}

// ---- memory map -------------------------------------------------------------------------

// The map is walked by the firmware's descriptor size: one smaller than the descriptor record
// would make every walk read past the map.
int __init efi_memblock_x86_reserve_range(void)
{
	struct efi_info info = boot_params.efi_info;
	struct efi_info *e = &info;
	unsigned long pmap;

	if (efi_enabled(EFI_PARAVIRT))
		return 0;
	if (e->efi_memmap_hi) {
		pr_err("efi: Memory map is above 4GB, disabling EFI.\n");
		return -EINVAL;
	}
	pmap = e->efi_memmap;
	if (e->efi_memdesc_size < sizeof(efi_memory_desc_t)) {
		pr_err("efi: Memory descriptor size %u is too small, disabling the memory map.\n",
		       e->efi_memdesc_size);
		return -EINVAL;
	}
	memmap.phys_map = pmap;
	memmap.nr_map = (int)(e->efi_memmap_size / e->efi_memdesc_size);
	memmap.desc_version = e->efi_memdesc_version;
	memmap.desc_size = e->efi_memdesc_size;
	memblock_reserve(pmap, (phys_addr_t)memmap.nr_map * memmap.desc_size);
	efi.memmap = &memmap;
	return 0;
}

static int __init efi_map_memmap(void)
{
	unsigned long size = (unsigned long)memmap.nr_map * memmap.desc_size;

	// The map stays in use (and is written) long after start-up: it is taken only where the
	// kernel maps it for good.
	memmap.map = efi_direct_map((unsigned long)memmap.phys_map, size);
	if (!memmap.map) {
		pr_err("efi: Could not map the memory map!\n");
		return -ENOMEM;
	}
	memmap.map_end = (char *)memmap.map + size;
	set_bit_efi(EFI_MEMMAP);
	return 0;
}

void efi_unmap_memmap(void)
{
	clear_bit_efi(EFI_MEMMAP);
	if (memmap.map) {
		memmap.map = nullptr;
	}
}

// Firmware memory types as the e820 map knows them.
int efi_md_e820_type(const efi_memory_desc_t *md)
{
	switch (md->type) {
	case EFI_LOADER_CODE:
	case EFI_LOADER_DATA:
	case EFI_BOOT_SERVICES_CODE:
	case EFI_BOOT_SERVICES_DATA:
	case EFI_CONVENTIONAL_MEMORY:
		return (md->attribute & EFI_MEMORY_WB) ? E820_RAM : E820_RESERVED;
	case EFI_ACPI_RECLAIM_MEMORY:
		return E820_ACPI;
	case EFI_ACPI_MEMORY_NVS:
		return E820_NVS;
	case EFI_UNUSABLE_MEMORY:
		return E820_UNUSABLE;
	default:
		return E820_RESERVED;
	}
}

static void __init do_add_efi_memmap(void)
{
	efi_memory_desc_t *md;

	for_each_efi_memory_desc(&memmap, md)
		e820_add_region(md->phys_addr, md->num_pages << EFI_PAGE_SHIFT, efi_md_e820_type(md));
	sanitize_e820_map(e820.map, ARRAY_SIZE(e820.map), &e820.nr_map);
}

void efi_print_memmap(void)
{
	efi_memory_desc_t *md;
	int i = 0;

	for_each_efi_memory_desc(&memmap, md) {
		char buf[64];

		pr_info("efi: mem%02u: %s range=[0x%016llx-0x%016llx) (%lluMB)\n", i++,
			efi_md_typeattr_format(buf, sizeof(buf), md),
			(unsigned long long)md->phys_addr,
			(unsigned long long)(md->phys_addr + (md->num_pages << EFI_PAGE_SHIFT)),
			(unsigned long long)(md->num_pages >> (20 - EFI_PAGE_SHIFT)));
	}
}

// The map's descriptor that covers phys_addr, or NULL (also without a map).
static efi_memory_desc_t *efi_mem_desc_at(unsigned long phys_addr)
{
	efi_memory_desc_t *md;

	if (!efi_enabled(EFI_MEMMAP))
		return NULL;
	for_each_efi_memory_desc(&memmap, md) {
		if (md->phys_addr <= phys_addr &&
		    phys_addr < md->phys_addr + (md->num_pages << EFI_PAGE_SHIFT))
			return md;
	}
	return NULL;
}

u32 efi_mem_type(unsigned long phys_addr)
{
	efi_memory_desc_t *md = efi_mem_desc_at(phys_addr);

	return md ? md->type : 0;
}

u64 efi_mem_attributes(unsigned long phys_addr)
{
	efi_memory_desc_t *md = efi_mem_desc_at(phys_addr);

	return md ? md->attribute : 0;
}

// ---- boot-services memory ---------------------------------------------------------------

void __init efi_reserve_boot_services(void)
{
	efi_memory_desc_t *md;

	for_each_efi_memory_desc(&memmap, md) {
		u64 start = md->phys_addr;
		u64 size = md->num_pages << EFI_PAGE_SHIFT;

		if (md->type != EFI_BOOT_SERVICES_CODE && md->type != EFI_BOOT_SERVICES_DATA)
			continue;
		// Memory the kernel stands on, or that is not plain RAM, or that someone already
		// holds is neither reserved nor handed out later.
		if ((start + size > __pa(_text) && start <= __pa(_end)) ||
		    !e820_all_mapped(start, start + size, E820_RAM) ||
		    memblock_is_region_reserved((phys_addr_t)start, (phys_addr_t)size)) {
			md->num_pages = 0;
			if (memblock_debug)
				pr_info("Could not reserve boot range [0x%010llx-0x%010llx]\n",
					(unsigned long long)start,
					(unsigned long long)(start + size - 1));
		} else {
			memblock_reserve((phys_addr_t)start, (phys_addr_t)size);
		}
	}
}

void __init efi_free_boot_services(void)
{
	efi_memory_desc_t *md;

	for_each_efi_memory_desc(&memmap, md) {
		unsigned long long start = md->phys_addr;
		unsigned long long size = md->num_pages << EFI_PAGE_SHIFT;

		if (md->type != EFI_BOOT_SERVICES_CODE && md->type != EFI_BOOT_SERVICES_DATA)
			continue;
		if (!size)
			continue;
		free_bootmem_late((unsigned long)start, (unsigned long)size);
	}
	efi_unmap_memmap();
}

// ---- start-up ---------------------------------------------------------------------------

// A system table that cannot be read, or is not one, leaves EFI off: each step's flag is set
// only once that step has worked.
static int __init efi_systab_init(unsigned long phys)
{
	if (efi_enabled(EFI_64BIT)) {
		efi_system_table_64_t *systab64;
		bool over4g = false;

		systab64 = (efi_system_table_64_t *)efi_early_map(phys, sizeof(*systab64));
		if (!systab64) {
			pr_err("efi: Couldn't map the system table!\n");
			return -ENOMEM;
		}
		efi_systab.hdr = systab64->hdr;
		efi_systab.fw_vendor = (unsigned long)systab64->fw_vendor;
		over4g |= systab64->fw_vendor > 0xffffffffULL;
		efi_systab.fw_revision = systab64->fw_revision;
		efi_systab.con_in_handle = (unsigned long)systab64->con_in_handle;
		over4g |= systab64->con_in_handle > 0xffffffffULL;
		efi_systab.con_in = (unsigned long)systab64->con_in;
		over4g |= systab64->con_in > 0xffffffffULL;
		efi_systab.con_out_handle = (unsigned long)systab64->con_out_handle;
		over4g |= systab64->con_out_handle > 0xffffffffULL;
		efi_systab.con_out = (unsigned long)systab64->con_out;
		over4g |= systab64->con_out > 0xffffffffULL;
		efi_systab.stderr_handle = (unsigned long)systab64->stderr_handle;
		over4g |= systab64->stderr_handle > 0xffffffffULL;
		efi_systab.stderr = (unsigned long)systab64->stderr;
		over4g |= systab64->stderr > 0xffffffffULL;
		efi_systab.runtime = (efi_runtime_services_t *)(unsigned long)systab64->runtime;
		over4g |= systab64->runtime > 0xffffffffULL;
		efi_systab.boottime = (unsigned long)systab64->boottime;
		over4g |= systab64->boottime > 0xffffffffULL;
		efi_systab.nr_tables = systab64->nr_tables;
		efi_systab.tables = (unsigned long)systab64->tables;
		over4g |= systab64->tables > 0xffffffffULL;
		efi_early_unmap(systab64, sizeof(*systab64));
		if (over4g) {
			pr_err("efi: EFI data located above 4GB, disabling EFI.\n");
			return -EINVAL;
		}
	} else {
		efi_system_table_32_t *systab32;

		systab32 = (efi_system_table_32_t *)efi_early_map(phys, sizeof(*systab32));
		if (!systab32) {
			pr_err("efi: Couldn't map the system table!\n");
			return -ENOMEM;
		}
		efi_systab.hdr = systab32->hdr;
		efi_systab.fw_vendor = systab32->fw_vendor;
		efi_systab.fw_revision = systab32->fw_revision;
		efi_systab.con_in_handle = systab32->con_in_handle;
		efi_systab.con_in = systab32->con_in;
		efi_systab.con_out_handle = systab32->con_out_handle;
		efi_systab.con_out = systab32->con_out;
		efi_systab.stderr_handle = systab32->stderr_handle;
		efi_systab.stderr = systab32->stderr;
		efi_systab.runtime = (efi_runtime_services_t *)(unsigned long)systab32->runtime;
		efi_systab.boottime = systab32->boottime;
		efi_systab.nr_tables = systab32->nr_tables;
		efi_systab.tables = systab32->tables;
		efi_early_unmap(systab32, sizeof(*systab32));
	}
	efi.systab = &efi_systab;
	if (efi.systab->hdr.signature != EFI_SYSTEM_TABLE_SIGNATURE) {
		pr_err("efi: System table signature incorrect!\n");
		return -EINVAL;
	}
	if ((efi.systab->hdr.revision >> 16) == 0)
		pr_err("efi: Warning: System table version %d.%02d, expected 1.00 or greater!\n",
		       efi.systab->hdr.revision >> 16, efi.systab->hdr.revision & 0xffff);
	set_bit_efi(EFI_SYSTEM_TABLES);
	return 0;
}

static int __init efi_runtime_init32(void)
{
	efi_runtime_services_t *runtime;

	runtime = (efi_runtime_services_t *)efi_early_map((unsigned long)efi_systab.runtime,
							  sizeof(efi_runtime_services_t));
	if (!runtime) {
		pr_err("efi: Could not map the runtime service table!\n");
		return -ENOMEM;
	}
	efi_phys.set_virtual_address_map = (void *)runtime->set_virtual_address_map;
	efi_early_unmap(runtime, sizeof(efi_runtime_services_t));
	return 0;
}

static int __init efi_runtime_init(void)
{
	if (efi_enabled(EFI_PARAVIRT)) {
		set_bit_efi(EFI_RUNTIME_SERVICES);
		return 0;
	}
	if (efi_runtime_init32())
		return -ENOMEM;
	set_bit_efi(EFI_RUNTIME_SERVICES);
	return 0;
}

// The vendor string is UTF-16 in firmware memory; its low bytes are enough for the banner.
static void __init efi_read_vendor(char *vendor, size_t len)
{
	strcpy(vendor, "unknown");
	// At most 99 characters and the terminator: all of it mapped, not just the first unit.
	const efi_char16_t *c16 = (const efi_char16_t *)efi_early_map(efi.systab->fw_vendor,
								       len * 2);
	if (!c16) {
		pr_err("efi: Could not map the firmware vendor!\n");
		return;
	}
	size_t i;
	for (i = 0; i < len - 1 && c16[i]; i++)
		vendor[i] = (char)(c16[i] & 0xff);
	vendor[i] = '\0';
	efi_early_unmap((void *)c16, len * 2);
}

void __init efi_init(void)
{
	struct efi_info info = boot_params.efi_info;
	struct efi_info *e = &info;
	char vendor[100];

	if (e->efi_systab_hi || e->efi_memmap_hi) {
		pr_info("efi: Table located above 4GB, disabling EFI.\n");
		return;
	}
	efi_phys.systab = e->efi_systab;
	if (efi_systab_init(efi_phys.systab))
		return;
	efi.config_table = efi.systab->tables;
	efi.fw_vendor = efi.systab->fw_vendor;
	efi.runtime = (unsigned long)efi.systab->runtime;

	efi_read_vendor(vendor, sizeof(vendor));
	pr_info("efi: EFI v%u.%.02u by %s\n", efi.systab->hdr.revision >> 16,
		efi.systab->hdr.revision & 0xffff, vendor);

	if (efi_config_init(nullptr))
		return;

	if (efi_enabled(EFI_64BIT)) {
		pr_info("efi: No EFI runtime due to 32/64-bit mismatch with kernel\n");
	} else {
		if (efi_runtime_disabled() || efi_runtime_init())
			return;
	}
	// Without a usable descriptor size the map was never recorded: nothing to map.
	if (!efi.memmap)
		return;
	if (!efi_enabled(EFI_PARAVIRT) && efi_map_memmap())
		return;
	if (add_efi_memmap)
		do_add_efi_memmap();
	if (efi_enabled(EFI_DBG))
		efi_print_memmap();
}

void __init efi_apply_memmap_quirks(void)
{
	if (efi_enabled(EFI_64BIT)) {
		pr_info("efi: Setup done, disabling due to 32/64-bit mismatch\n");
		efi_unmap_memmap();
	}
}

// ---- the switch to virtual mode ---------------------------------------------------------

// Adjacent descriptors alike in type and attributes become one: fewer, larger mappings.
void efi_merge_regions(void)
{
	efi_memory_desc_t *md, *prev_md = nullptr;

	for_each_efi_memory_desc(&memmap, md) {
		u64 prev_size;

		if (!prev_md) {
			prev_md = md;
			continue;
		}
		if (prev_md->type != md->type || prev_md->attribute != md->attribute) {
			prev_md = md;
			continue;
		}
		prev_size = prev_md->num_pages << EFI_PAGE_SHIFT;
		if (md->phys_addr == prev_md->phys_addr + prev_size) {
			prev_md->num_pages += md->num_pages;
			md->type = EFI_RESERVED_TYPE;
			md->attribute = 0;
			continue;
		}
		prev_md = md;
	}
}

// Grows the array of whole pages that collects the runtime descriptors: one page first, then
// twice as many each time it fills (order is that of the block held, -1 for none). Null, the
// old block freed, when no memory is left.
void *efi_realloc_pages(void *old, int order)
{
	void *new_memmap;

	new_memmap = (void *)__get_free_pages(GFP_KERNEL, (unsigned int)(order + 1));
	if (new_memmap && old)
		memcpy(new_memmap, old, PAGE_SIZE << order);
	if (old)
		free_pages((unsigned long)old, (unsigned int)order);
	return new_memmap;
}

// Maps the runtime regions and collects a copy of each descriptor; their count and the
// array's page order come back. The system table's virtual address is found on the way.
void *efi_map_regions(int *count, int *order)
{
	void *p, *new_memmap = nullptr;
	unsigned long left = 0;
	efi_memory_desc_t *md;

	*count = 0;
	*order = -1;
	for_each_efi_memory_desc(&memmap, md) {
		if (!(md->attribute & EFI_MEMORY_RUNTIME))
			continue;
		efi_map_region(md);
		if (efi_phys.systab >= md->phys_addr &&
		    efi_phys.systab < md->phys_addr + (md->num_pages << EFI_PAGE_SHIFT))
			efi.systab = (efi_system_table_t *)(unsigned long)(md->virt_addr +
									   (efi_phys.systab -
									    md->phys_addr));
		if (left < memmap.desc_size) {
			new_memmap = efi_realloc_pages(new_memmap, *order);
			if (!new_memmap)
				return nullptr;
			left += *order < 0 ? PAGE_SIZE : PAGE_SIZE << *order;
			(*order)++;
		}
		p = (char *)new_memmap + (*count) * memmap.desc_size;
		memcpy(p, md, memmap.desc_size);
		left -= memmap.desc_size;
		(*count)++;
	}
	return new_memmap;
}

static void __init save_runtime_map(void)
{
	efi_memory_desc_t *md;
	void *tmp, *q = nullptr;
	int count = 0;

	if (efi_enabled(EFI_OLD_MEMMAP))
		return;
	for_each_efi_memory_desc(&memmap, md) {
		if (!(md->attribute & EFI_MEMORY_RUNTIME) || md->type == EFI_BOOT_SERVICES_CODE ||
		    md->type == EFI_BOOT_SERVICES_DATA)
			continue;
		tmp = krealloc(q, (count + 1) * memmap.desc_size, GFP_KERNEL);
		if (!tmp) {
			kfree(q);
			pr_err("efi: Error saving runtime map, efi runtime on kexec non-functional!!\n");
			return;
		}
		q = tmp;
		memcpy((char *)q + count * memmap.desc_size, md, memmap.desc_size);
		count++;
	}
	efi_runtime_map_setup(q, count, (u32)memmap.desc_size);
}

static void __init efi_runtime_mkexec(void)
{
	efi_memory_desc_t *md;

	if (!(__supported_pte_mask & _PAGE_NX))
		return;
	for_each_efi_memory_desc(&memmap, md) {
		if (md->type != EFI_RUNTIME_SERVICES_CODE)
			continue;
		unsigned long addr = (unsigned long)md->virt_addr & PAGE_MASK;
		unsigned long end = PAGE_ALIGN((unsigned long)(md->virt_addr +
							       (md->num_pages << EFI_PAGE_SHIFT)));
		set_memory_x(addr, (int)((end - addr) >> PAGE_SHIFT));
	}
}

void __init efi_enter_virtual_mode(void)
{
	int count, order;
	void *new_memmap;
	efi_status_t status;

	if (efi_enabled(EFI_PARAVIRT))
		return;
	efi.systab = nullptr;
	efi_merge_regions();
	new_memmap = efi_map_regions(&count, &order);
	if (!new_memmap) {
		pr_err("efi: Error reallocating memory, EFI runtime non-functional!\n");
		clear_bit_efi(EFI_RUNTIME_SERVICES);
		return;
	}
	save_runtime_map();
	BUG_ON(!efi.systab);

	if (!efi_enabled(EFI_64BIT)) {
		unsigned long flags;

		local_irq_save(flags);
		efi_call_phys_prolog();
		status = efi_call_phys(efi_phys.set_virtual_address_map,
				       (unsigned long)(memmap.desc_size * count), memmap.desc_size,
				       memmap.desc_version, (u32)__pa(new_memmap));
		efi_call_phys_epilog();
		local_irq_restore(flags);
		if (status != EFI_SUCCESS) {
			pr_alert("efi: Unable to switch EFI into virtual mode (status=%lx)!\n",
				 status);
			panic("EFI call to SetVirtualAddressMap() failed!");
		}
	}

	efi.runtime_version = efi_systab.hdr.revision;
	if (!efi_enabled(EFI_64BIT))
		efi_native_runtime_setup();
	efi.set_virtual_address_map = nullptr;
	efi_runtime_mkexec();
	free_pages((unsigned long)new_memmap, (unsigned int)order);
	efi_delete_dummy_variable();
}

// ---- the firmware clock -----------------------------------------------------------------

void efi_get_time(struct timespec *now)
{
	efi_status_t status;
	efi_time_t eft;
	efi_time_cap_t cap;

	status = efi.get_time(&eft, &cap);
	if (status != EFI_SUCCESS) {
		pr_err("efi: Oops: efitime: can't read time!\n");
		now->tv_sec = 0;
		now->tv_nsec = 0;
		return;
	}
	now->tv_sec = (time_t)mktime64(eft.year, eft.month, eft.day, eft.hour, eft.minute,
				       eft.second);
	now->tv_nsec = 0;
}
