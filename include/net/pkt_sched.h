// The queueing-discipline control plane as the kinds and the classifier layer see it: the kind
// registry, lookup by handle, the class operations and their hash, shared rate and size tables,
// the watchdog of rate-limiting kinds, and the fifo helpers other kinds build on.
//
// Everything here runs under RTNL unless said otherwise; size tables are read locklessly by the
// transmit path and freed after a bottom-half grace period.
#pragma once
#include <norvo/types.h>
#include <norvo/netdevice.h>
#include <norvo/hrtimer.h>
#include <norvo/pkt_sched.h>
#include <net/sch_generic.h>

struct nlattr;
struct tcmsg;
struct qdisc_walker;
struct tcf_proto;

// Operations of a classful kind. A class is an opaque unsigned long; 0 means none.
struct Qdisc_class_ops {
	struct netdev_queue *(*select_queue)(struct Qdisc *sch, struct tcmsg *tcm);
	int (*graft)(struct Qdisc *sch, unsigned long cl, struct Qdisc *n, struct Qdisc **old);
	struct Qdisc *(*leaf)(struct Qdisc *sch, unsigned long cl);
	void (*qlen_notify)(struct Qdisc *sch, unsigned long cl);
	unsigned long (*get)(struct Qdisc *sch, u32 classid);
	void (*put)(struct Qdisc *sch, unsigned long cl);
	int (*change)(struct Qdisc *sch, u32 classid, u32 parentid, struct nlattr **tca,
		      unsigned long *arg);
	int (*delete_)(struct Qdisc *sch, unsigned long cl);
	void (*walk)(struct Qdisc *sch, struct qdisc_walker *arg);
	struct tcf_proto **(*tcf_chain)(struct Qdisc *sch, unsigned long cl);
	unsigned long (*bind_tcf)(struct Qdisc *sch, unsigned long parent, u32 classid);
	void (*unbind_tcf)(struct Qdisc *sch, unsigned long cl);
	int (*dump)(struct Qdisc *sch, unsigned long cl, struct sk_buff *skb, struct tcmsg *tcm);
	int (*dump_stats)(struct Qdisc *sch, unsigned long cl, void *d);
};

// Iteration over a qdisc's classes: fn returns negative to stop; count lets a dump resume.
struct qdisc_walker {
	int stop;
	int skip;
	int count;
	int (*fn)(struct Qdisc *sch, unsigned long cl, struct qdisc_walker *arg);
};

// A rate table shared between users with equal contents (list under RTNL).
struct qdisc_rate_table {
	struct tc_ratespec rate;
	u32 data[256];
	struct qdisc_rate_table *next;
	int refcnt;
};

// A size table shared between qdiscs with equal contents (list under qdisc_stab_lock); freed
// after a bottom-half grace period because the transmit path reads it without locks.
struct qdisc_size_table {
	struct rcu_head rcu;
	struct list_head list;
	struct tc_sizespec szopts;
	int refcnt;
	u16 data[];
};

struct Qdisc_class_common {
	u32 classid;
	struct hlist_node hnode;
};

struct Qdisc_class_hash {
	struct hlist_head *hash;
	unsigned int hashsize;
	unsigned int hashmask;
	unsigned int hashelems;
};

struct qdisc_watchdog {
	struct hrtimer timer;
	struct Qdisc *qdisc;
};

// The root a qdisc hangs under: the sleeping qdisc of its transmit queue. Its lock guards what
// the transmit path sees of the whole tree.
static inline struct Qdisc *qdisc_root_sleeping(const struct Qdisc *qdisc)
{
	return qdisc->dev_queue->qdisc_sleeping;
}

static inline spinlock_t *qdisc_root_sleeping_lock(const struct Qdisc *qdisc)
{
	return qdisc_lock(qdisc_root_sleeping(qdisc));
}

static inline unsigned int qdisc_class_hash_bucket(u32 id, unsigned int mask)
{
	id ^= id >> 8;
	id ^= id >> 4;
	return id & mask;
}

static inline struct Qdisc_class_common *qdisc_class_find(const struct Qdisc_class_hash *hash,
							   u32 id)
{
	struct Qdisc_class_common *cl;
	unsigned int h = qdisc_class_hash_bucket(id, hash->hashmask);

	hlist_for_each_entry(cl, &hash->hash[h], hnode) {
		if (cl->classid == id)
			return cl;
	}
	return nullptr;
}

// ---- queue helpers of the simple kinds (under the qdisc's root lock) -------------------------

static inline int __qdisc_enqueue_tail(struct sk_buff *skb, struct Qdisc *sch,
				       struct sk_buff_head *list)
{
	__skb_queue_tail(list, skb);
	sch->qstats.backlog += qdisc_pkt_len(skb);
	return NET_XMIT_SUCCESS;
}

static inline int qdisc_enqueue_tail(struct sk_buff *skb, struct Qdisc *sch)
{
	return __qdisc_enqueue_tail(skb, sch, &sch->q);
}

