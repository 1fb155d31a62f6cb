// The mappings of an address space: the sorted VMA list and the gap-augmented tree that hold
// them, the free-range search, mmap/munmap and the boundary changes (merge, split, adjust) that
// every mapping call shares, the heap (brk), stack growth, special mappings, and the commit
// accounting of private writable memory.
//
// Every change of the list, the tree, the gaps, highest_vm_end and map_count happens under
// mmap_sem held for writing; stack growth alone runs under mmap_sem for reading and serialises
// on the anon_vma root lock and page_table_lock. Lock order: mmap_sem, anon_vma root lock,
// page_table_lock, page-table locks. A file's i_mmap_rwsem comes before the anon_vma lock.
#include <norvo/mm.h>
#include <norvo/security.h>
#include <norvo/mman.h>
#include <norvo/memtest.h>
#include <norvo/rmap.h>
#include <norvo/vmacache.h>
#include <norvo/sched.h>
#include <norvo/sched/signal.h>
#include <norvo/capability.h>
#include <norvo/resource.h>
#include <norvo/slab.h>
#include <norvo/vmalloc.h>
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/bug.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/syscalls.h>
#include <norvo/vmstat.h>
#include <norvo/percpu_counter.h>
#include <norvo/rbtree_augmented.h>
#include <norvo/uaccess.h>
#include <norvo/fs.h>
#include <norvo/file.h>
#include <norvo/fdtable.h>
#include <norvo/pagemap.h>
#include <norvo/mount.h>
#include <norvo/backing-dev.h>
#include <norvo/shmem_fs.h>
#include <asm/uaccess.h>
#include <asm/tlbflush.h>
#include "internal.h"
#include <norvo/huge_mm.h>
#include <norvo/sched/signal.h>
#include <norvo/audit.h>
#include <norvo/mmu_notifier.h>
#include <norvo/hugetlb.h>

int sysctl_overcommit_memory = OVERCOMMIT_GUESS;
int sysctl_overcommit_ratio = 50;
unsigned long sysctl_overcommit_kbytes;
int sysctl_max_map_count = DEFAULT_MAX_MAP_COUNT;
unsigned long sysctl_user_reserve_kbytes = 1UL << 17;
unsigned long sysctl_admin_reserve_kbytes = 1UL << 13;
unsigned long mmap_min_addr = 65536;
unsigned long total_swap_pages;
// Pages charged by VMF_ACCOUNT mappings.
struct percpu_counter vm_committed_as;

// Private writable entries are read-only so that the first write faults for copy-on-write.
#define PROT_NONE_BITS 0x120ULL
#define PROT_RO_NX (0x8000000000000025ULL)
#define PROT_RW_NX (0x8000000000000027ULL)
const pgprot_t protection_map[16] = {
	__pgprot(PROT_NONE_BITS), __pgprot(PROT_RO_NX), __pgprot(PROT_RO_NX), __pgprot(PROT_RO_NX),
	__pgprot(0x25),           __pgprot(0x25),       __pgprot(0x25),       __pgprot(0x25),
	__pgprot(PROT_NONE_BITS), __pgprot(PROT_RO_NX), __pgprot(PROT_RW_NX), __pgprot(PROT_RW_NX),
	__pgprot(0x25),           __pgprot(0x25),       __pgprot(0x27),       __pgprot(0x27),
};

// Caching attributes a VMA keeps when its protection is re-derived: the low-word bits outside
// 0xd87 and the low 12 bits of the high word.
static constexpr pgprotval_t PROT_KEEP_MASK = (~0xd87ULL & 0xffffffffULL) | (0xfffULL << 32);

pgprot_t vm_get_page_prot(unsigned long vm_flags)
{
	return protection_map[vm_flags & (VMF_READ | VMF_WRITE | VMF_EXEC | VMF_SHARED)];
}

static pgprot_t vm_pgprot_modify(pgprot_t oldprot, unsigned long vm_flags)
{
	return __pgprot((pgprot_val(oldprot) & PROT_KEEP_MASK & ~PTE_PFN_MASK) |
			pgprot_val(vm_get_page_prot(vm_flags)));
}

// Shared writable mappings whose writes must be seen page by page. Without files only a driver's
// page_mkwrite can ask for it.
int vma_wants_writenotify(struct vm_area_struct *vma)
{
	unsigned long vm_flags = vma->vm_flags;

	if ((vm_flags & (VMF_WRITE | VMF_SHARED)) != (VMF_WRITE | VMF_SHARED))
		return 0;
	if (vma->vm_ops && vma->vm_ops->page_mkwrite)
		return 1;
	if (pgprot_val(vma->vm_page_prot) != pgprot_val(vm_pgprot_modify(vma->vm_page_prot, vm_flags)))
		return 0;
	if (vm_flags & VMF_PFN_MAP)
		return 0;
	// A file whose backing device accounts dirty pages must see the first write to each page.
	return vma->vm_file && vma->vm_file->f_mapping &&
	       mapping_cap_account_dirty(vma->vm_file->f_mapping);
}

void vma_set_page_prot(struct vm_area_struct *vma)
{
	unsigned long vm_flags = vma->vm_flags;

	vma->vm_page_prot = vm_pgprot_modify(vma->vm_page_prot, vm_flags);
	if (vma_wants_writenotify(vma)) {
		vm_flags &= ~VMF_SHARED;
		vma->vm_page_prot = vm_pgprot_modify(vma->vm_page_prot, vm_flags);
	}
}

// ---- commit accounting -------------------------------------------------------------------------

unsigned long vm_commit_limit(void)
{
	u64 allowed;

	if (sysctl_overcommit_kbytes)
		allowed = sysctl_overcommit_kbytes >> (PAGE_SHIFT - 10);
	else
		allowed = (u64)(totalram_pages - hugetlb_total_pages()) *
			  (u64)sysctl_overcommit_ratio / 100;
	allowed += total_swap_pages;
	return allowed > ULONG_MAX ? ULONG_MAX : (unsigned long)allowed;
}

unsigned long vm_memory_committed(void)
{
	return (unsigned long)percpu_counter_read_positive(&vm_committed_as);
}

void vm_unacct_memory(long pages)
{
	__percpu_counter_add(&vm_committed_as, -pages, vm_committed_as_batch);
}

void vm_acct_memory(long pages)
{
	__percpu_counter_add(&vm_committed_as, pages, vm_committed_as_batch);
}

static long positive_state(enum zone_stat_item item)
{
	long v = (long)global_page_state(item);
	return v < 0 ? 0 : v;
}

// All sums are signed: a reserve larger than what is left makes the room negative and refuses,
// instead of wrapping into a huge allowance. The guess works in a long: the page counts it adds
// are of this machine's memory and swap, below 2^28 together even with 64 GiB and as much swap,
// and what it takes away is either at most that sum (the reserve) or a quarter of a long's range
// (the admin reserve in pages), so no step can wrap. The strict limit, of sysctl values and the
// 64-bit commit count, is worked out in 64 bits.
// A refused charge is given back.
static noinline int vm_enough_memory_refuse(long pages)
{
	vm_unacct_memory(pages);
	return -ENOMEM;
}

// The strict limit, out of line: its 64-bit sums made the frame of every check.
static noinline bool vm_enough_memory_strict(struct mm_struct *mm, int cap_sys_admin)
{
	s64 allowed = (s64)vm_commit_limit();

	if (!cap_sys_admin)
		allowed -= (s64)(sysctl_admin_reserve_kbytes >> (PAGE_SHIFT - 10));
	if (mm) {
		s64 reserve = (s64)(sysctl_user_reserve_kbytes >> (PAGE_SHIFT - 10));
		allowed -= min_t(s64, (s64)(mm->total_vm / 32), reserve);
	}
	return percpu_counter_read_positive(&vm_committed_as) < allowed;
}

// Whether the commit counter, already charged, may keep the charge; `need` is what the guess
// compares with the room left: the charge itself, or for several areas charged together the
// largest of them, which each area's own check would have compared.
static __always_inline bool vm_enough_memory_room(struct mm_struct *mm, long need, int cap_sys_admin)
{
	if (sysctl_overcommit_memory == OVERCOMMIT_ALWAYS)
		return true;
	if (sysctl_overcommit_memory != OVERCOMMIT_GUESS)
		return vm_enough_memory_strict(mm, cap_sys_admin);

	long free = positive_state(NR_FREE_PAGES);

	free += positive_state(NR_FILE_PAGES);
	free -= positive_state(NR_SHMEM);
	free += (long)total_swap_pages;
	free += positive_state(NR_SLAB_RECLAIMABLE);
	if (free <= (long)totalreserve_pages)
		return false;
	free -= (long)totalreserve_pages;
	if (!cap_sys_admin)
		free -= (long)(sysctl_admin_reserve_kbytes >> (PAGE_SHIFT - 10));
	return free > need;
}

int __vm_enough_memory(struct mm_struct *mm, long pages, int cap_sys_admin)
{
	__percpu_counter_add(&vm_committed_as, pages, vm_committed_as_batch);
	if (vm_enough_memory_room(mm, pages, cap_sys_admin))
		return 0;
	return vm_enough_memory_refuse(pages);
}

// Fork's charge for all the accountable areas it copied, in one check instead of one per area:
// the strict limit sees the whole sum, as the last of those checks would, and the guess the
// largest area, as the one of them that compared most would. A refused charge stays on the
// counter: the caller's teardown of the copies gives back each copied area's pages.
int __vm_enough_memory_fork(struct mm_struct *mm, long pages, long largest, int cap_sys_admin)
{
	__percpu_counter_add(&vm_committed_as, pages, vm_committed_as_batch);
	return vm_enough_memory_room(mm, largest, cap_sys_admin) ? 0 : -ENOMEM;
}

static int __init init_user_reserve(void)
{
	unsigned long free_kbytes = global_page_state(NR_FREE_PAGES) << (PAGE_SHIFT - 10);

	sysctl_user_reserve_kbytes = min(free_kbytes / 32, 1UL << 17);
	return 0;
}
subsys_initcall(init_user_reserve);

static int __init init_admin_reserve(void)
{
	unsigned long free_kbytes = global_page_state(NR_FREE_PAGES) << (PAGE_SHIFT - 10);

	sysctl_admin_reserve_kbytes = min(free_kbytes / 32, 1UL << 13);
	return 0;
}
subsys_initcall(init_admin_reserve);

void __init mmap_init(void)
{
	int ret = percpu_counter_init(&vm_committed_as, 0, GFP_KERNEL);

	BUG_ON(ret);
}

