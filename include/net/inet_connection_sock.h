// Connection-oriented socks of the IP families.
#pragma once
#include <net/sock.h>
#include <net/request_sock.h>

// STAND-IN: TCP's connection-sock layer record embeds the IP sock (addresses, options) and
// holds the retransmission timers, the congestion-control hooks and the path-MTU state; only
// the listener's request queue is here until that layer is built.
struct inet_connection_sock {
	struct sock icsk_inet;
	struct request_sock_queue icsk_accept_queue;
};

static inline struct inet_connection_sock *inet_csk(const struct sock *sk)
{
	return (struct inet_connection_sock *)sk;
}
