// Memory pools: a reserve of pre-allocated elements that guarantees forward progress when the
// underlying allocator fails (I/O paths that must not deadlock on memory).
#pragma once
#include <norvo/types.h>
#include <norvo/gfp.h>
#include <norvo/spinlock.h>
#include <norvo/wait.h>

typedef void *(mempool_alloc_t)(gfp_t gfp_mask, void *pool_data);
typedef void(mempool_free_t)(void *element, void *pool_data);

// The reserve is a stack: elements[0 .. curr_nr) are held, min_nr is its capacity.
typedef struct mempool_s {
	spinlock_t lock;	// taken with interrupts off: frees come from any context
	int min_nr;
	int curr_nr;
	void **elements;
	void *pool_data;
	mempool_alloc_t *alloc;
	mempool_free_t *free;
	wait_queue_head_t wait;	// tasks sleeping for an element; woken by frees into the reserve
} mempool_t;

extern "C" {
mempool_t *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
			  void *pool_data);
mempool_t *mempool_create_node(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
			       void *pool_data, gfp_t gfp_mask, int node_id);
int mempool_resize(mempool_t *pool, int new_min_nr);
void mempool_destroy(mempool_t *pool);
void *mempool_alloc(mempool_t *pool, gfp_t gfp_mask);
void mempool_free(void *element, mempool_t *pool);

// Element functions. pool_data: a slab cache; a size in bytes; a page order.
void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data);
void mempool_free_slab(void *element, void *pool_data);
void *mempool_kmalloc(gfp_t gfp_mask, void *pool_data);
void mempool_kfree(void *element, void *pool_data);
void *mempool_alloc_pages(gfp_t gfp_mask, void *pool_data);
void mempool_free_pages(void *element, void *pool_data);
}
