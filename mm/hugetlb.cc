// Huge-page pools and reservations. A pool page is a compound page of the huge order whose
// destructor is free_huge_page; free ones wait on their node's free list, used ones on the
// active list. A mapping reserves at creation every page it may fault, so that its faults never
// fail for want of pool pages: the reserved count is held against the free pages, and pages
// beyond the persistent pool (surplus) are taken from the page allocator only up to the
// overcommit limit and given back as soon as they are free.
//
// hugetlb_lock guards every counter and list of the pools; it is dropped around each request to
// the page allocator, with the counters raised before (surplus) or tested again after
// (gathering), so racing callers never exceed the limits.
#include <norvo/hugetlb.h>
#include <norvo/mm.h>
#include <norvo/gfp.h>
#include <norvo/slab.h>
#include <norvo/sched.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/seq_file.h>
#include <norvo/sysctl.h>
#include <norvo/sysfs.h>
#include <norvo/kobject.h>
#include <norvo/kstrtox.h>
#include <norvo/string.h>
#include <norvo/vmstat.h>
#include <norvo/fs.h>
#include <norvo/bug.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/cmdline.h>
#include <norvo/page-flags.h>
#include <norvo/pagemap.h>
#include <norvo/highmem.h>
#include <norvo/rmap.h>
#include <norvo/swapops.h>
#include <norvo/jhash.h>
#include <norvo/log2.h>
#include <norvo/mutex.h>
#include <norvo/mmu_notifier.h>
#include <norvo/cpumask.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>

// Filled from index 0 by hugetlb_add_hstate, one entry per huge-page size, with hugetlb_max_hstate
// counting the entries in use. The index has a meaning outside the array too: hstate_kobjs runs
// parallel to it, and the poison fault codes carry it shifted left by 12.
struct hstate hstates[HUGE_MAX_HSTATE];
unsigned int hugetlb_max_hstate;
// Chosen once by hugetlb_init. hstate_vma, the reservation calls and both pool-size sysctls work
// on the default size whatever other sizes are registered.
unsigned int default_hstate_idx;
DEFINE_SPINLOCK(hugetlb_lock);
int sysctl_hugetlb_shm_group;
// Non-zero makes htlb_alloc_mask ask for movable memory. A change through sysctl affects later
// allocations; pages already in the pool stay where they are.
int hugepages_treat_as_movable;

// From the command line, for the default size: applied by hugetlb_init.
static unsigned long default_hstate_max_huge_pages;
// Zero until the command line sets it. No registered size matches zero, so hugetlb_init then falls
// back to 2 MiB.
static unsigned long default_hstate_size;
static bool hugepages_given;

// ---- sub-pools of the mounts -----------------------------------------------------------------------

static inline bool subpool_is_free(struct hugepage_subpool *spool)
{
	// A limit of -1 means the mount has none. With a maximum the used count decides; with just a
	// minimum the sub-pool is idle once its whole minimum is reserved again, that is, when no page
	// is out.
	if (spool->count)
		return false;
	if (spool->max_hpages != -1)
		return spool->used_hpages == 0;
	if (spool->min_hpages != -1)
		return spool->rsv_hpages == spool->min_hpages;
	return true;
}

// Called with the sub-pool's lock held, which it drops: the sub-pool goes when nothing holds it.
static void unlock_or_release_subpool(struct hugepage_subpool *spool)
{
	bool free = subpool_is_free(spool);

	// The sub-pool lock goes before hugetlb_acct_memory takes hugetlb_lock, so the two are not
	// held together. Reading the answer first matters: once the lock is dropped, a sub-pool that
	// is still held may be freed by another caller.
	spin_unlock(&spool->lock);
	if (free) {
		// The minimum was reserved in the global pool when the sub-pool was made, so that same
		// amount goes back here, before the memory that holds the number is freed.
		if (spool->min_hpages != -1)
			hugetlb_acct_memory(spool->hstate, -spool->min_hpages);
		kfree(spool);
	}
}

struct hugepage_subpool *hugepage_new_subpool(struct hstate *h, long max_hpages, long min_hpages)
{
	struct hugepage_subpool *spool =
		(struct hugepage_subpool *)kzalloc(sizeof(*spool), GFP_KERNEL);

	if (!spool)
		return NULL;
	spin_lock_init(&spool->lock);
	// The creator's hold. hugepage_put_subpool drops it, and with a maximum set, pages still in
	// use keep the sub-pool alive after that until the last of them is put back.
	spool->count = 1;
	spool->max_hpages = max_hpages;
	spool->hstate = h;
	spool->min_hpages = min_hpages;
	// The minimum is reserved up front, so the mount can count on it later. Failure to reserve it
	// fails the creation, and nothing else needs undoing at that point.
	if (min_hpages != -1 && hugetlb_acct_memory(h, min_hpages)) {
		kfree(spool);
		return NULL;
	}
	// Starts full: rsv_hpages is the part of the minimum not yet handed to users. It stays -1 when
	// there is no minimum, which the get and put paths test before they touch it.
	spool->rsv_hpages = min_hpages;
	return spool;
}

// Must be called once per hold; a count already at zero stops the kernel. The sub-pool may be gone
// on return, so the caller must not touch it again.
void hugepage_put_subpool(struct hugepage_subpool *spool)
{
	spin_lock(&spool->lock);
	BUG_ON(!spool->count);
	spool->count--;
	unlock_or_release_subpool(spool);
}

// How many of `delta` pages the global pool must reserve (the mount's own minimum covers the
// rest), or -ENOMEM beyond the mount's maximum.
long hugepage_subpool_get_pages(struct hugepage_subpool *spool, long delta)
{
	long ret = delta;

	if (!spool)
		return ret;
	spin_lock(&spool->lock);
	if (spool->max_hpages != -1) {
		// The limit is tested before anything changes, so a refused request leaves no trace. With
		// a maximum of 10 and 7 used, asking for 4 gives 11 and fails, while asking for 3 is
		// granted.
		if (spool->used_hpages + delta > spool->max_hpages) {
			ret = -ENOMEM;
			goto unlock;
		}
		spool->used_hpages += delta;
	}
	if (spool->min_hpages != -1 && spool->rsv_hpages) {
		// The mount's own reserve pays first. With 3 left in it, a request for 5 returns 2 for the
		// global pool and empties the reserve; a request for 2 returns 0 and leaves 1.
		if (delta > spool->rsv_hpages) {
			ret = delta - spool->rsv_hpages;
			spool->rsv_hpages = 0;
		} else {
			ret = 0;
			spool->rsv_hpages -= delta;
		}
	}
unlock:
	spin_unlock(&spool->lock);
	return ret;
}

// How many of `delta` pages the global pool may release (the mount's minimum is refilled
// first).
long hugepage_subpool_put_pages(struct hugepage_subpool *spool, long delta)
{
	long ret = delta;

	if (!spool)
		return delta;
	spin_lock(&spool->lock);
	// Mirrors the get side: use is counted only under a maximum, so without one used_hpages stays
	// 0 and the refill test below holds for any positive minimum.
	if (spool->max_hpages != -1)
		spool->used_hpages -= delta;
	if (spool->min_hpages != -1 && spool->used_hpages < spool->min_hpages) {
		// The answer is what overflows the minimum. With a minimum of 4 and 3 already reserved,
		// putting back 2 refills one and returns 1, and rsv_hpages is then capped at 4.
		if (spool->rsv_hpages + delta <= spool->min_hpages)
			ret = 0;
		else
			ret = spool->rsv_hpages + delta - spool->min_hpages;
		spool->rsv_hpages += delta;
		if (spool->rsv_hpages > spool->min_hpages)
			spool->rsv_hpages = spool->min_hpages;
	}
	// This may be the last page of an unmounted sub-pool, in which case the sub-pool is freed
	// here. The result is therefore kept in a local and spool is not read afterwards.
	unlock_or_release_subpool(spool);
	return ret;
}

static inline struct hugepage_subpool *subpool_inode(struct inode *inode)
{
	// The magic number is checked before s_fs_info is cast, since that field has a type private to
	// each filesystem. Files elsewhere have no sub-pool, and the get and put calls accept NULL for
	// that.
	if (!inode || !inode->i_sb || inode->i_sb->s_magic != HUGETLBFS_MAGIC)
		return NULL;
	return ((struct hugetlbfs_sb_info *)inode->i_sb->s_fs_info)->spool;
}

static inline struct hugepage_subpool *subpool_vma(struct vm_area_struct *vma)
{
	return vma->vm_file ? subpool_inode(file_inode(vma->vm_file)) : NULL;
}

// ---- reservation maps --------------------------------------------------------------------------

struct resv_map *resv_map_alloc(void)
{
	struct resv_map *resv = (struct resv_map *)kmalloc(sizeof(*resv), GFP_KERNEL);

	if (!resv)
		return NULL;
	// The creator owns the first reference. For a private mapping that is the VMA;
	// hugetlb_vm_op_open adds one for each split copy and hugetlb_vm_op_close drops one.
	kref_init(&resv->refs);
	spin_lock_init(&resv->lock);
	INIT_LIST_HEAD(&resv->regions);
	return resv;
}

// Runs when the last reference goes. Truncating at 0 frees every region, placeholders included,
// before the map itself; the reservations they stood for must have been settled by the caller
// already.
void resv_map_release(struct kref *ref)
{
	struct resv_map *resv = container_of(ref, struct resv_map, refs);

	region_truncate(resv, 0);
	kfree(resv);
}

// First half of a two-step change: returns how many pages of [f, t) the map lacks, without adding
// them, so the caller can still fail to get the pages. region_add then records the range. In a
// shared map the regions are pages reserved or present; in a private one they are reservations
// already used.
long region_chg(struct resv_map *resv, long f, long t)
{
	struct list_head *head = &resv->regions;
	struct file_region *rg, *nrg = NULL;
	long chg = 0;

retry:
	spin_lock(&resv->lock);
	list_for_each_entry(rg, head, link)
		if (f <= rg->to)
			break;
	// Nothing overlaps: a placeholder at f, so that the matching add needs no allocation.
	if (&rg->link == head || t < rg->from) {
		if (!nrg) {
			// The allocation may sleep, so the lock is dropped and the search starts over with the
			// region in hand, as the list may have changed. If something overlaps by then, the
			// spare one is freed at the end.
			spin_unlock(&resv->lock);
			nrg = (struct file_region *)kmalloc(sizeof(*nrg), GFP_KERNEL);
			if (!nrg)
				return -ENOMEM;
			nrg->from = f;
			nrg->to = f;
			INIT_LIST_HEAD(&nrg->link);
			goto retry;
		}
		list_add(&nrg->link, rg->link.prev);
		chg = t - f;
		goto out_nrg;
	}
	// The count starts as the whole merged span, and each region inside it is subtracted. With
	// [0,3) and [5,7) present, asking for [2,6) widens to [0,7): 6 - 3 = 3, then plus 1 and minus
	// 2 gives 2, the missing pages 3 and 4.
	if (f > rg->from)
		f = rg->from;
	chg = t - f;
	// Passing the node before rg as the list head makes the walk begin at rg itself. The macro's
	// own end test is then no use, so the real head has to be tested by hand.
	list_for_each_entry(rg, rg->link.prev, link) {
		if (&rg->link == head)
			break;
		if (rg->from > t)
			goto out;
		if (rg->to > t) {
			chg += rg->to - t;
			t = rg->to;
		}
		chg -= rg->to - rg->from;
	}
out:
	spin_unlock(&resv->lock);
	kfree(nrg);
	return chg;
out_nrg:
	spin_unlock(&resv->lock);
	return chg;
}

// Second half of region_chg, with the same range. It allocates nothing and relies on the region or
// placeholder that the first call left near f: without one the search would end on the list head,
// which is no region.
long region_add(struct resv_map *resv, long f, long t)
{
	struct list_head *head = &resv->regions;
	struct file_region *rg, *nrg, *trg;

	spin_lock(&resv->lock);
	list_for_each_entry(rg, head, link)
		if (f <= rg->to)
			break;
	if (f > rg->from)
		f = rg->from;
	nrg = rg;
	// The first region found is widened and the others it swallows are freed. With [0,3) and
	// [5,7), adding [2,6) leaves the single region [0,7). A region that just touches the range is
	// merged too.
	list_for_each_entry_safe(rg, trg, rg->link.prev, link) {
		if (&rg->link == head)
			break;
		if (rg->from > t)
			break;
		if (rg->to > t)
			t = rg->to;
		if (rg != nrg) {
			list_del(&rg->link);
			kfree(rg);
		}
	}
	nrg->from = f;
	nrg->to = t;
	spin_unlock(&resv->lock);
	return 0;
}

