// The persistent kmap window (512 slots below the fixed-address area) and the address of any
// frame. kmap_lock protects pkmap_count, the window's entries and last_pkmap_nr; it is taken
// without disabling interrupts (no kmap from interrupt context). Each hash slot's lock is taken
// with interrupts off, so page_address works in any context.
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/bug.h>
#include <norvo/panic.h>
#include <norvo/init.h>
#include <norvo/highmem.h>
#include <norvo/vmstat.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <asm/fixmap.h>
#include <asm/cache.h>
#include <norvo/lockdep.h>
#include <norvo/sched.h>
#include <norvo/wait.h>

// 0: free and unmapped; 1: mapped, unused, torn down at the next sweep; n >= 2: n - 1 users.
static int pkmap_count[LAST_PKMAP];
int last_pkmap_nr;
static DEFINE_SPINLOCK(kmap_lock);
// Tasks waiting for a slot; woken when a count drops to 1 (the slot becomes free at the next
// sweep, which their search does on its wrap).
static DECLARE_WAIT_QUEUE_HEAD(pkmap_map_wait);

struct page_address_map {
	struct page *page;
	void *virtual_;
	struct list_head list;
};
static struct page_address_map page_address_maps[LAST_PKMAP];

#define PA_HASH_ORDER 7
struct page_address_slot {
	struct list_head lh;
	spinlock_t lock;
} ____cacheline_aligned;
static struct page_address_slot page_address_htable[1 << PA_HASH_ORDER];

static struct page_address_slot *page_slot(const struct page *page)
{
	u32 h = (u32)(unsigned long)page * 0x9e370001u;
	return &page_address_htable[h >> (32 - PA_HASH_ORDER)];
}

unsigned long nr_free_highpages(void)
{
	unsigned long pages = zone_page_state(&contig_page_data.node_zones[ZONE_HIGHMEM],
					      NR_FREE_PAGES);
	if (zone_movable_is_highmem())
		pages += zone_page_state(&contig_page_data.node_zones[ZONE_MOVABLE], NR_FREE_PAGES);
	return pages;
}

struct page *kmap_to_page(void *vaddr)
{
	unsigned long addr = (unsigned long)vaddr;

	if (addr >= PKMAP_ADDR(0) && addr < PKMAP_ADDR(LAST_PKMAP)) {
		int i = PKMAP_NR(addr);
		return pfn_to_page(pte_pfn(pkmap_page_table[i]));
	}
	return virt_to_page(addr);
}

static void flush_all_zero_pkmaps(void)
{
	int i;
	bool need_flush = false;

	lockdep_assert_held(&kmap_lock);
	for (i = 0; i < LAST_PKMAP; i++) {
		struct page *page;

		if (pkmap_count[i] != 1)
			continue;
		pkmap_count[i] = 0;

		BUG_ON(pte_none(pkmap_page_table[i]));

		page = pfn_to_page(pte_pfn(pkmap_page_table[i]));
		pte_clear(&init_mm, PKMAP_ADDR(i), &pkmap_page_table[i]);
		set_page_address(page, NULL);
		need_flush = true;
	}
	if (need_flush)
		flush_tlb_kernel_range(PKMAP_ADDR(0), PKMAP_ADDR(LAST_PKMAP));
}

void kmap_flush_unused(void)
{
	spin_lock_guard g(&kmap_lock);
	flush_all_zero_pkmaps();
}

