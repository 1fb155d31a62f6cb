// setup_arch: the architecture's part of start-up, in its fixed order. A step is here with its
// owner's code, never imitated ahead of it.
#include <norvo/dmi.h>
#include <asm/acpi.h>
#include <asm/cpufeature.h>
#include <norvo/sfi.h>
#include <norvo/kexec.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/init.h>
#include <norvo/ioport.h>
#include <asm/pci_x86.h>
#include <asm/setup.h>
#include <asm/realmode.h>
#include <asm/apic.h>
#include <asm/io_apic.h>
#include <asm/mpspec.h>
#include <asm/processor.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/e820.h>
#include <asm/traps.h>
#include <asm/microcode.h>
#include <asm/alternative.h>
#include <norvo/bug.h>
#include <norvo/mm.h>
#include <norvo/memblock.h>
#include <norvo/bootmem.h>
#include <norvo/cmdline.h>
#include <norvo/panic.h>
#include <norvo/notifier.h>
#include <asm/fixmap.h>
#include <asm/tlbflush.h>
#include <norvo/errno.h>
#include <norvo/clocksource.h>
#include <asm/timex.h>
#include <asm/io.h>
#include <asm/mtrr.h>
#include <norvo/console_struct.h>
#include <norvo/edd.h>
#include <asm/early_ioremap.h>
#include <asm/mce.h>
#include <norvo/pci_regs.h>
#include <norvo/fs.h>
#include <norvo/mm_types.h>
#include <norvo/efi.h>

struct boot_params boot_params __aligned(4096);
char boot_command_line[COMMAND_LINE_SIZE];
static char command_line[COMMAND_LINE_SIZE];

struct screen_info screen_info;
u8 edid_info[128];
u8 apm_bios_info[20];
u8 ist_info[16];
unsigned char machine_id, machine_submodel_id, BIOS_revision;
unsigned int ROOT_DEV;
unsigned short saved_video_mode;
int bootloader_type, bootloader_version;
unsigned long max_pfn_mapped;
unsigned long _brk_start = (unsigned long)__brk_base;
unsigned long _brk_end = (unsigned long)__brk_base;
struct edd edd;

static __always_inline unsigned int new_encode_dev(unsigned int major, unsigned int minor)
{
	return (major << 20) | minor;
}

static void __init copy_boot_info(void)
{
	const struct setup_header *h = &boot_params.hdr;

	ROOT_DEV = new_encode_dev(h->root_dev >> 8, h->root_dev & 0xff);
	screen_info = boot_params.screen_info;
	memcpy(edid_info, boot_params.edid_info, sizeof(edid_info));
	memcpy(apm_bios_info, boot_params.apm_bios_info, sizeof(apm_bios_info));
	memcpy(ist_info, boot_params.ist_info, sizeof(ist_info));
	if (boot_params.sys_desc_table[0] | boot_params.sys_desc_table[1]) {
		machine_id = boot_params.sys_desc_table[2];
		machine_submodel_id = boot_params.sys_desc_table[3];
		BIOS_revision = boot_params.sys_desc_table[4];
	}
	saved_video_mode = h->vid_mode;
	bootloader_type = h->type_of_loader;
	if ((bootloader_type >> 4) == 0xe) {
		bootloader_type &= 0xf;
		bootloader_type |= (h->ext_loader_type + 0x10) << 4;
	}
	bootloader_version = bootloader_type & 0xf;
	bootloader_version |= h->ext_loader_ver << 4;
}

// Step 10: the disks the BIOS reported, for whoever matches them to block devices later. The
// counts come from the loader: no more than the arrays hold are believed.
void __init copy_edd(void)
{
	memcpy(edd.mbr_signature, boot_params.edd_mbr_sig_buffer, sizeof(edd.mbr_signature));
	memcpy(edd.edd_info, boot_params.eddbuf, sizeof(edd.edd_info));
	edd.mbr_signature_nr = min_t(u8, boot_params.edd_mbr_sig_buf_entries, EDD_MBR_SIG_MAX);
	edd.edd_info_nr = min_t(u8, boot_params.eddbuf_entries, EDDMAXNR);
}

