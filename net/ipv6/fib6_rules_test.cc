// IPv6 policy rules: the default rules and their listing, what each action answers, tables that
// have nothing, throw routes and suppressed results letting the walk go on (with every route
// reference given back), selection by traffic class and source, and refused requests. The
// per-table lookup here is the trie's own longest match, so that only the rules are under test.
#include "fib6_fixture.h"
#include "../core/net_testkit.h"


struct f6_rule {
	int type; // RTM_NEWRULE or RTM_DELRULE
	u8 action, tos;
	u32 table; // FRA_TABLE when nonzero
	u32 pref; // FRA_PRIORITY when nonzero
	struct in6_addr src, dst;
	u8 src_len, dst_len;
	u32 flags;
	int suppress_prefixlen; // -1: none
};

static const struct f6_rule RULE6 = { RTM_NEWRULE, FR_ACT_TO_TBL, 0, 0, 0, {}, {}, 0, 0, 0, -1 };

static int f6_rule_send(struct socket *s, const struct f6_rule &x)
{
	struct netkit_rule_req r;

	netkit_rule_req_init(&r, x.type, AF_INET6, x.action, x.tos, x.src_len, x.dst_len);
	r.frh.flags = x.flags;
	if (x.table)
		netkit_attr_put_u32(&r.h, FRA_TABLE, x.table);
	if (x.pref)
		netkit_attr_put_u32(&r.h, FRA_PRIORITY, x.pref);
	if (x.src_len)
		netkit_attr_put(&r.h, FRA_SRC, &x.src, 16);
	if (x.dst_len)
		netkit_attr_put(&r.h, FRA_DST, &x.dst, 16);
	if (x.suppress_prefixlen >= 0)
		netkit_attr_put_u32(&r.h, FRA_SUPPRESS_PREFIXLEN, (u32)x.suppress_prefixlen);
	return f6_ack(s, &r, r.h.nlmsg_len);
}

struct f6rns {
	struct f6ns f;
	struct socket *rt;
};

static bool f6rns_start(struct ktest *t, struct f6rns *ns)
{
	ns->rt = nullptr;
	if (!f6ns_start(t, &ns->f))
		return false;
	if (__sock_create(ns->f.net, PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &ns->rt, 1) < 0)
		ns->rt = nullptr;
	KTEST_EXPECT(t, ns->rt != nullptr);
	return ns->rt != nullptr;
}

static void f6rns_stop(struct ktest *t, struct f6rns *ns)
{
	if (ns->rt)
		sock_release(ns->rt);
	f6ns_stop(t, &ns->f);
}

// A route of table id (made when missing).
static struct rt6_info *f6r_route(struct f6rns *ns, u32 id, const struct in6_addr &dst, int dlen,
				  int error = 0)
{
	struct fib6_table *tb;
	struct rt6_info *rt;

	rtnl_lock();
	tb = fib6_new_table(ns->f.net, id);
	rtnl_unlock();
	if (!tb)
		return nullptr;
	rt = f6_route(&ns->f, dst, dlen, IP6_RT_PRIO_USER,
		      RT6F_UP | (error ? RT6F_REJECT | RT6F_NONEXTHOP : 0));
	if (!rt)
		return nullptr;
	rt->rt6i_table = tb;
	rt->dst.error = (short)error;
	if (f6_add(&ns->f, rt))
		return nullptr;
	return rt;
}

// The per-table lookup handed to the rules: the longest match's head route (the null route when
// only the root answers), referenced.
static struct rt6_info *f6r_table_lookup(struct net *, struct fib6_table *table,
					 struct flowi6 *fl6, int)
{
	struct fib6_node *fn;
	struct rt6_info *rt;

	read_lock_bh(&table->tb6_lock);
	fn = fib6_lookup(&table->tb6_root, &fl6->daddr, &fl6->saddr);
	rt = fn->leaf;
	dst_hold(&rt->dst);
	read_unlock_bh(&table->tb6_lock);
	return rt;
}

