// The transmit path: the one entry by which protocols send a finished link-layer frame, the
// choice of transmit queue, the changes that make a packet acceptable to its device (VLAN tag,
// software segmentation, linearising, software checksum), the hand-off to the driver with copies
// for the taps, and the NET_TX softirq that frees buffers released from interrupt context and
// reruns rescheduled disciplines.
//
// The whole transmit runs with bottom halves off and under RCU. A queue's _xmit_lock serialises
// calls into its driver unless the driver declares NETIF_F_LLTX. The per-CPU recursion depth,
// completion queue and output chain are touched by their own CPU only, the chains with
// interrupts off because drivers add to them from interrupt handlers.
#include <norvo/netdevice.h>
#include <norvo/if_vlan.h>
#include <norvo/flow_dissector.h>
#include <norvo/etherdevice.h>
#include <norvo/skbuff.h>
#include <norvo/interrupt.h>
#include <norvo/percpu.h>
#include <norvo/rculist.h>
#include <norvo/jiffies.h>
#include <norvo/highmem.h>
#include <norvo/net.h>
#include <norvo/export.h>
#include <norvo/printk.h>
#include <norvo/bug.h>
#include <norvo/mutex.h>
#include <norvo/slab.h>
#include <net/sch_generic.h>
#include <net/pkt_sched.h>
#include <net/sock.h>
#include <norvo/panic.h>
#include <net/rtnetlink.h>
#include <net/dst.h>
#include <net/netprio_cgroup.h>
#include <trace/events/net.h>
#include "dev_path_internal.h"
#include "dev_xmit_inline.h"

// Nested direct transmissions on this CPU (a queue-less device sending through another).
DEFINE_PER_CPU(int, xmit_recursion);

// ---- freeing from any context ---------------------------------------------------------------

struct dev_kfree_skb_cb {
	enum skb_free_reason reason;
};

static struct dev_kfree_skb_cb *get_kfree_skb_cb(const struct sk_buff *skb)
{
	return (struct dev_kfree_skb_cb *)skb->cb;
}

void __dev_kfree_skb_irq(struct sk_buff *skb, enum skb_free_reason reason)
{
	unsigned long flags;

	if (likely(atomic_read(&skb->users) == 1)) {
		smp_rmb();
		atomic_set(&skb->users, 0);
	} else if (likely(!atomic_dec_and_test(&skb->users))) {
		return;
	}
	get_kfree_skb_cb(skb)->reason = reason;
	local_irq_save(flags);
	skb->next = __this_cpu_read(softnet_data.completion_queue);
	__this_cpu_write(softnet_data.completion_queue, skb);
	raise_softirq_irqoff(NET_TX_SOFTIRQ);
	local_irq_restore(flags);
}
EXPORT_SYMBOL(__dev_kfree_skb_irq);

void __dev_kfree_skb_any(struct sk_buff *skb, enum skb_free_reason reason)
{
	if (in_irq() || irqs_disabled())
		__dev_kfree_skb_irq(skb, reason);
	else
		consume_skb(skb);
}
EXPORT_SYMBOL(__dev_kfree_skb_any);

// ---- scheduling disciplines -----------------------------------------------------------------

static void __netif_reschedule(struct Qdisc *q)
{
	struct softnet_data *sd;
	unsigned long flags;

	local_irq_save(flags);
	sd = this_cpu_ptr(&softnet_data);
	q->next_sched = NULL;
	*sd->output_queue_tailp = q;
	sd->output_queue_tailp = &q->next_sched;
	raise_softirq_irqoff(NET_TX_SOFTIRQ);
	local_irq_restore(flags);
}

void __netif_schedule(struct Qdisc *q)
{
	if (!test_and_set_bit(__QDISC_STATE_SCHED, &q->state))
		__netif_reschedule(q);
}
EXPORT_SYMBOL(__netif_schedule);

void netif_schedule_queue(struct netdev_queue *txq)
{
	rcu_read_lock();
	if (!(txq->state & QUEUE_STATE_ANY_XOFF))
		__netif_schedule(rcu_dereference(txq->qdisc));
	rcu_read_unlock();
}
EXPORT_SYMBOL(netif_schedule_queue);

void netif_tx_wake_queue(struct netdev_queue *dev_queue)
{
	if (test_and_clear_bit(__QUEUE_STATE_DRV_XOFF, &dev_queue->state)) {
		rcu_read_lock();
		__netif_schedule(rcu_dereference(dev_queue->qdisc));
		rcu_read_unlock();
	}
}
EXPORT_SYMBOL(netif_tx_wake_queue);

void netif_wake_subqueue(struct net_device *dev, u16 queue_index)
{
	netif_tx_wake_queue(netdev_get_tx_queue(dev, queue_index));
}
EXPORT_SYMBOL(netif_wake_subqueue);

