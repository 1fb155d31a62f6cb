// Network namespaces: creation runs every registered pernet_operations' init in list order,
// destruction every exit in reverse order, batched on the ordered "netns" work queue.
//
// net_mutex serialises registration, creation and cleanup, so an init or exit never runs
// beside a (un)registration. net_namespace_list changes under net_mutex (the routing-netlink
// lock joins it once that exists) and is walked under RCU. A namespace's id map is guarded by
// netns_ids_lock. Lock order: net_mutex, then netns_ids_lock, then cleanup_list_lock.
#include <net/net_namespace.h>
#include <norvo/nsproxy.h>
#include <norvo/user_namespace.h>
#include <norvo/capability.h>
#include <norvo/workqueue.h>
#include <norvo/slab.h>
#include <norvo/sched.h>
#include <norvo/cred.h>
#include <norvo/file.h>
#include <norvo/fs.h>
#include <norvo/pid.h>
#include <norvo/idr.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/export.h>
#include <norvo/panic.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/sock.h>

extern "C" {
struct file *proc_ns_fget(int fd);
}

static LIST_HEAD(pernet_list);
// Operations before the marker are subsystems, from it on devices; while no device is
// registered the marker is the list head itself.
static struct list_head *first_device = &pernet_list;
DEFINE_MUTEX(net_mutex);
LIST_HEAD(net_namespace_list);
EXPORT_SYMBOL_GPL(net_namespace_list);

struct net init_net = {
	.passive = { 1 },
	.count = { 1 },
	.dev_base_head = LIST_HEAD_INIT(init_net.dev_base_head),
};
EXPORT_SYMBOL(init_net);

static DEFINE_IDA(net_generic_ids);
static unsigned int max_gen_ptrs = 13; // INITIAL_NET_GEN_PTRS
static DEFINE_SPINLOCK(netns_ids_lock);

static struct kmem_cache *net_cachep;

static void rtnl_net_notifyid(struct net *net, int cmd, int id);
static struct workqueue_struct *netns_wq;

// ---- generic per-namespace slots -----------------------------------------------------------------

static struct net_generic *net_alloc_generic(void)
{
	unsigned int len = READ_ONCE(max_gen_ptrs);
	struct net_generic *ng =
		(struct net_generic *)kzalloc(sizeof(*ng) + len * sizeof(void *), GFP_KERNEL);

	if (ng)
		ng->len = len;
	return ng;
}

static int net_assign_generic(struct net *net, int id, void *data)
{
	struct net_generic *ng, *old_ng;

	BUG_ON(!mutex_is_locked(&net_mutex));
	BUG_ON(id == 0);
	old_ng = rcu_dereference_protected(net->gen, lockdep_is_held(&net_mutex));
	ng = old_ng;
	if (old_ng->len >= (unsigned int)id)
		goto assign;
	ng = net_alloc_generic();
	if (!ng)
		return -ENOMEM;
	// Readers walk the old array under RCU: the new one is filled before it is published.
	memcpy(&ng->ptr, &old_ng->ptr, old_ng->len * sizeof(void *));
	rcu_assign_pointer(net->gen, ng);
	kfree_rcu(old_ng, rcu);
assign:
	ng->ptr[id - 1] = data;
	return 0;
}

static int ops_init(const struct pernet_operations *ops, struct net *net)
{
	void *data = NULL;
	int err = -ENOMEM;

	if (ops->id && ops->size) {
		data = kzalloc(ops->size, GFP_KERNEL);
		if (!data)
			goto out;
		err = net_assign_generic(net, *ops->id, data);
		if (err)
			goto cleanup;
	}
	err = 0;
	if (ops->init)
		err = ops->init(net);
	if (!err)
		return 0;
cleanup:
	kfree(data);
out:
	return err;
}

static void ops_free(const struct pernet_operations *ops, struct net *net)
{
	if (ops->id && ops->size)
		kfree(net_generic(net, *ops->id));
}

static void ops_exit_list(const struct pernet_operations *ops, struct list_head *net_exit_list)
{
	struct net *net;

	if (ops->exit) {
		list_for_each_entry(net, net_exit_list, exit_list)
			ops->exit(net);
	}
	if (ops->exit_batch)
		ops->exit_batch(net_exit_list);
}

