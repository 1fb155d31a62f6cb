// The queueing-discipline control plane: the registry of kinds, lookup of qdiscs by handle, the
// class hash of classful kinds, the shared rate and size tables, the watchdog of rate-limiting
// kinds, /proc/net/psched and start-up. The routing-netlink handlers live in sch_api_netlink.cc.
//
// Locks: qdisc_mod_lock (reader-writer) guards the registry; qdisc_stab_lock the size-table list;
// the rate-table list and every qdisc tree rely on RTNL. Changes the transmit path can see take the
// root sleeping qdisc's lock with bottom halves off. Size tables are read by the transmit path
// without locks and so are freed after a bottom-half grace period.
#include <norvo/kernel.h>
#include <norvo/string.h>
#include <norvo/slab.h>
#include <norvo/gfp.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/init.h>
#include <norvo/module.h>
#include <norvo/export.h>
#include <norvo/printk.h>
#include <norvo/bug.h>
#include <norvo/rwlock.h>
#include <norvo/spinlock.h>
#include <norvo/rcupdate.h>
#include <norvo/hrtimer.h>
#include <norvo/time.h>
#include <norvo/umh.h>
#include <norvo/capability.h>
#include <norvo/proc_fs.h>
#include <norvo/seq_file.h>
#include <norvo/netdevice.h>
#include <norvo/skbuff.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/sch_generic.h>
#include <net/pkt_sched.h>
#include "sch_api_internal.h"

// ---- the registry of kinds --------------------------------------------------------------------

static DEFINE_RWLOCK(qdisc_mod_lock);
static struct Qdisc_ops *qdisc_base;

int register_qdisc(struct Qdisc_ops *qops)
{
	struct Qdisc_ops *q, **qp;
	int rc = -EEXIST;

	write_lock(&qdisc_mod_lock);
	for (qp = &qdisc_base; (q = *qp) != nullptr; qp = &q->next)
		if (!strcmp(qops->id, q->id))
			goto out;

	rc = -EINVAL;
	// A kind that cannot show its head must not hand packets out either: peek and dequeue
	// come as a pair, or both from the no-op kind.
	if (qops->peek == nullptr && qops->dequeue != nullptr)
		goto out;
	if (qops->cl_ops) {
		const struct Qdisc_class_ops *cops = qops->cl_ops;

		if (!(cops->get && cops->put && cops->walk && cops->leaf))
			goto out;
		if (cops->tcf_chain && !(cops->bind_tcf && cops->unbind_tcf))
			goto out;
	}
	if (qops->enqueue == nullptr)
		qops->enqueue = noop_qdisc_ops.enqueue;
	if (qops->peek == nullptr)
		qops->peek = noop_qdisc_ops.peek;
	if (qops->dequeue == nullptr)
		qops->dequeue = noop_qdisc_ops.dequeue;
	qops->next = nullptr;
	*qp = qops;
	rc = 0;
out:
	write_unlock(&qdisc_mod_lock);
	return rc;
}
EXPORT_SYMBOL(register_qdisc);

int unregister_qdisc(struct Qdisc_ops *qops)
{
	struct Qdisc_ops *q, **qp;
	int err = -ENOENT;

	write_lock(&qdisc_mod_lock);
	for (qp = &qdisc_base; (q = *qp) != nullptr; qp = &q->next)
		if (q == qops)
			break;
	if (q) {
		*qp = q->next;
		q->next = nullptr;
		err = 0;
	}
	write_unlock(&qdisc_mod_lock);
	return err;
}
EXPORT_SYMBOL(unregister_qdisc);

void qdisc_get_default(char *name, size_t len)
{
	read_lock(&qdisc_mod_lock);
	strlcpy(name, default_qdisc_ops->id, len);
	read_unlock(&qdisc_mod_lock);
}

// Under qdisc_mod_lock.
static struct Qdisc_ops *qdisc_lookup_default(const char *name)
{
	for (struct Qdisc_ops *q = qdisc_base; q; q = q->next)
		if (!strcmp(name, q->id))
			return try_module_get(q->owner) ? q : nullptr;
	return nullptr;
}

