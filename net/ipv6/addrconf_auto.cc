// Addresses made without manual configuration: the link-local address of an interface whose
// link comes up, the addresses of loopback and tunnel devices, global addresses formed from
// the prefixes routers advertise, the 64-bit interface identifiers that go into them (EUI-64
// per device type, ISATAP, stable privacy), and the router-solicitation timer.
//
// The stable-privacy generator hashes in one static block under its own spin lock, held only
// for the hashing. The solicitation timer holds a record reference while armed and runs under
// the record's write lock, dropping it around the send.
#define pr_fmt(fmt) "IPv6: " fmt
#include "addrconf_internal.h"
#include <net/ipv6.h>
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <net/ndisc.h>
#include <net/rtnetlink.h>
#include <net/netlink.h>
#include <net/net_namespace.h>
#include <norvo/netdevice.h>
#include <norvo/inetdevice.h>
#include <norvo/if_arp.h>
#include <norvo/etherdevice.h>
#include <norvo/cryptohash.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/export.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/net.h>
#include <norvo/jiffies.h>

#ifndef ARPHRD_IEEE802154
#define ARPHRD_IEEE802154 804
#endif
#ifndef ARPHRD_6LOWPAN
#define ARPHRD_6LOWPAN 825
#endif

// ---- interface identifiers ---------------------------------------------------------------------

// IPv4 ranges whose ISATAP identifiers are not universal (RFC 5214): value and mask, host order.
static const struct {
	u32 net, mask;
} isatap_local_nets[] = {
	{ 0x00000000, 0xff000000 }, // this network
	{ 0x0a000000, 0xff000000 }, // private
	{ 0x7f000000, 0xff000000 }, // loopback
	{ 0xa9fe0000, 0xffff0000 }, // link-local
	{ 0xac100000, 0xfff00000 }, // private
	{ 0xc0000200, 0xffffff00 }, // documentation
	{ 0xc0586300, 0xffffff00 }, // 6to4 relay anycast
	{ 0xc0a80000, 0xffff0000 }, // private
	{ 0xc6120000, 0xfffe0000 }, // benchmarking
	{ 0xe0000000, 0xf0000000 }, // multicast
	{ 0xffffffff, 0xffffffff }, // limited broadcast
};

int __ipv6_isatap_ifid(u8 *eui, __be32 addr)
{
	u32 a = ntohl(addr);
	bool local = false;

	if (addr == 0)
		return -1;
	for (const auto &n : isatap_local_nets)
		local |= (a & n.mask) == n.net;
	eui[0] = local ? 0x00 : 0x02;
	eui[1] = 0;
	eui[2] = 0x5E;
	eui[3] = 0xFE;
	memcpy(eui + 4, &addr, 4);
	return 0;
}
EXPORT_SYMBOL(__ipv6_isatap_ifid);

static int addrconf_ifid_eui48(u8 *eui, const struct net_device *dev)
{
	if (dev->addr_len != ETH_ALEN)
		return -1;
	memcpy(eui, dev->dev_addr, 3);
	memcpy(eui + 5, dev->dev_addr + 3, 3);
	// Devices sharing one hardware address tell their identifiers apart by dev_id; such an
	// identifier is not the universal one, so the bit stays.
	if (dev->dev_id) {
		eui[3] = (u8)(dev->dev_id >> 8);
		eui[4] = (u8)dev->dev_id;
	} else {
		eui[3] = 0xFF;
		eui[4] = 0xFE;
		eui[0] ^= 2;
	}
	return 0;
}

