// IPv6 interface addresses (inet6_ifaddr): the global address hash that answers "is this
// address local?", adding and deleting addresses, duplicate address detection (DAD) with its
// work item, the lifetime check that deprecates and removes addresses, the notifications and
// route changes that go with them, and the prefix route of a permanent address.
//
// Every live address is in exactly one bucket of inet6_addr_lst (writers: addrconf_hash_lock,
// bottom halves off; readers: RCU) and on its record's addr_list (the record's lock). An
// address's `lock` guards its state, flags, lifetimes and DAD probe count. DAD work and the
// lifetime check run on the single-threaded "ipv6_addrconf" queue under RTNL.
//
// Lifetime arithmetic: finite lifetimes are stored capped at ADDRCONF_MAX_LIFETIME_SECS, and
// every end-of-lifetime computation is done on 64-bit tick counts relative to "now", so neither
// a lifetime of 2^32-2 seconds nor the wrap of the 32-bit tick counter can move an expiry.
#define pr_fmt(fmt) "IPv6: " fmt
#include "addrconf_internal.h"
#include <net/ipv6.h>
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <net/ndisc.h>
#include <net/mld.h>
#include <net/rtnetlink.h>
#include <net/netlink.h>
#include <net/net_namespace.h>
#include <norvo/netdevice.h>
#include <norvo/if_arp.h>
#include <norvo/if_addr.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/export.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/net.h>
#include <norvo/random.h>
#include <norvo/rcupdate.h>
#include <norvo/jiffies.h>

struct hlist_head inet6_addr_lst[IN6_ADDR_HSIZE];
DEFINE_SPINLOCK(addrconf_hash_lock);

static void addrconf_verify_work(struct work_struct *);
static DECLARE_DELAYED_WORK(addr_chk_work, addrconf_verify_work);

static void addrconf_dad_work(struct work_struct *w);
static void addrconf_dad_completed(struct inet6_ifaddr *ifp);

// A finite lifetime as stored: no more than fits 31 bits of ticks.
u32 addrconf_lft_fixup(u32 lft)
{
	if (lft == INFINITY_LIFE_TIME)
		return lft;
	return lft > ADDRCONF_MAX_LIFETIME_SECS ? (u32)ADDRCONF_MAX_LIFETIME_SECS : lft;
}

// Ticks from `now` until `lft` seconds after the address's tstamp; negative when past.
static s64 addrconf_lft_left(const struct inet6_ifaddr *ifp, u32 lft, unsigned long now)
{
	return (s64)lft * HZ - (s64)(unsigned long)(now - ifp->tstamp);
}

// ---- references --------------------------------------------------------------------------------

void inet6_ifa_finish_destroy(struct inet6_ifaddr *ifp)
{
	WARN_ON(!hlist_unhashed(&ifp->addr_lst));
	if (cancel_delayed_work(&ifp->dad_work))
		pr_notice("delayed DAD work was pending while freeing ifa=%p\n", ifp);
	if (ifp->state != INET6_IFADDR_STATE_DEAD) {
		pr_warn("Freeing alive inet6 address %p\n", ifp);
		return;
	}
	in6_dev_put(ifp->idev);
	if (ifp->rt)
		addrconf_rt_put(ifp->rt);
	kfree_rcu(ifp, rcu);
}
EXPORT_SYMBOL(inet6_ifa_finish_destroy);

// ---- lookups ---------------------------------------------------------------------------------

// The hash lock or RCU held.
static bool ipv6_chk_same_addr(struct net *net, const struct in6_addr *addr,
			       struct net_device *dev)
{
	struct inet6_ifaddr *ifp;

	hlist_for_each_entry_rcu(ifp, &inet6_addr_lst[inet6_addr_hash(addr)], addr_lst) {
		if (!net_eq(dev_net(ifp->idev->dev), net))
			continue;
		if (ipv6_addr_equal(&ifp->addr, addr) && (!dev || ifp->idev->dev == dev))
			return true;
	}
	return false;
}

static bool ipv6_ifa_matches(const struct inet6_ifaddr *ifp, const struct net_device *dev,
			     int strict)
{
	return !dev || ifp->idev->dev == dev ||
	       !(ifp->scope & (IFA_LINK | IFA_HOST) || strict);
}

int ipv6_chk_addr_and_flags(struct net *net, const struct in6_addr *addr,
			    const struct net_device *dev, int strict, u32 banned_flags)
{
	struct inet6_ifaddr *ifp;
	int found = 0;

	rcu_read_lock_bh();
	hlist_for_each_entry_rcu(ifp, &inet6_addr_lst[inet6_addr_hash(addr)], addr_lst) {
		if (!net_eq(dev_net(ifp->idev->dev), net))
			continue;
		// An optimistic address is usable while it is still tentative.
		u32 ifp_flags = (ifp->flags & ADDRF_OPTIMISTIC) ?
					ifp->flags & ~ADDRF_TENTATIVE : ifp->flags;
		if (ipv6_addr_equal(&ifp->addr, addr) && !(ifp_flags & banned_flags) &&
		    ipv6_ifa_matches(ifp, dev, strict)) {
			found = 1;
			break;
		}
	}
	rcu_read_unlock_bh();
	return found;
}
EXPORT_SYMBOL(ipv6_chk_addr_and_flags);

int ipv6_chk_addr(struct net *net, const struct in6_addr *addr, const struct net_device *dev,
		  int strict)
{
	return ipv6_chk_addr_and_flags(net, addr, dev, strict, ADDRF_TENTATIVE);
}
EXPORT_SYMBOL(ipv6_chk_addr);

struct inet6_ifaddr *ipv6_get_ifaddr(struct net *net, const struct in6_addr *addr,
				     struct net_device *dev, int strict)
{
	struct inet6_ifaddr *ifp, *result = nullptr;

