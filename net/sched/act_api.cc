// Traffic-control actions: the registry of action kinds, each kind's hash table of instances, the
// reference and binding counts that tie instances to filters, building and running action lists,
// their dumps, and the routing-netlink requests that manage actions on their own.
//
// Invariants: an instance stays in its kind's table until its reference count reaches zero, and
// no netlink request removes one that a filter is bound to. A list handle (tc_action) belongs to
// one list only; the instance it points at is shared.
//
// Locks: act_mod_lock guards the kind registry; a kind's hinfo->lock (taken with bottom halves
// off, as packets run actions in softirq context) guards its buckets; an instance's tcfc_lock its
// statistics. Requests run under RTNL, which also orders reference counting.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/module.h>
#include <norvo/rwlock.h>
#include <norvo/spinlock.h>
#include <norvo/printk.h>
#include <norvo/jiffies.h>
#include <norvo/init.h>
#include <norvo/umh.h>
#include <norvo/err.h>
#include <norvo/capability.h>
#include <norvo/netlink.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <net/gen_stats.h>
#include <net/pkt_sched.h>
#include <net/act_api.h>
#include <net/pkt_cls.h>

// What a kind's init returns when it made a new instance.
#define ACT_P_CREATED 1
// What a release returns when the instance went away.
#define ACT_P_DELETED 1

static int nla_parse_nested_attr(struct nlattr **tb, int maxtype, const struct nlattr *nla)
{
	return nla_parse(tb, maxtype, (const struct nlattr *)nla_data(nla), nla_len(nla), nullptr);
}

// ---- instances ------------------------------------------------------------------------------

static void free_tcf(struct rcu_head *head)
{
	struct tcf_common *p = container_of(head, struct tcf_common, tcfc_rcu);

	kfree(p);
}

void tcf_hash_destroy(struct tc_action *a)
{
	struct tcf_common *p = tc_action_common(a);
	struct tcf_hashinfo *hinfo = a->ops->hinfo;

	spin_lock_bh(&hinfo->lock);
	hlist_del(&p->tcfc_head);
	spin_unlock_bh(&hinfo->lock);
	gen_kill_estimator(&p->tcfc_bstats, &p->tcfc_rate_est);
	// Packets may still be running the instance.
	call_rcu(&p->tcfc_rcu, free_tcf);
}

int __tcf_hash_release(struct tc_action *a, bool bind, bool strict)
{
	struct tcf_common *p = tc_action_common(a);
	int ret = 0;

	if (p) {
		if (bind)
			p->tcfc_bindcnt--;
		else if (strict && p->tcfc_bindcnt > 0)
			return -EPERM;

		p->tcfc_refcnt--;
		if (p->tcfc_bindcnt <= 0 && p->tcfc_refcnt <= 0) {
			if (a->ops->cleanup)
				a->ops->cleanup(a, bind);
			tcf_hash_destroy(a);
			ret = ACT_P_DELETED;
		}
	}
	return ret;
}

static struct tcf_common *tcf_hash_lookup(u32 index, struct tcf_hashinfo *hinfo)
{
	struct tcf_common *p = nullptr;
	struct hlist_head *head;

	spin_lock_bh(&hinfo->lock);
	head = &hinfo->htab[index & hinfo->hmask];
	hlist_for_each_entry(p, head, tcfc_head)
		if (p->tcfc_index == index)
			break;
	spin_unlock_bh(&hinfo->lock);
	return p;
}

// The last index given out plus one, wrapping past 0xffffffff to 1, skipping those in use.
static u32 tcf_hash_new_index(struct tcf_hashinfo *hinfo)
{
	u32 val = hinfo->index;

	do {
		if (++val == 0)
			val = 1;
	} while (tcf_hash_lookup(val, hinfo));

	hinfo->index = val;
	return val;
}

int tcf_hash_search(struct tc_action *a, u32 index)
{
	struct tcf_common *p = tcf_hash_lookup(index, a->ops->hinfo);

	if (p) {
		a->priv = p;
		return 1;
	}
	return 0;
}

int tcf_hash_check(u32 index, struct tc_action *a, int bind)
{
	struct tcf_common *p;

	if (index && (p = tcf_hash_lookup(index, a->ops->hinfo)) != nullptr) {
		if (bind)
			p->tcfc_bindcnt++;
		p->tcfc_refcnt++;
		a->priv = p;
		return 1;
	}
	return 0;
}

