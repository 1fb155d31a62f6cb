// TCP segmentation and receive coalescing: a large buffer is cut into MSS-sized segments whose
// sequence numbers, flags, lengths and checksums are each right, and received segments merge
// only while they continue one another with the same header.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/err.h>
#include <net/tcp.h>
#include <net/protocol.h>
#include "ip_offload_fixture.h"
#include "../core/dev_path_fixture.h"

static struct ktest_mem mem_before;

#define GSO_HLEN (ETH_HLEN + 20 + 20)

// A TCP offload buffer as the output path hands it to the device layer: link, IPv4 and TCP
// headers, payload bytes [0, payload), checksum left to finish from the pseudo-header seed.
static struct sk_buff *tcp_gso_buffer(unsigned int payload, unsigned int mss, u8 flags)
{
	unsigned int tlen = 20 + payload;
	struct sk_buff *skb = alloc_skb(OFFL_HEADROOM + GSO_HLEN + payload, GFP_KERNEL);
	struct offl_ip ip = {};
	struct offl_tcp c = {};
	u8 *p;

	if (!skb)
		return NULL;
	skb_reserve(skb, OFFL_HEADROOM);
	p = skb_put(skb, GSO_HLEN + payload);
	memset(p, 0, ETH_HLEN);
	p[12] = 0x08;
	c.seq = OFFL_SEQ0;
	c.flags = flags;
	c.payload = payload;
	offl_tcp_segment(p + ETH_HLEN + 20, c, OFFL_SADDR);
	ip.id = 1000;
	offl_ip_header(p + ETH_HLEN, ip, IPPROTO_TCP, 20 + tlen);

	skb_reset_mac_header(skb);
	skb_set_network_header(skb, ETH_HLEN);
	skb_set_transport_header(skb, ETH_HLEN + 20);
	skb->protocol = htons(ETH_P_IP);
	skb->dev = init_net.loopback_dev;
	skb->ooo_okay = 1;
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
	skb->csum_offset = offsetof(struct tcphdr, check);
	tcp_hdr(skb)->check = (__sum16)~csum_tcpudp_magic(OFFL_SADDR, OFFL_DADDR, tlen, IPPROTO_TCP, 0);
	skb_shinfo(skb)->gso_size = (unsigned short)mss;
	skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
	return skb;
}

static void gso_cuts_into_mss_segments(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned int payload, mss;
		netdev_features_t features;
		unsigned int nsegs, last;
	} cases[] = {
		{ "summed in software", 10000, 1448, 0, 7, 1312 },
		{ "device sums", 10000, 1448, NETIF_F_SG | NETIF_F_HW_CSUM, 7, 1312 },
		{ "exact multiple", 2896, 1448, NETIF_F_SG | NETIF_F_IP_CSUM, 2, 1448 },
		{ "small segments", 1000, 100, 0, 10, 100 },
	};
	const u8 flags = 0x80 | 0x08 | 0x01; // CWR, PSH, FIN

	for (const auto &c : cases) {
		ktest_mem_take(&mem_before);
		struct sk_buff *skb = tcp_gso_buffer(c.payload, c.mss, flags);
		KTEST_ASSERT(t, skb);
		struct sk_buff *segs = __skb_gso_segment(skb, c.features, true);
		KTEST_EXPECT_MSG(t, !IS_ERR_OR_NULL(segs), "%s: %ld", c.name, PTR_ERR(segs));
		if (IS_ERR_OR_NULL(segs)) {
			kfree_skb(skb);
			continue;
		}

		unsigned int n = 0;
		for (struct sk_buff *s = segs; s; s = s->next, n++) {
			bool last = !s->next;
			unsigned int want = last ? c.last : c.mss;
			const struct iphdr *iph = (const struct iphdr *)(s->data + ETH_HLEN);
			const struct tcphdr *th = (const struct tcphdr *)(s->data + ETH_HLEN + 20);

			KTEST_EXPECT_MSG(t, s->len == GSO_HLEN + want, "%s: seg %u len %u", c.name, n,
					 s->len);
			KTEST_EXPECT_MSG(t, ntohl(th->seq) == OFFL_SEQ0 + n * c.mss, "%s: seg %u seq %x",
					 c.name, n, ntohl(th->seq));
			KTEST_EXPECT_MSG(t, th->fin == last && th->psh == last, "%s: seg %u fin/psh",
					 c.name, n);
			KTEST_EXPECT_MSG(t, th->cwr == (n == 0), "%s: seg %u cwr", c.name, n);
			KTEST_EXPECT_MSG(t, s->ooo_okay == (n == 0), "%s: seg %u ooo_okay", c.name, n);
			KTEST_EXPECT_MSG(t, ntohs(iph->id) == 1000 + n, "%s: seg %u id", c.name, n);
			KTEST_EXPECT_MSG(t, ntohs(iph->tot_len) == 40 + want && offl_ip_ok(iph),
					 "%s: seg %u ip header", c.name, n);
			KTEST_EXPECT_MSG(t, offl_payload_ok(s, GSO_HLEN, want, n * c.mss),
					 "%s: seg %u payload", c.name, n);
			// A device would finish what was left to it.
			if (s->ip_summed == CHECKSUM_PARTIAL)
				KTEST_EXPECT(t, skb_checksum_help(s) == 0);
			KTEST_EXPECT_MSG(t, offl_l4_ok(s, ETH_HLEN + 20, OFFL_SADDR, IPPROTO_TCP),
					 "%s: seg %u tcp checksum", c.name, n);
		}
		KTEST_EXPECT_MSG(t, n == c.nsegs, "%s: %u segments", c.name, n);
		kfree_skb_list(segs);
		kfree_skb(skb);
		KTEST_EXPECT_MEM_RESTORED(t, &mem_before);
	}
}

