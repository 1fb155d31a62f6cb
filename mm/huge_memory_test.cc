// Transparent huge pages: the policy files and their word rules, the first fault (huge page or
// shared zero page), copy-on-write, fork, splits by partial protection changes and unmaps, the
// counters, and the collapse thread turning small pages into a huge one. Each case puts the
// policy word and the thread's tunables back as it found them.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/huge_mm.h>
#include <norvo/mm.h>
#include <norvo/err.h>
#include <norvo/string.h>
#include <norvo/slab.h>
#include <norvo/delay.h>
#include <norvo/jiffies.h>
#include <norvo/vmstat.h>
#include <norvo/swap.h>
#include <norvo/rmap.h>
#include <norvo/migrate.h>
#include <norvo/memory-failure.h>
#include <norvo/swapops.h>
#include <norvo/ktest_log.h>
#include "user_mm_fixture.h"

// The walk behind writes of clear_refs, for an address space a test thread entered (the file
// itself finds no address space for a kernel thread).
extern "C" void clear_refs_mm(struct mm_struct *mm, int type);

#define SYS "/kt-thp-sys"
#define THP SYS "/kernel/mm/transparent_hugepage/"

struct thp_saved {
	unsigned long flags;
	char scan_sleep[16], pages_to_scan[16], max_ptes_none[16];
};

// The files are reached with kernel addresses, also from inside a user address space.
static void read_knob(const char *name, char *buf, size_t size)
{
	mm_segment_t fs = get_fs();
	char path[96];
	long n;

	snprintf(path, sizeof(path), THP "khugepaged/%s", name);
	set_fs(KERNEL_DS);
	n = ktest_read_file(path, buf, size - 1);
	set_fs(fs);
	buf[n > 0 ? n : 0] = 0;
}

static long write_knob(const char *name, const char *text)
{
	mm_segment_t fs = get_fs();
	char path[96];
	long n;

	snprintf(path, sizeof(path), THP "%s", name);
	set_fs(KERNEL_DS);
	n = ktest_write_file(path, text, strlen(text));
	set_fs(fs);
	return n;
}

static bool thp_begin(struct ktest *t, struct thp_saved *s, const char *enabled)
{
	if (!ktest_sysfs_at(t, SYS))
		return false;
	s->flags = transparent_hugepage_flags;
	read_knob("scan_sleep_millisecs", s->scan_sleep, sizeof(s->scan_sleep));
	read_knob("pages_to_scan", s->pages_to_scan, sizeof(s->pages_to_scan));
	read_knob("max_ptes_none", s->max_ptes_none, sizeof(s->max_ptes_none));
	KTEST_EXPECT_EQ(t, write_knob("enabled", enabled), (long)strlen(enabled));
	KTEST_EXPECT_EQ(t, write_knob("use_zero_page", "1"), 1L);
	return true;
}

static void thp_end(struct ktest *t, const struct thp_saved *s)
{
	static const char *const words[] = { "never", "madvise", "always" };
	const unsigned long en = s->flags & 3;

	KTEST_EXPECT(t, write_knob("khugepaged/scan_sleep_millisecs", s->scan_sleep) > 0);
	KTEST_EXPECT(t, write_knob("khugepaged/pages_to_scan", s->pages_to_scan) > 0);
	KTEST_EXPECT(t, write_knob("khugepaged/max_ptes_none", s->max_ptes_none) > 0);
	// Through the file, so that the thread is started or stopped as the old word says.
	KTEST_EXPECT(t, write_knob("enabled", words[en & 1 ? 2 : en ? 1 : 0]) > 0);
	transparent_hugepage_flags = s->flags;
}

// An event's count summed over the CPUs.
static unsigned long vm_event_sum(enum vm_event_item item)
{
	static unsigned long events[NR_VM_EVENT_ITEMS];

	all_vm_events(events);
	return events[item];
}

// The anonymous count with this task's cached part folded in.
static unsigned long anon_rss(struct mm_struct *mm)
{
	sync_mm_rss(mm);
	return get_mm_counter(mm, MM_ANONPAGES);
}

static pmd_t pmd_at(struct mm_struct *mm, unsigned long addr)
{
	pmd_t *pmd = mm_find_pmd(mm, addr);

	return pmd ? *pmd : __pmd(0);
}

static bool is_huge_at(struct mm_struct *mm, unsigned long addr)
{
	return pmd_trans_huge(pmd_at(mm, addr));
}

static struct page *huge_page_at(struct mm_struct *mm, unsigned long addr)
{
	pmd_t pmd = pmd_at(mm, addr);

	return pmd_trans_huge(pmd) ? pfn_to_page(pmd_pfn(pmd)) : NULL;
}

// A 2 MiB aligned block inside a fresh 6 MiB private mapping, advised for huge pages when
// `advise`.
static unsigned long huge_block(struct ktest *t, bool advise)
{
	long a = anon_mmap(0, 6 * HPAGE_PMD_SIZE, RW, MAP_PRIVATE);
	unsigned long b;

	if (IS_ERR_VALUE((unsigned long)a)) {
		ktest_fail(t, __FILE__, __LINE__, "mmap: %ld", a);
		return 0;
	}
	b = ALIGN((unsigned long)a, HPAGE_PMD_SIZE) + HPAGE_PMD_SIZE;
	if (advise)
		KTEST_EXPECT_EQ(t, sys_madvise((unsigned long)a, 6 * HPAGE_PMD_SIZE, MEMADV_HUGEPAGE),
				0L);
	return b;
}

static u32 read_in(struct mm_struct *from, struct mm_struct *mm, unsigned long addr)
{
	u32 v;

	unuse_mm(from);
	use_mm(mm);
	v = get_user_u32(addr);
	unuse_mm(mm);
	use_mm(from);
	return v;
}

// ---- the policy files ----------------------------------------------------------------------------

