// The process-attribute system calls: identities, priorities, ids, process groups and sessions,
// system names, resource limits and usage, times, the system summary, and process control.
//
// Identity changes work on a private copy of the caller's credentials (prepare_creds) that is
// published whole (commit_creds); every id from user space is mapped through the caller's user
// namespace first, and one that has no mapping is refused before anything changes.
#include <norvo/sched.h>
#include <norvo/tty.h>
#include <norvo/sched/signal.h>
#include <norvo/sched/autogroup.h>
#include <norvo/sched/loadavg.h>
#include <norvo/cred.h>
#include <norvo/pid.h>
#include <norvo/pid_namespace.h>
#include <norvo/nsproxy.h>
#include <norvo/utsname.h>
#include <norvo/user_namespace.h>
#include <norvo/capability.h>
#include <norvo/security.h>
#include <norvo/resource.h>
#include <norvo/prctl.h>
#include <norvo/seccomp.h>
#include <norvo/syscalls.h>
#include <norvo/uaccess.h>
#include <norvo/string.h>
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/posix-timers.h>
#include <norvo/jiffies.h>
#include <norvo/kernel_stat.h>
#include <norvo/timekeeping.h>
#include <norvo/mm.h>
#include <norvo/swap.h>
#include <norvo/rwsem.h>
#include <norvo/smp.h>
#include <norvo/fs_struct.h>
#include <norvo/fs.h>
#include <norvo/file.h>
#include <norvo/fdtable.h>
#include <norvo/mount.h>
#include <norvo/stat.h>
#include <norvo/ctype.h>
#include <norvo/personality.h>
#include <norvo/rcupdate.h>
#include <norvo/ktime.h>
#include <norvo/math64.h>
#include <norvo/rculist.h>
#include <norvo/cn_proc.h>

// Serves the calls by which a process reads or changes its own attributes, and some of those of
// other processes. Related calls share a helper that holds the rules, such as do_prlimit for
// limits, set_uts_field for names and get_pgid_or_sid for group and session lookups. Shared state
// has its own lock: tasklist_lock for process relations, task_lock for limit values, uts_sem for
// names, siglock for usage totals. Calls that hold a spinning lock gather their result in a local
// copy and write to user memory only after the release, since that copy may sleep.
#define SI_LOAD_SHIFT 16

// ---- Identities ----

// The new real user: its record is charged, and a user over its process limit is marked so that
// its next exec fails.
static int set_user(struct cred *new_cred)
{
	// The new record is obtained before the old one is released, so a failure leaves
	// new_cred->user as it was and the caller can simply abort.
	struct user_struct *new_user = alloc_uid(new_cred->uid);

	if (!new_user)
		return -EAGAIN;
	// With a limit of 100 and 100 processes counted the flag is set; with 99 it is cleared, so
	// changing to a user with room lifts an earlier mark. root_user is exempt.
	if (atomic_read(&new_user->processes) >= (int)rlimit(RLIMIT_NPROC) &&
	    new_user != &root_user)
		current->flags |= PF_NPROC_EXCEEDED;
	else
		current->flags &= ~PF_NPROC_EXCEEDED;
	free_uid(new_cred->user);
	new_cred->user = new_user;
	return 0;
}

// An argument of -1 leaves that id alone. The permission tests read old rather than new_cred, so a
// call that swaps the real and effective groups is judged by the ids in force before it.
SYSCALL_DEFINE2(setregid, gid_t, rgid, gid_t, egid)
{
	struct user_namespace *ns = current_user_ns();
	const struct cred *old;
	struct cred *new_cred;
	kgid_t krgid = make_kgid(ns, rgid), kegid = make_kgid(ns, egid);
	int retval;

	if ((rgid != (gid_t)-1) && !gid_valid(krgid))
		return -EINVAL;
	if ((egid != (gid_t)-1) && !gid_valid(kegid))
		return -EINVAL;
	new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	old = current_cred();

	retval = -EPERM;
	if (rgid != (gid_t)-1) {
		if (gid_eq(old->gid, krgid) || gid_eq(old->egid, krgid) || ns_capable(ns, CAP_SETGID))
			new_cred->gid = krgid;
		else
			goto error;
	}
	if (egid != (gid_t)-1) {
		if (gid_eq(old->gid, kegid) || gid_eq(old->egid, kegid) || gid_eq(old->sgid, kegid) ||
		    ns_capable(ns, CAP_SETGID))
			new_cred->egid = kegid;
		else
			goto error;
	}
	// The saved id follows the effective one when a real id was given or the effective id leaves
	// the old real id. With gid 100 and egid and sgid 200, setregid(-1, 100) keeps sgid at 200, so
	// the caller can go back to 200 later.
	if (rgid != (gid_t)-1 || (egid != (gid_t)-1 && !gid_eq(kegid, old->gid)))
		new_cred->sgid = new_cred->egid;
	new_cred->fsgid = new_cred->egid;
	return commit_creds(new_cred);

error:
	abort_creds(new_cred);
	return retval;
}

SYSCALL_DEFINE1(setgid, gid_t, gid)
{
	struct user_namespace *ns = current_user_ns();
	const struct cred *old;
	struct cred *new_cred;
	kgid_t kgid;

	// -1 names no group: nothing to change.
	if (gid == (gid_t)-1)
		return 0;
	kgid = make_kgid(ns, gid);
	if (!gid_valid(kgid))
		return -EINVAL;
	new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	old = current_cred();

	// With the capability all four ids change and the old group is given up. Without it only the
	// effective and file-system ids move, and only to the real or saved group, so the way back
	// stays open.
	if (ns_capable(ns, CAP_SETGID)) {
		new_cred->gid = new_cred->egid = new_cred->sgid = new_cred->fsgid = kgid;
	} else if (gid_eq(kgid, old->gid) || gid_eq(kgid, old->sgid)) {
		new_cred->egid = new_cred->fsgid = kgid;
	} else {
		abort_creds(new_cred);
		return -EPERM;
	}
	return commit_creds(new_cred);
}

SYSCALL_DEFINE2(setreuid, uid_t, ruid, uid_t, euid)
{
	struct user_namespace *ns = current_user_ns();
	const struct cred *old;
	struct cred *new_cred;
	kuid_t kruid = make_kuid(ns, ruid), keuid = make_kuid(ns, euid);
	int retval;

	if ((ruid != (uid_t)-1) && !uid_valid(kruid))
		return -EINVAL;
	if ((euid != (uid_t)-1) && !uid_valid(keuid))
		return -EINVAL;
	new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	old = current_cred();

	retval = -EPERM;
	if (ruid != (uid_t)-1) {
		// Storing the id before the test changes nothing visible: new_cred is private until
		// commit_creds, and a refusal drops it.
		new_cred->uid = kruid;
		if (!uid_eq(old->uid, kruid) && !uid_eq(old->euid, kruid) &&
		    !ns_capable(ns, CAP_SETUID))
			goto error;
	}
	if (euid != (uid_t)-1) {
		new_cred->euid = keuid;
		if (!uid_eq(old->uid, keuid) && !uid_eq(old->euid, keuid) &&
		    !uid_eq(old->suid, keuid) && !ns_capable(ns, CAP_SETUID))
			goto error;
	}
	// The user record belongs to the real uid, so it is switched only when that id differs. A call
	// that changes just the effective id keeps the record it has.
	if (!uid_eq(new_cred->uid, old->uid)) {
		retval = set_user(new_cred);
		if (retval < 0)
			goto error;
	}
	// The same rule as in setregid: giving a real id, or an effective id other than the old real
	// one, also moves the saved id.
	if (ruid != (uid_t)-1 || (euid != (uid_t)-1 && !uid_eq(keuid, old->uid)))
		new_cred->suid = new_cred->euid;
	new_cred->fsuid = new_cred->euid;

	// The hook gets the old set and the finished new one, so it must come after the last id is
	// stored. Its refusal drops the whole copy.
	retval = security_task_fix_setuid(new_cred, old, LSM_SETID_RE);
	if (retval < 0)
		goto error;
	return commit_creds(new_cred);

error:
	abort_creds(new_cred);
	return retval;
}

SYSCALL_DEFINE1(setuid, uid_t, uid)
{
	struct user_namespace *ns = current_user_ns();
	const struct cred *old;
	struct cred *new_cred;
	int retval;
	kuid_t kuid;

	// -1 names no user: nothing to change.
	if (uid == (uid_t)-1)
		return 0;
	kuid = make_kuid(ns, uid);
	if (!uid_valid(kuid))
		return -EINVAL;
	new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	old = current_cred();

	retval = -EPERM;
	// With CAP_SETUID the real and saved ids change too. Without it the id must already be the
	// real or saved one: for uid 1000 and suid 0, setuid(0) passes, changes the effective and
	// file-system ids and leaves uid at 1000.
	if (ns_capable(ns, CAP_SETUID)) {
		new_cred->suid = new_cred->uid = kuid;
		if (!uid_eq(kuid, old->uid)) {
			retval = set_user(new_cred);
			if (retval < 0)
				goto error;
		}
	} else if (!uid_eq(kuid, old->uid) && !uid_eq(kuid, new_cred->suid)) {
		goto error;
	}
	new_cred->fsuid = new_cred->euid = kuid;

	retval = security_task_fix_setuid(new_cred, old, LSM_SETID_ID);
	if (retval < 0)
		goto error;
	return commit_creds(new_cred);

error:
	abort_creds(new_cred);
	return retval;
}

