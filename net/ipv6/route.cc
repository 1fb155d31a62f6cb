// IPv6 routes: the rt6_info object and its destination-cache operations, the special routes of
// every namespace, and the lookups of the packet paths (input, output, plain), with router
// selection, multipath choice, router probing and per-destination clones.
//
// A route sits in at most one trie list (rt6i_node set); the trie counts that membership in
// rt6i_ref and users count dst.__refcnt. Every route is born with obsolete -1, so each cached
// use revalidates against its node's serial number (ip6_dst_check).
//
// Locks: each table's tb6_lock guards its tree and lists; lookups hold it for reading with
// bottom halves off and insert clones only after dropping it (so insertion may race and is
// retried). rr_ptr is moved under the read lock: readers racing on it are harmless. The peer and
// metrics pointers of a route change only by compare-and-swap.
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <net/ipv6.h>
#include <net/addrconf.h>
#include <net/ndisc.h>
#include <net/inetpeer.h>
#include <net/neighbour.h>
#include <net/dst.h>
#include <net/net_namespace.h>
#include <norvo/icmpv6.h>
#include <norvo/if_arp.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/workqueue.h>
#include "route_internal.h"

// The loopback device's index, which output flows take as their input interface, and the
// device type of a multicast-routing register device.
enum { RT6_LOOPBACK_IFINDEX = 1, RT6_ARPHRD_PIMREG = 779 };

// ---- templates ----

constinit const u32 ip6_template_metrics[RTAX_MAX] = {};

struct kmem_cache *ip6_dst_cachep;

static struct dst_entry *ip6_negative_advice(struct dst_entry *dst);
static void ip6_link_failure(struct sk_buff *skb);
static int ip6_dst_gc(struct dst_ops *ops);
static void ip6_dst_ifdown(struct dst_entry *dst, struct net_device *dev, int how);
static unsigned int ip6_blackhole_mtu(const struct dst_entry *dst);
static u32 *ip6_rt_blackhole_cow_metrics(struct dst_entry *dst, unsigned long old);
static void ip6_rt_blackhole_update_pmtu(struct dst_entry *dst, struct sock *sk,
					 struct sk_buff *skb, u32 mtu);
static void ip6_rt_blackhole_redirect(struct dst_entry *dst, struct sock *sk,
				      struct sk_buff *skb);

// ip6_dst_alloc hands dst_alloc the ops inside struct net, not this object. ip6_dst_gc depends on
// that: it finds its namespace with container_of on the ops pointer, which would give a
// meaningless address for this template.
constinit struct dst_ops ip6_dst_ops_template = {
	.family = AF_INET6,
	.gc_thresh = 1024,
	.gc = ip6_dst_gc,
	.check = ip6_dst_check,
	.default_advmss = ip6_default_advmss,
	.mtu = ip6_mtu,
	.cow_metrics = ipv6_cow_metrics,
	.destroy = ip6_dst_destroy,
	.ifdown = ip6_dst_ifdown,
	.negative_advice = ip6_negative_advice,
	.link_failure = ip6_link_failure,
	.update_pmtu = ip6_rt_update_pmtu,
	.redirect = rt6_do_redirect,
	.local_out = __ip6_local_out,
	.neigh_lookup = ip6_neigh_lookup,
};

// This object is not embedded in a struct net, so it has no gc hook: ip6_dst_gc could not get from
// it to a namespace. Path-MTU updates and redirects reach empty handlers.
constinit struct dst_ops ip6_dst_blackhole_ops = {
	.family = AF_INET6,
	.gc_thresh = 0,
	.check = ip6_dst_check,
	.default_advmss = ip6_default_advmss,
	.mtu = ip6_blackhole_mtu,
	.cow_metrics = ip6_rt_blackhole_cow_metrics,
	.destroy = ip6_dst_destroy,
	.update_pmtu = ip6_rt_blackhole_update_pmtu,
	.redirect = ip6_rt_blackhole_redirect,
	.neigh_lookup = ip6_neigh_lookup,
};

// The special routes. Device, IPv6 state, operations, path and metrics are per namespace and
// filled in by the namespace set-up and loopback registration.
#define RT6_SPECIAL(ERR, IN, OUT)                                                            \
	{                                                                                    \
		.dst = {                                                                     \
			.input = IN,                                                         \
			.output = OUT,                                                       \
			.error = ERR,                                                        \
			.obsolete = DST_OBSOLETE_FORCE_CHK,                                  \
			.__refcnt = ATOMIC_INIT(1),                                          \
			.__use = 1,                                                          \
		},                                                                           \
		.rt6i_ref = ATOMIC_INIT(1),                                                  \
		.rt6i_flags = RT6F_REJECT | RT6F_NONEXTHOP,                                  \
		.rt6i_metric = ~(u32)0,                                                      \
		.rt6i_protocol = RTPROT_KERNEL_V6,                                              \
	}

// rt6_lookup tests the error value, so each of these three routes counts there as no route. The
// null and prohibit entries answer a dropped packet with an ICMPv6 unreachable error, while the
// black hole only discards.
constinit const struct rt6_info ip6_null_entry_template =
	RT6_SPECIAL(-ENETUNREACH, ip6_pkt_discard, ip6_pkt_discard_out);
constinit const struct rt6_info ip6_prohibit_entry_template =
	RT6_SPECIAL(-EACCES, ip6_pkt_prohibit, ip6_pkt_prohibit_out);
constinit const struct rt6_info ip6_blk_hole_entry_template =
	RT6_SPECIAL(-EINVAL, dst_discard, dst_discard_sk);

// ---- allocation, copies and the route operations ----

struct rt6_info *ip6_dst_alloc(struct net *net, struct net_device *dev, int flags,
			       struct fib6_table *table)
{
	struct rt6_info *rt;

