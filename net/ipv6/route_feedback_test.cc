// Route feedback: a Packet Too Big lowers a destination's path MTU on its clone (never below
// the IPv6 minimum, expiring after mtu_expires), and a Redirect received from the current first
// hop installs a clone through the new one, while malformed or misdirected ones change nothing.
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <net/ipv6.h>
#include <net/ndisc.h>
#include <net/neighbour.h>
#include <norvo/ktest.h>
#include <norvo/string.h>
#include <norvo/jiffies.h>
#include "ndisc_fixture.h"

static struct in6_addr rfb_in6(const char *s)
{
	struct in6_addr a = {};

	in6_pton(s, -1, a.s6_addr, -1, nullptr);
	return a;
}

static struct rt6_info *rfb_out(const struct in6_addr *dst, int oif)
{
	struct flowi6 fl6 = {};

	fl6.daddr = *dst;
	fl6.saddr = ndt_local;
	fl6.flowi6_oif = oif;
	return (struct rt6_info *)ip6_route_output(&init_net, nullptr, &fl6);
}

// A Packet Too Big about a packet from us to dst, as ICMPv6 hands it over: data at the quoted
// IPv6 header.
static void rfb_toobig(const struct in6_addr *dst, u32 mtu)
{
	struct sk_buff *skb = alloc_skb(sizeof(struct ipv6hdr), GFP_KERNEL);
	struct ipv6hdr *ip6;

	if (!skb)
		return;
	ip6 = (struct ipv6hdr *)skb_put(skb, sizeof(*ip6));
	memset(ip6, 0, sizeof(*ip6));
	ip6_flow_hdr(ip6, 0, 0);
	ip6->nexthdr = IPPROTO_UDP;
	ip6->hop_limit = 64;
	ip6->saddr = ndt_local;
	ip6->daddr = *dst;
	ip6_update_pmtu(skb, &init_net, htonl(mtu), 0, 0);
	kfree_skb(skb);
}

static void pmtu_update(struct ktest *t)
{
	static const struct {
		const char *dst;
		u32 reports[2]; // 0: none
		u32 want; // 0: the link's MTU, untouched
	} rows[] = {
		{ "2001:db8:6::a1", { 1400 }, 1400 },
		{ "2001:db8:6::a2", { 1000 }, IPV6_MIN_MTU },
		{ "2001:db8:6::a3", { 1400, 1450 }, 1400 },
		{ "2001:db8:6::a4", { 1400, 1300 }, 1300 },
		{ "2001:db8:6::a5", { 9000 }, 0 },
	};
	struct ndt_fx fx;

	if (ndt_start(t, &fx)) {
		int expires = init_net.ipv6.sysctl.ip6_rt_mtu_expires;
		u32 link = fx.idev->cnf.mtu6;

		for (const auto &r : rows) {
			struct in6_addr d = rfb_in6(r.dst);
			unsigned long before = jiffies;

			for (u32 m : r.reports)
				if (m)
					rfb_toobig(&d, m);
			struct rt6_info *rt = rfb_out(&d, fx.dev->ifindex);

			KTEST_EXPECT_MSG(t, !rt->dst.error, "%s: lookup %d", r.dst, rt->dst.error);
			if (!rt->dst.error) {
				u32 want = r.want ? r.want : link;

				KTEST_EXPECT_MSG(t, dst_mtu(&rt->dst) == want, "%s: mtu %u, want %u",
						 r.dst, dst_mtu(&rt->dst), want);
				KTEST_EXPECT_MSG(t, rt->rt6i_dst.plen == 128, "%s: plen %d", r.dst,
						 rt->rt6i_dst.plen);
				bool modified = rt->rt6i_flags & RT6F_MODIFIED;

				KTEST_EXPECT_MSG(t, modified == (r.want != 0), "%s: flags %#x", r.dst,
						 rt->rt6i_flags);
				if (r.want) {
					KTEST_EXPECT_MSG(t, rt->rt6i_flags & RT6F_EXPIRES, "%s: no expiry",
							 r.dst);
					KTEST_EXPECT_MSG(t, !time_before(rt->dst.expires, before + expires) &&
								    !time_after(rt->dst.expires,
										jiffies + expires),
							 "%s: expires in %ld ticks, want %d", r.dst,
							 (long)(rt->dst.expires - jiffies), expires);
				}
			}
			ip6_rt_put(rt);
		}
	}
	ndt_stop(&fx);
}

// ---- redirects ----

static int rfb_route(struct net_device *dev, const char *dst, int plen, const struct in6_addr *gw,
		     bool add)
{
	struct fib6_config cfg = {};
	int err;

	cfg.fc_table = RT6_TABLE_MAIN;
	cfg.fc_dst = rfb_in6(dst);
	cfg.fc_dst_len = plen;
	cfg.fc_ifindex = dev->ifindex;
	cfg.fc_flags = RT6F_UP | RT6F_GATEWAY;
	cfg.fc_gateway = *gw;
	cfg.fc_nlinfo.nl_net = &init_net;
	rtnl_lock();
	err = add ? ip6_route_add(&cfg) : ip6_route_del(&cfg);
	rtnl_unlock();
	return err;
}

static const struct in6_addr rfb_ll_peer3 = NDT_IN6(0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3);

