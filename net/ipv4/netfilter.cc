// IPv4's helpers for the packet-filter core: transport checksums of IPv4 packets, output route
// lookups, the route key of a packet queued at the local-output point, and re-routing a locally
// generated packet whose addresses, TOS or mark a hook changed.
//
// Everything runs in the caller's context (softirq on receive and forwarding, process or softirq
// on output) and takes no lock: routes come from the namespace FIB lookup under RCU.
#include <norvo/netdevice.h>
#include <norvo/skbuff.h>
#include <norvo/ip.h>
#include <norvo/socket.h>
#include <norvo/init.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <norvo/rcupdate.h>
#include <net/ip.h>
#include <net/xfrm_path.h>
#include <net/ip_fib.h>
#include <net/route.h>
#include <net/dst.h>
#include <net/flow.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/netfilter_ipv4.h>

// ---- Re-routing ----

int ip_route_me_harder(struct sk_buff *skb, unsigned int addr_type)
{
	struct net *net = dev_net(skb_dst(skb)->dev);
	const struct iphdr *iph = ip_hdr(skb);
	struct flowi4 fl4 = {};
	__be32 saddr = iph->saddr;
	unsigned int hh_len;
	struct rtable *rt;
	u8 flags = 0;

	if (skb->sk && (inet_sk(skb->sk)->transparent || inet_sk(skb->sk)->hdrincl))
		flags |= FLOWI_FLAG_ANYSRC;
	if (addr_type == RTN_UNSPEC)
		addr_type = inet_addr_type(net, saddr);
	// A source this host owns, or one a hook deliberately put there for a unicast flow, is
	// kept; anything else (a foreign broadcast or multicast source) is left to routing.
	if (addr_type == RTN_LOCAL || addr_type == RTN_UNICAST)
		flags |= FLOWI_FLAG_ANYSRC;
	else
		saddr = 0;

	fl4.daddr = iph->daddr;
	fl4.saddr = saddr;
	fl4.flowi4_tos = iph->tos & 0x1E;
	fl4.flowi4_oif = skb->sk ? skb->sk->sk_bound_dev_if : 0;
	fl4.flowi4_mark = skb->mark;
	fl4.flowi4_flags = flags;
	rt = ip_route_output_key(net, &fl4);
	if (IS_ERR(rt))
		return PTR_ERR(rt);

	skb_dst_drop(skb);
	skb_dst_set(skb, &rt->dst);
	if (skb_dst(skb)->error)
		return skb_dst(skb)->error;

	// A packet not yet transformed may now match an outbound policy.
	if (!(IPCB(skb)->flags & IPSKB_XFRM_TRANSFORMED)) {
		struct flowi fl;
		struct dst_entry *dst;

		if (xfrm_decode_session(skb, &fl, AF_INET) == 0) {
			dst = skb_dst(skb);
			skb_dst_set(skb, NULL);
			dst = xfrm_lookup(net, dst, &fl, skb->sk, 0);
			if (IS_ERR(dst))
				return (int)PTR_ERR(dst);
			skb_dst_set(skb, dst);
		}
	}

	// The new device may need more room in front of the packet.
	hh_len = skb_dst(skb)->dev->hard_header_len;
	if (skb_headroom(skb) < hh_len &&
	    pskb_expand_head(skb, (int)ALIGN(hh_len - skb_headroom(skb), 16), 0, GFP_ATOMIC))
		return -ENOMEM;
	return 0;
}
EXPORT_SYMBOL(ip_route_me_harder);

int nf_ip_saveroute(const struct sk_buff *skb, struct nf_queue_entry *entry)
{
	struct ip_rt_info *rt_info = (struct ip_rt_info *)nf_queue_entry_reroute(entry);

	if (entry->state.hook == NF_INET_LOCAL_OUT) {
		const struct iphdr *iph = ip_hdr(skb);

		rt_info->tos = iph->tos;
		rt_info->daddr = iph->daddr;
		rt_info->saddr = iph->saddr;
		rt_info->mark = skb->mark;
	}
	return 0;
}

int nf_ip_reroute(struct sk_buff *skb, const struct nf_queue_entry *entry)
{
	const struct ip_rt_info *rt_info = (const struct ip_rt_info *)nf_queue_entry_reroute(entry);

	if (entry->state.hook == NF_INET_LOCAL_OUT) {
		const struct iphdr *iph = ip_hdr(skb);

		if (!(iph->tos == rt_info->tos && skb->mark == rt_info->mark &&
		      iph->daddr == rt_info->daddr && iph->saddr == rt_info->saddr))
			return ip_route_me_harder(skb, RTN_UNSPEC);
	}
	return 0;
}

int nf_ip_route(struct net *net, struct dst_entry **dst, struct flowi *fl, bool strict)
{
	struct rtable *rt = ip_route_output_key(net, &fl->u.ip4);

	(void)strict;
	if (IS_ERR(rt))
		return PTR_ERR(rt);
	*dst = &rt->dst;
	return 0;
}

// ---- Checksums ----

__sum16 nf_ip_checksum(struct sk_buff *skb, unsigned int hook, unsigned int dataoff, u8 protocol)
{
	const struct iphdr *iph = ip_hdr(skb);
	__sum16 csum = 0;

	switch (skb->ip_summed) {
	case CHECKSUM_COMPLETE:
		// Only on the way in does the device's sum still match the packet.
		if (hook != NF_INET_PRE_ROUTING && hook != NF_INET_LOCAL_IN)
			break;
		if ((protocol == 0 && !csum_fold(skb->csum)) ||
		    !csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len - dataoff, protocol,
				       skb->csum)) {
			skb->ip_summed = CHECKSUM_UNNECESSARY;
			break;
		}
		// The device's sum does not add up: sum it ourselves.
		[[fallthrough]];
	case CHECKSUM_NONE:
		if (protocol == 0)
			skb->csum = 0;
		else
			skb->csum = csum_tcpudp_nofold(iph->saddr, iph->daddr, skb->len - dataoff,
						       protocol, 0);
		csum = __skb_checksum_complete(skb);
	}
	return csum;
}
EXPORT_SYMBOL(nf_ip_checksum);

__sum16 nf_ip_checksum_partial(struct sk_buff *skb, unsigned int hook, unsigned int dataoff,
			       unsigned int len, u8 protocol)
{
	const struct iphdr *iph = ip_hdr(skb);

	switch (skb->ip_summed) {
	case CHECKSUM_COMPLETE:
		if (len == skb->len - dataoff)
			return nf_ip_checksum(skb, hook, dataoff, protocol);
		[[fallthrough]];
	case CHECKSUM_NONE:
		// The pseudo-header counts the whole transport length even where the checksum
		// covers less of it.
		skb->csum = csum_tcpudp_nofold(iph->saddr, iph->daddr, skb->len - dataoff, protocol,
					       0);
		skb->ip_summed = CHECKSUM_NONE;
		return __skb_checksum_complete_head(skb, (int)(dataoff + len));
	}
	return 0;
}
EXPORT_SYMBOL(nf_ip_checksum_partial);

static const struct nf_afinfo nf_ip_afinfo = {
	.family = AF_INET,
	.checksum = nf_ip_checksum,
	.checksum_partial = nf_ip_checksum_partial,
	.route = nf_ip_route,
	.saveroute = nf_ip_saveroute,
	.reroute = nf_ip_reroute,
	.route_key_size = sizeof(struct ip_rt_info),
};

static int __init ipv4_netfilter_init(void)
{
	return nf_register_afinfo(&nf_ip_afinfo);
}
subsys_initcall(ipv4_netfilter_init);
