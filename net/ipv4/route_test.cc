// IPv4 route entries: input resolution of martian, broadcast, multicast and unrouted packets
// with the handlers they get; ip_error's counters and rate limit; output resolution of local
// and device-bound flows and its errors; the generation checks; the route files and the flush
// knob; route queries over routing netlink.
#include <net/route.h>
#include <net/ip.h>
#include <net/icmp.h>
#include <net/ip_fib.h>
#include <net/netlink.h>
#include <net/net_namespace.h>
#include <net/inet_common.h>
#include <net/inet_sock.h>
#include <net/sock.h>
#include <norvo/inetdevice.h>
#include <norvo/if_ether.h>
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/net.h>
#include <norvo/err.h>
#include <norvo/string.h>
#include <norvo/kstrtox.h>
#include <norvo/delay.h>
#include <norvo/syscalls.h>
#include "../core/dev_fixture.h"
#include "../core/rtnl_fixture.h"
#include "route_internal.h"
#include "icmp_fixture.h"
#include "lo_fixture.h"
#include "../core/net_testkit.h"

#define PROC_DIR "/kt-route-proc"

DECLARE_PER_CPU(struct rt_cache_stat, rt_cache_stat);

static bool proc_mounted(struct ktest *t)
{
	return netkit_proc_mounted(t, PROC_DIR);
}

