// IPv6 transmit: the header builder of connection-oriented senders (ip6_xmit), the output
// function of IPv6 routes with its multicast loop-back and neighbour hand-off, forwarding of
// packets that are not for this host, the output route lookups every sender uses, and the small
// shared helpers of the output side (hop limit of a route, local-out of a built packet, the
// place of a fragment header, fragment identifications).
//
// Output paths run in process context (sends) or softirq context (forwarding, timers); the
// neighbour lookup runs under RCU with bottom halves off. A drop counts one discard-type counter
// (plus FRAGFAILS where a size refused it) and frees the packet once. ip6_ra_chain is read
// under ip6_ra_lock.
#include <net/ipv6.h>
#include <net/xfrm_path.h>
#include <norvo/mroute6.h>
#include <net/protocol.h>
#include <net/addrconf.h>
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <net/ndisc.h>
#include <net/rawv6.h>
#include <net/neighbour.h>
#include <net/inetpeer.h>
#include <net/ip_ident.h>
#include <net/dst.h>
#include <net/sock.h>
#include <norvo/icmpv6.h>
#include <norvo/netdevice.h>
#include <norvo/netfilter.h>
#include <norvo/if_ether.h>
#include <norvo/if_packet.h>
#include <norvo/flow_dissector.h>
#include <norvo/skbuff.h>
#include <norvo/jhash.h>
#include <norvo/net.h>
#include <norvo/string.h>
#include <norvo/export.h>
#include <norvo/errno.h>
#include <norvo/err.h>

static bool ip6_skb_is_gso(const struct sk_buff *skb)
{
	return skb_shinfo(skb)->gso_size != 0;
}

static struct inet6_dev *ip6_out_idev(const struct sk_buff *skb)
{
	return ip6_dst_idev(skb_dst(skb));
}

// ---- route helpers ----------------------------------------------------------------------------

int ip6_dst_hoplimit(struct dst_entry *dst)
{
	int hoplimit = (int)dst_metric_raw(dst, RTAX_HOPLIMIT);

	if (hoplimit == 0) {
		struct net_device *dev = dst->dev;
		struct inet6_dev *idev;

		rcu_read_lock();
		idev = __in6_dev_get(dev);
		if (idev)
			hoplimit = idev->cnf.hop_limit;
		else if (dev_net(dev)->ipv6.devconf_all)
			hoplimit = dev_net(dev)->ipv6.devconf_all->hop_limit;
		else
			hoplimit = IPV6_DEFAULT_HOPLIMIT;
		rcu_read_unlock();
	}
	return hoplimit;
}
EXPORT_SYMBOL(ip6_dst_hoplimit);

// ---- local out --------------------------------------------------------------------------------

int __ip6_local_out_sk(struct sock *sk, struct sk_buff *skb)
{
	int len = (int)skb->len - (int)sizeof(struct ipv6hdr);

	// A payload beyond 65535 bytes is a jumbogram: its length travels in an option.
	if (len > IPV6_MAXPLEN)
		len = 0;
	ipv6_hdr(skb)->payload_len = htons((u16)len);
	IP6CB(skb)->nhoff = offsetof(struct ipv6hdr, nexthdr);
	return nf_hook(NFPROTO_IPV6, NF_INET_LOCAL_OUT, sk, skb, nullptr, skb_dst(skb)->dev,
		       dst_output_sk);
}
EXPORT_SYMBOL_GPL(__ip6_local_out_sk);

int __ip6_local_out(struct sk_buff *skb)
{
	return __ip6_local_out_sk(skb->sk, skb);
}
EXPORT_SYMBOL_GPL(__ip6_local_out);

int ip6_local_out_sk(struct sock *sk, struct sk_buff *skb)
{
	int err = __ip6_local_out_sk(sk, skb);

	if (likely(err == 1))
		err = dst_output_sk(sk, skb);
	return err;
}
EXPORT_SYMBOL_GPL(ip6_local_out_sk);

