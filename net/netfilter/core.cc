// The packet-filter hook core: the hook lists of every family and point, their traversal with
// the verdict word, the per-family helper tables, the connection tracker's two entry points and
// the per-namespace /proc/net/netfilter directory.
//
// Hook lists are sorted by ascending priority (equal priorities in registration order); they
// are written under nf_hook_mutex with RCU publication and traversed under RCU, lock-free, in
// softirq or process context. A hook may be freed by its owner only after nf_unregister_hook
// returned: a grace period has passed and the queue handler has dropped its packets.
// The helper table is written under afinfo_mutex and read under RCU.
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <norvo/module.h>
#include <norvo/mutex.h>
#include <norvo/printk.h>
#include <norvo/proc_fs.h>
#include <norvo/rcupdate.h>
#include <norvo/rculist.h>
#include <norvo/skbuff.h>
#include <norvo/netdevice.h>
#include <norvo/netfilter.h>
#include <net/net_namespace.h>
#include <net/netfilter/nf_queue.h>
#include "nf_internal.h"

// ---- family helper tables ----

static const struct nf_afinfo __rcu *nf_afinfo[NFPROTO_NUMPROTO];
static DEFINE_MUTEX(afinfo_mutex);

const struct nf_afinfo *nf_get_afinfo(unsigned short family)
{
	return family < NFPROTO_NUMPROTO ? rcu_dereference(nf_afinfo[family]) : NULL;
}
EXPORT_SYMBOL_GPL(nf_get_afinfo);

int nf_register_afinfo(const struct nf_afinfo *afinfo)
{
	if (afinfo->family >= NFPROTO_NUMPROTO)
		return -EINVAL;
	mutex_lock(&afinfo_mutex);
	rcu_assign_pointer(nf_afinfo[afinfo->family], afinfo);
	mutex_unlock(&afinfo_mutex);
	return 0;
}
EXPORT_SYMBOL_GPL(nf_register_afinfo);

void nf_unregister_afinfo(const struct nf_afinfo *afinfo)
{
	if (afinfo->family >= NFPROTO_NUMPROTO)
		return;
	mutex_lock(&afinfo_mutex);
	// Only the table that is there: a stale unregistration must not remove its successor.
	if (rcu_access_pointer(nf_afinfo[afinfo->family]) == afinfo)
		RCU_INIT_POINTER(nf_afinfo[afinfo->family], NULL);
	mutex_unlock(&afinfo_mutex);
	synchronize_rcu();
}
EXPORT_SYMBOL_GPL(nf_unregister_afinfo);

// ---- hook registration ----

struct list_head nf_hooks[NFPROTO_NUMPROTO][NF_MAX_HOOKS];
EXPORT_SYMBOL(nf_hooks);

struct static_key nf_hooks_needed[NFPROTO_NUMPROTO][NF_MAX_HOOKS];
EXPORT_SYMBOL(nf_hooks_needed);

static DEFINE_MUTEX(nf_hook_mutex);

static bool nf_hook_point_valid(const struct nf_hook_ops *reg)
{
	return reg->pf < NFPROTO_NUMPROTO && reg->hooknum < NF_MAX_HOOKS && reg->hook;
}

int nf_register_hook(struct nf_hook_ops *reg)
{
	struct list_head *head;
	struct nf_hook_ops *elem;

	if (!nf_hook_point_valid(reg))
		return -EINVAL;
	head = &nf_hooks[reg->pf][reg->hooknum];
	mutex_lock(&nf_hook_mutex);
	// Before the first hook of a strictly greater priority: equal ones keep registration order.
	list_for_each_entry(elem, head, list) {
		if (reg->priority < elem->priority)
			break;
	}
	list_add_rcu(&reg->list, elem->list.prev);
	mutex_unlock(&nf_hook_mutex);
	static_key_slow_inc(&nf_hooks_needed[reg->pf][reg->hooknum]);
	return 0;
}
EXPORT_SYMBOL(nf_register_hook);

