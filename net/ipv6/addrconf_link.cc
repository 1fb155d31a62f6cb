// The IPv6 view of an interface in routing netlink: the IPv6 attributes of link messages (flags,
// timing, the configuration array, the counters, the token and the address-generation mode),
// the two settings they accept (token and address-generation mode), the IPv6-only link dump and
// its notifications, and the netconf messages of forwarding, multicast forwarding and proxy
// neighbour discovery.
//
// Messages are built under RTNL or RCU; the token is copied under the record's read lock and
// written under its write lock. Setting a token needs RTNL.
#include <net/addrconf.h>
#include <norvo/ipv6_netlink.h>
#include <net/if_inet6.h>
#include <net/ipv6.h>
#include <net/ndisc.h>
#include <net/neighbour.h>
#include <net/netconf.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/rtnl_link.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <net/netns/mib.h>
#include <norvo/netdevice.h>
#include <norvo/if_link.h>
#include <norvo/ipv6.h>
#include <norvo/jiffies.h>
#include <norvo/percpu.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <norvo/printk.h>

// ---- the IPv6 link attributes ----------------------------------------------------------------


static size_t inet6_ifla6_size(void)
{
	return nla_total_size(4) // IFLA_INET6_FLAGS
	       + nla_total_size(sizeof(struct ifla_cacheinfo)) // IFLA_INET6_CACHEINFO
	       + nla_total_size(DEVCONF_MAX * 4) // IFLA_INET6_CONF
	       + nla_total_size(IPSTATS_MIB_COUNTERS * 8) // IFLA_INET6_STATS
	       + nla_total_size(ICMP6_MIB_COUNTERS * 8) // IFLA_INET6_ICMP6STATS
	       + nla_total_size(sizeof(struct in6_addr)) // IFLA_INET6_TOKEN
	       + nla_total_size(1); // IFLA_INET6_ADDR_GEN_MODE
}

static size_t inet6_if_nlmsg_size(void)
{
	return NLMSG_ALIGN(sizeof(struct ifinfomsg)) + nla_total_size(IFNAMSIZ) // IFLA_IFNAME
	       + nla_total_size(MAX_ADDR_LEN) // IFLA_ADDRESS
	       + nla_total_size(4) // IFLA_MTU
	       + nla_total_size(4) // IFLA_LINK
	       + nla_total_size(inet6_ifla6_size()); // IFLA_PROTINFO
}

// Hundredths of a second since start-up, as address messages carry their stamps.
static u32 inet6_tstamp_delta(unsigned long stamp)
{
	return (u32)(((u64)(u32)(stamp - INITIAL_JIFFIES) * 100U) / HZ);
}