// Drops everything from `end` on and returns the number of pages dropped. With [0,3) and [5,7),
// truncating at 2 shortens the first region by 1 and removes the second, giving 3.
long region_truncate(struct resv_map *resv, long end)
{
	struct list_head *head = &resv->regions;
	struct file_region *rg, *trg;
	long chg = 0;

	spin_lock(&resv->lock);
	list_for_each_entry(rg, head, link)
		if (end <= rg->to)
			break;
	if (&rg->link == head)
		goto out;
	if (end > rg->from) {
		chg = rg->to - end;
		rg->to = end;
		// The shortened region stays, so the removal below starts with the one after it. If there
		// is none, rg now stands for the list head and the first test in the loop stops.
		rg = list_entry(rg->link.next, struct file_region, link);
	}
	list_for_each_entry_safe(rg, trg, rg->link.prev, link) {
		if (&rg->link == head)
			break;
		chg += rg->to - rg->from;
		list_del(&rg->link);
		kfree(rg);
	}
out:
	spin_unlock(&resv->lock);
	return chg;
}

// Counts the pages of [f, t) that the map holds, changing nothing. With [0,3) and [5,7), the range
// [2,6) gives 1 + 1 = 2. A placeholder has equal ends and adds nothing.
long region_count(struct resv_map *resv, long f, long t)
{
	struct file_region *rg;
	long chg = 0;

	spin_lock(&resv->lock);
	list_for_each_entry(rg, &resv->regions, link) {
		long seg_from, seg_to;

		if (rg->to <= f)
			continue;
		if (rg->from >= t)
			break;
		seg_from = max(rg->from, f);
		seg_to = min(rg->to, t);
		chg += seg_to - seg_from;
	}
	spin_unlock(&resv->lock);
	return chg;
}

// ---- the pool's pages ------------------------------------------------------------------------------

struct hstate *size_to_hstate(unsigned long size)
{
	for (unsigned int i = 0; i < hugetlb_max_hstate; i++)
		if (huge_page_size(&hstates[i]) == size)
			return &hstates[i];
	return NULL;
}

// The sub-pool a pool page will be given back to, in the head page's private word.
static inline struct hugepage_subpool *page_subpool(struct page *page)
{
	return (struct hugepage_subpool *)page_private(page);
}

// The destructor tells a pool page from other compound pages, so PageHuge holds from the moment
// the destructor is set until update_and_free_page replaces it. It takes tail pages as well,
// unlike PageHeadHuge.
int PageHuge(struct page *page)
{
	if (!PageCompound(page))
		return 0;
	page = compound_head(page);
	return page[1].compound_dtor == free_huge_page;
}

int PageHeadHuge(struct page *page)
{
	if (!PageHead(page))
		return 0;
	return page[1].compound_dtor == free_huge_page;
}

// Active: in use and on the active list; the mark is PG_private of the first tail page.
bool page_huge_active(struct page *page)
{
	return PageHead(page) && PagePrivate(&page[1]);
}

static inline void set_page_huge_active(struct page *page) { SetPagePrivate(&page[1]); }
static inline void clear_page_huge_active(struct page *page) { ClearPagePrivate(&page[1]); }

// The index of a huge page counts huge pages, so it is scaled up and the offset inside the page
// added. For order 9, the sixth small page of huge index 3 gives 3 * 512 + 5 = 1541.
unsigned long __basepage_index(struct page *page)
{
	struct page *head = compound_head(page);

	if (!PageHuge(head))
		return page->index;
	return (head->index << compound_order(head)) + (unsigned long)(page - head);
}

// Under hugetlb_lock, with a page whose count is zero. list_move unlinks it from wherever it was,
// so its lru must be linked or initialised before.
static void enqueue_huge_page(struct hstate *h, struct page *page)
{
	int nid = page_to_nid(page);

	list_move(&page->lru, &h->hugepage_freelists[nid]);
	h->free_huge_pages++;
	h->free_huge_pages_node[nid]++;
}

static struct page *dequeue_huge_page_node(struct hstate *h, int nid)
{
	struct page *page;

	list_for_each_entry(page, &h->hugepage_freelists[nid], lru) {
		// A block being isolated is on its way out of the allocator's hands.
		if (is_migrate_isolate(get_pageblock_migratetype(page)))
			continue;
		// The page leaves with one reference for the caller and sits on the active list, but
		// without the active mark, so isolate_huge_page refuses it until the caller has set that
		// mark.
		list_move(&page->lru, &h->hugepage_activelist);
		set_page_count(page, 1);
		h->free_huge_pages--;
		h->free_huge_pages_node[nid]--;
		return page;
	}
	return NULL;
}

// Back to the page allocator as one block.
static void update_and_free_page(struct hstate *h, struct page *page)
{
	// Under hugetlb_lock. Just the total is adjusted here; the free and surplus counts belong to
	// the callers, who know which list the page came from.
	h->nr_huge_pages--;
	h->nr_huge_pages_node[page_to_nid(page)]--;
	for (unsigned long i = 0; i < pages_per_huge_page(h); i++)
		page[i].flags &= ~((1UL << PG_locked) | (1UL << PG_error) | (1UL << PG_referenced) |
				   (1UL << PG_dirty) | (1UL << PG_active) | (1UL << PG_private) |
				   (1UL << PG_writeback));
	// From here PageHuge no longer recognises the page. The count goes to 1 because __free_pages
	// drops one reference itself before it frees.
	set_compound_page_dtor(page, free_compound_page);
	set_page_count(page, 1);
	__free_pages(page, huge_page_order(h));
}

// The compound destructor, run when the last reference goes. It settles the two accounts the page
// may hold, the mount's and the global reservation, then gives a surplus page back or puts a
// persistent one on the free list.
void free_huge_page(struct page *page)
{
	struct hstate *h = size_to_hstate(PAGE_SIZE << compound_order(page));
	int nid = page_to_nid(page);
	// Read before the private word is cleared below, as the page must go back to the pool without
	// an owner.
	struct hugepage_subpool *spool = page_subpool(page);
	bool restore_reserve;

	set_page_private(page, 0);
	page->mapping = NULL;
	BUG_ON(page_count(page));
	BUG_ON(page_mapcount(page));
	// PG_private on the head page means the page took a reservation that no mapping has spent.
	// Freeing such a page, for instance after a fault that backed out, must give the reservation
	// back.
	restore_reserve = PagePrivate(page);
	ClearPagePrivate(page);

	// Below its minimum the mount keeps the page's reservation for itself.
	if (hugepage_subpool_put_pages(spool, 1) == 0)
		restore_reserve = true;

	spin_lock(&hugetlb_lock);
	clear_page_huge_active(page);
	if (restore_reserve)
		h->resv_huge_pages++;
	// Surplus is a count, not a mark on a page: while the node has any, whichever page is freed
	// next leaves. That lets a shrunk pool reach its size as used pages come back.
	if (h->surplus_huge_pages_node[nid]) {
		list_del(&page->lru);
		update_and_free_page(h, page);
		h->surplus_huge_pages--;
		h->surplus_huge_pages_node[nid]--;
	} else {
		enqueue_huge_page(h, page);
	}
	spin_unlock(&hugetlb_lock);
}

static void prep_new_huge_page(struct hstate *h, struct page *page, int nid)
{
	// list_del and list_move in the destructor run on this node without asking whether it is
	// linked, so it has to point at itself.
	INIT_LIST_HEAD(&page->lru);
	set_compound_page_dtor(page, free_huge_page);
	spin_lock(&hugetlb_lock);
	set_page_private(page, 0);
	// Counted before the put below, since the destructor may send the page straight back when the
	// node has surplus. Then the total and the surplus both drop by one, and the persistent size
	// has still grown by one.
	h->nr_huge_pages++;
	h->nr_huge_pages_node[nid]++;
	spin_unlock(&hugetlb_lock);
	// Into the free list through the destructor.
	put_page(page);
}

static gfp_t htlb_alloc_mask(struct hstate *h)
{
	(void)h;
	if (hugepages_treat_as_movable)
		return GFP_HIGHUSER_MOVABLE;
	return GFP_HIGHUSER;
}

// Grows the persistent pool by one page. It takes hugetlb_lock through prep_new_huge_page and the
// destructor, so it must be called without that lock.
static bool alloc_fresh_huge_page(struct hstate *h)
{
	struct page *page;

	// One memory node: the rotation stays at node 0.
	page = alloc_pages_node(h->next_nid_to_alloc,
				htlb_alloc_mask(h) | __GFP_COMP | __GFP_THISNODE | __GFP_REPEAT |
					__GFP_NOWARN,
				huge_page_order(h));
	if (!page) {
		count_vm_event(HTLB_BUDDY_PGALLOC_FAIL);
		return false;
	}
	prep_new_huge_page(h, page, page_to_nid(page));
	count_vm_event(HTLB_BUDDY_PGALLOC);
	return true;
}

// Returns a surplus page holding one reference and linked on no list, or NULL at the overcommit
// limit or when memory is short. A negative nid allows any node. Call it without hugetlb_lock.
static struct page *alloc_buddy_huge_page(struct hstate *h, int nid)
{
	struct page *page;

	if (hstate_is_gigantic(h))
		return NULL;
	spin_lock(&hugetlb_lock);
	if (h->surplus_huge_pages >= h->nr_overcommit_huge_pages) {
		spin_unlock(&hugetlb_lock);
		return NULL;
	}
	// Counted before the request, so that racing callers cannot pass the limit together.
	h->nr_huge_pages++;
	// With a limit of 4 and 3 surplus pages, the first of two racing callers raises the count to 4
	// before it lets go of the lock, and the second then finds 4 >= 4 and gives up.
	h->surplus_huge_pages++;
	spin_unlock(&hugetlb_lock);

	gfp_t gfp = htlb_alloc_mask(h) | __GFP_COMP | __GFP_REPEAT | __GFP_NOWARN;

	if (nid >= 0)
		gfp |= __GFP_THISNODE;
	page = alloc_pages_node(nid < 0 ? 0 : nid, gfp, huge_page_order(h));

	spin_lock(&hugetlb_lock);
	if (page) {
		INIT_LIST_HEAD(&page->lru);
		// The allocator may have chosen another node than the one asked for, so the node counters
		// wait until the page is known. The failure branch therefore has just the two totals to
		// take back.
		nid = page_to_nid(page);
		set_compound_page_dtor(page, free_huge_page);
		set_page_private(page, 0);
		h->nr_huge_pages_node[nid]++;
		h->surplus_huge_pages_node[nid]++;
		count_vm_event(HTLB_BUDDY_PGALLOC);
	} else {
		h->nr_huge_pages--;
		h->surplus_huge_pages--;
		count_vm_event(HTLB_BUDDY_PGALLOC_FAIL);
	}
	spin_unlock(&hugetlb_lock);
	return page;
}

// ---- sizing the pool -------------------------------------------------------------------------------

#define persistent_huge_pages(h) ((h)->nr_huge_pages - (h)->surplus_huge_pages)

// One free page leaves the pool (a surplus one first when asked). Under hugetlb_lock.
static bool free_pool_huge_page(struct hstate *h, bool acct_surplus)
{
	int nid = h->next_nid_to_free;
	struct page *page;

	if ((!acct_surplus || h->surplus_huge_pages_node[nid]) &&
	    !list_empty(&h->hugepage_freelists[nid])) {
		page = list_entry(h->hugepage_freelists[nid].next, struct page, lru);
		list_del(&page->lru);
		h->free_huge_pages--;
		h->free_huge_pages_node[nid]--;
		// For a surplus page both the total and the surplus drop, leaving the persistent size as
		// it was: 10 pages with 2 surplus become 9 with 1, and 8 persistent either way.
		if (acct_surplus) {
			h->surplus_huge_pages--;
			h->surplus_huge_pages_node[nid]--;
		}
		update_and_free_page(h, page);
		return true;
	}
	return false;
}

// Moves one page between the persistent pool and the surplus (delta -1: a surplus page becomes
// persistent; +1: a used page becomes surplus, to leave when freed). Under hugetlb_lock.
static bool adjust_pool_surplus(struct hstate *h, int delta)
{
	int nid = 0;

	// No page moves here, just the split between the two kinds. Surplus must stay within 0 and the
	// node's total, or the persistent count, an unsigned difference, would wrap.
	if (delta < 0) {
		if (!h->surplus_huge_pages_node[nid])
			return false;
	} else {
		if (h->surplus_huge_pages_node[nid] >= h->nr_huge_pages_node[nid])
			return false;
	}
	h->surplus_huge_pages += delta;
	h->surplus_huge_pages_node[nid] += delta;
	return true;
}

