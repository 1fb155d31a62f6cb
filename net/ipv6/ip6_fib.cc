// The IPv6 routing tables: per namespace a hash of numbered tables, each a path-compressed
// bitwise trie on the destination prefix whose route nodes may own a second trie on the source
// prefix. Routes hang on their node in a list sorted by metric; equal-cost gateway routes are also
// linked in a sibling ring. Insertion, deletion with tree repair, longest-prefix and exact lookup,
// resumable walkers and the cleaners that run a predicate over every route live here; route
// selection and the route objects themselves are net/ipv6/route*.cc.
//
// Invariants: every node without routes that is not a table root carries in `leaf` a borrowed
// route from below it (one rt6i_ref each), whose key shares the node's first fn_bit bits; a node
// exists only while it has routes, two children, a source tree, or is a source-tree root with a
// child.
//
// Locking: each table's tb6_lock (bottom halves off) guards its whole tree and every list in it:
// writers take it for writing, lookups and walks for reading. The table hash is read under RCU and
// extended under the routing-netlink lock. fib6_walker_lock guards the list of active walkers;
// deletion and repair take it for reading (they run under a table write lock, so no walker of that
// table runs meanwhile) to move suspended walkers off what they remove.
// Lock order: tb6_lock, then fib6_walker_lock.
#define pr_fmt(fmt) "IPv6: " fmt

#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <net/addrconf.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/inetpeer.h>
#include <net/route.h>
#include <norvo/slab.h>
#include <norvo/rculist.h>
#include <norvo/string.h>
#include <norvo/export.h>
#include <norvo/init.h>
#include <norvo/err.h>
#include <norvo/timer.h>
#include <norvo/bug.h>
#include "ip6_fib_internal.h"

static struct kmem_cache *fib6_node_kmem;

// The network core's revalidation hook (IPsec policy changes, security-module events).
void (*__fib6_flush_trees)(struct net *net);

// Walkers currently suspended or running, so that deletions can move them on.
static LIST_HEAD(fib6_walkers);
DEFINE_RWLOCK(fib6_walker_lock);

#define FOR_WALKERS(w) list_for_each_entry(w, &fib6_walkers, lh)

void fib6_walker_link(struct fib6_walker *w)
{
	write_lock_bh(&fib6_walker_lock);
	list_add(&w->lh, &fib6_walkers);
	write_unlock_bh(&fib6_walker_lock);
}

void fib6_walker_unlink(struct fib6_walker *w)
{
	write_lock_bh(&fib6_walker_lock);
	list_del(&w->lh);
	write_unlock_bh(&fib6_walker_lock);
}

// ---- serial numbers ----

// Never 0 (a cleaner's "leave alone") and never -1 (a node that is always stale); several tables
// insert concurrently, each under its own lock, so the source is advanced by compare-and-swap.
int fib6_new_sernum(struct net *net)
{
	int old, next;

	do {
		old = atomic_read(&net->ipv6.fib6_sernum);
		next = old < 0x7fffffff ? old + 1 : 1;
	} while (atomic_cmpxchg(&net->ipv6.fib6_sernum, old, next) != old);
	return next;
}

// ---- keys ----

// Bit n of a 128-bit address, counted from the most significant bit of byte 0. Callers never
// ask beyond bit 127: a node with fn_bit 128 is a host route and has no children.
static inline bool addr_bit_set(const struct in6_addr *addr, int n)
{
	return ntohl(addr->s6_addr32[n >> 5]) & (1u << (31 - (n & 31)));
}

static inline struct rt6key *fib6_key(const struct rt6_info *rt, int offset)
{
	return (struct rt6key *)((u8 *)rt + offset);
}

// Whether the first plen bits agree: whole 32-bit words first, then the top plen % 32 bits of
// the next one.
bool fib6_prefix_equal(const struct in6_addr *a, const struct in6_addr *b, int plen)
{
	int words = plen >> 5, bits = plen & 31;

	if (plen <= 0)
		return true;
	if (plen > 128)
		return false;
	for (int i = 0; i < words; i++)
		if (a->s6_addr32[i] != b->s6_addr32[i])
			return false;
	if (bits) {
		u32 mask = ~0u << (32 - bits);

		if ((ntohl(a->s6_addr32[words]) ^ ntohl(b->s6_addr32[words])) & mask)
			return false;
	}
	return true;
}

// The first bit at which the two addresses differ; 128 when they are equal.
int fib6_addr_diff(const struct in6_addr *a, const struct in6_addr *b)
{
	for (int i = 0; i < 4; i++) {
		u32 x = ntohl(a->s6_addr32[i] ^ b->s6_addr32[i]);

		if (x)
			return i * 32 + __builtin_clz(x);
	}
	return 128;
}

// ---- nodes and references ----

static struct fib6_node *node_alloc(void)
{
	return (struct fib6_node *)kmem_cache_zalloc(fib6_node_kmem, GFP_ATOMIC);
}

static void node_free(struct fib6_node *fn)
{
	kmem_cache_free(fib6_node_kmem, fn);
}

static inline void rt6_hold_ref(struct rt6_info *rt)
{
	atomic_inc(&rt->rt6i_ref);
}

// Drops one tree reference; the last one hands the route to the destination cache.
void rt6_release(struct rt6_info *rt)
{
	if (atomic_dec_and_test(&rt->rt6i_ref))
		dst_free(&rt->dst);
}

static inline struct rt6_info *fib6_null_entry(struct net *net)
{
	return net->ipv6.ip6_null_entry;
}

static inline void fib6_stat_add(struct net *net, u32 rt6_statistics::*field, int delta)
{
	if (net->ipv6.rt6_stats)
		net->ipv6.rt6_stats->*field += delta;
}

