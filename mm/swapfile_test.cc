// Tests of swap areas on the memory disks: activation refuses malformed headers with their
// messages, slot counts carry into continuation pages and back, priorities order the areas, and
// swap entries in page tables keep their slot references through fork, unmapping, exit, swap-in
// and deactivation.
#include <norvo/ktest.h>
#include <norvo/ktest_module.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_log.h>
#include <norvo/swap.h>
#include <norvo/swapops.h>
#include <norvo/genhd.h>
#include <norvo/blkdev.h>
#include <norvo/highmem.h>
#include <norvo/rmap.h>
#include <norvo/slab.h>
#include <norvo/pagemap.h>
#include <norvo/byteorder.h>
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

static dev_t disk_dev(int n)
{
	return blk_lookup_devt(n ? "ramblk1" : "ramblk0", 0);
}

// The disks and their nodes: false (with the failure reported) when they cannot be had.
static bool disks_ready(struct ktest *t)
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

static u32 maybe_swab(u32 v, bool reversed) { return reversed ? __swab32(v) : v; }

// Writes the header page of disk n through its node (so that activation's cached read sees it).
static long write_header(int n, const struct header_spec &h)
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

static long swapon_disk(int n, int flags)
{
	mm_segment_t fs = get_fs();
	long ret;

	set_fs(KERNEL_DS);
	ret = sys_swapon(ktest_user_str(nodes[n]), flags);
	set_fs(fs);
	return ret;
}
// Also from inside a user address space, whose limit would refuse the kernel's copy of the name.
static long swapoff_disk(int n)
{
	mm_segment_t fs = get_fs();
	long ret;

	set_fs(KERNEL_DS);
	ret = sys_swapoff(ktest_user_str(nodes[n]));
	set_fs(fs);
	return ret;
}

static const struct header_spec good = { "good", 1, AREA_PAGES - 1, 0, {}, false, false, 0, NULL };

// An active area on disk n: its type, or -1 with the failure reported.
static int area_up(struct ktest *t, int n, int flags)
{
	KTEST_EXPECT_EQ(t, write_header(n, good), 0L);
	long err = swapon_disk(n, flags);

	KTEST_EXPECT_EQ(t, err, 0L);
	if (err)
		return -1;
	for (unsigned int type = 0; type < nr_swapfiles; type++) {
		struct swap_info_struct *si = swap_info[type];

		if ((si->flags & SWP_WRITEOK) && si->bdev && si->bdev->bd_dev == disk_dev(n))
			return (int)type;
	}
	return -1;
}

static unsigned char map_byte(swp_entry_t e)
{
	return swap_info[swp_type(e)]->swap_map[swp_offset(e)];
}

// ---- activation ----

static void malformed_headers_are_refused(struct ktest *t)
{
	static const struct header_spec cases[] = {
		{ "no signature", 1, 100, 0, {}, false, true, -EINVAL,
		  "Unable to find swap-space signature" },
		{ "version 2", 2, 100, 0, {}, false, false, -EINVAL,
		  "Unable to handle swap header version 2" },
		{ "no page past the header", 1, 0, 0, {}, false, false, -EINVAL, "Empty swap-file" },
		{ "longer than the disk", 1, DISK_PAGES, 0, {}, false, false, -EINVAL,
		  "Swap area shorter than signature indicates" },
		// Compared before the 1 is added, and the sizes printed whole.
		{ "last page 0xffffffff", 1, 0xffffffffU, 0, {}, false, false, -EINVAL,
		  "Truncating oversized swap area, only using 134217728k out of 17179869180k" },
		{ "bad page 0", 1, 100, 1, { 0 }, false, false, -EINVAL, NULL },
		{ "bad page past the last", 1, 100, 1, { 101 }, false, false, -EINVAL, NULL },
		{ "638 bad pages", 1, 100, 638, {}, false, false, -EINVAL, NULL },
		// Reversed, the count is 0x01000000: refused before any entry is turned.
		{ "reversed, 2^24 bad pages", 1, 100, 1U << 24, {}, true, false, -EINVAL, NULL },
		{ "every page bad", 1, 2, 2, { 1, 2 }, false, false, -EINVAL, "Empty swap-file" },
	};
	struct ktest_log log;

	KTEST_ASSERT(t, disks_ready(t));
	for (const struct header_spec &c : cases) {
		KTEST_EXPECT_EQ(t, write_header(0, c), 0L);
		ktest_log_start(&log);
		long err = swapon_disk(0, 0);

		KTEST_EXPECT_MSG(t, err == c.want, "%s: %ld", c.what, err);
		if (c.message)
			KTEST_EXPECT_MSG(t, ktest_log_count(&log, c.message) == 1, "%s: no \"%s\"",
					 c.what, c.message);
		if (!err)
			swapoff_disk(0);
	}
	KTEST_EXPECT_EQ(t, total_swap_pages, 0UL);
	KTEST_EXPECT_EQ(t, get_nr_swap_pages(), 0L);
}

