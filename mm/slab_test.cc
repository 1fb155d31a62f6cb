// Tests of the object caches and kmalloc: size classes, slab geometry, merging, the no-object
// cases of the free functions, resizing, and the counters after long mixed runs.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/slab.h>
#include <norvo/mm.h>
#include <norvo/gfp.h>
#include <norvo/vmstat.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/cpumask.h>
#include "slab.h"

// A kmalloc class holds its own size, or more once a larger cache of the same stride was merged
// into it (the merged cache's size becomes the object size). Merging needs a second creator, so
// a class that grew has more than one.
static bool class_object_size_ok(const struct kmem_cache *c, int size)
{
	return c->object_size == size ||
	       (c->refcount > 1 && c->object_size > size && c->object_size <= (int)c->size);
}

static void kmalloc_class_table(struct ktest *t)
{
	static const struct {
		size_t request;
		int size;
		const char *name;
	} cases[] = {
		{ 1, 32, "kmalloc-32" },	{ 32, 32, "kmalloc-32" },	{ 33, 64, "kmalloc-64" },
		{ 64, 64, "kmalloc-64" },	{ 65, 96, "kmalloc-96" },	{ 96, 96, "kmalloc-96" },
		{ 97, 128, "kmalloc-128" },	{ 129, 192, "kmalloc-192" },	{ 192, 192, "kmalloc-192" },
		{ 193, 256, "kmalloc-256" },	{ 257, 512, "kmalloc-512" },	{ 4096, 4096, "kmalloc-4096" },
		{ 4097, 8192, "kmalloc-8192" }, { 4194304, 4194304, "kmalloc-4194304" },
	};

	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		struct kmem_cache *c = kmalloc_slab(cases[i].request, (gfp_t)0);
		struct kmem_cache *d = kmalloc_slab(cases[i].request, GFP_DMA);
		KTEST_ASSERT(t, c && d);
		KTEST_EXPECT(t, class_object_size_ok(c, cases[i].size));
		KTEST_EXPECT_STREQ(t, c->name, cases[i].name);
		KTEST_EXPECT(t, class_object_size_ok(d, cases[i].size));
		KTEST_EXPECT_EQ(t, strncmp(d->name, "dma-", 4), 0);
		KTEST_EXPECT_STREQ(t, d->name + 4, cases[i].name);
		KTEST_EXPECT(t, d->flags & CACHEF_DMA);
		KTEST_EXPECT(t, !(c->flags & CACHEF_DMA));
		// The in-line lookup finds the same classes on either side of the table's end.
		KTEST_EXPECT_MSG(t, kmalloc_slab_inline(cases[i].request, (gfp_t)0) == c &&
					    kmalloc_slab_inline(cases[i].request, GFP_DMA) == d,
				 "in-line class of %zu", cases[i].request);
	}
	KTEST_EXPECT_EQ(t, (unsigned long)kmalloc_slab(0, (gfp_t)0), (unsigned long)ZERO_SIZE_PTR);
	KTEST_EXPECT(t, !kmalloc_slab(4194305, __GFP_NOWARN));
	KTEST_EXPECT_EQ(t, (unsigned long)kmalloc_slab_inline(0, (gfp_t)0),
			(unsigned long)ZERO_SIZE_PTR);
	KTEST_EXPECT(t, !kmalloc_slab_inline(4194305, __GFP_NOWARN));
}

// Whether some low zone has a free block of 4 MiB (order 10) that a normal request may take
// without going below the zone's low mark.
static bool four_mib_block_free(void)
{
	for (int z = 0; z < MAX_NR_ZONES; z++) {
		struct zone *zone = &contig_page_data.node_zones[z];
		if (z != ZONE_HIGHMEM && populated_zone(zone) &&
		    zone_watermark_ok(zone, MAX_ORDER - 1, low_wmark_pages(zone), ZONE_NORMAL, 0))
			return true;
	}
	return false;
}

