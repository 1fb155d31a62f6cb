// Object caches and kmalloc.
#pragma once
#include <norvo/types.h>
#include <norvo/gfp.h>
#include <norvo/mm.h>
#include <norvo/list.h>
#include <norvo/string.h>
#include <norvo/reciprocal_div.h>
#include <asm/percpu.h>
#include <asm/irqflags.h>

#define CACHEF_LINE_ALIGN 0x00002000UL
#define CACHEF_DMA 0x00004000UL
#define CACHEF_RECLAIMABLE 0x00020000UL
#define CACHEF_PANIC 0x00040000UL
#define CACHEF_RCU_FREE 0x00080000UL
#define CACHEF_SPREAD 0x00100000UL
#define CACHEF_NOLEAKTRACE 0x00800000UL
#define CACHEF_OFF_SLAB 0x80000000UL

#define SLAB_HWCACHE_ALIGN CACHEF_LINE_ALIGN
#define SLAB_CACHE_DMA CACHEF_DMA
#define SLAB_RECLAIM_ACCOUNT CACHEF_RECLAIMABLE
#define SLAB_PANIC CACHEF_PANIC
#define SLAB_DESTROY_BY_RCU CACHEF_RCU_FREE

// kmalloc serves up to 4 MiB from classes 1, 2 and 5-22.
#define KMALLOC_SHIFT_HIGH 22
#define KMALLOC_SHIFT_MAX KMALLOC_SHIFT_HIGH
#define KMALLOC_SHIFT_LOW 5
#define KMALLOC_MAX_SIZE (1UL << KMALLOC_SHIFT_MAX)
#define KMALLOC_MAX_CACHE_SIZE (1UL << KMALLOC_SHIFT_HIGH)
#define KMALLOC_MIN_SIZE (1 << KMALLOC_SHIFT_LOW)

// A request of 0 bytes gets this address; anything at or below it is no object.
#define ZERO_SIZE_PTR ((void *)16)
#define ZERO_OR_NULL_PTR(x) ((unsigned long)(x) <= (unsigned long)ZERO_SIZE_PTR)

// A cache and the per-CPU stacks of free objects in front of it. They are here, not private to
// mm/, because the common allocation and free (a pop or a push on this CPU's stack with interrupts
// off) are inline in their callers; every other use belongs to mm/slab*.cc.
struct kmem_cache_node;

struct array_cache {
	unsigned int avail;
	unsigned int limit;
	unsigned int batchcount;
	unsigned int touched;
	void *entry[];
};
static_assert(sizeof(struct array_cache) == 16);

struct kmem_cache {
	struct array_cache __percpu *cpu_cache;
	unsigned int batchcount;
	unsigned int limit;
	unsigned int shared;
	unsigned int size;
	struct reciprocal_value reciprocal_buffer_size;
	unsigned int flags;
	unsigned int num;
	unsigned int gfporder;
	gfp_t allocflags;
	size_t colour;
	unsigned int colour_off;
	struct kmem_cache *freelist_cache;
	unsigned int freelist_size;
	void (*ctor)(void *obj);
	const char *name;
	struct list_head list;
	int refcount;
	int object_size;
	int align;
	struct kmem_cache_node *node[1];
};
static_assert(sizeof(struct kmem_cache) == 92, "the boot cache holds 92-byte descriptors");


extern "C" {
extern struct kmem_cache *kmalloc_caches[KMALLOC_SHIFT_HIGH + 1];
extern struct kmem_cache *kmalloc_dma_caches[KMALLOC_SHIFT_HIGH + 1];

struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align,
				     unsigned long flags, void (*ctor)(void *));
void kmem_cache_destroy(struct kmem_cache *s);
int kmem_cache_shrink(struct kmem_cache *cachep);
unsigned int kmem_cache_size(struct kmem_cache *s);
// The whole allocation and free, for whatever the inline paths below do not finish.
void *kmem_cache_alloc_slow(struct kmem_cache *cachep, gfp_t flags);
void kmem_cache_free_slow(struct kmem_cache *cachep, void *objp);
void *kmem_cache_alloc_trace(struct kmem_cache *cachep, gfp_t flags, size_t size);
struct kmem_cache *kmalloc_slab(size_t size, gfp_t flags);
void *__kmalloc(size_t size, gfp_t flags);
void *__kmalloc_track_caller(size_t size, gfp_t flags, unsigned long caller);
void *kmalloc_order(size_t size, gfp_t flags, unsigned int order);
void *kmalloc_order_trace(size_t size, gfp_t flags, unsigned int order);
void kfree(const void *objp);
void kzfree(const void *p);
size_t ksize(const void *objp);
void *__krealloc(const void *p, size_t new_size, gfp_t flags);
void *krealloc(const void *p, size_t new_size, gfp_t flags);
char *kstrdup(const char *s, gfp_t gfp);
char *kstrndup(const char *s, size_t max, gfp_t gfp);
void *kmemdup(const void *src, size_t len, gfp_t gfp);
const char *kstrdup_const(const char *s, gfp_t gfp);
void kfree_const(const void *x);
bool slab_is_available(void);
void kmem_cache_init(void);
void kmem_cache_init_late(void);
}