void net_tx_action(struct softirq_action *)
{
	struct softnet_data *sd = this_cpu_ptr(&softnet_data);

	if (sd->completion_queue) {
		struct sk_buff *clist;

		local_irq_disable();
		clist = sd->completion_queue;
		sd->completion_queue = NULL;
		local_irq_enable();
		while (clist) {
			struct sk_buff *skb = clist;

			clist = clist->next;
			WARN_ON(atomic_read(&skb->users));
			__kfree_skb(skb);
		}
	}

	if (sd->output_queue) {
		struct Qdisc *head;

		local_irq_disable();
		head = sd->output_queue;
		sd->output_queue = NULL;
		sd->output_queue_tailp = &sd->output_queue;
		local_irq_enable();
		while (head) {
			struct Qdisc *q = head;
			spinlock_t *root_lock;

			head = head->next_sched;
			root_lock = qdisc_lock(q);
			if (spin_trylock(root_lock)) {
				smp_mb__before_atomic();
				clear_bit(__QDISC_STATE_SCHED, &q->state);
				qdisc_run(q);
				spin_unlock(root_lock);
			} else if (!test_bit(__QDISC_STATE_DEACTIVATED, &q->state)) {
				__netif_reschedule(q);
			} else {
				smp_mb__before_atomic();
				clear_bit(__QDISC_STATE_SCHED, &q->state);
			}
		}
	}
}

// ---- queue selection ------------------------------------------------------------------------

static u32 tx_flow_hash(struct sk_buff *skb)
{
	return skb_get_hash(skb);
}

u16 __skb_tx_hash(const struct net_device *dev, struct sk_buff *skb, unsigned int num_tx_queues)
{
	u32 hash;
	u16 qoffset = 0;
	u16 qcount = num_tx_queues;

	if (skb_rx_queue_recorded(skb)) {
		hash = skb_get_rx_queue(skb);
		while (unlikely(hash >= num_tx_queues))
			hash -= num_tx_queues;
		return hash;
	}
	if (dev->num_tc) {
		u8 tc = netdev_get_prio_tc_map(dev, skb->priority);

		qoffset = dev->tc_to_txq[tc].offset;
		qcount = dev->tc_to_txq[tc].count;
	}
	return (u16)(((u64)tx_flow_hash(skb) * qcount) >> 32) + qoffset;
}
EXPORT_SYMBOL(__skb_tx_hash);

static int get_xps_queue(struct net_device *dev, struct sk_buff *skb)
{
	struct xps_dev_maps *dev_maps;
	struct xps_map *map;
	int queue_index = -1;

	rcu_read_lock();
	dev_maps = rcu_dereference(dev->xps_maps);
	if (dev_maps) {
		map = rcu_dereference(dev_maps->cpu_map[skb->sender_cpu - 1]);
		if (map) {
			if (map->len == 1)
				queue_index = map->queues[0];
			else
				queue_index = map->queues[((u64)tx_flow_hash(skb) * map->len) >> 32];
			if (unlikely(queue_index >= (int)dev->real_num_tx_queues))
				queue_index = -1;
		}
	}
	rcu_read_unlock();
	return queue_index;
}

u16 __netdev_pick_tx(struct net_device *dev, struct sk_buff *skb)
{
	struct sock *sk = skb->sk;
	int queue_index = sk ? sk->sk_tx_queue_mapping : -1;

	if (queue_index < 0 || skb->ooo_okay || queue_index >= (int)dev->real_num_tx_queues) {
		int new_index = get_xps_queue(dev, skb);

		if (new_index < 0)
			new_index = __skb_tx_hash(dev, skb, dev->real_num_tx_queues);
		if (queue_index != new_index && sk && rcu_access_pointer(sk->sk_dst_cache))
			sk->sk_tx_queue_mapping = new_index;
		queue_index = new_index;
	}
	return queue_index;
}
EXPORT_SYMBOL(__netdev_pick_tx);

struct netdev_queue *netdev_pick_tx(struct net_device *dev, struct sk_buff *skb,
				    void *accel_priv)
{
	return pick_tx_queue(dev, skb, accel_priv);
}

// ---- features and validation ----------------------------------------------------------------

__be16 skb_network_protocol(struct sk_buff *skb, int *depth)
{
	__be16 type = skb->protocol;
	int vlan_depth = skb->mac_len;

	if (type == htons(ETH_P_TEB)) {
		struct ethhdr *eth;

		if (unlikely(!pskb_may_pull(skb, sizeof(struct ethhdr))))
			return 0;
		eth = (struct ethhdr *)skb_mac_header(skb);
		type = eth->h_proto;
	}
	if (type == htons(ETH_P_8021Q) || type == htons(ETH_P_8021AD)) {
		if (vlan_depth) {
			if (WARN_ON(vlan_depth < VLAN_HLEN))
				return 0;
			vlan_depth -= VLAN_HLEN;
		} else {
			vlan_depth = ETH_HLEN;
		}
		do {
			struct vlan_hdr *vh;

			if (unlikely(!pskb_may_pull(skb, vlan_depth + VLAN_HLEN)))
				return 0;
			vh = (struct vlan_hdr *)(skb->data + vlan_depth);
			type = vh->h_vlan_encapsulated_proto;
			vlan_depth += VLAN_HLEN;
		} while (type == htons(ETH_P_8021Q) || type == htons(ETH_P_8021AD));
	}
	if (depth)
		*depth = vlan_depth;
	return type;
}
EXPORT_SYMBOL(skb_network_protocol);

