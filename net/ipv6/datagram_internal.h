// What the IPv6 datagram sockets (UDP, UDP-Lite, raw, ping) share with datagram.cc and nothing
// outside this folder needs: connecting, the options of one send, the hop limit of a send.
#pragma once
#include <net/ipv6.h>

struct ip6_flowlabel;

extern "C" {
int __ip6_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
int ip6_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
int ip6_datagram_connect_v6_only(struct sock *sk, struct sockaddr *uaddr, int addr_len);

// The options of one send: those the control data gives (with the limits it sets, and the flow
// label it names, which must be one the socket holds), else the socket's own, merged with the
// flow label's. *opt_to_free gets the reference the socket's own set comes with, for txopt_put;
// on failure the flow label has been released.
int ip6_datagram_send_opts(struct sock *sk, struct msghdr *msg, struct flowi6 *fl6,
			   struct ipv6_txoptions *opt_space, struct ipv6_txoptions **optp,
			   struct ipv6_txoptions **opt_to_free, struct ip6_flowlabel **flowlabelp,
			   int *hlimit, int *tclass, int *dontfrag);
}

// Hop limit for a send: the socket's (unicast or multicast) unless -1, else the route's.
static inline int ip6_sk_dst_hoplimit(struct ipv6_pinfo *np, struct flowi6 *fl6, struct dst_entry *dst)
{
	int hlimit;

	if (ipv6_addr_is_multicast(&fl6->daddr))
		hlimit = np->mcast_hops;
	else
		hlimit = np->hop_limit;
	if (hlimit < 0)
		hlimit = ip6_dst_hoplimit(dst);
	return hlimit;
}

#define UDP6_INC_STATS(net, field, is_udplite)                                                 \
	SNMP_INC_STATS((is_udplite) ? (net)->mib.udplite_stats_in6 : (net)->mib.udp_stats_in6, field)
#define UDP6_INC_STATS_BH(net, field, is_udplite) UDP6_INC_STATS(net, field, is_udplite)
