// ICMP under IPsec policies: an error that its own flow's policy refuses still goes back when the
// policy of the offending flow, reversed, admits ICMP, and not when that policy blocks; echo
// requests face the inbound policy like any other protocol.
#include <net/icmp.h>
#include <net/xfrm.h>
#include "icmp_fixture.h"

static const u8 udp8[8] = { 0x30, 0x39, 0x00, 0x35, 0x00, 0x08, 0x00, 0x00 }; // 12345 -> 53

// An outbound policy of ns for traffic to the peer: ICMP, or UDP from port 53 (the reversed
// flow of the offender above).
static struct xfrm_policy *ix_policy(struct net *net, int dir, u8 proto, bool from_53, u8 action,
				     u8 flags, int ntmpl)
{
	struct xfrm_policy *pol = xfrm_policy_alloc(net, GFP_KERNEL);

	if (!pol)
		return NULL;
	pol->family = AF_INET;
	pol->selector.family = AF_INET;
	pol->selector.daddr.a4 = dir == XFRM_POLICY_OUT ? ICMPNS_PEER : ICMPNS_LOCAL;
	pol->selector.prefixlen_d = 32;
	pol->selector.proto = proto;
	if (from_53) {
		pol->selector.sport = htons(53);
		pol->selector.sport_mask = htons(0xffff);
	}
	pol->action = action;
	pol->flags = flags;
	pol->xfrm_nr = (u8)ntmpl;
	for (int i = 0; i < ntmpl; i++) {
		pol->xfrm_vec[i].id.proto = IPPROTO_ESP;
		pol->xfrm_vec[i].mode = XFRM_MODE_TRANSPORT;
		pol->xfrm_vec[i].encap_family = AF_INET;
		pol->xfrm_vec[i].allalgs = 1;
	}
	if (xfrm_policy_insert(dir, pol, 0)) {
		pol->walk.dead = 1;
		xfrm_pol_put(pol);
		return NULL;
	}
	return pol;
}

static void ix_policy_done(struct xfrm_policy *pol, int dir)
{
	if (!pol)
		return;
	xfrm_policy_delete(pol, dir);
	xfrm_pol_put(pol);
}

enum ix_flow_policy : u8 { IX_NONE, IX_ADMITS_ICMP, IX_ALLOWS, IX_BLOCKS };

static void error_route_under_policies(struct ktest *t)
{
	static const struct {
		const char *what;
		bool block_icmp; // the error's own flow is refused
		enum ix_flow_policy flow; // the offending flow's policy, reversed
		bool sent;
	} rows[] = {
		{ "no policy", false, IX_NONE, true },
		{ "ICMP refused, nothing else", true, IX_NONE, false },
		{ "ICMP refused, the flow's policy admits ICMP", true, IX_ADMITS_ICMP, true },
		{ "ICMP refused, the flow's policy lacks the ICMP flag", true, IX_ALLOWS, false },
		{ "ICMP allowed, the flow's policy lacks the ICMP flag", false, IX_ALLOWS, true },
		{ "the flow's policy blocks", false, IX_BLOCKS, false },
	};
	struct icmpns ns;

	KTEST_ASSERT(t, icmpns_start(t, &ns));
	ns.net->ipv4.sysctl_icmp_ratemask = 0;
	for (const auto &r : rows) {
		struct icmpns_pkt p = { ICMPNS_PEER, ICMPNS_LOCAL, IPPROTO_UDP, 0, 0, PACKET_HOST,
					udp8, 8 };
		struct xfrm_policy *icmp_pol = NULL, *flow_pol = NULL;

		if (r.block_icmp) {
			icmp_pol = ix_policy(ns.net, XFRM_POLICY_OUT, IPPROTO_ICMP, false,
					     XFRM_POLICY_BLOCK, 0, 0);
			KTEST_ASSERT(t, icmp_pol);
		}
		if (r.flow != IX_NONE) {
			flow_pol = ix_policy(ns.net, XFRM_POLICY_OUT, IPPROTO_UDP, true,
					     r.flow == IX_BLOCKS ? XFRM_POLICY_BLOCK : XFRM_POLICY_ALLOW,
					     r.flow == IX_ALLOWS ? 0 : XFRM_POLICY_ICMP, 0);
			KTEST_ASSERT(t, flow_pol);
		}

		KTEST_EXPECT_MSG(t, icmpns_error(&ns, &p, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0),
				 "%s: not routed", r.what);
		int n = icmpns_count(&ns);
		KTEST_EXPECT_MSG(t, n == (r.sent ? 1 : 0), "%s: %d sent", r.what, n);

		ix_policy_done(icmp_pol, XFRM_POLICY_OUT);
		ix_policy_done(flow_pol, XFRM_POLICY_OUT);
	}
	icmpns_stop(&ns);
}

// An echo request that arrives unprotected while the inbound policy asks for ESP is dropped
// without an answer; without the policy it is answered.
static void echo_faces_inbound_policy(struct ktest *t)
{
	struct icmpns ns;
	u8 msg[16];
	int len = icmpns_msg(msg, ICMP_ECHO, 0, htonl(0x00070001), "ipsec", 5);
	struct icmpns_pkt p = { ICMPNS_PEER, ICMPNS_LOCAL, IPPROTO_ICMP, 0, 0, PACKET_HOST, msg, len };
	struct xfrm_policy *pol;

	KTEST_ASSERT(t, icmpns_start(t, &ns));
	pol = ix_policy(ns.net, XFRM_POLICY_IN, IPPROTO_ICMP, false, XFRM_POLICY_ALLOW, 0, 1);
	KTEST_ASSERT(t, pol);
	KTEST_EXPECT(t, icmpns_deliver(&ns, &p));
	KTEST_EXPECT_EQ(t, icmpns_count(&ns), 0);
	KTEST_EXPECT_EQ(t, icmpns_mib(ns.net, ICMP_MIB_INMSGS), 0UL);
	ix_policy_done(pol, XFRM_POLICY_IN);

	KTEST_EXPECT(t, icmpns_deliver(&ns, &p));
	KTEST_EXPECT_EQ(t, icmpns_count(&ns), 1);
	icmpns_stop(&ns);
}

KTEST_SUITE(icmp_xfrm, KTEST_CASE(error_route_under_policies),
	    KTEST_CASE(echo_faces_inbound_policy));
