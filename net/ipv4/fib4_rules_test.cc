// IPv4 policy rules and the namespace FIB lookup: the merged fast path until the first rule
// change, the switch to the rule walk, what rules select, refuse and report. Each case runs in
// a namespace of its own (fib_frontend_fixture.h).
#include "fib_frontend_fixture.h"
#include "../core/net_testkit.h"


// Drives the rule code from the outside: a case fills a rule_spec, rule_send turns it into a
// netlink request, and the effect is read back through fib_ask lookups, through fields of the
// namespace or through rule_dump, which collects the kernel's answer into seen_rule records.
// Routes go in through route_add, often with the same prefix in two tables on different devices,
// so that the device in the result shows which table answered. The cases share no namespace, but
// within a case order matters, since the first accepted rule change ends the merged state and
// rules stay installed until deleted.
struct rule_spec {
	int type; // RTM_NEWRULE or RTM_DELRULE
	u8 action, tos;
	u32 table; // FRA_TABLE when non-zero
	u32 pref; // FRA_PRIORITY when non-zero
	__be32 src;
	u8 src_len;
	__be32 dst;
	u8 dst_len;
	u32 flow; // FRA_FLOW when non-zero
	int suppress_prefixlen; // -1: none
};

// The initializers are positional, so a field added to rule_spec must be added here at the same
// place. The final -1 has to be spelled out: a 0 there would be a real limit that suppresses
// default routes.
static constexpr rule_spec RULE = { RTM_NEWRULE, FR_ACT_TO_TBL, 0, 0, 0, 0, 0, 0, 0, 0, -1 };

// Zero fields are left out of the request instead of being sent as zero. With FR_ACT_TO_TBL, a
// table of 0 thus asks fib4_rule_configure to pick an unused one. Addresses depend on their
// length, not their value, because the kernel reads FRA_SRC and FRA_DST whenever the length is
// non-zero.
static int rule_send(struct fibns *ns, const struct rule_spec &s)
{
	struct netkit_rule_req r;

	netkit_rule_req_init(&r, s.type, AF_INET, s.action, s.tos, s.src_len, s.dst_len);
	if (s.table)
		netkit_attr_put_u32(&r.h, FRA_TABLE, s.table);
	if (s.pref)
		netkit_attr_put_u32(&r.h, FRA_PRIORITY, s.pref);
	if (s.src_len)
		netkit_attr_put_u32(&r.h, FRA_SRC, (__force u32)s.src);
	if (s.dst_len)
		netkit_attr_put_u32(&r.h, FRA_DST, (__force u32)s.dst);
	if (s.flow)
		netkit_attr_put_u32(&r.h, FRA_FLOW, s.flow);
	// Zero is a meaningful limit here, so the test is for the sign and not for non-zero.
	if (s.suppress_prefixlen >= 0)
		netkit_attr_put_u32(&r.h, FRA_SUPPRESS_PREFIXLEN, (u32)s.suppress_prefixlen);
	return rt_ack(ns->rt, &r, r.h.nlmsg_len);
}

// A route of prefix/len in table through dev, optionally via gw; the request's error.
static int route_add(struct fibns *ns, u32 table, __be32 dst, int len, struct net_device *dev,
		     __be32 gw = 0, u8 type = RTN_UNICAST)
{
	struct rreq r;

	// A unicast route without a gateway is directly connected and gets link scope; gateway routes
	// and the other types get universe scope.
	rreq_init(&r, RTM_NEWROUTE, NLM_F_CREATE, dst, len, table, type,
		  type == RTN_UNICAST && !gw ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE);
	if (dev)
		rreq_put_u32(&r, RTA_OIF, (u32)dev->ifindex);
	if (gw)
		rreq_put_u32(&r, RTA_GATEWAY, (__force u32)gw);
	return rreq_send(ns->rt, &r);
}

static struct net_device *res_dev(const struct fib_result *res)
{
	// Uses the next hop the lookup selected, not simply the first one of the route.
	return res->fi ? res->fi->fib_nh[res->nh_sel].nh_dev : nullptr;
}

