// IPv4's packet-filter helpers: transport checksums in each checksum state and at each hook,
// partial coverage, the route key of a queued packet and re-routing when a hook changed what the
// route depends on.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/socket.h>
#include <norvo/err.h>
#include <net/route.h>
#include <net/dst.h>
#include <net/ip_fib.h>
#include <net/netfilter_ipv4.h>
#include "ip_offload_fixture.h"
#include "ip_sock_fixture.h"

#define LOOP_ADDR htonl(0x7f000001)
#define MCAST_SRC htonl(0xe0000005)
#define NOWHERE htonl(0xc6336407) // 198.51.100.7: documentation range, never routed here

// A UDP datagram (checksum right or wrong) in the given checksum state; data at the IP header.
static struct sk_buff *nf_udp(bool good, u8 ip_summed, bool device_sum_good = true)
{
	struct sk_buff *skb = offl_udp_packet(1000, 53, 100, true);

	if (!skb)
		return NULL;
	if (!good)
		((struct udphdr *)(skb->data + 20))->check ^= 0x0110;
	skb->ip_summed = ip_summed;
	if (ip_summed == CHECKSUM_COMPLETE) {
		skb->csum = csum_partial(skb->data, skb->len, 0);
		if (!device_sum_good)
			skb->csum = csum_add(skb->csum, 1);
	}
	return skb;
}

static void checksum_table(struct ktest *t)
{
	static const struct {
		const char *name;
		bool good;
		u8 ip_summed;
		bool device_sum_good;
		unsigned int hook;
		bool ok; // 0 returned
		u8 after;
		bool fault; // the device is reported for a sum that did not add up
	} cases[] = {
		{ "not summed, right", true, CHECKSUM_NONE, true, NF_INET_LOCAL_IN, true,
		  CHECKSUM_COMPLETE },
		{ "not summed, wrong", false, CHECKSUM_NONE, true, NF_INET_LOCAL_IN, false,
		  CHECKSUM_COMPLETE },
		{ "device sum, right, on the way in", true, CHECKSUM_COMPLETE, true,
		  NF_INET_PRE_ROUTING, true, CHECKSUM_UNNECESSARY },
		{ "device sum, wrong packet, on the way in", false, CHECKSUM_COMPLETE, true,
		  NF_INET_LOCAL_IN, false, CHECKSUM_COMPLETE },
		{ "device sum that does not add up", true, CHECKSUM_COMPLETE, false,
		  NF_INET_PRE_ROUTING, true, CHECKSUM_COMPLETE, true },
		{ "device sum, on the way out", false, CHECKSUM_COMPLETE, true, NF_INET_LOCAL_OUT,
		  true, CHECKSUM_COMPLETE },
		{ "verified before", false, CHECKSUM_UNNECESSARY, true, NF_INET_LOCAL_IN, true,
		  CHECKSUM_UNNECESSARY },
	};

	for (const auto &c : cases) {
		struct sk_buff *skb = nf_udp(c.good, c.ip_summed, c.device_sum_good);
		KTEST_ASSERT(t, skb);
		if (c.fault)
			KTEST_FAULT_BEGIN(t);
		__sum16 sum = nf_ip_checksum(skb, c.hook, 20, IPPROTO_UDP);
		if (c.fault)
			KTEST_FAULT_END(t);
		KTEST_EXPECT_MSG(t, !sum == c.ok, "%s: %04x", c.name, sum);
		KTEST_EXPECT_MSG(t, skb->ip_summed == c.after, "%s: state %u", c.name, skb->ip_summed);
		kfree_skb(skb);
	}
}

// A checksum that covers only the first 8 + 20 bytes of the transport part, with the
// pseudo-header counting all of it (as UDP-Lite does).
static void checksum_partial_coverage(struct ktest *t)
{
	struct sk_buff *skb = offl_udp_packet(1000, 53, 100, false);
	const unsigned int cover = 28, tlen = 108;

	KTEST_ASSERT(t, skb);
	struct udphdr *uh = (struct udphdr *)(skb->data + 20);
	uh->check = csum_tcpudp_magic(OFFL_SADDR, OFFL_DADDR, tlen, IPPROTO_UDPLITE,
				      csum_partial(uh, cover, 0));
	((struct iphdr *)skb->data)->protocol = IPPROTO_UDPLITE;
	ip_send_check((struct iphdr *)skb->data);

	KTEST_EXPECT_EQ(t, nf_ip_checksum_partial(skb, NF_INET_LOCAL_IN, 20, cover, IPPROTO_UDPLITE),
			0);
	KTEST_EXPECT_EQ(t, skb->ip_summed, CHECKSUM_NONE);
	// The bytes beyond the coverage are not part of it: changing one changes nothing.
	skb->data[20 + cover + 5] ^= 0xff;
	KTEST_EXPECT_EQ(t, nf_ip_checksum_partial(skb, NF_INET_LOCAL_IN, 20, cover, IPPROTO_UDPLITE),
			0);
	// One inside it does.
	skb->data[20 + cover - 1] ^= 0xff;
	KTEST_EXPECT_NE(t, nf_ip_checksum_partial(skb, NF_INET_LOCAL_IN, 20, cover, IPPROTO_UDPLITE),
			0);
	// A device sum over the whole packet answers as the full check does.
	skb->data[20 + cover - 1] ^= 0xff;
	skb->data[20 + cover + 5] ^= 0xff;
	skb->ip_summed = CHECKSUM_COMPLETE;
	skb->csum = csum_partial(skb->data, skb->len, 0);
	KTEST_EXPECT_NE(t, nf_ip_checksum_partial(skb, NF_INET_LOCAL_IN, 20, tlen, IPPROTO_UDPLITE),
			0);
	kfree_skb(skb);
}

