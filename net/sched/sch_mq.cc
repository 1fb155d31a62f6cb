// "mq": the root of a multiqueue device that gives each transmit queue its own child qdisc.
// Class c (1..number of queues) is transmit queue c-1.
//
// The private array of children exists only between init and attach: attach hands every child to
// its queue and frees it; destroy frees what is left only when attach never ran. After attach the
// root's own queue is never used. Runs under RTNL; the dump takes each child's lock in turn.
#include <norvo/kernel.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/module.h>
#include <norvo/export.h>
#include <norvo/netdevice.h>
#include <norvo/skbuff.h>
#include <net/netlink.h>
#include <net/gen_stats.h>
#include <net/sch_generic.h>
#include <net/pkt_sched.h>

struct mq_sched {
	struct Qdisc **qdiscs;
};

static struct mq_sched *mq_priv(struct Qdisc *sch)
{
	return (struct mq_sched *)qdisc_priv(sch);
}

static void mq_destroy(struct Qdisc *sch)
{
	struct net_device *dev = qdisc_dev(sch);
	struct mq_sched *priv = mq_priv(sch);

	if (!priv->qdiscs)
		return;
	for (unsigned int ntx = 0; ntx < dev->num_tx_queues && priv->qdiscs[ntx]; ntx++)
		qdisc_destroy(priv->qdiscs[ntx]);
	kfree(priv->qdiscs);
	priv->qdiscs = nullptr;
}

static int mq_init(struct Qdisc *sch, struct nlattr *)
{
	struct net_device *dev = qdisc_dev(sch);
	struct mq_sched *priv = mq_priv(sch);
	struct netdev_queue *dev_queue;
	struct Qdisc *qdisc;

	if (sch->parent != TC_H_ROOT)
		return -EOPNOTSUPP;
	if (!netif_is_multiqueue(dev))
		return -EOPNOTSUPP;

	priv->qdiscs = (struct Qdisc **)kcalloc(dev->num_tx_queues, sizeof(priv->qdiscs[0]),
						 GFP_KERNEL);
	if (priv->qdiscs == nullptr)
		return -ENOMEM;

	for (unsigned int ntx = 0; ntx < dev->num_tx_queues; ntx++) {
		dev_queue = netdev_get_tx_queue(dev, ntx);
		qdisc = qdisc_create_dflt(dev_queue, default_qdisc_ops,
					  TC_H_MAKE(TC_H_MAJ(sch->handle), TC_H_MIN(ntx + 1)));
		if (qdisc == nullptr)
			goto err;
		priv->qdiscs[ntx] = qdisc;
		qdisc->flags |= TCQ_F_ONETXQUEUE;
	}
	sch->flags |= TCQ_F_MQROOT;
	return 0;

err:
	// The array goes with the children: whoever cleans up after a failed init (the generic
	// destroy calls mq_destroy) must find nothing left to free a second time.
	mq_destroy(sch);
	return -ENOMEM;
}

static void mq_attach(struct Qdisc *sch)
{
	struct net_device *dev = qdisc_dev(sch);
	struct mq_sched *priv = mq_priv(sch);
	struct Qdisc *qdisc, *old;

	for (unsigned int ntx = 0; ntx < dev->num_tx_queues; ntx++) {
		qdisc = priv->qdiscs[ntx];
		old = dev_graft_qdisc(qdisc->dev_queue, qdisc);
		if (old)
			qdisc_destroy(old);
		// Queues beyond the active count stay hidden from lookups and dumps.
		if (ntx < dev->real_num_tx_queues)
			qdisc_list_add(qdisc);
	}
	kfree(priv->qdiscs);
	priv->qdiscs = nullptr;
}

static int mq_dump(struct Qdisc *sch, struct sk_buff *)
{
	struct net_device *dev = qdisc_dev(sch);
	struct Qdisc *qdisc;

	sch->q.qlen = 0;
	memset(&sch->bstats, 0, sizeof(sch->bstats));
	memset(&sch->qstats, 0, sizeof(sch->qstats));

	for (unsigned int ntx = 0; ntx < dev->num_tx_queues; ntx++) {
		qdisc = netdev_get_tx_queue(dev, ntx)->qdisc_sleeping;
		spin_lock_bh(qdisc_lock(qdisc));
		sch->q.qlen += qdisc->q.qlen;
		sch->bstats.bytes += qdisc->bstats.bytes;
		sch->bstats.packets += qdisc->bstats.packets;
		sch->qstats.backlog += qdisc->qstats.backlog;
		sch->qstats.drops += qdisc->qstats.drops;
		sch->qstats.requeues += qdisc->qstats.requeues;
		sch->qstats.overlimits += qdisc->qstats.overlimits;
		spin_unlock_bh(qdisc_lock(qdisc));
	}
	return 0;
}

