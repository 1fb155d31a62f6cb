// IPv4 header options: the checks of user-supplied options (ip_options_get) over a table of
// good and malformed options; received options filled in place (record route, timestamps,
// overflow) and the parameter-problem pointer of each fault; the source-route policy of the
// receiving device; replies' options (reversed source route, a TCP reset's record route);
// options reduced for fragments; options built into an outgoing header.
#include "ip_rx_fixture.h"
#include <norvo/ktest.h>
#include <norvo/slab.h>
#include <norvo/err.h>
#include <net/tcp.h>

#define US(n) IP4(10, 78, n, 1)
#define PEER(n) IP4(10, 78, n, 2)
#define OPT_PROTO 253

// ---- user-supplied options ----

struct opt_row {
	const char *what;
	u8 bytes[40];
	int len;
	int ret;
	u8 srr, rr, ts, router_alert, cipso;
	u8 flags; // OF_* below
	__be32 faddr;
	int ptr_at; // offset of a pointer byte to check (0: none)
	u8 ptr; // its expected value
};

enum : u8 {
	OF_STRICT = 1,
	OF_RR_NEEDADDR = 2,
	OF_TS_NEEDTIME = 4,
	OF_TS_NEEDADDR = 8,
};

#define A1 10, 1, 1, 1
#define A2 10, 2, 2, 2
#define A3 10, 3, 3, 3
#define Z4 0, 0, 0, 0

static const struct opt_row user_rows[] = {
	{ "NOPs and End", { 1, 1, 1, 0 }, 4, 0 },
	{ "LSRR pointer 4, three hops", { 131, 15, 4, A1, A2, A3, 1 }, 16, 0, 20, 0, 0, 0, 0, 0,
	  IP4(10, 1, 1, 1), 2, 4 },
	{ "SSRR is strict", { 137, 7, 4, A1, 1 }, 8, 0, 20, 0, 0, 0, 0, OF_STRICT, IP4(10, 1, 1, 1) },
	{ "LSRR pointer 5", { 131, 11, 5, A1, A2, 1 }, 12, -EINVAL },
	{ "LSRR length not 3 + 4n", { 131, 9, 4, A1, 0, 0, 1, 1, 1 }, 12, -EINVAL },
	{ "LSRR shorter than one hop", { 131, 3, 4, 1 }, 4, -EINVAL },
	{ "two source routes", { 131, 7, 4, A1, 137, 7, 4, A2, 1, 1 }, 16, -EINVAL },
	{ "record route", { 7, 7, 4, Z4, 1 }, 8, 0, 0, 20, 0, 0, 0, OF_RR_NEEDADDR, 0, 2, 8 },
	{ "record route full", { 7, 7, 8, A1, 1 }, 8, 0, 0, 20, 0, 0, 0, 0, 0, 2, 8 },
	{ "record route slot does not fit", { 7, 7, 5, Z4, 1 }, 8, -EINVAL },
	{ "record route pointer 3", { 7, 7, 3, Z4, 1 }, 8, -EINVAL },
	{ "record route length 2", { 7, 2, 1, 1 }, 4, -EINVAL },
	{ "two record routes", { 7, 7, 4, Z4, 7, 7, 4, Z4, 1, 1 }, 16, -EINVAL },
	{ "timestamps only", { 68, 8, 5, 0, Z4 }, 8, 0, 0, 0, 20, 0, 0, OF_TS_NEEDTIME, 0, 2, 9 },
	{ "address and timestamp", { 68, 12, 5, 1, Z4, Z4 }, 12, 0, 0, 0, 20, 0, 0,
	  OF_TS_NEEDTIME | OF_TS_NEEDADDR, 0, 2, 13 },
	{ "address and timestamp without room", { 68, 8, 5, 1, Z4 }, 8, -EINVAL },
	{ "prespecified, not ours", { 68, 12, 5, 3, A1, Z4 }, 12, 0, 0, 0, 20, 0, 0, 0, 0, 2, 5 },
	{ "prespecified, ours", { 68, 12, 5, 3, 10, 78, 9, 1, Z4 }, 12, 0, 0, 0, 20, 0, 0,
	  OF_TS_NEEDTIME, 0, 2, 13 },
	{ "timestamp full, overflow 3", { 68, 8, 9, 0x30, A1 }, 8, 0, 0, 0, 20, 0, 0, 0, 0, 3, 0x30 },
	{ "timestamp full, overflow 15", { 68, 8, 9, 0xf0, A1 }, 8, -EINVAL },
	{ "timestamp pointer 4", { 68, 8, 4, 0, Z4 }, 8, -EINVAL },
	{ "timestamp length 3", { 68, 3, 5, 1 }, 4, -EINVAL },
	{ "router alert", { 148, 4, 0, 0 }, 4, 0, 0, 0, 0, 20 },
	{ "router alert value 1", { 148, 4, 0, 1 }, 4, 0 },
	{ "router alert length 2", { 148, 2, 1, 1 }, 4, -EINVAL },
	{ "CIPSO", { 134, 10, 0, 0, 0, 1, 1, 4, 0, 0, 1, 1 }, 12, 0, 0, 0, 0, 0, 20 },
	{ "CIPSO shorter than 8", { 134, 6, 0, 0, 0, 1, 1, 1 }, 8, -EINVAL },
	{ "CIPSO domain 0", { 134, 8, 0, 0, 0, 0, 1, 2, 1, 1, 1, 1 }, 12, -EINVAL },
	{ "CIPSO tag length 0", { 134, 8, 0, 0, 0, 1, 1, 0, 1, 1, 1, 1 }, 12, -EINVAL },
	{ "CIPSO tag past the option", { 134, 8, 0, 0, 0, 1, 1, 3, 1, 1, 1, 1 }, 12, -EINVAL },
	{ "CIPSO tag length byte missing", { 134, 9, 0, 0, 0, 1, 1, 2, 5, 1, 1, 1 }, 12, -EINVAL },
	{ "lone type byte at the end", { 1, 1, 1, 7 }, 4, -EINVAL },
	{ "length past the area", { 7, 12, 4, 0 }, 4, -EINVAL },
	{ "length 1", { 7, 1, 4, 0 }, 4, -EINVAL },
};