// A set with the generic checksum feature counts as having both protocol-specific ones.
static netdev_features_t netdev_intersect_features(netdev_features_t f1, netdev_features_t f2)
{
	if ((f1 ^ f2) & NETIF_F_HW_CSUM) {
		if (f1 & NETIF_F_HW_CSUM)
			f1 |= (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM);
		else
			f2 |= (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM);
	}
	f1 &= f2;
	if (f1 & NETIF_F_HW_CSUM)
		f1 &= ~(NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM);
	return f1;
}

static bool illegal_highdma(struct net_device *dev, struct sk_buff *skb)
{
	if (!(dev->features & NETIF_F_HIGHDMA)) {
		for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
			if (PageHighMem(skb_frag_page(&skb_shinfo(skb)->frags[i])))
				return true;
		}
	}
	return false;
}

static netdev_features_t harmonize_features(struct sk_buff *skb, netdev_features_t features)
{
	__be16 type = skb_network_protocol(skb, NULL);

	if (type == htons(ETH_P_MPLS_UC) || type == htons(ETH_P_MPLS_MC))
		features &= skb->dev->mpls_features;
	if (skb->ip_summed != CHECKSUM_NONE && !can_checksum_protocol(features, type))
		features &= ~NETIF_F_ALL_CSUM;
	else if (illegal_highdma(skb->dev, skb))
		features &= ~NETIF_F_SG;
	return features;
}

netdev_features_t passthru_features_check(struct sk_buff *, struct net_device *,
					  netdev_features_t features)
{
	return features;
}
EXPORT_SYMBOL(passthru_features_check);

// Whether a tagged frame's header holds a second tag. Out of line: its header copy would put
// a stack guard on every packet's feature check.
static noinline bool dflt_header_two_tags(const struct sk_buff *skb)
{
	struct vlan_ethhdr veh;
	const struct vlan_ethhdr *vh =
		(const struct vlan_ethhdr *)skb_header_pointer(skb, 0, sizeof(veh), &veh);

	return vh && (vh->h_vlan_encapsulated_proto == htons(ETH_P_8021Q) ||
		      vh->h_vlan_encapsulated_proto == htons(ETH_P_8021AD));
}

static netdev_features_t dflt_features_check(struct sk_buff *skb, struct net_device *,
					     netdev_features_t features)
{
	__be16 type = skb->protocol;
	bool two_tags = false;

	if (type == htons(ETH_P_8021Q) || type == htons(ETH_P_8021AD))
		two_tags = skb_vlan_tag_present(skb) || dflt_header_two_tags(skb);
	if (two_tags)
		features = netdev_intersect_features(
			features, NETIF_F_SG | NETIF_F_HIGHDMA | NETIF_F_FRAGLIST | NETIF_F_HW_CSUM |
					  NETIF_F_HW_VLAN_CTAG_TX | NETIF_F_HW_VLAN_STAG_TX);
	return features;
}

netdev_features_t netif_skb_features(struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;
	netdev_features_t features = dev->features;
	u16 gso_segs = skb_shinfo(skb)->gso_segs;

	if (gso_segs > dev->gso_max_segs || gso_segs < dev->gso_min_segs)
		features &= ~NETIF_F_GSO_MASK;
	if (skb->encapsulation)
		features &= dev->hw_enc_features;
	if (skb_vlan_tagged(skb))
		features = netdev_intersect_features(
			features, dev->vlan_features | NETIF_F_HW_VLAN_CTAG_TX | NETIF_F_HW_VLAN_STAG_TX);
	if (dev->netdev_ops->ndo_features_check)
		features &= dev->netdev_ops->ndo_features_check(skb, dev, features);
	else
		features &= dflt_features_check(skb, dev, features);
	return harmonize_features(skb, features);
}
EXPORT_SYMBOL(netif_skb_features);

static void skb_warn_bad_offload(const struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;

	WARN(1, "%s: caps=(%pNF, %pNF) len=%d data_len=%d gso_size=%d gso_type=%d ip_summed=%d\n",
	     dev ? dev->name : "", dev ? &dev->features : NULL, skb->sk ? &skb->sk->sk_route_caps : NULL,
	     skb->len, skb->data_len, skb_shinfo(skb)->gso_size, skb_shinfo(skb)->gso_type,
	     skb->ip_summed);
}

int skb_checksum_help(struct sk_buff *skb)
{
	__wsum csum;
	int ret = 0, offset;

	if (skb->ip_summed == CHECKSUM_COMPLETE)
		goto out_set_summed;
	if (unlikely(skb_shinfo(skb)->gso_size)) {
		skb_warn_bad_offload(skb);
		return -EINVAL;
	}
	// Shared fragments may change under us: sum a private copy.
	if (skb_has_shared_frag(skb)) {
		ret = __skb_linearize(skb);
		if (ret)
			goto out;
	}
	offset = skb_checksum_start_offset(skb);
	BUG_ON(offset >= (int)skb_headlen(skb));
	csum = skb_checksum(skb, offset, skb->len - offset, 0);
	offset += skb->csum_offset;
	BUG_ON(offset + sizeof(__sum16) > skb_headlen(skb));
	ret = skb_ensure_writable(skb, offset + sizeof(__sum16));
	if (ret)
		goto out;
	*(__sum16 *)(skb->data + offset) = csum_fold(csum);
out_set_summed:
	skb->ip_summed = CHECKSUM_NONE;
out:
	return ret;
}
EXPORT_SYMBOL(skb_checksum_help);

