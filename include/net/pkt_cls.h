// Classifiers: the kinds that register here, the chain of classifier instances (tcf_proto) hung on
// a discipline or class, the extensions through which a filter carries actions, and the extended
// match trees a classifier may evaluate.
//
// Chains change under RTNL and are read by the transmit path under RCU with bottom halves off:
// an instance is published fully initialised and freed only after a grace period.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/rcupdate.h>
#include <norvo/skbuff.h>
#include <norvo/pkt_cls.h>
#include <net/sch_generic.h>
#include <net/act_api.h>

struct net;
struct nlattr;
struct tcmsg;
struct tcf_proto;
struct module;

struct tcf_result {
	unsigned long class_;
	u32 classid;
};

// A walk over a classifier's filter elements; fn returns negative to stop.
struct tcf_walker {
	int stop;
	int skip;
	int count;
	int (*fn)(struct tcf_proto *tp, unsigned long arg, struct tcf_walker *w);
};

struct tcf_proto_ops {
	struct list_head head;
	char kind[16];
	int (*classify)(struct sk_buff *skb, const struct tcf_proto *tp, struct tcf_result *res);
	int (*init)(struct tcf_proto *tp);
	bool (*destroy)(struct tcf_proto *tp, bool force);
	unsigned long (*get)(struct tcf_proto *tp, u32 handle);
	int (*change)(struct net *net, struct sk_buff *in_skb, struct tcf_proto *tp,
		      unsigned long base, u32 handle, struct nlattr **tca, unsigned long *arg,
		      bool ovr);
	int (*delete_)(struct tcf_proto *tp, unsigned long arg);
	void (*walk)(struct tcf_proto *tp, struct tcf_walker *arg);
	int (*dump)(struct net *net, struct tcf_proto *tp, unsigned long fh, struct sk_buff *skb,
		    struct tcmsg *t);
	struct module *owner;
};

// One classifier instance in a chain. protocol is in network order; prio keeps the priority in
// its upper 16 bits.
struct tcf_proto {
	struct tcf_proto __rcu *next;
	void __rcu *root;
	int (*classify)(struct sk_buff *skb, const struct tcf_proto *tp, struct tcf_result *res);
	__be16 protocol;
	u32 prio;
	u32 classid;
	struct Qdisc *q;
	void *data;
	const struct tcf_proto_ops *ops;
	struct rcu_head rcu;
};

// The actions of one filter element. action and police name the attribute numbers under which
// the classifier kind carries an action list and an old-style policer (0: none).
struct tcf_exts {
	u32 type;
	struct list_head actions;
	int action;
	int police;
};

static inline void tcf_exts_init(struct tcf_exts *exts, int action, int police)
{
	exts->type = 0;
	INIT_LIST_HEAD(&exts->actions);
	exts->action = action;
	exts->police = police;
}

static inline bool tcf_exts_is_predicative(const struct tcf_exts *exts)
{
	return !list_empty(&exts->actions);
}

// Runs a filter element's actions; a filter without actions leaves the verdict to the classifier.
static inline int tcf_exts_exec(struct sk_buff *skb, struct tcf_exts *exts, struct tcf_result *res)
{
	if (!list_empty(&exts->actions))
		return tcf_action_exec(skb, &exts->actions, res);
	return 0;
}

// ---- extended matches ---------------------------------------------------------------------------

struct tcf_ematch;

struct tcf_pkt_info {
	unsigned char *ptr;
	int nexthdr;
};

struct tcf_ematch_ops {
	int kind;
	int datalen;
	int (*change)(struct net *net, void *data, int len, struct tcf_ematch *m);
	int (*match)(struct sk_buff *skb, struct tcf_ematch *m, struct tcf_pkt_info *info);
	void (*destroy)(struct tcf_ematch *m);
	int (*dump)(struct sk_buff *skb, struct tcf_ematch *m);
	struct module *owner;
	struct list_head link;
};

struct tcf_ematch {
	struct tcf_ematch_ops *ops;
	unsigned long data;
	unsigned int datalen;
	u16 matchid;
	u16 flags;
	struct net *net;
};

struct tcf_ematch_tree {
	struct tcf_ematch_tree_hdr hdr;
	struct tcf_ematch *matches;
};

// How deep containers may nest during evaluation.
#define CONFIG_NET_EMATCH_STACK 32

static inline int tcf_em_is_container(const struct tcf_ematch *em) { return !em->ops; }
static inline int tcf_em_is_simple(const struct tcf_ematch *em) { return em->flags & TCF_EM_SIMPLE; }
static inline int tcf_em_is_inverted(const struct tcf_ematch *em) { return em->flags & TCF_EM_INVERT; }
static inline int tcf_em_last_match(const struct tcf_ematch *em)
{
	return (em->flags & TCF_EM_REL_MASK) == TCF_EM_REL_END;
}

// Whether a match result ends the sequence it stands in.
static inline int tcf_em_early_end(const struct tcf_ematch *em, int result)
{
	if (tcf_em_last_match(em))
		return 1;
	if (result == 0 && (em->flags & TCF_EM_REL_MASK) == TCF_EM_REL_AND)
		return 1;
	if (result != 0 && (em->flags & TCF_EM_REL_MASK) == TCF_EM_REL_OR)
		return 1;
	return 0;
}

static inline struct tcf_ematch *tcf_em_get_match(struct tcf_ematch_tree *t, int index)
{
	return &t->matches[index];
}

extern "C" {
// ---- kinds and chains ----
int register_tcf_proto_ops(struct tcf_proto_ops *ops);
int unregister_tcf_proto_ops(struct tcf_proto_ops *ops);
const struct tcf_proto_ops *tcf_proto_lookup_ops(struct nlattr *kind);
int tc_classify_compat(struct sk_buff *skb, const struct tcf_proto *tp, struct tcf_result *res);
int tc_classify(struct sk_buff *skb, const struct tcf_proto *tp, struct tcf_result *res);
bool tcf_destroy(struct tcf_proto *tp, bool force);
void tcf_destroy_chain(struct tcf_proto __rcu **fl);

// ---- extensions ----
int tcf_exts_validate(struct net *net, struct tcf_proto *tp, struct nlattr **tb,
		      struct nlattr *rate_tlv, struct tcf_exts *exts, bool ovr);
void tcf_exts_destroy(struct tcf_exts *exts);
void tcf_exts_change(struct tcf_proto *tp, struct tcf_exts *dst, struct tcf_exts *src);
int tcf_exts_dump(struct sk_buff *skb, struct tcf_exts *exts);
int tcf_exts_dump_stats(struct sk_buff *skb, struct tcf_exts *exts);

// ---- extended matches ----
int tcf_em_register(struct tcf_ematch_ops *ops);
void tcf_em_unregister(struct tcf_ematch_ops *ops);
struct tcf_ematch_ops *tcf_em_lookup(u16 kind);
int tcf_em_tree_validate(struct tcf_proto *tp, struct nlattr *nla, struct tcf_ematch_tree *tree);
void tcf_em_tree_destroy(struct tcf_ematch_tree *tree);
int tcf_em_tree_dump(struct sk_buff *skb, struct tcf_ematch_tree *tree, int tlv);
int __tcf_em_tree_match(struct sk_buff *skb, struct tcf_ematch_tree *tree,
			struct tcf_pkt_info *info);
}

static inline int tcf_em_tree_match(struct sk_buff *skb, struct tcf_ematch_tree *tree,
				    struct tcf_pkt_info *info)
{
	if (tree->hdr.nmatches)
		return __tcf_em_tree_match(skb, tree, info);
	return 1;
}