SYSCALL_DEFINE3(setresuid, uid_t, ruid, uid_t, euid, uid_t, suid)
{
	struct user_namespace *ns = current_user_ns();
	const struct cred *old;
	struct cred *new_cred;
	int retval;
	kuid_t kruid = make_kuid(ns, ruid), keuid = make_kuid(ns, euid), ksuid = make_kuid(ns, suid);

	if ((ruid != (uid_t)-1) && !uid_valid(kruid))
		return -EINVAL;
	if ((euid != (uid_t)-1) && !uid_valid(keuid))
		return -EINVAL;
	if ((suid != (uid_t)-1) && !uid_valid(ksuid))
		return -EINVAL;
	new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	old = current_cred();

	retval = -EPERM;
	// Without the capability each given id must be one of the three old ids, in any position. With
	// uid 1000, euid 0 and suid 1000, setresuid(0, 1000, -1) passes, while 1001 in any place fails
	// the call.
	if (!ns_capable(ns, CAP_SETUID)) {
		const kuid_t ids[3] = { kruid, keuid, ksuid };
		const uid_t given[3] = { ruid, euid, suid };
		for (int i = 0; i < 3; i++)
			if (given[i] != (uid_t)-1 && !uid_eq(ids[i], old->uid) &&
			    !uid_eq(ids[i], old->euid) && !uid_eq(ids[i], old->suid))
				goto error;
	}
	if (ruid != (uid_t)-1) {
		new_cred->uid = kruid;
		if (!uid_eq(kruid, old->uid)) {
			retval = set_user(new_cred);
			if (retval < 0)
				goto error;
		}
	}
	if (euid != (uid_t)-1)
		new_cred->euid = keuid;
	// Unlike in setreuid, the saved id changes only when it is given.
	if (suid != (uid_t)-1)
		new_cred->suid = ksuid;
	// This happens even when euid is -1, so a successful call also undoes an earlier setfsuid.
	new_cred->fsuid = new_cred->euid;

	retval = security_task_fix_setuid(new_cred, old, LSM_SETID_RES);
	if (retval < 0)
		goto error;
	return commit_creds(new_cred);

error:
	abort_creds(new_cred);
	return retval;
}

SYSCALL_DEFINE3(getresuid, uid_t __user *, ruidp, uid_t __user *, euidp, uid_t __user *, suidp)
{
	const struct cred *cred = current_cred();
	int retval;

	// An id with no mapping in the namespace is reported as the overflow id instead of failing the
	// call. The stores stop at the first fault, so on -EFAULT the earlier pointers may already
	// have been written.
	retval = put_user(from_kuid_munged(cred->user_ns, cred->uid), ruidp);
	if (!retval)
		retval = put_user(from_kuid_munged(cred->user_ns, cred->euid), euidp);
	if (!retval)
		retval = put_user(from_kuid_munged(cred->user_ns, cred->suid), suidp);
	return retval;
}

SYSCALL_DEFINE3(setresgid, gid_t, rgid, gid_t, egid, gid_t, sgid)
{
	struct user_namespace *ns = current_user_ns();
	const struct cred *old;
	struct cred *new_cred;
	kgid_t krgid = make_kgid(ns, rgid), kegid = make_kgid(ns, egid), ksgid = make_kgid(ns, sgid);

	if ((rgid != (gid_t)-1) && !gid_valid(krgid))
		return -EINVAL;
	if ((egid != (gid_t)-1) && !gid_valid(kegid))
		return -EINVAL;
	if ((sgid != (gid_t)-1) && !gid_valid(ksgid))
		return -EINVAL;
	new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	old = current_cred();

	// The setresuid rule for groups: unless CAP_SETGID is held, each given id must be one of the
	// old three. Groups have no record to switch, so there is no counterpart of set_user here.
	if (!ns_capable(ns, CAP_SETGID)) {
		const kgid_t ids[3] = { krgid, kegid, ksgid };
		const gid_t given[3] = { rgid, egid, sgid };
		for (int i = 0; i < 3; i++)
			if (given[i] != (gid_t)-1 && !gid_eq(ids[i], old->gid) &&
			    !gid_eq(ids[i], old->egid) && !gid_eq(ids[i], old->sgid)) {
				abort_creds(new_cred);
				return -EPERM;
			}
	}
	if (rgid != (gid_t)-1)
		new_cred->gid = krgid;
	if (egid != (gid_t)-1)
		new_cred->egid = kegid;
	if (sgid != (gid_t)-1)
		new_cred->sgid = ksgid;
	new_cred->fsgid = new_cred->egid;
	return commit_creds(new_cred);
}

SYSCALL_DEFINE3(getresgid, gid_t __user *, rgidp, gid_t __user *, egidp, gid_t __user *, sgidp)
{
	const struct cred *cred = current_cred();
	int retval;

	retval = put_user(from_kgid_munged(cred->user_ns, cred->gid), rgidp);
	if (!retval)
		retval = put_user(from_kgid_munged(cred->user_ns, cred->egid), egidp);
	if (!retval)
		retval = put_user(from_kgid_munged(cred->user_ns, cred->sgid), sgidp);
	return retval;
}

// Always the old file-system id: a refused or impossible change is not reported otherwise.
SYSCALL_DEFINE1(setfsuid, uid_t, uid)
{
	const struct cred *old = current_cred();
	struct cred *new_cred;
	uid_t old_fsuid = from_kuid_munged(old->user_ns, old->fsuid);
	kuid_t kuid = make_kuid(old->user_ns, uid);

	// An id of -1 never maps, so setfsuid(-1) reads the current file-system id without changing
	// it.
	if (!uid_valid(kuid))
		return old_fsuid;
	new_cred = prepare_creds();
	if (!new_cred)
		return old_fsuid;

	if (uid_eq(kuid, old->uid) || uid_eq(kuid, old->euid) || uid_eq(kuid, old->suid) ||
	    uid_eq(kuid, old->fsuid) || ns_capable(old->user_ns, CAP_SETUID)) {
		// Setting the id already in force needs no commit, and the unused copy is dropped below.
		if (!uid_eq(kuid, old->fsuid)) {
			new_cred->fsuid = kuid;
			if (security_task_fix_setuid(new_cred, old, LSM_SETID_FS) == 0) {
				// commit_creds takes over new_cred, so the function must return here; falling
				// through to abort_creds would release it a second time.
				commit_creds(new_cred);
				return old_fsuid;
			}
		}
	}
	abort_creds(new_cred);
	return old_fsuid;
}

SYSCALL_DEFINE1(setfsgid, gid_t, gid)
{
	const struct cred *old = current_cred();
	struct cred *new_cred;
	gid_t old_fsgid = from_kgid_munged(old->user_ns, old->fsgid);
	kgid_t kgid = make_kgid(old->user_ns, gid);

	if (!gid_valid(kgid))
		return old_fsgid;
	new_cred = prepare_creds();
	if (!new_cred)
		return old_fsgid;

	// The current file-system group is accepted too, but it changes nothing. Here the permission
	// test alone decides; no security hook follows it.
	if (gid_eq(kgid, old->gid) || gid_eq(kgid, old->egid) || gid_eq(kgid, old->sgid) ||
	    gid_eq(kgid, old->fsgid) || ns_capable(old->user_ns, CAP_SETGID)) {
		if (!gid_eq(kgid, old->fsgid)) {
			new_cred->fsgid = kgid;
			commit_creds(new_cred);
			return old_fsgid;
		}
	}
	abort_creds(new_cred);
	return old_fsgid;
}

SYSCALL_DEFINE0(getuid)
{
	return from_kuid_munged(current_user_ns(), current_uid());
}

SYSCALL_DEFINE0(geteuid)
{
	return from_kuid_munged(current_user_ns(), current_euid());
}

SYSCALL_DEFINE0(getgid)
{
	return from_kgid_munged(current_user_ns(), current_gid());
}

SYSCALL_DEFINE0(getegid)
{
	return from_kgid_munged(current_user_ns(), current_egid());
}

// ---- Process ids, groups and sessions ----

SYSCALL_DEFINE0(getpid)
{
	// Every thread of a process gets the same number here, while gettid gives the thread's own.
	// The two are equal in the group leader.
	return task_tgid_vnr(current);
}

SYSCALL_DEFINE0(gettid)
{
	return task_pid_vnr(current);
}

