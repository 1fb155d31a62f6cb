// The vmalloc space: kernel ranges contiguous in virtual memory only, between VMALLOC_BASE and
// VMALLOC_LIMIT. Every reserved range is a vmap_area, kept both in the address-ordered tree
// vmap_area_root and, in the same order, on vmap_area_list; a range that maps a vmalloc, vmap or
// I/O area carries its vm_struct. Freed ranges are unmapped at once but stay reserved (lazily
// freed) until enough have piled up to pay for one TLB flush over their union: until that flush
// no CPU may be handed the addresses again, since stale TLB entries may still translate them.
// Small vm_map_ram requests are served from per-CPU 64-page blocks.
//
// Locks: vmap_area_lock protects the tree, the list (writers; the purge and get_vmalloc_info
// read the list under RCU, so areas are freed after a grace period) and the search cache.
// The purge lock serialises purges. Each block has its lock, each CPU's block queue its lock,
// the block tree its lock. Order: purge lock -> vmap_block_tree_lock -> block lock -> queue
// lock; purge lock -> vmap_area_lock. init_mm.page_table_lock is taken alone.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/init.h>
#include <norvo/bug.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/log2.h>
#include <norvo/bitops.h>
#include <norvo/mm.h>
#include <norvo/gfp.h>
#include <norvo/slab.h>
#include <norvo/highmem.h>
#include <norvo/llist.h>
#include <norvo/radix-tree.h>
#include <norvo/rcupdate.h>
#include <norvo/workqueue.h>
#include <norvo/sched.h>
#include <norvo/percpu.h>
#include <norvo/cpumask.h>
#include <norvo/preempt.h>
#include <norvo/rcupdate.h>
#include <norvo/workqueue.h>
#include <norvo/sched.h>
#include <norvo/seq_buf.h>
#include <norvo/spinlock.h>
#include <norvo/vmalloc.h>
#include <asm/atomic.h>
#include <asm/pgtable.h>
#include <asm/pgalloc.h>
#include <asm/tlbflush.h>
#include "internal.h"

// I/O areas are aligned to their size, up to 2 MiB.
#define IOREMAP_MAX_ORDER 21

struct vm_struct *vmlist;
bool vmap_initialized;

static DEFINE_SPINLOCK(vmap_area_lock);
static LIST_HEAD(vmap_area_list);
static constinit struct rb_root vmap_area_root = { NULL };

// The search cache: the most recently allocated area, the largest hole seen below it, and the
// parameters of the search that found it. A request that could fit into a hole below the cached
// area (smaller, starting lower or less aligned) searches from the bottom again.
static struct rb_node *free_vmap_cache;
static unsigned long cached_hole_size;
static unsigned long cached_vstart;
static unsigned long cached_align;

// Pages in lazily freed ranges, plus what set_iounmap_nonlazy added on top of them
// (vmap_lazy_excess), which the next purge takes back.
static atomic_t vmap_lazy_nr = ATOMIC_INIT(0);
static atomic_t vmap_lazy_excess = ATOMIC_INIT(0);
// Where searches for per-CPU areas start: the highest end of a freed range in the space.
static unsigned long vmap_area_pcpu_hole;

static void purge_vmap_area_lazy(void);

// ---- page tables -------------------------------------------------------------------------------

static unsigned long vmalloc_pmd_addr_end(unsigned long addr, unsigned long end)
{
	unsigned long boundary = (addr + PMD_SIZE) & PMD_MASK;

	return boundary - 1 < end - 1 ? boundary : end;
}

// The kernel's middle-level table is shared by every address space and always present: the
// vmalloc space never needs a new top-level entry.
static pmd_t *vmalloc_pmd_offset(unsigned long addr)
{
	pgd_t *pgd = pgd_offset_k(addr);

	if (!pgd_present(*pgd))
		return NULL;
	return pmd_offset(pud_offset(pgd, addr), addr);
}

// A middle-level entry is a page table of the kernel's own or nothing; anything else (a large
// page, stray bits) does not belong in the vmalloc space and is dropped.
static bool pmd_none_or_clear_bad(pmd_t *pmd)
{
	if (pmd_none(*pmd))
		return true;
	if (((u64)pmd_val(*pmd) & PTE_FLAGS_MASK & ~_PAGE_USER) != _KERNPG_TABLE) {
		pmd_clear(pmd);
		return true;
	}
	return false;
}

static void vunmap_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end)
{
	pte_t *pte = pte_offset_kernel(pmd, addr);

	do {
		pte_t old = *pte;

		pte_clear(&init_mm, addr, pte);
		WARN_ON(!pte_none(old) && !pte_present(old));
	} while (pte++, addr += PAGE_SIZE, addr != end);
}

// Clears the entries of [addr, end); the TLB is the caller's business.
static void vunmap_page_range(unsigned long addr, unsigned long end)
{
	BUG_ON(addr >= end);
	do {
		unsigned long next = vmalloc_pmd_addr_end(addr, end);
		pmd_t *pmd = vmalloc_pmd_offset(addr);

		if (pmd && !pmd_none_or_clear_bad(pmd))
			vunmap_pte_range(pmd, addr, next);
		addr = next;
	} while (addr != end);
}

static int vmap_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, pgprot_t prot,
			  struct page **pages, int *nr)
{
	pte_t *pte = pte_alloc_kernel(pmd, addr);

	if (!pte)
		return -ENOMEM;
	do {
		struct page *page = pages[*nr];

		if (WARN_ON(!pte_none(*pte)))
			return -ENOMEM;
		if (WARN_ON(!page))
			return -ENOMEM;
		set_pte(pte, pfn_pte(page_to_pfn(page), prot));
		(*nr)++;
	} while (pte++, addr += PAGE_SIZE, addr != end);
	return 0;
}

// Maps pages over [start, end): the number of pages mapped, or a negative error. New entries
// need no TLB flush: nothing can have cached a translation of an empty entry.
static int vmap_page_range_noflush(unsigned long start, unsigned long end, pgprot_t prot,
				   struct page **pages)
{
	unsigned long addr = start;
	int nr = 0;

	BUG_ON(addr >= end);
	do {
		unsigned long next = vmalloc_pmd_addr_end(addr, end);
		pmd_t *pmd = vmalloc_pmd_offset(addr);
		int err;

		if (!pmd)
			return -ENOMEM;
		err = vmap_pte_range(pmd, addr, next, prot, pages, &nr);
		if (err)
			return err;
		addr = next;
	} while (addr != end);
	return nr;
}

int map_kernel_range_noflush(unsigned long addr, unsigned long size, pgprot_t prot,
			     struct page **pages)
{
	return vmap_page_range_noflush(addr, addr + size, prot, pages);
}

void unmap_kernel_range_noflush(unsigned long addr, unsigned long size)
{
	vunmap_page_range(addr, addr + size);
}

void unmap_kernel_range(unsigned long addr, unsigned long size)
{
	unsigned long end = addr + size;

	vunmap_page_range(addr, end);
	flush_tlb_kernel_range(addr, end);
}

unsigned long vmalloc_to_pfn(const void *vmalloc_addr)
{
	unsigned long addr = (unsigned long)vmalloc_addr;
	pmd_t *pmd = vmalloc_pmd_offset(addr);

	if (!pmd || !pmd_present(*pmd) || pmd_large(*pmd))
		return 0;
	pte_t pte = *pte_offset_kernel(pmd, addr);
	if (!pte_present(pte))
		return 0;
	return pte_pfn(pte);
}

