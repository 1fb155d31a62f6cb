// Process tracing: the access check, attach and detach, the tracer/tracee links and the generic
// request table. The stops themselves are the signal code's (ptrace_stop in kernel/signal.cc);
// the register requests are the architecture's (arch/x86/kernel/ptrace.cc).
//
// tasklist_lock (written) guards ptrace, parent and the ptraced lists; the tracee's siglock
// guards its jobctl, exit_code while it resumes, last_siginfo and blocked. While a request runs
// the tracee is frozen in the bare traced state, which nothing but its tracer wakes, so its
// registers and stop record hold still. Lock order: cred_guard_mutex, then tasklist_lock, then
// siglock.
#include <norvo/ptrace.h>
#include <norvo/sched.h>
#include <norvo/sched/signal.h>
#include <norvo/signal.h>
#include <norvo/cred.h>
#include <norvo/capability.h>
#include <norvo/user_namespace.h>
#include <norvo/pid_namespace.h>
#include <norvo/rcupdate.h>
#include <norvo/security.h>
#include <norvo/mm.h>
#include <norvo/binfmts.h>
#include <norvo/mutex.h>
#include <norvo/wait.h>
#include <norvo/uio.h>
#include <norvo/regset.h>
#include <norvo/syscalls.h>
#include <norvo/uaccess.h>
#include <norvo/errno.h>
#include <norvo/bug.h>
#include <norvo/string.h>
#include <norvo/cn_proc.h>
#include <asm/uaccess.h>
#include <norvo/audit.h>

// SETOPTIONS and SEIZE shift the caller's option bits by PTF_OPT_SHIFT and store them with no
// translation, so each event's flag must fall exactly on its shifted option bit.
static_assert(PTF_EVENT_FLAG(PTEVT_FORK) == (PTOPT_TRACEFORK << PTF_OPT_SHIFT));
static_assert(PTF_EVENT_FLAG(PTEVT_EXIT) == (PTOPT_TRACEEXIT << PTF_OPT_SHIFT));
// SETOPTIONS clears all of PTF_OPT_MASK before storing the new options; an overlap here would let
// it wipe the attach state as well.
static_assert((PTF_OPT_MASK & (PTF_SEIZED | PTF_TRACED | PTF_TRACER_CAP)) == 0);

// The bit of jobctl that an attacher waits on.
#define JOB_TRAPPING_BIT 21
// wait_on_bit takes a bit number while the jobctl code uses masks. Both must name the same bit: 1
// << 21 is 0x200000.
static_assert(JOB_TRAPPING == (1U << JOB_TRAPPING_BIT));

// Tests one bit, so it holds both for an ordinary traced stop (TASK_TRACED) and for the bare
// __TASK_TRACED state that ptrace_freeze_traced sets.
static inline bool task_is_traced(const struct task_struct *t)
{
	return t->state & __TASK_TRACED;
}

static inline bool task_is_stopped(const struct task_struct *t)
{
	return t->state & __TASK_STOPPED;
}

// ---- Access check ----

static bool ptrace_has_cap(struct user_namespace *ns, unsigned int mode)
{
	if (mode & PTMODE_NOAUDIT)
		return has_ns_capability_noaudit(current, ns, CAP_SYS_PTRACE);
	return has_ns_capability(current, ns, CAP_SYS_PTRACE);
}

// Returns 0 or a negative errno after three hurdles: matching ids or the capability, a dumpable
// memory image or the capability, then the security module. The callers here hold task_lock over
// it, since it reads task->mm.
int __ptrace_may_access(struct task_struct *task, unsigned int mode)
{
	const struct cred *cred = current_cred(), *tcred;
	struct mm_struct *mm;
	bool allowed;

	if (same_thread_group(task, current))
		return 0;
	rcu_read_lock();
	tcred = __task_cred(task);
	// The caller's real ids must equal all three of the target's. A uid 1000 caller facing a
	// set-uid program with uid 1000 but euid 0 fails the first comparison and needs CAP_SYS_PTRACE
	// in the target's user namespace.
	allowed = (uid_eq(cred->uid, tcred->euid) && uid_eq(cred->uid, tcred->suid) &&
		   uid_eq(cred->uid, tcred->uid) && gid_eq(cred->gid, tcred->egid) &&
		   gid_eq(cred->gid, tcred->sgid) && gid_eq(cred->gid, tcred->gid)) ||
		  ptrace_has_cap(tcred->user_ns, mode);
	rcu_read_unlock();
	if (!allowed)
		return -EPERM;

	// A program that changed identity keeps secrets its invoker must not read.
	mm = task->mm;
	// A task with no mm has no dumpable setting to consult and is treated like a protected one:
	// matching ids are not enough.
	if (!mm || get_dumpable(mm) != SUID_DUMP_USER) {
		// The credentials are fetched again because tcred may not be used after its RCU section
		// has ended.
		rcu_read_lock();
		allowed = ptrace_has_cap(__task_cred(task)->user_ns, mode);
		rcu_read_unlock();
		if (!allowed)
			return -EPERM;
	}
	return security_ptrace_access_check(task, mode);
}

