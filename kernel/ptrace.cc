// Process tracing: who may trace or inspect whom.
#include <norvo/sched.h>
#include <norvo/cred.h>
#include <norvo/capability.h>
#include <norvo/user_namespace.h>
#include <norvo/rcupdate.h>
#include <norvo/security.h>

#define PTRACE_MODE_READ 0x01

// STAND-IN: the tracing code decides whether current may read-trace or attach to task: itself or its thread group always; otherwise same real, effective and saved ids as the caller (or CAP_SYS_PTRACE over the target's namespace), a dumpable target and the security hook; until it exists the dump mode is not consulted
extern "C" bool ptrace_may_access(struct task_struct *task, unsigned int mode)
{
	const struct cred *cred, *tcred;
	bool ok;

	if (task->signal == current->signal)
		return true;
	rcu_read_lock();
	cred = current_cred();
	tcred = __task_cred(task);
	ok = (uid_eq(cred->uid, tcred->euid) && uid_eq(cred->uid, tcred->suid) &&
	      uid_eq(cred->uid, tcred->uid) && gid_eq(cred->gid, tcred->egid) &&
	      gid_eq(cred->gid, tcred->sgid) && gid_eq(cred->gid, tcred->gid)) ||
	     ns_capable(tcred->user_ns, CAP_SYS_PTRACE);
	rcu_read_unlock();
	return ok && security_ptrace_access_check(task, mode) == 0;
}