// Free pages in low memory go first: they are the scarcer kind.
static void try_to_free_low(struct hstate *h, unsigned long count)
{
	struct page *page, *next;

	list_for_each_entry_safe(page, next, &h->hugepage_freelists[0], lru) {
		// Tested again for each page because every release lowers the total. Walking with the safe
		// variant is needed, as the page is unlinked and freed inside the loop.
		if (count >= h->nr_huge_pages)
			return;
		if (PageHighMem(page))
			continue;
		list_del(&page->lru);
		update_and_free_page(h, page);
		h->free_huge_pages--;
		h->free_huge_pages_node[page_to_nid(page)]--;
	}
}

// Brings the persistent pool towards `count` and returns the size reached, which can differ from
// the one asked for. Callers store that result in max_huge_pages. The lock is dropped around
// allocations and between releases.
unsigned long set_max_huge_pages(struct hstate *h, unsigned long count)
{
	unsigned long min_count, ret;

	if (hstate_is_gigantic(h))
		return h->max_huge_pages;

	spin_lock(&hugetlb_lock);
	// Growing turns surplus pages into persistent ones first, which costs no memory. Just the rest
	// is asked of the page allocator.
	while (h->surplus_huge_pages && count > persistent_huge_pages(h)) {
		if (!adjust_pool_surplus(h, -1))
			break;
	}
	while (count > persistent_huge_pages(h)) {
		bool ok;

		// alloc_fresh_huge_page may sleep and takes the lock itself. The loop condition is worked
		// out again after every page, so changes made by others in between are seen.
		spin_unlock(&hugetlb_lock);
		ok = alloc_fresh_huge_page(h);
		spin_lock(&hugetlb_lock);
		if (!ok)
			goto out;
		// Building a large pool can take long, so a signal ends it early; the pages gained so far
		// stay.
		if (signal_pending(current))
			goto out;
	}

	// Reserved and used pages stay; what is asked beyond them becomes surplus, to leave the
	// pool as it is freed.
	min_count = h->resv_huge_pages + h->nr_huge_pages - h->free_huge_pages;
	// With 10 pages, 4 free, 1 reserved and 2 asked for, the floor is 1 + 10 - 4 = 7. Three free
	// pages go, and the last loop then marks 5 of the remaining 7 as surplus, so that the
	// persistent size is 2.
	min_count = max(count, min_count);
	try_to_free_low(h, min_count);
	while (min_count < persistent_huge_pages(h)) {
		if (!free_pool_huge_page(h, false))
			break;
		spin_unlock(&hugetlb_lock);
		cond_resched();
		spin_lock(&hugetlb_lock);
	}
	while (count < persistent_huge_pages(h)) {
		if (!adjust_pool_surplus(h, 1))
			break;
	}
out:
	ret = persistent_huge_pages(h);
	spin_unlock(&hugetlb_lock);
	return ret;
}

// ---- reservations ------------------------------------------------------------------------------

// Enough free pages for `delta` more reservations, with surplus pages gathered as needed.
// Called and returns with hugetlb_lock held.
static int gather_surplus_pages(struct hstate *h, long delta)
{
	struct list_head surplus_list;
	struct page *page, *tmp;
	long needed, allocated, i;
	bool alloc_ok = true;
	int ret;

	// Reservations are covered by free pages, so the shortage is what the new total lacks. With 5
	// free, 3 reserved and 4 more wanted, 3 + 4 - 5 = 2 pages must be found.
	needed = (long)(h->resv_huge_pages + delta) - (long)h->free_huge_pages;
	if (needed <= 0) {
		h->resv_huge_pages += delta;
		return 0;
	}
	allocated = 0;
	INIT_LIST_HEAD(&surplus_list);
	ret = -ENOMEM;
retry:
	// Dropped because alloc_buddy_huge_page takes the lock itself and may sleep. The pages
	// gathered wait on a local list, out of reach of other callers, until the need has been worked
	// out again.
	spin_unlock(&hugetlb_lock);
	for (i = 0; i < needed; i++) {
		page = alloc_buddy_huge_page(h, -1);
		if (!page) {
			alloc_ok = false;
			break;
		}
		list_add(&page->lru, &surplus_list);
	}
	allocated += i;
	spin_lock(&hugetlb_lock);
	// Others may have taken or freed pages in the meantime. A remaining shortage leads to another
	// round, unless an allocation has failed, in which case everything gathered is given back.
	needed = (long)(h->resv_huge_pages + delta) - (long)(h->free_huge_pages + allocated);
	if (needed > 0) {
		if (alloc_ok)
			goto retry;
		goto free;
	}
	// Pages allocated beyond the need go back below.
	needed += allocated;
	// Raised under the same hold of the lock as the enqueueing below, so no one sees the
	// reservation without its pages. If one page was freed meanwhile in the example of 2, needed
	// is -1 + 2 = 1: one page joins the pool and the other goes back.
	h->resv_huge_pages += delta;
	ret = 0;
	list_for_each_entry_safe(page, tmp, &surplus_list, lru) {
		if ((--needed) < 0)
			break;
		// The allocation's reference goes without the destructor: the page joins a free list
		// here (and leaves surplus_list).
		put_page_testzero(page);
		BUG_ON(page_count(page));
		enqueue_huge_page(h, page);
	}
free:
	// put_page runs free_huge_page, which takes hugetlb_lock, so the lock cannot be held here. It
	// is taken again because the caller expects it.
	spin_unlock(&hugetlb_lock);
	// What is left was not needed: the destructor gives these surplus pages back.
	list_for_each_entry_safe(page, tmp, &surplus_list, lru)
		put_page(page);
	spin_lock(&hugetlb_lock);
	return ret;
}

// Reservations released: surplus pages no one needs leave. Under hugetlb_lock.
static void return_unused_surplus_pages(struct hstate *h, unsigned long unused_resv_pages)
{
	unsigned long nr_pages;

	h->resv_huge_pages -= unused_resv_pages;
	if (hstate_is_gigantic(h))
		return;
	// No more pages leave than there are surplus ones, so the persistent pool keeps its size.
	// Releasing 5 reservations with 2 surplus pages frees at most 2.
	nr_pages = min(unused_resv_pages, h->surplus_huge_pages);
	while (nr_pages--) {
		if (!free_pool_huge_page(h, true))
			break;
		spin_unlock(&hugetlb_lock);
		cond_resched();
		spin_lock(&hugetlb_lock);
	}
}

// Takes a positive delta as a request to reserve and a negative one as a release; zero succeeds
// and changes nothing. A failed request returns -ENOMEM with the reserved count as before. It may
// sleep when pages have to be gathered.
int hugetlb_acct_memory(struct hstate *h, long delta)
{
	int ret = -ENOMEM;

	spin_lock(&hugetlb_lock);
	if (delta > 0) {
		if (gather_surplus_pages(h, delta) < 0)
			goto out;
		// One memory node: every free page is one the task may use.
		if ((unsigned long)delta > h->free_huge_pages_node[0]) {
			// gather_surplus_pages has already raised the reserved count, so the refusal has to
			// undo that and let go of the surplus pages it brought in.
			return_unused_surplus_pages(h, (unsigned long)delta);
			goto out;
		}
	}
	ret = 0;
	if (delta < 0)
		return_unused_surplus_pages(h, (unsigned long)-delta);
out:
	spin_unlock(&hugetlb_lock);
	return ret;
}

struct hstate *hstate_vma(struct vm_area_struct *vma)
{
	(void)vma;
	return &default_hstate;
}

// Counts in huge pages from the start of the file. With order 9 and vm_pgoff 1024, an address 5
// MiB into the VMA gives 2 + 2 = 4. The reservation maps and the page cache both use this unit.
unsigned long linear_hugepage_index(struct vm_area_struct *vma, unsigned long address)
{
	struct hstate *h = hstate_vma(vma);

	return ((address - vma->vm_start) >> huge_page_shift(h)) +
	       (vma->vm_pgoff >> huge_page_order(h));
}

unsigned long vma_kernel_pagesize(struct vm_area_struct *vma)
{
	return is_vm_hugetlb_page(vma) ? huge_page_size(hstate_vma(vma)) : PAGE_SIZE;
}

unsigned long vma_mmu_pagesize(struct vm_area_struct *vma)
{
	return vma_kernel_pagesize(vma);
}

// For a private mapping this word holds both the reservation map's address and, in the bits of
// RESV_FLAG_MASK, the flags. The two setters below each keep the other part.
static inline unsigned long get_vma_private_data(struct vm_area_struct *vma)
{
	return (unsigned long)vma->vm_private_data;
}

static inline bool is_vma_resv_set(struct vm_area_struct *vma, unsigned long flag)
{
	return get_vma_private_data(vma) & flag;
}

// Shared mappings use the one map of the file, private owners a map of their own. NULL means a
// private VMA without reservations, such as a fork's copy after its word was reset.
struct resv_map *vma_resv_map(struct vm_area_struct *vma)
{
	if (vma->vm_flags & VMF_MAY_SHARE) {
		struct inode *inode = file_inode(vma->vm_file);

		return (struct resv_map *)inode->i_mapping->private_data;
	}
	return (struct resv_map *)(get_vma_private_data(vma) & ~RESV_FLAG_MASK);
}

static void set_vma_resv_map(struct vm_area_struct *vma, struct resv_map *map)
{
	vma->vm_private_data =
		(void *)((get_vma_private_data(vma) & RESV_FLAG_MASK) | (unsigned long)map);
}

static void set_vma_resv_flags(struct vm_area_struct *vma, unsigned long flags)
{
	vma->vm_private_data = (void *)(get_vma_private_data(vma) | flags);
}

// Clears map and flags together without dropping a reference: the copied word was never counted in
// the map. The shared case has nothing to clear, since its map hangs on the inode.
void reset_vma_resv_huge_pages(struct vm_area_struct *vma)
{
	if (!(vma->vm_flags & VMF_MAY_SHARE))
		vma->vm_private_data = NULL;
}

// Says whether a fault may dip into the reserved pages. A shared mapping made without reserving
// may do so when chg is 0, because the file's map then already holds the index. Among private
// mappings that reserve, the owner alone may.
bool vma_has_reserves(struct vm_area_struct *vma, long chg)
{
	if (vma->vm_flags & VMF_NO_RESERVE)
		return (vma->vm_flags & VMF_MAY_SHARE) && chg == 0;
	if (vma->vm_flags & VMF_MAY_SHARE)
		return true;
	return is_vma_resv_set(vma, RESV_FLAG_OWNER);
}

// Returns 1 when the page must come from the unreserved part, 0 when it is covered, or a negative
// error. It also leaves the placeholder that vma_commit_reservation needs, so it comes first and
// may sleep.
long vma_needs_reservation(struct hstate *h, struct vm_area_struct *vma, unsigned long addr)
{
	struct resv_map *resv = vma_resv_map(vma);
	long chg;

	(void)h;
	if (!resv)
		return 1;
	chg = region_chg(resv, (long)linear_hugepage_index(vma, addr),
			 (long)linear_hugepage_index(vma, addr) + 1);
	if (vma->vm_flags & VMF_MAY_SHARE)
		return chg;
	// A private map lists the used reservations only.
	return chg < 0 ? chg : 0;
}

// Records the index in the map: as present in a shared one, as used up in a private one. It cannot
// fail, because the region it needs was made by vma_needs_reservation.
void vma_commit_reservation(struct hstate *h, struct vm_area_struct *vma, unsigned long addr)
{
	struct resv_map *resv = vma_resv_map(vma);

	(void)h;
	if (!resv)
		return;
	region_add(resv, (long)linear_hugepage_index(vma, addr),
		   (long)linear_hugepage_index(vma, addr) + 1);
}

static struct page *dequeue_huge_page_vma(struct hstate *h, struct vm_area_struct *vma,
					  int avoid_reserve, long chg)
{
	struct page *page;

	// Equal counts mean that every free page is promised to someone. A caller without a
	// reservation, or one told to avoid it, must not take such a page and falls back to a surplus
	// one.
	if (!vma_has_reserves(vma, chg) && h->free_huge_pages - h->resv_huge_pages == 0)
		return NULL;
	if (avoid_reserve && h->free_huge_pages - h->resv_huge_pages == 0)
		return NULL;
	page = dequeue_huge_page_node(h, 0);
	if (page && !avoid_reserve && vma_has_reserves(vma, chg)) {
		// The reservation travels with the page. Until the page is mapped and the mark cleared,
		// freeing it restores the count through free_huge_page.
		SetPagePrivate(page);
		h->resv_huge_pages--;
	}
	return page;
}

