// Page frames as the rest of the kernel sees them: pfn and address conversions, reference
// counts, compound pages, and the global page counts.
#pragma once
#include <norvo/types.h>
#include <norvo/kernel.h>
#include <norvo/mm_types.h>
#include <norvo/page-flags.h>
#include <norvo/mmzone.h>
#include <norvo/gfp.h>
#include <norvo/pfn.h>
#include <asm/page.h>

#define PAGE_ALIGN(addr) ALIGN(addr, PAGE_SIZE)
#define offset_in_page(p) ((unsigned long)(p) & ~PAGE_MASK)

extern "C" {
extern unsigned long max_mapnr;
extern unsigned long totalram_pages;
extern unsigned long totalhigh_pages;
extern unsigned long totalreserve_pages;
extern unsigned long totalcma_pages;
extern unsigned long dirty_balance_reserve;
extern void *high_memory;
extern unsigned long highest_memmap_pfn;
extern unsigned long nr_kernel_pages;
extern unsigned long nr_all_pages;
extern int min_free_kbytes;
extern int user_min_free_kbytes;
extern int percpu_pagelist_fraction;
extern int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES - 1];
}

static inline unsigned long page_to_pfn(const struct page *page)
{
	return (unsigned long)(page - mem_map);
}
static inline struct page *pfn_to_page(unsigned long pfn) { return mem_map + pfn; }
static inline bool pfn_valid(unsigned long pfn) { return pfn < max_mapnr; }

static inline phys_addr_t virt_to_phys(const volatile void *address)
{
	return __pa(address);
}
static inline void *phys_to_virt(phys_addr_t address) { return __va((unsigned long)address); }

#define virt_to_pfn(kaddr) (__pa(kaddr) >> PAGE_SHIFT)
#define virt_to_page(kaddr) pfn_to_page(__pa(kaddr) >> PAGE_SHIFT)
#define pfn_to_kaddr(pfn) __va((pfn) << PAGE_SHIFT)
#define page_to_phys(page) ((phys_addr_t)page_to_pfn(page) << PAGE_SHIFT)

static inline enum zone_type page_zonenum(const struct page *page)
{
	return (enum zone_type)((page->flags >> ZONES_PGSHIFT) & ZONES_MASK);
}
static inline struct zone *page_zone(const struct page *page)
{
	return &contig_page_data.node_zones[page_zonenum(page)];
}
static inline void set_page_zone(struct page *page, enum zone_type zone)
{
	page->flags &= ~(ZONES_MASK << ZONES_PGSHIFT);
	page->flags |= (unsigned long)zone << ZONES_PGSHIFT;
}
static inline int page_to_nid(const struct page *page) { (void)page; return 0; }
static inline bool PageHighMem(const struct page *page) { return is_highmem_idx(page_zonenum(page)); }

static inline unsigned long page_private(const struct page *page) { return page->private_; }
static inline void set_page_private(struct page *page, unsigned long v) { page->private_ = v; }

static inline struct page *compound_head(struct page *page)
{
	if (unlikely(PageTail(page)))
		return page->first_page;
	return page;
}
static inline unsigned int compound_order(struct page *page)
{
	if (!PageHead(page))
		return 0;
	return page[1].compound_order;
}
static inline void set_compound_order(struct page *page, unsigned long order)
{
	page[1].compound_order = order;
}
static inline void set_compound_page_dtor(struct page *page, compound_page_dtor *dtor)
{
	page[1].compound_dtor = dtor;
}

static inline int page_count(struct page *page)
{
	return atomic_read(&compound_head(page)->_count);
}
static inline void set_page_count(struct page *page, int v) { atomic_set(&page->_count, v); }
static inline void init_page_count(struct page *page) { atomic_set(&page->_count, 1); }
static inline int put_page_testzero(struct page *page) { return atomic_dec_and_test(&page->_count); }
static inline void get_page(struct page *page) { atomic_inc(&compound_head(page)->_count); }
static inline void page_mapcount_reset(struct page *page) { atomic_set(&page->_mapcount, -1); }
static inline int page_mapcount(struct page *page) { return atomic_read(&page->_mapcount) + 1; }

// Frames handed out by an allocation that ignored watermarks carry this in index.
static inline bool page_is_pfmemalloc(struct page *page) { return page->index == -1UL; }
static inline void set_page_pfmemalloc(struct page *page) { page->index = -1UL; }
static inline void clear_page_pfmemalloc(struct page *page) { page->index = 0; }

