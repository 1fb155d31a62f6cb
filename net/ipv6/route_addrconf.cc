// IPv6 routes that other parts of the stack make and trim: local and anycast host routes for
// addresses, default routers and route-information routes learned from router advertisements,
// the per-device ICMP destinations that never enter a table, and the reactions to interface
// events (down, MTU change, address removal, a neighbour that stops being a router, loopback
// registration).
//
// Locks: icmp6_dst_lock (bottom halves off) guards the ICMP destination list. The cleaners run
// inside the trie's walk with each table's lock held for writing; the default-router purge
// drops the table lock before each deletion and rescans.
#include <net/ip6_route.h>
#include <net/xfrm_path.h>
#include <net/ip6_fib.h>
#include <net/ipv6.h>
#include <net/addrconf.h>
#include <net/ndisc.h>
#include <net/net_namespace.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <norvo/netdevice.h>
#include <norvo/notifier.h>
#include <norvo/spinlock.h>
#include <norvo/string.h>
#include "route_internal.h"

// ---- local and anycast routes ----

struct rt6_info *addrconf_dst_alloc(struct inet6_dev *idev, const struct in6_addr *addr,
				    bool anycast)
{
	struct net *net = dev_net(idev->dev);
	struct rt6_info *rt;

	rt = ip6_dst_alloc(net, net->loopback_dev, DST_NOCOUNT, nullptr);
	if (!rt)
		return (struct rt6_info *)ERR_PTR(-ENOMEM);
	in6_dev_hold(idev);
	rt->dst.flags |= DST_HOST;
	rt->dst.input = ip6_input;
	rt->dst.output = ip6_output;
	rt->rt6i_idev = idev;
	rt->rt6i_flags = RT6F_UP | RT6F_NONEXTHOP | (anycast ? RT6F_ANYCAST : RT6F_LOCAL);
	rt->rt6i_gateway = *addr;
	rt->rt6i_dst.addr = *addr;
	rt->rt6i_dst.plen = 128;
	rt->rt6i_table = fib6_get_table(net, RT6_TABLE_LOCAL);
	atomic_set(&rt->dst.__refcnt, 1);
	return rt;
}
EXPORT_SYMBOL(addrconf_dst_alloc);

// ---- default routers ----

struct rt6_info *rt6_get_dflt_router(const struct in6_addr *addr, struct net_device *dev)
{
	struct fib6_table *table;
	struct rt6_info *rt;

	table = fib6_get_table(dev_net(dev), RT6_TABLE_DFLT);
	if (!table)
		return nullptr;
	read_lock_bh(&table->tb6_lock);
	for (rt = table->tb6_root.leaf; rt; rt = rt->dst.rt6_next) {
		if (dev == rt->dst.dev &&
		    (rt->rt6i_flags & (RT6F_ADDRCONF | RT6F_DEFAULT)) ==
			    (RT6F_ADDRCONF | RT6F_DEFAULT) &&
		    ipv6_addr_equal(&rt->rt6i_gateway, addr))
			break;
	}
	if (rt)
		dst_hold(&rt->dst);
	read_unlock_bh(&table->tb6_lock);
	return rt;
}
EXPORT_SYMBOL(rt6_get_dflt_router);

struct rt6_info *rt6_add_dflt_router(const struct in6_addr *gwaddr, struct net_device *dev,
				     unsigned int pref)
{
	struct fib6_config cfg = {};

	cfg.fc_table = RT6_TABLE_DFLT;
	cfg.fc_metric = IP6_RT_PRIO_USER;
	cfg.fc_ifindex = dev->ifindex;
	cfg.fc_flags = RT6F_GATEWAY | RT6F_ADDRCONF | RT6F_DEFAULT | RT6F_UP | RT6F_EXPIRES |
		       RT6F_PREF(pref);
	cfg.fc_gateway = *gwaddr;
	cfg.fc_nlinfo.nl_net = dev_net(dev);
	// A failed add shows as no router found below.
	ip6_route_add(&cfg);
	return rt6_get_dflt_router(gwaddr, dev);
}
EXPORT_SYMBOL(rt6_add_dflt_router);

