// I/O accessors and mappings: cookie encoding, every accessor in port space (on the serial
// port's scratch register and the PCI configuration address, which read back what was written)
// and in memory space, the repeated forms, invalid cookies and the limit of ten reports, the
// 32-bit copy, signature checks, and page tables for new I/O mappings with and without 2 MiB
// entries.
#include <norvo/ktest.h>
#include <norvo/vmalloc.h>
#include <norvo/io.h>
#include <norvo/highmem.h>
#include <norvo/init.h>
#include <norvo/mm.h>
#include <asm/cpufeature.h>
#include <asm/fixmap.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <norvo/ktest_mem.h>
#include <norvo/ktest_log.h>

#define UART_SCRATCH 0x3ff // scratch register of the first serial port (base 0x3f8 + 7)
#define PCI_CONFIG_ADDRESS 0xcf8

static void cookie_encoding(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, (unsigned long)ioport_map(0x3f8, 8), 0x103f8UL);
	KTEST_EXPECT_EQ(t, (unsigned long)ioport_map(0, 1), 0x10000UL);
	KTEST_EXPECT_EQ(t, (unsigned long)ioport_map(0xffff, 1), 0x1ffffUL);
	KTEST_EXPECT(t, ioport_map(0x10000, 1) == NULL);
	ioport_unmap(ioport_map(0x3f8, 8));
}

static void port_space(struct ktest *t)
{
	void __iomem *scratch = ioport_map(UART_SCRATCH, 1);
	void __iomem *cfg = ioport_map(PCI_CONFIG_ADDRESS, 4);
	u8 saved8 = inb(UART_SCRATCH), bytes[4];
	u32 saved32 = inl(PCI_CONFIG_ADDRESS);

	iowrite8(0x5a, scratch);
	KTEST_EXPECT_EQ(t, inb(UART_SCRATCH), 0x5a);
	outb(0xa5, UART_SCRATCH);
	KTEST_EXPECT_EQ(t, ioread8(scratch), 0xa5U);
	// The string forms move every element through the same port.
	iowrite8_rep(scratch, "xyz", 3);
	KTEST_EXPECT_EQ(t, inb(UART_SCRATCH), 'z');
	memset(bytes, 0, sizeof(bytes));
	ioread8_rep(scratch, bytes, 3);
	KTEST_EXPECT_MEMEQ(t, bytes, "zzz\0", 4);
	iowrite8_rep(scratch, "q", 0); // nothing
	KTEST_EXPECT_EQ(t, inb(UART_SCRATCH), 'z');
	outb(saved8, UART_SCRATCH);

	iowrite32(0x80001230, cfg);
	KTEST_EXPECT_EQ(t, inl(PCI_CONFIG_ADDRESS), 0x80001230U);
	KTEST_EXPECT_EQ(t, ioread32(cfg), 0x80001230U);
	KTEST_EXPECT_EQ(t, ioread32be(cfg), 0x30120080U);
	iowrite32be(0x34120080, cfg);
	KTEST_EXPECT_EQ(t, inl(PCI_CONFIG_ADDRESS), 0x80001234U);
	u32 words[2] = { 0x80000010, 0x80000020 }, back[2] = {};
	iowrite32_rep(cfg, words, 2);
	KTEST_EXPECT_EQ(t, inl(PCI_CONFIG_ADDRESS), 0x80000020U);
	ioread32_rep(cfg, back, 2);
	KTEST_EXPECT(t, back[0] == 0x80000020 && back[1] == 0x80000020);
	outl(saved32, PCI_CONFIG_ADDRESS);
}

