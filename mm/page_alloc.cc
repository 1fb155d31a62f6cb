// The buddy allocator: free lists of 11 orders per zone and migrate type, the per-CPU lists of
// single frames in front of them, the checks made on every frame entering or leaving, the
// allocation paths with their watermarks, and the failure report.
//
// Locking: zone->lock (always with interrupts off) protects free_area, the buddy marks of free
// frames and the page-block type changes of stealing. Per-CPU lists are touched only by their
// CPU with interrupts off. managed_page_count_lock serialises adjust_managed_page_count.
#include <norvo/memory-failure.h>
#include <norvo/export.h>
#include <norvo/hugetlb.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/init.h>
#include <norvo/bug.h>
#include <norvo/panic.h>
#include <norvo/mm.h>
#include <norvo/highmem.h>
#include <norvo/vmstat.h>
#include <norvo/memblock.h>
#include <norvo/bootmem.h>
#include <norvo/percpu.h>
#include <norvo/lockdep.h>
#include <asm/irqflags.h>
#include <norvo/swap.h>
#include <norvo/oom.h>
#include <norvo/sched.h>
#include <norvo/cpu.h>
#include <norvo/smp.h>
#include <norvo/notifier.h>
#include <norvo/cpuset.h>
#include <norvo/suspend.h>
#include <norvo/compaction.h>
#include <norvo/migrate.h>
#include "internal.h"

struct pglist_data contig_page_data;
EXPORT_SYMBOL(contig_page_data);

// The one node is possible, online and has memory from boot on, and never leaves.
nodemask_t node_states[NR_NODE_STATES] = {
	{ { 1UL } }, // N_POSSIBLE
	{ { 1UL } }, // N_ONLINE
	{ { 1UL } }, // N_NORMAL_MEMORY
	{ { 1UL } }, // N_HIGH_MEMORY
	{ { 1UL } }, // N_MEMORY
	{ { 1UL } }, // N_CPU
};
struct page *mem_map;
EXPORT_SYMBOL(mem_map);
unsigned long totalram_pages;
unsigned long totalhigh_pages;
unsigned long totalreserve_pages;
unsigned long totalcma_pages;
unsigned long dirty_balance_reserve;
unsigned long max_mapnr;
void *high_memory;
int page_group_by_mobility_disabled;
DEFINE_SPINLOCK(managed_page_count_lock);

// No sleeping, I/O or file-system calls until start-up says so.
#define GFP_BOOT_MASK (__GFP_BITS_MASK & ~(__GFP_WAIT | __GFP_IO | __GFP_FS))
gfp_t gfp_allowed_mask = GFP_BOOT_MASK;
static gfp_t saved_gfp_mask;

const char *const zone_names[MAX_NR_ZONES] = { "DMA", "Normal", "HighMem", "Movable" };
const char *const migratetype_names[MIGRATE_TYPES] = { "Unmovable", "Reclaimable", "Movable",
							"Reserve", "Isolate" };

static const char *const pageflag_names[__NR_PAGEFLAGS] = {
	"locked", "error", "referenced", "uptodate", "dirty", "lru", "active", "slab",
	"owner_priv_1", "arch_1", "reserved", "private", "private_2", "writeback", "head", "tail",
	"swapcache", "mappedtodisk", "reclaim", "swapbacked", "unevictable", "mlocked", "uncached",
	"hwpoison", "compound_lock",
};

static const int fallbacks[MIGRATE_TYPES][4] = {
	[MIGRATE_UNMOVABLE] = { MIGRATE_RECLAIMABLE, MIGRATE_MOVABLE, MIGRATE_RESERVE },
	[MIGRATE_RECLAIMABLE] = { MIGRATE_UNMOVABLE, MIGRATE_MOVABLE, MIGRATE_RESERVE },
	[MIGRATE_MOVABLE] = { MIGRATE_RECLAIMABLE, MIGRATE_UNMOVABLE, MIGRATE_RESERVE },
	[MIGRATE_RESERVE] = { MIGRATE_RESERVE },
	[MIGRATE_ISOLATE] = { MIGRATE_RESERVE },
};

// Start-up runs as the boot task, whose record names it from the first instruction on.
static const char *current_comm(void)
{
	return current->comm;
}

static __always_inline int gfp_migratetype(gfp_t gfp_flags)
{
	WARN_ON_ONCE((gfp_flags & GFP_MOVABLE_MASK) == GFP_MOVABLE_MASK);

	if (unlikely(page_group_by_mobility_disabled))
		return MIGRATE_UNMOVABLE;
	return (((gfp_flags & __GFP_MOVABLE) != 0) << 1) | ((gfp_flags & __GFP_RECLAIMABLE) != 0);
}

int gfpflags_to_migratetype(gfp_t gfp_flags)
{
	return gfp_migratetype(gfp_flags);
}

// ---- page-block bitmap -----------------------------------------------------------------------

static inline int pfn_to_bitidx(struct zone *zone, unsigned long pfn)
{
	pfn = pfn - round_down(zone->zone_start_pfn, pageblock_nr_pages);
	return (pfn >> pageblock_order) * NR_PAGEBLOCK_BITS;
}

// Within a word the fields are filled from the most significant end.
unsigned long get_pfnblock_flags_mask(struct page *page, unsigned long pfn,
				      unsigned long end_bitidx, unsigned long mask)
{
	struct zone *zone = page_zone(page);
	unsigned long *bitmap = zone->pageblock_flags;
	unsigned long bitidx = pfn_to_bitidx(zone, pfn);
	unsigned long word_bitidx = bitidx / BITS_PER_LONG;
	unsigned long word;

	bitidx &= (BITS_PER_LONG - 1);
	word = READ_ONCE(bitmap[word_bitidx]);
	bitidx += end_bitidx;
	return (word >> (BITS_PER_LONG - bitidx - 1)) & mask;
}