	// The route starts with no reference (the 0), so a caller that keeps it must take one, as
	// ip6_pol_route does before inserting a clone.
	rt = (struct rt6_info *)dst_alloc(&net->ipv6.ip6_dst_ops, dev, 0, DST_OBSOLETE_FORCE_CHK,
					  (unsigned short)flags);
	if (!rt)
		return nullptr;
	// dst_alloc has already set up the leading dst member, so only the rest of the object is
	// cleared. A field added to rt6_info after dst therefore starts at zero.
	memset((char *)rt + sizeof(rt->dst), 0, sizeof(*rt) - sizeof(rt->dst));
	// Until a peer is bound, _rt6i_peer holds a tagged pointer to the base to search: the table's
	// own, or the namespace's when no table is given.
	rt6_init_peer(rt, table ? &table->tb6_peers : net->ipv6.peers);
	INIT_LIST_HEAD(&rt->rt6i_siblings);
	return rt;
}

// Binds the per-destination peer that holds a host route's metrics; the loser of a race drops
// its own lookup.
static void rt6_bind_peer(struct rt6_info *rt, int create)
{
	unsigned long base = READ_ONCE(rt->_rt6i_peer);
	struct inet_peer *peer;

	// Without the tag the word no longer names a base: a peer is already bound and there is
	// nothing to do.
	if (!(base & RT6_PEER_BASE_TAG))
		return;
	peer = inet_getpeer_v6((struct inet_peer_base *)(base & ~RT6_PEER_BASE_TAG),
			       rt->rt6i_dst.addr.s6_addr32, create);
	if (peer && cmpxchg(&rt->_rt6i_peer, base, (unsigned long)peer) != base)
		inet_putpeer(peer);
}

// Gives a route metrics it may write. A host route uses the array in its inet_peer, so routes
// bound to the same peer see the same values; other routes get a private copy from the generic
// helper. Null means that no writable array could be had.
u32 *ipv6_cow_metrics(struct dst_entry *dst, unsigned long old)
{
	struct rt6_info *rt = (struct rt6_info *)dst;
	struct inet_peer *peer;
	u32 *p = nullptr;

	if (!(rt->dst.flags & DST_HOST))
		return dst_cow_metrics_generic(dst, old);

	rt6_bind_peer(rt, 1);
	peer = rt6_peer_ptr(rt);
	if (peer) {
		u32 *old_p = (u32 *)(old & ~DST_METRICS_FLAGS);
		unsigned long prev, n;

		p = peer->metrics;
		// A peer that already carries metrics keeps them, since they may have been learned through
		// another route; only a new peer, or a forced overwrite, is seeded from the old array.
		if (inet_metrics_new(peer) || (old & DST_METRICS_FORCE_OVERWRITE))
			memcpy(p, old_p, sizeof(u32) * RTAX_MAX);
		n = (unsigned long)p;
		// Publishes the array only if nobody replaced the metrics meanwhile. On a lost race the
		// winner's array is returned, or null if that one is read-only.
		prev = cmpxchg(&dst->_metrics, old, n);
		if (prev != old) {
			p = (u32 *)(prev & ~DST_METRICS_FLAGS);
			if (prev & DST_METRICS_READ_ONLY)
				p = nullptr;
		}
	}
	return p;
}
EXPORT_SYMBOL(ipv6_cow_metrics);

// Copies the metric values into the route's writable metrics (a host route's are its peer's).
static void rt6_copy_metrics(struct dst_entry *dest, const struct dst_entry *src)
{
	// Null when the destination cannot get writable metrics; the copy is then skipped and the
	// route keeps what it has.
	u32 *p = dst_metrics_write_ptr(dest);

	if (p)
		memcpy(p, dst_metrics_ptr(src), sizeof(u32) * RTAX_MAX);
}

// A route with its own expiry time is judged by that alone. Otherwise the route it was cloned from
// decides, recursively: ip6_rt_copy clears RT6F_EXPIRES and sets from, so a clone lapses together
// with its original.
bool rt6_check_expired(const struct rt6_info *rt)
{
	if (rt->rt6i_flags & RT6F_EXPIRES)
		return time_after(jiffies, rt->dst.expires);
	if (rt->dst.from)
		return rt6_check_expired((const struct rt6_info *)rt->dst.from);
	return false;
}

// The cookie is the serial number the user saw when it cached the route. A route outside any tree,
// a changed number or an expired route gives null, which makes the caller look up again. No
// reference is taken or dropped here.
struct dst_entry *ip6_dst_check(struct dst_entry *dst, u32 cookie)
{
	struct rt6_info *rt = (struct rt6_info *)dst;
	struct fib6_node *fn = READ_ONCE(rt->rt6i_node);

	if (!fn || (u32)fn->fn_sernum != cookie || rt6_check_expired(rt))
		return nullptr;
	return dst;
}
EXPORT_SYMBOL(ip6_dst_check);

// The 60 bytes are the IPv6 header (40) and a TCP header without options (20): an MTU of 1500
// gives 1440. An MTU of 60 or less gives 0 rather than wrapping, and is then raised to the
// configured minimum.
unsigned int ip6_default_advmss(const struct dst_entry *dst)
{
	struct net *net = dev_net(dst->dev);
	unsigned int mtu = dst_mtu(dst);
	unsigned int mss = mtu > 60 ? mtu - 60 : 0;

	if (mss < (unsigned int)net->ipv6.sysctl.ip6_rt_min_advmss)
		mss = net->ipv6.sysctl.ip6_rt_min_advmss;
	// Above the largest payload minus headers, 65535 tells the peer to rely on path-MTU
	// discovery alone.
	if (mss > IPV6_MAXPLEN - 20)
		mss = IPV6_MAXPLEN;
	return mss;
}
EXPORT_SYMBOL(ip6_default_advmss);

// Takes the route's own MTU metric first, then the interface's IPv6 MTU, and the IPv6 minimum only
// when the device has no IPv6 state. The result is capped at IP6_MAX_MTU whichever source it came
// from.
unsigned int ip6_mtu(const struct dst_entry *dst)
{
	unsigned int mtu = dst_metric_raw(dst, RTAX_MTU);
	struct inet6_dev *idev;

	if (mtu)
		goto out;
	mtu = IPV6_MIN_MTU;
	// The interface record is read without taking a reference, so it may be used only inside this
	// RCU section.
	rcu_read_lock();
	idev = __in6_dev_get(dst->dev);
	if (idev)
		mtu = idev->cnf.mtu6;
	rcu_read_unlock();
out:
	return mtu < IP6_MAX_MTU ? mtu : IP6_MAX_MTU;
}
EXPORT_SYMBOL(ip6_mtu);

