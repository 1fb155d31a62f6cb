// Special-memory pools (see genalloc.h).
//
// Claiming a run sets its bits word by word with compare-and-exchange; a word that already has
// one of the bits set means another CPU won the race, and the bits this attempt set are cleared
// again before the search repeats. The chunk list only grows while the pool lives (new chunks at
// the head, published under pool->lock), so readers walk it under RCU without a lock.
//
// Sizes and addresses are unsigned long: a chunk's end, a request rounded up to whole units and
// the pool's total size are each checked so that none wraps past 2^32.
#include <norvo/genalloc.h>
#include <norvo/devres.h>
#include <norvo/bitmap.h>
#include <norvo/slab.h>
#include <norvo/rcupdate.h>
#include <norvo/errno.h>
#include <norvo/bug.h>
#include <norvo/log2.h>
#include <norvo/kernel.h>
#include <asm/processor.h>
#include <asm/cmpxchg.h>

#define for_each_chunk_rcu(chunk, pool)                                                       \
	for ((chunk) = list_entry(rcu_dereference((pool)->chunks.next), struct gen_pool_chunk,   \
				  next_chunk);                                                   \
	     &(chunk)->next_chunk != &(pool)->chunks;                                            \
	     (chunk) = list_entry(rcu_dereference((chunk)->next_chunk.next), struct gen_pool_chunk, \
				  next_chunk))

static inline size_t chunk_size(const struct gen_pool_chunk *chunk)
{
	return chunk->end_addr - chunk->start_addr + 1;
}

static inline size_t chunk_avail(const struct gen_pool_chunk *chunk)
{
	return (unsigned int)atomic_read(&chunk->avail);
}

// The number of units a request of size bytes takes; false when rounding up would wrap.
static bool size_to_units(const struct gen_pool *pool, size_t size, unsigned long *units)
{
	size_t rounded;

	if (__builtin_add_overflow(size, (1UL << pool->min_alloc_order) - 1, &rounded))
		return false;
	*units = rounded >> pool->min_alloc_order;
	return true;
}

static int set_bits_ll(unsigned long *addr, unsigned long mask_to_set)
{
	unsigned long val = READ_ONCE(*addr), nval;

	for (;;) {
		if (val & mask_to_set)
			return -EBUSY;
		nval = cmpxchg(addr, val, val | mask_to_set);
		if (nval == val)
			return 0;
		val = nval;
		cpu_relax();
	}
}

static int clear_bits_ll(unsigned long *addr, unsigned long mask_to_clear)
{
	unsigned long val = READ_ONCE(*addr), nval;

	for (;;) {
		if ((val & mask_to_clear) != mask_to_clear)
			return -EBUSY;
		nval = cmpxchg(addr, val, val & ~mask_to_clear);
		if (nval == val)
			return 0;
		val = nval;
		cpu_relax();
	}
}

// Sets (or clears) bits [start, start + nr) word by word in ascending order; stops at the first
// word where one of them already was set (clear). Returns the bits not processed, 0 = complete.
static unsigned long bitmap_change_ll(unsigned long *map, unsigned long start, unsigned long nr,
				      int (*change)(unsigned long *, unsigned long))
{
	unsigned long *p = map + BIT_WORD(start);
	unsigned long bits = BITS_PER_LONG - (start % BITS_PER_LONG);
	unsigned long mask = BITMAP_FIRST_WORD_MASK(start);
	unsigned long end = start + nr;

	while (nr >= bits) {
		if (change(p, mask))
			return nr;
		nr -= bits;
		bits = BITS_PER_LONG;
		mask = ~0UL;
		p++;
	}
	if (nr) {
		mask &= BITMAP_LAST_WORD_MASK(end);
		if (change(p, mask))
			return nr;
	}
	return 0;
}

static unsigned long bitmap_set_ll(unsigned long *map, unsigned long start, unsigned long nr)
{
	return bitmap_change_ll(map, start, nr, set_bits_ll);
}

static unsigned long bitmap_clear_ll(unsigned long *map, unsigned long start, unsigned long nr)
{
	return bitmap_change_ll(map, start, nr, clear_bits_ll);
}

struct gen_pool *gen_pool_create(int min_alloc_order, int nid)
{
	struct gen_pool *pool;

	// The unit must be a byte count that a shift of an unsigned long can make.
	if (min_alloc_order < 0 || min_alloc_order >= BITS_PER_LONG)
		return NULL;
	pool = (struct gen_pool *)kmalloc_node(sizeof(*pool), GFP_KERNEL, nid);
	if (!pool)
		return NULL;
	spin_lock_init(&pool->lock);
	INIT_LIST_HEAD(&pool->chunks);
	pool->min_alloc_order = min_alloc_order;
	pool->algo = gen_pool_first_fit;
	pool->data = NULL;
	return pool;
}

