// Frontswap: the layer between the swap code and the one back end that may keep swapped pages
// in place of the device. Each area's `frontswap_map` has a bit per slot that is set exactly
// while the back end holds that slot's data, and `frontswap_pages` counts the bits.
//
// The store and load hooks run with the page locked, so one slot is never stored and loaded at
// once; the bits change by atomic operations. Areas activated before a back end registered are
// remembered in `need_init` and initialised by the registration, before the back end is
// installed, so that no store reaches an area the back end does not know. Walks of the active
// areas hold `swap_lock`.
#include <norvo/frontswap.h>
#include <norvo/swap.h>
#include <norvo/swapops.h>
#include <norvo/mm.h>
#include <norvo/pagemap.h>
#include <norvo/debugfs.h>
#include <norvo/bitmap.h>
#include <norvo/sched.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/export.h>
#include <norvo/bug.h>
#include <norvo/lockdep.h>
#include <norvo/plist.h>
#include <norvo/spinlock.h>

struct frontswap_ops *frontswap_ops;
EXPORT_SYMBOL(frontswap_ops);

static u8 frontswap_writethrough_enabled;
static u8 frontswap_tmem_exclusive_gets_enabled;

u64 frontswap_loads;
u64 frontswap_succ_stores;
u64 frontswap_failed_stores;
u64 frontswap_invalidates;

static DECLARE_BITMAP(need_init, MAX_SWAPFILES);

struct frontswap_ops *frontswap_register_ops(struct frontswap_ops *ops)
{
	struct frontswap_ops *old = frontswap_ops;

	for (unsigned int type = 0; type < MAX_SWAPFILES; type++) {
		if (!test_and_clear_bit(type, need_init))
			continue;
		if (!swap_info[type]->frontswap_map)
			return (struct frontswap_ops *)ERR_PTR(-EINVAL);
		ops->init(type);
	}
	// Stores may follow at once on another CPU: the areas are set up before they can see it.
	smp_wmb();
	WRITE_ONCE(frontswap_ops, ops);
	return old;
}
EXPORT_SYMBOL(frontswap_register_ops);

void frontswap_writethrough(bool enable) { frontswap_writethrough_enabled = enable; }
EXPORT_SYMBOL(frontswap_writethrough);

void frontswap_tmem_exclusive_gets(bool enable) { frontswap_tmem_exclusive_gets_enabled = enable; }
EXPORT_SYMBOL(frontswap_tmem_exclusive_gets);

void __frontswap_init(unsigned type, unsigned long *map)
{
	struct swap_info_struct *sis = swap_info[type];

	if (WARN_ON(!map))
		return;
	sis->frontswap_map = map;
	if (frontswap_ops)
		frontswap_ops->init(type);
	else
		set_bit(type, need_init);
}
EXPORT_SYMBOL(__frontswap_init);

bool __frontswap_test(struct swap_info_struct *sis, unsigned long offset)
{
	return sis->frontswap_map && test_bit((long)offset, sis->frontswap_map);
}
EXPORT_SYMBOL(__frontswap_test);

static void frontswap_clear(struct swap_info_struct *sis, unsigned long offset)
{
	clear_bit((long)offset, sis->frontswap_map);
	atomic_dec(&sis->frontswap_pages);
}

int __frontswap_store(struct page *page)
{
	const swp_entry_t entry = { page_private(page) };
	const unsigned type = swp_type(entry);
	const unsigned long offset = swp_offset(entry);
	struct swap_info_struct *sis = swap_info[type];
	bool dup;
	int ret;

	BUG_ON(!PageLocked(page));
	if (!frontswap_ops || !sis->frontswap_map)
		return -1;
	dup = test_bit((long)offset, sis->frontswap_map);
	ret = frontswap_ops->store(type, offset, page);
	if (ret == 0) {
		set_bit((long)offset, sis->frontswap_map);
		frontswap_succ_stores++;
		if (!dup)
			atomic_inc(&sis->frontswap_pages);
	} else {
		frontswap_failed_stores++;
		// The back end's older copy is stale now: it must never be loaded again.
		if (dup) {
			frontswap_clear(sis, offset);
			frontswap_ops->invalidate_page(type, offset);
		}
	}
	if (frontswap_writethrough_enabled)
		ret = -1;
	return ret;
}
EXPORT_SYMBOL(__frontswap_store);

