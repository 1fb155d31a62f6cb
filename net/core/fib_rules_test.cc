// Policy-routing rules through routing netlink, with test families registered here: rule
// preferences and order, the checks that refuse a rule, permanent and family-refused deletion,
// the lookup walk (goto, no-op, inversion, suppression, family actions), goto targets coming
// and going, interface tracking, notifications, and dumps of one or every family.
#include <net/fib_rules.h>
#include <net/rtnetlink.h>
#include <net/netlink.h>
#include <net/net_namespace.h>
#include <norvo/ktest.h>
#include <norvo/net.h>
#include <norvo/socket.h>
#include <norvo/string.h>
#include <norvo/uio.h>
#include <norvo/err.h>
#include "dev_fixture.h"
#include "rtnl_fixture.h"

enum {
	TFAM_A = 0xfc,
	TFAM_B = 0xfd,
	TFAM_MISSING = 0xfb,
	TGROUP = RTNLGRP_DECnet_RULE,
	TADDR = 4, // address size of the test families
};

// Tables 200 to 249 and 255 are empty (the action asks the walk to go on); table 50 answers with a
// default route (prefix length 0), which a suppressor of length 0 hides.
struct trule {
	struct fib_rule common;
	u8 tos;
};

struct tresult {
	u32 table;
	int prefixlen;
};

static int tfam_match(struct fib_rule *rule, struct flowi *fl, int)
{
	struct trule *r = (struct trule *)rule;

	return !r->tos || r->tos == fl->flowi_tos;
}

static int tfam_action(struct fib_rule *rule, struct flowi *, int, struct fib_lookup_arg *arg)
{
	struct tresult *res = (struct tresult *)arg->result;

	switch (rule->action) {
	case FR_ACT_TO_TBL:
		if ((rule->table >= 200 && rule->table < 250) || rule->table == 255)
			return -EAGAIN;
		res->table = rule->table;
		res->prefixlen = rule->table == 50 ? 0 : 24;
		return 0;
	case FR_ACT_UNREACHABLE:
		return -ENETUNREACH;
	case FR_ACT_PROHIBIT:
		return -EACCES;
	case FR_ACT_BLACKHOLE:
	default:
		return -EINVAL;
	}
}

static bool tfam_suppress(struct fib_rule *rule, struct fib_lookup_arg *arg)
{
	struct tresult *res = (struct tresult *)arg->result;

	return res->prefixlen <= rule->suppress_prefixlen;
}

static int tfam_configure(struct fib_rule *rule, struct sk_buff *, struct fib_rule_hdr *frh,
			  struct nlattr **)
{
	if (frh->tos == 0xff)
		return -EDOM;
	((struct trule *)rule)->tos = frh->tos;
	return 0;
}

static int tfam_delete(struct fib_rule *rule)
{
	return rule->table == 77 ? -EBUSY : 0;
}

static int tfam_compare(struct fib_rule *rule, struct fib_rule_hdr *frh, struct nlattr **)
{
	return !frh->tos || frh->tos == ((struct trule *)rule)->tos;
}

static int tfam_fill(struct fib_rule *rule, struct sk_buff *, struct fib_rule_hdr *frh)
{
	frh->tos = ((struct trule *)rule)->tos;
	return 0;
}

static int tfam_flushes;
static void tfam_flush(struct fib_rules_ops *)
{
	tfam_flushes++;
}

// The generic policy, but the test family's addresses are four bytes (filled in by tfam_tmpl).
static struct nla_policy tfam_policy[FRA_MAX + 1];

static const struct fib_rules_ops tfam_template = {
	.family = TFAM_A,
	.rule_size = sizeof(struct trule),
	.addr_size = TADDR,
	.action = tfam_action,
	.suppress = tfam_suppress,
	.match = tfam_match,
	.configure = tfam_configure,
	.delete_ = tfam_delete,
	.compare = tfam_compare,
	.fill = tfam_fill,
	.default_pref = fib_default_rule_pref,
	.flush_cache = tfam_flush,
	.nlgroup = TGROUP,
	.policy = tfam_policy,
};