// The .brk area: boot page tables and small early allocations right after the BSS, taken in
// order and closed once boot memory is reserved.
void *__init extend_brk(size_t size, size_t align)
{
	size_t mask = align - 1;
	void *ret;

	BUG_ON(_brk_start == 0);
	BUG_ON(align & mask);

	_brk_end = (_brk_end + mask) & ~mask;
	BUG_ON((char *)(_brk_end + size) > __brk_limit);

	ret = (void *)_brk_end;
	_brk_end += size;
	memset(ret, 0, size);
	return ret;
}

static void __init reserve_brk(void)
{
	if (_brk_end > _brk_start)
		memblock_reserve(__pa(_brk_start), _brk_end - _brk_start);
	_brk_start = 0;
}

// The initial RAM disk stays where the loader put it until it is unpacked; boot memory must
// not hand those pages out meanwhile.
static u64 __init ramdisk_image(void)
{
	return boot_params.hdr.ramdisk_image | ((u64)boot_params.ext_ramdisk_image << 32);
}

static u64 __init ramdisk_size(void)
{
	return boot_params.hdr.ramdisk_size | ((u64)boot_params.ext_ramdisk_size << 32);
}

static void __init early_reserve_initrd(void)
{
	u64 image = ramdisk_image(), size = ramdisk_size();

	if (!boot_params.hdr.type_of_loader || !image || !size)
		return;
	memblock_reserve(image, PAGE_ALIGN(size));
}

// ---- low memory and the RAM disk ----------------------------------------------------------

// Low memory the BIOS may scribble on (its data area, SMM save areas): kept from the allocators.
#define RESERVE_LOW_DEFAULT 0x10000
unsigned long reserve_low = RESERVE_LOW_DEFAULT;

static int __init parse_reservelow(char *p)
{
	unsigned long long size;

	// "reservelow" and "reservelow=" name no size.
	if (!p || !*p)
		return -EINVAL;
	size = memparse(p, &p);
	if (size < 4096)
		size = 4096;
	if (size > 640 * 1024)
		size = 640 * 1024;
	reserve_low = (unsigned long)size;
	return 0;
}
early_param("reservelow", parse_reservelow);

// Step 29: Sandy Bridge graphics cannot reach a few pages of RAM nor, through the BIOS's stolen
// memory, anything below 1 MB; handed to the graphics driver they corrupt or hang it.
static const u16 snb_gfx_ids[] = { 0x0102, 0x0112, 0x0122, 0x0106, 0x0116, 0x0126, 0x010a };
static const unsigned long snb_bad_pages[] = { 0x20050000, 0x20110000, 0x20130000, 0x20138000,
					       0x40004000 };

bool snb_gfx_device(u16 vendor, u16 device)
{
	if (vendor != 0x8086)
		return false;
	for (u16 id : snb_gfx_ids)
		if (device == id)
			return true;
	return false;
}

void __init trim_snb_memory(u16 vendor, u16 device)
{
	if (!snb_gfx_device(vendor, device))
		return;
	printk(KERN_DEBUG "reserving inaccessible SNB gfx pages\n");
	memblock_reserve(0, 1 << 20);
	for (unsigned long page : snb_bad_pages)
		if (memblock_reserve(page, PAGE_SIZE))
			printk(KERN_WARNING "failed to reserve 0x%08lx\n", page);
}

// The integrated graphics function is device 2 of bus 0 on every chipset that has one.
static void __init trim_platform_memory_ranges(void)
{
	if (!early_pci_allowed())
		return;
	trim_snb_memory(read_pci_config_16(0, 2, 0, PCI_VENDOR_ID),
			read_pci_config_16(0, 2, 0, PCI_DEVICE_ID));
}

