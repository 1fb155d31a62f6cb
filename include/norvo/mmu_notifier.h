// Observers of one user address space: a secondary translation (shadow tables, a device's I/O
// memory unit) mirroring part of it learns here when its entries change or go away. The core
// memory code calls the inline forms below at every change of user entries; they cost one load
// and a branch while no observer is registered, which is the case for every address space the
// kernel itself runs.
#pragma once
#include <norvo/list.h>
#include <norvo/spinlock.h>
#include <norvo/mm_types.h>
#include <norvo/srcu.h>

struct mmu_notifier;

// Any slot may be empty. Callbacks run inside the sleepable read section and may block.
struct mmu_notifier_ops {
	// The address space is torn down, or the notifier unregistered: drop every secondary
	// entry and create no new one.
	void (*release)(struct mmu_notifier *mn, struct mm_struct *mm);
	// Non-zero if a secondary entry of [start, end) was young; the state is cleared.
	int (*clear_flush_young)(struct mmu_notifier *mn, struct mm_struct *mm, unsigned long start,
				 unsigned long end);
	int (*test_young)(struct mmu_notifier *mn, struct mm_struct *mm, unsigned long address);
	// The primary entry at address is being replaced by pte.
	void (*change_pte)(struct mmu_notifier *mn, struct mm_struct *mm, unsigned long address,
			   pte_t pte);
	// One page was unmapped or write-protected.
	void (*invalidate_page)(struct mmu_notifier *mn, struct mm_struct *mm,
				unsigned long address);
	// Bracket a change of [start, end): no secondary entry of the range may be made between.
	void (*invalidate_range_start)(struct mmu_notifier *mn, struct mm_struct *mm,
				       unsigned long start, unsigned long end);
	void (*invalidate_range_end)(struct mmu_notifier *mn, struct mm_struct *mm,
				     unsigned long start, unsigned long end);
	// With the flush of the primary TLB, and once more right before invalidate_range_end.
	void (*invalidate_range)(struct mmu_notifier *mn, struct mm_struct *mm, unsigned long start,
				 unsigned long end);
};

struct mmu_notifier {
	struct hlist_node hlist; // unhashed while not registered
	const struct mmu_notifier_ops *ops;
};

// One per address space, from its first registration until its final free.
struct mmu_notifier_mm {
	struct hlist_head list;
	spinlock_t lock; // list changes; walks run under the global sleepable domain
};

extern "C" {
int mmu_notifier_register(struct mmu_notifier *mn, struct mm_struct *mm);
int __mmu_notifier_register(struct mmu_notifier *mn, struct mm_struct *mm);
void mmu_notifier_unregister(struct mmu_notifier *mn, struct mm_struct *mm);
void mmu_notifier_unregister_no_release(struct mmu_notifier *mn, struct mm_struct *mm);
void mmu_notifier_call_srcu(struct rcu_head *rcu, void (*func)(struct rcu_head *rcu));
void mmu_notifier_synchronize(void);

void __mmu_notifier_mm_destroy(struct mm_struct *mm);
void __mmu_notifier_release(struct mm_struct *mm);
int __mmu_notifier_clear_flush_young(struct mm_struct *mm, unsigned long start,
				     unsigned long end);
int __mmu_notifier_test_young(struct mm_struct *mm, unsigned long address);
void __mmu_notifier_change_pte(struct mm_struct *mm, unsigned long address, pte_t pte);
void __mmu_notifier_invalidate_page(struct mm_struct *mm, unsigned long address);
void __mmu_notifier_invalidate_range_start(struct mm_struct *mm, unsigned long start,
					   unsigned long end);
void __mmu_notifier_invalidate_range_end(struct mm_struct *mm, unsigned long start,
					 unsigned long end);
void __mmu_notifier_invalidate_range(struct mm_struct *mm, unsigned long start,
				     unsigned long end);
}

static __always_inline bool mm_has_notifiers(struct mm_struct *mm)
{
	return unlikely(mm->mmu_notifier_mm != NULL);
}

static inline void mmu_notifier_release(struct mm_struct *mm)
{
	if (mm_has_notifiers(mm))
		__mmu_notifier_release(mm);
}

static inline int mmu_notifier_clear_flush_young(struct mm_struct *mm, unsigned long start,
						 unsigned long end)
{
	if (mm_has_notifiers(mm))
		return __mmu_notifier_clear_flush_young(mm, start, end);
	return 0;
}

static inline int mmu_notifier_test_young(struct mm_struct *mm, unsigned long address)
{
	if (mm_has_notifiers(mm))
		return __mmu_notifier_test_young(mm, address);
	return 0;
}

static inline void mmu_notifier_change_pte(struct mm_struct *mm, unsigned long address, pte_t pte)
{
	if (mm_has_notifiers(mm))
		__mmu_notifier_change_pte(mm, address, pte);
}

static inline void mmu_notifier_invalidate_page(struct mm_struct *mm, unsigned long address)
{
	if (mm_has_notifiers(mm))
		__mmu_notifier_invalidate_page(mm, address);
}

static __always_inline void mmu_notifier_invalidate_range_start(struct mm_struct *mm,
								unsigned long start,
								unsigned long end)
{
	if (mm_has_notifiers(mm))
		__mmu_notifier_invalidate_range_start(mm, start, end);
}

static __always_inline void mmu_notifier_invalidate_range_end(struct mm_struct *mm,
							      unsigned long start, unsigned long end)
{
	if (mm_has_notifiers(mm))
		__mmu_notifier_invalidate_range_end(mm, start, end);
}

static __always_inline void mmu_notifier_invalidate_range(struct mm_struct *mm,
							  unsigned long start, unsigned long end)
{
	if (mm_has_notifiers(mm))
		__mmu_notifier_invalidate_range(mm, start, end);
}

// The final free of the address space: the record goes with it.
static inline void mmu_notifier_mm_destroy(struct mm_struct *mm)
{
	if (mm_has_notifiers(mm))
		__mmu_notifier_mm_destroy(mm);
}
