// The flow key that IPsec policy lookups take from a packet, for both families: the transport
// fields are found from the network header wherever data stands (at the network header on
// output, at or past the transport header on a decapsulating receive) and whether the bytes
// are in the head or in a page fragment, and a field whose bytes are missing stays 0.
#include <norvo/ktest.h>
#include <net/xfrm.h>
#include <net/ip.h>
#include <net/ipv6.h>
#include <norvo/ipv6.h>
#include <norvo/skbuff.h>
#include <norvo/mm.h>
#include <norvo/gfp.h>
#include <norvo/string.h>

// Bytes written into the head's tail room behind a split point: a walk that reads past what it
// made present reads these instead of the packet's own bytes.
static constexpr u8 XD_STALE = 0xff;

// A packet of len bytes from pkt whose first headlen bytes are in the head (all when headlen is
// 0) and the rest in a page fragment, with the network header at its start and pull bytes
// pulled from data.
static struct sk_buff *xd_skb(const u8 *pkt, unsigned int len, unsigned int headlen,
			      unsigned int pull)
{
	struct sk_buff *skb = alloc_skb(64 + len + 16, GFP_KERNEL);

	if (!headlen || headlen > len)
		headlen = len;
	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	memcpy(skb_put(skb, headlen), pkt, headlen);
	memset(skb_tail_pointer(skb), XD_STALE, 16);
	if (headlen < len) {
		struct page *page = alloc_page(GFP_KERNEL);

		if (!page) {
			kfree_skb(skb);
			return nullptr;
		}
		memcpy(page_address(page), pkt + headlen, len - headlen);
		skb_add_rx_frag(skb, 0, page, 0, (int)(len - headlen), PAGE_SIZE);
	}
	skb_pull(skb, pull);
	return skb;
}

// The transport headers the cases carry (8 bytes each).
static const u8 xd_udp[8] = { 0x04, 0xd2, 0x11, 0x94, 0x00, 0x08, 0x00, 0x00 }; // 1234 -> 4500
static const u8 xd_icmp4[8] = { 8, 0, 0xf7, 0xff, 0, 0, 0, 0 }; // echo request
static const u8 xd_esp[8] = { 0x00, 0x00, 0x12, 0x34, 0, 0, 0, 1 }; // SPI 0x1234
static const u8 xd_icmp6[8] = { 128, 0, 0, 0, 0, 0, 0, 0 }; // echo request

enum xd_ext {
	XD_NONE,
	XD_HOP, // an 8-byte hop-by-hop header before the transport header
	XD_FRAG, // a fragment header: protocol only
};

struct xd_case {
	const char *what;
	int family;
	u8 proto;
	const u8 *xport;
	enum xd_ext ext; // IPv6; for IPv4 XD_FRAG sets more-fragments
	unsigned int xport_len; // bytes of the transport header in the packet
	unsigned int pull; // bytes pulled from data, from the network header on
	unsigned int headlen; // bytes in the head (0: all)
	int reverse;
	u8 want_proto;
	u8 want_uli[4]; // as the flow key holds them: destination port first

};

// The IPv4 and IPv6 headers are 20 and 40 bytes; the hop-by-hop header 8 more.
static const struct xd_case xd_cases[] = {
	// IPv4: ports wherever data stands, also from a fragment of the page.
	{ "v4 udp at network header", AF_INET, IPPROTO_UDP, xd_udp, XD_NONE, 8, 0, 0, 0,
	  IPPROTO_UDP, { 0x11, 0x94, 0x04, 0xd2 } },
	{ "v4 udp at transport header", AF_INET, IPPROTO_UDP, xd_udp, XD_NONE, 8, 20, 0, 0,
	  IPPROTO_UDP, { 0x11, 0x94, 0x04, 0xd2 } },
	{ "v4 udp past transport header", AF_INET, IPPROTO_UDP, xd_udp, XD_NONE, 8, 28, 0, 0,
	  IPPROTO_UDP, { 0x11, 0x94, 0x04, 0xd2 } },
	{ "v4 udp past transport header, reversed", AF_INET, IPPROTO_UDP, xd_udp, XD_NONE, 8, 28,
	  0, 1, IPPROTO_UDP, { 0x04, 0xd2, 0x11, 0x94 } },
	{ "v4 udp in a page fragment", AF_INET, IPPROTO_UDP, xd_udp, XD_NONE, 8, 0, 20, 0,
	  IPPROTO_UDP, { 0x11, 0x94, 0x04, 0xd2 } },
	{ "v4 icmp past its header", AF_INET, IPPROTO_ICMP, xd_icmp4, XD_NONE, 8, 28, 0, 0,
	  IPPROTO_ICMP, { 8, 0, 0, 0 } },
	{ "v4 esp past its header", AF_INET, IPPROTO_ESP, xd_esp, XD_NONE, 8, 28, 0, 0,
	  IPPROTO_ESP, { 0x00, 0x00, 0x12, 0x34 } },
	{ "v4 udp cut to 3 bytes", AF_INET, IPPROTO_UDP, xd_udp, XD_NONE, 3, 20, 0, 0, IPPROTO_UDP,
	  { 0, 0, 0, 0 } },
	{ "v4 udp fragment", AF_INET, IPPROTO_UDP, xd_udp, XD_FRAG, 8, 20, 0, 0, IPPROTO_UDP,
	  { 0, 0, 0, 0 } },
	// IPv6: the same, behind extension headers too.
	{ "v6 udp at network header", AF_INET6, IPPROTO_UDP, xd_udp, XD_NONE, 8, 0, 0, 0,
	  IPPROTO_UDP, { 0x11, 0x94, 0x04, 0xd2 } },
	{ "v6 udp past transport header", AF_INET6, IPPROTO_UDP, xd_udp, XD_NONE, 8, 48, 0, 0,
	  IPPROTO_UDP, { 0x11, 0x94, 0x04, 0xd2 } },
	{ "v6 hop-by-hop udp past transport header, reversed", AF_INET6, IPPROTO_UDP, xd_udp,
	  XD_HOP, 8, 56, 0, 1, IPPROTO_UDP, { 0x04, 0xd2, 0x11, 0x94 } },
	// The hop-by-hop header's first byte ends the head; its length byte is in the fragment.
	{ "v6 hop-by-hop length in a page fragment", AF_INET6, IPPROTO_UDP, xd_udp, XD_HOP, 8, 0,
	  41, 0, IPPROTO_UDP, { 0x11, 0x94, 0x04, 0xd2 } },
	{ "v6 icmp past its header", AF_INET6, IPPROTO_ICMPV6, xd_icmp6, XD_NONE, 8, 48, 0, 0,
	  IPPROTO_ICMPV6, { 128, 0, 0, 0 } },
	{ "v6 udp cut to 3 bytes", AF_INET6, IPPROTO_UDP, xd_udp, XD_NONE, 3, 40, 0, 0,
	  IPPROTO_UDP, { 0, 0, 0, 0 } },
	{ "v6 udp behind a fragment header", AF_INET6, IPPROTO_UDP, xd_udp, XD_FRAG, 8, 48, 0, 0,
	  IPPROTO_UDP, { 0, 0, 0, 0 } },
};