// The largest class really serves a 4 MiB object; one byte more is refused. On a small machine
// whose memory earlier suites left without a free 4 MiB block, the first half cannot be judged.
static void kmalloc_limits(struct ktest *t)
{
	if (four_mib_block_free()) {
		void *p = kmalloc(4194304, GFP_KERNEL | __GFP_NOWARN);

		KTEST_ASSERT(t, p);
		KTEST_EXPECT_EQ(t, ksize(p), 4194304);
		memset(p, 0x5a, 4194304);
		kfree(p);
		kmem_cache_shrink(kmalloc_caches[22]);
	} else {
		printk(KERN_INFO "ktest: no free 4 MiB block: the largest class is not tried\n");
	}
	KTEST_EXPECT(t, !kmalloc(4194305, GFP_KERNEL | __GFP_NOWARN));
	KTEST_FAULT_BEGIN(t);
	KTEST_EXPECT(t, !kmalloc(4194305, GFP_KERNEL));
	KTEST_FAULT_END(t);
}

static void ksize_reports_the_class(struct ktest *t)
{
	static const struct {
		size_t request, ksize;
	} cases[] = { { 1, 32 }, { 40, 64 }, { 70, 96 }, { 100, 128 }, { 150, 192 }, { 3000, 4096 } };

	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		void *p = kmalloc(cases[i].request, GFP_KERNEL);
		struct kmem_cache *c = kmalloc_slab(cases[i].request, GFP_KERNEL);
		KTEST_ASSERT(t, p);
		KTEST_EXPECT_EQ(t, ksize(p), c->object_size);
		KTEST_EXPECT(t, class_object_size_ok(c, cases[i].ksize));
		kfree(p);
	}
	KTEST_EXPECT_EQ(t, ksize(ZERO_SIZE_PTR), 0);
}

// A zeroing allocation clears the whole class size, whatever the object held before.
static void kzalloc_clears_whole_class(struct ktest *t)
{
	static const size_t sizes[] = { 32, 64, 96, 128, 192, 256, 1024, 4096 };

	for (unsigned int i = 0; i < ARRAY_SIZE(sizes); i++) {
		unsigned char *p = (unsigned char *)kmalloc(sizes[i], GFP_KERNEL);
		KTEST_ASSERT(t, p);
		memset(p, 0xa5, sizes[i]);
		kfree(p);
		// The per-CPU stack hands the same object back.
		unsigned char *q = (unsigned char *)kzalloc(sizes[i], GFP_KERNEL);
		KTEST_ASSERT(t, q);
		KTEST_EXPECT_EQ(t, (unsigned long)q, (unsigned long)p);
		unsigned long nonzero = 0;
		for (size_t b = 0; b < sizes[i]; b++)
			nonzero += q[b] != 0;
		KTEST_EXPECT_EQ(t, nonzero, 0);
		kfree(q);
	}
}

// Freeing nothing does nothing: a null object must not land on a per-CPU stack, from which the
// next allocation would hand it out as a successful result.
static void null_and_zero_size_are_no_objects(struct ktest *t)
{
	struct kmem_cache *c = kmem_cache_create("kt-noobj", 24, 0, 0, NULL);
	void *a, *b;

	KTEST_ASSERT(t, c);
	KTEST_EXPECT_EQ(t, (unsigned long)kmalloc(0, GFP_KERNEL), (unsigned long)ZERO_SIZE_PTR);
	kfree(ZERO_SIZE_PTR);
	kfree(NULL);
	kzfree(ZERO_SIZE_PTR);
	kzfree(NULL);

	a = kmem_cache_alloc(c, GFP_KERNEL);
	KTEST_ASSERT(t, a);
	kmem_cache_free(c, NULL);
	kmem_cache_free(NULL, a);	// a null cache is ignored: a stays allocated
	b = kmem_cache_alloc(c, GFP_KERNEL);
	KTEST_EXPECT(t, b != NULL);
	KTEST_EXPECT(t, b != a);
	kmem_cache_free(c, b);
	kmem_cache_free(c, a);
	kmem_cache_destroy(NULL);
	kmem_cache_destroy(c);
}

static int ctor_calls;
static void count_ctor(void *obj)
{
	(void)obj;
	ctor_calls++;
}

