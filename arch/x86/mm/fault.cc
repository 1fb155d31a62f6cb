// The page-fault handler: faults on kernel addresses are repaired (a stale TLB entry after a
// permission was widened) or reported; faults on user addresses go to the address-space code
// under mmap_sem held for reading; a kernel access that cannot be served ends at its
// exception-table fixup or in an oops.
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/sched.h>
#include <norvo/mm.h>
#include <norvo/vmacache.h>
#include <norvo/preempt.h>
#include <norvo/extable.h>
#include <norvo/oom.h>
#include <norvo/bootmem.h>
#include <norvo/hugetlb.h>
#include <norvo/signal.h>
#include <norvo/string.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <asm/kdebug.h>
#include <asm/extable.h>
#include <asm/pgtable.h>

enum x86_pf_error_code {
	PF_PROT = 1 << 0,
	PF_WRITE = 1 << 1,
	PF_USER = 1 << 2,
	PF_RSVD = 1 << 3,
	PF_INSTR = 1 << 4,
};


static void set_fault_record(unsigned long address, unsigned long error_code)
{
	struct thread_fault_record *rec = current_fault_record();

	rec->cr2 = address;
	rec->trap_nr = 14;
	rec->error_code = error_code;
}

static void dump_pagetable(unsigned long address)
{
	// Under PAE the directory-pointer table is 32 bytes anywhere in its page: only CR3's two
	// cache-control bits lie below its address.
	pgd_t *base = (pgd_t *)__va(read_cr3() & ~0x1fUL);
	pgd_t *pgd = &base[pgd_index(address)];
	pmd_t *pmd;
	pte_t *pte;

	printk("*pdpt = %016llx ", (unsigned long long)pgd_val(*pgd));
	if (!(pgd_val(*pgd) & _PAGE_PRESENT) || (pgd_val(*pgd) >> PAGE_SHIFT) >= max_low_pfn)
		goto out;
	pmd = pmd_offset(pud_offset(pgd, address), address);
	printk(KERN_CONT "*pde = %016llx ", (unsigned long long)pmd_val(*pmd));
	if ((pmd_val(*pmd) >> PAGE_SHIFT) >= max_low_pfn || !pmd_present(*pmd) || pmd_large(*pmd))
		goto out;
	pte = pte_offset_kernel(pmd, address);
	printk(KERN_CONT "*pte = %016llx ", (unsigned long long)pte_val(*pte));
out:
	printk(KERN_CONT "\n");
}

// A kernel-mode fault the fault paths cannot serve: the exception table's fixup, or an oops.
static void no_context(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	if (fixup_exception(regs))
		return;
	printk(KERN_ALERT "BUG: unable to handle kernel %s at %08lx\n",
	       address < PAGE_SIZE ? "NULL pointer dereference" : "paging request", address);
	dump_pagetable(address);
	set_fault_record(address, error_code);
	die("Oops", regs, (long)error_code);
}

static void __bad_area_nosemaphore(struct pt_regs *regs, unsigned long error_code,
				   unsigned long address, int si_code)
{
	if (!(error_code & PF_USER)) {
		no_context(regs, error_code, address);
		return;
	}
	if (address >= TASK_SIZE)
		error_code |= PF_PROT;
	set_fault_record(address, error_code);
	force_trap_signal(SIGSEGV, si_code, address, true);
}

static void bad_area_nosemaphore(struct pt_regs *regs, unsigned long error_code,
				 unsigned long address)
{
	__bad_area_nosemaphore(regs, error_code, address, SEGV_MAPERR);
}

static void bad_area(struct pt_regs *regs, unsigned long error_code, unsigned long address,
		     int si_code)
{
	up_read(&current->mm->mmap_sem);
	__bad_area_nosemaphore(regs, error_code, address, si_code);
}

static int spurious_fault_check(unsigned long error_code, u64 entry)
{
	if ((error_code & PF_WRITE) && !(entry & _PAGE_RW))
		return 0;
	if ((error_code & PF_INSTR) && (entry & _PAGE_NX))
		return 0;
	return 1;
}

// A TLB entry older than a widened kernel permission: the next access succeeds by itself.
static int spurious_fault(unsigned long error_code, unsigned long address)
{
	pgd_t *pgd;
	pmd_t *pmd;
	pte_t *pte;

	if (error_code != (PF_WRITE | PF_PROT) && error_code != (PF_INSTR | PF_PROT))
		return 0;
	pgd = pgd_offset_k(address);
	if (!pgd_present(*pgd))
		return 0;
	pmd = pmd_offset(pud_offset(pgd, address), address);
	if (!pmd_present(*pmd))
		return 0;
	if (pmd_large(*pmd))
		return spurious_fault_check(error_code, pmd_val(*pmd));
	pte = pte_offset_kernel(pmd, address);
	if (!pte_present(*pte))
		return 0;
	if (!spurious_fault_check(error_code, pte_val(*pte)))
		return 0;
	if (!spurious_fault_check(error_code, pmd_val(*pmd))) {
		WARN_ONCE(1, "PMD has incorrect permission bits\n");
		return 0;
	}
	return 1;
}

// The task consumed a frame the hardware lost: it learns the address and, through the lowest
// valid bit, how much around it went with the page.
static void poisoned_page_fault(unsigned long address, int fault)
{
	struct task_struct *tsk = current;
	struct siginfo info;

	pr_err("MCE: Killing %s:%d due to hardware memory corruption fault at %lx\n", tsk->comm,
	       tsk->pid, address);
	memset(&info, 0, sizeof(info));
	info.si_signo = SIGBUS;
	info.si_code = BUS_MCEERR_AR;
	info.si_addr = (void __user *)address;
	if (fault & FR_HWPOISON)
		info.si_addr_lsb = PAGE_SHIFT;
	else
		info.si_addr_lsb = (short)(huge_page_order(&hstates[(fault >> 12) & 0xf]) + PAGE_SHIFT);
	force_sig_info(SIGBUS, &info, tsk);
}

