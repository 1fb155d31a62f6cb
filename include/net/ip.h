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

// Fragment reassembly.
// Header fragment field bits.
#define IP_CE 0x8000
#define IP_DF 0x4000
#define IP_MF 0x2000
#define IP_OFFSET 0x1FFF

// Owner tags of a reassembly: each user's fragments form queues of their own.
enum ip_defrag_users : u32 {
	IP_DEFRAG_LOCAL_DELIVER = 0,
	IP_DEFRAG_CALL_RA_CHAIN = 1,
	IP_DEFRAG_CONNTRACK_IN = 2,
	__IP_DEFRAG_CONNTRACK_IN_END = IP_DEFRAG_CONNTRACK_IN + 65535,
	IP_DEFRAG_CONNTRACK_OUT = 65538,
	__IP_DEFRAG_CONNTRACK_OUT_END = IP_DEFRAG_CONNTRACK_OUT + 65535,
	IP_DEFRAG_CONNTRACK_BRIDGE_IN = 131074,
	__IP_DEFRAG_CONNTRACK_BRIDGE_IN = IP_DEFRAG_CONNTRACK_BRIDGE_IN + 65535,
	IP_DEFRAG_VS_IN = 196610,
	IP_DEFRAG_VS_OUT = 196611,
	IP_DEFRAG_VS_FWD = 196612,
	IP_DEFRAG_AF_PACKET = 196613,
	IP_DEFRAG_MACVLAN = 196614,
};

extern "C" {
// 0: skb now holds the whole datagram; -EINPROGRESS: queued; other errors: dropped. Except for
// 0 the packet is consumed.
int ip_defrag(struct sk_buff *skb, u32 user);
// The packet itself, the whole datagram, or NULL when it was queued or dropped.
struct sk_buff *ip_check_defrag(struct sk_buff *skb, u32 user);
// Exact bytes held by the namespace's IPv4 reassembly queues.
int ip_frag_mem(struct net *net);
void ipfrag_init(void);
extern int sysctl_ipfrag_max_dist;
extern int sysctl_ipfrag_secret_interval;
}
