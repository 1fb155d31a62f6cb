// The collapse thread: scans the registered address spaces and replaces each 2 MiB range mapped
// by small anonymous pages (mostly present, some young and some writable, none pinned) with one
// huge page. It allocates the huge page before it takes any lock and keeps it across ranges
// until a collapse uses it.
//
// The scan holds mmap_sem for reading; a collapse drops it and takes it for writing, and holds
// the anon_vma lock while it clears the middle entry and isolates the pages, so that no fault,
// protection change, unmap or reverse-map walk sees the range half collapsed.
#include <norvo/huge_mm.h>
#include <norvo/mm.h>
#include <norvo/rmap.h>
#include <norvo/swap.h>
#include <norvo/pagemap.h>
#include <norvo/highmem.h>
#include <norvo/slab.h>
#include <norvo/init.h>
#include <norvo/kthread.h>
#include <norvo/freezer.h>
#include <norvo/wait.h>
#include <norvo/jiffies.h>
#include <norvo/sched.h>
#include <norvo/mutex.h>
#include <norvo/spinlock.h>
#include <norvo/list.h>
#include <norvo/sysfs.h>
#include <norvo/kobject.h>
#include <norvo/kstrtox.h>
#include <norvo/vmstat.h>
#include <norvo/printk.h>
#include <norvo/memcontrol.h>
#include <norvo/mmu_notifier.h>
#include <norvo/errno.h>
#include <norvo/bug.h>
#include <asm/tlbflush.h>
#include "internal.h"

#undef pr_fmt
#define pr_fmt(fmt) "huge_memory: " fmt

// One registered address space. It sits in a hash bucket, for lookup by mm, and on the scan list,
// which sets the order of the scan. Both links are changed together under khugepaged_mm_lock, and
// the slot owns one mm_count reference until it is freed.
struct mm_slot {
	struct hlist_node hash;
	struct list_head mm_node;
	struct mm_struct *mm;
};

// The scan's cursor. mm_slot is the address space being scanned, or NULL when the next step starts
// at the head of mm_head; address is where the walk resumes inside it. While mm_slot points at a
// slot, __khugepaged_exit leaves that slot alone, so the thread may use it without the lock.
struct khugepaged_scan {
	struct list_head mm_head;
	struct mm_slot *mm_slot;
	unsigned long address;
};

#define MM_SLOTS_HASH_BITS 10

// Budget of one pass, in small pages. With 512 pages to a range that is 4096, about eight ranges.
static unsigned int khugepaged_pages_to_scan = HPAGE_PMD_NR * 8;
static unsigned int khugepaged_scan_sleep_millisecs = 10000;
static unsigned int khugepaged_alloc_sleep_millisecs = 60000;
// Empty or zero-page entries a range may have. At 511 of 512 a single mapped page is enough,
// provided it is young and writable.
static unsigned int khugepaged_max_ptes_none = HPAGE_PMD_NR - 1;
// Counts huge pages, one for each finished collapse, not the small pages they replaced.
static unsigned int khugepaged_pages_collapsed;
static unsigned int khugepaged_full_scans;

DEFINE_MUTEX(khugepaged_mutex);
static DEFINE_SPINLOCK(khugepaged_mm_lock);
static DECLARE_WAIT_QUEUE_HEAD(khugepaged_wait);
static struct task_struct *khugepaged_thread;
static struct kmem_cache *mm_slot_cache;
static struct hlist_head mm_slots_hash[1 << MM_SLOTS_HASH_BITS];
static struct khugepaged_scan khugepaged_scan = {
	.mm_head = LIST_HEAD_INIT(khugepaged_scan.mm_head),
	.mm_slot = NULL,
	.address = 0,
};

static inline bool thp_enabled_any(void) { return transparent_hugepage_on(); }

// The slot's mm_count reference keeps the structure readable after the last user has left, so this
// test stays valid for a dying address space.
static inline bool khugepaged_test_exit(struct mm_struct *mm)
{
	return atomic_read(&mm->mm_users) == 0;
}

static inline unsigned int mm_slot_bucket(struct mm_struct *mm)
{
	// The 32-bit product wraps and its top 10 bits are kept (a shift by 22), which gives a bucket
	// from 0 to 1023, within mm_slots_hash.
	return ((u32)(unsigned long)mm * 0x9E370001U) >> (32 - MM_SLOTS_HASH_BITS);
}

