// The VLAN receive core: hands a frame with an accelerated tag to the VLAN device stacked on its
// real device for that (protocol, id), and keeps the reference-counted list of ids a device must
// accept (programmed into the hardware filter of devices that have one).
//
// Receive runs in softirq context under RCU and reads a device's published vlan_info without
// locks; the id list and the table itself change under RTNL only and are published (or
// unpublished and freed after a grace period) with RCU; under RTNL the table is read plainly
// (rcu_dereference_raw). Statistics are per CPU.
#include <norvo/if_vlan.h>
#include <norvo/if_packet.h>
#include <norvo/byteorder.h>
#include <norvo/netdevice.h>
#include <norvo/etherdevice.h>
#include <norvo/skbuff.h>
#include <norvo/slab.h>
#include <norvo/rcupdate.h>
#include <norvo/percpu.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <net/rtnetlink.h>
#include <norvo/panic.h>

// Head room grows in steps of this much when a tag must be put back.
static constexpr unsigned int VLAN_HEADROOM_STEP = 64;

// -1 for protocols other than the two VLAN ones: no table holds them.
static int vlan_proto_idx(__be16 proto)
{
	if (proto == htons(ETH_P_8021Q))
		return VLAN_PROTO_8021Q;
	if (proto == htons(ETH_P_8021AD))
		return VLAN_PROTO_8021AD;
	return -1;
}

static struct net_device *vlan_group_get_device(const struct vlan_group *vg, __be16 proto,
						u16 vlan_id)
{
	int pidx = vlan_proto_idx(proto);
	struct net_device **array;

	if (pidx < 0 || vlan_id >= VLAN_N_VID)
		return NULL;
	array = vg->vlan_devices_arrays[pidx][vlan_id / VLAN_GROUP_ARRAY_PART_LEN];
	return array ? array[vlan_id % VLAN_GROUP_ARRAY_PART_LEN] : NULL;
}

static struct net_device *vlan_find_dev(struct net_device *real_dev, __be16 proto, u16 vlan_id)
{
	struct vlan_info *vlan_info = rcu_dereference(real_dev->vlan_info);

	return vlan_info ? vlan_group_get_device(&vlan_info->grp, proto, vlan_id) : NULL;
}

// Makes the buffer's head private with at least `need` bytes in front of the data; the missing
// room is rounded up so that repeated pushes do not reallocate each time.
static int vlan_cow_head(struct sk_buff *skb, unsigned int need)
{
	unsigned int headroom = skb_headroom(skb);
	unsigned int delta = headroom < need ? need - headroom : 0;

	if (!delta && !skb_cloned(skb))
		return 0;
	delta = (delta + VLAN_HEADROOM_STEP - 1) & ~(VLAN_HEADROOM_STEP - 1);
	return pskb_expand_head(skb, delta, 0, GFP_ATOMIC);
}

// Puts the tag back between the addresses and the type of the frame at skb->data (the link-layer
// header). The wire tag is the tag control without the core's "present" marker: that bit is the
// drop-eligible bit on the wire. Frees the buffer and answers NULL when no room can be had.
static struct sk_buff *vlan_reinsert_tag(struct sk_buff *skb, __be16 proto, u16 tci)
{
	__be16 tag[2] = { proto, htons(tci & ~VLAN_TAG_PRESENT) };

	if (vlan_cow_head(skb, VLAN_HLEN) < 0) {
		kfree_skb(skb);
		return NULL;
	}
	skb_push(skb, VLAN_HLEN);
	memmove(skb->data, skb->data + VLAN_HLEN, 2 * ETH_ALEN);
	memcpy(skb->data + 2 * ETH_ALEN, tag, sizeof(tag));
	skb->mac_header -= VLAN_HLEN;
	return skb;
}