static void ops_free_list(const struct pernet_operations *ops, struct list_head *net_exit_list)
{
	struct net *net;

	if (ops->size && ops->id) {
		list_for_each_entry(net, net_exit_list, exit_list)
			ops_free(ops, net);
	}
}

// ---- creation and cleanup -----------------------------------------------------------------------

static int setup_net(struct net *net, struct user_namespace *user_ns)
{
	const struct pernet_operations *ops, *saved_ops;
	LIST_HEAD(net_exit_list);
	int error = 0;

	atomic_set(&net->count, 1);
	atomic_set(&net->passive, 1);
	net->dev_base_seq = 1;
	net->user_ns = user_ns;
	idr_init(&net->netns_ids);
	spin_lock_init(&net->rules_mod_lock);
	INIT_LIST_HEAD(&net->dev_base_head);
	INIT_LIST_HEAD(&net->rules_ops);

	list_for_each_entry(ops, &pernet_list, list) {
		error = ops_init(ops, net);
		if (error < 0)
			goto out_undo;
	}
	return 0;

out_undo:
	// Only the operations that ran see their exit, newest first.
	list_add(&net->exit_list, &net_exit_list);
	saved_ops = ops;
	list_for_each_entry_continue_reverse(ops, &pernet_list, list)
		ops_exit_list(ops, &net_exit_list);
	ops = saved_ops;
	list_for_each_entry_continue_reverse(ops, &pernet_list, list)
		ops_free_list(ops, &net_exit_list);
	rcu_barrier();
	return error;
}

static struct net *net_alloc(void)
{
	struct net *net = NULL;
	struct net_generic *ng = net_alloc_generic();

	if (!ng)
		goto out;
	net = (struct net *)kmem_cache_zalloc(net_cachep, GFP_KERNEL);
	if (!net)
		goto out_free;
	rcu_assign_pointer(net->gen, ng);
out:
	return net;
out_free:
	kfree(ng);
	goto out;
}

static void net_free(struct net *net)
{
	kfree(rcu_access_pointer(net->gen));
	kmem_cache_free(net_cachep, net);
}

void net_drop_ns(void *p)
{
	struct net *ns = (struct net *)p;

	if (ns && atomic_dec_and_test(&ns->passive))
		net_free(ns);
}

struct net *copy_net_ns(unsigned long flags, struct user_namespace *user_ns, struct net *old_net)
{
	struct net *net;
	int rv;

	if (!(flags & CLONE_NEWNET))
		return get_net(old_net);

	net = net_alloc();
	if (!net)
		return (struct net *)ERR_PTR(-ENOMEM);
	get_user_ns(user_ns);
	mutex_lock(&net_mutex);
	rv = setup_net(net, user_ns);
	if (rv == 0)
		list_add_tail_rcu(&net->list, &net_namespace_list);
	mutex_unlock(&net_mutex);
	if (rv < 0) {
		put_user_ns(user_ns);
		net_drop_ns(net);
		return (struct net *)ERR_PTR(rv);
	}
	return net;
}

static DEFINE_SPINLOCK(cleanup_list_lock);
static LIST_HEAD(cleanup_list);

static int net_eq_idr(int id, void *net, void *peer)
{
	return net_eq((struct net *)net, (struct net *)peer) ? id + 1 : 0;
}

