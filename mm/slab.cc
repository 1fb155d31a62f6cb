// SLAB object caches: slabs of 2^gfporder frames carved into num objects, a per-CPU stack of free
// object pointers in front of each cache, and the node's three slab lists behind it.
//
// Per-CPU stacks are used only by their CPU with interrupts off. The node's list_lock protects
// the lists, free_objects, colour_next, the shared stack and every slab's active count and
// freelist; slabs are destroyed only after it is released.
#include <norvo/kernel.h>
#include <norvo/export.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/init.h>
#include <norvo/bug.h>
#include <norvo/mm.h>
#include <norvo/vmstat.h>
#include <norvo/highmem.h>
#include <norvo/cpumask.h>
#include <norvo/mutex.h>
#include <norvo/rcupdate.h>
#include <norvo/sched.h>
#include <norvo/jiffies.h>
#include <norvo/timer.h>
#include <norvo/workqueue.h>
#include <norvo/slab.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <norvo/lockdep.h>
#include <norvo/lock_guard.h>
#include <norvo/smp.h>
#include <norvo/seq_file.h>
#include <norvo/proc_fs.h>
#include <norvo/uaccess.h>
#include <norvo/fs.h>
#include <norvo/cpu.h>
#include <norvo/notifier.h>
#include "internal.h"
#include "slab.h"

typedef unsigned char freelist_idx_t;
#define SLAB_OBJ_MAX_NUM 255
#define BOOT_CPUCACHE_ENTRIES 1
#define BATCHREFILL_LIMIT 16
#define REAPTIMEOUT_AC 500
#define REAPTIMEOUT_NODE 1000
#define CFLGS_OFF_SLAB CACHEF_OFF_SLAB

int slab_early_init = 1;
int slab_max_order;
static bool slab_max_order_set;
static int use_alien_caches = 1;

static struct kmem_cache kmem_cache_boot = {
	.batchcount = 1,
	.limit = BOOT_CPUCACHE_ENTRIES,
	.shared = 1,
	.size = sizeof(struct kmem_cache),
	.name = "kmem_cache",
};

#define NUM_INIT_LISTS 2
static struct kmem_cache_node init_kmem_cache_node[NUM_INIT_LISTS];
#define CACHE_CACHE 0
#define SIZE_NODE 1

static void kmem_cache_node_init(struct kmem_cache_node *parent)
{
	INIT_LIST_HEAD(&parent->slabs_full);
	INIT_LIST_HEAD(&parent->slabs_partial);
	INIT_LIST_HEAD(&parent->slabs_free);
	parent->shared = NULL;
	parent->alien = NULL;
	parent->colour_next = 0;
	spin_lock_init(&parent->list_lock);
	parent->free_objects = 0;
	parent->free_touched = 0;
}

static inline struct kmem_cache_node *get_node(struct kmem_cache *s, int node)
{
	return s->node[node];
}

static inline struct array_cache *cpu_cache_get(struct kmem_cache *cachep)
{
	return this_cpu_ptr(cachep->cpu_cache);
}

static inline void *index_to_obj(struct kmem_cache *cache, struct page *page, unsigned int idx)
{
	return (char *)page->s_mem + cache->size * idx;
}

static inline unsigned int obj_to_index(const struct kmem_cache *cache, const struct page *page,
					void *obj)
{
	u32 offset = ((char *)obj - (char *)page->s_mem);
	return reciprocal_divide(offset, cache->reciprocal_buffer_size);
}

static inline struct kmem_cache *virt_to_cache(const void *obj)
{
	struct page *page = virt_to_head_page(obj);
	return page->slab_cache;
}

static inline void set_free_obj(struct page *page, unsigned int idx, freelist_idx_t val)
{
	((freelist_idx_t *)(page->freelist))[idx] = val;
}

// ---- geometry ------------------------------------------------------------------------------

static int calculate_nr_objs(size_t slab_size, size_t buffer_size, size_t idx_size,
			     size_t align)
{
	int nr_objs;
	size_t freelist_size;

	nr_objs = slab_size / (buffer_size + idx_size);
	freelist_size = slab_size - nr_objs * buffer_size;
	if (freelist_size < ALIGN(nr_objs * idx_size, align))
		nr_objs--;
	return nr_objs;
}

static void cache_estimate(unsigned long gfporder, size_t buffer_size, size_t align, int flags,
			   size_t *left_over, unsigned int *num)
{
	int nr_objs;
	size_t mgmt_size;
	size_t slab_size = PAGE_SIZE << gfporder;

	if (flags & CFLGS_OFF_SLAB) {
		mgmt_size = 0;
		nr_objs = slab_size / buffer_size;
	} else {
		nr_objs = calculate_nr_objs(slab_size, buffer_size, sizeof(freelist_idx_t), align);
		mgmt_size = ALIGN(nr_objs * sizeof(freelist_idx_t), align);
	}
	*num = nr_objs;
	*left_over = slab_size - nr_objs * buffer_size - mgmt_size;
}

static size_t calculate_slab_order(struct kmem_cache *cachep, size_t size, size_t align,
				   unsigned long flags)
{
	size_t left_over = 0;
	int gfporder;

	for (gfporder = 0; gfporder <= MAX_ORDER - 1; gfporder++) {
		unsigned int num;
		size_t remainder;

		cache_estimate(gfporder, size, align, flags, &remainder, &num);
		if (!num)
			continue;

		if (num > SLAB_OBJ_MAX_NUM)
			break;
		// An off-slab freelist comes from a kmalloc class; more entries than object
		// bytes could make that class depend on itself.
		if ((flags & CFLGS_OFF_SLAB) && num > size)
			break;

		cachep->num = num;
		cachep->gfporder = gfporder;
		left_over = remainder;

		if (flags & CACHEF_RECLAIMABLE)
			break;
		if (gfporder >= slab_max_order)
			break;
		if (left_over * 8 <= (PAGE_SIZE << gfporder))
			break;
	}
	return left_over;
}

static size_t calculate_freelist_size(int nr_objs, size_t align)
{
	return ALIGN(nr_objs * sizeof(freelist_idx_t), align);
}

static int setup_cpu_cache(struct kmem_cache *cachep, gfp_t gfp);

