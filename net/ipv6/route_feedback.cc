// IPv6 route feedback: what the network and the layers above report about a route after it was
// chosen. A Packet Too Big lowers the path MTU of the per-destination clone; a Redirect installs
// a clone through a better first hop. (Link failure and negative advice live with the other
// destination operations in route.cc.)
//
// Trust boundary: a Redirect is outside input. Its length is checked before any field is read,
// and every check that can refuse it runs before anything is changed.
//
// Locks: the redirect target scan holds the table's tb6_lock for reading (bottom halves off);
// clones are inserted through ip6_ins_rt, which takes it for writing, so never with it held.
// Metrics are made writable by compare-and-swap in the metric layer.
#define KBUILD_MODNAME "ipv6"
#define pr_fmt(fmt) "IPv6: " fmt
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <net/ipv6.h>
#include <net/addrconf.h>
#include <net/ndisc.h>
#include <net/neighbour.h>
#include <net/dst.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <norvo/icmpv6.h>
#include <norvo/netdevice.h>
#include <norvo/net.h>
#include <norvo/export.h>
#include <norvo/printk.h>
#include <norvo/dynamic_debug.h>
#include "route_internal.h"

#define rt6_fb_dbg(fmt, ...)                                   \
	do {                                                   \
		if (net_ratelimit())                           \
			dynamic_pr_debug(fmt, ##__VA_ARGS__);  \
	} while (0)

// The input interface of locally generated flows.
enum { RT6_FB_LOOPBACK_IFINDEX = 1 };

// ---- path MTU ---------------------------------------------------------------------------------

// Takes over the expiry of the nearest ancestor that has one, then makes the clone expire at
// the latest timeout ticks from now (an earlier expiry stays).
static void rt6_update_expires(struct rt6_info *rt0, int timeout)
{
	unsigned long expires;

	if (!(rt0->rt6i_flags & RT6F_EXPIRES)) {
		struct rt6_info *rt = rt0;

		while (rt && !(rt->rt6i_flags & RT6F_EXPIRES))
			rt = (struct rt6_info *)rt->dst.from;
		if (rt && rt != rt0)
			rt0->dst.expires = rt->dst.expires;
	}
	expires = jiffies + (unsigned long)timeout;
	// 0 means "no expiry" to the expiry field.
	if (!expires)
		expires = 1;
	if (!rt0->dst.expires || time_before(expires, rt0->dst.expires))
		rt0->dst.expires = expires;
	rt0->rt6i_flags |= RT6F_EXPIRES;
}

void ip6_rt_update_pmtu(struct dst_entry *dst, struct sock *, struct sk_buff *, u32 mtu)
{
	struct rt6_info *rt6 = (struct rt6_info *)dst;

	dst->pending_confirm = 1;
	// Only a per-destination clone learns a path MTU: a prefix route speaks for many paths.
	if (mtu < dst_mtu(dst) && rt6->rt6i_dst.plen == 128) {
		struct net *net = dev_net(dst->dev);

		rt6->rt6i_flags |= RT6F_MODIFIED;
		// A link that claims less than the minimum IPv6 MTU still carries 1280 bytes:
		// fragmentation at the source takes care of the rest.
		if (mtu < IPV6_MIN_MTU)
			mtu = IPV6_MIN_MTU;
		dst_metric_set(dst, RTAX_MTU, mtu);
		rt6_update_expires(rt6, net->ipv6.sysctl.ip6_rt_mtu_expires);
	}
}

void ip6_update_pmtu(struct sk_buff *skb, struct net *net, __be32 mtu, int oif, u32 mark)
{
	const struct ipv6hdr *iph = (const struct ipv6hdr *)skb->data;
	struct dst_entry *dst;
	struct flowi6 fl6 = {};

	fl6.flowi6_oif = oif;
	fl6.flowi6_mark = mark ? mark : (net->ipv6.sysctl.fwmark_reflect ? skb->mark : 0);
	fl6.daddr = iph->daddr;
	fl6.saddr = iph->saddr;
	fl6.flowlabel = ip6_flowinfo(iph);

	dst = ip6_route_output(net, nullptr, &fl6);
	if (!dst->error)
		ip6_rt_update_pmtu(dst, nullptr, skb, ntohl(mtu));
	dst_release(dst);
}
EXPORT_SYMBOL(ip6_update_pmtu);

void ip6_sk_update_pmtu(struct sk_buff *skb, struct sock *sk, __be32 mtu)
{
	ip6_update_pmtu(skb, sock_net(sk), mtu, sk->sk_bound_dev_if, sk->sk_mark);
}
EXPORT_SYMBOL(ip6_sk_update_pmtu);

// ---- redirects --------------------------------------------------------------------------------

// A redirect flow: the flow and the router the redirect came from, which only a route through
// that router may answer.
struct ip6rd_flowi {
	struct flowi6 fl6;
	struct in6_addr gateway;
};

static struct rt6_info *__ip6_route_redirect(struct net *net, struct fib6_table *table,
					     struct flowi6 *fl6, int)
{
	struct ip6rd_flowi *rdfl = (struct ip6rd_flowi *)fl6;
	struct rt6_info *rt;
	struct fib6_node *fn;

	read_lock_bh(&table->tb6_lock);
	fn = fib6_lookup(&table->tb6_root, &fl6->daddr, &fl6->saddr);
restart:
	for (rt = fn->leaf; rt; rt = rt->dst.rt6_next) {
		if (rt6_check_expired(rt))
			continue;
		if (rt->dst.error)
			break;
		if (!(rt->rt6i_flags & RT6F_GATEWAY))
			continue;
		if (fl6->flowi6_oif != rt->dst.dev->ifindex)
			continue;
		if (!ipv6_addr_equal(&rdfl->gateway, &rt->rt6i_gateway))
			continue;
		break;
	}
	if (!rt) {
		rt = net->ipv6.ip6_null_entry;
	} else if (rt->dst.error) {
		rt = net->ipv6.ip6_null_entry;
		goto out;
	}
	if (rt == net->ipv6.ip6_null_entry) {
		fn = fib6_backtrack(fn, &fl6->saddr);
		if (fn)
			goto restart;
	}
out:
	dst_hold(&rt->dst);
	read_unlock_bh(&table->tb6_lock);
	return rt;
}

static struct dst_entry *ip6_route_redirect(struct net *net, const struct flowi6 *fl6,
					    const struct in6_addr *gateway)
{
	struct ip6rd_flowi rdfl;

	rdfl.fl6 = *fl6;
	rdfl.gateway = *gateway;
	return fib6_rule_lookup(net, &rdfl.fl6, LOOKUP6_F_HAS_SADDR, __ip6_route_redirect);
}

// The ICMPv6 Redirect lies at the transport header: type, code, checksum, 4 reserved bytes, the
// target at byte 8, the destination at byte 24, options from byte 40.
void rt6_do_redirect(struct dst_entry *dst, struct sock *, struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);
	struct netevent_redirect netevent;
	struct rt6_info *rt, *nrt;
	struct ndisc_options ndopts;
	struct inet6_dev *in6_dev;
	struct neighbour *neigh;
	const struct rd_msg *msg;
	u8 *lladdr = nullptr;
	bool on_link = false;
	int optlen;

	optlen = (int)(skb_tail_pointer(skb) - skb_transport_header(skb)) - (int)sizeof(*msg);
	if (optlen < 0) {
		rt6_fb_dbg("rt6_do_redirect: packet too short\n");
		return;
	}
	msg = (const struct rd_msg *)skb_transport_header(skb);
	if (ipv6_addr_is_multicast(&msg->dest)) {
		rt6_fb_dbg("rt6_do_redirect: destination address is multicast\n");
		return;
	}
	if (ipv6_addr_equal(&msg->dest, &msg->target)) {
		on_link = true;
	} else if (ipv6_addr_type(&msg->target) != (IPV6_ADDR_UNICAST | IPV6_ADDR_LINKLOCAL)) {
		rt6_fb_dbg("rt6_do_redirect: target address is not link-local unicast\n");
		return;
	}

	in6_dev = __in6_dev_get(skb->dev);
	if (!in6_dev)
		return;
	if (in6_dev->cnf.forwarding || !in6_dev->cnf.accept_redirects)
		return;

	if (!ndisc_parse_options((u8 *)msg->opt, optlen, &ndopts)) {
		rt6_fb_dbg("rt6_redirect: invalid ND options\n");
		return;
	}
	if (ndopts.nd_opts_tgt_lladdr) {
		lladdr = ndisc_opt_addr_data(ndopts.nd_opts_tgt_lladdr, skb->dev);
		if (!lladdr) {
			rt6_fb_dbg("rt6_redirect: invalid link-layer address length\n");
			return;
		}
	}

	rt = (struct rt6_info *)dst;
	if (rt == net->ipv6.ip6_null_entry) {
		rt6_fb_dbg("rt6_redirect: source isn't a valid nexthop for redirect target\n");
		return;
	}

	// The redirect proves the current first hop is alive.
	dst->pending_confirm = 1;
	neigh = __neigh_lookup(&nd_tbl, &msg->target, skb->dev, 1);
	if (!neigh)
		return;
	neigh_update(neigh, lladdr, NUD_STALE,
		     NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE |
			     (on_link ? 0 : (NEIGH_UPDATE_F_OVERRIDE_ISROUTER |
					     NEIGH_UPDATE_F_ISROUTER)));

	nrt = ip6_rt_copy(rt, &msg->dest);
	if (!nrt)
		goto out;
	nrt->rt6i_flags = RT6F_GATEWAY | RT6F_UP | RT6F_DYNAMIC | RT6F_CACHE;
	if (on_link)
		nrt->rt6i_flags &= ~RT6F_GATEWAY;
	nrt->rt6i_gateway = *(const struct in6_addr *)neigh->primary_key;
	// On failure the insertion has freed the clone.
	if (ip6_ins_rt(nrt))
		goto out;

	netevent.old = &rt->dst;
	netevent._new = &nrt->dst;
	netevent.daddr = &msg->dest;
	netevent.neigh = neigh;
	call_netevent_notifiers(NETEVENT_REDIRECT, &netevent);

	// The old clone is superseded; its tree reference goes with it, ours stays for the caller.
	if (rt->rt6i_flags & RT6F_CACHE) {
		dst_hold(&rt->dst);
		ip6_del_rt(rt);
	}
out:
	neigh_release(neigh);
}

