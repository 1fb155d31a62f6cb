// Policy-routing rules, family-independent engine: the registry of rule sets per namespace, the
// lookup walk with goto, no-op and inversion, the routing-netlink messages that add, delete and
// list rules, and interface tracking for rules that name a device.
//
// Rule lists and goto targets are changed under the routing-netlink lock and read under RCU;
// a rule is freed a grace period after its last reference goes. The registry (net->rules_ops)
// is changed under net->rules_mod_lock and read under RCU.
#include <net/fib_rules.h>
#include <net/rtnetlink.h>
#include <net/netlink.h>
#include <net/sock.h>
#include <norvo/netdevice.h>
#include <norvo/module.h>
#include <norvo/rculist.h>
#include <norvo/string.h>
#include <norvo/export.h>
#include <norvo/init.h>
#include <norvo/socket.h>
#include <norvo/err.h>

// The attributes every family's rules share; a family without attributes of its own uses it
// as its policy.
const struct nla_policy fib_rule_generic_policy[FRA_MAX + 1] = {
	[FRA_UNSPEC] = {},
	[FRA_DST] = {},
	[FRA_SRC] = {},
	[FRA_IIFNAME] = { .type = NLA_STRING, .len = IFNAMSIZ - 1 },
	[FRA_GOTO] = { .type = NLA_U32 },
	[FRA_UNUSED2] = {},
	[FRA_PRIORITY] = { .type = NLA_U32 },
	[FRA_UNUSED3] = {},
	[FRA_UNUSED4] = {},
	[FRA_UNUSED5] = {},
	[FRA_FWMARK] = { .type = NLA_U32 },
	[FRA_FLOW] = { .type = NLA_U32 },
	[FRA_UNUSED6] = {},
	[FRA_SUPPRESS_IFGROUP] = { .type = NLA_U32 },
	[FRA_SUPPRESS_PREFIXLEN] = { .type = NLA_U32 },
	[FRA_TABLE] = { .type = NLA_U32 },
	[FRA_FWMASK] = { .type = NLA_U32 },
	[FRA_OIFNAME] = { .type = NLA_STRING, .len = IFNAMSIZ - 1 },
};

u32 fib_default_rule_pref(struct fib_rules_ops *ops)
{
	struct list_head *pos;
	struct fib_rule *rule;

	if (!list_empty(&ops->rules_list)) {
		pos = ops->rules_list.next;
		if (pos->next != &ops->rules_list) {
			rule = list_entry(pos->next, struct fib_rule, list);
			if (rule->pref)
				return rule->pref - 1;
		}
	}
	return 0;
}
EXPORT_SYMBOL(fib_default_rule_pref);

int fib_default_rule_add(struct fib_rules_ops *ops, u32 pref, u32 table, u32 flags)
{
	struct fib_rule *r = (struct fib_rule *)kzalloc(ops->rule_size, GFP_KERNEL);

	if (r == NULL)
		return -ENOMEM;
	atomic_set(&r->refcnt, 1);
	r->action = FR_ACT_TO_TBL;
	r->pref = pref;
	r->table = table;
	r->flags = flags;
	r->fr_net = ops->fro_net;
	r->suppress_prefixlen = -1;
	r->suppress_ifgroup = -1;
	// Start-up order is the preference order: no sorting here.
	list_add_tail(&r->list, &ops->rules_list);
	return 0;
}
EXPORT_SYMBOL(fib_default_rule_add);

// The set of a family with a reference on its module; rules_ops_put drops it.
static struct fib_rules_ops *lookup_rules_ops(struct net *net, int family)
{
	struct fib_rules_ops *ops;

	rcu_read_lock();
	list_for_each_entry_rcu(ops, &net->rules_ops, list) {
		if (ops->family == family) {
			if (!try_module_get(ops->owner))
				ops = NULL;
			rcu_read_unlock();
			return ops;
		}
	}
	rcu_read_unlock();
	return NULL;
}

static void rules_ops_put(struct fib_rules_ops *ops)
{
	if (ops)
		module_put(ops->owner);
}

static void flush_route_cache(struct fib_rules_ops *ops)
{
	if (ops->flush_cache)
		ops->flush_cache(ops);
}

