// The stand-in transform on socket buffers, as the engine drives it: an SA bound through the
// engine's registries, the mode's and the type's output steps, then the type's and the mode's
// input steps, for transport mode in both families and for a tunnel carrying one family in the
// other; an altered packet is an integrity failure and is left as it came.
#include <norvo/ktest.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/skbuff.h>
#include <norvo/ipv6.h>
#include <norvo/in.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/xfrm.h>

// Checks that a packet sealed and opened again comes back with the bytes it went in with, and that
// its headers are right in between. esp_test_state binds an SA and esp_test_packet makes a
// pattern-filled packet; the round trips then run mode output, type output, type input and mode
// input on them by hand. Between the steps the test sets the sequence number, pulls the IP header
// and passes the next header on in the packet's control block. Round trips and integrity checks
// take a new SA and packet for each case, so no state carries over.
static const u8 t_aes[16] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 };
static const u8 t_sha1[20] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20 };

// Returns a bound SA that the caller gives back through esp_test_put, or null when an allocation
// or the binding fails. sel_family equals family for transport mode, but names the inner packet's
// family for a tunnel.
static struct xfrm_state *esp_test_state(struct ktest *t, const char *name, u16 family, u8 mode,
					 u16 sel_family)
{
	struct xfrm_state *x = xfrm_state_alloc(&init_net);

	if (!x)
		return nullptr;
	x->id.proto = IPPROTO_ESP;
	x->id.spi = htonl(0x4242);
	x->props.family = family;
	x->props.mode = mode;
	x->props.replay_window = 32;
	x->sel.family = sel_family;
	// The key bytes lie directly behind the struct, so the allocation adds room for them: 16 for
	// AES-128 here, 20 for the HMAC key below.
	x->ealg = (struct xfrm_algo *)kzalloc(sizeof(*x->ealg) + 16, GFP_KERNEL);
	x->aalg = (struct xfrm_algo_auth *)kzalloc(sizeof(*x->aalg) + 20, GFP_KERNEL);
	if (x->ealg && x->aalg) {
		strcpy(x->ealg->alg_name, "cbc(aes)");
		// Key lengths are in bits, while the copies count bytes: 128 / 8 = 16, and 160 / 8 = 20
		// below.
		x->ealg->alg_key_len = 128;
		memcpy(x->ealg->alg_key, t_aes, 16);
		strcpy(x->aalg->alg_name, "hmac(sha1)");
		x->aalg->alg_key_len = 160;
		memcpy(x->aalg->alg_key, t_sha1, 20);
		// Names, keys, family and mode must all be set by now, because binding picks the type and
		// modes from them and keys the transform.
		int err = xfrm_init_state(x);
		KTEST_EXPECT_MSG(t, err == 0, "%s: binding the SA: %d", name, err);
		if (!err)
			return x;
	}
	x->km.state = XFRM_STATE_DEAD;
	xfrm_state_put(x);
	return nullptr;
}

static void esp_test_put(struct xfrm_state *x)
{
	x->km.state = XFRM_STATE_DEAD;
	xfrm_state_put(x);
}

// The factor 13 is odd, so the pattern repeats only after 256 bytes and data shifted by a few
// bytes is noticed: bytes 0, 1 and 20 are 5, 18 and 9.
static u8 esp_test_byte(unsigned int i)
{
	return (u8)(i * 13 + 5);
}

// An IPv4 or IPv6 packet from the loopback address to itself carrying dlen pattern bytes.
static struct sk_buff *esp_test_packet(u16 family, u8 proto, unsigned int dlen)
{
	unsigned int hlen = family == AF_INET ? sizeof(struct iphdr) : sizeof(struct ipv6hdr);
	// The 128 bytes in front cover the largest gap a mode opens here, 40 + 24 for an IPv6 tunnel,
	// so xfrm_mode_headroom need not reallocate. The 64 behind cover the 29 bytes that sealing may
	// add (16 + 1 + 12).
	struct sk_buff *skb = alloc_skb(128 + hlen + dlen + 64, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, 128);
	u8 *h = (u8 *)skb_put(skb, hlen + dlen);
	memset(h, 0, hlen);
	if (family == AF_INET) {
		struct iphdr *iph = (struct iphdr *)h;

		iph->version = 4;
		iph->ihl = 5;
		iph->ttl = 64;
		iph->protocol = proto;
		iph->tot_len = htons(hlen + dlen);
		iph->saddr = iph->daddr = htonl(0x7f000001);
		// The checksum covers the other header fields, so it is computed after they are set.
		ip_send_check(iph);
	} else {
		struct ipv6hdr *ip6 = (struct ipv6hdr *)h;

		ip6->version = 6;
		ip6->nexthdr = proto;
		ip6->hop_limit = 64;
		// IPv6 counts only what follows its 40-byte header, whereas tot_len above includes the
		// IPv4 header.
		ip6->payload_len = htons(dlen);
		ip6->saddr.s6_addr[15] = ip6->daddr.s6_addr[15] = 1;
	}
	for (unsigned int i = 0; i < dlen; i++)
		h[hlen + i] = esp_test_byte(i);
	skb_reset_network_header(skb);
	return skb;
}

