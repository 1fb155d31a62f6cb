// Working-set detection: reclaim leaves a shadow entry where a file page was, a page read in
// again starts active when its refault distance fits in the active file list, truncation and
// invalidation clear shadows, and the shadow shrinker trims the tree nodes holding only shadows.
//
// The fixture is a mapping of its own (no inode, no file system): its pages are filled with a
// pattern of their index, and a device that writes back puts them on the file LRU lists.
#include <norvo/ktest.h>
#include <norvo/workingset.h>
#include <norvo/pagemap.h>
#include <norvo/fs.h>
#include <norvo/mm.h>
#include <norvo/mmzone.h>
#include <norvo/swap.h>
#include <norvo/vmstat.h>
#include <norvo/shrinker.h>
#include <norvo/backing-dev.h>
#include <norvo/highmem.h>
#include <norvo/kthread.h>
#include <norvo/sched.h>
#include <norvo/string.h>
#include <norvo/err.h>

static struct {
	struct address_space mapping;
	struct backing_dev_info bdi;
	int reads;
} wk;

static u32 wk_pattern(unsigned long index)
{
	return 0x5e000000u | (u32)index;
}

static int wk_readpage(struct file *, struct page *page)
{
	u32 *p = (u32 *)kmap_atomic(page);

	p[0] = wk_pattern(page->index);
	kunmap_atomic(p);
	SetPageUptodate(page);
	unlock_page(page);
	wk.reads++;
	return 0;
}

static const struct address_space_operations wk_aops = {
	.readpage = wk_readpage,
};

static bool wk_open(struct ktest *t)
{
	memset(&wk, 0, sizeof(wk));
	address_space_init_once(&wk.mapping);
	wk.mapping.a_ops = &wk_aops;
	// Low memory only: the cases look at the zones their pages come from.
	mapping_set_gfp_mask(&wk.mapping, GFP_KERNEL);
	KTEST_EXPECT_EQ(t, bdi_init(&wk.bdi), 0);
	wk.mapping.backing_dev_info = &wk.bdi;
	return mapping_cap_writeback_dirty(&wk.mapping);
}

// Whatever a case left goes as an inode's would.
static void wk_close(struct ktest *t)
{
	truncate_inode_pages_final(&wk.mapping);
	KTEST_EXPECT_EQ(t, wk.mapping.nrpages, 0ul);
	KTEST_EXPECT_EQ(t, wk.mapping.nrshadows, 0ul);
	KTEST_EXPECT(t, wk.mapping.page_tree.rnode == NULL);
	bdi_destroy(&wk.bdi);
}

static struct page *wk_read(struct ktest *t, unsigned long index)
{
	struct page *page = read_mapping_page(&wk.mapping, index, NULL);

	KTEST_EXPECT(t, !IS_ERR(page));
	if (IS_ERR(page))
		return NULL;
	u32 *p = (u32 *)kmap_atomic(page);
	KTEST_EXPECT_EQ(t, p[0], wk_pattern(index));
	kunmap_atomic(p);
	return page;
}

// Evicts a cached page as reclaim does, shadow and all; the caller holds no reference.
static bool wk_evict(unsigned long index)
{
	struct page *page = find_get_page(&wk.mapping, index);

	if (!page)
		return false;
	lock_page(page);
	// Truncated meanwhile.
	if (page->mapping != &wk.mapping) {
		unlock_page(page);
		put_page(page);
		return false;
	}
	spin_lock_irq(&wk.mapping.tree_lock);
	__delete_from_page_cache(page, workingset_eviction(&wk.mapping, page));
	spin_unlock_irq(&wk.mapping.tree_lock);
	unlock_page(page);
	put_page(page); // the cache's
	put_page(page);
	return true;
}

static unsigned long wk_stat(enum zone_stat_item item)
{
	unsigned long sum = 0;
	struct zone *zone;

	for_each_zone(zone)
		sum += zone_page_state_snapshot(zone, item);
	return sum;
}

static unsigned long shadow_nodes(void)
{
	return list_lru_count(&workingset_shadow_nodes);
}

static bool is_shadow(void *entry)
{
	return entry && radix_tree_exceptional_entry(entry);
}

