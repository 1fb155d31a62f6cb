// System V semaphore sets. A request applies all of its operations or none; one that cannot
// apply sleeps on the set's queue (changers and wait-for-zero requests apart, oldest first) and is
// retried whenever values change. Results are handed to sleepers in two steps (status 1 while the
// waker still touches the sleeper's stack record). Undo records reverse a process's adjustments
// when it exits.
//
// Every request takes the set's lock.
// STAND-IN: the per-semaphore queues and locks that let single operations on different
// semaphores run in parallel; the set's lock serialises them.
#include "util.h"
#include <norvo/sem.h>
#include <norvo/rculist.h>
#include <norvo/sched.h>
#include <norvo/sched/signal.h>
#include <norvo/nsproxy.h>
#include <norvo/capability.h>
#include <norvo/cred.h>
#include <norvo/slab.h>
#include <norvo/uaccess.h>
#include <norvo/seq_file.h>
#include <norvo/timekeeping.h>
#include <norvo/jiffies.h>
#include <norvo/time.h>
#include <norvo/user_namespace.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/errno.h>

// Implements sets of counters that tasks change atomically, sleep on, and have readjusted when
// they exit. The reading and operating paths look a set up under RCU, take its lock and test again
// that it is still valid, since it can be removed in between. Requests run through
// perform_atomic_semop; a blocked one is queued as a record on the sleeper's stack. After values
// change, do_smart_update retries the queues and gathers finished sleepers on a local list, woken
// once the locks are dropped. Locks nest in this order: table semaphore, RCU read section, set
// lock, undo list lock.
struct sem {
	int semval;
	int sempid;
	time_t sem_otime;
} __attribute__((aligned(64)));

// One allocation holds this header and the semaphores behind it. The identifier table knows the
// set by sem_perm, and container_of leads back from there.
struct sem_array {
	struct kern_ipc_perm sem_perm;
	time_t sem_ctime;
	struct sem *sem_base;
	struct list_head pending_alter;
	struct list_head pending_const;
	struct list_head list_id;
	int sem_nsems;
	// Queued requests with more than one operation: raised when such a request is queued, lowered
	// by unlink_queue.
	int complex_count;
};

struct sem_undo;

// One blocked request, living on the sleeper's stack. The sleeper must not return while the record
// is linked or a waker is still using it.
struct sem_queue {
	struct list_head list;
	struct task_struct *sleeper;
	struct sem_undo *undo;
	// The caller's process id until completion; wake_up_sem_queue_prepare then reuses the field to
	// carry the result. That is possible because perform_atomic_semop has copied the id to sempid
	// by then.
	int pid;
	// -EINTR while queued, IN_WAKEUP while a waker works on the record, then the final result.
	// Volatile because the sleeper spins on it without the set's lock.
	volatile int status;
	struct sembuf *sops;
	struct sembuf *blocking;
	int nsops;
	bool alter;
};

// The adjustments one undo list holds for one set. It is linked on the undo list (list_proc) and
// on the set (list_id), so that an exiting task and a removal of the set can both find it.
struct sem_undo {
	struct list_head list_proc;
	struct rcu_head rcu;
	struct sem_undo_list *ulp;
	struct list_head list_id;
	// Becomes -1 when freeary removes the set, which tells a task still holding the pointer that
	// the record is dead.
	int semid;
	// One adjustment per semaphore of the set, stored in the same allocation right behind the
	// struct.
	short *semadj;
};

// Shared between tasks cloned with CLONE_SYSVSEM. refcnt counts the holders, and lock guards
// list_proc and the semid of the records on it.
struct sem_undo_list {
	atomic_t refcnt;
	spinlock_t lock;
	struct list_head list_proc;
};

#define SEMOPM_FAST 64
#define SEMMSL_FAST 256
// Positive, so it cannot be confused with a final result, which is 0 or a negative error.
#define IN_WAKEUP 1

// Skips the sequence check because SEM_STAT passes a table index rather than a full identifier.
// The set comes back unlocked, and the caller's RCU read section keeps it readable.
static inline struct sem_array *sem_obtain_object(struct ipc_namespace *ns, int id)
{
	struct kern_ipc_perm *ipcp = ipc_obtain_object(&sem_ids(ns), id);

	if (IS_ERR(ipcp))
		return (struct sem_array *)ipcp;
	return container_of(ipcp, struct sem_array, sem_perm);
}

static inline struct sem_array *sem_obtain_object_check(struct ipc_namespace *ns, int id)
{
	struct kern_ipc_perm *ipcp = ipc_obtain_object_check(&sem_ids(ns), id);

	if (IS_ERR(ipcp))
		return (struct sem_array *)ipcp;
	return container_of(ipcp, struct sem_array, sem_perm);
}

static inline void sem_lock(struct sem_array *sma)
{
	ipc_lock_object(&sma->sem_perm);
}

static inline void sem_unlock(struct sem_array *sma)
{
	ipc_unlock_object(&sma->sem_perm);
}

static void sem_rcu_free(struct rcu_head *head)
{
	ipc_rcu_free(head);
}

// The set by identifier without the sequence check, locked; for a sleeper coming back.
static struct sem_array *sem_obtain_lock(struct ipc_namespace *ns, int id)
{
	struct sem_array *sma = sem_obtain_object(ns, id);

	if (IS_ERR(sma))
		return sma;
	sem_lock(sma);
	// The set may have been removed between the lookup and the lock, so validity is decided with
	// the lock held.
	if (ipc_valid_object(&sma->sem_perm))
		return sma;
	sem_unlock(sma);
	return (struct sem_array *)ERR_PTR(-EINVAL);
}