static void cleanup_net(struct work_struct *)
{
	const struct pernet_operations *ops;
	struct net *net, *tmp;
	LIST_HEAD(net_kill_list);
	LIST_HEAD(net_exit_list);

	spin_lock_irq(&cleanup_list_lock);
	list_replace_init(&cleanup_list, &net_kill_list);
	spin_unlock_irq(&cleanup_list_lock);

	mutex_lock(&net_mutex);
	list_for_each_entry(net, &net_kill_list, cleanup_list) {
		list_del_rcu(&net->list);
		list_add_tail(&net->exit_list, &net_exit_list);
		// Peers forget the ids they gave the dying namespace, and tell their listeners.
		for_each_net(tmp) {
			int id;

			spin_lock_bh(&netns_ids_lock);
			id = idr_for_each(&tmp->netns_ids, net_eq_idr, net);
			if (id > 0)
				idr_remove(&tmp->netns_ids, id - 1);
			spin_unlock_bh(&netns_ids_lock);
			if (id > 0)
				rtnl_net_notifyid(tmp, RTM_DELNSID, id - 1);
		}
		spin_lock_bh(&netns_ids_lock);
		idr_destroy(&net->netns_ids);
		spin_unlock_bh(&netns_ids_lock);
	}
	// Lock-free walkers of the namespace list must be done before the exits run.
	synchronize_rcu();

	list_for_each_entry_reverse(ops, &pernet_list, list)
		ops_exit_list(ops, &net_exit_list);
	list_for_each_entry_reverse(ops, &pernet_list, list)
		ops_free_list(ops, &net_exit_list);
	mutex_unlock(&net_mutex);

	// No RCU callback may still use the namespaces when they are freed.
	rcu_barrier();

	list_for_each_entry_safe(net, tmp, &net_exit_list, exit_list) {
		list_del_init(&net->exit_list);
		put_user_ns(net->user_ns);
		net_drop_ns(net);
	}
}

static DECLARE_WORK(net_cleanup_work, cleanup_net);

void __put_net(struct net *net)
{
	unsigned long flags;

	spin_lock_irqsave(&cleanup_list_lock, flags);
	list_add(&net->cleanup_list, &cleanup_list);
	spin_unlock_irqrestore(&cleanup_list_lock, flags);
	queue_work(netns_wq, &net_cleanup_work);
}
EXPORT_SYMBOL_GPL(__put_net);

void net_ns_barrier(void)
{
	flush_workqueue(netns_wq);
}
EXPORT_SYMBOL_GPL(net_ns_barrier);

// ---- lookups ------------------------------------------------------------------------------------

struct net *get_net_ns_by_fd(int fd)
{
	struct file *file = proc_ns_fget(fd);
	struct ns_common *ns;
	struct net *net;

	if (IS_ERR(file))
		return (struct net *)file;
	ns = (struct ns_common *)file->private_data;
	if (ns->ops == &netns_operations)
		net = get_net(container_of(ns, struct net, ns));
	else
		net = (struct net *)ERR_PTR(-EINVAL);
	fput(file);
	return net;
}
EXPORT_SYMBOL_GPL(get_net_ns_by_fd);

struct net *get_net_ns_by_pid(pid_t pid)
{
	struct task_struct *tsk;
	struct net *net = (struct net *)ERR_PTR(-ESRCH);

	rcu_read_lock();
	tsk = find_task_by_vpid(pid);
	if (tsk) {
		struct nsproxy *nsproxy;

		task_lock(tsk);
		nsproxy = tsk->nsproxy;
		if (nsproxy)
			net = get_net(nsproxy->net_ns);
		task_unlock(tsk);
	}
	rcu_read_unlock();
	return net;
}
EXPORT_SYMBOL_GPL(get_net_ns_by_pid);

// ---- namespace ids ------------------------------------------------------------------------------

// The id `net` gave `peer`, or -ENOENT; with alloc a new one (the lowest free) is assigned.
static int __peernet2id(struct net *net, struct net *peer, bool alloc)
{
	int id = idr_for_each(&net->netns_ids, net_eq_idr, peer);

	if (id > 0)
		return id - 1;
	if (!alloc)
		return -ENOENT;
	return idr_alloc(&net->netns_ids, peer, 0, 0, GFP_ATOMIC);
}

int peernet2id(struct net *net, struct net *peer)
{
	bool alloc = atomic_read(&peer->count) != 0, fresh = false;
	int id;

	spin_lock_bh(&netns_ids_lock);
	id = __peernet2id(net, peer, false);
	if (id < 0 && alloc) {
		id = __peernet2id(net, peer, true);
		fresh = id >= 0;
	}
	spin_unlock_bh(&netns_ids_lock);
	if (fresh)
		rtnl_net_notifyid(net, RTM_NEWNSID, id);
	return id >= 0 ? id : -1;
}
EXPORT_SYMBOL(peernet2id);

struct net *get_net_ns_by_id(struct net *net, int id)
{
	struct net *peer;

