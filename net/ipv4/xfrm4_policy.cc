// IPsec's IPv4 policy side: the family operations the output lookup calls (routes to outer
// addresses, source choice, flow decoding) and the routing-cache operations of IPv4 bundle
// entries, with the per-namespace "xfrm4_gc_thresh" setting.
//
// Bundle entries extend struct rtable, so IPv4 code may read them as routes; the fields it reads
// are copied from the route underneath in xfrm4_fill_dst.
#include <net/xfrm_path.h>
#include <net/dst.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/net_namespace.h>
#include <norvo/netdevice.h>
#include <norvo/inetdevice.h>
#include <norvo/skbuff.h>
#include <norvo/sysctl.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/init.h>
#include <norvo/export.h>
#include <norvo/errno.h>

static void xfrm4_run_gc(struct net *net);

// GRE flag bits: a key word follows, and a checksum word before it.
enum : u16 {
	XFRM4_GRE_CSUM = 0x8000,
	XFRM4_GRE_KEY = 0x2000,
};

static struct dst_entry *__xfrm4_dst_lookup(struct net *net, struct flowi4 *fl4, int tos,
					    const xfrm_address_t *saddr, const xfrm_address_t *daddr)
{
	struct rtable *rt;

	memset(fl4, 0, sizeof(*fl4));
	fl4->daddr = daddr->a4;
	fl4->flowi4_tos = (u8)tos;
	if (saddr)
		fl4->saddr = saddr->a4;

	rt = __ip_route_output_key(net, fl4);
	if (!IS_ERR(rt))
		return &rt->dst;
	return (struct dst_entry *)ERR_CAST(rt);
}

static struct dst_entry *xfrm4_dst_lookup(struct net *net, int tos, const xfrm_address_t *saddr,
					  const xfrm_address_t *daddr)
{
	struct flowi4 fl4;

	return __xfrm4_dst_lookup(net, &fl4, tos, saddr, daddr);
}

static int xfrm4_get_saddr(struct net *net, xfrm_address_t *saddr, xfrm_address_t *daddr)
{
	struct dst_entry *dst;
	struct flowi4 fl4;

	dst = __xfrm4_dst_lookup(net, &fl4, 0, NULL, daddr);
	if (IS_ERR(dst))
		return -EHOSTUNREACH;
	saddr->a4 = fl4.saddr;
	dst_release(dst);
	return 0;
}

// The TOS bits that select a route.
#define XFRM4_TOS_RT_MASK 0x1c

static int xfrm4_get_tos(const struct flowi *fl)
{
	return XFRM4_TOS_RT_MASK & fl->u.ip4.flowi4_tos;
}

static int xfrm4_init_path(struct xfrm_dst *, struct dst_entry *, int)
{
	return 0;
}

static int xfrm4_fill_dst(struct xfrm_dst *xdst, struct net_device *dev, const struct flowi *fl)
{
	struct rtable *rt = (struct rtable *)xdst->route;
	const struct flowi4 *fl4 = &fl->u.ip4;

	xdst->u.rt.rt_iif = fl4->flowi4_iif;

	xdst->u.dst.dev = dev;
	dev_hold(dev);

	// IPv4 code reads a bundle entry as a route: give it what the route underneath says.
	xdst->u.rt.rt_is_input = rt->rt_is_input;
	xdst->u.rt.rt_flags = rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST | RTCF_LOCAL);
	xdst->u.rt.rt_type = rt->rt_type;
	xdst->u.rt.rt_gateway = rt->rt_gateway;
	xdst->u.rt.rt_uses_gateway = rt->rt_uses_gateway;
	xdst->u.rt.rt_pmtu = rt->rt_pmtu;
	INIT_LIST_HEAD(&xdst->u.rt.rt_uncached);
	return 0;
}

// Ports of the protocols whose first two words are source and destination port.
static bool xfrm4_has_ports(u8 proto)
{
	switch (proto) {
	case IPPROTO_UDP:
	case IPPROTO_UDPLITE:
	case IPPROTO_TCP:
	case IPPROTO_SCTP:
	case IPPROTO_DCCP:
		return true;
	}
	return false;
}

