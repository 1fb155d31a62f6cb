// The policy database: selector matching, where policies are indexed (hash chain or inexact
// list), which one a lookup picks by priority and type, replacing and deleting, the walk, the
// flush, growth and threshold rebuilds, lifetimes and socket policies.
#include "xfrm_fixture.h"
#include <norvo/errno.h>
#include <norvo/err.h>
#include <net/sock.h>

// Rows are initialised by position with the destination first, and fields left out at the end are
// zero. A row that stops at the priority is therefore a policy of type XFRM_POLICY_TYPE_MAIN with
// action XFRM_POLICY_ALLOW.
struct pol_desc {
	u8 d[4];
	u8 plen_d;
	u8 s[4];
	u8 plen_s;
	u32 priority;
	u8 type;
	u8 action;
};

// Builds a policy that is in no database yet, so the caller owns its only reference. Protocol,
// ports, interface and lifetimes stay as xfrm_policy_alloc left them; cases that need more set it
// before inserting.
static struct xfrm_policy *mkpol(struct net *net, const struct pol_desc &p)
{
	struct xfrm_policy *pol = xfrm_policy_alloc(net, GFP_KERNEL);

	if (!pol)
		return NULL;
	pol->family = AF_INET;
	pol->selector.family = AF_INET;
	pol->selector.daddr.a4 = xfx_ip4(p.d[0], p.d[1], p.d[2], p.d[3]);
	pol->selector.prefixlen_d = p.plen_d;
	pol->selector.saddr.a4 = xfx_ip4(p.s[0], p.s[1], p.s[2], p.s[3]);
	pol->selector.prefixlen_s = p.plen_s;
	pol->priority = p.priority;
	pol->type = p.type;
	pol->action = p.action;
	return pol;
}

// Inserts and drops the creator's reference: the database then holds the only ones.
static struct xfrm_policy *addpol(struct ktest *t, struct net *net, int dir,
				  const struct pol_desc &p)
{
	struct xfrm_policy *pol = mkpol(net, p);
	int err;

	KTEST_EXPECT(t, pol);
	if (!pol)
		return NULL;
	// A last argument of 0 lets the insert replace a policy with the same selector and type; 1
	// would make it fail with -EEXIST.
	err = xfrm_policy_insert(dir, pol, 0);
	KTEST_EXPECT_EQ(t, err, 0);
	xfrm_pol_put(pol);
	// The pointer returned carries no reference of its own. It stays valid only while the policy
	// is in the database, so a case that reads the policy after replacing or deleting it must take
	// a hold first.
	return err ? NULL : pol;
}

// Compares pointers, not selectors, so an equal policy elsewhere on the list does not count. The
// list is walked without a lock: call this only when no insert or rebuild is running.
static bool on_inexact_list(struct net *net, int dir, struct xfrm_policy *pol)
{
	struct xfrm_policy *p;

	hlist_for_each_entry(p, &net->xfrm.policy_inexact[dir], bydst)
		if (p == pol)
			return true;
	return false;
}

// Takes the source before the destination, the reverse of pol_desc. The result may be NULL, an
// error pointer or a policy with a reference the caller must drop, hence the IS_ERR_OR_NULL test
// before each put. The UDP ports are arbitrary because mkpol selectors do not restrict them.
static struct xfrm_policy *lookup4(struct net *net, __be32 s, __be32 d, int dir)
{
	struct flowi fl = xfx_flow4(s, d, IPPROTO_UDP, 1000, 2000);

	return __xfrm_policy_lookup(net, &fl, AF_INET, dir);
}

// ---- selector matching ----

