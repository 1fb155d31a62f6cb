// IPv6 segmentation and receive coalescing: the segments of a TCP offload buffer and the
// fragments of a UDP one carry correct lengths, offsets and checksums, also behind extension
// headers; coalescing merges consecutive TCP segments of one flow and refuses packets whose
// headers differ, lie about their length or are cut short.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/err.h>
#include <norvo/ipv6.h>
#include <net/protocol.h>
#include <net/ipv6.h>
#include <net/ip6_offload.h>
#include "../ipv4/ip_offload_fixture.h"

static struct ktest_mem mem_before;

static const struct in6_addr o6_saddr = { { { 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0,
					     0, 0, 0x01 } } };
static const struct in6_addr o6_daddr = { { { 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0,
					     0, 0, 0x02 } } };

// Extension headers between IPv6 and the transport, 8 bytes each.
enum o6_ext {
	O6_NONE,
	O6_HOP, // hop-by-hop
	O6_RT, // routing
	O6_HOP_RT, // hop-by-hop, then routing
	O6_HOP_LONG, // hop-by-hop whose length runs past the packet
};

struct o6_ip {
	u32 flow;
	u8 tclass;
	u8 hlim; // 0: 64
	enum o6_ext ext;
	int plen_delta; // added to the payload length field
};

static unsigned int o6_extlen(enum o6_ext ext)
{
	return ext == O6_NONE ? 0 : ext == O6_HOP_RT ? 16 : 8;
}

// The IPv6 header and extension headers at p for an upper-layer packet of len bytes.
static void o6_headers(u8 *p, const struct o6_ip &ip, u8 proto, unsigned int len)
{
	struct ipv6hdr *h = (struct ipv6hdr *)p;
	unsigned int extlen = o6_extlen(ip.ext);
	u8 *e = p + sizeof(*h);

	memset(p, 0, sizeof(*h) + extlen);
	*(__be32 *)h = htonl(0x60000000u | ((u32)ip.tclass << 20) | (ip.flow & 0xFFFFF));
	h->payload_len = htons((u16)(extlen + len + ip.plen_delta));
	h->hop_limit = ip.hlim ? ip.hlim : 64;
	h->saddr = o6_saddr;
	h->daddr = o6_daddr;
	switch (ip.ext) {
	case O6_NONE:
		h->nexthdr = proto;
		break;
	case O6_HOP:
	case O6_HOP_LONG:
		h->nexthdr = NEXTHDR_HOP;
		e[0] = proto;
		e[1] = ip.ext == O6_HOP_LONG ? 200 : 0;
		e[2] = 1; // PadN over the rest
		e[3] = 4;
		break;
	case O6_RT:
		h->nexthdr = NEXTHDR_ROUTING;
		e[0] = proto;
		break;
	case O6_HOP_RT:
		h->nexthdr = NEXTHDR_HOP;
		e[0] = NEXTHDR_ROUTING;
		e[2] = 1;
		e[3] = 4;
		e[8] = proto;
		break;
	}
}

static bool o6_l4_ok(const struct sk_buff *skb, int thoff, u8 proto)
{
	unsigned int len = skb->len - thoff;

	return !csum_ipv6_magic(&o6_saddr, &o6_daddr, len, proto, skb_checksum(skb, thoff, len, 0));
}

// A received IPv6/TCP packet as the device layer hands it to coalescing.
static struct sk_buff *o6_tcp_packet(const struct o6_ip &ip, const struct offl_tcp &c)
{
	unsigned int hlen = sizeof(struct ipv6hdr) + o6_extlen(ip.ext);
	unsigned int tlen = (c.tsval ? 32 : 20) + c.payload;
	struct sk_buff *skb = alloc_skb(OFFL_HEADROOM + hlen + tlen, GFP_KERNEL);
	struct tcphdr *th;
	u8 *p;

	if (!skb)
		return NULL;
	skb_reserve(skb, OFFL_HEADROOM);
	p = skb_put(skb, hlen + tlen);
	offl_tcp_segment(p + hlen, c, OFFL_SADDR);
	th = (struct tcphdr *)(p + hlen);
	th->check = 0;
	th->check = csum_ipv6_magic(&o6_saddr, &o6_daddr, tlen, IPPROTO_TCP,
				    csum_partial(th, tlen, 0));
	if (c.bad_check)
		th->check ^= 0x0101;
	o6_headers(p, ip, IPPROTO_TCP, tlen);
	skb_reset_network_header(skb);
	skb->protocol = htons(ETH_P_IPV6);
	skb->ip_summed = CHECKSUM_NONE;
	skb->dev = init_net.loopback_dev;
	return skb;
}