static void activation_counts_good_pages(struct ktest *t)
{
	static const struct header_spec cases[] = {
		{ "plain", 1, AREA_PAGES - 1, 0, {}, false, false, 0, NULL },
		{ "other byte order", 1, AREA_PAGES - 1, 2, { 5, 9 }, true, false, 0, NULL },
		{ "a bad page listed twice", 1, AREA_PAGES - 1, 3, { 5, 9, 5 }, false, false, 0, NULL },
	};
	const unsigned int bad[] = { 0, 2, 2 };
	struct ktest_log log;

	KTEST_ASSERT(t, disks_ready(t));
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		const struct header_spec &c = cases[i];
		const unsigned int pages = AREA_PAGES - 1 - bad[i];
		char want[96];

		KTEST_EXPECT_EQ(t, write_header(0, c), 0L);
		ktest_log_start(&log);
		KTEST_EXPECT_MSG(t, swapon_disk(0, SWAP_FLAG_PREFER | 7) == 0, "%s", c.what);
		snprintf(want, sizeof(want), "Adding %uk swap on %s.  Priority:7 extents:1 across:%uk",
			 pages * 4, nodes[0], pages * 4);
		KTEST_EXPECT_MSG(t, ktest_log_count(&log, want) == 1, "%s: no \"%s\"", c.what, want);
		KTEST_EXPECT_MSG(t, total_swap_pages == pages, "%s: %lu", c.what, total_swap_pages);
		KTEST_EXPECT_EQ(t, get_nr_swap_pages(), (long)pages);
		KTEST_EXPECT_EQ(t, swapoff_disk(0), 0L);
	}
}

static void activation_errors(struct ktest *t)
{
	char buf[256];

	KTEST_ASSERT(t, disks_ready(t) && ktest_procfs_at(t, PROC));
	KTEST_EXPECT_EQ(t, write_header(0, good), 0L);
	KTEST_EXPECT_EQ(t, swapon_disk(0, 0x80000), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, sys_swapon(ktest_user_str("/kt-no-such-node"), 0), (long)-ENOENT);
	KTEST_EXPECT_EQ(t, swapoff_disk(1), (long)-EINVAL);
	KTEST_ASSERT(t, swapon_disk(0, 0) == 0);
	KTEST_EXPECT_EQ(t, swapon_disk(0, 0), (long)-EBUSY);
	KTEST_EXPECT(t, ktest_read_file(PROC "/swaps", buf, sizeof(buf)) > 0);
	// The node's name is 9 characters: 31 blanks pad it to the type's column.
	KTEST_EXPECT_STREQ(t, buf, "Filename\t\t\t\tType\t\tSize\tUsed\tPriority\n"
				   "/kt-swap0                               partition\t4092\t0\t-1\n");
	KTEST_EXPECT_EQ(t, swapoff_disk(0), 0L);
	KTEST_EXPECT_EQ(t, swapoff_disk(0), (long)-EINVAL);
	KTEST_EXPECT(t, ktest_read_file(PROC "/swaps", buf, sizeof(buf)) > 0);
	KTEST_EXPECT_STREQ(t, buf, "Filename\t\t\t\tType\t\tSize\tUsed\tPriority\n");
}

