// Allocation flags and the page allocator's entry points.
#pragma once
#include <norvo/types.h>
#include <norvo/mmzone.h>

#define ___GFP_DMA 0x1u
#define ___GFP_HIGHMEM 0x2u
#define ___GFP_DMA32 0x4u
#define ___GFP_MOVABLE 0x8u
#define ___GFP_WAIT 0x10u
#define ___GFP_HIGH 0x20u
#define ___GFP_IO 0x40u
#define ___GFP_FS 0x80u
#define ___GFP_COLD 0x100u
#define ___GFP_NOWARN 0x200u
#define ___GFP_REPEAT 0x400u
#define ___GFP_NOFAIL 0x800u
#define ___GFP_NORETRY 0x1000u
#define ___GFP_MEMALLOC 0x2000u
#define ___GFP_COMP 0x4000u
#define ___GFP_ZERO 0x8000u
#define ___GFP_NOMEMALLOC 0x10000u
#define ___GFP_HARDWALL 0x20000u
#define ___GFP_THISNODE 0x40000u
#define ___GFP_RECLAIMABLE 0x80000u
#define ___GFP_NOTRACK 0x200000u
#define ___GFP_NO_KSWAPD 0x400000u
#define ___GFP_OTHER_NODE 0x800000u
#define ___GFP_WRITE 0x1000000u

#define __GFP_DMA ((gfp_t)___GFP_DMA)
#define __GFP_HIGHMEM ((gfp_t)___GFP_HIGHMEM)
#define __GFP_DMA32 ((gfp_t)___GFP_DMA32)
#define __GFP_MOVABLE ((gfp_t)___GFP_MOVABLE)
#define GFP_ZONEMASK (__GFP_DMA | __GFP_HIGHMEM | __GFP_DMA32 | __GFP_MOVABLE)
#define __GFP_WAIT ((gfp_t)___GFP_WAIT)
#define __GFP_HIGH ((gfp_t)___GFP_HIGH)
#define __GFP_IO ((gfp_t)___GFP_IO)
#define __GFP_FS ((gfp_t)___GFP_FS)
#define __GFP_COLD ((gfp_t)___GFP_COLD)
#define __GFP_NOWARN ((gfp_t)___GFP_NOWARN)
#define __GFP_REPEAT ((gfp_t)___GFP_REPEAT)
#define __GFP_NOFAIL ((gfp_t)___GFP_NOFAIL)
#define __GFP_NORETRY ((gfp_t)___GFP_NORETRY)
#define __GFP_MEMALLOC ((gfp_t)___GFP_MEMALLOC)
#define __GFP_COMP ((gfp_t)___GFP_COMP)
#define __GFP_ZERO ((gfp_t)___GFP_ZERO)
#define __GFP_NOMEMALLOC ((gfp_t)___GFP_NOMEMALLOC)
#define __GFP_HARDWALL ((gfp_t)___GFP_HARDWALL)
#define __GFP_THISNODE ((gfp_t)___GFP_THISNODE)
#define __GFP_RECLAIMABLE ((gfp_t)___GFP_RECLAIMABLE)
#define __GFP_NOTRACK ((gfp_t)___GFP_NOTRACK)
#define __GFP_NO_KSWAPD ((gfp_t)___GFP_NO_KSWAPD)
#define __GFP_OTHER_NODE ((gfp_t)___GFP_OTHER_NODE)
#define __GFP_WRITE ((gfp_t)___GFP_WRITE)
// The flag names the rest of the kernel is written against; the double-underscore forms are
// the same bits.
#define GFP_ZONE_DMA __GFP_DMA
#define GFP_ZONE_HIGHMEM __GFP_HIGHMEM
#define GFP_ZONE_DMA32 __GFP_DMA32
#define GFP_MOVABLE __GFP_MOVABLE
#define GFP_WAIT __GFP_WAIT
#define GFP_HIGH __GFP_HIGH
#define GFP_IO __GFP_IO
#define GFP_FS_OK __GFP_FS
#define GFP_COLD __GFP_COLD
#define GFP_NOWARN __GFP_NOWARN
#define GFP_REPEAT __GFP_REPEAT
#define GFP_NOFAIL __GFP_NOFAIL
#define GFP_NORETRY __GFP_NORETRY
#define GFP_MEMALLOC __GFP_MEMALLOC
#define GFP_COMP __GFP_COMP
#define GFP_ZERO __GFP_ZERO
#define GFP_NOMEMALLOC __GFP_NOMEMALLOC
#define GFP_HARDWALL __GFP_HARDWALL
#define GFP_THISNODE __GFP_THISNODE
#define GFP_RECLAIMABLE __GFP_RECLAIMABLE
#define GFP_NOTRACK __GFP_NOTRACK
#define GFP_NO_KSWAPD __GFP_NO_KSWAPD
#define GFP_OTHER_NODE __GFP_OTHER_NODE
#define GFP_WILL_DIRTY __GFP_WRITE
#define __GFP_BITS_SHIFT 25
#define __GFP_BITS_MASK ((gfp_t)((1 << __GFP_BITS_SHIFT) - 1))

