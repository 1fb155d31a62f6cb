// Test fixtures of the classification suites (test image only): attribute and request builders,
// a bare classifier instance on the loopback device, test kinds of extended match, a test action
// kind, a test classifier kind and a classful test qdisc whose classes carry filter chains.
//
// The test kinds are defined once, in cls_fixture_test.cc, so that every suite uses the same
// registered objects.
#pragma once
#include <norvo/ktest.h>
#include <norvo/skbuff.h>
#include <norvo/string.h>
#include <norvo/netdevice.h>
#include <net/netlink.h>
#include <net/net_namespace.h>
#include <net/pkt_cls.h>

// ---- attribute building -----------------------------------------------------------------------

// A scratch buffer for attributes handed straight to the code under test.
static inline struct sk_buff *cls_attr_buf(void)
{
	return alloc_skb(4096, GFP_KERNEL);
}

static inline struct nlattr *cls_first(struct sk_buff *skb)
{
	return (struct nlattr *)skb->data;
}

// ---- a classifier instance without a chain ------------------------------------------------------

// Only dev_queue is read through it (the namespace of its device).
inline struct Qdisc cls_qdisc;
inline struct tcf_proto cls_tp;

static inline struct tcf_proto *cls_proto(void)
{
	cls_qdisc.dev_queue = netdev_get_tx_queue(init_net.loopback_dev, 0);
	cls_tp.q = &cls_qdisc;
	return &cls_tp;
}

// ---- test kinds of extended match --------------------------------------------------------------

// Kind CLS_EM_VALUE: a simple match whose 32-bit value is its result; every call is logged.
// Kind CLS_EM_CFG: a configured match (at least 2 bytes, copied by its change; a first byte of
// 0xff is refused), with its destroys counted; it matches when its first byte is odd.
#define CLS_EM_VALUE 200
#define CLS_EM_CFG 201
#define CLS_EM_REFUSED (-EBADMSG)

struct cls_em_log {
	int calls[64];
	int ncalls;
	int destroys;
	int changes;
};

extern "C" {
extern struct cls_em_log cls_em;
extern struct tcf_ematch_ops cls_em_value_ops;
extern struct tcf_ematch_ops cls_em_cfg_ops;
int cls_em_value_match(struct sk_buff *, struct tcf_ematch *m, struct tcf_pkt_info *);
// Registers both kinds once.
void cls_em_setup(void);
}

// One element of a tree as a test writes it.
struct cls_em {
	u16 kind;
	u16 flags;
	u32 value; // container target, simple value, or the first byte of a configuration
	int cfglen; // bytes of configuration; a simple or container element gives 4
};

#define CLS_SIMPLE(v, rel) { CLS_EM_VALUE, (u16)(TCF_EM_SIMPLE | (rel)), (u32)(v), 4 }
#define CLS_SIMPLE_INV(v, rel) { CLS_EM_VALUE, (u16)(TCF_EM_SIMPLE | TCF_EM_INVERT | (rel)), (u32)(v), 4 }
#define CLS_CONT(to, flags) { TCF_EM_CONTAINER, (u16)(flags), (u32)(to), 4 }
#define CLS_CFG(first, len, rel) { CLS_EM_CFG, (u16)(rel), (u32)(first), (len) }

