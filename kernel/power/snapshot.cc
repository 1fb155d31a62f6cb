// The hibernation image in memory: sets of page frames kept as radix trees of bitmap pages, the
// frames hibernation may never save, the preallocation of one copy frame per saveable frame, the
// atomic copy, and the image as a stream of pages going out and coming back in.
//
// Two invariants cross this file. A frame marked in both basic bitmaps (forbidden and free) was
// allocated by hibernation and is given back by swsusp_free, whichever path got it. While an
// image is loaded, the free bitmap instead marks the "unsafe" frames the image will overwrite:
// nothing that must survive until the last copy (restore records, safe pages, their chains) may
// live in one.
//
// No lock: everything here runs in the one task that holds pm_mutex with every other task
// frozen, or on one CPU with interrupts off (the copy); the bit operations are atomic all the
// same because the page allocator's free-mark refresh runs under the zone lock.
#include "power.h"

#include <norvo/bitops.h>
#include <norvo/bug.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/gfp.h>
#include <norvo/highmem.h>
#include <norvo/kernel.h>
#include <norvo/list.h>
#include <norvo/math64.h>
#include <norvo/memblock.h>
#include <norvo/mm.h>
#include <norvo/mmzone.h>
#include <norvo/nmi.h>
#include <norvo/printk.h>
#include <norvo/shrinker.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/swap.h>
#include <norvo/timekeeping.h>
#include <norvo/vmstat.h>

// Flags of the preallocation: it may sleep, and a refused page only ends the request.
#define GFP_IMAGE (GFP_KERNEL | __GFP_NOWARN)
// Pages kept free for the I/O that writes the image.
#define PAGES_FOR_IO 1024UL

// Passed as safe_needed. PG_SAFE makes the page getters skip frames that carry the free mark,
// which after mark_unsafe_pages means frames the image will overwrite.
enum { PG_ANY = 0, PG_SAFE = 1 };
// Passed when pages are freed. PG_UNSAFE_KEEP leaves the free mark standing, so a freed frame that
// the image will overwrite is still recognised as such when it is next allocated.
enum { PG_UNSAFE_KEEP = 0, PG_UNSAFE_CLEAR = 1 };

unsigned int nr_copy_pages;
unsigned int nr_meta_pages;
// Both maps are NULL until create_basic_memory_bitmaps has run. Until then the mark setters do
// nothing and the tests answer false.
struct memory_bitmap *forbidden_pages_map;
struct memory_bitmap *free_pages_map;
// When saving, the frames whose contents go into the image. When loading, the copy of the image's
// frame list that prepare_image makes in pages the image does not overwrite.
constinit struct memory_bitmap orig_bm = { LIST_HEAD_INIT(orig_bm.zones), NULL, {} };
// When saving, the frames that receive the copies. When loading, first the frames read from the
// PFN lists, then, if high memory is involved, the high frames set aside to hold loaded pages.
constinit struct memory_bitmap copy_bm = { LIST_HEAD_INIT(copy_bm.zones), NULL, {} };
unsigned long alloc_normal;
unsigned long alloc_highmem;
// Counts frames that get_image_page drew but could not use because the image will overwrite them.
// prepare_image subtracts them, since such frames are loaded in place and need neither a record
// nor a substitute page.
unsigned int allocated_unsafe_pages;
// Head of the records that pair a loaded low-memory page with the address it belongs at.
// get_buffer pushes at the front, so the list runs in reverse load order.
struct pbe *restore_pblist;

// The bounce page for high memory, and the header and PFN-list page of the stream.
static void *buffer;

// ---- page sources ---------------------------------------------------------------------------

#define LINKED_PAGE_DATA_SIZE (PAGE_SIZE - sizeof(void *))

struct linked_page {
	struct linked_page *next;
	char data[LINKED_PAGE_DATA_SIZE];
};
static_assert(sizeof(struct linked_page) == PAGE_SIZE);

// Returns a zeroed page marked in both maps, or NULL. The zeroing matters to callers: bitmap
// leaves start with no bit set and inner tree nodes start with no child.
static void *get_image_page(gfp_t gfp_mask, int safe_needed)
{
	void *res = (void *)get_zeroed_page(gfp_mask);

	// An unsafe page is kept (forbidden, so swsusp_free does not see it as ours to give back)
	// rather than freed: the allocator would only hand it out again.
	if (safe_needed)
		while (res && swsusp_page_is_free(virt_to_page(res))) {
			// The frame already carries the free mark, so this puts it in both maps. get_buffer
			// later takes that pair of marks to mean that the image page can be read straight into
			// the frame.
			swsusp_set_page_forbidden(virt_to_page(res));
			allocated_unsafe_pages++;
			res = (void *)get_zeroed_page(gfp_mask);
		}
	if (res) {
		swsusp_set_page_forbidden(virt_to_page(res));
		swsusp_set_page_free(virt_to_page(res));
	}
	return res;
}

unsigned long get_safe_page(gfp_t gfp_mask)
{
	return (unsigned long)get_image_page(gfp_mask, PG_SAFE);
}

static struct page *alloc_image_page(gfp_t gfp_mask)
{
	struct page *page = alloc_page(gfp_mask);

	if (page) {
		swsusp_set_page_forbidden(page);
		swsusp_set_page_free(page);
	}
	return page;
}

// The marks must go before the page does. Once the allocator has the frame, somebody else may own
// it, and a leftover pair of marks would make swsusp_free release it a second time.
static void free_image_page(void *addr, int clear_nosave_free)
{
	struct page *page;

	BUG_ON(!addr);
	page = virt_to_page(addr);
	swsusp_unset_page_forbidden(page);
	if (clear_nosave_free)
		swsusp_unset_page_free(page);
	__free_page(page);
}

static void free_list_of_pages(struct linked_page *list, int clear_page_nosave)
{
	while (list) {
		// The link is stored in the page being freed, so it has to be read first.
		struct linked_page *lp = list->next;

		free_image_page(list, clear_page_nosave);
		list = lp;
	}
}

// Small records carved out of whole pages that are only ever freed together.
struct chain_allocator {
	struct linked_page *chain;
	// Bytes handed out from the newest page only. Space left at the end of older pages is not used
	// again.
	unsigned int used_space;
	gfp_t gfp_mask;
	int safe_needed;
};

static void chain_init(struct chain_allocator *ca, gfp_t gfp_mask, int safe_needed)
{
	ca->chain = NULL;
	// Starting out as full makes the first chain_alloc fetch a page, so no separate test for an
	// empty chain is needed.
	ca->used_space = LINKED_PAGE_DATA_SIZE;
	ca->gfp_mask = gfp_mask;
	ca->safe_needed = safe_needed;
}

// Hands out zeroed records from the front of the newest page. Size must not exceed
// LINKED_PAGE_DATA_SIZE, and there is no rounding for alignment. With 4092 data bytes and 12-byte
// records, a page serves 341 of them and the next call starts a new page. On NULL the chain is
// unchanged and still owns its earlier pages.
static void *chain_alloc(struct chain_allocator *ca, unsigned int size)
{
	void *ret;

	if (LINKED_PAGE_DATA_SIZE - ca->used_space < size) {
		struct linked_page *lp = (struct linked_page *)get_image_page(ca->gfp_mask,
									    ca->safe_needed);
		if (!lp)
			return NULL;
		lp->next = ca->chain;
		ca->chain = lp;
		ca->used_space = 0;
	}
	ret = ca->chain->data + ca->used_space;
	ca->used_space += size;
	return ret;
}

// ---- memory bitmaps -------------------------------------------------------------------------

static_assert(sizeof(struct rtree_node) == 12, "the metadata estimate counts 12 bytes a node");

struct mem_extent {
	struct list_head hook;
	unsigned long start;
	unsigned long end;
};

static void free_mem_extents(struct list_head *list)
{
	struct mem_extent *ext, *aux;

	list_for_each_entry_safe(ext, aux, list, hook) {
		list_del(&ext->hook);
		kfree(ext);
	}
}

// Sorted, disjoint extents covering every range; ranges that touch or overlap become one.
static int create_mem_extents(struct list_head *list, gfp_t gfp_mask,
			      const struct mem_range *ranges, unsigned int nr_ranges)
{
	INIT_LIST_HEAD(list);
	for (unsigned int i = 0; i < nr_ranges; i++) {
		unsigned long zone_start = ranges[i].start, zone_end = ranges[i].end;
		struct mem_extent *ext, *cur, *aux;

		// Finds the first extent that ends at or after the new start. If there is none, the loop
		// leaves ext standing for the list head, which is what the next test compares against.
		list_for_each_entry(ext, list, hook)
			if (zone_start <= ext->end)
				break;
		if (&ext->hook == list || zone_end < ext->start) {
			struct mem_extent *new_ext =
				(struct mem_extent *)kzalloc(sizeof(*new_ext), gfp_mask);

			if (!new_ext) {
				free_mem_extents(list);
				return -ENOMEM;
			}
			new_ext->start = zone_start;
			new_ext->end = zone_end;
			// Inserting before ext keeps the list sorted. When ext stands for the head, this
			// appends at the end.
			list_add_tail(&new_ext->hook, &ext->hook);
			continue;
		}
		if (zone_start < ext->start)
			ext->start = zone_start;
		if (zone_end > ext->end)
			ext->end = zone_end;
		cur = ext;
		// The grown extent may now reach its successors. With [0,10) and [20,30) on the list,
		// adding [8,20) first gives [0,20); that touches [20,30), which is folded in and freed,
		// leaving [0,30).
		list_for_each_entry_safe_continue(cur, aux, list, hook) {
			if (ext->end < cur->start)
				break;
			if (ext->end < cur->end)
				ext->end = cur->end;
			list_del(&cur->hook);
			kfree(cur);
		}
	}
	return 0;
}