struct sk_buff *skb_mac_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
	struct sk_buff *segs = (struct sk_buff *)ERR_PTR(-EPROTONOSUPPORT);
	struct packet_offload *ptype;
	int vlan_depth = skb->mac_len;
	__be16 type = skb_network_protocol(skb, &vlan_depth);

	if (unlikely(!type))
		return (struct sk_buff *)ERR_PTR(-EINVAL);
	__skb_pull(skb, vlan_depth);
	rcu_read_lock();
	list_for_each_entry_rcu(ptype, &offload_base, list) {
		if (ptype->type == type && ptype->callbacks.gso_segment) {
			segs = ptype->callbacks.gso_segment(skb, features);
			break;
		}
	}
	rcu_read_unlock();
	__skb_push(skb, skb->data - skb_mac_header(skb));
	return segs;
}
EXPORT_SYMBOL(skb_mac_gso_segment);

static bool skb_needs_check(struct sk_buff *skb, bool tx_path)
{
	if (tx_path)
		return skb->ip_summed != CHECKSUM_PARTIAL;
	return skb->ip_summed == CHECKSUM_NONE;
}

struct sk_buff *__skb_gso_segment(struct sk_buff *skb, netdev_features_t features, bool tx_path)
{
	if (unlikely(skb_needs_check(skb, tx_path))) {
		int err;

		skb_warn_bad_offload(skb);
		err = skb_cow_head(skb, 0);
		if (err < 0)
			return (struct sk_buff *)ERR_PTR(err);
	}
	SKB_GSO_CB(skb)->mac_offset = skb_headroom(skb);
	SKB_GSO_CB(skb)->encap_level = 0;
	skb_reset_mac_header(skb);
	skb_reset_mac_len(skb);
	return skb_mac_gso_segment(skb, features);
}
EXPORT_SYMBOL(__skb_gso_segment);

static bool netif_needs_gso(struct sk_buff *skb, netdev_features_t features)
{
	return skb_is_gso(skb) &&
	       (!skb_gso_ok(skb, features) ||
		(skb->ip_summed != CHECKSUM_PARTIAL && skb->ip_summed != CHECKSUM_UNNECESSARY));
}

static int skb_needs_linearize(struct sk_buff *skb, netdev_features_t features)
{
	return skb_is_nonlinear(skb) &&
	       ((skb_has_frag_list(skb) && !(features & NETIF_F_FRAGLIST)) ||
		(skb_shinfo(skb)->nr_frags && !(features & NETIF_F_SG)));
}

// Writes the out-of-band tag into the frame, behind the two addresses; null when the packet had
// to be dropped (and is freed).
struct sk_buff *__vlan_hwaccel_push_inside(struct sk_buff *skb)
{
	struct vlan_ethhdr *veth;

	// The addresses move in front of the tag: they must be in the linear part.
	if (!pskb_may_pull(skb, 2 * ETH_ALEN) || skb_cow_head(skb, VLAN_HLEN) < 0) {
		kfree_skb(skb);
		return NULL;
	}
	veth = (struct vlan_ethhdr *)skb_push(skb, VLAN_HLEN);
	memmove(skb->data, skb->data + VLAN_HLEN, 2 * ETH_ALEN);
	skb->mac_header -= VLAN_HLEN;
	veth->h_vlan_proto = skb->vlan_proto;
	veth->h_vlan_TCI = htons(skb->vlan_tci & ~VLAN_TAG_PRESENT);
	skb->protocol = skb->vlan_proto;
	skb->vlan_tci = 0;
	return skb;
}

// For a device that cannot insert the tag itself.
static struct sk_buff *validate_xmit_vlan(struct sk_buff *skb, netdev_features_t features)
{
	if (!skb_vlan_tag_present(skb) || vlan_hw_offload_capable(features, skb->vlan_proto))
		return skb;
	return __vlan_hwaccel_push_inside(skb);
}

// An untagged, unencapsulated IPv4 or IPv6 packet that no driver hook inspects and that the
// device takes as it is: fragments it gathers (from any memory), a segmentation of a type it
// performs itself within its segment limits, and a sum it finishes or none to make. For such a
// packet the feature walk keeps every feature that matters, and the packet leaves unchanged but
// for the transport header of a partial sum; asked of the device's own features directly, as
// an offload packet or one with a fragment list is (a plain paged one never comes here).
static bool xmit_skb_fits_device(const struct sk_buff *skb, const struct net_device *dev)
{
	const struct skb_shared_info *shinfo = skb_shinfo(skb);
	netdev_features_t features = dev->features;

	if (skb_vlan_tag_present(skb) || skb->encapsulation || dev->netdev_ops->ndo_features_check ||
	    (skb->protocol != htons(ETH_P_IP) && skb->protocol != htons(ETH_P_IPV6)))
		return false;
	if (skb->ip_summed != CHECKSUM_NONE && !can_checksum_protocol(features, skb->protocol))
		return false;
	if (shinfo->nr_frags && (features & (NETIF_F_SG | NETIF_F_HIGHDMA)) !=
					(NETIF_F_SG | NETIF_F_HIGHDMA))
		return false;
	if (shinfo->frag_list && !(features & NETIF_F_FRAGLIST))
		return false;
	if (shinfo->gso_size &&
	    (shinfo->gso_segs > dev->gso_max_segs || shinfo->gso_segs < dev->gso_min_segs ||
	     !net_gso_ok(features, shinfo->gso_type) ||
	     (skb->ip_summed != CHECKSUM_PARTIAL && skb->ip_summed != CHECKSUM_UNNECESSARY)))
		return false;
	return true;
}

