// The flow dissector over a table of packets (IPv4, IPv6, VLAN, PPPoE, GRE, IP-in-IP, fragments,
// short and malformed headers), headers split into page fragments, the symmetric flow hash and
// the payload offset.
#include <norvo/flow_dissector.h>
#include <norvo/byteorder.h>
#include <norvo/skbuff.h>
#include <norvo/ktest.h>
#include <norvo/gfp.h>
#include <norvo/mm.h>
#include <norvo/string.h>
#include <norvo/filter.h>
#include <norvo/bpf.h>


// A packet being built from its network header on, and the protocol it starts with.
struct fd_pkt {
	u8 b[160];
	int len;
};

static void put8(fd_pkt *p, u8 v) { p->b[p->len++] = v; }
static void put16(fd_pkt *p, u16 v) { put8(p, v >> 8); put8(p, v & 0xff); }
static void put32(fd_pkt *p, u32 v) { put16(p, v >> 16); put16(p, v & 0xffff); }

static void put_ipv4(fd_pkt *p, u32 src, u32 dst, u8 proto, u16 frag = 0, u8 ihl = 5)
{
	put8(p, 0x40 | ihl);
	put8(p, 0);
	put16(p, 0);    // total length: not read
	put16(p, 0x1234);
	put16(p, frag);
	put8(p, 64);
	put8(p, proto);
	put16(p, 0);
	put32(p, src);
	put32(p, dst);
	for (int i = 5; i < ihl; i++)
		put32(p, 0x01010101); // options (no-ops)
}

// Addresses whose four words XOR to `src` and `dst`.
static void put_ipv6(fd_pkt *p, u32 label, u8 nexthdr, u32 src = 0x0a000001, u32 dst = 0x0a000002)
{
	put32(p, 0x60000000 | label);
	put16(p, 0);
	put8(p, nexthdr);
	put8(p, 64);
	const u32 words[] = { 0x20010db8, 0x11111111, 0x22222222 };
	const u32 addrs[] = { src, dst };
	for (u32 a : addrs) {
		put32(p, words[0]);
		put32(p, words[1]);
		put32(p, words[2]);
		put32(p, a ^ words[0] ^ words[1] ^ words[2]);
	}
}

// A TCP header with `doff` words (its data-offset nibble), or the first 8 bytes of UDP.
static void put_tcp(fd_pkt *p, u16 sport, u16 dport, u8 doff = 5)
{
	put16(p, sport);
	put16(p, dport);
	put32(p, 1);
	put32(p, 0);
	put8(p, doff << 4);
	put8(p, 0x10);
	put16(p, 1024);
	put32(p, 0);
}
static void put_udp(fd_pkt *p, u16 sport, u16 dport)
{
	put16(p, sport);
	put16(p, dport);
	put32(p, 0);
}

