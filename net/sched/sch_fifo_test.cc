// The simple kinds: the fifo limits and their defaults, head drop, the fifo helpers other kinds
// use, "blackhole", and "mq" (where it may stand, its children in dumps and classes, and a
// failed init that must not free its children twice).
#include <norvo/ktest.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/module.h>
#include <net/rtnetlink.h>
#include <net/pkt_sched.h>
#include "sch_fixture.h"

static struct Qdisc *fifo_new(struct net_device *dev, struct Qdisc_ops *ops, int limit)
{
	struct Qdisc *q = qdisc_create_dflt(netdev_get_tx_queue(dev, 0), ops, TC_H_ROOT);

	if (q && limit >= 0 && fifo_set_limit(q, limit) < 0) {
		qdisc_destroy(q);
		return nullptr;
	}
	return q;
}

static void fifo_defaults(struct ktest *t)
{
	static const struct {
		struct Qdisc_ops *ops;
		unsigned int txqlen;
		int limit; // -1: none given
		u32 want_limit;
		bool want_bypass;
	} cases[] = {
		{ &pfifo_qdisc_ops, 0, -1, 1, true },
		{ &pfifo_qdisc_ops, 1000, -1, 1000, true },
		{ &pfifo_head_drop_qdisc_ops, 0, -1, 1, true },
		{ &pfifo_qdisc_ops, 1000, 0, 0, false },
		// Ethernet: MTU 1500 plus a 14-byte header per packet.
		{ &bfifo_qdisc_ops, 1000, -1, 1514000, true },
		{ &bfifo_qdisc_ops, 0, -1, 1514, true },
		{ &bfifo_qdisc_ops, 1000, 1000, 1000, false },
		{ &bfifo_qdisc_ops, 1000, 1514, 1514, true },
	};

	for (const auto &c : cases) {
		struct net_device *dev = tc_dev(t, 1, 1, c.txqlen, false);
		KTEST_ASSERT(t, dev != nullptr);
		struct Qdisc *q = fifo_new(dev, c.ops, c.limit);
		KTEST_ASSERT(t, q != nullptr);
		KTEST_EXPECT_MSG(t, q->limit == c.want_limit, "%s txqlen %u: limit %u", c.ops->id,
				 c.txqlen, q->limit);
		KTEST_EXPECT_MSG(t, !!(q->flags & TCQ_F_CAN_BYPASS) == c.want_bypass,
				 "%s limit %u: bypass", c.ops->id, q->limit);
		qdisc_destroy(q);
		tdev_unregister(dev);
	}
}

static void fifo_limits(struct ktest *t)
{
	static const struct {
		struct Qdisc_ops *ops;
		u32 limit;
		unsigned int lens[4];
		int want[4];
		unsigned int qlen, drops, backlog;
		unsigned int first_out; // length of the packet at the head afterwards
	} cases[] = {
		{ &pfifo_qdisc_ops, 2, { 100, 200, 300 },
		  { NET_XMIT_SUCCESS, NET_XMIT_SUCCESS, NET_XMIT_DROP }, 2, 1, 300, 100 },
		{ &pfifo_head_drop_qdisc_ops, 2, { 100, 200, 300 },
		  { NET_XMIT_SUCCESS, NET_XMIT_SUCCESS, NET_XMIT_CN }, 2, 1, 500, 200 },
		{ &bfifo_qdisc_ops, 1000, { 1500, 600, 400, 1 },
		  { NET_XMIT_DROP, NET_XMIT_SUCCESS, NET_XMIT_SUCCESS, NET_XMIT_DROP }, 2, 2, 1000,
		  600 },
	};

	struct net_device *dev = tc_dev(t, 1, 1, 100, false);
	KTEST_ASSERT(t, dev != nullptr);
	for (const auto &c : cases) {
		struct Qdisc *q = fifo_new(dev, c.ops, c.limit);
		KTEST_ASSERT(t, q != nullptr);
		for (int i = 0; i < 4 && c.lens[i]; i++) {
			struct sk_buff *skb = tc_skb(c.lens[i]);
			KTEST_ASSERT(t, skb != nullptr);
			int ret = tc_enqueue(q, skb);
			KTEST_EXPECT_MSG(t, ret == c.want[i], "%s packet %d: %d", c.ops->id, i, ret);
		}
		KTEST_EXPECT_EQ(t, q->q.qlen, c.qlen);
		KTEST_EXPECT_EQ(t, q->qstats.drops, c.drops);
		KTEST_EXPECT_EQ(t, q->qstats.backlog, c.backlog);

		struct sk_buff *skb = tc_dequeue(q);
		KTEST_ASSERT(t, skb != nullptr);
		KTEST_EXPECT_EQ(t, qdisc_pkt_len(skb), c.first_out);
		KTEST_EXPECT_EQ(t, q->bstats.packets, 1u);
		KTEST_EXPECT_EQ(t, q->bstats.bytes, (u64)c.first_out);
		KTEST_EXPECT_EQ(t, q->qstats.backlog, c.backlog - c.first_out);
		kfree_skb(skb);

		// The drop slot takes the tail (head for head drop) and reports its length.
		spin_lock_bh(qdisc_lock(q));
		unsigned int dropped = q->ops->drop(q);
		spin_unlock_bh(qdisc_lock(q));
		KTEST_EXPECT_EQ(t, dropped, c.backlog - c.first_out);
		KTEST_EXPECT_EQ(t, q->qstats.backlog, 0u);
		KTEST_EXPECT(t, tc_dequeue(q) == nullptr);
		qdisc_destroy(q);
	}
	tdev_unregister(dev);
}

