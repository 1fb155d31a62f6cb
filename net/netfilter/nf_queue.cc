// Queueing packets to user space: the single queue handler, the entries it holds, and the
// re-injection of a packet once user space gave its verdict.
//
// The handler pointer is written by (un)registration and read under RCU. An entry holds
// references on the queueing hook's module, the devices and the socket from nf_queue until
// nf_reinject; a removed hook's entries are dropped by the handler (nf_queue_nf_hook_drop)
// before the hook's owner may free it.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <norvo/module.h>
#include <norvo/rcupdate.h>
#include <norvo/skbuff.h>
#include <norvo/slab.h>
#include <norvo/netdevice.h>
#include <norvo/bottom_half.h>
#include <net/rtnetlink.h>
#include <net/dst.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <net/netfilter/nf_queue.h>
#include "nf_internal.h"

static const struct nf_queue_handler __rcu *queue_handler;

void nf_register_queue_handler(const struct nf_queue_handler *qh)
{
	// One handler at a time: a second one replaces the first, which is a registrant's bug.
	WARN_ON(rcu_access_pointer(queue_handler));
	rcu_assign_pointer(queue_handler, qh);
}
EXPORT_SYMBOL(nf_register_queue_handler);

void nf_unregister_queue_handler(void)
{
	RCU_INIT_POINTER(queue_handler, NULL);
	synchronize_rcu();
}
EXPORT_SYMBOL(nf_unregister_queue_handler);

void nf_queue_entry_release_refs(struct nf_queue_entry *entry)
{
	struct nf_hook_state *state = &entry->state;

	if (state->in)
		dev_put(state->in);
	if (state->out)
		dev_put(state->out);
	if (state->sk)
		sock_put(state->sk);
	module_put(entry->elem->owner);
}
EXPORT_SYMBOL_GPL(nf_queue_entry_release_refs);

bool nf_queue_entry_get_refs(struct nf_queue_entry *entry)
{
	struct nf_hook_state *state = &entry->state;

	if (!try_module_get(entry->elem->owner))
		return false;
	if (state->in)
		dev_hold(state->in);
	if (state->out)
		dev_hold(state->out);
	if (state->sk)
		sock_hold(state->sk);
	return true;
}
EXPORT_SYMBOL_GPL(nf_queue_entry_get_refs);

void nf_queue_nf_hook_drop(struct nf_hook_ops *ops)
{
	const struct nf_queue_handler *qh;
	struct net *net;

	rtnl_lock();
	rcu_read_lock();
	qh = rcu_dereference(queue_handler);
	if (qh) {
		for_each_net(net)
			qh->nf_hook_drop(net, ops);
	}
	rcu_read_unlock();
	rtnl_unlock();
}

int nf_queue(struct sk_buff *skb, struct nf_hook_ops *elem, struct nf_hook_state *state,
	     unsigned int queuenum)
{
	const struct nf_queue_handler *qh;
	const struct nf_afinfo *afinfo;
	struct nf_queue_entry *entry = NULL;
	int status;

	rcu_read_lock();
	qh = rcu_dereference(queue_handler);
	if (!qh) {
		status = -ESRCH;
		goto err_unlock;
	}
	afinfo = nf_get_afinfo(state->pf);
	if (!afinfo) {
		status = -ENOENT;
		goto err_unlock;
	}

	entry = (struct nf_queue_entry *)kmalloc(sizeof(*entry) + afinfo->route_key_size,
						 GFP_ATOMIC);
	if (!entry) {
		status = -ENOMEM;
		goto err_unlock;
	}
	*entry = (struct nf_queue_entry){
		.skb = skb,
		.elem = elem,
		.state = *state,
		.size = (u16)(sizeof(*entry) + afinfo->route_key_size),
	};
	if (!nf_queue_entry_get_refs(entry)) {
		status = -ECANCELED;
		goto err_unlock;
	}
	// The packet outlives this RCU section now: its route must be a counted reference.
	skb_dst_force(skb);
	afinfo->saveroute(skb, entry);
	status = qh->outfn(entry, queuenum);
	if (status < 0) {
		nf_queue_entry_release_refs(entry);
		goto err_unlock;
	}
	rcu_read_unlock();
	return 0;

err_unlock:
	rcu_read_unlock();
	kfree(entry);
	return status;
}
EXPORT_SYMBOL_GPL(nf_queue);

void nf_reinject(struct nf_queue_entry *entry, unsigned int verdict)
{
	struct sk_buff *skb = entry->skb;
	struct nf_hook_ops *elem = entry->elem;
	struct list_head *head = &nf_hooks[entry->state.pf][entry->state.hook];
	const struct nf_afinfo *afinfo;
	bool rerun = false;
	int err;

	rcu_read_lock();
	nf_queue_entry_release_refs(entry);

	// Only the verdict byte counts for accept and repeat, as it does for a hook's own verdicts.
	if ((verdict & NF_VERDICT_MASK) == NF_ACCEPT || (verdict & NF_VERDICT_MASK) == NF_REPEAT)
		verdict &= NF_VERDICT_MASK;

	// Repeat runs the queueing hook itself again, then the rest of the list as for accept.
	if (verdict == NF_REPEAT) {
		rerun = true;
		verdict = NF_ACCEPT;
	}
	if (verdict == NF_ACCEPT) {
		afinfo = nf_get_afinfo(entry->state.pf);
		if (!afinfo || afinfo->reroute(skb, entry) < 0)
			verdict = NF_DROP;
	}
	entry->state.thresh = INT_MIN;

	if (verdict == NF_ACCEPT && rerun) {
		// Called directly rather than through the hook before it: that neighbour may be
		// gone, the queueing hook is kept alive by its queued packets.
		do {
			verdict = elem->hook(elem, skb, &entry->state);
		} while ((verdict & NF_VERDICT_MASK) == NF_REPEAT);
		verdict = (verdict & NF_VERDICT_MASK) == NF_ACCEPT ? NF_ACCEPT : verdict;
	}
	if (verdict == NF_ACCEPT) {
next_hook:
		verdict = nf_iterate(head, skb, &entry->state, &elem);
	}

	switch (verdict & NF_VERDICT_MASK) {
	case NF_ACCEPT:
	case NF_STOP:
		local_bh_disable();
		entry->state.okfn(entry->state.sk, skb);
		local_bh_enable();
		break;
	case NF_QUEUE:
		err = nf_queue(skb, elem, &entry->state, verdict >> NF_VERDICT_QBITS);
		if (err < 0) {
			if (err == -ECANCELED ||
			    (err == -ESRCH && (verdict & NF_VERDICT_FLAG_QUEUE_BYPASS)))
				goto next_hook;
			kfree_skb(skb);
		}
		break;
	case NF_STOLEN:
		break;
	default:
		kfree_skb(skb);
	}
	rcu_read_unlock();
	kfree(entry);
}
EXPORT_SYMBOL(nf_reinject);