// The boolean form for callers that hold no task_lock. ptrace_attach takes the lock itself and
// calls the inner function, because it passes the errno on.
bool ptrace_may_access(struct task_struct *task, unsigned int mode)
{
	int err;

	task_lock(task);
	err = __ptrace_may_access(task, mode);
	task_unlock(task);
	return !err;
}

// ---- Links ----

void __ptrace_link(struct task_struct *child, struct task_struct *new_parent)
{
	// A task has one list node and so one tracer at a time; adding a node that is still linked
	// would corrupt both lists.
	BUG_ON(!list_empty(&child->ptrace_entry));
	list_add(&child->ptrace_entry, &new_parent->ptraced);
	// Only parent moves to the tracer. real_parent is left alone, which is what lets
	// __ptrace_unlink undo this.
	child->parent = new_parent;
}

// Ends the tracing and lets the child go on. It takes siglock with a plain spin_lock, so the
// caller must already have interrupts off along with tasklist_lock written.
void __ptrace_unlink(struct task_struct *child)
{
	BUG_ON(!child->ptrace);

	child->ptrace = 0;
	child->parent = child->real_parent;
	list_del_init(&child->ptrace_entry);

	spin_lock(&child->sighand->siglock);
	// A trap left pending would stop the thread with no tracer to resume it.
	task_clear_jobctl_pending(child, JOB_TRAP_MASK);
	task_clear_jobctl_trapping(child);

	// A group that is stopped, or stopping, takes the thread back into its stop.
	if (!(child->flags & PF_EXITING) &&
	    ((child->signal->flags & SIGNAL_STOP_STOPPED) || child->signal->group_stop_count)) {
		// The low bits of jobctl carry the number of the stop signal. SIGSTOP is OR-ed in only
		// when that field is empty, as OR-ing it over another number would give a third one.
		child->jobctl |= JOB_STOP_PENDING;
		if (!(child->jobctl & JOB_STOP_SIGMASK))
			child->jobctl |= SIGSTOP;
	}
	// A traced thread is woken even when no group stop is due, or it would sleep on in a stop that
	// has lost its tracer.
	if ((child->jobctl & JOB_STOP_PENDING) || task_is_traced(child))
		signal_wake_up_state(child, __TASK_TRACED);
	spin_unlock(&child->sighand->siglock);
}

// Sets up the tracing fields of a new task and, if asked to and the creator is traced, attaches it
// to the same tracer. The list heads come first because __ptrace_link insists on an empty
// ptrace_entry.
void ptrace_init_task(struct task_struct *child, bool ptrace)
{
	INIT_LIST_HEAD(&child->ptrace_entry);
	INIT_LIST_HEAD(&child->ptraced);
	child->jobctl = 0;
	child->ptrace = 0;
	child->parent = child->real_parent;
	child->ptrace_message = 0;

	if (unlikely(ptrace) && current->ptrace) {
		// The whole word is inherited, options and the seized bit included, so the child behaves
		// under the tracer just as its creator does.
		child->ptrace = current->ptrace;
		__ptrace_link(child, current->parent);
		// The new child's first stop tells the tracer it exists.
		if (child->ptrace & PTF_SEIZED)
			task_set_jobctl_pending(child, JOB_TRAP_STOP);
		else
			sigaddset(&child->pending.signal, SIGSTOP);
		// The stop was put in place by hand above, so the flag that sends the child through signal
		// handling must be set by hand too.
		set_tsk_thread_flag(child, THREAD_SIGNAL_PENDING);
	}
}

// ---- Events ----

void ptrace_event(int event, unsigned long message)
{
	if (unlikely(ptrace_event_enabled(current, event))) {
		// The message is stored before the stop, since the tracer may ask for it with
		// PTREQ_GETEVENTMSG as soon as it sees the stop.
		current->ptrace_message = message;
		// The event number sits above the signal number: event 3 gives (3 << 8) | 5, or 0x305.
		ptrace_notify((event << 8) | SIGTRAP);
	} else if (event == PTEVT_EXEC) {
		// A tracer of the old kind learns of an exec through a plain SIGTRAP.
		if ((current->ptrace & (PTF_TRACED | PTF_SEIZED)) == PTF_TRACED)
			send_sig_info(SIGTRAP, SEND_NOINFO, current);
	}
}

