// Neighbour discovery, receive side: the checks every ND message passes, neighbour solicitations
// and advertisements with their cache updates and answers, router solicitations, router
// advertisements (default router, link parameters, route information, prefixes, MTU and the
// options passed on to user space) and redirects; and the sending of redirects by the
// forwarding path.
//
// Trust boundary: every byte read here comes from the wire. ndisc_rcv makes the packet linear
// and puts skb->data back at the ICMPv6 header, so skb->len is the message length; each
// handler checks that length against its fixed part before it reads it, and the options are
// read only through ndisc_parse_options, which checks every option's length against what is
// left. Reception runs in the receive softirq under RCU; the interface's configuration is read
// without its lock.
#define pr_fmt(fmt) "ICMPv6: " fmt
#define KBUILD_MODNAME "ipv6"
#include <net/ndisc.h>
#include <net/xfrm_path.h>
#include <norvo/icmpv6.h>
#include <net/ipv6.h>
#include <net/addrconf.h>
#include <net/if_inet6.h>
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <net/inetpeer.h>
#include <net/sock.h>
#include <net/dst.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/net_namespace.h>
#include <norvo/netdevice.h>
#include <norvo/if_packet.h>
#include <norvo/jiffies.h>
#include <norvo/math64.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/dynamic_debug.h>
#include <norvo/export.h>
#include <norvo/errno.h>
#include <norvo/err.h>

// Link parameters below this many ticks (0.1 s) are raised to it.
static constexpr unsigned long ND_MIN_PARM_TICKS = HZ / 10;
// The largest advertised reachable time (ms) whose tick count, tripled for the stale time,
// still fits an int.
static constexpr u32 ND_MAX_REACHABLE_MS = 2863310999U;

static unsigned long ndisc_ms_to_ticks(u32 ms)
{
	unsigned long t = (unsigned long)div_u64((u64)ms * HZ, 1000);

	return t < ND_MIN_PARM_TICKS ? ND_MIN_PARM_TICKS : t;
}

// The message's option area: what follows the fixed part of size fixed.
static u8 *ndisc_opts(struct sk_buff *skb, unsigned int fixed, int *len)
{
	*len = (int)skb->len - (int)fixed;
	return skb_transport_header(skb) + fixed;
}

// -1 when the target is not proxied on dev, else whether the proxy entry says router.
static int pndisc_is_router(const void *pkey, struct net_device *dev)
{
	struct pneigh_entry *n;
	int ret = -1;

	read_lock_bh(&nd_tbl.lock);
	n = __pneigh_lookup(&nd_tbl, dev_net(dev), pkey, dev);
	if (n)
		ret = !!(n->flags & NTF_ROUTER);
	read_unlock_bh(&nd_tbl.lock);
	return ret;
}

// ---- neighbour solicitation -------------------------------------------------------------------