static void tcp4(fd_pkt *p) { put_ipv4(p, 0x0a000001, 0x0a000002, 6); put_tcp(p, 1000, 80); }
static void tcp4_reply(fd_pkt *p) { put_ipv4(p, 0x0a000002, 0x0a000001, 6); put_tcp(p, 80, 1000); }
static void frag_first(fd_pkt *p) { put_ipv4(p, 0x0a000001, 0x0a000002, 6, 0x2000); put_tcp(p, 1000, 80); }
static void frag_later(fd_pkt *p) { put_ipv4(p, 0x0a000001, 0x0a000002, 17, 100); put_udp(p, 53, 53); }
static void ihl4(fd_pkt *p) { put_ipv4(p, 0x0a000001, 0x0a000002, 6, 0, 4); put_tcp(p, 1, 2); }
static void ihl6(fd_pkt *p) { put_ipv4(p, 0x0a000001, 0x0a000002, 17, 0, 6); put_udp(p, 7, 9); }
static void short4(fd_pkt *p) { put32(p, 0x45000000); put32(p, 0); put16(p, 0); }
static void tcp6(fd_pkt *p) { put_ipv6(p, 0, 6); put_tcp(p, 1000, 80); }
static void tcp6_label(fd_pkt *p) { put_ipv6(p, 0x12345, 6); put_tcp(p, 1000, 80); }
static void vlan_udp4(fd_pkt *p) { put16(p, 100); put16(p, 0x0800); put_ipv4(p, 0x0a000001, 0x0a000002, 17); put_udp(p, 5000, 53); }
static void qinq_udp6(fd_pkt *p)
{
	put16(p, 10); put16(p, 0x8100);
	put16(p, 20); put16(p, 0x86dd);
	put_ipv6(p, 0, 17);
	put_udp(p, 5000, 53);
}
static void pppoe_tcp4(fd_pkt *p)
{
	put8(p, 0x11); put8(p, 0); put16(p, 7); put16(p, 60); put16(p, 0x0021);
	put_ipv4(p, 0x0a000001, 0x0a000002, 6);
	put_tcp(p, 1000, 80);
}
static void pppoe_lcp(fd_pkt *p) { put8(p, 0x11); put8(p, 0); put16(p, 7); put16(p, 60); put16(p, 0xc021); put32(p, 0); }
// GRE with a key, around IPv4/TCP: the inner flow is the one named.
static void gre_key_tcp4(fd_pkt *p)
{
	put_ipv4(p, 0xc0000201, 0xc0000202, 47);
	put16(p, 0x2000); put16(p, 0x0800); put32(p, 42);
	put_ipv4(p, 0x0a000001, 0x0a000002, 6);
	put_tcp(p, 1000, 80);
}
static void gre_routing(fd_pkt *p)
{
	put_ipv4(p, 0xc0000201, 0xc0000202, 47);
	put16(p, 0x4000); put16(p, 0x0800); put32(p, 0);
	put_ipv4(p, 0x0a000001, 0x0a000002, 6);
}
static void gre_teb_udp4(fd_pkt *p)
{
	put_ipv4(p, 0xc0000201, 0xc0000202, 47);
	put16(p, 0); put16(p, 0x6558);
	for (int i = 0; i < 12; i++)
		put8(p, 0x02);
	put16(p, 0x0800);
	put_ipv4(p, 0x0a000001, 0x0a000002, 17);
	put_udp(p, 4000, 4001);
}
static void ipip_udp4(fd_pkt *p)
{
	put_ipv4(p, 0xc0000201, 0xc0000202, 4);
	put_ipv4(p, 0x0a000001, 0x0a000002, 17);
	put_udp(p, 4000, 4001);
}
static void ah4(fd_pkt *p) { put_ipv4(p, 0x0a000001, 0x0a000002, 51); put32(p, 0x04000000); put32(p, 0xabcd0001); put32(p, 0); }
static void icmp4(fd_pkt *p) { put_ipv4(p, 0x0a000001, 0x0a000002, 1); put32(p, 0x08000000); put32(p, 0); }
static void mpls(fd_pkt *p) { put32(p, 0x00064140); put_ipv4(p, 0x0a000001, 0x0a000002, 17); }
static void tipc(fd_pkt *p) { put32(p, 0); put32(p, 0); put32(p, 0); put32(p, 0x01001005); }
static void fcoe(fd_pkt *p) { for (int i = 0; i < 40; i++) put8(p, 0); }

static const struct fd_case {
	const char *name;
	void (*build)(fd_pkt *);
	u16 proto;
	bool ok;
	u16 n_proto;
	u8 ip_proto;
	u16 thoff;
	u32 ports; // as the bytes read, host order of the 32-bit word
	u32 src, dst;
} fd_cases[] = {
	{ "ipv4 tcp", tcp4, 0x0800, true, 0x0800, 6, 20, (1000u << 16) | 80, 0x0a000001, 0x0a000002 },
	{ "first fragment", frag_first, 0x0800, true, 0x0800, 0, 20, 0, 0x0a000001, 0x0a000002 },
	{ "later fragment", frag_later, 0x0800, true, 0x0800, 0, 20, 0, 0x0a000001, 0x0a000002 },
	{ "header length 4", ihl4, 0x0800, false },
	{ "ipv4 options", ihl6, 0x0800, true, 0x0800, 17, 24, (7u << 16) | 9, 0x0a000001, 0x0a000002 },
	{ "short ipv4", short4, 0x0800, false },
	{ "ipv6 tcp", tcp6, 0x86dd, true, 0x86dd, 6, 40, (1000u << 16) | 80, 0x0a000001, 0x0a000002 },
	{ "ipv6 flow label", tcp6_label, 0x86dd, true, 0x86dd, 6, 40, 0x12345, 0x0a000001, 0x0a000002 },
	{ "802.1Q ipv4 udp", vlan_udp4, 0x8100, true, 0x0800, 17, 24, (5000u << 16) | 53, 0x0a000001, 0x0a000002 },
	{ "802.1ad 802.1Q ipv6 udp", qinq_udp6, 0x88a8, true, 0x86dd, 17, 48, (5000u << 16) | 53, 0x0a000001, 0x0a000002 },
	{ "pppoe ipv4 tcp", pppoe_tcp4, 0x8864, true, 0x0800, 6, 28, (1000u << 16) | 80, 0x0a000001, 0x0a000002 },
	{ "pppoe lcp", pppoe_lcp, 0x8864, false },
	{ "gre key ipv4 tcp", gre_key_tcp4, 0x0800, true, 0x0800, 6, 48, (1000u << 16) | 80, 0x0a000001, 0x0a000002 },
	{ "gre routing", gre_routing, 0x0800, true, 0x0800, 47, 20, 0, 0xc0000201, 0xc0000202 },
	{ "gre ethernet udp", gre_teb_udp4, 0x0800, true, 0x0800, 17, 58, (4000u << 16) | 4001, 0x0a000001, 0x0a000002 },
	{ "ipip udp", ipip_udp4, 0x0800, true, 0x0800, 17, 40, (4000u << 16) | 4001, 0x0a000001, 0x0a000002 },
	{ "ah spi", ah4, 0x0800, true, 0x0800, 51, 20, 0xabcd0001, 0x0a000001, 0x0a000002 },
	{ "icmp", icmp4, 0x0800, true, 0x0800, 1, 20, 0, 0x0a000001, 0x0a000002 },
	{ "mpls", mpls, 0x8847, false },
	{ "tipc", tipc, 0x88ca, true, 0x88ca, 0, 0, 0, 0x01001005, 0 },
	{ "fcoe", fcoe, 0x8906, false, 0, 0, 38 },
};

