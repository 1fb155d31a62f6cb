// The IPv6 routing trie: where routes land and what lookups find (checked against a brute-force
// longest match), tree repair after deletion, source-specific subtrees, multipath siblings, the
// create/replace/exclusive semantics, walkers that survive deletions, cleaners, and lookups
// racing changes on every CPU. Each case has a namespace of its own (fib6_fixture.h), and
// every case ends with the whole trie checked and every route it made destroyed exactly once.
#include "fib6_fixture.h"
#include <norvo/ktest_log.h>
#include <norvo/random.h>
#include <norvo/kthread.h>
#include <norvo/completion.h>
#include <norvo/cpumask.h>

static void default_route_lives_on_table_root(struct ktest *t)
{
	struct f6ns ns;
	struct rt6_info *def, *null_rt;
	struct fib6_node *root;
	int destroyed;

	if (!f6ns_start(t, &ns))
		goto out;
	root = &ns.tb->tb6_root;
	null_rt = ns.net->ipv6.ip6_null_entry;

	// Only the null route answers: the lookup gives the root itself.
	{
		read_lock_bh(&ns.tb->tb6_lock);
		struct in6_addr a = A6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 1);
		KTEST_EXPECT(t, fib6_lookup(root, &a, nullptr) == root);
		read_unlock_bh(&ns.tb->tb6_lock);
	}
	KTEST_EXPECT(t, root->leaf == null_rt);

	def = f6_route(&ns, A6(0), 0);
	KTEST_ASSERT(t, def != nullptr);
	KTEST_EXPECT_EQ(t, f6_add(&ns, def), 0);
	// ::/0 has the root's own bit: it goes into the root's list, ahead of the null route.
	KTEST_EXPECT(t, root->leaf == def);
	KTEST_EXPECT(t, def->dst.rt6_next == null_rt);
	KTEST_EXPECT(t, def->rt6i_node == root);
	KTEST_EXPECT(t, !root->left && !root->right);
	KTEST_EXPECT_EQ(t, root->fn_flags, FIB6_NODE_TL_ROOT | FIB6_NODE_ROOT | FIB6_NODE_RTINFO);
	f6_check_all(t, &ns);

	destroyed = atomic_read(&f6_destroyed);
	KTEST_EXPECT_EQ(t, f6_del(&ns, def), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&f6_destroyed), destroyed + 1);
	KTEST_EXPECT(t, root->leaf == null_rt);
	KTEST_EXPECT(t, null_rt->dst.rt6_next == nullptr);
	KTEST_EXPECT_EQ(t, root->fn_flags, FIB6_NODE_TL_ROOT | FIB6_NODE_ROOT | FIB6_NODE_RTINFO);
	// Neither the null route nor a route outside any tree can be deleted.
	{
		struct nl_info info = { nullptr, ns.net, 0 };
		struct rt6_info *loose = f6_route(&ns, A6(0x2001, 0xdb8), 32);

		KTEST_ASSERT(t, loose != nullptr);
		write_lock_bh(&ns.tb->tb6_lock);
		KTEST_EXPECT_EQ(t, fib6_del(null_rt, &info), -ENOENT);
		KTEST_EXPECT_EQ(t, fib6_del(loose, &info), -ENOENT);
		write_unlock_bh(&ns.tb->tb6_lock);
		dst_free(&loose->dst);
	}
	f6_check_all(t, &ns);
out:
	f6ns_stop(t, &ns);
}

static void intermediate_node_borrows_then_goes(struct ktest *t)
{
	struct f6ns ns;
	struct rt6_info *a32, *b48, *c32;
	struct fib6_node *root, *in;

	if (!f6ns_start(t, &ns))
		goto out;
	root = &ns.tb->tb6_root;
	a32 = f6_route(&ns, A6(0x2001, 0xdb8), 32);
	b48 = f6_route(&ns, A6(0x2001, 0xdb8), 48);
	c32 = f6_route(&ns, A6(0x2001, 0xdb9), 32);
	KTEST_ASSERT(t, a32 && b48 && c32);
	KTEST_EXPECT_EQ(t, f6_add(&ns, a32), 0);
	KTEST_EXPECT_EQ(t, f6_add(&ns, b48), 0);
	KTEST_EXPECT_EQ(t, f6_add(&ns, c32), 0);

	// 2001:db8:: and 2001:db9:: part at bit 31: an intermediate node there borrows one key.
	in = root->left;
	KTEST_ASSERT(t, in != nullptr);
	KTEST_EXPECT_EQ(t, in->fn_bit, 31);
	KTEST_EXPECT(t, !(in->fn_flags & FIB6_NODE_RTINFO));
	KTEST_EXPECT(t, in->leaf == a32 || in->leaf == c32);
	KTEST_EXPECT(t, in->left == a32->rt6i_node && in->right == c32->rt6i_node);
	KTEST_EXPECT(t, a32->rt6i_node->left == b48->rt6i_node);
	KTEST_EXPECT_EQ(t, f6_stats(&ns)->fib_route_nodes, 3u);
	f6_check_all(t, &ns);

	KTEST_EXPECT_EQ(t, f6_del(&ns, a32), 0);
	f6_check_all(t, &ns);
	KTEST_EXPECT_EQ(t, f6_del(&ns, c32), 0);
	f6_check_all(t, &ns);
	// Only the /48 is left, right below the root.
	KTEST_EXPECT(t, root->left == b48->rt6i_node);
	KTEST_EXPECT(t, root->right == nullptr);
	KTEST_EXPECT(t, b48->rt6i_node->parent == root);
	KTEST_EXPECT_EQ(t, atomic_read(&b48->rt6i_ref), 1);
	KTEST_EXPECT_EQ(t, f6_stats(&ns)->fib_discarded_routes, 2u);
	KTEST_EXPECT_EQ(t, f6_del(&ns, b48), 0);
	KTEST_EXPECT(t, !root->left && !root->right);
	f6_check_all(t, &ns);
out:
	f6ns_stop(t, &ns);
}

