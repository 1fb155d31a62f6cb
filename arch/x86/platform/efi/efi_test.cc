// The EFI platform code on synthetic firmware: a system table, configuration tables, a memory
// map and a runtime-services table laid out in kernel memory as a loader would hand them over,
// and a SetVirtualAddressMap that runs, as real firmware does, at its physical address with
// paging off. Each case saves and restores the shared EFI state it changes.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/ktest_mem.h>
#include <norvo/highmem.h>
#include <norvo/gfp.h>
#include <norvo/efi.h>
#include <norvo/string.h>
#include <norvo/slab.h>
#include <norvo/mm.h>
#include <norvo/irqflags.h>
#include <asm/bootparam.h>
#include <asm/setup.h>
#include <asm/processor.h>
#include <asm/e820.h>
#include <asm/sections.h>
#include "efi_internal.h"

extern "C" {
// Written by the physical-mode fakes below (through their physical addresses).
u32 efi_test_phys_cr0, efi_test_phys_esp, efi_test_svam_args[4];
// The fake firmware's system table: SetVirtualAddressMap turns its runtime pointer virtual.
efi_system_table_32_t efi_test_systab;
u32 efi_test_phys_fn(u32 a, u32 b, u32 c, u32 d);
efi_status_t efi_test_phys_svam(unsigned long size, unsigned long desc_size, u32 version,
				u32 map);
}

// Position-independent, stack and absolute physical addresses only: they run with paging off.
asm(".pushsection .text\n"
    ".globl efi_test_phys_fn\n"
    "efi_test_phys_fn:\n"
    "	movl %cr0, %eax\n"
    "	movl %eax, efi_test_phys_cr0 - 0xC0000000\n"
    "	movl %esp, efi_test_phys_esp - 0xC0000000\n"
    "	movl 4(%esp), %eax\n"
    "	subl 8(%esp), %eax\n"
    "	xorl 12(%esp), %eax\n"
    "	addl 16(%esp), %eax\n"
    "	ret\n"
    ".globl efi_test_phys_svam\n"
    "efi_test_phys_svam:\n"
    "	movl %cr0, %eax\n"
    "	movl %eax, efi_test_phys_cr0 - 0xC0000000\n"
    "	movl 4(%esp), %eax\n"
    "	movl %eax, efi_test_svam_args - 0xC0000000\n"
    "	movl 8(%esp), %eax\n"
    "	movl %eax, efi_test_svam_args + 4 - 0xC0000000\n"
    "	movl 12(%esp), %eax\n"
    "	movl %eax, efi_test_svam_args + 8 - 0xC0000000\n"
    "	movl 16(%esp), %eax\n"
    "	movl %eax, efi_test_svam_args + 12 - 0xC0000000\n"
    "	addl $0xC0000000, efi_test_systab + 56 - 0xC0000000\n"
    "	xorl %eax, %eax\n"
    "	ret\n"
    ".popsection\n");

// ---- a fake firmware ---------------------------------------------------------------------

static efi_runtime_services_t fake_rt;
static int fake_set_calls;
static unsigned long fake_set_last_size;
static efi_char16_t fake_set_last_name[8];

static asmlinkage efi_status_t fake_set_variable(efi_char16_t *name, efi_guid_t *, u32, unsigned long size,
				      void *)
{
	fake_set_calls++;
	fake_set_last_size = size;
	for (int i = 0; i < 8; i++) {
		fake_set_last_name[i] = name[i];
		if (!name[i])
			break;
	}
	return EFI_SUCCESS;
}

static const efi_char16_t vendor16[] = { 'N', 'o', 'r', 'v', 'o', ' ', 'F', 'W', 0 };

struct fake_fw {
	efi_config_table_32_t cfg[3];
	efi_memory_desc_t md[4];
};

struct efi_saved {
	struct efi efi;
	struct efi_memory_map memmap;
	struct efi_phys phys;
	struct efi_info info;
};

static void save_state(struct efi_saved *s)
{
	s->efi = efi;
	s->memmap = memmap;
	s->phys = efi_phys;
	s->info = boot_params.efi_info;
}

