// The system-call table: read-only, indexed by the number in eax. The entry code bounds-checks
// the number (unsigned, so negative numbers miss too) before the indirect call.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/syscalls.h>
#include <norvo/uaccess.h>
#include <asm/syscall.h>
#include <asm/sigframe.h>

asmlinkage long sys_ni_syscall(unsigned long, unsigned long, unsigned long, unsigned long,
			       unsigned long, unsigned long)
{
	return -ENOSYS;
}

// A slot holds a handler as the entry code calls it: six stack slots in, a long out. Each handler
// keeps its typed prototype from <norvo/syscalls.h>; the table reaches the same symbol through a
// second name of the slot's type (an assembler-level alias, which needs no cast and so keeps the
// table a constant expression). That the handler's own prototype fits a slot is checked here.
// Deduction through an asmlinkage pointer also refuses a handler declared with the kernel's
// register convention.
template <typename... A>
static constexpr bool syscall_fits_slot(asmlinkage long (*)(A...))
{
	return sizeof...(A) <= 6 && (true && ... && (sizeof(A) <= sizeof(unsigned long)));
}

#define __SYSCALL_I386(nr, sym)                                                                 \
	static_assert(syscall_fits_slot(sym), #sym " does not fit a table slot");               \
	asmlinkage long sym##_slot(unsigned long, unsigned long, unsigned long, unsigned long,  \
				   unsigned long, unsigned long) asm(#sym);
extern "C" {
#include <asm/syscalls_32.h>
}
#undef __SYSCALL_I386

struct syscall_table {
	sys_call_ptr_t call[NR_syscalls];
};

static constexpr struct syscall_table build_syscall_table()
{
	struct syscall_table t = {};
	for (sys_call_ptr_t &c : t.call)
		c = sys_ni_syscall;
#define __SYSCALL_I386(nr, sym) t.call[nr] = sym##_slot;
#include <asm/syscalls_32.h>
#undef __SYSCALL_I386
	return t;
}

// Defined under the array's name that the entry code indexes.
extern "C" const struct syscall_table sys_call_table_s asm("sys_call_table");
const struct syscall_table sys_call_table_s = build_syscall_table();

// The sysenter road's table. There the sixth argument slot of the frame holds the user stack
// pointer, and the argument itself is the word the vDSO gate saved at that address. Only the
// calls that take six arguments fetch it: their slots hold this shim, which reads the word
// (a fault fails the call with EFAULT before the handler runs), puts it into the frame as bp,
// where tracers, signal frames and a restarted call find it as after int 0x80, and passes it on.
template <typename... A>
static constexpr unsigned int syscall_nargs(asmlinkage long (*)(A...))
{
	return sizeof...(A);
}

template <sys_call_ptr_t call>
static asmlinkage long sysenter_fetch_arg6(unsigned long a1, unsigned long a2, unsigned long a3,
					   unsigned long a4, unsigned long a5,
					   unsigned long user_sp)
{
	unsigned long arg6;

	if (get_user(arg6, (const unsigned long __user *)user_sp))
		return -EFAULT;
	current_pt_regs()->bp = arg6;
	return call(a1, a2, a3, a4, a5, arg6);
}

static constexpr struct syscall_table build_sysenter_table()
{
	struct syscall_table t = build_syscall_table();
#define __SYSCALL_I386(nr, sym)                                                                 \
	if (syscall_nargs(sym) == 6)                                                            \
		t.call[nr] = sysenter_fetch_arg6<sym##_slot>;
#include <asm/syscalls_32.h>
#undef __SYSCALL_I386
	return t;
}

extern "C" const struct syscall_table sysenter_call_table_s asm("sysenter_call_table");
const struct syscall_table sysenter_call_table_s = build_sysenter_table();
