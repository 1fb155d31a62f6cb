// Special-memory pools: allocators for address ranges the kernel's own allocators do not own
// (on-chip memory, device windows). A pool holds chunks of address space; each chunk tracks its
// allocation units (2^min_alloc_order bytes) in a bitmap changed with compare-and-exchange, so
// allocating and freeing take no lock and may run in interrupt context. Only adding a chunk takes
// the pool's lock; the chunk list is read under RCU. Destroying a pool must not race with any
// other use of it.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/spinlock.h>
#include <norvo/atomic.h>

// Finds a free run of nr bits at or after start in a bitmap of size bits; returns its first bit,
// or a value >= size when there is none.
typedef unsigned long (*genpool_algo_t)(unsigned long *map, unsigned long size, unsigned long start,
					unsigned int nr, void *data);

struct gen_pool {
	spinlock_t lock;
	struct list_head chunks; // newest first
	int min_alloc_order;
	genpool_algo_t algo;
	void *data;
};

struct gen_pool_chunk {
	struct list_head next_chunk;
	atomic_t avail;		// free bytes, read as unsigned
	phys_addr_t phys_addr;
	unsigned long start_addr;
	unsigned long end_addr; // inclusive
	unsigned long bits[];	// one bit per unit, set = allocated
};

struct device;

extern "C" {
struct gen_pool *gen_pool_create(int min_alloc_order, int nid);
int gen_pool_add_virt(struct gen_pool *pool, unsigned long virt, phys_addr_t phys, size_t size,
		      int nid);
phys_addr_t gen_pool_virt_to_phys(struct gen_pool *pool, unsigned long addr);
void gen_pool_destroy(struct gen_pool *pool);
// A pool destroyed when the device's driver detaches; dev_get_gen_pool finds it (or NULL).
struct gen_pool *devm_gen_pool_create(struct device *dev, int min_alloc_order, int nid);
struct gen_pool *dev_get_gen_pool(struct device *dev);
unsigned long gen_pool_alloc(struct gen_pool *pool, size_t size);
void *gen_pool_dma_alloc(struct gen_pool *pool, size_t size, dma_addr_t *dma);
void gen_pool_free(struct gen_pool *pool, unsigned long addr, size_t size);
void gen_pool_for_each_chunk(struct gen_pool *pool,
			     void (*func)(struct gen_pool *pool, struct gen_pool_chunk *chunk,
					  void *data),
			     void *data);
bool addr_in_gen_pool(struct gen_pool *pool, unsigned long start, size_t size);
size_t gen_pool_avail(struct gen_pool *pool);
size_t gen_pool_size(struct gen_pool *pool);
void gen_pool_set_algo(struct gen_pool *pool, genpool_algo_t algo, void *data);

unsigned long gen_pool_first_fit(unsigned long *map, unsigned long size, unsigned long start,
				 unsigned int nr, void *data);
unsigned long gen_pool_first_fit_order_align(unsigned long *map, unsigned long size,
					     unsigned long start, unsigned int nr, void *data);
unsigned long gen_pool_best_fit(unsigned long *map, unsigned long size, unsigned long start,
				unsigned int nr, void *data);
}

// A chunk whose physical address is not known.
static inline int gen_pool_add(struct gen_pool *pool, unsigned long addr, size_t size, int nid)
{
	return gen_pool_add_virt(pool, addr, (phys_addr_t)-1, size, nid);
}
