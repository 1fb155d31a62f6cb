// Listing IPv6 routes: the routing-netlink dump of every route of every table, and the text file
// /proc/net/ipv6_route. Both keep a walker linked between steps, so that deletions move it on,
// and hold a table's lock (for reading) only while the walker runs; a tree that changed shape
// meanwhile (its root's serial number moved) is walked again from the root, suppressing the
// nodes already listed.
//
// The proc file shows a route after the table lock is dropped: the iterator holds a destination
// reference on the route it returned until the next step, and follows a route's list link only
// under the table lock and only while the route is still in the tree.
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/sock.h>
#include <norvo/seq_file.h>
#include <norvo/seq_file_net.h>
#include <norvo/slab.h>
#include <norvo/rculist.h>
#include <norvo/string.h>
#include <norvo/export.h>
#include "ip6_fib_internal.h"

// ---- routing-netlink dump ----
// Callback slots: [0] hash chain, [1] table within the chain, [2] walker, [3] the completion
// function the dump replaced, [4] a walk is suspended, [5] root serial number at suspension.

static int fib6_dump_node(struct fib6_walker *w)
{
	struct rt6_rtnl_dump_arg *arg = (struct rt6_rtnl_dump_arg *)w->args;
	const struct fib6_table *tb = container_of(w->root, struct fib6_table, tb6_root);
	struct rt6_info *rt;

	for (rt = w->leaf; rt; rt = rt->dst.rt6_next) {
		// The null route is the empty root of every table, yet one route: it is listed
		// once, with the main table.
		if (rt == arg->net->ipv6.ip6_null_entry && tb->tb6_id != RT6_TABLE_MAIN)
			continue;
		if (rt6_dump_route(rt, w->args) < 0) {
			// The buffer is full: resume with this route.
			w->leaf = rt;
			return 1;
		}
	}
	w->leaf = nullptr;
	return 0;
}

static void fib6_dump_end(struct netlink_callback *cb)
{
	struct fib6_walker *w = (struct fib6_walker *)cb->args[2];

	if (w) {
		if (cb->args[4]) {
			cb->args[4] = 0;
			fib6_walker_unlink(w);
		}
		cb->args[2] = 0;
		kfree(w);
	}
	cb->done = (int (*)(struct netlink_callback *))cb->args[3];
}

static int fib6_dump_done(struct netlink_callback *cb)
{
	fib6_dump_end(cb);
	return cb->done ? cb->done(cb) : 0;
}

static int fib6_dump_table(struct fib6_table *table, struct netlink_callback *cb)
{
	struct fib6_walker *w = (struct fib6_walker *)cb->args[2];
	int res;

	w->root = &table->tb6_root;
	if (cb->args[4] == 0) {
		w->count = 0;
		w->skip = 0;
		read_lock_bh(&table->tb6_lock);
		res = fib6_walk(w);
		read_unlock_bh(&table->tb6_lock);
		if (res > 0) {
			cb->args[4] = 1;
			cb->args[5] = w->root->fn_sernum;
		}
		return res;
	}

	read_lock_bh(&table->tb6_lock);
	if (cb->args[5] != w->root->fn_sernum) {
		// The tree changed shape: start over, suppressing the nodes already sent.
		cb->args[5] = w->root->fn_sernum;
		w->state = FWS_S;
		w->node = w->root;
		w->skip = w->count;
	} else {
		w->skip = 0;
	}
	res = fib6_walk_continue(w);
	read_unlock_bh(&table->tb6_lock);
	if (res <= 0) {
		fib6_walker_unlink(w);
		cb->args[4] = 0;
	}
	return res;
}

