// What IPv4 and IPv6 multicast routing share in their control side: the routing-netlink dump
// of the forwarding entries, the interface counters ioctl, the assert and PIM options, and the
// /proc files of the default table's interfaces and forwarding entries. A traits structure F
// gives the family's types and locks:
//
//   F::table, F::vif, F::mfc           the table, interface slot and forwarding-entry types
//   F::default_table(net)              the namespace's default table, or null
//   F::vifs(mrt)                       the table's interface slots (mrt->maxvif of them in use)
//   F::lines, F::line(mrt, i)          the resolved entries' hash lines
//   F::unres_queue(mrt)                the unresolved entries
//   F::mrt_lock(), F::unres_lock()     the table lock (read for the slots) and the unresolved
//                                      queue's lock
//   F::lines_lock(), F::lines_unlock() what a reader of the hash lines holds
//   F::vif_show, F::mfc_show           the files' lines (the family's text)
//   F::tables(net)                     the namespace's tables
//   F::dump_lock(), F::dump_unlock()   what the dump holds over the tables and their lines
//   F::fill(mrt, skb, portid, seq, c, resolved)   one entry's route message (< 0: no room)
#pragma once
#include <norvo/seq_file.h>
#include <norvo/seq_file_net.h>
#include <norvo/proc_fs.h>
#include <norvo/rculist.h>
#include <norvo/rwlock.h>
#include <norvo/spinlock.h>
#include <norvo/err.h>
#include <norvo/netdevice.h>
#include <net/net_namespace.h>
#include <net/fib_rules.h>
#include <norvo/slab.h>
#include <norvo/timer.h>
#include <norvo/jiffies.h>
#include <norvo/string.h>
#include <norvo/skbuff.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <norvo/uaccess.h>

// A /proc file of a namespace walked by the operations of W (start, stop, next, show), with a
// private iterator of W::size bytes.
template <typename W> struct mr_seq_file {
	static constexpr struct seq_operations seq_ops = {
		.start = W::start,
		.stop = W::stop,
		.next = W::next,
		.show = W::show,
	};

	static int open(struct inode *inode, struct file *file)
	{
		return seq_open_net(inode, file, &seq_ops, W::size);
	}

	static constexpr struct file_operations fops = {
		.llseek = seq_lseek,
		.read = seq_read,
		.open = open,
		.release = seq_release_net,
	};
};

