// tmpfs pages through swap on the memory disks: reclaim moves them out and a lookup, a fault or
// swapoff brings them back; truncation and hole punching free their slots; a locked file stays
// in memory until unlocked; a failed read gives -EIO and SIGBUS.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/shmem_fs.h>
#include <norvo/file.h>
#include <norvo/fs.h>
#include <norvo/cred.h>
#include <norvo/mman.h>
#include <norvo/bio.h>
#include <norvo/mmzone.h>
#include <norvo/err.h>
#include "swap_fixture.h"

#define SHM_PAGES 32U
#define PUNCH_KEEP_SIZE 0x03 // FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE

extern "C" {
void flush_delayed_fput(void);
}

static struct file *kt_shm_file(unsigned int n)
{
	return shmem_file_setup("kt-shmem-swap", (loff_t)n * PAGE_SIZE, VMF_NO_RESERVE);
}

static inline u32 shm_word(unsigned int index, unsigned int off, u32 seed)
{
	return seed + index * 1000 + off;
}

// Fills pages [first, first + n) of the file with words of `seed`; false if a page is refused.
static bool shm_fill(struct file *file, unsigned int first, unsigned int n, u32 seed)
{
	for (unsigned int i = first; i < first + n; i++) {
		struct page *page = shmem_read_mapping_page_gfp(file->f_mapping, i, GFP_HIGHUSER);

		if (IS_ERR(page))
			return false;
		u32 *p = (u32 *)kmap(page);

		for (unsigned int off = 0; off < PAGE_SIZE / 4; off += 128)
			p[off] = shm_word(i, off, seed);
		kunmap(page);
		set_page_dirty(page);
		put_page(page);
	}
	return true;
}

// The first page of [first, first + n) that does not hold its words (read back through the
// file, from swap if need be), n when all do, or -errno of a page that cannot be had. seed 0
// checks for zeroes.
static long shm_check(struct file *file, unsigned int first, unsigned int n, u32 seed)
{
	for (unsigned int i = first; i < first + n; i++) {
		struct page *page = shmem_read_mapping_page_gfp(file->f_mapping, i, GFP_HIGHUSER);

		if (IS_ERR(page))
			return PTR_ERR(page);
		u32 *p = (u32 *)kmap(page);
		bool ok = true;

		for (unsigned int off = 0; off < PAGE_SIZE / 4; off += 128)
			ok &= p[off] == (seed ? shm_word(i, off, seed) : 0);
		kunmap(page);
		put_page(page);
		if (!ok)
			return i;
	}
	return first + n;
}

// The lines of slot accounting gone wrong since the cursor.
static int slot_complaints(struct ktest_log *log)
{
	static const char *const lines[] = { "swap_free:", "swap_dup:" };
	int counts[2];

	ktest_log_counts(log, lines, counts, 2);
	return counts[0] + counts[1];
}

static unsigned long shm_swapped(struct file *file)
{
	return READ_ONCE(SHMEM_I(file_inode(file))->swapped);
}

// Reclaim of the anonymous lists (where tmpfs pages live) until the file has `want` pages on
// swap, or a bound of passes.
static void reclaim_file(struct file *file, unsigned long want)
{
	for (int pass = 0; pass < 64 && shm_swapped(file) < want; pass++) {
		struct zone *zone;

		for_each_populated_zone(zone)
			shrink_zone_anon(zone, 256);
	}
}

// The swap entry at index, 0 if the slot holds a page or nothing.
static swp_entry_t shm_entry(struct file *file, unsigned long index)
{
	struct address_space *mapping = file->f_mapping;
	void *entry;

	spin_lock_irq(&mapping->tree_lock);
	entry = radix_tree_lookup(&mapping->page_tree, index);
	spin_unlock_irq(&mapping->tree_lock);
	if (!radix_tree_exceptional_entry(entry))
		return (swp_entry_t){ 0 };
	return (swp_entry_t){ (unsigned long)entry >> RADIX_TREE_EXCEPTIONAL_SHIFT };
}