void nf_unregister_hook(struct nf_hook_ops *reg)
{
	if (WARN_ON_ONCE(!nf_hook_point_valid(reg)))
		return;
	mutex_lock(&nf_hook_mutex);
	list_del_rcu(&reg->list);
	mutex_unlock(&nf_hook_mutex);
	static_key_slow_dec(&nf_hooks_needed[reg->pf][reg->hooknum]);
	synchronize_net();
	nf_queue_nf_hook_drop(reg);
}
EXPORT_SYMBOL(nf_unregister_hook);

int nf_register_hooks(struct nf_hook_ops *reg, unsigned int n)
{
	unsigned int i;
	int err = 0;

	for (i = 0; i < n; i++) {
		err = nf_register_hook(&reg[i]);
		if (err)
			goto err;
	}
	return 0;
err:
	if (i > 0)
		nf_unregister_hooks(reg, i);
	return err;
}
EXPORT_SYMBOL(nf_register_hooks);

void nf_unregister_hooks(struct nf_hook_ops *reg, unsigned int n)
{
	while (n-- > 0)
		nf_unregister_hook(&reg[n]);
}
EXPORT_SYMBOL(nf_unregister_hooks);

// ---- traversal ----

unsigned int nf_iterate(struct list_head *head, struct sk_buff *skb, struct nf_hook_state *state,
			struct nf_hook_ops **elemp)
{
	unsigned int verdict;

	for (*elemp = list_entry_rcu((*elemp)->list.next, struct nf_hook_ops, list);
	     &(*elemp)->list != head;
	     *elemp = list_entry_rcu((*elemp)->list.next, struct nf_hook_ops, list)) {
		if (state->thresh > (*elemp)->priority)
			continue;
		do {
			verdict = (*elemp)->hook(*elemp, skb, state);
		} while ((verdict & NF_VERDICT_MASK) == NF_REPEAT);
		if ((verdict & NF_VERDICT_MASK) != NF_ACCEPT)
			return verdict;
	}
	return NF_ACCEPT;
}

// The list head seen as a hook, as the cursor of a traversal from the start; only its `list`
// member is ever touched.
static struct nf_hook_ops *nf_hook_list_start(struct list_head *head)
{
	return container_of(head, struct nf_hook_ops, list);
}

int nf_hook_slow(struct sk_buff *skb, struct nf_hook_state *state)
{
	struct list_head *head = &nf_hooks[state->pf][state->hook];
	struct nf_hook_ops *elem = nf_hook_list_start(head);
	unsigned int verdict;
	int ret = 0;

	// A hook may rewrite the network header without summing it again: the receive must check.
	skb->ip_hdr_summed = 0;
	rcu_read_lock();
next_hook:
	verdict = nf_iterate(head, skb, state, &elem);
	switch (verdict & NF_VERDICT_MASK) {
	case NF_ACCEPT:
	case NF_STOP:
		ret = 1;
		break;
	case NF_QUEUE: {
		int err = nf_queue(skb, elem, state, verdict >> NF_VERDICT_QBITS);

		if (err < 0) {
			// The hook's module is leaving, or nobody listens and the hook allows
			// that: as if the hook had accepted.
			if (err == -ECANCELED ||
			    (err == -ESRCH && (verdict & NF_VERDICT_FLAG_QUEUE_BYPASS)))
				goto next_hook;
			kfree_skb(skb);
		}
		break;
	}
	case NF_STOLEN:
		break;
	case NF_DROP:
		kfree_skb(skb);
		ret = NF_DROP_GETERR(verdict);
		break;
	default:
		// A verdict this core does not know cannot be trusted to mean "pass": drop.
		kfree_skb(skb);
		ret = -EPERM;
		break;
	}
	rcu_read_unlock();
	return ret;
}
EXPORT_SYMBOL(nf_hook_slow);

