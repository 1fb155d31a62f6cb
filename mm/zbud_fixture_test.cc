// The test kernel's compressed-page pool driver, type "zbud": built in, because the compressed
// swap cache starts before any module can be loaded. Each pool page holds at most two objects,
// the first after the page's header and the last at the page's end, in 64-byte chunks; a page
// with one of the two free is on the pool's `unbuddied` list, every page on `lru` (most recently
// filled first). Shrinking evicts the objects of the least recently filled page through
// zpool_evict; the pool's user frees them, and the page goes when both are free.
//
// The pool's `lock` protects its lists, its page count and each page's header. A page being
// evicted is on no list; frees meanwhile only clear its chunk counts and leave the page to the
// evicting task.
#include <norvo/zpool.h>
#include <norvo/mm.h>
#include <norvo/gfp.h>
#include <norvo/slab.h>
#include <norvo/spinlock.h>
#include <norvo/list.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/export.h>

#define ZBUD_CHUNK_SHIFT 6
#define ZBUD_CHUNK_SIZE (1UL << ZBUD_CHUNK_SHIFT)
// The header takes the page's first chunk.
#define ZBUD_NCHUNKS (PAGE_SIZE >> ZBUD_CHUNK_SHIFT)
#define ZBUD_MAX_CHUNKS (ZBUD_NCHUNKS - 2)
// Evictions tried per page asked for before shrinking gives up.
#define ZBUD_RECLAIM_RETRIES 8

struct zbud_header {
	struct list_head buddy;
	struct list_head lru;
	unsigned int first_chunks;
	unsigned int last_chunks;
	bool under_reclaim;
};
static_assert(sizeof(struct zbud_header) <= ZBUD_CHUNK_SIZE, "the header fits its chunk");

struct zbud_pool {
	spinlock_t lock;
	struct list_head unbuddied;
	struct list_head lru;
	u64 pages_nr;
	bool evictable;
};

static struct zbud_header *zbud_handle_page(unsigned long handle)
{
	return (struct zbud_header *)(handle & PAGE_MASK);
}

static unsigned long zbud_first_handle(struct zbud_header *zhdr)
{
	return (unsigned long)zhdr + ZBUD_CHUNK_SIZE;
}

static unsigned long zbud_last_handle(struct zbud_header *zhdr)
{
	return (unsigned long)zhdr + PAGE_SIZE - (zhdr->last_chunks << ZBUD_CHUNK_SHIFT);
}

static unsigned int zbud_free_chunks(struct zbud_header *zhdr)
{
	return ZBUD_MAX_CHUNKS + 1 - zhdr->first_chunks - zhdr->last_chunks;
}

static void *zbud_create(const char *, gfp_t gfp, const struct zpool_ops *ops)
{
	struct zbud_pool *pool = (struct zbud_pool *)kzalloc(sizeof(*pool), gfp);

	if (!pool)
		return NULL;
	spin_lock_init(&pool->lock);
	INIT_LIST_HEAD(&pool->unbuddied);
	INIT_LIST_HEAD(&pool->lru);
	pool->evictable = ops && ops->evict;
	return pool;
}

static void zbud_destroy(void *pool) { kfree(pool); }

static int zbud_malloc(void *p, size_t size, gfp_t gfp, unsigned long *handle)
{
	struct zbud_pool *pool = (struct zbud_pool *)p;
	const unsigned int chunks =
		(unsigned int)((size + ZBUD_CHUNK_SIZE - 1) >> ZBUD_CHUNK_SHIFT);
	struct zbud_header *zhdr, *found = NULL;

	// Pool pages are addressed directly.
	if (!size || (gfp & __GFP_HIGHMEM))
		return -EINVAL;
	if (chunks > ZBUD_MAX_CHUNKS)
		return -ENOSPC;
	spin_lock(&pool->lock);
	list_for_each_entry(zhdr, &pool->unbuddied, buddy) {
		if (zbud_free_chunks(zhdr) >= chunks) {
			found = zhdr;
			list_del_init(&zhdr->buddy);
			break;
		}
	}
	if (!found) {
		spin_unlock(&pool->lock);
		struct page *page = alloc_page(gfp);

		if (!page)
			return -ENOMEM;
		found = (struct zbud_header *)page_address(page);
		*found = (struct zbud_header){};
		INIT_LIST_HEAD(&found->buddy);
		INIT_LIST_HEAD(&found->lru);
		spin_lock(&pool->lock);
		pool->pages_nr++;
	}
	if (!found->first_chunks) {
		found->first_chunks = chunks;
		*handle = zbud_first_handle(found);
	} else {
		found->last_chunks = chunks;
		*handle = zbud_last_handle(found);
	}
	if (!found->first_chunks || !found->last_chunks)
		list_add(&found->buddy, &pool->unbuddied);
	list_del(&found->lru);
	list_add(&found->lru, &pool->lru);
	spin_unlock(&pool->lock);
	return 0;
}

