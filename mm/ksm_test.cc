// Tests of same-page merging: identical pages of mergeable areas end up as one read-only page
// that a write breaks, the ways of unsharing give every mapping its own copy back, and a merged
// page keeps all its mappings and its contents through swap-out and swap-in and through
// migration. The suite drives the scan itself (ksmd is told to scan nothing) so that every
// count is exact, and reads and writes the control files as user space does.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/ksm.h>
#include <norvo/kstrtox.h>
#include <norvo/migrate.h>
#include <norvo/kthread.h>
#include <norvo/completion.h>
#include <norvo/delay.h>
#include <norvo/mmzone.h>
#include "swap_fixture.h"

extern "C" u64 stable_page_flags(struct page *page);

namespace {

const u64 KPF_KSM_BIT = 1ULL << 21;

const char SYS[] = "/kt-ksm-sys";
const unsigned long BASE = 0x10000000;

long ksm_write(const char *file, const char *text)
{
	char path[64];
	mm_segment_t fs = get_fs();

	snprintf(path, sizeof(path), "%s/kernel/mm/ksm/%s", SYS, file);
	set_fs(KERNEL_DS);
	long ret = ktest_write_file(path, text, strlen(text));
	set_fs(fs);
	return ret;
}

// The file's number; -1 when it cannot be read.
long ksm_read(const char *file)
{
	char path[64], buf[32];
	mm_segment_t fs = get_fs();
	long v = -1;

	snprintf(path, sizeof(path), "%s/kernel/mm/ksm/%s", SYS, file);
	set_fs(KERNEL_DS);
	if (ktest_read_file(path, buf, sizeof(buf)) > 0 && kstrtol(buf, 10, &v))
		v = -1;
	set_fs(fs);
	return v;
}

struct counts {
	long shared, sharing, unshared, volatile_;
};

counts ksm_counts(void)
{
	return { ksm_read("pages_shared"), ksm_read("pages_sharing"), ksm_read("pages_unshared"),
		 ksm_read("pages_volatile") };
}

#define EXPECT_COUNTS(t, want)                                                                   \
	do {                                                                                     \
		const counts c_ = ksm_counts();                                                  \
		KTEST_EXPECT_EQ(t, c_.shared, (want).shared);                                    \
		KTEST_EXPECT_EQ(t, c_.sharing, (want).sharing);                                  \
		KTEST_EXPECT_EQ(t, c_.unshared, (want).unshared);                                \
		KTEST_EXPECT_EQ(t, c_.volatile_, (want).volatile_);                              \
	} while (0)

// n full scans more, driven from here.
void full_scans(struct ktest *t, long n)
{
	const long want = ksm_read("full_scans") + n;

	for (int i = 0; i < 10000 && ksm_read("full_scans") < want; i++)
		ksm_scan_batch(16);
	KTEST_EXPECT_GE(t, ksm_read("full_scans"), want);
}

struct ktest_mem before;

// Everything unshared and forgotten, then merging on again; ksmd itself scans nothing.
bool ksm_fresh(struct ktest *t)
{
	static const char *const files[] = { "run", "pages_to_scan", "sleep_millisecs", "pages_shared",
					     "pages_sharing", "pages_unshared", "pages_volatile",
					     "full_scans" };

	if (!ktest_sysfs_at(t, SYS))
		return false;
	// The files' names are looked up once before the snapshot: their cached entries stay.
	for (const char *f : files)
		ksm_read(f);
	ktest_mem_take(&before);
	KTEST_EXPECT_EQ(t, ksm_write("pages_to_scan", "0"), 1L);
	KTEST_EXPECT_EQ(t, ksm_write("run", "2"), 1L);
	KTEST_EXPECT_EQ(t, ksm_write("run", "1"), 1L);
	return ksm_read("run") == 1;
}

// Unshares what the case left and lets go of the slots of address spaces that are gone. A case
// that set up swap first (which keeps memory of its own) skips the memory check.
void ksm_done(struct ktest *t, bool check_mem = true)
{
	KTEST_EXPECT_EQ(t, ksm_write("run", "2"), 1L);
	KTEST_EXPECT_EQ(t, ksm_write("run", "0"), 1L);
	KTEST_EXPECT_EQ(t, ksm_write("pages_to_scan", "100"), 3L);
	KTEST_EXPECT_EQ(t, ksm_read("pages_shared"), 0L);
	// Items, nodes and slots are freed, and the slots' address spaces with them.
	lru_add_drain_all();
	// Pages go back to the buddy lists, which also ends the scan count reclaim left in the zones.
	ktest_free_pages();
	if (check_mem)
		KTEST_EXPECT_MEM_RESTORED(t, &before);
}

bool merged_at(struct mm_struct *mm, unsigned long addr)
{
	const unsigned long pfn = kt_pfn(mm, addr);

	return pfn && PageKsm(pfn_to_page(pfn)) && !pte_write(read_pte(mm, addr));
}

// Page i gets contents of kind k: pages of one kind are identical.
void fill_kind(unsigned long addr, unsigned int k)
{
	for (unsigned long off = 0; off < PAGE_SIZE; off += 256)
		put_user_u32(addr + off, 0x5a000000U + k * 0x10000U + (u32)off);
}

bool holds_kind(struct mm_struct *mm, unsigned long addr, unsigned int k)
{
	for (unsigned long off = 0; off < PAGE_SIZE; off += 256)
		if (kt_peek(mm, addr + off) != 0x5a000000U + k * 0x10000U + (u32)off)
			return false;
	return true;
}

// n pages at BASE of kind 1, advised mergeable and merged: false with the failure recorded.
bool merged_area(struct ktest *t, struct mm_struct *mm, unsigned int n)
{
	KTEST_EXPECT_EQ(t, anon_mmap(BASE, n * PAGE_SIZE, RW, PRIV), (long)BASE);
	for (unsigned int i = 0; i < n; i++)
		fill_kind(BASE + i * PAGE_SIZE, 1);
	KTEST_EXPECT_EQ(t, sys_madvise(BASE, n * PAGE_SIZE, MEMADV_MERGEABLE), 0L);
	full_scans(t, 3);
	const counts want = { 1, (long)n - 1, 0, 0 };

	EXPECT_COUNTS(t, want);
	for (unsigned int i = 0; i < n; i++)
		if (!merged_at(mm, BASE + i * PAGE_SIZE) ||
		    kt_pfn(mm, BASE + i * PAGE_SIZE) != kt_pfn(mm, BASE))
			return false;
	return true;
}

} // namespace

