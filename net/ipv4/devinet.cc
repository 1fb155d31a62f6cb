// The IPv4 state of each device and the per-device configuration: the life of the in_device
// record, the "all", "default" and per-device configuration blocks, and the IPv4 part of the
// link messages. The blocks' sysctl handlers and directories are in devinet_sysctl.cc, the
// netconf messages in devinet_netconf.cc.
//
// A device's block starts as a copy of the namespace's "default" block and keeps following
// "default" for every value it has not set itself (its state bit is clear). Values are plain
// integers that readers take without locks; forwarding changes walk devices and therefore take
// RTNL, with a try-lock so that a sysctl writer never waits for it while RTNL holders wait for
// the sysctl writer.
#include <norvo/inetdevice.h>
#include <net/netconf.h>
#include <net/route.h>
#include <net/rtnetlink.h>
#include <net/netlink.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <norvo/netdevice.h>
#include <norvo/notifier.h>
#include <norvo/sysctl.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/sched.h>
#include <norvo/printk.h>
#include <norvo/init.h>
#include <norvo/export.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/if_addr.h>
#include <norvo/igmp.h>
#include <norvo/in.h>
#include <net/arp.h>
#include <net/ip_fib.h>
#include <norvo/sockios.h>
#include <norvo/workqueue.h>
#include <norvo/jiffies.h>
#include <norvo/math64.h>
#include <norvo/random.h>
#include <net/neighbour.h>
#include "devinet_internal.h"

// IPv4 needs room for a minimal datagram on the device.
#define IPV4_MIN_MTU 68

// The initial namespace's blocks, value 1 first; later namespaces start from copies of them.
// Redirects are accepted and sent and media shared unless told otherwise; "default" also takes
// source-routed packets, "all" does not.
struct ipv4_devconf ipv4_devconf = {
	.sysctl = nullptr,
	.data = { 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0,
		  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10000, 1000 },
	.state = {},
};

static struct ipv4_devconf ipv4_devconf_dflt = {
	.sysctl = nullptr,
	.data = { 0, 0, 0, 1, 1, 1, 1, 0, 1, 0, 0, 0, 0, 0,
		  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10000, 1000 },
	.state = {},
};

// ---- addresses -------------------------------------------------------------------------------

// Every address of every namespace, keyed by local address and namespace. Changed under RTNL,
// walked under RCU.
#define IN4_ADDR_HSIZE_SHIFT 8
#define IN4_ADDR_HSIZE (1U << IN4_ADDR_HSIZE_SHIFT)
static struct hlist_head inet_addr_lst[IN4_ADDR_HSIZE];

static BLOCKING_NOTIFIER_HEAD(inetaddr_chain);

// Lifetimes are looked at every 120 s at most; ages get 5 jiffies of tolerance so that a check
// that runs a little early still sees an address as expired; reruns are pulled onto a whole
// second when that costs less than a quarter second, and never come sooner than 1 s.
#define ADDR_CHECK_FREQUENCY (120 * HZ)
#define ADDRCONF_TIMER_FUZZ_MINUS (HZ > 50 ? HZ / 50 : 1)
#define ADDRCONF_TIMER_FUZZ (HZ / 4)
#define ADDRCONF_TIMER_FUZZ_MAX HZ
// The largest lifetime kept: beyond it the seconds no longer fit a 31-bit count of jiffies.
#define ADDRCONF_MAX_LIFETIME 8589934U

static void check_lifetime(struct work_struct *work);
static DECLARE_DELAYED_WORK(check_lifetime_work, check_lifetime);

static u32 inet_addr_hash(const struct net *net, __be32 addr)
{
	u32 val = (u32)((unsigned long)net >> 6) ^ (u32)addr;

	return (val * 0x9E370001U) >> (32 - IN4_ADDR_HSIZE_SHIFT);
}

static void inet_hash_insert(struct net *net, struct in_ifaddr *ifa)
{
	ASSERT_RTNL();
	hlist_add_head_rcu(&ifa->hash, &inet_addr_lst[inet_addr_hash(net, ifa->ifa_local)]);
}

static void inet_hash_remove(struct in_ifaddr *ifa)
{
	ASSERT_RTNL();
	hlist_del_init_rcu(&ifa->hash);
}

int register_inetaddr_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&inetaddr_chain, nb);
}
EXPORT_SYMBOL(register_inetaddr_notifier);

int unregister_inetaddr_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&inetaddr_chain, nb);
}
EXPORT_SYMBOL(unregister_inetaddr_notifier);

struct in_ifaddr *inet_alloc_ifa(void)
{
	struct in_ifaddr *ifa = (struct in_ifaddr *)kzalloc(sizeof(*ifa), GFP_KERNEL);

	if (ifa)
		INIT_HLIST_NODE(&ifa->hash);
	return ifa;
}
EXPORT_SYMBOL(inet_alloc_ifa);

static void inet_rcu_free_ifa(struct rcu_head *head)
{
	struct in_ifaddr *ifa = container_of(head, struct in_ifaddr, rcu_head);

	if (ifa->ifa_dev)
		in_dev_put(ifa->ifa_dev);
	kfree(ifa);
}

void inet_free_ifa(struct in_ifaddr *ifa)
{
	call_rcu(&ifa->rcu_head, inet_rcu_free_ifa);
}
EXPORT_SYMBOL(inet_free_ifa);

struct in_device *inetdev_by_index(struct net *net, int ifindex)
{
	struct net_device *dev = dev_get_by_index_rcu(net, ifindex);

	return dev ? __in_dev_get_rcu(dev) : nullptr;
}
EXPORT_SYMBOL(inetdev_by_index);

struct in_ifaddr *inet_ifa_byprefix(struct in_device *in_dev, __be32 prefix, __be32 mask)
{
	struct in_ifaddr *ifa;

	ASSERT_RTNL();
	in_dev_for_each_primary(ifa, in_dev)
		if (ifa->ifa_mask == mask && inet_ifa_match(prefix, ifa))
			return ifa;
	return nullptr;
}
EXPORT_SYMBOL(inet_ifa_byprefix);

int inet_addr_onlink(struct in_device *in_dev, __be32 a, __be32 b)
{
	struct in_ifaddr *ifa;

	rcu_read_lock();
	in_dev_for_each_primary(ifa, in_dev) {
		if (inet_ifa_match(a, ifa) && (!b || inet_ifa_match(b, ifa))) {
			rcu_read_unlock();
			return 1;
		}
	}
	rcu_read_unlock();
	return 0;
}
EXPORT_SYMBOL(inet_addr_onlink);