void tcf_hash_cleanup(struct tc_action *a, struct nlattr *est)
{
	struct tcf_common *pc = tc_action_common(a);

	if (est)
		gen_kill_estimator(&pc->tcfc_bstats, &pc->tcfc_rate_est);
	call_rcu(&pc->tcfc_rcu, free_tcf);
}

int tcf_hash_create(u32 index, struct nlattr *est, struct tc_action *a, int size, int bind)
{
	struct tcf_common *p;

	if (size < (int)sizeof(*p))
		return -EINVAL;
	p = (struct tcf_common *)kzalloc(size, GFP_KERNEL);
	if (!p)
		return -ENOMEM;
	p->tcfc_refcnt = 1;
	if (bind)
		p->tcfc_bindcnt = 1;

	spin_lock_init(&p->tcfc_lock);
	INIT_HLIST_NODE(&p->tcfc_head);
	p->tcfc_index = index ? index : tcf_hash_new_index(a->ops->hinfo);
	p->tcfc_tm.install = jiffies;
	p->tcfc_tm.lastuse = jiffies;
	if (est) {
		int err = gen_new_estimator(&p->tcfc_bstats, nullptr, &p->tcfc_rate_est,
					    &p->tcfc_lock, est);
		if (err) {
			kfree(p);
			return err;
		}
	}

	a->priv = (void *)p;
	return 0;
}

void tcf_hash_insert(struct tc_action *a)
{
	struct tcf_common *p = tc_action_common(a);
	struct tcf_hashinfo *hinfo = a->ops->hinfo;
	unsigned int h = p->tcfc_index & hinfo->hmask;

	spin_lock_bh(&hinfo->lock);
	hlist_add_head(&p->tcfc_head, &hinfo->htab[h]);
	spin_unlock_bh(&hinfo->lock);
}

// ---- the generic walker -----------------------------------------------------------------------

static int tcf_dump_walker(struct sk_buff *skb, struct netlink_callback *cb, struct tc_action *a)
{
	struct tcf_hashinfo *hinfo = a->ops->hinfo;
	struct hlist_head *head;
	struct tcf_common *p;
	int err = 0, index = -1, i = 0, s_i = 0, n_i = 0;
	struct nlattr *nest;

	spin_lock_bh(&hinfo->lock);

	s_i = cb->args[0];

	for (i = 0; i < (int)hinfo->hmask + 1; i++) {
		head = &hinfo->htab[i];

		hlist_for_each_entry(p, head, tcfc_head) {
			index++;
			if (index < s_i)
				continue;
			a->priv = p;
			a->order = n_i;

			nest = nla_nest_start(skb, a->order);
			if (nest == nullptr)
				goto done;
			err = tcf_action_dump_1(skb, a, 0, 0);
			if (err < 0) {
				nlmsg_trim(skb, nest);
				goto done;
			}
			nla_nest_end(skb, nest);
			n_i++;
			if (n_i >= TCA_ACT_MAX_PRIO)
				goto done;
		}
	}
done:
	spin_unlock_bh(&hinfo->lock);
	if (n_i)
		cb->args[0] += n_i;
	return n_i;
}

static int tcf_del_walker(struct sk_buff *skb, struct tc_action *a)
{
	struct tcf_hashinfo *hinfo = a->ops->hinfo;
	struct hlist_head *head;
	struct hlist_node *n;
	struct tcf_common *p;
	struct nlattr *nest;
	int i = 0, n_i = 0;
	int ret = -EINVAL;

	nest = nla_nest_start(skb, a->order);
	if (nest == nullptr)
		goto nla_put_failure;
	if (nla_put_string(skb, TCA_KIND, a->ops->kind))
		goto nla_put_failure;
	// Under RTNL nothing else adds or removes instances; each destroy takes the table lock.
	for (i = 0; i < (int)hinfo->hmask + 1; i++) {
		head = &hinfo->htab[i];
		hlist_for_each_entry_safe(p, n, head, tcfc_head) {
			a->priv = p;
			ret = __tcf_hash_release(a, false, true);
			if (ret == ACT_P_DELETED) {
				module_put(a->ops->owner);
				n_i++;
			} else if (ret < 0) {
				goto nla_put_failure;
			}
		}
	}
	ret = -EINVAL;
	if (nla_put_u32(skb, TCA_FCNT, n_i))
		goto nla_put_failure;
	nla_nest_end(skb, nest);

	return n_i;
nla_put_failure:
	if (nest)
		nla_nest_cancel(skb, nest);
	return ret;
}

