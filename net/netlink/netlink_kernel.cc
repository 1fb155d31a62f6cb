// Kernel endpoints of the netlink units: creation and release of a unit's kernel socket with
// its registration in nl_table, and the kernel's changes to a unit's groups and listeners.
// Registration and group changes take the table exclusively (netlink_table_grab).
#include "af_netlink.h"
#include <net/net_namespace.h>
#include <net/sock.h>
#include <norvo/notifier.h>
#include <norvo/module.h>
#include <norvo/mutex.h>
#include <norvo/slab.h>
#include <norvo/errno.h>
#include <norvo/kernel.h>

extern "C" {

static void netlink_data_ready(struct sock *)
{
	// Kernel sockets receive through their input callback only.
	BUG();
}

struct sock *__netlink_kernel_create(struct net *net, int unit, struct module *module,
				     struct netlink_kernel_cfg *cfg)
{
	struct socket *sock;
	struct sock *sk;
	struct netlink_sock *nlk;
	struct listeners *listeners = nullptr;
	struct mutex *cb_mutex = cfg ? cfg->cb_mutex : nullptr;
	unsigned int groups;

	BUG_ON(!nl_table);
	if (unit < 0 || unit >= MAX_LINKS)
		return nullptr;
	if (sock_create_lite(PF_NETLINK, SOCK_DGRAM, unit, &sock))
		return nullptr;
	// Made in the initial namespace and moved without a reference: a kernel socket never
	// keeps its namespace alive.
	if (__netlink_create(&init_net, sock, cb_mutex, unit) < 0)
		goto out_sock_release_nosk;
	sk = sock->sk;
	// The allocation's reference on the initial namespace goes; the release hands the socket
	// back to the initial namespace with a fresh one before it is freed.
	put_net(&init_net);
	sock_net_set(sk, net);

	if (!cfg || cfg->groups < 32)
		groups = 32;
	else
		groups = cfg->groups;

	listeners = (struct listeners *)kzalloc(sizeof(*listeners) + NLGRPSZ(groups), GFP_KERNEL);
	if (!listeners)
		goto out_sock_release;

	sk->sk_data_ready = netlink_data_ready;
	if (cfg && cfg->input)
		nlk_sk(sk)->netlink_rcv = cfg->input;

	if (netlink_insert(sk, 0))
		goto out_sock_release;

	nlk = nlk_sk(sk);
	nlk->flags |= NETLINK_F_KERNEL_SOCKET;

	netlink_table_grab();
	if (!nl_table[unit].registered) {
		nl_table[unit].groups = groups;
		rcu_assign_pointer(nl_table[unit].listeners, listeners);
		nl_table[unit].cb_mutex = cb_mutex;
		nl_table[unit].module = module;
		if (cfg) {
			nl_table[unit].bind = cfg->bind;
			nl_table[unit].unbind = cfg->unbind;
			nl_table[unit].flags = cfg->flags;
			if (cfg->compare)
				nl_table[unit].compare = cfg->compare;
		}
		nl_table[unit].registered = 1;
	} else {
		kfree(listeners);
		nl_table[unit].registered++;
	}
	netlink_table_ungrab();
	return sk;

out_sock_release:
	kfree(listeners);
	netlink_kernel_release(sk);
	return nullptr;
out_sock_release_nosk:
	sock_release(sock);
	return nullptr;
}

void netlink_kernel_release(struct sock *sk)
{
	if (sk == nullptr || sk->sk_socket == nullptr)
		return;
	sk_release_kernel(sk);
}

int __netlink_change_ngroups(struct sock *sk, unsigned int groups)
{
	struct listeners *n, *old;
	struct netlink_table *tbl = &nl_table[sk->sk_protocol];
	int olen = NLGRPSZ(tbl->groups);
	int nlen = NLGRPSZ(groups);

	netlink_assert_table_grabbed();
	if (groups < 32)
		groups = 32;

	if (NLGRPSZ(tbl->groups) < NLGRPSZ(groups)) {
		n = (struct listeners *)kzalloc(sizeof(*n) + nlen, GFP_ATOMIC);
		if (!n)
			return -ENOMEM;
		old = rcu_dereference_protected(tbl->listeners, 1);
		memcpy(n->masks, old->masks, olen);
		rcu_assign_pointer(tbl->listeners, n);
		kfree_rcu(old, rcu);
	}
	tbl->groups = groups;
	return 0;
}

int netlink_change_ngroups(struct sock *sk, unsigned int groups)
{
	int err;

	netlink_table_grab();
	err = __netlink_change_ngroups(sk, groups);
	netlink_table_ungrab();
	return err;
}

void __netlink_clear_multicast_users(struct sock *ksk, unsigned int group)
{
	struct sock *sk;
	struct netlink_table *tbl = &nl_table[ksk->sk_protocol];
	struct hlist_node *tmp;

	netlink_assert_table_grabbed();
	nl_for_each_member_safe(sk, tmp, &tbl->mc_list) {
		struct netlink_sock *nlk = nlk_sk(sk);

		if (!net_eq(sock_net(sk), sock_net(ksk)) || group - 1 >= nlk->ngroups ||
		    !test_bit(group - 1, nlk->groups))
			continue;
		__clear_bit(group - 1, nlk->groups);
		netlink_update_subscriptions(sk, nlk->subscriptions - 1);
		if (nlk->netlink_unbind)
			nlk->netlink_unbind(sock_net(sk), group);
	}
	netlink_update_listeners(ksk);
}

int netlink_register_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&netlink_chain, nb);
}

int netlink_unregister_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&netlink_chain, nb);
}


} // extern "C"
