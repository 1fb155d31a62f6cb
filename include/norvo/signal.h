// The signal code's interface: set operations, sending (generation and queueing), delivery and
// job control, and the kernel side of the signal system calls. Everything here changes the
// pending sets, the blocked masks and the group's stop and exit state under sighand->siglock.
#pragma once
#include <norvo/sched.h>
#include <norvo/sched/signal.h>
#include <norvo/signal_types.h>
#include <norvo/string.h>
#include <norvo/time.h>

struct pt_regs;
struct cred;

// ---- Sets ----
static inline unsigned long sigmask(int sig)
{
	return 1UL << ((sig - 1) % _NSIG_BPW);
}
static inline void sigaddset(sigset_t *set, int sig)
{
	set->sig[(sig - 1) / _NSIG_BPW] |= sigmask(sig);
}
static inline void sigdelset(sigset_t *set, int sig)
{
	set->sig[(sig - 1) / _NSIG_BPW] &= ~sigmask(sig);
}
static inline int sigismember(const sigset_t *set, int sig)
{
	return (set->sig[(sig - 1) / _NSIG_BPW] >> ((sig - 1) % _NSIG_BPW)) & 1;
}
static inline int sigisemptyset(const sigset_t *set)
{
	return (set->sig[0] | set->sig[1]) == 0;
}
static inline void sigemptyset(sigset_t *set)
{
	set->sig[0] = set->sig[1] = 0;
}
static inline void sigfillset(sigset_t *set)
{
	set->sig[0] = set->sig[1] = ~0UL;
}
static inline void siginitset(sigset_t *set, unsigned long mask)
{
	set->sig[0] = mask;
	set->sig[1] = 0;
}
static inline void siginitsetinv(sigset_t *set, unsigned long mask)
{
	set->sig[0] = ~mask;
	set->sig[1] = ~0UL;
}
static inline void sigaddsetmask(sigset_t *set, unsigned long mask)
{
	set->sig[0] |= mask;
}
static inline void sigdelsetmask(sigset_t *set, unsigned long mask)
{
	set->sig[0] &= ~mask;
}
static inline void sigorsets(sigset_t *r, const sigset_t *a, const sigset_t *b)
{
	r->sig[0] = a->sig[0] | b->sig[0];
	r->sig[1] = a->sig[1] | b->sig[1];
}
static inline void sigandsets(sigset_t *r, const sigset_t *a, const sigset_t *b)
{
	r->sig[0] = a->sig[0] & b->sig[0];
	r->sig[1] = a->sig[1] & b->sig[1];
}
static inline void sigandnsets(sigset_t *r, const sigset_t *a, const sigset_t *b)
{
	r->sig[0] = a->sig[0] & ~b->sig[0];
	r->sig[1] = a->sig[1] & ~b->sig[1];
}
static inline void signotset(sigset_t *set)
{
	set->sig[0] = ~set->sig[0];
	set->sig[1] = ~set->sig[1];
}
static inline bool sigequalsets(const sigset_t *a, const sigset_t *b)
{
	return a->sig[0] == b->sig[0] && a->sig[1] == b->sig[1];
}
static inline void init_sigpending(struct sigpending *sig)
{
	sigemptyset(&sig->signal);
	INIT_LIST_HEAD(&sig->list);
}

// ---- Classes of the standard signals (word 0 masks) ----
#define SIG_KERNEL_ONLY_MASK 0x00040100UL
#define SIG_KERNEL_STOP_MASK 0x003c0000UL
#define SIG_KERNEL_IGNORE_MASK 0x08430000UL
#define SIG_KERNEL_COREDUMP_MASK 0x418004fcUL
#define SYNCHRONOUS_MASK 0x400004d8UL

static inline bool siginmask(int sig, unsigned long mask)
{
	return sig >= 1 && sig < SIGRTMIN && ((mask >> (sig - 1)) & 1);
}
#define sig_kernel_only(sig) siginmask(sig, SIG_KERNEL_ONLY_MASK)
#define sig_kernel_stop(sig) siginmask(sig, SIG_KERNEL_STOP_MASK)
#define sig_kernel_ignore(sig) siginmask(sig, SIG_KERNEL_IGNORE_MASK)
#define sig_kernel_coredump(sig) siginmask(sig, SIG_KERNEL_COREDUMP_MASK)