// Reports a pid as the tracer would see it. A task that is 12 in its own namespace may be 3012 in
// the tracer's, and 3012 is the number the tracer can use. Without a namespace the message is 0.
void ptrace_event_pid(int event, struct pid *pid)
{
	unsigned long message = 0;
	struct pid_namespace *ns;

	rcu_read_lock();
	ns = task_active_pid_ns(current->parent);
	if (ns)
		message = (unsigned long)pid_nr_ns(pid, ns);
	rcu_read_unlock();
	ptrace_event(event, message);
}

// ---- Attach ----

static int ptrace_traceme(void)
{
	// A task that is already traced leaves with this -EPERM. If the parent is exiting, the call
	// returns 0 although no link was made.
	int ret = -EPERM;

	write_lock_irq(&tasklist_lock);
	if (!current->ptrace) {
		ret = security_ptrace_traceme(current->parent);
		// An exiting parent could never detach: it is not made the tracer.
		if (!ret && !(current->real_parent->flags & PF_EXITING)) {
			current->ptrace = PTF_TRACED;
			__ptrace_link(current, current->real_parent);
		}
	}
	write_unlock_irq(&tasklist_lock);
	return ret;
}

// Attaches in a fixed order: check the arguments, hold off exec, check access, link under
// tasklist_lock, then wait with all locks dropped. Only a full pass returns 0.
static int ptrace_attach(struct task_struct *task, long request, unsigned long addr,
			 unsigned long flags)
{
	bool seize = request == PTREQ_SEIZE;
	int retval;

	if (seize) {
		if (addr != 0)
			return -EIO;
		if (flags & ~(unsigned long)PTOPT_MASK)
			return -EIO;
		// SEIZE takes its options here, in the data argument, and sets them in the same step as
		// the attach; ATTACH ignores both addr and data.
		flags = PTF_TRACED | PTF_SEIZED | (flags << PTF_OPT_SHIFT);
	} else {
		flags = PTF_TRACED;
	}

	audit_ptrace(task);
	// The caller's own threads must be refused here, because __ptrace_may_access answers 0 for
	// them.
	if (unlikely(task->flags & PF_KTHREAD) || same_thread_group(task, current))
		return -EPERM;

	// An exec computing new credentials must not see the tracer arrive half-way.
	if (mutex_lock_interruptible(&task->signal->cred_guard_mutex))
		return -ERESTARTNOINTR;

	task_lock(task);
	retval = __ptrace_may_access(task, PTMODE_ATTACH);
	task_unlock(task);
	if (retval)
		goto unlock_creds;

	write_lock_irq(&tasklist_lock);
	retval = -EPERM;
	// Tested under tasklist_lock, as the task may have exited or been taken by another tracer
	// since the access check. Of two racing tracers the second gets -EPERM.
	if (unlikely(task->exit_state) || task->ptrace)
		goto unlock_tasklist;

	rcu_read_lock();
	// The capability is recorded as it stands at attach time. Nothing is refused for lack of it,
	// hence the variant without audit.
	if (has_ns_capability_noaudit(current, __task_cred(task)->user_ns, CAP_SYS_PTRACE))
		flags |= PTF_TRACER_CAP;
	rcu_read_unlock();
	task->ptrace = (unsigned int)flags;
	__ptrace_link(task, current);
	if (!seize)
		send_sig_info(SIGSTOP, SEND_FORCED, task);

	// A thread already in a group stop re-enters it as a traced stop, which the tracer's
	// wait can see; the attach returns once it has.
	spin_lock(&task->sighand->siglock);
	if (task_is_stopped(task) && task_set_jobctl_pending(task, JOB_TRAP_STOP | JOB_TRAPPING))
		signal_wake_up_state(task, __TASK_STOPPED);
	spin_unlock(&task->sighand->siglock);
	retval = 0;
unlock_tasklist:
	write_unlock_irq(&tasklist_lock);
unlock_creds:
	mutex_unlock(&task->signal->cred_guard_mutex);
	if (!retval) {
		// This sleeps, so it comes after the locks are dropped. If the task was not in a group
		// stop the bit was not set here, and there is normally nothing to wait for.
		wait_on_bit((unsigned long *)&task->jobctl, JOB_TRAPPING_BIT, TASK_UNINTERRUPTIBLE);
		proc_ptrace_connector(task, PROC_PTRACE_ATTACH);
	}
	return retval;
}