static u64 round_up_second(u64 j)
{
	u32 rem;

	div_u64_rem(j, HZ, &rem);
	return rem ? j + HZ - rem : j;
}

void set_ifa_lifetime(struct in_ifaddr *ifa, __u32 valid_lft, __u32 prefered_lft)
{
	u64 now = get_jiffies_64();

	ifa->ifa_flags &= ~(IFA_F_PERMANENT | IFA_F_DEPRECATED);
	// An infinite lifetime is stored as such: a stale finite value left behind would age a
	// "forever" address (deprecate it at once, or expire it after a replace).
	if (valid_lft == INFINITY_LIFE_TIME) {
		ifa->ifa_flags |= IFA_F_PERMANENT;
		ifa->ifa_valid_lft = INFINITY_LIFE_TIME;
	} else {
		ifa->ifa_valid_lft = min(valid_lft, ADDRCONF_MAX_LIFETIME);
	}
	if (prefered_lft == INFINITY_LIFE_TIME) {
		ifa->ifa_preferred_lft = INFINITY_LIFE_TIME;
	} else {
		if (!prefered_lft)
			ifa->ifa_flags |= IFA_F_DEPRECATED;
		ifa->ifa_preferred_lft = min(prefered_lft, ADDRCONF_MAX_LIFETIME);
	}
	ifa->ifa_tstamp = now;
	if (!ifa->ifa_cstamp)
		ifa->ifa_cstamp = now;
}
EXPORT_SYMBOL(set_ifa_lifetime);

// Run the lifetime check now, for an address whose lifetimes just changed.
static void inet_lifetime_recheck(void)
{
	cancel_delayed_work(&check_lifetime_work);
	queue_delayed_work(system_power_efficient_wq, &check_lifetime_work, 0);
}

int __inet_insert_ifa(struct in_ifaddr *ifa, struct nlmsghdr *nlh, u32 portid)
{
	struct in_device *in_dev = ifa->ifa_dev;
	struct in_ifaddr *ifa1, **ifap, **last_primary;

	ASSERT_RTNL();
	if (!ifa->ifa_local) {
		inet_free_ifa(ifa);
		return 0;
	}

	ifa->ifa_flags &= ~IFA_F_SECONDARY;
	last_primary = &in_dev->ifa_list;
	for (ifap = &in_dev->ifa_list; (ifa1 = *ifap) != nullptr; ifap = &ifa1->ifa_next) {
		if (!(ifa1->ifa_flags & IFA_F_SECONDARY) && ifa->ifa_scope <= ifa1->ifa_scope)
			last_primary = &ifa1->ifa_next;
		if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa)) {
			if (ifa1->ifa_local == ifa->ifa_local) {
				inet_free_ifa(ifa);
				return -EEXIST;
			}
			if (ifa1->ifa_scope != ifa->ifa_scope) {
				inet_free_ifa(ifa);
				return -EINVAL;
			}
			ifa->ifa_flags |= IFA_F_SECONDARY;
		}
	}

	if (!(ifa->ifa_flags & IFA_F_SECONDARY)) {
		prandom_seed((u32)ifa->ifa_local);
		ifap = last_primary;
	}
	ifa->ifa_next = *ifap;
	rcu_assign_pointer(*ifap, ifa);
	inet_hash_insert(dev_net(in_dev->dev), ifa);
	inet_lifetime_recheck();

	rtmsg_ifa(RTM_NEWADDR, ifa, nlh, portid);
	blocking_notifier_call_chain(&inetaddr_chain, NETDEV_UP, ifa);
	return 0;
}
EXPORT_SYMBOL(__inet_insert_ifa);

int inet_insert_ifa(struct in_ifaddr *ifa)
{
	return __inet_insert_ifa(ifa, nullptr, 0);
}
EXPORT_SYMBOL(inet_insert_ifa);

// Same mask, and the prefix of ifa covers prim's peer address: ifa belongs to prim's subnet.
static bool inet_ifa_same_subnet(const struct in_ifaddr *ifa, const struct in_ifaddr *prim)
{
	return ifa->ifa_mask == prim->ifa_mask && inet_ifa_match(prim->ifa_address, ifa);
}

void __inet_del_ifa(struct in_device *in_dev, struct in_ifaddr **ifap, int destroy,
		    struct nlmsghdr *nlh, u32 portid)
{
	struct in_ifaddr *ifa, *ifa1 = *ifap;
	struct in_ifaddr *promote = nullptr, *prev_prom = nullptr;
	int do_promote = IN_DEV_PROMOTE_SECONDARIES(in_dev);

	ASSERT_RTNL();

	if (!(ifa1->ifa_flags & IFA_F_SECONDARY)) {
		struct in_ifaddr **ifap1 = &ifa1->ifa_next;

		while ((ifa = *ifap1) != nullptr) {
			if (!(ifa->ifa_flags & IFA_F_SECONDARY) || !inet_ifa_same_subnet(ifa, ifa1)) {
				prev_prom = ifa;
				ifap1 = &ifa->ifa_next;
				continue;
			}
			if (do_promote) {
				promote = ifa;
				break;
			}
			// Without promotion the subnet goes with its primary.
			*ifap1 = ifa->ifa_next;
			inet_hash_remove(ifa);
			rtmsg_ifa(RTM_DELADDR, ifa, nlh, portid);
			blocking_notifier_call_chain(&inetaddr_chain, NETDEV_DOWN, ifa);
			inet_free_ifa(ifa);
		}
		if (!promote)
			prev_prom = nullptr;
	}

	// The routes that name the leaving primary as preferred source go while the subnet's
	// addresses are still listed, so that the FIB can tell which of them to keep.
	if (promote)
		for (ifa = promote; ifa; ifa = ifa->ifa_next)
			if (inet_ifa_same_subnet(ifa, ifa1))
				fib_del_ifaddr(ifa, ifa1);

	*ifap = ifa1->ifa_next;
	inet_hash_remove(ifa1);
	rtmsg_ifa(RTM_DELADDR, ifa1, nlh, portid);
	blocking_notifier_call_chain(&inetaddr_chain, NETDEV_DOWN, ifa1);

