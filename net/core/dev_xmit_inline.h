// The queue-less transmit entry in line: the device layer's own callers and the IPv4 output
// path, whose neighbour hand-off holds bottom halves off around the entry (and every local
// packet takes it), share one body without a call between them.
//
// Runs with bottom halves off and under the RCU read side for the whole transmit; a queue's
// transmit lock serialises calls into its driver unless the driver locks itself (LLTX).
#pragma once
#include <norvo/netdevice.h>
#include <norvo/skbuff.h>
#include <norvo/percpu.h>
#include <net/dst.h>
#include <net/sch_generic.h>
#include <net/netprio_cgroup.h>
#include <trace/events/net.h>
#include "dev_path_internal.h"
#include "dev_loopback_internal.h"

// Nested direct transmissions a CPU allows (a queue-less device sending through another).
#define XMIT_RECURSION_LIMIT 10

extern "C" {
// The feature walk for a packet that is not plain (tagged, segmented, partly summed...).
struct sk_buff *validate_xmit_skb_slow(struct sk_buff *skb, struct net_device *dev);
// Copies for the taps.
void dev_queue_xmit_nit(struct sk_buff *skb, struct net_device *dev);
// dev_hard_start_xmit for a segment list: the driver's result in the low half, what did not go
// in the high half.
u64 xmit_list(struct sk_buff *skb, struct net_device *dev, struct netdev_queue *txq);
// Through the queue's discipline.
int __dev_xmit_skb(struct sk_buff *skb, struct Qdisc *q, struct net_device *dev,
		   struct netdev_queue *txq);
void queueless_tx_unlock(struct netdev_queue *txq);
}

// Whether this CPU's nested direct transmissions are past the limit, by one compare of the
// count in memory.
static __always_inline bool xmit_recursion_over(void)
{
	bool over;

	asm volatile("cmpl %2, %%fs:%1" : "=@ccg"(over) : "m"(xmit_recursion),
		     "i"(XMIT_RECURSION_LIMIT));
	return over;
}

// The transmit entry takes this on every packet; outside callers go through netdev_pick_tx.
static __always_inline struct netdev_queue *pick_tx_queue(struct net_device *dev, struct sk_buff *skb,
						 void *accel_priv)
{
	int queue_index = 0;

	if (skb->sender_cpu == 0)
		skb->sender_cpu = raw_smp_processor_id() + 1;
	if (dev->real_num_tx_queues != 1) {
		const struct net_device_ops *ops = dev->netdev_ops;

		if (ops->ndo_select_queue)
			queue_index = ops->ndo_select_queue(dev, skb, accel_priv, __netdev_pick_tx);
		else
			queue_index = __netdev_pick_tx(dev, skb);
		if (!accel_priv && unlikely(queue_index >= (int)dev->real_num_tx_queues)) {
			net_warn_ratelimited("%s selects TX queue %d, but real number of TX queues is %d\n",
					     dev->name, queue_index, dev->real_num_tx_queues);
			queue_index = 0;
		}
	}
	skb_set_queue_mapping(skb, queue_index);
	return netdev_get_tx_queue(dev, queue_index);
}

// The features the transmit entry tests on every packet (gather, the checksums, the driver's
// own locking) all lie in the device's low word: read alone, each is one 32-bit test, where the
// 64-bit mask is taken in pairs.
static_assert((NETIF_F_SG | NETIF_F_HIGHDMA | NETIF_F_HW_CSUM | NETIF_F_IP_CSUM |
	       NETIF_F_IPV6_CSUM | NETIF_F_LLTX) <= 0xffffffffULL);
static __always_inline u32 xmit_dev_features(const struct net_device *dev)
{
	return (u32)dev->features;
}

// What a device with its plain-transmit word set has of those: it locks itself, sums any
// protocol and gathers fragments from any memory.
#define XMIT_PLAIN_FEATURES (NETIF_F_LLTX | NETIF_F_HW_CSUM | NETIF_F_SG | NETIF_F_HIGHDMA)

// Page fragments (and no fragment list) that the device gathers from any memory: the feature
// walk would neither linearise them nor drop a feature for them, so they leave a packet plain.
// dev_plain as for xmit_skb_is_plain.
template <bool dev_plain = false>
static __always_inline bool xmit_skb_frags_gathered(const struct sk_buff *skb,
						    const struct net_device *dev)
{
	return !skb_has_frag_list(skb) &&
	       (dev_plain || (xmit_dev_features(dev) & (u32)(NETIF_F_SG | NETIF_F_HIGHDMA)) ==
				     (u32)(NETIF_F_SG | NETIF_F_HIGHDMA));
}