static void ndisc_recv_ns(struct sk_buff *skb)
{
	struct nd_msg *msg = (struct nd_msg *)skb_transport_header(skb);
	const struct in6_addr *saddr = &ipv6_hdr(skb)->saddr;
	const struct in6_addr *daddr = &ipv6_hdr(skb)->daddr;
	struct net_device *dev = skb->dev;
	struct ndisc_options ndopts;
	struct inet6_ifaddr *ifp;
	struct inet6_dev *idev = nullptr;
	struct neighbour *neigh;
	bool dad = ipv6_addr_any(saddr);
	u8 *lladdr = nullptr;
	int is_router = -1;
	int ndoptlen;
	u8 *opts;
	bool inc;

	if (skb->len < sizeof(struct nd_msg)) {
		dynamic_pr_debug("NS: packet too short\n");
		return;
	}
	if (ipv6_addr_is_multicast(&msg->target)) {
		dynamic_pr_debug("NS: multicast target address\n");
		return;
	}
	// RFC 4862 5.4.3: a DAD probe goes to the solicited-node group of its target.
	if (dad && !ipv6_addr_is_solict_mult(daddr)) {
		dynamic_pr_debug("NS: bad DAD packet (wrong destination)\n");
		return;
	}
	opts = ndisc_opts(skb, sizeof(struct nd_msg), &ndoptlen);
	if (!ndisc_parse_options(opts, ndoptlen, &ndopts)) {
		dynamic_pr_debug("NS: invalid ND options\n");
		return;
	}
	if (ndopts.nd_opts_src_lladdr) {
		lladdr = ndisc_opt_addr_data(ndopts.nd_opts_src_lladdr, dev);
		if (!lladdr) {
			dynamic_pr_debug("NS: invalid link-layer address length\n");
			return;
		}
		// RFC 4861 7.1.1: a probe from :: must not carry a source link-layer address.
		if (dad) {
			dynamic_pr_debug("NS: bad DAD packet (link-layer address option)\n");
			return;
		}
	}

	inc = ipv6_addr_is_multicast(daddr);
	ifp = ipv6_get_ifaddr(dev_net(dev), &msg->target, dev, 1);
	if (ifp) {
		if (ifp->flags & (ADDRF_TENTATIVE | ADDRF_OPTIMISTIC)) {
			if (dad) {
				// Another node runs DAD for our tentative address: ours fails. The
				// reference passes to the failure handling.
				addrconf_dad_failure(ifp);
				return;
			}
			// Only an optimistic address answers while DAD runs.
			if (!(ifp->flags & ADDRF_OPTIMISTIC))
				goto out;
		}
		idev = ifp->idev;
	} else {
		struct net *net = dev_net(dev);

		idev = in6_dev_get(dev);
		if (!idev)
			return;
		if (ipv6_chk_acast_addr(net, dev, &msg->target) ||
		    (idev->cnf.forwarding &&
		     (net->ipv6.devconf_all->proxy_ndp || idev->cnf.proxy_ndp) &&
		     (is_router = pndisc_is_router(&msg->target, dev)) >= 0)) {
			// RFC 4861 7.2.8: a proxy answers a multicast solicitation after a random
			// delay; the proxy queue replays the copy through pndisc_redo.
			if (!(NEIGH_CB(skb)->flags & LOCALLY_ENQUEUED) &&
			    skb->pkt_type != PACKET_HOST && inc && idev->nd_parms &&
			    NEIGH_VAR(idev->nd_parms, PROXY_DELAY) != 0) {
				struct sk_buff *n = skb_clone(skb, GFP_ATOMIC);

				if (n)
					pneigh_enqueue(&nd_tbl, idev->nd_parms, n);
				goto out;
			}
		} else {
			goto out;
		}
	}

	if (is_router < 0)
		is_router = idev->cnf.forwarding;

	if (dad) {
		ndisc_send_na(dev, nullptr, &ndisc_allnodes_addr, &msg->target, !!is_router,
			      false, ifp != nullptr, true);
		goto out;
	}

	if (inc)
		NEIGH_CACHE_STAT_INC(&nd_tbl, rcv_probes_mcast);
	else
		NEIGH_CACHE_STAT_INC(&nd_tbl, rcv_probes_ucast);

	// The solicitation tells us the sender's link-layer address, if it gave one.
	neigh = __neigh_lookup(&nd_tbl, saddr, dev, !inc || lladdr || !dev->addr_len);
	if (neigh)
		neigh_update(neigh, lladdr, NUD_STALE,
			     NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE);
	if (neigh || !dev->header_ops) {
		ndisc_send_na(dev, neigh, saddr, &msg->target, !!is_router, true,
			      ifp != nullptr && inc, inc);
		if (neigh)
			neigh_release(neigh);
	}

out:
	if (ifp)
		in6_ifa_put(ifp);
	else
		in6_dev_put(idev);
}

// ---- neighbour advertisement ------------------------------------------------------------------