noinline struct sk_buff *validate_xmit_skb_slow(struct sk_buff *skb, struct net_device *dev)
{
	netdev_features_t features;

	if (xmit_skb_is_plain(skb, dev)) {
		// Only a partial sum the device cannot finish comes here.
		skb_set_transport_header(skb, skb_checksum_start_offset(skb));
		if (skb_checksum_help(skb))
			goto out_kfree_skb;
		return skb;
	}
	if (xmit_skb_fits_device(skb, dev)) {
		if (skb->ip_summed == CHECKSUM_PARTIAL)
			skb_set_transport_header(skb, skb_checksum_start_offset(skb));
		return skb;
	}
	features = netif_skb_features(skb);
	skb = validate_xmit_vlan(skb, features);
	if (unlikely(!skb))
		goto out_null;

	if (netif_needs_gso(skb, features)) {
		struct sk_buff *segs = __skb_gso_segment(skb, features, true);

		if (IS_ERR(segs))
			goto out_kfree_skb;
		if (segs) {
			consume_skb(skb);
			skb = segs;
		}
	} else {
		if (skb_needs_linearize(skb, features) && __skb_linearize(skb))
			goto out_kfree_skb;
		if (skb->ip_summed == CHECKSUM_PARTIAL) {
			if (skb->encapsulation)
				skb_set_inner_transport_header(skb, skb_checksum_start_offset(skb));
			else
				skb_set_transport_header(skb, skb_checksum_start_offset(skb));
			if (!(features & NETIF_F_ALL_CSUM) && skb_checksum_help(skb))
				goto out_kfree_skb;
		}
	}
	return skb;

out_kfree_skb:
	kfree_skb(skb);
out_null:
	atomic_long_inc(&dev->tx_dropped);
	return NULL;
}

struct sk_buff *validate_xmit_skb_list(struct sk_buff *skb, struct net_device *dev)
{
	struct sk_buff *next, *head = NULL, *tail = NULL;

	for (; skb != NULL; skb = next) {
		next = skb->next;
		skb->next = NULL;
		// A segmented packet's back pointer names its last segment.
		skb->prev = skb;
		skb = validate_xmit_skb(skb, dev);
		if (!skb)
			continue;
		if (!head)
			head = skb;
		else
			tail->next = skb;
		tail = skb->prev;
	}
	return head;
}
EXPORT_SYMBOL_GPL(validate_xmit_skb_list);

// ---- hand-off to the driver -----------------------------------------------------------------

static inline bool skb_loop_sk(struct packet_type *ptype, struct sk_buff *skb)
{
	if (!ptype->af_packet_priv || !skb->sk)
		return false;
	if (ptype->id_match)
		return ptype->id_match(ptype, skb->sk);
	return (struct sock *)ptype->af_packet_priv == skb->sk;
}

static inline int deliver_tx_tap(struct sk_buff *skb, struct packet_type *pt,
				 struct net_device *orig_dev)
{
	atomic_inc(&skb->users);
	return pt->func(skb, skb->dev, pt, orig_dev);
}

void dev_queue_xmit_nit(struct sk_buff *skb, struct net_device *dev)
{
	struct packet_type *ptype;
	struct sk_buff *skb2 = NULL;
	struct packet_type *pt_prev = NULL;
	struct list_head *ptype_list = &ptype_all;

	rcu_read_lock();
again:
	list_for_each_entry_rcu(ptype, ptype_list, list) {
		// A socket does not see what it sent itself.
		if (skb_loop_sk(ptype, skb))
			continue;
		if (pt_prev) {
			deliver_tx_tap(skb2, pt_prev, skb->dev);
			pt_prev = ptype;
			continue;
		}
		skb2 = skb_clone(skb, GFP_ATOMIC);
		if (!skb2)
			goto out_unlock;
		skb2->tstamp = ktime_set(0, 0);
		skb_reset_mac_header(skb2);
		if (skb_network_header(skb2) < skb2->data ||
		    skb_network_header(skb2) > skb_tail_pointer(skb2)) {
			net_crit_ratelimited("protocol %04x is buggy, dev %s\n",
					     ntohs(skb2->protocol), dev->name);
			skb_reset_network_header(skb2);
		}
		skb2->transport_header = skb2->network_header;
		skb2->pkt_type = PACKET_OUTGOING;
		pt_prev = ptype;
	}
	if (ptype_list == &ptype_all) {
		ptype_list = &dev->ptype_all;
		goto again;
	}
out_unlock:
	if (pt_prev)
		pt_prev->func(skb2, skb->dev, pt_prev, skb->dev);
	rcu_read_unlock();
}