// Whether the tree node holding index is on the shadow shrinker's list, for this mapping.
static bool node_listed(unsigned long index)
{
	struct radix_tree_node *node = NULL;
	bool listed;

	spin_lock_irq(&wk.mapping.tree_lock);
	__radix_tree_lookup(&wk.mapping.page_tree, index, &node, NULL);
	listed = node && !list_empty(&node->private_list) && node->private_data == &wk.mapping;
	spin_unlock_irq(&wk.mapping.tree_lock);
	return listed;
}

// ---- the shadow clock ----

// A shadow holds the clock after the eviction (28 bits) and the zone; the refault distance is
// the clock's advance since, modulo 2^28, and the page is activated when the active file list
// is at least that long. The active list is lengthened by 16 for the table, so that the small
// distances have room whatever the machine holds.
static void refault_distance_decides_activation(struct ktest *t)
{
	struct page *page;
	struct zone *zone;
	long active;
	int saved;

	page = alloc_page(GFP_KERNEL);
	KTEST_ASSERT(t, page);
	zone = page_zone(page);
	saved = atomic_read(&zone->inactive_age);

	// Zone 1's clock going from 4 to 5 stores 0x56.
	atomic_set(&zone->inactive_age, 4);
	void *shadow = workingset_eviction(&wk.mapping, page);
	KTEST_EXPECT_EQ(t, (unsigned long)shadow, (5ul << 4) | ((unsigned long)zone_idx(zone) << 2) | 2);
	if (zone_idx(zone) == 1)
		KTEST_EXPECT_EQ(t, (unsigned long)shadow, 0x56ul);
	KTEST_EXPECT_EQ(t, atomic_read(&zone->inactive_age), 5);

	// Straight into the zone's counter, which the decision reads (a CPU's difference would
	// wait there for its threshold).
	zone_page_state_add(16, zone, NR_ACTIVE_FILE);
	active = (long)zone_page_state(zone, NR_ACTIVE_FILE);
	static const struct {
		const char *name;
		unsigned int before;   // the clock before the eviction
		long advance;	       // its advance until the refault; relative to the active list
		bool relative;	       // advance is added to the active list's length
		bool activate;
	} cases[] = {
		{ "at once", 1000, 0, false, true },
		{ "three later", 4, 3, false, true },
		{ "one short of the active list", 1000, -1, true, true },
		{ "the active list's length", 1000, 0, true, true },
		{ "one beyond it", 1000, 1, true, false },
		{ "far beyond it", 1000, 100000, true, false },
		{ "across the 28-bit wrap", 0x0ffffffd, 3, false, true },
		{ "across the 32-bit wrap", 0xfffffffd, 5, false, true },
		{ "from the clock's future", 1000, -2, false, false },
	};
	for (const auto &c : cases) {
		unsigned long refaults = wk_stat(WORKINGSET_REFAULT);
		unsigned long activates = wk_stat(WORKINGSET_ACTIVATE);
		long advance = c.advance + (c.relative ? active : 0);

		atomic_set(&zone->inactive_age, (int)c.before);
		shadow = workingset_eviction(&wk.mapping, page);
		atomic_set(&zone->inactive_age, (int)(c.before + 1 + (unsigned int)advance));
		bool activated = workingset_refault(shadow);
		KTEST_EXPECT_MSG(t, activated == c.activate, "%s: activated %d", c.name, activated);
		KTEST_EXPECT_EQ(t, wk_stat(WORKINGSET_REFAULT), refaults + 1);
		KTEST_EXPECT_EQ(t, wk_stat(WORKINGSET_ACTIVATE), activates + (c.activate ? 1 : 0));
	}
	zone_page_state_add(-16, zone, NR_ACTIVE_FILE);

	atomic_set(&zone->inactive_age, saved);
	__free_page(page);
}

