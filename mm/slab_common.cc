// Cache creation with merging, destruction, and the kmalloc size classes. slab_mutex serialises
// creation, merging, destruction and the reaper's walk of slab_caches.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/init.h>
#include <norvo/bug.h>
#include <norvo/panic.h>
#include <norvo/mm.h>
#include <norvo/highmem.h>
#include <norvo/mutex.h>
#include <norvo/rcupdate.h>
#include <norvo/slab.h>
#include <asm/processor.h>
#include <asm/sections.h>
#include "slab.h"

enum slab_state slab_state;
LIST_HEAD(slab_caches);
DEFINE_MUTEX(slab_mutex);
struct kmem_cache *kmem_cache;
int slab_nomerge;

struct kmem_cache *kmalloc_caches[KMALLOC_SHIFT_HIGH + 1];
struct kmem_cache *kmalloc_dma_caches[KMALLOC_SHIFT_HIGH + 1];

// Flags a creator may set, flags that forbid merging, and flags a merged cache must share.
#define SLAB_CREATE_MASK 0x9E6000UL
#define SLAB_NEVER_MERGE 0xA90C00UL
#define SLAB_MERGE_SAME 0x24100UL

signed char size_index[24] = {
	3, 4, 5, 5, 6, 6, 6, 6, 1, 1, 1, 1, 7, 7, 7, 7, 2, 2, 2, 2, 2, 2, 2, 2,
};

static int __init setup_slab_nomerge(char *str)
{
	(void)str;
	slab_nomerge = 1;
	return 0;
}
early_param("slab_nomerge", setup_slab_nomerge);

bool slab_is_available(void)
{
	return slab_state >= UP;
}

unsigned int kmem_cache_size(struct kmem_cache *s)
{
	return s->object_size;
}

static int cache_line_size(void)
{
	return boot_cpu_data.x86_cache_alignment > 0 ? boot_cpu_data.x86_cache_alignment : 64;
}

unsigned long calculate_alignment(unsigned long flags, unsigned long align, unsigned long size)
{
	// Small objects aligned to a whole line would waste most of it: halve the line while
	// the object fits in half.
	if (flags & CACHEF_LINE_ALIGN) {
		unsigned long ralign = cache_line_size();
		while (size <= ralign / 2)
			ralign /= 2;
		align = max(align, ralign);
	}
	if (align < 8)
		align = 8;
	return ALIGN(align, sizeof(void *));
}

static int slab_unmergeable(struct kmem_cache *s)
{
	if (slab_nomerge || (s->flags & SLAB_NEVER_MERGE))
		return 1;
	if (s->ctor)
		return 1;
	if (s->refcount < 0)
		return 1;
	return 0;
}

struct kmem_cache *find_mergeable(size_t size, size_t align, unsigned long flags,
				  const char *name, void (*ctor)(void *))
{
	struct kmem_cache *s;

	(void)name;
	if (slab_nomerge || (flags & SLAB_NEVER_MERGE))
		return NULL;
	if (ctor)
		return NULL;

	size = ALIGN(size, sizeof(void *));
	align = calculate_alignment(flags, align, size);
	size = ALIGN(size, align);

	// Oldest first: the list is kept newest first.
	list_for_each_entry_reverse(s, &slab_caches, list) {
		if (slab_unmergeable(s))
			continue;
		if (size > s->size)
			continue;
		if ((flags & SLAB_MERGE_SAME) != (s->flags & SLAB_MERGE_SAME))
			continue;
		if ((s->size & ~(align - 1)) != s->size)
			continue;
		if (s->size - size >= sizeof(void *))
			continue;
		if (align > (size_t)s->align || (s->align % align))
			continue;
		return s;
	}
	return NULL;
}

static struct kmem_cache *__kmem_cache_alias(const char *name, size_t size, size_t align,
					     unsigned long flags, void (*ctor)(void *))
{
	struct kmem_cache *cachep = find_mergeable(size, align, flags, name, ctor);

	if (cachep) {
		cachep->refcount++;
		cachep->object_size = max(cachep->object_size, (int)size);
	}
	return cachep;
}