static void fifo_options(struct ktest *t)
{
	struct net_device *dev = tc_dev(t, 1, 1, 100, false);
	KTEST_ASSERT(t, dev != nullptr);
	struct Qdisc *q = fifo_new(dev, &pfifo_qdisc_ops, 77);
	KTEST_ASSERT(t, q != nullptr);

	// The dump carries the limit.
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	KTEST_ASSERT(t, skb != nullptr);
	KTEST_EXPECT_GT(t, q->ops->dump(q, skb), 0);
	struct nlattr *a = (struct nlattr *)skb->data;
	KTEST_EXPECT_EQ(t, nla_type(a), TCA_OPTIONS);
	KTEST_EXPECT_EQ(t, nla_len(a), 4);
	KTEST_EXPECT_EQ(t, ((struct tc_fifo_qopt *)nla_data(a))->limit, 77u);
	kfree_skb(skb);
	// A dump that does not fit fails.
	skb = alloc_skb(64, GFP_KERNEL);
	KTEST_ASSERT(t, skb != nullptr);
	skb_put(skb, skb_tailroom(skb) - 4);
	KTEST_EXPECT_EQ(t, q->ops->dump(q, skb), -1);
	kfree_skb(skb);

	// An option shorter than the limit is refused.
	struct { struct nlattr h; u8 b[4]; } opt = { { NLA_HDRLEN + 2, TCA_OPTIONS }, {} };
	KTEST_EXPECT_EQ(t, q->ops->change(q, &opt.h), -EINVAL);
	KTEST_EXPECT_EQ(t, q->limit, 77u);

	// fifo_set_limit leaves other kinds alone, "pfifo_fast" (no change operation) included.
	struct Qdisc *fast = qdisc_create_dflt(netdev_get_tx_queue(dev, 0), &pfifo_fast_ops,
					       TC_H_ROOT);
	KTEST_ASSERT(t, fast != nullptr);
	KTEST_EXPECT_EQ(t, fifo_set_limit(fast, 5), 0);
	KTEST_EXPECT_EQ(t, fast->limit, 0u);
	qdisc_destroy(fast);

	// A default fifo child: minor 1 under its parent, the limit given.
	q->handle = 0x70000;
	struct Qdisc *child = fifo_create_dflt(q, &bfifo_qdisc_ops, 3000);
	KTEST_ASSERT(t, !IS_ERR(child));
	KTEST_EXPECT_EQ(t, child->parent, 0x70001u);
	KTEST_EXPECT_EQ(t, child->limit, 3000u);
	KTEST_EXPECT(t, child->flags & TCQ_F_CAN_BYPASS);
	qdisc_destroy(child);
	qdisc_destroy(q);
	tdev_unregister(dev);
}