void rt6_purge_dflt_routers(struct net *net)
{
	struct fib6_table *table;
	struct rt6_info *rt;

	table = fib6_get_table(net, RT6_TABLE_DFLT);
	if (!table)
		return;
restart:
	read_lock_bh(&table->tb6_lock);
	for (rt = table->tb6_root.leaf; rt; rt = rt->dst.rt6_next) {
		if ((rt->rt6i_flags & (RT6F_DEFAULT | RT6F_ADDRCONF)) &&
		    (!rt->rt6i_idev || rt->rt6i_idev->cnf.accept_ra != 2)) {
			dst_hold(&rt->dst);
			read_unlock_bh(&table->tb6_lock);
			ip6_del_rt(rt);
			goto restart;
		}
	}
	read_unlock_bh(&table->tb6_lock);
}
EXPORT_SYMBOL(rt6_purge_dflt_routers);

// ---- route-information options ----

struct rt6_info *rt6_get_route_info(struct net *net, const struct in6_addr *prefix,
				    int prefixlen, const struct in6_addr *gwaddr, int ifindex)
{
	struct fib6_node *fn;
	struct rt6_info *rt = nullptr;
	struct fib6_table *table;

	table = fib6_get_table(net, RT6_TABLE_INFO);
	if (!table)
		return nullptr;
	read_lock_bh(&table->tb6_lock);
	fn = fib6_locate(&table->tb6_root, prefix, prefixlen, nullptr, 0);
	if (fn) {
		for (rt = fn->leaf; rt; rt = rt->dst.rt6_next) {
			if (rt->dst.dev->ifindex != ifindex)
				continue;
			if ((rt->rt6i_flags & (RT6F_ROUTEINFO | RT6F_GATEWAY)) !=
			    (RT6F_ROUTEINFO | RT6F_GATEWAY))
				continue;
			if (!ipv6_addr_equal(&rt->rt6i_gateway, gwaddr))
				continue;
			dst_hold(&rt->dst);
			break;
		}
	}
	read_unlock_bh(&table->tb6_lock);
	return rt;
}
EXPORT_SYMBOL(rt6_get_route_info);

struct rt6_info *rt6_add_route_info(struct net *net, const struct in6_addr *prefix,
				    int prefixlen, const struct in6_addr *gwaddr, int ifindex,
				    unsigned int pref)
{
	struct fib6_config cfg = {};

	cfg.fc_table = RT6_TABLE_INFO;
	cfg.fc_metric = IP6_RT_PRIO_USER;
	cfg.fc_ifindex = ifindex;
	cfg.fc_dst_len = prefixlen;
	cfg.fc_flags = RT6F_GATEWAY | RT6F_ADDRCONF | RT6F_ROUTEINFO | RT6F_UP | RT6F_PREF(pref);
	cfg.fc_nlinfo.nl_net = net;
	cfg.fc_dst = *prefix;
	cfg.fc_gateway = *gwaddr;
	if (!prefixlen)
		cfg.fc_flags |= RT6F_DEFAULT;
	ip6_route_add(&cfg);
	return rt6_get_route_info(net, prefix, prefixlen, gwaddr, ifindex);
}
EXPORT_SYMBOL(rt6_add_route_info);

// Lifetimes in seconds, capped where their jiffies would no longer fit a signed 32-bit value.
static unsigned long rt6_info_lifetime(u32 lifetime)
{
	const u32 max_seconds = 0x7fffffffU / HZ;

	return lifetime > max_seconds ? max_seconds : lifetime;
}

