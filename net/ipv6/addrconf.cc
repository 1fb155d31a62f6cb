// The IPv6 state of each device (inet6_dev) and the per-device configuration: creating and
// tearing down the record, the "all", "default" and per-device net.ipv6.conf directories with
// the keys whose writes have side effects, the device-event handler and the start-up of
// address configuration.
//
// A device's block is a copy of the namespace's "default" block taken when the record is made;
// afterwards only `forwarding` and `disable_ipv6` written under "all" reach it. Creation,
// teardown, event handling and the side effects of key changes run under RTNL; sysctl writers
// that need RTNL only try it and restart the system call when it is busy, because RTNL holders
// may be waiting for the sysctl file they are writing to be unregistered.
//
// Lock order: RTNL, then the record's `lock`, then an address's `lock`. The global address hash
// lock is never held together with a record lock.
#define pr_fmt(fmt) "IPv6: " fmt
#include "addrconf_internal.h"
#include <net/ipv6.h>
#include <net/ip6_route.h>
#include <net/ndisc.h>
#include <net/netconf.h>
#include <net/rtnetlink.h>
#include <net/net_namespace.h>
#include <net/sch_generic.h>
#include <norvo/netdevice.h>
#include <norvo/if_arp.h>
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
#include <norvo/net.h>
#include <norvo/rcupdate.h>

// Turns device events, sysctl writes and namespace start-up into changes of the record that hangs
// on dev->ip6_ptr. ipv6_add_dev builds a record and publishes it only when nothing can fail any
// more; addrconf_ifdown either quiets it or unpublishes and releases it. addrconf_notify decides
// between them, and the disable_ipv6 key reuses it by passing made-up up and down events. Each
// configuration directory has its own copy of one file table, and the handlers tell "all" and
// "default" from a device by comparing the address of the value written with the namespace's two
// blocks.
#define DEVCONF_DEFAULTS                                                                     \
	.forwarding = 0, .hop_limit = 64, .mtu6 = IPV6_MIN_MTU, .accept_ra = 1,              \
	.accept_redirects = 1, .autoconf = 1, .dad_transmits = 1, .rtr_solicits = 3,         \
	.rtr_solicit_interval = 4 * HZ, .rtr_solicit_delay = HZ, .force_mld_version = 0,     \
	.mldv1_unsolicited_report_interval = 10 * HZ,                                        \
	.mldv2_unsolicited_report_interval = HZ, .use_tempaddr = 0,                          \
	.temp_valid_lft = 7 * 24 * 60 * 60, .temp_prefered_lft = 24 * 60 * 60,               \
	.regen_max_retry = 3, .max_desync_factor = 600, .max_addresses = 16,                 \
	.accept_ra_defrtr = 1, .accept_ra_pinfo = 1, .accept_ra_rtr_pref = 1,                \
	.rtr_probe_interval = 60 * HZ, .accept_ra_rt_info_max_plen = 0, .proxy_ndp = 0,      \
	.accept_source_route = 0, .accept_ra_from_local = 0, .optimistic_dad = 0,            \
	.use_optimistic = 0, .mc_forwarding = 0, .disable_ipv6 = 0, .accept_dad = 1,         \
	.force_tllao = 0, .ndisc_notify = 0, .suppress_frag_ndisc = 1, .accept_ra_mtu = 1,   \
	.stable_secret = { .initialized = false, .secret = {} }, .sysctl = nullptr

// The templates of "all" and "default"; each namespace works on its own copies, and the
// file tables below point into the first only to measure offsets.
struct ipv6_devconf ipv6_devconf = { DEVCONF_DEFAULTS };
struct ipv6_devconf ipv6_devconf_dflt = { DEVCONF_DEFAULTS };

// Created in addrconf_init before the first record and destroyed at the end of addrconf_cleanup,
// so it outlasts the records.
struct workqueue_struct *addrconf_wq;

static int addrconf_notify(struct notifier_block *nb, unsigned long event, void *ptr);

// ---- records ---------------------------------------------------------------------------------

static bool addrconf_link_ready(const struct net_device *dev)
{
	// Being up is not enough: while the noop qdisc is attached, whatever is sent gets dropped,
	// including the first neighbour discovery packets.
	return netif_running(dev) && !qdisc_tx_is_noop(dev);
}

// Gets all three counter blocks or none. The labels free in reverse order and clear the pointers,
// so a caller that sees -ENOMEM has only its own steps to undo.
static int snmp6_alloc_dev(struct inet6_dev *idev)
{
	idev->stats.ipv6 = alloc_percpu(struct ipstats_mib);
	if (!idev->stats.ipv6)
		goto err_ip;
	idev->stats.icmpv6dev =
		(struct icmpv6_mib_device *)kzalloc(sizeof(struct icmpv6_mib_device), GFP_KERNEL);
	if (!idev->stats.icmpv6dev)
		goto err_icmp;
	idev->stats.icmpv6msgdev = (struct icmpv6msg_mib_device *)kzalloc(
		sizeof(struct icmpv6msg_mib_device), GFP_KERNEL);
	if (!idev->stats.icmpv6msgdev)
		goto err_icmpmsg;
	return 0;

err_icmpmsg:
	kfree(idev->stats.icmpv6dev);
	idev->stats.icmpv6dev = nullptr;
err_icmp:
	free_percpu(idev->stats.ipv6);
	idev->stats.ipv6 = nullptr;
err_ip:
	return -ENOMEM;
}

// Returns the new record or an ERR_PTR, never null. The device must not have a record yet, because
// the pointer is overwritten without a look at its old value. Until refcnt is set, a failure frees
// the pieces by hand; after that it marks the record dead and leaves the rest to
// in6_dev_finish_destroy.
struct inet6_dev *ipv6_add_dev(struct net_device *dev)
{
	struct inet6_dev *ndev;
	int err;

