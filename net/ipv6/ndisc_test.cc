// Neighbour discovery: the option parser against well-formed and malformed option areas, the
// link-layer option size rule, the multicast mapping per device type, and received messages
// (checks every message must pass, solicitations and advertisements with the entries they
// leave and the answers they draw) on a test Ethernet device.
#include <net/ndisc.h>
#include <net/ipv6.h>
#include <net/addrconf.h>
#include <net/if_inet6.h>
#include <norvo/icmpv6.h>
#include <norvo/if_arp.h>
#include <norvo/ktest.h>
#include <norvo/string.h>
#include <norvo/slab.h>
#include <norvo/delay.h>
#include "ndisc_fixture.h"

// ---- option parsing ---------------------------------------------------------------------------

// Where the parser must have put each option: byte offsets into the area, -1 for none.
struct ndt_parse_row {
	const char *name;
	u8 area[64];
	int len;
	bool ok;
	int src, tgt, pi, pi_end, rh, mtu, ri, ri_end, user, user_end;
};

#define NONE -1

static const struct ndt_parse_row parse_rows[] = {
	{ "empty", {}, 0, true, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE },
	{ "source and target", { 1, 1, 2, 0, 0, 0, 0, 1, 2, 1, 2, 0, 0, 0, 0, 2 }, 16, true,
	  0, 8, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE },
	// A second source option does not replace the first.
	{ "duplicate source", { 1, 1, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 2 }, 16, true,
	  0, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE },
	// Prefix information: the first in its slot, the last in slot 0.
	{ "three prefixes", { 3, 1, 0, 0, 0, 0, 0, 0, 3, 1, 0, 0, 0, 0, 0, 0, 3, 1 }, 24, true,
	  NONE, NONE, 0, 16, NONE, NONE, NONE, NONE, NONE, NONE },
	{ "route info twice, mtu, redirected header",
	  { 24, 1, 0, 0, 0, 0, 0, 0, 5, 1, 0, 0, 0, 0, 5, 0, 24, 2, 0, 0, 0, 0, 0, 0,
	    0, 0, 0, 0, 0, 0, 0, 0, 4, 1 },
	  40, true, NONE, NONE, NONE, NONE, 32, 8, 0, 16, NONE, NONE },
	// RDNSS and DNSSL are kept for user space; an unknown type is skipped.
	{ "user options and unknown", { 25, 1, 0, 0, 0, 0, 0, 0, 200, 1, 0, 0, 0, 0, 0, 0, 31, 1 },
	  24, true, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, 0, 16 },
	{ "length zero", { 1, 0, 0, 0, 0, 0, 0, 0 }, 8, false },
	{ "length beyond the area", { 1, 2, 0, 0, 0, 0, 0, 0 }, 8, false },
	{ "one byte left", { 1, 1, 0, 0, 0, 0, 0, 0, 2 }, 9, false },
	{ "good then zero length", { 1, 1, 0, 0, 0, 0, 0, 0, 2, 0 }, 10, false },
	{ "negative length", {}, -8, false },
};

static int ndt_off(const struct nd_opt_hdr *p, const u8 *base)
{
	return p ? (int)((const u8 *)p - base) : NONE;
}

static void parse_options_table(struct ktest *t)
{
	for (const auto &row : parse_rows) {
		u8 area[64];
		struct ndisc_options o;
		struct ndisc_options *r;

		memcpy(area, row.area, sizeof(area));
		r = ndisc_parse_options(area, row.len, &o);
		KTEST_EXPECT_MSG(t, (r != nullptr) == row.ok, "%s: parse %s", row.name,
				 r ? "accepted" : "refused");
		if (!r || !row.ok)
			continue;
		KTEST_EXPECT_MSG(t, ndt_off(o.nd_opts_src_lladdr, area) == row.src, "%s: source", row.name);
		KTEST_EXPECT_MSG(t, ndt_off(o.nd_opts_tgt_lladdr, area) == row.tgt, "%s: target", row.name);
		KTEST_EXPECT_MSG(t, ndt_off(o.nd_opts_pi, area) == row.pi, "%s: first prefix", row.name);
		KTEST_EXPECT_MSG(t, ndt_off(o.nd_opts_pi_end, area) == row.pi_end, "%s: last prefix",
				 row.name);
		KTEST_EXPECT_MSG(t, ndt_off(o.nd_opts_rh, area) == row.rh, "%s: redirected header",
				 row.name);
		KTEST_EXPECT_MSG(t, ndt_off(o.nd_opts_mtu, area) == row.mtu, "%s: mtu", row.name);
		KTEST_EXPECT_MSG(t, ndt_off(o.nd_opts_ri, area) == row.ri, "%s: first route", row.name);
		KTEST_EXPECT_MSG(t, ndt_off(o.nd_opts_ri_end, area) == row.ri_end, "%s: last route",
				 row.name);
		KTEST_EXPECT_MSG(t, ndt_off(o.nd_useropts, area) == row.user, "%s: first user option",
				 row.name);
		KTEST_EXPECT_MSG(t, ndt_off(o.nd_useropts_end, area) == row.user_end,
				 "%s: last user option", row.name);
	}
}

