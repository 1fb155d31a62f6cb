// The dummy device built into the test image: the devices made at start (numdummies, whose
// default of 1 these cases expect), and transmission, which frees every packet and counts it as
// sent on the CPU that sent it, the device's statistics summing all CPUs.
#include <norvo/ktest.h>
#include <norvo/netdevice.h>
#include <norvo/etherdevice.h>
#include <norvo/skbuff.h>
#include <norvo/percpu.h>
#include <norvo/workqueue.h>
#include <norvo/cpumask.h>
#include <norvo/string.h>
#include <net/rtnetlink.h>
#include <net/net_namespace.h>
#include <net/addrconf.h>

static bool is_dummy(const struct net_device *dev)
{
	return dev->rtnl_link_ops && !strcmp(dev->rtnl_link_ops->kind, "dummy");
}

static void devices_at_start(struct ktest *t)
{
	struct net_device *dev;
	int n = 0;

	rtnl_lock();
	for_each_netdev(&init_net, dev) {
		if (!is_dummy(dev))
			continue;
		n++;
		KTEST_EXPECT_MSG(t, !strcmp(dev->name, "dummy0"), "%s", dev->name);
		KTEST_EXPECT(t, is_valid_ether_addr(dev->dev_addr));
		// Locally administered, chosen at random.
		KTEST_EXPECT(t, dev->dev_addr[0] & 0x02);
		KTEST_EXPECT_EQ(t, dev->addr_assign_type, NET_ADDR_RANDOM);
		KTEST_EXPECT_EQ(t, dev->tx_queue_len, 0UL);
		KTEST_EXPECT(t, dev->features & NETIF_F_LLTX);
		KTEST_EXPECT(t, dev->flags & IFF_NOARP);
		KTEST_EXPECT(t, !(dev->flags & IFF_MULTICAST));
	}
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, n, 1);
}

struct xmit_job {
	struct net_device *dev;
	unsigned int len;
	int rc;
	int users_after; // references left on the packet once sent
};

static long xmit_one(void *arg)
{
	struct xmit_job *job = (struct xmit_job *)arg;
	struct sk_buff *skb = alloc_skb(job->len + 16, GFP_KERNEL);

	if (!skb)
		return -ENOMEM;
	skb_reserve(skb, 16);
	memset(skb_put(skb, job->len), 0x5a, job->len);
	skb_reset_mac_header(skb);
	skb->dev = job->dev;
	skb->protocol = htons(ETH_P_IP);
	skb_get(skb); // ours, to see the driver drop its own
	job->rc = dev_queue_xmit(skb);
	job->users_after = atomic_read(&skb->users);
	kfree_skb(skb);
	return 0;
}

static u64 cpu_tx(struct net_device *dev, int cpu, bool bytes)
{
	const struct pcpu_dstats *d = per_cpu_ptr(dev->dstats, cpu);

	return bytes ? d->tx_bytes : d->tx_packets;
}

// Every packet is taken and freed; it counts on the CPU that sent it, and the statistics sum
// all CPUs. Nothing is received.
static void transmit_counts_and_frees(struct ktest *t)
{
	static const unsigned int lens[] = { 60, 1000, 1514 };
	struct rtnl_link_stats64 before, after;
	struct net_device *dev = dev_get_by_name(&init_net, "dummy0");
	int cpu, last = 0;
	u64 bytes = 0;
	unsigned int packets = 0;

	KTEST_ASSERT(t, dev);
	for_each_online_cpu(cpu)
		last = cpu;
	rtnl_lock();
	// IPv6 would send its own frames (a router solicitation) once the device is up, and the
	// totals below count only the case's.
	struct inet6_dev *idev = __in6_dev_get(dev);
	s32 ipv6_was_off = idev ? idev->cnf.disable_ipv6 : 1;

	if (idev)
		idev->cnf.disable_ipv6 = 1;
	KTEST_EXPECT_EQ(t, dev_open(dev), 0);
	rtnl_unlock();
	memset(&before, 0, sizeof(before));
	dev_get_stats(dev, &before);

	for (unsigned int len : lens) {
		const int cpus[] = { 0, last };

		for (int on : cpus) {
			struct xmit_job job = { .dev = dev, .len = len, .rc = -1, .users_after = 0 };
			u64 p0 = cpu_tx(dev, on, false), b0 = cpu_tx(dev, on, true);

			KTEST_EXPECT_EQ(t, work_on_cpu(on, xmit_one, &job), 0);
			KTEST_EXPECT_MSG(t, job.rc == NETDEV_TX_OK, "%u bytes on CPU %d: %d", len, on,
					 job.rc);
			KTEST_EXPECT_MSG(t, job.users_after == 1, "%u bytes on CPU %d: %d users", len,
					 on, job.users_after);
			KTEST_EXPECT_MSG(t, cpu_tx(dev, on, false) == p0 + 1 &&
					 cpu_tx(dev, on, true) == b0 + len,
					 "%u bytes on CPU %d: counted %llu, %llu", len, on,
					 cpu_tx(dev, on, false) - p0, cpu_tx(dev, on, true) - b0);
			packets++;
			bytes += len;
		}
	}
	memset(&after, 0, sizeof(after));
	dev_get_stats(dev, &after);
	KTEST_EXPECT_EQ(t, after.tx_packets - before.tx_packets, (u64)packets);
	KTEST_EXPECT_EQ(t, after.tx_bytes - before.tx_bytes, bytes);
	KTEST_EXPECT_EQ(t, after.rx_packets, 0ULL);
	KTEST_EXPECT_EQ(t, after.rx_bytes, 0ULL);

	rtnl_lock();
	dev_close(dev);
	idev = __in6_dev_get(dev);
	if (idev)
		idev->cnf.disable_ipv6 = ipv6_was_off;
	rtnl_unlock();
	dev_put(dev);
}

// The carrier follows the request and nothing else changes with it.
static void carrier_on_request(struct ktest *t)
{
	struct net_device *dev = dev_get_by_name(&init_net, "dummy0");

	KTEST_ASSERT(t, dev);
	unsigned int flags = dev->flags;
	rtnl_lock();
	KTEST_EXPECT_EQ(t, dev_change_carrier(dev, false), 0);
	bool off = netif_carrier_ok(dev);
	KTEST_EXPECT_EQ(t, dev_change_carrier(dev, true), 0);
	bool on = netif_carrier_ok(dev);
	rtnl_unlock();
	KTEST_EXPECT(t, !off);
	KTEST_EXPECT(t, on);
	KTEST_EXPECT_EQ(t, dev->flags, flags);
	dev_put(dev);
}

KTEST_SUITE(dummy,
	KTEST_CASE(devices_at_start),
	KTEST_CASE(transmit_counts_and_frees),
	KTEST_CASE(carrier_on_request));