// Kernel memory stands in for device memory: any address from 0x40000 up is memory space.
static void memory_space(struct ktest *t)
{
	static u32 dev[8] __aligned(8);
	void __iomem *reg = (void __iomem *)&dev[2];
	u32 src[3] = { 0x11111111, 0x22222222, 0x33333333 }, dst[3];
	u16 half[3] = { 0xa1a2, 0xb1b2, 0xc1c2 }, half_back[3];
	u8 byte_back[3];

	memset(dev, 0, sizeof(dev));
	iowrite32(0x12345678, reg);
	KTEST_EXPECT_EQ(t, dev[2], 0x12345678U);
	KTEST_EXPECT_EQ(t, ioread32(reg), 0x12345678U);
	KTEST_EXPECT_EQ(t, ioread32be(reg), 0x78563412U);
	KTEST_EXPECT_EQ(t, ioread16(reg), 0x5678U);
	KTEST_EXPECT_EQ(t, ioread16be(reg), 0x7856U);
	KTEST_EXPECT_EQ(t, ioread8(reg), 0x78U);
	iowrite32be(0x12345678, reg);
	KTEST_EXPECT_EQ(t, dev[2], 0x78563412U);
	iowrite16be(0xabcd, reg);
	KTEST_EXPECT_EQ(t, dev[2], 0x7856cdabU);
	iowrite16(0xabcd, reg);
	iowrite8(0xee, (char __iomem *)reg + 3);
	KTEST_EXPECT_EQ(t, dev[2], 0xee56abcdU);

	// Three stores to one register: it ends holding the last; its neighbours are untouched.
	iowrite32_rep(reg, src, 3);
	KTEST_EXPECT(t, dev[2] == 0x33333333 && dev[1] == 0 && dev[3] == 0);
	ioread32_rep(reg, dst, 3);
	KTEST_EXPECT(t, dst[0] == 0x33333333 && dst[1] == 0x33333333 && dst[2] == 0x33333333);
	iowrite16_rep(reg, half, 3);
	KTEST_EXPECT_EQ(t, dev[2], 0x3333c1c2U);
	ioread16_rep(reg, half_back, 3);
	KTEST_EXPECT(t, half_back[0] == 0xc1c2 && half_back[2] == 0xc1c2);
	iowrite8_rep(reg, "abc", 3);
	ioread8_rep(reg, byte_back, 3);
	KTEST_EXPECT_MEMEQ(t, byte_back, "ccc", 3);
	KTEST_EXPECT_EQ(t, dev[3], 0U);
}

// Invalid cookies read all ones and write nothing; only ten reports in the kernel's life.
static void invalid_cookies(struct ktest *t)
{
	struct ktest_log r;
	char line[160];
	int reports = 0, first = 0;

	ktest_log_start(&r);
	KTEST_FAULT_BEGIN(t);
	KTEST_EXPECT_EQ(t, ioread8((void __iomem *)0x10000), 0xffU);
	KTEST_EXPECT_EQ(t, ioread16((void __iomem *)0x0), 0xffffU);
	KTEST_EXPECT_EQ(t, ioread16be((void __iomem *)0x100), 0xffffU);
	KTEST_EXPECT_EQ(t, ioread32((void __iomem *)0x3000), 0xffffffffU);
	KTEST_EXPECT_EQ(t, ioread32be((void __iomem *)0x10000), 0xffffffffU);
	iowrite8(1, (void __iomem *)0x10000);
	iowrite32be(1, (void __iomem *)0x10000);
	iowrite16_rep((void __iomem *)0x10000, "ab", 1);
	iowrite32_rep((void __iomem *)0x10000, "abcd", 1);
	ioread8_rep((void __iomem *)0x10000, line, 1);
	ioread8((void __iomem *)0x10000); // the eleventh: silent
	KTEST_FAULT_END(t);
	while (ktest_log_next(&r, line, sizeof(line))) {
		if (!strncmp(line, "Bad IO access at port ", 22))
			reports++;
		if (!strcmp(line, "Bad IO access at port 0x10000 (return inb(port))"))
			first++;
		if (!strcmp(line, "Bad IO access at port 0x10000 (outsl(port, src,count))"))
			first++;
		if (!strcmp(line, "Bad IO access at port 0x3000 (return inl(port))"))
			first++;
	}
	KTEST_EXPECT_EQ(t, reports, 10);
	KTEST_EXPECT_EQ(t, first, 3);
}