// The packet of a case: network header, extension header, transport header.
static unsigned int xd_build(const struct xd_case &c, u8 *pkt)
{
	unsigned int len;

	if (c.family == AF_INET) {
		struct iphdr *iph = (struct iphdr *)pkt;

		memset(iph, 0, sizeof(*iph));
		iph->version = 4;
		iph->ihl = 5;
		iph->ttl = 64;
		iph->protocol = c.proto;
		iph->saddr = htonl(0x0a000001);
		iph->daddr = htonl(0x0a000002);
		if (c.ext == XD_FRAG)
			iph->frag_off = htons(IP_MF);
		len = sizeof(*iph);
	} else {
		struct ipv6hdr *ip6 = (struct ipv6hdr *)pkt;

		memset(ip6, 0, sizeof(*ip6));
		ip6->version = 6;
		ip6->hop_limit = 64;
		ip6->saddr.s6_addr[15] = 1;
		ip6->daddr.s6_addr[15] = 2;
		len = sizeof(*ip6);
		if (c.ext == XD_NONE) {
			ip6->nexthdr = c.proto;
		} else {
			ip6->nexthdr = c.ext == XD_HOP ? NEXTHDR_HOP : NEXTHDR_FRAGMENT;
			memset(pkt + len, 0, 8);
			pkt[len] = c.proto; // its next header; length byte 0: 8 bytes
			len += 8;
		}
		ip6->payload_len = htons((u16)(len - sizeof(*ip6) + c.xport_len));
	}
	memcpy(pkt + len, c.xport, c.xport_len);
	len += c.xport_len;
	if (c.family == AF_INET)
		((struct iphdr *)pkt)->tot_len = htons((u16)len);
	return len;
}

static void decode_from_network_header(struct ktest *t)
{
	for (const auto &c : xd_cases) {
		u8 pkt[96];
		unsigned int len = xd_build(c, pkt);
		struct sk_buff *skb = xd_skb(pkt, len, c.headlen, c.pull);
		struct flowi fl;
		const u8 *uli;
		u8 proto;

		KTEST_ASSERT(t, skb);
		memset(&fl, 0x5a, sizeof(fl));
		KTEST_EXPECT_MSG(t, __xfrm_decode_session(skb, &fl, c.family, c.reverse) == 0,
				 "%s: decode failed", c.what);
		if (c.family == AF_INET) {
			proto = fl.u.ip4.flowi4_proto;
			uli = (const u8 *)&fl.u.ip4.uli;
			KTEST_EXPECT_MSG(t, fl.u.ip4.saddr == htonl(c.reverse ? 0x0a000002 : 0x0a000001),
					 "%s: source address", c.what);
		} else {
			proto = fl.u.ip6.flowi6_proto;
			uli = (const u8 *)&fl.u.ip6.uli;
			KTEST_EXPECT_MSG(t, fl.u.ip6.saddr.s6_addr[15] == (c.reverse ? 2 : 1),
					 "%s: source address", c.what);
		}
		KTEST_EXPECT_MSG(t, proto == c.want_proto, "%s: protocol %u, want %u", c.what, proto,
				 c.want_proto);
		KTEST_EXPECT_MSG(t, !memcmp(uli, c.want_uli, 4),
				 "%s: transport key %02x %02x %02x %02x, want %02x %02x %02x %02x",
				 c.what, uli[0], uli[1], uli[2], uli[3], c.want_uli[0], c.want_uli[1],
				 c.want_uli[2], c.want_uli[3]);
		kfree_skb(skb);
	}
}

KTEST_SUITE(xfrm_decode_session, KTEST_CASE(decode_from_network_header));