// Makes a tree node from a small chain record plus a whole page for its data. Appending to the
// list matters for leaves: blocks are added in ascending order, so the leaf list is in frame order
// and the walks can follow it without the tree.
static struct rtree_node *alloc_rtree_node(gfp_t gfp_mask, int safe_needed,
					   struct chain_allocator *ca, struct list_head *list)
{
	struct rtree_node *node =
		(struct rtree_node *)chain_alloc(ca, sizeof(struct rtree_node));

	if (!node)
		return NULL;
	node->data = (unsigned long *)get_image_page(gfp_mask, safe_needed);
	if (!node->data)
		return NULL;
	list_add_tail(&node->list, list);
	return node;
}

// Appends the next leaf to the zone's tree. Leaves must be added in order, because the position
// comes from zone->blocks. Block 0 needs no inner level, so the root is the leaf itself; block 1
// needs one level, so a new root is put above the old one first.
static int add_rtree_block(struct mem_zone_bm_rtree *zone, gfp_t gfp_mask, int safe_needed,
			   struct chain_allocator *ca)
{
	struct rtree_node *node, *block, **dst;
	unsigned int levels_needed = 0, block_nr = zone->blocks;

	while (block_nr) {
		levels_needed++;
		block_nr >>= BM_RTREE_LEVEL_SHIFT;
	}
	while ((unsigned int)zone->levels < levels_needed) {
		node = alloc_rtree_node(gfp_mask, safe_needed, ca, &zone->nodes);
		if (!node)
			return -ENOMEM;
		// The old root becomes child 0 of the new one. Every block added so far has index 0 at the
		// new top level, so earlier lookups still arrive at the same leaves.
		node->data[0] = (unsigned long)zone->rtree;
		zone->rtree = node;
		zone->levels += 1;
	}

	block = alloc_rtree_node(gfp_mask, safe_needed, ca, &zone->leaves);
	if (!block)
		return -ENOMEM;

	node = zone->rtree;
	dst = &zone->rtree;
	block_nr = zone->blocks;
	// Walks down from the root, keeping in dst the slot the last step came through. Missing inner
	// nodes are filled in on the way, and dst ends at the slot for the new leaf. With no levels
	// the loop does not run and dst is still the root pointer.
	for (int i = zone->levels; i > 0; i--) {
		unsigned int index;

		if (!node) {
			node = alloc_rtree_node(gfp_mask, safe_needed, ca, &zone->nodes);
			if (!node)
				return -ENOMEM;
			*dst = node;
		}
		index = (block_nr >> ((i - 1) * BM_RTREE_LEVEL_SHIFT)) & (BM_ENTRIES_PER_LEVEL - 1);
		// Inner pages hold pointers to node records, not to the children's data pages.
		dst = (struct rtree_node **)&node->data[index];
		node = *dst;
	}
	zone->blocks += 1;
	*dst = block;
	return 0;
}

// Frees the data pages only. The node records and the zone record live in the chain pages, which
// must still be allocated while these lists are walked.
static void free_zone_bm_rtree(struct mem_zone_bm_rtree *zone, int clear_nosave_free)
{
	struct rtree_node *node;

	list_for_each_entry(node, &zone->nodes, list)
		free_image_page(node->data, clear_nosave_free);
	list_for_each_entry(node, &zone->leaves, list)
		free_image_page(node->data, clear_nosave_free);
}

// A node whose page could not be had is never put on a list, so freeing frees only pages.
static struct mem_zone_bm_rtree *create_zone_bm_rtree(gfp_t gfp_mask, int safe_needed,
						      struct chain_allocator *ca,
						      unsigned long start, unsigned long end)
{
	struct mem_zone_bm_rtree *zone;
	unsigned long nr_blocks;

	zone = (struct mem_zone_bm_rtree *)chain_alloc(ca, sizeof(struct mem_zone_bm_rtree));
	if (!zone)
		return NULL;
	INIT_LIST_HEAD(&zone->nodes);
	INIT_LIST_HEAD(&zone->leaves);
	zone->start_pfn = start;
	zone->end_pfn = end;
	zone->rtree = NULL;
	zone->levels = 0;
	zone->blocks = 0;
	// One leaf covers 32768 frames, so an extent of 40000 frames gets two, the second used only in
	// part.
	nr_blocks = DIV_ROUND_UP(end - start, BM_BITS_PER_BLOCK);
	for (unsigned long i = 0; i < nr_blocks; i++) {
		if (add_rtree_block(zone, gfp_mask, safe_needed, ca)) {
			// The zone is not on the bitmap's list yet, so the caller's cleanup would miss these
			// pages. Its record stays in the chain and goes when the caller frees that.
			free_zone_bm_rtree(zone, PG_UNSAFE_CLEAR);
			return NULL;
		}
	}
	return zone;
}

// Puts the cursor before the first frame. Needed before every full walk, since lookups and earlier
// walks leave it elsewhere. An empty bitmap gets a NULL zone, which memory_bm_next_pfn answers
// with BM_END_OF_MAP.
void memory_bm_position_reset(struct memory_bitmap *bm)
{
	if (list_empty(&bm->zones)) {
		bm->cur.zone = NULL;
		bm->cur.node = NULL;
	} else {
		bm->cur.zone = list_first_entry(&bm->zones, struct mem_zone_bm_rtree, list);
		bm->cur.node = list_first_entry(&bm->cur.zone->leaves, struct rtree_node, list);
	}
	// This is an offset from the start of the zone, not an absolute frame number.
	bm->cur.node_pfn = 0;
	bm->cur.node_bit = 0;
}

void memory_bm_free(struct memory_bitmap *bm, int clear_nosave_free)
{
	struct mem_zone_bm_rtree *zone;

	// The trees go before p_list, because the nodes being walked are stored in the p_list pages.
	list_for_each_entry(zone, &bm->zones, list)
		free_zone_bm_rtree(zone, clear_nosave_free);
	free_list_of_pages(bm->p_list, clear_nosave_free);
	bm->p_list = NULL;
	INIT_LIST_HEAD(&bm->zones);
	memory_bm_position_reset(bm);
}

// Builds one tree per merged extent and leaves the cursor at the start. On failure everything
// taken so far is given back and the bitmap is left empty. The ranges may come unsorted and
// overlapping, since create_mem_extents sorts them out.
int memory_bm_create_ranges(struct memory_bitmap *bm, gfp_t gfp_mask, int safe_needed,
			    const struct mem_range *ranges, unsigned int nr_ranges)
{
	struct chain_allocator ca;
	struct list_head mem_extents;
	struct mem_extent *ext;
	int error;

	chain_init(&ca, gfp_mask, safe_needed);
	INIT_LIST_HEAD(&bm->zones);
	bm->p_list = NULL;
	error = create_mem_extents(&mem_extents, gfp_mask, ranges, nr_ranges);
	if (error)
		return error;
	list_for_each_entry(ext, &mem_extents, hook) {
		struct mem_zone_bm_rtree *zone =
			create_zone_bm_rtree(gfp_mask, safe_needed, &ca, ext->start, ext->end);

		if (!zone) {
			error = -ENOMEM;
			// The chain has to be handed over before memory_bm_free, which releases only what the
			// bitmap itself points to.
			bm->p_list = ca.chain;
			memory_bm_free(bm, PG_UNSAFE_CLEAR);
			goto out;
		}
		list_add_tail(&zone->list, &bm->zones);
	}
	bm->p_list = ca.chain;
	memory_bm_position_reset(bm);
out:
	// The extents served only to shape the trees and come from kmalloc, so they are released on
	// success and failure alike.
	free_mem_extents(&mem_extents);
	return error;
}

int memory_bm_create(struct memory_bitmap *bm, gfp_t gfp_mask, int safe_needed)
{
	struct mem_range ranges[MAX_NR_ZONES];
	unsigned int n = 0;
	struct zone *zone;

	for_each_populated_zone(zone) {
		if (n == ARRAY_SIZE(ranges))
			break;
		ranges[n].start = zone->zone_start_pfn;
		ranges[n].end = zone_end_pfn(zone);
		n++;
	}
	return memory_bm_create_ranges(bm, gfp_mask, safe_needed, ranges, n);
}

