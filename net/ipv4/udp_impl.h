// What the UDP table code (udp.cc and IPv6's) and the receive path (udp_rcv.cc) share: chain
// walks, the secondary hash, the reuse-port pick, the test of a socket against a group or
// broadcast datagram, and the log form of messages a remote party can cause.
#pragma once
#include <net/udp.h>
#include <net/net_namespace.h>
#include <norvo/igmp.h>
#include <norvo/jhash.h>
#include <norvo/net.h>
#include <norvo/printk.h>

#define pr_fmt_udp "UDP: "
// Remote parties can trigger these: debug level and the network rate limit.
#define udp_dbg_ratelimited(fmt, ...)                                         \
	do {                                                                  \
		if (net_ratelimit())                                          \
			printk(KERN_DEBUG pr_fmt_udp fmt, ##__VA_ARGS__);      \
	} while (0)

#define sk_nulls_for_each(__sk, node, list) \
	hlist_nulls_for_each_entry(__sk, node, list, __sk_common.skc_nulls_node)
#define sk_nulls_for_each_rcu(__sk, node, list) \
	hlist_nulls_for_each_entry_rcu(__sk, node, list, __sk_common.skc_nulls_node)
#define udp_portaddr_for_each_entry(__sk, node, list) \
	hlist_nulls_for_each_entry(__sk, node, list, __sk_common.skc_portaddr_node)
#define udp_portaddr_for_each_entry_rcu(__sk, node, list) \
	hlist_nulls_for_each_entry_rcu(__sk, node, list, __sk_common.skc_portaddr_node)

static inline bool sk_nulls_hashed(const struct sock *sk)
{
	return !hlist_nulls_unhashed(&sk->sk_nulls_node);
}

// Equal best scores with port reuse: a flow hash picks one of them, the same one for every
// datagram of the flow.
static inline bool udp_reuseport_pick(u32 *hash, int *matches)
{
	bool pick;

	(*matches)++;
	pick = (((u64)*hash * (u32)*matches) >> 32) == 0;
	*hash = *hash * 1664525 + 1013904223;
	return pick;
}

// The secondary key: the bound address hashed with the namespace, XOR the port.
static inline unsigned int udp4_portaddr_hash(const struct net *net, __be32 saddr, unsigned int port)
{
	return jhash_1word((__force u32)saddr, net_hash_mix(net)) ^ port;
}

// Whether a broadcast or group datagram is for this socket: port, peer, bound address and
// interface must not say otherwise, and the socket's source filter must admit the sender.
static inline bool __udp_is_mcast_sock(struct net *net, struct sock *sk, __be16 loc_port,
				__be32 loc_addr, __be16 rmt_port, __be32 rmt_addr, int dif,
				unsigned short hnum)
{
	struct inet_sock *inet = inet_sk(sk);

	(void)loc_port;
	if (!net_eq(sock_net(sk), net) || udp_sk(sk)->udp_port_hash != hnum ||
	    (inet->inet_daddr && inet->inet_daddr != rmt_addr) ||
	    (inet->inet_dport != rmt_port && inet->inet_dport) ||
	    (inet->inet_rcv_saddr && inet->inet_rcv_saddr != loc_addr) || sk->sk_ipv6only ||
	    (sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif))
		return false;
	return ip_mc_sf_allow(sk, loc_addr, rmt_addr, dif);
}
