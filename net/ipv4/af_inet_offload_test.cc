// IPv4 and UDP segmentation and receive coalescing: refused segmentation types, a large UDP
// datagram leaving as IP fragments with one checksum, and coalescing of UDP packets handed to the
// tunnel handler registered for their port.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/ktest_log.h>
#include <norvo/err.h>
#include <net/protocol.h>
#include "ip_offload_fixture.h"

static struct ktest_mem mem_before;

#define UFO_HLEN (ETH_HLEN + 20 + 8)
#define TUN_PORT_OUT 4789

// A UDP offload buffer as corked output builds it: a datagram of payload bytes to be sent as
// fragments of fragsize bytes of IP payload each.
static struct sk_buff *udp_gso_buffer(unsigned int payload, unsigned int fragsize)
{
	struct sk_buff *skb = alloc_skb(OFFL_HEADROOM + UFO_HLEN + payload, GFP_KERNEL);
	struct offl_ip ip = {};
	struct udphdr *uh;
	u8 *p;

	if (!skb)
		return NULL;
	skb_reserve(skb, OFFL_HEADROOM);
	p = skb_put(skb, UFO_HLEN + payload);
	memset(p, 0, ETH_HLEN);
	p[12] = 0x08;
	ip.id = 777;
	offl_ip_header(p + ETH_HLEN, ip, IPPROTO_UDP, 28 + payload);
	uh = (struct udphdr *)(p + ETH_HLEN + 20);
	uh->source = htons(5000);
	uh->dest = htons(53);
	uh->len = htons((u16)(8 + payload));
	uh->check = 0x1234; // whatever the sender left: recomputed
	for (unsigned int i = 0; i < payload; i++)
		p[UFO_HLEN + i] = offl_byte(i);

	skb_reset_mac_header(skb);
	skb_set_network_header(skb, ETH_HLEN);
	skb_set_transport_header(skb, ETH_HLEN + 20);
	skb->protocol = htons(ETH_P_IP);
	skb->dev = init_net.loopback_dev;
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
	skb->csum_offset = offsetof(struct udphdr, check);
	skb_shinfo(skb)->gso_size = (unsigned short)fragsize;
	skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
	return skb;
}

static void ufo_leaves_as_fragments_of_one_datagram(struct ktest *t)
{
	const unsigned int payload = 3000, fragsize = 1480;
	const unsigned int dlen = 8 + payload;
	ktest_mem_take(&mem_before);
	u8 *datagram = (u8 *)kmalloc(dlen, GFP_KERNEL);
	KTEST_ASSERT(t, datagram);
	struct sk_buff *skb = udp_gso_buffer(payload, fragsize);
	KTEST_ASSERT(t, skb);
	struct sk_buff *segs = __skb_gso_segment(skb, NETIF_F_SG | NETIF_F_HW_CSUM, true);
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(segs));

	unsigned int n = 0, off = 0;
	for (struct sk_buff *s = segs; s; s = s->next, n++) {
		const struct iphdr *iph = (const struct iphdr *)(s->data + ETH_HLEN);
		unsigned int piece = s->len - ETH_HLEN - 20;
		u16 frag = ntohs(iph->frag_off);

		KTEST_EXPECT_MSG(t, ntohs(iph->id) == 777, "fragment %u: id %u", n, ntohs(iph->id));
		KTEST_EXPECT_MSG(t, (frag & IP_OFFSET) == off / 8, "fragment %u: offset %u", n,
				 frag & IP_OFFSET);
		KTEST_EXPECT_MSG(t, !!(frag & IP_MF) == !!s->next, "fragment %u: more-fragments", n);
		KTEST_EXPECT_MSG(t, ntohs(iph->tot_len) == 20 + piece && offl_ip_ok(iph),
				 "fragment %u: header", n);
		KTEST_EXPECT_MSG(t, piece == (s->next ? fragsize : dlen - off), "fragment %u: %u bytes",
				 n, piece);
		if (off + piece <= dlen)
			KTEST_EXPECT(t, skb_copy_bits(s, ETH_HLEN + 20, datagram + off, piece) == 0);
		off += piece;
	}
	KTEST_EXPECT_EQ(t, n, 3u);
	KTEST_EXPECT_EQ(t, off, dlen);
	// One checksum, over the whole datagram.
	KTEST_EXPECT(t, !csum_tcpudp_magic(OFFL_SADDR, OFFL_DADDR, dlen, IPPROTO_UDP,
					   csum_partial(datagram, dlen, 0)));
	bool same = true;
	for (unsigned int i = 0; i < payload; i++)
		same &= datagram[8 + i] == offl_byte(i);
	KTEST_EXPECT(t, same);

	kfree_skb_list(segs);
	kfree_skb(skb);
	kfree(datagram);
	KTEST_EXPECT_MEM_RESTORED(t, &mem_before);
}