// ---- tables ----

static void fib6_table_init_root(struct net *net, struct fib6_table *tb, u32 id)
{
	tb->tb6_id = id;
	rwlock_init(&tb->tb6_lock);
	// The null route is the namespace's: the root borrows it without a reference.
	tb->tb6_root.leaf = fib6_null_entry(net);
	tb->tb6_root.fn_flags = FIB6_NODE_TL_ROOT | FIB6_NODE_ROOT | FIB6_NODE_RTINFO;
	inet_peer_base_init(&tb->tb6_peers);
}

static void fib6_link_table(struct net *net, struct fib6_table *tb)
{
	unsigned int h = tb->tb6_id & (FIB6_TABLE_HASHSZ - 1);

	hlist_add_head_rcu(&tb->tb6_hlist, &net->ipv6.fib_table_hash[h]);
}

struct fib6_table *fib6_get_table(struct net *net, u32 id)
{
	struct fib6_table *tb, *found = nullptr;

	if (id == 0)
		id = RT6_TABLE_MAIN;
	if (!net->ipv6.fib_table_hash)
		return nullptr;
	rcu_read_lock();
	hlist_for_each_entry_rcu(tb, &net->ipv6.fib_table_hash[id & (FIB6_TABLE_HASHSZ - 1)],
				 tb6_hlist) {
		if (tb->tb6_id == id) {
			found = tb;
			break;
		}
	}
	rcu_read_unlock();
	return found;
}
EXPORT_SYMBOL_GPL(fib6_get_table);

struct fib6_table *fib6_new_table(struct net *net, u32 id)
{
	struct fib6_table *tb;

	if (id == 0)
		id = RT6_TABLE_MAIN;
	tb = fib6_get_table(net, id);
	if (tb)
		return tb;
	tb = (struct fib6_table *)kzalloc(sizeof(*tb), GFP_ATOMIC);
	if (!tb)
		return nullptr;
	fib6_table_init_root(net, tb, id);
	fib6_link_table(net, tb);
	return tb;
}
EXPORT_SYMBOL_GPL(fib6_new_table);

// ---- collection timer ----

static void fib6_start_gc(struct net *net, struct rt6_info *rt)
{
	if (!timer_pending(&net->ipv6.ip6_fib_timer) &&
	    (rt->rt6i_flags & (RT6F_EXPIRES | RT6F_CACHE)))
		mod_timer(&net->ipv6.ip6_fib_timer,
			  jiffies + net->ipv6.sysctl.ip6_rt_gc_interval);
}

void fib6_force_start_gc(struct net *net)
{
	if (!timer_pending(&net->ipv6.ip6_fib_timer))
		mod_timer(&net->ipv6.ip6_fib_timer,
			  jiffies + net->ipv6.sysctl.ip6_rt_gc_interval);
}
EXPORT_SYMBOL_GPL(fib6_force_start_gc);

// ---- insertion ----

static void fib6_create_warning(bool replace_required, int *err)
{
	if (replace_required) {
		pr_warn("Can't replace route, no match found\n");
		*err = -ENOENT;
	} else {
		pr_warn("NLM_F_CREATE should be set when creating new route\n");
	}
}

// Finds or makes the node for addr/plen under root, stamping sernum on every node it passes.
static struct fib6_node *fib6_add_1(struct fib6_node *root, const struct in6_addr *addr, int plen,
				    int offset, bool allow_create, bool replace_required,
				    int sernum)
{
	struct fib6_node *fn, *in, *ln, *pn = nullptr;
	struct rt6key *key;
	bool dir = false;
	int bit, err = 0;

	fn = root;
	do {
		key = fib6_key(fn->leaf, offset);
		if (plen < fn->fn_bit || !fib6_prefix_equal(&key->addr, addr, fn->fn_bit)) {
			if (!allow_create) {
				fib6_create_warning(replace_required, &err);
				if (err)
					return (struct fib6_node *)ERR_PTR(err);
			}
			goto insert_above;
		}
		if (plen == fn->fn_bit) {
			// The borrowed key gives way to the route about to be added.
			if (!(fn->fn_flags & FIB6_NODE_RTINFO)) {
				rt6_release(fn->leaf);
				fn->leaf = nullptr;
			}
			fn->fn_sernum = sernum;
			return fn;
		}
		fn->fn_sernum = sernum;
		dir = addr_bit_set(addr, fn->fn_bit);
		pn = fn;
		fn = dir ? fn->right : fn->left;
	} while (fn);

	// A new leaf below pn.
	if (!allow_create) {
		fib6_create_warning(replace_required, &err);
		if (err)
			return (struct fib6_node *)ERR_PTR(err);
	}
	ln = node_alloc();
	if (!ln)
		return (struct fib6_node *)ERR_PTR(-ENOMEM);
	ln->fn_bit = (u16)plen;
	ln->parent = pn;
	ln->fn_sernum = sernum;
	if (dir)
		pn->right = ln;
	else
		pn->left = ln;
	return ln;

insert_above:
	// The key leaves the path above fn: fn_bit of a root is 0, so fn has a parent here.
	pn = fn->parent;
	bit = fib6_addr_diff(addr, &key->addr);

	if (plen > bit) {
		// An intermediate node at the first differing bit, with fn and the new node below.
		in = node_alloc();
		ln = node_alloc();
		if (!in || !ln) {
			if (in)
				node_free(in);
			if (ln)
				node_free(ln);
			return (struct fib6_node *)ERR_PTR(-ENOMEM);
		}
		in->fn_bit = (u16)bit;
		in->parent = pn;
		in->leaf = fn->leaf;
		rt6_hold_ref(in->leaf);
		in->fn_sernum = sernum;
		if (dir)
			pn->right = in;
		else
			pn->left = in;

		ln->fn_bit = (u16)plen;
		ln->parent = in;
		fn->parent = in;
		ln->fn_sernum = sernum;
		if (addr_bit_set(addr, bit)) {
			in->right = ln;
			in->left = fn;
		} else {
			in->left = ln;
			in->right = fn;
		}
		return ln;
	}

	// The new prefix covers fn: it takes fn's place and fn goes below it.
	ln = node_alloc();
	if (!ln)
		return (struct fib6_node *)ERR_PTR(-ENOMEM);
	ln->fn_bit = (u16)plen;
	ln->parent = pn;
	ln->fn_sernum = sernum;
	if (dir)
		pn->right = ln;
	else
		pn->left = ln;
	if (addr_bit_set(&key->addr, plen))
		ln->right = fn;
	else
		ln->left = fn;
	fn->parent = ln;
	return ln;
}