int ip6_local_out(struct sk_buff *skb)
{
	return ip6_local_out_sk(skb->sk, skb);
}
EXPORT_SYMBOL_GPL(ip6_local_out);

// ---- neighbour hand-off -----------------------------------------------------------------------

int ip6_finish_output2(struct sock *sk, struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);
	struct net_device *dev = dst->dev;
	struct net *net = dev_net(dev);
	const struct in6_addr *nexthop;
	struct neighbour *neigh;
	int ret;

	skb->protocol = htons(ETH_P_IPV6);
	skb->dev = dev;

	if (ipv6_addr_is_multicast(&ipv6_hdr(skb)->daddr)) {
		struct inet6_dev *idev = ip6_out_idev(skb);

		// Local listeners get their copy through the loopback receive path, and so does a
		// multicast routing daemon, which hears this host's own traffic as any other.
		if (!(dev->flags & IFF_LOOPBACK) && sk_mc_loop(sk) &&
		    ((mroute6_socket(net, skb) && !(IP6CB(skb)->flags & IP6SKB_FORWARDED)) ||
		     ipv6_chk_mcast_addr(dev, &ipv6_hdr(skb)->daddr, &ipv6_hdr(skb)->saddr))) {
			struct sk_buff *newskb = skb_clone(skb, GFP_ATOMIC);

			if (newskb)
				NF_HOOK(NFPROTO_IPV6, NF_INET_POST_ROUTING, sk, newskb, nullptr,
					newskb->dev, dev_loopback_xmit);
			if (ipv6_hdr(skb)->hop_limit == 0) {
				IP6_INC_STATS(net, idev, IPSTATS_MIB_OUTDISCARDS);
				kfree_skb(skb);
				return 0;
			}
		}
		IP6_UPD_PO_STATS(net, idev, IPSTATS_MIB_OUTMCASTPKTS, skb->len);

		// Interface-local and reserved scopes never leave the host.
		if (IPV6_ADDR_MC_SCOPE(&ipv6_hdr(skb)->daddr) <= IPV6_ADDR_SCOPE_NODELOCAL &&
		    !(dev->flags & IFF_LOOPBACK)) {
			kfree_skb(skb);
			return 0;
		}
	}

	rcu_read_lock_bh();
	nexthop = rt6_nexthop((struct rt6_info *)dst, &ipv6_hdr(skb)->daddr);
	neigh = __neigh_lookup_noref(&nd_tbl, nexthop, dev);
	if (unlikely(!neigh))
		neigh = __neigh_create(&nd_tbl, nexthop, dev, false);
	if (!IS_ERR(neigh)) {
		if (unlikely(dst->pending_confirm)) {
			dst->pending_confirm = 0;
			neigh_confirm(neigh);
		}
		ret = neigh_output(neigh, skb);
		rcu_read_unlock_bh();
		return ret;
	}
	rcu_read_unlock_bh();

	IP6_INC_STATS(net, ip6_out_idev(skb), IPSTATS_MIB_OUTNOROUTES);
	kfree_skb(skb);
	return -EINVAL;
}
EXPORT_SYMBOL_GPL(ip6_finish_output2);

int ip6_finish_output(struct sock *sk, struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);
	const struct ipv6_pinfo *np = skb->sk ? inet6_sk(skb->sk) : nullptr;
	unsigned int mtu;

	if (np && np->pmtudisc >= IP_PMTUDISC_PROBE)
		mtu = dst->dev->mtu;
	else
		mtu = dst_mtu(dst);

	if ((skb->len > mtu && !ip6_skb_is_gso(skb)) ||
	    (dst_metric_raw(dst, RTAX_FEATURES) & RTAX_FEATURE_ALLFRAG) ||
	    (IP6CB(skb)->frag_max_size && skb->len > IP6CB(skb)->frag_max_size)) {
		return ip6_fragment(sk, skb, ip6_finish_output2);
	}
	return ip6_finish_output2(sk, skb);
}

