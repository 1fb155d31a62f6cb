// The generic queueing discipline: the object's life cycle, the built-in "noop", "noqueue" and
// default "pfifo_fast" disciplines, the loop that drains a discipline into its driver, attaching
// and detaching disciplines as devices come up and go down, the transmit watchdog, and the carrier
// switches drivers call.
//
// Lock order: a discipline's root lock, then (never together with it) a queue's _xmit_lock;
// sch_direct_xmit drops the first before taking the second. Activation and deactivation run under
// RTNL; the transmit path reads a queue's active discipline under RCU with bottom halves off, so
// deactivation publishes noop_qdisc and waits (synchronize_net, then the busy test) before it
// resets or frees the old one. The watchdog timer holds a device reference while pending.
#include <norvo/netdevice.h>
#include <norvo/if_vlan.h>
#include <net/rtnetlink.h>
#include <norvo/skbuff.h>
#include <norvo/slab.h>
#include <norvo/sched.h>
#include <norvo/jiffies.h>
#include <norvo/timer.h>
#include <norvo/module.h>
#include <norvo/export.h>
#include <norvo/printk.h>
#include <norvo/bug.h>
#include <norvo/net.h>
#include <norvo/err.h>
#include <norvo/percpu.h>
#include <net/gen_stats.h>
#include <net/sch_generic.h>
#include <net/netlink.h>
#include <net/pkt_sched.h>

