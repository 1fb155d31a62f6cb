// IPv4 receive and local delivery: ip_rcv's header checks with their counters, the ECN
// counters, the route's broadcast, multicast and realm counts, dispatch through the protocol
// table (re-dispatch, unknown protocols answered with ICMP), the registration tables, the
// source-route policy of the receiving device, and the IPv4 packet type reached from the device
// layer.
#include "ip_rx_fixture.h"
#include "ip_sock_fixture.h"
#include "icmp_fixture.h"
#include <norvo/netfilter.h>
#include <norvo/ktest.h>

static struct ipt_proto_rec rec_a, rec_b;

static void ipt_record(struct ipt_proto_rec *r, struct sk_buff *skb, int proto)
{
	r->calls++;
	r->last_len = skb->len;
	r->last_proto = proto;
	r->last_first = skb->len ? skb->data[0] : 0;
}

static int ipt_handler_a(struct sk_buff *skb)
{
	ipt_record(&rec_a, skb, 253);
	if (rec_a.ret < 0)
		return rec_a.ret; // handed back: not consumed
	consume_skb(skb);
	return 0;
}

static int ipt_handler_b(struct sk_buff *skb)
{
	ipt_record(&rec_b, skb, 254);
	consume_skb(skb);
	return 0;
}

static const struct net_protocol proto_a = {
	.early_demux = nullptr,
	.handler = ipt_handler_a,
	.err_handler = nullptr,
	.no_policy = 1,
	.netns_ok = 1,
	.icmp_strict_tag_validation = 0,
};
static const struct net_protocol proto_b = {
	.early_demux = nullptr,
	.handler = ipt_handler_b,
	.err_handler = nullptr,
	.no_policy = 0,
	.netns_ok = 1,
	.icmp_strict_tag_validation = 0,
};

#define PROTO_A 253
#define PROTO_B 254
#define PROTO_NONE 252 // nothing registered, no raw socket

static bool protos_up(struct ktest *t)
{
	memset(&rec_a, 0, sizeof(rec_a));
	memset(&rec_b, 0, sizeof(rec_b));
	KTEST_EXPECT_EQ(t, inet_add_protocol(&proto_a, PROTO_A), 0);
	KTEST_EXPECT_EQ(t, inet_add_protocol(&proto_b, PROTO_B), 0);
	return inet_protos[PROTO_A] == &proto_a && inet_protos[PROTO_B] == &proto_b;
}

static void protos_down(void)
{
	inet_del_protocol(&proto_a, PROTO_A);
	inet_del_protocol(&proto_b, PROTO_B);
}

// Packets come from a peer on a capture device's subnet to the device's address.
#define US(n) IP4(10, 77, n, 1)
#define PEER(n) IP4(10, 77, n, 2)