static void policy_files(struct ktest *t)
{
	static const struct {
		const char *file, *text;
		long ret;
		const char *reads;
	} writes[] = {
		{ "enabled", "mad", 3, "always [madvise] never\n" },
		{ "enabled", "always\n", 7, "[always] madvise never\n" },
		{ "enabled", "n", 1, "always madvise [never]\n" },
		{ "enabled", "sometimes", -EINVAL, "always madvise [never]\n" },
		{ "enabled", "madvisexyz", 10, "always [madvise] never\n" },
		{ "defrag", "never", 5, "always madvise [never]\n" },
		{ "defrag", "a", 1, "[always] madvise never\n" },
		{ "defrag", "x", -EINVAL, "[always] madvise never\n" },
		{ "use_zero_page", "2", -EINVAL, "1\n" },
		{ "use_zero_page", "0", 1, "0\n" },
		{ "use_zero_page", "1\n", 2, "1\n" },
		{ "khugepaged/defrag", "0", 1, "0\n" },
		{ "khugepaged/defrag", "5", -EINVAL, "0\n" },
		{ "khugepaged/defrag", "1", 1, "1\n" },
		{ "khugepaged/pages_to_scan", "0", -EINVAL, NULL },
		{ "khugepaged/pages_to_scan", "x", -EINVAL, NULL },
		{ "khugepaged/max_ptes_none", "512", -EINVAL, NULL },
		{ "khugepaged/max_ptes_none", "511", 3, "511\n" },
		{ "khugepaged/scan_sleep_millisecs", "-1", -EINVAL, NULL },
	};
	static const struct {
		const char *file;
		u32 mode;
	} modes[] = {
		{ "enabled", 0644 }, { "defrag", 0644 }, { "use_zero_page", 0644 },
		{ "khugepaged/defrag", 0644 }, { "khugepaged/pages_to_scan", 0644 },
		{ "khugepaged/scan_sleep_millisecs", 0644 }, { "khugepaged/alloc_sleep_millisecs", 0644 },
		{ "khugepaged/max_ptes_none", 0644 }, { "khugepaged/pages_collapsed", 0444 },
		{ "khugepaged/full_scans", 0444 },
	};
	char buf[64], path[96];
	struct thp_saved s;
	long n;

	KTEST_ASSERT(t, ktest_sysfs_at(t, SYS));
	// Below 512 MiB huge pages start off; above, for advised memory only.
	n = ktest_read_file(THP "enabled", buf, sizeof(buf) - 1);
	KTEST_ASSERT(t, n > 0);
	buf[n] = 0;
	KTEST_EXPECT_STREQ(t, buf, totalram_pages < 0x20000 ? "always madvise [never]\n"
							     : "always [madvise] never\n");
	for (auto &m : modes) {
		snprintf(path, sizeof(path), THP "%s", m.file);
		KTEST_EXPECT_EQ(t, ktest_mode_of(path) & 07777, m.mode);
	}
	read_knob("pages_to_scan", buf, sizeof(buf));
	KTEST_EXPECT_STREQ(t, buf, "4096\n");
	KTEST_ASSERT(t, thp_begin(t, &s, "never"));
	for (auto &w : writes) {
		KTEST_EXPECT_EQ(t, write_knob(w.file, w.text), w.ret);
		if (!w.reads)
			continue;
		snprintf(path, sizeof(path), THP "%s", w.file);
		n = ktest_read_file(path, buf, sizeof(buf) - 1);
		buf[n > 0 ? n : 0] = 0;
		KTEST_EXPECT_STREQ(t, buf, w.reads);
	}
	thp_end(t, &s);
}

// ---- faults --------------------------------------------------------------------------------------

// With "madvise" only advised memory gets huge pages, and only for blocks wholly inside the VMA;
// a read maps the shared zero page, the following write a cleared huge page of its own.
static void first_fault_and_zero_page(struct ktest *t)
{
	struct thp_saved s;
	struct mm_struct *mm;
	unsigned long b, plain, rss, allocs;
	long anon_thp;

	KTEST_ASSERT(t, thp_begin(t, &s, "madvise"));
	mm = user_mm_enter();
	KTEST_ASSERT(t, mm);
	plain = huge_block(t, false);
	b = huge_block(t, true);
	if (!b || !plain)
		goto out;
	KTEST_EXPECT_EQ(t, put_user_u32(plain, 1), 0);
	KTEST_EXPECT(t, !is_huge_at(mm, plain));

	rss = anon_rss(mm);
	KTEST_EXPECT_EQ(t, get_user_u32(b + 8192), 0U);
	KTEST_EXPECT(t, is_huge_at(mm, b));
	KTEST_EXPECT(t, is_huge_zero_pmd(pmd_at(mm, b)));
	KTEST_EXPECT(t, !(pmd_val(pmd_at(mm, b)) & _PAGE_RW));
	KTEST_EXPECT_EQ(t, anon_rss(mm), rss);

	anon_thp = page_state_sum(NR_ANON_TRANSPARENT_HUGEPAGES);
	allocs = vm_event_sum(THP_FAULT_ALLOC);

	KTEST_EXPECT_EQ(t, put_user_u32(b + 8192, 77), 0);
	KTEST_EXPECT(t, is_huge_at(mm, b));
	KTEST_EXPECT(t, !is_huge_zero_pmd(pmd_at(mm, b)));
	KTEST_EXPECT(t, pmd_val(pmd_at(mm, b)) & _PAGE_RW);
	KTEST_EXPECT_EQ(t, get_user_u32(b + 8192), 77U);
	KTEST_EXPECT_EQ(t, get_user_u32(b + HPAGE_PMD_SIZE - 4), 0U);
	KTEST_EXPECT_EQ(t, anon_rss(mm), rss + HPAGE_PMD_NR);
	KTEST_EXPECT_EQ(t, page_state_sum(NR_ANON_TRANSPARENT_HUGEPAGES), anon_thp + 1);
	KTEST_EXPECT_EQ(t, vm_event_sum(THP_FAULT_ALLOC), allocs + 1);

	// A direct write fault takes a huge page at once; a block that starts before the VMA
	// keeps small pages.
	KTEST_EXPECT_EQ(t, put_user_u32(b + HPAGE_PMD_SIZE, 3), 0);
	KTEST_EXPECT(t, is_huge_at(mm, b + HPAGE_PMD_SIZE));
	KTEST_EXPECT_EQ(t, sys_munmap(b - HPAGE_PMD_SIZE, HPAGE_PMD_SIZE - PAGE_SIZE), 0L);
	KTEST_EXPECT_EQ(t, put_user_u32(b - 4096, 3), 0);
	KTEST_EXPECT(t, !is_huge_at(mm, b - 4096));

	// Unmapping gives the huge pages back.
	KTEST_EXPECT_EQ(t, sys_munmap(b, 2 * HPAGE_PMD_SIZE), 0L);
	KTEST_EXPECT_EQ(t, page_state_sum(NR_ANON_TRANSPARENT_HUGEPAGES), anon_thp);
	KTEST_EXPECT_EQ(t, anon_rss(mm), rss + 1);
out:
	user_mm_leave(mm);
	thp_end(t, &s);
}