// ---- longest-prefix match against brute force ----

struct f6_prefix {
	struct in6_addr addr;
	int plen;
	struct rt6_info *rt; // nullptr once deleted
};

// The entry the longest-prefix match must find for a, or -1 (only the root).
static int f6_brute_best(const struct f6_prefix *p, int n, const struct in6_addr &a)
{
	int best = -1;

	for (int i = 0; i < n; i++)
		if (p[i].rt && ipv6_prefix_equal(&p[i].addr, &a, p[i].plen) &&
		    (best < 0 || p[i].plen > p[best].plen))
			best = i;
	return best;
}

static int f6_check_lookups(struct ktest *t, struct f6ns *ns, const struct f6_prefix *p, int n,
			    const struct in6_addr *probes, int nprobes)
{
	int wrong = 0;

	for (int i = 0; i < nprobes; i++) {
		int best = f6_brute_best(p, n, probes[i]);
		struct rt6_info *got = f6_lookup(ns->tb, probes[i]);
		struct rt6_info *want = best < 0 ? nullptr : p[best].rt;

		// A /0 lives on the root: the lookup reports the root then.
		if (best >= 0 && p[best].plen == 0)
			want = nullptr;
		if (got != want && wrong++ < 5)
			KTEST_EXPECT_MSG(t, false, "%pI6: found %pI6/%d, want %pI6/%d", &probes[i],
					 got ? &got->rt6i_dst.addr : &f6_any,
					 got ? got->rt6i_dst.plen : -1,
					 want ? &want->rt6i_dst.addr : &f6_any,
					 want ? want->rt6i_dst.plen : -1);
	}
	return wrong;
}