static void restore_state(const struct efi_saved *s)
{
	efi = s->efi;
	memmap = s->memmap;
	efi_phys = s->phys;
	boot_params.efi_info = s->info;
}

// A 32-bit firmware's tables: ACPI 2.0 and SMBIOS configuration tables and an unknown one; the
// memory map: boot-services data, runtime data holding the system table, conventional memory.
static void build_fw(struct fake_fw *fw, u32 revision)
{
	memset(&efi_test_systab, 0, sizeof(efi_test_systab));
	efi_test_systab.hdr.signature = EFI_SYSTEM_TABLE_SIGNATURE;
	efi_test_systab.hdr.revision = revision;
	efi_test_systab.fw_vendor = (u32)__pa(vendor16);
	efi_test_systab.runtime = (u32)__pa(&fake_rt);
	efi_test_systab.nr_tables = 3;
	efi_test_systab.tables = (u32)__pa(fw->cfg);
	fw->cfg[0] = { ACPI_20_TABLE_GUID, 0xe0000 };
	fw->cfg[1] = { EFI_GUID(0x12345678, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8), 0xabc000 };
	fw->cfg[2] = { SMBIOS_TABLE_GUID, 0xf0000 };

	memset(&fake_rt, 0, sizeof(fake_rt));
	fake_rt.hdr.revision = revision;
	fake_rt.set_virtual_address_map =
		(efi_fw_set_virtual_address_map_t *)__pa(efi_test_phys_svam);
	fake_rt.set_variable = fake_set_variable;

	unsigned long systab_page = __pa(&efi_test_systab) & PAGE_MASK;
	memset(fw->md, 0, sizeof(fw->md));
	fw->md[0] = { EFI_BOOT_SERVICES_DATA, 0, 0x100000, 0, 16, EFI_MEMORY_WB };
	fw->md[1] = { EFI_RUNTIME_SERVICES_DATA, 0, systab_page, 0, 1,
		      EFI_MEMORY_WB | EFI_MEMORY_RUNTIME };
	fw->md[2] = { EFI_CONVENTIONAL_MEMORY, 0, 0x200000, 0, 256, EFI_MEMORY_WB };
	fw->md[3] = { EFI_RESERVED_TYPE, 0, 0xfee00000, 0, 1, EFI_MEMORY_UC };

	boot_params.efi_info.efi_systab = (u32)__pa(&efi_test_systab);
	boot_params.efi_info.efi_systab_hi = 0;
	boot_params.efi_info.efi_memmap = (u32)__pa(fw->md);
	boot_params.efi_info.efi_memmap_hi = 0;
	boot_params.efi_info.efi_memdesc_size = sizeof(efi_memory_desc_t);
	boot_params.efi_info.efi_memmap_size = sizeof(fw->md);
	boot_params.efi_info.efi_memdesc_version = 1;
}

static void reset_efi(void)
{
	efi.flags = 1UL << EFI_BOOT;
	efi.systab = nullptr;
	efi.memmap = nullptr;
	efi.acpi20 = efi.acpi = efi.smbios = efi.smbios3 = efi.mps = EFI_INVALID_TABLE_ADDR;
	efi_phys.set_virtual_address_map = nullptr;
	memset(&memmap, 0, sizeof(memmap));
}

// The map is recorded as the reservation step records it (the step itself reserves boot
// memory, which a case must not).
static void record_memmap(void)
{
	memmap.phys_map = boot_params.efi_info.efi_memmap;
	memmap.desc_size = boot_params.efi_info.efi_memdesc_size;
	memmap.nr_map = (int)(boot_params.efi_info.efi_memmap_size / memmap.desc_size);
	memmap.desc_version = boot_params.efi_info.efi_memdesc_version;
	efi.memmap = &memmap;
}