// Asks the rules; returns the route (the caller releases it) and its error in *err.
static struct rt6_info *f6r_ask(struct f6rns *ns, const struct in6_addr &dst, int *err,
				const struct in6_addr *src = nullptr, u8 tclass = 0,
				struct flowi6 *out = nullptr)
{
	struct flowi6 fl6;
	struct dst_entry *d;

	memset(&fl6, 0, sizeof(fl6));
	fl6.daddr = dst;
	if (src)
		fl6.saddr = *src;
	fl6.flowlabel = ip6_make_flowinfo(tclass, 0);
	d = fib6_rule_lookup(ns->f.net, &fl6, src ? LOOKUP6_F_HAS_SADDR : 0, f6r_table_lookup);
	*err = d->error;
	if (out)
		*out = fl6;
	return (struct rt6_info *)d;
}

struct f6_seen_rule {
	u32 pref, table;
	u8 src_len, dst_len, tos, action;
	struct in6_addr src, dst;
};

static int f6_rule_dump(struct socket *s, struct f6_seen_rule *out, int max)
{
	struct {
		struct nlmsghdr h;
		struct fib_rule_hdr frh;
	} req;

	memset(&req, 0, sizeof(req));
	req.h.nlmsg_len = sizeof(req);
	req.h.nlmsg_type = RTM_GETRULE;
	req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	req.frh.family = AF_INET6;
	if (rt_send(s, &req, sizeof(req)) < 0)
		return -1;
	return rt_read_dump(s, [&](struct nlmsghdr *nlh, int n) {
		const struct fib_rule_hdr *frh = (const struct fib_rule_hdr *)nlmsg_data(nlh);
		struct nlattr *tb[FRA_MAX + 1];

		if (nlh->nlmsg_type != RTM_NEWRULE || frh->family != AF_INET6 ||
		    nlmsg_parse(nlh, sizeof(*frh), tb, FRA_MAX, nullptr) < 0)
			return -2;
		if (n < max) {
			struct f6_seen_rule *r = &out[n];

			memset(r, 0, sizeof(*r));
			r->pref = tb[FRA_PRIORITY] ? nla_get_u32(tb[FRA_PRIORITY]) : 0;
			r->table = tb[FRA_TABLE] ? nla_get_u32(tb[FRA_TABLE]) : frh->table;
			r->src_len = frh->src_len;
			r->dst_len = frh->dst_len;
			r->tos = frh->tos;
			r->action = frh->action;
			if (tb[FRA_SRC] && nla_len(tb[FRA_SRC]) == 16)
				memcpy(&r->src, nla_data(tb[FRA_SRC]), 16);
			if (tb[FRA_DST] && nla_len(tb[FRA_DST]) == 16)
				memcpy(&r->dst, nla_data(tb[FRA_DST]), 16);
		}
		return 1;
	});
}