// The files with their modes and defaults, and the writes they refuse.
static void files_and_write_rules(struct ktest *t)
{
	static const struct {
		const char *file;
		u32 mode;
		long initial;
	} files[] = {
		{ "run", 0644, 0 },	       { "pages_to_scan", 0644, 100 },
		{ "sleep_millisecs", 0644, 20 }, { "pages_shared", 0444, 0 },
		{ "pages_sharing", 0444, 0 },   { "pages_unshared", 0444, 0 },
		{ "pages_volatile", 0444, 0 },  { "full_scans", 0444, 0 },
	};
	static const struct {
		const char *file, *text;
		long want;
	} writes[] = {
		{ "run", "3", -EINVAL },	      { "run", "-1", -EINVAL },
		{ "run", "one", -EINVAL },	      { "pages_to_scan", "many", -EINVAL },
		{ "pages_to_scan", "-5", -EINVAL },   { "sleep_millisecs", "1x", -EINVAL },
		{ "sleep_millisecs", "50\n", 3 },     { "sleep_millisecs", "20", 2 },
		{ "pages_shared", "1", -EACCES },
	};
	char path[64];

	KTEST_ASSERT(t, ktest_sysfs_at(t, SYS));
	for (const auto &f : files) {
		snprintf(path, sizeof(path), "%s/kernel/mm/ksm/%s", SYS, f.file);
		KTEST_EXPECT_EQ(t, ktest_mode_of(path), S_IFREG | f.mode);
		KTEST_EXPECT_MSG(t, ksm_read(f.file) == f.initial, "%s reads %ld", f.file,
				 ksm_read(f.file));
	}
	for (const auto &w : writes)
		KTEST_EXPECT_MSG(t, ksm_write(w.file, w.text) == w.want, "%s <- \"%s\": %ld",
				 w.file, w.text, ksm_write(w.file, w.text));
	KTEST_EXPECT_EQ(t, ksm_read("run"), 0L);
	KTEST_EXPECT_EQ(t, ksm_read("sleep_millisecs"), 20L);
}