// The option comes from the network: its own length field and the bytes received (len) both
// bound what may be read, and each prefix length must fit the prefix bytes present (none for
// length 1, 8 for length 2, 16 for length 3).
int rt6_route_rcv(struct net_device *dev, u8 *opt, int len, const struct in6_addr *gwaddr)
{
	struct net *net = dev_net(dev);
	struct route_info *rinfo = (struct route_info *)opt;
	struct in6_addr prefix_buf = {};
	const struct in6_addr *prefix;
	struct rt6_info *rt;
	unsigned long lifetime;
	bool infinite;
	unsigned int pref;

	if (len < (int)sizeof(struct route_info))
		return -EINVAL;
	if (rinfo->length == 0 || rinfo->length > 3 || len < rinfo->length * 8)
		return -EINVAL;
	if (rinfo->prefix_len > 128)
		return -EINVAL;
	if (rinfo->prefix_len > 64 && rinfo->length < 3)
		return -EINVAL;
	if (rinfo->prefix_len > 0 && rinfo->length < 2)
		return -EINVAL;

	pref = rinfo->route_pref;
	if (pref == ICMPV6_ROUTER_PREF_INVALID)
		return -EINVAL;

	infinite = ntohl(rinfo->lifetime) == 0xffffffffU;
	lifetime = rt6_info_lifetime(ntohl(rinfo->lifetime));

	if (rinfo->length == 3) {
		prefix = (const struct in6_addr *)rinfo->prefix;
	} else {
		// Only the prefix bytes the option carries, the rest zero.
		struct in6_addr carried = {};

		memcpy(&carried, rinfo->prefix, (rinfo->prefix_len + 7) / 8);
		ipv6_addr_prefix(&prefix_buf, &carried, rinfo->prefix_len);
		prefix = &prefix_buf;
	}

	if (rinfo->prefix_len == 0)
		rt = rt6_get_dflt_router(gwaddr, dev);
	else
		rt = rt6_get_route_info(net, prefix, rinfo->prefix_len, gwaddr, dev->ifindex);

	if (rt && !lifetime) {
		ip6_del_rt(rt);
		rt = nullptr;
	}

	if (!rt && lifetime)
		rt = rt6_add_route_info(net, prefix, rinfo->prefix_len, gwaddr, dev->ifindex, pref);
	else if (rt)
		rt->rt6i_flags = RT6F_ROUTEINFO | (rt->rt6i_flags & ~RT6F_PREF_MASK) | RT6F_PREF(pref);

	if (rt) {
		if (infinite) {
			rt->rt6i_flags &= ~RT6F_EXPIRES;
			rt->dst.expires = 0;
		} else {
			rt->dst.expires = jiffies + HZ * lifetime;
			rt->rt6i_flags |= RT6F_EXPIRES;
		}
		ip6_rt_put(rt);
	}
	return 0;
}
EXPORT_SYMBOL(rt6_route_rcv);

// ---- ICMP destinations ----

static struct dst_entry *icmp6_dst_gc_list;
static DEFINE_SPINLOCK(icmp6_dst_lock);

struct dst_entry *icmp6_dst_alloc(struct net_device *dev, struct flowi6 *fl6)
{
	struct inet6_dev *idev = in6_dev_get(dev);
	struct net *net = dev_net(dev);
	struct rt6_info *rt;

	if (!idev)
		return (struct dst_entry *)ERR_PTR(-ENODEV);
	rt = ip6_dst_alloc(net, dev, 0, nullptr);
	if (!rt) {
		in6_dev_put(idev);
		return (struct dst_entry *)ERR_PTR(-ENOMEM);
	}
	rt->dst.flags |= DST_HOST;
	rt->dst.output = ip6_output;
	atomic_set(&rt->dst.__refcnt, 1);
	rt->rt6i_gateway = fl6->daddr;
	rt->rt6i_dst.addr = fl6->daddr;
	rt->rt6i_dst.plen = 128;
	rt->rt6i_idev = idev;
	// The interface's own hop limit applies.
	dst_metric_set(&rt->dst, RTAX_HOPLIMIT, 0);

	spin_lock_bh(&icmp6_dst_lock);
	rt->dst.next = icmp6_dst_gc_list;
	icmp6_dst_gc_list = &rt->dst;
	spin_unlock_bh(&icmp6_dst_lock);

	fib6_force_start_gc(net);
	return xfrm_lookup(net, &rt->dst, flowi6_to_flowi(fl6), NULL, 0);
}
EXPORT_SYMBOL(icmp6_dst_alloc);

int icmp6_dst_gc(void)
{
	struct dst_entry *dst, **pprev;
	int more = 0;

	spin_lock_bh(&icmp6_dst_lock);
	pprev = &icmp6_dst_gc_list;
	while ((dst = *pprev) != nullptr) {
		if (!atomic_read(&dst->__refcnt)) {
			*pprev = dst->next;
			dst_free(dst);
		} else {
			pprev = &dst->next;
			++more;
		}
	}
	spin_unlock_bh(&icmp6_dst_lock);
	return more;
}
EXPORT_SYMBOL(icmp6_dst_gc);

void icmp6_clean_all(int (*func)(struct rt6_info *rt, void *arg), void *arg)
{
	struct dst_entry *dst, **pprev;

	spin_lock_bh(&icmp6_dst_lock);
	pprev = &icmp6_dst_gc_list;
	while ((dst = *pprev) != nullptr) {
		struct rt6_info *rt = (struct rt6_info *)dst;

		if (func(rt, arg)) {
			*pprev = dst->next;
			dst_free(dst);
		} else {
			pprev = &dst->next;
		}
	}
	spin_unlock_bh(&icmp6_dst_lock);
}

// ---- interface and address events ----

struct arg_dev_net {
	struct net_device *dev;
	struct net *net;
};

