// Rules of the output path that the datagram builder and fragmentation share (private to
// net/ipv4's output files and their tests).
#pragma once
#include <net/ip.h>
#include <net/inet_sock.h>
#include <net/dst.h>
#include <norvo/netdevice.h>

// The largest MTU a header's 16-bit total length can describe.
#define IP_MAX_MTU 0xFFFFU

// The loopback device's index, the input interface of locally originated flows.
#define IP_LOOPBACK_IFINDEX 1

// The routing key's TOS bits of a socket's TOS byte.
#define IP_TOS_ROUTE_MASK 0x1E

static inline unsigned int ip_network_header_len(const struct sk_buff *skb)
{
	return skb->transport_header - skb->network_header;
}

// Modes don't, want and omit let the host fragment a datagram it builds.
static inline bool ip_sk_ignore_df(const struct sock *sk)
{
	u8 mode = inet_sk(sk)->pmtudisc;

	return mode < IP_PMTUDISC_DO || mode == IP_PMTUDISC_OMIT;
}

// Modes below probe follow the route's (path) MTU; the others the device's.
static inline bool ip_sk_use_pmtu(const struct sock *sk)
{
	return inet_sk(sk)->pmtudisc < IP_PMTUDISC_PROBE;
}

extern "C" {
int ip_select_ttl(const struct inet_sock *inet, const struct dst_entry *dst);
bool ip_dont_fragment(const struct sock *sk, const struct dst_entry *dst);
unsigned int ip_skb_dst_mtu(const struct sk_buff *skb);
}
