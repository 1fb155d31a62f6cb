// The Ethernet link layer: the template every Ethernet device starts from, classification of
// received frames, link-layer header construction and caching, hardware-address changes and
// the MTU check. Everything here is reentrant and lock-free; address changes run under RTNL
// in their callers.
//
// Trust boundary: a received frame's length comes from the wire. A frame shorter than the
// Ethernet header is classified without reading a header it does not have.
#include <norvo/etherdevice.h>
#include <norvo/if_arp.h>
#include <norvo/string.h>
#include <norvo/kernel.h>
#include <norvo/mm.h>
#include <norvo/export.h>
#include <norvo/flow_dissector.h>
#include <net/neighbour.h>
#include <norvo/init.h>
#include <norvo/rcupdate.h>
#include <net/gro.h>

// ---- Received frames ----

// An 802.3 length. Raw 802.3 frames of old IPX stacks start their payload with FFFF; anything
// else is 802.2 LLC. Apart, so that the Ethernet II frames of every packet carry no buffer for it.
noinline __be16 eth_8023_type(const struct sk_buff *skb)
{
	unsigned short _service_access_point;
	const unsigned short *sap;

	sap = (const unsigned short *)skb_header_pointer(skb, 0, sizeof(*sap), &_service_access_point);
	if (sap && *sap == 0xFFFF)
		return htons(ETH_P_802_3);
	return htons(ETH_P_802_2);
}

__be16 eth_type_trans(struct sk_buff *skb, struct net_device *dev)
{
	return __eth_type_trans(skb, dev);
}
EXPORT_SYMBOL(eth_type_trans);

// The length of a frame's headers, for drivers that copy only those into the linear part.
u32 eth_get_headlen(void *data, unsigned int len)
{
	const struct ethhdr *eth = (const struct ethhdr *)data;
	struct flow_keys keys;

	if (unlikely(len < ETH_HLEN))
		return len;
	if (!__skb_flow_dissect(nullptr, &keys, data, eth->h_proto, sizeof(*eth), len))
		return max_t(u32, keys.thoff, sizeof(*eth));
	return min_t(u32, __skb_get_poff(nullptr, data, &keys, len), len);
}
EXPORT_SYMBOL(eth_get_headlen);

// ---- Header construction and caching ----

int eth_header(struct sk_buff *skb, struct net_device *dev, unsigned short type,
	       const void *daddr, const void *saddr, unsigned int len)
{
	struct ethhdr *eth = (struct ethhdr *)skb_push(skb, ETH_HLEN);

	if (type != ETH_P_802_3 && type != ETH_P_802_2)
		eth->h_proto = htons(type);
	else
		eth->h_proto = htons(len);

	if (!saddr)
		saddr = dev->dev_addr;
	memcpy(eth->h_source, saddr, ETH_ALEN);

	if (daddr) {
		memcpy(eth->h_dest, daddr, ETH_ALEN);
		return ETH_HLEN;
	}
	// Devices that never resolve neighbours get an empty destination now.
	if (dev->flags & (IFF_LOOPBACK | IFF_NOARP)) {
		eth_zero_addr(eth->h_dest);
		return ETH_HLEN;
	}
	return -ETH_HLEN;
}
EXPORT_SYMBOL(eth_header);

int eth_header_parse(const struct sk_buff *skb, unsigned char *haddr)
{
	const struct ethhdr *eth = eth_hdr(skb);

	memcpy(haddr, eth->h_source, ETH_ALEN);
	return ETH_ALEN;
}
EXPORT_SYMBOL(eth_header_parse);

static struct ethhdr *hh_eth(struct hh_cache *hh)
{
	return (struct ethhdr *)((u8 *)hh->hh_data + (HH_DATA_OFF(sizeof(struct ethhdr))));
}

static void eth_header_cache_fill(struct hh_cache *hh, const struct net_device *dev,
				  const unsigned char *haddr, __be16 type)
{
	struct ethhdr *eth = hh_eth(hh);

	eth->h_proto = type;
	memcpy(eth->h_source, dev->dev_addr, ETH_ALEN);
	memcpy(eth->h_dest, haddr, ETH_ALEN);
	// Output reads the length without the entry's lock and copies the header when it is set:
	// the header must be complete before the length shows.
	smp_store_release(&hh->hh_len, (u16)ETH_HLEN);
}

int eth_header_cache(const struct neighbour *neigh, struct hh_cache *hh, __be16 type)
{
	// 802.3 frames carry their length in the type field: nothing fixed to cache.
	if (type == htons(ETH_P_802_3))
		return -1;
	eth_header_cache_fill(hh, neigh->dev, neigh->ha, type);
	return 0;
}
EXPORT_SYMBOL(eth_header_cache);

void eth_header_cache_update(struct hh_cache *hh, const struct net_device *,
			     const unsigned char *haddr)
{
	memcpy(hh_eth(hh)->h_dest, haddr, ETH_ALEN);
}
EXPORT_SYMBOL(eth_header_cache_update);

const struct header_ops eth_header_ops = {
	.create = eth_header,
	.parse = eth_header_parse,
	.cache = eth_header_cache,
	.cache_update = eth_header_cache_update,
};

// ---- Addresses and MTU ----

int eth_prepare_mac_addr_change(struct net_device *dev, void *p)
{
	const struct sockaddr *addr = (const struct sockaddr *)p;

	if (!(dev->priv_flags & IFF_LIVE_ADDR_CHANGE) && netif_running(dev))
		return -EBUSY;
	if (!is_valid_ether_addr((const u8 *)addr->sa_data))
		return -EADDRNOTAVAIL;
	return 0;
}
EXPORT_SYMBOL(eth_prepare_mac_addr_change);