static void init_good_firmware(struct ktest *t)
{
	struct efi_saved saved;
	struct ktest_log log;
	struct fake_fw *fw = (struct fake_fw *)kzalloc(sizeof(*fw), GFP_KERNEL);

	KTEST_ASSERT(t, fw);
	save_state(&saved);
	build_fw(fw, (2 << 16) | 31);
	reset_efi();
	record_memmap();
	ktest_log_start(&log);
	efi_init();
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "efi: EFI v2.31 by Norvo FW"), 1);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, " ACPI 2.0=0xe0000 "), 1);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, " SMBIOS=0xf0000 "), 1);
	KTEST_EXPECT(t, efi_enabled(EFI_SYSTEM_TABLES));
	KTEST_EXPECT(t, efi_enabled(EFI_CONFIG_TABLES));
	KTEST_EXPECT(t, efi_enabled(EFI_RUNTIME_SERVICES));
	KTEST_EXPECT(t, efi_enabled(EFI_MEMMAP));
	KTEST_EXPECT_EQ(t, efi.acpi20, 0xe0000ul);
	KTEST_EXPECT_EQ(t, efi.smbios, 0xf0000ul);
	KTEST_EXPECT_EQ(t, efi.acpi, EFI_INVALID_TABLE_ADDR);
	KTEST_EXPECT_EQ(t, efi.runtime, (unsigned long)__pa(&fake_rt));
	KTEST_EXPECT_EQ(t, efi.config_table, (unsigned long)__pa(fw->cfg));
	KTEST_EXPECT(t, efi_phys.set_virtual_address_map == (void *)__pa(efi_test_phys_svam));
	KTEST_EXPECT_EQ(t, memmap.nr_map, 4);
	KTEST_EXPECT(t, memmap.map == fw->md);
	// The lookups of the map: a type by address (the VGA check asks this), and the attributes.
	KTEST_EXPECT_EQ(t, efi_mem_type(0x100000 + 15 * 4096), (u32)EFI_BOOT_SERVICES_DATA);
	KTEST_EXPECT_EQ(t, efi_mem_type(0x100000 + 16 * 4096), 0u);
	KTEST_EXPECT_EQ(t, efi_mem_type(0x2ff000), (u32)EFI_CONVENTIONAL_MEMORY);
	KTEST_EXPECT_EQ(t, efi_mem_attributes(0xfee00000), EFI_MEMORY_UC);
	KTEST_EXPECT_EQ(t, efi_mem_attributes(0x300000), 0ull);
	restore_state(&saved);
	kfree(fw);
}

// Tables the kernel must not use: each failure leaves the flags of the steps not reached unset.
static void init_refusals(struct ktest *t)
{
	static const struct {
		const char *what;
		u64 signature;
		u32 revision;
		u32 systab_hi;
		bool runtime_disabled;
		const char *message;
		bool systab_ok, runtime_ok;
	} cases[] = {
		{ "good", EFI_SYSTEM_TABLE_SIGNATURE, 0x20000, 0, false, "efi: EFI v2.00 by", true,
		  true },
		{ "bad signature", 0x1234, 0x20000, 0, false,
		  "efi: System table signature incorrect!", false, false },
		{ "table above 4 GB", EFI_SYSTEM_TABLE_SIGNATURE, 0x20000, 1, false,
		  "efi: Table located above 4GB, disabling EFI.", false, false },
		{ "revision 0.99", EFI_SYSTEM_TABLE_SIGNATURE, 99, 0, false,
		  "efi: Warning: System table version 0.99, expected 1.00 or greater!", true,
		  true },
	};

	for (const auto &c : cases) {
		struct efi_saved saved;
		struct ktest_log log;
		struct fake_fw *fw = (struct fake_fw *)kzalloc(sizeof(*fw), GFP_KERNEL);

		KTEST_ASSERT(t, fw);
		save_state(&saved);
		build_fw(fw, c.revision);
		efi_test_systab.hdr.signature = c.signature;
		boot_params.efi_info.efi_systab_hi = c.systab_hi;
		reset_efi();
		record_memmap();
		ktest_log_start(&log);
		efi_init();
		KTEST_EXPECT_MSG(t, ktest_log_count(&log, c.message) == 1, "%s", c.what);
		KTEST_EXPECT_MSG(t, efi_enabled(EFI_SYSTEM_TABLES) == c.systab_ok, "%s", c.what);
		KTEST_EXPECT_MSG(t, efi_enabled(EFI_RUNTIME_SERVICES) == c.runtime_ok, "%s", c.what);
		KTEST_EXPECT_MSG(t, efi_enabled(EFI_MEMMAP) == c.runtime_ok, "%s", c.what);
		restore_state(&saved);
		kfree(fw);
	}
}

