// IPv4 policy rules and the namespace FIB lookup, the one entry point of every IPv4 route
// lookup. A namespace starts merged: only the three default rules exist and the local table's
// routes live in the main table's trie, so a lookup asks the main and default tables directly.
// The first rule change splits the local table out and switches the namespace for good to the
// rule walk of the generic engine (net/core/fib_rules.cc).
//
// Rules change under the routing-netlink lock; lookups run under RCU in any context.
// fib_has_custom_rules has one writer (the routing-netlink lock) and is read locklessly: a
// reader that still sees it clear is answered by the main table, which keeps the local
// aliases until the split copy is in place.
#include <net/ip_fib.h>
#include <net/fib_rules.h>
#include <net/route.h>
#include <net/sock.h>
#include <norvo/netdevice.h>
#include <norvo/inetdevice.h>
#include <norvo/export.h>
#include <norvo/err.h>
#include <norvo/rcupdate.h>

struct fib4_rule {
	struct fib_rule common;
	u8 dst_len;
	u8 src_len;
	u8 tos; // 0 = any
	__be32 src;
	__be32 srcmask;
	__be32 dst;
	__be32 dstmask;
	u32 tclassid; // realms given to results of this rule
};
static_assert(sizeof(struct fib4_rule) == 128);

// Addresses travel in network order, as they are kept.
static __be32 fib4_nla_addr(const struct nlattr *nla)
{
	return (__force __be32)nla_get_u32(nla);
}

static int fib4_nla_put_addr(struct sk_buff *skb, int type, __be32 addr)
{
	return nla_put(skb, type, sizeof(addr), &addr);
}

// Only the TOS bits proper may be matched on; precedence and ECN bits never select a rule.
static constexpr u8 FIB4_RULE_TOS_MASK = 0x1e;

int fib_lookup(struct net *net, struct flowi4 *flp, struct fib_result *res)
{
	struct fib_table *tb;
	int err = -ENETUNREACH;

	if (READ_ONCE(net->ipv4.fib_has_custom_rules))
		return __fib_lookup(net, flp, res);

	rcu_read_lock();
	res->tclassid = 0;
	// Any failure of the main table, the type errors included, falls through to the default
	// table; only a found route answers.
	tb = rcu_dereference(net->ipv4.fib_main);
	if (tb && fib_table_lookup(tb, flp, res, FIB_LOOKUP_NOREF) == 0) {
		err = 0;
		goto out;
	}
	tb = rcu_dereference(net->ipv4.fib_default);
	if (tb && fib_table_lookup(tb, flp, res, FIB_LOOKUP_NOREF) == 0)
		err = 0;
out:
	rcu_read_unlock();
	return err;
}
EXPORT_SYMBOL_GPL(fib_lookup);

int __fib_lookup(struct net *net, struct flowi4 *flp, struct fib_result *res)
{
	struct fib_lookup_arg arg = {
		.lookup_ptr = nullptr,
		.result = res,
		.rule = nullptr,
		.flags = FIB_LOOKUP_NOREF,
	};
	int err;

	err = fib_rules_lookup(net->ipv4.rules_ops, flowi4_to_flowi(flp), 0, &arg);
	if (arg.rule)
		res->tclassid = ((struct fib4_rule *)arg.rule)->tclassid;
	else
		res->tclassid = 0;
	if (err == -ESRCH)
		err = -ENETUNREACH;
	return err;
}
EXPORT_SYMBOL_GPL(__fib_lookup);

static int fib4_rule_action(struct fib_rule *rule, struct flowi *flp, int,
			    struct fib_lookup_arg *arg)
{
	struct fib_table *tbl;

	switch (rule->action) {
	case FR_ACT_TO_TBL:
		break;
	case FR_ACT_UNREACHABLE:
		return -ENETUNREACH;
	case FR_ACT_PROHIBIT:
		return -EACCES;
	case FR_ACT_BLACKHOLE:
	default:
		return -EINVAL;
	}

	tbl = fib_get_table(rule->fr_net, rule->table);
	if (tbl == nullptr)
		return -EAGAIN; // the walk goes on with the next rule
	return fib_table_lookup(tbl, &flp->u.ip4, (struct fib_result *)arg->result, arg->flags);
}

static bool fib4_rule_suppress(struct fib_rule *rule, struct fib_lookup_arg *arg)
{
	struct fib_result *result = (struct fib_result *)arg->result;
	struct net_device *dev = nullptr;

	if (result->fi)
		dev = result->fi->fib_nh[0].nh_dev;

	// The prefix length is compared as an int so that "no limit" (-1) suppresses nothing.
	if ((int)result->prefixlen <= rule->suppress_prefixlen)
		goto suppress_route;
	if (rule->suppress_ifgroup != -1 && dev && dev->group == rule->suppress_ifgroup)
		goto suppress_route;
	return false;

suppress_route:
	if (!(arg->flags & FIB_LOOKUP_NOREF))
		fib_info_put(result->fi);
	return true;
}

static int fib4_rule_match(struct fib_rule *rule, struct flowi *fl, int)
{
	struct fib4_rule *r = (struct fib4_rule *)rule;
	struct flowi4 *fl4 = &fl->u.ip4;

	if (((fl4->saddr ^ r->src) & r->srcmask) || ((fl4->daddr ^ r->dst) & r->dstmask))
		return 0;
	if (r->tos && r->tos != fl4->flowi4_tos)
		return 0;
	return 1;
}

// The lowest table id from 1 upwards that no table uses yet, created empty.
static struct fib_table *fib_empty_table(struct net *net)
{
	u32 id;

	for (id = 1; id != 0; id++)
		if (fib_get_table(net, id) == nullptr)
			return fib_new_table(net, id);
	return nullptr;
}

