// The per-CPU allocator. A chunk holds one unit per CPU; an allocation is an offset valid in
// every unit, handed out from the chunk's area map (offsets with bit 0 set when in use, ended by
// the sentinel unit_size | 1). The first chunk surrounds the kernel's static per-CPU section and
// is fully populated; further chunks are congruent areas of the vmalloc space, one per group,
// populated page by page as allocations reach them. A frame backing such a chunk names the chunk
// in its index field.
//
// pcpu_lock (interrupts off) protects the area maps, the slots, the populated bitmaps and
// pcpu_nr_empty_pop_pages. pcpu_alloc_mutex serialises chunk creation, population and
// destruction, and is taken before pcpu_lock; a chunk cannot go away while it is held.
#include <norvo/kernel.h>
#include <norvo/export.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/init.h>
#include <norvo/bug.h>
#include <norvo/panic.h>
#include <norvo/mm.h>
#include <norvo/slab.h>
#include <norvo/memblock.h>
#include <norvo/lockdep.h>
#include <norvo/bootmem.h>
#include <norvo/percpu.h>
#include <norvo/cpumask.h>
#include <norvo/vmalloc.h>
#include <norvo/bitmap.h>
#include <norvo/mutex.h>
#include <norvo/workqueue.h>
#include <asm/setup.h>
#include <asm/fixmap.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>

#define PCPU_SLOT_BASE_SHIFT 5
#define PCPU_DFL_MAP_ALLOC 16
#define PCPU_ATOMIC_MAP_MARGIN_LOW 32
#define PCPU_ATOMIC_MAP_MARGIN_HIGH 64
#define PCPU_EMPTY_POP_PAGES_LOW 2
#define PCPU_EMPTY_POP_PAGES_HIGH 4

struct pcpu_chunk {
	struct list_head list;
	int free_size;
	int contig_hint;
	void *base_addr;
	int map_used;
	int map_alloc;
	int *map;
	struct work_struct map_extend_work;
	void *data;		// the chunk's vm_struct array, one per group
	int first_free;
	bool immutable;
	int nr_populated;
	unsigned long populated[];
};

static int pcpu_unit_pages;
int pcpu_unit_size;
int pcpu_nr_units;
int pcpu_atom_size;
static int pcpu_nr_slots;
static size_t pcpu_chunk_struct_size;
static unsigned int pcpu_low_unit_cpu;
static unsigned int pcpu_high_unit_cpu;
void *pcpu_base_addr;
static const int *pcpu_unit_map;
const unsigned long *pcpu_unit_offsets;
static int pcpu_nr_groups;
static const unsigned long *pcpu_group_offsets;
static const size_t *pcpu_group_sizes;
static struct pcpu_chunk *pcpu_first_chunk;
static struct pcpu_chunk *pcpu_reserved_chunk;
static int pcpu_reserved_chunk_limit;
static struct list_head *pcpu_slot;
static int pcpu_nr_empty_pop_pages;
static bool pcpu_atomic_alloc_failed;
bool pcpu_async_enabled;
static void pcpu_balance_workfn(struct work_struct *work);
static void pcpu_map_extend_workfn(struct work_struct *work);
static DECLARE_WORK(pcpu_balance_work, pcpu_balance_workfn);
static DEFINE_MUTEX(pcpu_alloc_mutex);
static DEFINE_SPINLOCK(pcpu_lock);

const char *const pcpu_fc_names[PCPU_FC_NR] = { "auto", "embed", "page" };
enum pcpu_fc pcpu_chosen_fc = PCPU_FC_AUTO;

#define PAGE_ALIGNED_I(x) (((x) & ((int)PAGE_SIZE - 1)) == 0)
#define PFN_DOWN_I(x) ((x) >> PAGE_SHIFT)
#define PFN_UP_I(x) (((x) + (int)PAGE_SIZE - 1) >> PAGE_SHIFT)
#define BITS_TO_LONGS_I(n) (((n) + BITS_PER_LONG - 1) / BITS_PER_LONG)

static inline int rounddown_pow_of_two_i(int n)
{
	return n > 0 ? 1 << (31 - __builtin_clz((unsigned int)n)) : 0;
}

static inline int fls_i(int x)
{
	return x ? 32 - __builtin_clz((unsigned int)x) : 0;
}

static void pcpu_schedule_balance_work(void)
{
	if (pcpu_async_enabled)
		schedule_work(&pcpu_balance_work);
}

// Small tables come from the slab allocator, larger ones from vmalloc.
static void *pcpu_mem_zalloc(size_t size)
{
	if (WARN_ON_ONCE(!slab_is_available()))
		return NULL;
	if (size <= PAGE_SIZE)
		return kzalloc(size, GFP_KERNEL);
	return vzalloc(size);
}

static void pcpu_mem_free(void *ptr, size_t size)
{
	if (size <= PAGE_SIZE)
		kfree(ptr);
	else
		vfree(ptr);
}

static int __pcpu_size_to_slot(int size)
{
	int highbit = fls_i(size);
	return max(highbit - PCPU_SLOT_BASE_SHIFT + 2, 1);
}

static int pcpu_size_to_slot(int size)
{
	if (size == pcpu_unit_size)
		return pcpu_nr_slots - 1;
	return __pcpu_size_to_slot(size);
}

static int pcpu_chunk_slot(const struct pcpu_chunk *chunk)
{
	if (chunk->free_size < (int)sizeof(int) || chunk->contig_hint < (int)sizeof(int))
		return 0;
	return pcpu_size_to_slot(chunk->free_size);
}

static void pcpu_chunk_relocate(struct pcpu_chunk *chunk, int oslot)
{
	int nslot = pcpu_chunk_slot(chunk);

	if (chunk != pcpu_reserved_chunk && oslot != nslot) {
		if (oslot < nslot)
			list_move(&chunk->list, &pcpu_slot[nslot]);
		else
			list_move_tail(&chunk->list, &pcpu_slot[nslot]);
	}
}

// Whether the chunk's map must grow before an allocation from it, and to how many entries.
// Atomic requests cannot grow it: they need only a small margin, and have a work item grow the
// map ahead of them. The first chunk's static maps move to the slab allocator in
// percpu_init_late, which lets them grow too.
static int pcpu_need_to_extend(struct pcpu_chunk *chunk, bool is_atomic)
{
	int margin, new_alloc;

	lockdep_assert_held(&pcpu_lock);
	if (is_atomic) {
		margin = 3;
		if (chunk->map_alloc < chunk->map_used + PCPU_ATOMIC_MAP_MARGIN_LOW &&
		    pcpu_async_enabled)
			schedule_work(&chunk->map_extend_work);
	} else {
		margin = PCPU_ATOMIC_MAP_MARGIN_HIGH;
	}

	if (chunk->map_alloc >= chunk->map_used + margin)
		return 0;

	new_alloc = PCPU_DFL_MAP_ALLOC;
	while (new_alloc < chunk->map_used + margin)
		new_alloc *= 2;
	return new_alloc;
}

static int pcpu_extend_area_map(struct pcpu_chunk *chunk, int new_alloc)
{
	int *old = NULL, *new_map;
	size_t old_size = 0, new_size = new_alloc * sizeof(new_map[0]);
	unsigned long flags;

	new_map = (int *)pcpu_mem_zalloc(new_size);
	if (!new_map)
		return -ENOMEM;

	spin_lock_irqsave(&pcpu_lock, flags);
	if (new_alloc <= chunk->map_alloc)
		goto out_unlock;

	old_size = chunk->map_alloc * sizeof(chunk->map[0]);
	old = chunk->map;
	memcpy(new_map, old, old_size);
	chunk->map_alloc = new_alloc;
	chunk->map = new_map;
	new_map = NULL;
out_unlock:
	spin_unlock_irqrestore(&pcpu_lock, flags);
	if (new_map)
		pcpu_mem_free(new_map, new_size);
	// The static first-chunk maps are replaced in percpu_init_late, before any map can grow.
	if (old)
		pcpu_mem_free(old, old_size);
	return 0;
}