static bool rt6_qualify_for_ecmp(const struct rt6_info *rt)
{
	return (rt->rt6i_flags & (RT6F_GATEWAY | RT6F_ADDRCONF | RT6F_DYNAMIC)) == RT6F_GATEWAY;
}

static int fib6_commit_metrics(struct dst_entry *dst, struct mx6_config *mxc)
{
	if (!mxc || !mxc->mx)
		return 0;
	if (dst->flags & DST_HOST) {
		u32 *mp = dst_metrics_write_ptr(dst);

		if (!mp)
			return -ENOMEM;
		for (int i = 0; i < RTAX_MAX; i++)
			if (test_bit(i, mxc->mx_valid))
				mp[i] = mxc->mx[i];
	} else {
		// The route adopts the array: the caller must not free it any more.
		dst_init_metrics(dst, mxc->mx, false);
		mxc->mx = nullptr;
	}
	return 0;
}

static void rt6_copy_expiry(struct rt6_info *to, const struct rt6_info *from)
{
	if (from->rt6i_flags & RT6F_EXPIRES) {
		to->dst.expires = from->dst.expires;
		to->rt6i_flags |= RT6F_EXPIRES;
	} else {
		to->dst.expires = 0;
		to->rt6i_flags &= ~RT6F_EXPIRES;
	}
}

static struct rt6_info *fib6_find_prefix(struct net *net, struct fib6_node *fn);
static void fib6_purge_rt(struct rt6_info *rt, struct fib6_node *fn, struct net *net);

// Puts rt on fn, the route now in the tree.
static void fib6_link_rt(struct fib6_node *fn, struct rt6_info **ins, struct rt6_info *rt,
			 struct rt6_info *next, struct nl_info *info)
{
	rt->dst.rt6_next = next;
	*ins = rt;
	rt->rt6i_node = fn;
	rt6_hold_ref(rt);
	inet6_rt_notify(RTM_NEWROUTE, rt, info);
	if (!(fn->fn_flags & FIB6_NODE_RTINFO)) {
		fib6_stat_add(info->nl_net, &rt6_statistics::fib_route_nodes, 1);
		fn->fn_flags |= FIB6_NODE_RTINFO;
	}
}

// A route replaced or thrown out together with its replaced sibling leaves the tree for good.
static void fib6_drop_replaced(struct fib6_node *fn, struct rt6_info *rt, struct net *net)
{
	rt->rt6i_node = nullptr;
	rt->dst.rt6_next = nullptr;
	fib6_purge_rt(rt, fn, net);
	rt6_release(rt);
}

static int fib6_add_rt2node(struct fib6_node *fn, struct rt6_info *rt, struct nl_info *info,
			    struct mx6_config *mxc)
{
	struct nlmsghdr *nlh = info->nlh;
	bool replace = nlh && (nlh->nlmsg_flags & NLM_F_REPLACE);
	bool add = !nlh || (nlh->nlmsg_flags & NLM_F_CREATE);
	bool rt_can_ecmp = rt6_qualify_for_ecmp(rt);
	struct rt6_info **ins = &fn->leaf, **fallback_ins = nullptr;
	struct rt6_info *iter;
	bool found = false;
	int err;

	for (iter = fn->leaf; iter; iter = iter->dst.rt6_next) {
		if (iter->rt6i_metric == rt->rt6i_metric) {
			if (nlh && (nlh->nlmsg_flags & NLM_F_EXCL))
				return -EEXIST;
			if (replace) {
				if (rt_can_ecmp == rt6_qualify_for_ecmp(iter)) {
					found = true;
					break;
				}
				if (rt_can_ecmp && !fallback_ins)
					fallback_ins = ins;
				goto next_iter;
			}
			if (iter->dst.dev == rt->dst.dev && iter->rt6i_idev == rt->rt6i_idev &&
			    ipv6_addr_equal(&iter->rt6i_gateway, &rt->rt6i_gateway)) {
				// The same route again: only its lifetime may be refreshed.
				rt->rt6i_nsiblings = 0;
				if (iter->rt6i_flags & RT6F_EXPIRES)
					rt6_copy_expiry(iter, rt);
				return -EEXIST;
			}
			if (rt_can_ecmp && rt6_qualify_for_ecmp(iter))
				rt->rt6i_nsiblings++;
		}
		if (iter->rt6i_metric > rt->rt6i_metric)
			break;
next_iter:
		ins = &iter->dst.rt6_next;
	}

	if (replace && !found && fallback_ins) {
		ins = fallback_ins;
		iter = *ins;
		found = true;
	}