// An active area on disk 0 and a file of SHM_PAGES filled from seed, all of it on swap.
static struct file *shm_swapped_out(struct ktest *t, u32 seed)
{
	struct file *file;

	if (!disks_ready(t) || area_up(t, 0, 0) < 0)
		return NULL;
	file = kt_shm_file(SHM_PAGES);
	KTEST_EXPECT(t, !IS_ERR(file));
	if (IS_ERR(file))
		return NULL;
	KTEST_EXPECT(t, shm_fill(file, 0, SHM_PAGES, seed));
	reclaim_file(file, SHM_PAGES);
	KTEST_EXPECT_EQ(t, shm_swapped(file), (unsigned long)SHM_PAGES);
	return file;
}

// Out: every slot holds the file's entry and its one owner, the blocks stay counted, the page
// cache holds nothing; back: every word intact and every slot free again.
static void pages_go_to_swap_and_back(struct ktest *t)
{
	struct ktest_log log;
	swp_entry_t e[SHM_PAGES];

	ktest_log_start(&log);
	KTEST_ASSERT(t, disks_ready(t));
	const unsigned long out0 = vm_event(PSWPOUT), in0 = vm_event(PSWPIN);
	struct file *file = shm_swapped_out(t, 0x5100);

	KTEST_ASSERT(t, file && shm_swapped(file) == SHM_PAGES);
	struct inode *inode = file_inode(file);

	KTEST_EXPECT_EQ(t, file->f_mapping->nrpages, 0UL);
	KTEST_EXPECT_EQ(t, inode->i_blocks, (u64)SHM_PAGES * 8);
	KTEST_EXPECT_EQ(t, SHMEM_I(inode)->alloced, (unsigned long)SHM_PAGES);
	KTEST_EXPECT(t, vm_event(PSWPOUT) - out0 >= SHM_PAGES);
	for (unsigned int i = 0; i < SHM_PAGES; i++) {
		e[i] = shm_entry(file, i);
		KTEST_ASSERT(t, e[i].val);
		KTEST_EXPECT_EQ(t, swp_swapcount(e[i]), 1);
		KTEST_EXPECT_EQ(t, map_byte(e[i]) & ~SWAP_HAS_CACHE, SWAP_MAP_SHMEM);
	}
	// A swapped page is data, not a hole.
	KTEST_EXPECT_EQ(t, file->f_op->llseek(file, 0, SEEK_DATA), 0LL);
	KTEST_EXPECT_EQ(t, file->f_op->llseek(file, 0, SEEK_HOLE), (loff_t)SHM_PAGES * PAGE_SIZE);

	KTEST_EXPECT_EQ(t, shm_check(file, 0, SHM_PAGES, 0x5100), (long)SHM_PAGES);
	KTEST_EXPECT(t, vm_event(PSWPIN) - in0 >= SHM_PAGES);
	KTEST_EXPECT_EQ(t, shm_swapped(file), 0UL);
	KTEST_EXPECT_EQ(t, file->f_mapping->nrpages, (unsigned long)SHM_PAGES);
	KTEST_EXPECT_EQ(t, inode->i_blocks, (u64)SHM_PAGES * 8);
	for (unsigned int i = 0; i < SHM_PAGES; i++)
		KTEST_EXPECT_EQ(t, map_byte(e[i]), (unsigned char)0);
	fput(file);
	KTEST_EXPECT_EQ(t, swapoff_disk(0), 0L);
	KTEST_EXPECT_EQ(t, slot_complaints(&log), 0);
}

