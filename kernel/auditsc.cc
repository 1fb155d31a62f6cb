// System-call auditing: the per-task audit context filled at entry and exit, and the login
// identity of tasks.
#include "audit.h"
#include <norvo/kernel.h>
#include <norvo/sched.h>
#include <norvo/cred.h>
#include <norvo/capability.h>
#include <norvo/user_namespace.h>
#include <norvo/pid_namespace.h>
#include <norvo/errno.h>
#include <asm/atomic.h>

extern "C" {
// Entered only with the audit work flag set; no task has a context that sets it yet.
void __audit_syscall_entry(int, unsigned long, unsigned long, unsigned long, unsigned long)
{
}

void __audit_syscall_exit(int, long)
{
}

int auditsc_get_stamp(struct audit_context *, struct timespec *, unsigned int *)
{
	return 0;
}

// The first session is 1.
static atomic_t session_id = ATOMIC_INIT(0);

static int audit_set_loginuid_perm(kuid_t loginuid)
{
	// A task that never logged in may do so once without privilege.
	if (!uid_valid(current->loginuid))
		return 0;
	if (is_audit_feature_set(AUDIT_FEATURE_LOGINUID_IMMUTABLE))
		return -EPERM;
	if (!capable(CAP_AUDIT_CONTROL))
		return -EPERM;
	if (is_audit_feature_set(AUDIT_FEATURE_ONLY_UNSET_LOGINUID) && uid_valid(loginuid))
		return -EPERM;
	return 0;
}

static void audit_log_set_loginuid(kuid_t koldloginuid, kuid_t kloginuid, unsigned int oldsessionid,
				   unsigned int sessionid, int rc)
{
	struct audit_buffer *ab;

	if (!audit_enabled)
		return;
	ab = audit_log_start(NULL, GFP_KERNEL, AUDIT_LOGIN);
	if (!ab)
		return;
	audit_log_format(ab, "pid=%d uid=%u", pid_nr(task_pid(current)),
			 from_kuid(&init_user_ns, current_uid()));
	audit_log_task_context(ab);
	audit_log_format(ab, " old-auid=%u auid=%u old-ses=%u ses=%u res=%d",
			 from_kuid(&init_user_ns, koldloginuid), from_kuid(&init_user_ns, kloginuid),
			 oldsessionid, sessionid, !rc);
	audit_log_end(ab);
}

int audit_set_loginuid(kuid_t loginuid)
{
	struct task_struct *task = current;
	unsigned int oldsessionid = task->sessionid, sessionid = ~0u;
	kuid_t oldloginuid = task->loginuid;
	int rc = audit_set_loginuid_perm(loginuid);

	if (rc)
		goto out;
	if (uid_valid(loginuid))
		sessionid = (unsigned int)atomic_inc_return(&session_id);
	task->sessionid = sessionid;
	task->loginuid = loginuid;
out:
	audit_log_set_loginuid(oldloginuid, loginuid, oldsessionid, sessionid, rc);
	return rc;
}
}