// The template, its policy filled in.
static const struct fib_rules_ops *tfam_tmpl(void)
{
	memcpy(tfam_policy, fib_rule_generic_policy, sizeof(tfam_policy));
	tfam_policy[FRA_DST] = { .type = NLA_U32 };
	tfam_policy[FRA_SRC] = { .type = NLA_U32 };
	return &tfam_template;
}

// A set with the usual three start-up rules: 0 (permanent), 32766 and 32767.
static struct fib_rules_ops *tfam_register(struct ktest *t, int family)
{
	struct fib_rules_ops tmpl = *tfam_tmpl();

	tmpl.family = family;
	struct fib_rules_ops *ops = fib_rules_register(&tmpl, &init_net);
	KTEST_EXPECT(t, !IS_ERR(ops));
	if (IS_ERR(ops))
		return NULL;
	if (fib_default_rule_add(ops, 0, 255, FIB_RULE_PERMANENT) ||
	    fib_default_rule_add(ops, 32766, 254, 0) || fib_default_rule_add(ops, 32767, 253, 0)) {
		KTEST_EXPECT(t, false);
		fib_rules_unregister(ops);
		return NULL;
	}
	tfam_flushes = 0;
	return ops;
}

// ---- requests ----

struct rule_req {
	struct nlmsghdr h;
	struct fib_rule_hdr frh;
	u8 attrs[256];
};

struct rule_shape {
	u8 family, action, tos, table;
	u32 flags;
	int prio; // -1: no attribute
	int goto_pref; // -1: none
	u32 mark, mask; // attributes when non-zero
	const char *iif, *oif;
	int suppress_prefixlen, suppress_ifgroup; // -1: none
	u8 src_len;
	int src_size; // bytes of FRA_SRC, 0 = none
	u32 table_attr; // FRA_TABLE when non-zero
};

static constexpr rule_shape RS = { TFAM_A, FR_ACT_TO_TBL, 0, 0, 0, -1, -1, 0, 0, nullptr, nullptr,
				   -1, -1, 0, 0, 0 };

static void req_attr(struct rule_req *r, u16 type, const void *data, int len)
{
	struct nlattr *nla = (struct nlattr *)((u8 *)r + NLMSG_ALIGN(r->h.nlmsg_len));

	nla->nla_type = type;
	nla->nla_len = NLA_HDRLEN + len;
	memcpy((u8 *)nla + NLA_HDRLEN, data, len);
	r->h.nlmsg_len = NLMSG_ALIGN(r->h.nlmsg_len) + NLA_ALIGN(nla->nla_len);
}

static void req_u32(struct rule_req *r, u16 type, u32 v)
{
	req_attr(r, type, &v, 4);
}

static void build_rule_req(struct rule_req *r, u16 type, const struct rule_shape &s)
{
	memset(r, 0, sizeof(*r));
	r->h.nlmsg_len = NLMSG_HDRLEN + sizeof(r->frh);
	r->h.nlmsg_type = type;
	r->h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
	r->h.nlmsg_seq = 1;
	r->frh.family = s.family;
	r->frh.action = s.action;
	r->frh.tos = s.tos;
	r->frh.table = s.table;
	r->frh.flags = s.flags;
	r->frh.src_len = s.src_len;
	if (s.prio >= 0)
		req_u32(r, FRA_PRIORITY, s.prio);
	if (s.goto_pref >= 0)
		req_u32(r, FRA_GOTO, s.goto_pref);
	if (s.mark)
		req_u32(r, FRA_FWMARK, s.mark);
	if (s.mask)
		req_u32(r, FRA_FWMASK, s.mask);
	if (s.iif)
		req_attr(r, FRA_IIFNAME, s.iif, strlen(s.iif) + 1);
	if (s.oif)
		req_attr(r, FRA_OIFNAME, s.oif, strlen(s.oif) + 1);
	if (s.suppress_prefixlen >= 0)
		req_u32(r, FRA_SUPPRESS_PREFIXLEN, s.suppress_prefixlen);
	if (s.suppress_ifgroup >= 0)
		req_u32(r, FRA_SUPPRESS_IFGROUP, s.suppress_ifgroup);
	if (s.src_size) {
		static const u8 addr[8] = { 10, 0, 0, 1 };
		req_attr(r, FRA_SRC, addr, s.src_size);
	}
	if (s.table_attr)
		req_u32(r, FRA_TABLE, s.table_attr);
}