// The next unpopulated run of pages [*rs, *re) at or after *rs, below end (empty: *rs >= end).
static void pcpu_next_unpop(const struct pcpu_chunk *chunk, int *rs, int *re, int end)
{
	*rs = find_next_zero_bit(chunk->populated, end, *rs);
	*re = find_next_bit(chunk->populated, end, *rs + 1);
}

static void pcpu_next_pop(const struct pcpu_chunk *chunk, int *rs, int *re, int end)
{
	*rs = find_next_bit(chunk->populated, end, *rs);
	*re = find_next_zero_bit(chunk->populated, end, *rs + 1);
}

#define pcpu_for_each_unpop_region(chunk, rs, re, start, end)                       \
	for ((rs) = (start), pcpu_next_unpop((chunk), &(rs), &(re), (end)); (rs) < (re); \
	     (rs) = (re) + 1, pcpu_next_unpop((chunk), &(rs), &(re), (end)))

#define pcpu_for_each_pop_region(chunk, rs, re, start, end)                       \
	for ((rs) = (start), pcpu_next_pop((chunk), &(rs), &(re), (end)); (rs) < (re); \
	     (rs) = (re) + 1, pcpu_next_pop((chunk), &(rs), &(re), (end)))

// Page bookkeeping after (de)population; the pages are free of areas at that moment.
static void pcpu_chunk_populated(struct pcpu_chunk *chunk, int page_start, int page_end)
{
	int nr = page_end - page_start;

	lockdep_assert_held(&pcpu_lock);
	bitmap_set(chunk->populated, page_start, nr);
	chunk->nr_populated += nr;
	pcpu_nr_empty_pop_pages += nr;
}

static void pcpu_chunk_depopulated(struct pcpu_chunk *chunk, int page_start, int page_end)
{
	int nr = page_end - page_start;

	lockdep_assert_held(&pcpu_lock);
	bitmap_clear(chunk->populated, page_start, nr);
	chunk->nr_populated -= nr;
	pcpu_nr_empty_pop_pages -= nr;
}

static int pcpu_count_occupied_pages(struct pcpu_chunk *chunk, int i)
{
	int off = chunk->map[i] & ~1;
	int end = chunk->map[i + 1] & ~1;

	if (!PAGE_ALIGNED_I(off) && i > 0) {
		int prev = chunk->map[i - 1];
		if (!(prev & 1) && prev <= round_down(off, (int)PAGE_SIZE))
			off = round_down(off, (int)PAGE_SIZE);
	}
	if (!PAGE_ALIGNED_I(end) && i + 1 < chunk->map_used) {
		int next = chunk->map[i + 1];
		int nend = chunk->map[i + 2] & ~1;
		if (!(next & 1) && nend >= round_up(end, (int)PAGE_SIZE))
			end = round_up(end, (int)PAGE_SIZE);
	}
	return max(PFN_DOWN_I(end) - PFN_UP_I(off), 0);
}

static int pcpu_alloc_area(struct pcpu_chunk *chunk, int size, int align, bool pop_only,
			   int *occ_pages_p)
{
	int oslot = pcpu_chunk_slot(chunk);
	int max_contig = 0;
	int i, off;
	bool seen_free = false;
	int *p;

	lockdep_assert_held(&pcpu_lock);
	for (i = chunk->first_free, p = chunk->map + i; i < chunk->map_used; i++, p++) {
		int head, tail;
		int this_size;

		off = *p;
		if (off & 1)
			continue;

		this_size = (p[1] & ~1) - off;

		head = ALIGN(off, align) - off;
		// Atomic requests take only populated pages: the start moves past every
		// unpopulated run in the way, as long as the area still fits.
		while (pop_only && this_size >= head + size) {
			int rs = PFN_DOWN_I(off + head), re;
			int page_end = PFN_UP_I(off + head + size);

			pcpu_next_unpop(chunk, &rs, &re, page_end);
			if (rs >= page_end)
				break;
			head = ALIGN(re * (int)PAGE_SIZE, align) - off;
		}
		if (this_size < head + size) {
			if (!seen_free) {
				chunk->first_free = i;
				seen_free = true;
			}
			max_contig = max(this_size, max_contig);
			continue;
		}

		// A head too small to be useful, or following a free area, joins the previous
		// area; behind an area in use it is simply lost. The first area has no previous
		// one: its head (only a skipped unpopulated stretch can make one) stays free.
		if (head && i > 0 && (head < (int)sizeof(int) || !(p[-1] & 1))) {
			*p = off += head;
			if (p[-1] & 1)
				chunk->free_size -= head;
			else
				max_contig = max(*p - p[-1], max_contig);
			this_size -= head;
			head = 0;
		}

		tail = this_size - head - size;
		if (tail < (int)sizeof(int)) {
			tail = 0;
			size = this_size - head;
		}

		if (head || tail) {
			int nr_extra = !!head + !!tail;

			memmove(p + nr_extra + 1, p + 1, sizeof(chunk->map[0]) * (chunk->map_used - i));
			chunk->map_used += nr_extra;

			if (head) {
				if (!seen_free) {
					chunk->first_free = i;
					seen_free = true;
				}
				*++p = off += head;
				++i;
				max_contig = max(head, max_contig);
			}
			if (tail) {
				p[1] = off + size;
				max_contig = max(tail, max_contig);
			}
		}

		if (!seen_free)
			chunk->first_free = i + 1;

		if (i + 1 == chunk->map_used)
			chunk->contig_hint = max_contig;
		else
			chunk->contig_hint = max(chunk->contig_hint, max_contig);

		chunk->free_size -= size;
		*p |= 1;

		*occ_pages_p = pcpu_count_occupied_pages(chunk, i);
		pcpu_chunk_relocate(chunk, oslot);
		return off;
	}

	chunk->contig_hint = max_contig;
	pcpu_chunk_relocate(chunk, oslot);
	return -1;
}

static void pcpu_free_area(struct pcpu_chunk *chunk, int freeme, int *occ_pages_p)
{
	int oslot = pcpu_chunk_slot(chunk);
	int off = 0;
	unsigned i, j;
	int to_free = 0;
	int *p;

	lockdep_assert_held(&pcpu_lock);
	freeme |= 1;

	i = 0;
	j = chunk->map_used;
	while (i != j) {
		unsigned k = (i + j) / 2;
		off = chunk->map[k];
		if (off < freeme)
			i = k + 1;
		else if (off > freeme)
			j = k;
		else
			i = j = k;
	}
	BUG_ON(off != freeme);

	if (i < (unsigned)chunk->first_free)
		chunk->first_free = i;

	p = chunk->map + i;
	*p = off &= ~1;
	chunk->free_size += (p[1] & ~1) - off;

	*occ_pages_p = pcpu_count_occupied_pages(chunk, i);

	if (!(p[1] & 1))
		to_free++;
	if (i > 0 && !(p[-1] & 1)) {
		to_free++;
		i--;
		p--;
	}
	if (to_free) {
		chunk->map_used -= to_free;
		memmove(p + 1, p + 1 + to_free, (chunk->map_used - i) * sizeof(chunk->map[0]));
	}

	chunk->contig_hint = max(chunk->map[i + 1] - chunk->map[i] - 1, chunk->contig_hint);
	pcpu_chunk_relocate(chunk, oslot);
}

