// The IPv6 helpers of connection socks: when binding a port conflicts, the peer as the socket
// calls report it, the routes of a pending request and of a connected sock, transmission with
// the socket's extension headers, the path-MTU refresh, and the listener's SYN table keyed by
// the peer's IPv6 address and port.
//
// Route and transmit helpers run under the socket lock (or the listener's receive processing);
// the SYN table is guarded by the listener's syn_wait_lock, bottom halves off.
#include <net/inet6_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/ip6_route.h>
#include <net/tcp_states.h>
#include <net/request_sock.h>
#include <net/udp6.h>
#include <net/dst.h>
#include <norvo/tcp.h>
#include <norvo/jhash.h>
#include <norvo/bottom_half.h>
#include <norvo/rcupdate.h>
#include <norvo/string.h>
#include <norvo/err.h>
#include <norvo/bug.h>
#include <norvo/export.h>

int inet6_csk_bind_conflict(const struct sock *sk, const struct inet_bind_bucket *tb, bool relax)
{
	const struct sock *sk2;
	const int reuse = sk->sk_reuse;
	const int reuseport = sk->sk_reuseport;
	kuid_t uid = sock_i_uid((struct sock *)sk);

	// Owners include TIME-WAIT socks: only their common part may be read, so the uid is
	// asked of full socks alone.
	hlist_for_each_entry(sk2, &tb->owners, __sk_common.skc_bind_node) {
		if (sk == sk2)
			continue;
		if (sk->sk_bound_dev_if && sk2->sk_bound_dev_if &&
		    sk->sk_bound_dev_if != sk2->sk_bound_dev_if)
			continue;
		bool addr_reuse = reuse && sk2->sk_reuse && sk2->sk_state != TCP_LISTEN;
		bool port_reuse = reuseport && sk2->sk_reuseport &&
				  (sk2->sk_state == TCP_TIME_WAIT ||
				   uid_eq(uid, sock_i_uid((struct sock *)sk2)));

		if (!addr_reuse && !port_reuse && ipv6_rcv_saddr_equal(sk, sk2))
			return 1;
		if (!relax && addr_reuse && ipv6_rcv_saddr_equal(sk, sk2))
			return 1;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(inet6_csk_bind_conflict);

void inet6_csk_addr2sockaddr(struct sock *sk, struct sockaddr *uaddr)
{
	struct sockaddr_in6 *sin6 = (struct sockaddr_in6 *)uaddr;

	sin6->sin6_family = AF_INET6;
	sin6->sin6_addr = *sk_v6_daddr_ptr(sk);
	sin6->sin6_port = inet_sk(sk)->inet_dport;
	sin6->sin6_flowinfo = 0;
	sin6->sin6_scope_id = ipv6_iface_scope_id(&sin6->sin6_addr, sk->sk_bound_dev_if);
}
EXPORT_SYMBOL_GPL(inet6_csk_addr2sockaddr);

// ---- routes --------------------------------------------------------------------------------

struct dst_entry *inet6_csk_route_req(struct sock *sk, struct flowi6 *fl6,
				      const struct request_sock *req)
{
	const struct sock_common *c = &req->__req_common;
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct in6_addr *final_p, final;
	struct dst_entry *dst;

	memset(fl6, 0, sizeof(*fl6));
	fl6->flowi6_proto = IPPROTO_TCP;
	fl6->daddr = *(const struct in6_addr *)c->skc_v6_daddr;
	rcu_read_lock();
	final_p = fl6_update_dst(fl6, rcu_dereference(np->opt), &final);
	rcu_read_unlock();
	fl6->saddr = *(const struct in6_addr *)c->skc_v6_rcv_saddr;
	fl6->flowi6_oif = c->skc_bound_dev_if;
	fl6->flowi6_mark = tcp_rsk(req)->ir_mark;
	fl6->fl6_dport = c->skc_dport;
	fl6->fl6_sport = htons(c->skc_num);

	dst = ip6_dst_lookup_flow(sk, fl6, final_p);
	if (IS_ERR(dst))
		return nullptr;
	return dst;
}
EXPORT_SYMBOL(inet6_csk_route_req);

// The socket's route for its current flow: the cached one while its cookie still holds, else
// a fresh lookup that is cached in turn. The flow's destination is left rewritten by the
// routing header; callers that send restore it.
static struct dst_entry *inet6_csk_route_socket(struct sock *sk, struct flowi6 *fl6)
{
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct in6_addr *final_p, final;
	struct dst_entry *dst;

	memset(fl6, 0, sizeof(*fl6));
	fl6->flowi6_proto = (u8)sk->sk_protocol;
	fl6->daddr = *sk_v6_daddr_ptr(sk);
	fl6->saddr = np->saddr;
	fl6->flowlabel = np->flow_label;
	// ECT(0) in the traffic class asks for the flow's ECN-capable handling on the route.
	if (np->tclass & 2)
		fl6->flowlabel |= htonl(1u << 21);
	fl6->flowi6_oif = sk->sk_bound_dev_if;
	fl6->flowi6_mark = sk->sk_mark;
	fl6->fl6_sport = inet->inet_sport;
	fl6->fl6_dport = inet->inet_dport;

	rcu_read_lock();
	final_p = fl6_update_dst(fl6, rcu_dereference(np->opt), &final);
	rcu_read_unlock();

	dst = __sk_dst_check(sk, np->dst_cookie);
	if (!dst) {
		dst = ip6_dst_lookup_flow(sk, fl6, final_p);
		if (!IS_ERR(dst))
			__ip6_dst_store(sk, dst, nullptr, nullptr);
	}
	return dst;
}

int inet6_csk_xmit(struct sock *sk, struct sk_buff *skb, struct flowi *fl_unused)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct flowi6 fl6;
	struct dst_entry *dst;
	int res;

	(void)fl_unused;
	dst = inet6_csk_route_socket(sk, &fl6);
	if (IS_ERR(dst)) {
		sk->sk_err_soft = -(int)PTR_ERR(dst);
		sk->sk_route_caps = 0;
		kfree_skb(skb);
		return (int)PTR_ERR(dst);
	}

	rcu_read_lock();
	// The socket holds the route; the packet borrows it.
	skb_dst_set_noref(skb, dst);
	// The header names the final destination, not the routing header's first hop.
	fl6.daddr = *sk_v6_daddr_ptr(sk);
	res = ip6_xmit(sk, skb, &fl6, rcu_dereference(np->opt), np->tclass);
	rcu_read_unlock();
	return res;
}
EXPORT_SYMBOL_GPL(inet6_csk_xmit);

struct dst_entry *inet6_csk_update_pmtu(struct sock *sk, u32 mtu)
{
	struct flowi6 fl6;
	struct dst_entry *dst = inet6_csk_route_socket(sk, &fl6);

	if (IS_ERR(dst))
		return nullptr;
	dst->ops->update_pmtu(dst, sk, nullptr, mtu);

	// The update may have replaced the cached route.
	dst = inet6_csk_route_socket(sk, &fl6);
	return IS_ERR(dst) ? nullptr : dst;
}
EXPORT_SYMBOL_GPL(inet6_csk_update_pmtu);

// ---- the SYN table -------------------------------------------------------------------------

static u32 inet6_synq_hash(const struct in6_addr *raddr, const __be16 rport, const u32 rnd,
			   const u32 synq_hsize)
{
	u32 c;

	c = jhash_3words((__force u32)raddr->s6_addr32[0], (__force u32)raddr->s6_addr32[1],
			 (__force u32)raddr->s6_addr32[2], rnd);
	c = jhash_2words((__force u32)raddr->s6_addr32[3], (__force u32)rport, c);
	return c & (synq_hsize - 1);
}

void inet6_csk_reqsk_queue_hash_add(struct sock *sk, struct request_sock *req,
				    const unsigned long timeout)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct listen_sock *lopt = icsk->icsk_accept_queue.listen_opt;
	const u32 h = inet6_synq_hash((const struct in6_addr *)req->__req_common.skc_v6_daddr,
				      req->__req_common.skc_dport, lopt->hash_rnd,
				      lopt->nr_table_entries);

	reqsk_queue_hash_req(&icsk->icsk_accept_queue, h, req, timeout);
	reqsk_queue_added(&icsk->icsk_accept_queue);
}
EXPORT_SYMBOL_GPL(inet6_csk_reqsk_queue_hash_add);