int qdisc_set_default(const char *name)
{
	const struct Qdisc_ops *ops;

	if (!capable(CAP_NET_ADMIN))
		return -EPERM;

	write_lock(&qdisc_mod_lock);
	ops = qdisc_lookup_default(name);
	if (!ops) {
		// The loader may sleep: not under the lock.
		write_unlock(&qdisc_mod_lock);
		request_module("sch_%s", name);
		write_lock(&qdisc_mod_lock);
		ops = qdisc_lookup_default(name);
	}
	if (ops) {
		module_put(default_qdisc_ops->owner);
		default_qdisc_ops = ops;
	}
	write_unlock(&qdisc_mod_lock);
	return ops ? 0 : -ENOENT;
}

struct Qdisc_ops *qdisc_lookup_ops(struct nlattr *kind)
{
	struct Qdisc_ops *q = nullptr;

	if (kind) {
		read_lock(&qdisc_mod_lock);
		for (q = qdisc_base; q; q = q->next) {
			if (nla_strcmp(kind, q->id) == 0) {
				if (!try_module_get(q->owner))
					q = nullptr;
				break;
			}
		}
		read_unlock(&qdisc_mod_lock);
	}
	return q;
}

// ---- qdiscs of a device -------------------------------------------------------------------------

static struct Qdisc *qdisc_match_from_root(struct Qdisc *root, u32 handle)
{
	struct Qdisc *q;

	if (!(root->flags & TCQ_F_BUILTIN) && root->handle == handle)
		return root;
	// A built-in root never carries children: its list head is shared by every device.
	if (root->flags & TCQ_F_BUILTIN)
		return nullptr;
	list_for_each_entry(q, &root->list, list) {
		if (q->handle == handle)
			return q;
	}
	return nullptr;
}

struct Qdisc *qdisc_lookup(struct net_device *dev, u32 handle)
{
	struct netdev_queue *ingress;
	struct Qdisc *q;

	q = qdisc_match_from_root(dev->qdisc, handle);
	if (q)
		return q;
	ingress = dev_ingress_queue(dev);
	if (ingress)
		q = qdisc_match_from_root(ingress->qdisc_sleeping, handle);
	return q;
}
EXPORT_SYMBOL(qdisc_lookup);

void qdisc_list_add(struct Qdisc *q)
{
	if (q->parent != TC_H_ROOT && !(q->flags & TCQ_F_INGRESS)) {
		struct Qdisc *root = qdisc_dev(q)->qdisc;

		WARN_ON_ONCE(root == &noop_qdisc);
		// The built-in roots are static objects shared by every device: linking a child into
		// their list would tie devices together and outlive the child.
		if (root->flags & TCQ_F_BUILTIN)
			return;
		list_add_tail(&q->list, &root->list);
	}
}
EXPORT_SYMBOL(qdisc_list_add);

void qdisc_list_del(struct Qdisc *q)
{
	if (q->parent != TC_H_ROOT && !(q->flags & TCQ_F_INGRESS))
		list_del_init(&q->list);
}
EXPORT_SYMBOL(qdisc_list_del);

void qdisc_tree_decrease_qlen(struct Qdisc *sch, unsigned int n)
{
	const struct Qdisc_class_ops *cops;
	unsigned long cl;
	u32 parentid;
	int drops;

	if (n == 0)
		return;
	drops = max_t(int, n, 0);
	while ((parentid = sch->parent)) {
		if (TC_H_MAJ(parentid) == TC_H_MAJ(TC_H_INGRESS))
			return;
		sch = qdisc_lookup(qdisc_dev(sch), TC_H_MAJ(parentid));
		if (sch == nullptr) {
			WARN_ON(parentid != TC_H_ROOT);
			return;
		}
		cops = sch->ops->cl_ops;
		if (cops && cops->qlen_notify) {
			cl = cops->get(sch, parentid);
			cops->qlen_notify(sch, cl);
			cops->put(sch, cl);
		}
		sch->q.qlen -= n;
		sch->qstats.drops += drops;
	}
}
EXPORT_SYMBOL(qdisc_tree_decrease_qlen);