template <typename F> struct mr_ctl {
	using table = typename F::table;
	using vif = typename F::vif;
	using mfc = typename F::mfc;

	struct vif_iter {
		struct seq_net_private p;
		table *mrt;
		int ct;
	};

	// cache names the list being walked and so the lock held: a hash line or the unresolved
	// queue; null when nothing is held.
	struct mfc_iter {
		struct seq_net_private p;
		table *mrt;
		struct list_head *cache;
		int ct;
	};

	// ---- routing-netlink dump ----

	// Resumes at (table, line, entry index): args[0], args[1], args[2]. The unresolved queue
	// counts as the line after the last hash line.
	static int dump(struct sk_buff *skb, struct netlink_callback *cb)
	{
		struct net *net = sock_net(skb->sk);
		unsigned int t = 0, s_t = (unsigned int)cb->args[0];
		unsigned int h = 0, s_h = (unsigned int)cb->args[1];
		unsigned int e = 0, s_e = (unsigned int)cb->args[2];
		u32 portid = NETLINK_CB(cb->skb).portid;
		u32 seq = cb->nlh->nlmsg_seq;
		table *mrt;
		mfc *c;

		F::dump_lock();
		list_for_each_entry_rcu(mrt, F::tables(net), list) {
			if (t < s_t)
				goto next_table;
			if (t > s_t) {
				s_h = 0;
				s_e = 0;
			}
			for (h = s_h; h < F::lines; h++) {
				e = 0;
				list_for_each_entry_rcu(c, F::line(mrt, h), list) {
					if (e < s_e)
						goto next_entry;
					if (F::fill(mrt, skb, portid, seq, c, true) < 0)
						goto done;
	next_entry:
					e++;
				}
				s_e = 0;
			}
			e = 0;
			spin_lock_bh(F::unres_lock());
			list_for_each_entry(c, F::unres_queue(mrt), list) {
				if (e < s_e)
					goto next_entry2;
				if (F::fill(mrt, skb, portid, seq, c, false) < 0) {
					spin_unlock_bh(F::unres_lock());
					goto done;
				}
	next_entry2:
				e++;
			}
			spin_unlock_bh(F::unres_lock());
			e = 0;
			s_e = 0;
			s_h = 0;
			h = 0;
	next_table:
			t++;
		}
	done:
		F::dump_unlock();
		cb->args[2] = e;
		cb->args[1] = h;
		cb->args[0] = t;
		return skb->len;
	}

	// ---- the daemon's socket ----

	// The interface-counters ioctl: *vr comes from user space, its slot index is *vr.*index
	// and is checked here; 0 or a negative error.
	template <typename Req, typename Idx>
	static int vif_counts(table *mrt, void __user *arg, Req *vr, Idx Req::*index)
	{
		vif *v;

		if (copy_from_user(vr, arg, sizeof(*vr)))
			return -EFAULT;
		if (vr->*index >= READ_ONCE(mrt->maxvif))
			return -EINVAL;
		read_lock_bh(F::mrt_lock());
		v = &F::vifs(mrt)[vr->*index];
		if (!v->dev) {
			read_unlock_bh(F::mrt_lock());
			return -EADDRNOTAVAIL;
		}
		vr->icount = v->pkt_in;
		vr->ocount = v->pkt_out;
		vr->ibytes = v->bytes_in;
		vr->obytes = v->bytes_out;
		read_unlock_bh(F::mrt_lock());
		if (copy_to_user(arg, vr, sizeof(*vr)))
			return -EFAULT;
		return 0;
	}

	// The (source, group) counters ioctl: *sr comes from user space and find(sr) looks its
	// entry up, under what a reader of the hash lines holds; 0 or a negative error.
	template <typename Req, typename Find>
	static int sg_counts(void __user *arg, Req *sr, Find find)
	{
		mfc *c;

		if (copy_from_user(sr, arg, sizeof(*sr)))
			return -EFAULT;
		F::lines_lock();
		c = find(sr);
		if (!c) {
			F::lines_unlock();
			return -EADDRNOTAVAIL;
		}
		sr->pktcnt = c->mfc_un.res.pkt;
		sr->bytecnt = c->mfc_un.res.bytes;
		sr->wrong_if = c->mfc_un.res.wrong_if;
		F::lines_unlock();
		if (copy_to_user(arg, sr, sizeof(*sr)))
			return -EFAULT;
		return 0;
	}

	// An int option's value in *v: 0, -EINVAL for another length, or -EFAULT.
	static int get_int_opt(char __user *optval, unsigned int optlen, int *v)
	{
		if (optlen != sizeof(*v))
			return -EINVAL;
		if (get_user(*v, (int __user *)optval))
			return -EFAULT;
		return 0;
	}

	// The assert option: whether wrong-interface arrivals are reported.
	static int set_assert(table *mrt, char __user *optval, unsigned int optlen)
	{
		int v, err = get_int_opt(optval, optlen, &v);

		if (err)
			return err;
		WRITE_ONCE(mrt->mroute_do_assert, v != 0);
		return 0;
	}

	// The PIM option: turning PIM on or off turns asserts with it.
	static int set_pim(table *mrt, char __user *optval, unsigned int optlen)
	{
		int v, err = get_int_opt(optval, optlen, &v);

		if (err)
			return err;
		rtnl_lock();
		if ((v != 0) != mrt->mroute_do_pim) {
			WRITE_ONCE(mrt->mroute_do_pim, v != 0);
			WRITE_ONCE(mrt->mroute_do_assert, v != 0);
		}
		rtnl_unlock();
		return 0;
	}

	// ---- interfaces: every slot in use, under the table lock read ----

	static vif *vif_seq_idx(vif_iter *iter, loff_t pos)
	{
		table *mrt = iter->mrt;

		for (iter->ct = 0; iter->ct < mrt->maxvif; ++iter->ct) {
			if (!F::vifs(mrt)[iter->ct].dev)
				continue;
			if (pos-- == 0)
				return &F::vifs(mrt)[iter->ct];
		}
		return nullptr;
	}

	static void *vif_seq_start(struct seq_file *seq, loff_t *pos)
	{
		vif_iter *iter = (vif_iter *)seq->private_;
		table *mrt;

		mrt = F::default_table(seq_file_net(seq));
		iter->mrt = mrt;
		if (!mrt)
			return ERR_PTR(-ENOENT);
		read_lock_bh(F::mrt_lock());
		return *pos ? vif_seq_idx(iter, *pos - 1) : SEQ_START_TOKEN;
	}

	static void *vif_seq_next(struct seq_file *seq, void *v, loff_t *pos)
	{
		vif_iter *iter = (vif_iter *)seq->private_;
		table *mrt = iter->mrt;

		++*pos;
		if (v == SEQ_START_TOKEN)
			return vif_seq_idx(iter, 0);
		while (++iter->ct < mrt->maxvif) {
			if (!F::vifs(mrt)[iter->ct].dev)
				continue;
			return &F::vifs(mrt)[iter->ct];
		}
		return nullptr;
	}

	static void vif_seq_stop(struct seq_file *seq, void *)
	{
		vif_iter *iter = (vif_iter *)seq->private_;

		if (iter->mrt)
			read_unlock_bh(F::mrt_lock());
	}

	// ---- forwarding entries: the resolved lines, then the unresolved queue ----

	static mfc *mfc_seq_idx(mfc_iter *it, loff_t pos)
	{
		table *mrt = it->mrt;
		mfc *c;

		F::lines_lock();
		for (it->ct = 0; it->ct < F::lines; it->ct++) {
			it->cache = F::line(mrt, it->ct);
			list_for_each_entry_rcu(c, it->cache, list) {
				if (pos-- == 0)
					return c;
			}
		}
		F::lines_unlock();

		spin_lock_bh(F::unres_lock());
		it->cache = F::unres_queue(mrt);
		list_for_each_entry(c, it->cache, list) {
			if (pos-- == 0)
				return c;
		}
		spin_unlock_bh(F::unres_lock());
		it->cache = nullptr;
		return nullptr;
	}

	static void *mfc_seq_start(struct seq_file *seq, loff_t *pos)
	{
		mfc_iter *it = (mfc_iter *)seq->private_;
		table *mrt;

		mrt = F::default_table(seq_file_net(seq));
		it->mrt = mrt;
		it->cache = nullptr;
		it->ct = 0;
		if (!mrt)
			return ERR_PTR(-ENOENT);
		return *pos ? mfc_seq_idx(it, *pos - 1) : SEQ_START_TOKEN;
	}

	static void *mfc_seq_next(struct seq_file *seq, void *v, loff_t *pos)
	{
		mfc_iter *it = (mfc_iter *)seq->private_;
		table *mrt = it->mrt;
		mfc *c = (mfc *)v;

		++*pos;
		if (v == SEQ_START_TOKEN)
			return mfc_seq_idx(it, 0);
		if (c->list.next != it->cache)
			return list_entry(c->list.next, mfc, list);
		if (it->cache == F::unres_queue(mrt))
			goto end_of_list;

		while (++it->ct < F::lines) {
			it->cache = F::line(mrt, it->ct);
			if (list_empty(it->cache))
				continue;
			return list_first_entry(it->cache, mfc, list);
		}
		// The resolved lines are done: the unresolved queue follows, under its own lock.
		F::lines_unlock();
		it->cache = F::unres_queue(mrt);
		it->ct = 0;
		spin_lock_bh(F::unres_lock());
		if (!list_empty(it->cache))
			return list_first_entry(it->cache, mfc, list);

	end_of_list:
		spin_unlock_bh(F::unres_lock());
		it->cache = nullptr;
		return nullptr;
	}

	static void mfc_seq_stop(struct seq_file *seq, void *)
	{
		mfc_iter *it = (mfc_iter *)seq->private_;
		table *mrt = it->mrt;

		if (!mrt || !it->cache)
			return;
		if (it->cache == F::unres_queue(mrt))
			spin_unlock_bh(F::unres_lock());
		else
			F::lines_unlock();
	}

	// The rest of an entry's line after its addresses and input interface: its counters and
	// output interfaces with their thresholds.
	static void mfc_show_tail(struct seq_file *seq, const mfc *c)
	{
		mfc_iter *it = (mfc_iter *)seq->private_;
		table *mrt = it->mrt;

		if (it->cache != F::unres_queue(mrt)) {
			seq_printf(seq, " %8lu %8lu %8lu", c->mfc_un.res.pkt, c->mfc_un.res.bytes,
				   c->mfc_un.res.wrong_if);
			for (int n = c->mfc_un.res.minvif; n < c->mfc_un.res.maxvif; n++) {
				if (F::vifs(mrt)[n].dev && c->mfc_un.res.ttls[n] < 255)
					seq_printf(seq, " %2d:%-3d", n, c->mfc_un.res.ttls[n]);
			}
		} else {
			// An unresolved entry has no counters yet.
			seq_printf(seq, " %8lu %8lu %8lu", 0ul, 0ul, 0ul);
		}
		seq_putc(seq, '\n');
	}

	struct vif_walk {
		static constexpr auto start = vif_seq_start;
		static constexpr auto stop = vif_seq_stop;
		static constexpr auto next = vif_seq_next;
		static constexpr auto show = F::vif_show;
		static constexpr size_t size = sizeof(vif_iter);
	};
	struct mfc_walk {
		static constexpr auto start = mfc_seq_start;
		static constexpr auto stop = mfc_seq_stop;
		static constexpr auto next = mfc_seq_next;
		static constexpr auto show = F::mfc_show;
		static constexpr size_t size = sizeof(mfc_iter);
	};
	using vif_file = mr_seq_file<vif_walk>;
	using mfc_file = mr_seq_file<mfc_walk>;
};