// Automatic priorities go -1, -2 and close up when the first area leaves; a higher priority is
// used until full, equal ones take turns.
static void priorities_order_the_areas(struct ktest *t)
{
	KTEST_ASSERT(t, disks_ready(t));
	int a = area_up(t, 0, 0), b = area_up(t, 1, 0);

	KTEST_ASSERT(t, a >= 0 && b >= 0);
	KTEST_EXPECT_EQ(t, (int)swap_info[a]->prio, -1);
	KTEST_EXPECT_EQ(t, (int)swap_info[b]->prio, -2);
	swp_entry_t e = get_swap_page();

	KTEST_EXPECT_EQ(t, (int)swp_type(e), a);
	swapcache_free(e);
	KTEST_EXPECT_EQ(t, swapoff_disk(0), 0L);
	KTEST_EXPECT_EQ(t, (int)swap_info[b]->prio, -1);
	KTEST_EXPECT_EQ(t, swapoff_disk(1), 0L);

	a = area_up(t, 0, SWAP_FLAG_PREFER | 5);
	b = area_up(t, 1, SWAP_FLAG_PREFER | 5);
	KTEST_ASSERT(t, a >= 0 && b >= 0);
	swp_entry_t e1 = get_swap_page(), e2 = get_swap_page(), e3 = get_swap_page();

	KTEST_EXPECT(t, swp_type(e1) != swp_type(e2));
	KTEST_EXPECT_EQ(t, swp_type(e1), swp_type(e3));
	KTEST_EXPECT_EQ(t, get_nr_swap_pages(), 2L * (AREA_PAGES - 1) - 3);
	swapcache_free(e1);
	swapcache_free(e2);
	swapcache_free(e3);
	KTEST_EXPECT_EQ(t, get_nr_swap_pages(), 2L * (AREA_PAGES - 1));
	KTEST_EXPECT_EQ(t, swapoff_disk(0), 0L);
	KTEST_EXPECT_EQ(t, swapoff_disk(1), 0L);
}

// ---- slot counts ----

static void counts_carry_into_continuation_pages(struct ktest *t)
{
	// count: the references taken; low: the map byte's digit; cont: whether it continues.
	static const struct {
		int count;
		unsigned char byte;
	} cases[] = {
		{ 1, 1 }, { 62, 62 }, { 63, COUNT_CONTINUED }, { 200, COUNT_CONTINUED | 11 },
		{ 63 * 128 + 1, COUNT_CONTINUED | 1 },
	};
	struct ktest_log log;

	KTEST_ASSERT(t, disks_ready(t));
	int type = area_up(t, 0, 0);

	KTEST_ASSERT(t, type >= 0);
	ktest_log_start(&log);
	for (const auto &c : cases) {
		swp_entry_t e = get_swap_page_of_type(type);

		KTEST_ASSERT(t, e.val);
		for (int i = 1; i < c.count; i++)
			KTEST_ASSERT(t, swap_duplicate(e) == 0);
		KTEST_EXPECT_MSG(t, map_byte(e) == c.byte, "%d: byte %#x", c.count, map_byte(e));
		KTEST_EXPECT_MSG(t, swp_swapcount(e) == c.count, "%d: count %d", c.count,
				 swp_swapcount(e));
		for (int i = c.count; i > 1; i--)
			swap_free(e);
		KTEST_EXPECT_MSG(t, map_byte(e) == 1, "%d: byte %#x after the frees", c.count,
				 map_byte(e));
		swap_free(e);
		KTEST_EXPECT_EQ(t, map_byte(e), (unsigned char)0);
	}
	KTEST_EXPECT_EQ(t, get_nr_swap_pages(), (long)(AREA_PAGES - 1));
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "swap_"), 0);
	KTEST_EXPECT_EQ(t, swapoff_disk(0), 0L);
}

