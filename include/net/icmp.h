// ICMP: the one way every IPv4 path reports a delivery problem back to the sender, and the
// answers to echo and timestamp requests. Callers anywhere in the stack use icmp_send; the
// transports' error handlers read icmp_err_convert.
#pragma once
#include <norvo/types.h>
#include <norvo/icmp.h>
#include <norvo/atomic.h>
#include <net/ip.h>

struct sk_buff;
struct net;
struct rtable;
struct flowi4;

// How a transport turns a destination-unreachable code into a socket error.
struct icmp_err {
	int errno; // positive
	unsigned int fatal : 1; // the condition will not go away by itself
};

// One slot of the receive dispatch table, by message type.
struct icmp_control {
	bool (*handler)(struct sk_buff *skb);
	short error; // 1: the type is an error message
};

extern "C" {
extern const struct icmp_err icmp_err_convert[NR_ICMP_UNREACH + 1];

// Sends a message about skb_in; info is the rest-of-header word in network order. Never fails
// visibly: every refusal simply sends nothing.
void icmp_send(struct sk_buff *skb_in, int type, int code, __be32 info);
// The receive handler and error handler of IP protocol 1.
int icmp_rcv(struct sk_buff *skb);
void icmp_err(struct sk_buff *skb, u32 info);
// Counts one sent message of type (the datagram builder calls it for ICMP packets).
void icmp_out_count(struct net *net, unsigned char type);
// Takes one token of the host-wide bucket.
bool icmp_global_allow(void);
// Whether a message of type/code may go out on rt towards fl4's destination now (the
// host-wide bucket, then the destination's own budget); takes a token when it may.
bool icmpv4_xrlim_allow(struct net *net, struct rtable *rt, struct flowi4 *fl4, int type,
			int code);
// Start-up, from AF_INET start-up.
int icmp_init(void);
}


// What icmp_send was last asked for, and how often, whether or not the message could go: the
// suites of the paths that ask for one (output, reassembly, UDP receive) check the request
// itself, which their fixtures' packets, with no route back, would never show as a message.
struct icmp_request_record {
	int type;
	int code;
	__be32 info;
};
extern "C" {
extern atomic_t icmp_send_requests;
extern struct icmp_request_record icmp_last_request;
}
