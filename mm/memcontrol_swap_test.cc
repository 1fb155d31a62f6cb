// Swap accounting of the memory controller on the memory disks: the owner map of each area (made
// at activation only with accounting on, one 16-bit record a slot), the memory-plus-swap charge
// following a page out to its slot and back, a removed owner's slot charged to the faulting
// group, slots moving with a migrating task, and a group's own reclaim swapping its pages out
// when they pass its limit. Without accounting (no "swapaccount=1") the map and the memsw files
// do not exist and swap-out leaves every counter but memory alone.
//
// The per-CPU charge cache holds batches charged to both counters alike, so what a group's
// slots hold is read as the difference of its memsw and memory counts.
#include <norvo/ktest.h>
#include <norvo/memcontrol.h>
#include <norvo/swap_cgroup.h>
#include <norvo/syscalls.h>
#include <norvo/string.h>
#include <norvo/kernel.h>
#include "swap_fixture.h"
#include "memcg_test_fixture.h"

#define MSW_DIR "/ktest-memsw"

// A child group of the mount, with the running task moved in: the group, or null.
static struct mem_cgroup *msw_enter(struct ktest *t, const char *dir)
{
	struct mem_cgroup *g = memcg_enter(t, dir, false);

	KTEST_EXPECT(t, g && g != root_mem_cgroup);
	return g != root_mem_cgroup ? g : nullptr;
}

static void msw_leave(void)
{
	char pid[16];

	snprintf(pid, sizeof(pid), "%d", task_tgid_vnr(current));
	memcg_write(MSW_DIR "/tasks", pid);
}

static long slot_pages(struct mem_cgroup *g)
{
	return (long)page_counter_read(&g->memsw) - (long)page_counter_read(&g->memory);
}

static swp_entry_t entry_at(struct mm_struct *mm, unsigned long addr)
{
	spinlock_t *ptl;
	pte_t *pte = kt_pte(mm, addr, &ptl);
	swp_entry_t e = { 0 };

	if (!pte)
		return e;
	if (is_swap_pte(*pte))
		e = pte_to_swp_entry(*pte);
	kt_pte_done(pte, ptl);
	return e;
}

// The pages of [KT_ADDR, + n pages) whose slots record owner id.
static unsigned int owned_slots(struct mm_struct *mm, unsigned int n, unsigned short id)
{
	unsigned int owned = 0;

	for (unsigned int i = 0; i < n; i++) {
		swp_entry_t e = entry_at(mm, KT_ADDR + i * PAGE_SIZE);

		owned += e.val && lookup_swap_cgroup_id(e) == id;
	}
	return owned;
}

static unsigned short id_of(struct mem_cgroup *g) { return (unsigned short)g->css.id; }

static struct mem_cgroup *group_at(struct mm_struct *mm, unsigned long addr)
{
	struct page *page = follow_page_mask(find_vma(mm, addr), addr, 0);

	return page ? page->mem_cgroup : nullptr;
}

// The running task in group dir with a fresh address space whose n pages, filled from seed,
// are all out on an area of disk 0: the group, or null with the failure reported.
static struct mem_cgroup *swapped_out_group(struct ktest *t, const char *dir, unsigned int n,
					    u32 seed, struct mm_struct **mm)
{
	*mm = nullptr;
	if (!memcg_mount(t, MSW_DIR))
		return nullptr;
	struct mem_cgroup *g = msw_enter(t, dir);

	if (!g || kt_swap_setup(t, n, seed, mm) < 0)
		return nullptr;
	reclaim_range(*mm, n);
	KTEST_EXPECT_EQ(t, swapents(*mm), (long)n);
	return swapents(*mm) == (long)n ? g : nullptr;
}