static void blackhole_swallows(struct ktest *t)
{
	struct net_device *dev = tc_dev(t, 1, 1, 100, false);
	KTEST_ASSERT(t, dev != nullptr);
	struct Qdisc *q = fifo_new(dev, &blackhole_qdisc_ops, -1);
	KTEST_ASSERT(t, q != nullptr);
	for (int i = 0; i < 3; i++) {
		struct sk_buff *skb = tc_skb(100);
		KTEST_ASSERT(t, skb != nullptr);
		KTEST_EXPECT_EQ(t, tc_enqueue(q, skb), NET_XMIT_SUCCESS);
	}
	KTEST_EXPECT_EQ(t, q->qstats.drops, 3u);
	KTEST_EXPECT_EQ(t, q->q.qlen, 0u);
	KTEST_EXPECT(t, tc_dequeue(q) == nullptr);
	KTEST_EXPECT(t, q->ops->peek(q) == nullptr);
	qdisc_destroy(q);
	tdev_unregister(dev);
}

// ---- mq -----------------------------------------------------------------------------------------

// The error mq's init gives on a queue of dev under parent.
static int mq_init_on(struct net_device *dev, u32 parent)
{
	struct Qdisc *sch = qdisc_alloc(netdev_get_tx_queue(dev, 0), &mq_qdisc_ops);
	int err;

	if (IS_ERR(sch))
		return PTR_ERR(sch);
	sch->parent = parent;
	err = mq_qdisc_ops.init(sch, nullptr);
	if (err == 0)
		mq_qdisc_ops.destroy(sch);
	dev_put(dev);
	kfree((char *)sch - sch->padded);
	return err;
}

static void mq_placement(struct ktest *t)
{
	struct net_device *one = tc_dev(t, 1, 1, 100, false);
	struct net_device *four = tc_dev(t, 4, 4, 100, false);
	KTEST_ASSERT(t, one && four);

	rtnl_lock();
	KTEST_EXPECT_EQ(t, mq_init_on(one, TC_H_ROOT), -EOPNOTSUPP);
	KTEST_EXPECT_EQ(t, mq_init_on(four, 0x10001), -EOPNOTSUPP);
	KTEST_EXPECT_EQ(t, mq_init_on(four, TC_H_ROOT), 0);
	// Through the generic creation the refusal is a missing qdisc, nothing leaked.
	KTEST_EXPECT(t, qdisc_create_dflt(netdev_get_tx_queue(one, 0), &mq_qdisc_ops, TC_H_ROOT) ==
				nullptr);
	rtnl_unlock();

	tdev_unregister(four);
	tdev_unregister(one);
}

// A default kind that counts its life cycle and can be told to fail one init.
static int mq_child_inits, mq_child_destroys, mq_child_fail_at;

static int mq_child_init(struct Qdisc *, struct nlattr *)
{
	return ++mq_child_inits == mq_child_fail_at ? -ENOMEM : 0;
}
static void mq_child_destroy(struct Qdisc *)
{
	mq_child_destroys++;
}

static struct Qdisc_ops mq_child_ops = {
	.id = "ktest_mqchild",
	.enqueue = noop_enqueue,
	.dequeue = noop_dequeue,
	.peek = noop_dequeue,
	.init = mq_child_init,
	.destroy = mq_child_destroy,
	.owner = THIS_MODULE,
};

static void mq_failed_init(struct ktest *t)
{
	struct net_device *dev = tc_dev(t, 4, 4, 100, false);
	KTEST_ASSERT(t, dev != nullptr);
	const struct Qdisc_ops *saved = default_qdisc_ops;

	static const struct { int fail_at; int want_inits; } cases[] = {
		{ 1, 1 }, { 3, 3 }, { 4, 4 }, { 0, 4 },
	};
	for (const auto &c : cases) {
		mq_child_inits = mq_child_destroys = 0;
		mq_child_fail_at = c.fail_at;
		rtnl_lock();
		default_qdisc_ops = &mq_child_ops;
		struct Qdisc *sch = qdisc_create_dflt(netdev_get_tx_queue(dev, 0), &mq_qdisc_ops,
						      TC_H_ROOT);
		default_qdisc_ops = saved;
		if (sch)
			qdisc_destroy(sch);
		rtnl_unlock();
		KTEST_EXPECT_EQ(t, sch == nullptr, c.fail_at != 0);
		KTEST_EXPECT_EQ(t, mq_child_inits, c.want_inits);
		// Every child made is destroyed exactly once, the failed one included.
		KTEST_EXPECT_MSG(t, mq_child_destroys == c.want_inits, "fail at %d: %d destroys",
				 c.fail_at, mq_child_destroys);
	}

	// Directly: after a failed init the private array is gone, so the destroy that follows
	// finds nothing to free again (the area holds one pointer, the array of children).
	mq_child_inits = mq_child_destroys = 0;
	mq_child_fail_at = 2;
	rtnl_lock();
	struct Qdisc *sch = qdisc_alloc(netdev_get_tx_queue(dev, 0), &mq_qdisc_ops);
	KTEST_ASSERT(t, !IS_ERR(sch));
	sch->parent = TC_H_ROOT;
	default_qdisc_ops = &mq_child_ops;
	KTEST_EXPECT_EQ(t, mq_qdisc_ops.init(sch, nullptr), -ENOMEM);
	default_qdisc_ops = saved;
	KTEST_EXPECT(t, *(void **)qdisc_priv(sch) == nullptr);
	mq_qdisc_ops.destroy(sch);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, mq_child_destroys, 2);
	dev_put(dev);
	kfree((char *)sch - sch->padded);

	tdev_unregister(dev);
}

