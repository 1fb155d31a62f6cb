// The rate estimator: six timers, one per sampling interval (62 << i jiffies, a quarter second to
// eight seconds), each sampling the counters of the estimators on its list and keeping
// exponentially weighted moving averages of the byte and packet rates.
//
// Locking: a slot's list is changed under est_tree_lock (bottom halves off) and walked by its
// timer under RCU; the tree of all estimators (for lookup by the owner's counter and rate
// addresses) is under est_tree_lock alone. Removal hides an estimator from a timer that already
// found it by clearing `bstats` under the write side of est_lock; its memory goes after a grace
// period. Counters are sampled, and results written, under the owner's `stats_lock`.
//
// The tree is ordered by the counter's address and then by the rate's address: several
// estimators may share one counter record (a discipline and its classes, say), and a key of the
// counter alone lets rebalancing carry equal keys to either side, where a search would miss them
// and a killed owner would leave a timer sampling freed memory.
#include <net/gen_stats.h>
#include <net/rtnetlink.h>
#include <norvo/printk.h>
#include <norvo/panic.h>
#include <norvo/rbtree.h>
#include <norvo/rculist.h>
#include <norvo/rcupdate.h>
#include <norvo/rwlock.h>
#include <norvo/slab.h>
#include <norvo/timer.h>
#include <norvo/jiffies.h>
#include <norvo/nlattr.h>
#include <norvo/errno.h>
#include <norvo/export.h>

struct gen_estimator_head;

struct gen_estimator {
	struct list_head list;			// in head->list (est_tree_lock; RCU for the timer)
	struct gnet_stats_basic_packed *bstats;	// NULL once removal began (est_lock)
	struct gnet_stats_rate_est64 *rate_est;
	spinlock_t *stats_lock;
	int ewma_log;
	u64 last_bytes;
	u64 avbps;				// bytes per second, 5 fractional bits
	u32 last_packets;
	u32 avpps;				// packets per second, 10 fractional bits
	struct rcu_head e_rcu;
	struct rb_node node;			// in est_root (est_tree_lock)
	struct gnet_stats_basic_cpu __percpu *cpu_bstats;
	struct gen_estimator_head *head;
};

struct gen_estimator_head {
	struct timer_list timer;
	struct list_head list;
};

#define EST_MAX_INTERVAL 5

static struct gen_estimator_head elist[EST_MAX_INTERVAL + 1];
static DEFINE_RWLOCK(est_lock);
static struct rb_root est_root = RB_ROOT;
static DEFINE_SPINLOCK(est_tree_lock);

static unsigned long est_period(int idx) { return 62ul << idx; }

static void est_timer(unsigned long arg)
{
	int idx = (int)arg;
	struct gen_estimator *e;

	rcu_read_lock();
	list_for_each_entry_rcu(e, &elist[idx].list, list) {
		struct gnet_stats_basic_packed b = {};

		spin_lock(e->stats_lock);
		read_lock(&est_lock);
		if (e->bstats) {
			__gnet_stats_copy_basic(&b, e->cpu_bstats, e->bstats);

			u64 brate = (b.bytes - e->last_bytes) << (7 - idx);
			e->last_bytes = b.bytes;
			e->avbps += (brate >> e->ewma_log) - (e->avbps >> e->ewma_log);
			e->rate_est->bps = (e->avbps + 0xF) >> 5;

			u32 rate = (u32)(b.packets - e->last_packets) << (12 - idx);
			e->last_packets = b.packets;
			e->avpps += (rate >> e->ewma_log) - (e->avpps >> e->ewma_log);
			e->rate_est->pps = (e->avpps + 0x1FF) >> 10;
		}
		read_unlock(&est_lock);
		spin_unlock(e->stats_lock);
	}
	if (!list_empty(&elist[idx].list))
		mod_timer(&elist[idx].timer, jiffies + est_period(idx));
	rcu_read_unlock();
}

// Total order on (counter address, rate address); equal pairs compare equal.
static int est_cmp(const struct gnet_stats_basic_packed *b1, const struct gnet_stats_rate_est64 *r1,
		   const struct gnet_stats_basic_packed *b2, const struct gnet_stats_rate_est64 *r2)
{
	if ((unsigned long)b1 != (unsigned long)b2)
		return (unsigned long)b1 > (unsigned long)b2 ? 1 : -1;
	if ((unsigned long)r1 != (unsigned long)r2)
		return (unsigned long)r1 > (unsigned long)r2 ? 1 : -1;
	return 0;
}

