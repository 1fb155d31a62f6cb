// The FDDI link layer: device defaults, the header builder's SNAP and plain forms, the
// classification of received frames, and the MTU range.
#include <norvo/fddidevice.h>
#include <norvo/if_arp.h>
#include <norvo/if_ether.h>
#include <norvo/if_packet.h>
#include <norvo/byteorder.h>
#include "link_fixture.h"

static void fddi_device_defaults(struct ktest *t)
{
	static const struct link_defaults want = {
		"fddi%d", ARPHRD_FDDI, 24, 4470, 100, IFF_BROADCAST | IFF_MULTICAST, &fddi_header_ops,
	};
	struct net_device *dev = alloc_fddidev(0);

	KTEST_ASSERT(t, dev);
	link_expect_defaults(t, dev, &want);
	free_netdev(dev);
}

static void fddi_headers(struct ktest *t)
{
	static const struct {
		unsigned short type;
		const u8 *daddr, *saddr;
		int ret;
	} cases[] = {
		{ ETH_P_IP, link_peer, nullptr, 21 },
		{ ETH_P_IPV6, link_peer, link_src, 21 },
		{ ETH_P_ARP, link_bcast, nullptr, 21 },
		{ ETH_P_802_2, link_peer, nullptr, 13 }, // the protocol brings its own 802.2 header
		{ ETH_P_IP, nullptr, nullptr, -21 },
		{ ETH_P_802_2, nullptr, link_src, -13 },
	};
	struct net_device *dev = alloc_fddidev(0);

	KTEST_ASSERT(t, dev);
	memcpy(dev->dev_addr, link_own, 6);
	for (const auto &c : cases) {
		struct sk_buff *skb = link_payload(10);

		KTEST_ASSERT(t, skb);
		int ret = dev_hard_header(skb, dev, c.type, c.daddr, c.saddr, 10);
		int hlen = ret < 0 ? -ret : ret;
		const u8 snap[8] = { 0xAA, 0xAA, 0x03, 0, 0, 0, (u8)(c.type >> 8), (u8)c.type };

		KTEST_EXPECT_EQ(t, ret, c.ret);
		KTEST_EXPECT_EQ(t, skb->len, 10u + hlen);
		KTEST_EXPECT_EQ(t, skb->data[0], 0x54);
		if (c.daddr)
			KTEST_EXPECT_MEMEQ(t, skb->data + 1, c.daddr, 6);
		KTEST_EXPECT_MEMEQ(t, skb->data + 7, c.saddr ? c.saddr : link_own, 6);
		if (hlen == 21)
			KTEST_EXPECT_MEMEQ(t, skb->data + 13, snap, 8);
		KTEST_EXPECT_EQ(t, skb->data[hlen], 0x5A);
		kfree_skb(skb);
	}
	free_netdev(dev);
}

static void fddi_received_frames(struct ktest *t)
{
	static const struct {
		const u8 *dest;
		u8 dsap;
		bool promisc;
		u16 proto;
		unsigned int hlen;
		u8 pkt_type;
	} cases[] = {
		{ link_own, 0xAA, false, ETH_P_IP, 21, PACKET_HOST },
		{ link_own, 0xE0, false, ETH_P_802_2, 13, PACKET_HOST },
		{ link_bcast, 0xAA, false, ETH_P_IP, 21, PACKET_BROADCAST },
		{ link_group, 0xE0, false, ETH_P_802_2, 13, PACKET_MULTICAST },
		{ link_peer, 0xAA, false, ETH_P_IP, 21, PACKET_HOST }, // the adapter filtered
		{ link_peer, 0xAA, true, ETH_P_IP, 21, PACKET_OTHERHOST },
		{ link_own, 0xAA, true, ETH_P_IP, 21, PACKET_HOST },
	};
	struct net_device *dev = alloc_fddidev(0);

	KTEST_ASSERT(t, dev);
	memcpy(dev->dev_addr, link_own, 6);
	for (const auto &c : cases) {
		u8 frame[21 + 8];

		memset(frame, 0x77, sizeof(frame));
		frame[0] = 0x54;
		memcpy(frame + 1, c.dest, 6);
		memcpy(frame + 7, link_src, 6);
		frame[13] = c.dsap;
		frame[14] = c.dsap;
		frame[15] = 0x03;
		frame[16] = frame[17] = frame[18] = 0;
		frame[19] = 0x08;
		frame[20] = 0x00;
		dev->flags = c.promisc ? dev->flags | IFF_PROMISC : dev->flags & ~IFF_PROMISC;

		struct sk_buff *skb = link_frame(frame, sizeof(frame));

		KTEST_ASSERT(t, skb);
		unsigned char *start = skb->data;

		KTEST_EXPECT_EQ(t, ntohs(fddi_type_trans(skb, dev)), c.proto);
		KTEST_EXPECT(t, skb->dev == dev);
		KTEST_EXPECT(t, skb_mac_header(skb) == start);
		KTEST_EXPECT(t, skb->data == start + c.hlen);
		KTEST_EXPECT_EQ(t, skb->len, sizeof(frame) - c.hlen);
		KTEST_EXPECT_EQ(t, skb->pkt_type, c.pkt_type);
		kfree_skb(skb);
	}
	free_netdev(dev);
}