// Sends one rule request and returns the error its acknowledgement carries.
static int rule_do(struct socket *s, u16 type, const struct rule_shape &shape, int cut = 0)
{
	static struct rule_req r;

	build_rule_req(&r, type, shape);
	if (cut)
		r.h.nlmsg_len = NLMSG_HDRLEN + cut;
	int n = rt_send(s, &r, r.h.nlmsg_len);
	if (n < 0)
		return 10000 + n;
	n = rt_read(s);
	struct nlmsghdr *nlh = (struct nlmsghdr *)rdbuf;
	if (n < (int)NLMSG_HDRLEN || nlh->nlmsg_type != NLMSG_ERROR)
		return 20000 + n;
	return ((struct nlmsgerr *)nlmsg_data(nlh))->error;
}

struct seen_rule {
	u8 family, tos, table, action;
	u32 flags, pref, goto_pref, table32;
	bool has_iif;
};

enum { SEEN_MAX = 160 };
static struct seen_rule seen[SEEN_MAX];

static void parse_rule(const struct nlmsghdr *nlh, struct seen_rule *r)
{
	const struct fib_rule_hdr *frh = (const struct fib_rule_hdr *)nlmsg_data(nlh);
	struct nlattr *tb[FRA_MAX + 1];

	memset(r, 0, sizeof(*r));
	r->family = frh->family;
	r->tos = frh->tos;
	r->table = frh->table;
	r->action = frh->action;
	r->flags = frh->flags;
	if (nlmsg_parse(nlh, sizeof(*frh), tb, FRA_MAX, NULL) < 0)
		return;
	if (tb[FRA_PRIORITY])
		r->pref = nla_get_u32(tb[FRA_PRIORITY]);
	if (tb[FRA_GOTO])
		r->goto_pref = nla_get_u32(tb[FRA_GOTO]);
	if (tb[FRA_TABLE])
		r->table32 = nla_get_u32(tb[FRA_TABLE]);
	r->has_iif = tb[FRA_IIFNAME] != NULL;
}

// Dumps the rules of a family (AF_UNSPEC: all) into seen[]; returns how many, or an error.
static int rule_dump(struct socket *s, u8 family)
{
	int n = rt_dump_request(s, RTM_GETRULE, family, 2);
	if (n < 0)
		return n;
	return rt_read_dump(s, [](struct nlmsghdr *nlh, int count) {
		if (nlh->nlmsg_type != RTM_NEWRULE || !(nlh->nlmsg_flags & NLM_F_MULTI))
			return -2000;
		if (count < SEEN_MAX)
			parse_rule(nlh, &seen[count]);
		return 1;
	});
}

// ---- cases ----

static int tfam_lookup(struct fib_rules_ops *ops, u8 tos, u32 mark, int iif, struct tresult *res,
		       struct fib_rule **rule = nullptr)
{
	struct flowi fl;
	struct fib_lookup_arg arg = {};

	memset(&fl, 0, sizeof(fl));
	memset(res, 0, sizeof(*res));
	fl.flowi_tos = tos;
	fl.flowi_mark = mark;
	fl.flowi_iif = iif;
	arg.result = res;
	arg.flags = rule ? 0 : FIB_LOOKUP_NOREF;
	int err = fib_rules_lookup(ops, &fl, 0, &arg);
	if (rule)
		*rule = arg.rule;
	return err;
}