// Finds the leaf and bit for a frame, trying the cursor's zone and leaf before the list and the
// tree. Returns -EFAULT for a frame outside every extent and then leaves the cursor alone.
int memory_bm_find_bit(struct memory_bitmap *bm, unsigned long pfn, void **addr,
		       unsigned int *bit_nr)
{
	struct mem_zone_bm_rtree *curr, *zone = bm->cur.zone;
	struct rtree_node *node;

	if (zone && pfn >= zone->start_pfn && pfn < zone->end_pfn)
		goto zone_found;
	zone = NULL;
	list_for_each_entry(curr, &bm->zones, list) {
		if (pfn >= curr->start_pfn && pfn < curr->end_pfn) {
			zone = curr;
			break;
		}
	}
	if (!zone)
		return -EFAULT;

zone_found:
	// The cached leaf is only the right one inside the same extent: another extent's leaf of
	// the same offset covers other frames.
	node = bm->cur.node;
	if (zone == bm->cur.zone &&
	    ((pfn - zone->start_pfn) & ~(BM_BITS_PER_BLOCK - 1)) == bm->cur.node_pfn)
		goto node_found;

	node = zone->rtree;
	{
		unsigned long block_nr = (pfn - zone->start_pfn) / BM_BITS_PER_BLOCK;

		for (int i = zone->levels; i > 0; i--) {
			unsigned int index = (block_nr >> ((i - 1) * BM_RTREE_LEVEL_SHIFT)) &
					     (BM_ENTRIES_PER_LEVEL - 1);

			BUG_ON(node->data[index] == 0);
			node = (struct rtree_node *)node->data[index];
		}
	}

node_found:
	// A lookup moves the cursor but not node_bit. A walk over the same bitmap therefore keeps its
	// place only if the frames looked up in between lie in the leaf the walk is in.
	bm->cur.zone = zone;
	bm->cur.node = node;
	// With a zone starting at 4096, frame 40000 has offset 35904: node_pfn becomes 32768 and the
	// bit number 3136.
	bm->cur.node_pfn = (pfn - zone->start_pfn) & ~(BM_BITS_PER_BLOCK - 1);
	*addr = node->data;
	*bit_nr = (pfn - zone->start_pfn) & (BM_BITS_PER_BLOCK - 1);
	return 0;
}

// Halts the kernel for a frame the bitmap does not cover. Callers with frame numbers they cannot
// vouch for must ask memory_bm_pfn_present first.
static noinline unsigned long *bm_find_word(struct memory_bitmap *bm, unsigned long pfn)
{
	void *addr;
	unsigned int bit;
	int error = memory_bm_find_bit(bm, pfn, &addr, &bit);

	BUG_ON(error);
	return (unsigned long *)addr;
}

// The walks over every frame in order ask for the block the cursor already holds 32768 times
// in a row: that answer needs no call (a snapshot asks a few million times).
static __always_inline unsigned long *bm_word_of(struct memory_bitmap *bm, unsigned long pfn,
						 unsigned int *bit_nr)
{
	const struct mem_zone_bm_rtree *zone = bm->cur.zone;
	unsigned long *word;

	if (zone && pfn >= zone->start_pfn && pfn < zone->end_pfn &&
	    ((pfn - zone->start_pfn) & ~(BM_BITS_PER_BLOCK - 1)) == bm->cur.node_pfn) {
		word = bm->cur.node->data;
	} else {
		// The search leaves its block in the cursor.
		word = bm_find_word(bm, pfn);
		zone = bm->cur.zone;
	}
	*bit_nr = (pfn - zone->start_pfn) & (BM_BITS_PER_BLOCK - 1);
	return word;
}

void memory_bm_set_bit(struct memory_bitmap *bm, unsigned long pfn)
{
	unsigned int bit;
	unsigned long *word = bm_word_of(bm, pfn, &bit);

	set_bit(bit, word);
}

void memory_bm_clear_bit(struct memory_bitmap *bm, unsigned long pfn)
{
	unsigned int bit;
	unsigned long *word = bm_word_of(bm, pfn, &bit);

	clear_bit(bit, word);
}

int memory_bm_test_bit(struct memory_bitmap *bm, unsigned long pfn)
{
	unsigned int bit;
	unsigned long *word = bm_word_of(bm, pfn, &bit);

	return test_bit(bit, word);
}

static bool memory_bm_pfn_present(struct memory_bitmap *bm, unsigned long pfn)
{
	void *addr;
	unsigned int bit;

	return !memory_bm_find_bit(bm, pfn, &addr, &bit);
}

// Clears the bit that memory_bm_next_pfn returned last, without a lookup. It is valid only right
// after such a call on the same bitmap that did return a frame.
void memory_bm_clear_current(struct memory_bitmap *bm)
{
	// node_bit is where the next search starts, one past the last hit: after bit 5 was found it
	// holds 6.
	int bit = bm->cur.node_bit - 1;

	if (bit < 0)
		bit = 0;
	clear_bit(bit, bm->cur.node->data);
}

// Moves the cursor to the next leaf, or to the first leaf of the next zone. At the very end it
// returns false and leaves the cursor where it is, so further calls of memory_bm_next_pfn keep
// answering BM_END_OF_MAP.
static bool rtree_next_node(struct memory_bitmap *bm)
{
	if (!list_is_last(&bm->cur.node->list, &bm->cur.zone->leaves)) {
		bm->cur.node = list_entry(bm->cur.node->list.next, struct rtree_node, list);
		bm->cur.node_pfn += BM_BITS_PER_BLOCK;
		bm->cur.node_bit = 0;
		touch_softlockup_watchdog();
		return true;
	}
	if (!list_is_last(&bm->cur.zone->list, &bm->zones)) {
		bm->cur.zone = list_entry(bm->cur.zone->list.next, struct mem_zone_bm_rtree, list);
		bm->cur.node = list_first_entry(&bm->cur.zone->leaves, struct rtree_node, list);
		bm->cur.node_pfn = 0;
		bm->cur.node_bit = 0;
		return true;
	}
	return false;
}

// Returns set frames in ascending order, one per call, resuming from the cursor. Bits may be
// cleared during the walk as long as the cursor's leaf does not change.
unsigned long memory_bm_next_pfn(struct memory_bitmap *bm)
{
	if (!bm->cur.zone)
		return BM_END_OF_MAP;
	do {
		unsigned long pages = bm->cur.zone->end_pfn - bm->cur.zone->start_pfn;
		// The last leaf of a zone may be used only in part: for 40000 frames the second leaf is
		// searched over 7232 bits, not 32768.
		unsigned long bits = min(pages - bm->cur.node_pfn, BM_BITS_PER_BLOCK);
		unsigned long bit = find_next_bit(bm->cur.node->data, bits, bm->cur.node_bit);

		if (bit < bits) {
			bm->cur.node_bit = bit + 1;
			return bm->cur.zone->start_pfn + bm->cur.node_pfn + bit;
		}
	} while (rtree_next_node(bm));
	return BM_END_OF_MAP;
}

// Estimates the pages two bitmaps need for a zone, matching orig_bm and copy_bm. For 262144
// frames: 8 leaves, 1 page for their 12-byte records and 1 inner page make 10, doubled to 20.
unsigned int snapshot_additional_pages(struct zone *zone)
{
	unsigned int rtree, nodes;

	rtree = nodes = DIV_ROUND_UP(zone->spanned_pages, BM_BITS_PER_BLOCK);
	rtree += DIV_ROUND_UP(rtree * sizeof(struct rtree_node), LINKED_PAGE_DATA_SIZE);
	while (nodes > 1) {
		nodes = DIV_ROUND_UP(nodes, BM_ENTRIES_PER_LEVEL);
		rtree += nodes;
	}
	return 2 * rtree;
}

// ---- no-save regions and the basic bitmaps --------------------------------------------------

struct nosave_region {
	struct list_head list;
	unsigned long start_pfn;
	unsigned long end_pfn;
};

static LIST_HEAD(nosave_regions);

// Records a range of frames whose contents must stay out of the image; an empty or reversed range
// is ignored. Only a range starting exactly where the last recorded one ends is merged, so ranges
// reported in ascending order keep the list short.
void __register_nosave_region(unsigned long start_pfn, unsigned long end_pfn, int use_kmalloc)
{
	struct nosave_region *region;

	if (start_pfn >= end_pfn)
		return;
	if (!list_empty(&nosave_regions)) {
		region = list_last_entry(&nosave_regions, struct nosave_region, list);
		if (region->end_pfn == start_pfn) {
			region->end_pfn = end_pfn;
			goto report;
		}
	}
	// The boot allocator is only ours until the page allocator has taken memory over.
	if (use_kmalloc || slab_is_available())
		region = (struct nosave_region *)kmalloc(sizeof(*region), GFP_KERNEL);
	else
		region = (struct nosave_region *)memblock_virt_alloc(sizeof(*region), 0);
	if (!region) {
		pr_err("PM: No memory to record nosave region [mem %#010llx-%#010llx]\n",
		       (unsigned long long)start_pfn << PAGE_SHIFT,
		       ((unsigned long long)end_pfn << PAGE_SHIFT) - 1);
		return;
	}
	region->start_pfn = start_pfn;
	region->end_pfn = end_pfn;
	list_add_tail(&region->list, &nosave_regions);
report:
	pr_info("PM: Registered nosave memory: [mem %#010llx-%#010llx]\n",
		(unsigned long long)start_pfn << PAGE_SHIFT,
		((unsigned long long)end_pfn << PAGE_SHIFT) - 1);
}

// The NULL test lets the page helpers run before the basic bitmaps exist, which happens while
// those bitmaps are themselves being built.
#define DEFINE_MARK(name, map, op)                                                     \
	void name(struct page *page)                                                   \
	{                                                                              \
		if (map)                                                               \
			op(map, page_to_pfn(page));                                    \
	}