// getppid for a caller in a nested pid namespace: the parent's number at the level of the
// caller's namespace, or 0 when the parent lies outside it or its pid is already gone.
static noinline pid_t getppid_nested(struct task_struct *tsk, struct pid *self)
{
	unsigned int level = self->level;
	struct pid *parent = READ_ONCE(READ_ONCE(READ_ONCE(tsk->real_parent)->group_leader)
					       ->pids[PIDTYPE_PID].pid);

	// A pid has one number for each namespace level from 0 to its own. For a caller at level 2,
	// numbers[2] exists only if the parent is at level 2 or deeper, so the level is tested first;
	// comparing ns then rules out another namespace of the same depth.
	if (parent && parent->level >= level &&
	    parent->numbers[level].ns == self->numbers[level].ns)
		return parent->numbers[level].nr;
	return 0;
}

// The parent's process id as the caller's pid namespace numbers it. A caller in the initial
// namespace (level 0) sees every process by its global number, which the parent carries as its
// tgid. The parent stays valid under RCU even when it is reaped meanwhile.
SYSCALL_DEFINE0(getppid)
{
	struct task_struct *tsk = current;
	struct pid *self = task_pid(tsk);
	pid_t nr;

	rcu_read_lock();
	if (likely(!self->level))
		nr = READ_ONCE(READ_ONCE(tsk->real_parent)->tgid);
	else
		nr = getppid_nested(tsk, self);
	rcu_read_unlock();
	return nr;
}

SYSCALL_DEFINE2(setpgid, pid_t, pid, pid_t, pgid)
{
	struct task_struct *p;
	struct task_struct *group_leader = current->group_leader;
	struct pid *pgrp;
	int err;

	// The defaults build on each other: setpgid(0, 0) fills in the caller's process and then the
	// same number as the group, which puts the process in a group of its own.
	if (!pid)
		pid = task_pid_vnr(group_leader);
	if (!pgid)
		pgid = pid;
	if (pgid < 0)
		return -EINVAL;
	rcu_read_lock();
	// Held for writing from the lookup to change_pid, so that the parent, session and group tested
	// below are still true when the group changes. err is set before each test, so a jump to out
	// returns the reason for that test.
	write_lock_irq(&tasklist_lock);

	err = -ESRCH;
	p = find_task_by_vpid(pid);
	if (!p)
		goto out;
	err = -EINVAL;
	if (!thread_group_leader(p))
		goto out;

	// A child can be moved only while it is in the caller's session and has not yet called exec;
	// fork sets PF_FORKNOEXEC and exec clears it. Any other target must be the caller's own
	// process.
	if (same_thread_group(p->real_parent, group_leader)) {
		err = -EPERM;
		if (task_session(p) != task_session(group_leader))
			goto out;
		err = -EACCES;
		if (!(p->flags & PF_FORKNOEXEC))
			goto out;
	} else {
		err = -ESRCH;
		if (p != group_leader)
			goto out;
	}

	err = -EPERM;
	// A session leader's group has the session's number, so the leader has to stay in it.
	if (p->signal->leader)
		goto out;

	pgrp = task_pid(p);
	// A pgid equal to pid names p's own group and needs no lookup. Any other group must already
	// have a member, and that member must be in the caller's session, so a group can be neither
	// invented nor joined across sessions.
	if (pgid != pid) {
		struct task_struct *g;

		pgrp = find_vpid(pgid);
		g = pid_task(pgrp, PIDTYPE_PGID);
		if (!g || task_session(g) != task_session(group_leader))
			goto out;
	}

	err = security_task_setpgid(p, pgid);
	if (err)
		goto out;

	if (task_pgrp(p) != pgrp)
		change_pid(p, PIDTYPE_PGID, pgrp);
	err = 0;
out:
	write_unlock_irq(&tasklist_lock);
	rcu_read_unlock();
	return err;
}

// The group (or session) id of `pid` (0: the caller) in the caller's namespace.
static long get_pgid_or_sid(pid_t pid, enum pid_type type)
{
	struct task_struct *p;
	struct pid *grp;
	int retval;

	rcu_read_lock();
	// Asking with 0 skips the security hook; asking by number goes through it, even for the
	// caller's own number.
	if (!pid) {
		grp = type == PIDTYPE_PGID ? task_pgrp(current) : task_session(current);
	} else {
		retval = -ESRCH;
		p = find_task_by_vpid(pid);
		if (!p)
			goto out;
		grp = type == PIDTYPE_PGID ? task_pgrp(p) : task_session(p);
		if (!grp)
			goto out;
		retval = type == PIDTYPE_PGID ? security_task_getpgid(p) : security_task_getsid(p);
		if (retval)
			goto out;
	}
	retval = pid_vnr(grp);
out:
	rcu_read_unlock();
	return retval;
}

SYSCALL_DEFINE1(getpgid, pid_t, pid)
{
	return get_pgid_or_sid(pid, PIDTYPE_PGID);
}

SYSCALL_DEFINE0(getpgrp)
{
	return get_pgid_or_sid(0, PIDTYPE_PGID);
}

SYSCALL_DEFINE1(getsid, pid_t, pid)
{
	return get_pgid_or_sid(pid, PIDTYPE_SID);
}

static void set_special_pids(struct pid *pid)
{
	// The links are changed on the group leader, whichever thread made the call. The caller must
	// hold tasklist_lock for writing.
	struct task_struct *curr = current->group_leader;

	if (task_session(curr) != pid)
		change_pid(curr, PIDTYPE_SID, pid);
	if (task_pgrp(curr) != pid)
		change_pid(curr, PIDTYPE_PGID, pid);
}

SYSCALL_DEFINE0(setsid)
{
	struct task_struct *group_leader = current->group_leader;
	struct pid *sid = task_pid(group_leader);
	pid_t session = pid_vnr(sid);
	long err = -EPERM;

	write_lock_irq(&tasklist_lock);
	// A process that already leads a session cannot start another. setpgid tests the same leader
	// mark, so success here also fixes the process in its new group.
	if (group_leader->signal->leader)
		goto out;
	// A process group of this number would end up in two sessions.
	if (pid_task(sid, PIDTYPE_PGID))
		goto out;
	group_leader->signal->leader = 1;
	set_special_pids(sid);
	err = session;
out:
	write_unlock_irq(&tasklist_lock);
	// On success err is the new session number, which is positive; on refusal it is -EPERM. The
	// terminal is dropped and the event reported only after the lock is released.
	if (err > 0) {
		proc_clear_tty(group_leader);
		sched_autogroup_create_attach(current);
		proc_sid_connector(current);
	}
	return err;
}

// ---- Priorities ----

static bool set_one_prio_perm(struct task_struct *p)
{
	const struct cred *cred = current_cred(), *pcred = __task_cred(p);

	// The caller's effective uid is what counts; its real uid gives no right. The capability is
	// looked up in the target's user namespace, not the caller's.
	if (uid_eq(pcred->uid, cred->euid) || uid_eq(pcred->euid, cred->euid))
		return true;
	return ns_capable(pcred->user_ns, CAP_SYS_NICE);
}

// Takes the running result of a loop over targets and returns the new one. The first success turns
// -ESRCH into 0, and a later success keeps an earlier failure: for allowed, refused, allowed the
// result goes 0, -EPERM, -EPERM, although both allowed targets are changed.
static int set_one_prio(struct task_struct *p, int niceval, int error)
{
	int no_nice;

	if (!set_one_prio_perm(p))
		return -EPERM;
	// Only a lower nice value, which means a higher priority, needs can_nice. Raising the value is
	// open to whoever passed the test above.
	if (niceval < task_nice(p) && !can_nice(p, niceval))
		return -EACCES;
	no_nice = security_task_setnice(p, niceval);
	if (no_nice)
		return no_nice;
	if (error == -ESRCH)
		error = 0;
	set_user_nice(p, niceval);
	return error;
}

// Each thread on the system whose real user is `uid` (caller holds tasklist_lock).
#define for_each_user_thread(g, p, uid)                                                     \
	for (g = &init_task; (g = next_task(g)) != &init_task;)                                   \
		for (p = g; p; p = (next_thread(p) == g ? NULL : next_thread(p)))                  \
			if (uid_eq(task_uid(p), uid))

SYSCALL_DEFINE3(setpriority, int, which, int, who, int, niceval)
{
	struct task_struct *g, *p;
	struct user_struct *user;
	const struct cred *cred = current_cred();
	int error = -EINVAL;
	struct pid *pgrp;
	kuid_t uid;

	// The cast turns a negative value into a very large one, so a single comparison rejects both
	// ends.
	if ((unsigned int)which > PRIO_USER)
		goto out;
	error = -ESRCH;
	// Values out of range are cut instead of refused: 100 becomes MAX_NICE.
	niceval = clamp(niceval, MIN_NICE, MAX_NICE);

	rcu_read_lock();
	read_lock(&tasklist_lock);
	switch (which) {
	case PRIO_PROCESS:
		p = who ? find_task_by_vpid(who) : current;
		if (p)
			error = set_one_prio(p, niceval, error);
		break;
	case PRIO_PGRP:
		pgrp = who ? find_vpid(who) : task_pgrp(current);
		do_each_pid_thread(pgrp, PIDTYPE_PGID, p) {
			error = set_one_prio(p, niceval, error);
		} while_each_pid_thread(pgrp, PIDTYPE_PGID, p);
		break;
	case PRIO_USER:
		uid = make_kuid(cred->user_ns, (uid_t)who);
		user = cred->user;
		if (!who) {
			uid = cred->uid;
		} else if (!uid_eq(uid, cred->uid)) {
			// find_user takes a reference, which free_uid drops below under the same condition.
			// The caller's own record is only borrowed, so it must not be released.
			user = find_user(uid);
			if (!user)
				goto out_unlock;
		}
		for_each_user_thread(g, p, uid)
			error = set_one_prio(p, niceval, error);
		if (!uid_eq(uid, cred->uid))
			free_uid(user);
		break;
	}
out_unlock:
	read_unlock(&tasklist_lock);
	rcu_read_unlock();
out:
	return error;
}

