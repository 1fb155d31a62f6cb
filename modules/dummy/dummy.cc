// The dummy network device: accepts every packet and discards it, counting it as sent. A place
// to hang addresses and routes that lead nowhere; devices come at load ("dummy%d") and as links
// of kind "dummy" through routing netlink.
//
// Transmission takes no lock (the device is lockless): each CPU counts into its own
// pcpu_dstats inside that record's sequence counter, and readers sum all CPUs, retrying a CPU
// whose counter moved under them (on a 32-bit machine a 64-bit counter is two words).
#include <norvo/init.h>
#include <norvo/modinfo.h>
#include <norvo/moduleparam.h>
#include <norvo/netdevice.h>
#include <norvo/etherdevice.h>
#include <norvo/ethtool.h>
#include <norvo/skbuff.h>
#include <norvo/percpu.h>
#include <norvo/cpumask.h>
#include <norvo/sched.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <net/rtnetlink.h>
#include <net/netlink.h>
#include <norvo/if_link.h>

#define DRV_NAME "dummy"
#define DRV_VERSION "1.0"

static int numdummies = 1;
module_param(numdummies, int, 0);
MODULE_PARM_DESC(numdummies, "Number of dummy pseudo devices");

// Nothing to program: the device receives nothing.
static void set_multicast_list(struct net_device *dev)
{
	(void)dev;
}

static struct rtnl_link_stats64 *dummy_get_stats64(struct net_device *dev,
						   struct rtnl_link_stats64 *stats)
{
	int i;

	for_each_possible_cpu(i) {
		const struct pcpu_dstats *dstats = per_cpu_ptr(dev->dstats, i);
		u64 tbytes, tpackets;
		unsigned int start;

		do {
			start = u64_stats_fetch_begin_irq(&dstats->syncp);
			tbytes = dstats->tx_bytes;
			tpackets = dstats->tx_packets;
		} while (u64_stats_fetch_retry_irq(&dstats->syncp, start));
		stats->tx_bytes += tbytes;
		stats->tx_packets += tpackets;
	}
	return stats;
}

static netdev_tx_t dummy_xmit(struct sk_buff *skb, struct net_device *dev)
{
	struct pcpu_dstats *dstats = this_cpu_ptr(dev->dstats);

	u64_stats_update_begin(&dstats->syncp);
	dstats->tx_packets++;
	dstats->tx_bytes += skb->len;
	u64_stats_update_end(&dstats->syncp);

	consume_skb(skb);
	return NETDEV_TX_OK;
}

static int dummy_dev_init(struct net_device *dev)
{
	int i;

	dev->dstats = alloc_percpu(struct pcpu_dstats);
	if (!dev->dstats)
		return -ENOMEM;
	for_each_possible_cpu(i)
		seqcount_init(&per_cpu_ptr(dev->dstats, i)->syncp);
	return 0;
}

static void dummy_dev_uninit(struct net_device *dev)
{
	free_percpu(dev->dstats);
	dev->dstats = NULL;
}

static int dummy_change_carrier(struct net_device *dev, bool new_carrier)
{
	if (new_carrier)
		netif_carrier_on(dev);
	else
		netif_carrier_off(dev);
	return 0;
}

static const struct net_device_ops dummy_netdev_ops = {
	.ndo_init = dummy_dev_init,
	.ndo_uninit = dummy_dev_uninit,
	.ndo_start_xmit = dummy_xmit,
	.ndo_set_rx_mode = set_multicast_list,
	.ndo_set_mac_address = eth_mac_addr,
	.ndo_validate_addr = eth_validate_addr,
	.ndo_get_stats64 = dummy_get_stats64,
	.ndo_change_carrier = dummy_change_carrier,
};

static void dummy_get_drvinfo(struct net_device *dev, struct ethtool_drvinfo *info)
{
	(void)dev;
	strlcpy(info->driver, DRV_NAME, sizeof(info->driver));
	strlcpy(info->version, DRV_VERSION, sizeof(info->version));
}

static const struct ethtool_ops dummy_ethtool_ops = {
	.get_drvinfo = dummy_get_drvinfo,
};

static void dummy_setup(struct net_device *dev)
{
	ether_setup(dev);

	dev->netdev_ops = &dummy_netdev_ops;
	dev->ethtool_ops = &dummy_ethtool_ops;
	dev->destructor = free_netdev;

	// No queue: the core hands packets straight to dummy_xmit.
	dev->tx_queue_len = 0;
	dev->flags |= IFF_NOARP;
	dev->flags &= ~IFF_MULTICAST;
	dev->priv_flags |= IFF_LIVE_ADDR_CHANGE;
	dev->features |= NETIF_F_SG | NETIF_F_FRAGLIST | NETIF_F_ALL_TSO;
	dev->features |= NETIF_F_HW_CSUM | NETIF_F_HIGHDMA | NETIF_F_LLTX;
	eth_hw_addr_random(dev);
}

// The link request's attributes come from user space: the address must be a whole Ethernet
// station address before the device is made with it.
static int dummy_validate(struct nlattr *tb[], struct nlattr *data[])
{
	(void)data;
	if (tb[IFLA_ADDRESS]) {
		if (nla_len(tb[IFLA_ADDRESS]) != ETH_ALEN)
			return -EINVAL;
		if (!is_valid_ether_addr((const u8 *)nla_data(tb[IFLA_ADDRESS])))
			return -EADDRNOTAVAIL;
	}
	return 0;
}

static struct rtnl_link_ops dummy_link_ops = {
	.kind = DRV_NAME,
	.setup = dummy_setup,
	.validate = dummy_validate,
};

static int __init dummy_init_one(void)
{
	struct net_device *dev_dummy;
	int err;

	dev_dummy = alloc_netdev_mqs(0, "dummy%d", NET_NAME_UNKNOWN, dummy_setup, 1, 1);
	if (!dev_dummy)
		return -ENOMEM;

	dev_dummy->rtnl_link_ops = &dummy_link_ops;
	err = register_netdevice(dev_dummy);
	if (err < 0)
		goto err;
	return 0;

err:
	free_netdev(dev_dummy);
	return err;
}

static int __init dummy_init_module(void)
{
	int i, err = 0;

	rtnl_lock();
	err = __rtnl_link_register(&dummy_link_ops);
	if (err < 0)
		goto out;

	for (i = 0; i < numdummies && !err; i++) {
		err = dummy_init_one();
		cond_resched();
	}
	// Unregistering the kind takes the devices made so far with it.
	if (err < 0)
		__rtnl_link_unregister(&dummy_link_ops);

out:
	rtnl_unlock();
	return err;
}

// Built into an image there is no unloading: unused there.
static void __exit __maybe_unused dummy_cleanup_module(void)
{
	rtnl_link_unregister(&dummy_link_ops);
}

module_init(dummy_init_module);
module_exit(dummy_cleanup_module);
MODULE_LICENSE("GPL");
MODULE_VERSION(DRV_VERSION);
MODULE_ALIAS("rtnl-link-dummy");
