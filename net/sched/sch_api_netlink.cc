// The routing-netlink face of queueing disciplines: creating, changing, replacing, grafting,
// deleting and dumping qdiscs and their classes, and the notifications of each change.
//
// Every handler runs under RTNL; loading a kind's module drops and retakes it, after which the
// whole request is replayed (the device may have gone meanwhile). Grafts onto transmit queues
// deactivate the device around the exchange; statistics are read under the root sleeping lock.
// The trust boundary is the request: its header, handles and attributes come from user space.
#include <norvo/kernel.h>
#include <norvo/string.h>
#include <norvo/slab.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/module.h>
#include <norvo/export.h>
#include <norvo/printk.h>
#include <norvo/bug.h>
#include <norvo/sched.h>
#include <norvo/umh.h>
#include <norvo/capability.h>
#include <norvo/netdevice.h>
#include <norvo/skbuff.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/gen_stats.h>
#include <net/sch_generic.h>
#include <net/pkt_sched.h>
#include "sch_api_internal.h"

// ---- messages ---------------------------------------------------------------------------------

static int qdisc_dump_stab(struct sk_buff *skb, const struct qdisc_size_table *stab)
{
	struct nlattr *nest = nla_nest_start(skb, TCA_STAB);

	if (nest == nullptr)
		return -1;
	if (nla_put(skb, TCA_STAB_BASE, sizeof(stab->szopts), &stab->szopts)) {
		nla_nest_cancel(skb, nest);
		return -1;
	}
	nla_nest_end(skb, nest);
	return skb->len;
}

static bool tc_qdisc_dump_ignore(const struct Qdisc *q)
{
	return q->flags & TCQ_F_BUILTIN;
}

static int tc_fill_qdisc(struct sk_buff *skb, struct Qdisc *q, u32 clid, u32 portid, u32 seq,
			 u16 flags, int event)
{
	struct gnet_stats_basic_cpu __percpu *cpu_bstats = nullptr;
	struct gnet_stats_queue __percpu *cpu_qstats = nullptr;
	unsigned char *b = skb_tail_pointer(skb);
	struct gnet_dump d;
	struct tcmsg *tcm;
	struct nlmsghdr *nlh;
	u32 qlen;

	nlh = nlmsg_put(skb, portid, seq, event, sizeof(*tcm), flags);
	if (!nlh)
		goto out_nlmsg_trim;
	tcm = (struct tcmsg *)nlmsg_data(nlh);
	tcm->tcm_family = AF_UNSPEC;
	tcm->tcm__pad1 = 0;
	tcm->tcm__pad2 = 0;
	tcm->tcm_ifindex = qdisc_dev(q)->ifindex;
	tcm->tcm_parent = clid;
	tcm->tcm_handle = q->handle;
	tcm->tcm_info = atomic_read(&q->refcnt);
	if (nla_put_string(skb, TCA_KIND, q->ops->id))
		goto nla_put_failure;
	if (q->ops->dump && q->ops->dump(q, skb) < 0)
		goto nla_put_failure;
	qlen = q->q.qlen;

	if (q->stab && qdisc_dump_stab(skb, q->stab) < 0)
		goto nla_put_failure;

	if (gnet_stats_start_copy_compat(skb, TCA_STATS2, TCA_STATS, TCA_XSTATS,
					 qdisc_root_sleeping_lock(q), &d) < 0)
		goto nla_put_failure;
	if (q->ops->dump_stats && q->ops->dump_stats(q, &d) < 0)
		goto nla_put_failure;
	if (q->flags & TCQ_F_CPUSTATS) {
		cpu_bstats = (struct gnet_stats_basic_cpu __percpu *)q->cpu_bstats;
		cpu_qstats = (struct gnet_stats_queue __percpu *)q->cpu_qstats;
	}
	if (gnet_stats_copy_basic(&d, cpu_bstats, &q->bstats) < 0 ||
	    gnet_stats_copy_rate_est(&d, &q->bstats, &q->rate_est) < 0 ||
	    gnet_stats_copy_queue(&d, cpu_qstats, &q->qstats, qlen) < 0)
		goto nla_put_failure;
	if (gnet_stats_finish_copy(&d) < 0)
		goto nla_put_failure;

	nlmsg_end(skb, nlh);
	return skb->len;

out_nlmsg_trim:
nla_put_failure:
	nlmsg_trim(skb, b);
	return -1;
}

