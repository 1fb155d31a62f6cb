// Start-up checks: the copied command line and boot block, and test-only triggers for the early
// exception paths (used by the boot tests in this folder).
#include <norvo/ktest.h>
#include <norvo/init.h>
#include <norvo/string.h>
#include <asm/setup.h>
#include <norvo/memblock.h>
#include <norvo/ktest_log.h>
#include <norvo/errno.h>
#include <asm/processor.h>
#include <asm/page.h>

static void cmdline_copy_is_terminated(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, boot_command_line[COMMAND_LINE_SIZE - 1], 0);
	KTEST_EXPECT_LE(t, strlen(boot_command_line), COMMAND_LINE_SIZE - 1);
	KTEST_EXPECT_EQ(t, strcmp(saved_command_line, boot_command_line), 0);
}

static void boot_block_was_copied(struct ktest *t)
{
	// The loader always hands over a modern header: the entry code must have copied it whole.
	KTEST_EXPECT_EQ(t, boot_params.hdr.boot_flag, 0xaa55);
	KTEST_EXPECT_EQ(t, boot_params.hdr.header, 0x53726448);
	KTEST_EXPECT_NE(t, boot_params.hdr.type_of_loader, 0);
	KTEST_EXPECT_EQ(t, bootloader_type, boot_params.hdr.type_of_loader);
	KTEST_EXPECT_GT(t, boot_params.e820_entries, 0);
}

static void cpu_data_from_entry(struct ktest *t)
{
	// QEMU's CPUs all have CPUID: the entry code recorded leaf 0 and leaf 1.
	unsigned int a = 0, b, c = 0, d;
	native_cpuid(&a, &b, &c, &d);
	KTEST_EXPECT_EQ(t, boot_cpu_data.cpuid_level, (int)a);
	KTEST_EXPECT_EQ(t, ktest_memcmp(boot_cpu_data.x86_vendor_id, &b, 4), 0);
	KTEST_EXPECT_EQ(t, ktest_memcmp(boot_cpu_data.x86_vendor_id + 4, &d, 4), 0);
	KTEST_EXPECT_EQ(t, ktest_memcmp(boot_cpu_data.x86_vendor_id + 8, &c, 4), 0);
	a = 1;
	c = 0;
	native_cpuid(&a, &b, &c, &d);
	KTEST_EXPECT_EQ(t, boot_cpu_data.x86_capability[0], d);
	KTEST_EXPECT_EQ(t, boot_cpu_data.x86_mask, a & 0xf);
	// PAE is on from the first instruction and paging runs on swapper_pg_dir.
	KTEST_EXPECT(t, read_cr4() & X86_CR4_PAE);
	KTEST_EXPECT_EQ(t, read_cr3(), __pa(swapper_pg_dir));
	KTEST_EXPECT(t, read_cr0() & X86_CR0_PG);
}

static void boot_page_tables_cover_image(struct ktest *t)
{
	// max_pfn_mapped counts pages mapped by the boot tables: at least the image and its .brk.
	KTEST_EXPECT_GE(t, (u64)max_pfn_mapped << 12, (u64)__pa(_end));
	KTEST_EXPECT_GE(t, _brk_end, (unsigned long)__brk_base + 4096);
	KTEST_EXPECT_LE(t, _brk_end, (unsigned long)__brk_limit);
}

KTEST_SUITE(boot_entry, KTEST_CASE(cmdline_copy_is_terminated), KTEST_CASE(boot_block_was_copied),
	    KTEST_CASE(cpu_data_from_entry), KTEST_CASE(boot_page_tables_cover_image));

// A fault before the real trap handlers exist: reported by the early handler, which halts. Early
// parameters run after the debug, breakpoint and page-fault gates are in place, so the fault is a
// general protection fault (a selector beyond the GDT), whose gate is still the early one.
static int __init ktest_early_fault(char *)
{
	asm volatile("movl $0x1000, %%eax\n\t"
		     "movl %%eax, %%es" ::: "eax");
	return 0;
}
early_param("ktest_early_fault", ktest_early_fault);