// ---- Freezing the tracee for a request ----

static bool ptrace_freeze_traced(struct task_struct *task)
{
	bool ret = false;

	// A listening tracee may be woken by its group: it is not held.
	if (task->jobctl & JOB_LISTENING)
		return ret;
	// The test and the state change share one siglock section: a SIGKILL is either seen here, and
	// the freeze refused, or comes later and is found by ptrace_unfreeze_traced.
	spin_lock_irq(&task->sighand->siglock);
	if (task_is_traced(task) && !__fatal_signal_pending(task)) {
		task->state = __TASK_TRACED;
		ret = true;
	}
	spin_unlock_irq(&task->sighand->siglock);
	return ret;
}

static void ptrace_unfreeze_traced(struct task_struct *task)
{
	// Does nothing for a tracee that was not frozen, as with KILL and INTERRUPT, or that the
	// request itself has set running, as with CONT.
	if (task->state != __TASK_TRACED)
		return;
	WARN_ON(!task->ptrace || task->parent != current);

	spin_lock_irq(&task->sighand->siglock);
	// A SIGKILL that came during the request was held back by the freeze.
	if (__fatal_signal_pending(task))
		wake_up_state(task, __TASK_TRACED);
	else
		task->state = TASK_TRACED;
	spin_unlock_irq(&task->sighand->siglock);
}

// Returns 0 only if the caller is the child's tracer and, unless ignore_state is set, the child is
// now frozen. Not traced, traced by someone else and not stopped all give the same -ESRCH.
static int ptrace_check_attach(struct task_struct *child, bool ignore_state)
{
	int ret = -ESRCH;

	read_lock(&tasklist_lock);
	if (child->ptrace && child->parent == current) {
		// A child still frozen at this point would mean that an earlier request ended without its
		// unfreeze.
		WARN_ON(child->state == __TASK_TRACED);
		if (ignore_state || ptrace_freeze_traced(child))
			ret = 0;
	}
	read_unlock(&tasklist_lock);

	if (!ret && !ignore_state) {
		// The child's state says traced before it has left its CPU; its saved registers can be
		// relied on only once it has been switched out.
		if (!wait_task_inactive(child, __TASK_TRACED)) {
			// The stop was abandoned: a frozen task cannot have left it.
			WARN_ON(child->state == __TASK_TRACED);
			ret = -ESRCH;
		}
	}
	return ret;
}

// ---- Detach ----

static bool ignoring_children(struct sighand_struct *sigh)
{
	bool ret;

	// Signal numbers start at 1 and the action table at 0. Either setting means the parent wants
	// no zombies. The plain lock relies on interrupts being off already.
	spin_lock(&sigh->siglock);
	ret = sigh->action[SIGCHLD - 1].sa.sa_handler == SIG_IGN ||
	      (sigh->action[SIGCHLD - 1].sa.sa_flags & SA_NOCLDWAIT);
	spin_unlock(&sigh->siglock);
	return ret;
}

// tasklist_lock written. True when the tracee, a zombie, is now dead and the caller releases it.
static bool __ptrace_detach(struct task_struct *tracer, struct task_struct *p)
{
	bool dead;

	// Unlinking comes first because it restores parent, so that any exit notice below goes to the
	// real parent.
	__ptrace_unlink(p);
	if (p->exit_state != EXIT_ZOMBIE)
		return false;

	// A zombie thread other than the leader has nobody else to wait for it and is dead at once. A
	// leader whose group still has threads stays a zombie, its exit not yet being due for report.
	dead = !thread_group_leader(p);
	if (!dead && thread_group_empty(p)) {
		if (!same_thread_group(p->real_parent, tracer))
			dead = do_notify_parent(p, p->exit_signal);
		else if (ignoring_children(tracer->sighand)) {
			// The real parent is in the tracer's own group. If it ignores its children, nobody
			// will reap this one, so waiters are woken and it dies here; otherwise it stays for a
			// normal wait.
			__wake_up_parent(p, tracer);
			dead = true;
		}
	}
	if (dead)
		p->exit_state = EXIT_DEAD;
	return dead;
}