static void ipv6_store_devconf(const struct ipv6_devconf *cnf, s32 *array, int bytes)
{
	BUG_ON(bytes < (int)(DEVCONF_MAX * sizeof(s32)));
	memset(array, 0, (size_t)bytes);
	array[DEVCONF_FORWARDING] = cnf->forwarding;
	array[DEVCONF_HOPLIMIT] = cnf->hop_limit;
	array[DEVCONF_MTU6] = cnf->mtu6;
	array[DEVCONF_ACCEPT_RA] = cnf->accept_ra;
	array[DEVCONF_ACCEPT_REDIRECTS] = cnf->accept_redirects;
	array[DEVCONF_AUTOCONF] = cnf->autoconf;
	array[DEVCONF_DAD_TRANSMITS] = cnf->dad_transmits;
	array[DEVCONF_RTR_SOLICITS] = cnf->rtr_solicits;
	array[DEVCONF_RTR_SOLICIT_INTERVAL] = (s32)jiffies_to_msecs((unsigned long)cnf->rtr_solicit_interval);
	array[DEVCONF_RTR_SOLICIT_DELAY] = (s32)jiffies_to_msecs((unsigned long)cnf->rtr_solicit_delay);
	array[DEVCONF_USE_TEMPADDR] = cnf->use_tempaddr;
	array[DEVCONF_TEMP_VALID_LFT] = cnf->temp_valid_lft;
	array[DEVCONF_TEMP_PREFERED_LFT] = cnf->temp_prefered_lft;
	array[DEVCONF_REGEN_MAX_RETRY] = cnf->regen_max_retry;
	array[DEVCONF_MAX_DESYNC_FACTOR] = cnf->max_desync_factor;
	array[DEVCONF_MAX_ADDRESSES] = cnf->max_addresses;
	array[DEVCONF_FORCE_MLD_VERSION] = cnf->force_mld_version;
	array[DEVCONF_ACCEPT_RA_DEFRTR] = cnf->accept_ra_defrtr;
	array[DEVCONF_ACCEPT_RA_PINFO] = cnf->accept_ra_pinfo;
	array[DEVCONF_ACCEPT_RA_RTR_PREF] = cnf->accept_ra_rtr_pref;
	array[DEVCONF_RTR_PROBE_INTERVAL] = (s32)jiffies_to_msecs((unsigned long)cnf->rtr_probe_interval);
	array[DEVCONF_ACCEPT_RA_RT_INFO_MAX_PLEN] = cnf->accept_ra_rt_info_max_plen;
	array[DEVCONF_PROXY_NDP] = cnf->proxy_ndp;
	array[DEVCONF_OPTIMISTIC_DAD] = cnf->optimistic_dad;
	array[DEVCONF_ACCEPT_SOURCE_ROUTE] = cnf->accept_source_route;
	array[DEVCONF_MC_FORWARDING] = cnf->mc_forwarding;
	array[DEVCONF_DISABLE_IPV6] = cnf->disable_ipv6;
	array[DEVCONF_ACCEPT_DAD] = cnf->accept_dad;
	array[DEVCONF_FORCE_TLLAO] = cnf->force_tllao;
	array[DEVCONF_NDISC_NOTIFY] = cnf->ndisc_notify;
	array[DEVCONF_MLDV1_UNSOLICITED_REPORT_INTERVAL] =
		(s32)jiffies_to_msecs((unsigned long)cnf->mldv1_unsolicited_report_interval);
	array[DEVCONF_MLDV2_UNSOLICITED_REPORT_INTERVAL] =
		(s32)jiffies_to_msecs((unsigned long)cnf->mldv2_unsolicited_report_interval);
	array[DEVCONF_SUPPRESS_FRAG_NDISC] = cnf->suppress_frag_ndisc;
	array[DEVCONF_ACCEPT_RA_FROM_LOCAL] = cnf->accept_ra_from_local;
	array[DEVCONF_USE_OPTIMISTIC] = cnf->use_optimistic;
	array[DEVCONF_ACCEPT_RA_MTU] = cnf->accept_ra_mtu;
	// DEVCONF_STABLE_SECRET stays 0: the secret is never reported.
}

// Element 0 is the number of elements; the rest the counters, summed over all CPUs.
static void ipv6_store_ipstats(struct ipstats_mib __percpu *mib, u8 *dst)
{
	u64 v = IPSTATS_MIB_COUNTERS;

	memcpy(dst, &v, 8);
	for (int i = 1; i < IPSTATS_MIB_COUNTERS; i++) {
		v = mib ? snmp_fold_field64(mib, i, offsetof(struct ipstats_mib, syncp)) : 0;
		memcpy(dst + i * 8, &v, 8);
	}
}

static void ipv6_store_icmp6stats(struct icmpv6_mib_device *mib, u8 *dst)
{
	u64 v = ICMP6_MIB_COUNTERS;

	memcpy(dst, &v, 8);
	for (int i = 1; i < ICMP6_MIB_COUNTERS; i++) {
		v = mib ? (u64)atomic_long_read(&mib->mibs[i]) : 0;
		memcpy(dst + i * 8, &v, 8);
	}
}