// Writes a tree attribute of type tlv: nmatches from the header (may differ from n), elements
// numbered 1..n in order, matchid = element index.
static inline int cls_put_tree(struct sk_buff *skb, int tlv, u16 nmatches, const struct cls_em *e,
			      int n)
{
	struct tcf_ematch_tree_hdr h = { nmatches, 7 };
	struct nlattr *top = nla_nest_start(skb, tlv);
	struct nlattr *list;

	if (!top || nla_put(skb, TCA_EMATCH_TREE_HDR, sizeof(h), &h))
		return -1;
	list = nla_nest_start(skb, TCA_EMATCH_TREE_LIST);
	if (!list)
		return -1;
	for (int i = 0; i < n; i++) {
		u8 buf[sizeof(struct tcf_ematch_hdr) + 64] = {};
		struct tcf_ematch_hdr eh = { (u16)i, e[i].kind, e[i].flags, 0 };

		memcpy(buf, &eh, sizeof(eh));
		if (e[i].cfglen == 4 && e[i].kind != CLS_EM_CFG)
			memcpy(buf + sizeof(eh), &e[i].value, 4);
		else
			for (int b = 0; b < e[i].cfglen; b++)
				buf[sizeof(eh) + b] = (u8)(e[i].value + b);
		if (nla_put(skb, i + 1, sizeof(eh) + e[i].cfglen, buf))
			return -1;
	}
	nla_nest_end(skb, list);
	nla_nest_end(skb, top);
	return 0;
}

static inline void cls_em_reset(void)
{
	memset(&cls_em, 0, sizeof(cls_em));
}

// ---- a test action kind -------------------------------------------------------------------------

#include <norvo/module.h>
#include <norvo/netlink.h>
#include <net/rtnetlink.h>
#include <net/act_api.h>
#include <net/pkt_sched.h>
#include "../core/rtnl_fixture.h"

// "fxact": its options are one cls_act_parm; it returns its verdict, after `repeats` runs that
// return TC_ACT_REPEAT, and may mark the packet munged. A verdict of CLS_ACT_REFUSE is refused by
// its init. Every run is logged with the instance's index.
#define CLS_ACT_TYPE 90
#define CLS_ACT_REFUSE 99
#define CLS_ACT_PARMS 1

struct cls_act_parm {
	u32 index;
	int verdict;
	int repeats;
	int munge;
	// filled by the dump
	int refcnt;
	int bindcnt;
};

struct cls_act {
	struct tcf_common common;
	int verdict;
	int repeats;
	int repeats_left;
	int munge;
};

struct cls_act_log {
	u32 runs[64];
	int nruns;
	int cleanups;
};

extern "C" {
extern struct cls_act_log cls_act_log;
// A module record of the test's own, so that the module references the code under test keeps
// can be counted.
extern struct module cls_act_module;
extern struct tc_action_ops cls_act_ops;
int cls_act_act(struct sk_buff *skb, const struct tc_action *a, struct tcf_result *);
int cls_act_init(struct net *, struct nlattr *nla, struct nlattr *est, struct tc_action *a,
		int ovr, int bind);
int cls_act_dump(struct sk_buff *skb, struct tc_action *a, int bind, int ref);
// Registers the kind once.
void cls_act_setup(void);
}

static inline int cls_act_modrefs(void)
{
	return (int)module_refcount(&cls_act_module);
}

// The instance with this index, or null (under RTNL).
static inline struct cls_act *cls_act_find(u32 index)
{
	struct tc_action a = {};

	a.ops = &cls_act_ops;
	if (!tcf_hash_search(&a, index))
		return nullptr;
	return (struct cls_act *)a.priv;
}

// One member of an action table: kind "fxact" with the given parameters.
struct cls_act_def {
	int member; // attribute number (order); 0 ends a table
	u32 index;
	int verdict;
	int repeats;
	int munge;
};

static inline int cls_put_action(struct sk_buff *skb, const struct cls_act_def &s,
				const char *kind = "fxact")
{
	struct cls_act_parm parm = { s.index, s.verdict, s.repeats, s.munge, 0, 0 };
	struct nlattr *m = nla_nest_start(skb, s.member);

	if (!m || nla_put_string(skb, TCA_ACT_KIND, kind) ||
	    nla_put(skb, TCA_ACT_OPTIONS, sizeof(parm), &parm) ||
	    nla_put_u32(skb, TCA_ACT_INDEX, s.index))
		return -1;
	nla_nest_end(skb, m);
	return 0;
}