void qdisc_warn_nonwc(const char *txt, struct Qdisc *qdisc)
{
	if (!(qdisc->flags & TCQ_F_WARN_NONWC)) {
		pr_warn("%s: %s qdisc %X: is non-work-conserving?\n", txt, qdisc->ops->id,
			qdisc->handle >> 16);
		qdisc->flags |= TCQ_F_WARN_NONWC;
	}
}
EXPORT_SYMBOL(qdisc_warn_nonwc);

// ---- class hash -------------------------------------------------------------------------------

#define CLASS_HASH_KMALLOC_MAX 4096

static unsigned int class_hash_order(unsigned int size)
{
	unsigned int order = 0;

	while ((PAGE_SIZE << order) < size)
		order++;
	return order;
}

static struct hlist_head *qdisc_class_hash_alloc(unsigned int n)
{
	unsigned int size = n * sizeof(struct hlist_head);
	struct hlist_head *h;

	if (size <= CLASS_HASH_KMALLOC_MAX)
		h = (struct hlist_head *)kmalloc(size, GFP_KERNEL);
	else
		h = (struct hlist_head *)__get_free_pages(GFP_KERNEL, class_hash_order(size));
	if (h != nullptr)
		for (unsigned int i = 0; i < n; i++)
			INIT_HLIST_HEAD(&h[i]);
	return h;
}

static void qdisc_class_hash_free(struct hlist_head *h, unsigned int n)
{
	unsigned int size = n * sizeof(struct hlist_head);

	if (size <= CLASS_HASH_KMALLOC_MAX)
		kfree(h);
	else
		free_pages((unsigned long)h, class_hash_order(size));
}

void qdisc_class_hash_grow(struct Qdisc *sch, struct Qdisc_class_hash *clhash)
{
	struct Qdisc_class_common *cl;
	struct hlist_node *next;
	struct hlist_head *nhash, *ohash;
	unsigned int nsize, nmask, osize;

	// Grow at a load factor of 0.75.
	if (clhash->hashelems * 4 <= clhash->hashsize * 3)
		return;
	nsize = clhash->hashsize * 2;
	nmask = nsize - 1;
	nhash = qdisc_class_hash_alloc(nsize);
	if (nhash == nullptr)
		return;

	ohash = clhash->hash;
	osize = clhash->hashsize;

	spin_lock_bh(qdisc_root_sleeping_lock(sch));
	for (unsigned int i = 0; i < osize; i++) {
		hlist_for_each_entry_safe(cl, next, &ohash[i], hnode) {
			unsigned int h = qdisc_class_hash_bucket(cl->classid, nmask);

			hlist_add_head(&cl->hnode, &nhash[h]);
		}
	}
	clhash->hash = nhash;
	clhash->hashsize = nsize;
	clhash->hashmask = nmask;
	spin_unlock_bh(qdisc_root_sleeping_lock(sch));

	qdisc_class_hash_free(ohash, osize);
}
EXPORT_SYMBOL(qdisc_class_hash_grow);

int qdisc_class_hash_init(struct Qdisc_class_hash *clhash)
{
	unsigned int size = 4;

	clhash->hash = qdisc_class_hash_alloc(size);
	if (clhash->hash == nullptr)
		return -ENOMEM;
	clhash->hashsize = size;
	clhash->hashmask = size - 1;
	clhash->hashelems = 0;
	return 0;
}
EXPORT_SYMBOL(qdisc_class_hash_init);

void qdisc_class_hash_destroy(struct Qdisc_class_hash *clhash)
{
	qdisc_class_hash_free(clhash->hash, clhash->hashsize);
}
EXPORT_SYMBOL(qdisc_class_hash_destroy);

void qdisc_class_hash_insert(struct Qdisc_class_hash *clhash, struct Qdisc_class_common *cl)
{
	unsigned int h;

	INIT_HLIST_NODE(&cl->hnode);
	h = qdisc_class_hash_bucket(cl->classid, clhash->hashmask);
	hlist_add_head(&cl->hnode, &clhash->hash[h]);
	clhash->hashelems++;
}
EXPORT_SYMBOL(qdisc_class_hash_insert);

void qdisc_class_hash_remove(struct Qdisc_class_hash *clhash, struct Qdisc_class_common *cl)
{
	hlist_del(&cl->hnode);
	clhash->hashelems--;
}
EXPORT_SYMBOL(qdisc_class_hash_remove);

