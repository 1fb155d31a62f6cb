// Discard of swap areas on memory disks that accept it (the range reads as zeros afterwards):
// the whole area but its header at activation, a cluster once its last slot is freed, each only
// when asked for; and the slot order of disks reloaded as rotating, with the slots only the swap
// cache holds taken back once the area is more than half full.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/bio.h>
#include <norvo/workqueue.h>
#include "swap_fixture.h"

#define STAMP 0x5eed0000U

// One page of I/O at page `pg` of disk 0, past the page cache.
static int disk_rw(int rw, unsigned long pg, struct page *page)
{
	struct block_device *bdev = bdget(disk_dev(0));
	struct bio *bio;
	int err;

	if (!bdev)
		return -ENODEV;
	err = blkdev_get(bdev, FM_READ | FM_WRITE, NULL);
	if (err)
		return err;
	bio = bio_alloc(GFP_KERNEL, 1);
	bio->bi_bdev = bdev;
	bio->bi_iter.bi_sector = (sector_t)pg << (PAGE_SHIFT - 9);
	bio_add_page(bio, page, PAGE_SIZE, 0);
	err = submit_bio_wait(rw, bio);
	bio_put(bio);
	blkdev_put(bdev, FM_READ | FM_WRITE);
	return err;
}

static bool stamp(struct page *page, unsigned long pg)
{
	u32 *p = (u32 *)kmap(page);

	p[0] = STAMP + (u32)pg;
	kunmap(page);
	return disk_rw(WRITE, pg, page) == 0;
}

// The page's stamp is there (1), zeroes are (0), or something else (-1).
static int stamped(struct page *page, unsigned long pg)
{
	u32 v;

	if (disk_rw(READ, pg, page))
		return -1;
	u32 *p = (u32 *)kmap(page);

	v = p[0];
	kunmap(page);
	return v == STAMP + (u32)pg ? 1 : v == 0 ? 0 : -1;
}

// Whether the activation line logged since the cursor ends with the markers `marks`.
static bool added_with(struct ktest_log *log, const char *marks)
{
	char line[160], last[160] = "";
	char want[64];

	while (ktest_log_next(log, line, sizeof(line)))
		if (strstr(line, "Adding 4092k swap on"))
			snprintf(last, sizeof(last), "%s", line);
	snprintf(want, sizeof(want), " across:4092k %s", marks);
	const size_t n = strlen(last), w = strlen(want);

	return n >= w && !strcmp(last + n - w, want);
}

static bool discard_disks(struct ktest *t) { return disks_with(t, "discard=1"); }