// Walks one bucket; the caller holds khugepaged_mm_lock, or the chain could change under the walk.
static struct mm_slot *get_mm_slot(struct mm_struct *mm)
{
	struct hlist_node *n;

	for (n = mm_slots_hash[mm_slot_bucket(mm)].first; n; n = n->next) {
		struct mm_slot *slot = hlist_entry(n, struct mm_slot, hash);

		if (slot->mm == mm)
			return slot;
	}
	return NULL;
}

// ---- registration --------------------------------------------------------------------------------

int __khugepaged_enter(struct mm_struct *mm)
{
	struct mm_slot *slot;
	bool wakeup;

	if (!mm_slot_cache)
		return -ENOMEM;
	// Allocated before the flag is set: a failure here leaves the address space unmarked, so a
	// later call can register it. The allocation may sleep, hence its place ahead of the spinlock.
	slot = (struct mm_slot *)kmem_cache_zalloc(mm_slot_cache, GFP_KERNEL);
	if (!slot)
		return -ENOMEM;
	// The flag allows one slot per address space. Whoever finds it set already frees the spare
	// slot and reports success.
	if (test_and_set_bit(MMFL_VM_HUGEPAGE, &mm->flags)) {
		kmem_cache_free(mm_slot_cache, slot);
		return 0;
	}
	slot->mm = mm;
	spin_lock(&khugepaged_mm_lock);
	hlist_add_head(&slot->hash, &mm_slots_hash[mm_slot_bucket(mm)]);
	// Only an empty list can have left the thread in its untimed wait, so later registrations need
	// no wake-up.
	wakeup = list_empty(&khugepaged_scan.mm_head);
	list_add_tail(&slot->mm_node, &khugepaged_scan.mm_head);
	spin_unlock(&khugepaged_mm_lock);
	// mm_count keeps the mm_struct, not the mappings: a registered address space can still be torn
	// down. collect_mm_slot or __khugepaged_exit drops the reference.
	atomic_inc(&mm->mm_count);
	if (wakeup)
		wake_up_interruptible(&khugepaged_wait);
	return 0;
}

// Without an anon_vma the VMA has no anonymous pages to collapse and no lock to hold against
// reverse-map walks; vm_ops means that something else backs the mapping.
static bool vma_collapse_anon(struct vm_area_struct *vma)
{
	return vma->anon_vma && !vma->vm_ops;
}

int khugepaged_enter_vma_merge(struct vm_area_struct *vma, unsigned long vm_flags)
{
	unsigned long hstart, hend;

	if (!vma_collapse_anon(vma))
		return 0;
	// Rounds the start up and the end down, so that only whole aligned ranges count. A VMA from
	// 0x1ff000 to 0x5ff000 gives 0x200000 and 0x400000, one range, and registers; from 0x201000 to
	// 0x5ff000 both are 0x400000, and it does not, although it is almost 4 MiB long.
	hstart = ALIGN(vma->vm_start, HPAGE_PMD_SIZE);
	hend = vma->vm_end & HPAGE_PMD_MASK;
	if (hstart < hend)
		return khugepaged_enter(vma, vm_flags);
	return 0;
}

void __khugepaged_exit(struct mm_struct *mm)
{
	struct mm_slot *slot;
	bool free = false;

	spin_lock(&khugepaged_mm_lock);
	slot = get_mm_slot(mm);
	// The slot is freed here only if the cursor is elsewhere. Both the test and the unlinking are
	// under the lock, so the scan cannot move onto the slot in between.
	if (slot && khugepaged_scan.mm_slot != slot) {
		hlist_del(&slot->hash);
		list_del(&slot->mm_node);
		free = true;
	}
	spin_unlock(&khugepaged_mm_lock);
	if (free) {
		clear_bit(MMFL_VM_HUGEPAGE, &mm->flags);
		kmem_cache_free(mm_slot_cache, slot);
		mmdrop(mm);
	} else if (slot) {
		// The scan is on this address space: it frees the slot itself once it sees no
		// users; this only waits until it has left its read-side section.
		down_write(&mm->mmap_sem);
		up_write(&mm->mmap_sem);
	}
}

// Under khugepaged_mm_lock.
static void collect_mm_slot(struct mm_slot *slot)
{
	struct mm_struct *mm = slot->mm;

	// Does nothing while the address space has users, so the scan can call it for each slot it
	// leaves. The mmdrop comes last, as it may free the mm_struct.
	if (khugepaged_test_exit(mm)) {
		hlist_del(&slot->hash);
		list_del(&slot->mm_node);
		kmem_cache_free(mm_slot_cache, slot);
		mmdrop(mm);
	}
}