// The two /proc files of a namespace, or neither: 0, or -ENOMEM.
static inline int mr_proc_create(struct net *net, umode_t mode, const char *vif_name,
				 const struct file_operations *vif_fops, const char *mfc_name,
				 const struct file_operations *mfc_fops)
{
	if (!proc_create(vif_name, mode, net->proc_net, vif_fops))
		return -ENOMEM;
	if (!proc_create(mfc_name, mode, net->proc_net, mfc_fops)) {
		remove_proc_entry(vif_name, net->proc_net);
		return -ENOMEM;
	}
	return 0;
}

// ---- tables ----

// The table id of the list tables, or null. Callers hold the routing-netlink lock or an RCU
// read section.
template <typename T> static inline T *mr_table_find(struct list_head *tables, u32 id)
{
	T *mrt;

	list_for_each_entry_rcu(mrt, tables, list) {
		if (mrt->id == id)
			return mrt;
	}
	return nullptr;
}

// A new, empty table id at the end of tables: its nlines hash lines line(mrt, i), its
// unresolved queue and its expiry timer (expire). Under the routing-netlink lock.
template <typename T, typename Line, typename Unres>
static T *mr_table_alloc(struct net *net, u32 id, struct list_head *tables, int nlines,
			 Line line, Unres unres_queue, void (*expire)(unsigned long))
{
	T *mrt = (T *)kzalloc(sizeof(*mrt), GFP_KERNEL);

	if (!mrt)
		return nullptr;
	mrt->net = net;
	mrt->id = id;
	for (int i = 0; i < nlines; i++)
		INIT_LIST_HEAD(line(mrt, i));
	INIT_LIST_HEAD(unres_queue(mrt));
	setup_timer(&mrt->ipmr_expire_timer, expire, (unsigned long)mrt);
	mrt->mroute_reg_vif_num = -1;
	list_add_tail_rcu(&mrt->list, tables);
	return mrt;
}