// A set needs the full rule record and every required operation, and one per family; a new
// rule's preference defaults to one below the second rule's.
static void register_and_default_pref(struct ktest *t)
{
	struct fib_rules_ops bad = *tfam_tmpl();

	bad.rule_size = sizeof(struct fib_rule) - 1;
	KTEST_EXPECT_EQ(t, PTR_ERR(fib_rules_register(&bad, &init_net)), -EINVAL);
	bad = *tfam_tmpl();
	bad.match = NULL;
	KTEST_EXPECT_EQ(t, PTR_ERR(fib_rules_register(&bad, &init_net)), -EINVAL);

	struct fib_rules_ops *ops = fib_rules_register(tfam_tmpl(), &init_net);
	KTEST_ASSERT(t, !IS_ERR(ops));
	KTEST_EXPECT_EQ(t, PTR_ERR(fib_rules_register(tfam_tmpl(), &init_net)), -EEXIST);

	// Rows add rules at the tail; the default preference follows the second rule.
	static const struct {
		u32 pref;
		u32 want_default; // after adding this rule
	} rows[] = {
		{ 0, 0 }, // one rule
		{ 0, 0 }, // second rule with preference 0
	};
	for (const auto &row : rows) {
		KTEST_EXPECT_EQ(t, fib_default_rule_add(ops, row.pref, 254, 0), 0);
		KTEST_EXPECT_EQ(t, fib_default_rule_pref(ops), row.want_default);
	}
	fib_rules_unregister(ops);

	ops = tfam_register(t, TFAM_A);
	KTEST_ASSERT(t, ops != nullptr);
	KTEST_EXPECT_EQ(t, fib_default_rule_pref(ops), 32765);
	fib_rules_unregister(ops);

	// With no rule at all nothing decides.
	struct tresult res;
	ops = fib_rules_register(tfam_tmpl(), &init_net);
	KTEST_ASSERT(t, !IS_ERR(ops));
	KTEST_EXPECT_EQ(t, fib_default_rule_pref(ops), 0);
	KTEST_EXPECT_EQ(t, tfam_lookup(ops, 0, 0, 0, &res), -ESRCH);
	fib_rules_unregister(ops);
}

// Rules added over routing netlink take their place by preference; a rule given none goes
// just before the main rule; requests that could loop or carry bad addresses are refused.
static void newrule_order_and_refusals(struct ktest *t)
{
	struct fib_rules_ops *ops = tfam_register(t, TFAM_A);
	KTEST_ASSERT(t, ops != nullptr);
	struct socket *s = rt_open(t);
	if (!s) {
		fib_rules_unregister(ops);
		return;
	}

	rule_shape a = RS, b = RS, c = RS, d = RS;
	a.table = 10;
	b.table = 20;
	b.prio = 100;
	c.table = 21;
	c.prio = 100;
	d.table = 22;
	d.prio = 99;
	KTEST_EXPECT_EQ(t, rule_do(s, RTM_NEWRULE, a), 0);
	KTEST_EXPECT_EQ(t, rule_do(s, RTM_NEWRULE, b), 0);
	KTEST_EXPECT_EQ(t, rule_do(s, RTM_NEWRULE, c), 0);
	KTEST_EXPECT_EQ(t, rule_do(s, RTM_NEWRULE, d), 0);
	KTEST_EXPECT_EQ(t, tfam_flushes, 4);

	static const struct {
		u32 pref, table;
	} order[] = { { 0, 255 }, { 99, 22 }, { 100, 20 }, { 100, 21 }, { 32765, 10 },
		      { 32766, 254 }, { 32767, 253 } };
	int n = rule_dump(s, TFAM_A);
	KTEST_EXPECT_EQ(t, n, (int)ARRAY_SIZE(order));
	for (int i = 0; i < n && i < (int)ARRAY_SIZE(order); i++)
		KTEST_EXPECT_MSG(t, seen[i].pref == order[i].pref && seen[i].table32 == order[i].table,
				 "rule %d: pref %u table %u, want %u %u", i, seen[i].pref,
				 seen[i].table32, order[i].pref, order[i].table);

	struct refusal {
		const char *what;
		rule_shape shape;
		int cut; // header bytes sent, 0 = all
		int err;
	};
	static refusal rows[] = {
		{ "short header", RS, 11, -EINVAL },
		{ "unknown family", RS, 0, -EAFNOSUPPORT },
		{ "goto to itself", RS, 0, -EINVAL },
		{ "goto backwards", RS, 0, -EINVAL },
		{ "goto target without goto action", RS, 0, -EINVAL },
		{ "goto action without target", RS, 0, -EINVAL },
		{ "source length without source", RS, 0, -EINVAL },
		{ "source of the wrong size", RS, 0, -EINVAL },
		{ "source length over the address", RS, 0, -EINVAL },
		{ "family refuses", RS, 0, -EDOM },
	};
	rows[1].shape.family = TFAM_MISSING;
	rows[2].shape.action = FR_ACT_GOTO, rows[2].shape.prio = 50, rows[2].shape.goto_pref = 50;
	rows[3].shape.action = FR_ACT_GOTO, rows[3].shape.prio = 50, rows[3].shape.goto_pref = 40;
	rows[4].shape.prio = 50, rows[4].shape.goto_pref = 60;
	rows[5].shape.action = FR_ACT_GOTO, rows[5].shape.prio = 50;
	rows[6].shape.src_len = 8;
	rows[7].shape.src_len = 8, rows[7].shape.src_size = 8;
	rows[8].shape.src_len = 33, rows[8].shape.src_size = 4;
	rows[9].shape.tos = 0xff;
	for (const auto &row : rows)
		KTEST_EXPECT_MSG(t, rule_do(s, RTM_NEWRULE, row.shape, row.cut) == row.err, "%s",
				 row.what);
	KTEST_EXPECT_EQ(t, rule_dump(s, TFAM_A), (int)ARRAY_SIZE(order));
	KTEST_EXPECT_EQ(t, tfam_flushes, 4);

	// A well-formed source passes the generic checks.
	rule_shape src = RS;
	src.src_len = 32, src.src_size = 4, src.prio = 5, src.table = 5;
	KTEST_EXPECT_EQ(t, rule_do(s, RTM_NEWRULE, src), 0);

	sock_release(s);
	fib_rules_unregister(ops);
}

