// The hook core: priority order and thresholds, each verdict's effect on the packet and the
// path's result, registration errors and the point's switch, writable packets, the IPv4 paths'
// hook points, and registration racing traversals on other CPUs.
#include <norvo/ktest.h>
#include <norvo/kthread.h>
#include <norvo/delay.h>
#include <norvo/sched.h>
#include <norvo/rcupdate.h>
#include <norvo/mm.h>
#include <norvo/gfp.h>
#include <net/ip.h>
#include "nf_fixture.h"
#include "../ipv4/ip_sock_fixture.h"

static void priority_order(struct ktest *t)
{
	// Registered out of order; equal priorities keep registration order (2 before 3).
	static const int ids[] = { 4, 2, 1, 3, 0 };
	static const int prios[] = { 50, 0, -100, 0, -200 };
	static const struct {
		int thresh;
		int want[5];
		int n;
	} cases[] = {
		{ INT_MIN, { 0, 1, 2, 3, 4 }, 5 },
		{ -100, { 1, 2, 3, 4 }, 4 },
		{ 0, { 2, 3, 4 }, 3 },
		{ 51, {}, 0 },
	};
	struct nf_fx_hook h[5];

	for (int i = 0; i < 5; i++) {
		nf_fx_hook_init(&h[i], ids[i], prios[i]);
		KTEST_ASSERT(t, nf_register_hook(&h[i].ops) == 0);
	}
	for (const auto &c : cases) {
		nf_fx_reset();
		struct sk_buff *skb = nf_fx_skb();
		KTEST_ASSERT(t, skb);
		KTEST_EXPECT_EQ(t, nf_fx_run(skb, c.thresh), NF_FX_OKFN_RESULT);
		KTEST_EXPECT_MSG(t, nf_fx_order_is(c.want, c.n), "threshold %d: %d hooks ran, first %d",
				 c.thresh, nf_fx.n, nf_fx.order[0]);
		KTEST_EXPECT_EQ(t, nf_fx.okfn_calls, 1);
	}
	for (int i = 0; i < 5; i++)
		nf_unregister_hook(&h[i].ops);
}

// The first hook's verdict script, and what follows from it.
static void verdicts(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned int v[2];
		int ret;
		int first_calls;
		bool second_ran;
		bool okfn;
		bool freed_by_core;
	} cases[] = {
		{ "accept", { NF_ACCEPT }, NF_FX_OKFN_RESULT, 1, true, true, false },
		{ "drop", { NF_DROP }, -EPERM, 1, false, false, true },
		{ "drop with error 113", { NF_DROP_ERR(-113) }, -113, 1, false, false, true },
		{ "stolen", { NF_STOLEN }, 0, 1, false, false, false },
		{ "stop", { NF_STOP }, NF_FX_OKFN_RESULT, 1, false, true, false },
		{ "repeat, then accept", { NF_REPEAT, NF_ACCEPT }, NF_FX_OKFN_RESULT, 2, true, true,
		  false },
		{ "repeat, then drop", { NF_REPEAT, NF_DROP_ERR(-EACCES) }, -EACCES, 2, false, false,
		  true },
		{ "queue, no handler", { NF_QUEUE_NR(3) }, 0, 1, false, false, true },
		{ "queue 3 with bypass, no handler",
		  { NF_QUEUE_NR(3) | NF_VERDICT_FLAG_QUEUE_BYPASS }, NF_FX_OKFN_RESULT, 1, true, true,
		  false },
		{ "unknown verdict 9", { 9 }, -EPERM, 1, false, false, true },
	};
	struct nf_fx_hook first, second;

	for (const auto &c : cases) {
		nf_fx_hook_init(&first, 1, 0);
		first.verdicts[0] = c.v[0];
		first.verdicts[1] = c.v[1];
		first.nverdicts = c.v[1] ? 2 : 1;
		nf_fx_hook_init(&second, 2, 10);
		KTEST_ASSERT(t, nf_register_hook(&first.ops) == 0);
		KTEST_ASSERT(t, nf_register_hook(&second.ops) == 0);

		nf_fx_reset();
		struct sk_buff *skb = nf_fx_skb();
		KTEST_ASSERT(t, skb);
		int ret = nf_fx_run(skb);
		KTEST_EXPECT_MSG(t, ret == c.ret, "%s: result %d", c.name, ret);
		KTEST_EXPECT_MSG(t, first.calls == c.first_calls, "%s: first hook ran %d times",
				 c.name, first.calls);
		KTEST_EXPECT_MSG(t, (second.calls == 1) == c.second_ran, "%s: second hook %d",
				 c.name, second.calls);
		KTEST_EXPECT_MSG(t, (nf_fx.okfn_calls == 1) == c.okfn, "%s: continuation %d",
				 c.name, nf_fx.okfn_calls);
		if (c.freed_by_core || c.okfn) {
			KTEST_EXPECT_MSG(t, atomic_read(&nf_fx.freed) == 1, "%s: freed %d", c.name,
					 atomic_read(&nf_fx.freed));
		} else {
			// Stolen: the hook owns it now (here: nobody did anything with it).
			KTEST_EXPECT_MSG(t, atomic_read(&nf_fx.freed) == 0, "%s: freed", c.name);
			kfree_skb(skb);
		}
		nf_unregister_hook(&second.ops);
		nf_unregister_hook(&first.ops);
	}
}