int inet6_dump_fib(struct sk_buff *skb, struct netlink_callback *cb)
{
	ASSERT_RTNL();
	struct net *net = sock_net(skb->sk);
	unsigned int h, s_h = (unsigned int)cb->args[0];
	unsigned int e = 0, s_e = (unsigned int)cb->args[1];
	struct rt6_rtnl_dump_arg arg;
	struct fib6_walker *w;
	struct fib6_table *tb;
	int res = 0;

	w = (struct fib6_walker *)cb->args[2];
	if (!w) {
		// A new dump: the walker outlives this step, so its release hooks the completion.
		cb->args[3] = (long)cb->done;
		cb->done = fib6_dump_done;
		w = (struct fib6_walker *)kzalloc(sizeof(*w), GFP_ATOMIC);
		if (!w)
			return -ENOMEM;
		w->func = fib6_dump_node;
		cb->args[2] = (long)w;
	}

	arg.skb = skb;
	arg.cb = cb;
	arg.net = net;
	w->args = &arg;

	if (!net->ipv6.fib_table_hash)
		goto done;
	rcu_read_lock();
	for (h = s_h; h < FIB6_TABLE_HASHSZ; h++, s_e = 0) {
		e = 0;
		hlist_for_each_entry_rcu(tb, &net->ipv6.fib_table_hash[h], tb6_hlist) {
			if (e >= s_e) {
				res = fib6_dump_table(tb, cb);
				if (res != 0)
					goto out;
			}
			e++;
		}
	}
out:
	rcu_read_unlock();
	cb->args[1] = e;
	cb->args[0] = h;
done:
	res = res < 0 ? res : (int)skb->len;
	if (res <= 0)
		fib6_dump_end(cb);
	return res;
}

// ---- /proc/net/ipv6_route ----

struct ipv6_route_iter {
	struct seq_net_private p;
	struct fib6_walker w;
	loff_t skip; // routes still to pass before the first one shown
	struct fib6_table *tbl;
	int sernum; // of tbl's root when the walk (re)started
	struct rt6_info *held; // the route last returned, with a destination reference
};

static int ipv6_route_yield(struct fib6_walker *w)
{
	struct ipv6_route_iter *iter = (struct ipv6_route_iter *)w->args;

	if (!iter->skip)
		return 1;
	do {
		iter->w.leaf = iter->w.leaf->dst.rt6_next;
		iter->skip--;
		if (!iter->skip && iter->w.leaf)
			return 1;
	} while (iter->w.leaf);
	return 0;
}

static void ipv6_route_seq_setup_walk(struct ipv6_route_iter *iter)
{
	memset(&iter->w, 0, sizeof(iter->w));
	iter->w.func = ipv6_route_yield;
	iter->w.root = &iter->tbl->tb6_root;
	iter->w.state = FWS_S;
	iter->w.node = iter->w.root;
	iter->w.args = iter;
	iter->sernum = iter->w.root->fn_sernum;
	INIT_LIST_HEAD(&iter->w.lh);
	fib6_walker_link(&iter->w);
}

static struct fib6_table *ipv6_route_seq_next_table(struct fib6_table *tbl, struct net *net)
{
	struct hlist_node *node;
	unsigned int h;

	if (tbl) {
		h = (tbl->tb6_id & (FIB6_TABLE_HASHSZ - 1)) + 1;
		node = rcu_dereference(tbl->tb6_hlist.next);
	} else {
		h = 0;
		node = nullptr;
	}
	while (!node && h < FIB6_TABLE_HASHSZ)
		node = rcu_dereference(net->ipv6.fib_table_hash[h++].first);
	return node ? hlist_entry(node, struct fib6_table, tb6_hlist) : nullptr;
}

static void ipv6_route_check_sernum(struct ipv6_route_iter *iter)
{
	if (iter->sernum != iter->w.root->fn_sernum) {
		iter->sernum = iter->w.root->fn_sernum;
		iter->w.state = FWS_S;
		iter->w.node = iter->w.root;
		WARN_ON(iter->w.skip);
		iter->w.skip = iter->w.count;
	}
}

static void ipv6_route_drop_held(struct ipv6_route_iter *iter)
{
	if (iter->held) {
		dst_release(&iter->held->dst);
		iter->held = nullptr;
	}
}

// Called with tbl's lock held: the route stays valid for show after the lock goes.
static struct rt6_info *ipv6_route_hold(struct ipv6_route_iter *iter, struct rt6_info *rt)
{
	lockdep_assert_held(&iter->tbl->tb6_lock);
	dst_hold(&rt->dst);
	iter->held = rt;
	return rt;
}

