// The HIPPI link layer for drivers: the device allocator with the medium's defaults, the header
// builder, the receive-side type, the MTU check, address setting and the neighbour defaults.
#pragma once
#include <norvo/if_hippi.h>
#include <norvo/netdevice.h>

struct neigh_parms;

// Kept in the packet's control block by the header builder: the I-field the driver sends the
// packet to (bytes 2..5 of the destination), 0 while the destination is unresolved.
struct hippi_cb {
	__u32 ifield;
};

extern "C" {
extern const struct header_ops hippi_header_ops;

int hippi_header(struct sk_buff *skb, struct net_device *dev, unsigned short type,
		 const void *daddr, const void *saddr, unsigned int len);
__be16 hippi_type_trans(struct sk_buff *skb, struct net_device *dev);
int hippi_change_mtu(struct net_device *dev, int new_mtu);
int hippi_mac_addr(struct net_device *dev, void *p);
int hippi_neigh_setup_dev(struct net_device *dev, struct neigh_parms *p);
void hippi_setup(struct net_device *dev);
struct net_device *alloc_hippi_dev(int sizeof_priv);
}
