// Test fixtures of the device-path suites (test image only): the kit's test device keeping the
// frames it is given (or refusing them on request) with a time-out operation that counts, and a
// test protocol handler that counts the packets it receives per CPU.
#pragma once
#include <norvo/netdevice.h>
#include <norvo/etherdevice.h>
#include <net/rtnetlink.h>
#include <norvo/skbuff.h>
#include <norvo/ktest.h>
#include <norvo/string.h>
#include <norvo/smp.h>
#include <net/sch_generic.h>
#include "net_testkit.h"

// A protocol number from the range set aside for local experiments.
#define TDEV_PROTO 0x88b5

// What the kit's device does not count itself.
struct tdev_priv {
	int timeouts; // calls of the time-out operation
};

static inline struct tdev_priv *tdev_priv(struct net_device *dev)
{
	return (struct tdev_priv *)netkit_extra(dev);
}

static void tdev_tx_timeout(struct net_device *dev) { tdev_priv(dev)->timeouts++; }

static const struct net_device_ops tdev_ops = {
	.ndo_start_xmit = netkit_xmit,
	.ndo_tx_timeout = tdev_tx_timeout,
};

static void tdev_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &tdev_ops;
	dev->flags |= IFF_NOARP;
	// Carrier follows the test, not the driver.
	dev->features |= NETIF_F_GRO;
}

// The kit's description of a test device that keeps every frame it transmits.
static inline struct netkit_dev_cfg tdev_cfg(unsigned int txqs = 1)
{
	struct netkit_dev_cfg cfg;

	cfg.setup = tdev_setup;
	cfg.extra = sizeof(struct tdev_priv);
	cfg.txqs = txqs;
	cfg.keep = true;
	return cfg;
}

// A registered test device; tx_queue_len 0 makes it queue-less, like loopback.
static inline struct net_device *tdev_create(unsigned long tx_queue_len, unsigned int txqs = 1)
{
	struct net_device *dev = netkit_dev_alloc(tdev_cfg(txqs));

	if (!dev)
		return NULL;
	dev->tx_queue_len = tx_queue_len;
	if (register_netdev(dev)) {
		free_netdev(dev);
		return NULL;
	}
	// The scheduler state is this suite's subject: set up here as registration does, so the
	// cases do not depend on which of its steps registration takes itself. Doing it twice is
	// harmless (the device has no discipline yet).
	rtnl_lock();
	dev_init_scheduler(dev);
	rtnl_unlock();
	return dev;
}

// Opens the device and attaches its disciplines, as opening does.
static inline int tdev_up(struct net_device *dev)
{
	rtnl_lock();
	int err = dev_open(dev);
	if (!err)
		dev_activate(dev);
	rtnl_unlock();
	return err;
}

// Closes and unregisters the device, detaching and destroying its disciplines, forgetting link
// events and purging backlogs first (each of which is harmless when already done).
static inline void tdev_destroy(struct net_device *dev)
{
	rtnl_lock();
	dev_close(dev);
	dev_deactivate(dev);
	dev_shutdown(dev);
	linkwatch_forget_dev(dev);
	rtnl_unlock();
	on_each_cpu(flush_backlog, dev, 1);
	netkit_flush(dev);
	unregister_netdev(dev);
	netkit_flush(dev);
	free_netdev(dev);
}

// A frame of the test protocol as a driver hands it up: data at the payload, the Ethernet header
// before it.
static inline struct sk_buff *tdev_frame(struct net_device *dev, unsigned int payload, u8 tag = 0)
{
	struct sk_buff *skb = alloc_skb(NET_SKB_PAD + ETH_HLEN + payload, GFP_ATOMIC);

	if (!skb)
		return NULL;
	skb_reserve(skb, NET_SKB_PAD);
	struct ethhdr *eth = (struct ethhdr *)skb_put(skb, ETH_HLEN);

	memset(eth->h_dest, 0xff, ETH_ALEN);
	memcpy(eth->h_source, "\x02\x00\x00\x00\x00\x01", ETH_ALEN);
	eth->h_proto = htons(TDEV_PROTO);
	memset(skb_put(skb, payload), tag, payload);
	skb->dev = dev;
	skb_reset_mac_header(skb);
	skb_pull(skb, ETH_HLEN);
	skb->protocol = htons(TDEV_PROTO);
	return skb;
}

// A frame ready for dev_queue_xmit: data at the link-layer header.
static inline struct sk_buff *tdev_out_frame(struct net_device *dev, unsigned int payload,
					     u32 priority = 0, u8 tag = 0)
{
	struct sk_buff *skb = tdev_frame(dev, payload, tag);

	if (skb) {
		skb_push(skb, ETH_HLEN);
		skb->priority = priority;
	}
	return skb;
}

// Counts what a handler received, per CPU, and keeps the last packet's length.
struct tproto {
	struct packet_type pt;
	atomic_t count;
	atomic_t per_cpu[NR_CPUS];
	int last_len;
	int shared_seen; // packets that still had another user (taps get counted references)
	int stamped;     // packets that came with a receive time stamp
	int result;      // what the handler answers
};

static int tproto_rcv(struct sk_buff *skb, struct net_device *, struct packet_type *pt,
		      struct net_device *)
{
	struct tproto *tp = container_of(pt, struct tproto, pt);

	atomic_inc(&tp->count);
	atomic_inc(&tp->per_cpu[raw_smp_processor_id()]);
	tp->last_len = skb->len;
	if (skb_shared(skb))
		tp->shared_seen++;
	if (skb->tstamp)
		tp->stamped++;
	kfree_skb(skb);
	return tp->result;
}

static inline void tproto_init(struct tproto *tp, u16 type, struct net_device *dev = NULL)
{
	memset(tp, 0, sizeof(*tp));
	tp->pt.type = htons(type);
	tp->pt.dev = dev;
	tp->pt.func = tproto_rcv;
}