static int tcf_generic_walker(struct sk_buff *skb, struct netlink_callback *cb, int type,
			      struct tc_action *a)
{
	if (type == RTM_DELACTION)
		return tcf_del_walker(skb, a);
	if (type == RTM_GETACTION)
		return tcf_dump_walker(skb, cb, a);
	pr_warn("tcf_generic_walker: unknown action %d\n", type);
	return -EINVAL;
}

// ---- the kind registry ------------------------------------------------------------------------

static LIST_HEAD(act_base);
static DEFINE_RWLOCK(act_mod_lock);

int tcf_register_action(struct tc_action_ops *act, unsigned int mask)
{
	struct tc_action_ops *a;
	int err;

	if (!act->act || !act->dump || !act->init)
		return -EINVAL;

	// A kind without its own lookup or walk uses the table's.
	if (!act->lookup)
		act->lookup = tcf_hash_search;
	if (!act->walk)
		act->walk = tcf_generic_walker;

	act->hinfo = (struct tcf_hashinfo *)kmalloc(sizeof(struct tcf_hashinfo), GFP_KERNEL);
	if (!act->hinfo)
		return -ENOMEM;
	act->hinfo->htab = (struct hlist_head *)kcalloc(mask + 1, sizeof(struct hlist_head),
							 GFP_KERNEL);
	if (!act->hinfo->htab) {
		err = -ENOMEM;
		goto free_hinfo;
	}
	spin_lock_init(&act->hinfo->lock);
	act->hinfo->index = 0;
	act->hinfo->hmask = mask;

	write_lock(&act_mod_lock);
	list_for_each_entry(a, &act_base, head) {
		if (act->type == a->type || (strcmp(act->kind, a->kind) == 0)) {
			write_unlock(&act_mod_lock);
			err = -EEXIST;
			goto free_htab;
		}
	}
	list_add_tail(&act->head, &act_base);
	write_unlock(&act_mod_lock);
	return 0;

free_htab:
	kfree(act->hinfo->htab);
free_hinfo:
	kfree(act->hinfo);
	act->hinfo = nullptr;
	return err;
}

int tcf_unregister_action(struct tc_action_ops *act)
{
	struct tc_action_ops *a;
	int err = -ENOENT;

	write_lock(&act_mod_lock);
	list_for_each_entry(a, &act_base, head) {
		if (a == act) {
			list_del(&act->head);
			kfree(act->hinfo->htab);
			kfree(act->hinfo);
			act->hinfo = nullptr;
			err = 0;
			break;
		}
	}
	write_unlock(&act_mod_lock);
	return err;
}

// Exactly one of @name and @attr names the kind; a kind found holds a reference to its module.
static struct tc_action_ops *lookup_action(const char *name, const struct nlattr *attr)
{
	struct tc_action_ops *a, *res = nullptr;

	read_lock(&act_mod_lock);
	list_for_each_entry(a, &act_base, head) {
		if (name ? strcmp(name, a->kind) == 0 : nla_strcmp(attr, a->kind) == 0) {
			if (try_module_get(a->owner))
				res = a;
			break;
		}
	}
	read_unlock(&act_mod_lock);
	return res;
}

struct tc_action_ops *tc_lookup_action_n(const char *kind)
{
	return kind ? lookup_action(kind, nullptr) : nullptr;
}

struct tc_action_ops *tc_lookup_action(struct nlattr *kind)
{
	return kind ? lookup_action(nullptr, kind) : nullptr;
}

// ---- running a list ---------------------------------------------------------------------------

int tcf_action_exec(struct sk_buff *skb, const struct list_head *actions, struct tcf_result *res)
{
	const struct tc_action *a;
	int ret = TC_ACT_UNSPEC;

	if (skb->tc_verd & TC_NCLS) {
		skb->tc_verd &= ~TC_NCLS;
		return TC_ACT_OK;
	}
	list_for_each_entry(a, actions, list) {
repeat:
		ret = a->ops->act(skb, a, res);
		if (skb->tc_verd & TC_MUNGED)
			skb->tc_verd = (skb->tc_verd & ~TC_MUNGED) | TC_OK2MUNGE;
		if (ret == TC_ACT_REPEAT)
			goto repeat;
		if (ret != TC_ACT_PIPE)
			break;
	}
	return ret;
}