struct sk_buff *dev_hard_start_xmit(struct sk_buff *first, struct net_device *dev,
				    struct netdev_queue *txq, int *ret)
{
	struct sk_buff *skb = first;
	int rc = NETDEV_TX_OK;

	while (skb) {
		struct sk_buff *next = skb->next;

		skb->next = NULL;
		rc = xmit_one(skb, dev, txq, next != NULL);
		if (unlikely(!dev_xmit_complete(rc))) {
			skb->next = next;
			goto out;
		}
		skb = next;
		if (netif_xmit_stopped(txq) && skb) {
			rc = NETDEV_TX_BUSY;
			break;
		}
	}
out:
	*ret = rc;
	return skb;
}
EXPORT_SYMBOL_GPL(dev_hard_start_xmit);

// ---- the entry ------------------------------------------------------------------------------

// dev_hard_start_xmit for a segment list on a queue-less device: the driver's result in the low
// half, what did not go in the high half. Out of line and by value, so that the entry keeps no
// result slot in the frame every packet passes through.
noinline u64 xmit_list(struct sk_buff *skb, struct net_device *dev, struct netdev_queue *txq)
{
	static_assert(sizeof(struct sk_buff *) == sizeof(u32));
	int rc;

	skb = dev_hard_start_xmit(skb, dev, txq, &rc);
	return ((u64)(unsigned long)skb << 32) | (u32)rc;
}

static void qdisc_pkt_len_init(struct sk_buff *skb)
{
	const struct skb_shared_info *shinfo = skb_shinfo(skb);

	qdisc_skb_cb(skb)->pkt_len = skb->len;
	if (shinfo->gso_size) {
		unsigned int hdr_len;
		u16 gso_segs = shinfo->gso_segs;

		hdr_len = skb_transport_header(skb) - skb_mac_header(skb);
		if (likely(shinfo->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)))
			hdr_len += tcp_hdrlen(skb);
		else
			hdr_len += 8; // the UDP header
		if (shinfo->gso_type & SKB_GSO_DODGY)
			gso_segs = DIV_ROUND_UP(skb->len - hdr_len, shinfo->gso_size);
		qdisc_skb_cb(skb)->pkt_len += (gso_segs - 1) * hdr_len;
	}
}

noinline int __dev_xmit_skb(struct sk_buff *skb, struct Qdisc *q, struct net_device *dev,
				 struct netdev_queue *txq)
{
	spinlock_t *root_lock = qdisc_lock(q);
	bool contended;
	int rc;

	qdisc_pkt_len_init(skb);
	qdisc_calculate_pkt_len(skb, q);
	// Senders that find the discipline being drained queue on its busy lock, leaving the root
	// lock to the CPU that drains it.
	contended = qdisc_is_running(q);
	if (unlikely(contended))
		spin_lock(&q->busylock);

	spin_lock(root_lock);
	if (unlikely(test_bit(__QDISC_STATE_DEACTIVATED, &q->state))) {
		kfree_skb(skb);
		rc = NET_XMIT_DROP;
	} else if ((q->flags & TCQ_F_CAN_BYPASS) && !qdisc_qlen(q) && qdisc_run_begin(q)) {
		qdisc_bstats_update(q, skb);
		if (sch_direct_xmit(skb, q, dev, txq, root_lock, true)) {
			if (unlikely(contended)) {
				spin_unlock(&q->busylock);
				contended = false;
			}
			__qdisc_run(q);
		} else {
			qdisc_run_end(q);
		}
		rc = NET_XMIT_SUCCESS;
	} else {
		rc = q->enqueue(skb, q) & NET_XMIT_MASK;
		if (qdisc_run_begin(q)) {
			if (unlikely(contended)) {
				spin_unlock(&q->busylock);
				contended = false;
			}
			__qdisc_run(q);
		}
	}
	spin_unlock(root_lock);
	if (unlikely(contended))
		spin_unlock(&q->busylock);
	return rc;
}

noinline void queueless_tx_unlock(struct netdev_queue *txq)
{
	__netif_tx_unlock(txq);
}

// The entry of every caller that has not turned bottom halves off itself: one copy for all.
static noinline int __dev_queue_xmit_bh(struct sk_buff *skb, void *accel_priv)
{
	return __dev_queue_xmit<false>(skb, accel_priv);
}

notrace int dev_queue_xmit_sk(struct sock *, struct sk_buff *skb)
{
	return __dev_queue_xmit_bh(skb, NULL);
}
EXPORT_SYMBOL(dev_queue_xmit_sk);

int dev_queue_xmit_accel(struct sk_buff *skb, void *accel_priv)
{
	return __dev_queue_xmit_bh(skb, accel_priv);
}
EXPORT_SYMBOL(dev_queue_xmit_accel);

int dev_loopback_xmit(struct sock *, struct sk_buff *skb)
{
	skb_reset_mac_header(skb);
	__skb_pull(skb, skb_network_offset(skb));
	skb->pkt_type = PACKET_LOOPBACK;
	skb->ip_summed = CHECKSUM_UNNECESSARY;
	WARN_ON(!skb_dst(skb));
	// The copy is received later, outside the sender's read section.
	skb_dst_force(skb);
	netif_rx_ni(skb);
	return 0;
}
EXPORT_SYMBOL(dev_loopback_xmit);