// Fills the set in completely before ipc_addid publishes it. On success ipc_addid leaves the set
// locked and the RCU read section entered, which is why both are released here.
static int newary(struct ipc_namespace *ns, struct ipc_params *params)
{
	int nsems = params->u.nsems;
	struct sem_array *sma;
	int id;

	// ksys_semget lets 0 through, since looking up an existing set needs no size; creating one
	// does.
	if (!nsems)
		return -EINVAL;
	// Added as long long so that a high limit cannot make the sum overflow. With a limit of 10 and
	// 10 semaphores in use, one more gives 11 > 10 and -ENOSPC.
	if ((long long)ns->used_sems + nsems > ns->sem_ctls[1])
		return -ENOSPC;
	// The per-set limit is a tunable: the size must not wrap whatever it is set to.
	if ((unsigned int)nsems > (INT_MAX - sizeof(*sma) - 64) / sizeof(struct sem))
		return -ENOMEM;

	// Fits an int thanks to the check above: INT_MAX / 32 semaphores of 64 bytes would need
	// 4294967232 bytes and have been refused.
	int size = (int)(sizeof(*sma) + (size_t)nsems * sizeof(struct sem));

	sma = (struct sem_array *)ipc_rcu_alloc(size);
	if (!sma)
		return -ENOMEM;
	memset(sma, 0, size);
	sma->sem_perm.mode = (umode_t)(params->flg & 0777);
	sma->sem_perm.key = params->key;
	sma->sem_perm.security = NULL;
	sma->sem_base = (struct sem *)(sma + 1);
	INIT_LIST_HEAD(&sma->pending_alter);
	INIT_LIST_HEAD(&sma->pending_const);
	INIT_LIST_HEAD(&sma->list_id);
	sma->complex_count = 0;
	sma->sem_nsems = nsems;
	sma->sem_ctime = get_seconds();

	id = ipc_addid(&sem_ids(ns), &sma->sem_perm, ns->sem_ctls[3]);
	if (id < 0) {
		// The set was not published and used_sems not yet raised, so dropping the initial
		// reference is all the cleanup needed.
		ipc_rcu_putref(sma, sem_rcu_free);
		return id;
	}
	ns->used_sems += nsems;
	sem_unlock(sma);
	rcu_read_unlock();
	return sma->sem_perm.id;
}

static int sem_more_checks(struct kern_ipc_perm *ipcp, struct ipc_params *params)
{
	struct sem_array *sma = container_of(ipcp, struct sem_array, sem_perm);

	// A caller may ask for fewer semaphores than the set has, or for 0, but not for more.
	return params->u.nsems > sma->sem_nsems ? -EINVAL : 0;
}

long ksys_semget(key_t key, int nsems, int semflg)
{
	static const struct ipc_ops sem_ops = { .getnew = newary, .associate = NULL,
						.more_checks = sem_more_checks };
	struct ipc_namespace *ns = current->nsproxy->ipc_ns;
	struct ipc_params params;

	if (nsems < 0 || nsems > ns->sem_ctls[0])
		return -EINVAL;
	params.key = key;
	params.flg = semflg;
	params.u.nsems = nsems;
	return ipcget(ns, &sem_ids(ns), &sem_ops, &params);
}

// 0 when every operation applied; 1 when the request must sleep; a negative error otherwise.
// Nothing is changed unless everything applies.
static int perform_atomic_semop(struct sem_array *sma, struct sem_queue *q)
{
	struct sembuf *sops = q->sops, *sop;
	struct sem_undo *un = q->undo;
	int result, sem_op;

	// Operations apply in order, and later ones see the values left by earlier ones. On a
	// semaphore at 0, {+2, -1} succeeds and leaves 1, while {-1, +2} blocks at its first
	// operation.
	for (sop = sops; sop < sops + q->nsops; sop++) {
		struct sem *curr = sma->sem_base + sop->sem_num;

		sem_op = sop->sem_op;
		result = curr->semval;
		if (!sem_op && result)
			goto would_block;
		result += sem_op;
		if (result < 0)
			goto would_block;
		if (result > SEMVMX)
			goto out_of_range;
		if (sop->sem_flg & SEM_UNDO) {
			// The adjustment runs opposite to the operation: sem_op -2 moves it from 0 to 2. The
			// range is tested before the cast to short and before semval is written, so a failing
			// operation leaves nothing of its own to roll back.
			int undo = un->semadj[sop->sem_num] - sem_op;

			if (undo < (-SEMAEM - 1) || undo > SEMAEM)
				goto out_of_range;
			un->semadj[sop->sem_num] = (short)undo;
		}
		curr->semval = result;
	}
	// sop stands one past the last operation here. sempid is written once nothing can fail any
	// more, because the rollback below does not restore it.
	for (sop--; sop >= sops; sop--)
		sma->sem_base[sop->sem_num].sempid = q->pid;
	return 0;

out_of_range:
	result = -ERANGE;
	goto undo;
would_block:
	// Remembered for count_semcnt, which has to know what a sleeper is waiting on. A retry that
	// blocks records it anew.
	q->blocking = sop;
	result = (sop->sem_flg & IPC_NOWAIT) ? -EAGAIN : 1;
undo:
	// Starts at the operation before the failing one and walks back. From 5, {-2, -4} reaches 3,
	// blocks, and gets 2 added back to end at 5.
	for (sop--; sop >= sops; sop--) {
		sem_op = sop->sem_op;
		sma->sem_base[sop->sem_num].semval -= sem_op;
		if (sop->sem_flg & SEM_UNDO)
			un->semadj[sop->sem_num] += (short)sem_op;
	}
	return result;
}

static void wake_up_sem_queue_prepare(struct list_head *pt, struct sem_queue *q, int error)
{
	// From here on a sleeper that wakes early spins in get_queue_result instead of leaving, so its
	// record stays valid until the final status is written.
	q->status = IN_WAKEUP;
	q->pid = error;
	list_add_tail(&q->list, pt);
}

// After every lock is dropped: wake, then publish, so that the sleeper does not leave (and
// free its stack record) before the waker is done with it.
static void wake_up_sem_queue_do(struct list_head *pt)
{
	struct sem_queue *q, *t;

	// The safe walk fetches the next entry beforehand: once the status is published, q may vanish
	// with the sleeper's stack frame.
	list_for_each_entry_safe(q, t, pt, list) {
		wake_up_process(q->sleeper);
		smp_wmb();
		q->status = q->pid;
	}
}

