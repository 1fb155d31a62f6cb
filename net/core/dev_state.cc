// State changes of registered devices: open and close (singly and in batches), user-visible
// flags with the promiscuous and all-multicast counts, the receive-filter mode, MTU, hardware
// address, carrier, presence, statistics and a few small attributes.
//
// Everything here runs under RTNL except dev_get_stats, detach/attach and the stacked-state
// transfer, which use atomic bit operations on `state`. The receive-mode push holds the device's
// addr_list_lock with bottom halves off, because the address lists also change in softirqs.
#include <norvo/netdevice.h>
#include <norvo/lockdep.h>
#include <norvo/ethtool.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/random.h>
#include <norvo/export.h>
#include <norvo/netpoll.h>
#include "dev_internal.h"
#include <norvo/audit.h>
#include <norvo/user_namespace.h>
#include <norvo/cred.h>

// Flags a request may set; the rest of the stored word is the kernel's.
#define IFF_USER_SETTABLE \
	(IFF_DEBUG | IFF_NOTRAILERS | IFF_NOARP | IFF_DYNAMIC | IFF_MULTICAST | IFF_PORTSEL | IFF_AUTOMEDIA)
#define IFF_PRESERVED (IFF_VOLATILE | IFF_UP | IFF_PROMISC | IFF_ALLMULTI)
static_assert(IFF_USER_SETTABLE == 0xf0a4);
static_assert(IFF_VOLATILE == 0x70c5a);
static_assert(IFF_PRESERVED == 0x70f5b);

// ---- Open and close ----

int __dev_open(struct net_device *dev)
{
	const struct net_device_ops *ops = dev->netdev_ops;
	int ret;

	ASSERT_RTNL();
	if (!netif_device_present(dev))
		return -ENODEV;

	netpoll_poll_disable(dev);
	ret = call_netdevice_notifiers(NETDEV_PRE_UP, dev);
	ret = notifier_to_errno(ret);
	if (ret) {
		netpoll_poll_enable(dev);
		return ret;
	}

	set_bit(__LINK_STATE_START, &dev->state);
	if (ops->ndo_validate_addr)
		ret = ops->ndo_validate_addr(dev);
	if (!ret && ops->ndo_open)
		ret = ops->ndo_open(dev);
	netpoll_poll_enable(dev);

	if (ret) {
		clear_bit(__LINK_STATE_START, &dev->state);
		return ret;
	}
	dev->flags |= IFF_UP;
	dev_set_rx_mode(dev);
	netdev_qdisc_activate(dev);
	netdev_xmit_plain_update(dev);
	add_device_randomness(dev->dev_addr, dev->addr_len);
	return 0;
}
EXPORT_SYMBOL(__dev_open);

int dev_open(struct net_device *dev)
{
	int ret;

	if (dev->flags & IFF_UP)
		return 0;
	ret = __dev_open(dev);
	if (ret < 0)
		return ret;
	netdev_link_msg(RTM_NEWLINK, dev, IFF_UP | IFF_RUNNING, GFP_KERNEL);
	call_netdevice_notifiers(NETDEV_UP, dev);
	return ret;
}
EXPORT_SYMBOL(dev_open);

int __dev_close_many(struct list_head *head)
{
	struct net_device *dev;

	ASSERT_RTNL();
	list_for_each_entry(dev, head, close_list) {
		netpoll_poll_disable(dev);
		call_netdevice_notifiers(NETDEV_GOING_DOWN, dev);
		clear_bit(__LINK_STATE_START, &dev->state);
		// The transmit path tests the start bit before it takes the queue; the
		// deactivation below waits for senders that saw it set.
		smp_mb__after_atomic();
	}

	netdev_qdisc_deactivate_many(head);

	list_for_each_entry(dev, head, close_list) {
		const struct net_device_ops *ops = dev->netdev_ops;

		if (ops->ndo_stop)
			ops->ndo_stop(dev);
		dev->flags &= ~IFF_UP;
		netdev_xmit_plain_update(dev);
		netpoll_poll_enable(dev);
	}
	return 0;
}

int __dev_close(struct net_device *dev)
{
	LIST_HEAD(single);
	int retval;

	list_add(&dev->close_list, &single);
	retval = __dev_close_many(&single);
	list_del(&single);
	return retval;
}