// ---- Segmentation ----

// An offload buffer as the output path hands it to the device layer: Ethernet, IPv6, extension
// headers and the transport header in front of payload bytes to cut into mss-sized pieces.
static struct sk_buff *o6_gso_buffer(const struct o6_ip &ip, u8 proto, unsigned int payload,
				     unsigned int mss)
{
	unsigned int hlen = sizeof(struct ipv6hdr) + o6_extlen(ip.ext);
	unsigned int thlen = proto == IPPROTO_TCP ? 20 : 8;
	unsigned int total = ETH_HLEN + hlen + thlen + payload;
	struct sk_buff *skb = alloc_skb(OFFL_HEADROOM + total, GFP_KERNEL);
	u8 *p, *l4;

	if (!skb)
		return NULL;
	skb_reserve(skb, OFFL_HEADROOM);
	p = skb_put(skb, total);
	memset(p, 0, ETH_HLEN);
	p[12] = 0x86;
	p[13] = 0xdd;
	o6_headers(p + ETH_HLEN, ip, proto, thlen + payload);
	l4 = p + ETH_HLEN + hlen;
	memset(l4, 0, thlen);
	for (unsigned int i = 0; i < payload; i++)
		l4[thlen + i] = offl_byte(i);
	*(__be16 *)l4 = htons(5000);
	*(__be16 *)(l4 + 2) = htons(80);
	if (proto == IPPROTO_TCP) {
		struct tcphdr *th = (struct tcphdr *)l4;

		th->seq = htonl(OFFL_SEQ0);
		th->ack_seq = htonl(OFFL_ACK);
		th->doff = 5;
		l4[13] = 0x18; // ACK, PSH
		th->window = htons(1000);
		th->check = (__sum16)~csum_ipv6_magic(&o6_saddr, &o6_daddr, thlen + payload,
						      IPPROTO_TCP, 0);
	} else {
		((struct udphdr *)l4)->len = htons((u16)(8 + payload));
		((struct udphdr *)l4)->check = 0x1234; // whatever the sender left: recomputed
	}

	skb_reset_mac_header(skb);
	skb_set_network_header(skb, ETH_HLEN);
	skb_set_transport_header(skb, ETH_HLEN + hlen);
	skb->protocol = htons(ETH_P_IPV6);
	skb->dev = init_net.loopback_dev;
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
	skb->csum_offset = proto == IPPROTO_TCP ? offsetof(struct tcphdr, check)
						: offsetof(struct udphdr, check);
	skb_shinfo(skb)->gso_size = (unsigned short)mss;
	skb_shinfo(skb)->gso_type = proto == IPPROTO_TCP ? SKB_GSO_TCPV6 : SKB_GSO_UDP;
	return skb;
}