static void unlink_queue(struct sem_array *sma, struct sem_queue *q)
{
	list_del(&q->list);
	if (q->nsops > 1)
		sma->complex_count--;
}

// Wait-for-zero requests that no longer block: completed or failed, queued for waking.
static int wake_const_ops(struct sem_array *sma, struct list_head *pt)
{
	struct sem_queue *q, *t;
	int semop_completed = 0;

	list_for_each_entry_safe(q, t, &sma->pending_const, list) {
		int error = perform_atomic_semop(sma, q);

		if (error > 0)
			continue;
		// Reached on success and on a negative error alike, since a request that now fails must
		// stop waiting too.
		unlink_queue(sma, q);
		wake_up_sem_queue_prepare(pt, q, error);
		if (error == 0)
			semop_completed = 1;
	}
	return semop_completed;
}

// Changers, oldest first; every completion changes values, so the scan starts again.
static int update_queue(struct sem_array *sma, struct list_head *pt)
{
	struct sem_queue *q, *t;
	int semop_completed = 0;

again:
	list_for_each_entry_safe(q, t, &sma->pending_alter, list) {
		int error = perform_atomic_semop(sma, q);

		if (error > 0)
			continue;
		unlink_queue(sma, q);
		wake_up_sem_queue_prepare(pt, q, error);
		if (error == 0) {
			semop_completed = 1;
			// Run before the next changer is tried: a value that has just reached 0 could be
			// raised again, and the waiters for zero would miss it.
			wake_const_ops(sma, pt);
			// This completion may satisfy an older request that was passed over. At value 1, a
			// queued -3 blocks, the later {-1, +3} applies and leaves 3, and the new scan lets the
			// -3 through.
			goto again;
		}
	}
	return semop_completed;
}

static void do_smart_update(struct sem_array *sma, struct sembuf *sops, int nsops, int otime,
			    struct list_head *pt)
{
	// Waiters for zero come first, judged by the values the caller left, before update_queue lets
	// changers alter them.
	otime |= wake_const_ops(sma, pt);
	otime |= update_queue(sma, pt);
	// SETVAL and SETALL pass otime 0, so the time moves for them only if a sleeper's request
	// completed. Without an operation list it is stored in semaphore 0, which serves as well
	// because get_semotime takes the maximum over the set.
	if (otime)
		sma->sem_base[sops && nsops ? sops[0].sem_num : 0].sem_otime = get_seconds();
}

static int count_semcnt(struct sem_array *sma, unsigned short semnum, bool count_zero)
{
	struct list_head *l = count_zero ? &sma->pending_const : &sma->pending_alter;
	struct sem_queue *q;
	int semcnt = 0;

	list_for_each_entry(q, l, list) {
		// Looking at the blocking operation alone counts a request at most once, even when it
		// names several semaphores.
		struct sembuf *sop = q->blocking;

		if (sop->sem_num != semnum)
			continue;
		if (q->nsops > 1)
			printk_once(KERN_INFO "semctl(GETNCNT/GETZCNT) is since 3.16 Single Unix Specification compliant.\n"
					      "The task %s (%d) triggered the difference, watch for misbehavior.\n",
				    current->comm, task_pid_vnr(current));
		if (count_zero ? sop->sem_op == 0 : sop->sem_op < 0)
			semcnt++;
	}
	return semcnt;
}

static void free_un(struct rcu_head *head)
{
	kfree(container_of(head, struct sem_undo, rcu));
}

// Set locked, table semaphore held for writing.
static void freeary(struct ipc_namespace *ns, struct kern_ipc_perm *ipcp)
{
	struct sem_array *sma = container_of(ipcp, struct sem_array, sem_perm);
	struct sem_undo *un, *tu;
	struct sem_queue *q, *tq;
	LIST_HEAD(tasks);

	// Records are unlinked from both lists, and semid turns -1 under the undo list's lock. The
	// memory waits for a grace period because find_alloc_undo hands out records protected by RCU
	// alone.
	list_for_each_entry_safe(un, tu, &sma->list_id, list_id) {
		list_del(&un->list_id);
		spin_lock(&un->ulp->lock);
		un->semid = -1;
		list_del_rcu(&un->list_proc);
		spin_unlock(&un->ulp->lock);
		call_rcu(&un->rcu, free_un);
	}
	list_for_each_entry_safe(q, tq, &sma->pending_const, list) {
		unlink_queue(sma, q);
		wake_up_sem_queue_prepare(&tasks, q, -EIDRM);
	}
	list_for_each_entry_safe(q, tq, &sma->pending_alter, list) {
		unlink_queue(sma, q);
		wake_up_sem_queue_prepare(&tasks, q, -EIDRM);
	}
	// Done before the lock is dropped, so that tasks queued up for the lock find the set invalid
	// when they get it.
	ipc_rmid(&sem_ids(ns), &sma->sem_perm);
	sem_unlock(sma);
	rcu_read_unlock();
	wake_up_sem_queue_do(&tasks);
	// sma is still readable after the unlock because the reference dropped on the next line keeps
	// it.
	ns->used_sems -= sma->sem_nsems;
	ipc_rcu_putref(sma, sem_rcu_free);
}

// The time is kept per semaphore, so the set's time is the latest of them, or 0 if no operation
// has completed yet.
static time_t get_semotime(struct sem_array *sma)
{
	time_t res = 0;

	for (int i = 0; i < sma->sem_nsems; i++)
		if (sma->sem_base[i].sem_otime > res)
			res = sma->sem_base[i].sem_otime;
	return res;
}

