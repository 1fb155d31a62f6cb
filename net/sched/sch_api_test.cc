// The queueing-discipline control plane: the registry's checks, size tables (lengths and refused
// parameters), rate tables, the class hash's growth, the watchdog, and the routing-netlink
// requests that create, replace, change, graft and delete qdiscs.
#include <norvo/ktest.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/delay.h>
#include <norvo/timekeeping.h>
#include <net/rtnetlink.h>
#include <net/pkt_sched.h>
#include <norvo/rcupdate.h>
#include <norvo/ktest_cgroup.h>
#include <net/netprio_cgroup.h>
#include "sch_fixture.h"

// ---- registry ---------------------------------------------------------------------------------

static struct sk_buff *reg_dequeue(struct Qdisc *) { return nullptr; }
static unsigned long reg_get(struct Qdisc *, u32) { return 0; }
static void reg_put(struct Qdisc *, unsigned long) {}
static void reg_walk(struct Qdisc *, struct qdisc_walker *) {}
static struct Qdisc *reg_leaf(struct Qdisc *, unsigned long) { return nullptr; }
static struct tcf_proto **reg_chain(struct Qdisc *, unsigned long) { return nullptr; }

static const struct Qdisc_class_ops reg_cops_full = {
	.leaf = reg_leaf, .get = reg_get, .put = reg_put, .walk = reg_walk,
};
static const struct Qdisc_class_ops reg_cops_no_walk = {
	.leaf = reg_leaf, .get = reg_get, .put = reg_put,
};
static const struct Qdisc_class_ops reg_cops_chain_unbound = {
	.leaf = reg_leaf, .get = reg_get, .put = reg_put, .walk = reg_walk, .tcf_chain = reg_chain,
};

static void registry_checks(struct ktest *t)
{
	static const struct {
		const char *what;
		bool with_dequeue, with_peek;
		const struct Qdisc_class_ops *cops;
		int want;
	} cases[] = {
		{ "bare kind", false, false, nullptr, 0 },
		{ "dequeue without peek", true, false, nullptr, -EINVAL },
		{ "peek and dequeue", true, true, nullptr, 0 },
		{ "class ops without walk", false, false, &reg_cops_no_walk, -EINVAL },
		{ "filters without bind", false, false, &reg_cops_chain_unbound, -EINVAL },
		{ "complete class ops", false, false, &reg_cops_full, 0 },
	};

	for (const auto &c : cases) {
		struct Qdisc_ops ops = {};

		strlcpy(ops.id, "ktest_reg", sizeof(ops.id));
		ops.cl_ops = c.cops;
		if (c.with_dequeue)
			ops.dequeue = reg_dequeue;
		if (c.with_peek)
			ops.peek = reg_dequeue;
		int err = register_qdisc(&ops);
		KTEST_EXPECT_MSG(t, err == c.want, "%s: %d", c.what, err);
		if (err)
			continue;
		// The missing data-path slots come from the no-op kind.
		KTEST_EXPECT(t, ops.enqueue == noop_qdisc_ops.enqueue);
		KTEST_EXPECT(t, ops.peek != nullptr && ops.dequeue != nullptr);
		if (!c.with_dequeue)
			KTEST_EXPECT(t, ops.dequeue == noop_qdisc_ops.dequeue);

		struct Qdisc_ops twin = {};
		strlcpy(twin.id, "ktest_reg", sizeof(twin.id));
		KTEST_EXPECT_EQ(t, register_qdisc(&twin), -EEXIST);
		KTEST_EXPECT_EQ(t, unregister_qdisc(&ops), 0);
		KTEST_EXPECT_EQ(t, unregister_qdisc(&ops), -ENOENT);
	}
}

// ---- size tables ------------------------------------------------------------------------------

// A TCA_STAB attribute: base parameters and, when given, the data.
struct stab_attr {
	struct nlattr nest;
	struct nlattr base_hdr;
	struct tc_sizespec base;
	struct nlattr data_hdr;
	u16 data[16];
};

static struct nlattr *stab_build(struct stab_attr *a, const struct tc_sizespec &s,
				 const u16 *data, unsigned int ndata, bool with_base = true)
{
	u8 *p = (u8 *)a + NLA_HDRLEN;

	memset(a, 0, sizeof(*a));
	if (with_base) {
		struct nlattr *b = (struct nlattr *)p;

		b->nla_type = TCA_STAB_BASE;
		b->nla_len = NLA_HDRLEN + sizeof(s);
		memcpy(nla_data(b), &s, sizeof(s));
		p += NLA_ALIGN(b->nla_len);
	}
	if (data) {
		struct nlattr *d = (struct nlattr *)p;

		d->nla_type = TCA_STAB_DATA;
		d->nla_len = NLA_HDRLEN + ndata * sizeof(u16);
		memcpy(nla_data(d), data, ndata * sizeof(u16));
		p += NLA_ALIGN(d->nla_len);
	}
	a->nest.nla_type = TCA_STAB;
	a->nest.nla_len = p - (u8 *)a;
	return &a->nest;
}

static void stab_lengths(struct ktest *t)
{
	static const u16 data[4] = { 1, 2, 3, 4 };
	static const struct {
		unsigned int len;
		int overhead;
		short cell_align;
		u8 cell_log, size_log;
		unsigned int tsize;
		unsigned int want;
	} cases[] = {
		// Beyond the table: last entry per whole table plus the remainder's: 4*(9/4)+2.
		{ 9, 0, 0, 0, 0, 4, 10 },
		{ 5, 4, 0, 0, 0, 4, 10 },
		{ 2, 0, 0, 0, 0, 4, 3 },
		{ 2, 0, 0, 0, 3, 4, 24 },
		{ 12, 0, 0, 2, 0, 4, 4 },
		{ 7, 0, 1, 1, 0, 4, 1 + 4 * (4 / 4) + 0 },
		// Adjusted lengths of 0 or less: 1.
		{ 0, 0, 0, 0, 0, 4, 1 },
		{ 10, -40, 0, 0, 0, 4, 1 },
		{ 10, -40, 0, 0, 0, 0, 1 },
		// No table: the length plus overhead, untouched by the shifts.
		{ 100, 24, 0, 3, 3, 0, 124 },
		// 4*(1000/4)+1 shifted by 31 does not fit 32 bits: the largest length, not a wrap.
		{ 1000, 0, 0, 0, 31, 4, 0xFFFFFFFFU },
		{ 1000, 0x7FFFFFF0, 0, 0, 0, 0, 0x800003D8U }, // past INT_MAX, still a length
	};

	for (const auto &c : cases) {
		struct tc_sizespec s = {};
		struct stab_attr a;

		s.overhead = c.overhead;
		s.cell_align = c.cell_align;
		s.cell_log = c.cell_log;
		s.size_log = c.size_log;
		s.tsize = c.tsize;
		struct qdisc_size_table *stab =
			qdisc_get_stab(stab_build(&a, s, c.tsize ? data : nullptr, c.tsize));
		KTEST_ASSERT(t, !IS_ERR(stab));
		struct sk_buff *skb = tc_skb(c.len);
		KTEST_ASSERT(t, skb != nullptr);
		__qdisc_calculate_pkt_len(skb, stab);
		KTEST_EXPECT_MSG(t, qdisc_pkt_len(skb) == c.want, "len %u overhead %d: %u, want %u",
				 c.len, c.overhead, qdisc_pkt_len(skb), c.want);
		kfree_skb(skb);
		qdisc_put_stab(stab);
	}
}

