// IPv6 addresses as routing netlink and the address ioctls see them: the address message, the
// add, change and delete requests, the single-address query, the dumps of unicast, multicast
// and anycast addresses, and the ioctl entry points.
//
// Every request runs under RTNL (taken by the routing-netlink dispatcher or by the ioctl entry
// points here). Dumps read each interface's lists under its read lock and may interleave with
// changes; the namespace's address generation counter, folded into the dump's consistency
// sequence, marks what they may have missed.
//
// The trust boundary is the message: lengths come from the attribute policy, prefix lengths
// and lifetimes are checked here before anything is changed.
#include <net/addrconf.h>
#include <net/if_inet6.h>
#include <net/ipv6.h>
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <net/dst.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <net/ip.h>
#include <asm/uaccess.h>
#include <norvo/netdevice.h>
#include <norvo/if_addr.h>
#include <norvo/if_arp.h>
#include <norvo/ipv6.h>
#include <norvo/capability.h>
#include <norvo/uaccess.h>
#include <norvo/jiffies.h>
#include <norvo/sockios.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/export.h>
#include <norvo/printk.h>

static const struct nla_policy ifa_ipv6_policy[IFA_MAX + 1] = {
	[IFA_UNSPEC] = {},
	[IFA_ADDRESS] = { NLA_UNSPEC, sizeof(struct in6_addr) },
	[IFA_LOCAL] = { NLA_UNSPEC, sizeof(struct in6_addr) },
	[IFA_LABEL] = {},
	[IFA_BROADCAST] = {},
	[IFA_ANYCAST] = {},
	[IFA_CACHEINFO] = { NLA_UNSPEC, sizeof(struct ifa_cacheinfo) },
	[IFA_MULTICAST] = {},
	[IFA_FLAGS] = { NLA_U32, 0 },
};

// Flags a request may set on an address; the rest belong to the kernel.
#define IFA_REQUEST_FLAGS                                                                    \
	(ADDRF_NODAD | ADDRF_HOMEADDRESS | ADDRF_MANAGETEMPADDR | ADDRF_NOPREFIXROUTE |      \
	 IFA_F_MCAUTOJOIN)

// The longest lifetime kept, in seconds: beyond it the count of ticks no longer fits 31 bits.
#define ADDRCONF_MAX_LFT (0x7fffffffU / HZ)

static inline bool addrconf_finite_lft(u32 lft)
{
	return lft != INFINITY_LIFE_TIME;
}

// Seconds as the prefix-route helpers take an expiry: clock ticks of 100 per second.
static inline unsigned long addrconf_lft_to_clock(u32 lft)
{
	return (unsigned long)lft * 100UL;
}

// ---- message fill ----------------------------------------------------------------------------

static u8 rt_scope(int ifa_scope)
{
	if (ifa_scope & IFA_HOST)
		return RT_SCOPE_HOST;
	if (ifa_scope & IFA_LINK)
		return RT_SCOPE_LINK;
	if (ifa_scope & IFA_SITE)
		return RT_SCOPE_SITE;
	return RT_SCOPE_UNIVERSE;
}

// Hundredths of a second since start-up; the tick counter began 300 s below zero. Widened so
// that the product does not wrap after a few days.
static u32 cstamp_delta(unsigned long cstamp)
{
	return (u32)(((u64)(u32)(cstamp - INITIAL_JIFFIES) * 100U) / HZ);
}

static void put_ifaddrmsg(struct nlmsghdr *nlh, u8 prefixlen, u32 flags, u8 scope, int ifindex)
{
	struct ifaddrmsg *ifm = (struct ifaddrmsg *)nlmsg_data(nlh);

	ifm->ifa_family = AF_INET6;
	ifm->ifa_prefixlen = prefixlen;
	ifm->ifa_flags = (u8)flags;
	ifm->ifa_scope = scope;
	ifm->ifa_index = (u32)ifindex;
}