// ---- fork ----------------------------------------------------------------------------------------

static const struct {
	const char *at_write; // the policy when the parent writes after the fork
	bool parent_huge;     // the parent's copy is a huge page of its own
} fork_cases[] = {
	{ "always", true },
	// No huge page for the copy: the shared page is split and only the written page copied.
	{ "never", false },
};

static void fork_shares_then_copies(struct ktest *t)
{
	for (auto &c : fork_cases) {
		struct thp_saved s;
		struct mm_struct *mm, *child;
		struct page *shared;
		unsigned long b;
		long anon_thp = page_state_sum(NR_ANON_TRANSPARENT_HUGEPAGES);

		KTEST_ASSERT(t, thp_begin(t, &s, "always"));
		mm = user_mm_enter();
		KTEST_ASSERT(t, mm);
		b = huge_block(t, false);
		if (!b) {
			user_mm_leave(mm);
			thp_end(t, &s);
			return;
		}
		for (unsigned long off = 0; off < HPAGE_PMD_SIZE; off += PAGE_SIZE)
			put_user_u32(b + off, (u32)off);
		shared = huge_page_at(mm, b);
		KTEST_ASSERT(t, shared);

		child = dup_mm(current);
		KTEST_ASSERT(t, child);
		KTEST_EXPECT_EQ(t, huge_page_at(child, b), shared);
		KTEST_EXPECT_EQ(t, page_mapcount(shared), 2);
		KTEST_EXPECT(t, !(pmd_val(pmd_at(mm, b)) & _PAGE_RW));
		KTEST_EXPECT_EQ(t, get_mm_counter(child, MM_ANONPAGES), HPAGE_PMD_NR);
		KTEST_EXPECT_EQ(t, read_in(mm, child, b + 4096), 4096U);

		KTEST_EXPECT_EQ(t, write_knob("enabled", c.at_write), (long)strlen(c.at_write));
		KTEST_EXPECT_EQ(t, put_user_u32(b + 4096, 0xabcd), 0);
		KTEST_EXPECT_EQ(t, get_user_u32(b + 4096), 0xabcdU);
		KTEST_EXPECT_EQ(t, get_user_u32(b + 8192), 8192U);
		KTEST_EXPECT_EQ(t, read_in(mm, child, b + 4096), 4096U);
		KTEST_EXPECT_EQ(t, read_in(mm, child, b + HPAGE_PMD_SIZE - PAGE_SIZE),
				(u32)(HPAGE_PMD_SIZE - PAGE_SIZE));
		KTEST_EXPECT_EQ(t, is_huge_at(mm, b), c.parent_huge);
		if (c.parent_huge) {
			KTEST_EXPECT(t, huge_page_at(mm, b) != shared);
			KTEST_EXPECT_EQ(t, huge_page_at(child, b), shared);
			KTEST_EXPECT_EQ(t, page_mapcount(shared), 1);
		} else {
			// The child's entry was split with the page: small entries on both sides.
			KTEST_EXPECT(t, !is_huge_at(child, b));
			KTEST_EXPECT(t, pte_pfn(read_pte(mm, b + 4096)) != pte_pfn(read_pte(child, b + 4096)));
			KTEST_EXPECT_EQ(t, pte_pfn(read_pte(mm, b + 8192)), pte_pfn(read_pte(child, b + 8192)));
		}
		mmput(child);
		// The child's write on a page it alone maps now takes it over in place.
		user_mm_leave(mm);
		KTEST_EXPECT_EQ(t, page_state_sum(NR_ANON_TRANSPARENT_HUGEPAGES), anon_thp);
		thp_end(t, &s);
	}
}

// ---- splits --------------------------------------------------------------------------------------

