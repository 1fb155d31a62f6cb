// Classifiers: the registry of classifier kinds, the chains of classifier instances (tcf_proto)
// hung on a qdisc or class, the walk that classifies a packet (with reclassification), the
// routing-netlink filter requests with their dump, and the extensions through which a filter
// element carries actions.
//
// Invariants: a chain is sorted by ascending prio; an instance is linked only once fully
// initialised and is freed only after an RCU grace period, because the transmit path walks chains
// under RCU with bottom halves off. Chains and the registry's users change under RTNL; the
// registry list itself is guarded by cls_mod_lock. A filter element's action list is swapped
// under the root sleeping qdisc's lock, which the packet path holds while classifying.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/module.h>
#include <norvo/rwlock.h>
#include <norvo/printk.h>
#include <norvo/init.h>
#include <norvo/umh.h>
#include <norvo/err.h>
#include <norvo/capability.h>
#include <norvo/netlink.h>
#include <norvo/netdevice.h>
#include <norvo/if_ether.h>
#include <norvo/byteorder.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <net/pkt_sched.h>
#include <net/sch_generic.h>
#include <net/act_api.h>
#include <net/pkt_cls.h>

// Under RTNL a chain link is read directly; the packet path uses rcu_dereference_bh.
template <typename T> static inline T *chain_deref(T *const &p)
{
	return READ_ONCE(p);
}

// ---- the kind registry ------------------------------------------------------------------------

static LIST_HEAD(tcf_proto_base);
static DEFINE_RWLOCK(cls_mod_lock);

// The kind named by the attribute, with a reference on its module.
const struct tcf_proto_ops *tcf_proto_lookup_ops(struct nlattr *kind)
{
	const struct tcf_proto_ops *t, *res = nullptr;

	if (kind) {
		read_lock(&cls_mod_lock);
		list_for_each_entry(t, &tcf_proto_base, head) {
			if (nla_strcmp(kind, t->kind) == 0) {
				if (try_module_get(t->owner))
					res = t;
				break;
			}
		}
		read_unlock(&cls_mod_lock);
	}
	return res;
}

int register_tcf_proto_ops(struct tcf_proto_ops *ops)
{
	struct tcf_proto_ops *t;
	int rc = -EEXIST;

	write_lock(&cls_mod_lock);
	list_for_each_entry(t, &tcf_proto_base, head)
		if (!strcmp(ops->kind, t->kind))
			goto out;

	list_add_tail(&ops->head, &tcf_proto_base);
	rc = 0;
out:
	write_unlock(&cls_mod_lock);
	return rc;
}

int unregister_tcf_proto_ops(struct tcf_proto_ops *ops)
{
	struct tcf_proto_ops *t;
	int rc = -ENOENT;

	// Instances of the kind may still wait for their deferred free, which runs the kind's
	// code: let them finish first.
	rcu_barrier();
	write_lock(&cls_mod_lock);
	list_for_each_entry(t, &tcf_proto_base, head) {
		if (t == ops) {
			list_del(&t->head);
			rc = 0;
			break;
		}
	}
	write_unlock(&cls_mod_lock);
	return rc;
}

// ---- classification ---------------------------------------------------------------------------

// Runs the chain once. The packet's protocol is that of its accelerated VLAN tag when it has one.
int tc_classify_compat(struct sk_buff *skb, const struct tcf_proto *tp, struct tcf_result *res)
{
	__be16 protocol = skb_vlan_tag_present(skb) ? skb->vlan_proto : skb->protocol;
	int err;

	for (; tp; tp = rcu_dereference_bh(tp->next)) {
		if (tp->protocol != protocol && tp->protocol != htons(ETH_P_ALL))
			continue;
		err = tp->classify(skb, tp, res);
		if (err >= 0) {
			if (err != TC_ACT_RECLASSIFY && skb->tc_verd)
				skb->tc_verd = SET_TC_VERD(skb->tc_verd, 0);
			return err;
		}
	}
	return -1;
}

int tc_classify(struct sk_buff *skb, const struct tcf_proto *tp, struct tcf_result *res)
{
	const struct tcf_proto *otp = tp;
	int err;

reclassify:
	err = tc_classify_compat(skb, tp, res);
	if (err == TC_ACT_RECLASSIFY) {
		u32 verd = G_TC_VERD(skb->tc_verd);

		tp = otp;
		if (verd++ >= MAX_REC_LOOP) {
			if (net_ratelimit())
				pr_notice("%s: packet reclassify loop rule prio %u protocol %02x\n",
					  tp->q->ops->id, tp->prio >> 16, ntohs(tp->protocol));
			return TC_ACT_SHOT;
		}
		skb->tc_verd = SET_TC_VERD(skb->tc_verd, verd);
		goto reclassify;
	}
	return err;
}