static unsigned int ip6_blackhole_mtu(const struct dst_entry *dst)
{
	unsigned int mtu = dst_metric_raw(dst, RTAX_MTU);

	return mtu ? mtu : dst->dev->mtu;
}

// Releases what the route holds besides its memory: private metrics, the interface record, the
// route it was cloned from and its peer. A host route's metrics belong to the peer, so the generic
// free must not be applied to them.
void ip6_dst_destroy(struct dst_entry *dst)
{
	struct rt6_info *rt = (struct rt6_info *)dst;
	struct dst_entry *from = dst->from;
	struct inet6_dev *idev = rt->rt6i_idev;
	struct inet_peer *peer;

	if (!(dst->flags & DST_HOST))
		dst_destroy_metrics_generic(dst);
	if (idev) {
		rt->rt6i_idev = nullptr;
		in6_dev_put(idev);
	}
	dst->from = nullptr;
	dst_release(from);
	// Yields null while the word still holds a tagged base; a base is not counted by the route, so
	// there is nothing to put.
	peer = rt6_peer_ptr(rt);
	if (peer) {
		rt->_rt6i_peer = 0;
		inet_putpeer(peer);
	}
}
EXPORT_SYMBOL(ip6_dst_destroy);

// Moves a route that is still in use from the interface going down to the loopback's IPv6 record,
// so that it no longer pins the old one. The new reference is taken before the old is dropped; if
// loopback has no record, the route stays as it was.
static void ip6_dst_ifdown(struct dst_entry *dst, struct net_device *dev, int)
{
	struct rt6_info *rt = (struct rt6_info *)dst;
	struct inet6_dev *idev = rt->rt6i_idev;
	struct net_device *loopback_dev = dev_net(dev)->loopback_dev;

	if (dev == loopback_dev || !idev || idev->dev != dev)
		return;
	struct inet6_dev *loopback_idev = in6_dev_get(loopback_dev);

	if (loopback_idev) {
		rt->rt6i_idev = loopback_idev;
		in6_dev_put(idev);
	}
}

// Called when a user suspects its route. An expired clone is deleted, and ip6_del_rt also drops
// the caller's reference; a valid clone is kept and returned. A route that is not a clone is
// merely released, and null makes the user look up again.
static struct dst_entry *ip6_negative_advice(struct dst_entry *dst)
{
	struct rt6_info *rt = (struct rt6_info *)dst;

	if (!rt)
		return dst;
	if (rt->rt6i_flags & RT6F_CACHE) {
		if (rt6_check_expired(rt)) {
			ip6_del_rt(rt);
			dst = nullptr;
		}
	} else {
		dst_release(dst);
		dst = nullptr;
	}
	return dst;
}

static void ip6_link_failure(struct sk_buff *skb)
{
	struct rt6_info *rt;

	icmpv6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_ADDR_UNREACH, 0);
	rt = (struct rt6_info *)skb_dst(skb);
	if (!rt)
		return;
	if (rt->rt6i_flags & RT6F_CACHE) {
		// ip6_del_rt drops one reference, but the one in place belongs to the skb, which will
		// release it itself. Hence the extra hold.
		dst_hold(&rt->dst);
		ip6_del_rt(rt);
	} else if (rt->rt6i_node && (rt->rt6i_flags & RT6F_DEFAULT)) {
		// A failed default router: make every cached use of it revalidate.
		rt->rt6i_node->fn_sernum = -1;
	}
}

static u32 *ip6_rt_blackhole_cow_metrics(struct dst_entry *, unsigned long)
{
	return nullptr;
}

static void ip6_rt_blackhole_update_pmtu(struct dst_entry *, struct sock *, struct sk_buff *,
					 u32)
{
}

static void ip6_rt_blackhole_redirect(struct dst_entry *, struct sock *, struct sk_buff *) {}

// The next hop is the gateway if the route has one, else the packet's destination, else the
// address passed in. A missing neighbour entry is created.
struct neighbour *ip6_neigh_lookup(const struct dst_entry *dst, struct sk_buff *skb,
				   const void *daddr)
{
	const struct rt6_info *rt = (const struct rt6_info *)dst;
	struct neighbour *n;

	if (!ipv6_addr_any(&rt->rt6i_gateway))
		daddr = &rt->rt6i_gateway;
	else if (skb)
		daddr = &ipv6_hdr(skb)->daddr;
	n = neigh_lookup(&nd_tbl, daddr, dst->dev);
	if (n)
		return n;
	return neigh_create(&nd_tbl, daddr, dst->dev);
}
EXPORT_SYMBOL(ip6_neigh_lookup);

// ---- reject routes ----

static int ip6_pkt_drop(struct sk_buff *skb, u8 code, int ipstats_mib_noroutes)
{
	struct dst_entry *dst = skb_dst(skb);
	struct inet6_dev *idev = ((struct rt6_info *)dst)->rt6i_idev;
	struct net *net = dev_net(dst->dev);
	int field = ipstats_mib_noroutes;

	// Input only: a packet addressed to :: counts as an address error, not as a missing route. The
	// ICMPv6 error is sent all the same.
	if (field == IPSTATS_MIB_INNOROUTES && ipv6_addr_any(&ipv6_hdr(skb)->daddr))
		field = IPSTATS_MIB_INADDRERRORS;
	IP6_INC_STATS(net, idev, field);
	icmpv6_send(skb, ICMPV6_DEST_UNREACH, code, 0);
	kfree_skb(skb);
	return 0;
}

int ip6_pkt_discard(struct sk_buff *skb)
{
	return ip6_pkt_drop(skb, ICMPV6_NOROUTE, IPSTATS_MIB_INNOROUTES);
}

int ip6_pkt_discard_out(struct sock *, struct sk_buff *skb)
{
	// The error and the statistics refer to the outgoing device, so skb->dev is set from the route
	// before the packet is dropped.
	skb->dev = skb_dst(skb)->dev;
	return ip6_pkt_drop(skb, ICMPV6_NOROUTE, IPSTATS_MIB_OUTNOROUTES);
}

int ip6_pkt_prohibit(struct sk_buff *skb)
{
	return ip6_pkt_drop(skb, ICMPV6_ADM_PROHIBITED, IPSTATS_MIB_INNOROUTES);
}