void vm_stat_account(struct mm_struct *mm, unsigned long flags, struct file *file, long pages)
{
	mm->total_vm += pages;
	if (file) {
		mm->shared_vm += pages;
		if ((flags & (VMF_EXEC | VMF_WRITE)) == VMF_EXEC)
			mm->exec_vm += pages;
	} else if (flags & VMF_GROWS_DOWN) {
		mm->stack_vm += pages;
	}
}

int may_expand_vm(struct mm_struct *mm, unsigned long npages)
{
	unsigned long cur = mm->total_vm;
	unsigned long lim = rlimit(RLIMIT_AS) >> PAGE_SHIFT;

	return cur + npages <= lim;
}

// ---- the tree --------------------------------------------------------------------------------

static unsigned long vma_compute_subtree_gap(struct vm_area_struct *vma)
{
	unsigned long max, subtree_gap;

	max = vma->vm_start;
	if (vma->vm_prev)
		max -= vma->vm_prev->vm_end;
	if (vma->vm_rb.rb_left) {
		subtree_gap = rb_entry(vma->vm_rb.rb_left, struct vm_area_struct, vm_rb)->rb_subtree_gap;
		if (subtree_gap > max)
			max = subtree_gap;
	}
	if (vma->vm_rb.rb_right) {
		subtree_gap = rb_entry(vma->vm_rb.rb_right, struct vm_area_struct, vm_rb)->rb_subtree_gap;
		if (subtree_gap > max)
			max = subtree_gap;
	}
	return max;
}

RB_DECLARE_CALLBACKS(static, vma_gap_callbacks, struct vm_area_struct, vm_rb, unsigned long,
		     rb_subtree_gap, vma_compute_subtree_gap);

void vma_gap_update(struct vm_area_struct *vma)
{
	vma_gap_callbacks_propagate(&vma->vm_rb, NULL);
}

static inline void vma_rb_insert(struct vm_area_struct *vma, struct rb_root *root)
{
	rb_insert_augmented(&vma->vm_rb, root, &vma_gap_callbacks);
}

static void vma_rb_erase(struct vm_area_struct *vma, struct rb_root *root)
{
	rb_erase_augmented(&vma->vm_rb, root, &vma_gap_callbacks);
}

// The cache's validity is decided once, with the task read once, for the probe, the scan and
// the store of what the tree walk found: vmacache_find and vmacache_update, open-coded.
struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr)
{
	struct task_struct *curr = current;
	struct rb_node *rb_node;
	struct vm_area_struct *vma;
	bool cache = curr->mm == mm && !(curr->flags & PF_KTHREAD);

	if (likely(cache)) {
		if (likely(mm->vmacache_seqnum == curr->vmacache_seqnum)) {
			vma = vmacache_scan(curr, mm, addr);
			if (vma)
				return vma;
		} else {
			curr->vmacache_seqnum = mm->vmacache_seqnum;
			vmacache_flush(curr);
		}
	}

	rb_node = mm->mm_rb.rb_node;
	vma = NULL;
	while (rb_node) {
		struct vm_area_struct *tmp = rb_entry(rb_node, struct vm_area_struct, vm_rb);

		if (tmp->vm_end > addr) {
			vma = tmp;
			if (tmp->vm_start <= addr)
				break;
			rb_node = rb_node->rb_left;
		} else {
			rb_node = rb_node->rb_right;
		}
	}
	if (vma && cache)
		curr->vmacache[VMACACHE_HASH(addr)] = vma;
	return vma;
}

struct vm_area_struct *find_vma_prev(struct mm_struct *mm, unsigned long addr,
				     struct vm_area_struct **pprev)
{
	struct vm_area_struct *vma = find_vma(mm, addr);

	if (vma) {
		*pprev = vma->vm_prev;
	} else {
		struct rb_node *rb_node = mm->mm_rb.rb_node;

		*pprev = NULL;
		while (rb_node) {
			*pprev = rb_entry(rb_node, struct vm_area_struct, vm_rb);
			rb_node = rb_node->rb_right;
		}
	}
	return vma;
}

int find_vma_links(struct mm_struct *mm, unsigned long addr, unsigned long end,
		   struct vm_area_struct **pprev, struct rb_node ***rb_link,
		   struct rb_node **rb_parent)
{
	struct rb_node **__rb_link, *__rb_parent, *rb_prev;

	__rb_link = &mm->mm_rb.rb_node;
	rb_prev = __rb_parent = NULL;
	while (*__rb_link) {
		struct vm_area_struct *vma_tmp;

		__rb_parent = *__rb_link;
		vma_tmp = rb_entry(__rb_parent, struct vm_area_struct, vm_rb);
		if (vma_tmp->vm_end > addr) {
			if (vma_tmp->vm_start < end)
				return -ENOMEM;
			__rb_link = &__rb_parent->rb_left;
		} else {
			rb_prev = __rb_parent;
			__rb_link = &__rb_parent->rb_right;
		}
	}
	*pprev = rb_prev ? rb_entry(rb_prev, struct vm_area_struct, vm_rb) : NULL;
	*rb_link = __rb_link;
	*rb_parent = __rb_parent;
	return 0;
}

static void __vma_link_list(struct mm_struct *mm, struct vm_area_struct *vma,
			    struct vm_area_struct *prev, struct rb_node *rb_parent)
{
	struct vm_area_struct *next;

	vma->vm_prev = prev;
	if (prev) {
		next = prev->vm_next;
		prev->vm_next = vma;
	} else {
		mm->mmap = vma;
		next = rb_parent ? rb_entry(rb_parent, struct vm_area_struct, vm_rb) : NULL;
	}
	vma->vm_next = next;
	if (next)
		next->vm_prev = vma;
}

// The VMA goes in as a leaf, and the successor of a new leaf is its lowest ancestor that holds it
// on the left: below the successor the bounds can only rise to the leaf's own gap (and once one
// is that high, so are all above it), and from the successor up, whose own gap the leaf took
// part of, they are recomputed. One walk up instead of a full recomputation from each of the two.
static __always_inline void vma_link_rb(struct mm_struct *mm, struct vm_area_struct *vma,
					struct rb_node **rb_link, struct rb_node *rb_parent)
{
	struct vm_area_struct *next = vma->vm_next;
	struct rb_node *const stop = next ? &next->vm_rb : NULL;
	const unsigned long gap = vma->vm_start - (vma->vm_prev ? vma->vm_prev->vm_end : 0);

	rb_link_node(&vma->vm_rb, rb_parent, rb_link);
	vma->rb_subtree_gap = gap;
	for (struct rb_node *rb = rb_parent; rb && rb != stop; rb = rb_parent(rb)) {
		struct vm_area_struct *v = rb_entry(rb, struct vm_area_struct, vm_rb);

		if (v->rb_subtree_gap >= gap)
			break;
		v->rb_subtree_gap = gap;
	}
	if (next)
		vma_gap_update(next);
	else
		mm->highest_vm_end = vma->vm_end;
	vma_rb_insert(vma, &mm->mm_rb);
}

void __vma_link_rb(struct mm_struct *mm, struct vm_area_struct *vma, struct rb_node **rb_link,
		   struct rb_node *rb_parent)
{
	vma_link_rb(mm, vma, rb_link, rb_parent);
}

static __always_inline void __vma_link(struct mm_struct *mm, struct vm_area_struct *vma,
				       struct vm_area_struct *prev, struct rb_node **rb_link,
				       struct rb_node *rb_parent)
{
	__vma_link_list(mm, vma, prev, rb_parent);
	vma_link_rb(mm, vma, rb_link, rb_parent);
}

// Where a tree's build stands in the list: the next VMA to take and the end of the one taken
// before it (0 before the first). Each VMA's own gap is formed as it is taken, from the end
// of its predecessor in the list, which is the one taken just before.
struct vma_rb_cursor {
	struct vm_area_struct *next;
	unsigned long prev_end;
};

static __always_inline struct vm_area_struct *vma_rb_take(struct vma_rb_cursor *c)
{
	struct vm_area_struct *vma = c->next;

	c->next = vma->vm_next;
	vma->rb_subtree_gap = vma->vm_start - c->prev_end;
	c->prev_end = vma->vm_end;
	return vma;
}

// vma, its own gap set, over its two subtrees (either may be empty), black or red.
static __always_inline struct rb_node *vma_rb_join(struct vm_area_struct *vma, struct rb_node *left,
						   struct rb_node *right, bool black)
{
	unsigned long gap = vma->rb_subtree_gap;

	vma->vm_rb.__rb_parent_color = black ? RB_BLACK : RB_RED;
	vma->vm_rb.rb_left = left;
	vma->vm_rb.rb_right = right;
	if (left) {
		left->__rb_parent_color |= (unsigned long)&vma->vm_rb;
		gap = max(gap, rb_entry(left, struct vm_area_struct, vm_rb)->rb_subtree_gap);
	}
	if (right) {
		right->__rb_parent_color |= (unsigned long)&vma->vm_rb;
		gap = max(gap, rb_entry(right, struct vm_area_struct, vm_rb)->rb_subtree_gap);
	}
	vma->rb_subtree_gap = gap;
	return &vma->vm_rb;
}

// A leaf: no subtrees, so its gap is its own.
static __always_inline struct rb_node *vma_rb_leaf(struct vm_area_struct *vma, bool black)
{
	vma->vm_rb.__rb_parent_color = black ? RB_BLACK : RB_RED;
	vma->vm_rb.rb_left = NULL;
	vma->vm_rb.rb_right = NULL;
	return &vma->vm_rb;
}

// A subtree of the `nr` VMAs (at least one) from the cursor on, taken in list order, the
// cursor left past them. The halves are as equal as they can be, so that every empty link lies
// on the level below the last complete one or one further down. `level` counts the complete
// levels left from this node down: nodes below them (level 0 or less) are red and all others
// black, so that every path meets as many black nodes and no red node has a child. The gaps
// are formed on the way up; a child's link holds its colour alone until its parent is known.
//
// Subtrees of up to three (the leaves and their parents: most of the nodes) are built inline
// by the caller, without a call each.
static __always_inline struct rb_node *vma_rb_build_small(struct vma_rb_cursor *c,
							  unsigned long nr, int level)
{
	struct rb_node *left = NULL, *right = NULL;
	struct vm_area_struct *vma;

	if (nr > 1)
		left = vma_rb_leaf(vma_rb_take(c), level > 1);
	vma = vma_rb_take(c);
	if (nr > 2)
		right = vma_rb_leaf(vma_rb_take(c), level > 1);
	return vma_rb_join(vma, left, right, level > 0);
}

