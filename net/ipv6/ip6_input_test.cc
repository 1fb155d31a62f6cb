// Receive validation (which packets ipv6_rcv refuses and the counter each refusal moves) and
// local delivery through the next-header registry (handlers, extension headers, unknown next
// headers, multicast membership).
#include <norvo/ktest.h>
#include <norvo/string.h>
#include <net/ipv6.h>
#include <net/protocol.h>
#include "ip6_test_fixture.h"
#include "../core/dev_fixture.h"

// ---- ipv6_rcv ---------------------------------------------------------------------------------

enum rcv_dev { RCV_ETH, RCV_LO };

// One packet for ipv6_rcv and the outcome expected of it. An accepted packet must reach the
// route's input and be captured; a refused one must return NET_RX_DROP.
struct rcv_case {
	const char *name;
	enum rcv_dev dev;
	const char *saddr, *daddr;
	u8 nexthdr;
	u16 payload_len;
	// Independent of payload_len, which is only what the header claims. Claiming 100 with 8
	// present makes a truncated packet; claiming 8 with 20 present leaves 12 bytes to trim.
	unsigned int actual; // payload bytes present
	u8 pkt_type;
	u8 version;
	u8 tclass;
	bool accept;
	// -1 marks a packet dropped before even INPKTS is counted.
	int counter; // moves by one (0: none but INPKTS)
	// The 40-byte fixed header plus the claimed payload: 48 for a payload length of 8, 40 for 0.
	unsigned int accepted_len; // length after trimming
};

// Most rows differ from "plain" in the field under test. For the hop-by-hop row, a zero payload
// length skips the length comparison, and 48 bytes is not above 65535 + 40, so there was no jumbo
// option and the packet is refused. Multicast scope 0 is sent on loopback to show that the device
// earns it no exemption. In the ECN rows, 3 & 3 selects the last of the four consecutive counters
// and 0xfc & 3 the first.
static const struct rcv_case rcv_cases[] = {
	{ "plain", RCV_ETH, "2001:db8::1", "2001:db8::2", NEXTHDR_NONE, 8, 8, PACKET_HOST, 6, 0, true,
	  0, 48 },
	{ "trailing bytes trimmed", RCV_ETH, "2001:db8::1", "2001:db8::2", NEXTHDR_NONE, 8, 20,
	  PACKET_HOST, 6, 0, true, 0, 48 },
	{ "version 4", RCV_ETH, "2001:db8::1", "2001:db8::2", NEXTHDR_NONE, 8, 8, PACKET_HOST, 4, 0,
	  false, IPSTATS_MIB_INHDRERRORS, 0 },
	{ "payload beyond packet", RCV_ETH, "2001:db8::1", "2001:db8::2", NEXTHDR_NONE, 100, 8,
	  PACKET_HOST, 6, 0, false, IPSTATS_MIB_INTRUNCATEDPKTS, 0 },
	{ "loopback address from a wire", RCV_ETH, "2001:db8::1", "::1", NEXTHDR_NONE, 8, 8,
	  PACKET_HOST, 6, 0, false, IPSTATS_MIB_INHDRERRORS, 0 },
	{ "loopback address on loopback", RCV_LO, "::1", "::1", NEXTHDR_NONE, 8, 8, PACKET_HOST, 6,
	  0, true, 0, 48 },
	{ "interface-local multicast from a wire", RCV_ETH, "2001:db8::1", "ff01::1", NEXTHDR_NONE, 8,
	  8, PACKET_MULTICAST, 6, 0, false, IPSTATS_MIB_INHDRERRORS, 0 },
	{ "interface-local multicast looped back", RCV_ETH, "2001:db8::1", "ff01::1", NEXTHDR_NONE,
	  8, 8, PACKET_LOOPBACK, 6, 0, true, 0, 48 },
	{ "multicast scope 0", RCV_LO, "::1", "ff00::1", NEXTHDR_NONE, 8, 8, PACKET_HOST, 6, 0, false,
	  IPSTATS_MIB_INHDRERRORS, 0 },
	{ "multicast source", RCV_ETH, "ff02::1", "2001:db8::2", NEXTHDR_NONE, 8, 8, PACKET_HOST, 6, 0,
	  false, IPSTATS_MIB_INHDRERRORS, 0 },
	{ "zero payload without jumbo option", RCV_ETH, "2001:db8::1", "2001:db8::2", NEXTHDR_HOP, 0,
	  8, PACKET_HOST, 6, 0, false, IPSTATS_MIB_INHDRERRORS, 0 },
	{ "zero payload, no next header", RCV_ETH, "2001:db8::1", "2001:db8::2", NEXTHDR_NONE, 0, 8,
	  PACKET_HOST, 6, 0, true, 0, 40 },
	{ "for another host", RCV_ETH, "2001:db8::1", "2001:db8::2", NEXTHDR_NONE, 8, 8,
	  PACKET_OTHERHOST, 6, 0, false, -1, 0 },
	{ "ECN CE", RCV_ETH, "2001:db8::1", "2001:db8::2", NEXTHDR_NONE, 8, 8, PACKET_HOST, 6, 3,
	  true, IPSTATS_MIB_CEPKTS, 48 },
	{ "ECN not capable", RCV_ETH, "2001:db8::1", "2001:db8::2", NEXTHDR_NONE, 8, 8, PACKET_HOST,
	  6, 0xfc, true, IPSTATS_MIB_NOECTPKTS, 48 },
};

