// The packet paths of the device layer: frames from drivers through the backlogs to the handlers,
// polling contexts under the receive softirq's budget, GRO merging, transmission through the
// default disciplines and directly, carrier and link watch, and the transmit watchdog.
#include <norvo/netdevice.h>
#include <norvo/pkt_cls.h>
#include <norvo/interrupt.h>
#include <norvo/bottom_half.h>
#include <norvo/percpu.h>
#include <norvo/smp.h>
#include <norvo/delay.h>
#include <norvo/jiffies.h>
#include <norvo/panic.h>
#include <norvo/slab.h>
#include <norvo/sched.h>
#include <net/net_namespace.h>
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_task.h>
#include <net/sch_generic.h>
#include <net/pkt_sched.h>
#include <norvo/timer.h>
#include <norvo/workqueue.h>
#include <net/gro.h>
#include <net/sock.h>
#include <norvo/net.h>
#include <norvo/in.h>
#include <norvo/ip.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/protocol.h>
#include <trace/events/net.h>
#include "dev_path_internal.h"
#include "dev_path_fixture.h"
#include "dev_loopback_internal.h"
#include <asm/stacktrace.h>

// Waits (sleeping) until the handler has seen want packets or a second has passed.
static bool tproto_wait(struct tproto *tp, int want)
{
	for (int i = 0; i < 1000 && atomic_read(&tp->count) < want; i++)
		msleep(1);
	return atomic_read(&tp->count) == want;
}

// ---- receive path ---------------------------------------------------------------------------

#define RX_PER_CPU 20

struct rx_burst {
	struct net_device *dev;
	atomic_t sent[NR_CPUS];
};

// Runs in each CPU's interrupt context, as a driver's handler would.
static void rx_burst_on_cpu(void *arg)
{
	struct rx_burst *b = (struct rx_burst *)arg;

	for (int i = 0; i < RX_PER_CPU; i++) {
		struct sk_buff *skb = tdev_frame(b->dev, 64 + i);

		if (skb && netif_rx(skb) == NET_RX_SUCCESS)
			atomic_inc(&b->sent[smp_processor_id()]);
	}
}

static void rx_reaches_handler_on_every_cpu(struct ktest *t)
{
	static struct tproto tp;
	static struct rx_burst b;
	struct net_device *dev = tdev_create(0);
	int cpu, total = 0;

	KTEST_ASSERT(t, dev);
	KTEST_ASSERT(t, tdev_up(dev) == 0);
	tproto_init(&tp, TDEV_PROTO);
	dev_add_pack(&tp.pt);
	memset(&b, 0, sizeof(b));
	b.dev = dev;
	for_each_online_cpu(cpu) {
		KTEST_EXPECT_EQ(t, smp_call_function_single(cpu, rx_burst_on_cpu, &b, 1), 0);
		total += RX_PER_CPU;
	}
	KTEST_EXPECT(t, tproto_wait(&tp, total));
	// Without steering every packet is delivered on the CPU that received it.
	for_each_online_cpu(cpu) {
		KTEST_EXPECT_EQ(t, atomic_read(&b.sent[cpu]), RX_PER_CPU);
		KTEST_EXPECT_MSG(t, atomic_read(&tp.per_cpu[cpu]) == RX_PER_CPU,
				 "cpu %d delivered %d of %d", cpu, atomic_read(&tp.per_cpu[cpu]),
				 RX_PER_CPU);
	}
	dev_remove_pack(&tp.pt);
	tdev_destroy(dev);
}

static void delivery_by_type_taps_and_hook(struct ktest *t)
{
	static struct tproto tap_all, tap_dev, handler, other, bound;
	struct net_device *dev = tdev_create(0);

	KTEST_ASSERT(t, dev);
	KTEST_ASSERT(t, tdev_up(dev) == 0);
	tproto_init(&tap_all, ETH_P_ALL);
	tproto_init(&tap_dev, ETH_P_ALL, dev);
	tproto_init(&handler, TDEV_PROTO);
	tproto_init(&other, TDEV_PROTO + 1);
	handler.result = 7;
	dev_add_pack(&tap_all.pt);
	dev_add_pack(&tap_dev.pt);
	dev_add_pack(&handler.pt);
	dev_add_pack(&other.pt);

	// Taps get counted references; the last handler the packet itself, and its result.
	local_bh_disable();
	rcu_read_lock();
	int ret = __netif_receive_skb(tdev_frame(dev, 100));
	rcu_read_unlock();
	local_bh_enable();
	KTEST_EXPECT_EQ(t, ret, 7);
	KTEST_EXPECT_EQ(t, atomic_read(&tap_all.count), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&tap_dev.count), 1);
	KTEST_EXPECT_EQ(t, tap_all.shared_seen + tap_dev.shared_seen, 2);
	KTEST_EXPECT_EQ(t, atomic_read(&handler.count), 1);
	KTEST_EXPECT_EQ(t, handler.shared_seen, 0);
	KTEST_EXPECT_EQ(t, handler.last_len, 100);
	KTEST_EXPECT_EQ(t, atomic_read(&other.count), 0);

	// A protocol nobody handles: the taps still take it, so it is not dropped...
	long dropped = atomic_long_read(&dev->rx_dropped);
	struct sk_buff *skb = tdev_frame(dev, 10);
	KTEST_ASSERT(t, skb);
	skb->protocol = htons(TDEV_PROTO + 2);
	KTEST_EXPECT_EQ(t, netif_rx_ni(skb), NET_RX_SUCCESS);
	KTEST_EXPECT(t, tproto_wait(&tap_all, 2));
	KTEST_EXPECT(t, tproto_wait(&tap_dev, 2));
	KTEST_EXPECT_EQ(t, atomic_long_read(&dev->rx_dropped), dropped);
	dev_remove_pack(&tap_all.pt);
	dev_remove_pack(&tap_dev.pt);

	// ...until no tap is left: then the device counts it dropped.
	skb = tdev_frame(dev, 10);
	KTEST_ASSERT(t, skb);
	skb->protocol = htons(TDEV_PROTO + 2);
	KTEST_EXPECT_EQ(t, netif_rx_ni(skb), NET_RX_SUCCESS);
	for (int i = 0; i < 1000 && atomic_long_read(&dev->rx_dropped) == dropped; i++)
		msleep(1);
	KTEST_EXPECT_EQ(t, atomic_long_read(&dev->rx_dropped), dropped + 1);

	// A receive hook asking for exact delivery: global handlers miss it, bound ones get it.
	tproto_init(&bound, TDEV_PROTO, dev);
	dev_add_pack(&bound.pt);
	rtnl_lock();
	KTEST_EXPECT_EQ(t, netdev_rx_handler_register(
				   dev, [](struct sk_buff **) { return RX_HANDLER_EXACT; }, NULL),
			0);
	KTEST_EXPECT_EQ(t, netdev_rx_handler_register(
				   dev, [](struct sk_buff **) { return RX_HANDLER_PASS; }, NULL),
			-EBUSY);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, netif_rx_ni(tdev_frame(dev, 20)), NET_RX_SUCCESS);
	KTEST_EXPECT(t, tproto_wait(&bound, 1));
	KTEST_EXPECT_EQ(t, atomic_read(&handler.count), 1);
	rtnl_lock();
	netdev_rx_handler_unregister(dev);
	rtnl_unlock();

	dev_remove_pack(&bound.pt);
	dev_remove_pack(&handler.pt);
	dev_remove_pack(&other.pt);
	tdev_destroy(dev);
}

// A frame from the emergency reserves is received in reserve mode, where only the protocols
// that can give the memory back take it, while some sock serves reclaim: the switch goes on with
// the first such sock and off with the last.
static void reserve_frames_follow_the_switch(struct ktest *t)
{
	static struct tproto tp;
	struct net_device *dev = tdev_create(0);
	struct socket *sock = nullptr;

	KTEST_ASSERT(t, dev);
	KTEST_ASSERT(t, tdev_up(dev) == 0);
	KTEST_ASSERT(t, sock_create_kern(PF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock) == 0);
	tproto_init(&tp, TDEV_PROTO);
	dev_add_pack(&tp.pt);
	static const struct {
		const char *name;
		bool serving, reserve;
		int delivered;
	} cases[] = {
		{ "reserve frame, no sock serving", false, true, 1 },
		{ "plain frame, a sock serving", true, false, 1 },
		{ "reserve frame, a sock serving", true, true, 0 },
		{ "reserve frame, the sock cleared", false, true, 1 },
	};
	for (const auto &c : cases) {
		if (c.serving)
			sk_set_memalloc(sock->sk);
		int before = atomic_read(&tp.count);
		long dropped = atomic_long_read(&dev->rx_dropped);
		struct sk_buff *skb = tdev_frame(dev, 20);

		KTEST_ASSERT(t, skb);
		skb->pfmemalloc = c.reserve;
		local_bh_disable();
		netif_receive_skb(skb);
		local_bh_enable();
		KTEST_EXPECT_MSG(t, atomic_read(&tp.count) - before == c.delivered, "%s: %d delivered",
				 c.name, atomic_read(&tp.count) - before);
		KTEST_EXPECT_MSG(t, atomic_long_read(&dev->rx_dropped) - dropped == 1 - c.delivered,
				 "%s: %ld dropped", c.name, atomic_long_read(&dev->rx_dropped) - dropped);
		if (c.serving)
			sk_clear_memalloc(sock->sk);
	}
	dev_remove_pack(&tp.pt);
	sock_release(sock);
	tdev_destroy(dev);
}

static void backlog_limit_and_down_device(struct ktest *t)
{
	static struct tproto tp;
	struct net_device *dev = tdev_create(0);
	int saved = netdev_max_backlog;
	int results[8];

	KTEST_ASSERT(t, dev);
	KTEST_ASSERT(t, tdev_up(dev) == 0);
	tproto_init(&tp, TDEV_PROTO);
	dev_add_pack(&tp.pt);

	// With bottom halves off nothing drains: a backlog whose length equals the limit still
	// takes one more packet, the next one is dropped and counted on both sides.
	netdev_max_backlog = 4;
	local_bh_disable();
	struct softnet_data *sd = this_cpu_ptr(&softnet_data);
	unsigned int sd_dropped = sd->dropped;
	long dev_dropped = atomic_long_read(&dev->rx_dropped);
	for (int i = 0; i < 7; i++)
		results[i] = netif_rx(tdev_frame(dev, 30));
	unsigned int sd_dropped_after = sd->dropped;
	local_bh_enable();
	netdev_max_backlog = saved;

	for (int i = 0; i < 7; i++)
		KTEST_EXPECT_MSG(t, results[i] == (i < 5 ? NET_RX_SUCCESS : NET_RX_DROP),
				 "packet %d: %d", i, results[i]);
	KTEST_EXPECT_EQ(t, sd_dropped_after - sd_dropped, 2u);
	KTEST_EXPECT_EQ(t, atomic_long_read(&dev->rx_dropped) - dev_dropped, 2);
	KTEST_EXPECT(t, tproto_wait(&tp, 5));

	// A device that is not running takes nothing.
	rtnl_lock();
	dev_close(dev);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, netif_rx_ni(tdev_frame(dev, 30)), NET_RX_DROP);
	KTEST_EXPECT_EQ(t, atomic_read(&tp.count), 5);

	dev_remove_pack(&tp.pt);
	tdev_destroy(dev);
}

