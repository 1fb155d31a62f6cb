// IPsec's IPv6 policy side: the family operations of the output lookup (routes to outer
// addresses, source selection, flow decoding across extension headers) and the routing-cache
// operations of IPv6 bundle entries, with the per-namespace "xfrm6_gc_thresh" setting.
//
// Bundle entries extend struct rt6_info, so IPv6 code may read them as routes; each entry holds
// its own references on the device state and the metrics peer it copied.
#include <net/xfrm_path.h>
#include <net/dst.h>
#include <net/ipv6.h>
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/addrconf.h>
#include <net/inetpeer.h>
#include <net/net_namespace.h>
#include <norvo/netdevice.h>
#include <norvo/skbuff.h>
#include <norvo/sysctl.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/export.h>
#include <norvo/errno.h>
#include "route_internal.h"

static void xfrm6_run_gc(struct net *net);

static struct dst_entry *xfrm6_dst_lookup(struct net *net, int, const xfrm_address_t *saddr,
					  const xfrm_address_t *daddr)
{
	struct flowi6 fl6;
	struct dst_entry *dst;
	int err;

	memset(&fl6, 0, sizeof(fl6));
	memcpy(&fl6.daddr, daddr, sizeof(fl6.daddr));
	if (saddr)
		memcpy(&fl6.saddr, saddr, sizeof(fl6.saddr));

	dst = ip6_route_output(net, NULL, &fl6);

	err = dst->error;
	if (dst->error) {
		dst_release(dst);
		dst = (struct dst_entry *)ERR_PTR(err);
	}
	return dst;
}

static int xfrm6_get_saddr(struct net *net, xfrm_address_t *saddr, xfrm_address_t *daddr)
{
	struct dst_entry *dst;
	struct net_device *dev;

	dst = xfrm6_dst_lookup(net, 0, NULL, daddr);
	if (IS_ERR(dst))
		return -EHOSTUNREACH;

	dev = ip6_dst_idev(dst)->dev;
	ipv6_dev_get_saddr(dev_net(dev), dev, (struct in6_addr *)&daddr->a6, 0,
			   (struct in6_addr *)&saddr->a6);
	dst_release(dst);
	return 0;
}

static int xfrm6_get_tos(const struct flowi *)
{
	return 0;
}

static int xfrm6_init_dst(struct net *net, struct xfrm_dst *xdst)
{
	struct rt6_info *rt = (struct rt6_info *)xdst;

	rt6_init_peer(rt, net->ipv6.peers);
	return 0;
}

static int xfrm6_init_path(struct xfrm_dst *path, struct dst_entry *dst, int nfheader_len)
{
	if (dst->ops->family == AF_INET6) {
		struct rt6_info *rt = (struct rt6_info *)dst;

		if (rt->rt6i_node)
			path->path_cookie = (u32)rt->rt6i_node->fn_sernum;
	}

	path->u.rt6.rt6i_nfheader_len = (unsigned short)nfheader_len;
	return 0;
}

static int xfrm6_fill_dst(struct xfrm_dst *xdst, struct net_device *dev, const struct flowi *)
{
	struct rt6_info *rt = (struct rt6_info *)xdst->route;

	xdst->u.dst.dev = dev;
	dev_hold(dev);

	xdst->u.rt6.rt6i_idev = in6_dev_get(dev);
	if (!xdst->u.rt6.rt6i_idev) {
		dev_put(dev);
		xdst->u.dst.dev = NULL;
		return -ENODEV;
	}

	// The route's metrics peer moves with it: the entry takes its own reference.
	if (rt6_has_peer(rt)) {
		struct inet_peer *peer = rt6_peer_ptr(rt);

		atomic_inc(&peer->refcnt);
		xdst->u.rt6._rt6i_peer = (unsigned long)peer;
	}

	xdst->u.rt6.rt6i_flags = rt->rt6i_flags & (RT6F_ANYCAST | RT6F_LOCAL);
	xdst->u.rt6.rt6i_metric = rt->rt6i_metric;
	xdst->u.rt6.rt6i_node = rt->rt6i_node;
	if (rt->rt6i_node)
		xdst->route_cookie = (u32)rt->rt6i_node->fn_sernum;
	xdst->u.rt6.rt6i_gateway = rt->rt6i_gateway;
	xdst->u.rt6.rt6i_dst = rt->rt6i_dst;
	xdst->u.rt6.rt6i_src = rt->rt6i_src;
	return 0;
}

// Makes the first len bytes after the network header present in the head. The packet may have
// been pulled past the network header, or past the transport header too (a decapsulating
// receive path): the bytes before data are in the head already, so the count is taken from the
// network header, not from data.
static bool xfrm6_nh_pull(struct sk_buff *skb, int len)
{
	int end = skb_network_offset(skb) + len;

	return end <= 0 || pskb_may_pull(skb, (unsigned int)end);
}