// Activation with each choice of flags: what it reports, whether the area lost its data and
// whether a cluster freed later is discarded; the header stays whatever the flags.
static void discard_follows_the_flags(struct ktest *t)
{
	static const struct {
		int flags;
		const char *marks; // after "across:4092k "
		bool area, cluster;
	} cases[] = {
		{ 0, "SSFS", false, false },
		{ SWAP_FLAG_DISCARD, "SSDscFS", true, true },
		{ SWAP_FLAG_DISCARD | SWAP_FLAG_DISCARD_ONCE, "SSDsFS", true, false },
		{ SWAP_FLAG_DISCARD | SWAP_FLAG_DISCARD_PAGES, "SSDcFS", false, true },
	};
	// Pages of the area sampled: the first after the header, the middle, the last.
	static const unsigned long sample[] = { 1, AREA_PAGES / 2, AREA_PAGES - 1 };
	// The cluster freed whole: slots 256 to 511.
	const unsigned long c0 = SWAPFILE_CLUSTER, c1 = 2 * SWAPFILE_CLUSTER;
	struct page *page = alloc_page(GFP_KERNEL);
	KTEST_BIG(swp_entry_t, held, AREA_PAGES);
	struct ktest_log log, adding;

	KTEST_ASSERT(t, page);
	ktest_log_start(&log);
	KTEST_ASSERT(t, discard_disks(t));
	for (unsigned int c = 0; c < ARRAY_SIZE(cases); c++) {
		for (unsigned long pg : sample)
			KTEST_ASSERT(t, stamp(page, pg));
		KTEST_ASSERT(t, write_header(0, good) == 0);
		ktest_log_start(&adding);
		KTEST_ASSERT(t, swapon_disk(0, cases[c].flags) == 0);
		KTEST_EXPECT_MSG(t, added_with(&adding, cases[c].marks), "case %u: no \"%s\"", c,
				 cases[c].marks);
		for (unsigned long pg : sample)
			KTEST_EXPECT_MSG(t, stamped(page, pg) == (cases[c].area ? 0 : 1),
					 "case %u page %lu: %d", c, pg, stamped(page, pg));
		KTEST_EXPECT_EQ(t, disk_rw(READ, 0, page), 0);
		KTEST_EXPECT(t, !memcmp((char *)kmap(page) + PAGE_SIZE - 10, "SWAPSPACE2", 10));
		kunmap(page);

		// Slots until the cluster is taken whole.
		struct swap_info_struct *si = NULL;
		unsigned int n = 0;
		int type = -1;

		for (unsigned int i = 0; i < nr_swapfiles; i++)
			if ((swap_info[i]->flags & SWP_WRITEOK) && swap_info[i]->bdev &&
			    swap_info[i]->bdev->bd_dev == disk_dev(0))
				type = (int)i;
		KTEST_ASSERT(t, type >= 0);
		si = swap_info[type];
		unsigned int in_cluster = 0;

		si->cluster_next = 1;
		while (in_cluster < SWAPFILE_CLUSTER && n < AREA_PAGES &&
		       (held[n] = get_swap_page_of_type(type)).val) {
			if (swp_offset(held[n]) >= c0 && swp_offset(held[n]) < c1)
				in_cluster++;
			n++;
		}
		KTEST_ASSERT(t, in_cluster == SWAPFILE_CLUSTER);
		for (unsigned long pg = c0; pg < c1; pg += 85)
			KTEST_ASSERT(t, stamp(page, pg));
		// The cluster's slots go; those below it stay in use.
		for (unsigned int i = 0; i < n; i++)
			if (swp_offset(held[i]) >= c0 && swp_offset(held[i]) < c1)
				swap_free(held[i]);
		flush_work(&si->discard_work);
		for (unsigned long pg = c0; pg < c1; pg += 85)
			KTEST_EXPECT_MSG(t, stamped(page, pg) == (cases[c].cluster ? 0 : 1),
					 "case %u cluster page %lu: %d", c, pg, stamped(page, pg));
		// Free and usable again once discarded.
		KTEST_EXPECT_EQ(t, map_byte(swp_entry((unsigned long)type, c0)), (unsigned char)0);
		KTEST_EXPECT_EQ(t, map_byte(swp_entry((unsigned long)type, c1 - 1)), (unsigned char)0);
		// Those of other clusters too: the CPU's cluster need not be the first.
		for (unsigned int i = 0; i < n; i++)
			if (swp_offset(held[i]) < c0 || swp_offset(held[i]) >= c1)
				swap_free(held[i]);
		KTEST_EXPECT_EQ(t, swapoff_disk(0), 0L);
	}
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "discard_swap("), 0);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "swap_free:"), 0);
	__free_page(page);
	default_disks(t);
}

// On disks that take no discard the flags change nothing: no marks, the data stays.
static void no_discard_without_the_queue(struct ktest *t)
{
	struct page *page = alloc_page(GFP_KERNEL);
	struct ktest_log log;

	KTEST_ASSERT(t, page);
	ktest_log_start(&log);
	KTEST_ASSERT(t, disks_ready(t));
	KTEST_ASSERT(t, stamp(page, 1));
	KTEST_ASSERT(t, write_header(0, good) == 0);
	KTEST_ASSERT(t, swapon_disk(0, SWAP_FLAG_DISCARD) == 0);
	KTEST_EXPECT(t, added_with(&log, "SSFS"));
	KTEST_EXPECT_EQ(t, stamped(page, 1), 1);
	KTEST_EXPECT_EQ(t, swapoff_disk(0), 0L);
	__free_page(page);
}

