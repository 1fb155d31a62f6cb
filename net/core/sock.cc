// Protocol socks: allocation, cloning and freeing, default set-up and callbacks, the socket lock
// with its backlog, buffer and option-memory charging, and the generic operations families
// share. The socket-level options are in sock_opts.cc, the protocol registry in sock_proto.cc.
//
// A sock lives while skc_refcnt is positive; its memory while sk_wmem_alloc is (the sock holds
// one unit of it itself until sk_free). The socket lock: slock (bottom halves off in process
// context) guards `owned` and the backlog.
#include <net/sock.h>
#include <net/sock_lock_inline.h>
#include <net/inet_sock_destruct.h>
#include <net/datagram.h>
#include <net/xfrm.h>
#include <net/net_namespace.h>
#include <norvo/net.h>
#include <norvo/seq_file.h>
#include <norvo/seq_file_net.h>
#include <norvo/proc_fs.h>
#include <norvo/slab.h>
#include <norvo/mutex.h>
#include <norvo/percpu.h>
#include <norvo/bitmap.h>
#include <norvo/capability.h>
#include <norvo/user_namespace.h>
#include <norvo/pid_namespace.h>
#include <norvo/cred.h>
#include <norvo/pid.h>
#include <norvo/sched.h>
#include <norvo/signal.h>
#include <norvo/uaccess.h>
#include <norvo/highmem.h>
#include <norvo/mm.h>
#include <norvo/module.h>
#include <norvo/string.h>
#include <norvo/timer.h>
#include <norvo/timer_setup.h>
#include <norvo/timekeeping.h>
#include <norvo/jiffies.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/export.h>
#include <norvo/printk.h>
#include <norvo/interrupt.h>
#include <norvo/bottom_half.h>
#include <norvo/panic.h>
#include <norvo/filter.h>
#include <norvo/bpf.h>
#include <norvo/kernel.h>
#include <net/cls_cgroup.h>
#include <net/netprio_cgroup.h>
#include <trace/events/sock.h>
#include <net/sock_clone.h>
#include "sock_init.h"
#include "sock_internal.h"
#include "dev_loopback_internal.h"

struct static_key memalloc_socks = STATIC_KEY_INIT_FALSE;

// ---- allocation and freeing ---------------------------------------------------------------------

// Everything but the forward link of skc_node, which lock-free lookups may still follow.
extern "C" void sk_prot_clear_nulls(struct sock *sk, int size)
{
	if (offsetof(struct sock, sk_node.next) != 0)
		memset(sk, 0, offsetof(struct sock, sk_node.next));
	memset(&sk->sk_node.pprev, 0, size - offsetof(struct sock, sk_node.pprev));
}

void sk_prot_clear_portaddr_nulls(struct sock *sk, int size)
{
	unsigned long nulls1, nulls2;

	nulls1 = offsetof(struct sock, __sk_common.skc_node.next);
	nulls2 = offsetof(struct sock, __sk_common.skc_portaddr_node.next);
	if (nulls1 > nulls2) {
		unsigned long t = nulls1;

		nulls1 = nulls2;
		nulls2 = t;
	}
	if (nulls1 != 0)
		memset((char *)sk, 0, nulls1);
	memset((char *)sk + nulls1 + sizeof(void *), 0, nulls2 - nulls1 - sizeof(void *));
	memset((char *)sk + nulls2 + sizeof(void *), 0, size - nulls2 - sizeof(void *));
}
EXPORT_SYMBOL(sk_prot_clear_portaddr_nulls);

static void sk_prot_free(struct proto *prot, struct sock *sk)
{
	struct kmem_cache *slab = prot->slab;
	struct module *owner = prot->owner;

	if (slab != NULL)
		kmem_cache_free_held(slab, sk);
	else
		kfree(sk);
	if (owner)
		module_put(owner);
}

struct sock *sk_alloc(struct net *net, int family, gfp_t priority, struct proto *prot)
{
	return sk_alloc_inline(net, family, priority, prot);
}
EXPORT_SYMBOL(sk_alloc);

static void __sk_destruct(struct sock *sk)
{
	struct sk_filter *filter;

	// Nearly every socket that goes is an IP one: its destructor in line.
	if (likely(sk->sk_destruct == inet_sock_destruct))
		__inet_sock_destruct(sk);
	else if (sk->sk_destruct)
		sk->sk_destruct(sk);
	// The protocols' close paths delete the IPsec policies; one whose close does not would
	// leave them linked and counted in the namespace after the socket is gone.
	xfrm_sk_free_policy(sk);
	filter = rcu_dereference_protected(sk->sk_filter, atomic_read(&sk->sk_wmem_alloc) == 0);
	if (filter) {
		sk_filter_uncharge(sk, filter);
		RCU_INIT_POINTER(sk->sk_filter, NULL);
	}
	sock_disable_timestamp(sk, (1UL << SOCK_TIMESTAMP) | (1UL << SOCK_TIMESTAMPING_RX_SOFTWARE));
	if (sk->sk_peer_cred)
		put_cred(sk->sk_peer_cred);
	// Most sockets never learn their peer's process.
	if (sk->sk_peer_pid)
		put_pid(sk->sk_peer_pid);
	// Stream sockets never go through sk_common_release: the page their sends copied into
	// is still held here.
	if (sk->sk_frag.page) {
		put_page(sk->sk_frag.page);
		sk->sk_frag.page = NULL;
	}
	put_net(sock_net(sk));
	sk_prot_free(sk->sk_prot_creator, sk);
}