static struct netdev_queue *mq_queue_get(struct Qdisc *sch, unsigned long cl)
{
	struct net_device *dev = qdisc_dev(sch);
	unsigned long ntx = cl - 1;

	if (ntx >= dev->num_tx_queues)
		return nullptr;
	return netdev_get_tx_queue(dev, ntx);
}

static struct netdev_queue *mq_select_queue(struct Qdisc *sch, struct tcmsg *tcm)
{
	unsigned int ntx = TC_H_MIN(tcm->tcm_parent);
	struct netdev_queue *dev_queue = mq_queue_get(sch, ntx);

	if (!dev_queue)
		dev_queue = netdev_get_tx_queue(qdisc_dev(sch), 0);
	return dev_queue;
}

static int mq_graft(struct Qdisc *sch, unsigned long cl, struct Qdisc *n, struct Qdisc **old)
{
	struct netdev_queue *dev_queue = mq_queue_get(sch, cl);
	struct net_device *dev = qdisc_dev(sch);

	if (dev->flags & IFF_UP)
		dev_deactivate(dev);
	*old = dev_graft_qdisc(dev_queue, n);
	if (n)
		n->flags |= TCQ_F_ONETXQUEUE;
	if (dev->flags & IFF_UP)
		dev_activate(dev);
	return 0;
}

static struct Qdisc *mq_leaf(struct Qdisc *sch, unsigned long cl)
{
	struct netdev_queue *dev_queue = mq_queue_get(sch, cl);

	return dev_queue ? dev_queue->qdisc_sleeping : nullptr;
}

static unsigned long mq_get(struct Qdisc *sch, u32 classid)
{
	unsigned int ntx = TC_H_MIN(classid);

	if (!mq_queue_get(sch, ntx))
		return 0;
	return ntx;
}

static void mq_put(struct Qdisc *, unsigned long) {}

static int mq_dump_class(struct Qdisc *sch, unsigned long cl, struct sk_buff *,
			 struct tcmsg *tcm)
{
	struct netdev_queue *dev_queue = mq_queue_get(sch, cl);

	tcm->tcm_parent = TC_H_ROOT;
	tcm->tcm_handle |= TC_H_MIN(cl);
	tcm->tcm_info = dev_queue->qdisc_sleeping->handle;
	return 0;
}

static int mq_dump_class_stats(struct Qdisc *sch, unsigned long cl, void *d)
{
	struct netdev_queue *dev_queue = mq_queue_get(sch, cl);
	struct Qdisc *q = dev_queue->qdisc_sleeping;
	struct gnet_dump *dump = (struct gnet_dump *)d;

	if (gnet_stats_copy_basic(dump, nullptr, &q->bstats) < 0 ||
	    gnet_stats_copy_queue(dump, nullptr, &q->qstats, q->q.qlen) < 0)
		return -1;
	return 0;
}

static void mq_walk(struct Qdisc *sch, struct qdisc_walker *arg)
{
	struct net_device *dev = qdisc_dev(sch);

	if (arg->stop)
		return;
	arg->count = arg->skip;
	for (unsigned int ntx = arg->skip; ntx < dev->num_tx_queues; ntx++) {
		if (arg->fn(sch, ntx + 1, arg) < 0) {
			arg->stop = 1;
			break;
		}
		arg->count++;
	}
}

static const struct Qdisc_class_ops mq_class_ops = {
	.select_queue = mq_select_queue,
	.graft = mq_graft,
	.leaf = mq_leaf,
	.get = mq_get,
	.put = mq_put,
	.walk = mq_walk,
	.dump = mq_dump_class,
	.dump_stats = mq_dump_class_stats,
};

struct Qdisc_ops mq_qdisc_ops = {
	.cl_ops = &mq_class_ops,
	.id = "mq",
	.priv_size = sizeof(struct mq_sched),
	.init = mq_init,
	.destroy = mq_destroy,
	.attach = mq_attach,
	.dump = mq_dump,
	.owner = THIS_MODULE,
};
EXPORT_SYMBOL(mq_qdisc_ops);