static int put_cacheinfo(struct sk_buff *skb, unsigned long cstamp, unsigned long tstamp,
			 u32 preferred, u32 valid)
{
	struct ifa_cacheinfo ci;

	ci.cstamp = cstamp_delta(cstamp);
	ci.tstamp = cstamp_delta(tstamp);
	ci.ifa_prefered = preferred;
	ci.ifa_valid = valid;
	return nla_put(skb, IFA_CACHEINFO, sizeof(ci), &ci);
}

size_t inet6_ifaddr_msgsize(void)
{
	return NLMSG_ALIGN(sizeof(struct ifaddrmsg)) + nla_total_size(16) // IFA_LOCAL
	       + nla_total_size(16) // IFA_ADDRESS
	       + nla_total_size(sizeof(struct ifa_cacheinfo)) + nla_total_size(4); // IFA_FLAGS
}

int inet6_fill_ifaddr(struct sk_buff *skb, struct inet6_ifaddr *ifa, u32 portid, u32 seq,
		      int event, unsigned int flags)
{
	struct nlmsghdr *nlh;
	u32 preferred, valid;

	nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct ifaddrmsg), (int)flags);
	if (!nlh)
		return -EMSGSIZE;
	put_ifaddrmsg(nlh, (u8)ifa->prefix_len, ifa->flags, rt_scope(ifa->scope),
		      ifa->idev->dev->ifindex);

	if (!((ifa->flags & ADDRF_PERMANENT) && !addrconf_finite_lft(ifa->prefered_lft))) {
		preferred = ifa->prefered_lft;
		valid = ifa->valid_lft;
		if (addrconf_finite_lft(preferred)) {
			unsigned long secs = (jiffies - ifa->tstamp) / HZ;
			u32 e = secs > 0xfffffffeUL ? 0xfffffffeU : (u32)secs;

			preferred = preferred > e ? preferred - e : 0;
			if (addrconf_finite_lft(valid))
				valid = valid > e ? valid - e : 0;
		}
	} else {
		preferred = INFINITY_LIFE_TIME;
		valid = INFINITY_LIFE_TIME;
	}

	if (!ipv6_addr_any(&ifa->peer_addr)) {
		if (nla_put(skb, IFA_LOCAL, 16, &ifa->addr) < 0 ||
		    nla_put(skb, IFA_ADDRESS, 16, &ifa->peer_addr) < 0)
			goto error;
	} else if (nla_put(skb, IFA_ADDRESS, 16, &ifa->addr) < 0) {
		goto error;
	}
	if (put_cacheinfo(skb, ifa->cstamp, ifa->tstamp, preferred, valid) < 0 ||
	    nla_put_u32(skb, IFA_FLAGS, ifa->flags) < 0)
		goto error;
	nlmsg_end(skb, nlh);
	return 0;

error:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}
EXPORT_SYMBOL(inet6_fill_ifaddr);

static int inet6_fill_ifmcaddr(struct sk_buff *skb, struct ifmcaddr6 *ifmca, u32 portid,
			       u32 seq, int event, unsigned int flags)
{
	u8 scope = (__ipv6_addr_type(&ifmca->mca_addr) & IFA_SITE) ? RT_SCOPE_SITE
								      : RT_SCOPE_UNIVERSE;
	int ifindex = ifmca->idev->dev->ifindex;
	struct nlmsghdr *nlh;

	nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct ifaddrmsg), (int)flags);
	if (!nlh)
		return -EMSGSIZE;
	put_ifaddrmsg(nlh, 128, ADDRF_PERMANENT, scope, ifindex);
	if (nla_put(skb, IFA_MULTICAST, 16, &ifmca->mca_addr) < 0 ||
	    put_cacheinfo(skb, ifmca->mca_cstamp, ifmca->mca_tstamp, INFINITY_LIFE_TIME,
			  INFINITY_LIFE_TIME) < 0) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	nlmsg_end(skb, nlh);
	return 0;
}

