// Sessions and job control: a session's controlling terminal, the terminal's foreground group,
// and what a background process may do with its terminal.
//
// Lock order: terminal lock, tasklist_lock, a task's signal lock, the terminal's ctrl_lock. A
// terminal's pgrp and session change only under its ctrl_lock; a group's controlling terminal
// only under its signal lock.
#include <norvo/tty.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <norvo/uaccess.h>
#include <norvo/sched.h>
#include <norvo/sched/signal.h>
#include <norvo/signal.h>
#include <norvo/rculist.h>
#include <norvo/pid.h>
#include <norvo/capability.h>
#include <norvo/rcupdate.h>
#include "tty_internal.h"

// True when the signal would not stop the caller, because it is blocked or set to SIG_IGN. Signals
// count from 1 and the action table from 0.
static int is_ignored(int sig)
{
	return sigismember(&current->blocked, sig) ||
	       current->sighand->action[sig - 1].sa.sa_handler == SIG_IGN;
}

// Decides whether the caller may go on: 0 lets it, -EIO refuses for good, and -ERESTARTSYS means
// its group was signalled and the call should be repeated. A terminal that is not the caller's
// controlling one is not subject to the check.
int __tty_check_change(struct tty_struct *tty, int sig)
{
	unsigned long flags;
	struct pid *pgrp, *tty_pgrp;
	int ret = 0;

	if (current->signal->tty != tty)
		return 0;

	rcu_read_lock();
	pgrp = task_pgrp(current);

	spin_lock_irqsave(&tty->ctrl_lock, flags);
	tty_pgrp = tty->pgrp;
	spin_unlock_irqrestore(&tty->ctrl_lock, flags);

	if (tty_pgrp && pgrp != tty_pgrp) {
		// A background process that ignores SIGTTOU may still change the terminal, but one that
		// ignores SIGTTIN gets -EIO. An orphaned group is refused too, since no job control shell
		// is left to continue it once stopped.
		if (is_ignored(sig)) {
			if (sig == SIGTTIN)
				ret = -EIO;
		} else if (is_current_pgrp_orphaned())
			ret = -EIO;
		else {
			// The entire group is signalled, not just the caller. The flag makes this thread
			// handle signals on its way out, so the call restarts after the group is continued.
			kill_pgrp(pgrp, sig, 1);
			set_tsk_thread_flag(current, THREAD_SIGNAL_PENDING);
			ret = -ERESTARTSYS;
		}
	}
	rcu_read_unlock();

	if (!tty_pgrp)
		pr_warn("tty_check_change: tty->pgrp == NULL!\n");
	return ret;
}

int tty_check_change(struct tty_struct *tty)
{
	return __tty_check_change(tty, SIGTTOU);
}

void proc_clear_tty(struct task_struct *p)
{
	unsigned long flags;
	struct tty_struct *tty;

	spin_lock_irqsave(&p->sighand->siglock, flags);
	tty = p->signal->tty;
	p->signal->tty = NULL;
	spin_unlock_irqrestore(&p->sighand->siglock, flags);
	// The reference that signal->tty held is dropped after the lock is released, so any cleanup
	// runs outside it.
	tty_kref_put(tty);
}

// Callers hold the caller's signal lock.
void __proc_set_tty(struct tty_struct *tty)
{
	unsigned long flags;

	spin_lock_irqsave(&tty->ctrl_lock, flags);
	// The terminal owns references to its session and group. The old ones are nonnull when
	// tiocsctty() takes the terminal from another session, and are released here before being
	// replaced.
	put_pid(tty->session);
	put_pid(tty->pgrp);
	tty->pgrp = get_pid(task_pgrp(current));
	tty->session = get_pid(task_session(current));
	spin_unlock_irqrestore(&tty->ctrl_lock, flags);
	if (current->signal->tty) {
		pr_debug("%s: current tty %s not NULL!!\n", __func__, current->signal->tty->name);
		tty_kref_put(current->signal->tty);
	}
	put_pid(current->signal->tty_old_pgrp);
	current->signal->tty = tty_kref_get(tty);
	current->signal->tty_old_pgrp = NULL;
}

static void proc_set_tty(struct tty_struct *tty)
{
	spin_lock_irq(&current->sighand->siglock);
	__proc_set_tty(tty);
	spin_unlock_irq(&current->sighand->siglock);
}

// The open path: a session leader without a terminal that opens one for reading acquires it.
void tty_open_proc_set_tty(struct file *filp, struct tty_struct *tty)
{
	read_lock(&tasklist_lock);
	spin_lock_irq(&current->sighand->siglock);
	if (current->signal->leader && !current->signal->tty && tty->session == NULL &&
	    (filp->f_mode & FM_READ))
		__proc_set_tty(tty);
	spin_unlock_irq(&current->sighand->siglock);
	read_unlock(&tasklist_lock);
}