static void __init trim_low_memory_range(void)
{
	memblock_reserve(0, ALIGN(reserve_low, PAGE_SIZE));
}

unsigned long initrd_start, initrd_end;

// The RAM disk lies above what the direct mapping reaches: copy it below, a window at a time,
// through a fixed mapping slot (the early allocator's memory is not mapped anywhere else yet).
static void __init relocate_initrd(u64 ramdisk_image, u64 ramdisk_size, u64 area_size)
{
	const u64 end_of_lowmem = (u64)max_low_pfn_mapped << PAGE_SHIFT;
	u64 ramdisk_here = memblock_find_in_range(0, end_of_lowmem, area_size, PAGE_SIZE);
	u64 q, p, clen;

	if (!ramdisk_here)
		panic("Cannot find place for new RAMDISK of size %lld\n", (long long)ramdisk_size);

	memblock_reserve(ramdisk_here, area_size);
	initrd_start = ramdisk_here + PAGE_OFFSET;
	initrd_end = initrd_start + ramdisk_size;
	printk(KERN_INFO "Allocated new RAMDISK: [mem %#010llx-%#010llx]\n",
	       (unsigned long long)ramdisk_here, (unsigned long long)(ramdisk_here + ramdisk_size - 1));

	q = ramdisk_here;
	for (p = ramdisk_image; p < ramdisk_image + ramdisk_size; p += clen, q += clen) {
		unsigned long slop = p & ~PAGE_MASK;
		unsigned long vaddr = __fix_to_virt(FIX_BTMAP_BEGIN);

		clen = min_t(u64, ramdisk_image + ramdisk_size - p, PAGE_SIZE - slop);
		native_set_fixmap(FIX_BTMAP_BEGIN, p & PAGE_MASK, PAGE_KERNEL);
		__flush_tlb_one(vaddr);
		memcpy(__va(q), (const void *)(vaddr + slop), clen);
	}
	native_set_fixmap(FIX_BTMAP_BEGIN, 0, __pgprot(0));
	__flush_tlb_one(__fix_to_virt(FIX_BTMAP_BEGIN));

	printk(KERN_INFO "Move RAMDISK from [mem %#010llx-%#010llx] to [mem %#010llx-%#010llx]\n",
	       (unsigned long long)ramdisk_image, (unsigned long long)(ramdisk_image + ramdisk_size - 1),
	       (unsigned long long)ramdisk_here, (unsigned long long)(ramdisk_here + ramdisk_size - 1));
}

static void __init reserve_initrd(void)
{
	u64 image = ramdisk_image(), size = ramdisk_size();
	u64 area_size = PAGE_ALIGN(size);
	u64 mapped_size = (u64)max_pfn_mapped << PAGE_SHIFT;

	if (!boot_params.hdr.type_of_loader || !image || !size)
		return;

	initrd_start = 0;
	if (area_size >= mapped_size >> 1)
		panic("initrd too large to handle, disabling initrd (%lld needed, %lld available)\n",
		      (long long)area_size, (long long)(mapped_size >> 1));

	printk(KERN_INFO "RAMDISK: [mem %#010llx-%#010llx]\n", (unsigned long long)image,
	       (unsigned long long)(image + size - 1));

	if (image + area_size <= ((u64)max_low_pfn_mapped << PAGE_SHIFT)) {
		initrd_start = image + PAGE_OFFSET;
		initrd_end = initrd_start + size;
		return;
	}

	relocate_initrd(image, size, area_size);
	memblock_free(image, area_size);
}

// The setup_data records are read again later (/sys/kernel/boot_params): their memory is kept.
static void __init memblock_reserve_setup_data(void)
{
	u64 pa_data = boot_params.hdr.setup_data;

	for (int nr = 0; pa_data; nr++) {
		struct setup_data *data = setup_data_map(pa_data, sizeof(*data));
		if (!data)
			break;
		memblock_reserve(pa_data, sizeof(*data) + data->len);
		pa_data = setup_data_next(data, nr);
	}
}