static int inet6_fill_ifacaddr(struct sk_buff *skb, struct ifacaddr6 *ifaca, u32 portid,
			       u32 seq, int event, unsigned int flags)
{
	u8 scope = (__ipv6_addr_type(&ifaca->aca_addr) & IFA_SITE) ? RT_SCOPE_SITE
								      : RT_SCOPE_UNIVERSE;
	int ifindex = ifaca->aca_idev->dev->ifindex;
	struct nlmsghdr *nlh;

	nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct ifaddrmsg), (int)flags);
	if (!nlh)
		return -EMSGSIZE;
	put_ifaddrmsg(nlh, 128, ADDRF_PERMANENT, scope, ifindex);
	if (nla_put(skb, IFA_ANYCAST, 16, &ifaca->aca_addr) < 0 ||
	    put_cacheinfo(skb, ifaca->aca_cstamp, ifaca->aca_tstamp, INFINITY_LIFE_TIME,
			  INFINITY_LIFE_TIME) < 0) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	nlmsg_end(skb, nlh);
	return 0;
}

// ---- requests --------------------------------------------------------------------------------

// The address a request names and, for a point-to-point address, its peer.
static struct in6_addr *extract_addr(struct nlattr *addr, struct nlattr *local,
				     struct in6_addr **peer)
{
	struct in6_addr *pfx = nullptr;

	*peer = nullptr;
	if (addr)
		pfx = (struct in6_addr *)nla_data(addr);
	if (local) {
		if (pfx && !ipv6_addr_equal(pfx, (struct in6_addr *)nla_data(local)))
			*peer = pfx;
		pfx = (struct in6_addr *)nla_data(local);
	}
	return pfx;
}

int ipv6_mc_config(struct sock *sk, bool join, const struct in6_addr *addr, int ifindex)
{
	int ret;

	ASSERT_RTNL();
	if (!sk)
		return -ENOPROTOOPT;
	lock_sock(sk);
	if (join)
		ret = ipv6_sock_mc_join(sk, ifindex, addr);
	else
		ret = ipv6_sock_mc_drop(sk, ifindex, addr);
	release_sock(sk);
	return ret;
}

// Lifetimes of a request turned into what the address keeps: flags gain ADDRF_PERMANENT for an
// infinite valid lifetime and ADDRF_DEPRECATED for a preferred lifetime of 0; *expires and
// *rt_flags are what the prefix route gets.
static void addrconf_request_lft(u32 *valid_lft, u32 *prefered_lft, u32 *ifa_flags,
				 unsigned long *expires, u32 *rt_flags)
{
	if (addrconf_finite_lft(*valid_lft)) {
		*valid_lft = addrconf_lft_fixup(*valid_lft);
		*expires = addrconf_lft_to_clock(*valid_lft);
		*rt_flags = RT6F_EXPIRES;
	} else {
		*expires = 0;
		*rt_flags = 0;
		*ifa_flags |= ADDRF_PERMANENT;
	}
	if (addrconf_finite_lft(*prefered_lft)) {
		*prefered_lft = addrconf_lft_fixup(*prefered_lft);
		if (!*prefered_lft)
			*ifa_flags |= ADDRF_DEPRECATED;
	}
}

int inet6_addr_add(struct net *net, int ifindex, const struct in6_addr *pfx,
		   const struct in6_addr *peer_pfx, unsigned int plen, u32 ifa_flags,
		   u32 prefered_lft, u32 valid_lft)
{
	struct inet6_ifaddr *ifp;
	struct inet6_dev *idev;
	struct net_device *dev;
	unsigned long expires;
	u32 rt_flags;
	int scope;

	ASSERT_RTNL();
	if (plen > 128)
		return -EINVAL;
	if (!valid_lft || prefered_lft > valid_lft)
		return -EINVAL;
	if ((ifa_flags & ADDRF_MANAGETEMPADDR) && plen != 64)
		return -EINVAL;
	dev = __dev_get_by_index(net, ifindex);
	if (!dev)
		return -ENODEV;
	idev = addrconf_add_dev(dev);
	if (IS_ERR(idev))
		return (int)PTR_ERR(idev);

	if (ifa_flags & IFA_F_MCAUTOJOIN) {
		int ret = ipv6_mc_config(net->ipv6.mc_autojoin_sk, true, pfx, ifindex);

		if (ret < 0)
			return ret;
	}

	scope = __ipv6_addr_type(pfx) & IPV6_ADDR_SCOPE_MASK;
	addrconf_request_lft(&valid_lft, &prefered_lft, &ifa_flags, &expires, &rt_flags);

	ifp = ipv6_add_addr(idev, pfx, peer_pfx ? peer_pfx : &in6addr_any, plen, scope,
			    ifa_flags & ~(u32)IFA_F_MCAUTOJOIN, valid_lft, prefered_lft);
	if (IS_ERR(ifp)) {
		if (ifa_flags & IFA_F_MCAUTOJOIN)
			ipv6_mc_config(net->ipv6.mc_autojoin_sk, false, pfx, ifindex);
		return (int)PTR_ERR(ifp);
	}
	if (!(ifa_flags & ADDRF_NOPREFIXROUTE))
		addrconf_prefix_route(&ifp->addr, ifp->prefix_len, dev, expires, rt_flags);
	// A manual address is never optimistic: the flags above cannot carry ADDRF_OPTIMISTIC.
	addrconf_dad_start(ifp);
	if (ifa_flags & ADDRF_MANAGETEMPADDR)
		manage_tempaddrs(idev, ifp, valid_lft, prefered_lft, true, jiffies);
	in6_ifa_put(ifp);
	addrconf_verify_rtnl();
	return 0;
}