static void stab_refused(struct ktest *t)
{
	static const u16 data[4] = { 1, 2, 3, 4 };
	static const struct {
		const char *what;
		u8 cell_log, size_log;
		unsigned int tsize, ndata;
		bool with_base, with_data;
	} cases[] = {
		{ "cell_log 32", 32, 0, 4, 4, true, true },
		{ "cell_log 255", 255, 0, 0, 0, true, false },
		{ "size_log 32", 0, 32, 4, 4, true, true },
		{ "no base", 0, 0, 0, 0, false, false },
		{ "tsize without data", 0, 0, 4, 0, true, false },
		{ "data shorter than tsize", 0, 0, 4, 3, true, true },
		{ "data longer than tsize", 0, 0, 3, 4, true, true },
	};

	for (const auto &c : cases) {
		struct tc_sizespec s = {};
		struct stab_attr a;

		s.cell_log = c.cell_log;
		s.size_log = c.size_log;
		s.tsize = c.tsize;
		struct qdisc_size_table *stab = qdisc_get_stab(
			stab_build(&a, s, c.with_data ? data : nullptr, c.ndata, c.with_base));
		KTEST_EXPECT_MSG(t, IS_ERR(stab) && PTR_ERR(stab) == -EINVAL, "%s", c.what);
		if (!IS_ERR(stab))
			qdisc_put_stab(stab);
	}
}

static void stab_shared(struct ktest *t)
{
	static const u16 d1[2] = { 60, 120 }, d2[2] = { 60, 121 };
	struct tc_sizespec s = {};
	struct stab_attr a;

	s.tsize = 2;
	s.overhead = 77; // no other user's table looks like this
	struct qdisc_size_table *x = qdisc_get_stab(stab_build(&a, s, d1, 2));
	struct qdisc_size_table *y = qdisc_get_stab(stab_build(&a, s, d1, 2));
	struct qdisc_size_table *z = qdisc_get_stab(stab_build(&a, s, d2, 2));
	KTEST_ASSERT(t, !IS_ERR(x) && !IS_ERR(y) && !IS_ERR(z));
	KTEST_EXPECT(t, x == y);
	KTEST_EXPECT_EQ(t, x->refcnt, 2);
	KTEST_EXPECT(t, z != x); // same parameters, other data
	KTEST_EXPECT_EQ(t, z->refcnt, 1);
	qdisc_put_stab(y);
	KTEST_EXPECT_EQ(t, x->refcnt, 1);
	qdisc_put_stab(x);
	qdisc_put_stab(z);
}

// ---- rate tables ------------------------------------------------------------------------------

struct rtab_attr {
	struct nlattr h;
	u32 data[257];
};

static struct nlattr *rtab_build(struct rtab_attr *a, int bytes, u32 seed, bool atm)
{
	a->h.nla_type = 1;
	a->h.nla_len = NLA_HDRLEN + bytes;
	for (int i = 0; i < 257; i++)
		// An ATM table repeats each time across a 48-byte cell (cell_log 3: 6 slots).
		a->data[i] = seed + (atm ? (i / 6) * 100 : i * 17);
	return &a->h;
}

static void rtab_tables(struct ktest *t)
{
	static const struct {
		const char *what;
		int bytes;
		u32 rate;
		u8 cell_log;
		bool want_table;
	} cases[] = {
		{ "exact size", 1024, 125000, 3, true },
		{ "1023 bytes", 1023, 125000, 3, false },
		{ "1025 bytes", 1025, 125000, 3, false },
		{ "rate 0", 1024, 0, 3, false },
		{ "cell_log 0", 1024, 125000, 0, false },
		{ "cell_log 32", 1024, 125000, 32, false },
	};
	static struct rtab_attr a;

	for (const auto &c : cases) {
		struct tc_ratespec r = {};

		r.rate = c.rate;
		r.cell_log = c.cell_log;
		rtnl_lock();
		struct qdisc_rate_table *rt = qdisc_get_rtab(&r, rtab_build(&a, c.bytes, 1000, false));
		KTEST_EXPECT_MSG(t, (rt != nullptr) == c.want_table, "%s", c.what);
		if (rt) {
			KTEST_EXPECT_EQ(t, rt->data[5], 1000u + 5 * 17);
			qdisc_put_rtab(rt);
		}
		rtnl_unlock();
	}

	// Equal contents are shared; the caller's unaware link layer learns what the table shows.
	struct tc_ratespec r1 = {}, r2 = {}, r3 = {};
	r1.rate = r2.rate = r3.rate = 125000;
	r1.cell_log = r2.cell_log = r3.cell_log = 3;
	rtnl_lock();
	struct qdisc_rate_table *x = qdisc_get_rtab(&r1, rtab_build(&a, 1024, 5000, false));
	struct qdisc_rate_table *y = qdisc_get_rtab(&r2, rtab_build(&a, 1024, 5000, false));
	struct qdisc_rate_table *z = qdisc_get_rtab(&r3, rtab_build(&a, 1024, 5000, true));
	KTEST_EXPECT(t, x && x == y && x->refcnt == 2);
	KTEST_EXPECT(t, z && z != x);
	KTEST_EXPECT_EQ(t, r1.linklayer, TC_LINKLAYER_ETHERNET);
	KTEST_EXPECT_EQ(t, r3.linklayer, TC_LINKLAYER_ATM);
	// Above 100 Mbit/s detection gives up.
	struct tc_ratespec fast = r3;
	fast.linklayer = 0;
	fast.rate = 12500001;
	struct qdisc_rate_table *f = qdisc_get_rtab(&fast, rtab_build(&a, 1024, 5000, true));
	KTEST_EXPECT_EQ(t, fast.linklayer, TC_LINKLAYER_ETHERNET);
	qdisc_put_rtab(f);
	qdisc_put_rtab(z);
	qdisc_put_rtab(y);
	qdisc_put_rtab(x);
	rtnl_unlock();
}

