// The VLAN receive step and the accepted-id list, on a real device and a VLAN device that are
// allocated but never registered (the receive core reads only their tables and fields).
#include <norvo/if_vlan.h>
#include <norvo/if_packet.h>
#include <norvo/byteorder.h>
#include <norvo/netdevice.h>
#include <norvo/etherdevice.h>
#include <norvo/skbuff.h>
#include <norvo/slab.h>
#include <norvo/percpu.h>
#include <norvo/rcupdate.h>
#include <norvo/ktest.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <net/rtnetlink.h>
#include "../core/net_testkit.h"

// A driver whose hardware filter records what it was told, and can refuse one id.
static int filter_added, filter_killed, filter_refuse_vid = -1;

static int filter_add_vid(struct net_device *dev, __be16 proto, u16 vid)
{
	(void)dev;
	(void)proto;
	if (vid == filter_refuse_vid)
		return -ENOSPC;
	filter_added++;
	return 0;
}

static int filter_kill_vid(struct net_device *dev, __be16 proto, u16 vid)
{
	(void)dev;
	(void)proto;
	(void)vid;
	filter_killed++;
	return 0;
}

static const struct net_device_ops filter_ops = {
	.ndo_vlan_rx_add_vid = filter_add_vid,
	.ndo_vlan_rx_kill_vid = filter_kill_vid,
};

static const u8 real_addr[ETH_ALEN] = { 0x02, 0, 0, 0, 0, 0x01 };
static const u8 vlan_addr[ETH_ALEN] = { 0x02, 0, 0, 0, 0, 0x64 };
static const u8 other_addr[ETH_ALEN] = { 0x02, 0, 0, 0, 0, 0x99 };

struct vlan_fx {
	struct net_device *real;
	struct net_device *vlan; // id 200, 802.1Q
};

static bool vlan_fx_init(struct vlan_fx *fx, bool hw_filter)
{
	struct netkit_dev_cfg real;

	real.name = "vreal%d";
	real.setup = ether_setup;
	real.mac = real_addr;
	if (hw_filter)
		real.ops = &filter_ops;
	fx->real = netkit_dev_alloc(real);
	// The VLAN device's private part is the VLAN code's own, so it is not a kit device.
	fx->vlan = alloc_netdev_mqs(sizeof(struct vlan_dev_priv), "vlan%d", NET_NAME_UNKNOWN,
				    ether_setup, 1, 1);
	if (!fx->real || !fx->vlan)
		return false;
	memcpy(fx->vlan->dev_addr, vlan_addr, ETH_ALEN);
	if (hw_filter)
		fx->real->features |= NETIF_F_HW_VLAN_CTAG_FILTER;
	struct vlan_dev_priv *vp = vlan_dev_priv(fx->vlan);
	vp->vlan_proto = htons(ETH_P_8021Q);
	vp->vlan_id = 200;
	vp->real_dev = fx->real;
	vp->flags = VLAN_FLAG_REORDER_HDR;
	for (int i = 0; i < 8; i++)
		vp->ingress_priority_map[i] = 10 + i;
	vp->vlan_pcpu_stats = alloc_percpu(struct vlan_pcpu_stats);
	fx->vlan->priv_flags |= IFF_802_1Q_VLAN;
	return vp->vlan_pcpu_stats != NULL;
}

// What the VLAN module does when it stacks the device: accept the id, enter the device.
static bool vlan_fx_stack(struct vlan_fx *fx)
{
	rtnl_lock();
	int err = vlan_vid_add(fx->real, htons(ETH_P_8021Q), 200);
	rtnl_unlock();
	if (err)
		return false;
	struct vlan_info *vi = fx->real->vlan_info;
	struct net_device **part = (struct net_device **)kzalloc(
		sizeof(struct net_device *) * VLAN_GROUP_ARRAY_PART_LEN, GFP_KERNEL);
	if (!part)
		return false;
	part[200 % VLAN_GROUP_ARRAY_PART_LEN] = fx->vlan;
	vi->grp.vlan_devices_arrays[VLAN_PROTO_8021Q][200 / VLAN_GROUP_ARRAY_PART_LEN] = part;
	vi->grp.nr_vlan_devs = 1;
	return true;
}

static void vlan_fx_fini(struct vlan_fx *fx)
{
	if (fx->real && fx->real->vlan_info) {
		rtnl_lock();
		// The fixture's id, once per vlan_vid_add the case made.
		for (int i = 0; i < 4 && fx->real->vlan_info; i++)
			vlan_vid_del(fx->real, htons(ETH_P_8021Q), 200);
		rtnl_unlock();
		rcu_barrier();
	}
	if (fx->vlan) {
		free_percpu(vlan_dev_priv(fx->vlan)->vlan_pcpu_stats);
		free_netdev(fx->vlan);
	}
	if (fx->real)
		free_netdev(fx->real);
}