static __be32 ip4(u8 a, u8 b, u8 c, u8 d)
{
	return htonl((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d);
}

// The statistics summed over all CPUs (tests compare before and after).
static struct rt_cache_stat stat_sum(void)
{
	struct rt_cache_stat s = {};
	int cpu;

	for_each_possible_cpu(cpu) {
		const struct rt_cache_stat *c = &per_cpu(rt_cache_stat, cpu);

		s.in_slow_tot += c->in_slow_tot;
		s.in_slow_mc += c->in_slow_mc;
		s.in_no_route += c->in_no_route;
		s.in_brd += c->in_brd;
		s.in_martian_dst += c->in_martian_dst;
		s.in_martian_src += c->in_martian_src;
		s.out_slow_tot += c->out_slow_tot;
		s.out_slow_mc += c->out_slow_mc;
	}
	return s;
}

// A received IPv4 packet on dev: header at the network position, the given addresses.
static struct sk_buff *rx_skb(struct net_device *dev, __be32 saddr, __be32 daddr,
			      __be16 proto = htons(ETH_P_IP), u8 ipproto = 17)
{
	struct sk_buff *skb = netkit_packet_alloc(sizeof(struct iphdr), 256 - 64 - sizeof(struct iphdr));

	if (!skb)
		return nullptr;
	struct iphdr *iph = ip_hdr(skb);

	iph->version = 4;
	iph->ihl = 5;
	iph->ttl = 64;
	iph->protocol = ipproto;
	iph->saddr = saddr;
	iph->daddr = daddr;
	skb->dev = dev;
	skb->protocol = proto;
	return skb;
}

// Runs the input resolver the way the receive path does (inside one RCU section), and keeps a
// reference to the attached entry so the case can look at it afterwards.
static int route_in(struct sk_buff *skb, struct net_device *dev, u8 tos = 0)
{
	const struct iphdr *iph = ip_hdr(skb);
	int err;

	rcu_read_lock();
	err = ip_route_input_noref(skb, iph->daddr, iph->saddr, tos, dev);
	if (!err)
		skb_dst_force(skb);
	rcu_read_unlock();
	return err;
}

// ---- input ----

// Packets that no route may carry: the error, no entry attached, and the martian counter that
// names the guilty address.
static void input_martians(struct ktest *t)
{
	struct net_device *dev = tdev_register(t, "rtm%d");
	KTEST_ASSERT(t, dev);
	rtnl_lock();
	dev_open(dev);
	rtnl_unlock();

	static const struct {
		__be32 saddr, daddr;
		int src, dst; // martian counter deltas
	} rows[] = {
		{ ip4(224, 1, 2, 3), ip4(10, 0, 0, 1), 1, 0 }, // multicast source
		{ ip4(255, 255, 255, 255), ip4(10, 0, 0, 1), 1, 0 }, // limited broadcast source
		{ ip4(0, 1, 2, 3), ip4(10, 0, 0, 1), 1, 0 }, // zero-net source
		{ ip4(10, 0, 0, 2), ip4(0, 0, 0, 7), 0, 1 }, // zero-net destination
		{ ip4(10, 0, 0, 2), ip4(127, 0, 0, 1), 0, 1 }, // loopback destination
		{ ip4(127, 0, 0, 1), ip4(10, 0, 0, 1), 1, 0 }, // loopback source
	};
	for (const auto &r : rows) {
		struct rt_cache_stat before = stat_sum();
		struct sk_buff *skb = rx_skb(dev, r.saddr, r.daddr);

		KTEST_ASSERT(t, skb);
		KTEST_EXPECT_EQ(t, route_in(skb, dev), -EINVAL);
		KTEST_EXPECT(t, skb_dst(skb) == nullptr);
		struct rt_cache_stat after = stat_sum();
		KTEST_EXPECT_EQ(t, after.in_martian_src - before.in_martian_src, (unsigned)r.src);
		KTEST_EXPECT_EQ(t, after.in_martian_dst - before.in_martian_dst, (unsigned)r.dst);
		kfree_skb(skb);
	}

	// A device without IPv4 state: refused, and counted nowhere.
	struct net_device *bare = tdev_alloc("rtb%d");
	KTEST_ASSERT(t, bare);
	dev_net_set(bare, &init_net);
	struct rt_cache_stat before = stat_sum();
	struct sk_buff *skb = rx_skb(bare, ip4(10, 0, 0, 2), ip4(10, 0, 0, 1));
	KTEST_EXPECT_EQ(t, route_in(skb, bare), -EINVAL);
	struct rt_cache_stat after = stat_sum();
	KTEST_EXPECT_EQ(t, after.in_martian_src, before.in_martian_src);
	KTEST_EXPECT_EQ(t, after.in_martian_dst, before.in_martian_dst);
	kfree_skb(skb);
	free_netdev(bare);

	// route_localnet lets a loopback source in (it then reaches the FIB lookup instead).
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	IN_DEV_CONF_SET(in_dev, ROUTE_LOCALNET, 1);
	before = stat_sum();
	skb = rx_skb(dev, ip4(127, 0, 0, 1), ip4(10, 9, 9, 9));
	route_in(skb, dev);
	after = stat_sum();
	KTEST_EXPECT_EQ(t, after.in_martian_src, before.in_martian_src);
	kfree_skb(skb);
	IN_DEV_CONF_SET(in_dev, ROUTE_LOCALNET, 0);
	tdev_unregister(dev);
}

// Limited broadcast (and both addresses zero) goes up the local stack through the loopback
// device as a broadcast-local entry, without source validation.
static void input_limited_broadcast(struct ktest *t)
{
	struct net_device *dev = tdev_register(t, "rtc%d");
	KTEST_ASSERT(t, dev);

	static const struct {
		__be32 saddr, daddr;
	} rows[] = {
		{ 0, ip4(255, 255, 255, 255) },
		{ 0, 0 },
	};
	for (const auto &r : rows) {
		struct rt_cache_stat before = stat_sum();
		struct sk_buff *skb = rx_skb(dev, r.saddr, r.daddr);

		KTEST_ASSERT(t, skb);
		KTEST_EXPECT_EQ(t, route_in(skb, dev), 0);
		struct rtable *rt = skb_rtable(skb);
		KTEST_ASSERT(t, rt);
		KTEST_EXPECT(t, rt->dst.input == ip_local_deliver);
		KTEST_EXPECT(t, rt->dst.output == ip_rt_bug);
		KTEST_EXPECT(t, rt->dst.dev == init_net.loopback_dev);
		KTEST_EXPECT_EQ(t, rt->rt_type, (u16)RTN_BROADCAST);
		KTEST_EXPECT_EQ(t, rt->rt_flags, (u32)(RTCF_BROADCAST | RTCF_LOCAL));
		KTEST_EXPECT_EQ(t, rt->rt_is_input, 1);
		KTEST_EXPECT(t, (rt->dst.flags & DST_NOCACHE) != 0);
		struct rt_cache_stat after = stat_sum();
		KTEST_EXPECT_EQ(t, after.in_brd - before.in_brd, 1u);
		KTEST_EXPECT_EQ(t, after.in_slow_tot - before.in_slow_tot, 1u);
		kfree_skb(skb);
	}

	// Not an IPv4 frame (ARP asking): refused without a log or a counter.
	struct sk_buff *skb = rx_skb(dev, 0, ip4(255, 255, 255, 255), htons(ETH_P_ARP));
	KTEST_EXPECT_EQ(t, route_in(skb, dev), -EINVAL);
	kfree_skb(skb);
	tdev_unregister(dev);
}

// A group this host has not joined, without multicast forwarding, is refused.
static void input_multicast_not_member(struct ktest *t)
{
	struct net_device *dev = tdev_register(t, "rtd%d");
	KTEST_ASSERT(t, dev);
	static const __be32 groups[] = { ip4(224, 0, 0, 5), ip4(239, 1, 1, 1) };

	for (__be32 g : groups) {
		struct sk_buff *skb = rx_skb(dev, ip4(10, 0, 0, 2), g);

		KTEST_EXPECT_EQ(t, route_in(skb, dev), -EINVAL);
		KTEST_EXPECT(t, skb_dst(skb) == nullptr);
		kfree_skb(skb);
	}
	tdev_unregister(dev);
}

// ---- output ----

static void output_local_flows(struct ktest *t)
{
	struct net *net = &init_net;

	// Neither address: 127.0.0.1 to itself over loopback.
	struct flowi4 fl4;
	memset(&fl4, 0, sizeof(fl4));
	struct rt_cache_stat before = stat_sum();
	struct rtable *rt = ip_route_output_key(net, &fl4);
	KTEST_ASSERT(t, !IS_ERR(rt));
	KTEST_EXPECT_EQ(t, fl4.saddr, ip4(127, 0, 0, 1));
	KTEST_EXPECT_EQ(t, fl4.daddr, ip4(127, 0, 0, 1));
	KTEST_EXPECT_EQ(t, fl4.flowi4_oif, 1);
	KTEST_EXPECT_EQ(t, fl4.flowi4_iif, 1);
	KTEST_EXPECT(t, rt->dst.dev == net->loopback_dev);
	KTEST_EXPECT_EQ(t, rt->rt_type, (u16)RTN_LOCAL);
	KTEST_EXPECT(t, (rt->rt_flags & RTCF_LOCAL) != 0);
	KTEST_EXPECT(t, rt->dst.input == ip_local_deliver);
	KTEST_EXPECT(t, rt->dst.output == ip_output);
	KTEST_EXPECT_EQ(t, rt->rt_is_input, 0);
	KTEST_EXPECT_EQ(t, stat_sum().out_slow_tot - before.out_slow_tot, 1u);
	ip_rt_put(rt);

	// The on-link request bit narrows the scope; the TOS keeps only its routing bits.
	memset(&fl4, 0, sizeof(fl4));
	fl4.flowi4_tos = 0xff;
	rt = ip_route_output_key(net, &fl4);
	KTEST_ASSERT(t, !IS_ERR(rt));
	KTEST_EXPECT_EQ(t, fl4.flowi4_scope, (u8)RT_SCOPE_LINK);
	KTEST_EXPECT_EQ(t, fl4.flowi4_tos, (u8)0x1c);
	ip_rt_put(rt);
}

static void output_errors(struct ktest *t)
{
	struct net_device *down = tdev_register(t, "rte%d"); // registered, never opened
	KTEST_ASSERT(t, down);

	static const struct {
		const char *what;
		__be32 saddr, daddr;
		int oif; // -1: the down device
		int err;
	} rows[] = {
		{ "multicast source", ip4(224, 0, 0, 1), ip4(10, 0, 0, 1), 0, -EINVAL },
		{ "broadcast source", ip4(255, 255, 255, 255), ip4(10, 0, 0, 1), 0, -EINVAL },
		{ "zero-net source", ip4(0, 0, 0, 9), ip4(10, 0, 0, 1), 0, -EINVAL },
		{ "unknown interface", 0, ip4(10, 0, 0, 1), 99999, -ENODEV },
		{ "interface down", 0, ip4(10, 0, 0, 1), -1, -ENETUNREACH },
	};
	for (const auto &r : rows) {
		struct flowi4 fl4;

		memset(&fl4, 0, sizeof(fl4));
		fl4.saddr = r.saddr;
		fl4.daddr = r.daddr;
		fl4.flowi4_oif = r.oif == -1 ? down->ifindex : r.oif;
		struct rtable *rt = ip_route_output_key(&init_net, &fl4);
		KTEST_EXPECT(t, IS_ERR(rt));
		if (IS_ERR(rt))
			KTEST_EXPECT_EQ(t, PTR_ERR(rt), (long)r.err);
		else
			ip_rt_put(rt);
	}
	tdev_unregister(down);
}

// ---- generations ----

// An entry is reusable until the namespace's generation moves or the entry is killed; the
// flush knob moves both generations and cannot be read.
static void generation_invalidates(struct ktest *t)
{
	struct flowi4 fl4;

	memset(&fl4, 0, sizeof(fl4));
	struct rtable *rt = ip_route_output_key(&init_net, &fl4);
	KTEST_ASSERT(t, !IS_ERR(rt));
	KTEST_EXPECT(t, dst_check(&rt->dst, 0) == &rt->dst);
	rt_cache_flush(&init_net);
	KTEST_EXPECT(t, dst_check(&rt->dst, 0) == nullptr);
	ip_rt_put(rt);

	memset(&fl4, 0, sizeof(fl4));
	rt = ip_route_output_key(&init_net, &fl4);
	KTEST_ASSERT(t, !IS_ERR(rt));
	KTEST_EXPECT(t, dst_check(&rt->dst, 0) == &rt->dst);
	rt->dst.obsolete = DST_OBSOLETE_KILL;
	KTEST_EXPECT(t, dst_check(&rt->dst, 0) == nullptr);
	ip_rt_put(rt);

	KTEST_ASSERT(t, proc_mounted(t));
	memset(&fl4, 0, sizeof(fl4));
	rt = ip_route_output_key(&init_net, &fl4);
	KTEST_ASSERT(t, !IS_ERR(rt));
	int rt_gen = atomic_read(&init_net.ipv4.rt_genid);
	int fnhe_gen = atomic_read(&init_net.fnhe_genid);
	KTEST_EXPECT_EQ(t, ktest_write_file(PROC_DIR "/sys/net/ipv4/route/flush", "7\n", 2), 2L);
	KTEST_EXPECT_EQ(t, atomic_read(&init_net.ipv4.rt_genid), rt_gen + 1);
	KTEST_EXPECT_EQ(t, atomic_read(&init_net.fnhe_genid), fnhe_gen + 1);
	KTEST_EXPECT(t, dst_check(&rt->dst, 0) == nullptr);
	ip_rt_put(rt);
	// Write-only: the mode refuses opening it for reading, and the handler refuses a read.
	KTEST_EXPECT_EQ(t, ktest_mode_of(PROC_DIR "/sys/net/ipv4/route/flush") & 0777, 0200u);
	struct ctl_table *flush = init_net.ipv4.route_hdr->ctl_table_arg;
	char buf[16];
	size_t len = sizeof(buf);
	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, flush->proc_handler(flush, 0, ktest_user_ptr(buf), &len, &pos), -EINVAL);
}

