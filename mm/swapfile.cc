// Swap areas: their records and priority lists, the per-slot reference counts with their
// continuation pages, the slot allocator, block translation through extents, activation and
// deactivation, and /proc/swaps.
#include <norvo/swap.h>
#include <norvo/shmem_fs.h>
#include <norvo/oom.h>
#include <norvo/swapops.h>
#include <norvo/mm.h>
#include <norvo/mman.h>
#include <norvo/fs.h>
#include <norvo/namei.h>
#include <norvo/blkdev.h>
#include <norvo/genhd.h>
#include <norvo/pagemap.h>
#include <norvo/highmem.h>
#include <norvo/vmalloc.h>
#include <norvo/slab.h>
#include <norvo/seq_file.h>
#include <norvo/proc_fs.h>
#include <norvo/poll.h>
#include <norvo/capability.h>
#include <norvo/syscalls.h>
#include <norvo/random.h>
#include <norvo/sched.h>
#include <norvo/mutex.h>
#include <norvo/wait.h>
#include <norvo/rmap.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/byteorder.h>
#include <norvo/err.h>
#include <norvo/sysctl.h>
#include <norvo/writeback.h>
#include <norvo/swap_cgroup.h>
#include <norvo/memcontrol.h>
#include <norvo/frontswap.h>
#include <norvo/bitmap.h>
#include <norvo/percpu.h>
#include "internal.h"

atomic_long_t nr_swap_pages;
struct swap_info_struct *swap_info[MAX_SWAPFILES];
unsigned int nr_swapfiles;
DEFINE_SPINLOCK(mmlist_lock);

DEFINE_SPINLOCK(swap_lock);
static int least_priority;
PLIST_HEAD(swap_active_head);
static PLIST_HEAD(swap_avail_head);
static DEFINE_SPINLOCK(swap_avail_lock);
static DEFINE_MUTEX(swapon_mutex);
static DECLARE_WAIT_QUEUE_HEAD(proc_poll_wait);
static atomic_t proc_poll_event = ATOMIC_INIT(0);

static const char Bad_file[] = "Bad swap file entry ";
static const char Unused_file[] = "Unused swap file entry ";
static const char Bad_offset[] = "Bad swap offset entry ";
static const char Unused_offset[] = "Unused swap offset entry ";

static inline unsigned char swap_count(unsigned char ent) { return ent & ~SWAP_HAS_CACHE; }
static inline void swab32s(u32 *p) { *p = __swab32(*p); }

// ---- address spaces that may hold swap entries ------------------------------------------------

void mm_add_to_swap_list(struct mm_struct *mm)
{
	if (!list_empty(&mm->mmlist))
		return;
	spin_lock(&mmlist_lock);
	if (list_empty(&mm->mmlist))
		list_add_tail(&mm->mmlist, &init_mm.mmlist);
	spin_unlock(&mmlist_lock);
}

void __mm_del_from_swap_list(struct mm_struct *mm)
{
	spin_lock(&mmlist_lock);
	list_del_init(&mm->mmlist);
	spin_unlock(&mmlist_lock);
}

// ---- continuation pages -----------------------------------------------------------------------

// The digit of `page` for the slot at in-page offset `off`.
static inline unsigned char *cont_digit(struct page *page, unsigned long off)
{
	return (unsigned char *)kmap_atomic(page) + off;
}
static inline void cont_done(unsigned char *map) { kunmap_atomic(map); }

static inline struct page *cont_next(struct page *page)
{
	return list_entry(page->lru.next, struct page, lru);
}
static inline struct page *cont_prev(struct page *page)
{
	return list_entry(page->lru.prev, struct page, lru);
}

// Carries into (count 62, with or without the continuation bit) or borrows from (exactly the
// continuation bit) the digits kept beyond the map byte; under the area lock. False when the
// map page has no continuation (or, carrying, no page has room).
static bool swap_count_continued(struct swap_info_struct *si, unsigned long offset,
				 unsigned char count)
{
	struct page *head = vmalloc_to_page(si->swap_map + offset), *page;
	unsigned char *map;

	if (page_private(head) != SWP_CONTINUED)
		return false;
	offset &= ~PAGE_MASK;
	page = cont_next(head);
	if (page == head)
		return false;
	map = cont_digit(page, offset);

	if (count == SWAP_MAP_MAX)
		goto init_map; // the first carry: every digit is zero
	if (count == (SWAP_MAP_MAX | COUNT_CONTINUED)) {
		while (*map == (SWAP_CONT_MAX | COUNT_CONTINUED)) {
			cont_done(map);
			page = cont_next(page);
			if (page == head)
				return false;
			map = cont_digit(page, offset);
		}
		if (*map == SWAP_CONT_MAX) {
			cont_done(map);
			page = cont_next(page);
			if (page == head)
				return false;
			map = cont_digit(page, offset);
init_map:
			*map = 0;
		}
		*map += 1;
		cont_done(map);
		for (page = cont_prev(page); page != head; page = cont_prev(page)) {
			map = cont_digit(page, offset);
			*map = COUNT_CONTINUED;
			cont_done(map);
		}
		return true;
	}

	// Borrow.
	while (*map == COUNT_CONTINUED) {
		cont_done(map);
		page = cont_next(page);
		if (page == head) {
			WARN_ON(1);
			return false;
		}
		map = cont_digit(page, offset);
	}
	*map -= 1;
	count = *map == 0 ? 0 : COUNT_CONTINUED;
	cont_done(map);
	for (page = cont_prev(page); page != head; page = cont_prev(page)) {
		map = cont_digit(page, offset);
		*map = SWAP_CONT_MAX | count;
		count = COUNT_CONTINUED;
		cont_done(map);
	}
	return count == COUNT_CONTINUED;
}

// The area of an entry, quietly: for callers to whom a vanished entry is not an error.
static struct swap_info_struct *swap_info_lookup(swp_entry_t entry)
{
	unsigned int type = swp_type(entry);
	struct swap_info_struct *si;

	if (!entry.val || type >= nr_swapfiles)
		return NULL;
	si = swap_info[type];
	if (!(si->flags & SWP_USED) || swp_offset(entry) >= si->max)
		return NULL;
	return si;
}

int add_swap_count_continuation(swp_entry_t entry, gfp_t gfp_mask)
{
	// Allocated before the lock: the allocation may sleep.
	struct page *page = alloc_page(gfp_mask | __GFP_HIGHMEM), *head, *list_page;
	struct swap_info_struct *si = swap_info_lookup(entry);
	unsigned long offset = swp_offset(entry);
	unsigned char count;
	int ret = 0;

	if (!si)
		goto out_free;
	spin_lock(&si->lock);
	count = swap_count(si->swap_map[offset]);
	if ((count & ~COUNT_CONTINUED) != SWAP_MAP_MAX)
		goto out; // someone else made room, or the count went down
	if (!page) {
		ret = -ENOMEM;
		goto out;
	}
	head = vmalloc_to_page(si->swap_map + offset);
	offset &= ~PAGE_MASK;
	if (!page_private(head)) {
		INIT_LIST_HEAD(&head->lru);
		set_page_private(head, SWP_CONTINUED);
		si->flags |= SWP_CONTINUED;
	}
	list_for_each_entry(list_page, &head->lru, lru) {
		unsigned char *map;

		if (!(count & COUNT_CONTINUED))
			goto out; // this page's digit has room
		map = cont_digit(list_page, offset);
		count = *map;
		cont_done(map);
		if ((count & ~COUNT_CONTINUED) != SWAP_CONT_MAX)
			goto out;
	}
	list_add_tail(&page->lru, &head->lru);
	page = NULL;
out:
	spin_unlock(&si->lock);
out_free:
	if (page)
		__free_page(page);
	return ret;
}

static void free_swap_count_continuations(struct swap_info_struct *si)
{
	for (unsigned long offset = 0; offset < si->max; offset += PAGE_SIZE) {
		struct page *head = vmalloc_to_page(si->swap_map + offset), *page, *next;

		if (page_private(head) != SWP_CONTINUED)
			continue;
		list_for_each_entry_safe(page, next, &head->lru, lru) {
			list_del(&page->lru);
			__free_page(page);
		}
		set_page_private(head, 0);
	}
}

// ---- reference counts -----------------------------------------------------------------------