struct page *vmalloc_to_page(const void *vmalloc_addr)
{
	unsigned long pfn = vmalloc_to_pfn(vmalloc_addr);

	return pfn ? pfn_to_page(pfn) : NULL;
}

// ---- address ranges ----------------------------------------------------------------------------

static struct vmap_area *node_to_va(struct rb_node *n)
{
	return n ? rb_entry(n, struct vmap_area, rb_node) : NULL;
}

static struct vmap_area *__find_vmap_area(unsigned long addr)
{
	struct rb_node *n = vmap_area_root.rb_node;

	while (n) {
		struct vmap_area *va = rb_entry(n, struct vmap_area, rb_node);

		if (addr < va->va_start)
			n = n->rb_left;
		else if (addr >= va->va_end)
			n = n->rb_right;
		else
			return va;
	}
	return NULL;
}

static struct vmap_area *find_vmap_area(unsigned long addr)
{
	struct vmap_area *va;

	spin_lock(&vmap_area_lock);
	va = __find_vmap_area(addr);
	spin_unlock(&vmap_area_lock);
	return va;
}

// Links va into the tree and, right after its tree predecessor, into the list. Ranges never
// overlap: one that does is a broken caller.
static void __insert_vmap_area(struct vmap_area *va)
{
	struct rb_node **p = &vmap_area_root.rb_node;
	struct rb_node *parent = NULL;

	while (*p) {
		struct vmap_area *tmp = rb_entry(*p, struct vmap_area, rb_node);

		parent = *p;
		if (va->va_end <= tmp->va_start)
			p = &(*p)->rb_left;
		else if (va->va_start >= tmp->va_end)
			p = &(*p)->rb_right;
		else
			BUG();
	}
	rb_link_node(&va->rb_node, parent, p);
	rb_insert_color(&va->rb_node, &vmap_area_root);

	struct rb_node *prev = rb_prev(&va->rb_node);
	struct list_head *after = prev ? &node_to_va(prev)->list : &vmap_area_list;
	__list_add_rcu(&va->list, after, after->next);
}

static struct vmap_area *alloc_vmap_area(unsigned long size, unsigned long align,
					 unsigned long vstart, unsigned long vend, int node,
					 gfp_t gfp_mask)
{
	struct vmap_area *va, *first;
	unsigned long addr;
	bool purged = false;

	BUG_ON(!size);
	BUG_ON(offset_in_page(size));
	BUG_ON(!is_power_of_2(align));

	va = (struct vmap_area *)kmalloc_node(sizeof(*va), gfp_mask & GFP_RECLAIM_MASK, node);
	if (unlikely(!va))
		return (struct vmap_area *)ERR_PTR(-ENOMEM);

retry:
	spin_lock(&vmap_area_lock);
	if (!free_vmap_cache || size < cached_hole_size || vstart < cached_vstart ||
	    align < cached_align) {
		cached_hole_size = 0;
		free_vmap_cache = NULL;
	}
	cached_vstart = vstart;
	cached_align = align;

	first = NULL;
	if (free_vmap_cache) {
		first = rb_entry(free_vmap_cache, struct vmap_area, rb_node);
		addr = ALIGN(first->va_end, align);
		if (addr < vstart) {
			cached_hole_size = 0;
			free_vmap_cache = NULL;
			first = NULL;
		} else if (addr + size < addr) {
			goto overflow;
		}
	}
	if (!free_vmap_cache) {
		struct rb_node *n = vmap_area_root.rb_node;

		addr = ALIGN(vstart, align);
		if (addr + size < addr)
			goto overflow;
		// The lowest area ending at or above addr; one that contains addr ends the descent.
		while (n) {
			struct vmap_area *tmp = rb_entry(n, struct vmap_area, rb_node);

			if (tmp->va_end >= addr) {
				first = tmp;
				if (tmp->va_start <= addr)
					break;
				n = n->rb_left;
			} else {
				n = n->rb_right;
			}
		}
	}

	// Climb over the areas in the way, noting the largest hole passed below the result.
	while (first && addr + size > first->va_start && addr + size <= vend) {
		if (addr + cached_hole_size < first->va_start)
			cached_hole_size = first->va_start - addr;
		addr = ALIGN(first->va_end, align);
		if (addr + size < addr)
			goto overflow;
		if (list_is_last(&first->list, &vmap_area_list))
			break;
		first = list_next_entry(first, list);
	}

	if (addr + size > vend)
		goto overflow;

	va->va_start = addr;
	va->va_end = addr + size;
	va->flags = 0;
	__insert_vmap_area(va);
	free_vmap_cache = &va->rb_node;
	spin_unlock(&vmap_area_lock);
	return va;

overflow:
	spin_unlock(&vmap_area_lock);
	if (!purged) {
		purge_vmap_area_lazy();
		purged = true;
		goto retry;
	}
	pr_warn_ratelimited("vmap allocation for size %lu failed: use vmalloc=<size> to increase size.\n",
			    size);
	kfree(va);
	return (struct vmap_area *)ERR_PTR(-EBUSY);
}

static void vmap_area_free_rcu(struct callback_head *head)
{
	kfree(container_of(head, struct vmap_area, callback_head));
}

static void __free_vmap_area(struct vmap_area *va)
{
	BUG_ON(RB_EMPTY_NODE(&va->rb_node));

	if (free_vmap_cache) {
		if (va->va_end < cached_vstart) {
			free_vmap_cache = NULL;
		} else {
			struct vmap_area *cache = rb_entry(free_vmap_cache, struct vmap_area, rb_node);

			if (va->va_start <= cache->va_start)
				free_vmap_cache = rb_prev(&va->rb_node);
		}
	}
	rb_erase(&va->rb_node, &vmap_area_root);
	RB_CLEAR_NODE(&va->rb_node);
	// Unlinked without poisoning: a reader under RCU may still be standing on it.
	__list_del_entry(&va->list);

	if (va->va_end > VMALLOC_BASE && va->va_end <= VMALLOC_LIMIT)
		vmap_area_pcpu_hole = max(vmap_area_pcpu_hole, va->va_end);

	call_rcu(&va->callback_head, vmap_area_free_rcu);
}

// ---- lazy freeing and the purge ----------------------------------------------------------------

// 32 MiB of lazily freed space per step of the CPU count's bit length: one flush pays for more
// when more CPUs would have to be interrupted for it.
static unsigned long lazy_max_pages(void)
{
	unsigned int log = fls((int)num_online_cpus());

	return log * (32UL * 1024 * 1024 / PAGE_SIZE);
}

// Only the next lazy free is to purge at once: the count is raised over the limit, and the
// purge takes the raise back with the pages it releases, so that laziness returns after it.
void set_iounmap_nonlazy(void)
{
	int limit = (int)lazy_max_pages() + 1;

	atomic_add(limit - atomic_xchg(&vmap_lazy_nr, limit), &vmap_lazy_excess);
}

static DEFINE_SPINLOCK(vmap_purge_lock);

// ---- per-CPU blocks for vm_map_ram -------------------------------------------------------------

#define VMAP_BBMAP_BITS 64UL
#define VMAP_BLOCK_SIZE (VMAP_BBMAP_BITS * PAGE_SIZE)
static_assert(VMAP_BLOCK_SIZE == 256 * 1024);
static_assert(VMAP_MAX_ALLOC <= VMAP_BBMAP_BITS / 2);

