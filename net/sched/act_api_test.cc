// Actions against a test kind: the registry's errors, running lists (pipe, repeat, stop, the
// skip and munge bits), and the routing-netlink requests built here as user space would send them:
// create with notification, get, dump across passes, delete (bound instances and twins refused,
// nothing half done), flush with its module references, a failed replace that must leave the
// instance it named alone, the gap that ends a table, and index allocation.
#include <norvo/ktest.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/err.h>
#include <norvo/gen_stats.h>
#include "cls_fixture.h"

#define TC_GROUP (1U << (RTNLGRP_TC - 1))

static int act_req(struct socket *s, int type, u16 flags, const struct cls_act_def *defs, int n)
{
	struct sk_buff *skb = alloc_skb(8192, GFP_KERNEL);
	struct nlmsghdr *nlh;
	int err = -ENOMEM;

	if (!skb)
		return err;
	nlh = cls_req_start(skb, type, flags, sizeof(struct tcamsg));
	if (nlh && cls_put_action_table(skb, TCA_ACT_TAB, defs, n))
		err = cls_req_send(s, skb, nlh);
	kfree_skb(skb);
	return err;
}

// A flush of every "fxact" instance (or of the named kind).
static int act_flush(struct socket *s, const char *kind = "fxact")
{
	struct sk_buff *skb = alloc_skb(1024, GFP_KERNEL);
	struct nlmsghdr *nlh;
	struct nlattr *tab, *m;
	int err = -ENOMEM;

	if (!skb)
		return err;
	nlh = cls_req_start(skb, RTM_DELACTION, NLM_F_ROOT, sizeof(struct tcamsg));
	tab = nla_nest_start(skb, TCA_ACT_TAB);
	m = nla_nest_start(skb, 1);
	if (nlh && tab && m && !nla_put_string(skb, TCA_ACT_KIND, kind)) {
		nla_nest_end(skb, m);
		nla_nest_end(skb, tab);
		err = cls_req_send(s, skb, nlh);
	}
	kfree_skb(skb);
	return err;
}

// Reads the notifications waiting on a monitor: the count, the last one kept in rdbuf.
static int drain(struct socket *mon)
{
	int n = 0;

	while (rt_read(mon) > 0)
		n++;
	return n;
}

static void registry_errors(struct ktest *t)
{
	static struct tc_action_ops no_act = { .kind = "fxnone", .type = 91, .act = nullptr,
					       .dump = cls_act_dump, .init = cls_act_init };
	static struct tc_action_ops same_type = { .kind = "fxother", .type = CLS_ACT_TYPE,
						  .act = cls_act_act, .dump = cls_act_dump,
						  .init = cls_act_init };
	static struct tc_action_ops same_name = { .kind = "fxact", .type = 92, .act = cls_act_act,
						  .dump = cls_act_dump, .init = cls_act_init };
	static struct tc_action_ops late = { .kind = "fxlate", .type = 93, .act = cls_act_act,
					     .dump = cls_act_dump, .init = cls_act_init };

	cls_act_setup();
	KTEST_EXPECT_EQ(t, tcf_register_action(&no_act, 15), -EINVAL);
	KTEST_EXPECT_EQ(t, tcf_register_action(&same_type, 15), -EEXIST);
	KTEST_EXPECT_EQ(t, tcf_register_action(&same_name, 15), -EEXIST);
	KTEST_EXPECT(t, same_type.hinfo == nullptr);
	KTEST_EXPECT_EQ(t, tcf_unregister_action(&late), -ENOENT);
	KTEST_ASSERT(t, tcf_register_action(&late, 3) == 0);
	// The table's own lookup and walk fill the gaps.
	KTEST_EXPECT(t, late.lookup == tcf_hash_search);
	KTEST_EXPECT(t, late.walk != nullptr);
	KTEST_EXPECT_EQ(t, late.hinfo->hmask, 3u);
	KTEST_EXPECT(t, tc_lookup_action_n("fxlate") == &late);
	KTEST_EXPECT_EQ(t, tcf_unregister_action(&late), 0);
	KTEST_EXPECT(t, tc_lookup_action_n("fxlate") == nullptr);
	KTEST_EXPECT(t, tc_lookup_action_n("fxact") == &cls_act_ops);
	module_put(cls_act_ops.owner);
}