// A file page's first use marks it referenced, its second activates it, whether it is already
// listed or still waits in this CPU's vector, and the activation advances its zone's clock as an
// eviction does. New pages of the cache start inactive.
static void second_use_activates(struct ktest *t)
{
	KTEST_ASSERT(t, wk_open(t));
	for (int listed = 0; listed < 2; listed++) {
		struct page *page = wk_read(t, (unsigned long)listed);

		KTEST_ASSERT(t, page);
		if (listed)
			lru_add_drain();
		KTEST_EXPECT(t, !PageActive(page));
		KTEST_EXPECT_EQ(t, (bool)PageLRU(page), (bool)listed);
		struct zone *zone = page_zone(page);
		int clock = atomic_read(&zone->inactive_age);

		mark_page_accessed(page);
		KTEST_EXPECT(t, PageReferenced(page) && !PageActive(page));
		KTEST_EXPECT_EQ(t, atomic_read(&zone->inactive_age), clock);
		mark_page_accessed(page);
		// A listed page's move waits in this CPU's activation vector.
		lru_add_drain();
		KTEST_EXPECT_MSG(t, PageActive(page) && !PageReferenced(page), "listed %d", listed);
		KTEST_EXPECT_EQ(t, atomic_read(&zone->inactive_age), clock + 1);
		// Later uses change nothing.
		mark_page_accessed(page);
		KTEST_EXPECT_EQ(t, atomic_read(&zone->inactive_age), clock + 1);
		lru_add_drain();
		KTEST_EXPECT(t, PageLRU(page) && PageActive(page));
		put_page(page);
	}
	wk_close(t);
}

// ---- reclaim and refault ----

// Reclaim passes over every zone until the mapping holds only `keep` pages. The scan counts go
// back afterwards, or they would sit in later cases' memory snapshots.
static void reclaim_mapping(unsigned long keep)
{
	unsigned long scanned[MAX_NR_ZONES];
	struct zone *zone;

	lru_add_drain();
	for_each_zone(zone)
		scanned[zone_idx(zone)] = zone_page_state_snapshot(zone, NR_PAGES_SCANNED);
	for (int pass = 0; pass < 16 && wk.mapping.nrpages > keep; pass++)
		for_each_zone(zone)
			shrink_zone_file(zone, 1024);
	for_each_zone(zone)
		mod_zone_page_state(zone, NR_PAGES_SCANNED,
				    (long)scanned[zone_idx(zone)] -
					    (long)zone_page_state_snapshot(zone, NR_PAGES_SCANNED));
}

// Reclaimed pages leave shadows that lookups of pages pass over; their node, holding nothing
// else, is listed for the shrinker. A page read again at once comes back active when the active
// list is long enough, inactive when its distance is beyond it.
static void reclaim_leaves_shadows_and_refaults_activate(struct ktest *t)
{
	const unsigned long n = 8;
	unsigned long refaults, activates;
	struct page *page, *pinned, *pages[2];
	// The refault decision reads the zone the shadow names, which the fair allocation
	// policy may have made another than the pinned page's.
	struct zone *zones[n] = {};
	struct zone *zone;

	KTEST_ASSERT(t, wk_open(t));
	for (unsigned long i = 0; i < n; i++) {
		page = wk_read(t, i);
		if (page) {
			zones[i] = page_zone(page);
			put_page(page);
		}
	}
	KTEST_ASSERT(t, zones[3] && zones[5]);
	// Held by us, it stays through reclaim: a page after a run of shadows.
	pinned = wk_read(t, 100);
	KTEST_ASSERT(t, pinned);
	reclaim_mapping(1);
	KTEST_EXPECT_EQ(t, wk.mapping.nrpages, 1ul);
	KTEST_EXPECT_EQ(t, wk.mapping.nrshadows, n);
	for (unsigned long i = 0; i < n; i++) {
		void *entry = find_get_entry(&wk.mapping, i);

		KTEST_EXPECT_MSG(t, is_shadow(entry), "index %lu: %p", i, entry);
		KTEST_EXPECT(t, find_get_page(&wk.mapping, i) == NULL);
	}
	KTEST_EXPECT(t, node_listed(0));
	KTEST_EXPECT(t, !node_listed(100));
	// The page lookup walks past the shadows to the page.
	KTEST_EXPECT_EQ(t, find_get_pages(&wk.mapping, 0, 2, pages), 1u);
	KTEST_EXPECT(t, pages[0] == pinned);
	put_page(pages[0]);

	zone = zones[3];
	refaults = wk_stat(WORKINGSET_REFAULT);
	activates = wk_stat(WORKINGSET_ACTIVATE);
	// Within the active list: a long one, for this read only.
	zone_page_state_add(1L << 20, zone, NR_ACTIVE_FILE);
	int reads = wk.reads;
	page = wk_read(t, 3);
	zone_page_state_add(-(1L << 20), zone, NR_ACTIVE_FILE);
	KTEST_ASSERT(t, page);
	KTEST_EXPECT_EQ(t, wk.reads, reads + 1);
	KTEST_EXPECT(t, PageActive(page));
	KTEST_EXPECT_EQ(t, wk_stat(WORKINGSET_REFAULT), refaults + 1);
	KTEST_EXPECT_EQ(t, wk_stat(WORKINGSET_ACTIVATE), activates + 1);
	KTEST_EXPECT_EQ(t, wk.mapping.nrshadows, n - 1);
	// A page in the node again: no work for the shrinker.
	KTEST_EXPECT(t, !node_listed(0));
	put_page(page);

	// Beyond it: the clock moved on further than the active list is long.
	zone = zones[5];
	atomic_add((int)zone_page_state(zone, NR_ACTIVE_FILE) + 1000, &zone->inactive_age);
	page = wk_read(t, 5);
	KTEST_ASSERT(t, page);
	KTEST_EXPECT(t, !PageActive(page));
	KTEST_EXPECT_EQ(t, wk_stat(WORKINGSET_REFAULT), refaults + 2);
	KTEST_EXPECT_EQ(t, wk_stat(WORKINGSET_ACTIVATE), activates + 1);
	KTEST_EXPECT_EQ(t, wk.mapping.nrshadows, n - 2);
	put_page(page);

	put_page(pinned);
	wk_close(t);
}