DEFINE_MARK(swsusp_set_page_free, free_pages_map, memory_bm_set_bit)
DEFINE_MARK(swsusp_unset_page_free, free_pages_map, memory_bm_clear_bit)
DEFINE_MARK(swsusp_set_page_forbidden, forbidden_pages_map, memory_bm_set_bit)
DEFINE_MARK(swsusp_unset_page_forbidden, forbidden_pages_map, memory_bm_clear_bit)
#undef DEFINE_MARK

bool swsusp_page_is_free(struct page *page)
{
	return free_pages_map ? memory_bm_test_bit(free_pages_map, page_to_pfn(page)) : false;
}

bool swsusp_page_is_forbidden(struct page *page)
{
	return forbidden_pages_map ? memory_bm_test_bit(forbidden_pages_map, page_to_pfn(page))
				   : false;
}

// Sets only the forbidden mark. Without the free mark these frames are left out of the image, yet
// swsusp_free does not take them for its own.
static void mark_nosave_pages(struct memory_bitmap *bm)
{
	struct nosave_region *region;

	list_for_each_entry(region, &nosave_regions, list) {
		pr_debug("PM: Marking nosave pages: [mem %#010llx-%#010llx]\n",
			 (unsigned long long)region->start_pfn << PAGE_SHIFT,
			 ((unsigned long long)region->end_pfn << PAGE_SHIFT) - 1);
		// Regions may include holes or frames outside every zone, and setting a bit the bitmap
		// does not cover would halt the kernel.
		for (unsigned long pfn = region->start_pfn; pfn < region->end_pfn; pfn++)
			if (pfn_valid(pfn) && memory_bm_pfn_present(bm, pfn))
				memory_bm_set_bit(bm, pfn);
	}
}

// Must succeed before any image work, since ownership is tracked in these two maps. Calling it
// again while both exist does nothing and returns 0; having just one of them is treated as a
// broken state.
int create_basic_memory_bitmaps(void)
{
	struct memory_bitmap *bm1, *bm2;
	int error;

	if (forbidden_pages_map && free_pages_map)
		return 0;
	BUG_ON(forbidden_pages_map || free_pages_map);

	bm1 = (struct memory_bitmap *)kzalloc(sizeof(*bm1), GFP_KERNEL);
	if (!bm1)
		return -ENOMEM;
	error = memory_bm_create(bm1, GFP_KERNEL, PG_ANY);
	if (error)
		goto free_first_object;
	bm2 = (struct memory_bitmap *)kzalloc(sizeof(*bm2), GFP_KERNEL);
	if (!bm2)
		goto free_first_bitmap;
	error = memory_bm_create(bm2, GFP_KERNEL, PG_ANY);
	if (error)
		goto free_second_object;

	// Published only once both are complete. The bitmaps' own pages were thus allocated without
	// marks, and swsusp_free cannot release them from under the walk.
	forbidden_pages_map = bm1;
	free_pages_map = bm2;
	mark_nosave_pages(forbidden_pages_map);
	pr_debug("PM: Basic memory bitmaps created\n");
	return 0;

free_second_object:
	kfree(bm2);
free_first_bitmap:
	memory_bm_free(bm1, PG_UNSAFE_CLEAR);
free_first_object:
	kfree(bm1);
	return -ENOMEM;
}

void free_basic_memory_bitmaps(void)
{
	struct memory_bitmap *bm1, *bm2;

	if (WARN_ON(!(forbidden_pages_map && free_pages_map)))
		return;
	bm1 = forbidden_pages_map;
	bm2 = free_pages_map;
	// The pointers are cleared first, because freeing a page also clears its marks, and that would
	// otherwise write into the bitmap being taken apart.
	forbidden_pages_map = NULL;
	free_pages_map = NULL;
	memory_bm_free(bm1, PG_UNSAFE_CLEAR);
	kfree(bm1);
	memory_bm_free(bm2, PG_UNSAFE_CLEAR);
	kfree(bm2);
	pr_debug("PM: Basic memory bitmaps freed\n");
}

// ---- saveable frames ------------------------------------------------------------------------

static unsigned int count_free_highmem_pages(void)
{
	struct zone *zone;
	unsigned int cnt = 0;

	for_each_populated_zone(zone)
		if (is_highmem(zone))
			cnt += zone_page_state(zone, NR_FREE_PAGES);
	return cnt;
}

static struct page *saveable_highmem_page(struct zone *zone, unsigned long pfn)
{
	struct page *page;

	if (!pfn_valid(pfn))
		return NULL;
	page = pfn_to_page(pfn);
	// The spans of two zones can overlap. Accepting a frame only for its own zone keeps it from
	// being counted twice.
	if (page_zone(page) != zone)
		return NULL;
	BUG_ON(!PageHighMem(page));
	// Frames marked forbidden include the copy frames hibernation allocated, so the image does not
	// try to save itself. Unlike in low memory, every reserved high frame is left out.
	if (swsusp_page_is_forbidden(page) || swsusp_page_is_free(page) || PageReserved(page))
		return NULL;
	return page;
}

static struct page *saveable_page(struct zone *zone, unsigned long pfn)
{
	struct page *page;

	if (!pfn_valid(pfn))
		return NULL;
	page = pfn_to_page(pfn);
	if (page_zone(page) != zone)
		return NULL;
	BUG_ON(PageHighMem(page));
	if (swsusp_page_is_forbidden(page) || swsusp_page_is_free(page))
		return NULL;
	// Reserved low frames are saved as a rule, as they can hold kernel code and data; only those
	// that pfn_is_nosave names are left out.
	if (PageReserved(page) && pfn_is_nosave(pfn))
		return NULL;
	return page;
}

// Counts the saveable frames of high or low memory. The answer holds only for the moment: each
// allocation or release changes it, which is why the callers count again after allocating.
static unsigned int count_pages(bool highmem)
{
	struct zone *zone;
	unsigned int n = 0;

	for_each_populated_zone(zone) {
		if ((bool)is_highmem(zone) != highmem)
			continue;
		// Brings the free marks up to date, since the tests below rely on them to leave out free
		// frames.
		mark_free_pages(zone);
		for (unsigned long pfn = zone->zone_start_pfn; pfn < zone_end_pfn(zone); pfn++)
			if (highmem ? saveable_highmem_page(zone, pfn) != NULL
				    : saveable_page(zone, pfn) != NULL)
				n++;
	}
	return n;
}

unsigned int count_highmem_pages(void)
{
	return count_pages(true);
}

unsigned int count_data_pages(void)
{
	return count_pages(false);
}

// ---- preallocation --------------------------------------------------------------------------

unsigned long hibernate_image_size_default(unsigned long ram_pages)
{
	// The product is formed in 64 bits because unsigned long has 32 here. 262144 pages give 104857
	// * 4096 = 429494272 bytes; 3145728 pages give 5153959936, which is over the limit and is
	// clamped.
	u64 bytes = (u64)(ram_pages * 2ULL / 5) * PAGE_SIZE;

	// Above 10 GB of RAM the product does not fit the variable: the largest size stands for
	// "as large as it gets", which is what two fifths of such a machine means here.
	return bytes > ULONG_MAX ? ULONG_MAX : (unsigned long)bytes;
}

// Works out the largest image that fits. Each saved frame needs a second frame for its copy, hence
// the halving. With count 100000, meta 76 and 1 MB reserved: (100000 - 76 - 1024) / 2 = 49450,
// less 2 * 256, gives 48938. On failure max_size is not written.
int hibernate_max_image_pages(unsigned long count, unsigned long meta,
			      unsigned long reserved_bytes, unsigned long *max_size)
{
	// Rounds up by testing the remainder; adding PAGE_SIZE - 1 first could wrap for a very large
	// setting.
	unsigned long reserve = 2 * (reserved_bytes / PAGE_SIZE + !!(reserved_bytes % PAGE_SIZE));
	unsigned long half;

	// Both subtractions are checked: the reserve is user-writable and the metadata grows with
	// the zones, and a wrapped result would ask for more pages than the machine has.
	if (count <= meta || count - meta <= PAGES_FOR_IO)
		return -ENOMEM;
	half = (count - meta - PAGES_FOR_IO) / 2;
	if (half <= reserve)
		return -ENOMEM;
	*max_size = half - reserve;
	return 0;
}

// Takes up to nr_pages frames, enters them in copy_bm and stops at the first refusal. The return
// value may be short, and callers must compare it with what they asked for.
static unsigned long preallocate_image_pages(unsigned long nr_pages, gfp_t mask)
{
	unsigned long nr_alloc = 0;

	while (nr_pages > 0) {
		struct page *page = alloc_image_page(mask);

		if (!page)
			break;
		memory_bm_set_bit(&copy_bm, page_to_pfn(page));
		// A request that allows high memory can be met from low memory, so the page itself decides
		// which counter goes up.
		if (PageHighMem(page))
			alloc_highmem++;
		else
			alloc_normal++;
		nr_pages--;
		nr_alloc++;
	}
	return nr_alloc;
}

static unsigned long preallocate_image_memory(unsigned long nr_pages, unsigned long avail_normal)
{
	unsigned long alloc;

	if (avail_normal <= alloc_normal)
		return 0;
	// avail_normal is a budget for all low-memory requests together. With 1000 available and 300
	// already taken, a request for 900 is cut to 700.
	alloc = avail_normal - alloc_normal;
	if (nr_pages < alloc)
		alloc = nr_pages;
	return preallocate_image_pages(alloc, GFP_IMAGE);
}

