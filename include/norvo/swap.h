// The LRU lists of pages that user mappings and caches hold, the reclaim entry points, and the
// swap areas with their slot maps.
#pragma once
#include <norvo/types.h>
#include <norvo/mm_types.h>
#include <norvo/gfp.h>
#include <norvo/plist.h>
#include <norvo/spinlock.h>
#include <norvo/workqueue.h>

struct zonelist;
struct zone;
struct lruvec;

// One page-sized slot of a swap area: the area's type above bit 25, the offset below.
typedef struct {
	unsigned long val;
} swp_entry_t;

enum lru_list {
	LRU_INACTIVE_ANON = 0,
	LRU_ACTIVE_ANON = 1,
	LRU_INACTIVE_FILE = 2,
	LRU_ACTIVE_FILE = 3,
	LRU_UNEVICTABLE = 4,
};

#define PAGEVEC_SIZE 14
#define SWAP_CLUSTER_MAX 32UL

struct pagevec {
	unsigned long nr;
	unsigned long cold;
	struct page *pages[PAGEVEC_SIZE];
};

static inline void pagevec_init(struct pagevec *pvec, int cold)
{
	pvec->nr = 0;
	pvec->cold = cold;
}
static inline unsigned pagevec_count(struct pagevec *pvec) { return pvec->nr; }
static inline unsigned pagevec_space(struct pagevec *pvec) { return PAGEVEC_SIZE - pvec->nr; }
static inline unsigned pagevec_add(struct pagevec *pvec, struct page *page)
{
	pvec->pages[pvec->nr++] = page;
	return pagevec_space(pvec);
}

extern "C" {
extern int vm_swappiness;
// Swap-in read-ahead covers 2^page_cluster slots.
extern int page_cluster;

void lru_cache_add(struct page *page);
void lru_cache_add_active_or_unevictable_page(struct page *page, bool locked);
void __page_cache_release(struct page *page);
void release_pages(struct page **pages, int nr, bool cold);
void __pagevec_release(struct pagevec *pvec);
void lru_add_drain(void);
void lru_add_drain_cpu(int cpu);
void lru_add_drain_all(void);
void activate_page(struct page *page);
void deactivate_file_page(struct page *page);
void rotate_reclaimable_page(struct page *page);
void add_page_to_unevictable_list(struct page *page);
void lru_move_page(struct page *page, bool unevictable);
void pagevec_lru_move_fn(struct pagevec *pvec,
			 void (*move_fn)(struct page *page, struct lruvec *lruvec, void *arg),
			 void *arg);
void lru_add_page_tail(struct page *page, struct page *page_tail, struct lruvec *lruvec,
		       struct list_head *list);
int isolate_lru_page(struct page *page);
int __isolate_lru_page_locked(struct zone *zone, struct page *page);
void putback_lru_page(struct page *page);

unsigned long shrink_all_memory(unsigned long nr_to_reclaim);
unsigned long try_to_free_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask,
				void *nodemask);
bool zone_reclaimable(struct zone *zone);
unsigned long zone_reclaimable_pages(struct zone *zone);
unsigned long shrink_zone_file(struct zone *zone, unsigned long nr_to_scan);
// Asks the node's reclaim thread to bring the zone back above its high watermark for `order`.
void wakeup_kswapd(struct zone *zone, int order, enum zone_type classzone_idx);
int kswapd_run(int nid);
void kswapd_stop(int nid);
}

// A macro: the task flags come from the scheduler's header, which this one does not include.
#define current_is_kswapd() (!!(current->flags & PF_KSWAPD))

// ---- swap areas ----------------------------------------------------------------------------------

#define MAX_SWAPFILES 29
#define SWAPFILE_CLUSTER 256
#define SWAP_MAP_MAX 0x3e	// the largest count the map byte holds itself
#define SWAP_MAP_BAD 0x3f	// never handed out: header, bad blocks, the last cluster's tail
#define SWAP_HAS_CACHE 0x40	// a page of the swap cache holds the slot
#define SWAP_CONT_MAX 0x7f	// the largest digit of a continuation page
#define COUNT_CONTINUED 0x80	// the count goes on in continuation pages
#define SWAP_MAP_SHMEM 0xbf	// owned by a shared-memory file
#define SWAP_FLAG_PREFER 0x8000
#define SWAP_FLAG_PRIO_MASK 0x7fff
#define SWAP_FLAG_DISCARD 0x10000
#define SWAP_FLAG_DISCARD_ONCE 0x20000
#define SWAP_FLAG_DISCARD_PAGES 0x40000
#define SWAP_FLAGS_VALID (SWAP_FLAG_PRIO_MASK | SWAP_FLAG_PREFER | SWAP_FLAG_DISCARD | \
			  SWAP_FLAG_DISCARD_ONCE | SWAP_FLAG_DISCARD_PAGES)
