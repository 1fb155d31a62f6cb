// UDP and UDP-Lite checksums over IPv6 (send and receive set-up), the packet filter's IPv6
// checksum check, and the ICMPv6 error hook.
#include <norvo/ktest.h>
#include <norvo/string.h>
#include <norvo/udp.h>
#include <net/ipv6.h>
#include <net/ip6_checksum.h>
#include <net/netfilter_ipv6.h>
#include <net/udp.h>
#include "ip6_test_fixture.h"

// A received datagram: IPv6 header, UDP header and len - 8 bytes of payload; data at the UDP
// header. The checksum is set by the sender's routine (no route: computed in software).
static struct sk_buff *udp6_packet(unsigned int len, u8 proto, u16 uh_len, u8 fill)
{
	struct sk_buff *skb = alloc_skb(64 + 40 + len, GFP_KERNEL);
	struct ipv6hdr *h;
	struct udphdr *uh;

	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	h = (struct ipv6hdr *)skb_put(skb, 40);
	memset(h, 0, 40);
	ip6_flow_hdr(h, 0, 0);
	h->payload_len = htons((u16)len);
	h->nexthdr = proto;
	h->saddr = ip6t_addr("2001:db8::1");
	h->daddr = ip6t_addr("2001:db8::2");
	skb_reset_transport_header(skb);
	skb->transport_header = skb->network_header + 40;
	uh = (struct udphdr *)skb_put(skb, len);
	memset(uh, fill, len);
	uh->source = htons(1000);
	uh->dest = htons(2000);
	uh->len = htons(uh_len);
	skb_pull(skb, 40);
	udp6_set_csum(false, skb, &h->saddr, &h->daddr, (int)len);
	skb->ip_summed = CHECKSUM_NONE;
	return skb;
}

// The computed checksum is never 0 on the wire (0 means "none"): search the one payload word
// whose sum would give 0 and check that it is sent as 0xffff.
static void udp6_set_csum_never_zero(struct ktest *t)
{
	struct sk_buff *skb = udp6_packet(10, IPPROTO_UDP, 10, 0);
	struct udphdr *uh;
	unsigned int zeros = 0, ffff = 0;

	KTEST_ASSERT(t, skb);
	uh = udp_hdr(skb);
	for (unsigned int w = 0; w < 0x10000; w++) {
		u8 *p = (u8 *)(uh + 1);

		p[0] = (u8)(w >> 8);
		p[1] = (u8)w;
		udp6_set_csum(false, skb, &ipv6_hdr(skb)->saddr, &ipv6_hdr(skb)->daddr, 10);
		if (uh->check == 0)
			zeros++;
		if (uh->check == (__sum16)0xffff)
			ffff++;
	}
	KTEST_EXPECT_EQ(t, zeros, 0u);
	KTEST_EXPECT(t, ffff >= 1);
	// With "no checksum" the field is 0.
	udp6_set_csum(true, skb, &ipv6_hdr(skb)->saddr, &ipv6_hdr(skb)->daddr, 10);
	KTEST_EXPECT_EQ(t, uh->check, 0);
	kfree_skb(skb);
}

struct csum_case {
	const char *name;
	u8 proto;
	unsigned int len;
	u16 uh_len; // UDP-Lite: the coverage
	bool corrupt;
	bool zero_check;
	int ret;
	bool partial;
};

static const struct csum_case csum_cases[] = {
	{ "udp valid", IPPROTO_UDP, 20, 20, false, false, 0, false },
	{ "udp corrupted", IPPROTO_UDP, 20, 20, true, false, 1, false },
	{ "udp without checksum", IPPROTO_UDP, 20, 20, false, true, 0, false },
	{ "udp long, deferred", IPPROTO_UDP, 200, 200, true, false, 0, false },
	{ "lite whole", IPPROTO_UDPLITE, 20, 0, false, false, 0, false },
	{ "lite coverage 4", IPPROTO_UDPLITE, 20, 4, false, false, 1, false },
	{ "lite coverage beyond", IPPROTO_UDPLITE, 20, 21, false, false, 1, false },
	{ "lite partial", IPPROTO_UDPLITE, 20, 12, false, false, 0, true },
	{ "lite zero checksum", IPPROTO_UDPLITE, 20, 0, false, true, 1, false },
};