// ---- class hash -------------------------------------------------------------------------------

static void class_hash_grows(struct ktest *t)
{
	struct net_device *dev = tc_dev(t, 1, 1, 10, false);
	KTEST_ASSERT(t, dev != nullptr);
	struct Qdisc *sch = qdisc_create_dflt(netdev_get_tx_queue(dev, 0), &pfifo_qdisc_ops,
					      TC_H_ROOT);
	KTEST_ASSERT(t, sch != nullptr);
	struct Qdisc_class_hash h;
	struct Qdisc_class_common cl[40];

	KTEST_ASSERT(t, qdisc_class_hash_init(&h) == 0);
	KTEST_EXPECT_EQ(t, h.hashsize, 4u);
	KTEST_EXPECT_EQ(t, h.hashmask, 3u);
	for (int i = 0; i < 40; i++) {
		cl[i].classid = TC_H_MAKE(0x10000U, i + 1);
		qdisc_class_hash_insert(&h, &cl[i]);
		unsigned int before = h.hashsize;
		qdisc_class_hash_grow(sch, &h);
		if (i == 2)
			KTEST_EXPECT_EQ(t, h.hashsize, 4u); // 3 entries: 12 > 12 is false
		if (i == 3)
			KTEST_EXPECT_EQ(t, h.hashsize, 8u); // the fourth: 16 > 12
		KTEST_EXPECT(t, h.hashsize == before || h.hashsize == 2 * before);
	}
	// 40 entries: 64 buckets; the 512-byte array still comes from the general allocator.
	KTEST_EXPECT_EQ(t, h.hashsize, 64u);
	KTEST_EXPECT_EQ(t, h.hashmask, 63u);
	for (int i = 0; i < 40; i++)
		KTEST_EXPECT(t, qdisc_class_find(&h, cl[i].classid) == &cl[i]);
	KTEST_EXPECT(t, qdisc_class_find(&h, TC_H_MAKE(0x10000U, 41)) == nullptr);
	qdisc_class_hash_remove(&h, &cl[7]);
	KTEST_EXPECT(t, qdisc_class_find(&h, cl[7].classid) == nullptr);
	KTEST_EXPECT_EQ(t, h.hashelems, 39u);
	qdisc_class_hash_destroy(&h);

	qdisc_destroy(sch);
	tdev_unregister(dev);
}

// ---- watchdog ---------------------------------------------------------------------------------

static void watchdog_throttles(struct ktest *t)
{
	struct net_device *dev = tc_dev(t, 1, 1, 10, true);
	KTEST_ASSERT(t, dev != nullptr);
	struct Qdisc *q = netdev_get_tx_queue(dev, 0)->qdisc_sleeping;
	struct qdisc_watchdog wd;

	qdisc_watchdog_init(&wd, q);
	qdisc_watchdog_schedule_ns(&wd, ktime_get_ns() + 1000000, true);
	KTEST_EXPECT(t, test_bit(__QDISC_STATE_THROTTLED, &q->state));
	for (int i = 0; i < 200 && test_bit(__QDISC_STATE_THROTTLED, &q->state); i++)
		msleep(1);
	KTEST_EXPECT(t, !test_bit(__QDISC_STATE_THROTTLED, &q->state));

	// Cancelling a far expiry clears the throttle at once.
	qdisc_watchdog_schedule_ns(&wd, ktime_get_ns() + 10000000000ULL, true);
	KTEST_EXPECT(t, test_bit(__QDISC_STATE_THROTTLED, &q->state));
	qdisc_watchdog_cancel(&wd);
	KTEST_EXPECT(t, !test_bit(__QDISC_STATE_THROTTLED, &q->state));

	// A deactivated root is not throttled.
	rtnl_lock();
	dev_close(dev);
	rtnl_unlock();
	struct Qdisc *sleeping = netdev_get_tx_queue(dev, 0)->qdisc_sleeping;
	if (!(sleeping->flags & TCQ_F_BUILTIN)) {
		qdisc_watchdog_init(&wd, sleeping);
		qdisc_watchdog_schedule_ns(&wd, ktime_get_ns() + 1000000, true);
		KTEST_EXPECT(t, !test_bit(__QDISC_STATE_THROTTLED, &sleeping->state));
		qdisc_watchdog_cancel(&wd);
	}
	tdev_unregister(dev);
}

// ---- device lists -------------------------------------------------------------------------------

// A device whose root is built in (no queue length: "noqueue") keeps children off the root's list:
// that list head is one static object shared by every such device.
static void builtin_root_stays_unlinked(struct ktest *t)
{
	struct net_device *a = tc_dev(t, 1, 1, 0, true);
	struct net_device *b = tc_dev(t, 1, 1, 0, true);
	KTEST_ASSERT(t, a && b);
	KTEST_ASSERT(t, a->qdisc == &noqueue_qdisc && b->qdisc == &noqueue_qdisc);

	struct Qdisc *q = qdisc_create_dflt(netdev_get_tx_queue(a, 0), &pfifo_qdisc_ops, 0x30001);
	KTEST_ASSERT(t, q != nullptr);
	q->handle = 0x40000;
	rtnl_lock();
	qdisc_list_add(q);
	KTEST_EXPECT(t, list_empty(&noqueue_qdisc.list));
	KTEST_EXPECT(t, qdisc_lookup(a, 0x40000) == nullptr);
	KTEST_EXPECT(t, qdisc_lookup(b, 0x40000) == nullptr);
	// Nor is the built-in root itself found by its handle 0.
	KTEST_EXPECT(t, qdisc_lookup(a, 0) == nullptr);
	qdisc_list_del(q);
	qdisc_destroy(q);
	rtnl_unlock();

	tdev_unregister(b);
	tdev_unregister(a);
}

// Drops a child made by itself reach every ancestor's queue length and drop count.
static void tree_decrease_qlen(struct ktest *t)
{
	struct net_device *dev = tc_dev(t, 4, 4, 10, true);
	KTEST_ASSERT(t, dev != nullptr);
	struct Qdisc *root = dev->qdisc;
	struct Qdisc *child = netdev_get_tx_queue(dev, 1)->qdisc_sleeping;
	KTEST_ASSERT(t, root->ops == &mq_qdisc_ops && child != root);

	rtnl_lock();
	root->q.qlen = 10;
	root->qstats.drops = 0;
	qdisc_tree_decrease_qlen(child, 3);
	KTEST_EXPECT_EQ(t, root->q.qlen, 7u);
	KTEST_EXPECT_EQ(t, root->qstats.drops, 3u);
	qdisc_tree_decrease_qlen(child, 0);
	KTEST_EXPECT_EQ(t, root->q.qlen, 7u);
	// At the root itself there is no ancestor to tell.
	qdisc_tree_decrease_qlen(root, 2);
	KTEST_EXPECT_EQ(t, root->q.qlen, 7u);
	root->q.qlen = 0;
	root->qstats.drops = 0;
	rtnl_unlock();
	tdev_unregister(dev);
}