	if (ins == &fn->leaf)
		fn->rr_ptr = nullptr;

	if (rt->rt6i_nsiblings) {
		struct rt6_info *sibling;
		unsigned int n = 0;

		for (sibling = fn->leaf; sibling; sibling = sibling->dst.rt6_next) {
			if (sibling->rt6i_metric == rt->rt6i_metric && rt6_qualify_for_ecmp(sibling)) {
				list_add_tail(&rt->rt6i_siblings, &sibling->rt6i_siblings);
				break;
			}
		}
		list_for_each_entry(sibling, &rt->rt6i_siblings, rt6i_siblings) {
			sibling->rt6i_nsiblings++;
			BUG_ON(sibling->rt6i_nsiblings != rt->rt6i_nsiblings);
			n++;
		}
		BUG_ON(n != rt->rt6i_nsiblings);
	}

	if (!replace || !found) {
		if (replace && !add) {
			pr_warn("NLM_F_REPLACE set, but no existing node found!\n");
			return -ENOENT;
		}
		if (!add)
			pr_warn("NLM_F_CREATE should be set when creating new route\n");
		err = fib6_commit_metrics(&rt->dst, mxc);
		if (err)
			goto undo_siblings;
		fib6_link_rt(fn, ins, rt, iter, info);
		fib6_stat_add(info->nl_net, &rt6_statistics::fib_rt_entries, 1);
		return 0;
	}

	// Replacing iter.
	err = fib6_commit_metrics(&rt->dst, mxc);
	if (err)
		return err;
	{
		unsigned int nsiblings = iter->rt6i_nsiblings;
		u32 metric = iter->rt6i_metric;

		fib6_link_rt(fn, ins, rt, iter->dst.rt6_next, info);
		if (fn->rr_ptr == iter)
			fn->rr_ptr = nullptr;
		fib6_drop_replaced(fn, iter, info->nl_net);
		if (nsiblings) {
			// The whole multipath group goes with it: only entries of the replaced
			// group's metric are its siblings.
			ins = &rt->dst.rt6_next;
			while ((iter = *ins) != nullptr && iter->rt6i_metric == metric) {
				if (rt6_qualify_for_ecmp(iter)) {
					*ins = iter->dst.rt6_next;
					if (fn->rr_ptr == iter)
						fn->rr_ptr = nullptr;
					fib6_drop_replaced(fn, iter, info->nl_net);
					fib6_stat_add(info->nl_net, &rt6_statistics::fib_rt_entries, -1);
					nsiblings--;
				} else {
					ins = &iter->dst.rt6_next;
				}
			}
			if (nsiblings)
				pr_warn("fib6_add_rt2node: %u multipath siblings left over\n", nsiblings);
		}
	}
	return 0;

undo_siblings:
	if (rt->rt6i_nsiblings) {
		struct rt6_info *sibling;

		list_for_each_entry(sibling, &rt->rt6i_siblings, rt6i_siblings)
			sibling->rt6i_nsiblings--;
		rt->rt6i_nsiblings = 0;
		list_del_init(&rt->rt6i_siblings);
	}
	return err;
}

static struct fib6_node *fib6_repair_tree(struct net *net, struct fib6_node *fn);

// Whether target still hangs where key leads from root (found by the bits alone: nodes on the
// way may have lost their keys).
static bool fib6_node_on_path(struct fib6_node *root, struct fib6_node *target,
			      const struct rt6key *key)
{
	for (struct fib6_node *n = root; n;) {
		if (n == target)
			return true;
		if (n->fn_bit >= key->plen || n->fn_bit >= 128)
			return false;
		n = addr_bit_set(&key->addr, n->fn_bit) ? n->right : n->left;
	}
	return false;
}

int fib6_add(struct fib6_node *root, struct rt6_info *rt, struct nl_info *info,
	     struct mx6_config *mxc)
{
	struct net *net = info->nl_net;
	struct fib6_node *fn, *pn = nullptr;
	bool allow_create = true, replace_required = false;
	int sernum = fib6_new_sernum(net);
	int err;

	// Keys outside an address would send the descent off the tree.
	if ((unsigned int)rt->rt6i_dst.plen > 128 || (unsigned int)rt->rt6i_src.plen > 128) {
		dst_free(&rt->dst);
		return -EINVAL;
	}
	if (info->nlh) {
		if (!(info->nlh->nlmsg_flags & NLM_F_CREATE))
			allow_create = false;
		if (info->nlh->nlmsg_flags & NLM_F_REPLACE)
			replace_required = true;
		if (!allow_create && !replace_required)
			pr_warn("RTM_NEWROUTE with no NLM_F_CREATE or NLM_F_REPLACE\n");
	}

	fn = fib6_add_1(root, &rt->rt6i_dst.addr, rt->rt6i_dst.plen,
			offsetof(struct rt6_info, rt6i_dst), allow_create, replace_required, sernum);
	if (IS_ERR(fn)) {
		err = (int)PTR_ERR(fn);
		fn = nullptr;
		goto failure;
	}
	pn = fn;