// The arguments are evaluated only when net_ratelimit() allows the message, so they must have no
// side effects the caller relies on.
#define qdisc_warn_ratelimited(fmt, ...) \
	do { \
		if (net_ratelimit()) \
			pr_warn(fmt, ##__VA_ARGS__); \
	} while (0)

// ---- the built-in disciplines ---------------------------------------------------------------

int noop_enqueue(struct sk_buff *skb, struct Qdisc *)
{
	// The packet is consumed here, so the caller must not touch it after the call. The verdict is
	// a congestion code rather than success, and qlen is left alone because nothing is ever
	// queued.
	kfree_skb(skb);
	return NET_XMIT_CN;
}

struct sk_buff *noop_dequeue(struct Qdisc *) { return NULL; }

struct Qdisc_ops noop_qdisc_ops = {
	.id = "noop",
	.priv_size = 0,
	.enqueue = noop_enqueue,
	.dequeue = noop_dequeue,
	.peek = noop_dequeue,
	.owner = THIS_MODULE,
};

// Only the two discipline pointers are filled in; the device pointer stays NULL, so code that goes
// from noop_qdisc to a device must allow for there being none.
static struct netdev_queue noop_netdev_queue = {
	.qdisc = &noop_qdisc,
	.qdisc_sleeping = &noop_qdisc,
};

// Shared by every idle queue of every device. TCQ_F_BUILTIN keeps qdisc_destroy from counting or
// freeing it, and its locks are initialised statically because grafting and deactivation take the
// root lock of whatever discipline they find, this one included.
struct Qdisc noop_qdisc = {
	.enqueue = noop_enqueue,
	.dequeue = noop_dequeue,
	.flags = TCQ_F_BUILTIN,
	.ops = &noop_qdisc_ops,
	.list = LIST_HEAD_INIT(noop_qdisc.list),
	.dev_queue = &noop_netdev_queue,
	.q = { .next = (struct sk_buff *)&noop_qdisc.q, .prev = (struct sk_buff *)&noop_qdisc.q,
	       .qlen = 0, .lock = __SPIN_LOCK_UNLOCKED(noop_qdisc.q.lock) },
	.busylock = __SPIN_LOCK_UNLOCKED(noop_qdisc.busylock),
};
EXPORT_SYMBOL(noop_qdisc);

// The NULL enqueue marks a device that sends without queueing, so callers have to test the pointer
// before calling through it.
struct Qdisc_ops noqueue_qdisc_ops = {
	.id = "noqueue",
	.priv_size = 0,
	.enqueue = NULL,
	.dequeue = noop_dequeue,
	.peek = noop_dequeue,
	.owner = THIS_MODULE,
};

static struct netdev_queue noqueue_netdev_queue = {
	.qdisc = &noqueue_qdisc,
	.qdisc_sleeping = &noqueue_qdisc,
};

struct Qdisc noqueue_qdisc = {
	.enqueue = NULL,
	.dequeue = noop_dequeue,
	.flags = TCQ_F_BUILTIN,
	.ops = &noqueue_qdisc_ops,
	.list = LIST_HEAD_INIT(noqueue_qdisc.list),
	.dev_queue = &noqueue_netdev_queue,
	.q = { .next = (struct sk_buff *)&noqueue_qdisc.q, .prev = (struct sk_buff *)&noqueue_qdisc.q,
	       .qlen = 0, .lock = __SPIN_LOCK_UNLOCKED(noqueue_qdisc.q.lock) },
	.busylock = __SPIN_LOCK_UNLOCKED(noqueue_qdisc.busylock),
};

// Packet priority (0-15) to band; band 0 is served first.
static const u8 prio2band[TC_PRIO_MAX + 1] = { 1, 2, 2, 2, 1, 2, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1 };

// bitmap2band has one entry per combination of these bands, 2^3 = 8; another band needs a table of
// 16 and new values in prio2band.
#define PFIFO_FAST_BANDS 3

// The first band to serve for each bitmap of non-empty bands: its lowest set bit.
static const int bitmap2band[] = { -1, 0, 1, 0, 2, 0, 1, 0 };

// Bit n of bitmap is set exactly while q[n] holds a packet. Enqueue, dequeue and reset keep the
// two in step, and dequeue relies on it when it uses the packet it takes without a NULL test.
struct pfifo_fast_priv {
	u32 bitmap;
	struct sk_buff_head q[PFIFO_FAST_BANDS];
};
// 4 bytes of bitmap plus three list heads of 16 bytes each make 52.
static_assert(sizeof(struct pfifo_fast_priv) == 52);

static inline struct sk_buff_head *band2list(struct pfifo_fast_priv *priv, int band)
{
	return priv->q + band;
}

static int pfifo_fast_enqueue(struct sk_buff *skb, struct Qdisc *qdisc)
{
	// The limit covers all bands together: with tx_queue_len 1000, a thousand packets waiting in
	// band 2 also keep out a band 0 packet. The length read here is the discipline's own qlen,
	// which these functions maintain by hand.
	if (skb_queue_len(&qdisc->q) < qdisc_dev(qdisc)->tx_queue_len) {
		// Only the low four bits of the priority choose the band. Priority 0x10006 is masked to 6,
		// and prio2band[6] is 0, the band served first.
		int band = prio2band[skb->priority & TC_PRIO_MAX];
		struct pfifo_fast_priv *priv = (struct pfifo_fast_priv *)qdisc_priv(qdisc);

		// The band lists are changed without their own locks, since the discipline's root lock
		// already serialises enqueue, dequeue and reset. This call counts the packet in the band's
		// list only, hence the separate qlen update below.
		__skb_queue_tail(band2list(priv, band), skb);
		priv->bitmap |= 1 << band;
		qdisc->q.qlen++;
		qdisc->qstats.backlog += qdisc_pkt_len(skb);
		return NET_XMIT_SUCCESS;
	}
	qdisc->qstats.drops++;
	kfree_skb(skb);
	return NET_XMIT_DROP;
}

static struct sk_buff *pfifo_fast_dequeue(struct Qdisc *qdisc)
{
	struct pfifo_fast_priv *priv = (struct pfifo_fast_priv *)qdisc_priv(qdisc);
	// A bitmap of 6 means bands 1 and 2 hold packets; entry 6 is 1, so band 1 is served. Band 2
	// waits until bands 0 and 1 are both empty. An empty bitmap gives -1.
	int band = bitmap2band[priv->bitmap];

	if (likely(band >= 0)) {
		struct sk_buff_head *list = band2list(priv, band);
		struct sk_buff *skb = __skb_dequeue(list);

		qdisc->qstats.backlog -= qdisc_pkt_len(skb);
		// Bytes and packets are counted as they leave, so packets dropped at enqueue never show up
		// in them.
		qdisc_bstats_update(qdisc, skb);
		qdisc->q.qlen--;
		// The bit goes only with the band's last packet. Left set, it would make the next dequeue
		// use a NULL packet; cleared early, it would strand the packets still in the band.
		if (skb_queue_empty(list))
			priv->bitmap &= ~(1 << band);
		return skb;
	}
	return NULL;
}

// Chooses the band just as dequeue does but leaves lists, bitmap and counters alone, so under the
// same lock the next dequeue returns this packet.
static struct sk_buff *pfifo_fast_peek(struct Qdisc *qdisc)
{
	struct pfifo_fast_priv *priv = (struct pfifo_fast_priv *)qdisc_priv(qdisc);
	int band = bitmap2band[priv->bitmap];

	if (band >= 0)
		return skb_peek(band2list(priv, band));
	return NULL;
}

// The bitmap and both totals have to be cleared along with the lists, or dequeue would look for
// packets that are gone and enqueue would count them against the limit.
static void pfifo_fast_reset(struct Qdisc *qdisc)
{
	struct pfifo_fast_priv *priv = (struct pfifo_fast_priv *)qdisc_priv(qdisc);

	for (int prio = 0; prio < PFIFO_FAST_BANDS; prio++)
		__skb_queue_purge(band2list(priv, prio));
	priv->bitmap = 0;
	qdisc->qstats.backlog = 0;
	qdisc->q.qlen = 0;
}

static int pfifo_fast_dump(struct Qdisc *, struct sk_buff *skb)
{
	struct tc_prio_qopt opt = { .bands = PFIFO_FAST_BANDS };

	memcpy(&opt.priomap, prio2band, TC_PRIO_MAX + 1);
	// A failed put means the message has no room left; the negative return tells the caller that
	// the options are incomplete.
	if (nla_put(skb, TCA_OPTIONS, sizeof(opt), &opt))
		return -1;
	return skb->len;
}

// The private area is zeroed but its list heads are not usable until they point to themselves, so
// this has to run before the first enqueue or reset.
static int pfifo_fast_init(struct Qdisc *qdisc, struct nlattr *)
{
	struct pfifo_fast_priv *priv = (struct pfifo_fast_priv *)qdisc_priv(qdisc);

	for (int prio = 0; prio < PFIFO_FAST_BANDS; prio++)
		__skb_queue_head_init(band2list(priv, prio));
	priv->bitmap = 0;
	// Allows the transmit path to hand a packet straight to the driver while the discipline is
	// empty; no order is lost, since there is nothing to overtake.
	qdisc->flags |= TCQ_F_CAN_BYPASS;
	return 0;
}

struct Qdisc_ops pfifo_fast_ops = {
	.id = "pfifo_fast",
	.priv_size = sizeof(struct pfifo_fast_priv),
	.enqueue = pfifo_fast_enqueue,
	.dequeue = pfifo_fast_dequeue,
	.peek = pfifo_fast_peek,
	.init = pfifo_fast_init,
	.reset = pfifo_fast_reset,
	.dump = pfifo_fast_dump,
	.owner = THIS_MODULE,
};
EXPORT_SYMBOL(pfifo_fast_ops);

// Read each time a default discipline is created, here and for the children of mq, so a change
// affects later creations and not disciplines already attached.
const struct Qdisc_ops *default_qdisc_ops = &pfifo_fast_ops;
EXPORT_SYMBOL(default_qdisc_ops);

// ---- the object's life cycle ----------------------------------------------------------------

struct Qdisc *qdisc_alloc(struct netdev_queue *dev_queue, const struct Qdisc_ops *ops)
{
	void *p;
	struct Qdisc *sch;
	// Header and private data share one allocation; rounding the header up places the private area
	// at an aligned offset.
	unsigned int size = QDISC_ALIGN(sizeof(*sch)) + ops->priv_size;
	struct net_device *dev = dev_queue->dev;

	p = kzalloc(size, GFP_KERNEL);
	if (!p)
		goto errout;
	sch = (struct Qdisc *)QDISC_ALIGN((unsigned long)p);
	// The header and its busy lock want their own cache lines: realign if the allocator did not.
	if (sch != p) {
		// The second attempt asks for enough slack to move the start up to a boundary. With an
		// alignment of 64, p = 0x1010 gives sch = 0x1040 and padded = 48; qdisc_rcu_free subtracts
		// padded to get back the address that kfree needs.
		kfree(p);
		p = kzalloc(size + QDISC_ALIGNTO - 1, GFP_KERNEL);
		if (!p)
			goto errout;
		sch = (struct Qdisc *)QDISC_ALIGN((unsigned long)p);
		sch->padded = (char *)sch - (char *)p;
	}
	INIT_LIST_HEAD(&sch->list);
	skb_queue_head_init(&sch->q);
	spin_lock_init(&sch->busylock);
	sch->ops = ops;
	sch->enqueue = ops->enqueue;
	sch->dequeue = ops->dequeue;
	sch->dev_queue = dev_queue;
	// The discipline pins its device until qdisc_destroy drops this reference. The count of 1 set
	// next belongs to the caller.
	dev_hold(dev);
	atomic_set(&sch->refcnt, 1);
	return sch;
errout:
	// Failure is an error pointer here, while qdisc_create_dflt turns it into NULL; callers must
	// use the test that matches the function.
	return (struct Qdisc *)ERR_PTR(-ENOBUFS);
}

struct Qdisc *qdisc_create_dflt(struct netdev_queue *dev_queue, const struct Qdisc_ops *ops,
				unsigned int parentid)
{
	struct Qdisc *sch;

	// The module reference is taken before any of the kind's code can run. qdisc_alloc does not
	// take one itself, so the allocation failure below gives it back by hand, whereas after a
	// successful allocation qdisc_destroy does so.
	if (!try_module_get(ops->owner))
		goto errout;
	sch = qdisc_alloc(dev_queue, ops);
	if (IS_ERR(sch)) {
		module_put(ops->owner);
		goto errout;
	}
	// Set before init because a kind may check it there: mq refuses any parent but TC_H_ROOT.
	sch->parent = parentid;
	if (!ops->init || ops->init(sch, NULL) == 0)
		return sch;
	// A failed init still goes through the kind's reset and destroy, so both must cope with a
	// partly initialised object. This also drops the module and device references.
	qdisc_destroy(sch);
errout:
	return NULL;
}
EXPORT_SYMBOL(qdisc_create_dflt);

// Empties the discipline but keeps it usable. dev_graft_qdisc and dev_deactivate_queue call it
// with the root lock held, which keeps enqueue and dequeue out meanwhile.
void qdisc_reset(struct Qdisc *qdisc)
{
	const struct Qdisc_ops *ops = qdisc->ops;

	if (ops->reset)
		ops->reset(qdisc);
	kfree_skb(qdisc->gso_skb);
	qdisc->gso_skb = NULL;
	qdisc->q.qlen = 0;
}
EXPORT_SYMBOL(qdisc_reset);

// The per-CPU statistics go with the object: a statistics dump under RCU may still read them.
static void qdisc_rcu_free(struct rcu_head *head)
{
	struct Qdisc *qdisc = container_of(head, struct Qdisc, rcu_head);

	if (qdisc->flags & TCQ_F_CPUSTATS) {
		free_percpu((struct gnet_stats_basic_cpu __percpu *)qdisc->cpu_bstats);
		free_percpu((struct gnet_stats_queue __percpu *)qdisc->cpu_qstats);
	}
	kfree((char *)qdisc - qdisc->padded);
}

// Drops one reference and tears the object down with the last. Built-in disciplines return before
// the decrement, so callers can pass them without checking and their counts carry no meaning.
void qdisc_destroy(struct Qdisc *qdisc)
{
	const struct Qdisc_ops *ops = qdisc->ops;

	if ((qdisc->flags & TCQ_F_BUILTIN) || !atomic_dec_and_test(&qdisc->refcnt))
		return;
	list_del(&qdisc->list);
	if (ops->reset)
		ops->reset(qdisc);
	qdisc_put_stab(qdisc->stab);
	gen_kill_estimator(&qdisc->bstats, &qdisc->rate_est);
	if (ops->destroy)
		ops->destroy(qdisc);
	// No code of the kind may be called after this point. The RCU callback that frees the memory
	// lives in this file and does not use ops.
	module_put(ops->owner);
	dev_put(qdisc_dev(qdisc));
	kfree_skb(qdisc->gso_skb);
	// Transmitters that read the old pointer under RCU may still look at it.
	call_rcu(&qdisc->rcu_head, qdisc_rcu_free);
}
EXPORT_SYMBOL(qdisc_destroy);

// Every change of a queue's active discipline comes through here: the first transmit queue's
// is one of the inputs of its device's plain-transmit word.
static void dev_queue_set_qdisc(struct netdev_queue *dev_queue, struct Qdisc *qdisc)
{
	struct net_device *dev = dev_queue->dev;

	// The barrier in this store lets a reader under RCU see a fully initialised discipline once it
	// sees the pointer.
	rcu_assign_pointer(dev_queue->qdisc, qdisc);
	if (dev && dev_queue == dev->_tx)
		netdev_xmit_plain_update(dev);
}

// Installs a discipline as the sleeping one and leaves noop active; traffic reaches the new one
// only when dev_activate publishes it. The old discipline is returned with its reference, which
// the caller must drop with qdisc_destroy. A NULL argument stands for noop.
struct Qdisc *dev_graft_qdisc(struct netdev_queue *dev_queue, struct Qdisc *qdisc)
{
	struct Qdisc *oqdisc = dev_queue->qdisc_sleeping;
	spinlock_t *root_lock = qdisc_lock(oqdisc);

	spin_lock_bh(root_lock);
	// Another holder, such as dev->qdisc sharing queue 0's discipline, raises the count above 1,
	// and then the packets are left alone.
	if (oqdisc && atomic_read(&oqdisc->refcnt) <= 1)
		qdisc_reset(oqdisc);
	if (!qdisc)
		qdisc = &noop_qdisc;
	dev_queue->qdisc_sleeping = qdisc;
	dev_queue_set_qdisc(dev_queue, &noop_qdisc);
	spin_unlock_bh(root_lock);
	return oqdisc;
}
EXPORT_SYMBOL(dev_graft_qdisc);

// ---- draining -------------------------------------------------------------------------------

static inline int dev_requeue_skb(struct sk_buff *skb, struct Qdisc *q)
{
	// There is a single slot. dequeue_skb empties it before it takes anything new from the
	// discipline, so it is free whenever a packet comes back here. The return value of 0 stops the
	// drain loop, and the scheduled softirq tries again later.
	q->gso_skb = skb;
	q->qstats.requeues++;
	q->q.qlen++; // a requeued packet still counts as queued
	__netif_schedule(q);
	return 0;
}

// Chains further packets behind the first while the queue's byte limit has room.
static void try_bulk_dequeue_skb(struct Qdisc *q, struct sk_buff *skb,
				 const struct netdev_queue *txq, int *packets)
{
	// The budget is tested before each dequeue, so the last packet may overshoot it. With 4000
	// bytes available and packets of 1500, the remainder goes 2500, 1000, -500: three packets
	// leave as one chain.
	int bytelimit = qdisc_avail_bulklimit(txq) - skb->len;

	while (bytelimit > 0) {
		struct sk_buff *nskb = q->dequeue(q);

		if (!nskb)
			break;
		bytelimit -= nskb->len;
		skb->next = nskb;
		skb = nskb;
		(*packets)++;
	}
	skb->next = NULL;
}

static struct sk_buff *dequeue_skb(struct Qdisc *q, bool *validate, int *packets)
{
	struct sk_buff *skb = q->gso_skb;
	const struct netdev_queue *txq = q->dev_queue;

	*packets = 1;
	*validate = true;
	if (unlikely(skb)) {
		// A requeued packet goes out first, and only once its queue runs again.
		txq = skb_get_tx_queue(txq->dev, skb);
		if (!netif_xmit_frozen_or_stopped(txq)) {
			q->gso_skb = NULL;
			q->q.qlen--;
		} else {
			skb = NULL;
		}
		// It was validated before it was requeued.
		*validate = false;
	} else {
		// With TCQ_F_ONETXQUEUE each packet goes to this one queue, so while it is stopped packets
		// stay in the discipline, where a later urgent one can still overtake them. Without the
		// flag the target is known only after dequeue, which also rules out chaining.
		if (!(q->flags & TCQ_F_ONETXQUEUE) || !netif_xmit_frozen_or_stopped(txq)) {
			skb = q->dequeue(q);
			if (skb && (q->flags & TCQ_F_ONETXQUEUE))
				try_bulk_dequeue_skb(q, skb, txq, packets);
		}
	}
	return skb;
}

// Entered and left with the root lock held, though it is released during the transmit. Returns the
// number of packets still queued when the caller may go on, and 0 when it should stop.
int sch_direct_xmit(struct sk_buff *skb, struct Qdisc *q, struct net_device *dev,
		    struct netdev_queue *txq, spinlock_t *root_lock, bool validate)
{
	// Starting from BUSY makes a stopped queue, where the driver is never called, take the requeue
	// path below.
	int ret = NETDEV_TX_BUSY;

	spin_unlock(root_lock);
	// Runs without the root lock so that other CPUs can enqueue meanwhile. It may consume the
	// whole list and return NULL, in which case there is nothing to send or requeue.
	if (validate)
		skb = validate_xmit_skb_list(skb, dev);
	if (likely(skb)) {
		HARD_TX_LOCK(dev, txq, smp_processor_id());
		if (!netif_xmit_frozen_or_stopped(txq))
			skb = dev_hard_start_xmit(skb, dev, txq, &ret);
		HARD_TX_UNLOCK(dev, txq);
	} else {
		spin_lock(root_lock);
		return qdisc_qlen(q);
	}
	spin_lock(root_lock);

	if (dev_xmit_complete(ret)) {
		ret = qdisc_qlen(q);
	} else if (ret == NETDEV_TX_LOCKED) {
		// LOCKED has two causes. If this CPU already owns the queue's lock, a retry would fail in
		// the same way; if another CPU owns it, the collision is counted and the packet tried
		// again later.
		if (unlikely(txq->xmit_lock_owner == (int)smp_processor_id())) {
			// The driver called back into itself: the packet can never go.
			kfree_skb_list(skb);
			qdisc_warn_ratelimited("Dead loop on netdevice %s, fix it urgently!\n",
					     dev->name);
			ret = qdisc_qlen(q);
		} else {
			__this_cpu_inc(softnet_data.cpu_collision);
			ret = dev_requeue_skb(skb, q);
		}
	} else {
		if (unlikely(ret != NETDEV_TX_BUSY))
			qdisc_warn_ratelimited("BUG %s code %d qlen %d\n", dev->name, ret, q->q.qlen);
		ret = dev_requeue_skb(skb, q);
	}
	// A sent packet may have filled the driver's ring. Going on would only dequeue a packet that
	// cannot leave, so the loop ends although packets remain.
	if (ret && netif_xmit_frozen_or_stopped(txq))
		ret = 0;
	return ret;
}

// One round of the drain loop: take a packet or a chain, find its transmit queue and send it. The
// queue comes from the packet, since a discipline without TCQ_F_ONETXQUEUE may feed several.
static inline int qdisc_restart(struct Qdisc *q, int *packets)
{
	struct netdev_queue *txq;
	struct net_device *dev;
	spinlock_t *root_lock;
	struct sk_buff *skb;
	bool validate;

	skb = dequeue_skb(q, &validate, packets);
	if (unlikely(!skb))
		return 0;
	root_lock = qdisc_lock(q);
	dev = qdisc_dev(q);
	txq = skb_get_tx_queue(dev, skb);
	return sch_direct_xmit(skb, q, dev, txq, root_lock, validate);
}

void __qdisc_run(struct Qdisc *q)
{
	// A chain is charged for all its packets, so the quota can drop below zero; the test is
	// therefore for zero or less.
	int quota = weight_p;
	int packets;

	while (qdisc_restart(q, &packets)) {
		// Leave the rest to the softirq when the quota is used or someone else needs the CPU.
		quota -= packets;
		if (quota <= 0 || need_resched()) {
			__netif_schedule(q);
			break;
		}
	}
	// Each way out of the loop passes here. If the running mark stayed set, nobody else could
	// drain this discipline and some_qdisc_is_busy would keep deactivation waiting.
	qdisc_run_end(q);
}

unsigned long dev_trans_start(struct net_device *dev)
{
	unsigned long val, res;

	// For a VLAN device the times are those of the real device beneath it, and the result is
	// stored there too.
	if (is_vlan_dev(dev))
		dev = vlan_dev_real_dev(dev);
	res = dev->trans_start;
	for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
		val = netdev_get_tx_queue(dev, i)->trans_start;
		// Zero means the queue has no time recorded since activation. time_after keeps the
		// comparison right when jiffies wraps.
		if (val && time_after(val, res))
			res = val;
	}
	dev->trans_start = res;
	return res;
}
EXPORT_SYMBOL(dev_trans_start);