// ---- instances --------------------------------------------------------------------------------

static void tcf_proto_free_rcu(struct rcu_head *head)
{
	kfree(container_of(head, struct tcf_proto, rcu));
}

bool tcf_destroy(struct tcf_proto *tp, bool force)
{
	if (tp->ops->destroy(tp, force)) {
		module_put(tp->ops->owner);
		call_rcu(&tp->rcu, tcf_proto_free_rcu);
		return true;
	}
	return false;
}

void tcf_destroy_chain(struct tcf_proto __rcu **fl)
{
	struct tcf_proto *tp;

	while ((tp = chain_deref(*fl)) != nullptr) {
		RCU_INIT_POINTER(*fl, tp->next);
		tcf_destroy(tp, true);
	}
}

// The priority of an instance inserted before tp (or last, when tp is null).
static inline u32 tcf_auto_prio(struct tcf_proto *tp)
{
	u32 first = TC_H_MAKE(0xC0000000U, 0U);

	if (tp)
		first = tp->prio - 1;

	return TC_H_MAJ(first);
}

// ---- filter messages --------------------------------------------------------------------------

static int tcf_fill_node(struct net *net, struct sk_buff *skb, struct tcf_proto *tp,
			 unsigned long fh, u32 portid, u32 seq, u16 flags, int event)
{
	struct tcmsg *tcm;
	struct nlmsghdr *nlh;
	unsigned char *b = skb_tail_pointer(skb);

	nlh = nlmsg_put(skb, portid, seq, event, sizeof(*tcm), flags);
	if (!nlh)
		goto out_nlmsg_trim;
	tcm = (struct tcmsg *)nlmsg_data(nlh);
	tcm->tcm_family = AF_UNSPEC;
	tcm->tcm__pad1 = 0;
	tcm->tcm__pad2 = 0;
	tcm->tcm_ifindex = qdisc_dev(tp->q)->ifindex;
	tcm->tcm_parent = tp->classid;
	tcm->tcm_info = TC_H_MAKE(tp->prio, tp->protocol);
	if (nla_put_string(skb, TCA_KIND, tp->ops->kind))
		goto nla_put_failure;
	tcm->tcm_handle = fh;
	if (event != RTM_DELTFILTER) {
		tcm->tcm_handle = 0;
		if (tp->ops->dump && tp->ops->dump(net, tp, fh, skb, tcm) < 0)
			goto nla_put_failure;
	}
	nlh->nlmsg_len = skb_tail_pointer(skb) - b;
	return skb->len;

out_nlmsg_trim:
nla_put_failure:
	nlmsg_trim(skb, b);
	return -1;
}

static int tfilter_notify(struct net *net, struct sk_buff *oskb, struct nlmsghdr *n,
			  struct tcf_proto *tp, unsigned long fh, int event)
{
	struct sk_buff *skb;
	u32 portid = oskb ? NETLINK_CB(oskb).portid : 0;
	int err;

	skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
	if (!skb)
		return -ENOBUFS;

	if (tcf_fill_node(net, skb, tp, fh, portid, n->nlmsg_seq, 0, event) <= 0) {
		kfree_skb(skb);
		return -EINVAL;
	}

	// An echo to the requester reports the bytes it delivered; that is success.
	err = rtnetlink_send(skb, net, portid, RTNLGRP_TC, n->nlmsg_flags & NLM_F_ECHO);
	if (err > 0)
		err = 0;
	return err;
}

// ---- filter requests --------------------------------------------------------------------------