// Pages of two kinds merge into one page per kind; a unique page waits in the unstable tree and
// a page rewritten between visits stays volatile. With run 0 nothing merges.
static void identical_pages_merge(struct ktest *t)
{
	// Kinds of the eight pages: 1 four times, 2 twice, one unique (3), one rewritten (9).
	static const unsigned int kind[] = { 1, 2, 1, 1, 3, 2, 9, 1 };
	const unsigned int n = ARRAY_SIZE(kind);

	KTEST_ASSERT(t, ksm_fresh(t));
	struct mm_struct *mm = user_mm_enter();

	KTEST_ASSERT(t, mm);
	KTEST_ASSERT(t, anon_mmap(BASE, n * PAGE_SIZE, RW, PRIV) == (long)BASE);
	for (unsigned int i = 0; i < n; i++)
		fill_kind(BASE + i * PAGE_SIZE, kind[i]);
	KTEST_EXPECT_EQ(t, sys_madvise(BASE, n * PAGE_SIZE, MEMADV_MERGEABLE), 0L);
	KTEST_EXPECT(t, test_bit(MMFL_VM_MERGEABLE, &mm->flags));

	// Stopped: batches do nothing.
	KTEST_EXPECT_EQ(t, ksm_write("run", "0"), 1L);
	ksm_scan_batch(64);
	KTEST_EXPECT_EQ(t, ksm_read("full_scans"), 0L);
	KTEST_EXPECT_EQ(t, ksm_write("run", "1"), 1L);

	// The first scan only takes checksums: everything is volatile.
	full_scans(t, 1);
	const counts first = { 0, 0, 0, (long)n };

	EXPECT_COUNTS(t, first);
	for (int round = 0; round < 3; round++) {
		put_user_u32(BASE + 6 * PAGE_SIZE, 0x1000U + (u32)round);
		full_scans(t, 1);
	}
	const counts settled = { 2, 3 + 1, 1, 1 };

	EXPECT_COUNTS(t, settled);
	for (unsigned int i = 0; i < n; i++) {
		const unsigned long addr = BASE + i * PAGE_SIZE;
		const bool shared = kind[i] == 1 || kind[i] == 2;

		KTEST_EXPECT_MSG(t, merged_at(mm, addr) == shared, "page %u", i);
		if (shared)
			KTEST_EXPECT_EQ(t, kt_pfn(mm, addr), kt_pfn(mm, BASE + (kind[i] == 1 ? 0 : 1) * PAGE_SIZE));
		if (kind[i] != 9)
			KTEST_EXPECT_MSG(t, holds_kind(mm, addr, kind[i]), "page %u", i);
	}
	KTEST_EXPECT_NE(t, kt_pfn(mm, BASE), kt_pfn(mm, BASE + PAGE_SIZE));
	KTEST_EXPECT_EQ(t, page_mapcount(pfn_to_page(kt_pfn(mm, BASE))), 4);
	// /proc/kpageflags tells merged pages from the others.
	KTEST_EXPECT(t, stable_page_flags(pfn_to_page(kt_pfn(mm, BASE))) & KPF_KSM_BIT);
	KTEST_EXPECT(t, !(stable_page_flags(pfn_to_page(kt_pfn(mm, BASE + 4 * PAGE_SIZE))) &
			  KPF_KSM_BIT));
	user_mm_leave(mm);
	ksm_done(t);
}

