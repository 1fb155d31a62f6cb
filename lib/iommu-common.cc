// Pooled allocation of IOMMU table entries. Each CPU allocates from the pool its hash selects (or
// from the large pool for big requests) and moves on to the other pools only when its own is
// full; each pool keeps a rotor (hint) where the next search starts.
//
// One pool lock is held at a time: moving to another pool unlocks the old one first. Interrupts
// are saved when the first lock is taken and restored with the last.
#include <norvo/iommu-common.h>
#include <norvo/device.h>
#include <norvo/bitmap.h>
#include <norvo/bug.h>
#include <norvo/cpumask.h>
#include <norvo/iommu-helper.h>
#include <norvo/kernel.h>
#include <norvo/log2.h>
#include <norvo/percpu.h>

// Allocations of more pages than this use the large pool, when the table has one.
static unsigned long iommu_large_alloc = 15;

static DEFINE_PER_CPU(unsigned int, iommu_hash_common);
static bool iommu_pool_hash_set;

static inline bool need_flush(struct iommu_map_table *iommu)
{
	return (iommu->flags & IOMMU_NEED_FLUSH) != 0;
}

static inline void set_flush(struct iommu_map_table *iommu)
{
	iommu->flags |= IOMMU_NEED_FLUSH;
}

static inline void clear_flush(struct iommu_map_table *iommu)
{
	iommu->flags &= ~IOMMU_NEED_FLUSH;
}

// A 4-bit multiplicative hash of the CPU number.
static void setup_iommu_pool_hash(void)
{
	int i;

	if (iommu_pool_hash_set)
		return;
	iommu_pool_hash_set = true;
	for_each_possible_cpu(i)
		per_cpu(iommu_hash_common, i) = ((unsigned int)i * 0x9e370001U) >> (32 - IOMMU_POOL_HASHBITS);
}

// The pools split the table evenly; with a large pool, they share its first three quarters and
// the large pool has the rest.
void iommu_tbl_pool_init(struct iommu_map_table *iommu, unsigned long num_entries,
			 u32 table_shift, void (*lazy_flush)(struct iommu_map_table *),
			 bool large_pool, u32 npools, bool skip_span_boundary_check)
{
	struct iommu_pool *p = &iommu->large_pool;
	unsigned long start = 0;

	setup_iommu_pool_hash();
	BUG_ON(npools > IOMMU_NR_POOLS);
	iommu->nr_pools = npools ? npools : IOMMU_NR_POOLS;
	iommu->table_shift = table_shift;
	iommu->lazy_flush = lazy_flush;
	if (skip_span_boundary_check)
		iommu->flags |= IOMMU_NO_SPAN_BOUND;
	if (large_pool)
		iommu->flags |= IOMMU_HAS_LARGE_POOL;

	if (!large_pool)
		iommu->poolsize = num_entries / iommu->nr_pools;
	else // in 64 bits: three quarters of a table of more than 2^30 entries
		iommu->poolsize = (unsigned long)((u64)num_entries * 3 / 4) / iommu->nr_pools;

	for (unsigned long i = 0; i < iommu->nr_pools; i++) {
		spin_lock_init(&iommu->pools[i].lock);
		iommu->pools[i].start = start;
		iommu->pools[i].hint = start;
		start += iommu->poolsize;
		iommu->pools[i].end = start - 1;
	}
	if (!large_pool)
		return;
	spin_lock_init(&p->lock);
	p->start = start;
	p->hint = p->start;
	p->end = num_entries;
}

// The device's segment boundary mask, from its DMA parameters; the default for none.
static unsigned long iommu_seg_boundary(struct device *dev)
{
	if (dev && dev->dma_parms)
		return dev->dma_parms->segment_boundary_mask;
	return 0xffffffffUL;
}