// ---- checks --------------------------------------------------------------------------------------

static bool hugepage_vma_check(struct vm_area_struct *vma)
{
	// Either the VMA asks for huge pages itself or the global flag gives them to all; the
	// exclusions below override both.
	if (!((vma->vm_flags & VMF_HUGEPAGE) ||
	      test_bit(TRANSPARENT_HUGEPAGE_FLAG, &transparent_hugepage_flags)))
		return false;
	if (vma->vm_flags & (VMF_NO_HUGEPAGE | VMF_LOCKED | VMF_SHARED | VMF_MAY_SHARE |
			     VMF_HUGETLB | VMF_SPECIAL))
		return false;
	return vma_collapse_anon(vma) && !is_vma_temporary_stack(vma);
}

// The zero page counts as empty: a collapse clears the matching part of the huge page instead of
// copying it.
static inline bool pte_none_or_zero(pte_t pte)
{
	return pte_none(pte) || (pte_present(pte) && pte_pfn(pte) == zero_pfn);
}

// One reference for the single mapping and one for the swap cache if the page is in it. Any
// further one is another mapping or a pin, whose holder would keep using the old page after the
// copy.
static inline bool page_sole_user(struct page *page)
{
	return page_count(page) == 1 + (PageSwapCache(page) ? 1 : 0);
}

// The scan's look at one range under the table's lock: whether a collapse may succeed.
static bool khugepaged_scan_pmd(struct mm_struct *mm, struct vm_area_struct *vma,
				unsigned long address)
{
	pmd_t *pmd = mm_find_pmd(mm, address);
	bool writable = false, young = false, ok = true;
	unsigned int none = 0;
	struct page *table;
	spinlock_t *ptl;
	pte_t *ptes;

	// No table of small pages here: nothing is mapped, or the range is huge already.
	if (!pmd || pmd_none(*pmd) || pmd_large(*pmd))
		return false;
	table = pfn_to_page(pmd_pfn(*pmd));
	ptl = &table->ptl;
	spin_lock(ptl);
	ptes = (pte_t *)kmap_atomic(table);
	for (unsigned long i = 0, a = address; i < HPAGE_PMD_NR; i++, a += PAGE_SIZE) {
		pte_t pte = ptes[i];
		struct page *page;

		if (pte_none_or_zero(pte)) {
			// Counts before it compares: with a limit of 511, the 512th empty entry is the one
			// that fails the range.
			if (++none > khugepaged_max_ptes_none) {
				ok = false;
				break;
			}
			continue;
		}
		// A swapped-out or otherwise absent page ends the look; the scan brings nothing back in.
		if (!pte_present(pte)) {
			ok = false;
			break;
		}
		if (pte_write(pte))
			writable = true;
		page = vm_normal_page(vma, a, pte);
		// Only a hint, as the pages are not locked and the table lock is dropped on return.
		// __collapse_huge_page_isolate decides again on the entries it finds then.
		if (!page || PageCompound(page) || !PageLRU(page) || PageLocked(page) ||
		    !PageAnon(page) || !page_sole_user(page)) {
			ok = false;
			break;
		}
		if (pte_young(pte) || PageReferenced(page) || mmu_notifier_test_young(mm, a))
			young = true;
	}
	kunmap_atomic(ptes);
	spin_unlock(ptl);
	// A range nobody touched lately, or one with no writable entry, is not worth a huge page.
	return ok && young && writable;
}

// ---- collapse ------------------------------------------------------------------------------------

static void release_pte_page(struct page *page)
{
	// Undoes the isolation of one page: the count, the lock, then the list, where putback_lru_page
	// also drops the reference that isolation took.
	dec_zone_page_state(page, NR_ISOLATED_ANON);
	unlock_page(page);
	putback_lru_page(page);
}