static void gso_refusals_and_device_segmentation(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned int payload;
		unsigned short type;
		u8 doff; // 0: the header's own
		netdev_features_t features;
		long err; // 0: no segments, the device cuts
		unsigned short segs;
	} cases[] = {
		{ "payload not above the mss", 1448, SKB_GSO_TCPV4, 0, 0, -EINVAL, 0 },
		{ "header shorter than 20", 3000, SKB_GSO_TCPV4, 4, 0, -EINVAL, 0 },
		{ "device segments", 10000, SKB_GSO_TCPV4, 0,
		  NETIF_F_TSO | NETIF_F_SG | NETIF_F_HW_CSUM, 0, 7 },
		{ "untrusted source, device segments", 3000, SKB_GSO_TCPV4 | SKB_GSO_DODGY, 0,
		  NETIF_F_TSO | NETIF_F_SG | NETIF_F_HW_CSUM, 0, 3 },
		{ "type no device could take", 3000, SKB_GSO_TCPV4 | SKB_GSO_UDP, 0,
		  NETIF_F_TSO | NETIF_F_UFO | NETIF_F_SG | NETIF_F_HW_CSUM, -EINVAL, 0 },
		{ "no TCP in the type", 3000, SKB_GSO_DODGY, 0, NETIF_F_TSO | NETIF_F_SG, -EINVAL,
		  0 },
	};

	for (const auto &c : cases) {
		struct sk_buff *skb = tcp_gso_buffer(c.payload, 1448, 0);
		KTEST_ASSERT(t, skb);
		skb_shinfo(skb)->gso_type = c.type;
		if (c.doff)
			tcp_hdr(skb)->doff = c.doff;
		struct sk_buff *segs = __skb_gso_segment(skb, c.features, true);
		if (c.err)
			KTEST_EXPECT_MSG(t, IS_ERR(segs) && PTR_ERR(segs) == c.err, "%s: %ld", c.name,
					 PTR_ERR(segs));
		else
			KTEST_EXPECT_MSG(t, !segs && skb_shinfo(skb)->gso_segs == c.segs,
					 "%s: %p, %u segments", c.name, segs, skb_shinfo(skb)->gso_segs);
		// The buffer is whole again for the caller.
		KTEST_EXPECT_MSG(t, skb->len == GSO_HLEN + c.payload && skb->data == skb_mac_header(skb),
				 "%s: buffer moved", c.name);
		if (!IS_ERR_OR_NULL(segs))
			kfree_skb_list(segs);
		kfree_skb(skb);
	}
}

// The transmit path of a device that offloads nothing cuts the buffer on its way to the driver.
static void device_without_offloads_gets_wire_segments(struct ktest *t)
{
	struct net_device *dev = tdev_create(0);

	KTEST_ASSERT(t, dev);
	// The frames counted below are the case's alone.
	tdev_ipv6_off(dev);
	KTEST_ASSERT(t, tdev_up(dev) == 0);
	KTEST_EXPECT(t, !(dev->features & (NETIF_F_TSO | NETIF_F_SG | NETIF_F_ALL_CSUM)));
	struct sk_buff *skb = tcp_gso_buffer(5000, 1448, 0x08);
	KTEST_ASSERT(t, skb);
	skb->dev = dev;
	KTEST_EXPECT_EQ(t, dev_queue_xmit(skb), NET_XMIT_SUCCESS);

	struct sk_buff_head *sent = &netkit(dev)->sent;
	unsigned int n = 0;
	KTEST_EXPECT_EQ(t, skb_queue_len(sent), 4u);
	for (struct sk_buff *s = skb_peek(sent); s; s = skb_peek_next(s, sent), n++) {
		unsigned int want = n < 3 ? 1448 : 5000 - 3 * 1448;
		const struct tcphdr *th = (const struct tcphdr *)(s->data + ETH_HLEN + 20);

		KTEST_EXPECT_MSG(t, s->len == GSO_HLEN + want, "frame %u: len %u", n, s->len);
		KTEST_EXPECT_MSG(t, ntohl(th->seq) == OFFL_SEQ0 + n * 1448 && th->psh == (n == 3),
				 "frame %u: header", n);
		KTEST_EXPECT_MSG(t, s->ip_summed != CHECKSUM_PARTIAL &&
					    offl_l4_ok(s, ETH_HLEN + 20, OFFL_SADDR, IPPROTO_TCP),
				 "frame %u: checksum", n);
		KTEST_EXPECT_MSG(t, offl_ip_ok((const struct iphdr *)(s->data + ETH_HLEN)),
				 "frame %u: ip header", n);
	}
	tdev_destroy(dev);
}

