// The netlink family: user endpoints of the 32 units, their port-id hash, multicast groups,
// unicast and broadcast delivery. Kernel endpoints are in netlink_kernel.cc, request splitting,
// acknowledgements and dumps in netlink_dump.cc, /proc/net/netlink in netlink_proc.cc.
//
// Lock order: the socket's cb_mutex, then nl_table_lock (or the table-user count), then a
// socket's receive-queue lock. Exclusive table access (netlink_table_grab) sleeps and so is for
// process context only; broadcast walks register as table users instead of holding the lock.
// Sockets in the port-id hash are found without locks under RCU and freed after a grace period.
#include "af_netlink.h"
#include <net/net_namespace.h>
#include <net/sock.h>
#include <norvo/bitops.h>
#include <norvo/fs.h>
#include <norvo/gfp.h>
#include <norvo/panic.h>
#include <norvo/seq_file_net.h>
#include <norvo/stat.h>
#include <norvo/user_namespace.h>
#include <norvo/capability.h>
#include <norvo/cred.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/jhash.h>
#include <norvo/module.h>
#include <norvo/notifier.h>
#include <norvo/printk.h>
#include <norvo/proc_fs.h>
#include <norvo/random.h>
#include <norvo/rculist.h>
#include <norvo/sched.h>
#include <norvo/security.h>
#include <norvo/seq_file.h>
#include <norvo/slab.h>
#include <norvo/uaccess.h>
#include <norvo/umh.h>
#include <norvo/filter.h>

extern "C" {

// Indexed by protocol number, with MAX_LINKS entries. netlink_create checks the range once, and
// later code indexes with sk_protocol without checking again.
struct netlink_table *nl_table;
DEFINE_RWLOCK(nl_table_lock);
// The number of walkers inside the table. It is raised under the read side of nl_table_lock and
// lowered without the lock, so a writer that holds the lock and sees 0 knows that no new walker
// can enter.
static atomic_t nl_table_users = ATOMIC_INIT(0);
static DECLARE_WAIT_QUEUE_HEAD(nl_table_wait);
ATOMIC_NOTIFIER_HEAD(netlink_chain);

// Counts generic netlink sockets that have left the table but whose unbind callbacks may still be
// running. The queue is woken when the count falls to 0.
atomic_t genl_sk_destructing_cnt = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(genl_sk_destructing_waitq);

// Needed by __netlink_create before the definition below. It also gives the table external
// linkage, which a const object would not have by default in C++.
extern const struct proto_ops netlink_ops;

// ---- table access ---------------------------------------------------------------------------

void netlink_table_grab(void)
{
	// Returns with the write lock held, interrupts off and no registered users left. The caller
	// must not sleep until netlink_table_ungrab, so allocations made in between have to be atomic.
	write_lock_irq(&nl_table_lock);
	if (atomic_read(&nl_table_users)) {
		DECLARE_WAITQUEUE(wait, current);

		add_wait_queue_exclusive(&nl_table_wait, &wait);
		for (;;) {
			// The state is set before the count is tested. If the last user leaves between the
			// test and schedule, its wake-up makes the task runnable again instead of being lost.
			set_current_state(TASK_UNINTERRUPTIBLE);
			if (atomic_read(&nl_table_users) == 0)
				break;
			// The lock cannot be kept across schedule. It is retaken before the next test, so the
			// loop ends with both conditions true at once: lock held and count 0.
			write_unlock_irq(&nl_table_lock);
			schedule();
			write_lock_irq(&nl_table_lock);
		}
		__set_current_state(TASK_RUNNING);
		remove_wait_queue(&nl_table_wait, &wait);
	}
}

void netlink_table_ungrab(void)
{
	write_unlock_irq(&nl_table_lock);
	// Grabbers wait exclusively, so one finishing has to pass the wake-up on to the next.
	wake_up(&nl_table_wait);
}

// The lock is held just long enough to raise the count. The caller may then sleep during its walk,
// as netlink_broadcast_filtered does with a blocking allocation, and writers wait for the count
// instead.
static void netlink_lock_table(void)
{
	read_lock(&nl_table_lock);
	atomic_inc(&nl_table_users);
	read_unlock(&nl_table_lock);
}

static void netlink_unlock_table(void)
{
	if (atomic_dec_and_test(&nl_table_users))
		wake_up(&nl_table_wait);
}

// Members of a unit's group list are linked through their sock's bind node.
static void nl_add_member(struct sock *sk, struct hlist_head *list)
{
	hlist_add_head(&sk->sk_bind_node, list);
}

static void nl_del_member(struct sock *sk)
{
	__hlist_del(&sk->sk_bind_node);
	// Resets the node after unlinking, so that it holds no stale pointers and can be linked again
	// by a later subscription.
	INIT_HLIST_NODE(&sk->sk_bind_node);
}

static bool netlink_is_kernel(struct sock *sk)
{
	return nlk_sk(sk)->flags & NETLINK_F_KERNEL_SOCKET;
}

// ---- the port-id hash -----------------------------------------------------------------------

struct netlink_compare_arg {
	// The structure is hashed as raw words, so it must have no padding: padding bytes could differ
	// between equal keys. The assertion below enforces this.
	struct net *net;
	u32 portid;
};
static_assert(sizeof(struct netlink_compare_arg) == 8, "the hash key is two 32-bit words");

static u32 netlink_hash(const void *data, u32, u32 seed)
{
	return jhash2((const u32 *)data, sizeof(struct netlink_compare_arg) / sizeof(u32), seed);
}

// Builds the same key from a stored socket and hashes it with the same function. If the two hashes
// differed, a lookup would search the wrong bucket.
static u32 netlink_obj_hash(const void *data, u32 len, u32 seed)
{
	const struct netlink_sock *nlk = (const struct netlink_sock *)data;
	struct netlink_compare_arg arg = { .net = sock_net(&nlk->sk), .portid = nlk->portid };

	return netlink_hash(&arg, len, seed);
}

static int netlink_compare(struct rhashtable_compare_arg *arg, const void *ptr)
{
	const struct netlink_compare_arg *x = (const struct netlink_compare_arg *)arg->key;
	const struct netlink_sock *nlk = (const struct netlink_sock *)ptr;

	// Zero means equal, as rhashtable expects. The same port id may exist in several namespaces,
	// so both parts must match.
	return nlk->portid != x->portid || !net_eq(sock_net(&nlk->sk), x->net);
}

static const struct rhashtable_params netlink_rhashtable_params = {
	.head_offset = offsetof(struct netlink_sock, node),
	.automatic_shrinking = true,
	.hashfn = netlink_hash,
	.obj_hashfn = netlink_obj_hash,
	.obj_cmpfn = netlink_compare,
};

// Takes no reference. The result is valid only inside the caller's RCU read section.
static struct sock *__netlink_lookup(struct netlink_table *table, u32 portid, struct net *net)
{
	struct netlink_compare_arg arg = { .net = net, .portid = portid };
	struct netlink_sock *nlk = (struct netlink_sock *)rhashtable_lookup_fast(&table->hash, &arg);

	return nlk ? &nlk->sk : nullptr;
}

// The socket bound to (net, portid) of a unit, with a reference, or NULL.
struct sock *netlink_lookup(struct net *net, int protocol, u32 portid)
{
	struct netlink_table *table = &nl_table[protocol];
	struct sock *sk;

	// The reference must be taken before the read section ends. netlink_release gives up its own
	// reference only after a grace period, so a socket found here still has a count above zero.
	rcu_read_lock();
	sk = __netlink_lookup(table, portid, net);
	if (sk)
		sock_hold(sk);
	rcu_read_unlock();
	return sk;
}

// Binds the socket under its own lock. An already bound socket gives 0 for the same port id and
// -EBUSY for another; an id taken by a different socket in the namespace gives -EADDRINUSE.
int netlink_insert(struct sock *sk, u32 portid)
{
	struct netlink_table *table = &nl_table[sk->sk_protocol];
	struct netlink_compare_arg arg;
	int err;

	lock_sock(sk);
	err = nlk_sk(sk)->portid == portid ? 0 : -EBUSY;
	if (nlk_sk(sk)->bound)
		goto err;
	nlk_sk(sk)->portid = portid;
	arg.net = sock_net(sk);
	arg.portid = portid;
	// This reference belongs to the hash. It is taken before the insertion because lookups can
	// find the socket as soon as it is in; netlink_release drops it when it removes the entry.
	sock_hold(sk);
	err = rhashtable_lookup_insert_key(&table->hash, &arg, &nlk_sk(sk)->node);
	if (err) {
		if (err == -EEXIST)
			err = -EADDRINUSE;
		// Still unbound: the socket shows no port id, and a later insert may pick another.
		nlk_sk(sk)->portid = 0;
		sock_put(sk);
		goto err;
	}
	// Readers that see bound may rely on portid: it is visible first.
	smp_wmb();
	nlk_sk(sk)->bound = true;
err:
	release_sock(sk);
	return err;
}

static int netlink_autobind(struct socket *sock)
{
	struct sock *sk = sock->sk;
	struct net *net = sock_net(sk);
	struct netlink_table *table = &nl_table[sk->sk_protocol];
	// One counter for all units and namespaces: ids below the process-id range, counting down.
	static s32 rover = -4097;
	// The process id is tried first, so a process's first socket normally gets that as its port
	// id.
	s32 portid = task_tgid_vnr(current);
	int err;

retry:
	cond_resched();
	rcu_read_lock();
	// Only a quick test for a free id. Another socket can still take it before netlink_insert,
	// which checks and inserts in one step and sends us back here with -EADDRINUSE.
	if (__netlink_lookup(table, portid, net)) {
		// If process id 500 is taken, the first fallback is -4097, which is 4294963199 as an
		// unsigned port id, and the next is -4098.
		portid = rover--;
		if (rover > -4097)
			rover = -4097;
		rcu_read_unlock();
		goto retry;
	}
	rcu_read_unlock();

	err = netlink_insert(sk, portid);
	if (err == -EADDRINUSE)
		goto retry;
	// Another thread bound the socket meanwhile: it has a port id, which is what we wanted.
	if (err == -EBUSY)
		err = 0;
	return err;
}

// ---- groups ---------------------------------------------------------------------------------

void netlink_update_listeners(struct sock *sk)
{
	struct netlink_table *tbl = &nl_table[sk->sk_protocol];
	// Null once the last kernel socket of the unit has gone, in which case there is no mask to
	// maintain.
	struct listeners *listeners = rcu_dereference_protected(tbl->listeners, 1);
	unsigned long mask;
	unsigned int i;

	netlink_assert_table_grabbed();
	if (!listeners)
		return;
	for (i = 0; i < NLGRPLONGS(tbl->groups); i++) {
		mask = 0;
		struct sock *s;

		nl_for_each_member(s, &tbl->mc_list) {
			// A member's array may be shorter than the unit's, as it grows only when that socket
			// next asks for groups.
			if (i < NLGRPLONGS(nlk_sk(s)->ngroups))
				mask |= nlk_sk(s)->groups[i];
		}
		listeners->masks[i] = mask;
	}
}

// A socket is on the member list exactly while its subscription count is non-zero: going from 0 to
// 2 links it, 2 to 3 leaves it where it is, and 3 to 0 unlinks it.
void netlink_update_subscriptions(struct sock *sk, unsigned int subscriptions)
{
	struct netlink_sock *nlk = nlk_sk(sk);

	netlink_assert_table_grabbed();
	if (nlk->subscriptions && !subscriptions)
		nl_del_member(sk);
	else if (!nlk->subscriptions && subscriptions)
		nl_add_member(sk, &nl_table[sk->sk_protocol].mc_list);
	nlk->subscriptions = subscriptions;
}

// Grows the socket's group bitmap to the unit's current size and never shrinks it. The table is
// grabbed because broadcast walkers read the bitmap and its size, and the reallocation may move
// it.
static int netlink_realloc_groups(struct sock *sk)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	unsigned int groups;
	unsigned long *new_groups;
	int err = 0;

	netlink_table_grab();
	groups = nl_table[sk->sk_protocol].groups;
	if (!nl_table[sk->sk_protocol].registered) {
		err = -ENOENT;
		goto out_unlock;
	}
	if (nlk->ngroups >= groups)
		goto out_unlock;
	// The grabbed table means a held lock with interrupts off, so this allocation may not sleep.
	// On failure the old bitmap stays in place and valid.
	new_groups = (unsigned long *)krealloc(nlk->groups, NLGRPSZ(groups), GFP_ATOMIC);
	if (!new_groups) {
		err = -ENOMEM;
		goto out_unlock;
	}
	// The added bits must read as not subscribed; krealloc leaves the new tail uninitialised.
	memset((char *)new_groups + NLGRPSZ(nlk->ngroups), 0,
	       NLGRPSZ(groups) - NLGRPSZ(nlk->ngroups));
	nlk->groups = new_groups;
	nlk->ngroups = groups;
out_unlock:
	netlink_table_ungrab();
	return err;
}

