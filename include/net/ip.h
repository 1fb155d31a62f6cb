// The IPv4 layer's shared declarations: the packet control block, the address classes the
// routing code tests, and the handlers that route entries point their input and output at.
#pragma once
#include <norvo/types.h>
#include <norvo/ip.h>
#include <norvo/in.h>
#include <norvo/skbuff.h>
#include <norvo/byteorder.h>
#include <norvo/atomic.h>
#include <norvo/rcupdate.h>
#include <net/net_namespace.h>
#include <net/netns/mib.h>
#include <net/snmp.h>

struct sock;
struct net_device;

// Parsed IPv4 options (the receive path fills them; routing only carries them).
struct ip_options {
	__be32 faddr;
	__be32 nexthop;
	unsigned char optlen;
	unsigned char srr;
	unsigned char rr;
	unsigned char ts;
	unsigned char is_strictroute : 1, srr_is_hit : 1, is_changed : 1, rr_needaddr : 1,
		ts_needtime : 1, ts_needaddr : 1;
	unsigned char router_alert;
	unsigned char cipso;
	unsigned char __pad2;
	unsigned char __data[0];
};

// Options a socket set, replaced as a whole and freed after a grace period.
struct ip_options_rcu {
	struct rcu_head rcu;
	struct ip_options opt;
};

// The IPv4 control block of a packet buffer (its cb area while IPv4 owns the buffer).
struct inet_skb_parm {
	struct ip_options opt;
	unsigned char flags;
	u16 frag_max_size;
};
static_assert(sizeof(struct inet_skb_parm) <= sizeof(((struct sk_buff *)0)->cb));

enum : unsigned char {
	IPSKB_FORWARDED = 0x01,
	IPSKB_XFRM_TUNNEL_SIZE = 0x02,
	IPSKB_XFRM_TRANSFORMED = 0x04,
	IPSKB_FRAG_COMPLETE = 0x08,
	IPSKB_REROUTED = 0x10,
	IPSKB_DOREDIRECT = 0x20,
};

#define IPCB(skb) ((struct inet_skb_parm *)((skb)->cb))

static inline struct iphdr *ip_hdr(const struct sk_buff *skb)
{
	return (struct iphdr *)skb_network_header(skb);
}

extern "C" {
// Input handlers of route entries.
int ip_local_deliver(struct sk_buff *skb);
int ip_forward(struct sk_buff *skb);
int ip_mr_input(struct sk_buff *skb);
// IP start-up, from AF_INET start-up.
void ip_init(void);
// Output handlers.
int ip_output(struct sock *sk, struct sk_buff *skb);
int ip_mc_output(struct sock *sk, struct sk_buff *skb);
int __ip_local_out(struct sk_buff *skb);
}

// Connecting datagram sockets (UDP, UDP-Lite, raw, ping).
#ifndef IPTOS_TOS_MASK
#define IPTOS_TOS_MASK 0x1E // the TOS bits a flow key carries
#endif
struct sockaddr;
extern "C" {
int __ip4_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
int ip4_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
void ip4_datagram_release_cb(struct sock *sk);
// SNMP and socket-statistics files of /proc/net, from AF_INET start-up.
int ip_misc_proc_init(void);
}