// Returns a page with one reference, or an error pointer: -ENOMEM if the map could not grow,
// -ENOSPC if mount or pool has no page. It tries the pool first and then a surplus page, and may
// sleep.
struct page *alloc_huge_page(struct vm_area_struct *vma, unsigned long addr, int avoid_reserve)
{
	struct hugepage_subpool *spool = subpool_vma(vma);
	struct hstate *h = hstate_vma(vma);
	struct page *page;
	long chg;

	chg = vma_needs_reservation(h, vma, addr);
	if (chg < 0)
		return (struct page *)ERR_PTR(-ENOMEM);
	// An index without a reservation, or one whose reservation must not be used, is charged to the
	// mount now. The same test decides below whether the charge has to be undone.
	if (chg || avoid_reserve)
		if (hugepage_subpool_get_pages(spool, 1) < 0)
			return (struct page *)ERR_PTR(-ENOSPC);

	spin_lock(&hugetlb_lock);
	page = dequeue_huge_page_vma(h, vma, avoid_reserve, chg);
	if (!page) {
		spin_unlock(&hugetlb_lock);
		page = alloc_buddy_huge_page(h, -1);
		if (!page) {
			if (chg || avoid_reserve)
				hugepage_subpool_put_pages(spool, 1);
			return (struct page *)ERR_PTR(-ENOSPC);
		}
		spin_lock(&hugetlb_lock);
		list_move(&page->lru, &h->hugepage_activelist);
	}
	set_page_huge_active(page);
	spin_unlock(&hugetlb_lock);

	// free_huge_page gives the page back to the sub-pool named here. It is set on success alone,
	// as a failed allocation has already undone its charge above.
	set_page_private(page, (unsigned long)spool);
	vma_commit_reservation(h, vma, addr);
	return page;
}

// Reserves the huge pages from `from` to `to` of the file, counted in huge pages. It goes through
// three accounts in order: the map says what is new, the sub-pool what its own minimum covers, and
// the global pool supplies the rest.
int hugetlb_reserve_pages(struct inode *inode, long from, long to, struct vm_area_struct *vma,
			  unsigned long vm_flags)
{
	struct hugepage_subpool *spool = subpool_inode(inode);
	struct hstate *h = &default_hstate;
	struct resv_map *resv_map;
	long ret, chg;

	if (vm_flags & VMF_NO_RESERVE)
		return 0;
	if (!vma || (vma->vm_flags & VMF_MAY_SHARE)) {
		resv_map = (struct resv_map *)inode->i_mapping->private_data;
		chg = region_chg(resv_map, from, to);
	} else {
		resv_map = resv_map_alloc();
		if (!resv_map)
			return -ENOMEM;
		// A private mapping shares no pages with others, so its whole range is charged. Its map
		// starts empty because it will list the reservations used up by faults.
		chg = to - from;
		set_vma_resv_map(vma, resv_map);
		set_vma_resv_flags(vma, RESV_FLAG_OWNER);
	}
	if (chg < 0) {
		ret = chg;
		goto out_err;
	}
	ret = hugepage_subpool_get_pages(spool, chg);
	if (ret < 0) {
		ret = -ENOSPC;
		goto out_err;
	}
	// ret is the part the mount's minimum does not cover. For 10 new pages with 4 left in that
	// minimum, the global pool is asked for 6.
	ret = hugetlb_acct_memory(h, ret);
	if (ret < 0) {
		hugepage_subpool_put_pages(spool, chg);
		goto out_err;
	}
	// A shared range enters the map only after both accounts have agreed. After a failure, at most
	// an empty placeholder remains in it.
	if (!vma || (vma->vm_flags & VMF_MAY_SHARE))
		region_add(resv_map, from, to);
	return 0;
out_err:
	// The private map was made by this call, so its one reference is dropped, and the VMA's word
	// is cleared so that a later close finds no map to release twice.
	if (vma && !(vma->vm_flags & VMF_MAY_SHARE)) {
		kref_put(&resv_map->refs, resv_map_release);
		vma->vm_private_data = NULL;
	}
	return (int)ret;
}

// Called once `freed` pages from `offset` on have left the file. The map yields every page
// recorded there; what was not freed had been reserved but never faulted in. With [0,10) cut at 4
// and 2 pages freed, 6 - 2 = 4 reservations go back.
void hugetlb_unreserve_pages(struct inode *inode, long offset, long freed)
{
	struct hstate *h = &default_hstate;
	struct resv_map *resv_map = (struct resv_map *)inode->i_mapping->private_data;
	struct hugepage_subpool *spool = subpool_inode(inode);
	long chg = 0, gbl_reserve;

	if (resv_map)
		chg = region_truncate(resv_map, offset);
	spin_lock(&inode->i_lock);
	// i_blocks counts units of 512 bytes, so one 2 MiB page is 4096 of them. hugetlb_no_page adds
	// the same amount when a page enters the cache.
	inode->i_blocks -= (u64)((huge_page_size(h) / 512) * (unsigned long)freed);
	spin_unlock(&inode->i_lock);
	gbl_reserve = hugepage_subpool_put_pages(spool, chg - freed);
	hugetlb_acct_memory(h, -gbl_reserve);
}

void hugetlb_vm_op_open(struct vm_area_struct *vma)
{
	struct resv_map *resv = vma_resv_map(vma);

	// A split copy of the owner shares its map; a fork's copy has none.
	if (resv && is_vma_resv_set(vma, RESV_FLAG_OWNER))
		kref_get(&resv->refs);
}

void hugetlb_vm_op_close(struct vm_area_struct *vma)
{
	struct hstate *h = hstate_vma(vma);
	struct resv_map *resv = vma_resv_map(vma);
	struct hugepage_subpool *spool = subpool_vma(vma);
	unsigned long reserve, start, end;
	long gbl_reserve;

	if (!resv || !is_vma_resv_set(vma, RESV_FLAG_OWNER) || (vma->vm_flags & VMF_MAY_SHARE))
		return;
	start = linear_hugepage_index(vma, vma->vm_start);
	end = linear_hugepage_index(vma, vma->vm_end);
	// The private map lists used reservations, so the rest of the range is still held. A VMA of 8
	// huge pages with 3 faulted in returns 5. This is read before the reference goes, as the map
	// may be freed with it.
	reserve = (end - start) - (unsigned long)region_count(resv, (long)start, (long)end);
	kref_put(&resv->refs, resv_map_release);
	if (reserve) {
		gbl_reserve = hugepage_subpool_put_pages(spool, (long)reserve);
		hugetlb_acct_memory(h, -gbl_reserve);
	}
}

// Huge-page faults are handled before any VMA's fault slot is looked at.
static int hugetlb_vm_op_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	(void)vma;
	(void)vmf;
	BUG();
	return 0;
}

const struct vm_operations_struct hugetlb_vm_ops = {
	.open = hugetlb_vm_op_open,
	.close = hugetlb_vm_op_close,
	.fault = hugetlb_vm_op_fault,
};

// ---- for migration and memory-failure handling ----------------------------------------------------

// A migration target on `nid`: an unreserved free page, else a surplus one.
struct page *alloc_huge_page_node(struct hstate *h, int nid)
{
	struct page *page = NULL;

	spin_lock(&hugetlb_lock);
	if (h->free_huge_pages - h->resv_huge_pages > 0)
		page = dequeue_huge_page_node(h, nid);
	spin_unlock(&hugetlb_lock);
	if (!page)
		page = alloc_buddy_huge_page(h, nid);
	return page;
}

// Takes a page in use off the active list for a move and holds a reference to it. Clearing the
// active mark makes a second attempt fail, and a count already at zero means that the page is
// being freed.
bool isolate_huge_page(struct page *page, struct list_head *list)
{
	bool ret = true;

	spin_lock(&hugetlb_lock);
	if (!page_huge_active(page) || !atomic_inc_not_zero(&page->_count)) {
		ret = false;
		goto unlock;
	}
	clear_page_huge_active(page);
	list_move_tail(&page->lru, list);
unlock:
	spin_unlock(&hugetlb_lock);
	return ret;
}

// Ends an isolation: the page is marked and listed as active again before the isolation's
// reference is dropped, as that may be the last one and the page may be freed.
void putback_active_hugepage(struct page *page)
{
	struct hstate *h = size_to_hstate(PAGE_SIZE << compound_order(page));

	spin_lock(&hugetlb_lock);
	set_page_huge_active(page);
	list_move_tail(&page->lru, &h->hugepage_activelist);
	spin_unlock(&hugetlb_lock);
	put_page(page);
}

// A free poisoned page leaves the free list for good (it keeps one reference).
int dequeue_hwpoisoned_huge_page(struct page *hpage)
{
	struct hstate *h = size_to_hstate(PAGE_SIZE << compound_order(hpage));
	int nid = page_to_nid(hpage);
	int ret = -EBUSY;

	spin_lock(&hugetlb_lock);
	// Both tests are needed for a page that lies free in the pool. The one reference set here
	// keeps it from being handed out, while nr_huge_pages goes on counting it.
	if (!page_huge_active(hpage) && !page_count(hpage)) {
		list_del_init(&hpage->lru);
		set_page_count(hpage, 1);
		h->free_huge_pages--;
		h->free_huge_pages_node[nid]--;
		ret = 0;
	}
	spin_unlock(&hugetlb_lock);
	return ret;
}

// The sum over every size in small pages, so a pool of 10 pages of order 9 adds 5120. No lock is
// taken; the result is a snapshot.
unsigned long hugetlb_total_pages(void)
{
	unsigned long nr = 0;

	for (unsigned int i = 0; i < hugetlb_max_hstate; i++)
		nr += hstates[i].nr_huge_pages * pages_per_huge_page(&hstates[i]);
	return nr;
}

// ---- reports, files and start-up -------------------------------------------------------------------

void hugetlb_report_meminfo(struct seq_file *m)
{
	struct hstate *h = &default_hstate;

	if (!hugetlb_max_hstate)
		return;
	seq_printf(m,
		   "HugePages_Total:   %5lu\nHugePages_Free:    %5lu\nHugePages_Rsvd:    %5lu\n"
		   "HugePages_Surp:    %5lu\nHugepagesize:   %8lu kB\n",
		   h->nr_huge_pages, h->free_huge_pages, h->resv_huge_pages,
		   h->surplus_huge_pages, huge_page_size(h) / 1024);
}

void hugetlb_show_meminfo(void)
{
	for (unsigned int i = 0; i < hugetlb_max_hstate; i++) {
		struct hstate *h = &hstates[i];

		printk(KERN_INFO
		       "Node %d hugepages_total=%u hugepages_free=%u hugepages_surp=%u hugepages_size=%lukB\n",
		       0, h->nr_huge_pages_node[0], h->free_huge_pages_node[0],
		       h->surplus_huge_pages_node[0], huge_page_size(h) / 1024);
	}
}

static struct kobject *hugepages_kobj;
static struct kobject *hstate_kobjs[HUGE_MAX_HSTATE];

// Relies on hstate_kobjs having the same indices as hstates. Being asked about an unknown
// directory is a broken invariant and stops the kernel.
static struct hstate *kobj_to_hstate(struct kobject *kobj)
{
	for (unsigned int i = 0; i < HUGE_MAX_HSTATE; i++)
		if (hstate_kobjs[i] == kobj)
			return &hstates[i];
	BUG();
	return NULL;
}

static ssize_t nr_hugepages_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%lu\n", kobj_to_hstate(kobj)->nr_huge_pages);
}

static ssize_t nr_hugepages_store(struct kobject *kobj, struct kobj_attribute *, const char *buf,
				  size_t len)
{
	struct hstate *h = kobj_to_hstate(kobj);
	unsigned long count;
	int err;

	if (hstate_is_gigantic(h))
		return -EINVAL;
	err = kstrtoul(buf, 10, &count);
	if (err)
		return err;
	// The size really reached is stored, so that a request the allocator could not meet does not
	// stay as the recorded target. Writing succeeds even then; reading the file back shows the
	// outcome.
	h->max_huge_pages = set_max_huge_pages(h, count);
	return (ssize_t)len;
}

static ssize_t nr_overcommit_hugepages_show(struct kobject *kobj, struct kobj_attribute *,
					    char *buf)
{
	return sprintf(buf, "%lu\n", kobj_to_hstate(kobj)->nr_overcommit_huge_pages);
}