// Returns a counted reference or NULL; the caller must drop it with tty_kref_put(). It is taken
// under the signal lock, so proc_clear_tty() cannot release the terminal in between.
struct tty_struct *get_current_tty(void)
{
	struct tty_struct *tty;
	unsigned long flags;

	spin_lock_irqsave(&current->sighand->siglock, flags);
	tty = tty_kref_get(current->signal->tty);
	spin_unlock_irqrestore(&current->sighand->siglock, flags);
	return tty;
}

// Callers hold tasklist_lock for reading.
void session_clear_tty(struct pid *session)
{
	struct task_struct *p;

	if (!session)
		return;
	do_each_pid_task(session, PIDTYPE_SID, p) {
		proc_clear_tty(p);
	} while_each_pid_task(session, PIDTYPE_SID, p);
}

// Detaches the session from its terminal in three steps: signal the foreground group or hang up
// the line, clear the terminal's session and group, then clear the pointer in every process of the
// session. Does nothing unless the caller leads its session.
void disassociate_ctty(int on_exit)
{
	struct tty_struct *tty;

	if (!current->signal->leader)
		return;

	tty = get_current_tty();
	if (tty) {
		if (on_exit && tty->driver->type != TTY_DRIVER_TYPE_PTY) {
			tty_vhangup_session(tty);
		} else {
			struct pid *tty_pgrp = tty_get_pgrp(tty);
			if (tty_pgrp) {
				kill_pgrp(tty_pgrp, SIGHUP, on_exit);
				// A session that gives up its terminal while living on also continues its stopped
				// jobs, so that they can act on the SIGHUP.
				if (!on_exit)
					kill_pgrp(tty_pgrp, SIGCONT, on_exit);
				put_pid(tty_pgrp);
			}
		}
		tty_kref_put(tty);
	} else if (on_exit) {
		struct pid *old_pgrp;

		spin_lock_irq(&current->sighand->siglock);
		// The terminal is already gone, so the group remembered in tty_old_pgrp gets the signals.
		// Taking the pointer out under the lock hands its reference to this function.
		old_pgrp = current->signal->tty_old_pgrp;
		current->signal->tty_old_pgrp = NULL;
		spin_unlock_irq(&current->sighand->siglock);
		if (old_pgrp) {
			kill_pgrp(old_pgrp, SIGHUP, on_exit);
			kill_pgrp(old_pgrp, SIGCONT, on_exit);
			put_pid(old_pgrp);
		}
		return;
	}

	spin_lock_irq(&current->sighand->siglock);
	put_pid(current->signal->tty_old_pgrp);
	current->signal->tty_old_pgrp = NULL;
	// Fetched again rather than kept from above, because the hang-up may have detached the
	// terminal in the meantime.
	tty = tty_kref_get(current->signal->tty);
	spin_unlock_irq(&current->sighand->siglock);
	if (tty) {
		unsigned long flags;

		tty_lock(tty);
		spin_lock_irqsave(&tty->ctrl_lock, flags);
		put_pid(tty->session);
		put_pid(tty->pgrp);
		tty->session = NULL;
		tty->pgrp = NULL;
		spin_unlock_irqrestore(&tty->ctrl_lock, flags);
		tty_unlock(tty);
		tty_kref_put(tty);
	}

	read_lock(&tasklist_lock);
	session_clear_tty(task_session(current));
	read_unlock(&tasklist_lock);
}

void no_tty(void)
{
	struct task_struct *tsk = current;

	// Must come before proc_clear_tty(), as it finds the terminal through signal->tty. The second
	// call serves callers that are not session leaders, for whom the first does nothing.
	disassociate_ctty(0);
	proc_clear_tty(tsk);
}

static int tiocsctty(struct tty_struct *tty, struct file *file, int arg)
{
	int ret = 0;

	tty_lock(tty);
	read_lock(&tasklist_lock);

	// Asking again for the terminal the session already has succeeds without change.
	if (current->signal->leader && (task_session(current) == tty->session))
		goto unlock;

	if (!current->signal->leader || current->signal->tty) {
		ret = -EPERM;
		goto unlock;
	}

	if (tty->session) {
		// The terminal belongs to another session: only an administrator may steal it.
		if (arg == 1 && capable(CAP_SYS_ADMIN)) {
			// The former session's processes lose their pointers first; __proc_set_tty() then
			// replaces the terminal's session and group.
			session_clear_tty(tty->session);
		} else {
			ret = -EPERM;
			goto unlock;
		}
	}

	if ((file->f_mode & FM_READ) == 0 && !capable(CAP_SYS_ADMIN)) {
		ret = -EPERM;
		goto unlock;
	}

	proc_set_tty(tty);
unlock:
	read_unlock(&tasklist_lock);
	tty_unlock(tty);
	return ret;
}

