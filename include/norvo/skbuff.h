// Packet buffers: the part of the record that packet filters read (the converted programs'
// ancillary loads and the interpreter's packet loads). The packet layer owns the rest.
//
// The linear part runs from `data` for len − data_len bytes; `head` .. `tail` bound the whole
// buffer, and the header offsets count from `head`.
#pragma once
#include <norvo/types.h>
#include <norvo/compiler.h>

struct net_device;

struct sk_buff {
	struct net_device *dev;
	unsigned int len;
	unsigned int data_len;
	u16 mac_header;
	u16 network_header;
	u32 mark;
	u32 hash;
	u16 queue_mapping;
	__be16 protocol;
	__be16 vlan_proto;
	u16 vlan_tci;
	u8 pkt_type; // low 3 bits: the packet type
	unsigned char *head;
	unsigned char *data;
	unsigned char *tail;
};

static inline unsigned int skb_headlen(const struct sk_buff *skb)
{
	return skb->len - skb->data_len;
}

static inline unsigned char *skb_mac_header(const struct sk_buff *skb)
{
	return skb->head + skb->mac_header;
}

static inline unsigned char *skb_network_header(const struct sk_buff *skb)
{
	return skb->head + skb->network_header;
}