// Every header fault is counted where it belongs and the packet goes no further; a padded frame
// is trimmed to its datagram and delivered.
static void rcv_header_checks(struct ktest *t)
{
	struct net *net = &init_net;
	struct net_device *dev = ipt_cap_register(t, US(1), 24);

	KTEST_ASSERT(t, dev);
	KTEST_ASSERT(t, protos_up(t));

	// One word of options: three no-ops and the end.
	static const u8 nops[4] = { 1, 1, 1, 0 };
	static const struct {
		const char *what;
		struct ipt_pkt p;
		int cut; // trim the buffer to this many bytes (0: no)
		int hdrerr, csumerr, truncated, delivered;
		unsigned int len; // bytes the protocol saw
		int ecn; // ECN classes counted: only a header of version 4 and IHL 5 or more has one
	} rows[] = {
		{ "good", { .protocol = PROTO_A, .payload = 8 }, 0, 0, 0, 0, 1, 8, 1 },
		{ "19 bytes", { .protocol = PROTO_A, .payload = 8 }, 19, 1, 0, 0, 0, 0, 0 },
		{ "IHL 4", { .protocol = PROTO_A, .payload = 8, .ihl = 4 }, 0, 1, 0, 0, 0, 0, 0 },
		{ "version 6", { .protocol = PROTO_A, .payload = 8, .version = 6 }, 0, 1, 0, 0, 0, 0, 0 },
		{ "IHL past the end", { .protocol = PROTO_A, .payload = 8, .ihl = 15 }, 0, 1, 0, 0, 0, 0, 1 },
		{ "bad checksum", { .protocol = PROTO_A, .payload = 8, .bad_csum = true }, 0, 1, 1, 0, 0, 0, 1 },
		{ "total 1500 in 1400", { .protocol = PROTO_A, .payload = 1380, .tot_len = 1500 }, 0, 0, 0, 1, 0, 0, 1 },
		{ "total below IHL", { .protocol = PROTO_A, .payload = 8, .tot_len = 16 }, 0, 1, 0, 0, 0, 0, 1 },
		{ "40 in a 60-byte frame", { .protocol = PROTO_A, .payload = 20, .pad = 20 }, 0, 0, 0, 0, 1, 20, 1 },
		{ "options", { .protocol = PROTO_A, .opts = nops, .optlen = 4, .payload = 8 }, 0, 0, 0, 0, 1, 8, 1 },
		{ "options, 32 in a 44-byte frame",
		  { .protocol = PROTO_A, .opts = nops, .optlen = 4, .payload = 8, .pad = 12 }, 0, 0, 0, 0, 1, 8, 1 },
		{ "options, total 22 in 32",
		  { .protocol = PROTO_A, .opts = nops, .optlen = 4, .payload = 8, .tot_len = 22 }, 0, 1, 0, 0, 0, 0, 1 },
		{ "options, total 40 in 32",
		  { .protocol = PROTO_A, .opts = nops, .optlen = 4, .payload = 8, .tot_len = 40 }, 0, 0, 0, 1, 0, 0, 1 },
	};

	for (const auto &r : rows) {
		struct ipt_pkt p = r.p;
		struct ipt_stats before;

		p.saddr = PEER(1);
		p.daddr = US(1);
		struct sk_buff *skb = ipt_build(dev, p);
		KTEST_ASSERT(t, skb);
		if (r.cut)
			skb_trim(skb, r.cut);
		int calls = rec_a.calls;
		// Octets as they arrived, padding and all, refused or not.
		unsigned int arrived = skb->len;
		ipt_stats_take(net, &before);

		int ret = ipt_rcv(skb);

		KTEST_EXPECT_MSG(t, ipt_delta(net, &before, IPSTATS_MIB_INPKTS) == 1, "%s: InReceives", r.what);
		KTEST_EXPECT_MSG(t, ipt_delta(net, &before, IPSTATS_MIB_INOCTETS) == (long)arrived,
				 "%s: InOctets", r.what);
		int ecn = 0;
		for (int f = IPSTATS_MIB_NOECTPKTS; f <= IPSTATS_MIB_CEPKTS; f++)
			ecn += (int)ipt_delta(net, &before, f);
		KTEST_EXPECT_MSG(t, ecn == r.ecn, "%s: ECN classes %d", r.what, ecn);
		KTEST_EXPECT_MSG(t, ipt_delta(net, &before, IPSTATS_MIB_INHDRERRORS) == r.hdrerr,
				 "%s: InHdrErrors", r.what);
		KTEST_EXPECT_MSG(t, ipt_delta(net, &before, IPSTATS_MIB_CSUMERRORS) == r.csumerr,
				 "%s: InCsumErrors", r.what);
		KTEST_EXPECT_MSG(t, ipt_delta(net, &before, IPSTATS_MIB_INTRUNCATEDPKTS) == r.truncated,
				 "%s: InTruncatedPkts", r.what);
		KTEST_EXPECT_MSG(t, rec_a.calls - calls == r.delivered, "%s: delivered %d", r.what,
				 rec_a.calls - calls);
		KTEST_EXPECT_MSG(t, ipt_delta(net, &before, IPSTATS_MIB_INDELIVERS) == r.delivered,
				 "%s: InDelivers", r.what);
		KTEST_EXPECT_MSG(t, (ret == NET_RX_DROP) == !r.delivered, "%s: returned %d", r.what, ret);
		if (r.delivered)
			KTEST_EXPECT_MSG(t, rec_a.last_len == r.len, "%s: length %u", r.what, rec_a.last_len);
	}
	protos_down();
	netkit_dev_unregister(dev);
}

// A frame for another host, seen in promiscuous mode, is freed before anything counts it.
static void rcv_other_host(struct ktest *t)
{
	struct net *net = &init_net;
	struct net_device *dev = ipt_cap_register(t, US(2), 24);
	struct ipt_stats before;

	KTEST_ASSERT(t, dev);
	KTEST_ASSERT(t, protos_up(t));
	struct sk_buff *skb =
		ipt_build(dev, { .saddr = PEER(2), .daddr = US(2), .protocol = PROTO_A, .payload = 4 });
	KTEST_ASSERT(t, skb);
	skb->pkt_type = PACKET_OTHERHOST;
	ipt_stats_take(net, &before);

	KTEST_EXPECT_EQ(t, ipt_rcv(skb), NET_RX_DROP);
	KTEST_EXPECT_EQ(t, ipt_delta(net, &before, IPSTATS_MIB_INPKTS), 0);
	KTEST_EXPECT_EQ(t, ipt_delta(net, &before, IPSTATS_MIB_INOCTETS), 0);
	KTEST_EXPECT_EQ(t, rec_a.calls, 0);
	protos_down();
	netkit_dev_unregister(dev);
}