static int __swap_duplicate(swp_entry_t entry, unsigned char usage)
{
	unsigned int type = swp_type(entry);
	struct swap_info_struct *p;
	unsigned long offset = swp_offset(entry);
	unsigned char count, has_cache;
	int err = -EINVAL;

	if (type >= MAX_SWAPFILES)
		return -EINVAL;
	if (type >= nr_swapfiles) {
		pr_err("swap_dup: %s%08lx\n", Bad_file, entry.val);
		return -EINVAL;
	}
	p = swap_info[type];
	spin_lock(&p->lock);
	if (offset >= p->max)
		goto unlock;
	count = p->swap_map[offset];
	if (unlikely(swap_count(count) == SWAP_MAP_BAD)) {
		err = -ENOENT;
		goto unlock;
	}
	has_cache = count & SWAP_HAS_CACHE;
	count &= ~SWAP_HAS_CACHE;
	err = 0;
	if (usage == SWAP_HAS_CACHE) {
		if (!has_cache && count)
			has_cache = SWAP_HAS_CACHE;
		else if (has_cache)
			err = -EEXIST;
		else
			err = -ENOENT;
	} else if (count || has_cache) {
		if ((count & ~COUNT_CONTINUED) < SWAP_MAP_MAX)
			count += usage;
		else if ((count & ~COUNT_CONTINUED) > SWAP_MAP_MAX)
			err = -EINVAL;
		else if (swap_count_continued(p, offset, count))
			count = COUNT_CONTINUED;
		else
			err = -ENOMEM;
	} else {
		err = -ENOENT;
	}
	p->swap_map[offset] = count | has_cache;
unlock:
	spin_unlock(&p->lock);
	return err;
}

int swap_duplicate(swp_entry_t entry)
{
	int err = 0;

	while (!err && __swap_duplicate(entry, 1) == -ENOMEM)
		err = add_swap_count_continuation(entry, GFP_ATOMIC);
	return err;
}

int swapcache_prepare(swp_entry_t entry) { return __swap_duplicate(entry, SWAP_HAS_CACHE); }

void swap_shmem_alloc(swp_entry_t entry) { __swap_duplicate(entry, SWAP_MAP_SHMEM); }

// The area of an entry being freed, with its lock held; the reason printed and NULL otherwise.
static struct swap_info_struct *swap_info_get(swp_entry_t entry)
{
	struct swap_info_struct *p;
	unsigned long offset;
	const char *why;

	if (!entry.val)
		return NULL;
	if (swp_type(entry) >= nr_swapfiles) {
		why = Bad_file;
		goto bad;
	}
	p = swap_info[swp_type(entry)];
	if (!(p->flags & SWP_USED)) {
		why = Unused_file;
		goto bad;
	}
	offset = swp_offset(entry);
	if (offset >= p->max) {
		why = Bad_offset;
		goto bad;
	}
	spin_lock(&p->lock);
	if (!p->swap_map[offset]) {
		spin_unlock(&p->lock);
		why = Unused_offset;
		goto bad;
	}
	return p;
bad:
	pr_err("swap_free: %s%08lx\n", why, entry.val);
	return NULL;
}

// ---- discard ------------------------------------------------------------------------------------

// Discards the pages [start, start + nr) of an area through its extents; 0 or the first error.
static int discard_swap_pages(struct swap_info_struct *si, unsigned long start, unsigned long nr,
			      gfp_t gfp)
{
	struct swap_extent *se = &si->first_swap_extent;

	do {
		const unsigned long lo = max(start, se->start_page);
		const unsigned long hi = min(start + nr, se->start_page + se->nr_pages);

		if (lo < hi) {
			const sector_t sector = (sector_t)(se->start_block + (lo - se->start_page))
						<< (PAGE_SHIFT - 9);
			int err = blkdev_issue_discard(si->bdev, sector,
						       (sector_t)(hi - lo) << (PAGE_SHIFT - 9), gfp, 0);

			if (err)
				return err;
		}
		se = list_next_entry(se, list);
	} while (se != &si->first_swap_extent);
	return 0;
}

// The whole area but its header, once at activation.
static int discard_swap(struct swap_info_struct *si)
{
	struct swap_extent *se = &si->first_swap_extent;
	int err = 0;

	do {
		// The header page stays.
		const unsigned long skip = se->start_page ? 0 : 1;

		if (se->nr_pages > skip) {
			err = blkdev_issue_discard(
				si->bdev, (sector_t)(se->start_block + skip) << (PAGE_SHIFT - 9),
				(sector_t)(se->nr_pages - skip) << (PAGE_SHIFT - 9), GFP_KERNEL, 0);
			if (err)
				break;
		}
		cond_resched();
		se = list_next_entry(se, list);
	} while (se != &si->first_swap_extent);
	return err;
}

// ---- clusters ------------------------------------------------------------------------------------

// A cluster record is either a use count (or the next cluster of a list) with these flags.
#define CLUSTER_FLAG_FREE 1	 // on the free list
#define CLUSTER_FLAG_NEXT_NULL 2 // a list end: no next cluster

static inline bool cluster_is_null(const struct swap_cluster_info *ci)
{
	return ci->flags & CLUSTER_FLAG_NEXT_NULL;
}

static inline void cluster_set_null(struct swap_cluster_info *ci)
{
	ci->flags = CLUSTER_FLAG_NEXT_NULL;
	ci->data = 0;
}

static inline bool cluster_is_free(const struct swap_cluster_info *ci)
{
	return ci->flags & CLUSTER_FLAG_FREE;
}

// The lists thread through the records' data: head and tail name the first and last cluster.
static void cluster_list_add_tail(struct swap_cluster_info *head, struct swap_cluster_info *tail,
				  struct swap_cluster_info *ci, unsigned int idx)
{
	if (cluster_is_null(head)) {
		head->flags = 0;
		head->data = idx & 0xffffff;
	} else {
		struct swap_cluster_info *last = ci + tail->data;

		last->flags &= ~CLUSTER_FLAG_NEXT_NULL;
		last->data = idx & 0xffffff;
	}
	tail->flags = 0;
	tail->data = idx & 0xffffff;
	ci[idx].flags |= CLUSTER_FLAG_NEXT_NULL;
}

// Takes the first cluster off a list that is not empty; its index.
static unsigned int cluster_list_del_first(struct swap_cluster_info *head,
					   struct swap_cluster_info *tail,
					   struct swap_cluster_info *ci)
{
	const unsigned int idx = head->data;

	if (tail->data == idx) {
		cluster_set_null(head);
		cluster_set_null(tail);
	} else {
		head->flags = 0;
		head->data = ci[idx].data;
	}
	ci[idx].flags &= ~CLUSTER_FLAG_NEXT_NULL;
	ci[idx].data = 0;
	return idx;
}

// Takes cluster idx off the free list; in the list's middle only if the scanner's checks failed.
static void cluster_list_del(struct swap_info_struct *si, unsigned int idx)
{
	struct swap_cluster_info *ci = si->cluster_info;
	unsigned int prev;

	if (si->free_cluster_head.data == idx) {
		cluster_list_del_first(&si->free_cluster_head, &si->free_cluster_tail, ci);
		return;
	}
	for (prev = si->free_cluster_head.data; !cluster_is_null(&ci[prev]); prev = ci[prev].data)
		if (ci[prev].data == idx)
			break;
	if (cluster_is_null(&ci[prev]))
		return;
	ci[prev].data = ci[idx].data;
	if (cluster_is_null(&ci[idx])) {
		ci[prev].flags |= CLUSTER_FLAG_NEXT_NULL;
		ci[prev].data = 0;
		si->free_cluster_tail.data = prev;
	}
	ci[idx].flags &= ~CLUSTER_FLAG_NEXT_NULL;
	ci[idx].data = 0;
}

static void free_cluster_add(struct swap_info_struct *si, unsigned int idx)
{
	si->cluster_info[idx].flags = CLUSTER_FLAG_FREE;
	si->cluster_info[idx].data = 0;
	cluster_list_add_tail(&si->free_cluster_head, &si->free_cluster_tail, si->cluster_info,
			      idx);
}

// Runs the discards queued, area lock held (dropped around each, since the device may sleep).
// A failed discard frees the cluster all the same: its data is stale either way.
static void swap_do_scheduled_discard(struct swap_info_struct *si)
{
	while (!cluster_is_null(&si->discard_cluster_head)) {
		const unsigned int idx = cluster_list_del_first(
			&si->discard_cluster_head, &si->discard_cluster_tail, si->cluster_info);

		spin_unlock(&si->lock);
		discard_swap_pages(si, (unsigned long)idx * SWAPFILE_CLUSTER, SWAPFILE_CLUSTER,
				   GFP_NOIO);
		spin_lock(&si->lock);
		free_cluster_add(si, idx);
		memset(si->swap_map + (unsigned long)idx * SWAPFILE_CLUSTER, 0, SWAPFILE_CLUSTER);
	}
}

static void swap_discard_work(struct work_struct *work)
{
	struct swap_info_struct *si = container_of(work, struct swap_info_struct, discard_work);

	spin_lock(&si->lock);
	if (si->cluster_info)
		swap_do_scheduled_discard(si);
	spin_unlock(&si->lock);
}

// A slot of the cluster was taken (area lock held). A free cluster taken is the free list's
// head: the scanner's checks see to that.
static void inc_cluster_info_page(struct swap_info_struct *si, unsigned long offset)
{
	struct swap_cluster_info *ci = si->cluster_info;
	const unsigned int idx = (unsigned int)(offset / SWAPFILE_CLUSTER);

	if (!ci)
		return;
	if (cluster_is_free(&ci[idx])) {
		WARN_ON_ONCE(si->free_cluster_head.data != idx);
		cluster_list_del(si, idx);
		ci[idx].flags = 0;
	}
	WARN_ON_ONCE(ci[idx].data >= SWAPFILE_CLUSTER);
	ci[idx].data++;
}