static void merged_until_first_rule(struct ktest *t)
{
	struct fib_result res;
	struct fib_table *local, *main;
	struct fibns ns;

	if (!fibns_start(t, &ns))
		goto out;
	KTEST_ASSERT(t, fib_ifa_add(ns.dev[0], A4(10, 0, 0, 1), 24) == 0);
	KTEST_EXPECT_EQ(t, route_add(&ns, RT_TABLE_MAIN, A4(10, 40, 0, 0), 16, nullptr, 0,
				     RTN_PROHIBIT), 0);

	local = fib_get_table(ns.net, RT_TABLE_LOCAL);
	main = fib_get_table(ns.net, RT_TABLE_MAIN);
	KTEST_ASSERT(t, local && main);
	// Adding the address has already created both tables, since fib_magic writes to local and
	// main, and neither that nor the route request sets the flag.
	KTEST_EXPECT(t, !ns.net->ipv4.fib_has_custom_rules);
	KTEST_EXPECT(t, local->tb_data == main->tb_data);

	// Fast path: the main table answers for local routes, and a prohibit route's own error
	// is not passed on.
	KTEST_EXPECT_EQ(t, fib_ask(ns.net, A4(10, 0, 0, 1), &res), 0);
	KTEST_EXPECT_EQ(t, res.type, RTN_LOCAL);
	// fib_lookup drops the main table's error, finds no route in the default table either, and
	// returns its initial -ENETUNREACH.
	KTEST_EXPECT_EQ(t, fib_ask(ns.net, A4(10, 40, 1, 1), &res), -ENETUNREACH);

	// Any rule change splits the tables and switches to the rule walk for good.
	{
		struct rule_spec s = RULE;

		s.table = 100;
		s.pref = 100;
		s.src = A4(10, 77, 0, 0);
		s.src_len = 16;
		KTEST_EXPECT_EQ(t, rule_send(&ns, s), 0);
		s.type = RTM_DELRULE;
		KTEST_EXPECT_EQ(t, rule_send(&ns, s), 0);
	}
	// Still set with just the three default rules left: fib4_rule_delete sets the flag as well,
	// and the rule code clears it only in fib4_rules_init.
	KTEST_EXPECT(t, ns.net->ipv4.fib_has_custom_rules);
	// The pointer must be fetched again, because fib_unmerge replaces the local table and hands
	// the old one to fib_free_table. The main table object stays, so main can be kept.
	local = fib_get_table(ns.net, RT_TABLE_LOCAL);
	KTEST_ASSERT(t, local != nullptr);
	KTEST_EXPECT(t, local->tb_data != main->tb_data);

	KTEST_EXPECT_EQ(t, fib_ask(ns.net, A4(10, 0, 0, 1), &res), 0);
	KTEST_EXPECT_EQ(t, res.type, RTN_LOCAL);
	KTEST_EXPECT(t, res.table == local);
	// The same lookup as before the split now reports the prohibit route's own error:
	// fib4_rule_action returns what the table said, and __fib_lookup rewrites only -ESRCH.
	KTEST_EXPECT_EQ(t, fib_ask(ns.net, A4(10, 40, 1, 1), &res), -EACCES);

	// The main table on its own no longer holds the local routes.
	{
		struct flowi4 fl4;

		memset(&fl4, 0, sizeof(fl4));
		fl4.daddr = A4(10, 0, 0, 1);
		rcu_read_lock();
		KTEST_EXPECT_EQ(t, fib_table_lookup(main, &fl4, &res, FIB_LOOKUP_NOREF), 0);
		rcu_read_unlock();
		KTEST_EXPECT_EQ(t, res.type, RTN_UNICAST);
		KTEST_EXPECT_EQ(t, res.prefixlen, 24);
	}

	// Addresses added later land in the split local table and are still found.
	KTEST_ASSERT(t, fib_ifa_add(ns.dev[1], A4(10, 1, 0, 1), 24) == 0);
	KTEST_EXPECT_EQ(t, fib_ask(ns.net, A4(10, 1, 0, 1), &res), 0);
	KTEST_EXPECT_EQ(t, res.type, RTN_LOCAL);
out:
	fibns_stop(&ns);
}

