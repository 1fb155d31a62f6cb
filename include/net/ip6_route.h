// The IPv6 route API: lookups for received packets and sent flows, route requests, the routes
// that address configuration, neighbour discovery and device events make and remove, and the
// routing start-up. Routes are rt6_info (<net/ip6_fib.h>); every lookup returns one reference
// and reports failure as a route whose dst.error is set, never NULL unless stated.
#pragma once
#include <norvo/types.h>
#include <norvo/in6.h>
#include <norvo/skbuff.h>
#include <net/flow.h>
#include <net/dst.h>
#include <net/ip6_fib.h>
#include <net/ipv6.h>

struct inet6_ifaddr;
struct inet6_dev;
struct net_device;
struct nlmsghdr;
struct ctl_table;
struct netlink_callback;
struct notifier_block;
struct neighbour;

// Lookup flags of the per-table lookup functions.
enum {
	LOOKUP6_F_IFACE = 0x01,
	LOOKUP6_F_REACHABLE = 0x02,
	LOOKUP6_F_HAS_SADDR = 0x04,
	LOOKUP6_F_SRCPREF_TMP = 0x08,
	LOOKUP6_F_SRCPREF_PUBLIC = 0x10,
	LOOKUP6_F_SRCPREF_COA = 0x20,
};

// The tables the kernel's own routes go to: learned default routers and route-information
// routes share the main table.
#define RT6_TABLE_DFLT RT6_TABLE_MAIN
#define RT6_TABLE_INFO RT6_TABLE_MAIN

// The largest MTU a route reports: the largest payload plus the fixed header.
#define IP6_MAX_MTU (0xFFFF + 40)

// Router reachability as route selection scores it.
enum rt6_nud_state {
	RT6_NUD_FAIL_HARD = -3,
	RT6_NUD_FAIL_PROBE = -2,
	RT6_NUD_FAIL_DO_RR = -1,
	RT6_NUD_SUCCEED = 1,
};

// Route-information option of a router advertisement (wire format).
struct route_info {
	u8 type;
	u8 length; // 8-byte units: 1, 2 or 3
	u8 prefix_len;
	u8 reserved_l : 3, route_pref : 2, reserved_h : 3;
	__be32 lifetime; // seconds; 0xffffffff infinite
	u8 prefix[0]; // 0, 8 or 16 bytes
};
static_assert(sizeof(struct route_info) == 8);

// The route ioctl record (SIOCADDRT / SIOCDELRT on an IPv6 socket).
struct in6_rtmsg {
	struct in6_addr rtmsg_dst;
	struct in6_addr rtmsg_src;
	struct in6_addr rtmsg_gateway;
	u32 rtmsg_type;
	u16 rtmsg_dst_len;
	u16 rtmsg_src_len;
	u32 rtmsg_metric;
	unsigned long rtmsg_info;
	u32 rtmsg_flags;
	int rtmsg_ifindex;
};
static_assert(sizeof(struct in6_rtmsg) == 72);

static inline bool rt6_need_strict(const struct in6_addr *daddr)
{
	return ipv6_addr_type(daddr) & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL | IPV6_ADDR_LOOPBACK);
}

// A socket's source-address preferences as lookup flags.
static inline int rt6_srcprefs2flags(unsigned int srcprefs)
{
	return (int)((srcprefs & (IPV6_PREFER_SRC_TMP | IPV6_PREFER_SRC_PUBLIC | IPV6_PREFER_SRC_COA))
		     << 3);
}

// Drops the caller's reference on a route.
static inline void ip6_rt_put(struct rt6_info *rt)
{
	dst_release(&rt->dst);
}

static inline bool ipv6_unicast_destination(const struct sk_buff *skb)
{
	const struct rt6_info *rt = (const struct rt6_info *)skb_dst(skb);

	return rt->rt6i_flags & RT6F_LOCAL;
}

