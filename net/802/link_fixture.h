// Shared by the Fibre Channel, FDDI and HIPPI suites (test image only): buffers with room for a
// link-layer header, and the checks of a medium's device defaults.
#pragma once
#include <norvo/netdevice.h>
#include <norvo/skbuff.h>
#include <norvo/string.h>
#include <norvo/ktest.h>

#define LINK_HEADROOM 64

static const u8 link_own[6] = { 0x02, 0x10, 0x20, 0x30, 0x40, 0x50 };
static const u8 link_peer[6] = { 0x00, 0x11, 0x22, 0x33, 0x44, 0x55 };
static const u8 link_bcast[6] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };
static const u8 link_group[6] = { 0x01, 0x80, 0xc2, 0x00, 0x00, 0x01 };
static const u8 link_src[6] = { 0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee };

// A buffer of payload bytes of 0x5A with LINK_HEADROOM bytes of 0xEE in front of it.
static inline struct sk_buff *link_payload(unsigned int payload)
{
	struct sk_buff *skb = alloc_skb(LINK_HEADROOM + payload, GFP_KERNEL);

	if (!skb)
		return nullptr;
	memset(skb->head, 0xEE, LINK_HEADROOM);
	skb_reserve(skb, LINK_HEADROOM);
	memset(skb_put(skb, payload), 0x5A, payload);
	return skb;
}

// A received frame: the bytes of frame, as a driver hands them up.
static inline struct sk_buff *link_frame(const u8 *frame, unsigned int len)
{
	struct sk_buff *skb = alloc_skb(len + 16, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, 16);
	memcpy(skb_put(skb, len), frame, len);
	return skb;
}

struct link_defaults {
	const char *name; // the pattern before registration
	unsigned short type;
	unsigned short hard_header_len;
	unsigned int mtu;
	unsigned long tx_queue_len;
	unsigned int flags;
	const struct header_ops *ops;
};

static inline void link_expect_defaults(struct ktest *t, struct net_device *dev,
					const struct link_defaults *d)
{
	KTEST_EXPECT_STREQ(t, dev->name, d->name);
	KTEST_EXPECT_EQ(t, dev->type, d->type);
	KTEST_EXPECT_EQ(t, dev->hard_header_len, d->hard_header_len);
	KTEST_EXPECT_EQ(t, dev->mtu, d->mtu);
	KTEST_EXPECT_EQ(t, dev->addr_len, 6);
	KTEST_EXPECT_EQ(t, dev->tx_queue_len, d->tx_queue_len);
	KTEST_EXPECT_EQ(t, dev->flags, d->flags);
	KTEST_EXPECT_MEMEQ(t, dev->broadcast, link_bcast, 6);
	KTEST_EXPECT(t, dev->header_ops == d->ops);
	KTEST_EXPECT(t, d->ops->create && !d->ops->parse && !d->ops->cache &&
			!d->ops->cache_update);
	KTEST_EXPECT_EQ(t, dev->num_tx_queues, 1u);
	KTEST_EXPECT_EQ(t, dev->num_rx_queues, 1u);
	KTEST_EXPECT_EQ(t, dev->name_assign_type, NET_NAME_UNKNOWN);
}