// ---- requests ---------------------------------------------------------------------------------

static int tc_add(struct socket *s, u16 flags, int ifindex, u32 parent, u32 handle,
		  const char *kind, int limit = -1)
{
	static struct tc_req r;

	tc_req_init(&r, RTM_NEWQDISC, flags, ifindex, parent, handle);
	if (kind)
		tc_req_kind(&r, kind);
	if (limit >= 0) {
		struct tc_fifo_qopt o = { (u32)limit };
		tc_req_attr(&r, TCA_OPTIONS, &o, sizeof(o));
	}
	return tc_do(s, &r);
}

static int tc_del(struct socket *s, int ifindex, u32 parent, u32 handle)
{
	static struct tc_req r;

	tc_req_init(&r, RTM_DELQDISC, 0, ifindex, parent, handle);
	return tc_do(s, &r);
}

#define CREATE_EXCL (NLM_F_CREATE | NLM_F_EXCL)
#define CREATE_REPLACE (NLM_F_CREATE | NLM_F_REPLACE)

static void nl_create_and_replace(struct ktest *t)
{
	struct net_device *dev = tc_dev(t, 1, 1, 10, true);
	struct socket *s = rt_open(t);
	struct socket *mon = rt_open(t, 1U << (RTNLGRP_TC - 1));
	struct tc_seen seen[TC_SEEN_MAX];
	KTEST_ASSERT(t, dev && s && mon);
	int ifi = dev->ifindex;

	// Automatic handles come one major apart, from the 8001: range on.
	KTEST_EXPECT_EQ(t, tc_add(s, CREATE_EXCL, ifi, TC_H_ROOT, 0, "pfifo", 30), 0);
	u32 h1 = dev->qdisc->handle;
	KTEST_EXPECT_EQ(t, TC_H_MIN(h1), 0u);
	KTEST_EXPECT_GE(t, h1, 0x80010000U);
	KTEST_EXPECT_EQ(t, tc_add(s, CREATE_REPLACE, ifi, TC_H_ROOT, 0, "bfifo"), 0);
	u32 h2 = dev->qdisc->handle;
	KTEST_EXPECT_STREQ(t, dev->qdisc->ops->id, "bfifo");
	KTEST_EXPECT_EQ(t, h2, h1 + 0x10000U);

	const struct {
		const char *what;
		u16 flags;
		u32 parent, handle;
		const char *kind;
		int want;
	} errs[] = {
		{ "new handle over a root, no replace", NLM_F_CREATE, TC_H_ROOT, 0x50000, "pfifo", -EEXIST },
		{ "handle with a minor", CREATE_REPLACE, TC_H_ROOT, 0x50001, "pfifo", -EINVAL },
		{ "exclusive change of the root", CREATE_EXCL, TC_H_ROOT, 0, "bfifo", -EEXIST },
		{ "other kind on change", 0, 0, h2, "pfifo", -EINVAL },
		{ "no parent, no handle", NLM_F_CREATE, 0, 0, "pfifo", -EINVAL },
		{ "no such handle", 0, 0, 0x70000, "pfifo", -ENOENT },
		{ "unknown parent", NLM_F_CREATE, 0x70001, 0, "pfifo", -ENOENT },
		{ "unknown kind", CREATE_REPLACE, TC_H_ROOT, 0, "ktest_nosuchkind", -ENOENT },
		{ "no create", NLM_F_REPLACE, TC_H_ROOT, 0x50000, "pfifo", -ENOENT },
		// A classless parent has no leaf: the new child cannot be grafted.
		{ "classless parent", NLM_F_CREATE, h2 | 1, 0, "pfifo", -EOPNOTSUPP },
	};
	for (const auto &e : errs) {
		int err = tc_add(s, e.flags, ifi, e.parent, e.handle, e.kind);
		KTEST_EXPECT_MSG(t, err == e.want, "%s: %d", e.what, err);
	}
	KTEST_EXPECT_EQ(t, dev->qdisc->handle, h2);

	// A request from a device that is not there.
	KTEST_EXPECT_EQ(t, tc_add(s, CREATE_EXCL, 0x7ffffff, TC_H_ROOT, 0, "pfifo"), -ENODEV);

	// Replace with a new handle: the group hears the old root go and the new one come.
	while (rt_read(mon) > 0) {}
	KTEST_EXPECT_EQ(t, tc_add(s, CREATE_REPLACE, ifi, TC_H_ROOT, 0x60000, "pfifo", 5), 0);
	KTEST_EXPECT_EQ(t, dev->qdisc->handle, 0x60000u);
	int n = rt_read(mon);
	KTEST_ASSERT(t, n > 0);
	struct nlmsghdr *nlh = (struct nlmsghdr *)rdbuf;
	int k = 0;
	for (int rem = n; nlmsg_ok(nlh, rem) && k < 2; nlh = nlmsg_next(nlh, &rem))
		tc_parse(nlh, &seen[k++]);
	KTEST_ASSERT(t, k == 2);
	KTEST_EXPECT_EQ(t, seen[0].type, RTM_DELQDISC);
	KTEST_EXPECT_EQ(t, seen[0].handle, h2);
	KTEST_EXPECT_EQ(t, seen[1].type, RTM_NEWQDISC);
	KTEST_EXPECT_EQ(t, seen[1].handle, 0x60000u);
	KTEST_EXPECT(t, seen[1].flags & NLM_F_REPLACE);
	KTEST_EXPECT_EQ(t, seen[1].limit, 5u);
	KTEST_EXPECT_EQ(t, seen[1].parent, TC_H_ROOT);

	// The dump shows the root with its reference count (one queue, one for the device).
	KTEST_EXPECT_EQ(t, tc_dump(s, RTM_GETQDISC, ifi, seen), 1);
	KTEST_EXPECT_STREQ(t, seen[0].kind, "pfifo");
	KTEST_EXPECT_EQ(t, seen[0].info, 2u);

	// Change in place: new options, same qdisc.
	struct Qdisc *root = dev->qdisc;
	KTEST_EXPECT_EQ(t, tc_add(s, 0, ifi, TC_H_ROOT, 0x60000, "pfifo", 9), 0);
	KTEST_EXPECT(t, dev->qdisc == root);
	KTEST_EXPECT_EQ(t, root->limit, 9u);

	sock_release(mon);
	sock_release(s);
	tdev_unregister(dev);
}

