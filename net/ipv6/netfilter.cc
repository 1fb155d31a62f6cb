// IPv6's helpers for the packet-filter core: transport checksums of IPv6 packets, output route
// lookups, the route key of a packet queued at the local-output point, re-routing a locally
// generated packet whose addresses or mark a hook changed, and the address check offered to
// filter modules.
//
// Everything runs in the caller's context and takes no lock: routes come from the route lookup
// under RCU; nf_ipv6_ops is published with a single store and read under RCU.
#include <net/netfilter_ipv6.h>
#include <net/xfrm_path.h>
#include <net/ipv6.h>
#include <net/ip6_route.h>
#include <net/addrconf.h>
#include <net/dst.h>
#include <net/sock.h>
#include <norvo/netdevice.h>
#include <norvo/skbuff.h>
#include <norvo/checksum.h>
#include <norvo/printk.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <norvo/init.h>

int ip6_route_me_harder(struct sk_buff *skb)
{
	struct net *net = dev_net(skb_dst(skb)->dev);
	const struct ipv6hdr *iph = ipv6_hdr(skb);
	unsigned int hh_len;
	struct dst_entry *dst;
	struct flowi6 fl6;
	int err;

	memset(&fl6, 0, sizeof(fl6));
	fl6.flowi6_oif = skb->sk ? skb->sk->sk_bound_dev_if : 0;
	fl6.flowi6_mark = skb->mark;
	fl6.daddr = iph->daddr;
	fl6.saddr = iph->saddr;

	dst = ip6_route_output(net, skb->sk, &fl6);
	err = dst->error;
	if (err) {
		IP6_INC_STATS(net, ip6_dst_idev(dst), IPSTATS_MIB_OUTNOROUTES);
		pr_debug("ip6_route_me_harder: No more route\n");
		dst_release(dst);
		return err;
	}

	skb_dst_drop(skb);
	skb_dst_set(skb, dst);

	// A packet not yet transformed may now match an outbound policy.
	if (!(IP6CB(skb)->flags & IP6SKB_XFRM_TRANSFORMED) &&
	    xfrm_decode_session(skb, flowi6_to_flowi(&fl6), AF_INET6) == 0) {
		skb_dst_set(skb, NULL);
		dst = xfrm_lookup(net, dst, flowi6_to_flowi(&fl6), skb->sk, 0);
		if (IS_ERR(dst))
			return (int)PTR_ERR(dst);
		skb_dst_set(skb, dst);
	}

	// The new device may need more room in front of the packet.
	hh_len = skb_dst(skb)->dev->hard_header_len;
	if (skb_headroom(skb) < hh_len &&
	    pskb_expand_head(skb, (int)ALIGN(hh_len - skb_headroom(skb), 16), 0, GFP_ATOMIC))
		return -ENOMEM;
	return 0;
}
EXPORT_SYMBOL(ip6_route_me_harder);

int nf_ip6_saveroute(const struct sk_buff *skb, struct nf_queue_entry *entry)
{
	struct ip6_rt_info *rt_info = (struct ip6_rt_info *)nf_queue_entry_reroute(entry);

	if (entry->state.hook == NF_INET_LOCAL_OUT) {
		const struct ipv6hdr *iph = ipv6_hdr(skb);

		rt_info->daddr = iph->daddr;
		rt_info->saddr = iph->saddr;
		rt_info->mark = skb->mark;
	}
	return 0;
}

int nf_ip6_reroute(struct sk_buff *skb, const struct nf_queue_entry *entry)
{
	const struct ip6_rt_info *rt_info =
		(const struct ip6_rt_info *)nf_queue_entry_reroute(entry);

	if (entry->state.hook == NF_INET_LOCAL_OUT) {
		const struct ipv6hdr *iph = ipv6_hdr(skb);

		if (!ipv6_addr_equal(&iph->daddr, &rt_info->daddr) ||
		    !ipv6_addr_equal(&iph->saddr, &rt_info->saddr) || skb->mark != rt_info->mark)
			return ip6_route_me_harder(skb);
	}
	return 0;
}