// The ECN bits pick one of four counters, which counts every segment a large packet stands for.
static void rcv_ecn_counters(struct ktest *t)
{
	struct net *net = &init_net;
	struct net_device *dev = ipt_cap_register(t, US(3), 24);

	KTEST_ASSERT(t, dev);
	KTEST_ASSERT(t, protos_up(t));
	static const struct {
		u8 tos;
		unsigned short gso_segs;
		int field;
		long add;
	} rows[] = {
		{ 0x00, 0, IPSTATS_MIB_NOECTPKTS, 1 },  { 0x11, 0, IPSTATS_MIB_ECT1PKTS, 1 },
		{ 0x02, 0, IPSTATS_MIB_ECT0PKTS, 1 },   { 0xff, 0, IPSTATS_MIB_CEPKTS, 1 },
		{ 0x03, 10, IPSTATS_MIB_CEPKTS, 10 },
	};

	for (const auto &r : rows) {
		struct ipt_stats before;
		struct sk_buff *skb = ipt_build(dev, { .saddr = PEER(3), .daddr = US(3),
						       .protocol = PROTO_A, .tos = r.tos, .payload = 4 });
		KTEST_ASSERT(t, skb);
		skb_shinfo(skb)->gso_segs = r.gso_segs;
		ipt_stats_take(net, &before);
		ipt_rcv(skb);
		for (int f = IPSTATS_MIB_NOECTPKTS; f <= IPSTATS_MIB_CEPKTS; f++)
			KTEST_EXPECT_MSG(t, ipt_delta(net, &before, f) == (f == r.field ? r.add : 0),
					 "tos %#x segs %u: counter %d moved by %ld", r.tos, r.gso_segs, f,
					 ipt_delta(net, &before, f));
	}
	protos_down();
	netkit_dev_unregister(dev);
}

// The received octets and the ECN class's count are 64 bits wide: an addition that wraps the
// low word carries into the high one, and one that does not leaves it.
static void rcv_counters_carry(struct ktest *t)
{
	struct net *net = &init_net;
	struct net_device *dev = ipt_cap_register(t, US(3), 24);
	static const struct {
		u64 start;
		unsigned short gso_segs;
	} rows[] = {
		{ 0xfffffff0ull, 0 },	       // the octets wrap, the class's single segment does not
		{ 0xffffffffull, 0 },	       // both wrap
		{ 0x1fffffffeull, 3 },	       // both wrap, above a high word already set
		{ 0x100000000ull, 7 },	       // nothing wraps
	};

	KTEST_ASSERT(t, dev);
	KTEST_ASSERT(t, protos_up(t));
	for (const auto &r : rows) {
		struct sk_buff *skb = ipt_build(dev, { .saddr = PEER(3), .daddr = US(3),
						       .protocol = PROTO_A, .tos = 0x02, .payload = 40 });
		KTEST_ASSERT(t, skb);
		skb_shinfo(skb)->gso_segs = r.gso_segs;
		const u32 len = skb->len;
		u64 octets, ect0, was_octets, was_ect0;

		// This CPU's counters, set and read back with bottom halves off around the receive,
		// then given back what they held plus what the packet added.
		local_bh_disable();
		rcu_read_lock();
		struct ipstats_mib *m = this_cpu_ptr(net->mib.ip_statistics);

		was_octets = m->mibs[IPSTATS_MIB_INOCTETS];
		was_ect0 = m->mibs[IPSTATS_MIB_ECT0PKTS];
		m->mibs[IPSTATS_MIB_INOCTETS] = r.start;
		m->mibs[IPSTATS_MIB_ECT0PKTS] = r.start;
		ip_rcv(skb, skb->dev, nullptr, skb->dev);
		octets = m->mibs[IPSTATS_MIB_INOCTETS];
		ect0 = m->mibs[IPSTATS_MIB_ECT0PKTS];
		m->mibs[IPSTATS_MIB_INOCTETS] = was_octets + (octets - r.start);
		m->mibs[IPSTATS_MIB_ECT0PKTS] = was_ect0 + (ect0 - r.start);
		rcu_read_unlock();
		local_bh_enable();

		KTEST_EXPECT_MSG(t, octets == r.start + len, "from %#llx: octets %#llx, not %#llx",
				 r.start, octets, r.start + len);
		KTEST_EXPECT_MSG(t, ect0 == r.start + (r.gso_segs ? r.gso_segs : 1),
				 "from %#llx, %u segments: ECT(0) %#llx", r.start, r.gso_segs, ect0);
	}
	protos_down();
	netkit_dev_unregister(dev);
}

// What the route accounting of realm `realm` holds, summed over CPUs: {out packets, out bytes,
// in packets, in bytes}.
static void rcv_realm_acct(unsigned int realm, u64 v[4])
{
	int cpu;

	v[0] = v[1] = v[2] = v[3] = 0;
	for_each_possible_cpu(cpu) {
		const struct ip_rt_acct *a = per_cpu_ptr(ip_rt_acct, cpu) + realm;

		v[0] += a->o_packets;
		v[1] += a->o_bytes;
		v[2] += a->i_packets;
		v[3] += a->i_bytes;
	}
}

