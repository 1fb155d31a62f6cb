// Source address selection: the best local address for a destination, by the ordered rules of
// default address selection with the label table of addrlabel.cc.
//
// Candidates are compared rule by rule only until they differ from the best so far; each
// record caches the rules it has been evaluated on (rule values are computed in rule order, so
// everything up to score->rule is known). Devices are walked under RCU, each interface's list
// under its read lock with bottom halves off; the best candidate is held by reference across
// interfaces so that it cannot be freed while the walk goes on.
#include <net/addrconf.h>
#include <net/if_inet6.h>
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <norvo/netdevice.h>
#include <norvo/rcupdate.h>
#include <norvo/rwlock.h>
#include <norvo/bitops.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/printk.h>
#include <norvo/export.h>

enum {
	IPV6_SADDR_RULE_INIT = 0,
	IPV6_SADDR_RULE_LOCAL = 1,
	IPV6_SADDR_RULE_SCOPE = 2,
	IPV6_SADDR_RULE_PREFERRED = 3,
	IPV6_SADDR_RULE_HOA = 4,
	IPV6_SADDR_RULE_OIF = 5,
	IPV6_SADDR_RULE_LABEL = 6,
	IPV6_SADDR_RULE_PRIVACY = 7,
	IPV6_SADDR_RULE_ORCHID = 8,
	IPV6_SADDR_RULE_PREFIX = 9,
	IPV6_SADDR_RULE_NOT_OPTIMISTIC = 10,
	IPV6_SADDR_RULE_MAX = 11,
};

struct ipv6_saddr_score {
	int rule; // highest rule evaluated, -1 for none
	int addr_type; // the whole type word: flags and scope
	struct inet6_ifaddr *ifa;
	unsigned long scorebits; // one bit per rule satisfied (rules 0-10)
	int scopedist;
	int matchlen;
};

struct ipv6_saddr_dst {
	const struct in6_addr *addr;
	int ifindex;
	int scope;
	int label;
	unsigned int prefs;
};

static_assert(IPV6_SADDR_RULE_MAX <= BITS_PER_LONG);

static inline bool ipv6_use_optimistic_addr(const struct inet6_dev *idev)
{
	return idev && idev->cnf.optimistic_dad && idev->cnf.use_optimistic;
}

static int ipv6_get_saddr_eval(struct net *net, struct ipv6_saddr_score *score,
			       struct ipv6_saddr_dst *dst, int i)
{
	int ret;

	if (i <= score->rule) {
		switch (i) {
		case IPV6_SADDR_RULE_SCOPE:
			return score->scopedist;
		case IPV6_SADDR_RULE_PREFIX:
			return score->matchlen;
		default:
			return (int)((score->scorebits >> i) & 1);
		}
	}

	struct inet6_ifaddr *ifa = score->ifa;

	switch (i) {
	case IPV6_SADDR_RULE_INIT:
		ret = !!ifa;
		break;
	case IPV6_SADDR_RULE_LOCAL:
		ret = ipv6_addr_equal(&ifa->addr, dst->addr);
		break;
	case IPV6_SADDR_RULE_SCOPE: {
		// The smallest scope that still reaches the destination; a scope too small is worse
		// than any scope large enough.
		int s = __ipv6_addr_src_scope(score->addr_type);

		ret = s >= dst->scope ? -s : s - 128;
		score->scopedist = ret;
		break;
	}
	case IPV6_SADDR_RULE_PREFERRED: {
		u32 avoid = ADDRF_DEPRECATED;

		if (!ipv6_use_optimistic_addr(ifa->idev))
			avoid |= ADDRF_OPTIMISTIC;
		ret = (score->addr_type & (IPV6_ADDR_MAPPED | IPV6_ADDR_COMPATv4 | IPV6_ADDR_LOOPBACK)) ||
		      !(ifa->flags & avoid);
		break;
	}
	case IPV6_SADDR_RULE_HOA:
		// Home addresses win unless the caller asked for care-of addresses.
		ret = !!(ifa->flags & ADDRF_HOMEADDRESS) != !!(dst->prefs & IPV6_PREFER_SRC_COA);
		break;
	case IPV6_SADDR_RULE_OIF:
		ret = !dst->ifindex || dst->ifindex == ifa->idev->dev->ifindex;
		break;
	case IPV6_SADDR_RULE_LABEL:
		ret = ipv6_addr_label(net, &ifa->addr, score->addr_type, ifa->idev->dev->ifindex) ==
		      (u32)dst->label;
		break;
	case IPV6_SADDR_RULE_PRIVACY: {
		bool want_tmp = dst->prefs & (IPV6_PREFER_SRC_PUBLIC | IPV6_PREFER_SRC_TMP)
					? !!(dst->prefs & IPV6_PREFER_SRC_TMP)
					: ifa->idev->cnf.use_tempaddr >= 2;

		ret = !(ifa->flags & ADDRF_TEMPORARY) != want_tmp;
		break;
	}
	case IPV6_SADDR_RULE_ORCHID:
		ret = ipv6_addr_orchid(&ifa->addr) == ipv6_addr_orchid(dst->addr);
		break;
	case IPV6_SADDR_RULE_PREFIX:
		ret = ipv6_addr_diff(&ifa->addr, dst->addr);
		if (ret > (int)ifa->prefix_len)
			ret = (int)ifa->prefix_len;
		score->matchlen = ret;
		break;
	case IPV6_SADDR_RULE_NOT_OPTIMISTIC:
		ret = !(ifa->flags & ADDRF_OPTIMISTIC);
		break;
	default:
		ret = 0;
		break;
	}

