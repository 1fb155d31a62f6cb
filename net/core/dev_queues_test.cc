// The active queue counts of a registered device and the queue directories its sysfs node shows
// for them: "rx-N" and "tx-N" exist exactly for the active queues, whichever way the count moves.
#include <norvo/ktest.h>
#include <norvo/netdevice.h>
#include <norvo/etherdevice.h>
#include <norvo/kernfs.h>
#include <norvo/kobject.h>
#include <norvo/string.h>
#include <norvo/kernel.h>
#include <net/rtnetlink.h>
#include "net_testkit.h"

#define TQ_QUEUES 4

// The kit's device with an Ethernet device's transmit queue, and TQ_QUEUES queues each way.
static void tq_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &netkit_ops;
}

static struct net_device *tq_alloc(void)
{
	struct netkit_dev_cfg cfg;

	cfg.name = "ktq%d";
	cfg.setup = tq_setup;
	cfg.txqs = cfg.rxqs = TQ_QUEUES;
	return netkit_dev_alloc(cfg);
}

// Which of the device's queue directories exist, one bit per queue.
static unsigned int queue_dirs(struct net_device *dev, const char *prefix)
{
	unsigned int present = 0;
	char name[8];

	for (unsigned int i = 0; i < TQ_QUEUES; i++) {
		snprintf(name, sizeof(name), "%s-%u", prefix, i);
		struct kernfs_node *kn = kernfs_find_and_get(dev->queues_kset->kobj.sd, name);

		if (kn) {
			present |= 1u << i;
			kernfs_put(kn);
		}
	}
	return present;
}

static void real_queue_counts_follow_sysfs(struct ktest *t)
{
	static const struct {
		bool rx;
		unsigned int count;
		int err;
		unsigned int dirs; // afterwards
	} steps[] = {
		{ true, 2, 0, 0x3 },	  { true, 3, 0, 0x7 },	    { true, 0, -EINVAL, 0x7 },
		{ true, 5, -EINVAL, 0x7 }, { true, 1, 0, 0x1 },	    { false, 1, 0, 0x1 },
		{ false, 4, 0, 0xf },	  { false, 0, -EINVAL, 0xf }, { false, 2, 0, 0x3 },
		{ true, 4, 0, 0xf },
	};
	struct net_device *dev = tq_alloc();

	KTEST_ASSERT(t, dev);
	KTEST_ASSERT(t, register_netdev(dev) == 0);
	KTEST_EXPECT_EQ(t, queue_dirs(dev, "rx"), 0xfu);
	KTEST_EXPECT_EQ(t, queue_dirs(dev, "tx"), 0xfu);
	for (const auto &s : steps) {
		const char *kind = s.rx ? "rx" : "tx";

		rtnl_lock();
		int err = s.rx ? netif_set_real_num_rx_queues(dev, s.count) :
				 netif_set_real_num_tx_queues(dev, s.count);
		rtnl_unlock();
		KTEST_EXPECT_MSG(t, err == s.err, "%s %u: %d", kind, s.count, err);
		KTEST_EXPECT_MSG(t, queue_dirs(dev, kind) == s.dirs, "%s %u: directories %#x", kind,
				 s.count, queue_dirs(dev, kind));
		unsigned int real = s.rx ? dev->real_num_rx_queues : dev->real_num_tx_queues;
		KTEST_EXPECT_MSG(t, (1u << real) - 1 == s.dirs, "%s %u: %u active", kind, s.count,
				 real);
	}
	// Unregistering removes the directories of the counts now active and drops the device
	// references they hold: a leak would stall the unregistration.
	unregister_netdev(dev);
	free_netdev(dev);
}

// Before registration only the number changes; registration makes the directories.
static void real_queue_counts_before_registration(struct ktest *t)
{
	struct net_device *dev = tq_alloc();

	KTEST_ASSERT(t, dev);
	KTEST_EXPECT_EQ(t, netif_set_real_num_rx_queues(dev, 3), 0);
	KTEST_EXPECT_EQ(t, netif_set_real_num_tx_queues(dev, 2), 0);
	KTEST_EXPECT_EQ(t, netif_set_real_num_rx_queues(dev, TQ_QUEUES + 1), -EINVAL);
	KTEST_ASSERT(t, register_netdev(dev) == 0);
	KTEST_EXPECT_EQ(t, queue_dirs(dev, "rx"), 0x7u);
	KTEST_EXPECT_EQ(t, queue_dirs(dev, "tx"), 0x3u);
	unregister_netdev(dev);
	free_netdev(dev);
}

KTEST_SUITE(netdev_queues,
	KTEST_CASE(real_queue_counts_follow_sysfs),
	KTEST_CASE(real_queue_counts_before_registration));