static void longest_prefix_matches_brute_force(struct ktest *t)
{
	static struct f6_prefix p[320];
	static struct in6_addr probes[640];
	struct rnd_state rnd;
	struct f6ns ns;
	int n = 0, nprobes = 0;

	if (!f6ns_start(t, &ns))
		goto out;
	f6_seed(&rnd, 0x6f1b);

	// A few fixed prefixes that share long stretches, then random ones inside 2001:db8::/32
	// and a little outside, of every length.
	{
		static const struct {
			struct in6_addr a;
			int plen;
		} fixed[] = {
			{ A6(0), 0 },
			{ A6(0x2001, 0xdb8), 32 },
			{ A6(0x2001, 0xdb8, 1), 48 },
			{ A6(0x2001, 0xdb8, 1, 2), 64 },
			{ A6(0x2001, 0xdb8, 1, 2, 0, 0, 0, 1), 128 },
			{ A6(0x2001, 0xdb8, 0x8000), 33 },
			{ A6(0xfe80), 64 },
			{ A6(0xff00), 8 },
			{ A6(0x8000), 1 },
			{ A6(0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff), 128 },
		};
		for (const auto &f : fixed) {
			p[n].addr = f.a;
			p[n++].plen = f.plen;
		}
	}
	while (n < (int)ARRAY_SIZE(p)) {
		struct in6_addr a;
		int plen = 1 + (int)(prandom_u32_state(&rnd) % 128);
		bool dup = false;

		prandom_bytes_state(&rnd, &a, sizeof(a));
		if (prandom_u32_state(&rnd) % 4) {
			a.s6_addr32[0] = htonl(0x20010db8);
			if (plen < 32)
				plen += 32;
		}
		ipv6_addr_prefix(&a, &a, plen);
		for (int i = 0; i < n && !dup; i++)
			dup = p[i].plen == plen && ipv6_addr_equal(&p[i].addr, &a);
		if (dup)
			continue;
		p[n].addr = a;
		p[n++].plen = plen;
	}
	for (int i = 0; i < n; i++) {
		p[i].rt = f6_route(&ns, p[i].addr, p[i].plen);
		KTEST_ASSERT(t, p[i].rt != nullptr);
		int err = f6_add(&ns, p[i].rt);
		KTEST_EXPECT_MSG(t, err == 0, "%pI6/%d: %d", &p[i].addr, p[i].plen, err);
		if (err)
			p[i].rt = nullptr;
	}
	// Probes: every prefix's own address, its last address, and random addresses.
	for (int i = 0; i < n && nprobes + 2 <= (int)ARRAY_SIZE(probes); i++) {
		probes[nprobes++] = p[i].addr;
		struct in6_addr last = p[i].addr;
		for (int b = p[i].plen; b < 128; b++)
			last.s6_addr[b / 8] |= (u8)(0x80 >> (b % 8));
		probes[nprobes++] = last;
	}
	f6_check_all(t, &ns);
	KTEST_EXPECT_EQ(t, f6_check_lookups(t, &ns, p, n, probes, nprobes), 0);
	KTEST_EXPECT_EQ(t, f6_stats(&ns)->fib_rt_entries, (u32)n);

	// Delete in a scrambled order; the matches follow after every few deletions.
	for (int round = 0; round < n; round++) {
		int i = (int)((round * 97u + 13) % (unsigned)n);

		if (!p[i].rt)
			continue;
		KTEST_EXPECT_EQ(t, f6_del(&ns, p[i].rt), 0);
		p[i].rt = nullptr;
		if (round % 40 == 0) {
			f6_check_all(t, &ns);
			KTEST_EXPECT_EQ(t, f6_check_lookups(t, &ns, p, n, probes, nprobes), 0);
		}
	}
	KTEST_EXPECT(t, !ns.tb->tb6_root.left && !ns.tb->tb6_root.right);
	KTEST_EXPECT_EQ(t, f6_stats(&ns)->fib_rt_entries, 0u);
	f6_check_all(t, &ns);
out:
	f6ns_stop(t, &ns);
}

// ---- source-specific routes ----

static void source_subtree_lookup_and_repair(struct ktest *t)
{
	struct f6ns ns;
	struct rt6_info *def, *ss, *ss2;
	struct fib6_node *dn, *fn;
	const struct in6_addr d = A6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 1);

	if (!f6ns_start(t, &ns))
		goto out;
	def = f6_route(&ns, A6(0x2001), 16);
	ss = f6_src_route(&ns, A6(0x2001, 0xdb8), 32, A6(0x2001, 0xdb8, 1), 48);
	ss2 = f6_src_route(&ns, A6(0x2001, 0xdb8), 32, A6(0x2001, 0xdb8, 2), 48);
	KTEST_ASSERT(t, def && ss && ss2);
	KTEST_EXPECT_EQ(t, f6_add(&ns, def), 0);
	KTEST_EXPECT_EQ(t, f6_add(&ns, ss), 0);
	f6_check_all(t, &ns);

	// The destination node carries no route of its own but owns the source tree.
	dn = ss->rt6i_node->parent;
	while (!(dn->fn_flags & FIB6_NODE_ROOT))
		dn = dn->parent;
	dn = dn->parent;
	KTEST_EXPECT_EQ(t, dn->fn_bit, 32);
	KTEST_EXPECT(t, !(dn->fn_flags & FIB6_NODE_RTINFO));
	KTEST_EXPECT(t, dn->leaf == ss);

	static const struct {
		struct in6_addr src;
		int want; // 0 the source route, 1 the covering /16
	} cases[] = {
		{ A6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 5), 0 },
		{ A6(0x2001, 0xdb8, 1, 0xffff, 0, 0, 0, 5), 0 },
		{ A6(0x2001, 0xdb8, 3, 0, 0, 0, 0, 5), 1 },
		{ A6(0), 1 },
	};
	for (const auto &c : cases) {
		struct rt6_info *got = f6_lookup(ns.tb, d, &c.src);

		KTEST_EXPECT_MSG(t, got == (c.want ? def : ss), "from %pI6: got %pI6/%d", &c.src,
				 got ? &got->rt6i_dst.addr : &f6_any, got ? got->rt6i_dst.plen : -1);
	}

	// Exact location by both prefixes; a node without routes is not located.
	read_lock_bh(&ns.tb->tb6_lock);
	{
		struct in6_addr s1 = A6(0x2001, 0xdb8, 1), s3 = A6(0x2001, 0xdb8, 3);
		struct in6_addr p = A6(0x2001, 0xdb8);

		fn = fib6_locate(&ns.tb->tb6_root, &p, 32, &s1, 48);
		KTEST_EXPECT(t, fn == ss->rt6i_node);
		KTEST_EXPECT(t, fib6_locate(&ns.tb->tb6_root, &p, 32, &s3, 48) == nullptr);
		KTEST_EXPECT(t, fib6_locate(&ns.tb->tb6_root, &p, 32, nullptr, 0) == nullptr);
		KTEST_EXPECT(t, fib6_locate(&ns.tb->tb6_root, &p, 33, &s1, 48) == nullptr);
	}
	read_unlock_bh(&ns.tb->tb6_lock);

	// A second source prefix under the same destination, then both go: the source tree and
	// the destination node go with them.
	KTEST_EXPECT_EQ(t, f6_add(&ns, ss2), 0);
	KTEST_EXPECT(t, f6_lookup(ns.tb, d, &cases[0].src) == ss);
	{
		struct in6_addr s2 = A6(0x2001, 0xdb8, 2, 0, 0, 0, 0, 9);
		KTEST_EXPECT(t, f6_lookup(ns.tb, d, &s2) == ss2);
	}
	f6_check_all(t, &ns);
	KTEST_EXPECT_EQ(t, f6_del(&ns, ss), 0);
	f6_check_all(t, &ns);
	KTEST_EXPECT_EQ(t, f6_del(&ns, ss2), 0);
	f6_check_all(t, &ns);
	KTEST_EXPECT(t, ns.tb->tb6_root.left == def->rt6i_node);
	KTEST_EXPECT(t, !def->rt6i_node->left && !def->rt6i_node->right);
	KTEST_EXPECT(t, f6_lookup(ns.tb, d, &cases[0].src) == def);
