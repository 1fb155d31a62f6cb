// Process events: a record per life-cycle event of a process, broadcast over the connector to
// multicast group CN_IDX_PROC while anybody listens.
//
// proc_event_num_listeners is read without a lock by every hook: an event racing a listen
// request may or may not be sent. The sequence counter is per CPU, stepped with preemption off.
// Records are sent by the hooks in the context of the process concerned, and may sleep.
#include <norvo/cn_proc.h>
#include <norvo/connector.h>
#include <norvo/netlink.h>
#include <net/sock.h>
#include <norvo/sched.h>
#include <norvo/cred.h>
#include <norvo/capability.h>
#include <norvo/pid_namespace.h>
#include <norvo/user_namespace.h>
#include <norvo/rcupdate.h>
#include <norvo/percpu.h>
#include <norvo/smp.h>
#include <norvo/timekeeping.h>
#include <norvo/string.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <norvo/export.h>

// The connector message with its record, aligned for the record's 64-bit time stamp.
#define CN_PROC_MSG_SIZE (sizeof(struct cn_msg) + sizeof(struct proc_event) + 4)

static constinit atomic_t proc_event_num_listeners = ATOMIC_INIT(0);
static struct cb_id cn_proc_event_id = { CN_IDX_PROC, CN_VAL_PROC };
static DEFINE_PER_CPU(u32, proc_event_counts);

struct cn_proc_buf {
	alignas(8) u8 bytes[CN_PROC_MSG_SIZE];
};

// The message header sits 4 bytes into the buffer so that the record after it is 8-aligned.
static inline struct cn_msg *buffer_to_cn_msg(struct cn_proc_buf *buf)
{
	return (struct cn_msg *)(buf->bytes + 4);
}

static inline void send_msg(struct cn_msg *msg)
{
	preempt_disable();
	msg->seq = __this_cpu_read(proc_event_counts);
	__this_cpu_inc(proc_event_counts);
	((struct proc_event *)msg->data)->cpu = smp_processor_id();
	preempt_enable();
	// Nobody to tell about a failure: the event is lost for everybody alike.
	cn_netlink_send(msg, 0, CN_IDX_PROC, GFP_KERNEL);
}

// Clears the buffer and fills what every event record shares; returns the record.
static struct proc_event *proc_event_start(struct cn_proc_buf *buf, enum what what)
{
	struct cn_msg *msg = buffer_to_cn_msg(buf);
	struct proc_event *ev = (struct proc_event *)msg->data;

	memset(buf, 0, sizeof(*buf));
	ev->timestamp_ns = ktime_get_ns();
	ev->what = what;
	msg->id = cn_proc_event_id;
	msg->ack = 0;
	msg->len = sizeof(*ev);
	msg->flags = 0;
	return ev;
}

static inline bool proc_events_heard(void)
{
	return atomic_read(&proc_event_num_listeners) >= 1;
}

// The fork, exec and exit hooks run for every process: their records are built out of line,
// so that a hook finds nobody listening without a frame or a stack-protector check.
static noinline void send_fork_event(struct task_struct *task)
{
	struct cn_proc_buf buf;
	struct proc_event *ev = proc_event_start(&buf, PROC_EVENT_FORK);
	struct task_struct *parent;

	rcu_read_lock();
	parent = rcu_dereference(task->real_parent);
	ev->event_data.fork.parent_pid = parent->pid;
	ev->event_data.fork.parent_tgid = parent->tgid;
	rcu_read_unlock();
	ev->event_data.fork.child_pid = task->pid;
	ev->event_data.fork.child_tgid = task->tgid;
	send_msg(buffer_to_cn_msg(&buf));
}

notrace void proc_fork_connector(struct task_struct *task)
{
	if (proc_events_heard())
		send_fork_event(task);
}

static noinline void send_exec_event(struct task_struct *task)
{
	struct cn_proc_buf buf;
	struct proc_event *ev = proc_event_start(&buf, PROC_EVENT_EXEC);

	ev->event_data.exec.process_pid = task->pid;
	ev->event_data.exec.process_tgid = task->tgid;
	send_msg(buffer_to_cn_msg(&buf));
}

void proc_exec_connector(struct task_struct *task)
{
	if (proc_events_heard())
		send_exec_event(task);
}

void proc_id_connector(struct task_struct *task, int which_id)
{
	struct cn_proc_buf buf;
	struct proc_event *ev;
	const struct cred *cred;

	if (!proc_events_heard())
		return;
	if (which_id != PROC_EVENT_UID && which_id != PROC_EVENT_GID)
		return;
	ev = proc_event_start(&buf, (enum what)which_id);
	ev->event_data.id.process_pid = task->pid;
	ev->event_data.id.process_tgid = task->tgid;
	rcu_read_lock();
	cred = __task_cred(task);
	if (which_id == PROC_EVENT_UID) {
		ev->event_data.id.r.ruid = from_kuid_munged(&init_user_ns, cred->uid);
		ev->event_data.id.e.euid = from_kuid_munged(&init_user_ns, cred->euid);
	} else {
		ev->event_data.id.r.rgid = from_kgid_munged(&init_user_ns, cred->gid);
		ev->event_data.id.e.egid = from_kgid_munged(&init_user_ns, cred->egid);
	}
	rcu_read_unlock();
	send_msg(buffer_to_cn_msg(&buf));
}