// A frame as the receive core hands it over: tag taken out (accelerated), the link-layer header
// behind the data start, which is at the IPv4 header.
static struct sk_buff *tagged_frame(struct net_device *dev, u16 vid, u8 prio, const u8 *dest)
{
	struct sk_buff *skb = alloc_skb(64 + 14 + 46, GFP_KERNEL);

	if (!skb)
		return NULL;
	skb_reserve(skb, 64);
	u8 *p = (u8 *)skb_put(skb, 14 + 46);
	memcpy(p, dest, ETH_ALEN);
	memcpy(p + ETH_ALEN, other_addr, ETH_ALEN);
	p[12] = 0x08;
	p[13] = 0x00;
	for (int i = 0; i < 46; i++)
		p[14 + i] = (u8)(0x40 + i);
	skb_reset_mac_header(skb);
	skb_pull(skb, ETH_HLEN);
	skb_reset_network_header(skb);
	skb_reset_mac_len(skb);
	skb->dev = dev;
	skb->protocol = htons(ETH_P_IP);
	skb->pkt_type = is_multicast_ether_addr(dest) ? PACKET_MULTICAST :
			memcmp(dest, dev->dev_addr, ETH_ALEN) ? PACKET_OTHERHOST : PACKET_HOST;
	skb->vlan_proto = htons(ETH_P_8021Q);
	skb->vlan_tci = VLAN_TAG_PRESENT | (prio << VLAN_PRIO_SHIFT) | vid;
	return skb;
}

static bool receive(struct sk_buff **skb)
{
	rcu_read_lock();
	bool ret = vlan_do_receive(skb);
	rcu_read_unlock();
	return ret;
}

static u64 rx_packets_of(struct net_device *vlan, u64 *bytes, u64 *mcast)
{
	u64 packets = 0;
	int cpu;

	*bytes = *mcast = 0;
	for_each_possible_cpu(cpu) {
		const struct vlan_pcpu_stats *s = per_cpu_ptr(vlan_dev_priv(vlan)->vlan_pcpu_stats, cpu);
		packets += s->rx_packets;
		*bytes += s->rx_bytes;
		*mcast += s->rx_multicast;
	}
	return packets;
}

static void receive_to_vlan_device(struct ktest *t)
{
	static const u8 group[ETH_ALEN] = { 0x01, 0x00, 0x5e, 0, 0, 1 };
	struct vlan_fx fx = {};
	u64 bytes, mcast;

	KTEST_ASSERT(t, vlan_fx_init(&fx, false) && vlan_fx_stack(&fx));

	// No device for id 100: the frame goes on as it was.
	struct sk_buff *skb = tagged_frame(fx.real, 100, 5, real_addr), *orig = skb;
	KTEST_ASSERT(t, skb);
	KTEST_EXPECT(t, !receive(&skb));
	KTEST_EXPECT(t, skb == orig && skb->dev == fx.real);
	KTEST_EXPECT_EQ(t, skb->vlan_tci, VLAN_TAG_PRESENT | (5 << 13) | 100);
	kfree_skb(skb);

	// Id 200: the VLAN device's, with its priority map applied and the tag consumed. A frame
	// for the VLAN device's own address is this host's though the real device would not say so.
	skb = tagged_frame(fx.real, 200, 5, vlan_addr);
	KTEST_ASSERT(t, skb);
	KTEST_EXPECT_EQ(t, skb->pkt_type, PACKET_OTHERHOST);
	KTEST_EXPECT(t, receive(&skb));
	KTEST_ASSERT(t, skb);
	KTEST_EXPECT(t, skb->dev == fx.vlan);
	KTEST_EXPECT_EQ(t, skb->pkt_type, PACKET_HOST);
	KTEST_EXPECT_EQ(t, skb->priority, 15u);
	KTEST_EXPECT_EQ(t, skb->vlan_tci, 0);
	KTEST_EXPECT_EQ(t, skb->len, 46u);
	KTEST_EXPECT_EQ(t, skb->mac_len, ETH_HLEN);
	kfree_skb(skb);

	skb = tagged_frame(fx.real, 200, 0, group);
	KTEST_ASSERT(t, skb);
	KTEST_EXPECT(t, receive(&skb));
	kfree_skb(skb);
	KTEST_EXPECT_EQ(t, rx_packets_of(fx.vlan, &bytes, &mcast), 2u);
	KTEST_EXPECT_EQ(t, bytes, 92u);
	KTEST_EXPECT_EQ(t, mcast, 1u);
	vlan_fx_fini(&fx);
}

