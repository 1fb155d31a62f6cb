// The LRU lists of the memory groups: a group's pages are listed on its own vectors and counted
// in its list sizes (memory.stat's list lines), they move with their charges when the task moves
// to a group that takes them along, an offline group's pages go to the vectors of the ancestor
// that lists them from then on, and a group's reclaim takes only pages of its own, anonymous
// ones only when its swappiness lets it. The scan counts of a vector follow the balance
// between the types that swappiness and the lists' recent use set.
#include <norvo/ktest.h>
#include <norvo/memcontrol.h>
#include <norvo/mm_inline.h>
#include <norvo/syscalls.h>
#include <norvo/string.h>
#include <norvo/kernel.h>
#include <norvo/delay.h>
#include <norvo/completion.h>
#include <norvo/fdtable.h>
#include <norvo/shmem_fs.h>
#include <norvo/file.h>
#include "swap_fixture.h"
#include "vmscan.h"
#include "memcg_test_fixture.h"

#define LRU_DIR "/ktest-memlru"

static struct mem_cgroup *lru_enter(struct ktest *t, const char *dir)
{
	return memcg_enter(t, dir, !strcmp(dir, LRU_DIR));
}

// Pages on the group's anonymous lists, all zones.
static unsigned long anon_listed(struct mem_cgroup *g)
{
	unsigned long n = 0;

	for (int z = 0; z < MAX_NR_ZONES; z++)
		n += g->nodeinfo[0]->zoneinfo[z].lru_size[LRU_INACTIVE_ANON] +
		     g->nodeinfo[0]->zoneinfo[z].lru_size[LRU_ACTIVE_ANON];
	return n;
}

// The value of a "name value" line of the group's memory.stat, or -1.
static long stat_line(const char *dir, const char *name)
{
	static char buf[4096];
	char path[96], key[48];
	snprintf(path, sizeof(path), "%s/memory.stat", dir);
	// A line break before the first line too: every name is looked for after one.
	long n = memcg_read(path, buf + 1, sizeof(buf) - 2);

	if (n <= 0)
		return -1;
	buf[0] = '\n';
	buf[n + 1] = 0;
	snprintf(key, sizeof(key), "\n%s ", name);
	const char *p = strstr(buf, key);

	return p ? (long)simple_strtoul(p + strlen(key), NULL, 10) : -1;
}

// Whether the page is linked on one of the lists of the vector, looked for under its lock.
static bool listed_on(struct page *page, struct lruvec *lruvec)
{
	struct zone *zone = lruvec_zone(lruvec);
	unsigned long flags;
	bool found = false;

	spin_lock_irqsave(&zone->lru_lock, flags);
	for (int lru = 0; lru < NR_LRU_LISTS && !found; lru++) {
		struct list_head *pos;

		list_for_each(pos, &lruvec->lists[lru])
			if (pos == &page->lru) {
				found = true;
				break;
			}
	}
	spin_unlock_irqrestore(&zone->lru_lock, flags);
	return found;
}

// Removal takes the group offline from a work item: until then its lists are its own.
static bool wait_offline(struct mem_cgroup *g)
{
	struct zone *last = &contig_page_data.node_zones[MAX_NR_ZONES - 1];

	for (int i = 0; i < 500; i++) {
		if (READ_ONCE(g->nodeinfo[0]->zoneinfo[MAX_NR_ZONES - 1].lru_reparented)) {
			// Its lists are handed over under the lock that saw the mark set.
			spin_lock_irq(&last->lru_lock);
			spin_unlock_irq(&last->lru_lock);
			return true;
		}
		msleep(10);
	}
	return false;
}

// How many of the n pages at addr are listed on g's vectors (the zone's own for the root).
static unsigned int on_group_lists(struct mem_cgroup *g, unsigned long addr, unsigned int n)
{
	unsigned int on = 0;

	for (unsigned int i = 0; i < n; i++) {
		struct page *page = user_page(addr + i * PAGE_SIZE);

		if (!page)
			continue;
		on += listed_on(page, mem_cgroup_zone_lruvec(page_zone(page), g));
		put_page(page);
	}
	return on;
}