struct exec_case {
	const char *name;
	struct cls_act_def a[3];
	int result;
	u32 runs[6];
	int nruns;
};

static const struct exec_case exec_cases[] = {
	{ "pipe then ok", { { 1, 101, TC_ACT_PIPE }, { 2, 102, TC_ACT_OK } }, TC_ACT_OK,
	  { 101, 102 }, 2 },
	{ "shot stops the list", { { 1, 101, TC_ACT_SHOT }, { 2, 102, TC_ACT_OK } }, TC_ACT_SHOT,
	  { 101 }, 1 },
	{ "repeat runs the same action again",
	  { { 1, 101, TC_ACT_PIPE, 2 }, { 2, 102, TC_ACT_STOLEN } }, TC_ACT_STOLEN,
	  { 101, 101, 101, 102 }, 4 },
	{ "the last pipe is the verdict", { { 1, 101, TC_ACT_PIPE }, { 2, 102, TC_ACT_PIPE } },
	  TC_ACT_PIPE, { 101, 102 }, 2 },
};

// Builds a bound list under RTNL, as a filter does.
static int bound_list(const struct cls_act_def *defs, int n, struct list_head *list)
{
	struct sk_buff *b = cls_attr_buf();
	struct nlattr *tab;
	int err = -ENOMEM;

	if (!b)
		return err;
	tab = cls_put_action_table(b, 1, defs, n);
	rtnl_lock();
	err = tab ? tcf_action_init(&init_net, tab, nullptr, nullptr, 0, 1, list) : -E2BIG;
	rtnl_unlock();
	kfree_skb(b);
	return err;
}

static void unbind_list(struct list_head *list)
{
	rtnl_lock();
	tcf_action_destroy(list, 1);
	rtnl_unlock();
}

static void running_lists(struct ktest *t)
{
	struct sk_buff *pkt = alloc_skb(128, GFP_KERNEL);

	KTEST_ASSERT(t, pkt);
	skb_put(pkt, 60);
	cls_act_setup();
	for (const struct exec_case &c : exec_cases) {
		LIST_HEAD(list);
		int err = bound_list(c.a, 3, &list), res;

		KTEST_EXPECT_MSG(t, err == 0, "%s: init %d", c.name, err);
		if (err)
			continue;
		memset(&cls_act_log, 0, sizeof(cls_act_log));
		pkt->tc_verd = 0;
		res = tcf_action_exec(pkt, &list, nullptr);
		KTEST_EXPECT_MSG(t, res == c.result, "%s: %d, want %d", c.name, res, c.result);
		KTEST_EXPECT_MSG(t, cls_act_log.nruns == c.nruns, "%s: %d runs, want %d", c.name,
				 cls_act_log.nruns, c.nruns);
		for (int i = 0; i < c.nruns && i < cls_act_log.nruns; i++)
			KTEST_EXPECT_MSG(t, cls_act_log.runs[i] == c.runs[i], "%s: run %d of %u",
					 c.name, i, cls_act_log.runs[i]);
		unbind_list(&list);
		// The filter's binding was the only hold on them.
		KTEST_EXPECT_MSG(t, cls_act_find(101) == nullptr && cls_act_find(102) == nullptr,
				 "%s: instances left behind", c.name);
	}

	// The skip bit is consumed and nothing runs; a munged mark becomes permission to munge.
	static const struct cls_act_def one[] = { { 1, 103, TC_ACT_OK, 0, 1 } };
	LIST_HEAD(list);
	KTEST_ASSERT(t, bound_list(one, 1, &list) == 0);
	memset(&cls_act_log, 0, sizeof(cls_act_log));
	pkt->tc_verd = TC_NCLS;
	KTEST_EXPECT_EQ(t, tcf_action_exec(pkt, &list, nullptr), TC_ACT_OK);
	KTEST_EXPECT_EQ(t, cls_act_log.nruns, 0);
	KTEST_EXPECT_EQ(t, pkt->tc_verd, 0);
	KTEST_EXPECT_EQ(t, tcf_action_exec(pkt, &list, nullptr), TC_ACT_OK);
	KTEST_EXPECT_EQ(t, cls_act_log.nruns, 1);
	KTEST_EXPECT_EQ(t, pkt->tc_verd, TC_OK2MUNGE);
	unbind_list(&list);

	LIST_HEAD(empty);
	KTEST_EXPECT_EQ(t, tcf_action_exec(pkt, &empty, nullptr), TC_ACT_UNSPEC);
	kfree_skb(pkt);
}