// The per-packet users' in-line check must give the ops' answer for every kind of entry:
// a blackhole entry keeps its own ops even though it looks like IPv4's. The set-up's form must
// give dst_check's, which an entry that needs no check passes without asking.
static void inline_check_agrees(struct ktest *t)
{
	enum { LIVE, FLUSHED, KILLED, BLACKHOLE, UNCHECKED } kinds[] = { LIVE, FLUSHED, KILLED,
									 BLACKHOLE, UNCHECKED };
	static const char *const names[] = { "live", "flushed", "killed", "blackhole", "unchecked" };
	static const bool usable[] = { true, false, false, false, false };
	static const bool kept[] = { true, false, false, false, true };

	for (auto kind : kinds) {
		struct flowi4 fl4;

		memset(&fl4, 0, sizeof(fl4));
		struct rtable *rt = ip_route_output_key(&init_net, &fl4);
		KTEST_ASSERT(t, !IS_ERR(rt));
		struct dst_entry *dst = &rt->dst;
		if (kind == FLUSHED)
			rt_cache_flush(&init_net);
		else if (kind == KILLED)
			dst->obsolete = DST_OBSOLETE_KILL;
		else if (kind == BLACKHOLE) {
			dst_hold(dst);
			dst = ipv4_blackhole_route(&init_net, dst);
			KTEST_ASSERT(t, !IS_ERR(dst));
			// Even when asked to check on every use, it is never usable.
			dst->obsolete = DST_OBSOLETE_FORCE_CHK;
		} else if (kind == UNCHECKED)
			dst->obsolete = DST_OBSOLETE_NONE;
		bool by_ops = dst->ops->check(dst, 0) != nullptr;
		KTEST_EXPECT_MSG(t, ipv4_dst_ops_check(dst, 0) == usable[kind], "%s", names[kind]);
		KTEST_EXPECT_MSG(t, by_ops == usable[kind], "%s: ops", names[kind]);
		KTEST_EXPECT_MSG(t, ipv4_dst_valid(dst) == kept[kind], "%s: valid", names[kind]);
		KTEST_EXPECT_MSG(t, (dst_check(dst, 0) != nullptr) == kept[kind], "%s: dst_check",
				 names[kind]);
		if (kind == UNCHECKED)
			dst->obsolete = DST_OBSOLETE_FORCE_CHK;
		if (dst != &rt->dst)
			dst_release(dst);
		ip_rt_put(rt);
	}
}

