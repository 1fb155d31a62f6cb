// Classifier chains against a test classifier on a classful test qdisc, configured with filter
// requests built here as user space sends them: the chain's order and automatic priorities, the
// requests' refusals, deleting elements and whole instances, a get with echo, classification with
// protocol selection, actions and the reclassification limit, actions attached to filters (bound,
// dumped back, replaced, released), the dump across instances, and the extensions' dump when it
// does not fit.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/err.h>
#include <norvo/rcupdate.h>
#include <norvo/bottom_half.h>
#include <norvo/if_ether.h>
#include <norvo/byteorder.h>
#include <norvo/kthread.h>
#include <norvo/sched.h>
#include <norvo/atomic.h>
#include "cls_fixture.h"
#include "../core/ratelimit_fixture.h"

#define TC_GROUP (1U << (RTNLGRP_TC - 1))
#define P_IP ETH_P_IP
#define P_IPV6 ETH_P_IPV6
#define PRIO(n) ((u32)(n) << 16)

struct flt {
	u32 parent; // 0: the root qdisc
	u32 handle;
	u32 prio; // upper half
	u16 proto; // host order; 0 for none
	const char *kind; // nullptr: no kind attribute
	bool opts;
	struct cls_cls_parm parm;
	const struct cls_act_def *acts;
	int nacts;
	const struct cls_em *em; // a match tree, when given
	int nem;
};

static int flt_req(struct socket *s, int type, u16 flags, int ifindex, const struct flt &f)
{
	struct sk_buff *skb = alloc_skb(4096, GFP_KERNEL);
	struct nlmsghdr *nlh;
	struct tcmsg *tcm;
	int err = -ENOMEM;

	if (!skb)
		return err;
	nlh = cls_req_start(skb, type, flags, sizeof(struct tcmsg));
	if (!nlh)
		goto out;
	tcm = (struct tcmsg *)nlmsg_data(nlh);
	tcm->tcm_ifindex = ifindex;
	tcm->tcm_parent = f.parent;
	tcm->tcm_handle = f.handle;
	tcm->tcm_info = TC_H_MAKE(f.prio, htons(f.proto));
	if (f.kind && nla_put_string(skb, TCA_KIND, f.kind))
		goto out;
	if (f.opts) {
		struct nlattr *o = nla_nest_start(skb, TCA_OPTIONS);

		if (!o || nla_put(skb, FXCLS_PARMS, sizeof(f.parm), &f.parm))
			goto out;
		if (f.acts && !cls_put_action_table(skb, FXCLS_ACT, f.acts, f.nacts))
			goto out;
		if (f.em && cls_put_tree(skb, FXCLS_EMATCH, f.nem, f.em, f.nem))
			goto out;
		nla_nest_end(skb, o);
	}
	err = cls_req_send(s, skb, nlh);
out:
	kfree_skb(skb);
	return err;
}

static int flt_add(struct socket *s, int ifindex, const struct flt &f)
{
	return flt_req(s, RTM_NEWTFILTER, NLM_F_CREATE, ifindex, f);
}

// The priorities of a chain, in order.
static int chain_prios(struct tcf_proto *tp, u32 *out, int max)
{
	int n = 0;

	for (; tp && n < max; tp = tp->next)
		out[n++] = tp->prio;
	return n;
}

static int fx_elements(struct tcf_proto *tp)
{
	int n = 0;
	struct cls_filter *f;

	list_for_each_entry(f, &((struct cls_cls_head *)tp->root)->filters, link)
		n++;
	return n;
}

struct seen_filter {
	int type;
	u32 handle, parent, info;
	char kind[16];
	struct cls_cls_parm parm;
	bool has_parm;
	struct nlattr *acts; // into rdbuf, valid until the next read
	struct nlattr *ematches; // likewise
};

static void parse_filter(const struct nlmsghdr *nlh, struct seen_filter *f)
{
	const struct tcmsg *tcm = (const struct tcmsg *)nlmsg_data(nlh);
	struct nlattr *tb[TCA_MAX + 1], *o[FXCLS_MAX + 1];

	memset(f, 0, sizeof(*f));
	f->type = nlh->nlmsg_type;
	f->handle = tcm->tcm_handle;
	f->parent = tcm->tcm_parent;
	f->info = tcm->tcm_info;
	if (!tc_parse_attrs(nlh, tb, f->kind, sizeof(f->kind)))
		return;
	if (tb[TCA_OPTIONS] && nla_parse(o, FXCLS_MAX, (struct nlattr *)nla_data(tb[TCA_OPTIONS]),
					 nla_len(tb[TCA_OPTIONS]), nullptr) == 0) {
		if (o[FXCLS_PARMS] && nla_len(o[FXCLS_PARMS]) >= (int)sizeof(f->parm)) {
			memcpy(&f->parm, nla_data(o[FXCLS_PARMS]), sizeof(f->parm));
			f->has_parm = true;
		}
		f->acts = o[FXCLS_ACT];
		f->ematches = o[FXCLS_EMATCH];
	}
}

enum { SEEN_MAX = 40 };
static struct seen_filter seen[SEEN_MAX];

// The next message a group member heard, parsed into f; false when none waits.
static bool mon_next(struct socket *mon, struct seen_filter *f)
{
	if (rt_read(mon) <= 0)
		return false;
	parse_filter((struct nlmsghdr *)rdbuf, f);
	return true;
}