// ---- truncation ----

// Truncation and both invalidations clear the shadows of their ranges and leave the others; a
// range of only shadows frees its node. Once the final truncation has begun, reclaim leaves no
// shadow that could outlive the inode.
static void truncation_clears_shadows(struct ktest *t)
{
	unsigned long nodes = shadow_nodes();
	struct page *page;

	KTEST_ASSERT(t, wk_open(t));
	for (unsigned long i = 0; i < 8; i++) {
		page = wk_read(t, i);
		if (page)
			put_page(page);
	}
	lru_add_drain();
	for (unsigned long i = 0; i < 8; i++)
		KTEST_EXPECT(t, wk_evict(i));
	KTEST_EXPECT_EQ(t, wk.mapping.nrshadows, 8ul);

	static const struct {
		const char *how;
		unsigned long first, last; // the range, in pages
		unsigned long left;	   // shadows left
	} steps[] = {
		{ "truncate_inode_pages_range", 4, 5, 6 },
		{ "invalidate_mapping_pages", 6, 7, 4 },
		{ "invalidate_inode_pages2_range", 3, 3, 3 },
		{ "truncate_inode_pages", 1, ~0ul, 1 },
	};
	for (unsigned s = 0; s < ARRAY_SIZE(steps); s++) {
		unsigned long first = steps[s].first, last = steps[s].last;

		switch (s) {
		case 0:
			truncate_inode_pages_range(&wk.mapping, (loff_t)first << PAGE_SHIFT,
						   ((loff_t)(last + 1) << PAGE_SHIFT) - 1);
			break;
		case 1:
			invalidate_mapping_pages(&wk.mapping, first, last);
			break;
		case 2:
			KTEST_EXPECT_EQ(t, invalidate_inode_pages2_range(&wk.mapping, first, last), 0);
			break;
		default:
			truncate_inode_pages(&wk.mapping, (loff_t)first << PAGE_SHIFT);
			break;
		}
		KTEST_EXPECT_MSG(t, wk.mapping.nrshadows == steps[s].left, "%s: %lu shadows",
				 steps[s].how, wk.mapping.nrshadows);
		for (unsigned long i = first; i <= last && i < 8; i++)
			KTEST_EXPECT_MSG(t, find_get_entry(&wk.mapping, i) == NULL, "%s: index %lu",
					 steps[s].how, i);
	}
	KTEST_EXPECT(t, is_shadow(find_get_entry(&wk.mapping, 0)));
	KTEST_EXPECT(t, node_listed(0));
	KTEST_EXPECT_EQ(t, shadow_nodes(), nodes + 1);

	truncate_inode_pages_final(&wk.mapping);
	KTEST_EXPECT_EQ(t, wk.mapping.nrshadows, 0ul);
	KTEST_EXPECT(t, wk.mapping.page_tree.rnode == NULL);
	KTEST_EXPECT_EQ(t, shadow_nodes(), nodes);
	// Reclaim after the final truncation began: the pages go, no shadow stays.
	for (unsigned long i = 0; i < 2; i++) {
		page = wk_read(t, i);
		if (page)
			put_page(page);
	}
	reclaim_mapping(0);
	KTEST_EXPECT_EQ(t, wk.mapping.nrpages, 0ul);
	KTEST_EXPECT_EQ(t, wk.mapping.nrshadows, 0ul);
	wk_close(t);
	KTEST_EXPECT_EQ(t, shadow_nodes(), nodes);
}