static void tcp_gso_segments(struct ktest *t)
{
	static const struct {
		const char *name;
		enum o6_ext ext;
		unsigned int payload, mss;
		// The sender left the checksum to the device; else the buffer was coalesced on
		// receive with its checksum checked, and is forwarded.
		bool partial;
	} cases[] = {
		{ "plain", O6_NONE, 3000, 1000, true },
		{ "uneven tail", O6_NONE, 2500, 1000, true },
		{ "behind hop-by-hop and routing", O6_HOP_RT, 3000, 1200, true },
		{ "forwarded, checksum not seeded", O6_RT, 2000, 700, false },
	};

	ktest_mem_take(&mem_before);
	for (const auto &c : cases) {
		struct o6_ip ip = { .ext = c.ext };
		unsigned int hlen = ETH_HLEN + sizeof(struct ipv6hdr) + o6_extlen(c.ext);
		struct sk_buff *skb = o6_gso_buffer(ip, IPPROTO_TCP, c.payload, c.mss);

		KTEST_ASSERT(t, skb);
		if (!c.partial)
			skb->ip_summed = CHECKSUM_UNNECESSARY;
		struct sk_buff *segs = __skb_gso_segment(skb, NETIF_F_SG, c.partial);
		KTEST_EXPECT_MSG(t, !IS_ERR_OR_NULL(segs), "%s: %ld", c.name, PTR_ERR(segs));
		KTEST_ASSERT(t, !IS_ERR_OR_NULL(segs));

		unsigned int n = 0, off = 0;
		for (struct sk_buff *s = segs; s; s = s->next, n++) {
			const struct ipv6hdr *h = (const struct ipv6hdr *)(s->data + ETH_HLEN);
			const struct tcphdr *th = (const struct tcphdr *)(s->data + hlen);
			unsigned int piece = s->len - hlen - 20;

			KTEST_EXPECT_MSG(t, ntohs(h->payload_len) == s->len - ETH_HLEN - 40,
					 "%s: segment %u: payload length %u of %u", c.name, n,
					 ntohs(h->payload_len), s->len);
			KTEST_EXPECT_MSG(t, skb_network_header(s) == (u8 *)h,
					 "%s: segment %u: network header", c.name, n);
			KTEST_EXPECT_MSG(t, piece == (s->next ? c.mss : c.payload - off),
					 "%s: segment %u: %u bytes", c.name, n, piece);
			KTEST_EXPECT_MSG(t, ntohl(th->seq) == OFFL_SEQ0 + off, "%s: segment %u: seq",
					 c.name, n);
			KTEST_EXPECT_MSG(t, o6_l4_ok(s, hlen, IPPROTO_TCP),
					 "%s: segment %u: checksum", c.name, n);
			KTEST_EXPECT_MSG(t, offl_payload_ok(s, hlen + 20, piece, off),
					 "%s: segment %u: payload", c.name, n);
			off += piece;
		}
		KTEST_EXPECT_MSG(t, off == c.payload && n == DIV_ROUND_UP(c.payload, c.mss),
				 "%s: %u segments, %u bytes", c.name, n, off);
		kfree_skb_list(segs);
		kfree_skb(skb);
	}
	KTEST_EXPECT_MEM_RESTORED(t, &mem_before);
}

// A datagram of 3000 bytes (3008 with its header) for a device that cannot segment UDP.
static void udp_leaves_as_fragments_of_one_datagram(struct ktest *t)
{
	static const struct {
		const char *name;
		enum o6_ext ext;
		unsigned int payload, mss;
	} cases[] = {
		{ "plain", O6_NONE, 3000, 1448 },
		// The hop-by-hop header is repeated in every piece and takes no room in the offsets.
		{ "behind hop-by-hop", O6_HOP, 3000, 1448 },
		// The routing header stays in front of the fragment header as well.
		{ "behind a routing header", O6_RT, 2000, 504 },
	};

	ktest_mem_take(&mem_before);
	for (const auto &c : cases) {
		struct o6_ip ip = { .ext = c.ext };
		unsigned int dlen = 8 + c.payload;
		unsigned int fhoff = ETH_HLEN + sizeof(struct ipv6hdr) + o6_extlen(c.ext);
		u8 *datagram = (u8 *)kmalloc(dlen, GFP_KERNEL);
		struct sk_buff *skb = o6_gso_buffer(ip, IPPROTO_UDP, c.payload, c.mss);

		KTEST_ASSERT(t, datagram && skb);
		struct sk_buff *segs = __skb_gso_segment(skb, NETIF_F_SG | NETIF_F_HW_CSUM, true);
		KTEST_EXPECT_MSG(t, !IS_ERR_OR_NULL(segs), "%s: %ld", c.name, PTR_ERR(segs));
		KTEST_ASSERT(t, !IS_ERR_OR_NULL(segs));

		unsigned int n = 0, off = 0;
		__be32 id = 0;
		for (struct sk_buff *s = segs; s; s = s->next, n++) {
			const struct ipv6hdr *h = (const struct ipv6hdr *)(s->data + ETH_HLEN);
			const struct frag_hdr *fh = (const struct frag_hdr *)(s->data + fhoff);
			const u8 *prev = c.ext == O6_NONE ? &h->nexthdr : s->data + fhoff - 8;
			unsigned int piece = s->len - fhoff - 8;
			u16 fo = ntohs(fh->frag_off);

			if (!n)
				id = fh->identification;
			KTEST_EXPECT_MSG(t, *prev == NEXTHDR_FRAGMENT && fh->nexthdr == IPPROTO_UDP,
					 "%s: fragment %u: header chain", c.name, n);
			KTEST_EXPECT_MSG(t, fh->identification == id && id,
					 "%s: fragment %u: identification", c.name, n);
			KTEST_EXPECT_MSG(t, (fo & IP6_OFFSET) == off, "%s: fragment %u: offset %u",
					 c.name, n, fo & IP6_OFFSET);
			KTEST_EXPECT_MSG(t, !!(fo & IP6_MF) == !!s->next,
					 "%s: fragment %u: more-fragments", c.name, n);
			KTEST_EXPECT_MSG(t, ntohs(h->payload_len) == s->len - ETH_HLEN - 40,
					 "%s: fragment %u: payload length", c.name, n);
			KTEST_EXPECT_MSG(t, piece == (s->next ? c.mss : dlen - off),
					 "%s: fragment %u: %u bytes", c.name, n, piece);
			if (off + piece <= dlen)
				skb_copy_bits(s, fhoff + 8, datagram + off, piece);
			off += piece;
		}
		KTEST_EXPECT_MSG(t, off == dlen, "%s: %u of %u bytes", c.name, off, dlen);
		if (off == dlen) {
			KTEST_EXPECT_MSG(t, !csum_ipv6_magic(&o6_saddr, &o6_daddr, dlen, IPPROTO_UDP,
							     csum_partial(datagram, dlen, 0)),
					 "%s: datagram checksum", c.name);
			bool same = true;
			for (unsigned int i = 0; i < c.payload; i++)
				same &= datagram[8 + i] == offl_byte(i);
			KTEST_EXPECT_MSG(t, same, "%s: payload", c.name);
		}
		kfree(datagram);
		kfree_skb_list(segs);
		kfree_skb(skb);
	}
	KTEST_EXPECT_MEM_RESTORED(t, &mem_before);
}