static int qdisc_notify(struct net *net, struct sk_buff *oskb, struct nlmsghdr *n, u32 clid,
			struct Qdisc *old, struct Qdisc *new_q)
{
	u32 portid = oskb ? NETLINK_CB(oskb).portid : 0;
	bool reported_old = false;
	struct sk_buff *skb;

	skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
	if (!skb)
		return -ENOBUFS;

	if (old && !tc_qdisc_dump_ignore(old)) {
		if (tc_fill_qdisc(skb, old, clid, portid, n->nlmsg_seq, 0, RTM_DELQDISC) < 0)
			goto err_out;
		reported_old = true;
	}
	if (new_q && !tc_qdisc_dump_ignore(new_q)) {
		if (tc_fill_qdisc(skb, new_q, clid, portid, n->nlmsg_seq,
				  reported_old ? NLM_F_REPLACE : 0, RTM_NEWQDISC) < 0)
			goto err_out;
	}
	if (skb->len)
		return rtnetlink_send(skb, net, portid, RTNLGRP_TC, n->nlmsg_flags & NLM_F_ECHO);
err_out:
	kfree_skb(skb);
	return -EINVAL;
}

static void notify_and_destroy(struct net *net, struct sk_buff *skb, struct nlmsghdr *n,
			       u32 clid, struct Qdisc *old, struct Qdisc *new_q)
{
	if (new_q || old)
		qdisc_notify(net, skb, n, clid, old, new_q);
	if (old)
		qdisc_destroy(old);
}

// ---- graft ------------------------------------------------------------------------------------

// Puts new_q (or nothing) in place of old: at the root or ingress when parent is none, else
// under class classid of parent. The displaced qdisc is notified and destroyed.
static int qdisc_graft(struct net_device *dev, struct Qdisc *parent, struct sk_buff *skb,
		       struct nlmsghdr *n, u32 classid, struct Qdisc *new_q, struct Qdisc *old)
{
	struct net *net = dev_net(dev);
	struct Qdisc *q = old;
	int err = 0;

	if (parent == nullptr) {
		unsigned int num_q = dev->num_tx_queues;
		bool ingress = false;

		if ((q && q->flags & TCQ_F_INGRESS) || (new_q && new_q->flags & TCQ_F_INGRESS)) {
			num_q = 1;
			ingress = true;
			if (!dev_ingress_queue(dev))
				return -ENOENT;
		}
		if (dev->flags & IFF_UP)
			dev_deactivate(dev);

		if (!(new_q && new_q->ops->attach)) {
			for (unsigned int i = 0; i < num_q; i++) {
				struct netdev_queue *dev_queue =
					ingress ? dev_ingress_queue(dev) : netdev_get_tx_queue(dev, i);

				old = dev_graft_qdisc(dev_queue, new_q);
				if (new_q && i > 0)
					atomic_inc(&new_q->refcnt);
				if (!ingress)
					qdisc_destroy(old);
			}
		}

		if (!ingress) {
			notify_and_destroy(net, skb, n, classid, dev->qdisc, new_q);
			if (new_q && !new_q->ops->attach)
				atomic_inc(&new_q->refcnt);
			dev->qdisc = new_q ? new_q : &noop_qdisc;
			if (new_q && new_q->ops->attach)
				new_q->ops->attach(new_q);
		} else {
			notify_and_destroy(net, skb, n, classid, old, new_q);
		}

		if (dev->flags & IFF_UP)
			dev_activate(dev);
	} else {
		const struct Qdisc_class_ops *cops = parent->ops->cl_ops;

		err = -EOPNOTSUPP;
		if (cops && cops->graft) {
			unsigned long cl = cops->get(parent, classid);

			if (cl) {
				err = cops->graft(parent, cl, new_q, &old);
				cops->put(parent, cl);
			} else {
				err = -ENOENT;
			}
		}
		if (!err)
			notify_and_destroy(net, skb, n, classid, old, new_q);
	}
	return err;
}

// ---- create and change --------------------------------------------------------------------------

#define QDISC_AUTOHANDLE_FIRST 0x80000000U
#define QDISC_AUTOHANDLE_TRIES 0x8000

// Shared by all devices, under RTNL.
static u32 qdisc_autohandle = QDISC_AUTOHANDLE_FIRST;