	rcu_read_lock_bh();
	hlist_for_each_entry_rcu(ifp, &inet6_addr_lst[inet6_addr_hash(addr)], addr_lst) {
		if (!net_eq(dev_net(ifp->idev->dev), net))
			continue;
		if (ipv6_addr_equal(&ifp->addr, addr) && ipv6_ifa_matches(ifp, dev, strict)) {
			result = ifp;
			in6_ifa_hold(ifp);
			break;
		}
	}
	rcu_read_unlock_bh();
	return result;
}
EXPORT_SYMBOL(ipv6_get_ifaddr);

int ipv6_chk_home_addr(struct net *net, const struct in6_addr *addr)
{
	struct inet6_ifaddr *ifp;
	int ret = 0;

	rcu_read_lock_bh();
	hlist_for_each_entry_rcu(ifp, &inet6_addr_lst[inet6_addr_hash(addr)], addr_lst) {
		if (!net_eq(dev_net(ifp->idev->dev), net))
			continue;
		if (ipv6_addr_equal(&ifp->addr, addr) && (ifp->flags & ADDRF_HOMEADDRESS)) {
			ret = 1;
			break;
		}
	}
	rcu_read_unlock_bh();
	return ret;
}
EXPORT_SYMBOL(ipv6_chk_home_addr);

bool ipv6_chk_custom_prefix(const struct in6_addr *addr, const unsigned int prefix_len,
			   struct net_device *dev)
{
	struct inet6_dev *idev;
	struct inet6_ifaddr *ifa;
	bool ret = false;

	rcu_read_lock();
	idev = __in6_dev_get(dev);
	if (idev) {
		read_lock_bh(&idev->lock);
		list_for_each_entry(ifa, &idev->addr_list, if_list) {
			ret = ipv6_prefix_equal(addr, &ifa->addr, prefix_len);
			if (ret)
				break;
		}
		read_unlock_bh(&idev->lock);
	}
	rcu_read_unlock();
	return ret;
}
EXPORT_SYMBOL(ipv6_chk_custom_prefix);

int ipv6_chk_prefix(const struct in6_addr *addr, struct net_device *dev)
{
	struct inet6_dev *idev;
	struct inet6_ifaddr *ifa;
	int onlink = 0;

	rcu_read_lock();
	idev = __in6_dev_get(dev);
	if (idev) {
		read_lock_bh(&idev->lock);
		list_for_each_entry(ifa, &idev->addr_list, if_list) {
			onlink = ipv6_prefix_equal(addr, &ifa->addr, ifa->prefix_len);
			if (onlink)
				break;
		}
		read_unlock_bh(&idev->lock);
	}
	rcu_read_unlock();
	return onlink;
}
EXPORT_SYMBOL(ipv6_chk_prefix);

int ipv6_count_addresses(struct inet6_dev *idev)
{
	struct inet6_ifaddr *ifp;
	int cnt = 0;

	read_lock_bh(&idev->lock);
	list_for_each_entry(ifp, &idev->addr_list, if_list)
		cnt++;
	read_unlock_bh(&idev->lock);
	return cnt;
}
EXPORT_SYMBOL(ipv6_count_addresses);

int __ipv6_get_lladdr(struct inet6_dev *idev, struct in6_addr *addr, u32 banned_flags)
{
	struct inet6_ifaddr *ifp;

	list_for_each_entry_reverse(ifp, &idev->addr_list, if_list) {
		if (ifp->scope > IFA_LINK)
			break;
		if (ifp->scope == IFA_LINK && !(ifp->flags & banned_flags)) {
			*addr = ifp->addr;
			return 0;
		}
	}
	return -EADDRNOTAVAIL;
}
EXPORT_SYMBOL(__ipv6_get_lladdr);

int ipv6_get_lladdr(struct net_device *dev, struct in6_addr *addr, u32 banned_flags)
{
	struct inet6_dev *idev;
	int err = -EADDRNOTAVAIL;

	rcu_read_lock();
	idev = __in6_dev_get(dev);
	if (idev) {
		read_lock_bh(&idev->lock);
		err = __ipv6_get_lladdr(idev, addr, banned_flags);
		read_unlock_bh(&idev->lock);
	}
	rcu_read_unlock();
	return err;
}
EXPORT_SYMBOL(ipv6_get_lladdr);

// ---- multicast and anycast companions -------------------------------------------------------------

void addrconf_join_solict(struct net_device *dev, const struct in6_addr *addr)
{
	struct in6_addr maddr;

	if (dev->flags & (IFF_LOOPBACK | IFF_NOARP))
		return;
	addrconf_addr_solict_mult(addr, &maddr);
	ipv6_dev_mc_inc(dev, &maddr);
}
EXPORT_SYMBOL(addrconf_join_solict);

void addrconf_leave_solict(struct inet6_dev *idev, const struct in6_addr *addr)
{
	struct in6_addr maddr;

	if (idev->dev->flags & (IFF_LOOPBACK | IFF_NOARP))
		return;
	addrconf_addr_solict_mult(addr, &maddr);
	__ipv6_dev_mc_dec(idev, &maddr);
}
EXPORT_SYMBOL(addrconf_leave_solict);

// The subnet-router anycast address of a forwarding interface: the prefix with the host bits
// zero. /127 and /128 prefixes have no room for one.
static bool addrconf_subnet_router_addr(const struct inet6_ifaddr *ifp, struct in6_addr *addr)
{
	if (ifp->prefix_len >= 127)
		return false;
	ipv6_addr_prefix(addr, &ifp->addr, ifp->prefix_len);
	return !ipv6_addr_any(addr);
}

void addrconf_join_anycast(struct inet6_ifaddr *ifp)
{
	struct in6_addr addr;

	if (addrconf_subnet_router_addr(ifp, &addr))
		__ipv6_dev_ac_inc(ifp->idev, &addr);
}

void addrconf_leave_anycast(struct inet6_ifaddr *ifp)
{
	struct in6_addr addr;

	if (addrconf_subnet_router_addr(ifp, &addr))
		__ipv6_dev_ac_dec(ifp->idev, &addr);
}

// ---- prefix routes ---------------------------------------------------------------------------