static void rules_select_tables(struct ktest *t)
{
	struct fib_result res;
	struct fibns ns;
	struct rule_spec s = RULE;

	if (!fibns_start(t, &ns))
		goto out;
	KTEST_ASSERT(t, fib_ifa_add(ns.dev[0], A4(10, 0, 0, 1), 24) == 0);
	KTEST_ASSERT(t, fib_ifa_add(ns.dev[1], A4(10, 1, 0, 1), 24) == 0);
	// Table 100 answers through device 0 and main through device 1 for the same prefix. The route
	// request also creates table 100.
	KTEST_EXPECT_EQ(t, route_add(&ns, 100, A4(10, 50, 0, 0), 16, ns.dev[0]), 0);
	KTEST_EXPECT_EQ(t, route_add(&ns, RT_TABLE_MAIN, A4(10, 50, 0, 0), 16, ns.dev[1]), 0);

	s.table = 100;
	s.pref = 100;
	s.src = A4(10, 77, 0, 0);
	s.src_len = 16;
	s.flow = 0x00050003;
	KTEST_EXPECT_EQ(t, rule_send(&ns, s), 0);

	static const struct {
		__be32 dst, src;
		u8 tos;
		int err;
		int dev; // index into ns.dev
		u32 tclassid;
	} cases[] = {
		{ A4(10, 50, 1, 1), A4(10, 77, 0, 5), 0, 0, 0, 0x00050003 },
		{ A4(10, 50, 1, 1), A4(10, 78, 0, 5), 0, 0, 1, 0 },
		{ A4(10, 50, 1, 1), 0, 0, 0, 1, 0 },
		// Table 100 has nothing for this destination: the walk goes on to main.
		{ A4(10, 1, 0, 9), A4(10, 77, 0, 5), 0, 0, 1, 0 },
		{ A4(198, 51, 100, 1), A4(10, 77, 0, 5), 0, -ENETUNREACH, 0, 0 },
	};
	for (const auto &c : cases) {
		int err = fib_ask(ns.net, c.dst, &res, c.src, c.tos);

		KTEST_EXPECT_MSG(t, err == c.err, "%08x from %08x: %d", ntohl(c.dst), ntohl(c.src),
				 err);
		// res is reused between rows, so it is examined only after a lookup that succeeded as
		// expected.
		if (err == 0 && c.err == 0) {
			KTEST_EXPECT_MSG(t, res_dev(&res) == ns.dev[c.dev], "%08x from %08x: device",
					 ntohl(c.dst), ntohl(c.src));
			KTEST_EXPECT_MSG(t, res.tclassid == c.tclassid, "%08x: realms %#x",
					 ntohl(c.dst), res.tclassid);
		}
	}
	// fib4_rule_configure counts rules with non-zero realms, so the default rules add nothing; the
	// delete below must bring the count back to 0.
	KTEST_EXPECT_EQ(t, ns.net->ipv4.fib_num_tclassid_users, 1);
	s.type = RTM_DELRULE;
	KTEST_EXPECT_EQ(t, rule_send(&ns, s), 0);
	KTEST_EXPECT_EQ(t, ns.net->ipv4.fib_num_tclassid_users, 0);
	KTEST_EXPECT_EQ(t, fib_ask(ns.net, A4(10, 50, 1, 1), &res, A4(10, 77, 0, 5)), 0);
	KTEST_EXPECT(t, res_dev(&res) == ns.dev[1]);
out:
	fibns_stop(&ns);
}

static void rule_actions_and_refusals(struct ktest *t)
{
	// Bits outside 0x1e are refused: 0x01 and 0x20 both leave a remainder, 0x10 does not. Accepted
	// rules stay in place for the rest of the case, all at one preference, so each needs a /16 of
	// its own.
	static const struct {
		const char *what;
		u8 action, tos;
		__be32 dst;
		u8 dst_len;
		int want_add; // the request's error
		int want_lookup; // the lookup of dst afterwards (when the rule went in)
	} cases[] = {
		{ "tos with the low bit", FR_ACT_UNREACHABLE, 0x01, A4(10, 60, 0, 0), 16, -EINVAL, 0 },
		{ "tos with precedence bits", FR_ACT_UNREACHABLE, 0x20, A4(10, 60, 0, 0), 16, -EINVAL,
		  0 },
		{ "unreachable", FR_ACT_UNREACHABLE, 0, A4(10, 61, 0, 0), 16, 0, -ENETUNREACH },
		{ "prohibit", FR_ACT_PROHIBIT, 0, A4(10, 62, 0, 0), 16, 0, -EACCES },
		{ "blackhole", FR_ACT_BLACKHOLE, 0, A4(10, 63, 0, 0), 16, 0, -EINVAL },
		{ "unreachable for one TOS", FR_ACT_UNREACHABLE, 0x10, A4(10, 64, 0, 0), 16, 0, 0 },
	};
	struct fib_result res;
	struct fibns ns;

	if (!fibns_start(t, &ns))
		goto out;
	KTEST_ASSERT(t, fib_ifa_add(ns.dev[0], A4(10, 0, 0, 1), 24) == 0);
	// A default route, so that a lookup a rule does not catch still succeeds.
	KTEST_EXPECT_EQ(t, route_add(&ns, RT_TABLE_MAIN, 0, 0, ns.dev[0], A4(10, 0, 0, 254)), 0);

	for (const auto &c : cases) {
		struct rule_spec s = RULE;

		s.action = c.action;
		s.tos = c.tos;
		s.dst = c.dst;
		s.dst_len = c.dst_len;
		s.pref = 50;
		int err = rule_send(&ns, s);

		KTEST_EXPECT_MSG(t, err == c.want_add, "%s: %d", c.what, err);
		if (c.want_add)
			continue;
		KTEST_EXPECT_MSG(t, fib_ask(ns.net, c.dst | A4(0, 0, 1, 1), &res) == c.want_lookup,
				 "%s: lookup", c.what);
	}
	// The TOS rule catches only its own TOS.
	KTEST_EXPECT_EQ(t, fib_ask(ns.net, A4(10, 64, 1, 1), &res, 0, 0x10), -ENETUNREACH);

	// A table rule without a table gets a new one: the lowest unused id.
	KTEST_EXPECT(t, fib_get_table(ns.net, 1) == nullptr);
	// The first rule takes id 1, which then exists, so the second one moves on to id 2.
	for (u32 id = 1; id <= 2; id++) {
		struct rule_spec s = RULE;

		s.pref = 60 + id;
		KTEST_EXPECT_EQ(t, rule_send(&ns, s), 0);
		KTEST_EXPECT_MSG(t, fib_get_table(ns.net, id) != nullptr, "table %u", id);
	}
out:
	fibns_stop(&ns);
}