static void selector_match_table(struct ktest *t)
{
	static const struct {
		const char *what;
		u8 sel_proto;
		// A port counts only in the bits its mask sets: mask 0 ignores the port, 0xffff demands an
		// exact match.
		u16 sport, sport_mask, dport, dport_mask;
		u8 plen_d;
		int sel_ifindex;
		u8 fl_proto;
		u32 fl_d; // last byte of 10.0.x.y destination (host order low 16 bits)
		// Handed to xfx_flow4 for each row, but they matter only for protocols that have ports.
		// The ESP row puts 7 here against a selector port of 7 and still expects no match.
		u16 fl_sport, fl_dport;
		// The selector compares the ICMP type with its source port and the code with its
		// destination port: sport 8 under a full mask accepts type 8 and refuses type 0, and dport
		// 3 accepts code 3.
		u8 icmp_type, icmp_code;
		// The upper half of the key is compared as the source port and the lower half as the
		// destination port, so 0x00010002 matches sport 1 with dport 2 but not the two swapped.
		u32 gre_key;
		int fl_oif;
		bool match;
	} cases[] = {
		{ "any /0", 0, 0, 0, 0, 0, 0, 0, IPPROTO_UDP, 0x0505, 1, 2, 0, 0, 0, 0, true },
		{ "/24 inside", 0, 0, 0, 0, 0, 24, 0, IPPROTO_UDP, 0x0105, 1, 2, 0, 0, 0, 0, true },
		{ "/24 outside", 0, 0, 0, 0, 0, 24, 0, IPPROTO_UDP, 0x0205, 1, 2, 0, 0, 0, 0, false },
		{ "/32 other host", 0, 0, 0, 0, 0, 32, 0, IPPROTO_UDP, 0x0106, 1, 2, 0, 0, 0, 0, false },
		{ "tcp port", IPPROTO_TCP, 0, 0, 80, 0xffff, 0, 0, IPPROTO_TCP, 0, 5, 80, 0, 0, 0, 0, true },
		{ "tcp other port", IPPROTO_TCP, 0, 0, 80, 0xffff, 0, 0, IPPROTO_TCP, 0, 5, 81, 0, 0, 0, 0, false },
		{ "proto differs", IPPROTO_TCP, 0, 0, 0, 0, 0, 0, IPPROTO_UDP, 0, 5, 80, 0, 0, 0, 0, false },
		{ "icmp echo type", IPPROTO_ICMP, 8, 0xffff, 0, 0, 0, 0, IPPROTO_ICMP, 0, 0, 0, 8, 0, 0, 0, true },
		{ "icmp reply type", IPPROTO_ICMP, 8, 0xffff, 0, 0, 0, 0, IPPROTO_ICMP, 0, 0, 0, 0, 0, 0, 0, false },
		{ "icmp code as dport", IPPROTO_ICMP, 0, 0, 3, 0xffff, 0, 0, IPPROTO_ICMP, 0, 0, 0, 3, 3, 0, 0, true },
		{ "gre key halves", IPPROTO_GRE, 1, 0xffff, 2, 0xffff, 0, 0, IPPROTO_GRE, 0, 0, 0, 0, 0, 0x00010002, 0, true },
		{ "gre key swapped", IPPROTO_GRE, 2, 0xffff, 1, 0xffff, 0, 0, IPPROTO_GRE, 0, 0, 0, 0, 0, 0x00010002, 0, false },
		{ "other proto has no ports", 0, 0, 0, 7, 0xffff, 0, 0, IPPROTO_ESP, 0, 0, 7, 0, 0, 0, 0, false },
		{ "ifindex", 0, 0, 0, 0, 0, 0, 3, IPPROTO_UDP, 0, 1, 2, 0, 0, 0, 3, true },
		{ "other ifindex", 0, 0, 0, 0, 0, 0, 3, IPPROTO_UDP, 0, 1, 2, 0, 0, 0, 4, false },
	};

	for (const auto &c : cases) {
		struct xfrm_selector sel = {};
		struct flowi fl;

		sel.family = AF_INET;
		sel.daddr.a4 = xfx_ip4(10, 0, 1, 5);
		sel.prefixlen_d = c.plen_d;
		sel.proto = c.sel_proto;
		sel.sport = htons(c.sport);
		sel.sport_mask = htons(c.sport_mask);
		sel.dport = htons(c.dport);
		sel.dport_mask = htons(c.dport_mask);
		sel.ifindex = c.sel_ifindex;

		fl = xfx_flow4(xfx_ip4(10, 9, 9, 9), xfx_ip4(10, 0, c.fl_d >> 8, c.fl_d & 0xff),
			       c.fl_proto, c.fl_sport, c.fl_dport);
		fl.u.ip4.flowi4_oif = c.fl_oif;
		// The ICMP and GRE fields share storage with the ports in the flow key, so they must be
		// written after xfx_flow4 has filled it in.
		if (c.fl_proto == IPPROTO_ICMP) {
			fl.u.ip4.fl4_icmp_type = c.icmp_type;
			fl.u.ip4.fl4_icmp_code = c.icmp_code;
		} else if (c.fl_proto == IPPROTO_GRE) {
			fl.u.ip4.fl4_gre_key = htonl(c.gre_key);
		}
		KTEST_EXPECT_MSG(t, xfrm_selector_match(&sel, &fl, AF_INET) == c.match, "%s",
				 c.what);
	}
}