struct request_sock *inet6_csk_search_req(struct sock *sk, const __be16 rport,
					  const struct in6_addr *raddr,
					  const struct in6_addr *laddr, const int iif)
{
	struct request_sock_queue *queue = &inet_csk(sk)->icsk_accept_queue;
	struct request_sock *req = nullptr;
	struct listen_sock *lopt;

	spin_lock_bh(&queue->syn_wait_lock);
	// The table may have gone with a listen stop that raced with this segment.
	lopt = queue->listen_opt;
	if (lopt) {
		u32 hash = inet6_synq_hash(raddr, rport, lopt->hash_rnd, lopt->nr_table_entries);

		for (req = lopt->syn_table[hash]; req != nullptr; req = req->dl_next) {
			const struct sock_common *c = &req->__req_common;

			if (c->skc_dport == rport && req->rsk_ops->family == AF_INET6 &&
			    ipv6_addr_equal((const struct in6_addr *)c->skc_v6_daddr, raddr) &&
			    ipv6_addr_equal((const struct in6_addr *)c->skc_v6_rcv_saddr, laddr) &&
			    (!c->skc_bound_dev_if || c->skc_bound_dev_if == iif)) {
				atomic_inc(&req->rsk_refcnt);
				WARN_ON(req->sk);
				break;
			}
		}
	}
	spin_unlock_bh(&queue->syn_wait_lock);
	return req;
}
EXPORT_SYMBOL_GPL(inet6_csk_search_req);