// The route is embedded here and is not allocated, so this must outlive each packet that still
// points at it.
struct rcv_env {
	struct net_device *eth;
	struct ip6t_idev eth_idev, lo_idev;
	struct rt6_info rt;
};

static bool rcv_env_up(struct ktest *t, struct rcv_env *e)
{
	e->eth = tdev_register(t, "v6rx%d");
	if (!e->eth)
		return false;
	if (!ip6t_idev_get(&e->eth_idev, e->eth) ||
	    !ip6t_idev_get(&e->lo_idev, init_net.loopback_dev)) {
		tdev_unregister(e->eth);
		return false;
	}
	// The route's device is loopback even for packets arriving on eth. ipv6_rcv takes iif from the
	// attached route, but makes its address checks against the device it is passed.
	ip6t_route_init(&e->rt, init_net.loopback_dev, 1500);
	ip6t_cap_reset();
	return true;
}

static void rcv_env_down(struct rcv_env *e)
{
	// Captured packets still point at the devices and at the route inside e, so the capture is
	// emptied before any of these go away.
	ip6t_cap_reset();
	ip6t_idev_put(&e->lo_idev);
	ip6t_idev_put(&e->eth_idev);
	tdev_unregister(e->eth);
}

// Hands skb to ipv6_rcv as the device layer would, with a route already attached so that an
// accepted packet ends in the capture.
static int rcv_deliver(struct rcv_env *e, struct sk_buff *skb)
{
	int ret;

	// The packet gives up one route reference when it is freed, so each delivery takes its own.
	// With a route present, ip6_rcv_finish skips early demux and the route lookup and goes
	// straight to dst_input.
	dst_hold(&e->rt.dst);
	skb_dst_set(skb, &e->rt.dst);
	// Receive code expects softirq context or bottom halves off, and this runs in process context.
	local_bh_disable();
	ret = ipv6_rcv(skb, skb->dev, nullptr, skb->dev);
	local_bh_enable();
	return ret;
}