int ipv6_generate_eui64(u8 *eui, struct net_device *dev)
{
	switch (dev->type) {
	case ARPHRD_ETHER:
	case ARPHRD_FDDI:
		return addrconf_ifid_eui48(eui, dev);
	case ARPHRD_ARCNET:
		if (dev->addr_len != 1)
			return -1;
		memset(eui, 0, 7);
		eui[7] = dev->dev_addr[0];
		return 0;
	case ARPHRD_INFINIBAND:
		if (dev->addr_len != 20)
			return -1;
		memcpy(eui, dev->dev_addr + 12, 8);
		eui[0] |= 2;
		return 0;
	case ARPHRD_SIT:
		if (dev->priv_flags & IFF_ISATAP)
			return __ipv6_isatap_ifid(eui, *(__be32 *)dev->dev_addr);
		return -1;
	case ARPHRD_IPGRE:
		return __ipv6_isatap_ifid(eui, *(__be32 *)dev->dev_addr);
	case ARPHRD_IEEE802154:
	case ARPHRD_6LOWPAN:
		if (dev->addr_len != 8)
			return -1;
		memcpy(eui, dev->dev_addr, 8);
		eui[0] ^= 2;
		return 0;
	case ARPHRD_IEEE1394:
		if (dev->addr_len != 16)
			return -1;
		memcpy(eui, dev->dev_addr, 8);
		eui[0] ^= 2;
		return 0;
	case ARPHRD_TUNNEL6:
		memcpy(eui, dev->perm_addr, 3);
		memcpy(eui + 5, dev->perm_addr + 3, 3);
		eui[3] = 0xFF;
		eui[4] = 0xFE;
		eui[0] ^= 2;
		return 0;
	}
	return -1;
}
EXPORT_SYMBOL(ipv6_generate_eui64);

// The identifier of the first usable link-local address, narrowest end first.
static int ipv6_inherit_eui64(u8 *eui, struct inet6_dev *idev)
{
	struct inet6_ifaddr *ifp;
	int err = -1;

	read_lock_bh(&idev->lock);
	list_for_each_entry_reverse(ifp, &idev->addr_list, if_list) {
		if (ifp->scope > IFA_LINK)
			break;
		if (ifp->scope == IFA_LINK && !(ifp->flags & ADDRF_TENTATIVE)) {
			memcpy(eui, ifp->addr.s6_addr + 8, 8);
			err = 0;
			break;
		}
	}
	read_unlock_bh(&idev->lock);
	return err;
}

// Identifiers that must never be used: all zero, the reserved IEEE range and the subnet
// anycast range (RFC 5453).
static bool ipv6_reserved_interfaceid(const struct in6_addr *a)
{
	if ((a->s6_addr32[2] | a->s6_addr32[3]) == 0)
		return true;
	if (a->s6_addr32[2] == htonl(0x02005eff) &&
	    (a->s6_addr32[3] & htonl(0xfe000000)) == htonl(0xfe000000))
		return true;
	if (a->s6_addr32[2] == htonl(0xfdffffff) &&
	    (a->s6_addr32[3] & htonl(0xffffff80)) == htonl(0xffffff80))
		return true;
	return false;
}

// The hash input block: secret, prefix, permanent hardware address, DAD counter.
union stable_privacy_block {
	char data[SHA_WORKSPACE_WORDS * 4];
	struct __attribute__((packed)) {
		struct in6_addr secret;
		__be32 prefix[2];
		unsigned char hwaddr[MAX_ADDR_LEN];
		u8 dad_count;
	} f;
};
static_assert(sizeof(union stable_privacy_block) == 64);
static_assert(offsetof(union stable_privacy_block, f.prefix) == 16);
static_assert(offsetof(union stable_privacy_block, f.hwaddr) == 24);
static_assert(offsetof(union stable_privacy_block, f.dad_count) == 56);

static DEFINE_SPINLOCK(stable_privacy_lock);
static u32 stable_privacy_digest[SHA_DIGEST_WORDS];
static u32 stable_privacy_ws[SHA_WORKSPACE_WORDS];
static union stable_privacy_block stable_privacy_data;