// A protection change or an unmap of part of a huge page splits it and touches only that part;
// over the whole 2 MiB the huge entry changes in place.
static void partial_changes_split(struct ktest *t)
{
	struct thp_saved s;
	struct mm_struct *mm;
	unsigned long b, splits;
	long anon_thp = page_state_sum(NR_ANON_TRANSPARENT_HUGEPAGES), anon;

	KTEST_ASSERT(t, thp_begin(t, &s, "always"));
	mm = user_mm_enter();
	KTEST_ASSERT(t, mm);
	b = huge_block(t, false);
	if (!b)
		goto out;
	for (unsigned long i = 0; i < 3; i++)
		KTEST_EXPECT_EQ(t, put_user_u32(b + i * HPAGE_PMD_SIZE + 64, (u32)i + 1), 0);
	for (unsigned long i = 0; i < 3; i++)
		KTEST_EXPECT(t, is_huge_at(mm, b + i * HPAGE_PMD_SIZE));
	anon = page_state_sum(NR_ANON_PAGES);
	splits = vm_event_sum(THP_SPLIT);

	KTEST_EXPECT_EQ(t, sys_mprotect(b + 5 * PAGE_SIZE, PAGE_SIZE, PROT_READ), 0L);
	KTEST_EXPECT(t, !is_huge_at(mm, b));
	KTEST_EXPECT_EQ(t, vm_event_sum(THP_SPLIT), splits + 1);
	KTEST_EXPECT_EQ(t, put_user_u32(b + 5 * PAGE_SIZE, 9), -EFAULT);
	KTEST_EXPECT_EQ(t, put_user_u32(b + 4 * PAGE_SIZE, 9), 0);
	KTEST_EXPECT_EQ(t, put_user_u32(b + 6 * PAGE_SIZE, 9), 0);
	KTEST_EXPECT_EQ(t, get_user_u32(b + 64), 1U);
	// The split keeps every page mapped: the zone's count does not move.
	KTEST_EXPECT_EQ(t, page_state_sum(NR_ANON_PAGES), anon);

	KTEST_EXPECT_EQ(t, sys_munmap(b + HPAGE_PMD_SIZE + 7 * PAGE_SIZE, PAGE_SIZE), 0L);
	KTEST_EXPECT(t, !is_huge_at(mm, b + HPAGE_PMD_SIZE));
	KTEST_EXPECT_EQ(t, get_user_u32(b + HPAGE_PMD_SIZE + 7 * PAGE_SIZE), 0xdeadbeefU);
	KTEST_EXPECT_EQ(t, get_user_u32(b + HPAGE_PMD_SIZE + 64), 2U);
	KTEST_EXPECT_EQ(t, page_state_sum(NR_ANON_PAGES), anon - 1);
	KTEST_EXPECT_EQ(t, anon_rss(mm), 3 * HPAGE_PMD_NR - 1);

	KTEST_EXPECT_EQ(t, sys_mprotect(b + 2 * HPAGE_PMD_SIZE, HPAGE_PMD_SIZE, PROT_READ), 0L);
	KTEST_EXPECT(t, is_huge_at(mm, b + 2 * HPAGE_PMD_SIZE));
	KTEST_EXPECT(t, !(pmd_val(pmd_at(mm, b + 2 * HPAGE_PMD_SIZE)) & _PAGE_RW));
	KTEST_EXPECT_EQ(t, put_user_u32(b + 2 * HPAGE_PMD_SIZE, 9), -EFAULT);
	KTEST_EXPECT_EQ(t, get_user_u32(b + 2 * HPAGE_PMD_SIZE + 64), 3U);
	KTEST_EXPECT_EQ(t, vm_event_sum(THP_SPLIT), splits + 2);
	// Residency reads every page of a huge entry as present.
	{
		long vec = anon_mmap(0, PAGE_SIZE, RW, MAP_PRIVATE);

		KTEST_EXPECT_EQ(t, sys_mincore(b + 2 * HPAGE_PMD_SIZE + 508 * PAGE_SIZE, 4 * PAGE_SIZE,
					       (unsigned char __user *)vec),
				0L);
		KTEST_EXPECT_EQ(t, get_user_u32((unsigned long)vec), 0x01010101U);
	}
out:
	user_mm_leave(mm);
	KTEST_EXPECT_EQ(t, page_state_sum(NR_ANON_TRANSPARENT_HUGEPAGES), anon_thp);
	thp_end(t, &s);
}

// Reclaim splits an isolated huge page before it gives it a swap slot: the tails join the LRU
// lists themselves, each keeps its data and its mapping, and unmapping frees all 512 pages.
static void isolated_page_splits_for_reclaim(struct ktest *t)
{
	struct thp_saved s;
	struct mm_struct *mm;
	struct page *head;
	unsigned long b, free_before;
	long anon;

	KTEST_ASSERT(t, thp_begin(t, &s, "always"));
	mm = user_mm_enter();
	KTEST_ASSERT(t, mm);
	b = huge_block(t, false);
	if (!b)
		goto out;
	free_before = global_page_state(NR_FREE_PAGES);
	for (unsigned long off = 0; off < HPAGE_PMD_SIZE; off += PAGE_SIZE)
		put_user_u32(b + off, (u32)off ^ 0x5a5a5a5a);
	head = huge_page_at(mm, b);
	KTEST_ASSERT(t, head);
	anon = page_state_sum(NR_ANON_PAGES);
	lru_add_drain();
	KTEST_ASSERT(t, isolate_lru_page(head) == 0);
	// A pin besides the isolation's: the page stays whole.
	get_page(head + 3);
	KTEST_EXPECT_EQ(t, split_huge_page(head), -EBUSY);
	KTEST_EXPECT(t, PageHead(head) && is_huge_at(mm, b));
	put_page(head + 3);
	KTEST_EXPECT_EQ(t, split_huge_page(head), 0);
	lru_add_drain();
	KTEST_EXPECT(t, !PageCompound(head) && !PageCompound(head + 511));
	KTEST_EXPECT(t, !is_huge_at(mm, b));
	KTEST_EXPECT_EQ(t, page_count(head + 100), 1);
	KTEST_EXPECT_EQ(t, page_mapcount(head + 100), 1);
	KTEST_EXPECT(t, PageAnon(head + 100) && page_anon_vma(head + 100) == page_anon_vma(head));
	KTEST_EXPECT_EQ(t, (head + 100)->index, head->index + 100);
	KTEST_EXPECT(t, PageLRU(head + 511) && !PageLRU(head));
	putback_lru_page(head);
	KTEST_EXPECT_EQ(t, page_state_sum(NR_ANON_PAGES), anon);
	KTEST_EXPECT_EQ(t, pte_pfn(read_pte(mm, b + 100 * PAGE_SIZE)), page_to_pfn(head + 100));
	for (unsigned long off = 0; off < HPAGE_PMD_SIZE; off += PAGE_SIZE)
		if (get_user_u32(b + off) != ((u32)off ^ 0x5a5a5a5a)) {
			ktest_fail(t, __FILE__, __LINE__, "page %lu lost its data", off >> PAGE_SHIFT);
			break;
		}
	KTEST_EXPECT_EQ(t, sys_munmap(b, HPAGE_PMD_SIZE), 0L);
	lru_add_drain();
	KTEST_EXPECT_EQ(t, page_state_sum(NR_ANON_PAGES), anon - (long)HPAGE_PMD_NR);
	// Every one of the 512 pages went back (give or take the allocator's per-CPU lists).
	KTEST_EXPECT(t, global_page_state(NR_FREE_PAGES) + 64 >= free_before);
out:
	user_mm_leave(mm);
	thp_end(t, &s);
}