static void nl_delete_and_get(struct ktest *t)
{
	struct net_device *dev = tc_dev(t, 1, 1, 10, true);
	struct socket *s = rt_open(t);
	static struct tc_req r;
	KTEST_ASSERT(t, dev && s);
	int ifi = dev->ifindex;

	// The default root has handle 0: nothing to delete.
	KTEST_EXPECT_STREQ(t, dev->qdisc->ops->id, "pfifo_fast");
	KTEST_EXPECT_EQ(t, tc_del(s, ifi, TC_H_ROOT, 0), -ENOENT);
	KTEST_EXPECT_EQ(t, tc_add(s, CREATE_EXCL, ifi, TC_H_ROOT, 0x40000, "bfifo"), 0);

	static const struct {
		const char *what;
		int type;
		u32 parent, handle;
		const char *kind;
		int want;
	} cases[] = {
		{ "delete without parent", RTM_DELQDISC, 0, 0x40000, nullptr, -EINVAL },
		{ "delete, handle differs", RTM_DELQDISC, TC_H_ROOT, 0x50000, nullptr, -EINVAL },
		{ "delete, kind differs", RTM_DELQDISC, TC_H_ROOT, 0x40000, "pfifo", -EINVAL },
		{ "get, no such handle", RTM_GETQDISC, 0, 0x50000, nullptr, -ENOENT },
		{ "get, no ingress", RTM_GETQDISC, TC_H_INGRESS, 0, nullptr, -ENOENT },
		{ "get by handle", RTM_GETQDISC, 0, 0x40000, "bfifo", 0 },
		{ "get the root", RTM_GETQDISC, TC_H_ROOT, 0, nullptr, 0 },
	};
	for (const auto &c : cases) {
		tc_req_init(&r, c.type, 0, ifi, c.parent, c.handle);
		if (c.kind)
			tc_req_kind(&r, c.kind);
		int err = tc_do(s, &r);
		KTEST_EXPECT_MSG(t, err == c.want, "%s: %d", c.what, err);
	}

	// A get answers the requester itself only when it asked for an echo.
	for (int echo = 0; echo < 2; echo++) {
		tc_req_init(&r, RTM_GETQDISC, echo ? NLM_F_ECHO : 0, ifi, 0, 0x40000);
		KTEST_ASSERT(t, rt_send(s, &r, r.h.nlmsg_len) > 0);
		int got_qdisc = 0, got_ack = 0;
		for (int reads = 0; reads < 4 && !got_ack; reads++) {
			int n = rt_read(s);
			if (n <= 0)
				break;
			struct nlmsghdr *nlh = (struct nlmsghdr *)rdbuf;
			for (int rem = n; nlmsg_ok(nlh, rem); nlh = nlmsg_next(nlh, &rem)) {
				if (nlh->nlmsg_type == NLMSG_ERROR) {
					KTEST_EXPECT_EQ(t, ((struct nlmsgerr *)nlmsg_data(nlh))->error, 0);
					got_ack++;
				} else if (nlh->nlmsg_type == RTM_NEWQDISC) {
					struct tc_seen q;

					tc_parse(nlh, &q);
					KTEST_EXPECT_EQ(t, q.handle, 0x40000u);
					KTEST_EXPECT_STREQ(t, q.kind, "bfifo");
					got_qdisc++;
				}
			}
		}
		KTEST_EXPECT_EQ(t, got_ack, 1);
		KTEST_EXPECT_EQ(t, got_qdisc, echo);
	}

	// A header cut short is refused before anything else.
	tc_req_init(&r, RTM_GETQDISC, 0, ifi, TC_H_ROOT, 0);
	r.h.nlmsg_len = NLMSG_HDRLEN + sizeof(r.t) - 4;
	KTEST_EXPECT_EQ(t, tc_do(s, &r), -EINVAL);

	KTEST_EXPECT_EQ(t, tc_del(s, ifi, TC_H_ROOT, 0x40000), 0);
	// The device (up) falls back to its default root.
	KTEST_EXPECT_STREQ(t, dev->qdisc->ops->id, "pfifo_fast");
	KTEST_EXPECT_EQ(t, dev->qdisc->handle, 0u);
	KTEST_EXPECT_EQ(t, tc_del(s, ifi, TC_H_ROOT, 0x40000), -EINVAL);

	sock_release(s);
	tdev_unregister(dev);
}

static void nl_size_table_change(struct ktest *t)
{
	struct net_device *dev = tc_dev(t, 1, 1, 10, true);
	struct socket *s = rt_open(t);
	static struct tc_req r;
	static const u16 data[4] = { 1, 2, 3, 4 };
	KTEST_ASSERT(t, dev && s);
	int ifi = dev->ifindex;

	struct tc_sizespec sz = {};
	sz.tsize = 4;
	tc_req_init(&r, RTM_NEWQDISC, CREATE_EXCL, ifi, TC_H_ROOT, 0x30000);
	tc_req_kind(&r, "pfifo");
	struct nlattr *nest = tc_req_attr(&r, TCA_STAB, nullptr, 0);
	tc_req_attr(&r, TCA_STAB_BASE, &sz, sizeof(sz));
	tc_req_attr(&r, TCA_STAB_DATA, data, sizeof(data));
	tc_req_nest_end(&r, nest);
	KTEST_ASSERT(t, tc_do(s, &r) == 0);
	KTEST_ASSERT(t, dev->qdisc->stab != nullptr);
	KTEST_EXPECT_EQ(t, dev->qdisc->stab->szopts.tsize, 4u);

	struct tc_seen seen[TC_SEEN_MAX];
	KTEST_EXPECT_EQ(t, tc_dump(s, RTM_GETQDISC, ifi, seen), 1);
	KTEST_EXPECT(t, seen[0].has_stab);

	// A refused size table fails the change and keeps the old one.
	sz.cell_log = 40;
	tc_req_init(&r, RTM_NEWQDISC, 0, ifi, TC_H_ROOT, 0x30000);
	nest = tc_req_attr(&r, TCA_STAB, nullptr, 0);
	tc_req_attr(&r, TCA_STAB_BASE, &sz, sizeof(sz));
	tc_req_attr(&r, TCA_STAB_DATA, data, sizeof(data));
	tc_req_nest_end(&r, nest);
	KTEST_EXPECT_EQ(t, tc_do(s, &r), -EINVAL);
	KTEST_EXPECT(t, dev->qdisc->stab != nullptr);

	// A change without the attribute takes the size table away.
	KTEST_EXPECT_EQ(t, tc_add(s, 0, ifi, TC_H_ROOT, 0x30000, nullptr, 20), 0);
	KTEST_EXPECT(t, dev->qdisc->stab == nullptr);
	KTEST_EXPECT_EQ(t, dev->qdisc->limit, 20u);

	// Creation with a refused table leaves the old root in place.
	tc_req_init(&r, RTM_NEWQDISC, CREATE_REPLACE, ifi, TC_H_ROOT, 0x310000);
	tc_req_kind(&r, "bfifo");
	nest = tc_req_attr(&r, TCA_STAB, nullptr, 0);
	tc_req_attr(&r, TCA_STAB_BASE, &sz, sizeof(sz));
	tc_req_nest_end(&r, nest);
	KTEST_EXPECT_EQ(t, tc_do(s, &r), -EINVAL);
	KTEST_EXPECT_EQ(t, dev->qdisc->handle, 0x30000u);

	sock_release(s);
	tdev_unregister(dev);
}