static void cache_bit_and_invalid_entries(struct ktest *t)
{
	struct ktest_log log;

	KTEST_ASSERT(t, disks_ready(t));
	int type = area_up(t, 0, 0);

	KTEST_ASSERT(t, type >= 0);
	swp_entry_t e = get_swap_page_of_type(type);
	swp_entry_t unused = swp_entry((unsigned long)type, swp_offset(e) + 1);

	KTEST_EXPECT_EQ(t, swapcache_prepare(unused), -ENOENT);
	KTEST_EXPECT_EQ(t, swapcache_prepare(e), 0);
	KTEST_EXPECT_EQ(t, swapcache_prepare(e), -EEXIST);
	swapcache_free(e);
	KTEST_EXPECT_EQ(t, map_byte(e), (unsigned char)1);
	KTEST_EXPECT_EQ(t, free_swap_and_cache(swp_entry(SWP_MIGRATION_READ, 5)), 1);

	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, free_swap_and_cache(e), 1);
	KTEST_EXPECT_EQ(t, free_swap_and_cache(e), 0); // freed twice
	KTEST_EXPECT_EQ(t, swap_duplicate(swp_entry(27, 1)), 0); // no such area: not a copy error
	swap_free(swp_entry((unsigned long)type, AREA_PAGES));
	static const char *const wants[] = {
		"swap_free: Unused swap offset entry ", "swap_dup: Bad swap file entry 36000001",
		"swap_free: Bad swap offset entry ",
	};
	int counts[3];

	ktest_log_counts(&log, wants, counts, 3);
	for (int i = 0; i < 3; i++)
		KTEST_EXPECT_MSG(t, counts[i] == 1, "\"%s\" %d times", wants[i], counts[i]);
	KTEST_EXPECT_EQ(t, get_nr_swap_pages(), (long)(AREA_PAGES - 1));
	KTEST_EXPECT_EQ(t, swapoff_disk(0), 0L);
}

// ---- swap entries in page tables ----

static pte_t *kt_pte(struct mm_struct *mm, unsigned long addr, spinlock_t **ptl)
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

static void kt_pte_done(pte_t *pte, spinlock_t *ptl)
{
	kunmap_atomic(pte);
	spin_unlock(ptl);
}