static void ndisc_recv_na(struct sk_buff *skb)
{
	struct nd_msg *msg = (struct nd_msg *)skb_transport_header(skb);
	const struct in6_addr *saddr = &ipv6_hdr(skb)->saddr;
	const struct in6_addr *daddr = &ipv6_hdr(skb)->daddr;
	struct net_device *dev = skb->dev;
	struct ndisc_options ndopts;
	struct inet6_ifaddr *ifp;
	struct neighbour *neigh;
	u8 *lladdr = nullptr;
	int ndoptlen;
	u8 *opts;

	if (skb->len < sizeof(struct nd_msg)) {
		dynamic_pr_debug("NA: packet too short\n");
		return;
	}
	if (ipv6_addr_is_multicast(&msg->target)) {
		dynamic_pr_debug("NA: target address is multicast\n");
		return;
	}
	if (ipv6_addr_is_multicast(daddr) && (msg->icmph.icmp6_advt_flags & ICMPV6_NA_SOLICITED)) {
		dynamic_pr_debug("NA: solicited NA is multicasted\n");
		return;
	}
	opts = ndisc_opts(skb, sizeof(struct nd_msg), &ndoptlen);
	if (!ndisc_parse_options(opts, ndoptlen, &ndopts)) {
		dynamic_pr_debug("NS: invalid ND option\n");
		return;
	}
	if (ndopts.nd_opts_tgt_lladdr) {
		lladdr = ndisc_opt_addr_data(ndopts.nd_opts_tgt_lladdr, dev);
		if (!lladdr) {
			dynamic_pr_debug("NA: invalid link-layer address length\n");
			return;
		}
	}

	ifp = ipv6_get_ifaddr(dev_net(dev), &msg->target, dev, 1);
	if (ifp) {
		if (skb->pkt_type != PACKET_LOOPBACK && (ifp->flags & ADDRF_TENTATIVE)) {
			addrconf_dad_failure(ifp);
			return;
		}
		// Our own advertisement looped back is no news. Anything else may be a duplicate
		// that DAD missed, or a misconfigured proxy.
		if (skb->pkt_type != PACKET_LOOPBACK)
			pr_warn_ratelimited("NA: someone advertises our address %pI6 on %s!\n",
					    &ifp->addr, ifp->idev->dev->name);
		in6_ifa_put(ifp);
		return;
	}

	neigh = neigh_lookup(&nd_tbl, &msg->target, dev);
	if (neigh) {
		u8 old_flags = neigh->flags;
		struct net *net = dev_net(dev);

		if (READ_ONCE(neigh->nud_state) & NUD_FAILED)
			goto out;

		// Our own proxy answering on the same link: not a change of owner.
		if (lladdr && !memcmp(lladdr, dev->dev_addr, dev->addr_len) &&
		    net->ipv6.devconf_all->forwarding && net->ipv6.devconf_all->proxy_ndp &&
		    pneigh_lookup(&nd_tbl, net, &msg->target, dev, 0))
			goto out;

		neigh_update(neigh, lladdr,
			     (msg->icmph.icmp6_advt_flags & ICMPV6_NA_SOLICITED) ? NUD_REACHABLE : NUD_STALE,
			     NEIGH_UPDATE_F_WEAK_OVERRIDE |
				     ((msg->icmph.icmp6_advt_flags & ICMPV6_NA_OVERRIDE) ? NEIGH_UPDATE_F_OVERRIDE : 0) |
				     NEIGH_UPDATE_F_OVERRIDE_ISROUTER |
				     ((msg->icmph.icmp6_advt_flags & ICMPV6_NA_ROUTER) ? NEIGH_UPDATE_F_ISROUTER : 0));

		// A neighbour that stopped being a router takes its routes with it.
		if ((old_flags & ~neigh->flags) & NTF_ROUTER)
			rt6_clean_tohost(dev_net(dev), (struct in6_addr *)saddr);
out:
		neigh_release(neigh);
	}
}

// ---- router solicitation ----------------------------------------------------------------------

static void ndisc_recv_rs(struct sk_buff *skb)
{
	const struct in6_addr *saddr = &ipv6_hdr(skb)->saddr;
	struct ndisc_options ndopts;
	struct inet6_dev *idev;
	struct neighbour *neigh;
	u8 *lladdr = nullptr;
	int ndoptlen;
	u8 *opts;

	if (skb->len < sizeof(struct rs_msg))
		return;

	idev = __in6_dev_get(skb->dev);
	if (!idev) {
		pr_err_ratelimited("RS: can't find in6 device\n");
		return;
	}
	// Only a router listens to solicitations.
	if (!idev->cnf.forwarding)
		return;
	// A host without an address yet: nothing to learn.
	if (ipv6_addr_any(saddr))
		return;

	opts = ndisc_opts(skb, sizeof(struct rs_msg), &ndoptlen);
	if (!ndisc_parse_options(opts, ndoptlen, &ndopts))
		return;
	if (ndopts.nd_opts_src_lladdr) {
		lladdr = ndisc_opt_addr_data(ndopts.nd_opts_src_lladdr, skb->dev);
		if (!lladdr)
			return;
	}

	neigh = __neigh_lookup(&nd_tbl, saddr, skb->dev, 1);
	if (neigh) {
		neigh_update(neigh, lladdr, NUD_STALE,
			     NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE |
				     NEIGH_UPDATE_F_OVERRIDE_ISROUTER);
		neigh_release(neigh);
	}
}