// A frame handed from one device of a pair to the other arrives as if received there.
static void forward_to_a_peer(struct ktest *t)
{
	static struct tproto tp;
	struct net_device *dev = tdev_create(0);

	KTEST_ASSERT(t, dev);
	KTEST_ASSERT(t, tdev_up(dev) == 0);
	tproto_init(&tp, TDEV_PROTO);
	dev_add_pack(&tp.pt);

	static const struct {
		unsigned int len; // bytes from the link-layer header on
		int result;
	} cases[] = {
		{ ETH_HLEN + 100, NET_RX_SUCCESS },
		{ ETH_HLEN + 1500 + VLAN_HLEN, NET_RX_SUCCESS }, // MTU plus one tag
		{ ETH_HLEN + 1500 + VLAN_HLEN + 1, NET_RX_DROP },
		{ ETH_HLEN - 1, NET_RX_DROP }, // no whole Ethernet header
	};
	int delivered = 0;
	for (const auto &c : cases) {
		struct sk_buff *skb = alloc_skb(c.len, GFP_KERNEL);
		KTEST_ASSERT(t, skb);
		u8 *d = (u8 *)skb_put(skb, c.len);
		memset(d, 0, c.len);
		if (c.len >= ETH_HLEN) {
			memcpy(d, dev->dev_addr, ETH_ALEN);
			d[12] = TDEV_PROTO >> 8;
			d[13] = TDEV_PROTO & 0xff;
		}
		skb->priority = 6;
		long dropped = atomic_long_read(&dev->rx_dropped);
		local_bh_disable();
		int ret = dev_forward_skb(dev, skb);
		local_bh_enable();
		KTEST_EXPECT_MSG(t, ret == c.result, "len %u: %d", c.len, ret);
		if (ret == NET_RX_SUCCESS) {
			delivered++;
			KTEST_EXPECT(t, tproto_wait(&tp, delivered));
			KTEST_EXPECT_EQ(t, tp.last_len, (int)(c.len - ETH_HLEN));
		} else {
			KTEST_EXPECT_EQ(t, atomic_long_read(&dev->rx_dropped), dropped + 1);
		}
	}
	dev_remove_pack(&tp.pt);
	tdev_destroy(dev);
}

// Steering: the receive queue's CPU map by flow hash, and a flow's socket CPU from the global
// table, which the flow's device entry then follows.
static void steering_by_map_and_flow_table(struct ktest *t)
{
	struct net_device *dev = tdev_create(0);
	int last = 0, cpu;

	KTEST_ASSERT(t, dev);
	for_each_online_cpu(cpu)
		last = cpu;
	struct rps_map *map = (struct rps_map *)kzalloc(RPS_MAP_SIZE(1), GFP_KERNEL);
	struct rps_dev_flow_table *flows =
		(struct rps_dev_flow_table *)kzalloc(RPS_DEV_FLOW_TABLE_SIZE(8), GFP_KERNEL);
	struct rps_sock_flow_table *socks =
		(struct rps_sock_flow_table *)kzalloc(RPS_SOCK_FLOW_TABLE_SIZE(16), GFP_KERNEL);
	KTEST_ASSERT(t, map && flows && socks);
	map->len = 1;
	map->cpus[0] = last;
	flows->mask = 7;
	for (int i = 0; i < 8; i++)
		flows->flows[i].cpu = RPS_NO_CPU;
	socks->mask = 15;
	for (int i = 0; i < 16; i++)
		socks->ents[i] = RPS_NO_CPU;

	struct sk_buff *skb = tdev_frame(dev, 40);
	KTEST_ASSERT(t, skb);
	struct rps_dev_flow *rflow = NULL;
	rcu_read_lock();
	// Nothing installed: no steering.
	KTEST_EXPECT_EQ(t, get_rps_cpu(dev, skb, &rflow), -1);
	dev->_rx[0].rps_map = map;
	skb->hash = 0x12345670;
	skb->l4_hash = 1;
	KTEST_EXPECT_EQ(t, get_rps_cpu(dev, skb, &rflow), last);
	// A packet recorded on a queue the device does not have is not steered.
	skb->queue_mapping = 5;
	KTEST_EXPECT_EQ(t, get_rps_cpu(dev, skb, &rflow), -1);
	skb->queue_mapping = 0;

	// The socket of the flow was last read on CPU 0: the flow entry moves there.
	u32 saved_mask = rps_cpu_mask;
	rps_cpu_mask = 0xf;
	dev->_rx[0].rps_flow_table = flows;
	socks->ents[skb->hash & socks->mask] = (skb->hash & ~rps_cpu_mask) | 0;
	struct rps_sock_flow_table *saved_table = rps_sock_flow_table;
	rps_sock_flow_table = socks;
	KTEST_EXPECT_EQ(t, get_rps_cpu(dev, skb, &rflow), 0);
	KTEST_EXPECT(t, rflow == &flows->flows[skb->hash & flows->mask]);
	KTEST_EXPECT_EQ(t, rflow->cpu, 0);
	// A hash of 0 is never steered.
	skb->hash = 0;
	skb->l4_hash = 0;
	skb->sw_hash = 1;
	KTEST_EXPECT_EQ(t, get_rps_cpu(dev, skb, &rflow), -1);
	rps_sock_flow_table = saved_table;
	rps_cpu_mask = saved_mask;
	rcu_read_unlock();

	dev->_rx[0].rps_map = NULL;
	dev->_rx[0].rps_flow_table = NULL;
	synchronize_net();
	kfree(map);
	kfree(flows);
	kfree(socks);
	kfree_skb(skb);
	tdev_destroy(dev);
}

// Loopback up for a test, and whether it was up before, for lo_put_back.
static bool lo_bring_up(struct ktest *t, struct net_device *lo)
{
	rtnl_lock();
	bool was_up = lo->flags & IFF_UP;
	if (!was_up)
		KTEST_EXPECT_EQ(t, dev_open(lo), 0);
	rtnl_unlock();
	return was_up;
}

static void lo_put_back(struct net_device *lo, bool was_up)
{
	if (!was_up) {
		rtnl_lock();
		dev_close(lo);
		rtnl_unlock();
	}
}

// Taps and handlers bound to a device, added and removed in turn: whatever is left still gets
// its packets. A tap (global or on loopback) has a copy of a frame sent on loopback and of the
// frame coming back, a handler of the frame's protocol bound to loopback the frame coming back,
// anything bound to another device nothing; a removal leaves the others be. With all gone the
// counts of both kinds are what they were.
static void handlers_left_after_removals(struct ktest *t)
{
	// SHARED, SHARED2: handlers of the frame's protocol on any device; SAME_LIST: of another
	// protocol that shares the frame's list of the protocol table.
	enum { GLOBAL, GLOBAL2, ON_LO, BOUND, BOUND2, ON_OTHER, BOUND_OTHER, HANDLER, SHARED,
	       SHARED2, SAME_LIST, NTAPS };
	static struct tproto taps[NTAPS];
	static const int want[NTAPS] = { 2, 2, 2, 1, 1, 0, 0, 0, 1, 1, 0 };
	static const struct {
		const char *name;
		unsigned int add, remove; // bits of the handlers above, added and then removed
	} cases[] = {
		{ "one of two global taps removed", 1u << GLOBAL | 1u << GLOBAL2, 1u << GLOBAL },
		{ "the loopback tap outlives the global one", 1u << GLOBAL | 1u << ON_LO, 1u << GLOBAL },
		{ "the global tap outlives the loopback one", 1u << GLOBAL | 1u << ON_LO, 1u << ON_LO },
		{ "a handler removed beside a tap", 1u << GLOBAL | 1u << HANDLER, 1u << HANDLER },
		{ "another device's tap removed", 1u << ON_LO | 1u << ON_OTHER, 1u << ON_OTHER },
		{ "a tap on another device alone", 1u << ON_OTHER, 0 },
		{ "one of two bound handlers removed", 1u << BOUND | 1u << BOUND2, 1u << BOUND2 },
		{ "a tap removed beside a bound handler", 1u << GLOBAL | 1u << BOUND, 1u << GLOBAL },
		{ "a bound handler removed beside a tap", 1u << ON_LO | 1u << BOUND, 1u << BOUND },
		{ "another device's handler removed", 1u << BOUND | 1u << BOUND_OTHER,
		  1u << BOUND_OTHER },
		{ "a handler bound to another device alone", 1u << BOUND_OTHER, 0 },
		{ "the protocol's one handler removed", 1u << SHARED, 1u << SHARED },
		{ "two handlers of the protocol", 1u << SHARED | 1u << SHARED2, 0 },
		{ "one of two handlers of the protocol removed", 1u << SHARED | 1u << SHARED2,
		  1u << SHARED },
		{ "the other of the two removed", 1u << SHARED | 1u << SHARED2, 1u << SHARED2 },
		{ "a handler beside another protocol's on its list", 1u << SHARED | 1u << SAME_LIST,
		  0 },
		{ "another protocol's handler alone on the list", 1u << SAME_LIST, 0 },
		{ "the handler removed from beside another protocol's", 1u << SHARED | 1u << SAME_LIST,
		  1u << SHARED },
		{ "another protocol's handler removed from beside it", 1u << SHARED | 1u << SAME_LIST,
		  1u << SAME_LIST },
		{ "a handler of the protocol beside a bound one", 1u << SHARED | 1u << BOUND, 0 },
	};
	struct net_device *lo = init_net.loopback_dev;
	struct net_device *other = tdev_create(0);
	unsigned int taps_before = READ_ONCE(ptype_all_count);
	unsigned int bound_before = READ_ONCE(ptype_specific_count);

	KTEST_ASSERT(t, lo && other);
	bool was_up = lo_bring_up(t, lo);
	for (const auto &c : cases) {
		tproto_init(&taps[GLOBAL], ETH_P_ALL);
		tproto_init(&taps[GLOBAL2], ETH_P_ALL);
		tproto_init(&taps[ON_LO], ETH_P_ALL, lo);
		tproto_init(&taps[BOUND], TDEV_PROTO, lo);
		tproto_init(&taps[BOUND2], TDEV_PROTO, lo);
		tproto_init(&taps[ON_OTHER], ETH_P_ALL, other);
		tproto_init(&taps[BOUND_OTHER], TDEV_PROTO, other);
		tproto_init(&taps[HANDLER], TDEV_PROTO + 3);
		tproto_init(&taps[SHARED], TDEV_PROTO);
		tproto_init(&taps[SHARED2], TDEV_PROTO);
		static_assert(((TDEV_PROTO + PTYPE_HASH_SIZE) & PTYPE_HASH_MASK) ==
			      (TDEV_PROTO & PTYPE_HASH_MASK));
		tproto_init(&taps[SAME_LIST], TDEV_PROTO + PTYPE_HASH_SIZE);
		for (int i = 0; i < NTAPS; i++)
			if (c.add & (1u << i))
				dev_add_pack(&taps[i].pt);
		for (int i = 0; i < NTAPS; i++)
			if (c.remove & (1u << i))
				dev_remove_pack(&taps[i].pt);
		KTEST_EXPECT_EQ(t, dev_queue_xmit(tdev_out_frame(lo, 40)), NET_XMIT_SUCCESS);
		unsigned int left = c.add & ~c.remove;
		for (int i = 0; i < NTAPS; i++) {
			if ((left & (1u << i)) && want[i])
				KTEST_EXPECT_MSG(t, tproto_wait(&taps[i], want[i]),
						 "%s: handler %d saw %d of %d", c.name, i,
						 atomic_read(&taps[i].count), want[i]);
		}
		msleep(2);
		for (int i = 0; i < NTAPS; i++) {
			if (!(left & (1u << i)) || !want[i])
				KTEST_EXPECT_MSG(t, atomic_read(&taps[i].count) == 0,
						 "%s: handler %d saw %d", c.name, i,
						 atomic_read(&taps[i].count));
		}
		for (int i = 0; i < NTAPS; i++)
			if (left & (1u << i))
				dev_remove_pack(&taps[i].pt);
		KTEST_EXPECT_MSG(t, READ_ONCE(ptype_all_count) == taps_before &&
					    READ_ONCE(ptype_specific_count) == bound_before,
				 "%s: %u taps and %u bound, %u and %u before", c.name,
				 READ_ONCE(ptype_all_count), READ_ONCE(ptype_specific_count),
				 taps_before, bound_before);
	}
	lo_put_back(lo, was_up);
	tdev_destroy(other);
}

// Frames sent on loopback from every CPU come back to the handler on that CPU.
static void lo_frames_come_back(struct ktest *t)
{
	static struct tproto tp;
	struct net_device *lo = init_net.loopback_dev;
	cpumask_t saved;
	int cpu, sent = 0;

	KTEST_ASSERT(t, lo);
	cpumask_copy(&saved, &current->cpus_allowed);
	bool was_up = lo_bring_up(t, lo);
	KTEST_EXPECT(t, netdev_get_tx_queue(lo, 0)->qdisc == &noqueue_qdisc);
	tproto_init(&tp, TDEV_PROTO);
	dev_add_pack(&tp.pt);
	for_each_online_cpu(cpu) {
		KTEST_ASSERT(t, set_cpus_allowed_ptr(current, cpumask_of(cpu)) == 0);
		for (int i = 0; i < RX_PER_CPU; i++) {
			struct sk_buff *skb = tdev_out_frame(lo, 32 + i);

			KTEST_ASSERT(t, skb);
			KTEST_EXPECT_EQ(t, dev_queue_xmit(skb), NET_XMIT_SUCCESS);
			sent++;
		}
	}
	set_cpus_allowed_ptr(current, &saved);
	KTEST_EXPECT(t, tproto_wait(&tp, sent));
	for_each_online_cpu(cpu)
		KTEST_EXPECT_MSG(t, atomic_read(&tp.per_cpu[cpu]) == RX_PER_CPU,
				 "cpu %d received %d of %d", cpu, atomic_read(&tp.per_cpu[cpu]),
				 RX_PER_CPU);
	dev_remove_pack(&tp.pt);
	lo_put_back(lo, was_up);
}

