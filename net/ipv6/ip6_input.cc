// IPv6 receive and local delivery: the handler of the IPv6 packet type (ipv6_rcv), which
// validates the fixed header and the hop-by-hop header before anything else reads them, routes
// the packet and runs the route's input; local delivery, which walks the header chain through
// the next-header registry until an upper-layer protocol takes the packet; and multicast input.
//
// Everything here runs in the receive softirq (or with bottom halves off) under RCU; handler
// table, interface data and routes are read without locks. Every path hands the packet on or
// frees it exactly once, and a drop counts one discard-type counter in the namespace and on the
// interface.
#include <net/ipv6.h>
#include <net/xfrm_path.h>
#include <net/protocol.h>
#include <net/addrconf.h>
#include <net/ip6_route.h>
#include <net/rawv6.h>
#include <norvo/mroute6.h>
#include <net/dst.h>
#include <net/inet_common.h>
#include <norvo/icmpv6.h>
#include <norvo/netdevice.h>
#include <norvo/netfilter.h>
#include <norvo/if_packet.h>
#include <norvo/skbuff.h>
#include <norvo/string.h>
#include <norvo/export.h>
#include <norvo/errno.h>

// The namespace's inbound IPsec policies judge the packet and the transforms it went through.
static inline bool ip6_xfrm_policy_in_ok(struct sk_buff *skb)
{
	return xfrm6_policy_check(NULL, XFRM_POLICY_IN, skb);
}

// Drops the connection-tracking and bridge references a packet picked up on its way in.
static inline void ip6_nf_reset(struct sk_buff *skb)
{
	skb->nfct = nullptr;
	skb->nf_bridge = nullptr;
}

int ip6_rcv_finish(struct sock *, struct sk_buff *skb)
{
	if (sysctl_ip_early_demux && !skb_dst(skb) && !skb->sk) {
		const struct inet6_protocol *ipprot =
			rcu_dereference(inet6_protos[ipv6_hdr(skb)->nexthdr]);

		if (ipprot && ipprot->early_demux)
			ipprot->early_demux(skb);
	}
	if (!skb_dst(skb)) {
		ip6_route_input(skb);
		// The route lookup always attaches a route (an error route at worst); refuse
		// rather than follow nothing.
		if (unlikely(!skb_dst(skb))) {
			kfree_skb(skb);
			return NET_RX_DROP;
		}
	}
	return dst_input(skb);
}