static void default_rules_listed_and_found_again(struct ktest *t)
{
	static struct f6_seen_rule seen[8];
	struct f6rns ns;
	int n;

	if (!f6rns_start(t, &ns))
		goto out;
	n = f6_rule_dump(ns.rt, seen, 8);
	KTEST_ASSERT(t, n == 2);
	KTEST_EXPECT_EQ(t, seen[0].pref, 0u);
	KTEST_EXPECT_EQ(t, seen[0].table, 255u);
	KTEST_EXPECT_EQ(t, seen[1].pref, 32766u);
	KTEST_EXPECT_EQ(t, seen[1].table, 254u);
	for (int i = 0; i < 2; i++) {
		KTEST_EXPECT_EQ(t, seen[i].action, FR_ACT_TO_TBL);
		KTEST_EXPECT_EQ(t, seen[i].src_len + seen[i].dst_len + seen[i].tos, 0);
	}

	{
		struct f6_rule r = RULE6;

		r.table = 100;
		r.src = A6(0x2001, 0xdb8, 1);
		r.src_len = 48;
		r.dst = A6(0x2001, 0xdb8, 0x99);
		r.dst_len = 64;
		r.tos = 0x20;
		KTEST_EXPECT_EQ(t, f6_rule_send(ns.rt, r), 0);
		// No priority given: the family's default one, between the two default rules.
		n = f6_rule_dump(ns.rt, seen, 8);
		KTEST_ASSERT(t, n == 3);
		KTEST_EXPECT_EQ(t, seen[1].pref, 0x3fffu);
		KTEST_EXPECT_EQ(t, seen[1].table, 100u);
		KTEST_EXPECT(t, seen[1].src_len == 48 && ipv6_addr_equal(&seen[1].src, &r.src));
		KTEST_EXPECT(t, seen[1].dst_len == 64 && ipv6_addr_equal(&seen[1].dst, &r.dst));
		KTEST_EXPECT_EQ(t, seen[1].tos, 0x20);
		KTEST_EXPECT(t, fib6_get_table(ns.f.net, 100) != nullptr);

		// A delete naming another source, or another class, finds nothing.
		r.type = RTM_DELRULE;
		r.src = A6(0x2001, 0xdb8, 2);
		KTEST_EXPECT_NE(t, f6_rule_send(ns.rt, r), 0);
		r.src = A6(0x2001, 0xdb8, 1);
		r.tos = 0x28;
		KTEST_EXPECT_NE(t, f6_rule_send(ns.rt, r), 0);
		r.tos = 0x20;
		KTEST_EXPECT_EQ(t, f6_rule_send(ns.rt, r), 0);
		KTEST_EXPECT_EQ(t, f6_rule_dump(ns.rt, seen, 8), 2);
	}
	// A table rule needs a table.
	{
		struct f6_rule r = RULE6;

		r.pref = 50;
		KTEST_EXPECT_EQ(t, f6_rule_send(ns.rt, r), -EINVAL);
		r.dst_len = 129;
		r.table = 100;
		KTEST_EXPECT_EQ(t, f6_rule_send(ns.rt, r), -EINVAL);
	}
out:
	f6rns_stop(t, &ns);
}