// ndisc_next_option walks options of one type up to the last one recorded.
static void next_option_walk(struct ktest *t)
{
	// prefix, source, prefix, mtu, prefix
	u8 area[40] = { 3, 1, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 3, 1, 0, 0,
			0, 0, 0, 0, 5, 1, 0, 0, 0, 0, 0, 0, 3, 1 };
	struct ndisc_options o;
	int seen[4], n = 0;

	KTEST_ASSERT(t, ndisc_parse_options(area, 40, &o));
	for (struct nd_opt_hdr *p = o.nd_opts_pi; p && n < 4; p = ndisc_next_option(p, o.nd_opts_pi_end))
		seen[n++] = ndt_off(p, area);
	KTEST_EXPECT_EQ(t, n, 3);
	KTEST_EXPECT_EQ(t, seen[0], 0);
	KTEST_EXPECT_EQ(t, seen[1], 16);
	KTEST_EXPECT_EQ(t, seen[2], 32);
	KTEST_EXPECT(t, ndisc_next_option(nullptr, o.nd_opts_pi_end) == nullptr);
}

// ---- link-layer address options ---------------------------------------------------------------

// The option is (address length + pad + 2) rounded up to 8; only that exact size is accepted.
static void lladdr_option_size(struct ktest *t)
{
	static const struct {
		unsigned short type;
		unsigned char addr_len;
		int space;
	} rows[] = {
		{ ARPHRD_ETHER, 6, 8 },
		{ ARPHRD_INFINIBAND, 20, 24 }, // two bytes of pad before the address
		{ ARPHRD_ETHER, 7, 16 },
		{ ARPHRD_ETHER, 14, 16 },
		{ ARPHRD_ETHER, 0, 8 },
	};
	struct net_device *dev = ndt_dev_alloc();

	KTEST_ASSERT(t, dev);
	for (const auto &r : rows) {
		dev->type = r.type;
		dev->addr_len = r.addr_len;
		KTEST_EXPECT_MSG(t, ndisc_opt_addr_space(dev) == r.space, "type %u len %u: %d",
				 r.type, r.addr_len, ndisc_opt_addr_space(dev));
	}

	// An Ethernet device: one 8-byte option carries the address; 16 bytes do not.
	dev->type = ARPHRD_ETHER;
	dev->addr_len = ETH_ALEN;
	u8 opt[16] = { ND_OPT_SOURCE_LL_ADDR, 1, 0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee };
	KTEST_EXPECT(t, ndisc_opt_addr_data((struct nd_opt_hdr *)opt, dev) == opt + 2);
	opt[1] = 2;
	KTEST_EXPECT(t, ndisc_opt_addr_data((struct nd_opt_hdr *)opt, dev) == nullptr);
	// On InfiniBand the address follows two bytes of pad.
	dev->type = ARPHRD_INFINIBAND;
	dev->addr_len = 20;
	u8 ib[24] = { ND_OPT_SOURCE_LL_ADDR, 3 };
	KTEST_EXPECT(t, ndisc_opt_addr_data((struct nd_opt_hdr *)ib, dev) == ib + 4);
	free_netdev(dev);
}

// ---- multicast mapping ------------------------------------------------------------------------