	ASSERT_RTNL();
	if (dev->mtu < IPV6_MIN_MTU)
		return (struct inet6_dev *)ERR_PTR(-EINVAL);

	ndev = (struct inet6_dev *)kzalloc(sizeof(*ndev), GFP_KERNEL);
	if (!ndev)
		return (struct inet6_dev *)ERR_PTR(-ENOMEM);
	rwlock_init(&ndev->lock);
	ndev->dev = dev;
	INIT_LIST_HEAD(&ndev->addr_list);
	setup_timer(&ndev->rs_timer, addrconf_rs_timer, (unsigned long)ndev);
	memcpy(&ndev->cnf, dev_net(dev)->ipv6.devconf_dflt, sizeof(ndev->cnf));
	ndev->cnf.mtu6 = dev->mtu;
	// The copy above also brought the default block's table pointer. Left in place, it would make
	// the teardown of this device unregister and free the table of the "default" directory.
	ndev->cnf.sysctl = nullptr;

	ndev->nd_parms = neigh_parms_alloc(dev, &nd_tbl);
	if (!ndev->nd_parms) {
		kfree(ndev);
		return (struct inet6_dev *)ERR_PTR(-ENOMEM);
	}
	// LRO merges received packets into larger ones, which a forwarding host must not pass on.
	if (ndev->cnf.forwarding)
		dev_disable_lro(dev);
	// The record keeps the device alive from here on; the failure just below still has to give
	// this reference back itself.
	dev_hold(dev);

	if (snmp6_alloc_dev(ndev) < 0) {
		neigh_parms_release(&nd_tbl, ndev->nd_parms);
		dev_put(dev);
		kfree(ndev);
		return (struct inet6_dev *)ERR_PTR(-ENOMEM);
	}
	// The device's own reference; the record is not reachable yet, so a failure from here on
	// goes through the normal teardown of an unpublished, dead record.
	atomic_set(&ndev->refcnt, 1);
	if (snmp6_register_dev(ndev) < 0) {
		neigh_parms_release(&nd_tbl, ndev->nd_parms);
		ndev->dead = 1;
		in6_dev_finish_destroy(ndev);
		return (struct inet6_dev *)ERR_PTR(-ENOMEM);
	}

	// Duplicate detection has nobody to ask on such a device, so -1 replaces whatever the default
	// block said.
	if (dev->flags & (IFF_NOARP | IFF_LOOPBACK))
		ndev->cnf.accept_dad = -1;
	if (dev->type == ARPHRD_SIT && (dev->priv_flags & IFF_ISATAP)) {
		pr_info("%s: Disabled Multicast RS\n", dev->name);
		ndev->cnf.rtr_solicits = 0;
	}

	INIT_LIST_HEAD(&ndev->tempaddr_list);
	setup_timer(&ndev->regen_timer, ipv6_regen_rndid, (unsigned long)ndev);
	if ((dev->flags & IFF_LOOPBACK) || dev->type == ARPHRD_TUNNEL ||
	    dev->type == ARPHRD_TUNNEL6 || dev->type == ARPHRD_SIT || dev->type == ARPHRD_NONE) {
		// These device types get no temporary addresses whatever the default says, and their
		// regeneration timer is not started here.
		ndev->cnf.use_tempaddr = -1;
	} else {
		// The first identifier exists before any prefix can ask for a temporary address;
		// the timer's reference is dropped by the run itself.
		in6_dev_hold(ndev);
		ipv6_regen_rndid((unsigned long)ndev);
	}

	ndev->token = in6addr_any;
	// The link may already be up when IPv6 attaches. With the flag set now, a later NETDEV_CHANGE
	// is not mistaken for the link becoming ready.
	if (addrconf_link_ready(dev))
		ndev->if_flags |= IDEVF_READY;

	ipv6_mc_init_dev(ndev);
	ndev->tstamp = jiffies;
	// This is the last step that can fail, and it comes before publication, so the unwinding below
	// never has to withdraw a record that readers can see.
	err = addrconf_sysctl_register(ndev);
	if (err) {
		ipv6_mc_destroy_dev(ndev);
		// del_timer is nonzero only if the timer was still pending. Then its run will never come
		// to drop the reference, so it is dropped here; otherwise the run takes care of it.
		if (del_timer(&ndev->regen_timer))
			__in6_dev_put(ndev);
		snmp6_unregister_dev(ndev);
		neigh_parms_release(&nd_tbl, ndev->nd_parms);
		ndev->dead = 1;
		in6_dev_finish_destroy(ndev);
		return (struct inet6_dev *)ERR_PTR(err);
	}

	// The device's reference is the one set above; publish for lock-free readers.
	rcu_assign_pointer(dev->ip6_ptr, ndev);

	// The joins are given the device and not the record, so they have to follow the publication.
	ipv6_dev_mc_inc(dev, &in6addr_interfacelocal_allnodes);
	ipv6_dev_mc_inc(dev, &in6addr_linklocal_allnodes);
	if (ndev->cnf.forwarding && (dev->flags & IFF_MULTICAST))
		ipv6_dev_mc_inc(dev, &in6addr_linklocal_allrouters);
	return ndev;
}
EXPORT_SYMBOL(ipv6_add_dev);

// Finds the record or makes one. Every failure becomes nullptr, so the caller does not learn
// whether the MTU, memory or the sysctl registration was the cause.
struct inet6_dev *ipv6_find_idev(struct net_device *dev)
{
	struct inet6_dev *idev;

	ASSERT_RTNL();
	idev = __in6_dev_get(dev);
	if (!idev) {
		idev = ipv6_add_dev(dev);
		if (IS_ERR(idev))
			return nullptr;
	}
	// The record may be made, or asked for, when the interface is already up, so the multicast
	// side is brought up here as well.
	if (dev->flags & IFF_UP)
		ipv6_mc_up(idev);
	return idev;
}
EXPORT_SYMBOL(ipv6_find_idev);

