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
#define AOP_FLAG_CONT_EXPAND 0x0002
#define AOP_FLAG_NOFS 0x0004

static inline gfp_t mapping_gfp_mask(const struct address_space *mapping)
{
	return (gfp_t)(mapping->flags & __GFP_BITS_MASK);
}
static inline void mapping_set_gfp_mask(struct address_space *m, gfp_t mask)
{
	m->flags = (m->flags & ~(unsigned long)__GFP_BITS_MASK) | mask;
}

// A mapping whose pages reclaim must leave in memory (a locked shared-memory segment); beside
// the error bits above the allocation mask.
#define AS_UNEVICTABLE (__GFP_BITS_SHIFT + 3)
static inline void mapping_set_unevictable(struct address_space *m)
{
	__atomic_fetch_or(&m->flags, 1UL << AS_UNEVICTABLE, __ATOMIC_SEQ_CST);
}
static inline void mapping_clear_unevictable(struct address_space *m)
{
	__atomic_fetch_and(&m->flags, ~(1UL << AS_UNEVICTABLE), __ATOMIC_SEQ_CST);
}
static inline bool mapping_unevictable(const struct address_space *m)
{
	return m && (READ_ONCE(m->flags) & (1UL << AS_UNEVICTABLE));
}

// The inode's final truncation has begun: reclaim leaves no shadow entries behind in it.
#define AS_EXITING (__GFP_BITS_SHIFT + 4)

static inline void mapping_set_exiting(struct address_space *mapping)
{
	set_bit(AS_EXITING, &mapping->flags);
}

static inline bool mapping_exiting(struct address_space *mapping)
{
	return test_bit(AS_EXITING, &mapping->flags);
}

// What pagecache_get_page does beyond the lookup.
#define PGC_ACCESSED 0x01 // mark the page accessed
#define PGC_LOCK 0x02	  // return it locked, still in the mapping
#define PGC_CREATE 0x04	  // add a new page when there is none (with PGC_LOCK)
#define PGC_WRITE 0x08	  // the new page is about to be written
#define PGC_NOFS 0x10	  // its allocation must not recurse into the file system
#define PGC_NOWAIT 0x20	  // with PGC_LOCK: give up rather than wait for the lock

struct pagevec;

extern "C" {
void *find_get_entry(struct address_space *mapping, unsigned long offset);
void *find_lock_entry(struct address_space *mapping, unsigned long offset);
// The page at offset with a reference for the caller, or NULL (a shadow entry counts as none).
struct page *pagecache_get_page(struct address_space *mapping, unsigned long offset,
				int fgp_flags, gfp_t gfp_mask);
unsigned find_get_pages_contig(struct address_space *mapping, unsigned long index,
			       unsigned nr_pages, struct page **pages);
unsigned pagevec_lookup_entries(struct pagevec *pvec, struct address_space *mapping,
				unsigned long start, unsigned nr_pages, unsigned long *indices);
void pagevec_remove_exceptionals(struct pagevec *pvec);
void add_page_wait_queue(struct page *page, wait_queue_t *waiter);
void remove_page_wait_queue(struct page *page, wait_queue_t *waiter);
int __lock_page_or_retry(struct page *page, struct mm_struct *mm, unsigned int flags);
unsigned find_get_entries(struct address_space *mapping, unsigned long start, unsigned nr_entries,
			  void **entries, unsigned long *indices);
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
void __delete_from_page_cache(struct page *page, void *shadow);
struct page *__page_cache_alloc(gfp_t gfp);
void page_cache_release(struct page *page);
void lock_page(struct page *page);
void __lock_page(struct page *page);
int trylock_page(struct page *page);
void unlock_page(struct page *page);
void wait_on_page_locked(struct page *page);
int lock_page_killable(struct page *page);
int __lock_page_killable(struct page *page);
void wait_on_page_bit(struct page *page, int bit_nr);
int wait_on_page_bit_killable(struct page *page, int bit_nr);
int wait_on_page_bit_killable_timeout(struct page *page, int bit_nr, unsigned long timeout);
int set_page_dirty(struct page *page);
int clear_page_dirty_for_io(struct page *page);
void zero_user_segments(struct page *page, unsigned start1, unsigned end1, unsigned start2,
			unsigned end2);
void mark_page_accessed(struct page *page);

// Faults on mapped files.
int filemap_fault(struct vm_area_struct *vma, struct vm_fault *vmf);
void filemap_map_pages(struct vm_area_struct *vma, struct vm_fault *vmf);
int filemap_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf);
int generic_file_readonly_mmap(struct file *file, struct vm_area_struct *vma);
extern const struct vm_operations_struct generic_file_vm_ops;