// The route a packet arrives with decides its broadcast and multicast counts and, with realms,
// its class accounting: with and without options, as the two ways through the receive test
// them apart, each once and with the datagram's length.
static void rcv_route_counters(struct ktest *t)
{
	static const u8 nops[4] = { IPOPT_NOOP, IPOPT_NOOP, IPOPT_NOOP, IPOPT_END };
	static const struct {
		const char *what;
		u16 type;
		u32 tclassid; // source realm in the high half, destination realm in the low
		bool options;
	} rows[] = {
		{ "local", RTN_LOCAL, 0, false },
		{ "local, options", RTN_LOCAL, 0, true },
		{ "broadcast", RTN_BROADCAST, 0, false },
		{ "broadcast, options", RTN_BROADCAST, 0, true },
		{ "multicast", RTN_MULTICAST, 0, false },
		{ "multicast, options", RTN_MULTICAST, 0, true },
		{ "local, realms", RTN_LOCAL, 0x00070005, false },
		{ "local, realms, options", RTN_LOCAL, 0x00070005, true },
		{ "broadcast, realms", RTN_BROADCAST, 0x00090006, false },
		{ "multicast, realms, options", RTN_MULTICAST, 0x00090006, true },
	};
	struct net *net = &init_net;
	struct net_device *dev = ipt_cap_register(t, US(4), 24);

	KTEST_ASSERT(t, dev);
	KTEST_ASSERT(t, protos_up(t));
	for (const auto &r : rows) {
		struct sk_buff *skb = ipt_build(dev, { .saddr = PEER(4), .daddr = US(4),
						       .protocol = PROTO_A,
						       .opts = r.options ? nops : nullptr,
						       .optlen = r.options ? 4 : 0, .payload = 12 });
		KTEST_ASSERT(t, skb);
		struct rtable *rt = rt_dst_alloc(net->loopback_dev, false, false, false);
		KTEST_ASSERT(t, rt);
		rt->dst.input = ip_local_deliver;
		rt->dst.output = ip_rt_bug;
		rt->dst.tclassid = r.tclassid;
		rt->rt_flags = RTCF_LOCAL;
		rt->rt_type = r.type;
		rt->rt_is_input = 1;
		skb_dst_set(skb, &rt->dst);

		const long len = (long)skb->len;
		const unsigned int src = (r.tclassid >> 16) & 0xff, dst = r.tclassid & 0xff;
		const bool bcast = r.type == RTN_BROADCAST, mcast = r.type == RTN_MULTICAST;
		struct ipt_stats before;
		u64 src_was[4], dst_was[4], src_now[4], dst_now[4];
		int calls = rec_a.calls;

		rcv_realm_acct(src, src_was);
		rcv_realm_acct(dst, dst_was);
		ipt_stats_take(net, &before);
		ipt_rcv(skb);
		rcv_realm_acct(src, src_now);
		rcv_realm_acct(dst, dst_now);

		KTEST_EXPECT_MSG(t, rec_a.calls - calls == 1, "%s: delivered %d", r.what,
				 rec_a.calls - calls);
		KTEST_EXPECT_MSG(t, ipt_delta(net, &before, IPSTATS_MIB_INBCASTPKTS) == bcast,
				 "%s: InBcastPkts", r.what);
		KTEST_EXPECT_MSG(t, ipt_delta(net, &before, IPSTATS_MIB_INBCASTOCTETS) ==
					    (bcast ? len : 0),
				 "%s: InBcastOctets", r.what);
		KTEST_EXPECT_MSG(t, ipt_delta(net, &before, IPSTATS_MIB_INMCASTPKTS) == mcast,
				 "%s: InMcastPkts", r.what);
		KTEST_EXPECT_MSG(t, ipt_delta(net, &before, IPSTATS_MIB_INMCASTOCTETS) ==
					    (mcast ? len : 0),
				 "%s: InMcastOctets", r.what);
		if (!r.tclassid)
			continue;
		// Only a route with realms is accounted: realm 0 takes every other route's.
		KTEST_EXPECT_MSG(t, dst_now[0] - dst_was[0] == 1 && dst_now[1] - dst_was[1] == (u64)len,
				 "%s: out of realm %u: %llu packets, %llu bytes", r.what, dst,
				 dst_now[0] - dst_was[0], dst_now[1] - dst_was[1]);
		KTEST_EXPECT_MSG(t, src_now[2] - src_was[2] == 1 && src_now[3] - src_was[3] == (u64)len,
				 "%s: into realm %u: %llu packets, %llu bytes", r.what, src,
				 src_now[2] - src_was[2], src_now[3] - src_was[3]);
		KTEST_EXPECT_MSG(t, dst_now[2] == dst_was[2] && src_now[0] == src_was[0],
				 "%s: the other halves moved", r.what);
	}
	protos_down();
	netkit_dev_unregister(dev);
}