out:
	f6ns_stop(t, &ns);
}

// ---- multipath ----

static void multipath_siblings_and_group_replace(struct ktest *t)
{
	struct f6ns ns;
	struct rt6_info *gw[3], *plain, *other[2], *repl;
	const struct in6_addr pfx = A6(0x2001, 0xdb8, 5);

	if (!f6ns_start(t, &ns))
		goto out;
	for (int i = 0; i < 3; i++) {
		gw[i] = f6_gw_route(&ns, pfx, 48, A6(0xfe80, 0, 0, 0, 0, 0, 0, (u16)(i + 1)));
		KTEST_ASSERT(t, gw[i] != nullptr);
	}
	plain = f6_route(&ns, pfx, 48);
	for (int i = 0; i < 2; i++) {
		other[i] = f6_gw_route(&ns, pfx, 48, A6(0xfe80, 0, 0, 0, 0, 0, 0, (u16)(i + 10)),
				       IP6_RT_PRIO_USER + 1);
		KTEST_ASSERT(t, other[i] != nullptr);
	}
	KTEST_ASSERT(t, plain != nullptr);

	KTEST_EXPECT_EQ(t, f6_add(&ns, gw[0], NLM_F_CREATE), 0);
	KTEST_EXPECT_EQ(t, f6_add(&ns, plain, NLM_F_CREATE), 0);
	KTEST_EXPECT_EQ(t, f6_add(&ns, gw[1], NLM_F_CREATE), 0);
	KTEST_EXPECT_EQ(t, gw[0]->rt6i_nsiblings, 1u);
	KTEST_EXPECT_EQ(t, gw[1]->rt6i_nsiblings, 1u);
	KTEST_EXPECT_EQ(t, plain->rt6i_nsiblings, 0u);
	KTEST_EXPECT_EQ(t, f6_add(&ns, gw[2], NLM_F_CREATE), 0);
	for (int i = 0; i < 3; i++)
		KTEST_EXPECT_MSG(t, gw[i]->rt6i_nsiblings == 2, "gw%d: %u siblings", i,
				 gw[i]->rt6i_nsiblings);
	KTEST_EXPECT_EQ(t, f6_add(&ns, other[0], NLM_F_CREATE), 0);
	KTEST_EXPECT_EQ(t, f6_add(&ns, other[1], NLM_F_CREATE), 0);
	KTEST_EXPECT_EQ(t, other[0]->rt6i_nsiblings, 1u);

	KTEST_EXPECT_EQ(t, f6_del(&ns, gw[1]), 0);
	KTEST_EXPECT_EQ(t, gw[0]->rt6i_nsiblings, 1u);
	KTEST_EXPECT_EQ(t, gw[2]->rt6i_nsiblings, 1u);
	KTEST_EXPECT(t, gw[0]->rt6i_siblings.next == &gw[2]->rt6i_siblings);
	f6_check_all(t, &ns);

	// Replacing a member replaces its whole group, and only its group: the group of the other
	// metric and the plain route stay.
	repl = f6_gw_route(&ns, pfx, 48, A6(0xfe80, 0, 0, 0, 0, 0, 0, 0x99));
	KTEST_ASSERT(t, repl != nullptr);
	{
		u32 entries = f6_stats(&ns)->fib_rt_entries;
		int destroyed = atomic_read(&f6_destroyed);

		KTEST_EXPECT_EQ(t, f6_add(&ns, repl, NLM_F_REPLACE), 0);
		KTEST_EXPECT_EQ(t, atomic_read(&f6_destroyed), destroyed + 2);
		KTEST_EXPECT_EQ(t, f6_stats(&ns)->fib_rt_entries, entries - 1);
	}
	KTEST_EXPECT(t, repl->rt6i_node == plain->rt6i_node);
	KTEST_EXPECT_EQ(t, repl->rt6i_nsiblings, 0u);
	KTEST_EXPECT(t, other[0]->rt6i_node == repl->rt6i_node);
	KTEST_EXPECT(t, other[1]->rt6i_node == repl->rt6i_node);
	KTEST_EXPECT_EQ(t, other[1]->rt6i_nsiblings, 1u);
	f6_check_all(t, &ns);
out:
	f6ns_stop(t, &ns);
}