static void netlink_undo_bind(int group, long unsigned int groups, struct sock *sk)
{
	struct netlink_sock *nlk = nlk_sk(sk);

	if (!nlk->netlink_unbind)
		return;
	for (int undo = 0; undo < group; undo++)
		if (test_bit(undo, &groups))
			nlk->netlink_unbind(sock_net(sk), undo + 1);
}

// ---- creation and release -------------------------------------------------------------------

static void netlink_sock_destruct(struct sock *sk)
{
	struct netlink_sock *nlk = nlk_sk(sk);

	// A dump was abandoned part way: its done callback, module reference and request buffer are
	// released here because no later receive will finish it.
	if (nlk->cb_running) {
		if (nlk->cb.done)
			nlk->cb.done(&nlk->cb);
		module_put(nlk->cb.module);
		kfree_skb(nlk->cb.skb);
	}
	skb_queue_purge(&sk->sk_receive_queue);
	netlink_ring_destruct(sk);

	if (!sock_flag(sk, SOCK_DEAD)) {
		pr_err("Freeing alive netlink socket %p\n", sk);
		return;
	}
	WARN_ON(atomic_read(&sk->sk_rmem_alloc));
	WARN_ON(atomic_read(&sk->sk_wmem_alloc));
	// netlink_release frees the bitmap and clears the pointer, so anything still here means the
	// socket did not pass through it.
	WARN_ON(nlk->groups);
}

static struct proto netlink_proto = {
	.obj_size = sizeof(struct netlink_sock),
	.name = "NETLINK",
};