int ip6_pkt_prohibit_out(struct sock *, struct sk_buff *skb)
{
	skb->dev = skb_dst(skb)->dev;
	return ip6_pkt_drop(skb, ICMPV6_ADM_PROHIBITED, IPSTATS_MIB_OUTNOROUTES);
}

// ---- router selection ----

static int rt6_check_dev(const struct rt6_info *rt, int oif)
{
	const struct net_device *dev = rt->dst.dev;

	if (!oif || dev->ifindex == oif)
		return 2;
	// A route on loopback whose interface record belongs to the wanted interface is a weaker match
	// (1) than a route on that interface (2). With no interface asked for, every route scores 2.
	if ((dev->flags & IFF_LOOPBACK) && rt->rt6i_idev && rt->rt6i_idev->dev->ifindex == oif)
		return 1;
	return 0;
}

// Fails a route only if its gateway's neighbour entry is marked failed and not valid. A gateway
// with no entry yet passes, and so does a route without a gateway, as neither is known to be
// unreachable.
static enum rt6_nud_state rt6_check_neigh(const struct rt6_info *rt)
{
	enum rt6_nud_state ret = RT6_NUD_SUCCEED;
	struct neighbour *neigh;

	if ((rt->rt6i_flags & RT6F_NONEXTHOP) || !(rt->rt6i_flags & RT6F_GATEWAY))
		return RT6_NUD_SUCCEED;
	rcu_read_lock_bh();
	neigh = __neigh_lookup_noref(&nd_tbl, &rt->rt6i_gateway, rt->dst.dev);
	if (neigh) {
		read_lock(&neigh->lock);
		if (!(neigh->nud_state & NUD_VALID) && (neigh->nud_state & NUD_FAILED))
			ret = RT6_NUD_FAIL_PROBE;
		read_unlock(&neigh->lock);
	}
	rcu_read_unlock_bh();
	return ret;
}

// The device match fills the low two bits and the router preference sits above them, so preference
// outweighs the interface. A preference value of 2 with an exact interface gives 2 | 8 = 10, a
// value of 1 at best 6. Negative results are failure codes, not scores.
int rt6_score_route(const struct rt6_info *rt, int oif, int strict)
{
	int m = rt6_check_dev(rt, oif);

	if (!m && (strict & LOOKUP6_F_IFACE))
		return RT6_NUD_FAIL_HARD;
	m |= rt6_decode_pref(rt->rt6i_flags) << 2;
	if (strict & LOOKUP6_F_REACHABLE) {
		int n = rt6_check_neigh(rt);

		if (n < 0)
			return n;
	}
	return m;
}
EXPORT_SYMBOL(rt6_score_route);

// Carries a probe from the lookup to a workqueue. The work owns a reference on dev until
// rt6_probe_deferred has sent the solicitation.
struct __rt6_probe_work {
	struct work_struct work;
	struct in6_addr target;
	struct net_device *dev;
};

static void rt6_probe_deferred(struct work_struct *w)
{
	struct __rt6_probe_work *work = container_of(w, struct __rt6_probe_work, work);
	struct in6_addr mcaddr;

	addrconf_addr_solict_mult(&work->target, &mcaddr);
	ndisc_send_ns(work->dev, nullptr, &work->target, &mcaddr, nullptr);
	dev_put(work->dev);
	kfree(work);
}

// Queues a neighbour solicitation for a gateway not known to be valid, at most once per probe
// interval for an existing entry. The lookup calls this under the table's read lock with bottom
// halves off, so sending is left to a workqueue and the allocation must not sleep.
static void rt6_probe(struct rt6_info *rt)
{
	struct __rt6_probe_work *work = nullptr;
	struct neighbour *neigh;

	if (!rt || !(rt->rt6i_flags & RT6F_GATEWAY))
		return;
	rcu_read_lock_bh();
	neigh = __neigh_lookup_noref(&nd_tbl, &rt->rt6i_gateway, rt->dst.dev);
	if (neigh) {
		write_lock(&neigh->lock);
		if (neigh->nud_state & NUD_VALID)
			goto out_unlock;
	}
	// Without an interface record the interval is 0, so the entry only has to be older than the
	// current tick.
	if (!neigh || time_after(jiffies, neigh->updated + (rt->rt6i_idev ?
				 (unsigned long)rt->rt6i_idev->cnf.rtr_probe_interval : 0UL))) {
		work = (struct __rt6_probe_work *)kmalloc(sizeof(*work), GFP_ATOMIC);
		// Marks the entry as probed only once there is memory for the work; otherwise the interval
		// would restart without a probe having been sent.
		if (work && neigh)
			__neigh_set_probe_once(neigh);
	}
out_unlock:
	if (neigh)
		write_unlock(&neigh->lock);
	if (work) {
		INIT_WORK(&work->work, rt6_probe_deferred);
		work->target = rt->rt6i_gateway;
		dev_hold(rt->dst.dev);
		work->dev = rt->dst.dev;
		queue_work(system_unbound_wq, &work->work);
	}
	rcu_read_unlock_bh();
}

// Returns the better of rt and the best match so far, whose score is in *mpri. Expired routes and
// those that fail hard are passed over. Only a strictly higher score wins, so among equals the
// first one visited stays.
static struct rt6_info *find_match(struct rt6_info *rt, int oif, int strict, int *mpri,
				   struct rt6_info *match, bool *do_rr)
{
	bool match_do_rr = false;
	int m;

	if (rt6_check_expired(rt))
		return match;
	m = rt6_score_route(rt, oif, strict);
	if (m == RT6_NUD_FAIL_DO_RR) {
		match_do_rr = true;
		m = 0;
	} else if (m == RT6_NUD_FAIL_HARD) {
		return match;
	}
	if (strict & LOOKUP6_F_REACHABLE)
		rt6_probe(rt);
	// A failed-probe candidate scores -2 and so never beats the starting -1.
	if (m > *mpri) {
		*do_rr = match_do_rr;
		*mpri = m;
		match = rt;
	}
	return match;
}

