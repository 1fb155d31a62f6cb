// IPv6 layouts shared by every IPv6 file: the fixed header and the extension headers as the
// wire carries them, the per-packet control block (IP6CB), the per-interface configuration
// record, the per-socket IPv6 state (ipv6_pinfo) and the address ioctl argument.
//
// Wire structures are in network byte order and must keep their exact sizes; the static_asserts
// below are the contract with the wire and with user space.
#pragma once
#include <norvo/types.h>
#include <norvo/in6.h>
#include <norvo/skbuff.h>

struct ipv6_txoptions;
struct ipv6_mc_socklist;
struct ipv6_ac_socklist;
struct ipv6_fl_socklist;
struct ctl_table_header;

// ---- wire formats -----------------------------------------------------------------------------

// The fixed header. Byte 0 carries version (high nibble) and the high nibble of the traffic
// class (low nibble); flow_lbl[0] starts with the low nibble of the traffic class.
struct ipv6hdr {
	u8 priority : 4, version : 4; // bit-field order of this little-endian target
	u8 flow_lbl[3];
	__be16 payload_len;
	u8 nexthdr;
	u8 hop_limit;
	struct in6_addr saddr;
	struct in6_addr daddr;
};
static_assert(sizeof(struct ipv6hdr) == 40);
static_assert(offsetof(struct ipv6hdr, payload_len) == 4);
static_assert(offsetof(struct ipv6hdr, nexthdr) == 6);
static_assert(offsetof(struct ipv6hdr, saddr) == 8);
static_assert(offsetof(struct ipv6hdr, daddr) == 24);

// The first 32 bits without the version nibble: traffic class and flow label.
#define IPV6_FLOWINFO_MASK 0x0FFFFFFFu // host order; use htonl() against the header
#define IPV6_FLOWLABEL_MASK 0x000FFFFFu
#define IPV6_TCLASS_MASK (IPV6_FLOWINFO_MASK & ~IPV6_FLOWLABEL_MASK)
#define IPV6_TCLASS_SHIFT 20

// Generic extension header; its length is (hdrlen + 1) * 8 bytes (AH: (hdrlen + 2) * 4).
struct ipv6_opt_hdr {
	u8 nexthdr;
	u8 hdrlen;
} __attribute__((packed));
static_assert(sizeof(struct ipv6_opt_hdr) == 2);

#define ipv6_optlen(p) (((p)->hdrlen + 1) << 3)
#define ipv6_authlen(p) (((p)->hdrlen + 2) << 2)

// Routing header.
struct ipv6_rt_hdr {
	u8 nexthdr;
	u8 hdrlen;
	u8 type;
	u8 segments_left;
};
static_assert(sizeof(struct ipv6_rt_hdr) == 4);

#define IPV6_SRCRT_STRICT 0x01
#define IPV6_SRCRT_TYPE_0 0 // refused on receive
#define IPV6_SRCRT_TYPE_2 2 // the Mobile IPv6 home-address route

// Type 0 routing header: header, 4 reserved bytes, hdrlen / 2 addresses.
struct rt0_hdr {
	struct ipv6_rt_hdr rt_hdr;
	u32 reserved;
	struct in6_addr addr[0];
};
static_assert(sizeof(struct rt0_hdr) == 8);

// Type 2 routing header: exactly one address (hdrlen 2).
struct rt2_hdr {
	struct ipv6_rt_hdr rt_hdr;
	u32 reserved;
	struct in6_addr addr;
};
static_assert(sizeof(struct rt2_hdr) == 24);

// The home-address destination option (type 201).
struct ipv6_destopt_hao {
	u8 type;
	u8 length;
	struct in6_addr addr;
} __attribute__((packed));
static_assert(sizeof(struct ipv6_destopt_hao) == 18);

// Fragment header.
struct frag_hdr {
	u8 nexthdr;
	u8 reserved;
	__be16 frag_off; // offset in 8-byte units << 3 | IP6_MF
	__be32 identification;
};
static_assert(sizeof(struct frag_hdr) == 8);

#define IP6_MF 0x0001
#define IP6_OFFSET 0xFFF8

// ---- per-packet control block -----------------------------------------------------------------

// All offsets count from the start of the IPv6 header.
struct inet6_skb_parm {
	int iif;
	__be16 ra;
	u16 dst0;
	u16 srcrt;
	u16 dst1;
	u16 lastopt;
	u16 nhoff;
	u16 flags;
	u16 dsthao;
	u16 frag_max_size;
	u16 hop;
};
static_assert(sizeof(struct inet6_skb_parm) <= sizeof(((struct sk_buff *)0)->cb));

