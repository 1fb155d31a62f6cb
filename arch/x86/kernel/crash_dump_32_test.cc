// Reading the crashed kernel's frames. The capture kernel's direct mapping covers only its own
// RAM, so an old frame must be reached through an atomic slot even when it is low memory: a
// frame read through the direct mapping would fault there.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/crash_dump.h>
#include <norvo/highmem.h>
#include <norvo/gfp.h>
#include <norvo/mm.h>
#include <norvo/string.h>
#include <asm/fixmap.h>
#include <asm/page.h>

static bool in_atomic_slots(void *v)
{
	unsigned long a = (unsigned long)v;

	return a >= __fix_to_virt(FIX_KMAP_END) && a <= __fix_to_virt(FIX_KMAP_BEGIN);
}

static void low_frame_through_a_slot(struct ktest *t)
{
	unsigned char *page = (unsigned char *)__get_free_page(GFP_KERNEL);

	KTEST_ASSERT(t, page);
	for (unsigned int i = 0; i < PAGE_SIZE; i++)
		page[i] = (unsigned char)(i * 7 + 3);
	unsigned long pfn = __pa(page) >> PAGE_SHIFT;

	void *v = kmap_atomic_pfn(pfn);
	KTEST_EXPECT(t, in_atomic_slots(v));
	KTEST_EXPECT(t, !memcmp(v, page, PAGE_SIZE));
	kunmap_atomic(v);
	// The slot was given back: the next mapping takes the same one.
	v = kmap_atomic_pfn(pfn);
	void *w = kmap_atomic_pfn(pfn + 1);
	KTEST_EXPECT(t, in_atomic_slots(w) && w != v);
	kunmap_atomic(w);
	kunmap_atomic(v);
	void *again = kmap_atomic_pfn(pfn);
	KTEST_EXPECT_EQ(t, (unsigned long)again, (unsigned long)v);
	kunmap_atomic(again);
	__free_page(virt_to_page(page));
}

static void copy_oldmem_page_cases(struct ktest *t)
{
	static const struct {
		size_t csize;
		unsigned long offset;
		int userbuf;
	} cases[] = {
		{ PAGE_SIZE, 0, 0 },	// a whole frame
		{ 96, 4000, 0 },	// the tail of a frame
		{ 96, 4000, 1 },	// the same into a caller's buffer, through the bounce page
		{ 0, 0, 1 },		// nothing asked, nothing read
	};
	KTEST_BIG(char, buf, PAGE_SIZE + 1);
	unsigned char *page = (unsigned char *)__get_free_page(GFP_KERNEL);

	KTEST_ASSERT(t, page);
	for (unsigned int i = 0; i < PAGE_SIZE; i++)
		page[i] = (unsigned char)(i ^ 0x5a);
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		memset(buf, 0, sizeof(buf));
		// The kernel's own buffer stands for the reader's: the suites run under the kernel
		// limit.
		ssize_t n = copy_oldmem_page(__pa(page) >> PAGE_SHIFT, buf, cases[i].csize,
					     cases[i].offset, cases[i].userbuf);
		KTEST_EXPECT_EQ(t, n, (ssize_t)cases[i].csize);
		KTEST_EXPECT(t, !memcmp(buf, page + cases[i].offset, cases[i].csize));
		// Nothing beyond what was asked.
		KTEST_EXPECT_EQ(t, buf[cases[i].csize], 0);
	}
	__free_page(virt_to_page(page));
}

KTEST_SUITE(oldmem, KTEST_CASE(low_frame_through_a_slot), KTEST_CASE(copy_oldmem_page_cases));