// What the transmit completion point reported of the frames sent while it had a probe.
static struct {
	int calls;
	struct sk_buff *skb;
	int rc;
	struct net_device *dev;
	unsigned int len;
} lo_xmit_seen;

static void lo_xmit_probe(void *, struct sk_buff *skb, int rc, struct net_device *dev,
			  unsigned int len)
{
	lo_xmit_seen.calls++;
	lo_xmit_seen.skb = skb;
	lo_xmit_seen.rc = rc;
	lo_xmit_seen.dev = dev;
	lo_xmit_seen.len = len;
}

// A frame sent on loopback with a probe on the transmit completion point is reported once, with
// the length it was sent with, and still delivered; with the probe gone nothing is reported.
static void lo_xmit_reported_to_a_probe(struct ktest *t)
{
	static struct tproto tp;
	struct net_device *lo = init_net.loopback_dev;
	static const unsigned int payloads[] = { 20, 33 };

	KTEST_ASSERT(t, lo);
	bool was_up = lo_bring_up(t, lo);
	tproto_init(&tp, TDEV_PROTO);
	dev_add_pack(&tp.pt);
	memset(&lo_xmit_seen, 0, sizeof(lo_xmit_seen));
	KTEST_ASSERT(t, register_trace_net_dev_xmit(lo_xmit_probe, nullptr) == 0);
	int sent = 0;
	for (unsigned int payload : payloads) {
		struct sk_buff *skb = tdev_out_frame(lo, payload);

		KTEST_ASSERT(t, skb);
		unsigned int len = skb->len;
		int calls = lo_xmit_seen.calls;

		KTEST_EXPECT_EQ(t, dev_queue_xmit(skb), NET_XMIT_SUCCESS);
		sent++;
		KTEST_EXPECT_MSG(t, lo_xmit_seen.calls == calls + 1, "payload %u: %d reports",
				 payload, lo_xmit_seen.calls - calls);
		KTEST_EXPECT(t, lo_xmit_seen.skb == skb && lo_xmit_seen.dev == lo);
		KTEST_EXPECT_EQ(t, lo_xmit_seen.rc, NETDEV_TX_OK);
		KTEST_EXPECT_MSG(t, lo_xmit_seen.len == len, "payload %u: length %u, not %u",
				 payload, lo_xmit_seen.len, len);
	}
	KTEST_EXPECT_EQ(t, unregister_trace_net_dev_xmit(lo_xmit_probe, nullptr), 0);
	synchronize_sched();
	int calls = lo_xmit_seen.calls;
	struct sk_buff *skb = tdev_out_frame(lo, 20);
	KTEST_ASSERT(t, skb);
	KTEST_EXPECT_EQ(t, dev_queue_xmit(skb), NET_XMIT_SUCCESS);
	sent++;
	KTEST_EXPECT_EQ(t, lo_xmit_seen.calls, calls);
	KTEST_EXPECT(t, tproto_wait(&tp, sent));
	dev_remove_pack(&tp.pt);
	lo_put_back(lo, was_up);
}

// What a handler saw of each loopback frame: its tag, in arrival order, and the state it ran in.
struct lo_order {
	struct packet_type pt;
	struct net_device *lo;
	u8 tags[32];
	int n;
	int depth, max_depth;	  // handlers running at once
	int outside_softirq;	  // frames handled while no softirq was being served
	int off_softirq_stack;	  // frames handled on another stack than the CPU's softirq stack
	int while_owned;	  // frames handled while `sk` still had its owner
	struct sock *sk;
	bool reply_sent;
};

static int lo_order_rcv(struct sk_buff *skb, struct net_device *, struct packet_type *pt,
			struct net_device *)
{
	struct lo_order *o = container_of(pt, struct lo_order, pt);
	unsigned long sp;

	asm volatile("movl %%esp, %0" : "=r"(sp));
	if (++o->depth > o->max_depth)
		o->max_depth = o->depth;
	if (!in_serving_softirq())
		o->outside_softirq++;
	if ((sp & ~(THREAD_SIZE - 1)) != (unsigned long)__this_cpu_read(softirq_stack))
		o->off_softirq_stack++;
	if (o->sk && sock_owned_by_user(o->sk))
		o->while_owned++;
	u8 tag = skb->data[0];
	if (o->n < (int)sizeof(o->tags))
		o->tags[o->n++] = tag;
	kfree_skb(skb);
	// Some frames answer from inside their delivery, as a protocol's reply does: 3 once; 5
	// after a driver's frame (7) came in meanwhile; 10 to 29 each with the next tag, a chain.
	int reply_tag = 0;

	if (tag == 3 && !o->reply_sent) {
		o->reply_sent = true;
		reply_tag = 4;
	} else if (tag == 5) {
		struct sk_buff *driver = tdev_frame(o->lo, 16, 7);

		if (driver)
			netif_rx(driver);
		reply_tag = 6;
	} else if (tag >= 10 && tag < 30) {
		reply_tag = tag + 1;
	}
	if (reply_tag) {
		struct sk_buff *reply = tdev_out_frame(o->lo, 16, 0, reply_tag);

		if (reply)
			dev_queue_xmit(reply);
	}
	o->depth--;
	return NET_RX_SUCCESS;
}

// A loopback frame sent from a task with nothing but the transmit's own bottom-half section is
// delivered before the send returns; one sent while the backlog holds a frame waits behind it,
// and a reply sent from inside a delivery waits for the delivery to end: received as it ends
// when nothing else is scheduled, behind what the backlog took first otherwise, and a long
// chain of replies goes on through the backlog in its order. Either way the handler runs as the
// softirq would run it (serving, on the softirq stack, never nested), and every accepted frame
// is counted once each way.
static void lo_delivers_in_place_in_order(struct ktest *t)
{
	static struct lo_order o;
	struct net_device *lo = init_net.loopback_dev;
	struct rtnl_link_stats64 before, after;

	KTEST_ASSERT(t, lo);
	bool was_up = lo_bring_up(t, lo);
	memset(&o, 0, sizeof(o));
	o.lo = lo;
	o.pt.type = htons(TDEV_PROTO);
	o.pt.func = lo_order_rcv;
	dev_add_pack(&o.pt);
	dev_get_stats(lo, &before);

	// Frame 1 waits in the backlog (a driver's hand-off); frame 2 goes out through loopback
	// while the same bottom-half section is open, which is the transmit's own depth.
	struct sk_buff *first = tdev_frame(lo, 16, 1);
	struct sk_buff *second = tdev_out_frame(lo, 16, 0, 2);

	KTEST_ASSERT(t, first && second);
	local_bh_disable();
	KTEST_EXPECT_EQ(t, netif_rx(first), NET_RX_SUCCESS);
	KTEST_EXPECT_EQ(t, lo->netdev_ops->ndo_start_xmit(second, lo), NETDEV_TX_OK);
	KTEST_EXPECT_EQ(t, o.n, 0);
	local_bh_enable();
	KTEST_EXPECT_EQ(t, o.n, 2);

	// Frame `n` sent from inside a bottom-half section: `inside` frames handled before the
	// section ends (below `after` where -1), `after` once it has; false, for the case to stop,
	// where the frame could not be made.
	const auto send_in_section = [&](int n, int inside, int after) {
		struct sk_buff *skb = tdev_out_frame(lo, 16, 0, n);

		KTEST_EXPECT(t, skb);
		if (!skb)
			return false;
		local_bh_disable();
		KTEST_EXPECT_EQ(t, lo->netdev_ops->ndo_start_xmit(skb, lo), NETDEV_TX_OK);
		if (inside >= 0)
			KTEST_EXPECT_EQ(t, o.n, inside);
		else
			KTEST_EXPECT_LT(t, o.n, after);
		local_bh_enable();
		KTEST_EXPECT_EQ(t, o.n, after);
		return true;
	};

	// Frame 3 through the idle backlog: handled before the send returns, and its reply once
	// that delivery has ended, before the send returns too.
	if (!send_in_section(3, 4, 4))
		return;

	// Frame 5's delivery lets a driver's frame 7 into the backlog before it replies: the reply
	// 6 waits behind 7, for the softirq at the section's end.
	if (!send_in_section(5, 5, 7))
		return;

	// Frame 10 starts a chain of twenty replies, longer than one delivery receives itself.
	if (!send_in_section(10, -1, 28))
		return;
	static const u8 order[] = { 1,	2,  3,	4,  5,	7,  6,	10, 11, 12, 13, 14, 15, 16,
				    17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30 };
	static_assert(sizeof(order) == 28);
	KTEST_EXPECT_EQ(t, memcmp(o.tags, order, sizeof(order)), 0);
	KTEST_EXPECT_EQ(t, o.max_depth, 1);
	KTEST_EXPECT_EQ(t, o.outside_softirq, 0);
	KTEST_EXPECT_EQ(t, o.off_softirq_stack, 0);
	dev_get_stats(lo, &after);
	KTEST_EXPECT_EQ(t, after.tx_packets - before.tx_packets, 26ULL);
	KTEST_EXPECT_EQ(t, after.rx_packets - before.rx_packets, 26ULL);
	dev_remove_pack(&o.pt);
	lo_put_back(lo, was_up);
}

static struct net_device *lo_backlog_dev;

// A segment of the owner's backlog answers over loopback with the next tag, as a protocol's
// reply does.
static int lo_backlog_answer(struct sock *, struct sk_buff *skb)
{
	u8 tag = skb->data[0];

	kfree_skb(skb);
	struct sk_buff *reply = tdev_out_frame(lo_backlog_dev, 16, 0, (u8)(tag + 1));

	if (reply)
		dev_queue_xmit(reply);
	return 0;
}

// The replies a socket's owner sends while it works through its backlog in release_sock are
// received as the softirq at the end of its bottom-half section would receive them from the
// queue: once the socket has no owner, before release_sock returns, in their order, serving
// and on the softirq stack, each counted once.
static void lo_replies_from_backlog_drain(struct ktest *t)
{
	static struct lo_order o;
	struct net_device *lo = init_net.loopback_dev;
	struct rtnl_link_stats64 before, after;
	struct socket *sock = NULL;

	KTEST_ASSERT(t, lo);
	KTEST_ASSERT(t, sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock) == 0);
	bool was_up = lo_bring_up(t, lo);
	struct sock *sk = sock->sk;

	memset(&o, 0, sizeof(o));
	o.lo = lo;
	o.sk = sk;
	o.pt.type = htons(TDEV_PROTO);
	o.pt.func = lo_order_rcv;
	dev_add_pack(&o.pt);
	lo_backlog_dev = lo;
	sk->sk_backlog_rcv = lo_backlog_answer;
	dev_get_stats(lo, &before);

	lock_sock(sk);
	static const u8 queued[] = { 40, 50, 60 };
	for (u8 tag : queued) {
		struct sk_buff *skb = tdev_frame(lo, 16, tag);

		KTEST_ASSERT(t, skb);
		local_bh_disable();
		bh_lock_sock(sk);
		KTEST_EXPECT_EQ(t, sk_add_backlog(sk, skb, sk->sk_rcvbuf + sk->sk_sndbuf), 0);
		bh_unlock_sock(sk);
		local_bh_enable();
	}
	KTEST_EXPECT_EQ(t, o.n, 0);
	release_sock(sk);

	static const u8 order[] = { 41, 51, 61 };
	KTEST_EXPECT_EQ(t, o.n, 3);
	KTEST_EXPECT_EQ(t, memcmp(o.tags, order, sizeof(order)), 0);
	KTEST_EXPECT_EQ(t, o.while_owned, 0);
	KTEST_EXPECT_EQ(t, o.max_depth, 1);
	KTEST_EXPECT_EQ(t, o.outside_softirq, 0);
	KTEST_EXPECT_EQ(t, o.off_softirq_stack, 0);
	KTEST_EXPECT(t, !sock_owned_by_user(sk) && !sk->sk_backlog.tail && !sk->sk_backlog.len);
	dev_get_stats(lo, &after);
	KTEST_EXPECT_EQ(t, after.tx_packets - before.tx_packets, 3ULL);
	KTEST_EXPECT_EQ(t, after.rx_packets - before.rx_packets, 3ULL);

	dev_remove_pack(&o.pt);
	sock_release(sock);
	lo_put_back(lo, was_up);
}

