// The Ethernet link layer: classification of received frames (runts included), header
// construction and caching, address changes and the MTU range.
#include <norvo/ktest.h>
#include <norvo/etherdevice.h>
#include <norvo/if_arp.h>
#include <norvo/skbuff.h>
#include <norvo/string.h>
#include <net/rtnetlink.h>
#include <net/gro.h>

static const u8 own[ETH_ALEN] = { 0x02, 0x00, 0x00, 0x00, 0x00, 0x01 };
static const u8 other[ETH_ALEN] = { 0x02, 0x00, 0x00, 0x00, 0x00, 0x02 };
static const u8 bcast[ETH_ALEN] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };
static const u8 mcast[ETH_ALEN] = { 0x01, 0x00, 0x5e, 0x00, 0x00, 0x01 };

static struct net_device *eth_test_dev(void)
{
	struct net_device *dev = alloc_etherdev(0);

	if (dev)
		memcpy(dev->dev_addr, own, ETH_ALEN);
	return dev;
}

// A frame of len bytes: destination, source own, type, then payload p0 p1 and zeros.
static struct sk_buff *frame(const u8 *dest, u16 type, u8 p0, u8 p1, unsigned int len)
{
	struct sk_buff *skb = alloc_skb(len + 16, GFP_KERNEL);
	u8 buf[64] = {};

	if (!skb)
		return nullptr;
	memcpy(buf, dest, ETH_ALEN);
	memcpy(buf + 6, other, ETH_ALEN);
	buf[12] = type >> 8;
	buf[13] = type & 0xff;
	buf[14] = p0;
	buf[15] = p1;
	skb_reserve(skb, 16);
	memcpy(skb_put(skb, len), buf, len < sizeof(buf) ? len : sizeof(buf));
	return skb;
}

static void classify_frames(struct ktest *t)
{
	static const struct {
		const u8 *dest;
		u16 type;
		u8 p0, p1;
		u16 proto;
		u8 pkt_type;
	} cases[] = {
		{ bcast, ETH_P_IP, 0, 0, ETH_P_IP, PACKET_BROADCAST },
		{ mcast, ETH_P_IP, 0, 0, ETH_P_IP, PACKET_MULTICAST },
		{ other, ETH_P_ARP, 0, 0, ETH_P_ARP, PACKET_OTHERHOST },
		{ own, ETH_P_IPV6, 0, 0, ETH_P_IPV6, PACKET_HOST },
		{ own, 1500, 0xff, 0xff, ETH_P_802_3, PACKET_HOST }, // raw 802.3
		{ own, 1500, 0x42, 0x42, ETH_P_802_2, PACKET_HOST }, // LLC
	};
	struct net_device *dev = eth_test_dev();

	KTEST_ASSERT(t, dev);
	for (const auto &c : cases) {
		struct sk_buff *skb = frame(c.dest, c.type, c.p0, c.p1, 60);

		KTEST_ASSERT(t, skb);
		__be16 proto = eth_type_trans(skb, dev);
		KTEST_EXPECT_MSG(t, proto == htons(c.proto), "type %#x: protocol %#x", c.type,
				 ntohs(proto));
		KTEST_EXPECT_EQ(t, skb->pkt_type, c.pkt_type);
		KTEST_EXPECT_EQ(t, skb->len, 60U - ETH_HLEN);
		KTEST_EXPECT(t, skb->dev == dev);
		KTEST_EXPECT(t, eth_hdr(skb)->h_proto == htons(c.type));
		kfree_skb(skb);
	}

	// A frame shorter than the header is not read as one: nothing pulled, no protocol.
	static const unsigned int runts[] = { 0, 1, 13 };
	for (unsigned int len : runts) {
		struct sk_buff *skb = frame(own, ETH_P_IP, 0, 0, len);

		KTEST_ASSERT(t, skb);
		KTEST_EXPECT_EQ(t, eth_type_trans(skb, dev), 0);
		KTEST_EXPECT_EQ(t, skb->len, len);
		KTEST_EXPECT_EQ(t, skb->pkt_type, PACKET_OTHERHOST);
		kfree_skb(skb);
	}
	// Exactly a header, no payload: a type is read, the 802.3 payload peek finds nothing.
	struct sk_buff *skb = frame(own, 100, 0, 0, ETH_HLEN);
	KTEST_ASSERT(t, skb);
	KTEST_EXPECT(t, eth_type_trans(skb, dev) == htons(ETH_P_802_2));
	KTEST_EXPECT_EQ(t, skb->len, 0U);
	kfree_skb(skb);
	free_netdev(dev);
}