// A cluster freed whole on an area that discards freed clusters is handed out again only once
// its discard has run, whether the work item or the allocator ran it; without cluster discard
// it is free at once and keeps its data.
static void freed_cluster_is_discarded_before_reuse(struct ktest *t)
{
	static const struct {
		int flags;
		bool discarded;
	} cases[] = {
		{ SWAP_FLAG_DISCARD | SWAP_FLAG_DISCARD_PAGES, true },
		{ SWAP_FLAG_DISCARD | SWAP_FLAG_DISCARD_ONCE, false },
	};
	const unsigned long c0 = 2 * SWAPFILE_CLUSTER, c1 = 3 * SWAPFILE_CLUSTER;
	struct page *page = alloc_page(GFP_KERNEL);
	KTEST_BIG(swp_entry_t, held, AREA_PAGES);
	struct ktest_log log;

	KTEST_ASSERT(t, page);
	ktest_log_start(&log);
	KTEST_ASSERT(t, discard_disks(t));
	for (unsigned int c = 0; c < ARRAY_SIZE(cases); c++) {
		KTEST_ASSERT(t, write_header(0, good) == 0);
		KTEST_ASSERT(t, swapon_disk(0, cases[c].flags) == 0);
		const int type = area_up_type(0);

		KTEST_ASSERT(t, type >= 0);
		struct swap_info_struct *si = swap_info[type];
		unsigned int n = 0;

		// The area full: no free cluster is left to take instead.
		while (n < AREA_PAGES && (held[n] = get_swap_page_of_type(type)).val)
			n++;
		KTEST_ASSERT(t, n == AREA_PAGES - 1);
		for (unsigned long pg = c0; pg < c1; pg += 85)
			KTEST_ASSERT(t, stamp(page, pg));
		for (unsigned int i = 0; i < n; i++)
			if (swp_offset(held[i]) >= c0 && swp_offset(held[i]) < c1)
				swap_free(held[i]);
		KTEST_EXPECT_EQ(t, get_nr_swap_pages(), (long)SWAPFILE_CLUSTER);
		// Held back whole (bad, so no scan takes a slot) or free whole, never in part.
		const unsigned char byte = map_byte(swp_entry((unsigned long)type, c0));
		unsigned int differ = 0;

		for (unsigned long off = c0; off < c1; off++)
			differ += map_byte(swp_entry((unsigned long)type, off)) != byte;
		KTEST_EXPECT_EQ(t, differ, 0U);
		if (cases[c].discarded)
			KTEST_EXPECT_MSG(t, byte == SWAP_MAP_BAD || byte == 0, "case %u: %#x", c,
					 byte);
		else
			KTEST_EXPECT_MSG(t, byte == 0, "case %u: %#x", c, byte);

		swp_entry_t e = get_swap_page_of_type(type);

		// A discard the work item is running just then has the cluster on neither list.
		if (!e.val) {
			flush_work(&si->discard_work);
			e = get_swap_page_of_type(type);
		}
		KTEST_EXPECT_MSG(t, swp_offset(e) == c0, "case %u: slot %lu", c, swp_offset(e));
		for (unsigned long pg = c0; pg < c1; pg += 85)
			KTEST_EXPECT_MSG(t, stamped(page, pg) == (cases[c].discarded ? 0 : 1),
					 "case %u page %lu: %d", c, pg, stamped(page, pg));
		if (e.val)
			swap_free(e);
		for (unsigned int i = 0; i < n; i++)
			if (swp_offset(held[i]) < c0 || swp_offset(held[i]) >= c1)
				swap_free(held[i]);
		KTEST_EXPECT_EQ(t, get_nr_swap_pages(), (long)(AREA_PAGES - 1));
		KTEST_EXPECT_EQ(t, swapoff_disk(0), 0L);
	}
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "swap_free:"), 0);
	__free_page(page);
	default_disks(t);
}

// A rotating disk keeps runs of consecutive slots: in order from the first, and after holes
// the next run starts in the first hole that holds a whole cluster's worth, not at the lowest
// free slot and not where the last run ended.
static void rotating_disk_hands_out_runs(struct ktest *t)
{
	static swp_entry_t held[2 * SWAPFILE_CLUSTER];
	unsigned int out_of_order = 0;

	KTEST_ASSERT(t, disks_with(t, "rotational=1"));
	const int type = area_up(t, 0, 0);

	KTEST_ASSERT(t, type >= 0);
	KTEST_EXPECT(t, !(swap_info[type]->flags & SWP_SOLIDSTATE));
	KTEST_EXPECT(t, !swap_info[type]->cluster_info);
	for (unsigned int i = 0; i < ARRAY_SIZE(held); i++) {
		held[i] = get_swap_page_of_type(type);
		out_of_order += swp_offset(held[i]) != i + 1;
	}
	KTEST_EXPECT_EQ(t, out_of_order, 0U);
	// Holes at slots 20 to 29 and 100 to 399.
	for (unsigned int i = 19; i < 29; i++)
		swap_free(held[i]);
	for (unsigned int i = 99; i < 399; i++)
		swap_free(held[i]);
	swp_entry_t e = get_swap_page_of_type(type);

	KTEST_EXPECT_EQ(t, swp_offset(e), 100UL);
	swap_free(e);
	for (unsigned int i = 0; i < ARRAY_SIZE(held); i++)
		if (i < 19 || (i >= 29 && i < 99) || i >= 399)
			swap_free(held[i]);
	KTEST_EXPECT_EQ(t, get_nr_swap_pages(), (long)(AREA_PAGES - 1));
	KTEST_EXPECT_EQ(t, swapoff_disk(0), 0L);
	default_disks(t);
}