static int tc_ctl_tfilter(struct sk_buff *skb, struct nlmsghdr *n)
{
	ASSERT_RTNL();
	struct net *net = sock_net(skb->sk);
	struct nlattr *tca[TCA_MAX + 1];
	struct tcmsg *t;
	u32 protocol;
	u32 prio;
	u32 nprio;
	u32 parent;
	struct net_device *dev;
	struct Qdisc *q;
	struct tcf_proto __rcu **back;
	struct tcf_proto __rcu **chain;
	struct tcf_proto *tp;
	const struct tcf_proto_ops *tp_ops;
	const struct Qdisc_class_ops *cops;
	unsigned long cl;
	unsigned long fh;
	int err;
	int tp_created;

	if (n->nlmsg_type != RTM_GETTFILTER && !netlink_net_capable(skb, CAP_NET_ADMIN))
		return -EPERM;

replay:
	tp_created = 0;
	cl = 0;
	err = nlmsg_parse(n, sizeof(*t), tca, TCA_MAX, nullptr);
	if (err < 0)
		return err;

	t = (struct tcmsg *)nlmsg_data(n);
	protocol = TC_H_MIN(t->tcm_info);
	prio = TC_H_MAJ(t->tcm_info);
	nprio = prio;
	parent = t->tcm_parent;

	if (prio == 0) {
		// Only a creation may leave the priority to the chain.
		if (n->nlmsg_type != RTM_NEWTFILTER || !(n->nlmsg_flags & NLM_F_CREATE))
			return -ENOENT;
		prio = TC_H_MAKE(0x80000000U, 0U);
	}

	dev = __dev_get_by_index(net, t->tcm_ifindex);
	if (dev == nullptr)
		return -ENODEV;

	if (!parent) {
		q = dev->qdisc;
		parent = q->handle;
	} else {
		q = qdisc_lookup(dev, TC_H_MAJ(t->tcm_parent));
		if (q == nullptr)
			return -EINVAL;
	}

	cops = q->ops->cl_ops;
	if (!cops)
		return -EINVAL;
	if (cops->tcf_chain == nullptr)
		return -EOPNOTSUPP;

	if (TC_H_MIN(parent)) {
		cl = cops->get(q, parent);
		if (cl == 0)
			return -ENOENT;
	}

	chain = cops->tcf_chain(q, cl);
	err = -EINVAL;
	if (chain == nullptr)
		goto errout;

	// The first instance at or past the wanted priority: the target when equal, else the
	// insertion point.
	for (back = chain; (tp = chain_deref(*back)) != nullptr; back = &tp->next) {
		if (tp->prio >= prio) {
			if (tp->prio == prio) {
				if (!nprio || (tp->protocol != protocol && protocol))
					goto errout;
			} else {
				tp = nullptr;
			}
			break;
		}
	}

	if (tp == nullptr) {
		if (tca[TCA_KIND] == nullptr || !protocol)
			goto errout;

		err = -ENOENT;
		if (n->nlmsg_type != RTM_NEWTFILTER || !(n->nlmsg_flags & NLM_F_CREATE))
			goto errout;

		err = -ENOBUFS;
		tp = (struct tcf_proto *)kzalloc(sizeof(*tp), GFP_KERNEL);
		if (tp == nullptr)
			goto errout;
		err = -ENOENT;
		tp_ops = tcf_proto_lookup_ops(tca[TCA_KIND]);
		if (tp_ops == nullptr) {
			char name[IFNAMSIZ];

			if (nla_strlcpy(name, tca[TCA_KIND], IFNAMSIZ) < IFNAMSIZ) {
				rtnl_unlock();
				request_module("cls_%s", name);
				rtnl_lock();
				tp_ops = tcf_proto_lookup_ops(tca[TCA_KIND]);
				// The kind came with its module: replay the request, since the
				// qdisc, class and chain looked up before may have changed.
				if (tp_ops != nullptr) {
					module_put(tp_ops->owner);
					err = -EAGAIN;
				}
			}
			kfree(tp);
			goto errout;
		}
		tp->ops = tp_ops;
		tp->protocol = protocol;
		tp->prio = nprio ? nprio : TC_H_MAJ(tcf_auto_prio(chain_deref(*back)));
		tp->q = q;
		tp->classify = tp_ops->classify;
		tp->classid = parent;

		err = tp_ops->init(tp);
		if (err != 0) {
			module_put(tp_ops->owner);
			kfree(tp);
			goto errout;
		}

		tp_created = 1;
	} else if (tca[TCA_KIND] && nla_strcmp(tca[TCA_KIND], tp->ops->kind)) {
		goto errout;
	}

	fh = tp->ops->get(tp, t->tcm_handle);

	if (fh == 0) {
		if (n->nlmsg_type == RTM_DELTFILTER && t->tcm_handle == 0) {
			struct tcf_proto *next = chain_deref(tp->next);

			RCU_INIT_POINTER(*back, next);
			tfilter_notify(net, skb, n, tp, fh, RTM_DELTFILTER);
			tcf_destroy(tp, true);
			err = 0;
			goto errout;
		}

		err = -ENOENT;
		if (n->nlmsg_type != RTM_NEWTFILTER || !(n->nlmsg_flags & NLM_F_CREATE))
			goto errout;
	} else {
		switch (n->nlmsg_type) {
		case RTM_NEWTFILTER:
			err = -EEXIST;
			if (n->nlmsg_flags & NLM_F_EXCL) {
				if (tp_created)
					tcf_destroy(tp, true);
				goto errout;
			}
			break;
		case RTM_DELTFILTER:
			err = tp->ops->delete_(tp, fh);
			if (err == 0) {
				struct tcf_proto *next = chain_deref(tp->next);

				tfilter_notify(net, skb, n, tp, t->tcm_handle, RTM_DELTFILTER);
				// The instance goes only once its last element has.
				if (tcf_destroy(tp, false))
					RCU_INIT_POINTER(*back, next);
			}
			goto errout;
		case RTM_GETTFILTER:
			err = tfilter_notify(net, skb, n, tp, fh, RTM_NEWTFILTER);
			goto errout;
		default:
			err = -EINVAL;
			goto errout;
		}
	}

	err = tp->ops->change(net, skb, tp, cl, t->tcm_handle, tca, &fh,
			      !(n->nlmsg_flags & NLM_F_CREATE));
	if (err == 0) {
		if (tp_created) {
			// Published complete: the packet path may see it from here on.
			RCU_INIT_POINTER(tp->next, chain_deref(*back));
			rcu_assign_pointer(*back, tp);
		}
		tfilter_notify(net, skb, n, tp, fh, RTM_NEWTFILTER);
	} else {
		if (tp_created)
			tcf_destroy(tp, true);
	}

errout:
	if (cl)
		cops->put(q, cl);
	if (err == -EAGAIN)
		goto replay;
	return err;
}