struct vmap_block_queue {
	spinlock_t lock;
	struct list_head free;	// this CPU's blocks with pages left to hand out
};

struct vmap_block {
	spinlock_t lock;
	struct vmap_area *va;
	unsigned long free;		// pages not handed out yet, the top ones of the block
	unsigned long dirty;		// pages handed back
	unsigned long dirty_min, dirty_max;	// handed back and not flushed; empty: 64, 0
	struct list_head free_list;
	struct callback_head callback_head;
	struct list_head purge;
};

static DEFINE_PER_CPU(struct vmap_block_queue, vmap_block_queue);

static DEFINE_SPINLOCK(vmap_block_tree_lock);
// Block index -> block; nodes come from the per-CPU preloads, since the lock is a spinlock.
static RADIX_TREE(vmap_block_tree, GFP_ATOMIC);

// Blocks are aligned to their size, so a block's index follows from any address inside it.
static unsigned long addr_to_vb_idx(unsigned long addr)
{
	addr -= VMALLOC_BASE & ~(VMAP_BLOCK_SIZE - 1);
	return addr / VMAP_BLOCK_SIZE;
}

static unsigned long vb_idx(const struct vmap_block *vb)
{
	return addr_to_vb_idx(vb->va->va_start);
}

static void free_vmap_area_noflush(struct vmap_area *va);

static void *new_vmap_block(unsigned int order, gfp_t gfp_mask)
{
	struct vmap_block_queue *vbq;
	struct vmap_block *vb;
	struct vmap_area *va;
	int err;

	vb = (struct vmap_block *)kmalloc(sizeof(*vb), gfp_mask & GFP_RECLAIM_MASK);
	if (unlikely(!vb))
		return ERR_PTR(-ENOMEM);

	va = alloc_vmap_area(VMAP_BLOCK_SIZE, VMAP_BLOCK_SIZE, VMALLOC_BASE, VMALLOC_LIMIT,
			     NUMA_NO_NODE, gfp_mask);
	if (IS_ERR(va)) {
		kfree(vb);
		return ERR_CAST(va);
	}

	err = radix_tree_preload(gfp_mask);
	if (unlikely(err)) {
		kfree(vb);
		free_vmap_area_noflush(va);
		return ERR_PTR(err);
	}

	spin_lock_init(&vb->lock);
	vb->va = va;
	vb->free = VMAP_BBMAP_BITS - (1UL << order);
	vb->dirty = 0;
	vb->dirty_min = VMAP_BBMAP_BITS;
	vb->dirty_max = 0;
	INIT_LIST_HEAD(&vb->free_list);

	spin_lock(&vmap_block_tree_lock);
	err = radix_tree_insert(&vmap_block_tree, vb_idx(vb), vb);
	spin_unlock(&vmap_block_tree_lock);
	BUG_ON(err);
	radix_tree_preload_end();

	preempt_disable();
	vbq = this_cpu_ptr(&vmap_block_queue);
	spin_lock(&vbq->lock);
	__list_add_rcu(&vb->free_list, vbq->free.prev, &vbq->free);
	spin_unlock(&vbq->lock);
	preempt_enable();

	return (void *)va->va_start;
}

static void vmap_block_free_rcu(struct callback_head *head)
{
	kfree(container_of(head, struct vmap_block, callback_head));
}

static void free_vmap_block(struct vmap_block *vb)
{
	struct vmap_block *tmp;

	spin_lock(&vmap_block_tree_lock);
	tmp = (struct vmap_block *)radix_tree_delete(&vmap_block_tree, vb_idx(vb));
	spin_unlock(&vmap_block_tree_lock);
	BUG_ON(tmp != vb);

	free_vmap_area_noflush(vb->va);
	call_rcu(&vb->callback_head, vmap_block_free_rcu);
}

// A block with nothing in use (every page free or handed back) but some pages handed back
// unflushed can never be freed by its last vb_free: it is given up whole, so that the purge
// flushes and releases its range.
static bool vmap_block_fragmented(const struct vmap_block *vb)
{
	return vb->free + vb->dirty == VMAP_BBMAP_BITS && vb->dirty != VMAP_BBMAP_BITS;
}

static void purge_fragmented_blocks(int cpu)
{
	struct vmap_block_queue *vbq = &per_cpu(vmap_block_queue, cpu);
	struct vmap_block *vb, *n_vb;
	LIST_HEAD(purge);

	rcu_read_lock();
	list_for_each_entry(vb, &vbq->free, free_list) {
		if (!vmap_block_fragmented(vb))
			continue;
		spin_lock(&vb->lock);
		if (vmap_block_fragmented(vb)) {
			vb->free = 0;
			vb->dirty = VMAP_BBMAP_BITS;
			vb->dirty_min = 0;
			vb->dirty_max = VMAP_BBMAP_BITS;
			spin_lock(&vbq->lock);
			__list_del_entry(&vb->free_list);
			spin_unlock(&vbq->lock);
			spin_unlock(&vb->lock);
			list_add_tail(&vb->purge, &purge);
		} else {
			spin_unlock(&vb->lock);
		}
	}
	rcu_read_unlock();

	list_for_each_entry_safe(vb, n_vb, &purge, purge) {
		list_del(&vb->purge);
		free_vmap_block(vb);
	}
}

static void purge_fragmented_blocks_allcpus(void)
{
	int cpu;

	for_each_possible_cpu(cpu)
		purge_fragmented_blocks(cpu);
}

static void *vb_alloc(unsigned long size, gfp_t gfp_mask)
{
	struct vmap_block_queue *vbq;
	struct vmap_block *vb;
	void *vaddr = NULL;
	unsigned int order;

	BUG_ON(offset_in_page(size));
	BUG_ON(size > PAGE_SIZE * VMAP_MAX_ALLOC);
	if (WARN_ON(size == 0))
		return NULL;
	order = order_base_2(size >> PAGE_SHIFT);

	rcu_read_lock();
	vbq = this_cpu_ptr(&vmap_block_queue);
	list_for_each_entry(vb, &vbq->free, free_list) {
		spin_lock(&vb->lock);
		if (vb->free < (1UL << order)) {
			spin_unlock(&vb->lock);
			continue;
		}
		vaddr = (void *)(vb->va->va_start + ((VMAP_BBMAP_BITS - vb->free) << PAGE_SHIFT));
		vb->free -= 1UL << order;
		if (vb->free == 0) {
			spin_lock(&vbq->lock);
			__list_del_entry(&vb->free_list);
			spin_unlock(&vbq->lock);
		}
		spin_unlock(&vb->lock);
		break;
	}
	rcu_read_unlock();

	if (!vaddr)
		vaddr = new_vmap_block(order, gfp_mask);
	return vaddr;
}

static void vb_free(const void *addr, unsigned long size)
{
	unsigned long offset;
	struct vmap_block *vb;
	unsigned int order;

	BUG_ON(offset_in_page(size));
	BUG_ON(size > PAGE_SIZE * VMAP_MAX_ALLOC);
	order = order_base_2(size >> PAGE_SHIFT);
	offset = ((unsigned long)addr & (VMAP_BLOCK_SIZE - 1)) >> PAGE_SHIFT;

	spin_lock(&vmap_block_tree_lock);
	vb = (struct vmap_block *)radix_tree_lookup(&vmap_block_tree,
						    addr_to_vb_idx((unsigned long)addr));
	spin_unlock(&vmap_block_tree_lock);
	BUG_ON(!vb);

	vunmap_page_range((unsigned long)addr, (unsigned long)addr + size);

	spin_lock(&vb->lock);
	vb->dirty_min = min(vb->dirty_min, offset);
	vb->dirty_max = max(vb->dirty_max, offset + (1UL << order));
	vb->dirty += 1UL << order;
	if (vb->dirty == VMAP_BBMAP_BITS) {
		BUG_ON(vb->free);
		spin_unlock(&vb->lock);
		free_vmap_block(vb);
	} else {
		spin_unlock(&vb->lock);
	}
}