// A slot of the cluster was freed (area lock held). The cluster emptied is held back, its map
// bytes bad so that no scanner hands them out, until its discard has run; without discard it
// is free at once.
static void dec_cluster_info_page(struct swap_info_struct *si, unsigned long offset)
{
	struct swap_cluster_info *ci = si->cluster_info;
	const unsigned int idx = (unsigned int)(offset / SWAPFILE_CLUSTER);

	if (!ci)
		return;
	if (WARN_ON_ONCE(!ci[idx].data) || --ci[idx].data)
		return;
	if ((si->flags & (SWP_WRITEOK | SWP_PAGE_DISCARD)) == (SWP_WRITEOK | SWP_PAGE_DISCARD)) {
		memset(si->swap_map + (unsigned long)idx * SWAPFILE_CLUSTER, SWAP_MAP_BAD,
		       SWAPFILE_CLUSTER);
		cluster_list_add_tail(&si->discard_cluster_head, &si->discard_cluster_tail, ci,
				      idx);
		schedule_work(&si->discard_work);
		return;
	}
	free_cluster_add(si, idx);
}

// A slot found by scanning in a free cluster other than the free list's head would take that
// cluster out of the list's middle: the scan starts over from this CPU's cluster instead.
static bool scan_swap_map_ssd_cluster_conflict(struct swap_info_struct *si, unsigned long offset)
{
	const unsigned int idx = (unsigned int)(offset / SWAPFILE_CLUSTER);

	if (cluster_is_null(&si->free_cluster_head) || si->free_cluster_head.data == idx ||
	    !cluster_is_free(&si->cluster_info[idx]))
		return false;
	cluster_set_null(&this_cpu_ptr(si->percpu_cluster)->index);
	return true;
}

// The next slot of this CPU's cluster in *offset (area lock held, dropped to run discards);
// with no cluster to be had, *offset stays the caller's.
static void scan_swap_map_try_ssd_cluster(struct swap_info_struct *si, unsigned long *offset,
					  unsigned long *scan_base)
{
	struct percpu_cluster *cluster;
	unsigned long tmp, end;

new_cluster:
	cluster = this_cpu_ptr(si->percpu_cluster);
	if (cluster_is_null(&cluster->index)) {
		if (!cluster_is_null(&si->free_cluster_head)) {
			cluster->index = si->free_cluster_head;
			cluster->next = cluster->index.data * SWAPFILE_CLUSTER;
		} else if (!cluster_is_null(&si->discard_cluster_head)) {
			swap_do_scheduled_discard(si);
			*scan_base = *offset = si->cluster_next;
			goto new_cluster;
		} else {
			return;
		}
	}
	// Other CPUs may have used the rest of it.
	tmp = cluster->next;
	end = min((unsigned long)si->max, (cluster->index.data + 1UL) * SWAPFILE_CLUSTER);
	while (tmp < end && si->swap_map[tmp])
		tmp++;
	if (tmp >= end) {
		cluster_set_null(&cluster->index);
		goto new_cluster;
	}
	cluster->next = (unsigned int)tmp + 1;
	*offset = tmp;
	*scan_base = tmp;
}

static unsigned char swap_entry_free(struct swap_info_struct *p, swp_entry_t entry,
				     unsigned char usage)
{
	unsigned long offset = swp_offset(entry);
	unsigned char count = p->swap_map[offset], has_cache = count & SWAP_HAS_CACHE;

	count &= ~SWAP_HAS_CACHE;
	if (usage == SWAP_HAS_CACHE) {
		has_cache = 0;
	} else if (count == SWAP_MAP_SHMEM) {
		count = 0;
	} else if (count == SWAP_MAP_BAD) {
		// never handed out: nothing to drop
	} else if (count == COUNT_CONTINUED) {
		count = swap_count_continued(p, offset, count) ? SWAP_MAP_MAX | COUNT_CONTINUED
							       : SWAP_MAP_MAX;
	} else if (count) {
		count--;
	}
	// With no address space left holding the slot its owner's memory-plus-swap charge goes,
	// whether or not a cache page still stands for it (that page is charged on its own).
	if (!count)
		mem_cgroup_uncharge_swap(entry);
	usage = count | has_cache;
	p->swap_map[offset] = usage;
	if (!usage) {
		if (offset < p->lowest_bit)
			p->lowest_bit = (unsigned int)offset;
		if (offset > p->highest_bit) {
			const bool was_full = !p->highest_bit;

			p->highest_bit = (unsigned int)offset;
			if (was_full && (p->flags & SWP_WRITEOK)) {
				spin_lock(&swap_avail_lock);
				WARN_ON(!plist_node_empty(&p->avail_list));
				if (plist_node_empty(&p->avail_list))
					plist_add(&p->avail_list, &swap_avail_head);
				spin_unlock(&swap_avail_lock);
			}
		}
		atomic_long_inc(&nr_swap_pages);
		p->inuse_pages--;
		frontswap_invalidate_page((unsigned)p->type, offset);
		dec_cluster_info_page(p, offset);
		if ((p->flags & SWP_BLKDEV) && p->bdev && p->bdev->bd_disk) {
			const struct block_device_operations *ops = p->bdev->bd_disk->fops;

			if (ops->swap_slot_free_notify)
				ops->swap_slot_free_notify(p->bdev, offset);
		}
	}
	return usage;
}

void swap_free(swp_entry_t entry)
{
	struct swap_info_struct *p = swap_info_get(entry);

	if (p) {
		swap_entry_free(p, entry, 1);
		spin_unlock(&p->lock);
	}
}

void swapcache_free(swp_entry_t entry)
{
	struct swap_info_struct *p = swap_info_get(entry);

	if (p) {
		swap_entry_free(p, entry, SWAP_HAS_CACHE);
		spin_unlock(&p->lock);
	}
}

// The number of references an entry's slot holds (continuation digits included); 0 for a free
// slot or an entry that names none.
int swp_swapcount(swp_entry_t entry)
{
	struct swap_info_struct *p = swap_info_lookup(entry);
	unsigned long offset = swp_offset(entry);
	unsigned char count;
	int total, mult = SWAP_MAP_MAX + 1;

	if (!p)
		return 0;
	spin_lock(&p->lock);
	count = swap_count(p->swap_map[offset]);
	total = count & ~COUNT_CONTINUED;
	// A tmpfs file's slot has its one owner, whatever the bits would say.
	if (count == SWAP_MAP_SHMEM)
		total = 1;
	else if (count & COUNT_CONTINUED) {
		struct page *head = vmalloc_to_page(p->swap_map + offset), *page;
		const unsigned long off = offset & ~PAGE_MASK;

		for (page = cont_next(head); page != head; page = cont_next(page)) {
			unsigned char *map = cont_digit(page, off);

			count = *map;
			cont_done(map);
			total += (count & ~COUNT_CONTINUED) * mult;
			if (!(count & COUNT_CONTINUED))
				break;
			mult *= SWAP_CONT_MAX + 1;
		}
	}
	spin_unlock(&p->lock);
	return total;
}

int page_swapcount(struct page *page)
{
	return swp_swapcount((swp_entry_t){ page_private(page) });
}

bool vm_swap_full(void)
{
	return atomic_long_read(&nr_swap_pages) * 2 < (long)total_swap_pages;
}

int try_to_free_swap(struct page *page)
{
	BUG_ON(!PageLocked(page));
	if (!PageSwapCache(page) || PageWriteback(page) || page_swapcount(page))
		return 0;
	delete_from_swap_cache(page);
	// Its only copy is the page now.
	SetPageDirty(page);
	return 1;
}

bool reuse_swap_page(struct page *page)
{
	int count;

	BUG_ON(!PageLocked(page));
	// A merged page stays shared whoever maps it: its node still names it.
	if (unlikely(PageKsm(page)))
		return false;
	count = page_mapcount(page);
	if (count <= 1 && PageSwapCache(page)) {
		count += page_swapcount(page);
		// The slot would only hold a copy that the write is about to make stale.
		if (count == 1 && !PageWriteback(page)) {
			delete_from_swap_cache(page);
			SetPageDirty(page);
		}
	}
	return count <= 1;
}

// An entry's last reference gone, its cache page goes too unless someone still maps it (then
// the slot is kept for a later swap-out, unless swap is getting full) or it is being written.
int free_swap_and_cache(swp_entry_t entry)
{
	struct swap_info_struct *p;
	struct page *page = NULL;

	if (swp_type(entry) >= MAX_SWAPFILES)
		return 1;
	p = swap_info_get(entry);
	if (p) {
		if (swap_entry_free(p, entry, 1) == SWAP_HAS_CACHE) {
			page = find_get_page(swap_address_space(entry), entry.val);
			if (page && !trylock_page(page)) {
				put_page(page);
				page = NULL;
			}
		}
		spin_unlock(&p->lock);
	}
	if (page) {
		if (PageSwapCache(page) && !PageWriteback(page) &&
		    (!page_mapped(page) || vm_swap_full())) {
			delete_from_swap_cache(page);
			SetPageDirty(page);
		}
		unlock_page(page);
		put_page(page);
	}
	return p != NULL;
}