// ---- transmit watchdog ----------------------------------------------------------------------

#define WATCHDOG_DEFAULT_TIMEO (5 * HZ)

void dev_watchdog(unsigned long arg)
{
	struct net_device *dev = (struct net_device *)arg;

	netif_tx_lock(dev);
	// Once deactivation has put noop on the queues, the handler neither reports nor re-arms
	// itself.
	if (!qdisc_tx_is_noop(dev)) {
		if (netif_device_present(dev) && netif_running(dev) && netif_carrier_ok(dev)) {
			int some_queue_timedout = 0;
			unsigned int i;
			unsigned long trans_start = 0;

			for (i = 0; i < dev->num_tx_queues; i++) {
				struct netdev_queue *txq = netdev_get_tx_queue(dev, i);

				// A queue that has not sent since activation has 0 here and falls back on the
				// device's time, which dev_activate sets to the current jiffies, so it gets a full
				// timeout before it is reported.
				trans_start = txq->trans_start ? : dev->trans_start;
				if (netif_xmit_stopped(txq) &&
				    time_after(jiffies, (trans_start + dev->watchdog_timeo))) {
					some_queue_timedout = 1;
					txq->trans_timeout++;
					// Leaving the loop keeps i at the stalled queue for the message below; one
					// call to the driver covers the device.
					break;
				}
			}
			if (some_queue_timedout) {
				WARN_ONCE(1, "NETDEV WATCHDOG: %s (%s): transmit queue %u timed out\n",
					  dev->name, netdev_drivername(dev), i);
				dev->netdev_ops->ndo_tx_timeout(dev);
			}
			// mod_timer returns 0 when the timer was not pending, and only then is a new reference
			// due. If someone armed it meanwhile, that arming already holds one.
			if (!mod_timer(&dev->watchdog_timer,
				       round_jiffies(jiffies + dev->watchdog_timeo)))
				dev_hold(dev);
		}
	}
	netif_tx_unlock(dev);
	// Drops the reference of the timer run that has just fired, whether or not it was armed again.
	dev_put(dev);
}