static void __sk_destruct_rcu(struct rcu_head *head)
{
	__sk_destruct(container_of(head, struct sock, sk_rcu));
}

// A sock that lock-free readers may hold without a reference (a UDP sock once hashed) is torn
// down only after they are done: what they queue on it meanwhile is purged by its destructor.
void __sk_free(struct sock *sk)
{
	if (sock_flag(sk, SOCK_RCU_FREE))
		call_rcu(&sk->sk_rcu, __sk_destruct_rcu);
	else
		__sk_destruct(sk);
}
EXPORT_SYMBOL(__sk_free);

notrace void sk_free(struct sock *sk)
{
	// Sent buffers still in flight hold units of sk_wmem_alloc; the last one frees the sock.
	if (atomic_dec_and_test(&sk->sk_wmem_alloc))
		__sk_free(sk);
}
EXPORT_SYMBOL(sk_free);

void sk_release_kernel(struct sock *sk)
{
	if (sk == NULL || sk->sk_socket == NULL)
		return;
	sock_hold(sk);
	sock_release(sk->sk_socket);
	sock_net_set(sk, get_net(&init_net));
	sock_put(sk);
}
EXPORT_SYMBOL(sk_release_kernel);

struct sock *sk_clone_lock_hole(const struct sock *sk, const gfp_t priority, size_t hole,
				size_t hole_len, size_t hole2, size_t hole2_len, bool own_addrs)
{
	return __sk_clone_lock_hole(sk, priority, hole, hole_len, hole2, hole2_len, own_addrs);
}
EXPORT_SYMBOL_GPL(sk_clone_lock_hole);

struct sock *sk_clone_lock(const struct sock *sk, const gfp_t priority)
{
	return sk_clone_lock_hole(sk, priority, 0, 0, 0, 0);
}
EXPORT_SYMBOL_GPL(sk_clone_lock);

// ---- default callbacks and set-up ---------------------------------------------------------------

notrace void sock_def_wakeup(struct sock *sk)
{
	struct socket_wq *wq;

	rcu_read_lock();
	wq = rcu_dereference(sk->sk_wq);
	if (wq && wq_has_sleeper(&wq->wait))
		wake_up_interruptible_all(&wq->wait);
	rcu_read_unlock();
}

void sock_def_error_report(struct sock *sk)
{
	struct socket_wq *wq;

	rcu_read_lock();
	wq = rcu_dereference(sk->sk_wq);
	if (wq && wq_has_sleeper(&wq->wait))
		wake_up_interruptible_poll(&wq->wait, POLLERR);
	sk_wake_async(sk, SOCK_WAKE_IO, POLL_ERR);
	rcu_read_unlock();
}

void sock_def_readable(struct sock *sk)
{
	__sock_def_readable(sk);
}

// Inline in sock_wfree, which calls it for the socket of every datagram sent. `after_atomic`:
// the caller's last store to the condition was an atomic read-modify-write of sk_wmem_alloc, a
// full barrier of its own on this processor, which then stands for wq_has_sleeper's (it pairs
// with sock_poll_wait's and prepare_to_wait's the same way).
template <bool after_atomic = false>
static __always_inline void __sock_def_write_space(struct sock *sk)
{
	struct socket_wq *wq;

	rcu_read_lock();
	// Writers are woken only once half the send buffer is free again.
	if ((atomic_read(&sk->sk_wmem_alloc) << 1) <= sk->sk_sndbuf) {
		wq = rcu_dereference(sk->sk_wq);
		if (after_atomic)
			smp_mb__after_atomic();
		if (wq && (after_atomic ? waitqueue_active(&wq->wait) : wq_has_sleeper(&wq->wait)))
			wake_up_interruptible_sync_poll(&wq->wait,
							POLLOUT | POLLWRNORM | POLLWRBAND);
		// The flag first: few sockets ask for the signal, and it is one test.
		if (sock_flag(sk, SOCK_FASYNC) && sock_writeable(sk))
			sock_wake_async(sk->sk_socket, SOCK_WAKE_SPACE, POLL_OUT);
	}
	rcu_read_unlock();
}

void sock_def_write_space(struct sock *sk)
{
	__sock_def_write_space(sk);
}

void sock_def_destruct(struct sock *sk)
{
	kfree(sk->sk_protinfo);
}

void sk_send_sigurg(struct sock *sk)
{
	struct fown_struct *fown;
	int sent = 0;

	if (!sk->sk_socket || !sk->sk_socket->file)
		return;
	fown = &sk->sk_socket->file->f_owner;
	read_lock(&fown->lock);
	if (fown->pid) {
		if (fown->pid_type == PIDTYPE_PGID)
			sent = !kill_pgrp(fown->pid, SIGURG, 1);
		else
			sent = !kill_pid(fown->pid, SIGURG, 1);
	}
	read_unlock(&fown->lock);
	if (sent)
		sk_wake_async(sk, SOCK_WAKE_URG, POLL_PRI);
}
EXPORT_SYMBOL(sk_send_sigurg);