// Every user-supplied option is checked before it is kept; the record says where each one is.
static void user_options_table(struct ktest *t)
{
	// Makes 10.78.9.1 one of ours, for the prespecified timestamp.
	struct net_device *dev = ipt_cap_register(t, US(9), 24);
	KTEST_ASSERT(t, dev);

	for (const auto &r : user_rows) {
		struct ip_options_rcu *opt = nullptr;
		u8 data[40];

		memcpy(data, r.bytes, sizeof(data));
		int ret = ip_options_get(&init_net, &opt, data, r.len);
		KTEST_EXPECT_MSG(t, ret == r.ret, "%s: returned %d", r.what, ret);
		if (ret) {
			KTEST_EXPECT_MSG(t, opt == nullptr, "%s: kept a record", r.what);
			continue;
		}
		if (!opt) {
			KTEST_EXPECT_MSG(t, false, "%s: no record", r.what);
			continue;
		}
		const struct ip_options *o = &opt->opt;
		u8 flags = (o->is_strictroute ? OF_STRICT : 0) | (o->rr_needaddr ? OF_RR_NEEDADDR : 0) |
			   (o->ts_needtime ? OF_TS_NEEDTIME : 0) | (o->ts_needaddr ? OF_TS_NEEDADDR : 0);
		KTEST_EXPECT_MSG(t, o->optlen == r.len, "%s: optlen %u", r.what, o->optlen);
		KTEST_EXPECT_MSG(t, o->srr == r.srr && o->rr == r.rr && o->ts == r.ts,
				 "%s: srr %u rr %u ts %u", r.what, o->srr, o->rr, o->ts);
		KTEST_EXPECT_MSG(t, o->router_alert == r.router_alert && o->cipso == r.cipso,
				 "%s: router_alert %u cipso %u", r.what, o->router_alert, o->cipso);
		KTEST_EXPECT_MSG(t, flags == r.flags, "%s: flags %#x", r.what, flags);
		KTEST_EXPECT_MSG(t, o->faddr == r.faddr, "%s: faddr %pI4", r.what, &o->faddr);
		if (r.ptr_at)
			KTEST_EXPECT_MSG(t, o->__data[r.ptr_at] == r.ptr, "%s: byte %d is %u", r.what,
					 r.ptr_at, o->__data[r.ptr_at]);
		kfree(opt);
	}
	netkit_dev_unregister(dev);
}

// A user's source route loses its first hop to faddr and keeps its length; undoing gives back
// the bytes the user wrote.
static void user_source_route_and_undo(struct ktest *t)
{
	static const u8 lsrr[16] = { 131, 15, 4, A1, A2, A3, 1 };
	struct ip_options_rcu *opt = nullptr;
	u8 data[16];

	memcpy(data, lsrr, sizeof(data));
	KTEST_ASSERT(t, ip_options_get(&init_net, &opt, data, 16) == 0 && opt);
	static const u8 moved[15] = { 131, 15, 4, A2, A3, A3 };
	KTEST_EXPECT_MEMEQ(t, opt->opt.__data, moved, 11);
	KTEST_EXPECT_EQ(t, opt->opt.__data[1], 15);
	KTEST_EXPECT(t, opt->opt.faddr == IP4(10, 1, 1, 1));

	ip_options_undo(&opt->opt);
	KTEST_EXPECT_MEMEQ(t, opt->opt.__data, lsrr, 15);

	// Record route and timestamp go back to their pointers with the slots zeroed.
	static const u8 rr_ts[20] = { 7, 7, 4, Z4, 68, 12, 5, 1, Z4, Z4, 1 };
	struct ip_options_rcu *opt2 = nullptr;
	u8 d2[20];
	memcpy(d2, rr_ts, sizeof(d2));
	KTEST_ASSERT(t, ip_options_get(&init_net, &opt2, d2, 20) == 0 && opt2);
	KTEST_EXPECT_EQ(t, opt2->opt.__data[2], 8);
	KTEST_EXPECT_EQ(t, opt2->opt.__data[9], 13);
	ip_options_undo(&opt2->opt);
	KTEST_EXPECT_MEMEQ(t, opt2->opt.__data, rr_ts, 20);
	kfree(opt2);

	// A new record replaces the old one; a bad one leaves it.
	static const u8 ra[4] = { 148, 4, 0, 0 };
	u8 d3[4];
	memcpy(d3, ra, 4);
	struct ip_options_rcu *old = opt;
	KTEST_EXPECT_EQ(t, ip_options_get(&init_net, &opt, d3, 4), 0);
	KTEST_EXPECT(t, opt != old && opt->opt.router_alert == 20);
	old = opt;
	static const u8 bad[4] = { 7, 7, 4, 0 };
	memcpy(d3, bad, 4);
	KTEST_EXPECT_EQ(t, ip_options_get(&init_net, &opt, d3, 4), -EINVAL);
	KTEST_EXPECT(t, opt == old);
	KTEST_EXPECT_EQ(t, ip_options_get(&init_net, &opt, d3, 41), -EINVAL);
	KTEST_EXPECT_EQ(t, ip_options_get(&init_net, &opt, d3, -1), -EINVAL);
	KTEST_EXPECT(t, opt == old);
	kfree(opt);
}

