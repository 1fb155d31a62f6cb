// Extended match trees against two test kinds: the registry's errors, evaluation order and
// short-circuiting (which matches run, not only the result), containers with inversion, the
// stack bound, validation's refusals, destruction of a tree with a refused match, and a dump
// that reproduces its input byte for byte.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <net/rtnetlink.h>
#include "cls_fixture.h"
#include "../core/ratelimit_fixture.h"

// Validates a tree built from e[] (nmatches = n) under RTNL.
static int build(struct sk_buff *skb, struct tcf_ematch_tree *tree, const struct cls_em *e, int n,
		 int nmatches = -1)
{
	int err;

	if (cls_put_tree(skb, 1, nmatches < 0 ? n : nmatches, e, n))
		return -E2BIG;
	rtnl_lock();
	err = tcf_em_tree_validate(cls_proto(), cls_first(skb), tree);
	rtnl_unlock();
	return err;
}

static void registry_errors(struct ktest *t)
{
	struct tcf_ematch_ops no_match = { .kind = 210, .match = nullptr };
	struct tcf_ematch_ops twin = { .kind = CLS_EM_VALUE, .match = cls_em_value_match };
	struct tcf_ematch_ops late = { .kind = 211, .match = cls_em_value_match };

	cls_em_setup();
	KTEST_EXPECT_EQ(t, tcf_em_register(&no_match), -EINVAL);
	KTEST_EXPECT_EQ(t, tcf_em_register(&twin), -EEXIST);
	KTEST_EXPECT(t, tcf_em_lookup(CLS_EM_VALUE) == &cls_em_value_ops);
	KTEST_EXPECT(t, tcf_em_lookup(211) == nullptr);
	KTEST_ASSERT(t, tcf_em_register(&late) == 0);
	KTEST_EXPECT(t, tcf_em_lookup(211) == &late);
	tcf_em_unregister(&late);
	KTEST_EXPECT(t, tcf_em_lookup(211) == nullptr);
}

struct eval_case {
	const char *name;
	struct cls_em e[6];
	int n;
	int result;
	int calls[6]; // element indexes called, in order
	int ncalls;
};

static const struct eval_case eval_cases[] = {
	{ "AND stops at a failure",
	  { CLS_SIMPLE(0, TCF_EM_REL_AND), CLS_SIMPLE(9, TCF_EM_REL_END) }, 2, 0, { 0 }, 1 },
	{ "OR stops at a success, keeping its value",
	  { CLS_SIMPLE(5, TCF_EM_REL_OR), CLS_SIMPLE(0, TCF_EM_REL_END) }, 2, 5, { 0 }, 1 },
	{ "AND of two successes is the last value",
	  { CLS_SIMPLE(1, TCF_EM_REL_AND), CLS_SIMPLE(7, TCF_EM_REL_END) }, 2, 7, { 0, 1 }, 2 },
	{ "OR falls through a failure",
	  { CLS_SIMPLE(0, TCF_EM_REL_OR), CLS_SIMPLE(3, TCF_EM_REL_END) }, 2, 3, { 0, 1 }, 2 },
	{ "an inverted match",
	  { CLS_SIMPLE_INV(0, TCF_EM_REL_END) }, 1, 1, { 0 }, 1 },
	{ "an END relation ends the tree early",
	  { CLS_SIMPLE(4, TCF_EM_REL_END), CLS_SIMPLE(6, TCF_EM_REL_END) }, 2, 4, { 0 }, 1 },
	{ "inverted container around a failing AND pair",
	  { CLS_CONT(1, TCF_EM_INVERT | TCF_EM_REL_END), CLS_SIMPLE(1, TCF_EM_REL_AND),
	    CLS_SIMPLE(0, TCF_EM_REL_END) }, 3, 1, { 1, 2 }, 2 },
	{ "inverted container around a succeeding AND pair",
	  { CLS_CONT(1, TCF_EM_INVERT | TCF_EM_REL_END), CLS_SIMPLE(1, TCF_EM_REL_AND),
	    CLS_SIMPLE(2, TCF_EM_REL_END) }, 3, 0, { 1, 2 }, 2 },
	{ "a container's AND continues after it",
	  { CLS_CONT(2, TCF_EM_REL_AND), CLS_SIMPLE(3, TCF_EM_REL_END), CLS_SIMPLE(1, TCF_EM_REL_AND),
	    CLS_SIMPLE(1, TCF_EM_REL_END) }, 4, 3, { 2, 3, 1 }, 3 },
	{ "a container's OR ends the tree on success",
	  { CLS_CONT(2, TCF_EM_REL_OR), CLS_SIMPLE(3, TCF_EM_REL_END), CLS_SIMPLE(8, TCF_EM_REL_END) },
	  3, 8, { 2 }, 1 },
	{ "a configured match next to a simple one",
	  { CLS_CFG(3, 2, TCF_EM_REL_AND), CLS_SIMPLE(6, TCF_EM_REL_END) }, 2, 6, { 0, 1 }, 2 },
};