// Takes every page of the range off its list, locked; false (with all of them put back) when
// any cannot be, or when none was young or none writable.
static bool __collapse_huge_page_isolate(struct vm_area_struct *vma, unsigned long address,
					 pte_t *ptes)
{
	// One collapse runs at a time (the thread's): the array need not sit on its stack.
	static struct page *isolated[HPAGE_PMD_NR];
	unsigned int nr = 0, none = 0;
	bool writable = false, young = false, ok = true;

	for (unsigned long i = 0, a = address; i < HPAGE_PMD_NR; i++, a += PAGE_SIZE) {
		pte_t pte = ptes[i];
		struct page *page;

		if (pte_none_or_zero(pte)) {
			if (++none > khugepaged_max_ptes_none) {
				ok = false;
				break;
			}
			continue;
		}
		if (!pte_present(pte)) {
			ok = false;
			break;
		}
		page = vm_normal_page(vma, a, pte);
		// The table's spinlock is held, so waiting for a page lock is not possible: a page locked
		// by someone else fails the range.
		if (!page || PageCompound(page) || !PageAnon(page) || !trylock_page(page)) {
			ok = false;
			break;
		}
		// Tested under the page lock. A read-only page in the swap cache is refused, since its
		// swap slot may have users that page_count does not show. isolate_lru_page returns nonzero
		// when it could not take the page.
		if (!page_sole_user(page) || (!pte_write(pte) && PageSwapCache(page)) ||
		    isolate_lru_page(page)) {
			// This page is not in the array yet, so the release loop below would miss its lock.
			unlock_page(page);
			ok = false;
			break;
		}
		inc_zone_page_state(page, NR_ISOLATED_ANON);
		isolated[nr++] = page;
		if (pte_write(pte))
			writable = true;
		if (pte_young(pte) || PageReferenced(page) ||
		    mmu_notifier_test_young(vma->vm_mm, a))
			young = true;
	}
	if (ok && young && writable)
		return true;
	while (nr)
		release_pte_page(isolated[--nr]);
	return false;
}

// Fills the huge page entry by entry and empties the old table on the way. Isolation has
// succeeded, so each entry is either empty, the zero page, or a page that is locked and off its
// list. The range's middle entry is clear and mmap_sem is held for writing, so the entries cannot
// change during the copy.
static void __collapse_huge_page_copy(pte_t *ptes, struct page *huge, struct vm_area_struct *vma,
				      unsigned long address, spinlock_t *ptl)
{
	for (unsigned long i = 0, a = address; i < HPAGE_PMD_NR; i++, a += PAGE_SIZE) {
		pte_t pte = ptes[i];

		if (pte_none_or_zero(pte)) {
			clear_highpage(huge + i);
			// The huge page makes this part resident too. Copied pages were counted when they were
			// mapped, so the other branch leaves the counter alone.
			add_mm_counter(vma->vm_mm, MM_ANONPAGES, 1);
			if (!pte_none(pte)) {
				spin_lock(ptl);
				pte_clear(vma->vm_mm, a, ptes + i);
				spin_unlock(ptl);
			}
		} else {
			struct page *src = pfn_to_page(pte_pfn(pte));
			void *to = kmap_atomic(huge + i), *from = kmap_atomic(src);

			memcpy(to, from, PAGE_SIZE);
			kunmap_atomic(from);
			kunmap_atomic(to);
			// Drops only the isolation's reference. The one that belonged to the entry keeps src
			// alive until free_page_and_swap_cache below.
			release_pte_page(src);
			spin_lock(ptl);
			pte_clear(vma->vm_mm, a, ptes + i);
			page_remove_rmap(src);
			spin_unlock(ptl);
			free_page_and_swap_cache(src);
		}
	}
}