// An address that takes ADDRF_NOPREFIXROUTE gives up its prefix route as its deletion would:
// another permanent (or route-less) address of the prefix keeps the route as it is; otherwise
// other addresses of the prefix let it expire with the last of them; with none it goes.
static void inet6_addr_drop_prefix_route(struct inet6_ifaddr *ifp)
{
	struct inet6_dev *idev = ifp->idev;
	unsigned long now = jiffies, left = 0;
	struct inet6_ifaddr *ifa;
	struct rt6_info *rt;
	bool del = true;

	read_lock_bh(&idev->lock);
	list_for_each_entry(ifa, &idev->addr_list, if_list) {
		if (ifa == ifp || !ipv6_prefix_equal(&ifa->addr, &ifp->addr, ifp->prefix_len))
			continue;
		if (ifa->flags & (ADDRF_PERMANENT | ADDRF_NOPREFIXROUTE)) {
			read_unlock_bh(&idev->lock);
			return;
		}
		del = false;
		spin_lock(&ifa->lock);
		unsigned long l = (unsigned long)ADDRCONF_MAX_LFT * HZ;
		if (addrconf_finite_lft(ifa->valid_lft)) {
			unsigned long end = ifa->tstamp + (unsigned long)addrconf_lft_fixup(ifa->valid_lft) * HZ;

			l = time_after(end, now) ? end - now : 0;
		}
		spin_unlock(&ifa->lock);
		if (l > left)
			left = l;
	}
	read_unlock_bh(&idev->lock);

	rt = addrconf_get_prefix_route(&ifp->addr, (int)ifp->prefix_len, idev->dev, 0,
				       RT6F_GATEWAY | RT6F_DEFAULT);
	if (!rt)
		return;
	if (del) {
		ip6_del_rt(rt);
		return;
	}
	if (!(rt->rt6i_flags & RT6F_EXPIRES))
		rt6_set_expires(rt, now + left);
	dst_release(&rt->dst);
}