// A table attribute of type tlv holding the members of defs (up to the first member 0).
static inline struct nlattr *cls_put_action_table(struct sk_buff *skb, int tlv,
						 const struct cls_act_def *defs, int n)
{
	struct nlattr *tab = nla_nest_start(skb, tlv);

	if (!tab)
		return nullptr;
	for (int i = 0; i < n && defs[i].member; i++)
		if (cls_put_action(skb, defs[i]))
			return nullptr;
	nla_nest_end(skb, tab);
	return tab;
}

// ---- routing-netlink requests -------------------------------------------------------------------

// Starts a request of the given type with a zeroed header of hdrlen bytes.
static inline struct nlmsghdr *cls_req_start(struct sk_buff *skb, int type, u16 flags, int hdrlen)
{
	static u32 seq;
	struct nlmsghdr *nlh = nlmsg_put(skb, 0, ++seq, type, hdrlen, NLM_F_REQUEST | flags);

	if (nlh)
		memset(nlmsg_data(nlh), 0, hdrlen);
	return nlh;
}

// Sends a finished request and returns the error of its acknowledgement; the messages before the
// acknowledgement (replies, echoes) stay in rdbuf, reachable through cls_replies.
inline int cls_replies_len;

static inline int cls_req_send(struct socket *s, struct sk_buff *skb, struct nlmsghdr *nlh)
{
	int n;

	nlmsg_end(skb, nlh);
	nlh->nlmsg_flags |= NLM_F_ACK;
	n = rt_send(s, skb->data, skb->len);
	if (n < 0)
		return 10000 + n;
	cls_replies_len = 0;
	// Replies and the acknowledgement may come in separate reads.
	for (int reads = 0; reads < 8; reads++) {
		static u8 keep[8192];
		n = rt_read(s);
		if (n <= 0)
			return 20000 + n;
		struct nlmsghdr *h = (struct nlmsghdr *)rdbuf;
		int rem = n;

		for (; nlmsg_ok(h, rem); h = nlmsg_next(h, &rem)) {
			if (h->nlmsg_type == NLMSG_ERROR) {
				int err = ((struct nlmsgerr *)nlmsg_data(h))->error;

				memcpy(rdbuf, keep, cls_replies_len);
				return err;
			}
			if (cls_replies_len + (int)NLMSG_ALIGN(h->nlmsg_len) <= (int)sizeof(keep)) {
				memcpy(keep + cls_replies_len, h, h->nlmsg_len);
				cls_replies_len += NLMSG_ALIGN(h->nlmsg_len);
			}
		}
	}
	return 30000;
}

static inline struct nlmsghdr *cls_reply(int i)
{
	struct nlmsghdr *h = (struct nlmsghdr *)rdbuf;
	int rem = cls_replies_len;

	for (; nlmsg_ok(h, rem); h = nlmsg_next(h, &rem))
		if (i-- == 0)
			return h;
	return nullptr;
}

// The cls_act_parm of one member of an action table; false when it is not an "fxact" dump.
static inline bool cls_parse_member(const struct nlattr *member, struct cls_act_parm *out,
				   char *kind = nullptr)
{
	struct nlattr *a[TCA_ACT_MAX + 1];
	struct nlattr *o[CLS_ACT_PARMS + 1];

	if (nla_parse(a, TCA_ACT_MAX, (struct nlattr *)nla_data(member), nla_len(member),
		      nullptr) < 0 || !a[TCA_ACT_OPTIONS])
		return false;
	if (kind && a[TCA_ACT_KIND])
		nla_strlcpy(kind, a[TCA_ACT_KIND], 16);
	if (nla_parse(o, CLS_ACT_PARMS, (struct nlattr *)nla_data(a[TCA_ACT_OPTIONS]),
		      nla_len(a[TCA_ACT_OPTIONS]), nullptr) < 0 || !o[CLS_ACT_PARMS] ||
	    nla_len(o[CLS_ACT_PARMS]) < (int)sizeof(*out))
		return false;
	memcpy(out, nla_data(o[CLS_ACT_PARMS]), sizeof(*out));
	return true;
}

