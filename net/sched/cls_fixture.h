// Test fixtures of the classification suites (test image only): attribute builders, a classifier
// instance on a discipline of the loopback device, and test kinds of extended match.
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
static inline struct sk_buff *fx_attr_buf(void)
{
	return alloc_skb(4096, GFP_KERNEL);
}

static inline struct nlattr *fx_first(struct sk_buff *skb)
{
	return (struct nlattr *)skb->data;
}

// ---- a classifier instance without a chain ------------------------------------------------------

// Only dev_queue is read through it (the namespace of its device).
static struct Qdisc fx_qdisc;
static struct tcf_proto fx_tp;

static inline struct tcf_proto *fx_proto(void)
{
	fx_qdisc.dev_queue = netdev_get_tx_queue(init_net.loopback_dev, 0);
	fx_tp.q = &fx_qdisc;
	return &fx_tp;
}

// ---- test kinds of extended match --------------------------------------------------------------

// Kind FX_EM_VALUE: a simple match whose 32-bit value is its result; every call is logged.
// Kind FX_EM_CFG: a configured match (at least 2 bytes, copied by its change; a first byte of
// 0xff is refused), with its destroys counted; it matches when its first byte is odd.
#define FX_EM_VALUE 200
#define FX_EM_CFG 201
#define FX_EM_REFUSED (-EBADMSG)

struct fx_em_log {
	int calls[64];
	int ncalls;
	int destroys;
	int changes;
};
static struct fx_em_log fx_em;

// The element index of a call: matchid carries it in these tests.
static int fx_em_value_match(struct sk_buff *, struct tcf_ematch *m, struct tcf_pkt_info *)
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

static struct tcf_ematch_ops fx_em_value_ops = {
	.kind = FX_EM_VALUE,
	.datalen = 0,
	.change = nullptr,
	.match = fx_em_value_match,
	.destroy = nullptr,
	.dump = nullptr,
	.owner = nullptr,
	.link = {},
};

static struct tcf_ematch_ops fx_em_cfg_ops = {
	.kind = FX_EM_CFG,
	.datalen = 2,
	.change = fx_em_cfg_change,
	.match = fx_em_cfg_match,
	.destroy = fx_em_cfg_destroy,
	.dump = nullptr,
	.owner = nullptr,
	.link = {},
};

// One element of a tree as a test writes it.
struct fx_em {
	u16 kind;
	u16 flags;
	u32 value; // container target, simple value, or the first byte of a configuration
	int cfglen; // bytes of configuration; a simple or container element gives 4
};

#define FX_SIMPLE(v, rel) { FX_EM_VALUE, (u16)(TCF_EM_SIMPLE | (rel)), (u32)(v), 4 }
#define FX_SIMPLE_INV(v, rel) { FX_EM_VALUE, (u16)(TCF_EM_SIMPLE | TCF_EM_INVERT | (rel)), (u32)(v), 4 }
#define FX_CONT(to, flags) { TCF_EM_CONTAINER, (u16)(flags), (u32)(to), 4 }
#define FX_CFG(first, len, rel) { FX_EM_CFG, (u16)(rel), (u32)(first), (len) }

// Writes a tree attribute of type tlv: nmatches from the header (may differ from n), elements
// numbered 1..n in order, matchid = element index.
static inline int fx_put_tree(struct sk_buff *skb, int tlv, u16 nmatches, const struct fx_em *e,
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
		if (e[i].cfglen == 4 && e[i].kind != FX_EM_CFG)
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

static inline void fx_em_reset(void)
{
	memset(&fx_em, 0, sizeof(fx_em));
}