static void rcv_validation_table(struct ktest *t)
{
	static u8 payload[64];
	struct net *net = &init_net;
	struct rcv_env e;

	KTEST_ASSERT(t, rcv_env_up(t, &e));
	for (const auto &c : rcv_cases) {
		struct net_device *dev = c.dev == RCV_LO ? init_net.loopback_dev : e.eth;
		struct ip6t_stats before;
		struct sk_buff *skb;
		int ret;

		skb = ip6t_packet(dev, c.saddr, c.daddr, c.nexthdr, c.payload_len, payload, c.actual);
		KTEST_ASSERT(t, skb);
		ipv6_hdr(skb)->version = c.version & 0xf;
		ip6_flow_hdr(ipv6_hdr(skb), c.tclass, 0);
		// Version and traffic class share the header's first word, which ip6_flow_hdr writes, so
		// the version has to be set after it.
		ipv6_hdr(skb)->version = c.version & 0xf;
		skb->pkt_type = c.pkt_type;

		// Counters are judged by their difference across one delivery, so the snapshot comes last
		// before it.
		ip6t_stats_take(net, &before);
		ip6t_cap_reset();
		ret = rcv_deliver(&e, skb);

		KTEST_EXPECT_MSG(t, (ip6t_cap.n == 1) == c.accept, "%s: %d captured, result %d", c.name,
				 ip6t_cap.n, ret);
		// INPKTS moves before validation, so refused packets count as well; only the one for
		// another host leaves earlier.
		KTEST_EXPECT_MSG(t, ip6t_delta(net, &before, IPSTATS_MIB_INPKTS) == (c.counter < 0 ? 0 : 1),
				 "%s: InReceives", c.name);
		// Rows with 0 check no further counter, although an ECN counter also moves once the
		// version check has passed.
		if (c.counter > 0)
			KTEST_EXPECT_MSG(t, ip6t_delta(net, &before, c.counter) == 1, "%s: counter %d",
					 c.name, c.counter);
		if (!c.accept) {
			KTEST_EXPECT_MSG(t, ret == NET_RX_DROP, "%s: result %d", c.name, ret);
		} else if (ip6t_cap.n == 1) {
			KTEST_EXPECT_MSG(t, ip6t_cap.skb[0]->len == c.accepted_len, "%s: length %u",
					 c.name, ip6t_cap.skb[0]->len);
			// nexthdr sits behind 4 bytes of version, class and flow label and 2 of payload
			// length, hence 6.
			KTEST_EXPECT_MSG(t, IP6CB(ip6t_cap.skb[0])->nhoff == 6, "%s: nhoff", c.name);
		}
	}
	rcv_env_down(&e);
}

// Short packets and switched-off interfaces are counted where they are dropped.
static void rcv_short_and_disabled(struct ktest *t)
{
	static u8 payload[8];
	struct net *net = &init_net;
	struct ip6t_stats before;
	struct sk_buff *skb;
	struct rcv_env e;

	KTEST_ASSERT(t, rcv_env_up(t, &e));

	skb = ip6t_packet(e.eth, "2001:db8::1", "2001:db8::2", NEXTHDR_NONE, 8, payload, 8);
	KTEST_ASSERT(t, skb);
	// pskb_may_pull cannot find 40 bytes in 30, so the drop counts as a header error, before any
	// field is read.
	skb_trim(skb, 30); // fewer bytes than the fixed header
	ip6t_stats_take(net, &before);
	KTEST_EXPECT_EQ(t, rcv_deliver(&e, skb), NET_RX_DROP);
	KTEST_EXPECT_EQ(t, ip6t_delta(net, &before, IPSTATS_MIB_INHDRERRORS), 1);

	skb = ip6t_packet(e.eth, "2001:db8::1", "2001:db8::2", NEXTHDR_NONE, 8, payload, 8);
	KTEST_ASSERT(t, skb);
	e.eth_idev.idev->cnf.disable_ipv6 = 1;
	ip6t_stats_take(net, &before);
	KTEST_EXPECT_EQ(t, rcv_deliver(&e, skb), NET_RX_DROP);
	// Switched back on before the results are checked, so that the setting does not outlast the
	// one delivery it is for.
	e.eth_idev.idev->cnf.disable_ipv6 = 0;
	KTEST_EXPECT_EQ(t, ip6t_delta(net, &before, IPSTATS_MIB_INDISCARDS), 1);
	KTEST_EXPECT_EQ(t, ip6t_cap.n, 0);
	// The interface's own copy of the counters moved too.
	KTEST_EXPECT(t, ip6t_idev_stat(e.eth_idev.idev, IPSTATS_MIB_INDISCARDS) >= 1);

	rcv_env_down(&e);
}

// ---- local delivery ---------------------------------------------------------------------------

#define TEST_NEXTHDR 253

static int test_proto_calls;
static u16 test_proto_nhoff;

// Takes ownership of the packet and returns 0, which ip6_input_finish counts as delivered. A
// positive result would make it walk on with a packet already freed.
static int test_proto_rcv(struct sk_buff *skb)
{
	test_proto_calls++;
	test_proto_nhoff = IP6CB(skb)->nhoff;
	kfree_skb(skb);
	return 0;
}

