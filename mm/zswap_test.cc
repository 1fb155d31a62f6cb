// Tests of frontswap, the pool registry, the test kernel's pool driver and the compressed swap
// cache. Frontswap is driven through a fake back end that keeps plain copies; the registry
// through a fake driver. The compressed swap cache's cases need it started from the command
// line ("zswap.enabled=1"), so they form a suite that only the boots naming it run.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/frontswap.h>
#include <norvo/zpool.h>
#include <norvo/random.h>
#include <norvo/ktest_file.h>
#include "swap_fixture.h"
#include "zswap.h"

KTEST_MODULE_IMAGE(ramblk);

// A locked page of no address space with a new slot, in the cache, filled by `fill`. The slot
// has one reference besides the cache's, as if a page table named it, so that writing the page
// does not simply drop the slot.
static struct page *kt_slot_page(struct ktest *t, swp_entry_t *e, void (*fill)(u32 *, u32),
				 u32 seed)
{
	struct page *page = kt_cache_page(t);

	if (!page)
		return NULL;
	u32 *p = (u32 *)kmap_atomic(page);

	fill(p, seed);
	kunmap_atomic(p);
	e->val = page_private(page);
	KTEST_EXPECT_EQ(t, swap_duplicate(*e), 0);
	return page;
}

// Compresses well: the seed throughout, with a count every 64th word.
static u32 word(u32 seed, unsigned int i) { return i % 64 ? seed : seed + i; }

static void fill_words(u32 *p, u32 seed)
{
	for (unsigned int i = 0; i < PAGE_SIZE / 4; i++)
		p[i] = word(seed, i);
}

// Does not compress at all.
static void fill_random(u32 *p, u32)
{
	prandom_bytes(p, PAGE_SIZE);
}

static bool holds_words(struct page *page, u32 seed)
{
	u32 *p = (u32 *)kmap_atomic(page);
	bool ok = true;

	for (unsigned int i = 0; i < PAGE_SIZE / 4 && ok; i++)
		ok = p[i] == word(seed, i);
	kunmap_atomic(p);
	return ok;
}

static int kt_write(struct page *page)
{
	struct writeback_control wbc = {};

	wbc.sync_mode = WB_SYNC_ALL;
	return swap_writepage(page, &wbc);
}

// Reads the locked page's slot again as a fault would, its old contents wiped first; returns
// with the read complete and the page unlocked.
static int kt_reread(struct page *page)
{
	int err;

	lock_page(page);
	ClearPageUptodate(page);
	clear_highpage(page);
	err = swap_readpage(page);
	wait_on_page_locked(page);
	return err;
}

// Drops the test's reference on the slot and the page with it: the slot is free after.
static void kt_slot_done(struct page *page, swp_entry_t e)
{
	wait_on_page_writeback(page);
	swap_free(e);
	lock_page(page);
	if (PageSwapCache(page))
		delete_from_swap_cache(page);
	unlock_page(page);
	put_page(page);
}

// ---- frontswap, through a fake back end ----------------------------------------------------

static struct {
	int inits[MAX_SWAPFILES];
	void *copy[AREA_PAGES];
	int stores, invalidates, area_invalidates;
	bool fail;
} fx;

static void fx_init(unsigned type) { fx.inits[type]++; }

static int fx_store(unsigned, unsigned long offset, struct page *page)
{
	if (fx.fail || offset >= AREA_PAGES)
		return -ENOMEM;
	if (!fx.copy[offset])
		fx.copy[offset] = kmalloc(PAGE_SIZE, GFP_ATOMIC);
	if (!fx.copy[offset])
		return -ENOMEM;
	void *src = kmap_atomic(page);

	memcpy(fx.copy[offset], src, PAGE_SIZE);
	kunmap_atomic(src);
	fx.stores++;
	return 0;
}

static int fx_load(unsigned, unsigned long offset, struct page *page)
{
	if (offset >= AREA_PAGES || !fx.copy[offset])
		return -1;
	void *dst = kmap_atomic(page);

	memcpy(dst, fx.copy[offset], PAGE_SIZE);
	kunmap_atomic(dst);
	return 0;
}

static void fx_invalidate_page(unsigned, unsigned long offset)
{
	kfree(fx.copy[offset]);
	fx.copy[offset] = NULL;
	fx.invalidates++;
}

