// System-call auditing: the per-task audit context filled at entry and exit.
#include <norvo/kernel.h>
#include <norvo/bug.h>

// Reaching a hook before its owner exists means a work flag was set that no code can set yet.
extern "C" {
// STAND-IN: the audit code records the call number and its first four arguments in the task's audit context
void __audit_syscall_entry(int, unsigned long, unsigned long, unsigned long, unsigned long)
{
	BUG();
}

// STAND-IN: the audit code records the result and emits the record
void __audit_syscall_exit(int, long)
{
	BUG();
}
}
