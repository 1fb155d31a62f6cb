// IPv4 route entries: building, caching and invalidating rtables, the input resolver that every
// received packet passes through, ip_error with its per-source rate limit, the net.ipv4.route
// knobs and the route files under /proc/net.
//
// Entries are shared through FIB next hops: nh_rth_input and one nh_pcpu_rth_output slot per
// CPU (and the two slots of a next-hop exception, route_exception.cc). Slots change by one
// compare-and-swap; the loser of a race keeps its entry uncached on this CPU's uncached list.
// A displaced occupant is released after an RCU grace period, so lock-free readers may still
// use it for the packet at hand. An entry is valid while obsolete is DST_OBSOLETE_FORCE_CHK and
// its rt_genid equals the namespace's; rt_cache_flush invalidates them all in one increment.
//
// Locks: each CPU's uncached list has its own spin lock, taken with bottom halves off. The
// statistics are per-CPU and unlocked.
#include <net/route.h>
#include <net/xfrm_path.h>
#include <net/ip.h>
#include <net/icmp.h>
#include <net/ip_fib.h>
#include <net/arp.h>
#include <net/inetpeer.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <norvo/inetdevice.h>
#include <norvo/igmp.h>
#include <norvo/if_ether.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <norvo/hexdump.h>
#include <norvo/init.h>
#include <norvo/net.h>
#include <norvo/percpu.h>
#include <norvo/printk.h>
#include <norvo/proc_fs.h>
#include <norvo/random.h>
#include <norvo/seq_file_net.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/sysctl.h>
#include <norvo/uaccess.h>
#include <norvo/user_namespace.h>
#include "route_internal.h"
#include "route_ident_internal.h"

#undef pr_fmt
// Set after the includes so it replaces the default prefix; the macro is expanded at each pr_*
// call, so each such message from here on starts with "IPv4: ".
#define pr_fmt(fmt) "IPv4: " fmt

// ---- knobs ----

int ip_rt_max_size;
// Kept in jiffies and exposed twice: with HZ at 1000 the default of 500 ticks reads as 0 through
// gc_min_interval, which works in whole seconds, and as 500 through gc_min_interval_ms.
int ip_rt_gc_min_interval = HZ / 2;
int ip_rt_gc_timeout = 300 * HZ;
int ip_rt_gc_interval = 60 * HZ;
int ip_rt_redirect_load = HZ / 50;
int ip_rt_redirect_number = 9;
// Derived from the same HZ / 50 as redirect_load: with HZ at 1000 that is 20 ticks, and 20 << 10
// gives 20480 ticks, about 20.5 seconds.
int ip_rt_redirect_silence = (HZ / 50) << 10;
// Price of one ICMP error in ip_error's token bucket, where a source earns one token per jiffy.
// One message therefore costs a second's worth of tokens, and the burst below lets five be saved
// up.
int ip_rt_error_cost = HZ;
int ip_rt_error_burst = 5 * HZ;
int ip_rt_gc_elasticity = 8;
int ip_rt_mtu_expires = 10 * 60 * HZ;
int ip_rt_min_pmtu = 512 + 20 + 20;
int ip_rt_min_advmss = 256;

// ---- per-CPU state ----

DEFINE_PER_CPU(struct rt_cache_stat, rt_cache_stat);
// this_cpu_inc is a single per-CPU operation, so callers need not disable preemption around it.
#define RT_CACHE_STAT_INC(field) this_cpu_inc(rt_cache_stat.field)

// Aligned to cache lines because each list has a lock that other CPUs may take too, in
// ipv4_dst_destroy and rt_flush_dev.
DEFINE_PER_CPU_SHARED_ALIGNED(struct uncached_list, rt_uncached_list);

// Each CPU has 256 records, allocated in ip_rt_init and added up by rt_acct_proc_show.
struct ip_rt_acct __percpu *ip_rt_acct;

// One slab for both ipv4_dst_ops and ipv4_dst_blackhole_ops, with objects the size of a whole
// rtable, since the dst_entry is its leading part and the two are cast to each other.
static struct kmem_cache *ip_dst_cache;

// ---- entry operations ----

static struct dst_entry *ipv4_dst_check(struct dst_entry *dst, u32 cookie);
static unsigned int ipv4_default_advmss(const struct dst_entry *dst);
static u32 *ipv4_cow_metrics(struct dst_entry *dst, unsigned long old);
static void ipv4_dst_destroy(struct dst_entry *dst);
static struct dst_entry *ipv4_negative_advice(struct dst_entry *dst);
static void ipv4_link_failure(struct sk_buff *skb);
static struct neighbour *ipv4_neigh_lookup(const struct dst_entry *dst, struct sk_buff *skb,
					   const void *daddr);

// There is no gc callback: a cached entry leaves when another displaces it from its slot, an
// uncached one when its last reference goes. The zero gc_thresh only stands until ip_rt_init
// raises it.
struct dst_ops ipv4_dst_ops = {
	.family = AF_INET,
	.gc_thresh = 0,
	.gc = nullptr,
	.check = ipv4_dst_check,
	.default_advmss = ipv4_default_advmss,
	.mtu = ipv4_mtu,
	.cow_metrics = ipv4_cow_metrics,
	.destroy = ipv4_dst_destroy,
	.ifdown = nullptr,
	.negative_advice = ipv4_negative_advice,
	.link_failure = ipv4_link_failure,
	.update_pmtu = ip_rt_update_pmtu,
	.redirect = ip_do_redirect,
	.local_out = __ip_local_out,
	.neigh_lookup = ipv4_neigh_lookup,
};

bool rt_is_expired(const struct rtable *rth)
{
	// A test for inequality, not for age, so a wrapping counter does no harm. It reads the
	// namespace through dst.dev, which stays right after rt_flush_dev because the loopback device
	// put there belongs to the same namespace.
	return rth->rt_genid != rt_genid_ipv4(dev_net(rth->dst.dev));
}

static notrace struct dst_entry *ipv4_dst_check(struct dst_entry *dst, u32)
{
	// The cookie plays no part for IPv4. A null return tells the holder of a stored route to drop
	// it and look up again.
	return ipv4_dst_usable(dst) ? dst : nullptr;
}