static inline struct page *virt_to_head_page(const void *x)
{
	return compound_head(virt_to_page(x));
}

static inline void *lowmem_page_address(const struct page *page)
{
	return __va(PFN_PHYS(page_to_pfn(page)));
}

struct sysinfo;

extern "C" {
void *page_address(const struct page *page);
void set_page_address(struct page *page, void *virt);
void page_address_init(void);

void put_page(struct page *page);
void prep_compound_page(struct page *page, unsigned long order);
void free_compound_page(struct page *page);
void split_page(struct page *page, unsigned int order);
int split_free_page(struct page *page);
int __isolate_free_page(struct page *page, unsigned int order);
bool is_free_buddy_page(struct page *page);
int move_freepages(struct zone *zone, struct page *start_page, struct page *end_page,
		   int migratetype);
int move_freepages_block(struct zone *zone, struct page *page, int migratetype);
void *make_alloc_exact(unsigned long addr, unsigned int order, size_t size);

void __free_pages_bootmem(struct page *page, unsigned int order);
void free_highmem_page(struct page *page);
unsigned long free_reserved_area(void *start, void *end, int poison, const char *s);
void adjust_managed_page_count(struct page *page, long count);
void mem_init_print_info(const char *str);
void free_area_init_nodes(unsigned long *max_zone_pfn);
void build_all_zonelists(struct pglist_data *pgdat, struct zone *zone);
void setup_per_cpu_pageset(void);
int init_per_zone_wmark_min(void);
void setup_per_zone_wmarks(void);
void setup_per_zone_lowmem_reserve(void);
void calculate_totalreserve_pages(void);
int zone_batchsize(struct zone *zone);
void pageset_set_high_and_batch(struct zone *zone, struct per_cpu_pageset *pcp);
void set_dma_reserve(unsigned long new_dma_reserve);
unsigned long nr_free_buffer_pages(void);
unsigned long nr_free_pagecache_pages(void);
unsigned long nr_free_zone_pages(int offset);
void si_meminfo(struct sysinfo *val);
void show_free_areas(unsigned int filter);
void show_mem(unsigned int filter);
void warn_alloc_failed(gfp_t gfp_mask, int order, const char *fmt, ...) __printf(3, 4);
void dump_page(struct page *page, const char *reason);
void dump_page_badflags(struct page *page, const char *reason, unsigned long badflags);
void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize,
			      unsigned long numentries, int scale, int flags,
			      unsigned int *_hash_shift, unsigned int *_hash_mask,
			      unsigned long low_limit, unsigned long high_limit);

int get_pfnblock_migratetype(struct page *page, unsigned long pfn);
unsigned long get_pfnblock_flags_mask(struct page *page, unsigned long pfn,
				      unsigned long end_bitidx, unsigned long mask);
void set_pfnblock_flags_mask(struct page *page, unsigned long flags, unsigned long pfn,
			     unsigned long end_bitidx, unsigned long mask);
void set_pageblock_migratetype(struct page *page, int migratetype);

bool zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark,
		       int classzone_idx, int alloc_flags);
bool zone_watermark_ok_safe(struct zone *z, unsigned int order, unsigned long mark,
			    int classzone_idx, int alloc_flags);

void mem_init(void);
void mm_init(void);
}

#define HASH_EARLY 0x00000001
#define HASH_SMALL 0x00000002

// Page-block bitmap fields.
enum pageblock_bits {
	PB_migrate,
	PB_migrate_end = PB_migrate + 3 - 1,
	PB_migrate_skip,
	NR_PAGEBLOCK_BITS
};
#define MIGRATETYPE_MASK ((1UL << (PB_migrate_end + 1)) - 1)

static inline int get_pageblock_migratetype(struct page *page)
{
	return get_pfnblock_flags_mask(page, page_to_pfn(page), PB_migrate_end, MIGRATETYPE_MASK);
}

struct sysinfo {
	long uptime;
	unsigned long loads[3];
	unsigned long totalram;
	unsigned long freeram;
	unsigned long sharedram;
	unsigned long bufferram;
	unsigned long totalswap;
	unsigned long freeswap;
	unsigned short procs;
	unsigned short pad;
	unsigned long totalhigh;
	unsigned long freehigh;
	unsigned int mem_unit;
	char _f[8];
};
