// Socket-level control messages: parsing a sender's passed descriptors and credentials into a
// cookie, handing them to the receiver, and appending control messages to a received message.
//
// Everything runs in the process context of the sending or receiving call. The control buffer
// parsed on send is a kernel copy (the system call made it); on receive msg_control is a user
// address and every write to it is checked.
#include <net/scm.h>
#include <net/sock.h>
#include <norvo/net.h>
#include <norvo/socket.h>
#include <norvo/file.h>
#include <norvo/fdtable.h>
#include <norvo/fs.h>
#include <norvo/fcntl.h>
#include <norvo/pid.h>
#include <norvo/pid_namespace.h>
#include <norvo/user_namespace.h>
#include <norvo/capability.h>
#include <norvo/cred.h>
#include <norvo/sched.h>
#include <norvo/slab.h>
#include <norvo/uaccess.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <norvo/timekeeping.h>
#include <norvo/errqueue.h>
#include <norvo/skbuff.h>

// A claimed pid, uid and gid are allowed when they are the caller's own, or the caller may
// pretend to be others.
static bool scm_check_creds(struct ucred *creds)
{
	const struct cred *cred = current_cred();
	// The claimed ids are numbers in the caller's user namespace. One with no mapping there
	// becomes an invalid kuid or kgid and is refused before any comparison.
	kuid_t uid = make_kuid(cred->user_ns, creds->uid);
	kgid_t gid = make_kgid(cred->user_ns, creds->gid);

	if (!uid_valid(uid) || !gid_valid(gid))
		return false;
	// Pid, uid and gid are judged separately and all three must pass. The real, effective or saved
	// id will do for uid and gid. CAP_SETUID therefore excuses a foreign uid but not a foreign gid
	// or pid, and the pid needs CAP_SYS_ADMIN in the user namespace that owns the caller's pid
	// namespace.
	if ((creds->pid == (u32)task_tgid_vnr(current) ||
	     ns_capable(task_active_pid_ns(current)->user_ns, CAP_SYS_ADMIN)) &&
	    ((uid_eq(uid, cred->uid) || uid_eq(uid, cred->euid) || uid_eq(uid, cred->suid)) ||
	     ns_capable(cred->user_ns, CAP_SETUID)) &&
	    ((gid_eq(gid, cred->gid) || gid_eq(gid, cred->egid) || gid_eq(gid, cred->sgid)) ||
	     ns_capable(cred->user_ns, CAP_SETGID)))
		return true;
	return false;
}

// Turns the descriptor numbers of one SCM_RIGHTS message into file references appended to the
// cookie's list, which is allocated on first need. Several such messages in one send share the
// list. Returns the number added, 0 for an empty message, or a negative error. On failure the list
// stays with the cookie, and __scm_send destroys it.
static int scm_fp_copy(struct cmsghdr *cmsg, struct scm_fp_list **fplp)
{
	int *fdp = (int *)CMSG_DATA(cmsg);
	struct scm_fp_list *fpl = *fplp;
	struct file **fpp;
	int i, num;

	// The division drops a trailing partial descriptor. With a 16-byte header, cmsg_len 28 gives
	// (28 - 16) / 4 = 3 descriptors, and so does 30.
	num = (int)((cmsg->cmsg_len - CMSG_ALIGN(sizeof(struct cmsghdr))) / sizeof(int));
	if (num <= 0)
		return 0;
	if (num > SCM_MAX_FD)
		return -EINVAL;
	if (!fpl) {
		fpl = (struct scm_fp_list *)kmalloc(sizeof(struct scm_fp_list), GFP_KERNEL);
		if (!fpl)
			return -ENOMEM;
		*fplp = fpl;
		// The list already hangs on the cookie here, so the count must be valid before any error
		// return: __scm_destroy walks exactly that many entries.
		fpl->count = 0;
		fpl->max = SCM_MAX_FD;
	}
	fpp = &fpl->fp[fpl->count];
	// The limit covers the whole send, not one message: two messages that each pass the check on
	// num can still fail here together.
	if (fpl->count + num > fpl->max)
		return -EINVAL;
	// Taken one by one: those taken before a bad one are dropped with the cookie.
	for (i = 0; i < num; i++) {
		int fd = fdp[i];
		struct file *file;

		if (fd < 0 || !(file = fget_raw((unsigned int)fd)))
			return -EBADF;
		*fpp++ = file;
		// Raised only after the reference is stored, so the count always equals the references the
		// list owns.
		fpl->count++;
	}
	return num;
}