// Requests up to this size are classed by a table mm keeps; larger ones by their power of two.
#define KMALLOC_TABLE_MAX 192

// The class of a request larger than the table's sizes and no larger than KMALLOC_MAX_SIZE.
static __always_inline int kmalloc_index_large(size_t size)
{
	return 32 - __builtin_clz((unsigned int)(size - 1));
}

// kmalloc_slab, in line for a caller whose requests are mostly beyond the table's sizes (a
// socket buffer's data area always is): those are one bit scan. The rest, and DMA memory, are
// kmalloc_slab's.
static __always_inline struct kmem_cache *kmalloc_slab_inline(size_t size, gfp_t flags)
{
	if (likely(size > KMALLOC_TABLE_MAX && size <= KMALLOC_MAX_SIZE && !(flags & GFP_DMA)))
		return kmalloc_caches[kmalloc_index_large(size)];
	return kmalloc_slab(size, flags);
}

// The common case, an object off this CPU's stack, zeroed here when asked (gfp_allowed_mask never
// masks __GFP_ZERO); an empty stack takes the whole path out of line, from the start, with
// interrupts back as they were.
static __always_inline void *kmem_cache_alloc(struct kmem_cache *cachep, gfp_t flags)
{
	unsigned long save_flags;
	struct array_cache *ac;
	void *objp;

	local_irq_save(save_flags);
	ac = this_cpu_ptr(cachep->cpu_cache);
	if (unlikely(!ac->avail)) {
		local_irq_restore(save_flags);
		return kmem_cache_alloc_slow(cachep, flags);
	}
	ac->touched = 1;
	objp = ac->entry[--ac->avail];
	local_irq_restore(save_flags);
	if (flags & __GFP_ZERO)
		memset(objp, 0, cachep->object_size);
	return objp;
}

// kmem_cache_free's push, for a caller that frees an object it holds into a cache made at boot
// with SLAB_PANIC: neither can be null there, and the compiler cannot know it of a cache pointer
// it loads or of an object it has already used. A full stack is flushed out of line.
static __always_inline void kmem_cache_free_held(struct kmem_cache *cachep, void *objp)
{
	unsigned long save_flags;
	struct array_cache *ac;

	local_irq_save(save_flags);
	ac = this_cpu_ptr(cachep->cpu_cache);
	if (unlikely(ac->avail >= ac->limit)) {
		local_irq_restore(save_flags);
		kmem_cache_free_slow(cachep, objp);
		return;
	}
	ac->entry[ac->avail++] = objp;
	local_irq_restore(save_flags);
}

// Freeing a null object, or into no cache, is a no-op.
static __always_inline void kmem_cache_free(struct kmem_cache *cachep, void *objp)
{
	if (!cachep || !objp)
		return;
	kmem_cache_free_held(cachep, objp);
}

// kfree in line, for a caller that frees an object of kmalloc's on every pass (a socket
// buffer's data area): the cache is the one its page records, and the push kmem_cache_free's.
static __always_inline void kfree_inline(const void *objp)
{
	if (unlikely(ZERO_OR_NULL_PTR(objp)))
		return;
	kmem_cache_free(virt_to_head_page(objp)->slab_cache, (void *)objp);
}

static inline void *kmalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags); }
static inline void *kzalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags | __GFP_ZERO); }
static inline void *kmalloc_array(size_t n, size_t size, gfp_t flags)
{
	if (size != 0 && n > SIZE_MAX / size)
		return NULL;
	return __kmalloc(n * size, flags);
}
static inline void *kcalloc(size_t n, size_t size, gfp_t flags)
{
	return kmalloc_array(n, size, flags | __GFP_ZERO);
}
static inline void *kmalloc_node(size_t size, gfp_t flags, int node)
{
	(void)node;
	return __kmalloc(size, flags);
}
static inline void *kzalloc_node(size_t size, gfp_t flags, int node)
{
	return kmalloc_node(size, flags | __GFP_ZERO, node);
}
static inline void *kmem_cache_zalloc(struct kmem_cache *k, gfp_t flags)
{
	return kmem_cache_alloc(k, flags | __GFP_ZERO);
}
#define kmalloc_track_caller(size, flags) \
	__kmalloc_track_caller(size, flags, (unsigned long)__builtin_return_address(0))