// 64-bit firmware under this kernel: its tables are read in their own layout, no runtime
// services, and the map goes again at the end of start-up; a pointer above 4 GB stops it all.
static void init_64bit_firmware(struct ktest *t)
{
	struct efi_saved saved;
	struct ktest_log log;
	struct fw64 {
		efi_system_table_64_t st;
		efi_config_table_64_t cfg[2];
	} *fw = (struct fw64 *)kzalloc(sizeof(struct fw64), GFP_KERNEL);
	struct fake_fw *fw32 = (struct fake_fw *)kzalloc(sizeof(*fw32), GFP_KERNEL);

	KTEST_ASSERT(t, fw && fw32);
	save_state(&saved);
	build_fw(fw32, 0x20000);
	fw->st.hdr.signature = EFI_SYSTEM_TABLE_SIGNATURE;
	fw->st.hdr.revision = 0x2001e;
	fw->st.fw_vendor = __pa(vendor16);
	fw->st.nr_tables = 2;
	fw->st.tables = __pa(fw->cfg);
	fw->cfg[0] = { SMBIOS_TABLE_GUID, 0xf0000 };
	fw->cfg[1] = { SMBIOS3_TABLE_GUID, 0xf1000 };
	boot_params.efi_info.efi_systab = (u32)__pa(&fw->st);

	reset_efi();
	efi.flags |= 1UL << EFI_64BIT;
	record_memmap();
	ktest_log_start(&log);
	efi_init();
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "efi: EFI v2.30 by Norvo FW"), 1);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log,
					   "efi: No EFI runtime due to 32/64-bit mismatch with kernel"),
			1);
	KTEST_EXPECT(t, efi_enabled(EFI_SYSTEM_TABLES));
	KTEST_EXPECT(t, !efi_enabled(EFI_RUNTIME_SERVICES));
	KTEST_EXPECT(t, efi_enabled(EFI_MEMMAP));
	KTEST_EXPECT_EQ(t, efi.smbios, 0xf0000ul);
	KTEST_EXPECT_EQ(t, efi.smbios3, 0xf1000ul);
	efi_apply_memmap_quirks();
	KTEST_EXPECT_EQ(t, ktest_log_count(&log,
					   "efi: Setup done, disabling due to 32/64-bit mismatch"), 1);
	KTEST_EXPECT(t, !efi_enabled(EFI_MEMMAP));
	KTEST_EXPECT(t, memmap.map == nullptr);

	// A pointer above 4 GB in the 64-bit table: nothing of it is used.
	fw->st.runtime = 0x100000000ull;
	reset_efi();
	efi.flags |= 1UL << EFI_64BIT;
	efi_init();
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "efi: EFI data located above 4GB, disabling EFI."),
			1);
	KTEST_EXPECT(t, !efi_enabled(EFI_SYSTEM_TABLES));

	// A configuration table above 4 GB ends the parse; those before it keep their addresses.
	fw->st.runtime = 0;
	fw->cfg[1].table = 0x100000000ull;
	reset_efi();
	efi.flags |= 1UL << EFI_64BIT;
	efi_init();
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "efi: Table located above 4GB, disabling EFI."), 1);
	KTEST_EXPECT(t, !efi_enabled(EFI_CONFIG_TABLES));
	KTEST_EXPECT_EQ(t, efi.smbios, 0xf0000ul);
	KTEST_EXPECT_EQ(t, efi.smbios3, EFI_INVALID_TABLE_ADDR);
	restore_state(&saved);
	kfree(fw);
	kfree(fw32);
}