// A chunk must end inside the address space, and the pool's total size must still be a size_t:
// the sums gen_pool_size() and gen_pool_avail() return could not be told apart otherwise.
int gen_pool_add_virt(struct gen_pool *pool, unsigned long virt, phys_addr_t phys, size_t size,
		      int nid)
{
	unsigned long nbits, end, nwords;
	struct gen_pool_chunk *chunk;
	size_t total = 0, bytes;

	if (!size || __builtin_add_overflow(virt, size - 1, &end))
		return -EINVAL;
	nbits = size >> pool->min_alloc_order;
	nwords = nbits / BITS_PER_LONG + (nbits % BITS_PER_LONG != 0);
	if (__builtin_mul_overflow(nwords, sizeof(long), &bytes) ||
	    __builtin_add_overflow(bytes, sizeof(*chunk), &bytes))
		return -EINVAL;

	chunk = (struct gen_pool_chunk *)kzalloc_node(bytes, GFP_KERNEL, nid);
	if (!chunk)
		return -ENOMEM;
	chunk->phys_addr = phys;
	chunk->start_addr = virt;
	chunk->end_addr = end;
	atomic_set(&chunk->avail, (int)size);

	spin_lock(&pool->lock);
	struct gen_pool_chunk *c;
	list_for_each_entry(c, &pool->chunks, next_chunk)
		total += chunk_size(c);
	if (__builtin_add_overflow(total, size, &total)) {
		spin_unlock(&pool->lock);
		kfree(chunk);
		return -EINVAL;
	}
	__list_add_rcu(&chunk->next_chunk, &pool->chunks, pool->chunks.next);
	spin_unlock(&pool->lock);
	return 0;
}

phys_addr_t gen_pool_virt_to_phys(struct gen_pool *pool, unsigned long addr)
{
	struct gen_pool_chunk *chunk;
	phys_addr_t paddr = (phys_addr_t)-1;

	rcu_read_lock();
	for_each_chunk_rcu(chunk, pool) {
		if (addr >= chunk->start_addr && addr <= chunk->end_addr) {
			paddr = chunk->phys_addr + (addr - chunk->start_addr);
			break;
		}
	}
	rcu_read_unlock();
	return paddr;
}

void gen_pool_destroy(struct gen_pool *pool)
{
	struct gen_pool_chunk *chunk, *next;

	list_for_each_entry_safe(chunk, next, &pool->chunks, next_chunk) {
		unsigned long end_bit = chunk_size(chunk) >> pool->min_alloc_order;

		list_del(&chunk->next_chunk);
		// Memory still handed out from the pool would outlive it.
		BUG_ON(find_next_bit(chunk->bits, end_bit, 0) < end_bit);
		kfree(chunk);
	}
	kfree(pool);
}

unsigned long gen_pool_alloc(struct gen_pool *pool, size_t size)
{
	int order = pool->min_alloc_order;
	struct gen_pool_chunk *chunk;
	unsigned long addr = 0, nbits;

	if (size == 0 || !size_to_units(pool, size, &nbits))
		return 0;

	rcu_read_lock();
	for_each_chunk_rcu(chunk, pool) {
		unsigned long start_bit = 0, end_bit;

		if (size > chunk_avail(chunk))
			continue;
		end_bit = chunk_size(chunk) >> order;
		for (;;) {
			start_bit = pool->algo(chunk->bits, end_bit, start_bit, nbits, pool->data);
			if (start_bit >= end_bit)
				break;
			unsigned long remain = bitmap_set_ll(chunk->bits, start_bit, nbits);
			if (!remain)
				break;
			// Lost a race for part of the run: give back exactly what this attempt set.
			remain = bitmap_clear_ll(chunk->bits, start_bit, nbits - remain);
			BUG_ON(remain);
		}
		if (start_bit >= end_bit)
			continue;
		addr = chunk->start_addr + (start_bit << order);
		atomic_sub((int)(nbits << order), &chunk->avail);
		break;
	}
	rcu_read_unlock();
	return addr;
}

void *gen_pool_dma_alloc(struct gen_pool *pool, size_t size, dma_addr_t *dma)
{
	unsigned long vaddr;

	if (!pool)
		return NULL;
	vaddr = gen_pool_alloc(pool, size);
	if (!vaddr)
		return NULL;
	if (dma)
		*dma = gen_pool_virt_to_phys(pool, vaddr);
	return (void *)vaddr;
}

