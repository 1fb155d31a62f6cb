// Passive open: what a listener does with a SYN. It defends itself first (SYN cookies or drops
// when the SYN table is full, drops when the accept queue is full of unaccepted children and
// young requests keep coming), then builds a request from the SYN's options, picks the ISN,
// negotiates ECN, answers with a SYN-ACK and files the request in the SYN table.
//
// Runs in softirq with the listener's socket lock held; the SYN table's own lock is taken by
// the family's queue_hash_add. Every failure is silent towards the peer (no reset) and counts
// as a listen drop.
#include <net/tcp.h>
#include "tcp_internal.h"
#include "tcp_passive_internal.h"
#include <norvo/security.h>
#include <net/dst.h>
#include <net/inet_sock.h>
#include <net/net_namespace.h>
#include <norvo/skbuff.h>
#include <norvo/printk.h>
#include <norvo/net.h>
#include <norvo/export.h>

struct request_sock *inet_reqsk_alloc(const struct request_sock_ops *ops,
				      struct sock *sk_listener)
{
	struct request_sock *req = reqsk_alloc(ops, sk_listener);

	if (req) {
		struct tcp_request_sock *treq = tcp_rsk(req);

		treq->opt = nullptr;
		treq->synack_dst = nullptr;
		treq->ir_ehash_known = false;
		req->__req_common.skc_cookie.counter = 0;
		req->__req_common.skc_state = TCP_NEW_SYN_RECV;
		req->__req_common.skc_net = sock_net(sk_listener);
		req->__req_common.skc_family = sk_listener->sk_family;
		// The slab hands out dirty objects: the SYN-ACK is routed out of ir_iif, and the
		// common part is read as a sock's; both hold the listener's binding, never a
		// stale index.
		treq->ir_iif = sk_listener->sk_bound_dev_if;
		req->__req_common.skc_bound_dev_if = sk_listener->sk_bound_dev_if;
	}
	return req;
}
EXPORT_SYMBOL(inet_reqsk_alloc);

int tcp_conn_request(struct request_sock_ops *rsk_ops, const struct tcp_request_sock_ops *af_ops,
		     struct sock *sk, struct sk_buff *skb)
{
	return __tcp_conn_request(rsk_ops, af_ops, sk, skb);
}
EXPORT_SYMBOL(tcp_conn_request);
