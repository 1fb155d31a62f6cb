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
	return __inet_reqsk_alloc(ops, sk_listener);
}
EXPORT_SYMBOL(inet_reqsk_alloc);

int tcp_conn_request(struct request_sock_ops *rsk_ops, const struct tcp_request_sock_ops *af_ops,
		     struct sock *sk, struct sk_buff *skb)
{
	return __tcp_conn_request(rsk_ops, af_ops, sk, skb);
}
EXPORT_SYMBOL(tcp_conn_request);
