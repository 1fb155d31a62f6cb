// ICMP: the one way every IPv4 path reports a delivery problem back to the sender.
#pragma once
#include <norvo/types.h>
#include <asm/checksum_32.h>
#include <norvo/atomic.h>
#include <norvo/skbuff.h>

struct sk_buff;

enum {
	ICMP_ECHOREPLY = 0,
	ICMP_DEST_UNREACH = 3,
	ICMP_REDIRECT = 5,
	ICMP_ECHO = 8,
	ICMP_TIME_EXCEEDED = 11,
};

// Destination-unreachable codes.
enum {
	ICMP_NET_UNREACH = 0,
	ICMP_HOST_UNREACH = 1,
	ICMP_FRAG_NEEDED = 4,
	ICMP_PKT_FILTERED = 13,
};

// Redirect codes.
enum {
	ICMP_REDIR_NET = 0,
	ICMP_REDIR_HOST = 1,
	ICMP_REDIR_NETTOS = 2,
	ICMP_REDIR_HOSTTOS = 3,
};

struct icmphdr {
	__u8 type;
	__u8 code;
	__sum16 checksum;
	union {
		struct {
			__be16 id;
			__be16 sequence;
		} echo;
		__be32 gateway;
		struct {
			__be16 __unused;
			__be16 mtu;
		} frag;
	} un;
};
static_assert(sizeof(struct icmphdr) == 8);

// STAND-IN: what the stand-in icmp_send was last asked to send (see net/ipv4/icmp.cc).
struct icmp_standin_record {
	int type;
	int code;
	__be32 info;
};

static inline struct icmphdr *icmp_hdr(const struct sk_buff *skb)
{
	return (struct icmphdr *)skb_transport_header(skb);
}

extern "C" {
extern atomic_t icmp_standin_sent;
extern struct icmp_standin_record icmp_standin_last;
void icmp_send(struct sk_buff *skb_in, int type, int code, __be32 info);
}