static void create_get_notify(struct ktest *t)
{
	struct socket *s = rt_open(t), *mon = rt_open(t, TC_GROUP);
	static const struct cls_act_def two[] = { { 1, 0, TC_ACT_SHOT }, { 2, 21, TC_ACT_PIPE } };
	struct cls_act_parm parm;
	char kind[16] = "";
	int base;

	KTEST_ASSERT(t, s && mon);
	cls_act_setup();
	base = cls_act_modrefs();
	KTEST_EXPECT_EQ(t, act_req(s, RTM_NEWACTION, NLM_F_CREATE, two, 2), 0);
	KTEST_EXPECT_EQ(t, cls_act_modrefs(), base + 2);

	// The group hears of both, in order, with the request's flags.
	KTEST_ASSERT(t, rt_read(mon) > 0);
	struct nlmsghdr *nlh = (struct nlmsghdr *)rdbuf;
	KTEST_EXPECT_EQ(t, nlh->nlmsg_type, RTM_NEWACTION);
	KTEST_EXPECT(t, nlh->nlmsg_flags & NLM_F_CREATE);
	KTEST_EXPECT(t, cls_parse_action(cls_action_tab(nlh), 1, &parm, kind));
	KTEST_EXPECT_STREQ(t, kind, "fxact");
	KTEST_EXPECT_EQ(t, parm.verdict, TC_ACT_SHOT);
	KTEST_EXPECT_NE(t, parm.index, 0u);
	KTEST_EXPECT(t, cls_parse_action(cls_action_tab(nlh), 2, &parm));
	KTEST_EXPECT_EQ(t, parm.index, 21u);
	KTEST_EXPECT_EQ(t, parm.refcnt, 1);
	KTEST_EXPECT_EQ(t, drain(mon), 0);

	// Get by index: a reply, then the acknowledgement.
	static const struct cls_act_def get21[] = { { 1, 21 } };
	KTEST_EXPECT_EQ(t, act_req(s, RTM_GETACTION, 0, get21, 1), 0);
	nlh = cls_reply(0);
	KTEST_ASSERT(t, nlh);
	KTEST_EXPECT_EQ(t, nlh->nlmsg_type, RTM_GETACTION);
	KTEST_EXPECT(t, cls_parse_action(cls_action_tab(nlh), 1, &parm));
	KTEST_EXPECT_EQ(t, parm.index, 21u);
	KTEST_EXPECT_EQ(t, parm.verdict, TC_ACT_PIPE);

	// The instance's counters travel with it: run it once on a 60-byte packet and get it again.
	struct sk_buff *pkt = alloc_skb(128, GFP_KERNEL);
	KTEST_ASSERT(t, pkt);
	skb_put(pkt, 60);
	rtnl_lock();
	struct tc_action h = { cls_act_find(21), &cls_act_ops, 0, 1, {} };
	rtnl_unlock();
	KTEST_ASSERT(t, h.priv);
	LIST_HEAD(one);
	list_add(&h.list, &one);
	tcf_action_exec(pkt, &one, nullptr);
	kfree_skb(pkt);
	KTEST_EXPECT_EQ(t, act_req(s, RTM_GETACTION, 0, get21, 1), 0);
	struct nlattr *tab = cls_action_tab(cls_reply(0)), *mem[2], *act[TCA_ACT_MAX + 1],
		      *st[TCA_STATS_MAX + 1];
	KTEST_ASSERT(t, tab && nla_parse(mem, 1, (struct nlattr *)nla_data(tab), nla_len(tab),
					 nullptr) == 0 && mem[1]);
	KTEST_ASSERT(t, nla_parse(act, TCA_ACT_MAX, (struct nlattr *)nla_data(mem[1]),
				  nla_len(mem[1]), nullptr) == 0 && act[TCA_ACT_STATS]);
	KTEST_ASSERT(t, nla_parse(st, TCA_STATS_MAX, (struct nlattr *)nla_data(act[TCA_ACT_STATS]),
				  nla_len(act[TCA_ACT_STATS]), nullptr) == 0);
	KTEST_ASSERT(t, st[TCA_STATS_BASIC] && st[TCA_STATS_QUEUE]);
	struct gnet_stats_basic_packed bs;
	memcpy(&bs, nla_data(st[TCA_STATS_BASIC]), sizeof(bs));
	KTEST_EXPECT_EQ(t, bs.bytes, 60u);
	KTEST_EXPECT_EQ(t, bs.packets, 1u);

	static const struct cls_act_def missing[] = { { 1, 29 } };
	KTEST_EXPECT_EQ(t, act_req(s, RTM_GETACTION, 0, missing, 1), -ENOENT);

	// Creating an existing index without replace fails and changes nothing.
	static const struct cls_act_def again[] = { { 1, 21, TC_ACT_OK } };
	KTEST_EXPECT_EQ(t, act_req(s, RTM_NEWACTION, NLM_F_CREATE, again, 1), -EEXIST);
	rtnl_lock();
	KTEST_EXPECT_EQ(t, cls_act_find(21)->verdict, TC_ACT_PIPE);
	KTEST_EXPECT_EQ(t, cls_act_find(21)->common.tcfc_refcnt, 1);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, act_req(s, RTM_NEWACTION, NLM_F_REPLACE, again, 1), 0);
	rtnl_lock();
	KTEST_EXPECT_EQ(t, cls_act_find(21)->verdict, TC_ACT_OK);
	KTEST_EXPECT_EQ(t, cls_act_find(21)->common.tcfc_refcnt, 1);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, cls_act_modrefs(), base + 2);

	KTEST_EXPECT_EQ(t, act_flush(s), 0);
	KTEST_EXPECT_EQ(t, cls_act_modrefs(), base);
	sock_release(s);
	sock_release(mon);
}