// ---- Receive coalescing ----

static struct sk_buff *seg(u32 n, unsigned int payload, u8 flags = 0)
{
	struct offl_ip ip = {};
	struct offl_tcp c = {};

	ip.id = (u16)(100 + n);
	c.seq = OFFL_SEQ0 + n * 1448;
	c.payload = payload;
	c.pattern_off = n * 1448;
	c.flags = flags;
	c.tsval = 9;
	return offl_tcp_packet(ip, c);
}

// Three full segments, the last with PSH: all merge, the PSH ends the merge and the merged
// packet leaves as one offload packet with a header every segment agrees with.
static void gro_merges_in_order_and_push_flushes(struct ktest *t)
{
	struct offl_gro g = {};

	ktest_mem_take(&mem_before);
	KTEST_EXPECT_EQ(t, offl_gro_feed(&g, seg(0, 1448, 0x80)), OFFL_HELD); // with CWR
	KTEST_EXPECT_EQ(t, offl_gro_feed(&g, seg(1, 1448)), OFFL_MERGED);
	KTEST_EXPECT_EQ(t, g.ndone, 0u);
	KTEST_EXPECT_EQ(t, offl_gro_feed(&g, seg(2, 1448, 0x08)), OFFL_MERGED);
	KTEST_ASSERT(t, g.ndone == 1);
	KTEST_EXPECT(t, !g.held);

	struct sk_buff *m = g.done[0];
	const struct iphdr *iph = (const struct iphdr *)m->data;
	const struct tcphdr *th = (const struct tcphdr *)(m->data + 20);
	unsigned int tlen = 32 + 3 * 1448;

	KTEST_EXPECT_EQ(t, g.done_err[0], 0);
	KTEST_EXPECT_EQ(t, m->len, 20 + tlen);
	KTEST_EXPECT(t, ntohs(iph->tot_len) == 20 + tlen && offl_ip_ok(iph));
	KTEST_EXPECT(t, th->psh && !th->fin);
	KTEST_EXPECT_EQ(t, ntohl(th->seq), OFFL_SEQ0);
	KTEST_EXPECT(t, offl_payload_ok(m, 52, 3 * 1448, 0));
	KTEST_EXPECT_EQ(t, skb_shinfo(m)->gso_segs, 3);
	KTEST_EXPECT_EQ(t, skb_shinfo(m)->gso_size, 1448);
	KTEST_EXPECT_EQ(t, skb_shinfo(m)->gso_type, SKB_GSO_TCPV4 | SKB_GSO_TCP_ECN);
	// Left for the receive path as a packet whose checksum is to be finished.
	KTEST_EXPECT_EQ(t, m->ip_summed, CHECKSUM_PARTIAL);
	KTEST_EXPECT_EQ(t, (unsigned int)(m->head + m->csum_start - m->data), 20u);
	KTEST_EXPECT_EQ(t, th->check,
			(__sum16)~csum_tcpudp_magic(OFFL_SADDR, OFFL_DADDR, tlen, IPPROTO_TCP, 0));
	offl_gro_free(&g);
	KTEST_EXPECT_MEM_RESTORED(t, &mem_before);
}