static void mm_fault_error(struct pt_regs *regs, unsigned long error_code, unsigned long address,
			   int fault)
{
	if (fault & FR_OOM) {
		if (!(error_code & PF_USER)) {
			no_context(regs, error_code, address);
			return;
		}
		pagefault_out_of_memory();
		return;
	}
	if (fault & (FR_SIGBUS | FR_HWPOISON | FR_HWPOISON_LARGE)) {
		if (!(error_code & PF_USER)) {
			no_context(regs, error_code, address);
			return;
		}
		set_fault_record(address, error_code);
		if (fault & (FR_HWPOISON | FR_HWPOISON_LARGE)) {
			poisoned_page_fault(address, fault);
			return;
		}
		force_trap_signal(SIGBUS, BUS_ADRERR, address, true);
		return;
	}
	if (fault & FR_SIGSEGV) {
		bad_area_nosemaphore(regs, error_code, address);
		return;
	}
	BUG();
}

static inline int access_error(unsigned long error_code, struct vm_area_struct *vma)
{
	if (error_code & PF_WRITE)
		return !(vma->vm_flags & VMF_WRITE);
	if (error_code & PF_PROT)
		return 1;
	return !(vma->vm_flags & (VMF_READ | VMF_WRITE | VMF_EXEC));
}

static void __do_page_fault(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	struct task_struct *tsk = current;
	struct mm_struct *mm = tsk->mm;
	struct vm_area_struct *vma;
	unsigned int flags = FF_ALLOW_RETRY | FF_KILLABLE;
	int fault, major = 0;

	if (unlikely(address >= TASK_SIZE)) {
		if (spurious_fault(error_code, address))
			return;
		bad_area_nosemaphore(regs, error_code, address);
		return;
	}
	if (unlikely(error_code & PF_RSVD)) {
		printk(KERN_ALERT "%s: Corrupted page table at address %lx\n", tsk->comm, address);
		dump_pagetable(address);
		set_fault_record(address, error_code);
		die("Bad pagetable", regs, (long)error_code);
		return;
	}
	// No sleeping context or no address space: the access cannot be served.
	if (unlikely(in_atomic() || !mm)) {
		bad_area_nosemaphore(regs, error_code, address);
		return;
	}
	if (user_mode(regs)) {
		local_irq_enable();
		error_code |= PF_USER;
		flags |= FF_USER;
	} else if (regs->flags & X86_EFLAGS_IF) {
		local_irq_enable();
	}
	if (error_code & PF_WRITE)
		flags |= FF_WRITE;

	// A kernel access without a fixup must not wait for the lock: it is a bug, reported below.
	// Every fault passes here: the semaphore's fast paths are taken inline, not through the
	// out-of-line entry points.
	if (unlikely(!__down_read_trylock(&mm->mmap_sem.count))) {
		if (!(error_code & PF_USER) && !search_exception_tables(regs->ip)) {
			bad_area_nosemaphore(regs, error_code, address);
			return;
		}
		down_read(&mm->mmap_sem);
	}

retry:
	// Successive faults touch the VMA the last one found: its cache slot is probed here, and
	// only a miss makes the call.
	vma = vmacache_find_hashed(mm, address);
	if (unlikely(!vma))
		vma = find_vma(mm, address);
	if (unlikely(!vma)) {
		bad_area(regs, error_code, address, SEGV_MAPERR);
		return;
	}
	if (vma->vm_start > address) {
		if (unlikely(!(vma->vm_flags & VMF_GROWS_DOWN))) {
			bad_area(regs, error_code, address, SEGV_MAPERR);
			return;
		}
		// More than 64 KiB and 32 words below the stack pointer is no stack access.
		if ((error_code & PF_USER) && address + 65536 + 32 * sizeof(unsigned long) < regs->sp) {
			bad_area(regs, error_code, address, SEGV_MAPERR);
			return;
		}
		if (unlikely(expand_stack(vma, address))) {
			bad_area(regs, error_code, address, SEGV_MAPERR);
			return;
		}
	}
	if (unlikely(access_error(error_code, vma))) {
		bad_area(regs, error_code, address, SEGV_ACCERR);
		return;
	}

	fault = handle_mm_fault(mm, vma, address, flags);
	major |= fault & FR_MAJOR;
	if (unlikely(fault & FR_RETRY)) {
		// The fault dropped mmap_sem while it waited; it is tried once more with the lock
		// taken again, unless the task is being killed.
		if (flags & FF_ALLOW_RETRY) {
			flags &= ~FF_ALLOW_RETRY;
			flags |= FF_TRIED;
			if (!fatal_signal_pending(tsk)) {
				down_read(&mm->mmap_sem);
				goto retry;
			}
		}
		// A user access returns to take its signal; the kernel's own access fails.
		if (!(error_code & PF_USER))
			no_context(regs, error_code, address);
		return;
	}
	__up_read(&mm->mmap_sem, &mm->mmap_sem.count);
	if (unlikely(fault & FR_ERROR)) {
		mm_fault_error(regs, error_code, address, fault);
		return;
	}
	if (major)
		tsk->maj_flt++;
	else
		tsk->min_flt++;
}

notrace void do_page_fault(struct pt_regs *regs, unsigned long error_code)
{
	unsigned long address = read_cr2();

	__do_page_fault(regs, error_code, address);
}

void trace_do_page_fault(struct pt_regs *regs, unsigned long error_code)
{
	do_page_fault(regs, error_code);
}