// The packet in a buffer with the network header at the data start; `linear` bytes of it in the
// head and the rest in a page fragment (all of it in the head when linear is negative).
static struct sk_buff *fd_skb(const fd_pkt &p, u16 proto, int linear = -1)
{
	struct sk_buff *skb = alloc_skb(64 + p.len, GFP_KERNEL);

	if (!skb)
		return NULL;
	skb_reserve(skb, 64);
	if (linear < 0 || linear > p.len)
		linear = p.len;
	memcpy(skb_put(skb, linear), p.b, linear);
	if (linear < p.len) {
		struct page *page = alloc_page(GFP_KERNEL);

		if (!page) {
			kfree_skb(skb);
			return NULL;
		}
		memcpy((u8 *)page_address(page) + 100, p.b + linear, p.len - linear);
		skb_add_rx_frag(skb, 0, page, 100, p.len - linear, PAGE_SIZE);
	}
	skb->protocol = htons(proto);
	skb_reset_network_header(skb);
	return skb;
}

static void check_keys(struct ktest *t, const fd_case &c, const struct flow_keys &k, bool ok,
		       bool with_skb, const char *how)
{
	KTEST_EXPECT_MSG(t, ok == c.ok, "%s (%s): dissected %d", c.name, how, ok);
	KTEST_EXPECT_MSG(t, k.thoff == c.thoff, "%s (%s): thoff %u, want %u", c.name, how, k.thoff,
			 c.thoff);
	if (!c.ok)
		return;
	KTEST_EXPECT_MSG(t, k.n_proto == htons(c.n_proto), "%s (%s): n_proto %#x", c.name, how,
			 htons(k.n_proto));
	KTEST_EXPECT_MSG(t, k.ip_proto == c.ip_proto, "%s (%s): ip_proto %u", c.name, how,
			 k.ip_proto);
	u32 ports = with_skb ? c.ports : 0, src = with_skb ? c.src : 0, dst = with_skb ? c.dst : 0;
	KTEST_EXPECT_MSG(t, k.ports == htonl(ports), "%s (%s): ports %#x", c.name, how,
			 htonl(k.ports));
	KTEST_EXPECT_MSG(t, k.src == htonl(src) && k.dst == htonl(dst), "%s (%s): src %#x dst %#x",
			 c.name, how, htonl(k.src), htonl(k.dst));
}

static void dissect_table(struct ktest *t)
{
	for (const fd_case &c : fd_cases) {
		fd_pkt p = {};
		struct flow_keys k;

		c.build(&p);
		struct sk_buff *skb = fd_skb(p, c.proto);
		KTEST_ASSERT(t, skb);
		memset(&k, 0xa5, sizeof(k));
		check_keys(t, c, k, skb_flow_dissect(skb, &k), true, "linear");
		kfree_skb(skb);
	}
}