// A frame whose header lies partly or wholly in a page, as a driver's paged receive leaves it:
// the header is pulled into the linear part, the lengths follow and the data begins right after
// the header, whichever part the payload is in.
static void classify_paged_frames(struct ktest *t)
{
	static const unsigned int linear_lens[] = { 0, 6, 13, 14, 20 };
	struct net_device *dev = eth_test_dev();
	const unsigned int total = 60;

	KTEST_ASSERT(t, dev);
	for (unsigned int linear : linear_lens) {
		struct sk_buff *skb = frame(own, ETH_P_IP, 0x45, 0x07, total);
		struct page *page = alloc_page(GFP_KERNEL);

		KTEST_ASSERT(t, skb && page);
		// Move all but the first `linear` bytes into the page.
		memcpy(page_address(page), skb->data + linear, total - linear);
		skb_fill_page_desc(skb, 0, page, 0, total - linear);
		skb->tail -= total - linear;
		skb->data_len = total - linear;

		KTEST_EXPECT(t, eth_type_trans(skb, dev) == htons(ETH_P_IP));
		KTEST_EXPECT_EQ(t, skb->pkt_type, PACKET_HOST);
		KTEST_EXPECT_MSG(t, skb->len == total - ETH_HLEN, "linear %u: length %u", linear,
				 skb->len);
		unsigned int paged = linear > ETH_HLEN ? total - linear : total - ETH_HLEN;
		KTEST_EXPECT_MSG(t, skb->data_len == paged, "linear %u: paged %u, not %u", linear,
				 skb->data_len, paged);
		KTEST_EXPECT(t, skb->data == skb_mac_header(skb) + ETH_HLEN);
		KTEST_EXPECT(t, eth_hdr(skb)->h_proto == htons(ETH_P_IP));
		KTEST_EXPECT_MEMEQ(t, eth_hdr(skb)->h_dest, own, ETH_ALEN);
		u8 first;
		KTEST_EXPECT_EQ(t, skb_copy_bits(skb, 0, &first, 1), 0);
		KTEST_EXPECT_EQ(t, first, 0x45);
		kfree_skb(skb);
	}
	free_netdev(dev);
}