// Truncation, hole punching and the file's end free the slots of the pages they remove and
// count them off; the pages that stay keep their data.
static void removal_frees_slots(struct ktest *t)
{
	static const struct {
		const char *what;
		bool punch;
		unsigned int first, n; // pages removed
	} cases[] = {
		{ "truncate to half", false, SHM_PAGES / 2, SHM_PAGES / 2 },
		{ "punch four pages", true, 4, 4 },
		{ "punch the first page", true, 0, 1 },
		{ "truncate to nothing", false, 0, SHM_PAGES },
	};
	struct ktest_log log;

	ktest_log_start(&log);
	for (unsigned int c = 0; c < ARRAY_SIZE(cases); c++) {
		swp_entry_t e[SHM_PAGES];
		struct file *file = shm_swapped_out(t, 0x7200 + c);

		KTEST_ASSERT(t, file);
		struct inode *inode = file_inode(file);
		const unsigned int first = cases[c].first, n = cases[c].n;

		for (unsigned int i = 0; i < SHM_PAGES; i++)
			e[i] = shm_entry(file, i);

		if (cases[c].punch) {
			KTEST_EXPECT_EQ(t, (long)vfs_fallocate(file, PUNCH_KEEP_SIZE,
							 (loff_t)first * PAGE_SIZE,
							 (loff_t)n * PAGE_SIZE), 0L);
		} else {
			inode_lock(inode);
			i_size_write(inode, (loff_t)first * PAGE_SIZE);
			shmem_truncate_range(inode, (loff_t)first * PAGE_SIZE, (loff_t)-1);
			inode_unlock(inode);
		}
		KTEST_EXPECT_MSG(t, shm_swapped(file) == SHM_PAGES - n, "%s: %lu swapped",
				 cases[c].what, shm_swapped(file));
		for (unsigned int i = 0; i < SHM_PAGES; i++) {
			const bool removed = i >= first && i < first + n;

			KTEST_EXPECT_MSG(t, !map_byte(e[i]) == removed, "%s: slot of page %u: %x",
					 cases[c].what, i, map_byte(e[i]));
		}
		KTEST_EXPECT_EQ(t, inode->i_blocks, (u64)(SHM_PAGES - n) * 8);
		KTEST_EXPECT_EQ(t, shm_check(file, 0, first, 0x7200 + c), (long)first);
		if (cases[c].punch) {
			KTEST_EXPECT_EQ(t, shm_check(file, first, n, 0), (long)(first + n));
			KTEST_EXPECT_EQ(t, shm_check(file, first + n, SHM_PAGES - first - n, 0x7200 + c),
					(long)SHM_PAGES);
		}
		// What the checks read back is in memory; the rest goes with the file.
		for (unsigned int i = first + n; i < SHM_PAGES; i++)
			e[i] = shm_entry(file, i);
		fput(file);
		flush_delayed_fput();
		for (unsigned int i = 0; i < SHM_PAGES; i++)
			KTEST_EXPECT_MSG(t, !e[i].val || !map_byte(e[i]), "%s: slot of page %u kept",
					 cases[c].what, i);
		KTEST_EXPECT_EQ(t, swapoff_disk(0), 0L);
	}
	KTEST_EXPECT_EQ(t, slot_complaints(&log), 0);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "WARNING"), 0);
}

// Swapoff puts every page back into its file, for two files at once, and frees the area.
static void swapoff_brings_file_pages_back(struct ktest *t)
{
	struct ktest_log log;

	ktest_log_start(&log);
	struct file *a = shm_swapped_out(t, 0x8300);

	KTEST_ASSERT(t, a);
	struct file *b = kt_shm_file(SHM_PAGES);

	KTEST_ASSERT(t, !IS_ERR(b));
	KTEST_EXPECT(t, shm_fill(b, 0, SHM_PAGES, 0x8400));
	reclaim_file(b, SHM_PAGES);
	KTEST_EXPECT_EQ(t, shm_swapped(b), (unsigned long)SHM_PAGES);
	KTEST_EXPECT_EQ(t, swapoff_disk(0), 0L);
	KTEST_EXPECT_EQ(t, total_swap_pages, 0UL);
	const unsigned long in0 = vm_event(PSWPIN);

	KTEST_EXPECT_EQ(t, shm_swapped(a) + shm_swapped(b), 0UL);
	KTEST_EXPECT_EQ(t, a->f_mapping->nrpages + b->f_mapping->nrpages, 2UL * SHM_PAGES);
	KTEST_EXPECT_EQ(t, shm_check(a, 0, SHM_PAGES, 0x8300), (long)SHM_PAGES);
	KTEST_EXPECT_EQ(t, shm_check(b, 0, SHM_PAGES, 0x8400), (long)SHM_PAGES);
	// Nothing was left to read.
	KTEST_EXPECT_EQ(t, vm_event(PSWPIN), in0);
	fput(a);
	fput(b);
	KTEST_EXPECT_EQ(t, slot_complaints(&log), 0);
}

