// The HIPPI link layer: device defaults, the 40-byte header with its I-field, the received
// type, the MTU range, address setting and the neighbour defaults.
#include <norvo/hippidevice.h>
#include <norvo/if_arp.h>
#include <norvo/if_ether.h>
#include <norvo/if_packet.h>
#include <norvo/byteorder.h>
#include <norvo/socket.h>
#include <norvo/ktest_log.h>
#include <net/neighbour.h>
#include "link_fixture.h"

static void hippi_device_defaults(struct ktest *t)
{
	static const struct link_defaults want = {
		"hip%d", ARPHRD_HIPPI, 40, 65280, 25, 0, &hippi_header_ops,
	};
	struct net_device *dev = alloc_hippi_dev(0);

	KTEST_ASSERT(t, dev);
	link_expect_defaults(t, dev, &want);
	free_netdev(dev);
}

static void hippi_headers(struct ktest *t)
{
	static const struct {
		unsigned short type;
		const u8 *daddr;
		unsigned int len;
		int ret;
		u32 d2_size;
		bool logged; // the length was not supplied
	} cases[] = {
		{ ETH_P_IP, link_peer, 100, 40, 108, false },
		{ ETH_P_ARP, nullptr, 100, -40, 108, false },
		{ ETH_P_IPV6, link_peer, 0, 40, 60 + 8, true }, // the packet's own length
	};
	struct net_device *dev = alloc_hippi_dev(0);

	KTEST_ASSERT(t, dev);
	memcpy(dev->dev_addr, link_own, 6);
	for (const auto &c : cases) {
		static const u8 zero[16] = {};
		struct sk_buff *skb = link_payload(60);
		struct ktest_log log;
		const struct hippi_cb *cb;

		KTEST_ASSERT(t, skb);
		memset(skb->cb, 0xCC, sizeof(skb->cb));
		ktest_log_start(&log);
		KTEST_EXPECT_EQ(t, dev_hard_header(skb, dev, c.type, c.daddr, nullptr, c.len), c.ret);
		KTEST_EXPECT_EQ(t, ktest_log_count(&log, "hippi_header(): length not supplied"),
				c.logged ? 1 : 0);

		const u8 *h = skb->data;
		const u8 fixed[4] = { 0x04, 0x80, 0x00, 0x18 };
		const u8 snap[8] = { 0xAA, 0xAA, 0x03, 0, 0, 0, (u8)(c.type >> 8), (u8)c.type };
		__be32 d2;

		KTEST_EXPECT_EQ(t, skb->len, 100u);
		KTEST_EXPECT_MEMEQ(t, h, fixed, 4);
		memcpy(&d2, h + 4, 4);
		KTEST_EXPECT_EQ(t, ntohl(d2), c.d2_size);
		KTEST_EXPECT_EQ(t, h[8], 0x00); // message type, width and control all 0
		KTEST_EXPECT_EQ(t, h[12], 0x22); // both address types 2
		KTEST_EXPECT_MEMEQ(t, h + 13, link_own + 3, 3);
		KTEST_EXPECT_MEMEQ(t, h + 16, zero, 16);
		KTEST_EXPECT_MEMEQ(t, h + 32, snap, 8);
		cb = (const struct hippi_cb *)skb->cb;
		if (c.daddr) {
			KTEST_EXPECT_MEMEQ(t, h + 9, c.daddr + 3, 3);
			KTEST_EXPECT_MEMEQ(t, &cb->ifield, c.daddr + 2, 4);
		} else {
			KTEST_EXPECT_EQ(t, cb->ifield, 0u);
		}
		KTEST_EXPECT_EQ(t, h[40], 0x5A);
		kfree_skb(skb);
	}
	free_netdev(dev);
}

// A frame whose 40-byte header carries IPv6 in its SNAP part, zeroes behind it.
static void hippi_ipv6_frame(u8 *frame, size_t len)
{
	memset(frame, 0, len);
	frame[32] = frame[33] = 0xAA;
	frame[34] = 0x03;
	frame[38] = 0x86;
	frame[39] = 0xDD;
}

static void hippi_received_type(struct ktest *t)
{
	u8 frame[40 + 10];
	struct net_device *dev = alloc_hippi_dev(0);

	KTEST_ASSERT(t, dev);
	hippi_ipv6_frame(frame, sizeof(frame));
	struct sk_buff *skb = link_frame(frame, sizeof(frame));

	KTEST_ASSERT(t, skb);
	unsigned char *start = skb->data;

	KTEST_EXPECT_EQ(t, ntohs(hippi_type_trans(skb, dev)), ETH_P_IPV6);
	KTEST_EXPECT(t, skb->dev == dev);
	KTEST_EXPECT(t, skb_mac_header(skb) == start);
	KTEST_EXPECT(t, skb->data == start + 40);
	KTEST_EXPECT_EQ(t, skb->len, 10u);
	kfree_skb(skb);
	free_netdev(dev);
}