static void mq_children_shown(struct ktest *t)
{
	// Four queues, two active: the default root is "mq" with a child per queue.
	struct net_device *dev = tc_dev(t, 4, 2, 100, true);
	struct socket *s = rt_open(t);
	struct tc_seen seen[TC_SEEN_MAX];
	KTEST_ASSERT(t, dev && s);
	KTEST_ASSERT(t, dev->qdisc->ops == &mq_qdisc_ops);
	KTEST_EXPECT(t, dev->qdisc->flags & TCQ_F_MQROOT);
	for (unsigned int i = 0; i < 4; i++) {
		struct Qdisc *c = netdev_get_tx_queue(dev, i)->qdisc_sleeping;

		KTEST_EXPECT(t, c->ops == default_qdisc_ops);
		KTEST_EXPECT_EQ(t, c->parent, TC_H_MAKE(dev->qdisc->handle, i + 1));
		KTEST_EXPECT(t, c->flags & TCQ_F_ONETXQUEUE);
	}

	int n = tc_dump(s, RTM_GETQDISC, dev->ifindex, seen);
	KTEST_EXPECT_EQ(t, n, 3);
	u32 minors = 0;
	for (int i = 0; i < n && i < TC_SEEN_MAX; i++) {
		if (!strcmp(seen[i].kind, "mq"))
			KTEST_EXPECT_EQ(t, seen[i].parent, TC_H_ROOT);
		else
			minors |= 1U << TC_H_MIN(seen[i].parent);
	}
	KTEST_EXPECT_EQ(t, minors, (1U << 1) | (1U << 2));

	// Classes: one per queue, all four, each naming its child.
	n = tc_dump(s, RTM_GETTCLASS, dev->ifindex, seen);
	KTEST_EXPECT_EQ(t, n, 4);
	for (int i = 0; i < n && i < TC_SEEN_MAX; i++) {
		KTEST_EXPECT_EQ(t, TC_H_MIN(seen[i].handle), (u32)i + 1);
		KTEST_EXPECT_EQ(t, seen[i].parent, TC_H_ROOT);
		KTEST_EXPECT_STREQ(t, seen[i].kind, "mq");
	}

	// The root's dump sums its children. Every child's counts are set: the device is up, and
	// the address configuration's own packets (solicitations, reports) pass through the active
	// queues at times of their own.
	static const u32 drops[4] = { 5, 0, 0, 7 }, packets[4] = { 11, 0, 0, 0 };
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	KTEST_ASSERT(t, skb != nullptr);
	rtnl_lock();
	local_bh_disable();
	for (unsigned int i = 0; i < 4; i++) {
		struct Qdisc *c = netdev_get_tx_queue(dev, i)->qdisc_sleeping;

		c->qstats.drops = drops[i];
		c->bstats.packets = packets[i];
	}
	KTEST_EXPECT_EQ(t, dev->qdisc->ops->dump(dev->qdisc, skb), 0);
	local_bh_enable();
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, dev->qdisc->qstats.drops, 12u);
	KTEST_EXPECT_EQ(t, dev->qdisc->bstats.packets, 11u);
	kfree_skb(skb);

	sock_release(s);
	tdev_unregister(dev);
}

KTEST_SUITE(sch_fifo,
	    KTEST_CASE(fifo_defaults),
	    KTEST_CASE(fifo_limits),
	    KTEST_CASE(fifo_options),
	    KTEST_CASE(blackhole_swallows),
	    KTEST_CASE(mq_placement),
	    KTEST_CASE(mq_failed_init),
	    KTEST_CASE(mq_children_shown));