// ---- the purge ---------------------------------------------------------------------------------

// Flushes the TLBs over the union of every lazily freed range (widening [*start, *end)) and
// releases those ranges. Without sync or force_flush it only tries, and gives up when another
// purge runs: that one will do the work.
static void __purge_vmap_area_lazy(unsigned long *start, unsigned long *end, bool sync,
				   bool force_flush)
{
	LIST_HEAD(valist);
	struct vmap_area *va, *n_va;
	long nr = 0;
	int nr_excess;

	if (!sync && !force_flush) {
		if (!spin_trylock(&vmap_purge_lock))
			return;
	} else {
		spin_lock(&vmap_purge_lock);
	}

	if (sync)
		purge_fragmented_blocks_allcpus();

	rcu_read_lock();
	list_for_each_entry(va, &vmap_area_list, list) {
		if (va->flags & VA_LAZY_FREE) {
			*start = min(*start, va->va_start);
			*end = max(*end, va->va_end);
			nr += (va->va_end - va->va_start) >> PAGE_SHIFT;
			list_add_tail(&va->purge_list, &valist);
			va->flags |= VA_LAZY_FREEING;
			va->flags &= ~VA_LAZY_FREE;
		}
	}
	rcu_read_unlock();

	nr_excess = atomic_xchg(&vmap_lazy_excess, 0);
	if (nr || nr_excess)
		atomic_sub((int)nr + nr_excess, &vmap_lazy_nr);
	if (nr || force_flush)
		flush_tlb_kernel_range(*start, *end);
	if (nr) {
		spin_lock(&vmap_area_lock);
		list_for_each_entry_safe(va, n_va, &valist, purge_list)
			__free_vmap_area(va);
		spin_unlock(&vmap_area_lock);
	}
	spin_unlock(&vmap_purge_lock);
}

static void try_purge_vmap_area_lazy(void)
{
	unsigned long start = ULONG_MAX, end = 0;

	__purge_vmap_area_lazy(&start, &end, false, false);
}

static void purge_vmap_area_lazy(void)
{
	unsigned long start = ULONG_MAX, end = 0;

	__purge_vmap_area_lazy(&start, &end, true, false);
}

// The range is unmapped; it stays reserved until a purge has flushed it.
static void free_vmap_area_noflush(struct vmap_area *va)
{
	va->flags |= VA_LAZY_FREE;
	atomic_add((int)((va->va_end - va->va_start) >> PAGE_SHIFT), &vmap_lazy_nr);
	if (unlikely((unsigned long)atomic_read(&vmap_lazy_nr) > lazy_max_pages()))
		try_purge_vmap_area_lazy();
}

static void free_unmap_vmap_area(struct vmap_area *va)
{
	vunmap_page_range(va->va_start, va->va_end);
	free_vmap_area_noflush(va);
}

// Flushes every alias left by lazy unmapping: the lazily freed ranges, and the pages handed
// back to vm_map_ram blocks. Every block counts, the full ones (which are on no queue) too.
void vm_unmap_aliases(void)
{
	unsigned long start = ULONG_MAX, end = 0;
	bool flush = false;

	if (unlikely(!vmap_initialized))
		return;

	struct radix_tree_iter iter;
	void **slot;

	spin_lock(&vmap_block_tree_lock);
	radix_tree_for_each_slot(slot, &vmap_block_tree, &iter, 0) {
		struct vmap_block *vb = (struct vmap_block *)radix_tree_deref_slot(slot);

		spin_lock(&vb->lock);
		if (vb->dirty) {
			unsigned long va_start = vb->va->va_start;

			start = min(start, va_start + (vb->dirty_min << PAGE_SHIFT));
			end = max(end, va_start + (vb->dirty_max << PAGE_SHIFT));
			flush = true;
		}
		spin_unlock(&vb->lock);
	}
	spin_unlock(&vmap_block_tree_lock);

	__purge_vmap_area_lazy(&start, &end, true, flush);
}

// ---- small temporary mappings ------------------------------------------------------------------

void vm_unmap_ram(const void *mem, unsigned int count)
{
	unsigned long size = (unsigned long)count << PAGE_SHIFT;
	unsigned long addr = (unsigned long)mem;
	struct vmap_area *va;

	BUG_ON(!addr);
	BUG_ON(addr < VMALLOC_BASE);
	BUG_ON(addr > VMALLOC_LIMIT);
	BUG_ON(offset_in_page(addr));

	if (likely(count <= VMAP_MAX_ALLOC)) {
		vb_free(mem, size);
		return;
	}
	va = find_vmap_area(addr);
	BUG_ON(!va);
	free_unmap_vmap_area(va);
}

void *vm_map_ram(struct page **pages, unsigned int count, int node, pgprot_t prot)
{
	unsigned long size = (unsigned long)count << PAGE_SHIFT;
	unsigned long addr;
	void *mem;

	if (likely(count <= VMAP_MAX_ALLOC)) {
		mem = vb_alloc(size, GFP_KERNEL);
		if (IS_ERR_OR_NULL(mem))
			return NULL;
		addr = (unsigned long)mem;
	} else {
		struct vmap_area *va;

		if (count > totalram_pages)
			return NULL;
		va = alloc_vmap_area(size, PAGE_SIZE, VMALLOC_BASE, VMALLOC_LIMIT, node, GFP_KERNEL);
		if (IS_ERR(va))
			return NULL;
		addr = va->va_start;
		mem = (void *)addr;
	}
	if (vmap_page_range_noflush(addr, addr + size, prot, pages) < 0) {
		vm_unmap_ram(mem, count);
		return NULL;
	}
	return mem;
}

// ---- areas: reservation and release ------------------------------------------------------------

// The mapped part: an area's size less its guard page.
static unsigned long get_vm_area_size(const struct vm_struct *area)
{
	return area->size - (area->flags & VMAREA_NO_GUARD ? 0 : PAGE_SIZE);
}

static void setup_vmalloc_vm(struct vm_struct *vm, struct vmap_area *va, unsigned long flags,
			     const void *caller)
{
	spin_lock(&vmap_area_lock);
	vm->flags = flags;
	vm->addr = (void *)va->va_start;
	vm->size = va->va_end - va->va_start;
	vm->caller = caller;
	va->vm = vm;
	va->flags |= VA_HAS_VM;
	spin_unlock(&vmap_area_lock);
}

// Until vmalloc has filled it, an area is marked uninitialised; the mark is cleared only after
// every store that filled it.
static void clear_vm_uninitialized_flag(struct vm_struct *vm)
{
	smp_wmb();
	vm->flags &= ~VMAREA_UNINITIALIZED;
}