// A group's faulted pages sit on its own lists, counted in its sizes and memory.stat; a move
// that takes charges along takes them to the new group's lists; removing that group (nested
// in a hierarchy) hands its lists to the parent, with the sizes, while the pages stay charged
// to it until they go.
static void lists_follow_the_charge(struct ktest *t)
{
	const unsigned int n = 24;
	struct mm_struct *mm;

	if (mem_cgroup_disabled())
		return;
	KTEST_ASSERT(t, memcg_mount(t, LRU_DIR));
	KTEST_ASSERT(t, memcg_dir(LRU_DIR "/p", true) == 0);
	KTEST_ASSERT(t, memcg_write(LRU_DIR "/p/memory.use_hierarchy", "1") == 1);
	struct mem_cgroup *a = lru_enter(t, LRU_DIR "/a");

	KTEST_ASSERT(t, a && a != root_mem_cgroup);
	mm = user_mm_enter();
	KTEST_ASSERT(t, mm);
	KTEST_ASSERT(t, anon_mmap(KT_ADDR, n * PAGE_SIZE, RW, PRIV) == (long)KT_ADDR);
	fill_pages(KT_ADDR, n, 0x6100);
	lru_add_drain_all();
	KTEST_EXPECT_EQ(t, on_group_lists(a, KT_ADDR, n), n);
	KTEST_EXPECT_EQ(t, on_group_lists(root_mem_cgroup, KT_ADDR, n), 0U);
	KTEST_EXPECT_EQ(t, anon_listed(a), (unsigned long)n);
	KTEST_EXPECT_EQ(t, stat_line(LRU_DIR "/a", "inactive_anon") +
				   stat_line(LRU_DIR "/a", "active_anon"),
			(long)n * 4096);

	KTEST_ASSERT(t, memcg_dir(LRU_DIR "/p/c", true) == 0);
	KTEST_ASSERT(t, memcg_write(LRU_DIR "/p/c/memory.move_charge_at_immigrate", "1") == 1);
	struct mem_cgroup *c = lru_enter(t, LRU_DIR "/p/c");
	struct mem_cgroup *p = mem_cgroup_from_css(c->css.parent);

	KTEST_EXPECT_EQ(t, on_group_lists(c, KT_ADDR, n), n);
	KTEST_EXPECT_EQ(t, on_group_lists(a, KT_ADDR, n), 0U);
	KTEST_EXPECT_EQ(t, anon_listed(a), 0UL);
	KTEST_EXPECT_EQ(t, anon_listed(c), (unsigned long)n);
	KTEST_EXPECT_EQ(t, stat_line(LRU_DIR "/p", "total_inactive_anon") +
				   stat_line(LRU_DIR "/p", "total_active_anon"),
			(long)n * 4096);
	KTEST_EXPECT_EQ(t, stat_line(LRU_DIR "/p", "inactive_anon") +
				   stat_line(LRU_DIR "/p", "active_anon"),
			0L);

	// Out of the group without its charges, and the group removed.
	css_get(&c->css);
	lru_enter(t, LRU_DIR);
	KTEST_EXPECT_EQ(t, memcg_dir(LRU_DIR "/p/c", false), 0L);
	KTEST_EXPECT(t, wait_offline(c));
	KTEST_EXPECT_EQ(t, on_group_lists(p, KT_ADDR, n), n);
	KTEST_EXPECT_EQ(t, anon_listed(c), 0UL);
	KTEST_EXPECT_EQ(t, anon_listed(p), (unsigned long)n);
	KTEST_EXPECT_EQ(t, stat_line(LRU_DIR "/p", "inactive_anon") +
				   stat_line(LRU_DIR "/p", "active_anon"),
			(long)n * 4096);
	struct page *page = user_page(KT_ADDR);

	KTEST_EXPECT(t, page && page->mem_cgroup == c);
	// A page taken off and put back returns to the parent's lists, not the removed group's.
	if (page && !isolate_lru_page(page)) {
		putback_lru_page(page);
		KTEST_EXPECT(t, listed_on(page, mem_cgroup_zone_lruvec(page_zone(page), p)));
		KTEST_EXPECT_EQ(t, anon_listed(p), (unsigned long)n);
	}
	if (page)
		put_page(page);
	user_mm_leave(mm);
	KTEST_EXPECT_EQ(t, anon_listed(p), 0UL);
	css_put(&c->css);
	KTEST_EXPECT_EQ(t, memcg_dir(LRU_DIR "/p", false), 0L);
	KTEST_EXPECT_EQ(t, memcg_dir(LRU_DIR "/a", false), 0L);
}