static ssize_t nr_overcommit_hugepages_store(struct kobject *kobj, struct kobj_attribute *,
					     const char *buf, size_t len)
{
	struct hstate *h = kobj_to_hstate(kobj);
	unsigned long input;
	int err;

	if (hstate_is_gigantic(h))
		return -EINVAL;
	err = kstrtoul(buf, 10, &input);
	if (err)
		return err;
	spin_lock(&hugetlb_lock);
	// Lowering the limit frees nothing. alloc_buddy_huge_page refuses new surplus pages until
	// enough of the present ones have gone.
	h->nr_overcommit_huge_pages = input;
	spin_unlock(&hugetlb_lock);
	return (ssize_t)len;
}

static ssize_t free_hugepages_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%lu\n", kobj_to_hstate(kobj)->free_huge_pages);
}

static ssize_t resv_hugepages_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%lu\n", kobj_to_hstate(kobj)->resv_huge_pages);
}

static ssize_t surplus_hugepages_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%lu\n", kobj_to_hstate(kobj)->surplus_huge_pages);
}

static struct kobj_attribute nr_hugepages_attr = __ATTR_RW(nr_hugepages);
static struct kobj_attribute nr_overcommit_hugepages_attr = __ATTR_RW(nr_overcommit_hugepages);
static struct kobj_attribute free_hugepages_attr = __ATTR_RO(free_hugepages);
static struct kobj_attribute resv_hugepages_attr = __ATTR_RO(resv_hugepages);
static struct kobj_attribute surplus_hugepages_attr = __ATTR_RO(surplus_hugepages);

static struct attribute *hstate_attrs[] = {
	&nr_hugepages_attr.attr,
	&nr_overcommit_hugepages_attr.attr,
	&free_hugepages_attr.attr,
	&resv_hugepages_attr.attr,
	&surplus_hugepages_attr.attr,
	NULL,
};

static const struct attribute_group hstate_attr_group = {
	.attrs = hstate_attrs,
};

static void __init hugetlb_sysfs_init(void)
{
	hugepages_kobj = kobject_create_and_add("hugepages", mm_kobj);
	if (!hugepages_kobj)
		return;
	for (unsigned int i = 0; i < hugetlb_max_hstate; i++) {
		struct hstate *h = &hstates[i];

		hstate_kobjs[i] = kobject_create_and_add(h->name, hugepages_kobj);
		if (!hstate_kobjs[i] || sysfs_create_group(hstate_kobjs[i], &hstate_attr_group)) {
			printk(KERN_ERR "Hugetlb: Unable to add hstate %s", h->name);
			if (hstate_kobjs[i])
				kobject_put(hstate_kobjs[i]);
			// A size whose directory or files could not be made is left out, and the loop carries
			// on with the others. The cleared slot keeps kobj_to_hstate from matching a released
			// object.
			hstate_kobjs[i] = NULL;
		}
	}
}

// nr_hugepages shows the persistent size last set; writing it sizes the default pool.
int hugetlb_sysctl_handler(struct ctl_table *table, int write, void __user *buffer,
			   size_t *length, loff_t *ppos)
{
	struct hstate *h = &default_hstate;
	unsigned long tmp = h->max_huge_pages;
	struct ctl_table t = *table;
	int ret;

	// The handler works on a copy of the table entry that points at a local, so the parsed number
	// does not reach the pool's fields before set_max_huge_pages has acted on it.
	t.data = &tmp;
	t.maxlen = sizeof(unsigned long);
	ret = proc_doulongvec_minmax(&t, write, buffer, length, ppos);
	if (ret)
		return ret;
	if (write) {
		if (hstate_is_gigantic(h))
			return -EINVAL;
		h->max_huge_pages = set_max_huge_pages(h, tmp);
	}
	return 0;
}

int hugetlb_overcommit_handler(struct ctl_table *table, int write, void __user *buffer,
			       size_t *length, loff_t *ppos)
{
	struct hstate *h = &default_hstate;
	unsigned long tmp = h->nr_overcommit_huge_pages;
	struct ctl_table t = *table;
	int ret;

	if (write && hstate_is_gigantic(h))
		return -EINVAL;
	t.data = &tmp;
	t.maxlen = sizeof(unsigned long);
	ret = proc_doulongvec_minmax(&t, write, buffer, length, ppos);
	if (ret)
		return ret;
	if (write) {
		// Stored under the lock because alloc_buddy_huge_page compares the limit with the surplus
		// count under it.
		spin_lock(&hugetlb_lock);
		h->nr_overcommit_huge_pages = tmp;
		spin_unlock(&hugetlb_lock);
	}
	return 0;
}

static struct ctl_table hugetlb_sysctls[] = {
	{ .procname = "nr_hugepages", .data = NULL, .maxlen = sizeof(unsigned long),
	  .mode = 0644, .proc_handler = hugetlb_sysctl_handler },
	{ .procname = "nr_overcommit_hugepages", .data = NULL, .maxlen = sizeof(unsigned long),
	  .mode = 0644, .proc_handler = hugetlb_overcommit_handler },
	{ .procname = "hugetlb_shm_group", .data = &sysctl_hugetlb_shm_group,
	  .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec },
	{ .procname = "hugepages_treat_as_movable", .data = &hugepages_treat_as_movable,
	  .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec },
	{},
};

// Registers one huge-page size. A size already present is reported and ignored, while a full table
// or order 0 stops the kernel. Counters not set here start at zero, as the array is static.
void hugetlb_add_hstate(unsigned int order)
{
	struct hstate *h;

	if (size_to_hstate(PAGE_SIZE << order)) {
		printk(KERN_WARNING "hugepagesz= specified twice, ignoring\n");
		return;
	}
	BUG_ON(hugetlb_max_hstate >= HUGE_MAX_HSTATE);
	BUG_ON(order == 0);
	h = &hstates[hugetlb_max_hstate++];
	h->order = order;
	// For order 9 with 4 KiB pages the mask clears the low 21 bits, and the directory name below
	// becomes hugepages-2048kB.
	h->mask = ~((1UL << (order + PAGE_SHIFT)) - 1);
	h->nr_huge_pages = 0;
	h->free_huge_pages = 0;
	INIT_LIST_HEAD(&h->hugepage_freelists[0]);
	INIT_LIST_HEAD(&h->hugepage_activelist);
	h->next_nid_to_alloc = 0;
	h->next_nid_to_free = 0;
	snprintf(h->name, HSTATE_NAME_LEN, "hugepages-%lukB", huge_page_size(h) / 1024);
}

static void __init hugetlb_hstate_alloc_pages(struct hstate *h)
{
	unsigned long i;

	for (i = 0; i < h->max_huge_pages; ++i)
		if (!alloc_fresh_huge_page(h))
			break;
	// The target drops to what was obtained, so a start with too little memory records the true
	// pool size.
	h->max_huge_pages = i;
}

static void __init report_hugepages(void)
{
	for (unsigned int i = 0; i < hugetlb_max_hstate; i++) {
		struct hstate *h = &hstates[i];
		unsigned long size = huge_page_size(h);
		char buf[32];

		if (size >= (1UL << 30))
			snprintf(buf, sizeof(buf), "%lu GB", size >> 30);
		else if (size >= (1UL << 20))
			snprintf(buf, sizeof(buf), "%lu MB", size >> 20);
		else
			snprintf(buf, sizeof(buf), "%lu KB", size >> 10);
		printk(KERN_INFO "HugeTLB registered %s page size, pre-allocated %ld pages\n", buf,
		       (long)h->free_huge_pages);
	}
}

static int hugetlb_fault_mutex_init_(void);

// The order counts: sizes must be registered before the default is chosen, the command-line count
// must be stored before the pools are filled, and the fault mutexes must exist before the first
// huge-page fault.
static int __init hugetlb_init(void)
{
	struct hstate *h;

	if (!size_to_hstate(default_hstate_size)) {
		// Reached when no size was given or when the one given is not registered. Order 9 of 4 KiB
		// pages is this same 2 MiB.
		default_hstate_size = 2UL << 20;
		if (!size_to_hstate(default_hstate_size))
			hugetlb_add_hstate(9);
	}
	h = size_to_hstate(default_hstate_size);
	default_hstate_idx = (unsigned int)(h - hstates);
	if (default_hstate_max_huge_pages)
		default_hstate.max_huge_pages = default_hstate_max_huge_pages;
	for (unsigned int i = 0; i < hugetlb_max_hstate; i++)
		hugetlb_hstate_alloc_pages(&hstates[i]);
	report_hugepages();
	hugetlb_sysfs_init();
	hugetlb_fault_mutex_init_();
	register_sysctl("vm", hugetlb_sysctls);
	return 0;
}
device_initcall(hugetlb_init);

static int __init hugetlb_nrpages_setup(char *s)
{
	if (hugepages_given) {
		printk(KERN_WARNING
		       "hugepages= specified twice without interleaving hugepagesz=, ignoring\n");
		return 1;
	}
	hugepages_given = true;
	// Text that holds no number counts as zero pages. Returning 1 in every case tells the start-up
	// code that the option was handled.
	if (sscanf(s, "%lu", &default_hstate_max_huge_pages) <= 0)
		default_hstate_max_huge_pages = 0;
	return 1;
}
__setup("hugepages=", hugetlb_nrpages_setup);

static int __init hugetlb_default_setup(char *s)
{
	default_hstate_size = (unsigned long)memparse(s, &s);
	return 1;
}
__setup("default_hugepagesz=", hugetlb_default_setup);

// ---- huge entries, faults, fork, unmapping and protection ------------------------------------------
//
// A huge-page VMA maps with 2 MiB entries at the middle level, handled here instead of by the
// small-page code. Shared mappings map the file's page-cache pages; private ones map them
// read-only and copy on write into anonymous huge pages. The huge-entry lock is the address
// space's page_table_lock (middle-level tables have no lock of their own here).

static struct mutex *hugetlb_fault_mutex_table;
static u32 num_fault_mutexes;

static inline spinlock_t *huge_pte_lockptr(struct mm_struct *mm) { return &mm->page_table_lock; }

static inline pte_t huge_ptep_get(pte_t *ptep) { return *ptep; }

static inline bool huge_pte_none(pte_t pte) { return !pte_val(pte); }

static inline struct page *huge_pte_page(pte_t pte) { return pfn_to_page(pte_pfn(pte)); }

static inline bool huge_pte_present(pte_t pte) { return pte_val(pte) & _PAGE_PRESENT; }

// A non-present, non-empty entry is a migration or a poison entry, told apart by the swap type.
// The first tests must come first, since the swap decoding means nothing for the other kinds.
static inline bool is_hugetlb_entry_hwpoisoned(pte_t pte)
{
	return !huge_pte_none(pte) && !huge_pte_present(pte) &&
	       swp_type(pte_to_swp_entry(pte)) == SWP_TYPE_HWPOISON;
}

static inline void set_huge_pte_at(pte_t *ptep, pte_t pte)
{
	set_pmd((pmd_t *)ptep, __pmd(pte_val(pte)));
}

static inline pte_t huge_ptep_get_and_clear(pte_t *ptep)
{
	pte_t old = *ptep;

	set_pmd((pmd_t *)ptep, __pmd(0));
	return old;
}

static inline void flush_huge_range(struct vm_area_struct *vma, unsigned long start,
				    unsigned long end)
{
	flush_tlb_mm_range(vma->vm_mm, start, end, VMF_HUGETLB);
	mmu_notifier_invalidate_range(vma->vm_mm, start, end);
}

// Null means that no middle-level entry exists for the address, so nothing is mapped there. The
// callers skip such an address, or make the tables with huge_pte_alloc.
pte_t *huge_pte_offset(struct mm_struct *mm, unsigned long addr)
{
	return (pte_t *)mm_find_pmd(mm, addr & HPAGE_MASK);
}

// Returns the slot for the entry, which may still be empty, or NULL when a table could not be
// allocated. It may sleep, so it is called without the huge-entry lock.
pte_t *huge_pte_alloc(struct mm_struct *mm, unsigned long addr, unsigned long sz)
{
	pud_t *pud = pud_offset(pgd_offset(mm->pgd, addr), addr);
	pmd_t *pmd;

	BUG_ON(sz != HPAGE_SIZE);
	if (unlikely(pud_none(*pud)) && __pmd_alloc(mm, pud, addr))
		return NULL;
	pmd = pmd_offset(pud, addr);
	// A small-page table where a huge entry belongs is a broken invariant.
	BUG_ON(pmd_present(*pmd) && !pmd_large(*pmd));
	return (pte_t *)pmd;
}

