// The routing trie: longest-prefix lookups with backtracking over a table of prefixes, route
// types that answer with errors, TOS, insertion and deletion errors, the shape after many
// routes come and go, dumps that resume across buffers, and the split of shared tables.
#include <net/ip_fib.h>
#include <norvo/ktest.h>
#include <norvo/skbuff.h>
#include <norvo/slab.h>
#include <net/netlink.h>
#include "fib_test_fixture.h"

struct fx_prefix {
	u8 a, b, c, d;
	u8 plen;
};

// Overlapping prefixes down to a host route; the default route is added separately.
static const struct fx_prefix lpm_routes[] = {
	{ 10, 0, 0, 0, 8 },     { 10, 1, 0, 0, 16 },   { 10, 1, 2, 0, 24 },
	{ 10, 1, 2, 3, 32 },    { 10, 1, 2, 128, 25 }, { 172, 16, 0, 0, 12 },
	{ 192, 168, 0, 0, 16 }, { 192, 168, 1, 0, 24 }, { 192, 168, 1, 1, 32 },
	{ 255, 255, 255, 255, 32 },
};

struct fx_query {
	u8 a, b, c, d;
	int plen; // expected prefix length; -1: no route without the default
};

static const struct fx_query lpm_queries[] = {
	{ 10, 1, 2, 3, 32 },   { 10, 1, 2, 4, 24 },    { 10, 1, 2, 200, 25 }, { 10, 1, 2, 127, 24 },
	{ 10, 1, 3, 1, 16 },   { 10, 2, 0, 1, 8 },     { 10, 255, 255, 255, 8 }, { 11, 0, 0, 1, -1 },
	{ 172, 31, 1, 1, 12 }, { 172, 32, 0, 1, -1 },  { 192, 168, 1, 1, 32 }, { 192, 168, 1, 2, 24 },
	{ 192, 168, 2, 1, 16 }, { 192, 169, 0, 0, -1 }, { 0, 0, 0, 0, -1 },    { 255, 255, 255, 255, 32 },
	{ 255, 255, 255, 254, -1 }, { 9, 255, 255, 255, -1 },
};

// Each prefix's route has its own priority, so the matched route is known by it.
static struct fib_config lpm_cfg(const struct fx_prefix *p, u32 prio)
{
	struct fib_config cfg = fibt_cfg(fibt_ip(p->a, p->b, p->c, p->d), p->plen);

	cfg.fc_priority = prio;
	return cfg;
}

static void check_lpm(struct ktest *t, struct fib_table *tb, bool with_default)
{
	for (const struct fx_query &q : lpm_queries) {
		struct fib_result res;
		int err = fibt_lookup(tb, fibt_ip(q.a, q.b, q.c, q.d), &res);
		int want = q.plen < 0 && with_default ? 0 : q.plen;

		if (want < 0) {
			KTEST_EXPECT_MSG(t, err == -EAGAIN, "%u.%u.%u.%u: %d", q.a, q.b, q.c, q.d, err);
			continue;
		}
		KTEST_EXPECT_MSG(t, err == 0 && res.prefixlen == want,
				 "%u.%u.%u.%u: err %d plen %d want %d", q.a, q.b, q.c, q.d, err,
				 res.prefixlen, want);
		if (err == 0) {
			KTEST_EXPECT_EQ(t, res.type, (unsigned char)RTN_LOCAL);
			KTEST_EXPECT_EQ(t, res.scope, (unsigned char)RT_SCOPE_HOST);
			KTEST_EXPECT(t, res.table == tb);
		}
	}
}