// The change of an existing address by a replacing RTM_NEWADDR.
static int inet6_addr_modify(struct inet6_ifaddr *ifp, u32 ifa_flags, u32 prefered_lft,
			     u32 valid_lft)
{
	bool had_prefixroute, was_managetempaddr;
	unsigned long expires;
	u32 rt_flags;

	ASSERT_RTNL();
	if (!valid_lft || prefered_lft > valid_lft)
		return -EINVAL;
	if ((ifa_flags & ADDRF_MANAGETEMPADDR) &&
	    ((ifp->flags & ADDRF_TEMPORARY) || ifp->prefix_len != 64))
		return -EINVAL;

	addrconf_request_lft(&valid_lft, &prefered_lft, &ifa_flags, &expires, &rt_flags);
	ifa_flags &= ~(u32)IFA_F_MCAUTOJOIN;

	spin_lock_bh(&ifp->lock);
	was_managetempaddr = ifp->flags & ADDRF_MANAGETEMPADDR;
	had_prefixroute = (ifp->flags & ADDRF_PERMANENT) && !(ifp->flags & ADDRF_NOPREFIXROUTE);
	ifp->flags &= ~(ADDRF_DEPRECATED | ADDRF_PERMANENT | ADDRF_NODAD | ADDRF_HOMEADDRESS |
			ADDRF_MANAGETEMPADDR | ADDRF_NOPREFIXROUTE);
	ifp->flags |= ifa_flags;
	ifp->tstamp = jiffies;
	ifp->valid_lft = valid_lft;
	ifp->prefered_lft = prefered_lft;
	spin_unlock_bh(&ifp->lock);

	if (!(ifp->flags & ADDRF_TENTATIVE))
		ipv6_ifa_notify(0, ifp);

	if (!(ifa_flags & ADDRF_NOPREFIXROUTE)) {
		addrconf_prefix_route(&ifp->addr, ifp->prefix_len, ifp->idev->dev, expires,
				      rt_flags);
	} else if (had_prefixroute) {
		inet6_addr_drop_prefix_route(ifp);
	}
	if (was_managetempaddr || (ifa_flags & ADDRF_MANAGETEMPADDR)) {
		// Giving up the flag ends the temporary addresses with the next lifetime check.
		if (was_managetempaddr && !(ifa_flags & ADDRF_MANAGETEMPADDR))
			valid_lft = prefered_lft = 0;
		manage_tempaddrs(ifp->idev, ifp, valid_lft, prefered_lft,
				 !was_managetempaddr && (ifa_flags & ADDRF_MANAGETEMPADDR), jiffies);
	}
	addrconf_verify_rtnl();
	return 0;
}

int inet6_rtm_newaddr(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	ASSERT_RTNL();
	struct net *net = sock_net(skb->sk);
	u32 valid_lft = INFINITY_LIFE_TIME, preferred_lft = INFINITY_LIFE_TIME;
	struct nlattr *tb[IFA_MAX + 1];
	struct in6_addr *pfx, *peer_pfx;
	struct inet6_ifaddr *ifa;
	struct net_device *dev;
	struct ifaddrmsg *ifm;
	u32 ifa_flags;
	int err;

	err = nlmsg_parse(nlh, sizeof(*ifm), tb, IFA_MAX, ifa_ipv6_policy);
	if (err < 0)
		return err;
	ifm = (struct ifaddrmsg *)nlmsg_data(nlh);
	pfx = extract_addr(tb[IFA_ADDRESS], tb[IFA_LOCAL], &peer_pfx);
	if (!pfx)
		return -EINVAL;
	if (tb[IFA_CACHEINFO]) {
		struct ifa_cacheinfo ci;

		memcpy(&ci, nla_data(tb[IFA_CACHEINFO]), sizeof(ci));
		valid_lft = ci.ifa_valid;
		preferred_lft = ci.ifa_prefered;
	}
	dev = __dev_get_by_index(net, (int)ifm->ifa_index);
	if (!dev)
		return -ENODEV;
	ifa_flags = tb[IFA_FLAGS] ? nla_get_u32(tb[IFA_FLAGS]) : ifm->ifa_flags;
	ifa_flags &= IFA_REQUEST_FLAGS;

	ifa = ipv6_get_ifaddr(net, pfx, dev, 1);
	if (!ifa)
		// Created whatever the create flag says.
		return inet6_addr_add(net, dev->ifindex, pfx, peer_pfx, ifm->ifa_prefixlen,
				      ifa_flags, preferred_lft, valid_lft);

	if ((nlh->nlmsg_flags & NLM_F_EXCL) || !(nlh->nlmsg_flags & NLM_F_REPLACE))
		err = -EEXIST;
	else
		err = inet6_addr_modify(ifa, ifa_flags, preferred_lft, valid_lft);
	in6_ifa_put(ifa);
	return err;
}

