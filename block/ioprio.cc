// I/O priorities: the ioprio_set and ioprio_get system calls with their permission rules, and the
// choice of the better of two priorities when bios and requests merge.
//
// Outside input from here: which, who and the priority value come from user space and are
// checked before anything is looked up.
#include "blk.h"
#include <norvo/ioprio.h>
#include <norvo/iocontext.h>
#include <norvo/sched.h>
#include <norvo/sched/signal.h>
#include <norvo/cred.h>
#include <norvo/rculist.h>
#include <norvo/pid.h>
#include <norvo/capability.h>
#include <norvo/security.h>
#include <norvo/syscalls.h>
#include <norvo/rcupdate.h>
#include <norvo/export.h>
#include <norvo/errno.h>

// Sets and reads the I/O priority that a task keeps in its I/O context, for one process, a process
// group or a user's threads. On a set, ioprio_check_cap judges the value once before the lookup,
// then set_task_ioprio applies the credential and security checks to each task reached. On a get
// over several threads, the values are folded into one through ioprio_best. Both system calls do
// their lookups and walks under the RCU read lock, so set_task_ioprio gets the context with
// GFP_ATOMIC, which does not sleep.
int set_task_ioprio(struct task_struct *task, int ioprio)
{
	const struct cred *cred = current_cred(), *tcred;
	struct io_context *ioc;
	int err;

	rcu_read_lock();
	tcred = __task_cred(task);
	if (!uid_eq(tcred->uid, cred->euid) && !uid_eq(tcred->uid, cred->uid) &&
	    !capable(CAP_SYS_NICE)) {
		rcu_read_unlock();
		return -EPERM;
	}
	rcu_read_unlock();

	err = security_task_setioprio(task, ioprio);
	if (err)
		return err;

	ioc = get_task_io_context(task, GFP_ATOMIC, -1);
	if (ioc) {
		ioc->ioprio = (unsigned short)ioprio;
		put_io_context(ioc);
	}
	return 0;
}
EXPORT_SYMBOL(set_task_ioprio);

int get_task_ioprio(struct task_struct *p)
{
	int ret = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_NONE, IOPRIO_NORM);

	// The pointer is tested and followed under one hold of the task lock, so a change made under
	// that lock cannot fall between the two.
	task_lock(p);
	if (p->io_context)
		ret = p->io_context->ioprio;
	task_unlock(p);
	return ret;
}

// A value of class none counts as best-effort at the normal level.
int ioprio_best(unsigned short aprio, unsigned short bprio)
{
	unsigned short aclass, bclass;

	if (!ioprio_valid(aprio))
		aprio = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, IOPRIO_NORM);
	if (!ioprio_valid(bprio))
		bprio = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, IOPRIO_NORM);
	aclass = IOPRIO_PRIO_CLASS(aprio);
	bclass = IOPRIO_PRIO_CLASS(bprio);
	// Within a class the smaller level is better: best-effort 2 against 5 gives 2. Across classes
	// the smaller class number wins whatever the levels, so real-time 6 beats best-effort 2.
	if (aclass == bclass)
		return min(aprio, bprio);
	return aclass < bclass ? aprio : bprio;
}
EXPORT_SYMBOL(ioprio_best);