// An untagged, unsegmented IPv4 or IPv6 packet that no driver hook inspects, linear or with
// fragments the device gathers: of the device's features only whether it sums the packet
// itself can matter, and that is the device's own checksum feature for the protocol (what
// netif_skb_features would leave). Every paged segment of a stream through loopback is one.
// ipv4: the caller knows the packet is IPv4 (the IPv4 output's hand-off set its protocol); that
// hand-off has also pushed the device's cached link header into the linear part.
// dev_plain: the device's plain-transmit word is set: it has no features check and has
// XMIT_PLAIN_FEATURES.
template <bool ipv4 = false, bool dev_plain = false>
static __always_inline bool xmit_skb_is_plain(const struct sk_buff *skb,
					      const struct net_device *dev)
{
	// The IPv4 output's packets through loopback are linear but for a stream's paged data:
	// every ACK, short segment and datagram takes the straight branch.
	bool linear = !skb_is_nonlinear(skb);

	return ((ipv4 && dev_plain ? likely(linear) : linear) ||
		xmit_skb_frags_gathered<dev_plain>(skb, dev)) &&
	       !skb_is_gso(skb) &&
	       !skb_vlan_tag_present(skb) && !skb->encapsulation &&
	       (dev_plain || !dev->netdev_ops->ndo_features_check) &&
	       (ipv4 || skb->protocol == htons(ETH_P_IP) || skb->protocol == htons(ETH_P_IPV6));
}

// A lone packet that needs nothing of the feature walk: plain, and if its sum is left to the
// device, one the device takes (its transport header set where the sum starts). ipv4 and
// dev_plain as for xmit_skb_is_plain.
template <bool ipv4 = false, bool dev_plain = false>
static __always_inline bool xmit_skb_settled(struct sk_buff *skb, struct net_device *dev)
{
	if (likely((xmit_skb_is_plain<ipv4, dev_plain>(skb, dev)))) {
		// The IPv4 output's segments and datagrams through loopback, which sums any
		// protocol, nearly all leave their sum to it.
		bool summed = skb->ip_summed != CHECKSUM_PARTIAL;

		if (ipv4 && dev_plain ? unlikely(summed) : summed)
			return true;
		// can_checksum_protocol for a packet known to be IPv4 or IPv6, the generic sum
		// (which needs no second look at the protocol) first.
		u32 features = xmit_dev_features(dev);

		if (dev_plain || (features & (u32)NETIF_F_HW_CSUM) ||
		    (features & (ipv4 || skb->protocol == htons(ETH_P_IP) ? (u32)NETIF_F_IP_CSUM
									   : (u32)NETIF_F_IPV6_CSUM))) {
			skb_set_transport_header(skb, skb_checksum_start_offset(skb));
			return true;
		}
	}
	return false;
}

// Every packet of a queueless device comes through here: the plain packet is settled without
// a call, the rest take the full feature walk. ipv4 and dev_plain as for xmit_skb_is_plain.
template <bool ipv4 = false, bool dev_plain = false>
static __always_inline struct sk_buff *validate_xmit_skb(struct sk_buff *skb, struct net_device *dev)
{
	if (skb->next || likely((xmit_skb_settled<ipv4, dev_plain>(skb, dev))))
		return skb;
	return validate_xmit_skb_slow(skb, dev);
}