// The map's reservation refuses a map above 4 GB, and a descriptor size below the record's,
// which would make every walk read beyond the map.
static void reserve_range_refusals(struct ktest *t)
{
	static const struct {
		u32 memmap_hi, desc_size;
		const char *message;
	} cases[] = {
		{ 1, 40, "efi: Memory map is above 4GB, disabling EFI." },
		{ 0, 24, "efi: Memory descriptor size 24 is too small, disabling the memory map." },
		{ 0, 0, "efi: Memory descriptor size 0 is too small" },
	};

	for (const auto &c : cases) {
		struct efi_saved saved;
		struct ktest_log log;

		save_state(&saved);
		reset_efi();
		boot_params.efi_info.efi_memmap_hi = c.memmap_hi;
		boot_params.efi_info.efi_memdesc_size = c.desc_size;
		boot_params.efi_info.efi_memmap_size = 160;
		ktest_log_start(&log);
		KTEST_EXPECT_EQ(t, efi_memblock_x86_reserve_range(), -EINVAL);
		KTEST_EXPECT_EQ(t, ktest_log_count(&log, c.message), 1);
		KTEST_EXPECT(t, efi.memmap == nullptr);
		restore_state(&saved);
	}
}

// Adjacent descriptors alike in type and attributes merge; a gap, another type or other
// attributes keep them apart.
static void merge_regions(struct ktest *t)
{
	struct efi_saved saved;
	efi_memory_desc_t md[5] = {
		{ EFI_RUNTIME_SERVICES_DATA, 0, 0x1000000, 0, 2, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB },
		{ EFI_RUNTIME_SERVICES_DATA, 0, 0x1002000, 0, 3, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB },
		{ EFI_RUNTIME_SERVICES_DATA, 0, 0x1005000, 0, 1, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB },
		{ EFI_RUNTIME_SERVICES_DATA, 0, 0x1007000, 0, 1, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB },
		{ EFI_RUNTIME_SERVICES_CODE, 0, 0x1008000, 0, 1, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB },
	};

	save_state(&saved);
	memmap.map = md;
	memmap.map_end = md + 5;
	memmap.desc_size = sizeof(md[0]);
	efi_merge_regions();
	KTEST_EXPECT_EQ(t, md[0].num_pages, 6ull);
	KTEST_EXPECT_EQ(t, md[1].type, (u32)EFI_RESERVED_TYPE);
	KTEST_EXPECT_EQ(t, md[1].attribute, 0ull);
	KTEST_EXPECT_EQ(t, md[2].type, (u32)EFI_RESERVED_TYPE);
	// After a gap: kept, and the reference for what follows.
	KTEST_EXPECT_EQ(t, md[3].num_pages, 1ull);
	KTEST_EXPECT_EQ(t, md[3].type, (u32)EFI_RUNTIME_SERVICES_DATA);
	KTEST_EXPECT_EQ(t, md[4].type, (u32)EFI_RUNTIME_SERVICES_CODE);
	KTEST_EXPECT_EQ(t, md[4].num_pages, 1ull);
	restore_state(&saved);
}