static void fx_invalidate_area(unsigned)
{
	for (auto &c : fx.copy) {
		kfree(c);
		c = NULL;
	}
	fx.area_invalidates++;
}

static struct frontswap_ops fx_ops = {
	.init = fx_init,
	.store = fx_store,
	.load = fx_load,
	.invalidate_page = fx_invalidate_page,
	.invalidate_area = fx_invalidate_area,
};

// Registers the fake over an active area on disk 0: its type, or -1.
static int fx_up(struct ktest *t, struct frontswap_ops **saved)
{
	fx = {};
	*saved = frontswap_ops;
	KTEST_EXPECT_MSG(t, !*saved, "a back end is registered already");
	if (*saved || !disks_ready(t))
		return -1;
	int type = area_up(t, 0, 0);

	if (type < 0)
		return -1;
	// The area came up before the back end: registration initialises it.
	KTEST_EXPECT(t, frontswap_register_ops(&fx_ops) == NULL);
	KTEST_EXPECT_EQ(t, fx.inits[type], 1);
	return type;
}

// No interface takes a back end away; the suite puts the one before it back itself.
static void fx_down(struct ktest *t, struct frontswap_ops *saved)
{
	KTEST_EXPECT_EQ(t, swapoff_disk(0), 0L);
	KTEST_EXPECT_EQ(t, fx.area_invalidates, 1);
	WRITE_ONCE(frontswap_ops, saved);
}

static void stores_and_loads_skip_the_device(struct ktest *t)
{
	struct frontswap_ops *saved;
	swp_entry_t e;
	int type = fx_up(t, &saved);

	KTEST_ASSERT(t, type >= 0);
	struct swap_info_struct *si = swap_info[type];
	struct page *page = kt_slot_page(t, &e, fill_words, 0x100);

	KTEST_ASSERT(t, page);
	const unsigned long out0 = vm_event(PSWPOUT), in0 = vm_event(PSWPIN);
	const u64 succ0 = frontswap_succ_stores, failed0 = frontswap_failed_stores;
	const u64 loads0 = frontswap_loads, inval0 = frontswap_invalidates;

	KTEST_EXPECT_EQ(t, kt_write(page), 0);
	KTEST_EXPECT(t, !PageLocked(page) && !PageWriteback(page));
	KTEST_EXPECT(t, frontswap_test(si, swp_offset(e)));
	KTEST_EXPECT_EQ(t, frontswap_curr_pages(), 1UL);
	KTEST_EXPECT_EQ(t, frontswap_succ_stores - succ0, 1ULL);
	KTEST_EXPECT_EQ(t, kt_reread(page), 0);
	KTEST_EXPECT(t, PageUptodate(page) && holds_words(page, 0x100));
	KTEST_EXPECT_EQ(t, frontswap_loads - loads0, 1ULL);
	KTEST_EXPECT_EQ(t, vm_event(PSWPOUT), out0);
	KTEST_EXPECT_EQ(t, vm_event(PSWPIN), in0);

	// Stored again: the slot is still one page of the back end's.
	lock_page(page);
	KTEST_EXPECT_EQ(t, kt_write(page), 0);
	KTEST_EXPECT_EQ(t, fx.stores, 2);
	KTEST_EXPECT_EQ(t, frontswap_curr_pages(), 1UL);

	// New data the back end refuses goes to the device, and the older copy must go: loading
	// it would bring back stale data.
	u32 *p = (u32 *)kmap_atomic(page);

	fill_words(p, 0x200);
	kunmap_atomic(p);
	fx.fail = true;
	lock_page(page);
	KTEST_EXPECT_EQ(t, kt_write(page), 0);
	wait_on_page_writeback(page);
	KTEST_EXPECT_EQ(t, frontswap_failed_stores - failed0, 1ULL);
	KTEST_EXPECT(t, !frontswap_test(si, swp_offset(e)));
	KTEST_EXPECT_EQ(t, frontswap_curr_pages(), 0UL);
	KTEST_EXPECT_EQ(t, fx.invalidates, 1);
	KTEST_EXPECT_EQ(t, vm_event(PSWPOUT), out0 + 1);
	KTEST_EXPECT_EQ(t, kt_reread(page), 0);
	KTEST_EXPECT(t, PageUptodate(page) && holds_words(page, 0x200));
	KTEST_EXPECT_EQ(t, vm_event(PSWPIN), in0 + 1);

	// The slot freed: the back end drops its copy.
	fx.fail = false;
	lock_page(page);
	KTEST_EXPECT_EQ(t, kt_write(page), 0);
	KTEST_EXPECT(t, frontswap_test(si, swp_offset(e)));
	kt_slot_done(page, e);
	KTEST_EXPECT(t, !frontswap_test(si, swp_offset(e)));
	KTEST_EXPECT_EQ(t, frontswap_invalidates - inval0, 1ULL);
	KTEST_EXPECT_EQ(t, fx.invalidates, 2);
	KTEST_EXPECT(t, !fx.copy[swp_offset(e)]);
	fx_down(t, saved);
}