// A file's only page sits in the tree's root, not in a node. Its eviction, the tree growing
// above it, the page's return and the end of it all must leave the counts right and the tree
// empty: the root item moves into the new node as one entry.
static void root_page_eviction_and_growth(struct ktest *t)
{
	struct page *page;

	KTEST_ASSERT(t, wk_open(t));
	page = wk_read(t, 0);
	KTEST_ASSERT(t, page);
	put_page(page);
	lru_add_drain();
	KTEST_EXPECT(t, wk_evict(0));
	static const unsigned long reads[] = { 70, 0, 1 };
	for (unsigned long index : reads) {
		page = wk_read(t, index);
		if (page)
			put_page(page);
	}
	lru_add_drain();
	for (unsigned long index : reads)
		KTEST_EXPECT(t, wk_evict(index));
	KTEST_EXPECT_EQ(t, wk.mapping.nrpages, 0ul);
	KTEST_EXPECT_EQ(t, wk.mapping.nrshadows, 3ul);
	page = wk_read(t, 0);
	KTEST_ASSERT(t, page);
	KTEST_EXPECT_EQ(t, wk.mapping.nrshadows, 2ul);
	put_page(page);
	wk_close(t);
}

// ---- the shadow shrinker ----

// At most present pages / 16 shadow nodes: the shrinker reports only the excess and frees that
// many nodes from the list's head, counting each, and then reports nothing.
static void shrinker_trims_shadow_nodes(struct ktest *t)
{
	struct shrink_control sc = { .gfp_mask = GFP_KERNEL, .nr_to_scan = 0, .nid = 0 };
	struct shrinker *s = &workingset_shadow_shrinker;
	unsigned long max_nodes = NODE_DATA(0)->node_present_pages >> 4;
	unsigned long before = shadow_nodes(), made, excess, reclaimed;
	struct page *page;

	KTEST_ASSERT(t, before <= max_nodes);
	KTEST_EXPECT_EQ(t, s->count_objects(s, &sc), 0ul);
	KTEST_ASSERT(t, wk_open(t));
	// One shadow per node: each index its own node. Index 0 would be the tree's root, not a
	// node: the first node holds index 64.
	made = max_nodes - before + 40;
	for (unsigned long k = 1; k <= made; k++) {
		page = wk_read(t, k * RADIX_TREE_MAP_SIZE);
		if (!page)
			break;
		put_page(page);
		lru_add_drain();
		KTEST_EXPECT(t, wk_evict(k * RADIX_TREE_MAP_SIZE));
	}
	KTEST_EXPECT_EQ(t, wk.mapping.nrshadows, made);
	KTEST_EXPECT_EQ(t, shadow_nodes(), before + made);
	excess = s->count_objects(s, &sc);
	KTEST_EXPECT_EQ(t, excess, 40ul);

	// A walk of nothing frees nothing.
	sc.nr_to_scan = 0;
	KTEST_EXPECT_EQ(t, s->scan_objects(s, &sc), 0ul);
	KTEST_EXPECT_EQ(t, shadow_nodes(), before + made);

	reclaimed = wk_stat(WORKINGSET_NODERECLAIM);
	sc.nr_to_scan = excess;
	KTEST_EXPECT_EQ(t, s->scan_objects(s, &sc), excess);
	KTEST_EXPECT_EQ(t, wk_stat(WORKINGSET_NODERECLAIM), reclaimed + excess);
	KTEST_EXPECT_EQ(t, shadow_nodes(), max_nodes);
	KTEST_EXPECT_EQ(t, s->count_objects(s, &sc), 0ul);
	// The oldest nodes went first: those listed before ours (unless their mappings dropped
	// them meanwhile), then our first ones, each with its one shadow.
	unsigned long ours = made - wk.mapping.nrshadows;
	KTEST_EXPECT_LE(t, ours, excess);
	KTEST_EXPECT_GE(t, ours, excess - min(before, excess));
	for (unsigned long k = 1; k <= made; k += made / 16 + 1)
		KTEST_EXPECT_MSG(t, is_shadow(find_get_entry(&wk.mapping, k * RADIX_TREE_MAP_SIZE)) ==
					    (k > ours),
				 "index %lu, %lu of ours gone", k * RADIX_TREE_MAP_SIZE, ours);
	if (ours)
		KTEST_EXPECT(t, find_get_entry(&wk.mapping, ours * RADIX_TREE_MAP_SIZE) == NULL);
	KTEST_EXPECT(t, is_shadow(find_get_entry(&wk.mapping, (ours + 1) * RADIX_TREE_MAP_SIZE)));
	wk_close(t);
	KTEST_EXPECT_LE(t, shadow_nodes(), before);
}