// ---- slot allocation ----------------------------------------------------------------------------

// Frees a slot whose only holder is a page of the swap cache nobody is working on; whether it
// did. The area lock is not held (freeing takes it).
static int try_to_reclaim_swap_slot(struct swap_info_struct *si, unsigned long offset)
{
	const swp_entry_t entry = swp_entry((unsigned long)si->type, offset);
	struct page *page = find_get_page(swap_address_space(entry), entry.val);
	int ret = 0;

	if (!page)
		return 0;
	if (trylock_page(page)) {
		ret = try_to_free_swap(page);
		unlock_page(page);
	}
	put_page(page);
	return ret;
}

// Worth a look under the lock: free, or held by the cache alone while swap runs short.
static inline bool scan_candidate(struct swap_info_struct *si, unsigned long offset)
{
	const unsigned char byte = READ_ONCE(si->swap_map[offset]);

	return !byte || (byte == SWAP_HAS_CACHE && vm_swap_full());
}

// Called and returning with the area lock held; drops it while searching.
static unsigned long scan_swap_map(struct swap_info_struct *si, unsigned char usage)
{
	unsigned long offset = si->cluster_next, scan_base = offset, last_in_cluster;
	int latency_ration = SWAPFILE_CLUSTER;

	si->flags += SWP_SCANNING;
	// Solid-state areas: each CPU fills a cluster of its own, keeping the CPUs off each
	// other's slots and their writes apart.
	if (si->cluster_info) {
		scan_swap_map_try_ssd_cluster(si, &offset, &scan_base);
		goto checks;
	}
	if (unlikely(!si->cluster_nr--)) {
		if (si->pages - si->inuse_pages < SWAPFILE_CLUSTER) {
			si->cluster_nr = SWAPFILE_CLUSTER - 1;
			goto checks;
		}
		spin_unlock(&si->lock);
		// A run of free slots keeps the writes of a swap-out together on the disk.
		scan_base = offset = si->lowest_bit;
		last_in_cluster = offset + SWAPFILE_CLUSTER - 1;
		for (; last_in_cluster <= si->highest_bit; offset++) {
			if (si->swap_map[offset]) {
				last_in_cluster = offset + SWAPFILE_CLUSTER;
			} else if (offset == last_in_cluster) {
				spin_lock(&si->lock);
				offset -= SWAPFILE_CLUSTER - 1;
				si->cluster_next = (unsigned int)offset;
				si->cluster_nr = SWAPFILE_CLUSTER - 1;
				goto checks;
			}
			if (unlikely(--latency_ration < 0)) {
				cond_resched();
				latency_ration = SWAPFILE_CLUSTER;
			}
		}
		offset = scan_base;
		spin_lock(&si->lock);
		si->cluster_nr = SWAPFILE_CLUSTER - 1;
	}

checks:
	if (si->cluster_info) {
		while (scan_swap_map_ssd_cluster_conflict(si, offset))
			scan_swap_map_try_ssd_cluster(si, &offset, &scan_base);
	}
	if (!(si->flags & SWP_WRITEOK) || !si->highest_bit)
		goto no_page;
	if (offset > si->highest_bit || offset < si->lowest_bit)
		scan_base = offset = si->lowest_bit;
	// With swap more than half full a slot that only the cache holds is worth more free.
	if (vm_swap_full() && si->swap_map[offset] == SWAP_HAS_CACHE) {
		int freed;

		spin_unlock(&si->lock);
		freed = try_to_reclaim_swap_slot(si, offset);
		spin_lock(&si->lock);
		if (freed)
			goto checks;
		goto scan;
	}
	if (si->swap_map[offset])
		goto scan;

	if (offset == si->lowest_bit)
		si->lowest_bit++;
	if (offset == si->highest_bit)
		si->highest_bit--;
	si->inuse_pages++;
	if (si->inuse_pages == si->pages) {
		si->lowest_bit = si->max;
		si->highest_bit = 0;
		spin_lock(&swap_avail_lock);
		plist_del(&si->avail_list, &swap_avail_head);
		spin_unlock(&swap_avail_lock);
	}
	si->swap_map[offset] = usage;
	inc_cluster_info_page(si, offset);
	si->cluster_next = (unsigned int)offset + 1;
	si->flags -= SWP_SCANNING;
	return offset;

scan:
	spin_unlock(&si->lock);
	// A slot rechecked and refused after the wrap goes on from there, not from the top:
	// a cache page that cannot be freed just now would send the search round for ever.
	// The top is read afresh: deactivation zeroes it to cut scans short.
	for (bool wrapped = offset < scan_base;; wrapped = true) {
		while (++offset < (wrapped ? scan_base : READ_ONCE(si->highest_bit) + 1UL)) {
			if (scan_candidate(si, offset)) {
				spin_lock(&si->lock);
				goto checks;
			}
			if (unlikely(--latency_ration < 0)) {
				cond_resched();
				latency_ration = SWAPFILE_CLUSTER;
			}
		}
		if (wrapped)
			break;
		offset = si->lowest_bit - 1UL;
	}
	spin_lock(&si->lock);
no_page:
	si->flags -= SWP_SCANNING;
	return 0;
}

swp_entry_t get_swap_page(void)
{
	struct swap_info_struct *si, *next;

	if (atomic_long_read(&nr_swap_pages) <= 0)
		goto noswap;
	atomic_long_dec(&nr_swap_pages);

	spin_lock(&swap_avail_lock);
start_over:
	plist_for_each_entry_safe(si, next, &swap_avail_head, avail_list) {
		unsigned long offset;

		// Areas of equal priority take turns.
		plist_requeue(&si->avail_list, &swap_avail_head);
		spin_unlock(&swap_avail_lock);
		spin_lock(&si->lock);
		if (!si->highest_bit || !(si->flags & SWP_WRITEOK)) {
			spin_lock(&swap_avail_lock);
			if (plist_node_empty(&si->avail_list)) {
				spin_unlock(&si->lock);
				goto nextsi;
			}
			WARN(!si->highest_bit, "swap_info %d in list but !highest_bit\n", si->type);
			WARN(!(si->flags & SWP_WRITEOK), "swap_info %d in list but !SWP_WRITEOK\n",
			     si->type);
			plist_del(&si->avail_list, &swap_avail_head);
			spin_unlock(&si->lock);
			goto nextsi;
		}
		offset = scan_swap_map(si, SWAP_HAS_CACHE);
		spin_unlock(&si->lock);
		if (offset)
			return swp_entry((unsigned long)si->type, offset);
		pr_debug("scan_swap_map of si %d failed to find offset\n", si->type);
		spin_lock(&swap_avail_lock);
nextsi:
		// The list may have changed while it was unlocked.
		if (plist_node_empty(&next->avail_list))
			goto start_over;
	}
	spin_unlock(&swap_avail_lock);
	atomic_long_inc(&nr_swap_pages);
noswap:
	return (swp_entry_t){ 0 };
}

swp_entry_t get_swap_page_of_type(int type)
{
	struct swap_info_struct *si;
	unsigned long offset;

	if (type < 0 || (unsigned int)type >= nr_swapfiles)
		return (swp_entry_t){ 0 };
	si = swap_info[type];
	spin_lock(&si->lock);
	if (si->flags & SWP_WRITEOK) {
		atomic_long_dec(&nr_swap_pages);
		offset = scan_swap_map(si, 1);
		if (offset) {
			spin_unlock(&si->lock);
			return swp_entry((unsigned long)type, offset);
		}
		atomic_long_inc(&nr_swap_pages);
	}
	spin_unlock(&si->lock);
	return (swp_entry_t){ 0 };
}

// ---- the hibernation image's queries ---------------------------------------------------------

int swap_type_of(dev_t device, u64 offset, struct block_device **bdev_p)
{
	spin_lock(&swap_lock);
	for (unsigned int type = 0; type < nr_swapfiles; type++) {
		struct swap_info_struct *sis = swap_info[type];

		if (!(sis->flags & SWP_WRITEOK))
			continue;
		if (device && (!sis->bdev || sis->bdev->bd_dev != device ||
			       sis->first_swap_extent.start_block != offset))
			continue;
		if (bdev_p)
			*bdev_p = bdgrab(sis->bdev);
		spin_unlock(&swap_lock);
		return (int)type;
	}
	spin_unlock(&swap_lock);
	return -ENODEV;
}

u64 swapdev_block(int type, unsigned long offset)
{
	struct block_device *bdev;

	if (type < 0 || (unsigned int)type >= nr_swapfiles ||
	    !(swap_info[type]->flags & SWP_WRITEOK))
		return 0;
	return map_swap_entry(swp_entry((unsigned long)type, offset), &bdev);
}