// A locally generated packet from src to dst, with headroom bytes in front, holding a route
// that no lookup returns (a black hole made from the loopback route): a re-route shows as a new
// route on the packet.
static struct sk_buff *nf_local(__be32 src, __be32 dst, unsigned int headroom = OFFL_HEADROOM)
{
	struct sk_buff *pkt = offl_udp_packet(1000, 53, 20, true);
	struct flowi4 fl4 = {};
	struct dst_entry *bh;
	struct sk_buff *skb;
	struct rtable *rt;

	if (!pkt)
		return NULL;
	skb = alloc_skb(headroom + pkt->len, GFP_KERNEL);
	if (!skb) {
		kfree_skb(pkt);
		return NULL;
	}
	skb_reserve(skb, headroom);
	memcpy(skb_put(skb, pkt->len), pkt->data, pkt->len);
	kfree_skb(pkt);
	skb_reset_network_header(skb);
	skb->protocol = htons(ETH_P_IP);

	struct iphdr *iph = ip_hdr(skb);
	iph->saddr = src;
	iph->daddr = dst;
	ip_send_check(iph);
	fl4.daddr = LOOP_ADDR;
	rt = ip_route_output_key(&init_net, &fl4);
	bh = IS_ERR(rt) ? (struct dst_entry *)rt : ipv4_blackhole_route(&init_net, &rt->dst);
	if (IS_ERR(bh)) {
		kfree_skb(skb);
		return NULL;
	}
	skb_dst_set(skb, bh);
	return skb;
}

static bool nf_rerouted(const struct sk_buff *skb, const struct dst_entry *old)
{
	return skb_dst(skb) && skb_dst(skb) != old && skb_dst(skb)->output != dst_discard_sk;
}

static void route_me_harder_table(struct ktest *t)
{
	struct lo_guard lo; // routes to the loopback address need it up
	static const struct {
		const char *name;
		__be32 src, dst;
		unsigned int addr_type;
		bool nowhere; // the answer is whatever routing says of NOWHERE
	} cases[] = {
		{ "own source", LOOP_ADDR, LOOP_ADDR, RTN_UNSPEC, false },
		// Kept, a multicast source would be refused by routing: it is left to routing.
		{ "source rewritten to a multicast address", MCAST_SRC, LOOP_ADDR, RTN_UNSPEC, false },
		{ "caller says multicast", MCAST_SRC, LOOP_ADDR, RTN_MULTICAST, false },
		{ "destination nowhere", LOOP_ADDR, NOWHERE, RTN_UNSPEC, true },
	};
	struct flowi4 probe = {};

	probe.daddr = NOWHERE;
	struct rtable *rt = ip_route_output_key(&init_net, &probe);
	int nowhere = IS_ERR(rt) ? PTR_ERR(rt) : 0;
	if (!IS_ERR(rt))
		ip_rt_put(rt);

	for (const auto &c : cases) {
		struct sk_buff *skb = nf_local(c.src, c.dst);
		KTEST_ASSERT(t, skb);
		const struct dst_entry *old = skb_dst(skb);
		int err = ip_route_me_harder(skb, c.addr_type);
		int want = c.nowhere ? nowhere : 0;
		KTEST_EXPECT_MSG(t, err == want, "%s: %d", c.name, err);
		if (!want)
			KTEST_EXPECT_MSG(t, nf_rerouted(skb, old), "%s: not re-routed", c.name);
		kfree_skb(skb);
	}
}