// ---- request semantics ----

static void create_replace_exclusive_rules(struct ktest *t)
{
	struct ktest_log log;
	struct f6ns ns;
	const struct in6_addr p48 = A6(0x2001, 0xdb8, 7);
	struct rt6_info *base, *x;
	int err;

	if (!f6ns_start(t, &ns))
		goto out;
	base = f6_gw_route(&ns, p48, 48, A6(0xfe80, 0, 0, 0, 0, 0, 0, 1));
	KTEST_ASSERT(t, base != nullptr);
	rt6_set_expires(base, jiffies + 100 * HZ);
	KTEST_EXPECT_EQ(t, f6_add(&ns, base, NLM_F_CREATE), 0);

	static const struct {
		const char *what;
		int nlflags;
		const char *msg; // expected in the log, or nullptr
		int err;
	} cases[] = {
		{ "exclusive on a taken metric", NLM_F_CREATE | NLM_F_EXCL, nullptr, -EEXIST },
		{ "the same route again", NLM_F_CREATE, nullptr, -EEXIST },
		{ "replace without a match", NLM_F_REPLACE, "Can't replace route, no match found",
		  -ENOENT },
	};
	for (const auto &c : cases) {
		const struct in6_addr elsewhere = A6(0x2001, 0xdb8, 0x77);
		const struct in6_addr *where = c.err == -ENOENT ? &elsewhere : &p48;
		u32 entries = f6_stats(&ns)->fib_rt_entries;

		x = f6_gw_route(&ns, *where, 48, A6(0xfe80, 0, 0, 0, 0, 0, 0, 1));
		KTEST_ASSERT(t, x != nullptr);
		ktest_log_start(&log);
		err = f6_add(&ns, x, c.nlflags);
		KTEST_EXPECT_MSG(t, err == c.err, "%s: %d", c.what, err);
		if (c.msg)
			KTEST_EXPECT_MSG(t, ktest_log_count(&log, c.msg) == 1, "%s: message", c.what);
		KTEST_EXPECT_EQ(t, f6_stats(&ns)->fib_rt_entries, entries);
		f6_check_all(t, &ns);
	}
	// The duplicate without expiry made the existing route stop expiring.
	KTEST_EXPECT(t, !(base->rt6i_flags & RT6F_EXPIRES));
	KTEST_EXPECT_EQ(t, base->dst.expires, 0ul);

	// A node that exists only as an intermediate (two /48s part at bit 32): replacing the /32
	// there without create fails and leaves the node sound for lookups.
	{
		struct rt6_info *l = f6_route(&ns, A6(0x2001, 0xdb9, 0), 48);
		struct rt6_info *r = f6_route(&ns, A6(0x2001, 0xdb9, 0x8000), 48);

		KTEST_ASSERT(t, l && r);
		KTEST_EXPECT_EQ(t, f6_add(&ns, l), 0);
		KTEST_EXPECT_EQ(t, f6_add(&ns, r), 0);
		x = f6_route(&ns, A6(0x2001, 0xdb9), 32);
		KTEST_ASSERT(t, x != nullptr);
		ktest_log_start(&log);
		KTEST_EXPECT_EQ(t, f6_add(&ns, x, NLM_F_REPLACE), -ENOENT);
		KTEST_EXPECT_EQ(t, ktest_log_count(&log, "NLM_F_REPLACE set, but no existing node found!"),
				1);
		f6_check_all(t, &ns);
		KTEST_EXPECT(t, f6_lookup(ns.tb, A6(0x2001, 0xdb9, 0x8000, 0, 0, 0, 0, 1)) == r);
		KTEST_EXPECT(t, f6_lookup(ns.tb, A6(0x2001, 0xdb9, 0, 0, 0, 0, 0, 1)) == l);
	}

	// Neither create nor replace: warned about twice, inserted anyway.
	x = f6_route(&ns, A6(0x2001, 0xdb8, 0x99), 48);
	KTEST_ASSERT(t, x != nullptr);
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, f6_add(&ns, x, 0), 0);
	{
		static const char *const msgs[] = { "RTM_NEWROUTE with no NLM_F_CREATE or NLM_F_REPLACE",
						    "NLM_F_CREATE should be set when creating new route" };
		int counts[2];

		ktest_log_counts(&log, msgs, counts, 2);
		KTEST_EXPECT(t, counts[0] == 1 && counts[1] >= 1);
	}
	KTEST_EXPECT(t, f6_lookup(ns.tb, A6(0x2001, 0xdb8, 0x99, 0, 0, 0, 0, 1)) == x);

	// A plain replace takes the old route's place; the old one is destroyed.
	{
		struct rt6_info *y = f6_gw_route(&ns, p48, 48, A6(0xfe80, 0, 0, 0, 0, 0, 0, 2));
		int destroyed = atomic_read(&f6_destroyed);
		u32 entries = f6_stats(&ns)->fib_rt_entries;

		KTEST_ASSERT(t, y != nullptr);
		KTEST_EXPECT_EQ(t, f6_add(&ns, y, NLM_F_REPLACE), 0);
		KTEST_EXPECT_EQ(t, atomic_read(&f6_destroyed), destroyed + 1);
		KTEST_EXPECT_EQ(t, f6_stats(&ns)->fib_rt_entries, entries);
		KTEST_EXPECT(t, f6_lookup(ns.tb, A6(0x2001, 0xdb8, 7, 0, 0, 0, 0, 1)) == y);
	}
	f6_check_all(t, &ns);