// lone: the queue-less entry's single packet, where loopback's transmit runs in line (every
// local packet takes it) instead of through the operation's pointer. dst_late: a borrowed route
// is still borrowed, to be counted where the packet may leave the section (loopback's in-place
// delivery keeps it borrowed); otherwise the entry has settled it already. lo_known: the
// device's plain-transmit word is set, so its transmit is loopback's. framed: lone and lo_known,
// and the packet has its device, mac header and linear link header as __eth_type_trans's
// framed form takes them.
static __always_inline int xmit_one(struct sk_buff *skb, struct net_device *dev,
				    struct netdev_queue *txq, bool more, bool lone = false,
				    bool dst_late = false, bool lo_known = false, bool framed = false)
{
	int rc;

	if (unlikely(word_set_once(&ptype_all_count)) &&
	    (!list_empty(&ptype_all) || !list_empty(&dev->ptype_all))) {
		// A tap's copy shares the route and may be kept.
		if (dst_late)
			skb_dst_force(skb);
		dev_queue_xmit_nit(skb, dev);
	}
	skb->xmit_more = more ? 1 : 0;
	trace_net_dev_start_xmit(skb, dev);
	// With the completion point off, the in-line hand-off keeps neither the length nor the
	// packet and device for it across the delivery. A probe added once the test is past
	// misses this packet only, as it would had it come a moment later; with the point on,
	// loopback's own operation hands the packet over, which settles its route as the
	// in-line form would. The operations are read past the taps' call, so that they are not
	// kept on the stack across it, and only where they are called or tested: loopback's
	// in-line hand-off, known to be loopback's, has no use for them.
	if (lone && (lo_known || dev->netdev_ops->ndo_start_xmit == netif_rx_loopback) &&
	    !trace_net_dev_xmit_enabled()) {
		rc = __netif_rx_loopback(skb, dev, dst_late ? LO_DST_LATE : LO_DST_SETTLED,
					 framed && lo_known);
	} else {
		unsigned int len = skb->len;

		if (dst_late)
			skb_dst_force(skb);
		rc = dev->netdev_ops->ndo_start_xmit(skb, dev);
		trace_net_dev_xmit(skb, rc, dev, len);
	}
	if (rc == NETDEV_TX_OK && txq->xmit_lock_owner != -1)
		txq->trans_start = jiffies;
	return rc;
}

// A packet without a priority of its own takes the one its socket's net_prio group has on the
// device. Under the RCU read side (bottom halves).
static __always_inline void skb_update_prio(struct sk_buff *skb)
{
	struct netprio_map *map = rcu_dereference_bh(skb->dev->priomap);

	if (likely(!map) || skb->priority || !skb->sk)
		return;
	u32 prioidx = skb->sk->sk_cgrp_prioidx;

	if (prioidx < map->priomap_len)
		skb->priority = map->priomap[prioidx];
}

// The transmit lock of a queue-less device that does not lock itself, released out of line: the
// entry has two copies (the device layer's and the IPv4 output's), and the release is a patched
// site of its own in each. dev_plain as for xmit_skb_is_plain.
template <bool dev_plain>
static __always_inline void queueless_hard_tx_unlock(struct net_device *dev,
						     struct netdev_queue *txq)
{
	if (!dev_plain && !(xmit_dev_features(dev) & (u32)NETIF_F_LLTX))
		queueless_tx_unlock(txq);
}

// The driver's half of a queue-less transmit, from the dead-loop tests on: the packet goes to
// the driver or is dropped (and counted), and the read section ends here. bh_held and ipv4 as
// for __dev_queue_xmit; dev_plain: the device's plain-transmit word is set. cpu: this CPU.
template <bool bh_held, bool ipv4, bool dev_plain>
static __always_inline int queueless_xmit(struct sk_buff *skb, struct net_device *dev,
					  struct netdev_queue *txq, int cpu)
{
	int rc;

	if (txq->xmit_lock_owner != cpu) {
		if (xmit_recursion_over())
			goto recursion_alert;
		// Whether the driver gets a lone packet (not a segment list) is known here; the
		// settled one is known lone without a second look at its link.
		bool lone;

		if (likely(!skb->next && (xmit_skb_settled<ipv4, dev_plain>(skb, dev)))) {
			lone = true;
		} else {
			if (!skb->next) {
				skb = validate_xmit_skb_slow(skb, dev);
				if (!skb) {
					rc = -ENOMEM;
					goto out;
				}
			}
			lone = !skb->next;
		}
		// HARD_TX_LOCK, its feature read by the low word.
		if (!dev_plain && !(xmit_dev_features(dev) & (u32)NETIF_F_LLTX))
			__netif_tx_lock(txq, cpu);
		if (!netif_xmit_stopped(txq)) {
			__this_cpu_inc(xmit_recursion);
			// A lone packet goes to the driver without the list walk; one the driver
			// refuses stays ours to drop.
			// The IPv4 hand-off's packet reaches loopback framed: the entry set its mac
			// header, and its device is the entry's.
			if (likely(lone)) {
				rc = xmit_one(skb, dev, txq, false, true, bh_held, dev_plain,
					      ipv4 && dev_plain);
			} else {
				if (bh_held) {
					for (struct sk_buff *seg = skb; seg; seg = seg->next)
						skb_dst_force(seg);
				}
				u64 res = xmit_list(skb, dev, txq);

				rc = (int)(u32)res;
				skb = (struct sk_buff *)(unsigned long)(res >> 32);
			}
			__this_cpu_dec(xmit_recursion);
			if (dev_xmit_complete(rc)) {
				queueless_hard_tx_unlock<dev_plain>(dev, txq);
				goto out;
			}
		}
		queueless_hard_tx_unlock<dev_plain>(dev, txq);
		net_crit_ratelimited("Virtual device %s asks to queue packet!\n", dev->name);
	} else {
recursion_alert:
		net_crit_ratelimited("Dead loop on virtual device %s, fix it urgently!\n", dev->name);
	}
	rc = -ENETDOWN;
	if (!bh_held)
		rcu_read_unlock_bh();
	atomic_long_inc(&dev->tx_dropped);
	kfree_skb_list(skb);
	return rc;
out:
	if (!bh_held)
		rcu_read_unlock_bh();
	return rc;
}