// Malformed requests: no table, a member without an index or with an unknown kind.
static void request_errors(struct ktest *t)
{
	struct socket *s = rt_open(t);
	struct sk_buff *skb = alloc_skb(1024, GFP_KERNEL);
	struct nlmsghdr *nlh;
	struct nlattr *tab, *m;

	KTEST_ASSERT(t, s && skb);
	cls_act_setup();
	nlh = cls_req_start(skb, RTM_NEWACTION, NLM_F_CREATE, sizeof(struct tcamsg));
	KTEST_EXPECT_EQ(t, cls_req_send(s, skb, nlh), -EINVAL);

	struct {
		const char *name;
		const char *kind;
		bool index;
		int err;
	} cases[] = {
		{ "no index", "fxact", false, -EINVAL },
		{ "unknown kind", "fxnothing", true, -EINVAL },
		{ "no kind", nullptr, true, -EINVAL },
	};
	for (auto &c : cases) {
		skb_trim(skb, 0);
		nlh = cls_req_start(skb, RTM_GETACTION, 0, sizeof(struct tcamsg));
		tab = nla_nest_start(skb, TCA_ACT_TAB);
		m = nla_nest_start(skb, 1);
		if (c.kind)
			nla_put_string(skb, TCA_ACT_KIND, c.kind);
		if (c.index)
			nla_put_u32(skb, TCA_ACT_INDEX, 1);
		nla_nest_end(skb, m);
		nla_nest_end(skb, tab);
		int err = cls_req_send(s, skb, nlh);
		KTEST_EXPECT_MSG(t, err == c.err, "%s: %d", c.name, err);
	}
	// Creating a kind nobody provides.
	skb_trim(skb, 0);
	nlh = cls_req_start(skb, RTM_NEWACTION, NLM_F_CREATE, sizeof(struct tcamsg));
	tab = nla_nest_start(skb, TCA_ACT_TAB);
	cls_put_action(skb, { 1, 5, TC_ACT_OK }, "fxnothing");
	nla_nest_end(skb, tab);
	KTEST_EXPECT_EQ(t, cls_req_send(s, skb, nlh), -ENOENT);
	kfree_skb(skb);
	sock_release(s);
}

