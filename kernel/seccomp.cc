// Secure computing: strict mode and chains of classic filter programs that judge every system
// call of a thread before it runs. A filter is checked and converted once, at installation, and
// runs on the eBPF interpreter over the call's data record.
//
// A thread's mode and newest filter change only under its group's siglock (TSYNC also holds the
// group's cred_guard_mutex); the entry path reads them without a lock, so the filter pointer is
// published with release ordering and the mode is stored before the work flag. Filters form a
// tree through prev: a filter is referenced by the threads whose newest it is and by the newer
// filters built on it; the counts are atomic.
#include <norvo/seccomp.h>
#include <norvo/filter.h>
#include <norvo/bpf.h>
#include <norvo/sched.h>
#include <norvo/sched/signal.h>
#include <norvo/signal.h>
#include <norvo/ptrace.h>
#include <norvo/capability.h>
#include <norvo/cred.h>
#include <norvo/prctl.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/atomic.h>
#include <norvo/mutex.h>
#include <norvo/syscalls.h>
#include <norvo/uaccess.h>
#include <norvo/errno.h>
#include <norvo/bug.h>
#include <norvo/err.h>
#include <asm/uaccess.h>
#include <asm/processor.h>
#include <asm/sigframe.h>
#include <norvo/audit.h>

#define AUDIT_ARCH_I386 0x40000003U
#define SI_SYS_FILTER (__SI_SYS | 1)

// Converted instructions of a whole chain, with 4 counted for each older filter.
#define MAX_INSNS_PER_PATH 32768

struct seccomp_filter {
	atomic_t usage;
	struct seccomp_filter *prev;
	struct bpf_prog *prog;
};

// ---- Checking and running a program ----

// Only what makes sense over a seccomp_data record: loads of its aligned words, the length as
// the record's size, arithmetic, scratch memory and forward jumps. Rewrites the loads in place,
// after the classic checker, into forms it would refuse from user space.
static int seccomp_check_filter(struct sock_filter *filter, unsigned int flen)
{
	for (unsigned int pc = 0; pc < flen; pc++) {
		struct sock_filter *ftest = &filter[pc];

		switch (ftest->code) {
		case BPF_LD | BPF_W | BPF_ABS:
			if (ftest->k >= sizeof(struct seccomp_data) || (ftest->k & 3))
				return -EINVAL;
			// The record's words in place, in the machine's order: not a packet load.
			ftest->code = BPF_LDX_CTX_W;
			continue;
		case BPF_LD | BPF_W | BPF_LEN:
			ftest->code = BPF_LD | BPF_IMM;
			ftest->k = sizeof(struct seccomp_data);
			continue;
		case BPF_LDX | BPF_W | BPF_LEN:
			ftest->code = BPF_LDX | BPF_IMM;
			ftest->k = sizeof(struct seccomp_data);
			continue;
		case BPF_RET | BPF_K: case BPF_RET | BPF_A:
		case BPF_ALU | BPF_ADD | BPF_K: case BPF_ALU | BPF_ADD | BPF_X:
		case BPF_ALU | BPF_SUB | BPF_K: case BPF_ALU | BPF_SUB | BPF_X:
		case BPF_ALU | BPF_MUL | BPF_K: case BPF_ALU | BPF_MUL | BPF_X:
		case BPF_ALU | BPF_DIV | BPF_K: case BPF_ALU | BPF_DIV | BPF_X:
		case BPF_ALU | BPF_AND | BPF_K: case BPF_ALU | BPF_AND | BPF_X:
		case BPF_ALU | BPF_OR | BPF_K: case BPF_ALU | BPF_OR | BPF_X:
		case BPF_ALU | BPF_XOR | BPF_K: case BPF_ALU | BPF_XOR | BPF_X:
		case BPF_ALU | BPF_LSH | BPF_K: case BPF_ALU | BPF_LSH | BPF_X:
		case BPF_ALU | BPF_RSH | BPF_K: case BPF_ALU | BPF_RSH | BPF_X:
		case BPF_ALU | BPF_NEG:
		case BPF_LD | BPF_IMM: case BPF_LDX | BPF_IMM:
		case BPF_MISC | BPF_TAX: case BPF_MISC | BPF_TXA:
		case BPF_LD | BPF_MEM: case BPF_LDX | BPF_MEM:
		case BPF_ST: case BPF_STX:
		case BPF_JMP | BPF_JA:
		case BPF_JMP | BPF_JEQ | BPF_K: case BPF_JMP | BPF_JEQ | BPF_X:
		case BPF_JMP | BPF_JGE | BPF_K: case BPF_JMP | BPF_JGE | BPF_X:
		case BPF_JMP | BPF_JGT | BPF_K: case BPF_JMP | BPF_JGT | BPF_X:
		case BPF_JMP | BPF_JSET | BPF_K: case BPF_JMP | BPF_JSET | BPF_X:
			continue;
		default:
			return -EINVAL;
		}
	}
	return 0;
}