int __netlink_create(struct net *net, struct socket *sock, struct mutex *cb_mutex,
		     int protocol)
{
	struct sock *sk;
	struct netlink_sock *nlk;

	sock->ops = &netlink_ops;
	sk = sk_alloc(net, PF_NETLINK, GFP_KERNEL, &netlink_proto);
	if (!sk)
		return -ENOMEM;
	sock_init_data(sock, sk);
	nlk = nlk_sk(sk);
	// A unit may supply one mutex shared by all its sockets, which serialises their dumps;
	// otherwise each socket uses its own.
	if (cb_mutex) {
		nlk->cb_mutex = cb_mutex;
	} else {
		nlk->cb_mutex = &nlk->cb_def_mutex;
		mutex_init(nlk->cb_mutex);
	}
	init_waitqueue_head(&nlk->wait);
	mutex_init(&nlk->pg_vec_lock);
	sk->sk_destruct = netlink_sock_destruct;
	sk->sk_protocol = protocol;
	return 0;
}

static int netlink_create(struct net *net, struct socket *sock, int protocol, int)
{
	struct module *module = nullptr;
	struct mutex *cb_mutex;
	struct netlink_sock *nlk;
	int (*bind)(struct net *net, int group);
	void (*unbind)(struct net *net, int group);
	int err = 0;

	sock->state = SS_UNCONNECTED;
	if (sock->type != SOCK_RAW && sock->type != SOCK_DGRAM)
		return -ESOCKTNOSUPPORT;
	if (protocol < 0 || protocol >= MAX_LINKS)
		return -EPROTONOSUPPORT;

	netlink_lock_table();
	if (!nl_table[protocol].registered) {
		// The user count must be dropped before loading the module. The module registers its unit
		// by grabbing the table, which waits for the count to reach 0, while we would be waiting
		// for the module.
		netlink_unlock_table();
		request_module("net-pf-%d-proto-%d", PF_NETLINK, protocol);
		netlink_lock_table();
	}
	// Checked afresh, since the load may have failed or the unit may have changed meanwhile. The
	// module reference keeps the copied bind and unbind callbacks valid for the socket's lifetime.
	// A built-in unit has a null module, for which try_module_get succeeds.
	if (nl_table[protocol].registered && try_module_get(nl_table[protocol].module))
		module = nl_table[protocol].module;
	else
		err = -EPROTONOSUPPORT;
	cb_mutex = nl_table[protocol].cb_mutex;
	bind = nl_table[protocol].bind;
	unbind = nl_table[protocol].unbind;
	netlink_unlock_table();
	if (err < 0)
		return err;

	err = __netlink_create(net, sock, cb_mutex, protocol);
	if (err < 0) {
		module_put(module);
		return err;
	}
	sock_prot_inuse_add(net, &netlink_proto, 1);
	nlk = nlk_sk(sock->sk);
	nlk->module = module;
	nlk->netlink_bind = bind;
	nlk->netlink_unbind = unbind;
	return 0;
}

// Drops the reference that netlink_release kept, after readers that may have found the socket in
// the hash have finished.
static void deferred_put_nlk_sk(struct rcu_head *head)
{
	struct netlink_sock *nlk = container_of(head, struct netlink_sock, rcu);

	sock_put(&nlk->sk);
}

// Takes the socket out of the hash and the group list first, so no new sender finds it. Then come
// the unbind callbacks, the release notification, the unit's own teardown for a kernel socket, and
// finally the last reference after a grace period.
static int netlink_release(struct socket *sock)
{
	struct sock *sk = sock->sk;
	struct netlink_sock *nlk;

	if (!sk)
		return 0;
	nlk = nlk_sk(sk);

	{
		struct netlink_table *table = &nl_table[sk->sk_protocol];

		// Zero means that the socket was in the hash, so the hash's reference goes. A socket that
		// was never bound had none. __sock_put suffices because release still holds its own
		// reference.
		if (!rhashtable_remove_fast(&table->hash, &nlk->node))
			__sock_put(sk);
	}

	netlink_table_grab();
	if (nlk->subscriptions) {
		nl_del_member(sk);
		netlink_update_listeners(sk);
	}
	// Raised while the table is still grabbed, so whoever next sees the socket missing from the
	// member list also sees the count.
	if (sk->sk_protocol == NETLINK_GENERIC)
		atomic_inc(&genl_sk_destructing_cnt);
	netlink_table_ungrab();

	sock_orphan(sk);
	sock->sk = nullptr;

	// The callbacks run after the table is released. Bits count from 0 and group numbers from 1,
	// so bit 4 is reported as group 5.
	if (nlk->netlink_unbind) {
		for (unsigned int i = 0; i < nlk->ngroups; i++)
			if (test_bit(i, nlk->groups))
				nlk->netlink_unbind(sock_net(sk), i + 1);
	}
	if (sk->sk_protocol == NETLINK_GENERIC && atomic_dec_return(&genl_sk_destructing_cnt) == 0)
		wake_up(&genl_sk_destructing_waitq);

	// Senders sleeping in netlink_attachskb wake up, look the port id up again and find nobody
	// there.
	wake_up_interruptible_all(&nlk->wait);
	skb_queue_purge(&sk->sk_write_queue);

	// Listeners on the chain hear only about sockets that had a non-zero port id.
	if (nlk->portid && nlk->bound) {
		struct netlink_notify n = {
			.net = sock_net(sk),
			.portid = nlk->portid,
			.protocol = (int)sk->sk_protocol,
		};
		atomic_notifier_call_chain(&netlink_chain, NETLINK_URELEASE, &n);
	}

	module_put(nlk->module);

	if (netlink_is_kernel(sk)) {
		netlink_table_grab();
		BUG_ON(nl_table[sk->sk_protocol].registered == 0);
		// Several kernel sockets can share a unit. Only the last one to close clears the entry,
		// after which netlink_create refuses the protocol until it is registered again.
		if (--nl_table[sk->sk_protocol].registered == 0) {
			struct listeners *old = rcu_dereference_protected(nl_table[sk->sk_protocol].listeners, 1);

			RCU_INIT_POINTER(nl_table[sk->sk_protocol].listeners, nullptr);
			// netlink_has_listeners reads the masks under RCU, so the old block is freed only
			// after a grace period.
			kfree_rcu(old, rcu);
			nl_table[sk->sk_protocol].module = nullptr;
			nl_table[sk->sk_protocol].bind = nullptr;
			nl_table[sk->sk_protocol].unbind = nullptr;
			nl_table[sk->sk_protocol].flags = 0;
			nl_table[sk->sk_protocol].registered = 0;
		}
		netlink_table_ungrab();
	}

	// Walkers can no longer see the bitmap: the socket left the member list while the table was
	// grabbed, which waited for all of them to finish.
	kfree(nlk->groups);
	nlk->groups = nullptr;
	// Rings go here rather than in the destructor, which may run where sleeping is not allowed;
	// a mapping holds the file, so none can be left by now. A ring with frames still held by
	// buffers stays until the socket is destroyed: those buffers hold the socket.
	netlink_ring_release(sk);

	local_bh_disable();
	sock_prot_inuse_add(sock_net(sk), &netlink_proto, -1);
	local_bh_enable();
	call_rcu(&nlk->rcu, deferred_put_nlk_sk);
	return 0;
}

// ---- addresses ------------------------------------------------------------------------------

static bool netlink_allowed(const struct socket *sock, unsigned int flag)
{
	return (nl_table[sock->sk->sk_protocol].flags & flag) ||
	       ns_capable(sock_net(sock->sk)->user_ns, CAP_NET_ADMIN);
}

