// Tests of the direct mapping's address checks and the /dev/mem gate.
#include <norvo/ktest.h>
#include <norvo/mm.h>
#include <norvo/ioport.h>
#include <asm/pgtable.h>
#include <asm/fixmap.h>
#include <asm/setup.h>
#include <asm/e820.h>

// Claims one page of the widest hole that the memory map leaves below 4 GiB, clear of every
// resource (such as the "RAM buffer" that rounds the end of RAM up), wherever this machine's RAM
// ends. Returns its frame, or 0 when there is none.
static unsigned long claim_hole_page(struct resource *res)
{
	unsigned long gap_start = 0, gap_size = 0;

	if (!e820_search_gap(&gap_start, &gap_size, 1 << 20, 1ULL << 32))
		return 0;
	u64 start = round_up((u64)gap_start, PAGE_SIZE), end = (u64)gap_start + gap_size;
	while (start + PAGE_SIZE <= end) {
		res->start = start;
		res->end = start + PAGE_SIZE - 1;
		struct resource *conflict = request_resource_conflict(&iomem_resource, res);
		if (!conflict)
			return start >> PAGE_SHIFT;
		start = round_up((u64)conflict->end + 1, PAGE_SIZE);
	}
	return 0;
}

static void devmem_gate_table(struct ktest *t)
{
	static struct resource claimed = {
		.name = "ktest exclusive",
		.flags = RES_FLAG_MEM | RES_FLAG_BUSY | RES_FLAG_EXCLUSIVE,
	};
	const unsigned long text_pfn = __pa(_text) >> PAGE_SHIFT;

	KTEST_ASSERT(t, page_is_ram(256) && page_is_ram(text_pfn));
	KTEST_EXPECT_EQ(t, devmem_is_allowed(0), 1);
	KTEST_EXPECT_EQ(t, devmem_is_allowed(0xa0), 1);	// legacy video
	KTEST_EXPECT_EQ(t, devmem_is_allowed(255), 1);
	KTEST_EXPECT_EQ(t, devmem_is_allowed(256), 0);	// RAM from the first MiB up
	KTEST_EXPECT_EQ(t, devmem_is_allowed(text_pfn), 0);

	// A hole is open to /dev/mem unless an exclusive claim covers it.
	const unsigned long hole_pfn = claim_hole_page(&claimed);
	KTEST_ASSERT(t, hole_pfn >= 256);
	KTEST_EXPECT(t, !page_is_ram(hole_pfn));
	KTEST_EXPECT_EQ(t, devmem_is_allowed(hole_pfn), 0);
	release_resource(&claimed);
	KTEST_EXPECT_EQ(t, devmem_is_allowed(hole_pfn), 1);
}

static void virt_addr_valid_table(struct ktest *t)
{
	const unsigned long top = PAGE_OFFSET + (max_mapnr << PAGE_SHIFT);
	static const struct {
		int which;
		long delta;
		bool valid;
	} cases[] = {
		{ 0, 0, true },	   { 0, -1, false },	// PAGE_OFFSET
		{ 1, -1, true },			// last byte of lowmem
		{ 2, 0, false },   { 2, 100, false },	// VMALLOC_START, inside vmalloc
		{ 3, 0, false },			// FIXADDR_START
	};
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		unsigned long base = cases[i].which == 0 ? PAGE_OFFSET :
				     cases[i].which == 1 ? (unsigned long)high_memory :
				     cases[i].which == 2 ? VMALLOC_START : FIXADDR_START;
		KTEST_EXPECT_EQ(t, __virt_addr_valid(base + cases[i].delta), cases[i].valid);
	}
	// Without high memory the frame count ends where the direct mapping does.
	if (!totalhigh_pages)
		KTEST_EXPECT_EQ(t, top, (unsigned long)high_memory);
}

KTEST_SUITE(x86_mm, KTEST_CASE(devmem_gate_table), KTEST_CASE(virt_addr_valid_table));