int __kmem_cache_create(struct kmem_cache *cachep, unsigned long flags)
{
	size_t left_over, freelist_size;
	size_t ralign = sizeof(void *);
	gfp_t gfp;
	int err;
	size_t size = cachep->size;

	size = ALIGN(size, 4);
	if (ralign < (size_t)cachep->align)
		ralign = cachep->align;
	cachep->align = ralign;

	gfp = slab_is_available() ? GFP_KERNEL : GFP_NOWAIT;

	if (size >= (PAGE_SIZE >> 5) && !slab_early_init && !(flags & CACHEF_NOLEAKTRACE))
		flags |= CFLGS_OFF_SLAB;

	size = ALIGN(size, cachep->align);
	// At least 16 bytes, so that an order-0 slab never holds more than 255 objects.
	if (size < 16)
		size = ALIGN(16, cachep->align);

	left_over = calculate_slab_order(cachep, size, cachep->align, flags);
	if (!cachep->num)
		return -E2BIG;

	freelist_size = calculate_freelist_size(cachep->num, cachep->align);

	if ((flags & CFLGS_OFF_SLAB) && left_over >= freelist_size) {
		flags &= ~CFLGS_OFF_SLAB;
		left_over -= freelist_size;
	}
	if (flags & CFLGS_OFF_SLAB)
		freelist_size = cachep->num * sizeof(freelist_idx_t);

	cachep->colour_off = boot_cpu_data.x86_cache_alignment > 0 ?
				     boot_cpu_data.x86_cache_alignment : 64;
	if (cachep->colour_off < (unsigned int)cachep->align)
		cachep->colour_off = cachep->align;
	cachep->colour = left_over / cachep->colour_off;
	cachep->freelist_size = freelist_size;
	cachep->flags = flags;
	cachep->allocflags = __GFP_COMP;
	if (flags & CACHEF_DMA)
		cachep->allocflags |= GFP_DMA;
	cachep->size = size;
	cachep->reciprocal_buffer_size = reciprocal_value(size);

	if (flags & CFLGS_OFF_SLAB) {
		cachep->freelist_cache = kmalloc_slab(freelist_size, (gfp_t)0);
		BUG_ON(ZERO_OR_NULL_PTR(cachep->freelist_cache));
	}

	err = setup_cpu_cache(cachep, gfp);
	if (err) {
		__kmem_cache_shutdown(cachep);
		return err;
	}
	return 0;
}

// ---- pages of slabs ------------------------------------------------------------------------

static struct page *kmem_getpages(struct kmem_cache *cachep, gfp_t flags)
{
	struct page *page;
	int nr_pages;

	flags |= cachep->allocflags;
	if (cachep->flags & CACHEF_RECLAIMABLE)
		flags |= __GFP_RECLAIMABLE;

	page = alloc_pages(flags | __GFP_NOTRACK, cachep->gfporder);
	if (!page)
		return NULL;

	nr_pages = (1 << cachep->gfporder);
	if (cachep->flags & CACHEF_RECLAIMABLE)
		mod_zone_page_state(page_zone(page), NR_SLAB_RECLAIMABLE, nr_pages);
	else
		mod_zone_page_state(page_zone(page), NR_SLAB_UNRECLAIMABLE, nr_pages);
	__SetPageSlab(page);
	return page;
}

static void kmem_freepages(struct kmem_cache *cachep, struct page *page)
{
	const unsigned long nr_freed = (1 << cachep->gfporder);

	if (cachep->flags & CACHEF_RECLAIMABLE)
		mod_zone_page_state(page_zone(page), NR_SLAB_RECLAIMABLE, -(int)nr_freed);
	else
		mod_zone_page_state(page_zone(page), NR_SLAB_UNRECLAIMABLE, -(int)nr_freed);

	BUG_ON(!PageSlab(page));
	__ClearPageSlabPfmemalloc(page);
	__ClearPageSlab(page);
	page_mapcount_reset(page);
	page->mapping = NULL;

	__free_pages(page, cachep->gfporder);
}

static void kmem_rcu_free(struct rcu_head *head)
{
	struct page *page = container_of(head, struct page, callback_head);

	kmem_freepages(page->slab_cache, page);
}

// Slabs of caches freed under RCU release their pages after a grace period: a reader that found
// an object before it was freed still reads memory of the cache's type.
static void slab_destroy(struct kmem_cache *cachep, struct page *page)
{
	void *freelist = page->freelist;

	if (unlikely(cachep->flags & SLAB_DESTROY_BY_RCU))
		call_rcu_sched(&page->callback_head, kmem_rcu_free);
	else
		kmem_freepages(cachep, page);
	if (cachep->flags & CFLGS_OFF_SLAB)
		kmem_cache_free(cachep->freelist_cache, freelist);
}

static void slabs_destroy(struct kmem_cache *cachep, struct list_head *list)
{
	struct page *page, *n;

	list_for_each_entry_safe(page, n, list, lru) {
		list_del(&page->lru);
		slab_destroy(cachep, page);
	}
}

static void *alloc_slabmgmt(struct kmem_cache *cachep, struct page *page, int colour_off,
			    gfp_t local_flags)
{
	void *freelist;
	// Slab pages are never high memory (cache_grow refuses the zone flags): no kmap lookup.
	void *addr = lowmem_page_address(page);

	if (cachep->flags & CFLGS_OFF_SLAB) {
		freelist = kmem_cache_alloc(cachep->freelist_cache, local_flags);
		if (!freelist)
			return NULL;
	} else {
		freelist = (char *)addr + colour_off;
		colour_off += cachep->freelist_size;
	}
	page->active = 0;
	page->s_mem = (char *)addr + colour_off;
	return freelist;
}

// Caches of task records grow a slab every few forks: the free list is written in one tight
// loop, and the constructors, which few caches have, in a loop of their own.
static void cache_init_objs(struct kmem_cache *cachep, struct page *page)
{
	freelist_idx_t *freelist = (freelist_idx_t *)page->freelist;
	const unsigned int num = cachep->num;
	unsigned int i = 0;

	// The identity, four indices to a word where the list starts on one (it always does: it is
	// the slab's first bytes after a colour of whole cache lines, or an object of its own); no
	// index exceeds 255, so no byte carries into the next.
	static_assert(sizeof(freelist_idx_t) == 1 && SLAB_OBJ_MAX_NUM <= 255);
	if (IS_ALIGNED((unsigned long)freelist, sizeof(u32))) {
		for (u32 word = 0x03020100; i + 4 <= num; i += 4, word += 0x04040404)
			*(u32 *)(freelist + i) = word;
	}
	for (; i < num; i++)
		freelist[i] = (freelist_idx_t)i;
	if (cachep->ctor) {
		for (unsigned int i = 0; i < num; i++)
			cachep->ctor(index_to_obj(cachep, page, i));
	}
}