int inet6_fill_ifla6_attrs(struct sk_buff *skb, struct inet6_dev *idev)
{
	struct ifla_cacheinfo ci;
	struct nlattr *nla;

	if (nla_put_u32(skb, IFLA_INET6_FLAGS, idev->if_flags) < 0)
		return -EMSGSIZE;
	ci.max_reasm_len = IPV6_MAXPLEN;
	ci.tstamp = inet6_tstamp_delta(idev->tstamp);
	ci.reachable_time = idev->nd_parms ? jiffies_to_msecs((unsigned long)idev->nd_parms->reachable_time) : 0;
	ci.retrans_time = idev->nd_parms ? jiffies_to_msecs((unsigned long)NEIGH_VAR(idev->nd_parms, RETRANS_TIME)) : 0;
	if (nla_put(skb, IFLA_INET6_CACHEINFO, sizeof(ci), &ci) < 0)
		return -EMSGSIZE;

	nla = nla_reserve(skb, IFLA_INET6_CONF, DEVCONF_MAX * sizeof(s32));
	if (!nla)
		return -EMSGSIZE;
	ipv6_store_devconf(&idev->cnf, (s32 *)nla_data(nla), nla_len(nla));

	nla = nla_reserve(skb, IFLA_INET6_STATS, IPSTATS_MIB_COUNTERS * sizeof(u64));
	if (!nla)
		return -EMSGSIZE;
	ipv6_store_ipstats(idev->stats.ipv6, (u8 *)nla_data(nla));

	nla = nla_reserve(skb, IFLA_INET6_ICMP6STATS, ICMP6_MIB_COUNTERS * sizeof(u64));
	if (!nla)
		return -EMSGSIZE;
	ipv6_store_icmp6stats(idev->stats.icmpv6dev, (u8 *)nla_data(nla));

	nla = nla_reserve(skb, IFLA_INET6_TOKEN, sizeof(struct in6_addr));
	if (!nla)
		return -EMSGSIZE;
	if (nla_put_u8(skb, IFLA_INET6_ADDR_GEN_MODE, idev->addr_gen_mode) < 0)
		return -EMSGSIZE;

	read_lock_bh(&idev->lock);
	memcpy(nla_data(nla), idev->token.s6_addr, sizeof(struct in6_addr));
	read_unlock_bh(&idev->lock);
	return 0;
}

static size_t inet6_get_link_af_size(const struct net_device *dev)
{
	if (!__in6_dev_get(dev))
		return 0;
	return inet6_ifla6_size();
}

static int inet6_fill_link_af(struct sk_buff *skb, const struct net_device *dev)
{
	struct inet6_dev *idev = __in6_dev_get(dev);

	if (!idev)
		return -ENODATA;
	if (inet6_fill_ifla6_attrs(skb, idev) < 0)
		return -EMSGSIZE;
	return 0;
}

static const struct nla_policy inet6_af_policy[IFLA_INET6_MAX + 1] = {
	[IFLA_INET6_UNSPEC] = {},
	[IFLA_INET6_FLAGS] = {},
	[IFLA_INET6_CONF] = {},
	[IFLA_INET6_STATS] = {},
	[IFLA_INET6_MCAST] = {},
	[IFLA_INET6_CACHEINFO] = {},
	[IFLA_INET6_ICMP6STATS] = {},
	[IFLA_INET6_TOKEN] = { NLA_UNSPEC, sizeof(struct in6_addr) },
	[IFLA_INET6_ADDR_GEN_MODE] = { NLA_U8, 0 },
};

static int inet6_validate_link_af(const struct net_device *dev, const struct nlattr *nla)
{
	struct nlattr *tb[IFLA_INET6_MAX + 1];

	if (dev && !__in6_dev_get(dev))
		return -EAFNOSUPPORT;
	return nla_parse(tb, IFLA_INET6_MAX, (const struct nlattr *)nla_data(nla), nla_len(nla),
			 inet6_af_policy);
}