int ipv6_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *, struct net_device *)
{
	const struct ipv6hdr *hdr;
	struct inet6_dev *idev;
	struct net *net = dev_net(skb->dev);
	u32 pkt_len;

	// Frames for another host that promiscuous mode let through are none of our business.
	if (skb->pkt_type == PACKET_OTHERHOST) {
		kfree_skb(skb);
		return NET_RX_DROP;
	}

	rcu_read_lock();
	idev = __in6_dev_get(skb->dev);
	IP6_UPD_PO_STATS_BH(net, idev, IPSTATS_MIB_INPKTS, skb->len);

	skb = skb_share_check(skb, GFP_ATOMIC);
	if (!skb || !idev || idev->cnf.disable_ipv6) {
		IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INDISCARDS);
		goto drop;
	}

	memset(IP6CB(skb), 0, sizeof(struct inet6_skb_parm));
	// A looped-back packet already carries its route: it arrived on that route's device.
	IP6CB(skb)->iif = skb_dst(skb) ? skb_dst(skb)->dev->ifindex : dev->ifindex;

	if (!pskb_may_pull(skb, sizeof(*hdr)))
		goto err;
	hdr = ipv6_hdr(skb);
	if (hdr->version != 6)
		goto err;

	// The four ECN counters are consecutive, indexed by the traffic class's ECN bits.
	{
		unsigned int segs = skb_shinfo(skb)->gso_segs;

		IP6_ADD_STATS_BH(net, idev, IPSTATS_MIB_NOECTPKTS + (ipv6_get_dsfield(hdr) & 3),
				 segs ? segs : 1);
	}

	// Loopback and interface-local addresses never come from a wire.
	if (!(dev->flags & IFF_LOOPBACK) && ipv6_addr_loopback(&hdr->daddr))
		goto err;
	if (!(skb->pkt_type == PACKET_LOOPBACK || (dev->flags & IFF_LOOPBACK)) &&
	    ipv6_addr_is_multicast(&hdr->daddr) && IPV6_ADDR_MC_SCOPE(&hdr->daddr) == 1)
		goto err;
	// Multicast scope 0 is reserved, on any device.
	if (ipv6_addr_is_multicast(&hdr->daddr) && IPV6_ADDR_MC_SCOPE(&hdr->daddr) == 0)
		goto err;
	if (ipv6_addr_is_multicast(&hdr->saddr))
		goto err;

	skb->transport_header = skb->network_header + sizeof(*hdr);
	IP6CB(skb)->nhoff = offsetof(struct ipv6hdr, nexthdr);

	pkt_len = ntohs(hdr->payload_len);

	// A zero payload length with a hop-by-hop header is a jumbogram: its option gives the length.
	if (pkt_len || hdr->nexthdr != NEXTHDR_HOP) {
		if (pkt_len + sizeof(struct ipv6hdr) > skb->len) {
			IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INTRUNCATEDPKTS);
			goto drop;
		}
		if (pkt_len + sizeof(struct ipv6hdr) < skb->len) {
			if (skb->ip_summed == CHECKSUM_COMPLETE)
				skb->ip_summed = CHECKSUM_NONE;
			if (__pskb_trim(skb, pkt_len + sizeof(struct ipv6hdr))) {
				IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INHDRERRORS);
				goto drop;
			}
		}
		hdr = ipv6_hdr(skb);
	}

	if (hdr->nexthdr == NEXTHDR_HOP) {
		if (ipv6_parse_hopopts(skb) < 0) {
			IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INHDRERRORS);
			rcu_read_unlock();
			return NET_RX_DROP;
		}
		// Without a valid jumbo option a zero payload length leaves the packet's length
		// unchecked: a validated jumbogram is longer than any ordinary packet, so anything
		// shorter had no such option.
		if (!pkt_len && skb->len <= IPV6_MAXPLEN + sizeof(struct ipv6hdr))
			goto err;
	}

	rcu_read_unlock();

	skb_orphan(skb);
	return NF_HOOK(NFPROTO_IPV6, NF_INET_PRE_ROUTING, nullptr, skb, dev, nullptr,
		       ip6_rcv_finish);
err:
	IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INHDRERRORS);
drop:
	rcu_read_unlock();
	kfree_skb(skb);
	return NET_RX_DROP;
}

// An MLD message (listener query, report or done, or a version 2 report) at the transport mark.
static bool ipv6_is_mld(struct sk_buff *skb, int nexthdr)
{
	struct icmp6hdr _hdr;
	const struct icmp6hdr *hp;

	if (nexthdr != NEXTHDR_ICMP)
		return false;
	hp = (const struct icmp6hdr *)skb_header_pointer(skb, skb_transport_offset(skb), sizeof(_hdr),
							&_hdr);
	if (!hp)
		return false;
	switch (hp->icmp6_type) {
	case ICMPV6_MGM_QUERY:
	case ICMPV6_MGM_REPORT:
	case ICMPV6_MGM_REDUCTION:
	case ICMPV6_MLD2_REPORT:
		return true;
	default:
		return false;
	}
}