// True for zero bytes as well, which the empty-packet case has to allow for.
static bool esp_test_pattern(const u8 *p, unsigned int dlen)
{
	for (unsigned int i = 0; i < dlen; i++)
		if (p[i] != esp_test_byte(i))
			return false;
	return true;
}

struct transport_case {
	const char *name;
	u16 family;
	u8 proto;
	unsigned int dlen;
};

static const transport_case transport_cases[] = {
	{ "IPv4 echo", AF_INET, IPPROTO_ICMP, 64 },
	{ "IPv4, 14 bytes: no padding", AF_INET, IPPROTO_UDP, 14 },
	{ "IPv6 echo", AF_INET6, 58, 64 },
	{ "IPv6, empty", AF_INET6, IPPROTO_TCP, 0 },
};

static void transport_round_trip(struct ktest *t)
{
	for (const transport_case &c : transport_cases) {
		unsigned int hlen = c.family == AF_INET ? 20 : 40;
		struct xfrm_state *x = esp_test_state(t, c.name, c.family, XFRM_MODE_TRANSPORT, c.family);
		struct sk_buff *skb = esp_test_packet(c.family, c.proto, c.dlen);

		KTEST_ASSERT(t, x && skb);
		KTEST_EXPECT_EQ(t, x->props.header_len, 8 + 16);
		KTEST_EXPECT_EQ(t, x->outer_mode->output(x, skb), 0);
		// The type writes this number into bytes 4 to 7 of the ESP header, so it must be set
		// before the type's output runs.
		XFRM_SKB_CB(skb)->seq.output.low = 9;
		KTEST_EXPECT_EQ(t, x->type->output(x, skb), 0);

		// On the wire: the header names ESP and covers everything; SPI and sequence follow it.
		const u8 *nh = skb_network_header(skb);
		// With 64 bytes over IPv4, 64 + 2 is padded to 80, giving 20 + 8 + 16 + 80 + 12 = 136. An
		// empty IPv6 packet still carries one block: 40 + 24 + 16 + 12 = 92.
		unsigned int wire = hlen + 8 + 16 + ALIGN(c.dlen + 2, 16u) + 12;
		KTEST_EXPECT_MSG(t, skb->len == wire, "%s: %u bytes, expected %u", c.name, skb->len, wire);
		KTEST_EXPECT_EQ(t, skb->data, nh);
		if (c.family == AF_INET) {
			KTEST_EXPECT_EQ(t, ip_hdr(skb)->protocol, IPPROTO_ESP);
			KTEST_EXPECT_EQ(t, ntohs(ip_hdr(skb)->tot_len), skb->len);
			// Summing a header together with its own valid checksum gives 0, so this fails if
			// protocol or length changed without a new checksum.
			KTEST_EXPECT_EQ(t, ip_fast_csum(nh, 5), 0);
		} else {
			KTEST_EXPECT_EQ(t, ipv6_hdr(skb)->nexthdr, IPPROTO_ESP);
			KTEST_EXPECT_EQ(t, ntohs(ipv6_hdr(skb)->payload_len), skb->len - 40);
		}
		KTEST_EXPECT_EQ(t, skb_transport_header(skb), nh + hlen);
		KTEST_EXPECT_EQ(t, ntohl(*(const __be32 *)(nh + hlen)), 0x4242u);
		KTEST_EXPECT_EQ(t, ntohl(*(const __be32 *)(nh + hlen + 4)), 9u);
		// An empty packet matches the pattern trivially, hence the exemption for dlen 0.
		KTEST_EXPECT_MSG(t, !esp_test_pattern(nh + hlen + 24, min(c.dlen, 16u)) || !c.dlen,
				 "%s: data sent in the clear", c.name);

		// Received: the data at the ESP header, as the family's receive leaves it.
		__skb_pull(skb, hlen);
		int nexthdr = x->type->input(x, skb);
		KTEST_EXPECT_MSG(t, nexthdr == c.proto, "%s: next header %d", c.name, nexthdr);
		XFRM_MODE_SKB_CB(skb)->protocol = nexthdr;
		KTEST_EXPECT_EQ(t, x->inner_mode->input(x, skb), 0);
		KTEST_EXPECT_EQ(t, skb->len, c.dlen);
		// The mode's input must have moved the IP header up against the data, closing the 24-byte
		// gap left by the ESP header and IV.
		KTEST_EXPECT_EQ(t, (unsigned int)(skb->data - skb_network_header(skb)), hlen);
		KTEST_EXPECT_MSG(t, esp_test_pattern(skb->data, c.dlen), "%s: data altered", c.name);
		if (c.family == AF_INET)
			KTEST_EXPECT_EQ(t, ntohs(ip_hdr(skb)->tot_len), hlen + c.dlen);
		else
			KTEST_EXPECT_EQ(t, ntohs(ipv6_hdr(skb)->payload_len), c.dlen);
		kfree_skb(skb);
		esp_test_put(x);
	}
}