static void slab_put_obj(struct kmem_cache *cachep, struct page *page, void *objp)
{
	unsigned int objnr = obj_to_index(cachep, page, objp);
	page->active--;
	set_free_obj(page, page->active, objnr);
}

static int refill_batch(const struct array_cache *ac);

// slab_get_objs for a slab cache_init_objs has just set up, whose freelist is the identity: its
// objects go onto the stack in address order, without reading the list.
static unsigned int slab_get_fresh_objs(struct kmem_cache *cachep, struct page *page,
					struct array_cache *ac, unsigned int max)
{
	unsigned int nr = min(cachep->num, max);
	char *obj = (char *)page->s_mem;
	void **top = ac->entry + ac->avail;

	for (unsigned int i = 0; i < nr; i++, obj += cachep->size)
		top[i] = obj;
	page->active = nr;
	ac->avail += nr;
	return nr;
}

// Adds a new slab to the node, as free objects; or, when this CPU's stack is still empty and the
// node has no other objects to give, with its first batch moved onto the stack at once: what
// cache_alloc_refill's next pass would take, without the pass.
static int cache_grow(struct kmem_cache *cachep, gfp_t flags, int nodeid, struct page *page)
{
	void *freelist;
	size_t offset;
	gfp_t local_flags;
	struct kmem_cache_node *n;

	if (unlikely(flags & GFP_SLAB_BUG_MASK)) {
		pr_emerg("gfp: %u\n", flags & GFP_SLAB_BUG_MASK);
		BUG();
	}
	local_flags = flags & (GFP_CONSTRAINT_MASK | GFP_RECLAIM_MASK);

	n = get_node(cachep, nodeid);
	{
		spin_lock_guard g(&n->list_lock);
		offset = n->colour_next;
		n->colour_next++;
		if (n->colour_next >= cachep->colour)
			n->colour_next = 0;
	}
	offset *= cachep->colour_off;

	if (local_flags & __GFP_WAIT)
		local_irq_enable();

	BUG_ON(!!(flags & GFP_DMA) != !!(cachep->allocflags & GFP_DMA));

	if (!page)
		page = kmem_getpages(cachep, local_flags);
	if (!page)
		goto failed;

	freelist = alloc_slabmgmt(cachep, page, offset, local_flags & GFP_RECLAIM_MASK);
	if (!freelist)
		goto opps1;

	page->slab_cache = cachep;
	page->freelist = freelist;

	cache_init_objs(cachep, page);

	if (local_flags & __GFP_WAIT)
		local_irq_disable();

	{
		spin_lock_guard g(&n->list_lock);
		struct array_cache *ac = cpu_cache_get(cachep);

		if (!ac->avail && (!n->shared || !n->shared->avail) &&
		    list_empty(&n->slabs_partial) && list_empty(&n->slabs_free)) {
			unsigned int taken = slab_get_fresh_objs(cachep, page, ac, refill_batch(ac));

			n->free_touched = 1;
			if (page->active == cachep->num)
				list_add(&page->lru, &n->slabs_full);
			else
				list_add(&page->lru, &n->slabs_partial);
			n->free_objects += cachep->num - taken;
		} else {
			list_add_tail(&page->lru, &(n->slabs_free));
			n->free_objects += cachep->num;
		}
	}
	return 1;
opps1:
	kmem_freepages(cachep, page);
failed:
	if (local_flags & __GFP_WAIT)
		local_irq_disable();
	return 0;
}

// ---- allocation and free -------------------------------------------------------------------

static inline void ac_put_obj(struct array_cache *ac, void *objp)
{
	ac->entry[ac->avail++] = objp;
}

static inline void *ac_get_obj(struct array_cache *ac)
{
	return ac->entry[--ac->avail];
}

// Moves up to max objects of one slab onto the stack, one by one as the freelist hands them out
// (the object at freelist[active], then active + 1), so the stack's top is the last one taken.
// Returns how many moved.
static inline unsigned int slab_get_objs(struct kmem_cache *cachep, struct page *page,
					 struct array_cache *ac, unsigned int max)
{
	unsigned int active = page->active;
	unsigned int nr = min(cachep->num - active, max);
	const freelist_idx_t *freelist = (const freelist_idx_t *)page->freelist + active;
	char *s_mem = (char *)page->s_mem;
	unsigned int size = cachep->size;
	void **top = ac->entry + ac->avail;

	for (unsigned int i = 0; i < nr; i++)
		top[i] = s_mem + size * freelist[i];
	page->active = active + nr;
	ac->avail += nr;
	return nr;
}

static int transfer_objects(struct array_cache *to, struct array_cache *from, unsigned int max)
{
	int nr = min(min(from->avail, max), to->limit - to->avail);

	if (!nr)
		return 0;
	memcpy(to->entry + to->avail, from->entry + from->avail - nr, sizeof(void *) * nr);
	from->avail -= nr;
	to->avail += nr;
	return nr;
}

// How many objects a refill of the stack moves: an untouched stack has been idle, and is refilled
// a little only.
static int refill_batch(const struct array_cache *ac)
{
	int batchcount = ac->batchcount;

	if (!ac->touched && batchcount > BATCHREFILL_LIMIT)
		batchcount = BATCHREFILL_LIMIT;
	return batchcount;
}

static void *cache_alloc_refill(struct kmem_cache *cachep, gfp_t flags)
{
	int batchcount;
	struct kmem_cache_node *n;
	struct array_cache *ac;
	int node = 0;

retry:
	ac = cpu_cache_get(cachep);
	batchcount = refill_batch(ac);
	n = get_node(cachep, node);

	BUG_ON(ac->avail > 0 || !n);
	spin_lock(&n->list_lock);

	if (n->shared && transfer_objects(ac, n->shared, batchcount)) {
		n->shared->touched = 1;
		goto alloc_done;
	}

	while (batchcount > 0) {
		struct list_head *entry;
		struct page *page;

		entry = n->slabs_partial.next;
		if (entry == &n->slabs_partial) {
			n->free_touched = 1;
			entry = n->slabs_free.next;
			if (entry == &n->slabs_free)
				goto must_grow;
		}

		page = list_entry(entry, struct page, lru);
		BUG_ON(page->active >= cachep->num);

		batchcount -= slab_get_objs(cachep, page, ac, batchcount);

		list_del(&page->lru);
		if (page->active == cachep->num)
			list_add(&page->lru, &n->slabs_full);
		else
			list_add(&page->lru, &n->slabs_partial);
	}

must_grow:
	n->free_objects -= ac->avail;
alloc_done:
	spin_unlock(&n->list_lock);

	if (unlikely(!ac->avail)) {
		int x;

		x = cache_grow(cachep, flags, node, NULL);
		// cache_grow may have run with interrupts on: the stack may have changed, or it has
		// the new slab's first batch.
		ac = cpu_cache_get(cachep);
		if (!x && ac->avail == 0)
			return NULL;
		if (!ac->avail)
			goto retry;
	}
	ac->touched = 1;
	return ac_get_obj(ac);
}