// Geometry of new caches; a constructor keeps them from being merged into existing ones. The
// expected values follow from 4 KiB slabs, a one-byte freelist entry per object and the waste
// limit of one eighth. Slabs grow to order 1 only above 32 MiB of RAM: at or below it every
// cache has order-0 slabs, holding num_order0 objects.
static void geometry_table(struct ktest *t)
{
	static const struct {
		size_t size;
		unsigned long flags;
		unsigned int num, order, stride;
		bool off_slab;
		unsigned int limit;	// of the per-CPU stacks; batches are half of it
		unsigned int num_order0;
	} cases[] = {
		{ 3, 0, 240, 0, 16, false, 120, 240 },	// raised to the 16-byte minimum
		{ 40, 0, 99, 0, 40, false, 120, 99 },
		{ 100, 0, 39, 0, 104, false, 120, 39 },	// 8-byte alignment
		{ 200, 0, 20, 0, 200, false, 120, 20 },	// off-slab candidate, freelist fits the left-over
		{ 300, 0, 13, 0, 304, false, 54, 13 },
		{ 512, 0, 8, 0, 512, true, 54, 8 },	// no left-over: freelist off the slab
		{ 512, CACHEF_NOLEAKTRACE, 7, 0, 512, false, 54, 7 },
		{ 1000, 0, 4, 0, 1000, false, 54, 4 },
		{ 3000, 0, 2, 1, 3000, false, 24, 1 },	// order 0 wastes more than an eighth
	};
	// The shared stack exists only when another CPU could refill from it.
	const unsigned int shared = num_possible_cpus() > 1 ? 8 : 0;

	// The memory-size rule (the test image runs without "slab_max_order=").
	KTEST_ASSERT(t, slab_max_order == (totalram_pages > (32 << 20) >> PAGE_SHIFT ? 1 : 0));
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		const bool capped = cases[i].order > (unsigned int)slab_max_order;
		const unsigned int num = capped ? cases[i].num_order0 : cases[i].num;
		struct kmem_cache *c = kmem_cache_create("kt-geometry", cases[i].size, 0,
							 cases[i].flags, count_ctor);
		KTEST_ASSERT(t, c);
		KTEST_EXPECT_EQ(t, c->num, num);
		KTEST_EXPECT_EQ(t, c->gfporder, capped ? 0 : cases[i].order);
		KTEST_EXPECT_EQ(t, c->size, cases[i].stride);
		KTEST_EXPECT_EQ(t, !!(c->flags & CACHEF_OFF_SLAB), cases[i].off_slab);
		KTEST_EXPECT_EQ(t, c->limit, cases[i].limit);
		KTEST_EXPECT_EQ(t, c->batchcount, (cases[i].limit + 1) / 2);
		KTEST_EXPECT_EQ(t, c->shared, shared);
		if (cases[i].off_slab)
			KTEST_EXPECT_EQ(t, (unsigned long)c->freelist_cache,
					(unsigned long)kmalloc_slab(num, (gfp_t)0));

		// The first object builds a whole slab: every object of it is constructed,
		// and every one fits inside the slab's frames.
		ctor_calls = 0;
		void *obj = kmem_cache_alloc(c, GFP_KERNEL);
		KTEST_ASSERT(t, obj);
		KTEST_EXPECT_EQ(t, ctor_calls, num);
		struct page *page = virt_to_head_page(obj);
		unsigned long first = (unsigned long)page_address(page);
		unsigned long last = (unsigned long)page->s_mem + (c->num - 1) * c->size + c->object_size;
		KTEST_EXPECT_LE(t, last, first + (PAGE_SIZE << c->gfporder));
		kmem_cache_free(c, obj);
		kmem_cache_destroy(c);
	}

	// Objects no slab of any order can hold: the creation fails and leaves no cache behind.
	unsigned long caches = 0, after = 0;
	struct kmem_cache *s;
	list_for_each_entry(s, &slab_caches, list)
		caches++;
	KTEST_FAULT_BEGIN(t);
	KTEST_EXPECT(t, !kmem_cache_create("kt-huge", 5 << 20, 0, 0, count_ctor));
	KTEST_FAULT_END(t);
	list_for_each_entry(s, &slab_caches, list)
		after++;
	KTEST_EXPECT_EQ(t, after, caches);
}