static unsigned long preallocate_image_highmem(unsigned long nr_pages)
{
	return preallocate_image_pages(nr_pages, GFP_IMAGE | __GFP_HIGHMEM);
}

// Takes high memory's proportional share of a request: for 1000 pages, with 250 of 1000 frames in
// high memory, it asks for 250. The product needs 64 bits, and total must not be zero.
static unsigned long preallocate_highmem_fraction(unsigned long nr_pages, unsigned long highmem,
						  unsigned long total)
{
	u64 alloc = (u64)nr_pages * highmem;

	return preallocate_image_highmem((unsigned long)div_u64(alloc, total));
}

// Saveable frames less what reclaim could drop or write out; the image cannot be smaller.
static unsigned long minimum_image_size(unsigned long saveable)
{
	unsigned long size = global_page_state(NR_SLAB_RECLAIMABLE) +
			     global_page_state(NR_ACTIVE_ANON) + global_page_state(NR_INACTIVE_ANON) +
			     global_page_state(NR_ACTIVE_FILE) + global_page_state(NR_INACTIVE_FILE);
	unsigned long mapped = global_page_state(NR_FILE_MAPPED);

	// Mapped file pages are not counted as reclaimable. With 1000 saveable, 600 on these lists and
	// 100 mapped, the minimum is 1000 - 500 = 500.
	size = size > mapped ? size - mapped : 0;
	return saveable <= size ? 0 : saveable - size;
}

static void hibernate_shrink_memory(unsigned long nr_pages)
{
	unsigned long reclaimed = 0;

	while (reclaimed < nr_pages) {
		unsigned long progress = shrink_all_memory(nr_pages - reclaimed);

		// Reclaim that makes no progress ends the loop, which could otherwise run forever. The
		// target is thus a wish, and the caller goes on with whatever was freed.
		if (!progress)
			break;
		reclaimed += progress;
	}
}

// Releases copy frames beyond what the saveable frames now need, as reclaim may have shrunk that
// number. High frames can also stand in for missing low ones: with 100 data pages and 80 low
// copies, the 20 missing are added to the high-memory need.
static unsigned long free_unnecessary_pages(void)
{
	unsigned long save, to_free_normal, to_free_highmem, free = 0;

	save = count_data_pages();
	if (alloc_normal >= save) {
		to_free_normal = alloc_normal - save;
		save = 0;
	} else {
		to_free_normal = 0;
		save -= alloc_normal;
	}
	save += count_highmem_pages();
	if (alloc_highmem >= save) {
		to_free_highmem = alloc_highmem - save;
	} else {
		// High memory falls short, so surplus low frames must cover the rest. With 100 data and 50
		// high pages, 130 low and 40 high copies, 30 low ones look spare, but 10 are needed here
		// and only 20 are freed.
		to_free_highmem = 0;
		save -= alloc_highmem;
		to_free_normal = to_free_normal > save ? to_free_normal - save : 0;
	}

	memory_bm_position_reset(&copy_bm);
	while (to_free_normal > 0 || to_free_highmem > 0) {
		unsigned long pfn = memory_bm_next_pfn(&copy_bm);
		struct page *page;

		if (WARN_ON(pfn == BM_END_OF_MAP))
			break;
		page = pfn_to_page(pfn);
		if (PageHighMem(page)) {
			if (!to_free_highmem)
				continue;
			to_free_highmem--;
			alloc_highmem--;
		} else {
			if (!to_free_normal)
				continue;
			to_free_normal--;
			alloc_normal--;
		}
		// Must leave copy_bm before being freed, or the copy would later write into a frame that
		// belongs to someone else. The bit lies in the cursor's current leaf, so the walk is not
		// disturbed.
		memory_bm_clear_bit(&copy_bm, pfn);
		swsusp_unset_page_forbidden(page);
		swsusp_unset_page_free(page);
		__free_page(page);
		free++;
	}
	return free;
}

// Allocates the copy frames while sleeping and reclaim are still possible. Taking many pages is
// also how the image is shrunk: each page taken pushes other contents out of memory. The surplus
// is given back at the end, and on failure swsusp_free undoes everything.
int hibernate_preallocate_memory(void)
{
	struct zone *zone;
	unsigned long saveable, size, max_size, count, highmem, pages = 0;
	unsigned long alloc, save_highmem, pages_highmem, avail_normal;
	u64 start, stop;

	pr_info("PM: Preallocating image memory... ");
	start = ktime_get_ns();

	if (memory_bm_create(&orig_bm, GFP_IMAGE, PG_ANY))
		goto err_out;
	if (memory_bm_create(&copy_bm, GFP_IMAGE, PG_ANY))
		goto err_out;
	alloc_normal = 0;
	alloc_highmem = 0;

	save_highmem = count_highmem_pages();
	saveable = count_data_pages();
	count = saveable;
	saveable += save_highmem;
	highmem = save_highmem;
	size = 0;
	// From here count covers low memory and highmem covers high memory, each as saveable plus free
	// frames; size gathers the bitmap overhead.
	for_each_populated_zone(zone) {
		size += snapshot_additional_pages(zone);
		if (is_highmem(zone))
			highmem += zone_page_state(zone, NR_FREE_PAGES);
		else
			count += zone_page_state(zone, NR_FREE_PAGES);
	}
	avail_normal = count;
	count += highmem;
	// Clamped at 0 when the reserves exceed the total, and hibernate_max_image_pages then reports
	// the shortage.
	count = count > totalreserve_pages ? count - totalreserve_pages : 0;

	if (hibernate_max_image_pages(count, size, reserved_size, &max_size))
		goto err_out;
	size = image_size / PAGE_SIZE + !!(image_size % PAGE_SIZE);
	if (size > max_size)
		size = max_size;

	// Memory enough for a copy of everything: no reason to shrink anything.
	if (size >= saveable) {
		pages = preallocate_image_highmem(save_highmem);
		pages += preallocate_image_memory(saveable - pages, avail_normal);
		goto out;
	}

	pages = minimum_image_size(saveable);
	// The frames that cannot be reclaimed are all assumed to sit in low memory, which lowers the
	// budget for low-memory requests.
	avail_normal = avail_normal > pages ? avail_normal - pages : 0;
	if (size < pages)
		size = min(pages, max_size);

	hibernate_shrink_memory(saveable - size);

	// Half of high memory goes first, so that the low-memory request below is what pushes the
	// image down to its size; low memory is then topped up from high memory if it runs short.
	pages_highmem = preallocate_image_highmem(highmem / 2);
	// To leave at most max_size frames in use, everything above that must be taken; the
	// high-memory pages already held count towards it.
	alloc = count - max_size;
	alloc = alloc > pages_highmem ? alloc - pages_highmem : 0;
	pages = preallocate_image_memory(alloc, avail_normal);
	if (pages < alloc) {
		// Low memory ran short, so the remainder must come from high memory. Failing here is
		// final, since the image could not be brought down to max_size.
		alloc -= pages;
		pages += pages_highmem;
		pages_highmem = preallocate_image_highmem(alloc);
		if (pages_highmem < alloc)
			goto err_out;
		pages += pages_highmem;
		alloc = count - pages > size ? (count - pages) - size : 0;
		pages += preallocate_image_highmem(alloc);
	} else {
		// max_size has been reached, and these requests go on towards the wanted size. With
		// max_size 1000 and size 600, 400 more pages are asked for. They are optional, so a
		// shortfall is accepted.
		alloc = max_size - size;
		// From here size no longer means the image size but the number of pages each request
		// obtained.
		size = preallocate_highmem_fraction(alloc, highmem, count);
		pages_highmem += size;
		alloc -= size;
		size = preallocate_image_memory(alloc, avail_normal);
		pages_highmem += preallocate_image_highmem(alloc - size);
		pages += pages_highmem + size;
	}

out:
	pages -= free_unnecessary_pages();
	stop = ktime_get_ns();
	pr_cont("done (allocated %lu pages)\n", pages);
	swsusp_show_speed(start, stop, pages, "Allocated");
	return 0;

err_out:
	pr_cont("\n");
	swsusp_free();
	return -ENOMEM;
}

// ---- the atomic copy ------------------------------------------------------------------------

// Low-memory frames needed for the high-memory frames that high memory cannot hold.
static unsigned int count_pages_for_highmem(unsigned int nr_highmem)
{
	unsigned int free_highmem = count_free_highmem_pages() + alloc_highmem;

	return free_highmem >= nr_highmem ? 0 : nr_highmem - free_highmem;
}

// Checks that low memory can hold its own copies plus the high pages that high memory has no room
// for, and still leave PAGES_FOR_IO. The low pages already preallocated count as available.
static bool enough_free_mem(unsigned int nr_pages, unsigned int nr_highmem)
{
	struct zone *zone;
	unsigned int free = alloc_normal;

	for_each_populated_zone(zone)
		if (!is_highmem(zone))
			free += zone_page_state(zone, NR_FREE_PAGES);
	nr_pages += count_pages_for_highmem(nr_highmem);
	pr_debug("PM: Normal pages needed: %u + %lu, available pages: %u\n", nr_pages, PAGES_FOR_IO,
		 free);
	return free > nr_pages + PAGES_FOR_IO;
}