static void copy_and_signature(struct ktest *t)
{
	static u32 dev[12];
	static const u32 words[5] = { 1, 2, 3, 4, 5 };
	static const unsigned char rom[] = "$PnPbios";

	memset(dev, 0, sizeof(dev));
	__iowrite32_copy(dev + 1, words, 5);
	KTEST_EXPECT(t, dev[0] == 0 && dev[1] == 1 && dev[5] == 5 && dev[6] == 0);
	__iowrite64_copy(dev + 6, words, 2); // four 32-bit stores
	KTEST_EXPECT(t, dev[6] == 1 && dev[9] == 4 && dev[10] == 0);
	KTEST_FAULT_BEGIN(t);
	__iowrite64_copy(dev, words, (size_t)1 << 31); // more than memory holds: nothing
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, dev[0], 0U);

	KTEST_EXPECT_EQ(t, check_signature(rom, (const unsigned char *)"$PnP", 4), 1);
	KTEST_EXPECT_EQ(t, check_signature(rom, (const unsigned char *)"$PnPbiox", 8), 0);
	KTEST_EXPECT_EQ(t, check_signature(rom, (const unsigned char *)"X", 1), 0);
	KTEST_EXPECT_EQ(t, check_signature(rom, (const unsigned char *)"X", 0), 1);
	KTEST_EXPECT_EQ(t, check_signature(rom, (const unsigned char *)"X", -5), 1);
}

// A free 4 MiB of the (otherwise unused) virtual-allocation area, 2 MiB aligned.
static pmd_t *kernel_pmd(unsigned long va)
{
	return pmd_offset(pud_offset(pgd_offset_k(va), va), va);
}

// A 4 MiB window of vmalloc space, 2 MiB aligned, that is ours alone and has no page tables yet:
// areas are reserved until one is found whose two middle-level entries are empty (page tables of
// vmalloc space outlive the areas that made them), and the others are given back. NULL when the
// space has no such window.
static struct vm_struct *take_test_window(unsigned long *va)
{
	struct vm_struct *tried[16];
	struct vm_struct *found = NULL;
	int n = 0;

	while (!found && n < (int)ARRAY_SIZE(tried)) {
		struct vm_struct *area = get_vm_area(3 * PMD_SIZE, VMAREA_IOREMAP);
		if (!area)
			break;
		unsigned long a = ALIGN((unsigned long)area->addr, PMD_SIZE);
		if (pmd_none(*kernel_pmd(a)) && pmd_none(*kernel_pmd(a + PMD_SIZE))) {
			found = area;
			*va = a;
		} else {
			tried[n++] = area;
		}
	}
	while (n)
		free_vm_area(tried[--n]);
	return found;
}

// Removes what the test mapped in [va, va + size): page entries and their tables (the range was
// empty before), or 2 MiB entries.
static void unmap_window(unsigned long va, unsigned long size)
{
	for (unsigned long a = va; a < va + size; a += PMD_SIZE) {
		pmd_t *pmd = kernel_pmd(a);

		if (pmd_none(*pmd))
			continue;
		if (!pmd_large(*pmd))
			free_page(pmd_page_vaddr(*pmd));
		pmd_clear(pmd);
	}
	__flush_tlb_all();
}

struct window_case {
	int pmd_capable;
	int large_entries; // 2 MiB entries expected
};