// Large objects get short per-CPU stacks and no shared stack.
static void large_class_tunables(struct ktest *t)
{
	static const struct {
		int shift;
		unsigned int limit, batch;
	} cases[] = { { 12, 24, 12 }, { 13, 8, 4 }, { 17, 8, 4 }, { 18, 1, 1 }, { 22, 1, 1 } };

	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		struct kmem_cache *c = kmalloc_caches[cases[i].shift];
		KTEST_EXPECT_EQ(t, c->limit, cases[i].limit);
		KTEST_EXPECT_EQ(t, c->batchcount, cases[i].batch);
		if (cases[i].shift > 12)
			KTEST_EXPECT_EQ(t, c->shared, 0);
	}
}

// Cache-line alignment: a 96-byte object on this machine's 64-byte lines takes a 128-byte
// stride.
static void line_aligned_kmalloc_stride(struct ktest *t)
{
	struct kmem_cache *c = kmalloc_caches[1];

	KTEST_EXPECT(t, class_object_size_ok(c, 96));
	KTEST_EXPECT_EQ(t, c->size, 128);
	KTEST_EXPECT_EQ(t, c->align, 64);
	for (int i = 0; i < 3; i++) {
		void *p = kmalloc(96, GFP_KERNEL);
		KTEST_EXPECT_EQ(t, (unsigned long)p % 64, 0);
		kfree(p);
	}
}

static void merging_rules(struct ktest *t)
{
	struct kmem_cache *a, *b, *r, *k, *n;
	int nomerge = slab_nomerge;

	a = kmem_cache_create("kt-merge-a", 37, 0, 0, NULL);
	b = kmem_cache_create("kt-merge-b", 40, 0, 0, NULL);
	r = kmem_cache_create("kt-merge-r", 40, 0, CACHEF_RECLAIMABLE, NULL);
	k = kmem_cache_create("kt-merge-k", 62, 0, 0, NULL);
	slab_nomerge = 1;
	n = kmem_cache_create("kt-merge-n", 40, 0, 0, NULL);
	slab_nomerge = nomerge;
	KTEST_ASSERT(t, a && b && r && k && n);

	// The second creation shares the first cache and its name; zeroing covers the larger
	// request.
	KTEST_EXPECT_EQ(t, (unsigned long)b, (unsigned long)a);
	KTEST_EXPECT_EQ(t, a->refcount, 2);
	KTEST_EXPECT_STREQ(t, a->name, "kt-merge-a");
	KTEST_EXPECT_EQ(t, a->object_size, 40);
	// Different kind, or merging switched off: caches of their own.
	KTEST_EXPECT_NE(t, (unsigned long)r, (unsigned long)a);
	KTEST_EXPECT_NE(t, (unsigned long)n, (unsigned long)a);
	// A 62-byte request fits the 64-byte kmalloc class.
	KTEST_EXPECT_EQ(t, (unsigned long)k, (unsigned long)kmalloc_caches[6]);

	unsigned char *o = (unsigned char *)kmem_cache_alloc(a, GFP_KERNEL);
	KTEST_ASSERT(t, o);
	memset(o, 0xff, 40);
	kmem_cache_free(a, o);
	o = (unsigned char *)kmem_cache_alloc(a, GFP_KERNEL | __GFP_ZERO);
	KTEST_ASSERT(t, o);
	unsigned long nonzero = 0;
	for (int i = 0; i < 40; i++)
		nonzero += o[i] != 0;
	KTEST_EXPECT_EQ(t, nonzero, 0);
	kmem_cache_free(a, o);

	// Destroying one creator keeps the shared cache usable for the other.
	int kref = kmalloc_caches[6]->refcount;
	kmem_cache_destroy(k);
	KTEST_EXPECT_EQ(t, kmalloc_caches[6]->refcount, kref - 1);
	kmem_cache_destroy(b);
	KTEST_EXPECT_EQ(t, a->refcount, 1);
	o = (unsigned char *)kmem_cache_alloc(a, GFP_KERNEL);
	KTEST_EXPECT(t, o != NULL);
	kmem_cache_free(a, o);

	bool listed = false;
	struct kmem_cache *s;
	kmem_cache_destroy(a);
	list_for_each_entry(s, &slab_caches, list)
		listed |= s == a;
	KTEST_EXPECT(t, !listed);
	kmem_cache_destroy(r);
	kmem_cache_destroy(n);
}