// ---- rate tables ------------------------------------------------------------------------------

// Under RTNL.
static struct qdisc_rate_table *qdisc_rtab_list;

// A user that did not say which link layer its table was made for: an ATM table shows equal
// transmission times for every size inside one 48-byte cell.
static u8 __detect_linklayer(const struct tc_ratespec *r, const u32 *rtab)
{
	unsigned int low = roundup(r->mpu, 48);
	unsigned int high = low + 48;
	int cell_low, cell_high;

	if (r->rate > 12500000 || rtab[0] == 0) {
		pr_debug("TC linklayer: Giving up ATM detection\n");
		return TC_LINKLAYER_ETHERNET;
	}
	cell_low = low >> r->cell_log;
	cell_high = (high >> r->cell_log) - 1;
	if (cell_high > cell_low && cell_high < 256 && rtab[cell_low] == rtab[cell_high]) {
		pr_debug("TC linklayer: Detected ATM, low(%d)=high(%d)=%u\n", cell_low, cell_high,
			 rtab[cell_high]);
		return TC_LINKLAYER_ATM;
	}
	return TC_LINKLAYER_ETHERNET;
}

struct qdisc_rate_table *qdisc_get_rtab(struct tc_ratespec *r, struct nlattr *tab)
{
	struct qdisc_rate_table *rtab;

	// A cell size of 2^32 or more cannot index the table: no table.
	if (tab == nullptr || r->rate == 0 || r->cell_log == 0 || r->cell_log >= 32 ||
	    nla_len(tab) != TC_RTAB_SIZE)
		return nullptr;

	for (rtab = qdisc_rtab_list; rtab; rtab = rtab->next) {
		if (!memcmp(&rtab->rate, r, sizeof(struct tc_ratespec)) &&
		    !memcmp(&rtab->data, nla_data(tab), TC_RTAB_SIZE)) {
			rtab->refcnt++;
			return rtab;
		}
	}

	rtab = (struct qdisc_rate_table *)kmalloc(sizeof(*rtab), GFP_KERNEL);
	if (rtab) {
		rtab->rate = *r;
		rtab->refcnt = 1;
		memcpy(rtab->data, nla_data(tab), TC_RTAB_SIZE);
		if (r->linklayer == TC_LINKLAYER_UNAWARE)
			r->linklayer = __detect_linklayer(r, rtab->data);
		rtab->next = qdisc_rtab_list;
		qdisc_rtab_list = rtab;
	}
	return rtab;
}
EXPORT_SYMBOL(qdisc_get_rtab);

void qdisc_put_rtab(struct qdisc_rate_table *tab)
{
	struct qdisc_rate_table *rtab, **rtabp;

	if (!tab || --tab->refcnt)
		return;
	for (rtabp = &qdisc_rtab_list; (rtab = *rtabp) != nullptr; rtabp = &rtab->next) {
		if (rtab == tab) {
			*rtabp = rtab->next;
			kfree(rtab);
			return;
		}
	}
}
EXPORT_SYMBOL(qdisc_put_rtab);

// ---- size tables ------------------------------------------------------------------------------

static LIST_HEAD(qdisc_stab_list);
static DEFINE_SPINLOCK(qdisc_stab_lock);

static const struct nla_policy stab_policy[TCA_STAB_MAX + 1] = {
	/* TCA_STAB_UNSPEC */ {},
	/* TCA_STAB_BASE */ { .type = NLA_UNSPEC, .len = sizeof(struct tc_sizespec) },
	/* TCA_STAB_DATA */ { .type = NLA_BINARY },
};

// The trust boundary for size tables: everything here comes from user space.
struct qdisc_size_table *qdisc_get_stab(struct nlattr *opt)
{
	struct nlattr *tb[TCA_STAB_MAX + 1];
	struct qdisc_size_table *stab;
	struct tc_sizespec *s;
	unsigned int tsize = 0;
	u16 *tab = nullptr;
	int err;

	err = nla_parse(tb, TCA_STAB_MAX, (const struct nlattr *)nla_data(opt), nla_len(opt),
			stab_policy);
	if (err < 0)
		return (struct qdisc_size_table *)ERR_PTR(err);
	if (!tb[TCA_STAB_BASE])
		return (struct qdisc_size_table *)ERR_PTR(-EINVAL);