static void headers(struct ktest *t)
{
	struct net_device *dev = eth_test_dev();
	struct sk_buff *skb;
	struct ethhdr *eth;

	KTEST_ASSERT(t, dev);
	skb = alloc_skb(64, GFP_KERNEL);
	KTEST_ASSERT(t, skb);
	skb_reserve(skb, 32);

	KTEST_EXPECT_EQ(t, eth_header(skb, dev, ETH_P_IP, other, nullptr, 0), ETH_HLEN);
	eth = (struct ethhdr *)skb->data;
	KTEST_EXPECT_MEMEQ(t, eth->h_dest, other, ETH_ALEN);
	KTEST_EXPECT_MEMEQ(t, eth->h_source, own, ETH_ALEN);
	KTEST_EXPECT(t, eth->h_proto == htons(ETH_P_IP));
	u8 haddr[ETH_ALEN];
	skb_reset_mac_header(skb);
	KTEST_EXPECT_EQ(t, eth_header_parse(skb, haddr), ETH_ALEN);
	KTEST_EXPECT_MEMEQ(t, haddr, own, ETH_ALEN);

	// 802.3 and 802.2 carry the length; no destination leaves it to the neighbour layer,
	// except on devices that never resolve one.
	skb_pull(skb, ETH_HLEN);
	KTEST_EXPECT_EQ(t, eth_header(skb, dev, ETH_P_802_3, nullptr, other, 46), -ETH_HLEN);
	eth = (struct ethhdr *)skb->data;
	KTEST_EXPECT(t, eth->h_proto == htons(46));
	KTEST_EXPECT_MEMEQ(t, eth->h_source, other, ETH_ALEN);
	skb_pull(skb, ETH_HLEN);
	dev->flags |= IFF_NOARP;
	memset(skb->data - ETH_HLEN, 0xaa, ETH_HLEN);
	KTEST_EXPECT_EQ(t, eth_header(skb, dev, ETH_P_IP, nullptr, nullptr, 0), ETH_HLEN);
	eth = (struct ethhdr *)skb->data;
	KTEST_EXPECT(t, is_zero_ether_addr(eth->h_dest));
	kfree_skb(skb);

	// 802.3 frames are never cached: the cache stays as it was.
	struct hh_cache hh;
	memset(&hh, 0x5a, sizeof(hh));
	KTEST_EXPECT_EQ(t, eth_header_cache(nullptr, &hh, htons(ETH_P_802_3)), -1);
	KTEST_EXPECT_EQ(t, hh.hh_len, 0x5a5a);
	free_netdev(dev);
}

static void addresses_and_mtu(struct ktest *t)
{
	struct net_device *dev = eth_test_dev();
	struct sockaddr sa = {};

	KTEST_ASSERT(t, dev);
	static const struct {
		int mtu;
		int err;
	} mtus[] = { { 68, 0 }, { 1500, 0 }, { 67, -EINVAL }, { 1501, -EINVAL }, { -5, -EINVAL } };
	for (const auto &c : mtus)
		KTEST_EXPECT_MSG(t, eth_change_mtu(dev, c.mtu) == c.err, "mtu %d", c.mtu);
	KTEST_EXPECT_EQ(t, dev->mtu, 1500U);

	static const struct {
		const u8 *addr;
		bool running, live;
		int err;
	} macs[] = {
		{ other, false, false, 0 },
		{ other, true, false, -EBUSY },
		{ other, true, true, 0 },
		{ mcast, false, false, -EADDRNOTAVAIL },
		{ bcast, false, false, -EADDRNOTAVAIL },
		{ (const u8 *)"\0\0\0\0\0\0", false, false, -EADDRNOTAVAIL },
	};
	for (const auto &c : macs) {
		memcpy(dev->dev_addr, own, ETH_ALEN);
		memcpy(sa.sa_data, c.addr, ETH_ALEN);
		if (c.running)
			set_bit(__LINK_STATE_START, &dev->state);
		else
			clear_bit(__LINK_STATE_START, &dev->state);
		if (c.live)
			dev->priv_flags |= IFF_LIVE_ADDR_CHANGE;
		else
			dev->priv_flags &= ~IFF_LIVE_ADDR_CHANGE;
		KTEST_EXPECT_EQ(t, eth_mac_addr(dev, &sa), c.err);
		KTEST_EXPECT_MEMEQ(t, dev->dev_addr, c.err ? own : c.addr, ETH_ALEN);
	}
	clear_bit(__LINK_STATE_START, &dev->state);

	KTEST_EXPECT_EQ(t, eth_validate_addr(dev), 0);
	memcpy(dev->dev_addr, mcast, ETH_ALEN);
	KTEST_EXPECT_EQ(t, eth_validate_addr(dev), -EADDRNOTAVAIL);

	// The template.
	KTEST_EXPECT_EQ(t, dev->type, ARPHRD_ETHER);
	KTEST_EXPECT_EQ(t, dev->flags, (unsigned int)(IFF_BROADCAST | IFF_MULTICAST));
	KTEST_EXPECT_EQ(t, dev->tx_queue_len, 1000UL);
	KTEST_EXPECT(t, dev->priv_flags & IFF_TX_SKB_SHARING);
	KTEST_EXPECT_STREQ(t, dev->name, "eth%d");

	char buf[32];
	KTEST_EXPECT_EQ(t, sysfs_format_mac(buf, own, ETH_ALEN), 18);
	KTEST_EXPECT_STREQ(t, buf, "02:00:00:00:00:01\n");
	free_netdev(dev);
}

