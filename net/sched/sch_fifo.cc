// The first-in-first-out kinds: "pfifo" (limit in packets), "bfifo" (limit in bytes) and
// "pfifo_head_drop" (full: the oldest packet makes room), and the helpers that give other kinds
// a fifo child with a chosen limit.
//
// The limit lives in the Qdisc itself, the packets in its queue; everything here runs under the
// qdisc's root lock held by the transmit path, or under RTNL for init and change.
#include <norvo/kernel.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/slab.h>
#include <norvo/module.h>
#include <norvo/export.h>
#include <norvo/netdevice.h>
#include <norvo/skbuff.h>
#include <net/netlink.h>
#include <net/sch_generic.h>
#include <net/pkt_sched.h>

static int bfifo_enqueue(struct sk_buff *skb, struct Qdisc *sch)
{
	if (likely(sch->qstats.backlog + qdisc_pkt_len(skb) <= sch->limit))
		return qdisc_enqueue_tail(skb, sch);
	return qdisc_reshape_fail(skb, sch);
}

static int pfifo_enqueue(struct sk_buff *skb, struct Qdisc *sch)
{
	if (likely(skb_queue_len(&sch->q) < sch->limit))
		return qdisc_enqueue_tail(skb, sch);
	return qdisc_reshape_fail(skb, sch);
}

static int pfifo_tail_enqueue(struct sk_buff *skb, struct Qdisc *sch)
{
	if (likely(skb_queue_len(&sch->q) < sch->limit))
		return qdisc_enqueue_tail(skb, sch);

	// Full: the oldest packet goes, the new one is queued, the sender hears of congestion.
	__qdisc_queue_drop_head(sch, &sch->q);
	sch->qstats.drops++;
	qdisc_enqueue_tail(skb, sch);
	return NET_XMIT_CN;
}

static bool fifo_is_bytes(const struct Qdisc *sch)
{
	return sch->ops == &bfifo_qdisc_ops;
}

static int fifo_init(struct Qdisc *sch, struct nlattr *opt)
{
	bool bypass;
	bool is_bfifo = fifo_is_bytes(sch);

	if (opt == nullptr) {
		struct net_device *dev = qdisc_dev(sch);
		u32 limit = dev->tx_queue_len ? : 1;

		if (is_bfifo)
			limit *= dev->mtu + dev->hard_header_len;
		sch->limit = limit;
	} else {
		struct tc_fifo_qopt *ctl = (struct tc_fifo_qopt *)nla_data(opt);

		if (nla_len(opt) < (int)sizeof(*ctl))
			return -EINVAL;
		sch->limit = ctl->limit;
	}

	if (is_bfifo)
		bypass = sch->limit >= (u32)(qdisc_dev(sch)->mtu + qdisc_dev(sch)->hard_header_len);
	else
		bypass = sch->limit >= 1;
	if (bypass)
		sch->flags |= TCQ_F_CAN_BYPASS;
	else
		sch->flags &= ~TCQ_F_CAN_BYPASS;
	return 0;
}

static int fifo_dump(struct Qdisc *sch, struct sk_buff *skb)
{
	struct tc_fifo_qopt opt = { .limit = sch->limit };

	if (nla_put(skb, TCA_OPTIONS, sizeof(opt), &opt))
		return -1;
	return skb->len;
}

struct Qdisc_ops pfifo_qdisc_ops = {
	.id = "pfifo",
	.priv_size = 0,
	.enqueue = pfifo_enqueue,
	.dequeue = qdisc_dequeue_head,
	.peek = qdisc_peek_head,
	.drop = qdisc_queue_drop,
	.init = fifo_init,
	.reset = qdisc_reset_queue,
	.change = fifo_init,
	.dump = fifo_dump,
	.owner = THIS_MODULE,
};
EXPORT_SYMBOL(pfifo_qdisc_ops);

struct Qdisc_ops bfifo_qdisc_ops = {
	.id = "bfifo",
	.priv_size = 0,
	.enqueue = bfifo_enqueue,
	.dequeue = qdisc_dequeue_head,
	.peek = qdisc_peek_head,
	.drop = qdisc_queue_drop,
	.init = fifo_init,
	.reset = qdisc_reset_queue,
	.change = fifo_init,
	.dump = fifo_dump,
	.owner = THIS_MODULE,
};
EXPORT_SYMBOL(bfifo_qdisc_ops);

struct Qdisc_ops pfifo_head_drop_qdisc_ops = {
	.id = "pfifo_head_drop",
	.priv_size = 0,
	.enqueue = pfifo_tail_enqueue,
	.dequeue = qdisc_dequeue_head,
	.peek = qdisc_peek_head,
	.drop = qdisc_queue_drop_head,
	.init = fifo_init,
	.reset = qdisc_reset_queue,
	.change = fifo_init,
	.dump = fifo_dump,
	.owner = THIS_MODULE,
};

// The attribute type other kinds have always used to pass a fifo child its limit; fifo_init
// reads only the payload.
#define FIFO_LIMIT_ATTR 36

int fifo_set_limit(struct Qdisc *q, unsigned int limit)
{
	struct nlattr *nla;
	int ret;

	// "pfifo", "bfifo" and "pfifo_head_drop" alone: the kind name from its second character.
	// "pfifo_fast" passes that test too but has no change operation to call.
	if (strncmp(q->ops->id + 1, "fifo", 4) != 0 || q->ops->change == nullptr)
		return 0;

	nla = (struct nlattr *)kmalloc(nla_attr_size(sizeof(struct tc_fifo_qopt)), GFP_KERNEL);
	if (!nla)
		return -ENOMEM;
	nla->nla_type = FIFO_LIMIT_ATTR;
	nla->nla_len = nla_attr_size(sizeof(struct tc_fifo_qopt));
	((struct tc_fifo_qopt *)nla_data(nla))->limit = limit;

	ret = q->ops->change(q, nla);
	kfree(nla);
	return ret;
}
EXPORT_SYMBOL(fifo_set_limit);

struct Qdisc *fifo_create_dflt(struct Qdisc *sch, struct Qdisc_ops *ops, unsigned int limit)
{
	struct Qdisc *q;
	int err = -ENOMEM;

	q = qdisc_create_dflt(sch->dev_queue, ops, TC_H_MAKE(sch->handle, 1));
	if (q) {
		err = fifo_set_limit(q, limit);
		if (err < 0) {
			qdisc_destroy(q);
			q = nullptr;
		}
	}
	return q ? q : (struct Qdisc *)ERR_PTR(err);
}
EXPORT_SYMBOL(fifo_create_dflt);