// Loops through classes and the estimator on a multiqueue root.
static void nl_mq_graft_checks(struct ktest *t)
{
	struct net_device *dev = tc_dev(t, 4, 4, 10, true);
	struct socket *s = rt_open(t);
	static struct tc_req r;
	KTEST_ASSERT(t, dev && s);
	int ifi = dev->ifindex;

	// An estimator on a multiqueue root: refused at creation.
	struct { signed char interval; unsigned char ewma_log; u16 pad; } est = { 0, 2, 0 };
	tc_req_init(&r, RTM_NEWQDISC, CREATE_REPLACE, ifi, TC_H_ROOT, 0x10000);
	tc_req_kind(&r, "mq");
	tc_req_attr(&r, TCA_RATE, &est, 2);
	KTEST_EXPECT_EQ(t, tc_do(s, &r), -EOPNOTSUPP);

	KTEST_ASSERT(t, tc_add(s, CREATE_REPLACE, ifi, TC_H_ROOT, 0x10000, "mq") == 0);
	KTEST_EXPECT(t, dev->qdisc->flags & TCQ_F_MQROOT);
	// ... and silently ignored on change.
	tc_req_init(&r, RTM_NEWQDISC, 0, ifi, TC_H_ROOT, 0x10000);
	tc_req_attr(&r, TCA_RATE, &est, 2);
	KTEST_EXPECT_EQ(t, tc_do(s, &r), 0);

	// A child of queue 2 with its own handle, then the root grafted under its own class.
	KTEST_EXPECT_EQ(t, tc_add(s, NLM_F_CREATE, ifi, 0x10002, 0x20000, "pfifo"), 0);
	KTEST_EXPECT_EQ(t, netdev_get_tx_queue(dev, 1)->qdisc_sleeping->handle, 0x20000u);
	KTEST_EXPECT(t, netdev_get_tx_queue(dev, 1)->qdisc_sleeping->flags & TCQ_F_ONETXQUEUE);
	KTEST_EXPECT_EQ(t, tc_add(s, CREATE_REPLACE, ifi, 0x10003, 0x10000, "mq"), -ELOOP);
	// Grafting the existing child onto another class of the same root is allowed.
	KTEST_EXPECT_EQ(t, tc_add(s, CREATE_REPLACE, ifi, 0x10003, 0x20000, "pfifo"), 0);
	KTEST_EXPECT(t, netdev_get_tx_queue(dev, 2)->qdisc_sleeping ==
			netdev_get_tx_queue(dev, 1)->qdisc_sleeping);
	// "mq" only as a root.
	KTEST_EXPECT_EQ(t, tc_add(s, NLM_F_CREATE, ifi, 0x10004, 0x90000, "mq"), -EOPNOTSUPP);

	// Class requests: get, exclusive create, delete without the operation.
	static const struct {
		int type;
		u16 flags;
		u32 parent, handle;
		int want;
	} cls[] = {
		{ RTM_GETTCLASS, 0, TC_H_ROOT, 0x10001, 0 },
		// The echo's byte count is no error.
		{ RTM_GETTCLASS, NLM_F_ECHO, TC_H_ROOT, 0x10001, 0 },
		{ RTM_GETTCLASS, 0, TC_H_ROOT, 0x10009, -ENOENT },
		{ RTM_NEWTCLASS, CREATE_EXCL, TC_H_ROOT, 0x10001, -EEXIST },
		{ RTM_NEWTCLASS, NLM_F_CREATE, TC_H_ROOT, 0x10009, -EOPNOTSUPP },
		{ RTM_DELTCLASS, 0, TC_H_ROOT, 0x10001, -EOPNOTSUPP },
		{ RTM_GETTCLASS, 0, 0x20000, 0x10001, -EINVAL },
		{ RTM_GETTCLASS, 0, TC_H_ROOT, 0x20001, -EINVAL },
	};
	for (const auto &c : cls) {
		tc_req_init(&r, c.type, c.flags, ifi, c.parent, c.handle);
		int err = tc_do(s, &r);
		KTEST_EXPECT_MSG(t, err == c.want, "class %d %x: %d", c.type, c.handle, err);
	}

	sock_release(s);
	tdev_unregister(dev);
}

// ---- per-CPU statistics -----------------------------------------------------------------------

// A kind that keeps its statistics per CPU and queues nothing.
static int cpus_enqueue(struct sk_buff *skb, struct Qdisc *)
{
	kfree_skb(skb);
	return NET_XMIT_DROP;
}
static struct sk_buff *cpus_dequeue(struct Qdisc *) { return nullptr; }
static int cpus_init(struct Qdisc *sch, struct nlattr *)
{
	sch->flags |= TCQ_F_CPUSTATS;
	return 0;
}

static struct Qdisc_ops cpus_ops = {
	.id = "ktest_cpustats",
	.enqueue = cpus_enqueue,
	.dequeue = cpus_dequeue,
	.peek = cpus_dequeue,
	.init = cpus_init,
};

