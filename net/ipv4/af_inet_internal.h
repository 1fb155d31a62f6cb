// The family's half of an AF_INET socket's release, shared by inet_release and the stream
// table's release, which TCP's close takes in the same frame (tcp_release).
#pragma once
#include <net/inet_sock.h>
#include <norvo/igmp.h>
#include <norvo/net.h>
#include <norvo/sched.h>

// The socket's sock, detached from it, or none; `*timeout` is the linger time its close waits.
static __always_inline struct sock *inet_release_sk(struct socket *sock, long *timeout)
{
	struct sock *sk = sock->sk;

	*timeout = 0;
	if (!sk)
		return NULL;
	// Only a socket that joined a group has memberships to drop.
	if (rcu_access_pointer(inet_sk(sk)->mc_list))
		ip_mc_drop_socket(sk);
	if (sock_flag(sk, SOCK_LINGER) && !(current->flags & PF_EXITING))
		*timeout = (long)sk->sk_lingertime;
	sock->sk = NULL;
	return sk;
}