// Tops up the preallocated frames to one per page to save, without sleeping. On failure it has
// already called swsusp_free, so the preallocated pages are gone as well.
static int swsusp_alloc(struct memory_bitmap *copy, unsigned int nr_pages, unsigned int nr_highmem)
{
	if (nr_highmem > 0) {
		buffer = get_image_page(GFP_ATOMIC | __GFP_COLD, PG_ANY);
		if (!buffer)
			goto err_out;
		if (nr_highmem > alloc_highmem) {
			unsigned int want = nr_highmem - alloc_highmem;
			unsigned int free = count_free_highmem_pages();
			unsigned int to_alloc = min(free, want);

			for (unsigned int i = 0; i < to_alloc; i++) {
				struct page *page = alloc_image_page(GFP_ATOMIC | __GFP_HIGHMEM);

				if (!page)
					goto err_out;
				memory_bm_set_bit(copy, page_to_pfn(page));
			}
			// High pages without a high frame get a low one: if 30 are wanted and 10 are free, 20
			// are added to the low-memory need.
			nr_pages += want - to_alloc;
		}
	}
	// Counting nr_pages down to alloc_normal allocates just the difference: 120 needed and 100
	// held gives 20 rounds.
	while (nr_pages > alloc_normal) {
		struct page *page = alloc_image_page(GFP_ATOMIC | __GFP_COLD);

		if (!page)
			goto err_out;
		memory_bm_set_bit(copy, page_to_pfn(page));
		nr_pages--;
	}
	return 0;

err_out:
	swsusp_free();
	return -ENOMEM;
}

static void copy_data_page(unsigned long dst_pfn, unsigned long src_pfn)
{
	struct page *s_page = pfn_to_page(src_pfn), *d_page = pfn_to_page(dst_pfn);

	if (PageHighMem(s_page)) {
		void *src = kmap_atomic(s_page);
		void *dst = kmap_atomic(d_page);

		memcpy(dst, src, PAGE_SIZE);
		kunmap_atomic(dst);
		kunmap_atomic(src);
	} else if (PageHighMem(d_page)) {
		void *dst;

		// The source is read before the target is mapped. kmap_atomic changes kernel data itself,
		// and that data may lie in the frame being copied.
		memcpy(buffer, page_address(s_page), PAGE_SIZE);
		dst = kmap_atomic(d_page);
		memcpy(dst, buffer, PAGE_SIZE);
		kunmap_atomic(dst);
	} else {
		memcpy(page_address(d_page), page_address(s_page), PAGE_SIZE);
	}
}

// Marks every saveable frame first and copies afterwards, walking both bitmaps in step: the nth
// frame of orig goes to the nth frame of copy. snapshot_read_next depends on that order, as it
// sends frame numbers from one map and contents from the other.
static void copy_data_pages(struct memory_bitmap *copy, struct memory_bitmap *orig)
{
	struct zone *zone;

	for_each_populated_zone(zone) {
		bool high = is_highmem(zone);

		mark_free_pages(zone);
		for (unsigned long pfn = zone->zone_start_pfn; pfn < zone_end_pfn(zone); pfn++)
			if (high ? saveable_highmem_page(zone, pfn) != NULL
				 : saveable_page(zone, pfn) != NULL)
				memory_bm_set_bit(orig, pfn);
	}
	memory_bm_position_reset(orig);
	memory_bm_position_reset(copy);
	for (;;) {
		unsigned long pfn = memory_bm_next_pfn(orig);

		unsigned long copy_pfn;

		if (pfn == BM_END_OF_MAP)
			break;
		// One copy frame per saveable frame was allocated with interrupts off just before.
		copy_pfn = memory_bm_next_pfn(copy);
		BUG_ON(copy_pfn == BM_END_OF_MAP);
		copy_data_page(copy_pfn, pfn);
	}
}

int swsusp_save(void)
{
	unsigned int nr_pages, nr_highmem;

	pr_info("PM: Creating hibernation image:\n");
	drain_local_pages(NULL);
	nr_pages = count_data_pages();
	nr_highmem = count_highmem_pages();
	pr_info("PM: Need to copy %u pages\n", nr_pages + nr_highmem);

	if (!enough_free_mem(nr_pages, nr_highmem)) {
		pr_err("PM: Not enough free memory\n");
		return -ENOMEM;
	}
	if (swsusp_alloc(&copy_bm, nr_pages, nr_highmem)) {
		pr_err("PM: Memory allocation failed\n");
		return -ENOMEM;
	}

	// The allocations above refilled this CPU's lists from the free lists: those frames must
	// count as free again, or they would be saved.
	drain_local_pages(NULL);
	copy_data_pages(&copy_bm, &orig_bm);

	nr_pages += nr_highmem;
	nr_copy_pages = nr_pages;
	// A list page holds 1024 frame numbers of 4 bytes, so 1025 pages need 2 list pages.
	// image_counts_consistent checks the same relation on loading.
	nr_meta_pages = DIV_ROUND_UP(nr_pages * sizeof(unsigned long), PAGE_SIZE);
	pr_info("PM: Hibernation image created (%d pages copied)\n", nr_pages);
	return 0;
}

// ---- releasing --------------------------------------------------------------------------------

static struct highmem_pbe *highmem_pblist;
// Set only when the image has high-memory pages. It points at the caller's bitmap, whose cursor
// get_highmem_page_buffer advances with each frame it takes.
static struct memory_bitmap *safe_highmem_bm;
static unsigned int safe_highmem_pages;
// The high frame whose contents still sit in the shared buffer, or NULL. It must be written out
// before the buffer is filled again.
static struct page *last_highmem_page;
// Unused pages the image will not overwrite, linked through their own first word.
static struct linked_page *safe_pages_list;

// Releases every frame marked in both maps and resets the state of both saving and loading. It may
// be called at any stage, even with no basic bitmaps, when only the variables are reset. Pointers
// obtained from get_image_page are dead afterwards.
void swsusp_free(void)
{
	unsigned long fb_pfn, fr_pfn;

	if (!forbidden_pages_map || !free_pages_map)
		goto out;
	memory_bm_position_reset(forbidden_pages_map);
	memory_bm_position_reset(free_pages_map);
	for (;;) {
		fr_pfn = memory_bm_next_pfn(free_pages_map);
		fb_pfn = memory_bm_next_pfn(forbidden_pages_map);
		// Only frames marked in both maps are ours.
		while (fb_pfn != fr_pfn) {
			// Advances whichever walk is behind until both agree. With free marks 3, 5, 9 and
			// forbidden marks 5, 7, 9, the frames 5 and 9 are released. It relies on BM_END_OF_MAP
			// comparing above every frame number, so both walks finish together.
			if (fb_pfn < fr_pfn)
				fb_pfn = memory_bm_next_pfn(forbidden_pages_map);
			if (fr_pfn < fb_pfn)
				fr_pfn = memory_bm_next_pfn(free_pages_map);
		}
		if (fr_pfn == BM_END_OF_MAP || !pfn_valid(fr_pfn))
			break;
		memory_bm_clear_current(forbidden_pages_map);
		memory_bm_clear_current(free_pages_map);
		__free_page(pfn_to_page(fr_pfn));
	}

out:
	nr_copy_pages = 0;
	nr_meta_pages = 0;
	restore_pblist = NULL;
	buffer = NULL;
	alloc_normal = 0;
	alloc_highmem = 0;
	// The image bitmaps' pages went back with the rest: they must not be walked again.
	INIT_LIST_HEAD(&orig_bm.zones);
	orig_bm.p_list = NULL;
	memory_bm_position_reset(&orig_bm);
	INIT_LIST_HEAD(&copy_bm.zones);
	copy_bm.p_list = NULL;
	memory_bm_position_reset(&copy_bm);
	highmem_pblist = NULL;
	safe_highmem_bm = NULL;
	safe_highmem_pages = 0;
	last_highmem_page = NULL;
	safe_pages_list = NULL;
}

// ---- the image stream -------------------------------------------------------------------------

// A high-memory page of the image: loaded at `copy_page`, swapped into `orig_page` just before
// the jump into the image.
struct highmem_pbe {
	struct page *copy_page;
	struct page *orig_page;
	struct highmem_pbe *next;
};

#define PBES_PER_LINKED_PAGE (LINKED_PAGE_DATA_SIZE / sizeof(struct pbe))
static_assert(PBES_PER_LINKED_PAGE == 341);

static u32 present_frames(void)
{
	struct zone *zone;
	u32 n = 0;

	for_each_zone(zone)
		n += zone->present_pages;
	return n;
}

unsigned long snapshot_get_image_size(void)
{
	return nr_copy_pages + nr_meta_pages + 1;
}

static void init_header(struct swsusp_info *info)
{
	// Clears the whole page, since all of it goes into the image and the structure need not fill
	// it.
	memset(info, 0, PAGE_SIZE);
	info->num_physpages = present_frames();
	info->image_pages = nr_copy_pages;
	info->pages = snapshot_get_image_size();
	info->size = info->pages << PAGE_SHIFT;
	memcpy(&info->uts, init_utsname(), sizeof(struct new_utsname));
	info->version_code = SNAPSHOT_VERSION_CODE;
}

// Fills one list page from the bitmap's cursor, so successive calls continue the list.
// BM_END_OF_MAP ends a list that stops short of a full page; a page with exactly 1024 numbers has
// no end mark.
static void pack_pfns(u32 *buf, struct memory_bitmap *bm)
{
	for (unsigned int j = 0; j < PAGE_SIZE / sizeof(u32); j++) {
		buf[j] = memory_bm_next_pfn(bm);
		if (buf[j] == BM_END_OF_MAP)
			break;
	}
}