// More than half full, the scan takes back a slot only the swap cache holds when it comes to
// it: the cache page leaves the cache and the slot is handed out again. A page whose lock is
// busy keeps its slot (the next such slot goes instead); at half free or more every one stays.
static void full_area_takes_back_cache_only_slots(struct ktest *t)
{
	const unsigned int nr_cached = 8;
	KTEST_BIG(swp_entry_t, held, AREA_PAGES);
	static const struct {
		const char *what;
		bool first_locked;
		unsigned int freed; // plain slots freed at the end of the area, besides the first
		int taken;	    // cache page whose slot the second allocation takes, or -1
	} cases[] = {
		{ "full", false, 1, 0 },
		{ "full, first page locked", true, 1, 1 },
		{ "half free", false, AREA_PAGES / 2 + 8, -1 },
	};

	KTEST_ASSERT(t, disks_with(t, "rotational=1"));
	for (const auto &c : cases) {
		struct page *cached[nr_cached] = {};
		unsigned int n = 0, i;
		swp_entry_t e;
		const int type = area_up(t, 0, 0);

		KTEST_ASSERT(t, type >= 0);
		KTEST_ASSERT(t, !swap_info[type]->cluster_info);
		// Slot 1 plain, slots 2 to 9 the cache's alone, the rest plain.
		held[n++] = get_swap_page_of_type(type);
		KTEST_EXPECT_EQ(t, swp_offset(held[0]), 1UL);
		for (i = 0; i < nr_cached; i++) {
			cached[i] = kt_cache_page(t);
			KTEST_ASSERT(t, cached[i]);
			KTEST_EXPECT_MSG(t, page_private(cached[i]) == swp_entry(type, 2 + i).val,
					 "%s: cache page %u at %lx", c.what, i,
					 page_private(cached[i]));
			KTEST_EXPECT_EQ(t, map_byte(swp_entry(type, 2 + i)),
					(unsigned char)SWAP_HAS_CACHE);
			if (i || !c.first_locked)
				unlock_page(cached[i]);
		}
		while (n < AREA_PAGES && (e = get_swap_page_of_type(type)).val)
			held[n++] = e;
		KTEST_EXPECT_EQ(t, n + nr_cached, AREA_PAGES - 1);
		KTEST_EXPECT_EQ(t, get_nr_swap_pages(), 0L);
		swap_free(held[0]);
		for (i = 0; i < c.freed; i++)
			swap_free(held[n - 1 - i]);
		n -= c.freed;

		const swp_entry_t a = get_swap_page_of_type(type);
		const swp_entry_t b = get_swap_page_of_type(type);

		KTEST_EXPECT(t, a.val && b.val);
		if (c.taken >= 0) {
			KTEST_EXPECT_MSG(t, swp_offset(a) == 1, "%s: first at %lu", c.what,
					 swp_offset(a));
			KTEST_EXPECT_MSG(t, swp_offset(b) == 2UL + c.taken, "%s: second at %lu",
					 c.what, swp_offset(b));
			KTEST_EXPECT_EQ(t, map_byte(b), (unsigned char)1);
		}
		for (i = 0; i < nr_cached; i++) {
			const bool gone = (int)i == c.taken;

			const unsigned long slot = 2 + i;

			KTEST_EXPECT_MSG(t, !PageSwapCache(cached[i]) == gone,
					 "%s: cache page %u %s", c.what, i,
					 gone ? "kept its slot" : "lost its slot");
			const bool handed_out = swp_offset(a) == slot || swp_offset(b) == slot;

			KTEST_EXPECT_MSG(t, gone || !handed_out, "%s: slot %lu handed out", c.what,
					 slot);
		}
		if (c.first_locked)
			unlock_page(cached[0]);
		for (i = 0; i < nr_cached; i++)
			kt_drop_cached(cached[i]);
		swap_free(a);
		swap_free(b);
		for (i = 1; i < n; i++)
			swap_free(held[i]);
		KTEST_EXPECT_EQ(t, get_nr_swap_pages(), (long)(AREA_PAGES - 1));
		KTEST_EXPECT_EQ(t, swapoff_disk(0), 0L);
	}
	default_disks(t);
}

KTEST_SUITE(swap_discard, KTEST_CASE(discard_follows_the_flags),
	    KTEST_CASE(no_discard_without_the_queue),
	    KTEST_CASE(freed_cluster_is_discarded_before_reuse),
	    KTEST_CASE(rotating_disk_hands_out_runs),
	    KTEST_CASE(full_area_takes_back_cache_only_slots));
