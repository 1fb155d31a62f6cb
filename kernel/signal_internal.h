// What the signal files (signal.cc, signal_delivery.cc, signal_syscalls.cc) share beyond the
// public signal headers.
#pragma once
#include <norvo/sched.h>
#include <norvo/sched/signal.h>
#include <norvo/signal.h>

static inline bool sig_handler_ignored(__sighandler_t handler, int sig)
{
	return handler == SIG_IGN || (handler == SIG_DFL && sig_kernel_ignore(sig));
}

static inline bool has_pending_signals(const sigset_t *signal, const sigset_t *blocked)
{
	return ((signal->sig[0] & ~blocked->sig[0]) | (signal->sig[1] & ~blocked->sig[1])) != 0;
}

extern "C" {
// The body of kill (signal.cc).
int kill_something_info(int sig, struct siginfo *info, pid_t pid);
// Installs newset as tsk's blocked mask, siglock held (signal_delivery.cc).
void __set_task_blocked(struct task_struct *tsk, const sigset_t *newset);
}
