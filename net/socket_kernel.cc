// The kernel's own socket calls: the same operations as the system calls, on kernel memory and
// with no file descriptor, for in-kernel users of sockets.
#include <norvo/net.h>
#include <net/sock.h>
#include <norvo/uio.h>
#include <norvo/uaccess.h>
#include <norvo/highmem.h>
#include <norvo/export.h>
#include <norvo/module.h>

// Lets kernel code drive a socket through its family's operations, with buffers in kernel memory.
// The message calls first point the message's iterator at the caller's kvec array, so any iterator
// already there is replaced. Calls whose lower layers use the user-access functions raise the
// address limit to KERNEL_DS and put the old one back before returning. The others pass their
// arguments straight to the family.
int kernel_sendmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num,
		   size_t size)
{
	iov_iter_kvec(&msg->msg_iter, WRITE | ITER_KVEC, vec, num, size);
	return sock_sendmsg(sock, msg);
}
EXPORT_SYMBOL(kernel_sendmsg);

int kernel_recvmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num,
		   size_t size, int flags)
{
	mm_segment_t oldfs = get_fs();
	int result;

	iov_iter_kvec(&msg->msg_iter, READ | ITER_KVEC, vec, num, size);
	// The iterator covers only the data; the raised limit lets user-access copies reach other
	// kernel buffers of the message, such as control data.
	set_fs(KERNEL_DS);
	result = sock_recvmsg(sock, msg, size, flags);
	set_fs(oldfs);
	return result;
}
EXPORT_SYMBOL(kernel_recvmsg);

int kernel_bind(struct socket *sock, struct sockaddr *addr, int addrlen)
{
	return sock->ops->bind(sock, addr, addrlen);
}
EXPORT_SYMBOL(kernel_bind);

// The backlog reaches the family as given; no limit is applied here.
int kernel_listen(struct socket *sock, int backlog)
{
	return sock->ops->listen(sock, backlog);
}
EXPORT_SYMBOL(kernel_listen);

// On success the caller owns *newsock and must release it.
int kernel_accept(struct socket *sock, struct socket **newsock, int flags)
{
	struct sock *sk = sock->sk;
	int err;

	err = sock_create_lite(sk->sk_family, sk->sk_type, sk->sk_protocol, newsock);
	if (err < 0)
		goto done;
	err = sock->ops->accept(sock, *newsock, flags);
	if (err < 0) {
		// A failed accept leaves no half-made socket behind: it is released and the caller's
		// pointer cleared.
		sock_release(*newsock);
		*newsock = NULL;
		goto done;
	}
	(*newsock)->ops = sock->ops;
	// The new socket shares the listener's operations, so it needs its own reference on the module
	// that holds them.
	__module_get((*newsock)->ops->owner);
done:
	return err;
}
EXPORT_SYMBOL(kernel_accept);

int kernel_connect(struct socket *sock, struct sockaddr *addr, int addrlen, int flags)
{
	return sock->ops->connect(sock, addr, addrlen, flags);
}
EXPORT_SYMBOL(kernel_connect);

// The last argument picks the end: 0 for the local address, 1 for the peer's.
int kernel_getsockname(struct socket *sock, struct sockaddr *addr, int *addrlen)
{
	return sock->ops->getname(sock, addr, addrlen, 0);
}
EXPORT_SYMBOL(kernel_getsockname);

int kernel_getpeername(struct socket *sock, struct sockaddr *addr, int *addrlen)
{
	return sock->ops->getname(sock, addr, addrlen, 1);
}
EXPORT_SYMBOL(kernel_getpeername);

int kernel_getsockopt(struct socket *sock, int level, int optname, char *optval, int *optlen)
{
	mm_segment_t oldfs = get_fs();
	char __user *uoptval = (char __user *)optval;
	int __user *uoptlen = (int __user *)optlen;
	int err;

	// Options at SOL_SOCKET are common to all families; other levels go to the family. Both expect
	// user pointers, hence the raised limit.
	set_fs(KERNEL_DS);
	if (level == SOL_SOCKET)
		err = sock_getsockopt(sock, level, optname, uoptval, uoptlen);
	else
		err = sock->ops->getsockopt(sock, level, optname, uoptval, uoptlen);
	set_fs(oldfs);
	return err;
}
EXPORT_SYMBOL(kernel_getsockopt);

int kernel_setsockopt(struct socket *sock, int level, int optname, char *optval,
		      unsigned int optlen)
{
	mm_segment_t oldfs = get_fs();
	char __user *uoptval = (char __user *)optval;
	int err;

	set_fs(KERNEL_DS);
	if (level == SOL_SOCKET)
		err = sock_setsockopt(sock, level, optname, uoptval, optlen);
	else
		err = sock->ops->setsockopt(sock, level, optname, uoptval, optlen);
	set_fs(oldfs);
	return err;
}
EXPORT_SYMBOL(kernel_setsockopt);

int kernel_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags)
{
	if (sock->ops->sendpage)
		return (int)sock->ops->sendpage(sock, page, offset, size, flags);
	return (int)sock_no_sendpage(sock, page, offset, size, flags);
}
EXPORT_SYMBOL(kernel_sendpage);

// Unlike sock_ioctl, this has no fallback to the device ioctls: a family's -ENOIOCTLCMD goes back
// to the caller.
int kernel_sock_ioctl(struct socket *sock, int cmd, unsigned long arg)
{
	mm_segment_t oldfs = get_fs();
	int err;

	set_fs(KERNEL_DS);
	err = sock->ops->ioctl(sock, (unsigned int)cmd, arg);
	set_fs(oldfs);
	return err;
}
EXPORT_SYMBOL(kernel_sock_ioctl);

int kernel_sock_shutdown(struct socket *sock, enum sock_shutdown_cmd how)
{
	return sock->ops->shutdown(sock, how);
}
EXPORT_SYMBOL(kernel_sock_shutdown);