// Lets the child go, with data as the signal it resumes with; 0 means none.
static int ptrace_detach(struct task_struct *child, unsigned int data)
{
	bool dead = false;

	if (!valid_signal(data))
		return -EIO;
	// Architecture tracing state and the syscall flag are cleared while the child is still
	// stopped, since the unlink below may set it running.
	ptrace_disable(child);
	clear_tsk_thread_flag(child, THREAD_SYSCALL_TRACE);

	write_lock_irq(&tasklist_lock);
	if (!WARN_ON(!child->ptrace || child->exit_state == EXIT_DEAD)) {
		// Must precede the unlink: that wakes the child, which could otherwise run on without the
		// signal.
		child->exit_code = (int)data;
		dead = __ptrace_detach(current, child);
	}
	write_unlock_irq(&tasklist_lock);
	proc_ptrace_connector(child, PROC_PTRACE_DETACH);
	if (unlikely(dead))
		release_task(child);
	return 0;
}

// Detaches every tracee of an exiting tracer; tasklist_lock must be held for writing. Tasks that
// turn out dead are collected on the list for the caller to release.
void exit_ptrace(struct task_struct *tracer, struct list_head *dead)
{
	struct task_struct *p, *n;

	list_for_each_entry_safe(p, n, &tracer->ptraced, ptrace_entry) {
		// Read before the detach, which zeroes p->ptrace and with it this option.
		if (unlikely(p->ptrace & PTF_EXITKILL))
			send_sig_info(SIGKILL, SEND_FORCED, p);
		// The unlink has emptied ptrace_entry, so the same node can carry the task on the dead
		// list. It also removes p from the list being walked, hence the _safe iterator.
		if (__ptrace_detach(tracer, p))
			list_add(&p->ptrace_entry, dead);
	}
}

// ---- Memory ----

int generic_ptrace_peekdata(struct task_struct *child, unsigned long addr, unsigned long data)
{
	unsigned long tmp;

	// A word that can be read only in part, say one running into an unmapped page, counts as a
	// failure.
	if (access_process_vm(child, addr, &tmp, sizeof(tmp), 0) != sizeof(tmp))
		return -EIO;
	// The word goes out through the data pointer and not as the return value, so a word that looks
	// like an errno cannot be mistaken for an error.
	return put_user(tmp, (unsigned long __user *)data);
}

// Here data is the word itself, not a pointer to it. After -EIO the first bytes may already have
// been written.
int generic_ptrace_pokedata(struct task_struct *child, unsigned long addr, unsigned long data)
{
	if (access_process_vm(child, addr, &data, sizeof(data), 1) != sizeof(data))
		return -EIO;
	return 0;
}

int ptrace_readdata(struct task_struct *tsk, unsigned long src, char __user *dst, int len)
{
	int copied = 0;

	while (len > 0) {
		char buf[128];
		// The copy goes through a small stack buffer: 300 bytes move as 128, 128 and 44. A short
		// chunk advances by what was copied and the rest is tried again.
		int this_len = min(len, (int)sizeof(buf));
		int retval = access_process_vm(tsk, src, buf, this_len, 0);

		if (!retval)
			return copied ? copied : -EIO;
		if (copy_to_user(dst, buf, (unsigned long)retval))
			return -EFAULT;
		copied += retval;
		src += (unsigned long)retval;
		dst += retval;
		len -= retval;
	}
	return copied;
}

int ptrace_writedata(struct task_struct *tsk, char __user *src, unsigned long dst, int len)
{
	int copied = 0;

	while (len > 0) {
		char buf[128];
		int this_len = min(len, (int)sizeof(buf));
		int retval;

		if (copy_from_user(buf, src, (unsigned long)this_len))
			return -EFAULT;
		retval = access_process_vm(tsk, dst, buf, this_len, 1);
		// Once the target takes no more, the bytes already written are reported; -EIO is given
		// only if there were none. A bad source pointer gives -EFAULT whatever was written before.
		if (!retval)
			return copied ? copied : -EIO;
		copied += retval;
		src += retval;
		dst += (unsigned long)retval;
		len -= retval;
	}
	return copied;
}

// ---- Signal state ----

static int ptrace_getsiginfo(struct task_struct *child, struct siginfo *info)
{
	unsigned long flags;
	int error = -ESRCH;

	if (lock_task_sighand(child, &flags)) {
		// -ESRCH means the child's signal state is gone, -EINVAL that it is not in a stop that has
		// a signal record.
		error = -EINVAL;
		if (likely(child->last_siginfo)) {
			*info = *child->last_siginfo;
			error = 0;
		}
		unlock_task_sighand(child, &flags);
	}
	return error;
}

