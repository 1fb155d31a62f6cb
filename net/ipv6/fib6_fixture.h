// Test fixture of the IPv6 routing-table suites (test image only): a namespace of its own with
// two registered test devices and an empty table of its own (F6_TABLE), routes made here with
// destination operations that count what they destroy, put into and taken out of a table the
// way the route code does, and a checker of every invariant a trie must keep.
#pragma once
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <net/route.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <norvo/ktest.h>
#include <norvo/cred.h>
#include <norvo/sched.h>
#include <norvo/err.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/random.h>
#include "../core/dev_fixture.h"
#include "../core/rtnl_fixture.h"
#include "ip6_fib_internal.h"
#include "../core/net_testkit.h"

static constexpr u32 F6_TABLE = 1000;

// An address from its eight 16-bit groups, as written.
static inline struct in6_addr A6(u16 a, u16 b = 0, u16 c = 0, u16 d = 0, u16 e = 0, u16 f = 0,
				 u16 g = 0, u16 h = 0)
{
	struct in6_addr x;
	const u16 w[8] = { a, b, c, d, e, f, g, h };

	for (int i = 0; i < 8; i++)
		x.s6_addr16[i] = htons(w[i]);
	return x;
}

static const struct in6_addr f6_any = {};

// A generator state from a seed, for cases that must see the same numbers every run.
static inline void f6_seed(struct rnd_state *s, u32 seed)
{
	s->s1 = 0x12345u + seed;
	s->s2 = 0x2345678u + seed;
	s->s3 = 0x3456789u + seed;
	s->s4 = 0x456789au + seed;
	prandom_warmup(s);
}

// ---- routes ----

static atomic_t f6_made = ATOMIC_INIT(0);
static atomic_t f6_destroyed = ATOMIC_INIT(0);

static void f6_dst_destroy(struct dst_entry *)
{
	atomic_inc(&f6_destroyed);
}

static struct dst_ops f6_dst_ops = {
	.family = AF_INET6,
	.gc_thresh = 0,
	.gc = nullptr,
	.check = nullptr,
	.default_advmss = nullptr,
	.mtu = nullptr,
	.cow_metrics = dst_cow_metrics_generic,
	.destroy = f6_dst_destroy,
};

static inline bool f6_ops_ready(void)
{
	if (!f6_dst_ops.kmem_cachep)
		f6_dst_ops.kmem_cachep = kmem_cache_create("f6_test_routes", sizeof(struct rt6_info),
							   0, SLAB_HWCACHE_ALIGN, nullptr);
	return f6_dst_ops.kmem_cachep != nullptr;
}

struct f6ns {
	struct net *net;
	struct net_device *dev[2]; // registered in net, down: no address configuration runs
	struct fib6_table *tb; // F6_TABLE, empty at start
	int made_at_start, destroyed_at_start;
};

// A route of the suites: no reference held (as the route code makes them), on dev[devi].
static inline struct rt6_info *f6_route(struct f6ns *ns, const struct in6_addr &dst, int dlen,
					u32 metric = IP6_RT_PRIO_USER, u32 flags = RT6F_UP,
					int devi = 0)
{
	struct rt6_info *rt = (struct rt6_info *)dst_alloc(&f6_dst_ops, ns->dev[devi], 0,
							    DST_OBSOLETE_FORCE_CHK, DST_NOCOUNT);

	if (!rt)
		return nullptr;
	memset((u8 *)rt + sizeof(rt->dst), 0, sizeof(*rt) - sizeof(rt->dst));
	INIT_LIST_HEAD(&rt->rt6i_siblings);
	ipv6_addr_prefix(&rt->rt6i_dst.addr, &dst, dlen);
	rt->rt6i_dst.plen = dlen;
	rt->rt6i_metric = metric;
	rt->rt6i_flags = flags;
	rt->rt6i_table = ns->tb;
	atomic_inc(&f6_made);
	return rt;
}

static inline struct rt6_info *f6_gw_route(struct f6ns *ns, const struct in6_addr &dst, int dlen,
					   const struct in6_addr &gw, u32 metric = IP6_RT_PRIO_USER)
{
	struct rt6_info *rt = f6_route(ns, dst, dlen, metric, RT6F_UP | RT6F_GATEWAY);

	if (rt)
		rt->rt6i_gateway = gw;
	return rt;
}

