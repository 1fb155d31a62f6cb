// DMA pools: fixed-size blocks handed out from pages of coherent DMA memory. Each page keeps its
// free blocks on a chain threaded through their first 4 bytes; the chain is built once so that no
// block crosses a multiple of the pool's boundary, and frees push onto its head.
//
// A pool's spinlock (interrupts off) protects its page list and every page's chain and counts;
// pages are set up outside it, since that may sleep. pools_reg_lock, then pools_lock (both
// mutexes) serialise creation and destruction with the devices' lists of pools and their "pools"
// attribute; pools_lock alone protects the lists for readers.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/bug.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/log2.h>
#include <norvo/mm.h>
#include <norvo/gfp.h>
#include <norvo/slab.h>
#include <norvo/mutex.h>
#include <norvo/sched.h>
#include <norvo/device.h>
#include <norvo/stat.h>
#include <norvo/dmapool.h>
#include <norvo/dma-mapping.h>
#include <norvo/devres.h>

static DEFINE_MUTEX(pools_lock);
static DEFINE_MUTEX(pools_reg_lock);

// ---- what the pools take from their owners ---------------------------------------------------

// A pool's pages come from the architecture's coherent allocator for the pool's device (a pool
// without one is served as the fallback device, which reaches ISA DMA memory only).
static void *dma_pool_alloc_coherent(struct dma_pool *pool, dma_addr_t *dma, gfp_t gfp)
{
	return dma_alloc_coherent(pool->dev, pool->allocation, dma, gfp);
}

static void dma_pool_free_coherent(struct dma_pool *pool, void *vaddr, dma_addr_t dma)
{
	dma_free_coherent(pool->dev, pool->allocation, vaddr, dma);
}