static inline void *____cache_alloc(struct kmem_cache *cachep, gfp_t flags)
{
	struct array_cache *ac = cpu_cache_get(cachep);

	if (likely(ac->avail)) {
		ac->touched = 1;
		return ac_get_obj(ac);
	}
	return cache_alloc_refill(cachep, flags);
}

static inline void *slab_alloc(struct kmem_cache *cachep, gfp_t flags)
{
	unsigned long save_flags;
	void *objp;

	flags &= gfp_allowed_mask;

	local_irq_save(save_flags);
	objp = ____cache_alloc(cachep, flags);
	local_irq_restore(save_flags);

	if (unlikely(flags & __GFP_ZERO) && objp)
		memset(objp, 0, cachep->object_size);
	return objp;
}

static notrace void free_block(struct kmem_cache *cachep, void **objpp, int nr_objects, int node,
		       struct list_head *list)
{
	struct kmem_cache_node *n = get_node(cachep, node);

	lockdep_assert_held(&n->list_lock);
	for (int i = 0; i < nr_objects; i++) {
		void *objp = objpp[i];
		struct page *page = virt_to_head_page(objp);

		list_del(&page->lru);
		slab_put_obj(cachep, page, objp);
		n->free_objects++;

		if (page->active == 0) {
			if (n->free_objects > n->free_limit) {
				n->free_objects -= cachep->num;
				list_add_tail(&page->lru, list);
			} else {
				list_add(&page->lru, &n->slabs_free);
			}
		} else {
			// Partial slabs wait at the tail, so that they may drain completely.
			list_add_tail(&page->lru, &n->slabs_partial);
		}
	}
}

static void cache_flusharray(struct kmem_cache *cachep, struct array_cache *ac)
{
	int batchcount;
	struct kmem_cache_node *n;
	int node = 0;
	LIST_HEAD(list);

	batchcount = ac->batchcount;
	n = get_node(cachep, node);
	spin_lock(&n->list_lock);
	if (n->shared) {
		struct array_cache *shared_array = n->shared;
		int max = shared_array->limit - shared_array->avail;
		if (max) {
			if (batchcount > max)
				batchcount = max;
			memcpy(&(shared_array->entry[shared_array->avail]), ac->entry,
			       sizeof(void *) * batchcount);
			shared_array->avail += batchcount;
			goto free_done;
		}
	}
	free_block(cachep, ac->entry, batchcount, node, &list);
free_done:
	spin_unlock(&n->list_lock);
	slabs_destroy(cachep, &list);
	ac->avail -= batchcount;
	memmove(ac->entry, &(ac->entry[batchcount]), sizeof(void *) * ac->avail);
}

static inline void __cache_free(struct kmem_cache *cachep, void *objp)
{
	struct array_cache *ac = cpu_cache_get(cachep);

	if (ac->avail >= ac->limit)
		cache_flusharray(cachep, ac);
	ac_put_obj(ac, objp);
}

// What the inline allocation in <norvo/slab.h> does not finish: a refill of an empty stack.
void *kmem_cache_alloc_slow(struct kmem_cache *cachep, gfp_t flags)
{
	return slab_alloc(cachep, flags);
}

void *kmem_cache_alloc_trace(struct kmem_cache *cachep, gfp_t flags, size_t size)
{
	(void)size;
	return slab_alloc(cachep, flags);
}

void *__kmalloc(size_t size, gfp_t flags)
{
	struct kmem_cache *cachep = __kmalloc_slab(size, flags);

	if (unlikely(ZERO_OR_NULL_PTR(cachep)))
		return cachep;
	return slab_alloc(cachep, flags);
}
// kmalloc() is inline: this is what a module's call links against.
EXPORT_SYMBOL(__kmalloc);

void *__kmalloc_track_caller(size_t size, gfp_t flags, unsigned long caller)
{
	(void)caller;
	return __kmalloc(size, flags);
}

// What the inline free in <norvo/slab.h> does not finish: a flush of a full stack.
void kmem_cache_free_slow(struct kmem_cache *cachep, void *objp)
{
	unsigned long flags;

	local_irq_save(flags);
	__cache_free(cachep, objp);
	local_irq_restore(flags);
}

void kfree(const void *objp)
{
	struct kmem_cache *c;
	unsigned long flags;

	if (unlikely(ZERO_OR_NULL_PTR(objp)))
		return;
	local_irq_save(flags);
	c = virt_to_cache(objp);
	__cache_free(c, (void *)objp);
	local_irq_restore(flags);
}
EXPORT_SYMBOL(kfree);

notrace size_t ksize(const void *objp)
{
	BUG_ON(!objp);
	if (unlikely(objp == ZERO_SIZE_PTR))
		return 0;
	return virt_to_cache(objp)->object_size;
}

// ---- per-CPU stacks, tuning, draining --------------------------------------------------------

// Bytes of a stack of entries objects; 0 when that passes the address space. A tunable written
// through /proc/slabinfo may ask for any count: in 32 bits the product would wrap to a small
// stack with a large limit.
static size_t array_cache_bytes(u64 entries)
{
	if (entries > (~(size_t)0 - sizeof(struct array_cache)) / sizeof(void *))
		return 0;
	return sizeof(void *) * (size_t)entries + sizeof(struct array_cache);
}

static struct array_cache __percpu *alloc_kmem_cache_cpus(struct kmem_cache *cachep, int entries,
							  int batchcount)
{
	int cpu;
	size_t size;
	struct array_cache __percpu *cpu_cache;

	(void)cachep;
	size = array_cache_bytes((u64)(unsigned int)entries);
	// The per-CPU allocator takes no more than a unit, and warns at a larger request: a stack
	// that big is refused here as memory that cannot be had.
	if (!size || size > PCPU_MIN_UNIT_SIZE)
		return NULL;
	cpu_cache = (struct array_cache *)__alloc_percpu(size, sizeof(void *));
	if (!cpu_cache)
		return NULL;

	for_each_possible_cpu(cpu) {
		struct array_cache *ac = per_cpu_ptr(cpu_cache, cpu);
		ac->avail = 0;
		ac->limit = entries;
		ac->batchcount = batchcount;
		ac->touched = 0;
	}
	return cpu_cache;
}