static int fib4_rule_configure(struct fib_rule *rule, struct sk_buff *skb,
			       struct fib_rule_hdr *frh, struct nlattr **tb)
{
	struct net *net = sock_net(skb->sk);
	struct fib4_rule *r = (struct fib4_rule *)rule;
	int err;

	if (frh->tos & ~FIB4_RULE_TOS_MASK)
		return -EINVAL;

	// From the first rule change on, rules may put local and main apart: the local routes
	// need a trie of their own.
	err = fib_unmerge(net);
	if (err)
		return err;

	if (rule->table == RT_TABLE_UNSPEC && rule->action == FR_ACT_TO_TBL) {
		struct fib_table *table = fib_empty_table(net);

		if (table == nullptr)
			return -ENOBUFS;
		rule->table = table->tb_id;
	}

	// The generic validation has checked that both addresses are 4 bytes when their
	// lengths are given.
	if (frh->src_len)
		r->src = fib4_nla_addr(tb[FRA_SRC]);
	if (frh->dst_len)
		r->dst = fib4_nla_addr(tb[FRA_DST]);
	if (tb[FRA_FLOW]) {
		r->tclassid = nla_get_u32(tb[FRA_FLOW]);
		if (r->tclassid)
			net->ipv4.fib_num_tclassid_users++;
	}

	r->src_len = frh->src_len;
	r->srcmask = inet_make_mask(r->src_len);
	r->dst_len = frh->dst_len;
	r->dstmask = inet_make_mask(r->dst_len);
	r->tos = frh->tos;

	WRITE_ONCE(net->ipv4.fib_has_custom_rules, true);
	fib_flush_external(net);
	return 0;
}

static int fib4_rule_delete(struct fib_rule *rule)
{
	struct net *net = rule->fr_net;
	int err;

	err = fib_unmerge(net);
	if (err)
		return err;
	if (((struct fib4_rule *)rule)->tclassid)
		net->ipv4.fib_num_tclassid_users--;
	WRITE_ONCE(net->ipv4.fib_has_custom_rules, true);
	fib_flush_external(net);
	return 0;
}

static int fib4_rule_compare(struct fib_rule *rule, struct fib_rule_hdr *frh, struct nlattr **tb)
{
	struct fib4_rule *r = (struct fib4_rule *)rule;

	if (frh->src_len && r->src_len != frh->src_len)
		return 0;
	if (frh->dst_len && r->dst_len != frh->dst_len)
		return 0;
	if (frh->tos && r->tos != frh->tos)
		return 0;
	if (tb[FRA_FLOW] && r->tclassid != nla_get_u32(tb[FRA_FLOW]))
		return 0;
	if (frh->src_len && r->src != fib4_nla_addr(tb[FRA_SRC]))
		return 0;
	if (frh->dst_len && r->dst != fib4_nla_addr(tb[FRA_DST]))
		return 0;
	return 1;
}

static int fib4_rule_fill(struct fib_rule *rule, struct sk_buff *skb, struct fib_rule_hdr *frh)
{
	struct fib4_rule *r = (struct fib4_rule *)rule;

	frh->dst_len = r->dst_len;
	frh->src_len = r->src_len;
	frh->tos = r->tos;

	if ((r->dst_len && fib4_nla_put_addr(skb, FRA_DST, r->dst)) ||
	    (r->src_len && fib4_nla_put_addr(skb, FRA_SRC, r->src)) ||
	    (r->tclassid && nla_put_u32(skb, FRA_FLOW, r->tclassid)))
		return -ENOBUFS;
	return 0;
}

static size_t fib4_rule_nlmsg_payload(struct fib_rule *)
{
	return nla_total_size(4) /* dst */ + nla_total_size(4) /* src */ +
	       nla_total_size(4) /* flow */;
}

static void fib4_rule_flush_cache(struct fib_rules_ops *ops)
{
	rt_cache_flush(ops->fro_net);
}

static const struct fib_rules_ops fib4_rules_ops_template = {
	.family = AF_INET,
	.list = {},
	.rule_size = sizeof(struct fib4_rule),
	.addr_size = sizeof(u32),
	.unresolved_rules = 0,
	.nr_goto_rules = 0,
	.action = fib4_rule_action,
	.suppress = fib4_rule_suppress,
	.match = fib4_rule_match,
	.configure = fib4_rule_configure,
	.delete_ = fib4_rule_delete,
	.compare = fib4_rule_compare,
	.fill = fib4_rule_fill,
	.default_pref = fib_default_rule_pref,
	.nlmsg_payload = fib4_rule_nlmsg_payload,
	.flush_cache = fib4_rule_flush_cache,
	.nlgroup = RTNLGRP_IPV4_RULE,
	.policy = fib_rule_generic_policy,
	.rules_list = {},
	.owner = nullptr,
};

int fib4_rules_init(struct net *net)
{
	struct fib_rules_ops *ops;
	int err;

	ops = fib_rules_register(&fib4_rules_ops_template, net);
	if (IS_ERR(ops))
		return PTR_ERR(ops);

	err = fib_default_rule_add(ops, 0, RT_TABLE_LOCAL, 0);
	if (err == 0)
		err = fib_default_rule_add(ops, 32766, RT_TABLE_MAIN, 0);
	if (err == 0)
		err = fib_default_rule_add(ops, 32767, RT_TABLE_DEFAULT, 0);
	if (err) {
		fib_rules_unregister(ops);
		return err;
	}
	net->ipv4.rules_ops = ops;
	net->ipv4.fib_has_custom_rules = false;
	return 0;
}

void fib4_rules_exit(struct net *net)
{
	fib_rules_unregister(net->ipv4.rules_ops);
}