void addrconf_prefix_route(const struct in6_addr *pfx, int plen, struct net_device *dev,
			   unsigned long expires, u32 flags)
{
	struct fib6_config cfg = {};

	cfg.fc_table = RT6_TABLE_MAIN;
	cfg.fc_metric = IP6_RT_PRIO_ADDRCONF;
	cfg.fc_ifindex = dev->ifindex;
	cfg.fc_expires = expires;
	cfg.fc_dst_len = plen;
	cfg.fc_flags = RT6F_UP | flags;
	cfg.fc_protocol = RTPROT_KERNEL;
	cfg.fc_nlinfo.nl_net = dev_net(dev);
	cfg.fc_dst = *pfx;
	// A point-to-point IPv6-in-IPv4 link has nobody to resolve.
	if (dev->type == ARPHRD_SIT && (dev->flags & IFF_POINTOPOINT))
		cfg.fc_flags |= RT6F_NONEXTHOP;
	ip6_route_add(&cfg);
}
EXPORT_SYMBOL(addrconf_prefix_route);

struct rt6_info *addrconf_get_prefix_route(const struct in6_addr *pfx, int plen,
					   const struct net_device *dev, u32 flags, u32 noflags)
{
	struct fib6_node *fn;
	struct rt6_info *rt = nullptr;
	struct fib6_table *table;

	table = fib6_get_table(dev_net(dev), RT6_TABLE_MAIN);
	if (!table)
		return nullptr;
	read_lock_bh(&table->tb6_lock);
	fn = fib6_locate(&table->tb6_root, pfx, plen, nullptr, 0);
	if (fn) {
		for (rt = fn->leaf; rt; rt = rt->dst.rt6_next) {
			if (rt->dst.dev->ifindex != dev->ifindex)
				continue;
			if ((rt->rt6i_flags & flags) != flags)
				continue;
			if (rt->rt6i_flags & noflags)
				continue;
			dst_hold(&rt->dst);
			break;
		}
	}
	read_unlock_bh(&table->tb6_lock);
	return rt;
}
EXPORT_SYMBOL(addrconf_get_prefix_route);

// ---- adding ----------------------------------------------------------------------------------

// Widest scope first; among equal scopes the newest first. The record's write lock held.
static void ipv6_link_dev_addr(struct inet6_dev *idev, struct inet6_ifaddr *ifp)
{
	lockdep_assert_held_write(&idev->lock);
	struct list_head *p;
	int ifp_scope = ipv6_addr_src_scope(&ifp->addr);

	list_for_each(p, &idev->addr_list) {
		struct inet6_ifaddr *ifa = list_entry(p, struct inet6_ifaddr, if_list);

		if (ifp_scope >= ipv6_addr_src_scope(&ifa->addr))
			break;
	}
	list_add_tail(&ifp->if_list, p);
}

struct inet6_ifaddr *ipv6_add_addr(struct inet6_dev *idev, const struct in6_addr *addr,
				   const struct in6_addr *peer_addr, int pfxlen, int scope,
				   u32 flags, u32 valid_lft, u32 prefered_lft)
{
	struct inet6_ifaddr *ifa;
	struct rt6_info *rt;
	int addr_type = ipv6_addr_type(addr);
	int err = 0;

	if (addr_type == IPV6_ADDR_ANY || (addr_type & IPV6_ADDR_MULTICAST) ||
	    (!(idev->dev->flags & IFF_LOOPBACK) && (addr_type & IPV6_ADDR_LOOPBACK)))
		return (struct inet6_ifaddr *)ERR_PTR(-EADDRNOTAVAIL);

	// Callers include the receive softirq (prefix information, DAD conflicts).
	ifa = (struct inet6_ifaddr *)kzalloc(sizeof(*ifa), GFP_ATOMIC);
	rcu_read_lock_bh();
	if (idev->dead) {
		err = -ENODEV;
		goto out;
	}
	if (idev->cnf.disable_ipv6) {
		err = -EACCES;
		goto out;
	}
	spin_lock(&addrconf_hash_lock);
	if (ipv6_chk_same_addr(dev_net(idev->dev), addr, idev->dev)) {
		err = -EEXIST;
		goto out_unlock_hash;
	}
	if (!ifa) {
		err = -ENOBUFS;
		goto out_unlock_hash;
	}
	rt = addrconf_dst_alloc(idev, addr, false);
	if (IS_ERR(rt)) {
		err = PTR_ERR(rt);
		goto out_unlock_hash;
	}
	// From now on the interface's neighbour parameters are its own: later changes of the
	// defaults do not overwrite them.
	neigh_parms_data_state_setall(idev->nd_parms);

	ifa->addr = *addr;
	if (peer_addr)
		ifa->peer_addr = *peer_addr;
	spin_lock_init(&ifa->lock);
	INIT_DELAYED_WORK(&ifa->dad_work, addrconf_dad_work);
	INIT_HLIST_NODE(&ifa->addr_lst);
	INIT_LIST_HEAD(&ifa->if_list);
	INIT_LIST_HEAD(&ifa->tmp_list);
	ifa->scope = scope;
	ifa->prefix_len = pfxlen;
	ifa->flags = flags | ADDRF_TENTATIVE;
	ifa->valid_lft = addrconf_lft_fixup(valid_lft);
	ifa->prefered_lft = addrconf_lft_fixup(prefered_lft);
	ifa->cstamp = ifa->tstamp = jiffies;
	ifa->tokenized = false;
	ifa->rt = rt;
	ifa->idev = idev;
	ifa->state = INET6_IFADDR_STATE_PREDAD;
	in6_dev_hold(idev);
	atomic_set(&ifa->refcnt, 1); // the caller's

	hlist_add_head_rcu(&ifa->addr_lst, &inet6_addr_lst[inet6_addr_hash(addr)]);
	spin_unlock(&addrconf_hash_lock);

	write_lock(&idev->lock);
	ipv6_link_dev_addr(idev, ifa);
	if (ifa->flags & ADDRF_TEMPORARY) {
		list_add(&ifa->tmp_list, &idev->tempaddr_list);
		in6_ifa_hold(ifa);
	}
	in6_ifa_hold(ifa); // the list's
	write_unlock(&idev->lock);
	rcu_read_unlock_bh();

	inet6addr_notifier_call_chain(NETDEV_UP, ifa);
	return ifa;

out_unlock_hash:
	spin_unlock(&addrconf_hash_lock);
out:
	rcu_read_unlock_bh();
	kfree(ifa);
	return (struct inet6_ifaddr *)ERR_PTR(err);
}
EXPORT_SYMBOL(ipv6_add_addr);