static unsigned long copy_semid_to_user(void __user *buf, struct semid64_ds *in, int version)
{
	if (version == IPC_64)
		return copy_to_user(buf, in, sizeof(*in));

	struct semid_ds out;

	// Cleared first, so that padding and fields not set below do not carry stack contents to user
	// space.
	memset(&out, 0, sizeof(out));
	ipc64_perm_to_ipc_perm(&in->sem_perm, &out.sem_perm);
	out.sem_otime = (int)in->sem_otime;
	out.sem_ctime = (int)in->sem_ctime;
	out.sem_nsems = (unsigned short)in->sem_nsems;
	return copy_to_user(buf, &out, sizeof(out));
}

static int semctl_nolock(struct ipc_namespace *ns, int semid, int cmd, int version,
			 void __user *p)
{
	struct sem_array *sma;
	int err, id = 0;

	switch (cmd) {
	case IPC_INFO:
	case SEM_INFO: {
		struct seminfo seminfo;
		int max_id;

		memset(&seminfo, 0, sizeof(seminfo));
		seminfo.semmni = ns->sem_ctls[3];
		seminfo.semmns = ns->sem_ctls[1];
		seminfo.semmsl = ns->sem_ctls[0];
		seminfo.semopm = ns->sem_ctls[2];
		seminfo.semvmx = SEMVMX;
		seminfo.semmnu = SEMMNS;
		seminfo.semmap = SEMMNS;
		seminfo.semume = SEMOPM;
		// Held so that the usage figures and the highest index describe the same moment.
		down_read(&sem_ids(ns).rwsem);
		if (cmd == SEM_INFO) {
			seminfo.semusz = sem_ids(ns).in_use;
			seminfo.semaem = ns->used_sems;
		} else {
			seminfo.semusz = 20;
			seminfo.semaem = SEMAEM;
		}
		max_id = ipc_get_maxid(&sem_ids(ns));
		up_read(&sem_ids(ns).rwsem);
		if (copy_to_user(p, &seminfo, sizeof(seminfo)))
			return -EFAULT;
		// An empty table yields a negative index, reported to user space as 0.
		return max_id < 0 ? 0 : max_id;
	}
	case IPC_STAT:
	case SEM_STAT: {
		struct semid64_ds tbuf;

		memset(&tbuf, 0, sizeof(tbuf));
		rcu_read_lock();
		if (cmd == SEM_STAT) {
			sma = sem_obtain_object(ns, semid);
			if (IS_ERR(sma)) {
				err = (int)PTR_ERR(sma);
				goto out_unlock;
			}
			// SEM_STAT was given an index, so the full identifier is its return value; IPC_STAT
			// leaves id at 0.
			id = sma->sem_perm.id;
		} else {
			sma = sem_obtain_object_check(ns, semid);
			if (IS_ERR(sma)) {
				err = (int)PTR_ERR(sma);
				goto out_unlock;
			}
		}
		err = -EACCES;
		if (ipcperms(ns, &sma->sem_perm, 0444))
			goto out_unlock;
		sem_lock(sma);
		if (!ipc_valid_object(&sma->sem_perm)) {
			sem_unlock(sma);
			err = -EIDRM;
			goto out_unlock;
		}
		kernel_to_ipc64_perm(&sma->sem_perm, &tbuf.sem_perm);
		tbuf.sem_otime = get_semotime(sma);
		tbuf.sem_ctime = sma->sem_ctime;
		tbuf.sem_nsems = sma->sem_nsems;
		sem_unlock(sma);
		rcu_read_unlock();
		// The copy can fault and sleep, so it works from tbuf after the lock and the read section
		// have been left.
		if (copy_semid_to_user(p, &tbuf, version))
			return -EFAULT;
		return id;
	}
	default:
		return -EINVAL;
	}
out_unlock:
	rcu_read_unlock();
	return err;
}

static int semctl_setval(struct ipc_namespace *ns, int semid, int semnum, unsigned long arg)
{
	struct sem_undo *un;
	struct sem_array *sma;
	struct sem *curr;
	int val = (int)arg;
	LIST_HEAD(tasks);

	if (val > SEMVMX || val < 0)
		return -ERANGE;
	rcu_read_lock();
	sma = sem_obtain_object_check(ns, semid);
	if (IS_ERR(sma)) {
		rcu_read_unlock();
		return (int)PTR_ERR(sma);
	}
	if (semnum < 0 || semnum >= sma->sem_nsems) {
		rcu_read_unlock();
		return -EINVAL;
	}
	if (ipcperms(ns, &sma->sem_perm, 0222)) {
		rcu_read_unlock();
		return -EACCES;
	}
	sem_lock(sma);
	if (!ipc_valid_object(&sma->sem_perm)) {
		sem_unlock(sma);
		rcu_read_unlock();
		return -EIDRM;
	}
	curr = &sma->sem_base[semnum];
	// The new value is absolute, so older adjustments lose their meaning. Left in place, they
	// would be added to it when their tasks exit.
	list_for_each_entry(un, &sma->list_id, list_id)
		un->semadj[semnum] = 0;
	curr->semval = val;
	curr->sempid = task_tgid_vnr(current);
	sma->sem_ctime = get_seconds();
	// The new value may release sleepers; they are collected under the lock and woken after it.
	do_smart_update(sma, NULL, 0, 0, &tasks);
	sem_unlock(sma);
	rcu_read_unlock();
	wake_up_sem_queue_do(&tasks);
	return 0;
}

