// The CPU deadline heap. Updates happen under the heap's lock; cpudl_find reads the root and
// the free mask without it, so an answer may be a moment stale: the caller re-checks the chosen
// run queue under its lock.
#include "cpudeadline.h"
#include <norvo/sched.h>
#include <norvo/slab.h>
#include <norvo/errno.h>
#include <norvo/bug.h>

// The heap lives in a plain array with the root at slot 0: the children of slot 1 are slots 3 and
// 4, and both lead back to 1.
static inline int parent(int i)
{
	return (i - 1) >> 1;
}

static inline int left_child(int i)
{
	return (i << 1) + 1;
}

static inline int right_child(int i)
{
	return (i << 1) + 2;
}

// The signed difference keeps the order right when the clock wraps: with a = 2^64 - 10 and b = 5,
// a - b is -15, so a is earlier.
static inline bool dl_time_before(u64 a, u64 b)
{
	return (s64)(a - b) < 0;
}

// Each element serves two purposes: dl and cpu describe heap slot i, while idx is the slot held by
// CPU number i. So dl and cpu trade places here, and idx is rewritten through the CPU numbers.
static void cpudl_exchange(struct cpudl *cp, int a, int b)
{
	int cpu_a = cp->elements[a].cpu, cpu_b = cp->elements[b].cpu;
	u64 dl = cp->elements[a].dl;

	cp->elements[a].dl = cp->elements[b].dl;
	cp->elements[b].dl = dl;
	cp->elements[a].cpu = cpu_b;
	cp->elements[b].cpu = cpu_a;
	cp->elements[cpu_b].idx = a;
	cp->elements[cpu_a].idx = b;
}

// Moves an entry down until neither child has a later deadline, which keeps the latest deadline at
// the root.
static void cpudl_heapify(struct cpudl *cp, int idx)
{
	int l, r, largest;

	for (;;) {
		l = left_child(idx);
		r = right_child(idx);
		largest = idx;
		if (l < cp->size && dl_time_before(cp->elements[idx].dl, cp->elements[l].dl))
			largest = l;
		if (r < cp->size && dl_time_before(cp->elements[largest].dl, cp->elements[r].dl))
			largest = r;
		if (largest == idx)
			break;
		cpudl_exchange(cp, largest, idx);
		idx = largest;
	}
}

static void cpudl_sift_up(struct cpudl *cp, int idx)
{
	while (idx > 0 && dl_time_before(cp->elements[parent(idx)].dl, cp->elements[idx].dl)) {
		cpudl_exchange(cp, idx, parent(idx));
		idx = parent(idx);
	}
}

static void cpudl_change_key(struct cpudl *cp, int idx, u64 new_dl)
{
	WARN_ON(idx == IDX_INVALID || !cpu_present(cp->elements[idx].cpu));

	if (dl_time_before(new_dl, cp->elements[idx].dl)) {
		cp->elements[idx].dl = new_dl;
		cpudl_heapify(cp, idx);
	} else {
		cp->elements[idx].dl = new_dl;
		cpudl_sift_up(cp, idx);
	}
}

// Prefers allowed CPUs with no deadline entry. Otherwise only the root is tried: if p's deadline
// is not before the latest one, it is before no other. Returns -1 when neither fits; a null
// later_mask skips the free CPUs.
int cpudl_find(struct cpudl *cp, struct task_struct *p, struct cpumask *later_mask)
{
	int best_cpu = -1;
	const struct cpumask *allowed = &p->cpus_allowed;

	if (later_mask && cpumask_and(later_mask, cp->free_cpus, allowed)) {
		best_cpu = (int)cpumask_any(later_mask);
		goto out;
	}
	if (cp->size > 0 && cpumask_test_cpu(cpudl_maximum(cp), allowed) &&
	    dl_time_before(p->dl.deadline, cp->elements[0].dl)) {
		best_cpu = cpudl_maximum(cp);
		if (later_mask)
			cpumask_set_cpu((unsigned int)best_cpu, later_mask);
	}
out:
	WARN_ON(best_cpu != -1 && !cpu_present(best_cpu));
	return best_cpu;
}

void cpudl_set(struct cpudl *cp, int cpu, u64 dl, int is_valid)
{
	int old_idx, new_cpu;
	unsigned long flags;

	WARN_ON(!cpu_present(cpu));

	raw_spin_lock_irqsave(&cp->lock, flags);
	old_idx = cp->elements[cpu].idx;
	if (!is_valid) {
		if (old_idx == IDX_INVALID)
			goto out;
		new_cpu = cp->elements[cp->size - 1].cpu;
		cp->elements[old_idx].dl = cp->elements[cp->size - 1].dl;
		cp->elements[old_idx].cpu = new_cpu;
		cp->size--;
		// This order matters when cpu itself held the last slot: new_cpu equals cpu, and the
		// invalid mark must be the final write.
		cp->elements[new_cpu].idx = old_idx;
		cp->elements[cpu].idx = IDX_INVALID;
		cpumask_set_cpu((unsigned int)cpu, cp->free_cpus);
		// The removed CPU was the last entry: nothing moved, nothing to restore.
		if (old_idx < cp->size) {
			// The moved entry may come from another branch, so it can belong higher or lower; its
			// slot is read again after the climb.
			cpudl_sift_up(cp, old_idx);
			cpudl_heapify(cp, cp->elements[new_cpu].idx);
		}
		goto out;
	}

	if (old_idx == IDX_INVALID) {
		cp->size++;
		cp->elements[cp->size - 1].dl = 0;
		cp->elements[cp->size - 1].cpu = cpu;
		cp->elements[cpu].idx = cp->size - 1;
		cpudl_change_key(cp, cp->size - 1, dl);
		cpumask_clear_cpu(cpu, cp->free_cpus);
	} else {
		cpudl_change_key(cp, old_idx, dl);
	}
out:
	raw_spin_unlock_irqrestore(&cp->lock, flags);
}

void cpudl_set_freecpu(struct cpudl *cp, int cpu)
{
	cpumask_set_cpu((unsigned int)cpu, cp->free_cpus);
}

void cpudl_clear_freecpu(struct cpudl *cp, int cpu)
{
	cpumask_clear_cpu(cpu, cp->free_cpus);
}

int cpudl_init(struct cpudl *cp)
{
	int i;

	memset(cp, 0, sizeof(*cp));
	raw_spin_lock_init(&cp->lock);
	cp->size = 0;
	cp->elements = (struct cpudl_item *)kcalloc(nr_cpu_ids, sizeof(struct cpudl_item), GFP_KERNEL);
	if (!cp->elements)
		return -ENOMEM;
	cpumask_clear(cp->free_cpus);
	// Zeroed memory would place every CPU at slot 0, the root.
	for_each_possible_cpu(i)
		cp->elements[i].idx = IDX_INVALID;
	return 0;
}

void cpudl_cleanup(struct cpudl *cp)
{
	kfree(cp->elements);
	cp->elements = NULL;
}