	if (promote) {
		if (prev_prom) {
			struct in_ifaddr **pos = &in_dev->ifa_list;

			// Where a new primary of its scope would go: behind the last primary of the
			// same or a narrower scope, else at the head.
			prev_prom->ifa_next = promote->ifa_next;
			in_dev_for_each_primary(ifa, in_dev)
				if (ifa->ifa_scope >= ifa1->ifa_scope)
					pos = &ifa->ifa_next;
			promote->ifa_next = *pos;
			rcu_assign_pointer(*pos, promote);
		}
		promote->ifa_flags &= ~IFA_F_SECONDARY;
		rtmsg_ifa(RTM_NEWADDR, promote, nlh, portid);
		blocking_notifier_call_chain(&inetaddr_chain, NETDEV_UP, promote);
		for (ifa = promote->ifa_next; ifa; ifa = ifa->ifa_next)
			if (inet_ifa_same_subnet(ifa, ifa1))
				fib_add_ifaddr(ifa);
	}
	if (destroy)
		inet_free_ifa(ifa1);
}
EXPORT_SYMBOL(__inet_del_ifa);

void inet_del_ifa(struct in_device *in_dev, struct in_ifaddr **ifap, int destroy)
{
	__inet_del_ifa(in_dev, ifap, destroy, nullptr, 0);
}
EXPORT_SYMBOL(inet_del_ifa);

// age >= lifetime, in whole seconds with the tolerance above.
static bool ifa_lifetime_over(u64 now, const struct in_ifaddr *ifa, u32 lft)
{
	return div_u64(now - ifa->ifa_tstamp + ADDRCONF_TIMER_FUZZ_MINUS, HZ) >= lft;
}

static void check_lifetime(struct work_struct *)
{
	u64 now = get_jiffies_64(), next, next_sec, next_sched;
	struct in_ifaddr *ifa;
	struct hlist_node *n;
	unsigned int i;

	next = round_up_second(now + ADDR_CHECK_FREQUENCY);
	for (i = 0; i < IN4_ADDR_HSIZE; i++) {
		bool change_needed = false;

		rcu_read_lock();
		hlist_for_each_entry_rcu(ifa, &inet_addr_lst[i], hash) {
			if (ifa->ifa_flags & IFA_F_PERMANENT)
				continue;
			if (ifa->ifa_valid_lft != INFINITY_LIFE_TIME &&
			    ifa_lifetime_over(now, ifa, ifa->ifa_valid_lft)) {
				change_needed = true;
			} else if (ifa->ifa_preferred_lft == INFINITY_LIFE_TIME) {
				// Nothing to deprecate, but the address still expires: be there.
				u64 expiry = ifa->ifa_tstamp + (u64)ifa->ifa_valid_lft * HZ;

				if (ifa->ifa_valid_lft != INFINITY_LIFE_TIME && expiry < next)
					next = expiry;
				continue;
			} else if (ifa_lifetime_over(now, ifa, ifa->ifa_preferred_lft)) {
				u64 expiry = ifa->ifa_tstamp + (u64)ifa->ifa_valid_lft * HZ;

				if (ifa->ifa_valid_lft != INFINITY_LIFE_TIME && expiry < next)
					next = expiry;
				if (!(ifa->ifa_flags & IFA_F_DEPRECATED))
					change_needed = true;
			} else {
				u64 deprecation = ifa->ifa_tstamp + (u64)ifa->ifa_preferred_lft * HZ;

				if (deprecation < next)
					next = deprecation;
			}
		}
		rcu_read_unlock();
		if (!change_needed)
			continue;

		rtnl_lock();
		hlist_for_each_entry_safe(ifa, n, &inet_addr_lst[i], hash) {
			if (ifa->ifa_flags & IFA_F_PERMANENT)
				continue;
			if (ifa->ifa_valid_lft != INFINITY_LIFE_TIME &&
			    ifa_lifetime_over(now, ifa, ifa->ifa_valid_lft)) {
				struct in_ifaddr **ifap;

				for (ifap = &ifa->ifa_dev->ifa_list; *ifap; ifap = &(*ifap)->ifa_next) {
					if (*ifap == ifa) {
						inet_del_ifa(ifa->ifa_dev, ifap, 1);
						break;
					}
				}
			} else if (ifa->ifa_preferred_lft != INFINITY_LIFE_TIME &&
				   ifa_lifetime_over(now, ifa, ifa->ifa_preferred_lft) &&
				   !(ifa->ifa_flags & IFA_F_DEPRECATED)) {
				ifa->ifa_flags |= IFA_F_DEPRECATED;
				rtmsg_ifa(RTM_NEWADDR, ifa, nullptr, 0);
			}
		}
		rtnl_unlock();
	}

	next_sec = round_up_second(next);
	next_sched = next;
	if (next_sec < next + ADDRCONF_TIMER_FUZZ)
		next_sched = next_sec;
	now = get_jiffies_64();
	if (next_sched < now + ADDRCONF_TIMER_FUZZ_MAX)
		next_sched = now + ADDRCONF_TIMER_FUZZ_MAX;
	queue_delayed_work(system_power_efficient_wq, &check_lifetime_work,
			   (unsigned long)(next_sched - now));
}

__be32 inet_select_addr(const struct net_device *dev, __be32 dst, int scope)
{
	struct net *net = dev_net(dev);
	struct in_device *in_dev;
	struct in_ifaddr *ifa;
	__be32 addr = 0;

	rcu_read_lock();
	in_dev = __in_dev_get_rcu(dev);
	if (!in_dev)
		goto no_in_dev;
	in_dev_for_each_primary(ifa, in_dev) {
		if (ifa->ifa_scope > scope)
			continue;
		if (!dst || inet_ifa_match(dst, ifa)) {
			addr = ifa->ifa_local;
			break;
		}
		if (!addr)
			addr = ifa->ifa_local;
	}
	if (addr)
		goto out_unlock;

no_in_dev:
	// Any address the whole namespace may use, as long as it is not tied to its own link.
	for_each_netdev_rcu(net, dev) {
		in_dev = __in_dev_get_rcu(dev);
		if (!in_dev)
			continue;
		in_dev_for_each_primary(ifa, in_dev) {
			if (ifa->ifa_scope != RT_SCOPE_LINK && ifa->ifa_scope <= scope) {
				addr = ifa->ifa_local;
				goto out_unlock;
			}
		}
	}
out_unlock:
	rcu_read_unlock();
	return addr;
}
EXPORT_SYMBOL(inet_select_addr);