// Deletion takes the first rule every given criterion matches; permanent rules and rules the
// family keeps stay; a goto rule's target going away leaves it unresolved.
static void delrule_criteria_and_refusals(struct ktest *t)
{
	struct fib_rules_ops *ops = tfam_register(t, TFAM_A);
	KTEST_ASSERT(t, ops != nullptr);
	struct socket *s = rt_open(t);
	if (!s) {
		fib_rules_unregister(ops);
		return;
	}
	rule_shape r = RS;
	r.prio = 100, r.table = 30, r.mark = 0x10, r.iif = "tlkA";
	KTEST_EXPECT_EQ(t, rule_do(s, RTM_NEWRULE, r), 0);
	r.prio = 100, r.table = 31, r.mark = 0x20, r.iif = nullptr;
	KTEST_EXPECT_EQ(t, rule_do(s, RTM_NEWRULE, r), 0);
	r = RS;
	r.prio = 110, r.table = 77;
	KTEST_EXPECT_EQ(t, rule_do(s, RTM_NEWRULE, r), 0);

	static const struct {
		const char *what;
		int prio;
		u8 table;
		u32 mark;
		const char *iif;
		int err;
	} rows[] = {
		{ "permanent rule", 0, 0, 0, nullptr, -EPERM },
		{ "no such preference", 42, 0, 0, nullptr, -ENOENT },
		{ "mark differs", 100, 0, 0x30, nullptr, -ENOENT },
		{ "table differs", 100, 99, 0, nullptr, -ENOENT },
		{ "interface differs", 100, 0, 0, "tlkB", -ENOENT },
		{ "family keeps it", 110, 0, 0, nullptr, -EBUSY },
		{ "second by mark", 100, 0, 0x20, nullptr, 0 },
		{ "first by interface", 100, 0, 0, "tlkA", 0 },
		{ "already gone", 100, 31, 0, nullptr, -ENOENT },
	};
	for (const auto &row : rows) {
		rule_shape d = RS;
		d.prio = row.prio, d.table = row.table, d.mark = row.mark, d.iif = row.iif;
		KTEST_EXPECT_MSG(t, rule_do(s, RTM_DELRULE, d) == row.err, "%s", row.what);
	}
	KTEST_EXPECT_EQ(t, rule_dump(s, TFAM_A), 4);
	sock_release(s);
	fib_rules_unregister(ops);
}