// Write-through stores and still writes the device; exclusive loads give the copy up.
static void write_through_and_exclusive_gets(struct ktest *t)
{
	struct frontswap_ops *saved;
	swp_entry_t e;
	int type = fx_up(t, &saved);

	KTEST_ASSERT(t, type >= 0);
	struct swap_info_struct *si = swap_info[type];
	struct page *page = kt_slot_page(t, &e, fill_words, 0x300);

	KTEST_ASSERT(t, page);
	const unsigned long out0 = vm_event(PSWPOUT);

	frontswap_writethrough(true);
	KTEST_EXPECT_EQ(t, kt_write(page), 0);
	wait_on_page_writeback(page);
	frontswap_writethrough(false);
	KTEST_EXPECT_EQ(t, fx.stores, 1);
	KTEST_EXPECT(t, frontswap_test(si, swp_offset(e)));
	KTEST_EXPECT_EQ(t, vm_event(PSWPOUT), out0 + 1);

	frontswap_tmem_exclusive_gets(true);
	ClearPageDirty(page);
	KTEST_EXPECT_EQ(t, kt_reread(page), 0);
	frontswap_tmem_exclusive_gets(false);
	KTEST_EXPECT(t, holds_words(page, 0x300));
	// The page is the only copy the back end vouches for now: it must be written again.
	KTEST_EXPECT(t, PageDirty(page));
	KTEST_EXPECT(t, !frontswap_test(si, swp_offset(e)));
	KTEST_EXPECT_EQ(t, frontswap_curr_pages(), 0UL);
	kt_slot_done(page, e);
	fx_down(t, saved);
}

// Shrinking to a target brings pages back from the back end into their address space until
// only the target is left there; a target at or above the count changes nothing.
static void shrink_brings_pages_back(struct ktest *t)
{
	static const struct {
		unsigned long target;
		unsigned long left;
	} steps[] = { { 6, 4 }, { 4, 4 }, { 2, 2 }, { 0, 0 } };
	struct frontswap_ops *saved;
	int type = fx_up(t, &saved);

	KTEST_ASSERT(t, type >= 0);
	struct mm_struct *mm = user_mm_enter();

	KTEST_ASSERT(t, mm);
	KTEST_ASSERT(t, anon_mmap(KT_ADDR, 4 * PAGE_SIZE, RW, PRIV) == (long)KT_ADDR);
	fill_pages(KT_ADDR, 4, 0x4000);
	const unsigned long out0 = vm_event(PSWPOUT);

	for (unsigned int i = 0; i < 4; i++)
		KTEST_ASSERT(t, kt_swap_out(mm, KT_ADDR + i * PAGE_SIZE, type, true).val);
	KTEST_EXPECT_EQ(t, vm_event(PSWPOUT), out0);
	KTEST_EXPECT_EQ(t, frontswap_curr_pages(), 4UL);
	for (const auto &s : steps) {
		frontswap_shrink(s.target);
		KTEST_EXPECT_MSG(t, frontswap_curr_pages() == s.left, "target %lu: %lu left",
				 s.target, frontswap_curr_pages());
		KTEST_EXPECT_EQ(t, swapents(mm), (long)s.left);
	}
	KTEST_EXPECT(t, pages_hold(mm, KT_ADDR, 4, 0x4000));
	user_mm_leave(mm);
	fx_down(t, saved);
}

KTEST_SUITE(frontswap, KTEST_CASE(stores_and_loads_skip_the_device),
	    KTEST_CASE(write_through_and_exclusive_gets), KTEST_CASE(shrink_brings_pages_back));

// ---- the pool registry and the test kernel's driver ----------------------------------------

static struct {
	int creates, destroys;
	struct zpool *evicted_from;
	unsigned long evicted;
} kd;
static int kd_marker[2];