static void addrconf_add_mroute(struct net_device *dev)
{
	struct fib6_config cfg = {};

	cfg.fc_table = RT6_TABLE_LOCAL;
	cfg.fc_metric = IP6_RT_PRIO_ADDRCONF;
	cfg.fc_ifindex = dev->ifindex;
	cfg.fc_dst_len = 8;
	cfg.fc_flags = RT6F_UP;
	cfg.fc_nlinfo.nl_net = dev_net(dev);
	// First word 0xFF000000 with a prefix length of 8 gives ff00::/8, the whole IPv6 multicast
	// range.
	ipv6_addr_set(&cfg.fc_dst, htonl(0xFF000000), 0, 0, 0);
	// The result is dropped, so callers go on even if the route could not be added, for instance
	// because it is already there.
	ip6_route_add(&cfg);
}

struct inet6_dev *addrconf_add_dev(struct net_device *dev)
{
	struct inet6_dev *idev;

	ASSERT_RTNL();
	idev = ipv6_find_idev(dev);
	if (!idev)
		return (struct inet6_dev *)ERR_PTR(-ENOBUFS);
	// The record stays in place although the caller gets an error, so enabling IPv6 later finds it
	// again.
	if (idev->cnf.disable_ipv6)
		return (struct inet6_dev *)ERR_PTR(-EACCES);
	if (!(dev->flags & IFF_LOOPBACK))
		addrconf_add_mroute(dev);
	return idev;
}
EXPORT_SYMBOL(addrconf_add_dev);

// With `how` zero the interface only goes down: record, sysctl files and the device's reference
// stay for the next up. Any other value destroys the record. Routes and neighbours go in both
// cases, even for a device without a record, which then yields -ENODEV.
int addrconf_ifdown(struct net_device *dev, int how)
{
	struct net *net = dev_net(dev);
	struct inet6_dev *idev;

	ASSERT_RTNL();
	rt6_ifdown(net, dev);
	neigh_ifdown(&nd_tbl, dev);

	idev = __in6_dev_get(dev);
	if (!idev)
		return -ENODEV;
	if (how) {
		// The record is marked dead and unpublished before anything is taken apart, so new lookups
		// no longer find it. Readers that already have the pointer can see `dead`.
		idev->dead = 1;
		RCU_INIT_POINTER(dev->ip6_ptr, nullptr);
		snmp6_unregister_dev(idev);
	}

	addrconf_ifdown_addrs(dev, idev, how);

	if (how) {
		ipv6_ac_destroy_dev(idev);
		ipv6_mc_destroy_dev(idev);
	} else {
		ipv6_mc_down(idev);
	}
	idev->tstamp = jiffies;

	if (how) {
		addrconf_sysctl_unregister(idev);
		neigh_parms_release(&nd_tbl, idev->nd_parms);
		// Entries may have appeared since the flush at the top, so the device's neighbours are
		// flushed once more.
		neigh_ifdown(&nd_tbl, dev);
		// This drops the reference set in ipv6_add_dev. Other holders may keep the memory for a
		// while, but `idev` must not be used here afterwards.
		in6_dev_put(idev);
	}
	return 0;
}
EXPORT_SYMBOL(addrconf_ifdown);

// ---- device events ---------------------------------------------------------------------------

static int addrconf_notify(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);
	// This is null for a device that has no record, for example one whose MTU is below the IPv6
	// minimum, so each case has to test it.
	struct inet6_dev *idev = __in6_dev_get(dev);
	bool run_pending = false;
	int err;

	switch (event) {
	case NETDEV_REGISTER:
		// A device with too small an MTU is registered without a record; NETDEV_CHANGEMTU or
		// NETDEV_UP can make one later.
		if (!idev && dev->mtu >= IPV6_MIN_MTU) {
			idev = ipv6_add_dev(dev);
			if (IS_ERR(idev))
				return notifier_from_errno(PTR_ERR(idev));
		}
		break;

	case NETDEV_UP:
	case NETDEV_CHANGE:
		// An enslaved device is not configured by itself.
		if (dev->flags & IFF_SLAVE)
			break;
		if (idev && idev->cnf.disable_ipv6)
			break;
		if (event == NETDEV_UP) {
			// The interface is up but cannot send yet. Nothing is configured now; the
			// NETDEV_CHANGE that follows when the link comes up does the work.
			if (!addrconf_link_ready(dev)) {
				pr_info("ADDRCONF(NETDEV_UP): %s: link is not ready\n", dev->name);
				break;
			}
			if (!idev && dev->mtu >= IPV6_MIN_MTU)
				idev = ipv6_find_idev(dev);
			if (idev) {
				idev->if_flags |= IDEVF_READY;
				run_pending = true;
			}
		} else {
			if (!addrconf_link_ready(dev))
				break;
			if (idev) {
				// The flag was set already, so this event reports some other change, and running
				// the configuration and duplicate detection again would be wrong.
				if (idev->if_flags & IDEVF_READY)
					break;
				idev->if_flags |= IDEVF_READY;
			}
			pr_info("ADDRCONF(NETDEV_CHANGE): %s: link becomes ready\n", dev->name);
			run_pending = true;
		}

		addrconf_dev_up_config(dev);

		// The record is looked up again because `idev` can still be null here and the
		// configuration step was given only the device.
		idev = __in6_dev_get(dev);
		if (idev) {
			if (run_pending)
				addrconf_dad_run(idev);
			// This brings the block back in line with the device. If 1400 was written to the mtu
			// key of a 1500-byte device, the next time the link comes up mtu6 is 1500 again.
			if (idev->cnf.mtu6 != (int)dev->mtu && dev->mtu >= IPV6_MIN_MTU) {
				rt6_mtu_change(dev, dev->mtu);
				idev->cnf.mtu6 = dev->mtu;
			}
			idev->tstamp = jiffies;
			inet6_ifinfo_notify(RTM_NEWLINK, idev);
			if (dev->mtu < IPV6_MIN_MTU)
				addrconf_ifdown(dev, 1);
		}
		break;

	case NETDEV_CHANGEMTU:
		// For example, going from 1500 to 1200 with a record falls through to the full teardown at
		// the end, and going back to 1500 finds no record and makes a new one.
		if (idev && dev->mtu >= IPV6_MIN_MTU) {
			rt6_mtu_change(dev, dev->mtu);
			idev->cnf.mtu6 = dev->mtu;
			break;
		}
		if (!idev && dev->mtu >= IPV6_MIN_MTU) {
			idev = ipv6_add_dev(dev);
			if (!IS_ERR(idev))
				break;
		}
		// MTU too small for IPv6, or no record could be made: IPv6 goes away.
		addrconf_ifdown(dev, 1);
		break;

	case NETDEV_DOWN:
		addrconf_ifdown(dev, 0);
		break;

	case NETDEV_UNREGISTER:
		addrconf_ifdown(dev, 1);
		break;

	case NETDEV_CHANGENAME:
		// The statistics and sysctl entries are filed under the device's name, so they are taken
		// down and registered again under the new one. A failure is passed back to the code that
		// raised the event.
		if (idev) {
			snmp6_unregister_dev(idev);
			addrconf_sysctl_unregister(idev);
			err = addrconf_sysctl_register(idev);
			if (err)
				return notifier_from_errno(err);
			err = snmp6_register_dev(idev);
			if (err) {
				addrconf_sysctl_unregister(idev);
				return notifier_from_errno(err);
			}
		}
		break;

	case NETDEV_PRE_TYPE_CHANGE:
	case NETDEV_POST_TYPE_CHANGE:
		// How a multicast group maps to a link-layer address depends on the device type, so the
		// mappings are removed under the old type and made again under the new one.
		if (idev) {
			if (event == NETDEV_PRE_TYPE_CHANGE)
				ipv6_mc_unmap(idev);
			else
				ipv6_mc_remap(idev);
		}
		break;
	}
	return NOTIFY_OK;
}