// A dump lists every instance exactly once, though a pass carries at most 32.
static void dump_all(struct ktest *t)
{
	enum { N = 40, FIRST = 300 };
	struct socket *s = rt_open(t);
	struct sk_buff *skb = alloc_skb(1024, GFP_KERNEL);
	u8 seen[N] = {};
	int msgs = 0, total = 0;
	bool done = false;

	KTEST_ASSERT(t, s && skb);
	cls_act_setup();
	for (int i = 0; i < N; i++) {
		struct cls_act_def one[] = { { 1, (u32)(FIRST + i), TC_ACT_OK } };
		KTEST_ASSERT(t, act_req(s, RTM_NEWACTION, NLM_F_CREATE, one, 1) == 0);
	}

	struct nlmsghdr *nlh = cls_req_start(skb, RTM_GETACTION, NLM_F_DUMP, sizeof(struct tcamsg));
	struct nlattr *tab = nla_nest_start(skb, TCA_ACT_TAB);
	struct nlattr *m = nla_nest_start(skb, 1);
	nla_put_string(skb, TCA_ACT_KIND, "fxact");
	nla_nest_end(skb, m);
	nla_nest_end(skb, tab);
	nlmsg_end(skb, nlh);
	KTEST_ASSERT(t, rt_send(s, skb->data, skb->len) > 0);
	for (int reads = 0; reads < 20 && !done; reads++) {
		int n = rt_read(s);
		if (n <= 0)
			break;
		struct nlmsghdr *h = (struct nlmsghdr *)rdbuf;
		for (; nlmsg_ok(h, n); h = nlmsg_next(h, &n)) {
			if (h->nlmsg_type == NLMSG_DONE) {
				done = true;
				break;
			}
			KTEST_EXPECT_EQ(t, h->nlmsg_type, RTM_GETACTION);
			KTEST_EXPECT(t, h->nlmsg_flags & NLM_F_MULTI);
			msgs++;
			struct nlattr *tb = cls_action_tab(h);
			const struct nlattr *mem;
			int rem, expect = 0;
			// Members are numbered from 0 in each message.
			nla_for_each_nested(mem, tb, rem) {
				struct cls_act_parm p;
				KTEST_EXPECT_EQ(t, nla_type(mem), expect++);
				KTEST_EXPECT(t, cls_parse_member(mem, &p));
				total++;
				if (p.index >= FIRST && p.index < FIRST + N)
					seen[p.index - FIRST]++;
			}
		}
	}
	KTEST_EXPECT(t, done);
	KTEST_EXPECT_GE(t, msgs, 2);
	KTEST_EXPECT_EQ(t, total, N);
	for (int i = 0; i < N; i++)
		KTEST_EXPECT_MSG(t, seen[i] == 1, "index %d seen %d times", FIRST + i, seen[i]);
	KTEST_EXPECT_EQ(t, act_flush(s), 0);
	kfree_skb(skb);
	sock_release(s);
}

static void delete_requests(struct ktest *t)
{
	struct socket *s = rt_open(t), *mon = rt_open(t, TC_GROUP);
	static const struct cls_act_def bound[] = { { 1, 31, TC_ACT_OK } };
	static const struct cls_act_def free32[] = { { 1, 32, TC_ACT_OK } };
	LIST_HEAD(filter);

	KTEST_ASSERT(t, s && mon);
	cls_act_setup();
	KTEST_ASSERT(t, bound_list(bound, 1, &filter) == 0);
	KTEST_ASSERT(t, act_req(s, RTM_NEWACTION, NLM_F_CREATE, free32, 1) == 0);
	drain(mon);

	struct {
		const char *name;
		struct cls_act_def del[2];
		int n;
		int err;
	} refused[] = {
		{ "bound to a filter", { { 1, 31 } }, 1, -EPERM },
		{ "the same index twice", { { 1, 32 }, { 2, 32 } }, 2, -EINVAL },
		{ "with a bound one", { { 1, 32 }, { 2, 31 } }, 2, -EPERM },
	};
	for (auto &c : refused) {
		int err = act_req(s, RTM_DELACTION, 0, c.del, c.n);
		KTEST_EXPECT_MSG(t, err == c.err, "%s: %d", c.name, err);
		rtnl_lock();
		struct cls_act *p31 = cls_act_find(31), *p32 = cls_act_find(32);
		KTEST_EXPECT_MSG(t, p31 && p31->common.tcfc_refcnt == 1 && p31->common.tcfc_bindcnt == 1,
				 "%s: bound instance changed", c.name);
		KTEST_EXPECT_MSG(t, p32 && p32->common.tcfc_refcnt == 1,
				 "%s: free instance changed", c.name);
		rtnl_unlock();
		KTEST_EXPECT_MSG(t, drain(mon) == 0, "%s: notified", c.name);
	}

	memset(&cls_act_log, 0, sizeof(cls_act_log));
	static const struct cls_act_def del32[] = { { 1, 32 } };
	KTEST_EXPECT_EQ(t, act_req(s, RTM_DELACTION, 0, del32, 1), 0);
	KTEST_EXPECT_EQ(t, cls_act_log.cleanups, 1);
	rtnl_lock();
	KTEST_EXPECT(t, cls_act_find(32) == nullptr);
	rtnl_unlock();
	KTEST_ASSERT(t, rt_read(mon) > 0);
	struct nlmsghdr *nlh = (struct nlmsghdr *)rdbuf;
	struct cls_act_parm parm;
	KTEST_EXPECT_EQ(t, nlh->nlmsg_type, RTM_DELACTION);
	KTEST_EXPECT(t, cls_parse_action(cls_action_tab(nlh), 1, &parm));
	KTEST_EXPECT_EQ(t, parm.index, 32u);

	unbind_list(&filter);
	sock_release(s);
	sock_release(mon);
}