	if (rt->rt6i_src.plen) {
		struct fib6_node *sn;

		if (!fn->subtree) {
			struct fib6_node *sfn = node_alloc();

			if (!sfn) {
				err = -ENOMEM;
				goto failure;
			}
			sfn->leaf = fib6_null_entry(net);
			rt6_hold_ref(sfn->leaf);
			sfn->fn_flags = FIB6_NODE_ROOT;
			sfn->fn_sernum = sernum;
			sn = fib6_add_1(sfn, &rt->rt6i_src.addr, rt->rt6i_src.plen,
					offsetof(struct rt6_info, rt6i_src), allow_create,
					replace_required, sernum);
			if (IS_ERR(sn)) {
				// Nothing hangs below the fresh root when the insertion failed.
				atomic_dec(&sfn->leaf->rt6i_ref);
				node_free(sfn);
				err = (int)PTR_ERR(sn);
				goto failure;
			}
			sfn->parent = fn;
			fn->subtree = sfn;
		} else {
			sn = fib6_add_1(fn->subtree, &rt->rt6i_src.addr, rt->rt6i_src.plen,
					offsetof(struct rt6_info, rt6i_src), allow_create,
					replace_required, sernum);
			if (IS_ERR(sn)) {
				err = (int)PTR_ERR(sn);
				goto failure;
			}
		}
		if (!fn->leaf) {
			fn->leaf = rt;
			rt6_hold_ref(rt);
		}
		fn = sn;
	}

	err = fib6_add_rt2node(fn, rt, info, mxc);
	if (err == 0) {
		fib6_start_gc(net, rt);
		if (!(rt->rt6i_flags & RT6F_CACHE))
			fib6_prune_clones(net, pn);
		return 0;
	}

failure:
	// Undo what was built for rt: the destination node's borrowed key first, then the nodes
	// left without routes and without key, from the bottom up. Repairing the source-tree node
	// may free the destination node too, so that is looked for again before it is touched.
	if (pn && pn != fn && pn->leaf == rt) {
		pn->leaf = nullptr;
		atomic_dec(&rt->rt6i_ref);
	}
	if (fn && fn != pn && !fn->leaf && !(fn->fn_flags & (FIB6_NODE_RTINFO | FIB6_NODE_ROOT)))
		fib6_repair_tree(net, fn);
	if (pn && fib6_node_on_path(root, pn, &rt->rt6i_dst) && !pn->leaf &&
	    !(pn->fn_flags & (FIB6_NODE_RTINFO | FIB6_NODE_ROOT)))
		fib6_repair_tree(net, pn);
	dst_free(&rt->dst);
	return err;
}
EXPORT_SYMBOL_GPL(fib6_add);

// ---- lookup ----

struct fib6_lookup_arg {
	int offset; // of the key inside rt6_info; 0 ends the list
	const struct in6_addr *addr;
};

static const struct in6_addr fib6_any_addr = {};

static struct fib6_node *fib6_lookup_1(struct fib6_node *root, const struct fib6_lookup_arg *args)
{
	struct fib6_node *fn;

	if (args->offset == 0)
		return nullptr;

	// Down as far as the address's bits lead.
	fn = root;
	for (;;) {
		struct fib6_node *next;

		if (fn->fn_bit >= 128)
			break;
		next = addr_bit_set(args->addr, fn->fn_bit) ? fn->right : fn->left;
		if (!next)
			break;
		fn = next;
	}

	// Back up to the first node whose prefix covers the address.
	while (fn) {
		if (fn->subtree || (fn->fn_flags & FIB6_NODE_RTINFO)) {
			struct rt6key *key = fib6_key(fn->leaf, args->offset);

			if (fib6_prefix_equal(&key->addr, args->addr, key->plen)) {
				if (fn->subtree) {
					struct fib6_node *sfn = fib6_lookup_1(fn->subtree, args + 1);

					if (!sfn)
						goto backtrack;
					fn = sfn;
				}
				if (fn->fn_flags & FIB6_NODE_RTINFO)
					return fn;
			}
		}
backtrack:
		if (fn->fn_flags & FIB6_NODE_ROOT)
			break;
		fn = fn->parent;
	}
	return nullptr;
}

struct fib6_node *fib6_lookup(struct fib6_node *root, const struct in6_addr *daddr,
			      const struct in6_addr *saddr)
{
	const struct fib6_lookup_arg args[] = {
		{ offsetof(struct rt6_info, rt6i_dst), daddr },
		{ offsetof(struct rt6_info, rt6i_src), saddr ? saddr : &fib6_any_addr },
		{ 0, nullptr },
	};
	struct fib6_node *fn;

	fn = fib6_lookup_1(root, daddr ? args : args + 1);
	if (!fn || (fn->fn_flags & FIB6_NODE_TL_ROOT))
		fn = root;
	return fn;
}
EXPORT_SYMBOL_GPL(fib6_lookup);

static struct fib6_node *fib6_locate_1(struct fib6_node *root, const struct in6_addr *addr,
				       int plen, int offset)
{
	struct fib6_node *fn;

	for (fn = root; fn;) {
		struct rt6key *key = fib6_key(fn->leaf, offset);

		if (plen < fn->fn_bit || !fib6_prefix_equal(&key->addr, addr, fn->fn_bit))
			return nullptr;
		if (plen == fn->fn_bit)
			return fn;
		fn = addr_bit_set(addr, fn->fn_bit) ? fn->right : fn->left;
	}
	return nullptr;
}

struct fib6_node *fib6_locate(struct fib6_node *root, const struct in6_addr *daddr, int dst_len,
			      const struct in6_addr *saddr, int src_len)
{
	struct fib6_node *fn;

	fn = fib6_locate_1(root, daddr ? daddr : &fib6_any_addr, dst_len,
			   offsetof(struct rt6_info, rt6i_dst));
	if (fn && src_len) {
		WARN_ON(saddr == nullptr);
		if (!saddr)
			return nullptr;
		fn = fn->subtree ? fib6_locate_1(fn->subtree, saddr, src_len,
						 offsetof(struct rt6_info, rt6i_src))
				 : nullptr;
	}
	if (fn && (fn->fn_flags & FIB6_NODE_RTINFO))
		return fn;
	return nullptr;
}
EXPORT_SYMBOL_GPL(fib6_locate);

