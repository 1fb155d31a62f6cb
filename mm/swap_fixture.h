// Fixtures of the swap suites: two memory disks with their nodes, areas made active on them,
// and page-table access for user address spaces that pages are swapped out of and back into.
#pragma once
#include <norvo/ktest.h>
#include <norvo/ktest_module.h>
#include <norvo/ktest_file.h>
#include <norvo/swap.h>
#include <norvo/swapops.h>
#include <norvo/genhd.h>
#include <norvo/blkdev.h>
#include <norvo/highmem.h>
#include <norvo/rmap.h>
#include <norvo/slab.h>
#include <norvo/pagemap.h>
#include <norvo/byteorder.h>
#include <norvo/writeback.h>
#include <norvo/vmstat.h>
#include <norvo/bio.h>
#include <asm/tlbflush.h>
#include "user_mm_fixture.h"

KTEST_MODULE_IMAGE(ramblk);

namespace {

// A header as the formatting tool would write it, with the fields a case changes.
struct header_spec {
	const char *what;
	u32 version;
	u32 last_page;
	u32 nr_badpages;
	u32 bad[3];
	bool reversed; // written on a machine of the other byte order
	bool no_magic;
	int want;	  // swapon's result
	const char *message; // what activation reports, or NULL
};

} // namespace

static const char *const nodes[2] = { "/kt-swap0", "/kt-swap1" };
// The disks hold 16384 pages.
#define DISK_PAGES 16384U
#define AREA_PAGES 1024U
#define KT_ADDR 0x20000000UL
#define PROC "/kt-swap-proc"

static inline dev_t disk_dev(int n)
{
	return blk_lookup_devt(n ? "ramblk1" : "ramblk0", 0);
}

// The disks and their nodes: false (with the failure reported) when they cannot be had.
static inline bool disks_ready(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, ktest_module_load(KTEST_MODULE(ramblk)), 0);
	for (int n = 0; n < 2; n++) {
		dev_t dev = disk_dev(n);

		KTEST_EXPECT_MSG(t, dev != 0, "ramblk%d missing", n);
		if (!dev)
			return false;
		if (!ktest_mode_of(nodes[n]))
			KTEST_EXPECT_EQ(t, sys_mknod(ktest_user_str(nodes[n]), S_IFBLK | 0600,
						     new_encode_dev(dev)),
					0L);
	}
	return true;
}

extern "C" void flush_delayed_fput(void);

// The disks reloaded with the module parameters `params`; the default ones come back with the
// next case that asks.
static inline bool disks_with(struct ktest *t, const char *params)
{
	// The areas of earlier cases closed their disks through the delayed file release.
	flush_delayed_fput();
	if (find_module("ramblk"))
		KTEST_EXPECT_EQ(t, ktest_module_unload("ramblk"), 0L);
	for (int n = 0; n < 2; n++)
		sys_unlink(ktest_user_str(nodes[n]));
	KTEST_EXPECT_EQ(t, ktest_module_load(KTEST_MODULE(ramblk), params), 0);
	return disks_ready(t);
}

static inline void default_disks(struct ktest *t)
{
	flush_delayed_fput();
	KTEST_EXPECT_EQ(t, ktest_module_unload("ramblk"), 0L);
	for (int n = 0; n < 2; n++)
		sys_unlink(ktest_user_str(nodes[n]));
}

static inline u32 maybe_swab(u32 v, bool reversed) { return reversed ? __swab32(v) : v; }

// Writes the header page of disk n through its node (so that activation's cached read sees it).
static inline long write_header(int n, const struct header_spec &h)
{
	union swap_header *page = (union swap_header *)kzalloc(PAGE_SIZE, GFP_KERNEL);
	long fd, ret;

	if (!page)
		return -ENOMEM;
	page->info.version = maybe_swab(h.version, h.reversed);
	page->info.last_page = maybe_swab(h.last_page, h.reversed);
	page->info.nr_badpages = maybe_swab(h.nr_badpages, h.reversed);
	for (unsigned int i = 0; i < 3; i++)
		page->info.badpages[i] = maybe_swab(h.bad[i], h.reversed);
	if (!h.no_magic)
		memcpy(page->magic.magic, "SWAPSPACE2", 10);
	mm_segment_t fs = get_fs();

	set_fs(KERNEL_DS);
	fd = sys_open(ktest_user_str(nodes[n]), O_RDWR, 0);
	ret = fd;
	if (fd >= 0) {
		ret = sys_pwrite64((unsigned int)fd, (const char __user *)ktest_user_ptr(page),
				   PAGE_SIZE, 0, 0);
		sys_fsync((unsigned int)fd);
		ktest_close_now(fd);
	}
	set_fs(fs);
	kfree(page);
	return ret == PAGE_SIZE ? 0 : ret;
}

