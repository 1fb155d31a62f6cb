// System V message queues. A sender that finds a sleeping receiver whose type rule matches hands
// the message over without queueing it; receivers and senders sleep on the queue's lists and are
// woken with their result published in two steps, since their records live on their stacks.
#include "util.h"
#include <norvo/msg.h>
#include <norvo/sched.h>
#include <norvo/sched/signal.h>
#include <norvo/nsproxy.h>
#include <norvo/capability.h>
#include <norvo/cred.h>
#include <norvo/slab.h>
#include <norvo/uaccess.h>
#include <norvo/seq_file.h>
#include <norvo/timekeeping.h>
#include <norvo/user_namespace.h>
#include <norvo/string.h>
#include <norvo/errno.h>

struct msg_queue {
	struct kern_ipc_perm q_perm;
	time_t q_stime;
	time_t q_rtime;
	time_t q_ctime;
	unsigned long q_cbytes;
	unsigned long q_qnum;
	unsigned long q_qbytes;
	pid_t q_lspid;
	pid_t q_lrpid;
	struct list_head q_messages;
	struct list_head q_receivers;
	struct list_head q_senders;
};

struct msg_receiver {
	struct list_head r_list;
	struct task_struct *r_tsk;
	int r_mode;
	long r_msgtype;
	long r_maxsize;
	struct msg_msg *volatile r_msg;
};

struct msg_sender {
	struct list_head list;
	struct task_struct *tsk;
};

#define SEARCH_ANY 1
#define SEARCH_EQUAL 2
#define SEARCH_NOTEQUAL 3
#define SEARCH_LESSEQUAL 4
#define SEARCH_NUMBER 5

#define ERR_RESTART_NOHAND (-ERESTARTNOHAND)

static inline struct msg_queue *msq_obtain_object(struct ipc_namespace *ns, int id)
{
	struct kern_ipc_perm *ipcp = ipc_obtain_object(&msg_ids(ns), id);

	if (IS_ERR(ipcp))
		return (struct msg_queue *)ipcp;
	return container_of(ipcp, struct msg_queue, q_perm);
}

static inline struct msg_queue *msq_obtain_object_check(struct ipc_namespace *ns, int id)
{
	struct kern_ipc_perm *ipcp = ipc_obtain_object_check(&msg_ids(ns), id);

	if (IS_ERR(ipcp))
		return (struct msg_queue *)ipcp;
	return container_of(ipcp, struct msg_queue, q_perm);
}

static void msg_rcu_free(struct rcu_head *head)
{
	ipc_rcu_free(head);
}

static int newque(struct ipc_namespace *ns, struct ipc_params *params)
{
	struct msg_queue *msq = (struct msg_queue *)ipc_rcu_alloc(sizeof(*msq));
	int id;

	if (!msq)
		return -ENOMEM;
	msq->q_perm.mode = (umode_t)(params->flg & 0777);
	msq->q_perm.key = params->key;
	msq->q_perm.security = NULL;
	msq->q_stime = msq->q_rtime = 0;
	msq->q_ctime = get_seconds();
	msq->q_cbytes = msq->q_qnum = 0;
	msq->q_qbytes = ns->msg_ctlmnb;
	msq->q_lspid = msq->q_lrpid = 0;
	INIT_LIST_HEAD(&msq->q_messages);
	INIT_LIST_HEAD(&msq->q_receivers);
	INIT_LIST_HEAD(&msq->q_senders);

	id = ipc_addid(&msg_ids(ns), &msq->q_perm, (int)ns->msg_ctlmni);
	if (id < 0) {
		ipc_rcu_putref(msq, msg_rcu_free);
		return id;
	}
	ipc_unlock_object(&msq->q_perm);
	rcu_read_unlock();
	return msq->q_perm.id;
}

static void ss_add(struct msg_queue *msq, struct msg_sender *mss)
{
	mss->tsk = current;
	__set_current_state(TASK_INTERRUPTIBLE);
	list_add_tail(&mss->list, &msq->q_senders);
}

