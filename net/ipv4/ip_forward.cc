// IPv4 forwarding: the input function of routes that lead through this host. It decides whether
// a packet may go on (link-level address, TTL, strict source route, path MTU with DF), gives
// router-alert listeners their chance, rewrites the TTL and asks for a redirect when the sender
// has a better first hop, then passes the packet through the forward hook to its route's output.
//
// Runs in the receive softirq under RCU on a packet the caller owns; no lock of its own. The
// header it writes was made private here first (the buffer may share its data with a clone).
#include <net/ip.h>
#include <net/xfrm_path.h>
#include <net/icmp.h>
#include <net/route.h>
#include <net/dst.h>
#include <norvo/netdevice.h>
#include <norvo/netfilter.h>
#include <norvo/if_packet.h>
#include <norvo/export.h>

// Packet priority by the TOS byte's four type-of-service bits.
const __u8 ip_tos2prio[16] = {
	0, 0, 0, 0, // normal service: best effort
	2, 2, 2, 2, // high throughput: bulk
	6, 6, 6, 6, // low delay: interactive
	4, 4, 4, 4, // both: interactive bulk
};
EXPORT_SYMBOL(ip_tos2prio);

// The namespace's forward policies judge the packet before anything else is done with it.
static inline bool ip_xfrm_forward_ok(struct sk_buff *skb)
{
	return xfrm4_policy_check(NULL, XFRM_POLICY_FWD, skb);
}

static bool ip_exceeds_mtu(const struct sk_buff *skb, unsigned int mtu)
{
	if (skb->len <= mtu)
		return false;
	// A large-send packet is cut into segments that must each fit.
	if (skb_shinfo(skb)->gso_size &&
	    (unsigned int)(skb_transport_header(skb) - skb_network_header(skb)) +
		    skb_gso_transport_seglen(skb) <=
			mtu)
		return false;
	return true;
}

int ip_forward_finish(struct sock *sk, struct sk_buff *skb)
{
	struct ip_options *opt = &(IPCB(skb)->opt);
	struct net *net = dev_net(skb_dst(skb)->dev);

	IP_INC_STATS_BH(net, IPSTATS_MIB_OUTFORWDATAGRAMS);
	IP_ADD_STATS_BH(net, IPSTATS_MIB_OUTOCTETS, skb->len);

	if (unlikely(opt->optlen))
		ip_forward_options(skb);

	skb->sender_cpu = 0;
	return dst_output_sk(sk, skb);
}

int ip_forward(struct sk_buff *skb)
{
	struct ip_options *opt = &(IPCB(skb)->opt);
	struct rtable *rt;
	struct iphdr *iph;
	u32 mtu;

	if (skb->pkt_type != PACKET_HOST)
		goto drop;

	if (unlikely(skb->sk))
		goto drop;

	// Receive offload merged segments whose headers we can no longer reproduce.
	if (skb_is_nonlinear(skb) && skb_shinfo(skb)->gso_size && !skb_shinfo(skb)->gso_type) {
		__skb_warn_lro_forwarding(skb);
		goto drop;
	}

	if (!ip_xfrm_forward_ok(skb))
		goto drop;

	if (opt->router_alert && ip_call_ra_chain(skb))
		return NET_RX_SUCCESS;

	// The header changes on the way out: a complete sum of the received bytes would lie.
	if (skb->ip_summed == CHECKSUM_COMPLETE)
		skb->ip_summed = CHECKSUM_NONE;

	if (ip_hdr(skb)->ttl <= 1)
		goto too_many_hops;

	// An outbound policy may send the packet through its transforms by a route of its own.
	if (!xfrm4_route_forward(skb))
		goto drop;

	rt = skb_rtable(skb);

	if (opt->is_strictroute && rt->rt_uses_gateway)
		goto sr_failed;

	IPCB(skb)->flags |= IPCB_FORWARDED;
	if (dev_net(rt->dst.dev)->ipv4.sysctl_ip_fwd_use_pmtu ||
	    dst_metric_locked(&rt->dst, RTAX_MTU))
		mtu = dst_mtu(&rt->dst);
	else
		mtu = min(rt->dst.dev->mtu, 0xFFFFu);

	if ((ip_hdr(skb)->frag_off & htons(IP_DF)) && !skb->ignore_df && ip_exceeds_mtu(skb, mtu)) {
		IP_INC_STATS(dev_net(rt->dst.dev), IPSTATS_MIB_FRAGFAILS);
		icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl(mtu));
		goto drop;
	}

	if (skb_cow(skb, ll_reserved_space(rt->dst.dev) + rt->dst.header_len))
		goto drop;
	iph = ip_hdr(skb);

	ip_decrease_ttl(iph);

	// A redirect would tell the sender to skip us; a source-routed or transformed packet
	// chose its path on purpose.
	if ((IPCB(skb)->flags & IPCB_DO_REDIRECT) && !opt->srr && !skb->sp)
		ip_rt_send_redirect(skb);

	skb->priority = ip_tos2prio[(iph->tos & 0x1E) >> 1];

	return NF_HOOK(NFPROTO_IPV4, NF_INET_FORWARD, nullptr, skb, skb->dev, rt->dst.dev,
		       ip_forward_finish);

sr_failed:
	icmp_send(skb, ICMP_DEST_UNREACH, ICMP_SR_FAILED, 0);
	goto drop;

too_many_hops:
	IP_INC_STATS_BH(dev_net(skb_dst(skb)->dev), IPSTATS_MIB_INHDRERRORS);
	icmp_send(skb, ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, 0);
drop:
	kfree_skb(skb);
	return NET_RX_DROP;
}