static int netlink_bind(struct socket *sock, struct sockaddr *addr, int addr_len)
{
	struct sock *sk = sock->sk;
	struct net *net = sock_net(sk);
	struct netlink_sock *nlk = nlk_sk(sk);
	struct sockaddr_nl *nladdr = (struct sockaddr_nl *)addr;
	unsigned long groups;
	bool bound;
	int err;

	if (addr_len < (int)sizeof(struct sockaddr_nl))
		return -EINVAL;
	if (nladdr->nl_family != AF_NETLINK)
		return -EINVAL;
	// The address carries a mask for groups 1 to 32 only. Higher groups are joined through
	// NETLINK_ADD_MEMBERSHIP.
	groups = nladdr->nl_groups;

	if (groups) {
		if (!netlink_allowed(sock, NL_CFG_F_NONROOT_RECV))
			return -EPERM;
		err = netlink_realloc_groups(sk);
		if (err)
			return err;
	}

	bound = nlk->bound;
	// A bound socket may call bind again to change its groups, but only with the port id it
	// already has.
	if (bound) {
		// Pairs with the barrier in netlink_insert.
		smp_rmb();
		if (nladdr->nl_pid != nlk->portid)
			return -EINVAL;
	}

	if (nlk->netlink_bind && groups) {
		int group;

		for (group = 0; group < (int)nlk->ngroups; group++) {
			if (!test_bit(group, &groups))
				continue;
			err = nlk->netlink_bind(net, group + 1);
			if (!err)
				continue;
			netlink_undo_bind(group, groups, sk);
			return err;
		}
	}

	if (!bound) {
		// Port id 0 asks for an automatic one. On failure the group callbacks already made are
		// undone, as no membership will be recorded.
		err = nladdr->nl_pid ? netlink_insert(sk, nladdr->nl_pid) : netlink_autobind(sock);
		if (err) {
			netlink_undo_bind(nlk->ngroups, groups, sk);
			return err;
		}
	}

	// No groups asked for and none set in the first word: the table need not be grabbed.
	if (!groups && (nlk->groups == nullptr || !(u32)nlk->groups[0]))
		return 0;

	netlink_table_grab();
	// The count covers all groups, the mask just the first 32. With 5 subscriptions, a first word
	// of 0x6 and a new mask of 0x8, it becomes 5 + 1 - 2 = 4.
	netlink_update_subscriptions(sk, nlk->subscriptions + hweight32(groups) -
						 hweight32(nlk->groups[0]));
	nlk->groups[0] = (nlk->groups[0] & ~0xffffffffUL) | groups;
	netlink_update_listeners(sk);
	netlink_table_ungrab();
	return 0;
}

static int netlink_connect(struct socket *sock, struct sockaddr *addr, int alen, int)
{
	int err = 0;
	struct sock *sk = sock->sk;
	struct netlink_sock *nlk = nlk_sk(sk);
	struct sockaddr_nl *nladdr = (struct sockaddr_nl *)addr;

	if (alen < (int)sizeof(addr->sa_family))
		return -EINVAL;

	// Connecting to AF_UNSPEC dissolves the association. This needs only the family field, so it
	// is handled before the check for a full address.
	if (addr->sa_family == AF_UNSPEC) {
		sk->sk_state = NETLINK_UNCONNECTED;
		nlk->dst_portid = 0;
		nlk->dst_group = 0;
		return 0;
	}
	if (addr->sa_family != AF_NETLINK)
		return -EINVAL;
	// Everything past the family is read below: an address that stops short of it would be
	// read from memory the caller never gave us.
	if (alen < (int)sizeof(struct sockaddr_nl))
		return -EINVAL;

	if ((nladdr->nl_groups || nladdr->nl_pid) && !netlink_allowed(sock, NL_CFG_F_NONROOT_SEND))
		return -EPERM;

	if (!nlk->bound)
		err = netlink_autobind(sock);

	if (err == 0) {
		sk->sk_state = NETLINK_CONNECTED;
		nlk->dst_portid = nladdr->nl_pid;
		// Only the lowest group in the mask becomes the destination: mask 0x14 gives group 3,
		// which netlink_getname reports back as mask 0x4.
		nlk->dst_group = ffs(nladdr->nl_groups);
	}
	return err;
}

static int netlink_getname(struct socket *sock, struct sockaddr *addr, int *addr_len, int peer)
{
	struct sock *sk = sock->sk;
	struct netlink_sock *nlk = nlk_sk(sk);
	struct sockaddr_nl *nladdr = (struct sockaddr_nl *)addr;

	nladdr->nl_family = AF_NETLINK;
	nladdr->nl_pad = 0;
	*addr_len = sizeof(*nladdr);

	// The peer form reports the connected destination; the other form reports the socket's own
	// port id, which is 0 while unbound, and its first 32 groups.
	if (peer) {
		nladdr->nl_pid = nlk->dst_portid;
		nladdr->nl_groups = nlk->dst_group ? 1U << (nlk->dst_group - 1) : 0;
	} else {
		nladdr->nl_pid = nlk->portid;
		nladdr->nl_groups = nlk->groups ? (u32)nlk->groups[0] : 0;
	}
	return 0;
}

// ---- options --------------------------------------------------------------------------------

static void netlink_rcv_wake(struct sock *sk);

static int netlink_setsockopt(struct socket *sock, int level, int optname, char __user *optval,
			      unsigned int optlen)
{
	struct sock *sk = sock->sk;
	struct netlink_sock *nlk = nlk_sk(sk);
	unsigned int val = 0;
	int err;

	if (level != SOL_NETLINK)
		return -ENOPROTOOPT;

	// The ring options take a structure and read it themselves. For the others, a value shorter
	// than an int leaves val at 0, which switches a flag off and is refused as a group number.
	if (optname != NETLINK_RX_RING && optname != NETLINK_TX_RING && optlen >= sizeof(int) &&
	    get_user(val, (unsigned int __user *)optval))
		return -EFAULT;

	switch (optname) {
	case NETLINK_PKTINFO:
		if (val)
			nlk->flags |= NETLINK_F_RECV_PKTINFO;
		else
			nlk->flags &= ~NETLINK_F_RECV_PKTINFO;
		err = 0;
		break;
	case NETLINK_ADD_MEMBERSHIP:
	case NETLINK_DROP_MEMBERSHIP: {
		if (!netlink_allowed(sock, NL_CFG_F_NONROOT_RECV))
			return -EPERM;
		// Brings the bitmap up to the unit's size first, so that the range check below compares
		// against every group that exists now.
		err = netlink_realloc_groups(sk);
		if (err)
			return err;
		if (!val || val - 1 >= nlk->ngroups)
			return -EINVAL;
		// The unit may veto the membership, so it is asked before any bit changes.
		if (optname == NETLINK_ADD_MEMBERSHIP && nlk->netlink_bind) {
			err = nlk->netlink_bind(sock_net(sk), val);
			if (err)
				return err;
		}
		netlink_table_grab();
		{
			// The difference keeps the count right for repeated requests: joining a group twice
			// gives now - old = 1 - 1 = 0, and leaving one that was not joined gives 0 - 0.
			int old = test_bit(val - 1, nlk->groups);
			int now = optname == NETLINK_ADD_MEMBERSHIP;

			netlink_update_subscriptions(sk, nlk->subscriptions + now - old);
			if (now)
				__set_bit(val - 1, nlk->groups);
			else
				__clear_bit(val - 1, nlk->groups);
			netlink_update_listeners(sk);
		}
		netlink_table_ungrab();
		if (optname == NETLINK_DROP_MEMBERSHIP && nlk->netlink_unbind)
			nlk->netlink_unbind(sock_net(sk), val);
		err = 0;
		break;
	}
	case NETLINK_BROADCAST_ERROR:
		if (val)
			nlk->flags |= NETLINK_F_BROADCAST_SEND_ERROR;
		else
			nlk->flags &= ~NETLINK_F_BROADCAST_SEND_ERROR;
		err = 0;
		break;
	case NETLINK_NO_ENOBUFS:
		if (val) {
			// The receiver no longer wants to hear of losses, so an existing congestion mark is
			// lifted too and senders waiting on it are woken to try again.
			nlk->flags |= NETLINK_F_RECV_NO_ENOBUFS;
			clear_bit(NETLINK_S_CONGESTED, &nlk->state);
			wake_up_interruptible(&nlk->wait);
		} else {
			nlk->flags &= ~NETLINK_F_RECV_NO_ENOBUFS;
		}
		err = 0;
		break;
	case NETLINK_RX_RING:
	case NETLINK_TX_RING:
		err = netlink_set_ring_opt(sk, optname, optval, optlen);
		break;
	default:
		err = -ENOPROTOOPT;
	}
	return err;
}