out:
	f6ns_stop(t, &ns);
}

// ---- walkers ----

struct f6_walk_rec {
	struct fib6_walker w;
	int budget; // routes to visit before suspending
	struct rt6_info *seen[128];
	int nseen;
};

// Visits routes as a dump does: suspends (standing on the next route) when the budget runs out.
static int f6_walk_visit(struct fib6_walker *w)
{
	struct f6_walk_rec *r = container_of(w, struct f6_walk_rec, w);

	for (struct rt6_info *rt = w->leaf; rt; rt = rt->dst.rt6_next) {
		if (r->budget == 0) {
			w->leaf = rt;
			return 1;
		}
		r->budget--;
		if (r->nseen < (int)ARRAY_SIZE(r->seen))
			r->seen[r->nseen++] = rt;
	}
	w->leaf = nullptr;
	return 0;
}

static void walker_survives_deletions(struct ktest *t)
{
	static struct f6_walk_rec r;
	static struct rt6_info *rts[60];
	static bool deleted[60];
	struct f6ns ns;
	int n = 0, res;

	if (!f6ns_start(t, &ns))
		goto out;
	// Prefixes in nested and sibling shapes, some with two routes on one node.
	for (int i = 0; i < 20; i++) {
		rts[n++] = f6_route(&ns, A6(0x2001, 0xdb8, (u16)(i << 8)), 40);
		rts[n++] = f6_route(&ns, A6(0x2001, 0xdb8, (u16)(i << 8), (u16)i), 64);
		rts[n++] = f6_route(&ns, A6(0x2001, 0xdb8, (u16)(i << 8), (u16)i), 64, 2000 + i);
	}
	for (int i = 0; i < n; i++) {
		KTEST_ASSERT(t, rts[i] != nullptr);
		KTEST_EXPECT_EQ(t, f6_add(&ns, rts[i]), 0);
		deleted[i] = false;
	}

	memset(&r, 0, sizeof(r));
	r.w.root = &ns.tb->tb6_root;
	r.w.func = f6_walk_visit;
	r.budget = 4;
	read_lock_bh(&ns.tb->tb6_lock);
	res = fib6_walk(&r.w);
	read_unlock_bh(&ns.tb->tb6_lock);
	KTEST_EXPECT_EQ(t, res, 1);

	for (int step = 0; res > 0 && step < 100; step++) {
		// Delete the route the walker stands on, and a few others (some already seen, some
		// not, some whose node then goes away).
		int victims[3] = { -1, (step * 7) % n, (step * 13 + 5) % n };

		for (int i = 0; i < n; i++)
			if (!deleted[i] && rts[i] == r.w.leaf && r.w.state == FWS_C)
				victims[0] = i;
		for (int v : victims) {
			if (v < 0 || deleted[v])
				continue;
			KTEST_EXPECT_EQ(t, f6_del(&ns, rts[v]), 0);
			deleted[v] = true;
			// Sightings before the deletion are fine: forget them.
			for (int s = 0; s < r.nseen; s++)
				if (r.seen[s] == rts[v])
					r.seen[s] = nullptr;
		}
		r.budget = 4;
		read_lock_bh(&ns.tb->tb6_lock);
		res = fib6_walk_continue(&r.w);
		read_unlock_bh(&ns.tb->tb6_lock);
		f6_check_all(t, &ns);
	}
	KTEST_EXPECT_EQ(t, res, 0);
	// Continuing does not unlink a walker that ends: its owner does.
	fib6_walker_unlink(&r.w);

	// Every route that was never deleted was seen exactly once; a deleted one never after its
	// deletion (its entries seen before were blanked above, so none may remain).
	for (int i = 0; i < n; i++) {
		int seen = 0;

		for (int s = 0; s < r.nseen; s++)
			seen += r.seen[s] == rts[i];
		if (deleted[i])
			KTEST_EXPECT_MSG(t, seen == 0, "deleted route %d seen %d times later", i, seen);
		else
			KTEST_EXPECT_MSG(t, seen == 1, "route %d seen %d times", i, seen);
	}
out:
	f6ns_stop(t, &ns);
}