// ---- filter dump ------------------------------------------------------------------------------

struct tcf_dump_args {
	struct tcf_walker w;
	struct sk_buff *skb;
	struct netlink_callback *cb;
};

static int tcf_node_dump(struct tcf_proto *tp, unsigned long n, struct tcf_walker *arg)
{
	struct tcf_dump_args *a = container_of(arg, struct tcf_dump_args, w);
	struct net *net = sock_net(a->skb->sk);

	return tcf_fill_node(net, a->skb, tp, n, NETLINK_CB(a->cb->skb).portid,
			     a->cb->nlh->nlmsg_seq, NLM_F_MULTI, RTM_NEWTFILTER);
}

// cb->args[0]: the instance to resume at; cb->args[1]: 0 before the instance itself was sent,
// else 1 + the elements of it already sent.
static int tc_dump_tfilter(struct sk_buff *skb, struct netlink_callback *cb)
{
	ASSERT_RTNL();
	struct net *net = sock_net(skb->sk);
	int t;
	int s_t;
	struct net_device *dev;
	struct Qdisc *q;
	struct tcf_proto *tp, __rcu **chain;
	struct tcmsg *tcm = (struct tcmsg *)nlmsg_data(cb->nlh);
	unsigned long cl = 0;
	const struct Qdisc_class_ops *cops;
	struct tcf_dump_args arg;

	if (nlmsg_len(cb->nlh) < (int)sizeof(*tcm))
		return skb->len;
	dev = __dev_get_by_index(net, tcm->tcm_ifindex);
	if (!dev)
		return skb->len;

	if (!tcm->tcm_parent)
		q = dev->qdisc;
	else
		q = qdisc_lookup(dev, TC_H_MAJ(tcm->tcm_parent));
	if (!q)
		goto out;
	cops = q->ops->cl_ops;
	if (!cops)
		goto errout;
	if (cops->tcf_chain == nullptr)
		goto errout;
	if (TC_H_MIN(tcm->tcm_parent)) {
		cl = cops->get(q, tcm->tcm_parent);
		if (cl == 0)
			goto errout;
	}
	chain = cops->tcf_chain(q, cl);
	if (chain == nullptr)
		goto errout;

	s_t = cb->args[0];

	for (tp = chain_deref(*chain), t = 0; tp; tp = chain_deref(tp->next), t++) {
		if (t < s_t)
			continue;
		if (TC_H_MAJ(tcm->tcm_info) && TC_H_MAJ(tcm->tcm_info) != tp->prio)
			continue;
		if (TC_H_MIN(tcm->tcm_info) && TC_H_MIN(tcm->tcm_info) != tp->protocol)
			continue;
		if (t > s_t)
			memset(&cb->args[1], 0, sizeof(cb->args) - sizeof(cb->args[0]));
		if (cb->args[1] == 0) {
			if (tcf_fill_node(net, skb, tp, 0, NETLINK_CB(cb->skb).portid,
					  cb->nlh->nlmsg_seq, NLM_F_MULTI, RTM_NEWTFILTER) <= 0)
				break;

			cb->args[1] = 1;
		}
		if (tp->ops->walk == nullptr)
			continue;
		arg.w.fn = tcf_node_dump;
		arg.skb = skb;
		arg.cb = cb;
		arg.w.stop = 0;
		arg.w.skip = cb->args[1] - 1;
		arg.w.count = 0;
		tp->ops->walk(tp, &arg.w);
		cb->args[1] = arg.w.count + 1;
		if (arg.w.stop)
			break;
	}

	cb->args[0] = t;

errout:
	if (cl)
		cops->put(q, cl);
out:
	return skb->len;
}

