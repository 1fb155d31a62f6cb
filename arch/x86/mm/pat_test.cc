// Memory types: the PAT translation tables, the interval tree of the registry on a private tree,
// reservations of device and RAM ranges in the registry itself, I/O mappings and the debug list,
// and the caching and array forms of page attributes with their reservations.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_mem.h>
#include <norvo/kernel.h>
#include <norvo/bootmem.h>
#include <norvo/errno.h>
#include <norvo/gfp.h>
#include <norvo/mm.h>
#include <norvo/slab.h>
#include <norvo/smp.h>
#include <norvo/string.h>
#include <norvo/syscalls.h>
#include <asm/cacheflush.h>
#include <asm/io.h>
#include <asm/msr.h>
#include <asm/pat.h>
#include <asm/pgtable.h>
#include "pat_internal.h"

#define PAT_DBG "/kt-pat-dbg"

// Physical memory the test machine leaves empty: above every RAM size the suites boot with and
// below the PCI window's devices.
static const u64 FREE_PHYS = 0xd0000000ULL;

// The checks most cases make, out of line: the registry's type of a frame, and the caching
// bits of the entry that maps a kernel address.
static noinline void expect_type(struct ktest *t, int line, u64 phys, enum page_cache_mode want)
{
	enum page_cache_mode got = lookup_memtype(phys);

	t->checks++;
	if (got != want)
		ktest_fail(t, __FILE__, line, "type of %#llx: %s, want %s", phys, cattr_name(got),
			   cattr_name(want));
}

static pgprotval_t cache_bits_of(unsigned long vaddr)
{
	unsigned int level;
	pte_t *pte = lookup_address(vaddr, &level);

	return pte ? pte_val(*pte) & (level == PG_LEVEL_4K ? _PAGE_CACHE_MASK : _PAGE_CACHE_MASK_LARGE) : ~0ULL;
}

static noinline void expect_mapped_as(struct ktest *t, int line, unsigned long vaddr,
				      enum page_cache_mode want)
{
	pgprotval_t got = cache_bits_of(vaddr);

	t->checks++;
	if (got != cachemode2protval(want))
		ktest_fail(t, __FILE__, line, "caching bits at %#lx: %#llx, want %s", vaddr, got,
			   cattr_name(want));
}

#define EXPECT_TYPE(t, phys, want) expect_type(t, __LINE__, phys, want)
#define EXPECT_RAM_TYPE(t, vaddr, want) expect_type(t, __LINE__, __pa(vaddr), want)
#define EXPECT_MAPPED_AS(t, vaddr, want) expect_mapped_as(t, __LINE__, (unsigned long)(vaddr), want)

static void pat_tables(struct ktest *t)
{
	static const struct {
		enum page_cache_mode pcm;
		pgprotval_t bits;
		const char *name;
	} cases[] = {
		{ _PAGE_CACHE_MODE_WB, 0, "write-back" },
		{ _PAGE_CACHE_MODE_WC, _PAGE_PWT, "write-combining" },
		{ _PAGE_CACHE_MODE_UC_MINUS, _PAGE_PCD, "uncached-minus" },
		{ _PAGE_CACHE_MODE_UC, _PAGE_PCD | _PAGE_PWT, "uncached" },
		{ (enum page_cache_mode)7, 0, "broken" },
	};
	u64 pat = 0;

	KTEST_ASSERT(t, pat_enabled);
	for (const auto &c : cases) {
		KTEST_EXPECT_STREQ(t, cattr_name(c.pcm), c.name);
		if (c.pcm > _PAGE_CACHE_MODE_UC)
			continue;
		KTEST_EXPECT_EQ(t, cachemode2protval(c.pcm), c.bits);
		KTEST_EXPECT_EQ(t, pgprot2cachemode(__pgprot(c.bits | __PAGE_KERNEL)), c.pcm);
	}
	// The PAT bit selects the same four modes again.
	KTEST_EXPECT_EQ(t, pgprot2cachemode(__pgprot(_PAGE_PAT | _PAGE_PWT)), _PAGE_CACHE_MODE_WC);
	// Every CPU was programmed alike.
	for (int cpu = 0; cpu < (int)nr_cpu_ids; cpu++) {
		if (!cpu_online(cpu))
			continue;
		KTEST_EXPECT_EQ(t, rdmsrl_safe_on_cpu((unsigned)cpu, 0x277, &pat), 0);
		KTEST_EXPECT_EQ(t, pat, 0x0007010600070106ULL);
	}
}

