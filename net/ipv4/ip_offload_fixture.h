// Test fixtures of the IPv4 offload suites (test image only): IPv4 packets built byte by byte
// with correct checksums (TCP, UDP, or GRE around an inner TCP packet), large segmentation
// buffers shaped as the output path hands them to the device layer, and a small receive bench
// that does what the device layer's coalescing does around the IPv4 handler: it keeps the held
// list, completes packets the handlers ask to flush, and passes up the ones they refuse.
#pragma once
#include <norvo/netdevice.h>
#include <net/protocol.h>
#include <norvo/skbuff.h>
#include <norvo/if_ether.h>
#include <norvo/ip.h>
#include <norvo/in.h>
#include <norvo/tcp.h>
#include <norvo/udp.h>
#include <norvo/string.h>
#include <norvo/slab.h>
#include <norvo/ktest.h>
#include <net/ip.h>
#include <net/gre.h>
#include <net/gso.h>
#include <net/ip_offload.h>
#include <net/net_namespace.h>

#define OFFL_SADDR htonl(0x0a000001)
#define OFFL_DADDR htonl(0x0a000002)
#define OFFL_SPORT 40000
#define OFFL_DPORT 80
#define OFFL_SEQ0 0xfffff000u // sequence numbers wrap inside the larger cases
#define OFFL_ACK 0x12345678u
#define OFFL_HEADROOM 64

// Byte i of a payload.
static inline u8 offl_byte(unsigned int i) { return (u8)(i * 13 + 5 + (i >> 9)); }

// Header fields a case may change; zero members take the defaults above.
struct offl_ip {
	u16 id;
	u8 tos;
	u8 ttl; // 0: 64
	bool options; // a 4-byte NOP option word: header length 24
	bool bad_check;
	u16 frag; // the fragment word besides DF (host order)
	__be32 saddr; // 0: OFFL_SADDR
};

struct offl_tcp {
	u32 seq;
	u32 ack; // 0: OFFL_ACK
	u16 sport; // 0: OFFL_SPORT
	u8 flags; // the flag byte; ACK is always added
	u32 tsval; // nonzero: a timestamp option (12 bytes) carrying it
	unsigned int payload;
	unsigned int pattern_off; // the payload is bytes [pattern_off, pattern_off + payload)
	bool bad_check;
};

static inline void offl_ip_header(u8 *p, const struct offl_ip &ip, u8 proto, unsigned int total)
{
	struct iphdr *iph = (struct iphdr *)p;
	unsigned int ihl = ip.options ? 24 : 20;

	memset(p, 0, ihl);
	iph->version = 4;
	iph->ihl = ihl / 4;
	iph->tos = ip.tos;
	iph->tot_len = htons((u16)total);
	iph->id = htons(ip.id);
	iph->frag_off = htons((u16)(IP_DF | ip.frag));
	iph->ttl = ip.ttl ? ip.ttl : 64;
	iph->protocol = proto;
	iph->saddr = ip.saddr ? ip.saddr : OFFL_SADDR;
	iph->daddr = OFFL_DADDR;
	if (ip.options)
		memset(p + 20, IPOPT_NOOP, 4);
	iph->check = ip_fast_csum(iph, iph->ihl);
	if (ip.bad_check)
		iph->check ^= 0x0101;
}

// A TCP segment (header and payload) at p; returns its length.
static inline unsigned int offl_tcp_segment(u8 *p, const struct offl_tcp &c, __be32 saddr)
{
	struct tcphdr *th = (struct tcphdr *)p;
	unsigned int thlen = c.tsval ? 32 : 20;
	unsigned int len = thlen + c.payload;

	memset(p, 0, thlen);
	th->source = htons(c.sport ? c.sport : OFFL_SPORT);
	th->dest = htons(OFFL_DPORT);
	th->seq = htonl(c.seq);
	th->ack_seq = htonl(c.ack ? c.ack : OFFL_ACK);
	th->doff = thlen / 4;
	p[13] = c.flags | 0x10;
	th->window = htons(1000);
	if (c.tsval) {
		p[20] = TCPOPT_NOP;
		p[21] = TCPOPT_NOP;
		p[22] = TCPOPT_TIMESTAMP;
		p[23] = TCPOLEN_TIMESTAMP;
		*(__be32 *)(p + 24) = htonl(c.tsval);
		*(__be32 *)(p + 28) = htonl(7);
	}
	for (unsigned int i = 0; i < c.payload; i++)
		p[thlen + i] = offl_byte(c.pattern_off + i);
	th->check = csum_tcpudp_magic(saddr, OFFL_DADDR, len, IPPROTO_TCP, csum_partial(p, len, 0));
	if (c.bad_check)
		th->check ^= 0x0101;
	return len;
}