int ip6_output(struct sock *sk, struct sk_buff *skb)
{
	struct net_device *dev = skb_dst(skb)->dev;
	struct inet6_dev *idev = ip6_out_idev(skb);

	if (unlikely(idev && idev->cnf.disable_ipv6)) {
		IP6_INC_STATS(dev_net(dev), idev, IPSTATS_MIB_OUTDISCARDS);
		kfree_skb(skb);
		return 0;
	}
	// A packet a hook already re-routed has passed post-routing once.
	return NF_HOOK_COND(NFPROTO_IPV6, NF_INET_POST_ROUTING, sk, skb, nullptr, dev,
			    ip6_finish_output, !(IP6CB(skb)->flags & IP6SKB_REROUTED));
}

// ---- connection senders -----------------------------------------------------------------------

int ip6_xmit(const struct sock *sk, struct sk_buff *skb, struct flowi6 *fl6,
	     struct ipv6_txoptions *opt, int tclass)
{
	struct net *net = sock_net(sk);
	const struct ipv6_pinfo *np = inet6_sk(sk);
	struct in6_addr *first_hop = &fl6->daddr;
	struct dst_entry *dst = skb_dst(skb);
	struct ipv6hdr *hdr;
	u8 proto = fl6->flowi6_proto;
	int seg_len = (int)skb->len;
	int hlimit = -1;
	unsigned int mtu;

	if (opt) {
		unsigned int head_room = opt->opt_flen + opt->opt_nflen;

		seg_len += (int)head_room;
		head_room += sizeof(struct ipv6hdr) + ll_reserved_space(dst->dev);
		if (skb_headroom(skb) < head_room) {
			struct sk_buff *skb2 = skb_realloc_headroom(skb, head_room);

			if (!skb2) {
				IP6_INC_STATS(net, ip6_dst_idev(dst), IPSTATS_MIB_OUTDISCARDS);
				kfree_skb(skb);
				return -ENOBUFS;
			}
			consume_skb(skb);
			skb = skb2;
			skb_set_owner_w(skb, (struct sock *)sk);
		}
		if (opt->opt_flen)
			ipv6_push_frag_opts(skb, opt, &proto);
		if (opt->opt_nflen)
			ipv6_push_nfrag_opts(skb, opt, &proto, &first_hop);
	}

	skb_push(skb, sizeof(struct ipv6hdr));
	skb_reset_network_header(skb);
	hdr = ipv6_hdr(skb);

	if (np)
		hlimit = np->hop_limit;
	if (hlimit < 0)
		hlimit = ip6_dst_hoplimit(dst);

	ip6_flow_hdr(hdr, (unsigned int)tclass,
		     ip6_make_flowlabel(net, skb, fl6->flowlabel, np && np->autoflowlabel));
	hdr->payload_len = htons((u16)seg_len);
	hdr->nexthdr = proto;
	hdr->hop_limit = (u8)hlimit;
	hdr->saddr = fl6->saddr;
	hdr->daddr = *first_hop;

	skb->protocol = htons(ETH_P_IPV6);
	skb->priority = sk->sk_priority;
	skb->mark = sk->sk_mark;

	mtu = dst_mtu(dst);
	if (skb->len <= mtu || skb->ignore_df || ip6_skb_is_gso(skb)) {
		IP6_UPD_PO_STATS(net, ip6_dst_idev(dst), IPSTATS_MIB_OUTPKTS, skb->len);
		return NF_HOOK(NFPROTO_IPV6, NF_INET_LOCAL_OUT, (struct sock *)sk, skb, nullptr,
			       dst->dev, dst_output_sk);
	}

	skb->dev = dst->dev;
	ipv6_local_error((struct sock *)sk, EMSGSIZE, fl6, mtu);
	IP6_INC_STATS(net, ip6_dst_idev(dst), IPSTATS_MIB_FRAGFAILS);
	kfree_skb(skb);
	return -EMSGSIZE;
}
EXPORT_SYMBOL(ip6_xmit);