// Two groups' pages in one address space: reclaim of one swaps its own pages out and leaves
// every page of the other in memory, on its lists.
static void group_reclaim_keeps_to_the_group(struct ktest *t)
{
	const unsigned int n = 32;
	const unsigned long mine = KT_ADDR + n * PAGE_SIZE;
	struct mm_struct *mm;

	if (mem_cgroup_disabled())
		return;
	KTEST_ASSERT(t, memcg_mount(t, LRU_DIR));
	struct mem_cgroup *other = lru_enter(t, LRU_DIR "/other");

	KTEST_ASSERT(t, other && other != root_mem_cgroup);
	KTEST_ASSERT(t, kt_swap_setup(t, n, 0x6200, &mm) >= 0);
	struct mem_cgroup *g = lru_enter(t, LRU_DIR "/g");

	KTEST_ASSERT(t, anon_mmap(mine, n * PAGE_SIZE, RW, PRIV) == (long)mine);
	fill_pages(mine, n, 0x6300);
	lru_add_drain_all();
	KTEST_EXPECT_EQ(t, anon_listed(other), (unsigned long)n);
	KTEST_EXPECT_EQ(t, anon_listed(g), (unsigned long)n);
	for (int pass = 0; pass < 8 && resident(mine, n); pass++)
		try_to_free_mem_cgroup_pages(g, n, GFP_KERNEL, true);
	KTEST_EXPECT_EQ(t, resident(mine, n), 0U);
	KTEST_EXPECT_EQ(t, resident(KT_ADDR, n), n);
	KTEST_EXPECT_EQ(t, on_group_lists(other, KT_ADDR, n), n);
	KTEST_EXPECT_EQ(t, anon_listed(other), (unsigned long)n);
	for (unsigned int i = 0; i < n; i++)
		KTEST_EXPECT_EQ(t, get_user_u32(mine + i * PAGE_SIZE), 0x6300U + i * 1000);
	KTEST_EXPECT_EQ(t, resident(mine, n), n);

	// Swappiness 0: the group's anonymous pages are never scanned, not even at the last
	// priority, and nothing else of it is there to free.
	KTEST_ASSERT(t, memcg_write(LRU_DIR "/g/memory.swappiness", "0") == 1);
	lru_add_drain_all();
	KTEST_EXPECT_EQ(t, try_to_free_mem_cgroup_pages(g, n, GFP_KERNEL, true), 0UL);
	KTEST_EXPECT_EQ(t, resident(mine, n), n);
	KTEST_ASSERT(t, memcg_write(LRU_DIR "/g/memory.swappiness", "100") == 3);
	for (int pass = 0; pass < 8 && resident(mine, n); pass++)
		try_to_free_mem_cgroup_pages(g, n, GFP_KERNEL, true);
	KTEST_EXPECT_EQ(t, resident(mine, n), 0U);
	KTEST_EXPECT_EQ(t, resident(KT_ADDR, n), n);
	user_mm_leave(mm);
	KTEST_EXPECT_EQ(t, swapoff_disk(0), 0L);
	lru_enter(t, LRU_DIR);
	KTEST_EXPECT_EQ(t, memcg_dir(LRU_DIR "/g", false), 0L);
	KTEST_EXPECT_EQ(t, memcg_dir(LRU_DIR "/other", false), 0L);
}