void __netdev_watchdog_up(struct net_device *dev)
{
	// A driver without a timeout handler gets no watchdog, so the handler can call ndo_tx_timeout
	// without a test.
	if (dev->netdev_ops->ndo_tx_timeout) {
		if (dev->watchdog_timeo <= 0)
			dev->watchdog_timeo = WATCHDOG_DEFAULT_TIMEO;
		if (!mod_timer(&dev->watchdog_timer, round_jiffies(jiffies + dev->watchdog_timeo)))
			dev_hold(dev);
	}
}

static void dev_watchdog_down(struct net_device *dev)
{
	netif_tx_lock_bh(dev);
	// Only a timer that was still pending gives up its reference here; one that has already fired
	// drops its own in dev_watchdog. Deactivation switches the queues to noop first, so a handler
	// waiting for this lock will not re-arm.
	if (del_timer(&dev->watchdog_timer))
		dev_put(dev);
	netif_tx_unlock_bh(dev);
}

// ---- carrier --------------------------------------------------------------------------------

void netif_carrier_on(struct net_device *dev)
{
	// The atomic test makes repeated calls harmless: only a real change of state is counted and
	// reported.
	if (test_and_clear_bit(__LINK_STATE_NOCARRIER, &dev->state)) {
		// Before registration only the bit changes, so a driver can set its initial carrier state
		// without an event.
		if (dev->reg_state == NETREG_UNINITIALIZED)
			return;
		atomic_inc(&dev->carrier_changes);
		linkwatch_fire_event(dev);
		if (netif_running(dev))
			__netdev_watchdog_up(dev);
	}
}
EXPORT_SYMBOL(netif_carrier_on);

