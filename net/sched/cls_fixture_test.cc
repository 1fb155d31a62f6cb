// The test kinds shared by the classification suites: two extended-match kinds and an action kind
// (see cls_fixture.h for what they do), each registered once for the whole test image.
#include <norvo/ktest.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/rculist.h>
#include "cls_fixture.h"

// Supplies scriptable parts for driving the classification code and records what that code does
// with them. A packet reaching a chain goes through fx_cls_classify, which runs a filter's match
// tree and then its actions; the match and action callbacks log each run while their logs have
// room, and the cleanup and destroy callbacks count. The logs are plain globals shared by all
// instances, so a test has to clear them or compare against earlier values. The setup functions
// must run before a kind is used by name or number; cls_cls_setup covers all of them.
struct cls_em_log cls_em;

// The element index of a call: matchid carries it in these tests.
int cls_em_value_match(struct sk_buff *, struct tcf_ematch *m, struct tcf_pkt_info *)
{
	// Once the 64 entries are used, later calls still return their result but leave no entry, so
	// ncalls stops at 64.
	if (cls_em.ncalls < (int)ARRAY_SIZE(cls_em.calls))
		cls_em.calls[cls_em.ncalls++] = m->matchid;
	return (int)m->data;
}

static int fx_em_cfg_change(struct net *, void *data, int len, struct tcf_ematch *m)
{
	void *copy;

	// Refusal comes before the allocation, so a refused configuration leaves nothing to free and
	// does not count in changes.
	if (((u8 *)data)[0] == 0xff)
		return CLS_EM_REFUSED;
	copy = kmalloc(len, GFP_KERNEL);
	if (!copy)
		return -ENOMEM;
	memcpy(copy, data, len);
	// The match owns this copy from here on; fx_em_cfg_destroy frees it through the same field.
	m->data = (unsigned long)copy;
	cls_em.changes++;
	return 0;
}

static int fx_em_cfg_match(struct sk_buff *, struct tcf_ematch *m, struct tcf_pkt_info *)
{
	if (cls_em.ncalls < (int)ARRAY_SIZE(cls_em.calls))
		cls_em.calls[cls_em.ncalls++] = m->matchid;
	// Only the lowest bit of the first byte decides: 0x03 gives 1, a match, and 0x04 gives 0.
	return ((u8 *)m->data)[0] & 1;
}

static void fx_em_cfg_destroy(struct tcf_ematch *m)
{
	cls_em.destroys++;
	kfree((void *)m->data);
	m->data = 0;
}

// No destroy callback is needed because m->data holds the value itself and not a pointer.
struct tcf_ematch_ops cls_em_value_ops = {
	.kind = CLS_EM_VALUE,
	.datalen = 0,
	.change = nullptr,
	.match = cls_em_value_match,
	.destroy = nullptr,
	.dump = nullptr,
	.owner = nullptr,
	.link = {},
};

struct tcf_ematch_ops cls_em_cfg_ops = {
	.kind = CLS_EM_CFG,
	.datalen = 2,
	.change = fx_em_cfg_change,
	.match = fx_em_cfg_match,
	.destroy = fx_em_cfg_destroy,
	.dump = nullptr,
	.owner = nullptr,
	.link = {},
};



struct cls_act_log cls_act_log;

struct module cls_act_module;

// Counts down repeats_left over successive runs and reloads it when the verdict is given. With
// repeats 2, the runs return TC_ACT_REPEAT, TC_ACT_REPEAT, the verdict, and then the cycle starts
// again. Every one of these runs is logged and counted in the statistics, so a single packet adds
// three packets there.
int cls_act_act(struct sk_buff *skb, const struct tc_action *a, struct tcf_result *)
{
	struct cls_act *p = (struct cls_act *)a->priv;

	if (cls_act_log.nruns < (int)ARRAY_SIZE(cls_act_log.runs))
		cls_act_log.runs[cls_act_log.nruns++] = p->common.tcfc_index;
	spin_lock(&p->common.tcfc_lock);
	p->common.tcfc_bstats.packets++;
	p->common.tcfc_bstats.bytes += skb->len;
	spin_unlock(&p->common.tcfc_lock);
	if (p->munge)
		skb->tc_verd |= TC_MUNGED;
	if (p->repeats_left > 0) {
		p->repeats_left--;
		return TC_ACT_REPEAT;
	}
	p->repeats_left = p->repeats;
	return p->verdict;
}