// A held full segment, then a second packet that differs in one way: whether the second
// merges, and whether the held one is completed at once.
static void gro_second_segment_table(struct ktest *t)
{
	static const struct {
		const char *name;
		struct offl_ip ip;
		struct offl_tcp tcp;
		enum offl_verdict verdict;
		unsigned int flushed; // packets completed by the second's arrival
		unsigned int count; // segments in the first completed packet
	} cases[] = {
		{ "next in order", { 101 }, { OFFL_SEQ0 + 1448, 0, 0, 0, 9, 1448, 1448 }, OFFL_MERGED, 0,
		  0 },
		{ "shorter than the mss", { 101 }, { OFFL_SEQ0 + 1448, 0, 0, 0, 9, 1000, 1448 },
		  OFFL_MERGED, 1, 2 },
		{ "FIN", { 101 }, { OFFL_SEQ0 + 1448, 0, 0, 0x01, 9, 1448, 1448 }, OFFL_MERGED, 1, 2 },
		{ "other acknowledgement", { 101 }, { OFFL_SEQ0 + 1448, 7, 0, 0, 9, 1448, 1448 },
		  OFFL_HELD, 1, 1 },
		{ "other option", { 101 }, { OFFL_SEQ0 + 1448, 0, 0, 0, 10, 1448, 1448 }, OFFL_HELD, 1,
		  1 },
		{ "sequence gap", { 101 }, { OFFL_SEQ0 + 2896, 0, 0, 0, 9, 1448, 2896 }, OFFL_HELD, 1,
		  1 },
		{ "CWR", { 101 }, { OFFL_SEQ0 + 1448, 0, 0, 0x80, 9, 1448, 1448 }, OFFL_HELD, 1, 1 },
		{ "RST", { 101 }, { OFFL_SEQ0 + 1448, 0, 0, 0x04, 9, 0, 1448 }, OFFL_NORMAL, 1, 1 },
		{ "pure acknowledgement", { 101 }, { OFFL_SEQ0 + 1448, 0, 0, 0, 9, 0, 1448 },
		  OFFL_NORMAL, 1, 1 },
		{ "other port pair", { 101 }, { OFFL_SEQ0 + 1448, 0, 40001, 0, 9, 1448, 1448 },
		  OFFL_HELD, 0, 0 },
		{ "identification not next", { 150 }, { OFFL_SEQ0 + 1448, 0, 0, 0, 9, 1448, 1448 },
		  OFFL_HELD, 1, 1 },
		{ "TTL differs", { 101, 0, 63 }, { OFFL_SEQ0 + 1448, 0, 0, 0, 9, 1448, 1448 },
		  OFFL_HELD, 1, 1 },
		{ "IP options", { 101, 0, 0, true }, { OFFL_SEQ0 + 1448, 0, 0, 0, 9, 1448, 1448 },
		  OFFL_NORMAL, 0, 0 },
		{ "bad IP header checksum", { 101, 0, 0, false, true },
		  { OFFL_SEQ0 + 1448, 0, 0, 0, 9, 1448, 1448 }, OFFL_NORMAL, 0, 0 },
		{ "fragment", { 101, 0, 0, false, false, IP_MF },
		  { OFFL_SEQ0 + 1448, 0, 0, 0, 9, 1448, 1448 }, OFFL_NORMAL, 1, 1 },
		{ "bad TCP checksum", { 101 },
		  { OFFL_SEQ0 + 1448, 0, 0, 0, 9, 1448, 1448, true }, OFFL_NORMAL, 0, 0 },
	};

	for (const auto &c : cases) {
		struct offl_gro g = {};

		ktest_mem_take(&mem_before);
		KTEST_ASSERT(t, offl_gro_feed(&g, seg(0, 1448)) == OFFL_HELD);
		struct sk_buff *skb = offl_tcp_packet(c.ip, c.tcp);
		KTEST_ASSERT(t, skb);
		enum offl_verdict v = offl_gro_feed(&g, skb);
		KTEST_EXPECT_MSG(t, v == c.verdict, "%s: verdict %d", c.name, v);
		KTEST_EXPECT_MSG(t, g.ndone == c.flushed, "%s: %u completed", c.name, g.ndone);
		if (c.flushed && g.ndone)
			KTEST_EXPECT_MSG(t, NAPI_GRO_CB(g.done[0])->count == c.count,
					 "%s: %u merged", c.name, NAPI_GRO_CB(g.done[0])->count);
		if (c.tcp.bad_check)
			KTEST_EXPECT_MSG(t, skb->csum_bad, "%s: not marked bad", c.name);
		offl_gro_free(&g);
		KTEST_EXPECT_MEM_RESTORED(t, &mem_before);
	}
}

static void offload_registered(struct ktest *t)
{
	offl_expect_registered(t, inet_offloads[IPPROTO_TCP],
			      { .gso_segment = tcp4_gso_segment,
				.gro_receive = tcp4_gro_receive,
				.gro_complete = tcp4_gro_complete });
}

KTEST_SUITE(tcp_offload,
	KTEST_CASE(gso_cuts_into_mss_segments),
	KTEST_CASE(gso_refusals_and_device_segmentation),
	KTEST_CASE(device_without_offloads_gets_wire_segments),
	KTEST_CASE(gro_merges_in_order_and_push_flushes),
	KTEST_CASE(gro_second_segment_table),
	KTEST_CASE(offload_registered));