void set_pfnblock_flags_mask(struct page *page, unsigned long flags, unsigned long pfn,
			     unsigned long end_bitidx, unsigned long mask)
{
	struct zone *zone = page_zone(page);
	unsigned long *bitmap = zone->pageblock_flags;
	unsigned long bitidx = pfn_to_bitidx(zone, pfn);
	unsigned long word_bitidx = bitidx / BITS_PER_LONG;
	unsigned long word;

	bitidx &= (BITS_PER_LONG - 1);
	bitidx += end_bitidx;
	mask <<= (BITS_PER_LONG - bitidx - 1);
	flags <<= (BITS_PER_LONG - bitidx - 1);

	// Writers of other blocks' fields in the same word must not lose their updates.
	word = READ_ONCE(bitmap[word_bitidx]);
	while (!__atomic_compare_exchange_n(&bitmap[word_bitidx], &word, (word & ~mask) | flags,
					    false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
		;
}

int get_pfnblock_migratetype(struct page *page, unsigned long pfn)
{
	return get_pfnblock_flags_mask(page, pfn, PB_migrate_end, MIGRATETYPE_MASK);
}

void set_pageblock_migratetype(struct page *page, int migratetype)
{
	if (unlikely(page_group_by_mobility_disabled && migratetype < MIGRATE_PCPTYPES))
		migratetype = MIGRATE_UNMOVABLE;
	set_pfnblock_flags_mask(page, (unsigned long)migratetype, page_to_pfn(page), PB_migrate_end,
				MIGRATETYPE_MASK);
}

static inline bool has_isolate_pageblock(struct zone *zone)
{
	return zone->nr_isolate_pageblock;
}

// ---- bad pages ---------------------------------------------------------------------------------

static void dump_flag_names(unsigned long flags)
{
	const char *delim = "";

	flags &= (1UL << __NR_PAGEFLAGS) - 1;
	for (int i = 0; i < __NR_PAGEFLAGS && flags; i++) {
		unsigned long mask = 1UL << i;
		if ((flags & mask) != mask)
			continue;
		flags &= ~mask;
		pr_cont("%s%s", delim, pageflag_names[i]);
		delim = "|";
	}
	if (flags)
		pr_cont("%s%#lx", delim, flags);
}

void dump_page_badflags(struct page *page, const char *reason, unsigned long badflags)
{
	printk(KERN_EMERG "page:%p count:%d mapcount:%d mapping:%p index:%#lx\n", page,
	       atomic_read(&page->_count), page_mapcount(page), page->mapping, page->index);
	printk(KERN_EMERG "flags: %#lx(", page->flags);
	dump_flag_names(page->flags & ~(ZONES_MASK << ZONES_PGSHIFT));
	pr_cont(")\n");
	if (reason)
		pr_alert("page dumped because: %s\n", reason);
	if (page->flags & badflags) {
		pr_alert("bad because of flags:\n");
		dump_flag_names(page->flags & badflags);
		pr_cont("\n");
	}
	if (page->mem_cgroup)
		pr_alert("page->mem_cgroup:%p\n", page->mem_cgroup);
}

void dump_page(struct page *page, const char *reason)
{
	dump_page_badflags(page, reason, 0);
}

static unsigned long bad_page_nr_shown;
static unsigned long bad_page_nr_unshown;
static unsigned long bad_page_resume;
static unsigned long bad_page_nr_total;

int bad_page_reports_shown(void)
{
	return (int)bad_page_nr_total;
}

// At most 60 reports per window of 60 seconds from the window's first report; the first report
// after a full window says how many were withheld and opens the next window.
static void bad_page(struct page *page, const char *reason, unsigned long bad_flags)
{
	if (PageHWPoison(page)) {
		page_mapcount_reset(page);
		return;
	}

	if (bad_page_nr_shown == 60) {
		if (time_before(jiffies, bad_page_resume)) {
			bad_page_nr_unshown++;
			goto out;
		}
		if (bad_page_nr_unshown) {
			printk(KERN_ALERT "BUG: Bad page state: %lu messages suppressed\n",
			       bad_page_nr_unshown);
			bad_page_nr_unshown = 0;
		}
		bad_page_nr_shown = 0;
	}
	if (bad_page_nr_shown++ == 0)
		bad_page_resume = jiffies + 60 * HZ;
	bad_page_nr_total++;

	printk(KERN_ALERT "BUG: Bad page state in process %s  pfn:%05lx\n", current_comm(),
	       page_to_pfn(page));
	dump_page_badflags(page, reason, bad_flags);
	dump_stack();
out:
	page_mapcount_reset(page);
	add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

// Why a page may not be freed or handed out, or NULL: the last failing check names it. flag_mask
// and flag_reason are the page-flag test of the caller's side (freeing or allocating).
static inline const char *page_bad_reason(struct page *page, unsigned long flag_mask,
					  const char *flag_reason, unsigned long *bad_flags)
{
	const char *bad_reason = NULL;

	if (unlikely(page_mapcount(page)))
		bad_reason = "nonzero mapcount";
	if (unlikely(page->mapping != NULL))
		bad_reason = "non-NULL mapping";
	if (unlikely(atomic_read(&page->_count) != 0))
		bad_reason = "nonzero _count";
	if (unlikely(page->flags & flag_mask)) {
		bad_reason = flag_reason;
		*bad_flags = flag_mask;
	}
	if (unlikely(page->mem_cgroup))
		bad_reason = "page still charged to cgroup";
	return bad_reason;
}

static noinline int report_bad_freed_page(struct page *page)
{
	unsigned long bad_flags = 0;
	const char *bad_reason = page_bad_reason(page, PAGE_FLAGS_CHECK_AT_FREE,
						 "PAGE_FLAGS_CHECK_AT_FREE flag(s) set", &bad_flags);

	bad_page(page, bad_reason, bad_flags);
	return 1;
}

// Every frame coming back passes here: as for a new frame, one combined test, and the report
// only for a bad one.
static inline int free_pages_check(struct page *page)
{
	if (unlikely((atomic_read(&page->_mapcount) + 1) | (unsigned long)page->mapping |
		     atomic_read(&page->_count) | (page->flags & PAGE_FLAGS_CHECK_AT_FREE) |
		     (unsigned long)page->mem_cgroup))
		return report_bad_freed_page(page);
	if (page->flags & PAGE_FLAGS_CHECK_AT_PREP)
		page->flags &= ~PAGE_FLAGS_CHECK_AT_PREP;
	return 0;
}

static noinline int report_bad_new_page(struct page *page)
{
	unsigned long bad_flags = 0;
	const char *bad_reason = page_bad_reason(page, PAGE_FLAGS_CHECK_AT_PREP,
						 "PAGE_FLAGS_CHECK_AT_PREP flag set", &bad_flags);

	bad_page(page, bad_reason, bad_flags);
	return 1;
}

// Every frame leaving the allocator passes here: one combined test, and the report (which names
// the failing check) only for a bad frame.
static inline int check_new_page(struct page *page)
{
	if (unlikely((atomic_read(&page->_mapcount) + 1) | (unsigned long)page->mapping |
		     atomic_read(&page->_count) | (page->flags & PAGE_FLAGS_CHECK_AT_PREP) |
		     (unsigned long)page->mem_cgroup))
		return report_bad_new_page(page);
	return 0;
}

// ---- freeing -----------------------------------------------------------------------------------

// Frames go on and off the per-CPU lists with interrupts off, one per allocation or free, and
// between them and the buddy lists under zone->lock in tight loops: the checked list operations,
// a call per frame, would cost more than the move itself. The lists are plain; what they could
// catch (a frame on two lists, a freed frame still in use) the checks at allocation and freeing
// report.
static __always_inline void pcp_link(struct list_head *entry, struct list_head *prev,
				     struct list_head *next)
{
	next->prev = entry;
	entry->next = next;
	entry->prev = prev;
	prev->next = entry;
}

static inline unsigned long __find_buddy_index(unsigned long page_idx, unsigned int order)
{
	return page_idx ^ (1UL << order);
}

static inline int page_is_buddy(struct page *page, struct page *buddy, unsigned int order)
{
	if (PageBuddy(buddy) && page_order(buddy) == order)
		return page_zonenum(page) == page_zonenum(buddy);
	return 0;
}

static inline void __mod_zone_freepage_state(struct zone *zone, int nr_pages, int migratetype)
{
	(void)migratetype;
	__mod_zone_page_state(zone, NR_FREE_PAGES, nr_pages);
}

static notrace inline void __free_one_page(struct page *page, unsigned long pfn, struct zone *zone,
				   unsigned int order, int migratetype)
{
	unsigned long page_idx;
	unsigned long combined_idx;
	unsigned long buddy_idx = 0;
	struct page *buddy = NULL;
	unsigned int max_order = MAX_ORDER;

	lockdep_assert_held(&zone->lock);
	// An isolated block never merges with its neighbouring page block.
	if (is_migrate_isolate(migratetype))
		max_order = min(MAX_ORDER, pageblock_order + 1);
	else
		__mod_zone_freepage_state(zone, 1 << order, migratetype);

	page_idx = pfn & ((1UL << max_order) - 1);

	while (order < max_order - 1) {
		buddy_idx = __find_buddy_index(page_idx, order);
		buddy = page + (buddy_idx - page_idx);
		if (!page_is_buddy(page, buddy, order))
			break;
		// Nor does a neighbour merge with an isolated block's free frames: they would
		// leave the isolate lists and be counted free a second time.
		if (unlikely(order >= pageblock_order && has_isolate_pageblock(zone)) &&
		    is_migrate_isolate(get_pageblock_migratetype(buddy)))
			break;
		list_del(&buddy->lru);
		zone->free_area[order].nr_free--;
		rmv_page_order(buddy);
		combined_idx = buddy_idx & page_idx;
		page = page + (combined_idx - page_idx);
		page_idx = combined_idx;
		order++;
	}
	set_page_order(page, order);

	// A block whose would-be merged block has a free buddy is likely to merge soon: queue it
	// at the tail so that it is not handed out first.
	if (order < MAX_ORDER - 2 && buddy) {
		struct page *higher_page, *higher_buddy;
		combined_idx = buddy_idx & page_idx;
		higher_page = page + (combined_idx - page_idx);
		buddy_idx = __find_buddy_index(combined_idx, order + 1);
		higher_buddy = higher_page + (buddy_idx - combined_idx);
		if (page_is_buddy(higher_page, higher_buddy, order + 1)) {
			list_add_tail(&page->lru, &zone->free_area[order].free_list[migratetype]);
			goto out;
		}
	}
	list_add(&page->lru, &zone->free_area[order].free_list[migratetype]);
out:
	zone->free_area[order].nr_free++;
}

static void reset_pages_scanned(struct zone *zone)
{
	unsigned long nr_scanned = zone_page_state(zone, NR_PAGES_SCANNED);
	if (nr_scanned)
		__mod_zone_page_state(zone, NR_PAGES_SCANNED, -(int)nr_scanned);
}

static void free_pcppages_bulk(struct zone *zone, int count, struct per_cpu_pages *pcp)
{
	int migratetype = 0;
	int batch_free = 0;
	int to_free = count;

	spin_lock_guard g(&zone->lock);
	reset_pages_scanned(zone);

	while (to_free) {
		struct page *page;
		struct list_head *list;

		// Rotate over the lists so that no type is drained much more than the others; a
		// single non-empty list takes the whole remainder.
		do {
			batch_free++;
			if (++migratetype == MIGRATE_PCPTYPES)
				migratetype = 0;
			list = &pcp->lists[migratetype];
		} while (list_empty(list));

		if (batch_free == MIGRATE_PCPTYPES)
			batch_free = to_free;

		do {
			int mt;

			page = list_entry(list->prev, struct page, lru);
			list_del(&page->lru);
			mt = page->index;
			if (unlikely(has_isolate_pageblock(zone)))
				mt = get_pageblock_migratetype(page);
			__free_one_page(page, page_to_pfn(page), zone, 0, mt);
		} while (--to_free && --batch_free && !list_empty(list));
	}
}

static void free_one_page(struct zone *zone, struct page *page, unsigned long pfn,
			  unsigned int order, int migratetype)
{
	spin_lock_guard g(&zone->lock);
	reset_pages_scanned(zone);
	if (unlikely(has_isolate_pageblock(zone) || is_migrate_isolate(migratetype)))
		migratetype = get_pfnblock_migratetype(page, pfn);
	__free_one_page(page, pfn, zone, order, migratetype);
}

// Inline in both callers: for a single frame the loop is one combined test.
static __always_inline bool free_pages_prepare(struct page *page, unsigned int order)
{
	int bad = 0;

	if (PageAnon(page))
		page->mapping = NULL;
	for (unsigned int i = 0; i < (1U << order); i++)
		bad += free_pages_check(page + i);
	return !bad;
}

static void __free_pages_ok(struct page *page, unsigned int order)
{
	unsigned long flags;
	int migratetype;
	unsigned long pfn = page_to_pfn(page);

	if (!free_pages_prepare(page, order))
		return;

	migratetype = get_pfnblock_migratetype(page, pfn);
	local_irq_save(flags);
	__count_vm_events(PGFREE, 1 << order);
	page->index = migratetype;
	free_one_page(page_zone(page), page, pfn, order, migratetype);
	local_irq_restore(flags);
}

void free_hot_cold_page(struct page *page, bool cold)
{
	struct zone *zone = page_zone(page);
	struct per_cpu_pages *pcp;
	struct list_head *list;
	unsigned long flags;
	unsigned long pfn = page_to_pfn(page);
	int migratetype;

	if (!free_pages_prepare(page, 0))
		return;

	migratetype = get_pfnblock_migratetype(page, pfn);
	page->index = migratetype;
	local_irq_save(flags);
	__count_vm_event(PGFREE);

	// Only the mobility types have per-CPU lists: isolated frames go straight back, reserve
	// frames ride on the movable list.
	if (migratetype >= MIGRATE_PCPTYPES) {
		if (unlikely(is_migrate_isolate(migratetype))) {
			free_one_page(zone, page, pfn, 0, migratetype);
			goto out;
		}
		migratetype = MIGRATE_MOVABLE;
	}

	pcp = &this_cpu_ptr(zone->pageset)->pcp;
	list = &pcp->lists[migratetype];
	if (!cold)
		pcp_link(&page->lru, list, list->next);
	else
		pcp_link(&page->lru, list->prev, list);
	pcp->count++;
	if (pcp->count >= pcp->high) {
		unsigned long batch = READ_ONCE(pcp->batch);
		free_pcppages_bulk(zone, batch, pcp);
		pcp->count -= batch;
	}
out:
	local_irq_restore(flags);
}

void free_hot_cold_page_list(struct list_head *list, bool cold)
{
	struct page *page, *next;

	list_for_each_entry_safe(page, next, list, lru)
		free_hot_cold_page(page, cold);
}

void __free_pages(struct page *page, unsigned int order)
{
	if (put_page_testzero(page)) {
		if (order == 0)
			free_hot_cold_page(page, false);
		else
			__free_pages_ok(page, order);
	}
}
EXPORT_SYMBOL(__free_pages);

void free_pages(unsigned long addr, unsigned int order)
{
	if (addr != 0)
		__free_pages(virt_to_page((void *)addr), order);
}

void __free_kmem_pages(struct page *page, unsigned int order)
{
	__free_pages(page, order);
}

void free_kmem_pages(unsigned long addr, unsigned int order)
{
	if (addr != 0)
		__free_kmem_pages(virt_to_page((void *)addr), order);
}

notrace void free_compound_page(struct page *page)
{
	__free_pages_ok(page, compound_order(page));
}

notrace void put_page(struct page *page)
{
	struct page *head = compound_head(page);

	if (put_page_testzero(head)) {
		if (PageHead(head)) {
			head[1].compound_dtor(head);
		} else {
			__put_single_page(head);
		}
	}
}

void prep_compound_page(struct page *page, unsigned long order)
{
	unsigned long nr_pages = 1UL << order;

	set_compound_page_dtor(page, free_compound_page);
	set_compound_order(page, order);
	__SetPageHead(page);
	for (unsigned long i = 1; i < nr_pages; i++) {
		struct page *p = page + i;
		set_page_count(p, 0);
		p->first_page = page;
		__SetPageTail(p);
	}
}

void split_page(struct page *page, unsigned int order)
{
	for (unsigned int i = 1; i < (1U << order); i++)
		set_page_count(page + i, 1);
}

// The hand-over of boot memory. Frames that nobody used since memmap_init_zone made them
// reserved with one reference carry nothing the checks of a freed page look for: after clearing
// the reservation the block goes straight to the buddy lists, as __free_pages_ok would put it.
// A single frame takes the ordinary way (through the per-CPU lists).
void __free_pages_bootmem(struct page *page, unsigned int order)
{
	unsigned int nr_pages = 1 << order;
	struct page *p = page;
	unsigned long flags, pfn;
	int migratetype;

	for (unsigned int loop = 0; loop < nr_pages; loop++, p++) {
		__builtin_prefetch(p + 1, 1);
		__ClearPageReserved(p);
		set_page_count(p, 0);
	}
	page_zone(page)->managed_pages += nr_pages;

	if (!order) {
		set_page_count(page, 1);
		__free_pages(page, 0);
		return;
	}

	pfn = page_to_pfn(page);
	migratetype = get_pfnblock_migratetype(page, pfn);
	local_irq_save(flags);
	__count_vm_events(PGFREE, nr_pages);
	page->index = (unsigned long)migratetype;
	free_one_page(page_zone(page), page, pfn, order, migratetype);
	local_irq_restore(flags);
}

void free_highmem_page(struct page *page)
{
	__ClearPageReserved(page);
	init_page_count(page);
	__free_page(page);
	totalram_pages++;
	page_zone(page)->managed_pages++;
	totalhigh_pages++;
}

void adjust_managed_page_count(struct page *page, long count)
{
	spin_lock(&managed_page_count_lock);
	page_zone(page)->managed_pages += count;
	totalram_pages += count;
	if (PageHighMem(page))
		totalhigh_pages += count;
	spin_unlock(&managed_page_count_lock);
}

unsigned long free_reserved_area(void *start, void *end, int poison, const char *s)
{
	void *pos;
	unsigned long pages = 0;

	start = (void *)PAGE_ALIGN((unsigned long)start);
	end = (void *)((unsigned long)end & PAGE_MASK);
	for (pos = start; pos < end; pos = (char *)pos + PAGE_SIZE, pages++) {
		struct page *page = virt_to_page(pos);
		if ((unsigned int)poison <= 0xFF)
			memset(pos, poison, PAGE_SIZE);
		__ClearPageReserved(page);
		init_page_count(page);
		__free_page(page);
		adjust_managed_page_count(page, 1);
	}

	if (pages && s)
		pr_info("Freeing %s memory: %ldK (%p - %p)\n", s, pages << (PAGE_SHIFT - 10), start,
			end);
	return pages;
}

// ---- taking blocks out ------------------------------------------------------------------------

// Takes a frame (or the head of a block) off the per-CPU or buddy lists, in line. Links that do
// not point back at it go to the checked removal, which reports them.
static __always_inline void pcp_unlink(struct page *page)
{
	struct list_head *entry = &page->lru, *prev = entry->prev, *next = entry->next;

	if (unlikely(prev->next != entry || next->prev != entry)) {
		list_del(entry);
		return;
	}
	next->prev = prev;
	prev->next = next;
	entry->next = (struct list_head *)LIST_POISON1;
	entry->prev = (struct list_head *)LIST_POISON2;
}

// The buddy lists' own link, in line: list_add's checks, in its order, and a link that does not
// hold goes to the checked operation, which reports it as before.
static __always_inline void buddy_link(struct list_head *entry, struct list_head *head)
{
	struct list_head *next = head->next;

	if (unlikely(next->prev != head || entry == head || entry == next)) {
		__list_add(entry, head, next);
		return;
	}
	pcp_link(entry, head, next);
}

static inline void expand(struct zone *zone, struct page *page, int low, int high,
			  struct free_area *area, int migratetype)
{
	unsigned long size = 1UL << high;

	while (high > low) {
		area--;
		high--;
		size >>= 1;
		buddy_link(&page[size].lru, &area->free_list[migratetype]);
		area->nr_free++;
		set_page_order(&page[size], high);
	}
	(void)zone;
}

static __always_inline struct page *__rmqueue_smallest(struct zone *zone, unsigned int order,
						       int migratetype)
{
	lockdep_assert_held(&zone->lock);
	for (unsigned int current_order = order; current_order < MAX_ORDER; ++current_order) {
		struct free_area *area = &zone->free_area[current_order];
		if (list_empty(&area->free_list[migratetype]))
			continue;

		struct page *page = list_entry(area->free_list[migratetype].next, struct page, lru);
		list_del_inline(&page->lru);
		rmv_page_order(page);
		area->nr_free--;
		expand(zone, page, order, current_order, area, migratetype);
		page->index = migratetype;
		return page;
	}
	return NULL;
}

int move_freepages(struct zone *zone, struct page *start_page, struct page *end_page,
		   int migratetype)
{
	struct page *page;
	int pages_moved = 0;

	lockdep_assert_held(&zone->lock);
	for (page = start_page; page <= end_page;) {
		if (!PageBuddy(page)) {
			page++;
			continue;
		}
		unsigned int order = page_order(page);
		list_move(&page->lru, &zone->free_area[order].free_list[migratetype]);
		page->index = migratetype;
		page += 1 << order;
		pages_moved += 1 << order;
	}
	return pages_moved;
}

int move_freepages_block(struct zone *zone, struct page *page, int migratetype)
{
	unsigned long start_pfn, end_pfn;
	struct page *start_page, *end_page;

	start_pfn = page_to_pfn(page) & ~(pageblock_nr_pages - 1);
	start_page = pfn_to_page(start_pfn);
	end_page = start_page + pageblock_nr_pages - 1;
	end_pfn = start_pfn + pageblock_nr_pages - 1;

	if (!zone_spans_pfn(zone, start_pfn))
		start_page = page;
	if (!zone_spans_pfn(zone, end_pfn))
		return 0;
	return move_freepages(zone, start_page, end_page, migratetype);
}

static void change_pageblock_range(struct page *pageblock_page, int start_order, int migratetype)
{
	int nr_pageblocks = 1 << (start_order - pageblock_order);

	while (nr_pageblocks--) {
		set_pageblock_migratetype(pageblock_page, migratetype);
		pageblock_page += pageblock_nr_pages;
	}
}

static bool can_steal_fallback(unsigned int order, int start_mt)
{
	if (order >= pageblock_order)
		return true;
	if (order >= pageblock_order / 2 || start_mt == MIGRATE_RECLAIMABLE ||
	    start_mt == MIGRATE_UNMOVABLE || page_group_by_mobility_disabled)
		return true;
	return false;
}

static void steal_suitable_fallback(struct zone *zone, struct page *page, int start_type)
{
	int current_order = page_order(page);
	int pages;

	if (current_order >= pageblock_order) {
		change_pageblock_range(page, current_order, start_type);
		return;
	}

	pages = move_freepages_block(zone, page, start_type);
	if (pages >= (1 << (pageblock_order - 1)) || page_group_by_mobility_disabled)
		set_pageblock_migratetype(page, start_type);
}

static int find_suitable_fallback(struct free_area *area, unsigned int order, int migratetype,
				  bool only_stealable, bool *can_steal)
{
	if (area->nr_free == 0)
		return -1;

	*can_steal = false;
	for (int i = 0;; i++) {
		int fallback_mt = fallbacks[migratetype][i];
		if (fallback_mt == MIGRATE_RESERVE)
			break;
		if (list_empty(&area->free_list[fallback_mt]))
			continue;
		if (can_steal_fallback(order, migratetype))
			*can_steal = true;
		if (!only_stealable)
			return fallback_mt;
		if (*can_steal)
			return fallback_mt;
	}
	return -1;
}

static inline struct page *__rmqueue_fallback(struct zone *zone, unsigned int order,
					      int start_migratetype)
{
	bool can_steal;

	lockdep_assert_held(&zone->lock);
	for (int current_order = MAX_ORDER - 1; current_order >= (int)order; --current_order) {
		struct free_area *area = &zone->free_area[current_order];
		int fallback_mt = find_suitable_fallback(area, current_order, start_migratetype,
							 false, &can_steal);
		if (fallback_mt == -1)
			continue;

		struct page *page = list_entry(area->free_list[fallback_mt].next, struct page, lru);
		if (can_steal)
			steal_suitable_fallback(zone, page, start_migratetype);

		area->nr_free--;
		list_del(&page->lru);
		rmv_page_order(page);

		expand(zone, page, order, current_order, area, start_migratetype);
		page->index = start_migratetype;
		return page;
	}
	return NULL;
}

static struct page *__rmqueue(struct zone *zone, unsigned int order, int migratetype)
{
	struct page *page;

	lockdep_assert_held(&zone->lock);
retry_reserve:
	page = __rmqueue_smallest(zone, order, migratetype);
	if (unlikely(!page) && migratetype != MIGRATE_RESERVE) {
		page = __rmqueue_fallback(zone, order, migratetype);
		if (!page) {
			migratetype = MIGRATE_RESERVE;
			goto retry_reserve;
		}
	}
	return page;
}

// Hot frames keep allocation order from the list head; cold ones go to the tail.
static inline void rmqueue_list_add(struct page *page, struct list_head **list, bool cold)
{
	if (likely(!cold))
		pcp_link(&page->lru, *list, (*list)->next);
	else
		pcp_link(&page->lru, (*list)->prev, *list);
	*list = &page->lru;
}

// Up to want single frames from the smallest free block of the type, exactly as that many
// __rmqueue calls would hand them out: every list below the block's order is empty, so after a
// split the next frames always come from the halves it left, in address order. Only what stays
// free of the block is split back: each such piece is the one block of its order the frame-by-
// frame splitting would leave, at the head of its list. Returns the frames taken, 0 when the
// type has no free block.
static unsigned long rmqueue_smallest_frames(struct zone *zone, unsigned long want,
					     int migratetype, struct list_head **list, bool cold)
{
	for (unsigned int order = 0; order < MAX_ORDER; ++order) {
		struct free_area *area = &zone->free_area[order];
		unsigned long size = 1UL << order, taken;
		struct page *page;

		if (list_empty(&area->free_list[migratetype]))
			continue;
		page = list_entry(area->free_list[migratetype].next, struct page, lru);
		pcp_unlink(page);
		rmv_page_order(page);
		area->nr_free--;

		taken = min(want, size);
		for (unsigned long i = 0; i < taken; i++) {
			page[i].index = migratetype;
			rmqueue_list_add(&page[i], list, cold);
		}
		for (unsigned long start = taken; start < size;) {
			unsigned int piece = __builtin_ctzl(start);
			struct list_head *head = &zone->free_area[piece].free_list[migratetype];

			pcp_link(&page[start].lru, head, head->next);
			zone->free_area[piece].nr_free++;
			set_page_order(&page[start], piece);
			start += 1UL << piece;
		}
		return taken;
	}
	return 0;
}

static notrace int rmqueue_bulk(struct zone *zone, unsigned int order, unsigned long count,
			struct list_head *list, int migratetype, bool cold)
{
	unsigned long i = 0;

	spin_lock_guard g(&zone->lock);
	while (i < count) {
		unsigned long got = 0;

		if (order == 0)
			got = rmqueue_smallest_frames(zone, count - i, migratetype, &list, cold);
		if (!got) {
			struct page *page = __rmqueue(zone, order, migratetype);
			if (unlikely(page == NULL))
				break;
			rmqueue_list_add(page, &list, cold);
			got = 1;
		}
		i += got;
	}
	// Interrupts are off: the inline body of __mod_zone_page_state.
	zone_stat_diff_add(zone, NR_FREE_PAGES, -(int)(i << order));
	return i;
}

static __always_inline struct page *buffered_rmqueue(struct zone *preferred_zone, struct zone *zone,
						     unsigned int order, gfp_t gfp_flags, int migratetype)
{
	unsigned long flags;
	struct page *page;
	bool cold = ((gfp_flags & __GFP_COLD) != 0);

	(void)preferred_zone;
	if (likely(order == 0)) {
		struct per_cpu_pages *pcp;
		struct list_head *list;

		local_irq_save(flags);
		pcp = &this_cpu_ptr(zone->pageset)->pcp;
		list = &pcp->lists[migratetype];
		if (list_empty(list)) {
			pcp->count += rmqueue_bulk(zone, 0, pcp->batch, list, migratetype, cold);
			if (unlikely(list_empty(list)))
				goto failed;
		}
		if (cold)
			page = list_entry(list->prev, struct page, lru);
		else
			page = list_entry(list->next, struct page, lru);
		pcp_unlink(page);
		pcp->count--;
	} else {
		WARN_ON_ONCE((gfp_flags & __GFP_NOFAIL) && order > 1);
		spin_lock_irqsave(&zone->lock, flags);
		// The smallest free block of the type, in line (every fork's stack comes so); only
		// when there is none does __rmqueue look further, from that same first step.
		page = __rmqueue_smallest(zone, order, migratetype);
		if (unlikely(!page))
			page = __rmqueue(zone, order, migratetype);
		spin_unlock(&zone->lock);
		if (!page)
			goto failed;
		__mod_zone_freepage_state(zone, -(1 << order), page->index);
	}

	zone_stat_diff_add(zone, NR_ALLOC_BATCH, -(1 << order));
	if (atomic_read(&zone->vm_stat[NR_ALLOC_BATCH]) <= 0 &&
	    !zone_test_flag(zone, ZONE_FAIR_DEPLETED))
		zone_set_flag(zone, ZONE_FAIR_DEPLETED);

	// The frame's own zone bits name the zone without the division that zone_idx makes.
	__count_vm_events((enum vm_event_item)((int)PGALLOC_NORMAL - (int)ZONE_NORMAL +
						(int)page_zonenum(page)),
			  1 << order);
	local_irq_restore(flags);
	return page;

failed:
	local_irq_restore(flags);
	return NULL;
}

static __always_inline int prep_new_page(struct page *page, unsigned int order, gfp_t gfp_flags,
					 int alloc_flags)
{
	for (unsigned int i = 0; i < (1U << order); i++)
		if (unlikely(check_new_page(page + i)))
			return 1;

	set_page_private(page, 0);
	set_page_count(page, 1);

	if (gfp_flags & __GFP_ZERO)
		for (unsigned int i = 0; i < (1U << order); i++)
			clear_highpage(page + i);

	if (order && (gfp_flags & __GFP_COMP))
		prep_compound_page(page, order);

	if (alloc_flags & ALLOC_NO_WATERMARKS)
		set_page_pfmemalloc(page);
	else
		clear_page_pfmemalloc(page);
	return 0;
}

// ---- watermarks and the zone-list walk ------------------------------------------------------

static __always_inline bool watermark_ok(struct zone *z, unsigned int order, unsigned long mark,
					 int classzone_idx, int alloc_flags, long free_pages)
{
	long min = mark;

	// No free list holds a block of this order, and the walk below would run past the last.
	if (order >= MAX_ORDER)
		return false;
	free_pages -= (1 << order) - 1;
	if (alloc_flags & ALLOC_HIGH)
		min -= min / 2;
	if (alloc_flags & ALLOC_HARDER)
		min -= min / 4;

	if (free_pages <= min + z->lowmem_reserve[classzone_idx])
		return false;
	// Blocks smaller than the request do not count towards it.
	for (unsigned int o = 0; o < order; o++) {
		free_pages -= z->free_area[o].nr_free << o;
		min >>= 1;
		if (free_pages <= min)
			return false;
	}
	return true;
}

bool __zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark,
			 int classzone_idx, int alloc_flags, long free_pages)
{
	return watermark_ok(z, order, mark, classzone_idx, alloc_flags, free_pages);
}

bool zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark, int classzone_idx,
		       int alloc_flags)
{
	return __zone_watermark_ok(z, order, mark, classzone_idx, alloc_flags,
				   zone_page_state(z, NR_FREE_PAGES));
}

bool zone_watermark_ok_safe(struct zone *z, unsigned int order, unsigned long mark,
			    int classzone_idx, int alloc_flags)
{
	long free_pages = zone_page_state(z, NR_FREE_PAGES);

	if (z->percpu_drift_mark && free_pages < (long)z->percpu_drift_mark)
		free_pages = zone_page_state_snapshot(z, NR_FREE_PAGES);

	return __zone_watermark_ok(z, order, mark, classzone_idx, alloc_flags, free_pages);
}

static void reset_alloc_batches(struct zone *preferred_zone)
{
	struct zone *zone = preferred_zone->zone_pgdat->node_zones;

	do {
		mod_zone_page_state(zone, NR_ALLOC_BATCH,
				    high_wmark_pages(zone) - low_wmark_pages(zone) -
					    atomic_read(&zone->vm_stat[NR_ALLOC_BATCH]));
		zone_clear_flag(zone, ZONE_FAIR_DEPLETED);
	} while (zone++ != preferred_zone);
}

static struct page *get_page_from_freelist(gfp_t gfp_mask, unsigned int order, int alloc_flags,
					   const struct alloc_context *ac)
{
	struct zoneref *z;
	struct page *page = NULL;
	struct zone *zone;
	int nr_fair_skipped = 0;
	bool zonelist_rescan;

zonelist_scan:
	zonelist_rescan = false;

	for (z = ac->preferred_zoneref, zone = zonelist_zone(z); zone;
	     z = next_zones_zonelist(++z, ac->high_zoneidx, ac->nodemask), zone = zonelist_zone(z)) {
		unsigned long mark;

		if (cpusets_enabled() && (alloc_flags & ALLOC_CPUSET) &&
		    !cpuset_zone_allowed(zone, gfp_mask))
			continue;
		if (alloc_flags & ALLOC_FAIR) {
			if (zone_test_flag(zone, ZONE_FAIR_DEPLETED)) {
				nr_fair_skipped++;
				continue;
			}
		}

		mark = zone->watermark[alloc_flags & ALLOC_WMARK_MASK];
		if (!watermark_ok(zone, order, mark, ac->classzone_idx, alloc_flags,
				  zone_page_state(zone, NR_FREE_PAGES))) {
			if (!(alloc_flags & ALLOC_NO_WATERMARKS))
				continue;
		}

try_this_zone:
		page = buffered_rmqueue(ac->preferred_zone, zone, order, gfp_mask, ac->migratetype);
		if (page) {
			if (prep_new_page(page, order, gfp_mask, alloc_flags))
				goto try_this_zone;
			return page;
		}
	}

	if (alloc_flags & ALLOC_FAIR) {
		alloc_flags &= ~ALLOC_FAIR;
		if (nr_fair_skipped) {
			zonelist_rescan = true;
			reset_alloc_batches(ac->preferred_zone);
		}
	}
	if (zonelist_rescan)
		goto zonelist_scan;
	return NULL;
}

// ---- the failure report and the memory summary -----------------------------------------------

// Ten failure reports per five seconds; the suppressed ones are counted under this name.
DEFINE_RATELIMIT_STATE(nopage_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

void warn_alloc_failed(gfp_t gfp_mask, int order, const char *fmt, ...)
{
	if ((gfp_mask & __GFP_NOWARN) || !___ratelimit(&nopage_rs, "warn_alloc_failed"))
		return;

	if (fmt) {
		char buf[256];
		va_list args;

		va_start(args, fmt);
		vsnprintf(buf, sizeof(buf), fmt, args);
		va_end(args);
		pr_warn("%s", buf);
	}

	pr_warn("%s: page allocation failure: order:%d, mode:0x%x\n", current_comm(), order,
		gfp_mask);
	dump_stack();
	show_mem(0);
}

void show_mem(unsigned int filter)
{
	unsigned long total = 0, reserved = 0, highmem = 0;
	struct zone *zone;

	printk("Mem-Info:\n");
	show_free_areas(filter);
	hugetlb_show_meminfo();

	for_each_populated_zone(zone) {
		total += zone->present_pages;
		reserved += zone->present_pages - zone->managed_pages;
		if (is_highmem(zone))
			highmem += zone->present_pages;
	}
	printk("%lu pages RAM\n", total);
	printk("%lu pages HighMem/MovableOnly\n", highmem);
	printk("%lu pages reserved\n", reserved);
	printk("%lu pages hwpoisoned\n", (unsigned long)atomic_long_read(&num_poisoned_pages));
}

#define K(x) ((x) << (PAGE_SHIFT - 10))

static void show_migration_types(unsigned char type)
{
	static const char types[MIGRATE_TYPES] = { 'U', 'E', 'M', 'R', 'I' };
	char tmp[MIGRATE_TYPES + 1];
	char *p = tmp;

	for (int i = 0; i < MIGRATE_TYPES; i++)
		if (type & (1 << i))
			*p++ = types[i];
	*p = '\0';
	printk(KERN_CONT "(%s) ", tmp);
}

void show_free_areas(unsigned int filter)
{
	unsigned long free_pcp = 0;
	int cpu;
	struct zone *zone;

	(void)filter;
	for_each_populated_zone(zone) {
		for_each_online_cpu(cpu)
			free_pcp += per_cpu_ptr(zone->pageset, cpu)->pcp.count;
	}

	printk("active_anon:%lu inactive_anon:%lu isolated_anon:%lu\n"
	       " active_file:%lu inactive_file:%lu isolated_file:%lu\n"
	       " unevictable:%lu dirty:%lu writeback:%lu unstable:%lu\n"
	       " slab_reclaimable:%lu slab_unreclaimable:%lu\n"
	       " mapped:%lu shmem:%lu pagetables:%lu bounce:%lu\n"
	       " free:%lu free_pcp:%lu free_cma:%lu\n",
	       global_page_state(NR_ACTIVE_ANON), global_page_state(NR_INACTIVE_ANON),
	       global_page_state(NR_ISOLATED_ANON), global_page_state(NR_ACTIVE_FILE),
	       global_page_state(NR_INACTIVE_FILE), global_page_state(NR_ISOLATED_FILE),
	       global_page_state(NR_UNEVICTABLE), global_page_state(NR_FILE_DIRTY),
	       global_page_state(NR_WRITEBACK), global_page_state(NR_UNSTABLE_NFS),
	       global_page_state(NR_SLAB_RECLAIMABLE), global_page_state(NR_SLAB_UNRECLAIMABLE),
	       global_page_state(NR_FILE_MAPPED), global_page_state(NR_SHMEM),
	       global_page_state(NR_PAGETABLE), global_page_state(NR_BOUNCE),
	       global_page_state(NR_FREE_PAGES), free_pcp, global_page_state(NR_FREE_CMA_PAGES));

	for_each_populated_zone(zone) {
		free_pcp = 0;
		for_each_online_cpu(cpu)
			free_pcp += per_cpu_ptr(zone->pageset, cpu)->pcp.count;

		printk("%s free:%lukB min:%lukB low:%lukB high:%lukB active_anon:%lukB "
		       "inactive_anon:%lukB active_file:%lukB inactive_file:%lukB "
		       "unevictable:%lukB isolated(anon):%lukB isolated(file):%lukB present:%lukB "
		       "managed:%lukB mlocked:%lukB dirty:%lukB writeback:%lukB mapped:%lukB "
		       "shmem:%lukB slab_reclaimable:%lukB slab_unreclaimable:%lukB "
		       "kernel_stack:%lukB pagetables:%lukB unstable:%lukB bounce:%lukB "
		       "free_pcp:%lukB local_pcp:%ukB free_cma:%lukB writeback_tmp:%lukB "
		       "pages_scanned:%lu all_unreclaimable? %s\n",
		       zone->name, K(zone_page_state(zone, NR_FREE_PAGES)), K(min_wmark_pages(zone)),
		       K(low_wmark_pages(zone)), K(high_wmark_pages(zone)),
		       K(zone_page_state(zone, NR_ACTIVE_ANON)),
		       K(zone_page_state(zone, NR_INACTIVE_ANON)),
		       K(zone_page_state(zone, NR_ACTIVE_FILE)),
		       K(zone_page_state(zone, NR_INACTIVE_FILE)),
		       K(zone_page_state(zone, NR_UNEVICTABLE)),
		       K(zone_page_state(zone, NR_ISOLATED_ANON)),
		       K(zone_page_state(zone, NR_ISOLATED_FILE)), K(zone->present_pages),
		       K(zone->managed_pages), K(zone_page_state(zone, NR_MLOCK)),
		       K(zone_page_state(zone, NR_FILE_DIRTY)), K(zone_page_state(zone, NR_WRITEBACK)),
		       K(zone_page_state(zone, NR_FILE_MAPPED)), K(zone_page_state(zone, NR_SHMEM)),
		       K(zone_page_state(zone, NR_SLAB_RECLAIMABLE)),
		       K(zone_page_state(zone, NR_SLAB_UNRECLAIMABLE)),
		       zone_page_state(zone, NR_KERNEL_STACK) * 8,
		       K(zone_page_state(zone, NR_PAGETABLE)),
		       K(zone_page_state(zone, NR_UNSTABLE_NFS)), K(zone_page_state(zone, NR_BOUNCE)),
		       K(free_pcp), (unsigned int)K(this_cpu_ptr(zone->pageset)->pcp.count),
		       K(zone_page_state(zone, NR_FREE_CMA_PAGES)),
		       K(zone_page_state(zone, NR_WRITEBACK_TEMP)),
		       K(zone_page_state(zone, NR_PAGES_SCANNED)),
		       // With no reclaim, nothing of a zone can be reclaimed.
		       "yes");
		printk("lowmem_reserve[]:");
		for (int i = 0; i < MAX_NR_ZONES; i++)
			printk(KERN_CONT " %ld", zone->lowmem_reserve[i]);
		printk(KERN_CONT "\n");
	}

	for_each_populated_zone(zone) {
		unsigned long nr[MAX_ORDER], flags, total = 0;
		unsigned char types[MAX_ORDER];

		printk("%s: ", zone->name);
		spin_lock_irqsave(&zone->lock, flags);
		for (unsigned int order = 0; order < MAX_ORDER; order++) {
			struct free_area *area = &zone->free_area[order];

			nr[order] = area->nr_free;
			total += nr[order] << order;
			types[order] = 0;
			for (int type = 0; type < MIGRATE_TYPES; type++)
				if (!list_empty(&area->free_list[type]))
					types[order] |= 1 << type;
		}
		spin_unlock_irqrestore(&zone->lock, flags);
		for (unsigned int order = 0; order < MAX_ORDER; order++) {
			printk(KERN_CONT "%lu*%lukB ", nr[order], K(1UL) << order);
			if (nr[order])
				show_migration_types(types[order]);
		}
		printk(KERN_CONT "= %lukB\n", K(total));
	}

	printk("%ld total pagecache pages\n", (long)global_page_state(NR_FILE_PAGES));
	show_swap_cache_info();
}

// ---- the allocation paths --------------------------------------------------------------------

static inline int gfp_to_alloc_flags(gfp_t gfp_mask)
{
	int alloc_flags = ALLOC_WMARK_MIN | ALLOC_CPUSET;
	const bool atomic = !(gfp_mask & (__GFP_WAIT | __GFP_NO_KSWAPD));

	alloc_flags |= (gfp_mask & __GFP_HIGH);

	if (atomic) {
		if (!(gfp_mask & __GFP_NOMEMALLOC))
			alloc_flags |= ALLOC_HARDER;
		alloc_flags &= ~ALLOC_CPUSET;
	}
	// The flag itself, and a victim of the OOM killer finishing its death, open the reserves.
	if (likely(!(gfp_mask & __GFP_NOMEMALLOC))) {
		if (gfp_mask & __GFP_MEMALLOC)
			alloc_flags |= ALLOC_NO_WATERMARKS;
		else if (!in_interrupt() && ((current->flags & PF_MEMALLOC) ||
					     test_tsk_thread_flag(current, THREAD_MEMDIE)))
			alloc_flags |= ALLOC_NO_WATERMARKS;
	}
	return alloc_flags;
}

bool gfp_pfmemalloc_allowed(gfp_t gfp_mask)
{
	return !!(gfp_to_alloc_flags(gfp_mask) & ALLOC_NO_WATERMARKS);
}

bool pm_suspended_storage(void)
{
	return (gfp_allowed_mask & (__GFP_IO | __GFP_FS)) != (__GFP_IO | __GFP_FS);
}

void pm_restrict_gfp_mask(void)
{
	WARN_ON(saved_gfp_mask);
	saved_gfp_mask = gfp_allowed_mask;
	gfp_allowed_mask &= ~(__GFP_IO | __GFP_FS);
}

void pm_restore_gfp_mask(void)
{
	if (saved_gfp_mask) {
		gfp_allowed_mask = saved_gfp_mask;
		saved_gfp_mask = (gfp_t)0;
	}
}

// Frames that hibernation allocated keep their free mark: they carry both marks until it gives
// them back, and a free mark alone is how the snapshot tells free frames from used ones.
void mark_free_pages(struct zone *zone)
{
	unsigned long pfn, max_zone_pfn, flags;
	unsigned int order, t;
	struct page *page;

	if (zone_is_empty(zone))
		return;
	spin_lock_irqsave(&zone->lock, flags);
	max_zone_pfn = zone_end_pfn(zone);
	for (pfn = zone->zone_start_pfn; pfn < max_zone_pfn; pfn++)
		if (pfn_valid(pfn)) {
			page = pfn_to_page(pfn);
			if (!swsusp_page_is_forbidden(page))
				swsusp_unset_page_free(page);
		}
	for_each_migratetype_order(order, t) {
		list_for_each_entry(page, &zone->free_area[order].free_list[t], lru) {
			pfn = page_to_pfn(page);
			for (unsigned long i = 0; i < (1UL << order); i++)
				swsusp_set_page_free(pfn_to_page(pfn + i));
		}
	}
	spin_unlock_irqrestore(&zone->lock, flags);
}

static inline int should_alloc_retry(gfp_t gfp_mask, unsigned int order,
				     unsigned long did_some_progress, unsigned long pages_reclaimed)
{
	if (gfp_mask & __GFP_NORETRY)
		return 0;
	if (gfp_mask & __GFP_NOFAIL)
		return 1;
	if (!did_some_progress && pm_suspended_storage())
		return 0;
	if (order <= PAGE_ALLOC_COSTLY_ORDER)
		return 1;
	if ((gfp_mask & __GFP_REPEAT) && pages_reclaimed < (1UL << order))
		return 1;
	return 0;
}

// The last resort: the OOM killer frees memory by ending a task. Requests that must not touch
// file systems, costly orders and low-zone requests fail instead.
static struct page *__alloc_pages_may_oom(gfp_t gfp_mask, unsigned int order,
					  const struct alloc_context *ac,
					  unsigned long *did_some_progress)
{
	struct page *page;

	*did_some_progress = 0;

	// Another task is killing: report progress so that this one retries after it.
	if (!oom_zonelist_trylock(ac->zonelist, gfp_mask)) {
		*did_some_progress = 1;
		schedule_timeout_uninterruptible(1);
		return NULL;
	}

	page = get_page_from_freelist(gfp_mask | __GFP_HARDWALL, order,
				      ALLOC_WMARK_HIGH | ALLOC_CPUSET, ac);
	if (page)
		goto out;

	if (!(gfp_mask & __GFP_NOFAIL)) {
		if (order > PAGE_ALLOC_COSTLY_ORDER)
			goto out;
		if (ac->high_zoneidx < ZONE_NORMAL)
			goto out;
		if (!(gfp_mask & __GFP_FS))
			goto out;
	}
	if (out_of_memory(ac->zonelist, gfp_mask, (int)order, ac->nodemask, false) ||
	    (gfp_mask & __GFP_NOFAIL))
		*did_some_progress = 1;
out:
	oom_zonelist_unlock(ac->zonelist, gfp_mask);
	return page;
}

// Compacts the zones of the request and tries again; null when compaction was skipped or
// deferred, or did not help.
static struct page *__alloc_pages_direct_compact(gfp_t gfp_mask, unsigned int order,
						 int alloc_flags, struct alloc_context *ac,
						 enum migrate_mode mode, int *contended,
						 bool *deferred)
{
	struct page *page;
	int rc;

	if (!order)
		return NULL;
	rc = try_to_compact_pages(gfp_mask, order, alloc_flags, ac, mode, contended);
	if (rc == COMPACT_DEFERRED) {
		*deferred = true;
		return NULL;
	}
	if (rc == COMPACT_SKIPPED)
		return NULL;
	count_vm_event(COMPACTSTALL);
	page = get_page_from_freelist(gfp_mask, order, alloc_flags & ~ALLOC_NO_WATERMARKS, ac);
	if (page) {
		struct zone *zone = page_zone(page);

		zone->compact_blockskip_flush = false;
		compaction_defer_reset(zone, (int)order, true);
		count_vm_event(COMPACTSUCCESS);
		return page;
	}
	count_vm_event(COMPACTFAIL);
	cond_resched();
	return NULL;
}

// Every zone the allocation may use, up to its highest, asks the reclaim thread to restore it.
static void wake_all_kswapds(unsigned int order, const struct alloc_context *ac)
{
	struct zoneref *z;
	struct zone *zone;

	for_each_zone_zonelist_nodemask(zone, z, ac->zonelist, ac->high_zoneidx, ac->nodemask)
		wakeup_kswapd(zone, (int)order, (enum zone_type)zone_idx(ac->preferred_zone));
}

static struct page *__alloc_pages_slowpath(gfp_t gfp_mask, unsigned int order,
					   struct alloc_context *ac)
{
	struct page *page = NULL;
	int alloc_flags;
	unsigned long pages_reclaimed = 0;
	unsigned long did_some_progress;
	enum migrate_mode migration_mode = MIGRATE_ASYNC;
	int contended_compaction = COMPACT_CONTENDED_NONE;
	bool deferred_compaction = false;

	if (order >= MAX_ORDER) {
		WARN_ON_ONCE(!(gfp_mask & __GFP_NOWARN));
		return NULL;
	}

retry:
	if (!(gfp_mask & __GFP_NO_KSWAPD))
		wake_all_kswapds(order, ac);
	alloc_flags = gfp_to_alloc_flags(gfp_mask);

	page = get_page_from_freelist(gfp_mask, order, alloc_flags & ~ALLOC_NO_WATERMARKS, ac);
	if (page)
		goto got_pg;

	if (alloc_flags & ALLOC_NO_WATERMARKS) {
		ac->zonelist = &contig_page_data.node_zonelists[0];
		ac->preferred_zoneref = first_zones_zonelist(ac->zonelist, ac->high_zoneidx,
							     ac->nodemask, &ac->preferred_zone);
		page = get_page_from_freelist(gfp_mask, order, ALLOC_NO_WATERMARKS, ac);
		if (page)
			goto got_pg;
		// __GFP_NOFAIL waits for congestion to ease here once writeback exists; with
		// nothing to wait for, it takes the retry road below.
	}

	if (!(gfp_mask & __GFP_WAIT)) {
		WARN_ON_ONCE(gfp_mask & __GFP_NOFAIL);
		goto nopage;
	}
	// A reclaimer that found even the reserves empty must not recurse into reclaim.
	if (current->flags & PF_MEMALLOC)
		goto nopage;

	// A victim of the OOM killer that found the reserves empty fails rather than loops.
	if (test_tsk_thread_flag(current, THREAD_MEMDIE) && !(gfp_mask & __GFP_NOFAIL))
		goto nopage;

	page = __alloc_pages_direct_compact(gfp_mask, order, alloc_flags, ac, migration_mode,
					    &contended_compaction, &deferred_compaction);
	if (page)
		goto got_pg;
	migration_mode = MIGRATE_SYNC_LIGHT;

	// Direct reclaim shrinks what can be shrunk.
	cpuset_memory_pressure_bump();
	// Marked as reclaiming: what reclaim allocates itself (a compressed copy, a write's
	// request) may use the reserves, and never recurses into reclaim, which would run the
	// kernel stack out.
	current->flags |= PF_MEMALLOC;
	did_some_progress = try_to_free_pages(ac->zonelist, (int)order, gfp_mask, ac->nodemask);
	current->flags &= ~PF_MEMALLOC;
	pages_reclaimed += did_some_progress;
	if (did_some_progress) {
		bool drained = false;
retry_reclaimed:
		page = get_page_from_freelist(gfp_mask, order, alloc_flags & ~ALLOC_NO_WATERMARKS, ac);
		if (page)
			goto got_pg;
		// What reclaim freed may sit on the CPUs' lists.
		if (!drained) {
			drain_all_pages(NULL);
			drained = true;
			goto retry_reclaimed;
		}
	}

	if (should_alloc_retry(gfp_mask, order, did_some_progress, pages_reclaimed)) {
		if (!did_some_progress) {
			page = __alloc_pages_may_oom(gfp_mask, order, ac, &did_some_progress);
			if (page)
				goto got_pg;
			if (!did_some_progress)
				goto nopage;
		}
		goto retry;
	}
	page = __alloc_pages_direct_compact(gfp_mask, order, alloc_flags, ac, migration_mode,
					    &contended_compaction, &deferred_compaction);
	if (page)
		goto got_pg;

nopage:
	warn_alloc_failed(gfp_mask, order, NULL);
	return page;
got_pg:
	return page;
}

// The first pass of a request as the zone-list walk makes it: the first zone whose fair share is
// not used up and whose free frames stand above the low mark gives the block (a single frame from
// its per-CPU list, refilled when empty). Once the preferred zone's share is used up, the fair
// pass takes the following blocks from the lower zones until theirs is too: that is every few
// faults, and the pass is made here without the walk's set-up. Every fork's kernel stack is a
// two-frame block, so larger orders take this pass too. When the pass finds no block the caller
// makes the whole walk, which repeats it before resetting the shares.
static __always_inline struct page *alloc_fair_frame(gfp_t gfp_mask, unsigned int order,
						     struct zoneref *z, enum zone_type high_zoneidx,
						     int migratetype)
{
	const int alloc_flags = ALLOC_WMARK_LOW | ALLOC_CPUSET | ALLOC_FAIR;
	struct zone *preferred_zone = zonelist_zone(z);
	int classzone_idx = zonelist_zone_idx(z);
	struct zone *zone = preferred_zone;
	struct page *page;

	for (;;) {
		if (!zone_test_flag(zone, ZONE_FAIR_DEPLETED) &&
		    watermark_ok(zone, order, zone->watermark[ALLOC_WMARK_LOW], classzone_idx,
				 alloc_flags, zone_page_state(zone, NR_FREE_PAGES)))
			break;
		z = next_zones_zonelist(z + 1, high_zoneidx, NULL);
		zone = zonelist_zone(z);
		if (!zone)
			return NULL;
	}
	do {
		page = buffered_rmqueue(preferred_zone, zone, order, gfp_mask, migratetype);
		if (!page)
			return NULL;
	} while (prep_new_page(page, order, gfp_mask, alloc_flags));
	return page;
}

static noinline struct page *alloc_pages_walk(gfp_t gfp_mask, unsigned int order,
					      struct zonelist *zonelist, void *nodemask,
					      struct zoneref *preferred_zoneref,
					      enum zone_type high_zoneidx, int migratetype)
{
	struct page *page;
	int alloc_flags = ALLOC_WMARK_LOW | ALLOC_CPUSET | ALLOC_FAIR;
	gfp_t alloc_mask;
	// Every field is set below before any use: clearing it first would cost each allocation.
	struct alloc_context ac;

	ac.high_zoneidx = high_zoneidx;
	ac.nodemask = nodemask;
	ac.migratetype = migratetype;
	ac.zonelist = zonelist;
	ac.preferred_zone = zonelist_zone(preferred_zoneref);
	ac.preferred_zoneref = preferred_zoneref;
	ac.classzone_idx = zonelist_zone_idx(preferred_zoneref);

	unsigned int cpuset_mems_cookie;
retry_cpuset:
	cpuset_mems_cookie = read_mems_allowed_begin();
	alloc_mask = gfp_mask | __GFP_HARDWALL;
	page = get_page_from_freelist(alloc_mask, order, alloc_flags, &ac);
	if (unlikely(!page)) {
		alloc_mask = gfp_mask;
		page = __alloc_pages_slowpath(alloc_mask, order, &ac);
	}
	// A failure that raced with a change of the task's nodes is not the answer.
	if (unlikely(!page && read_mems_allowed_retry(cpuset_mems_cookie)))
		goto retry_cpuset;
	return page;
}

static __always_inline struct page *alloc_pages_nodemask(gfp_t gfp_mask, unsigned int order,
							struct zonelist *zonelist, void *nodemask)
{
	enum zone_type high_zoneidx = gfp_zone(gfp_mask);
	int migratetype = gfp_migratetype(gfp_mask);
	struct zoneref *preferred_zoneref;
	struct zone *preferred_zone;

	gfp_mask &= gfp_allowed_mask;

	if (unlikely(!zonelist->_zonerefs->zone))
		return NULL;

	preferred_zoneref = first_zones_zonelist(zonelist, high_zoneidx, nodemask, &preferred_zone);
	if (!preferred_zone)
		return NULL;

	// With cpusets in use only the walk asks whether each zone's node is allowed.
	if (likely(!cpusets_enabled())) {
		struct page *page = alloc_fair_frame(gfp_mask | __GFP_HARDWALL, order,
						     preferred_zoneref, high_zoneidx, migratetype);
		if (likely(page))
			return page;
	}
	return alloc_pages_walk(gfp_mask, order, zonelist, nodemask, preferred_zoneref,
				high_zoneidx, migratetype);
}

struct page *__alloc_pages_nodemask(gfp_t gfp_mask, unsigned int order, struct zonelist *zonelist,
				    void *nodemask)
{
	return alloc_pages_nodemask(gfp_mask, order, zonelist, nodemask);
}
EXPORT_SYMBOL(__alloc_pages_nodemask);

// Every first touch of an anonymous page and every copy on write takes one of these. With the
// request known, its zone, migrate type and zone list are settled at compile time.
struct page *alloc_highuser_movable_page(void)
{
	return alloc_pages_nodemask(GFP_HIGHUSER_MOVABLE, 0, &contig_page_data.node_zonelists[0],
				    NULL);
}

struct page *alloc_zeroed_highuser_movable_page(void)
{
	return alloc_pages_nodemask(GFP_HIGHUSER_MOVABLE | __GFP_ZERO, 0,
				    &contig_page_data.node_zonelists[0], NULL);
}

struct page *alloc_kmem_pages(gfp_t gfp_mask, unsigned int order)
{
	return alloc_pages(gfp_mask, order);
}

struct page *alloc_kmem_pages_node(int nid, gfp_t gfp_mask, unsigned int order)
{
	(void)nid;
	return alloc_pages(gfp_mask, order);
}

unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order)
{
	struct page *page;

	// Callers pass no __GFP_HIGHMEM: high frames have no permanent address.
	page = alloc_pages(gfp_mask, order);
	if (!page)
		return 0;
	return (unsigned long)page_address(page);
}

unsigned long get_zeroed_page(gfp_t gfp_mask)
{
	return __get_free_pages(gfp_mask | __GFP_ZERO, 0);
}

static unsigned int get_order_of(unsigned long size)
{
	unsigned int order = 0;

	size = (size - 1) >> PAGE_SHIFT;
	while (size) {
		order++;
		size >>= 1;
	}
	return order;
}

void *make_alloc_exact(unsigned long addr, unsigned int order, size_t size)
{
	if (addr) {
		unsigned long alloc_end = addr + (PAGE_SIZE << order);
		unsigned long used = addr + PAGE_ALIGN(size);

		split_page(virt_to_page((void *)addr), order);
		while (used < alloc_end) {
			free_page(used);
			used += PAGE_SIZE;
		}
	}
	return (void *)addr;
}

void *alloc_pages_exact(size_t size, gfp_t gfp_mask)
{
	// Size 0 computes order 20 and fails as an oversized request.
	unsigned int order = size ? get_order_of(size) : 20;
	unsigned long addr = __get_free_pages(gfp_mask, order);
	return make_alloc_exact(addr, order, size);
}

void *alloc_pages_exact_nid(int nid, size_t size, gfp_t gfp_mask)
{
	(void)nid;
	return alloc_pages_exact(size, gfp_mask);
}

void free_pages_exact(void *virt, size_t size)
{
	unsigned long addr = (unsigned long)virt;
	unsigned long end = addr + PAGE_ALIGN(size);

	while (addr < end) {
		free_page(addr);
		addr += PAGE_SIZE;
	}
}

// ---- structure changes on free blocks --------------------------------------------------------

int __isolate_free_page(struct page *page, unsigned int order)
{
	unsigned long watermark;
	struct zone *zone = page_zone(page);
	int mt = get_pageblock_migratetype(page);

	if (!is_migrate_isolate(mt)) {
		watermark = low_wmark_pages(zone) + (1 << order);
		if (!zone_watermark_ok(zone, 0, watermark, 0, 0))
			return 0;
		__mod_zone_freepage_state(zone, -(1UL << order), mt);
	}

	list_del(&page->lru);
	zone->free_area[order].nr_free--;
	rmv_page_order(page);

	if (order >= pageblock_order - 1) {
		struct page *endpage = page + (1 << order) - 1;
		for (; page < endpage; page += pageblock_nr_pages) {
			int bmt = get_pageblock_migratetype(page);
			if (!is_migrate_isolate(bmt))
				set_pageblock_migratetype(page, MIGRATE_MOVABLE);
		}
	}
	return 1UL << order;
}

int split_free_page(struct page *page)
{
	unsigned int order = page_order(page);
	int nr_pages = __isolate_free_page(page, order);

	if (!nr_pages)
		return 0;
	set_page_count(page, 1);
	split_page(page, order);
	return nr_pages;
}

bool is_free_buddy_page(struct page *page)
{
	struct zone *zone = page_zone(page);
	unsigned long pfn = page_to_pfn(page);
	unsigned long flags;
	unsigned int order;

	spin_lock_irqsave(&zone->lock, flags);
	for (order = 0; order < MAX_ORDER; order++) {
		struct page *page_head = page - (pfn & ((1 << order) - 1));
		if (PageBuddy(page_head) && page_order(page_head) >= order)
			break;
	}
	spin_unlock_irqrestore(&zone->lock, flags);
	return order < MAX_ORDER;
}

// ---- per-CPU lists -----------------------------------------------------------------------------

void drain_pages_zone(unsigned int cpu, struct zone *zone)
{
	unsigned long flags;
	struct per_cpu_pages *pcp;

	local_irq_save(flags);
	pcp = &per_cpu_ptr(zone->pageset, cpu)->pcp;
	if (pcp->count) {
		free_pcppages_bulk(zone, pcp->count, pcp);
		pcp->count = 0;
	}
	local_irq_restore(flags);
}

void drain_pages(unsigned int cpu)
{
	struct zone *zone;

	for_each_populated_zone(zone)
		drain_pages_zone(cpu, zone);
}

void drain_local_pages(struct zone *zone)
{
	int cpu = smp_processor_id();

	if (zone)
		drain_pages_zone(cpu, zone);
	else
		drain_pages(cpu);
}

static void drain_local_pages_fn(void *zone)
{
	drain_local_pages((struct zone *)zone);
}

// Only CPUs that hold frames are interrupted. A CPU's lists may fill again between the look and
// the call: the drain is a best effort, as every caller treats it. The mask is one word, on the
// stack, so that concurrent drains do not disturb each other's.
void drain_all_pages(struct zone *zone)
{
	cpumask_t cpus_with_pcps;
	int cpu;

	cpumask_clear(&cpus_with_pcps);
	for_each_online_cpu(cpu) {
		struct zone *z;
		bool has_pcps = false;

		if (zone) {
			has_pcps = per_cpu_ptr(zone->pageset, cpu)->pcp.count != 0;
		} else {
			for_each_populated_zone(z) {
				if (per_cpu_ptr(z->pageset, cpu)->pcp.count) {
					has_pcps = true;
					break;
				}
			}
		}
		if (has_pcps)
			cpumask_set_cpu(cpu, &cpus_with_pcps);
	}
	on_each_cpu_mask(&cpus_with_pcps, drain_local_pages_fn, zone, true);
}

void zone_pcp_reset(struct zone *zone)
{
	unsigned long flags;
	int cpu;

	local_irq_save(flags);
	if (zone->pageset != &boot_pageset) {
		for_each_online_cpu(cpu)
			drain_zonestat(zone, per_cpu_ptr(zone->pageset, cpu));
		free_percpu(zone->pageset);
		zone->pageset = &boot_pageset;
	}
	local_irq_restore(flags);
}

// A dead CPU can no longer give back what it held: its LRU vector and page lists are drained
// and its counters folded from here.
static int page_alloc_cpu_notify(struct notifier_block *, unsigned long action, void *hcpu)
{
	int cpu = (int)(unsigned long)hcpu;

	if (action == CPU_DEAD || action == CPU_DEAD_FROZEN) {
		lru_add_drain_cpu(cpu);
		drain_pages(cpu);
		vm_events_fold_cpu(cpu);
		cpu_vm_stats_fold(cpu);
	}
	return NOTIFY_OK;
}

void page_alloc_init(void)
{
	cpu_notifier(page_alloc_cpu_notify, 0);
}