#define GFP_NOWAIT (GFP_ATOMIC & ~__GFP_HIGH)
#define GFP_ATOMIC (__GFP_HIGH)
#define GFP_NOIO (__GFP_WAIT)
#define GFP_NOFS (__GFP_WAIT | __GFP_IO)
#define GFP_KERNEL (__GFP_WAIT | __GFP_IO | __GFP_FS)
#define GFP_TEMPORARY (__GFP_WAIT | __GFP_IO | __GFP_FS | __GFP_RECLAIMABLE)
#define GFP_USER (__GFP_WAIT | __GFP_IO | __GFP_FS | __GFP_HARDWALL)
#define GFP_HIGHUSER (GFP_USER | __GFP_HIGHMEM)
#define GFP_HIGHUSER_MOVABLE (GFP_HIGHUSER | __GFP_MOVABLE)
#define GFP_TRANSHUGE (GFP_HIGHUSER_MOVABLE | __GFP_COMP | __GFP_NOMEMALLOC | __GFP_NORETRY | \
		       __GFP_NOWARN | __GFP_NO_KSWAPD)
#define GFP_DMA __GFP_DMA
#define GFP_IOFS (__GFP_IO | __GFP_FS)
#define GFP_MOVABLE_MASK (__GFP_RECLAIMABLE | __GFP_MOVABLE)
#define GFP_SLAB_BUG_MASK (__GFP_DMA32 | __GFP_HIGHMEM | ~__GFP_BITS_MASK)

static_assert(GFP_NOFS == 0x50 && GFP_KERNEL == 0xD0 && GFP_TEMPORARY == 0x800D0);
static_assert(GFP_USER == 0x200D0 && GFP_HIGHUSER == 0x200D2 && GFP_HIGHUSER_MOVABLE == 0x200DA);
static_assert(GFP_TRANSHUGE == 0x4352DA);
static_assert(GFP_SLAB_BUG_MASK == 0xFE000006);

// Two bits per combination of the four zone modifiers give the highest usable zone; invalid
// combinations read as ZONE_DMA.
#define GFP_ZONE_TABLE 0x01310121u

static constexpr enum zone_type gfp_zone(gfp_t flags)
{
	return (enum zone_type)((GFP_ZONE_TABLE >> (2 * (flags & GFP_ZONEMASK))) & 3);
}

extern "C" {
extern gfp_t gfp_allowed_mask;
bool gfp_pfmemalloc_allowed(gfp_t gfp_mask);
int gfpflags_to_migratetype(gfp_t gfp_flags);
}

static inline bool gfpflags_allow_blocking(gfp_t gfp_flags) { return gfp_flags & __GFP_WAIT; }

struct page;
struct zonelist;

extern "C" {
struct page *__alloc_pages_nodemask(gfp_t gfp_mask, unsigned int order, struct zonelist *zonelist,
				    void *nodemask);
struct page *alloc_highuser_movable_page(void);
struct page *alloc_zeroed_highuser_movable_page(void);
struct page *alloc_kmem_pages(gfp_t gfp_mask, unsigned int order);
struct page *alloc_kmem_pages_node(int nid, gfp_t gfp_mask, unsigned int order);
unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order);
unsigned long get_zeroed_page(gfp_t gfp_mask);
void *alloc_pages_exact(size_t size, gfp_t gfp_mask);
void free_pages_exact(void *virt, size_t size);
void *alloc_pages_exact_nid(int nid, size_t size, gfp_t gfp_mask);

void __free_pages(struct page *page, unsigned int order);
void free_pages(unsigned long addr, unsigned int order);
void free_hot_cold_page(struct page *page, bool cold);
void free_hot_cold_page_list(struct list_head *list, bool cold);
void __free_kmem_pages(struct page *page, unsigned int order);
void free_kmem_pages(unsigned long addr, unsigned int order);

void drain_zone_pages(struct zone *zone, struct per_cpu_pages *pcp);
void drain_all_pages(struct zone *zone);
void drain_local_pages(struct zone *zone);
void page_alloc_init(void);

void pm_restrict_gfp_mask(void);
void pm_restore_gfp_mask(void);
bool pm_suspended_storage(void);
// Hibernation: refresh the snapshot's free marks of one zone from its free lists.
void mark_free_pages(struct zone *zone);
}

static inline struct page *__alloc_pages(gfp_t gfp_mask, unsigned int order,
					 struct zonelist *zonelist)
{
	return __alloc_pages_nodemask(gfp_mask, order, zonelist, NULL);
}
static inline struct page *alloc_pages(gfp_t gfp_mask, unsigned int order)
{
	return __alloc_pages(gfp_mask, order, &contig_page_data.node_zonelists[0]);
}
static inline struct page *alloc_pages_node(int nid, gfp_t gfp_mask, unsigned int order)
{
	(void)nid;
	return alloc_pages(gfp_mask, order);
}
#define alloc_page(gfp_mask) alloc_pages(gfp_mask, 0)
#define __get_free_page(gfp_mask) __get_free_pages((gfp_mask), 0)
#define __free_page(page) __free_pages((page), 0)
#define free_page(addr) free_pages((addr), 0)