// mod_timer's whole procedure at once: its in-line test for a re-arm to the same expiry, which
// the procedure makes again, nearly always fails here, where the timer is mostly idle.
void sk_reset_timer(struct sock *sk, struct timer_list *timer, unsigned long expires)
{
	if (!__mod_timer_slack(timer, expires))
		sock_hold(sk);
}
EXPORT_SYMBOL(sk_reset_timer);

void sk_stop_timer(struct sock *sk, struct timer_list *timer)
{
	if (del_timer(timer))
		__sock_put(sk);
}
EXPORT_SYMBOL(sk_stop_timer);

void sock_init_data(struct socket *sock, struct sock *sk)
{
	sock_init_data_inline(sock, sk);
}
EXPORT_SYMBOL(sock_init_data);

void sk_common_release(struct sock *sk)
{
	if (sk->sk_prot->destroy)
		sk->sk_prot->destroy(sk);
	if (sk->sk_prot->unhash)
		sk->sk_prot->unhash(sk);
	sock_orphan(sk);
	xfrm_sk_free_policy(sk);
	if (sk->sk_frag.page) {
		put_page(sk->sk_frag.page);
		sk->sk_frag.page = NULL;
	}
	sock_put(sk);
}
EXPORT_SYMBOL(sk_common_release);

unsigned long sock_i_ino(struct sock *sk)
{
	unsigned long ino;

	read_lock_bh(&sk->sk_callback_lock);
	// A kernel socket has no file.
	ino = sk->sk_socket && sk->sk_socket->file ? file_inode(sk->sk_socket->file)->i_ino : 0;
	read_unlock_bh(&sk->sk_callback_lock);
	return ino;
}
EXPORT_SYMBOL(sock_i_ino);

kuid_t sock_i_uid(struct sock *sk)
{
	kuid_t uid;

	read_lock_bh(&sk->sk_callback_lock);
	uid = sk->sk_socket && sk->sk_socket->file ? file_inode(sk->sk_socket->file)->i_uid
						     : GLOBAL_ROOT_UID;
	read_unlock_bh(&sk->sk_callback_lock);
	return uid;
}
EXPORT_SYMBOL(sock_i_uid);

bool sk_ns_capable(const struct sock *sk, struct user_namespace *user_ns, int cap)
{
	return file_ns_capable(sk->sk_socket->file, user_ns, cap) && ns_capable(user_ns, cap);
}
EXPORT_SYMBOL(sk_ns_capable);

bool sk_capable(const struct sock *sk, int cap)
{
	return sk_ns_capable(sk, &init_user_ns, cap);
}
EXPORT_SYMBOL(sk_capable);

bool sk_net_capable(const struct sock *sk, int cap)
{
	return sk_ns_capable(sk, sock_net(sk)->user_ns, cap);
}
EXPORT_SYMBOL(sk_net_capable);

void sock_update_netprioidx(struct sock *sk)
{
	sock_update_netprioidx_inline(sk);
}

void sock_update_classid(struct sock *sk)
{
	sock_update_classid_inline(sk);
}

// ---- timestamps ---------------------------------------------------------------------------------

void sock_enable_timestamp(struct sock *sk, int flag)
{
	if (!sock_flag(sk, (enum sock_flags)flag)) {
		unsigned long previous_flags = sk->sk_flags;

		sock_set_flag(sk, (enum sock_flags)flag);
		// The global switch counts socks, not flags.
		if (!(previous_flags & SK_FLAGS_TIMESTAMP))
			net_enable_timestamp();
	}
}

static int sock_put_stamp(struct sock *sk, void __user *userstamp, bool ns)
{
	ktime_t kt;

	if (!sock_flag(sk, SOCK_TIMESTAMP))
		sock_enable_timestamp(sk, SOCK_TIMESTAMP);
	kt = sk->sk_stamp;
	if (kt == -NSEC_PER_SEC)
		return -ENOENT;
	if (kt / NSEC_PER_SEC == 0) {
		kt = ktime_get_real();
		sk->sk_stamp = kt;
	}
	if (ns) {
		struct timespec ts = { (long)(kt / NSEC_PER_SEC), (long)(kt % NSEC_PER_SEC) };

		return copy_to_user(userstamp, &ts, sizeof(ts)) ? -EFAULT : 0;
	}
	struct timeval tv = { (long)(kt / NSEC_PER_SEC), (long)(kt % NSEC_PER_SEC / 1000) };

	return copy_to_user(userstamp, &tv, sizeof(tv)) ? -EFAULT : 0;
}

int sock_get_timestamp(struct sock *sk, struct timeval __user *userstamp)
{
	return sock_put_stamp(sk, userstamp, false);
}
EXPORT_SYMBOL(sock_get_timestamp);

int sock_get_timestampns(struct sock *sk, struct timespec __user *userstamp)
{
	return sock_put_stamp(sk, userstamp, true);
}
EXPORT_SYMBOL(sock_get_timestampns);

// ---- the socket lock ----------------------------------------------------------------------------

void __lock_sock(struct sock *sk)
{
	DEFINE_WAIT(wait);

	for (;;) {
		prepare_to_wait_exclusive(&sk->sk_lock.wq, &wait, TASK_UNINTERRUPTIBLE);
		sock_owner_work_left(sk);
		spin_unlock_bh(&sk->sk_lock.slock);
		schedule();
		spin_lock_bh(&sk->sk_lock.slock);
		if (!sock_owned_by_user(sk))
			break;
	}
	finish_wait(&sk->sk_lock.wq, &wait);
}