// Drops each file reference and frees the list. The cookie's pointer is cleared first, so a
// repeated call finds nothing to do.
void __scm_destroy(struct scm_cookie *scm)
{
	struct scm_fp_list *fpl = scm->fp;

	if (fpl) {
		scm->fp = NULL;
		for (int i = fpl->count - 1; i >= 0; i--)
			fput(fpl->fp[i]);
		kfree(fpl);
	}
}
EXPORT_SYMBOL(__scm_destroy);

// Walks the control messages and fills the cookie. It succeeds as a whole or not at all: any bad
// message destroys what earlier ones gathered. When credentials appear more than once, the last
// ones stand.
int __scm_send(struct socket *sock, struct msghdr *msg, struct scm_cookie *p)
{
	struct cmsghdr *cmsg;
	int err;

	for_each_cmsghdr(cmsg, msg) {
		// Reset for each message, because the cases below leave other values in err, such as the
		// count from scm_fp_copy.
		err = -EINVAL;
		if (!CMSG_OK(msg, cmsg))
			goto error;
		// Other levels are the protocol's.
		if (cmsg->cmsg_level != SOL_SOCKET)
			continue;
		switch (cmsg->cmsg_type) {
		case SCM_RIGHTS:
			// Descriptors can be passed only over PF_UNIX sockets; on any other family the send
			// fails with -EINVAL.
			if (!sock->ops || sock->ops->family != PF_UNIX)
				goto error;
			err = scm_fp_copy(cmsg, &p->fp);
			if (err < 0)
				goto error;
			break;
		case SCM_CREDENTIALS: {
			struct ucred creds;
			kuid_t uid;
			kgid_t gid;

			if (cmsg->cmsg_len != CMSG_LEN(sizeof(struct ucred)))
				goto error;
			memcpy(&creds, CMSG_DATA(cmsg), sizeof(struct ucred));
			uid = make_kuid(current_user_ns(), creds.uid);
			gid = make_kgid(current_user_ns(), creds.gid);
			if (!uid_valid(uid) || !gid_valid(gid))
				goto error;
			err = -EPERM;
			if (!scm_check_creds(&creds))
				goto error;
			p->creds.pid = creds.pid;
			// The lookup is skipped when the cookie already holds the claimed process, as it does
			// when scm_send forced the caller's own credentials. Otherwise the reference from
			// find_get_pid moves into the cookie in place of the old one, and a pid that names no
			// process gives -ESRCH.
			if (!p->pid || pid_vnr(p->pid) != (pid_t)creds.pid) {
				struct pid *pid;

				err = -ESRCH;
				pid = find_get_pid((int)creds.pid);
				if (!pid)
					goto error;
				put_pid(p->pid);
				p->pid = pid;
			}
			p->creds.uid = uid;
			p->creds.gid = gid;
			break;
		}
		default:
			goto error;
		}
	}
	// Leaves p->fp either null or holding at least one file, so that scm_recv can take a non-null
	// pointer to mean files were passed.
	if (p->fp && !p->fp->count) {
		kfree(p->fp);
		p->fp = NULL;
	}
	return 0;

error:
	scm_destroy(p);
	return err;
}
EXPORT_SYMBOL(__scm_send);

