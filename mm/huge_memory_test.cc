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
#include "user_mm_fixture.h"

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
	    KTEST_CASE(isolated_page_splits_for_reclaim), KTEST_CASE(collapse_after_always));