// ---- destroying and dumping lists -------------------------------------------------------------

int tcf_action_destroy(struct list_head *actions, int bind)
{
	struct tc_action *a, *tmp;
	int ret = 0;

	list_for_each_entry_safe(a, tmp, actions, list) {
		ret = __tcf_hash_release(a, bind, true);
		if (ret == ACT_P_DELETED)
			module_put(a->ops->owner);
		else if (ret < 0)
			return ret;
		list_del(&a->list);
		kfree(a);
	}
	return ret;
}

// Frees the handles of a list; the instances stay in their tables.
static void cleanup_a(struct list_head *actions)
{
	struct tc_action *a, *tmp;

	list_for_each_entry_safe(a, tmp, actions, list) {
		list_del(&a->list);
		kfree(a);
	}
}

int tcf_action_dump_old(struct sk_buff *skb, struct tc_action *a, int bind, int ref)
{
	return a->ops->dump(skb, a, bind, ref);
}

int tcf_action_copy_stats(struct sk_buff *skb, struct tc_action *a, int compat_mode)
{
	struct gnet_dump d;
	struct tcf_common *p = tc_action_common(a);
	int err;

	if (p == nullptr)
		return -1;

	// Filters ask for the legacy records, which only old-style policers carry.
	if (compat_mode) {
		if (a->type != TCA_OLD_COMPAT)
			return 0;
		err = gnet_stats_start_copy_compat(skb, 0, TCA_STATS, TCA_XSTATS, &p->tcfc_lock, &d);
	} else {
		err = gnet_stats_start_copy(skb, TCA_ACT_STATS, &p->tcfc_lock, &d);
	}
	if (err < 0)
		return -1;

	if (gnet_stats_copy_basic(&d, nullptr, &p->tcfc_bstats) < 0 ||
	    gnet_stats_copy_rate_est(&d, &p->tcfc_bstats, &p->tcfc_rate_est) < 0 ||
	    gnet_stats_copy_queue(&d, nullptr, &p->tcfc_qstats, p->tcfc_qstats.qlen) < 0)
		return -1;

	if (gnet_stats_finish_copy(&d) < 0)
		return -1;
	return 0;
}

int tcf_action_dump_1(struct sk_buff *skb, struct tc_action *a, int bind, int ref)
{
	int err = -EINVAL;
	unsigned char *b = skb_tail_pointer(skb);
	struct nlattr *nest;

	if (nla_put_string(skb, TCA_KIND, a->ops->kind))
		goto nla_put_failure;
	if (tcf_action_copy_stats(skb, a, 0))
		goto nla_put_failure;
	nest = nla_nest_start(skb, TCA_OPTIONS);
	if (nest == nullptr)
		goto nla_put_failure;
	err = tcf_action_dump_old(skb, a, bind, ref);
	if (err > 0) {
		nla_nest_end(skb, nest);
		return err;
	}

nla_put_failure:
	nlmsg_trim(skb, b);
	return -1;
}

int tcf_action_dump(struct sk_buff *skb, struct list_head *actions, int bind, int ref)
{
	struct tc_action *a;
	int err = -EINVAL;
	struct nlattr *nest;

	list_for_each_entry(a, actions, list) {
		nest = nla_nest_start(skb, a->order);
		if (nest == nullptr)
			return -EINVAL;
		err = tcf_action_dump_1(skb, a, bind, ref);
		if (err < 0) {
			nla_nest_cancel(skb, nest);
			return err;
		}
		nla_nest_end(skb, nest);
	}
	return 0;
}

// ---- creating lists ---------------------------------------------------------------------------