static pte_t make_huge_pte(struct vm_area_struct *vma, struct page *page, bool writable)
{
	pte_t entry = pfn_pte(page_to_pfn(page), vma->vm_page_prot);

	if (writable)
		entry = pte_mkwrite(pte_mkdirty(entry));
	else
		entry = pte_wrprotect(entry);
	entry = pte_mkyoung(entry);
	// Without the size bit the hardware would take the entry for a pointer to a table of small
	// pages.
	return __pte(pte_val(entry) | _PAGE_PSE);
}

static void clear_huge_page(struct page *page)
{
	for (unsigned long i = 0; i < HPAGE_SIZE / PAGE_SIZE; i++) {
		cond_resched();
		clear_highpage(page + i);
	}
}

// The two temporary mappings are undone in reverse order, as kmap_atomic requires, and the chance
// to reschedule comes after that because sleeping is not allowed while they are held.
static void copy_user_huge_page(struct page *dst, struct page *src)
{
	for (unsigned long i = 0; i < HPAGE_SIZE / PAGE_SIZE; i++) {
		void *to = kmap_atomic(dst + i), *from = kmap_atomic(src + i);

		memcpy(to, from, PAGE_SIZE);
		kunmap_atomic(from);
		kunmap_atomic(to);
		cond_resched();
	}
}

// Reverse mapping of huge pages: the map count of the head page, no zone counters.
static void hugepage_add_new_anon_rmap(struct page *page, struct vm_area_struct *vma,
				       unsigned long address)
{
	struct anon_vma *anon_vma = vma->anon_vma;

	BUG_ON(!anon_vma);
	// The map count starts at -1, so 0 means one mapping. A plain store is enough for a new page
	// that no one else has mapped.
	atomic_set(&page->_mapcount, 0);
	page->mapping = (struct address_space *)((unsigned long)anon_vma + PAGE_MAPPING_ANON);
	page->index = linear_page_index(vma, address);
}

static inline void hugepage_dup_rmap(struct page *page) { atomic_inc(&page->_mapcount); }

static inline void hugepage_remove_rmap(struct page *page) { atomic_dec(&page->_mapcount); }

static u32 hugetlb_fault_mutex_hash(struct mm_struct *mm, struct vm_area_struct *vma,
				    struct address_space *mapping, unsigned long idx,
				    unsigned long address)
{
	u32 key[2];

	// Processes sharing a file page meet on mapping and index; a private page concerns a single
	// address space, so its mm and address are used. Two different pages may share a mutex, which
	// costs waiting and nothing else.
	if (vma->vm_flags & VMF_SHARED) {
		key[0] = (u32)(unsigned long)mapping;
		key[1] = (u32)idx;
	} else {
		key[0] = (u32)(unsigned long)mm;
		key[1] = (u32)(address >> HPAGE_SHIFT);
	}
	// Works as a remainder because the table size is a power of two: with 32 mutexes the mask is
	// 31.
	return jhash2(key, 2, 0) & (num_fault_mutexes - 1);
}

// Ends with the lock held; the caller drops its references.
static int hugetlb_cow(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
		       pte_t *ptep, pte_t pte, struct page *pagecache_page, spinlock_t *ptl)
{
	struct hstate *h = hstate_vma(vma);
	struct page *old_page, *new_page;
	int outside_reserve = 0;
	unsigned long mmun_start, mmun_end;

	old_page = huge_pte_page(pte);
retry_avoidcopy:
	// Mapped once and anonymous: the page is this VMA's alone.
	if (page_mapcount(old_page) == 1 && PageAnon(old_page)) {
		// Nobody else can see the page, so it is made writable in place with no copy. This also
		// serves a first private write, where hugetlb_no_page has just mapped a new page
		// read-only.
		page_move_anon_rmap(old_page, vma, address);
		__ptep_set_access_flags(ptep, pte_mkyoung(pte_mkdirty(pte_mkwrite(pte))), 1);
		return 0;
	}
	// The owner's reservation of this index was used before a fork: it must not take
	// another one for the copy.
	if (is_vma_resv_set(vma, RESV_FLAG_OWNER) && old_page != pagecache_page)
		outside_reserve = 1;

	// The lock must go because the allocation can sleep. This reference keeps the old page, the
	// source of the copy, from being freed meanwhile.
	get_page(old_page);
	spin_unlock(ptl);
	new_page = alloc_huge_page(vma, address, outside_reserve);
	if (IS_ERR(new_page)) {
		long err = PTR_ERR(new_page);

		if (outside_reserve) {
			// The owner keeps its page: the children lose theirs.
			put_page(old_page);
			BUG_ON(huge_pte_none(pte));
			// Once the other mappings are gone, the page's map count can be back to 1, and the
			// retry then reuses it in place. The entry is looked up and compared again, as the
			// lock had been released.
			unmap_ref_private(mm, vma, old_page, address);
			spin_lock(ptl);
			ptep = huge_pte_offset(mm, address & huge_page_mask(h));
			if (likely(ptep && pte_same(huge_ptep_get(ptep), pte)))
				goto retry_avoidcopy;
			// The entry changed while the lock was away, so someone else has dealt with the
			// address. Zero lets the access be tried again.
			return 0;
		}
		put_page(old_page);
		spin_lock(ptl);
		return err == -ENOMEM ? FR_OOM : FR_SIGBUS;
	}
	if (unlikely(anon_vma_prepare(vma))) {
		put_page(new_page);
		put_page(old_page);
		spin_lock(ptl);
		return FR_OOM;
	}
	copy_user_huge_page(new_page, old_page);
	__SetPageUptodate(new_page);

	mmun_start = address & huge_page_mask(h);
	mmun_end = mmun_start + huge_page_size(h);
	mmu_notifier_invalidate_range_start(mm, mmun_start, mmun_end);
	spin_lock(ptl);
	ptep = huge_pte_offset(mm, address & huge_page_mask(h));
	// If the entry is still the one that was copied, the new page goes in. If not, new_page still
	// names the copy and the put below frees it, which also restores a reservation it took.
	if (likely(ptep && pte_same(huge_ptep_get(ptep), pte))) {
		// The reservation is spent now that the page will be mapped, so a later free must not give
		// it back.
		ClearPagePrivate(new_page);
		huge_ptep_get_and_clear(ptep);
		// The old translation is flushed between clearing the entry and setting the new one, so
		// that no processor goes on reading the old page while another writes to the copy.
		flush_huge_range(vma, mmun_start, mmun_end);
		set_huge_pte_at(ptep, make_huge_pte(vma, new_page, true));
		hugepage_remove_rmap(old_page);
		hugepage_add_new_anon_rmap(new_page, vma, address);
		// From here new_page names the page whose mapping reference goes below.
		new_page = old_page;
	}
	spin_unlock(ptl);
	mmu_notifier_invalidate_range_end(mm, mmun_start, mmun_end);
	// After a successful swap, new_page and old_page are the same page: one put drops the
	// reference of the removed mapping, the other the one taken above.
	put_page(new_page);
	put_page(old_page);
	spin_lock(ptl);
	return 0;
}

static int hugetlb_no_page(struct mm_struct *mm, struct vm_area_struct *vma,
			   struct address_space *mapping, unsigned long idx, unsigned long address,
			   pte_t *ptep, unsigned int flags)
{
	struct hstate *h = hstate_vma(vma);
	int ret = FR_SIGBUS, anon_rmap = 0;
	unsigned long size;
	struct page *page;
	spinlock_t *ptl;
	pte_t new_pte;

	// unmap_ref_private took this VMA's page for the owner's benefit. Its data is lost to this
	// process, and a fresh zeroed page would hide that, so the fault ends in SIGBUS.
	if (is_vma_resv_set(vma, RESV_FLAG_UNMAPPED)) {
		printk(KERN_WARNING "PID %d killed due to inadequate hugepage pool\n",
		       current->pid);
		return ret;
	}
retry:
	page = find_lock_page(mapping, idx);
	if (!page) {
		size = (unsigned long)(i_size_read(mapping->host) >> huge_page_shift(h));
		// An index at or past the end of the file has no page. The size is rounded down to whole
		// huge pages; ret still holds FR_SIGBUS from its declaration.
		if (idx >= size)
			goto out;
		page = alloc_huge_page(vma, address, 0);
		if (IS_ERR(page)) {
			ret = PTR_ERR(page) == -ENOMEM ? FR_OOM : FR_SIGBUS;
			goto out;
		}
		clear_huge_page(page);
		__SetPageUptodate(page);
		spin_lock(&hugetlb_lock);
		set_page_huge_active(page);
		spin_unlock(&hugetlb_lock);

		if (vma->vm_flags & VMF_MAY_SHARE) {
			struct inode *inode = mapping->host;
			int err;

			__SetPageLocked(page);
			err = add_to_page_cache_locked(page, mapping, idx, GFP_KERNEL);
			if (err) {
				__ClearPageLocked(page);
				put_page(page);
				// Someone else put a page at this index first. The new one has been given back,
				// and the next round finds theirs in the cache.
				if (err == -EEXIST)
					goto retry;
				goto out;
			}
			// The page cache holds it now: its reservation is spent.
			ClearPagePrivate(page);
			spin_lock(&inode->i_lock);
			inode->i_blocks += huge_page_size(h) / 512;
			spin_unlock(&inode->i_lock);
		} else {
			__SetPageLocked(page);
			if (unlikely(anon_vma_prepare(vma))) {
				ret = FR_OOM;
				goto backout_unlocked;
			}
			anon_rmap = 1;
		}
	} else if (unlikely(PageHWPoison(page))) {
		// The fault code carries the index of the page size from bit 12 up, so the receiver can
		// tell how large the lost area is.
		ret = FR_HWPOISON | ((int)(h - hstates) << 12);
		goto backout_unlocked;
	}

	// Reservation need looked at before the lock, so that a copy below allocates in peace.
	if ((flags & FF_WRITE) && !(vma->vm_flags & VMF_SHARED))
		if (vma_needs_reservation(h, vma, address) < 0) {
			ret = FR_OOM;
			goto backout_unlocked;
		}

	ptl = huge_pte_lockptr(mm);
	spin_lock(ptl);
	// The file may have been cut short since the first look, so the size is read again under the
	// lock. Backing out frees a new private page, while a shared one stays in the cache.
	size = (unsigned long)(i_size_read(mapping->host) >> huge_page_shift(h));
	if (idx >= size)
		goto backout;
	ret = 0;
	// The entry was filled in the meantime. ret is already 0, so the access is simply tried again.
	if (!huge_pte_none(huge_ptep_get(ptep)))
		goto backout;
	if (anon_rmap) {
		ClearPagePrivate(page);
		hugepage_add_new_anon_rmap(page, vma, address);
	} else {
		hugepage_dup_rmap(page);
	}
	// Writable at once just for a shared writable mapping. A private one starts read-only, and a
	// write then goes straight on to hugetlb_cow, which keeps a new anonymous page or copies a
	// file page.
	new_pte = make_huge_pte(vma, page,
				(vma->vm_flags & (VMF_WRITE | VMF_SHARED)) == (VMF_WRITE | VMF_SHARED));
	set_huge_pte_at(ptep, new_pte);
	if ((flags & FF_WRITE) && !(vma->vm_flags & VMF_SHARED))
		ret = hugetlb_cow(mm, vma, address, ptep, new_pte, page, ptl);
	spin_unlock(ptl);
	// There is no put on this path: the reference from the allocation or the cache lookup now
	// belongs to the mapping, and __unmap_hugepage_range or hugetlb_unmap_entry drops it.
	unlock_page(page);
out:
	return ret;

backout:
	spin_unlock(ptl);
backout_unlocked:
	unlock_page(page);
	put_page(page);
	goto out;
}