// A write to one mapping of a merged page gives that mapping a private copy with the write in
// it; the others keep the shared page. A forked child shares the merged page and is registered
// with the scanner; the parent's write leaves the child's contents alone.
static void write_breaks_one_copy(struct ktest *t)
{
	KTEST_ASSERT(t, ksm_fresh(t));
	struct mm_struct *mm = user_mm_enter();

	KTEST_ASSERT(t, mm);
	KTEST_ASSERT(t, merged_area(t, mm, 4));
	const unsigned long kpfn = kt_pfn(mm, BASE);
	struct mm_struct *child = dup_mm(current);

	KTEST_ASSERT(t, child);
	KTEST_EXPECT(t, test_bit(MMFL_VM_MERGEABLE, &child->flags));
	KTEST_EXPECT_EQ(t, kt_pfn(child, BASE + PAGE_SIZE), kpfn);

	KTEST_EXPECT_EQ(t, put_user_u32(BASE + PAGE_SIZE + 8, 0xfeedU), 0);
	KTEST_EXPECT_EQ(t, get_user_u32(BASE + PAGE_SIZE + 8), 0xfeedU);
	KTEST_EXPECT_NE(t, kt_pfn(mm, BASE + PAGE_SIZE), kpfn);
	KTEST_EXPECT(t, !PageKsm(pfn_to_page(kt_pfn(mm, BASE + PAGE_SIZE))));
	KTEST_EXPECT(t, pte_write(read_pte(mm, BASE + PAGE_SIZE)));
	KTEST_EXPECT_EQ(t, get_user_u32(BASE + PAGE_SIZE), 0x5a010000U);
	KTEST_EXPECT(t, holds_kind(child, BASE + PAGE_SIZE, 1));
	static const unsigned int others[] = { 0, 2, 3 };

	for (unsigned int i : others)
		KTEST_EXPECT(t, kt_pfn(mm, BASE + i * PAGE_SIZE) == kpfn &&
				       holds_kind(mm, BASE + i * PAGE_SIZE, 1));

	// The scan notices the broken mapping (its page is now volatile) and adopts the child's
	// four.
	full_scans(t, 1);
	const counts after = { 1, 2 + 4, 0, 1 };

	EXPECT_COUNTS(t, after);
	mmput(child);
	user_mm_leave(mm);
	ksm_done(t);
}

// Unsharing by advice (all of an area, or part of it) and by run 2: each unshared mapping has
// its own writable page again with the same contents; run 2 also forgets every node and the
// scan count, and merging starts afresh after 1 is written.
static void unsharing_gives_own_copies(struct ktest *t)
{
	static const struct {
		const char *what;
		unsigned int from, to; // pages advised unmergeable; 0, 0 for run 2
		long shared, sharing;  // counts after one more scan
	} cases[] = {
		{ "advice on all", 0, 6, 0, 0 },
		{ "advice on half", 3, 6, 1, 2 },
		{ "run 2", 0, 0, 0, 0 },
	};

	for (const auto &c : cases) {
		KTEST_ASSERT(t, ksm_fresh(t));
		struct mm_struct *mm = user_mm_enter();

		KTEST_ASSERT(t, mm);
		KTEST_ASSERT(t, merged_area(t, mm, 6));
		const unsigned long kpfn = kt_pfn(mm, BASE);
		const bool by_run = c.from == c.to;

		if (by_run) {
			KTEST_EXPECT_EQ(t, ksm_write("run", "2"), 1L);
			KTEST_EXPECT_EQ(t, ksm_read("full_scans"), 0L);
			KTEST_EXPECT_EQ(t, ksm_read("pages_shared"), 0L);
			KTEST_EXPECT_EQ(t, ksm_read("pages_sharing"), 0L);
		} else {
			KTEST_EXPECT_EQ(t, sys_madvise(BASE + c.from * PAGE_SIZE,
						       (c.to - c.from) * PAGE_SIZE, MEMADV_UNMERGEABLE),
					0L);
		}
		for (unsigned int i = 0; i < 6; i++) {
			const unsigned long addr = BASE + i * PAGE_SIZE;
			const bool unshared = by_run || (i >= c.from && i < c.to);

			KTEST_EXPECT_MSG(t, merged_at(mm, addr) == !unshared, "%s: page %u", c.what, i);
			KTEST_EXPECT_MSG(t, holds_kind(mm, addr, 1), "%s: page %u", c.what, i);
			if (unshared)
				KTEST_EXPECT_NE(t, kt_pfn(mm, addr), kpfn);
		}
		struct vm_area_struct *vma = find_vma(mm, BASE + 5 * PAGE_SIZE);

		KTEST_ASSERT(t, vma);
		KTEST_EXPECT_EQ(t, !!(vma->vm_flags & VMF_MERGEABLE), by_run);
		if (by_run) {
			// Stays unshared until merging is asked for again.
			KTEST_EXPECT_EQ(t, ksm_write("run", "1"), 1L);
			full_scans(t, 3);
			KTEST_EXPECT_EQ(t, ksm_read("pages_shared"), 1L);
			KTEST_EXPECT_EQ(t, ksm_read("pages_sharing"), 5L);
		} else {
			full_scans(t, 1);
			KTEST_EXPECT_EQ(t, ksm_read("pages_shared"), c.shared);
			KTEST_EXPECT_EQ(t, ksm_read("pages_sharing"), c.sharing);
		}
		user_mm_leave(mm);
		ksm_done(t);
	}
}