static __be32 confirm_addr_indev(struct in_device *in_dev, __be32 dst, __be32 local, int scope)
{
	struct in_ifaddr *ifa;
	__be32 addr = 0;
	bool same = false;

	in_dev_for_each_ifa(ifa, in_dev) {
		if (!addr && (local == ifa->ifa_local || !local) && ifa->ifa_scope <= scope) {
			addr = ifa->ifa_local;
			if (same)
				break;
		}
		if (!same) {
			same = (!local || inet_ifa_match(local, ifa)) &&
			       (!dst || inet_ifa_match(dst, ifa));
			if (same && addr) {
				if (local || !dst)
					break;
				// Is the selected address in this subnet?
				if (inet_ifa_match(addr, ifa))
					break;
				// No: take this subnet's address if its scope fits.
				if (ifa->ifa_scope <= scope) {
					addr = ifa->ifa_local;
					break;
				}
				// Else look for a larger subnet.
				same = false;
			}
		}
	}
	return same ? addr : 0;
}

__be32 inet_confirm_addr(struct net *net, struct in_device *in_dev, __be32 dst, __be32 local,
			 int scope)
{
	struct net_device *dev;
	__be32 addr = 0;

	if (in_dev)
		return confirm_addr_indev(in_dev, dst, local, scope);

	rcu_read_lock();
	for_each_netdev_rcu(net, dev) {
		in_dev = __in_dev_get_rcu(dev);
		if (in_dev) {
			addr = confirm_addr_indev(in_dev, dst, local, scope);
			if (addr)
				break;
		}
	}
	rcu_read_unlock();
	return addr;
}
EXPORT_SYMBOL(inet_confirm_addr);

struct net_device *__ip_dev_find(struct net *net, __be32 addr, bool devref)
{
	u32 hash = inet_addr_hash(net, addr);
	struct net_device *result = nullptr;
	struct in_ifaddr *ifa;

	rcu_read_lock();
	hlist_for_each_entry_rcu(ifa, &inet_addr_lst[hash], hash) {
		if (ifa->ifa_local == addr) {
			struct net_device *dev = ifa->ifa_dev->dev;

			if (!net_eq(dev_net(dev), net))
				continue;
			result = dev;
			break;
		}
	}
	if (!result) {
		// Not configured here, but perhaps routed as local (a local route added by hand).
		struct flowi4 fl4 = {};
		struct fib_result res = {};
		struct fib_table *local;

		fl4.daddr = addr;
		local = fib_get_table(net, RT_TABLE_LOCAL);
		if (local && !fib_table_lookup(local, &fl4, &res, FIB_LOOKUP_NOREF) &&
		    res.type == RTN_LOCAL)
			result = FIB_RES_DEV(res);
	}
	if (result && devref)
		dev_hold(result);
	rcu_read_unlock();
	return result;
}
EXPORT_SYMBOL(__ip_dev_find);

// ---- in_device life cycle ------------------------------------------------------------------

void in_dev_finish_destroy(struct in_device *idev)
{
	struct net_device *dev = idev->dev;

	WARN_ON(idev->ifa_list);
	if (!idev->dead) {
		pr_err("Freeing alive in_device %p\n", idev);
		return;
	}
	dev_put(dev);
	kfree(idev);
}
EXPORT_SYMBOL(in_dev_finish_destroy);

static struct in_device *inetdev_init(struct net_device *dev)
{
	struct in_device *in_dev;
	int err;

	ASSERT_RTNL();
	in_dev = (struct in_device *)kzalloc(sizeof(*in_dev), GFP_KERNEL);
	if (!in_dev)
		return (struct in_device *)ERR_PTR(-ENOMEM);
	memcpy(&in_dev->cnf, dev_net(dev)->ipv4.devconf_dflt, sizeof(in_dev->cnf));
	in_dev->cnf.sysctl = nullptr;
	in_dev->dev = dev;
	in_dev->arp_parms = neigh_parms_alloc(dev, &arp_tbl);
	if (!in_dev->arp_parms) {
		kfree(in_dev);
		return (struct in_device *)ERR_PTR(-ENOMEM);
	}
	if (IPV4_DEVCONF(in_dev->cnf, FORWARDING))
		dev_disable_lro(dev);
	dev_hold(dev);
	atomic_set(&in_dev->refcnt, 1); // for dev->ip_ptr

	err = devinet_sysctl_register(in_dev);
	if (err) {
		in_dev->dead = 1;
		neigh_parms_release(&arp_tbl, in_dev->arp_parms);
		in_dev_put(in_dev);
		return (struct in_device *)ERR_PTR(err);
	}
	ip_mc_init_dev(in_dev);
	if (dev->flags & IFF_UP)
		ip_mc_up(in_dev);
	// Last, so that nothing finds the record half built.
	rcu_assign_pointer(dev->ip_ptr, in_dev);
	return in_dev;
}

static void inetdev_destroy(struct in_device *in_dev)
{
	struct net_device *dev = in_dev->dev;
	struct in_ifaddr *ifa;

	ASSERT_RTNL();
	in_dev->dead = 1;
	ip_mc_destroy_dev(in_dev);
	while ((ifa = in_dev->ifa_list) != nullptr) {
		inet_del_ifa(in_dev, &in_dev->ifa_list, 0);
		inet_free_ifa(ifa);
	}
	RCU_INIT_POINTER(dev->ip_ptr, nullptr);
	devinet_sysctl_unregister(in_dev);
	neigh_parms_release(&arp_tbl, in_dev->arp_parms);
	arp_ifdown(dev);
	// Wait out the readers here rather than in a callback: a device whose registration is
	// rolled back is freed by its owner as soon as register_netdev returns, and must not be
	// left with our reference on it.
	synchronize_net();
	in_dev_put(in_dev);
}

// Tell the link's neighbours our addresses, as if each had just been asked for.
static void inetdev_send_gratuitous_arp(struct net_device *dev, struct in_device *in_dev)
{
	struct in_ifaddr *ifa;

	in_dev_for_each_ifa(ifa, in_dev)
		arp_send(ARPOP_REQUEST, ETH_P_ARP, ifa->ifa_local, dev, ifa->ifa_local, nullptr,
			 dev->dev_addr, nullptr);
}

// The loopback device's own address, 127.0.0.1/8, scope host, kept forever.
static void inetdev_add_loopback(struct net_device *dev, struct in_device *in_dev)
{
	struct in_ifaddr *ifa = inet_alloc_ifa();

	if (!ifa)
		return;
	ifa->ifa_local = ifa->ifa_address = htonl(INADDR_LOOPBACK);
	ifa->ifa_prefixlen = 8;
	ifa->ifa_mask = inet_make_mask(8);
	in_dev_hold(in_dev);
	ifa->ifa_dev = in_dev;
	ifa->ifa_scope = RT_SCOPE_HOST;
	memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
	set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
	ipv4_devconf_setall(in_dev);
	neigh_parms_data_state_setall(in_dev->arp_parms);
	inet_insert_ifa(ifa);
}