static void *kd_create(const char *, gfp_t, const struct zpool_ops *)
{
	return &kd_marker[kd.creates++ % 2];
}
static void kd_destroy(void *) { kd.destroys++; }
static int kd_evict(struct zpool *pool, unsigned long handle)
{
	kd.evicted_from = pool;
	kd.evicted = handle;
	return 17; // passed back as it is
}

static struct zpool_driver kt_driver = {
	.type = "kt-pool",
	.create = kd_create,
	.destroy = kd_destroy,
};
static const struct zpool_ops kd_ops = { .evict = kd_evict };

static void registry_pins_drivers_and_routes_evictions(struct ktest *t)
{
	struct ktest_log log;
	int unknown;

	kd = {};
	zpool_register_driver(&kt_driver);
	struct zpool *a = zpool_create_pool("kt-pool", "a", GFP_KERNEL, &kd_ops);
	struct zpool *b = zpool_create_pool("kt-pool", "b", GFP_KERNEL, NULL);

	KTEST_ASSERT(t, a && b);
	KTEST_EXPECT_STREQ(t, zpool_get_type(a), "kt-pool");
	KTEST_EXPECT_EQ(t, atomic_read(&kt_driver.refcount), 2);
	KTEST_EXPECT_EQ(t, zpool_unregister_driver(&kt_driver), -EBUSY);

	// The driver knows only its own pool pointer; the registry finds whose it is.
	KTEST_EXPECT_EQ(t, zpool_evict(a->pool, 42), 17);
	KTEST_EXPECT(t, kd.evicted_from == a);
	KTEST_EXPECT_EQ(t, kd.evicted, 42UL);
	KTEST_EXPECT_EQ(t, zpool_evict(b->pool, 1), -EINVAL);
	KTEST_EXPECT_EQ(t, zpool_evict(&unknown, 1), -ENOENT);

	zpool_destroy_pool(a);
	KTEST_EXPECT_EQ(t, zpool_unregister_driver(&kt_driver), -EBUSY);
	zpool_destroy_pool(b);
	KTEST_EXPECT_EQ(t, kd.destroys, 2);
	KTEST_EXPECT_EQ(t, zpool_unregister_driver(&kt_driver), 0);

	ktest_log_start(&log);
	KTEST_EXPECT(t, !zpool_create_pool("kt-pool", "c", GFP_KERNEL, &kd_ops));
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "zpool: no driver for type kt-pool"), 1);
	KTEST_EXPECT_EQ(t, kd.creates, 2);
}

static struct {
	struct zpool *pool;
	unsigned long handles[4];
	int n;
	bool refuse;
} ev;

static int ev_evict(struct zpool *pool, unsigned long handle)
{
	if (ev.refuse)
		return -EBUSY;
	if (ev.n < 4)
		ev.handles[ev.n++] = handle;
	zpool_free(pool, handle);
	return 0;
}
static const struct zpool_ops ev_ops = { .evict = ev_evict };