// Delivers one page per call through handle->buffer. With 1500 data pages and 2 list pages, cur 0
// is the header, 1 and 2 are lists, 3 to 1502 are data, and 1503 returns 0. The shared buffer is
// reused, so a page must be consumed before the next call.
int snapshot_read_next(struct snapshot_handle *handle)
{
	if (handle->cur > nr_meta_pages + nr_copy_pages)
		return 0;
	if (!buffer) {
		buffer = get_image_page(GFP_ATOMIC, PG_ANY);
		if (!buffer)
			return -ENOMEM;
	}
	if (!handle->cur) {
		init_header((struct swsusp_info *)buffer);
		handle->buffer = buffer;
		memory_bm_position_reset(&orig_bm);
		memory_bm_position_reset(&copy_bm);
	} else if (handle->cur <= nr_meta_pages) {
		clear_page(buffer);
		pack_pfns((u32 *)buffer, &orig_bm);
		handle->buffer = buffer;
	} else {
		unsigned long pfn = memory_bm_next_pfn(&copy_bm);
		struct page *page;

		// The counts and the bitmap come from the same copy; a short map is a broken image.
		if (WARN_ON(pfn == BM_END_OF_MAP))
			return -EFAULT;
		page = pfn_to_page(pfn);
		if (PageHighMem(page)) {
			// An atomic mapping cannot outlast this call, so a high page is passed on through the
			// buffer; a low page is handed out directly.
			void *kaddr = kmap_atomic(page);

			memcpy(buffer, kaddr, PAGE_SIZE);
			kunmap_atomic(kaddr);
			handle->buffer = buffer;
		} else {
			handle->buffer = page_address(page);
		}
	}
	handle->cur++;
	return PAGE_SIZE;
}

// Outside input from here: the header and the PFN lists come from a file or a user program.
// Nothing of them is used before it has been checked.

static const char *check_image_kernel(const struct swsusp_info *info)
{
	const struct new_utsname *uts = init_utsname();

	if (info->version_code != SNAPSHOT_VERSION_CODE)
		return "kernel version";
	// The image's strings need not be terminated: compare no further than the field.
	if (strncmp(uts->sysname, info->uts.sysname, sizeof(uts->sysname)))
		return "system type";
	if (strncmp(uts->release, info->uts.release, sizeof(uts->release)))
		return "kernel release";
	if (strncmp(uts->version, info->uts.version, sizeof(uts->version)))
		return "version";
	if (strncmp(uts->machine, info->uts.machine, sizeof(uts->machine)))
		return "machine";
	return NULL;
}

// The stream's length must be the header, the lists the data pages need, and the data pages:
// any other count would have the loader take data pages for lists or lists for data.
static bool image_counts_consistent(const struct swsusp_info *info)
{
	// With 1025 data pages this gives 2 lists, so the stream must have 1028 pages. The test that
	// pages exceeds image_pages comes first and keeps the subtraction from wrapping.
	u32 lists = info->image_pages / 1024 + !!(info->image_pages % 1024);

	return info->pages > info->image_pages && info->pages - info->image_pages - 1 == lists;
}

static int load_header(const struct swsusp_info *info)
{
	const char *reason = check_image_kernel(info);

	if (!reason && info->num_physpages != present_frames())
		reason = "memory size";
	if (!reason && !image_counts_consistent(info))
		reason = "image size";
	if (reason) {
		pr_err("PM: Image mismatch: %s\n", reason);
		return -EPERM;
	}
	nr_copy_pages = info->image_pages;
	nr_meta_pages = info->pages - info->image_pages - 1;
	return 0;
}

// PFNs taken from the lists so far: never more than the header's data pages, or the safe pages
// counted from that number would not cover the frames the lists name.
static unsigned int unpacked_pfns;

// Enters one list page into the bitmap. The presence test must come before the set, which would
// halt the kernel on a frame outside the bitmap. A repeated number uses up the count but adds no
// frame, and get_buffer then runs out of frames early.
static int unpack_orig_pfns(const u32 *buf, struct memory_bitmap *bm)
{
	for (unsigned int j = 0; j < PAGE_SIZE / sizeof(u32); j++) {
		if (buf[j] == BM_END_OF_MAP)
			break;
		if (!memory_bm_pfn_present(bm, buf[j]) || unpacked_pfns == nr_copy_pages)
			return -EFAULT;
		memory_bm_set_bit(bm, buf[j]);
		unpacked_pfns++;
	}
	return 0;
}

static unsigned int count_highmem_image_pages(struct memory_bitmap *bm)
{
	unsigned int cnt = 0;

	memory_bm_position_reset(bm);
	for (unsigned long pfn = memory_bm_next_pfn(bm); pfn != BM_END_OF_MAP;
	     pfn = memory_bm_next_pfn(bm))
		if (pfn_valid(pfn) && PageHighMem(pfn_to_page(pfn)))
			cnt++;
	return cnt;
}

// From here to the end of the load, the free marks say "the image will overwrite this frame".
static int mark_unsafe_pages(struct memory_bitmap *bm)
{
	struct zone *zone;
	unsigned long pfn;

	// Old free marks meant something else and must all go, or ordinary frames would pass for ones
	// the image overwrites.
	for_each_populated_zone(zone)
		for (pfn = zone->zone_start_pfn; pfn < zone_end_pfn(zone); pfn++)
			if (pfn_valid(pfn))
				swsusp_unset_page_free(pfn_to_page(pfn));

	memory_bm_position_reset(bm);
	for (pfn = memory_bm_next_pfn(bm); pfn != BM_END_OF_MAP; pfn = memory_bm_next_pfn(bm)) {
		if (!pfn_valid(pfn))
			return -EFAULT;
		swsusp_set_page_free(pfn_to_page(pfn));
	}
	allocated_unsafe_pages = 0;
	return 0;
}

static void duplicate_memory_bitmap(struct memory_bitmap *dst, struct memory_bitmap *src)
{
	memory_bm_position_reset(src);
	for (unsigned long pfn = memory_bm_next_pfn(src); pfn != BM_END_OF_MAP;
	     pfn = memory_bm_next_pfn(src))
		memory_bm_set_bit(dst, pfn);
}

// Sets aside high frames to receive high-memory image pages. On return nr_highmem_p is cut to the
// free high frames found; the remaining high pages are loaded into low pages. Frames the image
// will overwrite are kept too, but not entered in bm, as they are loaded in place.
static int prepare_highmem_image(struct memory_bitmap *bm, unsigned int *nr_highmem_p)
{
	unsigned int to_alloc;

	if (memory_bm_create(bm, GFP_ATOMIC, PG_SAFE))
		return -ENOMEM;
	buffer = get_image_page(GFP_ATOMIC | __GFP_COLD, PG_SAFE);
	if (!buffer)
		return -ENOMEM;
	to_alloc = count_free_highmem_pages();
	if (to_alloc > *nr_highmem_p)
		to_alloc = *nr_highmem_p;
	else
		*nr_highmem_p = to_alloc;

	safe_highmem_pages = 0;
	while (to_alloc-- > 0) {
		struct page *page = alloc_page(GFP_ATOMIC | __GFP_HIGHMEM);

		if (!page)
			return -ENOMEM;
		if (!swsusp_page_is_free(page)) {
			memory_bm_set_bit(bm, page_to_pfn(page));
			safe_highmem_pages++;
		}
		swsusp_set_page_forbidden(page);
		swsusp_set_page_free(page);
	}
	memory_bm_position_reset(bm);
	safe_highmem_bm = bm;
	return 0;
}

// Runs once all frame numbers are known and before any data page arrives. It marks the frames to
// be overwritten, moves the list into pages outside them, and sets pages aside for the data. The
// old bitmap is then reused for high memory. On error swsusp_free has already run.
static int prepare_image(struct memory_bitmap *new_bm, struct memory_bitmap *bm)
{
	unsigned int nr_pages, nr_highmem;
	struct linked_page *lp, *reserved = NULL;
	int error;

	// Released while both its marks still stand, because mark_unsafe_pages rewrites the free
	// marks.
	free_image_page(buffer, PG_UNSAFE_CLEAR);
	buffer = NULL;

	nr_highmem = count_highmem_image_pages(bm);
	error = mark_unsafe_pages(bm);
	if (error)
		goto free;

	error = memory_bm_create(new_bm, GFP_ATOMIC, PG_SAFE);
	if (error)
		goto free;
	duplicate_memory_bitmap(new_bm, bm);
	// The old bitmap may occupy frames the image will overwrite, hence the copy. Their free marks
	// are kept so that a later allocation still recognises them.
	memory_bm_free(bm, PG_UNSAFE_KEEP);
	if (nr_highmem > 0) {
		error = prepare_highmem_image(bm, &nr_highmem);
		if (error)
			goto free;
	}

	// Room for the restore records first, taken from safe pages and given back below, so that
	// the records' chain finds safe pages without searching again.
	nr_pages = nr_copy_pages - nr_highmem - allocated_unsafe_pages;
	// 1000 records need 3 pages at 341 a page.
	nr_pages = DIV_ROUND_UP(nr_pages, PBES_PER_LINKED_PAGE);
	while (nr_pages > 0) {
		lp = (struct linked_page *)get_image_page(GFP_ATOMIC, PG_SAFE);
		if (!lp) {
			error = -ENOMEM;
			goto free;
		}
		lp->next = reserved;
		reserved = lp;
		nr_pages--;
	}

	// An unsafe frame met here stays allocated: it is loaded in place later.
	safe_pages_list = NULL;
	// Computed again, because the loop above may have met more frames that the image overwrites.
	nr_pages = nr_copy_pages - nr_highmem - allocated_unsafe_pages;
	while (nr_pages > 0) {
		lp = (struct linked_page *)get_zeroed_page(GFP_ATOMIC);
		if (!lp) {
			error = -ENOMEM;
			goto free;
		}
		if (!swsusp_page_is_free(virt_to_page(lp))) {
			lp->next = safe_pages_list;
			safe_pages_list = lp;
		}
		// Both kinds get both marks. If 10 pages are needed and 3 of those drawn are image frames,
		// these 3 are loaded in place and the other 7 serve the 7 pages left.
		swsusp_set_page_forbidden(virt_to_page(lp));
		swsusp_set_page_free(virt_to_page(lp));
		nr_pages--;
	}

	// Clearing both marks lets PG_SAFE requests for the record chain take these pages again.
	free_list_of_pages(reserved, PG_UNSAFE_CLEAR);
	return 0;

free:
	// The reserved pages are forbidden and free: swsusp_free gives them back with the rest.
	swsusp_free();
	return error;
}

