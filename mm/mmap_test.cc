// The mapping tree against a brute-force model, the free-range search and the layout bases, and
// the mapping system calls' results and errors.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/mm.h>
#include <norvo/mman.h>
#include <norvo/rmap.h>
#include <norvo/cred.h>
#include <norvo/capability.h>
#include <norvo/random.h>
#include <norvo/vmacache.h>
#include <norvo/rbtree.h>
#include <norvo/rbtree_augmented.h>
#include <norvo/string.h>
#include <norvo/vmstat.h>
#include <norvo/err.h>
#include <norvo/swap.h>
#include <norvo/shrinker.h>
#include <norvo/percpu_counter.h>
#include <norvo/syscalls.h>
#include <asm/pgtable.h>
#include "user_mm_fixture.h"

extern struct percpu_counter vm_committed_as;

// ---- the tree against a model ------------------------------------------------------------------

#define MODEL_BASE 0x10000000UL
#define MODEL_PAGES 192

// Per page of the window: 0 unmapped, else 1 + its protection.
static u8 model[MODEL_PAGES];

static unsigned long subtree_gap(struct rb_node *n)
{
	struct vm_area_struct *v;
	unsigned long gap;

	if (!n)
		return 0;
	v = rb_entry(n, struct vm_area_struct, vm_rb);
	gap = v->vm_start - (v->vm_prev ? v->vm_prev->vm_end : 0);
	gap = max(gap, subtree_gap(n->rb_left));
	gap = max(gap, subtree_gap(n->rb_right));
	return gap;
}

static void check_gaps(struct ktest *t, struct rb_node *n)
{
	struct vm_area_struct *v;

	if (!n)
		return;
	v = rb_entry(n, struct vm_area_struct, vm_rb);
	KTEST_EXPECT_EQ(t, v->rb_subtree_gap, subtree_gap(n));
	check_gaps(t, n->rb_left);
	check_gaps(t, n->rb_right);
}

// List, tree, gaps, counts and every page of the window agree with the model.
static void check_against_model(struct ktest *t, struct mm_struct *mm)
{
	struct vm_area_struct *v, *prev = NULL;
	struct rb_node *rb = rb_first(&mm->mm_rb);
	int count = 0;

	for (v = mm->mmap; v; prev = v, v = v->vm_next) {
		KTEST_EXPECT(t, v->vm_start < v->vm_end);
		KTEST_EXPECT(t, v->vm_prev == prev);
		if (prev) {
			KTEST_EXPECT(t, prev->vm_end <= v->vm_start);
			// Neighbours that could be one VMA are one.
			KTEST_EXPECT(t, !(prev->vm_end == v->vm_start && prev->vm_flags == v->vm_flags));
		}
		KTEST_ASSERT(t, rb);
		KTEST_EXPECT(t, rb_entry(rb, struct vm_area_struct, vm_rb) == v);
		rb = rb_next(rb);
		count++;
	}
	KTEST_EXPECT(t, !rb);
	KTEST_EXPECT_EQ(t, count, mm->map_count);
	KTEST_EXPECT_EQ(t, mm->highest_vm_end, prev ? prev->vm_end : 0);
	check_gaps(t, mm->mm_rb.rb_node);

	for (int i = 0; i < MODEL_PAGES; i++) {
		unsigned long addr = MODEL_BASE + i * PAGE_SIZE;

		v = find_vma(mm, addr);
		if (model[i]) {
			KTEST_ASSERT(t, v && v->vm_start <= addr);
			KTEST_EXPECT_EQ(t, v->vm_flags & 7, model[i] - 1);
		} else {
			KTEST_EXPECT(t, !v || v->vm_start > addr);
		}
	}
}

// A fixed sequence, the same in every run (xorshift).
static u32 next_rand(u32 *x)
{
	*x ^= *x << 13;
	*x ^= *x >> 17;
	*x ^= *x << 5;
	return *x;
}

static void model_set(unsigned long first, unsigned long n, u8 value)
{
	for (unsigned long i = first; i < first + n; i++)
		model[i] = value;
}