static void selector_match_ipv6_partial_word(struct ktest *t)
{
	struct xfrm_selector sel = {};
	struct flowi fl;

	memset(&fl, 0, sizeof(fl));
	sel.family = AF_INET6;
	sel.daddr.a6[0] = htonl(0x20010db8);
	sel.daddr.a6[1] = htonl(0x12340000);
	sel.prefixlen_d = 48; // one whole word and half of the next
	fl.u.ip6.daddr.s6_addr32[0] = htonl(0x20010db8);
	// Only the upper 16 bits of this word fall inside the 48-bit prefix: 0x1234 agrees with the
	// selector and the ffff below it must be ignored, as must the last word.
	fl.u.ip6.daddr.s6_addr32[1] = htonl(0x1234ffff);
	fl.u.ip6.daddr.s6_addr32[3] = htonl(1);
	KTEST_EXPECT(t, xfrm_selector_match(&sel, &fl, AF_INET6));
	// 0x1235 differs from 0x1234 only in bit 48, the last one the prefix covers, so a mask one bit
	// too short would wrongly match here.
	fl.u.ip6.daddr.s6_addr32[1] = htonl(0x1235ffff);
	KTEST_EXPECT(t, !xfrm_selector_match(&sel, &fl, AF_INET6));
	// Families other than the two IP ones never match.
	KTEST_EXPECT(t, !xfrm_selector_match(&sel, &fl, AF_UNIX));
}

// ---- indexes and lookups ----

static void short_prefixes_go_to_the_inexact_list(struct ktest *t)
{
	struct net *net = xfx_net_create();
	struct xfrm_policy *exact, *wide;

	KTEST_ASSERT(t, net);
	exact = addpol(t, net, XFRM_POLICY_OUT, { { 10, 0, 0, 1 }, 32, { 10, 0, 0, 2 }, 32, 10 });
	wide = addpol(t, net, XFRM_POLICY_OUT, { { 10, 0, 0, 0 }, 24, { 10, 0, 0, 0 }, 24, 10 });
	KTEST_ASSERT(t, exact && wide);
	KTEST_EXPECT(t, !on_inexact_list(net, XFRM_POLICY_OUT, exact));
	KTEST_EXPECT(t, on_inexact_list(net, XFRM_POLICY_OUT, wide));
	KTEST_EXPECT_EQ(t, net->xfrm.policy_count[XFRM_POLICY_OUT], 2);

	// With thresholds of 24 bits and the rebuild done, the wide one is hashed too and both
	// still answer their flows.
	write_seqlock_bh(&net->xfrm.policy_hthresh.lock);
	// Both thresholds change inside one write section, so a reader of the seqlock cannot use a new
	// value for one end with an old value for the other.
	net->xfrm.policy_hthresh.lbits4 = 24;
	net->xfrm.policy_hthresh.rbits4 = 24;
	write_sequnlock_bh(&net->xfrm.policy_hthresh.lock);
	xfrm_policy_hash_rebuild(net);
	// The rebuild runs as queued work. Without this wait the check below could still find the
	// policy on the inexact list.
	flush_work(&net->xfrm.policy_hthresh.work);
	KTEST_EXPECT(t, !on_inexact_list(net, XFRM_POLICY_OUT, wide));

	// Neither address is one of the /32 hosts of the exact policy, so only the /24 policy can
	// answer.
	struct xfrm_policy *p = lookup4(net, xfx_ip4(10, 0, 0, 7), xfx_ip4(10, 0, 0, 9),
					XFRM_POLICY_OUT);
	KTEST_EXPECT(t, p == wide);
	if (!IS_ERR_OR_NULL(p))
		xfrm_pol_put(p);
	xfx_net_destroy(net);
}