// A cache destroyed while it holds objects reports it and stays listed.
static void destroy_with_objects_keeps_cache(struct ktest *t)
{
	struct kmem_cache *c = kmem_cache_create("kt-busy", 48, 0, 0, count_ctor);
	struct kmem_cache *s;
	bool listed = false;

	KTEST_ASSERT(t, c);
	void *o = kmem_cache_alloc(c, GFP_KERNEL);
	KTEST_ASSERT(t, o);
	KTEST_FAULT_BEGIN(t);
	kmem_cache_destroy(c);
	KTEST_FAULT_END(t);
	list_for_each_entry(s, &slab_caches, list)
		listed |= s == c;
	KTEST_EXPECT(t, listed);
	KTEST_EXPECT_EQ(t, c->refcount, 0);
	// The object is still valid memory of the cache.
	KTEST_EXPECT_EQ(t, (unsigned long)virt_to_head_page(o)->slab_cache, (unsigned long)c);
	kmem_cache_free(c, o);
	KTEST_EXPECT_EQ(t, kmem_cache_shrink(c), 0);
}

static void krealloc_rules(struct ktest *t)
{
	char *p = (char *)kmalloc(40, GFP_KERNEL);

	KTEST_ASSERT(t, p);
	memcpy(p, "0123456789", 11);
	// Within ksize: the same object, untouched.
	KTEST_EXPECT_EQ(t, (unsigned long)krealloc(p, 64, GFP_KERNEL), (unsigned long)p);
	char *q = (char *)krealloc(p, 200, GFP_KERNEL);
	KTEST_ASSERT(t, q);
	KTEST_EXPECT_NE(t, (unsigned long)q, (unsigned long)p);
	KTEST_EXPECT_STREQ(t, q, "0123456789");
	KTEST_EXPECT_EQ(t, ksize(q), 256);
	// __krealloc never frees the old object.
	char *r = (char *)__krealloc(q, 1000, GFP_KERNEL);
	KTEST_ASSERT(t, r);
	KTEST_EXPECT_STREQ(t, q, "0123456789");
	KTEST_EXPECT_STREQ(t, r, "0123456789");
	kfree(r);
	KTEST_EXPECT_EQ(t, (unsigned long)krealloc(q, 0, GFP_KERNEL), (unsigned long)ZERO_SIZE_PTR);
	q = (char *)krealloc(NULL, 10, GFP_KERNEL);
	KTEST_EXPECT_EQ(t, ksize(q), 32);
	kfree(q);
}

// ---- growth --------------------------------------------------------------------------------

static const struct ktest_mem_cache *snapshot_of(const struct ktest_mem *m,
						 const struct kmem_cache *c)
{
	for (unsigned int i = 0; i < m->caches && i < KTEST_MEM_MAX_CACHES; i++)
		if (m->cache[i].cache == c)
			return &m->cache[i];
	return NULL;
}