// ---- moves ---------------------------------------------------------------------------------------

static const struct {
	const char *name;
	unsigned long len;      // moved from the block's start
	unsigned long misalign; // of the destination
	bool whole;             // the huge entry moves as one
} move_cases[] = {
	{ "aligned 2 MiB", HPAGE_PMD_SIZE, 0, true },
	{ "unaligned destination", HPAGE_PMD_SIZE, PAGE_SIZE, false },
	{ "half the entry", HPAGE_PMD_SIZE / 2, 0, false },
};

static u32 move_pattern(unsigned long off) { return (u32)off * 2654435761U + 7; }

// mremap of a whole aligned huge entry to an aligned place moves the entry itself; anything
// else splits it and moves small entries. Either way every page keeps its data, and the moved
// huge page is found at its new address by the reverse map (a later partial change splits it).
static void mremap_moves_whole_entries(struct ktest *t)
{
	for (auto &c : move_cases) {
		struct thp_saved s;
		struct mm_struct *mm;
		struct page *head;
		unsigned long b, dst, splits, rss;
		long anon_thp = page_state_sum(NR_ANON_TRANSPARENT_HUGEPAGES), d, r;

		printk("huge_memory: move %s\n", c.name);
		KTEST_ASSERT(t, thp_begin(t, &s, "always"));
		mm = user_mm_enter();
		KTEST_ASSERT(t, mm);
		b = huge_block(t, false);
		d = anon_mmap(0, 4 * HPAGE_PMD_SIZE, RW, MAP_PRIVATE);
		if (!b || IS_ERR_VALUE((unsigned long)d)) {
			ktest_fail(t, __FILE__, __LINE__, "no room");
			goto next;
		}
		dst = ALIGN((unsigned long)d, HPAGE_PMD_SIZE) + HPAGE_PMD_SIZE + c.misalign;
		for (unsigned long off = 0; off < HPAGE_PMD_SIZE; off += PAGE_SIZE)
			put_user_u32(b + off, move_pattern(off));
		head = huge_page_at(mm, b);
		KTEST_ASSERT(t, head);
		splits = vm_event_sum(THP_SPLIT);
		rss = anon_rss(mm);

		r = sys_mremap(b, c.len, c.len, REMAP_MAY_MOVE | REMAP_FIXED_ADDR, dst);
		KTEST_EXPECT_EQ(t, r, (long)dst);
		KTEST_EXPECT_EQ(t, is_huge_at(mm, dst), c.whole);
		KTEST_EXPECT_EQ(t, vm_event_sum(THP_SPLIT), splits + (c.whole ? 0 : 1));
		KTEST_EXPECT(t, !is_huge_at(mm, b));
		KTEST_EXPECT_EQ(t, anon_rss(mm), rss);
		for (unsigned long off = 0; off < c.len; off += PAGE_SIZE)
			if (get_user_u32(dst + off) != move_pattern(off)) {
				ktest_fail(t, __FILE__, __LINE__, "page %lu lost its data", off >> 12);
				break;
			}
		// The part left behind (when only half moved) still reads as it was.
		if (c.len < HPAGE_PMD_SIZE)
			KTEST_EXPECT_EQ(t, get_user_u32(b + c.len), move_pattern(c.len));
		KTEST_EXPECT_EQ(t, get_user_u32(b), 0xdeadbeefU);
		if (c.whole) {
			KTEST_EXPECT_EQ(t, huge_page_at(mm, dst), head);
			KTEST_EXPECT_EQ(t, sys_mprotect(dst + 5 * PAGE_SIZE, PAGE_SIZE, PROT_READ), 0L);
			KTEST_EXPECT(t, !is_huge_at(mm, dst));
			KTEST_EXPECT_EQ(t, vm_event_sum(THP_SPLIT), splits + 1);
			KTEST_EXPECT_EQ(t, pte_pfn(read_pte(mm, dst + 5 * PAGE_SIZE)),
					page_to_pfn(head + 5));
			KTEST_EXPECT_EQ(t, get_user_u32(dst + 6 * PAGE_SIZE), move_pattern(6 * PAGE_SIZE));
		}
next:
		user_mm_leave(mm);
		KTEST_EXPECT_EQ(t, page_state_sum(NR_ANON_TRANSPARENT_HUGEPAGES), anon_thp);
		thp_end(t, &s);
	}
}

// ---- ageing --------------------------------------------------------------------------------------

