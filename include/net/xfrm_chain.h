// The chains of IPsec protocol handlers that each family keeps per protocol (ESP, AH, IPcomp):
// sorted by descending priority, walked under RCU by the receive paths, changed under the
// family's mutex. The protocol's entry in the family's protocol table exists while its chain is
// non-empty. The families differ in their handler and protocol-entry types and in how an entry
// is added to or removed from their table, which the callers pass in.
#pragma once
#include <norvo/lockdep.h>
#include <norvo/mutex.h>
#include <norvo/printk.h>
#include <norvo/rcupdate.h>
#include <norvo/netdevice.h>
#include <norvo/errno.h>
#include <norvo/in.h>

#define for_each_protocol_rcu(head, handler)                                        \
	for (handler = rcu_dereference(head); handler != NULL;                      \
	     handler = rcu_dereference(handler->next))

// One of three things by the IPsec protocol it belongs to, null for any other protocol.
template <typename T> static inline T *xfrm_proto_pick(u8 protocol, T *esp, T *ah, T *ipcomp)
{
	switch (protocol) {
	case IPPROTO_ESP:
		return esp;
	case IPPROTO_AH:
		return ah;
	case IPPROTO_COMP:
		return ipcomp;
	}
	return NULL;
}

// H is the family's handler type, P its protocol-table entry.
template <typename H, typename P> struct xfrm_chains {
	H __rcu *esp;
	H __rcu *ah;
	H __rcu *ipcomp;
	struct mutex *mutex;
	// The family's table entry for an IPsec protocol (null for any other), and how the table
	// takes one in and lets it go.
	const P *(*netproto)(unsigned char protocol);
	int (*add_protocol)(const P *prot, unsigned char protocol);
	int (*del_protocol)(const P *prot, unsigned char protocol);

	H __rcu **head(u8 protocol) { return xfrm_proto_pick(protocol, &esp, &ah, &ipcomp); }

	// Offers something to the chain's handlers in turn until took(handler) says one has taken
	// it; whether one did.
	template <typename Took> static bool offer(H __rcu **h, Took took)
	{
		H *handler;

		for_each_protocol_rcu(*h, handler)
			if (took(handler))
				return true;
		return false;
	}

	// The handlers in turn until one takes the packet (any verdict of call(handler) but
	// -EINVAL); a packet that none takes goes to unclaimed, which answers and frees it.
	template <typename Call>
	static int deliver(struct sk_buff *skb, H __rcu **h, Call call,
			   void (*unclaimed)(struct sk_buff *skb))
	{
		int ret;

		if (h && offer(h, [&](H *handler) { return (ret = call(handler)) != -EINVAL; }))
			return ret;
		unclaimed(skb);
		return 0;
	}

	// The first handler's verdict that is not a pass (> 0) on a packet that came back from
	// asynchronous crypto; 0 when every handler passes or none is registered.
	int rcv_cb(struct sk_buff *skb, u8 protocol, int err)
	{
		int ret;
		H __rcu **h = head(protocol);

		if (h && offer(h, [&](H *handler) { return (ret = handler->cb_handler(skb, err)) <= 0; }))
			return ret;
		return 0;
	}

	// who names the family's entry point in the message about a table's refusal.
	int add(H *handler, unsigned char protocol, const char *who)
	{
		const P *proto = netproto(protocol);
		H __rcu **pprev;
		H *t;
		bool add_netproto = false;
		int ret = -EEXIST;
		int priority = handler->priority;

		if (!head(protocol) || !proto)
			return -EINVAL;

		mutex_lock(mutex);

		if (!rcu_dereference_protected(*head(protocol), lockdep_is_held(mutex)))
			add_netproto = true;

		for (pprev = head(protocol);
		     (t = rcu_dereference_protected(*pprev, lockdep_is_held(mutex))) != NULL;
		     pprev = &t->next) {
			if (t->priority < priority)
				break;
			if (t->priority == priority)
				goto err;
		}

		handler->next = *pprev;
		rcu_assign_pointer(*pprev, handler);

		ret = 0;

	err:
		mutex_unlock(mutex);

		if (add_netproto && ret == 0) {
			if (add_protocol(proto, protocol)) {
				pr_err("%s: can't add protocol\n", who);
				ret = -EAGAIN;
			}
		}

		return ret;
	}

	int remove(H *handler, unsigned char protocol, const char *who)
	{
		const P *proto = netproto(protocol);
		H __rcu **pprev;
		H *t;
		int ret = -ENOENT;

		if (!head(protocol) || !proto)
			return -EINVAL;

		mutex_lock(mutex);

		for (pprev = head(protocol);
		     (t = rcu_dereference_protected(*pprev, lockdep_is_held(mutex))) != NULL;
		     pprev = &t->next) {
			if (t == handler) {
				*pprev = handler->next;
				ret = 0;
				break;
			}
		}

		if (ret == 0 &&
		    !rcu_dereference_protected(*head(protocol), lockdep_is_held(mutex))) {
			if (del_protocol(proto, protocol) < 0) {
				pr_err("%s: can't remove protocol\n", who);
				ret = -EAGAIN;
			}
		}

		mutex_unlock(mutex);

		synchronize_net();

		return ret;
	}
};