static u32 qdisc_alloc_handle(struct net_device *dev)
{
	for (int i = 0; i < QDISC_AUTOHANDLE_TRIES; i++) {
		qdisc_autohandle += TC_H_MAKE(0x10000U, 0);
		if (qdisc_autohandle == TC_H_MAKE(TC_H_ROOT, 0))
			qdisc_autohandle = QDISC_AUTOHANDLE_FIRST;
		if (!qdisc_lookup(dev, qdisc_autohandle))
			return qdisc_autohandle;
		cond_resched();
	}
	return 0;
}

// The lock an estimator on sch reads its counters under: its own for qdiscs that are a root of
// the transmit path, the root sleeping qdisc's otherwise.
static spinlock_t *qdisc_estimator_lock(struct Qdisc *sch, struct Qdisc *p)
{
	if ((sch->parent != TC_H_ROOT) && !(sch->flags & TCQ_F_INGRESS) &&
	    (!p || !(p->flags & TCQ_F_MQROOT)))
		return qdisc_root_sleeping_lock(sch);
	return qdisc_lock(sch);
}

static struct Qdisc *qdisc_create(struct net_device *dev, struct netdev_queue *dev_queue,
				  struct Qdisc *p, u32 parent, u32 handle, struct nlattr **tca,
				  int *errp)
{
	struct nlattr *kind = tca[TCA_KIND];
	struct qdisc_size_table *stab;
	struct Qdisc_ops *ops;
	struct Qdisc *sch;
	int err;

	ops = qdisc_lookup_ops(kind);
	if (ops == nullptr && kind != nullptr) {
		char name[IFNAMSIZ];

		if (nla_strlcpy(name, kind, IFNAMSIZ) < IFNAMSIZ) {
			// The loader may sleep and run other configuration: without RTNL, and the
			// caller replays the whole request once the kind is there.
			rtnl_unlock();
			request_module("sch_%s", name);
			rtnl_lock();
			ops = qdisc_lookup_ops(kind);
			if (ops != nullptr) {
				module_put(ops->owner);
				err = -EAGAIN;
				goto err_out;
			}
		}
	}

	err = -ENOENT;
	if (ops == nullptr)
		goto err_out;

	sch = qdisc_alloc(dev_queue, ops);
	if (IS_ERR(sch)) {
		err = PTR_ERR(sch);
		goto err_out2;
	}
	sch->parent = parent;

	if (handle == TC_H_INGRESS) {
		sch->flags |= TCQ_F_INGRESS;
		handle = TC_H_MAKE(TC_H_INGRESS, 0);
	} else {
		if (handle == 0) {
			handle = qdisc_alloc_handle(dev);
			err = -ENOMEM;
			if (handle == 0)
				goto err_out3;
		}
		if (dev->num_tx_queues < 2)
			sch->flags |= TCQ_F_ONETXQUEUE;
	}
	sch->handle = handle;

	if (!ops->init || (err = ops->init(sch, tca[TCA_OPTIONS])) == 0) {
		if (sch->flags & TCQ_F_CPUSTATS) {
			sch->cpu_bstats = alloc_percpu(struct gnet_stats_basic_cpu);
			sch->cpu_qstats = alloc_percpu(struct gnet_stats_queue);
			err = -ENOMEM;
			if (!sch->cpu_bstats || !sch->cpu_qstats)
				goto err_out4;
		}
		if (tca[TCA_STAB]) {
			stab = qdisc_get_stab(tca[TCA_STAB]);
			if (IS_ERR(stab)) {
				err = PTR_ERR(stab);
				goto err_out4;
			}
			rcu_assign_pointer(sch->stab, stab);
		}
		if (tca[TCA_RATE]) {
			err = -EOPNOTSUPP;
			if (sch->flags & TCQ_F_MQROOT)
				goto err_out4;
			err = gen_new_estimator(&sch->bstats,
						(struct gnet_stats_basic_cpu __percpu *)sch->cpu_bstats,
						&sch->rate_est, qdisc_estimator_lock(sch, p),
						tca[TCA_RATE]);
			if (err)
				goto err_out4;
		}
		qdisc_list_add(sch);
		return sch;
	}
err_out3:
	dev_put(dev);
	kfree((char *)sch - sch->padded);
err_out2:
	module_put(ops->owner);
err_out:
	*errp = err;
	return nullptr;

err_out4:
	free_percpu((struct gnet_stats_basic_cpu __percpu *)sch->cpu_bstats);
	free_percpu((struct gnet_stats_queue __percpu *)sch->cpu_qstats);
	sch->cpu_bstats = nullptr;
	sch->cpu_qstats = nullptr;
	// Whatever init set up is undone by the kind's own destroy before the memory goes.
	qdisc_put_stab(sch->stab);
	sch->stab = nullptr;
	if (ops->destroy)
		ops->destroy(sch);
	goto err_out3;
}