// Out of line: nearly every release finds nobody waiting for the lock, and the call's stack
// argument would give every release a larger frame. Hands the sock back, as sock_spin_lock does.
static noinline struct sock *release_sock_wake(struct sock *sk)
{
	wake_up(&sk->sk_lock.wq);
	return sk;
}

// The protocol's deferred work, called where the release finds it due; hands the sock back.
static noinline struct sock *release_sock_cb(struct sock *sk)
{
	sk->sk_prot->release_cb(sk);
	return sk;
}

// What every release ends with, once the backlog is empty: the protocol's deferred work, then
// the lock goes to the next waiter. The spin lock is dropped; bottom halves stay off.
static __always_inline void release_sock_finish(struct sock *sk)
{
	const unsigned int mask = sk->sk_release_flags_mask;

	if (unlikely(release_sock_flags_due(sk, mask)))
		sk = release_sock_cb(sk);
	else if (unlikely(!mask) && sk->sk_prot->release_cb)
		sk = release_sock_cb(sk);
	sk->sk_lock.owned = 0;
	if (unlikely(waitqueue_active(&sk->sk_lock.wq)))
		sk = release_sock_wake(sk);
	spin_unlock(&sk->sk_lock.slock);
}

// The owner's drain of the backlog, and the rest of the release. The whole drain runs with
// bottom halves off: replies its segments send over loopback are held and received at the
// drain's end, where the softirq would have taken them from the backlog, rather than queued
// there. Before the CPU is given up in the middle, they are received as the softirq at that
// bottom-half enable would have.
static __always_inline void __release_sock(struct sock *sk)
{
	struct sk_buff *skb = sk->sk_backlog.head;
	bool held = netif_rx_served_hold();

	do {
		sk->sk_backlog.head = sk->sk_backlog.tail = NULL;
		bh_unlock_sock(sk);
		do {
			struct sk_buff *next = skb->next;

			skb->next = NULL;
			sk_backlog_rcv(sk, skb);
			// Long backlogs must not starve the CPU's other work. The test is the one
			// __cond_resched_softirq makes: a reschedule is due and only our bottom-half
			// section is open.
			if (unlikely((unsigned int)raw_preempt_word() == SOFTIRQ_DISABLE_OFFSET)) {
				if (held)
					netif_rx_served_flush();
				__cond_resched_softirq();
				if (held)
					held = netif_rx_served_hold();
			}
			skb = next;
		} while (skb != NULL);
		bh_lock_sock(sk);
	} while ((skb = sk->sk_backlog.head) != NULL);
	// Only now: while the owner drained, the bytes taken still counted against the limit.
	sk->sk_backlog.len = 0;
	release_sock_finish(sk);
	if (held)
		netif_rx_served_flush();
	local_bh_enable();
}

// Every send and receive call takes and releases the lock, nearly always uncontended and with
// nothing backlogged, which one exchange of the lock's word serves (sock_lock_exchange); the
// entries are untraced by measurement. The spinning ways, out of line, have the bottom-half
// disable and the spin lock in line rather than the out-of-line _bh lock calls, which cost more
// than the work; the release's also has the drain of the backlog, which every release with one
// takes. The waits stay out of line.
// Every call these make on their slow paths hands the sock (or its spin lock) back, and the sock
// is worked out again from that: kept across the calls, it held a saved register in every call.
static __always_inline struct sock *sock_spin_lock(struct sock *sk)
{
	return arch_spin_lock_owner(sk, &sk->sk_lock.slock.rlock.raw_lock);
}

static noinline struct sock *lock_sock_wait(struct sock *sk)
{
	__lock_sock(sk);
	return sk;
}

// The uncontended lock and release are sock_lock_exchange's (net/sock_lock_inline.h).

// Taking ownership under the spin lock. A waiter woken by a release takes the lock with the
// others still queued, who marked `owned` for that release, not for this owner's: the mark is
// made again, so that this owner's release wakes the next in turn rather than leaving them asleep.
static __always_inline void sock_own_spinning(struct sock *sk)
{
	sk->sk_lock.owned = unlikely(waitqueue_active(&sk->sk_lock.wq)) ? SOCK_OWNED_WORK_LEFT :
									 SOCK_OWNED;
}

// Out of line, so that the exchange's path keeps no register of its frame.
static noinline void lock_sock_spinning(struct sock *sk)
{
	local_bh_disable();
	sk = sock_spin_lock(sk);
	if (unlikely(sk->sk_lock.owned))
		sk = lock_sock_wait(sk);
	sock_own_spinning(sk);
	spin_unlock(&sk->sk_lock.slock);
	local_bh_enable();
}

notrace void lock_sock_nested(struct sock *sk, int)
{
	if (unlikely(!sock_lock_exchange(sk, 0, SOCK_OWNED)))
		lock_sock_spinning(sk);
}
EXPORT_SYMBOL(lock_sock_nested);

static noinline void release_sock_spinning(struct sock *sk)
{
	local_bh_disable();
	sk = sock_spin_lock(sk);
	if (unlikely(sk->sk_backlog.tail)) {
		__release_sock(sk);
		return;
	}
	release_sock_finish(sk);
	local_bh_enable();
}