// Entered with mmap_sem held for reading; returns with it released.
static void collapse_huge_page(struct mm_struct *mm, unsigned long address, struct page **hpage)
{
	const unsigned long hend_check = address + HPAGE_PMD_SIZE;
	struct page *new_page = *hpage, *table;
	struct vm_area_struct *vma;
	struct mem_cgroup *memcg;
	spinlock_t *ptl;
	pmd_t *pmd, _pmd, entry;
	pte_t *ptes;
	bool isolated;

	// The charge may sleep and reclaim, and a read lock cannot be turned into a write lock. The
	// address space may change while it is unlocked, so the VMA and the middle entry are looked up
	// and checked afresh below.
	up_read(&mm->mmap_sem);
	// Nothing is charged yet, so there is nothing to cancel; the huge page stays in *hpage for the
	// next range.
	if (mem_cgroup_try_charge(new_page, mm, GFP_TRANSHUGE, &memcg))
		return;
	down_write(&mm->mmap_sem);
	if (khugepaged_test_exit(mm))
		goto out;
	// find_vma returns the first VMA that ends above address, which may begin after it.
	vma = find_vma(mm, address);
	if (!vma || vma->vm_start > address)
		goto out;
	// The whole range must still fit. For address 0x400000, a VMA ending at 0x5ff000 rounds down
	// to 0x400000, below the 0x600000 needed.
	if (ALIGN(vma->vm_start, HPAGE_PMD_SIZE) > address ||
	    (vma->vm_end & HPAGE_PMD_MASK) < hend_check || !hugepage_vma_check(vma))
		goto out;
	pmd = mm_find_pmd(mm, address);
	if (!pmd || pmd_none(*pmd) || pmd_large(*pmd))
		goto out;

	anon_vma_lock_write(vma->anon_vma);
	mmu_notifier_invalidate_range_start(mm, address, address + HPAGE_PMD_SIZE);
	spin_lock(&mm->page_table_lock);
	// Kept for two uses: it names the table to read below, and it is put back if isolation fails.
	_pmd = *pmd;
	pmd_clear(pmd);
	// Flushed before the entries are read: a processor with an old translation could otherwise
	// still write to a small page while it is copied.
	flush_tlb_mm_range(mm, address, address + HPAGE_PMD_SIZE, vma->vm_flags);
	spin_unlock(&mm->page_table_lock);
	mmu_notifier_invalidate_range_end(mm, address, address + HPAGE_PMD_SIZE);

	table = pfn_to_page(pmd_pfn(_pmd));
	ptl = &table->ptl;
	spin_lock(ptl);
	ptes = (pte_t *)kmap_atomic(table);
	isolated = __collapse_huge_page_isolate(vma, address, ptes);
	spin_unlock(ptl);
	if (!isolated) {
		kunmap_atomic(ptes);
		// Nothing was changed but the middle entry, so restoring it brings the old mapping back
		// whole. The entry must still be clear, as mmap_sem kept faults from filling it.
		spin_lock(&mm->page_table_lock);
		BUG_ON(!pmd_none(*pmd));
		set_pmd(pmd, _pmd);
		spin_unlock(&mm->page_table_lock);
		anon_vma_unlock_write(vma->anon_vma);
		goto out;
	}
	// Every page is locked and off its list: the reverse map cannot reach them any more.
	anon_vma_unlock_write(vma->anon_vma);
	__collapse_huge_page_copy(ptes, new_page, vma, address, ptl);
	kunmap_atomic(ptes);
	SetPageUptodate(new_page);

	entry = mk_huge_pmd_new(new_page, vma);
	// Orders the copied contents and the page's flags before the entry that makes them visible;
	// another processor could otherwise read stale data through the new mapping.
	smp_wmb();
	spin_lock(&mm->page_table_lock);
	BUG_ON(!pmd_none(*pmd));
	thp_add_new_anon_rmap(new_page, vma, address);
	mem_cgroup_commit_charge(new_page, memcg, false);
	lru_cache_add(new_page);
	// The copy left each entry of the old table clear, so it is deposited with the huge mapping
	// rather than freed.
	pgtable_trans_huge_deposit(mm, pmd, table);
	set_pmd(pmd, entry);
	set_bit(MMF_THP_MAPPED, &mm->flags);
	spin_unlock(&mm->page_table_lock);
	*hpage = NULL;
	// The mapping owns the page now. NULL in *hpage makes khugepaged_do_scan allocate another one;
	// the failing paths leave it set for reuse.
	khugepaged_pages_collapsed++;
	up_write(&mm->mmap_sem);
	return;
out:
	up_write(&mm->mmap_sem);
	mem_cgroup_cancel_charge(new_page, memcg);
}

// ---- the scan ------------------------------------------------------------------------------------

