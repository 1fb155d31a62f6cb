// Raw IPv6 sockets: the socket record with its checksum option and ICMPv6 type filter, the
// table of raw IPv6 sockets by next-header value, and what IPv6 input and ICMPv6 call to hand
// packets and errors to them.
//
// raw_v6_hashinfo's chains change under its write lock with bottom halves off (hash, unhash)
// and are read under the read lock in softirq context by delivery and ICMPv6 error handling.
#pragma once
#include <norvo/types.h>
#include <norvo/icmpv6.h>
#include <norvo/ipv6.h>
#include <net/inet_sock.h>
#include <net/raw.h>

struct sk_buff;
struct msghdr;
struct net;

struct raw6_sock {
	struct inet_sock inet; // must stay first
	u32 checksum; // 1: compute on send, verify on receive
	u32 offset; // of the checksum field from the start of the upper-layer data
	struct icmp6_filter filter; // bit t set blocks ICMPv6 type t
	u32 ip6mr_table;
	struct ipv6_pinfo inet6; // must stay last: the family finds it at the object's end
};

static inline struct raw6_sock *raw6_sk(const struct sock *sk)
{
	return (struct raw6_sock *)sk;
}

// A send whose upper-layer header the kernel reads ahead (ICMPv6 type and code, the Mobility
// Header type) for the flow key; the copier hands those bytes back ahead of the message.
struct raw6_frag_vec {
	struct msghdr *msg;
	int hlen; // 0, 2 or 4 bytes taken from the message
	char c[4];
};

extern "C" {
extern struct raw_hashinfo raw_v6_hashinfo;

// 1 when at least one raw socket matched (a copy may or may not have been queued). skb->data
// is at the upper-layer header; the packet stays the caller's.
int raw6_local_deliver(struct sk_buff *skb, int nexthdr);
// skb->data is at the quoted IPv6 header, the ICMPv6 header is the transport header.
void raw6_icmp_error(struct sk_buff *skb, int nexthdr, u8 type, u8 code, int inner_offset,
		     __be32 info);
int rawv6_rcv(struct sock *sk, struct sk_buff *skb);
// Caller holds raw_v6_hashinfo.lock; the first matching socket from sk along its chain.
struct sock *__raw_v6_lookup(struct net *net, struct sock *sk, unsigned short num,
			     const struct in6_addr *loc_addr, const struct in6_addr *rmt_addr,
			     int dif);
int rawv6_mh_filter_register(int (*filter)(struct sock *sock, struct sk_buff *skb));
int rawv6_mh_filter_unregister(int (*filter)(struct sock *sock, struct sk_buff *skb));
}