int dev_close_many(struct list_head *head, bool unlink)
{
	ASSERT_RTNL();
	struct net_device *dev, *tmp;

	// A device that is down has nothing to announce and is not closed again.
	list_for_each_entry_safe(dev, tmp, head, close_list)
		if (!(dev->flags & IFF_UP))
			list_del_init(&dev->close_list);

	__dev_close_many(head);

	list_for_each_entry_safe(dev, tmp, head, close_list) {
		netdev_link_msg(RTM_NEWLINK, dev, IFF_UP | IFF_RUNNING, GFP_KERNEL);
		call_netdevice_notifiers(NETDEV_DOWN, dev);
		if (unlink)
			list_del_init(&dev->close_list);
	}
	return 0;
}
EXPORT_SYMBOL(dev_close_many);

int dev_close(struct net_device *dev)
{
	if (dev->flags & IFF_UP) {
		LIST_HEAD(single);

		list_add(&dev->close_list, &single);
		dev_close_many(&single, true);
		list_del(&single);
	}
	return 0;
}
EXPORT_SYMBOL(dev_close);

// ---- Flags ----

unsigned int dev_get_flags(const struct net_device *dev)
{
	unsigned int flags;

	flags = (dev->flags & ~(IFF_PROMISC | IFF_ALLMULTI | IFF_RUNNING | IFF_LOWER_UP | IFF_DORMANT)) |
		(dev->gflags & (IFF_PROMISC | IFF_ALLMULTI));
	if (netif_running(dev)) {
		if (netif_oper_up(dev))
			flags |= IFF_RUNNING;
		if (netif_carrier_ok(dev))
			flags |= IFF_LOWER_UP;
		if (netif_dormant(dev))
			flags |= IFF_DORMANT;
	}
	return flags;
}
EXPORT_SYMBOL(dev_get_flags);

// A device listening to all traffic is an anomaly worth a record while auditing is on.
static void audit_promiscuous(struct net_device *dev, unsigned int old_flags)
{
	kuid_t uid = current_uid();
	kgid_t gid = current_gid();

	if (!audit_enabled)
		return;
	audit_log(current->audit_context, GFP_ATOMIC, AUDIT_ANOM_PROMISCUOUS,
		  "dev=%s prom=%d old_prom=%d auid=%u uid=%u gid=%u ses=%u", dev->name,
		  (dev->flags & IFF_PROMISC), (old_flags & IFF_PROMISC),
		  from_kuid(&init_user_ns, current->loginuid), from_kuid(&init_user_ns, uid),
		  from_kgid(&init_user_ns, gid), current->sessionid);
}

int __dev_set_promiscuity(struct net_device *dev, int inc, bool notify)
{
	unsigned int old_flags = dev->flags;

	ASSERT_RTNL();
	dev->flags |= IFF_PROMISC;
	dev->promiscuity += inc;
	if (dev->promiscuity == 0) {
		if (inc < 0) {
			dev->flags &= ~IFF_PROMISC;
		} else {
			dev->promiscuity -= inc;
			dev->flags = old_flags;
			pr_warn("%s: promiscuity touches roof, set promiscuity failed. promiscuity feature of device might be broken.\n",
				dev->name);
			return -EOVERFLOW;
		}
	}
	if (dev->flags != old_flags) {
		pr_info("device %s %s promiscuous mode\n", dev->name,
			dev->flags & IFF_PROMISC ? "entered" : "left");
		audit_promiscuous(dev, old_flags);
		if (dev->netdev_ops->ndo_change_rx_flags)
			dev->netdev_ops->ndo_change_rx_flags(dev, IFF_PROMISC);
	}
	if (notify)
		__dev_notify_flags(dev, old_flags, IFF_PROMISC);
	return 0;
}

int dev_set_promiscuity(struct net_device *dev, int inc)
{
	unsigned int old_flags = dev->flags;
	int err;

	err = __dev_set_promiscuity(dev, inc, true);
	if (err < 0)
		return err;
	if (dev->flags != old_flags)
		dev_set_rx_mode(dev);
	return err;
}
EXPORT_SYMBOL(dev_set_promiscuity);