// Returns 1 when it created an instance, 0 when it bound to or overwrote an existing one, and a
// negative error otherwise. Bad or refused parameters are rejected before the hash is touched, so
// they neither create an instance nor take a reference.
int cls_act_init(struct net *, struct nlattr *nla, struct nlattr *est, struct tc_action *a,
		       int ovr, int bind)
{
	struct cls_act_parm parm;
	struct cls_act *p;
	int ret = 0;

	if (!nla || nla_len(nla) < (int)sizeof(parm))
		return -EINVAL;
	memcpy(&parm, nla_data(nla), sizeof(parm));
	if (parm.verdict == CLS_ACT_REFUSE)
		return -EINVAL;

	if (!tcf_hash_check(parm.index, a, bind)) {
		ret = tcf_hash_create(parm.index, est, a, sizeof(struct cls_act), bind);
		if (ret)
			return ret;
		ret = 1;
	} else {
		// A filter binding to an existing instance keeps it as it is.
		if (bind)
			return 0;
		// An unbound handle on an existing instance holds no reference of its own.
		tcf_hash_release(a, bind);
		if (!ovr)
			return -EEXIST;
	}
	p = (struct cls_act *)a->priv;
	spin_lock_bh(&p->common.tcfc_lock);
	p->verdict = parm.verdict;
	// Overwriting also restarts the repeat cycle, even if the old one was half done.
	p->repeats = p->repeats_left = parm.repeats;
	p->munge = parm.munge;
	spin_unlock_bh(&p->common.tcfc_lock);
	// A new instance enters the hash only after its fields are set, so a lookup by index cannot
	// find it half filled.
	if (ret == 1)
		tcf_hash_insert(a);
	return ret;
}

// The caller passes in ref and bind the counts it holds itself, and these are subtracted: with
// tcfc_refcnt 2 and ref 1 the dump shows 1.
int cls_act_dump(struct sk_buff *skb, struct tc_action *a, int bind, int ref)
{
	struct cls_act *p = (struct cls_act *)a->priv;
	struct cls_act_parm parm = {
		.index = p->common.tcfc_index,
		.verdict = p->verdict,
		.repeats = p->repeats,
		.munge = p->munge,
		.refcnt = p->common.tcfc_refcnt - ref,
		.bindcnt = p->common.tcfc_bindcnt - bind,
	};

	if (nla_put(skb, CLS_ACT_PARMS, sizeof(parm), &parm))
		return -1;
	return skb->len;
}

// Only counts, since a cls_act owns no memory beyond itself.
static void fx_act_cleanup(struct tc_action *, int)
{
	cls_act_log.cleanups++;
}

struct tc_action_ops cls_act_ops = {
	.head = {},
	.hinfo = nullptr,
	.kind = "fxact",
	.type = CLS_ACT_TYPE,
	.owner = &cls_act_module,
	.act = cls_act_act,
	.dump = cls_act_dump,
	.cleanup = fx_act_cleanup,
	.lookup = nullptr,
	.init = cls_act_init,
	.walk = nullptr,
};

void cls_act_setup(void)
{
	static bool done;

	if (done)
		return;
	// The record must be live and hold a count before the kind is registered, because a lookup
	// takes a reference on the owner.
	cls_act_module.state = MODULE_STATE_LIVE;
	atomic_set(&cls_act_module.refcnt, 1);
	tcf_register_action(&cls_act_ops, 15);
	done = true;
}

void cls_em_setup(void)
{
	static bool done;

	if (done)
		return;
	tcf_em_register(&cls_em_value_ops);
	tcf_em_register(&cls_em_cfg_ops);
	done = true;
}

// ---- "fxcls" ----------------------------------------------------------------------------------

struct cls_cls_log cls_cls_log;

static struct cls_cls_head *fx_head(const struct tcf_proto *tp)
{
	return (struct cls_cls_head *)READ_ONCE(tp->root);
}