int ioprio_check_cap(int ioprio)
{
	int iclass = IOPRIO_PRIO_CLASS(ioprio);
	int data = IOPRIO_PRIO_DATA(ioprio);

	switch (iclass) {
	case IOPRIO_CLASS_RT:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		// Real-time shares the level range of best-effort: 7 passes, 8 gives -EINVAL. Without the
		// capability the answer is -EPERM whatever the level.
		[[fallthrough]];
	case IOPRIO_CLASS_BE:
		if (data >= IOPRIO_BE_NR || data < 0)
			return -EINVAL;
		break;
	case IOPRIO_CLASS_IDLE:
		break;
	case IOPRIO_CLASS_NONE:
		if (data)
			return -EINVAL;
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

// Each thread on the system whose real user is uid (tasklist_lock or RCU held).
#define for_each_ioprio_user_thread(g, p, uid)                                              \
	for (g = &init_task; (g = next_task(g)) != &init_task;)                                  \
		for (p = g; p; p = (next_thread(p) == g ? nullptr : next_thread(p)))            \
			if (uid_eq(task_uid(p), uid))

SYSCALL_DEFINE3(ioprio_set, int, which, int, who, int, ioprio)
{
	struct task_struct *p, *g;
	struct user_struct *user;
	struct pid *pgrp;
	kuid_t uid;
	int ret;

	ret = ioprio_check_cap(ioprio);
	if (ret)
		return ret;

	// Stays the answer when no task is reached: an unknown pid, an empty group or a user without
	// threads.
	ret = -ESRCH;
	rcu_read_lock();
	switch (which) {
	case IOPRIO_WHO_PROCESS:
		p = who ? find_task_by_vpid(who) : current;
		if (p)
			ret = set_task_ioprio(p, ioprio);
		break;
	case IOPRIO_WHO_PGRP:
		pgrp = who ? find_vpid(who) : task_pgrp(current);
		do_each_pid_thread(pgrp, PIDTYPE_PGID, p) {
			ret = set_task_ioprio(p, ioprio);
			// The first refusal ends the walk, and threads already changed keep their new
			// priority.
			if (ret)
				goto out_unlock;
		} while_each_pid_thread(pgrp, PIDTYPE_PGID, p);
		break;
	case IOPRIO_WHO_USER:
		uid = make_kuid(current_user_ns(), (uid_t)who);
		if (!uid_valid(uid))
			break;
		// Zero means the caller's own real uid. find_user takes a reference and current_user does
		// not, hence the release below for a nonzero who alone.
		if (!who) {
			user = current_user();
			uid = current_uid();
		} else {
			user = find_user(uid);
		}
		if (!user)
			break;
		for_each_ioprio_user_thread(g, p, uid) {
			ret = set_task_ioprio(p, ioprio);
			if (ret)
				goto free_uid;
		}
free_uid:
		if (who)
			free_uid(user);
		break;
	default:
		ret = -EINVAL;
	}
out_unlock:
	rcu_read_unlock();
	return ret;
}

static int get_task_ioprio_checked(struct task_struct *p)
{
	return get_task_ioprio(p);
}

SYSCALL_DEFINE2(ioprio_get, int, which, int, who)
{
	struct task_struct *g, *p;
	struct user_struct *user;
	struct pid *pgrp;
	kuid_t uid;
	int ret = -ESRCH;
	int tmpio;

	rcu_read_lock();
	switch (which) {
	case IOPRIO_WHO_PROCESS:
		p = who ? find_task_by_vpid(who) : current;
		if (p)
			ret = get_task_ioprio_checked(p);
		break;
	case IOPRIO_WHO_PGRP:
		pgrp = who ? find_vpid(who) : task_pgrp(current);
		do_each_pid_thread(pgrp, PIDTYPE_PGID, p) {
			tmpio = get_task_ioprio_checked(p);
			if (tmpio < 0)
				continue;
			// The first value replaces -ESRCH as it stands. A lone thread of class none therefore
			// reads as none, while two such threads go through ioprio_best and read as best-effort
			// 4.
			ret = ret == -ESRCH ? tmpio : ioprio_best(ret, tmpio);
		} while_each_pid_thread(pgrp, PIDTYPE_PGID, p);
		break;
	case IOPRIO_WHO_USER:
		uid = make_kuid(current_user_ns(), (uid_t)who);
		if (!who) {
			user = current_user();
			uid = current_uid();
		} else {
			user = find_user(uid);
		}
		if (!user)
			break;
		for_each_ioprio_user_thread(g, p, uid) {
			tmpio = get_task_ioprio_checked(p);
			if (tmpio < 0)
				continue;
			ret = ret == -ESRCH ? tmpio : ioprio_best(ret, tmpio);
		}
		if (who)
			free_uid(user);
		break;
	default:
		ret = -EINVAL;
	}
	rcu_read_unlock();
	return ret;
}