static bool all_unevictable(struct file *file, unsigned int n, bool want)
{
	for (unsigned int i = 0; i < n; i++) {
		struct page *page = find_get_page(file->f_mapping, i);
		bool ok = page && !!PageUnevictable(page) == want;

		if (page)
			put_page(page);
		if (!ok)
			return false;
	}
	return true;
}

// A locked file stays in memory, its pages culled to the unevictable list; unlocked, they
// are reclaimable again.
static void locked_file_stays_in_memory(struct ktest *t)
{
	KTEST_ASSERT(t, disks_ready(t));
	KTEST_ASSERT(t, area_up(t, 0, 0) >= 0);
	struct file *file = kt_shm_file(SHM_PAGES);

	KTEST_ASSERT(t, !IS_ERR(file));
	KTEST_EXPECT(t, shm_fill(file, 0, SHM_PAGES, 0x9500));
	KTEST_ASSERT(t, shmem_lock(file, 1, current_user()) == 0);
	reclaim_file(file, 1);
	KTEST_EXPECT_EQ(t, shm_swapped(file), 0UL);
	KTEST_EXPECT(t, all_unevictable(file, SHM_PAGES, true));
	KTEST_EXPECT_EQ(t, shmem_lock(file, 0, current_user()), 0);
	shmem_unlock_mapping(file->f_mapping);
	KTEST_EXPECT(t, all_unevictable(file, SHM_PAGES, false));
	reclaim_file(file, SHM_PAGES);
	KTEST_EXPECT_EQ(t, shm_swapped(file), (unsigned long)SHM_PAGES);
	KTEST_EXPECT_EQ(t, shm_check(file, 0, SHM_PAGES, 0x9500), (long)SHM_PAGES);
	fput(file);
	KTEST_EXPECT_EQ(t, swapoff_disk(0), 0L);
}

// A shared mapping's pages leave both address spaces that map them and come back on a fault
// in either; a write through one is seen through the other.
static void mapped_pages_fault_back(struct ktest *t)
{
	const unsigned int n = 8;
	struct task_struct *child;
	struct ktest_log log;

	ktest_log_start(&log);
	KTEST_ASSERT(t, disks_ready(t));
	KTEST_ASSERT(t, area_up(t, 0, 0) >= 0);
	struct mm_struct *mm = user_mm_enter();

	KTEST_ASSERT(t, mm);
	KTEST_ASSERT(t, anon_mmap(KT_ADDR, n * PAGE_SIZE, RW, MAP_SHARED | MAP_FIXED) ==
				(long)KT_ADDR);
	fill_pages(KT_ADDR, n, 0xa600);
	struct file *file = find_vma(mm, KT_ADDR)->vm_file;

	KTEST_ASSERT(t, file && shmem_mapping(file->f_mapping));
	struct mm_struct *cmm = kt_fork(t, &child);

	KTEST_ASSERT(t, cmm);
	const unsigned long maj0 = vm_event(PGMAJFAULT);

	reclaim_file(file, n);
	KTEST_ASSERT(t, shm_swapped(file) == n);
	// Out of both page tables.
	KTEST_EXPECT_EQ(t, kt_peek(mm, KT_ADDR), 0xdeadbeefU);
	KTEST_EXPECT_EQ(t, kt_peek(cmm, KT_ADDR), 0xdeadbeefU);
	KTEST_EXPECT_EQ(t, get_user_u32(KT_ADDR), 0xa600U);
	KTEST_EXPECT_EQ(t, vm_event(PGMAJFAULT) - maj0, 1UL);
	KTEST_EXPECT_EQ(t, put_user_u32(KT_ADDR + PAGE_SIZE, 0x1234), 0);
	struct page *page = NULL;

	KTEST_EXPECT_EQ(t, get_user_pages_unlocked(NULL, cmm, KT_ADDR + PAGE_SIZE, 1, 0, 0, &page),
			1L);
	if (page) {
		u32 *p = (u32 *)kmap(page);

		KTEST_EXPECT_EQ(t, p[0], 0x1234U);
		kunmap(page);
		put_page(page);
	}
	for (unsigned int i = 2; i < n; i++)
		KTEST_EXPECT_EQ(t, get_user_u32(KT_ADDR + i * PAGE_SIZE), 0xa600U + i * 1000);
	mmput(cmm);
	kfree(child);
	user_mm_leave(mm);
	flush_delayed_fput();
	KTEST_EXPECT_EQ(t, swapoff_disk(0), 0L);
	KTEST_EXPECT_EQ(t, slot_complaints(&log), 0);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "Bad rss-counter"), 0);
}