// Returns the first usable match in list order, or -1 when there is none. A filter with a negative
// result and no actions is passed over before its tree is run, so its matches leave no log
// entries.
static int fx_cls_classify(struct sk_buff *skb, const struct tcf_proto *tp, struct tcf_result *res)
{
	struct cls_cls_head *head = fx_head(tp);
	struct cls_filter *f;

	cls_cls_log.classifies++;
	list_for_each_entry(f, &head->filters, link) {
		if (f->parm.result < 0 && !tcf_exts_is_predicative(&f->exts))
			continue;
		if (!tcf_em_tree_match(skb, &f->ematches, nullptr))
			continue;
		res->classid = f->parm.classid;
		res->class_ = 0;
		if (tcf_exts_is_predicative(&f->exts)) {
			int r = tcf_exts_exec(skb, &f->exts, res);

			// A negative verdict from the actions means this filter does not decide, and the
			// search goes on with the next one.
			if (r < 0)
				continue;
			return r;
		}
		return f->parm.result;
	}
	return -1;
}

static int fx_cls_init(struct tcf_proto *tp)
{
	struct cls_cls_head *head = (struct cls_cls_head *)kzalloc(sizeof(*head), GFP_KERNEL);

	if (!head)
		return -ENOBUFS;
	INIT_LIST_HEAD(&head->filters);
	// Handles start at 1 because fx_cls_change reads handle 0 as a request to choose one.
	head->next_handle = 1;
	tp->root = head;
	return 0;
}

// Packets may still be walking an unlinked element and its action list: both go only after a
// grace period, the actions under RTNL as their counts require.
static void fx_filter_free(struct cls_filter *f)
{
	if (tcf_exts_is_predicative(&f->exts) || f->ematches.hdr.nmatches)
		synchronize_rcu();
	tcf_exts_destroy(&f->exts);
	tcf_em_tree_destroy(&f->ematches);
	kfree_rcu(f, rcu);
}

// The head stays reachable from the instance: a packet that still holds the instance finds an
// empty list until the instance itself is freed.
static bool fx_cls_destroy(struct tcf_proto *tp, bool force)
{
	struct cls_cls_head *head = fx_head(tp);
	struct cls_filter *f, *n;

	// Without force a list that still has filters is left untouched, and false tells the caller
	// that the instance stays.
	if (!force && !list_empty(&head->filters))
		return false;
	// The safe form fetches the next element beforehand, since f may be gone once fx_filter_free
	// returns.
	list_for_each_entry_safe(f, n, &head->filters, link) {
		list_del_rcu(&f->link);
		fx_filter_free(f);
	}
	kfree_rcu(head, rcu);
	cls_cls_log.destroys++;
	return true;
}

static unsigned long fx_cls_get(struct tcf_proto *tp, u32 handle)
{
	struct cls_filter *f;

	list_for_each_entry(f, &fx_head(tp)->filters, link)
		if (f->handle == handle)
			return (unsigned long)f;
	return 0;
}

// Indexed by attribute number. The length given for FXCLS_PARMS is a minimum, so the copies in
// fx_cls_change stay inside the attribute.
static const struct nla_policy fx_cls_policy[FXCLS_MAX + 1] = {
	{}, // unused
	{ NLA_UNSPEC, sizeof(struct cls_cls_parm) }, // FXCLS_PARMS
	{ NLA_NESTED, 0 }, // FXCLS_ACT
	{ NLA_NESTED, 0 }, // FXCLS_EMATCH
};