static inline long swapon_disk(int n, int flags)
{
	mm_segment_t fs = get_fs();
	long ret;

	set_fs(KERNEL_DS);
	ret = sys_swapon(ktest_user_str(nodes[n]), flags);
	set_fs(fs);
	return ret;
}
// Also from inside a user address space, whose limit would refuse the kernel's copy of the name.
static inline long swapoff_disk(int n)
{
	mm_segment_t fs = get_fs();
	long ret;

	set_fs(KERNEL_DS);
	ret = sys_swapoff(ktest_user_str(nodes[n]));
	set_fs(fs);
	return ret;
}

static const struct header_spec good = { "good", 1, AREA_PAGES - 1, 0, {}, false, false, 0, NULL };

// The type of the active area on disk n, or -1.
static inline int area_up_type(int n)
{
	for (unsigned int type = 0; type < nr_swapfiles; type++) {
		struct swap_info_struct *si = swap_info[type];

		if ((si->flags & SWP_WRITEOK) && si->bdev && si->bdev->bd_dev == disk_dev(n))
			return (int)type;
	}
	return -1;
}

// An active area on disk n: its type, or -1 with the failure reported.
static inline int area_up(struct ktest *t, int n, int flags)
{
	KTEST_EXPECT_EQ(t, write_header(n, good), 0L);
	long err = swapon_disk(n, flags);

	KTEST_EXPECT_EQ(t, err, 0L);
	if (err)
		return -1;
	return area_up_type(n);
}

// A page of no address space with a new slot and a place in the cache, locked.
static inline struct page *kt_cache_page(struct ktest *t)
{
	struct page *page = alloc_page(GFP_HIGHUSER_MOVABLE);

	KTEST_EXPECT(t, page);
	if (!page)
		return NULL;
	lock_page(page);
	SetPageSwapBacked(page);
	if (add_to_swap(page, NULL) != 1) {
		KTEST_EXPECT(t, false);
		unlock_page(page);
		put_page(page);
		return NULL;
	}
	return page;
}

static inline unsigned char map_byte(swp_entry_t e)
{
	return swap_info[swp_type(e)]->swap_map[swp_offset(e)];
}

// A page of the swap cache for slot e whose read the device failed (unlocked, PG_error, not up
// to date), as a fault would find it; null with the failure reported.
static inline struct page *kt_failed_read(struct ktest *t, swp_entry_t e)
{
	struct page *page = alloc_page(GFP_HIGHUSER_MOVABLE);
	struct bio *bio = bio_alloc(GFP_KERNEL, 1);

	KTEST_EXPECT(t, page && bio);
	if (!page || !bio || swapcache_prepare(e)) {
		KTEST_EXPECT_MSG(t, false, "no failed read for %08lx", e.val);
		if (page)
			put_page(page);
		if (bio)
			bio_put(bio);
		return NULL;
	}
	__SetPageLocked(page);
	__SetPageSwapBacked(page);
	if (add_to_swap_cache(page, e, GFP_KERNEL)) {
		KTEST_EXPECT(t, false);
		__ClearPageLocked(page);
		swapcache_free(e);
		put_page(page);
		bio_put(bio);
		return NULL;
	}
	map_swap_entry(e, &bio->bi_bdev);
	bio->bi_end_io = end_swap_bio_read;
	bio_add_page(bio, page, PAGE_SIZE, 0);
	bio_endio(bio, -EIO);
	return page;
}

// Takes a page out of the swap cache and lets it go.
static inline void kt_drop_cached(struct page *page)
{
	lock_page(page);
	if (PageSwapCache(page))
		delete_from_swap_cache(page);
	unlock_page(page);
	put_page(page);
}

