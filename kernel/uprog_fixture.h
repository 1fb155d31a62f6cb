// Fixture of the suites that run user code: a fresh address space shared by the test thread and
// the user processes it starts (kernel threads that drop to user mode at a routine of a small
// assembly blob copied to UCODE). The routines leave their results in the data page at UDATA,
// which the test reads back once the process ended, or while it sleeps.
#pragma once
#include <norvo/ktest.h>
#include <norvo/mm.h>
#include <norvo/mman.h>
#include <norvo/sched.h>
#include <norvo/rcupdate.h>
#include <norvo/pid.h>
#include <norvo/errno.h>
#include <norvo/uaccess.h>
#include <norvo/syscalls.h>
#include <asm/uaccess.h>
#include <asm/segment.h>
#include <asm/processor.h>
#include <asm/sigframe.h>
#include <asm/tlbflush.h>
#include <asm/elf.h>

#define UCODE 0x08048000UL
#define UDATA 0x08050000UL
#define USTACK 0x08060000UL
#define USTACK_TOP 0x08070000UL
#define UALT 0x08080000UL
#define UALT_SIZE 0x2000UL

extern "C" unsigned int sysctl_sched_child_runs_first;

struct uprog {
	struct mm_struct *mm;
	unsigned int saved_child_runs_first;
};

// The address space with code, data, stack and an alternate stack (stacks executable: with no
// vDSO mapped, a handler returns through the code in its frame).
static inline bool uprog_begin(struct uprog *u, const char *start, const char *end)
{
	const unsigned long rwx = PROT_READ | PROT_WRITE | PROT_EXEC;
	const unsigned long fixed = MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS;

	u->mm = mm_alloc();
	if (!u->mm)
		return false;
	arch_pick_mmap_layout(u->mm);
	use_mm(u->mm);
	set_fs(USER_DS);
	u->saved_child_runs_first = sysctl_sched_child_runs_first;
	sysctl_sched_child_runs_first = 1;
	if (sys_mmap_pgoff(UCODE, 2 * PAGE_SIZE, rwx, fixed, (unsigned long)-1, 0) != (long)UCODE ||
	    sys_mmap_pgoff(UDATA, PAGE_SIZE, PROT_READ | PROT_WRITE, fixed, (unsigned long)-1, 0) !=
		    (long)UDATA ||
	    sys_mmap_pgoff(USTACK, USTACK_TOP - USTACK, rwx, fixed, (unsigned long)-1, 0) !=
		    (long)USTACK ||
	    sys_mmap_pgoff(UALT, UALT_SIZE, rwx, fixed, (unsigned long)-1, 0) != (long)UALT)
		return false;
	return copy_to_user((void __user *)UCODE, start, (unsigned long)(end - start)) == 0;
}

static inline void uprog_end(struct uprog *u)
{
	if (!u->mm)
		return;
	sysctl_sched_child_runs_first = u->saved_child_runs_first;
	set_fs(KERNEL_DS);
	unuse_mm(u->mm);
	mmput(u->mm);
	u->mm = NULL;
}

// The test borrows the address space (use_mm), which does not enter this CPU in the space's CPU
// mask: a copy-on-write break by the process on another CPU sends no flush here, so each access
// starts from a fresh TLB.
static inline u32 uget(unsigned long off)
{
	u32 v;

	__flush_tlb();
	if (copy_from_user(&v, (const void __user *)(UDATA + off), sizeof(v)))
		return 0xdeadbeef;
	return v;
}

static inline void uput(unsigned long off, u32 v)
{
	__flush_tlb();
	(void)copy_to_user((void __user *)(UDATA + off), &v, sizeof(v));
}

// The child: no longer a kernel thread, it returns to user mode at its routine with an empty
// stack, as from a system call that gave 0.
static int uprog_child(void *entry)
{
	struct pt_regs *regs = current_pt_regs();

	current->flags &= ~PF_KTHREAD;
	set_fs(USER_DS);
	// The thread state a program starts with, as exec gives it: eager FPU switching loads
	// only the state of threads that have one.
	flush_thread();
	memset(regs, 0, sizeof(*regs));
	regs->ds = __USER_DS;
	regs->es = __USER_DS;
	regs->ss = __USER_DS;
	regs->cs = __USER_CS;
	regs->ip = (unsigned long)entry;
	regs->sp = USTACK_TOP;
	regs->flags = X86_EFLAGS_IF | 0x2;
	regs->orig_ax = (unsigned long)-1;
	return 0;
}

static inline struct task_struct *uprog_task(pid_t nr);

// Starts the routine at `entry` (an address inside the blob) as a child process. The test image
// may have no tick, and a test that yields does not give its CPU to a child whose virtual time
// lies ahead of its own: new processes run first (uprog_begin), up to their first sleep. With
// more than one CPU the child runs on another one than the test.
static inline pid_t uprog_spawn(const char *start, const char *entry)
{
	pid_t pid = kernel_thread(uprog_child, (void *)(UCODE + (unsigned long)(entry - start)),
				  SIGCHLD);
	struct task_struct *p;
	int cpu;

	if (pid <= 0 || num_online_cpus() < 2)
		return pid;
	p = uprog_task(pid);
	if (!p)
		return pid;
	for_each_online_cpu(cpu) {
		if (cpu != (int)raw_smp_processor_id()) {
			set_cpus_allowed_ptr(p, cpumask_of(cpu));
			break;
		}
	}
	put_task_struct(p);
	return pid;
}

static inline struct task_struct *uprog_task(pid_t nr)
{
	struct task_struct *p;

	rcu_read_lock();
	p = find_task_by_vpid(nr);
	if (p)
		get_task_struct(p);
	rcu_read_unlock();
	return p;
}

// The process may run on another CPU, and the test image has no tick to sleep on: the test gives
// its CPU away a bounded number of times.
#define UPROG_TURNS 5000000
static inline void uprog_pause(void)
{
	yield();
	cpu_relax();
}

// Lets the process run until the data word at off holds a non-zero value and the process sleeps
// interruptibly (a bounded number of turns).
static inline bool uprog_wait_sleeping(pid_t nr, unsigned long off)
{
	struct task_struct *p = uprog_task(nr);
	bool ok = false;

	if (!p)
		return false;
	for (int turn = 0; turn < UPROG_TURNS; turn++) {
		if (uget(off) && READ_ONCE(p->state) == TASK_INTERRUPTIBLE && !READ_ONCE(p->on_rq)) {
			ok = true;
			break;
		}
		if (READ_ONCE(p->exit_state))
			break;
		uprog_pause();
	}
	put_task_struct(p);
	return ok;
}

static inline bool uprog_wait_state(pid_t nr, long state)
{
	struct task_struct *p = uprog_task(nr);
	bool ok = false;

	if (!p)
		return false;
	for (int turn = 0; turn < UPROG_TURNS; turn++) {
		if (READ_ONCE(p->state) == state && !READ_ONCE(p->on_rq)) {
			ok = true;
			break;
		}
		uprog_pause();
	}
	put_task_struct(p);
	return ok;
}

static inline long uprog_wait(pid_t pid, int *status, int options)
{
	int s = -1;
	long r;

	set_fs(KERNEL_DS);
	r = kernel_wait4(pid, (int __user *)&s, options, NULL);
	set_fs(USER_DS);
	*status = s;
	return r;
}