static void ss_del(struct msg_sender *mss)
{
	if (mss->list.next)
		list_del(&mss->list);
}

static void ss_wakeup(struct list_head *h, int kill)
{
	struct msg_sender *mss, *t;

	list_for_each_entry_safe(mss, t, h, list) {
		if (kill)
			mss->list.next = NULL;
		wake_up_process(mss->tsk);
	}
}

static void expunge_all(struct msg_queue *msq, int res)
{
	struct msg_receiver *msr, *t;

	list_for_each_entry_safe(msr, t, &msq->q_receivers, r_list) {
		msr->r_msg = NULL;
		wake_up_process(msr->r_tsk);
		smp_mb();
		msr->r_msg = (struct msg_msg *)ERR_PTR(res);
	}
}

// Queue locked, table semaphore held for writing.
static void freeque(struct ipc_namespace *ns, struct kern_ipc_perm *ipcp)
{
	struct msg_queue *msq = container_of(ipcp, struct msg_queue, q_perm);
	struct msg_msg *msg, *t;

	expunge_all(msq, -EIDRM);
	ss_wakeup(&msq->q_senders, 1);
	ipc_rmid(&msg_ids(ns), &msq->q_perm);
	ipc_unlock_object(&msq->q_perm);
	rcu_read_unlock();

	list_for_each_entry_safe(msg, t, &msq->q_messages, m_list) {
		atomic_dec(&ns->msg_hdrs);
		free_msg(msg);
	}
	atomic_sub((int)msq->q_cbytes, &ns->msg_bytes);
	ipc_rcu_putref(msq, msg_rcu_free);
}

long ksys_msgget(key_t key, int msgflg)
{
	static const struct ipc_ops msg_ops = { .getnew = newque, .associate = NULL,
						.more_checks = NULL };
	struct ipc_namespace *ns = current->nsproxy->ipc_ns;
	struct ipc_params params;

	params.key = key;
	params.flg = msgflg;
	return ipcget(ns, &msg_ids(ns), &msg_ops, &params);
}

static unsigned long copy_msqid_to_user(void __user *buf, struct msqid64_ds *in, int version)
{
	if (version == IPC_64)
		return copy_to_user(buf, in, sizeof(*in));

	struct msqid_ds out;

	memset(&out, 0, sizeof(out));
	ipc64_perm_to_ipc_perm(&in->msg_perm, &out.msg_perm);
	out.msg_stime = (int)in->msg_stime;
	out.msg_rtime = (int)in->msg_rtime;
	out.msg_ctime = (int)in->msg_ctime;
	out.msg_lcbytes = in->msg_cbytes;
	out.msg_cbytes = in->msg_cbytes > 65535 ? 65535 : (unsigned short)in->msg_cbytes;
	out.msg_lqbytes = in->msg_qbytes;
	out.msg_qbytes = in->msg_qbytes > 65535 ? 65535 : (unsigned short)in->msg_qbytes;
	out.msg_qnum = in->msg_qnum > 65535 ? 65535 : (unsigned short)in->msg_qnum;
	out.msg_lspid = (unsigned short)in->msg_lspid;
	out.msg_lrpid = (unsigned short)in->msg_lrpid;
	return copy_to_user(buf, &out, sizeof(out));
}

static unsigned long copy_msqid_from_user(struct msqid64_ds *out, void __user *buf, int version)
{
	if (version == IPC_64)
		return copy_from_user(out, buf, sizeof(*out));

	struct msqid_ds tbuf_old;

	if (copy_from_user(&tbuf_old, buf, sizeof(tbuf_old)))
		return 1;
	memset(out, 0, sizeof(*out));
	out->msg_perm.uid = tbuf_old.msg_perm.uid;
	out->msg_perm.gid = tbuf_old.msg_perm.gid;
	out->msg_perm.mode = tbuf_old.msg_perm.mode;
	out->msg_qbytes = tbuf_old.msg_qbytes ? tbuf_old.msg_qbytes : tbuf_old.msg_lqbytes;
	return 0;
}

