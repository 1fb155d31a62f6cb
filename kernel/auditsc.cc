// System-call auditing: the per-task audit context filled at entry and exit.
#include <norvo/kernel.h>
#include <norvo/bug.h>
#include <norvo/sched.h>
#include <norvo/capability.h>
#include <norvo/audit.h>
#include <norvo/errno.h>
#include <asm/atomic.h>

// Reaching one of the audit hooks below means a work flag was set that no code sets without the
// audit core.
extern "C" {
// STAND-IN: the audit code records the call number and its first four arguments in the task's audit context
void __audit_syscall_entry(int, unsigned long, unsigned long, unsigned long, unsigned long)
{
	BUG();
}

// STAND-IN: the audit code records the result and emits the record
void __audit_syscall_exit(int, long)
{
	BUG();
}

// The first session is 1.
static atomic_t session_id = ATOMIC_INIT(0);

// STAND-IN: the audit code also refuses by its loginuid_immutable and only_unset_loginuid features and writes the login record (type 1006) when auditing is on; neither exists without the audit core, so only the privilege rule and the new session remain
int audit_set_loginuid(kuid_t loginuid)
{
	struct task_struct *task = current;
	unsigned int sessionid = ~0u;

	if (uid_valid(task->loginuid) && !capable(CAP_AUDIT_CONTROL))
		return -EPERM;
	if (uid_valid(loginuid))
		sessionid = (unsigned int)atomic_inc_return(&session_id);
	task->sessionid = sessionid;
	task->loginuid = loginuid;
	return 0;
}
}
