// Connecting and disconnecting the datagram sockets of IPv4 (UDP, UDP-Lite, raw, ping): connect
// fixes the peer, lets a route lookup choose the source address and caches that route so that
// sends without an address take the connected fast path; disconnect returns the socket to the
// unconnected (and, without a port lock, unbound) state.
//
// Connect and disconnect run under the socket lock. The cached route (sk_dst_cache) is read by
// softirq code without that lock, so it is always replaced by atomic exchange (sk_dst_set).
#include <net/ip.h>
#include <net/ipv6.h>
#include <net/udp.h>
#include <net/route.h>
#include <net/ip_fib.h>
#include <net/icmp.h>
#include "datagram_internal.h"
#include <net/dst.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/tcp_states.h>
#include <norvo/flow_dissector.h>
#include <norvo/in.h>
#include <norvo/jiffies.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/export.h>

// The TOS a connected flow asks for: the socket's TOS bits, plus the on-link request when the
// socket may only reach directly attached hosts.
static u8 ip4_datagram_conn_tos(const struct sock *sk)
{
	return (u8)((inet_sk(sk)->tos & IPTOS_TOS_MASK) |
		    (sock_flag(sk, SOCK_LOCALROUTE) ? RTO_ONLINK : 0));
}

int __ip4_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	struct inet_sock *inet = inet_sk(sk);
	struct sockaddr_in *usin = (struct sockaddr_in *)uaddr;
	struct net *net = sock_net(sk);
	struct flowi4 *fl4;
	struct rtable *rt;
	struct flow_keys keys;
	__be32 daddr, saddr;
	u8 tos, flags;
	int oif;

	WARN_ON(!sock_owned_by_user(sk));
	if (addr_len < (int)sizeof(*usin))
		return -EINVAL;
	if (usin->sin_family != AF_INET)
		return -EAFNOSUPPORT;

	sk_dst_reset(sk);

	oif = sk->sk_bound_dev_if;
	saddr = inet->inet_saddr;
	daddr = usin->sin_addr.s_addr;
	if (ipv4_is_multicast(daddr)) {
		if (!oif)
			oif = inet->mc_index;
		if (!saddr)
			saddr = inet->mc_addr;
	}

	tos = ip4_datagram_conn_tos(sk);
	flags = inet->transparent ? FLOWI_FLAG_ANYSRC : 0;
	fl4 = &inet->cork.fl.u.ip4;
	flowi4_init_output(fl4, oif, sk->sk_mark, tos, RT_SCOPE_UNIVERSE, (u8)sk->sk_protocol,
			   flags, daddr, saddr, usin->sin_port, inet->inet_sport);

	// A wildcard peer or source is first filled in by a plain lookup; the route that is
	// kept is then looked up for the complete flow.
	if (!daddr || !saddr) {
		rt = __ip_route_output_key(net, fl4);
		if (IS_ERR(rt))
			goto route_error;
		daddr = fl4->daddr;
		saddr = fl4->saddr;
		ip_rt_put(rt);
		flowi4_init_output(fl4, oif, sk->sk_mark, tos, RT_SCOPE_UNIVERSE,
				   (u8)sk->sk_protocol, flags, daddr, saddr, usin->sin_port,
				   inet->inet_sport);
	}

	rt = ip_route_output_flow(net, fl4, sk);
	if (IS_ERR(rt))
		goto route_error;

	if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST)) {
		ip_rt_put(rt);
		return -EACCES;
	}

	if (!inet->inet_saddr)
		inet->inet_saddr = fl4->saddr;
	if (!inet->inet_rcv_saddr) {
		inet->inet_rcv_saddr = fl4->saddr;
		// The table's address-and-port index is keyed by the bound address.
		if (sk->sk_prot->rehash)
			sk->sk_prot->rehash(sk);
	}
	inet->inet_daddr = fl4->daddr;
	inet->inet_dport = usin->sin_port;
	sk->sk_state = TCP_ESTABLISHED;

	memset(&keys, 0, sizeof(keys));
	keys.src = inet->inet_saddr;
	keys.dst = inet->inet_daddr;
	keys.port16[0] = inet->inet_sport;
	keys.port16[1] = inet->inet_dport;
	sk->sk_txhash = flow_hash_from_keys(&keys);

	inet->inet_id = (u16)jiffies;
	sk_dst_set(sk, &rt->dst);
	return 0;