// A range moved by mremap gets its own copies first (the merged pages are found through the
// addresses they were merged at) and stays mergeable: the scan merges it again where it is now.
static void moved_range_is_unshared(struct ktest *t)
{
	const unsigned long to = 0x30000000;

	KTEST_ASSERT(t, ksm_fresh(t));
	struct mm_struct *mm = user_mm_enter();

	KTEST_ASSERT(t, mm);
	KTEST_ASSERT(t, merged_area(t, mm, 4));
	KTEST_EXPECT_EQ(t, sys_mremap(BASE + 2 * PAGE_SIZE, 2 * PAGE_SIZE, 2 * PAGE_SIZE,
				      REMAP_MAY_MOVE | REMAP_FIXED_ADDR, to),
			(long)to);
	for (unsigned int i = 0; i < 2; i++) {
		KTEST_EXPECT_MSG(t, merged_at(mm, BASE + i * PAGE_SIZE), "page %u", i);
		KTEST_EXPECT_MSG(t, !merged_at(mm, to + i * PAGE_SIZE), "moved page %u", i);
		KTEST_EXPECT(t, holds_kind(mm, to + i * PAGE_SIZE, 1));
	}
	KTEST_EXPECT(t, find_vma(mm, to)->vm_flags & VMF_MERGEABLE);
	full_scans(t, 2);
	KTEST_EXPECT_EQ(t, ksm_read("pages_shared"), 1L);
	KTEST_EXPECT_EQ(t, ksm_read("pages_sharing"), 3L);
	KTEST_EXPECT(t, merged_at(mm, to + PAGE_SIZE));
	user_mm_leave(mm);
	ksm_done(t);
}

// Advice on areas that cannot merge succeeds and changes nothing; a page pinned by an extra
// reference (as direct I/O holds one) is not merged until the pin goes.
static void unmergeable_areas_and_pinned_pages(struct ktest *t)
{
	KTEST_ASSERT(t, ksm_fresh(t));
	struct mm_struct *mm = user_mm_enter();

	KTEST_ASSERT(t, mm);
	KTEST_ASSERT(t, anon_mmap(BASE, 4 * PAGE_SIZE, RW, MAP_SHARED | MAP_FIXED) == (long)BASE);
	KTEST_EXPECT_EQ(t, sys_madvise(BASE, 4 * PAGE_SIZE, MEMADV_MERGEABLE), 0L);
	KTEST_EXPECT_EQ(t, sys_madvise(BASE, 4 * PAGE_SIZE, MEMADV_UNMERGEABLE), 0L);
	KTEST_EXPECT(t, !(find_vma(mm, BASE)->vm_flags & VMF_MERGEABLE));
	KTEST_EXPECT(t, !test_bit(MMFL_VM_MERGEABLE, &mm->flags));
	KTEST_EXPECT_EQ(t, sys_munmap(BASE, 4 * PAGE_SIZE), 0L);

	KTEST_ASSERT(t, anon_mmap(BASE, 4 * PAGE_SIZE, RW, PRIV) == (long)BASE);
	for (unsigned int i = 0; i < 4; i++)
		fill_kind(BASE + i * PAGE_SIZE, 1);
	struct page *pin = user_page(BASE + 2 * PAGE_SIZE);

	KTEST_ASSERT(t, pin);
	KTEST_EXPECT_EQ(t, sys_madvise(BASE, 4 * PAGE_SIZE, MEMADV_MERGEABLE), 0L);
	full_scans(t, 3);
	KTEST_EXPECT(t, !merged_at(mm, BASE + 2 * PAGE_SIZE));
	KTEST_EXPECT_EQ(t, kt_pfn(mm, BASE + 2 * PAGE_SIZE), page_to_pfn(pin));
	KTEST_EXPECT_EQ(t, ksm_read("pages_sharing"), 2L);
	put_page(pin);
	full_scans(t, 1);
	KTEST_EXPECT(t, merged_at(mm, BASE + 2 * PAGE_SIZE));
	KTEST_EXPECT_EQ(t, ksm_read("pages_sharing"), 3L);
	user_mm_leave(mm);
	ksm_done(t);
}