// Makes the first len bytes after the network header present in the head. The packet may have
// been pulled past the network header, or past the transport header too (a decapsulating
// receive path): the bytes before data are in the head already, so the count is taken from the
// network header, not from data.
static bool xfrm4_nh_pull(struct sk_buff *skb, int len)
{
	int end = skb_network_offset(skb) + len;

	return end <= 0 || pskb_may_pull(skb, (unsigned int)end);
}

// The transport header is outside input: every read is bounded by xfrm4_nh_pull, and a field
// whose bytes cannot be made present stays 0.
static void _decode_session4(struct sk_buff *skb, struct flowi *fl, int reverse)
{
	const struct iphdr *iph = ip_hdr(skb);
	int ihl = iph->ihl * 4;
	u8 *xprth;
	struct flowi4 *fl4 = &fl->u.ip4;
	int oif = 0;

	if (skb_dst(skb))
		oif = skb_dst(skb)->dev->ifindex;

	memset(fl4, 0, sizeof(struct flowi4));
	fl4->flowi4_mark = skb->mark;
	fl4->flowi4_oif = reverse ? skb->skb_iif : oif;

	if (!ip_is_fragment(iph)) {
		// Pulling may move the data: every read goes through a fresh pointer.
#define XFRM4_PULL(n) xfrm4_nh_pull(skb, ihl + (n))
		if (xfrm4_has_ports(iph->protocol)) {
			if (XFRM4_PULL(4)) {
				__be16 *ports;

				xprth = skb_network_header(skb) + ihl;
				ports = (__be16 *)xprth;
				fl4->fl4_sport = ports[!!reverse];
				fl4->fl4_dport = ports[!reverse];
			}
		} else {
			switch (iph->protocol) {
			case IPPROTO_ICMP:
				if (XFRM4_PULL(2)) {
					u8 *icmp;

					xprth = skb_network_header(skb) + ihl;
					icmp = xprth;
					fl4->fl4_icmp_type = icmp[0];
					fl4->fl4_icmp_code = icmp[1];
				}
				break;
			case IPPROTO_ESP:
				if (XFRM4_PULL(4)) {
					__be32 *ehdr;

					xprth = skb_network_header(skb) + ihl;
					ehdr = (__be32 *)xprth;
					fl4->fl4_ipsec_spi = ehdr[0];
				}
				break;
			case IPPROTO_AH:
				if (XFRM4_PULL(8)) {
					__be32 *ah_hdr;

					xprth = skb_network_header(skb) + ihl;
					ah_hdr = (__be32 *)xprth;
					fl4->fl4_ipsec_spi = ah_hdr[1];
				}
				break;
			case IPPROTO_COMP:
				if (XFRM4_PULL(4)) {
					__be16 *ipcomp_hdr;

					xprth = skb_network_header(skb) + ihl;
					ipcomp_hdr = (__be16 *)xprth;
					fl4->fl4_ipsec_spi = htonl(ntohs(ipcomp_hdr[1]));
				}
				break;
			case IPPROTO_GRE:
				if (XFRM4_PULL(12)) {
					__be16 *greflags;
					__be32 *gre_hdr;

					xprth = skb_network_header(skb) + ihl;
					greflags = (__be16 *)xprth;
					gre_hdr = (__be32 *)xprth;
					if (greflags[0] & htons(XFRM4_GRE_KEY)) {
						if (greflags[0] & htons(XFRM4_GRE_CSUM))
							gre_hdr++;
						fl4->fl4_gre_key = gre_hdr[1];
					}
				}
				break;
			default:
				fl4->fl4_ipsec_spi = 0;
				break;
			}
		}
#undef XFRM4_PULL
	}
	iph = ip_hdr(skb);
	fl4->flowi4_proto = iph->protocol;
	fl4->daddr = reverse ? iph->saddr : iph->daddr;
	fl4->saddr = reverse ? iph->daddr : iph->saddr;
	fl4->flowi4_tos = iph->tos;
}

// ---- bundle routing-cache operations ----

