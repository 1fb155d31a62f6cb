// IPv4 route entries: the rtable that every IPv4 packet and socket is routed by, the input and
// output resolvers that build or reuse them, and the next-hop exceptions (learned gateways and
// path MTUs) they bind to.
//
// There is no route cache of its own: entries live in FIB next hops (one input slot, one output
// slot per CPU) and in next-hop exceptions, and go stale in bulk when the namespace's rt_genid
// moves past the value they recorded. A holder checks an entry with dst_check before reuse.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/spinlock.h>
#include <net/dst.h>
#include <net/flow.h>
#include <net/net_namespace.h>

// Route flag bits of rt_flags (only the high 16 bits are IPv4's own).
enum : u32 {
	RTCF_NOTIFY = 0x00010000,
	RTCF_REDIRECTED = 0x00040000,
	RTCF_BROADCAST = 0x10000000,
	RTCF_MULTICAST = 0x20000000,
	RTCF_LOCAL = 0x80000000,
};

// Generic entry flags chosen at allocation (the generic layer's DST_NOCACHE is shared).
enum : unsigned short {
	DST_HOST = 0x0001,
	DST_NOXFRM = 0x0002,
	DST_NOPOLICY = 0x0004,
};

struct rtable {
	struct dst_entry dst;
	int rt_genid;
	u32 rt_flags;
	u16 rt_type;
	u8 rt_is_input;
	u8 rt_uses_gateway;
	int rt_iif;
	__be32 rt_gateway; // 0: the destination itself is the next hop
	u32 rt_pmtu; // valid while dst.expires lies ahead
	struct list_head rt_uncached; // (l) the owning uncached list's lock
	struct uncached_list *rt_uncached_list;
};

// Per-CPU statistics of the resolvers, incremented without locks where the event happens.
struct rt_cache_stat {
	unsigned int in_slow_tot;
	unsigned int in_slow_mc;
	unsigned int in_no_route;
	unsigned int in_brd;
	unsigned int in_martian_dst;
	unsigned int in_martian_src;
	unsigned int out_slow_tot;
	unsigned int out_slow_mc;
};

// Realm accounting, 256 records per CPU, added to by the receive path.
struct ip_rt_acct {
	__u32 o_bytes;
	__u32 o_packets;
	__u32 i_bytes;
	__u32 i_packets;
};

struct fib_nh;
struct fib_result;
struct fib_info;

// A fact learned at run time about one destination host reached through a FIB next hop: a
// gateway from an accepted redirect, a path MTU from a "fragmentation needed" report. Writers
// hold fnhe_lock (bottom halves off); readers walk the chains under RCU.
struct fib_nh_exception {
	struct fib_nh_exception *fnhe_next; // (r) RCU
	int fnhe_genid; // net.fnhe_genid when the facts were last valid
	__be32 fnhe_daddr;
	u32 fnhe_pmtu;
	__be32 fnhe_gw;
	unsigned long fnhe_expires; // of fnhe_pmtu; 0 = none set
	struct rtable *fnhe_rth_input; // (r) RCU
	struct rtable *fnhe_rth_output; // (r) RCU
	unsigned long fnhe_stamp; // last creation, update or binding
};

#define FNHE_HASH_SHIFT 11
#define FNHE_HASH_SIZE (1 << FNHE_HASH_SHIFT)
#define FNHE_RECLAIM_DEPTH 5

// A next hop's exception table: FNHE_HASH_SIZE of these, allocated on its first exception.
struct fnhe_hash_bucket {
	struct fib_nh_exception *chain; // (r) RCU
};
static_assert(sizeof(struct fnhe_hash_bucket) * FNHE_HASH_SIZE == 8192);
struct in_device;
struct sk_buff;
struct sock;
struct nlmsghdr;