static struct array_cache *alloc_arraycache(u64 entries, int batchcount, gfp_t gfp)
{
	size_t memsize = array_cache_bytes(entries);
	struct array_cache *ac;

	if (!memsize || entries > UINT_MAX)
		return NULL;
	ac = (struct array_cache *)kmalloc(memsize, gfp | __GFP_NOWARN);
	if (ac) {
		ac->avail = 0;
		ac->limit = (unsigned int)entries;
		ac->batchcount = batchcount;
		ac->touched = 0;
	}
	return ac;
}

static struct kmem_cache_node *alloc_node_struct(gfp_t gfp)
{
	// The node cache serves node structures directly; DMA requests take the general path.
	if (gfp & GFP_DMA)
		return (struct kmem_cache_node *)kmalloc(sizeof(struct kmem_cache_node), gfp);
	return (struct kmem_cache_node *)kmem_cache_alloc(kmalloc_caches[KMALLOC_SHIFT_LOW + 1], gfp);
}

static int alloc_kmem_cache_node(struct kmem_cache *cachep, gfp_t gfp)
{
	// Maintenance may run before interrupts are first enabled: restore, never enable.
	struct kmem_cache_node *n;
	struct array_cache *new_shared = NULL;
	int node = 0;

	if (cachep->shared) {
		new_shared = alloc_arraycache((u64)cachep->shared * cachep->batchcount, 0xbaadf00d, gfp);
		if (!new_shared)
			return -ENOMEM;
	}

	n = get_node(cachep, node);
	if (n) {
		struct array_cache *shared = n->shared;
		LIST_HEAD(list);

		{
			spin_lock_irqsave_guard g(&n->list_lock);
			if (shared)
				free_block(cachep, shared->entry, shared->avail, node, &list);
			n->shared = new_shared;
			n->free_limit = (1 + num_online_cpus()) * cachep->batchcount + cachep->num;
		}
		slabs_destroy(cachep, &list);
		kfree(shared);
		return 0;
	}

	n = alloc_node_struct(gfp);
	if (!n) {
		kfree(new_shared);
		return -ENOMEM;
	}
	kmem_cache_node_init(n);
	n->next_reap = jiffies + REAPTIMEOUT_NODE + ((unsigned long)cachep) % REAPTIMEOUT_NODE;
	n->shared = new_shared;
	n->free_limit = (1 + num_online_cpus()) * cachep->batchcount + cachep->num;
	cachep->node[node] = n;
	return 0;
}

int do_tune_cpucache(struct kmem_cache *cachep, int limit, int batchcount, int shared, gfp_t gfp)
{
	struct array_cache __percpu *cpu_cache, *prev;
	int cpu;

	// A shared stack that can never be allocated is refused before anything changes: kept as
	// the cache's tunable, it would veto every CPU coming up.
	if (shared && array_cache_bytes((u64)(unsigned int)shared * (unsigned int)batchcount) -
				  1 >= KMALLOC_MAX_SIZE)
		return -ENOMEM;
	cpu_cache = alloc_kmem_cache_cpus(cachep, limit, batchcount);
	if (!cpu_cache)
		return -ENOMEM;

	prev = cachep->cpu_cache;
	cachep->cpu_cache = cpu_cache;
	// Allocation and free use the stacks with interrupts off: once every other CPU has taken
	// an interrupt, none can still be inside the old ones.
	if (prev)
		kick_all_cpus_sync();

	cachep->batchcount = batchcount;
	cachep->limit = limit;
	cachep->shared = shared;

	if (prev) {
		for_each_online_cpu(cpu) {
			LIST_HEAD(list);
			int node = 0;
			struct kmem_cache_node *n = get_node(cachep, node);
			struct array_cache *ac = per_cpu_ptr(prev, cpu);

			{
				spin_lock_irqsave_guard g(&n->list_lock);
				free_block(cachep, ac->entry, ac->avail, node, &list);
			}
			slabs_destroy(cachep, &list);
		}
		free_percpu(prev);
	}
	return alloc_kmem_cache_node(cachep, gfp);
}

int enable_cpucache(struct kmem_cache *cachep, gfp_t gfp)
{
	int err;
	int limit = 0;
	int shared = 0;
	int batchcount = 0;

	if (cachep->size > 131072)
		limit = 1;
	else if (cachep->size > PAGE_SIZE)
		limit = 8;
	else if (cachep->size > 1024)
		limit = 24;
	else if (cachep->size > 256)
		limit = 54;
	else
		limit = 120;

	if (cachep->size <= PAGE_SIZE && num_possible_cpus() > 1)
		shared = 8;

	batchcount = (limit + 1) / 2;
	err = do_tune_cpucache(cachep, limit, batchcount, shared, gfp);
	if (err)
		pr_err("enable_cpucache failed for %s, error %d.\n", cachep->name, -err);
	return err;
}

static int setup_cpu_cache(struct kmem_cache *cachep, gfp_t gfp)
{
	if (slab_state >= FULL)
		return enable_cpucache(cachep, gfp);

	cachep->cpu_cache = alloc_kmem_cache_cpus(cachep, 1, 1);
	if (!cachep->cpu_cache)
		return -ENOMEM;

	if (slab_state == DOWN) {
		cachep->node[0] = &init_kmem_cache_node[CACHE_CACHE];
	} else if (slab_state == PARTIAL) {
		cachep->node[0] = &init_kmem_cache_node[SIZE_NODE];
	} else {
		struct kmem_cache_node *n = alloc_node_struct(gfp);
		BUG_ON(!n);
		kmem_cache_node_init(n);
		cachep->node[0] = n;
	}
	cachep->node[0]->next_reap =
		jiffies + REAPTIMEOUT_NODE + ((unsigned long)cachep) % REAPTIMEOUT_NODE;
	cachep->node[0]->free_limit = (1 + num_online_cpus()) * 1 + cachep->num;

	cpu_cache_get(cachep)->avail = 0;
	cpu_cache_get(cachep)->limit = BOOT_CPUCACHE_ENTRIES;
	cpu_cache_get(cachep)->batchcount = 1;
	cpu_cache_get(cachep)->touched = 0;
	cachep->batchcount = 1;
	cachep->limit = BOOT_CPUCACHE_ENTRIES;
	return 0;
}