// INET6_PROTO_FINAL turns on the multicast membership check that the last delivery row relies on;
// INET6_PROTO_NOPOLICY keeps IPsec policy out of the result.
static const struct inet6_protocol test_protocol = {
	.early_demux = nullptr,
	.handler = test_proto_rcv,
	.err_handler = nullptr,
	.flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL,
};

struct deliver_case {
	const char *name;
	const char *daddr;
	u8 nexthdr;
	// The bytes behind the fixed header. 24 holds an 8-byte routing header and one 16-byte
	// address.
	u8 chain[24];
	unsigned int len;
	int calls; // of the test handler
	u16 nhoff; // when called
	// Negative for none, because 0 is itself a valid code (ICMPV6_HDR_FIELD).
	int icmp_code; // -1: none
	int icmp_ptr;
	int counter;
};

// Offsets count from the start of the IPv6 header. A first extension header begins at 40 and its
// first byte names the next header, so a handler behind it sees nhoff 40, while one directly
// behind the fixed header sees 6. For routing type 0 with a segment left, the error points at the
// type byte, 40 + 2 = 42.
static const struct deliver_case deliver_cases[] = {
	{ "upper layer", "2001:db8::2", TEST_NEXTHDR, { 0 }, 8, 1, 6, -1, 0, IPSTATS_MIB_INDELIVERS },
	{ "destination options first", "2001:db8::2", NEXTHDR_DEST,
	  { TEST_NEXTHDR, 0, 1, 4, 0, 0, 0, 0 }, 8, 1, 40, -1, 0, IPSTATS_MIB_INDELIVERS },
	{ "unknown next header", "2001:db8::2", 252, { 0 }, 8, 0, 0, ICMPV6_UNK_NEXTHDR, 6,
	  IPSTATS_MIB_INUNKNOWNPROTOS },
	{ "hop-by-hop not first", "2001:db8::2", NEXTHDR_DEST, { NEXTHDR_HOP, 0, 1, 4, 0, 0, 0, 0 },
	  8, 0, 0, ICMPV6_UNK_NEXTHDR, 40, IPSTATS_MIB_INUNKNOWNPROTOS },
	{ "no next header", "2001:db8::2", NEXTHDR_NONE, { 0 }, 8, 0, 0, -1, 0, 0 },
	{ "routing type 0", "2001:db8::2", NEXTHDR_ROUTING,
	  { TEST_NEXTHDR, 2, 0, 1, 0, 0, 0, 0, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 },
	  24, 0, 0, ICMPV6_HDR_FIELD, 42, IPSTATS_MIB_INHDRERRORS },
	{ "routing type 2 not walked", "2001:db8::2", NEXTHDR_ROUTING,
	  { TEST_NEXTHDR, 2, 2, 0, 0, 0, 0, 0, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 },
	  24, 0, 0, -1, 0, IPSTATS_MIB_INADDRERRORS },
	{ "routing done", "2001:db8::2", NEXTHDR_ROUTING,
	  { TEST_NEXTHDR, 2, 0, 0, 0, 0, 0, 0, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 },
	  24, 1, 40, -1, 0, IPSTATS_MIB_INDELIVERS },
	{ "multicast group not joined", "ff0e::1234", TEST_NEXTHDR, { 0 }, 8, 0, 0, -1, 0,
	  IPSTATS_MIB_INDISCARDS },
};