// Overwrites the record the stopped child itself points to, so the child finds the new contents
// when it resumes.
static int ptrace_setsiginfo(struct task_struct *child, const struct siginfo *info)
{
	unsigned long flags;
	int error = -ESRCH;

	if (lock_task_sighand(child, &flags)) {
		error = -EINVAL;
		if (likely(child->last_siginfo)) {
			*child->last_siginfo = *info;
			error = 0;
		}
		unlock_task_sighand(child, &flags);
	}
	return error;
}

// Copies queued signals out without removing them and returns how many were copied, which is 0
// when the queue ends before the offset.
static int ptrace_peek_siginfo(struct task_struct *child, unsigned long addr, unsigned long data)
{
	struct ptrace_peeksiginfo_args arg;
	struct sigpending *pending;
	int i;

	if (copy_from_user(&arg, (void __user *)addr, sizeof(arg)))
		return -EFAULT;
	if (arg.flags & ~(u32)PTPEEK_SHARED)
		return -EINVAL;
	if (arg.nr < 0)
		return -EINVAL;

	pending = (arg.flags & PTPEEK_SHARED) ? &child->signal->shared_pending : &child->pending;

	for (i = 0; i < arg.nr;) {
		struct siginfo info;
		struct sigqueue *q;
		s32 off = (s32)(u32)arg.off + i;
		bool found = false;

		// The lock is taken anew for each record because the copy to user space may fault and
		// sleep. The queue can therefore change between two records.
		spin_lock_irq(&child->sighand->siglock);
		list_for_each_entry(q, &pending->list, list) {
			// Counts down to the wanted entry: with arg.off 2 and i 1, off starts at 3, three
			// entries are passed over and the fourth is taken.
			if (!off--) {
				// Only 32 bytes may be filled in below; clearing first keeps old stack contents
				// from reaching the tracer.
				memset(&info, 0, sizeof(info));
				// A kernel record is 32 bytes; a user-made one is all user data.
				memcpy(&info, &q->info, q->info.si_code < 0 ? sizeof(info) : 32);
				found = true;
				break;
			}
		}
		spin_unlock_irq(&child->sighand->siglock);
		if (!found)
			break;

		{
			struct siginfo __user *uinfo = (struct siginfo __user *)data + i;

			if (copy_siginfo_to_user(uinfo, &info) ||
			    put_user(info.si_code, &uinfo->si_code)) {
				// A fault on the first record is an error; on a later one the records already
				// delivered are reported instead.
				if (!i)
					return -EFAULT;
				break;
			}
		}
		i++;
		if (signal_pending(current))
			break;
		cond_resched();
	}
	return i;
}

// ---- Resume ----

static int ptrace_resume(struct task_struct *child, long request, unsigned long data)
{
	if (!valid_signal(data))
		return -EIO;

	// Both flags are set or cleared on each resume, so a mode lasts for one request only: a CONT
	// after a SYSCALL no longer stops at system calls.
	if (request == PTREQ_SYSCALL)
		set_tsk_thread_flag(child, THREAD_SYSCALL_TRACE);
	else
		clear_tsk_thread_flag(child, THREAD_SYSCALL_TRACE);
	if (request == PTREQ_SYSEMU || request == PTREQ_SYSEMU_SINGLESTEP)
		set_tsk_thread_flag(child, THREAD_SYSCALL_EMU);
	else
		clear_tsk_thread_flag(child, THREAD_SYSCALL_EMU);

	if (request == PTREQ_SINGLEBLOCK)
		user_enable_block_step(child);
	else if (request == PTREQ_SINGLESTEP || request == PTREQ_SYSEMU_SINGLESTEP)
		user_enable_single_step(child);
	else
		user_disable_single_step(child);

	// Another thread of the tracer's group may be in a wait that clears exit_code: the code
	// and the wake-up go together under the tracee's siglock.
	if (data && !thread_group_empty(current)) {
		spin_lock_irq(&child->sighand->siglock);
		child->exit_code = (int)data;
		wake_up_state(child, __TASK_TRACED);
		spin_unlock_irq(&child->sighand->siglock);
	} else {
		// With no signal to pass, or no other thread in the tracer's group, there is no code that
		// a concurrent wait could clear, so the lock is not needed.
		child->exit_code = (int)data;
		wake_up_state(child, __TASK_TRACED);
	}
	return 0;
}

// ---- Register sets ----

static const struct user_regset *find_regset(const struct user_regset_view *view,
					     unsigned int type)
{
	for (unsigned int i = 0; i < view->n; i++)
		if (view->regsets[i].core_note_type == type)
			return &view->regsets[i];
	return NULL;
}