// A connection's check of its cached route when it is established keeps a current entry as it
// is, and drops one that went stale, reference and all, for a fresh lookup's.
static void rebuild_header_drops_stale(struct ktest *t)
{
	static const enum lo_route_kind kinds[] = { LO_ROUTE_LIVE, LO_ROUTE_FLUSHED, LO_ROUTE_KILLED };
	static const char *const names[] = { "live", "flushed", "killed" };
	lo_guard lo;

	for (auto kind : kinds) {
		struct socket *sock;
		int held;
		struct dst_entry *old = lo_tcp_cached_route(t, &sock, 40000, kind, &held);

		KTEST_ASSERT(t, old);
		struct sock *sk = sock->sk;
		KTEST_EXPECT_MSG(t, inet_sk_rebuild_header(sk) == 0, "%s", names[kind]);
		struct dst_entry *now = __sk_dst_get(sk);
		lo_expect_route_checked(t, names[kind], kind, old, held, now,
					now && dst_check(now, 0) == now);
		release_sock(sk);
		sock_release(sock);
		dst_release(old);
	}
}

// The connection path's in-line advertised MSS must give the ops' answer for IPv4's own entries
// and leave a blackhole's to its op; without a metric it follows the device's MTU between the
// knob's floor and what one datagram carries.
static void inline_advmss_agrees(struct ktest *t)
{
	static const struct {
		unsigned int mtu, advmss;
	} by_mtu[] = { { 1500, 1460 }, { 576, 536 }, { 200, 256 }, { 65536, 65495 } };

	for (const auto &c : by_mtu)
		KTEST_EXPECT_MSG(t, ipv4_mtu_advmss(c.mtu) == c.advmss, "mtu %u: %u", c.mtu,
				 ipv4_mtu_advmss(c.mtu));

	struct flowi4 fl4;

	memset(&fl4, 0, sizeof(fl4));
	struct rtable *rt = ip_route_output_key(&init_net, &fl4);
	KTEST_ASSERT(t, !IS_ERR(rt));
	KTEST_EXPECT_EQ(t, ipv4_dst_metric_advmss(&rt->dst), rt->dst.ops->default_advmss(&rt->dst));
	KTEST_EXPECT_EQ(t, ipv4_dst_metric_advmss(&rt->dst), ipv4_mtu_advmss(rt->dst.dev->mtu));
	dst_hold(&rt->dst);
	struct dst_entry *bh = ipv4_blackhole_route(&init_net, &rt->dst);
	KTEST_ASSERT(t, !IS_ERR(bh));
	KTEST_EXPECT_EQ(t, ipv4_dst_metric_advmss(bh), dst_metric_advmss(bh));
	dst_release(bh);
	ip_rt_put(rt);
}