// ---- deletion ----

// A route to borrow for a node that keeps standing without routes of its own.
static struct rt6_info *fib6_find_prefix(struct net *net, struct fib6_node *fn)
{
	if (fn->fn_flags & FIB6_NODE_ROOT)
		return fib6_null_entry(net);
	while (fn) {
		if (fn->left)
			return fn->left->leaf;
		if (fn->right)
			return fn->right->leaf;
		fn = fn->subtree;
	}
	return nullptr;
}

// fn has just lost its routes: remove it and every ancestor that no longer needs to exist, or
// leave it as an intermediate node with a borrowed key. Returns the node where repair stopped.
static struct fib6_node *fib6_repair_tree(struct net *net, struct fib6_node *fn)
{
	for (;;) {
		struct fib6_node *child = nullptr, *pn;
		struct fib6_walker *w;
		int children = 0;
		enum fib6_walk_state nstate;

		WARN_ON(fn->fn_flags & FIB6_NODE_RTINFO);
		WARN_ON(fn->fn_flags & FIB6_NODE_TL_ROOT);
		WARN_ON(fn->leaf);

		if (fn->right) {
			child = fn->right;
			children |= 1;
		}
		if (fn->left) {
			child = fn->left;
			children |= 2;
		}

		if (children == 3 || fn->subtree ||
		    (children && (fn->fn_flags & FIB6_NODE_ROOT))) {
			fn->leaf = fib6_find_prefix(net, fn);
			if (!fn->leaf) {
				WARN_ON(1);
				fn->leaf = fib6_null_entry(net);
			}
			rt6_hold_ref(fn->leaf);
			return fn->parent;
		}

		pn = fn->parent;
		if (pn->subtree == fn) {
			WARN_ON(!(fn->fn_flags & FIB6_NODE_ROOT));
			pn->subtree = nullptr;
			nstate = FWS_L;
		} else {
			WARN_ON(fn->fn_flags & FIB6_NODE_ROOT);
			if (pn->right == fn)
				pn->right = child;
			else if (pn->left == fn)
				pn->left = child;
			else
				WARN_ON(1);
			if (child)
				child->parent = pn;
			nstate = FWS_R;
		}

		read_lock(&fib6_walker_lock);
		FOR_WALKERS(w) {
			if (!child) {
				if (w->root == fn) {
					w->root = w->node = nullptr;
				} else if (w->node == fn) {
					w->node = pn;
					w->state = nstate;
				}
			} else {
				if (w->root == fn)
					w->root = child;
				if (w->node == fn) {
					w->node = child;
					if (children & 2)
						w->state = w->state >= FWS_R ? FWS_U : FWS_S;
					else
						w->state = w->state >= FWS_C ? FWS_U : FWS_S;
				}
			}
		}
		read_unlock(&fib6_walker_lock);

		node_free(fn);
		if ((pn->fn_flags & FIB6_NODE_RTINFO) || pn->subtree)
			return pn;
		if (pn->leaf) {
			rt6_release(pn->leaf);
			pn->leaf = nullptr;
		}
		fn = pn;
	}
}

// Every node from fn up that borrowed rt's key takes another one, so that rt keeps only its
// list reference.
static void fib6_purge_rt(struct rt6_info *rt, struct fib6_node *fn, struct net *net)
{
	if (atomic_read(&rt->rt6i_ref) == 1)
		return;
	for (; fn; fn = fn->parent) {
		if (!(fn->fn_flags & FIB6_NODE_RTINFO) && fn->leaf == rt) {
			struct rt6_info *next = fib6_find_prefix(net, fn);

			if (!next || next == rt)
				next = fib6_null_entry(net);
			fn->leaf = next;
			rt6_hold_ref(next);
			rt6_release(rt);
		}
	}
	WARN_ON(atomic_read(&rt->rt6i_ref) != 1);
}

static void fib6_del_route(struct fib6_node *fn, struct rt6_info **rtp, struct nl_info *info)
{
	struct net *net = info->nl_net;
	struct rt6_info *rt = *rtp;
	struct fib6_walker *w;

	*rtp = rt->dst.rt6_next;
	rt->rt6i_node = nullptr;
	fib6_stat_add(net, &rt6_statistics::fib_rt_entries, -1);
	fib6_stat_add(net, &rt6_statistics::fib_discarded_routes, 1);
	if (fn->rr_ptr == rt)
		fn->rr_ptr = nullptr;

	if (rt->rt6i_nsiblings) {
		struct rt6_info *sibling;

		list_for_each_entry(sibling, &rt->rt6i_siblings, rt6i_siblings)
			sibling->rt6i_nsiblings--;
		rt->rt6i_nsiblings = 0;
		list_del_init(&rt->rt6i_siblings);
	}

	// A walker suspended on this route goes on with the next one.
	read_lock(&fib6_walker_lock);
	FOR_WALKERS(w) {
		if (w->state == FWS_C && w->leaf == rt) {
			w->leaf = rt->dst.rt6_next;
			if (!w->leaf)
				w->state = FWS_U;
		}
	}
	read_unlock(&fib6_walker_lock);

	rt->dst.rt6_next = nullptr;
	if (!fn->leaf) {
		fn->fn_flags &= ~FIB6_NODE_RTINFO;
		fib6_stat_add(net, &rt6_statistics::fib_route_nodes, -1);
		fn = fib6_repair_tree(net, fn);
	}
	fib6_purge_rt(rt, fn, net);
	inet6_rt_notify(RTM_DELROUTE, rt, info);
	rt6_release(rt);
}