static void lookup_by_priority(struct ktest *t)
{
	struct net *net = xfx_net_create();
	const __be32 s = xfx_ip4(10, 0, 0, 2), d = xfx_ip4(10, 0, 0, 1);
	struct xfrm_policy *exact10, *wide10, *wide5, *p;

	KTEST_ASSERT(t, net);
	exact10 = addpol(t, net, XFRM_POLICY_IN, { { 10, 0, 0, 1 }, 32, { 10, 0, 0, 2 }, 32, 10 });
	wide10 = addpol(t, net, XFRM_POLICY_IN, { { 10, 0, 0, 0 }, 8, { 0, 0, 0, 0 }, 0, 10 });

	// An inexact policy of equal priority does not beat the hashed one.
	p = lookup4(net, s, d, XFRM_POLICY_IN);
	KTEST_EXPECT(t, p == exact10);
	if (!IS_ERR_OR_NULL(p))
		xfrm_pol_put(p);

	// A strictly smaller priority value wins from the inexact list.
	wide5 = addpol(t, net, XFRM_POLICY_IN, { { 10, 0, 0, 0 }, 16, { 0, 0, 0, 0 }, 0, 5 });
	p = lookup4(net, s, d, XFRM_POLICY_IN);
	KTEST_EXPECT(t, p == wide5);
	if (!IS_ERR_OR_NULL(p))
		xfrm_pol_put(p);

	// Another direction sees none of them; a flow outside every selector neither.
	p = lookup4(net, s, d, XFRM_POLICY_OUT);
	KTEST_EXPECT(t, p == NULL);
	p = lookup4(net, s, xfx_ip4(11, 0, 0, 1), XFRM_POLICY_IN);
	KTEST_EXPECT(t, p == NULL);
	(void)wide10;
	xfx_net_destroy(net);
}

static void sub_type_is_found_first(struct ktest *t)
{
	struct net *net = xfx_net_create();
	struct xfrm_policy *main_, *sub, *p;

	KTEST_ASSERT(t, net);
	// The main policy has the better priority, 1 against 100, so finding the other one shows that
	// type is settled before priority is compared. The selectors are equal, yet neither insert
	// replaces the other because their types differ.
	main_ = addpol(t, net, XFRM_POLICY_OUT,
		       { { 10, 0, 0, 1 }, 32, { 10, 0, 0, 2 }, 32, 1, XFRM_POLICY_TYPE_MAIN });
	sub = addpol(t, net, XFRM_POLICY_OUT,
		     { { 10, 0, 0, 1 }, 32, { 10, 0, 0, 2 }, 32, 100, XFRM_POLICY_TYPE_SUB });
	p = lookup4(net, xfx_ip4(10, 0, 0, 2), xfx_ip4(10, 0, 0, 1), XFRM_POLICY_OUT);
	KTEST_EXPECT(t, p == sub);
	if (!IS_ERR_OR_NULL(p))
		xfrm_pol_put(p);

	int err;
	// The 1 asks for deletion. The policy comes back with a reference, which keeps it, and the
	// selector passed from inside it, alive until the put below.
	p = xfrm_policy_bysel_ctx(net, 0, XFRM_POLICY_TYPE_SUB, XFRM_POLICY_OUT, &sub->selector,
				  NULL, 1, &err);
	KTEST_EXPECT(t, p == sub);
	KTEST_EXPECT_EQ(t, err, 0);
	if (p)
		xfrm_pol_put(p);
	// With the sub policy gone, the same flow falls through to the main one.
	p = lookup4(net, xfx_ip4(10, 0, 0, 2), xfx_ip4(10, 0, 0, 1), XFRM_POLICY_OUT);
	KTEST_EXPECT(t, p == main_);
	if (!IS_ERR_OR_NULL(p))
		xfrm_pol_put(p);
	xfx_net_destroy(net);
}