// ---- received options ----

static struct {
	int calls;
	u8 hdr[60];
	struct ip_options opt;
	u8 echo_buf[sizeof(struct ip_options) + 40];
	int echo_ret;
} seen;

static int opt_handler(struct sk_buff *skb)
{
	const u8 *nh = skb_network_header(skb);

	seen.calls++;
	memcpy(seen.hdr, nh, min(ip_hdr(skb)->ihl * 4u, 60u));
	seen.opt = IPCB(skb)->opt;
	seen.echo_ret = __ip_options_echo(dev_net(skb->dev), (struct ip_options *)seen.echo_buf, skb,
					  &IPCB(skb)->opt);
	consume_skb(skb);
	return 0;
}

static const struct net_protocol opt_proto = {
	.early_demux = nullptr,
	.handler = opt_handler,
	.err_handler = nullptr,
	.no_policy = 1,
	.netns_ok = 1,
	.icmp_strict_tag_validation = 0,
};

// Received record-route and timestamp options get this host's address and the time in the
// slot their pointer names; a full timestamp counts the overflow.
static void received_options_filled(struct ktest *t)
{
	struct net_device *dev = ipt_cap_register(t, US(1), 24);
	KTEST_ASSERT(t, dev);
	KTEST_ASSERT(t, inet_add_protocol(&opt_proto, OPT_PROTO) == 0);

	static const u8 opts[] = {
		7, 11, 8, A1, Z4, // record route, one hop recorded
		68, 12, 5, 1, Z4, Z4, // address and timestamp
		1, 1, 1, 1, 1,
	};
	memset(&seen, 0, sizeof(seen));
	struct sk_buff *skb = ipt_build(dev, { .saddr = PEER(1), .daddr = US(1), .protocol = OPT_PROTO,
					       .opts = opts, .optlen = sizeof(opts), .payload = 4 });
	KTEST_ASSERT(t, skb);
	ipt_rcv(skb);
	KTEST_ASSERT(t, seen.calls == 1);

	const u8 *o = seen.hdr + 20;
	__be32 us = US(1);
	KTEST_EXPECT_EQ(t, o[2], 12); // pointer moved past our slot
	KTEST_EXPECT_MEMEQ(t, o + 7, &us, 4);
	KTEST_EXPECT_EQ(t, seen.opt.rr, 20);
	KTEST_EXPECT(t, seen.opt.rr_needaddr);
	KTEST_EXPECT_EQ(t, o[13], 13);
	KTEST_EXPECT_MEMEQ(t, o + 15, &us, 4);
	u32 ms = ntohl(*(const __be32 *)(o + 19));
	KTEST_EXPECT_LT(t, ms, 86400u * 1000);
	KTEST_EXPECT_EQ(t, seen.opt.ts, 31);
	KTEST_EXPECT(t, seen.opt.ts_needaddr && seen.opt.ts_needtime);

	// A full timestamp option: the overflow count rises.
	static const u8 full[] = { 68, 8, 9, 0x21, A2 };
	memset(&seen, 0, sizeof(seen));
	skb = ipt_build(dev, { .saddr = PEER(1), .daddr = US(1), .protocol = OPT_PROTO, .opts = full,
			       .optlen = sizeof(full), .payload = 4 });
	KTEST_ASSERT(t, skb);
	ipt_rcv(skb);
	KTEST_ASSERT(t, seen.calls == 1);
	KTEST_EXPECT_EQ(t, seen.hdr[23], 0x31);

	inet_del_protocol(&opt_proto, OPT_PROTO);
	netkit_dev_unregister(dev);
}