int fib6_del(struct rt6_info *rt, struct nl_info *info)
{
	struct net *net = info->nl_net;
	struct fib6_node *fn = rt->rt6i_node;
	struct rt6_info **rtp;

	if (rt->dst.obsolete > 0) {
		WARN_ON(fn != nullptr);
		return -ENOENT;
	}
	if (!fn || rt == fib6_null_entry(net))
		return -ENOENT;
	WARN_ON(!(fn->fn_flags & FIB6_NODE_RTINFO));

	if (!(rt->rt6i_flags & RT6F_CACHE)) {
		struct fib6_node *pn = fn;

		// Clones hang below the destination node, also for a source-specific route.
		if (rt->rt6i_src.plen) {
			while (!(pn->fn_flags & FIB6_NODE_ROOT))
				pn = pn->parent;
			pn = pn->parent;
		}
		fib6_prune_clones(net, pn);
	}

	for (rtp = &fn->leaf; *rtp; rtp = &(*rtp)->dst.rt6_next) {
		if (*rtp == rt) {
			fib6_del_route(fn, rtp, info);
			return 0;
		}
	}
	return -ENOENT;
}
EXPORT_SYMBOL_GPL(fib6_del);

// ---- walkers ----

int fib6_walk_continue(struct fib6_walker *w)
{
	struct fib6_node *fn, *pn;

	for (;;) {
		fn = w->node;
		if (!fn)
			return 0;

		if (w->prune && fn != w->root && (fn->fn_flags & FIB6_NODE_RTINFO) &&
		    w->state < FWS_C) {
			w->state = FWS_C;
			w->leaf = fn->leaf;
		}
		switch (w->state) {
		case FWS_S:
			if (fn->subtree) {
				w->node = fn->subtree;
				continue;
			}
			w->state = FWS_L;
			[[fallthrough]];
		case FWS_L:
			if (fn->left) {
				w->node = fn->left;
				w->state = FWS_S;
				continue;
			}
			w->state = FWS_R;
			[[fallthrough]];
		case FWS_R:
			if (fn->right) {
				w->node = fn->right;
				w->state = FWS_S;
				continue;
			}
			w->state = FWS_C;
			w->leaf = fn->leaf;
			[[fallthrough]];
		case FWS_C:
			if (w->leaf && (fn->fn_flags & FIB6_NODE_RTINFO)) {
				int err;

				if (w->skip) {
					w->skip--;
					w->state = FWS_U;
					continue;
				}
				err = w->func(w);
				if (err)
					return err;
				w->count++;
				continue;
			}
			w->state = FWS_U;
			[[fallthrough]];
		case FWS_U:
			if (fn == w->root)
				return 0;
			pn = fn->parent;
			w->node = pn;
			if (!pn)
				return 0;
			if (pn->subtree == fn) {
				WARN_ON(!(fn->fn_flags & FIB6_NODE_ROOT));
				w->state = FWS_L;
				continue;
			}
			if (pn->left == fn) {
				w->state = FWS_R;
				continue;
			}
			if (pn->right == fn) {
				w->state = FWS_C;
				w->leaf = pn->leaf;
				continue;
			}
			WARN_ON(1);
			continue;
		}
	}
}
EXPORT_SYMBOL_GPL(fib6_walk_continue);

int fib6_walk(struct fib6_walker *w)
{
	int res;

	w->state = FWS_S;
	w->node = w->root;
	fib6_walker_link(w);
	res = fib6_walk_continue(w);
	if (res <= 0)
		fib6_walker_unlink(w);
	return res;
}
EXPORT_SYMBOL_GPL(fib6_walk);

// ---- cleaners ----

static int fib6_clean_node(struct fib6_walker *w)
{
	struct fib6_cleaner *c = container_of(w, struct fib6_cleaner, w);
	struct nl_info info = { .nlh = nullptr, .nl_net = c->net, .portid = 0 };
	struct rt6_info *rt;

	if (c->sernum && w->node->fn_sernum != c->sernum)
		w->node->fn_sernum = c->sernum;

	if (!c->func) {
		WARN_ON_ONCE(c->sernum == 0);
		w->leaf = nullptr;
		return 0;
	}

	for (rt = w->leaf; rt; rt = rt->dst.rt6_next) {
		int res = c->func(rt, c->arg);

		if (res < 0) {
			w->leaf = rt;
			res = fib6_del(rt, &info);
			if (res) {
				pr_debug("%s: del failed: rt=%p@%p err=%d\n", __func__, rt,
					 rt->rt6i_node, res);
				continue;
			}
			// The deletion moved this walker on; the node is looked at again.
			return 0;
		}
		WARN_ON(res != 0);
	}
	w->leaf = rt;
	return 0;
}

static void fib6_clean_tree(struct net *net, struct fib6_node *root,
			    int (*func)(struct rt6_info *, void *arg), bool prune, int sernum,
			    void *arg)
{
	struct fib6_cleaner c;

	memset(&c, 0, sizeof(c));
	c.w.root = root;
	c.w.func = fib6_clean_node;
	c.w.prune = prune;
	c.net = net;
	c.func = func;
	c.sernum = sernum;
	c.arg = arg;
	fib6_walk(&c.w);
}