static unsigned long map_new_virtual(struct page *page)
{
	unsigned long vaddr;
	int count;

	lockdep_assert_held(&kmap_lock);
start:
	count = LAST_PKMAP;
	for (;;) {
		last_pkmap_nr = (last_pkmap_nr + 1) & LAST_PKMAP_MASK;
		if (!last_pkmap_nr) {
			flush_all_zero_pkmaps();
			count = LAST_PKMAP;
		}
		if (!pkmap_count[last_pkmap_nr])
			break;
		if (--count)
			continue;

		// Every slot is in use: sleep until a kunmap_high leaves one unused. The task
		// is on the queue before the lock goes, so that wake-up cannot be missed.
		{
			DECLARE_WAITQUEUE(wait, current);

			__set_current_state(TASK_UNINTERRUPTIBLE);
			add_wait_queue(&pkmap_map_wait, &wait);
			spin_unlock(&kmap_lock);
			schedule();
			remove_wait_queue(&pkmap_map_wait, &wait);
			spin_lock(&kmap_lock);

			// Another task may have mapped the frame meanwhile.
			if (page_address(page))
				return (unsigned long)page_address(page);
			goto start;
		}
	}
	vaddr = PKMAP_ADDR(last_pkmap_nr);
	set_pte(&pkmap_page_table[last_pkmap_nr], pfn_pte(page_to_pfn(page), kmap_prot));

	pkmap_count[last_pkmap_nr] = 1;
	set_page_address(page, (void *)vaddr);
	return vaddr;
}

void *kmap_high(struct page *page)
{
	unsigned long vaddr;

	spin_lock(&kmap_lock);
	vaddr = (unsigned long)page_address(page);
	if (!vaddr)
		vaddr = map_new_virtual(page);
	pkmap_count[PKMAP_NR(vaddr)]++;
	BUG_ON(pkmap_count[PKMAP_NR(vaddr)] < 2);
	spin_unlock(&kmap_lock);
	return (void *)vaddr;
}

void kunmap_high(struct page *page)
{
	unsigned long vaddr;
	unsigned long nr;
	bool need_wakeup = false;

	spin_lock(&kmap_lock);
	vaddr = (unsigned long)page_address(page);
	BUG_ON(!vaddr);
	nr = PKMAP_NR(vaddr);

	// A count of 1 makes the slot reusable after the next sweep: a waiter's search will sweep.
	switch (--pkmap_count[nr]) {
	case 0:
		BUG();
	case 1:
		need_wakeup = waitqueue_active(&pkmap_map_wait);
		break;
	default:
		break;
	}
	spin_unlock(&kmap_lock);
	if (need_wakeup)
		wake_up(&pkmap_map_wait);
}

void *page_address(const struct page *page)
{
	unsigned long flags;
	void *ret;
	struct page_address_slot *pas;
	struct page_address_map *pam;

	if (!PageHighMem(page))
		return lowmem_page_address(page);

	pas = page_slot(page);
	ret = NULL;
	spin_lock_irqsave(&pas->lock, flags);
	if (!list_empty(&pas->lh)) {
		list_for_each_entry(pam, &pas->lh, list) {
			if (pam->page == page) {
				ret = pam->virtual_;
				break;
			}
		}
	}
	spin_unlock_irqrestore(&pas->lock, flags);
	return ret;
}

void set_page_address(struct page *page, void *virt)
{
	unsigned long flags;
	struct page_address_slot *pas;
	struct page_address_map *pam;

	BUG_ON(!PageHighMem(page));

	pas = page_slot(page);
	if (virt) {
		pam = &page_address_maps[PKMAP_NR((unsigned long)virt)];
		pam->page = page;
		pam->virtual_ = virt;

		spin_lock_irqsave(&pas->lock, flags);
		list_add_tail(&pam->list, &pas->lh);
		spin_unlock_irqrestore(&pas->lock, flags);
	} else {
		spin_lock_irqsave(&pas->lock, flags);
		list_for_each_entry(pam, &pas->lh, list) {
			if (pam->page == page) {
				list_del(&pam->list);
				break;
			}
		}
		spin_unlock_irqrestore(&pas->lock, flags);
	}
}

void __init page_address_init(void)
{
	for (unsigned int i = 0; i < ARRAY_SIZE(page_address_htable); i++) {
		INIT_LIST_HEAD(&page_address_htable[i].lh);
		spin_lock_init(&page_address_htable[i].lock);
	}
}