static int ptrace_regset(struct task_struct *task, long req, unsigned int type, struct iovec *kiov)
{
	const struct user_regset_view *view = task_user_regset_view(task);
	const struct user_regset *regset = find_regset(view, type);
	unsigned int size;

	// The length must be a whole number of registers: with 8-byte registers 24 is accepted and 20
	// is not.
	if (!regset || (kiov->iov_len % regset->size) != 0)
		return -EINVAL;
	size = regset->n * regset->size;
	// An oversized buffer is cut to the set's size. For 27 registers of 8 bytes, a length of 4096
	// becomes 216, and ptrace_request writes that back so the tracer learns the real size.
	kiov->iov_len = min(kiov->iov_len, (size_t)size);

	if (req == PTREQ_GETREGSET) {
		if (!regset->get)
			return -EOPNOTSUPP;
		if (!access_ok(VERIFY_WRITE, kiov->iov_base, kiov->iov_len))
			return -EFAULT;
		return regset->get(task, regset, 0, (unsigned int)kiov->iov_len, NULL,
				   kiov->iov_base);
	}
	if (!regset->set)
		return -EOPNOTSUPP;
	if (!access_ok(VERIFY_READ, kiov->iov_base, kiov->iov_len))
		return -EFAULT;
	return regset->set(task, regset, 0, (unsigned int)kiov->iov_len, NULL, kiov->iov_base);
}

// setno is an index into the view's table, not a note type, and must be below view->n.
int copy_regset_to_user(struct task_struct *target, const struct user_regset_view *view,
			unsigned int setno, unsigned int offset, unsigned int size, void __user *data)
{
	const struct user_regset *regset = &view->regsets[setno];

	if (!regset->get)
		return -EOPNOTSUPP;
	if (!access_ok(VERIFY_WRITE, data, size))
		return -EFAULT;
	return regset->get(target, regset, offset, size, NULL, data);
}

int copy_regset_from_user(struct task_struct *target, const struct user_regset_view *view,
			  unsigned int setno, unsigned int offset, unsigned int size,
			  const void __user *data)
{
	const struct user_regset *regset = &view->regsets[setno];

	if (!regset->set)
		return -EOPNOTSUPP;
	if (!access_ok(VERIFY_READ, data, size))
		return -EFAULT;
	return regset->set(target, regset, offset, size, NULL, data);
}

// ---- The request table ----