static notrace unsigned int ipv4_default_advmss(const struct dst_entry *dst)
{
	unsigned int advmss = dst_metric_raw(dst, RTAX_ADVMSS);

	// A zero metric means the route sets no MSS of its own, so one is derived from the device's
	// MTU.
	return advmss ? advmss : ipv4_mtu_advmss(dst->dev->mtu);
}

// Metrics are the FIB route's array, shared read-only; nobody may write through an entry.
static u32 *ipv4_cow_metrics(struct dst_entry *, unsigned long)
{
	WARN_ON(1);
	return nullptr;
}

static void ipv4_dst_destroy(struct dst_entry *dst)
{
	struct rtable *rt = (struct rtable *)dst;

	// Works as a membership test because rt_dst_alloc points the node at itself. Without that
	// initialisation an entry that was never listed would be unlinked through garbage pointers.
	if (!list_empty(&rt->rt_uncached)) {
		// The entry remembers its list because the last reference may be dropped on another CPU
		// than the one that added it; this CPU's list would be the wrong lock.
		struct uncached_list *ul = rt->rt_uncached_list;

		spin_lock_bh(&ul->lock);
		list_del(&rt->rt_uncached);
		spin_unlock_bh(&ul->lock);
	}
}

static struct dst_entry *ipv4_negative_advice(struct dst_entry *dst)
{
	struct rtable *rt = (struct rtable *)dst;

	// Gives up an entry that is marked obsolete, came from a redirect or carries an expiry. The
	// caller's reference is dropped along with the null return, so the caller must not touch dst
	// afterwards; otherwise it keeps both pointer and reference.
	if (rt && (dst->obsolete > 0 || (rt->rt_flags & RTCF_REDIRECTED) || rt->dst.expires)) {
		ip_rt_put(rt);
		return nullptr;
	}
	return dst;
}

static void ipv4_link_failure(struct sk_buff *skb)
{
	struct rtable *rt;

	icmp_send(skb, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 0);
	rt = skb_rtable(skb);
	if (rt) {
		// Expire now; an earlier stored expiry stands, and 0 would mean "never".
		unsigned long now = jiffies ? jiffies : 1;

		// time_after compares jiffies correctly across a wrap, which a plain greater-than would
		// not.
		if (!rt->dst.expires || time_after(rt->dst.expires, now))
			rt->dst.expires = now;
	}
}

static struct neighbour *ipv4_neigh_lookup(const struct dst_entry *dst, struct sk_buff *skb,
					   const void *daddr)
{
	const struct rtable *rt = (const struct rtable *)dst;
	struct net_device *dev = dst->dev;
	const __be32 *pkey = (const __be32 *)daddr;
	struct neighbour *n;

	if (rt->rt_gateway)
		pkey = &rt->rt_gateway;
	else if (skb)
		pkey = &ip_hdr(skb)->daddr;
	n = __ipv4_neigh_lookup(dev, *(const u32 *)pkey);
	if (n)
		return n;
	// Only on a miss is an ARP entry created. Creation can fail with an error pointer rather than
	// null, and that is passed on as it is.
	return __neigh_create(&arp_tbl, pkey, dev, true);
}

struct rtable *rt_dst_alloc(struct net_device *dev, bool nopolicy, bool noxfrm, bool will_cache)
{
	// An entry meant for a next-hop slot starts without DST_NOCACHE; any other gets it at once.
	// rt_set_nexthop reads this flag to decide whether to try the slot, so will_cache must be
	// settled before allocation.
	unsigned short flags = (will_cache ? 0 : (unsigned)DST_HOST | (unsigned)DST_NOCACHE) |
			       (nopolicy ? (unsigned)DST_NOPOLICY : 0) | (noxfrm ? (unsigned)DST_NOXFRM : 0);
	struct rtable *rt;

	// The entry starts with one reference, which belongs to the caller and normally passes on to a
	// packet through skb_dst_set.
	rt = (struct rtable *)dst_alloc(&ipv4_dst_ops, dev, 1, DST_OBSOLETE_FORCE_CHK, flags);
	if (rt) {
		// Stamped at birth: if a flush lands between here and the caching of the entry, the entry
		// is already stale when it reaches the slot and rt_cache_valid turns it down.
		rt->rt_genid = rt_genid_ipv4(dev_net(dev));
		rt->rt_flags = 0;
		rt->rt_type = 0;
		rt->rt_is_input = 0;
		rt->rt_uses_gateway = 0;
		rt->rt_iif = 0;
		rt->rt_gateway = 0;
		rt->rt_pmtu = 0;
		INIT_LIST_HEAD(&rt->rt_uncached);
		rt->rt_uncached_list = nullptr;
	}
	return rt;
}
EXPORT_SYMBOL(rt_dst_alloc);

// ---- generations ----

void rt_cache_flush(struct net *net)
{
	// No entry is visited or freed here. Stale ones stay in their slots until a later packet finds
	// them invalid and caches a replacement.
	rt_genid_bump_ipv4(net);
}
EXPORT_SYMBOL(rt_cache_flush);

void ip_rt_multicast_event(struct in_device *in_dev)
{
	// The flush covers the whole namespace, not just the device the event came from.
	rt_cache_flush(dev_net(in_dev->dev));
}

// ---- caching in next hops ----

static void rt_free_rcu(struct callback_head *head)
{
	dst_free(container_of(head, struct dst_entry, callback_head));
}

void rt_free(struct rtable *rt)
{
	// The caller must already have taken the entry out of its slot, so that no new reader can find
	// it while the grace period runs.
	call_rcu(&rt->dst.callback_head, rt_free_rcu);
}

// Tries to put the entry into the slot for its direction. False means that another CPU changed the
// slot first; the entry is still good for this packet, but the caller must mark it DST_NOCACHE and
// put it on the uncached list.
bool rt_cache_route(struct fib_nh *nh, struct rtable *rt)
{
	struct rtable *orig, *prev, **p;

	if (rt_is_input_route(rt))
		p = &nh->nh_rth_input;
	else
		p = this_cpu_ptr(nh->nh_pcpu_rth_output);
	// Loaded once, so the value compared and the value freed are the same pointer. There is no
	// retry: the winner's entry serves later packets just as well.
	orig = READ_ONCE(*p);
	prev = cmpxchg(p, orig, rt);
	if (prev != orig)
		return false;
	if (orig)
		rt_free(orig);
	return true;
}