static int semctl_main(struct ipc_namespace *ns, int semid, int semnum, int cmd, void __user *p)
{
	struct sem_array *sma;
	struct sem *curr;
	int err, nsems;
	// Serves sets of up to SEMMSL_FAST semaphores without an allocation; out_free compares the
	// pointer with this buffer to know whether there is anything to free.
	unsigned short fast_sem_io[SEMMSL_FAST];
	unsigned short *sem_io = fast_sem_io;
	LIST_HEAD(tasks);

	rcu_read_lock();
	sma = sem_obtain_object_check(ns, semid);
	if (IS_ERR(sma)) {
		rcu_read_unlock();
		return (int)PTR_ERR(sma);
	}
	nsems = sma->sem_nsems;
	err = -EACCES;
	if (ipcperms(ns, &sma->sem_perm, cmd == SETALL ? 0222 : 0444))
		goto out_rcu_wakeup;

	switch (cmd) {
	case GETALL: {
		unsigned short __user *array = (unsigned short __user *)p;

		sem_lock(sma);
		if (!ipc_valid_object(&sma->sem_perm)) {
			err = -EIDRM;
			goto out_unlock;
		}
		if (nsems > SEMMSL_FAST) {
			// The allocation may sleep, so the lock and the read section must go first. The
			// reference keeps the memory, but does not stop a removal, hence the second validity
			// test after relocking.
			if (!ipc_rcu_getref(sma)) {
				err = -EIDRM;
				goto out_unlock;
			}
			sem_unlock(sma);
			rcu_read_unlock();
			sem_io = (unsigned short *)ipc_alloc((int)(sizeof(unsigned short) * nsems));
			if (!sem_io) {
				ipc_rcu_putref(sma, sem_rcu_free);
				return -ENOMEM;
			}
			rcu_read_lock();
			sem_lock(sma);
			ipc_rcu_putref(sma, sem_rcu_free);
			if (!ipc_valid_object(&sma->sem_perm)) {
				err = -EIDRM;
				goto out_unlock;
			}
		}
		for (int i = 0; i < sma->sem_nsems; i++)
			sem_io[i] = (unsigned short)sma->sem_base[i].semval;
		sem_unlock(sma);
		rcu_read_unlock();
		err = 0;
		if (copy_to_user(array, sem_io, nsems * sizeof(unsigned short)))
			err = -EFAULT;
		goto out_free;
	}
	case SETALL: {
		struct sem_undo *un;

		// Values are fetched and range-checked before the lock is taken, because copying from user
		// space can sleep. One value above SEMVMX therefore rejects the call with the set
		// untouched.
		if (!ipc_rcu_getref(sma)) {
			err = -EIDRM;
			goto out_rcu_wakeup;
		}
		rcu_read_unlock();
		if (nsems > SEMMSL_FAST) {
			sem_io = (unsigned short *)ipc_alloc((int)(sizeof(unsigned short) * nsems));
			if (!sem_io) {
				ipc_rcu_putref(sma, sem_rcu_free);
				return -ENOMEM;
			}
		}
		if (copy_from_user(sem_io, p, nsems * sizeof(unsigned short))) {
			ipc_rcu_putref(sma, sem_rcu_free);
			err = -EFAULT;
			goto out_free;
		}
		for (int i = 0; i < nsems; i++) {
			if (sem_io[i] > SEMVMX) {
				ipc_rcu_putref(sma, sem_rcu_free);
				err = -ERANGE;
				goto out_free;
			}
		}
		rcu_read_lock();
		sem_lock(sma);
		// The read section entered above now protects the memory, so the reference can go before
		// validity is tested.
		ipc_rcu_putref(sma, sem_rcu_free);
		if (!ipc_valid_object(&sma->sem_perm)) {
			err = -EIDRM;
			goto out_unlock;
		}
		for (int i = 0; i < nsems; i++) {
			sma->sem_base[i].semval = sem_io[i];
			sma->sem_base[i].sempid = task_tgid_vnr(current);
		}
		list_for_each_entry(un, &sma->list_id, list_id)
			for (int i = 0; i < nsems; i++)
				un->semadj[i] = 0;
		sma->sem_ctime = get_seconds();
		do_smart_update(sma, NULL, 0, 0, &tasks);
		err = 0;
		goto out_unlock;
	}
	}

	// GETVAL, GETPID, GETNCNT, GETZCNT: one semaphore.
	err = -EINVAL;
	if (semnum < 0 || semnum >= nsems)
		goto out_rcu_wakeup;
	sem_lock(sma);
	if (!ipc_valid_object(&sma->sem_perm)) {
		err = -EIDRM;
		goto out_unlock;
	}
	curr = &sma->sem_base[semnum];
	switch (cmd) {
	case GETVAL:
		err = curr->semval;
		break;
	case GETPID:
		err = curr->sempid;
		break;
	case GETNCNT:
		err = count_semcnt(sma, (unsigned short)semnum, false);
		break;
	case GETZCNT:
		err = count_semcnt(sma, (unsigned short)semnum, true);
		break;
	}

out_unlock:
	sem_unlock(sma);
out_rcu_wakeup:
	rcu_read_unlock();
	// SETALL is the one command here that puts sleepers on tasks; for the others the list is empty
	// and this does nothing.
	wake_up_sem_queue_do(&tasks);
out_free:
	if (sem_io != fast_sem_io)
		ipc_free(sem_io, (int)(sizeof(unsigned short) * nsems));
	return err;
}

static int copy_semid_from_user(struct semid64_ds *out, void __user *buf, int version)
{
	if (version == IPC_64)
		return copy_from_user(out, buf, sizeof(*out)) ? -EFAULT : 0;

	struct semid_ds tbuf_old;

	if (copy_from_user(&tbuf_old, buf, sizeof(tbuf_old)))
		return -EFAULT;
	// The old layout contributes uid, gid and mode; the remaining fields stay zero.
	memset(out, 0, sizeof(*out));
	out->sem_perm.uid = tbuf_old.sem_perm.uid;
	out->sem_perm.gid = tbuf_old.sem_perm.gid;
	out->sem_perm.mode = tbuf_old.sem_perm.mode;
	return 0;
}

