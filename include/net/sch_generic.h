// Queueing disciplines: the generic discipline object, its operation table and the helpers the
// transmit path and the built-in disciplines share.
//
// A discipline's root lock is the spin lock of its packet queue `q`; enqueue, dequeue and the
// statistics change under it. `__state`'s running bit names the one CPU draining it. Built-in
// disciplines (noop, noqueue) are static objects that are never counted or freed.
#pragma once
#include <norvo/types.h>
#include <norvo/skbuff.h>
#include <norvo/spinlock.h>
#include <norvo/list.h>
#include <norvo/rcupdate.h>
#include <norvo/atomic.h>
#include <norvo/bitops.h>
#include <norvo/netdevice.h>
#include <norvo/bottom_half.h>
#include <norvo/err.h>
#include <net/gen_stats.h>

struct Qdisc;
struct netdev_queue;
struct net_device;
struct module;
struct nlattr;
struct Qdisc_class_ops;
struct qdisc_size_table;

// flags
enum {
	TCQ_F_BUILTIN = 0x1,
	TCQ_F_INGRESS = 0x2,
	TCQ_F_CAN_BYPASS = 0x4,
	TCQ_F_MQROOT = 0x8,
	TCQ_F_ONETXQUEUE = 0x10,
	TCQ_F_CPUSTATS = 0x20,
	TCQ_F_WARN_NONWC = 0x10000,
};

// state
enum qdisc_state_t {
	__QDISC_STATE_SCHED = 0,
	__QDISC_STATE_DEACTIVATED = 1,
	__QDISC_STATE_THROTTLED = 2,
};

// __state
enum qdisc___state_t {
	__QDISC___STATE_RUNNING = 1,
};

// Traffic-control verdicts of classifiers and the ingress discipline.
#define TC_ACT_OK 0
#define TC_ACT_SHOT 2
#define TC_ACT_STOLEN 4

// A rate prepared for shaping: time in nanoseconds = (length × mult) >> shift.
struct psched_ratecfg {
	u64 rate_bytes_ps;
	u32 mult;
	u16 overhead;
	u8 linklayer;
	u8 shift;
};

static inline u64 psched_l2t_ns(const struct psched_ratecfg *r, unsigned int len)
{
	len += r->overhead;
	return ((u64)len * r->mult) >> r->shift;
}

struct tc_ratespec;

struct Qdisc_ops {
	struct Qdisc_ops *next;
	const struct Qdisc_class_ops *cl_ops;
	char id[16];
	int priv_size;
	int (*enqueue)(struct sk_buff *skb, struct Qdisc *sch);
	struct sk_buff *(*dequeue)(struct Qdisc *sch);
	struct sk_buff *(*peek)(struct Qdisc *sch);
	unsigned int (*drop)(struct Qdisc *sch);
	int (*init)(struct Qdisc *sch, struct nlattr *arg);
	void (*reset)(struct Qdisc *sch);
	void (*destroy)(struct Qdisc *sch);
	int (*change)(struct Qdisc *sch, struct nlattr *arg);
	void (*attach)(struct Qdisc *sch);
	int (*dump)(struct Qdisc *sch, struct sk_buff *skb);
	int (*dump_stats)(struct Qdisc *sch, void *d);
	struct module *owner;
};

struct Qdisc {
	int (*enqueue)(struct sk_buff *skb, struct Qdisc *sch);
	struct sk_buff *(*dequeue)(struct Qdisc *sch);
	unsigned int flags;
	u32 limit;
	const struct Qdisc_ops *ops;
	struct qdisc_size_table *stab;
	struct list_head list;
	u32 handle;
	u32 parent;
	int (*reshape_fail)(struct sk_buff *skb, struct Qdisc *q);
	void *u32_node;
	struct Qdisc *__parent;
	struct netdev_queue *dev_queue;
	struct gnet_stats_rate_est64 rate_est;
	void *cpu_bstats;
	void *cpu_qstats;
	struct Qdisc *next_sched;
	struct sk_buff *gso_skb;
	unsigned long state;
	struct sk_buff_head q;
	struct gnet_stats_basic_packed bstats;
	unsigned int __state;
	struct gnet_stats_queue qstats;
	struct rcu_head rcu_head;
	int padded;
	atomic_t refcnt;
	spinlock_t busylock __attribute__((aligned(64)));
} __attribute__((aligned(64)));

// Bytes of the header a discipline's private area follows.
#define QDISC_ALIGNTO 64
#define QDISC_ALIGN(len) (((len) + QDISC_ALIGNTO - 1) & ~(QDISC_ALIGNTO - 1))

static inline void *qdisc_priv(struct Qdisc *q)
{
	return (char *)q + QDISC_ALIGN(sizeof(struct Qdisc));
}

static inline spinlock_t *qdisc_lock(struct Qdisc *qdisc) { return &qdisc->q.lock; }

// Every discipline here is its own root: classful ones, whose children share the root's lock,
// come with the configurable disciplines.
static inline spinlock_t *qdisc_root_lock(struct Qdisc *qdisc) { return qdisc_lock(qdisc); }

static inline bool qdisc_is_running(const struct Qdisc *qdisc)
{
	return (READ_ONCE(qdisc->__state) & __QDISC___STATE_RUNNING) != 0;
}

// The CPU that marks it running drains it; others only enqueue.
static inline bool qdisc_run_begin(struct Qdisc *qdisc)
{
	if (qdisc_is_running(qdisc))
		return false;
	qdisc->__state |= __QDISC___STATE_RUNNING;
	return true;
}

static inline void qdisc_run_end(struct Qdisc *qdisc)
{
	qdisc->__state &= ~__QDISC___STATE_RUNNING;
}