// Labels follow the new device name; aliases keep their ':' part, and further addresses without
// one are numbered by their place on the list.
static void inetdev_changename(struct net_device *dev, struct in_device *in_dev)
{
	struct in_ifaddr *ifa;
	int named = 0;

	in_dev_for_each_ifa(ifa, in_dev) {
		char old[IFNAMSIZ], *dot;

		memcpy(old, ifa->ifa_label, IFNAMSIZ);
		memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
		if (named++ == 0)
			goto skip;
		dot = strchr(old, ':');
		if (!dot) {
			snprintf(old, sizeof(old), ":%d", named);
			dot = old;
		}
		if (strlen(dot) + strlen(dev->name) < IFNAMSIZ)
			strcat(ifa->ifa_label, dot);
		else
			strcpy(ifa->ifa_label + (IFNAMSIZ - strlen(dot) - 1), dot);
skip:
		rtmsg_ifa(RTM_NEWADDR, ifa, nullptr, 0);
	}
}

static int inetdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);
	struct in_device *in_dev = __in_dev_get_rtnl(dev);

	ASSERT_RTNL();
	if (!in_dev) {
		if (event == NETDEV_REGISTER) {
			in_dev = inetdev_init(dev);
			if (IS_ERR(in_dev))
				return notifier_from_errno(PTR_ERR(in_dev));
			if (dev->flags & IFF_LOOPBACK) {
				IN_DEV_CONF_SET(in_dev, NOXFRM, 1);
				IN_DEV_CONF_SET(in_dev, NOPOLICY, 1);
			}
		} else if (event == NETDEV_CHANGEMTU) {
			// Grown back to a size IPv4 can use.
			if (dev->mtu >= IPV4_MIN_MTU) {
				in_dev = inetdev_init(dev);
				if (IS_ERR(in_dev))
					return notifier_from_errno(PTR_ERR(in_dev));
			}
		}
		return NOTIFY_DONE;
	}

	switch (event) {
	case NETDEV_REGISTER:
		pr_debug("%s: bug\n", dev->name);
		RCU_INIT_POINTER(dev->ip_ptr, nullptr);
		break;
	case NETDEV_UP:
		if (dev->mtu < IPV4_MIN_MTU)
			break;
		if (dev->flags & IFF_LOOPBACK)
			inetdev_add_loopback(dev, in_dev);
		ip_mc_up(in_dev);
		[[fallthrough]];
	case NETDEV_CHANGEADDR:
		if (!IN_DEV_ARP_NOTIFY(in_dev))
			break;
		[[fallthrough]];
	case NETDEV_NOTIFY_PEERS:
		inetdev_send_gratuitous_arp(dev, in_dev);
		break;
	case NETDEV_DOWN:
		ip_mc_down(in_dev);
		break;
	case NETDEV_PRE_TYPE_CHANGE:
		ip_mc_unmap(in_dev);
		break;
	case NETDEV_POST_TYPE_CHANGE:
		ip_mc_remap(in_dev);
		break;
	case NETDEV_CHANGEMTU:
		if (dev->mtu >= IPV4_MIN_MTU)
			break;
		inetdev_destroy(in_dev);
		break;
	case NETDEV_UNREGISTER:
		inetdev_destroy(in_dev);
		break;
	case NETDEV_CHANGENAME:
		inetdev_changename(dev, in_dev);
		// The directory carries the device's name.
		devinet_sysctl_unregister(in_dev);
		devinet_sysctl_register(in_dev);
		break;
	default:
		break;
	}
	return NOTIFY_DONE;
}

static struct notifier_block ip_netdev_notifier = {
	.notifier_call = inetdev_event,
	.next = nullptr,
	.priority = 0,
};

// ---- address messages ------------------------------------------------------------------------

// The requests come from user space: every attribute is checked against this policy, and the
// address attributes must be exactly one address long (the policy alone gives only a minimum).
static const struct nla_policy ifa_ipv4_policy[IFA_MAX + 1] = {
	[IFA_UNSPEC] = {},
	[IFA_ADDRESS] = { NLA_U32, 0 },
	[IFA_LOCAL] = { NLA_U32, 0 },
	[IFA_LABEL] = { NLA_STRING, IFNAMSIZ - 1 },
	[IFA_BROADCAST] = { NLA_U32, 0 },
	[IFA_ANYCAST] = {},
	[IFA_CACHEINFO] = { NLA_UNSPEC, sizeof(struct ifa_cacheinfo) },
	[IFA_MULTICAST] = {},
	[IFA_FLAGS] = { NLA_U32, 0 },
};

static int inet_rtm_parse(struct nlmsghdr *nlh, struct nlattr **tb)
{
	static const int exact[] = { IFA_ADDRESS, IFA_LOCAL, IFA_BROADCAST, IFA_FLAGS };
	int err;

	err = nlmsg_parse(nlh, sizeof(struct ifaddrmsg), tb, IFA_MAX, ifa_ipv4_policy);
	if (err < 0)
		return err;
	for (int type : exact)
		if (tb[type] && nla_len(tb[type]) != 4)
			return -EINVAL;
	if (tb[IFA_CACHEINFO] && nla_len(tb[IFA_CACHEINFO]) != sizeof(struct ifa_cacheinfo))
		return -EINVAL;
	return 0;
}

static size_t inet_nlmsg_size(void)
{
	return NLMSG_ALIGN(sizeof(struct ifaddrmsg)) + nla_total_size(4) // IFA_ADDRESS
	       + nla_total_size(4) // IFA_LOCAL
	       + nla_total_size(4) // IFA_BROADCAST
	       + nla_total_size(IFNAMSIZ) // IFA_LABEL
	       + nla_total_size(4) // IFA_FLAGS
	       + nla_total_size(sizeof(struct ifa_cacheinfo)); // IFA_CACHEINFO
}

// Hundredths of a second since start-up; the counter began five minutes before wrap-around.
static u32 cstamp_delta(u64 cstamp)
{
	return (((u32)cstamp - (u32)INITIAL_JIFFIES) * 100U) / HZ;
}