// A faulty received option drops the packet and sends one parameter problem whose pointer names
// the faulty byte, counted from the start of the IP header.
static void received_options_faults(struct ktest *t)
{
	struct net *net = &init_net;
	struct net_device *dev = ipt_cap_register(t, US(2), 24);
	KTEST_ASSERT(t, dev);
	KTEST_ASSERT(t, inet_add_protocol(&opt_proto, OPT_PROTO) == 0);
	bool icmp_up = ipt_icmp_up(t);

	static const struct {
		const char *what;
		u8 bytes[12];
		int len;
		u8 pointer;
	} rows[] = {
		{ "record route slot does not fit", { 7, 7, 5, Z4, 1 }, 8, 22 },
		{ "timestamp overflow 15", { 68, 8, 9, 0xf0, A1 }, 8, 23 },
		{ "second record route", { 7, 3, 4, 7, 3, 4, 0, 0 }, 8, 23 },
		{ "length past the area", { 1, 1, 7, 9, 4, 0, 0, 0 }, 8, 22 },
		{ "router alert length 3", { 148, 3, 0, 0 }, 4, 21 },
		{ "CIPSO domain 0", { 134, 8, 0, 0, 0, 0, 1, 2 }, 8, 22 },
	};

	for (unsigned int i = 0; i < ARRAY_SIZE(rows); i++) {
		const auto &r = rows[i];
		struct ipt_stats before;
		// A peer of its own per row keeps ICMP's per-peer rate limit out of the way.
		__be32 peer = IP4(10, 78, 2, (u8)(10 + i));

		memset(&seen, 0, sizeof(seen));
		netkit_flush(dev);
		ipt_stats_take(net, &before);
		struct sk_buff *skb = ipt_build(dev, { .saddr = peer, .daddr = US(2), .protocol = OPT_PROTO,
						       .opts = r.bytes, .optlen = r.len, .payload = 4 });
		KTEST_ASSERT(t, skb);
		KTEST_EXPECT_MSG(t, ipt_rcv(skb) == NET_RX_DROP, "%s: not dropped", r.what);
		KTEST_EXPECT_MSG(t, seen.calls == 0, "%s: delivered", r.what);
		KTEST_EXPECT_MSG(t, ipt_delta(net, &before, IPSTATS_MIB_INHDRERRORS) == 1,
				 "%s: InHdrErrors", r.what);
		if (!icmp_up)
			continue;
		struct sk_buff *out = netkit_take(dev);
		KTEST_EXPECT_MSG(t, out != nullptr, "%s: no ICMP", r.what);
		if (!out)
			continue;
		const struct icmphdr *ic = ipt_cap_icmp(out);
		KTEST_EXPECT_MSG(t, ic && ic->type == ICMP_PARAMETERPROB && ic->code == 0,
				 "%s: not a parameter problem", r.what);
		if (ic)
			KTEST_EXPECT_MSG(t, ((const u8 *)ic)[4] == r.pointer, "%s: pointer %u", r.what,
					 ((const u8 *)ic)[4]);
		KTEST_EXPECT_MSG(t, ipt_cap_iph(out)->daddr == peer, "%s: sent to %pI4", r.what,
				 &ipt_cap_iph(out)->daddr);
		kfree_skb(out);
		KTEST_EXPECT_MSG(t, netkit_count(dev) == 0, "%s: more than one message", r.what);
	}
	inet_del_protocol(&opt_proto, OPT_PROTO);
	netkit_dev_unregister(dev);
}

// A source route is refused unless both "all" and the device accept source routes.
static void source_route_policy(struct ktest *t)
{
	struct net *net = &init_net;
	struct net_device *dev = ipt_cap_register(t, US(3), 24);
	KTEST_ASSERT(t, dev);
	KTEST_ASSERT(t, inet_add_protocol(&opt_proto, OPT_PROTO) == 0);
	rtnl_lock();
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	rtnl_unlock();
	int all_saved = IPV4_DEVCONF_ALL(net, ACCEPT_SOURCE_ROUTE);

	// The route is already complete (pointer past the end): accepted means delivered here.
	static const u8 lsrr[] = { 131, 7, 8, A1, 1 };
	static const struct {
		int all, dev, delivered;
	} rows[] = { { 0, 1, 0 }, { 1, 0, 0 }, { 1, 1, 1 } };

	for (const auto &r : rows) {
		IPV4_DEVCONF_ALL(net, ACCEPT_SOURCE_ROUTE) = r.all;
		IN_DEV_CONF_SET(in_dev, ACCEPT_SOURCE_ROUTE, r.dev);
		memset(&seen, 0, sizeof(seen));
		struct sk_buff *skb = ipt_build(dev, { .saddr = PEER(3), .daddr = US(3), .protocol = OPT_PROTO,
						       .opts = lsrr, .optlen = sizeof(lsrr), .payload = 4 });
		KTEST_ASSERT(t, skb);
		ipt_rcv(skb);
		KTEST_EXPECT_MSG(t, seen.calls == r.delivered, "all %d dev %d: delivered %d", r.all,
				 r.dev, seen.calls);
	}
	IPV4_DEVCONF_ALL(net, ACCEPT_SOURCE_ROUTE) = all_saved;
	inet_del_protocol(&opt_proto, OPT_PROTO);
	netkit_dev_unregister(dev);
}

