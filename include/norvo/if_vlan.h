// 802.1Q/802.1ad VLANs as the network core sees them: the table of VLAN devices stacked on a real
// device, the VLAN ids a device must accept, and the private area of a VLAN device. VLAN devices
// themselves come from a loadable module that fills these tables.
//
// A real device's vlan_info is published under RCU (read by the receive path without locks) and
// changed under RTNL only.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/rcupdate.h>
#include <norvo/seqlock.h>
#include <norvo/netdevice.h>
#include <norvo/if_ether.h>

extern "C" {

#define VLAN_N_VID 4096
#define VLAN_VID_MASK 0x0fff
#define VLAN_PRIO_MASK 0xe000
#define VLAN_PRIO_SHIFT 13

enum vlan_protos {
	VLAN_PROTO_8021Q = 0,
	VLAN_PROTO_8021AD = 1,
	VLAN_PROTO_NUM = 2,
};

// The device pointers of one protocol's ids, in parts of 512 allocated as ids are used.
#define VLAN_GROUP_ARRAY_SPLIT_PARTS 8
#define VLAN_GROUP_ARRAY_PART_LEN (VLAN_N_VID / VLAN_GROUP_ARRAY_SPLIT_PARTS)

struct vlan_group {
	unsigned int nr_vlan_devs;
	struct hlist_node hlist;
	struct net_device **vlan_devices_arrays[VLAN_PROTO_NUM][VLAN_GROUP_ARRAY_SPLIT_PARTS];
};

struct vlan_info {
	struct net_device *real_dev;
	struct vlan_group grp;
	struct list_head vid_list; // of vlan_vid_info
	unsigned int nr_vids;
	struct rcu_head rcu;
};

// One id the device accepts, counted by its users.
struct vlan_vid_info {
	struct list_head list;
	__be16 proto;
	u16 vid;
	int refcount;
};

enum vlan_flags {
	VLAN_FLAG_REORDER_HDR = 0x1,
	VLAN_FLAG_GVRP = 0x2,
	VLAN_FLAG_LOOSE_BINDING = 0x4,
	VLAN_FLAG_MVRP = 0x8,
};

struct vlan_pcpu_stats {
	u64 rx_packets;
	u64 rx_bytes;
	u64 rx_multicast;
	u64 tx_packets;
	u64 tx_bytes;
	seqcount_t syncp;
	u32 rx_errors;
	u32 tx_dropped;
};

// The private area of a VLAN device (the fields the core uses).
struct vlan_dev_priv {
	unsigned int nr_ingress_mappings;
	u32 ingress_priority_map[8];
	__be16 vlan_proto;
	u16 vlan_id;
	u16 flags;
	struct net_device *real_dev;
	struct vlan_pcpu_stats __percpu *vlan_pcpu_stats;
};

static inline struct vlan_dev_priv *vlan_dev_priv(const struct net_device *dev)
{
	return (struct vlan_dev_priv *)netdev_priv(dev);
}

static inline bool is_vlan_dev(const struct net_device *dev)
{
	return dev->priv_flags & IFF_802_1Q_VLAN;
}

bool vlan_do_receive(struct sk_buff **skb);
struct net_device *__vlan_find_dev_deep_rcu(struct net_device *dev, __be16 vlan_proto,
					    u16 vlan_id);
struct net_device *vlan_dev_real_dev(const struct net_device *dev);
u16 vlan_dev_vlan_id(const struct net_device *dev);
__be16 vlan_dev_vlan_proto(const struct net_device *dev);
bool vlan_uses_dev(const struct net_device *dev);
int vlan_vid_add(struct net_device *dev, __be16 proto, u16 vid);
void vlan_vid_del(struct net_device *dev, __be16 proto, u16 vid);
int vlan_vids_add_by_dev(struct net_device *dev, const struct net_device *by_dev);
void vlan_vids_del_by_dev(struct net_device *dev, const struct net_device *by_dev);
// Writes the out-of-band tag into the frame (which moves its two addresses in front of the tag);
// null when the packet had to be dropped.
struct sk_buff *__vlan_hwaccel_push_inside(struct sk_buff *skb);

} // extern "C"