extern "C" {
extern struct dst_ops ipv4_dst_ops;
extern struct dst_ops ipv4_dst_blackhole_ops;
extern struct ip_rt_acct __percpu *ip_rt_acct;

// The net.ipv4.route knobs.
extern int ip_rt_max_size;
extern int ip_rt_gc_min_interval;
extern int ip_rt_gc_timeout;
extern int ip_rt_gc_interval;
extern int ip_rt_redirect_load;
extern int ip_rt_redirect_number;
extern int ip_rt_redirect_silence;
extern int ip_rt_error_cost;
extern int ip_rt_error_burst;
extern int ip_rt_gc_elasticity;
extern int ip_rt_mtu_expires;
extern int ip_rt_min_pmtu;
extern int ip_rt_min_advmss;

int ip_rt_init(void);
int ip_static_sysctl_init(void);

struct rtable *rt_dst_alloc(struct net_device *dev, bool nopolicy, bool noxfrm, bool will_cache);
void rt_cache_flush(struct net *net);
void ip_rt_multicast_event(struct in_device *in_dev);
void rt_flush_dev(struct net_device *dev);
void rt_add_uncached_list(struct rtable *rt);
bool rt_cache_route(struct fib_nh *nh, struct rtable *rt);
void rt_set_nexthop(struct rtable *rt, __be32 daddr, const struct fib_result *res,
		    struct fib_nh_exception *fnhe, struct fib_info *fi, u32 itag);
// Releases an entry displaced from a cache slot (call after a grace period).
void rt_free(struct rtable *rt);

int ip_route_input_noref(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos,
			 struct net_device *dev);
int ip_error(struct sk_buff *skb);
int ip_rt_bug(struct sock *sk, struct sk_buff *skb);

struct rtable *__ip_route_output_key(struct net *net, struct flowi4 *flp);
struct rtable *ip_route_output_flow(struct net *net, struct flowi4 *flp, const struct sock *sk);
struct dst_entry *ipv4_blackhole_route(struct net *net, struct dst_entry *dst_orig);
void ip_rt_get_source(u8 *src, struct sk_buff *skb, struct rtable *rt);
int inet_rtm_getroute(struct sk_buff *in_skb, struct nlmsghdr *nlh);

// Next-hop exceptions.
struct fib_nh_exception *find_exception(struct fib_nh *nh, __be32 daddr);
void update_or_create_fnhe(struct fib_nh *nh, __be32 daddr, __be32 gw, u32 pmtu,
			   unsigned long expires);
bool rt_bind_exception(struct rtable *rt, struct fib_nh_exception *fnhe, __be32 daddr);
void fnhe_flush_routes(struct fib_nh_exception *fnhe);
void ip_do_redirect(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb);
void ipv4_redirect(struct sk_buff *skb, struct net *net, int oif, u32 mark, u8 protocol,
		   int flow_flags);
void ipv4_sk_redirect(struct sk_buff *skb, struct sock *sk);
void ip_rt_update_pmtu(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb, u32 mtu);
void ipv4_update_pmtu(struct sk_buff *skb, struct net *net, u32 mtu, int oif, u32 mark,
		      u8 protocol, int flow_flags);
void ipv4_sk_update_pmtu(struct sk_buff *skb, struct sock *sk, u32 mtu);
void ip_rt_send_redirect(struct sk_buff *skb);
unsigned int ipv4_mtu(const struct dst_entry *dst);
}

// A route's MTU as its operation gives it, in line for the route nearly every packet has: one
// of IPv4's own (a transform's bundle has other operations) with no learned path MTU and the
// shared metrics, all zero, of a route that was given none: no MTU of its own and none locked,
// which leaves its device's. Any other asks ipv4_mtu or the bundle's operation. The shared
// array is word-aligned, so its address plus the read-only mark is one constant to compare.
// dev: the route's device, for a caller that holds it already and would otherwise have it read
// from the route again.
static __always_inline unsigned int ipv4_dst_mtu(const struct dst_entry *dst,
						 const struct net_device *dev)
{
	if (likely(dst->ops == &ipv4_dst_ops && !((const struct rtable *)dst)->rt_pmtu &&
		   dst->_metrics == (unsigned long)dst_default_metrics + DST_METRICS_READ_ONLY))
		return min(dev->mtu, 65535U);
	return dst_mtu(dst);
}

// Whether a route known to be one of IPv4's own has its device's MTU: no learned path MTU and
// the shared metrics, as ipv4_dst_mtu asks, without comparing its operations again. Its output
// is ip_output, say, which only rt_dst_alloc's routes are given: a bundle, a blackhole copy and
// a discarded entry have outputs of their own.
// Both words are asked in one test, their difference from the usual values or-ed: as two
// tests the second read the route again from the caller's stack slot.
static __always_inline bool ipv4_own_dst_mtu_is_device(const struct dst_entry *dst)
{
	return !((dst->_metrics ^ ((unsigned long)dst_default_metrics + DST_METRICS_READ_ONLY)) |
		 ((const struct rtable *)dst)->rt_pmtu);
}

static __always_inline unsigned int ipv4_dst_mtu(const struct dst_entry *dst)
{
	return ipv4_dst_mtu(dst, dst->dev);
}

// The MSS a route with none of its own advertises: what its device's MTU leaves after the IPv4
// and TCP headers, no less than the knob's floor and no more than one datagram can carry.
static inline unsigned int ipv4_mtu_advmss(unsigned int mtu)
{
	unsigned int advmss = max_t(unsigned int, mtu - 40, (unsigned int)ip_rt_min_advmss);

	return advmss > 65535 - 40 ? 65535 - 40 : advmss;
}

