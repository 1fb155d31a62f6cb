// The batched message calls, sendmmsg and recvmmsg: one descriptor look-up for many messages, each
// message through the single-message path of socket.cc.
#include <norvo/net.h>
#include <net/sock.h>
#include <norvo/syscalls.h>
#include <norvo/file.h>
#include <norvo/uaccess.h>
#include <norvo/uio.h>
#include <norvo/sched.h>
#include <norvo/poll.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/time64.h>
#include <norvo/timekeeping.h>
#include "socket_internal.h"

int __sys_sendmmsg(int fd, struct mmsghdr __user *mmsg, unsigned int vlen, unsigned int flags)
{
	int fput_needed, err, datagrams;
	struct socket *sock;
	struct mmsghdr __user *entry;
	struct msghdr msg_sys;
	struct used_address used_address;

	if (vlen > UIO_MAXIOV)
		vlen = UIO_MAXIOV;
	datagrams = 0;
	sock = sockfd_lookup_light(fd, &err, &fput_needed);
	if (!sock)
		return err;

	used_address.name_len = UINT_MAX;
	entry = mmsg;
	err = 0;
	while ((unsigned int)datagrams < vlen) {
		err = ___sys_sendmsg(sock, (struct user_msghdr __user *)entry, &msg_sys, flags,
				     &used_address);
		if (err < 0)
			break;
		err = put_user((unsigned int)err, &entry->msg_len);
		++entry;
		if (err)
			break;
		++datagrams;
		cond_resched();
	}
	fput_light(sock->file, fput_needed);
	// Messages already sent are reported; the error is lost with them.
	if (datagrams != 0)
		return datagrams;
	return err;
}

SYSCALL_DEFINE4(sendmmsg, int, fd, struct mmsghdr __user *, mmsg, unsigned int, vlen,
		unsigned int, flags)
{
	return __sys_sendmmsg(fd, mmsg, vlen, flags);
}

int __sys_recvmmsg(int fd, struct mmsghdr __user *mmsg, unsigned int vlen, unsigned int flags,
		   struct timespec *timeout)
{
	int fput_needed, err, datagrams;
	struct socket *sock;
	struct mmsghdr __user *entry;
	struct msghdr msg_sys;
	struct timespec64 end_time, now;

	if (timeout && poll_select_set_timeout(&end_time, timeout->tv_sec, timeout->tv_nsec))
		return -EINVAL;
	datagrams = 0;
	sock = sockfd_lookup_light(fd, &err, &fput_needed);
	if (!sock)
		return err;

	err = sock->sk ? sock_error(sock->sk) : 0;
	if (err)
		goto out_put;

	entry = mmsg;
	while ((unsigned int)datagrams < vlen) {
		// Only the first message passes the security module.
		err = ___sys_recvmsg(sock, (struct user_msghdr __user *)entry, &msg_sys,
				     flags & ~MSG_WAITFORONE, datagrams);
		if (err < 0)
			break;
		err = put_user((unsigned int)err, &entry->msg_len);
		++entry;
		if (err)
			break;
		++datagrams;
		// After the first message, take only what is already there.
		if (flags & MSG_WAITFORONE)
			flags |= MSG_DONTWAIT;
		if (timeout) {
			ktime_get_ts64(&now);
			now = timespec64_sub(end_time, now);
			timeout->tv_sec = (long)now.tv_sec;
			timeout->tv_nsec = now.tv_nsec;
			if (timeout->tv_sec < 0) {
				timeout->tv_sec = timeout->tv_nsec = 0;
				break;
			}
			if (timeout->tv_nsec == 0 && timeout->tv_sec == 0)
				break;
		}
		// Out-of-band data ends a batch.
		if (msg_sys.msg_flags & MSG_OOB)
			break;
		cond_resched();
	}
out_put:
	// The messages are reported now and the error with the next call; the sock is stored
	// into while the file reference still keeps it.
	if (err != 0 && datagrams != 0 && err != -EAGAIN && sock->sk)
		sock->sk->sk_err = -err;
	fput_light(sock->file, fput_needed);
	if (err == 0 || datagrams != 0)
		return datagrams;
	return err;
}

SYSCALL_DEFINE5(recvmmsg, int, fd, struct mmsghdr __user *, mmsg, unsigned int, vlen,
		unsigned int, flags, struct timespec __user *, timeout)
{
	int datagrams;
	struct timespec timeout_sys;

	if (flags & MSG_CMSG_COMPAT)
		return -EINVAL;
	if (!timeout)
		return __sys_recvmmsg(fd, mmsg, vlen, flags, NULL);
	if (copy_from_user(&timeout_sys, timeout, sizeof(timeout_sys)))
		return -EFAULT;
	datagrams = __sys_recvmmsg(fd, mmsg, vlen, flags, &timeout_sys);
	if (datagrams > 0 && copy_to_user(timeout, &timeout_sys, sizeof(timeout_sys)))
		datagrams = -EFAULT;
	return datagrams;
}