static void *ipv6_route_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	struct ipv6_route_iter *iter = (struct ipv6_route_iter *)seq->private_;
	struct net *net = seq_file_net(seq);
	struct rt6_info *rt = (struct rt6_info *)v;
	int r;

	if (rt) {
		struct rt6_info *n = nullptr;

		read_lock_bh(&iter->tbl->tb6_lock);
		// A route deleted meanwhile is off its list: its link may already serve the
		// destination cache's garbage list.
		if (rt->rt6i_node) {
			n = rt->dst.rt6_next;
			if (n)
				ipv6_route_hold(iter, n);
			else
				// The node is done: count it, so that a restart passes it by.
				iter->w.count++;
		}
		read_unlock_bh(&iter->tbl->tb6_lock);
		dst_release(&rt->dst);
		if (n) {
			++*pos;
			return n;
		}
		if (iter->held == rt)
			iter->held = nullptr;
	}

	for (;;) {
		ipv6_route_check_sernum(iter);
		read_lock_bh(&iter->tbl->tb6_lock);
		r = fib6_walk_continue(&iter->w);
		if (r > 0) {
			struct rt6_info *found = ipv6_route_hold(iter, iter->w.leaf);

			read_unlock_bh(&iter->tbl->tb6_lock);
			if (v)
				++*pos;
			return found;
		}
		read_unlock_bh(&iter->tbl->tb6_lock);
		fib6_walker_unlink(&iter->w);
		iter->w.node = nullptr;
		if (r < 0)
			return nullptr;
		iter->tbl = ipv6_route_seq_next_table(iter->tbl, net);
		if (!iter->tbl)
			return nullptr;
		ipv6_route_seq_setup_walk(iter);
	}
}

static void *ipv6_route_seq_start(struct seq_file *seq, loff_t *pos)
{
	struct ipv6_route_iter *iter = (struct ipv6_route_iter *)seq->private_;
	struct net *net = seq_file_net(seq);

	rcu_read_lock_bh();
	iter->held = nullptr;
	iter->tbl = net->ipv6.fib_table_hash ? ipv6_route_seq_next_table(nullptr, net) : nullptr;
	iter->skip = *pos;
	if (!iter->tbl) {
		// Nothing to stop later.
		iter->w.node = nullptr;
		return nullptr;
	}
	ipv6_route_seq_setup_walk(iter);
	return ipv6_route_seq_next(seq, nullptr, pos);
}

// Linked from the set-up of a table's walk until that walk ends (which clears node).
static bool ipv6_route_iter_active(struct ipv6_route_iter *iter)
{
	return iter->w.node != nullptr;
}

static void ipv6_route_seq_stop(struct seq_file *seq, void *)
{
	struct ipv6_route_iter *iter = (struct ipv6_route_iter *)seq->private_;

	if (ipv6_route_iter_active(iter))
		fib6_walker_unlink(&iter->w);
	iter->w.node = nullptr;
	ipv6_route_drop_held(iter);
	rcu_read_unlock_bh();
}

static int ipv6_route_seq_show(struct seq_file *seq, void *v)
{
	struct ipv6_route_iter *iter = (struct ipv6_route_iter *)seq->private_;
	struct rt6_info *rt = (struct rt6_info *)v;
	// The iterator's own reference is not the route's users'.
	int refcnt = atomic_read(&rt->dst.__refcnt) - (iter->held == rt ? 1 : 0);

	seq_printf(seq, "%pi6 %02x ", &rt->rt6i_dst.addr, rt->rt6i_dst.plen);
	seq_printf(seq, "%pi6 %02x ", &rt->rt6i_src.addr, rt->rt6i_src.plen);
	if (rt->rt6i_flags & RT6F_GATEWAY)
		seq_printf(seq, "%pi6", &rt->rt6i_gateway);
	else
		seq_puts(seq, "00000000000000000000000000000000");
	seq_printf(seq, " %08x %08x %08x %08x %8s\n", rt->rt6i_metric, refcnt, rt->dst.__use,
		   rt->rt6i_flags, rt->dst.dev ? rt->dst.dev->name : "");
	iter->w.leaf = nullptr;
	return 0;
}

const struct seq_operations ipv6_route_seq_ops = {
	.start = ipv6_route_seq_start,
	.stop = ipv6_route_seq_stop,
	.next = ipv6_route_seq_next,
	.show = ipv6_route_seq_show,
};

int ipv6_route_open(struct inode *inode, struct file *file)
{
	return seq_open_net(inode, file, &ipv6_route_seq_ops, sizeof(struct ipv6_route_iter));
}
EXPORT_SYMBOL_GPL(ipv6_route_open);