static int netlink_getsockopt(struct socket *sock, int level, int optname, char __user *optval,
			      int __user *optlen)
{
	struct netlink_sock *nlk = nlk_sk(sock->sk);
	unsigned int flag;
	int len, val;

	if (level != SOL_NETLINK)
		return -ENOPROTOOPT;
	if (get_user(len, optlen))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;

	switch (optname) {
	case NETLINK_PKTINFO:
		flag = NETLINK_F_RECV_PKTINFO;
		break;
	case NETLINK_BROADCAST_ERROR:
		flag = NETLINK_F_BROADCAST_SEND_ERROR;
		break;
	case NETLINK_NO_ENOBUFS:
		flag = NETLINK_F_RECV_NO_ENOBUFS;
		break;
	default:
		return -ENOPROTOOPT;
	}
	if (len < (int)sizeof(int))
		return -EINVAL;
	// At most one int is copied out however large the caller's buffer is, and the length is
	// updated to say so.
	len = sizeof(int);
	val = nlk->flags & flag ? 1 : 0;
	if (put_user(len, optlen) || copy_to_user(optval, &val, len))
		return -EFAULT;
	return 0;
}

// ---- delivery -------------------------------------------------------------------------------

void netlink_overrun(struct sock *sk)
{
	struct netlink_sock *nlk = nlk_sk(sk);

	if (!(nlk->flags & NETLINK_F_RECV_NO_ENOBUFS)) {
		if (!test_and_set_bit(NETLINK_S_CONGESTED, &nlk_sk(sk)->state)) {
			sk->sk_err = ENOBUFS;
			sk->sk_error_report(sk);
		}
	}
	atomic_inc(&sk->sk_drops);
}

static void netlink_rcv_wake(struct sock *sk)
{
	struct netlink_sock *nlk = nlk_sk(sk);

	// Congestion ends only when the queue is completely empty, not as soon as there is room, so a
	// receiver that lost messages first reads what it has.
	if (skb_queue_empty(&sk->sk_receive_queue))
		clear_bit(NETLINK_S_CONGESTED, &nlk->state);
	if (!test_bit(NETLINK_S_CONGESTED, &nlk->state))
		wake_up_interruptible(&nlk->wait);
}

void netlink_skb_destructor(struct sk_buff *skb)
{
	if (skb->sk)
		sock_rfree(skb);
	// The frame's reference on its socket may be the last one: it goes after the charge.
	if (netlink_skb_is_mmaped(skb))
		netlink_frame_release(skb);
}

// Charges the buffer to the receiver. The destructor takes the charge back when the buffer is
// freed, so the buffer must not already belong to a socket.
void netlink_skb_set_owner_r(struct sk_buff *skb, struct sock *sk)
{
	WARN_ON(skb->sk != nullptr);
	skb->sk = sk;
	skb->destructor = netlink_skb_destructor;
	atomic_add(skb->truesize, &sk->sk_rmem_alloc);
	sk_mem_charge(sk, skb->truesize);
}

struct sock *netlink_getsockbyportid(struct sock *ssk, u32 portid)
{
	struct sock *sock;
	struct netlink_sock *nlk;

	sock = netlink_lookup(sock_net(ssk), ssk->sk_protocol, portid);
	if (!sock)
		return (struct sock *)ERR_PTR(-ECONNREFUSED);

	// A connected socket takes unicast only from its peer.
	nlk = nlk_sk(sock);
	if (sock->sk_state == NETLINK_CONNECTED && nlk->dst_portid != nlk_sk(ssk)->portid) {
		sock_put(sock);
		return (struct sock *)ERR_PTR(-ECONNREFUSED);
	}
	return sock;
}

struct sock *netlink_getsockbyfilp(struct file *filp)
{
	struct socket *socket;
	struct sock *sock;
	int err;

	socket = sock_from_file(filp, &err);
	if (!socket)
		return (struct sock *)ERR_PTR(-ENOTSOCK);
	sock = socket->sk;
	if (sock->sk_family != AF_NETLINK)
		return (struct sock *)ERR_PTR(-EINVAL);
	// The caller gets a reference of its own, as the file may be closed while the socket is still
	// in use.
	sock_hold(sock);
	return sock;
}

// Waits for room on the receiver. 0: attached (charged to sk); 1: the caller must look the
// receiver up again; negative: the buffer is freed and the reference on sk dropped.
int netlink_attachskb(struct sock *sk, struct sk_buff *skb, long *timeo, struct sock *ssk)
{
	struct netlink_sock *nlk = nlk_sk(sk);

	if (atomic_read(&sk->sk_rmem_alloc) > sk->sk_rcvbuf ||
	    test_bit(NETLINK_S_CONGESTED, &nlk->state)) {
		DECLARE_WAITQUEUE(wait, current);

		// No time left, or a non-blocking send. A kernel sender has no user to return the error
		// to, so the receiver is told of the loss instead.
		if (!*timeo) {
			if (!ssk || netlink_is_kernel(ssk))
				netlink_overrun(sk);
			sock_put(sk);
			kfree_skb(skb);
			return -EAGAIN;
		}

		__set_current_state(TASK_INTERRUPTIBLE);
		add_wait_queue(&nlk->wait, &wait);

		// Tested again after joining the wait queue: if the receiver made room or closed in
		// between, there would be no further wake-up to wait for.
		if ((atomic_read(&sk->sk_rmem_alloc) > sk->sk_rcvbuf ||
		     test_bit(NETLINK_S_CONGESTED, &nlk->state)) &&
		    !sock_flag(sk, SOCK_DEAD))
			*timeo = schedule_timeout(*timeo);

		__set_current_state(TASK_RUNNING);
		remove_wait_queue(&nlk->wait, &wait);
		// The receiver may have closed during the sleep, so its reference is dropped and the
		// caller finds it anew by port id. The remaining time stays in timeo, so retries share one
		// timeout.
		sock_put(sk);

		if (signal_pending(current)) {
			kfree_skb(skb);
			return sock_intr_errno(*timeo);
		}
		return 1;
	}
	netlink_skb_set_owner_r(skb, sk);
	return 0;
}

