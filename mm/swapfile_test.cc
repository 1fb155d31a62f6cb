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
#include <norvo/bio.h>
#include <norvo/workqueue.h>
#include <norvo/cpumask.h>
#include <asm/tlbflush.h>
#include "swap_fixture.h"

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

// ---- slot allocation ----

struct alloc_on {
	int type;
	swp_entry_t e;
};

static long alloc_here(void *arg)
{
	struct alloc_on *a = (struct alloc_on *)arg;

	a->e = get_swap_page_of_type(a->type);
	return 0;
}

// A solid-state area gives each CPU a cluster of its own, taken in order, the first CPU's at
// the head of the free list (the cluster where the first scan was to start); with no free
// cluster left the remaining slots are still found, and a cluster freed whole serves again.
static void solid_state_cpus_fill_their_own_clusters(struct ktest *t)
{
	static swp_entry_t held[AREA_PAGES];
	struct alloc_on a = {};
	unsigned long first[2] = {};
	int cpus[2], ncpu = 0, cpu;
	unsigned int n = 0;
	swp_entry_t e;

	KTEST_ASSERT(t, disks_ready(t));
	a.type = area_up(t, 0, 0);
	KTEST_ASSERT(t, a.type >= 0);
	struct swap_info_struct *si = swap_info[a.type];

	KTEST_ASSERT(t, si->cluster_info && (si->flags & SWP_SOLIDSTATE));
	// Cluster 0 holds the header: never free.
	const unsigned long head = max(si->cluster_next / SWAPFILE_CLUSTER, 1U);

	for_each_online_cpu(cpu)
		if (ncpu < 2)
			cpus[ncpu++] = cpu;
	for (unsigned int round = 0; round < 4; round++)
		for (int k = 0; k < ncpu; k++) {
			work_on_cpu(cpus[k], alloc_here, &a);
			KTEST_ASSERT(t, a.e.val);
			const unsigned long off = swp_offset(a.e);

			if (!round)
				first[k] = off;
			KTEST_EXPECT_MSG(t, off == first[k] + round, "cpu %d: slot %lu after %lu",
					 cpus[k], off, first[k]);
			held[n++] = a.e;
		}
	KTEST_EXPECT_EQ(t, first[0], head * SWAPFILE_CLUSTER);
	if (ncpu == 2) {
		KTEST_EXPECT_EQ(t, first[1] % SWAPFILE_CLUSTER, 0UL);
		KTEST_EXPECT(t, first[1] != first[0]);
	}
	while (n < AREA_PAGES && (e = get_swap_page_of_type(a.type)).val)
		held[n++] = e;
	KTEST_EXPECT_EQ(t, n, AREA_PAGES - 1);
	KTEST_EXPECT_EQ(t, get_nr_swap_pages(), 0L);
	KTEST_EXPECT_EQ(t, si->inuse_pages, AREA_PAGES - 1);

	// A cluster none of the CPUs above held, freed whole, is the next one taken.
	unsigned long c = 1;

	while (c == first[0] / SWAPFILE_CLUSTER || (ncpu == 2 && c == first[1] / SWAPFILE_CLUSTER))
		c++;
	for (unsigned int i = 0; i < n; i++)
		if (swp_offset(held[i]) / SWAPFILE_CLUSTER == c)
			swap_free(held[i]);
	e = get_swap_page_of_type(a.type);
	KTEST_EXPECT_EQ(t, swp_offset(e), c * SWAPFILE_CLUSTER);
	swap_free(e);
	for (unsigned int i = 0; i < n; i++)
		if (swp_offset(held[i]) / SWAPFILE_CLUSTER != c)
			swap_free(held[i]);
	KTEST_EXPECT_EQ(t, get_nr_swap_pages(), (long)(AREA_PAGES - 1));
	KTEST_EXPECT_EQ(t, swapoff_disk(0), 0L);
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

// A failed write leaves the page in the swap cache, dirty, with the error reported: the
// entries that name its slot find it there, in the parent and the child alike, and its data is
// not lost.
static void failed_write_keeps_the_page_in_the_cache(struct ktest *t)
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
	lock_page(page);
	KTEST_ASSERT(t, add_to_swap(page, NULL) == 1);
	swp_entry_t e = { page_private(page) };

	KTEST_EXPECT_EQ(t, try_to_unmap(page, (enum ttu_flags)(TTU_UNMAP | TTU_IGNORE_ACCESS)),
			(int)UNMAP_SUCCESS);
	KTEST_EXPECT_EQ(t, swp_swapcount(e), 2);
	KTEST_EXPECT_EQ(t, swapents(parent) + swapents(cmm), 2L);
	// The device fails the write.
	struct bio *bio = bio_alloc(GFP_KERNEL, 1);

	KTEST_ASSERT(t, bio);
	KTEST_EXPECT(t, clear_page_dirty_for_io(page));
	SetPageReclaim(page);
	map_swap_entry(e, &bio->bi_bdev);
	bio->bi_end_io = end_swap_bio_write;
	bio_add_page(bio, page, PAGE_SIZE, 0);
	set_page_writeback(page);
	unlock_page(page);
	bio_endio(bio, -EIO);
	KTEST_EXPECT(t, PageDirty(page) && PageError(page) && PageSwapCache(page));
	KTEST_EXPECT(t, !PageWriteback(page) && !PageReclaim(page));
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "Write-error on swap-device"), 1);
	put_page(page);

	const unsigned long in0 = vm_event(PSWPIN);

	KTEST_EXPECT_EQ(t, get_user_u32(KT_ADDR), 0x7000U);
	KTEST_EXPECT_EQ(t, vm_event(PSWPIN), in0);
	KTEST_EXPECT_EQ(t, swp_swapcount(e), 1);
	// Still shared with the child's slot: the parent's write copies.
	KTEST_EXPECT_EQ(t, put_user_u32(KT_ADDR, 9), 0);
	KTEST_EXPECT(t, PageSwapCache(page));
	KTEST_EXPECT_EQ(t, swapoff_disk(0), 0L);
	KTEST_EXPECT_EQ(t, kt_peek(cmm, KT_ADDR), 0x7000U);
	KTEST_EXPECT_EQ(t, get_user_u32(KT_ADDR), 9U);
	mmput(cmm);
	kfree(child);
	user_mm_leave(parent);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "swap_"), 0);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "Bad rss-counter"), 0);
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
	const int saved_cluster = page_cluster;

	reclaim_range(parent, n);
	KTEST_EXPECT_EQ(t, swapents(parent), (long)n);
	KTEST_EXPECT_EQ(t, swapents(cmm), (long)n);
	// One write per page, not per mapping.
	const unsigned int tmpfs = shmem_slots(type);

	KTEST_EXPECT_EQ(t, vm_event(PSWPOUT) - out0 - tmpfs, (unsigned long)n);
	KTEST_EXPECT_EQ(t, swap_info[type]->inuse_pages - tmpfs, n);
	// Without read-ahead, which would also read the tmpfs slots next to these.
	page_cluster = 0;
	// Out of memory for mincore; the parent's first page comes back by its fault (with the
	// read-ahead window around it), the rest by advice into the swap cache, where mincore sees
	// them and the faults find them without reading again; the child's pages stay out until
	// deactivation.
	KTEST_EXPECT_EQ(t, resident(KT_ADDR, n), 0U);
	KTEST_EXPECT_EQ(t, get_user_u32(KT_ADDR), 0x4000U);
	KTEST_EXPECT_EQ(t, sys_madvise(KT_ADDR, n * PAGE_SIZE, MEMADV_WILL_NEED), 0L);
	KTEST_EXPECT_EQ(t, resident(KT_ADDR, n), n);
	KTEST_EXPECT_EQ(t, vm_event(PSWPIN) - in0, (unsigned long)n);
	for (unsigned int i = 0; i < n; i++)
		KTEST_EXPECT_EQ(t, get_user_u32(KT_ADDR + i * PAGE_SIZE), 0x4000U + i * 1000);
	KTEST_EXPECT(t, pages_hold(parent, KT_ADDR, n, 0x4000));
	KTEST_EXPECT_EQ(t, vm_event(PSWPIN) - in0, (unsigned long)n);
	page_cluster = saved_cluster;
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
	    KTEST_CASE(priorities_order_the_areas),
	    KTEST_CASE(solid_state_cpus_fill_their_own_clusters),
	    KTEST_CASE(counts_carry_into_continuation_pages),
	    KTEST_CASE(cache_bit_and_invalid_entries),
	    KTEST_CASE(fork_and_exit_keep_slot_references), KTEST_CASE(unmapping_frees_slots),
	    KTEST_CASE(swapoff_brings_back_shared_slots),
	    KTEST_CASE(interrupted_swapoff_leaves_the_area_active),
	    KTEST_CASE(reclaim_swaps_out_shared_pages),
	    KTEST_CASE(failed_write_keeps_the_page_in_the_cache));