void eth_commit_mac_addr_change(struct net_device *dev, void *p)
{
	const struct sockaddr *addr = (const struct sockaddr *)p;

	memcpy(dev->dev_addr, addr->sa_data, ETH_ALEN);
}
EXPORT_SYMBOL(eth_commit_mac_addr_change);

int eth_mac_addr(struct net_device *dev, void *p)
{
	int ret = eth_prepare_mac_addr_change(dev, p);

	if (ret < 0)
		return ret;
	eth_commit_mac_addr_change(dev, p);
	return 0;
}
EXPORT_SYMBOL(eth_mac_addr);

int eth_change_mtu(struct net_device *dev, int new_mtu)
{
	if (new_mtu < ETH_MIN_MTU || new_mtu > ETH_DATA_LEN)
		return -EINVAL;
	dev->mtu = new_mtu;
	return 0;
}
EXPORT_SYMBOL(eth_change_mtu);

int eth_validate_addr(struct net_device *dev)
{
	if (!is_valid_ether_addr(dev->dev_addr))
		return -EADDRNOTAVAIL;
	return 0;
}
EXPORT_SYMBOL(eth_validate_addr);

// ---- Devices ----

void ether_setup(struct net_device *dev)
{
	dev->header_ops = &eth_header_ops;
	dev->type = ARPHRD_ETHER;
	dev->hard_header_len = ETH_HLEN;
	dev->mtu = ETH_DATA_LEN;
	dev->addr_len = ETH_ALEN;
	dev->tx_queue_len = 1000;
	dev->flags = IFF_BROADCAST | IFF_MULTICAST;
	dev->priv_flags |= IFF_TX_SKB_SHARING;
	eth_broadcast_addr(dev->broadcast);
}
EXPORT_SYMBOL(ether_setup);

struct net_device *alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs)
{
	return alloc_netdev_mqs(sizeof_priv, "eth%d", NET_NAME_UNKNOWN, ether_setup, txqs, rxqs);
}
EXPORT_SYMBOL(alloc_etherdev_mqs);

ssize_t sysfs_format_mac(char *buf, const unsigned char *addr, int len)
{
	return scnprintf(buf, PAGE_SIZE, "%*phC\n", len, addr);
}
EXPORT_SYMBOL(sysfs_format_mac);

// ---- Generic receive offload of bridged Ethernet frames ----
//
// An Ethernet frame carried inside another protocol (transparent Ethernet bridging): held packets
// stay in one flow only while their inner Ethernet headers match, and the inner type's offload
// takes over behind the header.

struct sk_buff **eth_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
	unsigned int off_eth = skb_gro_offset(skb);
	unsigned int hlen = off_eth + sizeof(struct ethhdr);
	struct sk_buff **pp = nullptr;
	struct packet_offload *ptype;
	const struct ethhdr *eh;
	int flush = 1;

	eh = (const struct ethhdr *)skb_gro_header_fast(skb, off_eth);
	if (skb_gro_header_hard(skb, hlen)) {
		eh = (const struct ethhdr *)skb_gro_header_slow(skb, hlen, off_eth);
		if (unlikely(!eh))
			goto out;
	}
	flush = 0;
	for (struct sk_buff *p = *head; p; p = p->next) {
		if (!NAPI_GRO_CB(p)->same_flow)
			continue;
		if (memcmp(eh, p->data + off_eth, sizeof(*eh)))
			NAPI_GRO_CB(p)->same_flow = 0;
	}

	rcu_read_lock();
	ptype = gro_find_receive_by_type(eh->h_proto);
	if (!ptype) {
		flush = 1;
		goto out_unlock;
	}
	skb_gro_pull(skb, sizeof(*eh));
	// A checksum over the whole frame no longer covers what the inner protocol sees.
	if (NAPI_GRO_CB(skb)->csum_valid)
		NAPI_GRO_CB(skb)->csum =
			csum_sub(NAPI_GRO_CB(skb)->csum, csum_partial(eh, sizeof(*eh), 0));
	pp = ptype->callbacks.gro_receive(head, skb);
out_unlock:
	rcu_read_unlock();
out:
	NAPI_GRO_CB(skb)->flush |= flush;
	return pp;
}
EXPORT_SYMBOL(eth_gro_receive);

int eth_gro_complete(struct sk_buff *skb, int nhoff)
{
	const struct ethhdr *eh = (const struct ethhdr *)(skb->data + nhoff);
	struct packet_offload *ptype;
	int err = -ENOSYS;

	if (skb->encapsulation)
		skb->inner_mac_header = (u16)(skb->data - skb->head + nhoff);
	rcu_read_lock();
	ptype = gro_find_complete_by_type(eh->h_proto);
	if (ptype)
		err = ptype->callbacks.gro_complete(skb, nhoff + (int)sizeof(*eh));
	rcu_read_unlock();
	return err;
}
EXPORT_SYMBOL(eth_gro_complete);

static struct packet_offload eth_packet_offload = {
	.type = htons(ETH_P_TEB),
	.priority = 0,
	.callbacks = {
		.gro_receive = eth_gro_receive,
		.gro_complete = eth_gro_complete,
	},
};

static int __init eth_offload_init(void)
{
	dev_add_offload(&eth_packet_offload);
	return 0;
}
fs_initcall(eth_offload_init);