// The options of a reply: record route and timestamp copied with room for our entry, the
// recorded hops of a source route reversed with the last hop first, the sender's own address
// left out as the first hop.
static void echo_reverses_source_route(struct ktest *t)
{
	struct net *net = &init_net;
	struct net_device *dev = ipt_cap_register(t, US(4), 24);
	KTEST_ASSERT(t, dev);
	KTEST_ASSERT(t, inet_add_protocol(&opt_proto, OPT_PROTO) == 0);
	int all_saved = IPV4_DEVCONF_ALL(net, ACCEPT_SOURCE_ROUTE);
	IPV4_DEVCONF_ALL(net, ACCEPT_SOURCE_ROUTE) = 1;
	rtnl_lock();
	IN_DEV_CONF_SET(__in_dev_get_rtnl(dev), ACCEPT_SOURCE_ROUTE, 1);
	rtnl_unlock();

	// Hops recorded so far: A1, A2, A3 (pointer past the end: we were the last).
	static const u8 lsrr[] = { 131, 15, 16, A1, A2, A3, 1 };
	memset(&seen, 0, sizeof(seen));
	struct sk_buff *skb = ipt_build(dev, { .saddr = PEER(4), .daddr = US(4), .protocol = OPT_PROTO,
					       .opts = lsrr, .optlen = sizeof(lsrr), .payload = 4 });
	KTEST_ASSERT(t, skb);
	ipt_rcv(skb);
	KTEST_ASSERT(t, seen.calls == 1);
	KTEST_EXPECT_EQ(t, seen.echo_ret, 0);
	const struct ip_options *d = (const struct ip_options *)seen.echo_buf;
	KTEST_EXPECT(t, d->faddr == IP4(10, 3, 3, 3));
	KTEST_EXPECT_EQ(t, d->srr, 20);
	KTEST_EXPECT_EQ(t, d->optlen, 16);
	static const u8 want[] = { 131, 15, 4, A2, A1 };
	KTEST_EXPECT_MEMEQ(t, d->__data, want, sizeof(want));

	// The sender named itself as the first hop: that hop is dropped from the reply.
	static const u8 self_first[] = { 131, 11, 12, 10, 78, 4, 2, A1, 1 };
	memset(&seen, 0, sizeof(seen));
	skb = ipt_build(dev, { .saddr = PEER(4), .daddr = US(4), .protocol = OPT_PROTO,
			       .opts = self_first, .optlen = sizeof(self_first), .payload = 4 });
	KTEST_ASSERT(t, skb);
	ipt_rcv(skb);
	KTEST_ASSERT(t, seen.calls == 1);
	d = (const struct ip_options *)seen.echo_buf;
	KTEST_EXPECT(t, d->faddr == IP4(10, 1, 1, 1));
	KTEST_EXPECT_EQ(t, d->__data[1], 7); // only the slot for the final destination
	KTEST_EXPECT_EQ(t, d->optlen, 8);

	IPV4_DEVCONF_ALL(net, ACCEPT_SOURCE_ROUTE) = all_saved;
	inet_del_protocol(&opt_proto, OPT_PROTO);
	netkit_dev_unregister(dev);
}

// Fragments after the first keep only options with the copy bit; a bad length stops the walk
// and keeps the record.
static void fragment_keeps_copied_options(struct ktest *t)
{
	static const u8 opts[] = {
		7, 7, 4, Z4, // record route: not copied
		131, 7, 4, A1, // loose source route: copied
		68, 8, 5, 0, Z4, // timestamp: not copied
		1, 1, // pad
	};
	static const u8 want[] = { 1, 1, 1, 1, 1, 1, 1, 131, 7, 4, A1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1 };
	static_assert(sizeof(want) == sizeof(opts));

	struct sk_buff *skb = ipt_build(nullptr, { .saddr = PEER(5), .daddr = US(5), .protocol = 17,
						   .opts = opts, .optlen = sizeof(opts), .payload = 8 });
	KTEST_ASSERT(t, skb);
	struct ip_options *o = &IPCB(skb)->opt;
	memset(IPCB(skb), 0, sizeof(struct inet_skb_parm));
	o->optlen = sizeof(opts);
	KTEST_ASSERT(t, ip_options_compile(&init_net, o, skb) == 0);
	KTEST_EXPECT(t, o->rr && o->ts && o->srr);

	ip_options_fragment(skb);
	KTEST_EXPECT_MEMEQ(t, skb_network_header(skb) + 20, want, sizeof(want));
	KTEST_EXPECT(t, !o->rr && !o->ts && !o->rr_needaddr && !o->ts_needtime && o->srr);
	kfree_skb(skb);

	// A length that runs past the area: nothing after it changes, the record stays.
	static const u8 bad[] = { 68, 8, 5, 0, Z4, 7, 9, 4, 0 };
	skb = ipt_build(nullptr, { .saddr = PEER(5), .daddr = US(5), .protocol = 17, .opts = bad,
				   .optlen = sizeof(bad), .payload = 8 });
	KTEST_ASSERT(t, skb);
	memset(IPCB(skb), 0, sizeof(struct inet_skb_parm));
	o = &IPCB(skb)->opt;
	o->optlen = 12;
	o->ts = 20;
	ip_options_fragment(skb);
	static const u8 bad_after[] = { 1, 1, 1, 1, 1, 1, 1, 1, 7, 9, 4, 0 };
	KTEST_EXPECT_MEMEQ(t, skb_network_header(skb) + 20, bad_after, sizeof(bad_after));
	KTEST_EXPECT_EQ(t, o->ts, 20);
	kfree_skb(skb);
}

// Building an outgoing header: the source route's last slot gets the destination, the record
// route slot our source address; a fragment gets No Operation bytes instead.
static void build_fills_slots(struct ktest *t)
{
	struct net *net = &init_net;
	struct net_device *dev = ipt_cap_register(t, US(6), 24);
	KTEST_ASSERT(t, dev);

	static const u8 user[] = { 131, 11, 4, A1, A2, 7, 7, 4, Z4, 1, 1, 0 };
	struct ip_options_rcu *opt = nullptr;
	u8 data[sizeof(user)];
	memcpy(data, user, sizeof(user));
	KTEST_ASSERT(t, ip_options_get(net, &opt, data, sizeof(user)) == 0 && opt);

	struct rtable *rt = ip_route_output(net, PEER(6), 0, 0, 0);
	KTEST_ASSERT(t, !IS_ERR(rt));

	for (int is_frag = 0; is_frag < 2; is_frag++) {
		struct sk_buff *skb = ipt_build(dev, { .saddr = US(6), .daddr = PEER(6), .protocol = 17,
						       .optlen = (int)opt->opt.optlen, .payload = 8 });
		KTEST_ASSERT(t, skb);
		u8 *o = skb_network_header(skb) + 20;
		__be32 dst = IP4(10, 9, 9, 9), src = US(6);

		ip_options_build(skb, &opt->opt, dst, rt, is_frag);
		KTEST_EXPECT_MEMEQ(t, o + 7, &dst, 4); // last source-route slot
		if (!is_frag) {
			KTEST_EXPECT_MEMEQ(t, o + 14, &src, 4);
			KTEST_EXPECT_EQ(t, o[13], 8);
			KTEST_EXPECT_EQ(t, IPCB(skb)->opt.rr, 31);
		} else {
			static const u8 nops[7] = { 1, 1, 1, 1, 1, 1, 1 };
			KTEST_EXPECT_MEMEQ(t, o + 11, nops, 7);
			KTEST_EXPECT_EQ(t, IPCB(skb)->opt.rr, 0);
			KTEST_EXPECT(t, !IPCB(skb)->opt.rr_needaddr);
		}
		kfree_skb(skb);
	}
	ip_rt_put(rt);
	kfree(opt);
	netkit_dev_unregister(dev);
}