static struct pcpu_chunk *pcpu_chunk_addr_search(void *addr)
{
	void *first_start = pcpu_base_addr;

	if (addr >= first_start && addr < (char *)first_start + pcpu_unit_size) {
		if (addr < (char *)first_start + pcpu_reserved_chunk_limit && pcpu_reserved_chunk)
			return pcpu_reserved_chunk;
		return pcpu_first_chunk;
	}
	// Addresses of other chunks are found through the frame behind them.
	addr = (char *)addr + pcpu_unit_offsets[raw_smp_processor_id()];
	return (struct pcpu_chunk *)vmalloc_to_page(addr)->index;
}

// ---- chunks in the vmalloc space ---------------------------------------------------------------

static struct pcpu_chunk *pcpu_alloc_chunk(void)
{
	struct pcpu_chunk *chunk;

	chunk = (struct pcpu_chunk *)pcpu_mem_zalloc(pcpu_chunk_struct_size);
	if (!chunk)
		return NULL;
	chunk->map = (int *)pcpu_mem_zalloc(PCPU_DFL_MAP_ALLOC * sizeof(chunk->map[0]));
	if (!chunk->map) {
		pcpu_mem_free(chunk, pcpu_chunk_struct_size);
		return NULL;
	}
	chunk->map_alloc = PCPU_DFL_MAP_ALLOC;
	chunk->map[0] = 0;
	chunk->map[1] = pcpu_unit_size | 1;
	chunk->map_used = 1;
	INIT_LIST_HEAD(&chunk->list);
	INIT_WORK(&chunk->map_extend_work, pcpu_map_extend_workfn);
	chunk->free_size = pcpu_unit_size;
	chunk->contig_hint = pcpu_unit_size;
	return chunk;
}

static void pcpu_free_chunk(struct pcpu_chunk *chunk)
{
	pcpu_mem_free(chunk->map, chunk->map_alloc * sizeof(chunk->map[0]));
	pcpu_mem_free(chunk, pcpu_chunk_struct_size);
}

// A chunk with one vmalloc area per group, laid out as the first chunk's groups are, and no page
// populated yet.
static struct pcpu_chunk *pcpu_create_chunk(void)
{
	struct pcpu_chunk *chunk;
	struct vm_struct **vms;

	chunk = pcpu_alloc_chunk();
	if (!chunk)
		return NULL;
	vms = pcpu_get_vm_areas(pcpu_group_offsets, pcpu_group_sizes, pcpu_nr_groups,
				pcpu_atom_size);
	if (!vms) {
		pcpu_free_chunk(chunk);
		return NULL;
	}
	chunk->data = vms;
	chunk->base_addr = (char *)vms[0]->addr - pcpu_group_offsets[0];
	return chunk;
}

static void pcpu_destroy_chunk(struct pcpu_chunk *chunk)
{
	// A map growth queued for the chunk would run on freed memory. Nothing queues another: the
	// chunk is on no list any more.
	cancel_work_sync(&chunk->map_extend_work);
	pcpu_free_vm_areas((struct vm_struct **)chunk->data, pcpu_nr_groups);
	pcpu_free_chunk(chunk);
}

static unsigned long pcpu_chunk_addr(const struct pcpu_chunk *chunk, int cpu, int page_idx)
{
	return (unsigned long)chunk->base_addr + pcpu_unit_offsets[cpu] +
	       ((unsigned long)page_idx << PAGE_SHIFT);
}

static int pcpu_page_idx(int cpu, int page_idx)
{
	return pcpu_unit_map[cpu] * pcpu_unit_pages + page_idx;
}

// The frame array for (de)population, one slot per unit page; made once and kept.
static struct page **pcpu_get_pages(void)
{
	static struct page **pages;

	BUG_ON(!mutex_is_locked(&pcpu_alloc_mutex));
	if (!pages)
		pages = (struct page **)pcpu_mem_zalloc(pcpu_nr_units * pcpu_unit_pages *
							sizeof(pages[0]));
	return pages;
}

static void pcpu_free_pages(struct page **pages, int page_start, int page_end)
{
	int cpu;

	for_each_possible_cpu(cpu)
		for (int i = page_start; i < page_end; i++) {
			struct page *page = pages[pcpu_page_idx(cpu, i)];

			if (page)
				__free_page(page);
		}
}

static int pcpu_alloc_pages(struct page **pages, int page_start, int page_end)
{
	const gfp_t gfp = GFP_KERNEL | __GFP_HIGHMEM | __GFP_COLD;
	int cpu, tcpu;
	int i;

	for_each_possible_cpu(cpu)
		for (i = page_start; i < page_end; i++) {
			struct page **pagep = &pages[pcpu_page_idx(cpu, i)];

			*pagep = alloc_pages(gfp, 0);
			if (!*pagep)
				goto err;
		}
	return 0;

err:
	while (--i >= page_start)
		__free_page(pages[pcpu_page_idx(cpu, i)]);
	for_each_possible_cpu(tcpu) {
		if (tcpu == cpu)
			break;
		for (i = page_start; i < page_end; i++)
			__free_page(pages[pcpu_page_idx(tcpu, i)]);
	}
	return -ENOMEM;
}

// Flushes the translations of [page_start, page_end) in every unit at once: the units lie
// between the lowest and the highest unit's addresses.
static void pcpu_post_unmap_tlb_flush(const struct pcpu_chunk *chunk, int page_start, int page_end)
{
	flush_tlb_kernel_range(pcpu_chunk_addr(chunk, pcpu_low_unit_cpu, page_start),
			       pcpu_chunk_addr(chunk, pcpu_high_unit_cpu, page_end));
}

static void pcpu_unmap_pages(const struct pcpu_chunk *chunk, int page_start, int page_end)
{
	int cpu;

	for_each_possible_cpu(cpu)
		unmap_kernel_range_noflush(pcpu_chunk_addr(chunk, cpu, page_start),
					   (unsigned long)(page_end - page_start) << PAGE_SHIFT);
}

static int pcpu_map_pages(struct pcpu_chunk *chunk, struct page **pages, int page_start,
			  int page_end)
{
	int cpu, tcpu;
	int err;

	for_each_possible_cpu(cpu) {
		err = map_kernel_range_noflush(pcpu_chunk_addr(chunk, cpu, page_start),
					       (unsigned long)(page_end - page_start) << PAGE_SHIFT,
					       PAGE_KERNEL, &pages[pcpu_page_idx(cpu, page_start)]);
		if (err < 0)
			goto err;
		for (int i = page_start; i < page_end; i++)
			pages[pcpu_page_idx(cpu, i)]->index = (unsigned long)chunk;
	}
	return 0;

err:
	// The failing CPU's range may be mapped in part: it is cleared with the others.
	for_each_possible_cpu(tcpu) {
		unmap_kernel_range_noflush(pcpu_chunk_addr(chunk, tcpu, page_start),
					   (unsigned long)(page_end - page_start) << PAGE_SHIFT);
		if (tcpu == cpu)
			break;
	}
	pcpu_post_unmap_tlb_flush(chunk, page_start, page_end);
	return err;
}

// Gives every unit frames for pages [page_start, page_end); called with pcpu_alloc_mutex held
// and the pages unpopulated.
static int pcpu_populate_chunk(struct pcpu_chunk *chunk, int page_start, int page_end)
{
	struct page **pages = pcpu_get_pages();

	if (!pages)
		return -ENOMEM;
	if (pcpu_alloc_pages(pages, page_start, page_end))
		return -ENOMEM;
	if (pcpu_map_pages(chunk, pages, page_start, page_end)) {
		pcpu_free_pages(pages, page_start, page_end);
		return -ENOMEM;
	}
	return 0;
}