// Reclaim asks a huge page whether it was used as it is mapped, by its huge entries: each young
// entry counts once and is made old, and the page stays whole. clear_refs makes the entry old
// too, and the page unreferenced.
static void referenced_huge_page_stays_whole(struct ktest *t)
{
	struct thp_saved s;
	struct mm_struct *mm, *child = NULL;
	struct page *head;
	unsigned long b, splits, vm_flags;

	KTEST_ASSERT(t, thp_begin(t, &s, "always"));
	mm = user_mm_enter();
	KTEST_ASSERT(t, mm);
	b = huge_block(t, false);
	if (!b)
		goto out;
	KTEST_EXPECT_EQ(t, put_user_u32(b, 1), 0);
	head = huge_page_at(mm, b);
	KTEST_ASSERT(t, head);
	lru_add_drain();
	splits = vm_event_sum(THP_SPLIT);

	// The fault left the entry young.
	KTEST_EXPECT_EQ(t, page_referenced(head, 0, NULL, &vm_flags), 1);
	KTEST_EXPECT(t, !(pmd_val(pmd_at(mm, b)) & _PAGE_ACCESSED));
	KTEST_EXPECT_EQ(t, page_referenced(head, 0, NULL, &vm_flags), 0);
	KTEST_EXPECT_EQ(t, get_user_u32(b + 300 * PAGE_SIZE), 0U);
	KTEST_EXPECT_EQ(t, page_referenced(head, 0, NULL, &vm_flags), 1);
	KTEST_EXPECT(t, vm_flags & VMF_WRITE);

	// A fork's copy of the entry starts old; each mapping touched counts.
	child = dup_mm(current);
	KTEST_ASSERT(t, child);
	KTEST_EXPECT_EQ(t, page_referenced(head, 0, NULL, &vm_flags), 0);
	KTEST_EXPECT_EQ(t, read_in(mm, child, b), 1U);
	KTEST_EXPECT_EQ(t, page_referenced(head, 0, NULL, &vm_flags), 1);
	KTEST_EXPECT_EQ(t, read_in(mm, child, b), 1U);
	KTEST_EXPECT_EQ(t, get_user_u32(b), 1U);
	KTEST_EXPECT_EQ(t, page_referenced(head, 0, NULL, &vm_flags), 2);
	mmput(child);

	// clear_refs 1 (all mappings): young bit and referenced flag go; the zero entry of the
	// next block is left alone.
	KTEST_EXPECT_EQ(t, get_user_u32(b + HPAGE_PMD_SIZE), 0U);
	KTEST_EXPECT(t, is_huge_zero_pmd(pmd_at(mm, b + HPAGE_PMD_SIZE)));
	KTEST_EXPECT_EQ(t, get_user_u32(b + 8), 0U);
	SetPageReferenced(head);
	clear_refs_mm(mm, 1);
	KTEST_EXPECT(t, !(pmd_val(pmd_at(mm, b)) & _PAGE_ACCESSED));
	KTEST_EXPECT(t, !PageReferenced(head));
	KTEST_EXPECT(t, is_huge_zero_pmd(pmd_at(mm, b + HPAGE_PMD_SIZE)));
	KTEST_EXPECT_EQ(t, page_referenced(head, 0, NULL, &vm_flags), 0);
	// clear_refs 3 (file mappings only) leaves anonymous memory young.
	KTEST_EXPECT_EQ(t, get_user_u32(b + 8), 0U);
	clear_refs_mm(mm, 3);
	KTEST_EXPECT(t, pmd_val(pmd_at(mm, b)) & _PAGE_ACCESSED);

	KTEST_EXPECT(t, is_huge_at(mm, b) && PageHead(head));
	KTEST_EXPECT_EQ(t, vm_event_sum(THP_SPLIT), splits);
out:
	user_mm_leave(mm);
	thp_end(t, &s);
}

// ---- migration and memory failure ----------------------------------------------------------------

static struct page *thp_test_new_page(struct page *, unsigned long, int **)
{
	return alloc_page(GFP_HIGHUSER_MOVABLE);
}

static bool pages_hold_pattern(unsigned long b)
{
	for (unsigned long off = 0; off < HPAGE_PMD_SIZE; off += PAGE_SIZE)
		if (get_user_u32(b + off) != move_pattern(off))
			return false;
	return true;
}

// A huge page filled with move_pattern in a fresh address space the test thread entered, its
// head off the CPUs' list-add vectors, with the split and poison counts it started from. False,
// with everything undone, when there is none.
struct filled_huge {
	struct thp_saved s;
	struct mm_struct *mm;
	unsigned long b, splits;
	struct page *head;
	long poisoned;
};

static bool filled_huge_begin(struct ktest *t, struct filled_huge *f)
{
	if (!thp_begin(t, &f->s, "always"))
		return false;
	f->mm = user_mm_enter();
	f->b = f->mm ? huge_block(t, false) : 0;
	if (f->b) {
		for (unsigned long off = 0; off < HPAGE_PMD_SIZE; off += PAGE_SIZE)
			put_user_u32(f->b + off, move_pattern(off));
		f->head = huge_page_at(f->mm, f->b);
		lru_add_drain_all();
		f->splits = vm_event_sum(THP_SPLIT);
		f->poisoned = atomic_long_read(&num_poisoned_pages);
		if (f->head)
			return true;
		ktest_fail(t, __FILE__, __LINE__, "no huge page");
	}
	if (f->mm)
		user_mm_leave(f->mm);
	thp_end(t, &f->s);
	return false;
}

static void filled_huge_end(struct ktest *t, struct filled_huge *f)
{
	user_mm_leave(f->mm);
	thp_end(t, &f->s);
}

// A huge page handed to migration is split on the list and moves as its 512 pages, each to
// its own new frame, with the isolation counts back where they were.
static void migration_splits_and_moves_every_page(struct ktest *t)
{
	struct filled_huge f;
	unsigned long moved, stayed = 0;
	long isolated;
	LIST_HEAD(pages);

	KTEST_ASSERT(t, filled_huge_begin(t, &f));
	isolated = page_state_sum(NR_ISOLATED_ANON) + page_state_sum(NR_ISOLATED_FILE);
	moved = vm_event_sum(PGMIGRATE_SUCCESS);
	KTEST_ASSERT(t, isolate_for_migration(f.head, &pages));

	KTEST_EXPECT_EQ(t, migrate_pages(&pages, thp_test_new_page, NULL, 0, MIGRATE_SYNC,
					 MR_SYSCALL),
			0);
	KTEST_EXPECT(t, list_empty(&pages));
	KTEST_EXPECT_EQ(t, vm_event_sum(THP_SPLIT), f.splits + 1);
	KTEST_EXPECT_EQ(t, vm_event_sum(PGMIGRATE_SUCCESS), moved + HPAGE_PMD_NR);
	KTEST_EXPECT_EQ(t, page_state_sum(NR_ISOLATED_ANON) + page_state_sum(NR_ISOLATED_FILE),
			isolated);
	KTEST_EXPECT(t, !is_huge_at(f.mm, f.b));
	for (unsigned long i = 0; i < HPAGE_PMD_NR; i++)
		stayed += pte_pfn(read_pte(f.mm, f.b + i * PAGE_SIZE)) == page_to_pfn(f.head + i);
	KTEST_EXPECT_EQ(t, stayed, 0UL);
	KTEST_EXPECT(t, pages_hold_pattern(f.b));
	KTEST_EXPECT_EQ(t, anon_rss(f.mm), (unsigned long)HPAGE_PMD_NR);
	filled_huge_end(t, &f);
}