// Dumps the filters of a chain into seen[]; the count, or an error.
static int flt_dump(struct socket *s, int ifindex, u32 parent, u32 info)
{
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);

	if (!skb)
		return -ENOMEM;
	struct nlmsghdr *nlh = cls_req_start(skb, RTM_GETTFILTER, NLM_F_DUMP, sizeof(struct tcmsg));
	struct tcmsg *tcm = (struct tcmsg *)nlmsg_data(nlh);
	tcm->tcm_ifindex = ifindex;
	tcm->tcm_parent = parent;
	tcm->tcm_info = info;
	nlmsg_end(skb, nlh);
	int n = rt_send(s, skb->data, skb->len);
	kfree_skb(skb);
	if (n < 0)
		return n;
	return rt_read_dump(s, [](struct nlmsghdr *h, int count) {
		if (count < SEEN_MAX)
			parse_filter(h, &seen[count]);
		return 1;
	});
}

// ---- cases --------------------------------------------------------------------------------------

static void registry_errors(struct ktest *t)
{
	static struct tcf_proto_ops twin = { .kind = "fxcls" };
	static struct tcf_proto_ops late = { .kind = "fxlate" };

	cls_cls_setup();
	KTEST_EXPECT_EQ(t, register_tcf_proto_ops(&twin), -EEXIST);
	KTEST_EXPECT_EQ(t, unregister_tcf_proto_ops(&late), -ENOENT);
	KTEST_EXPECT_EQ(t, register_tcf_proto_ops(&late), 0);
	KTEST_EXPECT_EQ(t, unregister_tcf_proto_ops(&late), 0);
	KTEST_EXPECT_EQ(t, unregister_tcf_proto_ops(&late), -ENOENT);
}

// Priorities 1 and 3 form the chain 1, 3; automatic priorities go before the first instance at
// or above 0x80000000, one below it, or last at 0xC0000000.
static void chain_order(struct ktest *t)
{
	struct socket *s;
	struct net_device *dev = cls_cls_open(t, &s);
	u32 prios[8];

	KTEST_ASSERT(t, s && dev);
	int ifi = dev->ifindex;
	static const u32 want[] = { PRIO(1), PRIO(3), 0xBFFF0000U, 0xC0000000U };

	KTEST_EXPECT_EQ(t, flt_add(s, ifi, { 0, 0, PRIO(3), P_IP, "fxcls", true, { 0, -1 } }), 0);
	KTEST_EXPECT_EQ(t, flt_add(s, ifi, { 0, 0, PRIO(1), P_IP, "fxcls", true, { 0, -1 } }), 0);
	KTEST_EXPECT_EQ(t, flt_add(s, ifi, { 0, 0, 0, P_IP, "fxcls", true, { 0, -1 } }), 0);
	KTEST_EXPECT_EQ(t, flt_add(s, ifi, { 0, 0, 0, P_IP, "fxcls", true, { 0, -1 } }), 0);
	rtnl_lock();
	int n = chain_prios(cls_q(dev)->chains[0], prios, 8);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, n, 4);
	for (int i = 0; i < n && i < 4; i++)
		KTEST_EXPECT_MSG(t, prios[i] == want[i], "instance %d: prio %x, want %x", i, prios[i],
				 want[i]);
	// A class has a chain of its own; the instance records where it hangs.
	KTEST_EXPECT_EQ(t, flt_add(s, ifi, { 0x10002, 0, PRIO(5), P_IP, "fxcls", true, { 0, -1 } }), 0);
	rtnl_lock();
	KTEST_ASSERT(t, cls_q(dev)->chains[2] != nullptr);
	KTEST_EXPECT_EQ(t, cls_q(dev)->chains[2]->classid, 0x10002u);
	KTEST_EXPECT_EQ(t, cls_q(dev)->chains[0]->classid, 0x10000u);
	rtnl_unlock();
	tdev_unregister(dev);
	sock_release(s);
}