// ---- forwarding -------------------------------------------------------------------------------

// Raw sockets that asked for router-alert packets with this value get the packet; true when
// one took it.
static bool ip6_call_ra_chain(struct sk_buff *skb, int sel)
{
	struct ip6_ra_chain *ra;
	struct sock *last = nullptr;

	read_lock(&ip6_ra_lock);
	for (ra = ip6_ra_chain; ra; ra = ra->next) {
		struct sock *sk = ra->sk;

		if (sk && ra->sel == sel &&
		    (!sk->sk_bound_dev_if || sk->sk_bound_dev_if == skb->dev->ifindex)) {
			if (last) {
				struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC);

				if (skb2)
					rawv6_rcv(last, skb2);
			}
			last = sk;
		}
	}
	if (last) {
		rawv6_rcv(last, skb);
		read_unlock(&ip6_ra_lock);
		return true;
	}
	read_unlock(&ip6_ra_lock);
	return false;
}

// A proxied destination: neighbour-discovery messages are ours to answer (1: handed to local
// input), link-local ones cannot be forwarded (-1: refused), the rest are forwarded (0).
static int ip6_forward_proxy_check(struct sk_buff *skb)
{
	const struct ipv6hdr *hdr = ipv6_hdr(skb);
	u8 nexthdr = hdr->nexthdr;
	__be16 frag_off;
	int offset;

	if (ipv6_ext_hdr(nexthdr)) {
		offset = ipv6_skip_exthdr(skb, sizeof(*hdr), &nexthdr, &frag_off);
		if (offset < 0)
			return 0;
	} else {
		offset = sizeof(struct ipv6hdr);
	}

	if (nexthdr == NEXTHDR_ICMP) {
		const struct icmp6hdr *icmp6;

		if (!pskb_may_pull(skb, (unsigned int)(skb_network_offset(skb) + offset + 1)))
			return 0;
		icmp6 = (const struct icmp6hdr *)(skb_network_header(skb) + offset);
		switch (icmp6->icmp6_type) {
		case NDISC_ROUTER_SOLICITATION:
		case NDISC_ROUTER_ADVERTISEMENT:
		case NDISC_NEIGHBOUR_SOLICITATION:
		case NDISC_NEIGHBOUR_ADVERTISEMENT:
		case NDISC_REDIRECT:
			return 1;
		default:
			break;
		}
	}

	// A link-local destination is only reachable on its own link: the proxy answers for it
	// but cannot carry it elsewhere.
	if (ipv6_addr_type(&hdr->daddr) & IPV6_ADDR_LINKLOCAL) {
		struct dst_entry *dst = skb_dst(skb);

		if (dst->ops->link_failure)
			dst->ops->link_failure(skb);
		return -1;
	}
	return 0;
}

int ip6_forward_finish(struct sock *sk, struct sk_buff *skb)
{
	skb->sender_cpu = 0;
	return dst_output_sk(sk, skb);
}

// The MTU a forwarded packet must fit: a locked route MTU, else the interface's IPv6 MTU.
static unsigned int ip6_dst_mtu_forward(const struct dst_entry *dst)
{
	unsigned int mtu;

	if (dst_metric_locked(dst, RTAX_MTU)) {
		mtu = dst_metric_raw(dst, RTAX_MTU);
		if (mtu)
			return mtu;
	}
	mtu = IPV6_MIN_MTU;
	rcu_read_lock();
	{
		struct inet6_dev *idev = __in6_dev_get(dst->dev);

		if (idev)
			mtu = (unsigned int)idev->cnf.mtu6;
	}
	rcu_read_unlock();
	return mtu;
}

// Bytes one segment of a GSO packet occupies from its network header on.
static unsigned int ip6_gso_network_seglen(const struct sk_buff *skb)
{
	unsigned int thlen = (skb_shinfo(skb)->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)) ?
				     (unsigned int)((skb_transport_header(skb)[12] >> 4) * 4) :
				     8;

	return (unsigned int)(skb_transport_header(skb) - skb_network_header(skb)) + thlen +
	       skb_shinfo(skb)->gso_size;
}