static inline bool ipv6_anycast_destination(const struct sk_buff *skb)
{
	const struct rt6_info *rt = (const struct rt6_info *)skb_dst(skb);

	return rt->rt6i_flags & RT6F_ANYCAST;
}

// The next hop of a packet leaving on rt: its gateway (a clone holds its destination there), or
// the destination for on-link routes.
static inline const struct in6_addr *rt6_nexthop(const struct rt6_info *rt,
						 const struct in6_addr *daddr)
{
	if (rt->rt6i_flags & (RT6F_GATEWAY | RT6F_CACHE))
		return &rt->rt6i_gateway;
	return daddr;
}

// Caches dst on the socket with the addresses it was found for (the pointers must stay valid
// as long as the cached route does: they point into the socket) and the cookie of its node.
static inline void __ip6_dst_store(struct sock *sk, struct dst_entry *dst,
				   const struct in6_addr *daddr, const struct in6_addr *saddr)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct rt6_info *rt = (struct rt6_info *)dst;

	sk_setup_caps(sk, dst);
	np->daddr_cache = daddr;
	np->saddr_cache = saddr;
	np->dst_cookie = rt6_get_cookie(rt);
}

static inline void ip6_dst_store(struct sock *sk, struct dst_entry *dst, const struct in6_addr *daddr,
				 const struct in6_addr *saddr)
{
	spin_lock(&sk->sk_dst_lock);
	__ip6_dst_store(sk, dst, daddr, saddr);
	spin_unlock(&sk->sk_dst_lock);
}