static void gso_refusals_and_device_segmentation(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned int payload;
		unsigned short type;
		netdev_features_t features;
		long err; // 0: no segments, the device cuts
		unsigned short segs;
	} cases[] = {
		{ "type outside the set", 3000, SKB_GSO_UDP | SKB_GSO_FCOE, 0, -EINVAL, 0 },
		{ "datagram within one fragment", 1472, SKB_GSO_UDP, 0, -EINVAL, 0 },
		{ "device fragments", 3000, SKB_GSO_UDP, NETIF_F_UFO | NETIF_F_SG | NETIF_F_HW_CSUM, 0,
		  3 },
		{ "type a device must not take", 3000, SKB_GSO_UDP | SKB_GSO_TCPV4,
		  NETIF_F_UFO | NETIF_F_TSO | NETIF_F_SG | NETIF_F_HW_CSUM, -EINVAL, 0 },
	};

	for (const auto &c : cases) {
		struct sk_buff *skb = udp_gso_buffer(c.payload, 1480);
		KTEST_ASSERT(t, skb);
		skb_shinfo(skb)->gso_type = c.type;
		u8 head[UFO_HLEN];
		memcpy(head, skb->data, UFO_HLEN);

		struct sk_buff *segs = __skb_gso_segment(skb, c.features, true);
		if (c.err)
			KTEST_EXPECT_MSG(t, IS_ERR(segs) && PTR_ERR(segs) == c.err, "%s: %ld", c.name,
					 PTR_ERR(segs));
		else
			KTEST_EXPECT_MSG(t, !segs && skb_shinfo(skb)->gso_segs == c.segs,
					 "%s: %p, %u segments", c.name, segs, skb_shinfo(skb)->gso_segs);
		// Refused or left to the device: the packet is as it came.
		KTEST_EXPECT_MSG(t, skb->len == UFO_HLEN + c.payload && !memcmp(head, skb->data, UFO_HLEN),
				 "%s: packet changed", c.name);
		if (!IS_ERR_OR_NULL(segs))
			kfree_skb_list(segs);
		kfree_skb(skb);
	}
}

// ---- A TCP packet inside a UDP tunnel ----

// Outer link, IPv4 and UDP headers, an 8-byte tunnel header, then an Ethernet frame holding a
// TCP offload buffer: offsets of each.
#define UT_UDP (ETH_HLEN + 20)
#define UT_INNER_ETH (UT_UDP + 16)
#define UT_INNER_IP (UT_INNER_ETH + ETH_HLEN)
#define UT_TCP (UT_INNER_IP + 20)
#define UT_HLEN (UT_TCP + 20)

static struct sk_buff *udp_tunnel_gso_buffer(unsigned int payload, unsigned int mss, bool csum)
{
	struct sk_buff *skb = alloc_skb(OFFL_HEADROOM + UT_HLEN + payload, GFP_KERNEL);
	struct offl_ip outer = {}, inner = {};
	struct offl_tcp c = {};
	unsigned int tlen = 20 + payload, udplen = UT_HLEN - UT_UDP + payload;
	struct udphdr *uh;
	u8 *p;