void rt_add_uncached_list(struct rtable *rt)
{
	// Moving to another CPU after this line is harmless: the list has its own lock and the entry
	// records which list it joined.
	struct uncached_list *ul = raw_cpu_ptr(&rt_uncached_list);

	rt->rt_uncached_list = ul;
	spin_lock_bh(&ul->lock);
	list_add_tail(&rt->rt_uncached, &ul->head);
	spin_unlock_bh(&ul->lock);
}

// Moves the uncached entries of a departing device to the namespace's loopback device, so that
// long-held routes do not pin it. Entries in next-hop slots are not on these lists and are not
// touched here.
void rt_flush_dev(struct net_device *dev)
{
	struct net *net = dev_net(dev);
	int cpu;

	if (!net->loopback_dev)
		return;
	// All possible CPUs, not just those online, since a CPU that went offline may have left
	// entries on its list.
	for_each_possible_cpu(cpu) {
		struct uncached_list *ul = &per_cpu(rt_uncached_list, cpu);
		struct rtable *rt;

		spin_lock_bh(&ul->lock);
		list_for_each_entry(rt, &ul->head, rt_uncached) {
			if (rt->dst.dev != dev)
				continue;
			rt->dst.dev = net->loopback_dev;
			// Each entry owns a device reference, so the count moves with the pointer: loopback
			// gains one and the old device loses one.
			dev_hold(rt->dst.dev);
			dev_put(dev);
		}
		spin_unlock_bh(&ul->lock);
	}
}

void rt_set_nexthop(struct rtable *rt, __be32 daddr, const struct fib_result *res,
		    struct fib_nh_exception *fnhe, struct fib_info *fi, u32 itag)
{
	// Finishes a new entry from the lookup result: gateway, metrics, a place in a slot or on the
	// uncached list, then realms. rt_is_input must be set before the call, because rt_cache_route
	// picks the slot by it.
	bool cached = false;

	if (fi) {
		struct fib_nh *nh = &FIB_RES_NH(*res);

		// Only a gateway directly on the link is a usable next hop for neighbour lookup; in other
		// cases rt_gateway stays 0 for now.
		if (nh->nh_gw && nh->nh_scope == RT_SCOPE_LINK) {
			rt->rt_gateway = nh->nh_gw;
			rt->rt_uses_gateway = 1;
		}
		dst_init_metrics(&rt->dst, fi->fib_metrics, true);
		rt->dst.tclassid = nh->nh_tclassid;
		// A destination with an exception, such as its own path MTU, must not fill the slot that
		// all other destinations of this next hop share, so it is bound to the exception instead.
		if (fnhe)
			cached = rt_bind_exception(rt, fnhe, daddr);
		else if (!(rt->dst.flags & DST_NOCACHE))
			cached = rt_cache_route(nh, rt);
		if (!cached) {
			// Not reachable from any slot: the uncached list lets a device going away
			// move it to loopback. Its gateway is set so that output never needs the
			// packet's own destination to find the next hop.
			rt->dst.flags |= DST_NOCACHE;
			if (!rt->rt_gateway)
				rt->rt_gateway = daddr;
			rt_add_uncached_list(rt);
		}
	} else {
		// Without a fib_info there is no next hop to cache in. ip_mkroute_input has then already
		// allocated the entry with DST_NOCACHE.
		rt_add_uncached_list(rt);
	}

	// Realms: the route's own first, then the source validation's, each half only if unset.
	u32 tags[2] = {res->tclassid, itag};
	// The two 16-bit halves are filled independently. With tclassid 0x00050000 from the next hop
	// and 0x00070003 from the route, the high half stays 5 and the low half becomes 3, giving
	// 0x00050003; itag then changes nothing.
	for (u32 tag : tags) {
		if (!(rt->dst.tclassid & 0xffff))
			rt->dst.tclassid |= tag & 0xffff;
		if (!(rt->dst.tclassid & 0xffff0000))
			rt->dst.tclassid |= tag & 0xffff0000;
	}
}

// An entry in a cache slot is reused while nobody marked it and its generation is current.
notrace bool rt_cache_valid(const struct rtable *rt)
{
	// Null is accepted and counts as invalid, so callers can pass an empty slot directly. The null
	// test has to come first, as the others dereference the entry.
	return rt && rt->dst.obsolete == DST_OBSOLETE_FORCE_CHK && !rt_is_expired(rt);
}

// ---- input resolution ----

static void ip_handle_martian_source(struct net_device *dev, struct in_device *in_dev,
				     struct sk_buff *skb, __be32 daddr, __be32 saddr)
{
	// Counted for each such packet, while the log line needs log_martians and passes a rate limit,
	// so the counter is the figure to rely on.
	RT_CACHE_STAT_INC(in_martian_src);
	if (IN_DEV_LOG_MARTIANS(in_dev) && net_ratelimit()) {
		pr_warn("martian source %pI4 from %pI4, on dev %s\n", &daddr, &saddr, dev->name);
		// The link header can only be dumped if the device has one and the packet's MAC offset was
		// recorded.
		if (dev->hard_header_len && skb_mac_header_was_set(skb))
			print_hex_dump(KERN_WARNING, "ll header: ", DUMP_PREFIX_OFFSET, 16, 1,
				       skb_mac_header(skb), dev->hard_header_len, true);
	}
}