static int semctl_down(struct ipc_namespace *ns, int semid, int cmd, int version, void __user *p)
{
	struct sem_array *sma;
	struct semid64_ds semid64;
	struct kern_ipc_perm *ipcp;
	int err = 0;

	memset(&semid64, 0, sizeof(semid64));
	// Copied in before the table semaphore and the read section are entered, as the copy may sleep
	// inside neither RCU nor a spinlock.
	if (cmd == IPC_SET && copy_semid_from_user(&semid64, p, version))
		return -EFAULT;

	down_write(&sem_ids(ns).rwsem);
	rcu_read_lock();
	ipcp = ipcctl_pre_down_nolock(ns, &sem_ids(ns), semid, cmd, &semid64.sem_perm, 0);
	if (IS_ERR(ipcp)) {
		err = (int)PTR_ERR(ipcp);
		goto out_unlock1;
	}
	sma = container_of(ipcp, struct sem_array, sem_perm);
	switch (cmd) {
	case IPC_RMID:
		sem_lock(sma);
		freeary(ns, ipcp);
		// freeary has already dropped the set's lock and left the read section, so just the table
		// semaphore remains to be released.
		goto out_up;
	case IPC_SET:
		sem_lock(sma);
		err = ipc_update_perm(&semid64.sem_perm, ipcp);
		if (err)
			goto out_unlock0;
		sma->sem_ctime = get_seconds();
		break;
	default:
		err = -EINVAL;
		goto out_unlock1;
	}

out_unlock0:
	sem_unlock(sma);
out_unlock1:
	rcu_read_unlock();
out_up:
	up_write(&sem_ids(ns).rwsem);
	return err;
}

long ksys_semctl(int semid, int semnum, int cmd, unsigned long arg)
{
	struct ipc_namespace *ns = current->nsproxy->ipc_ns;
	void __user *p = (void __user *)arg;
	int version;

	if (semid < 0)
		return -EINVAL;
	// Separates the IPC_64 flag from a command such as IPC_STAT | IPC_64, so that the switch sees
	// the plain command.
	version = ipc_parse_version(&cmd);
	switch (cmd) {
	case IPC_INFO:
	case SEM_INFO:
	case IPC_STAT:
	case SEM_STAT:
		return semctl_nolock(ns, semid, cmd, version, p);
	case GETALL:
	case GETVAL:
	case GETPID:
	case GETNCNT:
	case GETZCNT:
	case SETALL:
		return semctl_main(ns, semid, semnum, cmd, p);
	case SETVAL:
		// SETVAL takes arg as the value itself, not as a user address.
		return semctl_setval(ns, semid, semnum, arg);
	case IPC_RMID:
	case IPC_SET:
		return semctl_down(ns, semid, cmd, version, p);
	default:
		return -EINVAL;
	}
}

// ---- undo lists ---------------------------------------------------------------------------------

static int get_undo_list(struct sem_undo_list **undo_listp)
{
	struct sem_undo_list *undo_list = current->sysvsem.undo_list;

	if (!undo_list) {
		undo_list = (struct sem_undo_list *)kzalloc(sizeof(*undo_list), GFP_KERNEL);
		if (!undo_list)
			return -ENOMEM;
		spin_lock_init(&undo_list->lock);
		// The creating task's own reference; copy_semundo adds one per task that shares the list.
		atomic_set(&undo_list->refcnt, 1);
		INIT_LIST_HEAD(&undo_list->list_proc);
		current->sysvsem.undo_list = undo_list;
	}
	*undo_listp = undo_list;
	return 0;
}

// The list's lock held: the record for the set, moved to the front.
static struct sem_undo *lookup_undo(struct sem_undo_list *ulp, int semid)
{
	struct sem_undo *un;

	list_for_each_entry(un, &ulp->list_proc, list_proc) {
		if (un->semid == semid) {
			list_move(&un->list_proc, &ulp->list_proc);
			return un;
		}
	}
	return NULL;
}

// The caller's undo record for the set, created if missing; with the RCU read section entered
// on success.
static struct sem_undo *find_alloc_undo(struct ipc_namespace *ns, int semid)
{
	struct sem_array *sma;
	struct sem_undo_list *ulp;
	struct sem_undo *un, *new_un;
	int nsems, error;

	error = get_undo_list(&ulp);
	if (error)
		return (struct sem_undo *)ERR_PTR(error);

	rcu_read_lock();
	spin_lock(&ulp->lock);
	un = lookup_undo(ulp, semid);
	spin_unlock(&ulp->lock);
	if (likely(un))
		goto out;

	sma = sem_obtain_object_check(ns, semid);
	if (IS_ERR(sma)) {
		rcu_read_unlock();
		return (struct sem_undo *)sma;
	}
	nsems = sma->sem_nsems;
	// The allocation below can sleep, which ends the read section, so a reference has to hold the
	// set's memory meanwhile.
	if (!ipc_rcu_getref(sma)) {
		rcu_read_unlock();
		return (struct sem_undo *)ERR_PTR(-EIDRM);
	}
	rcu_read_unlock();

	new_un = (struct sem_undo *)kzalloc(sizeof(*new_un) + sizeof(short) * nsems, GFP_KERNEL);
	if (!new_un) {
		ipc_rcu_putref(sma, sem_rcu_free);
		return (struct sem_undo *)ERR_PTR(-ENOMEM);
	}

	rcu_read_lock();
	sem_lock(sma);
	ipc_rcu_putref(sma, sem_rcu_free);
	if (!ipc_valid_object(&sma->sem_perm)) {
		sem_unlock(sma);
		rcu_read_unlock();
		kfree(new_un);
		return (struct sem_undo *)ERR_PTR(-EIDRM);
	}
	spin_lock(&ulp->lock);
	// A task sharing the undo list may have added a record during the allocation. That one is used
	// and the new one freed, so a set does not get two records on one list.
	un = lookup_undo(ulp, semid);
	if (un) {
		kfree(new_un);
		goto success;
	}
	// kzalloc has left the adjustments at 0. Linking needs both locks: the set's for list_id and
	// the undo list's for list_proc.
	new_un->semadj = (short *)(new_un + 1);
	new_un->ulp = ulp;
	new_un->semid = semid;
	list_add_rcu(&new_un->list_proc, &ulp->list_proc);
	list_add(&new_un->list_id, &sma->list_id);
	un = new_un;
success:
	spin_unlock(&ulp->lock);
	// The read section stays open, which keeps un from being freed until the caller has locked the
	// set and tested semid.
	sem_unlock(sma);
out:
	return un;
}