// Empties the running CPU's stack of the cache (`arg`); runs on each CPU with interrupts off.
static void do_drain(void *arg)
{
	struct kmem_cache *cachep = (struct kmem_cache *)arg;
	int node = 0;
	struct kmem_cache_node *n = get_node(cachep, node);
	LIST_HEAD(list);
	unsigned long flags;

	local_irq_save(flags);
	struct array_cache *ac = cpu_cache_get(cachep);
	{
		spin_lock_guard g(&n->list_lock);
		free_block(cachep, ac->entry, ac->avail, node, &list);
	}
	slabs_destroy(cachep, &list);
	ac->avail = 0;
	local_irq_restore(flags);
}

static void drain_array(struct kmem_cache *cachep, struct kmem_cache_node *n,
			struct array_cache *ac, int force, int node)
{
	LIST_HEAD(list);
	int tofree;

	if (!ac || !ac->avail)
		return;
	if (ac->touched && !force) {
		ac->touched = 0;
	} else {
		{
			spin_lock_irqsave_guard g(&n->list_lock);
			if (ac->avail) {
				tofree = force ? ac->avail : (ac->limit + 4) / 5;
				if (tofree > (int)ac->avail)
					tofree = (ac->avail + 1) / 2;
				free_block(cachep, ac->entry, tofree, node, &list);
				ac->avail -= tofree;
				memmove(ac->entry, &(ac->entry[tofree]), sizeof(void *) * ac->avail);
			}
		}
		slabs_destroy(cachep, &list);
	}
}

static int drain_freelist(struct kmem_cache *cache, struct kmem_cache_node *n, int tofree)
{
	unsigned long irqflags;
	int nr_freed = 0;

	while (nr_freed < tofree && !list_empty(&n->slabs_free)) {
		struct page *page;

		spin_lock_irqsave(&n->list_lock, irqflags);
		if (list_empty(&n->slabs_free)) {
			spin_unlock_irqrestore(&n->list_lock, irqflags);
			break;
		}
		page = list_entry(n->slabs_free.prev, struct page, lru);
		list_del(&page->lru);
		n->free_objects -= cache->num;
		spin_unlock_irqrestore(&n->list_lock, irqflags);
		slab_destroy(cache, page);
		nr_freed++;
	}
	return nr_freed;
}

static inline int slabs_tofree(struct kmem_cache *cachep, struct kmem_cache_node *n)
{
	return (n->free_objects + cachep->num - 1) / cachep->num;
}

int __kmem_cache_shrink(struct kmem_cache *cachep, bool deactivate)
{
	int ret = 0;
	struct kmem_cache_node *n = get_node(cachep, 0);

	(void)deactivate;
	if (!n)
		return 0;
	// Every CPU drains its own stack: objects freed on another CPU would otherwise stay counted
	// as in use until that CPU's reaper gave them back, long after the shrink reported.
	if (irqs_disabled())
		do_drain(cachep); // early boot: only this CPU runs
	else
		on_each_cpu(do_drain, cachep, 1);
	drain_array(cachep, n, n->shared, 1, 0);
	drain_freelist(cachep, n, slabs_tofree(cachep, n));
	ret += !list_empty(&n->slabs_full) || !list_empty(&n->slabs_partial);
	return (ret ? 1 : 0);
}

int __kmem_cache_shutdown(struct kmem_cache *cachep)
{
	int rc = __kmem_cache_shrink(cachep, false);
	struct kmem_cache_node *n;

	if (rc)
		return rc;

	free_percpu(cachep->cpu_cache);
	cachep->cpu_cache = NULL;
	n = get_node(cachep, 0);
	if (n) {
		kfree(n->shared);
		if (n != &init_kmem_cache_node[0] && n != &init_kmem_cache_node[1])
			kfree(n);
		cachep->node[0] = NULL;
	}
	return 0;
}

// ---- the reaper ----------------------------------------------------------------------------
//
// Each CPU's reaper gives back every two seconds part of what its stacks hold unused and, every
// four seconds per cache, part of the node's shared stack and free slabs. A stack or free list
// used since the last pass is left alone once.

static DEFINE_PER_CPU(struct delayed_work, slab_reap_work);

static void cache_reap(struct work_struct *)
{
	struct kmem_cache *searchp;
	const int node = 0;

	// Creation and destruction come first; the next pass will do.
	if (!mutex_trylock(&slab_mutex))
		goto out;

	list_for_each_entry(searchp, &slab_caches, list) {
		struct kmem_cache_node *n = get_node(searchp, node);

		if (!n)
			continue;
		drain_array(searchp, n, cpu_cache_get(searchp), 0, node);
		if (time_after(n->next_reap, jiffies))
			goto next;
		n->next_reap = jiffies + REAPTIMEOUT_NODE;
		drain_array(searchp, n, n->shared, 0, node);
		if (n->free_touched)
			n->free_touched = 0;
		else
			drain_freelist(searchp, n,
				       (n->free_limit + 5 * searchp->num - 1) / (5 * searchp->num));
next:
		cond_resched();
	}
	mutex_unlock(&slab_mutex);
out:
	queue_delayed_work_on(smp_processor_id(), system_wq, this_cpu_ptr(&slab_reap_work),
			      round_jiffies_relative(REAPTIMEOUT_AC));
}

static void start_cpu_timer(int cpu)
{
	struct delayed_work *reap_work = &per_cpu(slab_reap_work, cpu);

	if (system_wq && !reap_work->work.func) {
		INIT_DEFERRABLE_WORK(reap_work, cache_reap);
		queue_delayed_work_on(cpu, system_wq, reap_work, __round_jiffies_relative(HZ, cpu));
	}
}

// ---- CPUs that come and go -------------------------------------------------------------------
//
// Every possible CPU has its stack in each cache from the cache's creation; what a CPU coming up
// needs is the node structures and shared stacks, and what one going away leaves is the objects
// on its stack and the slabs they free.