static void flush_requests(struct ktest *t)
{
	struct socket *s = rt_open(t), *mon = rt_open(t, TC_GROUP);
	static const struct cls_act_def three[] = { { 1, 61, TC_ACT_OK }, { 2, 62, TC_ACT_OK },
						    { 3, 63, TC_ACT_OK } };
	static const struct cls_act_def bound[] = { { 1, 64, TC_ACT_OK } };
	int base;

	KTEST_ASSERT(t, s && mon);
	cls_act_setup();
	act_flush(s);
	drain(mon);
	base = cls_act_modrefs();

	// Nothing to flush: success, silence, and the kind's reference given back.
	KTEST_EXPECT_EQ(t, act_flush(s), 0);
	KTEST_EXPECT_EQ(t, drain(mon), 0);
	KTEST_EXPECT_EQ(t, cls_act_modrefs(), base);

	KTEST_ASSERT(t, act_req(s, RTM_NEWACTION, NLM_F_CREATE, three, 3) == 0);
	KTEST_EXPECT_EQ(t, cls_act_modrefs(), base + 3);
	drain(mon);
	KTEST_EXPECT_EQ(t, act_flush(s), 0);
	KTEST_EXPECT_EQ(t, cls_act_modrefs(), base);
	KTEST_ASSERT(t, rt_read(mon) > 0);
	struct nlmsghdr *nlh = (struct nlmsghdr *)rdbuf;
	KTEST_EXPECT_EQ(t, nlh->nlmsg_type, RTM_DELACTION);
	KTEST_EXPECT(t, nlh->nlmsg_flags & NLM_F_ROOT);
	// One member, numbered 0: the flush's handle has no place in a list.
	struct nlattr *tab = cls_action_tab(nlh), *a[TCA_FCNT + 1];
	KTEST_ASSERT(t, tab && nla_len(tab) >= NLA_HDRLEN);
	struct nlattr *m = (struct nlattr *)nla_data(tab);
	KTEST_EXPECT_EQ(t, nla_type(m), 0);
	KTEST_ASSERT(t, nla_parse(a, TCA_FCNT, (struct nlattr *)nla_data(m), nla_len(m),
				  nullptr) == 0);
	KTEST_ASSERT(t, a[TCA_FCNT] && a[TCA_KIND]);
	KTEST_EXPECT_EQ(t, nla_get_u32(a[TCA_FCNT]), 3u);
	KTEST_EXPECT_EQ(t, nla_strcmp(a[TCA_KIND], "fxact"), 0);

	// An instance bound to a filter stops a flush; a kind nobody has is refused.
	LIST_HEAD(filter);
	KTEST_ASSERT(t, bound_list(bound, 1, &filter) == 0);
	KTEST_EXPECT_EQ(t, act_flush(s), -EPERM);
	KTEST_EXPECT_EQ(t, drain(mon), 0);
	KTEST_EXPECT_EQ(t, act_flush(s, "fxnothing"), -EINVAL);
	unbind_list(&filter);
	KTEST_EXPECT_EQ(t, cls_act_modrefs(), base);
	sock_release(s);
	sock_release(mon);
}