// ---- the interval tree on a private tree ----

static struct memtype *mt(u64 start, u64 end, enum page_cache_mode type)
{
	struct memtype *m = (struct memtype *)kzalloc(sizeof(*m), GFP_KERNEL);

	if (m) {
		m->start = start;
		m->end = end;
		m->type = type;
	}
	return m;
}

static void free_tree(struct memtype_tree *tree)
{
	struct memtype copy;

	while (!rbt_memtype_copy_nth_element(tree, &copy, 1))
		kfree(rbt_memtype_erase(tree, copy.start, copy.end));
}

static void tree_conflicts(struct ktest *t)
{
	struct memtype_tree tree = {};
	static const struct {
		u64 start, end;
		enum page_cache_mode req;
		bool accepts_other;
		int result;
		enum page_cache_mode granted;
	} cases[] = {
		{ 0x1000, 0x3000, _PAGE_CACHE_MODE_WC, true, 0, _PAGE_CACHE_MODE_WC },
		// Overlapping a WC record: granted WC when another type is accepted, refused if not.
		{ 0x2000, 0x4000, _PAGE_CACHE_MODE_UC_MINUS, true, 0, _PAGE_CACHE_MODE_WC },
		{ 0x2000, 0x4000, _PAGE_CACHE_MODE_UC_MINUS, false, -EBUSY, _PAGE_CACHE_MODE_UC_MINUS },
		{ 0x8000, 0x9000, _PAGE_CACHE_MODE_UC, false, 0, _PAGE_CACHE_MODE_UC },
		// Records of two types under one range: no type fits all of them.
		{ 0x0, 0x10000, _PAGE_CACHE_MODE_WC, true, -EBUSY, _PAGE_CACHE_MODE_WC },
		// Ends where the UC record starts: only WC records are touched.
		{ 0x3000, 0x8000, _PAGE_CACHE_MODE_UC_MINUS, true, 0, _PAGE_CACHE_MODE_WC },
	};
	static const u64 in_order[] = { 0x1000, 0x2000, 0x3000, 0x8000 };
	struct memtype copy;
	loff_t n = 1;

	for (const auto &c : cases) {
		struct memtype *m = mt(c.start, c.end, c.req);
		enum page_cache_mode got = c.req;

		KTEST_ASSERT(t, m);
		KTEST_EXPECT_EQ(t, rbt_memtype_check_insert(&tree, m, c.accepts_other ? &got : NULL),
				c.result);
		if (c.result)
			kfree(m);
		else
			KTEST_EXPECT_EQ(t, m->type, c.granted);
		KTEST_EXPECT_EQ(t, got, c.granted);
	}
	for (u64 start : in_order) {
		KTEST_ASSERT(t, !rbt_memtype_copy_nth_element(&tree, &copy, n++));
		KTEST_EXPECT_EQ(t, copy.start, start);
	}
	KTEST_EXPECT(t, rbt_memtype_copy_nth_element(&tree, &copy, n));
	KTEST_EXPECT_EQ(t, rbt_memtype_lookup(&tree, 0x8000)->type, _PAGE_CACHE_MODE_UC);
	KTEST_EXPECT_EQ(t, rbt_memtype_lookup(&tree, 0x3000)->start, 0x2000ULL);
	KTEST_EXPECT(t, !rbt_memtype_lookup(&tree, 0x9000));
	// Removal needs the exact range.
	KTEST_EXPECT(t, !rbt_memtype_erase(&tree, 0x2000, 0x5000));
	kfree(rbt_memtype_erase(&tree, 0x2000, 0x4000));
	KTEST_EXPECT_EQ(t, rbt_memtype_lookup(&tree, 0x3000)->start, 0x3000ULL);
	free_tree(&tree);
}