int ip6_input_finish(struct sock *, struct sk_buff *skb)
{
	struct net *net = dev_net(skb_dst(skb)->dev);
	const struct inet6_protocol *ipprot;
	struct inet6_dev *idev;
	unsigned int nhoff;
	int nexthdr;
	bool raw;

	rcu_read_lock();
resubmit:
	idev = ip6_dst_idev(skb_dst(skb));
	if (!pskb_pull(skb, (unsigned int)skb_transport_offset(skb)))
		goto discard;
	nhoff = IP6CB(skb)->nhoff;
	nexthdr = skb_network_header(skb)[nhoff];

	raw = raw6_local_deliver(skb, nexthdr) != 0;

	ipprot = rcu_dereference(inet6_protos[nexthdr]);
	if (ipprot) {
		int ret;

		if (ipprot->flags & INET6_PROTO_FINAL) {
			const struct ipv6hdr *hdr;

			ip6_nf_reset(skb);
			skb_postpull_rcsum(skb, skb_network_header(skb),
					   (unsigned int)(skb_transport_header(skb) -
							  skb_network_header(skb)));
			hdr = ipv6_hdr(skb);
			if (ipv6_addr_is_multicast(&hdr->daddr) &&
			    !ipv6_chk_mcast_addr(skb->dev, &hdr->daddr, &hdr->saddr) &&
			    !ipv6_is_mld(skb, nexthdr))
				goto discard;
		}
		if (!(ipprot->flags & INET6_PROTO_NOPOLICY) && !ip6_xfrm_policy_in_ok(skb))
			goto discard;

		ret = ipprot->handler(skb);
		if (ret > 0)
			goto resubmit; // the handler moved the transport mark and nhoff
		if (ret == 0)
			IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INDELIVERS);
	} else if (!raw) {
		if (ip6_xfrm_policy_in_ok(skb)) {
			IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INUNKNOWNPROTOS);
			icmpv6_send(skb, ICMPV6_PARAMPROB, ICMPV6_UNK_NEXTHDR, nhoff);
		}
		kfree_skb(skb);
	} else {
		IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INDELIVERS);
		consume_skb(skb);
	}
	rcu_read_unlock();
	return 0;

discard:
	IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INDISCARDS);
	rcu_read_unlock();
	kfree_skb(skb);
	return 0;
}

int ip6_input(struct sk_buff *skb)
{
	return NF_HOOK(NFPROTO_IPV6, NF_INET_LOCAL_IN, nullptr, skb, skb->dev, nullptr,
		       ip6_input_finish);
}
EXPORT_SYMBOL_GPL(ip6_input);

int ip6_mc_input(struct sk_buff *skb)
{
	const struct ipv6hdr *hdr;
	struct net *net = dev_net(skb_dst(skb)->dev);
	bool deliver;

	IP6_UPD_PO_STATS_BH(net, ip6_dst_idev(skb_dst(skb)), IPSTATS_MIB_INMCASTPKTS, skb->len);

	hdr = ipv6_hdr(skb);
	deliver = ipv6_chk_mcast_addr(skb->dev, &hdr->daddr, nullptr);

	if (net->ipv6.devconf_all && net->ipv6.devconf_all->mc_forwarding &&
	    !(ipv6_addr_type(&hdr->daddr) & (IPV6_ADDR_LOOPBACK | IPV6_ADDR_LINKLOCAL)) &&
	    !(IP6CB(skb)->flags & IP6SKB_FORWARDED)) {
		struct inet6_skb_parm *opt = IP6CB(skb);

		// A router-alert MLD message is for the multicast router as well as for us;
		// anything else with router alert 0 is neither.
		if ((opt->flags & IP6SKB_ROUTERALERT) && opt->ra == htons(IPV6_OPT_ROUTERALERT_MLD)) {
			u8 nexthdr = hdr->nexthdr;
			__be16 frag_off;
			int offset;

			deliver = false;
			if (!ipv6_ext_hdr(nexthdr))
				goto out;
			offset = ipv6_skip_exthdr(skb, sizeof(*hdr), &nexthdr, &frag_off);
			if (offset < 0)
				goto out;
			if (nexthdr != NEXTHDR_ICMP)
				goto out;
			if (!pskb_may_pull(skb, (unsigned int)(skb_network_offset(skb) + offset + 8)))
				goto out;
			switch (((const struct icmp6hdr *)(skb_network_header(skb) + offset))->icmp6_type) {
			case ICMPV6_MGM_QUERY:
			case ICMPV6_MGM_REPORT:
			case ICMPV6_MGM_REDUCTION:
			case ICMPV6_MLD2_REPORT:
				deliver = true;
				break;
			default:
				goto out;
			}
		}
		// Forwarding gets a copy of what is also delivered here, else the packet itself.
		if (deliver) {
			struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC);

			if (skb2)
				ip6_mr_input(skb2);
		} else {
			ip6_mr_input(skb);
			return 0;
		}
	}

	if (deliver) {
		ip6_input(skb);
		return 0;
	}
out:
	kfree_skb(skb);
	return 0;
}