static void mc_map_by_type(struct ktest *t)
{
	static const struct in6_addr group = { { { 0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01,
						   0xff, 0x12, 0x34, 0x56 } } };
	static const struct in6_addr mapped = { { { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192,
						    0, 2, 9 } } };
	static const struct {
		const char *name;
		unsigned short type;
		unsigned char addr_len;
		u8 broadcast[4];
		const struct in6_addr *addr;
		int dir;
		int rc;
		u8 want[6];
		int want_len;
	} rows[] = {
		{ "ethernet", ARPHRD_ETHER, 6, {}, &group, 0, 0, { 0x33, 0x33, 0xff, 0x12, 0x34, 0x56 }, 6 },
		{ "fddi", ARPHRD_FDDI, 6, {}, &group, 0, 0, { 0x33, 0x33, 0xff, 0x12, 0x34, 0x56 }, 6 },
		{ "arcnet", ARPHRD_ARCNET, 1, {}, &group, 0, 0, { 0x00 }, 1 },
		{ "gre with remote", ARPHRD_IPGRE, 4, { 10, 1, 2, 3 }, &group, 0, 0, { 10, 1, 2, 3 }, 4 },
		{ "gre mapped", ARPHRD_IPGRE, 4, {}, &mapped, 0, 0, { 192, 0, 2, 9 }, 4 },
		{ "gre other", ARPHRD_IPGRE, 4, {}, &group, 0, -EINVAL, {}, 0 },
		{ "other type, receive", ARPHRD_PPP, 4, { 9, 9, 9, 9 }, &group, 0, -EINVAL, {}, 0 },
		{ "other type, send", ARPHRD_PPP, 4, { 9, 9, 9, 9 }, &group, 1, 0, { 9, 9, 9, 9 }, 4 },
	};
	struct net_device *dev = ndt_dev_alloc();

	KTEST_ASSERT(t, dev);
	for (const auto &r : rows) {
		u8 buf[MAX_ADDR_LEN];

		memset(buf, 0xEE, sizeof(buf));
		dev->type = r.type;
		dev->addr_len = r.addr_len;
		memset(dev->broadcast, 0, sizeof(dev->broadcast));
		memcpy(dev->broadcast, r.broadcast, sizeof(r.broadcast));
		int rc = ndisc_mc_map(r.addr, buf, dev, r.dir);
		KTEST_EXPECT_MSG(t, rc == r.rc, "%s: rc %d", r.name, rc);
		if (rc == 0)
			KTEST_EXPECT_MSG(t, !memcmp(buf, r.want, (size_t)r.want_len), "%s: address",
					 r.name);
	}
	free_netdev(dev);
}

// The table: key and hash as the neighbour core uses them.
static void table_key_and_hash(struct ktest *t)
{
	static const struct in6_addr a = { { { 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 } } };
	struct in6_addr b = a;
	u32 rnd[NEIGH_NUM_HASH_RND] = { 3, 5, 7, 11 };
	const struct net_device *d1 = (const struct net_device *)0x1000;
	const struct net_device *d2 = (const struct net_device *)0x2000;

	KTEST_EXPECT_EQ(t, nd_tbl.key_len, 16);
	KTEST_EXPECT_EQ(t, nd_tbl.family, AF_INET6);
	KTEST_EXPECT_STREQ(t, nd_tbl.id, "ndisc_cache");
	KTEST_EXPECT_EQ(t, ndisc_hash(&a, d1, rnd), ndisc_hash(&b, d1, rnd));
	// The device takes part in the first word only.
	u32 w0 = a.s6_addr32[0], w1 = a.s6_addr32[1], w2 = a.s6_addr32[2], w3 = a.s6_addr32[3];
	KTEST_EXPECT_EQ(t, ndisc_hash(&a, d2, rnd),
			((w0 ^ 0x2000u) * 3u) + w1 * 5u + w2 * 7u + w3 * 11u);
	b.s6_addr[15] = 2;
	KTEST_EXPECT_NE(t, ndisc_hash(&a, d1, rnd), ndisc_hash(&b, d1, rnd));
}


// ---- received solicitations -------------------------------------------------------------------