static void gen_add_node(struct gen_estimator *est)
{
	struct rb_node **p = &est_root.rb_node, *parent = nullptr;

	while (*p) {
		struct gen_estimator *e = rb_entry(*p, struct gen_estimator, node);

		parent = *p;
		if (est_cmp(est->bstats, est->rate_est, e->bstats, e->rate_est) > 0)
			p = &parent->rb_right;
		else
			p = &parent->rb_left;
	}
	rb_link_node(&est->node, parent, p);
	rb_insert_color(&est->node, &est_root);
}

static struct gen_estimator *gen_find_node(const struct gnet_stats_basic_packed *bstats,
					   const struct gnet_stats_rate_est64 *rate_est)
{
	struct rb_node *p = est_root.rb_node;

	while (p) {
		struct gen_estimator *e = rb_entry(p, struct gen_estimator, node);
		int c = est_cmp(bstats, rate_est, e->bstats, e->rate_est);

		if (c > 0)
			p = p->rb_right;
		else if (c < 0)
			p = p->rb_left;
		else
			return e;
	}
	return nullptr;
}

extern "C" int gen_new_estimator(struct gnet_stats_basic_packed *bstats,
				 struct gnet_stats_basic_cpu __percpu *cpu_bstats,
				 struct gnet_stats_rate_est64 *rate_est, spinlock_t *stats_lock,
				 struct nlattr *opt)
{
	if (nla_len(opt) < (int)sizeof(struct gnet_estimator))
		return -EINVAL;

	const struct gnet_estimator *parm = (const struct gnet_estimator *)nla_data(opt);

	if (parm->interval < -2 || parm->interval > 3)
		return -EINVAL;
	// The averages shift 32-bit values by the weight: 32 or more has no meaning.
	if (parm->ewma_log >= 32)
		return -EINVAL;

	struct gen_estimator *est = (struct gen_estimator *)kzalloc(sizeof(*est), GFP_KERNEL);

	if (!est)
		return -ENOBUFS;

	struct gnet_stats_basic_packed b = {};
	int idx = parm->interval + 2;

	__gnet_stats_copy_basic(&b, cpu_bstats, bstats);
	est->bstats = bstats;
	est->rate_est = rate_est;
	est->stats_lock = stats_lock;
	est->ewma_log = parm->ewma_log;
	est->last_bytes = b.bytes;
	est->avbps = rate_est->bps << 5;
	est->last_packets = b.packets;
	est->avpps = (u32)rate_est->pps << 10;
	est->cpu_bstats = cpu_bstats;
	est->head = &elist[idx];

	spin_lock_bh(&est_tree_lock);
	if (!elist[idx].timer.function) {
		INIT_LIST_HEAD(&elist[idx].list);
		setup_timer(&elist[idx].timer, est_timer, idx);
	}
	if (list_empty(&elist[idx].list))
		mod_timer(&elist[idx].timer, jiffies + est_period(idx));
	list_add_rcu(&est->list, &elist[idx].list);
	gen_add_node(est);
	spin_unlock_bh(&est_tree_lock);
	return 0;
}
EXPORT_SYMBOL(gen_new_estimator);

extern "C" void gen_kill_estimator(struct gnet_stats_basic_packed *bstats,
				   struct gnet_stats_rate_est64 *rate_est)
{
	struct gen_estimator *e;

	spin_lock_bh(&est_tree_lock);
	while ((e = gen_find_node(bstats, rate_est))) {
		rb_erase(&e->node, &est_root);

		write_lock(&est_lock);
		e->bstats = nullptr;
		write_unlock(&est_lock);

		list_del_rcu(&e->list);
		kfree_rcu(e, e_rcu);
	}
	spin_unlock_bh(&est_tree_lock);
}
EXPORT_SYMBOL(gen_kill_estimator);

extern "C" int gen_replace_estimator(struct gnet_stats_basic_packed *bstats,
				     struct gnet_stats_basic_cpu __percpu *cpu_bstats,
				     struct gnet_stats_rate_est64 *rate_est, spinlock_t *stats_lock,
				     struct nlattr *opt)
{
	gen_kill_estimator(bstats, rate_est);
	return gen_new_estimator(bstats, cpu_bstats, rate_est, stats_lock, opt);
}
EXPORT_SYMBOL(gen_replace_estimator);

extern "C" bool gen_estimator_active(const struct gnet_stats_basic_packed *bstats,
				     const struct gnet_stats_rate_est64 *rate_est)
{
	bool res;

	ASSERT_RTNL();

	spin_lock_bh(&est_tree_lock);
	res = gen_find_node(bstats, rate_est) != nullptr;
	spin_unlock_bh(&est_tree_lock);
	return res;
}
EXPORT_SYMBOL(gen_estimator_active);