// The reserved values a sender may pass instead of a record.
#define SEND_NOINFO ((struct siginfo *)0)
#define SEND_PRIV ((struct siginfo *)1)
#define SEND_FORCED ((struct siginfo *)2)
static inline bool is_si_special(const struct siginfo *info)
{
	return info <= SEND_FORCED;
}
static inline bool si_fromuser(const struct siginfo *info)
{
	return info == SEND_NOINFO || (!is_si_special(info) && SI_FROMUSER(info));
}

// ---- jobctl ----
#define JOB_STOP_SIGMASK 0xffffU
#define JOB_STOP_DEQUEUED (1U << 16)
#define JOB_STOP_PENDING (1U << 17)
#define JOB_STOP_CONSUME (1U << 18)
#define JOB_TRAP_STOP (1U << 19)
#define JOB_TRAP_NOTIFY (1U << 20)
#define JOB_TRAPPING (1U << 21)
#define JOB_LISTENING (1U << 22)
#define JOB_TRAP_MASK (JOB_TRAP_STOP | JOB_TRAP_NOTIFY)
#define JOB_PENDING_MASK (JOB_STOP_PENDING | JOB_TRAP_MASK)

// ptrace word: attached by seize.
#define PTF_SEIZED 0x00010000

// thread_info.status: restore saved_sigmask after the next frame or on the way out.
#define TS_RESTORE_SIGMASK 0x0008

// Result of the signal_generate event.
enum trace_signal_result {
	TRACE_SIGNAL_DELIVERED = 0,
	TRACE_SIGNAL_IGNORED = 1,
	TRACE_SIGNAL_ALREADY_PENDING = 2,
	TRACE_SIGNAL_OVERFLOW_FAIL = 3,
	TRACE_SIGNAL_LOSE_INFO = 4,
};

// What get_signal hands the frame builder.
struct ksignal {
	struct k_sigaction ka;
	struct siginfo info;
	int sig;
};

extern "C" {
extern int print_fatal_signals;

void signals_init(void);

// ---- Generation and queueing ----
int __send_signal(int sig, struct siginfo *info, struct task_struct *t, int group,
		  int from_ancestor_ns);
int send_signal(int sig, struct siginfo *info, struct task_struct *t, int group);
int __group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p);
int do_send_sig_info(int sig, struct siginfo *info, struct task_struct *p, bool group);
int send_sig_info(int sig, struct siginfo *info, struct task_struct *p);
int send_sig(int sig, struct task_struct *p, int priv);
int check_kill_permission(int sig, struct siginfo *info, struct task_struct *t);
int kill_pid_info(int sig, struct siginfo *info, struct pid *pid);
int kill_pid(struct pid *pid, int sig, int priv);
int kill_proc_info(int sig, struct siginfo *info, pid_t pid);
int __kill_pgrp_info(int sig, struct siginfo *info, struct pid *pgrp);
int kill_pgrp(struct pid *pgrp, int sig, int priv);
int kill_pid_info_as_cred(int sig, struct siginfo *info, struct pid *pid, const struct cred *cred,
			  u32 secid);
int do_send_specific(pid_t tgid, pid_t pid, int sig, struct siginfo *info);
int force_sig_info(int sig, struct siginfo *info, struct task_struct *t);
void force_sig(int sig, struct task_struct *t);
int force_sigsegv(int sig, struct task_struct *t);
int zap_other_threads(struct task_struct *p);
struct sigqueue *sigqueue_alloc(void);
void sigqueue_free(struct sigqueue *q);
int send_sigqueue(struct sigqueue *q, struct task_struct *t, int group);
void flush_sigqueue(struct sigpending *queue);
void flush_signals(struct task_struct *t);
void __flush_signals(struct task_struct *t);
int flush_sigqueue_mask(sigset_t *mask, struct sigpending *s);
void flush_itimer_signals(void);
int unhandled_signal(struct task_struct *tsk, int sig);
void kernel_sigaction(int sig, __sighandler_t action);
void signal_wake_up_state(struct task_struct *t, unsigned int state);
void recalc_sigpending_and_wake(struct task_struct *t);
struct sighand_struct *__lock_task_sighand(struct task_struct *tsk, unsigned long *flags);