static void request_errors(struct ktest *t)
{
	struct socket *s;
	struct net_device *dev = cls_cls_open(t, &s);

	KTEST_ASSERT(t, s && dev);
	int ifi = dev->ifindex;
	// An instance at priority 2 for IPv4 with element 1.
	KTEST_ASSERT(t, flt_add(s, ifi, { 0, 1, PRIO(2), P_IP, "fxcls", true, { 0, 0 } }) == 0);

	const struct {
		const char *what;
		int type;
		u16 flags;
		int ifindex; // 0: the test device
		struct flt f;
		int err;
	} cases[] = {
		{ "existing priority, other protocol", RTM_NEWTFILTER, NLM_F_CREATE, 0,
		  { 0, 2, PRIO(2), P_IPV6, "fxcls", true, { 0, 0 } }, -EINVAL },
		{ "missing element without create", RTM_NEWTFILTER, 0, 0,
		  { 0, 9, PRIO(2), P_IP, "fxcls", true, { 0, 0 } }, -ENOENT },
		{ "no priority without create", RTM_NEWTFILTER, 0, 0,
		  { 0, 1, 0, P_IP, "fxcls", true, { 0, 0 } }, -ENOENT },
		{ "no priority for a delete", RTM_DELTFILTER, 0, 0, { 0, 1, 0, P_IP, "fxcls" }, -ENOENT },
		{ "no such device", RTM_NEWTFILTER, NLM_F_CREATE, 0x7ffffff,
		  { 0, 0, PRIO(4), P_IP, "fxcls", true }, -ENODEV },
		{ "no such qdisc", RTM_NEWTFILTER, NLM_F_CREATE, 0,
		  { 0x70000, 0, PRIO(4), P_IP, "fxcls", true }, -EINVAL },
		{ "no such class", RTM_NEWTFILTER, NLM_F_CREATE, 0,
		  { 0x10009, 0, PRIO(4), P_IP, "fxcls", true }, -ENOENT },
		{ "new instance without kind", RTM_NEWTFILTER, NLM_F_CREATE, 0,
		  { 0, 0, PRIO(4), P_IP, nullptr, true }, -EINVAL },
		{ "new instance without protocol", RTM_NEWTFILTER, NLM_F_CREATE, 0,
		  { 0, 0, PRIO(4), 0, "fxcls", true }, -EINVAL },
		{ "new instance without create", RTM_NEWTFILTER, 0, 0,
		  { 0, 0, PRIO(4), P_IP, "fxcls", true }, -ENOENT },
		{ "get of a missing instance", RTM_GETTFILTER, 0, 0, { 0, 1, PRIO(4), P_IP, "fxcls" },
		  -ENOENT },
		{ "other kind on an instance", RTM_NEWTFILTER, NLM_F_CREATE, 0,
		  { 0, 1, PRIO(2), P_IP, "fxact", true }, -EINVAL },
		{ "unknown kind", RTM_NEWTFILTER, NLM_F_CREATE, 0,
		  { 0, 0, PRIO(4), P_IP, "fxnothing", true }, -ENOENT },
		{ "exclusive over an element", RTM_NEWTFILTER, NLM_F_CREATE | NLM_F_EXCL, 0,
		  { 0, 1, PRIO(2), P_IP, "fxcls", true, { 0, 0 } }, -EEXIST },
		{ "exclusive on a new instance's element", RTM_NEWTFILTER, NLM_F_CREATE | NLM_F_EXCL, 0,
		  { 0, 1, PRIO(6), P_IP, "fxcls", true, { 0, 0 } }, 0 },
		{ "delete of a missing element", RTM_DELTFILTER, 0, 0, { 0, 9, PRIO(2), P_IP, "fxcls" },
		  -ENOENT },
	};
	for (const auto &c : cases) {
		int err = flt_req(s, c.type, c.flags, c.ifindex ? c.ifindex : ifi, c.f);
		KTEST_EXPECT_MSG(t, err == c.err, "%s: %d, want %d", c.what, err, c.err);
	}
	// Only the instances at 2 and 6 exist, each with its one element.
	u32 prios[8];
	rtnl_lock();
	int n = chain_prios(cls_q(dev)->chains[0], prios, 8);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, n, 2);
	KTEST_EXPECT_EQ(t, prios[0], PRIO(2));
	KTEST_EXPECT_EQ(t, prios[1], PRIO(6));
	tdev_unregister(dev);
	sock_release(s);
}

// Deleting elements keeps the instance while some remain; handle 0 takes the instance and all
// its elements; the group hears of each deletion.
static void delete_filters(struct ktest *t)
{
	struct socket *s, *mon = rt_open(t, TC_GROUP);
	struct net_device *dev = cls_cls_open(t, &s);
	struct seen_filter f;

	KTEST_ASSERT(t, s && mon && dev);
	int ifi = dev->ifindex;
	for (u32 h = 1; h <= 3; h++)
		KTEST_ASSERT(t, flt_add(s, ifi, { 0, h, PRIO(1), P_IP, "fxcls", true, { h, -1 } }) == 0);
	for (u32 h = 1; h <= 2; h++)
		KTEST_ASSERT(t, flt_add(s, ifi, { 0, h, PRIO(2), P_IP, "fxcls", true, { h, -1 } }) == 0);
	while (rt_read(mon) > 0) {}
	cls_cls_log.destroys = 0;

	KTEST_EXPECT_EQ(t, flt_req(s, RTM_DELTFILTER, 0, ifi, { 0, 2, PRIO(1), P_IP }), 0);
	rtnl_lock();
	KTEST_EXPECT_EQ(t, fx_elements(cls_q(dev)->chains[0]), 2);
	rtnl_unlock();
	KTEST_ASSERT(t, mon_next(mon, &f));
	KTEST_EXPECT_EQ(t, f.type, RTM_DELTFILTER);
	KTEST_EXPECT_EQ(t, f.handle, 2u);
	KTEST_EXPECT_EQ(t, f.info, TC_H_MAKE(PRIO(1), htons(P_IP)));
	KTEST_EXPECT(t, !f.has_parm);

	// The whole instance at priority 1, elements and all.
	KTEST_EXPECT_EQ(t, flt_req(s, RTM_DELTFILTER, 0, ifi, { 0, 0, PRIO(1), P_IP }), 0);
	rtnl_lock();
	KTEST_ASSERT(t, cls_q(dev)->chains[0] != nullptr);
	KTEST_EXPECT_EQ(t, cls_q(dev)->chains[0]->prio, PRIO(2));
	KTEST_EXPECT(t, cls_q(dev)->chains[0]->next == nullptr);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, cls_cls_log.destroys, 1);
	KTEST_ASSERT(t, mon_next(mon, &f));
	KTEST_EXPECT_EQ(t, f.type, RTM_DELTFILTER);
	KTEST_EXPECT_EQ(t, f.handle, 0u);

	// The last element of an instance takes the instance with it.
	KTEST_EXPECT_EQ(t, flt_req(s, RTM_DELTFILTER, 0, ifi, { 0, 1, PRIO(2), P_IP }), 0);
	KTEST_EXPECT_EQ(t, flt_req(s, RTM_DELTFILTER, 0, ifi, { 0, 2, PRIO(2), P_IP }), 0);
	rtnl_lock();
	KTEST_EXPECT(t, cls_q(dev)->chains[0] == nullptr);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, cls_cls_log.destroys, 2);
	tdev_unregister(dev);
	sock_release(s);
	sock_release(mon);
}