int __dev_set_allmulti(struct net_device *dev, int inc, bool notify)
{
	unsigned int old_flags = dev->flags, old_gflags = dev->gflags;

	ASSERT_RTNL();
	dev->flags |= IFF_ALLMULTI;
	dev->allmulti += inc;
	if (dev->allmulti == 0) {
		if (inc < 0) {
			dev->flags &= ~IFF_ALLMULTI;
		} else {
			dev->allmulti -= inc;
			dev->flags = old_flags;
			pr_warn("%s: allmulti touches roof, set allmulti failed. allmulti feature of device might be broken.\n",
				dev->name);
			return -EOVERFLOW;
		}
	}
	if (dev->flags ^ old_flags) {
		if (dev->netdev_ops->ndo_change_rx_flags)
			dev->netdev_ops->ndo_change_rx_flags(dev, IFF_ALLMULTI);
		dev_set_rx_mode(dev);
		if (notify)
			__dev_notify_flags(dev, old_flags, dev->gflags ^ old_gflags);
	}
	return 0;
}

int dev_set_allmulti(struct net_device *dev, int inc)
{
	return __dev_set_allmulti(dev, inc, true);
}
EXPORT_SYMBOL(dev_set_allmulti);

void __dev_set_rx_mode(struct net_device *dev)
{
	lockdep_assert_held(&dev->addr_list_lock);
	const struct net_device_ops *ops = dev->netdev_ops;

	if (!(dev->flags & IFF_UP))
		return;
	if (!netif_device_present(dev))
		return;
	if (!(dev->priv_flags & IFF_UNICAST_FLT)) {
		// Without a unicast filter the only way to accept secondary addresses is to
		// accept everything.
		if (!netdev_uc_empty(dev) && !dev->uc_promisc) {
			__dev_set_promiscuity(dev, 1, false);
			dev->uc_promisc = true;
		} else if (netdev_uc_empty(dev) && dev->uc_promisc) {
			__dev_set_promiscuity(dev, -1, false);
			dev->uc_promisc = false;
		}
	}
	if (ops->ndo_set_rx_mode)
		ops->ndo_set_rx_mode(dev);
}

void dev_set_rx_mode(struct net_device *dev)
{
	spin_lock_bh(&dev->addr_list_lock);
	__dev_set_rx_mode(dev);
	spin_unlock_bh(&dev->addr_list_lock);
}

int __dev_change_flags(struct net_device *dev, unsigned int flags)
{
	unsigned int old_flags = dev->flags;
	int ret;

	ASSERT_RTNL();
	dev->flags = (flags & IFF_USER_SETTABLE) | (dev->flags & IFF_PRESERVED);

	if ((old_flags ^ flags) & IFF_MULTICAST)
		if (dev->netdev_ops->ndo_change_rx_flags)
			dev->netdev_ops->ndo_change_rx_flags(dev, IFF_MULTICAST);

	dev_set_rx_mode(dev);

	ret = 0;
	if ((old_flags ^ flags) & IFF_UP)
		ret = (old_flags & IFF_UP) ? __dev_close(dev) : __dev_open(dev);

	if ((flags ^ dev->gflags) & IFF_PROMISC) {
		int inc = (flags & IFF_PROMISC) ? 1 : -1;
		unsigned int old = dev->flags;

		dev->gflags ^= IFF_PROMISC;
		if (__dev_set_promiscuity(dev, inc, false) >= 0)
			if (dev->flags != old)
				dev_set_rx_mode(dev);
	}

	// The all-multicast bit of a request goes through the count like promiscuity's, so
	// several users can keep it on.
	if ((flags ^ dev->gflags) & IFF_ALLMULTI) {
		int inc = (flags & IFF_ALLMULTI) ? 1 : -1;

		dev->gflags ^= IFF_ALLMULTI;
		__dev_set_allmulti(dev, inc, false);
	}
	return ret;
}

void __dev_notify_flags(struct net_device *dev, unsigned int old_flags, unsigned int gchanges)
{
	ASSERT_RTNL();
	unsigned int changes = dev->flags ^ old_flags;

	if (gchanges)
		netdev_link_msg(RTM_NEWLINK, dev, gchanges, GFP_ATOMIC);

	if (changes & IFF_UP) {
		if (dev->flags & IFF_UP)
			call_netdevice_notifiers(NETDEV_UP, dev);
		else
			call_netdevice_notifiers(NETDEV_DOWN, dev);
	}

	if (dev->flags & IFF_UP &&
	    (changes & ~(IFF_UP | IFF_PROMISC | IFF_ALLMULTI | IFF_VOLATILE))) {
		struct netdev_notifier_change_info change_info;

		change_info.flags_changed = changes;
		call_netdevice_notifiers_info(NETDEV_CHANGE, dev, &change_info.info);
	}
}

