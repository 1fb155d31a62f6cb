// Register sets, ptrace requests, single-stepping and the system-call tracing hooks.
#include <norvo/kernel.h>
#include <norvo/bug.h>
#include <asm/ptrace.h>

// Reaching a hook before its owner exists means a work flag was set that no code can set yet.
extern "C" {
// STAND-IN: the tracing code stops for a tracer and runs seccomp and the trace events, returning the call number to run
long syscall_trace_enter(struct pt_regs *)
{
	BUG();
}

// STAND-IN: the tracing code reports the result to a tracer and single-steps
void syscall_trace_leave(struct pt_regs *)
{
	BUG();
}
}