// Visits the routes of one metric in a circle that starts at rr_head. With A, B and C of equal
// metric and rr_head at B the order is B, C, A; since ties go to the first visited, the start
// decides between equal routers.
static struct rt6_info *find_rr_leaf(struct fib6_node *fn, struct rt6_info *rr_head, u32 metric,
				     int oif, int strict, bool *do_rr)
{
	struct rt6_info *rt, *match = nullptr;
	int mpri = -1;

	for (rt = rr_head; rt && rt->rt6i_metric == metric; rt = rt->dst.rt6_next)
		match = find_match(rt, oif, strict, &mpri, match, do_rr);
	for (rt = fn->leaf; rt && rt != rr_head && rt->rt6i_metric == metric;
	     rt = rt->dst.rt6_next)
		match = find_match(rt, oif, strict, &mpri, match, do_rr);
	return match;
}

// The caller holds the table lock, and fn must have a leaf, because rt0 is dereferenced unchecked.
// No usable route is reported as the null entry, not as a null pointer, which the callers compare
// against to climb the tree.
static struct rt6_info *rt6_select(struct net *net, struct fib6_node *fn, int oif, int strict)
{
	struct rt6_info *match, *rt0 = fn->rr_ptr;
	bool do_rr = false;

	if (!rt0)
		fn->rr_ptr = rt0 = fn->leaf;
	match = find_rr_leaf(fn, rt0, rt0->rt6i_metric, oif, strict, &do_rr);
	if (do_rr) {
		struct rt6_info *next = rt0->dst.rt6_next;

		if (!next || next->rt6i_metric != rt0->rt6i_metric)
			next = fn->leaf;
		if (next != rt0)
			fn->rr_ptr = next;
	}
	return match ? match : net->ipv6.ip6_null_entry;
}

// Hashes the flow so that its packets keep to one path. With two siblings the hash is taken modulo
// 3: 0 keeps match, 1 takes the first sibling, 2 the second. A chosen sibling with a negative
// score is refused and match stays. The caller must hold the table lock while the list is walked.
struct rt6_info *rt6_multipath_select(struct rt6_info *match, struct flowi6 *fl6, int oif,
				      int strict)
{
	u32 val = fl6->flowi6_proto;
	int route_choosen;

	for (int i = 0; i < 4; i++)
		val ^= fl6->daddr.s6_addr32[i] ^ fl6->saddr.s6_addr32[i];
	switch (fl6->flowi6_proto) {
	case IPPROTO_TCP:
	case IPPROTO_UDP:
	case IPPROTO_SCTP:
		val ^= (u32)fl6->fl6_sport;
		val ^= (u32)fl6->fl6_dport;
		break;
	case NEXTHDR_ICMP:
		val ^= (u32)fl6->fl6_icmp_type;
		val ^= (u32)fl6->fl6_icmp_code;
		break;
	}
	val ^= (u32)fl6->flowlabel;
	// Folds higher bits down, since the remainder for a small number of paths would otherwise
	// depend largely on the low bits.
	val = val ^ (val >> 7) ^ (val >> 12);
	route_choosen = (int)(val % (match->rt6i_nsiblings + 1));
	if (route_choosen) {
		struct rt6_info *sibling;

		list_for_each_entry(sibling, &match->rt6i_siblings, rt6i_siblings) {
			if (--route_choosen == 0) {
				if (rt6_score_route(sibling, oif, strict) < 0)
					break;
				match = sibling;
				break;
			}
		}
	}
	return match;
}
EXPORT_SYMBOL(rt6_multipath_select);

// Climbs from fn to the next node that carries routes, through source trees on the way.
struct fib6_node *fib6_backtrack(struct fib6_node *fn, struct in6_addr *saddr)
{
	struct fib6_node *pn;

	while (1) {
		if (fn->fn_flags & FIB6_NODE_TL_ROOT)
			return nullptr;
		pn = fn->parent;
		// The parent's source tree is searched only when fn did not come out of it; coming from
		// there, going down again would loop forever.
		if (pn->subtree && pn->subtree != fn)
			fn = fib6_lookup(pn->subtree, nullptr, saddr);
		else
			fn = pn;
		if (fn->fn_flags & FIB6_NODE_RTINFO)
			return fn;
	}
}

// ---- lookups ----

static struct rt6_info *rt6_device_match(struct net *net, struct rt6_info *rt,
					 const struct in6_addr *saddr, int oif, int flags)
{
	struct rt6_info *local = nullptr;
	struct rt6_info *sprt;

	// With neither an interface nor a source address there is nothing to match, so the first route
	// stands.
	if (!oif && ipv6_addr_any(saddr))
		goto out;
	for (sprt = rt; sprt; sprt = sprt->dst.rt6_next) {
		struct net_device *dev = sprt->dst.dev;

		if (oif) {
			if (dev->ifindex == oif)
				return sprt;
			if (dev->flags & IFF_LOOPBACK) {
				if (!sprt->rt6i_idev || sprt->rt6i_idev->dev->ifindex != oif) {
					if (flags & LOOKUP6_F_IFACE)
						continue;
					// A loopback route of another interface does not displace a candidate that
					// already belongs to the wanted one.
					if (local && (!local->rt6i_idev ||
						      local->rt6i_idev->dev->ifindex == oif))
						continue;
				}
				local = sprt;
			}
		} else {
			// Without an interface, the first route whose device carries the source address is
			// taken.
			if (ipv6_chk_addr(net, saddr, dev, flags & LOOKUP6_F_IFACE))
				return sprt;
		}
	}
	if (oif) {
		if (local)
			return local;
		if (flags & LOOKUP6_F_IFACE)
			return net->ipv6.ip6_null_entry;
	}
out:
	return rt;
}

// The plain lookup: no router scoring, no probing and no clones. When a node offers nothing, the
// search climbs to less specific nodes. The result is at worst the null entry, and the caller owns
// a reference to it.
struct rt6_info *ip6_pol_route_lookup(struct net *net, struct fib6_table *table,
				      struct flowi6 *fl6, int flags)
{
	struct fib6_node *fn;
	struct rt6_info *rt;