	if (i != IPV6_SADDR_RULE_SCOPE && i != IPV6_SADDR_RULE_PREFIX && ret)
		score->scorebits |= 1UL << i;
	score->rule = i;
	return ret;
}

// The interface's read lock held. Compares every usable address of idev with the best so far;
// *best and *scratch are swapped whenever a candidate wins.
static void ipv6_saddr_walk_idev(struct net *net, struct inet6_dev *idev,
				 struct ipv6_saddr_dst *dst, struct ipv6_saddr_score **best,
				 struct ipv6_saddr_score **scratch)
{
	lockdep_assert_held(&idev->lock);
	struct inet6_ifaddr *ifa;

	list_for_each_entry(ifa, &idev->addr_list, if_list) {
		struct ipv6_saddr_score *score = *scratch;

		if ((ifa->flags & ADDRF_TENTATIVE) && !(ifa->flags & ADDRF_OPTIMISTIC))
			continue;

		score->ifa = ifa;
		score->addr_type = __ipv6_addr_type(&ifa->addr);
		if (score->addr_type == IPV6_ADDR_ANY || (score->addr_type & IPV6_ADDR_MULTICAST)) {
			if (net_ratelimit())
				pr_debug("IPv6: ADDRCONF: unspecified / multicast address assigned as unicast address on %s\n",
					 idev->dev->name);
			continue;
		}
		score->rule = -1;
		score->scorebits = 0;

		for (int i = 0; i < IPV6_SADDR_RULE_MAX; i++) {
			int hi = ipv6_get_saddr_eval(net, *best, dst, i);
			int mine = ipv6_get_saddr_eval(net, score, dst, i);

			if (hi > mine)
				break;
			if (hi < mine) {
				in6_ifa_hold(ifa);
				if ((*best)->ifa)
					in6_ifa_put((*best)->ifa);
				*scratch = *best;
				*best = score;
				break;
			}
			// Equal on every rule: the earlier candidate stays.
		}
	}
}

int ipv6_dev_get_saddr(struct net *net, const struct net_device *dst_dev,
		       const struct in6_addr *daddr, unsigned int prefs, struct in6_addr *saddr)
{
	struct ipv6_saddr_score scores[2], *best = &scores[0], *scratch = &scores[1];
	struct ipv6_saddr_dst dst;
	struct net_device *dev;
	int dst_type;

	dst_type = __ipv6_addr_type(daddr);
	dst.addr = daddr;
	dst.ifindex = dst_dev ? dst_dev->ifindex : 0;
	dst.scope = __ipv6_addr_src_scope(dst_type);
	dst.label = (int)ipv6_addr_label(net, daddr, dst_type, dst.ifindex);
	dst.prefs = prefs;

	best->rule = -1;
	best->ifa = nullptr;
	best->scorebits = 0;

	rcu_read_lock();
	for_each_netdev_rcu(net, dev) {
		struct inet6_dev *idev;

		// A link-scope or multicast destination is reached only through the given interface.
		if (((dst_type & IPV6_ADDR_MULTICAST) || dst.scope <= IPV6_ADDR_SCOPE_LINKLOCAL) &&
		    dst.ifindex && dev->ifindex != dst.ifindex)
			continue;
		idev = __in6_dev_get(dev);
		if (!idev)
			continue;
		read_lock_bh(&idev->lock);
		ipv6_saddr_walk_idev(net, idev, &dst, &best, &scratch);
		read_unlock_bh(&idev->lock);
	}
	rcu_read_unlock();

	if (!best->ifa)
		return -EADDRNOTAVAIL;
	*saddr = best->ifa->addr;
	in6_ifa_put(best->ifa);
	return 0;
}
EXPORT_SYMBOL(ipv6_dev_get_saddr);