// A filter in *arg is changed in place; zero there means create one, and its address is then
// stored in *arg. Actions and match tree are both built before any filter is touched, so a failure
// leaves an existing filter as it was. Until they are handed to a filter, each error path has to
// destroy what was built so far.
static int fx_cls_change(struct net *net, struct sk_buff *, struct tcf_proto *tp, unsigned long,
			 u32 handle, struct nlattr **tca, unsigned long *arg, bool ovr)
{
	struct cls_cls_head *head = fx_head(tp);
	struct cls_filter *f = (struct cls_filter *)*arg;
	struct nlattr *tb[FXCLS_MAX + 1];
	struct tcf_exts e;
	int err;

	if (!tca[TCA_OPTIONS])
		return -EINVAL;
	err = nla_parse(tb, FXCLS_MAX, (struct nlattr *)nla_data(tca[TCA_OPTIONS]),
			nla_len(tca[TCA_OPTIONS]), fx_cls_policy);
	if (err < 0)
		return err;
	tcf_exts_init(&e, FXCLS_ACT, 0);
	err = tcf_exts_validate(net, tp, tb, tca[TCA_RATE], &e, ovr);
	if (err < 0)
		return err;
	struct tcf_ematch_tree tree;
	err = tcf_em_tree_validate(tp, tb[FXCLS_EMATCH], &tree);
	if (err < 0) {
		tcf_exts_destroy(&e);
		return err;
	}

	if (f) {
		struct tcf_ematch_tree old = f->ematches;

		if (tb[FXCLS_PARMS])
			memcpy(&f->parm, nla_data(tb[FXCLS_PARMS]), sizeof(f->parm));
		tcf_exts_change(tp, &f->exts, &e);
		if (tb[FXCLS_EMATCH]) {
			spin_lock_bh(qdisc_root_sleeping_lock(tp->q));
			f->ematches = tree;
			spin_unlock_bh(qdisc_root_sleeping_lock(tp->q));
			// A packet may still be walking the old matches, so the copy taken above is destroyed
			// only after a grace period.
			synchronize_rcu();
			tcf_em_tree_destroy(&old);
		}
		return 0;
	}

	f = (struct cls_filter *)kzalloc(sizeof(*f), GFP_KERNEL);
	if (!f) {
		tcf_exts_destroy(&e);
		tcf_em_tree_destroy(&tree);
		return -ENOBUFS;
	}
	tcf_exts_init(&f->exts, FXCLS_ACT, 0);
	f->handle = handle ? handle : head->next_handle;
	// Keeps next_handle above the handles in use: after an explicit 5 it becomes 6, and a later
	// explicit 3 leaves it at 6.
	if (f->handle >= head->next_handle)
		head->next_handle = f->handle + 1;
	// A filter given neither parameters nor actions thus never matches.
	f->parm.result = -1;
	if (tb[FXCLS_PARMS])
		memcpy(&f->parm, nla_data(tb[FXCLS_PARMS]), sizeof(f->parm));
	tcf_exts_change(tp, &f->exts, &e);
	f->ematches = tree;
	// Linking comes last because packets can reach the filter from this point.
	list_add_tail_rcu(&f->link, &head->filters);
	*arg = (unsigned long)f;
	return 0;
}

static int fx_cls_delete(struct tcf_proto *, unsigned long arg)
{
	struct cls_filter *f = (struct cls_filter *)arg;

	list_del_rcu(&f->link);
	fx_filter_free(f);
	return 0;
}

static void fx_cls_walk(struct tcf_proto *tp, struct tcf_walker *arg)
{
	struct cls_filter *f;

	list_for_each_entry(f, &fx_head(tp)->filters, link) {
		// Skipped elements are counted too: with skip 2 the third filter is the first to reach the
		// callback. An element whose callback fails is not counted, so a walk resumed from count
		// offers it again.
		if (arg->count < arg->skip) {
			arg->count++;
			continue;
		}
		if (arg->fn(tp, (unsigned long)f, arg) < 0) {
			arg->stop = 1;
			break;
		}
		arg->count++;
	}
}

static int fx_cls_dump(struct net *, struct tcf_proto *, unsigned long fh, struct sk_buff *skb,
		       struct tcmsg *t)
{
	struct cls_filter *f = (struct cls_filter *)fh;
	struct nlattr *nest;

	if (!f)
		return skb->len;
	t->tcm_handle = f->handle;
	nest = nla_nest_start(skb, TCA_OPTIONS);
	if (!nest || nla_put(skb, FXCLS_PARMS, sizeof(f->parm), &f->parm) ||
	    tcf_exts_dump(skb, &f->exts) < 0 ||
	    (f->ematches.hdr.nmatches && tcf_em_tree_dump(skb, &f->ematches, FXCLS_EMATCH) < 0)) {
		// Drops the partly written options, so that a message without room does not keep half a
		// filter.
		if (nest)
			nla_nest_cancel(skb, nest);
		return -1;
	}
	nla_nest_end(skb, nest);
	return skb->len;
}

struct tcf_proto_ops cls_cls_ops = {
	.head = {},
	.kind = "fxcls",
	.classify = fx_cls_classify,
	.init = fx_cls_init,
	.destroy = fx_cls_destroy,
	.get = fx_cls_get,
	.change = fx_cls_change,
	.delete_ = fx_cls_delete,
	.walk = fx_cls_walk,
	.dump = fx_cls_dump,
	.owner = nullptr,
};