int inet6_addr_del(struct net *net, int ifindex, u32 ifa_flags, const struct in6_addr *pfx,
		   unsigned int plen)
{
	struct inet6_ifaddr *ifp;
	struct inet6_dev *idev;
	struct net_device *dev;

	ASSERT_RTNL();
	if (plen > 128)
		return -EINVAL;
	dev = __dev_get_by_index(net, ifindex);
	if (!dev)
		return -ENODEV;
	idev = __in6_dev_get(dev);
	if (!idev)
		return -ENXIO;

	read_lock_bh(&idev->lock);
	list_for_each_entry(ifp, &idev->addr_list, if_list) {
		if (ifp->prefix_len != plen || !ipv6_addr_equal(pfx, &ifp->addr))
			continue;
		in6_ifa_hold(ifp);
		read_unlock_bh(&idev->lock);
		if (!(ifp->flags & ADDRF_TEMPORARY) && (ifa_flags & ADDRF_MANAGETEMPADDR))
			manage_tempaddrs(idev, ifp, 0, 0, false, jiffies);
		ipv6_del_addr(ifp);
		addrconf_verify_rtnl();
		if (ipv6_addr_is_multicast(pfx))
			ipv6_mc_config(net->ipv6.mc_autojoin_sk, false, pfx, dev->ifindex);
		return 0;
	}
	read_unlock_bh(&idev->lock);
	return -EADDRNOTAVAIL;
}

int inet6_rtm_deladdr(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	ASSERT_RTNL();
	struct net *net = sock_net(skb->sk);
	struct nlattr *tb[IFA_MAX + 1];
	struct in6_addr *pfx, *peer_pfx;
	struct ifaddrmsg *ifm;
	u32 ifa_flags;
	int err;

	err = nlmsg_parse(nlh, sizeof(*ifm), tb, IFA_MAX, ifa_ipv6_policy);
	if (err < 0)
		return err;
	ifm = (struct ifaddrmsg *)nlmsg_data(nlh);
	pfx = extract_addr(tb[IFA_ADDRESS], tb[IFA_LOCAL], &peer_pfx);
	if (!pfx)
		return -EINVAL;
	// Only the 32-bit flags attribute can carry ADDRF_MANAGETEMPADDR.
	ifa_flags = tb[IFA_FLAGS] ? nla_get_u32(tb[IFA_FLAGS]) : 0;
	ifa_flags &= ADDRF_MANAGETEMPADDR;
	return inet6_addr_del(net, (int)ifm->ifa_index, ifa_flags, pfx, ifm->ifa_prefixlen);
}

int inet6_rtm_getaddr(struct sk_buff *in_skb, struct nlmsghdr *nlh)
{
	ASSERT_RTNL();
	struct net *net = sock_net(in_skb->sk);
	struct nlattr *tb[IFA_MAX + 1];
	struct in6_addr *addr, *peer;
	struct net_device *dev = nullptr;
	struct inet6_ifaddr *ifa;
	struct ifaddrmsg *ifm;
	struct sk_buff *skb;
	int err;

	err = nlmsg_parse(nlh, sizeof(*ifm), tb, IFA_MAX, ifa_ipv6_policy);
	if (err < 0)
		return err;
	ifm = (struct ifaddrmsg *)nlmsg_data(nlh);
	addr = extract_addr(tb[IFA_ADDRESS], tb[IFA_LOCAL], &peer);
	if (!addr)
		return -EINVAL;
	if (ifm->ifa_index)
		dev = __dev_get_by_index(net, (int)ifm->ifa_index);
	ifa = ipv6_get_ifaddr(net, addr, dev, 1);
	if (!ifa)
		return -EADDRNOTAVAIL;

	skb = nlmsg_new(inet6_ifaddr_msgsize(), GFP_KERNEL);
	if (!skb) {
		err = -ENOBUFS;
		goto out;
	}
	err = inet6_fill_ifaddr(skb, ifa, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, RTM_NEWADDR,
				0);
	if (err < 0) {
		WARN_ON(err == -EMSGSIZE); // inet6_ifaddr_msgsize() is wrong
		kfree_skb(skb);
		goto out;
	}
	err = rtnl_unicast(skb, net, NETLINK_CB(in_skb).portid);
out:
	in6_ifa_put(ifa);
	return err;
}