// The same for member `member` of an action table.
static inline bool cls_parse_action(const struct nlattr *tab, int member, struct cls_act_parm *out,
				   char *kind = nullptr)
{
	const struct nlattr *m;
	int rem;

	if (!tab)
		return false;
	nla_for_each_nested(m, tab, rem)
		if (nla_type(m) == member)
			return cls_parse_member(m, out, kind);
	return false;
}

// The action table of an action message.
static inline struct nlattr *cls_action_tab(const struct nlmsghdr *nlh)
{
	struct nlattr *tb[TCAA_MAX + 1];

	if (!nlh || nlmsg_parse(nlh, sizeof(struct tcamsg), tb, TCAA_MAX, nullptr) < 0)
		return nullptr;
	return tb[TCA_ACT_TAB];
}

// ---- a test classifier kind and a test qdisc with filter chains ---------------------------------

#include "sch_fixture.h"

// "fxcls": elements are kept in handle order of creation. Options (nested in TCA_OPTIONS):
// FXCLS_PARMS, one cls_cls_parm, FXCLS_ACT, an action table, and FXCLS_EMATCH, a match tree. An
// element matches when its tree does and its result is not negative (or it has actions, whose
// verdict then counts); it sets the result's classid. Its classifications are counted.
#define FXCLS_PARMS 1
#define FXCLS_ACT 2
#define FXCLS_EMATCH 3
#define FXCLS_MAX 3

struct cls_cls_parm {
	u32 classid;
	int result;
};

struct cls_filter {
	struct list_head link;
	u32 handle;
	struct cls_cls_parm parm;
	struct tcf_exts exts;
	struct tcf_ematch_tree ematches;
	struct rcu_head rcu;
};

struct cls_cls_head {
	struct list_head filters;
	u32 next_handle;
	struct rcu_head rcu;
};

struct cls_cls_log {
	int classifies;
	int destroys; // instances freed
};

// "fxq": a classful qdisc with three classes (minors 1 to 3) and a filter chain on itself and
// on each class. It queues nothing.
struct cls_q_priv {
	struct tcf_proto *chains[4];
};

extern "C" {
extern struct cls_cls_log cls_cls_log;
extern struct tcf_proto_ops cls_cls_ops;
extern struct Qdisc_ops cls_q_ops;
// Registers both once.
void cls_cls_setup(void);
}

// A test device (up, one queue) with an "fxq" root of handle 1; nullptr on failure.
static inline struct net_device *cls_cls_dev(struct ktest *t, struct socket *s)
{
	struct net_device *dev = tdev_register(t, "fxc%d");
	struct tc_req r;

	if (!dev)
		return nullptr;
	rtnl_lock();
	int up = dev_open(dev);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, up, 0);
	tc_req_init(&r, RTM_NEWQDISC, NLM_F_CREATE | NLM_F_EXCL, dev->ifindex, TC_H_ROOT, 0x10000);
	tc_req_kind(&r, "fxq");
	int err = tc_do(s, &r);
	KTEST_EXPECT_EQ(t, err, 0);
	if (err) {
		tdev_unregister(dev);
		return nullptr;
	}
	return dev;
}

// A suite's start: a routing socket into *s, the fixture kinds registered, and a device from
// cls_cls_dev; nullptr when the socket or the device could not be had.
static inline struct net_device *cls_cls_open(struct ktest *t, struct socket **s)
{
	*s = rt_open(t);
	cls_cls_setup();
	return *s ? cls_cls_dev(t, *s) : nullptr;
}

static inline struct cls_q_priv *cls_q(struct net_device *dev)
{
	return (struct cls_q_priv *)qdisc_priv(dev->qdisc);
}