// accept_ra: 0 never, 1 unless the interface forwards, 2 even then.
static bool inet6_accepts_ra(const struct inet6_dev *idev)
{
	return idev->cnf.forwarding ? idev->cnf.accept_ra == 2 : idev->cnf.accept_ra > 0;
}

static int inet6_set_iftoken(struct inet6_dev *idev, const struct in6_addr *token)
{
	struct net_device *dev = idev->dev;
	struct inet6_ifaddr *ifp;
	struct in6_addr ll_addr;
	bool update_rs = false;

	ASSERT_RTNL();
	if (ipv6_addr_any(token))
		return -EINVAL;
	if (dev->flags & (IFF_LOOPBACK | IFF_NOARP))
		return -EINVAL;
	if (!inet6_accepts_ra(idev))
		return -EINVAL;
	if (idev->cnf.rtr_solicits <= 0)
		return -EINVAL;

	// Only the interface identifier half is ever kept: the prefix half stays zero.
	write_lock_bh(&idev->lock);
	memcpy(idev->token.s6_addr + 8, token->s6_addr + 8, 8);
	write_unlock_bh(&idev->lock);

	// Ask routers again at once, so that addresses with the new identifier come soon.
	if (!idev->dead && (idev->if_flags & IDEVF_READY) &&
	    !ipv6_get_lladdr(dev, &ll_addr, ADDRF_TENTATIVE | ADDRF_OPTIMISTIC)) {
		ndisc_send_rs(dev, &ll_addr, &in6addr_linklocal_allrouters);
		update_rs = true;
	}

	write_lock_bh(&idev->lock);
	if (update_rs) {
		idev->if_flags |= IDEVF_RS_SENT;
		idev->rs_probes = 1;
		addrconf_mod_rs_timer(idev, (unsigned long)idev->cnf.rtr_solicit_interval);
	}
	// Addresses made from the old token expire at the next check; the next advertisement
	// forms their replacements.
	list_for_each_entry(ifp, &idev->addr_list, if_list) {
		spin_lock(&ifp->lock);
		if (ifp->tokenized) {
			ifp->valid_lft = 0;
			ifp->prefered_lft = 0;
		}
		spin_unlock(&ifp->lock);
	}
	write_unlock_bh(&idev->lock);
	inet6_ifinfo_notify(RTM_NEWLINK, idev);
	addrconf_verify_rtnl();
	return 0;
}

static int inet6_set_link_af(struct net_device *dev, const struct nlattr *nla)
{
	struct inet6_dev *idev = __in6_dev_get(dev);
	struct nlattr *tb[IFLA_INET6_MAX + 1];
	int err = -EINVAL;

	if (!idev)
		return -EAFNOSUPPORT;
	// Validated already (inet6_validate_link_af).
	if (nla_parse(tb, IFLA_INET6_MAX, (const struct nlattr *)nla_data(nla), nla_len(nla),
		      inet6_af_policy) < 0)
		return -EINVAL;

	if (tb[IFLA_INET6_TOKEN]) {
		err = inet6_set_iftoken(idev, (const struct in6_addr *)nla_data(tb[IFLA_INET6_TOKEN]));
		if (err)
			return err;
	}
	if (tb[IFLA_INET6_ADDR_GEN_MODE]) {
		u8 mode = nla_get_u8(tb[IFLA_INET6_ADDR_GEN_MODE]);
		struct net *net = dev_net(dev);

		if (mode > IN6_ADDR_GEN_MODE_STABLE_PRIVACY)
			return -EINVAL;
		if (mode == IN6_ADDR_GEN_MODE_STABLE_PRIVACY &&
		    !idev->cnf.stable_secret.initialized &&
		    !net->ipv6.devconf_dflt->stable_secret.initialized)
			return -EINVAL;
		idev->addr_gen_mode = mode;
		err = 0;
	}
	return err;
}