// The collected runtime descriptors outgrow one page: the array doubles and keeps every copy,
// in order; others are not taken.
static void collect_runtime_regions(struct ktest *t)
{
	struct efi_saved saved;
	const int n = 180;
	efi_memory_desc_t *md = (efi_memory_desc_t *)kcalloc(n, sizeof(*md), GFP_KERNEL);
	unsigned long page = __pa(&efi_test_systab) & PAGE_MASK;
	int count, order;

	KTEST_ASSERT(t, md);
	save_state(&saved);
	for (int i = 0; i < n; i++) {
		md[i].type = EFI_RUNTIME_SERVICES_DATA;
		md[i].phys_addr = page;
		md[i].num_pages = 1;
		// Every third one is not a runtime region.
		md[i].attribute = EFI_MEMORY_WB | (i % 3 ? EFI_MEMORY_RUNTIME : 0);
		md[i].pad = (u32)i;
	}
	memmap.map = md;
	memmap.map_end = md + n;
	memmap.desc_size = sizeof(*md);
	efi_phys.systab = __pa(&efi_test_systab);
	efi.systab = nullptr;
	efi_memory_desc_t *got = (efi_memory_desc_t *)efi_map_regions(&count, &order);
	KTEST_ASSERT(t, got);
	KTEST_EXPECT_EQ(t, count, 120);
	// 120 descriptors of 40 bytes: more than one page holds.
	KTEST_EXPECT_EQ(t, order, 1);
	KTEST_EXPECT(t, efi.systab == (efi_system_table_t *)&efi_test_systab);
	int bad = 0;
	for (int i = 0, j = 0; i < n; i++) {
		if (!(i % 3))
			continue;
		if (got[j].pad != (u32)i || got[j].virt_addr != (u64)(unsigned long)__va(page))
			bad++;
		j++;
	}
	KTEST_EXPECT_EQ(t, bad, 0);
	free_pages((unsigned long)got, (unsigned int)order);
	restore_state(&saved);
	kfree(md);
}

// The physical call: paging is off inside, the stack is addressed physically, the arguments are
// where the firmware expects them, and the caller gets the result and its stack back.
static void call_phys(struct ktest *t)
{
	unsigned long flags;
	u32 ret;

	efi_test_phys_cr0 = 0xffffffff;
	local_irq_save(flags);
	efi_call_phys_prolog();
	ret = (u32)efi_call_phys((void *)__pa(efi_test_phys_fn), 100u, 7u, 0x30u, 5u);
	efi_call_phys_epilog();
	local_irq_restore(flags);
	KTEST_EXPECT_EQ(t, ret, ((100u - 7u) ^ 0x30u) + 5u);
	KTEST_EXPECT_EQ(t, efi_test_phys_cr0 & 0x80000000u, 0u);
	KTEST_EXPECT_EQ(t, efi_test_phys_cr0 & 1u, 1u);
	KTEST_EXPECT_LT(t, efi_test_phys_esp, 0xC0000000u);
	KTEST_EXPECT(t, read_cr0() & 0x80000000u);
}

// The whole switch on the fake firmware: SetVirtualAddressMap gets the runtime descriptors,
// the wrappers go in, the dummy variable is deleted and the runtime map is kept for a second
// kernel.
static void enter_virtual_mode(struct ktest *t)
{
	struct efi_saved saved;
	struct fake_fw *fw = (struct fake_fw *)kzalloc(sizeof(*fw), GFP_KERNEL);

	KTEST_ASSERT(t, fw);
	save_state(&saved);
	build_fw(fw, 0x2001f);
	reset_efi();
	record_memmap();
	efi_init();
	KTEST_ASSERT(t, efi_enabled(EFI_RUNTIME_SERVICES));
	fake_set_calls = 0;
	memset(efi_test_svam_args, 0, sizeof(efi_test_svam_args));
	efi_enter_virtual_mode();
	KTEST_EXPECT_EQ(t, efi_test_svam_args[0], 40u);
	KTEST_EXPECT_EQ(t, efi_test_svam_args[1], 40u);
	KTEST_EXPECT_EQ(t, efi_test_svam_args[2], 1u);
	KTEST_EXPECT_NE(t, efi_test_svam_args[3], 0u);
	KTEST_EXPECT_LT(t, efi_test_svam_args[3], 0xC0000000u);
	KTEST_EXPECT_EQ(t, efi_test_phys_cr0 & 0x80000000u, 0u);
	KTEST_EXPECT(t, efi.systab == (efi_system_table_t *)&efi_test_systab);
	KTEST_EXPECT(t, efi.set_virtual_address_map == nullptr);
	KTEST_EXPECT_EQ(t, efi.runtime_version, 0x2001fu);
	KTEST_EXPECT(t, efi.set_variable != nullptr);
	// The dummy variable, deleted through the new wrappers and the now virtual table.
	KTEST_EXPECT_EQ(t, fake_set_calls, 1);
	KTEST_EXPECT_EQ(t, fake_set_last_size, 0ul);
	KTEST_EXPECT(t, fake_set_last_name[0] == 'D' && fake_set_last_name[4] == 'Y' &&
			!fake_set_last_name[5]);
	KTEST_EXPECT_EQ(t, efi_get_runtime_map_size(), 40);
	efi_memory_desc_t copy;
	efi_runtime_map_copy(&copy, sizeof(copy));
	KTEST_EXPECT_EQ(t, copy.type, (u32)EFI_RUNTIME_SERVICES_DATA);
	KTEST_EXPECT_EQ(t, copy.virt_addr, (u64)(unsigned long)&efi_test_systab & PAGE_MASK);
	efi_runtime_map_setup(nullptr, 0, 0);
	restore_state(&saved);
	kfree(fw);
}