static void replace_keeps_index_and_kills_the_old(struct ktest *t)
{
	struct net *net = xfx_net_create();
	const struct pol_desc desc = { { 10, 0, 0, 1 }, 32, { 10, 0, 0, 2 }, 32, 10 };
	struct xfrm_policy *old, *repl, *dup;

	KTEST_ASSERT(t, net);
	old = addpol(t, net, XFRM_POLICY_OUT, desc);
	KTEST_ASSERT(t, old);
	// The replacement drops the database's references to the old policy. This hold keeps it
	// readable for the dead flag and genid checks.
	xfrm_pol_hold(old);
	u32 index = old->index;
	int genid = atomic_read(&old->genid);

	dup = mkpol(net, desc);
	KTEST_EXPECT_EQ(t, xfrm_policy_insert(XFRM_POLICY_OUT, dup, 1), -EEXIST);
	KTEST_EXPECT_EQ(t, net->xfrm.policy_count[XFRM_POLICY_OUT], 1);
	// A refused policy was never linked, so no deletion marks it dead. The flag is set by hand
	// because the xfrm destructor requires it when the last reference goes.
	dup->walk.dead = 1;
	xfrm_pol_put(dup);

	repl = mkpol(net, desc);
	repl->action = XFRM_POLICY_BLOCK;
	KTEST_EXPECT_EQ(t, xfrm_policy_insert(XFRM_POLICY_OUT, repl, 0), 0);
	// The replacement takes over the old index, so an index handed out earlier still finds the
	// policy for this selector.
	KTEST_EXPECT_EQ(t, repl->index, index);
	KTEST_EXPECT(t, old->walk.dead);
	// Cached bundles remember the genid of their policy, so changing it makes those built on the
	// old policy stale.
	KTEST_EXPECT_NE(t, atomic_read(&old->genid), genid);
	KTEST_EXPECT_EQ(t, net->xfrm.policy_count[XFRM_POLICY_OUT], 1);

	int err;
	struct xfrm_policy *p = xfrm_policy_byid(net, 0, XFRM_POLICY_TYPE_MAIN, XFRM_POLICY_OUT,
						 index, 0, &err);
	KTEST_EXPECT(t, p == repl);
	if (p)
		xfrm_pol_put(p);
	// This policy was inserted directly rather than through addpol, so the creator's reference is
	// still held and must be dropped here.
	xfrm_pol_put(repl);
	xfrm_pol_put(old);
	xfx_net_destroy(net);
}

static void index_generation_and_byid(struct ktest *t)
{
	struct net *net = xfx_net_create();
	struct xfrm_policy *p[XFRM_POLICY_MAX], *q;
	int err;

	KTEST_ASSERT(t, net);
	for (int dir = 0; dir < XFRM_POLICY_MAX; dir++) {
		p[dir] = addpol(t, net, dir, { { 10, 0, 0, 1 }, 32, { 10, 0, 0, 2 }, 32, 1 });
		KTEST_ASSERT(t, p[dir]);
		// Index 0 on insert means that one is to be chosen, so a linked policy must never carry
		// it.
		KTEST_EXPECT_NE(t, p[dir]->index, 0);
		// The low three bits of an index hold the direction.
		KTEST_EXPECT_EQ(t, xfrm_policy_id2dir(p[dir]->index), dir);
	}
	// A requested index is honoured when free.
	q = mkpol(net, { { 10, 0, 0, 3 }, 32, { 10, 0, 0, 2 }, 32, 1 });
	// The direction bits must agree with the insert below: with XFRM_POLICY_FWD being 2, the index
	// is 0x1002.
	q->index = 0x1000 | XFRM_POLICY_FWD;
	KTEST_EXPECT_EQ(t, xfrm_policy_insert(XFRM_POLICY_FWD, q, 0), 0);
	KTEST_EXPECT_EQ(t, q->index, 0x1000 | XFRM_POLICY_FWD);
	xfrm_pol_put(q);

	// An index with another direction's bits is refused without a search.
	q = xfrm_policy_byid(net, 0, XFRM_POLICY_TYPE_MAIN, XFRM_POLICY_IN, p[XFRM_POLICY_OUT]->index,
			     0, &err);
	KTEST_EXPECT(t, q == NULL);
	KTEST_EXPECT_EQ(t, err, -ENOENT);

	u32 idx = p[XFRM_POLICY_IN]->index;
	// Looking up with the delete argument set unlinks the policy and returns it with a reference,
	// so it can still be inspected.
	q = xfrm_policy_byid(net, 0, XFRM_POLICY_TYPE_MAIN, XFRM_POLICY_IN, idx, 1, &err);
	KTEST_EXPECT(t, q == p[XFRM_POLICY_IN]);
	KTEST_EXPECT_EQ(t, err, 0);
	if (q) {
		KTEST_EXPECT(t, q->walk.dead);
		// A second delete finds the policy already unlinked and reports -ENOENT rather than
		// lowering the count again.
		KTEST_EXPECT_EQ(t, xfrm_policy_delete(q, XFRM_POLICY_IN), -ENOENT);
		xfrm_pol_put(q);
	}
	q = xfrm_policy_byid(net, 0, XFRM_POLICY_TYPE_MAIN, XFRM_POLICY_IN, idx, 0, &err);
	KTEST_EXPECT(t, q == NULL);
	KTEST_EXPECT_EQ(t, net->xfrm.policy_count[XFRM_POLICY_IN], 0);
	xfx_net_destroy(net);
}