static void gso_refusals(struct ktest *t)
{
	static const struct {
		const char *name;
		u8 proto;
		unsigned int gso_type; // 0: the protocol's own
		unsigned int cut; // bytes of the buffer kept, 0: all
		u8 nexthdr; // 0: as built
		unsigned int payload, mss;
		int err;
	} cases[] = {
		{ "a type no layer knows", IPPROTO_TCP, SKB_GSO_TCPV6 | SKB_GSO_FCOE, 0, 0, 3000,
		  1000, -EINVAL },
		{ "header cut short", IPPROTO_TCP, 0, ETH_HLEN + 30, 0, 3000, 1000, -EINVAL },
		{ "no offload above", IPPROTO_TCP, 0, 0, 59, 3000, 1000, -EPROTONOSUPPORT },
		{ "datagram within one piece", IPPROTO_UDP, 0, 0, 0, 1000, 1448, -EINVAL },
	};

	for (const auto &c : cases) {
		struct o6_ip ip = {};
		struct sk_buff *skb = o6_gso_buffer(ip, c.proto, c.payload, c.mss);

		KTEST_ASSERT(t, skb);
		if (c.gso_type)
			skb_shinfo(skb)->gso_type = c.gso_type;
		if (c.cut)
			skb_trim(skb, c.cut);
		if (c.nexthdr)
			ipv6_hdr(skb)->nexthdr = c.nexthdr;
		struct sk_buff *segs = __skb_gso_segment(skb, NETIF_F_SG, true);
		KTEST_EXPECT_MSG(t, IS_ERR(segs) && PTR_ERR(segs) == c.err, "%s: %ld", c.name,
				 IS_ERR(segs) ? PTR_ERR(segs) : 0);
		if (!IS_ERR_OR_NULL(segs))
			kfree_skb_list(segs);
		kfree_skb(skb);
	}
}

// A device that segments UDP itself gets the datagram whole, with one identification chosen.
static void udp_left_to_the_device(struct ktest *t)
{
	struct o6_ip ip = {};
	struct sk_buff *skb = o6_gso_buffer(ip, IPPROTO_UDP, 3000, 1448);

	KTEST_ASSERT(t, skb);
	struct sk_buff *segs = __skb_gso_segment(skb, NETIF_F_SG | NETIF_F_HW_CSUM |
							      NETIF_F_UFO, true);
	KTEST_EXPECT_MSG(t, segs == NULL, "%ld", IS_ERR(segs) ? PTR_ERR(segs) : 1);
	KTEST_EXPECT_EQ(t, skb_shinfo(skb)->gso_segs, 3);
	KTEST_EXPECT(t, skb_shinfo(skb)->ip6_frag_id != 0);
	kfree_skb(skb);
}