static notrace struct rb_node *vma_rb_build_subtree(struct vma_rb_cursor *c, unsigned long nr, int level)
{
	const unsigned long nr_left = nr / 2, nr_right = nr - nr / 2 - 1;
	struct rb_node *left, *right;
	struct vm_area_struct *vma;

	if (nr <= 3)
		return vma_rb_build_small(c, nr, level);
	// From four on, both halves have at least one node.
	left = nr_left <= 3 ? vma_rb_build_small(c, nr_left, level - 1)
			    : vma_rb_build_subtree(c, nr_left, level - 1);
	vma = vma_rb_take(c);
	right = nr_right <= 3 ? vma_rb_build_small(c, nr_right, level - 1)
			      : vma_rb_build_subtree(c, nr_right, level - 1);
	return vma_rb_join(vma, left, right, level > 0);
}

// The tree of an address space whose sorted list is complete and whose tree is still empty
// (a fork's copy): built in one pass instead of an insertion and rebalancing per VMA. The
// caller knows the list's length (map_count) and its last VMA (NULL for an empty list): the
// list is not walked for them.
void vma_rb_build(struct mm_struct *mm, struct vm_area_struct *last)
{
	struct vma_rb_cursor c = { mm->mmap, 0 };
	const unsigned long nr = (unsigned long)mm->map_count;

	if (!last) {
		mm->mm_rb = RB_ROOT;
		mm->highest_vm_end = 0;
		return;
	}
	// The complete levels of a tree of nr nodes: the largest k with 2^k - 1 <= nr, that is
	// with 2^k <= nr + 1.
	const int full = (int)(8 * sizeof(unsigned long) - 1) - __builtin_clzl(nr + 1);

	mm->mm_rb.rb_node = vma_rb_build_subtree(&c, nr, full);
	mm->highest_vm_end = last->vm_end;
}

// i_mmap_rwsem held for writing. In line: every link of a VMA, file or not, passes here.
static __always_inline void __vma_link_file(struct vm_area_struct *vma)
{
	struct file *file = vma->vm_file;
	struct address_space *mapping;

	if (!file)
		return;
	mapping = file->f_mapping;
	if (vma->vm_flags & VMF_DENY_WRITE)
		atomic_dec(&file_inode(file)->i_writecount);
	if (vma->vm_flags & VMF_SHARED)
		atomic_inc(&mapping->i_mmap_writable);
	vma_interval_tree_insert(vma, &mapping->i_mmap);
}

static void __remove_shared_vm_struct(struct vm_area_struct *vma, struct file *file,
				      struct address_space *mapping)
{
	if (vma->vm_flags & VMF_DENY_WRITE)
		atomic_inc(&file_inode(file)->i_writecount);
	if (vma->vm_flags & VMF_SHARED)
		atomic_dec(&mapping->i_mmap_writable);
	vma_interval_tree_remove(vma, &mapping->i_mmap);
}

// Reverse-map walkers must not find a VMA whose page tables are going.
void unlink_file_vma(struct vm_area_struct *vma)
{
	struct file *file = vma->vm_file;

	if (file) {
		struct address_space *mapping = file->f_mapping;

		i_mmap_lock_write(mapping);
		__remove_shared_vm_struct(vma, file, mapping);
		i_mmap_unlock_write(mapping);
	}
}

// In line in the two that link a new VMA at every exec (mmap_region, insert_vm_struct).
static __always_inline void __vma_link_all(struct mm_struct *mm, struct vm_area_struct *vma,
					   struct vm_area_struct *prev, struct rb_node **rb_link,
					   struct rb_node *rb_parent)
{
	struct address_space *mapping = vma->vm_file ? vma->vm_file->f_mapping : NULL;

	if (mapping)
		i_mmap_lock_write(mapping);
	__vma_link(mm, vma, prev, rb_link, rb_parent);
	__vma_link_file(vma);
	if (mapping)
		i_mmap_unlock_write(mapping);
	mm->map_count++;
}

void vma_link(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
	      struct rb_node **rb_link, struct rb_node *rb_parent)
{
	__vma_link_all(mm, vma, prev, rb_link, rb_parent);
}

static void __insert_vm_struct(struct mm_struct *mm, struct vm_area_struct *vma)
{
	struct vm_area_struct *prev;
	struct rb_node **rb_link, *rb_parent;

	if (find_vma_links(mm, vma->vm_start, vma->vm_end, &prev, &rb_link, &rb_parent))
		BUG();
	__vma_link(mm, vma, prev, rb_link, rb_parent);
	mm->map_count++;
}

void __vma_unlink(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev)
{
	struct vm_area_struct *next;

	vma_rb_erase(vma, &mm->mm_rb);
	next = vma->vm_next;
	if (prev)
		prev->vm_next = next;
	else
		mm->mmap = next;
	if (next)
		next->vm_prev = prev;
	vmacache_invalidate(mm);
}

// ---- free-range search -------------------------------------------------------------------------

unsigned long unmapped_area(struct vm_unmapped_area_info *info)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma;
	unsigned long length, low_limit, high_limit, gap_start, gap_end;

	length = info->length + info->align_mask;
	if (length < info->length)
		return -ENOMEM;
	if (info->high_limit < length)
		return -ENOMEM;
	high_limit = info->high_limit - length;
	if (info->low_limit > high_limit)
		return -ENOMEM;
	low_limit = info->low_limit + length;

	if (RB_EMPTY_ROOT(&mm->mm_rb))
		goto check_highest;
	vma = rb_entry(mm->mm_rb.rb_node, struct vm_area_struct, vm_rb);
	if (vma->rb_subtree_gap < length)
		goto check_highest;

	for (;;) {
		gap_end = vma->vm_start;
		if (gap_end >= low_limit && vma->vm_rb.rb_left) {
			struct vm_area_struct *left =
				rb_entry(vma->vm_rb.rb_left, struct vm_area_struct, vm_rb);
			if (left->rb_subtree_gap >= length) {
				vma = left;
				continue;
			}
		}

		gap_start = vma->vm_prev ? vma->vm_prev->vm_end : 0;
check_current:
		if (gap_start > high_limit)
			return -ENOMEM;
		if (gap_end >= low_limit && gap_end - gap_start >= length)
			goto found;

		if (vma->vm_rb.rb_right) {
			struct vm_area_struct *right =
				rb_entry(vma->vm_rb.rb_right, struct vm_area_struct, vm_rb);
			if (right->rb_subtree_gap >= length) {
				vma = right;
				continue;
			}
		}

		for (;;) {
			struct rb_node *prev = &vma->vm_rb;

			if (!rb_parent(prev))
				goto check_highest;
			vma = rb_entry(rb_parent(prev), struct vm_area_struct, vm_rb);
			if (prev == vma->vm_rb.rb_left) {
				gap_start = vma->vm_prev->vm_end;
				gap_end = vma->vm_start;
				goto check_current;
			}
		}
	}

check_highest:
	gap_start = mm->highest_vm_end;
	gap_end = ULONG_MAX;
	if (gap_start > high_limit)
		return -ENOMEM;

found:
	if (gap_start < info->low_limit)
		gap_start = info->low_limit;
	gap_start += (info->align_offset - gap_start) & info->align_mask;
	return gap_start;
}

unsigned long unmapped_area_topdown(struct vm_unmapped_area_info *info)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma;
	unsigned long length, low_limit, high_limit, gap_start, gap_end;

	length = info->length + info->align_mask;
	if (length < info->length)
		return -ENOMEM;
	if (info->high_limit < length)
		return -ENOMEM;
	high_limit = info->high_limit - length;
	if (info->low_limit > high_limit)
		return -ENOMEM;
	low_limit = info->low_limit + length;

	gap_start = mm->highest_vm_end;
	gap_end = info->high_limit;
	if (gap_start <= high_limit)
		goto found_highest;

	if (RB_EMPTY_ROOT(&mm->mm_rb))
		return -ENOMEM;
	vma = rb_entry(mm->mm_rb.rb_node, struct vm_area_struct, vm_rb);
	if (vma->rb_subtree_gap < length)
		return -ENOMEM;

	for (;;) {
		gap_start = vma->vm_prev ? vma->vm_prev->vm_end : 0;
		if (gap_start <= high_limit && vma->vm_rb.rb_right) {
			struct vm_area_struct *right =
				rb_entry(vma->vm_rb.rb_right, struct vm_area_struct, vm_rb);
			if (right->rb_subtree_gap >= length) {
				vma = right;
				continue;
			}
		}

check_current:
		gap_end = vma->vm_start;
		if (gap_end < low_limit)
			return -ENOMEM;
		if (gap_start <= high_limit && gap_end - gap_start >= length)
			goto found;

		if (vma->vm_rb.rb_left) {
			struct vm_area_struct *left =
				rb_entry(vma->vm_rb.rb_left, struct vm_area_struct, vm_rb);
			if (left->rb_subtree_gap >= length) {
				vma = left;
				continue;
			}
		}

		for (;;) {
			struct rb_node *prev = &vma->vm_rb;

			if (!rb_parent(prev))
				return -ENOMEM;
			vma = rb_entry(rb_parent(prev), struct vm_area_struct, vm_rb);
			if (prev == vma->vm_rb.rb_right) {
				gap_start = vma->vm_prev ? vma->vm_prev->vm_end : 0;
				goto check_current;
			}
		}
	}

found:
	if (gap_end > info->high_limit)
		gap_end = info->high_limit;

found_highest:
	gap_end -= info->length;
	gap_end -= (gap_end - info->align_offset) & info->align_mask;
	return gap_end;
}

unsigned long vm_unmapped_area(struct vm_unmapped_area_info *info)
{
	if (info->flags & VM_UNMAPPED_AREA_TOPDOWN)
		return unmapped_area_topdown(info);
	return unmapped_area(info);
}

// What both strategies answer a fixed request: the address itself, when the length fits above
// mmap_min_addr.
static __always_inline unsigned long fixed_area(unsigned long addr, unsigned long len)
{
	return len > TASK_SIZE - mmap_min_addr ? -ENOMEM : addr;
}

// Steps 1 to 3 of both strategies; returns 0 when a search is needed.
static __always_inline unsigned long unmapped_area_prologue(unsigned long *addr,
							     unsigned long len, unsigned long flags,
							     bool *done)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma;

	*done = true;
	if (flags & MAP_FIXED)
		return fixed_area(*addr, len);
	if (len > TASK_SIZE - mmap_min_addr)
		return -ENOMEM;
	if (*addr) {
		*addr = PAGE_ALIGN(*addr);
		vma = find_vma(mm, *addr);
		if (TASK_SIZE - len >= *addr && *addr >= mmap_min_addr &&
		    (!vma || *addr + len <= vma->vm_start))
			return *addr;
	}
	*done = false;
	return 0;
}