// A map is one page per 2048 slots, made at activation and gone at deactivation; its records
// change one slot at a time, and a compare-exchange against the wrong owner changes nothing.
static void owner_map_per_area(struct ktest *t)
{
	static const struct {
		u32 last_page;
		unsigned long map_pages; // with accounting on
	} cases[] = { { 1023, 1 }, { 2047, 1 }, { 2048, 2 }, { 4097, 3 } };

	KTEST_ASSERT(t, disks_ready(t));
	for (const auto &c : cases) {
		struct header_spec h = good;

		h.last_page = c.last_page;
		KTEST_ASSERT(t, write_header(0, h) == 0);
		KTEST_ASSERT(t, swapon_disk(0, 0) == 0);
		int type = area_up_type(0);

		KTEST_ASSERT(t, type >= 0);
		KTEST_EXPECT_MSG(t, swap_cgroup_map_length(type) == (do_swap_account ? c.map_pages : 0),
				 "%u pages: map of %lu", c.last_page + 1, swap_cgroup_map_length(type));
		if (do_swap_account) {
			const unsigned long last = c.last_page;
			swp_entry_t a = swp_entry((unsigned long)type, last),
				    b = swp_entry((unsigned long)type, last - 1);

			KTEST_EXPECT_EQ(t, swap_cgroup_record(a, 5), 0);
			KTEST_EXPECT_EQ(t, lookup_swap_cgroup_id(a), 5);
			KTEST_EXPECT_EQ(t, lookup_swap_cgroup_id(b), 0);
			KTEST_EXPECT_EQ(t, swap_cgroup_cmpxchg(a, 4, 7), 0);
			KTEST_EXPECT_EQ(t, lookup_swap_cgroup_id(a), 5);
			KTEST_EXPECT_EQ(t, swap_cgroup_cmpxchg(a, 5, 7), 5);
			KTEST_EXPECT_EQ(t, lookup_swap_cgroup_id(a), 7);
			KTEST_EXPECT_EQ(t, swap_cgroup_record(a, 0), 7);
		}
		KTEST_EXPECT_EQ(t, swapoff_disk(0), 0L);
		KTEST_EXPECT_EQ(t, swap_cgroup_map_length(type), 0UL);
	}
}

// Swap-out hands each page's charge to its slot: memory drops, memory plus swap stays, the
// slot records the group. A fault brings one page back charged once, the slot's charge
// released; unmapping frees the rest with their charges.
static void charge_follows_page_to_slot_and_back(struct ktest *t)
{
	const unsigned int n = 16;
	struct mm_struct *mm;
	char stat[2048];

	if (mem_cgroup_disabled()) {
		KTEST_EXPECT(t, !do_swap_account);
		return;
	}
	KTEST_ASSERT(t, memcg_mount(t, MSW_DIR));
	struct mem_cgroup *g = msw_enter(t, MSW_DIR "/g");

	KTEST_ASSERT(t, g);
	// The files come with accounting only.
	static const char *const files[] = { "usage_in_bytes", "max_usage_in_bytes",
					     "limit_in_bytes", "failcnt" };
	for (const char *f : files) {
		char path[96];

		snprintf(path, sizeof(path), MSW_DIR "/g/memory.memsw.%s", f);
		KTEST_EXPECT_MSG(t, !!ktest_mode_of(path) == !!do_swap_account, "%s: mode %o", f,
				 ktest_mode_of(path));
	}
	if (do_swap_account) {
		KTEST_EXPECT(t, memcg_read(MSW_DIR "/g/memory.memsw.limit_in_bytes", stat,
					 sizeof(stat)) > 0 &&
					!strcmp(stat, "8796093018112\n"));
		KTEST_EXPECT_EQ(t, ktest_mode_of(MSW_DIR "/g/memory.memsw.usage_in_bytes") & 0777,
				0444U);
	}
	int type = kt_swap_setup(t, n, 0x5100, &mm);

	KTEST_ASSERT(t, type >= 0);
	KTEST_EXPECT_EQ(t, slot_pages(g), do_swap_account ? 0L : -(long)page_counter_read(&g->memory));
	const unsigned long memory0 = page_counter_read(&g->memory);

	reclaim_range(mm, n);
	KTEST_ASSERT(t, swapents(mm) == (long)n);
	if (!do_swap_account) {
		// The pages left the swap cache charged and were uncharged as they were freed.
		KTEST_EXPECT_EQ(t, page_counter_read(&g->memsw), 0UL);
		KTEST_EXPECT_EQ(t, page_counter_read(&g->memory), memory0 - n);
		KTEST_EXPECT_EQ(t, mem_cgroup_read_stat(g, MEM_CGROUP_STAT_SWAP), 0L);
		KTEST_EXPECT(t, memcg_read(MSW_DIR "/g/memory.stat", stat, sizeof(stat)) > 0 &&
					!strstr(stat, "swap"));
		// A page read back is the faulting group's again.
		KTEST_EXPECT_EQ(t, get_user_u32(KT_ADDR), 0x5100U);
		KTEST_EXPECT(t, group_at(mm, KT_ADDR) == g);
		KTEST_EXPECT_EQ(t, mem_cgroup_read_stat(g, MEM_CGROUP_STAT_RSS), 1L);
		goto out;
	}
	KTEST_EXPECT_EQ(t, page_counter_read(&g->memory), memory0 - n);
	KTEST_EXPECT_EQ(t, slot_pages(g), (long)n);
	KTEST_EXPECT_EQ(t, mem_cgroup_read_stat(g, MEM_CGROUP_STAT_SWAP), (long)n);
	KTEST_EXPECT_EQ(t, mem_cgroup_read_stat(g, MEM_CGROUP_STAT_RSS), 0L);
	KTEST_EXPECT_EQ(t, owned_slots(mm, n, id_of(g)), n);
	KTEST_EXPECT(t, memcg_read(MSW_DIR "/g/memory.stat", stat, sizeof(stat)) > 0 &&
				strstr(stat, "\nswap 65536\n") && strstr(stat, "\ntotal_swap 65536\n") &&
				strstr(stat, "\nhierarchical_memsw_limit 8796093018112\n"));

	{
		swp_entry_t first = entry_at(mm, KT_ADDR);

		KTEST_EXPECT_EQ(t, get_user_u32(KT_ADDR), 0x5100U);
		KTEST_EXPECT(t, group_at(mm, KT_ADDR) == g);
		// Charged once: the slot, still holding the data, gave its charge up.
		KTEST_EXPECT_EQ(t, slot_pages(g), (long)n - 1);
		KTEST_EXPECT_EQ(t, mem_cgroup_read_stat(g, MEM_CGROUP_STAT_SWAP), (long)n - 1);
		KTEST_EXPECT_EQ(t, mem_cgroup_read_stat(g, MEM_CGROUP_STAT_RSS), 1L);
		KTEST_EXPECT_EQ(t, lookup_swap_cgroup_id(first), 0);
	}
	KTEST_EXPECT_EQ(t, sys_munmap(KT_ADDR + PAGE_SIZE, (n - 1) * PAGE_SIZE), 0L);
	KTEST_EXPECT_EQ(t, slot_pages(g), 0L);
	KTEST_EXPECT_EQ(t, mem_cgroup_read_stat(g, MEM_CGROUP_STAT_SWAP), 0L);
out:
	user_mm_leave(mm);
	KTEST_EXPECT_EQ(t, swapoff_disk(0), 0L);
	msw_leave();
	KTEST_EXPECT_EQ(t, memcg_dir(MSW_DIR "/g", false), 0L);
}