// bh_held: the caller has bottom halves off already (and keeps them off until this returns), so
// the read section needs no second disable, and no enable that could only find the softirqs
// raised here still held by the caller.
// ipv4 as for xmit_skb_is_plain.
template <bool bh_held, bool ipv4 = false>
static __always_inline int __dev_queue_xmit(struct sk_buff *skb, void *accel_priv)
{
	struct net_device *dev = skb->dev;
	struct netdev_queue *txq;
	struct Qdisc *q;
	int rc;

	skb_reset_mac_header(skb);
	if (unlikely(skb_shinfo(skb)->tx_flags & SKBTX_SCHED_TSTAMP))
		__skb_tstamp_tx(skb, NULL, skb->sk, SCM_TSTAMP_SCHED);

	if (!bh_held)
		rcu_read_lock_bh();
	// A device whose word says so has nothing for the priority map, the route release, the
	// queue choice or a discipline to do: what is left of those is the route kept, the
	// sender's CPU and the one queue.
	if (likely(word_set_once(&dev->xmit_plain))) {
		// The CPU is read once, for the sender's mark and the dead-loop test both.
		int cpu = smp_processor_id();

		if (!bh_held)
			skb_dst_force(skb);
		if (skb->sender_cpu == 0)
			skb->sender_cpu = cpu + 1;
		skb_set_queue_mapping(skb, 0);
		trace_net_dev_queue(skb);
		// The queue is read past the trace point, as the discipline is below.
		txq = netdev_get_tx_queue(dev, 0);
		return queueless_xmit<bh_held, ipv4, true>(skb, dev, txq, cpu);
	}
	skb_update_prio(skb);
	// A device that needs no route drops it here; for the others a borrowed one must become
	// counted, since the packet may sit in a queue past this read section. With bottom halves
	// held that is done where the packet goes to a queue or a driver, so that a packet that
	// loopback delivers in place keeps its route borrowed.
	if (dev->priv_flags & IFF_XMIT_DST_RELEASE)
		skb_dst_drop(skb);
	else if (!bh_held)
		skb_dst_force(skb);

	txq = pick_tx_queue(dev, skb, accel_priv);
	trace_net_dev_queue(skb);
	// The discipline is read past the trace point, whose call would otherwise keep it in a
	// stack slot across the point on every packet.
	q = rcu_dereference_bh(txq->qdisc);
	if (q->enqueue) {
		// The egress mark is set here only: its one reader is the classification a
		// discipline's enqueue runs, and ingress sets its own mark before it classifies, so a
		// packet that goes straight to a queue-less driver has no reader of it.
		skb->tc_verd = (skb->tc_verd & ~(3 << 12)) | (2 << 12);
		if (bh_held)
			skb_dst_force(skb);
		rc = __dev_xmit_skb(skb, q, dev, txq);
		if (!bh_held)
			rcu_read_unlock_bh();
		return rc;
	}

	// A device without a queue (loopback, tunnels): straight to the driver.
	if (dev->flags & IFF_UP)
		return queueless_xmit<bh_held, ipv4, false>(skb, dev, txq, smp_processor_id());
	if (!bh_held)
		rcu_read_unlock_bh();
	atomic_long_inc(&dev->tx_dropped);
	kfree_skb_list(skb);
	return -ENETDOWN;
}

// The entry for a caller that holds bottom halves off around it: the IPv4 output's neighbour
// hand-off, in line, whose packets are IPv4 (it set their protocol).
static __always_inline int dev_queue_xmit_bh_held(struct sk_buff *skb)
{
	return __dev_queue_xmit<true, true>(skb, nullptr);
}