int dev_change_flags(struct net_device *dev, unsigned int flags)
{
	unsigned int changes, old_flags = dev->flags, old_gflags = dev->gflags;
	int ret;

	ret = __dev_change_flags(dev, flags);
	if (ret < 0)
		return ret;
	changes = (old_flags ^ dev->flags) | (old_gflags ^ dev->gflags);
	__dev_notify_flags(dev, old_flags, changes);
	return ret;
}
EXPORT_SYMBOL(dev_change_flags);

// ---- MTU and addresses ----

static int __dev_set_mtu(struct net_device *dev, int new_mtu)
{
	const struct net_device_ops *ops = dev->netdev_ops;

	if (ops->ndo_change_mtu)
		return ops->ndo_change_mtu(dev, new_mtu);
	dev->mtu = new_mtu;
	return 0;
}

int dev_set_mtu(struct net_device *dev, int new_mtu)
{
	ASSERT_RTNL();
	int err, orig_mtu;

	if (new_mtu == (int)dev->mtu)
		return 0;
	if (new_mtu < 0)
		return -EINVAL;
	if (!netif_device_present(dev))
		return -ENODEV;

	err = call_netdevice_notifiers(NETDEV_PRECHANGEMTU, dev);
	err = notifier_to_errno(err);
	if (err)
		return err;

	orig_mtu = dev->mtu;
	err = __dev_set_mtu(dev, new_mtu);
	if (!err) {
		err = call_netdevice_notifiers(NETDEV_CHANGEMTU, dev);
		err = notifier_to_errno(err);
		if (err) {
			// Listeners that accepted the new value are told again so they can undo.
			__dev_set_mtu(dev, orig_mtu);
			call_netdevice_notifiers(NETDEV_CHANGEMTU, dev);
		}
	}
	return err;
}
EXPORT_SYMBOL(dev_set_mtu);

int dev_set_mac_address(struct net_device *dev, struct sockaddr *sa)
{
	ASSERT_RTNL();
	const struct net_device_ops *ops = dev->netdev_ops;
	int err;

	if (!ops->ndo_set_mac_address)
		return -EOPNOTSUPP;
	if (sa->sa_family != dev->type)
		return -EINVAL;
	if (!netif_device_present(dev))
		return -ENODEV;
	err = ops->ndo_set_mac_address(dev, sa);
	if (err)
		return err;
	dev->addr_assign_type = NET_ADDR_SET;
	call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
	add_device_randomness(dev->dev_addr, dev->addr_len);
	return 0;
}
EXPORT_SYMBOL(dev_set_mac_address);

int dev_change_carrier(struct net_device *dev, bool new_carrier)
{
	ASSERT_RTNL();
	const struct net_device_ops *ops = dev->netdev_ops;

	if (!ops->ndo_change_carrier)
		return -EOPNOTSUPP;
	if (!netif_device_present(dev))
		return -ENODEV;
	return ops->ndo_change_carrier(dev, new_carrier);
}
EXPORT_SYMBOL(dev_change_carrier);

int dev_get_phys_port_id(struct net_device *dev, struct netdev_phys_item_id *ppid)
{
	const struct net_device_ops *ops = dev->netdev_ops;

	if (!ops->ndo_get_phys_port_id)
		return -EOPNOTSUPP;
	return ops->ndo_get_phys_port_id(dev, ppid);
}
EXPORT_SYMBOL(dev_get_phys_port_id);

int dev_get_phys_port_name(struct net_device *dev, char *name, size_t len)
{
	const struct net_device_ops *ops = dev->netdev_ops;

	if (!ops->ndo_get_phys_port_name)
		return -EOPNOTSUPP;
	return ops->ndo_get_phys_port_name(dev, name, len);
}
EXPORT_SYMBOL(dev_get_phys_port_name);

// ---- State announcements, presence, stacking ----