// Two objects share a page; what does not fit takes a new one; too large is -ENOSPC. Shrinking
// evicts the page filled first, both of its objects, and frees it.
static void zbud_pairs_objects_and_evicts_the_oldest(struct ktest *t)
{
	static const struct {
		size_t size;
		int want;
		unsigned int pages; // pool pages after
	} allocs[] = {
		{ 1000, 0, 1 },
		{ 1000, 0, 1 },	       // the first page's other half
		{ 3000, 0, 2 },	       // too big for what the first page has left
		{ PAGE_SIZE - 127, -ENOSPC, 2 },
		{ 0, -EINVAL, 2 },
	};
	unsigned long h[ARRAY_SIZE(allocs)] = {};
	unsigned int reclaimed = 0;

	ev = {};
	ev.pool = zpool_create_pool("zbud", "kt", GFP_KERNEL, &ev_ops);
	KTEST_ASSERT(t, ev.pool);
	for (unsigned int i = 0; i < ARRAY_SIZE(allocs); i++) {
		const int ret = zpool_malloc(ev.pool, allocs[i].size, GFP_KERNEL, &h[i]);

		KTEST_EXPECT_MSG(t, ret == allocs[i].want, "%zu bytes: %d", allocs[i].size, ret);
		KTEST_EXPECT_EQ(t, zpool_get_total_size(ev.pool), (u64)allocs[i].pages * PAGE_SIZE);
		if (!ret)
			memset(zpool_map_handle(ev.pool, h[i], ZPOOL_MM_WO), 'a' + i,
			       allocs[i].size);
	}
	// The halves of the shared page do not overlap.
	const u8 *first = (const u8 *)zpool_map_handle(ev.pool, h[0], ZPOOL_MM_RO);

	const u8 *second = (const u8 *)zpool_map_handle(ev.pool, h[1], ZPOOL_MM_RO);

	KTEST_EXPECT(t, first[0] == 'a' && first[999] == 'a');
	KTEST_EXPECT(t, second[0] == 'b' && second[999] == 'b');
	KTEST_EXPECT(t, (h[0] & PAGE_MASK) == (h[1] & PAGE_MASK));
	KTEST_EXPECT(t, (h[2] & PAGE_MASK) != (h[0] & PAGE_MASK));

	ev.refuse = true;
	KTEST_EXPECT_NE(t, zpool_shrink(ev.pool, 1, &reclaimed), 0);
	KTEST_EXPECT_EQ(t, zpool_get_total_size(ev.pool), 2ULL * PAGE_SIZE);
	ev.refuse = false;
	KTEST_EXPECT_EQ(t, zpool_shrink(ev.pool, 1, &reclaimed), 0);
	KTEST_EXPECT_EQ(t, reclaimed, 1U);
	KTEST_EXPECT_EQ(t, ev.n, 2);
	KTEST_EXPECT(t, (ev.handles[0] == h[0] && ev.handles[1] == h[1]) ||
				(ev.handles[0] == h[1] && ev.handles[1] == h[0]));
	KTEST_EXPECT_EQ(t, zpool_get_total_size(ev.pool), (u64)PAGE_SIZE);
	zpool_free(ev.pool, h[2]);
	KTEST_EXPECT_EQ(t, zpool_get_total_size(ev.pool), 0ULL);
	zpool_destroy_pool(ev.pool);
}

KTEST_SUITE(zpool, KTEST_CASE(registry_pins_drivers_and_routes_evictions),
	    KTEST_CASE(zbud_pairs_objects_and_evicts_the_oldest));

// ---- the compressed swap cache, started from the command line -----------------------------

static int zswap_up(struct ktest *t)
{
	KTEST_EXPECT_MSG(t, zswap_pool, "zswap did not start");
	if (!zswap_pool || !disks_ready(t))
		return -1;
	KTEST_EXPECT_EQ(t, zswap_pool_total_size, 0ULL);
	return area_up(t, 0, 0);
}

static void store_load_and_duplicate(struct ktest *t)
{
	swp_entry_t e;
	int type = zswap_up(t);

	KTEST_ASSERT(t, type >= 0);
	struct page *page = kt_slot_page(t, &e, fill_words, 0x500);

	KTEST_ASSERT(t, page);
	const unsigned long out0 = vm_event(PSWPOUT), in0 = vm_event(PSWPIN);
	const int stored0 = atomic_read(&zswap_stored_pages);
	const u64 dup0 = zswap_stats.duplicate_entry;

	KTEST_EXPECT_EQ(t, kt_write(page), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&zswap_stored_pages), stored0 + 1);
	KTEST_EXPECT_GT(t, zswap_pool_total_size, 0ULL);
	KTEST_EXPECT_EQ(t, kt_reread(page), 0);
	KTEST_EXPECT(t, PageUptodate(page) && holds_words(page, 0x500));
	// Loading keeps the entry: the slot's data stays valid until the slot goes.
	KTEST_EXPECT_EQ(t, atomic_read(&zswap_stored_pages), stored0 + 1);

	u32 *p = (u32 *)kmap_atomic(page);

	fill_words(p, 0x600);
	kunmap_atomic(p);
	lock_page(page);
	KTEST_EXPECT_EQ(t, kt_write(page), 0);
	KTEST_EXPECT_EQ(t, zswap_stats.duplicate_entry - dup0, 1ULL);
	KTEST_EXPECT_EQ(t, atomic_read(&zswap_stored_pages), stored0 + 1);
	KTEST_EXPECT_EQ(t, kt_reread(page), 0);
	KTEST_EXPECT(t, holds_words(page, 0x600));
	KTEST_EXPECT_EQ(t, vm_event(PSWPOUT), out0);
	KTEST_EXPECT_EQ(t, vm_event(PSWPIN), in0);

	kt_slot_done(page, e);
	KTEST_EXPECT_EQ(t, atomic_read(&zswap_stored_pages), stored0);
	KTEST_EXPECT_EQ(t, zswap_pool_total_size, 0ULL);
	KTEST_EXPECT_EQ(t, swapoff_disk(0), 0L);
}