// ---- router advertisement ---------------------------------------------------------------------

// An option for user space (RDNSS, DNSSL) as RTM_NEWNDUSEROPT to its group.
static void ndisc_ra_useropt(struct sk_buff *ra, struct nd_opt_hdr *opt)
{
	struct icmp6hdr *icmp6h = (struct icmp6hdr *)skb_transport_header(ra);
	struct net *net = dev_net(ra->dev);
	int base_size = NLMSG_ALIGN(sizeof(struct nduseroptmsg));
	int opt_len = opt->nd_opt_len << 3;
	struct nduseroptmsg *ndmsg;
	struct nlmsghdr *nlh;
	struct sk_buff *skb;
	int err;

	skb = nlmsg_new((size_t)base_size + (size_t)opt_len + nla_total_size(sizeof(struct in6_addr)),
			GFP_ATOMIC);
	if (!skb) {
		err = -ENOBUFS;
		goto errout;
	}
	nlh = nlmsg_put(skb, 0, 0, RTM_NEWNDUSEROPT, base_size + opt_len, 0);
	if (!nlh)
		goto nla_put_failure;

	ndmsg = (struct nduseroptmsg *)nlmsg_data(nlh);
	ndmsg->nduseropt_family = AF_INET6;
	ndmsg->nduseropt_pad1 = 0;
	ndmsg->nduseropt_opts_len = (u16)opt_len;
	ndmsg->nduseropt_ifindex = ra->dev->ifindex;
	ndmsg->nduseropt_icmp_type = icmp6h->icmp6_type;
	ndmsg->nduseropt_icmp_code = icmp6h->icmp6_code;
	ndmsg->nduseropt_pad2 = 0;
	ndmsg->nduseropt_pad3 = 0;
	memcpy(ndmsg + 1, opt, (size_t)opt_len);

	if (nla_put(skb, NDUSEROPT_SRCADDR, sizeof(struct in6_addr), &ipv6_hdr(ra)->saddr))
		goto nla_put_failure;
	nlmsg_end(skb, nlh);
	rtnl_notify(skb, net, 0, RTNLGRP_ND_USEROPT, nullptr, GFP_ATOMIC);
	return;

nla_put_failure:
	nlmsg_free(skb);
	err = -EMSGSIZE;
errout:
	rtnl_set_sk_err(net, RTNLGRP_ND_USEROPT, err);
}

// accept_ra: 0 never, 1 unless the interface forwards, 2 even then.
static bool ipv6_accept_ra(const struct inet6_dev *idev)
{
	return idev->cnf.forwarding ? idev->cnf.accept_ra == 2 : idev->cnf.accept_ra != 0;
}

// The advertised retransmission timer and reachable time (Algorithms step 5 of router
// discovery): both in milliseconds on the wire, ticks here.
void ndisc_ra_link_params(struct inet6_dev *in6_dev, u32 retrans_ms, u32 reachable_ms)
{
	struct neigh_parms *p = in6_dev->nd_parms;

	if (!p)
		return;
	if (retrans_ms) {
		NEIGH_VAR_SET(p, RETRANS_TIME, (int)ndisc_ms_to_ticks(retrans_ms));
		in6_dev->tstamp = jiffies;
		inet6_ifinfo_notify(RTM_NEWLINK, in6_dev);
	}
	if (reachable_ms && reachable_ms <= ND_MAX_REACHABLE_MS) {
		int rtime = (int)ndisc_ms_to_ticks(reachable_ms);

		if (rtime != NEIGH_VAR(p, BASE_REACHABLE_TIME)) {
			NEIGH_VAR_SET(p, BASE_REACHABLE_TIME, rtime);
			NEIGH_VAR_SET(p, GC_STALETIME, 3 * rtime);
			p->reachable_time = (int)neigh_rand_reach_time((unsigned long)rtime);
			in6_dev->tstamp = jiffies;
			inet6_ifinfo_notify(RTM_NEWLINK, in6_dev);
		}
	}
}