// The headers of an IPv4 TCP frame end after the TCP header; a runt is all header.
// Addresses that differ in any one byte are different, wherever in memory the two lie.
static void address_compare(struct ktest *t)
{
	u8 buf[2][ETH_ALEN + 3];

	for (int off = 0; off < 3; off++) {
		u8 *a = buf[0] + off, *b = buf[1] + 2 - off;

		for (int i = 0; i < ETH_ALEN; i++)
			a[i] = b[i] = (u8)(0x51 + 0x22 * i);
		KTEST_EXPECT_MSG(t, ether_addr_equal(a, b), "offset %d: the same address", off);
		for (int i = 0; i < ETH_ALEN; i++) {
			b[i] ^= 0x80;
			KTEST_EXPECT_MSG(t, !ether_addr_equal(a, b), "offset %d: byte %d differs", off, i);
			b[i] ^= 0x80;
		}
	}
}

static void header_length(struct ktest *t)
{
	u8 f[100] = {};

	memcpy(f, own, ETH_ALEN);
	memcpy(f + 6, other, ETH_ALEN);
	f[12] = 0x08; // IPv4
	f[14] = 0x45; // version 4, 20-byte header
	f[17] = 100 - ETH_HLEN; // total length
	f[22] = 64; // time to live
	f[23] = 6; // TCP
	f[26] = 10, f[29] = 1; // 10.0.0.1
	f[30] = 10, f[33] = 2; // 10.0.0.2
	f[46] = 0x50; // TCP data offset: 20 bytes
	KTEST_EXPECT_EQ(t, eth_get_headlen(f, sizeof(f)), 54U);
	KTEST_EXPECT_EQ(t, eth_get_headlen(f, 10), 10U);
	f[23] = 17; // UDP: an 8-byte header
	KTEST_EXPECT_EQ(t, eth_get_headlen(f, sizeof(f)), 42U);
}

KTEST_SUITE(ethernet,
	KTEST_CASE(header_length),
	KTEST_CASE(address_compare),
	KTEST_CASE(classify_frames),
	KTEST_CASE(classify_paged_frames),
	KTEST_CASE(headers),
	KTEST_CASE(addresses_and_mtu));

// ---- Bridged frames in generic receive offload ----

// The inner protocol the bridged frames carry in these tests; its GRO handlers record what the
// Ethernet step handed on.
#define TEB_INNER 0x88b6
#define OUTER_LEN 4 // an outer header in front of the inner Ethernet header

static struct {
	int calls;
	unsigned int offset;
	struct sk_buff **head;
	int nhoff;
} inner;
static struct sk_buff *inner_verdict;

static struct sk_buff **inner_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
	inner.calls++;
	inner.offset = skb_gro_offset(skb);
	inner.head = head;
	return &inner_verdict;
}

static int inner_gro_complete(struct sk_buff *, int nhoff)
{
	inner.calls++;
	inner.nhoff = nhoff;
	return 7;
}

static struct packet_offload inner_offload = {
	.type = htons(TEB_INNER),
	.callbacks = { .gro_receive = inner_gro_receive, .gro_complete = inner_gro_complete },
};

// An outer header, then an inner frame of len bytes from src with type; GRO state as the device
// layer leaves it before the outer protocol's handler ran (offset at the inner header).
static struct sk_buff *bridged(const u8 *src, u16 type, unsigned int len)
{
	struct sk_buff *skb = alloc_skb(OUTER_LEN + 64, GFP_KERNEL);
	u8 *d;