// Puts the page at addr out to a new slot of `type` as reclaim would: written, its entry
// replaced by the slot's, the page let go. Returns the entry, 0 on failure.
static swp_entry_t kt_swap_out(struct mm_struct *mm, unsigned long addr, int type)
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
	if (swap_rw_slot(page, e, WRITE)) {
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

// The word at addr in mm, read from its page through the table (0xdeadbeef when not present).
static u32 kt_peek(struct mm_struct *mm, unsigned long addr)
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

static long swapents(struct mm_struct *mm)
{
	if (current->mm == mm)
		sync_mm_rss(mm);
	return get_mm_counter(mm, MM_SWAPENTS);
}

static bool on_swap_list(struct mm_struct *mm)
{
	struct mm_struct *pos;
	bool found = false;

	spin_lock(&mmlist_lock);
	list_for_each_entry(pos, &init_mm.mmlist, mmlist)
		found |= pos == mm;
	spin_unlock(&mmlist_lock);
	return found;
}

static unsigned int swap_list_length(void)
{
	struct list_head *pos;
	unsigned int n = 0;

	spin_lock(&mmlist_lock);
	list_for_each(pos, &init_mm.mmlist)
		n++;
	spin_unlock(&mmlist_lock);
	return n;
}

static struct mm_struct *kt_fork(struct ktest *t, struct task_struct **childp)
{
	struct task_struct *child = (struct task_struct *)kzalloc(sizeof(*child), GFP_KERNEL);

	*childp = child;
	if (!child)
		return NULL;
	KTEST_EXPECT_EQ(t, copy_mm(0, child), 0);
	return child->mm;
}

static void fill_pages(unsigned long addr, unsigned int n, u32 seed)
{
	for (unsigned int i = 0; i < n; i++)
		for (unsigned long off = 0; off < PAGE_SIZE; off += 512)
			put_user_u32(addr + i * PAGE_SIZE + off, seed + i * 1000 + (u32)off);
}

static bool pages_hold(struct mm_struct *mm, unsigned long addr, unsigned int n, u32 seed)
{
	for (unsigned int i = 0; i < n; i++)
		for (unsigned long off = 0; off < PAGE_SIZE; off += 512)
			if (kt_peek(mm, addr + i * PAGE_SIZE + off) != seed + i * 1000 + (u32)off)
				return false;
	return true;
}

// The child takes a reference on each slot and joins the list; its exit gives them back; the
// parent's own fault brings its page in and frees the slot.
static void fork_and_exit_keep_slot_references(struct ktest *t)
{
	struct ktest_log log;
	struct task_struct *child;

	KTEST_ASSERT(t, disks_ready(t));
	int type = area_up(t, 0, 0);

	KTEST_ASSERT(t, type >= 0);
	ktest_log_start(&log);
	struct mm_struct *parent = user_mm_enter();

	KTEST_ASSERT(t, parent);
	KTEST_ASSERT(t, anon_mmap(KT_ADDR, 3 * PAGE_SIZE, RW, PRIV) == (long)KT_ADDR);
	fill_pages(KT_ADDR, 3, 0x1000);
	swp_entry_t e0 = kt_swap_out(parent, KT_ADDR, type);
	swp_entry_t e2 = kt_swap_out(parent, KT_ADDR + 2 * PAGE_SIZE, type);

	KTEST_ASSERT(t, e0.val && e2.val);
	KTEST_EXPECT_EQ(t, swapents(parent), 2L);
	const unsigned int listed = swap_list_length();

	struct mm_struct *cmm = kt_fork(t, &child);

	KTEST_ASSERT(t, cmm);
	KTEST_EXPECT_EQ(t, swapents(cmm), swapents(parent));
	KTEST_EXPECT_EQ(t, swp_swapcount(e0), 2);
	KTEST_EXPECT_EQ(t, swp_swapcount(e2), 2);
	KTEST_EXPECT(t, on_swap_list(cmm));
	mmput(cmm);
	kfree(child);
	KTEST_EXPECT_EQ(t, swap_list_length(), listed);
	KTEST_EXPECT_EQ(t, swp_swapcount(e0), 1);
	KTEST_EXPECT_EQ(t, swp_swapcount(e2), 1);

	// Swap-in by the parent's own access.
	KTEST_EXPECT_EQ(t, get_user_u32(KT_ADDR + 512), 0x1000U + 512);
	KTEST_EXPECT_EQ(t, swp_swapcount(e0), 0);
	KTEST_EXPECT_EQ(t, swapents(parent), 1L);
	KTEST_EXPECT(t, pages_hold(parent, KT_ADDR, 2, 0x1000));
	// A write after swap-in stays the parent's.
	KTEST_EXPECT_EQ(t, put_user_u32(KT_ADDR + 2 * PAGE_SIZE, 77), 0);
	KTEST_EXPECT_EQ(t, get_user_u32(KT_ADDR + 2 * PAGE_SIZE), 77U);
	KTEST_EXPECT_EQ(t, swp_swapcount(e2), 0);
	user_mm_leave(parent);
	KTEST_EXPECT_EQ(t, get_nr_swap_pages(), (long)(AREA_PAGES - 1));
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "swap_"), 0);
	KTEST_EXPECT_EQ(t, swapoff_disk(0), 0L);
}

// munmap and exit free the slots of the entries they clear.
static void unmapping_frees_slots(struct ktest *t)
{
	struct ktest_log log;

	KTEST_ASSERT(t, disks_ready(t));
	int type = area_up(t, 0, 0);

	KTEST_ASSERT(t, type >= 0);
	ktest_log_start(&log);
	struct mm_struct *mm = user_mm_enter();

	KTEST_ASSERT(t, mm);
	KTEST_ASSERT(t, anon_mmap(KT_ADDR, 4 * PAGE_SIZE, RW, PRIV) == (long)KT_ADDR);
	fill_pages(KT_ADDR, 4, 0x2000);
	for (unsigned int i = 0; i < 4; i++)
		KTEST_ASSERT(t, kt_swap_out(mm, KT_ADDR + i * PAGE_SIZE, type).val);
	KTEST_EXPECT_EQ(t, get_nr_swap_pages(), (long)(AREA_PAGES - 1 - 4));
	KTEST_EXPECT_EQ(t, sys_munmap(KT_ADDR, 2 * PAGE_SIZE), 0L);
	KTEST_EXPECT_EQ(t, get_nr_swap_pages(), (long)(AREA_PAGES - 1 - 2));
	KTEST_EXPECT_EQ(t, swapents(mm), 2L);
	user_mm_leave(mm); // the last two go with the address space
	KTEST_EXPECT_EQ(t, get_nr_swap_pages(), (long)(AREA_PAGES - 1));
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "swap_"), 0);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "Bad rss-counter"), 0);
	KTEST_EXPECT_EQ(t, swapoff_disk(0), 0L);
}