int nf_ip6_route(struct net *net, struct dst_entry **dst, struct flowi *fl, bool strict)
{
	int err;

	// A strict lookup must leave through the flow's own interface, as a bound socket's would.
	if (strict)
		*dst = ip6_route_lookup(net, &fl->u.ip6, LOOKUP6_F_IFACE);
	else
		*dst = ip6_route_output(net, nullptr, &fl->u.ip6);
	err = (*dst)->error;
	if (err) {
		dst_release(*dst);
		*dst = nullptr;
	}
	return err;
}

// The header bytes before dataoff, subtracted from a device sum that covers them.
static __wsum nf_ip6_header_sum(const struct sk_buff *skb, unsigned int dataoff)
{
	return skb_checksum(skb, 0, (int)dataoff, 0);
}

static __wsum nf_ip6_pseudo(const struct sk_buff *skb, unsigned int dataoff, u8 protocol)
{
	const struct ipv6hdr *ip6h = ipv6_hdr(skb);

	return (__wsum)(u16)~csum_ipv6_magic(&ip6h->saddr, &ip6h->daddr, skb->len - dataoff,
					      protocol, 0);
}

__sum16 nf_ip6_checksum(struct sk_buff *skb, unsigned int hook, unsigned int dataoff, u8 protocol)
{
	const struct ipv6hdr *ip6h = ipv6_hdr(skb);
	__sum16 csum = 0;

	switch (skb->ip_summed) {
	case CHECKSUM_COMPLETE:
		// Only on the way in does the device's sum still match the packet.
		if (hook != NF_INET_PRE_ROUTING && hook != NF_INET_LOCAL_IN)
			break;
		if (!csum_ipv6_magic(&ip6h->saddr, &ip6h->daddr, skb->len - dataoff, protocol,
				     csum_sub(skb->csum, nf_ip6_header_sum(skb, dataoff)))) {
			skb->ip_summed = CHECKSUM_UNNECESSARY;
			break;
		}
		// The device's sum does not add up: sum it ourselves.
		[[fallthrough]];
	case CHECKSUM_NONE:
		skb->csum = csum_sub(nf_ip6_pseudo(skb, dataoff, protocol),
				     nf_ip6_header_sum(skb, dataoff));
		csum = __skb_checksum_complete(skb);
	}
	return csum;
}
EXPORT_SYMBOL(nf_ip6_checksum);

__sum16 nf_ip6_checksum_partial(struct sk_buff *skb, unsigned int hook, unsigned int dataoff,
				unsigned int len, u8 protocol)
{
	switch (skb->ip_summed) {
	case CHECKSUM_COMPLETE:
		if (len == skb->len - dataoff)
			return nf_ip6_checksum(skb, hook, dataoff, protocol);
		[[fallthrough]];
	case CHECKSUM_NONE:
		// The pseudo-header counts the whole transport length even where the checksum
		// covers less of it.
		skb->csum = csum_sub(nf_ip6_pseudo(skb, dataoff, protocol),
				     nf_ip6_header_sum(skb, dataoff));
		skb->ip_summed = CHECKSUM_NONE;
		return __skb_checksum_complete_head(skb, (int)(dataoff + len));
	}
	return 0;
}
EXPORT_SYMBOL_GPL(nf_ip6_checksum_partial);

static const struct nf_ipv6_ops ipv6ops = {
	.chk_addr = ipv6_chk_addr,
};

const struct nf_ipv6_ops *nf_ipv6_ops;
EXPORT_SYMBOL_GPL(nf_ipv6_ops);

static const struct nf_afinfo nf_ip6_afinfo = {
	.family = AF_INET6,
	.checksum = nf_ip6_checksum,
	.checksum_partial = nf_ip6_checksum_partial,
	.route = nf_ip6_route,
	.saveroute = nf_ip6_saveroute,
	.reroute = nf_ip6_reroute,
	.route_key_size = sizeof(struct ip6_rt_info),
};

int __init ipv6_netfilter_init(void)
{
	WRITE_ONCE(nf_ipv6_ops, &ipv6ops);
	return nf_register_afinfo(&nf_ip6_afinfo);
}

void ipv6_netfilter_fini(void)
{
	WRITE_ONCE(nf_ipv6_ops, (const struct nf_ipv6_ops *)nullptr);
	nf_unregister_afinfo(&nf_ip6_afinfo);
}