static void ndisc_router_discovery(struct sk_buff *skb)
{
	struct ra_msg *ra_msg = (struct ra_msg *)skb_transport_header(skb);
	const struct in6_addr *saddr = &ipv6_hdr(skb)->saddr;
	struct net *net = dev_net(skb->dev);
	struct neighbour *neigh = nullptr;
	struct inet6_dev *in6_dev;
	struct rt6_info *rt = nullptr;
	struct ndisc_options ndopts;
	bool from_local;
	int lifetime;
	int optlen;
	u8 *opts;
	int pref;

	if (!(ipv6_addr_type(saddr) & IPV6_ADDR_LINKLOCAL)) {
		dynamic_pr_debug("RA: source address is not link-local\n");
		return;
	}
	if (skb->len < sizeof(struct ra_msg)) {
		dynamic_pr_debug("RA: packet too short\n");
		return;
	}
	// A node-type mark would be read here; no tunnel driver sets one.

	in6_dev = __in6_dev_get(skb->dev);
	if (!in6_dev) {
		pr_err_ratelimited("RA: can't find inet6 device for %s\n", skb->dev->name);
		return;
	}
	opts = ndisc_opts(skb, sizeof(struct ra_msg), &optlen);
	if (!ndisc_parse_options(opts, optlen, &ndopts)) {
		dynamic_pr_debug("RA: invalid ND options\n");
		return;
	}

	if (!ipv6_accept_ra(in6_dev))
		goto skip_linkparms;

	// Managed and other configuration flags for DHCPv6 clients (link information).
	if (in6_dev->if_flags & IDEVF_RS_SENT)
		in6_dev->if_flags |= IDEVF_RA_RCVD;
	in6_dev->if_flags = (in6_dev->if_flags & ~(IDEVF_RA_MANAGED | IDEVF_RA_OTHERCONF)) |
			    ((ra_msg->icmph.icmp6_ra_flags & ICMPV6_RA_MANAGED) ? (u32)IDEVF_RA_MANAGED : 0u) |
			    ((ra_msg->icmph.icmp6_ra_flags & ICMPV6_RA_OTHERCONF) ? (u32)IDEVF_RA_OTHERCONF : 0u);

	from_local = ipv6_chk_addr(net, saddr, nullptr, 0) != 0;
	if (!in6_dev->cnf.accept_ra_defrtr || (!in6_dev->cnf.accept_ra_from_local && from_local))
		goto skip_defrtr;

	lifetime = ntohs(ra_msg->icmph.icmp6_rt_lifetime);
	pref = (ra_msg->icmph.icmp6_ra_flags & ICMPV6_RA_PREF_MASK) >> 3;
	// RFC 4191 2.2: the reserved value 10 is taken as medium.
	if (pref == ICMPV6_ROUTER_PREF_INVALID || !in6_dev->cnf.accept_ra_rtr_pref)
		pref = ICMPV6_ROUTER_PREF_MEDIUM;

	rt = rt6_get_dflt_router(saddr, skb->dev);
	if (rt) {
		neigh = __neigh_lookup(&nd_tbl, saddr, skb->dev, 1);
		if (!neigh) {
			pr_err_ratelimited("RA: %s got default router without neighbour\n",
					   "ndisc_router_discovery");
			dst_release(&rt->dst);
			return;
		}
	}
	if (rt && lifetime == 0) {
		ip6_del_rt(rt);
		rt = nullptr;
	}

	if (!rt && lifetime) {
		rt = rt6_add_dflt_router(saddr, skb->dev, (unsigned int)pref);
		if (!rt) {
			pr_err_ratelimited("RA: %s failed to add default route\n",
					   "ndisc_router_discovery");
			goto out;
		}
		if (!neigh)
			neigh = __neigh_lookup(&nd_tbl, saddr, skb->dev, 1);
		if (!neigh) {
			pr_err_ratelimited("RA: %s got default router without neighbour\n",
					   "ndisc_router_discovery");
			dst_release(&rt->dst);
			return;
		}
		neigh->flags |= NTF_ROUTER;
	} else if (rt) {
		rt->rt6i_flags = (rt->rt6i_flags & ~RT6F_PREF_MASK) | RT6F_PREF((unsigned int)pref);
	}

	if (rt)
		rt6_set_expires(rt, jiffies + (unsigned long)HZ * (unsigned long)lifetime);
	if (ra_msg->icmph.icmp6_hop_limit) {
		// A router may raise our hop limit, never lower it.
		if (in6_dev->cnf.hop_limit < ra_msg->icmph.icmp6_hop_limit)
			in6_dev->cnf.hop_limit = ra_msg->icmph.icmp6_hop_limit;
		if (rt)
			dst_metric_set(&rt->dst, RTAX_HOPLIMIT, ra_msg->icmph.icmp6_hop_limit);
	}

skip_defrtr:
	ndisc_ra_link_params(in6_dev, ntohl(ra_msg->retrans_timer), ntohl(ra_msg->reachable_time));

skip_linkparms:
	// The advertisement is the router's own confirmation of its address.
	if (!neigh)
		neigh = __neigh_lookup(&nd_tbl, saddr, skb->dev, 1);
	if (neigh) {
		u8 *lladdr = nullptr;

		if (ndopts.nd_opts_src_lladdr) {
			lladdr = ndisc_opt_addr_data(ndopts.nd_opts_src_lladdr, skb->dev);
			if (!lladdr) {
				dynamic_pr_debug("RA: invalid link-layer address length\n");
				goto out;
			}
		}
		neigh_update(neigh, lladdr, NUD_STALE,
			     NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE |
				     NEIGH_UPDATE_F_OVERRIDE_ISROUTER | NEIGH_UPDATE_F_ISROUTER);
	}

	if (!ipv6_accept_ra(in6_dev))
		goto out;

	if (ndopts.nd_opts_ri && in6_dev->cnf.accept_ra_rtr_pref &&
	    (in6_dev->cnf.accept_ra_from_local || !ipv6_chk_addr(net, saddr, nullptr, 0))) {
		struct nd_opt_hdr *p;

		for (p = ndopts.nd_opts_ri; p; p = ndisc_next_option(p, ndopts.nd_opts_ri_end)) {
			// Byte 2 of the option's 8-byte fixed part, which every option the parser
			// kept has.
			int prefix_len = ((const u8 *)p)[offsetof(struct route_info, prefix_len)];

			if (prefix_len == 0 && !in6_dev->cnf.accept_ra_defrtr)
				continue;
			if (prefix_len > in6_dev->cnf.accept_ra_rt_info_max_plen)
				continue;
			rt6_route_rcv(skb->dev, (u8 *)p, p->nd_opt_len << 3, saddr);
		}
	}

	if (in6_dev->cnf.accept_ra_pinfo && ndopts.nd_opts_pi) {
		struct nd_opt_hdr *p;

		for (p = ndopts.nd_opts_pi; p; p = ndisc_next_option(p, ndopts.nd_opts_pi_end))
			addrconf_prefix_rcv(skb->dev, (u8 *)p, p->nd_opt_len << 3,
					    ndopts.nd_opts_src_lladdr != nullptr);
	}

	if (ndopts.nd_opts_mtu && in6_dev->cnf.accept_ra_mtu) {
		__be32 n;
		u32 mtu;

		// Bytes 4-7 of an option of at least 8 bytes.
		memcpy(&n, (u8 *)ndopts.nd_opts_mtu + 4, sizeof(n));
		mtu = ntohl(n);
		if (mtu < IPV6_MIN_MTU || mtu > skb->dev->mtu) {
			dynamic_pr_debug("RA: invalid mtu: %d\n", mtu);
		} else if ((u32)in6_dev->cnf.mtu6 != mtu) {
			in6_dev->cnf.mtu6 = (s32)mtu;
			if (rt)
				dst_metric_set(&rt->dst, RTAX_MTU, mtu);
			rt6_mtu_change(skb->dev, mtu);
		}
	}

	if (ndopts.nd_useropts) {
		struct nd_opt_hdr *p;

		for (p = ndopts.nd_useropts; p; p = ndisc_next_useropt(p, ndopts.nd_useropts_end))
			ndisc_ra_useropt(skb, p);
	}

	if (ndopts.nd_opts_tgt_lladdr)
		dynamic_pr_debug("RA: invalid RA options\n");
out:
	if (rt)
		dst_release(&rt->dst);
	if (neigh)
		neigh_release(neigh);
}