static inline unsigned int qdisc_qlen(const struct Qdisc *q) { return q->q.qlen; }

// The length a discipline accounts for a packet: its own, or with every extra segment's headers
// for an offload packet (filled in by the transmit path before enqueueing).
struct qdisc_skb_cb {
	unsigned int pkt_len;
	u16 slave_dev_queue_mapping;
	u16 tc_classid;
	unsigned char data[20];
};

static inline struct qdisc_skb_cb *qdisc_skb_cb(const struct sk_buff *skb)
{
	return (struct qdisc_skb_cb *)skb->cb;
}

static inline unsigned int qdisc_pkt_len(const struct sk_buff *skb)
{
	return qdisc_skb_cb(skb)->pkt_len;
}

static inline void qdisc_bstats_update(struct Qdisc *sch, const struct sk_buff *skb)
{
	sch->bstats.bytes += qdisc_pkt_len(skb);
	sch->bstats.packets += skb_shinfo(skb)->gso_size ? skb_shinfo(skb)->gso_segs : 1;
}

extern "C" {
extern struct Qdisc noop_qdisc;
extern struct Qdisc noqueue_qdisc;
extern struct Qdisc_ops noop_qdisc_ops;
extern struct Qdisc_ops noqueue_qdisc_ops;
extern struct Qdisc_ops pfifo_fast_ops;
extern const struct Qdisc_ops *default_qdisc_ops;
// The multi-queue root: default root of a device with several transmit queues.
extern struct Qdisc_ops mq_qdisc_ops;

int noop_enqueue(struct sk_buff *skb, struct Qdisc *q);
struct sk_buff *noop_dequeue(struct Qdisc *q);

struct Qdisc *qdisc_alloc(struct netdev_queue *dev_queue, const struct Qdisc_ops *ops);
struct Qdisc *qdisc_create_dflt(struct netdev_queue *dev_queue, const struct Qdisc_ops *ops,
				unsigned int parentid);
void qdisc_reset(struct Qdisc *qdisc);
void qdisc_destroy(struct Qdisc *qdisc);
struct Qdisc *dev_graft_qdisc(struct netdev_queue *dev_queue, struct Qdisc *qdisc);
void __qdisc_run(struct Qdisc *q);
int sch_direct_xmit(struct sk_buff *skb, struct Qdisc *q, struct net_device *dev,
		    struct netdev_queue *txq, spinlock_t *root_lock, bool validate);
void dev_activate(struct net_device *dev);
void dev_deactivate(struct net_device *dev);
void dev_deactivate_many(struct list_head *head);
void dev_init_scheduler(struct net_device *dev);
void dev_shutdown(struct net_device *dev);
unsigned long dev_trans_start(struct net_device *dev);
void __netdev_watchdog_up(struct net_device *dev);
void dev_watchdog(unsigned long arg);
void __netif_schedule(struct Qdisc *q);
void psched_ratecfg_precompute(struct psched_ratecfg *r, const struct tc_ratespec *conf,
			       u64 rate64);
}


// ---- device-side helpers of the disciplines -------------------------------------------------

static inline struct net_device *qdisc_dev(const struct Qdisc *qdisc)
{
	return qdisc->dev_queue->dev;
}

static inline struct netdev_queue *skb_get_tx_queue(const struct net_device *dev,
						    const struct sk_buff *skb)
{
	return netdev_get_tx_queue(dev, skb->queue_mapping);
}

static inline struct netdev_queue *dev_ingress_queue(struct net_device *dev)
{
	return READ_ONCE(dev->ingress_queue);
}

// Bytes the queue's byte limit still admits: the budget of a bulk dequeue.
static inline int qdisc_avail_bulklimit(const struct netdev_queue *txq)
{
	return txq->dql.adj_limit - txq->dql.num_queued;
}

// True while every transmit queue stands on the no-op discipline: the device is down.
static inline bool qdisc_tx_is_noop(const struct net_device *dev)
{
	for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
		struct netdev_queue *txq = netdev_get_tx_queue(dev, i);

		if (READ_ONCE(txq->qdisc) != &noop_qdisc)
			return false;
	}
	return true;
}

// True while some queue's active discipline is not its configured one (detached).
static inline bool qdisc_tx_changing(const struct net_device *dev)
{
	for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
		struct netdev_queue *txq = netdev_get_tx_queue(dev, i);

		if (READ_ONCE(txq->qdisc) != txq->qdisc_sleeping)
			return true;
	}
	return false;
}

// Every queue's transmit lock at once, each queue frozen while held: the watchdog's view.
static inline void netif_tx_lock(struct net_device *dev)
{
	int cpu = smp_processor_id();

	spin_lock(&dev->tx_global_lock);
	for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
		struct netdev_queue *txq = netdev_get_tx_queue(dev, i);

		__netif_tx_lock(txq, cpu);
		set_bit(__QUEUE_STATE_FROZEN, &txq->state);
		__netif_tx_unlock(txq);
	}
}
static inline void netif_tx_unlock(struct net_device *dev)
{
	for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
		struct netdev_queue *txq = netdev_get_tx_queue(dev, i);

		clear_bit(__QUEUE_STATE_FROZEN, &txq->state);
		netif_schedule_queue(txq);
	}
	spin_unlock(&dev->tx_global_lock);
}
static inline void netif_tx_lock_bh(struct net_device *dev)
{
	local_bh_disable();
	netif_tx_lock(dev);
}
static inline void netif_tx_unlock_bh(struct net_device *dev)
{
	netif_tx_unlock(dev);
	local_bh_enable();
}

static inline void qdisc_run(struct Qdisc *q)
{
	if (qdisc_run_begin(q))
		__qdisc_run(q);
}