// A bit flipped anywhere the ICV covers: the type refuses the packet as an integrity failure
// and leaves its length alone.
static void integrity_failure(struct ktest *t)
{
	// Offsets count from the ESP header: 0 is in the SPI, 4 in the sequence, 8 in the IV, and 30
	// and 60 in the ciphertext, which runs from 24 to 71 for 40 bytes of data.
	static const unsigned int flips[] = { 0, 4, 8, 30, 60 };

	for (unsigned int at : flips) {
		struct xfrm_state *x = esp_test_state(t, "integrity", AF_INET, XFRM_MODE_TRANSPORT,
						      AF_INET);
		struct sk_buff *skb = esp_test_packet(AF_INET, IPPROTO_ICMP, 40);

		KTEST_ASSERT(t, x && skb);
		KTEST_ASSERT(t, x->outer_mode->output(x, skb) == 0);
		XFRM_SKB_CB(skb)->seq.output.low = 1;
		KTEST_ASSERT(t, x->type->output(x, skb) == 0);
		__skb_pull(skb, 20);
		unsigned int len = skb->len;
		skb->data[at] ^= 0x80;
		KTEST_EXPECT_MSG(t, x->type->input(x, skb) == -EBADMSG, "flip at %u accepted", at);
		KTEST_EXPECT_EQ(t, skb->len, len);
		kfree_skb(skb);
		esp_test_put(x);
	}
}

struct tunnel_case {
	const char *name;
	u16 outer, inner;
	u8 inner_proto; // the next header ESP carries
};

static const tunnel_case tunnel_cases[] = {
	{ "IPv4 in IPv4", AF_INET, AF_INET, IPPROTO_IPIP },
	{ "IPv4 in IPv6", AF_INET6, AF_INET, IPPROTO_IPIP },
	{ "IPv6 in IPv4", AF_INET, AF_INET6, IPPROTO_IPV6 },
};