long ptrace_request(struct task_struct *child, long request, unsigned long addr,
		    unsigned long data)
{
	bool seized = child->ptrace & PTF_SEIZED;
	struct siginfo siginfo;
	unsigned long flags;
	// The answer for a request that no case below knows.
	int ret = -EIO;

	switch (request) {
	case PTREQ_PEEKTEXT:
	case PTREQ_PEEKDATA:
		return generic_ptrace_peekdata(child, addr, data);
	case PTREQ_POKETEXT:
	case PTREQ_POKEDATA:
		return generic_ptrace_pokedata(child, addr, data);

	case PTREQ_OLDSETOPTIONS:
	case PTREQ_SETOPTIONS:
		if (data & ~(unsigned long)PTOPT_MASK)
			return -EINVAL;
		// The new options replace the old ones: data 0 turns them all off, while the seized,
		// traced and capability bits stay.
		child->ptrace &= ~PTF_OPT_MASK;
		child->ptrace |= (unsigned int)(data << PTF_OPT_SHIFT);
		return 0;

	case PTREQ_GETEVENTMSG:
		return put_user(child->ptrace_message, (unsigned long __user *)data);

	case PTREQ_PEEKSIGINFO:
		return ptrace_peek_siginfo(child, addr, data);

	case PTREQ_GETSIGINFO:
		ret = ptrace_getsiginfo(child, &siginfo);
		if (!ret)
			ret = copy_siginfo_to_user((struct siginfo __user *)data, &siginfo);
		return ret;

	case PTREQ_SETSIGINFO:
		if (copy_from_user(&siginfo, (struct siginfo __user *)data, sizeof(siginfo)))
			return -EFAULT;
		return ptrace_setsiginfo(child, &siginfo);

	case PTREQ_GETSIGMASK:
		// addr carries the caller's idea of the mask size; a mismatch is refused rather than
		// copied in part.
		if (addr != sizeof(sigset_t))
			return -EINVAL;
		return copy_to_user((sigset_t __user *)data, &child->blocked, sizeof(sigset_t))
			       ? -EFAULT : 0;

	case PTREQ_SETSIGMASK: {
		sigset_t new_set;

		if (addr != sizeof(sigset_t))
			return -EINVAL;
		if (copy_from_user(&new_set, (sigset_t __user *)data, sizeof(sigset_t)))
			return -EFAULT;
		// These two can never be blocked, and a tracer must not be able to bring that about
		// either.
		sigdelset(&new_set, SIGKILL);
		sigdelset(&new_set, SIGSTOP);
		// The tracee is frozen: its pending flag is recomputed when it leaves the stop.
		spin_lock_irq(&child->sighand->siglock);
		child->blocked = new_set;
		spin_unlock_irq(&child->sighand->siglock);
		return 0;
	}

	case PTREQ_INTERRUPT:
		// INTERRUPT skips the freeze, so the child may be running or on its way out; losing its
		// signal state is reported as -EIO.
		if (unlikely(!seized || !lock_task_sighand(child, &flags)))
			return -EIO;
		// A listening tracee is woken out of its traced stop to take the new trap.
		if (likely(task_set_jobctl_pending(child, JOB_TRAP_STOP)))
			signal_wake_up_state(child, (child->jobctl & JOB_LISTENING) ? __TASK_TRACED : 0);
		unlock_task_sighand(child, &flags);
		return 0;

	case PTREQ_LISTEN:
		if (unlikely(!seized || !lock_task_sighand(child, &flags)))
			return -EIO;
		{
			const struct siginfo *si = child->last_siginfo;

			// Listening is allowed only from a PTEVT_STOP stop, whose event number is read back
			// from above the low 8 bits of si_code. From then on ptrace_freeze_traced refuses the
			// child, so most requests give -ESRCH until it stops anew.
			if (likely(si && (si->si_code >> 8) == PTEVT_STOP)) {
				child->jobctl |= JOB_LISTENING;
				// A notification that came meanwhile ends the listening at once.
				if (child->jobctl & JOB_TRAP_NOTIFY)
					signal_wake_up_state(child, __TASK_TRACED);
				ret = 0;
			}
		}
		unlock_task_sighand(child, &flags);
		return ret;

	case PTREQ_DETACH:
		return ptrace_detach(child, (unsigned int)data);

	case PTREQ_SINGLESTEP:
	case PTREQ_SINGLEBLOCK:
	case PTREQ_SYSEMU:
	case PTREQ_SYSEMU_SINGLESTEP:
	case PTREQ_SYSCALL:
	case PTREQ_CONT:
		return ptrace_resume(child, request, data);

	case PTREQ_KILL:
		// A child that has already exited counts as killed.
		if (child->exit_state)
			return 0;
		// The kill is a resume with SIGKILL as its signal, and the wake-up acts only on a child in
		// a traced stop.
		return ptrace_resume(child, request, SIGKILL);

	case PTREQ_GETREGSET:
	case PTREQ_SETREGSET: {
		struct iovec kiov;
		struct iovec __user *uiov = (struct iovec __user *)data;

		if (copy_from_user(&kiov, uiov, sizeof(kiov)))
			return -EFAULT;
		ret = ptrace_regset(child, request, (unsigned int)addr, &kiov);
		if (!ret)
			ret = put_user(kiov.iov_len, &uiov->iov_len);
		return ret;
	}
	}
	return ret;
}

// ---- The system call ----

SYSCALL_DEFINE4(ptrace, long, request, long, pid, unsigned long, addr, unsigned long, data)
{
	struct task_struct *child;
	long ret;

	if (request == PTREQ_TRACEME)
		return ptrace_traceme();

	// RCU keeps the task from being freed between the lookup and the moment the reference is
	// taken. The pid is looked up in the caller's own namespace.
	rcu_read_lock();
	child = find_task_by_vpid((pid_t)pid);
	if (child)
		get_task_struct(child);
	rcu_read_unlock();
	if (!child)
		return -ESRCH;

	// These two must go before ptrace_check_attach, which demands that the caller already be the
	// tracer.
	if (request == PTREQ_ATTACH || request == PTREQ_SEIZE) {
		ret = ptrace_attach(child, request, addr, data);
		goto out_put;
	}

	ret = ptrace_check_attach(child, request == PTREQ_KILL || request == PTREQ_INTERRUPT);
	if (ret < 0)
		goto out_put;

	ret = arch_ptrace(child, request, addr, data);
	// After a successful detach the child is no longer the caller's and may be running or
	// released, so its state is left alone. A detach that failed, say with -EIO for a bad signal
	// number, still needs the unfreeze.
	if (ret || request != PTREQ_DETACH)
		ptrace_unfreeze_traced(child);
out_put:
	put_task_struct(child);
	return ret;
}