// ---- Receive coalescing ----

static void gro_merges_one_flow_and_refuses_mismatches(struct ktest *t)
{
	static const struct {
		const char *name;
		struct o6_ip first, second;
		bool bad_check; // of the second segment
		bool cut; // the second is only 30 bytes of IPv6 header
		enum offl_verdict verdict; // of the second segment
		unsigned int flushed; // held packets completed when the second came in
		unsigned int merged; // segments in the first packet completed
	} cases[] = {
		{ "next segment", {}, {}, false, false, OFFL_MERGED, 0, 2 },
		{ "behind hop-by-hop", { .ext = O6_HOP }, { .ext = O6_HOP }, false, false,
		  OFFL_MERGED, 0, 2 },
		{ "behind a routing header", { .ext = O6_RT }, { .ext = O6_RT }, false, false,
		  OFFL_MERGED, 0, 2 },
		{ "behind both", { .ext = O6_HOP_RT }, { .ext = O6_HOP_RT }, false, false,
		  OFFL_MERGED, 0, 2 },
		// The first leaves with what it has; the second starts anew.
		{ "traffic class differs", {}, { .tclass = 0x20 }, false, false, OFFL_HELD, 1, 1 },
		{ "flow label differs", { .flow = 1 }, { .flow = 2 }, false, false, OFFL_HELD, 0, 1 },
		{ "hop limit differs", {}, { .hlim = 63 }, false, false, OFFL_HELD, 0, 1 },
		{ "routing header on one only", { .ext = O6_RT }, {}, false, false, OFFL_HELD, 0,
		  1 },
		// Such a packet is passed up alone, and what is held goes up before it.
		{ "payload length disagrees", {}, { .plen_delta = -4 }, false, false, OFFL_NORMAL,
		  1, 1 },
		{ "bad checksum", {}, {}, true, false, OFFL_NORMAL, 0, 1 },
		{ "hop-by-hop runs past the end", {}, { .ext = O6_HOP_LONG }, false, false,
		  OFFL_NORMAL, 0, 1 },
		{ "header cut short", {}, {}, false, true, OFFL_NORMAL, 0, 1 },
	};

	ktest_mem_take(&mem_before);
	for (const auto &c : cases) {
		struct offl_gro g = {};
		struct offl_tcp s1 = { .seq = OFFL_SEQ0, .payload = 500 };
		struct offl_tcp s2 = { .seq = OFFL_SEQ0 + 500, .payload = 500, .pattern_off = 500,
				      .bad_check = c.bad_check };

		g.receive = ipv6_gro_receive;
		g.complete = ipv6_gro_complete;
		struct sk_buff *a = o6_tcp_packet(c.first, s1);
		struct sk_buff *b = o6_tcp_packet(c.second, s2);
		KTEST_ASSERT(t, a && b);
		if (c.cut)
			skb_trim(b, 30);

		KTEST_EXPECT_MSG(t, offl_gro_feed(&g, a) == OFFL_HELD, "%s: first not held", c.name);
		enum offl_verdict v = offl_gro_feed(&g, b);
		KTEST_EXPECT_MSG(t, v == c.verdict, "%s: verdict %d", c.name, v);
		KTEST_EXPECT_MSG(t, g.ndone == c.flushed, "%s: %u flushed", c.name, g.ndone);
		offl_gro_flush(&g);

		// The oldest completed packet is the first segment, merged or not.
		struct sk_buff *m = g.done[0];
		unsigned int thoff = sizeof(struct ipv6hdr) + o6_extlen(c.first.ext);
		const struct ipv6hdr *h = (const struct ipv6hdr *)m->data;
		const struct tcphdr *th = (const struct tcphdr *)(m->data + thoff);
		unsigned int count = NAPI_GRO_CB(m)->count;

		KTEST_EXPECT_MSG(t, count == c.merged, "%s: %u segments merged", c.name, count);
		KTEST_EXPECT_MSG(t, ntohs(h->payload_len) == m->len - 40,
				 "%s: payload length %u of %u", c.name, ntohs(h->payload_len),
				 m->len);
		KTEST_EXPECT_MSG(t, offl_payload_ok(m, thoff + 20, m->len - thoff - 20, 0),
				 "%s: payload", c.name);
		if (count > 1) {
			KTEST_EXPECT_MSG(t, g.done_err[0] == 0, "%s: complete %d", c.name,
					 g.done_err[0]);
			KTEST_EXPECT_MSG(t, skb_shinfo(m)->gso_type & SKB_GSO_TCPV6, "%s: type %x",
					 c.name, skb_shinfo(m)->gso_type);
			KTEST_EXPECT_MSG(t, skb_shinfo(m)->gso_segs == count, "%s: gso_segs",
					 c.name);
			KTEST_EXPECT_MSG(t, th->check == (__sum16)~csum_ipv6_magic(
							     &o6_saddr, &o6_daddr, m->len - thoff,
							     IPPROTO_TCP, 0),
					 "%s: checksum seed", c.name);
			KTEST_EXPECT_MSG(t, m->ip_summed == CHECKSUM_PARTIAL &&
						    skb_checksum_start_offset(m) == (int)thoff,
					 "%s: checksum left to finish at the TCP header", c.name);
		}
		offl_gro_free(&g);
	}
	KTEST_EXPECT_MEM_RESTORED(t, &mem_before);
}