// Gives back what a CPU that never came up, or has gone, still holds, and every free slab.
static void cpuup_canceled(long cpu)
{
	struct kmem_cache *cachep;
	const int node = 0;

	list_for_each_entry(cachep, &slab_caches, list) {
		struct kmem_cache_node *n = get_node(cachep, node);
		struct array_cache *nc, *shared = NULL;
		LIST_HEAD(list);

		if (!n)
			continue;
		{
			spin_lock_irq_guard g(&n->list_lock);
			n->free_limit -= cachep->batchcount;
			nc = per_cpu_ptr(cachep->cpu_cache, (int)cpu);
			free_block(cachep, nc->entry, nc->avail, node, &list);
			nc->avail = 0;
			// The shared stack serves the CPUs left; with none left it goes too.
			if (cpumask_empty(cpu_online_mask)) {
				shared = n->shared;
				if (shared) {
					free_block(cachep, shared->entry, shared->avail, node, &list);
					n->shared = NULL;
				}
			}
		}
		slabs_destroy(cachep, &list);
		kfree(shared);
	}
	list_for_each_entry(cachep, &slab_caches, list) {
		struct kmem_cache_node *n = get_node(cachep, node);

		if (n)
			drain_freelist(cachep, n, slabs_tofree(cachep, n));
	}
}

static int cpuup_prepare(long cpu)
{
	struct kmem_cache *cachep;
	const int node = 0;

	list_for_each_entry(cachep, &slab_caches, list) {
		struct kmem_cache_node *n = get_node(cachep, node);

		if (!n) {
			n = (struct kmem_cache_node *)kmalloc(sizeof(*n), GFP_KERNEL);
			if (!n)
				goto bad;
			kmem_cache_node_init(n);
			n->next_reap = jiffies + REAPTIMEOUT_NODE +
				       ((unsigned long)cachep) % REAPTIMEOUT_NODE;
			cachep->node[node] = n;
		}
		spin_lock_irq_guard g(&n->list_lock);
		n->free_limit = (1 + num_online_cpus()) * cachep->batchcount + cachep->num;
	}
	list_for_each_entry(cachep, &slab_caches, list) {
		struct kmem_cache_node *n = get_node(cachep, node);
		struct array_cache *shared;

		if (!cachep->shared)
			continue;
		shared = alloc_arraycache((u64)cachep->shared * cachep->batchcount, 0xbaadf00d, GFP_KERNEL);
		if (!shared)
			goto bad;
		{
			spin_lock_irq_guard g(&n->list_lock);
			if (!n->shared) {
				n->shared = shared;
				shared = NULL;
			}
		}
		kfree(shared);
	}
	return 0;
bad:
	cpuup_canceled(cpu);
	return -ENOMEM;
}

static int cpuup_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
	long cpu = (long)hcpu;
	int err = 0;

	switch (action & ~(unsigned long)CPU_TASKS_FROZEN) {
	case CPU_UP_PREPARE:
		mutex_lock(&slab_mutex);
		err = cpuup_prepare(cpu);
		mutex_unlock(&slab_mutex);
		break;
	case CPU_ONLINE:
	case CPU_DOWN_FAILED:
		start_cpu_timer((int)cpu);
		break;
	case CPU_DOWN_PREPARE:
		// A reaper left queued would run on whichever CPU its work moved to, draining
		// that CPU's stacks at the dead one's pace; it starts again if the CPU comes back.
		cancel_delayed_work_sync(&per_cpu(slab_reap_work, cpu));
		per_cpu(slab_reap_work, cpu).work.func = NULL;
		break;
	case CPU_UP_CANCELED:
	case CPU_DEAD:
		mutex_lock(&slab_mutex);
		cpuup_canceled(cpu);
		mutex_unlock(&slab_mutex);
		break;
	}
	return notifier_from_errno(err);
}

static struct notifier_block cpucache_notifier = { .notifier_call = cpuup_callback };

static int __init cpucache_init(void)
{
	int cpu;

	for_each_online_cpu(cpu)
		start_cpu_timer(cpu);
	slab_state = FULL;
	return 0;
}
device_initcall(cpucache_init);

// ---- start-up -----------------------------------------------------------------------------

static void __init init_list(struct kmem_cache *cachep, struct kmem_cache_node *list, int nodeid)
{
	struct kmem_cache_node *ptr;

	ptr = (struct kmem_cache_node *)kmem_cache_alloc(kmalloc_caches[KMALLOC_SHIFT_LOW + 1],
							 GFP_NOWAIT);
	BUG_ON(!ptr);

	memcpy(ptr, list, sizeof(struct kmem_cache_node));
	spin_lock_init(&ptr->list_lock);

	// The three lists must point at the copy, not at the static structure.
	INIT_LIST_HEAD(&ptr->slabs_full);
	INIT_LIST_HEAD(&ptr->slabs_partial);
	INIT_LIST_HEAD(&ptr->slabs_free);
	list_splice(&list->slabs_full, &ptr->slabs_full);
	list_splice(&list->slabs_partial, &ptr->slabs_partial);
	list_splice(&list->slabs_free, &ptr->slabs_free);
	cachep->node[nodeid] = ptr;
}

void __init kmem_cache_init(void)
{
	int i;

	kmem_cache = &kmem_cache_boot;
	use_alien_caches = 0;

	for (i = 0; i < NUM_INIT_LISTS; i++)
		kmem_cache_node_init(&init_kmem_cache_node[i]);

	if (!slab_max_order_set && totalram_pages > (32 << 20) >> PAGE_SHIFT)
		slab_max_order = 1;

	create_boot_cache(kmem_cache, "kmem_cache", sizeof(struct kmem_cache), CACHEF_LINE_ALIGN);
	list_add(&kmem_cache->list, &slab_caches);
	slab_state = PARTIAL;

	// The node cache is the 64-byte kmalloc class itself: created with the node structure's
	// smaller size, kmalloc of 57 to 64 bytes would report and zero only part of the object.
	static_assert(sizeof(struct kmem_cache_node) <= 64);
	kmalloc_caches[KMALLOC_SHIFT_LOW + 1] =
		create_kmalloc_cache("kmalloc-node", 1 << (KMALLOC_SHIFT_LOW + 1), CACHEF_LINE_ALIGN);
	slab_state = PARTIAL_NODE;
	slab_early_init = 0;

	init_list(kmem_cache, &init_kmem_cache_node[CACHE_CACHE], 0);
	init_list(kmalloc_caches[KMALLOC_SHIFT_LOW + 1], &init_kmem_cache_node[SIZE_NODE], 0);

	create_kmalloc_caches(CACHEF_LINE_ALIGN);
}

void __init kmem_cache_init_late(void)
{
	struct kmem_cache *cachep;

	slab_state = UP;
	mutex_lock(&slab_mutex);
	list_for_each_entry(cachep, &slab_caches, list)
		if (enable_cpucache(cachep, GFP_NOWAIT))
			BUG();
	mutex_unlock(&slab_mutex);
	slab_state = FULL;
	register_cpu_notifier(&cpucache_notifier);
}