static void longest_prefix_and_backtracking(struct ktest *t)
{
	struct fib_table *tb = fibt_table_new(t);
	struct fx_prefix dflt = { 0, 0, 0, 0, 0 };
	struct fib_result res;
	u32 i;

	if (!tb)
		return;
	KTEST_EXPECT_EQ(t, fibt_lookup(tb, fibt_ip(10, 1, 2, 3), &res), -EAGAIN);

	for (i = 0; i < ARRAY_SIZE(lpm_routes); i++)
		KTEST_EXPECT_EQ(t, fibt_insert(tb, lpm_cfg(&lpm_routes[i], i + 1)), 0);
	KTEST_EXPECT_EQ(t, fib_trie_check(tb), 0);
	check_lpm(t, tb, false);

	// The match is the route of that prefix, not just one of its length.
	KTEST_EXPECT_EQ(t, fibt_lookup(tb, fibt_ip(10, 1, 2, 4), &res), 0);
	KTEST_EXPECT_EQ(t, res.fi->fib_priority, 3u);

	KTEST_EXPECT_EQ(t, fibt_insert(tb, lpm_cfg(&dflt, 100)), 0);
	KTEST_EXPECT_EQ(t, tb->tb_num_default, 1);
	check_lpm(t, tb, true);

	// Removing the /16 sends its addresses to the /8; the longer prefixes stay.
	KTEST_EXPECT_EQ(t, fibt_delete(tb, lpm_cfg(&lpm_routes[1], 2)), 0);
	KTEST_EXPECT_EQ(t, fib_trie_check(tb), 0);
	KTEST_EXPECT_EQ(t, fibt_lookup(tb, fibt_ip(10, 1, 3, 1), &res), 0);
	KTEST_EXPECT_EQ(t, res.prefixlen, 8);
	KTEST_EXPECT_EQ(t, fibt_lookup(tb, fibt_ip(10, 1, 2, 9), &res), 0);
	KTEST_EXPECT_EQ(t, res.prefixlen, 24);

	KTEST_EXPECT_EQ(t, fibt_delete(tb, lpm_cfg(&dflt, 100)), 0);
	KTEST_EXPECT_EQ(t, tb->tb_num_default, 0);
	KTEST_EXPECT_EQ(t, fibt_lookup(tb, fibt_ip(11, 0, 0, 1), &res), -EAGAIN);

	for (i = 0; i < ARRAY_SIZE(lpm_routes); i++)
		if (i != 1)
			KTEST_EXPECT_EQ(t, fibt_delete(tb, lpm_cfg(&lpm_routes[i], i + 1)), 0);
	KTEST_EXPECT_EQ(t, fibt_lookup(tb, fibt_ip(10, 1, 2, 3), &res), -EAGAIN);
	fibt_table_free(tb);
}

// Types that answer with an error end the lookup there: no shorter prefix is tried.
static void error_types_answer_with_their_error(struct ktest *t)
{
	static const struct {
		u8 type;
		int err;
	} cases[] = {
		{ RTN_BLACKHOLE, -EINVAL }, { RTN_UNREACHABLE, -EHOSTUNREACH },
		{ RTN_PROHIBIT, -EACCES },  { RTN_THROW, -EAGAIN },
	};
	struct fib_table *tb = fibt_table_new(t);
	struct fib_result res;

	if (!tb)
		return;
	KTEST_EXPECT_EQ(t, fibt_insert(tb, fibt_cfg(fibt_ip(10, 0, 0, 0), 8)), 0);
	for (const auto &c : cases) {
		struct fib_config cfg = fibt_cfg(fibt_ip(10, 1, 0, 0), 16, c.type);

		KTEST_EXPECT_EQ(t, fibt_insert(tb, cfg), 0);
		KTEST_EXPECT_EQ(t, fibt_lookup(tb, fibt_ip(10, 1, 5, 5), &res), c.err);
		KTEST_EXPECT_EQ(t, fibt_lookup(tb, fibt_ip(10, 2, 5, 5), &res), 0);
		KTEST_EXPECT_EQ(t, res.prefixlen, 8);
		KTEST_EXPECT_EQ(t, fibt_delete(tb, cfg), 0);
	}
	KTEST_EXPECT_EQ(t, fibt_delete(tb, fibt_cfg(fibt_ip(10, 0, 0, 0), 8)), 0);
	fibt_table_free(tb);
}