// ---- policy rules: which table a packet belongs to ----

// The table the rules ops choose for flow fl, in *mrt: 0 or a negative error. Result is the
// family's result record, which holds the table in its only field.
template <typename Result, typename T>
static inline int mr_fib_lookup(struct fib_rules_ops *ops, struct flowi *fl, T **mrt)
{
	Result res = {};
	struct fib_lookup_arg arg = {
		.lookup_ptr = nullptr,
		.result = &res,
		.rule = nullptr,
		.flags = FIB_LOOKUP_NOREF,
	};
	int err;

	err = fib_rules_lookup(ops, fl, 0, &arg);
	if (err < 0)
		return err;
	*mrt = res.mrt;
	return 0;
}

// What a rule of either family can do: send the lookup to its table (Result::mrt), which must
// exist (-EAGAIN until it does), or fail it.
template <typename Result, auto get_table>
static int mr_rule_action(struct fib_rule *rule, struct flowi *, int, struct fib_lookup_arg *arg)
{
	switch (rule->action) {
	case FR_ACT_TO_TBL:
		break;
	case FR_ACT_UNREACHABLE:
		return -ENETUNREACH;
	case FR_ACT_PROHIBIT:
		return -EACCES;
	default:
		return -EINVAL;
	}
	auto *mrt = get_table(rule->fr_net, rule->table);
	if (!mrt)
		return -EAGAIN;
	((Result *)arg->result)->mrt = mrt;
	return 0;
}