static struct vm_struct *__get_vm_area_node(unsigned long size, unsigned long align,
					    unsigned long flags, unsigned long start,
					    unsigned long end, int node, gfp_t gfp_mask,
					    const void *caller)
{
	struct vm_struct *area;
	struct vmap_area *va;

	BUG_ON(in_interrupt());
	if (flags & VMAREA_IOREMAP)
		align = 1UL << clamp_t(int, (int)fls_long(size), PAGE_SHIFT, IOREMAP_MAX_ORDER);

	size = PAGE_ALIGN(size);
	if (unlikely(!size))
		return NULL;
	if (!(flags & VMAREA_NO_GUARD)) {
		if (size + PAGE_SIZE < size)
			return NULL;
		size += PAGE_SIZE;
	}

	area = (struct vm_struct *)kzalloc_node(sizeof(*area), gfp_mask & GFP_RECLAIM_MASK, node);
	if (unlikely(!area))
		return NULL;

	va = alloc_vmap_area(size, align, start, end, node, gfp_mask);
	if (IS_ERR(va)) {
		kfree(area);
		return NULL;
	}
	setup_vmalloc_vm(area, va, flags, caller);
	return area;
}

struct vm_struct *__get_vm_area_caller(unsigned long size, unsigned long flags,
				       unsigned long start, unsigned long end, const void *caller)
{
	return __get_vm_area_node(size, 1, flags, start, end, NUMA_NO_NODE, GFP_KERNEL, caller);
}

struct vm_struct *__get_vm_area(unsigned long size, unsigned long flags, unsigned long start,
				unsigned long end)
{
	return __get_vm_area_node(size, 1, flags, start, end, NUMA_NO_NODE, GFP_KERNEL,
				  __builtin_return_address(0));
}

struct vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags, const void *caller)
{
	return __get_vm_area_node(size, 1, flags, VMALLOC_BASE, VMALLOC_LIMIT, NUMA_NO_NODE,
				  GFP_KERNEL, caller);
}

struct vm_struct *get_vm_area(unsigned long size, unsigned long flags)
{
	return get_vm_area_caller(size, flags, __builtin_return_address(0));
}

struct vm_struct *find_vm_area(const void *addr)
{
	struct vmap_area *va = find_vmap_area((unsigned long)addr);

	return va && (va->flags & VA_HAS_VM) ? va->vm : NULL;
}

// Unmaps the area that starts at addr and frees its range lazily; the descriptor is the
// caller's, with size reduced to the part that was mapped. An address inside an area is not its
// name: taking the area away from under its owner would be worse than the refusal. The area is
// detached under the lock, so that of two racing removals only one gets it.
struct vm_struct *remove_vm_area(const void *addr)
{
	struct vm_struct *vm = NULL;
	struct vmap_area *va;

	spin_lock(&vmap_area_lock);
	va = __find_vmap_area((unsigned long)addr);
	if (va && va->va_start == (unsigned long)addr && (va->flags & VA_HAS_VM)) {
		vm = va->vm;
		va->vm = NULL;
		va->flags &= ~VA_HAS_VM;
	}
	spin_unlock(&vmap_area_lock);
	if (!vm)
		return NULL;

	free_unmap_vmap_area(va);
	vm->size = get_vm_area_size(vm);
	return vm;
}

void free_vm_area(struct vm_struct *area)
{
	struct vm_struct *ret = remove_vm_area(area->addr);

	BUG_ON(ret != area);
	kfree(area);
}

int map_vm_area(struct vm_struct *area, pgprot_t prot, struct page **pages)
{
	unsigned long addr = (unsigned long)area->addr;
	int err = vmap_page_range_noflush(addr, addr + get_vm_area_size(area), prot, pages);

	return err > 0 ? 0 : err;
}

// ---- deferred frees ----------------------------------------------------------------------------

// vfree from interrupt context: the area's first word links it into this CPU's list until the
// list's work item frees it.
struct vfree_deferred {
	struct llist_head list;
	struct work_struct wq;
};
static DEFINE_PER_CPU(struct vfree_deferred, vfree_deferred);

static void __vunmap(const void *addr, bool deallocate_pages);

static void free_work(struct work_struct *w)
{
	struct vfree_deferred *p = container_of(w, struct vfree_deferred, wq);
	struct llist_node *t = llist_del_all(&p->list);

	while (t) {
		struct llist_node *next = t->next;

		__vunmap(t, true);
		t = next;
	}
}

static void __vunmap(const void *addr, bool deallocate_pages)
{
	struct vm_struct *area;

	if (!addr)
		return;
	if (WARN(offset_in_page(addr), "Trying to vfree() bad address (%p)\n", addr))
		return;

	area = remove_vm_area(addr);
	if (unlikely(!area)) {
		WARN(1, KERN_ERR "Trying to vfree() nonexistent vm area (%p)\n", addr);
		return;
	}

	if (deallocate_pages) {
		for (unsigned int i = 0; i < area->nr_pages; i++) {
			struct page *page = area->pages[i];

			BUG_ON(!page);
			__free_page(page);
		}
		if (area->flags & VMAREA_VPAGES)
			vfree(area->pages);
		else
			kfree(area->pages);
	}
	kfree(area);
}

void vfree(const void *addr)
{
	BUG_ON(in_nmi());
	if (!addr)
		return;
	if (unlikely(in_interrupt())) {
		struct vfree_deferred *p = this_cpu_ptr(&vfree_deferred);

		if (llist_add((struct llist_node *)addr, &p->list))
			schedule_work(&p->wq);
		return;
	}
	__vunmap(addr, true);
}

void vunmap(const void *addr)
{
	BUG_ON(in_interrupt());
	cond_resched();
	if (addr)
		__vunmap(addr, false);
}

void *vmap(struct page **pages, unsigned int count, unsigned long flags, pgprot_t prot)
{
	struct vm_struct *area;

	cond_resched();
	if (count > totalram_pages || count > (ULONG_MAX >> PAGE_SHIFT))
		return NULL;

	area = get_vm_area_caller((unsigned long)count << PAGE_SHIFT, flags,
				  __builtin_return_address(0));
	if (!area)
		return NULL;
	if (map_vm_area(area, prot, pages)) {
		vunmap(area->addr);
		return NULL;
	}
	return area->addr;
}

// ---- vmalloc -----------------------------------------------------------------------------------

static void *__vmalloc_node(unsigned long size, unsigned long align, gfp_t gfp_mask,
			    pgprot_t prot, int node, const void *caller);

static void *__vmalloc_area_node(struct vm_struct *area, gfp_t gfp_mask, pgprot_t prot, int node)
{
	const gfp_t nested_gfp = (gfp_mask & GFP_RECLAIM_MASK) | __GFP_ZERO;
	const gfp_t alloc_mask = gfp_mask | __GFP_NOWARN;
	unsigned int nr_pages = get_vm_area_size(area) >> PAGE_SHIFT;
	unsigned long array_size = (unsigned long)nr_pages * sizeof(struct page *);
	struct page **pages;

	area->nr_pages = nr_pages;
	// A large page array is itself vmalloc'ed; each level is 1024 times smaller than the last.
	if (array_size > PAGE_SIZE) {
		pages = (struct page **)__vmalloc_node(array_size, 1, nested_gfp | __GFP_HIGHMEM,
						       PAGE_KERNEL, node, area->caller);
		area->flags |= VMAREA_VPAGES;
	} else {
		pages = (struct page **)kmalloc_node(array_size, nested_gfp, node);
	}
	area->pages = pages;
	if (!area->pages) {
		remove_vm_area(area->addr);
		kfree(area);
		return NULL;
	}

	for (unsigned int i = 0; i < area->nr_pages; i++) {
		struct page *page = alloc_pages_node(node, alloc_mask, 0);

		if (unlikely(!page)) {
			area->nr_pages = i;
			goto fail;
		}
		area->pages[i] = page;
		if (gfp_mask & __GFP_WAIT)
			cond_resched();
	}

	if (map_vm_area(area, prot, pages))
		goto fail;
	return area->addr;

fail:
	warn_alloc_failed(gfp_mask, 0, "vmalloc: allocation failure, allocated %ld of %ld bytes\n",
			  (long)(area->nr_pages * PAGE_SIZE), (long)area->size);
	vfree(area->addr);
	return NULL;
}