// The walk: no-op and goto, unresolved gotos skipped until their target arrives, family
// actions that decide with an error, empty tables that let the walk go on, suppressed results,
// an inverted mark test, and a rule bound to a device that registers later.
static void lookup_walk(struct ktest *t)
{
	struct fib_rules_ops *ops = tfam_register(t, TFAM_A);
	KTEST_ASSERT(t, ops != nullptr);
	struct socket *s = rt_open(t);
	if (!s) {
		fib_rules_unregister(ops);
		return;
	}

	static const struct {
		int prio;
		u8 tos, action, table;
		int goto_pref;
		u32 flags, mark, mask;
		int suppress_prefixlen;
		const char *iif;
	} rules[] = {
		{ 10, 1, FR_ACT_NOP, 0, -1, 0, 0, 0, -1, nullptr },
		{ 11, 1, FR_ACT_TO_TBL, 3, -1, 0, 0, 0, -1, nullptr },
		{ 20, 2, FR_ACT_GOTO, 0, 40, 0, 0, 0, -1, nullptr },
		{ 21, 3, FR_ACT_GOTO, 0, 45, 0, 0, 0, -1, nullptr },
		{ 30, 2, FR_ACT_TO_TBL, 4, -1, 0, 0, 0, -1, nullptr },
		{ 31, 3, FR_ACT_TO_TBL, 6, -1, 0, 0, 0, -1, nullptr },
		{ 40, 2, FR_ACT_TO_TBL, 5, -1, 0, 0, 0, -1, nullptr },
		{ 50, 4, FR_ACT_UNREACHABLE, 0, -1, 0, 0, 0, -1, nullptr },
		{ 51, 5, FR_ACT_PROHIBIT, 0, -1, 0, 0, 0, -1, nullptr },
		{ 52, 6, FR_ACT_BLACKHOLE, 0, -1, 0, 0, 0, -1, nullptr },
		{ 60, 10, FR_ACT_TO_TBL, 50, -1, 0, 0, 0, 0, nullptr },
		{ 61, 10, FR_ACT_TO_TBL, 9, -1, 0, 0, 0, -1, nullptr },
		{ 70, 0, FR_ACT_TO_TBL, 11, -1, 0, 0, 0, -1, "tfr0" },
		{ 80, 12, FR_ACT_TO_TBL, 210, -1, 0, 0, 0, -1, nullptr },
		{ 81, 12, FR_ACT_TO_TBL, 12, -1, 0, 0, 0, -1, nullptr },
		{ 90, 7, FR_ACT_TO_TBL, 8, -1, FIB_RULE_INVERT, 0x1, 0x1, -1, nullptr },
	};
	for (const auto &r : rules) {
		rule_shape sp = RS;
		sp.prio = r.prio, sp.tos = r.tos, sp.action = r.action, sp.table = r.table;
		sp.goto_pref = r.goto_pref, sp.flags = r.flags, sp.mark = r.mark, sp.mask = r.mask;
		sp.suppress_prefixlen = r.suppress_prefixlen, sp.iif = r.iif;
		KTEST_EXPECT_MSG(t, rule_do(s, RTM_NEWRULE, sp) == 0, "rule %d", r.prio);
	}
	KTEST_EXPECT_EQ(t, ops->nr_goto_rules, 2);
	KTEST_EXPECT_EQ(t, ops->unresolved_rules, 1);

	struct walk_row {
		const char *what;
		u8 tos;
		u32 mark;
		int err;
		u32 table;
	};
	// The inverted rule (90) takes every flow that reaches it with bit 0 of its mark clear,
	// whatever its tos; flows meant to pass it carry mark 1.
	static const walk_row before[] = {
		{ "no-op skipped", 1, 1, 0, 3 },
		{ "goto jumps over 30", 2, 1, 0, 5 },
		{ "unresolved goto skipped", 3, 1, 0, 6 },
		{ "unreachable", 4, 1, -ENETUNREACH, 0 },
		{ "prohibit", 5, 1, -EACCES, 0 },
		{ "blackhole", 6, 1, -EINVAL, 0 },
		{ "suppressed default route", 10, 1, 0, 9 },
		{ "empty table goes on", 12, 1, 0, 12 },
		{ "inverted: mark bit clear", 7, 2, 0, 8 },
		{ "inverted: other tos, mark clear", 13, 0, 0, 8 },
		{ "inverted: mark bit set", 7, 3, 0, 254 },
	};
	struct tresult res;
	for (const auto &row : before) {
		int err = tfam_lookup(ops, row.tos, row.mark, 0, &res);
		KTEST_EXPECT_MSG(t, err == row.err && (err || res.table == row.table),
				 "%s: err %d table %u", row.what, err, res.table);
	}

	// Dumped: the unresolved goto and the detached interface are flagged.
	int n = rule_dump(s, TFAM_A);
	for (int i = 0; i < n && i < SEEN_MAX; i++) {
		if (seen[i].pref == 21)
			KTEST_EXPECT_EQ(t, seen[i].flags, FIB_RULE_UNRESOLVED);
		if (seen[i].pref == 20)
			KTEST_EXPECT_EQ(t, seen[i].flags, 0);
		if (seen[i].pref == 70)
			KTEST_EXPECT(t, seen[i].has_iif && seen[i].flags == FIB_RULE_IIF_DETACHED);
		if (seen[i].pref == 90)
			KTEST_EXPECT_EQ(t, seen[i].flags, FIB_RULE_INVERT);
	}

	// The goto target arrives: rule 21 now jumps over 31.
	rule_shape target = RS;
	target.prio = 45, target.tos = 3, target.table = 7;
	KTEST_EXPECT_EQ(t, rule_do(s, RTM_NEWRULE, target), 0);
	KTEST_EXPECT_EQ(t, ops->unresolved_rules, 0);
	KTEST_EXPECT_EQ(t, tfam_lookup(ops, 3, 1, 0, &res), 0);
	KTEST_EXPECT_EQ(t, res.table, 7);
	// ...and leaves again.
	KTEST_EXPECT_EQ(t, rule_do(s, RTM_DELRULE, target), 0);
	KTEST_EXPECT_EQ(t, ops->unresolved_rules, 1);
	KTEST_EXPECT_EQ(t, tfam_lookup(ops, 3, 1, 0, &res), 0);
	KTEST_EXPECT_EQ(t, res.table, 6);

	// The named device registers, is renamed away and back, and goes. These flows carry tos 7
	// and mark 3, which the inverted rule does not take.
	struct net_device *dev = tdev_register(t, "tfr0");
	KTEST_ASSERT(t, dev != nullptr);
	KTEST_EXPECT_EQ(t, tfam_lookup(ops, 7, 3, dev->ifindex, &res), 0);
	KTEST_EXPECT_EQ(t, res.table, 11);
	rtnl_lock();
	int err = dev_change_name(dev, "tfr1");
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, err, 0);
	KTEST_EXPECT_EQ(t, tfam_lookup(ops, 7, 3, dev->ifindex, &res), 0);
	KTEST_EXPECT_EQ(t, res.table, 254);
	rtnl_lock();
	err = dev_change_name(dev, "tfr0");
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, tfam_lookup(ops, 7, 3, dev->ifindex, &res), 0);
	KTEST_EXPECT_EQ(t, res.table, 11);
	int ifindex = dev->ifindex;
	tdev_unregister(dev);
	KTEST_EXPECT_EQ(t, tfam_lookup(ops, 7, 3, ifindex, &res), 0);
	KTEST_EXPECT_EQ(t, res.table, 254);

	// A decision without FIB_LOOKUP_NOREF hands the caller a reference on the rule.
	struct fib_rule *rule = NULL;
	KTEST_EXPECT_EQ(t, tfam_lookup(ops, 1, 1, 0, &res, &rule), 0);
	KTEST_ASSERT(t, rule != nullptr);
	KTEST_EXPECT_EQ(t, rule->pref, 11);
	KTEST_EXPECT_EQ(t, atomic_read(&rule->refcnt), 2);
	fib_rule_put(rule);

	sock_release(s);
	fib_rules_unregister(ops);
}