// ---- redirect ---------------------------------------------------------------------------------

static void ndisc_redirect_rcv(struct sk_buff *skb)
{
	struct ndisc_options ndopts;
	int ndoptlen;
	u8 *opts;
	u8 *hdr;

	// The fixed part (target and destination) must be there before anything reads it.
	if (skb->len < sizeof(struct rd_msg)) {
		dynamic_pr_debug("Redirect: packet too short\n");
		return;
	}
	if (!(ipv6_addr_type(&ipv6_hdr(skb)->saddr) & IPV6_ADDR_LINKLOCAL)) {
		dynamic_pr_debug("Redirect: source address is not link-local\n");
		return;
	}
	opts = ndisc_opts(skb, sizeof(struct rd_msg), &ndoptlen);
	if (!ndisc_parse_options(opts, ndoptlen, &ndopts))
		return;

	if (!ndopts.nd_opts_rh) {
		ip6_redirect_no_header(skb, dev_net(skb->dev), skb->dev->ifindex, 0);
		return;
	}

	// The redirected header starts 8 bytes into its option; the parser made sure the option
	// lies inside the message, and icmpv6_notify checks that a whole IPv6 header is there.
	hdr = (u8 *)ndopts.nd_opts_rh + 8;
	if (hdr > skb_tail_pointer(skb) ||
	    !pskb_pull(skb, (unsigned int)(hdr - skb_transport_header(skb))))
		return;
	icmpv6_notify(skb, NDISC_REDIRECT, 0, 0);
}