static int __fib_rules_register(struct fib_rules_ops *ops)
{
	int err = -EEXIST;
	struct fib_rules_ops *o;
	struct net *net = ops->fro_net;

	if (ops->rule_size < (int)sizeof(struct fib_rule))
		return -EINVAL;
	if (ops->match == NULL || ops->configure == NULL || ops->compare == NULL ||
	    ops->fill == NULL || ops->action == NULL)
		return -EINVAL;

	spin_lock(&net->rules_mod_lock);
	list_for_each_entry(o, &net->rules_ops, list)
		if (ops->family == o->family)
			goto errout;
	list_add_tail_rcu(&ops->list, &net->rules_ops);
	err = 0;
errout:
	spin_unlock(&net->rules_mod_lock);
	return err;
}

struct fib_rules_ops *fib_rules_register(const struct fib_rules_ops *tmpl, struct net *net)
{
	struct fib_rules_ops *ops;
	int err;

	ops = (struct fib_rules_ops *)kmalloc(sizeof(*ops), GFP_KERNEL);
	if (ops == NULL)
		return (struct fib_rules_ops *)ERR_PTR(-ENOMEM);
	memcpy(ops, tmpl, sizeof(*ops));
	INIT_LIST_HEAD(&ops->rules_list);
	ops->fro_net = net;
	err = __fib_rules_register(ops);
	if (err) {
		kfree(ops);
		ops = (struct fib_rules_ops *)ERR_PTR(err);
	}
	return ops;
}
EXPORT_SYMBOL_GPL(fib_rules_register);

static void fib_rules_cleanup_ops(struct fib_rules_ops *ops)
{
	struct fib_rule *rule, *tmp;

	list_for_each_entry_safe(rule, tmp, &ops->rules_list, list) {
		list_del_rcu(&rule->list);
		if (ops->delete_)
			ops->delete_(rule);
		fib_rule_put(rule);
	}
}

static void fib_rules_ops_free_rcu(struct rcu_head *head)
{
	kfree(container_of(head, struct fib_rules_ops, rcu));
}

void fib_rules_unregister(struct fib_rules_ops *ops)
{
	struct net *net = ops->fro_net;

	spin_lock(&net->rules_mod_lock);
	list_del_rcu(&ops->list);
	spin_unlock(&net->rules_mod_lock);

	fib_rules_cleanup_ops(ops);
	call_rcu(&ops->rcu, fib_rules_ops_free_rcu);
}
EXPORT_SYMBOL_GPL(fib_rules_unregister);

// ---- the walk ----

static int fib_rule_match(struct fib_rule *rule, struct fib_rules_ops *ops, struct flowi *fl,
			  int flags)
{
	int ret = 0;

	if (rule->iifindex && (rule->iifindex != fl->flowi_iif))
		goto out;
	if (rule->oifindex && (rule->oifindex != fl->flowi_oif))
		goto out;
	if ((rule->mark ^ fl->flowi_mark) & rule->mark_mask)
		goto out;
	ret = ops->match(rule, fl, flags);
out:
	return (rule->flags & FIB_RULE_INVERT) ? !ret : ret;
}

int fib_rules_lookup(struct fib_rules_ops *ops, struct flowi *fl, int flags,
		     struct fib_lookup_arg *arg)
{
	struct fib_rule *rule;
	int err;

	rcu_read_lock();
	list_for_each_entry_rcu(rule, &ops->rules_list, list) {
jumped:
		if (!fib_rule_match(rule, ops, fl, flags))
			continue;

		if (rule->action == FR_ACT_GOTO) {
			struct fib_rule *target = rcu_dereference(rule->ctarget);

			if (target == NULL)
				continue;
			// Targets always have a greater preference, so the walk only moves forward.
			rule = target;
			goto jumped;
		} else if (rule->action == FR_ACT_NOP) {
			continue;
		} else {
			err = ops->action(rule, fl, flags, arg);
		}

		if (!err && ops->suppress && ops->suppress(rule, arg))
			continue;

		if (err != -EAGAIN) {
			if ((arg->flags & FIB_LOOKUP_NOREF) || likely(atomic_inc_not_zero(&rule->refcnt))) {
				arg->rule = rule;
				goto out;
			}
			// Being deleted: nothing may be decided on its behalf.
			break;
		}
	}
	err = -ESRCH;
out:
	rcu_read_unlock();
	return err;
}
EXPORT_SYMBOL_GPL(fib_rules_lookup);