bool vlan_do_receive(struct sk_buff **skbp)
{
	struct sk_buff *skb = *skbp;
	__be16 vlan_proto = skb->vlan_proto;
	u16 vlan_id = skb->vlan_tci & VLAN_VID_MASK;
	struct net_device *vlan_dev;
	struct vlan_pcpu_stats *rx_stats;

	vlan_dev = vlan_find_dev(skb->dev, vlan_proto, vlan_id);
	if (!vlan_dev)
		return false;

	skb = *skbp = skb_share_check(skb, GFP_ATOMIC);
	if (unlikely(!skb))
		return false;

	skb->dev = vlan_dev;
	if (unlikely(skb->pkt_type == PACKET_OTHERHOST) &&
	    ether_addr_equal(eth_hdr(skb)->h_dest, vlan_dev->dev_addr))
		skb->pkt_type = PACKET_HOST;

	if (unlikely(!(vlan_dev_priv(vlan_dev)->flags & VLAN_FLAG_REORDER_HDR))) {
		unsigned int offset = skb->data - skb_mac_header(skb);

		skb_push(skb, offset);
		skb = *skbp = vlan_reinsert_tag(skb, skb->vlan_proto, skb->vlan_tci);
		if (!skb)
			return false;
		skb_pull(skb, offset + VLAN_HLEN);
		skb_reset_mac_len(skb);
	}

	skb->priority = vlan_dev_priv(vlan_dev)->ingress_priority_map[(skb->vlan_tci >> VLAN_PRIO_SHIFT) & 7];
	skb->vlan_tci = 0;

	rx_stats = this_cpu_ptr(vlan_dev_priv(vlan_dev)->vlan_pcpu_stats);
	u64_stats_update_begin(&rx_stats->syncp);
	rx_stats->rx_packets++;
	rx_stats->rx_bytes += skb->len;
	if (skb->pkt_type == PACKET_MULTICAST)
		rx_stats->rx_multicast++;
	u64_stats_update_end(&rx_stats->syncp);
	return true;
}

// A device without a table of its own (a bonding-style aggregate's member) finds its VLANs
// through its master.
struct net_device *__vlan_find_dev_deep_rcu(struct net_device *dev, __be16 vlan_proto,
					    u16 vlan_id)
{
	struct vlan_info *vlan_info = rcu_dereference(dev->vlan_info);

	if (vlan_info)
		return vlan_group_get_device(&vlan_info->grp, vlan_proto, vlan_id);

	struct net_device *upper_dev = netdev_master_upper_dev_get_rcu(dev);
	if (upper_dev)
		return __vlan_find_dev_deep_rcu(upper_dev, vlan_proto, vlan_id);
	return NULL;
}
EXPORT_SYMBOL(__vlan_find_dev_deep_rcu);

struct net_device *vlan_dev_real_dev(const struct net_device *dev)
{
	struct net_device *ret = vlan_dev_priv(dev)->real_dev;

	while (is_vlan_dev(ret))
		ret = vlan_dev_priv(ret)->real_dev;
	return ret;
}
EXPORT_SYMBOL(vlan_dev_real_dev);

u16 vlan_dev_vlan_id(const struct net_device *dev)
{
	return vlan_dev_priv(dev)->vlan_id;
}
EXPORT_SYMBOL(vlan_dev_vlan_id);

__be16 vlan_dev_vlan_proto(const struct net_device *dev)
{
	return vlan_dev_priv(dev)->vlan_proto;
}
EXPORT_SYMBOL(vlan_dev_vlan_proto);

bool vlan_uses_dev(const struct net_device *dev)
{
	struct vlan_info *vlan_info;

	ASSERT_RTNL();
	vlan_info = rcu_dereference_raw(dev->vlan_info);
	return vlan_info && vlan_info->grp.nr_vlan_devs;
}
EXPORT_SYMBOL(vlan_uses_dev);

// ---- The accepted ids ----

static struct vlan_info *vlan_info_alloc(struct net_device *dev)
{
	struct vlan_info *vlan_info = (struct vlan_info *)kzalloc(sizeof(*vlan_info), GFP_KERNEL);

	if (!vlan_info)
		return NULL;
	vlan_info->real_dev = dev;
	INIT_LIST_HEAD(&vlan_info->vid_list);
	return vlan_info;
}

static void vlan_info_rcu_free(struct rcu_head *rcu)
{
	struct vlan_info *vlan_info = container_of(rcu, struct vlan_info, rcu);

	for (int i = 0; i < VLAN_PROTO_NUM; i++)
		for (int j = 0; j < VLAN_GROUP_ARRAY_SPLIT_PARTS; j++)
			kfree(vlan_info->grp.vlan_devices_arrays[i][j]);
	kfree(vlan_info);
}

static struct vlan_vid_info *vlan_vid_info_get(struct vlan_info *vlan_info, __be16 proto, u16 vid)
{
	struct vlan_vid_info *vid_info;

	list_for_each_entry(vid_info, &vlan_info->vid_list, list)
		if (vid_info->proto == proto && vid_info->vid == vid)
			return vid_info;
	return NULL;
}

// Whether the device filters ids of this protocol in hardware (its driver must be told).
static bool vlan_hw_filter_capable(const struct net_device *dev, __be16 proto)
{
	if (proto == htons(ETH_P_8021Q) && (dev->features & NETIF_F_HW_VLAN_CTAG_FILTER))
		return true;
	if (proto == htons(ETH_P_8021AD) && (dev->features & NETIF_F_HW_VLAN_STAG_FILTER))
		return true;
	return false;
}

static int __vlan_vid_add(struct vlan_info *vlan_info, __be16 proto, u16 vid,
			  struct vlan_vid_info **pvid_info)
{
	struct net_device *dev = vlan_info->real_dev;
	struct vlan_vid_info *vid_info;
	int err;