// ---- extensions -------------------------------------------------------------------------------

void tcf_exts_destroy(struct tcf_exts *exts)
{
	tcf_action_destroy(&exts->actions, 1);
	INIT_LIST_HEAD(&exts->actions);
}

int tcf_exts_validate(struct net *net, struct tcf_proto *, struct nlattr **tb,
		      struct nlattr *rate_tlv, struct tcf_exts *exts, bool ovr)
{
	struct tc_action *act;
	int err;

	INIT_LIST_HEAD(&exts->actions);
	if (exts->police && tb[exts->police]) {
		act = tcf_action_init_1(net, tb[exts->police], rate_tlv, "police", ovr, 1);
		if (IS_ERR(act))
			return PTR_ERR(act);

		act->type = exts->type = TCA_OLD_COMPAT;
		list_add(&act->list, &exts->actions);
	} else if (exts->action && tb[exts->action]) {
		err = tcf_action_init(net, tb[exts->action], rate_tlv, nullptr, ovr, 1,
				      &exts->actions);
		if (err)
			return err;
	}
	return 0;
}

void tcf_exts_change(struct tcf_proto *tp, struct tcf_exts *dst, struct tcf_exts *src)
{
	LIST_HEAD(tmp);
	spinlock_t *root_lock = qdisc_root_sleeping_lock(tp->q);

	spin_lock_bh(root_lock);
	list_splice_init(&dst->actions, &tmp);
	list_splice_init(&src->actions, &dst->actions);
	dst->type = src->type;
	spin_unlock_bh(root_lock);
	tcf_action_destroy(&tmp, 1);
}

static struct tc_action *tcf_exts_first_act(struct tcf_exts *exts)
{
	return list_first_entry(&exts->actions, struct tc_action, list);
}

int tcf_exts_dump(struct sk_buff *skb, struct tcf_exts *exts)
{
	// Everything written here goes again when any part does not fit, nests and all.
	unsigned char *b = skb_tail_pointer(skb);
	struct nlattr *nest;

	if (exts->action && !list_empty(&exts->actions)) {
		if (exts->type != TCA_OLD_COMPAT) {
			nest = nla_nest_start(skb, exts->action);
			if (nest == nullptr)
				goto nla_put_failure;
			if (tcf_action_dump(skb, &exts->actions, 0, 0) < 0)
				goto nla_put_failure;
			nla_nest_end(skb, nest);
		} else if (exts->police) {
			struct tc_action *act = tcf_exts_first_act(exts);

			nest = nla_nest_start(skb, exts->police);
			if (nest == nullptr || tcf_action_dump_old(skb, act, 0, 0) <= 0)
				goto nla_put_failure;
			nla_nest_end(skb, nest);
		}
	}
	return 0;

nla_put_failure:
	nlmsg_trim(skb, b);
	return -1;
}

int tcf_exts_dump_stats(struct sk_buff *skb, struct tcf_exts *exts)
{
	struct tc_action *a;

	if (list_empty(&exts->actions))
		return 0;
	a = tcf_exts_first_act(exts);
	if (tcf_action_copy_stats(skb, a, 1) < 0)
		return -1;
	return 0;
}

static int __init tc_filter_init(void)
{
	rtnl_register(PF_UNSPEC, RTM_NEWTFILTER, tc_ctl_tfilter, nullptr, nullptr);
	rtnl_register(PF_UNSPEC, RTM_DELTFILTER, tc_ctl_tfilter, nullptr, nullptr);
	rtnl_register(PF_UNSPEC, RTM_GETTFILTER, tc_ctl_tfilter, tc_dump_tfilter, nullptr);

	return 0;
}

subsys_initcall(tc_filter_init);