// ---- routing-netlink messages ----
// Requests are untrusted: the header length, the attribute policy and the address lengths are
// checked here before anything is read from them.

static int validate_rulemsg(struct fib_rule_hdr *frh, struct nlattr **tb, struct fib_rules_ops *ops)
{
	if (frh->src_len)
		if (tb[FRA_SRC] == NULL || frh->src_len > (ops->addr_size * 8) ||
		    nla_len(tb[FRA_SRC]) != ops->addr_size)
			return -EINVAL;
	if (frh->dst_len)
		if (tb[FRA_DST] == NULL || frh->dst_len > (ops->addr_size * 8) ||
		    nla_len(tb[FRA_DST]) != ops->addr_size)
			return -EINVAL;
	return 0;
}

// Room for a rule message with every generic attribute: the header, two names and seven
// 32-bit attributes (table, suppressed prefix length, preference, mark, mask, goto target,
// suppressed group), plus what the family adds.
static size_t fib_rule_nlmsg_size(struct fib_rules_ops *ops, struct fib_rule *rule)
{
	size_t payload = NLMSG_ALIGN(sizeof(struct fib_rule_hdr)) +
			 nla_total_size(IFNAMSIZ) * 2 + nla_total_size(4) * 7;

	if (ops->nlmsg_payload)
		payload += ops->nlmsg_payload(rule);
	return payload;
}

static int fib_nl_fill_rule(struct sk_buff *skb, struct fib_rule *rule, u32 pid, u32 seq,
			    int type, int flags, struct fib_rules_ops *ops)
{
	struct nlmsghdr *nlh;
	struct fib_rule_hdr *frh;

	nlh = nlmsg_put(skb, pid, seq, type, sizeof(*frh), flags);
	if (nlh == NULL)
		return -EMSGSIZE;

	frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
	frh->family = (u8)ops->family;
	frh->dst_len = 0;
	frh->src_len = 0;
	frh->tos = 0;
	frh->table = (u8)rule->table;
	if (nla_put_u32(skb, FRA_TABLE, rule->table))
		goto nla_put_failure;
	if (nla_put_u32(skb, FRA_SUPPRESS_PREFIXLEN, rule->suppress_prefixlen))
		goto nla_put_failure;
	frh->res1 = 0;
	frh->res2 = 0;
	frh->action = rule->action;
	frh->flags = rule->flags;

	if (rule->action == FR_ACT_GOTO && rcu_access_pointer(rule->ctarget) == NULL)
		frh->flags |= FIB_RULE_UNRESOLVED;

	if (rule->iifname[0]) {
		if (nla_put_string(skb, FRA_IIFNAME, rule->iifname))
			goto nla_put_failure;
		if (rule->iifindex == -1)
			frh->flags |= FIB_RULE_IIF_DETACHED;
	}
	if (rule->oifname[0]) {
		if (nla_put_string(skb, FRA_OIFNAME, rule->oifname))
			goto nla_put_failure;
		if (rule->oifindex == -1)
			frh->flags |= FIB_RULE_OIF_DETACHED;
	}
	if ((rule->pref && nla_put_u32(skb, FRA_PRIORITY, rule->pref)) ||
	    (rule->mark && nla_put_u32(skb, FRA_FWMARK, rule->mark)) ||
	    ((rule->mark_mask || rule->mark) && nla_put_u32(skb, FRA_FWMASK, rule->mark_mask)) ||
	    (rule->target && nla_put_u32(skb, FRA_GOTO, rule->target)))
		goto nla_put_failure;
	if (rule->suppress_ifgroup != -1) {
		if (nla_put_u32(skb, FRA_SUPPRESS_IFGROUP, rule->suppress_ifgroup))
			goto nla_put_failure;
	}
	if (ops->fill(rule, skb, frh) < 0)
		goto nla_put_failure;

	nlmsg_end(skb, nlh);
	return 0;

nla_put_failure:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

static void notify_rule_change(int event, struct fib_rule *rule, struct fib_rules_ops *ops,
			       struct nlmsghdr *nlh, u32 pid)
{
	struct net *net = ops->fro_net;
	struct sk_buff *skb;
	int err = -ENOBUFS;

	skb = nlmsg_new(fib_rule_nlmsg_size(ops, rule), GFP_KERNEL);
	if (skb == NULL)
		goto errout;

	err = fib_nl_fill_rule(skb, rule, pid, nlh->nlmsg_seq, event, 0, ops);
	if (err < 0) {
		// The size above is wrong for this family's rules.
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, pid, ops->nlgroup, nlh, GFP_KERNEL);
	return;
errout:
	rtnl_set_sk_err(net, ops->nlgroup, err);
}

// What adding and deleting a rule check first: the header, the family's rule set (held: the
// caller puts it, also on failure) and the attributes against the family's policy.
static int fib_rule_request(struct net *net, struct nlmsghdr *nlh, struct fib_rules_ops **ops,
			    struct nlattr **tb)
{
	struct fib_rule_hdr *frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
	int err;

	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(*frh)))
		return -EINVAL;
	*ops = lookup_rules_ops(net, frh->family);
	if (*ops == NULL)
		return -EAFNOSUPPORT;
	err = nlmsg_parse(nlh, sizeof(*frh), tb, FRA_MAX, (*ops)->policy);
	if (err < 0)
		return err;
	return validate_rulemsg(frh, tb, *ops);
}