static int fib6_ifdown(struct rt6_info *rt, void *arg)
{
	const struct arg_dev_net *adn = (const struct arg_dev_net *)arg;
	const struct net_device *dev = adn->dev;

	if ((rt->dst.dev == dev || !dev) && rt != adn->net->ipv6.ip6_null_entry)
		return -1;
	return 0;
}

void rt6_ifdown(struct net *net, struct net_device *dev)
{
	struct arg_dev_net adn = { .dev = dev, .net = net };

	fib6_clean_all(net, fib6_ifdown, &adn);
	icmp6_clean_all(fib6_ifdown, &adn);
}
EXPORT_SYMBOL(rt6_ifdown);

struct rt6_mtu_change_arg {
	struct net_device *dev;
	unsigned int mtu;
};

static int rt6_mtu_change_route(struct rt6_info *rt, void *p_arg)
{
	const struct rt6_mtu_change_arg *arg = (const struct rt6_mtu_change_arg *)p_arg;
	struct inet6_dev *idev = __in6_dev_get(arg->dev);

	// The shared "no route" entry sits on loopback but is no route of it: it keeps its
	// read-only metrics whatever loopback's MTU becomes.
	if (!idev || rt == dev_net(arg->dev)->ipv6.ip6_null_entry)
		return 0;
	// Decreases always propagate; increases only reach routes the interface itself limited.
	if (rt->dst.dev == arg->dev && !dst_metric_locked(&rt->dst, RTAX_MTU)) {
		unsigned int mtu = dst_mtu(&rt->dst);

		if (mtu >= arg->mtu || mtu == (unsigned int)idev->cnf.mtu6)
			dst_metric_set(&rt->dst, RTAX_MTU, arg->mtu);
	}
	return 0;
}

void rt6_mtu_change(struct net_device *dev, unsigned int mtu)
{
	struct rt6_mtu_change_arg arg = { .dev = dev, .mtu = mtu };

	fib6_clean_all(dev_net(dev), rt6_mtu_change_route, &arg);
}
EXPORT_SYMBOL(rt6_mtu_change);

struct arg_dev_net_ip {
	struct net_device *dev;
	struct net *net;
	struct in6_addr *addr;
};

static int fib6_remove_prefsrc(struct rt6_info *rt, void *arg)
{
	const struct arg_dev_net_ip *a = (const struct arg_dev_net_ip *)arg;

	if ((rt->dst.dev == a->dev || !a->dev) && rt != a->net->ipv6.ip6_null_entry &&
	    ipv6_addr_equal(a->addr, &rt->rt6i_prefsrc.addr)) {
		rt->rt6i_prefsrc.plen = 0;
	}
	return 0;
}

void rt6_remove_prefsrc(struct inet6_ifaddr *ifp)
{
	struct net *net = dev_net(ifp->idev->dev);
	struct arg_dev_net_ip adni = { .dev = ifp->idev->dev, .net = net, .addr = &ifp->addr };

	fib6_clean_all(net, fib6_remove_prefsrc, &adni);
}
EXPORT_SYMBOL(rt6_remove_prefsrc);

static int fib6_clean_tohost(struct rt6_info *rt, void *arg)
{
	const struct in6_addr *gateway = (const struct in6_addr *)arg;
	const u32 router = RT6F_ADDRCONF | RT6F_DEFAULT | RT6F_GATEWAY;
	const u32 clone = RT6F_CACHE | RT6F_GATEWAY;

	if (((rt->rt6i_flags & router) == router || (rt->rt6i_flags & clone) == clone) &&
	    ipv6_addr_equal(gateway, &rt->rt6i_gateway))
		return -1;
	return 0;
}

void rt6_clean_tohost(struct net *net, struct in6_addr *gateway)
{
	fib6_clean_all(net, fib6_clean_tohost, gateway);
}
EXPORT_SYMBOL(rt6_clean_tohost);

static int ip6_route_dev_notify(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);

	if (!(dev->flags & IFF_LOOPBACK))
		return NOTIFY_OK;
	if (event == NETDEV_REGISTER)
		ip6_route_bind_special(dev_net(dev), dev);
	else if (event == NETDEV_UNREGISTER)
		// The IPv6 state holds the device: a namespace's loopback could never finish
		// unregistering while its special routes kept it.
		ip6_route_unbind_special(dev_net(dev));
	return NOTIFY_OK;
}

// After address configuration's notifier (priority 0), which gives the device its IPv6 state.
struct notifier_block ip6_route_dev_notifier = {
	.notifier_call = ip6_route_dev_notify,
	.priority = -10,
};
