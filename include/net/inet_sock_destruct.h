// An IPv4 (or IPv6) socket's destructor, in line in the generic destruction too, where nearly
// every socket that goes is one: af_inet.cc's inet_sock_destruct is the call.
#pragma once
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/dst.h>
#include <net/tcp_states.h>
#include <norvo/skbuff.h>
#include <norvo/slab.h>
#include <norvo/printk.h>
#include <norvo/bug.h>

static __always_inline void __inet_sock_destruct(struct sock *sk)
{
	struct inet_sock *inet = inet_sk(sk);

	__skb_queue_purge_mostly_empty(&sk->sk_receive_queue);
	__skb_queue_purge_mostly_empty(&sk->sk_error_queue);

	sk_mem_reclaim(sk);

	if (sk->sk_type == SOCK_STREAM && sk->sk_state != TCP_CLOSE) {
		pr_err("IPv4: Attempt to release TCP socket in state %d %p\n", sk->sk_state, sk);
		return;
	}
	if (!sock_flag(sk, SOCK_DEAD)) {
		pr_err("IPv4: Attempt to release alive inet socket %p\n", sk);
		return;
	}

	WARN_ON(atomic_read(&sk->sk_rmem_alloc));
	WARN_ON(atomic_read(&sk->sk_wmem_alloc));
	WARN_ON(sk->sk_wmem_queued);
	WARN_ON(sk->sk_forward_alloc);

	// Next to no socket carries IP options: no call for the empty case.
	if (rcu_access_pointer(inet->inet_opt))
		kfree(rcu_dereference_protected(inet->inet_opt, 1));
	dst_release(rcu_dereference_protected(sk->sk_dst_cache, 1));
	dst_release(sk->sk_rx_dst);
}
