// TLB flushes: the local primitives, and the shootdowns that make every CPU drop its stale
// entries (arch/x86/mm/tlb.cc).
#pragma once
#include <norvo/types.h>
#include <asm/processor.h>

// Reloading CR3 with its own value drops this CPU's non-global entries; other CPUs keep theirs.
static inline void __native_flush_tlb(void)
{
	write_cr3(read_cr3());
}

// Global entries survive a CR3 reload; toggling PGE drops them too.
static inline void __native_flush_tlb_global(void)
{
	unsigned long flags;
	// Interrupts stay off until CR4 is whole again: a handler that changed CR4 in between would
	// have its change undone by the write of the old value.
	asm volatile("pushfl; popl %0; cli" : "=r"(flags) : : "memory");
	unsigned long cr4 = read_cr4();
	// With PGE clear the processor treats no entry as global, so the CR3 reload is enough.
	if (cr4 & X86_CR4_PGE) {
		write_cr4(cr4 & ~X86_CR4_PGE);
		write_cr4(cr4);
	} else {
		__native_flush_tlb();
	}
	// Restoring the saved flags, rather than a plain sti, keeps interrupts off for a caller that
	// had them off.
	asm volatile("pushl %0; popfl" : : "r"(flags) : "memory", "cc");
}

static inline void __native_flush_tlb_single(unsigned long addr)
{
	// Any address within the page will do, and invlpg drops a global entry too.
	asm volatile("invlpg (%0)" : : "r"(addr) : "memory");
}

#define __flush_tlb() __native_flush_tlb()
#define __flush_tlb_global() __native_flush_tlb_global()
#define __flush_tlb_single(addr) __native_flush_tlb_single(addr)
// Local to this CPU, unlike flush_tlb_all().
#define __flush_tlb_all() __native_flush_tlb_global()
#define __flush_tlb_one(addr) __native_flush_tlb_single(addr)

struct mm_struct;
struct vm_area_struct;
struct cpumask;

// The full-range marker of a flush request.
#define TLB_FLUSH_ALL (~0UL)

enum tlb_flush_reason {
	TLB_FLUSH_ON_TASK_SWITCH = 0,
	TLB_REMOTE_SHOOTDOWN = 1,
	TLB_LOCAL_SHOOTDOWN = 2,
	TLB_LOCAL_MM_SHOOTDOWN = 3,
};

extern "C" {
extern unsigned long tlb_single_page_flush_ceiling;

void flush_tlb_all(void);
void flush_tlb_kernel_range(unsigned long start, unsigned long end);
void flush_tlb_mm_range(struct mm_struct *mm, unsigned long start, unsigned long end,
			unsigned long vmflag);
void flush_tlb_current_task(void);
void flush_tlb_page(struct vm_area_struct *vma, unsigned long start);
void native_flush_tlb_others(const struct cpumask *cpumask, struct mm_struct *mm,
			     unsigned long start, unsigned long end);
void leave_mm(int cpu);
}

static inline void flush_tlb_mm(struct mm_struct *mm)
{
	// TLB_FLUSH_ALL travels as the end of the range.
	flush_tlb_mm_range(mm, 0UL, TLB_FLUSH_ALL, 0UL);
}

#define flush_tlb_others(mask, mm, start, end) native_flush_tlb_others(mask, mm, start, end)