// ---- deleting --------------------------------------------------------------------------------

enum cleanup_prefix_rt_t {
	CLEANUP_PREFIX_RT_NOP, // the route stays as it is
	CLEANUP_PREFIX_RT_DEL, // the route goes
	CLEANUP_PREFIX_RT_EXPIRE, // the route lives until the other addresses of the prefix die
};

// What becomes of the prefix route of a permanent address being deleted; the record's lock
// held. `left` gets the ticks from now until the latest end among the remaining addresses.
static enum cleanup_prefix_rt_t check_cleanup_prefix_route(struct inet6_ifaddr *ifp, s64 *left)
{
	lockdep_assert_held(&ifp->idev->lock);
	struct inet6_ifaddr *ifa;
	struct inet6_dev *idev = ifp->idev;
	enum cleanup_prefix_rt_t action = CLEANUP_PREFIX_RT_DEL;
	unsigned long now = jiffies;

	*left = 0;
	list_for_each_entry(ifa, &idev->addr_list, if_list) {
		if (ifa == ifp)
			continue;
		if (!ipv6_prefix_equal(&ifa->addr, &ifp->addr, ifp->prefix_len))
			continue;
		if (ifa->flags & (ADDRF_PERMANENT | ADDRF_NOPREFIXROUTE))
			return CLEANUP_PREFIX_RT_NOP;
		action = CLEANUP_PREFIX_RT_EXPIRE;
		spin_lock(&ifa->lock);
		s64 l = ifa->valid_lft == INFINITY_LIFE_TIME ?
				(s64)ADDRCONF_MAX_LIFETIME_SECS * HZ :
				addrconf_lft_left(ifa, addrconf_lft_fixup(ifa->valid_lft), now);
		spin_unlock(&ifa->lock);
		if (l > *left)
			*left = l;
	}
	return action;
}

static void cleanup_prefix_route(struct inet6_ifaddr *ifp, s64 left, bool del_rt)
{
	struct rt6_info *rt;

	rt = addrconf_get_prefix_route(&ifp->addr, ifp->prefix_len, ifp->idev->dev, 0,
				       RT6F_GATEWAY | RT6F_DEFAULT);
	if (!rt)
		return;
	if (del_rt) {
		ip6_del_rt(rt);
		return;
	}
	if (!(rt->rt6i_flags & RT6F_EXPIRES))
		rt6_set_expires(rt, jiffies + (unsigned long)(left > 0 ? left : 0));
	addrconf_rt_put(rt);
}

void ipv6_del_addr(struct inet6_ifaddr *ifp)
{
	enum cleanup_prefix_rt_t action = CLEANUP_PREFIX_RT_NOP;
	struct inet6_dev *idev = ifp->idev;
	s64 left = 0;
	int state;

	ASSERT_RTNL();
	spin_lock_bh(&ifp->lock);
	state = ifp->state;
	ifp->state = INET6_IFADDR_STATE_DEAD;
	spin_unlock_bh(&ifp->lock);
	if (state == INET6_IFADDR_STATE_DEAD)
		goto out;

	spin_lock_bh(&addrconf_hash_lock);
	hlist_del_init_rcu(&ifp->addr_lst);
	spin_unlock_bh(&addrconf_hash_lock);

	write_lock_bh(&idev->lock);
	if (ifp->flags & ADDRF_TEMPORARY) {
		list_del(&ifp->tmp_list);
		if (ifp->ifpub) {
			in6_ifa_put(ifp->ifpub);
			ifp->ifpub = nullptr;
		}
		__in6_ifa_put(ifp);
	}
	if ((ifp->flags & ADDRF_PERMANENT) && !(ifp->flags & ADDRF_NOPREFIXROUTE))
		action = check_cleanup_prefix_route(ifp, &left);
	list_del_init(&ifp->if_list);
	__in6_ifa_put(ifp);
	write_unlock_bh(&idev->lock);

	addrconf_del_dad_work(ifp);
	ipv6_ifa_notify(RTM_DELADDR, ifp);
	inet6addr_notifier_call_chain(NETDEV_DOWN, ifp);
	if (action != CLEANUP_PREFIX_RT_NOP)
		cleanup_prefix_route(ifp, left, action == CLEANUP_PREFIX_RT_DEL);
	rt6_remove_prefsrc(ifp);
out:
	in6_ifa_put(ifp);
}
EXPORT_SYMBOL(ipv6_del_addr);

