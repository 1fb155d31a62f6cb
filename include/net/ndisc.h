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
#include <norvo/if_arp.h>
#include <norvo/string.h>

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
// Solicitations before an entry fails (RFC 4861 10).
#define MAX_MULTICAST_SOLICIT 3
#define MAX_UNICAST_SOLICIT 3

// The link-local all-nodes and all-routers groups.
static constexpr struct in6_addr ndisc_allnodes_addr = {
	{ { 0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01 } }
};
static constexpr struct in6_addr ndisc_allrouters_addr = {
	{ { 0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02 } }
};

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

// Attributes after the option.
enum {
	NDUSEROPT_UNSPEC = 0,
	NDUSEROPT_SRCADDR = 1,
};

// Link-layer address options: 2 bytes of header, 2 bytes of pad on InfiniBand only, the
// address, zeros up to a multiple of 8.
static inline int ndisc_addr_option_pad(unsigned short type)
{
	return type == ARPHRD_INFINIBAND ? 2 : 0;
}

static inline int __ndisc_opt_addr_space(unsigned char addr_len, int pad)
{
	return (addr_len + pad + 2 + 7) & ~7;
}

static inline int ndisc_opt_addr_space(const struct net_device *dev)
{
	return __ndisc_opt_addr_space(dev->addr_len, ndisc_addr_option_pad(dev->type));
}

// (w0 ^ hash(dev)) * r0 + w1 * r1 + w2 * r2 + w3 * r3.
static inline u32 ndisc_hashfn(const void *pkey, const struct net_device *dev, u32 *hash_rnd)
{
	const u32 *p32 = (const u32 *)pkey;

	return ((p32[0] ^ (u32)(unsigned long)dev) * hash_rnd[0]) + (p32[1] * hash_rnd[1]) +
	       (p32[2] * hash_rnd[2]) + (p32[3] * hash_rnd[3]);
}

static inline bool neigh_key_eq128(const struct neighbour *n, const void *pkey)
{
	const u32 *n32 = (const u32 *)n->primary_key;
	const u32 *p32 = (const u32 *)pkey;

	return ((n32[0] ^ p32[0]) | (n32[1] ^ p32[1]) | (n32[2] ^ p32[2]) | (n32[3] ^ p32[3])) == 0;
}

// Ethernet groups: 33:33 and the last four bytes of the address.
static inline void ipv6_eth_mc_map(const struct in6_addr *addr, u8 *buf)
{
	buf[0] = 0x33;
	buf[1] = 0x33;
	memcpy(buf + 2, &addr->s6_addr32[3], sizeof(u32));
}

extern "C" {
extern struct neigh_table nd_tbl;
extern const struct neigh_ops ndisc_generic_ops;
extern const struct neigh_ops ndisc_hh_ops;
extern const struct neigh_ops ndisc_direct_ops;

// Table callbacks.
u32 ndisc_hash(const void *pkey, const struct net_device *dev, u32 *hash_rnd);
bool ndisc_key_eq(const struct neighbour *n, const void *pkey);
int ndisc_constructor(struct neighbour *neigh);
int pndisc_constructor(struct pneigh_entry *n);
void pndisc_destructor(struct pneigh_entry *n);
void pndisc_redo(struct sk_buff *skb);
void ndisc_solicit(struct neighbour *neigh, struct sk_buff *skb);
void ndisc_error_report(struct neighbour *neigh, struct sk_buff *skb);

// Messages and options.
struct nd_opt_hdr *ndisc_next_option(struct nd_opt_hdr *cur, struct nd_opt_hdr *end);
u8 *ndisc_opt_addr_data(struct nd_opt_hdr *p, struct net_device *dev);
void ndisc_fill_addr_option(struct sk_buff *skb, int type, const void *data);
struct sk_buff *ndisc_alloc_skb(struct net_device *dev, int len);
void ndisc_send_skb(struct sk_buff *skb, const struct in6_addr *daddr,
		    const struct in6_addr *saddr);
struct nd_opt_hdr *ndisc_next_useropt(struct nd_opt_hdr *cur, struct nd_opt_hdr *end);
// The link parameters of a router advertisement (milliseconds) applied to an interface.
void ndisc_ra_link_params(struct inet6_dev *in6_dev, u32 retrans_ms, u32 reachable_ms);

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
int ndisc_mc_map(const struct in6_addr *addr, u8 *buf, struct net_device *dev, int dir);
struct ndisc_options *ndisc_parse_options(u8 *opt, int opt_len, struct ndisc_options *ndopts);
int ndisc_ifinfo_sysctl_change(struct ctl_table *ctl, int write, void __user *buffer,
			       size_t *lenp, loff_t *ppos);
}