static atomic_t lo_hook_taken;

static rx_handler_result_t lo_hook_consume(struct sk_buff **pskb)
{
	atomic_inc(&lo_hook_taken);
	kfree_skb(*pskb);
	return RX_HANDLER_CONSUMED;
}

// A frame loopback delivers in place still meets the receive steps that only some frames need:
// a VLAN header is taken off before the type's handler sees the frame, and a receive hook on
// the device gets the frame first and may keep it.
static void lo_in_place_untags_and_runs_the_hook(struct ktest *t)
{
	static struct tproto handler;
	struct net_device *lo = init_net.loopback_dev;

	KTEST_ASSERT(t, lo);
	bool was_up = lo_bring_up(t, lo);
	tproto_init(&handler, TDEV_PROTO);
	dev_add_pack(&handler.pt);
	atomic_set(&lo_hook_taken, 0);

	struct {
		bool vlan, hook;
		int handled, taken, len;
	} cases[] = {
		{ false, false, 1, 0, 40 },
		{ true, false, 1, 0, 36 }, // the 4-byte tag is gone
		{ false, true, 0, 1, 0 },
		{ true, true, 0, 1, 0 },
	};
	for (auto &c : cases) {
		int handled = atomic_read(&handler.count), taken = atomic_read(&lo_hook_taken);
		struct sk_buff *skb = tdev_out_frame(lo, 40);

		KTEST_ASSERT(t, skb);
		if (c.vlan) {
			struct ethhdr *eth = (struct ethhdr *)skb->data;
			__be16 *tag = (__be16 *)(skb->data + ETH_HLEN);

			eth->h_proto = htons(ETH_P_8021Q);
			tag[0] = htons(5);
			tag[1] = htons(TDEV_PROTO);
		}
		if (c.hook) {
			rtnl_lock();
			KTEST_EXPECT_EQ(t, netdev_rx_handler_register(lo, lo_hook_consume, NULL), 0);
			rtnl_unlock();
		}
		local_bh_disable();
		KTEST_EXPECT_EQ(t, lo->netdev_ops->ndo_start_xmit(skb, lo), NETDEV_TX_OK);
		local_bh_enable();
		if (c.hook) {
			rtnl_lock();
			netdev_rx_handler_unregister(lo);
			rtnl_unlock();
		}
		KTEST_EXPECT_MSG(t, atomic_read(&handler.count) - handled == c.handled,
				 "vlan %d hook %d: handled %d", c.vlan, c.hook,
				 atomic_read(&handler.count) - handled);
		KTEST_EXPECT_EQ(t, atomic_read(&lo_hook_taken) - taken, c.taken);
		if (c.handled)
			KTEST_EXPECT_EQ(t, handler.last_len, c.len);
	}
	dev_remove_pack(&handler.pt);
	lo_put_back(lo, was_up);
}

// ---- the route of a looped-back IPv4 packet ----

// What the protocol saw of each packet's route: whether it was still borrowed, and the entry's
// count then; and whether the packet came in framed as a frame of loopback's own (its device,
// its mac header and length at the link header before the network header, the link header's
// type, for this host).
struct lo_route_seen {
	struct dst_entry *dst;
	int n;
	u8 tags[20];
	bool borrowed[20];
	int refs[20];
	bool framed[20];
	int replies; // packet n (the first is 1) answers with n + 1 from inside its delivery, up to this
};
static struct lo_route_seen lo_route;

#define LO_ROUTE_PROTO 253

static struct sk_buff *lo_route_packet(struct dst_entry *dst, u8 tag)
{
	struct sk_buff *skb = alloc_skb(LL_MAX_HEADER + sizeof(struct iphdr) + 8, GFP_ATOMIC);

	if (!skb)
		return NULL;
	skb_reserve(skb, LL_MAX_HEADER + sizeof(struct iphdr));
	memset(skb_put(skb, 8), tag, 8);
	skb_push(skb, sizeof(struct iphdr));
	skb_reset_network_header(skb);
	struct iphdr *iph = ip_hdr(skb);

	memset(iph, 0, sizeof(*iph));
	iph->version = 4;
	iph->ihl = 5;
	iph->ttl = 64;
	iph->protocol = LO_ROUTE_PROTO;
	iph->saddr = htonl(INADDR_LOOPBACK);
	iph->daddr = htonl(INADDR_LOOPBACK);
	// Borrowed, as a connection's segment borrows its socket's route: this test holds it.
	skb_dst_set_noref(skb, dst);
	return skb;
}

static int lo_route_rcv(struct sk_buff *skb)
{
	struct lo_route_seen *s = &lo_route;
	u8 tag = skb_transport_header(skb)[0];

	if (s->n < (int)sizeof(s->tags)) {
		s->tags[s->n] = tag;
		s->borrowed[s->n] = skb_dst_is_noref(skb);
		s->refs[s->n] = skb_dst(skb) ? atomic_read(&skb_dst(skb)->__refcnt) : -1;
		s->framed[s->n] = skb->dev == init_net.loopback_dev && skb_mac_header_was_set(skb) &&
				  skb_network_header(skb) - skb_mac_header(skb) == ETH_HLEN &&
				  skb->mac_len == ETH_HLEN && skb->pkt_type == PACKET_HOST &&
				  skb->protocol == htons(ETH_P_IP) &&
				  eth_hdr(skb)->h_proto == htons(ETH_P_IP);
		s->n++;
	}
	consume_skb(skb);
	if (tag >= 1 && tag <= s->replies) {
		struct sk_buff *reply = lo_route_packet(s->dst, (u8)(tag + 1));

		if (reply)
			ip_local_out(reply);
	}
	return 0;
}

static const struct net_protocol lo_route_proto = {
	.early_demux = nullptr,
	.handler = lo_route_rcv,
	.err_handler = nullptr,
	.no_policy = 1,
	.netns_ok = 1,
	.icmp_strict_tag_validation = 0,
};

// An IPv4 packet that borrows its route (a connection's segment) keeps it borrowed over loopback
// only while it is received inside the section it was sent in: delivered in place, or a reply
// held for the end of the delivery that sent it. One that goes to the backlog (sent inside a
// bottom-half section, with receive steering on or a backlog limit below two packets, or a
// reply of a chain longer than one delivery receives) and a packet that a tap copies hold a
// counted reference by then, and every reference goes back once the packet is consumed. On
// every one of those paths the packet comes in framed as loopback's own frame.
#define LO_ROUTE_PROC "/kt-lo-route-proc"

static void lo_borrowed_route_counted_when_kept(struct ktest *t)
{
	struct net_device *lo = init_net.loopback_dev;
	static struct tproto tap;

	KTEST_ASSERT(t, lo);
	bool was_up = lo_bring_up(t, lo);
	struct flowi4 fl4;

	memset(&fl4, 0, sizeof(fl4));
	fl4.daddr = htonl(INADDR_LOOPBACK);
	fl4.flowi4_proto = LO_ROUTE_PROTO;
	struct rtable *rt = ip_route_output_key(&init_net, &fl4);
	KTEST_ASSERT(t, !IS_ERR(rt));
	KTEST_ASSERT(t, inet_add_protocol(&lo_route_proto, LO_ROUTE_PROTO) == 0);
	// The first packet to the next hop has the neighbour build its header cache; the cases take
	// the path of every later packet.
	struct sk_buff *first = lo_route_packet(&rt->dst, 0);
	KTEST_ASSERT(t, first);
	rcu_read_lock();
	ip_local_out(first);
	rcu_read_unlock();

	// A setting written for one case, and what puts it back.
	struct setting {
		const char *file, *value, *restore;
	};
	static const struct {
		const char *name;
		bool bh_section, tap;
		int replies;	    // as in lo_route_seen
		int in_place;	    // packets seen before the send returns
		int seen;	    // in all
		// The first this many still borrow their route; the rest hold one reference beyond
		// the test's own while the protocol has them.
		int borrowing;
		struct setting set;
		// A second IPv4 handler, on every device or on loopback's alone, takes each frame
		// as the protocol does.
		bool ip_handler, on_lo;
	} cases[] = {
		{ "in place", false, false, 0, 1, 1, 1 },
		{ "from a bottom-half section", true, false, 0, 0, 1, 0 },
		{ "with a tap", false, true, 0, 1, 1, 0 },
		{ "with a reply", false, false, 1, 2, 2, 2 },
		// Sixteen replies are received at the end of the delivery; the seventeenth's reply
		// goes on through the backlog.
		{ "with seventeen replies", false, false, 17, 18, 18, 17 },
		// The backlog's path, run by the softirq as the send's section ends.
		{ "with a backlog limit of 1", false, false, 0, 1, 1, 0,
		  { "netdev_max_backlog", "1", "1000" } },
		{ "with a limit of 2 again", false, false, 0, 1, 1, 1,
		  { "netdev_max_backlog", "2", "1000" } },
		{ "with receive steering", false, false, 0, 1, 1, 0,
		  { "rps_sock_flow_entries", "128", "0" } },
		{ "with an IPv4 handler", false, false, 1, 2, 2, 2, {}, true, false },
		{ "with an IPv4 handler on loopback", false, false, 1, 2, 2, 2, {}, true, true },
	};
	bool have_proc = netkit_proc_mounted(t, LO_ROUTE_PROC);
	char path[96];

	for (const auto &c : cases) {
		struct lo_route_seen *s = &lo_route;

		if (c.set.file) {
			if (!have_proc)
				continue;
			snprintf(path, sizeof(path), LO_ROUTE_PROC "/sys/net/core/%s", c.set.file);
			KTEST_EXPECT_EQ(t, ktest_write_file(path, c.set.value, strlen(c.set.value)),
					(long)strlen(c.set.value));
		}

		memset(s, 0, sizeof(*s));
		s->dst = &rt->dst;
		s->replies = c.replies;
		if (c.tap) {
			tproto_init(&tap, ETH_P_ALL);
			dev_add_pack(&tap.pt);
		}
		if (c.ip_handler) {
			tproto_init(&tap, ETH_P_IP, c.on_lo ? lo : NULL);
			dev_add_pack(&tap.pt);
		}
		int base = atomic_read(&rt->dst.__refcnt);
		struct sk_buff *skb = lo_route_packet(&rt->dst, 1);

		KTEST_ASSERT(t, skb);
		if (c.bh_section)
			local_bh_disable();
		rcu_read_lock();
		KTEST_EXPECT_EQ(t, ip_local_out(skb), 0);
		rcu_read_unlock();
		KTEST_EXPECT_MSG(t, s->n == c.in_place, "%s: %d seen in place", c.name, s->n);
		if (c.bh_section)
			local_bh_enable();
		if (c.tap || c.ip_handler)
			dev_remove_pack(&tap.pt);
		KTEST_EXPECT_MSG(t, s->n == c.seen, "%s: %d seen", c.name, s->n);
		for (int i = 0; i < c.seen && i < s->n; i++) {
			bool borrowing = i < c.borrowing;

			KTEST_EXPECT_MSG(t, s->tags[i] == i + 1, "%s: tag %u", c.name, s->tags[i]);
			KTEST_EXPECT_MSG(t, s->borrowed[i] == borrowing, "%s %d: borrowed %d", c.name,
					 i, s->borrowed[i]);
			KTEST_EXPECT_MSG(t, s->refs[i] - base == (borrowing ? 0 : 1),
					 "%s %d: %d references", c.name, i, s->refs[i] - base);
			KTEST_EXPECT_MSG(t, s->framed[i], "%s %d: not framed", c.name, i);
		}
		if (c.tap)
			KTEST_EXPECT_EQ(t, atomic_read(&tap.count), 2); // the copy sent, the frame received
		if (c.ip_handler)
			KTEST_EXPECT_MSG(t, atomic_read(&tap.count) == c.seen, "%s: handler had %d",
					 c.name, atomic_read(&tap.count));
		KTEST_EXPECT_MSG(t, atomic_read(&rt->dst.__refcnt) == base, "%s: %d left", c.name,
				 atomic_read(&rt->dst.__refcnt) - base);
		if (c.set.file)
			KTEST_EXPECT_EQ(t, ktest_write_file(path, c.set.restore, strlen(c.set.restore)),
					(long)strlen(c.set.restore));
	}
	inet_del_protocol(&lo_route_proto, LO_ROUTE_PROTO);
	synchronize_net();
	ip_rt_put(rt);
	lo_put_back(lo, was_up);
}