// The exchange finds `owned` as the lock left it only where nobody has left the owner work under
// the spin lock since: no parked segment, no waiter, no protocol work flagged by others. The
// protocol's work the owner flagged itself is tested here.
notrace void release_sock(struct sock *sk)
{
	if (unlikely(!release_sock_exchange(sk)))
		release_sock_spinning(sk);
}
EXPORT_SYMBOL(release_sock);

// The bottom-half disable and the spin lock in line, as the spinning lock's: the call to the
// out-of-line _bh lock cost more than its work.
bool lock_sock_fast(struct sock *sk)
{
	local_bh_disable();
	sk = sock_spin_lock(sk);
	if (!sk->sk_lock.owned)
		return false;
	__lock_sock(sk);
	sock_own_spinning(sk);
	spin_unlock(&sk->sk_lock.slock);
	local_bh_enable();
	return true;
}
EXPORT_SYMBOL(lock_sock_fast);

static __always_inline int __sk_wait_data(struct sock *sk, long *timeo)
{
	int rc;
	wait_queue_t wait;

	wait.flags = 0;
	wait.private_ = current;
	wait.func = autoremove_wake_function;
	INIT_LIST_HEAD(&wait.task_list);
	prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
	set_bit(SOCK_ASYNC_WAITDATA, &sk->sk_socket->flags);
	rc = sk_wait_event(sk, timeo, !skb_queue_empty(&sk->sk_receive_queue));
	clear_bit(SOCK_ASYNC_WAITDATA, &sk->sk_socket->flags);
	finish_wait(sk_sleep(sk), &wait);
	return rc;
}

int sk_wait_data(struct sock *sk, long *timeo)
{
	return __sk_wait_data(sk, timeo);
}
EXPORT_SYMBOL(sk_wait_data);

int __sk_backlog_rcv(struct sock *sk, struct sk_buff *skb)
{
	// No allocation here can draw on emergency reserves, so there is no task flag to lend.
	BUG_ON(!sock_flag(sk, SOCK_MEMALLOC));
	return sk->sk_backlog_rcv(sk, skb);
}
EXPORT_SYMBOL(__sk_backlog_rcv);

void sk_set_memalloc(struct sock *sk)
{
	sock_set_flag(sk, SOCK_MEMALLOC);
	sk->sk_allocation = (gfp_t)(sk->sk_allocation | __GFP_MEMALLOC);
	static_key_slow_inc(&memalloc_socks);
}
EXPORT_SYMBOL_GPL(sk_set_memalloc);

void sk_clear_memalloc(struct sock *sk)
{
	sock_reset_flag(sk, SOCK_MEMALLOC);
	sk->sk_allocation = (gfp_t)(sk->sk_allocation & ~__GFP_MEMALLOC);
	static_key_slow_dec(&memalloc_socks);
	sk_mem_reclaim(sk);
}
EXPORT_SYMBOL_GPL(sk_clear_memalloc);

int sk_receive_skb(struct sock *sk, struct sk_buff *skb, const int nested)
{
	int rc = NET_RX_SUCCESS;

	if (sk_filter(sk, skb))
		goto discard_and_relse;
	skb->dev = NULL;
	if (sk_rcvqueues_full(sk, (unsigned int)sk->sk_rcvbuf)) {
		atomic_inc(&sk->sk_drops);
		goto discard_and_relse;
	}
	if (nested)
		bh_lock_sock_nested(sk);
	else
		bh_lock_sock(sk);
	if (!sock_owned_by_user(sk)) {
		rc = sk_backlog_rcv(sk, skb);
	} else if (sk_add_backlog(sk, skb, (unsigned int)sk->sk_rcvbuf)) {
		bh_unlock_sock(sk);
		atomic_inc(&sk->sk_drops);
		goto discard_and_relse;
	}
	bh_unlock_sock(sk);
out:
	sock_put(sk);
	return rc;
discard_and_relse:
	kfree_skb(skb);
	rc = NET_RX_DROP;
	goto out;
}
EXPORT_SYMBOL(sk_receive_skb);

// For protocols that ran the socket filter themselves, with the trim limit their header needs.
int __sock_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	return sock_queue_rcv_skb_inline(sk, skb);
}
EXPORT_SYMBOL(__sock_queue_rcv_skb);

int sock_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	int err;

	if (atomic_read(&sk->sk_rmem_alloc) >= sk->sk_rcvbuf) {
		atomic_inc(&sk->sk_drops);
		trace_sock_rcvqueue_full(sk, skb);
		return -ENOMEM;
	}
	err = sk_filter(sk, skb);
	if (err)
		return err;
	return __sock_queue_rcv_skb(sk, skb);
}
EXPORT_SYMBOL(sock_queue_rcv_skb);

// ---- buffer owners and allocations --------------------------------------------------------------

void sock_wfree(struct sk_buff *skb)
{
	struct sock *sk = skb->sk;
	unsigned int len = skb->truesize;

	if (!sock_flag(sk, SOCK_USE_WRITE_QUEUE)) {
		// The unit still held keeps the sock alive during the callback.
		atomic_sub((int)len - 1, &sk->sk_wmem_alloc);
		if (likely(sk->sk_write_space == sock_def_write_space))
			__sock_def_write_space<true>(sk);
		else
			sk->sk_write_space(sk);
		// That unit: a decrement, with no count to load for it.
		if (atomic_dec_and_test(&sk->sk_wmem_alloc))
			__sk_free(sk);
		return;
	}
	if (atomic_sub_and_test((int)len, &sk->sk_wmem_alloc))
		__sk_free(sk);
}
EXPORT_SYMBOL(sock_wfree);