	s = (struct tc_sizespec *)nla_data(tb[TCA_STAB_BASE]);
	// Shifts by the word size or more have no meaning: refuse them before any packet is sized.
	if (s->cell_log >= 32 || s->size_log >= 32)
		return (struct qdisc_size_table *)ERR_PTR(-EINVAL);

	if (s->tsize > 0) {
		if (!tb[TCA_STAB_DATA])
			return (struct qdisc_size_table *)ERR_PTR(-EINVAL);
		tab = (u16 *)nla_data(tb[TCA_STAB_DATA]);
		tsize = nla_len(tb[TCA_STAB_DATA]) / sizeof(u16);
	}
	if (tsize != s->tsize || (!tab && tsize > 0))
		return (struct qdisc_size_table *)ERR_PTR(-EINVAL);

	spin_lock(&qdisc_stab_lock);
	list_for_each_entry(stab, &qdisc_stab_list, list) {
		if (memcmp(&stab->szopts, s, sizeof(*s)))
			continue;
		if (tsize > 0 && memcmp(stab->data, tab, tsize * sizeof(u16)))
			continue;
		stab->refcnt++;
		spin_unlock(&qdisc_stab_lock);
		return stab;
	}
	spin_unlock(&qdisc_stab_lock);

	stab = (struct qdisc_size_table *)kmalloc(sizeof(*stab) + tsize * sizeof(u16), GFP_KERNEL);
	if (!stab)
		return (struct qdisc_size_table *)ERR_PTR(-ENOMEM);
	stab->refcnt = 1;
	stab->szopts = *s;
	if (tsize > 0)
		memcpy(stab->data, tab, tsize * sizeof(u16));

	spin_lock(&qdisc_stab_lock);
	list_add_tail(&stab->list, &qdisc_stab_list);
	spin_unlock(&qdisc_stab_lock);
	return stab;
}
EXPORT_SYMBOL(qdisc_get_stab);

static void stab_kfree_rcu(struct rcu_head *head)
{
	kfree(container_of(head, struct qdisc_size_table, rcu));
}

void qdisc_put_stab(struct qdisc_size_table *tab)
{
	if (!tab)
		return;
	spin_lock(&qdisc_stab_lock);
	if (--tab->refcnt == 0) {
		list_del(&tab->list);
		call_rcu_bh(&tab->rcu, stab_kfree_rcu);
	}
	spin_unlock(&qdisc_stab_lock);
}
EXPORT_SYMBOL(qdisc_put_stab);

// Sizes beyond the table repeat its last entry once per whole table, plus the remainder's entry.
// Arithmetic in 64 bits with the result clamped keeps hostile tables from overflowing.
void __qdisc_calculate_pkt_len(struct sk_buff *skb, const struct qdisc_size_table *stab)
{
	s64 pkt_len = (s64)skb->len + stab->szopts.overhead;
	u32 tsize = stab->szopts.tsize;

	if (likely(tsize)) {
		s64 slot = pkt_len + stab->szopts.cell_align;

		if (unlikely(slot < 0))
			slot = 0;
		slot >>= stab->szopts.cell_log;
		if (likely(slot < tsize))
			pkt_len = stab->data[slot];
		else
			pkt_len = (s64)stab->data[tsize - 1] * (slot / tsize) +
				  stab->data[slot % tsize];
		pkt_len <<= stab->szopts.size_log;
	}
	if (unlikely(pkt_len < 1))
		pkt_len = 1;
	if (unlikely(pkt_len > 0xFFFFFFFFLL))
		pkt_len = 0xFFFFFFFFLL;
	qdisc_skb_cb(skb)->pkt_len = (unsigned int)pkt_len;
}
EXPORT_SYMBOL(__qdisc_calculate_pkt_len);

// ---- watchdog ---------------------------------------------------------------------------------

// Hard-interrupt context on the arming CPU: only state bits and the root's schedule.
static enum hrtimer_restart qdisc_watchdog(struct hrtimer *timer)
{
	struct qdisc_watchdog *wd = container_of(timer, struct qdisc_watchdog, timer);