// Takes the frames of pages [page_start, page_end) away from every unit; the translations are
// flushed before the frames can be reused.
static void pcpu_depopulate_chunk(struct pcpu_chunk *chunk, int page_start, int page_end)
{
	struct page **pages = pcpu_get_pages();
	int cpu;

	BUG_ON(!pages);
	for_each_possible_cpu(cpu)
		for (int i = page_start; i < page_end; i++)
			pages[pcpu_page_idx(cpu, i)] =
				vmalloc_to_page((void *)pcpu_chunk_addr(chunk, cpu, i));
	pcpu_unmap_pages(chunk, page_start, page_end);
	pcpu_post_unmap_tlb_flush(chunk, page_start, page_end);
	pcpu_free_pages(pages, page_start, page_end);
}

static unsigned int pcpu_warn_limit = 10;


// Sleeping requests create and populate what they need; atomic ones (gfp without all of
// GFP_KERNEL) take only populated pages of existing chunks and leave the rest to the balance
// work.
static void __percpu *pcpu_alloc(size_t size, size_t align, bool reserved, gfp_t gfp)
{
	bool is_atomic = (gfp & GFP_KERNEL) != GFP_KERNEL;
	const char *err = NULL;
	struct pcpu_chunk *chunk;
	int slot, off, new_alloc, cpu, rs, re;
	int occ_pages = 0;
	unsigned long flags;

	if (unlikely(align < 2))
		align = 2;
	size = ALIGN(size, 2);

	if (unlikely(!size || size > PCPU_MIN_UNIT_SIZE || align > PAGE_SIZE)) {
		WARN(1, "illegal size (%zu) or align (%zu) for percpu allocation\n", size, align);
		return NULL;
	}

	spin_lock_irqsave(&pcpu_lock, flags);

	if (reserved && pcpu_reserved_chunk) {
		chunk = pcpu_reserved_chunk;

		if ((int)size > chunk->contig_hint) {
			err = "alloc from reserved chunk failed";
			goto fail_unlock;
		}
		while ((new_alloc = pcpu_need_to_extend(chunk, is_atomic))) {
			spin_unlock_irqrestore(&pcpu_lock, flags);
			if (is_atomic || pcpu_extend_area_map(chunk, new_alloc) < 0) {
				err = "failed to extend area map of reserved chunk";
				goto fail;
			}
			spin_lock_irqsave(&pcpu_lock, flags);
		}

		off = pcpu_alloc_area(chunk, size, align, is_atomic, &occ_pages);
		if (off >= 0)
			goto area_found;

		err = "alloc from reserved chunk failed";
		goto fail_unlock;
	}

restart:
	for (slot = pcpu_size_to_slot(size); slot < pcpu_nr_slots; slot++) {
		list_for_each_entry(chunk, &pcpu_slot[slot], list) {
			if ((int)size > chunk->contig_hint)
				continue;

			new_alloc = pcpu_need_to_extend(chunk, is_atomic);
			if (new_alloc) {
				if (is_atomic)
					continue;
				spin_unlock_irqrestore(&pcpu_lock, flags);
				if (pcpu_extend_area_map(chunk, new_alloc) < 0) {
					err = "failed to extend area map";
					goto fail;
				}
				spin_lock_irqsave(&pcpu_lock, flags);
				goto restart;
			}

			off = pcpu_alloc_area(chunk, size, align, is_atomic, &occ_pages);
			if (off >= 0)
				goto area_found;
		}
	}

	spin_unlock_irqrestore(&pcpu_lock, flags);

	// No room: make a chunk, unless a wholly free one exists by the time the mutex is ours.
	if (is_atomic)
		goto fail;
	mutex_lock(&pcpu_alloc_mutex);
	if (list_empty(&pcpu_slot[pcpu_nr_slots - 1])) {
		chunk = pcpu_create_chunk();
		if (!chunk) {
			mutex_unlock(&pcpu_alloc_mutex);
			err = "failed to allocate new chunk";
			goto fail;
		}
		spin_lock_irqsave(&pcpu_lock, flags);
		pcpu_chunk_relocate(chunk, -1);
	} else {
		spin_lock_irqsave(&pcpu_lock, flags);
	}
	mutex_unlock(&pcpu_alloc_mutex);
	goto restart;

area_found:
	if (chunk != pcpu_reserved_chunk)
		pcpu_nr_empty_pop_pages -= occ_pages;
	spin_unlock_irqrestore(&pcpu_lock, flags);

	// Sleeping requests populate whatever the area reaches that has no frames yet.
	if (!is_atomic) {
		int page_start = PFN_DOWN_I(off), page_end = PFN_UP_I(off + (int)size);

		mutex_lock(&pcpu_alloc_mutex);
		pcpu_for_each_unpop_region(chunk, rs, re, page_start, page_end) {
			WARN_ON(chunk->immutable);
			int ret = pcpu_populate_chunk(chunk, rs, re);

			spin_lock_irqsave(&pcpu_lock, flags);
			if (ret) {
				mutex_unlock(&pcpu_alloc_mutex);
				pcpu_free_area(chunk, off, &occ_pages);
				if (chunk != pcpu_reserved_chunk)
					pcpu_nr_empty_pop_pages += occ_pages;
				err = "failed to populate";
				goto fail_unlock;
			}
			pcpu_chunk_populated(chunk, rs, re);
			spin_unlock_irqrestore(&pcpu_lock, flags);
		}
		mutex_unlock(&pcpu_alloc_mutex);
	}

	if (READ_ONCE(pcpu_nr_empty_pop_pages) < PCPU_EMPTY_POP_PAGES_LOW)
		pcpu_schedule_balance_work();

	for_each_possible_cpu(cpu)
		memset((char *)chunk->base_addr + pcpu_unit_offsets[cpu] + off, 0, size);

	return (void __percpu *)((char *)chunk->base_addr + off - (char *)pcpu_base_addr +
				 (unsigned long)__per_cpu_start);

fail_unlock:
	spin_unlock_irqrestore(&pcpu_lock, flags);
fail:
	if (!is_atomic && pcpu_warn_limit) {
		pr_warn("PERCPU: allocation failed, size=%zu align=%zu atomic=%d, %s\n", size, align,
			is_atomic, err);
		dump_stack();
		if (!--pcpu_warn_limit)
			pr_info("PERCPU: limit reached, disable warning\n");
	}
	if (is_atomic) {
		pcpu_atomic_alloc_failed = true;
		pcpu_schedule_balance_work();
	}
	return NULL;
}

void __percpu *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp)
{
	return pcpu_alloc(size, align, false, gfp);
}

void __percpu *__alloc_percpu(size_t size, size_t align)
{
	return pcpu_alloc(size, align, false, GFP_KERNEL);
}
EXPORT_SYMBOL(__alloc_percpu);

void __percpu *__alloc_reserved_percpu(size_t size, size_t align)
{
	return pcpu_alloc(size, align, true, GFP_KERNEL);
}

void free_percpu(void __percpu *ptr)
{
	void *addr;
	struct pcpu_chunk *chunk;
	unsigned long flags;
	int off, occ_pages;

	if (!ptr)
		return;

	addr = (char *)ptr - (unsigned long)__per_cpu_start + (unsigned long)pcpu_base_addr;

	spin_lock_irqsave(&pcpu_lock, flags);
	chunk = pcpu_chunk_addr_search(addr);
	off = (char *)addr - (char *)chunk->base_addr;
	pcpu_free_area(chunk, off, &occ_pages);
	if (chunk != pcpu_reserved_chunk)
		pcpu_nr_empty_pop_pages += occ_pages;

	// One wholly free chunk is kept for the next burst; more go to the balance work.
	if (chunk->free_size == pcpu_unit_size) {
		struct pcpu_chunk *pos;

		list_for_each_entry(pos, &pcpu_slot[pcpu_nr_slots - 1], list)
			if (pos != chunk) {
				pcpu_schedule_balance_work();
				break;
			}
	}
	spin_unlock_irqrestore(&pcpu_lock, flags);
}
EXPORT_SYMBOL(free_percpu);