// The entry that delivers to this host (or, for unreachable, hands to ip_error).
static int ip_route_input_local(struct sk_buff *skb, struct net_device *dev, struct in_device *in_dev,
				struct fib_result *res, u32 itag, u32 flags, unsigned int type,
				int err)
{
	struct net *net = dev_net(dev);
	bool do_cache = false;
	struct rtable *rth;

	// The slot is shared by all senders, but itag comes from validating this sender's address. An
	// entry carrying a non-zero itag would charge other sources to the wrong realm, so it is
	// neither looked up nor stored.
	if (res && res->fi && !itag) {
		rth = rcu_dereference(FIB_RES_NH(*res).nh_rth_input);
		if (rt_cache_valid(rth)) {
			// No reference is taken: the packet borrows the cached entry under RCU, which is what
			// makes the common path cheap.
			skb_dst_set_noref(skb, &rth->dst);
			return 0;
		}
		do_cache = true;
	}

	// Delivery happens on this host, so the entry belongs to loopback and not to the receiving
	// device. The policy setting still comes from the receiving device.
	rth = rt_dst_alloc(net->loopback_dev, IN_DEV_CONF_GET(in_dev, NOPOLICY), false, do_cache);
	if (!rth)
		return -ENOBUFS;
	rth->dst.input = ip_local_deliver;
	rth->dst.output = ip_rt_bug;
	rth->dst.tclassid = itag;
	rth->rt_flags = flags | RTCF_LOCAL;
	rth->rt_type = type;
	// Needed before rt_cache_route below, which would otherwise use this CPU's output slot.
	rth->rt_is_input = 1;
	RT_CACHE_STAT_INC(in_slow_tot);
	// Here err is a negative errno and dst.error keeps it positive, the form ip_error switches on:
	// -EHOSTUNREACH becomes EHOSTUNREACH. RTCF_LOCAL is taken back because the address is not
	// ours.
	if (type == RTN_UNREACHABLE) {
		rth->dst.input = ip_error;
		rth->dst.error = -err;
		rth->rt_flags &= ~RTCF_LOCAL;
	}
	// A lost race only costs the caching; the entry is still attached to this packet.
	if (do_cache && !rt_cache_route(&FIB_RES_NH(*res), rth)) {
		rth->dst.flags |= DST_NOCACHE;
		rt_add_uncached_list(rth);
	}
	// Hands the reference from allocation to the packet, unlike the borrowed entry above.
	skb_dst_set(skb, &rth->dst);
	return 0;
}

static int ip_mkroute_input(struct sk_buff *skb, struct fib_result *res, struct in_device *in_dev,
			    __be32 daddr, __be32 saddr, u32 tos)
{
	struct fib_nh_exception *fnhe;
	struct in_device *out_dev;
	bool do_cache;
	struct rtable *rth;
	u32 itag = 0;
	int err;

	// Must come first: it picks the next hop that FIB_RES_DEV, FIB_RES_GW and FIB_RES_NH refer to
	// from here on.
	if (res->fi && res->fi->fib_nhs > 1)
		fib_select_multipath(res);

	out_dev = __in_dev_get_rcu(FIB_RES_DEV(*res));
	if (!out_dev) {
		if (net_ratelimit())
			pr_crit("Bug in ip_route_input_slow(). Please report.\n");
		return -EINVAL;
	}

	// A negative result refuses the source. A positive one is a hint about where the sender sits
	// and is used for the redirect decision below. itag receives the source's realm.
	err = fib_validate_source(skb, saddr, daddr, tos, FIB_RES_OIF(*res), in_dev->dev, in_dev,
				  &itag);
	if (err < 0) {
		ip_handle_martian_source(in_dev->dev, in_dev, skb, daddr, saddr);
		return err;
	}

	do_cache = res->fi && !itag;
	// The packet would leave by the interface it came in on, so the sender could reach the gateway
	// itself. The wish to send a redirect is noted in the packet's control block, not in the
	// route, because the route may be shared with other senders.
	if (out_dev == in_dev && err && IN_DEV_TX_REDIRECTS(out_dev) &&
	    skb->protocol == htons(ETH_P_IP) &&
	    (IN_DEV_SHARED_MEDIA(out_dev) ||
	     inet_addr_onlink(out_dev, saddr, FIB_RES_GW(*res))))
		IPCB(skb)->flags |= IPSKB_DOREDIRECT;

	if (skb->protocol != htons(ETH_P_IP)) {
		// ARP asking on behalf of a proxy: answering on the link it came from is only
		// right with private-VLAN proxying.
		if (out_dev == in_dev && IN_DEV_PROXY_ARP_PVLAN(in_dev) == 0)
			return -EINVAL;
	}

	// Looked up even when nothing may be cached, because rt_set_nexthop below needs it too.
	fnhe = find_exception(&FIB_RES_NH(*res), daddr);
	if (do_cache) {
		// Only one slot is consulted. If an exception exists but its slot is empty, falling back
		// to the next hop's entry would ignore what the exception records.
		rth = fnhe ? rcu_dereference(fnhe->fnhe_rth_input)
			   : rcu_dereference(FIB_RES_NH(*res).nh_rth_input);
		if (rt_cache_valid(rth)) {
			skb_dst_set_noref(skb, &rth->dst);
			return 0;
		}
	}

	rth = rt_dst_alloc(out_dev->dev, IN_DEV_CONF_GET(in_dev, NOPOLICY),
			   IN_DEV_CONF_GET(out_dev, NOXFRM), do_cache);
	if (!rth)
		return -ENOBUFS;
	rth->rt_type = res->type;
	// Set ahead of rt_set_nexthop, which stores the entry by direction.
	rth->rt_is_input = 1;
	RT_CACHE_STAT_INC(in_slow_tot);
	rth->dst.input = ip_forward;
	rth->dst.output = ip_output;
	rt_set_nexthop(rth, daddr, res, fnhe, res->fi, itag);
	skb_dst_set(skb, &rth->dst);
	return 0;
}

static int ip_route_input_mc(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos,
			     struct net_device *dev, int our)
{
	struct in_device *in_dev = __in_dev_get_rcu(dev);
	struct net *net = dev_net(dev);
	struct rtable *rth;
	u32 itag = 0;
	int err;