// A pool without a device reports through the plain log.
#define dma_pool_err(dev, fmt, ...)                          \
	do {                                                 \
		if (dev)                                     \
			dev_err(dev, fmt, ##__VA_ARGS__);    \
		else                                         \
			printk(KERN_ERR fmt, ##__VA_ARGS__); \
	} while (0)

// ---- pools ------------------------------------------------------------------------------------

static ssize_t show_pools(struct device *dev, struct device_attribute *attr, char *buf)
{
	size_t size = PAGE_SIZE, temp;
	char *next = buf;
	struct dma_pool *pool;

	temp = scnprintf(next, size, "poolinfo - 0.1\n");
	size -= temp;
	next += temp;

	(void)attr;
	mutex_lock(&pools_lock);
	list_for_each_entry(pool, &dev->dma_pools, pools) {
		unsigned int pages = 0, blocks = 0;
		struct dma_page *page;
		unsigned long flags;

		spin_lock_irqsave(&pool->lock, flags);
		list_for_each_entry(page, &pool->page_list, page_list) {
			pages++;
			blocks += page->in_use;
		}
		spin_unlock_irqrestore(&pool->lock, flags);

		temp = scnprintf(next, size, "%-16s %4u %4zu %4zu %2u\n", pool->name, blocks,
				 pages * (pool->allocation / pool->size), pool->size, pages);
		size -= temp;
		next += temp;
	}
	mutex_unlock(&pools_lock);
	return PAGE_SIZE - size;
}

static DEVICE_ATTR(pools, S_IRUGO, show_pools, NULL);

struct dma_pool *dma_pool_create(const char *name, struct device *dev, size_t size, size_t align,
				 size_t boundary)
{
	struct dma_pool *retval;
	size_t allocation;
	bool empty;

	if (align == 0)
		align = 1;
	else if (align & (align - 1))
		return NULL;

	if (size == 0)
		return NULL;
	if (size < 4)
		size = 4;
	// A size near the top of the address space would wrap when rounded up.
	if (size > (size_t)-1 - (align - 1))
		return NULL;
	size = ALIGN(size, align);
	allocation = max_t(size_t, size, PAGE_SIZE);

	if (!boundary)
		boundary = allocation;
	else if (boundary < size || (boundary & (boundary - 1)))
		return NULL;

	retval = (struct dma_pool *)kmalloc(sizeof(*retval), GFP_KERNEL);
	if (!retval)
		return NULL;

	strlcpy(retval->name, name, sizeof(retval->name));
	retval->dev = dev;
	INIT_LIST_HEAD(&retval->page_list);
	spin_lock_init(&retval->lock);
	retval->size = size;
	retval->boundary = boundary;
	retval->allocation = allocation;
	INIT_LIST_HEAD(&retval->pools);

	// A pool without a device is on no list and in no listing.
	mutex_lock(&pools_reg_lock);
	mutex_lock(&pools_lock);
	empty = dev && list_empty(&dev->dma_pools);
	if (dev)
		list_add(&retval->pools, &dev->dma_pools);
	mutex_unlock(&pools_lock);
	if (empty && device_create_file(dev, &dev_attr_pools)) {
		mutex_lock(&pools_lock);
		list_del(&retval->pools);
		mutex_unlock(&pools_lock);
		mutex_unlock(&pools_reg_lock);
		kfree(retval);
		return NULL;
	}
	mutex_unlock(&pools_reg_lock);
	return retval;
}

// Threads the free chain: a block that would end at or past the next boundary is skipped, and
// the chain goes on at the boundary.
static void pool_initialise_page(struct dma_pool *pool, struct dma_page *page)
{
	unsigned int offset = 0;
	unsigned int next_boundary = pool->boundary;

	do {
		unsigned int next = offset + pool->size;

		if (unlikely(next + pool->size >= next_boundary)) {
			next = next_boundary;
			next_boundary += pool->boundary;
		}
		*(unsigned int *)((char *)page->vaddr + offset) = next;
		offset = next;
	} while (offset < pool->allocation);
}

static struct dma_page *pool_alloc_page(struct dma_pool *pool, gfp_t mem_flags)
{
	struct dma_page *page;

	page = (struct dma_page *)kmalloc(sizeof(*page), mem_flags);
	if (!page)
		return NULL;
	page->vaddr = dma_pool_alloc_coherent(pool, &page->dma, mem_flags);
	if (!page->vaddr) {
		kfree(page);
		return NULL;
	}
	pool_initialise_page(pool, page);
	page->in_use = 0;
	page->offset = 0;
	return page;
}

static void pool_free_page(struct dma_pool *pool, struct dma_page *page)
{
	dma_pool_free_coherent(pool, page->vaddr, page->dma);
	list_del(&page->page_list);
	kfree(page);
}

void dma_pool_destroy(struct dma_pool *pool)
{
	bool empty;

	if (unlikely(!pool))
		return;

	mutex_lock(&pools_reg_lock);
	mutex_lock(&pools_lock);
	list_del(&pool->pools);
	empty = pool->dev && list_empty(&pool->dev->dma_pools);
	mutex_unlock(&pools_lock);
	if (empty)
		device_remove_file(pool->dev, &dev_attr_pools);
	mutex_unlock(&pools_reg_lock);

	while (!list_empty(&pool->page_list)) {
		struct dma_page *page = list_first_entry(&pool->page_list, struct dma_page, page_list);

		if (page->in_use) {
			dma_pool_err(pool->dev, "dma_pool_destroy %s, %p busy\n", pool->name,
				     page->vaddr);
			// The device may still write there: leak the memory rather than reuse it.
			list_del(&page->page_list);
			kfree(page);
		} else {
			pool_free_page(pool, page);
		}
	}
	kfree(pool);
}

void *dma_pool_alloc(struct dma_pool *pool, gfp_t mem_flags, dma_addr_t *handle)
{
	struct dma_page *page;
	unsigned long flags;
	unsigned int offset;

	if (mem_flags & __GFP_WAIT)
		cond_resched();

	spin_lock_irqsave(&pool->lock, flags);
	list_for_each_entry(page, &pool->page_list, page_list)
		if (page->offset < pool->allocation)
			goto ready;

	// The page is set up without the lock: that may sleep.
	spin_unlock_irqrestore(&pool->lock, flags);
	page = pool_alloc_page(pool, mem_flags);
	if (!page)
		return NULL;
	spin_lock_irqsave(&pool->lock, flags);
	list_add(&page->page_list, &pool->page_list);
ready:
	page->in_use++;
	offset = page->offset;
	page->offset = *(unsigned int *)((char *)page->vaddr + offset);
	*handle = offset + page->dma;
	spin_unlock_irqrestore(&pool->lock, flags);
	return (char *)page->vaddr + offset;
}

static struct dma_page *pool_find_page(struct dma_pool *pool, dma_addr_t dma)
{
	struct dma_page *page;

	list_for_each_entry(page, &pool->page_list, page_list) {
		if (dma < page->dma)
			continue;
		if (dma - page->dma < pool->allocation)
			return page;
	}
	return NULL;
}

void dma_pool_free(struct dma_pool *pool, void *vaddr, dma_addr_t dma)
{
	struct dma_page *page;
	unsigned long flags;
	unsigned int offset;

	spin_lock_irqsave(&pool->lock, flags);
	page = pool_find_page(pool, dma);
	if (!page) {
		spin_unlock_irqrestore(&pool->lock, flags);
		dma_pool_err(pool->dev, "dma_pool_free %s, %p/%lx (bad dma)\n", pool->name, vaddr,
			     (unsigned long)dma);
		return;
	}

	offset = (unsigned int)(dma - page->dma);
	page->in_use--;
	*(unsigned int *)((char *)page->vaddr + offset) = page->offset;
	page->offset = offset;
	spin_unlock_irqrestore(&pool->lock, flags);
}

// ---- managed pools -------------------------------------------------------------------------------

static void dmam_pool_release(struct device *, void *res)
{
	struct dma_pool *pool = *(struct dma_pool **)res;

	dma_pool_destroy(pool);
}

static int dmam_pool_match(struct device *, void *res, void *match_data)
{
	return *(struct dma_pool **)res == match_data;
}

struct dma_pool *dmam_pool_create(const char *name, struct device *dev, size_t size, size_t align,
				  size_t allocation)
{
	struct dma_pool **ptr, *pool;

	ptr = (struct dma_pool **)devres_alloc(dmam_pool_release, sizeof(*ptr), GFP_KERNEL);
	if (!ptr)
		return NULL;
	pool = *ptr = dma_pool_create(name, dev, size, align, allocation);
	if (pool)
		devres_add(dev, ptr);
	else
		devres_free(ptr);
	return pool;
}

void dmam_pool_destroy(struct dma_pool *pool)
{
	struct device *dev = pool->dev;

	WARN_ON(devres_release(dev, dmam_pool_release, dmam_pool_match, pool));
}