static int msgctl_down(struct ipc_namespace *ns, int msqid, int cmd, struct msqid64_ds *msqid64)
{
	struct kern_ipc_perm *ipcp;
	struct msg_queue *msq;
	int err = 0;

	down_write(&msg_ids(ns).rwsem);
	rcu_read_lock();
	ipcp = ipcctl_pre_down_nolock(ns, &msg_ids(ns), msqid, cmd, &msqid64->msg_perm,
				      (int)msqid64->msg_qbytes);
	if (IS_ERR(ipcp)) {
		err = (int)PTR_ERR(ipcp);
		goto out_unlock1;
	}
	msq = container_of(ipcp, struct msg_queue, q_perm);

	switch (cmd) {
	case IPC_RMID:
		ipc_lock_object(&msq->q_perm);
		freeque(ns, ipcp);
		goto out_up;
	case IPC_SET:
		if (msqid64->msg_qbytes > ns->msg_ctlmnb && !capable(CAP_SYS_RESOURCE)) {
			err = -EPERM;
			goto out_unlock1;
		}
		ipc_lock_object(&msq->q_perm);
		err = ipc_update_perm(&msqid64->msg_perm, ipcp);
		if (err)
			goto out_unlock0;
		msq->q_qbytes = msqid64->msg_qbytes;
		msq->q_ctime = get_seconds();
		// Sleepers search again under the new limit.
		expunge_all(msq, -EAGAIN);
		ss_wakeup(&msq->q_senders, 0);
		break;
	default:
		err = -EINVAL;
		goto out_unlock1;
	}

out_unlock0:
	ipc_unlock_object(&msq->q_perm);
out_unlock1:
	rcu_read_unlock();
out_up:
	up_write(&msg_ids(ns).rwsem);
	return err;
}

static int msgctl_nolock(struct ipc_namespace *ns, int msqid, int cmd, int version,
			 void __user *buf)
{
	struct msg_queue *msq;
	int err, success_return;

	switch (cmd) {
	case IPC_INFO:
	case MSG_INFO: {
		struct msginfo msginfo;
		int max_id;

		if (!buf)
			return -EFAULT;
		memset(&msginfo, 0, sizeof(msginfo));
		msginfo.msgmni = (int)ns->msg_ctlmni;
		msginfo.msgmax = (int)ns->msg_ctlmax;
		msginfo.msgmnb = (int)ns->msg_ctlmnb;
		msginfo.msgssz = 16;
		msginfo.msgseg = 65535;
		down_read(&msg_ids(ns).rwsem);
		if (cmd == MSG_INFO) {
			msginfo.msgpool = msg_ids(ns).in_use;
			msginfo.msgmap = atomic_read(&ns->msg_hdrs);
			msginfo.msgtql = atomic_read(&ns->msg_bytes);
		} else {
			msginfo.msgmap = 16384;
			msginfo.msgpool = 512000;
			msginfo.msgtql = 16384;
		}
		max_id = ipc_get_maxid(&msg_ids(ns));
		up_read(&msg_ids(ns).rwsem);
		if (copy_to_user(buf, &msginfo, sizeof(msginfo)))
			return -EFAULT;
		return max_id < 0 ? 0 : max_id;
	}
	case MSG_STAT:
	case IPC_STAT: {
		struct msqid64_ds tbuf;

		if (!buf)
			return -EFAULT;
		memset(&tbuf, 0, sizeof(tbuf));
		rcu_read_lock();
		if (cmd == MSG_STAT) {
			msq = msq_obtain_object(ns, msqid);
			if (IS_ERR(msq)) {
				err = (int)PTR_ERR(msq);
				goto out_unlock;
			}
			success_return = msq->q_perm.id;
		} else {
			msq = msq_obtain_object_check(ns, msqid);
			if (IS_ERR(msq)) {
				err = (int)PTR_ERR(msq);
				goto out_unlock;
			}
			success_return = 0;
		}
		err = -EACCES;
		if (ipcperms(ns, &msq->q_perm, 0444))
			goto out_unlock;
		ipc_lock_object(&msq->q_perm);
		if (!ipc_valid_object(&msq->q_perm)) {
			ipc_unlock_object(&msq->q_perm);
			err = -EIDRM;
			goto out_unlock;
		}
		kernel_to_ipc64_perm(&msq->q_perm, &tbuf.msg_perm);
		tbuf.msg_stime = msq->q_stime;
		tbuf.msg_rtime = msq->q_rtime;
		tbuf.msg_ctime = msq->q_ctime;
		tbuf.msg_cbytes = msq->q_cbytes;
		tbuf.msg_qnum = msq->q_qnum;
		tbuf.msg_qbytes = msq->q_qbytes;
		tbuf.msg_lspid = msq->q_lspid;
		tbuf.msg_lrpid = msq->q_lrpid;
		ipc_unlock_object(&msq->q_perm);
		rcu_read_unlock();
		if (copy_msqid_to_user(buf, &tbuf, version))
			return -EFAULT;
		return success_return;
	}
	default:
		return -EINVAL;
	}

out_unlock:
	rcu_read_unlock();
	return err;
}