static void udp6_csum_init_table(struct ktest *t)
{
	for (const auto &c : csum_cases) {
		struct sk_buff *skb = udp6_packet(c.len, c.proto, c.uh_len ? c.uh_len : 0, 0x33);
		struct udphdr *uh;
		int ret;

		KTEST_ASSERT(t, skb);
		uh = udp_hdr(skb);
		if (c.proto == IPPROTO_UDPLITE) {
			// The sender's routine checksums everything; recompute over the coverage.
			unsigned int cov = c.uh_len ? c.uh_len : c.len;

			if (cov > c.len)
				cov = c.len;
			uh->check = 0;
			uh->check = csum_ipv6_magic(&ipv6_hdr(skb)->saddr, &ipv6_hdr(skb)->daddr, c.len,
						    IPPROTO_UDPLITE, csum_partial(uh, (int)cov, 0));
			if (!uh->check)
				uh->check = (__sum16)0xffff;
		}
		if (c.zero_check)
			uh->check = 0;
		if (c.corrupt)
			((u8 *)uh)[c.len - 1] ^= 0x40;
		ret = udp6_csum_init(skb, uh, c.proto);
		KTEST_EXPECT_MSG(t, ret == c.ret, "%s: %d", c.name, ret);
		KTEST_EXPECT_MSG(t, UDP_SKB_CB(skb)->partial_cov == c.partial, "%s: partial", c.name);
		if (c.partial)
			KTEST_EXPECT_EQ(t, UDP_SKB_CB(skb)->cscov, c.uh_len);
		kfree_skb(skb);
	}
}

// The filter's check: a good packet passes and is marked verified, a bad one fails.
static void nf_checksum_check(struct ktest *t)
{
	struct sk_buff *skb = udp6_packet(30, IPPROTO_UDP, 30, 0x11);

	KTEST_ASSERT(t, skb);
	skb_push(skb, 40);
	KTEST_EXPECT_EQ(t, nf_ip6_checksum(skb, NF_INET_PRE_ROUTING, 40, IPPROTO_UDP), 0);
	skb->ip_summed = CHECKSUM_NONE;
	skb->data[40 + 20] ^= 1;
	KTEST_EXPECT(t, nf_ip6_checksum(skb, NF_INET_PRE_ROUTING, 40, IPPROTO_UDP) != 0);
	// The partial variant covering the whole datagram finds the same damage.
	skb->ip_summed = CHECKSUM_NONE;
	KTEST_EXPECT(t, nf_ip6_checksum_partial(skb, NF_INET_PRE_ROUTING, 40, 30, IPPROTO_UDP) != 0);
	kfree_skb(skb);
}

// ---- the ICMPv6 error hook --------------------------------------------------------------------

static int other_calls;

static void other_sender(struct sk_buff *, u8, u8, __u32)
{
	other_calls++;
}

static void icmp_sender_hook(struct ktest *t)
{
	ip6_icmp_send_t *saved = READ_ONCE(ip6_icmp_send);
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);

	KTEST_ASSERT(t, skb);
	if (saved)
		KTEST_ASSERT(t, inet6_unregister_icmp_sender(saved) == 0);

	// Nobody installed: sending does nothing.
	memset(&ip6t_icmp, 0, sizeof(ip6t_icmp));
	icmpv6_send(skb, ICMPV6_DEST_UNREACH, 0, 0);
	KTEST_EXPECT_EQ(t, ip6t_icmp.n, 0);

	KTEST_EXPECT_EQ(t, inet6_register_icmp_sender(ip6t_icmp_record), 0);
	KTEST_EXPECT_EQ(t, inet6_register_icmp_sender(other_sender), -EBUSY);
	KTEST_EXPECT_EQ(t, inet6_unregister_icmp_sender(other_sender), -EINVAL);
	icmpv6_send(skb, ICMPV6_PARAMPROB, ICMPV6_UNK_OPTION, 1234);
	KTEST_EXPECT_EQ(t, ip6t_icmp.n, 1);
	KTEST_EXPECT_EQ(t, ip6t_icmp.type, ICMPV6_PARAMPROB);
	KTEST_EXPECT_EQ(t, ip6t_icmp.code, ICMPV6_UNK_OPTION);
	KTEST_EXPECT_EQ(t, ip6t_icmp.info, 1234u);
	KTEST_EXPECT_EQ(t, other_calls, 0);
	KTEST_EXPECT_EQ(t, inet6_unregister_icmp_sender(ip6t_icmp_record), 0);

	if (saved)
		KTEST_EXPECT_EQ(t, inet6_register_icmp_sender(saved), 0);
	kfree_skb(skb);
}

KTEST_SUITE(ipv6_checksum, KTEST_CASE(udp6_set_csum_never_zero), KTEST_CASE(udp6_csum_init_table),
	    KTEST_CASE(nf_checksum_check), KTEST_CASE(icmp_sender_hook));