// A frame shorter than the header its DSAP announces is left as it came, with no protocol and
// marked for another host, even where the bytes behind its end would make a header.
static void fddi_short_frames(struct ktest *t)
{
	static const struct {
		unsigned int len;
		u8 dsap;
		u16 proto;
		unsigned int hlen;
		u8 pkt_type;
	} cases[] = {
		{ 0, 0xAA, 0, 0, PACKET_OTHERHOST },
		{ 13, 0xAA, 0, 0, PACKET_OTHERHOST }, // no DSAP
		{ 13, 0xE0, 0, 0, PACKET_OTHERHOST },
		{ 14, 0xAA, 0, 0, PACKET_OTHERHOST }, // SNAP announced, 7 bytes of it missing
		{ 20, 0xAA, 0, 0, PACKET_OTHERHOST },
		{ 14, 0xE0, ETH_P_802_2, 13, PACKET_HOST },
		{ 21, 0xAA, ETH_P_IP, 21, PACKET_HOST },
	};
	struct net_device *dev = alloc_fddidev(0);

	KTEST_ASSERT(t, dev);
	memcpy(dev->dev_addr, link_own, 6);
	for (const auto &c : cases) {
		u8 frame[21 + 8];

		memset(frame, 0x77, sizeof(frame));
		frame[0] = 0x54;
		memcpy(frame + 1, link_own, 6);
		memcpy(frame + 7, link_src, 6);
		frame[13] = frame[14] = c.dsap;
		frame[15] = 0x03;
		frame[16] = frame[17] = frame[18] = 0;
		frame[19] = 0x08;
		frame[20] = 0x00;

		struct sk_buff *skb = link_frame(frame, sizeof(frame));

		KTEST_ASSERT(t, skb);
		skb_trim(skb, c.len);
		unsigned char *start = skb->data;
		u16 proto = ntohs(fddi_type_trans(skb, dev));

		KTEST_EXPECT_MSG(t, proto == c.proto, "%u bytes, DSAP %#x: protocol %#x", c.len,
				 c.dsap, proto);
		KTEST_EXPECT(t, skb->dev == dev);
		KTEST_EXPECT(t, skb->data == start + c.hlen);
		KTEST_EXPECT_EQ(t, skb->len, c.len - c.hlen);
		KTEST_EXPECT_EQ(t, skb->pkt_type, c.pkt_type);
		kfree_skb(skb);
	}
	free_netdev(dev);
}

static void fddi_mtu_range(struct ktest *t)
{
	static const struct {
		int mtu, ret;
	} cases[] = {
		{ 20, -EINVAL }, { 21, 0 }, { 1500, 0 }, { 4470, 0 }, { 4471, -EINVAL }, { -1, -EINVAL },
	};
	struct net_device *dev = alloc_fddidev(0);

	KTEST_ASSERT(t, dev);
	for (const auto &c : cases) {
		dev->mtu = 1000;
		KTEST_EXPECT_EQ(t, fddi_change_mtu(dev, c.mtu), c.ret);
		KTEST_EXPECT_EQ(t, dev->mtu, c.ret ? 1000u : (unsigned int)c.mtu);
	}
	free_netdev(dev);
}

KTEST_SUITE(fddi,
	    KTEST_CASE(fddi_device_defaults),
	    KTEST_CASE(fddi_headers),
	    KTEST_CASE(fddi_received_frames),
	    KTEST_CASE(fddi_short_frames),
	    KTEST_CASE(fddi_mtu_range));