// An alias with a TOS matches only flows of that TOS; one without matches every flow.
static void tos_selects_aliases(struct ktest *t)
{
	struct fib_table *tb = fibt_table_new(t);
	struct fib_config any = fibt_cfg(fibt_ip(10, 0, 0, 0), 8);
	struct fib_config tos8 = any;
	struct fib_result res;

	if (!tb)
		return;
	tos8.fc_tos = 0x08;
	tos8.fc_priority = 5;
	KTEST_EXPECT_EQ(t, fibt_insert(tb, tos8), 0);
	// Without a TOS-free route a flow of another TOS has nothing.
	KTEST_EXPECT_EQ(t, fibt_lookup(tb, fibt_ip(10, 0, 0, 1), &res, 0x10), -EAGAIN);
	KTEST_EXPECT_EQ(t, fibt_insert(tb, any), 0);

	KTEST_EXPECT_EQ(t, fibt_lookup(tb, fibt_ip(10, 0, 0, 1), &res, 0x08), 0);
	KTEST_EXPECT_EQ(t, res.fi->fib_priority, 5u);
	KTEST_EXPECT_EQ(t, fibt_lookup(tb, fibt_ip(10, 0, 0, 1), &res, 0x10), 0);
	KTEST_EXPECT_EQ(t, res.fi->fib_priority, 0u);
	KTEST_EXPECT_EQ(t, fibt_lookup(tb, fibt_ip(10, 0, 0, 1), &res, 0), 0);
	KTEST_EXPECT_EQ(t, res.fi->fib_priority, 0u);

	// A delete names the TOS: without it the TOS route is not found.
	tos8.fc_tos = 0x04;
	KTEST_EXPECT_EQ(t, fibt_delete(tb, tos8), -ESRCH);
	tos8.fc_tos = 0x08;
	KTEST_EXPECT_EQ(t, fibt_delete(tb, tos8), 0);
	KTEST_EXPECT_EQ(t, fibt_delete(tb, any), 0);
	fibt_table_free(tb);
}

struct fx_req_case {
	const char *what;
	u8 a, b, c, d, plen;
	u32 nlflags;
	u8 type;
	int insert_err;
};

// Requests checked against a table holding 10.0.0.0/8 (local).
static const struct fx_req_case insert_cases[] = {
	{ "prefix longer than 32", 10, 0, 0, 0, 33, NLM_F_CREATE, RTN_LOCAL, -EINVAL },
	{ "host bits set", 10, 0, 0, 1, 24, NLM_F_CREATE, RTN_LOCAL, -EINVAL },
	{ "default with bits", 0, 0, 0, 1, 0, NLM_F_CREATE, RTN_LOCAL, -EINVAL },
	{ "exclusive duplicate", 10, 0, 0, 0, 8, NLM_F_CREATE | NLM_F_EXCL, RTN_LOCAL, -EEXIST },
	{ "plain duplicate", 10, 0, 0, 0, 8, NLM_F_CREATE, RTN_LOCAL, -EEXIST },
	{ "replace with itself", 10, 0, 0, 0, 8, NLM_F_CREATE | NLM_F_REPLACE, RTN_LOCAL, 0 },
	{ "new route without create", 10, 1, 0, 0, 16, 0, RTN_LOCAL, -ENOENT },
	{ "bad type", 10, 1, 0, 0, 16, NLM_F_CREATE, 12, -EINVAL },
};