// Many records inserted and half removed again: every lookup must find the lowest overlapping
// record, which it can only do if the subtree ends stay right through the rotations.
static void tree_lowest_match(struct ktest *t)
{
	enum { N = 200 };
	struct rec {
		u64 start, end;
		bool in;
	} *recs = (struct rec *)kcalloc(N, sizeof(struct rec), GFP_KERNEL);
	struct memtype_tree tree = {};
	u32 seed = 12345;

	KTEST_ASSERT(t, recs);

	for (int i = 0; i < N; i++) {
		seed = seed * 1103515245 + 12345;
		recs[i].start = (u64)((seed >> 8) % 4096) * PAGE_SIZE;
		recs[i].end = recs[i].start + (u64)(1 + (seed >> 20) % 48) * PAGE_SIZE;
		struct memtype *m = mt(recs[i].start, recs[i].end, _PAGE_CACHE_MODE_WC);
		enum page_cache_mode got;

		KTEST_ASSERT(t, m);
		KTEST_ASSERT(t, rbt_memtype_check_insert(&tree, m, &got) == 0);
		recs[i].in = true;
	}
	for (int i = 0; i < N; i += 2) {
		struct memtype *m = rbt_memtype_erase(&tree, recs[i].start, recs[i].end);

		KTEST_EXPECT(t, m);
		kfree(m);
		recs[i].in = false;
	}
	for (u64 addr = 0; addr < 4200ULL * PAGE_SIZE; addr += PAGE_SIZE) {
		struct memtype *m = rbt_memtype_lookup(&tree, addr);
		u64 lowest = ~0ULL;

		for (int i = 0; i < N; i++) {
			const struct rec &r = recs[i];

			if (r.in && r.start < addr + PAGE_SIZE && r.end > addr && r.start < lowest)
				lowest = r.start;
		}
		if (lowest == ~0ULL) {
			KTEST_EXPECT(t, !m);
		} else {
			KTEST_ASSERT(t, m);
			KTEST_EXPECT_EQ(t, m->start, lowest);
		}
	}
	free_tree(&tree);
	kfree(recs);
}

// A block of 2^order pages above the first megabyte, which the registry never counts as RAM
// (small machines hand out pages from there too: on the smallest, once the tests' buffers are
// taken, most of what is left lies there, so the search may have to hold all of it).
static struct page *ram_pages(unsigned int order)
{
	static struct page *low[256];
	struct page *pg;
	int n = 0;

	while ((pg = alloc_pages(GFP_KERNEL, order)) && page_to_pfn(pg) < 256 &&
	       n < (int)ARRAY_SIZE(low))
		low[n++] = pg;
	if (pg && page_to_pfn(pg) < 256) {
		__free_pages(pg, order);
		pg = NULL;
	}
	while (n)
		__free_pages(low[--n], order);
	return pg;
}

static struct page *ram_page(void)
{
	return ram_pages(0);
}

// ---- the registry itself ----

static void reserve_device_and_ram(struct ktest *t)
{
	u64 ram_end = (u64)max_pfn << PAGE_SHIFT;
	struct page *pg = ram_page();
	u64 ram = pg ? (u64)page_to_pfn(pg) << PAGE_SHIFT : 0;
	enum page_cache_mode got;

	KTEST_ASSERT(t, pg);
	KTEST_EXPECT_EQ(t, reserve_memtype(FREE_PHYS, FREE_PHYS + 0x4000, _PAGE_CACHE_MODE_WC, &got), 0);
	KTEST_EXPECT_EQ(t, got, _PAGE_CACHE_MODE_WC);
	KTEST_EXPECT_EQ(t, reserve_memtype(FREE_PHYS, FREE_PHYS + 0x4000, _PAGE_CACHE_MODE_UC_MINUS, &got), 0);
	KTEST_EXPECT_EQ(t, got, _PAGE_CACHE_MODE_WC);
	KTEST_EXPECT_EQ(t, reserve_memtype(FREE_PHYS, FREE_PHYS + 0x4000, _PAGE_CACHE_MODE_UC_MINUS, NULL),
			-EBUSY);
	EXPECT_TYPE(t, FREE_PHYS + 0x1000, _PAGE_CACHE_MODE_WC);
	KTEST_EXPECT_EQ(t, free_memtype(FREE_PHYS, FREE_PHYS + 0x4000), 0);
	KTEST_EXPECT_EQ(t, free_memtype(FREE_PHYS, FREE_PHYS + 0x4000), 0);
	// Freed as often as reserved: a third free finds nothing.
	KTEST_EXPECT_EQ(t, free_memtype(FREE_PHYS, FREE_PHYS + 0x4000), -EINVAL);
	EXPECT_TYPE(t, FREE_PHYS, _PAGE_CACHE_MODE_UC_MINUS);

	// The legacy hole is write-back whatever is asked, and never recorded.
	KTEST_EXPECT_EQ(t, reserve_memtype(0xa0000, 0xb0000, _PAGE_CACHE_MODE_WC, &got), 0);
	KTEST_EXPECT_EQ(t, got, _PAGE_CACHE_MODE_WB);
	KTEST_EXPECT_EQ(t, free_memtype(0xa0000, 0xb0000), 0);

	// RAM that ends inside the range, and a range that starts in RAM and ends beyond it.
	KTEST_EXPECT_EQ(t, pat_pagerange_is_ram(ram_end - PAGE_SIZE, ram_end + PAGE_SIZE), -1);
	KTEST_EXPECT_EQ(t, reserve_memtype(ram_end - PAGE_SIZE, ram_end + PAGE_SIZE,
					   _PAGE_CACHE_MODE_WC, &got), -EINVAL);
	KTEST_EXPECT_EQ(t, pat_pagerange_is_ram(ram, ram + PAGE_SIZE), 1);
	KTEST_EXPECT_EQ(t, pat_pagerange_is_ram(FREE_PHYS, FREE_PHYS + PAGE_SIZE), 0);

	// A RAM page carries one reservation at a time.
	EXPECT_TYPE(t, ram, _PAGE_CACHE_MODE_WB);
	KTEST_EXPECT_EQ(t, reserve_memtype(ram, ram + PAGE_SIZE, _PAGE_CACHE_MODE_WC, &got), 0);
	EXPECT_TYPE(t, ram, _PAGE_CACHE_MODE_WC);
	KTEST_EXPECT_EQ(t, reserve_memtype(ram, ram + PAGE_SIZE, _PAGE_CACHE_MODE_UC_MINUS, &got), -EBUSY);
	KTEST_EXPECT_EQ(t, got, _PAGE_CACHE_MODE_WC);
	KTEST_EXPECT_EQ(t, free_memtype(ram, ram + PAGE_SIZE), 0);
	EXPECT_TYPE(t, ram, _PAGE_CACHE_MODE_WB);
	KTEST_EXPECT_EQ(t, reserve_memtype(ram, ram + PAGE_SIZE, _PAGE_CACHE_MODE_UC_MINUS, &got), 0);
	KTEST_EXPECT_EQ(t, free_memtype(ram, ram + PAGE_SIZE), 0);
	__free_page(pg);
}