// Creates one action; *created says whether the kind made a new instance.
static struct tc_action *__tcf_action_init_1(struct net *net, struct nlattr *nla,
					     struct nlattr *est, const char *name, int ovr, int bind,
					     bool *created)
{
	struct tc_action *a;
	struct tc_action_ops *a_o;
	char act_name[IFNAMSIZ];
	struct nlattr *tb[TCA_ACT_MAX + 1];
	struct nlattr *kind;
	int err;

	*created = false;
	if (name == nullptr) {
		err = nla_parse_nested_attr(tb, TCA_ACT_MAX, nla);
		if (err < 0)
			goto err_out;
		err = -EINVAL;
		kind = tb[TCA_ACT_KIND];
		if (kind == nullptr)
			goto err_out;
		if (nla_strlcpy(act_name, kind, IFNAMSIZ) >= IFNAMSIZ)
			goto err_out;
	} else {
		err = -EINVAL;
		if (strlcpy(act_name, name, IFNAMSIZ) >= IFNAMSIZ)
			goto err_out;
	}

	a_o = tc_lookup_action_n(act_name);
	if (a_o == nullptr) {
		rtnl_unlock();
		request_module("act_%s", act_name);
		rtnl_lock();

		a_o = tc_lookup_action_n(act_name);

		// The kind came with its module: the caller replays the whole request, because
		// anything it looked up before the lock was dropped may have changed.
		if (a_o != nullptr) {
			err = -EAGAIN;
			goto err_mod;
		}
		err = -ENOENT;
		goto err_out;
	}

	err = -ENOMEM;
	a = (struct tc_action *)kzalloc(sizeof(*a), GFP_KERNEL);
	if (a == nullptr)
		goto err_mod;

	a->ops = a_o;
	INIT_LIST_HEAD(&a->list);
	if (name == nullptr)
		err = a_o->init(net, tb[TCA_ACT_OPTIONS], est, a, ovr, bind);
	else
		err = a_o->init(net, nla, est, a, ovr, bind);
	if (err < 0)
		goto err_free;

	// A new instance keeps the module reference; finding an existing one does not need it.
	if (err != ACT_P_CREATED)
		module_put(a_o->owner);
	*created = err == ACT_P_CREATED;

	return a;

err_free:
	kfree(a);
err_mod:
	module_put(a_o->owner);
err_out:
	return (struct tc_action *)ERR_PTR(err);
}

struct tc_action *tcf_action_init_1(struct net *net, struct nlattr *nla, struct nlattr *est,
				    const char *name, int ovr, int bind)
{
	bool created;

	return __tcf_action_init_1(net, nla, est, name, ovr, bind, &created);
}

// Undoes the part of a list built before a failure: each handle gives back exactly what its
// creation took. A bound handle holds a binding and a reference; an unbound one holds a
// reference only when it made its instance, since a kind keeps none for an existing instance it
// merely found or replaced. Releasing more would destroy an instance that existed before the
// request, perhaps still in use elsewhere.
static void tcf_action_unwind(struct list_head *actions, int bind, u64 created)
{
	struct tc_action *a, *tmp;

	list_for_each_entry_safe(a, tmp, actions, list) {
		if (bind || (created & (1ULL << a->order))) {
			if (__tcf_hash_release(a, bind, false) == ACT_P_DELETED)
				module_put(a->ops->owner);
		}
		list_del(&a->list);
		kfree(a);
	}
}

int tcf_action_init(struct net *net, struct nlattr *nla, struct nlattr *est, const char *name,
		    int ovr, int bind, struct list_head *actions)
{
	struct nlattr *tb[TCA_ACT_MAX_PRIO + 1];
	struct tc_action *act;
	u64 created = 0;
	bool made;
	int err;
	int i;

	err = nla_parse_nested_attr(tb, TCA_ACT_MAX_PRIO, nla);
	if (err < 0)
		return err;

	for (i = 1; i <= TCA_ACT_MAX_PRIO && tb[i]; i++) {
		act = __tcf_action_init_1(net, tb[i], est, name, ovr, bind, &made);
		if (IS_ERR(act)) {
			err = PTR_ERR(act);
			goto err;
		}
		act->order = i;
		if (made)
			created |= 1ULL << i;
		list_add_tail(&act->list, actions);
	}
	return 0;

err:
	tcf_action_unwind(actions, bind, created);
	return err;
}

// ---- routing-netlink requests -----------------------------------------------------------------

// The head of every action message: the netlink header, the family record and the start of the
// action table; NULL when the buffer has no room for them.
static struct nlattr *tca_msg_start(struct sk_buff *skb, u32 portid, u32 seq, int event, u16 flags,
				    struct nlmsghdr **nlhp)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct tcamsg), flags);

	if (!nlh)
		return nullptr;
	struct tcamsg *t = (struct tcamsg *)nlmsg_data(nlh);
	t->tca_family = AF_UNSPEC;
	t->tca__pad1 = 0;
	t->tca__pad2 = 0;
	*nlhp = nlh;
	return nla_nest_start(skb, TCA_ACT_TAB);
}