void netif_carrier_off(struct net_device *dev)
{
	if (!test_and_set_bit(__LINK_STATE_NOCARRIER, &dev->state)) {
		if (dev->reg_state == NETREG_UNINITIALIZED)
			return;
		atomic_inc(&dev->carrier_changes);
		linkwatch_fire_event(dev);
	}
}
EXPORT_SYMBOL(netif_carrier_off);

// ---- activation -----------------------------------------------------------------------------

static void attach_one_default_qdisc(struct net_device *dev, struct netdev_queue *dev_queue,
				     void *)
{
	struct Qdisc *qdisc = &noqueue_qdisc;

	// A queue length of 0 selects noqueue, which is shared and needs no allocation. If creating
	// the default fails, the queue keeps the sleeping discipline it had.
	if (dev->tx_queue_len) {
		qdisc = qdisc_create_dflt(dev_queue, default_qdisc_ops, TC_H_ROOT);
		if (!qdisc) {
			netdev_info(dev, "activation failed\n");
			return;
		}
		if (!netif_is_multiqueue(dev))
			qdisc->flags |= TCQ_F_ONETXQUEUE;
	}
	dev_queue->qdisc_sleeping = qdisc;
}

static void attach_default_qdiscs(struct net_device *dev)
{
	struct netdev_queue *txq = netdev_get_tx_queue(dev, 0);
	struct Qdisc *qdisc;

	if (!netif_is_multiqueue(dev) || dev->tx_queue_len == 0) {
		netdev_for_each_tx_queue(dev, attach_one_default_qdisc, NULL);
		dev->qdisc = txq->qdisc_sleeping;
		// Queue 0 and dev->qdisc now refer to the same object, and dev_shutdown calls
		// qdisc_destroy for each of them, so a second reference is needed.
		atomic_inc(&dev->qdisc->refcnt);
	} else {
		qdisc = qdisc_create_dflt(txq, &mq_qdisc_ops, TC_H_ROOT);
		// On failure dev->qdisc remains noop, so the next dev_activate tries again.
		if (qdisc) {
			dev->qdisc = qdisc;
			// Moves the children that mq created in init to their queues as sleeping disciplines;
			// dev_activate makes them active afterwards.
			qdisc->ops->attach(qdisc);
		}
	}
}