// ---- background work ---------------------------------------------------------------------------

// Destroys the wholly free chunks but one, then keeps PCPU_EMPTY_POP_PAGES_HIGH populated pages
// free for atomic requests (all of them after an atomic request failed), making a chunk if no
// existing one has pages left to populate.
static void pcpu_balance_workfn(struct work_struct *)
{
	LIST_HEAD(to_free);
	struct list_head *free_head = &pcpu_slot[pcpu_nr_slots - 1];
	struct pcpu_chunk *chunk, *next;
	int slot, nr_to_pop, rs, re;
	unsigned long flags;

	mutex_lock(&pcpu_alloc_mutex);
	spin_lock_irqsave(&pcpu_lock, flags);
	list_for_each_entry_safe(chunk, next, free_head, list) {
		WARN_ON(chunk->immutable);
		if (chunk == list_first_entry(free_head, struct pcpu_chunk, list))
			continue;
		list_move(&chunk->list, &to_free);
	}
	spin_unlock_irqrestore(&pcpu_lock, flags);

	list_for_each_entry_safe(chunk, next, &to_free, list) {
		pcpu_for_each_pop_region(chunk, rs, re, 0, pcpu_unit_pages) {
			pcpu_depopulate_chunk(chunk, rs, re);
			spin_lock_irqsave(&pcpu_lock, flags);
			pcpu_chunk_depopulated(chunk, rs, re);
			spin_unlock_irqrestore(&pcpu_lock, flags);
		}
		pcpu_destroy_chunk(chunk);
	}

retry_pop:
	if (pcpu_atomic_alloc_failed) {
		nr_to_pop = PCPU_EMPTY_POP_PAGES_HIGH;
		pcpu_atomic_alloc_failed = false;
	} else {
		nr_to_pop = clamp(PCPU_EMPTY_POP_PAGES_HIGH - READ_ONCE(pcpu_nr_empty_pop_pages), 0,
				  PCPU_EMPTY_POP_PAGES_HIGH);
	}

	for (slot = pcpu_size_to_slot(PAGE_SIZE); slot < pcpu_nr_slots && nr_to_pop; slot++) {
		struct pcpu_chunk *target = NULL;

		spin_lock_irqsave(&pcpu_lock, flags);
		list_for_each_entry(chunk, &pcpu_slot[slot], list)
			if (chunk->nr_populated < pcpu_unit_pages) {
				target = chunk;
				break;
			}
		spin_unlock_irqrestore(&pcpu_lock, flags);
		if (!target)
			continue;

		// The mutex keeps target alive.
		pcpu_for_each_unpop_region(target, rs, re, 0, pcpu_unit_pages) {
			int nr = min(re - rs, nr_to_pop);

			if (pcpu_populate_chunk(target, rs, rs + nr)) {
				nr_to_pop = 0;
				break;
			}
			nr_to_pop -= nr;
			spin_lock_irqsave(&pcpu_lock, flags);
			pcpu_chunk_populated(target, rs, rs + nr);
			spin_unlock_irqrestore(&pcpu_lock, flags);
			if (!nr_to_pop)
				break;
		}
	}

	if (nr_to_pop) {
		chunk = pcpu_create_chunk();
		if (chunk) {
			spin_lock_irqsave(&pcpu_lock, flags);
			pcpu_chunk_relocate(chunk, -1);
			spin_unlock_irqrestore(&pcpu_lock, flags);
			goto retry_pop;
		}
	}
	mutex_unlock(&pcpu_alloc_mutex);
}

// Grows a chunk's map ahead of the atomic requests, which cannot.
static void pcpu_map_extend_workfn(struct work_struct *work)
{
	struct pcpu_chunk *chunk = container_of(work, struct pcpu_chunk, map_extend_work);
	unsigned long flags;
	int new_alloc;

	spin_lock_irqsave(&pcpu_lock, flags);
	new_alloc = pcpu_need_to_extend(chunk, false);
	spin_unlock_irqrestore(&pcpu_lock, flags);
	if (new_alloc)
		pcpu_extend_area_map(chunk, new_alloc);
}

// Until this initcall the work queues may not be used: no work is scheduled before it.
static int __init percpu_enable_async(void)
{
	pcpu_async_enabled = true;
	return 0;
}
subsys_initcall(percpu_enable_async);

bool is_kernel_percpu_address(unsigned long addr)
{
	const size_t static_size = __per_cpu_end - __per_cpu_start;
	void __percpu *base = __per_cpu_start;
	int cpu;

	for_each_possible_cpu(cpu) {
		void *start = per_cpu_ptr(base, cpu);
		if ((void *)addr >= start && (void *)addr < (char *)start + static_size)
			return true;
	}
	return false;
}

// First-chunk addresses of the direct mapping translate arithmetically; a page-mapped first chunk
// (and, once they exist, every other chunk) lives in the vmalloc space and goes through the page
// tables.
phys_addr_t per_cpu_ptr_to_phys(void *addr)
{
	if (!is_vmalloc_addr(addr))
		return __pa(addr);
	return ((phys_addr_t)vmalloc_to_pfn(addr) << PAGE_SHIFT) + offset_in_page(addr);
}

struct pcpu_alloc_info *__init pcpu_alloc_alloc_info(int nr_groups, int nr_units)
{
	struct pcpu_alloc_info *ai;
	size_t base_size, ai_size;
	void *ptr;
	int unit;

	base_size = ALIGN(sizeof(*ai) + nr_groups * sizeof(ai->groups[0]),
			  __alignof__(ai->groups[0].cpu_map[0]));
	ai_size = base_size + nr_units * sizeof(ai->groups[0].cpu_map[0]);

	ptr = memblock_virt_alloc_nopanic(PFN_ALIGN(ai_size), 0);
	if (!ptr)
		return NULL;
	ai = (struct pcpu_alloc_info *)ptr;
	ptr = (char *)ptr + base_size;

	ai->groups[0].cpu_map = (unsigned int *)ptr;
	for (unit = 0; unit < nr_units; unit++)
		ai->groups[0].cpu_map[unit] = NR_CPUS;

	ai->nr_groups = nr_groups;
	ai->__ai_size = PFN_ALIGN(ai_size);
	return ai;
}

void __init pcpu_free_alloc_info(struct pcpu_alloc_info *ai)
{
	memblock_free_early(__pa(ai), ai->__ai_size);
}