// Each qdisc of the kind gets its per-CPU blocks and gives them back when it goes: a root
// created and deleted again and again takes the same blocks each time, where blocks that were
// never freed would give one new pair per round.
static void nl_percpu_stats_freed(struct ktest *t)
{
	constexpr int ROUNDS = 32;
	void *seen[ROUNDS];
	int distinct = 0;

	KTEST_ASSERT(t, register_qdisc(&cpus_ops) == 0);
	struct net_device *dev = tc_dev(t, 1, 1, 10, true);
	struct socket *s = rt_open(t);
	if (!dev || !s)
		goto out;
	for (int i = 0; i < ROUNDS; i++) {
		int err = tc_add(s, CREATE_EXCL, dev->ifindex, TC_H_ROOT, 0x90000, "ktest_cpustats");

		KTEST_EXPECT_EQ(t, err, 0);
		if (err)
			break;
		struct Qdisc *q = dev->qdisc;

		KTEST_EXPECT(t, (q->flags & TCQ_F_CPUSTATS) && q->cpu_bstats && q->cpu_qstats);
		seen[i] = q->cpu_bstats;
		bool again = false;
		for (int j = 0; j < i; j++)
			again |= seen[j] == seen[i];
		distinct += !again;
		KTEST_EXPECT_EQ(t, tc_del(s, dev->ifindex, TC_H_ROOT, 0x90000), 0);
		// The blocks go a grace period after the qdisc.
		rcu_barrier();
	}
	// One pair, or a few where other allocations took a freed block meanwhile.
	KTEST_EXPECT_MSG(t, distinct <= 3, "%d distinct statistics blocks in %d rounds", distinct,
			 ROUNDS);
out:
	if (s)
		sock_release(s);
	if (dev)
		tdev_unregister(dev);
	rcu_barrier();
	KTEST_EXPECT_EQ(t, unregister_qdisc(&cpus_ops), 0);
}

// ---- loopback's transmit after each change of what it depends on ---------------------------

// What came back to the case's handler on loopback.
static struct {
	struct packet_type pt;
	atomic_t count;
	u32 priority;
	u8 ip_summed;
} lo_back;

static int lo_back_rcv(struct sk_buff *skb, struct net_device *, struct packet_type *,
		       struct net_device *)
{
	lo_back.priority = skb->priority;
	lo_back.ip_summed = skb->ip_summed;
	smp_wmb();
	atomic_inc(&lo_back.count);
	kfree_skb(skb);
	return NET_RX_SUCCESS;
}

// An IPv4 frame for another host (the IPv4 input drops it unseen) whose last 8 bytes carry a sum
// left to the device, sent on loopback from sk (if any): the transmit's answer, and in *back
// whether the frame came back.
static int lo_send(struct net_device *lo, struct sock *sk, bool *back)
{
	static const u8 other[ETH_ALEN] = { 0x02, 0x00, 0x5e, 0x10, 0x00, 0x01 };
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);

	*back = false;
	if (!skb)
		return -ENOMEM;
	skb_reserve(skb, 16);
	struct ethhdr *eh = (struct ethhdr *)skb_put(skb, ETH_HLEN);
	memcpy(eh->h_dest, other, ETH_ALEN);
	memset(eh->h_source, 0, ETH_ALEN);
	eh->h_proto = htons(ETH_P_IP);
	u8 *ip = (u8 *)skb_put(skb, 28);
	memset(ip, 0, 28);
	ip[0] = 0x45;
	skb_set_network_header(skb, ETH_HLEN);
	skb->protocol = htons(ETH_P_IP);
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb->csum_start = (u16)(skb_headroom(skb) + ETH_HLEN + 20);
	skb->csum_offset = 6;
	skb->dev = lo;
	if (sk)
		skb_set_owner_w(skb, sk);
	int before = atomic_read(&lo_back.count);
	int rc = dev_queue_xmit(skb);
	for (int i = 0; i < 50 && atomic_read(&lo_back.count) == before; i++)
		msleep(2);
	*back = atomic_read(&lo_back.count) != before;
	smp_rmb();
	return rc;
}

struct lo_state {
	struct net_device *lo;
	struct socket *rt;
	struct socket *in_group; // made in the priority group
	struct socket *udp_rx, *udp_tx;
	struct sockaddr_in rx_addr;
};

// A datagram from one UDP socket to the other over loopback, through the IPv4 output's own copy
// of the transmit entry: whether it arrived.
static bool lo_udp(struct lo_state *st)
{
	struct msghdr m = {};
	char byte = 'x';
	struct kvec v = { &byte, 1 };

	m.msg_name = &st->rx_addr;
	m.msg_namelen = sizeof(st->rx_addr);
	if (kernel_sendmsg(st->udp_tx, &m, &v, 1, 1) != 1)
		return false;
	struct msghdr r = {};
	for (int i = 0; i < 50; i++) {
		if (kernel_recvmsg(st->udp_rx, &r, &v, 1, 1, MSG_DONTWAIT) == 1)
			return true;
		msleep(2);
	}
	return false;
}

static int lo_pfifo_add(struct lo_state *st)
{
	return tc_add(st->rt, CREATE_EXCL, st->lo->ifindex, TC_H_ROOT, 0x70000, "pfifo");
}
static int lo_pfifo_del(struct lo_state *st)
{
	return tc_del(st->rt, st->lo->ifindex, TC_H_ROOT, 0x70000);
}
static int lo_flags(struct net_device *lo, bool up)
{
	rtnl_lock();
	int err = dev_change_flags(lo, up ? lo->flags | IFF_UP : lo->flags & ~IFF_UP);
	rtnl_unlock();
	return err;
}
static int lo_down(struct lo_state *st) { return lo_flags(st->lo, false); }
static int lo_up(struct lo_state *st) { return lo_flags(st->lo, true); }
// A sum the device may be asked to stop doing: switched as the features request does it.
static int lo_csum(struct net_device *lo, bool on)
{
	rtnl_lock();
	if (on) {
		lo->wanted_features |= NETIF_F_HW_CSUM;
	} else {
		lo->hw_features |= NETIF_F_HW_CSUM;
		lo->wanted_features &= ~NETIF_F_HW_CSUM;
	}
	int changed = __netdev_update_features(lo);
	if (on)
		lo->hw_features &= ~NETIF_F_HW_CSUM;
	rtnl_unlock();
	return changed == 1 ? 0 : -EIO;
}
static int lo_csum_off(struct lo_state *st) { return lo_csum(st->lo, false); }
static int lo_csum_on(struct lo_state *st) { return lo_csum(st->lo, true); }
static int lo_prio_set(struct lo_state *)
{
	long n = ktest_cgroup_write("/cgk-lo/g/net_prio.ifpriomap", "lo 5");

	return n == 4 ? 0 : (int)n;
}
// Loopback outlives the case: its map is dropped as the device's removal would drop it, so that
// the cases after this one find it as the boot left it.
static int lo_prio_drop(struct lo_state *st)
{
	rtnl_lock();
	struct netprio_map *map = rcu_dereference_protected(st->lo->priomap, 1);
	RCU_INIT_POINTER(st->lo->priomap, NULL);
	netdev_xmit_plain_update(st->lo);
	rtnl_unlock();
	if (map)
		kfree_rcu(map, rcu);
	return map ? 0 : -ENOENT;
}

