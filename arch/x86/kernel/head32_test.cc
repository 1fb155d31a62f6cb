// Start-up checks: the copied command line and boot block, and test-only triggers for the early
// exception paths (used by the boot tests in this folder).
#include <norvo/ktest.h>
#include <norvo/init.h>
#include <norvo/string.h>
#include <asm/setup.h>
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