// A TCP segment from the peer to port dport, with the IP options ipopts and the TCP options
// tcpopt (a multiple of four bytes), handed to the receive path: false if none could be built.
static bool ipt_tcp_rcv(struct net_device *dev, const u8 *ipopts, int ipoptlen, u16 sport,
			u16 dport, u8 flags, u32 ack, const u8 *tcpopt = nullptr, int tcpoptlen = 0)
{
	const int tlen = 20 + tcpoptlen;
	struct sk_buff *skb = ipt_build(dev, { .saddr = PEER(7), .daddr = US(7),
					       .protocol = IPPROTO_TCP, .opts = ipopts,
					       .optlen = ipoptlen, .payload = tlen });
	if (!skb)
		return false;
	struct tcphdr *th = (struct tcphdr *)(skb->data + 20 + ipoptlen);
	memset(th, 0, tlen);
	th->source = htons(sport);
	th->dest = htons(dport);
	th->seq = htonl(1000);
	th->ack_seq = htonl(ack);
	th->doff = tlen / 4;
	((u8 *)th)[13] = flags;
	th->window = htons(8192);
	if (tcpoptlen)
		memcpy(th + 1, tcpopt, tcpoptlen);
	th->check = csum_tcpudp_magic(PEER(7), US(7), tlen, IPPROTO_TCP, csum_partial(th, tlen, 0));
	ipt_rcv(skb);
	return true;
}

// The reply's IP options are want, padded to words, and its header's checksum holds.
static void ipt_expect_options(struct ktest *t, const char *what, const struct iphdr *iph,
			       const u8 *want, int want_len)
{
	const int olen = iph->ihl * 4 - 20;

	KTEST_EXPECT_MSG(t, olen == ((want_len + 3) & ~3), "%s: %d option bytes", what, olen);
	if (olen >= want_len)
		KTEST_EXPECT_MSG(t, !memcmp(iph + 1, want, want_len), "%s: options %*ph", what, olen,
				 iph + 1);
	KTEST_EXPECT_EQ(t, ip_fast_csum(iph, iph->ihl), 0);
}

// A TCP segment's received options reach the reset that answers it: TCP's control block keeps
// the IP layer's parameters through the segment's checks and lookups. The record route, filled
// with this host's address on the way in, goes back with a slot filled on the way out; a
// segment with no options gets a reset with none.
static void tcp_reset_echoes_options(struct ktest *t)
{
	struct net_device *dev = ipt_cap_register(t, US(7), 24);
	KTEST_ASSERT(t, dev);

	static const struct {
		const char *what;
		u8 opts[12];
		int optlen;
		u8 flags;
		u8 want[12];
		int want_len;
	} rows[] = {
		{ "record route, SYN", { 7, 11, 4, Z4, Z4, 1 }, 12, TCPHDR_SYN,
		  { 7, 11, 12, 10, 78, 7, 1, 10, 78, 7, 1 }, 11 },
		{ "record route, ACK", { 1, 7, 11, 4, Z4, Z4 }, 12, TCPHDR_ACK,
		  { 7, 11, 12, 10, 78, 7, 1, 10, 78, 7, 1 }, 11 },
		{ "no options", {}, 0, TCPHDR_SYN, {}, 0 },
	};

	for (const auto &r : rows) {
		netkit_flush(dev);
		// Port 9: nothing listens.
		KTEST_ASSERT(t, ipt_tcp_rcv(dev, r.opts, r.optlen, 40007, 9, r.flags,
					    r.flags & TCPHDR_ACK ? 0x5000 : 0));

		struct sk_buff *out = netkit_take(dev);
		KTEST_EXPECT_MSG(t, out != nullptr, "%s: no reset", r.what);
		if (!out)
			continue;
		const struct iphdr *iph = ipt_cap_iph(out);
		const struct tcphdr *rth = (const struct tcphdr *)((const u8 *)iph + iph->ihl * 4);

		KTEST_EXPECT_MSG(t,
				 iph->protocol == IPPROTO_TCP && rth->rst && iph->daddr == PEER(7),
				 "%s: not a reset to the peer", r.what);
		ipt_expect_options(t, r.what, iph, r.want, r.want_len);
		kfree_skb(out);
		KTEST_EXPECT_MSG(t, netkit_count(dev) == 0, "%s: more than one packet", r.what);
	}
	netkit_dev_unregister(dev);
}

// A TCP listener of the kit's on US(7):port, with the user's segment size when one is given.
static struct socket *ipt_tcp_listener(struct ktest *t, u16 port, int user_mss, int backlog)
{
	struct socket *ls = netkit_socket(t, AF_INET, SOCK_STREAM, IPPROTO_TCP);