// Headers that straddle into a page fragment are copied out; the result is the linear one. The
// split points cut the outer header, the encapsulation and the port word.
static void dissect_split_headers(struct ktest *t)
{
	for (const fd_case &c : fd_cases) {
		fd_pkt p = {};
		struct flow_keys k;

		c.build(&p);
		static const int splits[] = { 1, 10, 22, 30, 45 };
		for (int split : splits) {
			if (split >= p.len)
				continue;
			struct sk_buff *skb = fd_skb(p, c.proto, split);
			KTEST_ASSERT(t, skb);
			KTEST_ASSERT(t, skb_headlen(skb) == (unsigned int)split);
			check_keys(t, c, k, skb_flow_dissect(skb, &k), true, "split");
			kfree_skb(skb);
		}
	}
}

// Header bytes without a buffer: protocols and lengths only, nothing read past hlen.
static void dissect_bytes_without_buffer(struct ktest *t)
{
	for (const fd_case &c : fd_cases) {
		fd_pkt p = {};
		struct flow_keys k;

		c.build(&p);
		bool ok = __skb_flow_dissect(NULL, &k, p.b, htons(c.proto), 0, p.len);
		check_keys(t, c, k, ok, false, "bytes");
	}
	// Supplied bytes that end one short of a header the walk needs.
	static const struct {
		void (*build)(fd_pkt *);
		u16 proto;
		int hlen;
	} cut[] = {
		{ tcp4, 0x0800, 19 },
		{ vlan_udp4, 0x8100, 3 },
		{ pppoe_tcp4, 0x8864, 7 },
		{ gre_key_tcp4, 0x0800, 23 }, // inside the GRE header
		{ gre_key_tcp4, 0x0800, 47 }, // inside the inner IPv4 header
		{ gre_teb_udp4, 0x0800, 37 }, // inside the inner Ethernet header
		{ tcp6, 0x86dd, 39 },
	};
	for (const auto &c : cut) {
		fd_pkt p = {};
		struct flow_keys k;

		c.build(&p);
		KTEST_EXPECT_MSG(t, !__skb_flow_dissect(NULL, &k, p.b, htons(c.proto), 0, c.hlen),
				 "%#x packet dissected from %d bytes", c.proto, c.hlen);
	}
}

static u32 hash_of(void (*build)(fd_pkt *), u16 proto, bool *l4, bool *sw)
{
	fd_pkt p = {};

	build(&p);
	struct sk_buff *skb = fd_skb(p, proto);
	if (!skb)
		return 0;
	u32 h = skb_get_hash(skb);
	*l4 = skb->l4_hash;
	*sw = skb->sw_hash;
	kfree_skb(skb);
	return h;
}

static void hash_symmetric_and_flags(struct ktest *t)
{
	bool l4 = false, sw = false;
	u32 there = hash_of(tcp4, 0x0800, &l4, &sw);

	KTEST_EXPECT(t, there != 0);
	KTEST_EXPECT(t, l4 && sw);
	KTEST_EXPECT_EQ(t, hash_of(tcp4_reply, 0x0800, &l4, &sw), there);
	// Another flow (other ports) hashes elsewhere.
	KTEST_EXPECT_NE(t, hash_of(vlan_udp4, 0x8100, &l4, &sw), there);

	// A fragment hashes by its addresses alone.
	u32 frag = hash_of(frag_first, 0x0800, &l4, &sw);
	KTEST_EXPECT(t, frag != 0 && frag != there);
	KTEST_EXPECT(t, !l4 && sw);

	// Not dissected: no hash at all.
	KTEST_EXPECT_EQ(t, hash_of(ihl4, 0x0800, &l4, &sw), 0u);
	KTEST_EXPECT(t, !l4 && !sw);

	// flow_hash_from_keys orders the keys itself: equal addresses fall back to the ports.
	struct flow_keys a = {}, b = {};
	a.src = b.dst = htonl(0x0a000001);
	a.dst = b.src = htonl(0x0a000001);
	a.port16[0] = b.port16[1] = htons(1000);
	a.port16[1] = b.port16[0] = htons(80);
	KTEST_EXPECT_EQ(t, flow_hash_from_keys(&a), flow_hash_from_keys(&b));
}