// A frame shorter than the 40-byte header is left as it came, with no protocol and marked for
// another host, even where the bytes behind its end would make a header.
static void hippi_short_frames(struct ktest *t)
{
	static const struct {
		unsigned int len;
		u16 proto;
		unsigned int hlen;
		u8 pkt_type;
	} cases[] = {
		{ 0, 0, 0, PACKET_OTHERHOST },
		{ 32, 0, 0, PACKET_OTHERHOST },
		{ 39, 0, 0, PACKET_OTHERHOST },
		{ 40, ETH_P_IPV6, 40, PACKET_HOST },
	};
	u8 frame[40 + 10];
	struct net_device *dev = alloc_hippi_dev(0);

	KTEST_ASSERT(t, dev);
	hippi_ipv6_frame(frame, sizeof(frame));
	for (const auto &c : cases) {
		struct sk_buff *skb = link_frame(frame, sizeof(frame));

		KTEST_ASSERT(t, skb);
		skb_trim(skb, c.len);
		unsigned char *start = skb->data;
		u16 proto = ntohs(hippi_type_trans(skb, dev));

		KTEST_EXPECT_MSG(t, proto == c.proto, "%u bytes: protocol %#x", c.len, proto);
		KTEST_EXPECT(t, skb->dev == dev);
		KTEST_EXPECT(t, skb->data == start + c.hlen);
		KTEST_EXPECT_EQ(t, skb->len, c.len - c.hlen);
		KTEST_EXPECT_EQ(t, skb->pkt_type, c.pkt_type);
		kfree_skb(skb);
	}
	free_netdev(dev);
}

static void hippi_mtu_and_address(struct ktest *t)
{
	static const struct {
		int mtu, ret;
	} cases[] = {
		{ 67, -EINVAL }, { 68, 0 }, { 9000, 0 }, { 65280, 0 }, { 65281, -EINVAL },
	};
	struct net_device *dev = alloc_hippi_dev(0);
	struct sockaddr sa = {};

	KTEST_ASSERT(t, dev);
	for (const auto &c : cases) {
		dev->mtu = 1000;
		KTEST_EXPECT_EQ(t, hippi_change_mtu(dev, c.mtu), c.ret);
		KTEST_EXPECT_EQ(t, dev->mtu, c.ret ? 1000u : (unsigned int)c.mtu);
	}

	memcpy(sa.sa_data, link_peer, 6);
	memset(dev->dev_addr, 0, 6);
	// A running device keeps its address.
	set_bit(__LINK_STATE_START, &dev->state);
	KTEST_EXPECT_EQ(t, hippi_mac_addr(dev, &sa), -EBUSY);
	KTEST_EXPECT_EQ(t, dev->dev_addr[5], 0);
	clear_bit(__LINK_STATE_START, &dev->state);
	KTEST_EXPECT_EQ(t, hippi_mac_addr(dev, &sa), 0);
	KTEST_EXPECT_MEMEQ(t, dev->dev_addr, link_peer, 6);
	free_netdev(dev);
}

static void hippi_neighbour_defaults(struct ktest *t)
{
	static const struct {
		int family;
		int ucast; // unicast probes after set-up (3 before)
	} cases[] = {
		{ AF_INET, 0 },
		{ AF_INET6, 3 }, // neighbour discovery keeps its unicast probes
	};

	for (const auto &c : cases) {
		struct neigh_table tbl = {};
		struct neigh_parms p = {};

		tbl.family = c.family;
		p.tbl = &tbl;
		NEIGH_VAR(&p, MCAST_PROBES) = 3;
		NEIGH_VAR(&p, UCAST_PROBES) = 3;
		NEIGH_VAR(&p, APP_PROBES) = 3;
		KTEST_EXPECT_EQ(t, hippi_neigh_setup_dev(nullptr, &p), 0);
		KTEST_EXPECT_EQ(t, NEIGH_VAR(&p, MCAST_PROBES), 0);
		KTEST_EXPECT_EQ(t, NEIGH_VAR(&p, UCAST_PROBES), c.ucast);
		KTEST_EXPECT_EQ(t, NEIGH_VAR(&p, APP_PROBES), 3);
		// The values are marked as set, so that table defaults no longer override them.
		KTEST_EXPECT(t, test_bit(NEIGH_VAR_MCAST_PROBES, p.data_state));
		KTEST_EXPECT_EQ(t, test_bit(NEIGH_VAR_UCAST_PROBES, p.data_state), c.ucast == 0);
	}
}

KTEST_SUITE(hippi,
	    KTEST_CASE(hippi_device_defaults),
	    KTEST_CASE(hippi_headers),
	    KTEST_CASE(hippi_received_type),
	    KTEST_CASE(hippi_short_frames),
	    KTEST_CASE(hippi_mtu_and_address),
	    KTEST_CASE(hippi_neighbour_defaults));
