// Protection of the kernel image once start-up is over: text and read-only data refuse writes
// (the access faults and the exception table ends it), data is not executable, code patching
// still works through its alias, and attribute changes of the direct mapping split large pages.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/mm.h>
#include <norvo/string.h>
#include <norvo/slab.h>
#include <asm/cacheflush.h>
#include <asm/io.h>
#include <asm/pgtable.h>
#include <asm/sections.h>
#include <asm/uaccess.h>

static const u32 a_constant = 0x600d600d;
static u32 a_variable = 1;

// Writes through the checked accessors (kernel limit): a fault ends them with a failure.
static bool kernel_write_fails(void *p)
{
	u32 v = 0xbad;

	return copy_to_user(ktest_user_ptr((u32 *)p), &v, sizeof(v)) != 0;
}

static void image_is_write_protected(struct ktest *t)
{
	static const struct {
		void *addr;
		bool writable;
	} cases[] = {
		{ (void *)_stext, false },
		{ (void *)(_etext - 4), false },
		{ (void *)&a_constant, false },
		{ (void *)(__end_rodata - 4), false },
		{ (void *)&a_variable, true },
	};
	u32 text_word;

	KTEST_ASSERT(t, kernel_set_to_readonly);
	memcpy(&text_word, _stext, sizeof(text_word));
	for (const auto &c : cases)
		KTEST_EXPECT_EQ(t, kernel_write_fails(c.addr), !c.writable);
	KTEST_EXPECT_EQ(t, a_constant, 0x600d600d);
	KTEST_EXPECT(t, !memcmp(&text_word, _stext, sizeof(text_word)));
	KTEST_EXPECT_EQ(t, a_variable, 0xbad);
}

static void data_is_not_executable(struct ktest *t)
{
	unsigned int level;
	pte_t *pte;

	pte = lookup_address((unsigned long)&a_variable, &level);
	KTEST_ASSERT(t, pte);
	KTEST_EXPECT_EQ(t, pte_val(*pte) & _PAGE_NX, __supported_pte_mask & _PAGE_NX);
	pte = lookup_address((unsigned long)_stext, &level);
	KTEST_ASSERT(t, pte);
	KTEST_EXPECT_EQ(t, pte_val(*pte) & (_PAGE_NX | _PAGE_RW), 0);
}

// Patching writes the text through an alias and leaves it read-only.
static void text_poke_through_alias(struct ktest *t)
{
	unsigned long end = (unsigned long)_etext;
	u8 *site, old, val;

	asm("" : "+r"(end)); // the last byte of the text, not an index past an array
	site = (u8 *)(end - 1);
	old = *site;
	val = (u8)~old;

	text_poke(site, &val, 1);
	KTEST_EXPECT_EQ(t, *site, val);
	text_poke(site, &old, 1);
	KTEST_EXPECT_EQ(t, *site, old);
	KTEST_EXPECT(t, kernel_write_fails(site));
}

// A page of the direct mapping made read-only and back: only that page changes.
static void direct_mapping_page_ro_and_back(struct ktest *t)
{
	u32 *p = (u32 *)kmalloc(3 * PAGE_SIZE, GFP_KERNEL);
	unsigned long page;

	KTEST_ASSERT(t, p);
	// The page must have the buffer on both sides: a buffer that starts on a page boundary
	// (as one this large does) would have its first page's neighbour below it written.
	page = PFN_ALIGN((unsigned long)p + 4);
	KTEST_EXPECT_EQ(t, set_memory_ro(page, 1), 0);
	KTEST_EXPECT(t, kernel_write_fails((void *)page));
	KTEST_EXPECT(t, !kernel_write_fails((void *)(page + PAGE_SIZE)));
	KTEST_EXPECT(t, !kernel_write_fails((void *)(page - 4)));
	KTEST_EXPECT_EQ(t, set_memory_rw(page, 1), 0);
	KTEST_EXPECT(t, !kernel_write_fails((void *)page));
	kfree(p);
}

