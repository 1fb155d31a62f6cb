// Accelerated flow steering: when a flow's entry moves to the CPU its socket was last read on,
// a card that can filter flows is asked to deliver it on the queue whose interrupt reaches that
// CPU, and the flow's entry moves to that queue's table with the card's filter id.
#include <norvo/ktest.h>
#include <norvo/netdevice.h>
#include <norvo/etherdevice.h>
#include <norvo/skbuff.h>
#include <norvo/cpu_rmap.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include "net_testkit.h"

// Runs get_rps_cpu directly on hand-made packets against a device that is allocated but never
// registered. A table of cases varies the packet's queue, the device's filtering feature and the
// driver's answer. The fake driver operation records its arguments in a shared static record,
// which the test resets before each call and reads after it. The global steering mask and socket
// table are replaced for the run and put back before the tables are freed.
#define RFS_HASH 0x12345670u
#define RFS_FLOWS 8

static struct {
	int calls;
	u16 rxq_index;
	u32 flow_id;
	int answer;
} steer;

// A result of 0 or more is taken by set_rps_cpu as the filter id and stored in the new entry; a
// negative one leaves the flow on its old entry.
static int rfs_rx_flow_steer(struct net_device *, const struct sk_buff *, u16 rxq_index,
			     u32 flow_id)
{
	steer.calls++;
	steer.rxq_index = rxq_index;
	steer.flow_id = flow_id;
	return steer.answer;
}

static const struct net_device_ops rfs_ops = {
	.ndo_start_xmit = netkit_xmit,
	.ndo_rx_flow_steer = rfs_rx_flow_steer,
};

static void rfs_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &rfs_ops;
}

static struct rps_dev_flow_table *rfs_table(void)
{
	struct rps_dev_flow_table *t = (struct rps_dev_flow_table *)kzalloc(
		RPS_DEV_FLOW_TABLE_SIZE(RFS_FLOWS), GFP_KERNEL);

	if (t) {
		// Masking selects an entry only because RFS_FLOWS is a power of two: 0x12345670 & 7 is
		// entry 0.
		t->mask = RFS_FLOWS - 1;
		for (int i = 0; i < RFS_FLOWS; i++) {
			t->flows[i].cpu = RPS_NO_CPU;
			t->flows[i].filter = RPS_NO_FILTER;
		}
	}
	return t;
}