int inet_fill_ifaddr(struct sk_buff *skb, struct in_ifaddr *ifa, u32 portid, u32 seq, int event,
		     unsigned int flags)
{
	struct ifa_cacheinfo ci;
	struct ifaddrmsg *ifm;
	struct nlmsghdr *nlh;
	u32 preferred, valid;

	nlh = nlmsg_put(skb, portid, seq, event, sizeof(*ifm), flags);
	if (!nlh)
		return -EMSGSIZE;
	ifm = (struct ifaddrmsg *)nlmsg_data(nlh);
	ifm->ifa_family = AF_INET;
	ifm->ifa_prefixlen = ifa->ifa_prefixlen;
	ifm->ifa_flags = (u8)ifa->ifa_flags;
	ifm->ifa_scope = ifa->ifa_scope;
	ifm->ifa_index = (u32)ifa->ifa_dev->dev->ifindex;

	if (!(ifa->ifa_flags & IFA_F_PERMANENT)) {
		preferred = ifa->ifa_preferred_lft;
		valid = ifa->ifa_valid_lft;
		if (preferred != INFINITY_LIFE_TIME) {
			u64 elapsed = div_u64(get_jiffies_64() - ifa->ifa_tstamp, HZ);
			u32 e = elapsed > 0xFFFFFFFFULL ? 0xFFFFFFFFU : (u32)elapsed;

			preferred = preferred > e ? preferred - e : 0;
			if (valid != INFINITY_LIFE_TIME)
				valid = valid > e ? valid - e : 0;
		}
	} else {
		preferred = INFINITY_LIFE_TIME;
		valid = INFINITY_LIFE_TIME;
	}
	ci.ifa_prefered = preferred;
	ci.ifa_valid = valid;
	ci.cstamp = cstamp_delta(ifa->ifa_cstamp);
	ci.tstamp = cstamp_delta(ifa->ifa_tstamp);

	if ((ifa->ifa_address && nla_put_u32(skb, IFA_ADDRESS, ifa->ifa_address)) ||
	    (ifa->ifa_local && nla_put_u32(skb, IFA_LOCAL, ifa->ifa_local)) ||
	    (ifa->ifa_broadcast && nla_put_u32(skb, IFA_BROADCAST, ifa->ifa_broadcast)) ||
	    (ifa->ifa_label[0] && nla_put_string(skb, IFA_LABEL, ifa->ifa_label)) ||
	    nla_put_u32(skb, IFA_FLAGS, ifa->ifa_flags) ||
	    nla_put(skb, IFA_CACHEINFO, sizeof(ci), &ci))
		goto nla_put_failure;
	nlmsg_end(skb, nlh);
	return 0;

nla_put_failure:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}
EXPORT_SYMBOL(inet_fill_ifaddr);

void rtmsg_ifa(int event, struct in_ifaddr *ifa, struct nlmsghdr *nlh, u32 portid)
{
	u32 seq = nlh ? nlh->nlmsg_seq : 0;
	struct net *net = dev_net(ifa->ifa_dev->dev);
	struct sk_buff *skb;
	int err = -ENOBUFS;

	skb = nlmsg_new(inet_nlmsg_size(), GFP_KERNEL);
	if (!skb)
		goto errout;
	err = inet_fill_ifaddr(skb, ifa, portid, seq, event, 0);
	if (err < 0) {
		WARN_ON(err == -EMSGSIZE); // inet_nlmsg_size() is wrong
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, portid, RTNLGRP_IPV4_IFADDR, nlh, GFP_KERNEL);
	return;
errout:
	rtnl_set_sk_err(net, RTNLGRP_IPV4_IFADDR, err);
}
EXPORT_SYMBOL(rtmsg_ifa);

// The address a new-address request describes, not yet on any list; its lifetimes are returned
// separately. The caller owns the result (freeing it also drops the in_device reference).
static struct in_ifaddr *rtm_to_ifaddr(struct net *net, struct nlmsghdr *nlh, __u32 *pvalid_lft,
				       __u32 *pprefered_lft)
{
	struct nlattr *tb[IFA_MAX + 1];
	struct in_ifaddr *ifa;
	struct ifaddrmsg *ifm;
	struct net_device *dev;
	struct in_device *in_dev;
	int err;

	err = inet_rtm_parse(nlh, tb);
	if (err < 0)
		return (struct in_ifaddr *)ERR_PTR(err);
	ifm = (struct ifaddrmsg *)nlmsg_data(nlh);
	if (ifm->ifa_prefixlen > 32 || !tb[IFA_LOCAL])
		return (struct in_ifaddr *)ERR_PTR(-EINVAL);
	dev = __dev_get_by_index(net, (int)ifm->ifa_index);
	if (!dev)
		return (struct in_ifaddr *)ERR_PTR(-ENODEV);
	in_dev = __in_dev_get_rtnl(dev);
	if (!in_dev)
		return (struct in_ifaddr *)ERR_PTR(-ENOBUFS);
	ifa = inet_alloc_ifa();
	if (!ifa)
		return (struct in_ifaddr *)ERR_PTR(-ENOBUFS);

	// A device configured by hand stops following the namespace's defaults.
	ipv4_devconf_setall(in_dev);
	neigh_parms_data_state_setall(in_dev->arp_parms);
	in_dev_hold(in_dev);
	ifa->ifa_dev = in_dev;

	ifa->ifa_prefixlen = ifm->ifa_prefixlen;
	ifa->ifa_mask = inet_make_mask(ifm->ifa_prefixlen);
	ifa->ifa_flags = tb[IFA_FLAGS] ? nla_get_u32(tb[IFA_FLAGS]) : ifm->ifa_flags;
	ifa->ifa_scope = ifm->ifa_scope;
	ifa->ifa_local = nla_get_u32(tb[IFA_LOCAL]);
	ifa->ifa_address = tb[IFA_ADDRESS] ? nla_get_u32(tb[IFA_ADDRESS]) : ifa->ifa_local;
	if (tb[IFA_BROADCAST])
		ifa->ifa_broadcast = nla_get_u32(tb[IFA_BROADCAST]);
	if (tb[IFA_LABEL])
		nla_strlcpy(ifa->ifa_label, tb[IFA_LABEL], IFNAMSIZ);
	else
		memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);

	*pvalid_lft = INFINITY_LIFE_TIME;
	*pprefered_lft = INFINITY_LIFE_TIME;
	if (tb[IFA_CACHEINFO]) {
		struct ifa_cacheinfo ci;

		memcpy(&ci, nla_data(tb[IFA_CACHEINFO]), sizeof(ci));
		if (!ci.ifa_valid || ci.ifa_prefered > ci.ifa_valid) {
			inet_free_ifa(ifa);
			return (struct in_ifaddr *)ERR_PTR(-EINVAL);
		}
		*pvalid_lft = ci.ifa_valid;
		*pprefered_lft = ci.ifa_prefered;
	}
	return ifa;
}