// The walk is bounded by what xfrm6_nh_pull can make present; the headers are outside input.
// Each step reads through a fresh network-header pointer, since a pull may move the head.
static void _decode_session6(struct sk_buff *skb, struct flowi *fl, int reverse)
{
	struct flowi6 *fl6 = &fl->u.ip6;
	int onlyproto = 0;
	const struct ipv6hdr *hdr = ipv6_hdr(skb);
	int offset = sizeof(*hdr);
	const struct ipv6_opt_hdr *exthdr;
	const unsigned char *nh = skb_network_header(skb);
	u16 nhoff = IP6CB(skb)->nhoff;
	int oif = 0;
	u8 nexthdr;

	if (!nhoff)
		nhoff = offsetof(struct ipv6hdr, nexthdr);

	nexthdr = nh[nhoff];

	if (skb_dst(skb))
		oif = skb_dst(skb)->dev->ifindex;

	memset(fl6, 0, sizeof(struct flowi6));
	fl6->flowi6_mark = skb->mark;
	fl6->flowi6_oif = reverse ? skb->skb_iif : oif;

	fl6->daddr = reverse ? hdr->saddr : hdr->daddr;
	fl6->saddr = reverse ? hdr->daddr : hdr->saddr;

	while (xfrm6_nh_pull(skb, offset + 1)) {
		nh = skb_network_header(skb);
		exthdr = (const struct ipv6_opt_hdr *)(nh + offset);

		switch (nexthdr) {
		case NEXTHDR_FRAGMENT:
			onlyproto = 1;
			[[fallthrough]];
		case NEXTHDR_ROUTING:
		case NEXTHDR_HOP:
		case NEXTHDR_DEST:
			// The header's length is its second byte: it must be there to step over it.
			if (!xfrm6_nh_pull(skb, offset + (int)sizeof(*exthdr)))
				return;
			nh = skb_network_header(skb);
			exthdr = (const struct ipv6_opt_hdr *)(nh + offset);
			offset += ipv6_optlen(exthdr);
			nexthdr = exthdr->nexthdr;
			break;

		case IPPROTO_UDP:
		case IPPROTO_UDPLITE:
		case IPPROTO_TCP:
		case IPPROTO_SCTP:
		case IPPROTO_DCCP:
			if (!onlyproto && xfrm6_nh_pull(skb, offset + 4)) {
				const __be16 *ports;

				nh = skb_network_header(skb);
				ports = (const __be16 *)(nh + offset);
				fl6->fl6_sport = ports[!!reverse];
				fl6->fl6_dport = ports[!reverse];
			}
			fl6->flowi6_proto = nexthdr;
			return;

		case IPPROTO_ICMPV6:
			if (!onlyproto && xfrm6_nh_pull(skb, offset + 2)) {
				const u8 *icmp;

				nh = skb_network_header(skb);
				icmp = nh + offset;
				fl6->fl6_icmp_type = icmp[0];
				fl6->fl6_icmp_code = icmp[1];
			}
			fl6->flowi6_proto = nexthdr;
			return;

		case NEXTHDR_MOBILITY:
			if (!onlyproto && xfrm6_nh_pull(skb, offset + 3)) {
				nh = skb_network_header(skb);
				// The mobility header's type is its third byte.
				fl6->fl6_mh_type = nh[offset + 2];
			}
			fl6->flowi6_proto = nexthdr;
			return;

		// AH, ESP, IPcomp and everything else: the protocol alone.
		default:
			fl6->fl6_ipsec_spi = 0;
			fl6->flowi6_proto = nexthdr;
			return;
		}
	}
}

// ---- bundle routing-cache operations ----

static int xfrm6_garbage_collect(struct dst_ops *ops)
{
	struct net *net = container_of(ops, struct net, xfrm.xfrm6_dst_ops);

	xfrm6_run_gc(net);
	return dst_entries_get_fast(ops) > (int)ops->gc_thresh * 2;
}

static void xfrm6_update_pmtu(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb, u32 mtu)
{
	struct xfrm_dst *xdst = (struct xfrm_dst *)dst;
	struct dst_entry *path = xdst->route;

	path->ops->update_pmtu(path, sk, skb, mtu);
}

static void xfrm6_redirect(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb)
{
	struct xfrm_dst *xdst = (struct xfrm_dst *)dst;
	struct dst_entry *path = xdst->route;

	path->ops->redirect(path, sk, skb);
}

static void xfrm6_dst_destroy(struct dst_entry *dst)
{
	struct xfrm_dst *xdst = (struct xfrm_dst *)dst;

	if (likely(xdst->u.rt6.rt6i_idev))
		in6_dev_put(xdst->u.rt6.rt6i_idev);
	dst_destroy_metrics_generic(dst);
	if (rt6_has_peer(&xdst->u.rt6)) {
		struct inet_peer *peer = rt6_peer_ptr(&xdst->u.rt6);

		inet_putpeer(peer);
	}
	xfrm_dst_destroy(xdst);
}