static void ndisc_fill_redirect_hdr_option(struct sk_buff *skb, struct sk_buff *orig_skb,
					   int rd_len)
{
	u8 *opt = (u8 *)skb_put(skb, (unsigned int)rd_len);
	int avail = (int)orig_skb->len - skb_network_offset(orig_skb);
	int copy = rd_len - 8;

	memset(opt, 0, 8);
	opt[0] = ND_OPT_REDIRECT_HDR;
	opt[1] = (u8)(rd_len >> 3);
	opt += 8;
	if (copy > avail)
		copy = avail;
	if (copy < 0 || skb_copy_bits(orig_skb, skb_network_offset(orig_skb), opt, copy) < 0)
		copy = 0;
	// Whatever the packet did not fill stays zero.
	memset(opt + copy, 0, (size_t)(rd_len - 8 - copy));
}

void ndisc_send_redirect(struct sk_buff *skb, const struct in6_addr *target)
{
	struct net_device *dev = skb->dev;
	struct net *net = dev_net(dev);
	struct sock *sk = net->ipv6.ndisc_sk;
	u8 ha_buf[MAX_ADDR_LEN], *ha = nullptr;
	struct in6_addr saddr_buf;
	struct inet_peer *peer;
	struct dst_entry *dst;
	struct sk_buff *buff;
	struct rt6_info *rt;
	struct rd_msg *msg;
	struct flowi6 fl6;
	int optlen = 0;
	int rd_len;
	bool ret;

	if (!sk)
		return;
	if (ipv6_get_lladdr(dev, &saddr_buf, ADDRF_TENTATIVE)) {
		dynamic_pr_debug("Redirect: no link-local address on %s\n", dev->name);
		return;
	}
	if (!ipv6_addr_equal(&ipv6_hdr(skb)->daddr, target) &&
	    ipv6_addr_type(target) != (IPV6_ADDR_UNICAST | IPV6_ADDR_LINKLOCAL)) {
		dynamic_pr_debug("Redirect: target address is not link-local unicast\n");
		return;
	}

	icmpv6_flow_init(sk, &fl6, NDISC_REDIRECT, &saddr_buf, &ipv6_hdr(skb)->saddr,
			 dev->ifindex);
	dst = ip6_route_output(net, nullptr, &fl6);
	if (dst->error) {
		dst_release(dst);
		return;
	}
	dst = xfrm_lookup(net, dst, flowi6_to_flowi(&fl6), nullptr, 0);
	if (IS_ERR(dst))
		return;
	rt = (struct rt6_info *)dst;
	if (rt->rt6i_flags & RT6F_GATEWAY) {
		dynamic_pr_debug("Redirect: destination is not a neighbour\n");
		goto release;
	}

	// At most one redirect a second per destination, after a burst of six.
	peer = inet_getpeer_v6(net->ipv6.peers, rt->rt6i_dst.addr.s6_addr32, 1);
	ret = inet_peer_xrlim_allow(peer, 1 * HZ);
	if (peer)
		inet_putpeer(peer);
	if (!ret)
		goto release;

	if (dev->addr_len) {
		struct neighbour *neigh = neigh_lookup(&nd_tbl, target, dev);

		if (!neigh) {
			dynamic_pr_debug("Redirect: no neigh for target address\n");
			goto release;
		}
		read_lock_bh(&neigh->lock);
		if (neigh->nud_state & NUD_VALID) {
			memcpy(ha_buf, neigh->ha, dev->addr_len);
			ha = ha_buf;
			optlen += ndisc_opt_addr_space(dev);
		}
		read_unlock_bh(&neigh->lock);
		neigh_release(neigh);
	}

	// The quote keeps the whole message within the IPv6 minimum MTU.
	rd_len = (int)(IPV6_MIN_MTU - sizeof(struct ipv6hdr) - sizeof(*msg)) - optlen;
	if (rd_len > (int)skb->len + 8)
		rd_len = (int)skb->len + 8;
	rd_len &= ~0x7;
	optlen += rd_len;

	buff = ndisc_alloc_skb(dev, (int)sizeof(*msg) + optlen);
	if (!buff)
		goto release;

	msg = (struct rd_msg *)skb_put(buff, sizeof(*msg));
	memset(msg, 0, sizeof(*msg));
	msg->icmph.icmp6_type = NDISC_REDIRECT;
	msg->target = *target;
	msg->dest = ipv6_hdr(skb)->daddr;

	if (ha)
		ndisc_fill_addr_option(buff, ND_OPT_TARGET_LL_ADDR, ha);
	if (rd_len)
		ndisc_fill_redirect_hdr_option(buff, skb, rd_len);

	skb_dst_set(buff, dst);
	ndisc_send_skb(buff, &ipv6_hdr(skb)->saddr, &saddr_buf);
	return;

release:
	dst_release(dst);
}

