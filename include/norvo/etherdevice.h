// Ethernet devices: address classes and the helpers Ethernet drivers use. The exported
// routines (eth_type_trans, eth_header, ether_setup, ...) are declared in netdevice.h.
#pragma once
#include <norvo/netdevice.h>
#include <norvo/random.h>
#include <norvo/string.h>

#define alloc_etherdev(sizeof_priv) alloc_etherdev_mqs(sizeof_priv, 1, 1)
#define alloc_etherdev_mq(sizeof_priv, count) alloc_etherdev_mqs(sizeof_priv, count, count)

// Link-local group addresses 01:80:C2:00:00:00 to 01:80:C2:00:00:0F.
static inline bool is_link_local_ether_addr(const u8 *addr)
{
	static const u8 base[ETH_ALEN] = { 0x01, 0x80, 0xc2, 0x00, 0x00, 0x00 };

	return memcmp(addr, base, ETH_ALEN - 1) == 0 && (addr[5] & 0xf0) == 0;
}

static inline bool is_zero_ether_addr(const u8 *addr)
{
	return (addr[0] | addr[1] | addr[2] | addr[3] | addr[4] | addr[5]) == 0;
}

// Bit 0 of the first octet marks a group address.
static inline bool is_multicast_ether_addr(const u8 *addr)
{
	return addr[0] & 0x01;
}

static inline bool is_local_ether_addr(const u8 *addr)
{
	return addr[0] & 0x02;
}

static inline bool is_broadcast_ether_addr(const u8 *addr)
{
	return (addr[0] & addr[1] & addr[2] & addr[3] & addr[4] & addr[5]) == 0xff;
}

static inline bool is_unicast_ether_addr(const u8 *addr)
{
	return !is_multicast_ether_addr(addr);
}

// A station address: neither a group address nor all zero.
static inline bool is_valid_ether_addr(const u8 *addr)
{
	return !is_multicast_ether_addr(addr) && !is_zero_ether_addr(addr);
}

// Every received frame compares its destination: two loads a side instead of a byte loop.
static inline bool ether_addr_equal(const u8 *addr1, const u8 *addr2)
{
	u32 a0, b0;
	u16 a1, b1;

	__builtin_memcpy(&a0, addr1, 4);
	__builtin_memcpy(&b0, addr2, 4);
	__builtin_memcpy(&a1, addr1 + 4, 2);
	__builtin_memcpy(&b1, addr2 + 4, 2);
	return ((a0 ^ b0) | (u32)(a1 ^ b1)) == 0;
}

static inline void ether_addr_copy(u8 *dst, const u8 *src)
{
	memcpy(dst, src, ETH_ALEN);
}

static inline void eth_broadcast_addr(u8 *addr)
{
	memset(addr, 0xff, ETH_ALEN);
}

static inline void eth_zero_addr(u8 *addr)
{
	memset(addr, 0, ETH_ALEN);
}

// A random, locally administered unicast address.
static inline void eth_random_addr(u8 *addr)
{
	get_random_bytes(addr, ETH_ALEN);
	addr[0] &= 0xfe;
	addr[0] |= 0x02;
}

static inline void eth_hw_addr_random(struct net_device *dev)
{
	dev->addr_assign_type = NET_ADDR_RANDOM;
	eth_random_addr(dev->dev_addr);
}

static inline void eth_hw_addr_inherit(struct net_device *dst, struct net_device *src)
{
	dst->addr_assign_type = src->addr_assign_type;
	ether_addr_copy(dst->dev_addr, src->dev_addr);
}

static inline struct ethhdr *eth_hdr(const struct sk_buff *skb)
{
	return (struct ethhdr *)skb_mac_header(skb);
}

extern "C" __be16 eth_8023_type(const struct sk_buff *skb);

// The pull of a linear Ethernet header at the data and the packet's class by its destination:
// eth_type_trans without the device's and mac header's set-up and the type's read.
static __always_inline const struct ethhdr *__eth_pull_classify(struct sk_buff *skb,
								 const struct net_device *dev)
{
	const struct ethhdr *eth = (const struct ethhdr *)skb->data;

	// The header is in the linear part now, so what is left after it still holds the paged
	// part: the pull needs no test of its own.
	skb->len -= ETH_HLEN;
	skb->data += ETH_HLEN;

	if (unlikely(is_multicast_ether_addr(eth->h_dest))) {
		if (ether_addr_equal(eth->h_dest, dev->broadcast))
			skb->pkt_type = PACKET_BROADCAST;
		else
			skb->pkt_type = PACKET_MULTICAST;
	} else if (unlikely(!ether_addr_equal(eth->h_dest, dev->dev_addr))) {
		skb->pkt_type = PACKET_OTHERHOST;
	}
	return eth;
}

// eth_type_trans, inline for the loopback device, whose every packet is classified here on its
// way back in. Runt frames carry no protocol: nothing is pulled, nothing read, and no handler
// but the all-protocol taps will take the buffer.
static __always_inline __be16 __eth_type_trans(struct sk_buff *skb, struct net_device *dev)
{
	skb->dev = dev;
	skb_reset_mac_header(skb);
	if (unlikely(!pskb_may_pull(skb, ETH_HLEN))) {
		skb->pkt_type = PACKET_OTHERHOST;
		return 0;
	}
	const struct ethhdr *eth = __eth_pull_classify(skb, dev);

	if (likely(ntohs(eth->h_proto) >= ETH_P_802_3_MIN))
		return eth->h_proto;
	return eth_8023_type(skb);
}