int __netlink_sendskb(struct sock *sk, struct sk_buff *skb)
{
	// Read before queueing: once the buffer is on the queue, the receiver may consume and free it
	// at any moment.
	int len = skb->len;

	netlink_deliver_tap(skb);
	netlink_queue_rcv(sk, skb);
	sk->sk_data_ready(sk);
	return len;
}

// Completes a successful netlink_attachskb: it queues the buffer and drops the reference from the
// lookup. netlink_detachskb is the counterpart for giving up instead.
int netlink_sendskb(struct sock *sk, struct sk_buff *skb)
{
	int len = __netlink_sendskb(sk, skb);

	sock_put(sk);
	return len;
}

void netlink_detachskb(struct sock *sk, struct sk_buff *skb)
{
	kfree_skb(skb);
	sock_put(sk);
}

// Re-allocates a buffer whose unused tail is at least half of what it costs, so that the
// receiver is charged close to the data it holds.
static struct sk_buff *netlink_trim(struct sk_buff *skb, gfp_t allocation)
{
	int delta;

	WARN_ON(skb->sk != nullptr);
	if (netlink_skb_is_mmaped(skb))
		return skb;

	delta = skb->end - skb->tail;
	// With truesize 4352 and 3800 unused bytes, 7600 is not below 4352, so the buffer is cut and
	// its truesize becomes 552. With 1000 unused bytes, 2000 is below it and the copy is not worth
	// making.
	if (delta * 2 < (int)skb->truesize)
		return skb;

	// Other holders still use a shared buffer, so a clone is trimmed in its place. If cloning
	// fails, the untrimmed buffer is used, as trimming is only an economy.
	if (skb_shared(skb)) {
		struct sk_buff *nskb = skb_clone(skb, allocation);

		if (!nskb)
			return skb;
		consume_skb(skb);
		skb = nskb;
	}
	if (!pskb_expand_head(skb, 0, -delta, allocation))
		skb->truesize -= delta;
	return skb;
}

// A kernel receiver handles the message at once, in the sender's context, without any queue or
// waiting for room. Consumes both the buffer and the reference on sk.
static int netlink_unicast_kernel(struct sock *sk, struct sk_buff *skb, struct sock *ssk)
{
	int ret;
	struct netlink_sock *nlk = nlk_sk(sk);

	ret = -ECONNREFUSED;
	if (nlk->netlink_rcv != nullptr) {
		// The length is taken before the callback, which is free to alter the buffer.
		ret = skb->len;
		netlink_skb_set_owner_r(skb, sk);
		NETLINK_CB(skb).sk = ssk;
		netlink_deliver_tap_kernel(sk, ssk, skb);
		nlk->netlink_rcv(skb);
		consume_skb(skb);
	} else {
		kfree_skb(skb);
	}
	sock_put(sk);
	return ret;
}

int netlink_unicast(struct sock *ssk, struct sk_buff *skb, u32 portid, int nonblock)
{
	struct sock *sk;
	int err;
	long timeo;

	// Trimming comes before any charge, since the receiver is charged the truesize. The buffer is
	// consumed on every path from here, including the errors.
	skb = netlink_trim(skb, in_interrupt() ? GFP_ATOMIC : GFP_KERNEL);
	timeo = sock_sndtimeo(ssk, nonblock);
retry:
	sk = netlink_getsockbyportid(ssk, portid);
	if (IS_ERR(sk)) {
		kfree_skb(skb);
		return PTR_ERR(sk);
	}
	if (netlink_is_kernel(sk))
		return netlink_unicast_kernel(sk, skb, ssk);

	// A message rejected by the receiver's socket filter counts as sent: the sender gets the full
	// length and no hint of the filter.
	if (sk_filter(sk, skb)) {
		err = skb->len;
		kfree_skb(skb);
		sock_put(sk);
		return err;
	}

	err = netlink_attachskb(sk, skb, &timeo, ssk);
	if (err == 1)
		goto retry;
	if (err)
		return err;
	return netlink_sendskb(sk, skb);
}

int netlink_has_listeners(struct sock *sk, unsigned int group)
{
	int res = 0;
	struct listeners *listeners;

	BUG_ON(!netlink_is_kernel(sk));
	rcu_read_lock();
	listeners = rcu_dereference(nl_table[sk->sk_protocol].listeners);
	// The subtraction is unsigned, so group 0 wraps to the largest value and fails the range test.
	if (listeners && group - 1 < nl_table[sk->sk_protocol].groups)
		res = test_bit(group - 1, listeners->masks);
	rcu_read_unlock();
	return res;
}

// Never waits. Returns -1 when there is no room, leaving the buffer with the caller; otherwise 1
// when the receiver is now more than half full and 0 when it is not.
static int netlink_broadcast_deliver(struct sock *sk, struct sk_buff *skb)
{
	struct netlink_sock *nlk = nlk_sk(sk);

	if (atomic_read(&sk->sk_rmem_alloc) <= sk->sk_rcvbuf &&
	    !test_bit(NETLINK_S_CONGESTED, &nlk->state)) {
		netlink_skb_set_owner_r(skb, sk);
		__netlink_sendskb(sk, skb);
		return atomic_read(&sk->sk_rmem_alloc) > (sk->sk_rcvbuf >> 1);
	}
	return -1;
}

// State carried along one walk over the members. skb is the original and skb2 the copy prepared
// for the next receiver, kept while nobody has taken it. failure means that a copy could not be
// made; delivery_failure means that a socket which asked for send errors missed the message.
struct netlink_broadcast_data {
	struct sock *exclude_sk;
	struct net *net;
	u32 portid;
	u32 group;
	int failure;
	int delivery_failure;
	int congested;
	int delivered;
	gfp_t allocation;
	struct sk_buff *skb, *skb2;
	int (*tx_filter)(struct sock *dsk, struct sk_buff *skb, void *data);
	void *tx_data;
};

static void do_one_broadcast(struct sock *sk, struct netlink_broadcast_data *p)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	int val;

	if (p->exclude_sk == sk)
		return;
	// The excluded port id lets netlink_sendmsg send to that socket separately without delivering
	// twice. Group 0 wraps to a huge unsigned value here and so matches nobody.
	if (nlk->portid == p->portid || p->group - 1 >= nlk->ngroups ||
	    !test_bit(p->group - 1, nlk->groups))
		return;
	if (!net_eq(sock_net(sk), p->net))
		return;

	// Once a copy could not be allocated, the remaining members are just told of the loss; no
	// further allocation is tried.
	if (p->failure) {
		netlink_overrun(sk);
		return;
	}

	sock_hold(sk);
	if (p->skb2 == nullptr) {
		// The original counts as shared while an earlier receiver still holds it, and then a clone
		// is needed. Otherwise one more reference to it is enough.
		if (skb_shared(p->skb)) {
			p->skb2 = skb_clone(p->skb, p->allocation);
		} else {
			p->skb2 = skb_get(p->skb);
			// The earlier receiver's charge must not follow this copy.
			skb_orphan(p->skb2);
		}
	}
	if (p->skb2 == nullptr) {
		netlink_overrun(sk);
		p->failure = 1;
		if (nlk->flags & NETLINK_F_BROADCAST_SEND_ERROR)
			p->delivery_failure = 1;
		goto out;
	}
	if (p->tx_filter && p->tx_filter(sk, p->skb2, p->tx_data)) {
		// The prepared copy is discarded and the next member gets a fresh one made from the
		// original.
		kfree_skb(p->skb2);
		p->skb2 = nullptr;
		goto out;
	}
	if (sk_filter(sk, p->skb2)) {
		kfree_skb(p->skb2);
		p->skb2 = nullptr;
		goto out;
	}
	NETLINK_CB(p->skb2).dst_group = p->group; // the copy may be a clone of another group's
	val = netlink_broadcast_deliver(sk, p->skb2);
	// skb2 stays set here, so the copy this receiver had no room for is offered to the next
	// member.
	if (val < 0) {
		netlink_overrun(sk);
		if (nlk->flags & NETLINK_F_BROADCAST_SEND_ERROR)
			p->delivery_failure = 1;
	} else {
		p->congested |= val;
		p->delivered = 1;
		// The receiver's queue owns the copy now, so the next member needs another.
		p->skb2 = nullptr;
	}
