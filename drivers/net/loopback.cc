// The loopback device: one per network namespace, named "lo", the first device of the
// namespace (so index 1). Every packet it transmits goes straight back into the receive path
// of the sending CPU; its transmit, netif_rx_loopback, lives with that path. It has no queueing
// discipline, so the transmit path calls it directly.
//
// Transmit touches only the sending CPU's counters; readers sum all CPUs without locks, using
// each CPU's sequence counter to read the two 64-bit values consistently on this 32-bit
// machine.
#include <norvo/etherdevice.h>
#include <norvo/ethtool.h>
#include <norvo/if_arp.h>
#include <norvo/percpu.h>
#include <norvo/panic.h>
#include <norvo/export.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/dst.h>

struct rtnl_link_stats64 *loopback_get_stats64(struct net_device *dev,
					       struct rtnl_link_stats64 *stats)
{
	u64 bytes = 0;
	u64 packets = 0;
	int i;

	for_each_possible_cpu(i) {
		const struct pcpu_lstats *lb_stats = per_cpu_ptr(dev->lstats, i);
		u64 tbytes, tpackets;
		unsigned int start;

		do {
			start = u64_stats_fetch_begin_irq(&lb_stats->syncp);
			tbytes = lb_stats->bytes;
			tpackets = lb_stats->packets;
		} while (u64_stats_fetch_retry_irq(&lb_stats->syncp, start));
		bytes += tbytes;
		packets += tpackets;
	}
	stats->rx_packets = packets;
	stats->tx_packets = packets;
	stats->rx_bytes = bytes;
	stats->tx_bytes = bytes;
	return stats;
}

u32 always_on(struct net_device *)
{
	return 1;
}

static const struct ethtool_ops loopback_ethtool_ops = {
	.get_link = always_on,
};

int loopback_dev_init(struct net_device *dev)
{
	int i;

	dev->lstats = alloc_percpu(struct pcpu_lstats);
	if (!dev->lstats)
		return -ENOMEM;
	for_each_possible_cpu(i)
		seqcount_init(&per_cpu_ptr(dev->lstats, i)->syncp);
	return 0;
}

void loopback_dev_free(struct net_device *dev)
{
	dev_net(dev)->loopback_dev = nullptr;
	free_percpu(dev->lstats);
	free_netdev(dev);
}

static const struct net_device_ops loopback_ops = {
	.ndo_init = loopback_dev_init,
	.ndo_start_xmit = netif_rx_loopback,
	.ndo_set_mac_address = eth_mac_addr,
	.ndo_get_stats64 = loopback_get_stats64,
};

void loopback_setup(struct net_device *dev)
{
	dev->mtu = 64 * 1024;
	dev->hard_header_len = ETH_HLEN;
	dev->addr_len = ETH_ALEN;
	dev->type = ARPHRD_LOOPBACK;
	dev->flags = IFF_LOOPBACK;
	dev->priv_flags |= IFF_LIVE_ADDR_CHANGE;
	netif_keep_dst(dev);
	dev->hw_features = NETIF_F_ALL_TSO | NETIF_F_UFO;
	dev->features = NETIF_F_SG | NETIF_F_FRAGLIST | NETIF_F_ALL_TSO | NETIF_F_UFO |
			NETIF_F_HW_CSUM | NETIF_F_RXCSUM | NETIF_F_SCTP_CSUM | NETIF_F_HIGHDMA |
			NETIF_F_LLTX | NETIF_F_NETNS_LOCAL | NETIF_F_VLAN_CHALLENGED |
			NETIF_F_LOOPBACK;
	dev->ethtool_ops = &loopback_ethtool_ops;
	dev->header_ops = &eth_header_ops;
	dev->netdev_ops = &loopback_ops;
	dev->destructor = loopback_dev_free;
	dev->tx_queue_len = 0;
}
EXPORT_SYMBOL(loopback_setup);

static int loopback_net_init(struct net *net)
{
	struct net_device *dev;
	int err;

	err = -ENOMEM;
	dev = alloc_netdev(0, "lo", NET_NAME_UNKNOWN, loopback_setup);
	if (!dev)
		goto out;
	dev_net_set(dev, net);
	err = register_netdev(dev);
	if (err)
		goto out_free_netdev;
	BUG_ON(dev->ifindex != 1);
	net->loopback_dev = dev;
	return 0;

out_free_netdev:
	free_netdev(dev);
out:
	if (net_eq(net, &init_net))
		panic("loopback: Failed to register netdevice: %d\n", err);
	return err;
}

struct pernet_operations loopback_net_ops = {
	.init = loopback_net_init,
};
