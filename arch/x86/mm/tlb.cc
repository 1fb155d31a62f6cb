// TLB shootdown: a CPU flushes its own TLB directly and asks the other CPUs that may hold
// entries of the address space (its mask) to do the same with a synchronous cross-CPU call, so
// that no CPU keeps a translation the page tables no longer hold once the flush returns.
//
// A CPU running a kernel thread keeps the last address space loaded (lazy mode) and stays in its
// mask; the first flush for it makes the CPU load the kernel's tables and leave the mask, so it
// hears no more of that address space. Requests live on the sender's stack for the duration of
// the (waiting) call.
#include <norvo/kernel.h>
#include <norvo/bug.h>
#include <norvo/cpumask.h>
#include <norvo/sched.h>
#include <norvo/smp.h>
#include <norvo/mm_types.h>
#include <asm/hw_irq.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <asm/mmu_context.h>

struct flush_tlb_info {
	struct mm_struct *flush_mm;
	unsigned long flush_start;
	unsigned long flush_end;
};

// Ranges of more pages than this flush everything instead.
unsigned long tlb_single_page_flush_ceiling = 33;

DEFINE_PER_CPU_SHARED_ALIGNED(struct tlb_state, cpu_tlbstate) = { .active_mm = &init_mm,
								.state = 0 };

void leave_mm(int cpu)
{
	struct mm_struct *active_mm = this_cpu_read(cpu_tlbstate.active_mm);

	BUG_ON(this_cpu_read(cpu_tlbstate.state) == TLBSTATE_OK);
	if (cpumask_test_cpu(cpu, mm_cpumask(active_mm))) {
		cpumask_clear_cpu(cpu, mm_cpumask(active_mm));
		load_cr3((pgd_t *)swapper_pg_dir);
	}
}

static void flush_range_local(unsigned long start, unsigned long end)
{
	for (unsigned long addr = start & PAGE_MASK; addr < end; addr += PAGE_SIZE)
		__flush_tlb_single(addr);
}

static void flush_tlb_func(void *info)
{
	struct flush_tlb_info *f = (struct flush_tlb_info *)info;

	inc_irq_stat(&irq_cpustat_t::irq_tlb_count);
	if (f->flush_mm != this_cpu_read(cpu_tlbstate.active_mm))
		return;
	if (!f->flush_end)
		f->flush_end = f->flush_start + PAGE_SIZE;
	if (this_cpu_read(cpu_tlbstate.state) != TLBSTATE_OK) {
		// Reloaded in full when a task of it runs here again.
		leave_mm((int)smp_processor_id());
		return;
	}
	if (f->flush_end == TLB_FLUSH_ALL)
		__flush_tlb();
	else
		flush_range_local(f->flush_start, f->flush_end);
}

// Out of line: the request on its stack would give every local flush a stack-protector check.
noinline void native_flush_tlb_others(const struct cpumask *cpumask, struct mm_struct *mm,
				      unsigned long start, unsigned long end)
{
	struct flush_tlb_info info = { .flush_mm = mm, .flush_start = start, .flush_end = end };

	smp_call_function_many(cpumask, flush_tlb_func, &info, true);
}

// The CPUs other than this one that may hold entries of mm. The mask is one word: when it holds
// no CPU but this one (a single CPU, a process that ran nowhere else, an exited one) that word
// says so without the search.
static void flush_others(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	const unsigned int cpu = smp_processor_id();

	if (!(READ_ONCE(cpumask_bits(mm_cpumask(mm))[0]) & ~(1UL << cpu)))
		return;
	if (cpumask_any_but(mm_cpumask(mm), cpu) < nr_cpu_ids)
		flush_tlb_others(mm_cpumask(mm), mm, start, end);
}

void flush_tlb_current_task(void)
{
	struct mm_struct *mm = current->mm;

	preempt_disable();
	__flush_tlb();
	flush_others(mm, 0UL, TLB_FLUSH_ALL);
	preempt_enable();
}

notrace void flush_tlb_mm_range(struct mm_struct *mm, unsigned long start, unsigned long end,
			unsigned long vmflag)
{
	// VM_HUGETLB: one entry covers many pages.
	constexpr unsigned long vm_hugetlb = 0x00400000;

	preempt_disable();
	if (current->active_mm != mm) {
		// Not loaded here. The caller's page-table change is ordered before the mask is read
		// below by the full barrier: a CPU joining the mask sets its bit before loading CR3.
		smp_mb();
		start = 0;
		end = TLB_FLUSH_ALL;
	} else if (!current->mm) {
		if (this_cpu_read(cpu_tlbstate.state) == TLBSTATE_LAZY)
			leave_mm((int)smp_processor_id());
		else
			__flush_tlb();
		start = 0;
		end = TLB_FLUSH_ALL;
	} else if (end == TLB_FLUSH_ALL || (vmflag & vm_hugetlb) ||
		   (end - start) / PAGE_SIZE > tlb_single_page_flush_ceiling) {
		__flush_tlb();
		start = 0;
		end = TLB_FLUSH_ALL;
	} else {
		flush_range_local(start, end);
	}
	flush_others(mm, start, end);
	preempt_enable();
}

void flush_tlb_page(struct vm_area_struct *vma, unsigned long start)
{
	struct mm_struct *mm = vma->vm_mm;

	preempt_disable();
	if (current->active_mm == mm) {
		if (current->mm)
			__flush_tlb_single(start);
		else
			leave_mm((int)smp_processor_id());
	} else {
		smp_mb();
	}
	flush_others(mm, start, 0UL);
	preempt_enable();
}

static void do_flush_tlb_all(void *)
{
	__flush_tlb_all();
	if (this_cpu_read(cpu_tlbstate.state) == TLBSTATE_LAZY)
		leave_mm((int)smp_processor_id());
}

void flush_tlb_all(void)
{
	on_each_cpu(do_flush_tlb_all, NULL, 1);
}

static void do_kernel_range_flush(void *info)
{
	struct flush_tlb_info *f = (struct flush_tlb_info *)info;

	// INVLPG drops global entries too.
	flush_range_local(f->flush_start, f->flush_end);
}

void flush_tlb_kernel_range(unsigned long start, unsigned long end)
{
	struct flush_tlb_info info = { .flush_mm = NULL, .flush_start = start, .flush_end = end };

	if (end == TLB_FLUSH_ALL || (end - start) > tlb_single_page_flush_ceiling * PAGE_SIZE) {
		flush_tlb_all();
		return;
	}
	on_each_cpu(do_kernel_range_flush, &info, 1);
}
