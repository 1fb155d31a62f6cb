// Neighbour discovery: message and option layouts, the parse result, the IPv6 neighbour table
// nd_tbl and the functions the rest of the family calls to send solicitations, advertisements
// and redirects.
#pragma once
#include <norvo/types.h>
#include <norvo/in6.h>
#include <norvo/icmpv6.h>
#include <norvo/skbuff.h>
#include <norvo/netdevice.h>
#include <net/neighbour.h>

struct inet6_dev;
struct ctl_table;

// Message types.
enum {
	NDISC_ROUTER_SOLICITATION = 133,
	NDISC_ROUTER_ADVERTISEMENT = 134,
	NDISC_NEIGHBOUR_SOLICITATION = 135,
	NDISC_NEIGHBOUR_ADVERTISEMENT = 136,
	NDISC_REDIRECT = 137,
};

// Option types.
enum {
	__ND_OPT_PREFIX_INFO_END = 0,
	ND_OPT_SOURCE_LL_ADDR = 1,
	ND_OPT_TARGET_LL_ADDR = 2,
	ND_OPT_PREFIX_INFO = 3,
	ND_OPT_REDIRECT_HDR = 4,
	ND_OPT_MTU = 5,
	__ND_OPT_ARRAY_MAX,
	ND_OPT_ROUTE_INFO = 24,
	ND_OPT_RDNSS = 25,
	ND_OPT_DNSSL = 31,
	__ND_OPT_MAX
};

// Node-type mark of tunnelled packets.
#define NDISC_NODETYPE_UNSPEC 0
#define NDISC_NODETYPE_HOST 1
#define NDISC_NODETYPE_NODEFAULT 2
#define NDISC_NODETYPE_DEFAULT 3

#define MAX_RTR_SOLICITATION_DELAY HZ
#define ND_REACHABLE_TIME (30 * HZ)
#define ND_RETRANS_TIMER HZ

struct nd_opt_hdr {
	u8 nd_opt_type;
	u8 nd_opt_len; // 8-byte units; 0 is invalid
} __attribute__((packed));
static_assert(sizeof(struct nd_opt_hdr) == 2);

struct nd_msg {
	struct icmp6hdr icmph;
	struct in6_addr target;
	u8 opt[0];
};
static_assert(sizeof(struct nd_msg) == 24);

struct rs_msg {
	struct icmp6hdr icmph;
	u8 opt[0];
};
static_assert(sizeof(struct rs_msg) == 8);

struct ra_msg {
	struct icmp6hdr icmph;
	__be32 reachable_time;
	__be32 retrans_timer;
};
static_assert(sizeof(struct ra_msg) == 16);

struct rd_msg {
	struct icmp6hdr icmph;
	struct in6_addr target;
	struct in6_addr dest;
	u8 opt[0];
};
static_assert(sizeof(struct rd_msg) == 40);

// Parse result: nd_opt_array[type] for types 1-5 (slot 0: the last prefix-information
// option), first and last route-information option, first and last option for user space.
struct ndisc_options {
	struct nd_opt_hdr *nd_opt_array[__ND_OPT_ARRAY_MAX];
	struct nd_opt_hdr *nd_opts_ri;
	struct nd_opt_hdr *nd_opts_ri_end;
	struct nd_opt_hdr *nd_useropts;
	struct nd_opt_hdr *nd_useropts_end;
};
#define nd_opts_src_lladdr nd_opt_array[ND_OPT_SOURCE_LL_ADDR]
#define nd_opts_tgt_lladdr nd_opt_array[ND_OPT_TARGET_LL_ADDR]
#define nd_opts_pi nd_opt_array[ND_OPT_PREFIX_INFO]
#define nd_opts_pi_end nd_opt_array[__ND_OPT_PREFIX_INFO_END]
#define nd_opts_rh nd_opt_array[ND_OPT_REDIRECT_HDR]
#define nd_opts_mtu nd_opt_array[ND_OPT_MTU]

// User-option notification (RTM_NEWNDUSEROPT).
struct nduseroptmsg {
	unsigned char nduseropt_family;
	unsigned char nduseropt_pad1;
	unsigned short nduseropt_opts_len;
	int nduseropt_ifindex;
	u8 nduseropt_icmp_type;
	u8 nduseropt_icmp_code;
	unsigned short nduseropt_pad2;
	unsigned int nduseropt_pad3;
};
static_assert(sizeof(struct nduseroptmsg) == 16);

extern "C" {
extern struct neigh_table nd_tbl;

int ndisc_init(void);
int ndisc_late_init(void);
void ndisc_late_cleanup(void);
void ndisc_cleanup(void);
int ndisc_rcv(struct sk_buff *skb);
void ndisc_send_ns(struct net_device *dev, struct neighbour *neigh, const struct in6_addr *solicit,
		   const struct in6_addr *daddr, const struct in6_addr *saddr);
void ndisc_send_na(struct net_device *dev, struct neighbour *neigh, const struct in6_addr *daddr,
		   const struct in6_addr *solicited_addr, bool router, bool solicited,
		   bool override, bool inc_opt);
void ndisc_send_rs(struct net_device *dev, const struct in6_addr *saddr,
		   const struct in6_addr *daddr);
void ndisc_send_redirect(struct sk_buff *skb, const struct in6_addr *target);
void ndisc_send_unsol_na(struct net_device *dev);
int ndisc_mc_map(const struct in6_addr *addr, char *buf, struct net_device *dev, int dir);
struct ndisc_options *ndisc_parse_options(u8 *opt, int opt_len, struct ndisc_options *ndopts);
int ndisc_ifinfo_sysctl_change(struct ctl_table *ctl, int write, void __user *buffer,
			       size_t *lenp, loff_t *ppos);
}