// A vector of a zone with list sizes and recent use of the case's own: the sizes are read from
// the part that holds the vector, as for a group's.
static void scan_counts_follow_the_balance(struct ktest *t)
{
	enum { IA, AA, IF, AF };
	static const struct {
		const char *what;
		bool group, may_swap;
		int swappiness, priority;
		unsigned long size[4], scanned[2], rotated[2];
		unsigned long want[4];
	} cases[] = {
		{ "group, swappiness 0, last priority", true, true, 0, 0, { 100, 100, 100, 100 },
		  {}, {}, { 0, 0, 100, 100 } },
		{ "group, last priority", true, true, 60, 0, { 100, 100, 100, 100 }, {}, {},
		  { 100, 100, 100, 100 } },
		{ "group, no swapping", true, false, 100, 0, { 100, 100, 100, 100 }, {}, {},
		  { 0, 0, 100, 100 } },
		{ "enough inactive file", false, true, 100, 2, { 400, 400, 400, 100 }, {}, {},
		  { 0, 0, 100, 25 } },
		{ "swappiness 0", false, true, 0, 2, { 400, 400, 100, 300 }, {}, {},
		  { 0, 0, 24, 74 } },
		{ "swappiness 100", false, true, 100, 2, { 400, 400, 100, 300 }, {}, {},
		  { 49, 49, 12, 37 } },
		// Anonymous pages found in use on the last passes weigh against scanning them.
		{ "anon rotated", false, true, 100, 2, { 400, 400, 100, 300 }, { 99, 99 }, { 49, 0 },
		  { 1, 1, 24, 73 } },
		// Too small for the priority: a group's reclaim scans a batch at most anyway.
		{ "group, tiny", true, true, 60, 12, { 3, 0, 5, 0 }, {}, {}, { 0, 0, 5, 0 } },
		{ "tiny", false, true, 60, 12, { 3, 0, 5, 0 }, {}, {}, { 0, 0, 0, 0 } },
	};
	static struct mem_cgroup_per_zone mz;
	struct zone *zone = &contig_page_data.node_zones[ZONE_NORMAL];
	struct mm_struct *mm;

	if (mem_cgroup_disabled())
		return;
	// Free swap, which the anonymous lists need to be scanned at all.
	KTEST_ASSERT(t, kt_swap_setup(t, 1, 0x6400, &mm) >= 0);
	for (const auto &c : cases) {
		struct scan_control sc = {};
		unsigned long nr[NR_EVICTABLE_LRU], lru_pages;

		memset(&mz, 0, sizeof(mz));
		lruvec_init(&mz.lruvec);
		mz.lruvec.zone = zone;
		mz.memcg = root_mem_cgroup;
		memcpy(mz.lru_size, c.size, sizeof(c.size));
		memcpy(mz.lruvec.reclaim_stat.recent_scanned, c.scanned, sizeof(c.scanned));
		memcpy(mz.lruvec.reclaim_stat.recent_rotated, c.rotated, sizeof(c.rotated));
		sc.gfp_mask = GFP_KERNEL;
		sc.priority = c.priority;
		sc.may_unmap = 1;
		sc.may_swap = c.may_swap;
		sc.target_mem_cgroup = c.group ? root_mem_cgroup : nullptr;
		get_scan_count(&mz.lruvec, c.swappiness, &sc, nr, &lru_pages);
		for (int l = 0; l < NR_EVICTABLE_LRU; l++)
			KTEST_EXPECT_MSG(t, nr[l] == c.want[l], "%s: list %d scans %lu, not %lu",
					 c.what, l, nr[l], c.want[l]);
	}
	user_mm_leave(mm);
	KTEST_EXPECT_EQ(t, swapoff_disk(0), 0L);
}


// ---- references seen by a group's reclaim ---------------------------------------------------

#define REF_FILE "/ktest-memref"
static constexpr unsigned long REF_AT = 0x31000000;

// A process of its own mapping the file's first page shared and reading it, then waiting until
// told to read it again or to go.
struct ref_user {
	struct file *file;
	struct completion ready, go;
	bool again, done;
};

static int ref_user_fn(void *arg)
{
	struct ref_user *u = (struct ref_user *)arg;
	struct mm_struct *mm = user_mm_enter();

	if (mm && vm_mmap(u->file, REF_AT, PAGE_SIZE, PROT_READ, MAP_SHARED | MAP_FIXED, 0) ==
			  REF_AT)
		get_user_u32(REF_AT);
	for (;;) {
		complete(&u->ready);
		wait_for_completion(&u->go);
		if (READ_ONCE(u->done))
			break;
		get_user_u32(REF_AT);
	}
	do_exit(0);
}