static bool ip6_pkt_too_big(const struct sk_buff *skb, unsigned int mtu)
{
	if (skb->len <= mtu)
		return false;
	if (IP6CB(skb)->frag_max_size && IP6CB(skb)->frag_max_size > mtu)
		return true;
	if (skb->ignore_df)
		return false;
	if (ip6_skb_is_gso(skb) && ip6_gso_network_seglen(skb) <= mtu)
		return false;
	return true;
}

int ip6_forward(struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);
	struct ipv6hdr *hdr = ipv6_hdr(skb);
	struct inet6_skb_parm *opt = IP6CB(skb);
	struct net *net = dev_net(dst->dev);
	struct inet6_dev *idev = ip6_dst_idev(dst);
	unsigned int mtu;

	if (!net->ipv6.devconf_all || net->ipv6.devconf_all->forwarding == 0)
		goto error;

	if (skb->pkt_type != PACKET_HOST)
		goto drop;
	if (unlikely(skb->sk))
		goto drop;
	// An aggregate made by the receiving device cannot be forwarded as it is.
	if (skb_shinfo(skb)->gso_size && !skb_shinfo(skb)->gso_type && skb->data_len) {
		WARN_ON_ONCE(1);
		goto drop;
	}

	if (!xfrm6_policy_check(NULL, XFRM_POLICY_FWD, skb)) {
		IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INDISCARDS);
		goto drop;
	}

	// The packet will be changed: a full received checksum no longer holds.
	if (skb->ip_summed == CHECKSUM_COMPLETE)
		skb->ip_summed = CHECKSUM_NONE;

	if (opt->flags & IP6SKB_ROUTERALERT) {
		if (ip6_call_ra_chain(skb, ntohs(opt->ra)))
			return 0;
	}

	if (hdr->hop_limit <= 1) {
		skb->dev = dst->dev;
		icmpv6_send(skb, ICMPV6_TIME_EXCEED, ICMPV6_EXC_HOPLIMIT, 0);
		IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INHDRERRORS);
		kfree_skb(skb);
		return -ETIMEDOUT;
	}

	if (net->ipv6.devconf_all->proxy_ndp &&
	    pneigh_lookup(&nd_tbl, net, &hdr->daddr, skb->dev, 0)) {
		int proxied = ip6_forward_proxy_check(skb);

		if (proxied > 0)
			return ip6_input(skb);
		if (proxied < 0) {
			IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INDISCARDS);
			goto drop;
		}
	}

	// An outbound policy may send the packet through its transforms by a route of its own.
	if (!xfrm6_route_forward(skb)) {
		IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INDISCARDS);
		goto drop;
	}
	dst = skb_dst(skb);

	// Leaving on the interface it came in: tell the sender of the better first hop, once a
	// second per destination, and forward it all the same.
	if (skb->dev == dst->dev && opt->srcrt == 0) {
		struct rt6_info *rt = (struct rt6_info *)dst;
		const struct in6_addr *target;
		struct inet_peer *peer;
		bool allow = true;

		if (rt->rt6i_flags & RT6F_GATEWAY)
			target = &rt->rt6i_gateway;
		else
			target = &hdr->daddr;

		if (net->ipv6.peers) {
			peer = inet_getpeer_v6(net->ipv6.peers, rt->rt6i_dst.addr.s6_addr32, 1);
			allow = inet_peer_xrlim_allow(peer, 1 * HZ);
			if (peer)
				inet_putpeer(peer);
		}
		if (allow)
			ndisc_send_redirect(skb, target);
	} else {
		int addrtype = ipv6_addr_type(&hdr->saddr);

		// A source this host may not route for.
		if (addrtype == IPV6_ADDR_ANY || addrtype & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LOOPBACK))
			goto error;
		if (addrtype & IPV6_ADDR_LINKLOCAL) {
			icmpv6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_NOT_NEIGHBOUR, 0);
			goto error;
		}
	}

	mtu = ip6_dst_mtu_forward(dst);
	if (mtu < IPV6_MIN_MTU)
		mtu = IPV6_MIN_MTU;

	if (ip6_pkt_too_big(skb, mtu)) {
		skb->dev = dst->dev;
		icmpv6_send(skb, ICMPV6_PKT_TOOBIG, 0, mtu);
		IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INTOOBIGERRORS);
		IP6_INC_STATS_BH(net, ip6_dst_idev(dst), IPSTATS_MIB_FRAGFAILS);
		kfree_skb(skb);
		return -EMSGSIZE;
	}

	if (skb_cow(skb, dst->dev->hard_header_len)) {
		IP6_INC_STATS_BH(net, ip6_dst_idev(dst), IPSTATS_MIB_OUTDISCARDS);
		goto drop;
	}

	hdr = ipv6_hdr(skb);
	// Decremented only now, once the packet is our own copy.
	hdr->hop_limit--;

	IP6_INC_STATS_BH(net, ip6_dst_idev(dst), IPSTATS_MIB_OUTFORWDATAGRAMS);
	IP6_ADD_STATS_BH(net, ip6_dst_idev(dst), IPSTATS_MIB_OUTOCTETS, skb->len);
	return NF_HOOK(NFPROTO_IPV6, NF_INET_FORWARD, nullptr, skb, skb->dev, dst->dev,
		       ip6_forward_finish);