// Each solicitation draws an advertisement of a given shape or nothing, and leaves the
// sender's entry in a given state (or absent).
static void ns_table(struct ktest *t)
{
	static const struct in6_addr snm_local = ndt_snm(&ndt_local);
	static const struct in6_addr allnodes = ndisc_allnodes_addr;
	static const struct in6_addr other = NDT_IN6(0x20, 0x01, 0x0d, 0xb8, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9);
	static const struct in6_addr mcast_target = NDT_IN6(0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);
	static const struct {
		const char *name;
		const struct in6_addr *saddr, *daddr, *target;
		u8 hop_limit, code;
		bool sll;
		int opt_units;
		int cut; // bytes taken off the end
		bool answered;
		u8 na_flags; // router, solicited, override
		bool tll;
		const struct in6_addr *na_daddr;
		int entry;
	} rows[] = {
		// The entry learnt stale was used at once for the answer: delay.
		{ "unicast", &ndt_peer, &ndt_local, &ndt_local, 255, 0, true, 1, 0, true,
		  ICMPV6_NA_SOLICITED, false, &ndt_peer, NUD_DELAY },
		{ "multicast", &ndt_peer, &snm_local, &ndt_local, 255, 0, true, 1, 0, true,
		  ICMPV6_NA_SOLICITED | ICMPV6_NA_OVERRIDE, true, &ndt_peer, NUD_DELAY },
		// Nothing learnt from a multicast solicitation without an address: no entry, and
		// so nobody to answer.
		{ "multicast without option", &ndt_peer, &snm_local, &ndt_local, 255, 0, false, 1, 0,
		  false, 0, false, nullptr, -1 },
		{ "hop limit 254", &ndt_peer, &ndt_local, &ndt_local, 254, 0, true, 1, 0, false, 0,
		  false, nullptr, -1 },
		{ "code 1", &ndt_peer, &ndt_local, &ndt_local, 255, 1, true, 1, 0, false, 0, false,
		  nullptr, -1 },
		{ "multicast target", &ndt_peer, &snm_local, &mcast_target, 255, 0, true, 1, 0, false,
		  0, false, nullptr, -1 },
		{ "wrong option size", &ndt_peer, &ndt_local, &ndt_local, 255, 0, true, 2, 0, false, 0,
		  false, nullptr, -1 },
		{ "zero option length", &ndt_peer, &ndt_local, &ndt_local, 255, 0, true, 0, 0, false,
		  0, false, nullptr, -1 },
		{ "truncated", &ndt_peer, &ndt_local, &ndt_local, 255, 0, false, 1, 6, false, 0,
		  false, nullptr, -1 },
		{ "not our address", &ndt_peer, &snm_local, &other, 255, 0, true, 1, 0, false, 0,
		  false, nullptr, -1 },
		// Duplicate address detection from ::.
		{ "DAD probe to all-nodes", &ndt_any, &allnodes, &ndt_local, 255, 0, false, 1, 0,
		  false, 0, false, nullptr, -1 },
		{ "DAD probe with option", &ndt_any, &snm_local, &ndt_local, 255, 0, true, 1, 0, false,
		  0, false, nullptr, -1 },
		{ "DAD probe for our address", &ndt_any, &snm_local, &ndt_local, 255, 0, false, 1, 0,
		  true, ICMPV6_NA_OVERRIDE, true, &allnodes, -1 },
	};
	struct ndt_fx fx;

	if (ndt_start(t, &fx)) {
		for (const auto &r : rows) {
			u8 msg[64];
			int len = ndt_msg_ns(msg, r.target, r.sll ? ndt_peer_mac : nullptr, r.opt_units);
			struct ndt_pkt p = { *r.saddr, *r.daddr, r.hop_limit, msg, len - r.cut };
			struct ndt_sent s;
			u8 ha[ETH_ALEN];

			msg[1] = r.code;
			ndt_reset(&fx);
			ndt_deliver(fx.dev, &p);
			bool sent = ndt_take(fx.dev, NDISC_NEIGHBOUR_ADVERTISEMENT, &s);
			KTEST_EXPECT_MSG(t, sent == r.answered, "%s: answered %d", r.name, sent);
			if (sent && r.answered) {
				const struct nd_msg *na = (const struct nd_msg *)s.body;

				KTEST_EXPECT_MSG(t, ipv6_addr_equal(&s.ip6.daddr, r.na_daddr) &&
							    ipv6_addr_equal(&s.ip6.saddr, &ndt_local),
						 "%s: addresses %pI6c > %pI6c", r.name, &s.ip6.saddr,
						 &s.ip6.daddr);
				KTEST_EXPECT_MSG(t, s.ip6.hop_limit == 255 && s.csum_ok,
						 "%s: hop limit %d checksum %d", r.name, s.ip6.hop_limit,
						 s.csum_ok);
				KTEST_EXPECT_MSG(t, na->icmph.icmp6_advt_flags == r.na_flags,
						 "%s: flags %#x", r.name, na->icmph.icmp6_advt_flags);
				KTEST_EXPECT_MSG(t, ipv6_addr_equal(&na->target, &ndt_local),
						 "%s: target", r.name);
				bool has_tll = s.len >= 32 && s.body[24] == ND_OPT_TARGET_LL_ADDR &&
					       s.body[25] == 1 && !memcmp(s.body + 26, fx.dev->dev_addr, ETH_ALEN);
				KTEST_EXPECT_MSG(t, has_tll == r.tll, "%s: target option %d", r.name, has_tll);
			}
			int state = ndt_entry(fx.dev, r.saddr, ha);
			KTEST_EXPECT_MSG(t, state == r.entry, "%s: entry state %d, want %d", r.name, state,
					 r.entry);
			if (state >= 0 && (state & NUD_VALID))
				KTEST_EXPECT_MSG(t, !memcmp(ha, ndt_peer_mac, ETH_ALEN), "%s: address", r.name);
		}
	}
	ndt_stop(&fx);
}