// dst_metric_advmss in line for IPv4's own routes, which a connection asks several times on
// its way up; a bundle or a blackhole still takes its operation.
static __always_inline u32 ipv4_dst_metric_advmss(const struct dst_entry *dst)
{
	u32 advmss = dst_metric_raw(dst, RTAX_ADVMSS);

	if (advmss)
		return advmss;
	if (likely(dst->ops == &ipv4_dst_ops))
		return ipv4_mtu_advmss(dst->dev->mtu);
	return dst->ops->default_advmss(dst);
}

// The MTU and the advertised MSS together, for a caller that wants both: an IPv4 route with no
// learned MTU and the shared metrics (none of its own, so no MSS either) has both from its
// device's MTU, read once; any other asks as the two above would.
static __always_inline unsigned int ipv4_dst_mtu_advmss(const struct dst_entry *dst, u32 *advmss)
{
	if (likely(dst->ops == &ipv4_dst_ops && !((const struct rtable *)dst)->rt_pmtu &&
		   dst->_metrics == (unsigned long)dst_default_metrics + DST_METRICS_READ_ONLY)) {
		unsigned int mtu = dst->dev->mtu;

		*advmss = ipv4_mtu_advmss(mtu);
		return min(mtu, 65535U);
	}
	*advmss = ipv4_dst_metric_advmss(dst);
	return dst_mtu(dst);
}

// Whether a route has IPv4's operations and the shared metrics of a route given none. Then every
// metric reads 0 for the route's whole life: IPv4's routes never copy their metrics to write
// one, and a flag set in the word later fails this test without changing any value.
static __always_inline bool ipv4_dst_metrics_none(const struct dst_entry *dst)
{
	return dst->ops == &ipv4_dst_ops &&
	       READ_ONCE(dst->_metrics) ==
		       (unsigned long)dst_default_metrics + DST_METRICS_READ_ONLY;
}

static inline struct rtable *skb_rtable(const struct sk_buff *skb)
{
	return (struct rtable *)skb_dst(skb);
}

static inline bool rt_is_input_route(const struct rtable *rt)
{
	return rt->rt_is_input != 0;
}

static inline bool rt_is_output_route(const struct rtable *rt)
{
	return rt->rt_is_input == 0;
}

// The next hop a packet on this entry goes to.
static inline __be32 rt_nexthop(const struct rtable *rt, __be32 daddr)
{
	if (rt->rt_gateway)
		return rt->rt_gateway;
	return daddr;
}

static inline void ip_rt_put(struct rtable *rt)
{
	// Tested here: senders mostly call this after the packet took the route over.
	if (rt)
		dst_release(&rt->dst);
}

static inline struct rtable *ip_route_output_key(struct net *net, struct flowi4 *flp)
{
	return ip_route_output_flow(net, flp, nullptr);
}

// The on-link request bit of a flow's TOS byte: the destination is on a directly attached link.
enum : u8 { RTO_ONLINK = 0x01 };

static inline struct rtable *ip_route_output(struct net *net, __be32 daddr, __be32 saddr, u8 tos,
					     int oif)
{
	struct flowi4 fl4 = {};

	fl4.flowi4_oif = oif;
	fl4.flowi4_tos = tos;
	fl4.daddr = daddr;
	fl4.saddr = saddr;
	return ip_route_output_key(net, &fl4);
}

static inline int rt_genid_ipv4(struct net *net)
{
	return atomic_read(&net->ipv4.rt_genid);
}

static inline void rt_genid_bump_ipv4(struct net *net)
{
	atomic_inc(&net->ipv4.rt_genid);
}

static inline int fnhe_genid(struct net *net)
{
	return atomic_read(&net->fnhe_genid);
}

static inline void fnhe_genid_bump(struct net *net)
{
	atomic_inc(&net->fnhe_genid);
}

static inline void flowi4_init_output(struct flowi4 *fl4, int oif, u32 mark, u8 tos, u8 scope,
				      u8 proto, u8 flags, __be32 daddr, __be32 saddr,
				      __be16 dport, __be16 sport)
{
	fl4->flowi4_oif = oif;
	fl4->flowi4_iif = 1; // the loopback index: locally generated
	fl4->flowi4_mark = mark;
	fl4->flowi4_tos = tos;
	fl4->flowi4_scope = scope;
	fl4->flowi4_proto = proto;
	fl4->flowi4_flags = flags;
	fl4->flowi4_secid = 0;
	fl4->daddr = daddr;
	fl4->saddr = saddr;
	fl4->fl4_dport = dport;
	fl4->fl4_sport = sport;
}