	vid_info = (struct vlan_vid_info *)kzalloc(sizeof(*vid_info), GFP_KERNEL);
	if (!vid_info)
		return -ENOMEM;
	vid_info->proto = proto;
	vid_info->vid = vid;

	if (vlan_hw_filter_capable(dev, proto)) {
		err = dev->netdev_ops->ndo_vlan_rx_add_vid(dev, proto, vid);
		if (err) {
			kfree(vid_info);
			return err;
		}
	}
	list_add(&vid_info->list, &vlan_info->vid_list);
	vlan_info->nr_vids++;
	*pvid_info = vid_info;
	return 0;
}

int vlan_vid_add(struct net_device *dev, __be16 proto, u16 vid)
{
	struct vlan_info *vlan_info;
	struct vlan_vid_info *vid_info;
	bool vlan_info_created = false;
	int err;

	ASSERT_RTNL();

	vlan_info = rcu_dereference_raw(dev->vlan_info);
	if (!vlan_info) {
		vlan_info = vlan_info_alloc(dev);
		if (!vlan_info)
			return -ENOMEM;
		vlan_info_created = true;
	}
	vid_info = vlan_vid_info_get(vlan_info, proto, vid);
	if (!vid_info) {
		err = __vlan_vid_add(vlan_info, proto, vid, &vid_info);
		if (err)
			goto out_free_vlan_info;
	}
	vid_info->refcount++;

	if (vlan_info_created)
		rcu_assign_pointer(dev->vlan_info, vlan_info);
	return 0;

out_free_vlan_info:
	if (vlan_info_created)
		kfree(vlan_info);
	return err;
}
EXPORT_SYMBOL(vlan_vid_add);

static void __vlan_vid_del(struct vlan_info *vlan_info, struct vlan_vid_info *vid_info)
{
	struct net_device *dev = vlan_info->real_dev;
	__be16 proto = vid_info->proto;
	u16 vid = vid_info->vid;

	if (vlan_hw_filter_capable(dev, proto)) {
		int err = dev->netdev_ops->ndo_vlan_rx_kill_vid(dev, proto, vid);
		// The id goes from the list all the same: nothing above may use it any more.
		if (err)
			pr_warn("failed to kill vid %04x/%d for device %s\n", ntohs(proto), vid,
				dev->name);
	}
	list_del(&vid_info->list);
	kfree(vid_info);
	vlan_info->nr_vids--;
}

void vlan_vid_del(struct net_device *dev, __be16 proto, u16 vid)
{
	struct vlan_info *vlan_info;
	struct vlan_vid_info *vid_info;

	ASSERT_RTNL();

	vlan_info = rcu_dereference_raw(dev->vlan_info);
	if (!vlan_info)
		return;
	vid_info = vlan_vid_info_get(vlan_info, proto, vid);
	if (!vid_info)
		return;
	vid_info->refcount--;
	if (vid_info->refcount == 0) {
		__vlan_vid_del(vlan_info, vid_info);
		if (vlan_info->nr_vids == 0) {
			RCU_INIT_POINTER(dev->vlan_info, NULL);
			call_rcu(&vlan_info->rcu, vlan_info_rcu_free);
		}
	}
}
EXPORT_SYMBOL(vlan_vid_del);

int vlan_vids_add_by_dev(struct net_device *dev, const struct net_device *by_dev)
{
	struct vlan_vid_info *vid_info;
	struct vlan_info *vlan_info;
	int err;

	ASSERT_RTNL();

	vlan_info = rcu_dereference_raw(by_dev->vlan_info);
	if (!vlan_info)
		return 0;

	list_for_each_entry(vid_info, &vlan_info->vid_list, list) {
		err = vlan_vid_add(dev, vid_info->proto, vid_info->vid);
		if (err)
			goto unwind;
	}
	return 0;

unwind:
	list_for_each_entry_continue_reverse(vid_info, &vlan_info->vid_list, list)
		vlan_vid_del(dev, vid_info->proto, vid_info->vid);
	return err;
}
EXPORT_SYMBOL(vlan_vids_add_by_dev);

void vlan_vids_del_by_dev(struct net_device *dev, const struct net_device *by_dev)
{
	struct vlan_vid_info *vid_info;
	struct vlan_info *vlan_info;

	ASSERT_RTNL();

	vlan_info = rcu_dereference_raw(by_dev->vlan_info);
	if (!vlan_info)
		return;
	list_for_each_entry(vid_info, &vlan_info->vid_list, list)
		vlan_vid_del(dev, vid_info->proto, vid_info->vid);
}
EXPORT_SYMBOL(vlan_vids_del_by_dev);