static int tca_get_fill(struct sk_buff *skb, struct list_head *actions, u32 portid, u32 seq,
			u16 flags, int event, int bind, int ref)
{
	struct nlmsghdr *nlh;
	unsigned char *b = skb_tail_pointer(skb);
	struct nlattr *nest;

	nest = tca_msg_start(skb, portid, seq, event, flags, &nlh);
	if (nest == nullptr)
		goto out_nlmsg_trim;

	if (tcf_action_dump(skb, actions, bind, ref) < 0)
		goto out_nlmsg_trim;

	nla_nest_end(skb, nest);

	nlh->nlmsg_len = skb_tail_pointer(skb) - b;
	return skb->len;

out_nlmsg_trim:
	nlmsg_trim(skb, b);
	return -1;
}

// One message describing @actions, or an error pointer.
static struct sk_buff *tca_build(struct list_head *actions, u32 portid, u32 seq, u16 flags,
				 int event, int ref)
{
	struct sk_buff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);

	if (!skb)
		return (struct sk_buff *)ERR_PTR(-ENOBUFS);
	if (tca_get_fill(skb, actions, portid, seq, flags, event, 0, ref) <= 0) {
		kfree_skb(skb);
		return (struct sk_buff *)ERR_PTR(-EINVAL);
	}
	return skb;
}

static int act_get_notify(struct net *net, u32 portid, struct nlmsghdr *n,
			  struct list_head *actions, int event)
{
	struct sk_buff *skb = tca_build(actions, portid, n->nlmsg_seq, 0, event, 0);

	if (IS_ERR(skb))
		return PTR_ERR(skb);
	return rtnl_unicast(skb, net, portid);
}

static struct tc_action *tcf_action_get_1(struct nlattr *nla, struct nlmsghdr *, u32)
{
	struct nlattr *tb[TCA_ACT_MAX + 1];
	struct tc_action *a;
	int index;
	int err;

	err = nla_parse_nested_attr(tb, TCA_ACT_MAX, nla);
	if (err < 0)
		goto err_out;

	err = -EINVAL;
	if (tb[TCA_ACT_INDEX] == nullptr || nla_len(tb[TCA_ACT_INDEX]) < (int)sizeof(index))
		goto err_out;
	index = nla_get_u32(tb[TCA_ACT_INDEX]);

	err = -ENOMEM;
	a = (struct tc_action *)kzalloc(sizeof(struct tc_action), GFP_KERNEL);
	if (a == nullptr) {
		pr_debug("create_a: failed to alloc!\n");
		goto err_out;
	}
	INIT_LIST_HEAD(&a->list);

	err = -EINVAL;
	a->ops = tc_lookup_action(tb[TCA_ACT_KIND]);
	if (a->ops == nullptr)
		goto err_free;
	err = -ENOENT;
	if (a->ops->lookup(a, index) == 0)
		goto err_mod;

	module_put(a->ops->owner);
	return a;

err_mod:
	module_put(a->ops->owner);
err_free:
	kfree(a);
err_out:
	return (struct tc_action *)ERR_PTR(err);
}

static int tca_action_flush(struct net *net, struct nlattr *nla, struct nlmsghdr *n, u32 portid)
{
	struct sk_buff *skb;
	unsigned char *b;
	struct nlmsghdr *nlh;
	struct netlink_callback dcb;
	struct nlattr *nest;
	struct nlattr *tb[TCA_ACT_MAX + 1];
	struct nlattr *kind;
	struct tc_action a;
	int err = -ENOMEM;

	skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
	if (!skb) {
		pr_debug("tca_action_flush: failed skb alloc\n");
		return err;
	}

	b = skb_tail_pointer(skb);

	err = nla_parse_nested_attr(tb, TCA_ACT_MAX, nla);
	if (err < 0)
		goto err_out;

	err = -EINVAL;
	kind = tb[TCA_ACT_KIND];
	memset(&a, 0, sizeof(struct tc_action));
	INIT_LIST_HEAD(&a.list);
	a.ops = tc_lookup_action(kind);
	if (a.ops == nullptr)
		goto err_out;

	nest = tca_msg_start(skb, portid, n->nlmsg_seq, RTM_DELACTION, 0, &nlh);
	if (nest == nullptr)
		goto out_module_put;

	memset(&dcb, 0, sizeof(dcb));
	err = a.ops->walk(skb, &dcb, RTM_DELACTION, &a);
	// Nothing released: nothing to tell, but the kind's reference goes back all the same.
	if (err <= 0)
		goto out_module_put;

	nla_nest_end(skb, nest);

	nlh->nlmsg_len = skb_tail_pointer(skb) - b;
	nlh->nlmsg_flags |= NLM_F_ROOT;
	module_put(a.ops->owner);
	err = rtnetlink_send(skb, net, portid, RTNLGRP_TC, n->nlmsg_flags & NLM_F_ECHO);
	if (err > 0)
		return 0;
	return err;

out_module_put:
	module_put(a.ops->owner);
err_out:
	kfree_skb(skb);
	return err;
}