static int qdisc_change(struct Qdisc *sch, struct nlattr **tca)
{
	struct qdisc_size_table *ostab, *stab = nullptr;
	int err;

	if (tca[TCA_OPTIONS]) {
		if (sch->ops->change == nullptr)
			return -EINVAL;
		err = sch->ops->change(sch, tca[TCA_OPTIONS]);
		if (err)
			return err;
	}
	if (tca[TCA_STAB]) {
		stab = qdisc_get_stab(tca[TCA_STAB]);
		if (IS_ERR(stab))
			return PTR_ERR(stab);
	}
	ostab = sch->stab;
	rcu_assign_pointer(sch->stab, stab);
	qdisc_put_stab(ostab);

	// A multiqueue root has no traffic of its own to measure; elsewhere a failed estimator
	// only leaves the rate unreported.
	if (tca[TCA_RATE] && !(sch->flags & TCQ_F_MQROOT))
		gen_replace_estimator(&sch->bstats,
				      (struct gnet_stats_basic_cpu __percpu *)sch->cpu_bstats,
				      &sch->rate_est, qdisc_root_sleeping_lock(sch), tca[TCA_RATE]);
	return 0;
}

// ---- loop check -------------------------------------------------------------------------------

#define QDISC_MAX_NESTING 7

struct check_loop_arg {
	struct qdisc_walker w;
	struct Qdisc *p;
	int depth;
};

static int check_loop_fn(struct Qdisc *q, unsigned long cl, struct qdisc_walker *w);

static int check_loop(struct Qdisc *q, struct Qdisc *p, int depth)
{
	struct check_loop_arg arg;

	if (q->ops->cl_ops == nullptr)
		return 0;
	arg.w.stop = arg.w.skip = arg.w.count = 0;
	arg.w.fn = check_loop_fn;
	arg.depth = depth;
	arg.p = p;
	q->ops->cl_ops->walk(q, &arg.w);
	return arg.w.stop ? -ELOOP : 0;
}

static int check_loop_fn(struct Qdisc *q, unsigned long cl, struct qdisc_walker *w)
{
	struct check_loop_arg *arg = container_of(w, struct check_loop_arg, w);
	struct Qdisc *leaf = q->ops->cl_ops->leaf(q, cl);

	if (leaf) {
		if (leaf == arg->p || arg->depth > QDISC_MAX_NESTING)
			return -ELOOP;
		return check_loop(leaf, arg->p, arg->depth + 1);
	}
	return 0;
}

// ---- RTM_NEWQDISC, RTM_DELQDISC, RTM_GETQDISC -------------------------------------------------

static bool tc_kind_differs(struct nlattr *kind, const struct Qdisc *q)
{
	return kind && nla_strcmp(kind, q->ops->id);
}

int tc_get_qdisc(struct sk_buff *skb, struct nlmsghdr *n)
{
	ASSERT_RTNL();
	struct net *net = sock_net(skb->sk);
	struct nlattr *tca[TCA_MAX + 1];
	struct Qdisc *q = nullptr, *p = nullptr;
	struct net_device *dev;
	struct tcmsg *tcm;
	u32 clid;
	int err;

	if (n->nlmsg_type != RTM_GETQDISC && !netlink_ns_capable(skb, net->user_ns, CAP_NET_ADMIN))
		return -EPERM;
	err = nlmsg_parse(n, sizeof(*tcm), tca, TCA_MAX, nullptr);
	if (err < 0)
		return err;
	tcm = (struct tcmsg *)nlmsg_data(n);
	clid = tcm->tcm_parent;

	dev = __dev_get_by_index(net, tcm->tcm_ifindex);
	if (!dev)
		return -ENODEV;

	if (clid) {
		if (clid != TC_H_ROOT) {
			if (TC_H_MAJ(clid) != TC_H_MAJ(TC_H_INGRESS)) {
				p = qdisc_lookup(dev, TC_H_MAJ(clid));
				if (!p)
					return -ENOENT;
				q = p->ops->cl_ops ? p->ops->cl_ops->leaf(p, clid) : nullptr;
			} else if (dev_ingress_queue(dev)) {
				q = dev_ingress_queue(dev)->qdisc_sleeping;
			}
		} else {
			q = dev->qdisc;
		}
		if (!q)
			return -ENOENT;
		if (tcm->tcm_handle && q->handle != tcm->tcm_handle)
			return -EINVAL;
	} else {
		q = qdisc_lookup(dev, tcm->tcm_handle);
		if (!q)
			return -ENOENT;
	}

	if (tc_kind_differs(tca[TCA_KIND], q))
		return -EINVAL;

	if (n->nlmsg_type == RTM_DELQDISC) {
		if (!clid)
			return -EINVAL;
		if (q->handle == 0)
			return -ENOENT;
		err = qdisc_graft(dev, p, skb, n, clid, nullptr, q);
		if (err != 0)
			return err;
	} else {
		qdisc_notify(net, skb, n, clid, nullptr, q);
	}
	return 0;
}