int ipv6_generate_stable_address(struct in6_addr *address, u8 dad_count,
				 const struct inet6_dev *idev)
{
	struct net *net = dev_net(idev->dev);
	struct in6_addr secret, temp;

	if (idev->cnf.stable_secret.initialized)
		secret = idev->cnf.stable_secret.secret;
	else if (net->ipv6.devconf_dflt->stable_secret.initialized)
		secret = net->ipv6.devconf_dflt->stable_secret.secret;
	else
		return -1;

	for (;;) {
		spin_lock_bh(&stable_privacy_lock);
		sha_init(stable_privacy_digest);
		memset(&stable_privacy_data, 0, sizeof(stable_privacy_data));
		memset(stable_privacy_ws, 0, sizeof(stable_privacy_ws));
		memcpy(stable_privacy_data.f.hwaddr, idev->dev->perm_addr,
		       min_t(unsigned int, idev->dev->addr_len, MAX_ADDR_LEN));
		stable_privacy_data.f.prefix[0] = address->s6_addr32[0];
		stable_privacy_data.f.prefix[1] = address->s6_addr32[1];
		stable_privacy_data.f.secret = secret;
		stable_privacy_data.f.dad_count = dad_count;
		// One compression of the single block, no padding: the identifier only has to
		// be stable and unpredictable, not a standard digest.
		sha_transform(stable_privacy_digest, stable_privacy_data.data, stable_privacy_ws);
		temp = *address;
		temp.s6_addr32[2] = (__be32)stable_privacy_digest[0];
		temp.s6_addr32[3] = (__be32)stable_privacy_digest[1];
		spin_unlock_bh(&stable_privacy_lock);

		if (!ipv6_reserved_interfaceid(&temp))
			break;
		dad_count++;
		if (dad_count > net->ipv6.sysctl.idgen_retries)
			return -1;
	}
	*address = temp;
	return 0;
}
EXPORT_SYMBOL(ipv6_generate_stable_address);

// ---- link-local and special addresses --------------------------------------------------------------

void addrconf_add_linklocal(struct inet6_dev *idev, const struct in6_addr *addr, u32 flags)
{
	struct inet6_ifaddr *ifp;
	u32 addr_flags = flags | ADDRF_PERMANENT;

	if (idev->cnf.optimistic_dad && !dev_net(idev->dev)->ipv6.devconf_all->forwarding)
		addr_flags |= ADDRF_OPTIMISTIC;
	ifp = ipv6_add_addr(idev, addr, nullptr, 64, IFA_LINK, addr_flags, INFINITY_LIFE_TIME,
			    INFINITY_LIFE_TIME);
	if (IS_ERR(ifp))
		return;
	addrconf_prefix_route(&ifp->addr, ifp->prefix_len, idev->dev, 0, 0);
	addrconf_dad_start(ifp);
	in6_ifa_put(ifp);
}
EXPORT_SYMBOL(addrconf_add_linklocal);

void addrconf_addr_gen(struct inet6_dev *idev, bool prefix_route)
{
	struct in6_addr addr;

	ipv6_addr_set(&addr, htonl(0xFE800000), 0, 0, 0);
	switch (idev->addr_gen_mode) {
	case IN6_ADDR_GEN_MODE_STABLE_PRIVACY:
		if (!ipv6_generate_stable_address(&addr, 0, idev))
			addrconf_add_linklocal(idev, &addr, ADDRF_STABLE_PRIVACY);
		else if (prefix_route)
			addrconf_prefix_route(&addr, 64, idev->dev, 0, 0);
		break;
	case IN6_ADDR_GEN_MODE_EUI64:
		if (!ipv6_generate_eui64(addr.s6_addr + 8, idev->dev))
			addrconf_add_linklocal(idev, &addr, 0);
		else if (prefix_route)
			addrconf_prefix_route(&addr, 64, idev->dev, 0, 0);
		break;
	default:
		break;
	}
}
EXPORT_SYMBOL(addrconf_addr_gen);