// The address of the device with this mask, this local address and a prefix covering the new
// peer address.
static struct in_ifaddr *find_matching_ifa(struct in_ifaddr *ifa)
{
	struct in_ifaddr *ifa1;

	in_dev_for_each_ifa(ifa1, ifa->ifa_dev)
		if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa) &&
		    ifa1->ifa_local == ifa->ifa_local)
			return ifa1;
	return nullptr;
}

static int inet_rtm_newaddr(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct net *net = sock_net(skb->sk);
	struct in_ifaddr *ifa, *ifa_existing;
	__u32 valid_lft = INFINITY_LIFE_TIME, prefered_lft = INFINITY_LIFE_TIME;

	ASSERT_RTNL();
	ifa = rtm_to_ifaddr(net, nlh, &valid_lft, &prefered_lft);
	if (IS_ERR(ifa))
		return (int)PTR_ERR(ifa);

	ifa_existing = find_matching_ifa(ifa);
	if (!ifa_existing) {
		set_ifa_lifetime(ifa, valid_lft, prefered_lft);
		if (ifa->ifa_flags & IFA_F_MCAUTOJOIN) {
			int ret = ip_mc_autojoin_config(net, true, ifa);

			if (ret < 0) {
				inet_free_ifa(ifa);
				return ret;
			}
		}
		return __inet_insert_ifa(ifa, nlh, NETLINK_CB(skb).portid);
	}

	inet_free_ifa(ifa);
	if ((nlh->nlmsg_flags & NLM_F_EXCL) || !(nlh->nlmsg_flags & NLM_F_REPLACE))
		return -EEXIST;
	set_ifa_lifetime(ifa_existing, valid_lft, prefered_lft);
	inet_lifetime_recheck();
	rtmsg_ifa(RTM_NEWADDR, ifa_existing, nlh, NETLINK_CB(skb).portid);
	blocking_notifier_call_chain(&inetaddr_chain, NETDEV_UP, ifa_existing);
	return 0;
}

static int inet_rtm_deladdr(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct net *net = sock_net(skb->sk);
	struct nlattr *tb[IFA_MAX + 1];
	struct in_ifaddr *ifa, **ifap;
	struct in_device *in_dev;
	struct net_device *dev;
	struct ifaddrmsg *ifm;
	int err;

	ASSERT_RTNL();
	err = inet_rtm_parse(nlh, tb);
	if (err < 0)
		return err;
	ifm = (struct ifaddrmsg *)nlmsg_data(nlh);
	dev = __dev_get_by_index(net, (int)ifm->ifa_index);
	in_dev = dev ? __in_dev_get_rtnl(dev) : nullptr;
	if (!in_dev)
		return -ENODEV;

	for (ifap = &in_dev->ifa_list; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next) {
		if (tb[IFA_LOCAL] && ifa->ifa_local != nla_get_u32(tb[IFA_LOCAL]))
			continue;
		if (tb[IFA_LABEL] && nla_strcmp(tb[IFA_LABEL], ifa->ifa_label))
			continue;
		if (tb[IFA_ADDRESS] && (ifm->ifa_prefixlen != ifa->ifa_prefixlen ||
					!inet_ifa_match(nla_get_u32(tb[IFA_ADDRESS]), ifa)))
			continue;
		if ((ntohl(ifa->ifa_address) & 0xf0000000) == 0xe0000000) // a multicast group
			ip_mc_autojoin_config(net, false, ifa);
		__inet_del_ifa(in_dev, ifap, 1, nlh, NETLINK_CB(skb).portid);
		return 0;
	}
	return -EADDRNOTAVAIL;
}

// Resume position: (device hash bucket, device within the bucket, address within the device).
static int inet_dump_ifaddr(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	int h, s_h = (int)cb->args[0];
	int idx = 0, s_idx = (int)cb->args[1];
	int ip_idx = 0, s_ip_idx = (int)cb->args[2];
	struct net_device *dev;
	struct in_device *in_dev;
	struct in_ifaddr *ifa;

	for (h = s_h; h < NETDEV_HASHENTRIES; h++, s_idx = 0) {
		idx = 0;
		rcu_read_lock();
		cb->seq = (unsigned int)atomic_read(&net->ipv4.dev_addr_genid) ^ net->dev_base_seq;
		hlist_for_each_entry_rcu(dev, &net->dev_index_head[h], index_hlist) {
			if (idx < s_idx)
				goto cont;
			if (h > s_h || idx > s_idx)
				s_ip_idx = 0;
			in_dev = __in_dev_get_rcu(dev);
			if (!in_dev)
				goto cont;
			ip_idx = 0;
			in_dev_for_each_ifa(ifa, in_dev) {
				if (ip_idx < s_ip_idx) {
					ip_idx++;
					continue;
				}
				struct nlmsghdr *last = (struct nlmsghdr *)skb_tail_pointer(skb);

				if (inet_fill_ifaddr(skb, ifa, NETLINK_CB(cb->skb).portid,
						     cb->nlh->nlmsg_seq, RTM_NEWADDR,
						     NLM_F_MULTI) < 0) {
					rcu_read_unlock();
					goto done;
				}
				nl_dump_check_consistent(cb, last);
				ip_idx++;
			}
cont:
			idx++;
		}
		rcu_read_unlock();
	}
done:
	cb->args[0] = h;
	cb->args[1] = idx;
	cb->args[2] = ip_idx;
	return skb->len;
}

// ---- namespaces ------------------------------------------------------------------------------