int tc_modify_qdisc(struct sk_buff *skb, struct nlmsghdr *n)
{
	ASSERT_RTNL();
	struct net *net = sock_net(skb->sk);
	struct nlattr *tca[TCA_MAX + 1];
	struct net_device *dev;
	struct tcmsg *tcm;
	struct Qdisc *q, *p;
	u32 clid;
	int err;

	if (!netlink_ns_capable(skb, net->user_ns, CAP_NET_ADMIN))
		return -EPERM;

replay:
	err = nlmsg_parse(n, sizeof(*tcm), tca, TCA_MAX, nullptr);
	if (err < 0)
		return err;
	tcm = (struct tcmsg *)nlmsg_data(n);
	clid = tcm->tcm_parent;
	q = p = nullptr;

	dev = __dev_get_by_index(net, tcm->tcm_ifindex);
	if (!dev)
		return -ENODEV;

	if (clid) {
		if (clid != TC_H_ROOT) {
			if (clid != TC_H_INGRESS) {
				p = qdisc_lookup(dev, TC_H_MAJ(clid));
				if (!p)
					return -ENOENT;
				q = p->ops->cl_ops ? p->ops->cl_ops->leaf(p, clid) : nullptr;
			} else if (dev_ingress_queue_create(dev)) {
				q = dev_ingress_queue(dev)->qdisc_sleeping;
			}
		} else {
			q = dev->qdisc;
		}

		// A default qdisc (handle 0) stands for none: anything may take its place.
		if (q && q->handle == 0)
			q = nullptr;

		if (!q || !tcm->tcm_handle || q->handle != tcm->tcm_handle) {
			if (tcm->tcm_handle) {
				if (q && !(n->nlmsg_flags & NLM_F_REPLACE))
					return -EEXIST;
				if (TC_H_MIN(tcm->tcm_handle))
					return -EINVAL;
				q = qdisc_lookup(dev, tcm->tcm_handle);
				if (!q)
					goto create_n_graft;
				if (n->nlmsg_flags & NLM_F_EXCL)
					return -EEXIST;
				if (tc_kind_differs(tca[TCA_KIND], q))
					return -EINVAL;
				if (q == p || (p && check_loop(q, p, 0)))
					return -ELOOP;
				atomic_inc(&q->refcnt);
				goto graft;
			} else {
				if (!q)
					goto create_n_graft;
				if ((n->nlmsg_flags & NLM_F_CREATE) && (n->nlmsg_flags & NLM_F_REPLACE) &&
				    ((n->nlmsg_flags & NLM_F_EXCL) || tc_kind_differs(tca[TCA_KIND], q)))
					goto create_n_graft;
			}
		}
	} else {
		if (!tcm->tcm_handle)
			return -EINVAL;
		q = qdisc_lookup(dev, tcm->tcm_handle);
	}

	// Change the parameters of q in place.
	if (q == nullptr)
		return -ENOENT;
	if (n->nlmsg_flags & NLM_F_EXCL)
		return -EEXIST;
	if (tc_kind_differs(tca[TCA_KIND], q))
		return -EINVAL;
	err = qdisc_change(q, tca);
	if (err == 0)
		qdisc_notify(net, skb, n, clid, nullptr, q);
	return err;

create_n_graft:
	if (!(n->nlmsg_flags & NLM_F_CREATE))
		return -ENOENT;
	if (clid == TC_H_INGRESS) {
		if (dev_ingress_queue(dev))
			q = qdisc_create(dev, dev_ingress_queue(dev), p, tcm->tcm_parent,
					 tcm->tcm_parent, tca, &err);
		else
			err = -ENOENT;
	} else {
		struct netdev_queue *dev_queue;

		if (p && p->ops->cl_ops && p->ops->cl_ops->select_queue)
			dev_queue = p->ops->cl_ops->select_queue(p, tcm);
		else if (p)
			dev_queue = p->dev_queue;
		else
			dev_queue = netdev_get_tx_queue(dev, 0);
		q = qdisc_create(dev, dev_queue, p, tcm->tcm_parent, tcm->tcm_handle, tca, &err);
	}
	if (q == nullptr) {
		if (err == -EAGAIN)
			goto replay;
		return err;
	}

graft:
	err = qdisc_graft(dev, p, skb, n, clid, q, nullptr);
	if (err) {
		qdisc_destroy(q);
		return err;
	}
	return 0;
}