error:
	IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INADDRERRORS);
drop:
	kfree_skb(skb);
	return -EINVAL;
}

// ---- output route lookups ---------------------------------------------------------------------

static int ip6_dst_lookup_tail(struct sock *sk, struct dst_entry **dst, struct flowi6 *fl6)
{
	struct net *net = sk ? sock_net(sk) : dev_net((*dst)->dev);
	int err;

	// No source yet: address selection chooses one for this destination first.
	if (ipv6_addr_any(&fl6->saddr) && (!*dst || !(*dst)->error)) {
		struct rt6_info *rt;
		bool had_dst = *dst != nullptr;

		if (!had_dst)
			*dst = ip6_route_output(net, sk, fl6);
		rt = (*dst)->error ? nullptr : (struct rt6_info *)*dst;
		err = ip6_route_get_saddr(net, rt, &fl6->daddr,
					  sk ? inet6_sk(sk)->srcprefs : 0, &fl6->saddr);
		if (err)
			goto out_err_release;

		// A route looked up without a source may fail where one with the chosen source
		// succeeds: look again below.
		if (!had_dst && (*dst)->error) {
			dst_release(*dst);
			*dst = nullptr;
		}
	}

	if (!*dst)
		*dst = ip6_route_output(net, sk, fl6);

	err = (*dst)->error;
	if (err)
		goto out_err_release;

	// An optimistic source address cannot yet answer for its neighbour: send through the
	// default router until the next hop is resolved.
	{
		struct rt6_info *rt = (struct rt6_info *)*dst;
		struct neighbour *n;
		bool unresolved;

		rcu_read_lock_bh();
		n = __neigh_lookup_noref(&nd_tbl, rt6_nexthop(rt, &fl6->daddr), rt->dst.dev);
		unresolved = n && !(n->nud_state & NUD_VALID);
		rcu_read_unlock_bh();

		if (unresolved) {
			struct inet6_ifaddr *ifp;
			struct flowi6 fl_gw6;
			bool optimistic;

			ifp = ipv6_get_ifaddr(net, &fl6->saddr, (*dst)->dev, 1);
			optimistic = ifp && (ifp->flags & ADDRF_OPTIMISTIC);
			if (ifp)
				in6_ifa_put(ifp);
			if (optimistic) {
				dst_release(*dst);
				memcpy(&fl_gw6, fl6, sizeof(struct flowi6));
				memset(&fl_gw6.daddr, 0, sizeof(struct in6_addr));
				*dst = ip6_route_output(net, sk, &fl_gw6);
				err = (*dst)->error;
				if (err)
					goto out_err_release;
			}
		}
	}
	return 0;

out_err_release:
	if (err == -ENETUNREACH)
		IP6_INC_STATS(net, nullptr, IPSTATS_MIB_OUTNOROUTES);
	dst_release(*dst);
	*dst = nullptr;
	return err;
}

