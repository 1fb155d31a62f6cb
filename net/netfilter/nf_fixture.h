// Test fixture of the packet-filter suites (test image only): hooks that record the order they
// ran in and answer from a script of verdicts, packets that count their release, and a
// continuation that counts its calls.
//
// The hooks sit on a point that no packet path uses (NF_FX_PF/NF_FX_HOOK), so that traffic of
// the running system never reaches them.
#pragma once
#include <norvo/ktest.h>
#include <norvo/netfilter.h>
#include <norvo/skbuff.h>
#include <norvo/string.h>
#include <norvo/atomic.h>
#include <norvo/bottom_half.h>
#include <norvo/preempt.h>
#include <net/netfilter/nf_queue.h>

#define NF_FX_PF NFPROTO_DECNET
#define NF_FX_HOOK 6

// What the hooks and the continuation saw, reset by nf_fx_reset.
struct nf_fx_record {
	int order[16]; // hook ids in calling order
	int n;
	int okfn_calls;
	bool okfn_bh_off; // bottom halves were disabled in the last continuation
	atomic_t freed; // fixture packets released
};

static struct nf_fx_record nf_fx;

// A hook answering its calls from `verdicts`; the last answer repeats.
struct nf_fx_hook {
	struct nf_hook_ops ops;
	int id;
	unsigned int verdicts[4];
	int nverdicts;
	int calls;
};

static inline void nf_fx_reset(void)
{
	memset(&nf_fx, 0, sizeof(nf_fx));
}

static inline unsigned int nf_fx_hookfn(const struct nf_hook_ops *ops, struct sk_buff *,
					const struct nf_hook_state *)
{
	struct nf_fx_hook *h = container_of(ops, struct nf_fx_hook, ops);
	int i = h->calls < h->nverdicts ? h->calls : h->nverdicts - 1;

	h->calls++;
	if (nf_fx.n < (int)ARRAY_SIZE(nf_fx.order))
		nf_fx.order[nf_fx.n++] = h->id;
	return h->nverdicts ? h->verdicts[i] : NF_ACCEPT;
}

static inline void nf_fx_hook_init(struct nf_fx_hook *h, int id, int priority,
				   unsigned int verdict = NF_ACCEPT, u8 pf = NF_FX_PF,
				   unsigned int hooknum = NF_FX_HOOK)
{
	memset(h, 0, sizeof(*h));
	h->ops.hook = nf_fx_hookfn;
	h->ops.pf = pf;
	h->ops.hooknum = hooknum;
	h->ops.priority = priority;
	h->id = id;
	h->verdicts[0] = verdict;
	h->nverdicts = 1;
}

static inline void nf_fx_destructor(struct sk_buff *)
{
	atomic_inc(&nf_fx.freed);
}

// A small packet whose release is counted in nf_fx.freed.
static inline struct sk_buff *nf_fx_skb(void)
{
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);

	if (!skb)
		return NULL;
	skb_reserve(skb, 32);
	skb_reset_network_header(skb);
	memset(skb_put(skb, 40), 0x5a, 40);
	skb->destructor = nf_fx_destructor;
	return skb;
}

// The continuation: counts its call and consumes the packet; its result is recognisable.
#define NF_FX_OKFN_RESULT 4242
static inline int nf_fx_okfn(struct sock *, struct sk_buff *skb)
{
	nf_fx.okfn_calls++;
	nf_fx.okfn_bh_off = in_softirq();
	kfree_skb(skb);
	return NF_FX_OKFN_RESULT;
}

// Runs a fixture packet through the fixture point with threshold `thresh`.
static inline int nf_fx_run(struct sk_buff *skb, int thresh = INT_MIN)
{
	return NF_HOOK_THRESH(NF_FX_PF, NF_FX_HOOK, NULL, skb, NULL, NULL, nf_fx_okfn, thresh);
}

// Whether the recorded order is exactly `want` (n ids).
static inline bool nf_fx_order_is(const int *want, int n)
{
	return nf_fx.n == n && !memcmp(nf_fx.order, want, sizeof(int) * (size_t)n);
}