// ---- walk and flush ----

struct walk_rec {
	// Runs on across walks that share the record, and includes the refused call.
	int calls;
	int refuse_at; // call number to refuse, -1 = none
	u32 seen[8];
	int nseen;
};

static int walk_cb(struct xfrm_policy *pol, int, int, void *data)
{
	struct walk_rec *w = (struct walk_rec *)data;

	// The count rises even when the call is refused. With refuse_at 2, calls 0 and 1 are recorded
	// and the third is turned away; -1 never equals the count, so nothing is refused.
	if (w->calls++ == w->refuse_at)
		return -EMSGSIZE;
	if (w->nseen < 8)
		w->seen[w->nseen++] = pol->index;
	return 0;
}

static void walk_resumes_at_the_refused_policy(struct ktest *t)
{
	struct net *net = xfx_net_create();
	struct xfrm_policy_walk walk;
	struct walk_rec rec = { 0, -1, {}, 0 };

	KTEST_ASSERT(t, net);
	xfrm_policy_walk_init(&walk, XFRM_POLICY_TYPE_ANY);
	// An empty database gives -ENOENT and makes no callback, so the record's counters are still 0
	// when the next walk starts.
	KTEST_EXPECT_EQ(t, xfrm_policy_walk(net, &walk, walk_cb, &rec), -ENOENT);
	xfrm_policy_walk_done(&walk, net);

	for (u8 i = 1; i <= 4; i++)
		addpol(t, net, XFRM_POLICY_OUT, { { 10, 0, 0, i }, 32, { 10, 0, 0, 2 }, 32, 1 });

	xfrm_policy_walk_init(&walk, XFRM_POLICY_TYPE_ANY);
	rec.refuse_at = 2;
	KTEST_EXPECT_EQ(t, xfrm_policy_walk(net, &walk, walk_cb, &rec), -EMSGSIZE);
	KTEST_EXPECT_EQ(t, rec.nseen, 2);
	// The refused policy comes first in the next call; each policy is reported once.
	rec.refuse_at = -1;
	KTEST_EXPECT_EQ(t, xfrm_policy_walk(net, &walk, walk_cb, &rec), 0);
	KTEST_EXPECT_EQ(t, rec.nseen, 4);
	for (int i = 0; i < rec.nseen; i++)
		for (int j = i + 1; j < rec.nseen; j++)
			KTEST_EXPECT_NE(t, rec.seen[i], rec.seen[j]);
	// The sequence counts accepted policies only: two before the refusal and two after it, with
	// the refused one counted once.
	KTEST_EXPECT_EQ(t, walk.seq, 4);
	// A finished walk stays finished.
	KTEST_EXPECT_EQ(t, xfrm_policy_walk(net, &walk, walk_cb, &rec), 0);
	KTEST_EXPECT_EQ(t, rec.nseen, 4);
	xfrm_policy_walk_done(&walk, net);

	// A type that is neither a known one nor XFRM_POLICY_TYPE_ANY is rejected with -EINVAL.
	xfrm_policy_walk_init(&walk, 7);
	KTEST_EXPECT_EQ(t, xfrm_policy_walk(net, &walk, walk_cb, &rec), -EINVAL);
	xfx_net_destroy(net);
}