// Deactivation brings the pages back charged to the group that owns their slots (the group
// of their address space without accounting), as faults would.
static void swapoff_charges_the_owner(struct ktest *t)
{
	const unsigned int n = 8;
	struct mm_struct *mm;

	if (mem_cgroup_disabled())
		return;
	struct mem_cgroup *g = swapped_out_group(t, MSW_DIR "/g", n, 0x5500, &mm);

	KTEST_ASSERT(t, g);
	KTEST_EXPECT_EQ(t, mem_cgroup_read_stat(g, MEM_CGROUP_STAT_RSS), 0L);
	KTEST_EXPECT_EQ(t, swapoff_disk(0), 0L);
	KTEST_EXPECT_EQ(t, swapents(mm), 0L);
	KTEST_EXPECT_EQ(t, mem_cgroup_read_stat(g, MEM_CGROUP_STAT_RSS), (long)n);
	KTEST_EXPECT_EQ(t, mem_cgroup_read_stat(g, MEM_CGROUP_STAT_SWAP), 0L);
	if (do_swap_account)
		KTEST_EXPECT_EQ(t, slot_pages(g), 0L);
	for (unsigned int i = 0; i < n; i++)
		KTEST_EXPECT_MSG(t, group_at(mm, KT_ADDR + i * PAGE_SIZE) == g, "page %u", i);
	KTEST_EXPECT(t, pages_hold(mm, KT_ADDR, n, 0x5500));
	user_mm_leave(mm);
	msw_leave();
	KTEST_EXPECT_EQ(t, memcg_dir(MSW_DIR "/g", false), 0L);
}

// A slot whose owner was removed (kept as a record by its reference) is charged on swap-in to
// the group of the faulting task, and the removed owner's charge goes.
static void removed_owner_charges_faulting_group(struct ktest *t)
{
	const unsigned int n = 4;
	struct mm_struct *mm;

	if (!do_swap_account)
		return;
	struct mem_cgroup *g = swapped_out_group(t, MSW_DIR "/g", n, 0x5200, &mm);

	KTEST_ASSERT(t, g);
	css_get(&g->css); // to read the removed group's counters
	struct mem_cgroup *h = msw_enter(t, MSW_DIR "/h");

	KTEST_ASSERT(t, h);
	KTEST_EXPECT_EQ(t, memcg_dir(MSW_DIR "/g", false), 0L);
	KTEST_EXPECT_EQ(t, slot_pages(g), (long)n);
	for (unsigned int i = 0; i < n; i++)
		KTEST_EXPECT_EQ(t, get_user_u32(KT_ADDR + i * PAGE_SIZE), 0x5200U + i * 1000);
	KTEST_EXPECT_EQ(t, slot_pages(g), 0L);
	KTEST_EXPECT_EQ(t, mem_cgroup_read_stat(h, MEM_CGROUP_STAT_RSS), (long)n);
	KTEST_EXPECT(t, group_at(mm, KT_ADDR) == h);
	css_put(&g->css);
	user_mm_leave(mm);
	KTEST_EXPECT_EQ(t, swapoff_disk(0), 0L);
	msw_leave();
	KTEST_EXPECT_EQ(t, memcg_dir(MSW_DIR "/h", false), 0L);
}