static void suppress_default_routes(struct ktest *t)
{
	struct fib_result res;
	struct fibns ns;
	struct rule_spec s = RULE;

	if (!fibns_start(t, &ns))
		goto out;
	KTEST_ASSERT(t, fib_ifa_add(ns.dev[0], A4(10, 0, 0, 1), 24) == 0);
	KTEST_ASSERT(t, fib_ifa_add(ns.dev[1], A4(10, 1, 0, 1), 24) == 0);
	KTEST_EXPECT_EQ(t, route_add(&ns, RT_TABLE_MAIN, 0, 0, ns.dev[0], A4(10, 0, 0, 254)), 0);
	KTEST_EXPECT_EQ(t, route_add(&ns, 100, 0, 0, ns.dev[1], A4(10, 1, 0, 254)), 0);

	// main, but not its default route; then table 100.
	s.table = RT_TABLE_MAIN;
	s.pref = 10;
	s.suppress_prefixlen = 0;
	KTEST_EXPECT_EQ(t, rule_send(&ns, s), 0);
	// Starting again from RULE also drops the limit of 0, which would otherwise suppress table
	// 100's default route too.
	s = RULE;
	s.table = 100;
	s.pref = 20;
	KTEST_EXPECT_EQ(t, rule_send(&ns, s), 0);

	// Main's default route has prefix length 0, and 0 <= 0 suppresses it, so the walk reaches
	// table 100 and device 1.
	KTEST_EXPECT_EQ(t, fib_ask(ns.net, A4(198, 51, 100, 1), &res), 0);
	KTEST_EXPECT(t, res_dev(&res) == ns.dev[1]);
	KTEST_EXPECT_EQ(t, res.prefixlen, 0);
	// Here main's connected /24 is found; 24 is above the limit of 0, so the result stands.
	KTEST_EXPECT_EQ(t, fib_ask(ns.net, A4(10, 0, 0, 9), &res), 0);
	KTEST_EXPECT(t, res_dev(&res) == ns.dev[0]);
	KTEST_EXPECT_EQ(t, res.prefixlen, 24);
out:
	fibns_stop(&ns);
}

struct seen_rule {
	u32 pref, table;
	u8 src_len, dst_len, tos, action;
	__be32 src, dst;
	u32 flow;
};