// The rules match every packet and carry no selector of their own.
static inline int mr_rule_match(struct fib_rule *, struct flowi *, int)
{
	return 1;
}

static inline int mr_rule_configure(struct fib_rule *, struct sk_buff *, struct fib_rule_hdr *,
				    struct nlattr **)
{
	return 0;
}

static inline int mr_rule_compare(struct fib_rule *, struct fib_rule_hdr *, struct nlattr **)
{
	return 1;
}

static inline int mr_rule_fill(struct fib_rule *, struct sk_buff *, struct fib_rule_hdr *frh)
{
	frh->dst_len = 0;
	frh->src_len = 0;
	frh->tos = 0;
	return 0;
}

// A family's rule operations: rule_size and addr_size its rule and address sizes, nlgroup
// the group its rule changes go to.
static constexpr struct fib_rules_ops
mr_rules_ops(int family, int rule_size, int addr_size,
	     int (*action)(struct fib_rule *, struct flowi *, int, struct fib_lookup_arg *),
	     int nlgroup)
{
	return {
		.family = family,
		.list = {},
		.rule_size = rule_size,
		.addr_size = addr_size,
		.unresolved_rules = 0,
		.nr_goto_rules = 0,
		.action = action,
		.suppress = nullptr,
		.match = mr_rule_match,
		.configure = mr_rule_configure,
		.delete_ = nullptr,
		.compare = mr_rule_compare,
		.fill = mr_rule_fill,
		.default_pref = fib_default_rule_pref,
		.nlmsg_payload = nullptr,
		.flush_cache = nullptr,
		.nlgroup = nlgroup,
		.policy = fib_rule_generic_policy,
		.rules_list = {},
		.owner = nullptr,
	};
}

// A namespace's rules and default table: the rule operations from tmpl, the table list
// tables, the table default_id with the rule that sends every lookup to it; *opsp set on
// success. 0 or a negative error, and then nothing stays.
template <typename T>
static int mr_rules_init(struct net *net, const struct fib_rules_ops *tmpl,
			 struct list_head *tables, u32 default_id,
			 T *(*new_table)(struct net *net, u32 id), void (*free_table)(T *mrt),
			 struct fib_rules_ops **opsp)
{
	struct fib_rules_ops *ops;
	T *mrt;
	int err;

	ops = fib_rules_register(tmpl, net);
	if (IS_ERR(ops))
		return PTR_ERR(ops);
	INIT_LIST_HEAD(tables);

	mrt = new_table(net, default_id);
	if (!mrt) {
		err = -ENOMEM;
		goto err1;
	}
	err = fib_default_rule_add(ops, 0x7fff, default_id, 0);
	if (err < 0)
		goto err2;
	*opsp = ops;
	return 0;

err2:
	list_del(&mrt->list);
	free_table(mrt);
err1:
	fib_rules_unregister(ops);
	return err;
}

// ---- interface slots ----

// Empties slot vifi of vifs, the table's slots, under the table lock lock for writing: the
// device it held, or null when it held none (or is out of range). The register slot and the
// count of slots in use follow it.
template <typename T, typename V>
static struct net_device *mr_vif_release(T *mrt, V *vifs, int vifi, rwlock_t *lock)
{
	struct net_device *dev;
	V *v;

	if (vifi < 0 || vifi >= mrt->maxvif)
		return nullptr;
	v = &vifs[vifi];