// A task moving to a group that takes anonymous charges along brings its slots: their records
// name the new group, whose memory plus swap now holds them, and the old group's is freed.
static void slots_move_with_the_task(struct ktest *t)
{
	const unsigned int n = 8;
	struct mm_struct *mm;

	if (!do_swap_account)
		return;
	struct mem_cgroup *from = swapped_out_group(t, MSW_DIR "/from", n, 0x5300, &mm);

	KTEST_ASSERT(t, from);
	KTEST_ASSERT(t, memcg_dir(MSW_DIR "/to", true) == 0);
	KTEST_ASSERT(t, memcg_write(MSW_DIR "/to/memory.move_charge_at_immigrate", "1") == 1);
	KTEST_EXPECT_EQ(t, slot_pages(from), (long)n);
	struct mem_cgroup *to = msw_enter(t, MSW_DIR "/to");

	KTEST_ASSERT(t, to);
	KTEST_EXPECT_EQ(t, owned_slots(mm, n, id_of(to)), n);
	KTEST_EXPECT_EQ(t, slot_pages(from), 0L);
	KTEST_EXPECT_EQ(t, slot_pages(to), (long)n);
	KTEST_EXPECT_EQ(t, mem_cgroup_read_stat(from, MEM_CGROUP_STAT_SWAP), 0L);
	KTEST_EXPECT_EQ(t, mem_cgroup_read_stat(to, MEM_CGROUP_STAT_SWAP), (long)n);
	user_mm_leave(mm);
	KTEST_EXPECT_EQ(t, slot_pages(to), 0L);
	KTEST_EXPECT_EQ(t, swapoff_disk(0), 0L);
	msw_leave();
	KTEST_EXPECT_EQ(t, memcg_dir(MSW_DIR "/from", false), 0L);
	KTEST_EXPECT_EQ(t, memcg_dir(MSW_DIR "/to", false), 0L);
}

// Faults past a group's limit make the group's own reclaim swap its pages out: the group stays
// within its limit, its data comes back whole, and its slots hold the rest of its charge.
static void group_reclaim_swaps_past_the_limit(struct ktest *t)
{
	const unsigned int limit = 64, n = 160;
	struct mm_struct *mm;

	if (mem_cgroup_disabled())
		return;
	KTEST_ASSERT(t, memcg_mount(t, MSW_DIR));
	struct mem_cgroup *g = msw_enter(t, MSW_DIR "/g");

	KTEST_ASSERT(t, g);
	KTEST_ASSERT(t, memcg_write(MSW_DIR "/g/memory.limit_in_bytes", "256k") == 4);
	int type = kt_swap_setup(t, n, 0x5400, &mm);

	KTEST_ASSERT(t, type >= 0);
	KTEST_EXPECT(t, page_counter_read(&g->memory) <= limit);
	KTEST_EXPECT_MSG(t, swapents(mm) >= (long)(n - limit), "%ld out", swapents(mm));
	if (do_swap_account)
		KTEST_EXPECT_MSG(t, slot_pages(g) >= (long)(n - limit), "slots hold %ld",
				 slot_pages(g));
	for (unsigned int i = 0; i < n; i++)
		if (get_user_u32(KT_ADDR + i * PAGE_SIZE + 512) != 0x5400U + i * 1000 + 512) {
			KTEST_EXPECT_MSG(t, false, "page %u lost its data", i);
			break;
		}
	KTEST_EXPECT(t, page_counter_read(&g->memory) <= limit);
	user_mm_leave(mm);
	if (do_swap_account)
		KTEST_EXPECT_EQ(t, slot_pages(g), 0L);
	KTEST_EXPECT_EQ(t, swapoff_disk(0), 0L);
	msw_leave();
	KTEST_EXPECT_EQ(t, memcg_dir(MSW_DIR "/g", false), 0L);
}

KTEST_SUITE(memcg_swap, KTEST_CASE(owner_map_per_area),
	    KTEST_CASE(charge_follows_page_to_slot_and_back), KTEST_CASE(swapoff_charges_the_owner),
	    KTEST_CASE(removed_owner_charges_faulting_group), KTEST_CASE(slots_move_with_the_task),
	    KTEST_CASE(group_reclaim_swaps_past_the_limit));