	if (id < 0)
		return NULL;
	rcu_read_lock();
	spin_lock_bh(&netns_ids_lock);
	peer = (struct net *)idr_find(&net->netns_ids, id);
	if (peer)
		peer = maybe_get_net(peer);
	spin_unlock_bh(&netns_ids_lock);
	rcu_read_unlock();
	return peer;
}
EXPORT_SYMBOL_GPL(get_net_ns_by_id);

// ---- namespace-id messages over routing netlink ----------------------------------------------------

enum {
	NETNSA_NONE,
	NETNSA_NSID,
	NETNSA_PID,
	NETNSA_FD,
	__NETNSA_MAX,
};
#define NETNSA_MAX (__NETNSA_MAX - 1)

static const struct nla_policy rtnl_net_policy[NETNSA_MAX + 1] = {
	[NETNSA_NONE] = {},
	[NETNSA_NSID] = { .type = NLA_S32 },
	[NETNSA_PID] = { .type = NLA_U32 },
	[NETNSA_FD] = { .type = NLA_U32 },
};

// Header, the family byte padded, and one 32-bit attribute: 28 bytes.
static size_t rtnl_net_get_size(void)
{
	return NLMSG_ALIGN(sizeof(struct rtgenmsg)) + nla_total_size(sizeof(s32));
}

static int rtnl_net_fill(struct sk_buff *skb, u32 portid, u32 seq, int flags, int cmd, int nsid)
{
	struct nlmsghdr *nlh;
	struct rtgenmsg *rth;

	nlh = nlmsg_put(skb, portid, seq, cmd, sizeof(*rth), flags);
	if (!nlh)
		return -EMSGSIZE;
	rth = (struct rtgenmsg *)nlmsg_data(nlh);
	rth->rtgen_family = AF_UNSPEC;
	if (nla_put_u32(skb, NETNSA_NSID, (u32)nsid)) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	nlmsg_end(skb, nlh);
	return 0;
}

// Tells net's listeners of group RTNLGRP_NSID that it gave (or took back) an id; before its
// routing socket is made a namespace has no listeners to tell.
static void rtnl_net_notifyid(struct net *net, int cmd, int id)
{
	struct sk_buff *skb;
	int err = -ENOMEM;

	if (!net->rtnl)
		return;
	skb = nlmsg_new(rtnl_net_get_size(), GFP_KERNEL);
	if (!skb)
		goto out;
	err = rtnl_net_fill(skb, 0, 0, 0, cmd, id);
	if (err < 0) {
		kfree_skb(skb);
		goto out;
	}
	rtnl_notify(skb, net, 0, RTNLGRP_NSID, NULL, GFP_KERNEL);
	return;
out:
	rtnl_set_sk_err(net, RTNLGRP_NSID, err);
}

// The peer a request names, by process id (preferred) or namespace descriptor, with a
// reference; an ERR_PTR otherwise.
static struct net *rtnl_net_peer(struct nlattr *tb[])
{
	if (tb[NETNSA_PID])
		return get_net_ns_by_pid((pid_t)nla_get_u32(tb[NETNSA_PID]));
	if (tb[NETNSA_FD])
		return get_net_ns_by_fd((int)nla_get_u32(tb[NETNSA_FD]));
	return (struct net *)ERR_PTR(-EINVAL);
}

static int rtnl_net_newid(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	ASSERT_RTNL();
	struct net *net = sock_net(skb->sk);
	struct nlattr *tb[NETNSA_MAX + 1];
	struct net *peer;
	int nsid, err;

	err = nlmsg_parse(nlh, sizeof(struct rtgenmsg), tb, NETNSA_MAX, rtnl_net_policy);
	if (err < 0)
		return err;
	if (!tb[NETNSA_NSID])
		return -EINVAL;
	nsid = (int)nla_get_u32(tb[NETNSA_NSID]);
	peer = rtnl_net_peer(tb);
	if (IS_ERR(peer))
		return (int)PTR_ERR(peer);

	spin_lock_bh(&netns_ids_lock);
	if (__peernet2id(net, peer, false) >= 0) {
		err = -EEXIST;
	} else {
		// A requested id must be free exactly; otherwise the lowest free one is taken.
		err = nsid >= 0 ? idr_alloc(&net->netns_ids, peer, nsid, nsid + 1, GFP_ATOMIC)
				: idr_alloc(&net->netns_ids, peer, 0, 0, GFP_ATOMIC);
	}
	spin_unlock_bh(&netns_ids_lock);
	if (err >= 0) {
		rtnl_net_notifyid(net, RTM_NEWNSID, err);
		err = 0;
	}
	put_net(peer);
	return err;
}

