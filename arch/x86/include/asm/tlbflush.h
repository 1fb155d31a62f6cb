// TLB flushes. With one CPU running they are local; cross-CPU shootdowns join with SMP.
#pragma once
#include <norvo/types.h>
#include <asm/processor.h>

static inline void __native_flush_tlb(void)
{
	write_cr3(read_cr3());
}

// Global entries survive a CR3 reload; toggling PGE drops them too.
static inline void __native_flush_tlb_global(void)
{
	unsigned long flags;
	asm volatile("pushfl; popl %0; cli" : "=r"(flags) : : "memory");
	unsigned long cr4 = read_cr4();
	if (cr4 & X86_CR4_PGE) {
		write_cr4(cr4 & ~X86_CR4_PGE);
		write_cr4(cr4);
	} else {
		__native_flush_tlb();
	}
	asm volatile("pushl %0; popfl" : : "r"(flags) : "memory", "cc");
}

static inline void __native_flush_tlb_single(unsigned long addr)
{
	asm volatile("invlpg (%0)" : : "r"(addr) : "memory");
}

#define __flush_tlb() __native_flush_tlb()
#define __flush_tlb_global() __native_flush_tlb_global()
#define __flush_tlb_single(addr) __native_flush_tlb_single(addr)
#define __flush_tlb_all() __native_flush_tlb_global()
#define __flush_tlb_one(addr) __native_flush_tlb_single(addr)

struct mm_struct;

static inline void flush_tlb_all(void) { __flush_tlb_all(); }
static inline void flush_tlb_mm(struct mm_struct *mm) { (void)mm; __flush_tlb(); }
static inline void flush_tlb_kernel_range(unsigned long start, unsigned long end)
{
	if (end - start > 32 * 4096) {
		flush_tlb_all();
		return;
	}
	for (unsigned long a = start & ~0xfffUL; a < end; a += 4096)
		__flush_tlb_single(a);
}