static int __init slab_max_order_setup(char *str)
{
	int order = 0;

	if (!str)
		return -EINVAL;
	bool neg = *str == '-';
	if (neg)
		str++;
	while (*str >= '0' && *str <= '9')
		order = order * 10 + (*str++ - '0');
	if (neg)
		order = -order;
	slab_max_order = order < 0 ? 0 : min(order, MAX_ORDER - 1);
	slab_max_order_set = true;
	return 0;
}
early_param("slab_max_order", slab_max_order_setup);

static int __init noaliencache_setup(char *s)
{
	(void)s;
	use_alien_caches = 0;
	return 0;
}
early_param("noaliencache", noaliencache_setup);

// Test hooks: the geometry and stack state of a cache, as /proc/slabinfo shows them.
extern "C" void slab_cache_geometry(struct kmem_cache *c, unsigned int *num, unsigned int *order,
				    unsigned int *size, bool *off_slab)
{
	*num = c->num;
	*order = c->gfporder;
	*size = c->size;
	*off_slab = c->flags & CFLGS_OFF_SLAB;
}

// ---- /proc/slabinfo -------------------------------------------------------------------------

void get_slabinfo(struct kmem_cache *cachep, struct slabinfo *sinfo)
{
	unsigned long active_objs = 0, num_slabs = 0, free_slabs = 0, active_slabs = 0;
	unsigned long shared_avail = 0;
	const char *error = NULL;
	struct kmem_cache_node *n = get_node(cachep, 0);
	struct page *page;

	if (n) {
		spin_lock_irqsave_guard g(&n->list_lock);

		list_for_each_entry(page, &n->slabs_full, lru) {
			if (page->active != cachep->num && !error)
				error = "slabs_full accounting error";
			active_objs += cachep->num;
			active_slabs++;
		}
		list_for_each_entry(page, &n->slabs_partial, lru) {
			if ((page->active == cachep->num || !page->active) && !error)
				error = "slabs_partial accounting error";
			active_objs += page->active;
			active_slabs++;
		}
		list_for_each_entry(page, &n->slabs_free, lru) {
			if (page->active && !error)
				error = "slabs_free accounting error";
			free_slabs++;
		}
		num_slabs = active_slabs + free_slabs;
		if (n->free_objects != num_slabs * cachep->num - active_objs && !error)
			error = "free_objects accounting error";
		if (n->shared)
			shared_avail = n->shared->avail;
	}
	if (error)
		pr_err("slab: cache %s error: %s\n", cachep->name, error);

	sinfo->active_objs = active_objs;
	sinfo->num_objs = num_slabs * cachep->num;
	sinfo->active_slabs = active_slabs;
	sinfo->num_slabs = num_slabs;
	sinfo->shared_avail = shared_avail;
	sinfo->limit = cachep->limit;
	sinfo->batchcount = cachep->batchcount;
	sinfo->shared = cachep->shared;
	sinfo->objects_per_slab = cachep->num;
	sinfo->cache_order = cachep->gfporder;
}

static void *slab_start(struct seq_file *, loff_t *pos)
{
	mutex_lock(&slab_mutex);
	return seq_list_start(&slab_caches, *pos);
}

static void *slab_next(struct seq_file *, void *p, loff_t *pos)
{
	return seq_list_next(p, &slab_caches, pos);
}

static void slab_stop(struct seq_file *, void *)
{
	mutex_unlock(&slab_mutex);
}

static int slab_show(struct seq_file *m, void *p)
{
	struct kmem_cache *s = list_entry((struct list_head *)p, struct kmem_cache, list);
	struct slabinfo sinfo;

	if (p == slab_caches.next) {
		seq_puts(m, "slabinfo - version: 2.1\n");
		seq_puts(m, "# name            <active_objs> <num_objs> <objsize> <objperslab> "
			    "<pagesperslab>");
		seq_puts(m, " : tunables <limit> <batchcount> <sharedfactor>");
		seq_puts(m, " : slabdata <active_slabs> <num_slabs> <sharedavail>");
		seq_putc(m, '\n');
	}
	get_slabinfo(s, &sinfo);
	seq_printf(m, "%-17s %6lu %6lu %6u %4u %4d", s->name, sinfo.active_objs, sinfo.num_objs,
		   s->size, sinfo.objects_per_slab, 1 << sinfo.cache_order);
	seq_printf(m, " : tunables %4u %4u %4u", sinfo.limit, sinfo.batchcount, sinfo.shared);
	seq_printf(m, " : slabdata %6lu %6lu %6lu", sinfo.active_slabs, sinfo.num_slabs,
		   sinfo.shared_avail);
	seq_putc(m, '\n');
	return 0;
}

static const struct seq_operations slabinfo_op = {
	.start = slab_start,
	.stop = slab_stop,
	.next = slab_next,
	.show = slab_show,
};

#define MAX_SLABINFO_WRITE 128

ssize_t slabinfo_write(struct file *, const char __user *buffer, size_t count, loff_t *)
{
	char kbuf[MAX_SLABINFO_WRITE + 1], *tmp;
	int limit, batchcount, shared, res;
	struct kmem_cache *cachep;

	if (count > MAX_SLABINFO_WRITE)
		return -EINVAL;
	if (copy_from_user(kbuf, buffer, count))
		return -EFAULT;
	kbuf[count] = '\0';

	tmp = strchr(kbuf, ' ');
	if (!tmp)
		return -EINVAL;
	*tmp++ = '\0';
	if (sscanf(tmp, " %d %d %d", &limit, &batchcount, &shared) != 3)
		return -EINVAL;

	res = -EINVAL;
	mutex_lock(&slab_mutex);
	list_for_each_entry(cachep, &slab_caches, list) {
		if (strcmp(cachep->name, kbuf))
			continue;
		if (limit < 1 || batchcount < 1 || batchcount > limit || shared < 0)
			res = 0;
		else
			res = do_tune_cpucache(cachep, limit, batchcount, shared, GFP_KERNEL);
		break;
	}
	mutex_unlock(&slab_mutex);
	return res ? res : (ssize_t)count;
}

static int slabinfo_open(struct inode *, struct file *file)
{
	return seq_open(file, &slabinfo_op);
}

static const struct file_operations proc_slabinfo_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = slabinfo_write,
	.open = slabinfo_open,
	.release = seq_release,
};

static int __init slab_proc_init(void)
{
	proc_create_data("slabinfo", S_IRUSR | S_IWUSR, NULL, &proc_slabinfo_operations, NULL);
	return 0;
}
module_init(slab_proc_init);