	// A group or broadcast address cannot be a sender, and only IP packets, not ARP, may be routed
	// to a group.
	if (!in_dev || ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr) ||
	    skb->protocol != htons(ETH_P_IP))
		return -EINVAL;
	if (ipv4_is_loopback(saddr) && !IN_DEV_ROUTE_LOCALNET(in_dev))
		return -EINVAL;

	// A host without an address yet may send to 224.0.0.x, which stays on the link, but not to
	// wider groups. There is nothing to validate for such a source.
	if (ipv4_is_zeronet(saddr)) {
		if (!ipv4_is_local_multicast(daddr))
			return -EINVAL;
	} else {
		err = fib_validate_source(skb, saddr, 0, tos, 0, dev, in_dev, &itag);
		if (err < 0)
			return err;
	}

	// Group routes are built anew for each packet and never enter a slot, so will_cache is false.
	rth = rt_dst_alloc(net->loopback_dev, IN_DEV_CONF_GET(in_dev, NOPOLICY), false, false);
	if (!rth)
		return -ENOBUFS;
	rth->dst.tclassid = itag;
	rth->dst.output = ip_rt_bug;
	rth->rt_flags = RTCF_MULTICAST;
	rth->rt_type = RTN_MULTICAST;
	rth->rt_is_input = 1;
	if (our) {
		rth->dst.input = ip_local_deliver;
		rth->rt_flags |= RTCF_LOCAL;
	}
	// Replaces local delivery even when this host is a member. RTCF_LOCAL stays set in that case,
	// so the multicast router can still tell that a local copy is wanted.
	if (!ipv4_is_local_multicast(daddr) && IN_DEV_MFORWARD(in_dev))
		rth->dst.input = ip_mr_input;
	RT_CACHE_STAT_INC(in_slow_mc);
	skb_dst_set(skb, &rth->dst);
	return 0;
}

static int ip_route_input_slow(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos,
			       struct net_device *dev)
{
	struct in_device *in_dev = __in_dev_get_rcu(dev);
	struct net *net = dev_net(dev);
	struct fib_result res;
	struct flowi4 fl4;
	u32 itag = 0;
	int err;

	if (!in_dev)
		return -EINVAL;

	// The checks run from cheap address tests to the FIB lookup. Senders that can never be valid
	// are refused before any lookup is paid for.
	if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr)) {
		err = -EINVAL;
		goto martian_source;
	}

	res.fi = nullptr;
	res.table = nullptr;
	res.tclassid = 0;
	if (ipv4_is_lbcast(daddr) || (saddr == 0 && daddr == 0))
		goto brd_input_nores;

	if (ipv4_is_zeronet(saddr)) {
		err = -EINVAL;
		goto martian_source;
	}
	if (ipv4_is_zeronet(daddr))
		goto martian_destination;

	if (ipv4_is_loopback(daddr)) {
		if (!IN_DEV_NET_ROUTE_LOCALNET(in_dev, net))
			goto martian_destination;
	} else if (ipv4_is_loopback(saddr)) {
		if (!IN_DEV_NET_ROUTE_LOCALNET(in_dev, net)) {
			err = -EINVAL;
			goto martian_source;
		}
	}

	memset(&fl4, 0, sizeof(fl4));
	fl4.flowi4_oif = 0;
	fl4.flowi4_iif = dev->ifindex;
	fl4.flowi4_mark = skb->mark;
	fl4.flowi4_tos = tos;
	fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
	fl4.daddr = daddr;
	fl4.saddr = saddr;
	err = fib_lookup(net, &fl4, &res);
	if (err != 0) {
		// A host that does not forward reports any failed lookup as host unreachable, so ip_error
		// counts it as an address error rather than a missing route.
		if (!IN_DEV_FORWARD(in_dev))
			err = -EHOSTUNREACH;
		goto no_route;
	}

	if (res.type == RTN_BROADCAST)
		goto brd_input;

	// Local and broadcast results are settled before the forwarding check, since a host that does
	// not forward must still receive its own traffic.
	if (res.type == RTN_LOCAL) {
		err = fib_validate_source(skb, saddr, daddr, tos, 0, dev, in_dev, &itag);
		if (err < 0)
			goto martian_source;
		return ip_route_input_local(skb, dev, in_dev, &res, itag, 0, RTN_LOCAL, 0);
	}

	if (!IN_DEV_FORWARD(in_dev)) {
		err = -EHOSTUNREACH;
		goto no_route;
	}
	// What remains would be forwarded, and only unicast routes can be.
	if (res.type != RTN_UNICAST)
		goto martian_destination;

	return ip_mkroute_input(skb, &res, in_dev, daddr, saddr, tos);

// Reached without a lookup, so no result is passed on and the entry cannot be cached.
brd_input_nores:
	if (skb->protocol != htons(ETH_P_IP))
		return -EINVAL;
	if (!ipv4_is_zeronet(saddr)) {
		err = fib_validate_source(skb, saddr, 0, tos, 0, dev, in_dev, &itag);
		if (err < 0)
			goto martian_source;
	}
	RT_CACHE_STAT_INC(in_brd);
	return ip_route_input_local(skb, dev, in_dev, nullptr, itag, RTCF_BROADCAST,
				    RTN_BROADCAST, 0);

// Same checks as above, but a FIB result exists, so the entry can be kept in that route's next
// hop.
brd_input:
	if (skb->protocol != htons(ETH_P_IP))
		return -EINVAL;
	if (!ipv4_is_zeronet(saddr)) {
		err = fib_validate_source(skb, saddr, 0, tos, 0, dev, in_dev, &itag);
		if (err < 0)
			goto martian_source;
	}
	RT_CACHE_STAT_INC(in_brd);
	return ip_route_input_local(skb, dev, in_dev, &res, itag, RTCF_BROADCAST, RTN_BROADCAST, 0);

no_route:
	RT_CACHE_STAT_INC(in_no_route);
	// Not an error to the caller: it returns 0 once an entry is attached, and the packet is
	// dropped, with or without an ICMP answer, when the entry's input handler ip_error runs.
	return ip_route_input_local(skb, dev, in_dev, nullptr, 0, 0, RTN_UNREACHABLE, err);

martian_destination:
	RT_CACHE_STAT_INC(in_martian_dst);
	if (IN_DEV_LOG_MARTIANS(in_dev) && net_ratelimit())
		pr_warn("martian destination %pI4 from %pI4, dev %s\n", &daddr, &saddr, dev->name);
	// Unlike no_route, the packet gets no entry at all, so the sender never hears back.
	return -EINVAL;

martian_source:
	ip_handle_martian_source(dev, in_dev, skb, daddr, saddr);
	return err;
}

int ip_route_input_noref(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos,
			 struct net_device *dev)
{
	int res;