static bool listed(const char *line)
{
	char *text = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	bool found;

	found = text && ktest_read_file(PAT_DBG "/x86/pat_memtype_list", text, PAGE_SIZE) > 0 &&
		strncmp(text, "PAT memtype list:\n", 18) == 0 && strstr(text, line);
	kfree(text);
	return found;
}

static void ioremap_wc_is_listed(struct ktest *t)
{
	static char line[64];
	void __iomem *wc, *uc;

	sys_mkdir(ktest_user_str(PAT_DBG), 0755);
	KTEST_ASSERT(t, sys_mount(ktest_user_str("debugfs"), ktest_user_str(PAT_DBG),
				  ktest_user_str("debugfs"), 0, nullptr) == 0);
	snprintf(line, sizeof(line), "write-combining @ 0x%Lx-0x%Lx\n", FREE_PHYS, FREE_PHYS + 0x2000);
	KTEST_EXPECT(t, !listed(line));

	wc = ioremap_wc(FREE_PHYS, 0x2000);
	KTEST_ASSERT(t, wc);
	KTEST_EXPECT(t, listed(line));
	EXPECT_MAPPED_AS(t, (unsigned long)wc, _PAGE_CACHE_MODE_WC);
	// An uncached mapping of the same range is given write-combining too.
	uc = ioremap_nocache(FREE_PHYS + 0x1010, 0x10);
	KTEST_ASSERT(t, uc);
	KTEST_EXPECT_EQ(t, (unsigned long)uc & ~PAGE_MASK, 0x010UL);
	EXPECT_MAPPED_AS(t, (unsigned long)uc, _PAGE_CACHE_MODE_WC);
	writel(0x5a5a5a5a, wc);
	iounmap(uc);
	iounmap(wc);
	KTEST_EXPECT(t, !listed(line));
	KTEST_EXPECT(t, listed("PAT memtype list:\n"));
	EXPECT_TYPE(t, FREE_PHYS, _PAGE_CACHE_MODE_UC_MINUS);
	sys_umount(ktest_user_str(PAT_DBG), 0);
}