	if (!skb)
		return NULL;
	skb_reserve(skb, OFFL_HEADROOM);
	p = skb_put(skb, UT_HLEN + payload);
	memset(p, 0, UT_TCP);
	p[12] = 0x08;
	p[UT_INNER_ETH + 12] = 0x08;
	p[UT_UDP + 8] = 0x08; // the tunnel's own header: flags and an identifier
	p[UT_UDP + 14] = 0x2a;
	c.seq = OFFL_SEQ0;
	c.payload = payload;
	offl_tcp_segment(p + UT_TCP, c, OFFL_SADDR);
	inner.id = 40;
	offl_ip_header(p + UT_INNER_IP, inner, IPPROTO_TCP, 20 + tlen);
	outer.id = 2000;
	offl_ip_header(p + ETH_HLEN, outer, IPPROTO_UDP, 20 + udplen);
	uh = (struct udphdr *)(p + UT_UDP);
	uh->source = htons(1234);
	uh->dest = htons(TUN_PORT_OUT);
	uh->len = htons((u16)udplen);
	uh->check = csum ? (__sum16)~csum_tcpudp_magic(OFFL_SADDR, OFFL_DADDR, udplen, IPPROTO_UDP, 0)
			 : 0;

	skb_reset_mac_header(skb);
	skb_set_network_header(skb, ETH_HLEN);
	skb_set_transport_header(skb, UT_UDP);
	skb_set_inner_mac_header(skb, UT_INNER_ETH);
	skb_set_inner_network_header(skb, UT_INNER_IP);
	skb_set_inner_transport_header(skb, UT_TCP);
	skb->encapsulation = 1;
	skb->inner_protocol_type = ENCAP_TYPE_ETHER;
	skb->inner_protocol = htons(ETH_P_TEB);
	skb->protocol = htons(ETH_P_IP);
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb->csum_start = (u16)(skb_inner_transport_header(skb) - skb->head);
	skb->csum_offset = offsetof(struct tcphdr, check);
	((struct tcphdr *)(p + UT_TCP))->check =
		(__sum16)~csum_tcpudp_magic(OFFL_SADDR, OFFL_DADDR, tlen, IPPROTO_TCP, 0);
	skb_shinfo(skb)->gso_size = (unsigned short)mss;
	skb_shinfo(skb)->gso_type =
		SKB_GSO_TCPV4 | (csum ? SKB_GSO_UDP_TUNNEL_CSUM : SKB_GSO_UDP_TUNNEL);
	return skb;
}