// Reclaim swaps a merged page out from under all its mappings; each fault brings the contents
// back (the first takes the read page, the others copies), and the pages merge again.
static void merged_page_survives_swap(struct ktest *t)
{
	const unsigned int n = 8;
	struct mm_struct *mm;

	KTEST_ASSERT(t, ksm_fresh(t));
	KTEST_ASSERT(t, kt_swap_setup(t, n, 0x100, &mm) >= 0);
	KTEST_EXPECT_EQ(t, sys_munmap(KT_ADDR, n * PAGE_SIZE), 0L);
	KTEST_ASSERT(t, anon_mmap(BASE, n * PAGE_SIZE, RW, PRIV) == (long)BASE);
	for (unsigned int i = 0; i < n; i++)
		fill_kind(BASE + i * PAGE_SIZE, 1);
	KTEST_EXPECT_EQ(t, sys_madvise(BASE, n * PAGE_SIZE, MEMADV_MERGEABLE), 0L);
	full_scans(t, 3);
	KTEST_EXPECT_EQ(t, ksm_read("pages_sharing"), (long)n - 1);
	// Every mapping is found through the node, or the page could not go. The passes' scan
	// counts are taken back after them: they would otherwise stay until the zone next frees a
	// page, into later suites' memory snapshots.
	long scanned[MAX_NR_ZONES];
	struct zone *zone;

	for_each_zone(zone)
		scanned[zone_idx(zone)] = (long)zone_page_state_snapshot(zone, NR_PAGES_SCANNED);
	reclaim_range(mm, n);
	for_each_zone(zone)
		mod_zone_page_state(zone, NR_PAGES_SCANNED,
				    scanned[zone_idx(zone)] -
					    (long)zone_page_state_snapshot(zone, NR_PAGES_SCANNED));
	KTEST_EXPECT_EQ(t, swapents(mm), (long)n);
	KTEST_EXPECT_EQ(t, kt_pfn(mm, BASE + 3 * PAGE_SIZE), 0UL);
	for (unsigned int i = 0; i < n; i++)
		KTEST_EXPECT_MSG(t, get_user_u32(BASE + i * PAGE_SIZE + 256) == 0x5a010100U, "page %u", i);
	KTEST_EXPECT_EQ(t, swapents(mm), 0L);
	for (unsigned int i = 0; i < n; i++)
		KTEST_EXPECT_MSG(t, holds_kind(mm, BASE + i * PAGE_SIZE, 1), "page %u", i);
	// A write to a page brought back lands in that page alone.
	KTEST_EXPECT_EQ(t, put_user_u32(BASE + 256, 0x77U), 0);
	KTEST_EXPECT_EQ(t, kt_peek(mm, BASE + 256), 0x77U);
	KTEST_EXPECT_EQ(t, kt_peek(mm, BASE + PAGE_SIZE + 256), 0x5a010100U);
	KTEST_EXPECT_EQ(t, put_user_u32(BASE + 256, 0x5a010100U), 0);
	full_scans(t, 3);
	KTEST_EXPECT_EQ(t, ksm_read("pages_shared"), 1L);
	KTEST_EXPECT_EQ(t, ksm_read("pages_sharing"), (long)n - 1);
	KTEST_EXPECT(t, merged_at(mm, BASE + 5 * PAGE_SIZE));
	user_mm_leave(mm);
	KTEST_EXPECT_EQ(t, swapoff_disk(0), 0L);
	ksm_done(t, false);
}

static struct page *new_target(struct page *, unsigned long, int **)
{
	return alloc_page(GFP_HIGHUSER_MOVABLE);
}