route_error:
	if (PTR_ERR(rt) == -ENETUNREACH)
		IP_INC_STATS(net, IPSTATS_MIB_OUTNOROUTES);
	return (int)PTR_ERR(rt);
}
EXPORT_SYMBOL(__ip4_datagram_connect);

int ip4_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	int res;

	lock_sock(sk);
	res = __ip4_datagram_connect(sk, uaddr, addr_len);
	release_sock(sk);
	return res;
}
EXPORT_SYMBOL(ip4_datagram_connect);

// A route invalidated while a process held the socket (a redirect or path-MTU change handled in
// softirq context could not touch the socket) is looked up again when the process lets go.
void ip4_datagram_release_cb(struct sock *sk)
{
	const struct inet_sock *inet = inet_sk(sk);
	const struct ip_options_rcu *inet_opt;
	__be32 daddr = inet->inet_daddr;
	struct dst_entry *dst;
	struct flowi4 fl4;
	struct rtable *rt;
	u8 flags;

	rcu_read_lock();

	dst = __sk_dst_get(sk);
	if (!dst || !dst->obsolete || dst->ops->check(dst, 0)) {
		rcu_read_unlock();
		return;
	}
	inet_opt = rcu_dereference(inet->inet_opt);
	if (inet_opt && inet_opt->opt.srr)
		daddr = inet_opt->opt.faddr;
	flags = (inet->transparent || inet->hdrincl) ? FLOWI_FLAG_ANYSRC : 0;
	flowi4_init_output(&fl4, sk->sk_bound_dev_if, sk->sk_mark, ip4_datagram_conn_tos(sk),
			   RT_SCOPE_UNIVERSE, (u8)sk->sk_protocol, flags, daddr, inet->inet_saddr,
			   inet->inet_dport, inet->inet_sport);
	rt = ip_route_output_flow(sock_net(sk), &fl4, sk);

	dst = !IS_ERR(rt) ? &rt->dst : NULL;
	sk_dst_set(sk, dst);

	rcu_read_unlock();
}
EXPORT_SYMBOL_GPL(ip4_datagram_release_cb);

int ip4_datagram_icmp_errno(struct sock *sk, struct sk_buff *skb, int type, int code, u32 info,
			    int *harderr)
{
	switch (type) {
	default:
	case ICMP_TIME_EXCEEDED:
		return EHOSTUNREACH;
	case ICMP_PARAMETERPROB:
		*harderr = 1;
		return EPROTO;
	case ICMP_DEST_UNREACH:
		if (code == ICMP_FRAG_NEEDED) {
			ipv4_sk_update_pmtu(skb, sk, info);
			if (inet_sk(sk)->pmtudisc == IP_PMTUDISC_DONT)
				return 0;
			*harderr = 1;
			return EMSGSIZE;
		}
		if (code <= NR_ICMP_UNREACH) {
			*harderr = icmp_err_convert[code].fatal;
			return icmp_err_convert[code].errno;
		}
		return EHOSTUNREACH;
	}
}

int udp_disconnect(struct sock *sk, int flags)
{
	struct inet_sock *inet = inet_sk(sk);
	bool addr_cleared = false;

	(void)flags;
	sk->sk_state = TCP_CLOSE;
	inet->inet_daddr = 0;
	inet->inet_dport = 0;
	if (sk->sk_family == AF_INET6)
		memset(sk->sk_v6_daddr, 0, sizeof(sk->sk_v6_daddr));
	sk->sk_rxhash = 0;
	sk->sk_bound_dev_if = 0;

	if (!(sk->sk_userlocks & SOCK_BINDADDR_LOCK)) {
		inet->inet_saddr = 0;
		inet->inet_rcv_saddr = 0;
		if (sk->sk_family == AF_INET6) {
			memset(&inet6_sk(sk)->saddr, 0, sizeof(inet6_sk(sk)->saddr));
			memset(sk->sk_v6_rcv_saddr, 0, sizeof(sk->sk_v6_rcv_saddr));
		}
		addr_cleared = true;
	}

	if (!(sk->sk_userlocks & SOCK_BINDPORT_LOCK)) {
		sk->sk_prot->unhash(sk);
		inet->inet_sport = 0;
	} else if (addr_cleared && sk->sk_prot->rehash) {
		// The port stays bound but the address went back to the wildcard: move the socket
		// to the wildcard chain of the address-and-port index, or lookups through that
		// index (busy ports) would not find it.
		sk->sk_prot->rehash(sk);
	}

	sk_dst_reset(sk);
	return 0;
}
EXPORT_SYMBOL(udp_disconnect);