unsigned int count_swap_pages(int type, int free)
{
	unsigned int n = 0;

	if (type < 0 || (unsigned int)type >= nr_swapfiles)
		return 0;
	spin_lock(&swap_lock);
	if (swap_info[type]->flags & SWP_WRITEOK) {
		n = swap_info[type]->pages;
		if (free)
			n -= swap_info[type]->inuse_pages;
	}
	spin_unlock(&swap_lock);
	return n;
}

// ---- extents --------------------------------------------------------------------------------------

u64 map_swap_entry(swp_entry_t entry, struct block_device **bdev)
{
	struct swap_info_struct *sis = swap_info[swp_type(entry)];
	const unsigned long offset = swp_offset(entry);
	struct swap_extent *start_se = sis->curr_swap_extent, *se = start_se;

	*bdev = sis->bdev;
	for (;;) {
		if (se->start_page <= offset && offset < se->start_page + se->nr_pages) {
			sis->curr_swap_extent = se;
			return se->start_block + (offset - se->start_page);
		}
		se = list_next_entry(se, list);
		sis->curr_swap_extent = se;
		BUG_ON(se == start_se);
	}
}

int add_swap_extent(struct swap_info_struct *sis, unsigned long start_page,
		    unsigned long nr_pages, u64 start_block)
{
	struct swap_extent *se, *new_se;

	if (start_page == 0) {
		se = &sis->first_swap_extent;
		sis->curr_swap_extent = se;
		se->start_page = 0;
		se->nr_pages = nr_pages;
		se->start_block = start_block;
		return 1;
	}
	se = list_last_entry(&sis->first_swap_extent.list, struct swap_extent, list);
	BUG_ON(se->start_page + se->nr_pages != start_page);
	if (se->start_block + se->nr_pages == start_block) {
		se->nr_pages += nr_pages;
		return 0;
	}
	new_se = (struct swap_extent *)kmalloc(sizeof(*se), GFP_KERNEL);
	if (!new_se)
		return -ENOMEM;
	new_se->start_page = start_page;
	new_se->nr_pages = nr_pages;
	new_se->start_block = start_block;
	list_add_tail(&new_se->list, &sis->first_swap_extent.list);
	return 1;
}

void destroy_swap_extents(struct swap_info_struct *sis)
{
	while (!list_empty(&sis->first_swap_extent.list)) {
		struct swap_extent *se =
			list_first_entry(&sis->first_swap_extent.list, struct swap_extent, list);

		list_del(&se->list);
		kfree(se);
	}
	sis->flags &= ~SWP_FILE;
}

// Slots of a regular file through its block map: a page of consecutive blocks, aligned to a
// page of the device, is one slot; other pages of the file are skipped.
int generic_swapfile_activate(struct swap_info_struct *sis, struct file *swap_file, u64 *span)
{
	struct inode *inode = swap_file->f_mapping->host;
	const unsigned int blkbits = inode->i_blkbits;
	const unsigned int blocks_per_page = PAGE_SIZE >> blkbits;
	const u64 last_block = (u64)i_size_read(inode) >> blkbits;
	u64 probe_block = 0, lowest_block = ~0ULL, highest_block = 0;
	unsigned long page_no = 0;
	int nr_extents = 0, ret;

	while (probe_block + blocks_per_page <= last_block && page_no < sis->max) {
		u64 first_block = bmap(inode, probe_block);
		unsigned int i;

		if (!first_block)
			goto bad_bmap;
		if (first_block & (blocks_per_page - 1)) {
			probe_block++;
			continue;
		}
		for (i = 1; i < blocks_per_page; i++) {
			u64 block = bmap(inode, probe_block + i);

			if (!block)
				goto bad_bmap;
			if (block != first_block + i)
				break;
		}
		if (i < blocks_per_page) {
			probe_block++;
			continue;
		}
		first_block /= blocks_per_page;
		if (page_no) {
			if (first_block < lowest_block)
				lowest_block = first_block;
			if (first_block > highest_block)
				highest_block = first_block;
		}
		ret = add_swap_extent(sis, page_no, 1, first_block);
		if (ret < 0)
			return ret;
		nr_extents += ret;
		page_no++;
		probe_block += blocks_per_page;
	}
	*span = page_no > 1 ? 1 + highest_block - lowest_block : 0;
	if (page_no == 0)
		page_no = 1; // reported empty by the caller
	sis->max = (unsigned int)page_no;
	sis->pages = (unsigned int)page_no - 1;
	sis->highest_bit = (unsigned int)page_no - 1;
	return nr_extents;
bad_bmap:
	pr_err("swapon: swapfile has holes\n");
	return -EINVAL;
}

static int setup_swap_extents(struct swap_info_struct *sis, u64 *span)
{
	struct inode *inode = sis->swap_file->f_mapping->host;

	if (S_ISBLK(inode->i_mode)) {
		int ret = add_swap_extent(sis, 0, sis->max, 0);

		*span = sis->pages;
		return ret;
	}
	return generic_swapfile_activate(sis, sis->swap_file, span);
}

// ---- queries ------------------------------------------------------------------------------------

void si_swapinfo(struct sysinfo *val)
{
	unsigned long nr_to_be_unused = 0;

	spin_lock(&swap_lock);
	for (unsigned int type = 0; type < nr_swapfiles; type++) {
		struct swap_info_struct *si = swap_info[type];

		if ((si->flags & SWP_USED) && !(si->flags & SWP_WRITEOK))
			nr_to_be_unused += si->inuse_pages;
	}
	val->freeswap = (unsigned long)atomic_long_read(&nr_swap_pages) + nr_to_be_unused;
	val->totalswap = total_swap_pages + nr_to_be_unused;
	spin_unlock(&swap_lock);
}

// ---- bringing pages back ------------------------------------------------------------------------

// Replaces every entry equal to `entry` in one table range by a mapping of `page`; returns the
// number replaced. The page is new to the reverse map at its first mapping: the family's root
// anon_vma then takes it, so every address space that shared the slot can find it.
static unsigned long unuse_pmd(struct vm_area_struct *vma, pmd_t *pmd, unsigned long addr,
			       unsigned long end, swp_entry_t entry, struct page *page)
{
	const pte_t swp_pte = swp_entry_to_pte(entry);
	struct page *table = pfn_to_page(pmd_pfn(*pmd));
	struct mm_struct *mm = vma->vm_mm;
	unsigned long done = 0;
	pte_t *ptes;

	spin_lock(&table->ptl);
	ptes = (pte_t *)kmap_atomic(table);
	for (; addr < end; addr += PAGE_SIZE) {
		pte_t *pte = &ptes[pte_index(addr)];

		if (!pte_same(*pte, swp_pte))
			continue;
		dec_mm_counter(mm, MM_SWAPENTS);
		inc_mm_counter(mm, MM_ANONPAGES);
		get_page(page);
		set_pte(pte, pte_mkold(pfn_pte(page_to_pfn(page), vma->vm_page_prot)));
		page_add_anon_rmap(page, vma, addr);
		swap_free(entry);
		done++;
	}
	kunmap_atomic(ptes);
	spin_unlock(&table->ptl);
	return done;
}

static unsigned long unuse_mm(struct mm_struct *mm, swp_entry_t entry, struct page *page)
{
	unsigned long done = 0;
	// Charged as a fault would charge it, to the slot's owner while that lives; a group that
	// cannot take the page keeps its slot, and the deactivation fails.
	struct mem_cgroup *memcg = memcg_charge_user_page(page, mm);

	if (IS_ERR(memcg))
		return 0;
	down_read(&mm->mmap_sem);
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
		if (!vma->anon_vma)
			continue;
		for (unsigned long addr = vma->vm_start, next; addr < vma->vm_end; addr = next) {
			pmd_t *pmd = mm_find_pmd(mm, addr);

			next = (addr + PMD_SIZE) & PMD_MASK;
			if (next - 1 >= vma->vm_end - 1)
				next = vma->vm_end;
			if (!pmd || pmd_none(*pmd) || pmd_large(*pmd))
				continue;
			done += unuse_pmd(vma, pmd, addr, next, entry, page);
		}
	}
	up_read(&mm->mmap_sem);
	if (done)
		memcg_commit_lru_page(page, memcg);
	else
		memcg_cancel_user_page(page, memcg);
	return done;
}

// Maps `page` at every entry equal to `entry` in the address spaces that may hold swap
// entries; returns how many it replaced.
static unsigned long unuse_entry(swp_entry_t entry, struct page *page)
{
	struct mm_struct *prev_mm = NULL;
	struct list_head *p;
	unsigned long mapped = 0;

	spin_lock(&mmlist_lock);
	for (p = init_mm.mmlist.next; p != &init_mm.mmlist && swp_swapcount(entry); p = p->next) {
		struct mm_struct *mm = list_entry(p, struct mm_struct, mmlist);

		if (!atomic_inc_not_zero(&mm->mm_users))
			continue;
		spin_unlock(&mmlist_lock);
		if (prev_mm)
			mmput(prev_mm);
		prev_mm = mm;
		mapped += unuse_mm(mm, entry, page);
		cond_resched();
		spin_lock(&mmlist_lock);
	}
	spin_unlock(&mmlist_lock);
	if (prev_mm)
		mmput(prev_mm);
	return mapped;
}