// ---- files ----

static void route_proc_files(struct ktest *t)
{
	KTEST_BIG(char, buf, 4200);

	KTEST_ASSERT(t, proc_mounted(t));
	long n = ktest_read_file(PROC_DIR "/net/rt_cache", buf, sizeof(buf));
	KTEST_EXPECT_EQ(t, n, 128L);
	KTEST_EXPECT(t, !strncmp(buf, "Iface\tDestination\tGateway \tFlags", 32));
	KTEST_EXPECT_EQ(t, buf[127], '\n');
	KTEST_EXPECT_EQ(t, buf[126], ' ');

	n = ktest_read_file(PROC_DIR "/net/stat/rt_cache", buf, sizeof(buf));
	KTEST_EXPECT(t, n > 0);
	int lines = 0;
	for (long i = 0; i < n; i++)
		lines += buf[i] == '\n';
	KTEST_EXPECT_EQ(t, lines, 1 + (int)num_possible_cpus());
	KTEST_EXPECT(t, !strncmp(buf, "entries  in_hit in_slow_tot", 27));

	n = ktest_read_file(PROC_DIR "/net/rt_acct", buf, sizeof(buf));
	KTEST_EXPECT_EQ(t, n, 4096L);

	static const struct {
		const char *name;
		long value;
	} knobs[] = {
		{ "gc_thresh", -1 },   { "max_size", 2147483647 }, { "gc_timeout", 300 },
		{ "gc_interval", 60 }, { "redirect_load", 5 },     { "redirect_number", 9 },
		{ "redirect_silence", 5120 }, { "error_cost", 250 }, { "error_burst", 1250 },
		{ "mtu_expires", 600 }, { "min_pmtu", 552 },       { "min_adv_mss", 256 },
		{ "gc_min_interval_ms", 500 },
	};
	for (const auto &k : knobs) {
		char path[96];

		snprintf(path, sizeof(path), PROC_DIR "/sys/net/ipv4/route/%s", k.name);
		n = ktest_read_file(path, buf, 64);
		KTEST_EXPECT(t, n > 0);
		long v = 0;
		KTEST_EXPECT_EQ(t, kstrtol(strim(buf), 10, &v), 0);
		KTEST_EXPECT_EQ(t, v, k.value);
	}
}