// Listeners of the family's group see each change, even of a rule carrying every attribute.
static void change_notifications(struct ktest *t)
{
	struct fib_rules_ops *ops = tfam_register(t, TFAM_A);
	KTEST_ASSERT(t, ops != nullptr);
	struct socket *s = rt_open(t);
	struct socket *mon = rt_open(t, 1u << (TGROUP - 1));
	if (!s || !mon)
		goto out;
	{
		rule_shape full = RS;
		full.prio = 100, full.action = FR_ACT_GOTO, full.goto_pref = 200, full.mark = 5;
		full.mask = 7, full.iif = "abcdefghijklmno", full.oif = "ponmlkjihgfedcb";
		full.suppress_prefixlen = 8, full.suppress_ifgroup = 3, full.table_attr = 1000;
		KTEST_EXPECT_EQ(t, rule_do(s, RTM_NEWRULE, full), 0);

		static const u16 events[] = { RTM_NEWRULE, RTM_DELRULE };
		for (u16 ev : events) {
			if (ev == RTM_DELRULE)
				KTEST_EXPECT_EQ(t, rule_do(s, RTM_DELRULE, full), 0);
			int n = rt_read(mon);
			struct nlmsghdr *nlh = (struct nlmsghdr *)rdbuf;
			KTEST_ASSERT(t, n >= (int)NLMSG_HDRLEN);
			KTEST_EXPECT_EQ(t, nlh->nlmsg_type, ev);
			struct seen_rule r;
			parse_rule(nlh, &r);
			KTEST_EXPECT_EQ(t, r.pref, 100);
			KTEST_EXPECT_EQ(t, r.goto_pref, 200);
			KTEST_EXPECT_EQ(t, r.table32, 1000);
			KTEST_EXPECT_EQ(t, r.table, 1000 & 0xff);
			KTEST_EXPECT_EQ(t, r.flags, FIB_RULE_UNRESOLVED | FIB_RULE_IIF_DETACHED |
							    FIB_RULE_OIF_DETACHED);
		}
		KTEST_EXPECT_LT(t, rt_read(mon), 0); // nothing else
	}
out:
	if (mon)
		sock_release(mon);
	if (s)
		sock_release(s);
	fib_rules_unregister(ops);
}