int ip6_dst_lookup(struct sock *sk, struct dst_entry **dst, struct flowi6 *fl6)
{
	*dst = nullptr;
	return ip6_dst_lookup_tail(sk, dst, fl6);
}
EXPORT_SYMBOL_GPL(ip6_dst_lookup);

// The IPsec output lookup may replace the route by a bundle of transforms.
static struct dst_entry *ip6_xfrm_lookup_route(struct sock *sk, struct flowi6 *fl6,
					       struct dst_entry *dst)
{
	struct net *net = sk ? sock_net(sk) : dev_net(dst->dev);

	return xfrm_lookup_route(net, dst, flowi6_to_flowi(fl6), sk, 0);
}

struct dst_entry *ip6_dst_lookup_flow(struct sock *sk, struct flowi6 *fl6,
				      const struct in6_addr *final_dst)
{
	struct dst_entry *dst = nullptr;
	int err;

	err = ip6_dst_lookup_tail(sk, &dst, fl6);
	if (err)
		return (struct dst_entry *)ERR_PTR(err);
	if (final_dst)
		fl6->daddr = *final_dst;
	return ip6_xfrm_lookup_route(sk, fl6, dst);
}
EXPORT_SYMBOL_GPL(ip6_dst_lookup_flow);

// A cached route is only as good as the addresses it was found for.
static bool ip6_rt_check(const struct rt6key *rt_key, const struct in6_addr *fl_addr,
			 const struct in6_addr *addr_cache)
{
	return (rt_key->plen != 128 || !ipv6_addr_equal(fl_addr, &rt_key->addr)) &&
	       (!addr_cache || !ipv6_addr_equal(fl_addr, addr_cache));
}

static struct dst_entry *ip6_sk_dst_check(struct sock *sk, struct dst_entry *dst,
					  const struct flowi6 *fl6)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct rt6_info *rt;

	if (!dst)
		goto out;
	if (dst->ops->family != AF_INET6) {
		dst_release(dst);
		return nullptr;
	}
	rt = (struct rt6_info *)dst;
	if (ip6_rt_check(&rt->rt6i_dst, &fl6->daddr, np->daddr_cache) ||
	    ip6_rt_check(&rt->rt6i_src, &fl6->saddr, np->saddr_cache) ||
	    (fl6->flowi6_oif && fl6->flowi6_oif != dst->dev->ifindex)) {
		dst_release(dst);
		dst = nullptr;
	}
out:
	return dst;
}

struct dst_entry *ip6_sk_dst_lookup_flow(struct sock *sk, struct flowi6 *fl6,
					 const struct in6_addr *final_dst)
{
	struct dst_entry *dst = sk_dst_check(sk, inet6_sk(sk)->dst_cookie);
	int err;

	dst = ip6_sk_dst_check(sk, dst, fl6);
	err = ip6_dst_lookup_tail(sk, &dst, fl6);
	if (err)
		return (struct dst_entry *)ERR_PTR(err);
	if (final_dst)
		fl6->daddr = *final_dst;
	return ip6_xfrm_lookup_route(sk, fl6, dst);
}
EXPORT_SYMBOL_GPL(ip6_sk_dst_lookup_flow);

// ---- fragment header place and identifications ------------------------------------------------