long ksys_msgctl(int msqid, int cmd, void __user *buf)
{
	struct ipc_namespace *ns = current->nsproxy->ipc_ns;
	struct msqid64_ds msqid64;
	int version;

	if (msqid < 0 || cmd < 0)
		return -EINVAL;
	version = ipc_parse_version(&cmd);
	switch (cmd) {
	case IPC_INFO:
	case MSG_INFO:
	case MSG_STAT:
	case IPC_STAT:
		return msgctl_nolock(ns, msqid, cmd, version, buf);
	case IPC_SET:
		if (copy_msqid_from_user(&msqid64, buf, version))
			return -EFAULT;
		return msgctl_down(ns, msqid, cmd, &msqid64);
	case IPC_RMID:
		memset(&msqid64, 0, sizeof(msqid64));
		return msgctl_down(ns, msqid, cmd, &msqid64);
	default:
		return -EINVAL;
	}
}

static int testmsg(struct msg_msg *msg, long type, int mode)
{
	switch (mode) {
	case SEARCH_ANY:
	case SEARCH_NUMBER:
		return 1;
	case SEARCH_LESSEQUAL:
		return msg->m_type <= type;
	case SEARCH_EQUAL:
		return msg->m_type == type;
	case SEARCH_NOTEQUAL:
		return msg->m_type != type;
	}
	return 0;
}

// Queue locked: true when the message went to a sleeping receiver.
static int pipelined_send(struct msg_queue *msq, struct msg_msg *msg)
{
	struct msg_receiver *msr, *t;

	list_for_each_entry_safe(msr, t, &msq->q_receivers, r_list) {
		if (!testmsg(msg, msr->r_msgtype, msr->r_mode))
			continue;
		list_del(&msr->r_list);
		if (msr->r_maxsize < (long)msg->m_ts) {
			msr->r_msg = NULL;
			wake_up_process(msr->r_tsk);
			smp_mb();
			msr->r_msg = (struct msg_msg *)ERR_PTR(-E2BIG);
		} else {
			msq->q_lrpid = task_pid_vnr(msr->r_tsk);
			msq->q_rtime = get_seconds();
			msr->r_msg = NULL;
			wake_up_process(msr->r_tsk);
			smp_mb();
			msr->r_msg = msg;
			return 1;
		}
	}
	return 0;
}