void skb_orphan_partial(struct sk_buff *skb)
{
	if (skb->destructor == sock_wfree) {
		struct sock *sk = skb->sk;

		atomic_sub((int)skb->truesize - 1, &sk->sk_wmem_alloc);
		skb->truesize = 1;
	} else {
		skb_orphan(skb);
	}
}
EXPORT_SYMBOL(skb_orphan_partial);

notrace void sock_rfree(struct sk_buff *skb)
{
	struct sock *sk = skb->sk;
	unsigned int len = skb->truesize;

	atomic_sub((int)len, &sk->sk_rmem_alloc);
	sk_mem_uncharge(sk, (int)len);
}
EXPORT_SYMBOL(sock_rfree);

void sock_efree(struct sk_buff *skb)
{
	sock_put(skb->sk);
}
EXPORT_SYMBOL(sock_efree);

struct sk_buff *sock_wmalloc(struct sock *sk, unsigned long size, int force, gfp_t priority)
{
	if (force || atomic_read(&sk->sk_wmem_alloc) < sk->sk_sndbuf) {
		struct sk_buff *skb = alloc_skb(size, priority);

		if (skb) {
			skb_set_owner_w_new(skb, sk);
			return skb;
		}
	}
	return NULL;
}
EXPORT_SYMBOL(sock_wmalloc);

void *sock_kmalloc(struct sock *sk, int size, gfp_t priority)
{
	if ((unsigned int)size <= (unsigned int)sysctl_optmem_max &&
	    atomic_read(&sk->sk_omem_alloc) + size < sysctl_optmem_max) {
		void *mem;

		// Charged first: two callers racing for the last bytes cannot both pass.
		atomic_add(size, &sk->sk_omem_alloc);
		mem = kmalloc(size, priority);
		if (mem)
			return mem;
		atomic_sub(size, &sk->sk_omem_alloc);
	}
	return NULL;
}
EXPORT_SYMBOL(sock_kmalloc);

static inline void __sock_kfree_s(struct sock *sk, void *mem, int size, const bool nullify)
{
	if (WARN_ON_ONCE(!mem))
		return;
	if (nullify)
		kzfree(mem);
	else
		kfree(mem);
	atomic_sub(size, &sk->sk_omem_alloc);
}

void sock_kfree_s(struct sock *sk, void *mem, int size)
{
	__sock_kfree_s(sk, mem, size, false);
}
EXPORT_SYMBOL(sock_kfree_s);

void sock_kzfree_s(struct sock *sk, void *mem, int size)
{
	__sock_kfree_s(sk, mem, size, true);
}
EXPORT_SYMBOL(sock_kzfree_s);

// Out of line: its wait entry would give every allocation the frame and the stack check.
static noinline long sock_wait_for_wmem(struct sock *sk, long timeo)
{
	DEFINE_WAIT(wait);

	clear_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
	for (;;) {
		if (!timeo)
			break;
		if (signal_pending(current))
			break;
		set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
		prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
		if (atomic_read(&sk->sk_wmem_alloc) < sk->sk_sndbuf)
			break;
		if (sk->sk_shutdown & SEND_SHUTDOWN)
			break;
		if (sk->sk_err)
			break;
		timeo = schedule_timeout(timeo);
	}
	finish_wait(sk_sleep(sk), &wait);
	return timeo;
}

struct sk_buff *sock_alloc_send_pskb(struct sock *sk, unsigned long header_len,
				     unsigned long data_len, int noblock, int *errcode,
				     int max_page_order)
{
	struct sk_buff *skb;
	long timeo;
	int err;

	timeo = sock_sndtimeo(sk, noblock);
	for (;;) {
		err = sock_error(sk);
		if (err != 0)
			goto failure;
		err = -EPIPE;
		if (sk->sk_shutdown & SEND_SHUTDOWN)
			goto failure;
		if (sk_wmem_alloc_get(sk) < sk->sk_sndbuf)
			break;
		set_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
		set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
		err = -EAGAIN;
		if (!timeo)
			goto failure;
		if (signal_pending(current))
			goto interrupted;
		timeo = sock_wait_for_wmem(sk, timeo);
	}
	if (data_len) {
		skb = alloc_skb_with_frags(header_len, data_len, max_page_order, errcode,
					   sk->sk_allocation);
	} else {
		// What alloc_skb_with_frags does for a buffer without fragments, without the call
		// and the page loop: most sends of small messages are this one allocation.
		gfp_t gfp = sk->sk_allocation;

		if (gfp & __GFP_WAIT)
			gfp |= __GFP_REPEAT;
		*errcode = -ENOBUFS;
		skb = alloc_skb(header_len, gfp);
	}
	if (skb)
		skb_set_owner_w_new(skb, sk);
	return skb;

interrupted:
	err = sock_intr_errno(timeo);
failure:
	*errcode = err;
	return NULL;
}
EXPORT_SYMBOL(sock_alloc_send_pskb);

struct sk_buff *sock_alloc_send_skb(struct sock *sk, unsigned long size, int noblock,
				    int *errcode)
{
	return sock_alloc_send_pskb(sk, size, 0, noblock, errcode, 0);
}
EXPORT_SYMBOL(sock_alloc_send_skb);