// A get answers with the element as a new-filter message; with echo the requester gets its copy
// and the request still succeeds.
static void get_with_echo(struct ktest *t)
{
	struct socket *s, *mon = rt_open(t, TC_GROUP);
	struct net_device *dev = cls_cls_open(t, &s);
	struct seen_filter f;

	KTEST_ASSERT(t, s && mon && dev);
	int ifi = dev->ifindex;
	KTEST_ASSERT(t, flt_add(s, ifi, { 0, 7, PRIO(1), P_IP, "fxcls", true, { 0x10003, 0 } }) == 0);
	while (rt_read(mon) > 0) {}

	for (int echo = 0; echo < 2; echo++) {
		int err = flt_req(s, RTM_GETTFILTER, echo ? NLM_F_ECHO : 0, ifi,
				  { 0, 7, PRIO(1), P_IP });
		KTEST_EXPECT_MSG(t, err == 0, "echo %d: %d", echo, err);
		KTEST_EXPECT_MSG(t, (cls_reply(0) != nullptr) == (echo == 1), "echo %d: copy", echo);
		if (cls_reply(0)) {
			parse_filter(cls_reply(0), &f);
			KTEST_EXPECT_EQ(t, f.type, RTM_NEWTFILTER);
			KTEST_EXPECT_EQ(t, f.handle, 7u);
			KTEST_EXPECT_EQ(t, f.parm.classid, 0x10003u);
			KTEST_EXPECT_EQ(t, f.parent, 0x10000u);
			KTEST_EXPECT_STREQ(t, f.kind, "fxcls");
		}
		KTEST_ASSERT(t, mon_next(mon, &f));
		KTEST_EXPECT_EQ(t, f.type, RTM_NEWTFILTER);
		KTEST_EXPECT_EQ(t, f.handle, 7u);
	}
	tdev_unregister(dev);
	sock_release(s);
	sock_release(mon);
}

static int classify(struct net_device *dev, struct sk_buff *skb, struct tcf_result *res)
{
	int r;

	rcu_read_lock_bh();
	r = tc_classify(skb, READ_ONCE(cls_q(dev)->chains[0]), res);
	rcu_read_unlock_bh();
	return r;
}

// Instances apply by protocol (all protocols, or the packet's, its VLAN tag's when it has one);
// the first match decides; a filter that keeps reclassifying is dropped after four repetitions.
static void classification(struct ktest *t)
{
	struct socket *s;
	struct net_device *dev = cls_cls_open(t, &s);
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	struct tcf_result res;
	struct ktest_log log;

	KTEST_ASSERT(t, s && dev && skb);
	skb_put(skb, 60);
	int ifi = dev->ifindex;
	KTEST_ASSERT(t, flt_add(s, ifi, { 0, 1, PRIO(1), P_IPV6, "fxcls", true, { 0x10001, 0 } }) == 0);
	KTEST_ASSERT(t, flt_add(s, ifi, { 0, 1, PRIO(2), P_IP, "fxcls", true, { 0, -1 } }) == 0);
	KTEST_ASSERT(t, flt_add(s, ifi, { 0, 1, PRIO(3), ETH_P_8021Q, "fxcls", true, { 0x10002, 0 } }) == 0);
	KTEST_ASSERT(t, flt_add(s, ifi, { 0, 1, PRIO(4), ETH_P_ALL, "fxcls", true, { 0x10003, 0 } }) == 0);

	const struct {
		const char *what;
		u16 proto;
		u16 vlan_proto; // 0: no tag
		u32 classid;
		int classifies; // instances asked
	} cases[] = {
		{ "IPv6 meets the first", ETH_P_IPV6, 0, 0x10001, 1 },
		{ "IPv4 falls through to all protocols", ETH_P_IP, 0, 0x10003, 2 },
		{ "a tagged packet classifies by its tag", ETH_P_IPV6, ETH_P_8021Q, 0x10002, 1 },
	};
	for (const auto &c : cases) {
		skb->protocol = htons(c.proto);
		skb->vlan_proto = htons(c.vlan_proto);
		skb->vlan_tci = c.vlan_proto ? VLAN_TAG_PRESENT | 5 : 0;
		skb->tc_verd = 0;
		cls_cls_log.classifies = 0;
		memset(&res, 0, sizeof(res));
		int r = classify(dev, skb, &res);
		KTEST_EXPECT_MSG(t, r == 0, "%s: %d", c.what, r);
		KTEST_EXPECT_MSG(t, res.classid == c.classid, "%s: class %x", c.what, res.classid);
		KTEST_EXPECT_MSG(t, cls_cls_log.classifies == c.classifies, "%s: %d asked", c.what,
				 cls_cls_log.classifies);
	}
	skb->vlan_tci = 0;

	// Nothing for ARP but the all-protocols instance: make that one not match.
	KTEST_ASSERT(t, flt_req(s, RTM_NEWTFILTER, 0, ifi,
				{ 0, 1, PRIO(4), ETH_P_ALL, "fxcls", true, { 0x10003, -1 } }) == 0);
	skb->protocol = htons(ETH_P_ARP);
	KTEST_EXPECT_EQ(t, classify(dev, skb, &res), -1);

	// Reclassified without end: dropped after the fifth walk, with a notice naming the chain's
	// first rule.
	KTEST_ASSERT(t, flt_req(s, RTM_NEWTFILTER, 0, ifi,
				{ 0, 1, PRIO(4), ETH_P_ALL, "fxcls", true, { 0, TC_ACT_RECLASSIFY } }) == 0);
	cls_cls_log.classifies = 0;
	skb->tc_verd = 0;
	{
		net_ratelimit_lift lift;

		ktest_log_start(&log);
		KTEST_EXPECT_EQ(t, classify(dev, skb, &res), TC_ACT_SHOT);
	}
	KTEST_EXPECT_EQ(t, cls_cls_log.classifies, 1 + MAX_REC_LOOP);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "fxq: packet reclassify loop rule prio 1 protocol 86dd"),
			1);
	tdev_unregister(dev);
	kfree_skb(skb);
	sock_release(s);
}