void *__vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start,
			   unsigned long end, gfp_t gfp_mask, pgprot_t prot, unsigned long vm_flags,
			   int node, const void *caller)
{
	unsigned long real_size = size;
	struct vm_struct *area;
	void *addr;

	size = PAGE_ALIGN(size);
	if (!size || (size >> PAGE_SHIFT) > totalram_pages)
		goto fail;

	area = __get_vm_area_node(size, align, VMAREA_ALLOC | VMAREA_UNINITIALIZED | vm_flags,
				  start, end, node, gfp_mask, caller);
	if (!area)
		goto fail;

	addr = __vmalloc_area_node(area, gfp_mask, prot, node);
	if (!addr)
		return NULL;
	clear_vm_uninitialized_flag(area);
	return addr;

fail:
	warn_alloc_failed(gfp_mask, 0, "vmalloc: allocation failure: %lu bytes\n", real_size);
	return NULL;
}

static void *__vmalloc_node(unsigned long size, unsigned long align, gfp_t gfp_mask,
			    pgprot_t prot, int node, const void *caller)
{
	return __vmalloc_node_range(size, align, VMALLOC_BASE, VMALLOC_LIMIT, gfp_mask, prot, 0,
				    node, caller);
}

void *__vmalloc(unsigned long size, gfp_t gfp_mask, pgprot_t prot)
{
	return __vmalloc_node(size, 1, gfp_mask, prot, NUMA_NO_NODE, __builtin_return_address(0));
}

void *vmalloc(unsigned long size)
{
	return __vmalloc_node(size, 1, GFP_KERNEL | __GFP_HIGHMEM, PAGE_KERNEL, NUMA_NO_NODE,
			      __builtin_return_address(0));
}

void *vzalloc(unsigned long size)
{
	return __vmalloc_node(size, 1, GFP_KERNEL | __GFP_HIGHMEM | __GFP_ZERO, PAGE_KERNEL,
			      NUMA_NO_NODE, __builtin_return_address(0));
}

void *vmalloc_node(unsigned long size, int node)
{
	return __vmalloc_node(size, 1, GFP_KERNEL | __GFP_HIGHMEM, PAGE_KERNEL, node,
			      __builtin_return_address(0));
}

void *vzalloc_node(unsigned long size, int node)
{
	return __vmalloc_node(size, 1, GFP_KERNEL | __GFP_HIGHMEM | __GFP_ZERO, PAGE_KERNEL, node,
			      __builtin_return_address(0));
}

void *vmalloc_exec(unsigned long size)
{
	return __vmalloc_node(size, 1, GFP_KERNEL | __GFP_HIGHMEM, PAGE_KERNEL_EXEC, NUMA_NO_NODE,
			      __builtin_return_address(0));
}

// Memory that user space may map later: zeroed, so that nothing of the kernel's shows through.
void *vmalloc_user(unsigned long size)
{
	return __vmalloc_node_range(size, PAGE_SIZE, VMALLOC_BASE, VMALLOC_LIMIT,
				    GFP_KERNEL | __GFP_HIGHMEM | __GFP_ZERO, PAGE_KERNEL,
				    VMAREA_USERMAP, NUMA_NO_NODE, __builtin_return_address(0));
}

// Maps pages of a user-mappable area into a process. The bound is the mapped part: the guard
// page has no page behind it to insert.
int remap_vmalloc_range_partial(struct vm_area_struct *vma, unsigned long uaddr, void *kaddr,
				unsigned long size)
{
	unsigned long kstart = (unsigned long)kaddr, end;
	struct vm_struct *area;

	size = PAGE_ALIGN(size);
	if ((uaddr | kstart) & ~PAGE_MASK)
		return -EINVAL;
	area = find_vm_area(kaddr);
	if (!area || !(area->flags & VMAREA_USERMAP))
		return -EINVAL;
	end = (unsigned long)area->addr + get_vm_area_size(area);
	if (kstart >= end || size > end - kstart)
		return -EINVAL;

	for (; size; size -= PAGE_SIZE, uaddr += PAGE_SIZE, kstart += PAGE_SIZE) {
		int ret = vm_insert_page(vma, uaddr, vmalloc_to_page((void *)kstart));

		if (ret)
			return ret;
	}
	vma->vm_flags |= VMF_DONT_EXPAND | VMF_DONT_DUMP;
	return 0;
}

int remap_vmalloc_range(struct vm_area_struct *vma, void *addr, unsigned long pgoff)
{
	return remap_vmalloc_range_partial(vma, vma->vm_start,
					   (char *)addr + (pgoff << PAGE_SHIFT),
					   vma->vm_end - vma->vm_start);
}

void *vmalloc_32(unsigned long size)
{
	return __vmalloc_node(size, 1, GFP_KERNEL, PAGE_KERNEL, NUMA_NO_NODE,
			      __builtin_return_address(0));
}

void *vmalloc_32_user(unsigned long size)
{
	return __vmalloc_node_range(size, 1, VMALLOC_BASE, VMALLOC_LIMIT, GFP_KERNEL | __GFP_ZERO,
				    PAGE_KERNEL, VMAREA_USERMAP, NUMA_NO_NODE,
				    __builtin_return_address(0));
}

// ---- I/O areas with page tables ----------------------------------------------------------------

// Hands the address of each entry to the caller, which fills them in itself.
static int alloc_vm_area_note_pte(pte_t *pte, pgtable_t token, unsigned long addr, void *data)
{
	pte_t ***p = (pte_t ***)data;

	(void)token;
	(void)addr;
	if (p)
		*(*p)++ = pte;
	return 0;
}

struct vm_struct *alloc_vm_area(size_t size, pte_t **ptes)
{
	struct vm_struct *area;

	area = get_vm_area_caller(size, VMAREA_IOREMAP, __builtin_return_address(0));
	if (!area)
		return NULL;
	if (apply_to_page_range(&init_mm, (unsigned long)area->addr, size, alloc_vm_area_note_pte,
				ptes ? &ptes : NULL)) {
		free_vm_area(area);
		return NULL;
	}
	return area;
}

// ---- copying across areas ----------------------------------------------------------------------

// Page by page through a temporary mapping, so that high frames work too; a page that is not
// mapped reads as zeroes.
static void aligned_vread(char *buf, char *addr, unsigned long count)
{
	while (count) {
		unsigned long offset = offset_in_page(addr);
		unsigned long length = min(PAGE_SIZE - offset, count);
		struct page *p = vmalloc_to_page(addr);

		if (p) {
			char *map = (char *)kmap_atomic(p);
			memcpy(buf, map + offset, length);
			kunmap_atomic(map);
		} else {
			memset(buf, 0, length);
		}
		addr += length;
		buf += length;
		count -= length;
	}
}