// ---- queue counts ---------------------------------------------------------------------------


int netif_set_real_num_tx_queues(struct net_device *dev, unsigned int txq)
{
	if (txq < 1 || txq > dev->num_tx_queues)
		return -EINVAL;
	if (dev->reg_state == NETREG_REGISTERED || dev->reg_state == NETREG_UNREGISTERING) {
		ASSERT_RTNL();
		int err = netdev_queue_update_kobjects(dev, (int)dev->real_num_tx_queues, (int)txq);

		if (err)
			return err;
		if (dev->num_tc) {
			if (dev->tc_to_txq[0].offset + dev->tc_to_txq[0].count > txq) {
				pr_warn("Number of in use tx queues changed invalidating tc mappings. Priority traffic classification disabled!\n");
				dev->num_tc = 0;
			} else {
				for (int i = 1; i < TC_BITMASK + 1; i++) {
					int q = netdev_get_prio_tc_map(dev, i);
					struct netdev_tc_txq *tc = &dev->tc_to_txq[q];

					if (tc->offset + tc->count > txq) {
						pr_warn("Number of in use tx queues changed. Priority %i to tc mapping %i is no longer valid. Setting map to 0\n",
							i, q);
						netdev_set_prio_tc_map(dev, i, 0);
					}
				}
			}
		}
		if (txq < dev->real_num_tx_queues) {
			for (unsigned int i = txq; i < dev->real_num_tx_queues; i++) {
				struct Qdisc *qdisc = READ_ONCE(netdev_get_tx_queue(dev, i)->qdisc);

				if (qdisc) {
					spin_lock_bh(qdisc_lock(qdisc));
					qdisc_reset(qdisc);
					spin_unlock_bh(qdisc_lock(qdisc));
				}
			}
			netif_reset_xps_queues_gt(dev, txq);
		}
	}
	dev->real_num_tx_queues = txq;
	netdev_xmit_plain_update(dev);
	return 0;
}
EXPORT_SYMBOL(netif_set_real_num_tx_queues);

// Worked out again from every input the transmit entry would test: a caller that changed one
// calls this after its change is in place. Going plain, the word is stored last, so that a
// transmitter that sees it set sees the state it summarises; leaving plain, a transmitter that
// still sees it set is one that came before the change, as one that had read the old
// discipline would be, and the writers that wait for such transmitters wait for it too.
void netdev_xmit_plain_update(struct net_device *dev)
{
	const struct net_device_ops *ops = dev->netdev_ops;
	bool plain = false;

	if (dev->_tx && ops && ops->ndo_start_xmit == netif_rx_loopback &&
	    !ops->ndo_features_check && dev->real_num_tx_queues == 1 &&
	    !(dev->priv_flags & IFF_XMIT_DST_RELEASE) && !rcu_access_pointer(dev->priomap) &&
	    (dev->flags & IFF_UP) && (dev->features & XMIT_PLAIN_FEATURES) == XMIT_PLAIN_FEATURES) {
		struct Qdisc *q = rcu_dereference_protected(netdev_get_tx_queue(dev, 0)->qdisc, 1);

		plain = q && !q->enqueue;
	}
	smp_wmb();
	WRITE_ONCE(dev->xmit_plain, plain);
}
EXPORT_SYMBOL(netdev_xmit_plain_update);

int netif_set_real_num_rx_queues(struct net_device *dev, unsigned int rxq)
{
	if (rxq < 1 || rxq > dev->num_rx_queues)
		return -EINVAL;
	if (dev->reg_state == NETREG_REGISTERED) {
		ASSERT_RTNL();
		int err = net_rx_queue_update_kobjects(dev, (int)dev->real_num_rx_queues, (int)rxq);

		if (err)
			return err;
	}
	dev->real_num_rx_queues = rxq;
	return 0;
}
EXPORT_SYMBOL(netif_set_real_num_rx_queues);

// ---- transmit packet steering maps ----------------------------------------------------------

static DEFINE_MUTEX(xps_map_mutex);

static void xps_map_free_rcu(struct rcu_head *head)
{
	kfree(container_of(head, struct xps_map, rcu));
}

static void xps_dev_maps_free_rcu(struct rcu_head *head)
{
	kfree(container_of(head, struct xps_dev_maps, rcu));
}

static size_t xps_dev_maps_size(void)
{
	size_t size = sizeof(struct xps_dev_maps) + nr_cpu_ids * sizeof(struct xps_map *);

	return size < 64 ? 64 : size;
}

// Removes index from cpu's map; a map left empty is unlinked. True while a map remains.
static bool remove_xps_queue(struct xps_dev_maps *dev_maps, int cpu, u16 index)
{
	struct xps_map *map = dev_maps->cpu_map[cpu];

	if (!map)
		return false;
	for (int pos = map->len; pos--;) {
		if (map->queues[pos] != index)
			continue;
		if (map->len > 1) {
			// The last entry fills the hole.
			map->queues[pos] = map->queues[--map->len];
		} else {
			RCU_INIT_POINTER(dev_maps->cpu_map[cpu], NULL);
			call_rcu(&map->rcu, xps_map_free_rcu);
			map = NULL;
		}
		break;
	}
	return map != NULL;
}