static void tunnel_round_trip(struct ktest *t)
{
	for (const tunnel_case &c : tunnel_cases) {
		unsigned int ohlen = c.outer == AF_INET ? 20 : 40, ihlen = c.inner == AF_INET ? 20 : 40;
		struct xfrm_state *x = esp_test_state(t, c.name, c.outer, XFRM_MODE_TUNNEL, c.inner);
		struct sk_buff *skb = esp_test_packet(c.inner, IPPROTO_UDP, 33);
		u8 inner[40];

		KTEST_ASSERT(t, x && skb);
		if (c.outer == AF_INET) {
			x->props.saddr.a4 = htonl(0x0a000001);
			x->id.daddr.a4 = htonl(0x0a000002);
		} else {
			// The last 32-bit word in network order ends in byte 15 of the address, where the hop
			// check below expects the 2.
			x->props.saddr.a6[3] = htonl(1);
			x->id.daddr.a6[3] = htonl(2);
		}
		// Kept aside because the packet's own copy is encrypted.
		memcpy(inner, skb->data, ihlen);
		memset(XFRM_MODE_SKB_CB(skb), 0, sizeof(struct xfrm_mode_skb_cb));
		// Differs from 64, the value output2 falls back to when ttl is 0, so finding 17 in the
		// outer header proves it was carried over.
		XFRM_MODE_SKB_CB(skb)->ttl = 17;
		// Calling output2 directly skips the mode's output step, so the test has filled the
		// control block itself. For a tunnel header_len includes the outer header, as the gap has
		// to hold both it and the ESP header with IV.
		KTEST_EXPECT_EQ(t, x->outer_mode->output2(x, skb), 0);
		XFRM_SKB_CB(skb)->seq.output.low = 3;
		KTEST_EXPECT_EQ(t, x->type->output(x, skb), 0);

		const u8 *nh = skb_network_header(skb);
		KTEST_EXPECT_EQ(t, nh[0] >> 4, c.outer == AF_INET ? 4 : 6);
		if (c.outer == AF_INET) {
			KTEST_EXPECT_EQ(t, ip_hdr(skb)->protocol, IPPROTO_ESP);
			KTEST_EXPECT_EQ(t, ip_hdr(skb)->ttl, 17);
			KTEST_EXPECT_EQ(t, ip_hdr(skb)->daddr, htonl(0x0a000002));
			KTEST_EXPECT_EQ(t, ntohs(ip_hdr(skb)->tot_len), skb->len);
		} else {
			KTEST_EXPECT_EQ(t, ipv6_hdr(skb)->nexthdr, IPPROTO_ESP);
			KTEST_EXPECT_EQ(t, ipv6_hdr(skb)->hop_limit, 17);
			KTEST_EXPECT_EQ(t, ipv6_hdr(skb)->daddr.s6_addr[15], 2);
		}
		// The inner header is sealed as data too: IPv6 in IPv4 gives 40 + 33 + 2 = 75, padded to
		// 80, and 20 + 24 + 80 + 12 = 136.
		KTEST_EXPECT_MSG(t, skb->len == ohlen + 8 + 16 + ALIGN(ihlen + 33 + 2, 16u) + 12,
				 "%s: %u bytes on the wire", c.name, skb->len);

		__skb_pull(skb, ohlen);
		int nexthdr = x->type->input(x, skb);
		KTEST_EXPECT_MSG(t, nexthdr == c.inner_proto, "%s: next header %d", c.name, nexthdr);
		XFRM_MODE_SKB_CB(skb)->protocol = nexthdr;
		// The selector names the inner family, so the SA's inner mode is that family's.
		struct xfrm_mode *im = x->inner_mode;
		KTEST_EXPECT_EQ(t, im->input2(x, skb), 0);
		KTEST_EXPECT_EQ(t, skb->data, skb_network_header(skb));
		KTEST_EXPECT_EQ(t, skb->len, ihlen + 33);
		KTEST_EXPECT_MSG(t, !memcmp(skb->data, inner, ihlen), "%s: inner header altered", c.name);
		KTEST_EXPECT(t, esp_test_pattern(skb->data + ihlen, 33));
		// The wrong inner family is refused.
		XFRM_MODE_SKB_CB(skb)->protocol = c.inner_proto == IPPROTO_IPIP ? IPPROTO_IPV6 : IPPROTO_IPIP;
		// input2 compares the protocol before it touches the packet, so the packet opened above
		// can be reused here.
		KTEST_EXPECT_EQ(t, im->input2(x, skb), -EINVAL);
		kfree_skb(skb);
		esp_test_put(x);
	}
}

// What the stand-in cannot do is refused when the SA is bound, not when a packet comes.
static void unsupported_states(struct ktest *t)
{
	struct xfrm_state *x = xfrm_state_alloc(&init_net);

	KTEST_ASSERT(t, x);
	x->id.proto = IPPROTO_ESP;
	x->props.family = AF_INET;
	x->sel.family = AF_INET;
	x->ealg = (struct xfrm_algo *)kzalloc(sizeof(*x->ealg) + 16, GFP_KERNEL);
	KTEST_ASSERT(t, x->ealg);
	strcpy(x->ealg->alg_name, "cbc(aes)");
	x->ealg->alg_key_len = 128;
	// No authentication: an ESP stand-in without integrity is not offered.
	KTEST_EXPECT_EQ(t, xfrm_init_state(x), -EINVAL);
	x->aalg = (struct xfrm_algo_auth *)kzalloc(sizeof(*x->aalg) + 20, GFP_KERNEL);
	KTEST_ASSERT(t, x->aalg);
	strcpy(x->aalg->alg_name, "xcbc(aes)");
	x->aalg->alg_key_len = 160;
	// esp_data_init answers -ENOSYS for an unknown name, but binding is expected to report
	// -EINVAL. The same SA is bound a second time, so the earlier refusal must leave it usable.
	KTEST_EXPECT_EQ(t, xfrm_init_state(x), -EINVAL);
	esp_test_put(x);
}

KTEST_SUITE(xfrm_esp, KTEST_CASE(transport_round_trip), KTEST_CASE(integrity_failure),
	    KTEST_CASE(tunnel_round_trip), KTEST_CASE(unsupported_states));