// Through the whole receive path, a redirect for dest to target, with a target link-layer
// option of tll_units units (0: none). Prefix 2001:db8:99::/64 goes through fe80::2.
static void redirects(struct ktest *t)
{
	enum { ON_LINK = 1, VIA_TARGET = 2 };
	static const struct {
		const char *what;
		const char *target, *dest;
		const struct in6_addr *saddr;
		int len; // 0: the whole message
		int tll_units;
		bool forwarding;
		int result; // 0: nothing changes
	} rows[] = {
		{ "valid", "fe80::9", "2001:db8:99::1", &ndt_ll_peer, 0, 1, false, VIA_TARGET },
		{ "valid, no option", "fe80::a", "2001:db8:99::2", &ndt_ll_peer, 0, 0, false, VIA_TARGET },
		{ "target is destination", "2001:db8:99::3", "2001:db8:99::3", &ndt_ll_peer, 0, 1, false,
		  ON_LINK },
		{ "global target", "2001:db8:6::9", "2001:db8:99::4", &ndt_ll_peer, 0, 0, false, 0 },
		{ "multicast destination", "fe80::9", "ff02::1:5", &ndt_ll_peer, 0, 0, false, 0 },
		{ "global source", "fe80::9", "2001:db8:99::6", &ndt_peer, 0, 0, false, 0 },
		{ "not from the first hop", "fe80::9", "2001:db8:99::7", &rfb_ll_peer3, 0, 0, false, 0 },
		{ "short", "fe80::9", "2001:db8:99::8", &ndt_ll_peer, 39, 0, false, 0 },
		{ "bad option length", "fe80::9", "2001:db8:99::9", &ndt_ll_peer, 0, 2, false, 0 },
		{ "forwarding interface", "fe80::9", "2001:db8:99::10", &ndt_ll_peer, 0, 0, true, 0 },
	};
	struct ndt_fx fx;

	if (!ndt_start(t, &fx)) {
		ndt_stop(&fx);
		return;
	}
	KTEST_EXPECT_EQ(t, rfb_route(fx.dev, "2001:db8:99::", 64, &ndt_ll_peer, true), 0);
	for (const auto &r : rows) {
		struct in6_addr target = rfb_in6(r.target), dest = rfb_in6(r.dest);
		u8 msg[64] = {};
		struct rd_msg *m = (struct rd_msg *)msg;
		int len = sizeof(*m);

		ndt_reset(&fx);
		m->icmph.icmp6_type = NDISC_REDIRECT;
		m->target = target;
		m->dest = dest;
		if (r.tll_units) {
			msg[len] = ND_OPT_TARGET_LL_ADDR;
			msg[len + 1] = (u8)r.tll_units;
			memcpy(msg + len + 2, ndt_peer_mac2, ETH_ALEN);
			len += 8 * r.tll_units;
		}
		if (r.len)
			len = r.len;
		fx.idev->cnf.forwarding = r.forwarding;
		struct ndt_pkt p = { *r.saddr, ndt_local, 255, msg, len };
		ndt_deliver(fx.dev, &p);
		fx.idev->cnf.forwarding = 0;

		if (ipv6_addr_is_multicast(&dest)) {
			KTEST_EXPECT_MSG(t, ndt_entry(fx.dev, &target) == -1, "%s: target entry",
					 r.what);
			continue;
		}
		struct rt6_info *rt = rfb_out(&dest, fx.dev->ifindex);

		KTEST_EXPECT_MSG(t, !rt->dst.error, "%s: lookup %d", r.what, rt->dst.error);
		if (!rt->dst.error) {
			const struct in6_addr *want = r.result ? &target : &ndt_ll_peer;
			bool gw = rt->rt6i_flags & RT6F_GATEWAY;

			KTEST_EXPECT_MSG(t, ipv6_addr_equal(&rt->rt6i_gateway, want),
					 "%s: first hop %pI6c", r.what, &rt->rt6i_gateway);
			KTEST_EXPECT_MSG(t, gw == (r.result != ON_LINK), "%s: flags %#x", r.what,
					 rt->rt6i_flags);
			KTEST_EXPECT_MSG(t, !!(rt->rt6i_flags & RT6F_DYNAMIC) == (r.result != 0),
					 "%s: flags %#x", r.what, rt->rt6i_flags);
		}
		ip6_rt_put(rt);

		u8 ha[ETH_ALEN] = {}, flags = 0;
		int state = ndt_entry(fx.dev, &target, ha, &flags);

		if (!r.result) {
			KTEST_EXPECT_MSG(t, state == -1, "%s: target entry %#x", r.what, state);
			continue;
		}
		KTEST_EXPECT_MSG(t, state >= 0, "%s: no target entry", r.what);
		// Without a link-layer address the entry is only created, not updated.
		if (r.tll_units) {
			KTEST_EXPECT_MSG(t, state == NUD_STALE && !memcmp(ha, ndt_peer_mac2, ETH_ALEN),
					 "%s: entry %#x %pM", r.what, state, ha);
			KTEST_EXPECT_MSG(t, !!(flags & NTF_ROUTER) == (r.result == VIA_TARGET),
					 "%s: router flag %#x", r.what, flags);
		}
	}
	KTEST_EXPECT_EQ(t, rfb_route(fx.dev, "2001:db8:99::", 64, &ndt_ll_peer, false), 0);
	ndt_stop(&fx);
}

KTEST_SUITE(ip6_route_feedback, KTEST_CASE(pmtu_update), KTEST_CASE(redirects));