static void udp_tunnel_segments_carry_the_tunnel(struct ktest *t)
{
	static const struct {
		const char *name;
		bool csum; // the outer UDP header carries a checksum
		bool dev_sums; // the device can sum it
	} cases[] = {
		{ "no outer checksum", false, false },
		{ "outer checksum in software", true, false },
		{ "outer checksum left to the device", true, true },
	};
	const unsigned int payload = 3500, mss = 1000;
	// A device that offloads nothing: only its feature words are read.
	struct net_device *plain = (struct net_device *)kzalloc(sizeof(*plain), GFP_KERNEL);

	KTEST_ASSERT(t, plain);
	for (const auto &c : cases) {
		ktest_mem_take(&mem_before);
		struct sk_buff *skb = udp_tunnel_gso_buffer(payload, mss, c.csum);
		KTEST_ASSERT(t, skb);
		skb->dev = c.dev_sums ? init_net.loopback_dev : plain;
		struct sk_buff *segs = __skb_gso_segment(skb, 0, true);
		KTEST_EXPECT_MSG(t, !IS_ERR_OR_NULL(segs), "%s: %ld", c.name, PTR_ERR(segs));
		if (IS_ERR_OR_NULL(segs)) {
			kfree_skb(skb);
			continue;
		}

		unsigned int n = 0;
		for (struct sk_buff *s = segs; s; s = s->next, n++) {
			unsigned int want = s->next ? mss : payload - 3 * mss;
			const struct iphdr *outer = (const struct iphdr *)(s->data + ETH_HLEN);
			const struct udphdr *uh = (const struct udphdr *)(s->data + UT_UDP);
			const struct iphdr *inner = (const struct iphdr *)(s->data + UT_INNER_IP);
			const struct tcphdr *th = (const struct tcphdr *)(s->data + UT_TCP);

			KTEST_EXPECT_MSG(t, s->len == UT_HLEN + want, "%s: seg %u len %u", c.name, n,
					 s->len);
			KTEST_EXPECT_MSG(t, ntohs(outer->id) == 2000 + n && offl_ip_ok(outer) &&
						    ntohs(outer->tot_len) == s->len - ETH_HLEN,
					 "%s: seg %u outer header", c.name, n);
			KTEST_EXPECT_MSG(t, ntohs(uh->len) == s->len - UT_UDP &&
						    ntohs(uh->dest) == TUN_PORT_OUT,
					 "%s: seg %u UDP header", c.name, n);
			KTEST_EXPECT_MSG(t, s->data[UT_UDP + 14] == 0x2a, "%s: seg %u tunnel header",
					 c.name, n);
			KTEST_EXPECT_MSG(t, ntohs(inner->id) == 40 + n && offl_ip_ok(inner) &&
						    ntohs(inner->tot_len) == 40 + want,
					 "%s: seg %u inner header", c.name, n);
			KTEST_EXPECT_MSG(t, ntohl(th->seq) == OFFL_SEQ0 + n * mss &&
						    offl_l4_ok(s, UT_TCP, OFFL_SADDR, IPPROTO_TCP),
					 "%s: seg %u TCP", c.name, n);
			KTEST_EXPECT_MSG(t, offl_payload_ok(s, UT_HLEN, want, n * mss),
					 "%s: seg %u payload", c.name, n);
			if (!c.csum) {
				KTEST_EXPECT_MSG(t, uh->check == 0, "%s: seg %u UDP checksum", c.name, n);
				continue;
			}
			KTEST_EXPECT_MSG(t, (s->ip_summed == CHECKSUM_PARTIAL) == c.dev_sums,
					 "%s: seg %u left to the device", c.name, n);
			if (s->ip_summed == CHECKSUM_PARTIAL)
				KTEST_EXPECT(t, skb_checksum_help(s) == 0);
			KTEST_EXPECT_MSG(t, uh->check && offl_l4_ok(s, UT_UDP, OFFL_SADDR, IPPROTO_UDP),
					 "%s: seg %u UDP checksum", c.name, n);
		}
		KTEST_EXPECT_MSG(t, n == 4, "%s: %u segments", c.name, n);
		kfree_skb_list(segs);
		kfree_skb(skb);
		KTEST_EXPECT_MEM_RESTORED(t, &mem_before);
	}
	kfree(plain);
}

// ---- UDP receive coalescing through the tunnel registry ----

#define TUN_PORT 4789
#define TUN_PROTO 0x42

static struct {
	int receives, completes;
	int nhoff;
	u16 proto;
	int held_same_flow; // the first held packet's flow mark when the handler ran
} tun;

static struct sk_buff **tun_gro_receive(struct sk_buff **head, struct sk_buff *skb,
					struct udp_offload *)
{
	tun.receives++;
	tun.proto = NAPI_GRO_CB(skb)->proto;
	tun.held_same_flow = *head ? NAPI_GRO_CB(*head)->same_flow : -1;
	return NULL;
}

static int tun_gro_complete(struct sk_buff *, int nhoff, struct udp_offload *)
{
	tun.completes++;
	tun.nhoff = nhoff;
	return 0;
}