out:
	sock_put(sk);
}

int netlink_broadcast_filtered(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group,
			       gfp_t allocation,
			       int (*filter)(struct sock *dsk, struct sk_buff *skb, void *data),
			       void *filter_data)
{
	struct net *net = sock_net(ssk);
	struct netlink_broadcast_data info;
	struct sock *sk;

	skb = netlink_trim(skb, allocation);

	info.exclude_sk = ssk;
	info.net = net;
	info.portid = portid;
	info.group = group;
	info.failure = 0;
	info.delivery_failure = 0;
	info.congested = 0;
	info.delivered = 0;
	info.allocation = allocation;
	info.skb = skb;
	info.skb2 = nullptr;
	info.tx_filter = filter;
	info.tx_data = filter_data;

	// Registers as a table user instead of holding the lock, because cloning with a blocking
	// allocation may sleep in the middle of the walk.
	netlink_lock_table();
	nl_for_each_member(sk, &nl_table[ssk->sk_protocol].mc_list)
		do_one_broadcast(sk, &info);
	consume_skb(skb);
	netlink_unlock_table();

	// Reported even if other members received the message. Without a member that set
	// NETLINK_BROADCAST_ERROR, losses show up only at the receivers.
	if (info.delivery_failure) {
		kfree_skb(info.skb2);
		return -ENOBUFS;
	}
	consume_skb(info.skb2);

	if (info.delivered) {
		// Some receiver is more than half full: give it the processor to drain its queue, provided
		// the caller's context allows sleeping.
		if (info.congested && gfpflags_allow_blocking(allocation))
			yield();
		return 0;
	}
	// No member took the message, whether because none was subscribed or because filters or full
	// queues stopped it.
	return -ESRCH;
}

int netlink_broadcast(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group,
		      gfp_t allocation)
{
	return netlink_broadcast_filtered(ssk, skb, portid, group, allocation, nullptr, nullptr);
}

// Raises an error on each matching member except the sending socket. Returns how many members were
// passed over because they had switched off ENOBUFS reports.
int netlink_set_err(struct sock *ssk, u32 portid, u32 group, int code)
{
	struct sock *sk;
	int skipped = 0;
	// Callers pass a negative error; the socket error is positive.
	int err = -code;

	// Nothing here sleeps, so the read lock is held for the whole walk instead of registering as a
	// table user.
	read_lock(&nl_table_lock);
	nl_for_each_member(sk, &nl_table[ssk->sk_protocol].mc_list) {
		struct netlink_sock *nlk = nlk_sk(sk);

		if (sk == ssk)
			continue;
		if (nlk->portid == portid || group - 1 >= nlk->ngroups ||
		    !test_bit(group - 1, nlk->groups))
			continue;
		if (!net_eq(sock_net(sk), sock_net(ssk)))
			continue;
		if (err == ENOBUFS && (nlk->flags & NETLINK_F_RECV_NO_ENOBUFS)) {
			skipped++;
			continue;
		}
		sk->sk_err = err;
		sk->sk_error_report(sk);
	}
	read_unlock(&nl_table_lock);
	return skipped;
}

// ---- user send and receive ------------------------------------------------------------------

// Messages above this go to virtually contiguous memory in the kernel that owns both ends; here
// every buffer is ordinary, so the threshold only names the page-sized data area.
static int netlink_sendmsg(struct socket *sock, struct msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	struct netlink_sock *nlk = nlk_sk(sk);
	struct sockaddr_nl *addr = (struct sockaddr_nl *)msg->msg_name;
	u32 dst_portid;
	u32 dst_group;
	struct sk_buff *skb;
	int err;
	struct scm_cookie scm;
	u32 netlink_skb_flags = 0;

	if (msg->msg_flags & MSG_OOB)
		return -EOPNOTSUPP;

	err = scm_send(sock, msg, &scm, true);
	if (err < 0)
		return err;

	if (msg->msg_namelen) {
		err = -EINVAL;
		// The whole address is read: one shorter than that would be read past what the
		// caller gave.
		if (msg->msg_namelen < (int)sizeof(struct sockaddr_nl))
			goto out;
		if (addr->nl_family != AF_NETLINK)
			goto out;
		dst_portid = addr->nl_pid;
		// Only the lowest group set in the mask is addressed, as in netlink_connect.
		dst_group = ffs(addr->nl_groups);
		err = -EPERM;
		if ((dst_group || dst_portid) && !netlink_allowed(sock, NL_CFG_F_NONROOT_SEND))
			goto out;
		netlink_skb_flags |= NETLINK_SKB_DST;
	} else {
		// Without an address, the destination set by connect is used. On an unconnected socket
		// both parts are 0, so the message goes to port id 0, the kernel's end.
		dst_portid = nlk->dst_portid;
		dst_group = nlk->dst_group;
	}

	// The message carries the sender's port id for replies, so the socket must have one before the
	// buffer is filled in.
	if (!nlk->bound) {
		err = netlink_autobind(sock);
		if (err)
			goto out;
	} else {
		// Pairs with the barrier in netlink_insert.
		smp_rmb();
	}

	// A single segment with a null base is how the caller says that the message already lies in
	// the mapped transmit ring.
	if (netlink_tx_is_mmaped(sk) && iter_is_iovec(&msg->msg_iter) && msg->msg_iter.nr_segs == 1 &&
	    msg->msg_iter.iov->iov_base == nullptr) {
		err = netlink_mmap_sendmsg(sk, msg, dst_portid, dst_group, &scm);
		goto out;
	}

	err = -EMSGSIZE;
	if (len > (size_t)sk->sk_sndbuf - 32)
		goto out;
	err = -ENOBUFS;
	skb = alloc_skb(len, GFP_KERNEL);
	if (skb == nullptr)
		goto out;

	NETLINK_CB(skb).portid = nlk->portid;
	NETLINK_CB(skb).dst_group = dst_group;
	NETLINK_CB(skb).creds.pid = scm.creds.pid;
	NETLINK_CB(skb).creds.uid = scm.creds.uid;
	NETLINK_CB(skb).creds.gid = scm.creds.gid;
	NETLINK_CB(skb).flags = netlink_skb_flags;

	err = -EFAULT;
	if (memcpy_from_msg(skb_put(skb, len), msg, len)) {
		kfree_skb(skb);
		goto out;
	}

	if (dst_group) {
		// Broadcast and unicast each consume one reference, and the buffer is needed by both.
		atomic_inc(&skb->users);
		// The result is ignored: the caller gets the outcome of the unicast below. The destination
		// port id is passed as the excluded one, so that socket receives the message only once.
		netlink_broadcast(sk, skb, dst_portid, dst_group, GFP_KERNEL);
	}
	err = netlink_unicast(sk, skb, dst_portid, msg->msg_flags & MSG_DONTWAIT);
out:
	scm_destroy(&scm);
	return err;
}