// Appends one control message at msg_control and moves the pointer and remaining length past it,
// so successive calls lay messages end to end. Lack of room is no error: it sets MSG_CTRUNC and
// returns 0. Only a failed user copy returns -EFAULT, and then the position does not move.
int put_cmsg(struct msghdr *msg, int level, int type, int len, void *data)
{
	struct cmsghdr __user *cm = (struct cmsghdr __user *)msg->msg_control;
	struct cmsghdr cmhdr;
	int cmlen = (int)CMSG_LEN(len);
	int err;

	if (cm == NULL || msg->msg_controllen < sizeof(*cm)) {
		msg->msg_flags |= MSG_CTRUNC;
		return 0;
	}
	// The header fits but not the whole payload, so a cut message is written and cmsg_len tells
	// its true size. With a 16-byte header, a 4-byte payload needs 20 bytes; with 18 left,
	// cmsg_len is 18 and 2 payload bytes are copied.
	if (msg->msg_controllen < (size_t)cmlen) {
		msg->msg_flags |= MSG_CTRUNC;
		cmlen = (int)msg->msg_controllen;
	}
	cmhdr.cmsg_level = level;
	cmhdr.cmsg_type = type;
	cmhdr.cmsg_len = (size_t)cmlen;

	err = -EFAULT;
	if (copy_to_user(cm, &cmhdr, sizeof(cmhdr)))
		goto out;
	if (copy_to_user((char __user *)cm + sizeof(struct cmsghdr), data,
			 cmlen - sizeof(struct cmsghdr)))
		goto out;
	// The next message starts at an aligned offset, so the step is CMSG_SPACE, not CMSG_LEN: 24
	// rather than 20 for that 4-byte payload. The last message may lack room for its padding, and
	// the clamp keeps the unsigned msg_controllen from wrapping.
	cmlen = (int)CMSG_SPACE(len);
	if (msg->msg_controllen < (size_t)cmlen)
		cmlen = (int)msg->msg_controllen;
	msg->msg_control = (char *)msg->msg_control + cmlen;
	msg->msg_controllen -= (size_t)cmlen;
	err = 0;
out:
	return err;
}
EXPORT_SYMBOL(put_cmsg);

// Installs the cookie's files as new descriptors of the receiver and writes their numbers as one
// SCM_RIGHTS message. Needs scm->fp to be non-null, and consumes it. The numbers go out first and
// the header last, since only then is the count of delivered files known.
void scm_detach_fds(struct msghdr *msg, struct scm_cookie *scm)
{
	struct cmsghdr __user *cm = (struct cmsghdr __user *)msg->msg_control;
	int fdmax = 0;
	int fdnum = scm->fp->count;
	struct file **fp = scm->fp->fp;
	int __user *cmfptr;
	int err = 0, i;

	// With a 16-byte header, 28 bytes of room hold (28 - 16) / 4 = 3 descriptors. If 5 were
	// passed, 3 are delivered and MSG_CTRUNC is set below.
	if (msg->msg_controllen > sizeof(struct cmsghdr))
		fdmax = (int)((msg->msg_controllen - sizeof(struct cmsghdr)) / sizeof(int));
	if (fdnum < fdmax)
		fdmax = fdnum;

	for (i = 0, cmfptr = (int __user *)((char __user *)cm + sizeof(struct cmsghdr)); i < fdmax;
	     i++, cmfptr++) {
		struct socket *sock;
		int new_fd;

		err = get_unused_fd_flags(msg->msg_flags & MSG_CMSG_CLOEXEC ? O_CLOEXEC : 0);
		if (err < 0)
			break;
		new_fd = err;
		// The number is written while the descriptor is only reserved. If the write fails the
		// reservation can still be given back, which is no longer possible once fd_install has
		// published the file.
		err = put_user(new_fd, cmfptr);
		if (err) {
			put_unused_fd((unsigned int)new_fd);
			break;
		}
		// A passed socket is charged to the receiver's groups from now on.
		sock = sock_from_file(fp[i], &err);
		if (sock) {
			sock_update_netprioidx(sock->sk);
			sock_update_classid(sock->sk);
		}
		// The descriptor table gets a reference of its own, because __scm_destroy below drops the
		// cookie's reference for every file, delivered or not.
		fd_install((unsigned int)new_fd, get_file(fp[i]));
	}

	if (i > 0) {
		int cmlen = (int)CMSG_LEN(i * sizeof(int));

		err = put_user(SOL_SOCKET, &cm->cmsg_level);
		if (!err)
			err = put_user(SCM_RIGHTS, &cm->cmsg_type);
		if (!err)
			err = put_user((size_t)cmlen, &cm->cmsg_len);
		if (!err) {
			cmlen = (int)CMSG_SPACE(i * sizeof(int));
			if (msg->msg_controllen < (size_t)cmlen)
				cmlen = (int)msg->msg_controllen;
			msg->msg_control = (char *)msg->msg_control + cmlen;
			msg->msg_controllen -= (size_t)cmlen;
		}
	}
	if (i < fdnum || (fdnum && fdmax <= 0))
		msg->msg_flags |= MSG_CTRUNC;
	// Files that did not fit lose their last reference here, and are thereby discarded.
	__scm_destroy(scm);
}
EXPORT_SYMBOL(scm_detach_fds);