static void populate_seccomp_data(struct seccomp_data *sd)
{
	struct pt_regs *regs = current_pt_regs();

	sd->nr = (int)regs->orig_ax;
	sd->arch = AUDIT_ARCH_I386;
	sd->instruction_pointer = regs->ip;
	sd->args[0] = regs->bx;
	sd->args[1] = regs->cx;
	sd->args[2] = regs->dx;
	sd->args[3] = regs->si;
	sd->args[4] = regs->di;
	sd->args[5] = regs->bp;
}

// Newest first; the lowest action wins, and among equal actions the newest filter's data.
static u32 seccomp_run_filters(const struct seccomp_data *sd)
{
	struct seccomp_data sd_local;
	u32 ret = SCF_RET_ALLOW;
	struct seccomp_filter *f = __atomic_load_n(&current->seccomp.filter, __ATOMIC_CONSUME);

	if (unlikely(WARN_ON(!f)))
		return SCF_RET_KILL;
	if (!sd) {
		populate_seccomp_data(&sd_local);
		sd = &sd_local;
	}
	for (; f; f = f->prev) {
		u32 cur = BPF_PROG_RUN(f->prog, sd);

		if ((cur & SCF_RET_ACTION) < (ret & SCF_RET_ACTION))
			ret = cur;
	}
	return ret;
}

// ---- Filters' lifetime ----

static void seccomp_filter_free(struct seccomp_filter *f)
{
	if (f) {
		bpf_prog_free(f->prog);
		kfree(f);
	}
}

void get_seccomp_filter(struct task_struct *tsk)
{
	struct seccomp_filter *orig = tsk->seccomp.filter;

	if (orig)
		atomic_inc(&orig->usage);
}

void put_seccomp_filter(struct task_struct *tsk)
{
	struct seccomp_filter *orig = tsk->seccomp.filter;

	while (orig && atomic_dec_and_test(&orig->usage)) {
		struct seccomp_filter *freeme = orig;

		orig = orig->prev;
		seccomp_filter_free(freeme);
	}
}

notrace void copy_seccomp(struct task_struct *p)
{
	get_seccomp_filter(current);
	p->seccomp = current->seccomp;
	if (p->seccomp.mode != SCF_MODE_DISABLED)
		set_tsk_thread_flag(p, THREAD_SECCOMP);
	else
		clear_tsk_thread_flag(p, THREAD_SECCOMP);
}

// ---- Installing ----

static void seccomp_assign_mode(struct task_struct *task, int mode)
{
	task->seccomp.mode = mode;
	// The entry path sees the flag only with the mode already in place.
	smp_mb();
	set_tsk_thread_flag(task, THREAD_SECCOMP);
}

static struct seccomp_filter *seccomp_prepare_filter(const char __user *uargs)
{
	struct sock_fprog fprog;
	struct seccomp_filter *sfilter;
	struct sock_filter *fp;
	int ret, new_len;

	if (copy_from_user(&fprog, uargs, sizeof(fprog)))
		return (struct seccomp_filter *)ERR_PTR(-EFAULT);
	if (fprog.len == 0 || fprog.len > BPF_MAXINSNS)
		return (struct seccomp_filter *)ERR_PTR(-EINVAL);

	// A filter could confuse a set-user-id program into misusing its privileges: only a
	// thread that can gain none, or an administrator, may install one.
	if (!test_bit(PFA_NO_NEW_PRIVS, &current->atomic_flags) &&
	    !has_ns_capability_noaudit(current, current_user_ns(), CAP_SYS_ADMIN))
		return (struct seccomp_filter *)ERR_PTR(-EACCES);

	fp = (struct sock_filter *)kmalloc_array(fprog.len, sizeof(*fp), GFP_KERNEL | __GFP_NOWARN);
	if (!fp)
		return (struct seccomp_filter *)ERR_PTR(-ENOMEM);
	if (copy_from_user(fp, fprog.filter, fprog.len * sizeof(*fp))) {
		ret = -EFAULT;
		goto free_prog;
	}
	ret = bpf_check_classic(fp, fprog.len);
	if (ret)
		goto free_prog;
	ret = seccomp_check_filter(fp, fprog.len);
	if (ret)
		goto free_prog;
	ret = bpf_convert_filter(fp, fprog.len, NULL, &new_len);
	if (ret)
		goto free_prog;

	ret = -ENOMEM;
	sfilter = (struct seccomp_filter *)kzalloc(sizeof(*sfilter), GFP_KERNEL | __GFP_NOWARN);
	if (!sfilter)
		goto free_prog;
	sfilter->prog = bpf_prog_alloc(bpf_prog_size(new_len), __GFP_NOWARN);
	if (!sfilter->prog)
		goto free_filter;
	ret = bpf_convert_filter(fp, fprog.len, sfilter->prog->insnsi, &new_len);
	if (ret)
		goto free_filter_prog;
	kfree(fp);