// ---- racing ----

static int evictor(void *)
{
	unsigned long round = 0;

	while (!kthread_should_stop()) {
		unsigned long index = (round * 7) % 200;
		struct page *page = read_mapping_page(&wk.mapping, index, NULL);

		if (!IS_ERR(page)) {
			put_page(page);
			lru_add_drain();
			wk_evict(index);
		}
		round++;
		cond_resched();
	}
	return 0;
}

// Another CPU reads and evicts pages while this one truncates and runs the shrinker: the
// mapping's shadow count stays the number of shadows its tree holds, and nothing is left at the
// end.
static void eviction_races_truncation_and_shrinker(struct ktest *t)
{
	struct shrink_control sc = { .gfp_mask = GFP_KERNEL, .nr_to_scan = 0, .nid = 0 };
	struct shrinker *s = &workingset_shadow_shrinker;
	unsigned long nodes = shadow_nodes();
	struct task_struct *task;

	KTEST_ASSERT(t, wk_open(t));
	task = kthread_run(evictor, NULL, "wk_evictor");
	KTEST_ASSERT(t, !IS_ERR(task));
	for (int i = 0; i < 200; i++) {
		truncate_inode_pages(&wk.mapping, (loff_t)((i * 13) % 200) << PAGE_SHIFT);
		sc.nr_to_scan = 4;
		s->scan_objects(s, &sc);
		cond_resched();
	}
	kthread_stop(task);

	void *entries[16];
	unsigned long indices[16], index = 0, shadows = 0;
	unsigned n;
	while ((n = find_get_entries(&wk.mapping, index, 16, entries, indices))) {
		for (unsigned i = 0; i < n; i++) {
			if (is_shadow(entries[i]))
				shadows++;
			else
				put_page((struct page *)entries[i]);
		}
		index = indices[n - 1] + 1;
	}
	KTEST_EXPECT_EQ(t, wk.mapping.nrshadows, shadows);
	wk_close(t);
	// The shrinker may have taken other mappings' nodes too, never added any.
	KTEST_EXPECT_LE(t, shadow_nodes(), nodes);
}

KTEST_SUITE(workingset, KTEST_CASE(refault_distance_decides_activation),
	    KTEST_CASE(second_use_activates),
	    KTEST_CASE(reclaim_leaves_shadows_and_refaults_activate),
	    KTEST_CASE(truncation_clears_shadows), KTEST_CASE(root_page_eviction_and_growth),
	    KTEST_CASE(shrinker_trims_shadow_nodes),
	    KTEST_CASE(eviction_races_truncation_and_shrinker));