// ---- "fxq" ------------------------------------------------------------------------------------

static unsigned long fx_q_get(struct Qdisc *, u32 classid)
{
	u32 minor = TC_H_MIN(classid);

	return minor >= 1 && minor <= 3 ? minor : 0;
}

static void fx_q_put(struct Qdisc *, unsigned long) {}
static void fx_q_walk(struct Qdisc *, struct qdisc_walker *) {}
static struct Qdisc *fx_q_leaf(struct Qdisc *, unsigned long) { return nullptr; }

static struct tcf_proto **fx_q_chain(struct Qdisc *sch, unsigned long cl)
{
	struct cls_q_priv *p = (struct cls_q_priv *)qdisc_priv(sch);

	// Class 0 selects the chain of the qdisc itself, 1 to 3 those of the classes.
	return cl <= 3 ? &p->chains[cl] : nullptr;
}

static unsigned long fx_q_bind(struct Qdisc *, unsigned long, u32 classid)
{
	// The null qdisc is fine here because fx_q_get does not use that argument.
	return fx_q_get(nullptr, classid);
}

static void fx_q_unbind(struct Qdisc *, unsigned long) {}

static const struct Qdisc_class_ops fx_q_cops = {
	.leaf = fx_q_leaf,
	.get = fx_q_get,
	.put = fx_q_put,
	.walk = fx_q_walk,
	.tcf_chain = fx_q_chain,
	.bind_tcf = fx_q_bind,
	.unbind_tcf = fx_q_unbind,
};

static void fx_q_destroy(struct Qdisc *sch)
{
	struct cls_q_priv *p = (struct cls_q_priv *)qdisc_priv(sch);

	for (int i = 0; i < 4; i++)
		tcf_destroy_chain(&p->chains[i]);
}

static int fx_q_init(struct Qdisc *sch, struct nlattr *)
{
	// A null entry is an empty chain, so all four start without filters.
	memset(qdisc_priv(sch), 0, sizeof(struct cls_q_priv));
	return 0;
}

struct Qdisc_ops cls_q_ops = {
	.next = nullptr,
	.cl_ops = &fx_q_cops,
	.id = "fxq",
	.priv_size = sizeof(struct cls_q_priv),
	.init = fx_q_init,
	.destroy = fx_q_destroy,
};

void cls_cls_setup(void)
{
	static bool done;

	if (done)
		return;
	register_tcf_proto_ops(&cls_cls_ops);
	register_qdisc(&cls_q_ops);
	// Both calls have their own guard, so a suite may have made them already.
	cls_act_setup();
	cls_em_setup();
	done = true;
}

// The fixture's own checks: the kinds are registered and the action kind's module record counts.
static void kinds_registered(struct ktest *t)
{
	cls_em_setup();
	cls_act_setup();
	KTEST_EXPECT(t, tcf_em_lookup(CLS_EM_VALUE) == &cls_em_value_ops);
	KTEST_EXPECT(t, tcf_em_lookup(CLS_EM_CFG) == &cls_em_cfg_ops);
	int base = cls_act_modrefs();
	KTEST_EXPECT(t, tc_lookup_action_n("fxact") == &cls_act_ops);
	KTEST_EXPECT_EQ(t, cls_act_modrefs(), base + 1);
	// Gives back the module reference taken by the lookup above, which the check before it has
	// just counted.
	module_put(&cls_act_module);
	KTEST_EXPECT_EQ(t, cls_act_modrefs(), base);
	cls_cls_setup();
	struct nlattr *kind = (struct nlattr *)kmalloc(NLA_HDRLEN + 8, GFP_KERNEL);
	KTEST_ASSERT(t, kind);
	// Six bytes are the five letters of the name and its terminating zero.
	kind->nla_len = NLA_HDRLEN + 6;
	memcpy(nla_data(kind), "fxcls", 6);
	KTEST_EXPECT(t, tcf_proto_lookup_ops(kind) == &cls_cls_ops);
	kfree(kind);
}

KTEST_SUITE(cls_fixture, KTEST_CASE(kinds_registered));