// Actions given with a filter are bound to it: a standalone delete cannot take them, the filter's
// dump shows them, replacing the filter's actions releases the old ones, and deleting the filter
// releases the rest, module references included.
static void filter_actions(struct ktest *t)
{
	struct socket *s;
	struct net_device *dev = cls_cls_open(t, &s);
	static const struct cls_act_def first[] = { { 1, 77, TC_ACT_SHOT } };
	static const struct cls_act_def second[] = { { 1, 78, TC_ACT_PIPE }, { 2, 79, TC_ACT_STOLEN } };
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	struct tcf_result res;
	struct cls_act_parm p;

	KTEST_ASSERT(t, s && dev && skb);
	skb_put(skb, 60);
	skb->protocol = htons(ETH_P_IP);
	int ifi = dev->ifindex, base = cls_act_modrefs();
	KTEST_ASSERT(t, flt_add(s, ifi, { 0, 1, PRIO(1), P_IP, "fxcls", true, { 0x10001, -1 }, first, 1 }) == 0);
	KTEST_EXPECT_EQ(t, cls_act_modrefs(), base + 1);
	rtnl_lock();
	struct cls_act *a77 = cls_act_find(77);
	KTEST_EXPECT(t, a77 && a77->common.tcfc_bindcnt == 1 && a77->common.tcfc_refcnt == 1);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, classify(dev, skb, &res), TC_ACT_SHOT);

	static const struct cls_act_def del77[] = { { 1, 77 } };
	struct sk_buff *req = alloc_skb(1024, GFP_KERNEL);
	KTEST_ASSERT(t, req);
	struct nlmsghdr *nlh = cls_req_start(req, RTM_DELACTION, 0, sizeof(struct tcamsg));
	cls_put_action_table(req, TCA_ACT_TAB, del77, 1);
	KTEST_EXPECT_EQ(t, cls_req_send(s, req, nlh), -EPERM);
	kfree_skb(req);

	KTEST_ASSERT(t, flt_dump(s, ifi, 0, 0) == 2);
	KTEST_EXPECT_EQ(t, seen[0].handle, 0u); // the instance itself
	KTEST_EXPECT_EQ(t, seen[1].handle, 1u);
	KTEST_EXPECT(t, cls_parse_action(seen[1].acts, 1, &p));
	KTEST_EXPECT_EQ(t, p.index, 77u);
	KTEST_EXPECT_EQ(t, p.verdict, TC_ACT_SHOT);
	KTEST_EXPECT_EQ(t, p.bindcnt, 1);

	// New actions for the element: 77 goes, 78 and 79 are bound and run.
	KTEST_EXPECT_EQ(t, flt_req(s, RTM_NEWTFILTER, 0, ifi,
				   { 0, 1, PRIO(1), P_IP, "fxcls", true, { 0x10001, -1 }, second, 2 }),
			0);
	KTEST_EXPECT_EQ(t, cls_act_modrefs(), base + 2);
	rtnl_lock();
	KTEST_EXPECT(t, cls_act_find(77) == nullptr);
	KTEST_EXPECT(t, cls_act_find(78) && cls_act_find(79));
	rtnl_unlock();
	memset(&cls_act_log, 0, sizeof(cls_act_log));
	KTEST_EXPECT_EQ(t, classify(dev, skb, &res), TC_ACT_STOLEN);
	KTEST_EXPECT_EQ(t, cls_act_log.nruns, 2);

	// A refused action list leaves the element's actions as they were.
	static const struct cls_act_def refused[] = { { 1, 80, TC_ACT_OK }, { 2, 81, CLS_ACT_REFUSE } };
	KTEST_EXPECT_EQ(t, flt_req(s, RTM_NEWTFILTER, 0, ifi,
				   { 0, 1, PRIO(1), P_IP, "fxcls", true, { 0x10001, -1 }, refused, 2 }),
			-EINVAL);
	rtnl_lock();
	KTEST_EXPECT(t, cls_act_find(80) == nullptr);
	KTEST_EXPECT(t, cls_act_find(78) && cls_act_find(79));
	rtnl_unlock();

	KTEST_EXPECT_EQ(t, flt_req(s, RTM_DELTFILTER, 0, ifi, { 0, 1, PRIO(1), P_IP }), 0);
	rtnl_lock();
	KTEST_EXPECT(t, cls_act_find(78) == nullptr && cls_act_find(79) == nullptr);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, cls_act_modrefs(), base);
	tdev_unregister(dev);
	kfree_skb(skb);
	sock_release(s);
}

