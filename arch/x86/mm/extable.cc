// Exception-table fix-ups: where a faulting kernel instruction resumes, the sort and search of one
// table, and the early variant used before the trap handlers exist. Records are self-relative, so
// moving one means rebasing both of its fields; the image's table is sorted when it is built.
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/sort.h>
#include <asm/extable.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <norvo/pnp.h>
#include <norvo/panic.h>

extern "C" const struct exception_table_entry *search_exception_tables(unsigned long addr);

// A fix-up of the user-access-error class, recognised by the bias in its raw field difference.
static bool ex_is_uaccess_err(const struct exception_table_entry *e)
{
	return (s32)((u32)e->fixup - (u32)e->insn) >= (s32)(EXTABLE_UACCESS_ERR_BIAS - 4);
}

int fixup_exception(struct pt_regs *regs)
{
	// A fault inside the PnP BIOS (its 32-bit thunk or 16-bit code): the call returns as if
	// the BIOS had, and the BIOS is never entered again.
	if ((regs->cs & 0xf4) == 0x90) {
		pnp_bios_is_utter_crap = 1;
		printk(KERN_CRIT "PNPBIOS fault.. attempting recovery.\n");
		asm volatile("movl %0, %%esp\n\t"
			     "jmp *%1\n\t"
			     :
			     : "r"(pnp_bios_fault_esp), "r"(pnp_bios_fault_eip)
			     : "memory");
		panic("do_trap: can't hit this");
	}

	const struct exception_table_entry *e = search_exception_tables(regs->ip);
	if (!e)
		return 0;
	unsigned long new_ip = ex_fixup_addr(e);
	if (ex_is_uaccess_err(e)) {
		current_thread_info()->uaccess_err = 1;
		new_ip -= EXTABLE_UACCESS_ERR_BIAS;
	}
	regs->ip = new_ip;
	return 1;
}

// Before the trap handlers exist no user access can be under way, so the user-access class is
// refused here.
int early_fixup_exception(unsigned long *ip)
{
	const struct exception_table_entry *e = search_exception_tables(*ip);
	if (!e || ex_is_uaccess_err(e))
		return 0;
	*ip = ex_fixup_addr(e);
	return 1;
}

const struct exception_table_entry *search_extable(const struct exception_table_entry *first,
						   const struct exception_table_entry *last,
						   unsigned long value)
{
	while (first <= last) {
		const struct exception_table_entry *mid = first + (last - first) / 2;
		unsigned long addr = ex_insn_addr(mid);
		if (addr < value)
			first = mid + 1;
		else if (addr > value)
			last = mid - 1;
		else
			return mid;
	}
	return NULL;
}

// Only meaningful while both records are rebased to one origin (see sort_extable).
int cmp_ex(const void *a, const void *b)
{
	const struct exception_table_entry *x = (const struct exception_table_entry *)a;
	const struct exception_table_entry *y = (const struct exception_table_entry *)b;
	return x->insn - y->insn;
}

void sort_extable(struct exception_table_entry *start, struct exception_table_entry *finish)
{
	struct exception_table_entry *p;
	int i;

	for (p = start, i = 0; p < finish; p++, i += 8) {
		p->insn += i;
		p->fixup += i + 4;
	}
	sort(start, finish - start, sizeof(*start), cmp_ex, NULL);
	for (p = start, i = 0; p < finish; p++, i += 8) {
		p->insn -= i;
		p->fixup -= i + 4;
	}
}