	// The packet may leave here with a borrowed entry, so the caller needs its own RCU read
	// section, lasting until the packet is done with the route or has taken a reference. This
	// inner one only covers the lookup.
	rcu_read_lock();
	if (ipv4_is_multicast(daddr)) {
		struct in_device *in_dev = __in_dev_get_rcu(dev);
		int our = 0;

		res = -EINVAL;
		if (in_dev) {
			// Non-zero if this device has joined the group for this source and protocol. A packet
			// for a group nobody here joined is still accepted when it may be forwarded, which
			// link-local groups never are.
			our = ip_check_mc_rcu(in_dev, daddr, saddr, ip_hdr(skb)->protocol);
			if (our || (!ipv4_is_local_multicast(daddr) && IN_DEV_MFORWARD(in_dev)))
				res = ip_route_input_mc(skb, daddr, saddr, tos, dev, our);
		}
		rcu_read_unlock();
		return res;
	}
	res = ip_route_input_slow(skb, daddr, saddr, tos, dev);
	rcu_read_unlock();
	return res;
}
EXPORT_SYMBOL(ip_route_input_noref);

// ---- error handlers ----

int ip_error(struct sk_buff *skb)
{
	// Input handler of unreachable entries. It consumes the packet on every path and returns 0,
	// whether or not an ICMP error goes out.
	struct in_device *in_dev = __in_dev_get_rcu(skb->dev);
	struct rtable *rt = skb_rtable(skb);
	struct inet_peer *peer;
	unsigned long now;
	struct net *net;
	bool send;
	int code;

	if (!in_dev)
		goto out;

	net = dev_net(rt->dst.dev);
	// A host that is not a router only counts the packet; it was not asked to forward, so it does
	// not answer.
	if (!IN_DEV_FORWARD(in_dev)) {
		switch (rt->dst.error) {
		case EHOSTUNREACH:
			IP_INC_STATS_BH(net, IPSTATS_MIB_INADDRERRORS);
			break;
		case ENETUNREACH:
			IP_INC_STATS_BH(net, IPSTATS_MIB_INNOROUTES);
			break;
		}
		goto out;
	}

	switch (rt->dst.error) {
	case EHOSTUNREACH:
		code = ICMP_HOST_UNREACH;
		break;
	case ENETUNREACH:
		code = ICMP_NET_UNREACH;
		IP_INC_STATS_BH(net, IPSTATS_MIB_INNOROUTES);
		break;
	case EACCES:
		code = ICMP_PKT_FILTERED;
		break;
	default:
		goto out;
	}

	// Stays true when no peer record can be had, so an allocation failure means an unlimited
	// answer rather than silence.
	send = true;
	peer = inet_getpeer_v4(net->ipv4.peers, ip_hdr(skb)->saddr, 1);
	if (peer) {
		now = jiffies;
		// Tokens grow with elapsed jiffies up to the burst. With HZ at 1000, a source quiet for 10
		// seconds earns 10000, capped to 5000: five errors go out back to back at 1000 each, the
		// sixth is withheld, and after that about one per second.
		peer->rate_tokens += now - peer->rate_last;
		if (peer->rate_tokens > (u32)ip_rt_error_burst)
			peer->rate_tokens = ip_rt_error_burst;
		peer->rate_last = now;
		if (peer->rate_tokens >= (u32)ip_rt_error_cost)
			peer->rate_tokens -= ip_rt_error_cost;
		else
			send = false;
		inet_putpeer(peer);
	}
	if (send)
		icmp_send(skb, ICMP_DEST_UNREACH, code, 0);
out:
	kfree_skb(skb);
	return 0;
}

int ip_rt_bug(struct sock *, struct sk_buff *skb)
{
	// Output handler of entries that only deliver inwards. Sending through one is a kernel bug, so
	// it leaves a stack trace, but the packet is still consumed. The addresses are printed before
	// kfree_skb, as the header is gone afterwards.
	pr_debug("%s: %pI4 -> %pI4, %s\n", __func__, &ip_hdr(skb)->saddr, &ip_hdr(skb)->daddr,
		 skb->dev ? skb->dev->name : "?");
	kfree_skb(skb);
	WARN_ON(1);
	return 0;
}

// ---- /proc/net files ----

static const char rt_cache_header[] = "Iface\tDestination\tGateway \tFlags\t\tRefCnt\tUse\t"
				      "Metric\tSource\t\tMTU\tWindow\tIRTT\tTOS\tHHRef\t"
				      "HHUptod\tSpecDst";

static int rt_cache_seq_show(struct seq_file *seq, void *)
{
	// Only the column titles are printed, padded to 127 characters plus the newline. There is no
	// table of entries to list, as they live in next hops.
	seq_printf(seq, "%-127s\n", rt_cache_header);
	return 0;
}

static int rt_cache_seq_open(struct inode *, struct file *file)
{
	return single_open(file, rt_cache_seq_show, nullptr);
}

static const struct file_operations rt_cache_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = rt_cache_seq_open,
	.release = single_release,
};

// Position 0 is the header; position n the (n-1)-th possible CPU.
static void *rt_cpu_seq_from(loff_t *pos)
{
	// Skips holes in the CPU numbering and writes the position back. If CPUs 0 and 2 are possible,
	// position 2 starts at CPU 1, moves to CPU 2 and stores 3, so the next step goes on from CPU
	// 3.
	for (int cpu = *pos - 1; cpu < nr_cpu_ids; ++cpu) {
		if (!cpu_possible(cpu))
			continue;
		*pos = cpu + 1;
		return &per_cpu(rt_cache_stat, cpu);
	}
	return nullptr;
}

static void *rt_cpu_seq_start(struct seq_file *, loff_t *pos)
{
	if (*pos == 0)
		return SEQ_START_TOKEN;
	return rt_cpu_seq_from(pos);
}

static void *rt_cpu_seq_next(struct seq_file *, void *, loff_t *pos)
{
	++*pos;
	return rt_cpu_seq_from(pos);
}

static void rt_cpu_seq_stop(struct seq_file *, void *) {}