// The kernel image in the memory tree.
static struct resource code_resource = {
	.name = "Kernel code",
	.flags = RES_FLAG_BUSY | RES_FLAG_MEM,
};
static struct resource data_resource = {
	.name = "Kernel data",
	.flags = RES_FLAG_BUSY | RES_FLAG_MEM,
};
static struct resource bss_resource = {
	.name = "Kernel bss",
	.flags = RES_FLAG_BUSY | RES_FLAG_MEM,
};

// The legacy PC devices' ports, claimed so that no driver probes them by accident.
static struct resource standard_io_resources[] = {
	{ .start = 0x00, .end = 0x1f, .name = "dma1", .flags = RES_FLAG_BUSY | RES_FLAG_IO },
	{ .start = 0x20, .end = 0x21, .name = "pic1", .flags = RES_FLAG_BUSY | RES_FLAG_IO },
	{ .start = 0x40, .end = 0x43, .name = "timer0", .flags = RES_FLAG_BUSY | RES_FLAG_IO },
	{ .start = 0x50, .end = 0x53, .name = "timer1", .flags = RES_FLAG_BUSY | RES_FLAG_IO },
	{ .start = 0x60, .end = 0x60, .name = "keyboard", .flags = RES_FLAG_BUSY | RES_FLAG_IO },
	{ .start = 0x64, .end = 0x64, .name = "keyboard", .flags = RES_FLAG_BUSY | RES_FLAG_IO },
	{ .start = 0x80, .end = 0x8f, .name = "dma page reg", .flags = RES_FLAG_BUSY | RES_FLAG_IO },
	{ .start = 0xa0, .end = 0xa1, .name = "pic2", .flags = RES_FLAG_BUSY | RES_FLAG_IO },
	{ .start = 0xc0, .end = 0xdf, .name = "dma2", .flags = RES_FLAG_BUSY | RES_FLAG_IO },
	{ .start = 0xf0, .end = 0xff, .name = "fpu", .flags = RES_FLAG_BUSY | RES_FLAG_IO },
};

void __init reserve_standard_io_resources(void)
{
	for (size_t i = 0; i < ARRAY_SIZE(standard_io_resources); i++)
		request_resource(&ioport_resource, &standard_io_resources[i]);
}

static struct resource video_ram_resource = {
	.start = 0xa0000,
	.end = 0xbffff,
	.name = "Video RAM area",
	.flags = RES_FLAG_BUSY | RES_FLAG_MEM,
};

void __init i386_reserve_resources(void)
{
	request_resource(&iomem_resource, &video_ram_resource);
	reserve_standard_io_resources();
}

// setup_data records lie in memory the loader chose. Until early remapping is part of the kernel
// they are reached through the boot page tables, which map everything below max_pfn_mapped; a
// record beyond that cannot be mapped.
struct setup_data *setup_data_map(u64 pa_data, u32 len)
{
	u64 mapped = (u64)max_pfn_mapped << PAGE_SHIFT;

	if (pa_data >= mapped || len > mapped - pa_data)
		return NULL;
	return (struct setup_data *)__va((unsigned long)pa_data);
}

// Every record also becomes an e820 entry of its own: a chain longer than the map could hold
// was not built by a loader but loops back on itself, and must not keep start-up walking.
u64 setup_data_next(const struct setup_data *data, int nr)
{
	if (!data->next)
		return 0;
	if (nr + 1 >= SETUP_DATA_MAX_RECORDS) {
		pr_warn("setup_data: chain longer than %d records, ignoring the rest\n",
			SETUP_DATA_MAX_RECORDS);
		return 0;
	}
	return data->next;
}