static void transition_one_qdisc(struct net_device *, struct netdev_queue *dev_queue,
				 void *_need_watchdog)
{
	struct Qdisc *new_qdisc = dev_queue->qdisc_sleeping;
	int *need_watchdog_p = (int *)_need_watchdog;

	// Cleared before the discipline is published, so that a transmitter that finds it does not see
	// it still marked as deactivated. Built-in ones are shared between devices and their state is
	// not touched.
	if (!(new_qdisc->flags & TCQ_F_BUILTIN))
		clear_bit(__QDISC_STATE_DEACTIVATED, &new_qdisc->state);
	dev_queue_set_qdisc(dev_queue, new_qdisc);
	if (need_watchdog_p && new_qdisc != &noqueue_qdisc) {
		dev_queue->trans_start = 0;
		*need_watchdog_p = 1;
	}
}

void dev_activate(struct net_device *dev)
{
	int need_watchdog;

	// True on first activation and after dev_shutdown. dev_deactivate leaves dev->qdisc alone, so
	// disciplines configured by the administrator survive taking the device down and up.
	if (dev->qdisc == &noop_qdisc)
		attach_default_qdiscs(dev);
	// Without carrier the next carrier-on event activates it.
	if (!netif_carrier_ok(dev))
		return;
	need_watchdog = 0;
	netdev_for_each_tx_queue(dev, transition_one_qdisc, &need_watchdog);
	// The NULL argument keeps the ingress queue from asking for the transmit watchdog.
	if (dev_ingress_queue(dev))
		transition_one_qdisc(dev, dev_ingress_queue(dev), NULL);
	if (need_watchdog) {
		dev->trans_start = jiffies;
		__netdev_watchdog_up(dev);
	}
}
EXPORT_SYMBOL(dev_activate);