// Slots of the area that tmpfs files hold. Reclaim takes tmpfs pages too (the root file
// system's among them): a case counting its own writes and slots leaves these out.
static inline unsigned int shmem_slots(int type)
{
	struct swap_info_struct *si = swap_info[type];
	unsigned int n = 0;

	spin_lock(&si->lock);
	for (unsigned long i = 1; i < si->max; i++)
		n += (si->swap_map[i] & ~SWAP_HAS_CACHE) == SWAP_MAP_SHMEM;
	spin_unlock(&si->lock);
	return n;
}


static inline pte_t *kt_pte(struct mm_struct *mm, unsigned long addr, spinlock_t **ptl)
{
	pmd_t *pmd = mm_find_pmd(mm, addr);
	struct page *table;

	if (!pmd || pmd_none(*pmd))
		return NULL;
	table = pfn_to_page(pmd_pfn(*pmd));
	*ptl = &table->ptl;
	spin_lock(*ptl);
	return (pte_t *)kmap_atomic(table) + pte_index(addr);
}

static inline void kt_pte_done(pte_t *pte, spinlock_t *ptl)
{
	kunmap_atomic(pte);
	spin_unlock(ptl);
}

// Writes a page to its slot through the swap cache and waits for the transfer; the page is
// added and dropped again around the write. `offered` writes as reclaim does, offering the page
// to frontswap first. 0 or the error.
static inline int kt_write_slot(struct page *page, swp_entry_t e, bool offered = false)
{
	struct writeback_control wbc = {};
	int err;

	wbc.sync_mode = WB_SYNC_ALL;
	if (swapcache_prepare(e))
		return -EEXIST;
	lock_page(page);
	err = add_to_swap_cache(page, e, GFP_KERNEL);
	if (err) {
		unlock_page(page);
		swapcache_free(e);
		return err;
	}
	if (offered)
		err = swap_writepage(page, &wbc);
	else
		err = __swap_writepage(page, &wbc, end_swap_bio_write);
	wait_on_page_writeback(page);
	lock_page(page);
	if (!err && TestClearPageError(page))
		err = -EIO;
	delete_from_swap_cache(page);
	unlock_page(page);
	return err;
}

// Puts the page at addr out to a new slot of `type` as reclaim would: written, its entry
// replaced by the slot's, the page let go. Returns the entry, 0 on failure.
static inline swp_entry_t kt_swap_out(struct mm_struct *mm, unsigned long addr, int type,
				      bool offered = false)
{
	swp_entry_t e = get_swap_page_of_type(type);
	struct vm_area_struct *vma = find_vma(mm, addr);
	spinlock_t *ptl;
	pte_t *pte, old;
	struct page *page;

	if (!e.val)
		return e;
	pte = kt_pte(mm, addr, &ptl);
	if (!pte || !pte_present(*pte)) {
		if (pte)
			kt_pte_done(pte, ptl);
		swap_free(e);
		return (swp_entry_t){ 0 };
	}
	page = pfn_to_page(pte_pfn(*pte));
	get_page(page);
	kt_pte_done(pte, ptl);
	if (kt_write_slot(page, e, offered)) {
		put_page(page);
		swap_free(e);
		return (swp_entry_t){ 0 };
	}
	pte = kt_pte(mm, addr, &ptl);
	old = ptep_get_and_clear(pte);
	set_pte(pte, swp_entry_to_pte(e));
	kt_pte_done(pte, ptl);
	flush_tlb_page(vma, addr);
	(void)old;
	page_remove_rmap(page);
	put_page(page); // the mapping's reference
	put_page(page);
	mm_add_to_swap_list(mm);
	if (current->mm == mm)
		sync_mm_rss(mm);
	add_mm_counter(mm, MM_ANONPAGES, -1);
	add_mm_counter(mm, MM_SWAPENTS, 1);
	return e;
}

// The pfn mapped at addr in mm, or 0.
static inline unsigned long kt_pfn(struct mm_struct *mm, unsigned long addr)
{
	spinlock_t *ptl;
	pte_t *pte = kt_pte(mm, addr, &ptl);
	unsigned long pfn = 0;

	if (!pte)
		return 0;
	if (pte_present(*pte))
		pfn = pte_pfn(*pte);
	kt_pte_done(pte, ptl);
	return pfn;
}