static void route_me_harder_makes_head_room(struct ktest *t)
{
	struct lo_guard lo; // routes to the loopback address need it up
	struct sk_buff *skb = nf_local(LOOP_ADDR, LOOP_ADDR, 0);

	KTEST_ASSERT(t, skb);
	KTEST_EXPECT_LT(t, skb_headroom(skb), (unsigned int)init_net.loopback_dev->hard_header_len);
	KTEST_EXPECT_EQ(t, ip_route_me_harder(skb, RTN_UNSPEC), 0);
	KTEST_EXPECT_GE(t, skb_headroom(skb), (unsigned int)init_net.loopback_dev->hard_header_len);
	KTEST_EXPECT_EQ(t, ip_hdr(skb)->daddr, LOOP_ADDR);
	kfree_skb(skb);
}

struct nf_entry_with_key {
	struct nf_queue_entry entry;
	struct ip_rt_info key;
};

// A packet queued at a hook; then a field changes; on re-injection the packet is routed again
// only at local output and only when something the route depends on changed.
static void reroute_table(struct ktest *t)
{
	struct lo_guard lo; // routes to the loopback address need it up
	static const struct {
		const char *name;
		unsigned int hook;
		int change; // 0 nothing, 1 TOS, 2 mark, 3 source, 4 destination
		bool rerouted;
	} cases[] = {
		{ "nothing changed", NF_INET_LOCAL_OUT, 0, false },
		{ "TOS changed", NF_INET_LOCAL_OUT, 1, true },
		{ "mark changed", NF_INET_LOCAL_OUT, 2, true },
		{ "source changed", NF_INET_LOCAL_OUT, 3, true },
		{ "destination changed", NF_INET_LOCAL_OUT, 4, true },
		{ "TOS changed, queued on the way in", NF_INET_LOCAL_IN, 1, false },
	};

	for (const auto &c : cases) {
		struct nf_entry_with_key q = {};
		struct sk_buff *skb = nf_local(LOOP_ADDR, LOOP_ADDR);
		KTEST_ASSERT(t, skb);
		struct iphdr *iph = ip_hdr(skb);
		const struct dst_entry *old = skb_dst(skb);

		q.entry.skb = skb;
		q.entry.state.hook = c.hook;
		memset(&q.key, 0xee, sizeof(q.key));
		KTEST_EXPECT_EQ(t, nf_ip_saveroute(skb, &q.entry), 0);
		if (c.hook == NF_INET_LOCAL_OUT)
			KTEST_EXPECT_MSG(t, q.key.daddr == LOOP_ADDR && q.key.saddr == LOOP_ADDR &&
						    q.key.tos == iph->tos && q.key.mark == skb->mark,
					 "%s: key", c.name);
		else
			KTEST_EXPECT_MSG(t, q.key.daddr == 0xeeeeeeee, "%s: key written", c.name);

		switch (c.change) {
		case 1: iph->tos ^= 0x10; break;
		case 2: skb->mark = 7; break;
		case 3: iph->saddr = htonl(0x7f000002); break;
		case 4: iph->daddr = htonl(0x7f000002); break;
		}
		int err = nf_ip_reroute(skb, &q.entry);
		KTEST_EXPECT_MSG(t, err == 0, "%s: %d", c.name, err);
		KTEST_EXPECT_MSG(t, nf_rerouted(skb, old) == c.rerouted, "%s: re-routed", c.name);
		kfree_skb(skb);
	}
}

static void helpers_registered(struct ktest *t)
{
	struct lo_guard lo; // routes to the loopback address need it up
	const struct nf_afinfo *afinfo = nf_get_afinfo(AF_INET);

	KTEST_ASSERT(t, afinfo);
	KTEST_EXPECT_EQ(t, afinfo->family, AF_INET);
	KTEST_EXPECT(t, afinfo->checksum == nf_ip_checksum);
	KTEST_EXPECT(t, afinfo->checksum_partial == nf_ip_checksum_partial);
	KTEST_EXPECT(t, afinfo->route == nf_ip_route);
	KTEST_EXPECT(t, afinfo->saveroute == nf_ip_saveroute && afinfo->reroute == nf_ip_reroute);
	KTEST_EXPECT_EQ(t, afinfo->route_key_size, 16);

	struct flowi fl = {};
	struct dst_entry *dst = NULL;
	fl.u.ip4.daddr = LOOP_ADDR;
	KTEST_EXPECT_EQ(t, nf_ip_route(&init_net, &dst, &fl, false), 0);
	KTEST_EXPECT(t, dst && dst->dev == init_net.loopback_dev);
	if (dst)
		dst_release(dst);
}

KTEST_SUITE(nf_ipv4,
	KTEST_CASE(checksum_table),
	KTEST_CASE(checksum_partial_coverage),
	KTEST_CASE(route_me_harder_table),
	KTEST_CASE(route_me_harder_makes_head_room),
	KTEST_CASE(reroute_table),
	KTEST_CASE(helpers_registered));