	if (!skb)
		return nullptr;
	d = (u8 *)skb_put(skb, OUTER_LEN + len);
	memset(d, 0, OUTER_LEN + len);
	if (len >= ETH_HLEN) {
		memcpy(d + OUTER_LEN, own, ETH_ALEN);
		memcpy(d + OUTER_LEN + 6, src, ETH_ALEN);
		d[OUTER_LEN + 12] = type >> 8;
		d[OUTER_LEN + 13] = type & 0xff;
		for (unsigned int i = ETH_HLEN; i < len; i++)
			d[OUTER_LEN + i] = (u8)(i * 7);
	}
	memset(skb->cb, 0, sizeof(skb->cb));
	NAPI_GRO_CB(skb)->data_offset = OUTER_LEN;
	return skb;
}

static void gro_bridged_frames(struct ktest *t)
{
	static const struct {
		const char *what;
		u16 type;
		unsigned int len;
		bool handed_on;
		bool flush;
	} cases[] = {
		{ "inner type with an offload", TEB_INNER, 60, true, false },
		{ "inner type without one", 0x88b7, 60, false, true },
		{ "frame shorter than its header", TEB_INNER, ETH_HLEN - 1, false, true },
	};

	dev_add_offload(&inner_offload);
	for (const auto &c : cases) {
		struct sk_buff *skb = bridged(other, c.type, c.len);
		struct sk_buff *held = nullptr;

		KTEST_ASSERT(t, skb);
		memset(&inner, 0, sizeof(inner));
		struct sk_buff **pp = eth_gro_receive(&held, skb);
		KTEST_EXPECT_MSG(t, (pp == &inner_verdict) == c.handed_on, "%s: result", c.what);
		KTEST_EXPECT_MSG(t, inner.calls == (c.handed_on ? 1 : 0), "%s: %d calls", c.what,
				 inner.calls);
		KTEST_EXPECT_MSG(t, NAPI_GRO_CB(skb)->flush == c.flush, "%s: flush %d", c.what,
				 NAPI_GRO_CB(skb)->flush);
		KTEST_EXPECT_MSG(t, skb_gro_offset(skb) == OUTER_LEN + (c.handed_on ? ETH_HLEN : 0),
				 "%s: offset %u", c.what, skb_gro_offset(skb));
		if (c.handed_on) {
			KTEST_EXPECT_EQ(t, inner.offset, (unsigned int)(OUTER_LEN + ETH_HLEN));
			KTEST_EXPECT(t, inner.head == &held);
		}
		kfree_skb(skb);
	}
	dev_remove_offload(&inner_offload);
}

// Held packets stay in the new one's flow only while their inner Ethernet headers match; one
// already out of it is not put back.
static void gro_bridged_flows(struct ktest *t)
{
	static const struct {
		const u8 *src;
		u16 type;
		bool same_flow_before, same_flow_after;
	} held_cases[] = {
		{ other, TEB_INNER, true, true },
		{ bcast, TEB_INNER, true, false }, // another source
		{ other, TEB_INNER + 1, true, false }, // another type
		{ other, TEB_INNER, false, false },
	};
	struct sk_buff *held[ARRAY_SIZE(held_cases)] = {};
	struct sk_buff *list = nullptr;

	dev_add_offload(&inner_offload);
	for (size_t i = ARRAY_SIZE(held_cases); i-- > 0;) {
		held[i] = bridged(held_cases[i].src, held_cases[i].type, 60);
		KTEST_ASSERT(t, held[i]);
		NAPI_GRO_CB(held[i])->same_flow = held_cases[i].same_flow_before;
		held[i]->next = list;
		list = held[i];
	}
	struct sk_buff *skb = bridged(other, TEB_INNER, 60);
	KTEST_ASSERT(t, skb);
	memset(&inner, 0, sizeof(inner));
	eth_gro_receive(&list, skb);
	KTEST_EXPECT_EQ(t, inner.calls, 1);
	for (size_t i = 0; i < ARRAY_SIZE(held_cases); i++) {
		KTEST_EXPECT_MSG(t, NAPI_GRO_CB(held[i])->same_flow == held_cases[i].same_flow_after,
				 "held packet %zu", i);
		held[i]->next = nullptr;
		kfree_skb(held[i]);
	}
	kfree_skb(skb);
	dev_remove_offload(&inner_offload);
}