static void insert_errors(struct ktest *t)
{
	struct fib_table *tb = fibt_table_new(t);
	struct fib_config base = fibt_cfg(fibt_ip(10, 0, 0, 0), 8);
	struct fib_result res;

	if (!tb)
		return;
	KTEST_EXPECT_EQ(t, fibt_insert(tb, base), 0);
	KTEST_EXPECT_EQ(t, fibt_lookup(tb, fibt_ip(10, 0, 0, 1), &res), 0);
	struct fib_info *fi = res.fi;
	int treeref = fi->fib_treeref;

	for (const auto &c : insert_cases) {
		struct fib_config cfg = fibt_cfg(fibt_ip(c.a, c.b, c.c, c.d), c.plen, c.type);

		cfg.fc_nlflags = c.nlflags;
		KTEST_EXPECT_MSG(t, fibt_insert(tb, cfg) == c.insert_err, "%s", c.what);
		// Nothing changed: the one route, with the route information it had.
		KTEST_EXPECT_EQ(t, fibt_lookup(tb, fibt_ip(10, 0, 0, 1), &res), 0);
		KTEST_EXPECT(t, res.fi == fi);
		KTEST_EXPECT_MSG(t, fi->fib_treeref == treeref, "%s: treeref %d", c.what,
				 fi->fib_treeref);
		KTEST_EXPECT_EQ(t, fibt_lookup(tb, fibt_ip(10, 1, 0, 1), &res), 0);
		KTEST_EXPECT_EQ(t, res.prefixlen, 8);
	}
	KTEST_EXPECT_EQ(t, fib_trie_check(tb), 0);

	static const struct fx_req_case delete_cases[] = {
		{ "missing prefix", 10, 1, 0, 0, 16, 0, RTN_LOCAL, -ESRCH },
		{ "missing leaf", 11, 0, 0, 0, 8, 0, RTN_LOCAL, -ESRCH },
		{ "other type", 10, 0, 0, 0, 8, 0, RTN_UNICAST, -ESRCH },
		{ "host bits set", 10, 0, 0, 1, 8, 0, RTN_LOCAL, -EINVAL },
		{ "prefix longer than 32", 10, 0, 0, 0, 40, 0, RTN_LOCAL, -EINVAL },
	};
	for (const auto &c : delete_cases) {
		struct fib_config cfg = fibt_cfg(fibt_ip(c.a, c.b, c.c, c.d), c.plen, c.type);

		KTEST_EXPECT_MSG(t, fibt_delete(tb, cfg) == c.insert_err, "%s", c.what);
	}
	// Another priority or output interface does not match either.
	struct fib_config other = base;
	other.fc_priority = 9;
	KTEST_EXPECT_EQ(t, fibt_delete(tb, other), -ESRCH);
	other = base;
	other.fc_oif = 12345;
	KTEST_EXPECT_EQ(t, fibt_delete(tb, other), -ESRCH);

	KTEST_EXPECT_EQ(t, fibt_delete(tb, base), 0);
	KTEST_EXPECT_EQ(t, fibt_delete(tb, base), -ESRCH);
	fibt_table_free(tb);
}

// Replacing swaps the route information in place; appending keeps both, first one first.
static void replace_and_append(struct ktest *t)
{
	struct fib_table *tb = fibt_table_new(t);
	struct fib_config a = fibt_cfg(fibt_ip(10, 0, 0, 0), 8);
	struct fib_config b = fibt_cfg(fibt_ip(10, 0, 0, 0), 8, RTN_UNREACHABLE);
	struct fib_result res;

	if (!tb)
		return;
	KTEST_EXPECT_EQ(t, fibt_insert(tb, a), 0);
	b.fc_nlflags = NLM_F_CREATE | NLM_F_APPEND;
	KTEST_EXPECT_EQ(t, fibt_insert(tb, b), 0);
	KTEST_EXPECT_EQ(t, fibt_lookup(tb, fibt_ip(10, 0, 0, 1), &res), 0);
	KTEST_EXPECT_EQ(t, res.type, (unsigned char)RTN_LOCAL);
	// The same route again, appended or not, exists already.
	KTEST_EXPECT_EQ(t, fibt_insert(tb, b), -EEXIST);

	KTEST_EXPECT_EQ(t, fibt_delete(tb, a), 0);
	KTEST_EXPECT_EQ(t, fibt_lookup(tb, fibt_ip(10, 0, 0, 1), &res), -EHOSTUNREACH);

	// Replace turns the unreachable route into a local one.
	a.fc_nlflags = NLM_F_REPLACE;
	KTEST_EXPECT_EQ(t, fibt_insert(tb, a), 0);
	KTEST_EXPECT_EQ(t, fibt_lookup(tb, fibt_ip(10, 0, 0, 1), &res), 0);
	KTEST_EXPECT_EQ(t, res.type, (unsigned char)RTN_LOCAL);
	KTEST_EXPECT_EQ(t, fibt_delete(tb, b), -ESRCH);
	KTEST_EXPECT_EQ(t, fibt_delete(tb, a), 0);
	KTEST_EXPECT_EQ(t, fibt_lookup(tb, fibt_ip(10, 0, 0, 1), &res), -EAGAIN);
	fibt_table_free(tb);
}

// Host routes 10.0.H.L for a pseudo-random set, inserted and removed in different orders:
// the trie keeps its rules after every step and answers every key.
static u32 fx_key_of(u32 i)
{
	// A permutation of 0..4095 (odd multiplier modulo a power of two).
	return (i * 2654435761u) & 4095;
}