static void aligned_vwrite(char *buf, char *addr, unsigned long count)
{
	while (count) {
		unsigned long offset = offset_in_page(addr);
		unsigned long length = min(PAGE_SIZE - offset, count);
		struct page *p = vmalloc_to_page(addr);

		if (p) {
			char *map = (char *)kmap_atomic(p);
			memcpy(map + offset, buf, length);
			kunmap_atomic(map);
		}
		addr += length;
		buf += length;
		count -= length;
	}
}

// Reads count bytes from addr on: holes between areas and I/O areas read as zeroes. Returns 0
// when no area was reached, else count (with the tail after the last area zeroed).
long vread(char *buf, char *addr, unsigned long count)
{
	char *buf_start = buf;
	unsigned long buflen = count;
	struct vmap_area *va;

	if ((unsigned long)addr + count < count)
		count = -(unsigned long)addr;

	spin_lock(&vmap_area_lock);
	list_for_each_entry(va, &vmap_area_list, list) {
		if (!count)
			break;
		if (!(va->flags & VA_HAS_VM))
			continue;

		struct vm_struct *vm = va->vm;
		char *vaddr = (char *)vm->addr;
		if (addr >= vaddr + get_vm_area_size(vm))
			continue;
		if (addr < vaddr) {
			unsigned long hole = min((unsigned long)(vaddr - addr), count);

			memset(buf, 0, hole);
			buf += hole;
			addr += hole;
			count -= hole;
			if (!count)
				break;
		}
		unsigned long n = min((unsigned long)(vaddr + get_vm_area_size(vm) - addr), count);
		if (!(vm->flags & VMAREA_IOREMAP))
			aligned_vread(buf, addr, n);
		else
			memset(buf, 0, n);
		buf += n;
		addr += n;
		count -= n;
	}
	spin_unlock(&vmap_area_lock);

	if (buf == buf_start)
		return 0;
	if (buf != buf_start + buflen)
		memset(buf, 0, buflen - (buf - buf_start));
	return buflen;
}

// Writes into the areas that [addr, addr + count) meets, skipping holes and I/O areas. Returns
// count if any area was written, else 0.
long vwrite(char *buf, char *addr, unsigned long count)
{
	unsigned long buflen = count;
	bool copied = false;
	struct vmap_area *va;

	if ((unsigned long)addr + count < count)
		count = -(unsigned long)addr;

	spin_lock(&vmap_area_lock);
	list_for_each_entry(va, &vmap_area_list, list) {
		if (!count)
			break;
		if (!(va->flags & VA_HAS_VM))
			continue;

		struct vm_struct *vm = va->vm;
		char *vaddr = (char *)vm->addr;
		if (addr >= vaddr + get_vm_area_size(vm))
			continue;
		if (addr < vaddr) {
			unsigned long hole = min((unsigned long)(vaddr - addr), count);

			buf += hole;
			addr += hole;
			count -= hole;
			if (!count)
				break;
		}
		unsigned long n = min((unsigned long)(vaddr + get_vm_area_size(vm) - addr), count);
		if (!(vm->flags & VMAREA_IOREMAP)) {
			aligned_vwrite(buf, addr, n);
			copied = true;
		}
		buf += n;
		addr += n;
		count -= n;
	}
	spin_unlock(&vmap_area_lock);

	return copied ? buflen : 0;
}

// ---- congruent areas for the per-CPU allocator -------------------------------------------------

// The areas around end: next is the first ending above end, prev the one before it. False when
// the tree is empty.
static bool pvm_find_next_prev(unsigned long end, struct vmap_area **pnext,
			       struct vmap_area **pprev)
{
	struct rb_node *n = vmap_area_root.rb_node;
	struct vmap_area *va = NULL;

	while (n) {
		va = rb_entry(n, struct vmap_area, rb_node);
		if (end < va->va_end)
			n = n->rb_left;
		else if (end > va->va_end)
			n = n->rb_right;
		else
			break;
	}
	if (!va)
		return false;

	if (va->va_end > end) {
		*pnext = va;
		*pprev = node_to_va(rb_prev(&va->rb_node));
	} else {
		*pprev = va;
		*pnext = node_to_va(rb_next(&va->rb_node));
	}
	return true;
}

// The highest aligned end that lies below next and above every area before it; steps next and
// prev down past areas that reach over it.
static unsigned long pvm_determine_end(struct vmap_area **pnext, struct vmap_area **pprev,
				       unsigned long align)
{
	const unsigned long vmalloc_end = VMALLOC_LIMIT & ~(align - 1);
	unsigned long addr;

	if (*pnext)
		addr = min((*pnext)->va_start & ~(align - 1), vmalloc_end);
	else
		addr = vmalloc_end;

	while (*pprev && (*pprev)->va_end > addr) {
		*pnext = *pprev;
		*pprev = node_to_va(rb_prev(&(*pnext)->rb_node));
	}
	return addr;
}

// Reserves nr_vms ranges at the given offsets from one common base, searching down from
// vmap_area_pcpu_hole: each try places the last range (highest offset) right below a free end
// and walks the others downwards; a collision moves the base below the area in the way and
// makes the colliding range the one the walk must come round to again.
struct vm_struct **pcpu_get_vm_areas(const unsigned long *offsets, const size_t *sizes,
				     int nr_vms, size_t align)
{
	const unsigned long vmalloc_start = ALIGN(VMALLOC_BASE, align);
	const unsigned long vmalloc_end = VMALLOC_LIMIT & ~(align - 1);
	struct vmap_area **vas = NULL, *prev, *next;
	struct vm_struct **vms = NULL;
	int area, area2, last_area, term_area;
	unsigned long base, start, end, last_end;
	bool purged = false;

	BUG_ON(!align || offset_in_page(align) || !is_power_of_2(align));

	last_area = 0;
	for (area = 0; area < nr_vms; area++) {
		start = offsets[area];
		end = start + sizes[area];

		BUG_ON(offsets[area] & (align - 1));
		BUG_ON(sizes[area] & (align - 1));

		if (start > offsets[last_area])
			last_area = area;

		for (area2 = 0; area2 < nr_vms; area2++) {
			unsigned long start2 = offsets[area2];
			unsigned long end2 = start2 + sizes[area2];

			if (area2 == area)
				continue;
			BUG_ON(start2 >= start && start2 < end);
			BUG_ON(end2 <= end && end2 > start);
		}
	}
	last_end = offsets[last_area] + sizes[last_area];

	if (vmalloc_end - vmalloc_start < last_end) {
		WARN_ON(true);
		return NULL;
	}

	vms = (struct vm_struct **)kcalloc(nr_vms, sizeof(vms[0]), GFP_KERNEL);
	vas = (struct vmap_area **)kcalloc(nr_vms, sizeof(vas[0]), GFP_KERNEL);
	if (!vas || !vms)
		goto err_free_arrays;

	for (area = 0; area < nr_vms; area++) {
		vas[area] = (struct vmap_area *)kzalloc(sizeof(struct vmap_area), GFP_KERNEL);
		vms[area] = (struct vm_struct *)kzalloc(sizeof(struct vm_struct), GFP_KERNEL);
		if (!vas[area] || !vms[area])
			goto err_free;
	}
retry:
	spin_lock(&vmap_area_lock);

	area = term_area = last_area;
	start = offsets[area];
	end = start + sizes[area];

	if (!pvm_find_next_prev(vmap_area_pcpu_hole, &next, &prev)) {
		base = vmalloc_end - last_end;
		goto found;
	}
	base = pvm_determine_end(&next, &prev, align) - end;

	while (true) {
		BUG_ON(next && next->va_end <= base + end);
		BUG_ON(prev && prev->va_end > base + end);

		// Below the bottom of the space: purge once and try again, else give up.
		if (base + last_end < vmalloc_start + last_end) {
			spin_unlock(&vmap_area_lock);
			if (!purged) {
				purge_vmap_area_lazy();
				purged = true;
				goto retry;
			}
			goto err_free;
		}

		if (next && next->va_start < base + end) {
			base = pvm_determine_end(&next, &prev, align) - end;
			term_area = area;
			continue;
		}

		if (prev && prev->va_end > base + start) {
			next = prev;
			prev = node_to_va(rb_prev(&next->rb_node));
			base = pvm_determine_end(&next, &prev, align) - end;
			term_area = area;
			continue;
		}

		area = (area + nr_vms - 1) % nr_vms;
		if (area == term_area)
			break;
		start = offsets[area];
		end = start + sizes[area];
		pvm_find_next_prev(base + end, &next, &prev);
	}
found:
	for (area = 0; area < nr_vms; area++) {
		struct vmap_area *va = vas[area];

		va->va_start = base + offsets[area];
		va->va_end = va->va_start + sizes[area];
		__insert_vmap_area(va);
	}
	vmap_area_pcpu_hole = base + offsets[last_area];
	spin_unlock(&vmap_area_lock);

	for (area = 0; area < nr_vms; area++)
		setup_vmalloc_vm(vms[area], vas[area], VMAREA_ALLOC, (const void *)pcpu_get_vm_areas);

	kfree(vas);
	return vms;

err_free:
	for (area = 0; area < nr_vms; area++) {
		kfree(vas[area]);
		kfree(vms[area]);
	}
err_free_arrays:
	kfree(vas);
	kfree(vms);
	return NULL;
}