#define TUN6_PORT 4789

static struct {
	int receives, completes, nhoff;
	bool is_ipv6;
} tun6;

static struct sk_buff **tun6_gro_receive(struct sk_buff **, struct sk_buff *skb,
					 struct udp_offload *)
{
	tun6.receives++;
	tun6.is_ipv6 = NAPI_GRO_CB(skb)->is_ipv6;
	return NULL;
}

static int tun6_gro_complete(struct sk_buff *, int nhoff, struct udp_offload *)
{
	tun6.completes++;
	tun6.nhoff = nhoff;
	return 0;
}

static struct udp_offload tun6_offload = {
	.port = htons(TUN6_PORT),
	.ipproto = 0x42,
	.callbacks = { .gro_receive = tun6_gro_receive, .gro_complete = tun6_gro_complete },
};

// A UDP packet of len payload bytes to the tunnel port; check 0: none, else a right or a
// wrong one.
static struct sk_buff *o6_udp_packet(unsigned int len, int check)
{
	unsigned int total = 40 + 8 + len;
	struct sk_buff *skb = alloc_skb(OFFL_HEADROOM + total, GFP_KERNEL);
	struct o6_ip ip = {};
	struct udphdr *uh;
	u8 *p;

	if (!skb)
		return NULL;
	skb_reserve(skb, OFFL_HEADROOM);
	p = skb_put(skb, total);
	o6_headers(p, ip, IPPROTO_UDP, 8 + len);
	uh = (struct udphdr *)(p + 40);
	uh->source = htons(1000);
	uh->dest = htons(TUN6_PORT);
	uh->len = htons((u16)(8 + len));
	uh->check = 0;
	for (unsigned int i = 0; i < len; i++)
		p[48 + i] = offl_byte(i);
	if (check) {
		uh->check = csum_ipv6_magic(&o6_saddr, &o6_daddr, 8 + len, IPPROTO_UDP,
					    csum_partial(uh, 8 + len, 0));
		if (!uh->check)
			uh->check = CSUM_MANGLED_0;
		if (check < 0)
			uh->check ^= 0x0101;
	}
	skb_reset_network_header(skb);
	skb->protocol = htons(ETH_P_IPV6);
	skb->dev = init_net.loopback_dev;
	// The device summed the frame: without a checksum of its own a datagram is coalesced only
	// then.
	skb->ip_summed = CHECKSUM_COMPLETE;
	skb->csum = csum_partial(p, total, 0);
	return skb;
}