// The largest 20 - nice over the targets, so that the result is never negative.
SYSCALL_DEFINE2(getpriority, int, which, int, who)
{
	struct task_struct *g, *p;
	struct user_struct *user;
	const struct cred *cred = current_cred();
	// Serves as the running maximum. Results go from 1 for nice 19 to 40 for nice -20, so the
	// first target replaces -ESRCH, and a search without a match returns it.
	long niceval, retval = -ESRCH;
	struct pid *pgrp;
	kuid_t uid;

	if ((unsigned int)which > PRIO_USER)
		return -EINVAL;

	rcu_read_lock();
	read_lock(&tasklist_lock);
	switch (which) {
	case PRIO_PROCESS:
		p = who ? find_task_by_vpid(who) : current;
		if (p) {
			niceval = 20 - task_nice(p);
			if (niceval > retval)
				retval = niceval;
		}
		break;
	case PRIO_PGRP:
		pgrp = who ? find_vpid(who) : task_pgrp(current);
		do_each_pid_thread(pgrp, PIDTYPE_PGID, p) {
			niceval = 20 - task_nice(p);
			if (niceval > retval)
				retval = niceval;
		} while_each_pid_thread(pgrp, PIDTYPE_PGID, p);
		break;
	case PRIO_USER:
		uid = make_kuid(cred->user_ns, (uid_t)who);
		user = cred->user;
		if (!who) {
			uid = cred->uid;
		} else if (!uid_eq(uid, cred->uid)) {
			user = find_user(uid);
			if (!user)
				goto out_unlock;
		}
		for_each_user_thread(g, p, uid) {
			niceval = 20 - task_nice(p);
			if (niceval > retval)
				retval = niceval;
		}
		// Must repeat the condition under which find_user was called, or a reference would be lost
		// or dropped without having been taken.
		if (!uid_eq(uid, cred->uid))
			free_uid(user);
		break;
	}
out_unlock:
	read_unlock(&tasklist_lock);
	rcu_read_unlock();
	return retval;
}

// ---- System names ----

// Under personality UNAME26 the release is reported in the 2.6 series: the version numbers are
// replaced, the suffix kept.
static int override_release(char __user *release, size_t len)
{
	int ret = 0;

	if (current->personality & UNAME26) {
		const char *rest = NORVO_RELEASE;
		char buf[65] = {};
		int ndots = 0;
		unsigned v;
		size_t copy;

		while (*rest) {
			if (*rest == '.' && ++ndots >= 3)
				break;
			if (!isdigit(*rest) && *rest != '.')
				break;
			rest++;
		}
		v = 61;
		// The size is held to the smaller of the user field and buf. scnprintf returns the
		// characters it really stored, at most one less than that size, so copy + 1 takes in the
		// terminator and stays within both.
		copy = clamp_t(size_t, len, 1, sizeof(buf));
		copy = (size_t)scnprintf(buf, copy, "2.6.%u%s", v, rest);
		ret = (int)copy_to_user(release, buf, copy + 1);
	}
	return ret;
}

SYSCALL_DEFINE1(newuname, struct new_utsname __user *, name)
{
	int errno = 0;

	down_read(&uts_sem);
	if (copy_to_user(name, utsname(), sizeof(*name)))
		errno = -EFAULT;
	up_read(&uts_sem);
	// The true release has already been copied, so the override replaces it in user memory. It
	// reads nothing that uts_sem protects and can run after the release.
	if (!errno && override_release(name->release, sizeof(name->release)))
		errno = -EFAULT;
	return errno;
}

SYSCALL_DEFINE1(uname, struct old_utsname __user *, name)
{
	int error = 0;

	if (!name)
		return -EFAULT;
	down_read(&uts_sem);
	// The shorter size is enough only because old_utsname is laid out like the beginning of
	// new_utsname. That match must be kept if either structure changes.
	if (copy_to_user(name, utsname(), sizeof(*name)))
		error = -EFAULT;
	up_read(&uts_sem);
	if (!error && override_release(name->release, sizeof(name->release)))
		error = -EFAULT;
	return error;
}

SYSCALL_DEFINE1(olduname, struct oldold_utsname __user *, name)
{
	int error;

	if (!name)
		return -EFAULT;
	// One check of the whole structure covers the __copy_to_user calls below, which do no check of
	// their own.
	if (!access_ok(VERIFY_WRITE, name, sizeof(struct oldold_utsname)))
		return -EFAULT;

	down_read(&uts_sem);
	const struct new_utsname *u = utsname();
	const char *fields[5] = { u->sysname, u->nodename, u->release, u->version, u->machine };
	char __user *dst[5] = { name->sysname, name->nodename, name->release, name->version,
				name->machine };
	error = 0;
	// Each name is cut to __OLD_UTS_LEN bytes and gets its own terminator, because a longer
	// current name would fill the old field to the end. The first fault ends the loop.
	for (int i = 0; i < 5 && !error; i++) {
		error = (int)__copy_to_user(dst[i], fields[i], __OLD_UTS_LEN);
		if (!error)
			error = put_user((char)0, dst[i] + __OLD_UTS_LEN);
	}
	up_read(&uts_sem);

	if (!error && override_release(name->release, sizeof(name->release)))
		error = 1;
	return error ? -EFAULT : 0;
}