// An interrupt vector nobody handles yet: reported by ignore_int, and start-up goes on.
static int __init ktest_early_int(char *)
{
	asm volatile("int $0x40");
	return 0;
}
early_param("ktest_early_int", ktest_early_int);

// ---- low-memory reservations (checked before the boot allocator hands memory over) ----------

static void bios_areas_reserved(struct ktest *t)
{
	unsigned int lowmem = *(const u16 *)__va(0x413) << 10;
	unsigned int ebda = *(const u16 *)__va(0x40e) << 4;
	unsigned int cut = min(min(lowmem < 0x20000 ? 0x9f000u : lowmem, ebda < 0x20000 ? 0x9f000u : ebda),
			       0x9f000u);

	// From the BIOS's cut-off to 1 MB, and the first 64 KB (the default "reservelow").
	KTEST_EXPECT(t, memblock_is_region_reserved(cut, 0x100000 - cut));
	KTEST_EXPECT(t, memblock_is_region_reserved(0, 0x10000));
	KTEST_EXPECT(t, memblock_is_region_reserved(0xffff, 1));
}

KTEST_EARLY_SUITE(boot_memory_reserved, KTEST_CASE(bios_areas_reserved));

// ---- start-up options and reports -------------------------------------------------------------

static const struct obs_kernel_param *find_setup(const char *name)
{
	for (const struct obs_kernel_param *p = __setup_start; p < __setup_end; p++)
		if (!strcmp(p->str, name))
			return p;
	return NULL;
}

static void reservelow_option(struct ktest *t)
{
	static const struct {
		const char *value;
		int ret;
		unsigned long want;
	} cases[] = {
		{ "1", 0, 0x1000 },	   // below a page: one page
		{ "1M", 0, 0xa0000 },	   // above 640 KB: 640 KB
		{ "128K", 0, 0x20000 },
		{ "0x2345", 0, 0x2345 },  // kept as given; the reservation rounds up
		{ NULL, -EINVAL, 0 },	   // no value
		{ "", -EINVAL, 0 },	   // "reservelow=": an empty one
	};
	const struct obs_kernel_param *p = find_setup("reservelow");
	unsigned long saved = reserve_low;

	KTEST_ASSERT(t, p && p->early);
	for (auto &c : cases) {
		char value[16];
		reserve_low = 0x10000;
		if (c.value)
			strlcpy(value, c.value, sizeof(value));
		KTEST_EXPECT_EQ(t, p->setup_func(c.value ? value : NULL), c.ret);
		KTEST_EXPECT_EQ(t, reserve_low, c.ret ? 0x10000ul : c.want);
	}
	reserve_low = saved;
}

// The last record since the reader's start that contains want, copied into buf.
static bool last_log_line(struct ktest_log *log, const char *want, char *buf, size_t size)
{
	char line[160];
	bool found = false;

	while (ktest_log_next(log, line, sizeof(line))) {
		if (strstr(line, want)) {
			strlcpy(buf, line, size);
			found = true;
		}
	}
	return found;
}

static void kernel_offset_report(struct ktest *t)
{
	char line[160];
	struct ktest_log log;
	u8 saved = boot_params.hdr.loadflags;

	boot_params.hdr.loadflags = saved & ~KASLR_FLAG;
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, dump_kernel_offset(NULL, 0, NULL), 0);
	KTEST_ASSERT(t, last_log_line(&log, "Kernel Offset:", line, sizeof(line)));
	KTEST_EXPECT_STREQ(t, line, "Kernel Offset: disabled");

	boot_params.hdr.loadflags = saved | KASLR_FLAG;
	ktest_log_start(&log);
	dump_kernel_offset(NULL, 0, NULL);
	KTEST_ASSERT(t, last_log_line(&log, "Kernel Offset:", line, sizeof(line)));
	KTEST_EXPECT(t, strstr(line, "Kernel Offset: 0x0 from 0xc1000000 (relocation range: 0xc0000000-0x") != NULL);
	boot_params.hdr.loadflags = saved;
}

KTEST_SUITE(setup_arch, KTEST_CASE(reservelow_option), KTEST_CASE(kernel_offset_report));