// ---- qdisc dump -------------------------------------------------------------------------------

static int tc_dump_qdisc_root(struct Qdisc *root, struct sk_buff *skb, struct netlink_callback *cb,
			      int *q_idx_p, int s_q_idx)
{
	u32 portid = NETLINK_CB(cb->skb).portid;
	u32 seq = cb->nlh->nlmsg_seq;
	int q_idx = *q_idx_p;
	struct Qdisc *q;
	int ret = 0;

	if (!root)
		return 0;
	q = root;
	if (q_idx < s_q_idx) {
		q_idx++;
	} else {
		if (!tc_qdisc_dump_ignore(q) &&
		    tc_fill_qdisc(skb, q, q->parent, portid, seq, NLM_F_MULTI, RTM_NEWQDISC) <= 0)
			goto done;
		q_idx++;
	}
	if (root->flags & TCQ_F_BUILTIN)
		goto out;
	list_for_each_entry(q, &root->list, list) {
		if (q_idx < s_q_idx) {
			q_idx++;
			continue;
		}
		if (!tc_qdisc_dump_ignore(q) &&
		    tc_fill_qdisc(skb, q, q->parent, portid, seq, NLM_F_MULTI, RTM_NEWQDISC) <= 0)
			goto done;
		q_idx++;
	}
out:
	*q_idx_p = q_idx;
	return ret;
done:
	ret = -1;
	goto out;
}

int tc_dump_qdisc(struct sk_buff *skb, struct netlink_callback *cb)
{
	ASSERT_RTNL();
	struct net *net = sock_net(skb->sk);
	int idx = 0, q_idx = 0;
	int s_idx = cb->args[0];
	int s_q_idx = cb->args[1];
	struct net_device *dev;

	for_each_netdev(net, dev) {
		struct netdev_queue *dev_queue;

		if (idx < s_idx)
			goto cont;
		if (idx > s_idx)
			s_q_idx = 0;
		q_idx = 0;
		if (tc_dump_qdisc_root(dev->qdisc, skb, cb, &q_idx, s_q_idx) < 0)
			goto done;
		dev_queue = dev_ingress_queue(dev);
		if (dev_queue &&
		    tc_dump_qdisc_root(dev_queue->qdisc_sleeping, skb, cb, &q_idx, s_q_idx) < 0)
			goto done;
cont:
		idx++;
	}
done:
	cb->args[0] = idx;
	cb->args[1] = q_idx;
	return skb->len;
}

// ---- classes ----------------------------------------------------------------------------------