static struct notifier_block ipv6_dev_notf = {
	.notifier_call = addrconf_notify,
	.next = nullptr,
	.priority = 0,
};

// ---- keys with side effects -------------------------------------------------------------------

// A writer that finds RTNL busy comes back through the system-call restart instead of waiting.
static int addrconf_restart_syscall(void)
{
	// The kernel looks at the restart code only on the signal path of the return to user space.
	// Raising the flag sends the task through there even if no signal is waiting.
	set_tsk_thread_flag(current, THREAD_SIGNAL_PENDING);
	return -ERESTARTNOINTR;
}

// Applies a change of `forwarding` that is already stored in the block. Call it only when the
// value went between zero and nonzero: group memberships are counted, so a call without a real
// change would leave the counts unbalanced.
static void dev_forward_change(struct inet6_dev *idev)
{
	struct net_device *dev = idev->dev;
	struct inet6_ifaddr *ifa;

	if (idev->cnf.forwarding)
		dev_disable_lro(dev);
	if (dev->flags & IFF_MULTICAST) {
		if (idev->cnf.forwarding) {
			ipv6_dev_mc_inc(dev, &in6addr_linklocal_allrouters);
			ipv6_dev_mc_inc(dev, &in6addr_interfacelocal_allrouters);
			ipv6_dev_mc_inc(dev, &in6addr_site_allrouters);
		} else {
			ipv6_dev_mc_dec(dev, &in6addr_linklocal_allrouters);
			ipv6_dev_mc_dec(dev, &in6addr_interfacelocal_allrouters);
			ipv6_dev_mc_dec(dev, &in6addr_site_allrouters);
		}
	}
	list_for_each_entry(ifa, &idev->addr_list, if_list) {
		// A tentative address has not passed duplicate detection and is not in use yet, so no
		// anycast address is derived from it.
		if (ifa->flags & ADDRF_TENTATIVE)
			continue;
		if (idev->cnf.forwarding)
			addrconf_join_anycast(ifa);
		else
			addrconf_leave_anycast(ifa);
	}
	inet6_netconf_notify_devconf(dev_net(dev), NETCONFA_FORWARDING, dev->ifindex, &idev->cnf);
}

static void addrconf_forward_change(struct net *net, int newf)
{
	struct net_device *dev;

	for_each_netdev(net, dev) {
		struct inet6_dev *idev = __in6_dev_get(dev);

		if (idev) {
			// Only the truth value counts: 0 to 2 is a change, 1 to 2 is not. The new number is
			// stored either way.
			bool changed = (!idev->cnf.forwarding) ^ (!newf);

			idev->cnf.forwarding = newf;
			if (changed)
				dev_forward_change(idev);
		}
	}
}