	write_lock_bh(lock);
	dev = v->dev;
	v->dev = nullptr;
	if (!dev) {
		write_unlock_bh(lock);
		return nullptr;
	}
	if (vifi == mrt->mroute_reg_vif_num)
		mrt->mroute_reg_vif_num = -1;
	if (vifi + 1 == mrt->maxvif) {
		int tmp;

		for (tmp = vifi - 1; tmp >= 0; tmp--) {
			if (vifs[tmp].dev)
				break;
		}
		mrt->maxvif = tmp + 1;
	}
	write_unlock_bh(lock);
	return dev;
}

// ---- the forwarding cache ----

// An entry's forwarding thresholds from ttls: slots not in use (of the table's maxvif, vifs)
// and thresholds 0 and 255 never forward. Under the table lock for writing when it is live.
template <typename C, typename V>
static void mr_update_thresholds(C *cache, const unsigned char *ttls, int nvifs, const V *vifs,
				 int maxvif)
{
	cache->mfc_un.res.minvif = nvifs;
	cache->mfc_un.res.maxvif = 0;
	memset(cache->mfc_un.res.ttls, 255, (size_t)nvifs);
	for (int vifi = 0; vifi < maxvif; vifi++) {
		if (vifs[vifi].dev && ttls[vifi] && ttls[vifi] < 255) {
			cache->mfc_un.res.ttls[vifi] = ttls[vifi];
			if (cache->mfc_un.res.minvif > vifi)
				cache->mfc_un.res.minvif = vifi;
			if (cache->mfc_un.res.maxvif <= vifi)
				cache->mfc_un.res.maxvif = vifi + 1;
		}
	}
}

// A packet waits on unresolved entry c, unless max are waiting already (then it is dropped,
// -ENOBUFS). The unresolved queue's lock held.
template <typename C>
static int mr_unres_hold(C *c, struct sk_buff *skb, unsigned int max)
{
	if (c->mfc_un.unres.unresolved.qlen >= max) {
		kfree_skb(skb);
		return -ENOBUFS;
	}
	// The packet outlives the receive path's RCU section: its route must be held.
	skb_dst_force(skb);
	skb_queue_tail(&c->mfc_un.unres.unresolved, skb);
	return 0;
}

extern "C" {
// A netlink route request (behind a pseudo header of hdrlen bytes) that waited on an
// unresolved entry gets err back in place of the route: the request's own header is kept and
// the rest of the message cleared.
void mr_rtm_error(struct net *net, struct sk_buff *skb, int err, unsigned int hdrlen);
}

// An unresolved entry unlinked by the caller goes: its waiting route requests (is_request,
// behind hdrlen-byte pseudo headers) are answered with a time-out, its packets dropped. The
// unresolved queue's lock may be held.
template <typename T, typename C, typename IsRequest>
static void mr_destroy_unres(T *mrt, C *c, unsigned int hdrlen, IsRequest is_request,
			     void (*free_cache)(C *c))
{
	struct sk_buff *skb;

	atomic_dec(&mrt->cache_resolve_queue_len);
	while ((skb = skb_dequeue(&c->mfc_un.unres.unresolved))) {
		if (is_request(skb))
			mr_rtm_error(mrt->net, skb, -ETIMEDOUT, hdrlen);
		else
			kfree_skb(skb);
	}
	free_cache(c);
}

// The unresolved entries of queue whose time is up go (told to the listeners by notify, then
// destroy); the timer is set for the next one, at most max away. Unresolved queue's lock held.
template <typename T, typename C, typename Notify, typename Destroy>
static void mr_expire_unres(T *mrt, struct list_head *queue, unsigned long max, Notify notify,
			    Destroy destroy)
{
	unsigned long now = jiffies;
	unsigned long expires = max;
	C *c, *next;

	list_for_each_entry_safe(c, next, queue, list) {
		if (time_after(c->mfc_un.unres.expires, now)) {
			unsigned long interval = c->mfc_un.unres.expires - now;

			if (interval < expires)
				expires = interval;
			continue;
		}
		list_del(&c->list);
		notify(c);
		destroy(c);
	}
	if (!list_empty(queue))
		mod_timer(&mrt->ipmr_expire_timer, jiffies + expires);
}