// Copies a list with a new reference on each file, so both lists are destroyed independently.
// Returns null for a null list or when memory runs out. The allocation ends at the last used
// entry, which is why max is set to count: the copy has no room to grow.
struct scm_fp_list *scm_fp_dup(struct scm_fp_list *fpl)
{
	struct scm_fp_list *new_fpl;

	if (!fpl)
		return NULL;
	new_fpl = (struct scm_fp_list *)kmalloc(offsetof(struct scm_fp_list, fp) + fpl->count * sizeof(fpl->fp[0]),
						GFP_KERNEL);
	if (new_fpl) {
		for (int i = 0; i < fpl->count; i++)
			new_fpl->fp[i] = get_file(fpl->fp[i]);
		new_fpl->count = fpl->count;
		new_fpl->max = new_fpl->count;
	}
	return new_fpl;
}
EXPORT_SYMBOL(scm_fp_dup);

void scm_set_cred(struct scm_cookie *scm, struct pid *pid, kuid_t uid, kgid_t gid)
{
	put_pid(scm->pid);
	scm->pid = get_pid(pid);
	// The number is the pid as seen from the caller's pid namespace, while scm->pid keeps the
	// process itself.
	scm->creds.pid = (u32)pid_vnr(pid);
	scm->creds.uid = uid;
	scm->creds.gid = gid;
}
EXPORT_SYMBOL(scm_set_cred);

void scm_destroy_cred(struct scm_cookie *scm)
{
	put_pid(scm->pid);
	scm->pid = NULL;
}
EXPORT_SYMBOL(scm_destroy_cred);

int scm_send(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm, bool forcecreds)
{
	// The cookie may hold anything on entry. Clearing it makes the pointers null, which
	// scm_set_cred and the error path of __scm_send depend on. The ids start invalid rather than
	// 0, since 0 would read as root.
	memset(scm, 0, sizeof(*scm));
	scm->creds.uid = INVALID_UID;
	scm->creds.gid = INVALID_GID;
	if (forcecreds)
		scm_set_cred(scm, task_tgid(current), current_uid(), current_gid());
	if (msg->msg_controllen <= 0)
		return 0;
	return __scm_send(sock, msg, scm);
}
EXPORT_SYMBOL(scm_send);

void scm_recv(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm, int flags)
{
	// With nowhere to put control data, the cookie is still destroyed, which releases any passed
	// files. MSG_CTRUNC is set only if the receiver had something to miss.
	if (!msg->msg_control) {
		if (test_bit(SOCK_PASSCRED, &sock->flags) || scm->fp)
			msg->msg_flags |= MSG_CTRUNC;
		scm_destroy(scm);
		return;
	}
	if (test_bit(SOCK_PASSCRED, &sock->flags)) {
		struct user_namespace *current_ns = current_user_ns();
		struct ucred ucreds = {
			.pid = scm->creds.pid,
			.uid = from_kuid_munged(current_ns, scm->creds.uid),
			.gid = from_kgid_munged(current_ns, scm->creds.gid),
		};
		put_cmsg(msg, SOL_SOCKET, SCM_CREDENTIALS, sizeof(ucreds), &ucreds);
	}
	// Only the pid reference goes; the numeric pid was already copied out above.
	scm_destroy_cred(scm);
	if (scm->fp)
		scm_detach_fds(msg, scm);
	(void)flags;
}
EXPORT_SYMBOL(scm_recv);

// ---- receive reports ----------------------------------------------------------------------------