static int get_queue_result(struct sem_queue *q)
{
	int error = q->status;

	// The waker has claimed the record but not yet published the result, so wait for its last
	// write rather than return and release the stack under it.
	while (unlikely(error == IN_WAKEUP)) {
		cpu_relax();
		error = q->status;
	}
	return error;
}

long ksys_semtimedop(int semid, void __user *tsops, unsigned int nsops,
		     const void __user *timeout)
{
	struct ipc_namespace *ns = current->nsproxy->ipc_ns;
	struct sembuf fast_sops[SEMOPM_FAST];
	struct sembuf *sops = fast_sops, *sop;
	struct sem_undo *un;
	struct sem_array *sma;
	struct sem_queue queue;
	long jiffies_left = 0;
	int undos = 0, alter = 0, max = 0;
	long error;
	LIST_HEAD(tasks);

	if (nsops < 1 || semid < 0)
		return -EINVAL;
	if (nsops > (unsigned int)ns->sem_ctls[2])
		return -E2BIG;
	if (nsops > SEMOPM_FAST) {
		// The per-call limit is a tunable: the buffer size must not wrap.
		if (nsops > INT_MAX / sizeof(*sops))
			return -E2BIG;
		sops = (struct sembuf *)kmalloc(sizeof(*sops) * nsops, GFP_KERNEL);
		if (!sops)
			return -ENOMEM;
	}
	if (copy_from_user(sops, tsops, nsops * sizeof(*sops))) {
		error = -EFAULT;
		goto out_free;
	}
	if (timeout) {
		struct timespec ts;

		if (copy_from_user(&ts, timeout, sizeof(ts))) {
			error = -EFAULT;
			goto out_free;
		}
		if (ts.tv_sec < 0 || ts.tv_nsec < 0 || ts.tv_nsec >= NSEC_PER_SEC) {
			error = -EINVAL;
			goto out_free;
		}
		jiffies_left = (long)timespec_to_jiffies(&ts);
	}
	// One pass finds the highest semaphore number, so a single comparison checks the bounds later.
	// It also finds whether anything changes, which decides the permission asked for and the queue
	// to sleep on.
	for (sop = sops; sop < sops + nsops; sop++) {
		if (sop->sem_num >= max)
			max = sop->sem_num;
		if (sop->sem_flg & SEM_UNDO)
			undos = 1;
		if (sop->sem_op != 0)
			alter = 1;
	}

	if (undos) {
		un = find_alloc_undo(ns, semid);
		if (IS_ERR(un)) {
			error = PTR_ERR(un);
			goto out_free;
		}
	} else {
		un = NULL;
		// find_alloc_undo returns inside a read section, so this branch enters one too and the
		// lookup below is covered either way.
		rcu_read_lock();
	}

	sma = sem_obtain_object_check(ns, semid);
	if (IS_ERR(sma)) {
		rcu_read_unlock();
		error = PTR_ERR(sma);
		goto out_free;
	}
	error = -EFBIG;
	if (max >= sma->sem_nsems)
		goto out_rcu_wakeup;
	error = -EACCES;
	if (ipcperms(ns, &sma->sem_perm, alter ? 0222 : 0444))
		goto out_rcu_wakeup;

	sem_lock(sma);
	error = -EIDRM;
	if (!ipc_valid_object(&sma->sem_perm))
		goto out_unlock;
	// The set was removed and its identifier reused since the record was found.
	if (un && un->semid == -1)
		goto out_unlock;

	queue.sops = sops;
	queue.nsops = (int)nsops;
	queue.undo = un;
	queue.pid = task_tgid_vnr(current);
	queue.alter = alter;
	queue.blocking = NULL;

	error = perform_atomic_semop(sma, &queue);
	if (error == 0) {
		if (alter)
			do_smart_update(sma, sops, (int)nsops, 1, &tasks);
		else
			sma->sem_base[sops[0].sem_num].sem_otime = get_seconds();
	}
	// 0 and negative errors are final; a result of 1 goes on to queue the request and sleep.
	if (error <= 0)
		goto out_unlock;

	if (alter)
		list_add_tail(&queue.list, &sma->pending_alter);
	else
		list_add_tail(&queue.list, &sma->pending_const);
	if (nsops > 1)
		sma->complex_count++;
	queue.status = -EINTR;
	queue.sleeper = current;

	for (;;) {
		// Set before the lock is dropped: a waker that gets in between makes the task runnable
		// again, so schedule does not sleep through the wakeup.
		__set_current_state(TASK_INTERRUPTIBLE);
		sem_unlock(sma);
		rcu_read_unlock();

		if (timeout)
			jiffies_left = schedule_timeout(jiffies_left);
		else
			schedule();

		error = get_queue_result(&queue);
		if (error != -EINTR) {
			// The waker's changes of the set are seen before the result is used.
			smp_mb();
			goto out_free;
		}

		rcu_read_lock();
		// No result was seen, so this is a signal, a timeout or a stray wakeup. A waker may still
		// be completing the request, so the status is read again after the lookup; anything but
		// -EINTR means the record is already off the queue, even if the set is gone.
		sma = sem_obtain_lock(ns, semid);
		error = get_queue_result(&queue);
		if (IS_ERR(sma)) {
			rcu_read_unlock();
			goto out_free;
		}
		if (error != -EINTR)
			goto out_unlock;

		// jiffies_left carries over from round to round, so a stray wakeup does not restart the
		// full timeout.
		if (timeout && jiffies_left == 0) {
			error = -EAGAIN;
			break;
		}
		if (signal_pending(current)) {
			error = -EINTR;
			break;
		}
	}
	// No waker has claimed the record, so it is still linked and must leave the queue before this
	// stack frame goes away.
	unlink_queue(sma, &queue);

out_unlock:
	sem_unlock(sma);
out_rcu_wakeup:
	rcu_read_unlock();
	wake_up_sem_queue_do(&tasks);
out_free:
	if (sops != fast_sops)
		kfree(sops);
	return error;
}