// ---- dumps -----------------------------------------------------------------------------------

enum addr_type_t {
	UNICAST_ADDR,
	MULTICAST_ADDR,
	ANYCAST_ADDR,
};

// One interface's entries from position s_ip_idx on; *p_ip_idx is where the walk stopped (the
// entry that did not fit, or the end). Takes the interface's read lock.
static int in6_dump_addrs(struct inet6_dev *idev, struct sk_buff *skb,
			  struct netlink_callback *cb, enum addr_type_t type, int s_ip_idx,
			  int *p_ip_idx)
{
	u32 portid = NETLINK_CB(cb->skb).portid, seq = cb->nlh->nlmsg_seq;
	int err = 0, ip_idx = 0;

	read_lock_bh(&idev->lock);
	switch (type) {
	case UNICAST_ADDR: {
		struct inet6_ifaddr *ifa;

		list_for_each_entry(ifa, &idev->addr_list, if_list) {
			if (ip_idx >= s_ip_idx) {
				struct nlmsghdr *last = (struct nlmsghdr *)skb_tail_pointer(skb);

				err = inet6_fill_ifaddr(skb, ifa, portid, seq, RTM_NEWADDR,
							NLM_F_MULTI);
				if (err < 0)
					break;
				nl_dump_check_consistent(cb, last);
			}
			ip_idx++;
		}
		break;
	}
	case MULTICAST_ADDR:
		for (struct ifmcaddr6 *ifmca = idev->mc_list; ifmca; ifmca = ifmca->next) {
			if (ip_idx >= s_ip_idx) {
				err = inet6_fill_ifmcaddr(skb, ifmca, portid, seq, RTM_GETMULTICAST,
							  NLM_F_MULTI);
				if (err < 0)
					break;
			}
			ip_idx++;
		}
		break;
	case ANYCAST_ADDR:
		for (struct ifacaddr6 *ifaca = idev->ac_list; ifaca; ifaca = ifaca->aca_next) {
			if (ip_idx >= s_ip_idx) {
				err = inet6_fill_ifacaddr(skb, ifaca, portid, seq, RTM_GETANYCAST,
							  NLM_F_MULTI);
				if (err < 0)
					break;
			}
			ip_idx++;
		}
		break;
	}
	read_unlock_bh(&idev->lock);
	*p_ip_idx = ip_idx;
	return err;
}

// Resume position: (device hash bucket, device within the bucket, entry within the device).
static int inet6_dump_addr(struct sk_buff *skb, struct netlink_callback *cb,
			   enum addr_type_t type)
{
	struct net *net = sock_net(skb->sk);
	int h, s_h = (int)cb->args[0];
	int idx = 0, s_idx = (int)cb->args[1];
	int ip_idx = 0, s_ip_idx = (int)cb->args[2];
	struct net_device *dev;

	rcu_read_lock();
	cb->seq = (unsigned int)atomic_read(&net->ipv6.dev_addr_genid) ^ net->dev_base_seq;
	for (h = s_h; h < NETDEV_HASHENTRIES; h++, s_idx = 0) {
		idx = 0;
		hlist_for_each_entry_rcu(dev, &net->dev_index_head[h], index_hlist) {
			struct inet6_dev *idev;

			if (idx < s_idx)
				goto cont;
			if (h > s_h || idx > s_idx)
				s_ip_idx = 0;
			ip_idx = 0;
			idev = __in6_dev_get(dev);
			if (!idev)
				goto cont;
			if (in6_dump_addrs(idev, skb, cb, type, s_ip_idx, &ip_idx) < 0)
				goto done;
cont:
			idx++;
		}
	}
done:
	rcu_read_unlock();
	cb->args[0] = h;
	cb->args[1] = idx;
	cb->args[2] = ip_idx;
	return skb->len;
}

int inet6_dump_ifaddr(struct sk_buff *skb, struct netlink_callback *cb)
{
	ASSERT_RTNL();
	return inet6_dump_addr(skb, cb, UNICAST_ADDR);
}