static inline struct rt6_info *f6_src_route(struct f6ns *ns, const struct in6_addr &dst, int dlen,
					    const struct in6_addr &src, int slen,
					    u32 metric = IP6_RT_PRIO_USER)
{
	struct rt6_info *rt = f6_route(ns, dst, dlen, metric);

	if (rt) {
		ipv6_addr_prefix(&rt->rt6i_src.addr, &src, slen);
		rt->rt6i_src.plen = slen;
	}
	return rt;
}

// Inserts rt into its table as a request with these netlink flags would (-1: from the kernel
// itself, no request). On failure the route is gone.
static inline int f6_add(struct f6ns *ns, struct rt6_info *rt, int nlflags = -1)
{
	struct nlmsghdr nlh;
	struct nl_info info = { nullptr, ns->net, 0 };
	struct fib6_table *tb = rt->rt6i_table;
	int err;

	memset(&nlh, 0, sizeof(nlh));
	nlh.nlmsg_type = RTM_NEWROUTE;
	nlh.nlmsg_flags = (u16)(NLM_F_REQUEST | (nlflags < 0 ? 0 : nlflags));
	if (nlflags >= 0)
		info.nlh = &nlh;
	write_lock_bh(&tb->tb6_lock);
	err = fib6_add(&tb->tb6_root, rt, &info, nullptr);
	write_unlock_bh(&tb->tb6_lock);
	return err;
}

static inline int f6_del(struct f6ns *ns, struct rt6_info *rt)
{
	struct nl_info info = { nullptr, ns->net, 0 };
	struct fib6_table *tb = rt->rt6i_table;
	int err;

	write_lock_bh(&tb->tb6_lock);
	err = fib6_del(rt, &info);
	write_unlock_bh(&tb->tb6_lock);
	return err;
}

// The head route of the node the longest-prefix match finds; nullptr when only the table's root
// answers (then *root_only is set).
static inline struct rt6_info *f6_lookup(struct fib6_table *tb, const struct in6_addr &dst,
					 const struct in6_addr *src = nullptr)
{
	struct fib6_node *fn;
	struct rt6_info *rt;

	read_lock_bh(&tb->tb6_lock);
	fn = fib6_lookup(&tb->tb6_root, &dst, src);
	rt = fn == &tb->tb6_root ? nullptr : fn->leaf;
	read_unlock_bh(&tb->tb6_lock);
	return rt;
}

// Sends a routing-netlink request; the error of its acknowledgement (a large positive value when
// none came).
static inline int f6_ack(struct socket *s, const void *req, size_t len)
{
	if (rt_send(s, req, len) < 0)
		return 10000;
	int n = rt_read(s);
	struct nlmsghdr *nlh = (struct nlmsghdr *)rdbuf;

	if (n < (int)NLMSG_HDRLEN || nlh->nlmsg_type != NLMSG_ERROR)
		return 20000;
	return ((struct nlmsgerr *)nlmsg_data(nlh))->error;
}

// ---- the namespace ----

static inline struct net_device *f6ns_dev(struct ktest *t, struct net *net, const char *name)
{
	return netkit_dev_register_in(t, net, tdev_alloc(name), false);
}

static inline bool f6ns_start(struct ktest *t, struct f6ns *ns)
{
	memset(ns, 0, sizeof(*ns));
	if (!f6_ops_ready()) {
		KTEST_EXPECT(t, false);
		return false;
	}
	ns->made_at_start = atomic_read(&f6_made);
	ns->destroyed_at_start = atomic_read(&f6_destroyed);
	ns->net = copy_net_ns(CLONE_NEWNET, current_cred()->user_ns, &init_net);
	if (IS_ERR(ns->net)) {
		KTEST_EXPECT(t, false);
		ns->net = nullptr;
		return false;
	}
	ns->dev[0] = f6ns_dev(t, ns->net, "f6a%d");
	ns->dev[1] = f6ns_dev(t, ns->net, "f6b%d");
	rtnl_lock();
	ns->tb = fib6_new_table(ns->net, F6_TABLE);
	rtnl_unlock();
	KTEST_EXPECT(t, ns->tb != nullptr);
	return ns->dev[0] && ns->dev[1] && ns->tb;
}

static int f6_is_fixture_route(struct rt6_info *rt, void *)
{
	return rt->dst.ops == &f6_dst_ops ? -1 : 0;
}