int fib_nl_newrule(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	ASSERT_RTNL();
	struct net *net = sock_net(skb->sk);
	struct fib_rule_hdr *frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
	struct fib_rules_ops *ops = NULL;
	struct fib_rule *rule, *r, *last = NULL;
	struct nlattr *tb[FRA_MAX + 1];
	int err = -EINVAL, unresolved = 0;

	err = fib_rule_request(net, nlh, &ops, tb);
	if (err < 0)
		goto errout;

	rule = (struct fib_rule *)kzalloc(ops->rule_size, GFP_KERNEL);
	if (rule == NULL) {
		err = -ENOMEM;
		goto errout;
	}
	rule->fr_net = net;

	if (tb[FRA_IIFNAME]) {
		struct net_device *dev;

		rule->iifindex = -1;
		nla_strlcpy(rule->iifname, tb[FRA_IIFNAME], IFNAMSIZ);
		dev = __dev_get_by_name(net, rule->iifname);
		if (dev)
			rule->iifindex = dev->ifindex;
	}
	if (tb[FRA_OIFNAME]) {
		struct net_device *dev;

		rule->oifindex = -1;
		nla_strlcpy(rule->oifname, tb[FRA_OIFNAME], IFNAMSIZ);
		dev = __dev_get_by_name(net, rule->oifname);
		if (dev)
			rule->oifindex = dev->ifindex;
	}

	if (tb[FRA_FWMARK]) {
		rule->mark = nla_get_u32(tb[FRA_FWMARK]);
		if (rule->mark)
			// A mark alone compares every bit; a mask given with it narrows that.
			rule->mark_mask = 0xFFFFFFFF;
	}
	if (tb[FRA_FWMASK])
		rule->mark_mask = nla_get_u32(tb[FRA_FWMASK]);

	rule->action = frh->action;
	rule->flags = frh->flags;
	rule->table = frh_get_table(frh, tb);
	if (tb[FRA_SUPPRESS_PREFIXLEN])
		rule->suppress_prefixlen = nla_get_u32(tb[FRA_SUPPRESS_PREFIXLEN]);
	else
		rule->suppress_prefixlen = -1;
	if (tb[FRA_SUPPRESS_IFGROUP])
		rule->suppress_ifgroup = nla_get_u32(tb[FRA_SUPPRESS_IFGROUP]);
	else
		rule->suppress_ifgroup = -1;

	if (tb[FRA_PRIORITY])
		rule->pref = nla_get_u32(tb[FRA_PRIORITY]);
	else if (ops->default_pref)
		rule->pref = ops->default_pref(ops);

	err = -EINVAL;
	if (tb[FRA_GOTO]) {
		if (rule->action != FR_ACT_GOTO)
			goto errout_free;
		rule->target = nla_get_u32(tb[FRA_GOTO]);
		// Backward or self jumps could loop the walk.
		if (rule->target <= rule->pref)
			goto errout_free;
		list_for_each_entry(r, &ops->rules_list, list) {
			if (r->pref == rule->target) {
				RCU_INIT_POINTER(rule->ctarget, r);
				break;
			}
		}
		if (rcu_dereference_protected(rule->ctarget, 1) == NULL)
			unresolved = 1;
	} else if (rule->action == FR_ACT_GOTO) {
		goto errout_free;
	}

	err = ops->configure(rule, skb, frh, tb);
	if (err < 0)
		goto errout_free;

	list_for_each_entry(r, &ops->rules_list, list) {
		if (r->pref > rule->pref)
			break;
		last = r;
	}

	fib_rule_get(rule);

	if (last)
		list_add_rcu(&rule->list, &last->list);
	else
		list_add_rcu(&rule->list, &ops->rules_list);

	if (ops->unresolved_rules) {
		// Goto rules waiting for this preference now have their target.
		list_for_each_entry(r, &ops->rules_list, list) {
			if (r->action == FR_ACT_GOTO && r->target == rule->pref &&
			    rcu_dereference_protected(r->ctarget, 1) == NULL) {
				rcu_assign_pointer(r->ctarget, rule);
				if (--ops->unresolved_rules == 0)
					break;
			}
		}
	}

	if (rule->action == FR_ACT_GOTO)
		ops->nr_goto_rules++;
	if (unresolved)
		ops->unresolved_rules++;

	notify_rule_change(RTM_NEWRULE, rule, ops, nlh, NETLINK_CB(skb).portid);
	flush_route_cache(ops);
	rules_ops_put(ops);
	return 0;

errout_free:
	kfree(rule);
errout:
	rules_ops_put(ops);
	return err;
}
EXPORT_SYMBOL_GPL(fib_nl_newrule);