static void many_routes_resize(struct ktest *t)
{
	struct fib_table *tb = fibt_table_new(t);
	const u32 n = 4096;
	struct fib_result res;
	u32 i, bad = 0;

	if (!tb)
		return;
	for (i = 0; i < n; i++) {
		u32 k = fx_key_of(i);

		if (fibt_insert(tb, fibt_cfg(fibt_ip(10, 0, k >> 8, k & 255), 32)))
			bad++;
		if ((i & 511) == 0 && fib_trie_check(tb))
			bad++;
	}
	KTEST_EXPECT_EQ(t, bad, 0u);
	KTEST_EXPECT_EQ(t, fib_trie_check(tb), 0);

	struct fib_trie_shape s = fib_trie_shape_of(tb);
	KTEST_EXPECT_EQ(t, s.leaves, n);
	KTEST_EXPECT_EQ(t, s.prefixes, n);
	// Dense keys are level-compressed: a few wide nodes, not a binary tree 12 levels deep.
	KTEST_EXPECT_LE(t, s.maxdepth, 3u);
	KTEST_EXPECT_GE(t, s.root_bits, 8u);

	for (i = 0; i < n; i++)
		if (fibt_lookup(tb, fibt_ip(10, 0, i >> 8, i & 255), &res) || res.prefixlen != 32)
			bad++;
	KTEST_EXPECT_EQ(t, bad, 0u);

	// Remove every other key: the rest still answer, the removed ones do not.
	for (i = 0; i < n; i += 2)
		if (fibt_delete(tb, fibt_cfg(fibt_ip(10, 0, i >> 8, i & 255), 32)))
			bad++;
	KTEST_EXPECT_EQ(t, fib_trie_check(tb), 0);
	for (i = 0; i < n; i++) {
		int err = fibt_lookup(tb, fibt_ip(10, 0, i >> 8, i & 255), &res);

		if ((i & 1) ? err != 0 : err != -EAGAIN)
			bad++;
	}
	KTEST_EXPECT_EQ(t, bad, 0u);

	// Down to one key: the root is that leaf again.
	for (i = 1; i < n - 2; i += 2)
		if (fibt_delete(tb, fibt_cfg(fibt_ip(10, 0, i >> 8, i & 255), 32)))
			bad++;
	KTEST_EXPECT_EQ(t, bad, 0u);
	KTEST_EXPECT_EQ(t, fib_trie_check(tb), 0);
	s = fib_trie_shape_of(tb);
	KTEST_EXPECT_EQ(t, s.leaves, 1u);
	KTEST_EXPECT_EQ(t, s.root_bits, 0u);
	KTEST_EXPECT_EQ(t, fibt_lookup(tb, fibt_ip(10, 0, 15, 255), &res), 0);
	KTEST_EXPECT_EQ(t, fibt_delete(tb, fibt_cfg(fibt_ip(10, 0, 15, 255), 32)), 0);
	s = fib_trie_shape_of(tb);
	KTEST_EXPECT_EQ(t, s.leaves, 0u);
	fibt_table_free(tb);
}

// ---- dumps ----

struct fx_dumped {
	u32 dst;
	u8 plen;
	u8 table;
	u32 rta_table;
};