// With "add_efi_memmap" the firmware types become e820 types: what the allocator may use is
// RAM only where it is write-back cacheable.
static void e820_types(struct ktest *t)
{
	static const struct {
		u32 type;
		u64 attr;
		int e820;
	} cases[] = {
		{ EFI_BOOT_SERVICES_DATA, EFI_MEMORY_WB, E820_RAM },
		{ EFI_BOOT_SERVICES_CODE, EFI_MEMORY_UC, E820_RESERVED },
		{ EFI_LOADER_CODE, EFI_MEMORY_WB | EFI_MEMORY_UC, E820_RAM },
		{ EFI_CONVENTIONAL_MEMORY, EFI_MEMORY_WB, E820_RAM },
		{ EFI_CONVENTIONAL_MEMORY, 0, E820_RESERVED },
		{ EFI_RUNTIME_SERVICES_DATA, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME, E820_RESERVED },
		{ EFI_ACPI_RECLAIM_MEMORY, EFI_MEMORY_WB, E820_ACPI },
		{ EFI_ACPI_MEMORY_NVS, EFI_MEMORY_WB, E820_NVS },
		{ EFI_UNUSABLE_MEMORY, EFI_MEMORY_WB, E820_UNUSABLE },
		{ EFI_MEMORY_MAPPED_IO, EFI_MEMORY_UC, E820_RESERVED },
		{ EFI_PAL_CODE, EFI_MEMORY_WB, E820_RESERVED },
		{ 99, EFI_MEMORY_WB, E820_RESERVED },
	};

	for (const auto &c : cases) {
		efi_memory_desc_t md = { c.type, 0, 0x100000, 0, 1, c.attr };

		KTEST_EXPECT_MSG(t, efi_md_e820_type(&md) == c.e820, "type %u", c.type);
	}
}

// Boot-services memory the kernel stands on, or that is not RAM, is neither reserved nor
// freed later: its size goes to 0. Other types are left alone.
static void boot_services_kept(struct ktest *t)
{
	struct efi_saved saved;
	unsigned long text = __pa(_text);
	efi_memory_desc_t md[3] = {
		{ EFI_BOOT_SERVICES_CODE, 0, text & PAGE_MASK, 0, 4, EFI_MEMORY_WB },
		{ EFI_BOOT_SERVICES_DATA, 0, 0xfee00000, 0, 1, EFI_MEMORY_UC },
		{ EFI_RUNTIME_SERVICES_DATA, 0, text & PAGE_MASK, 0, 4, EFI_MEMORY_RUNTIME },
	};

	save_state(&saved);
	memmap.map = md;
	memmap.map_end = md + 3;
	memmap.desc_size = sizeof(md[0]);
	efi_reserve_boot_services();
	KTEST_EXPECT_EQ(t, md[0].num_pages, 0ull);
	KTEST_EXPECT_EQ(t, md[1].num_pages, 0ull);
	KTEST_EXPECT_EQ(t, md[2].num_pages, 4ull);
	restore_state(&saved);
}