static int xfrm4_garbage_collect(struct dst_ops *ops)
{
	struct net *net = container_of(ops, struct net, xfrm.xfrm4_dst_ops);

	xfrm4_run_gc(net);
	return (dst_entries_get_slow(ops) > (int)ops->gc_thresh * 2);
}

static void xfrm4_update_pmtu(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb, u32 mtu)
{
	struct xfrm_dst *xdst = (struct xfrm_dst *)dst;
	struct dst_entry *path = xdst->route;

	path->ops->update_pmtu(path, sk, skb, mtu);
}

static void xfrm4_redirect(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb)
{
	struct xfrm_dst *xdst = (struct xfrm_dst *)dst;
	struct dst_entry *path = xdst->route;

	path->ops->redirect(path, sk, skb);
}

static void xfrm4_dst_destroy(struct dst_entry *dst)
{
	struct xfrm_dst *xdst = (struct xfrm_dst *)dst;

	dst_destroy_metrics_generic(dst);
	xfrm_dst_destroy(xdst);
}

static void xfrm4_dst_ifdown(struct dst_entry *dst, struct net_device *dev, int unregister)
{
	if (!unregister)
		return;
	xfrm_dst_ifdown(dst, dev);
}

static struct dst_ops xfrm4_dst_ops = {
	.family = AF_INET,
	.gc_thresh = 32768,
	.gc = xfrm4_garbage_collect,
	.cow_metrics = dst_cow_metrics_generic,
	.destroy = xfrm4_dst_destroy,
	.ifdown = xfrm4_dst_ifdown,
	.update_pmtu = xfrm4_update_pmtu,
	.redirect = xfrm4_redirect,
	.local_out = __ip_local_out,
};

static struct xfrm_policy_afinfo xfrm4_policy_afinfo = {
	.family = AF_INET,
	.dst_ops = &xfrm4_dst_ops,
	.dst_lookup = xfrm4_dst_lookup,
	.get_saddr = xfrm4_get_saddr,
	.decode_session = _decode_session4,
	.get_tos = xfrm4_get_tos,
	.init_path = xfrm4_init_path,
	.fill_dst = xfrm4_fill_dst,
	.blackhole_route = ipv4_blackhole_route,
};

// The engine fills in the default collector at registration.
static void xfrm4_run_gc(struct net *net)
{
	xfrm4_policy_afinfo.garbage_collect(net);
}

// ---- the namespace setting ----

static struct ctl_table xfrm4_policy_table[] = {
	{
		.procname = "xfrm4_gc_thresh",
		.data = &init_net.xfrm.xfrm4_dst_ops.gc_thresh,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{}
};

static int xfrm4_net_init(struct net *net)
{
	struct ctl_table *table;
	struct ctl_table_header *hdr;

	table = xfrm4_policy_table;
	if (!net_eq(net, &init_net)) {
		table = (struct ctl_table *)xfrm_table_dup(table, sizeof(xfrm4_policy_table));
		if (!table)
			goto err_alloc;
		table[0].data = &net->xfrm.xfrm4_dst_ops.gc_thresh;
	}

	hdr = register_net_sysctl(net, "net/ipv4", table);
	if (!hdr)
		goto err_reg;

	net->ipv4.xfrm4_hdr = hdr;
	return 0;

err_reg:
	if (!net_eq(net, &init_net))
		kfree(table);
err_alloc:
	return -ENOMEM;
}

static void xfrm4_net_exit(struct net *net)
{
	struct ctl_table *table;

	if (!net->ipv4.xfrm4_hdr)
		return;
	table = net->ipv4.xfrm4_hdr->ctl_table_arg;
	unregister_net_sysctl_table(net->ipv4.xfrm4_hdr);
	if (!net_eq(net, &init_net))
		kfree(table);
}

static struct pernet_operations xfrm4_net_ops = {
	.init = xfrm4_net_init,
	.exit = xfrm4_net_exit,
};

void __init xfrm4_init(void)
{
	dst_entries_init(&xfrm4_dst_ops);

	xfrm4_state_init();
	xfrm_policy_register_afinfo(&xfrm4_policy_afinfo);
	xfrm4_protocol_init();
	register_pernet_subsys(&xfrm4_net_ops);
}