static struct udp_offload tun_offload = {
	.port = htons(TUN_PORT),
	.ipproto = TUN_PROTO,
	.callbacks = { .gro_receive = tun_gro_receive, .gro_complete = tun_gro_complete },
};

static void udp_gro_to_a_registered_port(struct ktest *t)
{
	static const struct {
		const char *name;
		u16 sport, dport;
		bool csum;
		bool complete; // the device summed the packet (a zero UDP checksum needs that)
		int handed; // to the tunnel handler
		int held_same_flow; // -1: nothing held yet
		enum offl_verdict verdict;
	} steps[] = {
		{ "first packet", 1000, TUN_PORT, true, false, 1, -1, OFFL_HELD },
		{ "other source port", 1001, TUN_PORT, true, false, 1, 0, OFFL_HELD },
		{ "same ports again", 1000, TUN_PORT, true, false, 1, 0, OFFL_HELD },
		{ "no checksum", 1000, TUN_PORT, false, true, 1, 0, OFFL_HELD },
		{ "no checksum, none from the device", 1000, TUN_PORT, false, false, 0, -1,
		  OFFL_NORMAL },
		{ "port without a handler", 1000, 4790, true, false, 0, -1, OFFL_NORMAL },
	};
	struct offl_gro g = {};

	ktest_mem_take(&mem_before);
	KTEST_ASSERT(t, udp_add_offload(&tun_offload) == 0);
	for (const auto &s : steps) {
		memset(&tun, 0, sizeof(tun));
		tun.held_same_flow = -1;
		struct sk_buff *skb = offl_udp_packet(s.sport, s.dport, 100, s.csum);
		KTEST_ASSERT(t, skb);
		if (s.complete) {
			skb->ip_summed = CHECKSUM_COMPLETE;
			skb->csum = csum_partial(skb->data, skb->len, 0);
		}
		enum offl_verdict v = offl_gro_feed(&g, skb);
		KTEST_EXPECT_MSG(t, v == s.verdict, "%s: verdict %d", s.name, v);
		KTEST_EXPECT_MSG(t, tun.receives == s.handed, "%s: handed %d", s.name, tun.receives);
		if (s.handed) {
			KTEST_EXPECT_MSG(t, tun.proto == TUN_PROTO, "%s: proto %u", s.name, tun.proto);
			KTEST_EXPECT_MSG(t, tun.held_same_flow == s.held_same_flow,
					 "%s: newest held packet's flow mark %d", s.name,
					 tun.held_same_flow);
		}
	}
	offl_gro_free(&g);
	udp_del_offload(&tun_offload);
	KTEST_EXPECT_MEM_RESTORED(t, &mem_before);
}

static void udp_gro_complete_hands_to_the_handler(struct ktest *t)
{
	static const struct {
		const char *name;
		u16 dport;
		bool csum;
		int err;
		unsigned short type;
	} cases[] = {
		{ "registered, with checksum", TUN_PORT, true, 0, SKB_GSO_UDP_TUNNEL_CSUM },
		{ "registered, no checksum", TUN_PORT, false, 0, SKB_GSO_UDP_TUNNEL },
		{ "no handler", 4790, true, -ENOSYS, SKB_GSO_UDP_TUNNEL_CSUM },
	};

	KTEST_ASSERT(t, udp_add_offload(&tun_offload) == 0);
	for (const auto &c : cases) {
		memset(&tun, 0, sizeof(tun));
		// 160 bytes, as if a second packet of 60 had been merged into one of 100.
		struct sk_buff *skb = offl_udp_packet(1000, c.dport, 160, c.csum);
		KTEST_ASSERT(t, skb);
		memset(skb->cb, 0, sizeof(skb->cb));
		((struct udphdr *)(skb->data + 20))->len = htons(108);
		int err = udp4_gro_complete(skb, 20);
		const struct udphdr *uh = (const struct udphdr *)(skb->data + 20);

		KTEST_EXPECT_MSG(t, err == c.err, "%s: %d", c.name, err);
		KTEST_EXPECT_MSG(t, ntohs(uh->len) == 8 + 160, "%s: length %u", c.name, ntohs(uh->len));
		KTEST_EXPECT_MSG(t, skb_shinfo(skb)->gso_type == c.type, "%s: type %x", c.name,
				 skb_shinfo(skb)->gso_type);
		KTEST_EXPECT_MSG(t, skb->encapsulation && skb_inner_mac_header(skb) == skb->data + 28,
				 "%s: inner headers", c.name);
		if (!c.err)
			KTEST_EXPECT_MSG(t, tun.completes == 1 && tun.nhoff == 28, "%s: handler at %d",
					 c.name, tun.nhoff);
		if (c.csum)
			KTEST_EXPECT_MSG(t, uh->check == (__sum16)~csum_tcpudp_magic(OFFL_SADDR, OFFL_DADDR,
									168, IPPROTO_UDP, 0),
					 "%s: checksum seed", c.name);
		kfree_skb(skb);
	}
	udp_del_offload(&tun_offload);
}