// ---- cleaners ----

static int f6_odd_metric(struct rt6_info *rt, void *arg)
{
	(*(int *)arg)++;
	return (rt->dst.ops == &f6_dst_ops && (rt->rt6i_metric & 1)) ? -1 : 0;
}

static void cleaners_delete_and_revalidate(struct ktest *t)
{
	struct f6ns ns;
	struct rt6_info *rts[24];
	int asked = 0, sernum_before;
	u32 cookie;

	if (!f6ns_start(t, &ns))
		goto out;
	for (int i = 0; i < 24; i++) {
		rts[i] = f6_route(&ns, A6(0x2001, 0xdb8, (u16)(i / 2)), 48, 100 + (u32)i);
		KTEST_ASSERT(t, rts[i] != nullptr);
		KTEST_EXPECT_EQ(t, f6_add(&ns, rts[i]), 0);
	}
	cookie = rt6_get_cookie(rts[0]);
	fib6_clean_all(ns.net, f6_odd_metric, &asked);
	KTEST_EXPECT(t, asked >= 24);
	for (int i = 0; i < 24; i += 2) {
		KTEST_EXPECT(t, rts[i]->rt6i_node != nullptr);
		KTEST_EXPECT(t, rts[i]->dst.rt6_next == nullptr);
	}
	KTEST_EXPECT_EQ(t, f6_stats(&ns)->fib_discarded_routes, 12u);
	f6_check_all(t, &ns);

	// Revalidation stamps one new serial number on every route node and deletes nothing.
	sernum_before = atomic_read(&ns.net->ipv6.fib6_sernum);
	fib6_flush_trees(ns.net);
	KTEST_EXPECT_EQ(t, atomic_read(&ns.net->ipv6.fib6_sernum), sernum_before + 1);
	for (int i = 0; i < 24; i += 2)
		KTEST_EXPECT_EQ(t, rts[i]->rt6i_node->fn_sernum, sernum_before + 1);
	KTEST_EXPECT_NE(t, rt6_get_cookie(rts[0]), cookie);
	KTEST_EXPECT_EQ(t, f6_stats(&ns)->fib_rt_entries, 12u);
out:
	f6ns_stop(t, &ns);
}

static void new_routes_prune_clones_below(struct ktest *t)
{
	struct f6ns ns;
	struct rt6_info *a, *b, *c_under_b, *c_under_a, *c_deep;

	if (!f6ns_start(t, &ns))
		goto out;
	a = f6_route(&ns, A6(0x2001, 0xdb8), 32);
	c_under_b = f6_route(&ns, A6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 5), 128, 0, RT6F_UP | RT6F_CACHE);
	c_under_a = f6_route(&ns, A6(0x2001, 0xdb8, 9, 0, 0, 0, 0, 5), 128, 0, RT6F_UP | RT6F_CACHE);
	b = f6_route(&ns, A6(0x2001, 0xdb8), 48);
	c_deep = f6_route(&ns, A6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 6), 128, 0, RT6F_UP | RT6F_CACHE);
	KTEST_ASSERT(t, a && b && c_under_a && c_under_b && c_deep);
	KTEST_EXPECT_EQ(t, f6_add(&ns, a), 0);
	KTEST_EXPECT_EQ(t, f6_add(&ns, c_under_b), 0);
	KTEST_EXPECT_EQ(t, f6_add(&ns, c_under_a), 0);
	// A new /48 takes over the clones inside it: they go, the other one stays.
	KTEST_EXPECT_EQ(t, f6_add(&ns, b), 0);
	KTEST_EXPECT(t, f6_lookup(ns.tb, A6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 5)) == b);
	KTEST_EXPECT(t, f6_lookup(ns.tb, A6(0x2001, 0xdb8, 9, 0, 0, 0, 0, 5)) == c_under_a);
	// Adding a clone prunes nothing; deleting the /32 prunes its own clones but not those
	// below the /48.
	KTEST_EXPECT_EQ(t, f6_add(&ns, c_deep), 0);
	KTEST_EXPECT_EQ(t, f6_del(&ns, a), 0);
	KTEST_EXPECT(t, f6_lookup(ns.tb, A6(0x2001, 0xdb8, 9, 0, 0, 0, 0, 5)) == nullptr);
	KTEST_EXPECT(t, f6_lookup(ns.tb, A6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 6)) == c_deep);
	f6_check_all(t, &ns);