// What a handler saw of the sending task's reserve mark.
struct lo_mark_seen {
	struct packet_type pt;
	struct net_device *lo;
	int frames;
	int marked; // frames handled while the task had the mark
};

// Frame 1 is answered from inside its delivery with frame 2, which the delivery receives as
// it ends.
static int lo_mark_rcv(struct sk_buff *skb, struct net_device *, struct packet_type *pt,
		       struct net_device *)
{
	struct lo_mark_seen *m = container_of(pt, struct lo_mark_seen, pt);
	u8 tag = skb->data[0];

	m->frames++;
	if (current->flags & PF_MEMALLOC)
		m->marked++;
	kfree_skb(skb);
	if (tag == 1) {
		struct sk_buff *reply = tdev_out_frame(m->lo, 16, 0, 2);

		if (reply)
			dev_queue_xmit(reply);
	}
	return NET_RX_SUCCESS;
}

// A frame loopback delivers in place, and the reply received as its delivery ends, are handled
// without the sending task's reserve mark, as the softirq would handle them; so are a frame
// held by a socket owner's backlog drain and the reply received with it at the drain's end.
// The task has its mark back, or still none, once the send (or the drain's end) returns.
static void lo_in_place_leaves_the_task_mark(struct ktest *t)
{
	static struct lo_mark_seen m;
	struct net_device *lo = init_net.loopback_dev;

	KTEST_ASSERT(t, lo);
	bool was_up = lo_bring_up(t, lo);
	memset(&m, 0, sizeof(m));
	m.lo = lo;
	m.pt.type = htons(TDEV_PROTO);
	m.pt.func = lo_mark_rcv;
	dev_add_pack(&m.pt);

	unsigned int saved = current->flags & PF_MEMALLOC;

	static const struct {
		bool mark;
		bool held; // sent inside a drain's hold, as a backlog's replies are
	} cases[] = {
		{ false, false }, { true, false }, { false, false },
		{ false, true },  { true, true },  { false, true },
	};

	for (const auto &c : cases) {
		struct sk_buff *skb = tdev_out_frame(lo, 16, 0, 1);

		KTEST_ASSERT(t, skb);
		int frames = m.frames;

		if (c.mark)
			current->flags |= PF_MEMALLOC;
		else
			current->flags &= ~PF_MEMALLOC;
		if (c.held) {
			local_bh_disable();
			bool held = netif_rx_served_hold();

			KTEST_EXPECT(t, held);
			KTEST_EXPECT_EQ(t, dev_queue_xmit(skb), NET_XMIT_SUCCESS);
			// Nothing is received before the hold ends.
			KTEST_EXPECT_EQ(t, m.frames - frames, 0);
			if (held)
				netif_rx_served_flush();
			local_bh_enable();
		} else {
			KTEST_EXPECT_EQ(t, dev_queue_xmit(skb), NET_XMIT_SUCCESS);
		}
		bool marked = current->flags & PF_MEMALLOC;

		current->flags = (current->flags & ~PF_MEMALLOC) | saved;
		KTEST_EXPECT_MSG(t, marked == c.mark, "a task %s the mark leaves with%s%s",
				 c.mark ? "with" : "without", marked ? " it" : "out it",
				 c.held ? " after a held frame's drain" : "");
		KTEST_EXPECT_EQ(t, m.frames - frames, 2);
	}
	KTEST_EXPECT_EQ(t, m.marked, 0);
	dev_remove_pack(&m.pt);
	synchronize_net();
	lo_put_back(lo, was_up);
}

// The in-place delivery's test of the count, for every word a transmit can run with (bottom
// halves off at least once): it answers as the count's compare with one disable would, the
// need-reschedule bit either way.
static void lo_in_place_count_test(struct ktest *t)
{
	static const unsigned int words[] = {
		SOFTIRQ_DISABLE_OFFSET,
		2 * SOFTIRQ_DISABLE_OFFSET,
		SOFTIRQ_DISABLE_OFFSET + SOFTIRQ_OFFSET,
		SOFTIRQ_DISABLE_OFFSET + PREEMPT_OFFSET,
		SOFTIRQ_DISABLE_OFFSET + HARDIRQ_OFFSET,
		SOFTIRQ_DISABLE_OFFSET + NMI_OFFSET + HARDIRQ_OFFSET,
		SOFTIRQ_DISABLE_OFFSET + PREEMPT_ACTIVE,
		SOFTIRQ_MASK,
		3 * SOFTIRQ_DISABLE_OFFSET,
	};

	static const unsigned int resched_bits[] = { 0, PREEMPT_NEED_RESCHED };

	for (unsigned int word : words) {
		for (unsigned int resched : resched_bits) {
			unsigned long flags;

			local_irq_save(flags);
			int saved = raw_preempt_word();

			preempt_count_set((int)(word | resched));
			bool once = bh_disabled_once_only();
			bool want = preempt_count() == SOFTIRQ_DISABLE_OFFSET;
			preempt_count_set(saved);
			local_irq_restore(flags);
			KTEST_EXPECT_MSG(t, once == want, "word %#x%s: %d", word,
					 resched ? " with the bit" : "", once);
		}
	}
}

// A frame loopback delivers in place is stamped on its way in exactly while some socket wants
// stamps, and the switch in front of the count follows it: on before a rise from 0 returns, off
// once the worker has run after the fall to 0, for rises and falls in a softirq section too (a
// fall there waits for the next rise, which it cancels). The count may be held by others: then
// only what this test adds is checked, and the switch stays on.
static void lo_stamps_follow_the_count(struct ktest *t)
{
	enum op { ENABLE, DISABLE };
	static const struct {
		const char *what;
		op step;
		bool bh; // in a bottom-half section
		int held; // what this test holds of the count afterwards
	} steps[] = {
		{ "a first socket wants stamps", ENABLE, false, 1 },
		{ "a clone in a softirq", ENABLE, true, 2 },
		{ "one leaves", DISABLE, false, 1 },
		{ "one leaves from a softirq: deferred", DISABLE, true, 1 },
		{ "a rise cancels the deferred fall", ENABLE, false, 1 },
		{ "the last leaves", DISABLE, false, 0 },
		{ "a rise from 0 in a softirq", ENABLE, true, 1 },
		{ "and its fall", DISABLE, false, 0 },
	};
	static struct tproto tp;
	struct net_device *lo = init_net.loopback_dev;

	// A rise and a fall settle whatever falls earlier sockets left deferred.
	net_enable_timestamp();
	net_disable_timestamp();
	flush_scheduled_work();
	int base = atomic_read(&netstamp_needed);

	KTEST_ASSERT(t, lo);
	bool was_up = lo_bring_up(t, lo);
	tproto_init(&tp, TDEV_PROTO);
	dev_add_pack(&tp.pt);
	for (const auto &c : steps) {
		if (c.bh)
			local_bh_disable();
		if (c.step == ENABLE)
			net_enable_timestamp();
		else
			net_disable_timestamp();
		if (c.bh)
			local_bh_enable();
		flush_scheduled_work();
		int want = base + c.held;

		KTEST_EXPECT_MSG(t, atomic_read(&netstamp_needed) == want, "%s: count %d of %d",
				 c.what, atomic_read(&netstamp_needed), want);
		KTEST_EXPECT_MSG(t, static_key_enabled(&netstamp_needed_key) == (want > 0),
				 "%s: switch %d", c.what, static_key_enabled(&netstamp_needed_key));
		int seen = atomic_read(&tp.count), stamped = tp.stamped;

		KTEST_EXPECT_EQ(t, dev_queue_xmit(tdev_out_frame(lo, 40)), NET_XMIT_SUCCESS);
		KTEST_EXPECT(t, tproto_wait(&tp, seen + 1));
		KTEST_EXPECT_MSG(t, tp.stamped - stamped == (want > 0 ? 1 : 0), "%s: %d stamped",
				 c.what, tp.stamped - stamped);
	}
	dev_remove_pack(&tp.pt);
	lo_put_back(lo, was_up);
}

// The handler of the verdict case: the packet's verdict word as the handler is given it.
static struct {
	struct packet_type pt;
	int count;
	u16 verd;
} rx_verd_seen;

static int rx_verd_rcv(struct sk_buff *skb, struct net_device *, struct packet_type *,
		       struct net_device *)
{
	rx_verd_seen.count++;
	rx_verd_seen.verd = skb->tc_verd;
	kfree_skb(skb);
	return NET_RX_SUCCESS;
}

// With no tap and no ingress classifier, a received packet reaches its handler with its
// traffic-control verdict cleared, save for a skip mark: that mark alone is dropped and the
// rest of the word kept. The same by a driver's receive and by loopback's delivery in place.
static void rx_verdict_word_cleared(struct ktest *t)
{
	static const struct {
		const char *what;
		u16 verd;
		u16 want;
	} cases[] = {
		{ "clear", 0, 0 },
		{ "egress mark", TC_OK2MUNGE | 2u << 12, 0 },
		{ "munged, reclassified", TC_MUNGED | SET_TC_VERD(0, 3), 0 },
		{ "skip mark", TC_NCLS, 0 },
		{ "skip mark, egress mark", TC_NCLS | TC_OK2MUNGE | 2u << 12, TC_OK2MUNGE | 2u << 12 },
	};
	struct net_device *dev = tdev_create(0);
	struct net_device *lo = init_net.loopback_dev;

	KTEST_ASSERT(t, dev && lo);
	KTEST_ASSERT(t, tdev_up(dev) == 0);
	bool was_up = lo_bring_up(t, lo);
	memset(&rx_verd_seen, 0, sizeof(rx_verd_seen));
	rx_verd_seen.pt.type = htons(TDEV_PROTO);
	rx_verd_seen.pt.func = rx_verd_rcv;
	dev_add_pack(&rx_verd_seen.pt);
	for (const auto &c : cases) {
		for (int via_lo = 0; via_lo < 2; via_lo++) {
			struct sk_buff *skb = via_lo ? tdev_out_frame(lo, 40) : tdev_frame(dev, 40);

			KTEST_ASSERT(t, skb);
			skb->tc_verd = c.verd;
			rx_verd_seen.count = 0;
			rx_verd_seen.verd = 0xffff;
			if (via_lo) {
				KTEST_EXPECT_EQ(t, dev_queue_xmit(skb), NET_XMIT_SUCCESS);
			} else {
				local_bh_disable();
				rcu_read_lock();
				__netif_receive_skb(skb);
				rcu_read_unlock();
				local_bh_enable();
			}
			KTEST_EXPECT_MSG(t, rx_verd_seen.count == 1 && rx_verd_seen.verd == c.want,
					 "%s%s: %d packets, word %#x, not %#x", c.what,
					 via_lo ? " (loopback)" : "", rx_verd_seen.count,
					 rx_verd_seen.verd, c.want);
		}
	}
	dev_remove_pack(&rx_verd_seen.pt);
	lo_put_back(lo, was_up);
	tdev_destroy(dev);
}

KTEST_SUITE(rx_path,
	KTEST_CASE(rx_reaches_handler_on_every_cpu),
	KTEST_CASE(delivery_by_type_taps_and_hook),
	KTEST_CASE(reserve_frames_follow_the_switch),
	KTEST_CASE(backlog_limit_and_down_device),
	KTEST_CASE(lo_frames_come_back),
	KTEST_CASE(handlers_left_after_removals),
	KTEST_CASE(lo_xmit_reported_to_a_probe),
	KTEST_CASE(lo_delivers_in_place_in_order),
	KTEST_CASE(lo_replies_from_backlog_drain),
	KTEST_CASE(lo_in_place_untags_and_runs_the_hook),
	KTEST_CASE(lo_borrowed_route_counted_when_kept),
	KTEST_CASE(lo_stamps_follow_the_count),
	KTEST_CASE(lo_in_place_count_test),
	KTEST_CASE(lo_in_place_leaves_the_task_mark),
	KTEST_CASE(rx_verdict_word_cleared),
	KTEST_CASE(forward_to_a_peer),
	KTEST_CASE(steering_by_map_and_flow_table));