int fib_nl_delrule(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	ASSERT_RTNL();
	struct net *net = sock_net(skb->sk);
	struct fib_rule_hdr *frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
	struct fib_rules_ops *ops = NULL;
	struct fib_rule *rule, *tmp;
	struct nlattr *tb[FRA_MAX + 1];
	int err = -EINVAL;

	err = fib_rule_request(net, nlh, &ops, tb);
	if (err < 0)
		goto errout;

	list_for_each_entry(rule, &ops->rules_list, list) {
		if (frh->action && (frh->action != rule->action))
			continue;
		if (frh_get_table(frh, tb) && (frh_get_table(frh, tb) != rule->table))
			continue;
		if (tb[FRA_PRIORITY] && (rule->pref != nla_get_u32(tb[FRA_PRIORITY])))
			continue;
		if (tb[FRA_IIFNAME] && nla_strcmp(tb[FRA_IIFNAME], rule->iifname))
			continue;
		if (tb[FRA_OIFNAME] && nla_strcmp(tb[FRA_OIFNAME], rule->oifname))
			continue;
		if (tb[FRA_FWMARK] && (rule->mark != nla_get_u32(tb[FRA_FWMARK])))
			continue;
		if (tb[FRA_FWMASK] && (rule->mark_mask != nla_get_u32(tb[FRA_FWMASK])))
			continue;
		if (!ops->compare(rule, frh, tb))
			continue;

		if (rule->flags & FIB_RULE_PERMANENT) {
			err = -EPERM;
			goto errout;
		}

		if (ops->delete_) {
			err = ops->delete_(rule);
			if (err)
				goto errout;
		}

		list_del_rcu(&rule->list);

		if (rule->action == FR_ACT_GOTO) {
			ops->nr_goto_rules--;
			if (rcu_dereference_protected(rule->ctarget, 1) == NULL)
				ops->unresolved_rules--;
		}

		// Goto rules that jumped here wait again for a rule of this preference.
		if (ops->nr_goto_rules > 0) {
			list_for_each_entry(tmp, &ops->rules_list, list) {
				if (rcu_dereference_protected(tmp->ctarget, 1) == rule) {
					RCU_INIT_POINTER(tmp->ctarget, NULL);
					ops->unresolved_rules++;
				}
			}
		}

		notify_rule_change(RTM_DELRULE, rule, ops, nlh, NETLINK_CB(skb).portid);
		fib_rule_put(rule);
		flush_route_cache(ops);
		rules_ops_put(ops);
		return 0;
	}

	err = -ENOENT;
errout:
	rules_ops_put(ops);
	return err;
}
EXPORT_SYMBOL_GPL(fib_nl_delrule);