// RTNL held. Returns whether the default routers learned from advertisements must go.
static bool addrconf_fixup_forwarding(struct ctl_table *table, int *p, int newf)
{
	ASSERT_RTNL();
	struct net *net = (struct net *)table->extra2;
	int old = *p;

	*p = newf;
	// Writing "default" affects only records made later, so no device is touched and no routes
	// have to go.
	if (p == &net->ipv6.devconf_dflt->forwarding) {
		if ((!newf) ^ (!old))
			inet6_netconf_notify_devconf(net, NETCONFA_FORWARDING,
						     NETCONFA_IFINDEX_DEFAULT, net->ipv6.devconf_dflt);
		return false;
	}
	if (p == &net->ipv6.devconf_all->forwarding) {
		// Writing "all" takes "default" along, so devices that appear later start with the same
		// value. The old default is kept to see whether that block needs a notification of its
		// own.
		int old_dflt = net->ipv6.devconf_dflt->forwarding;

		net->ipv6.devconf_dflt->forwarding = newf;
		if ((!newf) ^ (!old_dflt))
			inet6_netconf_notify_devconf(net, NETCONFA_FORWARDING,
						     NETCONFA_IFINDEX_DEFAULT, net->ipv6.devconf_dflt);
		addrconf_forward_change(net, newf);
		if ((!newf) ^ (!old))
			inet6_netconf_notify_devconf(net, NETCONFA_FORWARDING,
						     NETCONFA_IFINDEX_ALL, net->ipv6.devconf_all);
	} else if ((!newf) ^ (!old)) {
		// The written value belongs to a single device, whose record registration left in extra1.
		dev_forward_change((struct inet6_dev *)table->extra1);
	}
	return newf != 0;
}

// The value is parsed into a local copy so that nothing is stored unless RTNL was had.
static int addrconf_sysctl_forward(struct ctl_table *ctl, int write, void __user *buffer,
				   size_t *lenp, loff_t *ppos)
{
	int *valp = (int *)ctl->data;
	int val = *valp;
	loff_t pos = *ppos;
	struct ctl_table lctl = *ctl;
	int ret;

	lctl.data = &val;
	// Only the copied table points at `val`, so a parse error or a read leaves the live value
	// alone.
	ret = proc_dointvec(&lctl, write, buffer, lenp, ppos);
	if (!write || ret)
		return ret;
	// The parser has moved the file position. It is put back so that the restarted call sees the
	// same write from its beginning.
	if (!rtnl_trylock()) {
		*ppos = pos;
		return addrconf_restart_syscall();
	}
	bool purge = addrconf_fixup_forwarding(ctl, valp, val);
	rtnl_unlock();
	// A router takes no default router from advertisements. The result stays 0: a positive
	// result would reach the writer as a short write count.
	if (purge)
		rt6_purge_dflt_routers((struct net *)ctl->extra2);
	return 0;
}

// Limits the value to between IPV6_MIN_MTU and the device's MTU, so a 1500-byte device takes 1280
// to 1500. "all" and "default" have no device and therefore no upper limit.
static int addrconf_sysctl_mtu(struct ctl_table *ctl, int write, void __user *buffer,
			       size_t *lenp, loff_t *ppos)
{
	struct inet6_dev *idev = (struct inet6_dev *)ctl->extra1;
	int min_mtu = IPV6_MIN_MTU;
	int max_mtu;
	struct ctl_table lctl = *ctl;

	// In the registered table extra1 and extra2 hold the record and the namespace, but
	// proc_dointvec_minmax reads them as pointers to the limits. Hence the copy, with both
	// replaced.
	lctl.extra1 = &min_mtu;
	if (idev) {
		max_mtu = (int)idev->dev->mtu;
		lctl.extra2 = &max_mtu;
	} else {
		lctl.extra2 = nullptr;
	}
	return proc_dointvec_minmax(&lctl, write, buffer, lenp, ppos);
}

// Finds the interface index to report for a written value. `all_field_off` is the field's offset
// in the block, so the two shared blocks can be recognised by address; any other value belongs to
// the device in extra1.
static int addrconf_netconf_index(struct ctl_table *ctl, const int *valp, int all_field_off)
{
	struct net *net = (struct net *)ctl->extra2;
	struct inet6_dev *idev = (struct inet6_dev *)ctl->extra1;

	if ((const char *)valp == (const char *)net->ipv6.devconf_dflt + all_field_off)
		return NETCONFA_IFINDEX_DEFAULT;
	if ((const char *)valp == (const char *)net->ipv6.devconf_all + all_field_off)
		return NETCONFA_IFINDEX_ALL;
	return idev ? idev->dev->ifindex : 0;
}

static int addrconf_sysctl_proxy_ndp(struct ctl_table *ctl, int write, void __user *buffer,
				     size_t *lenp, loff_t *ppos)
{
	int *valp = (int *)ctl->data;
	int old = *valp;
	loff_t pos = *ppos;
	// Unlike the forwarding handler, this one parses straight into the live value, which is why
	// the old one is saved first.
	int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);

	if (write && !ret && *valp != old) {
		struct net *net = (struct net *)ctl->extra2;
		int ifindex;

		// The old value has to return before the restart. Otherwise the second pass would find the
		// value equal to the written one and send no notification.
		if (!rtnl_trylock()) {
			*valp = old;
			*ppos = pos;
			return addrconf_restart_syscall();
		}
		ifindex = addrconf_netconf_index(ctl, valp, offsetof(struct ipv6_devconf, proxy_ndp));
		inet6_netconf_notify_devconf(net, NETCONFA_PROXY_NEIGH, ifindex,
					     container_of(valp, struct ipv6_devconf, proxy_ndp));
		rtnl_unlock();
	}
	return ret;
}

// Runs the device-event handler as if the interface had gone down or come up. The down event keeps
// the record and its files, so the file whose write led here is not removed under its own handler.
static void dev_disable_change(struct inet6_dev *idev)
{
	struct netdev_notifier_info info = { .dev = idev->dev };

	if (idev->cnf.disable_ipv6)
		addrconf_notify(nullptr, NETDEV_DOWN, &info);
	else
		addrconf_notify(nullptr, NETDEV_UP, &info);
}

static void addrconf_disable_change(struct net *net, int newf)
{
	struct net_device *dev;

	for_each_netdev(net, dev) {
		struct inet6_dev *idev = __in6_dev_get(dev);

		if (idev) {
			bool changed = (!idev->cnf.disable_ipv6) ^ (!newf);

			// The value must be stored before the change is applied, because the up event is
			// ignored while disable_ipv6 is still set.
			idev->cnf.disable_ipv6 = newf;
			if (changed)
				dev_disable_change(idev);
		}
	}
}