	rcu_read_lock();
	clear_bit(__QDISC_STATE_THROTTLED, &wd->qdisc->state);
	__netif_schedule(rcu_dereference(wd->qdisc->dev_queue->qdisc));
	rcu_read_unlock();
	return HRTIMER_NORESTART;
}

void qdisc_watchdog_init(struct qdisc_watchdog *wd, struct Qdisc *qdisc)
{
	hrtimer_init(&wd->timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_PINNED);
	wd->timer.function = qdisc_watchdog;
	wd->qdisc = qdisc;
}
EXPORT_SYMBOL(qdisc_watchdog_init);

void qdisc_watchdog_schedule_ns(struct qdisc_watchdog *wd, u64 expires, bool throttle)
{
	if (test_bit(__QDISC_STATE_DEACTIVATED, &qdisc_root_sleeping(wd->qdisc)->state))
		return;
	if (throttle)
		set_bit(__QDISC_STATE_THROTTLED, &wd->qdisc->state);
	hrtimer_start(&wd->timer, ns_to_ktime(expires), HRTIMER_MODE_ABS_PINNED);
}
EXPORT_SYMBOL(qdisc_watchdog_schedule_ns);

void qdisc_watchdog_cancel(struct qdisc_watchdog *wd)
{
	hrtimer_cancel(&wd->timer);
	clear_bit(__QDISC_STATE_THROTTLED, &wd->qdisc->state);
}
EXPORT_SYMBOL(qdisc_watchdog_cancel);

// ---- /proc/net/psched -------------------------------------------------------------------------

// Nanoseconds per scheduler tick: 2^6.
#define PSCHED_TICK_NS 64

static int psched_show(struct seq_file *seq, void *)
{
	struct timespec ts;
	u32 res_ns;

	hrtimer_get_res(CLOCK_MONOTONIC, &ts);
	res_ns = ts.tv_nsec > 0 ? (u32)ts.tv_nsec : 1;
	seq_printf(seq, "%08x %08x %08x %08x\n", (u32)NSEC_PER_USEC, (u32)PSCHED_TICK_NS, 1000000U,
		   (u32)(NSEC_PER_SEC / res_ns));
	return 0;
}

static int psched_open(struct inode *, struct file *file)
{
	return single_open(file, psched_show, nullptr);
}

static const struct file_operations psched_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = psched_open,
	.release = single_release,
};

static int psched_net_init(struct net *net)
{
	if (!proc_create("psched", 0, net->proc_net, &psched_fops))
		return -ENOMEM;
	return 0;
}

static void psched_net_exit(struct net *net)
{
	remove_proc_entry("psched", net->proc_net);
}

static struct pernet_operations psched_net_ops = {
	.init = psched_net_init,
	.exit = psched_net_exit,
};

// ---- start-up ---------------------------------------------------------------------------------

static int __init pktsched_init(void)
{
	int err;

	err = register_pernet_subsys(&psched_net_ops);
	if (err) {
		pr_err("pktsched_init: cannot initialize per netns operations\n");
		return err;
	}

	register_qdisc(&pfifo_fast_ops);
	register_qdisc(&pfifo_qdisc_ops);
	register_qdisc(&bfifo_qdisc_ops);
	register_qdisc(&pfifo_head_drop_qdisc_ops);
	register_qdisc(&mq_qdisc_ops);

	rtnl_register(PF_UNSPEC, RTM_NEWQDISC, tc_modify_qdisc, nullptr, nullptr);
	rtnl_register(PF_UNSPEC, RTM_DELQDISC, tc_get_qdisc, nullptr, nullptr);
	rtnl_register(PF_UNSPEC, RTM_GETQDISC, tc_get_qdisc, tc_dump_qdisc, nullptr);
	rtnl_register(PF_UNSPEC, RTM_NEWTCLASS, tc_ctl_tclass, nullptr, nullptr);
	rtnl_register(PF_UNSPEC, RTM_DELTCLASS, tc_ctl_tclass, nullptr, nullptr);
	rtnl_register(PF_UNSPEC, RTM_GETTCLASS, tc_ctl_tclass, tc_dump_tclass, nullptr);
	return 0;
}
subsys_initcall(pktsched_init);