	if (!ls)
		return nullptr;
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = US(7);
	sin.sin_port = htons(port);
	if (user_mss)
		KTEST_EXPECT_EQ(t, kernel_setsockopt(ls, IPPROTO_TCP, TCP_MAXSEG, (char *)&user_mss,
						     sizeof(int)),
				0);
	KTEST_EXPECT_EQ(t, kernel_bind(ls, (struct sockaddr *)&sin, sizeof(sin)), 0);
	KTEST_EXPECT_EQ(t, kernel_listen(ls, backlog), 0);
	return ls;
}

// A listener's SYN-ACK carries the SYN's options back as the reset does: the request keeps
// them from the SYN, and the reply's record route gets a slot filled on the way out. A SYN
// without options keeps its request free of any, and its SYN-ACK has none.
static void tcp_synack_echoes_options(struct ktest *t)
{
	struct net_device *dev = ipt_cap_register(t, US(7), 24);
	KTEST_ASSERT(t, dev);
	struct socket *ls = ipt_tcp_listener(t, 9, 0, 4);
	KTEST_ASSERT(t, ls);

	static const struct {
		const char *what;
		u8 opts[12];
		int optlen;
		u8 want[12];
		int want_len;
	} rows[] = {
		{ "record route", { 7, 11, 4, Z4, Z4, 1 }, 12,
		  { 7, 11, 12, 10, 78, 7, 1, 10, 78, 7, 1 }, 11 },
		{ "no options", {}, 0, {}, 0 },
	};
	u16 sport = 40100;

	for (const auto &r : rows) {
		netkit_flush(dev);
		KTEST_ASSERT(t, ipt_tcp_rcv(dev, r.opts, r.optlen, sport++, 9, TCPHDR_SYN, 0));

		struct sk_buff *out = netkit_take(dev);
		KTEST_EXPECT_MSG(t, out != nullptr, "%s: no SYN-ACK", r.what);
		if (!out)
			continue;
		const struct iphdr *iph = ipt_cap_iph(out);
		const struct tcphdr *rth = (const struct tcphdr *)((const u8 *)iph + iph->ihl * 4);

		KTEST_EXPECT_MSG(t,
				 iph->protocol == IPPROTO_TCP && rth->syn && rth->ack &&
					 ntohl(rth->ack_seq) == 1001 && iph->daddr == PEER(7),
				 "%s: not a SYN-ACK to the peer", r.what);
		ipt_expect_options(t, r.what, iph, r.want, r.want_len);
		kfree_skb(out);
		KTEST_EXPECT_MSG(t, netkit_count(dev) == 0, "%s: more than one packet", r.what);
	}
	sock_release(ls);
	netkit_dev_unregister(dev);
}

// The SYN-ACK's MSS option is the route's advertised size (the device's MTU less the two
// headers) within the listener's TCP_MAXSEG: the size the request's window was chosen for.
static void tcp_synack_mss(struct ktest *t)
{
	struct net_device *dev = ipt_cap_register(t, US(7), 24);
	KTEST_ASSERT(t, dev);
	const int advmss = (int)dev->mtu - 40;
	static const struct {
		int user_mss; // 0: none set
		int want; // 0: the route's
	} rows[] = { { 0, 0 }, { 536, 536 }, { 9000, 0 } };
	u16 port = 20, sport = 40200;

	for (const auto &r : rows) {
		struct socket *ls = ipt_tcp_listener(t, port, r.user_mss, 4);
		KTEST_ASSERT(t, ls);

		// An MSS option of the peer's own: larger than any here.
		static const u8 mss_opt[4] = { TCPOPT_MSS, TCPOLEN_MSS, 0x40, 0x00 };
		netkit_flush(dev);
		KTEST_ASSERT(t, ipt_tcp_rcv(dev, nullptr, 0, sport++, port, TCPHDR_SYN, 0, mss_opt,
					    sizeof(mss_opt)));

		struct sk_buff *out = netkit_take(dev);
		const int want = r.want ? r.want : advmss;
		KTEST_EXPECT_MSG(t, out != nullptr, "TCP_MAXSEG %d: no SYN-ACK", r.user_mss);
		if (out) {
			const struct iphdr *iph = ipt_cap_iph(out);
			const u8 *opt = (const u8 *)iph + iph->ihl * 4 + sizeof(struct tcphdr);
			const struct tcphdr *rth = (const struct tcphdr *)((const u8 *)iph +
									   iph->ihl * 4);

			KTEST_EXPECT_MSG(t, rth->syn && rth->ack && rth->doff * 4 >= 24,
					 "TCP_MAXSEG %d: not a SYN-ACK with options", r.user_mss);
			KTEST_EXPECT_MSG(t, opt[0] == TCPOPT_MSS && opt[1] == TCPOLEN_MSS &&
						    (opt[2] << 8 | opt[3]) == want,
					 "TCP_MAXSEG %d: MSS option %*ph, want %d", r.user_mss, 4,
					 opt, want);
			kfree_skb(out);
		}
		sock_release(ls);
		port++;
	}
	netkit_dev_unregister(dev);
}