// Without header reordering the VLAN device sees the tag in the frame, after the addresses;
// a cloned frame gets a private head first, and the clone's data stay as they were.
static void receive_keeps_tag_in_frame(struct ktest *t)
{
	struct vlan_fx fx = {};

	KTEST_ASSERT(t, vlan_fx_init(&fx, false) && vlan_fx_stack(&fx));
	vlan_dev_priv(fx.vlan)->flags = 0;

	for (int cloned = 0; cloned < 2; cloned++) {
		struct sk_buff *skb = tagged_frame(fx.real, 200, 3, vlan_addr), *clone = NULL;
		KTEST_ASSERT(t, skb);
		if (cloned) {
			clone = skb_clone(skb, GFP_KERNEL);
			KTEST_ASSERT(t, clone);
		}
		KTEST_EXPECT(t, receive(&skb));
		KTEST_ASSERT(t, skb);
		const u8 *mac = skb_mac_header(skb);
		static const u8 want_tag[4] = { 0x81, 0x00, 0x60, 0xc8 }; // prio 3, id 200, no marker
		KTEST_EXPECT_MEMEQ(t, mac, vlan_addr, ETH_ALEN);
		KTEST_EXPECT_MEMEQ(t, mac + ETH_ALEN, other_addr, ETH_ALEN);
		KTEST_EXPECT_MEMEQ(t, mac + 12, want_tag, 4);
		KTEST_EXPECT_EQ(t, mac[16], 0x08);
		KTEST_EXPECT_EQ(t, skb->mac_len, VLAN_ETH_HLEN);
		KTEST_EXPECT_EQ(t, skb->data - mac, VLAN_ETH_HLEN);
		KTEST_EXPECT_EQ(t, skb->data[0], 0x40);
		KTEST_EXPECT_EQ(t, skb->len, 46u);
		if (clone) {
			KTEST_EXPECT_EQ(t, skb_mac_header(clone)[12], 0x08);
			kfree_skb(clone);
		}
		kfree_skb(skb);
	}
	vlan_fx_fini(&fx);
}

static void accepted_ids_are_counted(struct ktest *t)
{
	struct vlan_fx fx = {};
	const __be16 q = htons(ETH_P_8021Q);

	KTEST_ASSERT(t, vlan_fx_init(&fx, true));
	filter_added = filter_killed = 0;
	filter_refuse_vid = -1;
	rtnl_lock();
	KTEST_EXPECT_EQ(t, vlan_vid_add(fx.real, q, 7), 0);
	KTEST_EXPECT_EQ(t, vlan_vid_add(fx.real, q, 7), 0);
	KTEST_EXPECT_EQ(t, filter_added, 1);
	vlan_vid_del(fx.real, q, 7);
	KTEST_EXPECT(t, fx.real->vlan_info != NULL);
	KTEST_EXPECT_EQ(t, filter_killed, 0);
	vlan_vid_del(fx.real, q, 7);
	KTEST_EXPECT_EQ(t, filter_killed, 1);
	KTEST_EXPECT(t, fx.real->vlan_info == NULL);

	// The driver refuses: nothing is left behind, not even the table.
	filter_refuse_vid = 9;
	KTEST_EXPECT_EQ(t, vlan_vid_add(fx.real, q, 9), -ENOSPC);
	KTEST_EXPECT(t, fx.real->vlan_info == NULL);
	rtnl_unlock();
	filter_refuse_vid = -1;
	vlan_fx_fini(&fx);
}

// Copying a device's ids stops at the first refusal and takes back what it added.
static void ids_by_device_unwind(struct ktest *t)
{
	struct vlan_fx from = {}, to = {};
	const __be16 q = htons(ETH_P_8021Q);

	KTEST_ASSERT(t, vlan_fx_init(&from, false) && vlan_fx_init(&to, true));
	filter_added = filter_killed = 0;
	rtnl_lock();
	static const u16 vids[] = { 1, 2, 3 };
	for (u16 vid : vids)
		KTEST_EXPECT_EQ(t, vlan_vid_add(from.real, q, vid), 0);
	filter_refuse_vid = 2;
	KTEST_EXPECT_EQ(t, vlan_vids_add_by_dev(to.real, from.real), -ENOSPC);
	KTEST_EXPECT_EQ(t, filter_added, filter_killed);
	KTEST_EXPECT(t, to.real->vlan_info == NULL);
	filter_refuse_vid = -1;
	KTEST_EXPECT_EQ(t, vlan_vids_add_by_dev(to.real, from.real), 0);
	KTEST_EXPECT_EQ(t, to.real->vlan_info->nr_vids, 3u);
	vlan_vids_del_by_dev(to.real, from.real);
	KTEST_EXPECT(t, to.real->vlan_info == NULL);
	for (u16 vid : vids)
		vlan_vid_del(from.real, q, vid);
	rtnl_unlock();
	rcu_barrier();
	vlan_fx_fini(&from);
	vlan_fx_fini(&to);
}

KTEST_SUITE(vlan_core,
	KTEST_CASE(receive_to_vlan_device),
	KTEST_CASE(receive_keeps_tag_in_frame),
	KTEST_CASE(accepted_ids_are_counted),
	KTEST_CASE(ids_by_device_unwind));
