// The ICMP message as it is on the wire: the 8-byte header every message starts with, the
// message types and the codes of the types that have them. Shared by ICMP itself, the
// transports whose error handlers read quoted headers, and raw sockets' type filter.
#pragma once
#include <norvo/types.h>
#include <norvo/skbuff.h>

// Message types (the index of the dispatch table; above NR_ICMP_TYPES is unknown).
enum {
	ICMP_ECHOREPLY = 0,
	ICMP_DEST_UNREACH = 3,
	ICMP_SOURCE_QUENCH = 4,
	ICMP_REDIRECT = 5,
	ICMP_ECHO = 8,
	ICMP_TIME_EXCEEDED = 11,
	ICMP_PARAMETERPROB = 12,
	ICMP_TIMESTAMP = 13,
	ICMP_TIMESTAMPREPLY = 14,
	ICMP_INFO_REQUEST = 15,
	ICMP_INFO_REPLY = 16,
	ICMP_ADDRESS = 17,
	ICMP_ADDRESSREPLY = 18,
	NR_ICMP_TYPES = 18,
};

// Destination-unreachable codes.
enum {
	ICMP_NET_UNREACH = 0,
	ICMP_HOST_UNREACH = 1,
	ICMP_PROT_UNREACH = 2,
	ICMP_PORT_UNREACH = 3,
	ICMP_FRAG_NEEDED = 4,
	ICMP_SR_FAILED = 5,
	ICMP_NET_UNKNOWN = 6,
	ICMP_HOST_UNKNOWN = 7,
	ICMP_HOST_ISOLATED = 8,
	ICMP_NET_ANO = 9,
	ICMP_HOST_ANO = 10,
	ICMP_NET_UNR_TOS = 11,
	ICMP_HOST_UNR_TOS = 12,
	ICMP_PKT_FILTERED = 13,
	ICMP_PREC_VIOLATION = 14,
	ICMP_PREC_CUTOFF = 15,
	NR_ICMP_UNREACH = 15,
};

// Redirect codes.
enum {
	ICMP_REDIR_NET = 0,
	ICMP_REDIR_HOST = 1,
	ICMP_REDIR_NETTOS = 2,
	ICMP_REDIR_HOSTTOS = 3,
};

// Time-exceeded codes.
enum {
	ICMP_EXC_TTL = 0,
	ICMP_EXC_FRAGTIME = 1,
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
		__u8 reserved[4];
	} un;
};
static_assert(sizeof(struct icmphdr) == 8);
static_assert(__builtin_offsetof(struct icmphdr, un) == 4);

static inline struct icmphdr *icmp_hdr(const struct sk_buff *skb)
{
	return (struct icmphdr *)skb_transport_header(skb);
}

// The raw-socket type filter (socket option 1 of level ICMP): bit n set drops type n.
#define ICMP_FILTER 1
struct icmp_filter {
	__u32 data;
};