static void dev_deactivate_queue(struct net_device *, struct netdev_queue *dev_queue,
				 void *_qdisc_default)
{
	struct Qdisc *qdisc_default = (struct Qdisc *)_qdisc_default;
	struct Qdisc *qdisc = READ_ONCE(dev_queue->qdisc);

	if (qdisc) {
		spin_lock_bh(qdisc_lock(qdisc));
		if (!(qdisc->flags & TCQ_F_BUILTIN))
			set_bit(__QDISC_STATE_DEACTIVATED, &qdisc->state);
		// Replaced under the old discipline's root lock and before the reset, so the reset empties
		// a discipline that new transmitters no longer pick up.
		dev_queue_set_qdisc(dev_queue, qdisc_default);
		qdisc_reset(qdisc);
		spin_unlock_bh(qdisc_lock(qdisc));
	}
}

static bool some_qdisc_is_busy(struct net_device *dev)
{
	for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
		struct netdev_queue *dev_queue = netdev_get_tx_queue(dev, i);
		// The active pointer is already noop by now, so the discipline that may still be running
		// is found through the sleeping pointer.
		struct Qdisc *q = dev_queue->qdisc_sleeping;
		spinlock_t *root_lock = qdisc_lock(q);
		bool val;

		spin_lock_bh(root_lock);
		// Both states count: running means a CPU is draining it now, scheduled means a softirq has
		// yet to visit it.
		val = qdisc_is_running(q) || test_bit(__QDISC_STATE_SCHED, &q->state);
		spin_unlock_bh(root_lock);
		if (val)
			return true;
	}
	return false;
}