static int devinet_init_net(struct net *net)
{
	struct ipv4_devconf *all = &ipv4_devconf, *dflt = &ipv4_devconf_dflt;
	struct ctl_table *tbl = ctl_forward_entry;
	struct ctl_table_header *forw_hdr;
	int err = -ENOMEM;

	if (!net_eq(net, &init_net)) {
		all = (struct ipv4_devconf *)kmalloc(sizeof(*all), GFP_KERNEL);
		if (!all)
			goto err_alloc_all;
		memcpy(all, &ipv4_devconf, sizeof(*all));
		dflt = (struct ipv4_devconf *)kmalloc(sizeof(*dflt), GFP_KERNEL);
		if (!dflt)
			goto err_alloc_dflt;
		memcpy(dflt, &ipv4_devconf_dflt, sizeof(*dflt));
		tbl = (struct ctl_table *)kmalloc(sizeof(ctl_forward_entry), GFP_KERNEL);
		if (!tbl)
			goto err_alloc_ctl;
		memcpy(tbl, ctl_forward_entry, sizeof(ctl_forward_entry));
		tbl[0].data = &all->data[IPV4_DEVCONF_FORWARDING - 1];
		tbl[0].extra1 = all;
		tbl[0].extra2 = net;
	}
	// The copies name the initial namespace's directories; they get their own below.
	all->sysctl = nullptr;
	dflt->sysctl = nullptr;

	err = __devinet_sysctl_register(net, "all", all);
	if (err < 0)
		goto err_reg_all;
	err = __devinet_sysctl_register(net, "default", dflt);
	if (err < 0)
		goto err_reg_dflt;
	err = -ENOMEM;
	forw_hdr = register_net_sysctl(net, "net/ipv4", tbl);
	if (!forw_hdr)
		goto err_reg_ctl;

	net->ipv4.forw_hdr = forw_hdr;
	net->ipv4.devconf_all = all;
	net->ipv4.devconf_dflt = dflt;
	return 0;

err_reg_ctl:
	__devinet_sysctl_unregister(dflt);
err_reg_dflt:
	__devinet_sysctl_unregister(all);
err_reg_all:
	if (tbl != ctl_forward_entry)
		kfree(tbl);
err_alloc_ctl:
	if (dflt != &ipv4_devconf_dflt)
		kfree(dflt);
err_alloc_dflt:
	if (all != &ipv4_devconf)
		kfree(all);
err_alloc_all:
	return err;
}

static void devinet_exit_net(struct net *net)
{
	struct ctl_table *tbl = net->ipv4.forw_hdr->ctl_table_arg;

	unregister_net_sysctl_table(net->ipv4.forw_hdr);
	__devinet_sysctl_unregister(net->ipv4.devconf_dflt);
	__devinet_sysctl_unregister(net->ipv4.devconf_all);
	if (!net_eq(net, &init_net)) {
		kfree(tbl);
		kfree(net->ipv4.devconf_dflt);
		kfree(net->ipv4.devconf_all);
	}
}

static struct pernet_operations devinet_ops = {
	.list = {},
	.init = devinet_init_net,
	.exit = devinet_exit_net,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

// ---- link messages ---------------------------------------------------------------------------

static size_t inet_get_link_af_size(const struct net_device *)
{
	// Reserved for every device, whether or not it has IPv4 state at fill time.
	return nla_total_size(IPV4_DEVCONF_MAX * 4);
}

static int inet_fill_link_af(struct sk_buff *skb, const struct net_device *dev)
{
	struct in_device *in_dev = rcu_dereference(dev->ip_ptr);
	struct nlattr *nla;
	int i;

	if (!in_dev)
		return -ENODATA;
	nla = nla_reserve(skb, IFLA_INET_CONF, IPV4_DEVCONF_MAX * 4);
	if (!nla)
		return -EMSGSIZE;
	for (i = 0; i < IPV4_DEVCONF_MAX; i++)
		((u32 *)nla_data(nla))[i] = (u32)in_dev->cnf.data[i];
	return 0;
}

static const struct nla_policy inet_af_policy[IFLA_INET_MAX + 1] = {
	[IFLA_INET_UNSPEC] = {},
	[IFLA_INET_CONF] = { NLA_NESTED, 0 },
};

static int inet_validate_link_af(const struct net_device *dev, const struct nlattr *nla)
{
	struct nlattr *a, *tb[IFLA_INET_MAX + 1];
	int err, rem;

	if (dev && !__in_dev_get_rtnl(dev))
		return -EAFNOSUPPORT;
	err = nla_parse(tb, IFLA_INET_MAX, (struct nlattr *)nla_data(nla), nla_len(nla),
			inet_af_policy);
	if (err < 0)
		return err;
	if (tb[IFLA_INET_CONF]) {
		nla_for_each_nested(a, tb[IFLA_INET_CONF], rem) {
			int cfgid = nla_type(a);

			if (nla_len(a) < 4)
				return -EINVAL;
			if (cfgid <= 0 || cfgid > IPV4_DEVCONF_MAX)
				return -EINVAL;
		}
	}
	return 0;
}

static int inet_set_link_af(struct net_device *dev, const struct nlattr *nla)
{
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	struct nlattr *a, *tb[IFLA_INET_MAX + 1];
	int rem;

	if (!in_dev)
		return -EAFNOSUPPORT;
	// Validated before any family's set runs.
	if (nla_parse(tb, IFLA_INET_MAX, (struct nlattr *)nla_data(nla), nla_len(nla), nullptr) < 0)
		return -EINVAL;
	if (tb[IFLA_INET_CONF]) {
		nla_for_each_nested(a, tb[IFLA_INET_CONF], rem)
			ipv4_devconf_set(in_dev, nla_type(a), (int)nla_get_u32(a));
	}
	return 0;
}

static struct rtnl_af_ops inet_af_ops = {
	.list = {},
	.family = AF_INET,
	.fill_link_af = inet_fill_link_af,
	.get_link_af_size = inet_get_link_af_size,
	.validate_link_af = inet_validate_link_af,
	.set_link_af = inet_set_link_af,
};

// ---- start-up --------------------------------------------------------------------------------

int __init devinet_init(void)
{
	int err;

	err = register_pernet_subsys(&devinet_ops);
	if (err)
		return err;
	register_gifconf(PF_INET, inet_gifconf);
	register_netdevice_notifier(&ip_netdev_notifier);
	queue_delayed_work(system_power_efficient_wq, &check_lifetime_work, 0);
	rtnl_af_register(&inet_af_ops);
	rtnl_register(PF_INET, RTM_NEWADDR, inet_rtm_newaddr, nullptr, nullptr);
	rtnl_register(PF_INET, RTM_DELADDR, inet_rtm_deladdr, nullptr, nullptr);
	rtnl_register(PF_INET, RTM_GETADDR, nullptr, inet_dump_ifaddr, nullptr);
	rtnl_register(PF_INET, RTM_GETNETCONF, inet_netconf_get_devconf, inet_netconf_dump_devconf,
		      nullptr);
	return 0;
}