struct rtnl_af_ops inet6_ops = {
	.list = {},
	.family = AF_INET6,
	.fill_link_af = inet6_fill_link_af,
	.get_link_af_size = inet6_get_link_af_size,
	.validate_link_af = inet6_validate_link_af,
	.set_link_af = inet6_set_link_af,
};

// ---- the IPv6 link message -------------------------------------------------------------------

int inet6_fill_ifinfo(struct sk_buff *skb, struct inet6_dev *idev, u32 portid, u32 seq,
		      int event, unsigned int flags)
{
	struct net_device *dev = idev->dev;
	struct ifinfomsg *hdr;
	struct nlmsghdr *nlh;
	struct nlattr *protoinfo;

	nlh = nlmsg_put(skb, portid, seq, event, sizeof(*hdr), (int)flags);
	if (!nlh)
		return -EMSGSIZE;
	hdr = (struct ifinfomsg *)nlmsg_data(nlh);
	hdr->ifi_family = AF_INET6;
	hdr->__ifi_pad = 0;
	hdr->ifi_type = dev->type;
	hdr->ifi_index = dev->ifindex;
	hdr->ifi_flags = dev_get_flags(dev);
	hdr->ifi_change = 0;

	if (nla_put_string(skb, IFLA_IFNAME, dev->name) < 0 ||
	    (dev->addr_len && nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->dev_addr) < 0) ||
	    nla_put_u32(skb, IFLA_MTU, dev->mtu) < 0 ||
	    (dev->ifindex != dev_get_iflink(dev) &&
	     nla_put_u32(skb, IFLA_LINK, (u32)dev_get_iflink(dev)) < 0))
		goto nla_put_failure;
	protoinfo = nla_nest_start(skb, IFLA_PROTINFO);
	if (!protoinfo)
		goto nla_put_failure;
	if (inet6_fill_ifla6_attrs(skb, idev) < 0)
		goto nla_put_failure;
	nla_nest_end(skb, protoinfo);
	nlmsg_end(skb, nlh);
	return 0;

nla_put_failure:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

// Resume position: (device hash bucket, device within the bucket).
int inet6_dump_ifinfo(struct sk_buff *skb, struct netlink_callback *cb)
{
	ASSERT_RTNL();
	struct net *net = sock_net(skb->sk);
	int h, s_h = (int)cb->args[0];
	int idx = 0, s_idx = (int)cb->args[1];
	struct net_device *dev;

	rcu_read_lock();
	for (h = s_h; h < NETDEV_HASHENTRIES; h++, s_idx = 0) {
		idx = 0;
		hlist_for_each_entry_rcu(dev, &net->dev_index_head[h], index_hlist) {
			struct inet6_dev *idev;

			if (idx < s_idx)
				goto cont;
			idev = __in6_dev_get(dev);
			if (!idev)
				goto cont;
			if (inet6_fill_ifinfo(skb, idev, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq,
					      RTM_NEWLINK, NLM_F_MULTI) < 0)
				goto out;
cont:
			idx++;
		}
	}
out:
	rcu_read_unlock();
	cb->args[1] = idx;
	cb->args[0] = h;
	return skb->len;
}

void inet6_ifinfo_notify(int event, struct inet6_dev *idev)
{
	struct net *net = dev_net(idev->dev);
	struct sk_buff *skb;
	int err = -ENOBUFS;

	skb = nlmsg_new(inet6_if_nlmsg_size(), GFP_ATOMIC);
	if (!skb)
		goto errout;
	err = inet6_fill_ifinfo(skb, idev, 0, 0, event, 0);
	if (err < 0) {
		WARN_ON(err == -EMSGSIZE); // inet6_if_nlmsg_size() is wrong
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, 0, RTNLGRP_IPV6_IFINFO, nullptr, GFP_ATOMIC);
	return;
errout:
	rtnl_set_sk_err(net, RTNLGRP_IPV6_IFINFO, err);
}