// Deletes what the case left in the tables and checks that every route the case made has been
// destroyed exactly once (none kept alive by a lost tree reference, none destroyed twice).
static inline void f6ns_stop(struct ktest *t, struct f6ns *ns)
{
	if (ns->net) {
		fib6_clean_all(ns->net, f6_is_fixture_route, nullptr);
		KTEST_EXPECT_EQ(t, atomic_read(&f6_made) - ns->made_at_start,
				atomic_read(&f6_destroyed) - ns->destroyed_at_start);
	}
	for (int i = 0; i < 2; i++) {
		if (ns->dev[i]) {
			unregister_netdev(ns->dev[i]);
			free_netdev(ns->dev[i]);
		}
	}
	if (ns->net) {
		put_net(ns->net);
		net_ns_barrier();
	}
}

static inline struct rt6_statistics *f6_stats(struct f6ns *ns)
{
	return ns->net->ipv6.rt6_stats;
}

// ---- the trie checker ----

#define F6_CHECK_MAX 2048

struct f6_check {
	struct ktest *t;
	struct net *net;
	int route_nodes, entries, errors;
	int nborrow;
	struct {
		struct rt6_info *rt;
		int count;
	} borrow[F6_CHECK_MAX]; // non-root leaf pointers per route
	struct rt6_info *listed[F6_CHECK_MAX];
	int nlisted;
	// Nodes still to visit: the trie may be deeper than a kernel stack allows to recurse.
	struct {
		struct fib6_node *fn;
		bool src;
	} todo[F6_CHECK_MAX];
	int ntodo;
};

static inline void f6_check_push(struct f6_check *c, struct fib6_node *fn, bool src)
{
	if (c->ntodo < F6_CHECK_MAX) {
		c->todo[c->ntodo].fn = fn;
		c->todo[c->ntodo++].src = src;
	} else if (c->errors++ < 8) {
		KTEST_EXPECT_MSG(c->t, false, "trie: too many nodes to check");
	}
}

static inline void f6_check_fail(struct f6_check *c, const char *what, const struct fib6_node *fn)
{
	if (c->errors++ < 8)
		KTEST_EXPECT_MSG(c->t, false, "trie: %s at node %p (bit %u flags %#x)", what, fn,
				 fn->fn_bit, fn->fn_flags);
}

static inline void f6_check_borrow(struct f6_check *c, struct rt6_info *rt)
{
	for (int i = 0; i < c->nborrow; i++) {
		if (c->borrow[i].rt == rt) {
			c->borrow[i].count++;
			return;
		}
	}
	if (c->nborrow < F6_CHECK_MAX) {
		c->borrow[c->nborrow].rt = rt;
		c->borrow[c->nborrow++].count = 1;
	}
}

static inline int f6_key_offset(bool src)
{
	return src ? (int)offsetof(struct rt6_info, rt6i_src) : (int)offsetof(struct rt6_info, rt6i_dst);
}

static inline const struct rt6key *f6_key(const struct rt6_info *rt, bool src)
{
	return (const struct rt6key *)((const u8 *)rt + f6_key_offset(src));
}