// The searches proper, out of line: the search request they build on the stack would otherwise
// give every call its frame and stack guard, the fixed mappings of a program load included.
static noinline unsigned long bottom_up_search(unsigned long len)
{
	struct vm_unmapped_area_info info;

	info.flags = 0;
	info.length = len;
	info.low_limit = current->mm->mmap_base;
	info.high_limit = TASK_SIZE;
	info.align_mask = 0;
	info.align_offset = 0;
	return vm_unmapped_area(&info);
}

static noinline unsigned long top_down_search(unsigned long len)
{
	struct vm_unmapped_area_info info;
	unsigned long addr;

	info.flags = VM_UNMAPPED_AREA_TOPDOWN;
	info.length = len;
	info.low_limit = max(PAGE_SIZE, mmap_min_addr);
	info.high_limit = current->mm->mmap_base;
	info.align_mask = 0;
	info.align_offset = 0;
	addr = vm_unmapped_area(&info);

	// No room below the base: fall back to the bottom-up search from a third of the space.
	if (addr & ~PAGE_MASK) {
		info.flags = 0;
		info.low_limit = TASK_UNMAPPED_BASE;
		info.high_limit = TASK_SIZE;
		addr = vm_unmapped_area(&info);
	}
	return addr;
}

unsigned long arch_get_unmapped_area(struct file *filp, unsigned long addr, unsigned long len,
				     unsigned long pgoff, unsigned long flags)
{
	bool done;
	unsigned long ret = unmapped_area_prologue(&addr, len, flags, &done);

	(void)filp;
	(void)pgoff;
	if (done)
		return ret;
	return bottom_up_search(len);
}

unsigned long arch_get_unmapped_area_topdown(struct file *filp, unsigned long addr,
					     unsigned long len, unsigned long pgoff,
					     unsigned long flags)
{
	bool done;
	unsigned long ret = unmapped_area_prologue(&addr, len, flags, &done);

	(void)filp;
	(void)pgoff;
	if (done)
		return ret;
	return top_down_search(len);
}

unsigned long get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
				unsigned long pgoff, unsigned long flags)
{
	unsigned long (*get_area)(struct file *, unsigned long, unsigned long, unsigned long,
				  unsigned long);
	int error;

	if (len > TASK_SIZE)
		return -ENOMEM;
	get_area = current->mm->get_unmapped_area;
	if (!get_area)
		get_area = arch_get_unmapped_area;
	// A file whose mappings have a placement of their own (huge pages on their boundaries).
	if (file && file->f_op->get_unmapped_area)
		get_area = file->f_op->get_unmapped_area;
	// A fixed request to either of the architecture's own layouts is answered here, as they
	// would answer it, without the indirect call: a program load maps every segment fixed.
	if ((flags & MAP_FIXED) &&
	    (get_area == arch_get_unmapped_area || get_area == arch_get_unmapped_area_topdown))
		addr = fixed_area(addr, len);
	else
		addr = get_area(file, addr, len, pgoff, flags);
	if (IS_ERR_VALUE(addr))
		return addr;
	if (addr > TASK_SIZE - len)
		return -ENOMEM;
	if (addr & ~PAGE_MASK)
		return -EINVAL;
	error = security_mmap_addr(addr);
	return error ? (unsigned long)error : addr;
}

// ---- merge, adjust, split -----------------------------------------------------------------------

static inline int is_mergeable_vma(struct vm_area_struct *vma, struct file *file,
				   unsigned long vm_flags)
{
	if (vma->vm_flags != vm_flags)
		return 0;
	if (vma->vm_file != file)
		return 0;
	if (vma->vm_ops && vma->vm_ops->close)
		return 0;
	return 1;
}

static inline int is_mergeable_anon_vma(struct anon_vma *anon_vma1, struct anon_vma *anon_vma2,
					struct vm_area_struct *vma)
{
	// A VMA shared through fork (more than one chain) keeps its own anon_vma.
	if ((!anon_vma1 || !anon_vma2) &&
	    (!vma || list_is_singular(&vma->anon_vma_chain) || list_empty(&vma->anon_vma_chain)))
		return 1;
	return anon_vma1 == anon_vma2;
}

static int can_vma_merge_before(struct vm_area_struct *vma, unsigned long vm_flags,
				struct anon_vma *anon_vma, struct file *file, unsigned long vm_pgoff)
{
	return is_mergeable_vma(vma, file, vm_flags) &&
	       is_mergeable_anon_vma(anon_vma, vma->anon_vma, vma) && vma->vm_pgoff == vm_pgoff;
}

static int can_vma_merge_after(struct vm_area_struct *vma, unsigned long vm_flags,
			       struct anon_vma *anon_vma, struct file *file, unsigned long vm_pgoff)
{
	return is_mergeable_vma(vma, file, vm_flags) &&
	       is_mergeable_anon_vma(anon_vma, vma->anon_vma, vma) &&
	       vma->vm_pgoff + vma_pages(vma) == vm_pgoff;
}

struct vm_area_struct *vma_merge(struct mm_struct *mm, struct vm_area_struct *prev,
				 unsigned long addr, unsigned long end, unsigned long vm_flags,
				 struct anon_vma *anon_vma, struct file *file, unsigned long pgoff,
				 void *policy)
{
	unsigned long pglen = (end - addr) >> PAGE_SHIFT;
	struct vm_area_struct *area, *next;
	int err;

	(void)policy;
	if (vm_flags & VMF_SPECIAL)
		return NULL;

	next = prev ? prev->vm_next : mm->mmap;
	area = next;
	if (next && next->vm_end == end)
		next = next->vm_next;

	if (prev && prev->vm_end == addr && can_vma_merge_after(prev, vm_flags, anon_vma, file, pgoff)) {
		if (next && end == next->vm_start &&
		    can_vma_merge_before(next, vm_flags, anon_vma, file, pgoff + pglen) &&
		    is_mergeable_anon_vma(prev->anon_vma, next->anon_vma, NULL)) {
			err = vma_adjust(prev, prev->vm_start, next->vm_end, prev->vm_pgoff, NULL);
		} else {
			err = vma_adjust(prev, prev->vm_start, end, prev->vm_pgoff, NULL);
		}
		if (err)
			return NULL;
		khugepaged_vma_merged(prev, vm_flags);
		return prev;
	}

	if (next && end == next->vm_start &&
	    can_vma_merge_before(next, vm_flags, anon_vma, file, pgoff + pglen)) {
		// Either prev gives its tail to the successor (area is then the successor), or area
		// (the successor itself, or the VMA being replaced) spans up to the successor's end.
		if (prev && addr < prev->vm_end)
			err = vma_adjust(prev, prev->vm_start, addr, prev->vm_pgoff, NULL);
		else
			err = vma_adjust(area, addr, next->vm_end, next->vm_pgoff - pglen, NULL);
		if (err)
			return NULL;
		khugepaged_vma_merged(area, vm_flags);
		return area;
	}
	return NULL;
}

int vma_adjust(struct vm_area_struct *vma, unsigned long start, unsigned long end,
	       unsigned long pgoff, struct vm_area_struct *insert)
{
	struct mm_struct *mm = vma->vm_mm;
	struct vm_area_struct *next = vma->vm_next;
	struct vm_area_struct *importer = NULL;
	struct anon_vma *anon_vma = NULL;
	bool start_changed = false, end_changed = false;
	long adjust_next = 0;
	int remove_next = 0;
	bool second_pass = false;

again:
	if (next && !insert) {
		struct vm_area_struct *exporter = NULL;

		// The second pass swallows the VMA after the one already removed, whose end the
		// first pass left in end.
		if (second_pass || end >= next->vm_end) {
			// The next VMA is swallowed; twice when end reaches past it.
			remove_next = 1 + (end > next->vm_end);
			end = next->vm_end;
			exporter = next;
			importer = vma;
		} else if (end > next->vm_start) {
			adjust_next = (long)((end - next->vm_start) >> PAGE_SHIFT);
			exporter = next;
			importer = vma;
		} else if (end < vma->vm_end) {
			adjust_next = -(long)((vma->vm_end - end) >> PAGE_SHIFT);
			exporter = vma;
			importer = next;
		}

		// The VMA that receives pages must reach the pages the other one already has.
		if (exporter && exporter->anon_vma && !importer->anon_vma) {
			int error;

			importer->anon_vma = exporter->anon_vma;
			error = anon_vma_clone(importer, exporter);
			if (error) {
				importer->anon_vma = NULL;
				return error;
			}
		}
	}

	// Huge entries across the new bounds are split first (the split takes the anon_vma lock).
	vma_adjust_trans_huge(vma, start, end, adjust_next);

	struct file *file = vma->vm_file;
	struct address_space *mapping = NULL;
	struct rb_root *root = NULL;

	if (file) {
		mapping = file->f_mapping;
		root = &mapping->i_mmap;
		i_mmap_lock_write(mapping);
		// The inserted part is in the tree before the source shrinks, so that a walker
		// always finds the page's mapping.
		if (insert)
			__vma_link_file(insert);
	}

	anon_vma = vma->anon_vma;
	if (!anon_vma && adjust_next)
		anon_vma = next->anon_vma;
	if (anon_vma) {
		anon_vma_lock_write(anon_vma);
		anon_vma_interval_tree_pre_update_vma(vma);
		if (adjust_next)
			anon_vma_interval_tree_pre_update_vma(next);
	}
	if (root) {
		vma_interval_tree_remove(vma, root);
		if (adjust_next)
			vma_interval_tree_remove(next, root);
	}

	if (start != vma->vm_start) {
		vma->vm_start = start;
		start_changed = true;
	}
	if (end != vma->vm_end) {
		vma->vm_end = end;
		end_changed = true;
	}
	vma->vm_pgoff = pgoff;
	if (adjust_next) {
		next->vm_start += (unsigned long)adjust_next << PAGE_SHIFT;
		next->vm_pgoff += (unsigned long)adjust_next;
	}
	if (root) {
		if (adjust_next)
			vma_interval_tree_insert(next, root);
		vma_interval_tree_insert(vma, root);
	}

	if (remove_next) {
		__vma_unlink(mm, next, vma);
		if (file)
			__remove_shared_vm_struct(next, file, mapping);
	} else if (insert) {
		__insert_vm_struct(mm, insert);
	} else {
		if (start_changed)
			vma_gap_update(vma);
		if (end_changed) {
			if (!next)
				mm->highest_vm_end = end;
			else if (!adjust_next)
				vma_gap_update(next);
		}
	}

	if (anon_vma) {
		anon_vma_interval_tree_post_update_vma(vma);
		if (adjust_next)
			anon_vma_interval_tree_post_update_vma(next);
		anon_vma_unlock_write(anon_vma);
	}
	if (mapping)
		i_mmap_unlock_write(mapping);

	if (remove_next) {
		if (file)
			fput(file);
		if (next->anon_vma)
			unlink_anon_vmas(next);
		mm->map_count--;
		kmem_cache_free(vm_area_cachep, next);
		next = vma->vm_next;
		if (remove_next == 2) {
			remove_next = 0;
			adjust_next = 0;
			importer = NULL;
			start_changed = end_changed = false;
			second_pass = true;
			goto again;
		}
		if (next)
			vma_gap_update(next);
		else
			mm->highest_vm_end = end;
	}
	return 0;
}

