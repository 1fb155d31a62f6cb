// Tests of page migration: user pages move to new frames in every mode with their data and
// mappings, pages that cannot move stay where they were, and migration entries survive fork,
// protection changes and unmapping while a page is on its way.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/mm.h>
#include <norvo/mman.h>
#include <norvo/migrate.h>
#include <norvo/swap.h>
#include <norvo/swapops.h>
#include <norvo/rmap.h>
#include <norvo/pagemap.h>
#include <norvo/highmem.h>
#include <norvo/vmstat.h>
#include <norvo/syscalls.h>
#include <norvo/kthread.h>
#include <norvo/completion.h>
#include <norvo/delay.h>
#include <norvo/err.h>
#include <norvo/shmem_fs.h>
#include <norvo/backing-dev.h>
#include <norvo/file.h>
#include <asm/pgtable.h>
#include "user_mm_fixture.h"

namespace {

const unsigned long BASE = 0x10000000;
// How migration unmaps a page: migration entries, whatever the locks and accessed bits say.
const enum ttu_flags MIGRATION_TTU =
	(enum ttu_flags)(TTU_MIGRATION | TTU_IGNORE_MLOCK | TTU_IGNORE_ACCESS);

struct page *new_target(struct page *page, unsigned long private_, int **result)
{
	(void)page;
	(void)result;
	(*(int *)private_)++;
	return alloc_page(GFP_HIGHUSER_MOVABLE);
}

// A target in another zone than the page's: a count that moves with the page must leave both
// zones' figures as they were once the page has gone.
struct page *target_elsewhere(struct page *page, unsigned long private_, int **result)
{
	(void)result;
	(*(int *)private_)++;
	if (page_zonenum(page) != ZONE_DMA)
		return alloc_page(GFP_KERNEL | GFP_DMA);
	return alloc_page(GFP_HIGHUSER_MOVABLE);
}

// Isolates the page mapped at addr onto list, as compaction would.
bool isolate_user_page(unsigned long addr, struct list_head *list)
{
	struct page *page = user_page(addr);
	bool ok;

	if (!page)
		return false;
	ok = isolate_for_migration(page, list);
	put_page(page);
	return ok;
}

unsigned long events(enum vm_event_item item)
{
	unsigned long ev[NR_VM_EVENT_ITEMS];

	all_vm_events(ev);
	return ev[item];
}

} // namespace