static void accelerated_steering(struct ktest *t)
{
	static const struct {
		const char *what;
		u16 rx_queue; // the packet's
		bool ntuple;
		int answer;
		u16 old_filter; // of the entry on the packet's queue, before
		bool asked;
		bool moved; // the entry used is queue 1's
		u16 old_filter_after;
	} cases[] = {
		{ "steered", 0, true, 5, 3, true, true, 3 },
		{ "same filter id again", 0, true, 5, 5, true, true, RPS_NO_FILTER },
		{ "refused", 0, true, -EBUSY, 3, true, false, 3 },
		{ "already on the CPU's queue", 1, true, 5, 3, false, false, 3 },
		{ "no filtering", 0, false, 5, 3, false, false, 3 },
	};
	struct netkit_dev_cfg cfg;

	cfg.name = "ktrfs%d";
	cfg.setup = rfs_setup;
	cfg.rxqs = 2;
	struct net_device *dev = netkit_dev_alloc(cfg);
	static int queue_objs[2];

	KTEST_ASSERT(t, dev);
	struct rps_dev_flow_table *tables[2] = { rfs_table(), rfs_table() };
	struct rps_sock_flow_table *socks =
		(struct rps_sock_flow_table *)kzalloc(RPS_SOCK_FLOW_TABLE_SIZE(16), GFP_KERNEL);
	struct cpu_rmap *rmap = alloc_cpu_rmap(2, GFP_KERNEL);
	KTEST_ASSERT(t, tables[0] && tables[1] && socks && rmap);
	// Queue 1's interrupt goes to CPU 0.
	KTEST_ASSERT(t, cpu_rmap_add(rmap, &queue_objs[0]) == 0);
	// The index returned must equal the queue number, since set_rps_cpu uses the map's lookup
	// result to index dev->_rx.
	KTEST_ASSERT(t, cpu_rmap_add(rmap, &queue_objs[1]) == 1);
	KTEST_ASSERT(t, cpu_rmap_update(rmap, 1, cpumask_of(0)) == 0);
	dev->rx_cpu_rmap = rmap;
	dev->_rx[0].rps_flow_table = tables[0];
	dev->_rx[1].rps_flow_table = tables[1];
	socks->mask = 15;
	for (int i = 0; i < 16; i++)
		socks->ents[i] = RPS_NO_CPU;

	u32 saved_mask = rps_cpu_mask;
	struct rps_sock_flow_table *saved_socks = rps_sock_flow_table;
	// The low four bits of a socket entry now name the CPU and the rest must match the hash: the
	// entry stored below is 0x12345670, which agrees with the hash above the mask and gives CPU 0.
	rps_cpu_mask = 0xf;
	// The flow's socket was last read on CPU 0.
	socks->ents[RFS_HASH & socks->mask] = (RFS_HASH & ~rps_cpu_mask) | 0;
	rps_sock_flow_table = socks;

	for (const auto &c : cases) {
		struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
		u32 flow = RFS_HASH & (RFS_FLOWS - 1);

		KTEST_ASSERT(t, skb);
		memset(skb_put(skb, 40), 0, 40);
		skb->hash = RFS_HASH;
		skb->l4_hash = 1;
		skb->queue_mapping = c.rx_queue + 1; // recorded on that queue
		if (c.ntuple)
			dev->features |= NETIF_F_NTUPLE;
		else
			dev->features &= ~NETIF_F_NTUPLE;
		// Entries without a CPU make get_rps_cpu call set_rps_cpu in each case. The CPU 0 left by
		// the previous case would already match the socket's, and steering would be skipped.
		for (auto *table : tables)
			for (auto &f : table->flows) {
				f.cpu = RPS_NO_CPU;
				f.filter = RPS_NO_FILTER;
			}
		struct rps_dev_flow *own = &tables[c.rx_queue]->flows[flow];
		own->filter = c.old_filter;
		// Clearing comes first, as it wipes the answer too.
		memset(&steer, 0, sizeof(steer));
		steer.answer = c.answer;

		// Set by get_rps_cpu only when the flow tables decide the CPU, so a non-null entry below
		// rules out the fallback to the queue's CPU map.
		struct rps_dev_flow *rflow = nullptr;
		rcu_read_lock();
		int cpu = get_rps_cpu(dev, skb, &rflow);
		rcu_read_unlock();

		KTEST_EXPECT_MSG(t, cpu == 0, "%s: cpu %d", c.what, cpu);
		KTEST_EXPECT_MSG(t, steer.calls == (c.asked ? 1 : 0), "%s: %d calls", c.what,
				 steer.calls);
		if (c.asked) {
			KTEST_EXPECT_EQ(t, steer.rxq_index, 1);
			KTEST_EXPECT_EQ(t, steer.flow_id, flow);
		}
		// For a packet already on queue 1 this is the same entry as its own.
		struct rps_dev_flow *moved = &tables[1]->flows[flow];
		KTEST_EXPECT_MSG(t, rflow == (c.moved ? moved : own), "%s: entry", c.what);
		if (c.moved)
			KTEST_EXPECT_EQ(t, moved->filter, (u16)c.answer);
		// An old entry loses its filter only when the new id equals it: 5 answered over 5 leaves
		// RPS_NO_FILTER, while 5 over 3 keeps 3.
		KTEST_EXPECT_MSG(t, own->filter == c.old_filter_after, "%s: old filter %#x", c.what,
				 own->filter);
		// The CPU is recorded even when the driver refuses or is not asked.
		KTEST_EXPECT_MSG(t, rflow && rflow->cpu == 0, "%s: entry cpu", c.what);
		kfree_skb(skb);
	}

	rps_sock_flow_table = saved_socks;
	rps_cpu_mask = saved_mask;
	dev->_rx[0].rps_flow_table = nullptr;
	dev->_rx[1].rps_flow_table = nullptr;
	dev->rx_cpu_rmap = nullptr;
	// The pointers are cleared first, so after this wait no RCU reader can still hold a table
	// freed below.
	synchronize_net();
	cpu_rmap_put(rmap);
	kfree(tables[0]);
	kfree(tables[1]);
	kfree(socks);
	free_netdev(dev);
}

KTEST_SUITE(rx_flow_steering,
	KTEST_CASE(accelerated_steering));