static unsigned int khugepaged_scan_mm_slot(unsigned int pages, struct page **hpage)
{
	// Entered and left with khugepaged_mm_lock held, but drops it for the walk. Returns the work
	// done, in small pages, with 1 for each skipped VMA.
	struct mm_slot *slot;
	struct mm_struct *mm;
	struct vm_area_struct *vma = NULL;
	unsigned int progress = 0;

	if (khugepaged_scan.mm_slot) {
		slot = khugepaged_scan.mm_slot;
	} else {
		slot = list_entry(khugepaged_scan.mm_head.next, struct mm_slot, mm_node);
		khugepaged_scan.address = 0;
		khugepaged_scan.mm_slot = slot;
	}
	// The cursor is set before the lock goes, which is what keeps __khugepaged_exit from freeing
	// the slot during the walk.
	spin_unlock(&khugepaged_mm_lock);

	mm = slot->mm;
	down_read(&mm->mmap_sem);
	if (!khugepaged_test_exit(mm))
		vma = find_vma(mm, khugepaged_scan.address);
	// Counts the visit itself, so that even an address space with nothing to scan uses up budget
	// and the caller's loop ends.
	progress++;
	for (; vma; vma = vma->vm_next) {
		unsigned long hstart, hend;

		cond_resched();
		if (khugepaged_test_exit(mm)) {
			progress++;
			break;
		}
		if (!hugepage_vma_check(vma)) {
			progress++;
			continue;
		}
		hstart = ALIGN(vma->vm_start, HPAGE_PMD_SIZE);
		hend = vma->vm_end & HPAGE_PMD_MASK;
		// Either no whole range fits, or an earlier step has already passed this VMA.
		if (hstart >= hend || hend <= khugepaged_scan.address) {
			progress++;
			continue;
		}
		if (khugepaged_scan.address < hstart)
			khugepaged_scan.address = hstart;
		while (khugepaged_scan.address < hend) {
			cond_resched();
			if (khugepaged_test_exit(mm))
				goto breakouterloop;
			if (khugepaged_scan_pmd(mm, vma, khugepaged_scan.address)) {
				unsigned long address = khugepaged_scan.address;

				// Moved on before the collapse: a range whose collapse fails is not tried again
				// until the next full scan.
				khugepaged_scan.address += HPAGE_PMD_SIZE;
				progress += HPAGE_PMD_NR;
				collapse_huge_page(mm, address, hpage);
				// mmap_sem is gone with the collapse.
				goto breakouterloop_mmap_sem;
			}
			khugepaged_scan.address += HPAGE_PMD_SIZE;
			progress += HPAGE_PMD_NR;
			// With a budget of 4096 the count is 3585 after seven ranges and 4097 after eight,
			// where the walk stops. address stays put for the next call.
			if (progress >= pages)
				goto breakouterloop;
		}
	}
breakouterloop:
	up_read(&mm->mmap_sem);
breakouterloop_mmap_sem:
	spin_lock(&khugepaged_mm_lock);
	BUG_ON(khugepaged_scan.mm_slot != slot);
	// A NULL vma means the walk ran off the last mapping. After a collapse or a spent budget vma
	// is still set, if only as a mark: it may be stale by then and is not dereferenced.
	if (khugepaged_test_exit(mm) || !vma) {
		// The successor is read before collect_mm_slot, which may free this slot.
		if (slot->mm_node.next != &khugepaged_scan.mm_head) {
			khugepaged_scan.mm_slot =
				list_entry(slot->mm_node.next, struct mm_slot, mm_node);
			khugepaged_scan.address = 0;
		} else {
			khugepaged_scan.mm_slot = NULL;
			khugepaged_full_scans++;
		}
		collect_mm_slot(slot);
	}
	return progress;
}

static bool khugepaged_has_work(void)
{
	return !list_empty(&khugepaged_scan.mm_head) && thp_enabled_any();
}

static bool khugepaged_wait_event(void)
{
	return !list_empty(&khugepaged_scan.mm_head) || kthread_should_stop();
}

// Sleeps at most once per pass: the first failure clears *wait and tries again after the pause, a
// later one returns NULL and ends the pass.
static struct page *khugepaged_alloc_hugepage(bool *wait)
{
	struct page *page;

	do {
		page = alloc_pages(alloc_hugepage_gfpmask(test_bit(
					   TRANSPARENT_HUGEPAGE_DEFRAG_KHUGEPAGED_FLAG,
					   &transparent_hugepage_flags)),
				   HPAGE_PMD_ORDER);
		if (page) {
			prep_transhuge_page(page);
			count_vm_event(THP_COLLAPSE_ALLOC);
			return page;
		}
		count_vm_event(THP_COLLAPSE_ALLOC_FAILED);
		if (!*wait)
			return NULL;
		*wait = false;
		// The sleep waits for time alone: a wake-up does not end it early.
		{
			unsigned long end = jiffies + msecs_to_jiffies(khugepaged_alloc_sleep_millisecs);

			while (time_before(jiffies, end) && !kthread_should_stop()) {
				try_to_freeze();
				schedule_timeout_interruptible((long)(end - jiffies));
			}
		}
	} while (thp_enabled_any() && !kthread_should_stop());
	return NULL;
}