char *kstrdup(const char *s, gfp_t gfp)
{
	size_t len;
	char *buf;

	if (!s)
		return NULL;
	len = strlen(s) + 1;
	buf = (char *)kmalloc(len, gfp);
	if (buf)
		memcpy(buf, s, len);
	return buf;
}

// Names in the kernel's read-only data need no copy.
const char *kstrdup_const(const char *s, gfp_t gfp)
{
	if (s >= __start_rodata && s < __end_rodata)
		return s;
	return kstrdup(s, gfp);
}

void kfree_const(const void *x)
{
	if ((const char *)x >= __start_rodata && (const char *)x < __end_rodata)
		return;
	kfree(x);
}

struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align,
				     unsigned long flags, void (*ctor)(void *))
{
	struct kmem_cache *s;
	const char *cache_name;
	int err = 0;

	flags &= SLAB_CREATE_MASK;

	mutex_lock(&slab_mutex);
	s = __kmem_cache_alias(name, size, align, flags, ctor);
	if (s)
		goto out_unlock;

	cache_name = kstrdup_const(name, GFP_KERNEL);
	if (!cache_name) {
		err = -ENOMEM;
		goto out;
	}

	s = (struct kmem_cache *)kmem_cache_zalloc(kmem_cache, GFP_KERNEL);
	if (!s) {
		err = -ENOMEM;
		goto out_free_name;
	}
	s->object_size = s->size = size;
	s->align = calculate_alignment(flags, align, size);
	s->ctor = ctor;
	s->name = cache_name;

	err = __kmem_cache_create(s, flags);
	if (err) {
		kmem_cache_free(kmem_cache, s);
		goto out_free_name;
	}
	s->refcount = 1;
	list_add(&s->list, &slab_caches);
out_unlock:
	mutex_unlock(&slab_mutex);
	return s;

out_free_name:
	kfree_const(cache_name);
out:
	mutex_unlock(&slab_mutex);
	if (flags & CACHEF_PANIC)
		panic("kmem_cache_create: Failed to create slab '%s'. Error %d\n", name, err);
	printk(KERN_WARNING "kmem_cache_create(%s) failed with error %d", name, err);
	dump_stack();
	return NULL;
}

// Destroying nothing is a no-op, like freeing nothing.
void kmem_cache_destroy(struct kmem_cache *s)
{
	if (!s)
		return;

	mutex_lock(&slab_mutex);
	s->refcount--;
	if (s->refcount)
		goto out_unlock;

	if (__kmem_cache_shutdown(s) != 0) {
		printk(KERN_ERR "kmem_cache_destroy %s: Slab cache still has objects\n", s->name);
		dump_stack();
		goto out_unlock;
	}
	list_del(&s->list);
	mutex_unlock(&slab_mutex);
	// Slabs still waiting for their grace period name the cache: it goes after them.
	if (s->flags & SLAB_DESTROY_BY_RCU)
		rcu_barrier();
	kfree_const(s->name);
	kmem_cache_free(kmem_cache, s);
	return;

out_unlock:
	mutex_unlock(&slab_mutex);
}

int kmem_cache_shrink(struct kmem_cache *cachep)
{
	return __kmem_cache_shrink(cachep, false);
}

void __init create_boot_cache(struct kmem_cache *s, const char *name, size_t size,
			      unsigned long flags)
{
	int err;

	s->name = name;
	s->size = s->object_size = size;
	s->align = calculate_alignment(flags, 8, size);
	err = __kmem_cache_create(s, flags);
	if (err)
		panic("Creation of kmalloc slab %s size=%zu failed. Reason %d\n", name, size, err);
	s->refcount = -1;
}

struct kmem_cache *__init create_kmalloc_cache(const char *name, size_t size, unsigned long flags)
{
	struct kmem_cache *s = (struct kmem_cache *)kmem_cache_zalloc(kmem_cache, GFP_NOWAIT);

