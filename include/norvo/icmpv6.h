// ICMPv6 as the wire and user space see it: the 8-byte header, message types and codes, the
// type filter of raw ICMPv6 sockets, and the indirection through which any IPv6 code sends an
// ICMPv6 error (icmpv6_send) without linking to the ICMPv6 code itself.
#pragma once
#include <norvo/types.h>
#include <norvo/skbuff.h>

// The protocol (next-header) number of ICMPv6, as sockets name it.
#define IPPROTO_ICMPV6 58

struct icmp6hdr {
	u8 icmp6_type;
	u8 icmp6_code;
	__sum16 icmp6_cksum;
	union {
		__be32 un_data32[1];
		__be16 un_data16[2];
		u8 un_data8[4];
		struct {
			__be16 identifier;
			__be16 sequence;
		} u_echo;
		struct {
			u8 hop_limit;
			u8 flags; // 0x80 managed, 0x40 other, 0x18 router preference
			__be16 rt_lifetime;
		} u_nd_ra;
		struct {
			u8 flags; // 0x80 router, 0x40 solicited, 0x20 override
			u8 reserved[3];
		} u_nd_advt;
	} icmp6_dataun;
};
static_assert(sizeof(struct icmp6hdr) == 8);

#define icmp6_identifier icmp6_dataun.u_echo.identifier
#define icmp6_sequence icmp6_dataun.u_echo.sequence
#define icmp6_pointer icmp6_dataun.un_data32[0]
#define icmp6_mtu icmp6_dataun.un_data32[0]
#define icmp6_unused icmp6_dataun.un_data32[0]
#define icmp6_maxdelay icmp6_dataun.un_data16[0]
#define icmp6_hop_limit icmp6_dataun.u_nd_ra.hop_limit
#define icmp6_ra_flags icmp6_dataun.u_nd_ra.flags
#define icmp6_rt_lifetime icmp6_dataun.u_nd_ra.rt_lifetime
#define icmp6_advt_flags icmp6_dataun.u_nd_advt.flags

#define ICMPV6_RA_MANAGED 0x80
#define ICMPV6_RA_OTHERCONF 0x40
#define ICMPV6_RA_PREF_MASK 0x18
#define ICMPV6_NA_ROUTER 0x80
#define ICMPV6_NA_SOLICITED 0x40
#define ICMPV6_NA_OVERRIDE 0x20

// Types.
#define ICMPV6_DEST_UNREACH 1
#define ICMPV6_PKT_TOOBIG 2
#define ICMPV6_TIME_EXCEED 3
#define ICMPV6_PARAMPROB 4
#define ICMPV6_INFOMSG_MASK 0x80 // set in informational types, clear in errors
#define ICMPV6_ECHO_REQUEST 128
#define ICMPV6_ECHO_REPLY 129
#define ICMPV6_MGM_QUERY 130
#define ICMPV6_MGM_REPORT 131
#define ICMPV6_MGM_REDUCTION 132
#define ICMPV6_NI_QUERY 139
#define ICMPV6_NI_REPLY 140
#define ICMPV6_MLD2_REPORT 143
#define ICMPV6_DHAAD_REQUEST 144
#define ICMPV6_DHAAD_REPLY 145
#define ICMPV6_MOBILE_PREFIX_SOL 146
#define ICMPV6_MOBILE_PREFIX_ADV 147

// Codes of destination unreachable.
#define ICMPV6_NOROUTE 0
#define ICMPV6_ADM_PROHIBITED 1
#define ICMPV6_NOT_NEIGHBOUR 2
#define ICMPV6_ADDR_UNREACH 3
#define ICMPV6_PORT_UNREACH 4
#define ICMPV6_POLICY_FAIL 5
#define ICMPV6_REJECT_ROUTE 6

// Codes of time exceeded.
#define ICMPV6_EXC_HOPLIMIT 0
#define ICMPV6_EXC_FRAGTIME 1

// Codes of parameter problem.
#define ICMPV6_HDR_FIELD 0
#define ICMPV6_UNK_NEXTHDR 1
#define ICMPV6_UNK_OPTION 2
#define ICMPV6_HDR_INCOMP 3

// Type filter of raw ICMPv6 sockets (level 58, option 1): bit t set blocks type t.
#define ICMPV6_FILTER 1
#define ICMPV6_FILTER_BLOCK 1
#define ICMPV6_FILTER_PASS 2
#define ICMPV6_FILTER_BLOCKOTHERS 3
#define ICMPV6_FILTER_PASSONLY 4

struct icmp6_filter {
	u32 data[8];
};
static_assert(sizeof(struct icmp6_filter) == 32);

static inline struct icmp6hdr *icmp6_hdr(const struct sk_buff *skb)
{
	return (struct icmp6hdr *)skb_transport_header(skb);
}

// The installed error sender: (packet, type, code, info).
typedef void ip6_icmp_send_t(struct sk_buff *skb, u8 type, u8 code, __u32 info);

struct sock;
struct flowi6;
struct net;
struct ctl_table;
struct inet6_skb_parm;

extern "C" {
extern ip6_icmp_send_t *ip6_icmp_send; // the installed sender, or null

// Calls the installed sender under RCU; does nothing when none is installed.
void icmpv6_send(struct sk_buff *skb, u8 type, u8 code, __u32 info);
int inet6_register_icmp_sender(ip6_icmp_send_t *fn);
int inet6_unregister_icmp_sender(ip6_icmp_send_t *fn);

// ICMPv6 proper.
int icmpv6_init(void);
void icmpv6_cleanup(void);
void icmp6_send(struct sk_buff *skb, u8 type, u8 code, __u32 info);
void icmpv6_param_prob(struct sk_buff *skb, u8 code, int pos);
int icmpv6_rcv(struct sk_buff *skb);
void icmpv6_notify(struct sk_buff *skb, u8 type, u8 code, __be32 info);
int icmpv6_err_convert(u8 type, u8 code, int *err);
void icmpv6_flow_init(struct sock *sk, struct flowi6 *fl6, u8 type, const struct in6_addr *saddr,
		      const struct in6_addr *daddr, int oif);
int icmpv6_push_pending_frames(struct sock *sk, struct flowi6 *fl6, struct icmp6hdr *thdr,
			       int len);
int icmpv6_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb);
struct ctl_table *ipv6_icmp_sysctl_init(struct net *net);
}