static struct xps_map *expand_xps_map(struct xps_map *map, int cpu, u16 index)
{
	struct xps_map *new_map;
	unsigned int alloc_len = XPS_MIN_MAP_ALLOC;
	unsigned int pos;

	(void)cpu;
	for (pos = 0; map && pos < map->len; pos++) {
		if (map->queues[pos] == index)
			return map;
	}
	if (map) {
		if (pos < map->alloc_len)
			return map;
		alloc_len = map->alloc_len * 2;
	}
	new_map = (struct xps_map *)kzalloc(XPS_MAP_SIZE(alloc_len), GFP_KERNEL);
	if (!new_map)
		return NULL;
	for (unsigned int i = 0; i < pos; i++)
		new_map->queues[i] = map->queues[i];
	new_map->alloc_len = alloc_len;
	new_map->len = pos;
	return new_map;
}

int netif_set_xps_queue(struct net_device *dev, const struct cpumask *mask, u16 index)
{
	struct xps_dev_maps *dev_maps, *new_dev_maps = NULL;
	struct xps_map *map, *new_map;
	bool active = false;
	int cpu;

	mutex_lock(&xps_map_mutex);
	dev_maps = dev->xps_maps;

	for_each_online_cpu(cpu) {
		if (!cpumask_test_cpu(cpu, mask))
			continue;
		if (!new_dev_maps)
			new_dev_maps = (struct xps_dev_maps *)kzalloc(xps_dev_maps_size(), GFP_KERNEL);
		if (!new_dev_maps)
			goto out_no_maps;
		map = dev_maps ? dev_maps->cpu_map[cpu] : NULL;
		map = expand_xps_map(map, cpu, index);
		if (!map)
			goto error;
		new_dev_maps->cpu_map[cpu] = map;
	}
	if (!new_dev_maps)
		goto out_no_new_maps;

	for_each_possible_cpu(cpu) {
		if (cpumask_test_cpu(cpu, mask) && cpu_online(cpu)) {
			unsigned int pos;

			map = new_dev_maps->cpu_map[cpu];
			for (pos = 0; pos < map->len; pos++)
				if (map->queues[pos] == index)
					break;
			if (pos == map->len)
				map->queues[map->len++] = index;
		} else if (dev_maps) {
			new_dev_maps->cpu_map[cpu] = dev_maps->cpu_map[cpu];
		}
	}
	rcu_assign_pointer(dev->xps_maps, new_dev_maps);

	// Old per-CPU maps that were replaced go after a grace period, then the old table.
	if (dev_maps) {
		for_each_possible_cpu(cpu) {
			new_map = new_dev_maps->cpu_map[cpu];
			map = dev_maps->cpu_map[cpu];
			if (map && map != new_map)
				call_rcu(&map->rcu, xps_map_free_rcu);
		}
		call_rcu(&dev_maps->rcu, xps_dev_maps_free_rcu);
	}
	dev_maps = new_dev_maps;
	active = true;

out_no_new_maps:
	if (dev_maps) {
		for_each_possible_cpu(cpu) {
			if (cpumask_test_cpu(cpu, mask) && cpu_online(cpu)) {
				if (dev_maps->cpu_map[cpu])
					active = true;
				continue;
			}
			if (remove_xps_queue(dev_maps, cpu, index))
				active = true;
		}
		if (!active) {
			RCU_INIT_POINTER(dev->xps_maps, NULL);
			call_rcu(&dev_maps->rcu, xps_dev_maps_free_rcu);
		}
	}
	mutex_unlock(&xps_map_mutex);
	return 0;

error:
	// Free the maps made here; the device keeps its old ones.
	for_each_possible_cpu(cpu) {
		new_map = new_dev_maps->cpu_map[cpu];
		map = dev_maps ? dev_maps->cpu_map[cpu] : NULL;
		if (new_map && new_map != map)
			kfree(new_map);
	}
	kfree(new_dev_maps);
out_no_maps:
	mutex_unlock(&xps_map_mutex);
	return -ENOMEM;
}
EXPORT_SYMBOL(netif_set_xps_queue);

// Drops the queues from index on out of every CPU's map.
void netif_reset_xps_queues_gt(struct net_device *dev, u16 index)
{
	struct xps_dev_maps *dev_maps;
	bool active = false;
	int cpu;

	mutex_lock(&xps_map_mutex);
	dev_maps = dev->xps_maps;
	if (dev_maps) {
		for_each_possible_cpu(cpu) {
			for (u16 i = index; i < dev->num_tx_queues; i++) {
				if (!remove_xps_queue(dev_maps, cpu, i))
					break;
			}
			if (dev_maps->cpu_map[cpu])
				active = true;
		}
		if (!active) {
			RCU_INIT_POINTER(dev->xps_maps, NULL);
			call_rcu(&dev_maps->rcu, xps_dev_maps_free_rcu);
		}
	}
	mutex_unlock(&xps_map_mutex);
}
