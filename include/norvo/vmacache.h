// The per-task cache of recently found VMAs, valid while the task's sequence number equals its
// address space's.
#pragma once
#include <norvo/sched.h>
#include <norvo/mm_types.h>
#include <norvo/bug.h>

#define VMACACHE_BITS 2
#define VMACACHE_SIZE (1U << VMACACHE_BITS)
#define VMACACHE_MASK (VMACACHE_SIZE - 1)
#define VMACACHE_HASH(addr) (((addr) >> PAGE_SHIFT) & VMACACHE_MASK)

extern "C" {
void vmacache_flush_all(struct mm_struct *mm);
void vmacache_update(unsigned long addr, struct vm_area_struct *newvma);
struct vm_area_struct *vmacache_find(struct mm_struct *mm, unsigned long addr);
}

static inline void vmacache_flush(struct task_struct *tsk)
{
	for (unsigned int i = 0; i < VMACACHE_SIZE; i++)
		tsk->vmacache[i] = NULL;
}

// The first probe of vmacache_find, inline for the callers on the fault path: the slot the
// address hashes to, when the task's slots are current for mm. Null sends the caller to
// vmacache_find, which revalidates the slots and scans them.
static inline struct vm_area_struct *vmacache_find_hashed(struct mm_struct *mm, unsigned long addr)
{
	struct task_struct *curr = current;
	struct vm_area_struct *vma;

	if (curr->mm != mm || mm->vmacache_seqnum != curr->vmacache_seqnum ||
	    (curr->flags & PF_KTHREAD))
		return NULL;
	vma = curr->vmacache[VMACACHE_HASH(addr)];
	if (vma && vma->vm_mm == mm && vma->vm_start <= addr && vma->vm_end > addr)
		return vma;
	return NULL;
}

// The scan of a task's slots, which are current for mm: the slot the address hashes to first,
// then all four in line (most of a new address space's lookups find them empty). A hit is kept
// in the hashed slot: faults and lookups walk an area page by page, so once the walk has been
// round the slots the first probe answers. A slot of another address space is a bug, warned
// about once; the scan then gives up.
static __always_inline struct vm_area_struct *vmacache_scan(struct task_struct *curr,
							     struct mm_struct *mm,
							     unsigned long addr)
{
	struct vm_area_struct **slot = &curr->vmacache[VMACACHE_HASH(addr)];
	struct vm_area_struct *vma = *slot;

	if (vma && vma->vm_mm == mm && vma->vm_start <= addr && vma->vm_end > addr)
		return vma;
	static_assert(VMACACHE_SIZE == 4);
#pragma GCC unroll 4
	for (unsigned int i = 0; i < VMACACHE_SIZE; i++) {
		vma = curr->vmacache[i];
		if (!vma)
			continue;
		if (WARN_ON_ONCE(vma->vm_mm != mm))
			break;
		if (vma->vm_start <= addr && vma->vm_end > addr) {
			*slot = vma;
			return vma;
		}
	}
	return NULL;
}

// A wrap to 0 makes every stale slot of every thread look current again: clear them all.
static inline void vmacache_invalidate(struct mm_struct *mm)
{
	mm->vmacache_seqnum++;
	if (unlikely(mm->vmacache_seqnum == 0))
		vmacache_flush_all(mm);
}
