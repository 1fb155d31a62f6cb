// IPv6 policy rules: the family's plug-in to the generic rule engine (net/core/fib_rules.cc) and
// fib6_rule_lookup, through which every IPv6 route lookup passes. A rule selects on source and
// destination prefix and traffic class (the engine adds interfaces and mark) and either answers
// with a special route or looks its table up; a table that has nothing, a throw route and a result
// the rule suppresses all let the walk go on with the next rule.
//
// Rules change under the routing-netlink lock; lookups walk them under RCU without references.
// Every route the walk holds on the caller's behalf is in arg->result, so that exactly one
// reference leaves fib6_rule_lookup whatever the rules decided.
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <net/addrconf.h>
#include <net/fib_rules.h>
#include <net/netlink.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <norvo/netdevice.h>
#include <norvo/export.h>
#include <norvo/err.h>
#include <norvo/string.h>

// Priority of a rule added without one.
static constexpr u32 FIB6_RULE_DEFAULT_PREF = 0x3fff;

struct dst_entry *fib6_rule_lookup(struct net *net, struct flowi6 *fl6, int flags,
				   pol_lookup_t lookup)
{
	struct fib_lookup_arg arg = {
		.lookup_ptr = (void *)lookup,
		.result = nullptr,
		.rule = nullptr,
		.flags = FIB_LOOKUP_NOREF,
	};

	fib_rules_lookup(net->ipv6.fib6_rules_ops, flowi6_to_flowi(fl6), flags, &arg);
	if (arg.result)
		return (struct dst_entry *)arg.result;
	dst_hold(&net->ipv6.ip6_null_entry->dst);
	return &net->ipv6.ip6_null_entry->dst;
}
EXPORT_SYMBOL_GPL(fib6_rule_lookup);

static int fib6_rule_action(struct fib_rule *rule, struct flowi *flp, int flags,
			    struct fib_lookup_arg *arg)
{
	struct fib6_rule *r = (struct fib6_rule *)rule;
	struct flowi6 *flp6 = &flp->u.ip6;
	pol_lookup_t lookup = (pol_lookup_t)arg->lookup_ptr;
	struct net *net = rule->fr_net;
	struct fib6_table *table;
	struct rt6_info *rt;
	int err;

	arg->result = nullptr;
	switch (rule->action) {
	case FR_ACT_TO_TBL:
		break;
	case FR_ACT_UNREACHABLE:
		rt = net->ipv6.ip6_null_entry;
		err = -ENETUNREACH;
		goto reject;
	case FR_ACT_PROHIBIT:
		rt = net->ipv6.ip6_prohibit_entry;
		err = -EACCES;
		goto reject;
	case FR_ACT_BLACKHOLE:
	default:
		rt = net->ipv6.ip6_blk_hole_entry;
		err = -EINVAL;
		goto reject;
	}

	table = fib6_get_table(net, rule->table);
	if (!table)
		return -EAGAIN;

	rt = lookup(net, table, flp6, flags);
	if (rt == net->ipv6.ip6_null_entry)
		goto next_rule;

	// A rule that selects on the source of a flow that has none yet holds only if the source
	// that would be chosen for this route lies in its prefix.
	if ((rule->flags & FIB_RULE_FIND_SADDR) && r->src.plen &&
	    !(flags & LOOKUP6_F_HAS_SADDR)) {
		struct in6_addr saddr;

		if (!rt->rt6i_idev ||
		    ipv6_dev_get_saddr(net, rt->rt6i_idev->dev, &flp6->daddr,
				       (unsigned int)(flags & (LOOKUP6_F_SRCPREF_TMP |
							       LOOKUP6_F_SRCPREF_PUBLIC |
							       LOOKUP6_F_SRCPREF_COA)) >> 3,
				       &saddr))
			goto next_rule;
		if (!ipv6_prefix_equal(&saddr, &r->src.addr, r->src.plen))
			goto next_rule;
		flp6->saddr = saddr;
	}

	// A throw route sends the walk on; any other error is the answer.
	if (rt->dst.error == -EAGAIN)
		goto next_rule;
	arg->result = rt;
	return rt->dst.error;

next_rule:
	dst_release(&rt->dst);
	return -EAGAIN;

reject:
	dst_hold(&rt->dst);
	arg->result = rt;
	return err;
}

static bool fib6_rule_suppress(struct fib_rule *rule, struct fib_lookup_arg *arg)
{
	struct rt6_info *rt = (struct rt6_info *)arg->result;
	struct net_device *dev = rt->rt6i_idev ? rt->rt6i_idev->dev : nullptr;

	if (rt->rt6i_dst.plen <= rule->suppress_prefixlen)
		goto suppress_route;
	if (rule->suppress_ifgroup != -1 && dev && dev->group == rule->suppress_ifgroup)
		goto suppress_route;
	return false;

suppress_route:
	// The walk goes on: nothing of this rule's answer may be left for the caller.
	arg->result = nullptr;
	dst_release(&rt->dst);
	return true;
}

static int fib6_rule_match(struct fib_rule *rule, struct flowi *fl, int flags)
{
	struct fib6_rule *r = (struct fib6_rule *)rule;
	struct flowi6 *fl6 = &fl->u.ip6;

	if (r->dst.plen && !ipv6_prefix_equal(&fl6->daddr, &r->dst.addr, r->dst.plen))
		return 0;
	if (r->src.plen) {
		if (flags & LOOKUP6_F_HAS_SADDR) {
			if (!ipv6_prefix_equal(&fl6->saddr, &r->src.addr, r->src.plen))
				return 0;
		} else if (!(r->common.flags & FIB_RULE_FIND_SADDR)) {
			return 0;
		}
	}
	if (r->tclass && r->tclass != ip6_tclass(fl6->flowlabel))
		return 0;
	return 1;
}