// A DAD probe for an address of ours that is still tentative makes it fail; a plain
// solicitation for it gets no answer.
static void ns_tentative(struct ktest *t)
{
	static const struct in6_addr tent = NDT_IN6(0x20, 0x01, 0x0d, 0xb8, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x77);
	struct ndt_fx fx;

	if (ndt_start(t, &fx)) {
		struct in6_addr snm = ndt_snm(&tent);
		u8 msg[64];
		int len;
		struct ndt_sent s;

		fx.idev->cnf.dad_transmits = 1;
		KTEST_EXPECT_EQ(t, ndt_addr_add(fx.dev, &tent, 64, 0), 0);
		struct inet6_ifaddr *ifp = ipv6_get_ifaddr(dev_net(fx.dev), &tent, fx.dev, 1);
		KTEST_ASSERT(t, ifp);
		KTEST_EXPECT(t, ifp->flags & ADDRF_TENTATIVE);
		// Wait for DAD to begin (after its random start delay).
		for (int i = 0; i < 300 && READ_ONCE(ifp->state) != INET6_IFADDR_STATE_DAD; i++)
			msleep(10);
		KTEST_EXPECT_EQ(t, READ_ONCE(ifp->state), INET6_IFADDR_STATE_DAD);

		len = ndt_msg_ns(msg, &tent, ndt_peer_mac);
		struct ndt_pkt p = { ndt_peer, snm, 255, msg, len };
		netkit_flush(fx.dev);
		ndt_deliver(fx.dev, &p);
		KTEST_EXPECT(t, !ndt_take(fx.dev, NDISC_NEIGHBOUR_ADVERTISEMENT, &s));

		len = ndt_msg_ns(msg, &tent, nullptr);
		struct ndt_pkt dad = { ndt_any, snm, 255, msg, len };
		ndt_deliver(fx.dev, &dad);
		KTEST_EXPECT(t, !ndt_take(fx.dev, NDISC_NEIGHBOUR_ADVERTISEMENT, &s));
		spin_lock_bh(&ifp->lock);
		u32 flags = ifp->flags;
		int state = ifp->state;
		spin_unlock_bh(&ifp->lock);
		KTEST_EXPECT_MSG(t, (flags & ADDRF_DADFAILED) || state == INET6_IFADDR_STATE_ERRDAD ||
					    state == INET6_IFADDR_STATE_DEAD,
				 "flags %#x state %d", flags, state);
		in6_ifa_put(ifp);
	}
	ndt_stop(&fx);
}

// ---- received advertisements ------------------------------------------------------------------