// Deactivation brings back the pages of both address spaces that share slots, and the ones
// only the child had out.
static void swapoff_brings_back_shared_slots(struct ktest *t)
{
	struct ktest_log log;
	struct task_struct *child;

	KTEST_ASSERT(t, disks_ready(t));
	int type = area_up(t, 0, 0);

	KTEST_ASSERT(t, type >= 0);
	ktest_log_start(&log);
	struct mm_struct *parent = user_mm_enter();

	KTEST_ASSERT(t, parent);
	KTEST_ASSERT(t, anon_mmap(KT_ADDR, 3 * PAGE_SIZE, RW, PRIV) == (long)KT_ADDR);
	fill_pages(KT_ADDR, 3, 0x3000);
	KTEST_ASSERT(t, kt_swap_out(parent, KT_ADDR, type).val);
	struct mm_struct *cmm = kt_fork(t, &child);

	KTEST_ASSERT(t, cmm);
	KTEST_ASSERT(t, kt_swap_out(cmm, KT_ADDR + PAGE_SIZE, type).val);
	KTEST_EXPECT_EQ(t, swap_info[type]->inuse_pages, 2U);
	KTEST_EXPECT_EQ(t, swapoff_disk(0), 0L);
	KTEST_EXPECT_EQ(t, swapents(parent), 0L);
	KTEST_EXPECT_EQ(t, swapents(cmm), 0L);
	KTEST_EXPECT(t, pages_hold(parent, KT_ADDR, 3, 0x3000));
	KTEST_EXPECT(t, pages_hold(cmm, KT_ADDR, 3, 0x3000));
	KTEST_EXPECT(t, !on_swap_list(parent) && !on_swap_list(cmm));
	// Each copy stays its own after a write.
	KTEST_EXPECT_EQ(t, put_user_u32(KT_ADDR, 5), 0);
	KTEST_EXPECT_EQ(t, kt_peek(cmm, KT_ADDR), 0x3000U);
	mmput(cmm);
	kfree(child);
	user_mm_leave(parent);
	KTEST_EXPECT_EQ(t, total_swap_pages, 0UL);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "swap_"), 0);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "Bad rss-counter"), 0);
}

// A signal stops deactivation: both areas keep their priorities and the page stays out.
static void interrupted_swapoff_leaves_the_area_active(struct ktest *t)
{
	KTEST_ASSERT(t, disks_ready(t));
	int a = area_up(t, 0, 0), b = area_up(t, 1, 0);

	KTEST_ASSERT(t, a >= 0 && b >= 0);
	struct mm_struct *mm = user_mm_enter();

	KTEST_ASSERT(t, mm);
	KTEST_ASSERT(t, anon_mmap(KT_ADDR, PAGE_SIZE, RW, PRIV) == (long)KT_ADDR);
	fill_pages(KT_ADDR, 1, 0x5000);
	KTEST_ASSERT(t, kt_swap_out(mm, KT_ADDR, a).val);
	set_tsk_thread_flag(current, THREAD_SIGNAL_PENDING);
	long err = swapoff_disk(0);

	clear_tsk_thread_flag(current, THREAD_SIGNAL_PENDING);
	KTEST_EXPECT_EQ(t, err, (long)-EINTR);
	KTEST_EXPECT(t, swap_info[a]->flags & SWP_WRITEOK);
	KTEST_EXPECT_EQ(t, (int)swap_info[a]->prio, -1);
	KTEST_EXPECT_EQ(t, (int)swap_info[b]->prio, -2);
	KTEST_EXPECT_EQ(t, total_swap_pages, 2UL * (AREA_PAGES - 1));
	KTEST_EXPECT_EQ(t, swapents(mm), 1L);
	// Priorities go on from where they were.
	KTEST_EXPECT_EQ(t, swapoff_disk(1), 0L);
	KTEST_EXPECT_EQ(t, (int)swap_info[a]->prio, -1);
	b = area_up(t, 1, 0);
	KTEST_ASSERT(t, b >= 0);
	KTEST_EXPECT_EQ(t, (int)swap_info[b]->prio, -2);
	KTEST_EXPECT_EQ(t, swapoff_disk(0), 0L);
	KTEST_EXPECT_EQ(t, get_user_u32(KT_ADDR), 0x5000U);
	KTEST_EXPECT_EQ(t, swapoff_disk(1), 0L);
	user_mm_leave(mm);
}