// The slots an entry's offset can name.
#define SWAP_MAX_PAGES (1UL << 25)
#define SWAP_MAX_BADPAGES 637

enum {
	SWP_USED = 0x1,
	SWP_WRITEOK = 0x2,
	SWP_DISCARDABLE = 0x4,
	SWP_DISCARDING = 0x8,
	SWP_SOLIDSTATE = 0x10,
	SWP_CONTINUED = 0x20,
	SWP_BLKDEV = 0x40,
	SWP_FILE = 0x80,
	SWP_AREA_DISCARD = 0x100,
	SWP_PAGE_DISCARD = 0x200,
	SWP_SCANNING = 0x400,
};

// The first page of an area as the formatting tool lays it out.
union swap_header {
	struct {
		char reserved[PAGE_SIZE - 10];
		char magic[10];
	} magic;
	struct {
		char bootbits[1024];
		u32 version;
		u32 last_page;
		u32 nr_badpages;
		unsigned char sws_uuid[16];
		unsigned char sws_volume[16];
		u32 padding[117];
		u32 badpages[1];
	} info;
};

struct swap_extent {
	struct list_head list;
	unsigned long start_page;
	unsigned long nr_pages;
	u64 start_block;
};

struct swap_cluster_info {
	unsigned int data : 24;
	unsigned int flags : 8;
};

struct percpu_cluster {
	struct swap_cluster_info index;
	unsigned int next;
};

struct block_device;
struct file;

struct swap_info_struct {
	unsigned long flags;
	signed short prio;
	struct plist_node list;
	struct plist_node avail_list;
	signed char type;
	unsigned int max;
	unsigned char *swap_map;
	struct swap_cluster_info *cluster_info;
	struct swap_cluster_info free_cluster_head;
	struct swap_cluster_info free_cluster_tail;
	unsigned int lowest_bit;
	unsigned int highest_bit;
	unsigned int pages;
	unsigned int inuse_pages;
	unsigned int cluster_next;
	unsigned int cluster_nr;
	struct percpu_cluster *percpu_cluster;
	struct swap_extent *curr_swap_extent;
	struct swap_extent first_swap_extent;
	struct block_device *bdev;
	struct file *swap_file;
	unsigned int old_block_size;
	unsigned long *frontswap_map;
	atomic_t frontswap_pages;
	spinlock_t lock;
	struct work_struct discard_work;
	struct swap_cluster_info discard_cluster_head;
	struct swap_cluster_info discard_cluster_tail;
};

struct sysinfo;

