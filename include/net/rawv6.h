// Raw IPv6 sockets: the socket record and the hooks the receive path and ICMPv6 call.
#pragma once
#include <norvo/types.h>
#include <norvo/icmpv6.h>
#include <norvo/ipv6.h>
#include <net/inet_sock.h>
#include <net/raw.h>

struct raw6_sock {
	struct inet_sock inet; // must stay first
	u32 checksum; // 1: compute on send, verify on receive
	u32 offset; // of the checksum field from the start of the upper-layer data
	struct icmp6_filter filter; // bit t set blocks ICMPv6 type t
	u32 ip6mr_table;
	struct ipv6_pinfo inet6; // must stay last
};

static inline struct raw6_sock *raw6_sk(const struct sock *sk)
{
	return (struct raw6_sock *)sk;
}

extern "C" {
extern struct raw_hashinfo raw_v6_hashinfo;

// 1 when at least one raw socket matched (a copy may or may not have been queued).
int raw6_local_deliver(struct sk_buff *skb, int nexthdr);
// skb->data is at the quoted IPv6 header.
void raw6_icmp_error(struct sk_buff *skb, int nexthdr, u8 type, u8 code, int inner_offset,
		     __be32 info);
int rawv6_rcv(struct sock *sk, struct sk_buff *skb);
int rawv6_mh_filter_register(int (*filter)(struct sock *sock, struct sk_buff *skb));
int rawv6_mh_filter_unregister(int (*filter)(struct sock *sock, struct sk_buff *skb));
}