static void actions_and_fallthrough(struct ktest *t)
{
	struct f6rns ns;
	struct rt6_info *local, *main64, *thr, *rt;
	struct net *net;
	int err, ref_main, ref_thr;

	if (!f6rns_start(t, &ns))
		goto out;
	net = ns.f.net;
	local = f6r_route(&ns, RT6_TABLE_LOCAL, A6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 1), 128);
	main64 = f6r_route(&ns, RT6_TABLE_MAIN, A6(0x2001, 0xdb8), 32);
	thr = f6r_route(&ns, 100, A6(0x2001, 0xdb8, 5), 48, -EAGAIN);
	KTEST_ASSERT(t, local && main64 && thr);
	KTEST_ASSERT(t, f6r_route(&ns, 100, A6(0x2001, 0xdb8, 6), 48) != nullptr);
	KTEST_ASSERT(t, f6r_route(&ns, 200, A6(0x2001, 0xdb8, 0x77), 48, -EAGAIN) != nullptr);

	static const struct {
		u8 action;
		u32 table;
		u16 group; // of the rule's destination, 2001:db8:<group>::/48
		u32 pref;
	} rules[] = {
		{ FR_ACT_PROHIBIT, 0, 0xa, 100 },
		{ FR_ACT_UNREACHABLE, 0, 0xb, 101 },
		{ FR_ACT_BLACKHOLE, 0, 0xc, 102 },
		{ FR_ACT_TO_TBL, 100, 0, 110 }, // every destination: table 100 first
		{ FR_ACT_TO_TBL, 200, 0, 120 },
	};
	for (const auto &r : rules) {
		struct f6_rule x = RULE6;

		x.action = r.action;
		x.table = r.table;
		x.pref = r.pref;
		if (r.group) {
			x.dst = A6(0x2001, 0xdb8, r.group);
			x.dst_len = 48;
		}
		KTEST_EXPECT_EQ(t, f6_rule_send(ns.rt, x), 0);
	}

	ref_main = atomic_read(&main64->dst.__refcnt);
	ref_thr = atomic_read(&thr->dst.__refcnt);
	static const struct {
		const char *what;
		struct in6_addr dst;
		int which; // 0 local, 1 main, 2 prohibit, 3 null, 4 blackhole, 5 table 100's /48
		int err;
	} cases[] = {
		{ "local before main", A6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 1), 0, 0 },
		{ "main", A6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 2), 1, 0 },
		{ "prohibit over main", A6(0x2001, 0xdb8, 0xa, 0, 0, 0, 0, 1), 2, -EACCES },
		{ "unreachable", A6(0x2001, 0xdb8, 0xb, 0, 0, 0, 0, 1), 3, -ENETUNREACH },
		{ "blackhole", A6(0x2001, 0xdb8, 0xc, 0, 0, 0, 0, 1), 4, -EINVAL },
		{ "throw goes on to main", A6(0x2001, 0xdb8, 5, 0, 0, 0, 0, 1), 1, 0 },
		{ "table 100", A6(0x2001, 0xdb8, 6, 0, 0, 0, 0, 1), 5, 0 },
		{ "nothing anywhere", A6(0x2002), 3, -ENETUNREACH },
		{ "throw, then nothing", A6(0x2001, 0xdb8, 0x77, 0, 0, 0, 0, 1), 1, 0 },
	};
	for (const auto &c : cases) {
		struct rt6_info *want[] = { local, main64, net->ipv6.ip6_prohibit_entry,
					    net->ipv6.ip6_null_entry, net->ipv6.ip6_blk_hole_entry,
					    nullptr };

		rt = f6r_ask(&ns, c.dst, &err);
		if (c.which == 5)
			KTEST_EXPECT_MSG(t, rt->rt6i_table && rt->rt6i_table->tb6_id == 100, "%s", c.what);
		else
			KTEST_EXPECT_MSG(t, rt == want[c.which], "%s: %pI6/%d", c.what,
					 &rt->rt6i_dst.addr, rt->rt6i_dst.plen);
		KTEST_EXPECT_MSG(t, err == c.err, "%s: error %d", c.what, err);
		dst_release(&rt->dst);
	}
	// Every answer was given back, the refused ones included.
	KTEST_EXPECT_EQ(t, atomic_read(&main64->dst.__refcnt), ref_main);
	KTEST_EXPECT_EQ(t, atomic_read(&thr->dst.__refcnt), ref_thr);
out:
	f6rns_stop(t, &ns);
}

static void suppressed_results_let_the_walk_go_on(struct ktest *t)
{
	struct f6rns ns;
	struct rt6_info *def100, *spec200, *rt;
	int err, ref;

	if (!f6rns_start(t, &ns))
		goto out;
	def100 = f6r_route(&ns, 100, A6(0), 0);
	spec200 = f6r_route(&ns, 200, A6(0x2001, 0xdb8), 32);
	KTEST_ASSERT(t, def100 && spec200);
	{
		struct f6_rule x = RULE6;

		x.table = 100;
		x.pref = 10;
		x.suppress_prefixlen = 0;
		KTEST_EXPECT_EQ(t, f6_rule_send(ns.rt, x), 0);
	}
	// Without the default rules, no later rule runs an action after the refusal.
	{
		static const u32 dflt[][2] = { { 0, RT6_TABLE_LOCAL }, { 32766, RT6_TABLE_MAIN } };

		for (const auto &d : dflt) {
			struct f6_rule x = RULE6;

			x.type = RTM_DELRULE;
			x.pref = d[0];
			x.table = d[1];
			KTEST_EXPECT_EQ(t, f6_rule_send(ns.rt, x), 0);
		}
	}
	ref = atomic_read(&def100->dst.__refcnt);

	// Only the refused default route anywhere: no answer, and its reference is given back.
	rt = f6r_ask(&ns, A6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 1), &err);
	KTEST_EXPECT(t, rt == ns.f.net->ipv6.ip6_null_entry);
	KTEST_EXPECT_EQ(t, err, -ENETUNREACH);
	dst_release(&rt->dst);
	KTEST_EXPECT_EQ(t, atomic_read(&def100->dst.__refcnt), ref);

	// A later rule answers instead.
	{
		struct f6_rule x = RULE6;

		x.table = 200;
		x.pref = 20;
		KTEST_EXPECT_EQ(t, f6_rule_send(ns.rt, x), 0);
	}
	rt = f6r_ask(&ns, A6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 1), &err);
	KTEST_EXPECT(t, rt == spec200);
	KTEST_EXPECT_EQ(t, err, 0);
	dst_release(&rt->dst);
	KTEST_EXPECT_EQ(t, atomic_read(&def100->dst.__refcnt), ref);