// A received IPv4/TCP packet as the device layer hands it to coalescing: linear, data and
// network header at the IP header, checksum not verified.
static inline struct sk_buff *offl_tcp_packet(const struct offl_ip &ip, const struct offl_tcp &c)
{
	unsigned int ihl = ip.options ? 24 : 20;
	unsigned int len = ihl + (c.tsval ? 32 : 20) + c.payload;
	struct sk_buff *skb = alloc_skb(OFFL_HEADROOM + len, GFP_KERNEL);
	u8 *p;

	if (!skb)
		return NULL;
	skb_reserve(skb, OFFL_HEADROOM);
	p = skb_put(skb, len);
	offl_tcp_segment(p + ihl, c, ip.saddr ? ip.saddr : OFFL_SADDR);
	offl_ip_header(p, ip, IPPROTO_TCP, len);
	skb_reset_network_header(skb);
	skb->protocol = htons(ETH_P_IP);
	skb->ip_summed = CHECKSUM_NONE;
	skb->dev = init_net.loopback_dev;
	return skb;
}

// A UDP datagram with a payload of len bytes to dport.
static inline struct sk_buff *offl_udp_packet(u16 sport, u16 dport, unsigned int len, bool csum)
{
	unsigned int total = 20 + 8 + len;
	struct sk_buff *skb = alloc_skb(OFFL_HEADROOM + total, GFP_KERNEL);
	struct offl_ip ip = {};
	struct udphdr *uh;
	u8 *p;

	if (!skb)
		return NULL;
	skb_reserve(skb, OFFL_HEADROOM);
	p = skb_put(skb, total);
	uh = (struct udphdr *)(p + 20);
	uh->source = htons(sport);
	uh->dest = htons(dport);
	uh->len = htons((u16)(8 + len));
	uh->check = 0;
	for (unsigned int i = 0; i < len; i++)
		p[28 + i] = offl_byte(i);
	if (csum) {
		uh->check = csum_tcpudp_magic(OFFL_SADDR, OFFL_DADDR, 8 + len, IPPROTO_UDP,
					      csum_partial(uh, 8 + len, 0));
		if (!uh->check)
			uh->check = CSUM_MANGLED_0;
	}
	offl_ip_header(p, ip, IPPROTO_UDP, total);
	skb_reset_network_header(skb);
	skb->protocol = htons(ETH_P_IP);
	skb->ip_summed = CHECKSUM_NONE;
	skb->dev = init_net.loopback_dev;
	return skb;
}

// GRE around an inner IPv4/TCP packet.
struct offl_gre {
	u16 flags; // GRE flag bits, host order
	u32 key;
	bool bad_check;
};

static inline unsigned int offl_gre_hlen(u16 flags)
{
	return 4 + ((flags & 0x8000) ? 4 : 0) + ((flags & 0x2000) ? 4 : 0) +
	       ((flags & 0x1000) ? 4 : 0);
}

static inline struct sk_buff *offl_gre_packet(const struct offl_gre &g, const struct offl_ip &ip,
					     const struct offl_tcp &c)
{
	unsigned int ghl = offl_gre_hlen(g.flags);
	unsigned int inner = 20 + (c.tsval ? 32 : 20) + c.payload;
	unsigned int total = 20 + ghl + inner;
	struct sk_buff *skb = alloc_skb(OFFL_HEADROOM + total, GFP_KERNEL);
	struct offl_ip outer = {};
	unsigned int pos = 4;
	u8 *p, *gre;

	if (!skb)
		return NULL;
	skb_reserve(skb, OFFL_HEADROOM);
	p = skb_put(skb, total);
	gre = p + 20;
	offl_tcp_segment(gre + ghl + 20, c, ip.saddr ? ip.saddr : OFFL_SADDR);
	offl_ip_header(gre + ghl, ip, IPPROTO_TCP, inner);
	memset(gre, 0, ghl);
	*(__be16 *)gre = htons(g.flags);
	*(__be16 *)(gre + 2) = htons(ETH_P_IP);
	if (g.flags & 0x8000)
		pos += 4;
	if (g.flags & 0x2000) {
		*(__be32 *)(gre + pos) = htonl(g.key);
		pos += 4;
	}
	if (g.flags & 0x1000)
		*(__be32 *)(gre + pos) = htonl(1);
	if (g.flags & 0x8000) {
		*(__sum16 *)(gre + 4) = csum_fold(csum_partial(gre, ghl + inner, 0));
		if (g.bad_check)
			*(__sum16 *)(gre + 4) ^= 0x0101;
	}
	outer.id = 500;
	offl_ip_header(p, outer, IPPROTO_GRE, total);
	skb_reset_network_header(skb);
	skb->protocol = htons(ETH_P_IP);
	skb->ip_summed = CHECKSUM_NONE;
	skb->dev = init_net.loopback_dev;
	return skb;
}

// ---- The receive bench ----