static void ioremap_edges(struct ktest *t)
{
	struct page *pg = ram_page();
	u64 ram = pg ? (u64)page_to_pfn(pg) << PAGE_SHIFT : 0;
	void __iomem *p;

	KTEST_ASSERT(t, pg);
	// The legacy hole comes from the direct mapping, and unmapping it does nothing.
	p = ioremap(0xa0000, 0x20000);
	KTEST_EXPECT_EQ(t, (unsigned long)p, PAGE_OFFSET + 0xa0000);
	iounmap(p);
	EXPECT_TYPE(t, 0xa0000, _PAGE_CACHE_MODE_WB);
	KTEST_EXPECT(t, !ioremap(FREE_PHYS, 0));
	KTEST_EXPECT(t, !ioremap(~0ULL - 0xfff, 0x2000));
	// RAM, and an address beyond the processor's reach: each refusal warns.
	KTEST_FAULT_BEGIN(t);
	KTEST_EXPECT(t, !ioremap(ram, PAGE_SIZE));
	KTEST_EXPECT(t, !ioremap(1ULL << boot_cpu_data.x86_phys_bits, PAGE_SIZE));
	KTEST_FAULT_END(t);
	__free_page(pg);
}

// Write-back is never an answer to a request for uncached-minus or write-combining (outside the
// legacy hole, which is always write-back); every other answer is.
static void allowed_replacements(struct ktest *t)
{
	static const struct {
		u64 paddr;
		enum page_cache_mode req, got;
		bool allowed;
	} cases[] = {
		{ FREE_PHYS, _PAGE_CACHE_MODE_UC_MINUS, _PAGE_CACHE_MODE_WB, false },
		{ FREE_PHYS, _PAGE_CACHE_MODE_WC, _PAGE_CACHE_MODE_WB, false },
		{ FREE_PHYS, _PAGE_CACHE_MODE_UC_MINUS, _PAGE_CACHE_MODE_WC, true },
		{ FREE_PHYS, _PAGE_CACHE_MODE_WC, _PAGE_CACHE_MODE_UC_MINUS, true },
		{ FREE_PHYS, _PAGE_CACHE_MODE_WB, _PAGE_CACHE_MODE_UC_MINUS, true },
		{ 0xa0000, _PAGE_CACHE_MODE_WC, _PAGE_CACHE_MODE_WB, true },
	};

	for (const auto &c : cases)
		KTEST_EXPECT_EQ(t, is_new_memtype_allowed(c.paddr, PAGE_SIZE, c.req, c.got), c.allowed);
}

// ---- page attributes with reservations ----

static void set_memory_caching(struct ktest *t)
{
	struct page *block = ram_pages(2);
	unsigned long buf = block ? (unsigned long)page_address(block) : 0;
	unsigned long page = buf + PAGE_SIZE;
	static const struct {
		int (*set)(unsigned long, int);
		enum page_cache_mode pcm;
	} cases[] = {
		{ set_memory_uc, _PAGE_CACHE_MODE_UC_MINUS },
		{ set_memory_wc, _PAGE_CACHE_MODE_WC },
	};

	KTEST_ASSERT(t, buf);
	for (const auto &c : cases) {
		KTEST_EXPECT_EQ(t, c.set(page, 2), 0);
		EXPECT_MAPPED_AS(t, page, c.pcm);
		EXPECT_MAPPED_AS(t, page + PAGE_SIZE, c.pcm);
		EXPECT_RAM_TYPE(t, page + PAGE_SIZE, c.pcm);
		// The neighbours keep their type.
		EXPECT_MAPPED_AS(t, buf, _PAGE_CACHE_MODE_WB);
		EXPECT_MAPPED_AS(t, page + 2 * PAGE_SIZE, _PAGE_CACHE_MODE_WB);
		// One reservation per RAM page: a second change is refused and changes nothing.
		KTEST_EXPECT_EQ(t, set_memory_uc(page, 1), -EBUSY);
		*(volatile u32 *)page = 0x600d;
		KTEST_EXPECT_EQ(t, set_memory_wb(page, 2), 0);
		EXPECT_MAPPED_AS(t, page, _PAGE_CACHE_MODE_WB);
		EXPECT_RAM_TYPE(t, page, _PAGE_CACHE_MODE_WB);
		KTEST_EXPECT_EQ(t, *(volatile u32 *)page, 0x600dU);
	}
	free_pages(buf, 2);
}

