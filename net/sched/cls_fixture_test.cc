// The test kinds shared by the classification suites: two extended-match kinds and an action kind
// (see cls_fixture.h for what they do), each registered once for the whole test image.
#include <norvo/ktest.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include "cls_fixture.h"

struct fx_em_log fx_em;

// The element index of a call: matchid carries it in these tests.
int fx_em_value_match(struct sk_buff *, struct tcf_ematch *m, struct tcf_pkt_info *)
{
	if (fx_em.ncalls < (int)ARRAY_SIZE(fx_em.calls))
		fx_em.calls[fx_em.ncalls++] = m->matchid;
	return (int)m->data;
}

static int fx_em_cfg_change(struct net *, void *data, int len, struct tcf_ematch *m)
{
	void *copy;

	if (((u8 *)data)[0] == 0xff)
		return FX_EM_REFUSED;
	copy = kmalloc(len, GFP_KERNEL);
	if (!copy)
		return -ENOMEM;
	memcpy(copy, data, len);
	m->data = (unsigned long)copy;
	fx_em.changes++;
	return 0;
}

static int fx_em_cfg_match(struct sk_buff *, struct tcf_ematch *m, struct tcf_pkt_info *)
{
	if (fx_em.ncalls < (int)ARRAY_SIZE(fx_em.calls))
		fx_em.calls[fx_em.ncalls++] = m->matchid;
	return ((u8 *)m->data)[0] & 1;
}

static void fx_em_cfg_destroy(struct tcf_ematch *m)
{
	fx_em.destroys++;
	kfree((void *)m->data);
	m->data = 0;
}

struct tcf_ematch_ops fx_em_value_ops = {
	.kind = FX_EM_VALUE,
	.datalen = 0,
	.change = nullptr,
	.match = fx_em_value_match,
	.destroy = nullptr,
	.dump = nullptr,
	.owner = nullptr,
	.link = {},
};

struct tcf_ematch_ops fx_em_cfg_ops = {
	.kind = FX_EM_CFG,
	.datalen = 2,
	.change = fx_em_cfg_change,
	.match = fx_em_cfg_match,
	.destroy = fx_em_cfg_destroy,
	.dump = nullptr,
	.owner = nullptr,
	.link = {},
};



struct fx_act_log fx_act_log;

struct module fx_act_module;

int fx_act_act(struct sk_buff *skb, const struct tc_action *a, struct tcf_result *)
{
	struct fx_act *p = (struct fx_act *)a->priv;

	if (fx_act_log.nruns < (int)ARRAY_SIZE(fx_act_log.runs))
		fx_act_log.runs[fx_act_log.nruns++] = p->common.tcfc_index;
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

int fx_act_init(struct net *, struct nlattr *nla, struct nlattr *est, struct tc_action *a,
		       int ovr, int bind)
{
	struct fx_act_parm parm;
	struct fx_act *p;
	int ret = 0;

	if (!nla || nla_len(nla) < (int)sizeof(parm))
		return -EINVAL;
	memcpy(&parm, nla_data(nla), sizeof(parm));
	if (parm.verdict == FX_ACT_REFUSE)
		return -EINVAL;

	if (!tcf_hash_check(parm.index, a, bind)) {
		ret = tcf_hash_create(parm.index, est, a, sizeof(struct fx_act), bind);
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
	p = (struct fx_act *)a->priv;
	spin_lock_bh(&p->common.tcfc_lock);
	p->verdict = parm.verdict;
	p->repeats = p->repeats_left = parm.repeats;
	p->munge = parm.munge;
	spin_unlock_bh(&p->common.tcfc_lock);
	if (ret == 1)
		tcf_hash_insert(a);
	return ret;
}

int fx_act_dump(struct sk_buff *skb, struct tc_action *a, int bind, int ref)
{
	struct fx_act *p = (struct fx_act *)a->priv;
	struct fx_act_parm parm = {
		.index = p->common.tcfc_index,
		.verdict = p->verdict,
		.repeats = p->repeats,
		.munge = p->munge,
		.refcnt = p->common.tcfc_refcnt - ref,
		.bindcnt = p->common.tcfc_bindcnt - bind,
	};

	if (nla_put(skb, FX_ACT_PARMS, sizeof(parm), &parm))
		return -1;
	return skb->len;
}

static void fx_act_cleanup(struct tc_action *, int)
{
	fx_act_log.cleanups++;
}

struct tc_action_ops fx_act_ops = {
	.head = {},
	.hinfo = nullptr,
	.kind = "fxact",
	.type = FX_ACT_TYPE,
	.owner = &fx_act_module,
	.act = fx_act_act,
	.dump = fx_act_dump,
	.cleanup = fx_act_cleanup,
	.lookup = nullptr,
	.init = fx_act_init,
	.walk = nullptr,
};

void fx_act_setup(void)
{
	static bool done;

	if (done)
		return;
	fx_act_module.state = MODULE_STATE_LIVE;
	atomic_set(&fx_act_module.refcnt, 1);
	tcf_register_action(&fx_act_ops, 15);
	done = true;
}

void fx_em_setup(void)
{
	static bool done;

	if (done)
		return;
	tcf_em_register(&fx_em_value_ops);
	tcf_em_register(&fx_em_cfg_ops);
	done = true;
}

// The fixture's own checks: the kinds are registered and the action kind's module record counts.
static void kinds_registered(struct ktest *t)
{
	fx_em_setup();
	fx_act_setup();
	KTEST_EXPECT(t, tcf_em_lookup(FX_EM_VALUE) == &fx_em_value_ops);
	KTEST_EXPECT(t, tcf_em_lookup(FX_EM_CFG) == &fx_em_cfg_ops);
	int base = fx_act_modrefs();
	KTEST_EXPECT(t, tc_lookup_action_n("fxact") == &fx_act_ops);
	KTEST_EXPECT_EQ(t, fx_act_modrefs(), base + 1);
	module_put(&fx_act_module);
	KTEST_EXPECT_EQ(t, fx_act_modrefs(), base);
}

KTEST_SUITE(cls_fixture, KTEST_CASE(kinds_registered));