static int rt_cpu_seq_show(struct seq_file *seq, void *v)
{
	struct rt_cache_stat *st = (struct rt_cache_stat *)v;
	int entries;

	if (v == SEQ_START_TOKEN) {
		seq_printf(seq, "entries  in_hit in_slow_tot in_slow_mc in_no_route in_brd "
				"in_martian_dst in_martian_src  out_hit out_slow_tot out_slow_mc  "
				"gc_total gc_ignored gc_goal_miss gc_dst_overflow in_hlist_search "
				"out_hlist_search\n");
		return 0;
	}
	local_bh_disable();
	entries = dst_entries_get_slow(&ipv4_dst_ops);
	local_bh_enable();
	// Entries is a total for all CPUs and repeats on each row; the other counters belong to the
	// row's CPU. Columns passed as 0 have no counter here and keep the later ones in place for
	// programs that read by position.
	seq_printf(seq, "%08x  %08x %08x %08x %08x %08x %08x %08x  %08x %08x %08x %08x %08x %08x "
			"%08x %08x %08x \n",
		   entries, 0, st->in_slow_tot, st->in_slow_mc, st->in_no_route, st->in_brd,
		   st->in_martian_dst, st->in_martian_src, 0, st->out_slow_tot, st->out_slow_mc,
		   0, 0, 0, 0, 0, 0);
	return 0;
}

static const struct seq_operations rt_cpu_seq_ops = {
	.start = rt_cpu_seq_start,
	.stop = rt_cpu_seq_stop,
	.next = rt_cpu_seq_next,
	.show = rt_cpu_seq_show,
};

static int rt_cpu_seq_open(struct inode *, struct file *file)
{
	return seq_open(file, &rt_cpu_seq_ops);
}

static const struct file_operations rt_cpu_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = rt_cpu_seq_open,
	.release = seq_release,
};

static int rt_acct_proc_show(struct seq_file *m, void *)
{
	struct ip_rt_acct *dst, *src;
	int cpu;

	// Summed into a heap buffer because 256 records are too much for the kernel stack. kcalloc
	// also zeroes it, which the additions rely on.
	dst = (struct ip_rt_acct *)kcalloc(256, sizeof(struct ip_rt_acct), GFP_KERNEL);
	if (!dst)
		return -ENOMEM;
	for_each_possible_cpu(cpu) {
		src = (struct ip_rt_acct *)per_cpu_ptr(ip_rt_acct, cpu);
		for (int i = 0; i < 256; i++) {
			dst[i].o_bytes += src[i].o_bytes;
			dst[i].o_packets += src[i].o_packets;
			dst[i].i_bytes += src[i].i_bytes;
			dst[i].i_packets += src[i].i_packets;
		}
	}
	// Written as raw structures, not text, so a reader has to know the layout of ip_rt_acct.
	seq_write(m, dst, 256 * sizeof(struct ip_rt_acct));
	kfree(dst);
	return 0;
}

static int rt_acct_proc_open(struct inode *, struct file *file)
{
	// Sized so that the whole table fits at the first attempt. The extra byte matters because
	// seq_file treats an exactly full buffer as overflow and would run the show function again
	// with a larger one.
	return single_open_size(file, rt_acct_proc_show, nullptr,
				256 * sizeof(struct ip_rt_acct) + 1);
}

static const struct file_operations rt_acct_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = rt_acct_proc_open,
	.release = single_release,
};

static int ip_rt_do_proc_init(struct net *net)
{
	if (!proc_create("rt_cache", 0444, net->proc_net, &rt_cache_seq_fops))
		goto err1;
	if (!proc_create("rt_cache", 0444, net->proc_net_stat, &rt_cpu_seq_fops))
		goto err2;
	if (!proc_create("rt_acct", 0444, net->proc_net, &rt_acct_proc_fops))
		goto err3;
	return 0;

// Each label removes what was created before the failing step, newest first. The two rt_cache
// files differ only in their directory.
err3:
	remove_proc_entry("rt_cache", net->proc_net_stat);
err2:
	remove_proc_entry("rt_cache", net->proc_net);
err1:
	return -ENOMEM;
}

static void ip_rt_do_proc_exit(struct net *net)
{
	remove_proc_entry("rt_acct", net->proc_net);
	remove_proc_entry("rt_cache", net->proc_net_stat);
	remove_proc_entry("rt_cache", net->proc_net);
}

static struct pernet_operations ip_rt_proc_ops = {
	.init = ip_rt_do_proc_init,
	.exit = ip_rt_do_proc_exit,
};

// ---- net.ipv4.route ----

static int flush_delay;

static int ipv4_sysctl_rtcache_flush(struct ctl_table *ctl, int write, void __user *, size_t *,
				     loff_t *)
{
	// The namespace travels in extra1, filled in by sysctl_route_net_init.
	struct net *net = (struct net *)ctl->extra1;

	if (!write)
		return -EINVAL;
	// The written value is not read: any write flushes at once. Next-hop exceptions have a
	// generation of their own, so learned MTUs and redirects need the second bump.
	rt_cache_flush(net);
	fnhe_genid_bump(net);
	return 0;
}