static long do_msgsnd(int msqid, long mtype, void __user *mtext, size_t msgsz, int msgflg)
{
	struct ipc_namespace *ns = current->nsproxy->ipc_ns;
	struct msg_queue *msq;
	struct msg_msg *msg;
	long err;

	// A size from user space is unsigned here: a negative one shows as above the limit.
	if (msgsz > ns->msg_ctlmax || (long)msgsz < 0 || msqid < 0)
		return -EINVAL;
	if (mtype < 1)
		return -EINVAL;

	msg = load_msg(mtext, msgsz);
	if (IS_ERR(msg))
		return PTR_ERR(msg);
	msg->m_type = mtype;
	msg->m_ts = msgsz;

	rcu_read_lock();
	msq = msq_obtain_object_check(ns, msqid);
	if (IS_ERR(msq)) {
		err = PTR_ERR(msq);
		goto out_unlock1;
	}
	ipc_lock_object(&msq->q_perm);

	for (;;) {
		struct msg_sender s;

		err = -EACCES;
		if (ipcperms(ns, &msq->q_perm, 0222))
			goto out_unlock0;
		if (!ipc_valid_object(&msq->q_perm)) {
			err = -EIDRM;
			goto out_unlock0;
		}
		// The byte limit bounds the number of messages too, so that empty messages cannot
		// pile up without limit.
		if (msgsz + msq->q_cbytes <= msq->q_qbytes && 1 + msq->q_qnum <= msq->q_qbytes)
			break;
		if (msgflg & IPC_NOWAIT) {
			err = -EAGAIN;
			goto out_unlock0;
		}
		ss_add(msq, &s);
		if (!ipc_rcu_getref(msq)) {
			err = -EIDRM;
			ss_del(&s);
			__set_current_state(TASK_RUNNING);
			goto out_unlock0;
		}
		ipc_unlock_object(&msq->q_perm);
		rcu_read_unlock();
		schedule();

		rcu_read_lock();
		ipc_lock_object(&msq->q_perm);
		ipc_rcu_putref(msq, msg_rcu_free);
		if (!ipc_valid_object(&msq->q_perm)) {
			err = -EIDRM;
			goto out_unlock0;
		}
		ss_del(&s);
		if (signal_pending(current)) {
			err = ERR_RESTART_NOHAND;
			goto out_unlock0;
		}
	}

	msq->q_lspid = task_tgid_vnr(current);
	msq->q_stime = get_seconds();
	if (!pipelined_send(msq, msg)) {
		list_add_tail(&msg->m_list, &msq->q_messages);
		msq->q_cbytes += msgsz;
		msq->q_qnum++;
		atomic_add((int)msgsz, &ns->msg_bytes);
		atomic_inc(&ns->msg_hdrs);
	}
	err = 0;
	msg = NULL;

out_unlock0:
	ipc_unlock_object(&msq->q_perm);
out_unlock1:
	rcu_read_unlock();
	if (msg)
		free_msg(msg);
	return err;
}

long ksys_msgsnd(int msqid, void __user *msgp, size_t msgsz, int msgflg)
{
	long mtype;

	if (get_user(mtype, (long __user *)msgp))
		return -EFAULT;
	return do_msgsnd(msqid, mtype, (char __user *)msgp + sizeof(long), msgsz, msgflg);
}

static inline int convert_mode(long *msgtyp, int msgflg)
{
	if (msgflg & MSG_COPY)
		return SEARCH_NUMBER;
	if (*msgtyp == 0)
		return SEARCH_ANY;
	if (*msgtyp < 0) {
		// The bound of the most negative type is the largest type.
		if (*msgtyp == LONG_MIN)
			*msgtyp = LONG_MAX;
		else
			*msgtyp = -*msgtyp;
		return SEARCH_LESSEQUAL;
	}
	if (msgflg & MSG_EXCEPT)
		return SEARCH_NOTEQUAL;
	return SEARCH_EQUAL;
}

static struct msg_msg *find_msg(struct msg_queue *msq, long *msgtyp, int mode)
{
	struct msg_msg *msg, *found = NULL;
	long count = 0;

