// TLB shootdown: a CPU flushes its own TLB directly and asks the other CPUs to do the same with
// a synchronous cross-CPU call, so that no CPU keeps a translation the page tables no longer
// hold once the flush returns.
//
// Address spaces carry no CPU mask yet, so a user-space flush asks every other online CPU; each
// target checks the request against the address space it has loaded. Requests live on the
// sender's stack for the duration of the (waiting) call.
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

struct flush_tlb_info {
	struct mm_struct *flush_mm;
	unsigned long flush_start;
	unsigned long flush_end;
};

// Ranges of more pages than this flush everything instead.
unsigned long tlb_single_page_flush_ceiling = 33;

// No address space is lent to kernel threads yet (every task runs on the kernel's tables), so
// there is never a lazy state to leave: only the kernel's tables are reloaded.
void leave_mm(int)
{
	write_cr3(__pa(swapper_pg_dir));
}

static void flush_range_local(unsigned long start, unsigned long end)
{
	for (unsigned long addr = start & PAGE_MASK; addr < end; addr += PAGE_SIZE)
		__flush_tlb_single(addr);
}

static void flush_tlb_func(void *info)
{
	struct flush_tlb_info *f = (struct flush_tlb_info *)info;
	unsigned long end;

	inc_irq_stat(&irq_cpustat_t::irq_tlb_count);
	if (f->flush_mm && f->flush_mm != current->active_mm)
		return;
	end = f->flush_end ? f->flush_end : f->flush_start + PAGE_SIZE;
	if (end == TLB_FLUSH_ALL)
		__flush_tlb();
	else
		flush_range_local(f->flush_start, end);
}

void native_flush_tlb_others(const struct cpumask *cpumask, struct mm_struct *mm,
			     unsigned long start, unsigned long end)
{
	struct flush_tlb_info info = { .flush_mm = mm, .flush_start = start, .flush_end = end };

	smp_call_function_many(cpumask, flush_tlb_func, &info, true);
}

static void flush_others(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	int cpu = (int)smp_processor_id();

	if (cpumask_any_but(cpu_online_mask, (unsigned int)cpu) < nr_cpu_ids)
		flush_tlb_others(cpu_online_mask, mm, start, end);
}

void flush_tlb_current_task(void)
{
	preempt_disable();
	__flush_tlb();
	flush_others(current->active_mm, 0UL, TLB_FLUSH_ALL);
	preempt_enable();
}

void flush_tlb_mm_range(struct mm_struct *mm, unsigned long start, unsigned long end,
			unsigned long vmflag)
{
	// VM_HUGETLB: one entry covers many pages.
	constexpr unsigned long vm_hugetlb = 0x00400000;

	preempt_disable();
	if (current->active_mm != mm || !current->mm) {
		if (current->active_mm == mm)
			leave_mm((int)smp_processor_id());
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

static void do_flush_tlb_all(void *)
{
	__flush_tlb_all();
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