// The old page, if any, lacks room and is not ours alone: a fresh one.
static __always_inline bool __skb_page_frag_renew(struct page_frag *pfrag, gfp_t gfp)
{
	if (pfrag->page)
		put_page(pfrag->page);
	pfrag->offset = 0;
	if (SKB_FRAG_PAGE_ORDER) {
		// Never waits for reclaim for the big page: one page does as well, only slower.
		pfrag->page = skb_frag_page_alloc(
			(gfp_t)((gfp & ~__GFP_WAIT) | __GFP_NOWARN | __GFP_NORETRY));
		if (likely(pfrag->page)) {
			pfrag->size = PAGE_SIZE << SKB_FRAG_PAGE_ORDER;
			return true;
		}
	}
	pfrag->page = alloc_page(gfp);
	if (likely(pfrag->page)) {
		pfrag->size = PAGE_SIZE;
		return true;
	}
	return false;
}

bool skb_page_frag_refill(unsigned int sz, struct page_frag *pfrag, gfp_t gfp)
{
	if (skb_page_frag_ready(sz, pfrag))
		return true;
	return __skb_page_frag_renew(pfrag, gfp);
}
EXPORT_SYMBOL(skb_page_frag_refill);

bool skb_page_frag_renew(struct page_frag *pfrag, gfp_t gfp)
{
	return __skb_page_frag_renew(pfrag, gfp);
}

static void sk_stream_moderate_sndbuf(struct sock *sk)
{
	if (!(sk->sk_userlocks & SOCK_SNDBUF_LOCK)) {
		sk->sk_sndbuf = min(sk->sk_sndbuf, sk->sk_wmem_queued >> 1);
		sk->sk_sndbuf = max(sk->sk_sndbuf, SOCK_MIN_SNDBUF);
	}
}

static void sk_enter_memory_pressure(struct sock *sk)
{
	if (!sk->sk_prot->enter_memory_pressure)
		return;
	sk->sk_prot->enter_memory_pressure(sk);
}

static bool sk_page_frag_failed(struct sock *sk)
{
	sk_enter_memory_pressure(sk);
	sk_stream_moderate_sndbuf(sk);
	return false;
}

bool sk_page_frag_refill(struct sock *sk, struct page_frag *pfrag)
{
	if (likely(skb_page_frag_refill(SK_PAGE_FRAG_MIN, pfrag, sk->sk_allocation)))
		return true;
	return sk_page_frag_failed(sk);
}
EXPORT_SYMBOL(sk_page_frag_refill);

// sk_page_frag_renew's way when no kept page was there.
bool sk_page_frag_renew_slow(struct sock *sk, struct page_frag *pfrag)
{
	if (likely(__skb_page_frag_renew(pfrag, sk->sk_allocation)))
		return true;
	return sk_page_frag_failed(sk);
}

// ---- protocol memory pools ----------------------------------------------------------------------

static long sk_memory_allocated_add(struct sock *sk, int amt)
{
	return atomic_long_add_return(amt, sk->sk_prot->memory_allocated);
}

static int sk_sockets_allocated_read_positive(struct sock *sk)
{
	int sum = 0;
	int cpu;

	for_each_possible_cpu(cpu)
		sum += *per_cpu_ptr(sk->sk_prot->sockets_allocated, cpu);
	return sum < 0 ? 0 : sum;
}

// __sk_mem_schedule past its first limit, the pages already added to the sock and the pool.
static noinline int __sk_mem_schedule_over(struct sock *sk, int size, int kind, long allocated)
{
	struct proto *prot = sk->sk_prot;
	int amt = (size + SK_MEM_QUANTUM - 1) >> SK_MEM_QUANTUM_SHIFT;

	if (allocated > prot->sysctl_mem[1])
		sk_enter_memory_pressure(sk);
	if (allocated > prot->sysctl_mem[2])
		goto suppress_allocation;

	// Every sock keeps its guaranteed minimum.
	if (kind == SK_MEM_RECV) {
		if (atomic_read(&sk->sk_rmem_alloc) < prot->sysctl_rmem[0])
			return 1;
	} else {
		if (sk->sk_type == SOCK_STREAM) {
			if (sk->sk_wmem_queued < prot->sysctl_wmem[0])
				return 1;
		} else if (atomic_read(&sk->sk_wmem_alloc) < prot->sysctl_wmem[0]) {
			return 1;
		}
	}
	if (prot->memory_pressure) {
		if (!*prot->memory_pressure)
			return 1;
	} else {
		// A sock below its fair share of the hard limit still gets memory.
		int alloc = sk_sockets_allocated_read_positive(sk);

		if (prot->sysctl_mem[2] >
		    alloc * (long)((sk->sk_wmem_queued + atomic_read(&sk->sk_rmem_alloc) +
				    sk->sk_forward_alloc + SK_MEM_QUANTUM - 1) >>
				   SK_MEM_QUANTUM_SHIFT))
			return 1;
	}

suppress_allocation:
	if (kind == SK_MEM_SEND && sk->sk_type == SOCK_STREAM) {
		sk_stream_moderate_sndbuf(sk);
		// Over its own limit the sock will wait for space rather than fail.
		if (sk->sk_wmem_queued + size >= sk->sk_sndbuf)
			return 1;
	}
	trace_sock_exceed_buf_limit(sk, prot, allocated);
	sk->sk_forward_alloc -= amt * SK_MEM_QUANTUM;
	sk_memory_allocated_add(sk, -amt);
	return 0;
}