// ---- polling contexts -----------------------------------------------------------------------

struct tnapi {
	struct napi_struct napi;
	int pending;    // work the "hardware" still holds
	int polls;      // calls of the poll function
	int never_done; // use the whole budget every time, without completing
};

static int tnapi_poll(struct napi_struct *napi, int budget)
{
	struct tnapi *tn = container_of(napi, struct tnapi, napi);
	int work = tn->pending < budget ? tn->pending : budget;

	tn->polls++;
	tn->pending -= work;
	if (work < budget)
		napi_complete_done(napi, work);
	return work;
}

// Schedules the context and lets the softirq run it to the end.
static void tnapi_run(struct tnapi *tn)
{
	local_bh_disable();
	napi_schedule(&tn->napi);
	local_bh_enable();
	for (int i = 0; i < 1000 && test_bit(NAPI_STATE_SCHED, &tn->napi.state); i++)
		msleep(1);
}

static void napi_poll_weight_and_completion(struct ktest *t)
{
	static struct tnapi tn;
	struct net_device *dev = tdev_create(0);
	cpumask_t saved;

	KTEST_ASSERT(t, dev);
	KTEST_ASSERT(t, ktest_pin_to_cpu0(&saved));
	memset(&tn, 0, sizeof(tn));
	netif_napi_add(dev, &tn.napi, tnapi_poll, 4);
	// Added disabled: nobody can schedule it yet.
	KTEST_EXPECT(t, !napi_schedule_prep(&tn.napi));
	napi_enable(&tn.napi);

	// Ten items at weight 4: two full polls kept scheduled, the third completes.
	tn.pending = 10;
	tnapi_run(&tn);
	KTEST_EXPECT_EQ(t, tn.polls, 3);
	KTEST_EXPECT_EQ(t, tn.pending, 0);
	KTEST_EXPECT(t, !test_bit(NAPI_STATE_SCHED, &tn.napi.state));
	KTEST_EXPECT(t, list_empty(&tn.napi.poll_list));

	// Five contexts that each use their whole weight exhaust the budget of 300 in one run:
	// it is squeezed once, and the next run finishes them.
	static struct tnapi five[5];
	struct softnet_data *sd = &per_cpu(softnet_data, 0);
	unsigned int squeezed = sd->time_squeeze;
	memset(five, 0, sizeof(five));
	local_bh_disable();
	for (auto &f : five) {
		netif_napi_add(dev, &f.napi, tnapi_poll, 64);
		napi_enable(&f.napi);
		f.pending = 64 + 10;
		napi_schedule(&f.napi);
	}
	local_bh_enable();
	for (auto &f : five) {
		for (int i = 0; i < 1000 && test_bit(NAPI_STATE_SCHED, &f.napi.state); i++)
			msleep(1);
		KTEST_EXPECT_EQ(t, f.pending, 0);
		KTEST_EXPECT_EQ(t, f.polls, 2);
	}
	KTEST_EXPECT_EQ(t, sd->time_squeeze - squeezed, 1u);
	for (auto &f : five)
		netif_napi_del(&f.napi);

	// Disabling takes the scheduled bit and keeps it.
	napi_disable(&tn.napi);
	KTEST_EXPECT(t, test_bit(NAPI_STATE_SCHED, &tn.napi.state));
	KTEST_EXPECT(t, !napi_schedule_prep(&tn.napi));
	netif_napi_del(&tn.napi);
	ktest_unpin(&saved);
	tdev_destroy(dev);
}

static void napi_weight_above_default_is_kept(struct ktest *t)
{
	static struct napi_struct napi;
	struct net_device *dev = tdev_create(0);
	struct ktest_log log;

	KTEST_ASSERT(t, dev);
	ktest_log_start(&log);
	netif_napi_add(dev, &napi, [](struct napi_struct *, int) { return 0; }, 65);
	KTEST_EXPECT_EQ(t, napi.weight, 65);
	char want[96];
	snprintf(want, sizeof(want), "netif_napi_add() called with weight 65 on device %s", dev->name);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, want), 1);
	netif_napi_del(&napi);
	tdev_destroy(dev);
}

KTEST_SUITE(napi_poll,
	KTEST_CASE(napi_poll_weight_and_completion),
	KTEST_CASE(napi_weight_above_default_is_kept));

// ---- generic receive offload ----------------------------------------------------------------

// The test protocol's GRO: a 4-byte header {flow, sequence}; packets of one flow merge.
#define TGRO_HLEN 4

static struct sk_buff **tgro_receive(struct sk_buff **head, struct sk_buff *skb)
{
	const u8 *h = skb->data + skb_gro_offset(skb);
	struct sk_buff *p;

	for (p = *head; p; p = p->next) {
		if (!NAPI_GRO_CB(p)->same_flow)
			continue;
		if (p->data[0] != h[0]) {
			NAPI_GRO_CB(p)->same_flow = 0;
			continue;
		}
		skb_gro_pull(skb, TGRO_HLEN);
		if (skb_gro_receive(&p, skb))
			NAPI_GRO_CB(skb)->flush = 1;
		return NULL;
	}
	skb_gro_pull(skb, TGRO_HLEN);
	return NULL;
}

static int tgro_complete(struct sk_buff *, int) { return 0; }

static struct packet_offload tgro_offload = {
	.type = htons(TDEV_PROTO),
	.callbacks = { .gro_receive = tgro_receive, .gro_complete = tgro_complete },
};

static struct sk_buff *tgro_frame(struct net_device *dev, u8 flow, unsigned int payload)
{
	struct sk_buff *skb = tdev_frame(dev, TGRO_HLEN + payload, flow);

	if (skb)
		skb->data[0] = flow;
	return skb;
}

static void gro_merges_a_flow_and_flushes(struct ktest *t)
{
	static struct tproto tp;
	static struct napi_struct napi;
	struct net_device *dev = tdev_create(0);
	int verdicts[4];

	KTEST_ASSERT(t, dev);
	KTEST_ASSERT(t, tdev_up(dev) == 0);
	tproto_init(&tp, TDEV_PROTO);
	dev_add_pack(&tp.pt);
	dev_add_offload(&tgro_offload);
	netif_napi_add(dev, &napi, [](struct napi_struct *, int) { return 0; }, 64);

	local_bh_disable();
	verdicts[0] = napi_gro_receive(&napi, tgro_frame(dev, 1, 100));
	verdicts[1] = napi_gro_receive(&napi, tgro_frame(dev, 1, 100));
	verdicts[2] = napi_gro_receive(&napi, tgro_frame(dev, 2, 50));
	verdicts[3] = napi_gro_receive(&napi, tgro_frame(dev, 1, 100));
	unsigned int held = napi.gro_count;
	unsigned int merged = napi.gro_list && napi.gro_list->next ?
				      NAPI_GRO_CB(napi.gro_list->next)->count : 0;
	napi_gro_flush(&napi, false);
	local_bh_enable();

	KTEST_EXPECT_EQ(t, verdicts[0], GRO_HELD);
	KTEST_EXPECT_EQ(t, verdicts[1], GRO_MERGED);
	KTEST_EXPECT_EQ(t, verdicts[2], GRO_HELD);
	KTEST_EXPECT_EQ(t, verdicts[3], GRO_MERGED);
	KTEST_EXPECT_EQ(t, held, 2u);
	KTEST_EXPECT_EQ(t, merged, 3u);
	// Flushed oldest first: flow 1 with three payloads behind one header, then flow 2.
	KTEST_EXPECT(t, tproto_wait(&tp, 2));
	KTEST_EXPECT_EQ(t, tp.last_len, TGRO_HLEN + 50);
	KTEST_EXPECT_EQ(t, napi.gro_count, 0u);
	KTEST_EXPECT(t, !napi.gro_list);

	netif_napi_del(&napi);
	dev_remove_offload(&tgro_offload);
	dev_remove_pack(&tp.pt);
	tdev_destroy(dev);
}

static void gro_ninth_flow_completes_the_oldest(struct ktest *t)
{
	static struct tproto tp;
	static struct napi_struct napi;
	struct net_device *dev = tdev_create(0);

	KTEST_ASSERT(t, dev);
	KTEST_ASSERT(t, tdev_up(dev) == 0);
	tproto_init(&tp, TDEV_PROTO);
	dev_add_pack(&tp.pt);
	dev_add_offload(&tgro_offload);
	netif_napi_add(dev, &napi, [](struct napi_struct *, int) { return 0; }, 64);

	local_bh_disable();
	for (int flow = 1; flow <= 8; flow++)
		napi_gro_receive(&napi, tgro_frame(dev, flow, 10 * flow));
	int delivered_at_8 = atomic_read(&tp.count);
	napi_gro_receive(&napi, tgro_frame(dev, 9, 90));
	int delivered_at_9 = atomic_read(&tp.count);
	int last_len = tp.last_len;
	unsigned int held = napi.gro_count;
	napi_gro_flush(&napi, false);
	local_bh_enable();

	KTEST_EXPECT_EQ(t, delivered_at_8, 0);
	KTEST_EXPECT_EQ(t, delivered_at_9, 1);
	KTEST_EXPECT_EQ(t, last_len, TGRO_HLEN + 10);
	KTEST_EXPECT_EQ(t, held, 8u);
	KTEST_EXPECT(t, tproto_wait(&tp, 9));

	netif_napi_del(&napi);
	dev_remove_offload(&tgro_offload);
	dev_remove_pack(&tp.pt);
	tdev_destroy(dev);
}

KTEST_SUITE(gro_merge,
	KTEST_CASE(gro_merges_a_flow_and_flushes),
	KTEST_CASE(gro_ninth_flow_completes_the_oldest));

// ---- transmit path and disciplines ----------------------------------------------------------

static void pfifo_fast_bands_and_limit(struct ktest *t)
{
	struct net_device *dev = tdev_create(3);

	KTEST_ASSERT(t, dev);
	struct Qdisc *q = qdisc_create_dflt(netdev_get_tx_queue(dev, 0), &pfifo_fast_ops, TC_H_ROOT);
	KTEST_ASSERT(t, q);
	KTEST_EXPECT(t, q->flags & TCQ_F_CAN_BYPASS);
	KTEST_EXPECT(t, !q->dequeue(q) && !q->ops->peek(q));

	// Priority 0 and 16 go to band 1, 1 to band 2, 7 to band 0; band 0 is served first.
	static const struct { u32 prio; u8 tag; } in[] = { { 1, 'a' }, { 0, 'b' }, { 7, 'c' } };
	for (const auto &c : in) {
		struct sk_buff *skb = tdev_out_frame(dev, 10, c.prio, c.tag);
		KTEST_ASSERT(t, skb);
		qdisc_skb_cb(skb)->pkt_len = skb->len;
		KTEST_EXPECT_EQ(t, q->enqueue(skb, q), NET_XMIT_SUCCESS);
	}
	// Full at tx_queue_len: dropped and counted.
	struct sk_buff *extra = tdev_out_frame(dev, 10, 16, 'd');
	KTEST_ASSERT(t, extra);
	qdisc_skb_cb(extra)->pkt_len = extra->len;
	KTEST_EXPECT_EQ(t, q->enqueue(extra, q), NET_XMIT_DROP);
	KTEST_EXPECT_EQ(t, q->qstats.drops, 1u);
	KTEST_EXPECT_EQ(t, q->q.qlen, 3u);
	KTEST_EXPECT_EQ(t, q->ops->peek(q)->data[ETH_HLEN], 'c');

	static const u8 order[] = { 'c', 'b', 'a' };
	for (u8 want : order) {
		struct sk_buff *skb = q->dequeue(q);
		KTEST_ASSERT(t, skb);
		KTEST_EXPECT_EQ(t, skb->data[ETH_HLEN], want);
		kfree_skb(skb);
	}
	KTEST_EXPECT(t, !q->dequeue(q));
	KTEST_EXPECT_EQ(t, q->qstats.backlog, 0u);
	KTEST_EXPECT_EQ(t, q->bstats.packets, 3u);

	// 16 counts as priority 0 (band 1), ahead of band 2.
	struct sk_buff *a = tdev_out_frame(dev, 10, 2, 'x'), *b = tdev_out_frame(dev, 10, 16, 'y');
	KTEST_ASSERT(t, a && b);
	qdisc_skb_cb(a)->pkt_len = a->len;
	qdisc_skb_cb(b)->pkt_len = b->len;
	q->enqueue(a, q);
	q->enqueue(b, q);
	KTEST_EXPECT_EQ(t, q->ops->peek(q)->data[ETH_HLEN], 'y');
	qdisc_reset(q);
	KTEST_EXPECT_EQ(t, q->q.qlen, 0u);
	KTEST_EXPECT(t, !q->dequeue(q));
	qdisc_destroy(q);
	tdev_destroy(dev);
}