static long poisoned(void) { return atomic_long_read(&num_poisoned_pages); }

// Hardware poison in a huge page costs the program that one 4 KiB page: the page is split, the
// frame unmapped with a poison entry left behind and the other 511 pages stay mapped as they
// were. A huge page that cannot be split (pinned) stays whole and the failure is reported.
static void hwpoison_splits_and_poisons_one_frame(struct ktest *t)
{
	struct filled_huge f;
	struct ktest_log log;
	char want[96];

	KTEST_ASSERT(t, filled_huge_begin(t, &f));
	const unsigned long b = f.b, pfn = page_to_pfn(f.head + 5), splits = f.splits;
	struct page *const p = f.head + 5;
	const long before = f.poisoned;

	// Pinned besides the handler's own reference: no split, the frame stays marked.
	get_page(f.head);
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, memory_failure(pfn, 18, 0), -EBUSY);
	snprintf(want, sizeof(want), "MCE %#lx: failed to split THP", pfn);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, want), 1);
	snprintf(want, sizeof(want), "MCE %#lx: recovery action for unmapping failed page: Ignored",
		 pfn);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, want), 1);
	KTEST_EXPECT(t, is_huge_at(f.mm, b) && PageHead(f.head));
	KTEST_EXPECT(t, PageHWPoison(p));
	KTEST_EXPECT_EQ(t, vm_event_sum(THP_SPLIT), splits);
	// While the huge page stands, unpoison leaves it to the failure handling.
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, unpoison_memory(pfn), 0);
	snprintf(want, sizeof(want), "MCE: Memory failure is now running on %#lx", pfn);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, want), 1);
	KTEST_EXPECT(t, PageHWPoison(p));
	// Undone by hand: the handler's kept reference, our pin and the mark.
	put_page(f.head);
	put_page(f.head);
	ClearPageHWPoison(p);
	atomic_long_dec(&num_poisoned_pages);

	// As the injection advice does it: the lookup's pin is the handler's reference.
	KTEST_ASSERT(t, user_page(b + 5 * PAGE_SIZE) == p);
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, memory_failure(pfn, 18, MFF_COUNT_INCREASED), 0);
	KTEST_EXPECT_EQ(t, vm_event_sum(THP_SPLIT), splits + 1);
	KTEST_EXPECT(t, !is_huge_at(f.mm, b) && !PageCompound(p));
	KTEST_EXPECT(t, PageHWPoison(p) && !PageHWPoison(f.head + 4) && !PageHWPoison(f.head));
	KTEST_EXPECT_EQ(t, poisoned(), before + 1);
	snprintf(want, sizeof(want), "MCE %#lx: recovery action for ", pfn);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, want), 1);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "LRU page: Recovered"), 1);
	{
		pte_t pte = read_pte(f.mm, b + 5 * PAGE_SIZE);

		KTEST_EXPECT(t, is_swap_pte(pte));
		KTEST_EXPECT_EQ(t, swp_type(pte_to_swp_entry(pte)), (unsigned)SWP_TYPE_HWPOISON);
		KTEST_EXPECT_EQ(t, swp_offset(pte_to_swp_entry(pte)), pfn);
	}
	KTEST_EXPECT_EQ(t, pte_pfn(read_pte(f.mm, b + 4 * PAGE_SIZE)), page_to_pfn(f.head + 4));
	KTEST_EXPECT_EQ(t, pte_pfn(read_pte(f.mm, b + 6 * PAGE_SIZE)), page_to_pfn(f.head + 6));
	KTEST_EXPECT_EQ(t, get_user_u32(b + 4 * PAGE_SIZE), move_pattern(4 * PAGE_SIZE));
	KTEST_EXPECT_EQ(t, get_user_u32(b + 6 * PAGE_SIZE), move_pattern(6 * PAGE_SIZE));
	KTEST_EXPECT_EQ(t, anon_rss(f.mm), HPAGE_PMD_NR - 1UL);
	KTEST_EXPECT_EQ(t, page_count(p), 1);
	{
		struct vm_area_struct *vma = find_vma(f.mm, b);

		KTEST_EXPECT_EQ(t, handle_mm_fault(f.mm, vma, b + 5 * PAGE_SIZE, 0) & FR_HWPOISON,
				(unsigned)FR_HWPOISON);
	}
	KTEST_EXPECT_EQ(t, sys_munmap(b, HPAGE_PMD_SIZE), 0L);
	KTEST_EXPECT_EQ(t, unpoison_memory(pfn), 0);
	KTEST_EXPECT_EQ(t, poisoned(), before);
	filled_huge_end(t, &f);
}

