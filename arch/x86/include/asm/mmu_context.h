// Switching address spaces and lazy TLB mode. A CPU is in an address space's mask from the switch
// that loads it until it switches to another one or, running a kernel thread that merely borrows
// it, receives a flush for it (leave_mm, arch/x86/mm/tlb.cc). Shootdowns go to the mask only.
#pragma once
#include <asm/ldt.h>
#include <norvo/types.h>
#include <norvo/bug.h>
#include <norvo/cpumask.h>
#include <norvo/mm_types.h>
#include <asm/percpu.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/smp.h>

struct task_struct;

// cpu_tlbstate.state
enum {
	TLBSTATE_OK = 1,	// a task of active_mm runs here
	TLBSTATE_LAZY = 2,	// a kernel thread borrows active_mm
};

struct tlb_state {
	struct mm_struct *active_mm;
	int state;
};

extern "C" {
DECLARE_PER_CPU(struct tlb_state, cpu_tlbstate);
}

static inline struct cpumask *mm_cpumask(struct mm_struct *mm)
{
	return &mm->cpu_vm_mask_var;
}

static inline void load_cr3(pgd_t *pgdir)
{
	write_cr3(__pa(pgdir));
}

// A kernel thread keeps the previous task's tables loaded: no CR3 reload, and the CPU stays in
// the mask until the first flush for that address space tells it to leave.
static inline void enter_lazy_tlb(struct mm_struct *mm, struct task_struct *)
{
	this_cpu_write(cpu_tlbstate.state, TLBSTATE_LAZY);
	this_cpu_write(cpu_tlbstate.active_mm, mm);
}

// Few address spaces have a local descriptor table. When next has none and none is loaded here
// (ldt_loaded is set whenever one is), the null table is in place already: no call, no sldt.
static __always_inline void switch_ldt(struct mm_struct *next)
{
	if (likely(!READ_ONCE(next->context.ldt)) && !this_cpu_read(ldt_loaded))
		return;
	load_mm_ldt(next);
}

static inline void switch_mm(struct mm_struct *prev, struct mm_struct *next, struct task_struct *)
{
	unsigned int cpu = raw_smp_processor_id();

	this_cpu_write(cpu_tlbstate.state, TLBSTATE_OK);
	if (prev != next) {
		this_cpu_write(cpu_tlbstate.active_mm, next);
		// In the mask before CR3 is loaded: a sender that changes an entry and then reads the
		// mask either sees this CPU or changed the entry before this load, which fills the
		// TLB afresh.
		cpumask_set_cpu(cpu, mm_cpumask(next));
		load_cr3(next->pgd);
		cpumask_clear_cpu((int)cpu, mm_cpumask(prev));
		// Each address space has its own local descriptor table, or none.
		switch_ldt(next);
		return;
	}
	BUG_ON(this_cpu_read(cpu_tlbstate.active_mm) != next);
	// Back from lazy mode to the same tables. While this CPU stayed in the mask it heard of
	// every change and its TLB is current; a flush that made it leave loaded the kernel's
	// tables, so they are loaded again.
	if (!cpumask_test_and_set_cpu((int)cpu, mm_cpumask(next))) {
		load_cr3(next->pgd);
		load_mm_ldt(next);
	}
}

// exec: the new address space replaces the old one on this CPU.
static inline void activate_mm(struct mm_struct *prev, struct mm_struct *next)
{
	switch_mm(prev, next, NULL);
}