// The connection's own hash from its addresses and ports is the keys' hash, in either direction:
// the receive path's hash of the same flow must match it.
static void hash_from_v4_matches_keys(struct ktest *t)
{
	static const struct {
		const char *name;
		u32 src, dst;
		u16 sport, dport;
	} cases[] = {
		{ "lower source address", 0x0a000001, 0x0a000002, 40000, 80 },
		{ "lower destination address", 0x0a000002, 0x0a000001, 80, 40000 },
		{ "equal addresses, lower source port", 0x7f000001, 0x7f000001, 1000, 2000 },
		{ "equal addresses, lower destination port", 0x7f000001, 0x7f000001, 2000, 1000 },
		{ "equal addresses and ports", 0x7f000001, 0x7f000001, 5000, 5000 },
		{ "ports whose bytes order differently", 0xc0a80001, 0xc0a80001, 0x01ff, 0xff01 },
		{ "any address", 0, 0xffffffff, 0, 65535 },
	};
	for (const auto &c : cases) {
		struct flow_keys k = {};

		k.src = htonl(c.src);
		k.dst = htonl(c.dst);
		k.port16[0] = htons(c.sport);
		k.port16[1] = htons(c.dport);
		u32 want = flow_hash_from_keys(&k);
		u32 got = flow_hash_from_v4(htonl(c.src), htonl(c.dst),
					    flow_ports_word(htons(c.sport), htons(c.dport)));
		u32 back = flow_hash_from_v4(htonl(c.dst), htonl(c.src),
					     flow_ports_word(htons(c.dport), htons(c.sport)));
		KTEST_EXPECT_MSG(t, got == want && back == want, "%s: %#x and %#x back, keys %#x",
				 c.name, got, back, want);
	}
}

static void tcp_doff8(fd_pkt *p) { put_ipv4(p, 1, 2, 6); put_tcp(p, 1, 2, 8); for (int i = 0; i < 12; i++) put8(p, 1); }
static void tcp_doff2(fd_pkt *p) { put_ipv4(p, 1, 2, 6); put_tcp(p, 1, 2, 2); }
static void tcp_cut(fd_pkt *p) { put_ipv4(p, 1, 2, 6); put32(p, 0x00010002); put32(p, 0); }
static void udp4(fd_pkt *p) { put_ipv4(p, 1, 2, 17); put_udp(p, 1, 2); }
static void sctp6(fd_pkt *p) { put_ipv6(p, 0, 132); put32(p, 0x00010002); put32(p, 0); put32(p, 0); }

static void payload_offset(struct ktest *t)
{
	static const struct {
		const char *name;
		void (*build)(fd_pkt *);
		u16 proto;
		u32 poff;
	} cases[] = {
		{ "tcp, 8-word header", tcp_doff8, 0x0800, 20 + 32 },
		{ "tcp, bogus 2-word header", tcp_doff2, 0x0800, 20 + 20 },
		{ "tcp, header cut before its offset byte", tcp_cut, 0x0800, 20 },
		{ "udp", udp4, 0x0800, 28 },
		{ "icmp", icmp4, 0x0800, 28 },
		{ "sctp over ipv6", sctp6, 0x86dd, 52 },
		{ "gre routing", gre_routing, 0x0800, 20 },
		{ "vlan udp", vlan_udp4, 0x8100, 32 },
		{ "not dissected", ihl4, 0x0800, 0 },
	};
	for (const auto &c : cases) {
		fd_pkt p = {};

		c.build(&p);
		struct sk_buff *skb = fd_skb(p, c.proto);
		KTEST_ASSERT(t, skb);
		u32 poff = skb_get_poff(skb);
		KTEST_EXPECT_MSG(t, poff == c.poff, "%s: payload offset %u, want %u", c.name, poff,
				 c.poff);
		kfree_skb(skb);
	}
}

// A socket filter's payload-offset load gives the same offset.
static void filter_payload_offset_load(struct ktest *t)
{
	static const struct sock_filter prog[] = {
		{ BPF_LD | BPF_W | BPF_ABS, 0, 0, (u32)SKF_AD_OFF + SKF_AD_PAY_OFFSET },
		{ BPF_RET | BPF_A, 0, 0, 0 },
	};
	struct sock_fprog_kern fprog = { 2, (struct sock_filter *)prog };
	struct bpf_prog *fp = NULL;
	fd_pkt p = {};

	KTEST_ASSERT(t, bpf_prog_create(&fp, &fprog) == 0);
	tcp_doff8(&p);
	struct sk_buff *skb = fd_skb(p, 0x0800);
	KTEST_ASSERT(t, skb);
	KTEST_EXPECT_EQ(t, (u32)BPF_PROG_RUN(fp, skb), 52u);
	kfree_skb(skb);
	bpf_prog_destroy(fp);
}

KTEST_SUITE(flow_dissector,
	KTEST_CASE(filter_payload_offset_load),
	KTEST_CASE(dissect_table),
	KTEST_CASE(dissect_split_headers),
	KTEST_CASE(dissect_bytes_without_buffer),
	KTEST_CASE(hash_symmetric_and_flags),
	KTEST_CASE(hash_from_v4_matches_keys),
	KTEST_CASE(payload_offset));