static void xfrm6_dst_ifdown(struct dst_entry *dst, struct net_device *dev, int unregister)
{
	struct xfrm_dst *xdst;

	if (!unregister)
		return;

	xdst = (struct xfrm_dst *)dst;
	if (xdst->u.rt6.rt6i_idev && xdst->u.rt6.rt6i_idev->dev == dev) {
		struct inet6_dev *loopback_idev = in6_dev_get(dev_net(dev)->loopback_dev);

		if (!loopback_idev)
			goto generic;
		do {
			in6_dev_put(xdst->u.rt6.rt6i_idev);
			xdst->u.rt6.rt6i_idev = loopback_idev;
			in6_dev_hold(loopback_idev);
			xdst = (struct xfrm_dst *)xdst->u.dst.child;
		} while (xdst->u.dst.xfrm);

		__in6_dev_put(loopback_idev);
	}
generic:
	xfrm_dst_ifdown(dst, dev);
}

static struct dst_ops xfrm6_dst_ops = {
	.family = AF_INET6,
	.gc_thresh = 32768,
	.gc = xfrm6_garbage_collect,
	.cow_metrics = dst_cow_metrics_generic,
	.destroy = xfrm6_dst_destroy,
	.ifdown = xfrm6_dst_ifdown,
	.update_pmtu = xfrm6_update_pmtu,
	.redirect = xfrm6_redirect,
	.local_out = __ip6_local_out,
};

static struct xfrm_policy_afinfo xfrm6_policy_afinfo = {
	.family = AF_INET6,
	.dst_ops = &xfrm6_dst_ops,
	.dst_lookup = xfrm6_dst_lookup,
	.get_saddr = xfrm6_get_saddr,
	.decode_session = _decode_session6,
	.get_tos = xfrm6_get_tos,
	.init_dst = xfrm6_init_dst,
	.init_path = xfrm6_init_path,
	.fill_dst = xfrm6_fill_dst,
	.blackhole_route = ip6_blackhole_route,
};

// The engine fills in the default collector at registration.
static void xfrm6_run_gc(struct net *net)
{
	xfrm6_policy_afinfo.garbage_collect(net);
}

int __init xfrm6_policy_init(void)
{
	return xfrm_policy_register_afinfo(&xfrm6_policy_afinfo);
}

void xfrm6_policy_fini(void)
{
	xfrm_policy_unregister_afinfo(&xfrm6_policy_afinfo);
}

// ---- the namespace setting ----

static struct ctl_table xfrm6_policy_table[] = {
	{
		.procname = "xfrm6_gc_thresh",
		.data = &init_net.xfrm.xfrm6_dst_ops.gc_thresh,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{}
};

static int xfrm6_net_init(struct net *net)
{
	struct ctl_table *table;
	struct ctl_table_header *hdr;

	table = xfrm6_policy_table;
	if (!net_eq(net, &init_net)) {
		table = (struct ctl_table *)xfrm_table_dup(table, sizeof(xfrm6_policy_table));
		if (!table)
			goto err_alloc;
		table[0].data = &net->xfrm.xfrm6_dst_ops.gc_thresh;
	}

	hdr = register_net_sysctl(net, "net/ipv6", table);
	if (!hdr)
		goto err_reg;

	net->ipv6.sysctl.xfrm6_hdr = hdr;
	return 0;

err_reg:
	if (!net_eq(net, &init_net))
		kfree(table);
err_alloc:
	return -ENOMEM;
}

static void xfrm6_net_exit(struct net *net)
{
	struct ctl_table *table;

	if (!net->ipv6.sysctl.xfrm6_hdr)
		return;
	table = net->ipv6.sysctl.xfrm6_hdr->ctl_table_arg;
	unregister_net_sysctl_table(net->ipv6.sysctl.xfrm6_hdr);
	if (!net_eq(net, &init_net))
		kfree(table);
}

static struct pernet_operations xfrm6_net_ops = {
	.init = xfrm6_net_init,
	.exit = xfrm6_net_exit,
};

int __init xfrm6_init(void)
{
	int ret;

	dst_entries_init(&xfrm6_dst_ops);

	ret = xfrm6_policy_init();
	if (ret) {
		dst_entries_destroy(&xfrm6_dst_ops);
		goto out;
	}
	ret = xfrm6_state_init();
	if (ret)
		goto out_policy;

	ret = xfrm6_protocol_init();
	if (ret)
		goto out_state;

	register_pernet_subsys(&xfrm6_net_ops);
out:
	if (ret)
		pr_err("xfrm6_init: %d\n", ret);
	return ret;
out_state:
	xfrm6_state_fini();
out_policy:
	xfrm6_policy_fini();
	dst_entries_destroy(&xfrm6_dst_ops);
	goto out;
}

void xfrm6_fini(void)
{
	unregister_pernet_subsys(&xfrm6_net_ops);
	xfrm6_protocol_fini();
	xfrm6_policy_fini();
	xfrm6_state_fini();
	dst_entries_destroy(&xfrm6_dst_ops);
}