// Migration (as compaction makes it) moves a merged page with every mapping, the forked
// child's made after the merge among them; the node follows the page, so the next scan finds
// it instead of a stale node, and a write still breaks one copy.
static void merged_page_survives_migration(struct ktest *t)
{
	LIST_HEAD(list);

	KTEST_ASSERT(t, ksm_fresh(t));
	struct mm_struct *mm = user_mm_enter();

	KTEST_ASSERT(t, mm);
	KTEST_ASSERT(t, merged_area(t, mm, 4));
	const unsigned long kpfn = kt_pfn(mm, BASE);
	struct mm_struct *child = dup_mm(current);

	KTEST_ASSERT(t, child);
	struct page *page = pfn_to_page(kpfn);

	get_page(page);
	lru_add_drain_all();
	KTEST_ASSERT(t, isolate_for_migration(page, &list));
	put_page(page);
	KTEST_EXPECT_EQ(t, migrate_pages(&list, new_target, NULL, 0, MIGRATE_SYNC, MR_COMPACTION), 0);
	KTEST_EXPECT(t, list_empty(&list));
	const unsigned long npfn = kt_pfn(mm, BASE);

	KTEST_EXPECT_NE(t, npfn, kpfn);
	for (unsigned int i = 0; i < 4; i++) {
		KTEST_EXPECT_MSG(t, kt_pfn(mm, BASE + i * PAGE_SIZE) == npfn, "parent page %u", i);
		KTEST_EXPECT_MSG(t, kt_pfn(child, BASE + i * PAGE_SIZE) == npfn, "child page %u", i);
		KTEST_EXPECT(t, holds_kind(child, BASE + i * PAGE_SIZE, 1));
	}
	KTEST_EXPECT(t, merged_at(mm, BASE + 3 * PAGE_SIZE));
	KTEST_EXPECT_EQ(t, page_mapcount(pfn_to_page(npfn)), 8);
	full_scans(t, 1);
	const counts after = { 1, 3 + 4, 0, 0 };

	EXPECT_COUNTS(t, after);
	KTEST_EXPECT_EQ(t, kt_pfn(mm, BASE), npfn);
	KTEST_EXPECT_EQ(t, put_user_u32(BASE + 2 * PAGE_SIZE, 1U), 0);
	KTEST_EXPECT_NE(t, kt_pfn(mm, BASE + 2 * PAGE_SIZE), npfn);
	KTEST_EXPECT(t, holds_kind(child, BASE + 2 * PAGE_SIZE, 1));
	mmput(child);
	user_mm_leave(mm);
	ksm_done(t);
}

struct unmerger {
	struct completion started, done;
	long ret;
};

static int unmerger_fn(void *arg)
{
	struct unmerger *u = (struct unmerger *)arg;

	complete(&u->started);
	u->ret = ksm_write("run", "2");
	complete(&u->done);
	return 0;
}

// Unsharing that meets a merged page in the middle of a move (its entries are migration
// entries) waits for the move to end and then gives every mapping its own copy.
static void unsharing_waits_for_a_moving_page(struct ktest *t)
{
	static struct unmerger u;

	KTEST_ASSERT(t, ksm_fresh(t));
	struct mm_struct *mm = user_mm_enter();

	KTEST_ASSERT(t, mm);
	KTEST_ASSERT(t, merged_area(t, mm, 4));
	struct page *page = pfn_to_page(kt_pfn(mm, BASE));

	get_page(page);
	lock_page(page);
	KTEST_EXPECT_EQ(t, try_to_unmap(page, (enum ttu_flags)(TTU_MIGRATION | TTU_IGNORE_MLOCK |
							       TTU_IGNORE_ACCESS)),
			(int)UNMAP_SUCCESS);
	KTEST_EXPECT_EQ(t, kt_pfn(mm, BASE + 3 * PAGE_SIZE), 0UL);
	init_completion(&u.started);
	init_completion(&u.done);
	struct task_struct *task = kthread_run(unmerger_fn, &u, "ktksmunmerge");

	KTEST_ASSERT(t, !IS_ERR(task));
	wait_for_completion(&u.started);
	msleep(20);
	KTEST_EXPECT(t, !completion_done(&u.done));
	// The move fails and puts the old mappings back, as migration does.
	remove_migration_ptes(page, page);
	unlock_page(page);
	wait_for_completion(&u.done);
	KTEST_EXPECT_EQ(t, u.ret, 1L);
	for (unsigned int i = 0; i < 4; i++) {
		KTEST_EXPECT_MSG(t, !merged_at(mm, BASE + i * PAGE_SIZE), "page %u", i);
		KTEST_EXPECT(t, holds_kind(mm, BASE + i * PAGE_SIZE, 1));
	}
	put_page(page);
	user_mm_leave(mm);
	ksm_done(t);
}

KTEST_SUITE(ksm, KTEST_CASE(files_and_write_rules), KTEST_CASE(identical_pages_merge),
	    KTEST_CASE(write_breaks_one_copy), KTEST_CASE(unsharing_gives_own_copies),
	    KTEST_CASE(moved_range_is_unshared),
	    KTEST_CASE(unmergeable_areas_and_pinned_pages), KTEST_CASE(merged_page_survives_swap),
	    KTEST_CASE(merged_page_survives_migration),
	    KTEST_CASE(unsharing_waits_for_a_moving_page));