static int tcf_del_notify(struct net *net, struct nlmsghdr *n, struct list_head *actions,
			  u32 portid)
{
	int ret;
	struct sk_buff *skb;
	struct tc_action *a;

	// All or nothing: an instance bound to a filter refuses the whole request before any other
	// instance named with it is gone unannounced.
	list_for_each_entry(a, actions, list)
		if (tc_action_common(a)->tcfc_bindcnt > 0)
			return -EPERM;

	skb = tca_build(actions, portid, n->nlmsg_seq, 0, RTM_DELACTION, 1);
	if (IS_ERR(skb))
		return PTR_ERR(skb);

	ret = tcf_action_destroy(actions, 0);
	if (ret < 0) {
		kfree_skb(skb);
		return ret;
	}

	ret = rtnetlink_send(skb, net, portid, RTNLGRP_TC, n->nlmsg_flags & NLM_F_ECHO);
	if (ret > 0)
		return 0;
	return ret;
}

// The same instance named twice in one request: a delete would release it twice.
static bool tcf_action_list_has_twins(struct list_head *actions)
{
	struct tc_action *a, *b;

	list_for_each_entry(a, actions, list) {
		b = a;
		list_for_each_entry_continue(b, actions, list)
			if (a->ops == b->ops && a->priv == b->priv)
				return true;
	}
	return false;
}

static int tca_action_gd(struct net *net, struct nlattr *nla, struct nlmsghdr *n, u32 portid,
			 int event)
{
	int i, ret;
	struct nlattr *tb[TCA_ACT_MAX_PRIO + 1];
	struct tc_action *act;
	LIST_HEAD(actions);

	ret = nla_parse_nested_attr(tb, TCA_ACT_MAX_PRIO, nla);
	if (ret < 0)
		return ret;

	if (event == RTM_DELACTION && n->nlmsg_flags & NLM_F_ROOT) {
		if (tb[1] != nullptr)
			return tca_action_flush(net, tb[1], n, portid);
		return -EINVAL;
	}

	for (i = 1; i <= TCA_ACT_MAX_PRIO && tb[i]; i++) {
		act = tcf_action_get_1(tb[i], n, portid);
		if (IS_ERR(act)) {
			ret = PTR_ERR(act);
			goto err;
		}
		act->order = i;
		list_add_tail(&act->list, &actions);
	}

	if (event == RTM_GETACTION) {
		ret = act_get_notify(net, portid, n, &actions, event);
	} else {
		ret = -EINVAL;
		if (tcf_action_list_has_twins(&actions))
			goto err;
		ret = tcf_del_notify(net, n, &actions, portid);
		if (ret)
			goto err;
		return ret;
	}
err:
	cleanup_a(&actions);
	return ret;
}

static int tcf_add_notify(struct net *net, struct nlmsghdr *n, struct list_head *actions,
			  u32 portid)
{
	struct sk_buff *skb = tca_build(actions, portid, n->nlmsg_seq, n->nlmsg_flags,
					RTM_NEWACTION, 0);
	int err;

	if (IS_ERR(skb))
		return PTR_ERR(skb);
	err = rtnetlink_send(skb, net, portid, RTNLGRP_TC, n->nlmsg_flags & NLM_F_ECHO);
	if (err > 0)
		err = 0;
	return err;
}

static int tcf_action_add(struct net *net, struct nlattr *nla, struct nlmsghdr *n, u32 portid,
			  int ovr)
{
	int ret = 0;
	LIST_HEAD(actions);

	ret = tcf_action_init(net, nla, nullptr, nullptr, ovr, 0, &actions);
	if (ret)
		return ret;

	// The handles go; the instances stay in their tables.
	ret = tcf_add_notify(net, n, &actions, portid);
	cleanup_a(&actions);
	return ret;
}