// One slot back into memory: its page found in or read into the swap cache, then mapped in
// every address space on the list that holds the slot, or put back into the tmpfs file that
// owns it. -EBUSY when references remain that nobody accounts for: the area must not be freed
// under them.
static int unuse_slot(unsigned int type, unsigned long offset)
{
	const swp_entry_t entry = swp_entry(type, offset);
	struct page *page;
	int err = 0;

	page = read_swap_cache_async(entry, GFP_HIGHUSER_MOVABLE, NULL, 0);
	if (!page) {
		// Freed meanwhile, or no memory for the page.
		if (!READ_ONCE(swap_info[type]->swap_map[offset]))
			return 0;
		return -ENOMEM;
	}
	lock_page(page);
	if (!PageSwapCache(page) || page_private(page) != entry.val) {
		// Freed and the page let go while we waited for it.
		unlock_page(page);
		put_page(page);
		return 0;
	}
	if (!PageUptodate(page)) {
		unlock_page(page);
		put_page(page);
		return -EIO;
	}
	wait_on_page_writeback(page);
	if (swap_count(READ_ONCE(swap_info[type]->swap_map[offset])) == SWAP_MAP_SHMEM)
		err = shmem_unuse(entry, page);
	else
		unuse_entry(entry, page);
	if (err || !PageSwapCache(page)) {
		// A file took the page back (or could not, for want of memory).
	} else if (swp_swapcount(entry)) {
		err = -EBUSY;
	} else {
		// Its only copy is in memory now.
		delete_from_swap_cache(page);
		SetPageDirty(page);
	}
	unlock_page(page);
	put_page(page);
	return err;
}

int try_to_unuse(unsigned int type, bool frontswap, unsigned long pages_to_unuse)
{
	struct swap_info_struct *si = swap_info[type];
	unsigned long done = 0;
	int err = 0;

	for (unsigned long i = 1; i < si->max && !err; i++) {
		const unsigned char count = READ_ONCE(si->swap_map[i]);

		if (!count || count == SWAP_MAP_BAD)
			continue;
		if (frontswap && !frontswap_test(si, i))
			continue;
		if (signal_pending(current)) {
			err = -EINTR;
			break;
		}
		err = unuse_slot(type, i);
		cond_resched();
		if (frontswap && pages_to_unuse && ++done == pages_to_unuse)
			break;
	}
	return err;
}

// ---- activation and deactivation --------------------------------------------------------------

static struct swap_info_struct *alloc_swap_info(void)
{
	struct swap_info_struct *p = (struct swap_info_struct *)kzalloc(sizeof(*p), GFP_KERNEL);
	unsigned int type;

	if (!p)
		return (struct swap_info_struct *)ERR_PTR(-ENOMEM);
	spin_lock(&swap_lock);
	for (type = 0; type < nr_swapfiles; type++)
		if (!(swap_info[type]->flags & SWP_USED))
			break;
	if (type >= MAX_SWAPFILES) {
		spin_unlock(&swap_lock);
		kfree(p);
		return (struct swap_info_struct *)ERR_PTR(-EPERM);
	}
	if (type >= nr_swapfiles) {
		p->type = (signed char)type;
		swap_info[type] = p;
		// Lock-free readers index the array below the count: the record comes first.
		smp_wmb();
		nr_swapfiles++;
	} else {
		kfree(p);
		p = swap_info[type];
	}
	INIT_LIST_HEAD(&p->first_swap_extent.list);
	plist_node_init(&p->list, 0);
	plist_node_init(&p->avail_list, 0);
	p->flags = SWP_USED;
	spin_unlock(&swap_lock);
	spin_lock_init(&p->lock);
	INIT_WORK(&p->discard_work, swap_discard_work);
	return p;
}

static int claim_swapfile(struct swap_info_struct *p, struct inode *inode)
{
	int error;

	if (S_ISBLK(inode->i_mode)) {
		p->bdev = bdgrab(I_BDEV(inode));
		error = blkdev_get(p->bdev, FM_READ | FM_WRITE | FM_EXCL, (void *)sys_swapon);
		if (error < 0) {
			p->bdev = NULL;
			return -EINVAL;
		}
		p->old_block_size = p->bdev->bd_block_size;
		error = set_blocksize(p->bdev, PAGE_SIZE);
		if (error < 0)
			return error;
		p->flags |= SWP_BLKDEV;
	} else if (S_ISREG(inode->i_mode)) {
		p->bdev = (struct block_device *)inode->i_sb->s_bdev;
		inode_lock(inode);
		if (inode->i_flags & S_SWAPFILE)
			return -EBUSY;
	} else {
		return -EINVAL;
	}
	return 0;
}

// The number of slots the header describes, 0 when it is refused (the reason printed).
static unsigned long read_swap_header(struct swap_info_struct *p, union swap_header *h,
				      struct inode *inode)
{
	unsigned long maxpages, swapfilepages;
	u32 last_page;

	if (memcmp("SWAPSPACE2", h->magic.magic, 10)) {
		pr_err("Unable to find swap-space signature\n");
		return 0;
	}
	// Written on a machine of the other byte order. The count of bad pages is checked
	// before the list is turned: a reversed count could name entries past the page.
	if (__swab32(h->info.version) == 1) {
		swab32s(&h->info.version);
		swab32s(&h->info.last_page);
		swab32s(&h->info.nr_badpages);
		if (h->info.nr_badpages > SWAP_MAX_BADPAGES)
			return 0;
		for (u32 i = 0; i < h->info.nr_badpages; i++)
			swab32s(&h->info.badpages[i]);
	}
	if (h->info.version != 1) {
		pr_warn("Unable to handle swap header version %d\n", (int)h->info.version);
		return 0;
	}
	p->lowest_bit = 1;
	p->cluster_next = 1;
	p->cluster_nr = 0;

	// Compared before the 1 is added: a last page of 0xffffffff must not wrap to 0.
	last_page = h->info.last_page;
	if (last_page > SWAP_MAX_PAGES - 1) {
		pr_warn("Truncating oversized swap area, only using %lluk out of %lluk\n",
			(unsigned long long)SWAP_MAX_PAGES << (PAGE_SHIFT - 10),
			(unsigned long long)last_page << (PAGE_SHIFT - 10));
		maxpages = SWAP_MAX_PAGES;
	} else {
		maxpages = (unsigned long)last_page + 1;
	}
	p->highest_bit = (unsigned int)maxpages - 1;

	if (!maxpages)
		return 0;
	swapfilepages = (unsigned long)(i_size_read(inode) >> PAGE_SHIFT);
	if (swapfilepages && maxpages > swapfilepages) {
		pr_warn("Swap area shorter than signature indicates\n");
		return 0;
	}
	if (h->info.nr_badpages && S_ISREG(inode->i_mode))
		return 0;
	if (h->info.nr_badpages > SWAP_MAX_BADPAGES)
		return 0;
	return maxpages;
}

// Cluster records and the per-CPU clusters of a solid-state area, all lists empty.
static int alloc_clusters(struct swap_info_struct *p, unsigned long maxpages)
{
	int cpu;

	p->cluster_info = (struct swap_cluster_info *)vzalloc(
		DIV_ROUND_UP(maxpages, SWAPFILE_CLUSTER) * sizeof(*p->cluster_info));
	p->percpu_cluster = alloc_percpu(struct percpu_cluster);
	if (!p->cluster_info || !p->percpu_cluster)
		return -ENOMEM;
	for_each_possible_cpu(cpu)
		cluster_set_null(&per_cpu_ptr(p->percpu_cluster, cpu)->index);
	cluster_set_null(&p->free_cluster_head);
	cluster_set_null(&p->free_cluster_tail);
	cluster_set_null(&p->discard_cluster_head);
	cluster_set_null(&p->discard_cluster_tail);
	return 0;
}

static void free_clusters(struct swap_info_struct *p)
{
	free_percpu(p->percpu_cluster);
	p->percpu_cluster = NULL;
	vfree(p->cluster_info);
	p->cluster_info = NULL;
}

static int setup_swap_map_and_extents(struct swap_info_struct *p, union swap_header *h,
				      unsigned char *swap_map, unsigned long maxpages, u64 *span)
{
	unsigned long nr_good_pages = maxpages - 1;
	int nr_extents = 0;

	for (u32 i = 0; i < h->info.nr_badpages; i++) {
		const u32 page_nr = h->info.badpages[i];

		if (page_nr == 0 || page_nr > h->info.last_page)
			return -EINVAL;
		// A page listed twice is one bad page.
		if (page_nr < maxpages && swap_map[page_nr] != SWAP_MAP_BAD) {
			swap_map[page_nr] = SWAP_MAP_BAD;
			inc_cluster_info_page(p, page_nr);
			nr_good_pages--;
		}
	}
	// The slots past the end count in the last cluster, which is thus never free.
	for (unsigned long i = maxpages; i < round_up(maxpages, SWAPFILE_CLUSTER); i++)
		inc_cluster_info_page(p, i);
	if (nr_good_pages) {
		swap_map[0] = SWAP_MAP_BAD;
		inc_cluster_info_page(p, 0);
		p->max = (unsigned int)maxpages;
		p->pages = (unsigned int)nr_good_pages;
		nr_extents = setup_swap_extents(p, span);
		if (nr_extents < 0)
			return nr_extents;
		nr_good_pages = p->pages;
	}
	if (!nr_good_pages) {
		pr_warn("Empty swap-file\n");
		return -EINVAL;
	}
	if (p->cluster_info) {
		// The free list begins where the first scan starts, and wraps round once.
		const unsigned long nr = DIV_ROUND_UP(maxpages, SWAPFILE_CLUSTER);
		const unsigned long first = p->cluster_next / SWAPFILE_CLUSTER;

		for (unsigned long k = 0; k < nr; k++) {
			const unsigned int idx = (unsigned int)((first + k) % nr);

			if (!p->cluster_info[idx].data)
				free_cluster_add(p, idx);
		}
	}
	return nr_extents;
}