void netdev_state_change(struct net_device *dev)
{
	ASSERT_RTNL();
	if (dev->flags & IFF_UP) {
		struct netdev_notifier_change_info change_info;

		change_info.flags_changed = 0;
		call_netdevice_notifiers_info(NETDEV_CHANGE, dev, &change_info.info);
		netdev_link_msg(RTM_NEWLINK, dev, 0, GFP_KERNEL);
	}
}
EXPORT_SYMBOL(netdev_state_change);

void netif_device_detach(struct net_device *dev)
{
	if (test_and_clear_bit(__LINK_STATE_PRESENT, &dev->state) && netif_running(dev))
		netif_tx_stop_all_queues(dev);
}
EXPORT_SYMBOL(netif_device_detach);

void netif_device_attach(struct net_device *dev)
{
	if (!test_and_set_bit(__LINK_STATE_PRESENT, &dev->state) && netif_running(dev)) {
		netdev_queues_wake(dev);
		netdev_watchdog_up(dev);
	}
}
EXPORT_SYMBOL(netif_device_attach);

void netif_stacked_transfer_operstate(const struct net_device *rootdev, struct net_device *dev)
{
	bool changed;

	if (rootdev->operstate == IF_OPER_DORMANT)
		changed = !test_and_set_bit(__LINK_STATE_DORMANT, &dev->state);
	else
		changed = test_and_clear_bit(__LINK_STATE_DORMANT, &dev->state);
	if (changed)
		netdev_linkwatch_fire(dev);

	if (netif_carrier_ok(rootdev)) {
		if (!netif_carrier_ok(dev))
			netdev_carrier_set(dev, true);
	} else {
		if (netif_carrier_ok(dev))
			netdev_carrier_set(dev, false);
	}
}
EXPORT_SYMBOL(netif_stacked_transfer_operstate);

// ---- Statistics and small attributes ----

void netdev_stats_to_stats64(struct rtnl_link_stats64 *stats64,
			     const struct net_device_stats *netdev_stats)
{
	static_assert(sizeof(*stats64) / sizeof(u64) == sizeof(*netdev_stats) / sizeof(unsigned long));
	const unsigned long *src = (const unsigned long *)netdev_stats;
	u64 *dst = (u64 *)stats64;

	for (size_t i = 0; i < sizeof(*netdev_stats) / sizeof(unsigned long); i++)
		dst[i] = src[i];
}
EXPORT_SYMBOL(netdev_stats_to_stats64);

struct rtnl_link_stats64 *dev_get_stats(struct net_device *dev,
					struct rtnl_link_stats64 *storage)
{
	const struct net_device_ops *ops = dev->netdev_ops;

	if (ops->ndo_get_stats64) {
		memset(storage, 0, sizeof(*storage));
		ops->ndo_get_stats64(dev, storage);
	} else if (ops->ndo_get_stats) {
		netdev_stats_to_stats64(storage, ops->ndo_get_stats(dev));
	} else {
		netdev_stats_to_stats64(storage, &dev->stats);
	}
	storage->rx_dropped += (unsigned long)atomic_long_read(&dev->rx_dropped);
	storage->tx_dropped += (unsigned long)atomic_long_read(&dev->tx_dropped);
	return storage;
}
EXPORT_SYMBOL(dev_get_stats);

int dev_set_alias(struct net_device *dev, const char *alias, size_t len)
{
	char *new_ifalias;

	ASSERT_RTNL();
	if (len >= IFALIASZ)
		return -EINVAL;
	if (!len) {
		kfree(dev->ifalias);
		dev->ifalias = nullptr;
		return 0;
	}
	new_ifalias = (char *)krealloc(dev->ifalias, len + 1, GFP_KERNEL);
	if (!new_ifalias)
		return -ENOMEM;
	dev->ifalias = new_ifalias;
	memcpy(dev->ifalias, alias, len);
	dev->ifalias[len] = '\0';
	return len;
}

void dev_set_group(struct net_device *dev, int new_group)
{
	ASSERT_RTNL();
	dev->group = new_group;
}
EXPORT_SYMBOL(dev_set_group);

void netdev_set_default_ethtool_ops(struct net_device *dev, const struct ethtool_ops *ops)
{
	if (dev->ethtool_ops == netdev_default_ethtool_ops())
		dev->ethtool_ops = ops;
}
EXPORT_SYMBOL_GPL(netdev_set_default_ethtool_ops);