// A cache of its own grows a slab at a time as allocations empty its per-CPU stack: every object
// handed out is a slot of one of the cache's slabs, none twice, each slab's objects were
// constructed once, and the node's count of free objects is what its slabs hold, with the objects
// out and after they are back.
static void growth_hands_out_each_slot_once(struct ktest *t)
{
	static const unsigned int sizes[] = { 40, 100, 700, 1500, 3000 };
	KTEST_MEM_SNAPSHOT(held);
	KTEST_MEM_SNAPSHOT(back);
	static void *objs[64];

	for (unsigned int size : sizes) {
		struct kmem_cache *c = kmem_cache_create("kt-grow", size, 0, 0, count_ctor);
		KTEST_ASSERT(t, c != NULL);
		unsigned int count = min(3 * c->num + 1, (unsigned int)ARRAY_SIZE(objs));
		bool in_slot = true, distinct = true;

		ctor_calls = 0;
		for (unsigned int i = 0; i < count; i++) {
			objs[i] = kmem_cache_alloc(c, GFP_KERNEL);
			KTEST_ASSERT(t, objs[i] != NULL);
			struct page *page = virt_to_head_page(objs[i]);
			unsigned long off = (unsigned long)((char *)objs[i] - (char *)page->s_mem);
			in_slot &= page->slab_cache == c && off % c->size == 0 && off / c->size < c->num;
			for (unsigned int j = 0; j < i; j++)
				distinct &= objs[j] != objs[i];
		}
		KTEST_EXPECT_MSG(t, in_slot, "size %u: an object outside the slots", size);
		KTEST_EXPECT_MSG(t, distinct, "size %u: an object handed out twice", size);

		ktest_mem_take(&held);
		const struct ktest_mem_cache *h = snapshot_of(&held, c);
		KTEST_ASSERT(t, h != NULL);
		KTEST_EXPECT_EQ(t, h->active, (unsigned long)count);
		KTEST_EXPECT_EQ(t, h->free_objects, h->slabs * c->num - h->active);
		KTEST_EXPECT_GE(t, (unsigned long)ctor_calls, h->slabs * c->num);
		KTEST_EXPECT_EQ(t, ctor_calls % c->num, 0u);

		for (unsigned int i = 0; i < count; i++)
			kmem_cache_free(c, objs[i]);
		ktest_mem_take(&back);
		const struct ktest_mem_cache *b = snapshot_of(&back, c);
		KTEST_ASSERT(t, b != NULL);
		KTEST_EXPECT_EQ(t, b->active, 0ul);
		KTEST_EXPECT_EQ(t, b->free_objects, b->slabs * c->num);
		kmem_cache_destroy(c);
	}
}

// ---- counters after a long mixed run -------------------------------------------------------

static void mixed_run_restores_every_counter(struct ktest *t)
{
	static const unsigned int sizes[] = { 1,   8,   24,  32,  40,  64,   65,   96,   100,  128,
					      150, 192, 200, 256, 300, 512,  700,  1024, 1500, 2048,
					      3000, 4096, 5000, 8192, 12000, 16384, 32768, 65536 };
	KTEST_MEM_SNAPSHOT(before);
	static void *objs[96];
	static struct page *pages[32];
	static unsigned char orders[32];
	u32 seed = 0x2545f491;

	ktest_mem_take(&before);
	for (int round = 0; round < 6000; round++) {
		seed = seed * 1103515245 + 12345;
		unsigned int r = seed >> 8;
		if (r & 1) {
			unsigned int i = (r >> 1) % ARRAY_SIZE(objs);
			if (objs[i]) {
				kfree(objs[i]);
				objs[i] = NULL;
			} else {
				size_t size = sizes[(r >> 8) % ARRAY_SIZE(sizes)];
				gfp_t gfp = GFP_KERNEL | ((r >> 16) & 1 ? __GFP_ZERO : (gfp_t)0) |
					    ((r >> 17) % 8 == 0 ? GFP_DMA : (gfp_t)0);
				objs[i] = kmalloc(size, gfp);
				if (objs[i])
					memset(objs[i], 0x6b, size);
			}
		} else {
			unsigned int i = (r >> 1) % ARRAY_SIZE(pages);
			if (pages[i]) {
				__free_pages(pages[i], orders[i]);
				pages[i] = NULL;
			} else {
				orders[i] = (r >> 8) % 7;
				pages[i] = alloc_pages(GFP_KERNEL | ((r >> 12) & 1 ? __GFP_HIGHMEM : (gfp_t)0),
						       orders[i]);
			}
		}
	}
	for (unsigned int i = 0; i < ARRAY_SIZE(objs); i++) {
		kfree(objs[i]);
		objs[i] = NULL;
	}
	for (unsigned int i = 0; i < ARRAY_SIZE(pages); i++)
		if (pages[i]) {
			__free_pages(pages[i], orders[i]);
			pages[i] = NULL;
		}
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}


static ssize_t write_tunables(const char *text, size_t len)
{
	loff_t pos = 0;

	return slabinfo_write(NULL, ktest_user_ptr(text), len, &pos);
}