static void flush_by_type(struct ktest *t)
{
	struct net *net = xfx_net_create();
	struct xfrmk_spdinfo si;

	KTEST_ASSERT(t, net);
	KTEST_EXPECT_EQ(t, xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, false), -ESRCH);
	addpol(t, net, XFRM_POLICY_IN, { { 10, 0, 0, 1 }, 32, { 10, 0, 0, 2 }, 32, 1 });
	// The /8 destination puts this policy on the inexact list while the inbound one is hashed, so
	// the flush has to clear both kinds of index.
	addpol(t, net, XFRM_POLICY_OUT, { { 10, 0, 0, 0 }, 8, { 10, 0, 0, 2 }, 32, 1 });
	addpol(t, net, XFRM_POLICY_FWD,
	       { { 10, 0, 0, 1 }, 32, { 10, 0, 0, 2 }, 32, 1, XFRM_POLICY_TYPE_SUB });

	KTEST_EXPECT_EQ(t, xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, false), 0);
	xfrm_spd_getinfo(net, &si);
	KTEST_EXPECT_EQ(t, si.incnt, 0);
	KTEST_EXPECT_EQ(t, si.outcnt, 0);
	KTEST_EXPECT_EQ(t, si.fwdcnt, 1);
	// The largest size the hash tables may grow to, 1024 * 1024 buckets, not their current size.
	KTEST_EXPECT_EQ(t, si.spdhmcnt, 1048576);
	// The database still holds the sub policy, but -ESRCH tells that nothing of the requested type
	// was there to flush.
	KTEST_EXPECT_EQ(t, xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, false), -ESRCH);
	xfx_net_destroy(net);
}

static void tables_grow_and_keep_every_policy(struct ktest *t)
{
	struct net *net = xfx_net_create();
	const int n = 40;

	KTEST_ASSERT(t, net);
	for (int i = 0; i < n; i++)
		addpol(t, net, XFRM_POLICY_OUT,
		       { { 10, 1, (u8)(i >> 8), (u8)i }, 32, { 10, 0, 0, 2 }, 32, (u32)i });
	// Growth happens in queued work, so it must finish before the masks are read. A mask is the
	// bucket count less one: above 7 means more than 8 buckets.
	flush_work(&net->xfrm.policy_hash_work);
	// Each run of the growth work doubles once; inserts queue it while over-full.
	KTEST_EXPECT_GT(t, net->xfrm.policy_bydst[XFRM_POLICY_OUT].hmask, 7u);
	KTEST_EXPECT_GT(t, net->xfrm.policy_idx_hmask, 7u);
	for (int i = 0; i < n; i++) {
		struct xfrm_policy *p = lookup4(net, xfx_ip4(10, 0, 0, 2),
						xfx_ip4(10, 1, (u8)(i >> 8), (u8)i),
						XFRM_POLICY_OUT);
		KTEST_EXPECT_MSG(t, !IS_ERR_OR_NULL(p) && p->priority == (u32)i, "policy %d", i);
		if (!IS_ERR_OR_NULL(p))
			xfrm_pol_put(p);
	}
	xfx_net_destroy(net);
}

// ---- lifetimes ----

static void lifetime_soft_then_hard(struct ktest *t)
{
	struct net *net = xfx_net_create();
	struct xfx_km *km;
	struct xfrm_policy *pol;

	KTEST_ASSERT(t, net);
	km = xfx_km_start(net);
	pol = mkpol(net, { { 10, 0, 0, 1 }, 32, { 10, 0, 0, 2 }, 32, 1 });
	pol->lft.soft_add_expires_seconds = 2;
	pol->lft.hard_add_expires_seconds = 5;
	// The creator's reference is kept until the end of the case, because the hard expiry removes
	// the policy from the database and its dead flag is read afterwards.
	KTEST_EXPECT_EQ(t, xfrm_policy_insert(XFRM_POLICY_OUT, pol, 0), 0);

	// 3.5 seconds lies between the soft limit of 2 and the hard limit of 5, so one soft notice and
	// no hard one is due.
	msleep(3500);
	KTEST_EXPECT_EQ(t, km->polexpires_soft, 1);
	KTEST_EXPECT_EQ(t, km->polexpires_hard, 0);
	KTEST_EXPECT(t, !pol->walk.dead);

	// Brings the total to about 6.5 seconds, past the hard limit, at which the policy is deleted
	// as well as reported.
	msleep(3000);
	KTEST_EXPECT_EQ(t, km->polexpires_hard, 1);
	KTEST_EXPECT(t, pol->walk.dead);
	KTEST_EXPECT_EQ(t, net->xfrm.policy_count[XFRM_POLICY_OUT], 0);
	xfrm_pol_put(pol);
	xfx_km_stop(km);
	xfx_net_destroy(net);
}

// ---- socket policies ----