static void ref_user_step(struct ref_user *u, bool done)
{
	reinit_completion(&u->ready);
	WRITE_ONCE(u->done, done);
	complete(&u->go);
	if (!done)
		wait_for_completion(&u->ready);
}

// A file page mapped by an address space of the group and by one of another group: the group's
// reclaim counts and clears only its own mapping's reference, the other group's stays for its
// own reclaim and for global reclaim, which sees both.
static void group_reclaim_sees_only_its_references(struct ktest *t)
{
	KTEST_BIG(char, data, PAGE_SIZE + 1);
	struct ref_user u = {};
	unsigned long vm_flags;
	int status = -1;

	if (mem_cgroup_disabled())
		return;
	KTEST_ASSERT(t, memcg_mount(t, LRU_DIR));
	KTEST_ASSERT(t, ktest_make_file(REF_FILE) == 0);
	memset(data, 'r', PAGE_SIZE);
	KTEST_ASSERT(t, memcg_write(REF_FILE, data) == (long)PAGE_SIZE);
	mm_segment_t fs = get_fs();

	set_fs(KERNEL_DS);
	long fd = sys_open(ktest_user_str(REF_FILE), O_RDONLY, 0);

	set_fs(fs);
	KTEST_ASSERT(t, fd >= 0);
	u.file = fget((unsigned int)fd);
	init_completion(&u.ready);
	init_completion(&u.go);
	struct mem_cgroup *other = lru_enter(t, LRU_DIR "/other");

	// Started here, the other process is of this group.
	pid_t pid = kernel_thread(ref_user_fn, &u, SIGCHLD);

	KTEST_ASSERT(t, pid > 0);
	wait_for_completion(&u.ready);
	struct mem_cgroup *g = lru_enter(t, LRU_DIR "/g");
	struct mm_struct *mm = user_mm_enter();

	KTEST_ASSERT(t, mm && g != other && g != root_mem_cgroup);
	KTEST_EXPECT_EQ(t, (long)vm_mmap(u.file, REF_AT, PAGE_SIZE, PROT_READ,
					 MAP_SHARED | MAP_FIXED, 0), (long)REF_AT);
	KTEST_EXPECT_EQ(t, get_user_u32(REF_AT), 0x72727272U);
	struct page *page = find_get_page(u.file->f_mapping, 0);

	KTEST_ASSERT(t, page);
	KTEST_EXPECT_EQ(t, page_mapcount(page), 2);
	static const struct {
		bool mine, others; // who reads the page before the look
		int which;	   // 0 the group, 1 the other group, 2 global
		int want;
	} steps[] = {
		{ false, false, 0, 1 }, { false, false, 0, 0 }, { false, false, 2, 1 },
		{ false, false, 2, 0 }, { true, false, 1, 0 },	{ false, false, 0, 1 },
		{ false, true, 0, 0 },	{ false, false, 1, 1 }, { true, true, 2, 2 },
	};
	for (unsigned int i = 0; i < ARRAY_SIZE(steps); i++) {
		const auto &s = steps[i];
		struct mem_cgroup *const target[] = { g, other, nullptr };

		if (s.mine)
			get_user_u32(REF_AT);
		if (s.others)
			ref_user_step(&u, false);
		int got = page_referenced(page, 0, target[s.which], &vm_flags);

		KTEST_EXPECT_MSG(t, got == s.want, "step %u: %d references, not %d", i, got, s.want);
	}
	put_page(page);
	user_mm_leave(mm);
	ref_user_step(&u, true);
	KTEST_EXPECT_EQ(t, kernel_wait4(pid, ktest_user_ptr(&status), 0, NULL), pid);
	fput(u.file);
	ktest_close_now(fd);
	lru_enter(t, LRU_DIR);
	set_fs(KERNEL_DS);
	sys_unlink(ktest_user_str(REF_FILE));
	set_fs(fs);
	KTEST_EXPECT_EQ(t, memcg_dir(LRU_DIR "/g", false), 0L);
	KTEST_EXPECT_EQ(t, memcg_dir(LRU_DIR "/other", false), 0L);
}