// A handler that answers -p has the packet dispatched again as protocol p; the packet counts
// as delivered once.
static void deliver_redispatch(struct ktest *t)
{
	struct net *net = &init_net;
	struct net_device *dev = ipt_cap_register(t, US(4), 24);
	struct ipt_stats before;

	KTEST_ASSERT(t, dev);
	KTEST_ASSERT(t, protos_up(t));
	rec_a.ret = -PROTO_B;
	struct sk_buff *skb =
		ipt_build(dev, { .saddr = PEER(4), .daddr = US(4), .protocol = PROTO_A, .payload = 12 });
	KTEST_ASSERT(t, skb);
	ipt_stats_take(net, &before);

	KTEST_EXPECT_EQ(t, ipt_rcv(skb), 0);
	KTEST_EXPECT_EQ(t, rec_a.calls, 1);
	KTEST_EXPECT_EQ(t, rec_b.calls, 1);
	KTEST_EXPECT_EQ(t, rec_b.last_len, 12u);
	// The transport header starts right after the IP header: payload byte 0 comes first.
	KTEST_EXPECT_EQ(t, rec_b.last_first, 0);
	KTEST_EXPECT_EQ(t, ipt_delta(net, &before, IPSTATS_MIB_INDELIVERS), 1);
	KTEST_EXPECT_EQ(t, ipt_delta(net, &before, IPSTATS_MIB_INUNKNOWNPROTOS), 0);
	protos_down();
	netkit_dev_unregister(dev);
}

// A packet on a device of another namespace is counted in that namespace's counters from its
// arrival to its delivery (or its drop), and in none of the initial one's.
static void rcv_counted_in_device_namespace(struct ktest *t)
{
	struct icmpns ns;

	KTEST_ASSERT(t, icmpns_start(t, &ns));
	KTEST_ASSERT(t, protos_up(t));
	static const struct {
		const char *what;
		struct ipt_pkt p;
		int redispatch; // the first handler hands the packet back as this protocol (0: no)
		int field; // the counter the packet ends in
	} rows[] = {
		{ "delivered", { .protocol = PROTO_A, .payload = 8 }, 0, IPSTATS_MIB_INDELIVERS },
		{ "dispatched again", { .protocol = PROTO_A, .payload = 8 }, PROTO_B,
		  IPSTATS_MIB_INDELIVERS },
		{ "padded", { .protocol = PROTO_A, .payload = 8, .pad = 10 }, 0, IPSTATS_MIB_INDELIVERS },
		{ "truncated", { .protocol = PROTO_A, .payload = 8, .tot_len = 40 }, 0,
		  IPSTATS_MIB_INTRUNCATEDPKTS },
		{ "bad checksum", { .protocol = PROTO_A, .payload = 8, .bad_csum = true }, 0,
		  IPSTATS_MIB_CSUMERRORS },
		{ "unknown protocol", { .protocol = PROTO_NONE, .payload = 8 }, 0,
		  IPSTATS_MIB_INUNKNOWNPROTOS },
	};

	for (const auto &r : rows) {
		struct ipt_pkt p = r.p;
		struct ipt_stats ours, initial;

		p.saddr = ICMPNS_PEER;
		p.daddr = ICMPNS_LOCAL;
		rec_a.ret = -r.redispatch;
		struct sk_buff *skb = ipt_build(ns.dev, p);
		KTEST_ASSERT(t, skb);
		ipt_stats_take(ns.net, &ours);
		ipt_stats_take(&init_net, &initial);

		ipt_rcv(skb);

		KTEST_EXPECT_MSG(t, ipt_delta(ns.net, &ours, IPSTATS_MIB_INPKTS) == 1,
				 "%s: InReceives", r.what);
		KTEST_EXPECT_MSG(t, ipt_delta(ns.net, &ours, r.field) == 1, "%s: counter %d",
				 r.what, r.field);
		KTEST_EXPECT_MSG(t, ipt_delta(&init_net, &initial, IPSTATS_MIB_INPKTS) == 0,
				 "%s: the initial namespace's InReceives", r.what);
		KTEST_EXPECT_MSG(t, ipt_delta(&init_net, &initial, r.field) == 0,
				 "%s: the initial namespace's counter %d", r.what, r.field);
	}
	rec_a.ret = 0;
	icmpns_count(&ns);
	protos_down();
	icmpns_stop(&ns);
}