// A priority of -1 asks for the next automatic one; `exact` keeps a negative one as it is.
static void enable_swap_info(struct swap_info_struct *p, int prio, unsigned char *swap_map,
			     bool exact = false)
{
	spin_lock(&swap_lock);
	spin_lock(&p->lock);
	if (prio >= 0 || exact)
		p->prio = (short)prio;
	else
		p->prio = (short)--least_priority;
	// The lists keep the highest priority first.
	p->list.prio = -p->prio;
	p->avail_list.prio = -p->prio;
	p->swap_map = swap_map;
	p->flags |= SWP_WRITEOK;
	atomic_long_add(p->pages, &nr_swap_pages);
	total_swap_pages += p->pages;
	plist_add(&p->list, &swap_active_head);
	spin_lock(&swap_avail_lock);
	plist_add(&p->avail_list, &swap_avail_head);
	spin_unlock(&swap_avail_lock);
	spin_unlock(&p->lock);
	spin_unlock(&swap_lock);
}

static void swaps_changed(void)
{
	atomic_inc(&proc_poll_event);
	wake_up_interruptible(&proc_poll_wait);
}

SYSCALL_DEFINE2(swapon, const char __user *, specialfile, int, swap_flags)
{
	struct swap_info_struct *p;
	struct filename *name = NULL;
	struct file *swap_file = NULL;
	struct address_space *mapping;
	struct inode *inode = NULL;
	struct page *page = NULL;
	union swap_header *swap_header = NULL;
	unsigned char *swap_map = NULL;
	unsigned long *frontswap_map = NULL;
	unsigned long maxpages;
	u64 span = 0;
	bool inode_locked = false;
	int error, nr_extents, prio;

	if ((unsigned int)swap_flags & ~SWAP_FLAGS_VALID)
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	p = alloc_swap_info();
	if (IS_ERR(p))
		return (int)PTR_ERR(p);

	name = getname(specialfile);
	if (IS_ERR(name)) {
		error = (int)PTR_ERR(name);
		name = NULL;
		goto bad_swap;
	}
	swap_file = filp_open(name->name, O_RDWR | O_LARGEFILE, 0);
	if (IS_ERR(swap_file)) {
		error = (int)PTR_ERR(swap_file);
		swap_file = NULL;
		goto bad_swap;
	}
	p->swap_file = swap_file;
	mapping = swap_file->f_mapping;
	for (unsigned int i = 0; i < nr_swapfiles; i++) {
		struct swap_info_struct *q = swap_info[i];

		if (q == p || !q->swap_file)
			continue;
		if (mapping == q->swap_file->f_mapping) {
			error = -EBUSY;
			goto bad_swap;
		}
	}
	inode = mapping->host;
	error = claim_swapfile(p, inode);
	// A regular file's inode lock is taken by the claim, even a failed one, and held to the end.
	inode_locked = S_ISREG(inode->i_mode);
	if (error)
		goto bad_swap;
	if (!mapping->a_ops->readpage) {
		error = -EINVAL;
		goto bad_swap;
	}
	page = read_mapping_page(mapping, 0, swap_file);
	if (IS_ERR(page)) {
		error = (int)PTR_ERR(page);
		page = NULL;
		goto bad_swap;
	}
	swap_header = (union swap_header *)kmap(page);
	maxpages = read_swap_header(p, swap_header, inode);
	if (!maxpages) {
		error = -EINVAL;
		goto bad_swap;
	}
	swap_map = (unsigned char *)vzalloc(maxpages);
	if (!swap_map) {
		error = -ENOMEM;
		goto bad_swap;
	}
	if ((p->flags & SWP_BLKDEV) && blk_queue_nonrot(bdev_get_queue(p->bdev))) {
		p->flags |= SWP_SOLIDSTATE;
		// Spreads the writes of successive activations over the device.
		p->cluster_next = 1 + prandom_u32_max(p->highest_bit);
		error = alloc_clusters(p, maxpages);
		if (error)
			goto bad_swap;
	}
	error = swap_cgroup_swapon(p->type, maxpages);
	if (error)
		goto bad_swap;
	nr_extents = setup_swap_map_and_extents(p, swap_header, swap_map, maxpages, &span);
	if (nr_extents < 0) {
		error = nr_extents;
		goto bad_swap;
	}
	if (p->bdev && (swap_flags & SWAP_FLAG_DISCARD) &&
	    blk_queue_discard(bdev_get_queue(p->bdev))) {
		p->flags |= SWP_DISCARDABLE | SWP_AREA_DISCARD | SWP_PAGE_DISCARD;
		if (swap_flags & SWAP_FLAG_DISCARD_ONCE)
			p->flags &= ~SWP_PAGE_DISCARD;
		else if (swap_flags & SWAP_FLAG_DISCARD_PAGES)
			p->flags &= ~SWP_AREA_DISCARD;
		if (p->flags & SWP_AREA_DISCARD) {
			int err = discard_swap(p);

			if (unlikely(err))
				pr_err("swapon: discard_swap(%p): %d\n", p, err);
		}
	}
	// Without it the area works, only not through frontswap.
	frontswap_map = (unsigned long *)vzalloc(BITS_TO_LONGS(maxpages) * sizeof(long));

	mutex_lock(&swapon_mutex);
	prio = -1;
	if (swap_flags & SWAP_FLAG_PREFER)
		prio = swap_flags & SWAP_FLAG_PRIO_MASK;
	if (frontswap_map)
		frontswap_init((unsigned)p->type, frontswap_map);
	enable_swap_info(p, prio, swap_map);
	pr_info("Adding %uk swap on %s.  Priority:%d extents:%d across:%lluk %s%s%s%s%s\n",
		p->pages << (PAGE_SHIFT - 10), name->name, p->prio, nr_extents,
		(unsigned long long)span << (PAGE_SHIFT - 10),
		(p->flags & SWP_SOLIDSTATE) ? "SS" : "", (p->flags & SWP_DISCARDABLE) ? "D" : "",
		(p->flags & SWP_AREA_DISCARD) ? "s" : "", (p->flags & SWP_PAGE_DISCARD) ? "c" : "",
		p->frontswap_map ? "FS" : "");
	mutex_unlock(&swapon_mutex);
	swaps_changed();
	if (S_ISREG(inode->i_mode))
		inode->i_flags |= S_SWAPFILE;
	error = 0;
	goto out;

bad_swap:
	if (p->flags & SWP_BLKDEV) {
		set_blocksize(p->bdev, (int)p->old_block_size);
		blkdev_put(p->bdev, FM_READ | FM_WRITE | FM_EXCL);
	}
	destroy_swap_extents(p);
	spin_lock(&swap_lock);
	p->swap_file = NULL;
	p->bdev = NULL;
	p->max = 0;
	p->flags = 0;
	spin_unlock(&swap_lock);
	vfree(swap_map);
	swap_cgroup_swapoff(p->type);
	free_clusters(p);
	vfree(frontswap_map);
	if (page) {
		kunmap(page);
		put_page(page);
		page = NULL;
	}
	if (inode_locked) {
		inode_unlock(inode);
		inode_locked = false;
	}
	if (swap_file)
		filp_close(swap_file, NULL);
out:
	if (page) {
		kunmap(page);
		put_page(page);
	}
	if (name)
		putname(name);
	if (inode_locked)
		inode_unlock(inode);
	return error;
}

// A deactivation that failed: the area comes back with its old priority, and the automatic
// priorities that moved up behind it move back down.
static void reinsert_swap_info(struct swap_info_struct *p)
{
	if (p->prio < 0) {
		struct swap_info_struct *si;

		spin_lock(&swap_lock);
		plist_for_each_entry(si, &swap_active_head, list) {
			if (si->prio < 0 && si->prio <= p->prio) {
				si->prio--;
				si->list.prio++;
				si->avail_list.prio++;
			}
		}
		least_priority--;
		spin_unlock(&swap_lock);
	}
	enable_swap_info(p, p->prio, p->swap_map, true);
}