// Teardown of every address of a record (steps of addrconf_ifdown); RTNL held.
void addrconf_ifdown_addrs(struct net_device *, struct inet6_dev *idev, int how)
{
	ASSERT_RTNL();
	struct inet6_ifaddr *ifa;

	for (int i = 0; i < IN6_ADDR_HSIZE; i++) {
		spin_lock_bh(&addrconf_hash_lock);
	restart:
		hlist_for_each_entry_rcu(ifa, &inet6_addr_lst[i], addr_lst) {
			if (ifa->idev == idev) {
				hlist_del_init_rcu(&ifa->addr_lst);
				addrconf_del_dad_work(ifa);
				goto restart;
			}
		}
		spin_unlock_bh(&addrconf_hash_lock);
	}

	write_lock_bh(&idev->lock);
	if (del_timer(&idev->rs_timer))
		__in6_dev_put(idev);
	if (how && del_timer(&idev->regen_timer))
		__in6_dev_put(idev);
	if (!how)
		idev->if_flags &= ~(IDEVF_RS_SENT | IDEVF_RA_RCVD | IDEVF_READY);

	while (!list_empty(&idev->tempaddr_list)) {
		ifa = list_first_entry(&idev->tempaddr_list, struct inet6_ifaddr, tmp_list);
		list_del(&ifa->tmp_list);
		write_unlock_bh(&idev->lock);
		spin_lock_bh(&ifa->lock);
		if (ifa->ifpub) {
			in6_ifa_put(ifa->ifpub);
			ifa->ifpub = nullptr;
		}
		spin_unlock_bh(&ifa->lock);
		in6_ifa_put(ifa);
		write_lock_bh(&idev->lock);
	}

	while (!list_empty(&idev->addr_list)) {
		int state;

		ifa = list_first_entry(&idev->addr_list, struct inet6_ifaddr, if_list);
		addrconf_del_dad_work(ifa);
		list_del_init(&ifa->if_list);
		write_unlock_bh(&idev->lock);

		spin_lock_bh(&ifa->lock);
		state = ifa->state;
		ifa->state = INET6_IFADDR_STATE_DEAD;
		spin_unlock_bh(&ifa->lock);
		if (state != INET6_IFADDR_STATE_DEAD) {
			__ipv6_ifa_notify(RTM_DELADDR, ifa);
			inet6addr_notifier_call_chain(NETDEV_DOWN, ifa);
		}
		in6_ifa_put(ifa);
		write_lock_bh(&idev->lock);
	}
	write_unlock_bh(&idev->lock);
}

// ---- notifications ---------------------------------------------------------------------------

static void inet6_ifa_notify(int event, struct inet6_ifaddr *ifa)
{
	struct net *net = dev_net(ifa->idev->dev);
	struct sk_buff *skb;
	int err = -ENOBUFS;

	// An address message never exceeds 92 bytes.
	skb = nlmsg_new(92, GFP_ATOMIC);
	if (!skb)
		goto errout;
	err = inet6_fill_ifaddr(skb, ifa, 0, 0, event, 0);
	if (err < 0) {
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, 0, RTNLGRP_IPV6_IFADDR, nullptr, GFP_ATOMIC);
	return;
errout:
	rtnl_set_sk_err(net, RTNLGRP_IPV6_IFADDR, err);
}

void __ipv6_ifa_notify(int event, struct inet6_ifaddr *ifp)
{
	struct net *net = dev_net(ifp->idev->dev);

	if (event)
		ASSERT_RTNL();
	inet6_ifa_notify(event ? event : RTM_NEWADDR, ifp);

	switch (event) {
	case RTM_NEWADDR:
		// The host route goes in once the address is usable; an optimistic address may
		// have put it there already.
		if (ifp->rt && !ifp->rt->rt6i_node)
			ip6_ins_rt(ifp->rt);
		if (ifp->idev->cnf.forwarding)
			addrconf_join_anycast(ifp);
		if (!ipv6_addr_any(&ifp->peer_addr))
			addrconf_prefix_route(&ifp->peer_addr, 128, ifp->idev->dev, 0, 0);
		break;
	case RTM_DELADDR:
		if (ifp->idev->cnf.forwarding)
			addrconf_leave_anycast(ifp);
		addrconf_leave_solict(ifp->idev, &ifp->addr);
		if (!ipv6_addr_any(&ifp->peer_addr)) {
			struct rt6_info *rt = addrconf_get_prefix_route(&ifp->peer_addr, 128,
									ifp->idev->dev, 0, 0);
			if (rt)
				ip6_del_rt(rt);
		}
		if (ifp->rt) {
			// ip6_del_rt consumes a reference; the address keeps its own. A route that
			// never made it into the tree (the address was still tentative) has no
			// table to free it: it goes to the collector here, or it would hold the
			// interface record, and with it the device, forever.
			dst_hold(&ifp->rt->dst);
			if (ip6_del_rt(ifp->rt))
				dst_free(&ifp->rt->dst);
		}
		break;
	}
	atomic_inc(&net->ipv6.dev_addr_genid);
}
EXPORT_SYMBOL(__ipv6_ifa_notify);

void ipv6_ifa_notify(int event, struct inet6_ifaddr *ifp)
{
	rcu_read_lock_bh();
	if (!ifp->idev->dead)
		__ipv6_ifa_notify(event, ifp);
	rcu_read_unlock_bh();
}
EXPORT_SYMBOL(ipv6_ifa_notify);

// ---- duplicate address detection ------------------------------------------------------------------

void addrconf_mod_dad_work(struct inet6_ifaddr *ifp, unsigned long delay)
{
	in6_ifa_hold(ifp);
	// Already queued: the queued work owns a reference already.
	if (mod_delayed_work(addrconf_wq, &ifp->dad_work, delay))
		in6_ifa_put(ifp);
}
EXPORT_SYMBOL(addrconf_mod_dad_work);

void addrconf_del_dad_work(struct inet6_ifaddr *ifp)
{
	if (cancel_delayed_work(&ifp->dad_work))
		__in6_ifa_put(ifp);
}
EXPORT_SYMBOL(addrconf_del_dad_work);

void addrconf_dad_start(struct inet6_ifaddr *ifp)
{
	spin_lock_bh(&ifp->lock);
	if (ifp->state != INET6_IFADDR_STATE_DEAD) {
		ifp->state = INET6_IFADDR_STATE_PREDAD;
		addrconf_mod_dad_work(ifp, 0);
	}
	spin_unlock_bh(&ifp->lock);
}
EXPORT_SYMBOL(addrconf_dad_start);

// The address's lock held.
void addrconf_dad_kick(struct inet6_ifaddr *ifp)
{
	lockdep_assert_held(&ifp->lock);
	unsigned long rand_num;
	struct inet6_dev *idev = ifp->idev;

	if (ifp->flags & ADDRF_OPTIMISTIC)
		rand_num = 0;
	else
		rand_num = idev->cnf.rtr_solicit_delay > 0 ?
				   prandom_u32() % (u32)idev->cnf.rtr_solicit_delay :
				   0;
	ifp->dad_probes = (u8)idev->cnf.dad_transmits;
	addrconf_mod_dad_work(ifp, rand_num);
}
EXPORT_SYMBOL(addrconf_dad_kick);