	if (!s)
		panic("Out of memory when creating slab %s\n", name);
	create_boot_cache(s, name, size, flags);
	list_add(&s->list, &slab_caches);
	s->refcount = 1;
	return s;
}

struct kmem_cache *kmalloc_slab(size_t size, gfp_t flags)
{
	return __kmalloc_slab(size, flags);
}

static size_t kmalloc_class_size(int i)
{
	if (i == 1)
		return 96;
	if (i == 2)
		return 192;
	return 1UL << i;
}

static char *kmalloc_cache_name(const char *fmt, size_t size)
{
	char tmp[32];
	int len = snprintf(tmp, sizeof(tmp), fmt, (int)size);
	char *name = (char *)kmalloc(len + 1, GFP_NOWAIT);

	BUG_ON(!name);
	memcpy(name, tmp, len + 1);
	return name;
}

void __init create_kmalloc_caches(unsigned long flags)
{
	int i;

	// Classes 3 and 4 do not exist: the smallest class is 32 bytes.
	for (i = 0; i < 3; i++)
		size_index[i] = KMALLOC_SHIFT_LOW;

	for (i = KMALLOC_SHIFT_LOW; i <= KMALLOC_SHIFT_HIGH; i++) {
		if (!kmalloc_caches[i])
			kmalloc_caches[i] = create_kmalloc_cache(NULL, 1UL << i, flags);
		if (i == 6 && !kmalloc_caches[1])
			kmalloc_caches[1] = create_kmalloc_cache(NULL, 96, flags);
		if (i == 7 && !kmalloc_caches[2])
			kmalloc_caches[2] = create_kmalloc_cache(NULL, 192, flags);
	}

	slab_state = UP;

	for (i = 0; i <= KMALLOC_SHIFT_HIGH; i++) {
		struct kmem_cache *s = kmalloc_caches[i];
		if (s)
			s->name = kmalloc_cache_name("kmalloc-%d", kmalloc_class_size(i));
	}

	for (i = 0; i <= KMALLOC_SHIFT_HIGH; i++) {
		struct kmem_cache *s = kmalloc_caches[i];
		if (s) {
			size_t size = kmalloc_class_size(i);
			kmalloc_dma_caches[i] = create_kmalloc_cache(
				kmalloc_cache_name("dma-kmalloc-%d", size), size, CACHEF_DMA | flags);
		}
	}
}

void *kmalloc_order(size_t size, gfp_t flags, unsigned int order)
{
	struct page *page;

	(void)size;
	flags |= __GFP_COMP;
	page = alloc_kmem_pages(flags, order);
	return page ? page_address(page) : NULL;
}

void *kmalloc_order_trace(size_t size, gfp_t flags, unsigned int order)
{
	return kmalloc_order(size, flags, order);
}

static inline void *__do_krealloc(const void *p, size_t new_size, gfp_t flags)
{
	void *ret;
	size_t ks = 0;

	if (p)
		ks = ksize(p);
	if (ks >= new_size)
		return (void *)p;

	ret = kmalloc_track_caller(new_size, flags);
	if (ret && p)
		memcpy(ret, p, ks);
	return ret;
}

void *__krealloc(const void *p, size_t new_size, gfp_t flags)
{
	if (unlikely(!new_size))
		return ZERO_SIZE_PTR;
	return __do_krealloc(p, new_size, flags);
}

void *krealloc(const void *p, size_t new_size, gfp_t flags)
{
	void *ret;

	if (unlikely(!new_size)) {
		kfree(p);
		return ZERO_SIZE_PTR;
	}
	ret = __do_krealloc(p, new_size, flags);
	if (ret && p != ret)
		kfree(p);
	return ret;
}

void kzfree(const void *p)
{
	size_t ks;
	void *mem = (void *)p;

	if (unlikely(ZERO_OR_NULL_PTR(mem)))
		return;
	ks = ksize(mem);
	memset(mem, 0, ks);
	kfree(mem);
}