// With no slot in use anywhere, no address space holds a swap entry.
static void drain_mmlist(void)
{
	struct list_head *p, *next;

	for (unsigned int type = 0; type < nr_swapfiles; type++)
		if (swap_info[type]->inuse_pages)
			return;
	spin_lock(&mmlist_lock);
	list_for_each_safe(p, next, &init_mm.mmlist)
		list_del_init(p);
	spin_unlock(&mmlist_lock);
}

SYSCALL_DEFINE1(swapoff, const char __user *, specialfile)
{
	struct swap_info_struct *p = NULL;
	struct filename *pathname;
	struct file *victim, *swap_file;
	struct address_space *mapping;
	struct inode *inode;
	unsigned char *swap_map;
	unsigned long *frontswap_map;
	unsigned int old_block_size;
	bool found = false;
	int err;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	pathname = getname(specialfile);
	if (IS_ERR(pathname))
		return (int)PTR_ERR(pathname);
	victim = filp_open(pathname->name, O_RDWR | O_LARGEFILE, 0);
	err = (int)PTR_ERR(victim);
	if (IS_ERR(victim))
		goto out;

	mapping = victim->f_mapping;
	spin_lock(&swap_lock);
	plist_for_each_entry(p, &swap_active_head, list) {
		if ((p->flags & SWP_WRITEOK) && p->swap_file->f_mapping == mapping) {
			found = true;
			break;
		}
	}
	if (!found) {
		err = -EINVAL;
		spin_unlock(&swap_lock);
		goto out_dput;
	}
	if (!security_vm_enough_memory_mm(current->mm, p->pages)) {
		vm_unacct_memory(p->pages);
	} else {
		err = -ENOMEM;
		spin_unlock(&swap_lock);
		goto out_dput;
	}
	spin_lock(&swap_avail_lock);
	plist_del(&p->avail_list, &swap_avail_head);
	spin_unlock(&swap_avail_lock);
	spin_lock(&p->lock);
	if (p->prio < 0) {
		struct swap_info_struct *si = p;

		// Automatic priorities stay dense: the later ones move up one.
		plist_for_each_entry_continue(si, &swap_active_head, list) {
			si->prio++;
			si->list.prio--;
			si->avail_list.prio--;
		}
		least_priority++;
	}
	plist_del(&p->list, &swap_active_head);
	atomic_long_sub(p->pages, &nr_swap_pages);
	total_swap_pages -= p->pages;
	p->flags &= ~SWP_WRITEOK;
	spin_unlock(&p->lock);
	spin_unlock(&swap_lock);

	// Memory runs short while the pages come back: this task is the one to stop.
	set_current_oom_origin();
	err = try_to_unuse((unsigned int)p->type, false, 0);
	clear_current_oom_origin();
	if (err) {
		// The pages already back stay resident; the area takes new slots again.
		reinsert_swap_info(p);
		goto out_dput;
	}

	// No cluster is queued any more (the area takes no slots): the last discards end first.
	flush_work(&p->discard_work);
	destroy_swap_extents(p);
	if (p->flags & SWP_CONTINUED)
		free_swap_count_continuations(p);

	mutex_lock(&swapon_mutex);
	spin_lock(&swap_lock);
	spin_lock(&p->lock);
	drain_mmlist();
	// Cuts running scans short; then waits for them to leave.
	p->highest_bit = 0;
	while (p->flags >= SWP_SCANNING) {
		spin_unlock(&p->lock);
		spin_unlock(&swap_lock);
		schedule_timeout_uninterruptible(1);
		spin_lock(&swap_lock);
		spin_lock(&p->lock);
	}
	swap_file = p->swap_file;
	old_block_size = p->old_block_size;
	p->swap_file = NULL;
	p->max = 0;
	swap_map = p->swap_map;
	p->swap_map = NULL;
	frontswap_map = p->frontswap_map;
	spin_unlock(&p->lock);
	spin_unlock(&swap_lock);
	// Told while the map is still in place: frontswap passes the drop to its back end only
	// for an area with a map, and the back end's copies would stay behind otherwise.
	frontswap_invalidate_area((unsigned)p->type);
	p->frontswap_map = NULL;
	mutex_unlock(&swapon_mutex);
	vfree(swap_map);
	swap_cgroup_swapoff(p->type);
	free_clusters(p);
	vfree(frontswap_map);

	inode = mapping->host;
	if (S_ISBLK(inode->i_mode)) {
		struct block_device *bdev = I_BDEV(inode);

		set_blocksize(bdev, (int)old_block_size);
		blkdev_put(bdev, FM_READ | FM_WRITE | FM_EXCL);
	} else {
		inode_lock(inode);
		inode->i_flags &= ~S_SWAPFILE;
		inode_unlock(inode);
	}
	filp_close(swap_file, NULL);

	// Reusable only now that everything is released.
	spin_lock(&swap_lock);
	p->bdev = NULL;
	p->flags = 0;
	spin_unlock(&swap_lock);
	err = 0;
	swaps_changed();

out_dput:
	filp_close(victim, NULL);
out:
	putname(pathname);
	return err;
}

// ---- /proc/swaps --------------------------------------------------------------------------------

static void *swap_start(struct seq_file *, loff_t *pos)
{
	loff_t l = *pos;

	mutex_lock(&swapon_mutex);
	if (!l)
		return SEQ_START_TOKEN;
	for (unsigned int type = 0; type < nr_swapfiles; type++) {
		struct swap_info_struct *si = swap_info[type];

		if (!(si->flags & SWP_USED) || !si->swap_map)
			continue;
		if (!--l)
			return si;
	}
	return NULL;
}

static void *swap_next(struct seq_file *, void *v, loff_t *pos)
{
	struct swap_info_struct *si = (struct swap_info_struct *)v;
	unsigned int type = v == SEQ_START_TOKEN ? 0 : (unsigned int)si->type + 1;

	++*pos;
	for (; type < nr_swapfiles; type++) {
		si = swap_info[type];
		if ((si->flags & SWP_USED) && si->swap_map)
			return si;
	}
	return NULL;
}

static void swap_stop(struct seq_file *, void *) { mutex_unlock(&swapon_mutex); }

static int swap_show(struct seq_file *swap, void *v)
{
	struct swap_info_struct *si = (struct swap_info_struct *)v;
	char *buf, *path;
	int len;

	if (si == SEQ_START_TOKEN) {
		seq_puts(swap, "Filename\t\t\t\tType\t\tSize\tUsed\tPriority\n");
		return 0;
	}
	buf = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	path = d_path(&si->swap_file->f_path, buf, PATH_MAX);
	if (IS_ERR(path)) {
		kfree(buf);
		return (int)PTR_ERR(path);
	}
	len = (int)swap->count;
	seq_escape(swap, path, " \t\n\\");
	len = (int)swap->count - len;
	seq_printf(swap, "%*s%s\t%u\t%u\t%d\n", len < 40 ? 40 - len : 1, " ",
		   S_ISBLK(file_inode(si->swap_file)->i_mode) ? "partition" : "file\t",
		   si->pages << (PAGE_SHIFT - 10), si->inuse_pages << (PAGE_SHIFT - 10), si->prio);
	kfree(buf);
	return 0;
}

static const struct seq_operations swaps_op = {
	.start = swap_start,
	.stop = swap_stop,
	.next = swap_next,
	.show = swap_show,
};

static int swaps_open(struct inode *, struct file *file)
{
	int ret = seq_open(file, &swaps_op);

	if (!ret)
		((struct seq_file *)file->private_data)->poll_event = atomic_read(&proc_poll_event);
	return ret;
}

static unsigned int swaps_poll(struct file *file, poll_table *wait)
{
	struct seq_file *seq = (struct seq_file *)file->private_data;

	poll_wait(file, &proc_poll_wait, wait);
	if (seq->poll_event != atomic_read(&proc_poll_event)) {
		seq->poll_event = atomic_read(&proc_poll_event);
		return POLLIN | POLLRDNORM | POLLERR | POLLPRI;
	}
	return POLLIN | POLLRDNORM;
}

static const struct file_operations proc_swaps_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.poll = swaps_poll,
	.open = swaps_open,
	.release = seq_release,
};

static int __init procswaps_init(void)
{
	proc_create("swaps", 0444, NULL, &proc_swaps_operations);
	return 0;
}
device_initcall(procswaps_init);

// ---- vm sysctls ----------------------------------------------------------------------------------

int page_cluster;
static int zero;
static int hundred = 100;
// A read-ahead window is 2^page_cluster slots: more than 31 would shift past the word.
static int page_cluster_max = 31;

static struct ctl_table swap_table[] = {
	{ .procname = "page-cluster", .data = &page_cluster, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &page_cluster_max },
	{ .procname = "swappiness", .data = &vm_swappiness, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &hundred },
	{},
};

static const struct ctl_path vm_path[] = { { "vm" }, {} };

static int __init swap_setup(void)
{
	// Smaller read-ahead on machines under 16 MiB.
	page_cluster = (totalram_pages >> 8) < 16 ? 2 : 3;
	return register_sysctl_paths(vm_path, swap_table) ? 0 : -ENOMEM;
}
device_initcall(swap_setup);