static int addrconf_sysctl_disable(struct ctl_table *ctl, int write, void __user *buffer,
				   size_t *lenp, loff_t *ppos)
{
	int *valp = (int *)ctl->data;
	int val = *valp;
	loff_t pos = *ppos;
	struct ctl_table lctl = *ctl;
	struct net *net = (struct net *)ctl->extra2;
	int ret;

	lctl.data = &val;
	ret = proc_dointvec(&lctl, write, buffer, lenp, ppos);
	if (!write || ret)
		return ret;
	if (!rtnl_trylock()) {
		*ppos = pos;
		return addrconf_restart_syscall();
	}
	// The old value is read again under RTNL; the copy taken at the top may have been overtaken by
	// another writer.
	int old = *valp;

	*valp = val;
	// There are three cases: "all" also sets "default" and visits every device, "default" is only
	// stored, and a device's own value acts on that device if its truth value changed.
	if (valp == &net->ipv6.devconf_all->disable_ipv6) {
		net->ipv6.devconf_dflt->disable_ipv6 = val;
		addrconf_disable_change(net, val);
	} else if (valp != &net->ipv6.devconf_dflt->disable_ipv6 && ((!val) ^ (!old))) {
		dev_disable_change((struct inet6_dev *)ctl->extra1);
	}
	rtnl_unlock();
	return 0;
}

static int addrconf_sysctl_stable_secret(struct ctl_table *ctl, int write, void __user *buffer,
					 size_t *lenp, loff_t *ppos)
{
	struct net *net = (struct net *)ctl->extra2;
	struct ipv6_stable_secret *secret = (struct ipv6_stable_secret *)ctl->data;
	char str[IPV6_MAX_STRLEN];
	struct ctl_table lctl = *ctl;
	struct in6_addr addr;
	int err;

	// "all" has no secret of its own, so both reading and writing it fail.
	if (&net->ipv6.devconf_all->stable_secret == secret)
		return -EIO;

	// The file shows an IPv6 address as text while the block holds it in binary, so the string
	// handler works on a local buffer.
	lctl.maxlen = IPV6_MAX_STRLEN;
	lctl.data = str;
	if (!rtnl_trylock())
		return addrconf_restart_syscall();

	// A secret that was never set reads as an error and not as an address of zeros.
	if (!write && !secret->initialized) {
		err = -EIO;
		goto out;
	}
	memset(str, 0, sizeof(str));
	if (!write)
		snprintf(str, sizeof(str), "%pI6", &secret->secret);

	err = proc_dostring(&lctl, write, buffer, lenp, ppos);
	if (err || !write)
		goto out;

	// The text is parsed into a local address, so a malformed string leaves the previous secret
	// and its flag untouched.
	if (in6_pton(str, -1, addr.s6_addr, -1, nullptr) != 1) {
		err = -EIO;
		goto out;
	}
	secret->initialized = true;
	secret->secret = addr;

	// A secret written to "default" switches every existing device to stable-privacy identifiers
	// but is not copied into their blocks. A device inherits the secret only when its record is
	// made.
	if (&net->ipv6.devconf_dflt->stable_secret == secret) {
		struct net_device *dev;

		for_each_netdev(net, dev) {
			struct inet6_dev *idev = __in6_dev_get(dev);

			if (idev)
				idev->addr_gen_mode = IN6_ADDR_GEN_MODE_STABLE_PRIVACY;
		}
	} else {
		struct inet6_dev *idev = (struct inet6_dev *)ctl->extra1;

		// The record is not null here: only "all" and "default" are registered without one, and
		// both were dealt with above.
		idev->addr_gen_mode = IN6_ADDR_GEN_MODE_STABLE_PRIVACY;
	}
out:
	rtnl_unlock();
	return err;
}

// ---- configuration files ----------------------------------------------------------------------

#define CONF_ENTRY(name, field, mval, handler)                                               \
	{ .procname = name, .data = (void *)&ipv6_devconf.field,                             \
	  .maxlen = sizeof(ipv6_devconf.field), .mode = mval, .child = nullptr,              \
	  .proc_handler = handler, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr }
#define CONF_INT(name, field) CONF_ENTRY(name, field, 0644, proc_dointvec)