// Anonymous pages, private and copy-on-write shared with a child, move in every mode: the new
// frame holds the data, every mapping points at it, and the old frame is given back.
static void pages_move_in_every_mode(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	static const struct {
		enum migrate_mode mode;
		bool forked;
	} cases[] = {
		{ MIGRATE_ASYNC, false }, { MIGRATE_SYNC_LIGHT, false }, { MIGRATE_SYNC, false },
		{ MIGRATE_ASYNC, true }, { MIGRATE_SYNC, true },
	};

	ktest_mem_take(&before);
	struct mm_struct *mm = user_mm_enter();
	KTEST_ASSERT(t, mm);
	for (const auto &c : cases) {
		LIST_HEAD(list);
		unsigned long success = events(PGMIGRATE_SUCCESS);
		int targets = 0;
		struct page *page;
		struct mm_struct *child = NULL;
		unsigned long old_pfn;

		KTEST_ASSERT(t, anon_mmap(BASE, PAGE_SIZE, RW, PRIV) == (long)BASE);
		KTEST_EXPECT_EQ(t, put_user_u32(BASE + 8, 0xc0ffee00 + c.mode), 0);
		if (c.forked) {
			child = dup_mm(current);
			KTEST_ASSERT(t, child);
		}
		page = user_page(BASE);
		KTEST_ASSERT(t, page);
		old_pfn = page_to_pfn(page);
		KTEST_EXPECT_EQ(t, page_mapcount(page), c.forked ? 2 : 1);
		put_page(page);
		KTEST_ASSERT(t, isolate_user_page(BASE, &list));
		KTEST_EXPECT_EQ(t, migrate_pages(&list, new_target, NULL, (unsigned long)&targets,
						 c.mode, MR_SYSCALL), 0);
		KTEST_EXPECT(t, list_empty(&list));
		KTEST_EXPECT_EQ(t, targets, 1);
		KTEST_EXPECT_EQ(t, events(PGMIGRATE_SUCCESS) - success, 1UL);
		page = user_page(BASE);
		KTEST_ASSERT(t, page);
		KTEST_EXPECT_NE(t, page_to_pfn(page), old_pfn);
		KTEST_EXPECT_EQ(t, page_mapcount(page), c.forked ? 2 : 1);
		put_page(page);
		KTEST_EXPECT_EQ(t, get_user_u32(BASE + 8), 0xc0ffee00U + c.mode);
		// Writable where it was: a write lands in the new frame (a copy of it when shared).
		KTEST_EXPECT_EQ(t, put_user_u32(BASE, 7), 0);
		KTEST_EXPECT_EQ(t, get_user_u32(BASE), 7U);
		sync_mm_rss(mm);
		KTEST_EXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), 1UL);
		if (child) {
			// The child's mapping moved too, and it kept its own data.
			unuse_mm(mm);
			use_mm(child);
			KTEST_EXPECT_EQ(t, get_user_u32(BASE), 0U);
			KTEST_EXPECT_EQ(t, get_user_u32(BASE + 8), 0xc0ffee00U + c.mode);
			unuse_mm(child);
			use_mm(mm);
			mmput(child);
		}
		KTEST_EXPECT_EQ(t, sys_munmap(BASE, PAGE_SIZE), 0);
	}
	user_mm_leave(mm);
	lru_add_drain_all();
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// Pages that cannot move: under writeback outside the synchronous mode (a permanent failure),
// and pinned by an extra reference (retried in all ten passes, then left to the caller). A page
// freed by its last user after isolation counts as migrated without a copy.
static void pages_that_stay_or_vanish(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	enum kind { WRITEBACK, PINNED, FREED };
	static const struct {
		enum kind kind;
		enum migrate_mode mode;
		int result;
		bool left_on_list;
		int fail_events;
		int success_events;
	} cases[] = {
		{ WRITEBACK, MIGRATE_ASYNC, 1, false, 1, 0 },
		{ WRITEBACK, MIGRATE_SYNC_LIGHT, 1, false, 1, 0 },
		{ PINNED, MIGRATE_ASYNC, 1, true, 0, 0 },
		{ PINNED, MIGRATE_SYNC, 1, true, 0, 0 },
		{ FREED, MIGRATE_ASYNC, 0, false, 0, 1 },
	};

	ktest_mem_take(&before);
	struct mm_struct *mm = user_mm_enter();
	KTEST_ASSERT(t, mm);
	for (const auto &c : cases) {
		LIST_HEAD(list);
		unsigned long fail = events(PGMIGRATE_FAIL), success = events(PGMIGRATE_SUCCESS);
		int targets = 0;
		struct page *page;

		KTEST_ASSERT(t, anon_mmap(BASE, PAGE_SIZE, RW, PRIV) == (long)BASE);
		KTEST_EXPECT_EQ(t, put_user_u32(BASE, 0x5a5a), 0);
		page = user_page(BASE);
		KTEST_ASSERT(t, page);
		KTEST_ASSERT(t, isolate_user_page(BASE, &list));
		if (c.kind == WRITEBACK)
			SetPageWriteback(page);
		if (c.kind == FREED)
			KTEST_EXPECT_EQ(t, sys_munmap(BASE, PAGE_SIZE), 0);
		if (c.kind != PINNED)
			put_page(page);
		KTEST_EXPECT_EQ(t, migrate_pages(&list, new_target, NULL, (unsigned long)&targets,
						 c.mode, MR_COMPACTION), c.result);
		KTEST_EXPECT_EQ(t, !list_empty(&list), c.left_on_list);
		KTEST_EXPECT_EQ(t, events(PGMIGRATE_FAIL) - fail, (unsigned long)c.fail_events);
		KTEST_EXPECT_EQ(t, events(PGMIGRATE_SUCCESS) - success,
				(unsigned long)c.success_events);
		if (c.kind == PINNED)
			KTEST_EXPECT_EQ(t, targets, 10);
		putback_movable_pages(&list);
		if (c.kind == WRITEBACK)
			ClearPageWriteback(page);
		if (c.kind != FREED) {
			struct page *now = user_page(BASE);

			// Not moved: the same frame, still mapped, data in place.
			KTEST_EXPECT(t, now == page);
			if (now)
				put_page(now);
			KTEST_EXPECT_EQ(t, get_user_u32(BASE), 0x5a5aU);
			KTEST_EXPECT_EQ(t, sys_munmap(BASE, PAGE_SIZE), 0);
		}
		if (c.kind == PINNED)
			put_page(page);
	}
	user_mm_leave(mm);
	lru_add_drain_all();
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// While a page is being migrated its mappings are migration entries: mprotect turns write
// entries into read entries, a fork copies them (a writable one in a private mapping turns
// read-only in parent and child), and unmapping drops them with their resident count. Putting the
// mappings back gives each its entry's permission.
static void migration_entries_through_fork_mprotect_and_unmap(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	const unsigned long a = BASE, b = BASE + PAGE_SIZE, c = BASE + 2 * PAGE_SIZE;
	struct mm_struct *mm, *child;
	struct page *pa, *pb, *pc;

	ktest_mem_take(&before);
	mm = user_mm_enter();
	KTEST_ASSERT(t, mm);
	KTEST_ASSERT(t, anon_mmap(a, 3 * PAGE_SIZE, RW, PRIV) == (long)a);
	for (unsigned long addr = a; addr <= c; addr += PAGE_SIZE)
		KTEST_EXPECT_EQ(t, put_user_u32(addr, (u32)addr), 0);
	pa = user_page(a);
	pb = user_page(b);
	pc = user_page(c);
	KTEST_ASSERT(t, pa && pb && pc);
	struct page *const pages[] = { pa, pb, pc };

	for (struct page *p : pages) {
		lock_page(p);
		KTEST_EXPECT_EQ(t, try_to_unmap(p, MIGRATION_TTU), (int)UNMAP_SUCCESS);
	}
	for (unsigned long addr = a; addr <= c; addr += PAGE_SIZE) {
		pte_t pte = read_pte(mm, addr);

		KTEST_EXPECT(t, is_migration_pte(pte));
		KTEST_EXPECT(t, is_write_migration_entry(pte_to_swp_entry(pte)));
	}
	KTEST_EXPECT(t, migration_entry_to_page(pte_to_swp_entry(read_pte(mm, a))) == pa);
	// The entries still count as resident anonymous pages.
	sync_mm_rss(mm);
	KTEST_EXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), 3UL);

	KTEST_EXPECT_EQ(t, sys_mprotect(b, PAGE_SIZE, PROT_READ), 0);
	KTEST_EXPECT(t, is_migration_pte(read_pte(mm, b)));
	KTEST_EXPECT(t, !is_write_migration_entry(pte_to_swp_entry(read_pte(mm, b))));
	KTEST_EXPECT(t, is_write_migration_entry(pte_to_swp_entry(read_pte(mm, a))));
	KTEST_EXPECT(t, is_write_migration_entry(pte_to_swp_entry(read_pte(mm, c))));

	child = dup_mm(current);
	KTEST_ASSERT(t, child);
	KTEST_EXPECT_EQ(t, get_mm_counter(child, MM_ANONPAGES), 3UL);
	KTEST_EXPECT(t, !is_write_migration_entry(pte_to_swp_entry(read_pte(mm, a))));
	KTEST_EXPECT(t, is_migration_pte(read_pte(child, a)));
	KTEST_EXPECT(t, !is_write_migration_entry(pte_to_swp_entry(read_pte(child, a))));
	mmput(child);
	KTEST_EXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), 3UL);

	KTEST_EXPECT_EQ(t, sys_munmap(c, PAGE_SIZE), 0);
	sync_mm_rss(mm);
	KTEST_EXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), 2UL);
	KTEST_EXPECT(t, pte_none(read_pte(mm, c)));

	// Migration failed, say: the old mappings come back with the entries' permissions.
	for (struct page *p : pages) {
		remove_migration_ptes(p, p);
		unlock_page(p);
	}
	KTEST_EXPECT(t, pte_present(read_pte(mm, a)) && !pte_write(read_pte(mm, a)));
	KTEST_EXPECT(t, pte_present(read_pte(mm, b)) && !pte_write(read_pte(mm, b)));
	KTEST_EXPECT_EQ(t, page_mapcount(pa), 1);
	KTEST_EXPECT_EQ(t, page_mapcount(pc), 0);
	KTEST_EXPECT_EQ(t, get_user_u32(a), (u32)a);
	KTEST_EXPECT_EQ(t, get_user_u32(b), (u32)b);
	// The read-only entry of the private mapping breaks on write; the mprotected one refuses.
	KTEST_EXPECT_EQ(t, put_user_u32(a, 1), 0);
	KTEST_EXPECT_EQ(t, get_user_u32(a), 1U);
	KTEST_EXPECT_EQ(t, put_user_u32(b, 1), -EFAULT);
	put_page(pa);
	put_page(pb);
	put_page(pc);
	user_mm_leave(mm);
	lru_add_drain_all();
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