// A receive checksum over the whole inner frame covers only what follows the header afterwards.
static void gro_bridged_checksum(struct ktest *t)
{
	struct sk_buff *skb = bridged(other, TEB_INNER, 60);
	struct sk_buff *held = nullptr;

	KTEST_ASSERT(t, skb);
	dev_add_offload(&inner_offload);
	NAPI_GRO_CB(skb)->csum_valid = 1;
	NAPI_GRO_CB(skb)->csum = csum_partial(skb->data + OUTER_LEN, 60, 0);
	eth_gro_receive(&held, skb);
	KTEST_EXPECT_EQ(t, csum_fold(NAPI_GRO_CB(skb)->csum),
			csum_fold(csum_partial(skb->data + OUTER_LEN + ETH_HLEN, 60 - ETH_HLEN, 0)));
	// Without a valid checksum there is nothing to adjust.
	NAPI_GRO_CB(skb)->csum_valid = 0;
	NAPI_GRO_CB(skb)->csum = 0x1234;
	NAPI_GRO_CB(skb)->data_offset = OUTER_LEN;
	eth_gro_receive(&held, skb);
	KTEST_EXPECT_EQ(t, NAPI_GRO_CB(skb)->csum, (__wsum)0x1234);
	dev_remove_offload(&inner_offload);
	kfree_skb(skb);
}

static void gro_bridged_complete(struct ktest *t)
{
	static const struct {
		u16 type;
		bool encapsulated;
		int result;
	} cases[] = {
		{ TEB_INNER, false, 7 },
		{ TEB_INNER, true, 7 },
		{ 0x88b7, true, -ENOSYS },
	};

	dev_add_offload(&inner_offload);
	for (const auto &c : cases) {
		struct sk_buff *skb = bridged(other, c.type, 60);

		KTEST_ASSERT(t, skb);
		memset(&inner, 0, sizeof(inner));
		skb->encapsulation = c.encapsulated;
		skb->inner_mac_header = 0;
		KTEST_EXPECT_EQ(t, eth_gro_complete(skb, OUTER_LEN), c.result);
		KTEST_EXPECT_EQ(t, inner.nhoff, c.result == 7 ? OUTER_LEN + ETH_HLEN : 0);
		KTEST_EXPECT_EQ(t, skb->inner_mac_header,
				c.encapsulated ? (u16)(skb->data - skb->head + OUTER_LEN) : (u16)0);
		kfree_skb(skb);
	}
	dev_remove_offload(&inner_offload);
}

// Registered at start-up for transparent Ethernet bridging.
static void gro_bridged_registered(struct ktest *t)
{
	struct packet_offload *po;

	rcu_read_lock();
	po = gro_find_receive_by_type(htons(ETH_P_TEB));
	KTEST_EXPECT(t, po && po->callbacks.gro_receive == eth_gro_receive);
	po = gro_find_complete_by_type(htons(ETH_P_TEB));
	KTEST_EXPECT(t, po && po->callbacks.gro_complete == eth_gro_complete);
	rcu_read_unlock();
}

KTEST_SUITE(ethernet_gro,
	KTEST_CASE(gro_bridged_frames),
	KTEST_CASE(gro_bridged_flows),
	KTEST_CASE(gro_bridged_checksum),
	KTEST_CASE(gro_bridged_complete),
	KTEST_CASE(gro_bridged_registered));