static int tc_ctl_action(struct sk_buff *skb, struct nlmsghdr *n)
{
	ASSERT_RTNL();
	struct net *net = sock_net(skb->sk);
	struct nlattr *tca[TCAA_MAX + 1];
	u32 portid = skb ? NETLINK_CB(skb).portid : 0;
	int ret = 0, ovr = 0;

	if (n->nlmsg_type != RTM_GETACTION && !netlink_capable(skb, CAP_NET_ADMIN))
		return -EPERM;

	ret = nlmsg_parse(n, sizeof(struct tcamsg), tca, TCAA_MAX, nullptr);
	if (ret < 0)
		return ret;

	if (tca[TCA_ACT_TAB] == nullptr) {
		pr_notice("tc_ctl_action: received NO action attribs\n");
		return -EINVAL;
	}

	switch (n->nlmsg_type) {
	case RTM_NEWACTION:
		// The request may replace existing instances only when it says so.
		if (n->nlmsg_flags & NLM_F_REPLACE)
			ovr = 1;
replay:
		ret = tcf_action_add(net, tca[TCA_ACT_TAB], n, portid, ovr);
		if (ret == -EAGAIN)
			goto replay;
		break;
	case RTM_DELACTION:
		ret = tca_action_gd(net, tca[TCA_ACT_TAB], n, portid, RTM_DELACTION);
		break;
	case RTM_GETACTION:
		ret = tca_action_gd(net, tca[TCA_ACT_TAB], n, portid, RTM_GETACTION);
		break;
	default:
		BUG();
	}

	return ret;
}

static struct nlattr *find_dump_kind(const struct nlmsghdr *n)
{
	struct nlattr *tb1, *tb2[TCA_ACT_MAX + 1];
	struct nlattr *tb[TCA_ACT_MAX_PRIO + 1];
	struct nlattr *nla[TCAA_MAX + 1];
	struct nlattr *kind;

	if (nlmsg_parse(n, sizeof(struct tcamsg), nla, TCAA_MAX, nullptr) < 0)
		return nullptr;
	tb1 = nla[TCA_ACT_TAB];
	if (tb1 == nullptr)
		return nullptr;

	if (nla_parse_nested_attr(tb, TCA_ACT_MAX_PRIO, tb1) < 0)
		return nullptr;

	if (tb[1] == nullptr)
		return nullptr;
	if (nla_parse_nested_attr(tb2, TCA_ACT_MAX, tb[1]) < 0)
		return nullptr;
	kind = tb2[TCA_ACT_KIND];

	return kind;
}

static int tc_dump_action(struct sk_buff *skb, struct netlink_callback *cb)
{
	ASSERT_RTNL();
	struct nlmsghdr *nlh;
	unsigned char *b = skb_tail_pointer(skb);
	struct nlattr *nest;
	struct tc_action_ops *a_o;
	struct tc_action a;
	int ret = 0;
	struct nlattr *kind;

	kind = find_dump_kind(cb->nlh);
	if (kind == nullptr) {
		pr_info("tc_dump_action: action bad kind\n");
		return 0;
	}

	a_o = tc_lookup_action(kind);
	if (a_o == nullptr)
		return 0;

	memset(&a, 0, sizeof(struct tc_action));
	INIT_LIST_HEAD(&a.list);
	a.ops = a_o;

	nest = tca_msg_start(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq,
			     cb->nlh->nlmsg_type, 0, &nlh);
	if (nest == nullptr)
		goto out_module_put;

	ret = a_o->walk(skb, cb, RTM_GETACTION, &a);
	if (ret <= 0)
		goto out_module_put;

	nla_nest_end(skb, nest);
	nlh->nlmsg_len = skb_tail_pointer(skb) - b;
	if (NETLINK_CB(cb->skb).portid && ret)
		nlh->nlmsg_flags |= NLM_F_MULTI;
	module_put(a_o->owner);
	return skb->len;

	// A pass that found nothing more sends nothing, so that the dump ends instead of
	// answering every further read with an empty message.
out_module_put:
	module_put(a_o->owner);
	nlmsg_trim(skb, b);
	return skb->len;
}

static int __init tc_action_init(void)
{
	rtnl_register(PF_UNSPEC, RTM_NEWACTION, tc_ctl_action, nullptr, nullptr);
	rtnl_register(PF_UNSPEC, RTM_DELACTION, tc_ctl_action, nullptr, nullptr);
	rtnl_register(PF_UNSPEC, RTM_GETACTION, tc_ctl_action, tc_dump_action, nullptr);

	return 0;
}

subsys_initcall(tc_action_init);