static int tc_fill_tclass(struct sk_buff *skb, struct Qdisc *q, unsigned long cl, u32 portid,
			  u32 seq, u16 flags, int event)
{
	const struct Qdisc_class_ops *cl_ops = q->ops->cl_ops;
	unsigned char *b = skb_tail_pointer(skb);
	struct nlmsghdr *nlh;
	struct gnet_dump d;
	struct tcmsg *tcm;

	nlh = nlmsg_put(skb, portid, seq, event, sizeof(*tcm), flags);
	if (!nlh)
		goto out_nlmsg_trim;
	tcm = (struct tcmsg *)nlmsg_data(nlh);
	tcm->tcm_family = AF_UNSPEC;
	tcm->tcm__pad1 = 0;
	tcm->tcm__pad2 = 0;
	tcm->tcm_ifindex = qdisc_dev(q)->ifindex;
	tcm->tcm_parent = q->handle;
	tcm->tcm_handle = q->handle;
	tcm->tcm_info = 0;
	if (cl_ops->dump && cl_ops->dump(q, cl, skb, tcm) < 0)
		goto nla_put_failure;
	if (nla_put_string(skb, TCA_KIND, q->ops->id))
		goto nla_put_failure;
	if (gnet_stats_start_copy_compat(skb, TCA_STATS2, TCA_STATS, TCA_XSTATS,
					 qdisc_root_sleeping_lock(q), &d) < 0)
		goto nla_put_failure;
	if (cl_ops->dump_stats && cl_ops->dump_stats(q, cl, &d) < 0)
		goto nla_put_failure;
	if (gnet_stats_finish_copy(&d) < 0)
		goto nla_put_failure;
	nlmsg_end(skb, nlh);
	return skb->len;

out_nlmsg_trim:
nla_put_failure:
	nlmsg_trim(skb, b);
	return -1;
}

static int tclass_notify(struct net *net, struct sk_buff *oskb, struct nlmsghdr *n,
			 struct Qdisc *q, unsigned long cl, int event)
{
	u32 portid = oskb ? NETLINK_CB(oskb).portid : 0;
	struct sk_buff *skb;

	skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
	if (!skb)
		return -ENOBUFS;
	if (tc_fill_tclass(skb, q, cl, portid, n->nlmsg_seq, 0, event) < 0) {
		kfree_skb(skb);
		return -EINVAL;
	}
	// An echo to the requester reports the bytes it delivered; that is success.
	int err = rtnetlink_send(skb, net, portid, RTNLGRP_TC, n->nlmsg_flags & NLM_F_ECHO);
	return err > 0 ? 0 : err;
}

int tc_ctl_tclass(struct sk_buff *skb, struct nlmsghdr *n)
{
	ASSERT_RTNL();
	struct net *net = sock_net(skb->sk);
	const struct Qdisc_class_ops *cops;
	struct nlattr *tca[TCA_MAX + 1];
	unsigned long cl = 0, new_cl;
	struct net_device *dev;
	struct tcmsg *tcm;
	struct Qdisc *q;
	u32 parent, clid, qid;
	int err;

	if (n->nlmsg_type != RTM_GETTCLASS &&
	    !netlink_ns_capable(skb, net->user_ns, CAP_NET_ADMIN))
		return -EPERM;
	err = nlmsg_parse(n, sizeof(*tcm), tca, TCA_MAX, nullptr);
	if (err < 0)
		return err;
	tcm = (struct tcmsg *)nlmsg_data(n);

	dev = __dev_get_by_index(net, tcm->tcm_ifindex);
	if (!dev)
		return -ENODEV;

	// parent == TC_H_ROOT: the class is a root class of its qdisc; parent == X:0: a root class
	// of qdisc X; parent == X:Y: a child of class Y of X. Handle 0 stands for the device root.
	parent = tcm->tcm_parent;
	clid = tcm->tcm_handle;
	qid = TC_H_MAJ(clid);

	if (parent != TC_H_ROOT) {
		u32 qid1 = TC_H_MAJ(parent);

		if (qid && qid1) {
			if (qid != qid1)
				return -EINVAL;
		} else if (qid1) {
			qid = qid1;
		} else if (qid == 0) {
			qid = dev->qdisc->handle;
		}
		if (parent)
			parent = TC_H_MAKE(qid, parent);
	} else {
		if (qid == 0)
			qid = dev->qdisc->handle;
	}

	q = qdisc_lookup(dev, qid);
	if (!q)
		return -ENOENT;
	cops = q->ops->cl_ops;
	if (cops == nullptr)
		return -EINVAL;

	if (clid == 0) {
		if (parent == TC_H_ROOT)
			clid = qid;
	} else {
		clid = TC_H_MAKE(qid, clid);
	}
	if (clid)
		cl = cops->get(q, clid);

	if (cl == 0) {
		err = -ENOENT;
		if (n->nlmsg_type != RTM_NEWTCLASS || !(n->nlmsg_flags & NLM_F_CREATE))
			goto out;
	} else {
		switch (n->nlmsg_type) {
		case RTM_NEWTCLASS:
			err = -EEXIST;
			if (n->nlmsg_flags & NLM_F_EXCL)
				goto out;
			break;
		case RTM_DELTCLASS:
			err = -EOPNOTSUPP;
			if (cops->delete_)
				err = cops->delete_(q, cl);
			if (err == 0)
				tclass_notify(net, skb, n, q, cl, RTM_DELTCLASS);
			goto out;
		case RTM_GETTCLASS:
			err = tclass_notify(net, skb, n, q, cl, RTM_NEWTCLASS);
			goto out;
		default:
			err = -EINVAL;
			goto out;
		}
	}

	new_cl = cl;
	err = -EOPNOTSUPP;
	if (cops->change)
		err = cops->change(q, clid, parent, tca, &new_cl);
	if (err == 0)
		tclass_notify(net, skb, n, q, new_cl, RTM_NEWTCLASS);
out:
	if (cl)
		cops->put(q, cl);
	return err;
}