int ip6_find_1stfragopt(struct sk_buff *skb, u8 **nexthdr)
{
	unsigned int offset = sizeof(struct ipv6hdr);
	unsigned int packet_len = (unsigned int)(skb_tail_pointer(skb) - skb_network_header(skb));
	bool found_rhdr = false;

	*nexthdr = &ipv6_hdr(skb)->nexthdr;

	// Each header is named by a byte inside the data already walked; a header that must be
	// skipped needs its own length byte inside the data too, and the chain stays within 16 bits.
	for (;;) {
		struct ipv6_opt_hdr *exthdr;
		unsigned int len;

		switch (**nexthdr) {
		case NEXTHDR_HOP:
			break;
		case NEXTHDR_ROUTING:
			found_rhdr = true;
			break;
		case NEXTHDR_DEST:
			if (offset + sizeof(struct ipv6_opt_hdr) <= packet_len &&
			    ipv6_find_tlv(skb, (int)offset, IPV6_TLV_HAO) >= 0)
				break;
			if (found_rhdr)
				return offset <= packet_len ? (int)offset : -EINVAL;
			break;
		default:
			return offset <= packet_len ? (int)offset : -EINVAL;
		}

		if (offset + sizeof(struct ipv6_opt_hdr) > packet_len)
			return -EINVAL;
		exthdr = (struct ipv6_opt_hdr *)(skb_network_header(skb) + offset);
		len = (unsigned int)ipv6_optlen(exthdr);
		if (offset + len > 0xFFFF)
			return -EINVAL;
		offset += len;
		*nexthdr = &exthdr->nexthdr;
	}
}
EXPORT_SYMBOL(ip6_find_1stfragopt);

static u32 ip6_idents_hashrnd;
static bool ip6_idents_hashrnd_done;
static struct static_key ip6_idents_hashrnd_once = STATIC_KEY_INIT_TRUE;
static u32 ip6_proxy_idents_hashrnd;
static bool ip6_proxy_idents_hashrnd_done;
static struct static_key ip6_proxy_idents_hashrnd_once = STATIC_KEY_INIT_TRUE;

static u32 __ipv6_select_ident(struct net *net, u32 hashrnd, const struct in6_addr *dst,
			       const struct in6_addr *src)
{
	u32 hash, id;

	hash = __ipv6_addr_jhash(dst, hashrnd);
	hash = __ipv6_addr_jhash(src, hash);
	hash ^= net_hash_mix(net);

	// 0 is how a reassembler tells "no identification"; never hand it out.
	id = ip_idents_reserve(hash, 1);
	if (unlikely(!id))
		id = 1u << 31;
	return id;
}

__be32 ipv6_select_ident(struct net *net, struct frag_hdr *fhdr, struct rt6_info *rt)
{
	u32 id;

	if (static_key_true(&ip6_idents_hashrnd_once))
		__net_get_random_once(&ip6_idents_hashrnd, sizeof(ip6_idents_hashrnd),
				      &ip6_idents_hashrnd_done, &ip6_idents_hashrnd_once);
	id = __ipv6_select_ident(net, ip6_idents_hashrnd, &rt->rt6i_dst.addr, &rt->rt6i_src.addr);
	fhdr->identification = htonl(id);
	return fhdr->identification;
}
EXPORT_SYMBOL(ipv6_select_ident);

void ipv6_proxy_select_ident(struct net *net, struct sk_buff *skb)
{
	struct in6_addr buf[2];
	const struct in6_addr *addrs;
	u32 id;

	addrs = (const struct in6_addr *)skb_header_pointer(
		skb, skb_network_offset(skb) + (int)offsetof(struct ipv6hdr, saddr), sizeof(buf), buf);
	if (!addrs)
		return;

	if (static_key_true(&ip6_proxy_idents_hashrnd_once))
		__net_get_random_once(&ip6_proxy_idents_hashrnd, sizeof(ip6_proxy_idents_hashrnd),
				      &ip6_proxy_idents_hashrnd_done, &ip6_proxy_idents_hashrnd_once);
	id = __ipv6_select_ident(net, ip6_proxy_idents_hashrnd, &addrs[1], &addrs[0]);
	skb_shinfo(skb)->ip6_frag_id = htonl(id);
}
EXPORT_SYMBOL_GPL(ipv6_proxy_select_ident);