static struct vm_area_struct *vma_dup(struct vm_area_struct *vma)
{
	struct vm_area_struct *n = (struct vm_area_struct *)kmem_cache_alloc(vm_area_cachep, GFP_KERNEL);

	if (n) {
		*n = *vma;
		INIT_LIST_HEAD(&n->anon_vma_chain);
	}
	return n;
}

static int __split_vma(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr,
		       int new_below)
{
	struct vm_area_struct *n;
	int err;

	(void)mm;
	if ((vma->vm_flags & VMF_HUGETLB) && (addr & ~huge_page_mask(hstate_vma(vma))))
		return -EINVAL;
	n = vma_dup(vma);
	if (!n)
		return -ENOMEM;
	if (new_below) {
		n->vm_end = addr;
	} else {
		n->vm_start = addr;
		n->vm_pgoff += (addr - vma->vm_start) >> PAGE_SHIFT;
	}
	err = anon_vma_clone(n, vma);
	if (err)
		goto out_free;
	if (n->vm_file)
		get_file(n->vm_file);
	if (n->vm_ops && n->vm_ops->open)
		n->vm_ops->open(n);

	if (new_below)
		err = vma_adjust(vma, addr, vma->vm_end,
				 vma->vm_pgoff + ((addr - n->vm_start) >> PAGE_SHIFT), n);
	else
		err = vma_adjust(vma, vma->vm_start, addr, vma->vm_pgoff, n);
	if (!err)
		return 0;

	if (n->vm_ops && n->vm_ops->close)
		n->vm_ops->close(n);
	if (n->vm_file)
		fput(n->vm_file);
	unlink_anon_vmas(n);
out_free:
	kmem_cache_free(vm_area_cachep, n);
	return err;
}

int split_vma(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, int new_below)
{
	if (mm->map_count >= sysctl_max_map_count)
		return -ENOMEM;
	return __split_vma(mm, vma, addr, new_below);
}

// ---- unmapping --------------------------------------------------------------------------------

// Inline in the loops that free a whole list of VMAs (exit frees every one).
static __always_inline struct vm_area_struct *__remove_vma(struct vm_area_struct *vma)
{
	struct vm_area_struct *next = vma->vm_next;

	cond_resched();
	if (vma->vm_ops && vma->vm_ops->close)
		vma->vm_ops->close(vma);
	if (vma->vm_file)
		fput(vma->vm_file);
	kmem_cache_free(vm_area_cachep, vma);
	return next;
}

struct vm_area_struct *remove_vma(struct vm_area_struct *vma)
{
	return __remove_vma(vma);
}

static void remove_vma_list(struct mm_struct *mm, struct vm_area_struct *vma)
{
	long nr_accounted = 0;

	update_hiwater_vm(mm);
	do {
		long nrpages = (long)vma_pages(vma);

		if (vma->vm_flags & VMF_ACCOUNT)
			nr_accounted += nrpages;
		vm_stat_account(mm, vma->vm_flags, vma->vm_file, -nrpages);
		vma = remove_vma(vma);
	} while (vma);
	vm_unacct_memory(nr_accounted);
}

static void unmap_region(struct mm_struct *mm, struct vm_area_struct *vma,
			 struct vm_area_struct *prev, unsigned long start, unsigned long end)
{
	struct vm_area_struct *next = prev ? prev->vm_next : mm->mmap;
	struct mmu_gather tlb;

	tlb_gather_mmu(&tlb, mm, start, end);
	update_hiwater_rss(mm);
	unmap_vmas(&tlb, vma, start, end);
	free_pgtables(&tlb, vma, prev ? prev->vm_end : 0, next ? next->vm_start : 0);
	tlb_finish_mmu(&tlb, start, end);
}

static void detach_vmas_to_be_unmapped(struct mm_struct *mm, struct vm_area_struct *vma,
				       struct vm_area_struct *prev, unsigned long end)
{
	struct vm_area_struct **insertion_point;
	struct vm_area_struct *tail_vma = NULL;

	insertion_point = prev ? &prev->vm_next : &mm->mmap;
	vma->vm_prev = NULL;
	do {
		vma_rb_erase(vma, &mm->mm_rb);
		mm->map_count--;
		tail_vma = vma;
		vma = vma->vm_next;
	} while (vma && vma->vm_start < end);
	*insertion_point = vma;
	if (vma) {
		vma->vm_prev = prev;
		vma_gap_update(vma);
	} else {
		mm->highest_vm_end = prev ? prev->vm_end : 0;
	}
	tail_vma->vm_next = NULL;
	vmacache_invalidate(mm);
}

int do_munmap(struct mm_struct *mm, unsigned long start, size_t len)
{
	unsigned long end;
	struct vm_area_struct *vma, *prev, *last;

	if ((start & ~PAGE_MASK) || start > TASK_SIZE || len > TASK_SIZE - start)
		return -EINVAL;
	len = PAGE_ALIGN(len);
	if (len == 0)
		return -EINVAL;

	vma = find_vma(mm, start);
	if (!vma)
		return 0;
	prev = vma->vm_prev;
	end = start + len;
	if (vma->vm_start >= end)
		return 0;

	if (start > vma->vm_start) {
		int error;

		// Cutting the middle out makes two VMAs of one.
		if (end < vma->vm_end && mm->map_count >= sysctl_max_map_count)
			return -ENOMEM;
		error = __split_vma(mm, vma, start, 0);
		if (error)
			return error;
		prev = vma;
	}

	last = find_vma(mm, end);
	if (last && end > last->vm_start) {
		int error = __split_vma(mm, last, end, 1);
		if (error)
			return error;
	}
	vma = prev ? prev->vm_next : mm->mmap;

	if (mm->locked_vm) {
		struct vm_area_struct *tmp = vma;
		while (tmp && tmp->vm_start < end) {
			if (tmp->vm_flags & VMF_LOCKED) {
				mm->locked_vm -= vma_pages(tmp);
				munlock_vma_pages_range(tmp, tmp->vm_start, tmp->vm_end);
			}
			tmp = tmp->vm_next;
		}
	}

	detach_vmas_to_be_unmapped(mm, vma, prev, end);
	unmap_region(mm, vma, prev, start, end);
	remove_vma_list(mm, vma);
	return 0;
}

int vm_munmap(unsigned long start, size_t len)
{
	struct mm_struct *mm = current->mm;
	int ret;

	down_write(&mm->mmap_sem);
	ret = do_munmap(mm, start, len);
	up_write(&mm->mmap_sem);
	return ret;
}

void exit_mmap(struct mm_struct *mm)
{
	struct mmu_gather tlb;
	struct vm_area_struct *vma;
	long nr_accounted = 0;

	// Secondary mappings go before the pages they may still reach are freed.
	mmu_notifier_release(mm);
	if (mm->locked_vm) {
		for (vma = mm->mmap; vma; vma = vma->vm_next)
			if (vma->vm_flags & VMF_LOCKED)
				munlock_vma_pages_range(vma, vma->vm_start, vma->vm_end);
	}

	vma = mm->mmap;
	if (!vma)
		return;

	tlb_gather_mmu(&tlb, mm, 0, -1);
	unmap_vmas(&tlb, vma, 0, -1);
	free_pgtables(&tlb, vma, 0, 0);
	tlb_finish_mmu(&tlb, 0, -1);

	while (vma) {
		if (vma->vm_flags & VMF_ACCOUNT)
			nr_accounted += (long)vma_pages(vma);
		vma = __remove_vma(vma);
	}
	mm->mmap = NULL;
	mm->mm_rb = RB_ROOT;
	mm->map_count = 0;
	vm_unacct_memory(nr_accounted);
}

// ---- mapping ------------------------------------------------------------------------------------

// A new VMA of [start, end), every other field clear. Each field is written once, in line: a
// zeroed allocation clears the record with a call and the given fields are then written again.
// A field added to the record must be given its value here too.
static_assert(sizeof(struct vm_area_struct) == 24 * sizeof(long));
static __always_inline struct vm_area_struct *vma_new(struct mm_struct *mm, unsigned long start,
						      unsigned long end, unsigned long vm_flags,
						      unsigned long pgoff)
{
	struct vm_area_struct *vma =
		(struct vm_area_struct *)kmem_cache_alloc(vm_area_cachep, GFP_KERNEL);

	if (!vma)
		return NULL;
	vma->vm_start = start;
	vma->vm_end = end;
	vma->vm_next = NULL;
	vma->vm_prev = NULL;
	vma->vm_rb = {};
	vma->rb_subtree_gap = 0;
	vma->vm_mm = mm;
	vma->vm_page_prot = vm_get_page_prot(vm_flags);
	vma->vm_flags = vm_flags;
	vma->shared.rb = {};
	vma->shared.rb_subtree_last = 0;
	INIT_LIST_HEAD(&vma->anon_vma_chain);
	vma->anon_vma = NULL;
	vma->vm_ops = NULL;
	vma->vm_pgoff = pgoff;
	vma->vm_file = NULL;
	vma->vm_prfile = NULL;
	vma->vm_private_data = NULL;
	return vma;
}

static inline int accountable_mapping(struct file *file, unsigned long vm_flags)
{
	if ((vm_flags & (VMF_NO_RESERVE | VMF_SHARED | VMF_WRITE)) != VMF_WRITE)
		return 0;
	// Huge-page files reserve their own pool pages.
	return !file || !is_file_hugepages(file);
}