static void udp_del_offload_of_a_stranger_warns(struct ktest *t)
{
	struct udp_offload stranger = { .port = htons(6081), .ipproto = 0, .callbacks = {} };
	struct ktest_log log;

	KTEST_ASSERT(t, udp_add_offload(&tun_offload) == 0);
	ktest_log_start(&log);
	udp_del_offload(&stranger);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "udp_del_offload: didn't find offload for port 6081"),
			1);

	// The registered handler is still there.
	struct offl_gro g = {};
	struct sk_buff *skb = offl_udp_packet(1000, TUN_PORT, 10, true);
	KTEST_ASSERT(t, skb);
	memset(&tun, 0, sizeof(tun));
	offl_gro_feed(&g, skb);
	KTEST_EXPECT_EQ(t, tun.receives, 1);
	offl_gro_free(&g);

	udp_del_offload(&tun_offload);
	skb = offl_udp_packet(1000, TUN_PORT, 10, true);
	KTEST_ASSERT(t, skb);
	memset(&tun, 0, sizeof(tun));
	offl_gro_feed(&g, skb);
	KTEST_EXPECT_EQ(t, tun.receives, 0);
	offl_gro_free(&g);
}

static void offloads_registered(struct ktest *t)
{
	struct packet_offload *po = gro_find_receive_by_type(htons(ETH_P_IP));

	KTEST_EXPECT(t, po && po->callbacks.gro_receive == inet_gro_receive &&
				po->callbacks.gso_segment == inet_gso_segment);
	po = gro_find_complete_by_type(htons(ETH_P_IP));
	KTEST_EXPECT(t, po && po->callbacks.gro_complete == inet_gro_complete);
	KTEST_EXPECT(t, inet_offloads[IPPROTO_IPIP] &&
				inet_offloads[IPPROTO_IPIP]->callbacks.gso_segment == inet_gso_segment);
	KTEST_EXPECT(t, inet_offloads[IPPROTO_UDP] &&
				inet_offloads[IPPROTO_UDP]->callbacks.gso_segment == udp4_ufo_fragment &&
				inet_offloads[IPPROTO_UDP]->callbacks.gro_receive == udp4_gro_receive);
}

KTEST_SUITE(ip_offload,
	KTEST_CASE(ufo_leaves_as_fragments_of_one_datagram),
	KTEST_CASE(gso_refusals_and_device_segmentation),
	KTEST_CASE(udp_tunnel_segments_carry_the_tunnel),
	KTEST_CASE(udp_gro_to_a_registered_port),
	KTEST_CASE(udp_gro_complete_hands_to_the_handler),
	KTEST_CASE(udp_del_offload_of_a_stranger_warns),
	KTEST_CASE(offloads_registered));