int inet6_dump_ifmcaddr(struct sk_buff *skb, struct netlink_callback *cb)
{
	ASSERT_RTNL();
	return inet6_dump_addr(skb, cb, MULTICAST_ADDR);
}

int inet6_dump_ifacaddr(struct sk_buff *skb, struct netlink_callback *cb)
{
	ASSERT_RTNL();
	return inet6_dump_addr(skb, cb, ANYCAST_ADDR);
}

// ---- ioctls ----------------------------------------------------------------------------------

// The parameter block of the tunnel drivers' add-tunnel ioctl.
struct addrconf_tunnel_parm {
	char name[IFNAMSIZ];
	int link;
	__be16 i_flags;
	__be16 o_flags;
	__be32 i_key;
	__be32 o_key;
	struct iphdr iph;
};
static_assert(sizeof(struct addrconf_tunnel_parm) == 52);

enum { ADDRCONF_SIOCADDTUNNEL = 0x89F1 };

int addrconf_add_ifaddr(struct net *net, void __user *arg)
{
	struct in6_ifreq ireq;
	int err;

	if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
		return -EPERM;
	if (copy_from_user(&ireq, arg, sizeof(ireq)))
		return -EFAULT;
	rtnl_lock();
	err = inet6_addr_add(net, ireq.ifr6_ifindex, &ireq.ifr6_addr, nullptr, ireq.ifr6_prefixlen,
			     ADDRF_PERMANENT, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
	rtnl_unlock();
	return err;
}

int addrconf_del_ifaddr(struct net *net, void __user *arg)
{
	struct in6_ifreq ireq;
	int err;

	if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
		return -EPERM;
	if (copy_from_user(&ireq, arg, sizeof(ireq)))
		return -EFAULT;
	rtnl_lock();
	err = inet6_addr_del(net, ireq.ifr6_ifindex, 0, &ireq.ifr6_addr, ireq.ifr6_prefixlen);
	rtnl_unlock();
	return err;
}

// Sets the remote end of an IPv6-in-IPv4 tunnel: the tunnel device's own add-tunnel operation
// makes a new tunnel towards the IPv4 address in the last 4 bytes, which is then opened.
int addrconf_set_dstaddr(struct net *net, void __user *arg)
{
	struct in6_ifreq ireq;
	struct net_device *dev;
	int err = -EINVAL;

	rtnl_lock();
	err = -EFAULT;
	if (copy_from_user(&ireq, arg, sizeof(ireq)))
		goto err_exit;
	dev = __dev_get_by_index(net, ireq.ifr6_ifindex);
	err = -ENODEV;
	if (!dev || dev->type != ARPHRD_SIT)
		goto err_exit;

	err = -EADDRNOTAVAIL;
	if (!(__ipv6_addr_type(&ireq.ifr6_addr) & IPV6_ADDR_COMPATv4))
		goto err_exit;
	{
		struct addrconf_tunnel_parm p;
		struct ifreq ifr = {};

		memset(&p, 0, sizeof(p));
		p.iph.daddr = ireq.ifr6_addr.s6_addr32[3];
		p.iph.saddr = 0;
		p.iph.version = 4;
		p.iph.ihl = 5;
		p.iph.protocol = IPPROTO_IPV6;
		p.iph.ttl = 64;
		memcpy(ifr.ifr_name, dev->name, IFNAMSIZ);
		ifr.ifr_data = (void __user *)&p;

		err = -EOPNOTSUPP;
		if (!dev->netdev_ops->ndo_do_ioctl)
			goto err_exit;
		{
			// The operation reads its argument from user memory: the request lives in
			// kernel memory, so the copy checks are lifted for the call.
			mm_segment_t oldfs = get_fs();

			set_fs(KERNEL_DS);
			err = dev->netdev_ops->ndo_do_ioctl(dev, &ifr, ADDRCONF_SIOCADDTUNNEL);
			set_fs(oldfs);
		}
		if (err == 0) {
			err = -ENOBUFS;
			dev = __dev_get_by_name(net, p.name);
			if (!dev)
				goto err_exit;
			err = dev_open(dev);
		}
	}
err_exit:
	rtnl_unlock();
	return err;
}