// In file order (which is field order except for accept_ra_from_local).
static const struct addrconf_sysctl_table addrconf_sysctl = {
	.sysctl_header = nullptr,
	.addrconf_vars = {
		CONF_ENTRY("forwarding", forwarding, 0644, addrconf_sysctl_forward),
		CONF_INT("hop_limit", hop_limit),
		CONF_ENTRY("mtu", mtu6, 0644, addrconf_sysctl_mtu),
		CONF_INT("accept_ra", accept_ra),
		CONF_INT("accept_redirects", accept_redirects),
		CONF_INT("autoconf", autoconf),
		CONF_INT("dad_transmits", dad_transmits),
		CONF_INT("router_solicitations", rtr_solicits),
		CONF_ENTRY("router_solicitation_interval", rtr_solicit_interval, 0644,
			   proc_dointvec_jiffies),
		CONF_ENTRY("router_solicitation_delay", rtr_solicit_delay, 0644,
			   proc_dointvec_jiffies),
		CONF_INT("force_mld_version", force_mld_version),
		CONF_ENTRY("mldv1_unsolicited_report_interval", mldv1_unsolicited_report_interval,
			   0644, proc_dointvec_ms_jiffies),
		CONF_ENTRY("mldv2_unsolicited_report_interval", mldv2_unsolicited_report_interval,
			   0644, proc_dointvec_ms_jiffies),
		CONF_INT("use_tempaddr", use_tempaddr),
		CONF_INT("temp_valid_lft", temp_valid_lft),
		CONF_INT("temp_prefered_lft", temp_prefered_lft),
		CONF_INT("regen_max_retry", regen_max_retry),
		CONF_INT("max_desync_factor", max_desync_factor),
		CONF_INT("max_addresses", max_addresses),
		CONF_INT("accept_ra_defrtr", accept_ra_defrtr),
		CONF_INT("accept_ra_pinfo", accept_ra_pinfo),
		CONF_INT("accept_ra_rtr_pref", accept_ra_rtr_pref),
		CONF_ENTRY("router_probe_interval", rtr_probe_interval, 0644,
			   proc_dointvec_jiffies),
		CONF_INT("accept_ra_rt_info_max_plen", accept_ra_rt_info_max_plen),
		CONF_ENTRY("proxy_ndp", proxy_ndp, 0644, addrconf_sysctl_proxy_ndp),
		CONF_INT("accept_source_route", accept_source_route),
		CONF_INT("optimistic_dad", optimistic_dad),
		CONF_INT("use_optimistic", use_optimistic),
		CONF_ENTRY("mc_forwarding", mc_forwarding, 0444, proc_dointvec),
		CONF_ENTRY("disable_ipv6", disable_ipv6, 0644, addrconf_sysctl_disable),
		CONF_INT("accept_dad", accept_dad),
		CONF_INT("force_tllao", force_tllao),
		CONF_INT("ndisc_notify", ndisc_notify),
		CONF_INT("suppress_frag_ndisc", suppress_frag_ndisc),
		CONF_INT("accept_ra_from_local", accept_ra_from_local),
		CONF_INT("accept_ra_mtu", accept_ra_mtu),
		{ .procname = "stable_secret", .data = (void *)&ipv6_devconf.stable_secret,
		  .maxlen = IPV6_MAX_STRLEN, .mode = 0600, .child = nullptr,
		  .proc_handler = addrconf_sysctl_stable_secret, .poll = nullptr,
		  .extra1 = nullptr, .extra2 = nullptr },
		{},
	},
};

// Gives the block `p` its own directory. `idev` is null for the two shared blocks, and the
// handlers see it as extra1.
static int __addrconf_sysctl_register(struct net *net, const char *dev_name,
				      struct inet6_dev *idev, struct ipv6_devconf *p)
{
	struct addrconf_sysctl_table *t;
	// The sizeof already counts the terminating zero, and IFNAMSIZ leaves room for the longest
	// device name.
	char path[sizeof("net/ipv6/conf/") + IFNAMSIZ];

	t = (struct addrconf_sysctl_table *)kmalloc(sizeof(*t), GFP_KERNEL);
	if (!t)
		return -ENOBUFS;
	memcpy(t, &addrconf_sysctl, sizeof(*t));
	for (int i = 0; t->addrconf_vars[i].procname; i++) {
		// The template points into the global ipv6_devconf. The distance from its start is carried
		// over to `p`, so a field 8 bytes into the global block ends up 8 bytes into this one.
		t->addrconf_vars[i].data =
			(char *)p + ((char *)t->addrconf_vars[i].data - (char *)&ipv6_devconf);
		t->addrconf_vars[i].extra1 = idev;
		t->addrconf_vars[i].extra2 = net;
	}
	snprintf(path, sizeof(path), "net/ipv6/conf/%s", dev_name);
	t->sysctl_header = register_net_sysctl(net, path, t->addrconf_vars);
	if (!t->sysctl_header) {
		kfree(t);
		return -ENOBUFS;
	}
	// Stored only after success, so a null pointer means that there is no directory to remove.
	p->sysctl = t;
	return 0;
}

static void __addrconf_sysctl_unregister(struct ipv6_devconf *p)
{
	struct addrconf_sysctl_table *t = (struct addrconf_sysctl_table *)p->sysctl;

	if (!t)
		return;
	p->sysctl = nullptr;
	// Unregistering waits until running handlers have left the files. Only then can the table go,
	// since they read their data and extra pointers from it.
	unregister_net_sysctl_table(t->sysctl_header);
	kfree(t);
}

int addrconf_sysctl_register(struct inet6_dev *idev)
{
	const char *name = idev->dev->name;
	int err;

	// The names of the shared blocks' directories.
	if (!strcmp(name, "default") || !strcmp(name, "all"))
		return -EINVAL;
	// The neighbour and the configuration directories are registered as a pair: if the second
	// fails, the first is removed again.
	err = neigh_sysctl_register(idev->dev, idev->nd_parms, ndisc_ifinfo_sysctl_change);
	if (err)
		return err;
	err = __addrconf_sysctl_register(dev_net(idev->dev), name, idev, &idev->cnf);
	if (err)
		neigh_sysctl_unregister(idev->nd_parms);
	return err;
}

void addrconf_sysctl_unregister(struct inet6_dev *idev)
{
	__addrconf_sysctl_unregister(&idev->cnf);
	neigh_sysctl_unregister(idev->nd_parms);
}

// ---- namespaces ------------------------------------------------------------------------------