// In line in do_mmap_pgoff, its one caller here: the call cost a frame and the arguments passed
// again at every mapping.
static __always_inline unsigned long __mmap_region(struct file *file, unsigned long addr,
						   unsigned long len, unsigned long vm_flags,
						   unsigned long pgoff)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma, *prev, *next;
	struct rb_node **rb_link, *rb_parent;
	unsigned long charged = 0;
	bool map_writable = false;

	if (!may_expand_vm(mm, len >> PAGE_SHIFT))
		return -ENOMEM;

	while (find_vma_links(mm, addr, addr + len, &prev, &rb_link, &rb_parent)) {
		if (do_munmap(mm, addr, len))
			return -ENOMEM;
	}

	if (accountable_mapping(file, vm_flags)) {
		charged = len >> PAGE_SHIFT;
		if (security_vm_enough_memory_mm(mm, (long)charged))
			return -ENOMEM;
		vm_flags |= VMF_ACCOUNT;
	}

	// vma_merge joins only a neighbour that touches the range and has the same flags; the range
	// overlaps nothing now, so its successor starts at or after the end. Many new mappings have
	// no such neighbour (a program's adjacent segments differ in their protections), and then
	// the call with its nine arguments is saved.
	next = prev ? prev->vm_next : mm->mmap;
	if (!(vm_flags & VMF_SPECIAL) &&
	    ((prev && prev->vm_end == addr && prev->vm_flags == vm_flags) ||
	     (next && next->vm_start == addr + len && next->vm_flags == vm_flags))) {
		vma = vma_merge(mm, prev, addr, addr + len, vm_flags, NULL, file, pgoff, NULL);
		if (vma)
			goto out;
	}

	vma = vma_new(mm, addr, addr + len, vm_flags, pgoff);
	if (!vma)
		goto unacct_error;

	if (file) {
		int error;

		// A file sealed against writes takes no shared writable mapping; the count taken
		// here holds the seal off until the VMA is linked and counts itself.
		if (vm_flags & VMF_SHARED) {
			map_writable = true;
			error = mapping_map_writable(file->f_mapping);
			if (error) {
				kmem_cache_free(vm_area_cachep, vma);
				if (charged)
					vm_unacct_memory((long)charged);
				return error;
			}
		}
		vma->vm_file = get_file(file);
		error = file->f_op->mmap(file, vma);
		if (error) {
			if (map_writable)
				mapping_unmap_writable(file->f_mapping);
			vma->vm_file = NULL;
			fput(file);
			unmap_region(mm, vma, prev, vma->vm_start, vma->vm_end);
			kmem_cache_free(vm_area_cachep, vma);
			// The charge goes back with the failure, as on every other path.
			if (charged)
				vm_unacct_memory((long)charged);
			return error;
		}
		// The driver may have changed the flags.
		addr = vma->vm_start;
		vm_flags = vma->vm_flags;
	} else if (vm_flags & VMF_SHARED) {
		// Shared anonymous memory is a mapping of an unlinked shared-memory file.
		if (shmem_zero_setup(vma)) {
			kmem_cache_free(vm_area_cachep, vma);
			goto unacct_error;
		}
	}
	__vma_link_all(mm, vma, prev, rb_link, rb_parent);
	if (map_writable)
		mapping_unmap_writable(file->f_mapping);

out:
	vm_stat_account(mm, vm_flags, vma->vm_file, (long)(len >> PAGE_SHIFT));
	if (vm_flags & VMF_LOCKED) {
		if (vma->vm_flags & (VMF_SPECIAL | VMF_HUGETLB))
			vma->vm_flags &= ~VMF_LOCKED;
		else
			mm->locked_vm += len >> PAGE_SHIFT;
	}
	// vma_set_page_prot in line for the private mappings, which never want write notification.
	if (likely(!(vma->vm_flags & VMF_SHARED)))
		vma->vm_page_prot = vm_pgprot_modify(vma->vm_page_prot, vma->vm_flags);
	else
		vma_set_page_prot(vma);
	return addr;

unacct_error:
	if (charged)
		vm_unacct_memory((long)charged);
	return -ENOMEM;
}

unsigned long mmap_region(struct file *file, unsigned long addr, unsigned long len,
			  unsigned long vm_flags, unsigned long pgoff)
{
	return __mmap_region(file, addr, len, vm_flags, pgoff);
}

int can_do_mlock(void)
{
	return rlimit(RLIMIT_MEMLOCK) != 0 || capable(CAP_IPC_LOCK);
}

// The capability is asked last, only when the limit alone refuses.
bool mlock_limit_exceeded(unsigned long pages)
{
	unsigned long limit = rlimit(RLIMIT_MEMLOCK);

	if (limit == RLIM_INFINITY || pages <= (limit >> PAGE_SHIFT))
		return false;
	return !capable(CAP_IPC_LOCK);
}

unsigned long do_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len,
			    unsigned long prot, unsigned long flags, unsigned long pgoff,
			    unsigned long *populate)
{
	struct mm_struct *mm = current->mm;
	unsigned long vm_flags;

	*populate = 0;
	if ((prot & PROT_READ) && (current->personality & 0x0400000))
		prot |= PROT_EXEC;
	if (!len)
		return -EINVAL;
	if (!(flags & MAP_FIXED)) {
		addr &= PAGE_MASK;
		if (addr && addr < mmap_min_addr)
			addr = PAGE_ALIGN(mmap_min_addr);
	}
	len = PAGE_ALIGN(len);
	if (!len)
		return -ENOMEM;
	if ((pgoff + (len >> PAGE_SHIFT)) < pgoff)
		return -EOVERFLOW;
	if (mm->map_count > sysctl_max_map_count)
		return -ENOMEM;

	addr = get_unmapped_area(file, addr, len, pgoff, flags);
	if (addr & ~PAGE_MASK)
		return addr;

	vm_flags = (prot & (PROT_READ | PROT_WRITE | PROT_EXEC)) |
		   ((flags & MAP_GROWS_DOWN) ? VMF_GROWS_DOWN : 0) |
		   ((flags & MAP_DENY_WRITE) ? VMF_DENY_WRITE : 0) |
		   ((flags & MAP_LOCK_PAGES) ? VMF_LOCKED : 0) | mm->def_flags | VMF_MAY_READ |
		   VMF_MAY_WRITE | VMF_MAY_EXEC;

	if (flags & MAP_LOCK_PAGES)
		if (!can_do_mlock())
			return -EPERM;
	if ((vm_flags & VMF_LOCKED) && mlock_limit_exceeded(mm->locked_vm + (len >> PAGE_SHIFT)))
		return -EAGAIN;

	if (file) {
		struct inode *inode = file_inode(file);

		switch (flags & MAP_TYPE) {
		case MAP_SHARED:
			if ((prot & PROT_WRITE) && !(file->f_mode & FM_WRITE))
				return -EACCES;
			if (IS_APPEND(inode) && (file->f_mode & FM_WRITE))
				return -EACCES;
			vm_flags |= VMF_SHARED | VMF_MAY_SHARE;
			if (!(file->f_mode & FM_WRITE))
				vm_flags &= ~(VMF_MAY_WRITE | VMF_SHARED);
			// fall through
		case MAP_PRIVATE:
			if (!(file->f_mode & FM_READ))
				return -EACCES;
			if (file->f_path.mnt && (file->f_path.mnt->mnt_flags & MNT_NOEXEC)) {
				if (vm_flags & VMF_EXEC)
					return -EPERM;
				vm_flags &= ~VMF_MAY_EXEC;
			}
			if (!file->f_op->mmap)
				return -ENODEV;
			if (vm_flags & VMF_GROWS_DOWN)
				return -EINVAL;
			break;
		default:
			return -EINVAL;
		}
		goto mapping_type_done;
	}
	switch (flags & MAP_TYPE) {
	case MAP_SHARED:
		if (vm_flags & VMF_GROWS_DOWN)
			return -EINVAL;
		pgoff = 0;
		vm_flags |= VMF_SHARED | VMF_MAY_SHARE;
		break;
	case MAP_PRIVATE:
		pgoff = addr >> PAGE_SHIFT;
		break;
	default:
		return -EINVAL;
	}

mapping_type_done:
	if (flags & MAP_NO_RESERVE) {
		if (sysctl_overcommit_memory != OVERCOMMIT_NEVER)
			vm_flags |= VMF_NO_RESERVE;
		// A huge-page file reserves pool pages, not commit: the request always holds.
		if (file && is_file_hugepages(file))
			vm_flags |= VMF_NO_RESERVE;
	}

	addr = __mmap_region(file, addr, len, vm_flags, pgoff);
	if (!IS_ERR_VALUE(addr) &&
	    ((vm_flags & VMF_LOCKED) || (flags & (MAP_PREFAULT | MAP_NO_BLOCK)) == MAP_PREFAULT))
		*populate = len;
	return addr;
}

// In line in vm_mmap too, which every segment of a program load goes through.
static __always_inline unsigned long __vm_mmap_pgoff(struct file *file, unsigned long addr,
						     unsigned long len, unsigned long prot,
						     unsigned long flag, unsigned long pgoff)
{
	struct mm_struct *mm = current->mm;
	unsigned long ret, populate = 0;

	ret = (unsigned long)(long)security_mmap_file(file, prot, flag);
	if (ret)
		return ret;
	down_write(&mm->mmap_sem);
	ret = do_mmap_pgoff(file, addr, len, prot, flag, pgoff, &populate);
	up_write(&mm->mmap_sem);
	if (populate)
		__mm_populate(ret, populate, 1);
	return ret;
}

unsigned long vm_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len,
			    unsigned long prot, unsigned long flag, unsigned long pgoff)
{
	return __vm_mmap_pgoff(file, addr, len, prot, flag, pgoff);
}

unsigned long vm_mmap(struct file *file, unsigned long addr, unsigned long len,
		      unsigned long prot, unsigned long flag, unsigned long offset)
{
	if (unlikely(offset + PAGE_ALIGN(len) < offset))
		return -EINVAL;
	if (unlikely(offset & ~PAGE_MASK))
		return -EINVAL;
	return __vm_mmap_pgoff(file, addr, len, prot, flag, offset >> PAGE_SHIFT);
}