// Readahead.
void file_ra_state_init(struct file_ra_state *ra, struct address_space *mapping);
void page_cache_sync_readahead(struct address_space *mapping, struct file_ra_state *ra,
			       struct file *filp, unsigned long offset, unsigned long req_size);
void page_cache_async_readahead(struct address_space *mapping, struct file_ra_state *ra,
				struct file *filp, struct page *page, unsigned long offset,
				unsigned long req_size);
int force_page_cache_readahead(struct address_space *mapping, struct file *filp,
			       unsigned long offset, unsigned long nr_to_read);
int __do_page_cache_readahead(struct address_space *mapping, struct file *filp,
			      unsigned long offset, unsigned long nr_to_read,
			      unsigned long lookahead_size);
unsigned long ra_submit(struct file_ra_state *ra, struct address_space *mapping,
			struct file *filp);
unsigned long max_sane_readahead(unsigned long nr);
unsigned long page_cache_next_hole(struct address_space *mapping, unsigned long index,
				   unsigned long max_scan);
unsigned long page_cache_prev_hole(struct address_space *mapping, unsigned long index,
				   unsigned long max_scan);
}

static inline struct page *find_get_page(struct address_space *mapping, unsigned long offset)
{
	return pagecache_get_page(mapping, offset, 0, (gfp_t)0);
}

// The page locked and still in the mapping (it may have been truncated while we slept).
static inline struct page *find_lock_page(struct address_space *mapping, unsigned long offset)
{
	return pagecache_get_page(mapping, offset, PGC_LOCK, (gfp_t)0);
}

static inline struct page *find_or_create_page(struct address_space *mapping,
					       unsigned long index, gfp_t gfp)
{
	return pagecache_get_page(mapping, index, PGC_LOCK | PGC_ACCESSED | PGC_CREATE, gfp);
}

// The fault path's page lock: 1 with it taken, 0 when the fault is to be retried.
static inline int lock_page_or_retry(struct page *page, struct mm_struct *mm, unsigned int flags)
{
	return trylock_page(page) || __lock_page_or_retry(page, mm, flags);
}

// The readahead mark shares its bit with the reclaim mark: a page-cache page being read ahead
// is never one that reclaim is writing back.
static inline bool PageReadahead(const struct page *page) { return PageReclaim(page); }
static inline void SetPageReadahead(struct page *page) { SetPageReclaim(page); }
static inline void ClearPageReadahead(struct page *page) { ClearPageReclaim(page); }
static inline int TestClearPageReadahead(struct page *page) { return TestClearPageReclaim(page); }

// Misses in a row after which a mapping's faults stop reading around.
#define MMAP_LOTSAMISS 100
// The largest readahead window, in pages (2 MiB).
#define MAX_READAHEAD_PAGES 512

static inline void zero_user_segment(struct page *page, unsigned start, unsigned end)
{
	zero_user_segments(page, start, end, 0, 0);
}
static inline void zero_user(struct page *page, unsigned start, unsigned size)
{
	zero_user_segments(page, start, start + size, 0, 0);
}
static inline void page_cache_get(struct page *page) { get_page(page); }