// Dumps tb through buffers of bufsize bytes until a call adds nothing; returns the routes.
static int fx_dump(struct ktest *t, struct fib_table *tb, int bufsize, struct fx_dumped *out,
		   int max, int *calls)
{
	struct netlink_callback cb;
	struct nlmsghdr req = {};
	struct sk_buff *reqskb = alloc_skb(64, GFP_KERNEL);
	int n = 0;

	*calls = 0;
	if (!reqskb) {
		KTEST_EXPECT(t, reqskb != nullptr);
		return 0;
	}
	memset(&cb, 0, sizeof(cb));
	cb.skb = reqskb;
	req.nlmsg_seq = 77;
	cb.nlh = &req;

	for (;;) {
		struct sk_buff *skb = alloc_skb(bufsize, GFP_KERNEL);
		int ret, rem;
		struct nlmsghdr *nlh;

		if (!skb) {
			KTEST_EXPECT(t, skb != nullptr);
			break;
		}
		// Exactly bufsize bytes of room, whatever the allocator rounded up to.
		skb_reserve(skb, skb_tailroom(skb) - bufsize);
		rcu_read_lock();
		ret = fib_table_dump(tb, skb, &cb);
		rcu_read_unlock();
		(*calls)++;
		rem = skb->len;
		for (nlh = (struct nlmsghdr *)skb->data; nlmsg_ok(nlh, rem); nlh = nlmsg_next(nlh, &rem)) {
			struct rtmsg *rtm = (struct rtmsg *)nlmsg_data(nlh);
			struct nlattr *tbv[RTA_MAX + 1];

			KTEST_EXPECT_EQ(t, nlh->nlmsg_type, (u16)RTM_NEWROUTE);
			KTEST_EXPECT(t, nlh->nlmsg_flags & NLM_F_MULTI);
			KTEST_EXPECT_EQ(t, nlh->nlmsg_seq, 77u);
			if (n >= max || nlmsg_parse(nlh, sizeof(*rtm), tbv, RTA_MAX, nullptr))
				break;
			out[n].plen = rtm->rtm_dst_len;
			out[n].table = rtm->rtm_table;
			out[n].dst = tbv[RTA_DST] ? ntohl(nla_get_u32(tbv[RTA_DST])) : 0;
			out[n].rta_table = tbv[RTA_TABLE] ? nla_get_u32(tbv[RTA_TABLE]) : 0;
			n++;
		}
		KTEST_EXPECT_EQ(t, rem, 0);
		bool empty = skb->len == 0;
		kfree_skb(skb);
		if (ret != -1 && empty)
			break;
		if (*calls > 1000)
			break;
	}
	kfree_skb(reqskb);
	return n;
}

static void dump_resumes_in_key_order(struct ktest *t)
{
	// Table 300 is shown as the compat id in the message header, the full id in RTA_TABLE.
	struct fib_table *tb = fibt_table_new(t, 300);
	struct fib_table *shared;
	static struct fx_dumped got[80];
	int i, n, calls;

	if (!tb)
		return;
	shared = fib_trie_table(301, tb);
	KTEST_ASSERT(t, shared != nullptr);

	// Two prefix lengths per key for half the keys: aliases of one leaf split across buffers.
	for (i = 0; i < 32; i++) {
		struct fib_config cfg = fibt_cfg(fibt_ip(10, (u8)(31 - i), 0, 0), 16);

		cfg.fc_table = 300;
		KTEST_EXPECT_EQ(t, fibt_insert(tb, cfg), 0);
		if (i & 1) {
			cfg.fc_dst_len = 24;
			KTEST_EXPECT_EQ(t, fibt_insert(tb, cfg), 0);
		}
	}
	// A route of the table sharing the trie: not part of this table's dump.
	KTEST_EXPECT_EQ(t, fibt_insert(shared, fibt_cfg(fibt_ip(10, 5, 0, 0), 16)), 0);

	static const int bufsizes[] = { 4096, 200, 130 };

	for (int bufsize : bufsizes) {
		n = fx_dump(t, tb, bufsize, got, ARRAY_SIZE(got), &calls);
		KTEST_EXPECT_MSG(t, n == 48, "buffer %d: %d routes", bufsize, n);
		if (bufsize < 200)
			KTEST_EXPECT_GT(t, calls, 10);
		for (i = 0; i < n; i++) {
			KTEST_EXPECT_EQ(t, got[i].table, (u8)RT_TABLE_COMPAT);
			KTEST_EXPECT_EQ(t, got[i].rta_table, 300u);
			if (i > 0)
				KTEST_EXPECT_MSG(t, got[i - 1].dst < got[i].dst ||
							    (got[i - 1].dst == got[i].dst &&
							     got[i - 1].plen > got[i].plen),
						 "order at %d", i);
		}
	}

	KTEST_EXPECT_EQ(t, fibt_delete(shared, fibt_cfg(fibt_ip(10, 5, 0, 0), 16)), 0);
	for (i = 0; i < 32; i++) {
		struct fib_config cfg = fibt_cfg(fibt_ip(10, (u8)(31 - i), 0, 0), 16);

		KTEST_EXPECT_EQ(t, fibt_delete(tb, cfg), 0);
		if (i & 1) {
			cfg.fc_dst_len = 24;
			KTEST_EXPECT_EQ(t, fibt_delete(tb, cfg), 0);
		}
	}
	fibt_table_free(shared);
	fibt_table_free(tb);
}

