// How transports plug into IPv4: the protocol switch that maps a socket type and protocol
// number to a transport's proto and proto_ops tables (inetsw), and the receive-handler record
// of a protocol number.
//
// inetsw is read under RCU by socket creation and written under inetsw_lock with bottom halves
// off; unregistering waits a grace period before the entry may be freed.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>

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
void inet_register_protosw(struct inet_protosw *p);
void inet_unregister_protosw(struct inet_protosw *p);
}