static void incompressible_page_goes_to_the_device(struct ktest *t)
{
	swp_entry_t e;
	int type = zswap_up(t);

	KTEST_ASSERT(t, type >= 0);
	struct page *page = kt_slot_page(t, &e, fill_random, 0);

	KTEST_ASSERT(t, page);
	u32 *copy = (u32 *)kmalloc(PAGE_SIZE, GFP_KERNEL);

	KTEST_ASSERT(t, copy);
	void *p = kmap_atomic(page);

	memcpy(copy, p, PAGE_SIZE);
	kunmap_atomic(p);
	const unsigned long out0 = vm_event(PSWPOUT);
	const u64 poor0 = zswap_stats.reject_compress_poor;
	const int stored0 = atomic_read(&zswap_stored_pages);

	KTEST_EXPECT_EQ(t, kt_write(page), 0);
	wait_on_page_writeback(page);
	KTEST_EXPECT_EQ(t, zswap_stats.reject_compress_poor - poor0, 1ULL);
	KTEST_EXPECT_EQ(t, atomic_read(&zswap_stored_pages), stored0);
	KTEST_EXPECT_EQ(t, vm_event(PSWPOUT), out0 + 1);
	KTEST_EXPECT_EQ(t, kt_reread(page), 0);
	p = kmap_atomic(page);
	KTEST_EXPECT(t, !memcmp(p, copy, PAGE_SIZE));
	kunmap_atomic(p);
	kfree(copy);
	kt_slot_done(page, e);
	KTEST_EXPECT_EQ(t, swapoff_disk(0), 0L);
}

// With no room in the pool the oldest object goes to the device, and a later fault reads it
// from there; the new page is stored.
static void full_pool_writes_back_the_oldest(struct ktest *t)
{
	const unsigned int saved = zswap_max_pool_percent;
	swp_entry_t ea, eb;
	int type = zswap_up(t);

	KTEST_ASSERT(t, type >= 0);
	zswap_max_pool_percent = 0;
	struct page *a = kt_slot_page(t, &ea, fill_words, 0xa000);

	KTEST_ASSERT(t, a);
	KTEST_EXPECT_EQ(t, kt_write(a), 0); // the empty pool is not over its limit
	// Out of memory, as reclaim leaves it: only the slot names it.
	lock_page(a);
	delete_from_swap_cache(a);
	unlock_page(a);
	put_page(a);

	const unsigned long out0 = vm_event(PSWPOUT), in0 = vm_event(PSWPIN);
	const u64 hit0 = zswap_stats.pool_limit_hit, wb0 = zswap_stats.written_back_pages;
	const int stored0 = atomic_read(&zswap_stored_pages);
	struct page *b = kt_slot_page(t, &eb, fill_words, 0xb000);

	KTEST_ASSERT(t, b);
	KTEST_EXPECT_EQ(t, kt_write(b), 0);
	KTEST_EXPECT_EQ(t, zswap_stats.pool_limit_hit - hit0, 1ULL);
	KTEST_EXPECT_EQ(t, zswap_stats.written_back_pages - wb0, 1ULL);
	KTEST_EXPECT_EQ(t, atomic_read(&zswap_stored_pages), stored0); // one out, one in
	zswap_max_pool_percent = saved;

	// The written-back page waits in the cache for reclaim; once it is gone, the slot is
	// read from the device.
	struct page *wb = lookup_swap_cache(ea);

	KTEST_ASSERT(t, wb);
	wait_on_page_writeback(wb);
	KTEST_EXPECT_EQ(t, vm_event(PSWPOUT), out0 + 1);
	KTEST_EXPECT(t, holds_words(wb, 0xa000));
	lock_page(wb);
	delete_from_swap_cache(wb);
	unlock_page(wb);
	put_page(wb);
	a = read_swap_cache_async(ea, GFP_KERNEL, NULL, 0);
	KTEST_ASSERT(t, a);
	wait_on_page_locked(a);
	KTEST_EXPECT(t, PageUptodate(a) && holds_words(a, 0xa000));
	KTEST_EXPECT_EQ(t, vm_event(PSWPIN), in0 + 1);
	kt_slot_done(a, ea);
	KTEST_EXPECT_EQ(t, kt_reread(b), 0);
	KTEST_EXPECT(t, holds_words(b, 0xb000));
	KTEST_EXPECT_EQ(t, vm_event(PSWPIN), in0 + 1);
	kt_slot_done(b, eb);
	KTEST_EXPECT_EQ(t, swapoff_disk(0), 0L);
}