namespace {

struct fault_reader {
	struct mm_struct *mm;
	unsigned long addr;
	u32 value;
	struct completion started, done;
};

// A task of the address space that reads one word, faulting on whatever entry it meets.
int fault_reader_fn(void *arg)
{
	struct fault_reader *r = (struct fault_reader *)arg;

	use_mm(r->mm);
	set_fs(USER_DS);
	complete(&r->started);
	r->value = get_user_u32(r->addr);
	set_fs(KERNEL_DS);
	unuse_mm(r->mm);
	complete(&r->done);
	return 0;
}

} // namespace

// A task faulting on a migration entry sleeps until the page is unlocked, then finds the new
// frame if the page moved, or the old one again if migration gave up.
static void fault_on_migration_entry_waits(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	static struct fault_reader r;

	ktest_mem_take(&before);
	struct mm_struct *mm = user_mm_enter();
	KTEST_ASSERT(t, mm);
	for (int moved = 0; moved < 2; moved++) {
		LIST_HEAD(list);
		struct page *page, *newpage = NULL, *now;
		struct task_struct *task;

		KTEST_ASSERT(t, anon_mmap(BASE, PAGE_SIZE, RW, PRIV) == (long)BASE);
		KTEST_EXPECT_EQ(t, put_user_u32(BASE, 0xfeed0000U + moved), 0);
		page = user_page(BASE);
		KTEST_ASSERT(t, page);
		KTEST_ASSERT(t, isolate_user_page(BASE, &list));
		lock_page(page);
		KTEST_EXPECT_EQ(t, try_to_unmap(page, MIGRATION_TTU), (int)UNMAP_SUCCESS);
		if (moved) {
			// What migration does between unmapping and putting the mappings back. (A
			// task already waiting holds a reference that makes the move fail: it is
			// retried in a later pass.)
			newpage = alloc_page(GFP_HIGHUSER_MOVABLE);
			KTEST_ASSERT(t, newpage);
			KTEST_ASSERT(t, trylock_page(newpage));
			newpage->index = page->index;
			newpage->mapping = page->mapping;
			put_page(page); // only the isolation's reference is left
			KTEST_EXPECT_EQ(t, migrate_page(NULL, newpage, page, MIGRATE_SYNC), 0);
		}
		r.mm = mm;
		r.addr = BASE;
		r.value = 0;
		init_completion(&r.started);
		init_completion(&r.done);
		atomic_inc(&mm->mm_users);
		// On this CPU: where the reader sleeps, the idle task borrows the address space, and
		// a CPU left idle after the reader woke elsewhere would keep it past the memory
		// check. Here the test thread takes the CPU back and the borrow ends.
		task = kthread_create(fault_reader_fn, &r, "ktmigread");
		KTEST_ASSERT(t, !IS_ERR(task));
		kthread_bind(task, raw_smp_processor_id());
		wake_up_process(task);
		wait_for_completion(&r.started);
		msleep(20);
		// Asleep on the page lock, not done.
		KTEST_EXPECT(t, !completion_done(&r.done));
		if (moved) {
			remove_migration_ptes(page, newpage);
			page->mapping = NULL;
			unlock_page(newpage);
		} else {
			remove_migration_ptes(page, page);
		}
		unlock_page(page);
		wait_for_completion(&r.done);
		mmput(mm);
		KTEST_EXPECT_EQ(t, r.value, 0xfeed0000U + moved);
		now = user_page(BASE);
		KTEST_EXPECT(t, now == (moved ? newpage : page));
		if (now)
			put_page(now);
		if (moved) {
			list_del(&page->lru);
			mod_zone_page_state(page_zone(page), PageSwapBacked(page) ?
					    NR_ISOLATED_ANON : NR_ISOLATED_FILE, -1);
			putback_lru_page(page);
			putback_lru_page(newpage);
		} else {
			putback_movable_pages(&list);
			put_page(page);
		}
		KTEST_EXPECT_EQ(t, sys_munmap(BASE, PAGE_SIZE), 0);
	}
	user_mm_leave(mm);
	lru_add_drain_all();
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

namespace {

// Its clean pages move by the fallback: it has no migration operation.
struct private_cache plain;

} // namespace

extern "C" void flush_delayed_fput(void);

// One page of a file's cache moved by itself, of a plain file and of tmpfs, to a frame of its own
// zone and of another: the cache slot holds the new frame with the data, unlocked and listed
// again; the isolation counts, the old frame and its reference are all given back, so that
// nothing waits on them later, and every zone's figures are as they were.
static void one_cache_page_moves_and_leaves_nothing(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);

	for (int run = 0; run < 4; run++) {
		const int shm = run & 1;
		const bool elsewhere = run >= 2;
		LIST_HEAD(list);
		struct address_space *mapping;
		struct file *file = NULL;
		struct page *page, *now;
		int targets = 0;

		lru_add_drain_all();
		ktest_mem_take(&before);
		const long iso_anon = page_state_sum(NR_ISOLATED_ANON);
		const long iso_file = page_state_sum(NR_ISOLATED_FILE);

		if (shm) {
			file = shmem_file_setup("kt-migrate", PAGE_SIZE, VMF_NO_RESERVE);
			KTEST_ASSERT(t, !IS_ERR(file));
			mapping = file->f_mapping;
			page = shmem_read_mapping_page_gfp(mapping, 0, GFP_HIGHUSER_MOVABLE);
		} else {
			KTEST_ASSERT(t, private_cache_init(&plain, GFP_HIGHUSER_MOVABLE) == 0);
			mapping = &plain.mapping;
			page = read_mapping_page(mapping, 0, nullptr);
		}
		KTEST_ASSERT(t, !IS_ERR(page));
		u32 *p = (u32 *)kmap(page);

		p[5] = 0xcace0000U + shm;
		kunmap(page);
		if (shm)
			set_page_dirty(page);
		KTEST_EXPECT_EQ(t, PageSwapBacked(page), shm == 1);
		KTEST_ASSERT(t, isolate_for_migration(page, &list));
		put_page(page); // the isolation's reference and the cache's remain
		struct zone *from = page_zone(page);
		KTEST_EXPECT_EQ(t, migrate_pages(&list, elsewhere ? target_elsewhere : new_target, NULL,
						 (unsigned long)&targets, MIGRATE_SYNC_LIGHT, MR_SYSCALL), 0);
		KTEST_EXPECT(t, list_empty(&list));
		KTEST_EXPECT_EQ(t, page_state_sum(NR_ISOLATED_ANON), iso_anon);
		KTEST_EXPECT_EQ(t, page_state_sum(NR_ISOLATED_FILE), iso_file);
		now = find_get_page(mapping, 0);
		KTEST_ASSERT(t, now);
		KTEST_EXPECT(t, now != page);
		// A target for a DMA page comes from wherever the allocator finds room: from the
		// normal zone only when that has it to spare, which a small machine's may not.
		if (elsewhere && zone_idx(from) != ZONE_DMA)
			KTEST_EXPECT(t, page_zone(now) != from);
		KTEST_EXPECT_EQ(t, PageSwapBacked(now), shm == 1);
		KTEST_EXPECT_EQ(t, PageDirty(now), shm == 1);
		// Unlocked and unpinned: the cache's reference and ours.
		KTEST_EXPECT(t, !PageLocked(now) && !PageWriteback(now));
		KTEST_EXPECT_EQ(t, page_count(now), 2);
		p = (u32 *)kmap(now);
		KTEST_EXPECT_EQ(t, p[5], 0xcace0000U + shm);
		kunmap(now);
		lru_add_drain();
		KTEST_EXPECT(t, PageLRU(now));
		put_page(now);
		if (shm) {
			fput(file);
			flush_delayed_fput();
		} else {
			private_cache_destroy(&plain);
		}
		lru_add_drain_all();
		refresh_cpu_vm_stats();
		KTEST_EXPECT_MEM_RESTORED(t, &before);
	}
}

KTEST_SUITE(migrate, KTEST_CASE(pages_move_in_every_mode), KTEST_CASE(pages_that_stay_or_vanish),
	    KTEST_CASE(migration_entries_through_fork_mprotect_and_unmap),
	    KTEST_CASE(fault_on_migration_entry_waits),
	    KTEST_CASE(one_cache_page_moves_and_leaves_nothing));