	read_lock_bh(&table->tb6_lock);
	fn = fib6_lookup(&table->tb6_root, &fl6->daddr, &fl6->saddr);
restart:
	rt = fn->leaf;
	rt = rt6_device_match(net, rt, &fl6->saddr, fl6->flowi6_oif, flags);
	// Siblings are considered only when no interface was asked for, because they may leave through
	// another one.
	if (rt->rt6i_nsiblings && fl6->flowi6_oif == 0)
		rt = rt6_multipath_select(rt, fl6, fl6->flowi6_oif, flags);
	if (rt == net->ipv6.ip6_null_entry) {
		fn = fib6_backtrack(fn, &fl6->saddr);
		if (fn)
			goto restart;
	}
	// The reference must be taken before the lock is dropped; after that the route could be
	// removed and freed.
	dst_use(&rt->dst, jiffies);
	read_unlock_bh(&table->tb6_lock);
	return rt;
}
EXPORT_SYMBOL(ip6_pol_route_lookup);

struct dst_entry *ip6_route_lookup(struct net *net, struct flowi6 *fl6, int flags)
{
	return fib6_rule_lookup(net, fl6, flags, ip6_pol_route_lookup);
}
EXPORT_SYMBOL(ip6_route_lookup);

// Returns a referenced route, or null if the lookup ended in a route carrying an error. Such a
// route is released here, so the caller has a reference to drop only on success.
struct rt6_info *rt6_lookup(struct net *net, const struct in6_addr *daddr,
			    const struct in6_addr *saddr, int oif, int strict)
{
	struct flowi6 fl6 = {};
	struct dst_entry *dst;
	int flags = strict ? LOOKUP6_F_IFACE : 0;

	fl6.flowi6_oif = oif;
	fl6.daddr = *daddr;
	if (saddr) {
		fl6.saddr = *saddr;
		flags |= LOOKUP6_F_HAS_SADDR;
	}
	dst = fib6_rule_lookup(net, &fl6, flags, ip6_pol_route_lookup);
	if (dst->error == 0)
		return (struct rt6_info *)dst;
	dst_release(dst);
	return nullptr;
}
EXPORT_SYMBOL(rt6_lookup);

// rt6i_table must be set. The lock is taken here, so a caller must not hold it.
int __ip6_ins_rt(struct rt6_info *rt, struct nl_info *info, struct mx6_config *mxc)
{
	struct fib6_table *table = rt->rt6i_table;
	int err;

	write_lock_bh(&table->tb6_lock);
	err = fib6_add(&table->tb6_root, rt, info, mxc);
	write_unlock_bh(&table->tb6_lock);
	return err;
}

int ip6_ins_rt(struct rt6_info *rt)
{
	struct nl_info info = {};
	struct mx6_config mxc = {};

	info.nl_net = dev_net(rt->dst.dev);
	return __ip6_ins_rt(rt, &info, &mxc);
}
EXPORT_SYMBOL(ip6_ins_rt);

// Removes the route from its table and drops the caller's reference on every path, failures
// included. The caller must not touch rt afterwards unless it holds another reference.
int __ip6_del_rt(struct rt6_info *rt, struct nl_info *info)
{
	struct net *net = dev_net(rt->dst.dev);
	struct fib6_table *table;
	int err;

	if (rt == net->ipv6.ip6_null_entry) {
		err = -ENOENT;
		goto out;
	}
	table = rt->rt6i_table;
	if (!table) {
		// Per-device ICMP destinations belong to their own list, not to a table.
		err = -ENOENT;
		goto out;
	}
	write_lock_bh(&table->tb6_lock);
	err = fib6_del(rt, info);
	// A route that never entered its table (an address's host route while the address was
	// still tentative, an anycast route whose join failed) has no tree reference whose last
	// release would hand it to the collector. Without this its final reference would leave
	// it, its interface record and so the device held forever. A route that was in the tree
	// has been handed over already (obsolete > 0), and the shared templates keep a tree
	// reference of their own.
	if (err == -ENOENT && !rt->rt6i_node && !atomic_read(&rt->rt6i_ref) &&
	    rt->dst.obsolete <= 0)
		dst_free(&rt->dst);
	write_unlock_bh(&table->tb6_lock);
out:
	ip6_rt_put(rt);
	return err;
}

int ip6_del_rt(struct rt6_info *rt)
{
	struct nl_info info = {};

	info.nl_net = dev_net(rt->dst.dev);
	return __ip6_del_rt(rt, &info);
}
EXPORT_SYMBOL(ip6_del_rt);

// Makes a /128 host route for dest out of ort, in the same table and with the same handlers and
// error. It is not inserted, and it carries no reference for the caller.
struct rt6_info *ip6_rt_copy(struct rt6_info *ort, const struct in6_addr *dest)
{
	struct net *net = dev_net(ort->dst.dev);
	struct rt6_info *rt;

	rt = ip6_dst_alloc(net, ort->dst.dev, 0, ort->rt6i_table);
	if (!rt)
		return nullptr;
	rt->dst.input = ort->dst.input;
	rt->dst.output = ort->dst.output;
	rt->dst.flags |= DST_HOST;
	rt->rt6i_dst.addr = *dest;
	rt->rt6i_dst.plen = 128;
	// Must follow the destination and the DST_HOST flag: the metrics are written through the peer,
	// which is looked up by rt6i_dst.
	rt6_copy_metrics(&rt->dst, &ort->dst);
	rt->dst.error = ort->dst.error;
	rt->rt6i_idev = ort->rt6i_idev;
	if (rt->rt6i_idev)
		in6_dev_hold(rt->rt6i_idev);
	rt->dst.lastuse = jiffies;
	// For an on-link route the destination is its own next hop, so the neighbour lookup finds it
	// in the gateway field.
	if (ort->rt6i_flags & RT6F_GATEWAY)
		rt->rt6i_gateway = ort->rt6i_gateway;
	else
		rt->rt6i_gateway = *dest;
	rt->rt6i_flags = ort->rt6i_flags & ~RT6F_EXPIRES;
	// The clone keeps its original alive: rt6_check_expired follows from, and ip6_dst_destroy
	// drops this reference.
	dst_hold(&ort->dst);
	rt->dst.from = &ort->dst;
	rt->rt6i_metric = 0;
	rt->rt6i_src = ort->rt6i_src;
	rt->rt6i_prefsrc = ort->rt6i_prefsrc;
	rt->rt6i_table = ort->rt6i_table;
	return rt;
}