// The oldest object's page is still in memory, so nothing can be written back: the new page
// is refused and goes to the device.
static void failed_write_back_rejects_the_store(struct ktest *t)
{
	const unsigned int saved = zswap_max_pool_percent;
	swp_entry_t ea, eb;
	int type = zswap_up(t);

	KTEST_ASSERT(t, type >= 0);
	zswap_max_pool_percent = 0;
	struct page *a = kt_slot_page(t, &ea, fill_words, 0xc000);

	KTEST_ASSERT(t, a);
	KTEST_EXPECT_EQ(t, kt_write(a), 0);
	const unsigned long out0 = vm_event(PSWPOUT);
	const u64 fail0 = zswap_stats.reject_reclaim_fail, wb0 = zswap_stats.written_back_pages;
	const int stored0 = atomic_read(&zswap_stored_pages);
	struct page *b = kt_slot_page(t, &eb, fill_words, 0xd000);

	KTEST_ASSERT(t, b);
	KTEST_EXPECT_EQ(t, kt_write(b), 0);
	wait_on_page_writeback(b);
	zswap_max_pool_percent = saved;
	KTEST_EXPECT_EQ(t, zswap_stats.reject_reclaim_fail - fail0, 1ULL);
	KTEST_EXPECT_EQ(t, zswap_stats.written_back_pages, wb0);
	KTEST_EXPECT_EQ(t, atomic_read(&zswap_stored_pages), stored0);
	KTEST_EXPECT_EQ(t, vm_event(PSWPOUT), out0 + 1);
	KTEST_EXPECT_EQ(t, kt_reread(b), 0);
	KTEST_EXPECT(t, holds_words(b, 0xd000));
	KTEST_EXPECT_EQ(t, kt_reread(a), 0);
	KTEST_EXPECT(t, holds_words(a, 0xc000));
	kt_slot_done(a, ea);
	kt_slot_done(b, eb);
	KTEST_EXPECT_EQ(t, swapoff_disk(0), 0L);
}

// A percentage whose product with the page count, taken in 32 bits, is 0 or 1: with the page
// count odd << k, the inverse of odd (mod 2^32) shifted up by 32 - k.
static unsigned int wrapping_percent(unsigned long pages)
{
	unsigned int k = 0;

	while (!(pages & 1)) {
		pages >>= 1;
		k++;
	}
	u32 odd = (u32)pages, inv = odd; // right in its lowest 3 bits; each step doubles that
	for (int i = 0; i < 5; i++)
		inv *= 2 - odd * inv;
	return k ? inv << (32 - k) : inv;
}

// The limit is max_pool_percent x RAM pages / 100; a percentage whose product with the page
// count wraps to 0 or 1 in 32 bits would, taken in 32 bits, make the limit 0.
static void limit_is_a_64_bit_product(struct ktest *t)
{
	const unsigned int saved = zswap_max_pool_percent;
	const unsigned int wrapping = wrapping_percent(totalram_pages);
	swp_entry_t e;
	int type = zswap_up(t);

	KTEST_ASSERT(t, type >= 0);
	const struct {
		unsigned int percent;
		bool full;
	} rows[] = { { 0, true }, { 1, false }, { 100, false }, { wrapping, false } };
	struct page *page = kt_slot_page(t, &e, fill_words, 0xe000);

	KTEST_ASSERT(t, page);
	KTEST_EXPECT_MSG(t, (u32)(wrapping * totalram_pages) <= 1 && wrapping > 100,
			 "%lu RAM pages: %u", totalram_pages, wrapping);
	KTEST_EXPECT_EQ(t, kt_write(page), 0);
	KTEST_EXPECT_EQ(t, zswap_pool_total_size, (u64)PAGE_SIZE);
	for (const auto &r : rows) {
		zswap_max_pool_percent = r.percent;
		KTEST_EXPECT_MSG(t, zswap_is_full() == r.full, "%u%%: %s", r.percent,
				 r.full ? "not full" : "full");
	}
	// And a store under the large setting meets no limit.
	const u64 hit0 = zswap_stats.pool_limit_hit;

	lock_page(page);
	KTEST_EXPECT_EQ(t, kt_write(page), 0);
	KTEST_EXPECT_EQ(t, zswap_stats.pool_limit_hit, hit0);
	zswap_max_pool_percent = saved;
	kt_slot_done(page, e);
	KTEST_EXPECT_EQ(t, swapoff_disk(0), 0L);
}