static void xmit_through_pfifo_fast_and_requeue(struct ktest *t)
{
	struct net_device *dev = tdev_create(100);

	KTEST_ASSERT(t, dev);
	tdev_ipv6_off(dev);
	KTEST_ASSERT(t, tdev_up(dev) == 0);
	struct netdev_queue *txq = netdev_get_tx_queue(dev, 0);
	struct netkit_dev *p = netkit(dev);
	struct Qdisc *q = txq->qdisc;
	KTEST_ASSERT(t, q);
	KTEST_EXPECT_STREQ(t, q->ops->id, "pfifo_fast");
	KTEST_EXPECT(t, dev->qdisc == txq->qdisc_sleeping);

	// Each frame reaches the discipline marked egress, the other bits of its verdict word kept
	// (the first one arrives marked ingress, as a redirected packet would).
	for (u8 tag = 1; tag <= 3; tag++) {
		struct sk_buff *skb = tdev_out_frame(dev, 40, 0, tag);

		KTEST_ASSERT(t, skb);
		skb->tc_verd = TC_OK2MUNGE | (tag == 1 ? 1u << 12 : 0);
		KTEST_EXPECT_EQ(t, dev_queue_xmit(skb), NET_XMIT_SUCCESS);
	}
	KTEST_EXPECT_EQ(t, skb_queue_len(&p->sent), 3u);
	KTEST_EXPECT_EQ(t, q->bstats.packets, 3u);
	struct sk_buff *sent;

	skb_queue_walk(&p->sent, sent)
		KTEST_EXPECT_EQ(t, sent->tc_verd, (u16)(TC_OK2MUNGE | 2u << 12));
	skb_queue_purge(&p->sent);

	// The driver refuses one frame and stops its queue: the frame waits as the requeued
	// packet, the next one behind it in the discipline, and both go in order once woken.
	p->busy = 1;
	p->stop_on_busy = 1;
	local_bh_disable();
	KTEST_EXPECT_EQ(t, dev_queue_xmit(tdev_out_frame(dev, 40, 0, 'A')), NET_XMIT_SUCCESS);
	KTEST_EXPECT_EQ(t, dev_queue_xmit(tdev_out_frame(dev, 40, 0, 'B')), NET_XMIT_SUCCESS);
	KTEST_EXPECT(t, q->gso_skb != NULL);
	KTEST_EXPECT_EQ(t, q->qstats.requeues, 1u);
	KTEST_EXPECT_EQ(t, q->q.qlen, 2u);
	KTEST_EXPECT_EQ(t, skb_queue_len(&p->sent), 0u);
	netif_tx_wake_queue(txq);
	local_bh_enable();
	for (int i = 0; i < 1000 && skb_queue_len(&p->sent) < 2; i++)
		msleep(1);
	KTEST_ASSERT(t, skb_queue_len(&p->sent) == 2);
	KTEST_EXPECT_EQ(t, skb_peek(&p->sent)->data[ETH_HLEN], 'A');
	KTEST_EXPECT_EQ(t, skb_peek_tail(&p->sent)->data[ETH_HLEN], 'B');
	KTEST_EXPECT_EQ(t, q->q.qlen, 0u);
	tdev_destroy(dev);
}

static void xmit_without_queue(struct ktest *t)
{
	struct net_device *dev = tdev_create(0);
	struct ktest_log log;

	KTEST_ASSERT(t, dev);
	tdev_ipv6_off(dev);
	struct netkit_dev *p = netkit(dev);

	// Down: the queue stands on the no-op discipline, which drops.
	KTEST_EXPECT(t, netdev_get_tx_queue(dev, 0)->qdisc == &noop_qdisc);
	KTEST_EXPECT_EQ(t, dev_queue_xmit(tdev_out_frame(dev, 20)), NET_XMIT_CN);
	KTEST_EXPECT_EQ(t, p->tx_calls, 0);
	long dropped;

	KTEST_ASSERT(t, tdev_up(dev) == 0);
	KTEST_EXPECT(t, netdev_get_tx_queue(dev, 0)->qdisc == &noqueue_qdisc);
	KTEST_EXPECT_EQ(t, dev_queue_xmit(tdev_out_frame(dev, 20)), NETDEV_TX_OK);
	KTEST_EXPECT_EQ(t, skb_queue_len(&p->sent), 1u);

	// A queue-less device cannot hold a frame its driver refuses.
	ktest_log_start(&log);
	p->busy = 1;
	dropped = atomic_long_read(&dev->tx_dropped);
	KTEST_EXPECT_EQ(t, dev_queue_xmit(tdev_out_frame(dev, 20)), -ENETDOWN);
	KTEST_EXPECT_EQ(t, atomic_long_read(&dev->tx_dropped), dropped + 1);
	char want[64];
	snprintf(want, sizeof(want), "Virtual device %s asks to queue packet!", dev->name);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, want), 1);

	// A device that sends through itself is stopped after ten nested sends.
	p->tx_calls = 0;
	p->resend = 1;
	dev->features |= NETIF_F_LLTX;
	KTEST_EXPECT_EQ(t, dev_queue_xmit(tdev_out_frame(dev, 20)), NETDEV_TX_OK);
	KTEST_EXPECT_EQ(t, p->resend_rc, -ENETDOWN);
	KTEST_EXPECT_EQ(t, p->tx_calls, 11);
	snprintf(want, sizeof(want), "Dead loop on virtual device %s, fix it urgently!", dev->name);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, want), 1);
	KTEST_EXPECT_EQ(t, this_cpu_read(xmit_recursion), 0);
	p->resend = 0;
	tdev_destroy(dev);
}

// A partial sum on a queue-less device: finished in software unless the device sums that
// protocol itself, and either way the transport header is where the sum starts.
static void xmit_without_queue_finishes_partial_sums(struct ktest *t)
{
	static const struct {
		const char *what;
		netdev_features_t features;
		u16 proto;
		bool summed; // in software, before the driver saw it
	} cases[] = {
		{ "no offload, IPv4", 0, ETH_P_IP, true },
		{ "IPv4 offload, IPv4", NETIF_F_IP_CSUM, ETH_P_IP, false },
		{ "IPv4 offload, IPv6", NETIF_F_IP_CSUM, ETH_P_IPV6, true },
		{ "IPv6 offload, IPv6", NETIF_F_IPV6_CSUM, ETH_P_IPV6, false },
		{ "IPv6 offload, IPv4", NETIF_F_IPV6_CSUM, ETH_P_IP, true },
		{ "any protocol, IPv4", NETIF_F_HW_CSUM, ETH_P_IP, false },
	};
	// A UDP-like layout: the sum starts after a 20-byte network header, its field 6 bytes in.
	const unsigned int start = ETH_HLEN + 20, field = 6;
	struct net_device *dev = tdev_create(0);

	KTEST_ASSERT(t, dev);
	tdev_ipv6_off(dev);
	KTEST_ASSERT(t, tdev_up(dev) == 0);
	struct netkit_dev *p = netkit(dev);
	const netdev_features_t saved = dev->features;

	for (const auto &c : cases) {
		struct sk_buff *skb = tdev_out_frame(dev, 40, 0, 0x5a);

		KTEST_ASSERT(t, skb);
		dev->features = (saved & ~NETIF_F_ALL_CSUM) | c.features;
		skb->protocol = htons(c.proto);
		memset(skb->data + start + field, 0, 2);
		KTEST_ASSERT(t, skb_partial_csum_set(skb, start, field));
		skb_reset_transport_header(skb);

		int rc = dev_queue_xmit(skb);

		KTEST_EXPECT_MSG(t, rc == NETDEV_TX_OK, "%s: transmit gave %d", c.what, rc);
		skb = skb_dequeue(&p->sent);
		KTEST_ASSERT(t, skb);
		KTEST_EXPECT_MSG(t, skb_transport_offset(skb) == (int)start,
				 "%s: transport header at %d", c.what, skb_transport_offset(skb));
		const u8 *sum = skb->data + start;
		unsigned int len = skb->len - start;
		u16 stored;

		memcpy(&stored, sum + field, sizeof(stored));

		if (c.summed) {
			// A finished sum makes its whole range add up to zero.
			KTEST_EXPECT_MSG(t, skb->ip_summed == CHECKSUM_NONE, "%s: still partial", c.what);
			KTEST_EXPECT_MSG(t, csum_fold(csum_partial(sum, len, 0)) == 0,
					 "%s: sum field %04x does not close the range", c.what, stored);
		} else {
			KTEST_EXPECT_MSG(t, skb->ip_summed == CHECKSUM_PARTIAL, "%s: summed", c.what);
			KTEST_EXPECT_MSG(t, stored == 0, "%s: sum field written (%04x)", c.what, stored);
		}
		kfree_skb(skb);
	}
	dev->features = saved;
	tdev_destroy(dev);
}

// A packet with a page fragment (and a partial sum, maybe a segmentation or a fragment list) on
// a queue-less device: left as it is only where the device gathers, sums and segments it
// itself; a feature missing makes it linear, summed in software, or left to the feature walk
// alike.
static void xmit_without_queue_takes_fragments_the_device_handles(struct ktest *t)
{
	constexpr netdev_features_t all = NETIF_F_SG | NETIF_F_HIGHDMA | NETIF_F_HW_CSUM | NETIF_F_TSO;
	static const struct {
		const char *what;
		netdev_features_t features;
		bool gso;	   // a TCPv4 segmentation of two segments
		bool list;	   // a fragment list of one buffer behind the page
		bool linear;	   // made linear before the driver saw it
		bool summed;	   // summed in software before the driver saw it
	} cases[] = {
		{ "all it needs", all, false, false, false, false },
		{ "all it needs, segmented", all, true, false, false, false },
		{ "no gathering", all & ~NETIF_F_SG, false, false, true, false },
		{ "gathering, low memory only", all & ~NETIF_F_HIGHDMA, false, false, false, false },
		{ "no sum", all & ~NETIF_F_HW_CSUM, false, false, false, true },
		{ "IPv6 sums only", (all & ~NETIF_F_HW_CSUM) | NETIF_F_IPV6_CSUM, false, false, false,
		  true },
		{ "a fragment list it cannot take", all, false, true, true, false },
		{ "a fragment list it takes", all | NETIF_F_FRAGLIST, false, true, false, false },
	};
	const unsigned int start = ETH_HLEN + 20, field = 6, frag_len = 64, list_len = 24;
	struct net_device *dev = tdev_create(0);

	KTEST_ASSERT(t, dev);
	tdev_ipv6_off(dev);
	KTEST_ASSERT(t, tdev_up(dev) == 0);
	struct netkit_dev *p = netkit(dev);
	const netdev_features_t saved = dev->features;

	for (const auto &c : cases) {
		struct sk_buff *skb = tdev_out_frame(dev, 40, 0, 0x5a);
		struct page *page = alloc_page(GFP_KERNEL);

		KTEST_ASSERT(t, skb && page);
		memset(page_address(page), 0xa5, frag_len);
		skb_fill_page_desc(skb, 0, page, 0, frag_len);
		skb->len += frag_len;
		skb->data_len += frag_len;
		skb->truesize += PAGE_SIZE;
		if (c.list) {
			struct sk_buff *tail = alloc_skb(list_len, GFP_KERNEL);

			KTEST_ASSERT(t, tail);
			memset(skb_put(tail, list_len), 0x3c, list_len);
			skb_shinfo(skb)->frag_list = tail;
			skb->len += list_len;
			skb->data_len += list_len;
			skb->truesize += tail->truesize;
		}
		dev->features = (saved & ~(all | NETIF_F_ALL_CSUM | NETIF_F_FRAGLIST)) | c.features;
		skb->protocol = htons(ETH_P_IP);
		memset(skb->data + start + field, 0, 2);
		KTEST_ASSERT(t, skb_partial_csum_set(skb, start, field));
		skb_reset_transport_header(skb);
		if (c.gso) {
			skb_shinfo(skb)->gso_size = frag_len / 2;
			skb_shinfo(skb)->gso_segs = 2;
			skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
		}

		int rc = dev_queue_xmit(skb);

		KTEST_EXPECT_MSG(t, rc == NETDEV_TX_OK, "%s: transmit gave %d", c.what, rc);
		skb = skb_dequeue(&p->sent);
		KTEST_ASSERT(t, skb);
		KTEST_EXPECT_MSG(t, skb_queue_len(&p->sent) == 0, "%s: %u more frames", c.what,
				 skb_queue_len(&p->sent));
		KTEST_EXPECT_MSG(t, skb->len == ETH_HLEN + 40 + frag_len + (c.list ? list_len : 0),
				 "%s: length %u", c.what, skb->len);
		KTEST_EXPECT_MSG(t, skb_has_frag_list(skb) == (c.list && !c.linear),
				 "%s: fragment list %s", c.what, skb_has_frag_list(skb) ? "kept" : "gone");
		KTEST_EXPECT_MSG(t, skb_is_nonlinear(skb) == !c.linear, "%s: %u bytes in fragments",
				 c.what, skb->data_len);
		KTEST_EXPECT_MSG(t, (skb->ip_summed == CHECKSUM_NONE) == c.summed,
				 "%s: sum state %d", c.what, skb->ip_summed);
		KTEST_EXPECT_MSG(t, skb_transport_offset(skb) == (int)start,
				 "%s: transport header at %d", c.what, skb_transport_offset(skb));
		KTEST_EXPECT_MSG(t, skb_shinfo(skb)->gso_size == (c.gso ? frag_len / 2 : 0),
				 "%s: segment size %u", c.what, skb_shinfo(skb)->gso_size);
		kfree_skb(skb);
	}
	dev->features = saved;
	tdev_destroy(dev);
}