// When its write fails, reclaim puts a page back at every entry that had taken its place, in
// the parent and the child alike, and the slot is free again.
static void failed_write_out_maps_the_page_again(struct ktest *t)
{
	struct ktest_log log;
	struct task_struct *child;

	KTEST_ASSERT(t, disks_ready(t));
	int type = area_up(t, 0, 0);

	KTEST_ASSERT(t, type >= 0);
	ktest_log_start(&log);
	struct mm_struct *parent = user_mm_enter();

	KTEST_ASSERT(t, parent);
	KTEST_ASSERT(t, anon_mmap(KT_ADDR, PAGE_SIZE, RW, PRIV) == (long)KT_ADDR);
	fill_pages(KT_ADDR, 1, 0x7000);
	struct mm_struct *cmm = kt_fork(t, &child);

	KTEST_ASSERT(t, cmm);
	spinlock_t *ptl;
	pte_t *pte = kt_pte(parent, KT_ADDR, &ptl);

	KTEST_ASSERT(t, pte && pte_present(*pte));
	struct page *page = pfn_to_page(pte_pfn(*pte));

	get_page(page);
	kt_pte_done(pte, ptl);
	KTEST_ASSERT(t, trylock_page(page));
	swp_entry_t e = get_swap_page();

	KTEST_ASSERT(t, e.val);
	set_page_private(page, e.val);
	KTEST_EXPECT_EQ(t, try_to_unmap(page, (enum ttu_flags)(TTU_UNMAP | TTU_SWAP | TTU_IGNORE_ACCESS)),
			(int)UNMAP_SUCCESS);
	set_page_private(page, 0);
	KTEST_EXPECT_EQ(t, swp_swapcount(e), 2);
	KTEST_EXPECT_EQ(t, swapents(parent) + swapents(cmm), 2L);
	KTEST_EXPECT(t, on_swap_list(parent) && on_swap_list(cmm));
	swap_out_failed(e, page);
	swapcache_free(e);
	unlock_page(page);
	put_page(page);
	KTEST_EXPECT_EQ(t, page_mapcount(page), 2);
	KTEST_EXPECT_EQ(t, swapents(parent) + swapents(cmm), 0L);
	KTEST_EXPECT_EQ(t, map_byte(e), (unsigned char)0);
	KTEST_EXPECT(t, pages_hold(parent, KT_ADDR, 1, 0x7000) && pages_hold(cmm, KT_ADDR, 1, 0x7000));
	// Still shared copy-on-write: the parent's write leaves the child's copy.
	KTEST_EXPECT_EQ(t, put_user_u32(KT_ADDR, 9), 0);
	KTEST_EXPECT_EQ(t, kt_peek(cmm, KT_ADDR), 0x7000U);
	mmput(cmm);
	kfree(child);
	user_mm_leave(parent);
	KTEST_EXPECT_EQ(t, swapoff_disk(0), 0L);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "swap_"), 0);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "Bad rss-counter"), 0);
}

static unsigned long vm_event(enum vm_event_item item)
{
	unsigned long ev[NR_VM_EVENT_ITEMS];

	all_vm_events(ev);
	return ev[item];
}