// A request that replaces an existing instance and then fails on a later member gives back what
// it took and no more: the instance stays, with its counts and module reference.
static void failed_replace_keeps_instance(struct ktest *t)
{
	struct socket *s = rt_open(t);
	static const struct cls_act_def orig[] = { { 1, 41, TC_ACT_OK } };
	static const struct cls_act_def bad[] = { { 1, 41, TC_ACT_SHOT },
						  { 2, 42, TC_ACT_OK },
						  { 3, 43, CLS_ACT_REFUSE } };

	KTEST_ASSERT(t, s);
	cls_act_setup();
	for (int bound = 0; bound < 2; bound++) {
		LIST_HEAD(filter);
		int base = cls_act_modrefs();

		if (bound)
			KTEST_ASSERT(t, bound_list(orig, 1, &filter) == 0);
		else
			KTEST_ASSERT(t, act_req(s, RTM_NEWACTION, NLM_F_CREATE, orig, 1) == 0);
		KTEST_EXPECT_EQ(t, act_req(s, RTM_NEWACTION, NLM_F_REPLACE, bad, 3), -EINVAL);
		rtnl_lock();
		struct cls_act *p = cls_act_find(41);
		KTEST_EXPECT_MSG(t, p != nullptr, "bound %d: the replaced instance is gone", bound);
		if (p) {
			KTEST_EXPECT_EQ(t, p->common.tcfc_refcnt, 1);
			KTEST_EXPECT_EQ(t, p->common.tcfc_bindcnt, bound);
		}
		// The one the request created went away again.
		KTEST_EXPECT(t, cls_act_find(42) == nullptr);
		rtnl_unlock();
		KTEST_EXPECT_EQ(t, cls_act_modrefs(), base + 1);
		if (bound)
			unbind_list(&filter);
		else
			KTEST_EXPECT_EQ(t, act_flush(s), 0);
		KTEST_EXPECT_EQ(t, cls_act_modrefs(), base);
	}
	sock_release(s);
}

// Members 1, 2 and 4: creation stops at the gap.
static void table_gap_ends_it(struct ktest *t)
{
	struct socket *s = rt_open(t);
	static const struct cls_act_def gap[] = { { 1, 51, TC_ACT_OK }, { 2, 52, TC_ACT_OK },
						  { 4, 54, TC_ACT_OK } };

	KTEST_ASSERT(t, s);
	cls_act_setup();
	KTEST_EXPECT_EQ(t, act_req(s, RTM_NEWACTION, NLM_F_CREATE, gap, 3), 0);
	rtnl_lock();
	KTEST_EXPECT(t, cls_act_find(51) && cls_act_find(52));
	KTEST_EXPECT(t, cls_act_find(54) == nullptr);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, act_flush(s), 0);
	sock_release(s);
}

// Automatic indexes follow the last one given out, wrap to 1 and skip those in use.
static void index_allocation(struct ktest *t)
{
	struct socket *s = rt_open(t);
	static const struct cls_act_def taken[] = { { 1, 1, TC_ACT_OK }, { 2, 2, TC_ACT_OK } };
	static const struct cls_act_def autos[] = { { 1, 0, TC_ACT_OK }, { 2, 0, TC_ACT_OK } };

	KTEST_ASSERT(t, s);
	cls_act_setup();
	act_flush(s);
	KTEST_ASSERT(t, act_req(s, RTM_NEWACTION, NLM_F_CREATE, taken, 2) == 0);
	cls_act_ops.hinfo->index = 0xfffffffeU;
	KTEST_EXPECT_EQ(t, act_req(s, RTM_NEWACTION, NLM_F_CREATE, autos, 2), 0);
	rtnl_lock();
	KTEST_EXPECT(t, cls_act_find(0xffffffffU) != nullptr);
	KTEST_EXPECT(t, cls_act_find(3) != nullptr);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, cls_act_ops.hinfo->index, 3u);
	KTEST_EXPECT_EQ(t, act_flush(s), 0);
	sock_release(s);
}

KTEST_SUITE(act_api, KTEST_CASE(registry_errors), KTEST_CASE(running_lists),
	    KTEST_CASE(create_get_notify), KTEST_CASE(request_errors), KTEST_CASE(dump_all),
	    KTEST_CASE(delete_requests), KTEST_CASE(flush_requests),
	    KTEST_CASE(failed_replace_keeps_instance), KTEST_CASE(table_gap_ends_it),
	    KTEST_CASE(index_allocation));
