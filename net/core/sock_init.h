// A new sock's allocation and default set-up, shared by sock.cc and IPv4's socket creation, which
// makes a sock for nearly every socket(2): in line there, where the two calls' frames cost as
// much as a good part of what they store, and the default destructor the creation replaces at
// once is not stored first.
#pragma once
#include <net/sock.h>
#include <net/sock_clone.h>
#include <net/cls_cgroup.h>
#include <net/netprio_cgroup.h>
#include <norvo/timer_setup.h>
#include <norvo/preempt.h>
#include <norvo/rcupdate.h>
#include <norvo/sched.h>

// The default callbacks (sock.cc).
extern "C" {
void sock_def_wakeup(struct sock *sk);
void sock_def_error_report(struct sock *sk);
void sock_def_write_space(struct sock *sk);
void sock_def_destruct(struct sock *sk);
}

// The caller's groups of the network controllers; a socket made in interrupt context has no
// task to take them from.
static __always_inline void sock_update_netprioidx_inline(struct sock *sk)
{
	if (in_interrupt())
		return;
	rcu_read_lock();
	sk->sk_cgrp_prioidx = task_netprioidx(current);
	rcu_read_unlock();
}

static __always_inline void sock_update_classid_inline(struct sock *sk)
{
	u32 classid = task_cls_classid(current);

	// Unchanged, the socket's line stays clean for the other CPUs reading it.
	if (classid != sk->sk_classid)
		sk->sk_classid = classid;
}

// Both of a new sock's, as the two above would set them, under one test of the context: the
// preemption count answers it the same way twice, since an interrupt that comes between leaves
// the count as it found it.
static __always_inline void sock_update_groups_inline(struct sock *sk)
{
	u32 classid = 0;

	if (!in_interrupt()) {
		rcu_read_lock();
		classid = task_cls_state(current)->classid;
		sk->sk_cgrp_prioidx = task_netprioidx(current);
		rcu_read_unlock();
	}
	// Unchanged, the socket's line stays clean for the other CPUs reading it.
	if (classid != sk->sk_classid)
		sk->sk_classid = classid;
}

static __always_inline struct sock *sk_alloc_inline(struct net *net, int family, gfp_t priority,
						     struct proto *prot)
{
	struct sock *sk;

	sk = sk_prot_alloc(prot, (gfp_t)(priority | __GFP_ZERO), family);
	if (sk) {
		// A clone copies its parent's instead.
		sk_tx_queue_clear(sk);
		sk->sk_family = (unsigned short)family;
		// The protocol may switch (an IPv6 socket that carries IPv4); the creator's cache
		// frees the object.
		sk->sk_prot = sk->sk_prot_creator = prot;
		sk->sk_release_flags_offset = prot->release_flags_offset;
		sk->sk_release_flags_mask = prot->release_flags_mask;
		// The clear left the lock unlocked and unowned: only its waiters' list is set up.
		INIT_LIST_HEAD(&sk->sk_lock.wq.task_list);
		sock_net_set(sk, get_net(net));
		atomic_set(&sk->sk_wmem_alloc, 1);
		sock_update_groups_inline(sk);
	}
	return sk;
}

// Every caller hands over a sock that sk_alloc has just cleared (all of it but the hash links
// lock-free lookups may follow): only what is not zero is written here. That covers the locks,
// whose unlocked state is all zero bits, and the queues' lengths.
static_assert(sizeof(spinlock_t) == sizeof(u16) &&
	      ((spinlock_t)__SPIN_LOCK_UNLOCKED(unlocked)).rlock.raw_lock.head_tail == 0);
static_assert(sizeof(rwlock_t) == 2 * sizeof(u32) &&
	      ((rwlock_t)__RW_LOCK_UNLOCKED(unlocked)).raw_lock.cnts.counter == 0 &&
	      ((rwlock_t)__RW_LOCK_UNLOCKED(unlocked)).raw_lock.lock.head_tail == 0);

static __always_inline void sk_cleared_queue_init(struct sk_buff_head *list)
{
	list->prev = list->next = (struct sk_buff *)list;
}

// `destruct`: the sock's destructor, stored once where the caller would replace the default at
// once; `has_sock`: the caller's socket is known, which a kernel sock made without one is not.
template <bool has_sock>
static __always_inline void __sock_init_data_inline(struct socket *sock, struct sock *sk,
						    void (*destruct)(struct sock *sk))
{
	sk_cleared_queue_init(&sk->sk_receive_queue);
	sk_cleared_queue_init(&sk->sk_write_queue);
	sk_cleared_queue_init(&sk->sk_error_queue);
	// In line: every socket made sets it up, most never arm it.
	init_cleared_timer_inline(&sk->sk_timer);
	sk->sk_allocation = GFP_KERNEL;
	sk->sk_rcvbuf = sysctl_rmem_default;
	sk->sk_sndbuf = sysctl_wmem_default;
	sk->sk_state = 7; // closed
	sock_set_flag(sk, SOCK_ZAPPED);
	if (has_sock || sock) {
		sk->sk_type = sock->type;
		sk->sk_wq = sock->wq;
		sock->sk = sk;
	}
	sk->sk_state_change = sock_def_wakeup;
	sk->sk_data_ready = sock_def_readable;
	sk->sk_write_space = sock_def_write_space;
	sk->sk_error_report = sock_def_error_report;
	sk->sk_destruct = destruct;
	sk->sk_peek_off = -1;
	sk->sk_rcvlowat = 1;
	sk->sk_rcvtimeo = MAX_SCHEDULE_TIMEOUT;
	sk->sk_sndtimeo = MAX_SCHEDULE_TIMEOUT;
	sk->sk_stamp = -NSEC_PER_SEC;
	sk->sk_ll_usec = sysctl_net_busy_read;
	sk->sk_max_pacing_rate = ~0U;
	sk->sk_pacing_rate = ~0U;
	sk->sk_socket = sock;
	// Lock-free lookups check the count of what they find: everything else first.
	smp_wmb();
	atomic_set(&sk->sk_refcnt, 1);
}

static __always_inline void sock_init_data_inline(struct socket *sock, struct sock *sk)
{
	__sock_init_data_inline<false>(sock, sk, sock_def_destruct);
}