// A grant under the pool's first limit, nearly every one, takes no more registers than its
// own steps need: the rules beyond it go out of line.
int __sk_mem_schedule(struct sock *sk, int size, int kind)
{
	struct proto *prot = sk->sk_prot;
	int amt = (size + SK_MEM_QUANTUM - 1) >> SK_MEM_QUANTUM_SHIFT;
	long allocated;

	sk->sk_forward_alloc += amt * SK_MEM_QUANTUM;
	allocated = sk_memory_allocated_add(sk, amt);

	// Under the limit: leave pressure and grant.
	if (likely(allocated <= prot->sysctl_mem[0])) {
		if (prot->memory_pressure && *prot->memory_pressure)
			*prot->memory_pressure = 0;
		return 1;
	}
	return __sk_mem_schedule_over(sk, size, kind, allocated);
}
EXPORT_SYMBOL(__sk_mem_schedule);

void __sk_mem_reclaim(struct sock *sk)
{
	__sk_mem_reclaim_inline(sk);
}
EXPORT_SYMBOL(__sk_mem_reclaim);

// ---- generic operations -------------------------------------------------------------------------

int sock_no_bind(struct socket *, struct sockaddr *, int)
{
	return -EOPNOTSUPP;
}
EXPORT_SYMBOL(sock_no_bind);

int sock_no_connect(struct socket *, struct sockaddr *, int, int)
{
	return -EOPNOTSUPP;
}
EXPORT_SYMBOL(sock_no_connect);

int sock_no_socketpair(struct socket *, struct socket *)
{
	return -EOPNOTSUPP;
}
EXPORT_SYMBOL(sock_no_socketpair);

int sock_no_accept(struct socket *, struct socket *, int)
{
	return -EOPNOTSUPP;
}
EXPORT_SYMBOL(sock_no_accept);

int sock_no_getname(struct socket *, struct sockaddr *, int *, int)
{
	return -EOPNOTSUPP;
}
EXPORT_SYMBOL(sock_no_getname);

unsigned int sock_no_poll(struct file *, struct socket *, struct poll_table_struct *)
{
	return 0;
}
EXPORT_SYMBOL(sock_no_poll);

int sock_no_ioctl(struct socket *, unsigned int, unsigned long)
{
	return -EOPNOTSUPP;
}
EXPORT_SYMBOL(sock_no_ioctl);

int sock_no_listen(struct socket *, int)
{
	return -EOPNOTSUPP;
}
EXPORT_SYMBOL(sock_no_listen);

int sock_no_shutdown(struct socket *, int)
{
	return -EOPNOTSUPP;
}
EXPORT_SYMBOL(sock_no_shutdown);

int sock_no_setsockopt(struct socket *, int, int, char __user *, unsigned int)
{
	return -EOPNOTSUPP;
}
EXPORT_SYMBOL(sock_no_setsockopt);

int sock_no_getsockopt(struct socket *, int, int, char __user *, int __user *)
{
	return -EOPNOTSUPP;
}
EXPORT_SYMBOL(sock_no_getsockopt);

int sock_no_sendmsg(struct socket *, struct msghdr *, size_t)
{
	return -EOPNOTSUPP;
}
EXPORT_SYMBOL(sock_no_sendmsg);

int sock_no_recvmsg(struct socket *, struct msghdr *, size_t, int)
{
	return -EOPNOTSUPP;
}
EXPORT_SYMBOL(sock_no_recvmsg);

int sock_no_mmap(struct file *, struct socket *, struct vm_area_struct *)
{
	return -ENODEV;
}
EXPORT_SYMBOL(sock_no_mmap);

ssize_t sock_no_sendpage(struct socket *sock, struct page *page, int offset, size_t size,
			 int flags)
{
	ssize_t res;
	struct msghdr msg = { .msg_name = NULL, .msg_namelen = 0, .msg_iter = {},
			      .msg_control = NULL, .msg_controllen = 0,
			      .msg_flags = (unsigned int)flags, .msg_iocb = NULL };
	struct kvec iov;
	char *kaddr = (char *)kmap(page);

	iov.iov_base = kaddr + offset;
	iov.iov_len = size;
	res = kernel_sendmsg(sock, &msg, &iov, 1, size);
	kunmap(page);
	return res;
}
EXPORT_SYMBOL(sock_no_sendpage);

int sock_common_getsockopt(struct socket *sock, int level, int optname, char __user *optval,
			   int __user *optlen)
{
	struct sock *sk = sock->sk;

	return sk->sk_prot->getsockopt(sk, level, optname, optval, optlen);
}
EXPORT_SYMBOL(sock_common_getsockopt);

int sock_common_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
	return __sock_common_recvmsg(sock, msg, size, flags);
}
EXPORT_SYMBOL(sock_common_recvmsg);

int sock_common_setsockopt(struct socket *sock, int level, int optname, char __user *optval,
			   unsigned int optlen)
{
	struct sock *sk = sock->sk;

	return sk->sk_prot->setsockopt(sk, level, optname, optval, optlen);
}
EXPORT_SYMBOL(sock_common_setsockopt);