// Takes its locks in the order fault mutex, page lock, huge-entry lock. A return of 0 means that
// the entry was filled or that the access should be tried again.
int hugetlb_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
		  unsigned int flags)
{
	struct hstate *h = hstate_vma(vma);
	struct page *page = NULL, *pagecache_page = NULL;
	struct address_space *mapping;
	unsigned long idx;
	spinlock_t *ptl;
	pte_t *ptep, entry;
	int ret;
	u32 hash;

	address &= huge_page_mask(h);
	ptep = huge_pte_offset(mm, address);
	if (ptep) {
		entry = huge_ptep_get(ptep);
		if (is_hugetlb_entry_migration(entry)) {
			migration_entry_wait_huge(vma, mm, ptep);
			return 0;
		}
		// The data is gone; answering 0 would send the fault, and any pinning walk, back
		// to the same entry for ever.
		if (is_hugetlb_entry_hwpoisoned(entry))
			return FR_HWPOISON_LARGE | ((int)(h - hstates) << 12);
	}
	ptep = huge_pte_alloc(mm, address, huge_page_size(h));
	if (!ptep)
		return FR_OOM;

	mapping = vma->vm_file->f_mapping;
	idx = linear_hugepage_index(vma, address);
	hash = hugetlb_fault_mutex_hash(mm, vma, mapping, idx, address);
	mutex_lock(&hugetlb_fault_mutex_table[hash]);

	// Read anew, since the first look was made without the mutex and another fault may have filled
	// the entry.
	entry = huge_ptep_get(ptep);
	if (huge_pte_none(entry)) {
		ret = hugetlb_no_page(mm, vma, mapping, idx, address, ptep, flags);
		goto out_mutex;
	}
	ret = 0;
	// The entry became a migration or poison entry in between. Returning 0 repeats the fault, and
	// the checks at the top then deal with it.
	if (!huge_pte_present(entry))
		goto out_mutex;

	if ((flags & FF_WRITE) && !pte_write(entry)) {
		// The result is used for its error alone: the map's placeholder is made here, where
		// sleeping is allowed, before the lock is taken.
		if (vma_needs_reservation(h, vma, address) < 0) {
			ret = FR_OOM;
			goto out_mutex;
		}
		// Lets hugetlb_cow tell a page of the file from a private copy: a private owner's index
		// whose page is still the file's has not used its reservation yet.
		if (!(vma->vm_flags & VMF_MAY_SHARE))
			pagecache_page = find_lock_page(mapping, idx);
	}

	ptl = huge_pte_lockptr(mm);
	spin_lock(ptl);
	if (unlikely(!pte_same(entry, huge_ptep_get(ptep))))
		goto out_ptl;
	page = huge_pte_page(entry);
	// Sleeping for a page lock is not allowed under the spinlock, so it is only tried. The cache
	// page was locked by the lookup above, and trying it again would fail for ever.
	if (page != pagecache_page && !trylock_page(page)) {
		// Waited for after everything is released; the fault is then taken again.
		get_page(page);
		spin_unlock(ptl);
		if (pagecache_page) {
			unlock_page(pagecache_page);
			put_page(pagecache_page);
		}
		mutex_unlock(&hugetlb_fault_mutex_table[hash]);
		wait_on_page_locked(page);
		put_page(page);
		return 0;
	}
	// hugetlb_cow drops the lock and the mapping's reference on the way, yet the page must last
	// until it is unlocked below.
	get_page(page);
	if (flags & FF_WRITE) {
		if (!pte_write(entry)) {
			ret = hugetlb_cow(mm, vma, address, ptep, entry, pagecache_page, ptl);
			goto out_put_page;
		}
		entry = pte_mkdirty(entry);
	}
	entry = pte_mkyoung(entry);
	__ptep_set_access_flags(ptep, entry, flags & FF_WRITE);
out_put_page:
	if (page != pagecache_page)
		unlock_page(page);
	put_page(page);
out_ptl:
	spin_unlock(ptl);
	if (pagecache_page) {
		unlock_page(pagecache_page);
		put_page(pagecache_page);
	}
out_mutex:
	mutex_unlock(&hugetlb_fault_mutex_table[hash]);
	return ret;
}

// Up to this many pages are taken off their entries before one flush and their release.
#define UNMAP_BATCH 16

// Removes the entries of [start, end), both aligned to the huge page, in three steps per batch:
// clear under the lock, flush, then drop the references. Given ref_page, it removes that one page
// at most.
void __unmap_hugepage_range(struct mmu_gather *tlb, struct vm_area_struct *vma,
			    unsigned long start, unsigned long end, struct page *ref_page)
{
	struct mm_struct *mm = vma->vm_mm;
	struct hstate *h = hstate_vma(vma);
	const unsigned long sz = huge_page_size(h);
	struct page *batch[UNMAP_BATCH];
	unsigned int n = 0;
	// The flush range starts out inverted, which makes it empty, so the first min and max set both
	// ends. It is reset the same way after each batch.
	unsigned long address, flush_start = end, flush_end = start;
	spinlock_t *ptl = huge_pte_lockptr(mm);

	(void)tlb;
	WARN_ON(!is_vm_hugetlb_page(vma));
	BUG_ON(start & ~huge_page_mask(h));
	BUG_ON(end & ~huge_page_mask(h));

	mmu_notifier_invalidate_range_start(mm, start, end);
	for (address = start; address < end; address += sz) {
		pte_t *ptep = huge_pte_offset(mm, address);
		struct page *page;
		pte_t pte;

		if (!ptep)
			continue;
		spin_lock(ptl);
		pte = huge_ptep_get(ptep);
		if (huge_pte_none(pte))
			goto unlock;
		if (!huge_pte_present(pte)) {
			// Migration and poison entries hold no page reference or map count, so clearing them
			// is all there is to do.
			huge_ptep_get_and_clear(ptep);
			goto unlock;
		}
		page = huge_pte_page(pte);
		// Only the given page goes; the VMA then lacks it for good.
		if (ref_page) {
			if (page != ref_page)
				goto unlock;
			// hugetlb_no_page looks for this flag and answers the next fault on an empty entry of
			// the VMA with SIGBUS.
			set_vma_resv_flags(vma, RESV_FLAG_UNMAPPED);
		}
		pte = huge_ptep_get_and_clear(ptep);
		// The entry is the last record that the page was written to, so the mark has to reach the
		// page before the entry is forgotten.
		if (pte_dirty(pte))
			set_page_dirty(page);
		hugepage_remove_rmap(page);
		batch[n++] = page;
		flush_start = min(flush_start, address);
		flush_end = max(flush_end, address + sz);
unlock:
		spin_unlock(ptl);
		if (n == UNMAP_BATCH || (n && ref_page)) {
			// The flush must come before the puts: a processor with a stale translation could
			// otherwise write to a page that has already been freed and reused. It also runs after
			// the lock is released, as the puts may free pages.
			flush_huge_range(vma, flush_start, flush_end);
			while (n)
				put_page(batch[--n]);
			flush_start = end;
			flush_end = start;
			if (ref_page)
				break;
		}
	}
	if (n) {
		flush_huge_range(vma, flush_start, flush_end);
		while (n)
			put_page(batch[--n]);
	}
	mmu_notifier_invalidate_range_end(mm, start, end);
}

void __unmap_hugepage_range_final(struct mmu_gather *tlb, struct vm_area_struct *vma,
				  unsigned long start, unsigned long end, struct page *ref_page)
{
	__unmap_hugepage_range(tlb, vma, start, end, ref_page);
	// A dying VMA is never chosen to share its tables.
	vma->vm_flags &= ~VMF_MAY_SHARE;
}

void unmap_hugepage_range(struct vm_area_struct *vma, unsigned long start, unsigned long end,
			  struct page *ref_page)
{
	struct mmu_gather tlb;

	tlb_gather_mmu(&tlb, vma->vm_mm, start, end);
	__unmap_hugepage_range(&tlb, vma, start, end, ref_page);
	tlb_finish_mmu(&tlb, start, end);
}