// Consumes the caller's reference.
void addrconf_dad_stop(struct inet6_ifaddr *ifp, int dad_failed)
{
	if (ifp->flags & ADDRF_PERMANENT) {
		spin_lock_bh(&ifp->lock);
		addrconf_del_dad_work(ifp);
		ifp->flags |= ADDRF_TENTATIVE;
		if (dad_failed)
			ifp->flags |= ADDRF_DADFAILED;
		spin_unlock_bh(&ifp->lock);
		if (dad_failed)
			ipv6_ifa_notify(0, ifp);
		in6_ifa_put(ifp);
	} else {
		if (ifp->flags & ADDRF_TEMPORARY) {
			struct inet6_ifaddr *ifpub;

			spin_lock_bh(&ifp->lock);
			ifpub = ifp->ifpub;
			if (ifpub)
				in6_ifa_hold(ifpub);
			spin_unlock_bh(&ifp->lock);
			if (ifpub) {
				ipv6_create_tempaddr(ifpub, ifp);
				in6_ifa_put(ifpub);
			}
		}
		ipv6_del_addr(ifp);
	}
}
EXPORT_SYMBOL(addrconf_dad_stop);

// Marks every tentative address still waiting for its link to run DAD now (RTNL held).
void addrconf_dad_run(struct inet6_dev *idev)
{
	ASSERT_RTNL();
	struct inet6_ifaddr *ifp;

	read_lock_bh(&idev->lock);
	list_for_each_entry(ifp, &idev->addr_list, if_list) {
		spin_lock(&ifp->lock);
		if ((ifp->flags & ADDRF_TENTATIVE) && ifp->state == INET6_IFADDR_STATE_DAD)
			addrconf_dad_kick(ifp);
		spin_unlock(&ifp->lock);
	}
	read_unlock_bh(&idev->lock);
}

static void addrconf_dad_begin(struct inet6_ifaddr *ifp)
{
	struct inet6_dev *idev = ifp->idev;
	struct net_device *dev = idev->dev;
	bool notify = false, insert_rt = false;

	addrconf_join_solict(dev, &ifp->addr);
	prandom_seed((u32)ifp->addr.s6_addr32[3]);

	read_lock_bh(&idev->lock);
	spin_lock(&ifp->lock);
	if (ifp->state == INET6_IFADDR_STATE_DEAD)
		goto out;

	if ((dev->flags & (IFF_NOARP | IFF_LOOPBACK)) || idev->cnf.accept_dad < 1 ||
	    !(ifp->flags & ADDRF_TENTATIVE) || (ifp->flags & ADDRF_NODAD)) {
		ifp->flags &= ~(ADDRF_TENTATIVE | ADDRF_OPTIMISTIC | ADDRF_DADFAILED);
		spin_unlock(&ifp->lock);
		read_unlock_bh(&idev->lock);
		addrconf_dad_completed(ifp);
		return;
	}
	if (!(idev->if_flags & IDEVF_READY)) {
		spin_unlock(&ifp->lock);
		read_unlock_bh(&idev->lock);
		// A permanent address waits tentative for the link; any other goes.
		in6_ifa_hold(ifp);
		addrconf_dad_stop(ifp, 0);
		return;
	}
	// An optimistic address is usable while DAD runs.
	if (ifp->flags & ADDRF_OPTIMISTIC) {
		insert_rt = true;
		if (idev->cnf.optimistic_dad && idev->cnf.use_optimistic)
			notify = true;
	}
	addrconf_dad_kick(ifp);
out:
	spin_unlock(&ifp->lock);
	read_unlock_bh(&idev->lock);
	if (insert_rt && ifp->rt && !ifp->rt->rt6i_node)
		ip6_ins_rt(ifp->rt);
	if (notify)
		ipv6_ifa_notify(RTM_NEWADDR, ifp);
}

// No probes left: the address must still be probing to be confirmed. True when it was not.
static bool addrconf_dad_end(struct inet6_ifaddr *ifp)
{
	bool ret = false;

	spin_lock_bh(&ifp->lock);
	if (ifp->state == INET6_IFADDR_STATE_DAD) {
		ifp->state = INET6_IFADDR_STATE_POSTDAD;
	} else {
		ret = true;
	}
	spin_unlock_bh(&ifp->lock);
	return ret;
}

static void addrconf_dad_work(struct work_struct *w)
{
	struct inet6_ifaddr *ifp = container_of(w, struct inet6_ifaddr, dad_work.work);
	struct inet6_dev *idev = ifp->idev;
	struct in6_addr mcaddr;
	enum { DAD_PROCESS, DAD_BEGIN, DAD_ABORT } action = DAD_PROCESS;

	rtnl_lock();
	spin_lock_bh(&ifp->lock);
	if (ifp->state == INET6_IFADDR_STATE_PREDAD) {
		action = DAD_BEGIN;
		ifp->state = INET6_IFADDR_STATE_DAD;
	} else if (ifp->state == INET6_IFADDR_STATE_ERRDAD) {
		action = DAD_ABORT;
		ifp->state = INET6_IFADDR_STATE_POSTDAD;
	}
	spin_unlock_bh(&ifp->lock);

	if (action == DAD_BEGIN) {
		addrconf_dad_begin(ifp);
		goto out;
	}
	if (action == DAD_ABORT) {
		in6_ifa_hold(ifp);
		addrconf_dad_stop(ifp, 1);
		goto out;
	}

	if (!ifp->dad_probes && addrconf_dad_end(ifp))
		goto out;

	write_lock_bh(&idev->lock);
	if (idev->dead || !(idev->if_flags & IDEVF_READY)) {
		write_unlock_bh(&idev->lock);
		goto out;
	}
	spin_lock(&ifp->lock);
	if (ifp->state == INET6_IFADDR_STATE_DEAD) {
		spin_unlock(&ifp->lock);
		write_unlock_bh(&idev->lock);
		goto out;
	}
	if (ifp->dad_probes == 0) {
		// Nobody objected within the last probe's retransmission time.
		ifp->flags &= ~(ADDRF_TENTATIVE | ADDRF_OPTIMISTIC | ADDRF_DADFAILED);
		spin_unlock(&ifp->lock);
		write_unlock_bh(&idev->lock);
		addrconf_dad_completed(ifp);
		goto out;
	}
	ifp->dad_probes--;
	addrconf_mod_dad_work(ifp, NEIGH_VAR(idev->nd_parms, RETRANS_TIME));
	spin_unlock(&ifp->lock);
	write_unlock_bh(&idev->lock);

	// The probe: from the unspecified address to the solicited-node group.
	addrconf_addr_solict_mult(&ifp->addr, &mcaddr);
	ndisc_send_ns(idev->dev, nullptr, &ifp->addr, &mcaddr, &in6addr_any);
out:
	in6_ifa_put(ifp);
	rtnl_unlock();
}