// Bits of inet6_skb_parm.flags.
enum : u16 {
	IP6SKB_XFRM_TRANSFORMED = 0x01,
	IP6SKB_FORWARDED = 0x02,
	IP6SKB_REROUTED = 0x04,
	IP6SKB_ROUTERALERT = 0x08,
	IP6SKB_FRAGMENTED = 0x10,
};

#define IP6CB(skb) ((struct inet6_skb_parm *)((skb)->cb))
#define IP6CBMTU(skb) ((struct ip6_mtuinfo *)((skb)->cb))

static inline struct ipv6hdr *ipv6_hdr(const struct sk_buff *skb)
{
	return (struct ipv6hdr *)skb_network_header(skb);
}

static inline struct ipv6hdr *ipipv6_hdr(const struct sk_buff *skb)
{
	return (struct ipv6hdr *)skb_transport_header(skb);
}

static inline int inet6_iif(const struct sk_buff *skb)
{
	return IP6CB(skb)->iif;
}

// ---- per-interface configuration --------------------------------------------------------------

struct ipv6_stable_secret {
	bool initialized;
	struct in6_addr secret;
};

// 36 values, then the stable secret and the registered file table. Times are in ticks.
struct ipv6_devconf {
	s32 forwarding;
	s32 hop_limit;
	s32 mtu6;
	s32 accept_ra;
	s32 accept_redirects;
	s32 autoconf;
	s32 dad_transmits;
	s32 rtr_solicits;
	s32 rtr_solicit_interval;
	s32 rtr_solicit_delay;
	s32 force_mld_version;
	s32 mldv1_unsolicited_report_interval;
	s32 mldv2_unsolicited_report_interval;
	s32 use_tempaddr;
	s32 temp_valid_lft;
	s32 temp_prefered_lft;
	s32 regen_max_retry;
	s32 max_desync_factor;
	s32 max_addresses;
	s32 accept_ra_defrtr;
	s32 accept_ra_pinfo;
	s32 accept_ra_rtr_pref;
	s32 rtr_probe_interval;
	s32 accept_ra_rt_info_max_plen;
	s32 proxy_ndp;
	s32 accept_source_route;
	s32 accept_ra_from_local;
	s32 optimistic_dad;
	s32 use_optimistic;
	s32 mc_forwarding;
	s32 disable_ipv6;
	s32 accept_dad;
	s32 force_tllao;
	s32 ndisc_notify;
	s32 suppress_frag_ndisc;
	s32 accept_ra_mtu;
	struct ipv6_stable_secret stable_secret;
	void *sysctl; // struct addrconf_sysctl_table *, the registered copy
};
static_assert(offsetof(struct ipv6_devconf, stable_secret) == 36 * 4);

// Indexes of IFLA_INET6_CONF (link messages carry the values in this order).
enum {
	DEVCONF_FORWARDING = 0,
	DEVCONF_HOPLIMIT,
	DEVCONF_MTU6,
	DEVCONF_ACCEPT_RA,
	DEVCONF_ACCEPT_REDIRECTS,
	DEVCONF_AUTOCONF,
	DEVCONF_DAD_TRANSMITS,
	DEVCONF_RTR_SOLICITS,
	DEVCONF_RTR_SOLICIT_INTERVAL,
	DEVCONF_RTR_SOLICIT_DELAY,
	DEVCONF_USE_TEMPADDR,
	DEVCONF_TEMP_VALID_LFT,
	DEVCONF_TEMP_PREFERED_LFT,
	DEVCONF_REGEN_MAX_RETRY,
	DEVCONF_MAX_DESYNC_FACTOR,
	DEVCONF_MAX_ADDRESSES,
	DEVCONF_FORCE_MLD_VERSION,
	DEVCONF_ACCEPT_RA_DEFRTR,
	DEVCONF_ACCEPT_RA_PINFO,
	DEVCONF_ACCEPT_RA_RTR_PREF,
	DEVCONF_RTR_PROBE_INTERVAL,
	DEVCONF_ACCEPT_RA_RT_INFO_MAX_PLEN,
	DEVCONF_PROXY_NDP,
	DEVCONF_OPTIMISTIC_DAD,
	DEVCONF_ACCEPT_SOURCE_ROUTE,
	DEVCONF_MC_FORWARDING,
	DEVCONF_DISABLE_IPV6,
	DEVCONF_ACCEPT_DAD,
	DEVCONF_FORCE_TLLAO,
	DEVCONF_NDISC_NOTIFY,
	DEVCONF_MLDV1_UNSOLICITED_REPORT_INTERVAL,
	DEVCONF_MLDV2_UNSOLICITED_REPORT_INTERVAL,
	DEVCONF_SUPPRESS_FRAG_NDISC,
	DEVCONF_ACCEPT_RA_FROM_LOCAL,
	DEVCONF_USE_OPTIMISTIC,
	DEVCONF_ACCEPT_RA_MTU,
	DEVCONF_STABLE_SECRET,
	DEVCONF_MAX
};
static_assert(DEVCONF_MAX == 37);