void __sock_recv_timestamp(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
	int need_software_tstamp = sock_flag(sk, SOCK_RCVTSTAMP);
	struct timespec ts[3];
	int empty = 1;
	struct skb_shared_hwtstamps *shhwtstamps = skb_hwtstamps(skb);

	// A reader that wants the time gets one even when the buffer came unstamped.
	if (need_software_tstamp && skb->tstamp == 0)
		skb->tstamp = ktime_get_real();
	if (need_software_tstamp) {
		// The two formats differ in their second field: a stamp of 2,000,001,500 ns is reported as
		// {2 s, 1 us} here and as {2 s, 1500 ns} in the other branch.
		if (!sock_flag(sk, SOCK_RCVTSTAMPNS)) {
			struct timeval tv = { (long)(skb->tstamp / NSEC_PER_SEC),
					      (long)(skb->tstamp % NSEC_PER_SEC / 1000) };

			put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMP, sizeof(tv), &tv);
		} else {
			struct timespec tsn = { (long)(skb->tstamp / NSEC_PER_SEC),
						(long)(skb->tstamp % NSEC_PER_SEC) };

			put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMPNS, sizeof(tsn), &tsn);
		}
	}
	// The whole array goes to the user, so slots left unfilled must be zero. Slot 0 carries the
	// software time and slot 2 the hardware time; slot 1 stays zero.
	memset(ts, 0, sizeof(ts));
	if ((sk->sk_tsflags & SOF_TIMESTAMPING_SOFTWARE) && skb->tstamp) {
		ts[0].tv_sec = (long)(skb->tstamp / NSEC_PER_SEC);
		ts[0].tv_nsec = (long)(skb->tstamp % NSEC_PER_SEC);
		empty = 0;
	}
	if ((sk->sk_tsflags & SOF_TIMESTAMPING_RAW_HARDWARE) && shhwtstamps->hwtstamp) {
		ts[2].tv_sec = (long)(shhwtstamps->hwtstamp / NSEC_PER_SEC);
		ts[2].tv_nsec = (long)(shhwtstamps->hwtstamp % NSEC_PER_SEC);
		empty = 0;
	}
	if (!empty)
		put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMPING, sizeof(ts), &ts);
}
EXPORT_SYMBOL_GPL(__sock_recv_timestamp);

// A family's read of the error queue (MSG_ERRQUEUE): the record's data, its timestamps, and its
// extended error under the family's own level and type.
int sock_recv_errqueue(struct sock *sk, struct msghdr *msg, int len, int level, int type)
{
	struct sk_buff *skb;
	int copied, err;

	// The record leaves the queue here, so it is gone even if the copy below fails.
	skb = sock_dequeue_err_skb(sk);
	if (!skb)
		return -EAGAIN;
	copied = (int)skb->len;
	if (copied > len) {
		msg->msg_flags |= MSG_TRUNC;
		copied = len;
	}
	err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, copied);
	if (err)
		goto out_free;
	sock_recv_timestamp(msg, sk, skb);
	put_cmsg(msg, level, type, sizeof(SKB_EXT_ERR(skb)->ee), &SKB_EXT_ERR(skb)->ee);
	msg->msg_flags |= MSG_ERRQUEUE;
	err = copied;
out_free:
	kfree_skb(skb);
	return err;
}
EXPORT_SYMBOL(sock_recv_errqueue);

void __sock_recv_wifi_status(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
	int ack;

	if (!sock_flag(sk, SOCK_WIFI_STATUS))
		return;
	if (!skb->wifi_acked_valid)
		return;
	ack = skb->wifi_acked;
	put_cmsg(msg, SOL_SOCKET, SCM_WIFI_STATUS, sizeof(ack), &ack);
}
EXPORT_SYMBOL_GPL(__sock_recv_wifi_status);

void __sock_recv_ts_and_drops(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
	sock_recv_timestamp(msg, sk, skb);
	if (sock_flag(sk, SOCK_RXQ_OVFL) && SOCK_SKB_CB(skb)->dropcount)
		put_cmsg(msg, SOL_SOCKET, SO_RXQ_OVFL, sizeof(u32), &SOCK_SKB_CB(skb)->dropcount);
}
EXPORT_SYMBOL_GPL(__sock_recv_ts_and_drops);

void __sock_tx_timestamp(const struct sock *sk, __u8 *tx_flags)
{
	// Bits already set by the caller are kept; the socket's options only add to them.
	u8 flags = *tx_flags;

	if (sk->sk_tsflags & SOF_TIMESTAMPING_TX_HARDWARE)
		flags |= SKBTX_HW_TSTAMP;
	if (sk->sk_tsflags & SOF_TIMESTAMPING_TX_SOFTWARE)
		flags |= SKBTX_SW_TSTAMP;
	if (sk->sk_tsflags & SOF_TIMESTAMPING_TX_SCHED)
		flags |= SKBTX_SCHED_TSTAMP;
	if (sk->sk_tsflags & SOF_TIMESTAMPING_TX_ACK)
		flags |= SKBTX_ACK_TSTAMP;
	*tx_flags = flags;
}
EXPORT_SYMBOL(__sock_tx_timestamp);