// While two tables share a trie both see each other's routes, the higher id first; the split
// gives the local routes a trie of their own and the shared one keeps only its own.
static void shared_trie_split(struct ktest *t)
{
	struct fib_table *main_tb = fibt_table_new(t, RT_TABLE_MAIN);
	struct fib_table *local_tb, *split;
	struct fib_config m = fibt_cfg(fibt_ip(10, 0, 0, 0), 8, RTN_UNREACHABLE);
	struct fib_config l = fibt_cfg(fibt_ip(10, 0, 0, 0), 8);
	struct fib_config l2 = fibt_cfg(fibt_ip(192, 168, 0, 1), 32);
	struct fib_result res;

	if (!main_tb)
		return;
	local_tb = fib_trie_table(RT_TABLE_LOCAL, main_tb);
	KTEST_ASSERT(t, local_tb != nullptr);
	KTEST_EXPECT(t, fib_trie_unmerge(main_tb) == main_tb);

	KTEST_EXPECT_EQ(t, fibt_insert(main_tb, m), 0);
	KTEST_EXPECT_EQ(t, fibt_insert(local_tb, l), 0);
	KTEST_EXPECT_EQ(t, fibt_insert(local_tb, l2), 0);
	KTEST_EXPECT_EQ(t, fibt_lookup(main_tb, fibt_ip(10, 1, 1, 1), &res), 0);
	KTEST_EXPECT_EQ(t, res.type, (unsigned char)RTN_LOCAL);
	KTEST_EXPECT_EQ(t, fibt_lookup(local_tb, fibt_ip(192, 168, 0, 1), &res), 0);

	rtnl_lock();
	split = fib_trie_unmerge(local_tb);
	if (split)
		fib_table_flush_external(main_tb);
	rtnl_unlock();
	KTEST_ASSERT(t, split != nullptr && split != local_tb);
	KTEST_EXPECT_EQ(t, split->tb_id, (u32)RT_TABLE_LOCAL);
	KTEST_EXPECT(t, fib_trie_unmerge(split) == split);
	KTEST_EXPECT_EQ(t, fib_trie_check(main_tb), 0);
	KTEST_EXPECT_EQ(t, fib_trie_check(split), 0);

	KTEST_EXPECT_EQ(t, fibt_lookup(main_tb, fibt_ip(10, 1, 1, 1), &res), -EHOSTUNREACH);
	KTEST_EXPECT_EQ(t, fibt_lookup(main_tb, fibt_ip(192, 168, 0, 1), &res), -EAGAIN);
	KTEST_EXPECT_EQ(t, fibt_lookup(split, fibt_ip(10, 1, 1, 1), &res), 0);
	KTEST_EXPECT_EQ(t, res.type, (unsigned char)RTN_LOCAL);
	KTEST_EXPECT_EQ(t, fibt_lookup(split, fibt_ip(192, 168, 0, 1), &res), 0);
	KTEST_EXPECT_EQ(t, fib_trie_shape_of(split).prefixes, 2u);
	KTEST_EXPECT_EQ(t, fib_trie_shape_of(main_tb).prefixes, 1u);

	// The copies own the route information now: deleting them releases it.
	KTEST_EXPECT_EQ(t, fibt_delete(split, l), 0);
	KTEST_EXPECT_EQ(t, fibt_delete(split, l2), 0);
	KTEST_EXPECT_EQ(t, fibt_delete(main_tb, m), 0);
	fibt_table_free(local_tb);
	fibt_table_free(split);
	fibt_table_free(main_tb);
}

KTEST_SUITE(fib_trie, KTEST_CASE(longest_prefix_and_backtracking),
	    KTEST_CASE(error_types_answer_with_their_error), KTEST_CASE(tos_selects_aliases),
	    KTEST_CASE(insert_errors), KTEST_CASE(replace_and_append),
	    KTEST_CASE(many_routes_resize), KTEST_CASE(dump_resumes_in_key_order),
	    KTEST_CASE(shared_trie_split));