// Step 9: the records the memory map and the firmware code need before anything else.
static void __init parse_setup_data(void)
{
	u64 pa_data = boot_params.hdr.setup_data;

	for (int nr = 0; pa_data; nr++) {
		struct setup_data *data = setup_data_map(pa_data, sizeof(*data));
		if (!data)
			break;
		switch (data->type) {
		case SETUP_E820_EXT:
			parse_e820_ext(pa_data, data->len + sizeof(*data));
			break;
		default:
			// EFI set-up data (type 4), a previous kernel's firmware mapping, is of no
			// use here: the switch to virtual mode lays the mapping out anew each boot.
			break;
		}
		pa_data = setup_data_next(data, nr);
	}
}

// Step 17: the records themselves are RAM the kernel keeps.
static void __init e820_reserve_setup_data(void)
{
	u64 pa_data = boot_params.hdr.setup_data;

	if (!pa_data)
		return;
	for (int nr = 0; pa_data; nr++) {
		struct setup_data *data = setup_data_map(pa_data, sizeof(*data));
		if (!data)
			break;
		e820_update_range(pa_data, sizeof(*data) + data->len, E820_RAM, E820_RESERVED_KERN);
		pa_data = setup_data_next(data, nr);
	}
	sanitize_e820_map(e820.map, ARRAY_SIZE(e820.map), &e820.nr_map);
	memcpy(&e820_saved, &e820, sizeof(struct e820map));
	printk(KERN_INFO "extended physical RAM map:\n");
	e820_print_map("reserve setup_data");
}

// Step 12: where the image lies, for the memory tree and the kernel's own address space.
static void __init setup_kernel_resources(void)
{
	init_mm.start_code = (unsigned long)_text;
	init_mm.end_code = (unsigned long)_etext;
	init_mm.end_data = (unsigned long)_edata;
	init_mm.brk = _brk_end;

	code_resource.start = __pa(_text);
	code_resource.end = __pa(_etext) - 1;
	data_resource.start = __pa(_etext);
	data_resource.end = __pa(_edata) - 1;
	bss_resource.start = __pa(__bss_start);
	bss_resource.end = __pa(__bss_stop) - 1;
}

// Step 20.
static void __init insert_kernel_resources(void)
{
	if (x86_init.resources.probe_roms)
		x86_init.resources.probe_roms();
	insert_resource(&iomem_resource, &code_resource);
	insert_resource(&iomem_resource, &data_resource);
	insert_resource(&iomem_resource, &bss_resource);
}

// Step 21: the image runs from RAM whatever the map says. A map that denies it (a confused
// firmware, or "memmap=" hiding the kernel) is corrected rather than believed.
static void __init e820_add_kernel_range(void)
{
	u64 start = __pa(_text);
	u64 size = __pa(__brk_limit) - start;

	if (e820_all_mapped(start, start + size, E820_RAM))
		return;
	pr_warn(".text .data .bss are not marked as E820_RAM!\n");
	e820_remove_range(start, size, E820_RAM, 0);
	e820_add_region(start, size, E820_RAM);
}

// Step 22: the first page belongs to the BIOS, and 640 KB-1 MB is the legacy video and ROM area
// that some firmware reports as RAM.
static void __init trim_bios_range(void)
{
	e820_update_range(0, PAGE_SIZE, E820_RAM, E820_RESERVED);
	e820_remove_range(BIOS_BEGIN, BIOS_END - BIOS_BEGIN, E820_RAM, 1);
	sanitize_e820_map(e820.map, ARRAY_SIZE(e820.map), &e820.nr_map);
}

// Step 7: the memory tree spans what the processor can address.
static void __init set_iomem_resource_end(void)
{
	iomem_resource.end = (1ULL << boot_cpu_data.x86_phys_bits) - 1;
}