void pcpu_dump_alloc_info(const char *lvl, const struct pcpu_alloc_info *ai)
{
	int group_width = 1, cpu_width = 1, width;
	char empty_str[] = "--------";
	int alloc = 0, alloc_end = 0;
	int group, v;
	int upa, apl;

	v = ai->nr_groups;
	while (v /= 10)
		group_width++;

	v = num_possible_cpus();
	while (v /= 10)
		cpu_width++;
	empty_str[min_t(int, cpu_width, (int)sizeof(empty_str) - 1)] = '\0';

	upa = ai->alloc_size / ai->unit_size;
	width = upa * (cpu_width + 1) + group_width + 3;
	apl = rounddown_pow_of_two_i(max(60 / width, 1));

	printk("%spcpu-alloc: s%zu r%zu d%zu u%zu alloc=%zu*%zu", lvl, ai->static_size,
	       ai->reserved_size, ai->dyn_size, ai->unit_size, ai->alloc_size / ai->atom_size,
	       ai->atom_size);

	for (group = 0; group < ai->nr_groups; group++) {
		const struct pcpu_group_info *gi = &ai->groups[group];
		int unit = 0, unit_end = 0;

		BUG_ON(gi->nr_units % upa);
		for (alloc_end += gi->nr_units / upa; alloc < alloc_end; alloc++) {
			if (!(alloc % apl)) {
				pr_cont("\n");
				printk("%spcpu-alloc: ", lvl);
			}
			pr_cont("[%0*d] ", group_width, group);

			for (unit_end += upa; unit < unit_end; unit++)
				if (gi->cpu_map[unit] != NR_CPUS)
					pr_cont("%0*d ", cpu_width, gi->cpu_map[unit]);
				else
					pr_cont("%s ", empty_str);
		}
	}
	pr_cont("\n");
}

static int smap[PERCPU_DYNAMIC_EARLY_SLOTS] __initdata;
static int dmap[PERCPU_DYNAMIC_EARLY_SLOTS] __initdata;

