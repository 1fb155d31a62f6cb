// The AF_INET message calls as the socket layer's send and receive paths inline them: a datagram
// of an IPv4 socket goes from the system call to its transport without the family's own frame.
// inet_sendmsg and inet_recvmsg (af_inet.cc) are these same bodies.
#pragma once
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/inet_common.h>

// A socket not yet bound takes the family's call, which binds it first.
static __always_inline int __inet_sendmsg(struct socket *sock, struct msghdr *msg, size_t size)
{
	struct sock *sk = sock->sk;

	if (unlikely(!inet_sk(sk)->inet_num && !sk->sk_prot->no_autobind))
		return inet_sendmsg(sock, msg, size);
	return sk->sk_prot->sendmsg(sk, msg, size);
}

static __always_inline int __inet_recvmsg(struct socket *sock, struct msghdr *msg, size_t size,
					  int flags)
{
	return __sock_common_recvmsg(sock, msg, size, flags);
}