static void __init switch_to_swapper_pg_dir(void)
{
	// Only the kernel's quarter moves over: the identity map of the first gigabyte is not
	// needed once we run at PAGE_OFFSET.
	swapper_pg_dir[3] = initial_page_table[3];
	write_cr3(__pa(swapper_pg_dir));
	// Reloading CR3 flushes all non-global entries; with global pages, toggle PGE as well.
	if (boot_cpu_data.x86_capability[0] & (1u << 13)) {
		unsigned long cr4 = read_cr4();
		write_cr4(cr4 & ~0x80ul);
		write_cr4(cr4);
	}
}

void __init setup_arch(char **cmdline_p)
{
	memblock_reserve(__pa(_text), (unsigned long)__bss_stop - (unsigned long)_text);
	early_reserve_initrd();

	boot_cpu_data = new_cpu_data;
	switch_to_swapper_pg_dir();

	early_trap_init();
	early_cpu_init();
	early_ioremap_init();

	copy_boot_info();
	efi_setup_from_loader();

	x86_init.oem.arch_setup();
	set_iomem_resource_end();

	setup_memory_map();
	parse_setup_data();

	copy_edd();
	// The loader's word decides only where the command line says neither "ro" nor "rw".
	if (!boot_params.hdr.root_flags)
		root_mountflags &= ~(unsigned long)MS_RDONLY;

	setup_kernel_resources();
	strlcpy(command_line, boot_command_line, COMMAND_LINE_SIZE);
	*cmdline_p = command_line;

	x86_configure_nx();
	parse_early_param();
	x86_report_nx();

	memblock_reserve_setup_data();

	// Neither ACPI nor an MP table can name the processors: run on the boot CPU alone, without
	// its local APIC.
	if (acpi_mps_check()) {
		disable_apic = 1;
		setup_clear_cpu_cap(X86_FEATURE_APIC);
	}

	// "pci=earlydump": every function's header as firmware left it, before anything moves it.
	if (pci_early_dump_regs)
		early_dump_pci_devices();

	e820_reserve_setup_data();
	finish_e820_parsing();
	if (efi_enabled(EFI_BOOT))
		efi_init();

	dmi_scan_machine();
	dmi_memdev_walk();
	dmi_set_dump_stack_arch_desc();
	// STAND-IN: hypervisor guest support is not built; init_hypervisor_platform, which would
	// recognise the hypervisor from CPUID and the firmware identity, joins here with it.

	insert_kernel_resources();
	e820_add_kernel_range();
	trim_bios_range();

	// Some Pentium Pro steppings corrupt memory at 1.75 GB: keep it from everyone.
	if (ppro_with_ram_bug()) {
		e820_update_range(0x70000000ULL, 0x40000ULL, E820_RAM, E820_RESERVED);
		sanitize_e820_map(e820.map, ARRAY_SIZE(e820.map), &e820.nr_map);
		printk(KERN_INFO "fixed physical RAM map:\n");
		e820_print_map("bad_ppro");
	}

	max_pfn = e820_end_of_ram_pfn();

	// The memory types (MTRRs, then PAT in the same window) before anything is mapped with them;
	// RAM that no write-back range covers leaves the map.
	mtrr_bp_init();
	if (mtrr_trim_uncached_memory(max_pfn))
		max_pfn = e820_end_of_ram_pfn();

	find_low_pfn_range();
	find_smp_config();
	// STAND-IN: the iSCSI boot firmware table is not read; find_ibft_region, which reserves
	// it, joins here with that driver.

	early_alloc_pgt_buf();
	reserve_brk();
	memblock_set_current_limit(0x100000);
	memblock_x86_fill();

	if (efi_enabled(EFI_MEMMAP))
		efi_reserve_boot_services();
	early_reserve_e820_mpc_new();

	printk(KERN_DEBUG "initial memory mapped: [mem 0x00000000-%#010lx]\n",
	       (max_pfn_mapped << PAGE_SHIFT) - 1);
	reserve_real_mode();

	trim_platform_memory_ranges();
	trim_low_memory_range();

	init_mem_mapping();
	// The boot CPU's early microcode: the first point at which the direct mapping reaches the
	// initial RAM file system where the loader left it.
	load_ucode_bsp();
	early_trap_pf_init();
	setup_real_mode();
	memblock_set_current_limit((phys_addr_t)max_low_pfn_mapped << PAGE_SHIFT);
	setup_log_buf(1);

	reserve_initrd();
	// Tables in the RAM disk take the firmware's place: collected before anyone reads those.
	if (initrd_start)
		acpi_initrd_override((void *)initrd_start, initrd_end - initrd_start);

	// STAND-IN: firmware tables that replace the machine's from the initial RAM file system
	// (acpi_initrd_override) join here with the ACPI table manager's overrides.
	io_delay_init();
	// The firmware's tables and the MADT's local-APIC address, before the memory zones.
	acpi_boot_table_init();
	early_acpi_boot_init();
	initmem_init();
	reserve_crashkernel();

	memblock_find_dma_reserve();
	// STAND-IN: a hypervisor's clock is set up early here, with hypervisor guest support.
	x86_init.paging.pagetable_init();

	// CR4 as the boot CPU now runs, for the CPUs that follow; and the kernel's quarter of the
	// page tables back into the boot table they start from.
	if (boot_cpu_data.cpuid_level >= 0) {
		mmu_cr4_features = read_cr4();
		if (trampoline_cr4_features)
			*trampoline_cr4_features = (u32)mmu_cr4_features;
	}
	initial_page_table[3] = swapper_pg_dir[3];

	generic_apic_probe();
	// STAND-IN: the early chipset quirks (fixes applied through type 1 configuration access
	// before the PCI core runs) are not built; early_quirks joins here with them.
	acpi_boot_init();
	sfi_init();
	if (smp_found_config)
		get_smp_config();
	prefill_possible_map();
	init_apic_mappings();
	if (x86_io_apic_ops.init)
		x86_io_apic_ops.init();
	// STAND-IN: the hypervisor guest set-up (hypervisor guest support) joins here.

	e820_reserve_resources();
	e820_mark_nosave_regions(max_low_pfn);
	x86_init.resources.reserve_resources();
	e820_setup_gap();

	// Where EFI left conventional memory at the VGA window there is no text mode to draw in.
	if (!efi_enabled(EFI_BOOT) || efi_mem_type(0xa0000) != EFI_CONVENTIONAL_MEMORY)
		conswitchp = &vga_con;

	// STAND-IN: the slot's default, the paravirtual banner, comes with hypervisor guest
	// support; the slot stays empty meanwhile.
	if (x86_init.oem.banner)
		x86_init.oem.banner();
	x86_init.timers.wallclock_init();
	mcheck_init();
	arch_init_ideal_nops();
	register_refined_jiffies(CLOCK_TICK_RATE);
	if (efi_enabled(EFI_BOOT))
		efi_apply_memmap_quirks();
}

// ---- kernel offset on panic ---------------------------------------------------------------

int dump_kernel_offset(struct notifier_block *self, unsigned long v, void *p)
{
	(void)self;
	(void)v;
	(void)p;
	// This kernel is never moved; only a loader that says it randomised the address is answered
	// with the (zero) offset and the relocation range.
	if (boot_params.hdr.loadflags & KASLR_FLAG)
		printk(KERN_EMERG "Kernel Offset: 0x%lx from 0x%lx (relocation range: 0x%lx-0x%lx)\n",
		       0ul, (unsigned long)__START_KERNEL, (unsigned long)__PAGE_OFFSET,
		       (unsigned long)high_memory + 0x7fffff);
	else
		printk(KERN_EMERG "Kernel Offset: disabled\n");
	return 0;
}

static struct notifier_block kernel_offset_notifier = {
	.notifier_call = dump_kernel_offset,
};

static int __init register_kernel_offset_dumper(void)
{
	atomic_notifier_chain_register(&panic_notifier_list, &kernel_offset_notifier);
	return 0;
}
late_initcall(register_kernel_offset_dumper);