// ---- ip_error ----

static u64 ipstat(int field)
{
	return netkit_mib_sum(init_net.mib.ip_statistics, field);
}

// One packet from saddr handed to ip_error on an unreachable entry with the stored error.
static void error_once(struct net_device *dev, int err, __be32 saddr)
{
	struct rtable *rt = rt_dst_alloc(init_net.loopback_dev, false, false, false);
	struct sk_buff *skb = rx_skb(dev, saddr, ip4(10, 99, 0, 1));

	rt->dst.input = ip_error;
	rt->dst.error = err;
	rt->rt_type = RTN_UNREACHABLE;
	rt->rt_is_input = 1;
	skb_dst_set(skb, &rt->dst);
	local_bh_disable();
	rcu_read_lock();
	dst_input(skb);
	rcu_read_unlock();
	local_bh_enable();
}

// Without forwarding only the counters move; with it the stored error picks the ICMP code,
// and unknown errors are dropped silently.
static void ip_error_answers(struct ktest *t)
{
	struct net_device *dev = tdev_register(t, "rtf%d");
	KTEST_ASSERT(t, dev);
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	// ICMP answers what it can route back: the test sources' network on dev, sent without
	// address resolution so the tap sees each error go.
	struct icmp_tap tap;
	dev->flags |= IFF_NOARP;
	rtnl_lock();
	KTEST_EXPECT_EQ(t, dev_open(dev), 0);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, ifa_add(dev, ip4(10, 98, 255, 254), 16, RT_SCOPE_UNIVERSE), 0);
	icmp_tap_start(&tap, dev);

	static const struct {
		int fwd, err;
		int code; // -1: nothing sent
		int noroutes, addrerrors;
	} rows[] = {
		{ 0, EHOSTUNREACH, -1, 0, 1 },
		{ 0, ENETUNREACH, -1, 1, 0 },
		{ 0, EACCES, -1, 0, 0 },
		{ 1, EHOSTUNREACH, ICMP_HOST_UNREACH, 0, 0 },
		{ 1, ENETUNREACH, ICMP_NET_UNREACH, 1, 0 },
		{ 1, EACCES, ICMP_PKT_FILTERED, 0, 0 },
		{ 1, EINVAL, -1, 0, 0 },
	};
	u8 host = 1;
	for (const auto &r : rows) {
		IN_DEV_CONF_SET(in_dev, FORWARDING, r.fwd);
		u64 nr = ipstat(IPSTATS_MIB_INNOROUTES), ae = ipstat(IPSTATS_MIB_INADDRERRORS);
		error_once(dev, r.err, ip4(10, 98, 0, host++)); // a fresh source each time
		struct sk_buff *c = icmp_tap_take(&tap);
		KTEST_EXPECT_EQ(t, c != nullptr, r.code >= 0);
		if (c) {
			int len;
			const struct icmphdr *h = icmpns_icmp(t, c, &len);
			KTEST_EXPECT_EQ(t, h->type, ICMP_DEST_UNREACH);
			KTEST_EXPECT_EQ(t, h->code, r.code);
			kfree_skb(c);
		}
		KTEST_EXPECT_EQ(t, ipstat(IPSTATS_MIB_INNOROUTES) - nr, (u64)r.noroutes);
		KTEST_EXPECT_EQ(t, ipstat(IPSTATS_MIB_INADDRERRORS) - ae, (u64)r.addrerrors);
	}

	// One source: a burst of five, then one per error_cost. ICMP's own per-peer limit draws on
	// the same peer's tokens; with destination unreachable out of its mask only this one counts.
	// Both limits run at a quarter of their defaults: the tokens add up alike, and the waits for
	// them to come back are a quarter as long (the twelve errors of a burst still go well within
	// one cost).
	struct net *net = dev_net(dev);
	int ratemask = net->ipv4.sysctl_icmp_ratemask;
	const int cost = ip_rt_error_cost, burst = ip_rt_error_burst;
	const int ratelimit = net->ipv4.sysctl_icmp_ratelimit;
	ip_rt_error_cost = cost / 4;
	ip_rt_error_burst = burst / 4;
	net->ipv4.sysctl_icmp_ratelimit = ratelimit / 4;
	net->ipv4.sysctl_icmp_ratemask = ratemask & ~(1 << ICMP_DEST_UNREACH);
	IN_DEV_CONF_SET(in_dev, FORWARDING, 1);
	for (int i = 0; i < 12; i++)
		error_once(dev, EHOSTUNREACH, ip4(10, 98, 1, 1));
	KTEST_EXPECT_EQ(t, icmp_tap_count(&tap), 5);
	msleep(jiffies_to_msecs(ip_rt_error_cost + 2));
	error_once(dev, EHOSTUNREACH, ip4(10, 98, 1, 1));
	error_once(dev, EHOSTUNREACH, ip4(10, 98, 1, 1));
	KTEST_EXPECT_EQ(t, icmp_tap_count(&tap), 1);

	// With both limits on the same peer's tokens, each sent error costs twice: of the burst
	// of five only two go, the third spends ip_error's last cost and finds ICMP's empty.
	net->ipv4.sysctl_icmp_ratemask = ratemask;
	msleep(jiffies_to_msecs(ip_rt_error_burst + 2));
	for (int i = 0; i < 12; i++)
		error_once(dev, EHOSTUNREACH, ip4(10, 98, 1, 1));
	KTEST_EXPECT_EQ(t, icmp_tap_count(&tap), 2);
	ip_rt_error_cost = cost;
	ip_rt_error_burst = burst;
	net->ipv4.sysctl_icmp_ratelimit = ratelimit;
	IN_DEV_CONF_SET(in_dev, FORWARDING, 0);
	icmp_tap_stop(&tap);
	rcu_barrier();
	tdev_unregister(dev);
}