// ---- netconf ---------------------------------------------------------------------------------

// type is one NETCONFA_* attribute, or -1 for all of them.
static int inet6_netconf_msgsize_devconf(int type)
{
	int size = NLMSG_ALIGN(sizeof(struct netconfmsg)) + nla_total_size(4); // NETCONFA_IFINDEX
	bool all = type == -1;

	if (all || type == NETCONFA_FORWARDING)
		size += nla_total_size(4);
	if (all || type == NETCONFA_MC_FORWARDING)
		size += nla_total_size(4);
	if (all || type == NETCONFA_PROXY_NEIGH)
		size += nla_total_size(4);
	return size;
}

static int inet6_netconf_fill_devconf(struct sk_buff *skb, int ifindex,
				      const struct ipv6_devconf *devconf, u32 portid, u32 seq,
				      int event, unsigned int flags, int type)
{
	struct nlmsghdr *nlh;
	struct netconfmsg *ncm;
	bool all = type == -1;

	nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct netconfmsg), (int)flags);
	if (!nlh)
		return -EMSGSIZE;
	ncm = (struct netconfmsg *)nlmsg_data(nlh);
	ncm->ncm_family = AF_INET6;

	if (nla_put_u32(skb, NETCONFA_IFINDEX, (u32)ifindex) < 0)
		goto nla_put_failure;
	if ((all || type == NETCONFA_FORWARDING) &&
	    nla_put_u32(skb, NETCONFA_FORWARDING, (u32)devconf->forwarding) < 0)
		goto nla_put_failure;
	if ((all || type == NETCONFA_MC_FORWARDING) &&
	    nla_put_u32(skb, NETCONFA_MC_FORWARDING, (u32)devconf->mc_forwarding) < 0)
		goto nla_put_failure;
	if ((all || type == NETCONFA_PROXY_NEIGH) &&
	    nla_put_u32(skb, NETCONFA_PROXY_NEIGH, (u32)devconf->proxy_ndp) < 0)
		goto nla_put_failure;
	nlmsg_end(skb, nlh);
	return 0;

nla_put_failure:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

void inet6_netconf_notify_devconf(struct net *net, int type, int ifindex,
				  struct ipv6_devconf *devconf)
{
	struct sk_buff *skb;
	int err = -ENOBUFS;

	skb = nlmsg_new((size_t)inet6_netconf_msgsize_devconf(type), GFP_ATOMIC);
	if (!skb)
		goto errout;
	err = inet6_netconf_fill_devconf(skb, ifindex, devconf, 0, 0, RTM_NEWNETCONF, 0, type);
	if (err < 0) {
		WARN_ON(err == -EMSGSIZE); // inet6_netconf_msgsize_devconf() is wrong
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, 0, RTNLGRP_IPV6_NETCONF, nullptr, GFP_ATOMIC);
	return;
errout:
	rtnl_set_sk_err(net, RTNLGRP_IPV6_NETCONF, err);
}

static const struct nla_policy devconf_ipv6_policy[NETCONFA_MAX + 1] = {
	[NETCONFA_UNSPEC] = {},
	[NETCONFA_IFINDEX] = { NLA_UNSPEC, 4 },
	[NETCONFA_FORWARDING] = { NLA_UNSPEC, 4 },
	[NETCONFA_RP_FILTER] = {},
	[NETCONFA_MC_FORWARDING] = {},
	[NETCONFA_PROXY_NEIGH] = { NLA_UNSPEC, 4 },
};