// Records the id in ops->priv.
static unsigned int nf_fx_priv_hookfn(const struct nf_hook_ops *ops, struct sk_buff *,
				      const struct nf_hook_state *)
{
	if (nf_fx.n < (int)ARRAY_SIZE(nf_fx.order))
		nf_fx.order[nf_fx.n++] = (int)(unsigned long)ops->priv;
	return NF_ACCEPT;
}

static void registration(struct ktest *t)
{
	struct static_key *key = &nf_hooks_needed[NF_FX_PF][NF_FX_HOOK];
	struct nf_hook_ops h[3] = {};
	int before = static_key_count(key);
	static const int want[] = { 1, 3, 2 };

	for (int i = 0; i < 3; i++) {
		h[i].hook = nf_fx_priv_hookfn;
		h[i].priv = (void *)(unsigned long)(i + 1);
		h[i].pf = NF_FX_PF;
		h[i].hooknum = NF_FX_HOOK;
		h[i].priority = i == 1 ? 5 : 0;
	}

	// Points outside the tables are refused, not written past.
	h[0].pf = NFPROTO_NUMPROTO;
	KTEST_EXPECT_EQ(t, nf_register_hook(&h[0]), -EINVAL);
	h[0].pf = NF_FX_PF;
	h[0].hooknum = NF_MAX_HOOKS;
	KTEST_EXPECT_EQ(t, nf_register_hook(&h[0]), -EINVAL);
	h[0].hooknum = NF_FX_HOOK;

	// A batch whose last member is bad leaves nothing registered.
	h[2].hooknum = 200;
	KTEST_EXPECT_EQ(t, nf_register_hooks(h, 3), -EINVAL);
	KTEST_EXPECT(t, list_empty(&nf_hooks[NF_FX_PF][NF_FX_HOOK]));
	KTEST_EXPECT_EQ(t, static_key_count(key), before);

	// A good batch switches the point on once per hook, and off again on removal.
	h[2].hooknum = NF_FX_HOOK;
	KTEST_ASSERT(t, nf_register_hooks(h, 3) == 0);
	KTEST_EXPECT_EQ(t, static_key_count(key), before + 3);
	nf_fx_reset();
	struct sk_buff *skb = nf_fx_skb();
	KTEST_ASSERT(t, skb);
	KTEST_EXPECT_EQ(t, nf_fx_run(skb), NF_FX_OKFN_RESULT);
	KTEST_EXPECT_MSG(t, nf_fx_order_is(want, 3), "%d hooks ran", nf_fx.n);
	nf_unregister_hooks(h, 3);
	KTEST_EXPECT_EQ(t, static_key_count(key), before);
	KTEST_EXPECT(t, list_empty(&nf_hooks[NF_FX_PF][NF_FX_HOOK]));

	// With the point empty again the packet goes straight on.
	nf_fx_reset();
	skb = nf_fx_skb();
	KTEST_ASSERT(t, skb);
	KTEST_EXPECT_EQ(t, nf_fx_run(skb), NF_FX_OKFN_RESULT);
	KTEST_EXPECT_EQ(t, nf_fx.n, 0);
}

// A packet of `linear` bytes in the head and `paged` in a page fragment.
static struct sk_buff *nf_fx_paged_skb(unsigned int linear, unsigned int paged)
{
	struct sk_buff *skb = nf_fx_skb();
	struct page *page;

	if (!skb)
		return NULL;
	skb_trim(skb, linear);
	if (paged) {
		page = alloc_page(GFP_KERNEL);
		if (!page) {
			kfree_skb(skb);
			return NULL;
		}
		memset(page_address(page), 0x33, paged);
		skb_add_rx_frag(skb, 0, page, 0, (int)paged, PAGE_SIZE);
	}
	return skb;
}