// The debug listing of the map: index, type and attributes, the range (end exclusive) and its
// size in MB.
static void print_memmap(struct ktest *t)
{
	struct efi_saved saved;
	struct ktest_log log;
	efi_memory_desc_t md[2] = {
		{ EFI_BOOT_SERVICES_DATA, 0, 0x100000, 0, 16, EFI_MEMORY_WB },
		{ EFI_CONVENTIONAL_MEMORY, 0, 0x40000000, 0, 0x800, EFI_MEMORY_WB | EFI_MEMORY_UC },
	};

	save_state(&saved);
	memmap.map = md;
	memmap.map_end = md + 2;
	memmap.desc_size = sizeof(md[0]);
	ktest_log_start(&log);
	efi_print_memmap();
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "efi: mem00: [Boot Data          |   |  |  |  "
						      "|   |WB|  |  |  ] range=[0x0000000000100000-"
						      "0x0000000000110000) (0MB)"),
			1);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "efi: mem01: [Conventional Memory|   |  |  |  |   "
						 "|WB|  |  |UC] range=[0x0000000040000000-"
						 "0x0000000040800000) (8MB)"),
			1);
	restore_state(&saved);
}

// Firmware keeps its vendor string where it likes: here in high memory, which the kernel maps
// only through the boot-time windows, 100 bytes before a page ends. The banner reads all of it
// (the window must cover its second page), and 99 characters of a string with no end in sight.
static void vendor_across_pages(struct ktest *t)
{
	static const char named[] = "Norvo firmware whose name runs on past the end of its page";
	static const struct {
		const char *text; // NULL: 'x' without end
		size_t shown;
	} cases[] = { { named, sizeof(named) - 1 }, { NULL, 99 } };
	const size_t first = (4096 - 100) / 2;
	char want[128], line[256];

	ktest_high_zone_turn(2);
	struct page *p = alloc_pages(GFP_HIGHUSER, 1);

	if (!p || !PageHighMem(p)) {
		if (p)
			__free_pages(p, 1);
		KTEST_EXPECT_EQ(t, totalhigh_pages, 0);
		printk(KERN_INFO "ktest: no high memory, high-frame checks skipped\n");
		return;
	}
	for (const auto &c : cases) {
		struct efi_saved saved;
		struct ktest_log log;
		struct fake_fw *fw = (struct fake_fw *)kzalloc(sizeof(*fw), GFP_KERNEL);

		KTEST_ASSERT(t, fw);
		for (size_t k = 0; k < 200; k++) {
			size_t at = first + k;
			efi_char16_t *u = (efi_char16_t *)kmap_atomic(p + at / 2048);

			if (!c.text)
				u[at % 2048] = 'x';
			else
				u[at % 2048] = k < c.shown ? (efi_char16_t)c.text[k] : 0;
			kunmap_atomic(u);
		}
		save_state(&saved);
		build_fw(fw, (2 << 16) | 31);
		efi_test_systab.fw_vendor = (u32)(page_to_phys(p) + first * 2);
		reset_efi();
		record_memmap();
		ktest_log_start(&log);
		efi_init();
		restore_state(&saved);
		kfree(fw);
		int n = snprintf(want, sizeof(want), "efi: EFI v2.31 by ");
		for (size_t k = 0; k < c.shown; k++)
			want[n + (int)k] = c.text ? c.text[k] : 'x';
		want[n + (int)c.shown] = 0;
		bool seen = false;
		while (ktest_log_next(&log, line, sizeof(line)))
			seen |= !strcmp(line, want);
		KTEST_EXPECT_MSG(t, seen, "%s", want);
	}
	__free_pages(p, 1);
}

KTEST_SUITE(efi_x86, KTEST_CASE(print_memmap), KTEST_CASE(vendor_across_pages), KTEST_CASE(e820_types), KTEST_CASE(boot_services_kept), KTEST_CASE(init_good_firmware), KTEST_CASE(init_refusals),
	    KTEST_CASE(init_64bit_firmware), KTEST_CASE(reserve_range_refusals),
	    KTEST_CASE(merge_regions), KTEST_CASE(collect_runtime_regions), KTEST_CASE(call_phys),
	    KTEST_CASE(enter_virtual_mode));