// The pages of [addr, addr + n pages) that mincore finds in memory.
static unsigned int resident(unsigned long addr, unsigned int n)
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
static void reclaim_range(struct mm_struct *mm, long want)
{
	for (int pass = 0; pass < 64 && swapents(mm) < want; pass++) {
		struct zone *zone;

		for_each_populated_zone(zone)
			shrink_zone_anon(zone, 256);
	}
}

// Reclaim writes the pages of a parent and its child out once, each address space keeping its
// own entry on the shared slot; faults and deactivation bring the same data back.
static void reclaim_swaps_out_shared_pages(struct ktest *t)
{
	const unsigned int n = 16;
	struct ktest_log log;
	struct task_struct *child;

	KTEST_ASSERT(t, disks_ready(t));
	int type = area_up(t, 0, 0);

	KTEST_ASSERT(t, type >= 0);
	ktest_log_start(&log);
	struct mm_struct *parent = user_mm_enter();

	KTEST_ASSERT(t, parent);
	KTEST_ASSERT(t, anon_mmap(KT_ADDR, n * PAGE_SIZE, RW, PRIV) == (long)KT_ADDR);
	fill_pages(KT_ADDR, n, 0x4000);
	struct mm_struct *cmm = kt_fork(t, &child);

	KTEST_ASSERT(t, cmm);
	const unsigned long out0 = vm_event(PSWPOUT), in0 = vm_event(PSWPIN);

	reclaim_range(parent, n);
	KTEST_EXPECT_EQ(t, swapents(parent), (long)n);
	KTEST_EXPECT_EQ(t, swapents(cmm), (long)n);
	// One write per page, not per mapping.
	KTEST_EXPECT_EQ(t, vm_event(PSWPOUT) - out0, (unsigned long)n);
	KTEST_EXPECT_EQ(t, swap_info[type]->inuse_pages, n);
	// Out of memory for mincore; the parent's first half comes back by its faults, the second
	// by advice; the child's pages stay out until deactivation.
	KTEST_EXPECT_EQ(t, resident(KT_ADDR, n), 0U);
	for (unsigned int i = 0; i < n / 2; i++)
		KTEST_EXPECT_EQ(t, get_user_u32(KT_ADDR + i * PAGE_SIZE), 0x4000U + i * 1000);
	KTEST_EXPECT_EQ(t, sys_madvise(KT_ADDR, n * PAGE_SIZE, MEMADV_WILL_NEED), 0L);
	KTEST_EXPECT_EQ(t, resident(KT_ADDR, n), n);
	KTEST_EXPECT(t, pages_hold(parent, KT_ADDR, n, 0x4000));
	KTEST_EXPECT_EQ(t, vm_event(PSWPIN) - in0, (unsigned long)n);
	KTEST_EXPECT_EQ(t, swapents(parent), 0L);
	KTEST_EXPECT_EQ(t, swapoff_disk(0), 0L);
	KTEST_EXPECT(t, pages_hold(cmm, KT_ADDR, n, 0x4000));
	KTEST_EXPECT_EQ(t, swapents(cmm), 0L);
	mmput(cmm);
	kfree(child);
	user_mm_leave(parent);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "swap_"), 0);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "Bad rss-counter"), 0);
}

KTEST_SUITE(swapfile, KTEST_CASE(malformed_headers_are_refused),
	    KTEST_CASE(activation_counts_good_pages), KTEST_CASE(activation_errors),
	    KTEST_CASE(priorities_order_the_areas), KTEST_CASE(counts_carry_into_continuation_pages),
	    KTEST_CASE(cache_bit_and_invalid_entries),
	    KTEST_CASE(fork_and_exit_keep_slot_references), KTEST_CASE(unmapping_frees_slots),
	    KTEST_CASE(swapoff_brings_back_shared_slots),
	    KTEST_CASE(interrupted_swapoff_leaves_the_area_active),
	    KTEST_CASE(reclaim_swaps_out_shared_pages),
	    KTEST_CASE(failed_write_out_maps_the_page_again));