static void make_writable(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned int linear, paged;
		bool clone;
		unsigned int len;
		bool ok;
	} cases[] = {
		{ "linear, all of it", 40, 0, false, 40, true },
		{ "linear, one byte beyond", 40, 0, false, 41, false },
		{ "paged, into the fragment", 20, 100, false, 60, true },
		{ "paged, one byte beyond", 20, 100, false, 121, false },
		{ "cloned head", 40, 0, true, 20, true },
		{ "cloned, paged", 20, 100, true, 120, true },
	};

	for (const auto &c : cases) {
		struct sk_buff *skb = nf_fx_paged_skb(c.linear, c.paged);
		struct sk_buff *clone = NULL;
		KTEST_ASSERT(t, skb);
		if (c.clone) {
			clone = skb_clone(skb, GFP_KERNEL);
			KTEST_ASSERT(t, clone);
		}
		unsigned char *data = skb->data;
		unsigned int len = skb->len, headlen = skb_headlen(skb);

		bool ok = skb_make_writable(skb, c.len);
		KTEST_EXPECT_MSG(t, ok == c.ok, "%s: %d", c.name, ok);
		KTEST_EXPECT_MSG(t, skb->len == len, "%s: length %u", c.name, skb->len);
		if (!ok) {
			KTEST_EXPECT_MSG(t, skb->data == data && skb_headlen(skb) == headlen,
					 "%s: changed", c.name);
		} else {
			KTEST_EXPECT_MSG(t, skb_headlen(skb) >= c.len, "%s: head %u", c.name,
					 skb_headlen(skb));
			// Writing what was made writable must not show in the clone.
			memset(skb->data, 0xee, c.len);
			if (clone)
				KTEST_EXPECT_MSG(t, clone->data[0] == 0x5a && clone->len == len,
						 "%s: clone sees %02x", c.name, clone->data[0]);
		}
		kfree_skb(clone);
		kfree_skb(skb);
	}
}

// ---- connection-tracker entry points ----

static int attach_calls;
static const struct sk_buff *attach_from;

static void fx_attach(struct sk_buff *, const struct sk_buff *skb)
{
	attach_calls++;
	attach_from = skb;
}

static void tracker_attach(struct ktest *t)
{
	static const struct {
		const char *name;
		bool state;
		bool tracker;
		bool called;
	} cases[] = {
		{ "state and tracker", true, true, true },
		{ "no state", false, true, false },
		{ "no tracker", true, false, false },
	};
	struct nf_conntrack ct = {};
	struct sk_buff *skb = nf_fx_skb(), *copy = nf_fx_skb();

	KTEST_ASSERT(t, skb && copy);
	for (const auto &c : cases) {
		attach_calls = 0;
		attach_from = NULL;
		skb->nfct = c.state ? &ct : NULL;
		rcu_assign_pointer(ip_ct_attach, c.tracker ? fx_attach : NULL);
		nf_ct_attach(copy, skb);
		KTEST_EXPECT_MSG(t, (attach_calls == 1 && attach_from == skb) == c.called,
				 "%s: %d calls", c.name, attach_calls);
	}
	RCU_INIT_POINTER(ip_ct_attach, NULL);
	synchronize_rcu();
	// No tracker state may reach the release of a buffer without a tracker.
	skb->nfct = NULL;
	kfree_skb(copy);
	kfree_skb(skb);
}

// ---- the IPv4 paths ----

#define NF_FX_PROTO 253

// Records each IPv4 point a packet of the fixture protocol passes; answers `ipv4_verdict` at
// local-out.
static int ipv4_seen[8], ipv4_nseen;
static unsigned int ipv4_verdict;

static unsigned int ipv4_hookfn(const struct nf_hook_ops *ops, struct sk_buff *skb,
				const struct nf_hook_state *state)
{
	if (ip_hdr(skb)->protocol != NF_FX_PROTO)
		return NF_ACCEPT;
	if (ipv4_nseen < 8)
		ipv4_seen[ipv4_nseen++] = (int)state->hook;
	// The state names the point the ops were registered for.
	if (state->hook != ops->hooknum || state->pf != NFPROTO_IPV4)
		return NF_DROP;
	return state->hook == NF_INET_LOCAL_OUT ? ipv4_verdict : NF_ACCEPT;
}