// The owner needs the page for its copy-on-write: every private non-owner mapping of the same
// file index loses it, and learns so at its next fault there.
void unmap_ref_private(struct mm_struct *mm, struct vm_area_struct *vma, struct page *page,
		       unsigned long address)
{
	struct hstate *h = hstate_vma(vma);
	struct vm_area_struct *iter_vma;
	struct address_space *mapping;
	unsigned long pgoff;

	address = address & huge_page_mask(h);
	// The interval tree of the file is searched in small pages, unlike the reservation maps, so
	// the offset is not scaled to the huge size.
	pgoff = ((address - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
	mapping = file_inode(vma->vm_file)->i_mapping;

	i_mmap_lock_write(mapping);
	vma_interval_tree_foreach(iter_vma, &mapping->i_mmap, pgoff, pgoff) {
		if (iter_vma == vma)
			continue;
		if (iter_vma->vm_flags & VMF_MAY_SHARE)
			continue;
		if (!is_vma_resv_set(iter_vma, RESV_FLAG_OWNER))
			unmap_hugepage_range(iter_vma, address, address + huge_page_size(h), page);
	}
	i_mmap_unlock_write(mapping);
	(void)mm;
}

// Copies a VMA's huge entries for a fork. Both processes end up mapping the same pages; for a
// private writable mapping both sides become read-only, so that whichever writes first takes a
// copy. On -ENOMEM the entries copied so far stay.
int copy_hugetlb_page_range(struct mm_struct *dst, struct mm_struct *src,
			    struct vm_area_struct *vma)
{
	struct hstate *h = hstate_vma(vma);
	const unsigned long sz = huge_page_size(h);
	int cow = (vma->vm_flags & (VMF_SHARED | VMF_MAY_WRITE)) == VMF_MAY_WRITE;
	unsigned long addr;
	int ret = 0;

	if (cow)
		mmu_notifier_invalidate_range_start(src, vma->vm_start, vma->vm_end);
	for (addr = vma->vm_start; addr < vma->vm_end; addr += sz) {
		pte_t *src_pte = huge_pte_offset(src, addr), *dst_pte;
		pte_t entry;

		if (!src_pte)
			continue;
		dst_pte = huge_pte_alloc(dst, addr, sz);
		if (!dst_pte) {
			ret = -ENOMEM;
			break;
		}
		spin_lock(huge_pte_lockptr(dst));
		// Both address spaces' locks are held, so parent and child entries change together. When
		// the two are the same, the one lock must not be taken twice.
		if (src != dst)
			spin_lock(huge_pte_lockptr(src));
		entry = huge_ptep_get(src_pte);
		if (huge_pte_present(entry)) {
			struct page *page = huge_pte_page(entry);

			if (cow) {
				ptep_set_wrprotect(src_pte);
				mmu_notifier_invalidate_range(src, addr, addr + sz);
			}
			// Read again after the write protection, so the child gets the read-only form and not
			// the value fetched before it.
			entry = huge_ptep_get(src_pte);
			get_page(page);
			hugepage_dup_rmap(page);
			set_huge_pte_at(dst_pte, entry);
		} else if (!huge_pte_none(entry)) {
			// The child's entry is made a mapping again with the parent's when the move
			// ends; a write entry must not give either of them a writable copy of the page.
			swp_entry_t swp = pte_to_swp_entry(entry);

			if (cow && is_migration_entry(swp) && is_write_migration_entry(swp)) {
				make_migration_entry_read(&swp);
				entry = swp_entry_to_pte(swp);
				set_huge_pte_at(src_pte, entry);
			}
			set_huge_pte_at(dst_pte, entry);
		}
		if (src != dst)
			spin_unlock(huge_pte_lockptr(src));
		spin_unlock(huge_pte_lockptr(dst));
	}
	// Also reached after a failed allocation: the entries handled before it have lost write
	// permission all the same, and the notifier's start needs its end.
	if (cow) {
		// The parent's entries just lost write permission.
		flush_tlb_mm_range(src, vma->vm_start, vma->vm_end, VMF_HUGETLB);
		mmu_notifier_invalidate_range_end(src, vma->vm_start, vma->vm_end);
	}
	return ret;
}

unsigned long hugetlb_change_protection(struct vm_area_struct *vma, unsigned long address,
					unsigned long end, pgprot_t newprot)
{
	struct mm_struct *mm = vma->vm_mm;
	struct hstate *h = hstate_vma(vma);
	// The loop moves address, while the flush at the end needs the whole range.
	unsigned long start = address, pages = 0;
	spinlock_t *ptl = huge_pte_lockptr(mm);

	BUG_ON(address >= end);
	mmu_notifier_invalidate_range_start(mm, start, end);
	i_mmap_lock_write(vma->vm_file->f_mapping);
	for (; address < end; address += huge_page_size(h)) {
		pte_t *ptep = huge_pte_offset(mm, address);
		pte_t pte;

		if (!ptep)
			continue;
		spin_lock(ptl);
		pte = huge_ptep_get(ptep);
		if (huge_pte_present(pte)) {
			pte = huge_ptep_get_and_clear(ptep);
			pte = pte_modify(pte, newprot);
			// The size bit is set again after the new protection is applied, to keep the entry a
			// huge one.
			set_huge_pte_at(ptep, __pte(pte_val(pte) | _PAGE_PSE));
			pages++;
		} else if (is_hugetlb_entry_migration(pte)) {
			swp_entry_t swp = pte_to_swp_entry(pte);

			// A page on the move loses write permission in its migration entry; if the new
			// protection allows writing, a later fault restores it. An entry already read-only
			// stays and is not counted.
			if (is_write_migration_entry(swp)) {
				make_migration_entry_read(&swp);
				set_huge_pte_at(ptep, swp_entry_to_pte(swp));
				pages++;
			}
		}
		spin_unlock(ptl);
	}
	// Before the lock goes: what a stale entry reached must not be reused meanwhile.
	flush_tlb_mm_range(mm, start, end, VMF_HUGETLB);
	mmu_notifier_invalidate_range(mm, start, end);
	i_mmap_unlock_write(vma->vm_file->f_mapping);
	mmu_notifier_invalidate_range_end(mm, start, end);
	// The caller counts in small pages: 3 changed entries of order 9 make 1536.
	return pages << h->order;
}

// Whether the file has a page at the huge page of `address` (a dump reads holes as zeros).
static bool hugetlbfs_pagecache_present(struct hstate *h, struct vm_area_struct *vma,
					unsigned long address)
{
	struct address_space *mapping = vma->vm_file->f_mapping;
	unsigned long idx = ((address - vma->vm_start) >> huge_page_shift(h)) +
		      (vma->vm_pgoff >> huge_page_order(h));
	struct page *page = find_get_page(mapping, idx);

	if (page)
		put_page(page);
	return page != NULL;
}

// Walks the range for callers that want the small pages behind it, faulting in what is missing. It
// goes on from index i, writes position and remainder back, and returns the index reached, or
// -EFAULT if that is 0. Each page stored carries a reference the caller must drop.
long follow_hugetlb_page(struct mm_struct *mm, struct vm_area_struct *vma, struct page **pages,
			 struct vm_area_struct **vmas, unsigned long *position,
			 unsigned long *nr_pages, long i, unsigned int flags)
{
	struct hstate *h = hstate_vma(vma);
	unsigned long vaddr = *position, remainder = *nr_pages;
	spinlock_t *ptl = huge_pte_lockptr(mm);

	while (vaddr < vma->vm_end && remainder) {
		unsigned long pfn_offset;
		struct page *page;
		pte_t *ptep, entry = __pte(0);
		int ret;

		if (fatal_signal_pending(current)) {
			remainder = 0;
			break;
		}
		ptep = huge_pte_offset(mm, vaddr & huge_page_mask(h));
		spin_lock(ptl);
		if (ptep)
			entry = huge_ptep_get(ptep);
		if (huge_pte_none(entry) && (flags & FOLL_DUMP) &&
		    !hugetlbfs_pagecache_present(h, vma, vaddr)) {
			spin_unlock(ptl);
			// Setting the remainder to 0 tells the caller to stop here. The pages found before
			// still count in the return value, also after a signal or a failed fault.
			remainder = 0;
			break;
		}
		// A fault fills the entry (or breaks its copy-on-write); the address is then
		// looked at again, since the entry may have changed once more meanwhile.
		if (huge_pte_none(entry) || !huge_pte_present(entry) ||
		    ((flags & FOLL_WRITE) && !pte_write(entry))) {
			spin_unlock(ptl);
			ret = hugetlb_fault(mm, vma, vaddr, (flags & FOLL_WRITE) ? FF_WRITE : 0);
			if (!(ret & FR_ERROR))
				continue;
			remainder = 0;
			break;
		}
		pfn_offset = (vaddr & ~huge_page_mask(h)) >> PAGE_SHIFT;
		page = huge_pte_page(entry);
		// One entry serves many small pages. Starting at the fourth small page of a 2 MiB page
		// with 600 wanted, the first entry gives 509 and the next the remaining 91.
		do {
			if (pages) {
				pages[i] = page + pfn_offset;
				get_page(pages[i]);
			}
			if (vmas)
				vmas[i] = vma;
			vaddr += PAGE_SIZE;
			pfn_offset++;
			remainder--;
			i++;
		} while (vaddr < vma->vm_end && remainder && pfn_offset < pages_per_huge_page(h));
		spin_unlock(ptl);
	}
	*nr_pages = remainder;
	*position = vaddr;
	return i ? i : -EFAULT;
}

// A large entry, or a non-present one that is not a small-page table (a huge migration or
// poison entry).
int pmd_huge(pmd_t pmd)
{
	// Nothing mapped gives false, a present entry without the size bit is a small-page table and
	// also gives false, and the other values count as huge.
	return pmd_val(pmd) && (pmd_val(pmd) & (_PAGE_PRESENT | _PAGE_PSE)) != _PAGE_PRESENT;
}

int pud_huge(pud_t pud)
{
	return !!(pud_val(pud) & _PAGE_PSE);
}

struct page *follow_huge_pmd(struct mm_struct *mm, unsigned long address, pmd_t *pmd, int flags)
{
	spinlock_t *ptl = huge_pte_lockptr(mm);
	struct page *page = NULL;

retry:
	spin_lock(ptl);
	// A poisoned page gives no page.
	if (pmd_huge(*pmd) && (pmd_val(*pmd) & _PAGE_PRESENT)) {
		// Points at the small page inside the huge one: an address 0x3000 bytes past the 2 MiB
		// boundary gives the head page plus 3.
		page = pfn_to_page(pmd_pfn(*pmd)) + ((address & ~PMD_MASK) >> PAGE_SHIFT);
		if (flags & FOLL_GET)
			get_page(page);
	} else if (is_hugetlb_entry_migration(__pte(pmd_val(*pmd)))) {
		spin_unlock(ptl);
		// Waits without the lock and then looks at the entry from scratch, as the page will have
		// moved.
		migration_entry_wait_huge(NULL, mm, (pte_t *)pmd);
		goto retry;
	}
	spin_unlock(ptl);
	return page;
}

// ---- migration and poison entries -------------------------------------------------------------

bool is_hugetlb_entry_migration(pte_t pte)
{
	return is_migration_pte(pte);
}

void migration_entry_wait_huge(struct vm_area_struct *vma, struct mm_struct *mm, pte_t *ptep)
{
	spinlock_t *ptl = huge_pte_lockptr(mm);
	struct page *page;
	pte_t pte;

	(void)vma;
	spin_lock(ptl);
	pte = huge_ptep_get(ptep);
	if (!is_hugetlb_entry_migration(pte))
		goto out;
	page = migration_entry_to_page(pte_to_swp_entry(pte));
	// A zero count: the cache slot is being replaced right now; the fault is retried.
	if (!atomic_inc_not_zero(&page->_count))
		goto out;
	spin_unlock(ptl);
	// The page under migration stays locked until its entries are mappings again, so waiting for
	// its lock is waiting for the move. The reference taken above keeps it from being freed during
	// the wait.
	wait_on_page_locked(page);
	put_page(page);
	return;
out:
	spin_unlock(ptl);
}

// The entry of `page` at `address` goes: a migration entry takes its place for a move, a
// poison entry for a lost page, nothing else otherwise. The caller's reference (isolation's,
// or memory failure's) keeps this from being the page's last one.
static void hugetlb_unmap_entry(struct page *page, struct vm_area_struct *vma,
				unsigned long address, enum ttu_flags flags)
{
	struct mm_struct *mm = vma->vm_mm;
	spinlock_t *ptl = huge_pte_lockptr(mm);
	pte_t *ptep = huge_pte_offset(mm, address);
	pte_t pte;

	if (!ptep)
		return;
	spin_lock(ptl);
	pte = huge_ptep_get(ptep);
	// The reverse-map walk gives an address where the page may be mapped. The entry there can be
	// empty or name another page, for example after a copy on write, and is then left alone.
	if (!huge_pte_present(pte) || huge_pte_page(pte) != page)
		goto unlock;
	pte = huge_ptep_get_and_clear(ptep);
	flush_huge_range(vma, address, address + huge_page_size(hstate_vma(vma)));
	if (pte_dirty(pte))
		set_page_dirty(page);
	// The migration entry remembers whether the mapping was writable, and
	// remove_huge_migration_pte reads that back at the end of the move.
	if (flags & TTU_MIGRATION)
		set_huge_pte_at(ptep, swp_entry_to_pte(make_migration_entry(page, pte_write(pte))));
	else if (PageHWPoison(page) && !(flags & TTU_IGNORE_HWPOISON))
		set_huge_pte_at(ptep,
				swp_entry_to_pte(swp_entry(SWP_TYPE_HWPOISON, page_to_pfn(page))));
	hugepage_remove_rmap(page);
	put_page(page);
unlock:
	spin_unlock(ptl);
}

static int hugetlb_migration_unmap_one(struct page *page, struct vm_area_struct *vma,
				       unsigned long address, void *)
{
	hugetlb_unmap_entry(page, vma, address, TTU_MIGRATION);
	return UNMAP_AGAIN;
}

// A huge page is on no LRU list, so neither mlock nor its age keeps it: whoever unmaps it
// (memory failure) means it.
int hugetlb_try_to_unmap_one(struct page *page, struct vm_area_struct *vma,
			     unsigned long address, unsigned int flags)
{
	if (!(flags & TTU_MUNLOCK))
		hugetlb_unmap_entry(compound_head(page), vma, address, (enum ttu_flags)flags);
	return UNMAP_AGAIN;
}

static int hugetlb_page_not_mapped(struct page *page)
{
	return !page_mapped(page);
}

// Replaces every mapping of a locked head page with a migration entry and returns whether none is
// left. The walk stops early once the page is unmapped; on false, the caller still has mappings to
// reckon with.
bool try_to_unmap_huge_migration(struct page *hpage)
{
	struct rmap_walk_control rwc = {};

	BUG_ON(!PageLocked(hpage) || !PageHeadHuge(hpage));
	rwc.rmap_one = hugetlb_migration_unmap_one;
	rwc.done = hugetlb_page_not_mapped;
	rmap_walk(hpage, &rwc);
	return !page_mapped(hpage);
}

// Called for each place where `old` was mapped, with `newpage` as the page to map. It acts just on
// a migration entry that names `old`, so other entries at the address are untouched, and it
// returns UNMAP_AGAIN so that the walk goes on.
int remove_huge_migration_pte(struct page *newpage, struct vm_area_struct *vma,
			      unsigned long addr, struct page *old)
{
	struct mm_struct *mm = vma->vm_mm;
	spinlock_t *ptl = huge_pte_lockptr(mm);
	pte_t *ptep = huge_pte_offset(mm, addr);
	swp_entry_t swp;
	pte_t pte;

	if (!ptep)
		return UNMAP_AGAIN;
	spin_lock(ptl);
	pte = huge_ptep_get(ptep);
	if (!is_hugetlb_entry_migration(pte))
		goto unlock;
	swp = pte_to_swp_entry(pte);
	if (migration_entry_to_page(swp) != old)
		goto unlock;
	// The new mapping needs its own reference, as the old page's was dropped when its entry was
	// replaced.
	get_page(newpage);
	pte = pte_mkold(pfn_pte(page_to_pfn(newpage), vma->vm_page_prot));
	// Both conditions count: the entry must have been writable before the move, and the VMA must
	// still allow writing, since its protection may have changed meanwhile.
	if (is_write_migration_entry(swp) && (vma->vm_flags & VMF_WRITE))
		pte = pte_mkwrite(pte);
	set_huge_pte_at(ptep, __pte(pte_val(pte) | _PAGE_PSE));
	// The mapping and index came over from the old page before the walk.
	hugepage_dup_rmap(newpage);
unlock:
	spin_unlock(ptl);
	return UNMAP_AGAIN;
}

// The sub-pool the page is given back to goes with its contents, or the mount's count of
// pages in use would drop with the old page and never come back with the new one.
void hugetlb_move_state(struct page *oldpage, struct page *newpage)
{
	// The old page's word is cleared after the copy, so that freeing it finds no sub-pool and
	// charges nothing back for a page that is still in use under its new address.
	set_page_private(newpage, page_private(oldpage));
	set_page_private(oldpage, 0);
}

int follow_huge_addr(struct mm_struct *, unsigned long, int)
{
	return -EINVAL;
}

static int __init hugetlb_fault_mutex_init_(void)
{
	// Eight mutexes per possible processor, rounded up because the hash is cut with a mask: 6
	// processors give 48, rounded to 64.
	num_fault_mutexes = (u32)roundup_pow_of_two(8 * num_possible_cpus());
	hugetlb_fault_mutex_table =
		(struct mutex *)kmalloc(sizeof(struct mutex) * num_fault_mutexes, GFP_KERNEL);
	// Faults index this table without a test, so the start-up stops here if it cannot be had.
	BUG_ON(!hugetlb_fault_mutex_table);
	for (u32 i = 0; i < num_fault_mutexes; i++)
		mutex_init(&hugetlb_fault_mutex_table[i]);
	return 0;
}