// A protocol nobody handles: counted, and the sender hears protocol unreachable quoting the
// header it sent.
static void deliver_unknown_protocol(struct ktest *t)
{
	struct net *net = &init_net;
	struct net_device *dev = ipt_cap_register(t, US(6), 24);
	struct ipt_stats before;

	KTEST_ASSERT(t, dev);
	ipt_stats_take(net, &before);
	struct sk_buff *skb =
		ipt_build(dev, { .saddr = PEER(6), .daddr = US(6), .protocol = PROTO_NONE, .payload = 8 });
	KTEST_ASSERT(t, skb);
	ipt_rcv(skb);

	KTEST_EXPECT_EQ(t, ipt_delta(net, &before, IPSTATS_MIB_INUNKNOWNPROTOS), 1);
	KTEST_EXPECT_EQ(t, ipt_delta(net, &before, IPSTATS_MIB_INDELIVERS), 0);
	if (!ipt_icmp_up(t)) {
		netkit_dev_unregister(dev);
		return;
	}
	struct sk_buff *out = netkit_take(dev);
	KTEST_ASSERT(t, out);
	const struct icmphdr *ic = ipt_cap_icmp(out);
	KTEST_EXPECT(t, ic && ic->type == ICMP_DEST_UNREACH && ic->code == ICMP_PROT_UNREACH);
	KTEST_EXPECT(t, ipt_cap_iph(out)->daddr == PEER(6));
	if (ic) {
		const struct iphdr *quoted = (const struct iphdr *)(ic + 1);
		KTEST_EXPECT_EQ(t, quoted->protocol, PROTO_NONE);
		KTEST_EXPECT(t, quoted->saddr == PEER(6) && quoted->daddr == US(6));
	}
	kfree_skb(out);
	KTEST_EXPECT_EQ(t, netkit_count(dev), 0);
	netkit_dev_unregister(dev);
}

// Registration swaps a slot only when it holds what the caller expects; a handler that is not
// namespace aware is refused.
static void proto_registration(struct ktest *t)
{
	static const struct net_protocol not_netns = {
		.early_demux = nullptr,
		.handler = ipt_handler_b,
		.err_handler = nullptr,
		.no_policy = 0,
		.netns_ok = 0,
		.icmp_strict_tag_validation = 0,
	};
	static const struct net_offload off_a = {}, off_b = {};

	KTEST_EXPECT_EQ(t, inet_add_protocol(&proto_a, PROTO_A), 0);
	KTEST_EXPECT_EQ(t, inet_add_protocol(&proto_b, PROTO_A), -1); // occupied
	KTEST_EXPECT(t, inet_protos[PROTO_A] == &proto_a);
	KTEST_EXPECT_EQ(t, inet_del_protocol(&proto_b, PROTO_A), -1); // not the holder
	KTEST_EXPECT(t, inet_protos[PROTO_A] == &proto_a);
	KTEST_EXPECT_EQ(t, inet_del_protocol(&proto_a, PROTO_A), 0);
	KTEST_EXPECT(t, inet_protos[PROTO_A] == nullptr);
	KTEST_EXPECT_EQ(t, inet_del_protocol(&proto_a, PROTO_A), -1); // already empty

	KTEST_EXPECT_EQ(t, inet_add_protocol(&not_netns, PROTO_B), -EINVAL);
	KTEST_EXPECT(t, inet_protos[PROTO_B] == nullptr);

	KTEST_EXPECT_EQ(t, inet_add_offload(&off_a, PROTO_A), 0);
	KTEST_EXPECT_EQ(t, inet_add_offload(&off_b, PROTO_A), -1);
	KTEST_EXPECT(t, inet_offloads[PROTO_A] == &off_a);
	KTEST_EXPECT_EQ(t, inet_del_offload(&off_b, PROTO_A), -1);
	KTEST_EXPECT_EQ(t, inet_del_offload(&off_a, PROTO_A), 0);
	KTEST_EXPECT(t, inet_offloads[PROTO_A] == nullptr);
}

// The IPv4 packet type is registered: a frame from the device layer reaches the protocol.
static void rcv_from_device_layer(struct ktest *t)
{
	struct net_device *dev = ipt_cap_register(t, US(5), 24);
	KTEST_ASSERT(t, dev);
	KTEST_ASSERT(t, protos_up(t));

	struct sk_buff *skb = ipt_build(dev, { .saddr = PEER(5), .daddr = US(5),
					       .protocol = PROTO_A, .payload = 6 });
	KTEST_ASSERT(t, skb);
	local_bh_disable();
	netif_receive_skb(skb);
	local_bh_enable();
	KTEST_EXPECT_EQ(t, rec_a.calls, 1);
	KTEST_EXPECT_EQ(t, rec_a.last_len, 6u);
	protos_down();
	netkit_dev_unregister(dev);
}

// A UDP socket on the loopback address connected to itself, or null.
static struct socket *ipt_udp_self(struct ktest *t)
{
	struct socket *sock = ipsk_socket(t, SOCK_DGRAM, IPPROTO_UDP);
	if (!sock)
		return nullptr;
	struct sockaddr_in sin = {};

	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = IPSK_LO;
	int len = sizeof(sin);
	if (kernel_bind(sock, (struct sockaddr *)&sin, sizeof(sin)) ||
	    kernel_getsockname(sock, (struct sockaddr *)&sin, &len) ||
	    kernel_connect(sock, (struct sockaddr *)&sin, sizeof(sin), 0)) {
		sock_release(sock);
		return nullptr;
	}
	return sock;
}