static void ipv4_points(struct ktest *t)
{
	static const unsigned int points[] = { NF_INET_PRE_ROUTING, NF_INET_LOCAL_IN,
					       NF_INET_LOCAL_OUT, NF_INET_POST_ROUTING };
	static const struct {
		const char *name;
		unsigned int verdict;
		int ret;
		int seen[4];
		int nseen;
		bool received;
	} cases[] = {
		{ "accepted", NF_ACCEPT, 6,
		  { NF_INET_LOCAL_OUT, NF_INET_POST_ROUTING, NF_INET_PRE_ROUTING, NF_INET_LOCAL_IN },
		  4, true },
		{ "dropped at local-out with host unreachable", NF_DROP_ERR(-EHOSTUNREACH),
		  -EHOSTUNREACH, { NF_INET_LOCAL_OUT }, 1, false },
	};
	struct nf_hook_ops ops[4] = {};
	lo_guard lo;
	char buf[64];

	for (int i = 0; i < 4; i++) {
		ops[i].hook = ipv4_hookfn;
		ops[i].pf = NFPROTO_IPV4;
		ops[i].hooknum = points[i];
	}
	KTEST_ASSERT(t, nf_register_hooks(ops, 4) == 0);
	struct socket *sock = ipsk_socket(t, SOCK_RAW, NF_FX_PROTO);
	if (!sock)
		goto out;
	for (const auto &c : cases) {
		ipv4_nseen = 0;
		ipv4_verdict = c.verdict;
		int ret = ipsk_send(sock, IPSK_LO, "packet", 6);
		KTEST_EXPECT_MSG(t, ret == c.ret, "%s: send %d", c.name, ret);
		KTEST_EXPECT_MSG(t, ipv4_nseen == c.nseen &&
					    !memcmp(ipv4_seen, c.seen, sizeof(int) * (size_t)c.nseen),
				 "%s: %d points, first %d", c.name, ipv4_nseen, ipv4_seen[0]);
		ret = ipsk_recv(sock, buf, sizeof(buf));
		KTEST_EXPECT_MSG(t, (ret == 20 + 6) == c.received, "%s: receive %d", c.name, ret);
	}
	sock_release(sock);
out:
	nf_unregister_hooks(ops, 4);
}

// ---- registration racing traversals ----

static atomic_t race_stop, race_runs;

static unsigned int race_hookfn(const struct nf_hook_ops *, struct sk_buff *,
				const struct nf_hook_state *)
{
	return NF_ACCEPT;
}

static int race_okfn(struct sock *, struct sk_buff *skb)
{
	kfree_skb(skb);
	return 1;
}

static int race_traverse(void *)
{
	while (!atomic_read(&race_stop)) {
		struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);

		if (skb) {
			local_bh_disable();
			NF_HOOK(NF_FX_PF, NF_FX_HOOK - 1, NULL, skb, NULL, NULL, race_okfn);
			local_bh_enable();
			atomic_inc(&race_runs);
		}
		// Between traversals this thread is in no read-side section: it says so, as a
		// long-running kernel loop does. A grace period would otherwise wait until the
		// scheduler forces this CPU through a switch, and each unregistration waits out one.
		if (!cond_resched())
			rcu_all_qs();
	}
	atomic_inc(&race_stop);
	return 0;
}

// Hooks come and go while other CPUs pass packets through the point; every traversal ends in
// the continuation and nothing is left registered.
static void registration_races_traversal(struct ktest *t)
{
	enum { NTHREADS = 3, ROUNDS = 50 };
	struct nf_hook_ops ops[4] = {};

	for (int i = 0; i < 4; i++) {
		ops[i].hook = race_hookfn;
		ops[i].pf = NF_FX_PF;
		ops[i].hooknum = NF_FX_HOOK - 1;
		ops[i].priority = (i * 37) % 5 - 2;
	}
	atomic_set(&race_stop, 0);
	atomic_set(&race_runs, 0);
	for (int i = 0; i < NTHREADS; i++)
		KTEST_ASSERT(t, !IS_ERR(kthread_run(race_traverse, NULL, "nf-race/%d", i)));
	for (int r = 0; r < ROUNDS; r++) {
		KTEST_ASSERT(t, nf_register_hooks(ops, 4) == 0);
		if (r % 8 == 0)
			msleep(1);
		nf_unregister_hooks(ops, 4);
	}
	atomic_set(&race_stop, 1);
	while (atomic_read(&race_stop) < 1 + NTHREADS)
		msleep(1);
	KTEST_EXPECT_GT(t, atomic_read(&race_runs), 0);
	KTEST_EXPECT(t, list_empty(&nf_hooks[NF_FX_PF][NF_FX_HOOK - 1]));
	KTEST_EXPECT_EQ(t, static_key_count(&nf_hooks_needed[NF_FX_PF][NF_FX_HOOK - 1]), 0);
}

KTEST_SUITE(nf_core,
	KTEST_CASE(priority_order),
	KTEST_CASE(verdicts),
	KTEST_CASE(registration),
	KTEST_CASE(make_writable),
	KTEST_CASE(tracker_attach),
	KTEST_CASE(ipv4_points),
	KTEST_CASE(registration_races_traversal));