out:
	f6ns_stop(t, &ns);
}

// ---- lookups racing changes ----

struct f6_racer {
	struct completion done;
	struct f6ns *ns;
	struct rt6_info **stable; // 16 stable /48s
	int cpu;
	int wrong;
	int lookups;
	int changes;
	bool writer;
};

static volatile bool f6_race_stop;

static int f6_race(void *data)
{
	struct f6_racer *r = (struct f6_racer *)data;
	struct rnd_state rnd;

	f6_seed(&rnd, 77 + (u32)r->cpu);
	for (int i = 0; i < 3000 && !f6_race_stop; i++) {
		u16 x = (u16)(prandom_u32_state(&rnd) % 16);

		if (r->writer) {
			// Churn more specific routes around every stable prefix, never covering the
			// probe address below.
			u16 y = (u16)(prandom_u32_state(&rnd) % 64);
			struct rt6_info *rt = f6_route(r->ns, A6(0x2001, 0xdb8, x, y), 64);

			if (rt && f6_add(r->ns, rt) == 0) {
				r->changes++;
				if (f6_del(r->ns, rt) != 0)
					r->wrong++;
			}
		} else {
			struct in6_addr probe = A6(0x2001, 0xdb8, x, 0xffff, 0, 0, 0, (u16)i);

			if (f6_lookup(r->ns->tb, probe) != r->stable[x])
				r->wrong++;
			r->lookups++;
		}
		if (!(i % 32))
			cond_resched();
	}
	complete(&r->done);
	return 0;
}

static void lookups_race_changes(struct ktest *t)
{
	static struct f6_racer racers[NR_CPUS];
	static struct rt6_info *stable[16];
	struct f6ns ns;
	int cpu, nr = 0, changes = 0;

	if (!f6ns_start(t, &ns))
		goto out;
	for (int i = 0; i < 16; i++) {
		stable[i] = f6_route(&ns, A6(0x2001, 0xdb8, (u16)i), 48);
		KTEST_ASSERT(t, stable[i] != nullptr);
		KTEST_EXPECT_EQ(t, f6_add(&ns, stable[i]), 0);
	}
	f6_race_stop = false;
	for_each_online_cpu(cpu) {
		struct f6_racer *r = &racers[nr];
		struct task_struct *task;

		memset(r, 0, sizeof(*r));
		init_completion(&r->done);
		r->ns = &ns;
		r->stable = stable;
		r->cpu = cpu;
		// One writer per two CPUs, at least one, and at least one reader when possible.
		r->writer = nr % 2 == 0;
		task = kthread_create(f6_race, r, "f6-race/%d", cpu);
		KTEST_ASSERT(t, !IS_ERR(task));
		kthread_bind(task, cpu);
		wake_up_process(task);
		nr++;
	}
	for (int i = 0; i < nr; i++) {
		wait_for_completion(&racers[i].done);
		KTEST_EXPECT_MSG(t, racers[i].wrong == 0, "racer %d (%s): %d wrong", i,
				 racers[i].writer ? "writer" : "reader", racers[i].wrong);
		changes += racers[i].changes;
	}
	KTEST_EXPECT(t, changes > 0);
	f6_check_all(t, &ns);
	KTEST_EXPECT_EQ(t, f6_stats(&ns)->fib_rt_entries, 16u);
	// One CPU: the writer's own lookups check the same thing.
	if (nr == 1) {
		for (int i = 0; i < 16; i++)
			KTEST_EXPECT(t, f6_lookup(ns.tb, A6(0x2001, 0xdb8, (u16)i, 0xffff)) == stable[i]);
	}
out:
	f6ns_stop(t, &ns);
}

KTEST_SUITE(ip6_fib,
	    KTEST_CASE(default_route_lives_on_table_root),
	    KTEST_CASE(intermediate_node_borrows_then_goes),
	    KTEST_CASE(longest_prefix_matches_brute_force),
	    KTEST_CASE(source_subtree_lookup_and_repair),
	    KTEST_CASE(multipath_siblings_and_group_replace),
	    KTEST_CASE(create_replace_exclusive_rules),
	    KTEST_CASE(walker_survives_deletions),
	    KTEST_CASE(cleaners_delete_and_revalidate),
	    KTEST_CASE(new_routes_prune_clones_below),
	    KTEST_CASE(lookups_race_changes));