// The dump sends each instance, then its elements; it can select by priority and protocol and
// spans several reads when the elements are many.
static void dump_filters(struct ktest *t)
{
	struct socket *s;
	struct net_device *dev = cls_cls_open(t, &s);

	KTEST_ASSERT(t, s && dev);
	int ifi = dev->ifindex;
	for (u32 h = 1; h <= 30; h++)
		KTEST_ASSERT(t, flt_add(s, ifi, { 0, h, PRIO(1), P_IP, "fxcls", true, { h, -1 } }) == 0);
	for (u32 h = 1; h <= 2; h++)
		KTEST_ASSERT(t, flt_add(s, ifi, { 0, h, PRIO(2), P_IPV6, "fxcls", true, { h, -1 } }) == 0);

	const struct {
		const char *what;
		u32 info;
		int count;
		u32 first_prio;
	} cases[] = {
		{ "everything", 0, 34, PRIO(1) },
		{ "priority 2", PRIO(2), 3, PRIO(2) },
		{ "IPv6", htons(P_IPV6), 3, PRIO(2) },
		{ "IPv4 at priority 2", PRIO(2) | htons(P_IP), 0, 0 },
	};
	for (const auto &c : cases) {
		int n = flt_dump(s, ifi, 0, c.info);
		KTEST_EXPECT_MSG(t, n == c.count, "%s: %d", c.what, n);
		if (n <= 0 || n > SEEN_MAX)
			continue;
		KTEST_EXPECT_MSG(t, TC_H_MAJ(seen[0].info) == c.first_prio && seen[0].handle == 0,
				 "%s: first %x/%u", c.what, seen[0].info, seen[0].handle);
		// Elements follow their instance in order, each once.
		u32 expect = 1;
		for (int i = 1; i < n; i++) {
			if (seen[i].handle == 0) {
				expect = 1;
				continue;
			}
			KTEST_EXPECT_MSG(t, seen[i].handle == expect && seen[i].parm.classid == expect,
					 "%s: message %d handle %u", c.what, i, seen[i].handle);
			expect++;
		}
	}
	// A qdisc without that class: nothing.
	KTEST_EXPECT_EQ(t, flt_dump(s, ifi, 0x10009, 0), 0);
	tdev_unregister(dev);
	sock_release(s);
}

// Dumping a filter's actions into a buffer they do not fit leaves the buffer as it was.
static void exts_dump_overflow(struct ktest *t)
{
	static const struct cls_act_def two[] = { { 1, 91, TC_ACT_OK }, { 2, 92, TC_ACT_OK } };
	struct sk_buff *b = cls_attr_buf();
	struct tcf_exts e;

	KTEST_ASSERT(t, b);
	cls_cls_setup();
	tcf_exts_init(&e, FXCLS_ACT, 0);
	struct nlattr *tab = cls_put_action_table(b, FXCLS_ACT, two, 2);
	struct nlattr *tb[FXCLS_MAX + 1] = { nullptr, nullptr, tab };
	rtnl_lock();
	KTEST_EXPECT_EQ(t, tcf_exts_validate(&init_net, cls_proto(), tb, nullptr, &e, false), 0);
	rtnl_unlock();
	KTEST_ASSERT(t, !list_empty(&e.actions));

	// Room for some of it at several sizes: all or nothing each time.
	for (unsigned int room = 8; room < 400; room += 24) {
		struct sk_buff *small = alloc_skb(room, GFP_KERNEL);
		KTEST_ASSERT(t, small);
		unsigned int avail = skb_tailroom(small);
		memset(skb_put(small, 4), 0x5a, 4);
		// Filters are dumped under the routing lock, as the netlink handlers hold it.
		rtnl_lock();
		int r = tcf_exts_dump(small, &e);
		rtnl_unlock();
		if (r < 0)
			KTEST_EXPECT_MSG(t, small->len == 4, "room %u: %u bytes left behind", avail,
					 small->len);
		else {
			struct cls_act_parm p;
			KTEST_EXPECT_MSG(t, cls_parse_action((struct nlattr *)(small->data + 4), 2, &p) &&
						    p.index == 92,
					 "room %u: dump unreadable", avail);
		}
		kfree_skb(small);
	}
	rtnl_lock();
	tcf_exts_destroy(&e);
	KTEST_EXPECT(t, cls_act_find(91) == nullptr);
	rtnl_unlock();
	kfree_skb(b);
}