out:
	f6rns_stop(t, &ns);
}

static void class_and_source_selectors(struct ktest *t)
{
	struct f6rns ns;
	struct rt6_info *in100, *in_main, *rt;
	const struct in6_addr d = A6(0x2001, 0xdb8, 9, 0, 0, 0, 0, 1);
	const struct in6_addr s_in = A6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 5);
	const struct in6_addr s_out = A6(0x2001, 0xdb8, 2, 0, 0, 0, 0, 5);
	int err;

	if (!f6rns_start(t, &ns))
		goto out;
	in100 = f6r_route(&ns, 100, A6(0x2001, 0xdb8, 9), 48);
	in_main = f6r_route(&ns, RT6_TABLE_MAIN, A6(0x2001, 0xdb8, 9), 48);
	KTEST_ASSERT(t, in100 && in_main);
	{
		struct f6_rule x = RULE6;

		// Traffic class 0x28 is prohibited; source 2001:db8:1::/48 goes to table 100, also
		// for flows without a source once one in that prefix would be chosen.
		x.action = FR_ACT_PROHIBIT;
		x.tos = 0x28;
		x.pref = 10;
		KTEST_EXPECT_EQ(t, f6_rule_send(ns.rt, x), 0);
		x = RULE6;
		x.table = 100;
		x.pref = 20;
		x.src = A6(0x2001, 0xdb8, 1);
		x.src_len = 48;
		x.flags = FIB_RULE_FIND_SADDR;
		KTEST_EXPECT_EQ(t, f6_rule_send(ns.rt, x), 0);
	}
	static const struct {
		const char *what;
		const struct in6_addr *src;
		u8 tclass;
		int which; // 0 table 100, 1 main, 2 prohibit
	} cases[] = {
		{ "class 0x28", nullptr, 0x28, 2 },
		{ "class 0x2c", nullptr, 0x2c, 1 },
		{ "source inside", &s_in, 0, 0 },
		{ "source outside", &s_out, 0, 1 },
		// No source on the flow and none to be chosen (the device has no address).
		{ "no source", nullptr, 0, 1 },
	};
	for (const auto &c : cases) {
		struct rt6_info *want[] = { in100, in_main, ns.f.net->ipv6.ip6_prohibit_entry };

		rt = f6r_ask(&ns, d, &err, c.src, c.tclass);
		KTEST_EXPECT_MSG(t, rt == want[c.which], "%s", c.what);
		dst_release(&rt->dst);
	}
out:
	f6rns_stop(t, &ns);
}

KTEST_SUITE(fib6_rules,
	    KTEST_CASE(default_rules_listed_and_found_again),
	    KTEST_CASE(actions_and_fallthrough),
	    KTEST_CASE(suppressed_results_let_the_walk_go_on),
	    KTEST_CASE(class_and_source_selectors));