static void udp_gro_checks_and_completes(struct ktest *t)
{
	static const struct {
		const char *name;
		int check;
		int handed;
		unsigned short type;
	} cases[] = {
		{ "right checksum", 1, 1, SKB_GSO_UDP_TUNNEL_CSUM },
		{ "no checksum", 0, 1, SKB_GSO_UDP_TUNNEL },
		{ "wrong checksum", -1, 0, 0 },
	};

	ktest_mem_take(&mem_before);
	KTEST_ASSERT(t, udp_add_offload(&tun6_offload) == 0);
	for (const auto &c : cases) {
		struct offl_gro g = {};

		g.receive = ipv6_gro_receive;
		memset(&tun6, 0, sizeof(tun6));
		struct sk_buff *skb = o6_udp_packet(100, c.check);
		KTEST_ASSERT(t, skb);
		enum offl_verdict v = offl_gro_feed(&g, skb);
		KTEST_EXPECT_MSG(t, tun6.receives == c.handed, "%s: handed %d", c.name,
				 tun6.receives);
		KTEST_EXPECT_MSG(t, !c.handed || tun6.is_ipv6, "%s: not marked IPv6", c.name);
		if (!c.handed) {
			KTEST_EXPECT_MSG(t, v == OFFL_NORMAL, "%s: verdict %d", c.name, v);
			offl_gro_free(&g);
			continue;
		}
		offl_gro_free(&g);

		// Completion of a packet as if a second of 60 bytes had been merged into it.
		skb = o6_udp_packet(160, c.check);
		KTEST_ASSERT(t, skb);
		memset(skb->cb, 0, sizeof(skb->cb));
		((struct ipv6hdr *)skb->data)->payload_len = htons(108);
		int err = ipv6_gro_complete(skb, 0);
		const struct udphdr *uh = (const struct udphdr *)(skb->data + 40);

		KTEST_EXPECT_MSG(t, err == 0 && tun6.completes == 1 && tun6.nhoff == 48,
				 "%s: complete %d, handler at %d", c.name, err, tun6.nhoff);
		KTEST_EXPECT_MSG(t, ntohs(ipv6_hdr(skb)->payload_len) == 168 &&
					    ntohs(uh->len) == 168,
				 "%s: lengths", c.name);
		KTEST_EXPECT_MSG(t, skb_shinfo(skb)->gso_type == c.type, "%s: type %x", c.name,
				 skb_shinfo(skb)->gso_type);
		if (c.check)
			KTEST_EXPECT_MSG(t, uh->check == (__sum16)~csum_ipv6_magic(
							     &o6_saddr, &o6_daddr, 168, IPPROTO_UDP, 0),
					 "%s: checksum seed", c.name);
		kfree_skb(skb);
	}
	udp_del_offload(&tun6_offload);
	KTEST_EXPECT_MEM_RESTORED(t, &mem_before);
}

static void offloads_registered(struct ktest *t)
{
	struct packet_offload *po = gro_find_receive_by_type(htons(ETH_P_IPV6));

	KTEST_EXPECT(t, po && po->callbacks.gro_receive == ipv6_gro_receive &&
				po->callbacks.gso_segment == ipv6_gso_segment);
	po = gro_find_complete_by_type(htons(ETH_P_IPV6));
	KTEST_EXPECT(t, po && po->callbacks.gro_complete == ipv6_gro_complete);
	KTEST_EXPECT(t, inet_offloads[IPPROTO_IPV6] &&
				inet_offloads[IPPROTO_IPV6]->callbacks.gso_segment == ipv6_gso_segment);
	KTEST_EXPECT(t, inet6_offloads[IPPROTO_TCP] &&
				inet6_offloads[IPPROTO_TCP]->callbacks.gro_receive == tcp6_gro_receive);
	KTEST_EXPECT(t, inet6_offloads[IPPROTO_UDP] &&
				inet6_offloads[IPPROTO_UDP]->callbacks.gso_segment == udp6_ufo_fragment);
	static const u8 skipped[] = { NEXTHDR_ROUTING, NEXTHDR_DEST };
	for (u8 nh : skipped)
		KTEST_EXPECT_MSG(t, inet6_offloads[nh] &&
					    inet6_offloads[nh]->flags == INET6_PROTO_GSO_EXTHDR,
				 "next header %u", nh);
	KTEST_EXPECT(t, !inet6_offloads[NEXTHDR_HOP]);
}

KTEST_SUITE(ip6_offload,
	KTEST_CASE(tcp_gso_segments),
	KTEST_CASE(udp_leaves_as_fragments_of_one_datagram),
	KTEST_CASE(gso_refusals),
	KTEST_CASE(udp_left_to_the_device),
	KTEST_CASE(gro_merges_one_flow_and_refuses_mismatches),
	KTEST_CASE(udp_gro_checks_and_completes),
	KTEST_CASE(offloads_registered));
