// Every system call's entry (number and the six argument registers) and exit (number and
// result). The entry code reaches them only for threads that carry the system-call tracepoint
// flag, which the points' first probe sets on every thread and their last probe clears: with
// nobody listening, a call pays no more than the flag test it makes anyway.
#undef TRACE_SYSTEM
#define TRACE_SYSTEM raw_syscalls
#undef TRACE_INCLUDE_FILE
#define TRACE_INCLUDE_FILE syscalls

#if !defined(_TRACE_SYSCALLS_H) || defined(TRACE_HEADER_MULTI_READ)
#define _TRACE_SYSCALLS_H

#include <norvo/tracepoint.h>
#include <asm/ptrace.h>

TRACE_EVENT_FN(sys_enter,
	TP_PROTO(struct pt_regs *regs, long id),
	TP_ARGS(regs, id),
	TP_STRUCT__entry(
		__field(long, id)
		__array(unsigned long, args, 6)
	),
	TP_fast_assign(
		__entry->id = id;
		__entry->args[0] = regs->bx;
		__entry->args[1] = regs->cx;
		__entry->args[2] = regs->dx;
		__entry->args[3] = regs->si;
		__entry->args[4] = regs->di;
		__entry->args[5] = regs->bp;
	),
	TP_printk("NR %ld (%lx, %lx, %lx, %lx, %lx, %lx)",
		  __entry->id,
		  __entry->args[0], __entry->args[1], __entry->args[2],
		  __entry->args[3], __entry->args[4], __entry->args[5]),
	syscall_regfunc, syscall_unregfunc
);

TRACE_EVENT_FN(sys_exit,
	TP_PROTO(struct pt_regs *regs, long ret),
	TP_ARGS(regs, ret),
	TP_STRUCT__entry(
		__field(long, id)
		__field(long, ret)
	),
	TP_fast_assign(
		__entry->id = (long)regs->orig_ax;
		__entry->ret = ret;
	),
	TP_printk("NR %ld = %ld", __entry->id, __entry->ret),
	syscall_regfunc, syscall_unregfunc
);

#endif // _TRACE_SYSCALLS_H

#include <trace/define_trace.h>