	sfilter->prog->len = new_len;
	atomic_set(&sfilter->usage, 1);
	bpf_prog_select_runtime(sfilter->prog);
	return sfilter;

free_filter_prog:
	__bpf_prog_free(sfilter->prog);
free_filter:
	kfree(sfilter);
free_prog:
	kfree(fp);
	return (struct seccomp_filter *)ERR_PTR(ret);
}

static inline bool is_ancestor(struct seccomp_filter *parent, struct seccomp_filter *child)
{
	if (!parent)
		return true;
	for (; child; child = child->prev)
		if (child == parent)
			return true;
	return false;
}

// siglock held: 0 when every other thread can take the caller's chain, else the first one's id.
static pid_t seccomp_can_sync_threads(void)
{
	struct task_struct *thread, *caller = current;

	for (thread = next_thread(caller); thread != caller; thread = next_thread(thread)) {
		if (thread->seccomp.mode == SCF_MODE_DISABLED ||
		    (thread->seccomp.mode == SCF_MODE_FILTER &&
		     is_ancestor(thread->seccomp.filter, caller->seccomp.filter)))
			continue;
		return task_pid_vnr(thread);
	}
	return 0;
}

static void seccomp_sync_threads(void)
{
	struct task_struct *thread, *caller = current;

	for (thread = next_thread(caller); thread != caller; thread = next_thread(thread)) {
		get_seccomp_filter(caller);
		put_seccomp_filter(thread);
		__atomic_store_n(&thread->seccomp.filter, caller->seccomp.filter, __ATOMIC_RELEASE);
		if (thread->seccomp.mode == SCF_MODE_DISABLED) {
			if (test_bit(PFA_NO_NEW_PRIVS, &caller->atomic_flags))
				set_bit(PFA_NO_NEW_PRIVS, &thread->atomic_flags);
			seccomp_assign_mode(thread, SCF_MODE_FILTER);
		}
	}
}

static long seccomp_attach_filter(unsigned int flags, struct seccomp_filter *filter)
{
	unsigned long total_insns = filter->prog->len;

	for (struct seccomp_filter *walker = current->seccomp.filter; walker; walker = walker->prev)
		total_insns += walker->prog->len + 4;
	if (total_insns > MAX_INSNS_PER_PATH)
		return -ENOMEM;

	if (flags & SCF_FLAG_TSYNC) {
		pid_t ret = seccomp_can_sync_threads();

		if (ret)
			return ret;
	}
	filter->prev = current->seccomp.filter;
	__atomic_store_n(&current->seccomp.filter, filter, __ATOMIC_RELEASE);
	if (flags & SCF_FLAG_TSYNC)
		seccomp_sync_threads();
	return 0;
}

static long seccomp_set_mode_strict(void)
{
	long ret = -EINVAL;

	spin_lock_irq(&current->sighand->siglock);
	if (current->seccomp.mode == SCF_MODE_DISABLED || current->seccomp.mode == SCF_MODE_STRICT) {
		disable_TSC();
		seccomp_assign_mode(current, SCF_MODE_STRICT);
		ret = 0;
	}
	spin_unlock_irq(&current->sighand->siglock);
	return ret;
}

static long seccomp_set_mode_filter(unsigned int flags, const char __user *filter)
{
	struct seccomp_filter *prepared;
	long ret = -EINVAL;

	if (flags & ~SCF_FLAG_TSYNC)
		return -EINVAL;
	prepared = seccomp_prepare_filter(filter);
	if (IS_ERR(prepared))
		return PTR_ERR(prepared);

	// No thread of the group may be in the middle of an exec while its filter changes.
	if ((flags & SCF_FLAG_TSYNC) &&
	    mutex_lock_killable(&current->signal->cred_guard_mutex))
		goto out_free;

	spin_lock_irq(&current->sighand->siglock);
	if (current->seccomp.mode != SCF_MODE_DISABLED &&
	    current->seccomp.mode != SCF_MODE_FILTER)
		goto out;
	ret = seccomp_attach_filter(flags, prepared);
	if (ret)
		goto out;
	prepared = NULL;
	seccomp_assign_mode(current, SCF_MODE_FILTER);
out:
	spin_unlock_irq(&current->sighand->siglock);
	if (flags & SCF_FLAG_TSYNC)
		mutex_unlock(&current->signal->cred_guard_mutex);
out_free:
	if (prepared)
		seccomp_filter_free(prepared);
	return ret;
}