static struct rt6_info *rt6_alloc_cow(struct rt6_info *ort, const struct in6_addr *daddr,
				      const struct in6_addr *saddr)
{
	struct rt6_info *rt = ip6_rt_copy(ort, daddr);

	if (!rt)
		return nullptr;
	// The subnet-router anycast address: the prefix itself with the host bits zero.
	if (ort->rt6i_dst.plen != 128 && ipv6_addr_equal(&ort->rt6i_dst.addr, daddr))
		rt->rt6i_flags |= RT6F_ANYCAST;
	rt->rt6i_flags |= RT6F_CACHE;
	// If the original is bound to a source prefix, the clone is narrowed to this one source, so
	// that other sources do not share it.
	if (rt->rt6i_src.plen && saddr) {
		rt->rt6i_src.addr = *saddr;
		rt->rt6i_src.plen = 128;
	}
	return rt;
}

static struct rt6_info *rt6_alloc_clone(struct rt6_info *ort, const struct in6_addr *daddr)
{
	struct rt6_info *rt = ip6_rt_copy(ort, daddr);

	if (rt)
		rt->rt6i_flags |= RT6F_CACHE;
	return rt;
}

// Lookup of the packet paths: selects a route under the read lock, then replaces it with a clone
// for this destination where one is needed. The result always carries a reference; failure shows
// as the null entry.
static struct rt6_info *ip6_pol_route(struct net *net, struct fib6_table *table, int oif,
				      struct flowi6 *fl6, int flags)
{
	struct fib6_node *fn, *saved_fn;
	struct rt6_info *rt, *nrt;
	int strict = flags & LOOKUP6_F_IFACE;
	// Bounds the insertion attempts. After the third failure the latest clone is returned without
	// being in the tree, or the null entry if none could be allocated.
	int attempts = 3;
	int err;

	// Only a host avoids routers that look dead; with forwarding on, neighbour state does not
	// enter the choice.
	if (net->ipv6.devconf_all->forwarding == 0)
		strict |= LOOKUP6_F_REACHABLE;

redo_fib6_lookup_lock:
	read_lock_bh(&table->tb6_lock);
	fn = fib6_lookup(&table->tb6_root, &fl6->daddr, &fl6->saddr);
	saved_fn = fn;

redo_rt6_select:
	rt = rt6_select(net, fn, oif, strict);
	if (rt->rt6i_nsiblings)
		rt = rt6_multipath_select(rt, fl6, oif, strict);
	if (rt == net->ipv6.ip6_null_entry) {
		fn = fib6_backtrack(fn, &fl6->saddr);
		if (fn)
			goto redo_rt6_select;
		if (strict & LOOKUP6_F_REACHABLE) {
			// No router is known to be reachable: any router is better than none.
			strict &= ~LOOKUP6_F_REACHABLE;
			// The climb has moved fn up the tree, so the second pass starts again from the most
			// specific node.
			fn = saved_fn;
			goto redo_rt6_select;
		}
		dst_hold(&rt->dst);
		read_unlock_bh(&table->tb6_lock);
		goto out2;
	}

	dst_hold(&rt->dst);
	read_unlock_bh(&table->tb6_lock);

	// Already a clone for this destination, so it is used as it stands.
	if (rt->rt6i_flags & RT6F_CACHE)
		goto out2;

	// An on-link route is cloned with the anycast and source handling, a gateway route for many
	// destinations gets a plain clone, and a host route with a gateway or no next hop is used
	// directly.
	if (!(rt->rt6i_flags & (RT6F_NONEXTHOP | RT6F_GATEWAY)))
		nrt = rt6_alloc_cow(rt, &fl6->daddr, &fl6->saddr);
	else if (!(rt->dst.flags & DST_HOST))
		nrt = rt6_alloc_clone(rt, &fl6->daddr);
	else
		goto out2;

	// Once the clone exists it holds the original through from, so the lookup's own reference can
	// go.
	ip6_rt_put(rt);
	rt = nrt ? nrt : net->ipv6.ip6_null_entry;
	// Taken before insertion, because the clone can be found and deleted by others as soon as it
	// is in the tree.
	dst_hold(&rt->dst);
	if (nrt) {
		err = ip6_ins_rt(nrt);
		if (!err)
			goto out2;
	}
	if (--attempts <= 0)
		goto out2;
	// A concurrent lookup may have inserted the same clone: look again.
	ip6_rt_put(rt);
	goto redo_fib6_lookup_lock;

out2:
	rt->dst.lastuse = jiffies;
	rt->dst.__use++;
	return rt;
}

struct rt6_info *ip6_pol_route_input(struct net *net, struct fib6_table *table,
				     struct flowi6 *fl6, int flags)
{
	return ip6_pol_route(net, table, fl6->flowi6_iif, fl6, flags);
}
EXPORT_SYMBOL(ip6_pol_route_input);

struct rt6_info *ip6_pol_route_output(struct net *net, struct fib6_table *table,
				      struct flowi6 *fl6, int flags)
{
	return ip6_pol_route(net, table, fl6->flowi6_oif, fl6, flags);
}
EXPORT_SYMBOL(ip6_pol_route_output);

struct dst_entry *ip6_route_input_lookup(struct net *net, struct net_device *dev,
					 struct flowi6 *fl6, int flags)
{
	// For an address that needs strict matching the arrival interface is binding, except on a
	// register device.
	if (rt6_need_strict(&fl6->daddr) && dev->type != RT6_ARPHRD_PIMREG)
		flags |= LOOKUP6_F_IFACE;
	return fib6_rule_lookup(net, fl6, flags, ip6_pol_route_input);
}
EXPORT_SYMBOL(ip6_route_input_lookup);

void ip6_route_input(struct sk_buff *skb)
{
	const struct ipv6hdr *iph = ipv6_hdr(skb);
	struct net *net = dev_net(skb->dev);
	int flags = LOOKUP6_F_HAS_SADDR;
	struct flowi6 fl6 = {};

	fl6.flowi6_iif = skb->dev->ifindex;
	fl6.daddr = iph->daddr;
	fl6.saddr = iph->saddr;
	fl6.flowlabel = ip6_flowinfo(iph);
	fl6.flowi6_mark = skb->mark;
	fl6.flowi6_proto = iph->nexthdr;
	// Drops an earlier route first, as skb_dst_set would overwrite the pointer and leak its
	// reference.
	skb_dst_drop(skb);
	skb_dst_set(skb, ip6_route_input_lookup(net, skb->dev, &fl6, flags));
}
EXPORT_SYMBOL(ip6_route_input);