extern "C" {
extern atomic_long_t nr_swap_pages;
extern unsigned long total_swap_pages;
// Protects the active list and the areas' records as a whole (a record's own lock its fields).
extern spinlock_t swap_lock;
extern struct plist_head swap_active_head;
extern spinlock_t mmlist_lock;
extern struct swap_info_struct *swap_info[MAX_SWAPFILES];
extern unsigned int nr_swapfiles;

static inline long get_nr_swap_pages(void) { return atomic_long_read(&nr_swap_pages); }

swp_entry_t get_swap_page(void);
swp_entry_t get_swap_page_of_type(int type);
// The area on device whose first extent starts at page offset (any device: the first usable
// area), with a reference to its block device in *bdev_p; -ENODEV when there is none.
int swap_type_of(dev_t device, u64 offset, struct block_device **bdev_p);
// The device page of slot offset of area type; 0 when the area is not usable.
u64 swapdev_block(int type, unsigned long offset);
// The usable slots of area type, or with free set those not in use.
unsigned int count_swap_pages(int type, int free);
int swap_duplicate(swp_entry_t entry);
int swapcache_prepare(swp_entry_t entry);
void swap_shmem_alloc(swp_entry_t entry);
void swap_free(swp_entry_t entry);
void swapcache_free(swp_entry_t entry);
int free_swap_and_cache(swp_entry_t entry);
int add_swap_count_continuation(swp_entry_t entry, gfp_t gfp_mask);
int swp_swapcount(swp_entry_t entry);
u64 map_swap_entry(swp_entry_t entry, struct block_device **bdev);
int add_swap_extent(struct swap_info_struct *sis, unsigned long start_page,
		    unsigned long nr_pages, u64 start_block);
void destroy_swap_extents(struct swap_info_struct *sis);
void si_swapinfo(struct sysinfo *val);
int try_to_unuse(unsigned int type, bool frontswap, unsigned long pages_to_unuse);
// Puts an address space that now holds swap entries on the list that deactivation walks.
void mm_add_to_swap_list(struct mm_struct *mm);
void __mm_del_from_swap_list(struct mm_struct *mm);
// In line: most address spaces that exit never held a swap entry.
static inline void mm_del_from_swap_list(struct mm_struct *mm)
{
	if (!list_empty(&mm->mmlist))
		__mm_del_from_swap_list(mm);
}
unsigned long shrink_zone_anon(struct zone *zone, unsigned long nr_to_scan);
// References to the slot of a swap-cache page other than the cache's own.
int page_swapcount(struct page *page);
// Drops the slot of a locked swap-cache page that no entry names any more; 1 when it went.
int try_to_free_swap(struct page *page);
// A write fault may take a locked anonymous page over: nobody else maps it or holds its slot.
bool reuse_swap_page(struct page *page);
// Half the swap space is in use: slots of pages in memory are given back early.
bool vm_swap_full(void);
}

// ---- the swap cache ------------------------------------------------------------------------------

struct vm_area_struct;
struct writeback_control;
struct swap_info_struct;
struct bio;

// Pages added, pages deleted, successful lookups, lookups.
struct swap_cache_stats {
	unsigned long add_total;
	unsigned long del_total;
	unsigned long find_success;
	unsigned long find_total;
};

extern "C" {
extern struct swap_cache_stats swap_cache_info;
extern atomic_t swapin_readahead_hits;

struct address_space *__swap_address_space(unsigned long entry_val);
static inline struct address_space *swap_address_space(swp_entry_t entry)
{
	return __swap_address_space(entry.val);
}

int __add_to_swap_cache(struct page *page, swp_entry_t entry);
int add_to_swap_cache(struct page *page, swp_entry_t entry, gfp_t gfp_mask);
void __delete_from_swap_cache(struct page *page);
void delete_from_swap_cache(struct page *page);
int add_to_swap(struct page *page, struct list_head *list);
struct page *lookup_swap_cache(swp_entry_t entry);
// The find-or-create of read_swap_cache_async without the read: a new page comes back locked
// with *new_page_allocated set, for the caller to fill.
struct page *__read_swap_cache_async(swp_entry_t entry, gfp_t gfp_mask,
				     bool *new_page_allocated);
struct page *read_swap_cache_async(swp_entry_t entry, gfp_t gfp_mask, struct vm_area_struct *vma,
				   unsigned long addr);
struct page *swapin_readahead(swp_entry_t entry, gfp_t gfp_mask, struct vm_area_struct *vma,
			      unsigned long addr);
// The read-ahead window for a fault at `offset`: resets the hit count.
unsigned long swapin_nr_pages(unsigned long offset);
void free_swap_cache(struct page *page);
void free_page_and_swap_cache(struct page *page);
void free_pages_and_swap_cache(struct page **pages, int nr);
unsigned long total_swapcache_pages(void);
void show_swap_cache_info(void);

int swap_readpage(struct page *page);
int swap_writepage(struct page *page, struct writeback_control *wbc);
int __swap_writepage(struct page *page, struct writeback_control *wbc,
		     void (*end_io)(struct bio *, int));
void end_swap_bio_read(struct bio *bio, int err);
void end_swap_bio_write(struct bio *bio, int err);
int swap_set_page_dirty(struct page *page);
int generic_swapfile_activate(struct swap_info_struct *sis, struct file *swap_file, u64 *span);
}