	list_for_each_entry(msg, &msq->q_messages, m_list) {
		if (!testmsg(msg, *msgtyp, mode))
			continue;
		if (mode == SEARCH_LESSEQUAL && msg->m_type != 1) {
			*msgtyp = msg->m_type - 1;
			found = msg;
		} else if (mode == SEARCH_NUMBER) {
			if (*msgtyp == count)
				return msg;
		} else {
			return msg;
		}
		count++;
	}
	return found ? found : (struct msg_msg *)ERR_PTR(-EAGAIN);
}

static long do_msg_fill(void __user *dest, struct msg_msg *msg, size_t bufsz)
{
	struct msgbuf __user *msgp = (struct msgbuf __user *)dest;
	size_t msgsz;

	if (put_user(msg->m_type, &msgp->mtype))
		return -EFAULT;
	msgsz = bufsz > msg->m_ts ? msg->m_ts : bufsz;
	if (store_msg(msgp->mtext, msg, msgsz))
		return -EFAULT;
	return (long)msgsz;
}

// The copy buffer of a receive with MSG_COPY: as large as the caller's buffer allows.
static struct msg_msg *prepare_copy(void __user *buf, size_t bufsz)
{
	struct msg_msg *copy = load_msg(buf, bufsz);

	if (!IS_ERR(copy))
		copy->m_ts = bufsz;
	return copy;
}

static long do_msgrcv(int msqid, void __user *buf, size_t bufsz, long msgtyp, int msgflg)
{
	struct ipc_namespace *ns = current->nsproxy->ipc_ns;
	struct msg_queue *msq;
	struct msg_msg *msg, *copy = NULL;
	int mode;

	if (msqid < 0 || (long)bufsz < 0)
		return -EINVAL;
	if (msgflg & MSG_COPY) {
		if ((msgflg & MSG_EXCEPT) || !(msgflg & IPC_NOWAIT))
			return -EINVAL;
		copy = prepare_copy(buf, min_t(size_t, bufsz, ns->msg_ctlmax));
		if (IS_ERR(copy))
			return PTR_ERR(copy);
	}
	mode = convert_mode(&msgtyp, msgflg);

	rcu_read_lock();
	msq = msq_obtain_object_check(ns, msqid);
	if (IS_ERR(msq)) {
		rcu_read_unlock();
		if (copy)
			free_msg(copy);
		return PTR_ERR(msq);
	}

	for (;;) {
		struct msg_receiver msr_d;

		msg = (struct msg_msg *)ERR_PTR(-EACCES);
		if (ipcperms(ns, &msq->q_perm, 0444))
			goto out_unlock1;
		ipc_lock_object(&msq->q_perm);
		if (!ipc_valid_object(&msq->q_perm)) {
			msg = (struct msg_msg *)ERR_PTR(-EIDRM);
			goto out_unlock0;
		}

		msg = find_msg(msq, &msgtyp, mode);
		if (!IS_ERR(msg)) {
			if (bufsz < msg->m_ts && !(msgflg & MSG_NOERROR)) {
				msg = (struct msg_msg *)ERR_PTR(-E2BIG);
				goto out_unlock0;
			}
			if (msgflg & MSG_COPY) {
				msg = copy_msg(msg, copy);
				goto out_unlock0;
			}
			list_del(&msg->m_list);
			msq->q_qnum--;
			msq->q_rtime = get_seconds();
			msq->q_lrpid = task_tgid_vnr(current);
			msq->q_cbytes -= msg->m_ts;
			atomic_sub((int)msg->m_ts, &ns->msg_bytes);
			atomic_dec(&ns->msg_hdrs);
			ss_wakeup(&msq->q_senders, 0);
			goto out_unlock0;
		}

		if (msgflg & IPC_NOWAIT) {
			msg = (struct msg_msg *)ERR_PTR(-ENOMSG);
			goto out_unlock0;
		}

		list_add_tail(&msr_d.r_list, &msq->q_receivers);
		msr_d.r_tsk = current;
		msr_d.r_msgtype = msgtyp;
		msr_d.r_mode = mode;
		msr_d.r_maxsize = (msgflg & MSG_NOERROR) ? INT_MAX : (long)bufsz;
		msr_d.r_msg = (struct msg_msg *)ERR_PTR(-EAGAIN);
		__set_current_state(TASK_INTERRUPTIBLE);
		ipc_unlock_object(&msq->q_perm);
		rcu_read_unlock();
		schedule();

		// A waker sets r_msg to NULL before waking and the result after: until then the
		// record on this stack is still being written.
		rcu_read_lock();
		msg = msr_d.r_msg;
		while (msg == NULL) {
			cpu_relax();
			msg = msr_d.r_msg;
		}
		if (msg != ERR_PTR(-EAGAIN))
			goto out_unlock1;

		ipc_lock_object(&msq->q_perm);
		msg = msr_d.r_msg;
		while (msg == NULL) {
			cpu_relax();
			msg = msr_d.r_msg;
		}
		if (msg != ERR_PTR(-EAGAIN))
			goto out_unlock0;
		list_del(&msr_d.r_list);
		if (signal_pending(current)) {
			msg = (struct msg_msg *)ERR_PTR(ERR_RESTART_NOHAND);
			goto out_unlock0;
		}
		ipc_unlock_object(&msq->q_perm);
	}

out_unlock0:
	ipc_unlock_object(&msq->q_perm);
out_unlock1:
	rcu_read_unlock();
	if (IS_ERR(msg)) {
		if (copy)
			free_msg(copy);
		return PTR_ERR(msg);
	}
	bufsz = do_msg_fill(buf, msg, bufsz);
	free_msg(msg);
	return (long)bufsz;
}