// ---- route queries ----

struct getroute_req {
	struct nlmsghdr h;
	struct rtmsg r;
	char attrs[64];
};

static void req_init(struct getroute_req *q)
{
	memset(q, 0, sizeof(*q));
	q->h.nlmsg_len = NLMSG_LENGTH(sizeof(struct rtmsg));
	q->h.nlmsg_type = RTM_GETROUTE;
	q->h.nlmsg_flags = NLM_F_REQUEST;
	q->h.nlmsg_seq = 77;
	q->r.rtm_family = AF_INET;
}

static void req_u32(struct getroute_req *q, int type, u32 v)
{
	netkit_attr_put_u32(&q->h, type, v);
}

struct getroute_reply {
	int err; // the error answered, or 0 for a route
	struct rtmsg r;
	bool has[RTA_MAX + 1];
	u32 val[RTA_MAX + 1]; // the 4-byte attributes
};

static void ask(struct ktest *t, struct socket *s, struct getroute_req *q, struct getroute_reply *a)
{
	memset(a, 0, sizeof(*a));
	rt_ask_route(t, s, &q->h, &a->err, &a->r, [a](struct nlattr *at) {
		int type = nla_type(at);

		if (type > RTA_MAX)
			return;
		a->has[type] = true;
		if (nla_len(at) == 4)
			memcpy(&a->val[type], nla_data(at), 4);
	});
	if (a->err)
		return;
	// Nothing else queued: one reply per query.
	KTEST_EXPECT(t, rt_read(s) <= 0);
}