unsigned long iommu_tbl_range_alloc(struct device *dev, struct iommu_map_table *iommu,
				    unsigned long npages, unsigned long *handle, unsigned long mask,
				    unsigned int align_order)
{
	unsigned int pool_hash = __this_cpu_read(iommu_hash_common);
	unsigned long n, end, start, limit, boundary_size, shift, flags;
	bool large_pool = (iommu->flags & IOMMU_HAS_LARGE_POOL) != 0;
	bool largealloc = large_pool && npages > iommu_large_alloc;
	unsigned long align_mask = 0;
	unsigned int pool_nr = 0;
	struct iommu_pool *pool;
	unsigned long pass = 0;

	if (align_order > 0)
		align_mask = (unsigned long)(~0ULL >> (64 - align_order));

	if (unlikely(npages == 0)) {
		WARN_ON_ONCE(1);
		return IOMMU_ERROR_CODE;
	}

	if (largealloc) {
		pool = &iommu->large_pool;
	} else {
		pool_nr = pool_hash & (iommu->nr_pools - 1);
		pool = &iommu->pools[pool_nr];
	}
	spin_lock_irqsave(&pool->lock, flags);

again:
	if (pass == 0 && handle && *handle && *handle >= pool->start && *handle < pool->end)
		start = *handle;
	else
		start = pool->hint;

	limit = pool->end;

	// A small segment after a large one, or the last allocation at the very end: start over.
	if (start >= limit)
		start = pool->start;
	shift = iommu->table_map_base >> iommu->table_shift;
	if ((u64)limit + shift > mask) {
		limit = mask - shift + 1;
		// Constrained to a range: first try the masked hint, on later passes pool 0 from its
		// start.
		if ((start & mask) >= limit || pass > 0) {
			spin_unlock(&pool->lock);
			pool = &iommu->pools[0];
			spin_lock(&pool->lock);
			start = pool->start;
		} else {
			start &= mask;
		}
	}

	if (dev)
		boundary_size = ALIGN((u64)iommu_seg_boundary(dev) + 1, 1ULL << iommu->table_shift);
	else // 2^32 does not fit: 0, which iommu_is_span_boundary refuses
		boundary_size = (unsigned long)ALIGN(1ULL << 32, 1ULL << iommu->table_shift);
	boundary_size >>= iommu->table_shift;

	// Without span checks a run only has to stay inside the table: the boundary is the table's
	// size rounded up to a power of two (the boundary test takes nothing else, and a table with a
	// large pool is never a power of two long), which no run inside the table can cross.
	if (iommu->flags & IOMMU_NO_SPAN_BOUND) {
		unsigned long entries = large_pool ? iommu->large_pool.end
						   : iommu->poolsize * iommu->nr_pools;

		shift = 0;
		boundary_size = roundup_pow_of_two(max(entries, 1UL));
	}
	n = iommu_area_alloc(iommu->map, limit, start, npages, shift, boundary_size, align_mask);
	if (n == -1UL) {
		if (likely(pass == 0)) {
			// First failure: rescan the pool from its start.
			pool->hint = pool->start;
			set_flush(iommu);
			pass++;
			goto again;
		} else if (!largealloc && pass <= iommu->nr_pools) {
			spin_unlock(&pool->lock);
			pool_nr = (pool_nr + 1) & (iommu->nr_pools - 1);
			pool = &iommu->pools[pool_nr];
			spin_lock(&pool->lock);
			pool->hint = pool->start;
			set_flush(iommu);
			pass++;
			goto again;
		} else {
			n = IOMMU_ERROR_CODE;
			goto bail;
		}
	}
	if (iommu->lazy_flush && (n < pool->hint || need_flush(iommu))) {
		clear_flush(iommu);
		iommu->lazy_flush(iommu);
	}

	end = n + npages;
	pool->hint = end;
	if (handle)
		*handle = end;
bail:
	spin_unlock_irqrestore(&pool->lock, flags);
	return n;
}

static struct iommu_pool *get_pool(struct iommu_map_table *tbl, unsigned long entry)
{
	bool large_pool = (tbl->flags & IOMMU_HAS_LARGE_POOL) != 0;
	unsigned long pool_nr;

	if (large_pool && entry >= tbl->large_pool.start)
		return &tbl->large_pool;
	pool_nr = entry / tbl->poolsize;
	BUG_ON(pool_nr >= tbl->nr_pools);
	return &tbl->pools[pool_nr];
}

void iommu_tbl_range_free(struct iommu_map_table *iommu, u64 dma_addr, unsigned long npages,
			  unsigned long entry)
{
	struct iommu_pool *pool;
	unsigned long flags;

	if (entry == IOMMU_ERROR_CODE)
		entry = (unsigned long)((dma_addr - iommu->table_map_base) >> iommu->table_shift);
	pool = get_pool(iommu, entry);

	spin_lock_irqsave(&pool->lock, flags);
	bitmap_clear(iommu->map, entry, npages);
	spin_unlock_irqrestore(&pool->lock, flags);
}