// Asking assigns nothing: a peer without an id is answered with -1.
static int rtnl_net_getid(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	ASSERT_RTNL();
	struct net *net = sock_net(skb->sk);
	struct nlattr *tb[NETNSA_MAX + 1];
	struct sk_buff *msg;
	struct net *peer;
	int err, id;

	err = nlmsg_parse(nlh, sizeof(struct rtgenmsg), tb, NETNSA_MAX, rtnl_net_policy);
	if (err < 0)
		return err;
	peer = rtnl_net_peer(tb);
	if (IS_ERR(peer))
		return (int)PTR_ERR(peer);

	msg = nlmsg_new(rtnl_net_get_size(), GFP_KERNEL);
	if (!msg) {
		err = -ENOMEM;
		goto out;
	}
	spin_lock_bh(&netns_ids_lock);
	id = __peernet2id(net, peer, false);
	spin_unlock_bh(&netns_ids_lock);
	err = rtnl_net_fill(msg, NETLINK_CB(skb).portid, nlh->nlmsg_seq, 0, RTM_NEWNSID,
			    id >= 0 ? id : -1);
	if (err < 0) {
		kfree_skb(msg);
		goto out;
	}
	err = rtnl_unicast(msg, net, NETLINK_CB(skb).portid);
out:
	put_net(peer);
	return err;
}

// One message per id, in id order; cb->args[0] is the next id to report.
static int rtnl_net_dumpid(struct sk_buff *skb, struct netlink_callback *cb)
{
	ASSERT_RTNL();
	struct net *net = sock_net(skb->sk);
	int id = (int)cb->args[0];

	spin_lock_bh(&netns_ids_lock);
	while (idr_get_next(&net->netns_ids, &id)) {
		if (rtnl_net_fill(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLM_F_MULTI,
				  RTM_NEWNSID, id) < 0)
			break;
		id++;
	}
	spin_unlock_bh(&netns_ids_lock);
	cb->args[0] = id;
	return (int)skb->len;
}

// ---- per-namespace operations -------------------------------------------------------------------

static int __register_pernet_operations(struct list_head *list, struct pernet_operations *ops)
{
	struct net *net;
	int error;
	LIST_HEAD(net_exit_list);

	list_add_tail(&ops->list, list);
	if (ops->init || (ops->id && ops->size)) {
		for_each_net(net) {
			error = ops_init(ops, net);
			if (error)
				goto out_undo;
			list_add_tail(&net->exit_list, &net_exit_list);
		}
	}
	return 0;

out_undo:
	// Only the namespaces that were set up see the exit.
	list_del(&ops->list);
	ops_exit_list(ops, &net_exit_list);
	ops_free_list(ops, &net_exit_list);
	return error;
}

static void __unregister_pernet_operations(struct pernet_operations *ops)
{
	struct net *net;
	LIST_HEAD(net_exit_list);

	list_del(&ops->list);
	for_each_net(net)
		list_add_tail(&net->exit_list, &net_exit_list);
	ops_exit_list(ops, &net_exit_list);
	ops_free_list(ops, &net_exit_list);
}

static int register_pernet_operations(struct list_head *list, struct pernet_operations *ops)
{
	int error;

	if (ops->id) {
		error = ida_simple_get(&net_generic_ids, 1, 0, GFP_KERNEL);
		if (error < 0)
			return error;
		*ops->id = error;
		max_gen_ptrs = max(max_gen_ptrs, (unsigned int)*ops->id);
	}
	error = __register_pernet_operations(list, ops);
	if (error) {
		rcu_barrier();
		if (ops->id)
			ida_simple_remove(&net_generic_ids, *ops->id);
	}
	return error;
}

static void unregister_pernet_operations(struct pernet_operations *ops)
{
	__unregister_pernet_operations(ops);
	rcu_barrier();
	if (ops->id)
		ida_simple_remove(&net_generic_ids, *ops->id);
}