int __init pcpu_setup_first_chunk(const struct pcpu_alloc_info *ai, void *base_addr)
{
	size_t dyn_size = ai->dyn_size;
	size_t size_sum = ai->static_size + ai->reserved_size + dyn_size;
	struct pcpu_chunk *schunk, *dchunk = NULL;
	unsigned long *group_offsets;
	size_t *group_sizes;
	unsigned long *unit_off;
	int cpu;
	int *unit_map;
	int group, unit, i;

#define PCPU_SETUP_BUG_ON(cond)                                                               \
	do {                                                                                  \
		if (unlikely(cond)) {                                                         \
			pr_emerg("PERCPU: failed to initialize, %s", #cond);                  \
			pr_emerg("PERCPU: cpu_possible_mask=%lx\n", cpu_possible_mask->bits[0]); \
			pcpu_dump_alloc_info(KERN_EMERG, ai);                                 \
			BUG();                                                                \
		}                                                                             \
	} while (0)

	PCPU_SETUP_BUG_ON(ai->nr_groups <= 0);
	PCPU_SETUP_BUG_ON(!ai->static_size);
	PCPU_SETUP_BUG_ON((unsigned long)__per_cpu_start & ~PAGE_MASK);
	PCPU_SETUP_BUG_ON(!base_addr);
	PCPU_SETUP_BUG_ON((unsigned long)base_addr & ~PAGE_MASK);
	PCPU_SETUP_BUG_ON(ai->unit_size < size_sum);
	PCPU_SETUP_BUG_ON(ai->unit_size & ~PAGE_MASK);
	PCPU_SETUP_BUG_ON(ai->unit_size < PCPU_MIN_UNIT_SIZE);
	PCPU_SETUP_BUG_ON(ai->dyn_size < PERCPU_DYNAMIC_EARLY_SIZE);

	group_offsets = (unsigned long *)memblock_virt_alloc(ai->nr_groups * sizeof(group_offsets[0]), 0);
	group_sizes = (size_t *)memblock_virt_alloc(ai->nr_groups * sizeof(group_sizes[0]), 0);
	unit_map = (int *)memblock_virt_alloc(nr_cpu_ids * sizeof(unit_map[0]), 0);
	unit_off = (unsigned long *)memblock_virt_alloc(nr_cpu_ids * sizeof(unit_off[0]), 0);

	for (cpu = 0; cpu < nr_cpu_ids; cpu++)
		unit_map[cpu] = UINT_MAX;

	pcpu_low_unit_cpu = NR_CPUS;
	pcpu_high_unit_cpu = NR_CPUS;

	for (group = 0, unit = 0; group < ai->nr_groups; group++, unit += i) {
		const struct pcpu_group_info *gi = &ai->groups[group];

		group_offsets[group] = gi->base_offset;
		group_sizes[group] = gi->nr_units * ai->unit_size;

		for (i = 0; i < gi->nr_units; i++) {
			cpu = gi->cpu_map[i];
			if (cpu == NR_CPUS)
				continue;

			PCPU_SETUP_BUG_ON(cpu >= nr_cpu_ids);
			PCPU_SETUP_BUG_ON(!cpu_possible(cpu));
			PCPU_SETUP_BUG_ON(unit_map[cpu] != (int)UINT_MAX);

			unit_map[cpu] = unit + i;
			unit_off[cpu] = gi->base_offset + i * ai->unit_size;

			if (pcpu_low_unit_cpu == NR_CPUS || unit_off[cpu] < unit_off[pcpu_low_unit_cpu])
				pcpu_low_unit_cpu = cpu;
			if (pcpu_high_unit_cpu == NR_CPUS || unit_off[cpu] > unit_off[pcpu_high_unit_cpu])
				pcpu_high_unit_cpu = cpu;
		}
	}
	pcpu_nr_units = unit;

	for_each_possible_cpu(cpu)
		PCPU_SETUP_BUG_ON(unit_map[cpu] == (int)UINT_MAX);

#undef PCPU_SETUP_BUG_ON
	pcpu_dump_alloc_info(KERN_DEBUG, ai);

	pcpu_nr_groups = ai->nr_groups;
	pcpu_group_offsets = group_offsets;
	pcpu_group_sizes = group_sizes;
	pcpu_unit_map = unit_map;
	pcpu_unit_offsets = unit_off;

	pcpu_unit_pages = ai->unit_size >> PAGE_SHIFT;
	pcpu_unit_size = pcpu_unit_pages << PAGE_SHIFT;
	pcpu_atom_size = ai->atom_size;
	pcpu_chunk_struct_size = sizeof(struct pcpu_chunk) + BITS_TO_LONGS_I(pcpu_unit_pages) * sizeof(unsigned long);

	pcpu_nr_slots = __pcpu_size_to_slot(pcpu_unit_size) + 2;
	pcpu_slot = (struct list_head *)memblock_virt_alloc(pcpu_nr_slots * sizeof(pcpu_slot[0]), 0);
	for (i = 0; i < pcpu_nr_slots; i++)
		INIT_LIST_HEAD(&pcpu_slot[i]);

	// The static area (with the reserved area, if any) is one immutable, fully populated
	// chunk; the dynamic area is served by a second record over the same memory.
	schunk = (struct pcpu_chunk *)memblock_virt_alloc(pcpu_chunk_struct_size, 0);
	INIT_LIST_HEAD(&schunk->list);
	INIT_WORK(&schunk->map_extend_work, pcpu_map_extend_workfn);
	schunk->base_addr = base_addr;
	schunk->map = smap;
	schunk->map_alloc = ARRAY_SIZE(smap);
	schunk->immutable = true;
	for (i = 0; i < pcpu_unit_pages; i++)
		schunk->populated[i / BITS_PER_LONG] |= 1UL << (i % BITS_PER_LONG);
	schunk->nr_populated = pcpu_unit_pages;

	if (ai->reserved_size) {
		schunk->free_size = ai->reserved_size;
		pcpu_reserved_chunk = schunk;
		pcpu_reserved_chunk_limit = ai->static_size + ai->reserved_size;
	} else {
		schunk->free_size = dyn_size;
		dyn_size = 0;
	}
	schunk->contig_hint = schunk->free_size;

	schunk->map[0] = 1;
	schunk->map[1] = ai->static_size;
	schunk->map_used = 1;
	if (schunk->free_size)
		schunk->map[++schunk->map_used] = 1 | (ai->static_size + schunk->free_size);
	else
		schunk->map[1] |= 1;

	if (dyn_size) {
		dchunk = (struct pcpu_chunk *)memblock_virt_alloc(pcpu_chunk_struct_size, 0);
		INIT_LIST_HEAD(&dchunk->list);
		INIT_WORK(&dchunk->map_extend_work, pcpu_map_extend_workfn);
		dchunk->base_addr = base_addr;
		dchunk->map = dmap;
		dchunk->map_alloc = ARRAY_SIZE(dmap);
		dchunk->immutable = true;
		for (i = 0; i < pcpu_unit_pages; i++)
			dchunk->populated[i / BITS_PER_LONG] |= 1UL << (i % BITS_PER_LONG);
		dchunk->nr_populated = pcpu_unit_pages;

		dchunk->contig_hint = dchunk->free_size = dyn_size;
		dchunk->map[0] = 1;
		dchunk->map[1] = pcpu_reserved_chunk_limit;
		dchunk->map[2] = (pcpu_reserved_chunk_limit + dchunk->free_size) | 1;
		dchunk->map_used = 2;
	}

	pcpu_first_chunk = dchunk ? dchunk : schunk;
	pcpu_nr_empty_pop_pages = pcpu_count_occupied_pages(pcpu_first_chunk, 1);
	pcpu_chunk_relocate(pcpu_first_chunk, -1);

	pcpu_base_addr = base_addr;
	return 0;
}

static int __init percpu_alloc_setup(char *str)
{
	if (!str)
		return -EINVAL;
	if (!strcmp(str, "embed"))
		pcpu_chosen_fc = PCPU_FC_EMBED;
	else if (!strcmp(str, "page"))
		pcpu_chosen_fc = PCPU_FC_PAGE;
	else
		pr_warn("PERCPU: unknown allocator %s specified\n", str);
	return 0;
}
early_param("percpu_alloc", percpu_alloc_setup);

struct pcpu_alloc_info *__init pcpu_build_alloc_info(size_t reserved_size, size_t dyn_size,
						     size_t atom_size,
						     pcpu_fc_cpu_distance_fn_t cpu_distance_fn)
{
	static int group_map[NR_CPUS] __initdata;
	static int group_cnt[NR_CPUS] __initdata;
	const size_t static_size = __per_cpu_end - __per_cpu_start;
	int nr_groups = 1, nr_units = 0;
	size_t size_sum, min_unit_size, alloc_size;
	int upa, max_upa, best_upa;
	int last_allocs, group, unit;
	int cpu, tcpu;
	struct pcpu_alloc_info *ai;
	unsigned int *cpu_map;

	memset(group_map, 0, sizeof(group_map));
	memset(group_cnt, 0, sizeof(group_cnt));

	size_sum = PFN_ALIGN(static_size + reserved_size + max_t(size_t, dyn_size, PERCPU_DYNAMIC_EARLY_SIZE));
	dyn_size = size_sum - static_size - reserved_size;

	min_unit_size = max_t(size_t, size_sum, PCPU_MIN_UNIT_SIZE);

	alloc_size = roundup(min_unit_size, atom_size);
	upa = alloc_size / min_unit_size;
	while (alloc_size % upa || ((alloc_size / upa) & ~PAGE_MASK))
		upa--;
	max_upa = upa;

	for_each_possible_cpu(cpu) {
		group = 0;
	next_group:
		for_each_possible_cpu(tcpu) {
			if (cpu == tcpu)
				break;
			if (group_map[tcpu] == group && cpu_distance_fn &&
			    (cpu_distance_fn(cpu, tcpu) > LOCAL_DISTANCE ||
			     cpu_distance_fn(tcpu, cpu) > LOCAL_DISTANCE)) {
				group++;
				nr_groups = max(nr_groups, group + 1);
				goto next_group;
			}
		}
		group_map[cpu] = group;
		group_cnt[group]++;
	}

	last_allocs = INT_MAX;
	best_upa = 0;
	for (upa = max_upa; upa; upa--) {
		int allocs = 0, wasted = 0;

		if (alloc_size % upa || ((alloc_size / upa) & ~PAGE_MASK))
			continue;

		for (group = 0; group < nr_groups; group++) {
			int this_allocs = DIV_ROUND_UP(group_cnt[group], upa);
			allocs += this_allocs;
			wasted += this_allocs * upa - group_cnt[group];
		}

		// Wasting more than a third of the CPUs' units is not worth saving allocations.
		if (wasted > (int)num_possible_cpus() / 3)
			continue;
		if (allocs > last_allocs)
			break;
		last_allocs = allocs;
		best_upa = upa;
	}
	upa = best_upa;

	for (group = 0; group < nr_groups; group++)
		nr_units += roundup(group_cnt[group], upa);

	ai = pcpu_alloc_alloc_info(nr_groups, nr_units);
	if (!ai)
		return (struct pcpu_alloc_info *)ERR_PTR(-ENOMEM);
	cpu_map = ai->groups[0].cpu_map;

	for (group = 0; group < nr_groups; group++) {
		ai->groups[group].cpu_map = cpu_map;
		cpu_map += roundup(group_cnt[group], upa);
	}

	ai->static_size = static_size;
	ai->reserved_size = reserved_size;
	ai->dyn_size = dyn_size;
	ai->unit_size = alloc_size / upa;
	ai->atom_size = atom_size;
	ai->alloc_size = alloc_size;

	for (group = 0, unit = 0; group_cnt[group]; group++) {
		struct pcpu_group_info *gi = &ai->groups[group];

		gi->base_offset = unit * ai->unit_size;
		for_each_possible_cpu(cpu)
			if (group_map[cpu] == group)
				gi->cpu_map[gi->nr_units++] = cpu;
		gi->nr_units = roundup(gi->nr_units, upa);
		unit += gi->nr_units;
	}
	BUG_ON(unit != nr_units);

	return ai;
}

int __init pcpu_embed_first_chunk(size_t reserved_size, size_t dyn_size, size_t atom_size,
				  pcpu_fc_cpu_distance_fn_t cpu_distance_fn,
				  pcpu_fc_alloc_fn_t alloc_fn, pcpu_fc_free_fn_t free_fn)
{
	void *base = (void *)ULONG_MAX;
	void **areas = NULL;
	struct pcpu_alloc_info *ai;
	size_t size_sum, areas_size, max_distance;
	int group, i, rc;

	ai = pcpu_build_alloc_info(reserved_size, dyn_size, atom_size, cpu_distance_fn);
	if (IS_ERR(ai))
		return PTR_ERR(ai);

	size_sum = ai->static_size + ai->reserved_size + ai->dyn_size;
	areas_size = PFN_ALIGN(ai->nr_groups * sizeof(void *));

	areas = (void **)memblock_virt_alloc_nopanic(areas_size, 0);
	if (!areas) {
		rc = -ENOMEM;
		goto out_free;
	}

	for (group = 0; group < ai->nr_groups; group++) {
		struct pcpu_group_info *gi = &ai->groups[group];
		unsigned int cpu = NR_CPUS;
		void *ptr;

		for (i = 0; i < gi->nr_units && cpu == NR_CPUS; i++)
			cpu = gi->cpu_map[i];
		BUG_ON(cpu == NR_CPUS);

		ptr = alloc_fn(cpu, gi->nr_units * ai->unit_size, atom_size);
		if (!ptr) {
			rc = -ENOMEM;
			goto out_free_areas;
		}
		areas[group] = ptr;
		if (ptr < base)
			base = ptr;
	}

	for (group = 0; group < ai->nr_groups; group++) {
		struct pcpu_group_info *gi = &ai->groups[group];
		char *ptr = (char *)areas[group];

		for (i = 0; i < gi->nr_units; i++, ptr += ai->unit_size) {
			if (gi->cpu_map[i] == NR_CPUS) {
				free_fn(ptr, ai->unit_size);
				continue;
			}
			memcpy(ptr, __per_cpu_load, ai->static_size);
			free_fn(ptr + size_sum, ai->unit_size - size_sum);
		}
	}

	max_distance = 0;
	for (group = 0; group < ai->nr_groups; group++) {
		ai->groups[group].base_offset = (char *)areas[group] - (char *)base;
		max_distance = max_t(size_t, max_distance, ai->groups[group].base_offset);
	}
	max_distance += ai->unit_size;

	if (max_distance > ((VMALLOC_END - VMALLOC_START) / 4) * 3) {
		pr_warn("PERCPU: max_distance=0x%zx too large for vmalloc space 0x%lx\n",
			max_distance, VMALLOC_END - VMALLOC_START);
		// The caller falls back to the page-mapped chunk: give back what each unit kept.
		for (group = 0; group < ai->nr_groups; group++) {
			const struct pcpu_group_info *gi = &ai->groups[group];
			char *ptr = (char *)areas[group];

			for (i = 0; i < gi->nr_units; i++, ptr += ai->unit_size)
				if (gi->cpu_map[i] != NR_CPUS)
					free_fn(ptr, size_sum);
		}
		rc = -EINVAL;
		goto out_free;
	}

	pr_info("PERCPU: Embedded %zu pages/cpu @%p s%zu r%zu d%zu u%zu\n", PFN_DOWN(size_sum), base,
		ai->static_size, ai->reserved_size, ai->dyn_size, ai->unit_size);

	rc = pcpu_setup_first_chunk(ai, base);
	goto out_free;

out_free_areas:
	for (group = 0; group < ai->nr_groups; group++)
		if (areas[group])
			free_fn(areas[group], ai->groups[group].nr_units * ai->unit_size);
out_free:
	pcpu_free_alloc_info(ai);
	if (areas)
		memblock_free_early(__pa(areas), areas_size);
	return rc;
}

// Maps a unit's frames at its address in the first chunk's area; populate_pte_fn has made the
// page tables, so nothing is allocated here.
static int __init pcpu_map_unit_pages(unsigned long addr, const unsigned long *pfns, int nr_pages)
{
	for (int i = 0; i < nr_pages; i++, addr += PAGE_SIZE) {
		pgd_t *pgd = pgd_offset_k(addr);
		if (!pgd_present(*pgd))
			return -ENOMEM;
		pmd_t *pmd = pmd_offset(pud_offset(pgd, addr), addr);
		if (!pmd_present(*pmd) || pmd_large(*pmd))
			return -ENOMEM;
		set_pte(pte_offset_kernel(pmd, addr), pfn_pte(pfns[i], PAGE_KERNEL));
	}
	return 0;
}

// The first chunk from single pages, mapped unit after unit in an area of the vmalloc space:
// for when the units cannot be taken as large contiguous blocks, or their spread would not fit
// the vmalloc space (or when "percpu_alloc=page" asks for it).
int __init pcpu_page_first_chunk(size_t reserved_size, pcpu_fc_alloc_fn_t alloc_fn,
				 pcpu_fc_free_fn_t free_fn, pcpu_fc_populate_pte_fn_t populate_pte_fn)
{
	static struct vm_struct vm;
	static const char psize_str[] = "4K";
	static_assert(PAGE_SIZE == 4096);
	struct pcpu_alloc_info *ai;
	const unsigned int nr_cpus = num_possible_cpus();
	unsigned long *pfns;
	size_t pfns_size;
	int unit_pages, unit, i, j, rc;

	// This method is chosen when the vmalloc space is too small for the embedded chunk, and then
	// there is seldom room for a second chunk either: give the first one the dynamic room the
	// embedded chunk would have had, not only the early minimum.
	ai = pcpu_build_alloc_info(reserved_size, PERCPU_DYNAMIC_RESERVE, PAGE_SIZE, NULL);
	if (IS_ERR(ai))
		return PTR_ERR(ai);
	BUG_ON(ai->nr_groups != 1);
	BUG_ON(ai->groups[0].nr_units != (int)nr_cpus);

	unit_pages = ai->unit_size >> PAGE_SHIFT;
	vm.flags = VMAREA_ALLOC;
	vm.size = nr_cpus * ai->unit_size;
	if (vm.size > VMALLOC_END - VMALLOC_START) {
		rc = -EINVAL;
		goto out_free_ai;
	}

	pfns_size = PFN_ALIGN(unit_pages * nr_cpus * sizeof(pfns[0]));
	pfns = (unsigned long *)memblock_virt_alloc_nopanic(pfns_size, 0);
	if (!pfns) {
		rc = -ENOMEM;
		goto out_free_ai;
	}

	j = 0;
	for (unit = 0; unit < (int)nr_cpus; unit++) {
		unsigned int cpu = ai->groups[0].cpu_map[unit];

		for (i = 0; i < unit_pages; i++) {
			void *ptr = alloc_fn(cpu, PAGE_SIZE, PAGE_SIZE);
			if (!ptr) {
				pr_warn("PERCPU: failed to allocate %s page for cpu%u\n", psize_str, cpu);
				rc = -ENOMEM;
				goto out_free_pages;
			}
			pfns[j++] = __pa(ptr) >> PAGE_SHIFT;
		}
	}

	vm_area_register_early(&vm, PAGE_SIZE);

	for (unit = 0; unit < (int)nr_cpus; unit++) {
		unsigned long unit_addr = (unsigned long)vm.addr + unit * ai->unit_size;

		for (i = 0; i < unit_pages; i++)
			populate_pte_fn(unit_addr + (i << PAGE_SHIFT));
		// The tables are in place: mapping cannot fail short of a broken populate_pte_fn.
		rc = pcpu_map_unit_pages(unit_addr, &pfns[unit * unit_pages], unit_pages);
		if (rc < 0)
			panic("failed to map percpu area, err=%d\n", rc);
		memcpy((void *)unit_addr, __per_cpu_load, ai->static_size);
	}

	pr_info("PERCPU: %d %s pages/cpu @%p s%zu r%zu d%zu\n", unit_pages, psize_str, vm.addr,
		ai->static_size, ai->reserved_size, ai->dyn_size);

	rc = pcpu_setup_first_chunk(ai, vm.addr);
	goto out_free_pfns;

out_free_pages:
	while (--j >= 0)
		free_fn(__va(pfns[j] << PAGE_SHIFT), PAGE_SIZE);
out_free_pfns:
	memblock_free_early(__pa(pfns), pfns_size);
out_free_ai:
	pcpu_free_alloc_info(ai);
	return rc;
}

// Once the slab allocator runs, the first chunk's static maps are replaced by slab copies so
// that they can grow.
void __init percpu_init_late(void)
{
	struct pcpu_chunk *target_chunks[] = { pcpu_first_chunk, pcpu_reserved_chunk, NULL };
	struct pcpu_chunk *chunk;
	unsigned long flags;

	for (int i = 0; (chunk = target_chunks[i]); i++) {
		int *map;
		const size_t size = PERCPU_DYNAMIC_EARLY_SLOTS * sizeof(map[0]);

		map = (int *)kzalloc(size, GFP_KERNEL);
		BUG_ON(!map);

		spin_lock_irqsave(&pcpu_lock, flags);
		memcpy(map, chunk->map, size);
		chunk->map = map;
		spin_unlock_irqrestore(&pcpu_lock, flags);
	}
}