static void f6_check_one(struct f6_check *c, struct fib6_node *fn, bool src)
{
	struct rt6_info *null_rt = c->net->ipv6.ip6_null_entry;
	bool is_root = fn->fn_flags & FIB6_NODE_ROOT;

	if (!fn->leaf) {
		f6_check_fail(c, "no leaf", fn);
		return;
	}
	if (fn->leaf != null_rt)
		f6_check_borrow(c, fn->leaf);
	if (is_root && fn->fn_bit != 0)
		f6_check_fail(c, "root with a bit", fn);

	struct fib6_node *children[2] = { fn->left, fn->right };

	for (struct fib6_node *child : children) {
		if (!child)
			continue;
		if (child->parent != fn)
			f6_check_fail(c, "child's parent", child);
		if (child->fn_bit <= fn->fn_bit)
			f6_check_fail(c, "child bit not below", child);
		if (child->leaf && !ipv6_prefix_equal(&f6_key(child->leaf, src)->addr,
						      &f6_key(fn->leaf, src)->addr, fn->fn_bit))
			f6_check_fail(c, "child key outside the node's prefix", child);
		bool right = child == fn->right;
		if (child->leaf && fn->fn_bit < 128 &&
		    ((ntohl(f6_key(child->leaf, src)->addr.s6_addr32[fn->fn_bit >> 5]) >>
		      (31 - (fn->fn_bit & 31))) & 1) != right)
			f6_check_fail(c, "child on the wrong side", child);
		f6_check_push(c, child, src);
	}
	if (fn->subtree) {
		if (src)
			f6_check_fail(c, "source tree inside a source tree", fn);
		if (fn->subtree->parent != fn || !(fn->subtree->fn_flags & FIB6_NODE_ROOT))
			f6_check_fail(c, "source tree root", fn);
		if (fn->leaf == null_rt || f6_key(fn->leaf, false)->plen != fn->fn_bit)
			f6_check_fail(c, "source-tree owner without its own key", fn);
		f6_check_push(c, fn->subtree, true);
	}

	if (fn->fn_flags & FIB6_NODE_RTINFO) {
		u32 last = 0;

		// A table root carries the null route from its start: it is not counted.
		if (!(fn->fn_flags & FIB6_NODE_TL_ROOT))
			c->route_nodes++;
		for (struct rt6_info *rt = fn->leaf; rt; rt = rt->dst.rt6_next) {
			if (rt == null_rt) {
				if (!(fn->fn_flags & FIB6_NODE_TL_ROOT) || rt->dst.rt6_next)
					f6_check_fail(c, "null route in a list", fn);
				continue;
			}
			c->entries++;
			if (rt->rt6i_node != fn)
				f6_check_fail(c, "route's node", fn);
			if (rt->rt6i_metric < last)
				f6_check_fail(c, "list not sorted by metric", fn);
			last = rt->rt6i_metric;
			if (f6_key(rt, src)->plen != fn->fn_bit)
				f6_check_fail(c, "route's prefix length", fn);
			if (c->nlisted < F6_CHECK_MAX)
				c->listed[c->nlisted++] = rt;
		}
		if (fn->rr_ptr) {
			bool on = false;

			for (struct rt6_info *rt = fn->leaf; rt; rt = rt->dst.rt6_next)
				on |= rt == fn->rr_ptr;
			if (!on)
				f6_check_fail(c, "round-robin pointer off the list", fn);
		}
	} else if (!is_root) {
		int children = !!fn->left + !!fn->right;

		if (children < 2 && !fn->subtree)
			f6_check_fail(c, "needless intermediate node", fn);
	} else if (src && !fn->left && !fn->right) {
		f6_check_fail(c, "empty source tree", fn);
	}
}

// Checks every table of the namespace; the statistics must agree with what the tries hold, and
// every route's tree references must be its list entry plus the nodes that borrow its key.
// Shared by every including suite (they run one at a time): 40 KB a copy.
inline struct f6_check f6_check_state;

static inline void f6_check_all(struct ktest *t, struct f6ns *ns)
{
	struct f6_check &c = f6_check_state;
	struct fib6_table *tb;

	memset(&c, 0, sizeof(c));
	c.t = t;
	c.net = ns->net;
	rcu_read_lock();
	for (unsigned int h = 0; h < FIB6_TABLE_HASHSZ; h++) {
		hlist_for_each_entry_rcu(tb, &ns->net->ipv6.fib_table_hash[h], tb6_hlist) {
			read_lock_bh(&tb->tb6_lock);
			if (tb->tb6_root.fn_flags != (FIB6_NODE_TL_ROOT | FIB6_NODE_ROOT | FIB6_NODE_RTINFO))
				f6_check_fail(&c, "table root flags", &tb->tb6_root);
			c.ntodo = 0;
			f6_check_push(&c, &tb->tb6_root, false);
			while (c.ntodo > 0) {
				c.ntodo--;
				f6_check_one(&c, c.todo[c.ntodo].fn, c.todo[c.ntodo].src);
			}
			read_unlock_bh(&tb->tb6_lock);
		}
	}
	rcu_read_unlock();
	KTEST_EXPECT_EQ(t, (u32)c.route_nodes, f6_stats(ns)->fib_route_nodes);
	KTEST_EXPECT_EQ(t, (u32)c.entries, f6_stats(ns)->fib_rt_entries);
	for (int i = 0; i < c.nlisted; i++) {
		struct rt6_info *rt = c.listed[i];
		int borrowed = 0;

		for (int j = 0; j < c.nborrow; j++)
			if (c.borrow[j].rt == rt)
				borrowed = c.borrow[j].count;
		// A route heads its own node's list: that leaf pointer is its list reference.
		if (rt->rt6i_node && rt->rt6i_node->leaf == rt)
			borrowed--;
		if (atomic_read(&rt->rt6i_ref) != 1 + borrowed && c.errors++ < 8)
			KTEST_EXPECT_MSG(t, false, "route %pI6/%d: %d tree references, %d expected",
					 &rt->rt6i_dst.addr, rt->rt6i_dst.plen,
					 atomic_read(&rt->rt6i_ref), 1 + borrowed);
	}
}