// Returns a counted reference that the caller must release with put_pid().
struct pid *tty_get_pgrp(struct tty_struct *tty)
{
	unsigned long flags;
	struct pid *pgrp;

	spin_lock_irqsave(&tty->ctrl_lock, flags);
	pgrp = get_pid(tty->pgrp);
	spin_unlock_irqrestore(&tty->ctrl_lock, flags);
	return pgrp;
}

// The session of a process group, from one of its members or from the process of that number.
static struct pid *session_of_pgrp(struct pid *pgrp)
{
	struct task_struct *p;
	struct pid *sid = NULL;

	p = pid_task(pgrp, PIDTYPE_PGID);
	if (p == NULL)
		p = pid_task(pgrp, PIDTYPE_PID);
	if (p != NULL)
		sid = task_session(p);
	return sid;
}

static int tiocgpgrp(struct tty_struct *tty, struct tty_struct *real_tty, pid_t __user *p)
{
	struct pid *pid;
	int ret;

	// The check applies to the terminal itself; through a pty master, where tty and real_tty
	// differ, the slave's group can be read without it being the caller's terminal.
	if (tty == real_tty && current->signal->tty != real_tty)
		return -ENOTTY;
	pid = tty_get_pgrp(real_tty);
	ret = put_user(pid_vnr(pid), p);
	put_pid(pid);
	return ret;
}

static int tiocspgrp(struct tty_struct *tty, struct tty_struct *real_tty, pid_t __user *p)
{
	struct pid *pgrp;
	pid_t pgrp_nr;
	int retval = tty_check_change(real_tty);

	// -EIO from the check means an orphaned background group, which this request reports as
	// -ENOTTY; -ERESTARTSYS passes through so the call is repeated.
	if (retval == -EIO)
		return -ENOTTY;
	if (retval)
		return retval;
	if (!current->signal->tty || (current->signal->tty != real_tty) ||
	    (real_tty->session != task_session(current)))
		return -ENOTTY;
	if (get_user(pgrp_nr, p))
		return -EFAULT;
	if (pgrp_nr < 0)
		return -EINVAL;
	// find_vpid() takes no reference, so the RCU section has to last until get_pid() below has
	// secured the group.
	rcu_read_lock();
	pgrp = find_vpid(pgrp_nr);
	retval = -ESRCH;
	if (!pgrp)
		goto out_unlock;
	retval = -EPERM;
	// Only a group of the caller's own session may come to the foreground; otherwise a process
	// could hand the terminal to a stranger.
	if (session_of_pgrp(pgrp) != task_session(current))
		goto out_unlock;
	retval = 0;
	spin_lock_irq(&real_tty->ctrl_lock);
	put_pid(real_tty->pgrp);
	real_tty->pgrp = get_pid(pgrp);
	spin_unlock_irq(&real_tty->ctrl_lock);
out_unlock:
	rcu_read_unlock();
	(void)tty;
	return retval;
}

static int tiocgsid(struct tty_struct *tty, struct tty_struct *real_tty, pid_t __user *p)
{
	if (tty == real_tty && current->signal->tty != real_tty)
		return -ENOTTY;
	if (!real_tty->session)
		return -ENOTTY;
	return put_user(pid_vnr(real_tty->session), p);
}

long tty_jobctrl_ioctl(struct tty_struct *tty, struct tty_struct *real_tty, struct file *file,
		       unsigned int cmd, unsigned long arg)
{
	void __user *p = (void __user *)arg;

	switch (cmd) {
	case TIOCNOTTY:
		// Compares with tty, not real_tty, so giving up a terminal has to be asked on the terminal
		// itself and not through a pty master.
		if (current->signal->tty != tty)
			return -ENOTTY;
		no_tty();
		return 0;
	case TIOCSCTTY:
		return tiocsctty(tty, file, (int)arg);
	case TIOCGPGRP:
		return tiocgpgrp(tty, real_tty, (pid_t __user *)p);
	case TIOCSPGRP:
		return tiocspgrp(tty, real_tty, (pid_t __user *)p);
	case TIOCGSID:
		return tiocgsid(tty, real_tty, (pid_t __user *)p);
	}
	return -ENOIOCTLCMD;
}