// The family's boot-parameter record ("ipv6.disable_ipv6", "ipv6.autoconf").
struct ipv6_params {
	s32 disable_ipv6;
	s32 autoconf;
};

// ---- address ioctl argument -------------------------------------------------------------------

struct in6_ifreq {
	struct in6_addr ifr6_addr;
	u32 ifr6_prefixlen;
	int ifr6_ifindex;
};
static_assert(sizeof(struct in6_ifreq) == 24);

// Path-MTU notice (control block of the notice buffer and the IPV6_PATHMTU record).
struct ip6_mtuinfo {
	struct sockaddr_in6 ip6m_addr;
	u32 ip6m_mtu;
};
static_assert(sizeof(struct ip6_mtuinfo) == 32);

// ---- per-socket IPv6 state --------------------------------------------------------------------

// State of a corked send, IPv6 part (the IPv4 part is inet_sock.cork).
struct inet6_cork {
	struct ipv6_txoptions *opt; // private deep copy
	u8 hop_limit;
	u8 tclass;
};

// Lives in the last bytes of every IPv6 socket object; inet_sock.pinet6 points at it.
// Written under the socket lock; the receive path reads rxopt, min_hopcount and the pointers
// it exchanges atomically (pktoptions, rxpmtu).
struct ipv6_pinfo {
	struct in6_addr saddr;
	struct in6_pktinfo sticky_pktinfo;
	const struct in6_addr *daddr_cache;
	const struct in6_addr *saddr_cache;
	__be32 flow_label;
	u32 frag_size;
	s16 hop_limit : 9; // -1: take it from the route
	u16 mc_loop : 1;
	s16 mcast_hops : 9;
	int ucast_oif;
	int mcast_oif;
	union {
		struct {
			u16 srcrt : 1, osrcrt : 1, rxinfo : 1, rxoinfo : 1, rxhlim : 1, rxohlim : 1,
				hopopts : 1, ohopopts : 1, dstopts : 1, odstopts : 1, rxflow : 1,
				rxtclass : 1, rxpmtu : 1, rxorigdstaddr : 1;
		} bits;
		u16 all;
	} rxopt;
	u16 recverr : 1, sndflow : 1, repflow : 1, pmtudisc : 3, srcprefs : 3, dontfrag : 1,
		autoflowlabel : 1;
	u8 min_hopcount;
	u8 tclass;
	__be32 rcv_flowinfo;
	u32 dst_cookie;
	u32 rx_dst_cookie;
	struct ipv6_mc_socklist *ipv6_mc_list; // (r) RCU
	struct ipv6_ac_socklist *ipv6_ac_list;
	struct ipv6_fl_socklist *ipv6_fl_list;
	struct ipv6_txoptions *opt; // (r) RCU, exchanged atomically
	struct sk_buff *pktoptions; // exchanged atomically
	struct sk_buff *rxpmtu; // exchanged atomically
	struct inet6_cork cork;
};

// Bits of ipv6_pinfo.srcprefs (the socket option's flags 0x1, 0x2, 0x4).
#define IPV6_PREFER_SRC_TMP 0x0001
#define IPV6_PREFER_SRC_PUBLIC 0x0002
#define IPV6_PREFER_SRC_PUBTMP_DEFAULT 0x0100
#define IPV6_PREFER_SRC_COA 0x0004
#define IPV6_PREFER_SRC_HOME 0x0400
#define IPV6_PREFER_SRC_CGA 0x0008
#define IPV6_PREFER_SRC_NONCGA 0x0800