static int addrconf_init_net(struct net *net)
{
	struct ipv6_devconf *all, *dflt;
	int err = -ENOMEM;

	all = (struct ipv6_devconf *)kmalloc(sizeof(*all), GFP_KERNEL);
	if (!all)
		goto err_alloc_all;
	memcpy(all, &ipv6_devconf, sizeof(*all));
	dflt = (struct ipv6_devconf *)kmalloc(sizeof(*dflt), GFP_KERNEL);
	if (!dflt)
		goto err_alloc_dflt;
	memcpy(dflt, &ipv6_devconf_dflt, sizeof(*dflt));

	// Only the "default" block takes these two settings; "all" keeps the values of the template.
	dflt->autoconf = ipv6_defaults.autoconf;
	dflt->disable_ipv6 = ipv6_defaults.disable_ipv6;
	all->stable_secret.initialized = false;
	dflt->stable_secret.initialized = false;
	all->sysctl = nullptr;
	dflt->sysctl = nullptr;
	// Both pointers are set before the files exist, because a handler can run as soon as its file
	// is registered and compares against them.
	net->ipv6.devconf_all = all;
	net->ipv6.devconf_dflt = dflt;

	err = __addrconf_sysctl_register(net, "all", nullptr, all);
	if (err < 0)
		goto err_reg_all;
	err = __addrconf_sysctl_register(net, "default", nullptr, dflt);
	if (err < 0)
		goto err_reg_dflt;
	return 0;

// The labels undo the steps in reverse. The "all" directory has to go before its block is freed,
// or its files would point into freed memory.
err_reg_dflt:
	__addrconf_sysctl_unregister(all);
err_reg_all:
	net->ipv6.devconf_all = nullptr;
	net->ipv6.devconf_dflt = nullptr;
	kfree(dflt);
err_alloc_dflt:
	kfree(all);
err_alloc_all:
	return err;
}

static void addrconf_exit_net(struct net *net)
{
	// Both directories go first, so no handler can still reach the blocks when they are freed.
	__addrconf_sysctl_unregister(net->ipv6.devconf_dflt);
	__addrconf_sysctl_unregister(net->ipv6.devconf_all);
	kfree(net->ipv6.devconf_dflt);
	kfree(net->ipv6.devconf_all);
	net->ipv6.devconf_dflt = nullptr;
	net->ipv6.devconf_all = nullptr;
}

static struct pernet_operations addrconf_ops = {
	.list = {},
	.init = addrconf_init_net,
	.exit = addrconf_exit_net,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

// ---- start-up --------------------------------------------------------------------------------

int addrconf_init(void)
{
	struct inet6_dev *idev;
	int err;

	err = ipv6_addr_label_init();
	if (err < 0) {
		pr_crit("%s: cannot initialize default policy table: %d\n", __func__, err);
		return err;
	}
	// This creates the "all" and "default" blocks of the namespaces, which ipv6_add_dev copies
	// from, so it must come before the loopback record.
	err = register_pernet_subsys(&addrconf_ops);
	if (err < 0)
		goto out_addrlabel;

	addrconf_wq = alloc_workqueue("%s", WQ_MEM_RECLAIM, 1, "ipv6_addrconf");
	if (!addrconf_wq) {
		err = -ENOMEM;
		goto out_nowq;
	}

	// The loopback device was registered before IPv6 came up: it gets its record here.
	rtnl_lock();
	idev = ipv6_add_dev(init_net.loopback_dev);
	rtnl_unlock();
	if (IS_ERR(idev)) {
		err = PTR_ERR(idev);
		goto errlo;
	}

	for (int i = 0; i < IN6_ADDR_HSIZE; i++)
		INIT_HLIST_HEAD(&inet6_addr_lst[i]);

	// Registration replays the register and up events for devices that already exist, which gives
	// them their records. Loopback has one by now, so its register event does nothing.
	register_netdevice_notifier(&ipv6_dev_notf);
	addrconf_verify_start();

	rtnl_af_register(&inet6_ops);
	// Of these message handlers only the first is checked for failure; the results of the others
	// are not looked at.
	err = __rtnl_register(PF_INET6, RTM_GETLINK, nullptr, inet6_dump_ifinfo, nullptr);
	if (err < 0)
		goto errout;
	rtnl_register(PF_INET6, RTM_NEWADDR, inet6_rtm_newaddr, nullptr, nullptr);
	rtnl_register(PF_INET6, RTM_DELADDR, inet6_rtm_deladdr, nullptr, nullptr);
	rtnl_register(PF_INET6, RTM_GETADDR, inet6_rtm_getaddr, inet6_dump_ifaddr, nullptr);
	rtnl_register(PF_INET6, RTM_GETMULTICAST, nullptr, inet6_dump_ifmcaddr, nullptr);
	rtnl_register(PF_INET6, RTM_GETANYCAST, nullptr, inet6_dump_ifacaddr, nullptr);
	rtnl_register(PF_INET6, RTM_GETNETCONF, inet6_netconf_get_devconf,
		      inet6_netconf_dump_devconf, nullptr);
	ipv6_addr_label_rtnl_register();
	return 0;

errout:
	rtnl_af_unregister(&inet6_ops);
	unregister_netdevice_notifier(&ipv6_dev_notf);
	addrconf_verify_stop();
errlo:
	destroy_workqueue(addrconf_wq);
out_nowq:
	unregister_pernet_subsys(&addrconf_ops);
out_addrlabel:
	ipv6_addr_label_cleanup();
	return err;
}

void addrconf_cleanup(void)
{
	struct net_device *dev;

	// With the notifier gone first, a device event can no longer make a new record while the
	// existing ones are being torn down.
	unregister_netdevice_notifier(&ipv6_dev_notf);
	unregister_pernet_subsys(&addrconf_ops);
	ipv6_addr_label_cleanup();

	rtnl_lock();
	__rtnl_af_unregister(&inet6_ops);
	for_each_netdev(&init_net, dev) {
		if (__in6_dev_get(dev))
			addrconf_ifdown(dev, 1);
	}
	// If the loop has already removed the loopback record, this call only flushes that device's
	// routes and neighbours again and returns -ENODEV, which is ignored.
	addrconf_ifdown(init_net.loopback_dev, 2);

	spin_lock_bh(&addrconf_hash_lock);
	for (int i = 0; i < IN6_ADDR_HSIZE; i++)
		WARN_ON(!hlist_empty(&inet6_addr_lst[i]));
	spin_unlock_bh(&addrconf_hash_lock);
	addrconf_verify_stop();
	rtnl_unlock();
	destroy_workqueue(addrconf_wq);
}