// Deactivation brings every page back from the pool into its address space, and the pool is
// empty after.
static void swapoff_empties_the_pool(struct ktest *t)
{
	const unsigned int n = 8;
	int type = zswap_up(t);

	KTEST_ASSERT(t, type >= 0);
	struct mm_struct *mm = user_mm_enter();

	KTEST_ASSERT(t, mm);
	KTEST_ASSERT(t, anon_mmap(KT_ADDR, n * PAGE_SIZE, RW, PRIV) == (long)KT_ADDR);
	fill_pages(KT_ADDR, n, 0x7000);
	const int stored0 = atomic_read(&zswap_stored_pages);
	const u64 loads0 = frontswap_loads;
	const unsigned long out0 = vm_event(PSWPOUT), in0 = vm_event(PSWPIN);

	for (unsigned int i = 0; i < n; i++)
		KTEST_ASSERT(t, kt_swap_out(mm, KT_ADDR + i * PAGE_SIZE, type, true).val);
	KTEST_EXPECT_EQ(t, atomic_read(&zswap_stored_pages), stored0 + (int)n);
	KTEST_EXPECT_EQ(t, swapoff_disk(0), 0L);
	KTEST_EXPECT_EQ(t, swapents(mm), 0L);
	KTEST_EXPECT(t, pages_hold(mm, KT_ADDR, n, 0x7000));
	KTEST_EXPECT_EQ(t, frontswap_loads - loads0, (u64)n);
	KTEST_EXPECT_EQ(t, atomic_read(&zswap_stored_pages), stored0);
	KTEST_EXPECT_EQ(t, zswap_pool_total_size, 0ULL);
	KTEST_EXPECT_EQ(t, vm_event(PSWPOUT), out0);
	KTEST_EXPECT_EQ(t, vm_event(PSWPIN), in0);
	user_mm_leave(mm);
}

// The parameters under the component's name, with their values and modes; only the pool's
// limit may change at run time.
static void parameters_in_sysfs(struct ktest *t)
{
#define ZSYS "/kt-zswap-sys"
	static const struct {
		const char *file;
		const char *value;
		u32 mode;
	} params[] = {
		{ ZSYS "/module/zswap/parameters/enabled", "Y\n", 0444 },
		{ ZSYS "/module/zswap/parameters/compressor", "lzo\n", 0444 },
		{ ZSYS "/module/zswap/parameters/zpool", "zbud\n", 0444 },
		{ ZSYS "/module/zswap/parameters/max_pool_percent", "20\n", 0644 },
	};
	const unsigned int saved = zswap_max_pool_percent;
	char buf[32];

	KTEST_ASSERT(t, ktest_sysfs_at(t, ZSYS));
	for (const auto &p : params) {
		const long n = ktest_read_file(p.file, buf, sizeof(buf));

		KTEST_EXPECT_MSG(t, n == (long)strlen(p.value) && !strcmp(buf, p.value),
				 "%s: %ld \"%s\"", p.file, n, n > 0 ? buf : "");
		KTEST_EXPECT_EQ(t, ktest_mode_of(p.file), (u32)(S_IFREG | p.mode));
	}
	KTEST_EXPECT_EQ(t, ktest_write_file(ZSYS "/module/zswap/parameters/max_pool_percent", "35",
					    2),
			2L);
	KTEST_EXPECT_EQ(t, zswap_max_pool_percent, 35U);
	zswap_max_pool_percent = saved;
#undef ZSYS
}

KTEST_SUITE(crash_zswap, KTEST_CASE(parameters_in_sysfs), KTEST_CASE(store_load_and_duplicate),
	    KTEST_CASE(incompressible_page_goes_to_the_device),
	    KTEST_CASE(full_pool_writes_back_the_oldest),
	    KTEST_CASE(failed_write_back_rejects_the_store), KTEST_CASE(limit_is_a_64_bit_product),
	    KTEST_CASE(swapoff_empties_the_pool));