// The trust boundary of the mapping calls: every argument is checked by do_mmap_pgoff.
SYSCALL_DEFINE6(mmap_pgoff, unsigned long, addr, unsigned long, len, unsigned long, prot,
		unsigned long, flags, unsigned long, fd, unsigned long, pgoff)
{
	struct file *file = NULL;
	unsigned long ret;

	if (!(flags & MAP_ANONYMOUS)) {
		audit_mmap_fd((int)fd, (int)flags);
		file = fget((unsigned int)fd);
		if (!file)
			return -EBADF;
		if (is_file_hugepages(file)) {
			len = ALIGN(len, huge_page_size(&default_hstate));
		} else if (unlikely(flags & MAP_HUGE_PAGES)) {
			fput(file);
			return -EINVAL;
		}
	} else if (flags & MAP_HUGE_PAGES) {
		struct user_struct *user = NULL;
		int size_log = (int)((flags >> MAP_HUGE_SHIFT) & MAP_HUGE_MASK);
		struct hstate *hs = size_log ? size_to_hstate(1UL << size_log) : &default_hstate;

		if (!hs || !hugetlb_max_hstate)
			return -EINVAL;
		len = ALIGN(len, huge_page_size(hs));
		file = hugetlb_file_setup(HUGETLB_ANON_FILE, len, VMF_NO_RESERVE, &user,
					  HUGETLB_ANONHUGE_INODE, size_log);
		if (IS_ERR(file))
			return PTR_ERR(file);
	}
	flags &= ~(MAP_EXEC_IMAGE | MAP_DENY_WRITE);
	ret = vm_mmap_pgoff(file, addr, len, prot, flags, pgoff);
	if (file)
		fput(file);
	return (long)ret;
}

SYSCALL_DEFINE1(old_mmap, struct mmap_arg_struct __user *, arg)
{
	struct mmap_arg_struct a;

	if (copy_from_user(&a, arg, sizeof(a)))
		return -EFAULT;
	if (a.offset & ~PAGE_MASK)
		return -EINVAL;
	return sys_mmap_pgoff(a.addr, a.len, a.prot, a.flags, a.fd, a.offset >> PAGE_SHIFT);
}

SYSCALL_DEFINE2(munmap, unsigned long, addr, size_t, len)
{
	return vm_munmap(addr, len);
}

// The old non-linear file mappings are emulated: a range whose file offset changes becomes a new
// fixed shared mapping of the same file over it. Only shared mappings ever had the call.
SYSCALL_DEFINE5(remap_file_pages, unsigned long, start, unsigned long, size, unsigned long, prot,
		unsigned long, pgoff, unsigned long, flags)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma;
	unsigned long populate = 0;
	unsigned long ret = -EINVAL;
	unsigned long end, pages;
	struct file *file;

	pr_warn_once("mmap: %s (%d) uses deprecated remap_file_pages() syscall. See "
		     "Documentation/vm/remap_file_pages.txt.\n",
		     current->comm, current->pid);
	if (prot)
		return ret;
	start &= PAGE_MASK;
	size &= PAGE_MASK;
	pages = size >> PAGE_SHIFT;
	if (__builtin_add_overflow(start, size, &end) || end <= start)
		return ret;
	if (pgoff + pages < pgoff)
		return ret;

	down_write(&mm->mmap_sem);
	vma = find_vma(mm, start);
	if (!vma || !(vma->vm_flags & VMF_SHARED) || vma->vm_start > start || end > vma->vm_end)
		goto out;
	if (pgoff == linear_page_index(vma, start)) {
		ret = 0;
		goto out;
	}
	prot = ((vma->vm_flags & VMF_READ) ? PROT_READ : 0) |
	       ((vma->vm_flags & VMF_WRITE) ? PROT_WRITE : 0) |
	       ((vma->vm_flags & VMF_EXEC) ? PROT_EXEC : 0);
	flags &= MAP_NO_BLOCK;
	flags |= MAP_SHARED | MAP_FIXED | MAP_PREFAULT;
	if (vma->vm_flags & VMF_LOCKED) {
		flags |= MAP_LOCK_PAGES;
		munlock_vma_pages_range(vma, start, end);
	}
	// The new mapping replaces the VMA that holds the file: keep the file alive across it.
	file = get_file(vma->vm_file);
	ret = do_mmap_pgoff(file, start, size, prot, flags, pgoff, &populate);
	fput(file);
out:
	up_write(&mm->mmap_sem);
	if (populate)
		__mm_populate(ret, populate, 1);
	if (!IS_ERR_VALUE(ret))
		ret = 0;
	return (long)ret;
}

// ---- copies for mremap --------------------------------------------------------------------------

struct vm_area_struct *copy_vma(struct vm_area_struct **vmap, unsigned long addr,
				unsigned long len, unsigned long pgoff, bool *need_rmap_locks)
{
	struct vm_area_struct *vma = *vmap;
	unsigned long vma_start = vma->vm_start;
	struct mm_struct *mm = vma->vm_mm;
	struct vm_area_struct *new_vma, *prev;
	struct rb_node **rb_link, *rb_parent;

	if (!vma->vm_file && !vma->anon_vma)
		pgoff = addr >> PAGE_SHIFT;

	if (find_vma_links(mm, addr, addr + len, &prev, &rb_link, &rb_parent))
		return NULL;
	new_vma = vma_merge(mm, prev, addr, addr + len, vma->vm_flags, vma->anon_vma, vma->vm_file,
			    pgoff, NULL);
	if (new_vma) {
		if (new_vma->vm_start <= vma_start && vma_start < new_vma->vm_end)
			*vmap = vma = new_vma;
		*need_rmap_locks = new_vma->vm_pgoff <= vma->vm_pgoff;
		return new_vma;
	}
	new_vma = vma_dup(vma);
	if (!new_vma)
		return NULL;
	new_vma->vm_start = addr;
	new_vma->vm_end = addr + len;
	new_vma->vm_pgoff = pgoff;
	if (anon_vma_clone(new_vma, vma)) {
		kmem_cache_free(vm_area_cachep, new_vma);
		return NULL;
	}
	if (new_vma->vm_file)
		get_file(new_vma->vm_file);
	if (new_vma->vm_ops && new_vma->vm_ops->open)
		new_vma->vm_ops->open(new_vma);
	vma_link(mm, new_vma, prev, rb_link, rb_parent);
	*need_rmap_locks = false;
	return new_vma;
}

struct anon_vma *find_mergeable_anon_vma(struct vm_area_struct *vma)
{
	struct vm_area_struct *near;
	const unsigned long mask = ~(VMF_READ | VMF_WRITE | VMF_EXEC);

	near = vma->vm_next;
	if (near && vma->vm_end == near->vm_start && near->vm_file == vma->vm_file &&
	    !((vma->vm_flags ^ near->vm_flags) & mask) &&
	    vma->vm_pgoff + vma_pages(vma) == near->vm_pgoff && near->anon_vma &&
	    list_is_singular(&near->anon_vma_chain))
		return near->anon_vma;

	near = vma->vm_prev;
	if (near && near->vm_end == vma->vm_start && near->vm_file == vma->vm_file &&
	    !((vma->vm_flags ^ near->vm_flags) & mask) &&
	    near->vm_pgoff + vma_pages(near) == vma->vm_pgoff && near->anon_vma &&
	    list_is_singular(&near->anon_vma_chain))
		return near->anon_vma;
	return NULL;
}

// ---- heap ---------------------------------------------------------------------------------------

unsigned long do_brk(unsigned long addr, unsigned long len)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma, *prev;
	unsigned long flags;
	struct rb_node **rb_link, *rb_parent;
	unsigned long pgoff = addr >> PAGE_SHIFT;
	unsigned long error;

	len = PAGE_ALIGN(len);
	if (!len)
		return addr;

	flags = VMF_READ | VMF_WRITE | VMF_MAY_READ | VMF_MAY_WRITE | VMF_MAY_EXEC | VMF_ACCOUNT |
		mm->def_flags;
	if (current->personality & 0x0400000)
		flags |= VMF_EXEC;

	error = get_unmapped_area(NULL, addr, len, 0, MAP_FIXED);
	if (error & ~PAGE_MASK)
		return error;

	if ((mm->def_flags & VMF_LOCKED) &&
	    mlock_limit_exceeded(mm->locked_vm + (len >> PAGE_SHIFT)))
		return -EAGAIN;

	while (find_vma_links(mm, addr, addr + len, &prev, &rb_link, &rb_parent)) {
		if (do_munmap(mm, addr, len))
			return -ENOMEM;
	}

	if (!may_expand_vm(mm, len >> PAGE_SHIFT))
		return -ENOMEM;
	if (mm->map_count > sysctl_max_map_count)
		return -ENOMEM;
	if (security_vm_enough_memory_mm(mm, (long)(len >> PAGE_SHIFT)))
		return -ENOMEM;

	vma = vma_merge(mm, prev, addr, addr + len, flags, NULL, NULL, pgoff, NULL);
	if (vma)
		goto out;

	vma = vma_new(mm, addr, addr + len, flags, pgoff);
	if (!vma) {
		vm_unacct_memory((long)(len >> PAGE_SHIFT));
		return -ENOMEM;
	}
	vma_link(mm, vma, prev, rb_link, rb_parent);
out:
	mm->total_vm += len >> PAGE_SHIFT;
	if (flags & VMF_LOCKED)
		mm->locked_vm += len >> PAGE_SHIFT;
	return addr;
}

unsigned long vm_brk(unsigned long addr, unsigned long len)
{
	struct mm_struct *mm = current->mm;
	unsigned long ret;
	bool populate;

	down_write(&mm->mmap_sem);
	ret = do_brk(addr, len);
	populate = (mm->def_flags & VMF_LOCKED) != 0;
	up_write(&mm->mmap_sem);
	if (populate && !IS_ERR_VALUE(ret))
		__mm_populate(addr, len, 1);
	return ret;
}

// Answers the new break, or the unchanged one on any failure: never an error code.
SYSCALL_DEFINE1(brk, unsigned long, brk)
{
	unsigned long retval, newbrk, oldbrk;
	struct mm_struct *mm = current->mm;
	bool populate = false;

	down_write(&mm->mmap_sem);
	if (brk < mm->start_brk)
		goto out;

	newbrk = PAGE_ALIGN(brk);
	oldbrk = PAGE_ALIGN(mm->brk);
	if (oldbrk == newbrk)
		goto set_brk;

	if (brk <= mm->brk) {
		if (!do_munmap(mm, newbrk, oldbrk - newbrk))
			goto set_brk;
		goto out;
	}

	// One free page stays between the heap and the next mapping.
	if (find_vma_intersection(mm, oldbrk, newbrk + PAGE_SIZE))
		goto out;
	if (do_brk(oldbrk, newbrk - oldbrk) != oldbrk)
		goto out;
	populate = (mm->def_flags & VMF_LOCKED) != 0;

set_brk:
	mm->brk = brk;
	up_write(&mm->mmap_sem);
	if (populate)
		__mm_populate(oldbrk, newbrk - oldbrk, 1);
	return (long)brk;

out:
	retval = mm->brk;
	up_write(&mm->mmap_sem);
	return (long)retval;
}

