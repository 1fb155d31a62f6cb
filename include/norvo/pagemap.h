// The page cache: pages of a mapping found, added, locked and removed. A page in the cache holds
// one reference of its own; its mapping and index are set while it is there. tree_lock guards the
// mapping's tree and nrpages.
#pragma once
#include <norvo/fs.h>
#include <norvo/mm.h>
#include <norvo/gfp.h>
#include <norvo/page-flags.h>

#define PAGE_CACHE_SHIFT PAGE_SHIFT
#define PAGE_CACHE_SIZE PAGE_SIZE
#define PAGE_CACHE_MASK PAGE_MASK

#define AOP_FLAG_UNINTERRUPTIBLE 0x0001
#define AOP_FLAG_NOFS 0x0004

static inline gfp_t mapping_gfp_mask(const struct address_space *mapping)
{
	return (gfp_t)(mapping->flags & __GFP_BITS_MASK);
}
static inline void mapping_set_gfp_mask(struct address_space *m, gfp_t mask)
{
	m->flags = (m->flags & ~(unsigned long)__GFP_BITS_MASK) | mask;
}

extern "C" {
struct page *find_get_page(struct address_space *mapping, unsigned long offset);
struct page *find_lock_page(struct address_space *mapping, unsigned long offset);
struct page *find_or_create_page(struct address_space *mapping, unsigned long index, gfp_t gfp);
struct page *grab_cache_page_write_begin(struct address_space *mapping, unsigned long index,
					 unsigned flags);
struct page *read_cache_page(struct address_space *mapping, unsigned long index,
			     int (*filler)(void *, struct page *), void *data);
struct page *read_mapping_page(struct address_space *mapping, unsigned long index, void *data);
unsigned find_get_pages(struct address_space *mapping, unsigned long start, unsigned nr_pages,
			struct page **pages);
int add_to_page_cache_locked(struct page *page, struct address_space *mapping,
			     unsigned long index, gfp_t gfp);
int add_to_page_cache_lru(struct page *page, struct address_space *mapping, unsigned long index,
			  gfp_t gfp);
void delete_from_page_cache(struct page *page);
void __delete_from_page_cache(struct page *page);
struct page *__page_cache_alloc(gfp_t gfp);
void page_cache_release(struct page *page);
void lock_page(struct page *page);
int trylock_page(struct page *page);
void unlock_page(struct page *page);
void wait_on_page_locked(struct page *page);
int set_page_dirty(struct page *page);
int clear_page_dirty_for_io(struct page *page);
void zero_user_segments(struct page *page, unsigned start1, unsigned end1, unsigned start2,
			unsigned end2);
void mark_page_accessed(struct page *page);
}

static inline void zero_user_segment(struct page *page, unsigned start, unsigned end)
{
	zero_user_segments(page, start, end, 0, 0);
}
static inline void zero_user(struct page *page, unsigned start, unsigned size)
{
	zero_user_segments(page, start, start + size, 0, 0);
}
static inline void page_cache_get(struct page *page) { get_page(page); }
