// Signal generation and queueing: sending, forcing and dequeuing signals.
//
// What exists so far is the part the process layer needs: handler tables that a kernel thread
// sets to ignore everything, and the parent notification of an exiting child with the answer
// whether the parent wants the zombie. Queueing and delivery join here with the signal code.
#include <norvo/kernel.h>
#include <norvo/bug.h>
#include <norvo/sched.h>
#include <norvo/sched/signal.h>
#include <norvo/errno.h>
#include <asm/traps.h>

// No thread can be in user mode before the process layer exists, so no trap can come from there.
// STAND-IN: the signal code builds the siginfo (code and address when with_info) and force_sig_info()s it on the current task
void force_trap_signal(int signr, int code, unsigned long addr, bool with_info)
{
	(void)signr;
	(void)code;
	(void)addr;
	(void)with_info;
	BUG();
}

void flush_signal_handlers(struct task_struct *t, int force_default)
{
	struct k_sigaction *ka = &t->sighand->action[0];

	for (int i = _NSIG; i != 0; i--, ka++) {
		if (force_default || ka->sa.sa_handler != SIG_IGN)
			ka->sa.sa_handler = SIG_DFL;
		ka->sa.sa_flags = 0;
		ka->sa.sa_restorer = NULL;
		ka->sa.sa_mask.sig[0] = ka->sa.sa_mask.sig[1] = 0;
	}
}

// A kernel thread takes no signals: its children are reaped as they exit.
void ignore_signals(struct task_struct *t)
{
	spin_lock_irq(&t->sighand->siglock);
	for (int i = 0; i < _NSIG; ++i)
		t->sighand->action[i].sa.sa_handler = SIG_IGN;
	spin_unlock_irq(&t->sighand->siglock);
}

// STAND-IN: the signal code queues sig for the thread group of p (checking the sender's permission when info is not the kernel's) and wakes a thread to take it; returns 0 or -ESRCH
int group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p)
{
	(void)sig;
	(void)info;
	return p->sighand ? 0 : -ESRCH;
}

// Caller holds tasklist_lock. Tells the parent that tsk exited; true when the parent does not
// want the zombie (SIGCHLD ignored, or SA_NOCLDWAIT), which is then released at once.
bool do_notify_parent(struct task_struct *tsk, int sig)
{
	struct sighand_struct *psig;
	unsigned long flags;
	bool autoreap = false;

	BUG_ON(sig == -1);
	psig = tsk->parent->sighand;
	spin_lock_irqsave(&psig->siglock, flags);
	if (!tsk->ptrace && sig == SIGCHLD &&
	    (psig->action[SIGCHLD - 1].sa.sa_handler == SIG_IGN ||
	     (psig->action[SIGCHLD - 1].sa.sa_flags & SA_NOCLDWAIT))) {
		autoreap = true;
		if (psig->action[SIGCHLD - 1].sa.sa_handler == SIG_IGN)
			sig = 0;
	}
	if (valid_signal(sig) && sig)
		group_send_sig_info(sig, NULL, tsk->parent);
	__wake_up_parent(tsk, tsk->parent);
	spin_unlock_irqrestore(&psig->siglock, flags);
	return autoreap;
}

// STAND-IN: the signal code queues sig for p (as the kernel's when priv is set) and wakes it;
// until it exists the group is sent the signal without a record
int send_sig(int sig, struct task_struct *p, int priv)
{
	(void)priv;
	return group_send_sig_info(sig, NULL, p);
}