static void *get_highmem_page_buffer(struct page *page, struct chain_allocator *ca)
{
	struct highmem_pbe *pbe;
	void *kaddr;

	// Forbidden and free: hibernation allocated the home frame itself, so nothing uses it.
	if (swsusp_page_is_forbidden(page) && swsusp_page_is_free(page)) {
		last_highmem_page = page;
		return buffer;
	}
	pbe = (struct highmem_pbe *)chain_alloc(ca, sizeof(struct highmem_pbe));
	if (!pbe)
		goto no_memory;
	pbe->orig_page = page;
	// A high frame is preferred as the holding place, filled by way of the buffer. When none are
	// left, a low page takes its place and is read into directly.
	if (safe_highmem_pages > 0) {
		struct page *tmp = pfn_to_page(memory_bm_next_pfn(safe_highmem_bm));

		safe_highmem_pages--;
		last_highmem_page = tmp;
		pbe->copy_page = tmp;
		kaddr = buffer;
	} else {
		if (!safe_pages_list)
			goto no_memory;
		kaddr = safe_pages_list;
		safe_pages_list = safe_pages_list->next;
		pbe->copy_page = virt_to_page(kaddr);
	}
	pbe->next = highmem_pblist;
	highmem_pblist = pbe;
	return kaddr;

no_memory:
	swsusp_free();
	return ERR_PTR(-ENOMEM);
}

// Finishes the previous high page. It has to run before the buffer is handed out again, and once
// more after the last page.
static void copy_last_highmem_page(void)
{
	if (last_highmem_page) {
		void *dst = kmap_atomic(last_highmem_page);

		memcpy(dst, buffer, PAGE_SIZE);
		kunmap_atomic(dst);
		last_highmem_page = NULL;
	}
}

// Chooses where the next image page is read to, following the frame list in stream order. A frame
// that hibernation itself holds is read in place; for any other, a spare page is used and a record
// notes its final address.
static void *get_buffer(struct memory_bitmap *bm, struct chain_allocator *ca)
{
	unsigned long pfn = memory_bm_next_pfn(bm);
	struct page *page;
	struct pbe *pbe;

	// The lists named fewer distinct frames than the header announced.
	if (pfn == BM_END_OF_MAP)
		return ERR_PTR(-EFAULT);
	page = pfn_to_page(pfn);
	if (PageHighMem(page))
		return get_highmem_page_buffer(page, ca);
	if (swsusp_page_is_forbidden(page) && swsusp_page_is_free(page))
		return page_address(page);

	pbe = (struct pbe *)chain_alloc(ca, sizeof(struct pbe));
	// The safe pages were counted for exactly these records; running out means the image
	// has more frames than its header said.
	if (!pbe || !safe_pages_list) {
		swsusp_free();
		return ERR_PTR(-ENOMEM);
	}
	pbe->orig_address = page_address(page);
	pbe->address = safe_pages_list;
	// The link must be taken now, as the image data will overwrite the page's first word.
	safe_pages_list = safe_pages_list->next;
	pbe->next = restore_pblist;
	restore_pblist = pbe;
	return pbe->address;
}

static struct chain_allocator pbe_chain;

// Each call first deals with the page the caller has just filled, then names the next buffer. With
// 2 list pages: cur 0 asks for the header, 1 checks it and asks for the first list, 2 unpacks
// that, 3 unpacks the second and gives out the first data buffer. An error ends the load.
int snapshot_write_next(struct snapshot_handle *handle)
{
	int error;

	// Before the header has been read the counts may be left over from earlier, so they are not
	// consulted for the first two calls.
	if (handle->cur > 1 && handle->cur > nr_meta_pages + nr_copy_pages)
		return 0;
	handle->sync_read = 1;

	if (!handle->cur) {
		if (!buffer)
			buffer = get_image_page(GFP_ATOMIC, PG_ANY);
		if (!buffer)
			return -ENOMEM;
		handle->buffer = buffer;
	} else if (handle->cur == 1) {
		restore_pblist = NULL;
		highmem_pblist = NULL;
		error = load_header((const struct swsusp_info *)buffer);
		if (error)
			return error;
		error = memory_bm_create(&copy_bm, GFP_ATOMIC, PG_ANY);
		if (error)
			return error;
		unpacked_pfns = 0;
	} else if (handle->cur <= nr_meta_pages + 1) {
		error = unpack_orig_pfns((const u32 *)buffer, &copy_bm);
		if (error)
			return error;
		if (handle->cur == nr_meta_pages + 1) {
			error = prepare_image(&orig_bm, &copy_bm);
			if (error)
				return error;
			// The records are read during the restore itself, so their pages must not be among the
			// frames it overwrites.
			chain_init(&pbe_chain, GFP_ATOMIC, PG_SAFE);
			memory_bm_position_reset(&orig_bm);
			restore_pblist = NULL;
			handle->buffer = get_buffer(&orig_bm, &pbe_chain);
			handle->sync_read = 0;
			if (IS_ERR(handle->buffer))
				return PTR_ERR(handle->buffer);
		}
	} else {
		copy_last_highmem_page();
		handle->buffer = get_buffer(&orig_bm, &pbe_chain);
		if (IS_ERR(handle->buffer))
			return PTR_ERR(handle->buffer);
		// A page read into a frame of its own is not touched by the next call, whereas the shared
		// buffer is copied out there and must be filled by then.
		if (handle->buffer != buffer)
			handle->sync_read = 0;
	}
	handle->cur++;
	return PAGE_SIZE;
}

// Must follow the last snapshot_write_next, because the final high page may still be in the
// buffer. After a full load it also frees the working bitmaps and the buffer; the restore records
// and loaded pages stay, as the restore needs them.
void snapshot_write_finalize(struct snapshot_handle *handle)
{
	copy_last_highmem_page();
	if (handle->cur > 1 && handle->cur > nr_meta_pages + nr_copy_pages) {
		memory_bm_free(&orig_bm, PG_UNSAFE_CLEAR);
		if (safe_highmem_bm)
			memory_bm_free(safe_highmem_bm, PG_UNSAFE_CLEAR);
		safe_highmem_bm = NULL;
		if (buffer)
			free_image_page(buffer, PG_UNSAFE_CLEAR);
		buffer = NULL;
	}
}

int snapshot_image_loaded(struct snapshot_handle *handle)
{
	// True only if there is at least one data page, no high page is waiting in the buffer, and the
	// stream reached its end. An image with zero data pages therefore never counts as loaded.
	return nr_copy_pages && !last_highmem_page && handle->cur > nr_meta_pages + nr_copy_pages;
}

static void swap_two_pages_data(struct page *p1, struct page *p2, void *buf)
{
	void *kaddr1 = kmap_atomic(p1), *kaddr2;

	memcpy(buf, kaddr1, PAGE_SIZE);
	kaddr2 = kmap_atomic(p2);
	memcpy(kaddr1, kaddr2, PAGE_SIZE);
	memcpy(kaddr2, buf, PAGE_SIZE);
	// Atomic mappings nest, so they are undone in the reverse order.
	kunmap_atomic(kaddr2);
	kunmap_atomic(kaddr1);
}

// Exchanges the loaded high pages with the present contents of their home frames. Nothing is lost
// and the list is left as it was, so a second call swaps the contents back. If no spare page can
// be had, it returns -ENOMEM before any page is touched.
int restore_highmem(void)
{
	struct highmem_pbe *pbe = highmem_pblist;
	void *buf;

	if (!pbe)
		return 0;
	buf = get_image_page(GFP_ATOMIC, PG_SAFE);
	if (!buf)
		return -ENOMEM;
	for (; pbe; pbe = pbe->next)
		swap_two_pages_data(pbe->copy_page, pbe->orig_page, buf);
	free_image_page(buf, PG_UNSAFE_CLEAR);
	return 0;
}