static void khugepaged_do_scan(void)
{
	struct page *hpage = NULL;
	unsigned int progress = 0, pass_through_head = 0;
	// Read once, so a write through sysfs takes effect from the next pass and cannot push progress
	// past a shrunken limit, where the unsigned pages - progress would wrap.
	const unsigned int pages = READ_ONCE(khugepaged_pages_to_scan);
	bool wait = true;

	// Pages just faulted wait in their CPU's list-add vector, off the LRU and with its
	// reference: the scan would take them for pinned and never collapse their range.
	lru_add_drain_all();
	while (progress < pages) {
		if (!hpage) {
			hpage = khugepaged_alloc_hugepage(&wait);
			if (!hpage)
				break;
		}
		cond_resched();
		// Leaves the loop rather than freezing here, so that the huge page is given back first.
		if (kthread_should_stop() || freezing(current))
			break;
		spin_lock(&khugepaged_mm_lock);
		// Counts the starts at the head of the list. A pass that begins in the middle may finish
		// the list and go round once more; the second start from the head ends it, so a short list
		// is not scanned over and over.
		if (!khugepaged_scan.mm_slot)
			pass_through_head++;
		if (khugepaged_has_work() && pass_through_head < 2)
			progress += khugepaged_scan_mm_slot(pages - progress, &hpage);
		else
			progress = pages;
		spin_unlock(&khugepaged_mm_lock);
	}
	// Left over when the pass ended without using it; it is not kept through the sleep.
	if (hpage)
		put_page(hpage);
}

static void khugepaged_wait_work(void)
{
	try_to_freeze();
	if (khugepaged_has_work()) {
		unsigned int ms = READ_ONCE(khugepaged_scan_sleep_millisecs);

		// A sleep of zero makes the thread begin the next pass at once.
		if (!ms)
			return;
		// The freezer wakes a thread without a signal: its request ends the sleep too.
		wait_event_interruptible_timeout(khugepaged_wait,
						 kthread_should_stop() || freezing(current),
						 (long)msecs_to_jiffies(ms));
		return;
	}
	// Nothing is registered: waits without a timeout until __khugepaged_enter adds the first
	// address space, or a stop or freeze is asked for.
	if (thp_enabled_any())
		wait_event_interruptible(khugepaged_wait,
					 khugepaged_wait_event() || freezing(current));
}

static int khugepaged(void *)
{
	struct mm_slot *slot;

	set_freezable();
	set_user_nice(current, 19);
	while (!kthread_should_stop()) {
		try_to_freeze();
		khugepaged_do_scan();
		khugepaged_wait_work();
	}
	// If the cursor's address space has exited, __khugepaged_exit left its slot to this thread, so
	// it must be freed here. The slot of a live one stays on the list for a thread started later.
	spin_lock(&khugepaged_mm_lock);
	slot = khugepaged_scan.mm_slot;
	khugepaged_scan.mm_slot = NULL;
	if (slot)
		collect_mm_slot(slot);
	spin_unlock(&khugepaged_mm_lock);
	return 0;
}

// Huge-page allocations need whole free 2 MiB blocks: the reserve is raised so that some stay.
static void set_recommended_min_free_kbytes(void)
{
	unsigned long recommended, nr_zones = 0;
	struct zone *zone;

	for_each_populated_zone(zone)
		nr_zones++;
	// In pages, then capped at a twentieth of the free buffer pages so that small machines keep
	// their memory, and last turned into kilobytes. Three zones with 4 KiB pages give 16896 pages,
	// or 67584 kB if the cap is higher.
	recommended = 5632UL * nr_zones;
	recommended = min(recommended, nr_free_buffer_pages() / 20);
	recommended <<= (PAGE_SHIFT - 10);
	// The reserve is only ever raised; a larger value stays as it is.
	if (recommended > (unsigned long)min_free_kbytes) {
		if (user_min_free_kbytes >= 0)
			pr_info("raising min_free_kbytes from %d to %lu to help transparent hugepage allocations\n",
				min_free_kbytes, recommended);
		min_free_kbytes = (int)recommended;
	}
	setup_per_zone_wmarks();
}

int start_stop_khugepaged(void)
{
	int err = 0;

	if (thp_enabled_any()) {
		// A running thread is kept, so calling this again while huge pages stay enabled does not
		// start a second one.
		if (!khugepaged_thread) {
			struct task_struct *t = kthread_run(khugepaged, NULL, "khugepaged");

			if (IS_ERR(t)) {
				pr_err("khugepaged: kthread_run(khugepaged) failed\n");
				return (int)PTR_ERR(t);
			}
			khugepaged_thread = t;
		}
		if (!list_empty(&khugepaged_scan.mm_head))
			wake_up_interruptible(&khugepaged_wait);
		set_recommended_min_free_kbytes();
	} else if (khugepaged_thread) {
		// Waits for the thread to return, so the pointer is cleared only after its last use of the
		// cursor.
		kthread_stop(khugepaged_thread);
		khugepaged_thread = NULL;
	}
	return err;
}