// A permanent address usable at once: no DAD ever runs for it.
void add_addr(struct inet6_dev *idev, const struct in6_addr *addr, int plen, int scope)
{
	struct inet6_ifaddr *ifp;

	ifp = ipv6_add_addr(idev, addr, nullptr, plen, scope, ADDRF_PERMANENT,
			    INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
	if (IS_ERR(ifp))
		return;
	spin_lock_bh(&ifp->lock);
	ifp->flags &= ~ADDRF_TENTATIVE;
	spin_unlock_bh(&ifp->lock);
	ipv6_ifa_notify(RTM_NEWADDR, ifp);
	in6_ifa_put(ifp);
}
EXPORT_SYMBOL(add_addr);

static void init_loopback(struct net_device *dev)
{
	struct inet6_dev *idev = ipv6_find_idev(dev);
	struct net_device *sp_dev;

	ASSERT_RTNL();
	if (!idev) {
		pr_debug("%s: add_dev failed\n", "init_loopback");
		return;
	}
	add_addr(idev, &in6addr_loopback, 128, IFA_HOST);

	// Local routes of other devices' addresses lead through loopback; ones made while it
	// was away are made again.
	for_each_netdev(dev_net(dev), sp_dev) {
		struct inet6_dev *sp_idev;
		struct inet6_ifaddr *sp_ifa;

		if (!strcmp(sp_dev->name, dev->name))
			continue;
		sp_idev = __in6_dev_get(sp_dev);
		if (!sp_idev)
			continue;
		read_lock_bh(&sp_idev->lock);
		list_for_each_entry(sp_ifa, &sp_idev->addr_list, if_list) {
			if (sp_ifa->flags & (ADDRF_DADFAILED | ADDRF_TENTATIVE))
				continue;
			if (sp_ifa->rt && sp_ifa->rt->rt6i_node && sp_ifa->rt->dst.obsolete <= 0)
				continue;
			struct rt6_info *sp_rt = addrconf_dst_alloc(sp_idev, &sp_ifa->addr, false);
			if (IS_ERR(sp_rt))
				continue;
			if (sp_ifa->rt)
				addrconf_rt_put(sp_ifa->rt);
			sp_ifa->rt = sp_rt;
			ip6_ins_rt(sp_rt);
		}
		read_unlock_bh(&sp_idev->lock);
	}
}

static void addrconf_dev_config(struct net_device *dev)
{
	struct inet6_dev *idev = addrconf_add_dev(dev);

	if (IS_ERR(idev))
		return;
	addrconf_addr_gen(idev, false);
}

// IPv4-derived addresses of a non-ISATAP SIT device: its own IPv4 address, or every IPv4
// address of every device that is up.
static void sit_add_v4_addrs(struct inet6_dev *idev)
{
	struct net_device *dev;
	struct net *net = dev_net(idev->dev);
	struct in6_addr addr = {};
	int scope, plen;
	u32 pflags = 0;

	ASSERT_RTNL();
	memcpy(&addr.s6_addr32[3], idev->dev->dev_addr, 4);
	if (idev->dev->flags & IFF_POINTOPOINT) {
		addr.s6_addr32[0] = htonl(0xfe800000);
		scope = IFA_LINK;
		plen = 64;
	} else {
		scope = IPV6_ADDR_COMPATv4;
		plen = 96;
		pflags |= RT6F_NONEXTHOP;
	}
	if (addr.s6_addr32[3]) {
		add_addr(idev, &addr, plen, scope);
		addrconf_prefix_route(&addr, plen, idev->dev, 0, pflags);
		return;
	}
	for_each_netdev(net, dev) {
		struct in_device *in_dev = __in_dev_get_rtnl(dev);
		struct in_ifaddr *ifa;
		int flag = scope;

		if (!in_dev || !(dev->flags & IFF_UP))
			continue;
		in_dev_for_each_ifa(ifa, in_dev) {
			addr.s6_addr32[3] = ifa->ifa_local;
			if (ifa->ifa_scope == RT_SCOPE_LINK)
				continue;
			if (ifa->ifa_scope >= RT_SCOPE_HOST) {
				if (idev->dev->flags & IFF_POINTOPOINT)
					continue;
				flag |= IFA_HOST;
			}
			add_addr(idev, &addr, plen, flag);
			addrconf_prefix_route(&addr, plen, idev->dev, 0, pflags);
		}
	}
}

static void addrconf_sit_config(struct net_device *dev)
{
	struct inet6_dev *idev;

	ASSERT_RTNL();
	idev = ipv6_find_idev(dev);
	if (!idev) {
		pr_debug("%s: add_dev failed\n", "addrconf_sit_config");
		return;
	}
	if (dev->priv_flags & IFF_ISATAP) {
		struct in6_addr addr;

		ipv6_addr_set(&addr, htonl(0xFE800000), 0, 0, 0);
		if (!ipv6_generate_eui64(addr.s6_addr + 8, dev))
			addrconf_add_linklocal(idev, &addr, 0);
		return;
	}
	sit_add_v4_addrs(idev);
	if (dev->flags & IFF_POINTOPOINT) {
		struct fib6_config cfg = {};

		cfg.fc_table = RT6_TABLE_LOCAL;
		cfg.fc_metric = IP6_RT_PRIO_ADDRCONF;
		cfg.fc_ifindex = dev->ifindex;
		cfg.fc_dst_len = 8;
		cfg.fc_flags = RT6F_UP;
		cfg.fc_nlinfo.nl_net = dev_net(dev);
		ipv6_addr_set(&cfg.fc_dst, htonl(0xFF000000), 0, 0, 0);
		ip6_route_add(&cfg);
	}
}

static void addrconf_gre_config(struct net_device *dev)
{
	struct inet6_dev *idev;

	ASSERT_RTNL();
	idev = ipv6_find_idev(dev);
	if (!idev) {
		pr_debug("%s: add_dev failed\n", "addrconf_gre_config");
		return;
	}
	addrconf_addr_gen(idev, true);
}

// The per-type configuration of a device coming up.
void addrconf_dev_up_config(struct net_device *dev)
{
	switch (dev->type) {
	case ARPHRD_SIT:
		addrconf_sit_config(dev);
		break;
	case ARPHRD_IPGRE:
		addrconf_gre_config(dev);
		break;
	case ARPHRD_LOOPBACK:
		init_loopback(dev);
		break;
	case ARPHRD_ETHER:
	case ARPHRD_ARCNET:
	case ARPHRD_IEEE1394:
	case ARPHRD_INFINIBAND:
	case ARPHRD_TUNNEL6:
	case ARPHRD_FDDI:
	case ARPHRD_IEEE802154:
	case ARPHRD_6LOWPAN:
		addrconf_dev_config(dev);
		break;
	default:
		break;
	}
}

// ---- router solicitation -----------------------------------------------------------------------

// The record's lock held for writing.
void addrconf_mod_rs_timer(struct inet6_dev *idev, unsigned long when)
{
	lockdep_assert_held_write(&idev->lock);
	if (!timer_pending(&idev->rs_timer))
		in6_dev_hold(idev);
	mod_timer(&idev->rs_timer, jiffies + when);
}

void addrconf_rs_timer(unsigned long data)
{
	struct inet6_dev *idev = (struct inet6_dev *)data;
	struct net_device *dev = idev->dev;
	struct in6_addr lladdr;

	write_lock(&idev->lock);
	if (idev->dead || !(idev->if_flags & IDEVF_READY))
		goto out;
	if (!ipv6_accept_ra(idev))
		goto out;
	// An answer came.
	if (idev->if_flags & IDEVF_RA_RCVD)
		goto out;

	if (idev->rs_probes++ < idev->cnf.rtr_solicits) {
		write_unlock(&idev->lock);
		if (ipv6_get_lladdr(dev, &lladdr, ADDRF_TENTATIVE))
			goto put;
		ndisc_send_rs(dev, &lladdr, &in6addr_linklocal_allrouters);
		write_lock(&idev->lock);
		// The last solicitation waits the delay for late answers, the others the interval.
		addrconf_mod_rs_timer(idev, idev->rs_probes == idev->cnf.rtr_solicits ?
						    idev->cnf.rtr_solicit_delay :
						    idev->cnf.rtr_solicit_interval);
	} else {
		pr_debug("%s: no IPv6 routers present\n", idev->dev->name);
	}
out:
	write_unlock(&idev->lock);
put:
	in6_dev_put(idev);
}

// ---- prefix information ----------------------------------------------------------------------

static int inet6_fill_prefix(struct sk_buff *skb, struct inet6_dev *idev,
			     const struct prefix_info *pinfo, u32 portid, u32 seq, int event,
			     unsigned int flags)
{
	struct prefixmsg *pmsg;
	struct nlmsghdr *nlh;
	struct prefix_cacheinfo ci;

	nlh = nlmsg_put(skb, portid, seq, event, sizeof(*pmsg), flags);
	if (!nlh)
		return -EMSGSIZE;
	pmsg = (struct prefixmsg *)nlmsg_data(nlh);
	pmsg->prefix_family = AF_INET6;
	pmsg->prefix_pad1 = 0;
	pmsg->prefix_pad2 = 0;
	pmsg->prefix_ifindex = idev->dev->ifindex;
	pmsg->prefix_len = pinfo->prefix_len;
	pmsg->prefix_type = pinfo->type;
	pmsg->prefix_pad3 = 0;
	pmsg->prefix_flags = 0;
	if (pinfo->onlink)
		pmsg->prefix_flags |= IF_PREFIX_ONLINK;
	if (pinfo->autoconf)
		pmsg->prefix_flags |= IF_PREFIX_AUTOCONF;
	if (nla_put(skb, PREFIX_ADDRESS, sizeof(pinfo->prefix), &pinfo->prefix))
		goto nla_put_failure;
	ci.preferred_time = ntohl(pinfo->prefered);
	ci.valid_time = ntohl(pinfo->valid);
	if (nla_put(skb, PREFIX_CACHEINFO, sizeof(ci), &ci))
		goto nla_put_failure;
	nlmsg_end(skb, nlh);
	return 0;

nla_put_failure:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

static void inet6_prefix_notify(int event, struct inet6_dev *idev, const struct prefix_info *pinfo)
{
	struct net *net = dev_net(idev->dev);
	size_t size = NLMSG_ALIGN(sizeof(struct prefixmsg)) + nla_total_size(sizeof(struct in6_addr)) +
		      nla_total_size(sizeof(struct prefix_cacheinfo));
	struct sk_buff *skb;
	int err = -ENOBUFS;

	skb = nlmsg_new(size, GFP_ATOMIC);
	if (!skb)
		goto errout;
	err = inet6_fill_prefix(skb, idev, pinfo, 0, 0, event, 0);
	if (err < 0) {
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, 0, RTNLGRP_IPV6_PREFIX, nullptr, GFP_ATOMIC);
	return;
errout:
	rtnl_set_sk_err(net, RTNLGRP_IPV6_PREFIX, err);
}

// Whether the option ends here (nothing more, and no prefix notification).
static bool addrconf_prefix_autoconf(struct net_device *dev, struct inet6_dev *in6_dev,
				     const struct prefix_info *pinfo, u32 valid_lft,
				     u32 prefered_lft, bool sllao)
{
	struct net *net = dev_net(dev);
	struct inet6_ifaddr *ifp;
	struct in6_addr addr;
	bool tokenized = false, create = false;
	u32 addr_flags = 0;
	int addr_type = ipv6_addr_type(&pinfo->prefix);

	if (pinfo->prefix_len != 64) {
		if (net_ratelimit())
			pr_debug("IPv6 addrconf: prefix with wrong length %d\n", pinfo->prefix_len);
		return true;
	}
	memcpy(&addr, &pinfo->prefix, 8);
	read_lock_bh(&in6_dev->lock);
	if (!ipv6_addr_any(&in6_dev->token)) {
		memcpy(addr.s6_addr + 8, in6_dev->token.s6_addr + 8, 8);
		tokenized = true;
	}
	read_unlock_bh(&in6_dev->lock);
	if (!tokenized) {
		if (in6_dev->addr_gen_mode == IN6_ADDR_GEN_MODE_STABLE_PRIVACY &&
		    !ipv6_generate_stable_address(&addr, 0, in6_dev))
			addr_flags |= ADDRF_STABLE_PRIVACY;
		else if (ipv6_generate_eui64(addr.s6_addr + 8, dev) &&
			 ipv6_inherit_eui64(addr.s6_addr + 8, in6_dev))
			return true;
	}

	ifp = ipv6_get_ifaddr(net, &addr, dev, 1);
	if (!ifp && valid_lft) {
		int max_addresses = in6_dev->cnf.max_addresses;

		if (in6_dev->cnf.optimistic_dad && !net->ipv6.devconf_all->forwarding && sllao)
			addr_flags |= ADDRF_OPTIMISTIC;
		if (max_addresses && ipv6_count_addresses(in6_dev) >= max_addresses)
			return true;
		ifp = ipv6_add_addr(in6_dev, &addr, nullptr, pinfo->prefix_len,
				    addr_type & IPV6_ADDR_SCOPE_MASK, addr_flags, valid_lft,
				    prefered_lft);
		if (IS_ERR(ifp))
			return true;
		spin_lock_bh(&ifp->lock);
		ifp->flags |= ADDRF_MANAGETEMPADDR;
		ifp->cstamp = jiffies;
		ifp->tokenized = tokenized;
		spin_unlock_bh(&ifp->lock);
		create = true;
		addrconf_dad_start(ifp);
	}

	if (ifp) {
		spin_lock_bh(&ifp->lock);
		unsigned long now = jiffies;
		u64 age = (unsigned long)(now - ifp->tstamp) / HZ;
		// An infinite lifetime has no end to count down to.
		u64 stored_lft = ifp->valid_lft == INFINITY_LIFE_TIME ? (u64)INFINITY_LIFE_TIME :
				 ifp->valid_lft > age ? ifp->valid_lft - age :
							 0;

		if (!create && stored_lft) {
			// A refresh never cuts what is left below two hours: a forged
			// advertisement must not kill the address sooner than that.
			u32 minimum_lft = (u32)min_t(u64, stored_lft, MIN_VALID_LIFETIME);
			u32 flags;

			ifp->valid_lft = addrconf_lft_fixup(max(valid_lft, minimum_lft));
			ifp->prefered_lft = addrconf_lft_fixup(prefered_lft);
			ifp->tstamp = now;
			flags = ifp->flags;
			ifp->flags &= ~ADDRF_DEPRECATED;
			spin_unlock_bh(&ifp->lock);
			if (!(flags & ADDRF_TENTATIVE))
				ipv6_ifa_notify(0, ifp);
		} else {
			spin_unlock_bh(&ifp->lock);
		}
		manage_tempaddrs(in6_dev, ifp, valid_lft, prefered_lft, create, jiffies);
		in6_ifa_put(ifp);
		addrconf_verify();
	}
	return false;
}

void addrconf_prefix_rcv(struct net_device *dev, u8 *opt, int len, bool sllao)
{
	struct prefix_info *pinfo = (struct prefix_info *)opt;
	struct inet6_dev *in6_dev;
	u32 valid_lft, prefered_lft;
	int addr_type;

	if (len < (int)sizeof(struct prefix_info))
		return;
	addr_type = ipv6_addr_type(&pinfo->prefix);
	if (addr_type & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL))
		return;
	valid_lft = ntohl(pinfo->valid);
	prefered_lft = ntohl(pinfo->prefered);
	if (prefered_lft > valid_lft) {
		if (net_ratelimit())
			pr_warn("addrconf: prefix option has invalid lifetime\n");
		return;
	}
	in6_dev = in6_dev_get(dev);
	if (!in6_dev) {
		if (net_ratelimit())
			pr_debug("addrconf: device %s not configured\n", dev->name);
		return;
	}

	if (pinfo->onlink) {
		struct rt6_info *rt;
		unsigned long rt_expires = 0;

		if (valid_lft != INFINITY_LIFE_TIME)
			rt_expires = min_t(unsigned long, valid_lft, ADDRCONF_MAX_LIFETIME_SECS) * HZ;
		rt = addrconf_get_prefix_route(&pinfo->prefix, pinfo->prefix_len, dev,
					       RT6F_ADDRCONF | RT6F_PREFIX_RT,
					       RT6F_GATEWAY | RT6F_DEFAULT);
		if (rt) {
			if (valid_lft == 0) {
				ip6_del_rt(rt);
				rt = nullptr;
			} else if (valid_lft != INFINITY_LIFE_TIME) {
				rt6_set_expires(rt, jiffies + rt_expires);
			} else {
				rt6_clean_expires(rt);
			}
		} else if (valid_lft) {
			u32 flags = RT6F_ADDRCONF | RT6F_PREFIX_RT;
			unsigned long expires = 0;

			if (valid_lft != INFINITY_LIFE_TIME) {
				flags |= RT6F_EXPIRES;
				expires = (unsigned long)jiffies_to_clock_t(rt_expires);
			}
			addrconf_prefix_route(&pinfo->prefix, pinfo->prefix_len, dev, expires, flags);
		}
		if (rt)
			addrconf_rt_put(rt);
	}

	if (pinfo->autoconf && in6_dev->cnf.autoconf &&
	    addrconf_prefix_autoconf(dev, in6_dev, pinfo, valid_lft, prefered_lft, sllao))
		goto out;

	inet6_prefix_notify(RTM_NEWPREFIX, in6_dev, pinfo);
out:
	in6_dev_put(in6_dev);
}
EXPORT_SYMBOL(addrconf_prefix_rcv);