extern "C" {
// The route operations of the destination cache.
unsigned int ip6_default_advmss(const struct dst_entry *dst);
struct dst_entry *ip6_dst_check(struct dst_entry *dst, u32 cookie);
u32 *ipv6_cow_metrics(struct dst_entry *dst, unsigned long old);
void ip6_dst_destroy(struct dst_entry *dst);
struct neighbour *ip6_neigh_lookup(const struct dst_entry *dst, struct sk_buff *skb,
				   const void *daddr);
// Router selection's score of one route (negative: not usable as asked) and the flow-hash
// choice among a route's equal-cost siblings.
int rt6_score_route(const struct rt6_info *rt, int oif, int strict);
struct rt6_info *rt6_multipath_select(struct rt6_info *match, struct flowi6 *fl6, int oif,
				      int strict);

// Lookups.
void ip6_route_input(struct sk_buff *skb);
struct dst_entry *ip6_route_input_lookup(struct net *net, struct net_device *dev,
					 struct flowi6 *fl6, int flags);
struct dst_entry *ip6_route_output(struct net *net, const struct sock *sk, struct flowi6 *fl6);
struct rt6_info *rt6_lookup(struct net *net, const struct in6_addr *daddr,
			    const struct in6_addr *saddr, int oif, int strict);
struct dst_entry *ip6_route_lookup(struct net *net, struct flowi6 *fl6, int flags);
struct rt6_info *ip6_pol_route_lookup(struct net *net, struct fib6_table *table,
				      struct flowi6 *fl6, int flags);
struct rt6_info *ip6_pol_route_input(struct net *net, struct fib6_table *table,
				     struct flowi6 *fl6, int flags);
struct rt6_info *ip6_pol_route_output(struct net *net, struct fib6_table *table,
				      struct flowi6 *fl6, int flags);
int ip6_ins_rt(struct rt6_info *rt);
int __ip6_ins_rt(struct rt6_info *rt, struct nl_info *info, struct mx6_config *mxc);
int ip6_del_rt(struct rt6_info *rt);
int __ip6_del_rt(struct rt6_info *rt, struct nl_info *info);
struct dst_entry *ip6_blackhole_route(struct net *net, struct dst_entry *dst_orig);
int ip6_pkt_discard(struct sk_buff *skb);
int ip6_pkt_discard_out(struct sock *sk, struct sk_buff *skb);
int ip6_pkt_prohibit(struct sk_buff *skb);
int ip6_pkt_prohibit_out(struct sock *sk, struct sk_buff *skb);
unsigned int ip6_mtu(const struct dst_entry *dst);

// What a route dump hands to rt6_dump_route for each route.
struct rt6_rtnl_dump_arg {
	struct sk_buff *skb;
	struct netlink_callback *cb;
	struct net *net;
};

// Requests and their netlink encoding.
int ip6_route_add(struct fib6_config *cfg);
int ip6_route_del(struct fib6_config *cfg);
int ip6_route_info_create(struct fib6_config *cfg, struct rt6_info **rt_ret);
int rt6_dump_route(struct rt6_info *rt, void *p_arg);
int rt6_fill_node(struct net *net, struct sk_buff *skb, struct rt6_info *rt, struct in6_addr *dst,
		  struct in6_addr *src, int iif, int type, u32 portid, u32 seq, int prefix,
		  int nowait, unsigned int flags);
int inet6_rtm_newroute(struct sk_buff *skb, struct nlmsghdr *nlh);
int inet6_rtm_delroute(struct sk_buff *skb, struct nlmsghdr *nlh);
int inet6_rtm_getroute(struct sk_buff *in_skb, struct nlmsghdr *nlh);
void inet6_rt_notify(int event, struct rt6_info *rt, struct nl_info *info);
int ipv6_route_ioctl(struct net *net, unsigned int cmd, void __user *arg);
// Feedback from ICMPv6 and the transports: skb->data is at the offending packet's IPv6 header
// (ip6_redirect_no_header: the Redirect's own); mtu in network byte order.
void ip6_update_pmtu(struct sk_buff *skb, struct net *net, __be32 mtu, int oif, u32 mark);
void ip6_sk_update_pmtu(struct sk_buff *skb, struct sock *sk, __be32 mtu);
void ip6_redirect(struct sk_buff *skb, struct net *net, int oif, u32 mark);
void ip6_redirect_no_header(struct sk_buff *skb, struct net *net, int oif, u32 mark);
void ip6_sk_redirect(struct sk_buff *skb, struct sock *sk);
int ip6_route_get_saddr(struct net *net, struct rt6_info *rt, const struct in6_addr *daddr,
			unsigned int prefs, struct in6_addr *saddr);

// Routes for address configuration, router advertisements and device events.
struct rt6_info *addrconf_dst_alloc(struct inet6_dev *idev, const struct in6_addr *addr,
				    bool anycast);
struct rt6_info *rt6_add_dflt_router(const struct in6_addr *gwaddr, struct net_device *dev,
				     unsigned int pref);
struct rt6_info *rt6_get_dflt_router(const struct in6_addr *addr, struct net_device *dev);
void rt6_purge_dflt_routers(struct net *net);
struct rt6_info *rt6_add_route_info(struct net *net, const struct in6_addr *prefix,
				    int prefixlen, const struct in6_addr *gwaddr, int ifindex,
				    unsigned int pref);
struct rt6_info *rt6_get_route_info(struct net *net, const struct in6_addr *prefix,
				    int prefixlen, const struct in6_addr *gwaddr, int ifindex);
int rt6_route_rcv(struct net_device *dev, u8 *opt, int len, const struct in6_addr *gwaddr);
struct dst_entry *icmp6_dst_alloc(struct net_device *dev, struct flowi6 *fl6);
int icmp6_dst_gc(void);
void rt6_ifdown(struct net *net, struct net_device *dev);
void rt6_mtu_change(struct net_device *dev, unsigned int mtu);
void rt6_remove_prefsrc(struct inet6_ifaddr *ifp);
void rt6_clean_tohost(struct net *net, struct in6_addr *gateway);
extern struct notifier_block ip6_route_dev_notifier;

// Start-up, sysctls, statistics.
int ip6_route_init(void);
void ip6_route_cleanup(void);
struct ctl_table *ipv6_route_sysctl_init(struct net *net);
}