// A kind that carries an old-style policer: one bound action of kind "police" from its own
// attribute, dumped as that action's options alone, and the only kind whose statistics a filter
// copies in the legacy records.
static struct tc_action_ops fx_police_ops = {
	.head = {},
	.hinfo = nullptr,
	.kind = "police",
	.type = 95,
	.owner = nullptr,
	.act = cls_act_act,
	.dump = cls_act_dump,
	.cleanup = nullptr,
	.lookup = nullptr,
	.init = cls_act_init,
	.walk = nullptr,
};

static void exts_policer(struct ktest *t)
{
	enum { POLICE = 5 }; // clear of the legacy statistics attribute
	struct cls_act_parm parm = { 55, TC_ACT_SHOT, 0, 0, 0, 0 };
	struct sk_buff *b = cls_attr_buf(), *out = cls_attr_buf();
	struct nlattr *tb[POLICE + 1] = {};
	struct tcf_exts e, plain;
	static bool registered;

	KTEST_ASSERT(t, b && out);
	cls_cls_setup();
	if (!registered)
		KTEST_ASSERT(t, tcf_register_action(&fx_police_ops, 7) == 0);
	registered = true;
	tb[POLICE] = nla_reserve(b, POLICE, sizeof(parm));
	memcpy(nla_data(tb[POLICE]), &parm, sizeof(parm));
	tcf_exts_init(&e, FXCLS_ACT, POLICE);
	rtnl_lock();
	KTEST_EXPECT_EQ(t, tcf_exts_validate(&init_net, cls_proto(), tb, nullptr, &e, false), 0);
	rtnl_unlock();
	KTEST_ASSERT(t, !list_empty(&e.actions));
	struct tc_action *a = list_first_entry(&e.actions, struct tc_action, list);
	KTEST_EXPECT_EQ(t, e.type, (u32)TCA_OLD_COMPAT);
	KTEST_EXPECT_EQ(t, a->type, (u32)TCA_OLD_COMPAT);
	KTEST_EXPECT(t, a->ops == &fx_police_ops);
	KTEST_EXPECT_EQ(t, tc_action_common(a)->tcfc_bindcnt, 1);

	// The dump: the policer's own options under its attribute, then the legacy statistics.
	rtnl_lock();
	KTEST_EXPECT_EQ(t, tcf_exts_dump(out, &e), 0);
	KTEST_EXPECT_EQ(t, tcf_exts_dump_stats(out, &e), 0);
	rtnl_unlock();
	struct nlattr *top[POLICE + 1] = {}, *o[CLS_ACT_PARMS + 1];
	KTEST_ASSERT(t, nla_parse(top, POLICE, cls_first(out), out->len, nullptr) == 0);
	KTEST_ASSERT(t, top[POLICE] != nullptr);
	KTEST_ASSERT(t, nla_parse(o, CLS_ACT_PARMS, (struct nlattr *)nla_data(top[POLICE]),
				  nla_len(top[POLICE]), nullptr) == 0 && o[CLS_ACT_PARMS]);
	KTEST_EXPECT_EQ(t, ((struct cls_act_parm *)nla_data(o[CLS_ACT_PARMS]))->index, 55u);
	KTEST_EXPECT(t, top[TCA_STATS] != nullptr);

	// Ordinary actions leave the legacy records out.
	static const struct cls_act_def one[] = { { 1, 56, TC_ACT_OK } };
	struct nlattr *tb2[FXCLS_MAX + 1] = {};
	skb_trim(b, 0);
	tb2[FXCLS_ACT] = cls_put_action_table(b, FXCLS_ACT, one, 1);
	tcf_exts_init(&plain, FXCLS_ACT, POLICE);
	rtnl_lock();
	KTEST_EXPECT_EQ(t, tcf_exts_validate(&init_net, cls_proto(), tb2, nullptr, &plain, false), 0);
	unsigned int len = out->len;
	KTEST_EXPECT_EQ(t, tcf_exts_dump_stats(out, &plain), 0);
	KTEST_EXPECT_EQ(t, out->len, len);
	tcf_exts_destroy(&e);
	tcf_exts_destroy(&plain);
	struct tc_action q = {};
	q.ops = &fx_police_ops;
	KTEST_EXPECT(t, !tcf_hash_search(&q, 55));
	KTEST_EXPECT(t, cls_act_find(56) == nullptr);
	rtnl_unlock();
	kfree_skb(b);
	kfree_skb(out);
}

// Packets classified on other CPUs while instances come and go at the head of the chain: each
// sees either the passing instance or the permanent one behind it, never freed memory.
struct race {
	struct net_device *dev;
	volatile bool stop;
	atomic_t walks;
	atomic_t bad;
};