// ---- Delivery and job control ----
int get_signal(struct ksignal *ksig);
void signal_setup_done(int failed, struct ksignal *ksig, int stepping);
int dequeue_signal(struct task_struct *tsk, sigset_t *mask, struct siginfo *info);
void recalc_sigpending(void);
int recalc_sigpending_tsk(struct task_struct *t);
void set_current_blocked(sigset_t *newset);
void __set_current_blocked(const sigset_t *newset);
bool task_set_jobctl_pending(struct task_struct *task, unsigned long mask);
void task_clear_jobctl_pending(struct task_struct *task, unsigned long mask);
void task_clear_jobctl_trapping(struct task_struct *task);
bool task_participate_group_stop(struct task_struct *task);
void ptrace_notify(int exit_code);
void ptrace_trap_notify(struct task_struct *t);
void do_notify_parent_cldstop(struct task_struct *tsk, bool for_ptracer, int why);
void exit_signals(struct task_struct *tsk);
void block_all_signals(int (*notifier)(void *priv), void *priv, sigset_t *mask);
void unblock_all_signals(void);

// ---- System-call side ----
int do_sigaction(int sig, struct k_sigaction *act, struct k_sigaction *oact);
int do_sigpending(void *set, unsigned long sigsetsize);
int sigprocmask(int how, sigset_t *set, sigset_t *oldset);
int do_sigtimedwait(const sigset_t *which, struct siginfo *info, const struct timespec *ts);
int do_sigaltstack(const stack_t __user *uss, stack_t __user *uoss, unsigned long sp);
int copy_siginfo_to_user(struct siginfo __user *to, const struct siginfo *from);
int restore_altstack(const stack_t __user *uss);
int __save_altstack(stack_t __user *uss, unsigned long sp);
long do_no_restart_syscall(struct restart_block *param);
int do_tkill(pid_t tgid, pid_t pid, int sig);
}

static inline void signal_wake_up(struct task_struct *t, bool resume)
{
	signal_wake_up_state(t, resume ? TASK_WAKEKILL : 0);
}

static inline struct sighand_struct *lock_task_sighand(struct task_struct *tsk,
							unsigned long *flags)
{
	return __lock_task_sighand(tsk, flags);
}
static inline void unlock_task_sighand(struct task_struct *tsk, unsigned long *flags)
{
	spin_unlock_irqrestore(&tsk->sighand->siglock, *flags);
}

// The alternate signal stack of the running thread.
static inline int on_sig_stack(unsigned long sp)
{
	return sp > current->sas_ss_sp && sp - current->sas_ss_sp <= current->sas_ss_size;
}
static inline int sas_ss_flags(unsigned long sp)
{
	if (!current->sas_ss_size)
		return SS_DISABLE;
	return on_sig_stack(sp) ? SS_ONSTACK : 0;
}

static inline void set_restore_sigmask(void)
{
	task_thread_info(current)->status |= TS_RESTORE_SIGMASK;
}
static inline void clear_restore_sigmask(void)
{
	task_thread_info(current)->status &= ~TS_RESTORE_SIGMASK;
}
static inline bool test_restore_sigmask(void)
{
	return task_thread_info(current)->status & TS_RESTORE_SIGMASK;
}
static inline bool test_and_clear_restore_sigmask(void)
{
	if (!(task_thread_info(current)->status & TS_RESTORE_SIGMASK))
		return false;
	task_thread_info(current)->status &= ~TS_RESTORE_SIGMASK;
	return true;
}
static inline sigset_t *sigmask_to_save(void)
{
	return test_restore_sigmask() ? &current->saved_sigmask : &current->blocked;
}
