// The Fibre Channel link layer for drivers: the device allocator with the medium's defaults and
// the header builder.
#pragma once
#include <norvo/if_fc.h>
#include <norvo/netdevice.h>

extern "C" {
extern const struct header_ops fc_header_ops;

int fc_header(struct sk_buff *skb, struct net_device *dev, unsigned short type,
	      const void *daddr, const void *saddr, unsigned int len);
void fc_setup(struct net_device *dev);
struct net_device *alloc_fcdev(int sizeof_priv);
}