struct dst_entry *ip6_route_output(struct net *net, const struct sock *sk, struct flowi6 *fl6)
{
	int flags = 0;

	// Writes into the caller's flow, which therefore leaves with loopback as its input interface.
	fl6->flowi6_iif = RT6_LOOPBACK_IFINDEX;
	if ((sk && sk->sk_bound_dev_if) || rt6_need_strict(&fl6->daddr))
		flags |= LOOKUP6_F_IFACE;
	// A source already chosen takes part in the lookup. Without one, the socket's source address
	// preferences are passed on as flags.
	if (!ipv6_addr_any(&fl6->saddr))
		flags |= LOOKUP6_F_HAS_SADDR;
	else if (sk)
		flags |= rt6_srcprefs2flags(inet6_sk(sk)->srcprefs);
	return fib6_rule_lookup(net, fl6, flags, ip6_pol_route_output);
}
EXPORT_SYMBOL(ip6_route_output);

// Makes a copy of a route that discards everything sent through it. The reference on dst_orig is
// consumed even when allocation fails, and failure is an error pointer, not null.
struct dst_entry *ip6_blackhole_route(struct net *net, struct dst_entry *dst_orig)
{
	struct rt6_info *rt, *ort = (struct rt6_info *)dst_orig;
	struct dst_entry *new_dst = nullptr;

	rt = (struct rt6_info *)dst_alloc(&ip6_dst_blackhole_ops, ort->dst.dev, 1,
					  DST_OBSOLETE_NONE, 0);
	if (rt) {
		new_dst = &rt->dst;
		memset((char *)rt + sizeof(rt->dst), 0, sizeof(*rt) - sizeof(rt->dst));
		rt6_init_peer(rt, net->ipv6.peers);
		INIT_LIST_HEAD(&rt->rt6i_siblings);
		new_dst->__use = 1;
		new_dst->input = dst_discard;
		new_dst->output = dst_discard_sk;
		if (dst_metrics_read_only(&ort->dst))
			new_dst->_metrics = ort->dst._metrics;
		else
			rt6_copy_metrics(new_dst, &ort->dst);
		rt->rt6i_idev = ort->rt6i_idev;
		if (rt->rt6i_idev)
			in6_dev_hold(rt->rt6i_idev);
		rt->rt6i_gateway = ort->rt6i_gateway;
		rt->rt6i_flags = ort->rt6i_flags;
		rt->rt6i_metric = 0;
		rt->rt6i_dst = ort->rt6i_dst;
		rt->rt6i_src = ort->rt6i_src;
		// No tree will ever release this route, so it is handed over for freeing now; the
		// reference given at allocation keeps it alive for the caller.
		dst_free(new_dst);
	}
	dst_release(dst_orig);
	return new_dst ? new_dst : (struct dst_entry *)ERR_PTR(-ENOMEM);
}
EXPORT_SYMBOL(ip6_blackhole_route);

// ---- destination-cache pressure ----

static int ip6_dst_gc(struct dst_ops *ops)
{
	// Works only for ops embedded in a struct net.
	struct net *net = container_of(ops, struct net, ipv6.ip6_dst_ops);
	int rt_min_interval = net->ipv6.sysctl.ip6_rt_gc_min_interval;
	int rt_max_size = net->ipv6.sysctl.ip6_rt_max_size;
	int rt_elasticity = net->ipv6.sysctl.ip6_rt_gc_elasticity;
	int rt_gc_timeout = net->ipv6.sysctl.ip6_rt_gc_timeout;
	unsigned long rt_last_gc = net->ipv6.ip6_rt_last_gc;
	int entries;

	entries = dst_entries_get_fast(ops);
	// Skips the collection if the last one was recent, unless the cache has outgrown its limit.
	if (time_after(rt_last_gc + rt_min_interval, jiffies) && entries <= rt_max_size)
		goto out;
	// Each collection that does not get below gc_thresh raises the value passed to the next one;
	// getting below resets it to half the configured timeout.
	net->ipv6.ip6_rt_gc_expire++;
	fib6_run_gc(net->ipv6.ip6_rt_gc_expire, net, true);
	entries = dst_entries_get_slow(ops);
	if (entries < (int)ops->gc_thresh)
		net->ipv6.ip6_rt_gc_expire = rt_gc_timeout >> 1;
out:
	// Decays the value on every call: with an elasticity of 9, 1024 loses 1024 >> 9 = 2, while
	// anything below 512 loses nothing.
	net->ipv6.ip6_rt_gc_expire -= net->ipv6.ip6_rt_gc_expire >> rt_elasticity;
	// Nonzero tells the caller that the cache is still over its limit.
	return entries > rt_max_size;
}

// ---- special routes ----

void ip6_route_bind_special(struct net *net, struct net_device *lo)
{
	struct rt6_info *special[] = {
		net->ipv6.ip6_null_entry,
		net->ipv6.ip6_prohibit_entry,
		net->ipv6.ip6_blk_hole_entry,
	};

	for (struct rt6_info *rt : special) {
		if (!rt)
			continue;
		rt->dst.dev = lo;
		// A second call must not take another reference, since ip6_route_unbind_special drops only
		// one.
		if (!rt->rt6i_idev)
			rt->rt6i_idev = in6_dev_get(lo);
	}
}

void ip6_route_unbind_special(struct net *net)
{
	struct rt6_info *special[] = {
		net->ipv6.ip6_null_entry,
		net->ipv6.ip6_prohibit_entry,
		net->ipv6.ip6_blk_hole_entry,
	};

	for (struct rt6_info *rt : special) {
		struct inet6_dev *idev = rt ? rt->rt6i_idev : nullptr;

		if (idev) {
			// Cleared before the put, so that the route does not point at a record that may be
			// gone and a repeated call finds nothing to drop.
			rt->rt6i_idev = nullptr;
			in6_dev_put(idev);
		}
	}
}
