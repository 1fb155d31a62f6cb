// The page-fault handler: faults on kernel addresses are resolved here, faults on user addresses
// go to the address-space code. Until address spaces exist every fault is a kernel one.
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <asm/kdebug.h>
#include <asm/extable.h>

// A kernel fault is fixed up through the exception table or reported as an oops.
// STAND-IN: the page-fault handler resolves vmalloc and spurious faults, passes user faults to handle_mm_fault, and reports the rest
void do_page_fault(struct pt_regs *regs, unsigned long error_code)
{
	unsigned long address = read_cr2();
	if (!user_mode(regs) && fixup_exception(regs))
		return;
	printk(KERN_ALERT "BUG: unable to handle kernel paging request at %08lx\n", address);
	current_fault_record()->cr2 = address;
	die("Oops", regs, (long)error_code);
}

void trace_do_page_fault(struct pt_regs *regs, unsigned long error_code)
{
	do_page_fault(regs, error_code);
}