// A tmpfs page read back from swap before its use is listed already, with no group (the root's
// vector): the charge at its use moves it onto the group's vector. Left where it was, the page
// would be taken off the group's lists it was never counted on, and the counts of a small list
// would wrap to a size reclaim never finishes scanning.
static void swapped_in_file_pages_join_the_group_lists(struct ktest *t)
{
	const unsigned int n = 4;

	if (mem_cgroup_disabled())
		return;
	KTEST_ASSERT(t, memcg_mount(t, LRU_DIR));
	struct mem_cgroup *g = lru_enter(t, LRU_DIR "/g");

	KTEST_ASSERT(t, g && g != root_mem_cgroup);
	KTEST_ASSERT(t, disks_ready(t) && area_up(t, 0, 0) >= 0);
	struct mm_struct *mm = user_mm_enter();

	KTEST_ASSERT(t, mm);
	KTEST_ASSERT(t, anon_mmap(KT_ADDR, n * PAGE_SIZE, RW, MAP_SHARED | MAP_FIXED) ==
				(long)KT_ADDR);
	fill_pages(KT_ADDR, n, 0x6600);
	lru_add_drain_all();
	struct file *file = find_vma(mm, KT_ADDR)->vm_file;
	struct address_space *mapping = file->f_mapping;
	struct shmem_inode_info *info = SHMEM_I(file_inode(file));

	for (int pass = 0; pass < 16 && READ_ONCE(info->swapped) < n; pass++)
		try_to_free_mem_cgroup_pages(g, n, GFP_KERNEL, true);
	KTEST_EXPECT_EQ(t, READ_ONCE(info->swapped), (unsigned long)n);
	// Read ahead of the faults, and listed.
	for (unsigned int i = 0; i < n; i++) {
		spin_lock_irq(&mapping->tree_lock);
		void *entry = radix_tree_lookup(&mapping->page_tree, i);

		spin_unlock_irq(&mapping->tree_lock);
		if (!radix_tree_exceptional_entry(entry))
			continue;
		const swp_entry_t e = { (unsigned long)entry >> RADIX_TREE_EXCEPTIONAL_SHIFT };
		struct page *page = read_swap_cache_async(e, GFP_HIGHUSER_MOVABLE, NULL, 0);

		KTEST_EXPECT(t, page);
		if (!page)
			continue;
		lock_page(page); // the read is done
		unlock_page(page);
		put_page(page);
	}
	lru_add_drain_all();
	for (unsigned int i = 0; i < n; i++)
		KTEST_EXPECT_EQ(t, get_user_u32(KT_ADDR + i * PAGE_SIZE), 0x6600U + i * 1000);
	KTEST_EXPECT_EQ(t, on_group_lists(g, KT_ADDR, n), n);
	KTEST_EXPECT_EQ(t, on_group_lists(root_mem_cgroup, KT_ADDR, n), 0U);
	// Counted where they are: reclaim takes them all again from the group's lists.
	for (int pass = 0; pass < 16 && READ_ONCE(info->swapped) < n; pass++)
		try_to_free_mem_cgroup_pages(g, n, GFP_KERNEL, true);
	KTEST_EXPECT_EQ(t, READ_ONCE(info->swapped), (unsigned long)n);
	user_mm_leave(mm);
	flush_delayed_fput();
	KTEST_EXPECT_EQ(t, swapoff_disk(0), 0L);
	lru_enter(t, LRU_DIR);
	KTEST_EXPECT_EQ(t, memcg_dir(LRU_DIR "/g", false), 0L);
}

KTEST_SUITE(memcg_lru, KTEST_CASE(lists_follow_the_charge),
	    KTEST_CASE(group_reclaim_keeps_to_the_group), KTEST_CASE(scan_counts_follow_the_balance),
	    KTEST_CASE(group_reclaim_sees_only_its_references),
	    KTEST_CASE(swapped_in_file_pages_join_the_group_lists));