static void fib6_nla_get_addr(struct in6_addr *to, const struct nlattr *nla)
{
	memcpy(to, nla_data(nla), sizeof(*to));
}

static int fib6_rule_configure(struct fib_rule *rule, struct sk_buff *skb,
			       struct fib_rule_hdr *frh, struct nlattr **tb)
{
	struct fib6_rule *r = (struct fib6_rule *)rule;
	struct net *net = sock_net(skb->sk);

	if (rule->action == FR_ACT_TO_TBL) {
		if (rule->table == RT6_TABLE_UNSPEC)
			return -EINVAL;
		if (!fib6_new_table(net, rule->table))
			return -ENOBUFS;
	}
	// The engine has checked that each address given a length is 16 bytes long.
	if (frh->src_len)
		fib6_nla_get_addr(&r->src.addr, tb[FRA_SRC]);
	if (frh->dst_len)
		fib6_nla_get_addr(&r->dst.addr, tb[FRA_DST]);
	r->src.plen = frh->src_len;
	r->dst.plen = frh->dst_len;
	r->tclass = frh->tos;
	return 0;
}

static int fib6_rule_compare(struct fib_rule *rule, struct fib_rule_hdr *frh, struct nlattr **tb)
{
	struct fib6_rule *r = (struct fib6_rule *)rule;

	if (frh->src_len && r->src.plen != frh->src_len)
		return 0;
	if (frh->dst_len && r->dst.plen != frh->dst_len)
		return 0;
	if (frh->tos && r->tclass != frh->tos)
		return 0;
	if (frh->src_len && memcmp(nla_data(tb[FRA_SRC]), &r->src.addr, sizeof(r->src.addr)))
		return 0;
	if (frh->dst_len && memcmp(nla_data(tb[FRA_DST]), &r->dst.addr, sizeof(r->dst.addr)))
		return 0;
	return 1;
}

static int fib6_rule_fill(struct fib_rule *rule, struct sk_buff *skb, struct fib_rule_hdr *frh)
{
	struct fib6_rule *r = (struct fib6_rule *)rule;

	frh->dst_len = (u8)r->dst.plen;
	frh->src_len = (u8)r->src.plen;
	frh->tos = r->tclass;
	if ((r->dst.plen && nla_put(skb, FRA_DST, sizeof(r->dst.addr), &r->dst.addr)) ||
	    (r->src.plen && nla_put(skb, FRA_SRC, sizeof(r->src.addr), &r->src.addr)))
		return -ENOBUFS;
	return 0;
}

static u32 fib6_rule_default_pref(struct fib_rules_ops *)
{
	return FIB6_RULE_DEFAULT_PREF;
}

static size_t fib6_rule_nlmsg_payload(struct fib_rule *)
{
	return nla_total_size(16) /* dst */ + nla_total_size(16) /* src */;
}

static const struct fib_rules_ops fib6_rules_ops_template = {
	.family = AF_INET6,
	.list = {},
	.rule_size = sizeof(struct fib6_rule),
	.addr_size = sizeof(struct in6_addr),
	.unresolved_rules = 0,
	.nr_goto_rules = 0,
	.action = fib6_rule_action,
	.suppress = fib6_rule_suppress,
	.match = fib6_rule_match,
	.configure = fib6_rule_configure,
	.delete_ = nullptr,
	.compare = fib6_rule_compare,
	.fill = fib6_rule_fill,
	.default_pref = fib6_rule_default_pref,
	.nlmsg_payload = fib6_rule_nlmsg_payload,
	.flush_cache = nullptr,
	.nlgroup = RTNLGRP_IPV6_RULE,
	.policy = fib_rule_generic_policy,
	.rules_list = {},
	.owner = nullptr,
	.fro_net = nullptr,
	.rcu = {},
};

static int fib6_rules_net_init(struct net *net)
{
	struct fib_rules_ops *ops;
	int err;

	ops = fib_rules_register(&fib6_rules_ops_template, net);
	if (IS_ERR(ops))
		return (int)PTR_ERR(ops);
	err = fib_default_rule_add(ops, 0, RT6_TABLE_LOCAL, 0);
	if (err == 0)
		err = fib_default_rule_add(ops, 0x7ffe, RT6_TABLE_MAIN, 0);
	if (err) {
		fib_rules_unregister(ops);
		return err;
	}
	net->ipv6.fib6_rules_ops = ops;
	return 0;
}

static void fib6_rules_net_exit(struct net *net)
{
	rtnl_lock();
	fib_rules_unregister(net->ipv6.fib6_rules_ops);
	net->ipv6.fib6_rules_ops = nullptr;
	rtnl_unlock();
}

static struct pernet_operations fib6_rules_net_ops = {
	.list = {},
	.init = fib6_rules_net_init,
	.exit = fib6_rules_net_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

int fib6_rules_init(void)
{
	return register_pernet_subsys(&fib6_rules_net_ops);
}

void fib6_rules_cleanup(void)
{
	unregister_pernet_subsys(&fib6_rules_net_ops);
}