// skb->data is at the header of the redirected packet; the Redirect's own IPv6 header is the
// network header, its source the router that sent it.
void ip6_redirect(struct sk_buff *skb, struct net *net, int oif, u32 mark)
{
	const struct ipv6hdr *iph = (const struct ipv6hdr *)skb->data;
	struct dst_entry *dst;
	struct flowi6 fl6 = {};

	fl6.flowi6_iif = RT6_FB_LOOPBACK_IFINDEX;
	fl6.flowi6_oif = oif;
	fl6.flowi6_mark = mark;
	fl6.daddr = iph->daddr;
	fl6.saddr = iph->saddr;
	fl6.flowlabel = ip6_flowinfo(iph);

	dst = ip6_route_redirect(net, &fl6, &ipv6_hdr(skb)->saddr);
	rt6_do_redirect(dst, nullptr, skb);
	dst_release(dst);
}
EXPORT_SYMBOL(ip6_redirect);

// Without a redirected header the flow is rebuilt from the Redirect itself; its fixed part has
// been checked to be there by the caller.
void ip6_redirect_no_header(struct sk_buff *skb, struct net *net, int oif, u32 mark)
{
	const struct ipv6hdr *iph = ipv6_hdr(skb);
	const struct rd_msg *msg = (const struct rd_msg *)skb_transport_header(skb);
	struct dst_entry *dst;
	struct flowi6 fl6 = {};

	fl6.flowi6_iif = RT6_FB_LOOPBACK_IFINDEX;
	fl6.flowi6_oif = oif;
	fl6.flowi6_mark = mark;
	fl6.daddr = msg->dest;
	fl6.saddr = iph->daddr;

	dst = ip6_route_redirect(net, &fl6, &iph->saddr);
	rt6_do_redirect(dst, nullptr, skb);
	dst_release(dst);
}

void ip6_sk_redirect(struct sk_buff *skb, struct sock *sk)
{
	ip6_redirect(skb, sock_net(sk), sk->sk_bound_dev_if, sk->sk_mark);
}
EXPORT_SYMBOL(ip6_sk_redirect);