int __init khugepaged_init(void)
{
	// Until this cache exists, __khugepaged_enter answers -ENOMEM.
	mm_slot_cache = kmem_cache_create("khugepaged_mm_slot", sizeof(struct mm_slot),
					  __alignof__(struct mm_slot), 0, NULL);
	return mm_slot_cache ? 0 : -ENOMEM;
}

// ---- sysfs ---------------------------------------------------------------------------------------

static ssize_t defrag_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return thp_bit_show(buf, TRANSPARENT_HUGEPAGE_DEFRAG_KHUGEPAGED_FLAG);
}

static ssize_t defrag_store(struct kobject *, struct kobj_attribute *, const char *buf,
			    size_t count)
{
	return thp_bit_store(buf, count, TRANSPARENT_HUGEPAGE_DEFRAG_KHUGEPAGED_FLAG);
}

static ssize_t show_u32(char *buf, unsigned int v) { return sprintf(buf, "%u\n", v); }

// Decimal; a parse error or a value outside [min, max] is -EINVAL.
static ssize_t store_u32(const char *buf, size_t count, unsigned int *v, unsigned int min,
			 unsigned int max, bool wake)
{
	unsigned int value;

	// The variable is written only after the whole check, so a rejected write leaves the old
	// setting in force.
	if (kstrtouint(buf, 10, &value) || value < min || value > max)
		return -EINVAL;
	*v = value;
	if (wake)
		wake_up_interruptible(&khugepaged_wait);
	return (ssize_t)count;
}

// Builds the show and store functions and the attribute for one variable. The name serves as both
// the sysfs file name and, after khugepaged_, the variable's name, so the two must match.
#define KHUGEPAGED_RW(name, min, max, wake)                                                    \
	static ssize_t name##_show(struct kobject *, struct kobj_attribute *, char *buf)       \
	{                                                                                      \
		return show_u32(buf, khugepaged_##name);                                       \
	}                                                                                      \
	static ssize_t name##_store(struct kobject *, struct kobj_attribute *,                 \
				    const char *buf, size_t count)                             \
	{                                                                                      \
		return store_u32(buf, count, &khugepaged_##name, min, max, wake);              \
	}                                                                                      \
	static struct kobj_attribute name##_attr = __ATTR_RW(name)

#define KHUGEPAGED_RO(name)                                                                    \
	static ssize_t name##_show(struct kobject *, struct kobj_attribute *, char *buf)       \
	{                                                                                      \
		return show_u32(buf, khugepaged_##name);                                       \
	}                                                                                      \
	static struct kobj_attribute name##_attr = __ATTR_RO(name)

// At least 1: with 0 the loop of khugepaged_do_scan would never run.
KHUGEPAGED_RW(pages_to_scan, 1, ~0U, false);
KHUGEPAGED_RW(scan_sleep_millisecs, 0, ~0U, true);
KHUGEPAGED_RW(alloc_sleep_millisecs, 0, ~0U, true);
// The upper bound keeps at least one mapped page in a range that is collapsed.
KHUGEPAGED_RW(max_ptes_none, 0, HPAGE_PMD_NR - 1, false);
KHUGEPAGED_RO(pages_collapsed);
KHUGEPAGED_RO(full_scans);
// Written out by hand because defrag is a bit in the shared flags word, not a variable the macro
// could name.
static struct kobj_attribute khugepaged_defrag_attr = __ATTR_RW(defrag);

static struct attribute *khugepaged_attrs[] = {
	&khugepaged_defrag_attr.attr,
	&pages_to_scan_attr.attr,
	&scan_sleep_millisecs_attr.attr,
	&alloc_sleep_millisecs_attr.attr,
	&max_ptes_none_attr.attr,
	&pages_collapsed_attr.attr,
	&full_scans_attr.attr,
	NULL,
};

// The group's name makes sysfs put these files in a subdirectory of their own.
const struct attribute_group khugepaged_attr_group = {
	.name = "khugepaged",
	.attrs = khugepaged_attrs,
};