int copy_semundo(unsigned long clone_flags, struct task_struct *tsk)
{
	struct sem_undo_list *undo_list;
	int error;

	if (clone_flags & CLONE_SYSVSEM) {
		// Creates the list for the current task if it has none, so that both tasks share one from
		// the start.
		error = get_undo_list(&undo_list);
		if (error)
			return error;
		atomic_inc(&undo_list->refcnt);
		tsk->sysvsem.undo_list = undo_list;
	} else {
		tsk->sysvsem.undo_list = NULL;
	}
	return 0;
}

// The task lets go of its undo list; its adjustments are applied when it was the last holder.
static noinline void exit_sem_list(struct task_struct *tsk, struct sem_undo_list *ulp)
{
	tsk->sysvsem.undo_list = NULL;
	if (!atomic_dec_and_test(&ulp->refcnt))
		return;

	for (;;) {
		struct sem_array *sma;
		struct sem_undo *un;
		int semid;
		LIST_HEAD(tasks);

		rcu_read_lock();
		un = list_entry_rcu(ulp->list_proc.next, struct sem_undo, list_proc);
		// The next link leading back to the head means that the list is empty and the work is
		// done.
		if (&un->list_proc == &ulp->list_proc) {
			rcu_read_unlock();
			break;
		}
		spin_lock(&ulp->lock);
		semid = un->semid;
		spin_unlock(&ulp->lock);
		// The set's removal unlinks the record: the next one is at the front now.
		if (semid == -1) {
			rcu_read_unlock();
			continue;
		}
		sma = sem_obtain_object_check(tsk->nsproxy->ipc_ns, semid);
		if (IS_ERR(sma)) {
			rcu_read_unlock();
			continue;
		}
		sem_lock(sma);
		if (!ipc_valid_object(&sma->sem_perm)) {
			sem_unlock(sma);
			rcu_read_unlock();
			continue;
		}
		spin_lock(&ulp->lock);
		// The set was not locked when the record was first seen, so it may have been unlinked
		// since. The second lookup, with the set locked, settles that.
		un = lookup_undo(ulp, semid);
		spin_unlock(&ulp->lock);
		if (!un) {
			sem_unlock(sma);
			rcu_read_unlock();
			continue;
		}
		list_del(&un->list_id);
		spin_lock(&ulp->lock);
		list_del_rcu(&un->list_proc);
		spin_unlock(&ulp->lock);

		for (int i = 0; i < sma->sem_nsems; i++) {
			struct sem *semaphore = &sma->sem_base[i];

			if (un->semadj[i]) {
				// Clamped to the range 0 to SEMVMX, because an exiting task cannot wait for room:
				// value 1 with adjustment -3 becomes 0.
				semaphore->semval += un->semadj[i];
				if (semaphore->semval < 0)
					semaphore->semval = 0;
				if (semaphore->semval > SEMVMX)
					semaphore->semval = SEMVMX;
				semaphore->sempid = task_tgid_vnr(current);
			}
		}
		do_smart_update(sma, NULL, 0, 1, &tasks);
		sem_unlock(sma);
		rcu_read_unlock();
		wake_up_sem_queue_do(&tasks);
		call_rcu(&un->rcu, free_un);
	}
	// Readers of the list hold its lock: wait for the last to leave before freeing.
	spin_lock(&ulp->lock);
	spin_unlock(&ulp->lock);
	kfree(ulp);
}

// Every exit comes here, and most tasks never had an undo list: that test runs before the
// frame and the stack-protector check of the list's walk.
void exit_sem(struct task_struct *tsk)
{
	struct sem_undo_list *ulp = tsk->sysvsem.undo_list;

	if (ulp)
		exit_sem_list(tsk, ulp);
}

// The limits are, by index, semaphores per set, semaphores in the namespace, operations per call
// and sets in the namespace.
void sem_init_ns(struct ipc_namespace *ns)
{
	ns->sem_ctls[0] = SEMMSL;
	ns->sem_ctls[1] = SEMMNS;
	ns->sem_ctls[2] = SEMOPM;
	ns->sem_ctls[3] = SEMMNI;
	ns->used_sems = 0;
	ipc_init_ids(&ns->ids[IPC_SEM_IDS]);
}

void sem_exit_ns(struct ipc_namespace *ns)
{
	// Removes the sets through freeary, which still takes them out of the table, so the idr itself
	// is destroyed afterwards.
	free_ipcs(ns, &sem_ids(ns), freeary);
	idr_destroy(&ns->ids[IPC_SEM_IDS].ipcs_idr);
}

static int sysvipc_sem_proc_show(struct seq_file *s, void *it)
{
	struct user_namespace *user_ns = s->user_ns;
	struct kern_ipc_perm *ipcp = (struct kern_ipc_perm *)it;
	struct sem_array *sma = container_of(ipcp, struct sem_array, sem_perm);

	// Owner and creator ids are shown as the reader's user namespace maps them.
	seq_printf(s, "%10d %10d  %4o %10u %5u %5u %5u %5u %10lu %10lu\n", sma->sem_perm.key,
		   sma->sem_perm.id, sma->sem_perm.mode, sma->sem_nsems,
		   from_kuid_munged(user_ns, sma->sem_perm.uid),
		   from_kgid_munged(user_ns, sma->sem_perm.gid),
		   from_kuid_munged(user_ns, sma->sem_perm.cuid),
		   from_kgid_munged(user_ns, sma->sem_perm.cgid),
		   (unsigned long)get_semotime(sma), (unsigned long)sma->sem_ctime);
	return 0;
}

void sem_init(void)
{
	// The initial namespace is a static object that does not pass through create_ipc_ns, so its
	// limits and table are set up here.
	sem_init_ns(&init_ipc_ns);
	ipc_init_proc_interface("sysvipc/sem",
				"       key      semid perms      nsems   uid   gid  cuid  cgid      otime      ctime\n",
				IPC_SEM_IDS, sysvipc_sem_proc_show);
}