static void evaluation(struct ktest *t)
{
	cls_em_setup();
	for (const struct eval_case &c : eval_cases) {
		struct sk_buff *skb = cls_attr_buf();
		struct tcf_ematch_tree tree;
		int err, res;

		KTEST_ASSERT(t, skb);
		err = build(skb, &tree, c.e, c.n);
		KTEST_EXPECT_MSG(t, err == 0, "%s: validate %d", c.name, err);
		if (err == 0) {
			cls_em_reset();
			res = tcf_em_tree_match(skb, &tree, nullptr);
			KTEST_EXPECT_MSG(t, res == c.result, "%s: result %d, want %d", c.name, res,
					 c.result);
			KTEST_EXPECT_MSG(t, cls_em.ncalls == c.ncalls, "%s: %d calls, want %d", c.name,
					 cls_em.ncalls, c.ncalls);
			for (int i = 0; i < c.ncalls && i < cls_em.ncalls; i++)
				KTEST_EXPECT_MSG(t, cls_em.calls[i] == c.calls[i],
						 "%s: call %d was element %d, want %d", c.name, i,
						 cls_em.calls[i], c.calls[i]);
			rtnl_lock();
			tcf_em_tree_destroy(&tree);
			rtnl_unlock();
		}
		kfree_skb(skb);
	}
}

// An empty tree (no attribute) matches everything.
static void empty_tree(struct ktest *t)
{
	struct tcf_ematch_tree tree;

	memset(&tree, 0xa5, sizeof(tree));
	KTEST_EXPECT_EQ(t, tcf_em_tree_validate(cls_proto(), nullptr, &tree), 0);
	KTEST_EXPECT_EQ(t, tree.hdr.nmatches, 0);
	KTEST_EXPECT(t, tree.matches == nullptr);
	KTEST_EXPECT_EQ(t, tcf_em_tree_match(nullptr, &tree, nullptr), 1);
}

// Containers chained depth deep (each refers to the next), ending in one simple match of value 5.
static int nested(struct ktest *t, int depth)
{
	struct cls_em *e = (struct cls_em *)kcalloc(depth + 1, sizeof(*e), GFP_KERNEL);
	struct sk_buff *skb = alloc_skb(8192, GFP_KERNEL);
	struct tcf_ematch_tree tree;
	int res = -100;

	if (!e || !skb) {
		KTEST_EXPECT(t, false);
		goto out;
	}
	for (int i = 0; i < depth; i++)
		e[i] = (struct cls_em)CLS_CONT(i + 1, TCF_EM_REL_END);
	e[depth] = (struct cls_em)CLS_SIMPLE(5, TCF_EM_REL_END);
	KTEST_EXPECT_EQ(t, build(skb, &tree, e, depth + 1), 0);
	res = tcf_em_tree_match(skb, &tree, nullptr);
	rtnl_lock();
	tcf_em_tree_destroy(&tree);
	rtnl_unlock();
out:
	kfree(e);
	kfree_skb(skb);
	return res;
}