// Random fixed maps, unmaps and protection changes of the window, each checked against the
// model: splits, merges and the gap augmentation all show in the checks.
static void tree_matches_model(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	u32 rnd = 0x5eed;
	struct mm_struct *mm;

	ktest_mem_take(&before);
	memset(model, 0, sizeof(model));
	mm = user_mm_enter();
	KTEST_ASSERT(t, mm);

	for (int step = 0; step < 400 && !t->failed; step++) {
		unsigned long first = next_rand(&rnd) % MODEL_PAGES;
		unsigned long n = 1 + next_rand(&rnd) % 12;
		unsigned long prot = next_rand(&rnd) % 4;
		unsigned long addr = MODEL_BASE + first * PAGE_SIZE;
		bool mapped = true;

		if (first + n > MODEL_PAGES)
			n = MODEL_PAGES - first;
		for (unsigned long i = first; i < first + n; i++)
			mapped &= model[i] != 0;

		switch (next_rand(&rnd) % 3) {
		case 0:
			KTEST_EXPECT_EQ(t, anon_mmap(addr, n * PAGE_SIZE, prot, PRIV), (long)addr);
			model_set(first, n, (u8)(prot + 1));
			break;
		case 1:
			KTEST_EXPECT_EQ(t, sys_munmap(addr, n * PAGE_SIZE), 0);
			model_set(first, n, 0);
			break;
		case 2:
			if (mapped) {
				KTEST_EXPECT_EQ(t, sys_mprotect(addr, n * PAGE_SIZE, prot), 0);
				model_set(first, n, (u8)(prot + 1));
			} else {
				// A hole: -ENOMEM, and the part before it may have changed; read it back.
				KTEST_EXPECT_EQ(t, sys_mprotect(addr, n * PAGE_SIZE, prot), -ENOMEM);
				for (unsigned long i = first; i < first + n && model[i]; i++)
					model[i] = (u8)(prot + 1);
			}
			break;
		}
		check_against_model(t, mm);
	}
	user_mm_leave(mm);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// The red-black rules below `n`, and its parent links: the black height of the subtree, or -1.
static int rb_black_height(struct ktest *t, struct rb_node *n, struct rb_node *parent)
{
	int left, right;

	if (!n)
		return 1;
	KTEST_EXPECT(t, rb_parent(n) == parent);
	if (rb_is_red(n)) {
		KTEST_EXPECT(t, parent && rb_is_black(parent));
		KTEST_EXPECT(t, !n->rb_left || rb_is_black(n->rb_left));
		KTEST_EXPECT(t, !n->rb_right || rb_is_black(n->rb_right));
	}
	left = rb_black_height(t, n->rb_left, n);
	right = rb_black_height(t, n->rb_right, n);
	KTEST_EXPECT_EQ(t, left, right);
	return left < 0 || left != right ? -1 : left + rb_is_black(n);
}

// A tree built in one pass from the list (as a fork makes its copy's) is a valid red-black tree
// with the right gaps for every count around the powers of two, and stays one as it is changed.
static void tree_built_from_list(struct ktest *t)
{
	static const unsigned int counts[] = { 0,  1,  2,  3,  4,  5,  6,  7,  8, 9,
					       15, 16, 17, 31, 32, 33, 63, 64, 95 };
	KTEST_MEM_SNAPSHOT(before);
	u32 rnd = 0xb11d;

	ktest_mem_take(&before);
	for (unsigned int nr : counts) {
		struct mm_struct *mm = user_mm_enter();

		KTEST_ASSERT(t, mm);
		memset(model, 0, sizeof(model));
		// One page each with a hole between, so that none merge.
		for (unsigned int i = 0; i < nr; i++) {
			unsigned long prot = i % 4;

			KTEST_EXPECT_EQ(t, anon_mmap(MODEL_BASE + 2 * i * PAGE_SIZE, PAGE_SIZE, prot, PRIV),
					(long)(MODEL_BASE + 2 * i * PAGE_SIZE));
			model_set(2 * i, 1, (u8)(prot + 1));
		}
		mm->mm_rb = RB_ROOT;
		mm->highest_vm_end = 0;
		vmacache_flush(current);
		{
			struct vm_area_struct *last = NULL;
			int listed = 0;

			for (struct vm_area_struct *v = mm->mmap; v; v = v->vm_next, listed++)
				last = v;
			KTEST_EXPECT_EQ(t, listed, mm->map_count);
			vma_rb_build(mm, last);
		}
		KTEST_EXPECT(t, !mm->mm_rb.rb_node || rb_is_black(mm->mm_rb.rb_node));
		KTEST_EXPECT(t, rb_black_height(t, mm->mm_rb.rb_node, NULL) > 0);
		check_against_model(t, mm);
		// Removals and insertions rebalance the built tree as any other.
		for (int step = 0; step < 24 && nr && !t->failed; step++) {
			unsigned long first = next_rand(&rnd) % (2 * nr);
			unsigned long addr = MODEL_BASE + first * PAGE_SIZE;

			if (step & 1) {
				KTEST_EXPECT_EQ(t, sys_munmap(addr, PAGE_SIZE), 0);
				model_set(first, 1, 0);
			} else if (!model[first] && (!first || !model[first - 1]) && !model[first + 1]) {
				KTEST_EXPECT_EQ(t, anon_mmap(addr, PAGE_SIZE, 3, PRIV), (long)addr);
				model_set(first, 1, 4);
			}
			KTEST_EXPECT(t, rb_black_height(t, mm->mm_rb.rb_node, NULL) > 0);
			check_against_model(t, mm);
		}
		user_mm_leave(mm);
		if (t->failed)
			break;
	}
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// ---- free-range search ----------------------------------------------------------------------------

// The search done by a walk of the VMA list instead of the tree: gaps in address order
// (bottom-up) or from the top down, each taken when it can hold the length plus the alignment
// slack, as the tree search promises.
static unsigned long list_walk_area(struct mm_struct *mm, const struct vm_unmapped_area_info *info)
{
	unsigned long length = info->length + info->align_mask;
	unsigned long high = info->high_limit - length, low = info->low_limit + length;
	struct vm_area_struct *v, *last = NULL;
	unsigned long gap_start, gap_end;

	if (info->low_limit > high)
		return -ENOMEM;
	if (!(info->flags & VM_UNMAPPED_AREA_TOPDOWN)) {
		for (v = mm->mmap; v; v = v->vm_next) {
			gap_start = v->vm_prev ? v->vm_prev->vm_end : 0;
			gap_end = v->vm_start;
			if (gap_start > high)
				return -ENOMEM;
			if (gap_end >= low && gap_end - gap_start >= length)
				goto found;
		}
		gap_start = mm->highest_vm_end;
		if (gap_start > high)
			return -ENOMEM;
found:
		gap_start = max(gap_start, info->low_limit);
		return gap_start + ((info->align_offset - gap_start) & info->align_mask);
	}
	if (mm->highest_vm_end <= high) {
		gap_end = info->high_limit;
		goto found_top;
	}
	for (v = mm->mmap; v; v = v->vm_next)
		last = v;
	for (v = last; v; v = v->vm_prev) {
		gap_start = v->vm_prev ? v->vm_prev->vm_end : 0;
		gap_end = v->vm_start;
		if (gap_end < low)
			return -ENOMEM;
		if (gap_start <= high && gap_end - gap_start >= length) {
			gap_end = min(gap_end, info->high_limit);
			goto found_top;
		}
	}
	return -ENOMEM;
found_top:
	gap_end -= info->length;
	return gap_end - ((gap_end - info->align_offset) & info->align_mask);
}

static void unmapped_area_search(struct ktest *t)
{
	static const struct {
		unsigned long low, high, len, align_mask, align_offset;
	} cases[] = {
		{ 0x20000000, 0x20400000, 0x1000, 0, 0 },
		{ 0x20000000, 0x20400000, 0x3000, 0, 0 },
		{ 0x20000000, 0x20400000, 0x10000, 0xffff, 0 },
		{ 0x20000000, 0x20400000, 0x2000, 0x7fff, 0x3000 },
		{ 0x20001000, 0x20040000, 0x1000, 0, 0 },
		{ 0x20000000, 0x20400000, 0x200000, 0x1fffff, 0 },
		{ 0x20000000, 0x20400000, 0x400000, 0, 0 },   // larger than any gap
		{ 0x20100000, 0x20101000, 0x1000, 0, 0 },
	};
	// VMAs with gaps of 1, 2, 3, 5 and 8 pages and a long free run after the last.
	static const unsigned long layout[][2] = {
		{ 0x20000000, 0x20002000 }, { 0x20003000, 0x20005000 }, { 0x20007000, 0x20008000 },
		{ 0x2000b000, 0x20010000 }, { 0x20015000, 0x20020000 }, { 0x20028000, 0x20100000 },
		{ 0x20101000, 0x20102000 },
	};
	struct mm_struct *mm = user_mm_enter();

	KTEST_ASSERT(t, mm);
	for (const auto &l : layout)
		KTEST_ASSERT(t, anon_mmap(l[0], l[1] - l[0], PROT_READ, PRIV) == (long)l[0]);
	for (const auto &c : cases) {
		for (unsigned long topdown = 0; topdown < 2; topdown++) {
			struct vm_unmapped_area_info info = {
				.flags = topdown, .length = c.len, .low_limit = c.low,
				.high_limit = c.high, .align_mask = c.align_mask,
				.align_offset = c.align_offset,
			};
			unsigned long want = list_walk_area(mm, &info);
			unsigned long got = vm_unmapped_area(&info);

			KTEST_EXPECT_EQ(t, got | ((u64)(&c - cases) << 32 | (u64)topdown << 40),
					want | ((u64)(&c - cases) << 32 | (u64)topdown << 40));
			if (IS_ERR_VALUE(got))
				continue;
			// Whatever the walk, the result is aligned, in range and free.
			KTEST_EXPECT_EQ(t, (got - c.align_offset) & c.align_mask, 0);
			KTEST_EXPECT(t, got >= c.low && got + c.len <= c.high);
			KTEST_EXPECT(t, !find_vma_intersection(mm, got, got + c.len));
		}
	}
	user_mm_leave(mm);
}

// The layout bases: top-down below a gap of 128 MiB (the stack limit is smaller), a third of the
// space for bottom-up; hints that overlap or lie below mmap_min_addr are ignored; with no room
// below the base a mapping goes bottom-up from a third of the space.
static void layout_bases_and_hints(struct ktest *t)
{
	struct mm_struct *mm = user_mm_enter();
	unsigned int saved_flags = current->flags;
	long a;

	KTEST_ASSERT(t, mm);
	KTEST_EXPECT_EQ(t, mm->mmap_base, 0xC0000000UL - 0x8000000UL);
	KTEST_EXPECT_EQ(t, mm->mmap_legacy_base, 0x40000000UL);
	KTEST_EXPECT(t, mm->get_unmapped_area == arch_get_unmapped_area_topdown);

	// Randomised: below the plain base by a page multiple under 1 MiB plus the stack range.
	current->flags |= 0x00400000;
	arch_pick_mmap_layout(mm);
	current->flags = saved_flags;
	KTEST_EXPECT(t, mm->mmap_base <= 0xC0000000UL - 0x8000000UL - 0x7ff000UL);
	KTEST_EXPECT(t, mm->mmap_base > 0xC0000000UL - 0x8000000UL - 0x7ff000UL - 0x100000UL);
	KTEST_EXPECT_EQ(t, mm->mmap_base & ~PAGE_MASK, 0);
	arch_pick_mmap_layout(mm);

	a = anon_mmap(0, PAGE_SIZE, PROT_READ, MAP_PRIVATE);
	KTEST_EXPECT_EQ(t, a, (long)(mm->mmap_base - PAGE_SIZE));
	a = anon_mmap(0x30000000, PAGE_SIZE, PROT_READ, MAP_PRIVATE);
	KTEST_EXPECT_EQ(t, a, 0x30000000);
	// Overlapping hint: searched instead, just below the previous top-down result.
	a = anon_mmap(0x30000000, PAGE_SIZE, PROT_READ, MAP_PRIVATE);
	KTEST_EXPECT_EQ(t, a, (long)(mm->mmap_base - 2 * PAGE_SIZE));
	// Below mmap_min_addr: raised to it.
	a = anon_mmap(0x1000, PAGE_SIZE, PROT_READ, MAP_PRIVATE);
	KTEST_EXPECT_EQ(t, a, (long)mmap_min_addr);

	// Fill everything below the base: the next mapping goes bottom-up from a third.
	KTEST_EXPECT_EQ(t, anon_mmap(0x10000000, mm->mmap_base - 2 * PAGE_SIZE - 0x10000000,
				     PROT_NONE, MAP_PRIVATE | MAP_FIXED | MAP_NO_RESERVE), 0x10000000);
	KTEST_EXPECT_EQ(t, anon_mmap(mmap_min_addr + PAGE_SIZE, 0x10000000 - mmap_min_addr - PAGE_SIZE,
				     PROT_NONE, MAP_PRIVATE | MAP_FIXED | MAP_NO_RESERVE),
			(long)(mmap_min_addr + PAGE_SIZE));
	a = anon_mmap(0, 0x2000, PROT_READ, MAP_PRIVATE);
	KTEST_EXPECT_EQ(t, a, (long)mm->mmap_base);
	user_mm_leave(mm);
}

// ---- mapping calls --------------------------------------------------------------------------------

static void mmap_munmap_errors(struct ktest *t)
{
	static const struct {
		unsigned long addr, len, prot, flags;
		long want;
	} mmaps[] = {
		{ 0, 0, RW, MAP_PRIVATE | MAP_ANONYMOUS, -EINVAL },
		{ 0, 0xfffff001, RW, MAP_PRIVATE | MAP_ANONYMOUS, -ENOMEM },    // rounds to 0
		{ 0, 0xd0000000, RW, MAP_PRIVATE | MAP_ANONYMOUS, -ENOMEM },    // above the user size
		{ 0, PAGE_SIZE, RW, MAP_ANONYMOUS, -EINVAL },                   // neither type
		{ 0, PAGE_SIZE, RW, MAP_SHARED | MAP_PRIVATE | MAP_ANONYMOUS, -EINVAL },
		{ 0, PAGE_SIZE, RW, MAP_SHARED | MAP_GROWS_DOWN | MAP_ANONYMOUS, -EINVAL },
		{ 0, PAGE_SIZE, RW, MAP_PRIVATE, -EBADF },                      // no descriptor
		{ 0x10000800, PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS, -EINVAL },
		{ 0xbffff000, 0x2000, RW, MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS, -ENOMEM },
		// Huge pages of a size without a pool (1 GiB).
		{ 0, PAGE_SIZE, RW, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGE_PAGES | (30UL << MAP_HUGE_SHIFT),
		  -EINVAL },
	};
	static const struct {
		unsigned long addr, len;
		long want;
	} munmaps[] = {
		{ 0x10000800, PAGE_SIZE, -EINVAL },
		{ 0x10000000, 0, -EINVAL },
		{ 0xc0000000, PAGE_SIZE, -EINVAL },
		{ 0xbffff000, 0x2000, -EINVAL },
		{ 0x50000000, 0x10000, 0 },             // nothing mapped there
	};
	KTEST_MEM_SNAPSHOT(before);
	struct mm_struct *mm;
	struct mmap_arg_struct args = { 0x10000000, PAGE_SIZE, RW, PRIV | MAP_ANONYMOUS, 0, 0x800 };

	ktest_mem_take(&before);
	mm = user_mm_enter();
	KTEST_ASSERT(t, mm);
	for (const auto &c : mmaps)
		KTEST_EXPECT_EQ(t, sys_mmap_pgoff(c.addr, c.len, c.prot, c.flags, (unsigned long)-1, 0),
				c.want);
	for (const auto &c : munmaps)
		KTEST_EXPECT_EQ(t, sys_munmap(c.addr, c.len), c.want);
	KTEST_EXPECT_EQ(t, mm->map_count, 0);

	// The old call takes its arguments from memory: an unaligned offset, a bad pointer.
	KTEST_EXPECT_EQ(t, sys_old_mmap(ktest_user_ptr(&args)), -EFAULT); // a kernel address
	KTEST_EXPECT_EQ(t, mm->map_count, 0);
	KTEST_EXPECT_EQ(t, anon_mmap(0x20000000, PAGE_SIZE, RW, PRIV), 0x20000000);
	KTEST_EXPECT_EQ(t, copy_to_user((void __user *)0x20000000, &args, sizeof(args)), 0);
	KTEST_EXPECT_EQ(t, sys_old_mmap((struct mmap_arg_struct __user *)0x20000000), -EINVAL);
	args.offset = 0;
	KTEST_EXPECT_EQ(t, copy_to_user((void __user *)0x20000000, &args, sizeof(args)), 0);
	KTEST_EXPECT_EQ(t, sys_old_mmap((struct mmap_arg_struct __user *)0x20000000), 0x10000000);

	// A private mapping next to one of equal flags extends it.
	KTEST_EXPECT_EQ(t, anon_mmap(0x10001000, PAGE_SIZE, RW, PRIV), 0x10001000);
	KTEST_EXPECT_EQ(t, mm->map_count, 2);
	// Cutting the middle out at the VMA limit fails; cutting the end does not.
	{
		int saved = sysctl_max_map_count;

		KTEST_EXPECT_EQ(t, anon_mmap(0x10002000, 2 * PAGE_SIZE, RW, PRIV), 0x10002000);
		sysctl_max_map_count = mm->map_count;
		KTEST_EXPECT_EQ(t, sys_munmap(0x10001000, PAGE_SIZE), -ENOMEM);
		KTEST_EXPECT_EQ(t, sys_munmap(0x10003000, PAGE_SIZE), 0);
		sysctl_max_map_count = saved;
	}
	user_mm_leave(mm);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

static void brk_moves_up_and_down(struct ktest *t)
{
	struct mm_struct *mm = user_mm_enter();
	const unsigned long base = 0x08100000;

	KTEST_ASSERT(t, mm);
	KTEST_EXPECT_EQ(t, sys_brk(0), (long)base);
	KTEST_EXPECT_EQ(t, sys_brk(base - 1), (long)base);      // below start_brk
	KTEST_EXPECT_EQ(t, sys_brk(base + 0x2800), (long)(base + 0x2800));
	KTEST_EXPECT_EQ(t, put_user_u32(base + 0x2000, 7), 0);
	KTEST_EXPECT_EQ(t, find_vma(mm, base)->vm_end, base + 0x3000);
	KTEST_EXPECT_EQ(t, find_vma(mm, base)->vm_flags & 0x1000ff, 0x100073UL);
	// Shrinking below a page boundary unmaps the whole pages above; the break keeps its bytes.
	KTEST_EXPECT_EQ(t, sys_brk(base + 0x1010), (long)(base + 0x1010));
	KTEST_EXPECT_EQ(t, find_vma(mm, base)->vm_end, base + 0x2000);
	KTEST_EXPECT_EQ(t, get_user_u32(base + 0x2000), 0xdeadbeef);
	// Growing to within a page of the next mapping fails and keeps the old break.
	KTEST_EXPECT_EQ(t, anon_mmap(base + 0x10000, PAGE_SIZE, RW, PRIV), (long)(base + 0x10000));
	KTEST_EXPECT_EQ(t, sys_brk(base + 0xf800), (long)(base + 0x1010));
	KTEST_EXPECT_EQ(t, sys_brk(base + 0xf000), (long)(base + 0xf000));
	KTEST_EXPECT_EQ(t, sys_brk(base), (long)base);
	KTEST_EXPECT(t, !find_vma_intersection(mm, base, base + 0xf000));
	user_mm_leave(mm);
}

static void mprotect_rules(struct ktest *t)
{
	struct mm_struct *mm = user_mm_enter();
	const unsigned long a = 0x10000000;

	KTEST_ASSERT(t, mm);
	KTEST_ASSERT(t, anon_mmap(a, 4 * PAGE_SIZE, RW, PRIV) == (long)a);
	KTEST_EXPECT_EQ(t, put_user_u32(a, 1), 0);

	KTEST_EXPECT_EQ(t, sys_mprotect(a, 0, 0xff), 0);                          // len 0
	KTEST_EXPECT_EQ(t, sys_mprotect(a + 1, PAGE_SIZE, PROT_READ), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_mprotect(a, PAGE_SIZE, PROT_GROWS_DOWN | PROT_GROWS_UP), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_mprotect(a, PAGE_SIZE, 0x10), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_mprotect(a, 0xfffff001, PROT_READ), -ENOMEM);      // wraps
	KTEST_EXPECT_EQ(t, sys_mprotect(a, PAGE_SIZE, PROT_READ | PROT_GROWS_UP), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_mprotect(a, PAGE_SIZE, PROT_READ | PROT_GROWS_DOWN), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_mprotect(a - PAGE_SIZE, 2 * PAGE_SIZE, PROT_READ), -ENOMEM);

	// Read-only: a write through the user accessors faults and fails, the data stays.
	KTEST_EXPECT_EQ(t, sys_mprotect(a, PAGE_SIZE, PROT_READ), 0);
	KTEST_EXPECT_EQ(t, put_user_u32(a, 2), -EFAULT);
	KTEST_EXPECT_EQ(t, get_user_u32(a), 1);
	KTEST_EXPECT_EQ(t, mm->map_count, 2);
	KTEST_EXPECT_EQ(t, sys_mprotect(a, PAGE_SIZE, RW), 0);
	KTEST_EXPECT_EQ(t, mm->map_count, 1);                                     // merged again
	KTEST_EXPECT_EQ(t, put_user_u32(a, 3), 0);
	KTEST_EXPECT_EQ(t, sys_mprotect(a, PAGE_SIZE, PROT_NONE), 0);
	KTEST_EXPECT_EQ(t, get_user_u32(a), 0xdeadbeef);

	// A hole: the VMAs before it change, the call fails.
	KTEST_EXPECT_EQ(t, sys_munmap(a + 2 * PAGE_SIZE, PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, sys_mprotect(a, 4 * PAGE_SIZE, PROT_READ), -ENOMEM);
	KTEST_EXPECT_EQ(t, find_vma(mm, a + PAGE_SIZE)->vm_flags & 7, PROT_READ);
	KTEST_EXPECT_EQ(t, find_vma(mm, a + 3 * PAGE_SIZE)->vm_flags & 7, RW);
	user_mm_leave(mm);
}

static void mremap_grow_shrink_move(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	struct mm_struct *mm;
	const unsigned long a = 0x10000000;
	long r;

	ktest_mem_take(&before);
	mm = user_mm_enter();
	KTEST_ASSERT(t, mm);
	KTEST_ASSERT(t, anon_mmap(a, 2 * PAGE_SIZE, RW, PRIV) == (long)a);
	KTEST_EXPECT_EQ(t, put_user_u32(a, 11), 0);
	KTEST_EXPECT_EQ(t, put_user_u32(a + PAGE_SIZE, 12), 0);

	// Errors first.
	KTEST_EXPECT_EQ(t, sys_mremap(a, PAGE_SIZE, PAGE_SIZE, 4, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_mremap(a, PAGE_SIZE, PAGE_SIZE, REMAP_FIXED_ADDR, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_mremap(a + 1, PAGE_SIZE, PAGE_SIZE, 0, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_mremap(a, PAGE_SIZE, 0, 0, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_mremap(a + 0x100000, PAGE_SIZE, 2 * PAGE_SIZE, 0, 0), -EFAULT);
	KTEST_EXPECT_EQ(t, sys_mremap(a, 3 * PAGE_SIZE, 4 * PAGE_SIZE, 0, 0), -EFAULT);
	KTEST_EXPECT_EQ(t, sys_mremap(a, 2 * PAGE_SIZE, 2 * PAGE_SIZE,
				      REMAP_MAY_MOVE | REMAP_FIXED_ADDR, a + PAGE_SIZE), -EINVAL);
	// An old length of 0 on a private mapping is refused; the mapping and its charge stay.
	KTEST_EXPECT_EQ(t, sys_mremap(a, 0, PAGE_SIZE, REMAP_MAY_MOVE, 0), -EINVAL);
	KTEST_EXPECT(t, find_vma(mm, a)->vm_flags & VMF_ACCOUNT);
	KTEST_EXPECT_EQ(t, get_user_u32(a), 11);
	// Same length with move allowed: unchanged.
	KTEST_EXPECT_EQ(t, sys_mremap(a, 2 * PAGE_SIZE, 2 * PAGE_SIZE, REMAP_MAY_MOVE, 0), (long)a);

	// Grow in place, then shrink.
	KTEST_EXPECT_EQ(t, sys_mremap(a, 2 * PAGE_SIZE, 4 * PAGE_SIZE, 0, 0), (long)a);
	KTEST_EXPECT_EQ(t, find_vma(mm, a)->vm_end, a + 4 * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, put_user_u32(a + 3 * PAGE_SIZE, 14), 0);
	KTEST_EXPECT_EQ(t, sys_mremap(a, 4 * PAGE_SIZE, 3 * PAGE_SIZE, 0, 0), (long)a);
	KTEST_EXPECT_EQ(t, get_user_u32(a + 3 * PAGE_SIZE), 0xdeadbeef);

	// Blocked above: growth needs a move, refused without REMAP_MAY_MOVE.
	KTEST_EXPECT_EQ(t, anon_mmap(a + 3 * PAGE_SIZE, PAGE_SIZE, PROT_READ, PRIV),
			(long)(a + 3 * PAGE_SIZE));
	KTEST_EXPECT_EQ(t, sys_mremap(a, 3 * PAGE_SIZE, 5 * PAGE_SIZE, 0, 0), -ENOMEM);
	r = sys_mremap(a, 3 * PAGE_SIZE, 5 * PAGE_SIZE, REMAP_MAY_MOVE, 0);
	KTEST_EXPECT_EQ(t, r, (long)(mm->mmap_base - 5 * PAGE_SIZE));
	if (r > 0) {
		KTEST_EXPECT_EQ(t, get_user_u32((unsigned long)r), 11);
		KTEST_EXPECT_EQ(t, get_user_u32((unsigned long)r + PAGE_SIZE), 12);
		KTEST_EXPECT_EQ(t, get_user_u32(a), 0xdeadbeef);
		// Move to a fixed place.
		KTEST_EXPECT_EQ(t, sys_mremap((unsigned long)r, 5 * PAGE_SIZE, 5 * PAGE_SIZE,
					      REMAP_MAY_MOVE | REMAP_FIXED_ADDR, 0x30000000), 0x30000000);
		KTEST_EXPECT_EQ(t, get_user_u32(0x30000000 + PAGE_SIZE), 12);
		KTEST_EXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES) +
				   (unsigned long)current->rss_stat.count[MM_ANONPAGES], 2);
	}
	user_mm_leave(mm);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// msync, mlock and munlock: the argument checks, with a length that rounds up past the end of
// the address space refused (never a silent success over a wrapped range).
static void range_checks_of_sync_and_lock(struct ktest *t)
{
	struct mm_struct *mm = user_mm_enter();
	const unsigned long a = 0x10000000;

	KTEST_ASSERT(t, mm);
	KTEST_ASSERT(t, anon_mmap(a, 2 * PAGE_SIZE, RW, PRIV) == (long)a);

	KTEST_EXPECT_EQ(t, sys_msync(a, PAGE_SIZE, 8), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_msync(a + 1, PAGE_SIZE, MS_SYNC), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_msync(a, PAGE_SIZE, MS_SYNC | MS_ASYNC), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_msync(a, 0, MS_SYNC), 0);
	KTEST_EXPECT_EQ(t, sys_msync(a, PAGE_SIZE, MS_ASYNC), 0);
	KTEST_EXPECT_EQ(t, sys_msync(a, 0xfffffff1UL, MS_SYNC), -ENOMEM);
	KTEST_EXPECT_EQ(t, sys_msync(a, 0x100000, MS_SYNC), -ENOMEM);        // runs past the VMA
	KTEST_EXPECT_EQ(t, sys_msync(a - 0x10000, 0x11000, MS_SYNC), -ENOMEM); // hole first

	KTEST_EXPECT_EQ(t, sys_mlock(a, 0xfffffff1UL), -ENOMEM);
	KTEST_EXPECT_EQ(t, sys_munlock(a, 0xfffffff1UL), -ENOMEM);
	KTEST_EXPECT_EQ(t, sys_mlock(a + 0x100, ~0UL - 0x200), -ENOMEM);
	KTEST_EXPECT_EQ(t, sys_mlock(a + 0x100000, PAGE_SIZE), -ENOMEM);   // unmapped
	KTEST_EXPECT_EQ(t, sys_mlock(a, 0), 0);
	KTEST_EXPECT_EQ(t, sys_munlock(a, 0), 0);
	KTEST_EXPECT_EQ(t, sys_mlockall(0), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_mlockall(4), -EINVAL);
	// Locked: invalidation is refused.
	KTEST_EXPECT_EQ(t, sys_mlock(a, PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, sys_msync(a, PAGE_SIZE, MS_INVALIDATE), -EBUSY);
	KTEST_EXPECT_EQ(t, sys_munlock(a, PAGE_SIZE), 0);
	user_mm_leave(mm);
}

// Locked pages are counted: locked_vm, the mlocked zone counter and the unevictable list.
static void mlock_counts(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	struct mm_struct *mm;
	const unsigned long a = 0x10000000;
	long mlocked, unevictable;

	ktest_mem_take(&before);
	mm = user_mm_enter();
	KTEST_ASSERT(t, mm);
	mlocked = page_state_sum(NR_MLOCK);
	unevictable = page_state_sum(NR_UNEVICTABLE);
	KTEST_ASSERT(t, anon_mmap(a, 8 * PAGE_SIZE, RW, PRIV) == (long)a);
	KTEST_EXPECT_EQ(t, put_user_u32(a, 1), 0);

	KTEST_EXPECT_EQ(t, sys_mlock(a + PAGE_SIZE / 2, 3 * PAGE_SIZE), 0);   // 4 pages touched
	KTEST_EXPECT_EQ(t, mm->locked_vm, 4);
	KTEST_EXPECT_EQ(t, mm->map_count, 2);
	KTEST_EXPECT_EQ(t, page_state_sum(NR_MLOCK) - mlocked, 4);
	KTEST_EXPECT_EQ(t, page_state_sum(NR_UNEVICTABLE) - unevictable, 4);
	// Over the limit (16 pages) without CAP_IPC_LOCK: refused.
	KTEST_EXPECT_EQ(t, anon_mmap(a + 0x100000, 32 * PAGE_SIZE, RW, PRIV), (long)(a + 0x100000));
	struct cred *nocap = prepare_creds();
	KTEST_ASSERT(t, nocap);
	cap_lower(nocap->cap_effective, CAP_IPC_LOCK);
	const struct cred *saved = override_creds(nocap);
	KTEST_EXPECT_EQ(t, sys_mlock(a + 0x100000, 32 * PAGE_SIZE), -ENOMEM);
	revert_creds(saved);
	put_cred(nocap);
	KTEST_EXPECT_EQ(t, mm->locked_vm, 4);

	KTEST_EXPECT_EQ(t, sys_munlock(a + 2 * PAGE_SIZE, PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, mm->locked_vm, 3);
	KTEST_EXPECT_EQ(t, page_state_sum(NR_MLOCK) - mlocked, 3);
	KTEST_EXPECT_EQ(t, sys_munlockall(), 0);
	KTEST_EXPECT_EQ(t, mm->locked_vm, 0);
	KTEST_EXPECT_EQ(t, page_state_sum(NR_MLOCK), mlocked);
	KTEST_EXPECT_EQ(t, mm->map_count, 2); // merged back whole, next to the 32-page mapping
	// munmap of a locked range gives the count back too.
	KTEST_EXPECT_EQ(t, sys_mlock(a, 2 * PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, sys_munmap(a, 8 * PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, mm->locked_vm, 0);
	KTEST_EXPECT_EQ(t, page_state_sum(NR_MLOCK), mlocked);
	user_mm_leave(mm);
	KTEST_EXPECT_EQ(t, page_state_sum(NR_UNEVICTABLE), unevictable);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

static void madvise_and_mincore(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	struct mm_struct *mm;
	const unsigned long a = 0x10000000;
	unsigned char vec[4];

	ktest_mem_take(&before);
	mm = user_mm_enter();
	KTEST_ASSERT(t, mm);
	KTEST_ASSERT(t, anon_mmap(a, 4 * PAGE_SIZE, RW, PRIV) == (long)a);
	KTEST_ASSERT(t, anon_mmap(a + 0x10000, PAGE_SIZE, RW, PRIV) == (long)(a + 0x10000));

	KTEST_EXPECT_EQ(t, sys_madvise(a, PAGE_SIZE, 5), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_madvise(a, PAGE_SIZE, 18), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_madvise(a + 1, PAGE_SIZE, MEMADV_DONT_NEED), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_madvise(a, 0xfffffff1UL, MEMADV_DONT_NEED), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_madvise(a, 0, MEMADV_DONT_NEED), 0);
	KTEST_EXPECT_EQ(t, sys_madvise(a + 0x100000, PAGE_SIZE, MEMADV_DONT_NEED), -ENOMEM);
	KTEST_EXPECT_EQ(t, sys_madvise(a, 0x11000, MEMADV_NORMAL), -ENOMEM);   // hole inside
	KTEST_EXPECT_EQ(t, sys_madvise(a, PAGE_SIZE, MEMADV_REMOVE), -EINVAL); // no file

	// DONT_NEED drops the pages: they read back as zero.
	KTEST_EXPECT_EQ(t, put_user_u32(a, 0x1234), 0);
	KTEST_EXPECT_EQ(t, put_user_u32(a + 2 * PAGE_SIZE, 0x5678), 0);
	KTEST_EXPECT_EQ(t, sys_madvise(a, 4 * PAGE_SIZE, MEMADV_DONT_NEED), 0);
	KTEST_EXPECT_EQ(t, get_user_u32(a + 2 * PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, get_user_u32(a), 0);

	// Flag advice splits and merges back.
	KTEST_EXPECT_EQ(t, sys_madvise(a + PAGE_SIZE, PAGE_SIZE, MEMADV_DONT_FORK), 0);
	KTEST_EXPECT(t, find_vma(mm, a + PAGE_SIZE)->vm_flags & VMF_DONT_COPY);
	KTEST_EXPECT_EQ(t, mm->map_count, 4);
	KTEST_EXPECT_EQ(t, sys_madvise(a + PAGE_SIZE, PAGE_SIZE, MEMADV_DO_FORK), 0);

	// mincore: one byte per page; only the first page (just read) is resident.
	KTEST_EXPECT_EQ(t, sys_madvise(a, 4 * PAGE_SIZE, MEMADV_DONT_NEED), 0);
	KTEST_EXPECT_EQ(t, put_user_u32(a + 3 * PAGE_SIZE, 1), 0);
	KTEST_EXPECT_EQ(t, anon_mmap(a + 0x20000, PAGE_SIZE, RW, PRIV), (long)(a + 0x20000));
	KTEST_EXPECT_EQ(t, sys_mincore(a, 4 * PAGE_SIZE, (unsigned char __user *)(a + 0x20000)), 0);
	KTEST_EXPECT_EQ(t, copy_from_user(vec, (const void __user *)(a + 0x20000), 4), 0);
	KTEST_EXPECT(t, vec[0] == 0 && vec[1] == 0 && vec[2] == 0 && vec[3] == 1);
	KTEST_EXPECT_EQ(t, sys_mincore(a + 1, PAGE_SIZE, (unsigned char __user *)(a + 0x20000)), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_mincore(0xbffff000, 0x2000, (unsigned char __user *)(a + 0x20000)), -ENOMEM);
	KTEST_EXPECT_EQ(t, sys_mincore(a, PAGE_SIZE, (unsigned char __user *)0xc0000000), -EFAULT);
	KTEST_EXPECT_EQ(t, sys_mincore(a + 0x4000, PAGE_SIZE, (unsigned char __user *)(a + 0x20000)), -ENOMEM);
	user_mm_leave(mm);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// The commit check is signed: a reserve larger than the limit refuses instead of wrapping into a
// huge allowance, even the largest one there is, and a refusal gives its pages back.
static void overcommit_arithmetic(struct ktest *t)
{
	static const struct {
		int policy;
		unsigned long kbytes, admin_kbytes;
		long pages;
		int want;
	} cases[] = {
		{ OVERCOMMIT_ALWAYS, 0, 8192, 1L << 20, 0 },
		{ OVERCOMMIT_NEVER, 4, 8192, 1, -ENOMEM },          // reserve above the limit
		{ OVERCOMMIT_NEVER, 1UL << 20, 0, 16, 0 },
		{ OVERCOMMIT_NEVER, 1UL << 20, 0, 1L << 20, -ENOMEM },
		{ OVERCOMMIT_GUESS, 0, ~0UL >> 1, 1, -ENOMEM },      // admin reserve beyond all
		{ OVERCOMMIT_GUESS, 0, ~0UL, 1, -ENOMEM },           // the largest admin reserve
		{ OVERCOMMIT_GUESS, 0, 0, 16, 0 },
		{ OVERCOMMIT_GUESS, 0, 0, 1L << 30, -ENOMEM },
	};
	int policy = sysctl_overcommit_memory;
	unsigned long kbytes = sysctl_overcommit_kbytes, admin = sysctl_admin_reserve_kbytes;

	for (const auto &c : cases) {
		// Exact sums: a large charge folds what this CPU had counted before into the total,
		// which moves the approximate reading without any change in the charge.
		s64 committed = percpu_counter_sum(&vm_committed_as);
		int got;

		sysctl_overcommit_memory = c.policy;
		sysctl_overcommit_kbytes = c.kbytes;
		sysctl_admin_reserve_kbytes = c.admin_kbytes;
		got = __vm_enough_memory(NULL, c.pages, 0);
		KTEST_EXPECT_EQ(t, got, c.want);
		if (!got)
			vm_unacct_memory(c.pages);
		KTEST_EXPECT_EQ(t, percpu_counter_sum(&vm_committed_as), committed);
	}
	sysctl_overcommit_memory = policy;
	sysctl_overcommit_kbytes = kbytes;
	sysctl_admin_reserve_kbytes = admin;
}

// ---- the file tree's order after forks ------------------------------------------------------

#define FILE_TREE_PARENTS 13
#define FILE_TREE_COPIES 3

// The largest last offset of a file-tree subtree, recomputed from its nodes.
static unsigned long file_subtree_last(struct rb_node *n)
{
	struct vm_area_struct *v;
	unsigned long last;

	if (!n)
		return 0;
	v = rb_entry(n, struct vm_area_struct, shared.rb);
	last = v->vm_pgoff + vma_pages(v) - 1;
	last = max(last, file_subtree_last(n->rb_left));
	return max(last, file_subtree_last(n->rb_right));
}

static bool file_tree_bounds_hold(struct rb_node *n)
{
	if (!n)
		return true;
	if (rb_entry(n, struct vm_area_struct, shared.rb)->shared.rb_subtree_last !=
	    file_subtree_last(n))
		return false;
	return file_tree_bounds_hold(n->rb_left) && file_tree_bounds_hold(n->rb_right);
}

// Each parent forked several times: a walk meets every parent directly before its copies, the
// latest copy first, and every subtree's bound stays exact (a query relies on them).
static void file_tree_copies_follow_their_parent(struct ktest *t)
{
	static struct vm_area_struct vmas[FILE_TREE_PARENTS * (1 + FILE_TREE_COPIES)];
	// Starts and lengths in pages: overlapping ranges, equal starts, a long one over many.
	static const unsigned long ranges[FILE_TREE_PARENTS][2] = {
		{ 0, 4 }, { 2, 1 }, { 2, 3 }, { 5, 40 }, { 7, 2 }, { 9, 1 }, { 12, 8 },
		{ 12, 2 }, { 20, 5 }, { 21, 1 }, { 30, 3 }, { 33, 12 }, { 60, 1 },
	};
	struct rb_root root = RB_ROOT;
	struct vm_area_struct *expect[ARRAY_SIZE(vmas)], *v;
	unsigned int n = 0;

	memset(vmas, 0, sizeof(vmas));
	// Parents in a scattered order, so that the tree rotates under the copies.
	for (unsigned int k = 0; k < FILE_TREE_PARENTS; k++) {
		unsigned int i = (k * 5) % FILE_TREE_PARENTS;
		struct vm_area_struct *p = &vmas[i * (1 + FILE_TREE_COPIES)];

		p->vm_pgoff = ranges[i][0];
		p->vm_start = 0x10000000UL + (i << 24);
		p->vm_end = p->vm_start + (ranges[i][1] << PAGE_SHIFT);
		vma_interval_tree_insert(p, &root);
	}
	for (unsigned int c = 1; c <= FILE_TREE_COPIES; c++) {
		for (unsigned int i = 0; i < FILE_TREE_PARENTS; i++) {
			struct vm_area_struct *p = &vmas[i * (1 + FILE_TREE_COPIES)];

			p[c].vm_pgoff = p->vm_pgoff;
			p[c].vm_start = p->vm_start;
			p[c].vm_end = p->vm_end;
			vma_interval_tree_insert_after(&p[c], p, &root);
		}
	}
	KTEST_EXPECT(t, file_tree_bounds_hold(root.rb_node));

	// By start; parents with equal starts in their insertion order (equal starts go right).
	unsigned int order[FILE_TREE_PARENTS];

	for (unsigned int k = 0; k < FILE_TREE_PARENTS; k++) {
		unsigned int i = (k * 5) % FILE_TREE_PARENTS, j = k;

		for (; j > 0 && ranges[order[j - 1]][0] > ranges[i][0]; j--)
			order[j] = order[j - 1];
		order[j] = i;
	}
	for (unsigned int i : order) {
		struct vm_area_struct *p = &vmas[i * (1 + FILE_TREE_COPIES)];

		expect[n++] = p;
		for (unsigned int c = FILE_TREE_COPIES; c >= 1; c--)
			expect[n++] = &p[c];
	}
	n = 0;
	for (v = vma_interval_tree_iter_first(&root, 0, ULONG_MAX); v;
	     v = vma_interval_tree_iter_next(v, 0, ULONG_MAX)) {
		if (n < ARRAY_SIZE(expect))
			KTEST_EXPECT(t, v == expect[n]);
		n++;
	}
	KTEST_EXPECT_EQ(t, n, ARRAY_SIZE(vmas));

	// Point queries find exactly the overlapping ranges, copies included.
	for (unsigned long off = 0; off <= 62; off++) {
		unsigned int want = 0, got = 0;

		for (unsigned int i = 0; i < FILE_TREE_PARENTS; i++)
			if (ranges[i][0] <= off && off < ranges[i][0] + ranges[i][1])
				want += 1 + FILE_TREE_COPIES;
		for (v = vma_interval_tree_iter_first(&root, off, off); v;
		     v = vma_interval_tree_iter_next(v, off, off))
			got++;
		KTEST_EXPECT_EQ(t, got, want);
	}
}

KTEST_SUITE(vma_tree, KTEST_CASE(tree_matches_model), KTEST_CASE(tree_built_from_list),
	    KTEST_CASE(unmapped_area_search),
	    KTEST_CASE(layout_bases_and_hints), KTEST_CASE(file_tree_copies_follow_their_parent));
KTEST_SUITE(mmap_calls, KTEST_CASE(mmap_munmap_errors), KTEST_CASE(brk_moves_up_and_down),
	    KTEST_CASE(mprotect_rules), KTEST_CASE(mremap_grow_shrink_move),
	    KTEST_CASE(range_checks_of_sync_and_lock), KTEST_CASE(mlock_counts),
	    KTEST_CASE(madvise_and_mincore), KTEST_CASE(overcommit_arithmetic));

// The watermarks are computed at start-up: every populated zone has them, in order. A zone gets
// its share of the minimum by its size: one with a sixteenth of the memory or more gets at least
// two pages of the 32 the smallest minimum has, and a sliver (the normal zone of a 32 MB machine
// beside the kernel image) may get none.
static void watermarks_set_at_startup(struct ktest *t)
{
	unsigned long total = 0;
	struct zone *zone;

	KTEST_EXPECT(t, min_free_kbytes >= 128);
	for_each_zone(zone)
		total += zone->managed_pages;
	for_each_zone(zone) {
		if (!zone->managed_pages)
			continue;
		if (zone->managed_pages * 16 >= total)
			KTEST_EXPECT(t, min_wmark_pages(zone) > 0);
		// The steps above min are a quarter and a half of it: whole pages from 4 pages of min.
		KTEST_EXPECT(t, low_wmark_pages(zone) >= min_wmark_pages(zone));
		KTEST_EXPECT(t, high_wmark_pages(zone) > low_wmark_pages(zone) ||
				min_wmark_pages(zone) < 4);
		if (min_wmark_pages(zone) >= 4)
			KTEST_EXPECT(t, low_wmark_pages(zone) > min_wmark_pages(zone));
	}
}

// With nothing reclaimable (no swap, no file pages) direct reclaim neither throttles the task
// nor claims progress from the lists; a registered shrinker is asked for its share and what it
// frees is reported.
static unsigned long test_objects, test_scanned;

static unsigned long test_count(struct shrinker *, struct shrink_control *)
{
	return test_objects;
}

static unsigned long test_scan(struct shrinker *, struct shrink_control *sc)
{
	unsigned long n = min(sc->nr_to_scan, test_objects);

	test_scanned += sc->nr_to_scan;
	test_objects -= n;
	return n;
}

static void direct_reclaim_without_reclaimable_zones(struct ktest *t)
{
	static struct shrinker s = { .count_objects = test_count, .scan_objects = test_scan,
				     .seeks = DEFAULT_SEEKS };
	struct zonelist *zl = &contig_page_data.node_zonelists[0];
	static unsigned long ev_before[NR_VM_EVENT_ITEMS], ev_after[NR_VM_EVENT_ITEMS];
	struct zone *zone;
	bool reclaimable = false;
	unsigned long freed;

	for_each_zone(zone)
		if (zone->managed_pages && zone_reclaimable(zone))
			reclaimable = true;
	KTEST_EXPECT(t, !reclaimable);

	all_vm_events(ev_before);
	freed = try_to_free_pages(zl, 0, GFP_KERNEL, NULL);
	all_vm_events(ev_after);
	KTEST_EXPECT_EQ(t, ev_after[PGSCAN_DIRECT_THROTTLE], ev_before[PGSCAN_DIRECT_THROTTLE]);
	KTEST_EXPECT_EQ(t, ev_after[ALLOCSTALL], ev_before[ALLOCSTALL] + 1);

	test_objects = 1000;
	test_scanned = 0;
	KTEST_ASSERT(t, register_shrinker(&s) == 0);
	freed = try_to_free_pages(zl, 0, GFP_KERNEL, NULL);
	unregister_shrinker(&s);
	KTEST_EXPECT(t, test_scanned > 0);
	KTEST_EXPECT_EQ(t, freed, 1000 - test_objects);
}

KTEST_SUITE(reclaim_setup, KTEST_CASE(watermarks_set_at_startup),
	    KTEST_CASE(direct_reclaim_without_reclaimable_zones));

// ---- the page-table walker -------------------------------------------------------------------

struct walk_counts {
	unsigned long holes, hole_pages, pmds, ptes, present;
	int stop_after;
};

static int count_hole(unsigned long addr, unsigned long next, struct mm_walk *walk)
{
	struct walk_counts *c = (struct walk_counts *)walk->priv;

	c->holes++;
	c->hole_pages += (next - addr) >> PAGE_SHIFT;
	return 0;
}

static int count_pmd(pmd_t *, unsigned long, unsigned long, struct mm_walk *walk)
{
	((struct walk_counts *)walk->priv)->pmds++;
	return 0;
}

static int count_pte(pte_t *pte, unsigned long, unsigned long, struct mm_walk *walk)
{
	struct walk_counts *c = (struct walk_counts *)walk->priv;

	c->ptes++;
	if (pte_present(*pte))
		c->present++;
	if (c->stop_after && c->ptes == (unsigned long)c->stop_after)
		return -1;
	return 0;
}

static int skip_all(unsigned long, unsigned long, struct mm_walk *)
{
	return 1;
}

static void page_walk_holes_and_entries(struct ktest *t)
{
	const unsigned long a = 0x10000000;
	struct mm_struct *mm = user_mm_enter();
	struct walk_counts c = {};
	struct mm_walk walk = { .pmd_entry = count_pmd, .pte_entry = count_pte,
				.pte_hole = count_hole, .mm = mm, .priv = &c };

	KTEST_ASSERT(t, mm);
	KTEST_ASSERT(t, anon_mmap(a, 4 * PAGE_SIZE, RW, PRIV) == (long)a);
	KTEST_EXPECT_EQ(t, put_user_u32(a + PAGE_SIZE, 1), 0);
	KTEST_EXPECT_EQ(t, walk_page_range(a, a, &walk), -EINVAL);

	// A hole of two pages, then the VMA's four entries, one of them present.
	KTEST_EXPECT_EQ(t, walk_page_range(a - 2 * PAGE_SIZE, a + 4 * PAGE_SIZE, &walk), 0);
	KTEST_EXPECT_EQ(t, c.holes, 1);
	KTEST_EXPECT_EQ(t, c.hole_pages, 2);
	KTEST_EXPECT_EQ(t, c.pmds, 1);
	KTEST_EXPECT_EQ(t, c.ptes, 4);
	KTEST_EXPECT_EQ(t, c.present, 1);

	// Every VMA skipped: only holes; a callback's error stops the walk at once.
	c = {};
	walk.test_walk = skip_all;
	KTEST_EXPECT_EQ(t, walk_page_range(a - 2 * PAGE_SIZE, a + 4 * PAGE_SIZE, &walk), 0);
	KTEST_EXPECT_EQ(t, c.ptes, 0);
	KTEST_EXPECT_EQ(t, c.holes, 1);
	c = {};
	c.stop_after = 2;
	walk.test_walk = NULL;
	KTEST_EXPECT_EQ(t, walk_page_vma(find_vma(mm, a), &walk), -1);
	KTEST_EXPECT_EQ(t, c.ptes, 2);
	user_mm_leave(mm);
}

KTEST_SUITE(page_walk, KTEST_CASE(page_walk_holes_and_entries));