int __frontswap_load(struct page *page)
{
	const swp_entry_t entry = { page_private(page) };
	const unsigned type = swp_type(entry);
	const unsigned long offset = swp_offset(entry);
	struct swap_info_struct *sis = swap_info[type];
	int ret;

	BUG_ON(!PageLocked(page));
	if (!frontswap_ops || !__frontswap_test(sis, offset))
		return -1;
	ret = frontswap_ops->load(type, offset, page);
	if (ret == 0) {
		frontswap_loads++;
		// The back end gave its copy up: the page is the only copy, to be written again.
		if (frontswap_tmem_exclusive_gets_enabled) {
			SetPageDirty(page);
			frontswap_clear(sis, offset);
		}
	}
	return ret;
}
EXPORT_SYMBOL(__frontswap_load);

void __frontswap_invalidate_page(unsigned type, unsigned long offset)
{
	struct swap_info_struct *sis = swap_info[type];

	if (!__frontswap_test(sis, offset))
		return;
	frontswap_ops->invalidate_page(type, offset);
	frontswap_clear(sis, offset);
	frontswap_invalidates++;
}
EXPORT_SYMBOL(__frontswap_invalidate_page);

void __frontswap_invalidate_area(unsigned type)
{
	struct swap_info_struct *sis = swap_info[type];

	if (frontswap_ops && sis->frontswap_map) {
		frontswap_ops->invalidate_area(type);
		atomic_set(&sis->frontswap_pages, 0);
		bitmap_zero(sis->frontswap_map, sis->max);
	}
	clear_bit(type, need_init);
}
EXPORT_SYMBOL(__frontswap_invalidate_area);

static unsigned long __frontswap_curr_pages(void)
{
	struct swap_info_struct *si;
	unsigned long total = 0;

	lockdep_assert_held(&swap_lock);
	plist_for_each_entry(si, &swap_active_head, list)
		total += (unsigned long)atomic_read(&si->frontswap_pages);
	return total;
}

unsigned long frontswap_curr_pages(void)
{
	unsigned long total;

	spin_lock(&swap_lock);
	total = __frontswap_curr_pages();
	spin_unlock(&swap_lock);
	return total;
}
EXPORT_SYMBOL(frontswap_curr_pages);

// The area that gives back `excess` pages (or fewer, all it has: a count of 0), committed for
// them; -1 when none may.
static int __frontswap_unuse_pages(unsigned long excess, unsigned long *unused)
{
	struct swap_info_struct *si;

	lockdep_assert_held(&swap_lock);
	plist_for_each_entry(si, &swap_active_head, list) {
		const unsigned long held = (unsigned long)atomic_read(&si->frontswap_pages);
		const unsigned long pages = held > excess ? excess : held;

		if (security_vm_enough_memory_mm(current->mm, (long)pages))
			continue;
		vm_unacct_memory((long)pages);
		*unused = held > excess ? excess : 0;
		return si->type;
	}
	return -1;
}

void frontswap_shrink(unsigned long target_pages)
{
	unsigned long total, unused = 0;
	int type = -1;

	spin_lock(&swap_lock);
	total = __frontswap_curr_pages();
	if (total > target_pages)
		type = __frontswap_unuse_pages(total - target_pages, &unused);
	spin_unlock(&swap_lock);
	if (type >= 0)
		try_to_unuse((unsigned int)type, true, unused);
}
EXPORT_SYMBOL(frontswap_shrink);

static int __init init_frontswap(void)
{
	struct dentry *root = debugfs_create_dir("frontswap", NULL);

	if (!root)
		return -ENXIO;
	debugfs_create_u64("loads", 0444, root, &frontswap_loads);
	debugfs_create_u64("succ_stores", 0444, root, &frontswap_succ_stores);
	debugfs_create_u64("failed_stores", 0444, root, &frontswap_failed_stores);
	debugfs_create_u64("invalidates", 0444, root, &frontswap_invalidates);
	return 0;
}
device_initcall(init_frontswap);