static int race_classifier(void *arg)
{
	struct race *r = (struct race *)arg;
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	struct tcf_result res;

	if (skb) {
		skb_put(skb, 60);
		skb->protocol = htons(ETH_P_IP);
		while (!r->stop) {
			skb->tc_verd = 0;
			res.classid = 0;
			int v = classify(r->dev, skb, &res);
			if (v != 0 || (res.classid != 0x10001 && res.classid != 0x10002))
				atomic_inc(&r->bad);
			atomic_inc(&r->walks);
			cond_resched();
		}
		kfree_skb(skb);
	}
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

static void classify_while_changing(struct ktest *t)
{
	struct socket *s;
	struct net_device *dev = cls_cls_open(t, &s);
	struct race *r = (struct race *)kzalloc(sizeof(*r), GFP_KERNEL);
	struct task_struct *walkers[2];

	KTEST_ASSERT(t, s && dev && r);
	int ifi = dev->ifindex;
	r->dev = dev;
	KTEST_ASSERT(t, flt_add(s, ifi, { 0, 1, PRIO(9), ETH_P_ALL, "fxcls", true, { 0x10002, 0 } }) == 0);
	for (auto &w : walkers)
		w = kthread_run(race_classifier, r, "cls-race");
	for (int round = 0; round < 60; round++) {
		KTEST_EXPECT_EQ(t, flt_add(s, ifi, { 0, 1, PRIO(1), P_IP, "fxcls", true, { 0x10001, 0 } }), 0);
		if (round % 8 == 0)
			schedule_timeout_uninterruptible(1);
		KTEST_EXPECT_EQ(t, flt_req(s, RTM_DELTFILTER, 0, ifi, { 0, 0, PRIO(1), P_IP }), 0);
		cond_resched();
	}
	r->stop = true;
	for (auto &w : walkers)
		if (!IS_ERR(w))
			kthread_stop(w);
	KTEST_EXPECT_GT(t, atomic_read(&r->walks), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&r->bad), 0);
	tdev_unregister(dev);
	synchronize_rcu();
	kfree(r);
	sock_release(s);
}

// A filter whose elements carry match trees, configured and read back over netlink: the tree
// decides which element matches, the dump gives back the tree as it was sent, and a tree the
// match layer refuses refuses the element.
static void ematch_filters(struct ktest *t)
{
	static const struct cls_em fails[] = { CLS_SIMPLE(0, TCF_EM_REL_AND), CLS_SIMPLE(1, TCF_EM_REL_END) };
	static const struct cls_em holds[] = { CLS_CONT(1, TCF_EM_INVERT | TCF_EM_REL_END),
					      CLS_SIMPLE(0, TCF_EM_REL_OR), CLS_SIMPLE(0, TCF_EM_REL_END) };
	static const struct cls_em loops[] = { CLS_CONT(0, TCF_EM_REL_END) };
	struct socket *s;
	struct net_device *dev = cls_cls_open(t, &s);
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL), *want = cls_attr_buf();
	struct tcf_result res;

	KTEST_ASSERT(t, s && dev && skb && want);
	int ifi = dev->ifindex;
	flt f1 = { 0, 1, PRIO(1), P_IP, "fxcls", true, { 0x10001, 0 } };
	f1.em = fails;
	f1.nem = 2;
	flt f2 = { 0, 2, PRIO(1), P_IP, "fxcls", true, { 0x10002, 0 } };
	f2.em = holds;
	f2.nem = 3;
	KTEST_ASSERT(t, flt_add(s, ifi, f1) == 0);
	KTEST_ASSERT(t, flt_add(s, ifi, f2) == 0);

	skb_put(skb, 60);
	skb->protocol = htons(ETH_P_IP);
	cls_em_reset();
	KTEST_EXPECT_EQ(t, classify(dev, skb, &res), 0);
	KTEST_EXPECT_EQ(t, res.classid, 0x10002u);
	// Element 1's AND stopped at its first match; element 2 ran both of its own.
	KTEST_EXPECT_EQ(t, cls_em.ncalls, 3);

	// Read back element 2: its tree is the one sent.
	KTEST_EXPECT_EQ(t, flt_req(s, RTM_GETTFILTER, NLM_F_ECHO, ifi, { 0, 2, PRIO(1), P_IP }), 0);
	struct seen_filter got;
	KTEST_ASSERT(t, cls_reply(0) != nullptr);
	parse_filter(cls_reply(0), &got);
	KTEST_ASSERT(t, got.ematches != nullptr);
	KTEST_ASSERT(t, cls_put_tree(want, FXCLS_EMATCH, 3, holds, 3) == 0);
	KTEST_EXPECT_EQ(t, got.ematches->nla_len, cls_first(want)->nla_len);
	if (got.ematches->nla_len == cls_first(want)->nla_len)
		KTEST_EXPECT_MEMEQ(t, got.ematches, want->data, cls_first(want)->nla_len);

	flt f3 = { 0, 3, PRIO(1), P_IP, "fxcls", true, { 0x10003, 0 } };
	f3.em = loops;
	f3.nem = 1;
	KTEST_EXPECT_EQ(t, flt_add(s, ifi, f3), -EINVAL);
	KTEST_EXPECT_EQ(t, flt_req(s, RTM_GETTFILTER, 0, ifi, { 0, 3, PRIO(1), P_IP }), -ENOENT);

	tdev_unregister(dev);
	kfree_skb(skb);
	kfree_skb(want);
	sock_release(s);
}

KTEST_SUITE(cls_api, KTEST_CASE(registry_errors), KTEST_CASE(chain_order),
	    KTEST_CASE(request_errors), KTEST_CASE(delete_filters), KTEST_CASE(get_with_echo),
	    KTEST_CASE(classification), KTEST_CASE(filter_actions), KTEST_CASE(dump_filters),
	    KTEST_CASE(exts_dump_overflow), KTEST_CASE(exts_policer), KTEST_CASE(classify_while_changing),
	    KTEST_CASE(ematch_filters));