// A page whose read failed gives -EIO to a lookup and SIGBUS to a fault; the swap entry stays,
// and once the failed page is gone the slot reads again.
static void read_error_gives_eio_and_sigbus(struct ktest *t)
{
	struct ktest_log log;

	ktest_log_start(&log);
	KTEST_ASSERT(t, disks_ready(t));
	KTEST_ASSERT(t, area_up(t, 0, 0) >= 0);
	struct mm_struct *mm = user_mm_enter();

	KTEST_ASSERT(t, mm);
	KTEST_ASSERT(t, anon_mmap(KT_ADDR, PAGE_SIZE, RW, MAP_SHARED | MAP_FIXED) == (long)KT_ADDR);
	fill_pages(KT_ADDR, 1, 0xb700);
	struct file *file = find_vma(mm, KT_ADDR)->vm_file;

	KTEST_ASSERT(t, file);
	reclaim_file(file, 1);
	KTEST_ASSERT(t, shm_swapped(file) == 1);
	const swp_entry_t e = shm_entry(file, 0);
	struct page *cached = lookup_swap_cache(e);

	if (cached)
		kt_drop_cached(cached);
	// The device fails the read.
	struct page *page = kt_failed_read(t, e);

	KTEST_ASSERT(t, page);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "Read-error on swap-device"), 1);
	KTEST_EXPECT_EQ(t, PTR_ERR(shmem_read_mapping_page_gfp(file->f_mapping, 0, GFP_HIGHUSER)),
			(long)-EIO);
	KTEST_EXPECT_EQ(t, get_user_u32(KT_ADDR), 0xdeadbeefU);
	KTEST_EXPECT_EQ(t, shm_swapped(file), 1UL);
	kt_drop_cached(page);
	KTEST_EXPECT_EQ(t, get_user_u32(KT_ADDR), 0xb700U);
	KTEST_EXPECT_EQ(t, shm_swapped(file), 0UL);
	user_mm_leave(mm);
	flush_delayed_fput();
	KTEST_EXPECT_EQ(t, swapoff_disk(0), 0L);
	KTEST_EXPECT_EQ(t, slot_complaints(&log), 0);
}

KTEST_SUITE(shmem_swap, KTEST_CASE(pages_go_to_swap_and_back), KTEST_CASE(removal_frees_slots),
	    KTEST_CASE(swapoff_brings_file_pages_back), KTEST_CASE(locked_file_stays_in_memory),
	    KTEST_CASE(mapped_pages_fault_back), KTEST_CASE(read_error_gives_eio_and_sigbus));