static void array_forms(struct ktest *t)
{
	enum { N = 3 };
	struct page *pages[N] = {};
	unsigned long addrs[N];
	static const struct {
		int (*set)(struct page **, int);
		enum page_cache_mode pcm;
	} page_cases[] = {
		{ set_pages_array_uc, _PAGE_CACHE_MODE_UC_MINUS },
		{ set_pages_array_wc, _PAGE_CACHE_MODE_WC },
	};
	static const struct {
		int (*set)(unsigned long *, int);
		enum page_cache_mode pcm;
	} addr_cases[] = {
		{ set_memory_array_uc, _PAGE_CACHE_MODE_UC_MINUS },
		{ set_memory_array_wc, _PAGE_CACHE_MODE_WC },
	};

	for (auto &p : pages) {
		p = ram_page();
		KTEST_ASSERT(t, p);
	}
	for (int i = 0; i < N; i++)
		addrs[i] = (unsigned long)page_address(pages[i]);

	for (const auto &c : page_cases) {
		KTEST_EXPECT_EQ(t, c.set(pages, N), 0);
		for (int i = 0; i < N; i++) {
			EXPECT_MAPPED_AS(t, addrs[i], c.pcm);
			EXPECT_RAM_TYPE(t, addrs[i], c.pcm);
		}
		KTEST_EXPECT_EQ(t, set_pages_array_wb(pages, N), 0);
		for (int i = 0; i < N; i++) {
			EXPECT_MAPPED_AS(t, addrs[i], _PAGE_CACHE_MODE_WB);
			EXPECT_RAM_TYPE(t, addrs[i], _PAGE_CACHE_MODE_WB);
		}
	}
	for (const auto &c : addr_cases) {
		KTEST_EXPECT_EQ(t, c.set(addrs, N), 0);
		for (int i = 0; i < N; i++)
			EXPECT_RAM_TYPE(t, addrs[i], c.pcm);
		EXPECT_MAPPED_AS(t, addrs[N - 1], c.pcm);
		KTEST_EXPECT_EQ(t, set_memory_array_wb(addrs, N), 0);
		EXPECT_RAM_TYPE(t, addrs[0], _PAGE_CACHE_MODE_WB);
	}

	// The middle page already held: the whole array is refused, the first page's reservation
	// is given back and no page changes.
	KTEST_ASSERT(t, set_memory_wc(addrs[1], 1) == 0);
	KTEST_EXPECT_EQ(t, set_pages_array_uc(pages, N), -EINVAL);
	EXPECT_RAM_TYPE(t, addrs[0], _PAGE_CACHE_MODE_WB);
	EXPECT_MAPPED_AS(t, addrs[0], _PAGE_CACHE_MODE_WB);
	EXPECT_RAM_TYPE(t, addrs[1], _PAGE_CACHE_MODE_WC);
	KTEST_EXPECT_NE(t, set_memory_array_uc(addrs, N), 0);
	EXPECT_RAM_TYPE(t, addrs[0], _PAGE_CACHE_MODE_WB);
	KTEST_EXPECT_EQ(t, set_memory_wb(addrs[1], 1), 0);

	for (auto p : pages)
		__free_page(p);
}

// With PAT off ("nopat", or a processor without it) write-combining is uncached-minus and the
// registry records nothing.
static void without_pat(struct ktest *t)
{
	int saved = pat_enabled;
	enum page_cache_mode got;
	void __iomem *p;

	pat_enabled = 0;
	KTEST_EXPECT_EQ(t, reserve_memtype(FREE_PHYS, FREE_PHYS + PAGE_SIZE, _PAGE_CACHE_MODE_WC, &got), 0);
	KTEST_EXPECT_EQ(t, got, _PAGE_CACHE_MODE_UC_MINUS);
	KTEST_EXPECT_EQ(t, free_memtype(FREE_PHYS, FREE_PHYS + PAGE_SIZE), 0);
	p = ioremap_wc(FREE_PHYS, PAGE_SIZE);
	KTEST_EXPECT(t, p);
	if (p) {
		EXPECT_MAPPED_AS(t, (unsigned long)p, _PAGE_CACHE_MODE_UC_MINUS);
		iounmap(p);
	}
	pat_enabled = saved;
	// Nothing was recorded: a strict request for another type still succeeds.
	KTEST_EXPECT_EQ(t, reserve_memtype(FREE_PHYS, FREE_PHYS + PAGE_SIZE, _PAGE_CACHE_MODE_UC, NULL), 0);
	KTEST_EXPECT_EQ(t, free_memtype(FREE_PHYS, FREE_PHYS + PAGE_SIZE), 0);
}

KTEST_SUITE(pat, KTEST_CASE(pat_tables), KTEST_CASE(tree_conflicts),
	    KTEST_CASE(tree_lowest_match), KTEST_CASE(reserve_device_and_ram),
	    KTEST_CASE(ioremap_wc_is_listed), KTEST_CASE(ioremap_edges),
	    KTEST_CASE(allowed_replacements),
	    KTEST_CASE(set_memory_caching), KTEST_CASE(array_forms), KTEST_CASE(without_pat));