static void stack_bound(struct ktest *t)
{
	struct ktest_log log;
	static const char warning[] = "tc ematch: local stack overflow, increase NET_EMATCH_STACK";

	net_ratelimit_lift lift;

	cls_em_setup();
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, nested(t, CONFIG_NET_EMATCH_STACK), 5);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, warning), 0);
	KTEST_EXPECT_EQ(t, nested(t, CONFIG_NET_EMATCH_STACK + 1), -1);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, warning), 1);
}

struct invalid_case {
	const char *name;
	struct cls_em e[4];
	int n;
	int nmatches; // as the header gives it
	int err;
};

static const struct invalid_case invalid_cases[] = {
	{ "container refers to itself", { CLS_CONT(0, 0) }, 1, 1, -EINVAL },
	{ "container refers back",
	  { CLS_SIMPLE(1, TCF_EM_REL_AND), CLS_CONT(0, 0) }, 2, 2, -EINVAL },
	{ "container refers past the end", { CLS_CONT(2, 0), CLS_SIMPLE(1, 0) }, 2, 2, -EINVAL },
	{ "container without its index", { { TCF_EM_CONTAINER, 0, 1, 2 }, CLS_SIMPLE(1, 0) }, 2, 2,
	  -EINVAL },
	{ "fewer matches than announced", { CLS_SIMPLE(1, TCF_EM_REL_AND), CLS_SIMPLE(1, 0) }, 2, 3,
	  -EINVAL },
	{ "more matches than announced", { CLS_SIMPLE(1, TCF_EM_REL_AND), CLS_SIMPLE(1, 0) }, 2, 1,
	  -EINVAL },
	{ "relation 3", { CLS_SIMPLE(1, 3) }, 1, 1, -EINVAL },
	{ "simple match with two bytes", { { CLS_EM_VALUE, TCF_EM_SIMPLE, 1, 2 } }, 1, 1, -EINVAL },
	{ "configuration below the kind's minimum", { CLS_CFG(1, 1, 0) }, 1, 1, -EINVAL },
	{ "configuration the kind refuses", { CLS_CFG(0xff, 4, 0) }, 1, 1, CLS_EM_REFUSED },
	{ "unknown kind", { { 4000, TCF_EM_SIMPLE, 1, 4 } }, 1, 1, -ENOENT },
};

static void validation_refusals(struct ktest *t)
{
	cls_em_setup();
	for (const struct invalid_case &c : invalid_cases) {
		struct sk_buff *skb = cls_attr_buf();
		struct tcf_ematch_tree tree;
		int err;

		KTEST_ASSERT(t, skb);
		err = build(skb, &tree, c.e, c.n, c.nmatches);
		KTEST_EXPECT_MSG(t, err == c.err, "%s: %d, want %d", c.name, err, c.err);
		KTEST_EXPECT_MSG(t, tree.matches == nullptr && tree.hdr.nmatches == 0,
				 "%s: a refused tree keeps its matches", c.name);
		if (err == 0) {
			rtnl_lock();
			tcf_em_tree_destroy(&tree);
			rtnl_unlock();
		}
		kfree_skb(skb);
	}
}

// Matches numbered out of order, and a tree attribute missing its header or list.
static void malformed_trees(struct ktest *t)
{
	struct sk_buff *skb = cls_attr_buf();
	struct tcf_ematch_tree tree;
	struct tcf_ematch_tree_hdr h = { 1, 0 };
	struct tcf_ematch_hdr eh = { 0, CLS_EM_VALUE, TCF_EM_SIMPLE, 0 };
	u8 m[12];
	struct nlattr *top, *list;

	KTEST_ASSERT(t, skb);
	memcpy(m, &eh, sizeof(eh));
	memset(m + 8, 1, 4);

	// Element numbered 2 first.
	top = nla_nest_start(skb, 1);
	nla_put(skb, TCA_EMATCH_TREE_HDR, sizeof(h), &h);
	list = nla_nest_start(skb, TCA_EMATCH_TREE_LIST);
	nla_put(skb, 2, sizeof(m), m);
	nla_nest_end(skb, list);
	nla_nest_end(skb, top);
	rtnl_lock();
	KTEST_EXPECT_EQ(t, tcf_em_tree_validate(cls_proto(), top, &tree), -EINVAL);

	// No list.
	skb_trim(skb, 0);
	top = nla_nest_start(skb, 1);
	nla_put(skb, TCA_EMATCH_TREE_HDR, sizeof(h), &h);
	nla_nest_end(skb, top);
	KTEST_EXPECT_EQ(t, tcf_em_tree_validate(cls_proto(), top, &tree), -EINVAL);

	// No header.
	skb_trim(skb, 0);
	top = nla_nest_start(skb, 1);
	list = nla_nest_start(skb, TCA_EMATCH_TREE_LIST);
	nla_put(skb, 1, sizeof(m), m);
	nla_nest_end(skb, list);
	nla_nest_end(skb, top);
	KTEST_EXPECT_EQ(t, tcf_em_tree_validate(cls_proto(), top, &tree), -EINVAL);
	rtnl_unlock();
	kfree_skb(skb);
}