// Returns how many rules the kernel reported, or -1 on any failure. At most max of them are
// stored, but counting goes on beyond that, so a surplus shows in the result.
static int rule_dump(struct fibns *ns, struct seen_rule *out, int max)
{
	struct {
		struct nlmsghdr h;
		struct fib_rule_hdr frh;
	} req;
	int count = 0;

	memset(&req, 0, sizeof(req));
	req.h.nlmsg_len = sizeof(req);
	req.h.nlmsg_type = RTM_GETRULE;
	req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	req.frh.family = AF_INET;
	if (rt_send(ns->rt, &req, sizeof(req)) < 0)
		return -1;
	// The bound on reads makes a dump that never sends NLMSG_DONE fail instead of looping forever.
	for (int rounds = 0; rounds < 16; rounds++) {
		int n = rt_read(ns->rt);

		if (n <= 0)
			return -1;
		for (struct nlmsghdr *nlh = (struct nlmsghdr *)rdbuf; nlmsg_ok(nlh, n);
		     nlh = nlmsg_next(nlh, &n)) {
			// Checked before the payload is read as a rule header, which the closing message does
			// not carry.
			if (nlh->nlmsg_type == NLMSG_DONE)
				return count;
			const struct fib_rule_hdr *frh = (const struct fib_rule_hdr *)nlmsg_data(nlh);
			struct nlattr *tb[FRA_MAX + 1];

			if (nlh->nlmsg_type != RTM_NEWRULE ||
			    nlmsg_parse(nlh, sizeof(*frh), tb, FRA_MAX, nullptr) < 0)
				return -1;
			if (count < max) {
				struct seen_rule *r = &out[count];

				memset(r, 0, sizeof(*r));
				r->pref = tb[FRA_PRIORITY] ? nla_get_u32(tb[FRA_PRIORITY]) : 0;
				// The header's table field is a single byte, so the attribute, which holds the
				// full id, takes precedence.
				r->table = tb[FRA_TABLE] ? nla_get_u32(tb[FRA_TABLE]) : frh->table;
				r->src_len = frh->src_len;
				r->dst_len = frh->dst_len;
				r->tos = frh->tos;
				r->action = frh->action;
				r->src = tb[FRA_SRC] ? (__force __be32)nla_get_u32(tb[FRA_SRC]) : 0;
				r->dst = tb[FRA_DST] ? (__force __be32)nla_get_u32(tb[FRA_DST]) : 0;
				r->flow = tb[FRA_FLOW] ? nla_get_u32(tb[FRA_FLOW]) : 0;
			}
			count++;
		}
	}
	return -1;
}

static void default_rules_and_dump(struct ktest *t)
{
	struct seen_rule seen[8];
	struct fibns ns;
	int n;

	if (!fibns_start(t, &ns))
		goto out;
	n = rule_dump(&ns, seen, 8);
	KTEST_ASSERT(t, n == 3);
	static const u32 prefs[] = { 0, 32766, 32767 }, tables[] = { 255, 254, 253 };
	for (int i = 0; i < 3; i++) {
		KTEST_EXPECT_EQ(t, seen[i].pref, prefs[i]);
		KTEST_EXPECT_EQ(t, seen[i].table, tables[i]);
		KTEST_EXPECT_EQ(t, seen[i].action, FR_ACT_TO_TBL);
		// The sum of these unsigned fields is 0 only if each is 0, meaning the rule matches every
		// packet.
		KTEST_EXPECT_EQ(t, seen[i].src_len + seen[i].dst_len + seen[i].tos, 0);
	}

	{
		struct rule_spec s = RULE;

		s.table = 100;
		s.pref = 5;
		s.src = A4(10, 77, 0, 0);
		s.src_len = 16;
		s.dst = A4(192, 0, 2, 0);
		s.dst_len = 24;
		s.tos = 0x08;
		s.flow = 7;
		KTEST_EXPECT_EQ(t, rule_send(&ns, s), 0);
		// The same rule is found again by every criterion it was given.
		s.type = RTM_NEWRULE;
		n = rule_dump(&ns, seen, 8);
		KTEST_ASSERT(t, n == 4);
		// Preference 5 sorts between the default rules at 0 and 32766, hence index 1.
		KTEST_EXPECT_EQ(t, seen[1].pref, 5u);
		KTEST_EXPECT(t, seen[1].src == A4(10, 77, 0, 0) && seen[1].src_len == 16);
		KTEST_EXPECT(t, seen[1].dst == A4(192, 0, 2, 0) && seen[1].dst_len == 24);
		KTEST_EXPECT_EQ(t, seen[1].tos, 0x08);
		KTEST_EXPECT_EQ(t, seen[1].flow, 7u);

		// A delete naming a different source does not match it.
		s.type = RTM_DELRULE;
		s.src = A4(10, 78, 0, 0);
		// fib4_rule_compare turns the rule down on the source address alone, as everything else
		// still agrees. The rule must survive this for the next delete to succeed.
		KTEST_EXPECT_NE(t, rule_send(&ns, s), 0);
		s.src = A4(10, 77, 0, 0);
		KTEST_EXPECT_EQ(t, rule_send(&ns, s), 0);
		KTEST_EXPECT_EQ(t, rule_dump(&ns, seen, 8), 3);
	}
out:
	fibns_stop(&ns);
}

KTEST_SUITE(fib4_rules,
	    KTEST_CASE(default_rules_and_dump),
	    KTEST_CASE(merged_until_first_rule),
	    KTEST_CASE(rules_select_tables),
	    KTEST_CASE(rule_actions_and_refusals),
	    KTEST_CASE(suppress_default_routes));
