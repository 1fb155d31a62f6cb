// The system-call table: read-only, indexed by the number in eax. The entry code bounds-checks
// the number (unsigned, so negative numbers miss too) before the indirect call.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <asm/syscall.h>

asmlinkage long sys_ni_syscall(unsigned long, unsigned long, unsigned long, unsigned long,
			       unsigned long, unsigned long)
{
	return -ENOSYS;
}

#define __SYSCALL_I386(nr, sym) asmlinkage long sym(unsigned long, unsigned long, unsigned long, \
						   unsigned long, unsigned long, unsigned long);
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
#define __SYSCALL_I386(nr, sym) t.call[nr] = sym;
#include <asm/syscalls_32.h>
#undef __SYSCALL_I386
	return t;
}

// Defined under the array's name that the entry code indexes.
extern "C" const struct syscall_table sys_call_table_s asm("sys_call_table");
const struct syscall_table sys_call_table_s = build_syscall_table();