static inline struct sk_buff *__qdisc_dequeue_head(struct Qdisc *sch, struct sk_buff_head *list)
{
	struct sk_buff *skb = __skb_dequeue(list);

	if (likely(skb)) {
		sch->qstats.backlog -= qdisc_pkt_len(skb);
		qdisc_bstats_update(sch, skb);
	}
	return skb;
}

static inline struct sk_buff *qdisc_dequeue_head(struct Qdisc *sch)
{
	return __qdisc_dequeue_head(sch, &sch->q);
}

static inline struct sk_buff *qdisc_peek_head(struct Qdisc *sch)
{
	return skb_peek(&sch->q);
}

static inline unsigned int __qdisc_queue_drop_head(struct Qdisc *sch, struct sk_buff_head *list)
{
	struct sk_buff *skb = __skb_dequeue(list);

	if (likely(skb)) {
		unsigned int len = qdisc_pkt_len(skb);

		sch->qstats.backlog -= len;
		kfree_skb(skb);
		return len;
	}
	return 0;
}

static inline unsigned int qdisc_queue_drop_head(struct Qdisc *sch)
{
	return __qdisc_queue_drop_head(sch, &sch->q);
}

static inline unsigned int qdisc_queue_drop(struct Qdisc *sch)
{
	struct sk_buff *skb = __skb_dequeue_tail(&sch->q);

	if (likely(skb)) {
		unsigned int len = qdisc_pkt_len(skb);

		sch->qstats.backlog -= len;
		kfree_skb(skb);
		return len;
	}
	return 0;
}

static inline void qdisc_reset_queue(struct Qdisc *sch)
{
	__skb_queue_purge(&sch->q);
	sch->qstats.backlog = 0;
}

static inline int qdisc_drop(struct sk_buff *skb, struct Qdisc *sch)
{
	kfree_skb(skb);
	sch->qstats.drops++;
	return NET_XMIT_DROP;
}

static inline int qdisc_reshape_fail(struct sk_buff *skb, struct Qdisc *sch)
{
	sch->qstats.drops++;
	if (sch->reshape_fail && sch->reshape_fail(skb, sch) == 0)
		return NET_XMIT_SUCCESS;
	kfree_skb(skb);
	return NET_XMIT_DROP;
}

extern "C" {
extern struct Qdisc_ops pfifo_qdisc_ops;
extern struct Qdisc_ops bfifo_qdisc_ops;
extern struct Qdisc_ops pfifo_head_drop_qdisc_ops;
extern struct Qdisc_ops blackhole_qdisc_ops;

int register_qdisc(struct Qdisc_ops *qops);
int unregister_qdisc(struct Qdisc_ops *qops);
void qdisc_get_default(char *name, size_t len);
int qdisc_set_default(const char *name);

struct Qdisc *qdisc_lookup(struct net_device *dev, u32 handle);
void qdisc_list_add(struct Qdisc *q);
void qdisc_list_del(struct Qdisc *q);
void qdisc_tree_decrease_qlen(struct Qdisc *sch, unsigned int n);
void qdisc_warn_nonwc(const char *txt, struct Qdisc *qdisc);

int qdisc_class_hash_init(struct Qdisc_class_hash *clhash);
void qdisc_class_hash_insert(struct Qdisc_class_hash *clhash, struct Qdisc_class_common *cl);
void qdisc_class_hash_remove(struct Qdisc_class_hash *clhash, struct Qdisc_class_common *cl);
void qdisc_class_hash_grow(struct Qdisc *sch, struct Qdisc_class_hash *clhash);
void qdisc_class_hash_destroy(struct Qdisc_class_hash *clhash);

struct qdisc_rate_table *qdisc_get_rtab(struct tc_ratespec *r, struct nlattr *tab);
void qdisc_put_rtab(struct qdisc_rate_table *tab);
struct qdisc_size_table *qdisc_get_stab(struct nlattr *opt);
void qdisc_put_stab(struct qdisc_size_table *tab);
void __qdisc_calculate_pkt_len(struct sk_buff *skb, const struct qdisc_size_table *stab);

void qdisc_watchdog_init(struct qdisc_watchdog *wd, struct Qdisc *qdisc);
void qdisc_watchdog_schedule_ns(struct qdisc_watchdog *wd, u64 expires, bool throttle);
void qdisc_watchdog_cancel(struct qdisc_watchdog *wd);

int fifo_set_limit(struct Qdisc *q, unsigned int limit);
struct Qdisc *fifo_create_dflt(struct Qdisc *sch, struct Qdisc_ops *ops, unsigned int limit);
}

static inline void qdisc_watchdog_schedule(struct qdisc_watchdog *wd, u64 expires_ns)
{
	qdisc_watchdog_schedule_ns(wd, expires_ns, true);
}

// The transmit path's hook: the scheduling length from the qdisc's size table, when it has one.
static inline void qdisc_calculate_pkt_len(struct sk_buff *skb, const struct Qdisc *sch)
{
	const struct qdisc_size_table *stab = rcu_dereference_bh(sch->stab);

	if (stab)
		__qdisc_calculate_pkt_len(skb, stab);
}