// Soft offline of a page inside a huge page moves only that page: the huge page is split, the
// one page migrated to a new frame with its data, and the old frame poisoned; its neighbours
// keep their frames. Pinned, the huge page cannot be split and the request is refused.
static void soft_offline_splits_and_moves_one_page(struct ktest *t)
{
	struct filled_huge f;
	struct ktest_log log;
	char want[96];

	KTEST_ASSERT(t, filled_huge_begin(t, &f));
	const unsigned long b = f.b, pfn = page_to_pfn(f.head + 7), splits = f.splits;
	struct page *const p = f.head + 7;
	const long before = f.poisoned;

	get_page(f.head);
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, soft_offline_page(p, 0), -EBUSY);
	snprintf(want, sizeof(want), "soft offline: %#lx: failed to split THP", pfn);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, want), 1);
	KTEST_EXPECT(t, is_huge_at(f.mm, b) && !PageHWPoison(p));
	KTEST_EXPECT_EQ(t, page_count(f.head), 2);
	put_page(f.head);

	KTEST_ASSERT(t, user_page(b + 7 * PAGE_SIZE) == p);
	KTEST_EXPECT_EQ(t, soft_offline_page(p, MFF_COUNT_INCREASED), 0);
	KTEST_EXPECT_EQ(t, vm_event_sum(THP_SPLIT), splits + 1);
	KTEST_EXPECT(t, !is_huge_at(f.mm, b));
	KTEST_EXPECT(t, PageHWPoison(p) && !PageHWPoison(f.head + 6));
	KTEST_EXPECT_EQ(t, poisoned(), before + 1);
	KTEST_EXPECT(t, pte_present(read_pte(f.mm, b + 7 * PAGE_SIZE)));
	KTEST_EXPECT(t, pte_pfn(read_pte(f.mm, b + 7 * PAGE_SIZE)) != pfn);
	KTEST_EXPECT_EQ(t, pte_pfn(read_pte(f.mm, b + 6 * PAGE_SIZE)), page_to_pfn(f.head + 6));
	KTEST_EXPECT_EQ(t, pte_pfn(read_pte(f.mm, b + 8 * PAGE_SIZE)), page_to_pfn(f.head + 8));
	KTEST_EXPECT(t, pages_hold_pattern(b));
	KTEST_EXPECT_EQ(t, sys_munmap(b, HPAGE_PMD_SIZE), 0L);
	KTEST_EXPECT_EQ(t, unpoison_memory(pfn), 0);
	KTEST_EXPECT_EQ(t, poisoned(), before);
	filled_huge_end(t, &f);
}

// ---- the collapse thread -------------------------------------------------------------------------

static bool wait_full_scans(unsigned int passes)
{
	char buf[16];
	unsigned long start, now;

	read_knob("full_scans", buf, sizeof(buf));
	start = simple_strtoul(buf, NULL, 10);
	for (int i = 0; i < 500; i++) {
		msleep(10);
		read_knob("full_scans", buf, sizeof(buf));
		now = simple_strtoul(buf, NULL, 10);
		if (now >= start + passes)
			return true;
	}
	return false;
}

// Small pages written while huge pages were off become one huge page once they are on; with
// max_ptes_none 0 a range with holes is left alone.
static void collapse_after_always(struct ktest *t)
{
	struct thp_saved s;
	struct mm_struct *mm;
	unsigned long b;
	char before[16], after[16];

	KTEST_ASSERT(t, thp_begin(t, &s, "never"));
	mm = user_mm_enter();
	KTEST_ASSERT(t, mm);
	b = huge_block(t, false);
	if (!b)
		goto out;
	for (unsigned long off = 0; off < HPAGE_PMD_SIZE; off += 2 * PAGE_SIZE)
		KTEST_EXPECT_EQ(t, put_user_u32(b + off, (u32)off | 1), 0);
	KTEST_EXPECT_EQ(t, put_user_u32(b + HPAGE_PMD_SIZE + 64, 5), 0);
	// Pages still in this CPU's list-add vector carry its reference, which reads as a pin.
	lru_add_drain();
	KTEST_EXPECT(t, !is_huge_at(mm, b));
	KTEST_EXPECT(t, !is_huge_at(mm, b + HPAGE_PMD_SIZE));

	KTEST_EXPECT_EQ(t, write_knob("khugepaged/max_ptes_none", "0"), 1L);
	KTEST_EXPECT_EQ(t, write_knob("khugepaged/scan_sleep_millisecs", "0"), 1L);
	read_knob("pages_collapsed", before, sizeof(before));
	KTEST_EXPECT_EQ(t, write_knob("enabled", "always"), 6L);
	// Registration: advice on a VMA that already has pages.
	KTEST_EXPECT_EQ(t, sys_madvise(b, 2 * HPAGE_PMD_SIZE, MEMADV_HUGEPAGE), 0L);
	KTEST_EXPECT(t, test_bit(MMFL_VM_HUGEPAGE, &mm->flags));
	KTEST_EXPECT(t, wait_full_scans(2));
	KTEST_EXPECT(t, !is_huge_at(mm, b));
	KTEST_EXPECT(t, !is_huge_at(mm, b + HPAGE_PMD_SIZE));

	KTEST_EXPECT_EQ(t, write_knob("khugepaged/max_ptes_none", "511"), 3L);
	for (int i = 0; i < 500 && !(is_huge_at(mm, b) && is_huge_at(mm, b + HPAGE_PMD_SIZE)); i++)
		msleep(10);
	KTEST_EXPECT(t, is_huge_at(mm, b));
	KTEST_EXPECT(t, is_huge_at(mm, b + HPAGE_PMD_SIZE));
	read_knob("pages_collapsed", after, sizeof(after));
	KTEST_EXPECT_EQ(t, simple_strtoul(after, NULL, 10), simple_strtoul(before, NULL, 10) + 2);
	for (unsigned long off = 0; off < HPAGE_PMD_SIZE; off += PAGE_SIZE)
		if (get_user_u32(b + off) != ((off & PAGE_SIZE) ? 0U : ((u32)off | 1))) {
			ktest_fail(t, __FILE__, __LINE__, "page %lu lost its data", off >> PAGE_SHIFT);
			break;
		}
	KTEST_EXPECT_EQ(t, get_user_u32(b + HPAGE_PMD_SIZE + 64), 5U);
	KTEST_EXPECT_EQ(t, anon_rss(mm), 2 * HPAGE_PMD_NR);
out:
	user_mm_leave(mm);
	thp_end(t, &s);
}

KTEST_SUITE(huge_memory, KTEST_CASE(policy_files), KTEST_CASE(first_fault_and_zero_page),
	    KTEST_CASE(fork_shares_then_copies), KTEST_CASE(partial_changes_split),
	    KTEST_CASE(isolated_page_splits_for_reclaim), KTEST_CASE(mremap_moves_whole_entries),
	    KTEST_CASE(referenced_huge_page_stays_whole),
	    KTEST_CASE(migration_splits_and_moves_every_page),
	    KTEST_CASE(hwpoison_splits_and_poisons_one_frame),
	    KTEST_CASE(soft_offline_splits_and_moves_one_page), KTEST_CASE(collapse_after_always));