int nf_hook_slow_point(u8 pf, unsigned int hook, int thresh, struct sock *sk,
		       struct sk_buff *skb, struct net_device *indev, struct net_device *outdev,
		       int (*okfn)(struct sock *, struct sk_buff *))
{
	struct nf_hook_state state;

	nf_hook_state_init(&state, hook, thresh, pf, indev, outdev, sk, okfn);
	return nf_hook_slow(skb, &state);
}
EXPORT_SYMBOL(nf_hook_slow_point);

// ---- writable packets ----

// A clone may write the header bytes that lie within what it was cloned with, as long as no
// other clone writes them too.
static bool nf_skb_clone_writable(const struct sk_buff *skb, unsigned int len)
{
	return !skb_header_cloned(skb) && skb_headroom(skb) + len <= skb->hdr_len;
}

bool skb_make_writable(struct sk_buff *skb, unsigned int writable_len)
{
	if (writable_len > skb->len)
		return false;

	if (!skb_cloned(skb)) {
		if (writable_len <= skb_headlen(skb))
			return true;
	} else if (nf_skb_clone_writable(skb, writable_len)) {
		return true;
	}

	// Pull the missing bytes in; a cloned head is copied by the pull even when none is missing.
	if (writable_len <= skb_headlen(skb))
		writable_len = 0;
	else
		writable_len -= skb_headlen(skb);
	return __pskb_pull_tail(skb, (int)writable_len) != NULL;
}
EXPORT_SYMBOL(skb_make_writable);

// ---- connection tracker ----

nf_ct_attach_fn *ip_ct_attach __rcu;
EXPORT_SYMBOL(ip_ct_attach);

nf_ct_destroy_fn *nf_ct_destroy __rcu;
EXPORT_SYMBOL(nf_ct_destroy);

void nf_ct_attach(struct sk_buff *new_skb, const struct sk_buff *skb)
{
	nf_ct_attach_fn *attach;

	if (!skb->nfct)
		return;
	rcu_read_lock();
	attach = rcu_dereference(ip_ct_attach);
	if (attach)
		attach(new_skb, skb);
	rcu_read_unlock();
}
EXPORT_SYMBOL(nf_ct_attach);

void nf_conntrack_destroy(struct nf_conntrack *nfct)
{
	nf_ct_destroy_fn *destroy;

	rcu_read_lock();
	destroy = rcu_dereference(nf_ct_destroy);
	// State exists only while a tracker is installed; without one there is nothing to free.
	if (!WARN_ON_ONCE(!destroy))
		destroy(nfct);
	rcu_read_unlock();
}
EXPORT_SYMBOL(nf_conntrack_destroy);

// ---- per namespace ----

int nf_net_id;

static int netfilter_net_init(struct net *net)
{
	struct nf_net *nf = nf_pernet(net);

	// The directory carries the namespace: its files' sequence code finds it there.
	nf->proc_netfilter = proc_mkdir_data("netfilter", 0, net->proc_net, net);
	if (!nf->proc_netfilter) {
		if (net != &init_net)
			pr_err("cannot create netfilter proc entry\n");
		return -ENOMEM;
	}
	return 0;
}

static void netfilter_net_exit(struct net *net)
{
	remove_proc_entry("netfilter", net->proc_net);
}

static struct pernet_operations netfilter_net_ops = {
	.init = netfilter_net_init,
	.exit = netfilter_net_exit,
	.id = &nf_net_id,
	.size = sizeof(struct nf_net),
};

// After the socket core and the network sysctl tree (both core start-up): the logging set-up
// registers settings under net/netfilter.
int __init netfilter_init(void)
{
	int i, h, ret;

	for (i = 0; i < NFPROTO_NUMPROTO; i++) {
		for (h = 0; h < NF_MAX_HOOKS; h++)
			INIT_LIST_HEAD(&nf_hooks[i][h]);
	}

	ret = register_pernet_subsys(&netfilter_net_ops);
	if (ret < 0)
		return ret;

	ret = netfilter_log_init();
	if (ret < 0)
		unregister_pernet_subsys(&netfilter_net_ops);
	return ret;
}
postcore_initcall(netfilter_init);