struct offl_gro {
	struct sk_buff *held; // newest first, as the device layer keeps them
	struct sk_buff *done[8]; // completed, in completion order
	int done_err[8];
	unsigned int ndone;
	struct sk_buff *normal[8]; // passed up unmerged
	unsigned int nnormal;
	// The network layer's handlers; null: IPv4's.
	struct sk_buff **(*receive)(struct sk_buff **head, struct sk_buff *skb);
	int (*complete)(struct sk_buff *skb, int nhoff);
};

enum offl_verdict { OFFL_HELD, OFFL_MERGED, OFFL_NORMAL };

static inline void offl_gro_complete(struct offl_gro *g, struct sk_buff *skb)
{
	int err = 0;

	skb->next = NULL;
	if (NAPI_GRO_CB(skb)->count == 1)
		skb_shinfo(skb)->gso_size = 0;
	else
		err = g->complete ? g->complete(skb, 0) : inet_gro_complete(skb, 0);
	g->done_err[g->ndone] = err;
	g->done[g->ndone++] = skb;
}

static inline enum offl_verdict offl_gro_feed(struct offl_gro *g, struct sk_buff *skb)
{
	struct sk_buff **pp;
	bool same_flow;

	// One device, one hash: every held packet is a candidate.
	for (struct sk_buff *p = g->held; p; p = p->next) {
		NAPI_GRO_CB(p)->flush = 0;
		NAPI_GRO_CB(p)->same_flow = 1;
	}
	memset(skb->cb, 0, sizeof(skb->cb));
	switch (skb->ip_summed) {
	case CHECKSUM_COMPLETE:
		NAPI_GRO_CB(skb)->csum = skb->csum;
		NAPI_GRO_CB(skb)->csum_valid = 1;
		break;
	case CHECKSUM_UNNECESSARY:
		NAPI_GRO_CB(skb)->csum_cnt = skb->csum_level + 1;
		break;
	}

	pp = g->receive ? g->receive(&g->held, skb) : inet_gro_receive(&g->held, skb);
	same_flow = NAPI_GRO_CB(skb)->same_flow;
	if (pp) {
		struct sk_buff *nskb = *pp;

		*pp = nskb->next;
		offl_gro_complete(g, nskb);
	}
	if (same_flow)
		return OFFL_MERGED;
	if (NAPI_GRO_CB(skb)->flush) {
		g->normal[g->nnormal++] = skb;
		return OFFL_NORMAL;
	}
	NAPI_GRO_CB(skb)->count = 1;
	NAPI_GRO_CB(skb)->last = skb;
	skb_shinfo(skb)->gso_size = (unsigned short)skb_gro_len(skb);
	skb->next = g->held;
	g->held = skb;
	return OFFL_HELD;
}

// Completes every held packet, oldest first.
static inline void offl_gro_flush(struct offl_gro *g)
{
	while (g->held) {
		struct sk_buff **pp = &g->held;

		while ((*pp)->next)
			pp = &(*pp)->next;
		struct sk_buff *oldest = *pp;

		*pp = NULL;
		offl_gro_complete(g, oldest);
	}
}

static inline void offl_gro_free(struct offl_gro *g)
{
	offl_gro_flush(g);
	for (unsigned int i = 0; i < g->ndone; i++)
		kfree_skb(g->done[i]);
	for (unsigned int i = 0; i < g->nnormal; i++)
		kfree_skb(g->normal[i]);
	g->ndone = g->nnormal = 0;
}

// Whether the IPv4 header at iph and the transport checksum over [th, th + len) are right.
static inline bool offl_ip_ok(const struct iphdr *iph) { return !ip_fast_csum(iph, iph->ihl); }

static inline bool offl_l4_ok(const struct sk_buff *skb, int thoff, __be32 saddr, u8 proto)
{
	unsigned int len = skb->len - thoff;

	return !csum_tcpudp_magic(saddr, OFFL_DADDR, len, proto, skb_checksum(skb, thoff, len, 0));
}

// Whether bytes [off, off + len) of a buffer are payload bytes [pos, pos + len).
static inline bool offl_payload_ok(const struct sk_buff *skb, unsigned int off, unsigned int len,
				  unsigned int pos)
{
	u8 buf[64];

	while (len) {
		unsigned int n = len < sizeof(buf) ? len : sizeof(buf);

		if (skb_copy_bits(skb, off, buf, n))
			return false;
		for (unsigned int i = 0; i < n; i++)
			if (buf[i] != offl_byte(pos + i))
				return false;
		off += n;
		pos += n;
		len -= n;
	}
	return true;
}

// The protocol's offload is registered with exactly these callbacks.
static inline void offl_expect_registered(struct ktest *t, const struct net_offload *off,
					 const struct offload_callbacks &want)
{
	KTEST_ASSERT(t, off);
	KTEST_EXPECT(t, off->callbacks.gso_segment == want.gso_segment);
	KTEST_EXPECT(t, off->callbacks.gro_receive == want.gro_receive);
	KTEST_EXPECT(t, off->callbacks.gro_complete == want.gro_complete);
}
