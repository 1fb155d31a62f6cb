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

// IP socket options, control messages and the error queue.
struct msghdr;
struct ipcm_cookie;

// Bits of inet_sock.cmsg_flags: the control messages a receiver asked for, in delivery order.
enum : u16 {
	IP_CMSG_PKTINFO = 0x01,
	IP_CMSG_TTL = 0x02,
	IP_CMSG_TOS = 0x04,
	IP_CMSG_RECVOPTS = 0x08,
	IP_CMSG_RETOPTS = 0x10,
	IP_CMSG_PASSSEC = 0x20,
	IP_CMSG_ORIGDSTADDR = 0x40,
	IP_CMSG_CHECKSUM = 0x80,
};

// The packet-info data a received packet carries from routing to the receiver, in cb after
// the IP control block (whose options the receiver may still ask for); ipv4_pktinfo_prepare
// fills it before the route is dropped.
#define PKTINFO_SKB_CB_OFFSET ((sizeof(struct inet_skb_parm) + 3) & ~3U)
#define PKTINFO_SKB_CB(skb) ((struct in_pktinfo *)((skb)->cb + PKTINFO_SKB_CB_OFFSET))

extern "C" {
int ip_setsockopt(struct sock *sk, int level, int optname, char __user *optval,
		  unsigned int optlen);
int ip_getsockopt(struct sock *sk, int level, int optname, char __user *optval,
		  int __user *optlen);
int ip_cmsg_send(struct net *net, struct msghdr *msg, struct ipcm_cookie *ipc, bool allow_ipv6);
void ip_cmsg_recv_offset(struct msghdr *msg, struct sk_buff *skb, int offset);
int ip_ra_control(struct sock *sk, unsigned char on, void (*destructor)(struct sock *));
void ip_icmp_error(struct sock *sk, struct sk_buff *skb, int err, __be16 port, u32 info,
		   u8 *payload);
void ip_local_error(struct sock *sk, int err, __be32 daddr, __be16 port, u32 info);
int ip_recv_error(struct sock *sk, struct msghdr *msg, int len, int *addr_len);
void ipv4_pktinfo_prepare(const struct sock *sk, struct sk_buff *skb);
}

static inline void ip_cmsg_recv(struct msghdr *msg, struct sk_buff *skb)
{
	ip_cmsg_recv_offset(msg, skb, 0);
}