static void __fib6_clean_all(struct net *net, int (*func)(struct rt6_info *, void *arg),
			     int sernum, void *arg)
{
	struct fib6_table *table;

	if (!net->ipv6.fib_table_hash)
		return;
	rcu_read_lock();
	for (unsigned int h = 0; h < FIB6_TABLE_HASHSZ; h++) {
		hlist_for_each_entry_rcu(table, &net->ipv6.fib_table_hash[h], tb6_hlist) {
			write_lock_bh(&table->tb6_lock);
			fib6_clean_tree(net, &table->tb6_root, func, false, sernum, arg);
			write_unlock_bh(&table->tb6_lock);
		}
	}
	rcu_read_unlock();
}

void fib6_clean_all(struct net *net, int (*func)(struct rt6_info *, void *arg), void *arg)
{
	__fib6_clean_all(net, func, 0, arg);
}
EXPORT_SYMBOL_GPL(fib6_clean_all);

static int fib6_prune_clone(struct rt6_info *rt, void *)
{
	return (rt->rt6i_flags & RT6F_CACHE) ? -1 : 0;
}

void fib6_prune_clones(struct net *net, struct fib6_node *fn)
{
	fib6_clean_tree(net, fn, fib6_prune_clone, true, 0, nullptr);
}

// Every cached route of the namespace fails its next validation, nothing is deleted.
void fib6_flush_trees(struct net *net)
{
	__fib6_clean_all(net, nullptr, fib6_new_sernum(net), nullptr);
}

// ---- namespaces ----

static struct fib6_table *fib6_alloc_table(struct net *net, u32 id)
{
	struct fib6_table *tb = (struct fib6_table *)kzalloc(sizeof(*tb), GFP_KERNEL);

	if (tb)
		fib6_table_init_root(net, tb, id);
	return tb;
}

static int fib6_net_init(struct net *net)
{
	size_t size = sizeof(struct hlist_head) * FIB6_TABLE_HASHSZ;

	setup_timer(&net->ipv6.ip6_fib_timer, fib6_gc_timer_cb, (unsigned long)net);
	atomic_set(&net->ipv6.fib6_sernum, 1);

	net->ipv6.rt6_stats = (struct rt6_statistics *)kzalloc(sizeof(struct rt6_statistics),
								GFP_KERNEL);
	if (!net->ipv6.rt6_stats)
		goto out;
	net->ipv6.fib_table_hash = (struct hlist_head *)kzalloc(size, GFP_KERNEL);
	if (!net->ipv6.fib_table_hash)
		goto out_stats;
	net->ipv6.fib6_main_tbl = fib6_alloc_table(net, RT6_TABLE_MAIN);
	if (!net->ipv6.fib6_main_tbl)
		goto out_hash;
	net->ipv6.fib6_local_tbl = fib6_alloc_table(net, RT6_TABLE_LOCAL);
	if (!net->ipv6.fib6_local_tbl)
		goto out_main;
	fib6_link_table(net, net->ipv6.fib6_main_tbl);
	fib6_link_table(net, net->ipv6.fib6_local_tbl);
	return 0;

out_main:
	kfree(net->ipv6.fib6_main_tbl);
	net->ipv6.fib6_main_tbl = nullptr;
out_hash:
	kfree(net->ipv6.fib_table_hash);
	net->ipv6.fib_table_hash = nullptr;
out_stats:
	kfree(net->ipv6.rt6_stats);
	net->ipv6.rt6_stats = nullptr;
out:
	return -ENOMEM;
}

// Frees every table of the namespace, not only main and local: tables that rules created on
// demand live until here too. The routes must be gone already.
void fib6_net_free_tables(struct net *net)
{
	del_timer_sync(&net->ipv6.ip6_fib_timer);
	if (net->ipv6.fib_table_hash) {
		for (unsigned int h = 0; h < FIB6_TABLE_HASHSZ; h++) {
			struct hlist_head *head = &net->ipv6.fib_table_hash[h];

			while (!hlist_empty(head)) {
				struct fib6_table *tb =
					hlist_entry(head->first, struct fib6_table, tb6_hlist);

				hlist_del_rcu(&tb->tb6_hlist);
				inetpeer_invalidate_tree(&tb->tb6_peers);
				kfree(tb);
			}
		}
	}
	net->ipv6.fib6_main_tbl = nullptr;
	net->ipv6.fib6_local_tbl = nullptr;
	kfree(net->ipv6.fib_table_hash);
	net->ipv6.fib_table_hash = nullptr;
	kfree(net->ipv6.rt6_stats);
	net->ipv6.rt6_stats = nullptr;
}

static void fib6_net_exit(struct net *net)
{
	rt6_ifdown(net, nullptr);
	fib6_net_free_tables(net);
}

static struct pernet_operations fib6_net_ops = {
	.list = {},
	.init = fib6_net_init,
	.exit = fib6_net_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

int fib6_init(void)
{
	int err;

	fib6_node_kmem = kmem_cache_create("fib6_nodes", sizeof(struct fib6_node), 0,
					   SLAB_HWCACHE_ALIGN, nullptr);
	if (!fib6_node_kmem)
		return -ENOMEM;
	err = register_pernet_subsys(&fib6_net_ops);
	if (err)
		goto out_kmem;
	err = __rtnl_register(PF_INET6, RTM_GETROUTE, nullptr, inet6_dump_fib, nullptr);
	if (err)
		goto out_pernet;
	__fib6_flush_trees = fib6_flush_trees;
	return 0;

out_pernet:
	unregister_pernet_subsys(&fib6_net_ops);
out_kmem:
	kmem_cache_destroy(fib6_node_kmem);
	fib6_node_kmem = nullptr;
	return err;
}

void fib6_gc_cleanup(void)
{
	__fib6_flush_trees = nullptr;
	unregister_pernet_subsys(&fib6_net_ops);
	kmem_cache_destroy(fib6_node_kmem);
	fib6_node_kmem = nullptr;
}