static unsigned int level_of(unsigned long addr, pteval_t *val)
{
	unsigned int level;
	pte_t *pte = lookup_address(addr, &level);

	*val = pte ? pte_val(*pte) : 0;
	return pte ? level : (unsigned int)PG_LEVEL_NONE;
}

// Large entries of a 4 MiB I/O mapping of empty physical memory: a change that alters nothing, or
// covers a whole aligned 2 MiB, keeps the entry large; one page's change splits it, and the other
// 511 pages keep every bit, no-execute included.
static void large_pages_kept_where_uniform(struct ktest *t)
{
	unsigned long va = (unsigned long)ioremap_cache(0xd0000000ULL, 2 * PMD_SIZE);
	pteval_t v;

	KTEST_ASSERT(t, va);
	KTEST_ASSERT(t, level_of(va, &v) == PG_LEVEL_2M && level_of(va + PMD_SIZE, &v) == PG_LEVEL_2M);

	KTEST_EXPECT_EQ(t, set_memory_rw(va + PAGE_SIZE, 1), 0);
	KTEST_EXPECT_EQ(t, level_of(va, &v), PG_LEVEL_2M);

	KTEST_EXPECT_EQ(t, set_memory_ro(va + PAGE_SIZE, 1), 0);
	KTEST_EXPECT_EQ(t, level_of(va + PAGE_SIZE, &v), PG_LEVEL_4K);
	KTEST_EXPECT_EQ(t, v & (_PAGE_RW | _PAGE_NX), __supported_pte_mask & _PAGE_NX);
	const unsigned long others[] = { va, va + 2 * PAGE_SIZE, va + PMD_SIZE - PAGE_SIZE };

	for (unsigned long a : others) {
		KTEST_EXPECT_EQ(t, level_of(a, &v), PG_LEVEL_4K);
		KTEST_EXPECT_EQ(t, v & (_PAGE_RW | _PAGE_NX | _PAGE_PSE),
				_PAGE_RW | (__supported_pte_mask & _PAGE_NX));
		KTEST_EXPECT_EQ(t, v & PTE_PFN_MASK, 0xd0000000ULL + (a - va));
	}

	KTEST_EXPECT_EQ(t, set_memory_ro(va + PMD_SIZE, PTRS_PER_PTE), 0);
	KTEST_EXPECT_EQ(t, level_of(va + PMD_SIZE, &v), PG_LEVEL_2M);
	KTEST_EXPECT_EQ(t, v & (_PAGE_RW | _PAGE_PSE), _PAGE_PSE);

	// An unaligned start is aligned down, with one warning.
	KTEST_FAULT_BEGIN(t);
	KTEST_EXPECT_EQ(t, set_memory_rw(va + PAGE_SIZE + 0x10, 1), 0);
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, level_of(va + PAGE_SIZE, &v), PG_LEVEL_4K);
	KTEST_EXPECT(t, v & _PAGE_RW);
	iounmap((void __iomem *)va);
}

// No-execute never reaches the kernel text, whatever is asked.
static void text_stays_executable(struct ktest *t)
{
	unsigned long text = PFN_ALIGN((unsigned long)_stext);
	pteval_t v;

	KTEST_EXPECT_EQ(t, set_memory_nx(text, 1), 0);
	KTEST_ASSERT(t, level_of(text, &v) != PG_LEVEL_NONE);
	KTEST_EXPECT_EQ(t, v & _PAGE_NX, 0ULL);
}

KTEST_SUITE(page_attributes, KTEST_CASE(image_is_write_protected),
	    KTEST_CASE(data_is_not_executable), KTEST_CASE(text_poke_through_alias),
	    KTEST_CASE(direct_mapping_page_ro_and_back),
	    KTEST_CASE(large_pages_kept_where_uniform), KTEST_CASE(text_stays_executable));