// A tag the device cannot insert is written into the frame; one it can insert stays outside.
static void vlan_tag_inserted_in_software(struct ktest *t)
{
	struct net_device *dev = tdev_create(0);

	KTEST_ASSERT(t, dev);
	tdev_ipv6_off(dev);
	KTEST_ASSERT(t, tdev_up(dev) == 0);
	dev->features |= NETIF_F_HW_VLAN_CTAG_TX;
	struct netkit_dev *p = netkit(dev);

	static const struct {
		u16 proto;
		bool in_frame;
	} cases[] = { { ETH_P_8021AD, true }, { ETH_P_8021Q, false } };
	for (const auto &c : cases) {
		struct sk_buff *skb = tdev_out_frame(dev, 20, 0, 'v');
		KTEST_ASSERT(t, skb);
		skb->vlan_proto = htons(c.proto);
		skb->vlan_tci = VLAN_TAG_PRESENT | 0x2005;
		KTEST_EXPECT_EQ(t, dev_queue_xmit(skb), NETDEV_TX_OK);
		struct sk_buff *sent = skb_dequeue(&p->sent);
		KTEST_ASSERT(t, sent);
		const u8 *d = sent->data;
		if (c.in_frame) {
			KTEST_EXPECT_EQ(t, sent->len, ETH_HLEN + VLAN_HLEN + 20u);
			KTEST_EXPECT_EQ(t, (d[12] << 8) | d[13], c.proto);
			KTEST_EXPECT_EQ(t, (d[14] << 8) | d[15], 0x2005);
			KTEST_EXPECT_EQ(t, (d[16] << 8) | d[17], TDEV_PROTO);
			KTEST_EXPECT_EQ(t, d[6], 0x02); // the source address moved with the destination
			KTEST_EXPECT(t, !skb_vlan_tag_present(sent));
			KTEST_EXPECT_EQ(t, sent->protocol, htons(c.proto));
		} else {
			KTEST_EXPECT_EQ(t, sent->len, ETH_HLEN + 20u);
			KTEST_EXPECT(t, skb_vlan_tag_present(sent));
		}
		kfree_skb(sent);
	}
	tdev_destroy(dev);
}

// A frame tagged twice (the second tag read from its header when the first is not carried
// beside it) keeps only the features that a double tag allows; segmentation is not one of them.
static void double_tag_limits_features(struct ktest *t)
{
	struct net_device *dev = tdev_create(0);

	KTEST_ASSERT(t, dev);
	dev->features |= NETIF_F_SG | NETIF_F_TSO;
	dev->vlan_features = dev->features;
	static const struct {
		const char *what;
		u16 outer, inner;
		bool tag_beside;
		unsigned int len;
		bool keeps_tso;
	} cases[] = {
		{ "802.1ad in 802.1q", ETH_P_8021Q, ETH_P_8021AD, false, 18, false },
		{ "802.1q in 802.1ad", ETH_P_8021AD, ETH_P_8021Q, false, 18, false },
		{ "IPv4 in 802.1q", ETH_P_8021Q, ETH_P_IP, false, 18, true },
		{ "header too short", ETH_P_8021Q, ETH_P_8021AD, false, 16, true },
		{ "tag beside the frame", ETH_P_8021Q, ETH_P_IP, true, 18, false },
		{ "untagged IPv4", ETH_P_IP, ETH_P_IP, false, 18, true },
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
		KTEST_ASSERT(t, skb);
		u8 *d = (u8 *)skb_put(skb, c.len);
		memset(d, 0, c.len);
		d[12] = (u8)(c.outer >> 8);
		d[13] = (u8)c.outer;
		if (c.len >= 18) {
			d[16] = (u8)(c.inner >> 8);
			d[17] = (u8)c.inner;
		}
		skb->dev = dev;
		skb->protocol = htons(c.outer);
		skb->ip_summed = CHECKSUM_NONE;
		if (c.tag_beside) {
			skb->vlan_proto = htons(ETH_P_8021AD);
			skb->vlan_tci = VLAN_TAG_PRESENT | 7;
		}
		netdev_features_t f = netif_skb_features(skb);
		KTEST_EXPECT_MSG(t, !!(f & NETIF_F_TSO) == c.keeps_tso, "%s", c.what);
		KTEST_EXPECT_MSG(t, f & NETIF_F_SG, "%s: scatter-gather", c.what);
		kfree_skb(skb);
	}
	tdev_destroy(dev);
}

// Shaping rates: the precomputed multiplier turns lengths into transmission times.
static void rate_precompute_table(struct ktest *t)
{
	static const struct {
		u32 rate;
		u64 rate64;
		u16 overhead;
		unsigned int len;
		u64 want_ns;
	} cases[] = {
		{ 125000, 0, 0, 1000, 8000000 },      // 1 Mbit/s
		{ 125000, 1250000000, 0, 1500, 1200 }, // the 64-bit rate (10 Gbit/s) is larger
		{ 1250000, 0, 24, 1000, 819200 },      // overhead counts with the length
		{ 0, 0, 0, 1000, 1000 },               // no rate: mult 1, shift 0
	};
	for (const auto &c : cases) {
		struct tc_ratespec conf = {};
		struct psched_ratecfg r;

		conf.rate = c.rate;
		conf.overhead = c.overhead;
		conf.linklayer = 0x31;
		psched_ratecfg_precompute(&r, &conf, c.rate64);
		u64 got = psched_l2t_ns(&r, c.len);
		u64 diff = got > c.want_ns ? got - c.want_ns : c.want_ns - got;
		KTEST_EXPECT_MSG(t, diff * 1000 <= c.want_ns, "rate %u/%llu: %llu ns, want %llu", c.rate,
				 (unsigned long long)c.rate64, (unsigned long long)got,
				 (unsigned long long)c.want_ns);
		KTEST_EXPECT_EQ(t, r.linklayer, 1);
		KTEST_EXPECT_EQ(t, r.rate_bytes_ps, c.rate64 > c.rate ? c.rate64 : c.rate);
	}
}

KTEST_SUITE(tx_path,
	KTEST_CASE(pfifo_fast_bands_and_limit),
	KTEST_CASE(xmit_through_pfifo_fast_and_requeue),
	KTEST_CASE(xmit_without_queue),
	KTEST_CASE(xmit_without_queue_finishes_partial_sums),
	KTEST_CASE(xmit_without_queue_takes_fragments_the_device_handles),
	KTEST_CASE(vlan_tag_inserted_in_software),
	KTEST_CASE(double_tag_limits_features),
	KTEST_CASE(rate_precompute_table));

// ---- carrier, link watch and the transmit watchdog ------------------------------------------

static void linkwatch_now(void)
{
	rtnl_lock();
	linkwatch_run_queue();
	rtnl_unlock();
}

static void carrier_and_link_watch(struct ktest *t)
{
	struct net_device *dev = tdev_create(10);

	KTEST_ASSERT(t, dev);
	struct netdev_queue *txq = netdev_get_tx_queue(dev, 0);

	// Brought up without carrier: the defaults are attached but stay inactive.
	netif_carrier_off(dev);
	linkwatch_now();
	KTEST_ASSERT(t, tdev_up(dev) == 0);
	KTEST_EXPECT(t, txq->qdisc == &noop_qdisc);
	KTEST_EXPECT(t, txq->qdisc_sleeping != &noop_qdisc);
	KTEST_EXPECT_EQ(t, dev->operstate, IF_OPER_DOWN);

	static const struct {
		bool carrier;
		u8 link_mode;
		u8 operstate;
		bool active;
	} steps[] = {
		{ true, IF_LINK_MODE_DEFAULT, IF_OPER_UP, true },
		{ false, IF_LINK_MODE_DEFAULT, IF_OPER_DOWN, false },
		{ true, IF_LINK_MODE_DORMANT, IF_OPER_DORMANT, true },
		{ false, IF_LINK_MODE_DORMANT, IF_OPER_DOWN, false },
	};
	for (const auto &s : steps) {
		int changes = atomic_read(&dev->carrier_changes);

		dev->link_mode = s.link_mode;
		if (s.carrier)
			netif_carrier_on(dev);
		else
			netif_carrier_off(dev);
		// A second report of the same state changes nothing.
		if (s.carrier)
			netif_carrier_on(dev);
		else
			netif_carrier_off(dev);
		KTEST_EXPECT_EQ(t, atomic_read(&dev->carrier_changes), changes + 1);
		linkwatch_now();
		KTEST_EXPECT(t, !test_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state));
		KTEST_EXPECT_MSG(t, dev->operstate == s.operstate, "carrier %d mode %d: operstate %d",
				 s.carrier, s.link_mode, dev->operstate);
		KTEST_EXPECT_EQ(t, txq->qdisc == txq->qdisc_sleeping, s.active);
	}
	dev->link_mode = IF_LINK_MODE_DEFAULT;
	tdev_destroy(dev);
}

static void watchdog_reports_a_stalled_queue(struct ktest *t)
{
	struct net_device *dev = tdev_create(10);
	struct ktest_log log;

	KTEST_ASSERT(t, dev);
	KTEST_ASSERT(t, tdev_up(dev) == 0);
	// No time-out given: the default of five seconds.
	KTEST_EXPECT_EQ(t, dev->watchdog_timeo, 5 * HZ);
	KTEST_EXPECT(t, timer_pending(&dev->watchdog_timer));

	struct netdev_queue *txq = netdev_get_tx_queue(dev, 0);
	netif_tx_stop_queue(txq);
	txq->trans_start = jiffies - dev->watchdog_timeo - 1;
	ktest_log_start(&log);
	dev_hold(dev); // the reference an expiring timer holds
	KTEST_FAULT_BEGIN(t);
	local_bh_disable();
	dev_watchdog((unsigned long)dev);
	local_bh_enable();
	KTEST_FAULT_END(t);
	char want[96];
	snprintf(want, sizeof(want), "NETDEV WATCHDOG: %s (%s): transmit queue 0 timed out",
		 dev->name, netdev_drivername(dev));
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, want), 1);
	KTEST_EXPECT_EQ(t, tdev_priv(dev)->timeouts, 1);
	KTEST_EXPECT_EQ(t, txq->trans_timeout, 1ul);
	KTEST_EXPECT(t, timer_pending(&dev->watchdog_timer));

	// A queue that moves again is no time-out.
	netif_tx_start_queue(txq);
	dev_hold(dev);
	local_bh_disable();
	dev_watchdog((unsigned long)dev);
	local_bh_enable();
	KTEST_EXPECT_EQ(t, tdev_priv(dev)->timeouts, 1);
	tdev_destroy(dev);
}

KTEST_SUITE(link_watch,
	KTEST_CASE(carrier_and_link_watch),
	KTEST_CASE(watchdog_reports_a_stalled_queue));