void gen_pool_free(struct gen_pool *pool, unsigned long addr, size_t size)
{
	int order = pool->min_alloc_order;
	struct gen_pool_chunk *chunk;
	unsigned long nbits;

	BUG_ON(!size_to_units(pool, size, &nbits));

	rcu_read_lock();
	for_each_chunk_rcu(chunk, pool) {
		if (addr >= chunk->start_addr && addr <= chunk->end_addr) {
			// The range must end inside the chunk (compared without forming addr + size).
			BUG_ON(size && size - 1 > chunk->end_addr - addr);
			unsigned long start_bit = (addr - chunk->start_addr) >> order;
			// Every bit must have been set: anything else is a double or a wild free.
			BUG_ON(bitmap_clear_ll(chunk->bits, start_bit, nbits));
			atomic_add((int)(nbits << order), &chunk->avail);
			rcu_read_unlock();
			return;
		}
	}
	rcu_read_unlock();
	BUG();
}

void gen_pool_for_each_chunk(struct gen_pool *pool,
			     void (*func)(struct gen_pool *pool, struct gen_pool_chunk *chunk,
					  void *data),
			     void *data)
{
	struct gen_pool_chunk *chunk;

	rcu_read_lock();
	for_each_chunk_rcu(chunk, pool)
		func(pool, chunk, data);
	rcu_read_unlock();
}

bool addr_in_gen_pool(struct gen_pool *pool, unsigned long start, size_t size)
{
	struct gen_pool_chunk *chunk;
	unsigned long end;
	bool found = false;

	if (!size || __builtin_add_overflow(start, size - 1, &end))
		return false;
	rcu_read_lock();
	for_each_chunk_rcu(chunk, pool) {
		if (start >= chunk->start_addr && end <= chunk->end_addr) {
			found = true;
			break;
		}
	}
	rcu_read_unlock();
	return found;
}

size_t gen_pool_avail(struct gen_pool *pool)
{
	struct gen_pool_chunk *chunk;
	size_t avail = 0;

	rcu_read_lock();
	for_each_chunk_rcu(chunk, pool)
		avail += chunk_avail(chunk);
	rcu_read_unlock();
	return avail;
}

size_t gen_pool_size(struct gen_pool *pool)
{
	struct gen_pool_chunk *chunk;
	size_t size = 0;

	rcu_read_lock();
	for_each_chunk_rcu(chunk, pool)
		size += chunk_size(chunk);
	rcu_read_unlock();
	return size;
}

void gen_pool_set_algo(struct gen_pool *pool, genpool_algo_t algo, void *data)
{
	rcu_read_lock();
	pool->algo = algo ? algo : gen_pool_first_fit;
	pool->data = data;
	rcu_read_unlock();
}

unsigned long gen_pool_first_fit(unsigned long *map, unsigned long size, unsigned long start,
				 unsigned int nr, void *)
{
	return bitmap_find_next_zero_area(map, size, start, nr, 0);
}

// The run starts at a multiple of nr rounded up to a power of two.
unsigned long gen_pool_first_fit_order_align(unsigned long *map, unsigned long size,
					     unsigned long start, unsigned int nr, void *)
{
	if (nr > 0x80000000u)
		return size;
	unsigned long align_mask = roundup_pow_of_two(nr) - 1;

	return bitmap_find_next_zero_area(map, size, start, nr, align_mask);
}

// The shortest free run that holds nr bits; the earlier one of equal runs.
unsigned long gen_pool_best_fit(unsigned long *map, unsigned long size, unsigned long start,
				unsigned int nr, void *)
{
	unsigned long start_bit = size, len = size + 1, index;

	index = bitmap_find_next_zero_area(map, size, start, nr, 0);
	while (index < size) {
		unsigned long next_bit = find_next_bit(map, size, index + nr);

		if (next_bit - index < len) {
			len = next_bit - index;
			start_bit = index;
			if (len == nr)
				return start_bit;
		}
		index = bitmap_find_next_zero_area(map, size, next_bit + 1, nr, 0);
	}
	return start_bit;
}

// ---- managed pools -------------------------------------------------------------------------------

// The device-resource node holds only the pool pointer.
static void devm_gen_pool_release(struct device *, void *res)
{
	gen_pool_destroy(*(struct gen_pool **)res);
}

struct gen_pool *devm_gen_pool_create(struct device *dev, int min_alloc_order, int nid)
{
	struct gen_pool **ptr, *pool;

	ptr = (struct gen_pool **)devres_alloc(devm_gen_pool_release, sizeof(*ptr), GFP_KERNEL);
	if (!ptr)
		return NULL;
	pool = gen_pool_create(min_alloc_order, nid);
	if (pool) {
		*ptr = pool;
		devres_add(dev, ptr);
	} else {
		devres_free(ptr);
	}
	return pool;
}

struct gen_pool *dev_get_gen_pool(struct device *dev)
{
	struct gen_pool **p = (struct gen_pool **)devres_find(dev, devm_gen_pool_release, NULL, NULL);

	return p ? *p : NULL;
}