static int netlink_recvmsg(struct socket *sock, struct msghdr *msg, size_t len, int flags)
{
	struct scm_cookie scm;
	struct sock *sk = sock->sk;
	struct netlink_sock *nlk = nlk_sk(sk);
	int noblock = flags & MSG_DONTWAIT;
	size_t copied;
	struct sk_buff *skb;
	int err, ret;

	if (flags & MSG_OOB)
		return -EOPNOTSUPP;

	copied = 0;
	skb = skb_recv_datagram(sk, flags, noblock, &err);
	if (skb == nullptr)
		goto out;

	// Remembers the largest receive size seen, capped at 16384: reads of 8192 and then 65536 leave
	// 16384 here.
	if (len > nlk->max_recvmsg_len)
		nlk->max_recvmsg_len = min_t(size_t, len, 16384);

	copied = skb->len;
	// The part that does not fit is not kept for the next read; the flag tells the caller of the
	// loss.
	if (len < copied) {
		msg->msg_flags |= MSG_TRUNC;
		copied = len;
	}

	skb_reset_transport_header(skb);
	err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, copied);

	if (msg->msg_name) {
		struct sockaddr_nl *addr = (struct sockaddr_nl *)msg->msg_name;

		addr->nl_family = AF_NETLINK;
		addr->nl_pad = 0;
		addr->nl_pid = NETLINK_CB(skb).portid;
		addr->nl_groups = NETLINK_CB(skb).dst_group ? 1U << (NETLINK_CB(skb).dst_group - 1) : 0;
		msg->msg_namelen = sizeof(*addr);
	}

	if (nlk->flags & NETLINK_F_RECV_PKTINFO) {
		struct nl_pktinfo info;

		info.group = NETLINK_CB(skb).dst_group;
		put_cmsg(msg, SOL_NETLINK, NETLINK_PKTINFO, sizeof(info), &info);
	}

	memset(&scm, 0, sizeof(scm));
	scm.creds.pid = NETLINK_CB(skb).creds.pid;
	scm.creds.uid = NETLINK_CB(skb).creds.uid;
	scm.creds.gid = NETLINK_CB(skb).creds.gid;
	// With MSG_TRUNC the caller wants the message's real length even though fewer bytes were
	// copied, for example 5000 for a 100-byte buffer.
	if (flags & MSG_TRUNC)
		copied = skb->len;

	// Freed before the dump check below, so that the room this message gives back is already
	// counted.
	skb_free_datagram(sk, skb);

	// Dumps are driven by the reader: the next part is produced only when the queue is at most
	// half full. A failure becomes the socket's error, and the message just read is still
	// returned.
	if (nlk->cb_running && atomic_read(&sk->sk_rmem_alloc) <= sk->sk_rcvbuf / 2) {
		ret = netlink_dump(sk);
		if (ret) {
			sk->sk_err = -ret;
			sk->sk_error_report(sk);
		}
	}

	scm_recv(sock, msg, &scm, flags);
out:
	// Runs after an empty or failed receive as well, so waiting senders are woken whenever the
	// socket is not congested.
	netlink_rcv_wake(sk);
	// A failed copy returns its error although the message has already left the queue.
	return err ? : copied;
}

// ---- operations and start-up ----------------------------------------------------------------

// Netlink has no requests of its own, but a netlink socket is what device tools (ethtool) open
// when no Internet socket exists: answering "not ours" hands their requests to the device core.
static int netlink_ioctl(struct socket *, unsigned int, unsigned long)
{
	return -ENOIOCTLCMD;
}

const struct proto_ops netlink_ops = {
	.family = PF_NETLINK,
	.release = netlink_release,
	.bind = netlink_bind,
	.connect = netlink_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = netlink_getname,
	.poll = netlink_poll,
	.ioctl = netlink_ioctl,
	.listen = sock_no_listen,
	.shutdown = sock_no_shutdown,
	.setsockopt = netlink_setsockopt,
	.getsockopt = netlink_getsockopt,
	.sendmsg = netlink_sendmsg,
	.recvmsg = netlink_recvmsg,
	.mmap = netlink_mmap,
	.sendpage = sock_no_sendpage,
};

const struct net_proto_family netlink_family_ops = {
	.family = PF_NETLINK,
	.create = netlink_create,
};

static int netlink_net_init(struct net *net)
{
	if (!proc_create("netlink", 0, net->proc_net, &netlink_seq_fops))
		return -ENOMEM;
	return 0;
}

static void netlink_net_exit(struct net *net)
{
	remove_proc_entry("netlink", net->proc_net);
}

static struct pernet_operations netlink_net_ops = {
	.init = netlink_net_init,
	.exit = netlink_net_exit,
};

// This unit is for messages between user processes and has no kernel socket to register it. Its
// entry is filled in by hand, so that netlink_create finds it registered without loading a module.
static void netlink_add_usersock_entry(void)
{
	struct listeners *listeners;
	int groups = 32;

	// Allocated before the table is grabbed, since this allocation may sleep and nothing may sleep
	// while the grab is held.
	listeners = (struct listeners *)kzalloc(sizeof(*listeners) + NLGRPSZ(groups), GFP_KERNEL);
	if (!listeners)
		panic("netlink_add_usersock_entry: Cannot allocate listeners\n");

	netlink_table_grab();
	nl_table[NETLINK_USERSOCK].groups = groups;
	rcu_assign_pointer(nl_table[NETLINK_USERSOCK].listeners, listeners);
	nl_table[NETLINK_USERSOCK].module = nullptr;
	nl_table[NETLINK_USERSOCK].registered = 1;
	// Unprivileged processes may send to other sockets and groups here, but joining a group still
	// needs the capability.
	nl_table[NETLINK_USERSOCK].flags = NL_CFG_F_NONROOT_SEND;
	netlink_table_ungrab();
}

void rtnetlink_init(void);

static int __init netlink_proto_init(void)
{
	int i;
	int err = proto_register(&netlink_proto, 0);

	if (err != 0)
		goto out;

	nl_table = (struct netlink_table *)kcalloc(MAX_LINKS, sizeof(*nl_table), GFP_KERNEL);
	if (!nl_table)
		goto panic;

	for (i = 0; i < MAX_LINKS; i++) {
		if (rhashtable_init(&nl_table[i].hash, &netlink_rhashtable_params) < 0) {
			while (--i > 0)
				rhashtable_destroy(&nl_table[i].hash);
			kfree(nl_table);
			goto panic;
		}
	}

	// Comes before sock_register, so the unit is complete by the time the first socket of the
	// family can be created.
	netlink_add_usersock_entry();
	sock_register(&netlink_family_ops);
	register_pernet_subsys(&netlink_net_ops);
	// Routing netlink starts with the family: its kernel sockets need the table above.
	rtnetlink_init();
out:
	return err;
panic:
	panic("netlink_init: Cannot allocate nl_table\n");
	return -ENOMEM;
}
// After the socket layer (sock_init, also at the core level but linked later): the family and
// the first kernel sockets need its file system.
postcore_initcall(netlink_proto_init);

} // extern "C"