// Whether ifp is the interface's only usable permanent link-local address; lock held.
static bool ipv6_lonely_lladdr(struct inet6_ifaddr *ifp)
{
	lockdep_assert_held(&ifp->idev->lock);
	struct inet6_ifaddr *ifpiter;
	struct inet6_dev *idev = ifp->idev;

	list_for_each_entry_reverse(ifpiter, &idev->addr_list, if_list) {
		if (ifpiter->scope > IFA_LINK)
			break;
		if (ifp != ifpiter && ifpiter->scope == IFA_LINK &&
		    (ifpiter->flags & (ADDRF_PERMANENT | ADDRF_TENTATIVE | ADDRF_OPTIMISTIC |
				       ADDRF_DADFAILED)) == ADDRF_PERMANENT)
			return false;
	}
	return true;
}

static void addrconf_dad_completed(struct inet6_ifaddr *ifp)
{
	struct inet6_dev *idev = ifp->idev;
	struct net_device *dev = idev->dev;
	struct in6_addr lladdr;
	bool send_rs, send_mld;

	addrconf_del_dad_work(ifp);
	ipv6_ifa_notify(RTM_NEWADDR, ifp);

	read_lock_bh(&idev->lock);
	send_mld = ifp->scope == IFA_LINK && ipv6_lonely_lladdr(ifp);
	send_rs = send_mld && ipv6_accept_ra(idev) && idev->cnf.rtr_solicits > 0 &&
		  !(dev->flags & IFF_LOOPBACK);
	read_unlock_bh(&idev->lock);

	// With a valid source now, the listener reports sent from :: are sent again.
	if (send_mld)
		ipv6_mc_dad_complete(idev);
	if (send_rs) {
		if (ipv6_get_lladdr(dev, &lladdr, ADDRF_TENTATIVE))
			return;
		ndisc_send_rs(dev, &lladdr, &in6addr_linklocal_allrouters);
		write_lock_bh(&idev->lock);
		idev->rs_probes = 1;
		idev->if_flags |= IDEVF_RS_SENT;
		addrconf_mod_rs_timer(idev, idev->cnf.rtr_solicit_interval);
		write_unlock_bh(&idev->lock);
	}
}

void addrconf_dad_failure(struct inet6_ifaddr *ifp)
{
	struct inet6_dev *idev = ifp->idev;
	struct net *net = dev_net(idev->dev);

	spin_lock_bh(&ifp->lock);
	if (ifp->state != INET6_IFADDR_STATE_DAD) {
		spin_unlock_bh(&ifp->lock);
		in6_ifa_put(ifp);
		return;
	}
	ifp->state = INET6_IFADDR_STATE_POSTDAD;
	spin_unlock_bh(&ifp->lock);

	if (net_ratelimit())
		pr_info("%s: IPv6 duplicate address %pI6c detected!\n", idev->dev->name,
			&ifp->addr);

	if (ifp->flags & ADDRF_STABLE_PRIVACY) {
		int retries = ifp->stable_privacy_retry + 1;
		struct in6_addr new_addr;

		if (retries > net->ipv6.sysctl.idgen_retries) {
			if (net_ratelimit())
				pr_info("%s: privacy stable address generation failed because of DAD conflicts!\n",
					idev->dev->name);
			goto errdad;
		}
		new_addr = ifp->addr;
		if (ipv6_generate_stable_address(&new_addr, (u8)retries, idev))
			goto errdad;
		if (idev->cnf.max_addresses &&
		    ipv6_count_addresses(idev) >= idev->cnf.max_addresses)
			goto errdad;
		if (net_ratelimit())
			pr_info("%s: generating new stable privacy address because of DAD conflict\n",
				idev->dev->name);

		spin_lock_bh(&ifp->lock);
		u32 flags = ifp->flags & ~(ADDRF_TENTATIVE | ADDRF_DADFAILED);
		u32 valid = ifp->valid_lft, preferred = ifp->prefered_lft;
		spin_unlock_bh(&ifp->lock);

		struct inet6_ifaddr *ifp2 = ipv6_add_addr(idev, &new_addr, nullptr,
							  ifp->prefix_len, ifp->scope, flags,
							  valid, preferred);
		if (IS_ERR(ifp2))
			goto errdad;
		spin_lock_bh(&ifp2->lock);
		ifp2->stable_privacy_retry = (u8)retries;
		ifp2->state = INET6_IFADDR_STATE_PREDAD;
		spin_unlock_bh(&ifp2->lock);
		addrconf_mod_dad_work(ifp2, net->ipv6.sysctl.idgen_delay);
		in6_ifa_put(ifp2);
	} else if (idev->cnf.accept_dad > 1 && !idev->cnf.disable_ipv6) {
		struct in6_addr addr;

		addr.s6_addr32[0] = htonl(0xfe800000);
		addr.s6_addr32[1] = 0;
		if (!ipv6_generate_eui64(addr.s6_addr + 8, idev->dev) &&
		    ipv6_addr_equal(&ifp->addr, &addr)) {
			// The hardware address is not unique on the link: IPv6 stops taking
			// traffic and addresses here; present addresses stay.
			idev->cnf.disable_ipv6 = 1;
			pr_info("%s: IPv6 being disabled!\n", idev->dev->name);
		}
	}

errdad:
	spin_lock_bh(&ifp->lock);
	ifp->state = INET6_IFADDR_STATE_ERRDAD;
	addrconf_mod_dad_work(ifp, 0);
	spin_unlock_bh(&ifp->lock);
	in6_ifa_put(ifp);
}
EXPORT_SYMBOL(addrconf_dad_failure);

