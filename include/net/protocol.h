// How transports plug into IPv4: the protocol switch that maps a socket type and protocol
// number to a transport's proto and proto_ops tables (inetsw), and the two tables indexed by
// the header's protocol byte: receive handlers (inet_protos) and offload handlers
// (inet_offloads).
//
// inetsw is read under RCU by socket creation and written under inetsw_lock with bottom halves
// off; unregistering waits a grace period before the entry may be freed. The protocol-number
// tables take no lock: readers load a slot under RCU, writers swap it with compare-and-exchange
// and, on removal, wait a grace period before the caller may free the handler.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/netdevice.h>

#define MAX_INET_PROTOS 256

struct sk_buff;
struct proto;
struct proto_ops;

// The receive side of an IPv4 protocol number.
struct net_protocol {
	void (*early_demux)(struct sk_buff *skb);
	int (*handler)(struct sk_buff *skb);
	void (*err_handler)(struct sk_buff *skb, u32 info);
	unsigned int no_policy : 1, netns_ok : 1, icmp_strict_tag_validation : 1;
};

// The segmentation and receive-coalescing handlers of an IPv4 protocol number.
struct net_offload {
	struct offload_callbacks callbacks;
	unsigned int flags;
};

// One protocol-switch entry.
struct inet_protosw {
	struct list_head list;
	unsigned short type; // the socket type, index into inetsw
	unsigned short protocol; // IP protocol number; IPPROTO_IP (0) matches any
	struct proto *prot;
	const struct proto_ops *ops;
	unsigned char flags;
};

// Bits of inet_protosw.flags.
#define INET_PROTOSW_REUSE 0x01 // new sockets may reuse their address
#define INET_PROTOSW_PERMANENT 0x02 // cannot be overridden or unregistered
#define INET_PROTOSW_ICSK 0x04 // connection socket

extern "C" {
extern struct net_protocol *inet_protos[MAX_INET_PROTOS]; // (r) RCU, (w) cmpxchg
extern struct net_offload *inet_offloads[MAX_INET_PROTOS]; // (r) RCU, (w) cmpxchg

int inet_add_protocol(const struct net_protocol *prot, unsigned char protocol);
int inet_del_protocol(const struct net_protocol *prot, unsigned char protocol);
int inet_add_offload(const struct net_offload *prot, unsigned char protocol);
int inet_del_offload(const struct net_offload *prot, unsigned char protocol);

void inet_register_protosw(struct inet_protosw *p);
void inet_unregister_protosw(struct inet_protosw *p);
}

// ---- IPv6 -------------------------------------------------------------------------------------
// The IPv6 family keeps the same three registries (inetsw6, inet6_protos, inet6_offloads) with
// the same locking; the switch entries are inet_protosw records as above.

struct inet6_skb_parm;

// The receive side of an IPv6 next-header value. handler: 0 consumed, > 0 the next header to go
// on with (the transport header mark has been moved past this header), < 0 freed.
struct inet6_protocol {
	void (*early_demux)(struct sk_buff *skb);
	int (*handler)(struct sk_buff *skb);
	void (*err_handler)(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code,
			    int offset, __be32 info);
	unsigned int flags;
};

// Bits of inet6_protocol.flags.
#define INET6_PROTO_NOPOLICY 0x1 // no inbound IPsec policy check at dispatch
#define INET6_PROTO_FINAL 0x2 // an upper-layer protocol, not an extension header

// Bit of net_offload.flags in inet6_offloads: an extension header the offload code may skip.
#define INET6_PROTO_GSO_EXTHDR 0x1

extern "C" {
extern const struct inet6_protocol *inet6_protos[MAX_INET_PROTOS]; // (r) RCU, (w) cmpxchg
extern const struct net_offload *inet6_offloads[MAX_INET_PROTOS]; // (r) RCU, (w) cmpxchg

int inet6_add_protocol(const struct inet6_protocol *prot, unsigned char num);
int inet6_del_protocol(const struct inet6_protocol *prot, unsigned char num);
int inet6_add_offload(const struct net_offload *prot, unsigned char num);
int inet6_del_offload(const struct net_offload *prot, unsigned char num);

int inet6_register_protosw(struct inet_protosw *p);
void inet6_unregister_protosw(struct inet_protosw *p);
}