// The expiry timer of a table. It runs in timer context and never waits for the queue's lock:
// a busy queue is retried retry jiffies later.
template <typename T, typename Expire>
static void mr_expire_timer(T *mrt, spinlock_t *lock, struct list_head *queue,
			    unsigned long retry, Expire expire)
{
	if (!spin_trylock(lock)) {
		mod_timer(&mrt->ipmr_expire_timer, jiffies + retry);
		return;
	}
	if (!list_empty(queue))
		expire();
	spin_unlock(lock);
}

// ---- routing-netlink messages ----

// The input interface, output interfaces with their thresholds and counters of resolved entry
// c, whose input slot is parent among the nvifs slots vifs of its table: 1, -ENOENT for an
// unresolved entry (nothing more to tell), or -EMSGSIZE.
template <typename V, typename C>
static int mr_fill_route_tail(struct sk_buff *skb, const C *c, unsigned int parent,
			      unsigned int nvifs, const V *vifs, struct rtmsg *rtm)
{
	struct rta_mfc_stats mfcs;
	struct nlattr *mp_attr;
	struct rtnexthop *nhp;

	if (parent >= nvifs)
		return -ENOENT;

	if (vifs[parent].dev && nla_put_u32(skb, RTA_IIF, (u32)vifs[parent].dev->ifindex) < 0)
		return -EMSGSIZE;

	mp_attr = nla_nest_start(skb, RTA_MULTIPATH);
	if (!mp_attr)
		return -EMSGSIZE;
	for (int ct = c->mfc_un.res.minvif; ct < c->mfc_un.res.maxvif; ct++) {
		if (vifs[ct].dev && c->mfc_un.res.ttls[ct] < 255) {
			nhp = (struct rtnexthop *)nla_reserve_nohdr(skb, sizeof(*nhp));
			if (!nhp) {
				nla_nest_cancel(skb, mp_attr);
				return -EMSGSIZE;
			}
			nhp->rtnh_flags = 0;
			nhp->rtnh_hops = c->mfc_un.res.ttls[ct];
			nhp->rtnh_ifindex = vifs[ct].dev->ifindex;
			nhp->rtnh_len = sizeof(*nhp);
		}
	}
	nla_nest_end(skb, mp_attr);

	mfcs.mfcs_packets = c->mfc_un.res.pkt;
	mfcs.mfcs_bytes = c->mfc_un.res.bytes;
	mfcs.mfcs_wrong_if = c->mfc_un.res.wrong_if;
	if (nla_put(skb, RTA_MFC_STATS, sizeof(mfcs), &mfcs) < 0)
		return -EMSGSIZE;

	rtm->rtm_type = RTN_MULTICAST;
	return 1;
}