int register_pernet_subsys(struct pernet_operations *ops)
{
	int error;

	mutex_lock(&net_mutex);
	error = register_pernet_operations(first_device, ops);
	mutex_unlock(&net_mutex);
	return error;
}
EXPORT_SYMBOL_GPL(register_pernet_subsys);

void unregister_pernet_subsys(struct pernet_operations *ops)
{
	mutex_lock(&net_mutex);
	unregister_pernet_operations(ops);
	mutex_unlock(&net_mutex);
}
EXPORT_SYMBOL_GPL(unregister_pernet_subsys);

int register_pernet_device(struct pernet_operations *ops)
{
	int error;

	mutex_lock(&net_mutex);
	error = register_pernet_operations(&pernet_list, ops);
	if (!error && (first_device == &pernet_list))
		first_device = &ops->list;
	mutex_unlock(&net_mutex);
	return error;
}
EXPORT_SYMBOL_GPL(register_pernet_device);

void unregister_pernet_device(struct pernet_operations *ops)
{
	mutex_lock(&net_mutex);
	if (&ops->list == first_device)
		first_device = first_device->next;
	unregister_pernet_operations(ops);
	mutex_unlock(&net_mutex);
}
EXPORT_SYMBOL_GPL(unregister_pernet_device);

// ---- namespace files ----------------------------------------------------------------------------

static int net_ns_net_init(struct net *net)
{
	net->ns.ops = &netns_operations;
	return proc_alloc_inum(&net->ns.inum);
}

static void net_ns_net_exit(struct net *net)
{
	proc_free_inum(net->ns.inum);
}

static struct pernet_operations net_ns_ops = {
	.init = net_ns_net_init,
	.exit = net_ns_net_exit,
};

static struct ns_common *netns_get(struct task_struct *task)
{
	struct net *net = NULL;
	struct nsproxy *nsproxy;

	task_lock(task);
	nsproxy = task->nsproxy;
	if (nsproxy)
		net = get_net(nsproxy->net_ns);
	task_unlock(task);
	return net ? &net->ns : NULL;
}

static inline struct net *to_net_ns(struct ns_common *ns)
{
	return container_of(ns, struct net, ns);
}

static void netns_put(struct ns_common *ns)
{
	put_net(to_net_ns(ns));
}

static int netns_install(struct nsproxy *nsproxy, struct ns_common *ns)
{
	struct net *net = to_net_ns(ns);

	if (!ns_capable(net->user_ns, CAP_SYS_ADMIN) ||
	    !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
		return -EPERM;
	put_net(nsproxy->net_ns);
	nsproxy->net_ns = get_net(net);
	return 0;
}

const struct proc_ns_operations netns_operations = {
	.name = "net",
	.type = CLONE_NEWNET,
	.get = netns_get,
	.put = netns_put,
	.install = netns_install,
};

// ---- start-up -----------------------------------------------------------------------------------

static int __init net_ns_init(void)
{
	struct net_generic *ng;

	net_cachep = kmem_cache_create("net_namespace", sizeof(struct net), 64, SLAB_PANIC, NULL);
	netns_wq = alloc_ordered_workqueue("netns", WQ_UNBOUND | WQ_MEM_RECLAIM);
	if (!netns_wq)
		panic("Could not create netns workq");
	ng = net_alloc_generic();
	if (!ng)
		panic("Could not allocate generic netns");
	rcu_assign_pointer(init_net.gen, ng);

	mutex_lock(&net_mutex);
	if (setup_net(&init_net, &init_user_ns))
		panic("Could not setup the initial network namespace");
	list_add_tail_rcu(&init_net.list, &net_namespace_list);
	mutex_unlock(&net_mutex);

	register_pernet_subsys(&net_ns_ops);
	init_nsproxy.net_ns = &init_net;

	rtnl_register(PF_UNSPEC, RTM_NEWNSID, rtnl_net_newid, NULL, NULL);
	rtnl_register(PF_UNSPEC, RTM_GETNSID, rtnl_net_getid, rtnl_net_dumpid, NULL);
	return 0;
}
pure_initcall(net_ns_init);