// Each thing loopback's transmit depends on, changed and changed back in turn: the frame takes
// the discipline while there is one (counted there, as is a UDP datagram over the device), is
// dropped by the one a closed device has, is summed in software once the device stops summing,
// and takes the priority its socket's group has on the device while there is a map; with each
// change undone it goes straight through again, as sent. The device's plain-transmit word
// follows every change.
static void lo_xmit_follows_each_change(struct ktest *t)
{
	static const struct {
		const char *what;
		int (*change)(struct lo_state *);
		bool plain;
		int rc;
		bool back;
		bool queued; // counted by the root discipline
		u8 summed;
		u32 priority;
	} steps[] = {
		{ "as booted", nullptr, true, NET_XMIT_SUCCESS, true, false, CHECKSUM_PARTIAL, 0 },
		{ "pfifo attached", lo_pfifo_add, false, NET_XMIT_SUCCESS, true, true, CHECKSUM_PARTIAL,
		  0 },
		{ "pfifo deleted", lo_pfifo_del, true, NET_XMIT_SUCCESS, true, false, CHECKSUM_PARTIAL,
		  0 },
		{ "down", lo_down, false, NET_XMIT_CN, false, false, 0, 0 },
		{ "up", lo_up, true, NET_XMIT_SUCCESS, true, false, CHECKSUM_PARTIAL, 0 },
		{ "sum switched off", lo_csum_off, false, NET_XMIT_SUCCESS, true, false, CHECKSUM_NONE,
		  0 },
		{ "sum switched on", lo_csum_on, true, NET_XMIT_SUCCESS, true, false, CHECKSUM_PARTIAL,
		  0 },
		{ "priority map", lo_prio_set, false, NET_XMIT_SUCCESS, true, false, CHECKSUM_PARTIAL,
		  5 },
		{ "map dropped", lo_prio_drop, true, NET_XMIT_SUCCESS, true, false, CHECKSUM_PARTIAL,
		  0 },
	};
	struct lo_state st = {};
	st.lo = init_net.loopback_dev;
	struct net_device *lo = st.lo;

	KTEST_ASSERT(t, lo);
	rtnl_lock();
	bool was_up = lo->flags & IFF_UP;
	if (!was_up)
		KTEST_EXPECT_EQ(t, dev_open(lo), 0);
	rtnl_unlock();
	st.rt = rt_open(t);
	KTEST_ASSERT(t, st.rt);
	KTEST_ASSERT(t, ktest_cgroup_mount("/cgk-lo", "net_prio") == 0);
	KTEST_ASSERT(t, sys_mkdir(ktest_user_str("/cgk-lo/g"), 0755) == 0);
	KTEST_ASSERT(t, ktest_cgroup_write("/cgk-lo/g/tasks", "0") == 1);
	KTEST_ASSERT(t, sock_create_kern(AF_INET, SOCK_DGRAM, 0, &st.in_group) == 0);
	KTEST_ASSERT(t, ktest_cgroup_write("/cgk-lo/tasks", "0") == 1);
	KTEST_ASSERT(t, sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &st.udp_rx) == 0);
	KTEST_ASSERT(t, sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &st.udp_tx) == 0);
	st.rx_addr.sin_family = AF_INET;
	st.rx_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	int alen = sizeof(st.rx_addr);
	KTEST_ASSERT(t, kernel_bind(st.udp_rx, (struct sockaddr *)&st.rx_addr, alen) == 0);
	KTEST_ASSERT(t, kernel_getsockname(st.udp_rx, (struct sockaddr *)&st.rx_addr, &alen) == 0);

	memset(&lo_back, 0, sizeof(lo_back));
	lo_back.pt.type = htons(ETH_P_IP);
	lo_back.pt.dev = lo;
	lo_back.pt.func = lo_back_rcv;
	dev_add_pack(&lo_back.pt);
	for (const auto &s : steps) {
		if (s.change) {
			int err = s.change(&st);

			KTEST_EXPECT_MSG(t, err == 0, "%s: %d", s.what, err);
		}
		KTEST_EXPECT_MSG(t, READ_ONCE(lo->xmit_plain) == s.plain, "%s: word %d", s.what,
				 READ_ONCE(lo->xmit_plain));
		struct Qdisc *root = lo->qdisc;
		u64 queued = root->bstats.packets;
		bool back;
		int rc = lo_send(lo, st.in_group->sk, &back);

		KTEST_EXPECT_MSG(t, rc == s.rc && back == s.back, "%s: answer %d, came back %d",
				 s.what, rc, back);
		if (back)
			KTEST_EXPECT_MSG(t, lo_back.ip_summed == s.summed &&
						    lo_back.priority == s.priority,
					 "%s: summed %u, priority %u", s.what, lo_back.ip_summed,
					 lo_back.priority);
		// A closed device has no route to itself for the datagram.
		if (s.back)
			KTEST_EXPECT_MSG(t, lo_udp(&st), "%s: no datagram", s.what);
		KTEST_EXPECT_MSG(t, root->bstats.packets - queued == (s.queued ? 2U : 0U),
				 "%s: discipline %s counted %llu", s.what, root->ops->id,
				 (unsigned long long)(root->bstats.packets - queued));
	}
	dev_remove_pack(&lo_back.pt);

	sock_release(st.udp_tx);
	sock_release(st.udp_rx);
	sock_release(st.in_group);
	sock_release(st.rt);
	KTEST_EXPECT_EQ(t, sys_rmdir(ktest_user_str("/cgk-lo/g")), 0L);
	KTEST_EXPECT_EQ(t, ktest_cgroup_unmount("/cgk-lo"), 0L);
	if (!was_up) {
		rtnl_lock();
		dev_close(lo);
		rtnl_unlock();
	}
}

KTEST_SUITE(sch_api,
	    KTEST_CASE(registry_checks),
	    KTEST_CASE(stab_lengths),
	    KTEST_CASE(stab_refused),
	    KTEST_CASE(stab_shared),
	    KTEST_CASE(rtab_tables),
	    KTEST_CASE(class_hash_grows),
	    KTEST_CASE(watchdog_throttles),
	    KTEST_CASE(builtin_root_stays_unlinked),
	    KTEST_CASE(tree_decrease_qlen),
	    KTEST_CASE(nl_create_and_replace),
	    KTEST_CASE(nl_delete_and_get),
	    KTEST_CASE(nl_size_table_change),
	    KTEST_CASE(nl_mq_graft_checks),
	    KTEST_CASE(nl_percpu_stats_freed),
	    KTEST_CASE(lo_xmit_follows_each_change));
