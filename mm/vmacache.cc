// The per-task VMA cache: four slots indexed by page number, valid while the task's sequence
// number equals its address space's. Only the task itself touches its slots; a wrap of the
// address space's number clears every thread's slots so that a stale slot never comes back.
#include <norvo/vmacache.h>
#include <norvo/sched.h>
#include <norvo/rcupdate.h>
#include <norvo/bug.h>

// A kernel thread has no address space of its own to cache.
static bool vmacache_valid_mm(struct mm_struct *mm)
{
	return current->mm == mm && !(current->flags & PF_KTHREAD);
}

void vmacache_flush_all(struct mm_struct *mm)
{
	struct task_struct *p;
	unsigned long flags;

	// With one user the invalidation reaches the only cache through its sequence number: but
	// that number has just wrapped, so the current task's slots are cleared in every case.
	if (current->mm == mm)
		vmacache_flush(current);
	if (atomic_read(&mm->mm_users) == 1)
		return;
	read_lock_irqsave(&tasklist_lock, flags);
	list_for_each_entry(p, &init_task.tasks, tasks) {
		if (p->mm == mm)
			vmacache_flush(p);
	}
	read_unlock_irqrestore(&tasklist_lock, flags);
}

void vmacache_update(unsigned long addr, struct vm_area_struct *newvma)
{
	if (vmacache_valid_mm(newvma->vm_mm))
		current->vmacache[VMACACHE_HASH(addr)] = newvma;
}

static bool vmacache_valid(struct task_struct *curr, struct mm_struct *mm)
{
	if (curr->mm != mm || (curr->flags & PF_KTHREAD))
		return false;
	if (mm->vmacache_seqnum != curr->vmacache_seqnum) {
		curr->vmacache_seqnum = mm->vmacache_seqnum;
		vmacache_flush(curr);
		return false;
	}
	return true;
}

// current is read once: every read of it is an access through the per-CPU segment.
struct vm_area_struct *vmacache_find(struct mm_struct *mm, unsigned long addr)
{
	struct task_struct *curr = current;

	if (!vmacache_valid(curr, mm))
		return NULL;
	return vmacache_scan(curr, mm, addr);
}