static long set_uts_field(char *field, const char __user *name, int len)
{
	char tmp[__NEW_UTS_LEN];
	long errno;

	if (!ns_capable(current->nsproxy->uts_ns->user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	// The cast also rejects negative lengths. The longest name allowed still leaves one byte of
	// the field for the terminator.
	if ((unsigned int)len > __NEW_UTS_LEN)
		return -EINVAL;
	down_write(&uts_sem);
	errno = -EFAULT;
	// The name goes through tmp so that a fault part way leaves the old name whole.
	if (!copy_from_user(tmp, name, (unsigned long)len)) {
		memcpy(field, tmp, (size_t)len);
		// Clears the rest of the field as well as ending the name: writing "ab" over "server" must
		// not leave "rver" behind. The count includes the extra byte, so even the longest name is
		// terminated.
		memset(field + len, 0, __NEW_UTS_LEN + 1 - (size_t)len);
		errno = 0;
	}
	up_write(&uts_sem);
	return errno;
}

SYSCALL_DEFINE2(sethostname, char __user *, name, int, len)
{
	long err = set_uts_field(utsname()->nodename, name, len);

	if (!err)
		uts_proc_notify(UTS_PROC_HOSTNAME);
	return err;
}

SYSCALL_DEFINE2(setdomainname, char __user *, name, int, len)
{
	long err = set_uts_field(utsname()->domainname, name, len);

	if (!err)
		uts_proc_notify(UTS_PROC_DOMAINNAME);
	return err;
}

// Built without a number on this architecture: the C library reads the name through uname.
SYSCALL_DEFINE2(gethostname, char __user *, name, int, len)
{
	int i;
	long errno;
	char tmp[__NEW_UTS_LEN + 1];

	if (len < 0)
		return -EINVAL;
	down_read(&uts_sem);
	// The count includes the terminator. For the name "node" it is 5; with len 3 the caller gets
	// "nod", no terminator and no error.
	i = (int)strlen(utsname()->nodename) + 1;
	if (i > len)
		i = len;
	// Copied aside so that the write to user memory, which may fault, happens without uts_sem.
	memcpy(tmp, utsname()->nodename, (size_t)i);
	up_read(&uts_sem);
	errno = copy_to_user(name, tmp, (unsigned long)i) ? -EFAULT : 0;
	return errno;
}

// ---- Resource limits ----

int do_prlimit(struct task_struct *tsk, unsigned int resource, struct rlimit *new_rlim,
	       struct rlimit *old_rlim)
{
	// Either pointer may be null: without new_rlim the call only reads, without old_rlim it only
	// sets. new_rlim may be modified, so it must point to the caller's own copy.
	struct rlimit *rlim;
	int retval = 0;

	if (resource >= RLIM_NLIMITS)
		return -EINVAL;
	if (new_rlim) {
		if (new_rlim->rlim_cur > new_rlim->rlim_max)
			return -EINVAL;
		// No capability lifts this ceiling, since it is tested before any privilege is looked at.
		if (resource == RLIMIT_NOFILE && new_rlim->rlim_max > sysctl_nr_open)
			return -EPERM;
	}

	read_lock(&tasklist_lock);
	// A task without sighand has already been taken apart, and its signal structure must not be
	// used. tasklist_lock keeps both in place for the rest of the function.
	if (!tsk->sighand) {
		retval = -ESRCH;
		goto out;
	}
	rlim = tsk->signal->rlim + resource;
	task_lock(tsk->group_leader);
	if (new_rlim) {
		// Lowering the hard limit is free; raising it needs the capability. The soft limit needs
		// no test here, because it was already compared with the new hard limit.
		if (new_rlim->rlim_max > rlim->rlim_max && !capable(CAP_SYS_RESOURCE))
			retval = -EPERM;
		if (!retval)
			retval = security_task_setrlimit(tsk->group_leader, resource, new_rlim);
		// 0 means "never set" to the CPU-time code.
		if (resource == RLIMIT_CPU && new_rlim->rlim_cur == 0)
			new_rlim->rlim_cur = 1;
	}
	if (!retval) {
		// The old value is read in the same lock hold that writes the new one, so the caller gets
		// exactly the limits it replaced.
		if (old_rlim)
			*old_rlim = *rlim;
		if (new_rlim)
			*rlim = *new_rlim;
	}
	task_unlock(tsk->group_leader);

	// The process CPU timer is armed from the soft limit, in ticks formed without overflow.
	if (!retval && new_rlim && resource == RLIMIT_CPU && new_rlim->rlim_cur != RLIM_INFINITY)
		update_rlimit_cpu(tsk, new_rlim->rlim_cur);
out:
	read_unlock(&tasklist_lock);
	return retval;
}

SYSCALL_DEFINE2(getrlimit, unsigned int, resource, struct rlimit __user *, rlim)
{
	struct rlimit value;
	int ret;

	ret = do_prlimit(current, resource, NULL, &value);
	if (!ret)
		ret = copy_to_user(rlim, &value, sizeof(*rlim)) ? -EFAULT : 0;
	return ret;
}

// The old interface reports limits as signed values: anything above the largest is clamped.
SYSCALL_DEFINE2(old_getrlimit, unsigned int, resource, struct rlimit __user *, rlim)
{
	struct rlimit x;

	if (resource >= RLIM_NLIMITS)
		return -EINVAL;
	task_lock(current->group_leader);
	x = current->signal->rlim[resource];
	task_unlock(current->group_leader);
	if (x.rlim_cur > 0x7FFFFFFF)
		x.rlim_cur = 0x7FFFFFFF;
	if (x.rlim_max > 0x7FFFFFFF)
		x.rlim_max = 0x7FFFFFFF;
	return copy_to_user(rlim, &x, sizeof(x)) ? -EFAULT : 0;
}

SYSCALL_DEFINE2(setrlimit, unsigned int, resource, struct rlimit __user *, rlim)
{
	struct rlimit new_rlim;

	if (copy_from_user(&new_rlim, rlim, sizeof(*rlim)))
		return -EFAULT;
	return do_prlimit(current, resource, &new_rlim, NULL);
}

static void rlim_to_rlim64(const struct rlimit *rlim, struct rlimit64 *rlim64)
{
	// Infinity is translated by meaning: a 32-bit all-ones value copied as it is would look like a
	// finite limit of 4294967295 in the 64-bit form.
	rlim64->rlim_cur = rlim->rlim_cur == RLIM_INFINITY ? RLIM64_INFINITY : rlim->rlim_cur;
	rlim64->rlim_max = rlim->rlim_max == RLIM_INFINITY ? RLIM64_INFINITY : rlim->rlim_max;
}

static void rlim64_to_rlim(const struct rlimit64 *rlim64, struct rlimit *rlim)
{
	// Values too large for unsigned long become infinity instead of being cut. With a 32-bit long,
	// 0x100000000 would otherwise turn into a limit of 0.
	rlim->rlim_cur = rlim64->rlim_cur >= RLIM_INFINITY ? RLIM_INFINITY
							  : (unsigned long)rlim64->rlim_cur;
	rlim->rlim_max = rlim64->rlim_max >= RLIM_INFINITY ? RLIM_INFINITY
							  : (unsigned long)rlim64->rlim_max;
}

// Another process's limits: only by one that is every one of its users and groups, or that holds
// CAP_SYS_RESOURCE over it.
static int check_prlimit_permission(struct task_struct *task)
{
	const struct cred *cred = current_cred(), *tcred;

	if (current == task)
		return 0;
	tcred = __task_cred(task);
	// The caller's real ids are compared with the target's real, effective and saved ids. One that
	// differs in any position, as after running a set-user-ID program, sends the decision to the
	// capability test.
	if (uid_eq(cred->uid, tcred->euid) && uid_eq(cred->uid, tcred->suid) &&
	    uid_eq(cred->uid, tcred->uid) && gid_eq(cred->gid, tcred->egid) &&
	    gid_eq(cred->gid, tcred->sgid) && gid_eq(cred->gid, tcred->gid))
		return 0;
	if (ns_capable(tcred->user_ns, CAP_SYS_RESOURCE))
		return 0;
	return -EPERM;
}

SYSCALL_DEFINE4(prlimit64, pid_t, pid, unsigned int, resource,
		const struct rlimit64 __user *, new_rlim, struct rlimit64 __user *, old_rlim)
{
	struct rlimit64 old64, new64;
	struct rlimit old, new_value;
	struct task_struct *tsk;
	int ret;

	if (new_rlim) {
		if (copy_from_user(&new64, new_rlim, sizeof(new64)))
			return -EFAULT;
		// User memory is read before rcu_read_lock, because the copy may sleep and an RCU reader
		// must not.
		rlim64_to_rlim(&new64, &new_value);
	}

	rcu_read_lock();
	tsk = pid ? find_task_by_vpid(pid) : current;
	if (!tsk) {
		rcu_read_unlock();
		return -ESRCH;
	}
	ret = check_prlimit_permission(tsk);
	if (ret) {
		rcu_read_unlock();
		return ret;
	}
	// Keeps the task from being freed once the RCU section ends; do_prlimit and the copy to user
	// space both run after it. put_task_struct below drops the reference.
	get_task_struct(tsk);
	rcu_read_unlock();

	ret = do_prlimit(tsk, resource, new_rlim ? &new_value : NULL, old_rlim ? &old : NULL);
	if (!ret && old_rlim) {
		rlim_to_rlim64(&old, &old64);
		if (copy_to_user(old_rlim, &old64, sizeof(old64)))
			ret = -EFAULT;
	}
	put_task_struct(tsk);
	return ret;
}

// ---- Usage and times ----

static void task_times(struct task_struct *t, cputime_t *ut, cputime_t *st)
{
	task_cputime_adjusted(t, ut, st);
}

// The group's time: its dead threads' totals and each live thread's own.
static void thread_group_times(struct task_struct *p, cputime_t *ut, cputime_t *st)
{
	struct signal_struct *sig = p->signal;
	struct task_struct *t = p;
	// The caller holds siglock, so that a thread exiting meanwhile is not counted both in these
	// totals and in the walk, or in neither. With 5 from dead threads and live threads at 3 and 2,
	// the result is 10.
	cputime_t u = sig->utime, s = sig->stime;

	do {
		cputime_t tu, ts;
		task_times(t, &tu, &ts);
		u += tu;
		s += ts;
	} while_each_thread(p, t);
	*ut = u;
	*st = s;
}

static void accumulate_thread_rusage(struct task_struct *t, struct rusage *r)
{
	r->ru_nvcsw += (long)t->nvcsw;
	r->ru_nivcsw += (long)t->nivcsw;
	r->ru_minflt += (long)t->min_flt;
	r->ru_majflt += (long)t->maj_flt;
}

void getrusage(struct task_struct *p, int who, struct rusage *r)
{
	struct task_struct *t;
	unsigned long flags;
	cputime_t tgutime, tgstime, utime, stime;
	unsigned long maxrss = 0;

	memset(r, 0, sizeof(*r));
	utime = stime = 0;

	// One thread's own counters are read without siglock. The times come from current and the
	// counters from p, so a caller asking for this must pass current, as the system call does.
	if (who == RUSAGE_THREAD) {
		task_times(current, &utime, &stime);
		accumulate_thread_rusage(p, r);
		maxrss = p->signal->maxrss;
		goto out;
	}

	// A process already taken apart has no usage left to read, and the caller gets the zeroed
	// record.
	if (!p->sighand)
		return;
	spin_lock_irqsave(&p->sighand->siglock, flags);
	switch (who) {
	// Only callers inside the kernel can ask for RUSAGE_BOTH, as the system call refuses it. It
	// starts from the children's totals and falls through to add the process's own, which is why
	// the next case adds instead of assigning.
	case RUSAGE_BOTH:
	case RUSAGE_CHILDREN:
		utime = p->signal->cutime;
		stime = p->signal->cstime;
		r->ru_nvcsw = (long)p->signal->cnvcsw;
		r->ru_nivcsw = (long)p->signal->cnivcsw;
		r->ru_minflt = (long)p->signal->cmin_flt;
		r->ru_majflt = (long)p->signal->cmaj_flt;
		r->ru_inblock = (long)p->signal->cinblock;
		r->ru_oublock = (long)p->signal->coublock;
		maxrss = p->signal->cmaxrss;
		if (who == RUSAGE_CHILDREN)
			break;
		// fall through
	case RUSAGE_SELF:
		thread_group_times(p, &tgutime, &tgstime);
		utime += tgutime;
		stime += tgstime;
		r->ru_nvcsw += (long)p->signal->nvcsw;
		r->ru_nivcsw += (long)p->signal->nivcsw;
		r->ru_minflt += (long)p->signal->min_flt;
		r->ru_majflt += (long)p->signal->maj_flt;
		r->ru_inblock += (long)p->signal->inblock;
		r->ru_oublock += (long)p->signal->oublock;
		// Peak memory is not a sum: the larger mark wins, so 300 pages for the children and 200
		// for the process give 300.
		if (maxrss < p->signal->maxrss)
			maxrss = p->signal->maxrss;
		t = p;
		do {
			accumulate_thread_rusage(t, r);
		} while_each_thread(p, t);
		break;
	default:
		BUG();
	}
	spin_unlock_irqrestore(&p->sighand->siglock, flags);

out:
	// The group's mark is only raised when an address space is left (exec, exit); the one in
	// use counts as well. A child's is not this process's.
	if (who != RUSAGE_CHILDREN) {
		struct mm_struct *mm = get_task_mm(p);

		if (mm) {
			setmax_mm_hiwater_rss(&maxrss, mm);
			mmput(mm);
		}
	}
	jiffies_to_timeval(cputime_to_jiffies(utime), &r->ru_utime);
	jiffies_to_timeval(cputime_to_jiffies(stime), &r->ru_stime);
	// The mark is counted in pages and reported in kilobytes: 100 pages of 4096 bytes become 400.
	r->ru_maxrss = (long)(maxrss * (PAGE_SIZE / 1024));
}

SYSCALL_DEFINE2(getrusage, int, who, struct rusage __user *, ru)
{
	struct rusage r;

	if (who != RUSAGE_SELF && who != RUSAGE_CHILDREN && who != RUSAGE_THREAD)
		return -EINVAL;
	getrusage(current, who, &r);
	return copy_to_user(ru, &r, sizeof(r)) ? -EFAULT : 0;
}

struct tms {
	long tms_utime;
	long tms_stime;
	long tms_cutime;
	long tms_cstime;
};
// User space reads these bytes directly as four 4-byte values, so a build where long has another
// size must fail here.
static_assert(sizeof(struct tms) == 16);

SYSCALL_DEFINE1(times, struct tms __user *, tbuf)
{
	// A null pointer is allowed and asks only for the return value, the clock tick count.
	if (tbuf) {
		struct tms tmp;
		cputime_t tgutime, tgstime, cutime, cstime;

		// One lock hold covers the process's own times and its children's, so the four values
		// belong to the same moment. They are converted after the release.
		spin_lock_irq(&current->sighand->siglock);
		thread_group_times(current, &tgutime, &tgstime);
		cutime = current->signal->cutime;
		cstime = current->signal->cstime;
		spin_unlock_irq(&current->sighand->siglock);
		tmp.tms_utime = jiffies_to_clock_t(cputime_to_jiffies(tgutime));
		tmp.tms_stime = jiffies_to_clock_t(cputime_to_jiffies(tgstime));
		tmp.tms_cutime = jiffies_to_clock_t(cputime_to_jiffies(cutime));
		tmp.tms_cstime = jiffies_to_clock_t(cputime_to_jiffies(cstime));
		if (copy_to_user(tbuf, &tmp, sizeof(struct tms)))
			return -EFAULT;
	}
	return (long)jiffies_64_to_clock_t(get_jiffies_64());
}

// Shared with CLONE_FS siblings, which may swap it at the same time: one exchange, so that each
// caller gets back the value it replaced.
SYSCALL_DEFINE1(umask, int, mask)
{
	return xchg(&current->fs->umask, mask & S_IRWXUGO);
}

SYSCALL_DEFINE3(getcpu, unsigned __user *, cpup, unsigned __user *, nodep, void __user *, unused)
{
	int err = 0;
	// Only a snapshot: nothing pins the caller, which may move to another CPU before it looks at
	// the number.
	unsigned int cpu = raw_smp_processor_id();

	(void)unused;
	if (cpup)
		err |= put_user(cpu, cpup);
	// The node is always reported as 0.
	if (nodep)
		err |= put_user(0U, nodep);
	return err ? -EFAULT : 0;
}

// ---- System summary ----

static int do_sysinfo(struct sysinfo *info)
{
	unsigned long mem_total, sav_total;
	unsigned int mem_unit, bitcount;
	s64 boot_ns = ktime_to_ns(ktime_get_boottime());

	memset(info, 0, sizeof(struct sysinfo));
	// Whole seconds, rounded up: a running system has been up for at least the part begun.
	info->uptime = (long)div_s64(boot_ns + NSEC_PER_SEC - 1, NSEC_PER_SEC);

	// Load averages are fixed-point numbers with FSHIFT fraction bits, and user space expects 16.
	// With FSHIFT 11 a load of 1.00 is stored as 2048 and reported as 65536.
	info->loads[0] = avenrun[0] << (SI_LOAD_SHIFT - FSHIFT);
	info->loads[1] = avenrun[1] << (SI_LOAD_SHIFT - FSHIFT);
	info->loads[2] = avenrun[2] << (SI_LOAD_SHIFT - FSHIFT);
	info->procs = (unsigned short)nr_threads;

	si_meminfo(info);
	si_swapinfo(info);

	// Totals that overflow 32 bits in bytes are reported in units of mem_unit instead.
	mem_total = info->totalram + info->totalswap;
	// An unsigned sum that wrapped is smaller than its parts. The fields then stay in units of
	// mem_unit.
	if (mem_total < info->totalram || mem_total < info->totalswap)
		goto out;
	bitcount = 0;
	mem_unit = info->mem_unit;
	// Tries the conversion on the total alone, doubling it once for each halving of the unit. With
	// a unit of 4096 and a 32-bit long, 2^19 pages become 2^31 bytes and pass; 2^20 pages wrap at
	// the twelfth doubling, and the page unit is kept.
	while (mem_unit > 1) {
		bitcount++;
		mem_unit >>= 1;
		sav_total = mem_total;
		mem_total <<= 1;
		if (mem_total < sav_total)
			goto out;
	}
	// Reached only when the total fits in bytes, so none of the fields it covers can overflow.
	// Unit and values must change together, or the caller would scale them wrongly.
	info->mem_unit = 1;
	info->totalram <<= bitcount;
	info->freeram <<= bitcount;
	info->sharedram <<= bitcount;
	info->bufferram <<= bitcount;
	info->totalswap <<= bitcount;
	info->freeswap <<= bitcount;
	info->totalhigh <<= bitcount;
	info->freehigh <<= bitcount;
out:
	return 0;
}

SYSCALL_DEFINE1(sysinfo, struct sysinfo __user *, info)
{
	struct sysinfo val;

	do_sysinfo(&val);
	return copy_to_user(info, &val, sizeof(struct sysinfo)) ? -EFAULT : 0;
}

// ---- Process control ----

// The dump mode of an address space (bits 0-1 of its flags): set atomically against the other
// flag bits.
#define MMF_DUMPABLE_MASK 3UL

static void prctl_set_dumpable(struct mm_struct *mm, int value)
{
	unsigned long old, new_flags;

	// Tries again when another thread changed any flag between the read and the exchange, so that
	// change is not lost. value must fit in the two mask bits; the caller passes 0 or 1.
	do {
		old = READ_ONCE(mm->flags);
		new_flags = (old & ~MMF_DUMPABLE_MASK) | (unsigned long)value;
	} while (cmpxchg(&mm->flags, old, new_flags) != old);
}

// The executable link can be changed once per address space, to a file that may be run, and only
// once the old executable is no longer mapped.
#define MMF_EXE_FILE_CHANGED 18

static int prctl_set_mm_exe_file(struct mm_struct *mm, unsigned int fd)
{
	struct file *exe_file = fget(fd), *old_exe;
	struct inode *inode;
	int err;

	if (!exe_file)
		return -EBADF;
	inode = file_inode(exe_file);
	err = -EACCES;
	if (!S_ISREG(inode->i_mode) || (exe_file->f_path.mnt->mnt_flags & MNT_NOEXEC))
		goto out;
	err = inode_permission(inode, MAY_EXEC);
	if (err)
		goto out;

	down_read(&mm->mmap_sem);
	old_exe = mm->exe_file;
	if (old_exe) {
		// Paths are compared instead of file pointers, because a mapping may come from another
		// open of the same executable. One such mapping is enough for -EBUSY.
		for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
			if (vma->vm_file && path_equal(&vma->vm_file->f_path, &old_exe->f_path)) {
				up_read(&mm->mmap_sem);
				err = -EBUSY;
				goto out;
			}
		}
	}
	up_read(&mm->mmap_sem);

	err = -EPERM;
	// Set after the other tests, so that a refused attempt does not use up the single change. The
	// atomic test lets only one of two racing threads through.
	if (test_and_set_bit(MMF_EXE_FILE_CHANGED, &mm->flags))
		goto out;
	err = 0;
	// get_file takes the reference that the address space keeps, and the one from fget is dropped
	// at out. The replaced file's reference now belongs to this function, which releases it.
	old_exe = xchg(&mm->exe_file, get_file(exe_file));
	if (old_exe)
		fput(old_exe);
out:
	fput(exe_file);
	return err;
}

// Each address field must be a user address as a whole: a 64-bit value whose low half looks
// valid is still refused, so that what is checked is what would be stored. Nothing below
// mmap_min_addr can be mapped, so no layout field may point there either.
int validate_prctl_map(const struct prctl_mm_map *prctl_map)
{
	const u64 fields[] = { prctl_map->start_code, prctl_map->end_code,
			       prctl_map->start_data, prctl_map->end_data,
			       prctl_map->start_brk,  prctl_map->brk,
			       prctl_map->start_stack, prctl_map->arg_start,
			       prctl_map->arg_end,    prctl_map->env_start,
			       prctl_map->env_end };
	unsigned long data_limit;

	for (u64 v : fields)
		if (v >= (1ULL << 32) || v < READ_ONCE(mmap_min_addr) || v >= PAGE_OFFSET)
			return -EINVAL;
	// Code and data must not be empty, while the heap, the arguments and the environment may have
	// equal start and end.
	if (prctl_map->start_code >= prctl_map->end_code ||
	    prctl_map->start_data >= prctl_map->end_data ||
	    prctl_map->start_brk > prctl_map->brk || prctl_map->arg_start > prctl_map->arg_end ||
	    prctl_map->env_start > prctl_map->env_end)
		return -EINVAL;
	if (prctl_map->start_brk <= prctl_map->end_data || prctl_map->brk <= prctl_map->end_data)
		return -EINVAL;
	// Heap and data count together against one limit: a heap of 0x3000 and data of 0x2000 pass
	// with a limit of 0x5000 and fail with 0x4fff.
	data_limit = rlimit(RLIMIT_DATA);
	if (data_limit != RLIM_INFINITY &&
	    (prctl_map->brk - prctl_map->start_brk) + (prctl_map->end_data - prctl_map->start_data) >
		    data_limit)
		return -EINVAL;
	// A size of 0 means that no vector is supplied, and the pointer is then not looked at. The
	// upper bound is what keeps the later copy inside its fixed buffer.
	if (prctl_map->auxv_size &&
	    (!prctl_map->auxv || prctl_map->auxv_size > AT_VECTOR_SIZE * sizeof(unsigned long)))
		return -EINVAL;
	// The value -1 means that the executable stays as it is. Anything else needs a caller whose
	// real user and group are both 0 in its own namespace.
	if (prctl_map->exe_fd != (u32)-1) {
		struct user_namespace *ns = current_user_ns();
		const struct cred *cred = current_cred();

		if (!uid_eq(cred->uid, make_kuid(ns, 0)) || !gid_eq(cred->gid, make_kgid(ns, 0)))
			return -EINVAL;
	}
	return 0;
}

// The whole layout is checked as one before any field is stored, so that a map that is only
// valid taken together is never half applied; a kernel thread has no address space to change.
static int prctl_set_mm_map(int opt, unsigned long addr, unsigned long data_size)
{
	struct prctl_mm_map prctl_map = { .exe_fd = (u32)-1 };
	unsigned long user_auxv[AT_VECTOR_SIZE];
	int error;

	// Answered before any map is read, so that a caller can learn the size it has to pass as
	// data_size.
	if (opt == PR_SET_MM_MAP_SIZE)
		return put_user((unsigned int)sizeof(prctl_map), (unsigned int __user *)addr);
	if (data_size != sizeof(prctl_map))
		return -EINVAL;
	if (copy_from_user(&prctl_map, (const void __user *)addr, sizeof(prctl_map)))
		return -EFAULT;
	error = validate_prctl_map(&prctl_map);
	if (error)
		return error;
	// Read before mmap_sem is taken, because a page fault during the copy needs that lock itself.
	// Clearing the buffer first leaves zeros after a vector shorter than the maximum.
	if (prctl_map.auxv_size) {
		memset(user_auxv, 0, sizeof(user_auxv));
		if (copy_from_user(user_auxv, (const void __user *)prctl_map.auxv,
				   prctl_map.auxv_size))
			return -EFAULT;
		user_auxv[AT_VECTOR_SIZE - 2] = 0;
		user_auxv[AT_VECTOR_SIZE - 1] = 0;
	}
	if (!current->mm)
		return -EINVAL;
	if (prctl_map.exe_fd != (u32)-1)
		return prctl_set_mm_exe_file(current->mm, prctl_map.exe_fd);

	struct mm_struct *mm = current->mm;
	down_read(&mm->mmap_sem);
	mm->start_code = (unsigned long)prctl_map.start_code;
	mm->end_code = (unsigned long)prctl_map.end_code;
	mm->start_data = (unsigned long)prctl_map.start_data;
	mm->end_data = (unsigned long)prctl_map.end_data;
	mm->start_brk = (unsigned long)prctl_map.start_brk;
	mm->brk = (unsigned long)prctl_map.brk;
	mm->start_stack = (unsigned long)prctl_map.start_stack;
	mm->arg_start = (unsigned long)prctl_map.arg_start;
	mm->arg_end = (unsigned long)prctl_map.arg_end;
	mm->env_start = (unsigned long)prctl_map.env_start;
	mm->env_end = (unsigned long)prctl_map.env_end;
	if (prctl_map.auxv_size)
		memcpy(mm->saved_auxv, user_auxv, sizeof(user_auxv));
	up_read(&mm->mmap_sem);
	return 0;
}

// Whether a value for the data segment keeps brk and data within the data limit.
static int check_data_rlimit(unsigned long rlim, unsigned long new_brk, unsigned long start,
			     unsigned long end_data, unsigned long start_data)
{
	// The caller puts the proposed value in place of the current one: PR_SET_MM_START_BRK passes
	// it as start, PR_SET_MM_BRK as new_brk. An infinite limit skips the sum.
	if (rlim < RLIM_INFINITY && (new_brk - start) + (end_data - start_data) > rlim)
		return -ENOSPC;
	return 0;
}

static int prctl_set_auxv(struct mm_struct *mm, unsigned long addr, unsigned long len)
{
	unsigned long user_auxv[AT_VECTOR_SIZE];

	memset(user_auxv, 0, sizeof(user_auxv));
	if (copy_from_user(user_auxv, (const void __user *)addr, len))
		return -EFAULT;
	// The vector always ends in its terminating entry.
	user_auxv[AT_VECTOR_SIZE - 2] = 0;
	user_auxv[AT_VECTOR_SIZE - 1] = 0;
	task_lock(current);
	memcpy(mm->saved_auxv, user_auxv, len);
	task_unlock(current);
	return 0;
}

static int prctl_set_mm(int opt, unsigned long addr, unsigned long arg4, unsigned long arg5)
{
	// Arguments an option does not use must be zero; arg4 has a meaning only for the vector and
	// the whole-map options.
	if (arg5 || (arg4 && (opt != PR_SET_MM_AUXV && opt != PR_SET_MM_MAP &&
			      opt != PR_SET_MM_MAP_SIZE)))
		return -EINVAL;
	// Branches off before the CAP_SYS_RESOURCE test: a whole map is judged by validate_prctl_map,
	// while changing single fields below needs the capability.
	if (opt == PR_SET_MM_MAP || opt == PR_SET_MM_MAP_SIZE)
		return prctl_set_mm_map(opt, addr, arg4);
	if (!capable(CAP_SYS_RESOURCE))
		return -EPERM;
	// Here addr is a file descriptor, so this option must leave before the address range test,
	// which would refuse a small number.
	if (opt == PR_SET_MM_EXE_FILE)
		return current->mm ? prctl_set_mm_exe_file(current->mm, (unsigned int)addr) : -EINVAL;
	if (addr >= PAGE_OFFSET || addr < READ_ONCE(mmap_min_addr))
		return -EINVAL;
	if (opt < PR_SET_MM_START_CODE || opt > PR_SET_MM_AUXV)
		return -EINVAL;
	if (opt == PR_SET_MM_AUXV && arg4 > AT_VECTOR_SIZE * sizeof(unsigned long))
		return -EINVAL;
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma;
	// Each jump to out that sets no error of its own returns this value; it becomes 0 only after
	// the switch.
	int error = -EINVAL;

	if (!mm)
		return -EINVAL;
	if (opt == PR_SET_MM_AUXV)
		return prctl_set_auxv(mm, addr, arg4);

	down_read(&mm->mmap_sem);
	vma = find_vma(mm, addr);
	switch (opt) {
	case PR_SET_MM_START_CODE:
		mm->start_code = addr;
		break;
	case PR_SET_MM_END_CODE:
		mm->end_code = addr;
		break;
	case PR_SET_MM_START_DATA:
		mm->start_data = addr;
		break;
	case PR_SET_MM_END_DATA:
		mm->end_data = addr;
		break;
	case PR_SET_MM_START_BRK:
		// The heap has to start above the end of the data, so an address equal to end_data is
		// refused as well.
		if (addr <= mm->end_data)
			goto out;
		if (check_data_rlimit(rlimit(RLIMIT_DATA), mm->brk, addr, mm->end_data,
				      mm->start_data))
			goto out;
		mm->start_brk = addr;
		break;
	case PR_SET_MM_BRK:
		if (addr <= mm->end_data)
			goto out;
		if (check_data_rlimit(rlimit(RLIMIT_DATA), addr, mm->start_brk, mm->end_data,
				      mm->start_data))
			goto out;
		mm->brk = addr;
		break;
	case PR_SET_MM_START_STACK:
	case PR_SET_MM_ARG_START:
	case PR_SET_MM_ARG_END:
	case PR_SET_MM_ENV_START:
	case PR_SET_MM_ENV_END:
		// These name places in the process's own memory.
		if (!vma) {
			error = -EFAULT;
			goto out;
		}
		if (opt == PR_SET_MM_START_STACK)
			mm->start_stack = addr;
		else if (opt == PR_SET_MM_ARG_START)
			mm->arg_start = addr;
		else if (opt == PR_SET_MM_ARG_END)
			mm->arg_end = addr;
		else if (opt == PR_SET_MM_ENV_START)
			mm->env_start = addr;
		else
			mm->env_end = addr;
		break;
	default:
		goto out;
	}
	error = 0;
out:
	up_read(&mm->mmap_sem);
	return error;
}

SYSCALL_DEFINE5(prctl, int, option, unsigned long, arg2, unsigned long, arg3, unsigned long, arg4,
		unsigned long, arg5)
{
	struct task_struct *me = current;
	unsigned char comm[sizeof(me->comm)];
	long error;

	// A security module may take over an option. -ENOSYS means that it did not; any other value, 0
	// included, is the final result and the switch is skipped.
	error = security_task_prctl(option, arg2, arg3, arg4, arg5);
	if (error != -ENOSYS)
		return error;

	error = 0;
	switch (option) {
	case PR_SET_PDEATHSIG:
		// Signal 0 passes this test and switches the parent-death signal off.
		if (!valid_signal(arg2)) {
			error = -EINVAL;
			break;
		}
		me->pdeath_signal = (int)arg2;
		break;
	case PR_GET_PDEATHSIG:
		error = put_user(me->pdeath_signal, (int __user *)arg2);
		break;
	case PR_GET_DUMPABLE:
		// The mode is the return value itself, not stored through a pointer. A kernel thread has
		// no address space and reports 0.
		error = me->mm ? (long)(READ_ONCE(me->mm->flags) & MMF_DUMPABLE_MASK) : 0;
		break;
	case PR_SET_DUMPABLE:
		// The two-bit field could hold 2 and 3 as well, but this call does not let a process
		// choose them.
		if (arg2 != 0 && arg2 != 1) {
			error = -EINVAL;
			break;
		}
		if (me->mm)
			prctl_set_dumpable(me->mm, (int)arg2);
		break;
	case PR_GET_TIMING:
		error = PR_TIMING_STATISTICAL;
		break;
	case PR_SET_TIMING:
		if (arg2 != PR_TIMING_STATISTICAL)
			error = -EINVAL;
		break;
	case PR_SET_NAME:
		// Set before the copy, because strncpy_from_user writes no terminator when the name fills
		// all the bytes it may read. With a 16-byte comm a longer name is cut to 15 characters.
		comm[sizeof(me->comm) - 1] = 0;
		if (strncpy_from_user((char *)comm, (char __user *)arg2, sizeof(me->comm) - 1) < 0)
			return -EFAULT;
		set_task_comm(me, (char *)comm);
		proc_comm_connector(me);
		break;
	case PR_GET_NAME:
		get_task_comm((char *)comm, me);
		if (copy_to_user((char __user *)arg2, comm, sizeof(comm)))
			return -EFAULT;
		break;
	case PR_GET_TSC:
		error = get_tsc_mode(arg2);
		break;
	case PR_SET_TSC:
		error = set_tsc_mode((unsigned int)arg2);
		break;
	case PR_SET_TIMERSLACK:
		// Zero restores the task's default. arg2 is unsigned, so any other value is taken as a
		// number of nanoseconds.
		if (arg2 <= 0)
			me->timer_slack_ns = me->default_timer_slack_ns;
		else
			me->timer_slack_ns = arg2;
		break;
	case PR_GET_TIMERSLACK:
		error = (long)me->timer_slack_ns;
		break;
	case PR_MCE_KILL:
		if (arg4 | arg5)
			return -EINVAL;
		switch (arg2) {
		case PR_MCE_KILL_CLEAR:
			if (arg3 != 0)
				return -EINVAL;
			// Clearing this one flag is enough: PR_MCE_KILL_GET looks at PF_MCE_EARLY only when
			// PF_MCE_PROCESS is set and otherwise reports the default.
			me->flags &= ~PF_MCE_PROCESS;
			break;
		case PR_MCE_KILL_SET:
			me->flags |= PF_MCE_PROCESS;
			if (arg3 == PR_MCE_KILL_EARLY)
				me->flags |= PF_MCE_EARLY;
			else if (arg3 == PR_MCE_KILL_LATE)
				me->flags &= ~PF_MCE_EARLY;
			else if (arg3 == PR_MCE_KILL_DEFAULT)
				me->flags &= ~(PF_MCE_EARLY | PF_MCE_PROCESS);
			else
				return -EINVAL;
			break;
		default:
			return -EINVAL;
		}
		break;
	case PR_MCE_KILL_GET:
		if (arg2 | arg3 | arg4 | arg5)
			return -EINVAL;
		if (me->flags & PF_MCE_PROCESS)
			error = (me->flags & PF_MCE_EARLY) ? PR_MCE_KILL_EARLY : PR_MCE_KILL_LATE;
		else
			error = PR_MCE_KILL_DEFAULT;
		break;
	case PR_SET_MM:
		error = prctl_set_mm((int)arg2, arg3, arg4, arg5);
		break;
	case PR_GET_TID_ADDRESS:
		error = put_user((__force unsigned long)me->clear_child_tid, (unsigned long __user *)arg2);
		break;
	case PR_SET_CHILD_SUBREAPER:
		// Any nonzero argument counts as on. The mark is in the signal structure, so it holds for
		// all threads of the process.
		me->signal->is_child_subreaper = !!arg2;
		break;
	case PR_GET_CHILD_SUBREAPER:
		error = put_user((int)me->signal->is_child_subreaper, (int __user *)arg2);
		break;
	case PR_GET_SECCOMP:
		error = prctl_get_seccomp();
		break;
	case PR_SET_SECCOMP:
		error = prctl_set_seccomp(arg2, (char __user *)arg3);
		break;
	case PR_SET_NO_NEW_PRIVS:
		// Only 1 is accepted, and no option here clears the bit, so a thread cannot take the
		// promise back.
		if (arg2 != 1 || arg3 || arg4 || arg5)
			return -EINVAL;
		set_bit(PFA_NO_NEW_PRIVS, &me->atomic_flags);
		break;
	case PR_GET_NO_NEW_PRIVS:
		if (arg2 || arg3 || arg4 || arg5)
			return -EINVAL;
		return test_bit(PFA_NO_NEW_PRIVS, &me->atomic_flags) ? 1 : 0;
	case PR_SET_THP_DISABLE:
		if (arg3 || arg4 || arg5)
			return -EINVAL;
		if (!me->mm)
			return -EINVAL;
		// Held for writing because def_flags is read, changed and stored back; two threads doing
		// that at once could lose a bit.
		down_write(&me->mm->mmap_sem);
		if (arg2)
			me->mm->def_flags |= VMF_NO_HUGEPAGE;
		else
			me->mm->def_flags &= ~VMF_NO_HUGEPAGE;
		up_write(&me->mm->mmap_sem);
		break;
	case PR_GET_THP_DISABLE:
		if (arg2 || arg3 || arg4 || arg5)
			return -EINVAL;
		error = me->mm && (me->mm->def_flags & VMF_NO_HUGEPAGE) ? 1 : 0;
		break;
	case PR_TASK_PERF_EVENTS_DISABLE:
	case PR_TASK_PERF_EVENTS_ENABLE:
		// STAND-IN: the performance events switch the caller's counters; without them it owns
		// none.
		break;
	default:
		// Seccomp modes and the performance counters join with their owners.
		error = -EINVAL;
		break;
	}
	return error;
}