// One set's rules from rule index args[1] on; a negative result means the buffer is full.
static int dump_rules(struct sk_buff *skb, struct netlink_callback *cb, struct fib_rules_ops *ops)
{
	int idx = 0;
	struct fib_rule *rule;
	int err = 0;

	rcu_read_lock();
	list_for_each_entry_rcu(rule, &ops->rules_list, list) {
		if (idx < cb->args[1])
			goto skip;
		if (fib_nl_fill_rule(skb, rule, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq,
				     RTM_NEWRULE, NLM_F_MULTI, ops) < 0) {
			err = -EMSGSIZE;
			break;
		}
skip:
		idx++;
	}
	rcu_read_unlock();
	cb->args[1] = idx;
	rules_ops_put(ops);
	return err;
}

int fib_nl_dumprule(struct sk_buff *skb, struct netlink_callback *cb)
{
	ASSERT_RTNL();
	struct net *net = sock_net(skb->sk);
	struct fib_rules_ops *ops;
	int idx = 0, family = AF_UNSPEC;

	// A request too short to name a family lists them all.
	if (nlmsg_len(cb->nlh) >= 1)
		family = ((struct rtgenmsg *)nlmsg_data(cb->nlh))->rtgen_family;
	if (family != AF_UNSPEC) {
		ops = lookup_rules_ops(net, family);
		if (ops == NULL)
			return -EAFNOSUPPORT;
		dump_rules(skb, cb, ops);
		return skb->len;
	}

	rcu_read_lock();
	list_for_each_entry_rcu(ops, &net->rules_ops, list) {
		if (idx < cb->args[0] || !try_module_get(ops->owner))
			goto skip;
		if (dump_rules(skb, cb, ops) < 0)
			break;
		cb->args[1] = 0;
skip:
		idx++;
	}
	rcu_read_unlock();
	cb->args[0] = idx;
	return skb->len;
}
EXPORT_SYMBOL_GPL(fib_nl_dumprule);

// ---- devices named by rules ----

static void attach_rules(struct list_head *rules, struct net_device *dev)
{
	struct fib_rule *rule;

	list_for_each_entry(rule, rules, list) {
		if (rule->iifindex == -1 && strcmp(dev->name, rule->iifname) == 0)
			rule->iifindex = dev->ifindex;
		if (rule->oifindex == -1 && strcmp(dev->name, rule->oifname) == 0)
			rule->oifindex = dev->ifindex;
	}
}

static void detach_rules(struct list_head *rules, struct net_device *dev)
{
	struct fib_rule *rule;

	list_for_each_entry(rule, rules, list) {
		if (rule->iifindex == dev->ifindex)
			rule->iifindex = -1;
		if (rule->oifindex == dev->ifindex)
			rule->oifindex = -1;
	}
}

static int fib_rules_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);
	struct net *net = dev_net(dev);
	struct fib_rules_ops *ops;

	ASSERT_RTNL();

	switch (event) {
	case NETDEV_REGISTER:
		list_for_each_entry(ops, &net->rules_ops, list)
			attach_rules(&ops->rules_list, dev);
		break;
	case NETDEV_CHANGENAME:
		list_for_each_entry(ops, &net->rules_ops, list) {
			detach_rules(&ops->rules_list, dev);
			attach_rules(&ops->rules_list, dev);
		}
		break;
	case NETDEV_UNREGISTER:
		list_for_each_entry(ops, &net->rules_ops, list)
			detach_rules(&ops->rules_list, dev);
		break;
	}
	return NOTIFY_DONE;
}

static struct notifier_block fib_rules_notifier = {
	.notifier_call = fib_rules_event,
};

static int __init fib_rules_init(void)
{
	int err;

	err = __rtnl_register(PF_UNSPEC, RTM_NEWRULE, fib_nl_newrule, NULL, NULL);
	if (err < 0)
		return err;
	err = __rtnl_register(PF_UNSPEC, RTM_DELRULE, fib_nl_delrule, NULL, NULL);
	if (err < 0)
		goto fail_new;
	err = __rtnl_register(PF_UNSPEC, RTM_GETRULE, NULL, fib_nl_dumprule, NULL);
	if (err < 0)
		goto fail_del;
	err = register_netdevice_notifier(&fib_rules_notifier);
	if (err < 0)
		goto fail_get;
	return 0;

fail_get:
	rtnl_unregister(PF_UNSPEC, RTM_GETRULE);
fail_del:
	rtnl_unregister(PF_UNSPEC, RTM_DELRULE);
fail_new:
	rtnl_unregister(PF_UNSPEC, RTM_NEWRULE);
	return err;
}
subsys_initcall(fib_rules_init);