// A whole route message for an entry: its header (family, addr_len bytes of source and group,
// table id, protocol), then put_rest(rtm) with the addresses and what follows them (< 0 but
// -ENOENT: no room). 0 or -EMSGSIZE, and then nothing of it stays.
template <typename PutRest>
static int mr_fill_route(struct sk_buff *skb, u32 portid, u32 seq, int cmd, int flags,
			 u8 family, u8 addr_bits, u32 table_id, u8 protocol, PutRest put_rest)
{
	struct nlmsghdr *nlh;
	struct rtmsg *rtm;
	int err;

	nlh = nlmsg_put(skb, portid, seq, cmd, sizeof(*rtm), flags);
	if (!nlh)
		return -EMSGSIZE;

	rtm = (struct rtmsg *)nlmsg_data(nlh);
	rtm->rtm_family = family;
	rtm->rtm_dst_len = addr_bits;
	rtm->rtm_src_len = addr_bits;
	rtm->rtm_tos = 0;
	rtm->rtm_table = (u8)table_id;
	if (nla_put_u32(skb, RTA_TABLE, table_id))
		goto nla_put_failure;
	rtm->rtm_type = RTN_MULTICAST;
	rtm->rtm_scope = RT_SCOPE_UNIVERSE;
	rtm->rtm_protocol = protocol;
	rtm->rtm_flags = 0;

	err = put_rest(rtm);
	// An unresolved entry ends here without error.
	if (err < 0 && err != -ENOENT)
		goto nla_put_failure;

	nlmsg_end(skb, nlh);
	return 0;

nla_put_failure:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

// Room for one route message with addr_len-byte addresses, and for a resolved entry's
// interfaces (maxvif slots) and counters.
static inline size_t mr_msgsize(bool unresolved, int maxvif, size_t addr_len)
{
	size_t len = NLMSG_ALIGN(sizeof(struct rtmsg)) + nla_total_size(4) /* RTA_TABLE */
		     + nla_total_size(addr_len) /* RTA_SRC */ + nla_total_size(addr_len) /* RTA_DST */;

	if (!unresolved)
		len = len + nla_total_size(4) /* RTA_IIF */ + nla_total_size(0) /* RTA_MULTIPATH */
		      + (size_t)maxvif * NLA_ALIGN(sizeof(struct rtnexthop))
		      + nla_total_size(sizeof(struct rta_mfc_stats));
	return len;
}

// Tells the group listeners of net about an entry: fill(skb) writes the message into a buffer
// of size bytes; a failure is left as the group's error.
template <typename Fill>
static void mr_netlink_event(struct net *net, size_t size, u32 group, Fill fill)
{
	struct sk_buff *skb;
	int err = -ENOBUFS;

	skb = nlmsg_new(size, GFP_ATOMIC);
	if (!skb)
		goto errout;
	err = fill(skb);
	if (err < 0) {
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, 0, group, nullptr, GFP_ATOMIC);
	return;

errout:
	rtnl_set_sk_err(net, group, err);
}

// ---- devices and namespaces ----

// A device being unregistered leaves every slot it holds in the tables of its namespace:
// tables(net) gives them, vifs(mrt) their slots, del(mrt, slot) empties one.
template <typename T, typename Tables, typename Vifs, typename Del>
static int mr_device_event(unsigned long event, void *ptr, Tables tables, Vifs vifs, Del del)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);
	struct net *net = dev_net(dev);
	T *mrt;

	if (event != NETDEV_UNREGISTER)
		return NOTIFY_DONE;

	list_for_each_entry(mrt, tables(net), list) {
		for (int ct = 0; ct < mrt->maxvif; ct++) {
			if (vifs(mrt)[ct].dev == dev)
				del(mrt, ct);
		}
	}
	return NOTIFY_DONE;
}

// A namespace's multicast routing: its rules and tables, then its /proc files; 0 or the
// first error, and then nothing stays.
static inline int mr_net_init(struct net *net, int (*rules_init)(struct net *net),
			      int (*proc_init)(struct net *net), void (*rules_exit)(struct net *net))
{
	int err;

	err = rules_init(net);
	if (err < 0)
		return err;
	err = proc_init(net);
	if (err < 0) {
		rules_exit(net);
		return err;
	}
	return 0;
}

extern "C" {
// ---- the PIM register device of either family (ipmr_dev.cc) ----

// Sets up a new register device: no link layer of its own, mtu and ops as the family gives.
void mr_reg_dev_setup(struct net_device *dev, unsigned int mtu,
		      const struct net_device_ops *ops);
// Creates and registers the register device of table id, named base for the default table and
// base followed by the id for another; null on failure. Under the routing-netlink lock.
struct net_device *mr_reg_dev_create(struct net *net, u32 id, u32 default_id, const char *base,
				     void (*setup)(struct net_device *dev));
// Receives a PIM Register's inner packet, which starts at inner and is of protocol (network
// order), on reg_dev as if it had arrived there; consumes skb and the caller's hold on reg_dev.
void mr_reg_rcv(struct sk_buff *skb, u8 *inner, __be16 protocol, struct net_device *reg_dev);
}

// A packet sent on the register device goes to the daemon whole, by report() under the table
// lock lock, once the family's lookup found its table (err not negative); then it is freed.
template <typename Report>
static inline netdev_tx_t mr_reg_xmit_report(struct sk_buff *skb, struct net_device *dev,
					     int err, rwlock_t *lock, Report report)
{
	if (err >= 0) {
		read_lock(lock);
		dev->stats.tx_bytes += skb->len;
		dev->stats.tx_packets++;
		report();
		read_unlock(lock);
	}
	kfree_skb(skb);
	return NETDEV_TX_OK;
}

// The register device sits on no link of its own.
static inline int mr_reg_dev_get_iflink(const struct net_device *)
{
	return 0;
}