// A packet someone else holds as well (a tap's delivery shares it) is received as a clone: the
// holder's packet keeps its length and header, and only the holder's reference is left on it;
// one held by nobody else is received itself.
static void rcv_shared_packet(struct ktest *t)
{
	struct net_device *dev = ipt_cap_register(t, US(6), 24);
	KTEST_ASSERT(t, dev);
	KTEST_ASSERT(t, protos_up(t));

	static const bool cases[] = { true, false };

	for (bool shared : cases) {
		struct sk_buff *skb = ipt_build(dev, { .saddr = PEER(6), .daddr = US(6),
						       .protocol = PROTO_A, .payload = 6 });
		KTEST_ASSERT(t, skb);
		unsigned int len = skb->len;
		int calls = rec_a.calls;

		if (shared)
			skb_get(skb);
		ipt_rcv(skb);
		KTEST_EXPECT_MSG(t, rec_a.calls - calls == 1, "shared %d: delivered", shared);
		KTEST_EXPECT_MSG(t, rec_a.last_len == 6u, "shared %d: length %u", shared,
				 rec_a.last_len);
		if (shared) {
			KTEST_EXPECT_EQ(t, skb->len, len);
			KTEST_EXPECT_EQ(t, atomic_read(&skb->users), 1);
			kfree_skb(skb);
		}
	}
	protos_down();
	netkit_dev_unregister(dev);
}

// A filter hook that rewrites the header's identification without summing the header again, as
// a faulty rule would.
static unsigned int ipt_corrupt_calls;

static unsigned int ipt_corrupt_hook(const struct nf_hook_ops *, struct sk_buff *skb,
				     const struct nf_hook_state *)
{
	ipt_corrupt_calls++;
	ip_hdr(skb)->id ^= htons(0x0101);
	return NF_ACCEPT;
}

// A datagram this host sends itself over loopback: received with the sum its output made, and
// checked all the same once an output hook could have rewritten the header (a receive that
// trusted the output's sum past a hook would deliver the corrupted datagram).
static void rcv_loopback_header_sum(struct ktest *t)
{
	static const struct {
		const char *what;
		bool hook;
		unsigned int hooknum;
	} cases[] = {
		{ "no hook", false, 0 },
		{ "local-out hook", true, NF_INET_LOCAL_OUT },
		{ "post-routing hook", true, NF_INET_POST_ROUTING },
		{ "no hook again", false, 0 },
	};
	struct lo_guard lo;
	struct net *net = &init_net;
	struct socket *sock = ipt_udp_self(t);
	KTEST_ASSERT(t, sock);

	for (const auto &c : cases) {
		struct nf_hook_ops ops = {};
		struct ipt_stats before;
		char buf[16];

		ops.hook = ipt_corrupt_hook;
		ops.pf = NFPROTO_IPV4;
		ops.hooknum = c.hooknum;
		ipt_corrupt_calls = 0;
		if (c.hook)
			KTEST_ASSERT(t, nf_register_hook(&ops) == 0);
		ipt_stats_take(net, &before);
		KTEST_EXPECT_MSG(t, ipsk_send(sock, 0, "ping", 4) == 4, "%s: send", c.what);
		if (c.hook)
			nf_unregister_hook(&ops);
		KTEST_EXPECT_MSG(t, ipt_corrupt_calls == (c.hook ? 1u : 0u), "%s: hook ran %u", c.what,
				 ipt_corrupt_calls);
		int got = ipsk_recv(sock, buf, sizeof(buf));
		KTEST_EXPECT_MSG(t, got == (c.hook ? -EAGAIN : 4), "%s: received %d", c.what, got);
		KTEST_EXPECT_MSG(t, ipt_delta(net, &before, IPSTATS_MIB_CSUMERRORS) == (c.hook ? 1 : 0),
				 "%s: InCsumErrors", c.what);
		KTEST_EXPECT_MSG(t, ipt_delta(net, &before, IPSTATS_MIB_INHDRERRORS) == (c.hook ? 1 : 0),
				 "%s: InHdrErrors", c.what);
		KTEST_EXPECT_MSG(t, ipt_delta(net, &before, IPSTATS_MIB_INDELIVERS) == (c.hook ? 0 : 1),
				 "%s: InDelivers", c.what);
	}
	sock_release(sock);
}

// Filter hooks that change a packet's length and leave its header as the output wrote it: one
// cuts the last byte, one pads four zeros after the datagram.
static unsigned int ipt_length_calls;

static unsigned int ipt_cut_hook(const struct nf_hook_ops *, struct sk_buff *skb,
				 const struct nf_hook_state *)
{
	ipt_length_calls++;
	skb_trim(skb, skb->len - 1);
	return NF_ACCEPT;
}