long ksys_msgrcv(int msqid, void __user *msgp, size_t msgsz, long msgtyp, int msgflg)
{
	return do_msgrcv(msqid, msgp, msgsz, msgtyp, msgflg);
}

void msg_init_ns(struct ipc_namespace *ns)
{
	ns->msg_ctlmax = MSGMAX;
	ns->msg_ctlmnb = MSGMNB;
	ns->msg_ctlmni = MSGMNI;
	atomic_set(&ns->msg_bytes, 0);
	atomic_set(&ns->msg_hdrs, 0);
	ipc_init_ids(&ns->ids[IPC_MSG_IDS]);
}

void msg_exit_ns(struct ipc_namespace *ns)
{
	free_ipcs(ns, &msg_ids(ns), freeque);
	idr_destroy(&ns->ids[IPC_MSG_IDS].ipcs_idr);
}

static int sysvipc_msg_proc_show(struct seq_file *s, void *it)
{
	struct user_namespace *user_ns = s->user_ns;
	struct kern_ipc_perm *ipcp = (struct kern_ipc_perm *)it;
	struct msg_queue *msq = container_of(ipcp, struct msg_queue, q_perm);

	seq_printf(s, "%10d %10d  %4o  %10lu %10lu %5u %5u %5u %5u %5u %5u %10lu %10lu %10lu\n",
		   msq->q_perm.key, msq->q_perm.id, msq->q_perm.mode, msq->q_cbytes, msq->q_qnum,
		   msq->q_lspid, msq->q_lrpid, from_kuid_munged(user_ns, msq->q_perm.uid),
		   from_kgid_munged(user_ns, msq->q_perm.gid),
		   from_kuid_munged(user_ns, msq->q_perm.cuid),
		   from_kgid_munged(user_ns, msq->q_perm.cgid), (unsigned long)msq->q_stime,
		   (unsigned long)msq->q_rtime, (unsigned long)msq->q_ctime);
	return 0;
}

void msg_init(void)
{
	msg_init_ns(&init_ipc_ns);
	ipc_init_proc_interface("sysvipc/msg",
				"       key      msqid perms      cbytes       qnum lspid lrpid   uid   gid  cuid  cgid      stime      rtime      ctime\n",
				IPC_MSG_IDS, sysvipc_msg_proc_show);
}