// Pool lock held; the page is on no list.
static void zbud_free_page(struct zbud_pool *pool, struct zbud_header *zhdr)
{
	pool->pages_nr--;
	__free_page(virt_to_page(zhdr));
}

static void zbud_free(void *p, unsigned long handle)
{
	struct zbud_pool *pool = (struct zbud_pool *)p;
	struct zbud_header *zhdr = zbud_handle_page(handle);

	spin_lock(&pool->lock);
	if (handle == zbud_first_handle(zhdr))
		zhdr->first_chunks = 0;
	else
		zhdr->last_chunks = 0;
	if (zhdr->under_reclaim) {
		spin_unlock(&pool->lock);
		return;
	}
	list_del_init(&zhdr->buddy);
	if (!zhdr->first_chunks && !zhdr->last_chunks) {
		list_del(&zhdr->lru);
		zbud_free_page(pool, zhdr);
	} else {
		list_add(&zhdr->buddy, &pool->unbuddied);
	}
	spin_unlock(&pool->lock);
}

// Evicts the objects of the least recently filled page: 0 when a page was freed.
static int zbud_reclaim_page(struct zbud_pool *pool)
{
	spin_lock(&pool->lock);
	if (!pool->evictable) {
		spin_unlock(&pool->lock);
		return -EINVAL;
	}
	for (int i = 0; i < ZBUD_RECLAIM_RETRIES && !list_empty(&pool->lru); i++) {
		struct zbud_header *zhdr = list_last_entry(&pool->lru, struct zbud_header, lru);
		unsigned long first = 0, last = 0;

		list_del(&zhdr->lru);
		list_del_init(&zhdr->buddy);
		zhdr->under_reclaim = true;
		if (zhdr->first_chunks)
			first = zbud_first_handle(zhdr);
		if (zhdr->last_chunks)
			last = zbud_last_handle(zhdr);
		spin_unlock(&pool->lock);
		if (!first || !zpool_evict(pool, first))
			if (last)
				zpool_evict(pool, last);
		spin_lock(&pool->lock);
		zhdr->under_reclaim = false;
		if (!zhdr->first_chunks && !zhdr->last_chunks) {
			zbud_free_page(pool, zhdr);
			spin_unlock(&pool->lock);
			return 0;
		}
		if (!zhdr->first_chunks || !zhdr->last_chunks)
			list_add(&zhdr->buddy, &pool->unbuddied);
		list_add(&zhdr->lru, &pool->lru);
	}
	spin_unlock(&pool->lock);
	return -EAGAIN;
}

static int zbud_shrink(void *p, unsigned int pages, unsigned int *reclaimed)
{
	unsigned int total = 0;
	int ret = -EINVAL;

	while (total < pages) {
		ret = zbud_reclaim_page((struct zbud_pool *)p);
		if (ret < 0)
			break;
		total++;
	}
	if (reclaimed)
		*reclaimed = total;
	return ret;
}

static void *zbud_map(void *, unsigned long handle, enum zpool_mapmode) { return (void *)handle; }

static void zbud_unmap(void *, unsigned long) {}

static u64 zbud_total_size(void *p)
{
	struct zbud_pool *pool = (struct zbud_pool *)p;
	u64 size;

	spin_lock(&pool->lock);
	size = pool->pages_nr * PAGE_SIZE;
	spin_unlock(&pool->lock);
	return size;
}

static struct zpool_driver zbud_zpool_driver = {
	.type = "zbud",
	.owner = THIS_MODULE,
	.refcount = ATOMIC_INIT(0),
	.list = LIST_HEAD_INIT(zbud_zpool_driver.list),
	.create = zbud_create,
	.destroy = zbud_destroy,
	.malloc = zbud_malloc,
	.free = zbud_free,
	.shrink = zbud_shrink,
	.map = zbud_map,
	.unmap = zbud_unmap,
	.total_size = zbud_total_size,
};

static int __init init_zbud(void)
{
	zpool_register_driver(&zbud_zpool_driver);
	return 0;
}
device_initcall(init_zbud);