// ---- lifetimes -------------------------------------------------------------------------------

static unsigned long round_up_second(unsigned long j)
{
	unsigned long rem = j % HZ;

	return rem ? j + HZ - rem : j;
}

void addrconf_verify_rtnl(void)
{
	unsigned long now = jiffies;
	// Every time below is a tick count from `now`, kept in 64 bits: the end of a lifetime of
	// several years is far, not in the past.
	s64 next = ADDR_CHECK_FREQUENCY;
	struct inet6_ifaddr *ifp;

	ASSERT_RTNL();
	rcu_read_lock_bh();
	cancel_delayed_work(&addr_chk_work);

	for (int i = 0; i < IN6_ADDR_HSIZE; i++) {
	restart:
		hlist_for_each_entry_rcu(ifp, &inet6_addr_lst[i], addr_lst) {
			unsigned long age;

			if ((ifp->flags & ADDRF_PERMANENT) &&
			    ifp->prefered_lft == INFINITY_LIFE_TIME)
				continue;

			spin_lock(&ifp->lock);
			// Five ticks of slack: a check that runs a little early still counts the
			// second as gone.
			age = (unsigned long)(now - ifp->tstamp + ADDRCONF_TIMER_FUZZ_MINUS) / HZ;

			if (ifp->valid_lft != INFINITY_LIFE_TIME && age >= ifp->valid_lft) {
				spin_unlock(&ifp->lock);
				in6_ifa_hold(ifp);
				rcu_read_unlock_bh();
				ipv6_del_addr(ifp);
				rcu_read_lock_bh();
				goto restart;
			} else if (ifp->prefered_lft == INFINITY_LIFE_TIME) {
				spin_unlock(&ifp->lock);
				continue;
			} else if (age >= ifp->prefered_lft) {
				bool deprecate = false;

				if (!(ifp->flags & ADDRF_DEPRECATED)) {
					deprecate = true;
					ifp->flags |= ADDRF_DEPRECATED;
				}
				if (ifp->valid_lft != INFINITY_LIFE_TIME) {
					s64 end = addrconf_lft_left(ifp, ifp->valid_lft, now);

					if (end < next)
						next = end;
				}
				spin_unlock(&ifp->lock);
				if (deprecate) {
					in6_ifa_hold(ifp);
					rcu_read_unlock_bh();
					ipv6_ifa_notify(0, ifp);
					in6_ifa_put(ifp);
					rcu_read_lock_bh();
					goto restart;
				}
			} else if ((ifp->flags & ADDRF_TEMPORARY) && !(ifp->flags & ADDRF_TENTATIVE)) {
				// A replacement starts early enough for all its DAD retries to finish
				// before this one deprecates.
				s64 regen_advance = ipv6_tempaddr_regen_advance(ifp->idev);
				s64 end = addrconf_lft_left(ifp, ifp->prefered_lft, now);
				struct inet6_ifaddr *ifpub = ifp->ifpub;

				if ((s64)age >= (s64)ifp->prefered_lft - regen_advance) {
					if (end < next)
						next = end;
					if (!ifp->regen_count && ifpub) {
						ifp->regen_count++;
						in6_ifa_hold(ifp);
						in6_ifa_hold(ifpub);
						spin_unlock(&ifp->lock);
						spin_lock(&ifpub->lock);
						ifpub->regen_count = 0;
						spin_unlock(&ifpub->lock);
						rcu_read_unlock_bh();
						ipv6_create_tempaddr(ifpub, ifp);
						in6_ifa_put(ifpub);
						in6_ifa_put(ifp);
						rcu_read_lock_bh();
						goto restart;
					}
				} else if (end - regen_advance * HZ < next) {
					next = end - regen_advance * HZ;
				}
				spin_unlock(&ifp->lock);
			} else {
				s64 end = addrconf_lft_left(ifp, ifp->prefered_lft, now);

				if (end < next)
					next = end;
				spin_unlock(&ifp->lock);
			}
		}
	}

	// Whole seconds when that delays by less than a quarter second; never sooner than a
	// second from now.
	if (next < 0)
		next = 0;
	unsigned long next_abs = now + (unsigned long)next;
	unsigned long next_sec = round_up_second(next_abs);
	unsigned long next_sched = next_abs;

	if ((long)(next_sec - next_abs) < ADDRCONF_TIMER_FUZZ)
		next_sched = next_sec;
	if (time_before(next_sched, now + ADDRCONF_TIMER_FUZZ_MAX))
		next_sched = now + ADDRCONF_TIMER_FUZZ_MAX;
	mod_delayed_work(addrconf_wq, &addr_chk_work, next_sched - now);
	rcu_read_unlock_bh();
}
EXPORT_SYMBOL(addrconf_verify_rtnl);

static void addrconf_verify_work(struct work_struct *)
{
	rtnl_lock();
	addrconf_verify_rtnl();
	rtnl_unlock();
}

void addrconf_verify(void)
{
	mod_delayed_work(addrconf_wq, &addr_chk_work, 0);
}
EXPORT_SYMBOL(addrconf_verify);

void addrconf_verify_start(void)
{
	mod_delayed_work(addrconf_wq, &addr_chk_work, 0);
}

void addrconf_verify_stop(void)
{
	cancel_delayed_work(&addr_chk_work);
}

// When the lifetime check next runs, in ticks from now (tests).
long addrconf_verify_pending_in(void)
{
	if (!delayed_work_pending(&addr_chk_work))
		return -1;
	return (long)(addr_chk_work.timer.expires - jiffies);
}