// These point at global variables, so a change applies to all namespaces. Entries using a jiffies
// handler convert units, so gc_timeout reads 300; error_cost, error_burst, redirect_load and
// redirect_silence show raw ticks, whose length depends on HZ.
static struct ctl_table ipv4_route_table[] = {
	{
		.procname = "gc_thresh",
		.data = &ipv4_dst_ops.gc_thresh,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{
		.procname = "max_size",
		.data = &ip_rt_max_size,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{
		.procname = "gc_min_interval",
		.data = &ip_rt_gc_min_interval,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_jiffies,
	},
	{
		.procname = "gc_min_interval_ms",
		.data = &ip_rt_gc_min_interval,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_ms_jiffies,
	},
	{
		.procname = "gc_timeout",
		.data = &ip_rt_gc_timeout,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_jiffies,
	},
	{
		.procname = "gc_interval",
		.data = &ip_rt_gc_interval,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_jiffies,
	},
	{
		.procname = "redirect_load",
		.data = &ip_rt_redirect_load,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{
		.procname = "redirect_number",
		.data = &ip_rt_redirect_number,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{
		.procname = "redirect_silence",
		.data = &ip_rt_redirect_silence,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{
		.procname = "error_cost",
		.data = &ip_rt_error_cost,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{
		.procname = "error_burst",
		.data = &ip_rt_error_burst,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{
		.procname = "gc_elasticity",
		.data = &ip_rt_gc_elasticity,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{
		.procname = "mtu_expires",
		.data = &ip_rt_mtu_expires,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_jiffies,
	},
	{
		.procname = "min_pmtu",
		.data = &ip_rt_min_pmtu,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{
		.procname = "min_adv_mss",
		.data = &ip_rt_min_advmss,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{}
};

// Apart from the table above because flushing acts on one namespace and so needs a copy for each.
// Mode 0200 makes it write-only.
static struct ctl_table ipv4_route_flush_table[] = {
	{
		.procname = "flush",
		.data = &flush_delay,
		.maxlen = sizeof(int),
		.mode = 0200,
		.proc_handler = ipv4_sysctl_rtcache_flush,
	},
	{}
};

static int sysctl_route_net_init(struct net *net)
{
	struct ctl_table *tbl = ipv4_route_flush_table;

	// Only the initial namespace may use the static table directly; others need a copy, or setting
	// extra1 below would redirect everyone's flush to the newest namespace.
	if (!net_eq(net, &init_net)) {
		tbl = (struct ctl_table *)kmalloc(sizeof(ipv4_route_flush_table), GFP_KERNEL);
		if (!tbl)
			goto err_dup;
		memcpy(tbl, ipv4_route_flush_table, sizeof(ipv4_route_flush_table));
		// Namespaces of other user namespaces must not flush on their own.
		if (net->user_ns != &init_user_ns)
			tbl[0].procname = nullptr;
	}
	tbl[0].extra1 = net;
	net->ipv4.route_hdr = register_net_sysctl(net, "net/ipv4/route", tbl);
	if (!net->ipv4.route_hdr)
		goto err_reg;
	return 0;

// Only a copy may be freed; for the initial namespace tbl is static storage.
err_reg:
	if (tbl != ipv4_route_flush_table)
		kfree(tbl);
err_dup:
	return -ENOMEM;
}

static void sysctl_route_net_exit(struct net *net)
{
	// Fetched before unregistering, which may free the header that holds the pointer.
	struct ctl_table *tbl = net->ipv4.route_hdr->ctl_table_arg;

	unregister_net_sysctl_table(net->ipv4.route_hdr);
	// The initial namespace never exits, so only copies should arrive here; freeing the static
	// table would corrupt the heap.
	BUG_ON(tbl == ipv4_route_flush_table);
	kfree(tbl);
}

static struct pernet_operations sysctl_route_ops = {
	.init = sysctl_route_net_init,
	.exit = sysctl_route_net_exit,
};

static int rt_genid_init(struct net *net)
{
	// Generations only need to differ between flushes, so 0 is as good a start as any.
	atomic_set(&net->ipv4.rt_genid, 0);
	atomic_set(&net->fnhe_genid, 0);
	get_random_bytes(&net->ipv4.dev_addr_genid, sizeof(net->ipv4.dev_addr_genid));
	return 0;
}

static struct pernet_operations rt_genid_ops = {
	.init = rt_genid_init,
};

static int ipv4_inetpeer_init(struct net *net)
{
	struct inet_peer_base *bp = (struct inet_peer_base *)kmalloc(sizeof(*bp), GFP_KERNEL);

	if (!bp)
		return -ENOMEM;
	inet_peer_base_init(bp);
	net->ipv4.peers = bp;
	return 0;
}

static void ipv4_inetpeer_exit(struct net *net)
{
	struct inet_peer_base *bp = net->ipv4.peers;

	// Unhooked before the tree is emptied, so the namespace no longer points at a base about to be
	// freed.
	net->ipv4.peers = nullptr;
	inetpeer_invalidate_tree(bp);
	kfree(bp);
}

static struct pernet_operations ipv4_inetpeer_ops = {
	.init = ipv4_inetpeer_init,
	.exit = ipv4_inetpeer_exit,
};

// ---- start-up ----

int __init ip_rt_init(void)
{
	int cpu;

	ip_idents = (struct ip_ident_bucket *)kmalloc(IP_IDENTS_SZ * sizeof(*ip_idents),
						      GFP_KERNEL);
	if (!ip_idents)
		panic("IP: failed to allocate ip_idents\n");
	// Random contents keep the starting IP identifiers from being predictable after boot.
	get_random_bytes(ip_idents, IP_IDENTS_SZ * sizeof(*ip_idents));

	// The lists and locks must be ready before the first route is built, since any lost caching
	// race uses them.
	for_each_possible_cpu(cpu) {
		struct uncached_list *ul = &per_cpu(rt_uncached_list, cpu);

		INIT_LIST_HEAD(&ul->head);
		spin_lock_init(&ul->lock);
	}

	ip_rt_acct = (struct ip_rt_acct __percpu *)__alloc_percpu(256 * sizeof(struct ip_rt_acct),
								  __alignof__(struct ip_rt_acct));
	if (!ip_rt_acct)
		panic("IP: failed to allocate ip_rt_acct\n");

	// SLAB_PANIC stops the boot if creation fails, which is why the result is not checked.
	ip_dst_cache = kmem_cache_create("ip_dst_cache", sizeof(struct rtable), 0,
					 SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	ipv4_dst_ops.kmem_cachep = ip_dst_cache;
	ipv4_dst_blackhole_ops.kmem_cachep = ip_dst_cache;

	if (dst_entries_init(&ipv4_dst_ops) < 0)
		panic("IP: failed to allocate ipv4_dst_ops counter\n");
	if (dst_entries_init(&ipv4_dst_blackhole_ops) < 0)
		panic("IP: failed to allocate ipv4_dst_blackhole_ops counter\n");

	// The largest unsigned value, so the number of entries can never exceed the threshold.
	ipv4_dst_ops.gc_thresh = ~0U;
	ip_rt_max_size = INT_MAX;

	devinet_init();
	ip_fib_init();

	// Route files are a convenience, so a failure is logged and networking starts without them,
	// unlike the allocations above, which panic.
	if (register_pernet_subsys(&ip_rt_proc_ops))
		pr_err("Unable to create route proc files\n");
	xfrm_init();
	xfrm4_init();
	rtnl_register(PF_INET, RTM_GETROUTE, inet_rtm_getroute, nullptr, nullptr);
	register_pernet_subsys(&sysctl_route_ops);
	register_pernet_subsys(&rt_genid_ops);
	register_pernet_subsys(&ipv4_inetpeer_ops);
	return 0;
}

// The static table is registered apart from the rest, before any namespace needs it.
int __init ip_static_sysctl_init(void)
{
	register_net_sysctl(&init_net, "net/ipv4/route", ipv4_route_table);
	return 0;
}