int inet6_netconf_get_devconf(struct sk_buff *in_skb, struct nlmsghdr *nlh)
{
	ASSERT_RTNL();
	struct net *net = sock_net(in_skb->sk);
	struct nlattr *tb[NETCONFA_MAX + 1];
	struct ipv6_devconf *devconf;
	struct inet6_dev *idev;
	struct net_device *dev;
	struct sk_buff *skb;
	int ifindex, err;

	err = nlmsg_parse(nlh, sizeof(struct netconfmsg), tb, NETCONFA_MAX, devconf_ipv6_policy);
	if (err < 0)
		return err;
	if (!tb[NETCONFA_IFINDEX])
		return -EINVAL;

	ifindex = (int)nla_get_u32(tb[NETCONFA_IFINDEX]);
	switch (ifindex) {
	case NETCONFA_IFINDEX_ALL:
		devconf = net->ipv6.devconf_all;
		break;
	case NETCONFA_IFINDEX_DEFAULT:
		devconf = net->ipv6.devconf_dflt;
		break;
	default:
		dev = __dev_get_by_index(net, ifindex);
		if (!dev)
			return -EINVAL;
		idev = __in6_dev_get(dev);
		if (!idev)
			return -EINVAL;
		devconf = &idev->cnf;
		break;
	}

	skb = nlmsg_new((size_t)inet6_netconf_msgsize_devconf(-1), GFP_ATOMIC);
	if (!skb)
		return -ENOBUFS;
	err = inet6_netconf_fill_devconf(skb, ifindex, devconf, NETLINK_CB(in_skb).portid,
					 nlh->nlmsg_seq, RTM_NEWNETCONF, 0, -1);
	if (err < 0) {
		WARN_ON(err == -EMSGSIZE); // inet6_netconf_msgsize_devconf() is wrong
		kfree_skb(skb);
		return err;
	}
	return rtnl_unicast(skb, net, NETLINK_CB(in_skb).portid);
}

// Resume position: (bucket, device within the bucket); bucket NETDEV_HASHENTRIES is the "all"
// message still to send and the one after it the "default" message.
int inet6_netconf_dump_devconf(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	int h, s_h = (int)cb->args[0];
	int idx = 0, s_idx = (int)cb->args[1];
	u32 portid = NETLINK_CB(cb->skb).portid;
	u32 seq = cb->nlh->nlmsg_seq;
	struct net_device *dev;

	for (h = s_h; h < NETDEV_HASHENTRIES; h++, s_idx = 0) {
		idx = 0;
		rcu_read_lock();
		cb->seq = (unsigned int)atomic_read(&net->ipv6.dev_addr_genid) ^ net->dev_base_seq;
		hlist_for_each_entry_rcu(dev, &net->dev_index_head[h], index_hlist) {
			struct inet6_dev *idev;

			if (idx >= s_idx && (idev = __in6_dev_get(dev)) != nullptr) {
				struct nlmsghdr *last = (struct nlmsghdr *)skb_tail_pointer(skb);

				if (inet6_netconf_fill_devconf(skb, dev->ifindex, &idev->cnf, portid, seq,
							       RTM_NEWNETCONF, NLM_F_MULTI, -1) < 0) {
					rcu_read_unlock();
					goto done;
				}
				nl_dump_check_consistent(cb, last);
			}
			idx++;
		}
		rcu_read_unlock();
	}
	if (h == NETDEV_HASHENTRIES) {
		if (inet6_netconf_fill_devconf(skb, NETCONFA_IFINDEX_ALL, net->ipv6.devconf_all, portid,
					       seq, RTM_NEWNETCONF, NLM_F_MULTI, -1) < 0)
			goto done;
		h++;
	}
	if (h == NETDEV_HASHENTRIES + 1) {
		if (inet6_netconf_fill_devconf(skb, NETCONFA_IFINDEX_DEFAULT, net->ipv6.devconf_dflt,
					       portid, seq, RTM_NEWNETCONF, NLM_F_MULTI, -1) < 0)
			goto done;
		h++;
	}
done:
	cb->args[0] = h;
	cb->args[1] = idx;
	return skb->len;
}
