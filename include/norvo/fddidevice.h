// The FDDI link layer for drivers: the device allocator with the medium's defaults, the header
// builder, the receive-side protocol classification and the MTU check.
#pragma once
#include <norvo/if_fddi.h>
#include <norvo/netdevice.h>

extern "C" {
extern const struct header_ops fddi_header_ops;

int fddi_header(struct sk_buff *skb, struct net_device *dev, unsigned short type,
		const void *daddr, const void *saddr, unsigned int len);
__be16 fddi_type_trans(struct sk_buff *skb, struct net_device *dev);
int fddi_change_mtu(struct net_device *dev, int new_mtu);
void fddi_setup(struct net_device *dev);
struct net_device *alloc_fddidev(int sizeof_priv);
}