// The SYN-ACK's options for each set a SYN may offer, byte for byte: the segment size first, the
// SACK-permitted option in the timestamps' word where both go out, the window scale last. The
// send time (at the tick of the send) and the scale (the listener's, the same in every row) are
// checked apart; the echo is the SYN's own send time.
static void tcp_synack_option_layouts(struct ktest *t)
{
	struct net_device *dev = ipt_cap_register(t, US(7), 24);
	KTEST_ASSERT(t, dev);
	const int advmss = (int)dev->mtu - 40;
	struct socket *ls = ipt_tcp_listener(t, 21, 0, 8);
	KTEST_ASSERT(t, ls);

	// In want: 0xee bytes are the send time, 0xdd the scale, both checked apart; the first
	// two bytes after the kind and length are the segment size, checked against the route's.
#define MSS_1460 2, 4, 5, 0xb4
#define TS_PAIR(v) 8, 10, v, v, v, v, 0, 0, 0, 0
#define TS_WANT(v) 8, 10, 0xee, 0xee, 0xee, 0xee, v, v, v, v
	static const struct {
		const char *what;
		u8 syn[20];
		int synlen;
		u8 want[20];
		int want_len;
	} rows[] = {
		{ "all four", { MSS_1460, 4, 2, TS_PAIR(0x11), 1, 3, 3, 7 }, 20,
		  { 2, 4, 0, 0, 4, 2, TS_WANT(0x11), 1, 3, 3, 0xdd }, 20 },
		{ "no MSS, the other three", { 4, 2, TS_PAIR(0x22), 1, 3, 3, 7 }, 16,
		  { 2, 4, 0, 0, 4, 2, TS_WANT(0x22), 1, 3, 3, 0xdd }, 20 },
		{ "no window scale", { MSS_1460, 4, 2, TS_PAIR(0x33) }, 16,
		  { 2, 4, 0, 0, 4, 2, TS_WANT(0x33) }, 16 },
		{ "timestamps alone", { MSS_1460, 1, 1, TS_PAIR(0x44) }, 16,
		  { 2, 4, 0, 0, 1, 1, TS_WANT(0x44) }, 16 },
		{ "SACK and window scale", { MSS_1460, 1, 1, 4, 2, 1, 3, 3, 7 }, 12,
		  { 2, 4, 0, 0, 1, 1, 4, 2, 1, 3, 3, 0xdd }, 12 },
		{ "window scale alone", { MSS_1460, 1, 3, 3, 7 }, 8, { 2, 4, 0, 0, 1, 3, 3, 0xdd }, 8 },
		{ "MSS alone", { MSS_1460 }, 4, { 2, 4, 0, 0 }, 4 },
	};
#undef MSS_1460
#undef TS_PAIR
#undef TS_WANT
	int wscale = -1;
	u16 sport = 40300;

	for (const auto &r : rows) {
		netkit_flush(dev);
		const u32 before_tick = tcp_time_stamp;
		KTEST_ASSERT(t, ipt_tcp_rcv(dev, nullptr, 0, sport++, 21, TCPHDR_SYN, 0, r.syn,
					    r.synlen));
		const u32 after_tick = tcp_time_stamp;

		struct sk_buff *out = netkit_take(dev);
		KTEST_EXPECT_MSG(t, out != nullptr, "%s: no SYN-ACK", r.what);
		if (!out)
			continue;
		const struct iphdr *iph = ipt_cap_iph(out);
		const struct tcphdr *rth = (const struct tcphdr *)((const u8 *)iph + iph->ihl * 4);
		const u8 *opt = (const u8 *)(rth + 1);

		KTEST_EXPECT_MSG(t, rth->syn && rth->ack && (int)rth->doff * 4 == 20 + r.want_len,
				 "%s: header of %d bytes", r.what, rth->doff * 4);
		if ((int)rth->doff * 4 != 20 + r.want_len) {
			kfree_skb(out);
			continue;
		}
		bool same = (opt[2] << 8 | opt[3]) == advmss;
		for (int i = 0; i < r.want_len; i++) {
			if (i == 2 || i == 3)
				continue;
			if (r.want[i] == 0xee)
				continue;
			if (r.want[i] == 0xdd) {
				if (wscale < 0)
					wscale = opt[i];
				same = same && opt[i] == wscale && wscale <= 14;
				continue;
			}
			same = same && opt[i] == r.want[i];
		}
		for (int i = 0; i + 4 <= r.want_len; i++) {
			if (r.want[i] != 0xee)
				continue;
			const u32 tsval = (u32)opt[i] << 24 | opt[i + 1] << 16 | opt[i + 2] << 8 | opt[i + 3];
			same = same && !before(tsval, before_tick) && !after(tsval, after_tick);
			break;
		}
		KTEST_EXPECT_MSG(t, same, "%s: options %*ph (MSS %d, scale %d)", r.what, r.want_len, opt,
				 advmss, wscale);
		kfree_skb(out);
	}
	KTEST_EXPECT(t, wscale >= 0);
	sock_release(ls);
	netkit_dev_unregister(dev);
}

KTEST_SUITE(ip_options, KTEST_CASE(user_options_table), KTEST_CASE(user_source_route_and_undo),
	    KTEST_CASE(received_options_filled), KTEST_CASE(received_options_faults),
	    KTEST_CASE(source_route_policy), KTEST_CASE(echo_reverses_source_route),
	    KTEST_CASE(tcp_reset_echoes_options), KTEST_CASE(tcp_synack_echoes_options),
	    KTEST_CASE(tcp_synack_mss), KTEST_CASE(tcp_synack_option_layouts),
	    KTEST_CASE(fragment_keeps_copied_options), KTEST_CASE(build_fills_slots));