// The counts /proc/slabinfo shows, and the tunables written back through it.
static void slabinfo_counts_and_tuning(struct ktest *t)
{
	static char big[130];
	struct kmem_cache *c = kmem_cache_create("kt_slabinfo", 100, 0, 0, count_ctor);
	struct slabinfo si;
	void *objs[3];
	unsigned int limit;

	KTEST_ASSERT(t, c != NULL);
	for (auto &o : objs)
		o = kmem_cache_alloc(c, GFP_KERNEL);
	get_slabinfo(c, &si);
	// Objects waiting in the per-CPU stack count as active.
	KTEST_EXPECT_GE(t, si.active_objs, 3ul);
	KTEST_EXPECT_EQ(t, si.num_objs, si.num_slabs * c->num);
	KTEST_EXPECT_LE(t, si.active_objs, si.num_objs);
	KTEST_EXPECT_GE(t, si.active_slabs, 1ul);
	KTEST_EXPECT_EQ(t, si.objects_per_slab, c->num);
	KTEST_EXPECT_EQ(t, si.limit, c->limit);

	// Out-of-range values change nothing and still succeed; unknown names, a missing number,
	// no space and overlong lines are refused.
	limit = c->limit;
	KTEST_EXPECT_EQ(t, write_tunables("kt_slabinfo 0 0 0", 17), 17);
	KTEST_EXPECT_EQ(t, write_tunables("kt_slabinfo 4 8 0", 17), 17);
	KTEST_EXPECT_EQ(t, c->limit, limit);
	KTEST_EXPECT_EQ(t, write_tunables("kt_nosuchcache 8 4 0", 20), -EINVAL);
	KTEST_EXPECT_EQ(t, write_tunables("kt_slabinfo 8 4", 15), -EINVAL);
	KTEST_EXPECT_EQ(t, write_tunables("kt_slabinfo", 11), -EINVAL);
	memset(big, 'x', sizeof(big));
	KTEST_EXPECT_EQ(t, write_tunables(big, 129), -EINVAL);

	// A real change re-tunes the stacks while objects are out.
	KTEST_EXPECT_EQ(t, write_tunables("kt_slabinfo 12 6 2", 18), 18);
	KTEST_EXPECT_EQ(t, c->limit, 12u);
	KTEST_EXPECT_EQ(t, c->batchcount, 6u);
	KTEST_EXPECT_EQ(t, c->shared, 2u);
	get_slabinfo(c, &si);
	KTEST_EXPECT_EQ(t, si.limit, 12u);

	// Stacks that cannot exist are refused and change nothing: a limit whose stack size wraps
	// in 32 bits, one above what the per-CPU allocator takes, a shared stack that wraps.
	static const char *const too_big[] = {
		"kt_slabinfo 1073741825 1 0",
		"kt_slabinfo 2147483647 2 0",
		"kt_slabinfo 100000 1 0",
		"kt_slabinfo 12 6 1000000000",
		"kt_slabinfo 2147483647 2147483647 2",
	};
	for (const char *line : too_big) {
		KTEST_EXPECT_EQ(t, write_tunables(line, strlen(line)), (ssize_t)-ENOMEM);
		KTEST_EXPECT_EQ(t, c->limit, 12u);
		KTEST_EXPECT_EQ(t, c->batchcount, 6u);
		KTEST_EXPECT_EQ(t, c->shared, 2u);
	}
	for (auto &o : objs)
		kmem_cache_free(c, o);
	kmem_cache_destroy(c);
}

KTEST_SUITE(slab, KTEST_CASE(kmalloc_class_table), KTEST_CASE(kmalloc_limits),
	    KTEST_CASE(ksize_reports_the_class), KTEST_CASE(kzalloc_clears_whole_class),
	    KTEST_CASE(null_and_zero_size_are_no_objects),
	    KTEST_CASE(geometry_table), KTEST_CASE(large_class_tunables),
	    KTEST_CASE(line_aligned_kmalloc_stride),
	    KTEST_CASE(merging_rules), KTEST_CASE(destroy_with_objects_keeps_cache),
	    KTEST_CASE(growth_hands_out_each_slot_once),
	    KTEST_CASE(krealloc_rules), KTEST_CASE(mixed_run_restores_every_counter),
	    KTEST_CASE(slabinfo_counts_and_tuning));