// An advertisement updates an existing entry only: solicited makes it reachable, the override
// flag decides whether a different address replaces the known one, the router flag is kept.
static void na_table(struct ktest *t)
{
	static const struct in6_addr allnodes = ndisc_allnodes_addr;
	static const struct {
		const char *name;
		int start;          // entry state before (-1: no entry; 0: fresh)
		const struct in6_addr *daddr;
		u8 flags;
		const u8 *tll;
		int state;          // after
		const u8 *ha;       // address after
		bool router;
	} rows[] = {
		{ "solicited", 0, &ndt_local, ICMPV6_NA_SOLICITED | ICMPV6_NA_OVERRIDE, ndt_peer_mac,
		  NUD_REACHABLE, ndt_peer_mac, false },
		{ "unsolicited", 0, &allnodes, ICMPV6_NA_OVERRIDE, ndt_peer_mac, NUD_STALE,
		  ndt_peer_mac, false },
		{ "router", 0, &ndt_local, ICMPV6_NA_SOLICITED | ICMPV6_NA_ROUTER, ndt_peer_mac,
		  NUD_REACHABLE, ndt_peer_mac, true },
		// A reachable entry told of another address without override doubts it and keeps
		// the address it has.
		{ "no override", NUD_REACHABLE, &ndt_local, ICMPV6_NA_SOLICITED, ndt_peer_mac2,
		  NUD_STALE, ndt_peer_mac, false },
		{ "override", NUD_REACHABLE, &allnodes, ICMPV6_NA_OVERRIDE, ndt_peer_mac2, NUD_STALE,
		  ndt_peer_mac2, false },
		{ "solicited to a group", 0, &allnodes, ICMPV6_NA_SOLICITED | ICMPV6_NA_OVERRIDE,
		  ndt_peer_mac, NUD_NONE, nullptr, false },
		{ "no entry", -1, &ndt_local, ICMPV6_NA_SOLICITED | ICMPV6_NA_OVERRIDE, ndt_peer_mac,
		  -1, nullptr, false },
	};
	struct ndt_fx fx;

	if (ndt_start(t, &fx)) {
		for (const auto &r : rows) {
			u8 msg[64];
			u8 ha[ETH_ALEN], flags = 0;

			ndt_reset(&fx);
			if (r.start >= 0) {
				struct neighbour *n = __neigh_lookup(&nd_tbl, &ndt_peer, fx.dev, 1);

				KTEST_ASSERT(t, n);
				if (r.start)
					neigh_update(n, ndt_peer_mac, (u8)r.start,
						     NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
				neigh_release(n);
			}
			int len = ndt_msg_na(msg, &ndt_peer, r.flags, r.tll);
			struct ndt_pkt p = { ndt_peer, *r.daddr, 255, msg, len };

			ndt_deliver(fx.dev, &p);
			int state = ndt_entry(fx.dev, &ndt_peer, ha, &flags);
			KTEST_EXPECT_MSG(t, state == r.state, "%s: state %#x, want %#x", r.name, state,
					 r.state);
			if (r.ha)
				KTEST_EXPECT_MSG(t, !memcmp(ha, r.ha, ETH_ALEN), "%s: address", r.name);
			if (state >= 0)
				KTEST_EXPECT_MSG(t, !!(flags & NTF_ROUTER) == r.router, "%s: router %#x",
						 r.name, flags);
		}
	}
	ndt_stop(&fx);
}

// An advertisement for our own address changes nothing and creates no entry.
static void na_for_our_address(struct ktest *t)
{
	struct ndt_fx fx;

	if (ndt_start(t, &fx)) {
		u8 msg[64];
		int len = ndt_msg_na(msg, &ndt_local, ICMPV6_NA_OVERRIDE, ndt_peer_mac);
		struct ndt_pkt p = { ndt_peer, ndisc_allnodes_addr, 255, msg, len };

		ndt_deliver(fx.dev, &p);
		KTEST_EXPECT_EQ(t, ndt_entry(fx.dev, &ndt_local), -1);
		struct inet6_ifaddr *ifp = ipv6_get_ifaddr(dev_net(fx.dev), &ndt_local, fx.dev, 1);
		KTEST_EXPECT(t, ifp != nullptr);
		if (ifp) {
			KTEST_EXPECT(t, !(ifp->flags & (ADDRF_DADFAILED | ADDRF_TENTATIVE)));
			in6_ifa_put(ifp);
		}
	}
	ndt_stop(&fx);
}

// ---- solicitations sent -----------------------------------------------------------------------

// Resolving an address sends a multicast solicitation to its solicited-node group from our
// link-local address with our link-layer address; the answer makes the entry reachable and
// releases the queued packet.
static void solicit_resolves(struct ktest *t)
{
	struct ndt_fx fx;

	if (ndt_start(t, &fx)) {
		struct neighbour *n = __neigh_lookup(&nd_tbl, &ndt_peer, fx.dev, 1);
		struct ndt_sent s;

		KTEST_ASSERT(t, n);
		KTEST_EXPECT(t, n->ops == &ndisc_hh_ops || n->ops == &ndisc_generic_ops);
		KTEST_EXPECT_EQ(t, neigh_event_send(n, nullptr), 1);
		bool sent = ndt_take(fx.dev, NDISC_NEIGHBOUR_SOLICITATION, &s);
		KTEST_EXPECT(t, sent);
		if (sent) {
			const struct nd_msg *ns = (const struct nd_msg *)s.body;
			struct in6_addr snm = ndt_snm(&ndt_peer);

			KTEST_EXPECT(t, ipv6_addr_equal(&s.ip6.daddr, &snm));
			KTEST_EXPECT(t, ipv6_addr_type(&s.ip6.saddr) & IPV6_ADDR_LINKLOCAL);
			KTEST_EXPECT_EQ(t, s.ip6.hop_limit, 255);
			KTEST_EXPECT(t, s.csum_ok);
			KTEST_EXPECT(t, ipv6_addr_equal(&ns->target, &ndt_peer));
			KTEST_EXPECT_EQ(t, s.len, 32);
			KTEST_EXPECT(t, s.body[24] == ND_OPT_SOURCE_LL_ADDR && s.body[25] == 1);
			KTEST_EXPECT_MEMEQ(t, s.body + 26, fx.dev->dev_addr, ETH_ALEN);
			static const u8 mc[ETH_ALEN] = { 0x33, 0x33, 0xff, 0, 0, 2 };
			KTEST_EXPECT_MEMEQ(t, s.eth_dst, mc, ETH_ALEN);
		}
		u8 msg[64];
		int len = ndt_msg_na(msg, &ndt_peer, ICMPV6_NA_SOLICITED | ICMPV6_NA_OVERRIDE, ndt_peer_mac);
		struct ndt_pkt p = { ndt_peer, ndt_local, 255, msg, len };
		ndt_deliver(fx.dev, &p);
		KTEST_EXPECT_EQ(t, ndt_entry(fx.dev, &ndt_peer), NUD_REACHABLE);
		neigh_release(n);
	}
	ndt_stop(&fx);
}

// ---- router messages and redirects ------------------------------------------------------------

// Messages shorter than their fixed part, and router messages from the wrong sources, change
// nothing: no entry for the sender, no hop-limit or MTU change.
static void short_and_misaddressed(struct ktest *t)
{
	static const struct in6_addr allnodes = ndisc_allnodes_addr;
	static const struct in6_addr allrouters = ndisc_allrouters_addr;
	static const struct {
		const char *name;
		u8 type;
		int len;
		const struct in6_addr *saddr, *daddr;
	} rows[] = {
		{ "redirect of 8 bytes", NDISC_REDIRECT, 8, &ndt_ll_peer, &ndt_local },
		{ "redirect of 39 bytes", NDISC_REDIRECT, 39, &ndt_ll_peer, &ndt_local },
		{ "advertisement of 12 bytes", NDISC_ROUTER_ADVERTISEMENT, 12, &ndt_ll_peer, &allnodes },
		{ "advertisement from a global source", NDISC_ROUTER_ADVERTISEMENT, 16, &ndt_peer,
		  &allnodes },
		{ "solicitation of 4 bytes", NDISC_ROUTER_SOLICITATION, 4, &ndt_ll_peer, &allrouters },
		{ "advertisement of 20 bytes", NDISC_NEIGHBOUR_ADVERTISEMENT, 20, &ndt_ll_peer, &ndt_local },
	};
	struct ndt_fx fx;

	if (ndt_start(t, &fx)) {
		int hop = fx.idev->cnf.hop_limit;

		for (const auto &r : rows) {
			u8 msg[64] = {};

			ndt_reset(&fx);
			msg[0] = r.type;
			msg[4] = 200; // a hop limit an advertisement would install
			struct ndt_pkt p = { *r.saddr, *r.daddr, 255, msg, r.len };
			ndt_deliver(fx.dev, &p);
			KTEST_EXPECT_MSG(t, ndt_entry(fx.dev, r.saddr) == -1, "%s: entry", r.name);
			KTEST_EXPECT_MSG(t, fx.idev->cnf.hop_limit == hop, "%s: hop limit %d", r.name,
					 fx.idev->cnf.hop_limit);
		}
	}
	ndt_stop(&fx);
}

// The link parameters of an advertisement: milliseconds to ticks, at least 0.1 s, and a
// reachable time beyond the representable range ignored.
static void ra_link_params(struct ktest *t)
{
	static const struct {
		u32 retrans_ms, reachable_ms;
		int retrans, base;
	} rows[] = {
		{ 1, 0, 25, -1 },
		{ 1000, 30000, 250, 7500 },
		{ 0, 100, -1, 25 },
		{ 4000, 2863310999U, 1000, 715827749 },
		{ 0, 2863311000U, -1, -1 },
	};
	struct ndt_fx fx;

	if (ndt_start(t, &fx)) {
		struct neigh_parms *p = fx.idev->nd_parms;

		KTEST_ASSERT(t, p);
		for (const auto &r : rows) {
			NEIGH_VAR_SET(p, RETRANS_TIME, 7);
			NEIGH_VAR_SET(p, BASE_REACHABLE_TIME, 7);
			NEIGH_VAR_SET(p, GC_STALETIME, 7);
			ndisc_ra_link_params(fx.idev, r.retrans_ms, r.reachable_ms);
			KTEST_EXPECT_EQ(t, NEIGH_VAR(p, RETRANS_TIME), r.retrans < 0 ? 7 : r.retrans);
			KTEST_EXPECT_EQ(t, NEIGH_VAR(p, BASE_REACHABLE_TIME), r.base < 0 ? 7 : r.base);
			KTEST_EXPECT_EQ(t, NEIGH_VAR(p, GC_STALETIME), r.base < 0 ? 7 : 3 * r.base);
		}
	}
	ndt_stop(&fx);
}

// A full advertisement: the hop limit only rises, an MTU option outside [1280, device MTU]
// is ignored, a valid one becomes the interface MTU; the router's entry is stale with its
// address and the router flag.
static void ra_hop_limit_and_mtu(struct ktest *t)
{
	static const struct in6_addr allnodes = ndisc_allnodes_addr;
	static const struct {
		u8 hop;
		u32 mtu;
		int want_hop; // -1: unchanged
		int want_mtu; // -1: unchanged
	} rows[] = {
		{ 200, 1279, 200, -1 },
		{ 10, 1400, -1, 1400 },
		{ 0, 1501, -1, -1 },
		{ 0, 1280, -1, 1280 },
	};
	struct ndt_fx fx;

	if (ndt_start(t, &fx)) {
		for (const auto &r : rows) {
			u8 msg[40] = {};
			int hop = fx.idev->cnf.hop_limit, mtu = fx.idev->cnf.mtu6;

			msg[0] = NDISC_ROUTER_ADVERTISEMENT;
			msg[4] = r.hop;
			// options: source link-layer address, MTU
			msg[16] = ND_OPT_SOURCE_LL_ADDR;
			msg[17] = 1;
			memcpy(msg + 18, ndt_peer_mac, ETH_ALEN);
			msg[24] = ND_OPT_MTU;
			msg[25] = 1;
			msg[28] = (u8)(r.mtu >> 24);
			msg[29] = (u8)(r.mtu >> 16);
			msg[30] = (u8)(r.mtu >> 8);
			msg[31] = (u8)r.mtu;
			struct ndt_pkt p = { ndt_ll_peer, allnodes, 255, msg, 32 };
			ndt_reset(&fx);
			ndt_deliver(fx.dev, &p);
			KTEST_EXPECT_EQ(t, fx.idev->cnf.hop_limit, r.want_hop < 0 ? hop : r.want_hop);
			KTEST_EXPECT_EQ(t, fx.idev->cnf.mtu6, r.want_mtu < 0 ? mtu : r.want_mtu);
			u8 ha[ETH_ALEN], flags = 0;
			KTEST_EXPECT_EQ(t, ndt_entry(fx.dev, &ndt_ll_peer, ha, &flags), NUD_STALE);
			KTEST_EXPECT_MEMEQ(t, ha, ndt_peer_mac, ETH_ALEN);
			KTEST_EXPECT(t, flags & NTF_ROUTER);
		}
		// The device outlives the case, and the advertised MTU stays in its routes: a raise
		// through an advertisement does not reach them. Changes of the device MTU do, step by
		// step from the advertised value, so the device leaves as it came.
		unsigned int dev_mtu = fx.dev->mtu;

		rtnl_lock();
		KTEST_EXPECT_EQ(t, dev_set_mtu(fx.dev, (int)dev_mtu - 1), 0);
		KTEST_EXPECT_EQ(t, dev_set_mtu(fx.dev, (int)dev_mtu), 0);
		rtnl_unlock();
		KTEST_EXPECT_EQ(t, fx.idev->cnf.mtu6, (int)dev_mtu);
	}
	ndt_stop(&fx);
}

KTEST_SUITE(net_ndisc, KTEST_CASE(parse_options_table), KTEST_CASE(next_option_walk),
	    KTEST_CASE(lladdr_option_size), KTEST_CASE(mc_map_by_type),
	    KTEST_CASE(table_key_and_hash), KTEST_CASE(ns_table), KTEST_CASE(ns_tentative),
	    KTEST_CASE(na_table), KTEST_CASE(na_for_our_address), KTEST_CASE(solicit_resolves),
	    KTEST_CASE(short_and_misaddressed), KTEST_CASE(ra_link_params),
	    KTEST_CASE(ra_hop_limit_and_mtu));