static void socket_policies(struct ktest *t)
{
	struct net *net = xfx_net_create();
	// A bare zeroed socket that never went through socket creation: the case fills in the
	// namespace and family itself, and frees it with kfree.
	struct sock *sk = (struct sock *)kzalloc(sizeof(*sk), GFP_KERNEL);
	struct xfrm_policy *pol, *p;

	KTEST_ASSERT(t, net && sk);
	write_pnet(&sk->__sk_common.skc_net, net);
	sk->sk_family = AF_INET;

	// Sockets accept main policies only. The refused insert leaves the policy with its creator, so
	// the same object is corrected and inserted again.
	pol = mkpol(net, { { 10, 0, 0, 1 }, 32, { 0, 0, 0, 0 }, 0, 1, XFRM_POLICY_TYPE_SUB });
	KTEST_EXPECT_EQ(t, xfrm_sk_policy_insert(sk, XFRM_POLICY_OUT, pol), -EINVAL);
	pol->type = XFRM_POLICY_TYPE_MAIN;
	KTEST_EXPECT_EQ(t, xfrm_sk_policy_insert(sk, XFRM_POLICY_OUT, pol), 0);
	xfrm_pol_put(pol);
	// Socket policies are counted, and their indexes numbered, XFRM_POLICY_MAX above the plain
	// direction: outbound is 3 + 1 = 4.
	KTEST_EXPECT_EQ(t, net->xfrm.policy_count[XFRM_POLICY_MAX + XFRM_POLICY_OUT], 1);
	KTEST_EXPECT_EQ(t, net->xfrm.policy_count[XFRM_POLICY_OUT], 0);
	KTEST_EXPECT_EQ(t, xfrm_policy_id2dir(pol->index), XFRM_POLICY_MAX + XFRM_POLICY_OUT);

	struct flowi fl = xfx_flow4(xfx_ip4(10, 0, 0, 2), xfx_ip4(10, 0, 0, 1), IPPROTO_UDP, 1, 2);
	p = xfrm_sk_policy_lookup(sk, XFRM_POLICY_OUT, &fl);
	KTEST_EXPECT(t, p == pol);
	if (!IS_ERR_OR_NULL(p))
		xfrm_pol_put(p);
	// Leaves the selector's /32 destination, so the socket's policy no longer applies and the
	// lookup gives NULL.
	fl.u.ip4.daddr = xfx_ip4(10, 0, 0, 9);
	KTEST_EXPECT(t, xfrm_sk_policy_lookup(sk, XFRM_POLICY_OUT, &fl) == NULL);
	// The namespace lookup never sees socket policies.
	KTEST_EXPECT(t, lookup4(net, xfx_ip4(10, 0, 0, 2), xfx_ip4(10, 0, 0, 1), XFRM_POLICY_OUT) ==
			      NULL);

	// Removing the socket's policy unlinks and kills it.
	xfrm_pol_hold(pol);
	// Inserting NULL only removes. The hold taken just before keeps the policy readable after the
	// socket's reference is gone.
	KTEST_EXPECT_EQ(t, xfrm_sk_policy_insert(sk, XFRM_POLICY_OUT, NULL), 0);
	KTEST_EXPECT(t, pol->walk.dead);
	KTEST_EXPECT_EQ(t, net->xfrm.policy_count[XFRM_POLICY_MAX + XFRM_POLICY_OUT], 0);
	xfrm_pol_put(pol);
	// Freeing the socket this way releases no policies, so its policy had to be removed first.
	kfree(sk);
	xfx_net_destroy(net);
}

KTEST_SUITE(xfrm_policy,
	    KTEST_CASE(selector_match_table),
	    KTEST_CASE(selector_match_ipv6_partial_word),
	    KTEST_CASE(short_prefixes_go_to_the_inexact_list),
	    KTEST_CASE(lookup_by_priority),
	    KTEST_CASE(sub_type_is_found_first),
	    KTEST_CASE(replace_keeps_index_and_kills_the_old),
	    KTEST_CASE(index_generation_and_byid),
	    KTEST_CASE(walk_resumes_at_the_refused_policy),
	    KTEST_CASE(flush_by_type),
	    KTEST_CASE(tables_grow_and_keep_every_policy),
	    KTEST_CASE(lifetime_soft_then_hard),
	    KTEST_CASE(socket_policies));