// A tree refused at its third match: the two configured matches before it are destroyed once
// each, the refused one never (its change failed and cleaned up itself), and destroying the
// emptied tree again does nothing.
static void refused_match_destroyed_once(struct ktest *t)
{
	static const struct cls_em e[] = { CLS_CFG(1, 3, TCF_EM_REL_AND), CLS_CFG(3, 2, TCF_EM_REL_AND),
					  CLS_CFG(0xff, 2, TCF_EM_REL_END) };
	struct sk_buff *skb = cls_attr_buf();
	struct tcf_ematch_tree tree;

	KTEST_ASSERT(t, skb);
	cls_em_setup();
	cls_em_reset();
	KTEST_EXPECT_EQ(t, build(skb, &tree, e, 3), CLS_EM_REFUSED);
	KTEST_EXPECT_EQ(t, cls_em.changes, 2);
	KTEST_EXPECT_EQ(t, cls_em.destroys, 2);
	rtnl_lock();
	tcf_em_tree_destroy(&tree);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, cls_em.destroys, 2);
	kfree_skb(skb);
}

// What is dumped is what was configured: containers and simple matches as their 32-bit value, a
// configured match as its bytes (odd length, padded), under the caller's attribute type.
static void dump_reproduces_input(struct ktest *t)
{
	static const struct cls_em e[] = {
		CLS_CONT(2, TCF_EM_INVERT | TCF_EM_REL_OR), CLS_SIMPLE(0x12345678, TCF_EM_REL_END),
		CLS_CFG(0x41, 3, TCF_EM_REL_AND), CLS_SIMPLE_INV(1, TCF_EM_REL_END),
	};
	struct sk_buff *in = cls_attr_buf(), *out = cls_attr_buf(), *tiny = alloc_skb(40, GFP_KERNEL);
	struct tcf_ematch_tree tree;

	KTEST_ASSERT(t, in && out && tiny);
	cls_em_setup();
	KTEST_ASSERT(t, build(in, &tree, e, ARRAY_SIZE(e)) == 0);
	// build() wrote type 1; dump under type 1 too.
	KTEST_EXPECT_EQ(t, tcf_em_tree_dump(out, &tree, 1), 0);
	KTEST_EXPECT_EQ(t, out->len, in->len);
	if (out->len == in->len)
		KTEST_EXPECT_MEMEQ(t, out->data, in->data, in->len);
	KTEST_EXPECT_EQ(t, tcf_em_tree_dump(tiny, &tree, 1), -1);
	rtnl_lock();
	tcf_em_tree_destroy(&tree);
	rtnl_unlock();
	kfree_skb(in);
	kfree_skb(out);
	kfree_skb(tiny);
}

KTEST_SUITE(ematch, KTEST_CASE(registry_errors), KTEST_CASE(evaluation), KTEST_CASE(empty_tree),
	    KTEST_CASE(stack_bound), KTEST_CASE(validation_refusals), KTEST_CASE(malformed_trees),
	    KTEST_CASE(refused_match_destroyed_once), KTEST_CASE(dump_reproduces_input));