void dev_deactivate_many(struct list_head *head)
{
	struct net_device *dev;
	bool sync_needed = false;

	list_for_each_entry(dev, head, close_list) {
		netdev_for_each_tx_queue(dev, dev_deactivate_queue, &noop_qdisc);
		if (dev_ingress_queue(dev))
			dev_deactivate_queue(dev, dev_ingress_queue(dev), &noop_qdisc);
		dev_watchdog_down(dev);
		// The grace period is shared by the whole list and is skipped only when each device on it
		// is being dismantled.
		sync_needed |= !dev->dismantle;
	}
	// Transmitters that read the old discipline under RCU finish before it is touched again.
	if (sync_needed)
		synchronize_net();
	list_for_each_entry(dev, head, close_list)
		while (some_qdisc_is_busy(dev))
			yield();
}

void dev_deactivate(struct net_device *dev)
{
	LIST_HEAD(single);

	list_add(&dev->close_list, &single);
	dev_deactivate_many(&single);
	// Unlinks the head that lives on this stack, so the device's close_list does not keep pointing
	// into a finished frame.
	list_del(&single);
}
EXPORT_SYMBOL(dev_deactivate);

static void dev_init_scheduler_queue(struct net_device *, struct netdev_queue *dev_queue,
				     void *_qdisc)
{
	struct Qdisc *qdisc = (struct Qdisc *)_qdisc;

	dev_queue_set_qdisc(dev_queue, qdisc);
	dev_queue->qdisc_sleeping = qdisc;
}

void dev_init_scheduler(struct net_device *dev)
{
	dev->qdisc = &noop_qdisc;
	netdev_for_each_tx_queue(dev, dev_init_scheduler_queue, &noop_qdisc);
	if (dev_ingress_queue(dev))
		dev_init_scheduler_queue(dev, dev_ingress_queue(dev), &noop_qdisc);
	// Only prepares the timer; __netdev_watchdog_up arms it later and takes the device reference
	// then.
	setup_timer(&dev->watchdog_timer, dev_watchdog, (unsigned long)dev);
}

static void shutdown_scheduler_queue(struct net_device *, struct netdev_queue *dev_queue,
				     void *_qdisc_default)
{
	struct Qdisc *qdisc = dev_queue->qdisc_sleeping;
	struct Qdisc *qdisc_default = (struct Qdisc *)_qdisc_default;

	if (qdisc) {
		// Both pointers move to the default before the reference is dropped, so the queue never
		// points to a discipline that may be going away.
		dev_queue_set_qdisc(dev_queue, qdisc_default);
		dev_queue->qdisc_sleeping = qdisc_default;
		qdisc_destroy(qdisc);
	}
}

void dev_shutdown(struct net_device *dev)
{
	netdev_for_each_tx_queue(dev, shutdown_scheduler_queue, &noop_qdisc);
	if (dev_ingress_queue(dev))
		shutdown_scheduler_queue(dev, dev_ingress_queue(dev), &noop_qdisc);
	// Drops the device's own reference: the extra one on queue 0's discipline, or the only one on
	// an mq root.
	qdisc_destroy(dev->qdisc);
	dev->qdisc = &noop_qdisc;
	WARN_ON(timer_pending(&dev->watchdog_timer));
}

// ---- rates ----------------------------------------------------------------------------------

void psched_ratecfg_precompute(struct psched_ratecfg *r, const struct tc_ratespec *conf,
			       u64 rate64)
{
	memset(r, 0, sizeof(*r));
	r->overhead = conf->overhead;
	// The 64-bit rate carries values that do not fit the older field; the larger of the two
	// counts.
	r->rate_bytes_ps = conf->rate > rate64 ? conf->rate : rate64;
	r->linklayer = conf->linklayer & 0x0f;
	r->mult = 1;
	// The largest multiplier that still fits 32 bits keeps the most precision; a factor of
	// one second in nanoseconds per byte rate is where the search starts.
	if (r->rate_bytes_ps > 0) {
		u64 factor = 1000000000ULL;

		for (;;) {
			// mult / 2^shift is the time per byte in nanoseconds. At 125000000 bytes a second the
			// quotient starts at 8 and reaches 2^31 after 28 doublings, so shift is 28. The search
			// also ends when factor reaches bit 63, as another doubling would overflow; that caps
			// shift at 34 for very high rates. A rate of 0 skips the loop, which avoids dividing
			// by zero and leaves mult 1 and shift 0.
			r->mult = div64_u64(factor, r->rate_bytes_ps);
			if (r->mult & (1U << 31) || factor & (1ULL << 63))
				break;
			factor <<= 1;
			r->shift++;
		}
	}
}
EXPORT_SYMBOL(psched_ratecfg_precompute);