static unsigned int ipt_pad_hook(const struct nf_hook_ops *, struct sk_buff *skb,
				 const struct nf_hook_state *)
{
	ipt_length_calls++;
	if (skb_tailroom(skb) < 4 && pskb_expand_head(skb, 0, 4, GFP_ATOMIC))
		return NF_DROP;
	memset(skb_put(skb, 4), 0, 4);
	return NF_ACCEPT;
}

// A datagram this host sends itself over loopback, with and without options, arrives with the
// total length its output wrote from its length, and is delivered whole without a length fault;
// once a hook could have changed the length, the receive holds the header's total length against
// what arrived: a byte short is a truncated packet, padding is trimmed off (a receive that took
// the output's length on trust past a hook would count the cut datagram as UDP's short one).
static void rcv_loopback_total_length(struct ktest *t)
{
	using hook_fn = unsigned int (*)(const struct nf_hook_ops *, struct sk_buff *,
					 const struct nf_hook_state *);
	static const struct {
		const char *what;
		hook_fn hook;
		unsigned int hooknum;
		bool options;
		int truncated, delivered;
	} cases[] = {
		{ "plain", nullptr, 0, false, 0, 1 },
		{ "options", nullptr, 0, true, 0, 1 },
		{ "plain, cut at local out", ipt_cut_hook, NF_INET_LOCAL_OUT, false, 1, 0 },
		{ "options, cut at post-routing", ipt_cut_hook, NF_INET_POST_ROUTING, true, 1, 0 },
		{ "plain, padded at post-routing", ipt_pad_hook, NF_INET_POST_ROUTING, false, 0, 1 },
		{ "options, padded at local out", ipt_pad_hook, NF_INET_LOCAL_OUT, true, 0, 1 },
		{ "plain again", nullptr, 0, false, 0, 1 },
	};
	// Three no-ops and the end: one word.
	static const u8 nops[4] = { 1, 1, 1, 0 };
	struct lo_guard lo;
	struct net *net = &init_net;
	struct socket *sock = ipt_udp_self(t);
	KTEST_ASSERT(t, sock);

	for (const auto &c : cases) {
		struct nf_hook_ops ops = {};
		struct ipt_stats before;
		char buf[16];

		KTEST_ASSERT(t, kernel_setsockopt(sock, SOL_IP, IP_OPTIONS, (char *)nops,
						  c.options ? sizeof(nops) : 0) == 0);
		ops.hook = c.hook;
		ops.pf = NFPROTO_IPV4;
		ops.hooknum = c.hooknum;
		ipt_length_calls = 0;
		if (c.hook)
			KTEST_ASSERT(t, nf_register_hook(&ops) == 0);
		ipt_stats_take(net, &before);
		KTEST_EXPECT_MSG(t, ipsk_send(sock, 0, "ping", 4) == 4, "%s: send", c.what);
		if (c.hook)
			nf_unregister_hook(&ops);
		KTEST_EXPECT_MSG(t, ipt_length_calls == (c.hook ? 1u : 0u), "%s: hook ran %u",
				 c.what, ipt_length_calls);
		int got = ipsk_recv(sock, buf, sizeof(buf));
		KTEST_EXPECT_MSG(t, got == (c.delivered ? 4 : -EAGAIN), "%s: received %d", c.what,
				 got);
		if (got == 4)
			KTEST_EXPECT_MSG(t, memcmp(buf, "ping", 4) == 0, "%s: data", c.what);
		KTEST_EXPECT_MSG(t, ipt_delta(net, &before, IPSTATS_MIB_INTRUNCATEDPKTS) ==
					    c.truncated,
				 "%s: InTruncatedPkts", c.what);
		KTEST_EXPECT_MSG(t, ipt_delta(net, &before, IPSTATS_MIB_INHDRERRORS) == 0,
				 "%s: InHdrErrors", c.what);
		KTEST_EXPECT_MSG(t, ipt_delta(net, &before, IPSTATS_MIB_INDELIVERS) == c.delivered,
				 "%s: InDelivers", c.what);
	}
	sock_release(sock);
}

KTEST_SUITE(ip_input, KTEST_CASE(rcv_header_checks), KTEST_CASE(rcv_other_host),
	    KTEST_CASE(rcv_counted_in_device_namespace),
	    KTEST_CASE(rcv_ecn_counters), KTEST_CASE(rcv_counters_carry),
	    KTEST_CASE(rcv_route_counters),
	    KTEST_CASE(deliver_redispatch),
	    KTEST_CASE(deliver_unknown_protocol),
	    KTEST_CASE(proto_registration), KTEST_CASE(rcv_from_device_layer),
	    KTEST_CASE(rcv_shared_packet),
	    KTEST_CASE(rcv_loopback_header_sum), KTEST_CASE(rcv_loopback_total_length));