// The word at addr in mm, read from its page through the table (0xdeadbeef when not present).
static inline u32 kt_peek(struct mm_struct *mm, unsigned long addr)
{
	spinlock_t *ptl;
	pte_t *pte = kt_pte(mm, addr, &ptl);
	u32 v = 0xdeadbeef;

	if (!pte)
		return v;
	if (pte_present(*pte)) {
		u32 *p = (u32 *)kmap_atomic(pfn_to_page(pte_pfn(*pte)));

		v = p[(addr & ~PAGE_MASK) / 4];
		kunmap_atomic(p);
	}
	kt_pte_done(pte, ptl);
	return v;
}

static inline long swapents(struct mm_struct *mm)
{
	if (current->mm == mm)
		sync_mm_rss(mm);
	return get_mm_counter(mm, MM_SWAPENTS);
}

static inline bool on_swap_list(struct mm_struct *mm)
{
	struct mm_struct *pos;
	bool found = false;

	spin_lock(&mmlist_lock);
	list_for_each_entry(pos, &init_mm.mmlist, mmlist)
		found |= pos == mm;
	spin_unlock(&mmlist_lock);
	return found;
}

static inline unsigned int swap_list_length(void)
{
	struct list_head *pos;
	unsigned int n = 0;

	spin_lock(&mmlist_lock);
	list_for_each(pos, &init_mm.mmlist)
		n++;
	spin_unlock(&mmlist_lock);
	return n;
}

static inline struct mm_struct *kt_fork(struct ktest *t, struct task_struct **childp)
{
	struct task_struct *child = (struct task_struct *)kzalloc(sizeof(*child), GFP_KERNEL);

	*childp = child;
	if (!child)
		return NULL;
	KTEST_EXPECT_EQ(t, copy_mm(0, child), 0);
	return child->mm;
}

static inline void fill_pages(unsigned long addr, unsigned int n, u32 seed)
{
	for (unsigned int i = 0; i < n; i++)
		for (unsigned long off = 0; off < PAGE_SIZE; off += 512)
			put_user_u32(addr + i * PAGE_SIZE + off, seed + i * 1000 + (u32)off);
}

static inline bool pages_hold(struct mm_struct *mm, unsigned long addr, unsigned int n, u32 seed)
{
	for (unsigned int i = 0; i < n; i++)
		for (unsigned long off = 0; off < PAGE_SIZE; off += 512)
			if (kt_peek(mm, addr + i * PAGE_SIZE + off) != seed + i * 1000 + (u32)off)
				return false;
	return true;
}

// The child takes a reference on each slot and joins the list; its exit gives them back; the
// parent's own fault brings its page in and frees the slot.

static inline unsigned long vm_event(enum vm_event_item item)
{
	unsigned long ev[NR_VM_EVENT_ITEMS];

	all_vm_events(ev);
	return ev[item];
}

// The pages of [addr, addr + n pages) that mincore finds in memory.
static inline unsigned int resident(unsigned long addr, unsigned int n)
{
	unsigned char vec[32];
	unsigned int in = 0;
	mm_segment_t fs = get_fs();

	set_fs(KERNEL_DS);
	if (n <= sizeof(vec) && !sys_mincore(addr, n * PAGE_SIZE, ktest_user_ptr(vec)))
		for (unsigned int i = 0; i < n; i++)
			in += vec[i] & 1;
	set_fs(fs);
	return in;
}

// Reclaim of the anonymous lists until every page of the range is out, or a bound of passes.
static inline void reclaim_range(struct mm_struct *mm, long want)
{
	for (int pass = 0; pass < 64 && swapents(mm) < want; pass++) {
		struct zone *zone;

		for_each_populated_zone(zone)
			shrink_zone_anon(zone, 256);
	}
}

// An active area on disk 0 and a fresh address space entered, with n pages at KT_ADDR filled
// from `seed`: the area's type, or -1 with the failure reported.
static inline int kt_swap_setup(struct ktest *t, unsigned int n, u32 seed, struct mm_struct **mm)
{
	int type;

	*mm = NULL;
	if (!disks_ready(t))
		return -1;
	type = area_up(t, 0, 0);
	if (type < 0)
		return -1;
	*mm = user_mm_enter();
	KTEST_EXPECT(t, *mm);
	if (!*mm)
		return -1;
	const long addr = anon_mmap(KT_ADDR, n * PAGE_SIZE, RW, PRIV);

	KTEST_EXPECT_EQ(t, addr, (long)KT_ADDR);
	if (addr != (long)KT_ADDR)
		return -1;
	fill_pages(KT_ADDR, n, seed);
	return type;
}