static void getroute_queries(struct ktest *t)
{
	struct socket *s = rt_open(t);
	KTEST_ASSERT(t, s);
	struct net_device *dev = tdev_register(t, "rtg%d");
	KTEST_ASSERT(t, dev);
	struct getroute_req q;
	struct getroute_reply a;

	// No addresses at all: this host, over loopback, from 127.0.0.1.
	req_init(&q);
	q.r.rtm_flags = RTM_F_NOTIFY;
	ask(t, s, &q, &a);
	KTEST_EXPECT_EQ(t, a.err, 0);
	KTEST_EXPECT_EQ(t, a.r.rtm_type, (u8)RTN_LOCAL);
	KTEST_EXPECT_EQ(t, a.r.rtm_dst_len, 32);
	KTEST_EXPECT_EQ(t, a.r.rtm_src_len, 0);
	KTEST_EXPECT_EQ(t, a.r.rtm_table, (u8)RT_TABLE_MAIN);
	KTEST_EXPECT_EQ(t, a.r.rtm_flags, (u32)RTCF_LOCAL | (u32)RTCF_NOTIFY | (u32)RTM_F_CLONED | (u32)RTM_F_NOTIFY);
	KTEST_EXPECT(t, a.has[RTA_TABLE] && a.val[RTA_TABLE] == RT_TABLE_MAIN);
	KTEST_EXPECT(t, a.has[RTA_DST] && a.val[RTA_DST] == 0);
	KTEST_EXPECT(t, !a.has[RTA_SRC]);
	KTEST_EXPECT(t, a.has[RTA_OIF] && a.val[RTA_OIF] == 1);
	KTEST_EXPECT(t, a.has[RTA_PREFSRC] && a.val[RTA_PREFSRC] == ip4(127, 0, 0, 1));
	KTEST_EXPECT(t, !a.has[RTA_GATEWAY]);
	KTEST_EXPECT(t, !a.has[RTA_IIF]);
	KTEST_EXPECT(t, a.has[RTA_CACHEINFO]);

	// "from 0.0.0.0 iif DEV" to the limited broadcast address: a broadcast input route.
	req_init(&q);
	req_u32(&q, RTA_DST, ip4(255, 255, 255, 255));
	req_u32(&q, RTA_IIF, dev->ifindex);
	ask(t, s, &q, &a);
	KTEST_EXPECT_EQ(t, a.err, 0);
	KTEST_EXPECT_EQ(t, a.r.rtm_type, (u8)RTN_BROADCAST);
	KTEST_EXPECT(t, a.has[RTA_IIF] && a.val[RTA_IIF] == (u32)dev->ifindex);
	KTEST_EXPECT(t, a.has[RTA_OIF] && a.val[RTA_OIF] == 1);
	KTEST_EXPECT(t, !a.has[RTA_PREFSRC]);
	KTEST_EXPECT_EQ(t, a.r.rtm_flags, (u32)RTCF_BROADCAST | (u32)RTCF_LOCAL | (u32)RTM_F_CLONED);

	static const struct {
		const char *what;
		int iif; // -1: the test device
		__be32 src, dst;
		int err;
	} errs[] = {
		{ "unknown iif", 999999, 0, ip4(10, 0, 0, 1), -ENODEV },
		{ "martian source on input", -1, ip4(127, 0, 0, 1), ip4(10, 0, 0, 1), -EINVAL },
		{ "multicast source on output", 0, ip4(224, 0, 0, 1), ip4(10, 0, 0, 1), -EINVAL },
	};
	for (const auto &e : errs) {
		req_init(&q);
		if (e.dst)
			req_u32(&q, RTA_DST, e.dst);
		if (e.src)
			req_u32(&q, RTA_SRC, e.src);
		if (e.iif)
			req_u32(&q, RTA_IIF, e.iif < 0 ? dev->ifindex : e.iif);
		ask(t, s, &q, &a);
		KTEST_EXPECT_EQ(t, a.err, e.err);
	}

	// Too short for its header, and an address attribute too short for an address.
	req_init(&q);
	q.h.nlmsg_len = NLMSG_LENGTH(4);
	ask(t, s, &q, &a);
	KTEST_EXPECT_EQ(t, a.err, -EINVAL);
	req_init(&q);
	req_u32(&q, RTA_DST, 0);
	((struct nlattr *)q.attrs)->nla_len = NLA_HDRLEN + 2;
	ask(t, s, &q, &a);
	KTEST_EXPECT(t, a.err < 0);

	tdev_unregister(dev);
	sock_release(s);
}

KTEST_SUITE(route, KTEST_CASE(input_martians), KTEST_CASE(input_limited_broadcast),
	    KTEST_CASE(input_multicast_not_member), KTEST_CASE(output_local_flows),
	    KTEST_CASE(output_errors), KTEST_CASE(generation_invalidates),
	    KTEST_CASE(inline_check_agrees), KTEST_CASE(rebuild_header_drops_stale),
	    KTEST_CASE(inline_advmss_agrees),
	    KTEST_CASE(route_proc_files), KTEST_CASE(ip_error_answers),
	    KTEST_CASE(getroute_queries));