static void deliver_table(struct ktest *t)
{
	struct net *net = &init_net;
	struct ip6t_icmp_guard g;
	struct rt6_info rt;

	KTEST_ASSERT(t, inet6_add_protocol(&test_protocol, TEST_NEXTHDR) == 0);
	ip6t_route_init(&rt, init_net.loopback_dev, 1500);
	ip6t_icmp_begin(&g);
	KTEST_EXPECT(t, g.ok);

	for (const auto &c : deliver_cases) {
		struct ip6t_stats before;
		struct sk_buff *skb;

		skb = ip6t_packet(init_net.loopback_dev, "2001:db8::1", c.daddr, c.nexthdr,
				  (u16)c.len, c.chain, c.len);
		KTEST_ASSERT(t, skb);
		// ip6_input_finish is called directly, so the state ipv6_rcv would have left is built
		// here: a cleared control block, the transport mark behind the fixed header, and nhoff at
		// its nexthdr field.
		memset(IP6CB(skb), 0, sizeof(struct inet6_skb_parm));
		skb->transport_header = skb->network_header + sizeof(struct ipv6hdr);
		IP6CB(skb)->nhoff = offsetof(struct ipv6hdr, nexthdr);
		dst_hold(&rt.dst);
		// ip6_input_finish takes both the namespace and the interface data from the attached
		// route.
		skb_dst_set(skb, &rt.dst);

		test_proto_calls = 0;
		ip6t_icmp.n = 0;
		ip6t_stats_take(net, &before);
		local_bh_disable();
		ip6_input_finish(nullptr, skb);
		local_bh_enable();

		KTEST_EXPECT_MSG(t, test_proto_calls == c.calls, "%s: %d handler calls", c.name,
				 test_proto_calls);
		// test_proto_nhoff is not cleared between rows, so it means something only if the handler
		// ran.
		if (c.calls)
			KTEST_EXPECT_MSG(t, test_proto_nhoff == c.nhoff, "%s: nhoff %u", c.name,
					 test_proto_nhoff);
		if (c.icmp_code < 0)
			KTEST_EXPECT_MSG(t, ip6t_icmp.n == 0, "%s: unexpected ICMPv6 error", c.name);
		else
			KTEST_EXPECT_MSG(t, ip6t_icmp.n == 1 && ip6t_icmp.type == ICMPV6_PARAMPROB &&
						    ip6t_icmp.code == c.icmp_code &&
						    ip6t_icmp.info == (u32)c.icmp_ptr,
					 "%s: %d errors, code %u pointer %u", c.name, ip6t_icmp.n,
					 ip6t_icmp.code, ip6t_icmp.info);
		if (c.counter)
			KTEST_EXPECT_MSG(t, ip6t_delta(net, &before, c.counter) == 1, "%s: counter %d",
					 c.name, c.counter);
	}

	ip6t_icmp_end(&g);
	// The slot must be empty again, since protocol_registry expects its first add to succeed.
	inet6_del_protocol(&test_protocol, TEST_NEXTHDR);
}

// The registry: one handler per value, removal only by its owner.
static void protocol_registry(struct ktest *t)
{
	// Shares its handler with test_protocol, so only the entry's address tells the two apart.
	static const struct inet6_protocol other = {
		.early_demux = nullptr, .handler = test_proto_rcv, .err_handler = nullptr, .flags = 0
	};

	KTEST_EXPECT_EQ(t, inet6_add_protocol(&test_protocol, TEST_NEXTHDR), 0);
	KTEST_EXPECT_EQ(t, inet6_add_protocol(&other, TEST_NEXTHDR), -1);
	KTEST_EXPECT_EQ(t, inet6_del_protocol(&other, TEST_NEXTHDR), -1);
	// Neither the refused add nor the refused removal may have disturbed the entry.
	KTEST_EXPECT(t, inet6_protos[TEST_NEXTHDR] == &test_protocol);
	KTEST_EXPECT_EQ(t, inet6_del_protocol(&test_protocol, TEST_NEXTHDR), 0);
	KTEST_EXPECT(t, inet6_protos[TEST_NEXTHDR] == nullptr);
	// The family's own extension-header handlers are in place.
	KTEST_EXPECT(t, inet6_protos[NEXTHDR_ROUTING] != nullptr);
	KTEST_EXPECT(t, inet6_protos[NEXTHDR_DEST] != nullptr);
	KTEST_EXPECT(t, inet6_protos[NEXTHDR_NONE] != nullptr);
	// Hop-by-hop options are parsed by ipv6_rcv directly behind the fixed header. Without an entry
	// here, such a header further down the chain is reported as unknown, as the "hop-by-hop not
	// first" row expects.
	KTEST_EXPECT(t, inet6_protos[NEXTHDR_HOP] == nullptr);
}

KTEST_SUITE(ipv6_input, KTEST_CASE(rcv_validation_table), KTEST_CASE(rcv_short_and_disabled),
	    KTEST_CASE(deliver_table), KTEST_CASE(protocol_registry));