// 4 MiB at a 2 MiB-aligned address onto 2 MiB-aligned low memory: two 2 MiB entries when allowed,
// 1024 page entries otherwise; the mapping reads what the direct mapping reads.
static void mapping_page_tables(struct ktest *t)
{
	static const struct window_case cases[] = { { 1, 2 }, { 0, 0 } };
	unsigned long va;
	int saved = ioremap_pmd_capable;
	KTEST_MEM_SNAPSHOT(before);
	struct vm_struct *window = take_test_window(&va);

	KTEST_ASSERT(t, window);
	ktest_mem_take(&before);
	for (const struct window_case &c : cases) {
		int large = 0;

		ioremap_pmd_capable = c.pmd_capable && boot_cpu_has(X86_FEATURE_PSE);
		KTEST_ASSERT(t, ioremap_page_range(va, va + 2 * PMD_SIZE, 2 * PMD_SIZE, PAGE_KERNEL) == 0);
		for (int k = 0; k < 2; k++)
			large += !!pmd_large(*kernel_pmd(va + k * PMD_SIZE));
		KTEST_EXPECT_EQ(t, large, ioremap_pmd_capable ? c.large_entries : 0);
		static const unsigned long offsets[] = { 0, 4096, 0x1ff000, 0x200000, 0x3ff000 };
		for (unsigned long off : offsets)
			KTEST_EXPECT_MEMEQ(t, (void *)(va + off), __va(2 * PMD_SIZE + off), 64);
		unmap_window(va, 2 * PMD_SIZE);
	}
	ioremap_pmd_capable = saved;

	// Two pages of an allocation at an address inside a 2 MiB span: page entries.
	struct page *pages = alloc_pages(GFP_KERNEL, 1);
	KTEST_ASSERT(t, pages != NULL);
	memcpy(page_address(pages), "first", 6);
	memcpy((char *)page_address(pages) + PAGE_SIZE, "second", 7);
	KTEST_ASSERT(t, ioremap_page_range(va + 3 * PAGE_SIZE, va + 5 * PAGE_SIZE,
					   page_to_phys(pages), PAGE_KERNEL_IO) == 0);
	KTEST_EXPECT_MEMEQ(t, (void *)(va + 3 * PAGE_SIZE), "first", 6);
	KTEST_EXPECT_MEMEQ(t, (void *)(va + 4 * PAGE_SIZE), "second", 7);
	pte_t *pte = pte_offset_kernel(kernel_pmd(va), va);
	KTEST_EXPECT(t, pte_none(pte[2]) && !pte_none(pte[3]) && !pte_none(pte[4]) && pte_none(pte[5]));
	unmap_window(va, PMD_SIZE);
	__free_pages(pages, 1);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
	free_vm_area(window);
}

static void huge_switches(struct ktest *t)
{
	int saved[3] = { ioremap_huge_disabled, ioremap_pud_capable, ioremap_pmd_capable };
	const struct obs_kernel_param *opt = NULL;
	char empty[1] = "";

	ioremap_huge_disabled = 0;
	ioremap_huge_init();
	KTEST_EXPECT_EQ(t, ioremap_pud_capable, 0);
	KTEST_EXPECT_EQ(t, ioremap_pmd_capable, (int)boot_cpu_has(X86_FEATURE_PSE));

	for (const struct obs_kernel_param *p = __setup_start; p < __setup_end; p++)
		if (!strcmp(p->str, "nohugeiomap"))
			opt = p;
	KTEST_ASSERT(t, opt != NULL && opt->early);
	opt->setup_func(empty);
	KTEST_EXPECT_EQ(t, ioremap_huge_disabled, 1);
	ioremap_pmd_capable = 0;
	ioremap_huge_init();
	KTEST_EXPECT_EQ(t, ioremap_pmd_capable, 0);

	ioremap_huge_disabled = saved[0];
	ioremap_pud_capable = saved[1];
	ioremap_pmd_capable = saved[2];
}

KTEST_SUITE(iomap, KTEST_CASE(cookie_encoding), KTEST_CASE(port_space), KTEST_CASE(memory_space),
	    KTEST_CASE(invalid_cookies), KTEST_CASE(copy_and_signature),
	    KTEST_CASE(mapping_page_tables), KTEST_CASE(huge_switches));
