// The SLAB allocator's structures, shared by slab.cc and slab_common.cc only.
#pragma once
#include <norvo/slab.h>
#include <norvo/spinlock.h>
#include <norvo/percpu.h>

struct kmem_cache_node {
	spinlock_t list_lock;
	struct list_head slabs_partial;
	struct list_head slabs_full;
	struct list_head slabs_free;
	unsigned long free_objects;
	unsigned int free_limit;
	unsigned int colour_next;
	struct array_cache *shared;
	struct array_cache **alien;
	unsigned long next_reap;
	int free_touched;
};

enum slab_state {
	DOWN,
	PARTIAL,
	PARTIAL_NODE,
	UP,
	FULL
};

extern "C" {
extern enum slab_state slab_state;
extern struct kmem_cache *kmem_cache;
extern struct list_head slab_caches;
extern struct mutex slab_mutex;
extern int slab_early_init;
extern int slab_max_order;
extern int slab_nomerge;
extern const signed char size_index_init[24];
// The kmalloc cache index of each 8-byte size class up to 192 bytes (fixed at boot).
extern signed char size_index[24];

int __kmem_cache_create(struct kmem_cache *cachep, unsigned long flags);
int __kmem_cache_shrink(struct kmem_cache *cachep, bool deactivate);
int __kmem_cache_shutdown(struct kmem_cache *cachep);
void create_boot_cache(struct kmem_cache *s, const char *name, size_t size, unsigned long flags);
struct kmem_cache *create_kmalloc_cache(const char *name, size_t size, unsigned long flags);
void create_kmalloc_caches(unsigned long flags);
unsigned long calculate_alignment(unsigned long flags, unsigned long align, unsigned long size);
struct kmem_cache *find_mergeable(size_t size, size_t align, unsigned long flags,
				  const char *name, void (*ctor)(void *));
int enable_cpucache(struct kmem_cache *cachep, gfp_t gfp);
int do_tune_cpucache(struct kmem_cache *cachep, int limit, int batchcount, int shared, gfp_t gfp);
}

// kmalloc_slab's lookup, in line in __kmalloc: every variable-size allocation passes here, and
// a call would cost more than the lookup.
static __always_inline struct kmem_cache *__kmalloc_slab(size_t size, gfp_t flags)
{
	int index;

	if (unlikely(size > KMALLOC_MAX_SIZE)) {
		WARN_ON_ONCE(!(flags & __GFP_NOWARN));
		return NULL;
	}
	if (!size)
		return (struct kmem_cache *)ZERO_SIZE_PTR;

	if (size <= KMALLOC_TABLE_MAX)
		index = size_index[(size - 1) / 8];
	else
		index = kmalloc_index_large(size);

	if (unlikely(flags & GFP_DMA))
		return kmalloc_dma_caches[index];
	return kmalloc_caches[index];
}

// One cache's counts as /proc/slabinfo shows them.
struct slabinfo {
	unsigned long active_objs;
	unsigned long num_objs;
	unsigned long active_slabs;
	unsigned long num_slabs;
	unsigned long shared_avail;
	unsigned int limit;
	unsigned int batchcount;
	unsigned int shared;
	unsigned int objects_per_slab;
	unsigned int cache_order;
};

extern "C" {
void get_slabinfo(struct kmem_cache *cachep, struct slabinfo *sinfo);
ssize_t slabinfo_write(struct file *file, const char __user *buffer, size_t count, loff_t *ppos);
}