void pcpu_free_vm_areas(struct vm_struct **vms, int nr_vms)
{
	for (int i = 0; i < nr_vms; i++)
		free_vm_area(vms[i]);
	kfree(vms);
}

// ---- reports -----------------------------------------------------------------------------------

void get_vmalloc_info(struct vmalloc_info *vmi)
{
	unsigned long prev_end = VMALLOC_BASE;
	struct vmap_area *va;

	vmi->used = 0;
	vmi->largest_chunk = 0;

	rcu_read_lock();
	if (list_empty(&vmap_area_list)) {
		vmi->largest_chunk = VMALLOC_LIMIT - VMALLOC_BASE;
		goto out;
	}
	list_for_each_entry(va, &vmap_area_list, list) {
		unsigned long addr = va->va_start;

		if (addr < VMALLOC_BASE)
			continue;
		if (addr >= VMALLOC_LIMIT)
			break;
		if (va->flags & (VA_LAZY_FREE | VA_LAZY_FREEING))
			continue;
		vmi->used += va->va_end - va->va_start;
		vmi->largest_chunk = max(vmi->largest_chunk, addr - prev_end);
		prev_end = va->va_end;
	}
	if (VMALLOC_LIMIT > prev_end)
		vmi->largest_chunk = max(vmi->largest_chunk, VMALLOC_LIMIT - prev_end);
out:
	rcu_read_unlock();
}

void *vmallocinfo_start(loff_t *pos)
{
	loff_t n = *pos;
	struct vmap_area *va;

	spin_lock(&vmap_area_lock);
	list_for_each_entry(va, &vmap_area_list, list)
		if (n-- == 0)
			return va;
	return NULL;
}

void *vmallocinfo_next(void *v, loff_t *pos)
{
	struct vmap_area *va = (struct vmap_area *)v;

	++*pos;
	return list_is_last(&va->list, &vmap_area_list) ? NULL : list_next_entry(va, list);
}

void vmallocinfo_stop(void *v)
{
	(void)v;
	spin_unlock(&vmap_area_lock);
}

int vmallocinfo_show(struct seq_buf *m, void *v)
{
	static const struct {
		unsigned long flag;
		const char *name;
	} flag_names[] = {
		{ VMAREA_IOREMAP, " ioremap" }, { VMAREA_ALLOC, " vmalloc" },
		{ VMAREA_MAP, " vmap" },	 { VMAREA_USERMAP, " user" },
		{ VMAREA_VPAGES, " vpages" },
	};
	struct vmap_area *va = (struct vmap_area *)v;
	struct vm_struct *vm;

	if (!(va->flags & VA_HAS_VM))
		return 0;
	vm = va->vm;

	seq_buf_printf(m, "0x%pK-0x%pK %7ld", vm->addr, (char *)vm->addr + vm->size,
		       (long)vm->size);
	if (vm->caller)
		seq_buf_printf(m, " %pS", vm->caller);
	if (vm->nr_pages)
		seq_buf_printf(m, " pages=%d", (int)vm->nr_pages);
	if (vm->phys_addr)
		seq_buf_printf(m, " phys=%llx", (unsigned long long)vm->phys_addr);
	for (const auto &f : flag_names)
		if (vm->flags & f.flag)
			seq_buf_puts(m, f.name);
	seq_buf_putc(m, '\n');
	return 0;
}

// ---- start-up ----------------------------------------------------------------------------------

void __init vm_area_add_early(struct vm_struct *vm)
{
	struct vm_struct *tmp, **p;

	BUG_ON(vmap_initialized);
	for (p = &vmlist; (tmp = *p); p = &tmp->next) {
		if (tmp->addr >= vm->addr) {
			BUG_ON((char *)tmp->addr < (char *)vm->addr + vm->size);
			break;
		}
		BUG_ON((char *)tmp->addr + tmp->size > (char *)vm->addr);
	}
	vm->next = *p;
	*p = vm;
}

// Areas are laid out one after the other from the start of the space; one that does not fit
// below its end is a start-up error of the caller.
void __init vm_area_register_early(struct vm_struct *vm, size_t align)
{
	static unsigned long vm_init_off __initdata;
	unsigned long addr = ALIGN(VMALLOC_BASE + vm_init_off, align);

	BUG_ON(addr + vm->size < addr || addr + vm->size > VMALLOC_LIMIT);
	vm_init_off = PFN_ALIGN(addr + vm->size) - VMALLOC_BASE;
	vm->addr = (void *)addr;
	vm_area_add_early(vm);
}

// Runs once the slab allocator is up: the early areas become ordinary ones.
void __init vmalloc_init(void)
{
	int cpu;

	for_each_possible_cpu(cpu) {
		struct vmap_block_queue *vbq = &per_cpu(vmap_block_queue, cpu);

		spin_lock_init(&vbq->lock);
		INIT_LIST_HEAD(&vbq->free);
		init_llist_head(&per_cpu(vfree_deferred, cpu).list);
		INIT_WORK(&per_cpu(vfree_deferred, cpu).wq, free_work);
	}

	for (struct vm_struct *tmp = vmlist; tmp; tmp = tmp->next) {
		struct vmap_area *va = (struct vmap_area *)kzalloc(sizeof(*va), GFP_NOWAIT);

		BUG_ON(!va);
		va->flags = VA_HAS_VM;
		va->va_start = (unsigned long)tmp->addr;
		va->va_end = va->va_start + tmp->size;
		va->vm = tmp;
		__insert_vmap_area(va);
	}

	vmap_area_pcpu_hole = VMALLOC_LIMIT;
	vmap_initialized = true;
}