struct qdisc_dump_args {
	struct qdisc_walker w;
	struct sk_buff *skb;
	struct netlink_callback *cb;
};

static int qdisc_class_dump(struct Qdisc *q, unsigned long cl, struct qdisc_walker *arg)
{
	struct qdisc_dump_args *a = container_of(arg, struct qdisc_dump_args, w);

	return tc_fill_tclass(a->skb, q, cl, NETLINK_CB(a->cb->skb).portid, a->cb->nlh->nlmsg_seq,
			      NLM_F_MULTI, RTM_NEWTCLASS);
}

static int tc_dump_tclass_qdisc(struct Qdisc *q, struct sk_buff *skb, struct tcmsg *tcm,
				struct netlink_callback *cb, int *t_p, int s_t)
{
	struct qdisc_dump_args arg;

	if (tc_qdisc_dump_ignore(q) || *t_p < s_t || !q->ops->cl_ops ||
	    (tcm->tcm_parent && TC_H_MAJ(tcm->tcm_parent) != q->handle)) {
		(*t_p)++;
		return 0;
	}
	// A new qdisc starts its class walk from the beginning.
	if (*t_p > s_t)
		memset(&cb->args[1], 0, sizeof(cb->args) - sizeof(cb->args[0]));
	arg.w.fn = qdisc_class_dump;
	arg.skb = skb;
	arg.cb = cb;
	arg.w.stop = 0;
	arg.w.skip = cb->args[1];
	arg.w.count = 0;
	q->ops->cl_ops->walk(q, &arg.w);
	cb->args[1] = arg.w.count;
	if (arg.w.stop)
		return -1;
	(*t_p)++;
	return 0;
}

static int tc_dump_tclass_root(struct Qdisc *root, struct sk_buff *skb, struct tcmsg *tcm,
			       struct netlink_callback *cb, int *t_p, int s_t)
{
	struct Qdisc *q;

	if (!root)
		return 0;
	if (tc_dump_tclass_qdisc(root, skb, tcm, cb, t_p, s_t) < 0)
		return -1;
	if (root->flags & TCQ_F_BUILTIN)
		return 0;
	list_for_each_entry(q, &root->list, list) {
		if (tc_dump_tclass_qdisc(q, skb, tcm, cb, t_p, s_t) < 0)
			return -1;
	}
	return 0;
}

int tc_dump_tclass(struct sk_buff *skb, struct netlink_callback *cb)
{
	ASSERT_RTNL();
	struct tcmsg *tcm = (struct tcmsg *)nlmsg_data(cb->nlh);
	struct net *net = sock_net(skb->sk);
	struct netdev_queue *dev_queue;
	struct net_device *dev;
	int t, s_t;

	if (nlmsg_len(cb->nlh) < (int)sizeof(*tcm))
		return 0;
	dev = dev_get_by_index(net, tcm->tcm_ifindex);
	if (!dev)
		return 0;

	s_t = cb->args[0];
	t = 0;
	if (tc_dump_tclass_root(dev->qdisc, skb, tcm, cb, &t, s_t) < 0)
		goto done;
	dev_queue = dev_ingress_queue(dev);
	if (dev_queue && tc_dump_tclass_root(dev_queue->qdisc_sleeping, skb, tcm, cb, &t, s_t) < 0)
		goto done;
done:
	cb->args[0] = t;
	dev_put(dev);
	return skb->len;
}