// ---- dispatch ---------------------------------------------------------------------------------

static bool ndisc_suppress_frag_ndisc(struct sk_buff *skb)
{
	struct inet6_dev *idev = __in6_dev_get(skb->dev);

	if (!idev)
		return true;
	if ((IP6CB(skb)->flags & IP6SKB_FRAGMENTED) && idev->cnf.suppress_frag_ndisc) {
		pr_warn_ratelimited("Received fragmented ndisc packet. Carefully consider disabling suppress_frag_ndisc.\n");
		return true;
	}
	return false;
}

int ndisc_rcv(struct sk_buff *skb)
{
	struct nd_msg *msg;

	if (ndisc_suppress_frag_ndisc(skb))
		return 0;
	if (skb_linearize(skb))
		return 0;

	// Back to the ICMPv6 header: from here on skb->len is the message's length.
	msg = (struct nd_msg *)skb_transport_header(skb);
	if ((u8 *)msg < skb->head || (u8 *)msg > skb->data)
		return 0;
	__skb_push(skb, (unsigned int)(skb->data - (u8 *)msg));
	if (skb->len < sizeof(struct icmp6hdr))
		return 0;

	// RFC 4861 6.1, 7.1: a hop limit of 255 proves the sender is on the link.
	if (ipv6_hdr(skb)->hop_limit != 255) {
		dynamic_pr_debug("NDISC: invalid hop-limit: %d\n", ipv6_hdr(skb)->hop_limit);
		return 0;
	}
	if (msg->icmph.icmp6_code != 0) {
		dynamic_pr_debug("NDISC: invalid ICMPv6 code: %d\n", msg->icmph.icmp6_code);
		return 0;
	}

	memset(NEIGH_CB(skb), 0, sizeof(struct neighbour_cb));

	switch (msg->icmph.icmp6_type) {
	case NDISC_NEIGHBOUR_SOLICITATION:
		ndisc_recv_ns(skb);
		break;
	case NDISC_NEIGHBOUR_ADVERTISEMENT:
		ndisc_recv_na(skb);
		break;
	case NDISC_ROUTER_SOLICITATION:
		ndisc_recv_rs(skb);
		break;
	case NDISC_ROUTER_ADVERTISEMENT:
		ndisc_router_discovery(skb);
		break;
	case NDISC_REDIRECT:
		ndisc_redirect_rcv(skb);
		break;
	default:
		break;
	}
	return 0;
}

// A delayed proxy answer: the solicitation again, now marked as replayed.
void pndisc_redo(struct sk_buff *skb)
{
	ndisc_recv_ns(skb);
	kfree_skb(skb);
}