// ---- stack growth -------------------------------------------------------------------------------

static int acct_stack_growth(struct vm_area_struct *vma, unsigned long size, unsigned long grow)
{
	struct mm_struct *mm = vma->vm_mm;

	if (!may_expand_vm(mm, grow))
		return -ENOMEM;
	// The guard page is not counted against the stack limit.
	if (size - PAGE_SIZE > rlimit(RLIMIT_STACK))
		return -ENOMEM;
	if ((vma->vm_flags & VMF_LOCKED) && mlock_limit_exceeded(mm->locked_vm + grow))
		return -ENOMEM;
	if (security_vm_enough_memory_mm(mm, (long)grow))
		return -ENOMEM;
	if (vma->vm_flags & VMF_LOCKED)
		mm->locked_vm += grow;
	vm_stat_account(mm, vma->vm_flags, vma->vm_file, (long)grow);
	return 0;
}

int expand_downwards(struct vm_area_struct *vma, unsigned long address)
{
	int error;

	if (unlikely(anon_vma_prepare(vma)))
		return -ENOMEM;
	address &= PAGE_MASK;
	error = security_mmap_addr(address);
	if (error)
		return error;

	anon_vma_lock_write(vma->anon_vma);
	error = 0;
	if (address < vma->vm_start) {
		unsigned long size = vma->vm_end - address;
		unsigned long grow = (vma->vm_start - address) >> PAGE_SHIFT;

		error = -ENOMEM;
		if (grow <= vma->vm_pgoff) {
			error = acct_stack_growth(vma, size, grow);
			if (!error) {
				spin_lock(&vma->vm_mm->page_table_lock);
				anon_vma_interval_tree_pre_update_vma(vma);
				vma->vm_start = address;
				vma->vm_pgoff -= grow;
				anon_vma_interval_tree_post_update_vma(vma);
				vma_gap_update(vma);
				spin_unlock(&vma->vm_mm->page_table_lock);
			}
		}
	}
	anon_vma_unlock_write(vma->anon_vma);
	if (!error)
		khugepaged_vma_merged(vma, vma->vm_flags);
	return error;
}

int expand_stack(struct vm_area_struct *vma, unsigned long address)
{
	struct vm_area_struct *prev = vma->vm_prev;

	// A stack may touch another piece of itself, never an unrelated mapping.
	address &= PAGE_MASK;
	if (prev && prev->vm_end == address && !(prev->vm_flags & VMF_GROWS_DOWN))
		return -ENOMEM;
	return expand_downwards(vma, address);
}

struct vm_area_struct *find_extend_vma(struct mm_struct *mm, unsigned long addr)
{
	struct vm_area_struct *vma;
	unsigned long start;

	addr &= PAGE_MASK;
	vma = find_vma(mm, addr);
	if (!vma)
		return NULL;
	if (vma->vm_start <= addr)
		return vma;
	if (!(vma->vm_flags & VMF_GROWS_DOWN))
		return NULL;
	start = vma->vm_start;
	if (expand_stack(vma, addr))
		return NULL;
	if (vma->vm_flags & VMF_LOCKED)
		populate_vma_page_range(vma, addr, start, NULL);
	return vma;
}

// ---- ready-made VMAs and special mappings ------------------------------------------------------

int insert_vm_struct(struct mm_struct *mm, struct vm_area_struct *vma)
{
	struct vm_area_struct *prev;
	struct rb_node **rb_link, *rb_parent;

	if (!vma->vm_file) {
		BUG_ON(vma->anon_vma);
		vma->vm_pgoff = vma->vm_start >> PAGE_SHIFT;
	}
	if (find_vma_links(mm, vma->vm_start, vma->vm_end, &prev, &rb_link, &rb_parent))
		return -ENOMEM;
	if ((vma->vm_flags & VMF_ACCOUNT) &&
	    security_vm_enough_memory_mm(mm, (long)vma_pages(vma)))
		return -ENOMEM;
	__vma_link_all(mm, vma, prev, rb_link, rb_parent);
	return 0;
}

static notrace void special_mapping_close(struct vm_area_struct *vma)
{
	(void)vma;
}

static int special_mapping_fault_pages(struct page **pages, struct vm_area_struct *vma,
				       struct vm_fault *vmf)
{
	unsigned long pgoff = vmf->pgoff - vma->vm_pgoff;

	// A mapping without pages (the vDSO's data area, whose page tables are filled when it is
	// set up) has nothing to fault in: its pages are only ever absent when user space took
	// them away or touched one that is not there.
	if (!pages)
		return FR_SIGBUS;
	for (; pgoff && *pages; ++pages)
		pgoff--;
	if (*pages) {
		struct page *page = *pages;
		get_page(page);
		vmf->page = page;
		return 0;
	}
	return FR_SIGBUS;
}

static int special_mapping_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	const struct vm_special_mapping *sm = (const struct vm_special_mapping *)vma->vm_private_data;

	return special_mapping_fault_pages(sm->pages, vma, vmf);
}

static int legacy_special_mapping_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	return special_mapping_fault_pages((struct page **)vma->vm_private_data, vma, vmf);
}

static const char *special_mapping_name(struct vm_area_struct *vma)
{
	return ((const struct vm_special_mapping *)vma->vm_private_data)->name;
}

static const struct vm_operations_struct special_mapping_vmops = {
	.close = special_mapping_close,
	.fault = special_mapping_fault,
	.name = special_mapping_name,
};

static const struct vm_operations_struct legacy_special_mapping_vmops = {
	.close = special_mapping_close,
	.fault = legacy_special_mapping_fault,
};

struct vm_area_struct *__install_special_mapping(struct mm_struct *mm, unsigned long addr,
						 unsigned long len, unsigned long vm_flags,
						 const struct vm_operations_struct *ops, void *priv)
{
	struct vm_area_struct *vma;
	int ret;

	vma = vma_new(mm, addr, addr + len, vm_flags | mm->def_flags | VMF_DONT_EXPAND, 0);
	if (!vma)
		return (struct vm_area_struct *)ERR_PTR(-ENOMEM);
	vma->vm_ops = ops;
	vma->vm_private_data = priv;

	ret = insert_vm_struct(mm, vma);
	if (ret) {
		kmem_cache_free(vm_area_cachep, vma);
		return (struct vm_area_struct *)ERR_PTR(ret);
	}
	mm->total_vm += len >> PAGE_SHIFT;
	return vma;
}

struct vm_area_struct *_install_special_mapping(struct mm_struct *mm, unsigned long addr,
						unsigned long len, unsigned long vm_flags,
						const struct vm_special_mapping *sm)
{
	return __install_special_mapping(mm, addr, len, vm_flags, &special_mapping_vmops,
					 (void *)sm);
}

int install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len,
			    unsigned long vm_flags, struct page **pages)
{
	struct vm_area_struct *vma = __install_special_mapping(mm, addr, len, vm_flags,
							       &legacy_special_mapping_vmops,
							       (void *)pages);
	return PTR_ERR_OR_ZERO(vma);
}

// ---- locking every reverse-map lock --------------------------------------------------------------

// Marks a mapping whose i_mmap lock mm_take_all_locks holds, so that it is taken once.
#define AS_MM_ALL_LOCKS 27

static DEFINE_MUTEX(mm_all_locks_mutex);

static void vm_lock_anon_vma(struct anon_vma *anon_vma)
{
	struct anon_vma *root = anon_vma->root;

	// The mark lives in bit 0 of the tree's root pointer, which no walker reads while the
	// root's lock is held for writing.
	if (!((unsigned long)root->rb_root.rb_node & 1)) {
		down_write(&root->rwsem);
		root->rb_root.rb_node = (struct rb_node *)((unsigned long)root->rb_root.rb_node | 1);
	}
}

static void vm_unlock_anon_vma(struct anon_vma *anon_vma)
{
	struct anon_vma *root = anon_vma->root;

	if ((unsigned long)root->rb_root.rb_node & 1) {
		root->rb_root.rb_node = (struct rb_node *)((unsigned long)root->rb_root.rb_node & ~1UL);
		up_write(&root->rwsem);
	}
}

static void vm_lock_mapping(struct address_space *mapping)
{
	if (!test_bit(AS_MM_ALL_LOCKS, &mapping->flags)) {
		down_write(&mapping->i_mmap_rwsem);
		set_bit(AS_MM_ALL_LOCKS, &mapping->flags);
	}
}

static void vm_unlock_mapping(struct address_space *mapping)
{
	if (test_and_clear_bit(AS_MM_ALL_LOCKS, &mapping->flags))
		up_write(&mapping->i_mmap_rwsem);
}

// Holds off every reverse-map walk and every page-table change of mm (the caller holds
// mmap_sem for writing). -EINTR, with nothing held, if a signal arrives on the way.
int mm_take_all_locks(struct mm_struct *mm)
{
	struct vm_area_struct *vma;
	struct anon_vma_chain *avc;

	BUG_ON(down_read_trylock(&mm->mmap_sem));
	mutex_lock(&mm_all_locks_mutex);

	for (vma = mm->mmap; vma; vma = vma->vm_next) {
		if (signal_pending(current))
			goto out_unlock;
		if (vma->vm_file && vma->vm_file->f_mapping)
			vm_lock_mapping(vma->vm_file->f_mapping);
	}
	for (vma = mm->mmap; vma; vma = vma->vm_next) {
		if (signal_pending(current))
			goto out_unlock;
		if (vma->anon_vma)
			list_for_each_entry(avc, &vma->anon_vma_chain, same_vma)
				vm_lock_anon_vma(avc->anon_vma);
	}
	return 0;

out_unlock:
	mm_drop_all_locks(mm);
	return -EINTR;
}

void mm_drop_all_locks(struct mm_struct *mm)
{
	struct vm_area_struct *vma;
	struct anon_vma_chain *avc;

	BUG_ON(down_read_trylock(&mm->mmap_sem));
	BUG_ON(!mutex_is_locked(&mm_all_locks_mutex));

	for (vma = mm->mmap; vma; vma = vma->vm_next) {
		if (vma->anon_vma)
			list_for_each_entry(avc, &vma->anon_vma_chain, same_vma)
				vm_unlock_anon_vma(avc->anon_vma);
		if (vma->vm_file && vma->vm_file->f_mapping)
			vm_unlock_mapping(vma->vm_file->f_mapping);
	}
	mutex_unlock(&mm_all_locks_mutex);
}
