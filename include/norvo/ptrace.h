// Process tracing: requests, options, event codes and the tracer/tracee links
// (kernel/ptrace.cc; the register requests in arch/x86/kernel/ptrace.cc).
#pragma once
#include <norvo/types.h>
#include <norvo/sched.h>
#include <norvo/signal.h>

// Requests (user ABI).
#define PTREQ_TRACEME 0
#define PTREQ_PEEKTEXT 1
#define PTREQ_PEEKDATA 2
#define PTREQ_PEEKUSR 3
#define PTREQ_POKETEXT 4
#define PTREQ_POKEDATA 5
#define PTREQ_POKEUSR 6
#define PTREQ_CONT 7
#define PTREQ_KILL 8
#define PTREQ_SINGLESTEP 9
#define PTREQ_GETREGS 12
#define PTREQ_SETREGS 13
#define PTREQ_GETFPREGS 14
#define PTREQ_SETFPREGS 15
#define PTREQ_ATTACH 16
#define PTREQ_DETACH 17
#define PTREQ_GETFPXREGS 18
#define PTREQ_SETFPXREGS 19
#define PTREQ_OLDSETOPTIONS 21
#define PTREQ_SYSCALL 24
#define PTREQ_GET_THREAD_AREA 25
#define PTREQ_SET_THREAD_AREA 26
#define PTREQ_SYSEMU 31
#define PTREQ_SYSEMU_SINGLESTEP 32
#define PTREQ_SINGLEBLOCK 33
#define PTREQ_SETOPTIONS 0x4200
#define PTREQ_GETEVENTMSG 0x4201
#define PTREQ_GETSIGINFO 0x4202
#define PTREQ_SETSIGINFO 0x4203
#define PTREQ_GETREGSET 0x4204
#define PTREQ_SETREGSET 0x4205
#define PTREQ_SEIZE 0x4206
#define PTREQ_INTERRUPT 0x4207
#define PTREQ_LISTEN 0x4208
#define PTREQ_PEEKSIGINFO 0x4209
#define PTREQ_GETSIGMASK 0x420a
#define PTREQ_SETSIGMASK 0x420b

// Options (user ABI).
#define PTOPT_TRACESYSGOOD 0x1
#define PTOPT_TRACEFORK 0x2
#define PTOPT_TRACEVFORK 0x4
#define PTOPT_TRACECLONE 0x8
#define PTOPT_TRACEEXEC 0x10
#define PTOPT_TRACEVFORKDONE 0x20
#define PTOPT_TRACEEXIT 0x40
#define PTOPT_TRACESECCOMP 0x80
#define PTOPT_EXITKILL 0x100000
#define PTOPT_MASK 0x1000ff

// Event codes, in bits 8-15 of a stop's code (user ABI).
#define PTEVT_FORK 1
#define PTEVT_VFORK 2
#define PTEVT_CLONE 3
#define PTEVT_EXEC 4
#define PTEVT_VFORK_DONE 5
#define PTEVT_EXIT 6
#define PTEVT_SECCOMP 7
#define PTEVT_STOP 128

// The tracee's ptrace word: the option word sits shifted left by 3.
#define PTF_TRACED 0x1
#define PTF_TRACER_CAP 0x4
#define PTF_OPT_SHIFT 3
#define PTF_TRACESYSGOOD (PTOPT_TRACESYSGOOD << PTF_OPT_SHIFT)
#define PTF_EXITKILL (PTOPT_EXITKILL << PTF_OPT_SHIFT)
#define PTF_OPT_MASK (PTOPT_MASK << PTF_OPT_SHIFT)
#define PTF_EVENT_FLAG(event) (1U << (PTF_OPT_SHIFT + (event)))

// Access modes of the check.
#define PTMODE_READ 0x01
#define PTMODE_ATTACH 0x02
#define PTMODE_NOAUDIT 0x04

#define PTPEEK_SHARED 0x1

struct ptrace_peeksiginfo_args {
	u64 off;
	u32 flags;
	s32 nr;
};
static_assert(sizeof(struct ptrace_peeksiginfo_args) == 16);

extern "C" {
int __ptrace_may_access(struct task_struct *task, unsigned int mode);
bool ptrace_may_access(struct task_struct *task, unsigned int mode);
long ptrace_request(struct task_struct *child, long request, unsigned long addr,
		    unsigned long data);
void __ptrace_link(struct task_struct *child, struct task_struct *new_parent);
void __ptrace_unlink(struct task_struct *child);
void exit_ptrace(struct task_struct *tracer, struct list_head *dead);
int generic_ptrace_peekdata(struct task_struct *child, unsigned long addr, unsigned long data);
int generic_ptrace_pokedata(struct task_struct *child, unsigned long addr, unsigned long data);
int ptrace_readdata(struct task_struct *tsk, unsigned long src, char __user *dst, int len);
int ptrace_writedata(struct task_struct *tsk, char __user *src, unsigned long dst, int len);
// Stops the current thread for its tracer at an event when the tracer asked for it.
void ptrace_event(int event, unsigned long message);
// Fork's event: the message is the new child's pid as the tracer sees it.
void ptrace_event_pid(int event, struct pid *pid);
// At fork: a child traced by inheritance gets its parent's tracer and options.
void ptrace_init_task(struct task_struct *child, bool ptrace);

// The architecture's half.
long arch_ptrace(struct task_struct *child, long request, unsigned long addr, unsigned long data);
void ptrace_disable(struct task_struct *child);
void user_enable_single_step(struct task_struct *child);
void user_enable_block_step(struct task_struct *child);
void user_disable_single_step(struct task_struct *child);
long syscall_trace_enter(struct pt_regs *regs);
void syscall_trace_leave(struct pt_regs *regs);
unsigned long syscall_trace_enter_phase1(struct pt_regs *regs, u32 arch);
long syscall_trace_enter_phase2(struct pt_regs *regs, u32 arch, unsigned long phase1_result);
void send_sigtrap(struct task_struct *tsk, struct pt_regs *regs, int error_code, int si_code);
void user_single_step_siginfo(struct task_struct *tsk, struct pt_regs *regs,
			      struct siginfo *info);
int regs_query_register_offset(const char *name);
const char *regs_query_register_name(unsigned int offset);
void update_regset_xstate_info(unsigned int size, u64 xstate_mask);
unsigned long convert_ip_to_linear(struct task_struct *child, struct pt_regs *regs);
void set_task_blockstep(struct task_struct *task, bool on);
}

static inline bool ptrace_event_enabled(struct task_struct *task, int event)
{
	return task->ptrace & PTF_EVENT_FLAG(event);
}