// A dump naming a family lists its set; one naming none lists every set in registry order,
// across as many reads as it takes.
static void dump_one_and_all(struct ktest *t)
{
	enum { MANY = 120 };
	struct fib_rules_ops *a = tfam_register(t, TFAM_A);
	struct fib_rules_ops *b = tfam_register(t, TFAM_B);
	struct socket *s = rt_open(t);
	if (!a || !b || !s)
		goto out;
	for (int i = 0; i < MANY; i++) {
		rule_shape r = RS;
		r.prio = 1000 + i, r.table = 1 + i % 100;
		if (rule_do(s, RTM_NEWRULE, r)) {
			KTEST_EXPECT_MSG(t, false, "rule %d", i);
			break;
		}
	}
	KTEST_EXPECT_EQ(t, rule_dump(s, TFAM_B), 3);
	KTEST_EXPECT_EQ(t, seen[0].family, TFAM_B);
	KTEST_EXPECT_EQ(t, rule_dump(s, TFAM_MISSING), -EAFNOSUPPORT);
	{
		int n = rule_dump(s, AF_UNSPEC);
		int na = 0, nb = 0, order_ok = 1;
		u32 last = 0;
		for (int i = 0; i < n && i < SEEN_MAX; i++) {
			if (seen[i].family == TFAM_A) {
				na++;
				order_ok &= nb == 0 && (i == 0 || seen[i].pref >= last);
				last = seen[i].pref;
			} else if (seen[i].family == TFAM_B) {
				nb++;
			}
		}
		// Other families registered in this image list their rules too.
		KTEST_EXPECT_GE(t, n, MANY + 6);
		KTEST_EXPECT_EQ(t, na, MANY + 3);
		KTEST_EXPECT_EQ(t, nb, 3);
		KTEST_EXPECT(t, order_ok);
	}
out:
	if (s)
		sock_release(s);
	if (b)
		fib_rules_unregister(b);
	if (a)
		fib_rules_unregister(a);
}

KTEST_SUITE(fib_rules,
	    KTEST_CASE(register_and_default_pref),
	    KTEST_CASE(newrule_order_and_refusals),
	    KTEST_CASE(delrule_criteria_and_refusals),
	    KTEST_CASE(lookup_walk),
	    KTEST_CASE(change_notifications),
	    KTEST_CASE(dump_one_and_all));