void proc_sid_connector(struct task_struct *task)
{
	struct cn_proc_buf buf;
	struct proc_event *ev;

	if (!proc_events_heard())
		return;
	ev = proc_event_start(&buf, PROC_EVENT_SID);
	ev->event_data.sid.process_pid = task->pid;
	ev->event_data.sid.process_tgid = task->tgid;
	send_msg(buffer_to_cn_msg(&buf));
}

void proc_ptrace_connector(struct task_struct *task, int ptrace_id)
{
	struct cn_proc_buf buf;
	struct proc_event *ev;

	if (!proc_events_heard())
		return;
	if (ptrace_id != PROC_PTRACE_ATTACH && ptrace_id != PROC_PTRACE_DETACH)
		return;
	ev = proc_event_start(&buf, PROC_EVENT_PTRACE);
	ev->event_data.ptrace.process_pid = task->pid;
	ev->event_data.ptrace.process_tgid = task->tgid;
	if (ptrace_id == PROC_PTRACE_ATTACH) {
		ev->event_data.ptrace.tracer_pid = current->pid;
		ev->event_data.ptrace.tracer_tgid = current->tgid;
	}
	send_msg(buffer_to_cn_msg(&buf));
}

void proc_comm_connector(struct task_struct *task)
{
	struct cn_proc_buf buf;
	struct proc_event *ev;

	if (!proc_events_heard())
		return;
	ev = proc_event_start(&buf, PROC_EVENT_COMM);
	ev->event_data.comm.process_pid = task->pid;
	ev->event_data.comm.process_tgid = task->tgid;
	task_lock(task);
	strlcpy(ev->event_data.comm.comm, task->comm, sizeof(ev->event_data.comm.comm));
	task_unlock(task);
	send_msg(buffer_to_cn_msg(&buf));
}

void proc_coredump_connector(struct task_struct *task)
{
	struct cn_proc_buf buf;
	struct proc_event *ev;

	if (!proc_events_heard())
		return;
	ev = proc_event_start(&buf, PROC_EVENT_COREDUMP);
	ev->event_data.coredump.process_pid = task->pid;
	ev->event_data.coredump.process_tgid = task->tgid;
	send_msg(buffer_to_cn_msg(&buf));
}

static noinline void send_exit_event(struct task_struct *task)
{
	struct cn_proc_buf buf;
	struct proc_event *ev = proc_event_start(&buf, PROC_EVENT_EXIT);

	ev->event_data.exit.process_pid = task->pid;
	ev->event_data.exit.process_tgid = task->tgid;
	ev->event_data.exit.exit_code = (u32)task->exit_code;
	ev->event_data.exit.exit_signal = (u32)task->exit_signal;
	send_msg(buffer_to_cn_msg(&buf));
}

notrace void proc_exit_connector(struct task_struct *task)
{
	if (proc_events_heard())
		send_exit_event(task);
}

// The answer to a control request: sent only while somebody listens, so the ignore request
// that leaves nobody listening goes unanswered.
static void cn_proc_ack(int err, u32 rcvd_seq, u32 rcvd_ack)
{
	struct cn_proc_buf buf;
	struct cn_msg *msg = buffer_to_cn_msg(&buf);
	struct proc_event *ev;

	if (!proc_events_heard())
		return;
	ev = proc_event_start(&buf, PROC_EVENT_NONE);
	ev->cpu = (u32)-1;
	ev->event_data.ack.err = (u32)err;
	msg->seq = rcvd_seq;
	msg->ack = rcvd_ack + 1;
	cn_netlink_send(msg, 0, CN_IDX_PROC, GFP_KERNEL);
}

// A kernel socket has no file to take the sender's rights from: its caller's own count.
static bool cn_proc_sender_may_listen(struct netlink_skb_parms *nsp)
{
	struct socket *sock = nsp->sk ? nsp->sk->sk_socket : nullptr;

	if (!sock || !sock->file)
		return ns_capable(&init_user_ns, CAP_NET_ADMIN);
	return __netlink_ns_capable(nsp, &init_user_ns, CAP_NET_ADMIN);
}

// The connector callback: listen and ignore requests. Runs in the sender's context, so the
// namespaces checked are the sender's.
static void cn_proc_mcast_ctl(struct cn_msg *msg, struct netlink_skb_parms *nsp)
{
	u32 mc_op;
	int err = 0;

	if (msg->len != sizeof(mc_op))
		return;
	// Records carry IDs of the initial namespaces, which a sender inside others must not see.
	if (current_user_ns() != &init_user_ns || task_active_pid_ns(current) != &init_pid_ns)
		return;
	memcpy(&mc_op, msg->data, sizeof(mc_op));

	if (!cn_proc_sender_may_listen(nsp)) {
		err = EPERM;
		goto out;
	}
	switch (mc_op) {
	case PROC_CN_MCAST_LISTEN:
		atomic_inc(&proc_event_num_listeners);
		break;
	case PROC_CN_MCAST_IGNORE:
		atomic_dec(&proc_event_num_listeners);
		break;
	default:
		err = EINVAL;
		break;
	}
out:
	cn_proc_ack(err, msg->seq, msg->ack);
}

static int cn_proc_init(void)
{
	int err = cn_add_callback(&cn_proc_event_id, "cn_proc", cn_proc_mcast_ctl);

	if (err) {
		pr_warn("cn_proc failed to register\n");
		return err;
	}
	return 0;
}
device_initcall(cn_proc_init);