static long do_seccomp(unsigned int op, unsigned int flags, const char __user *uargs)
{
	switch (op) {
	case SCF_SET_MODE_STRICT:
		if (flags != 0 || uargs != NULL)
			return -EINVAL;
		return seccomp_set_mode_strict();
	case SCF_SET_MODE_FILTER:
		return seccomp_set_mode_filter(flags, uargs);
	}
	return -EINVAL;
}

SYSCALL_DEFINE3(seccomp, unsigned int, op, unsigned int, flags, const char __user *, uargs)
{
	return do_seccomp(op, flags, uargs);
}

long prctl_get_seccomp(void)
{
	return current->seccomp.mode;
}

long prctl_set_seccomp(unsigned long seccomp_mode, char __user *filter)
{
	switch (seccomp_mode) {
	case SCF_MODE_STRICT:
		return do_seccomp(SCF_SET_MODE_STRICT, 0, NULL);
	case SCF_MODE_FILTER:
		return do_seccomp(SCF_SET_MODE_FILTER, 0, filter);
	}
	return -EINVAL;
}

// ---- The entry check ----

static const int mode1_syscalls[] = { 3, 4, 1, 119, 0 };

static void __secure_computing_strict(int this_syscall)
{
	for (const int *s = mode1_syscalls; *s; s++)
		if (*s == this_syscall)
			return;
	audit_seccomp(this_syscall, SIGKILL, SCF_RET_KILL);
	do_exit(SIGKILL);
}

static void seccomp_send_sigsys(int syscall, u32 reason)
{
	struct siginfo info;

	memset(&info, 0, sizeof(info));
	info.si_signo = SIGSYS;
	info.si_code = SI_SYS_FILTER;
	info.si_call_addr = (void __user *)current_pt_regs()->ip;
	info.si_errno = (int)reason;
	info.si_arch = AUDIT_ARCH_I386;
	info.si_syscall = syscall;
	force_sig_info(SIGSYS, &info, current);
}

static u32 __seccomp_phase1_filter(int this_syscall, struct seccomp_data *sd)
{
	struct pt_regs *regs = current_pt_regs();
	u32 filter_ret, action;
	int data;

	// Pairs with the barrier of seccomp_assign_mode: the filter is in place once the mode is.
	smp_rmb();
	filter_ret = seccomp_run_filters(sd);
	data = (int)(filter_ret & SCF_RET_DATA);
	action = filter_ret & SCF_RET_ACTION;

	switch (action) {
	case SCF_RET_ERRNO:
		if (data > MAX_ERRNO)
			data = MAX_ERRNO;
		regs->ax = (unsigned long)-data;
		audit_seccomp(this_syscall, 0, (int)action);
		return SCF_PHASE1_SKIP;
	case SCF_RET_TRAP:
		// The handler sees the registers as they were at entry.
		regs->ax = regs->orig_ax;
		seccomp_send_sigsys(this_syscall, (u32)data);
		audit_seccomp(this_syscall, 0, (int)action);
		return SCF_PHASE1_SKIP;
	case SCF_RET_TRACE:
		return filter_ret;
	case SCF_RET_ALLOW:
		return SCF_PHASE1_RUN;
	}
	audit_seccomp(this_syscall, SIGSYS, (int)action);
	do_exit(SIGSYS);
}

u32 seccomp_phase1(struct seccomp_data *sd)
{
	int mode = current->seccomp.mode;
	int this_syscall = sd ? sd->nr : (int)current_pt_regs()->orig_ax;

	switch (mode) {
	case SCF_MODE_STRICT:
		__secure_computing_strict(this_syscall);
		return SCF_PHASE1_RUN;
	case SCF_MODE_FILTER:
		return __seccomp_phase1_filter(this_syscall, sd);
	}
	BUG();
}

int seccomp_phase2(u32 phase1_result)
{
	struct pt_regs *regs = current_pt_regs();
	u32 action = phase1_result & SCF_RET_ACTION;
	int data = (int)(phase1_result & SCF_RET_DATA);

	BUG_ON(action != SCF_RET_TRACE);
	audit_seccomp((long)regs->orig_ax, 0, (int)action);

	if (!ptrace_event_enabled(current, PTEVT_SECCOMP)) {
		regs->ax = (unsigned long)-ENOSYS;
		return -1;
	}
	ptrace_event(PTEVT_SECCOMP, (unsigned long)data);
	// The tracer may have killed the thread during the stop: the call must not run then.
	if (fatal_signal_pending(current))
		do_exit(SIGSYS);
	if ((long)regs->orig_ax < 0)
		return -1;
	return 0;
}

int __secure_computing(void)
{
	u32 phase1_result = seccomp_phase1(NULL);

	if (likely(phase1_result == SCF_PHASE1_RUN))
		return 0;
	if (likely(phase1_result == SCF_PHASE1_SKIP))
		return -1;
	return seccomp_phase2(phase1_result);
}
